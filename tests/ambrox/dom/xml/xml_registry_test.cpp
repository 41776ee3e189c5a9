// Registry files (the layout of the registry engine's keys and values):
// both roots, a multi-string, binary text, paths with backslashes and a
// nested key named like a root key. The file imports as two documents in
// order; exported root by root and imported into a new database it gives
// the same trees.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xml/xml_support.h"

using namespace xml_test;

namespace {

// Backslashes are written as "\\": the importer reads backslash sequences.
const char kRegistryFile[] = "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x5f5e100\">\n"
                             "\t<key name=\"Software\" lastwritetime=\"0x5f5e100\">\n"
                             "\t\t<kval name=\"Blob\" type=\"binary\">\n"
                             "\t\t\t<value>0aff10</value>\n"
                             "\t\t</kval>\n"
                             "\t\t<kval name=\"List\" type=\"mstring\">\n"
                             "\t\t\t<value>third</value>\n"
                             "\t\t\t<value>second one</value>\n"
                             "\t\t\t<value>first</value>\n"
                             "\t\t</kval>\n"
                             "\t\t<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0\">\n"
                             "\t\t\t<kval name=\"Path\" type=\"string\">\n"
                             "\t\t\t\t<value>C:\\\\temp\\\\new</value>\n"
                             "\t\t\t</kval>\n"
                             "\t\t\t<kval name=\"Count\" type=\"uint32\">\n"
                             "\t\t\t\t<value>0x10</value>\n"
                             "\t\t\t</kval>\n"
                             "\t\t</key>\n"
                             "\t</key>\n"
                             "</key>\n"
                             "<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0\">\n"
                             "\t<key name=\".txt\" lastwritetime=\"0\"/>\n"
                             "</key>\n";

std::u16string attrOf(const XNode &node, const std::u16string &name) {
  const std::u16string prefix = u"{}" + name + u"=";
  for (const std::u16string &a : node.attrs) {
    if (a.compare(0, prefix.size(), prefix) == 0) {
      return a.substr(prefix.size());
    }
  }
  return u"<missing>";
}

TEST(XmlRoundTripRegistry, RegistryFileImportsAndRoundTrips) {
  XmlDb first;
  ASSERT_EQ(TK_OK, first.create());
  AMBX_IMPORT_STATS stats = {};
  ASSERT_EQ(TK_OK, importText(first.db(), kRegistryFile, &stats));
  EXPECT_EQ(2u, stats.ui64Documents);
  std::vector<IF_DOMNode *> docs = documents(first.db());
  ASSERT_EQ(2u, docs.size());
  std::vector<XNode> trees(2);
  std::string exported;
  for (size_t i = 0; i < docs.size(); i++) {
    ASSERT_EQ(TK_OK, readTree(first.db(), docs[i], &trees[i]));
    std::string text;
    ASSERT_EQ(TK_OK, exportText(first.db(), docs[i], AMBX_EXPORT_INDENT, &text));
    exported += text;
  }
  releaseAll(docs);

  // Documents in file order, values as written.
  EXPECT_EQ(u"HKEY_LOCAL_MACHINE", attrOf(trees[0], u"name"));
  EXPECT_EQ(u"HKEY_CLASSES_ROOT", attrOf(trees[1], u"name"));
  const XNode &software = trees[0].kids.at(0);
  ASSERT_EQ(3u, software.kids.size()) << render(software);
  EXPECT_EQ(u"0aff10", software.kids[0].kids.at(0).value);
  ASSERT_EQ(3u, software.kids[1].kids.size());
  EXPECT_EQ(u"second one", software.kids[1].kids[1].value);
  const XNode &nested = software.kids[2];
  EXPECT_EQ(u"HKEY_CLASSES_ROOT", attrOf(nested, u"name"));
  EXPECT_EQ(u"C:\\temp\\new", nested.kids.at(0).kids.at(0).value);
  // The export keeps the backslashes as references.
  EXPECT_NE(std::string::npos, exported.find("<value>C:&#92;temp&#92;new</value>")) << exported;

  XmlDb second;
  ASSERT_EQ(TK_OK, second.create());
  ASSERT_EQ(TK_OK, importText(second.db(), exported));
  docs = documents(second.db());
  ASSERT_EQ(2u, docs.size());
  for (size_t i = 0; i < docs.size(); i++) {
    XNode copy;
    ASSERT_EQ(TK_OK, readTree(second.db(), docs[i], &copy));
    EXPECT_EQ("", diffTrees(trees[i], copy)) << exported;
    std::string again;
    ASSERT_EQ(TK_OK, exportText(second.db(), docs[i], AMBX_EXPORT_INDENT, &again));
    EXPECT_NE(std::string::npos, exported.find(again));
  }
  releaseAll(docs);
}

} // namespace
