// The import's check of a registry file reads text as the importer does:
// what the importer would store decides, not the raw bytes.
#include "regxmlcheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using regengine::CheckRegistryXml;
using regengine::XmlCheckResult;
using regengine::XmlLines;

std::string Wrap(const std::string &kvals) {
  return "<key name=\"HKEY_LOCAL_MACHINE\">" + kvals + "</key>";
}

std::string Kval(const std::string &type, const std::string &values) {
  return "<kval name=\"v\" type=\"" + type + "\">" + values + "</kval>";
}

// Each text: whether it passes, and a part of its first finding's text.
TEST(RegXmlCheck, TextIsReadAsTheImporterReadsIt) {
  struct Case {
    const char *what;
    std::string text;
    bool passes;
    const char *finding;
  };
  const std::vector<Case> cases = {
      {"trimmed number", Wrap(Kval("uint32", "<value>\n\t 0x1f \n</value>")), true, ""},
      {"number from a reference", Wrap(Kval("uint32", "<value>&#49;2</value>")), true, ""},
      {"blank kept as a reference", Wrap(Kval("uint32", "<value>12&#32;</value>")), false,
       "\"12 \" is not a whole number"},
      {"octal digit 8", Wrap(Kval("uint32", "<value>08</value>")), false, "\"08\""},
      {"hexadecimal without digits", Wrap(Kval("uint64", "<value>0x</value>")), false, "\"0x\""},
      {"sign", Wrap(Kval("uint64", "<value>-1</value>")), false, "\"-1\""},
      {"largest uint32", Wrap(Kval("uint32", "<value>4294967295</value>")), true, ""},
      {"largest uint64 in hexadecimal", Wrap(Kval("uint64", "<value>0xffffffffffffffff</value>")),
       true, ""},
      {"binary in capitals", Wrap(Kval("binary", "<value>00FFab</value>")), true, ""},
      {"odd binary", Wrap(Kval("binary", "<value>abc</value>")), false, "not whole pairs"},
      {"1024 bytes", Wrap(Kval("binary", "<value>" + std::string(2048, 'f') + "</value>")), true,
       ""},
      {"mstring of blanks", Wrap(Kval("mstring", "<value>a</value><value> \n </value>")), false,
       "holds an empty string"},
      {"empty mstring list", Wrap(Kval("mstring", "")), true, ""},
      {"mstring blank from a reference", Wrap(Kval("mstring", "<value>&#32;</value>")), true, ""},
      {"CDATA keeps blanks", Wrap(Kval("mstring", "<value><![CDATA[ ]]></value>")), true, ""},
      {"comment in a value", Wrap(Kval("uint32", "<value>1<!-- one --></value>")), true, ""},
      {"empty string", Wrap(Kval("string", "<value/>")), true, ""},
      {"two values of a string", Wrap(Kval("string", "<value>a</value><value>b</value>")), false,
       "has 2 value elements"},
      {"root name in any case", "<key name=\"hkey_classes_root\"/>", true, ""},
      {"root in a namespace", "<key xmlns=\"urn:x\" name=\"HKEY_LOCAL_MACHINE\"/>", false,
       "is in a namespace"},
      {"namespace undone", "<key xmlns=\"\" name=\"HKEY_LOCAL_MACHINE\"/>", true, ""},
      {"prefixed element", Wrap("<r:kval xmlns:r=\"urn:x\"/>"), false,
       "<r:kval> is in a namespace"},
      {"declaration and document type",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE key [<!ENTITY x \"]>\">]>\n<key "
       "name=\"HKEY_LOCAL_MACHINE\"/>",
       true, ""},
      {"a NUL ends its line",
       std::string("<key name=\"HKEY_LOCAL_MACHINE\">") + '\0' + "</key>\n</key>", true, ""},
      {"line end from a backslash sequence", Wrap(Kval("uint32", "<value>1\\n</value>")), true, ""},
      {"unknown entity", Wrap(Kval("string", "<value>&copy;</value>")), false,
       "unknown entity \"&copy;\""},
      {"reference above 0xFFFF", Wrap(Kval("string", "<value>&#x10000;</value>")), false,
       "is not a character the import reads"},
      {"end of file inside", "<key name=\"HKEY_LOCAL_MACHINE\"><kval", false,
       "the file ends inside the tag <kval>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    XmlCheckResult result;
    CheckRegistryXml(c.text.data(), c.text.size(), result);
    EXPECT_EQ(result.errors == 0, c.passes);
    if (!c.passes) {
      ASSERT_FALSE(result.findings.empty());
      EXPECT_NE(result.findings[0].text.find(c.finding), std::string::npos)
          << result.findings[0].text;
    }
  }
}

// Nesting is bounded by memory, not the stack; every level is counted.
TEST(RegXmlCheck, DeepNestingIsWalkedWithoutRecursion) {
  std::string text = "<key name=\"HKEY_LOCAL_MACHINE\">";
  for (int i = 0; i < 100000; ++i)
    text += "<key name=\"k\">";
  for (int i = 0; i < 100000; ++i)
    text += "</key>";
  text += "</key>";
  XmlCheckResult result;
  CheckRegistryXml(text.data(), text.size(), result);
  EXPECT_EQ(result.errors, 0u);
  EXPECT_EQ(result.keys, 100001u);
}

// Positions are those of the file: lines end at LF, CR and CR LF; a
// warning points at the backslash.
TEST(RegXmlCheck, FindingsPointIntoTheFile) {
  std::string text = "<key name=\"HKEY_LOCAL_MACHINE\">\r\n"
                     "<kval name=\"p\" type=\"string\">\r<value>C:\\temp</value></kval>\n"
                     "<kval name=\"n\" type=\"uint32\"><value>x</value></kval></key>";
  XmlCheckResult result;
  CheckRegistryXml(text.data(), text.size(), result);
  ASSERT_EQ(result.findings.size(), 2u);
  XmlLines lines(text.data(), text.size());
  size_t line = 0, column = 0;
  EXPECT_FALSE(result.findings[0].error);
  lines.position(result.findings[0].offset, &line, &column);
  EXPECT_EQ(line, 3u);
  EXPECT_EQ(column, 10u);
  EXPECT_TRUE(result.findings[1].error);
  lines.position(result.findings[1].offset, &line, &column);
  EXPECT_EQ(line, 4u);
  EXPECT_EQ(column, 37u);
}

} // namespace
