// The import's check of a registry file reads text as the importer does:
// what the importer would store decides, not the raw bytes.
#include "regxmlcheck.h"

#include "msgfields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using regengine::CheckRegistryXml;
using regengine::XmlCheckResult;
using regengine::XmlMemorySource;

std::string Wrap(const std::string &kvals) {
  return "<key name=\"HKEY_LOCAL_MACHINE\">" + kvals + "</key>";
}

// The value name is fixed to "v", which some expected texts quote, so two of these in one key
// would clash by name. The arguments go in unescaped, which lets a case pass references, CDATA or
// comments as part of a value.
std::string Kval(const std::string &type, const std::string &values) {
  return "<kval name=\"v\" type=\"" + type + "\">" + values + "</kval>";
}

// Each text: whether it passes, and a part of its first finding's text.
TEST(RegXmlCheck, TextIsReadAsTheImporterReadsIt) {
  // The over-long names are built from the wire limits, but the expected texts spell the numbers
  // out: 16777121 bytes for a key name and 16777141 for a value name. A change to either limit
  // must be carried into those texts.
  const size_t kMaxKey = cvreg::wire::kMaxKeyNameBytes;
  const size_t kMaxValue = cvreg::wire::kMaxValueNameBytes;
  struct Case {
    const char *what;
    std::string text;
    bool passes;
    const char *finding; // in the first error
    // Zero means that the count is not checked, not that no error is expected; passes decides
    // that.
    size_t errors = 0;   // how many, where it matters
  };
  // Blanks typed around a value are dropped, but those from a reference or CDATA are kept:
  // "12&#32;" becomes "12 " and is no number, while an mstring element of "&#32;" is not empty. A
  // leading 0 makes a number octal, so 08 is refused. A NUL hides the rest of its line: in the
  // case with two closing tags only the second one, on the next line, closes the root. A doubled
  // backslash before n in these literals is one backslash in the file, and the pair is read as a
  // line end.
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
      {"empty mstring list", Wrap(Kval("mstring", "")), false, "mstring \"v\" holds no strings"},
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
      {"a NUL line ends at a backslash sequence",
       Wrap(std::string("<kval name=\"v\" type=\"uint32\"><value>7") + '\0' +
            "x\\n</value></kval>"),
       true, ""},
      // Names as the registry compares them.
      {"value names differing in case",
       Wrap("<kval name=\"Port\" type=\"uint32\"><value>1</value></kval>\n"
            "<kval name=\"pORT\" type=\"string\"><value>x</value></kval>"),
       false, "value \"pORT\" has the name of value \"Port\" of line 1"},
      {"value names of other keys",
       Wrap("<key name=\"a\">" + Kval("uint32", "<value>1</value>") + "</key><key name=\"b\">" +
            Kval("uint32", "<value>1</value>") + "</key>"),
       true, ""},
      {"value names differing beyond ASCII",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
           Wrap("<kval name=\"\xc3\x89\" type=\"string\"><value/></kval>"
                "<kval name=\"\xc3\xa9\" type=\"string\"><value/></kval>"),
       true, ""},
      {"sibling keys differing in case", Wrap("<key name=\"D\"/>\n<key name=\"d\"/>"), false,
       "key \"d\" has the name of its sibling \"D\" of line 1"},
      {"sibling keys differing in the case of an accented letter",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
           Wrap("<key name=\"caf\xc3\xa9\"/><key name=\"x\"/><key name=\"CAF\xc3\x89\"/>"),
       false, "has the name of its sibling \"caf\xc3\xa9\" of line 2"},
      {"sibling keys of one length", Wrap("<key name=\"ab\"/><key name=\"ba\"/><key name=\"aB\"/>"),
       false, "key \"aB\" has the name of its sibling \"ab\""},
      {"sibling keys differing in an accent",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
           Wrap("<key name=\"cafe\"/><key name=\"caf\xc3\xa9\"/>"),
       true, ""},
      {"keys of one name in other parents",
       Wrap("<key name=\"a\"><key name=\"x\"/></key><key name=\"b\"><key name=\"X\"/></key>"), true,
       ""},
      {"the same root twice",
       "<key name=\"HKEY_LOCAL_MACHINE\"/>\n<key name=\"hkey_local_machine\"/>", false,
       "root key \"hkey_local_machine\" has the name of the root \"HKEY_LOCAL_MACHINE\""},
      {"backslash in a key name", Wrap("<key name=\"a\\\\b\"/>"), false,
       "key name \"a\\\\b\" holds a backslash"},
      {"backslash from a reference in a key name", Wrap("<key name=\"a&#92;\"/>"), false,
       "holds a backslash"},
      {"backslash in a value name", Wrap("<kval name=\"a&#92;b\" type=\"string\"><value/></kval>"),
       true, ""},
      // Names the wire carries: any bytes but NUL and the pair CR LF, up to
      // what the largest message that holds one leaves.
      {"empty key name", Wrap("<key name=\"\"/>"), false, "key name is empty"},
      {"empty value name", Wrap("<kval name=\"\" type=\"string\"><value/></kval>"), true, ""},
      {"CR LF in a key name", Wrap("<key name=\"a&#13;&#10;b\"/>"), false,
       "key name \"a\\r\\nb\" holds CR LF"},
      {"CR LF in a key name, the LF a line end", Wrap("<key name=\"a&#13;\nb\"/>"), false,
       "holds CR LF"},
      {"CR LF in a key name, the LF a backslash sequence", Wrap("<key name=\"a&#13;\\nb\"/>"),
       false, "holds CR LF"},
      {"CR LF in a value name", Wrap("<kval name=\"a&#13;&#10;\" type=\"string\"><value/></kval>"),
       false, "value name \"a\\r\\n\" holds CR LF"},
      {"LF then CR in names",
       Wrap(
           "<key name=\"a&#10;&#13;b\"/><kval name=\"&#10;&#13;\" type=\"string\"><value/></kval>"),
       true, ""},
      {"lone CR and LF in names",
       Wrap("<key name=\"a&#13;\"/><key name=\"&#10;b\"/>"
            "<kval name=\"c&#13;\" type=\"string\"><value/></kval>"),
       true, ""},
      {"a key name a byte too long", Wrap("<key name=\"" + std::string(kMaxKey + 1, 'k') + "\"/>"),
       false,
       "key name of 16777122 bytes is longer than a request or reply of cvregd can carry (at "
       "most 16777121 bytes)"},
      {"the longest value name",
       Wrap("<kval name=\"" + std::string(kMaxValue, 'v') +
            "\" type=\"uint32\"><value>1</value></kval>"),
       true, ""},
      {"a value name a byte too long",
       Wrap("<kval name=\"" + std::string(kMaxValue + 1, 'v') +
            "\" type=\"string\"><value>x</value></kval>"),
       false,
       "value name of 16777142 bytes is longer than a request or reply of cvregd can carry "
       "(at most 16777141 bytes)",
       1}, // and not also a value too large for a reply
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    XmlCheckResult result;
    CheckRegistryXml(c.text.data(), c.text.size(), result);
    // Only errors decide; a text that draws nothing but warnings still passes.
    EXPECT_EQ(result.errors == 0, c.passes);
    if (!c.passes) {
      // Warnings and errors share one list, so the search passes over any warning that comes
      // before the first error.
      auto error = std::find_if(result.findings.begin(), result.findings.end(),
                                [](const regengine::XmlFinding &f) { return f.error; });
      ASSERT_NE(error, result.findings.end());
      EXPECT_NE(error->text.find(c.finding), std::string::npos) << error->text;
    }
    if (c.errors) {
      EXPECT_EQ(result.errors, c.errors);
    }
  }
}

