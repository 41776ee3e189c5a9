// The XML importer: documents, values, encodings and backslash sequences,
// references, trimming, and every error kind it reports.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xml/xml_support.h"

using namespace xml_test;

namespace {

class XmlImport : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, m_db.create()); }

  F_Db *db() { return m_db.db(); }

  // The value of the first document's root (getUnicode), in UTF-8.
  std::string rootValue() {
    std::vector<IF_DOMNode *> docs = documents(db());
    std::string value = docs.empty() ? "<none>" : utf8(valueOf(db(), docs[0]));
    releaseAll(docs);
    return value;
  }
  // The first document read back.
  XNode firstTree() {
    XNode tree;
    std::vector<IF_DOMNode *> docs = documents(db());
    if (!docs.empty()) {
      EXPECT_EQ(TK_OK, readTree(db(), docs[0], &tree));
    }
    releaseAll(docs);
    return tree;
  }
  RCODE defineElement(const char *pszName, TKUINT uiType, TKUINT *puiId = nullptr) {
    TKUINT uiId = 0;
    RCODE rc = db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
    if (rc == TK_OK) {
      rc = db()->createElementDef(static_cast<const char *>(nullptr), pszName, uiType, &uiId,
                                  nullptr);
      rc = rc == TK_OK ? db()->transCommit(nullptr) : (db()->transAbort(), rc);
    }
    if (puiId) {
      *puiId = uiId;
    }
    return rc;
  }
  RCODE defineAttribute(const char *pszName, TKUINT uiType) {
    TKUINT uiId = 0;
    RCODE rc = db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
    if (rc == TK_OK) {
      rc = db()->createAttributeDef(static_cast<const char *>(nullptr), pszName, uiType, &uiId,
                                    nullptr);
      rc = rc == TK_OK ? db()->transCommit(nullptr) : (db()->transAbort(), rc);
    }
    return rc;
  }

  XmlDb m_db;
};

// ---------------------------------------------------------------------------
// Documents
// ---------------------------------------------------------------------------

TEST_F(XmlImport, ElementsAttributesAndTextBecomeNodes) {
  AMBX_IMPORT_STATS stats = {};
  ASSERT_EQ(TK_OK, importText(db(), "<r a='1' b=\"two\">\n\t<c>text</c>\n\t<d/>\n</r>\n", &stats));
  const XNode tree = firstTree();
  EXPECT_EQ(u"r", tree.name);
  EXPECT_EQ((std::vector<std::u16string>{u"{}a=1", u"{}b=two"}), tree.attrs);
  ASSERT_EQ(2u, tree.kids.size());
  EXPECT_EQ(u"c", tree.kids[0].name);
  EXPECT_EQ(u"text", tree.kids[0].value);
  EXPECT_EQ(u"d", tree.kids[1].name);
  EXPECT_FALSE(tree.kids[1].bHasValue);
  EXPECT_EQ(1u, stats.ui64Documents);
  EXPECT_EQ(3u, stats.ui64Elements);
  EXPECT_EQ(2u, stats.ui64Attributes);
  EXPECT_EQ(1u, stats.ui64Texts);
  EXPECT_EQ(0u, stats.ui64Lines); // kept by the importer only
}

} // namespace
