// Index keys of imported documents: an import gives every index exactly the
// entries that the same documents made through the general DOM calls give,
// for indexed and unindexed attributes, element values below a root and a
// root's own value.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ixdef_writer.h"

using ixdef_test::attr;
using ixdef_test::elm;
using ixdef_test::Entries;
using ixdef_test::indexEntries;
using ixdef_test::IxDb;
using ixdef_test::IxDesc;

// A namespace of its own: the test programs are built as unity sources.
namespace import_keys_test {

struct Names {
  TKUINT rec, item, a, b;
};

// The definitions and indexes both databases start with: the value of
// attribute a of item, and the value of item. Attribute b is in no index.
Names setUp(IxDb &db) {
  Names n{};
  EXPECT_EQ(TK_OK, db.db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  n.rec = db.element("rec", NO_DATA_TYPE);
  n.item = db.element("item", TEXT_DATA_TYPE);
  n.a = db.attribute("a", TEXT_DATA_TYPE);
  n.b = db.attribute("b", TEXT_DATA_TYPE);
  EXPECT_EQ(TK_OK, ixdef_test::writeIndexDef(db.db(), IxDesc("ix_a").comp(elm("item").kid(
                                                          attr("a").key(1).on("value")))));
  EXPECT_EQ(TK_OK, ixdef_test::writeIndexDef(
                       db.db(), IxDesc("ix_item").comp(elm("item").key(1).on("value"))));
  EXPECT_EQ(TK_OK, db.db()->transCommit());
  return n;
}

// One element of a document: name, attributes (name id, value), a value
// (empty: none) and children.
struct Elm {
  TKUINT uiName;
  std::vector<std::pair<TKUINT, std::u16string>> attrs;
  std::u16string value;
  std::vector<Elm> kids;
};

RCODE build(F_Db *pDb, IF_DOMNode *pParent, const Elm &e) {
  IF_DOMNode *pElm = nullptr;
  RCODE rc = pParent
                 ? pParent->createNode(pDb, ELEMENT_NODE, e.uiName, AMBX_LAST_CHILD, &pElm, nullptr)
                 : pDb->createRootElement(AMBX_DATA_COLLECTION, e.uiName, &pElm, nullptr);
  for (size_t ui = 0; rc == TK_OK && ui < e.attrs.size(); ui++) {
    IF_DOMNode *pAttr = nullptr;
    if ((rc = pElm->createAttribute(pDb, e.attrs[ui].first, &pAttr)) == TK_OK) {
      rc = pAttr->setUnicode(pDb, reinterpret_cast<const TKUINT16 *>(e.attrs[ui].second.c_str()), 0,
                             true, 0);
      pAttr->Release();
    }
  }
  if (rc == TK_OK && !e.value.empty()) {
    IF_DOMNode *pData = nullptr;
    if ((rc = pElm->createNode(pDb, DATA_NODE, 0, AMBX_LAST_CHILD, &pData, nullptr)) == TK_OK) {
      rc = pData->setUnicode(pDb, reinterpret_cast<const TKUINT16 *>(e.value.c_str()), 0, true, 0);
      pData->Release();
    }
  }
  for (size_t ui = 0; rc == TK_OK && ui < e.kids.size(); ui++) {
    rc = build(pDb, pElm, e.kids[ui]);
  }
  if (pElm) {
    pElm->Release();
  }
  return rc;
}

RCODE importXml(F_Db *pDb, const std::string &xml) {
  IF_PosIStream *pStream = nullptr;
  RCODE rc = AmbOpenBufferIStream(xml.data(), static_cast<TKUINT>(xml.size()), &pStream);
  if (rc == TK_OK) {
    rc = pDb->import(pStream, AMBX_DATA_COLLECTION, nullptr, AMBX_LAST_CHILD, nullptr);
    pStream->Release();
  }
  return rc;
}

Entries entriesOf(IxDb &db, const char *pszIndex) {
  TKUINT uiNum = 0;
  Entries out;
  EXPECT_EQ(TK_OK, db.db()->getIndexNumber(pszIndex, &uiNum));
  EXPECT_EQ(TK_OK, indexEntries(db.db(), uiNum, &out));
  return out;
}

TEST(ImportKeys, ImportedDocumentsGiveTheKeysOfTheGeneralCalls) {
  IxDb imported, built;
  ASSERT_EQ(TK_OK, imported.create());
  ASSERT_EQ(TK_OK, built.create());
  const Names n = setUp(imported);
  const Names same = setUp(built);
  ASSERT_EQ(n.b, same.b);

  const std::string xml = "<rec a=\"r1\" b=\"rb\">"
                          "<item a=\"x1\" b=\"plain\">v1</item>"
                          "<item b=\"only b\">v2</item>"
                          "<item a=\"h&#xE9;&#x20AC;\">v3</item>"
                          "</rec>"
                          "<item a=\"top\" b=\"t\">rootval</item>"
                          "<rec><item>v4</item><item a=\"x1\"/></rec>";
  const std::vector<Elm> docs = {
      {n.rec,
       {{n.a, u"r1"}, {n.b, u"rb"}},
       u"",
       {{n.item, {{n.a, u"x1"}, {n.b, u"plain"}}, u"v1", {}},
        {n.item, {{n.b, u"only b"}}, u"v2", {}},
        {n.item, {{n.a, u"h\u00E9\u20AC"}}, u"v3", {}}}},
      {n.item, {{n.a, u"top"}, {n.b, u"t"}}, u"rootval", {}},
      {n.rec, {}, u"", {{n.item, {}, u"v4", {}}, {n.item, {{n.a, u"x1"}}, u"", {}}}},
  };
  ASSERT_EQ(TK_OK, imported.db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  ASSERT_EQ(TK_OK, importXml(imported.db(), xml));
  ASSERT_EQ(TK_OK, imported.db()->transCommit());
  ASSERT_EQ(TK_OK, built.db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  for (const Elm &doc : docs) {
    ASSERT_EQ(TK_OK, build(built.db(), nullptr, doc));
  }
  ASSERT_EQ(TK_OK, built.db()->transCommit());

  for (const char *pszIndex : {"ix_a", "ix_item"}) {
    SCOPED_TRACE(pszIndex);
    const Entries want = entriesOf(built, pszIndex);
    EXPECT_EQ(want, entriesOf(imported, pszIndex));
    // Four values of a on items (x1 twice); five item values and the
    // item without one.
    EXPECT_EQ(std::string(pszIndex) == "ix_a" ? 4u : 6u, want.size());
  }
}

} // namespace import_keys_test