// Nesting is bounded by memory, not the stack. Keys lie at most 512 levels
// deep (the root is level 1): the first key past that is refused, once for
// everything below it; one at the limit passes, and so do its values.
TEST(RegXmlCheck, DeepNestingIsWalkedWithoutRecursionAndRefusedPastTheLimit) {
  const std::string root = "<key name=\"HKEY_LOCAL_MACHINE\">";
  // Wraps inside in the given number of nested keys, all named k. Under the root, the key of step
  // n lies at level n + 1, so 511 of them reach the limit of 512.
  const auto chain = [](int levels, const std::string &inside) {
    std::string text;
    for (int i = 0; i < levels; ++i)
      text += "<key name=\"k\">";
    text += inside;
    for (int i = 0; i < levels; ++i)
      text += "</key>";
    return text;
  };
  const std::string value = Kval("string", "<value>x</value>");
  {
    // The 512th nested key is the first at level 513. The 99,488 keys below it must add no finding
    // of their own.
    std::string text = root + chain(100000, "") + "</key>";
    XmlCheckResult result;
    CheckRegistryXml(text.data(), text.size(), result);
    EXPECT_EQ(result.errors, 1u);
    // The root and the 511 accepted keys below it; refused keys are not counted.
    EXPECT_EQ(result.keys, 512u);
    ASSERT_EQ(result.findings.size(), 1u);
    // The finding points at the opening bracket of the refused tag: the root tag takes 31 bytes
    // and each nested tag 14, so 31 + 511 * 14 = 7185.
    EXPECT_EQ(result.findings[0].offset, root.size() + 511 * strlen("<key name=\"k\">"));
    EXPECT_EQ(result.findings[0].text, "key lies 513 levels deep; the registry holds keys at most "
                                       "512 levels deep (the root key is level 1)");
  }
  {
    // The deepest key lies exactly at level 512, and the value inside it adds no level.
    std::string text = root + chain(511, value) + "</key>";
    XmlCheckResult result;
    CheckRegistryXml(text.data(), text.size(), result);
    EXPECT_EQ(result.errors, 0u);
    EXPECT_EQ(result.keys, 512u);
    EXPECT_EQ(result.values, 1u);
  }
  {
    // Two branches past the limit, each said once.
    std::string text = root +
                       chain(510, chain(2, "") + "<key name=\"j\">" + chain(2, value) + "</key>") +
                       "</key>";
    // The 510 outer keys reach level 511. The first branch has a key at 512 and a refused one at
    // 513. The second has j at 512, a refused key at 513 and one at 514 that goes unmentioned
    // together with its value. The second branch starts with j because another k would clash with
    // its sibling and add an error.
    XmlCheckResult result;
    CheckRegistryXml(text.data(), text.size(), result);
    EXPECT_EQ(result.errors, 2u);
  }
}

// Each finding names the key it concerns (the keys open around it, and the
// one being opened or closed) and the value, where it concerns one: what an
// export that the check refuses tells its user.
TEST(RegXmlCheck, FindingsNameTheirKeyAndValue) {
  struct Case {
    const char *what;
    std::string text;
    const char *keyPath;
    size_t keyLevels;
    // Null expects a finding outside any value, while a string gives the name that it must carry.
    const char *valueName; // null: none
  };
  const std::string lm = "<key name=\"HKEY_LOCAL_MACHINE\">";
  // Builds 512 nested keys at levels 2 to 513 and leaves all of them open. The test looks only at
  // the first finding, which comes from the depth and not from the unclosed tags.
  std::string deep = lm;
  // The table keeps a bare pointer into this string, so it must stay alive and unchanged after the
  // loop until the last case has run.
  std::string deepPath = "HKEY_LOCAL_MACHINE";
  for (int level = 2; level <= 513; ++level) {
    deep += "<key name=\"k\">";
    deepPath += "\\k";
  }
  // A refused key still appears at the end of its own path: the duplicate d is reported under
  // HKEY_LOCAL_MACHINE\\a\\d with three levels. For the mstring without strings the fault shows
  // only when the kval closes, so its name has to be remembered until then. Where the outermost
  // element is no key at all, the path is empty and the level is 0.
  const std::vector<Case> cases = {
      {"unknown type",
       lm + "<key name=\"K\"><kval name=\"odd\" type=\"dword\"><value>1</value>"
            "</kval></key></key>",
       "HKEY_LOCAL_MACHINE\\K", 2, "odd"},
      {"a value's text", lm + "<kval name=\"n\" type=\"uint32\"><value>x</value></kval></key>",
       "HKEY_LOCAL_MACHINE", 1, "n"},
      {"a kval found wanting at its end",
       lm + "<key name=\"a\"><kval name=\"m\" type=\"mstring\"></kval></key></key>",
       "HKEY_LOCAL_MACHINE\\a", 2, "m"},
      {"an empty kval", lm + "<key name=\"a\"><kval name=\"s\" type=\"string\"/></key></key>",
       "HKEY_LOCAL_MACHINE\\a", 2, "s"},
      {"a key's own name",
       lm + "<key name=\"a\"><kval name=\"v\" type=\"string\"><value>x</value></kval>"
            "<key name=\"D\"/><key name=\"d\"/></key></key>",
       "HKEY_LOCAL_MACHINE\\a\\d", 3, nullptr},
      {"a key's time", lm + "<key name=\"t\" lastwritetime=\"soon\"></key></key>",
       "HKEY_LOCAL_MACHINE\\t", 2, nullptr},
      {"an element inside a key", lm + "<key name=\"a\"><item/></key></key>",
       "HKEY_LOCAL_MACHINE\\a", 2, nullptr},
      {"an element inside a value",
       lm + "<kval name=\"v\" type=\"string\"><value>a<b/></value></kval></key>",
       "HKEY_LOCAL_MACHINE", 1, "v"},
      {"an unknown root", "<key name=\"HKEY_CURRENT_USER\"/>", "HKEY_CURRENT_USER", 1, nullptr},
      {"no key at all", "<registry/>", "", 0, nullptr},
      {"past the depth limit", deep, deepPath.c_str(), 513, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    XmlCheckResult result;
    CheckRegistryXml(c.text.data(), c.text.size(), result);
    // Stops the test here when there is no finding, because the next line takes the first element.
    ASSERT_FALSE(result.findings.empty());
    const regengine::XmlFinding &f = result.findings[0];
    EXPECT_TRUE(f.error) << f.text;
    EXPECT_EQ(f.keyPath, c.keyPath) << f.text;
    EXPECT_EQ(f.keyLevels, c.keyLevels) << f.text;
    // Checked apart from the name because an empty value name is legal, so an empty valueName
    // alone cannot tell whether the finding lies in a value.
    EXPECT_EQ(f.inValue, c.valueName != nullptr) << f.text;
    EXPECT_EQ(f.valueName, c.valueName ? c.valueName : "") << f.text;
  }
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
  EXPECT_FALSE(result.findings[0].error);
  EXPECT_EQ(result.findings[0].line, 3u);
  // The tag <value> fills columns 1 to 7, C and the colon take 8 and 9, and the backslash is at
  // 10.
  EXPECT_EQ(result.findings[0].column, 10u);
  EXPECT_TRUE(result.findings[1].error);
  EXPECT_EQ(result.findings[1].line, 4u);
  // The kval tag is 29 characters long and the value tag 7, so the refused x stands at 29 + 7 + 1
  // = 37.
  EXPECT_EQ(result.findings[1].column, 37u);
}

// The check reads its source in blocks: a text handed over a few bytes at a
// time, cut inside a byte-order mark, CR LF, backslash sequences, references
// and markup, gives
// the same findings at the same places as the whole text.
TEST(RegXmlCheck, PiecesOfAnySizeGiveTheSameFindings) {
  // The four errors are A repeating the name a, 12x as a number, K repeating its sibling k, and
  // the mstring without strings. The two warnings are the backslash sequence in the first value
  // and the byte 0xE9 in the second document, which no longer counts as UTF-8.
  const std::string text =
      "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- \xc3\xa9 -->\r\n"
      "<key name=\"HKEY_LOCAL_MACHINE\">\r\n"
      "<kval name=\"a\" type=\"string\"><value>x\\ty &#233;</value></kval>\r"
      "<kval name=\"A\" type=\"uint32\"><value>\r\n 12x \r\n</value></kval>\n"
      "<key name=\"k\"><![CDATA[ ]]></key><key name=\"K\"/>"
      "<kval name=\"m\" type=\"mstring\"></kval></key>\r\n"
      "<key name=\"HKEY_CLASSES_ROOT\"><kval name=\"s\" type=\"string\"><value>\xe9\r\n"
      "</value></kval></key>";
  XmlCheckResult whole;
  CheckRegistryXml(text.data(), text.size(), whole);
  // Fixes what the whole text yields first, so that the comparison below cannot succeed on two
  // empty lists.
  ASSERT_EQ(whole.errors, 4u);
  ASSERT_EQ(whole.warnings, 2u);
  // A piece of one byte splits every sequence at each possible point; the larger sizes move the
  // cuts to other places and leave some sequences whole.
  for (size_t piece = 1; piece <= 9; ++piece) {
    SCOPED_TRACE(piece);
    XmlMemorySource source(text.data(), text.size(), piece);
    XmlCheckResult cut;
    CheckRegistryXml(source, cut);
    // The sizes must agree before the loop indexes both lists with one counter.
    ASSERT_EQ(cut.findings.size(), whole.findings.size());
    for (size_t i = 0; i < cut.findings.size(); ++i) {
      EXPECT_EQ(cut.findings[i].text, whole.findings[i].text);
      EXPECT_EQ(cut.findings[i].offset, whole.findings[i].offset);
      EXPECT_EQ(cut.findings[i].line, whole.findings[i].line);
      EXPECT_EQ(cut.findings[i].column, whole.findings[i].column);
    }
    EXPECT_EQ(cut.keys, whole.keys);
    EXPECT_EQ(cut.values, whole.values);
  }
}

// Non-ASCII bytes that the import reads one character per byte warn once a
// document, at the first of them: a document is in byte mode until a UTF-8
// declaration at the start of its prolog, from the line after the one that
// names the encoding.
TEST(RegXmlCheck, NonAsciiWithoutUtf8DeclarationWarns) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // One accented letter as two UTF-8 bytes. In byte mode the import takes them as two characters,
  // and the warning names the first, 0xC3.
  const std::string e = "\xc3\xa9";
  struct Case {
    const char *what;
    std::string text;
    // One entry for each expected warning, in file order; an empty list expects none.
    std::vector<size_t> lines; // of the warnings
    const char *says;
  };
  const std::vector<Case> cases = {
      {"no declaration",
       "<key name=\"HKEY_LOCAL_MACHINE\">\n<key name=\"caf" + e + "\"/><key name=\"" + e +
           "\"/></key>",
       {2},
       "non-ASCII byte 0xC3 and no UTF-8 encoding declaration"},
      {"declaration on its own line",
       decl + "\n<key name=\"HKEY_LOCAL_MACHINE\"><key name=\"" + e + "\"/></key>",
       {},
       ""},
      {"declaration on the root's line",
       decl + "<key name=\"HKEY_LOCAL_MACHINE\"><key name=\"" + e + "\"/>\n<key name=\"x" + e +
           "\"/></key>",
       {1},
       "on the line of the encoding declaration"},
      {"declared us-ascii",
       "<?xml version=\"1.0\" encoding=\"us-ascii\"?>\n<key name=\"HKEY_LOCAL_MACHINE\"><!-- " + e +
           " --></key>",
       {2},
       "and no UTF-8 encoding declaration"},
      {"a declaration after a comment is no declaration",
       "<!-- x -->" + decl + "\n<key name=\"HKEY_LOCAL_MACHINE\"><key name=\"" + e + "\"/></key>",
       {2},
       "0xC3"},
      {"only outside the root", "<!-- " + e + " -->\n<key name=\"HKEY_LOCAL_MACHINE\"/>\n", {}, ""},
      {"each document starts in byte mode",
       decl + "\n<key name=\"HKEY_LOCAL_MACHINE\"><key name=\"" + e +
           "\"/></key>\n<key name=\"HKEY_CLASSES_ROOT\">\n<key name=\"" + e + "\"/></key>",
       {4},
       "0xC3"},
      {"from a reference", "<key name=\"HKEY_LOCAL_MACHINE\"><key name=\"&#xE9;\"/></key>", {}, ""},
      {"a byte-order mark makes the first document UTF-8",
       "\xef\xbb\xbf<key name=\"HKEY_LOCAL_MACHINE\"><key name=\"" + e +
           "\"/></key>\n<key name=\"HKEY_CLASSES_ROOT\">\n<key name=\"" + e + "\"/></key>",
       {3},
       "0xC3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    XmlCheckResult result;
    CheckRegistryXml(c.text.data(), c.text.size(), result);
    // With no errors the list holds warnings alone, so findings[i] can be matched directly with
    // lines[i].
    EXPECT_EQ(result.errors, 0u);
    ASSERT_EQ(result.warnings, c.lines.size());
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(result.findings[i].line, c.lines[i]);
      EXPECT_NE(result.findings[i].text.find(c.says), std::string::npos) << result.findings[i].text;
      // Each warning quotes the declaration that would make the file read as UTF-8, whatever its
      // cause.
      EXPECT_NE(result.findings[i].text.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"),
                std::string::npos);
    }
  }
}

// A UTF-8 byte-order mark is passed over, and the first line's columns count
// from after it, as an editor shows them; the marks of UTF-16 and UTF-32 are
// refused at the start of the file, and nothing after them is read.
TEST(RegXmlCheck, ByteOrderMarks) {
  // The empty key name is a deliberate error. It is reported only when reading goes on after the
  // mark, so a single error about the mark itself shows that the check stopped there.
  const std::string root = "<key name=\"HKEY_LOCAL_MACHINE\"><key name=\"\"/></key>";
  struct Case {
    const char *what;
    std::string text;
    const char *says; // in the one error
    // For UTF-8 the finding points at the name attribute of the inner key: the root tag fills 31
    // columns, "<key " five more, and 31 + 5 + 1 = 37. Counting the three bytes of the mark would
    // give 40.
    size_t column;
  };
  // The UTF-32 marks contain NUL bytes, so they are built with an explicit length of 4; a plain
  // literal would end at the first NUL. The little-endian one begins with the same two bytes as
  // the UTF-16 mark, so the check has to look at all four bytes to name it correctly.
  const std::vector<Case> cases = {
      {"UTF-8", "\xef\xbb\xbf" + root, "key name is empty", 37},
      {"UTF-16 little-endian", "\xff\xfe" + root, "UTF-16 (little-endian) byte-order mark", 1},
      {"UTF-16 big-endian", "\xfe\xff" + root, "UTF-16 (big-endian) byte-order mark", 1},
      {"UTF-32 little-endian", std::string("\xff\xfe\0\0", 4) + root,
       "UTF-32 (little-endian) byte-order mark", 1},
      {"UTF-32 big-endian", std::string("\0\0\xfe\xff", 4) + root,
       "UTF-32 (big-endian) byte-order mark", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    XmlCheckResult result;
    CheckRegistryXml(c.text.data(), c.text.size(), result);
    ASSERT_EQ(result.errors, 1u);
    EXPECT_EQ(result.warnings, 0u);
    EXPECT_NE(result.findings[0].text.find(c.says), std::string::npos) << result.findings[0].text;
    EXPECT_EQ(result.findings[0].line, 1u);
    EXPECT_EQ(result.findings[0].column, c.column);
  }
}

// A value is refused when a get or an enum of it could not carry it in one
// reply; the bound counts what the engine will hold: UTF-8, so a byte
// above 0x7F read one character per byte counts twice.
TEST(RegXmlCheck, ValuesTooLargeToServeAreRefused) {
  uint64_t most = 0;
  // Asks with a name of one byte and no data; most then receives the data bytes that still fit
  // beside that name.
  ASSERT_TRUE(regengine::ServedValueFits(1, 0, &most));
  // The enum's reply is the longest: its fixed text, the name, the data.
  EXPECT_EQ(most, 16u * 1024 * 1024 - 54 - 1);
  // A name that fills the whole reply leaves no room even for empty data, and the remainder stops
  // at 0 instead of wrapping round.
  EXPECT_FALSE(regengine::ServedValueFits(16u * 1024 * 1024, 0, &most));
  EXPECT_EQ(most, 0u);
  // Valid for the one-byte name v that Kval gives each of these values; a longer name would leave
  // less room.
  const size_t room = static_cast<size_t>(16u * 1024 * 1024 - 54 - 1);
  struct Case {
    const char *what;
    std::string values;
    const char *type;
    bool passes;
  };
  // The terminating NULs count. A string of room - 1 characters and its NUL fill the room exactly.
  // In the mstring that fits, the parts take room / 2 and room - room / 2 - 1 bytes with their
  // NULs, and the closing NUL makes up the total. The last case has only 8388581 bytes in the
  // file, but at two bytes each they come to 16777162, already one more than fits before the NUL.
  const std::vector<Case> cases = {
      {"string that fits", "<value>" + std::string(room - 1, 'a') + "</value>", "string", true},
      {"string a byte too long", "<value>" + std::string(room, 'a') + "</value>", "string", false},
      {"mstring that fits",
       "<value>" + std::string(room / 2 - 1, 'a') + "</value><value>" +
           std::string(room - room / 2 - 2, 'b') + "</value>",
       "mstring", true},
      {"mstring a byte too long",
       "<value>" + std::string(room / 2 - 1, 'a') + "</value><value>" +
           std::string(room - room / 2 - 1, 'b') + "</value>",
       "mstring", false},
      {"bytes above 0x7F count twice", "<value>" + std::string(room / 2 + 1, '\xe9') + "</value>",
       "string", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = Wrap(Kval(c.type, c.values));
    XmlCheckResult result;
    CheckRegistryXml(text.data(), text.size(), result);
    EXPECT_EQ(result.errors == 0, c.passes);
    if (!c.passes) {
      // One finding: a name that cannot travel says nothing of its data.
      EXPECT_EQ(result.errors, 1u);
      ASSERT_FALSE(result.findings.empty());
      // Taken from the end of the list because the text of 0xE9 bytes also draws the non-ASCII
      // warning, which comes before the error.
      const std::string &said = result.findings.back().text;
      EXPECT_NE(said.find("more than one reply of cvregd can carry"), std::string::npos) << said;
      EXPECT_NE(said.find("at most " + std::to_string(room) + " bytes fit"), std::string::npos)
          << said;
    }
  }
}

} // namespace
