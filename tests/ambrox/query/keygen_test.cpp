// Key generation: the references one node change queues (delete flag, key
// bytes, id tail, data), checked against keys the data vector writes for
// the same values; components of every kind; the dictionary's own indexes.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/query/ixkey.h"
#include "ambrox/query/keygen.h"
#include "ambrox/query/kref.h"
#include "support/ixkey_support.h"

using ixkey_test::Bytes;
using ixkey_test::CompDef;
using ixkey_test::hex;
using ixkey_test::IndexDb;
using ixkey_test::utf8;

namespace {

constexpr TKUINT kColl = AMBX_DATA_COLLECTION;
constexpr TKUINT kRoot = 60; // element
constexpr TKUINT kA = 61;    // attributes
constexpr TKUINT kB = 62;
constexpr TKUINT kN = 63; // a number attribute

// One queued reference as the tests compare it.
struct Ref {
  bool bDelete;
  TKUINT uiIndex;
  std::string key; // hex
  std::string data;
  bool operator==(const Ref &o) const {
    return bDelete == o.bDelete && uiIndex == o.uiIndex && key == o.key && data == o.data;
  }
};
std::ostream &operator<<(std::ostream &os, const Ref &r) {
  return os << (r.bDelete ? "del " : "add ") << r.uiIndex << " [" << r.key << "] {" << r.data
            << "}";
}

class KeyGen : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.setUp());
    F_Dict *pDict = db()->m_pDict;
    ASSERT_EQ(TK_OK, pDict->setElementItem(kRoot, ITEM_STATE_ACTIVE | TEXT_DATA_TYPE));
    ASSERT_EQ(TK_OK, pDict->setAttributeItem(kA, ITEM_STATE_ACTIVE | TEXT_DATA_TYPE));
    ASSERT_EQ(TK_OK, pDict->setAttributeItem(kB, ITEM_STATE_ACTIVE | TEXT_DATA_TYPE));
    ASSERT_EQ(TK_OK, pDict->setAttributeItem(kN, ITEM_STATE_ACTIVE | NUMBER_DATA_TYPE));
  }
  F_Db *db() { return m_db.db(); }

  // A document root of element kRoot with its id.
  F_DOMNode *newRoot(TKUINT uiColl = kColl, TKUINT uiName = kRoot) {
    IF_DOMNode *pNode = nullptr;
    TKUINT64 ui64Id = 0;
    EXPECT_EQ(TK_OK, db()->createRootElement(uiColl, uiName, &pNode, &ui64Id));
    return static_cast<F_DOMNode *>(pNode);
  }
  TKUINT64 idOf(F_DOMNode *pNode) { return pNode->m_pCachedNode->getNodeId(); }

  // A value change of an attribute as the DOM makes it: keys out before,
  // the value, keys in after. The attribute is made first when missing.
  RCODE setAttr(F_DOMNode *pElm, TKUINT uiAttr, const char *pszText, TKUINT uiColl = kColl) {
    RCODE rc;
    if (!pElm->m_pCachedNode->getAttribute(uiAttr, nullptr)) {
      IF_DOMNode *pNew = nullptr;
      if ((rc = pElm->createAttribute(db(), uiAttr, &pNew)) != TK_OK) {
        return rc;
      }
      pNew->Release();
    }
    F_DOMNode *pAttr = nullptr;
    if ((rc = db()->getAttribute(uiColl, idOf(pElm), uiAttr, &pAttr)) != TK_OK) {
      return rc;
    }
    TKUINT uiBytes = 0;
    TKUINT uiChars = 0;
    f_getUTF8Length(utf8(pszText), 0, &uiBytes, &uiChars);
    if ((rc = db()->updateIndexKeys(uiColl, pAttr, IX_DEL_VALUE, true)) == TK_OK &&
        (rc = pElm->makeWriteCopy(db())) == TK_OK &&
        (rc = pElm->m_pCachedNode->setUTF8(db(), uiAttr, pszText, uiBytes, uiChars, 0)) == TK_OK &&
        (rc = db()->updateNode(pElm->m_pCachedNode, 0)) == TK_OK) {
      rc = db()->updateIndexKeys(uiColl, pAttr, IX_ADD_VALUE, false);
    }
    pAttr->Release();
    return rc;
  }
  RCODE setAttrNum(F_DOMNode *pElm, TKUINT uiAttr, TKUINT64 ui64Value, TKUINT uiColl = kColl) {
    RCODE rc;
    if (!pElm->m_pCachedNode->getAttribute(uiAttr, nullptr)) {
      IF_DOMNode *pNew = nullptr;
      if ((rc = pElm->createAttribute(db(), uiAttr, &pNew)) != TK_OK) {
        return rc;
      }
      pNew->Release();
    }
    F_DOMNode *pAttr = nullptr;
    if ((rc = db()->getAttribute(uiColl, idOf(pElm), uiAttr, &pAttr)) != TK_OK) {
      return rc;
    }
    if ((rc = db()->updateIndexKeys(uiColl, pAttr, IX_DEL_VALUE, true)) == TK_OK &&
        (rc = pElm->makeWriteCopy(db())) == TK_OK &&
        (rc = pElm->m_pCachedNode->setNumber64(db(), uiAttr, ui64Value, false, 0)) == TK_OK &&
        (rc = db()->updateNode(pElm->m_pCachedNode, 0)) == TK_OK) {
      rc = db()->updateIndexKeys(uiColl, pAttr, IX_ADD_VALUE, false);
    }
    pAttr->Release();
    return rc;
  }
  RCODE deleteAttr(F_DOMNode *pElm, TKUINT uiAttr) { return pElm->deleteAttribute(db(), uiAttr); }

  // Applies what is queued and starts an empty table.
  void flush() {
    ASSERT_EQ(TK_OK, db()->keysCommit(false, true));
    ASSERT_EQ(0u, db()->m_uiKrefCount);
  }
  std::vector<Ref> queued() {
    std::vector<Ref> out;
    for (TKUINT ui = 0; ui < db()->m_uiKrefCount; ui++) {
      Kref_Entry *p = db()->m_pKrefTbl[ui];
      out.push_back({p->ui64DeleteFlag != 0, p->ui16IxNum, hex(p->key(), p->ui16KeyLen),
                     hex(p->data(), static_cast<TKUINT>(p->ui64DataLen))});
    }
    return out;
  }
  // What is queued once the references that cancel are gone, in key order.
  std::vector<Ref> thinned(TKUINT uiIndex) {
    EXPECT_EQ(TK_OK, db()->processDupKeys(nullptr));
    return queuedFor(uiIndex);
  }
  std::vector<Ref> addsFor(TKUINT uiIndex) {
    std::vector<Ref> out;
    for (const Ref &r : queuedFor(uiIndex)) {
      if (!r.bDelete) {
        out.push_back(r);
      }
    }
    return out;
  }
  std::vector<Ref> queuedFor(TKUINT uiIndex) {
    std::vector<Ref> out;
    for (const Ref &r : queued()) {
      if (r.uiIndex == uiIndex) {
        out.push_back(r);
      }
    }
    return out;
  }

  IndexDb m_db;
};

// The key the data vector writes: each component's text (null: missing)
// or number, with one node id per vector component.
struct VComp {
  const char *pszText; // null and !bNumber: no value
  TKUINT64 ui64Id;
  bool bNumber = false;
  TKUINT64 ui64Num = 0;
};
std::string vkey(IXD *pIxd, TKUINT64 ui64Doc, const std::vector<VComp> &comps) {
  F_DataVector v;
  for (TKUINT ui = 0; ui < comps.size(); ui++) {
    if (comps[ui].bNumber) {
      EXPECT_EQ(TK_OK, v.setUINT64(ui, comps[ui].ui64Num));
    } else if (comps[ui].pszText) {
      EXPECT_EQ(TK_OK, v.setUTF8(ui, utf8(comps[ui].pszText)));
    }
    EXPECT_EQ(TK_OK, v.setID(ui, comps[ui].ui64Id));
  }
  v.setDocumentID(ui64Doc);
  return hex(ixkey_test::outKey(v, pIxd));
}

// Index 1: root element (context), attribute A text key 1, attribute B
// text data 1.
const std::vector<CompDef> kValueIx = {{-1, kRoot, TEXT_DATA_TYPE, 0, 0},
                                       {0, kA, ICD_ON_VALUE | TEXT_DATA_TYPE | ICD_ATTRIBUTE, 1, 0},
                                       {0, kB, TEXT_DATA_TYPE | ICD_ATTRIBUTE, 0, 1}};

TEST_F(KeyGen, ValueChangeDeletesOldAndAddsNewWithOneTail) {
  IXD *pIxd = nullptr;
  ASSERT_EQ(TK_OK, m_db.addIndex(1, 0, kValueIx, &pIxd));
  F_DOMNode *pRoot = newRoot();
  ASSERT_NE(nullptr, pRoot);
  const TKUINT64 id = idOf(pRoot);
  ASSERT_EQ(TK_OK, setAttr(pRoot, kA, "old value"));
  flush();
  ASSERT_EQ(TK_OK, setAttr(pRoot, kA, "new value"));
  // The data component is missing: an empty data part.
  const std::string oldKey = vkey(pIxd, id, {{"old value", id}, {nullptr, 0}, {nullptr, id}});
  const std::string newKey = vkey(pIxd, id, {{"new value", id}, {nullptr, 0}, {nullptr, id}});
  const std::vector<Ref> expected = {{true, 1, oldKey, "00"}, {false, 1, newKey, "00"}};
  EXPECT_EQ(expected, queued());
  // The tails agree.
  EXPECT_EQ(oldKey.substr(oldKey.size() - 12), newKey.substr(newKey.size() - 12));

  // The data component: its stored value after its SEN length.
  flush();
  ASSERT_EQ(TK_OK, setAttr(pRoot, kB, "d"));
  // Made and set in one update: the key without the data component goes,
  // the one with it comes (its tail names the attribute's element).
  const std::vector<Ref> refs = thinned(1);
  ASSERT_EQ(2u, refs.size());
  const Ref &del = refs[0].bDelete ? refs[0] : refs[1];
  const Ref &add = refs[0].bDelete ? refs[1] : refs[0];
  EXPECT_TRUE(del.bDelete);
  EXPECT_FALSE(add.bDelete);
  EXPECT_EQ(newKey, del.key);
  EXPECT_EQ(vkey(pIxd, id, {{"new value", id}, {nullptr, id}, {nullptr, id}}), add.key);
  // SEN 3, then the stored text: count 1, 'd', NUL.
  EXPECT_EQ("03 01 64 00", add.data);
  pRoot->Release();
}

TEST_F(KeyGen, ComponentKinds) {
  struct Case {
    const char *pszName;
    TKUINT uiFlags; // of the key component on attribute A
    TKUINT uiRules;
    TKUINT uiLimit;
    const char *pszValue;
    std::vector<const char *> keys; // the texts the vector keys are built from
  };
  const TKUINT T = TEXT_DATA_TYPE | ICD_ATTRIBUTE;
  const Case cases[] = {
      {"value", T | ICD_ON_VALUE, 0, 0, "Hello World", {"Hello World"}},
      {"value ci", T | ICD_ON_VALUE, COMPARE_CASE_INSENSITIVE, 0, "Hello", {"hello"}},
      {"eachword two words", T | ICD_ON_EACHWORD, 0, 0, "alpha beta", {"alpha", "beta"}},
      {"eachword no word", T | ICD_ON_EACHWORD, 0, 0, "-- ..", {nullptr}},
      {"empty value", T | ICD_ON_VALUE, 0, 0, "", {nullptr}},
  };
  TKUINT uiIndex = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    IXD *pIxd = nullptr;
    const std::vector<CompDef> defs = {{-1, kRoot, TEXT_DATA_TYPE, 0, 0},
                                       {0, kA, c.uiFlags, 1, 0, c.uiRules, c.uiLimit}};
    ASSERT_EQ(TK_OK, m_db.addIndex(++uiIndex, 0, defs, &pIxd));
    F_DOMNode *pRoot = newRoot();
    const TKUINT64 id = idOf(pRoot);
    // The attribute made empty first, then set.
    ASSERT_EQ(TK_OK, setAttr(pRoot, kA, ""));
    flush();
    ASSERT_EQ(TK_OK, setAttr(pRoot, kA, c.pszValue));
    std::vector<Ref> expected;
    for (const char *psz : c.keys) {
      expected.push_back({false, uiIndex, vkey(pIxd, id, {{psz, id}, {nullptr, id}}), ""});
    }
    std::vector<Ref> got;
    for (const Ref &r : queuedFor(uiIndex)) {
      if (!r.bDelete) {
        got.push_back(r);
      }
    }
    EXPECT_EQ(expected, got);
    // The empty value's key went first.
    const std::vector<Ref> all = queuedFor(uiIndex);
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all[0].bDelete);
    EXPECT_EQ(vkey(pIxd, id, {{nullptr, id}, {nullptr, id}}), all[0].key);
    flush();
    pRoot->Release();
  }
}

TEST_F(KeyGen, SubstringAndMetaphoneComponents) {
  IXD *pSub = nullptr;
  IXD *pMeta = nullptr;
  const TKUINT T = TEXT_DATA_TYPE | ICD_ATTRIBUTE;
  ASSERT_EQ(TK_OK, m_db.addIndex(2, 0, {{-1, kA, T | ICD_ON_SUBSTRING, 1, 0}}, &pSub));
  ASSERT_EQ(TK_OK, m_db.addIndex(3, 0, {{-1, kB, T | ICD_ON_METAPHONE, 1, 0}}, &pMeta));
  F_DOMNode *pRoot = newRoot();
  const TKUINT64 id = idOf(pRoot);
  ASSERT_EQ(TK_OK, setAttr(pRoot, kA, ""));
  ASSERT_EQ(TK_OK, setAttr(pRoot, kB, ""));
  flush();
  ASSERT_EQ(TK_OK, setAttr(pRoot, kA, "abc"));
  // The whole text (first substring), then suffixes down to two characters.
  std::vector<Ref> got = addsFor(2);
  ASSERT_EQ(2u, got.size());
  {
    F_DataVector v;
    ASSERT_EQ(TK_OK, v.setUTF8(0, utf8("abc")));
    ASSERT_EQ(TK_OK, v.setID(0, id));
    v.setDocumentID(id);
    EXPECT_EQ(hex(ixkey_test::outKey(v, pSub)), got[0].key);
    ASSERT_EQ(TK_OK, v.setUTF8(0, utf8("bc")));
    v.setLeftTruncated(0);
    EXPECT_EQ(hex(ixkey_test::outKey(v, pSub)), got[1].key);
  }
  // Metaphone: one key per code of a two-word value, each as a number.
  flush();
  ASSERT_EQ(TK_OK, setAttr(pRoot, kB, "Smith Johnson"));
  got = addsFor(3);
  ASSERT_EQ(2u, got.size());
  {
    TKUINT uiCode1 = 0;
    TKUINT uiCode2 = 0;
    IF_PosIStream *pStream = nullptr;
    const char szText[] = "Smith Johnson";
    ASSERT_EQ(TK_OK, AmbOpenBufferIStream(szText, sizeof(szText) - 1, &pStream));
    ASSERT_EQ(TK_OK, f_getNextMetaphone(pStream, &uiCode1, nullptr));
    ASSERT_EQ(TK_OK, f_getNextMetaphone(pStream, &uiCode2, nullptr));
    pStream->Release();
    EXPECT_EQ(vkey(pMeta, id, {{nullptr, id, true, uiCode1}}), got[0].key);
    EXPECT_EQ(vkey(pMeta, id, {{nullptr, id, true, uiCode2}}), got[1].key);
    // The data vector writes the same code for the text itself.
    EXPECT_EQ(vkey(pMeta, id, {{"Smith", id}}), got[0].key);
  }
  // A value without a code: one missing component.
  flush();
  ASSERT_EQ(TK_OK, setAttr(pRoot, kB, "   "));
  EXPECT_EQ(2u, queuedFor(3).size() - addsFor(3).size());
  got = addsFor(3);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(vkey(pMeta, id, {{nullptr, id}}), got[0].key);
  pRoot->Release();
}

TEST_F(KeyGen, RequiredPresenceAndCoverage) {
  // Index 4: root presence (key 1), A required (key 2).
  IXD *pReq = nullptr;
  ASSERT_EQ(
      TK_OK,
      m_db.addIndex(4, 0,
                    {{-1, kRoot, ICD_ON_PRESENCE | TEXT_DATA_TYPE, 1, 0},
                     {0, kA, ICD_ON_VALUE | ICD_REQUIRED | TEXT_DATA_TYPE | ICD_ATTRIBUTE, 2, 0}},
                    &pReq));
  F_DOMNode *pRoot = newRoot();
  const TKUINT64 id = idOf(pRoot);
  // Without A: no key at all.
  ASSERT_EQ(TK_OK, setAttr(pRoot, kB, "x"));
  EXPECT_TRUE(queuedFor(4).empty());
  ASSERT_EQ(TK_OK, setAttr(pRoot, kA, "v"));
  const std::vector<Ref> got = queuedFor(4);
  ASSERT_FALSE(got.empty());
  // The presence component: the element's number, big-endian.
  F_DataVector v;
  ASSERT_EQ(TK_OK, v.setUINT(0, kRoot));
  ASSERT_EQ(TK_OK, v.setID(0, id));
  ASSERT_EQ(TK_OK, v.setUTF8(1, utf8("v")));
  ASSERT_EQ(TK_OK, v.setID(1, id));
  v.setDocumentID(id);
  EXPECT_EQ(hex(ixkey_test::outKey(v, pReq)), got.back().key);
  EXPECT_FALSE(got.back().bDelete);
  flush();
  // Removing A removes the key and adds none (A is required).
  ASSERT_EQ(TK_OK, deleteAttr(pRoot, kA));
  const std::vector<Ref> del = queuedFor(4);
  ASSERT_FALSE(del.empty());
  for (const Ref &r : del) {
    EXPECT_TRUE(r.bDelete);
    EXPECT_EQ(hex(ixkey_test::outKey(v, pReq)), r.key);
  }
  flush();

  // An index whose background build has not reached the document.
  IXD *pLate = nullptr;
  ASSERT_EQ(
      TK_OK,
      m_db.addIndex(5, 0, {{-1, kA, ICD_ON_VALUE | TEXT_DATA_TYPE | ICD_ATTRIBUTE, 1, 0}}, &pLate));
  pLate->lastDocIndexed = id - 1;
  ASSERT_EQ(TK_OK, setAttr(pRoot, kA, "w"));
  EXPECT_TRUE(queuedFor(5).empty());
  pLate->lastDocIndexed = id;
  ASSERT_EQ(TK_OK, setAttr(pRoot, kA, "w2"));
  EXPECT_FALSE(queuedFor(5).empty());
  pRoot->Release();
}

TEST_F(KeyGen, CutShortValueSavesOldValueForTheDelete) {
  IXD *pIxd = nullptr;
  ASSERT_EQ(TK_OK, m_db.addIndex(
                       6, 0, {{-1, kA, ICD_ON_VALUE | TEXT_DATA_TYPE | ICD_ATTRIBUTE, 1, 0, 0, 8}},
                       &pIxd));
  F_DOMNode *pRoot = newRoot();
  const TKUINT64 id = idOf(pRoot);
  ASSERT_EQ(TK_OK, setAttr(pRoot, kA, ""));
  flush();
  ASSERT_EQ(TK_OK, setAttr(pRoot, kA, "a value longer than eight"));
  std::vector<Ref> got = addsFor(6);
  ASSERT_EQ(1u, got.size());
  // The length word carries 0x8000.
  EXPECT_EQ("80", got[0].key.substr(3, 2));
  EXPECT_FALSE(db()->m_pOldNodeList && db()->m_pOldNodeList->getNodeCount());
  flush();
  const std::string firstKey = got[0].key;

  // Removing the attribute queues the delete and saves the value it was
  // built from.
  ASSERT_EQ(TK_OK, deleteAttr(pRoot, kA));
  got = queuedFor(6);
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(got[0].bDelete);
  EXPECT_EQ(firstKey, got[0].key);
  ASSERT_NE(nullptr, db()->m_pOldNodeList);
  const void *pvValue = nullptr;
  TKUINT uiLen = 0;
  ASSERT_TRUE(db()->m_pOldNodeList->findNodeInList(ATTRIBUTE_NODE, kColl, id, kA, &pvValue, &uiLen,
                                                   nullptr));
  const std::string oldText = "a value longer than eight";
  ASSERT_EQ(2 * (oldText.size() + 1), uiLen);
  const TKUINT16 *puz = static_cast<const TKUINT16 *>(pvValue);
  for (size_t i = 0; i < oldText.size(); i++) {
    EXPECT_EQ(static_cast<TKUINT16>(oldText[i]), puz[i]);
  }
  // The saved value forces the flush at the next node update, after which
  // the list is empty again and the tree holds no key.
  ASSERT_EQ(TK_OK, setAttr(pRoot, kB, "other"));
  EXPECT_EQ(0u, db()->m_pOldNodeList->getNodeCount());
  std::vector<Bytes> keys;
  ASSERT_EQ(TK_OK, m_db.treeKeys(pIxd, &keys));
  EXPECT_TRUE(keys.empty());

  // A value change whose delete saved a value: the table is applied at the
  // change, before the adds are built from the new value (the two keys
  // have the same cut-short bytes and would otherwise cancel, leaving the
  // key where the old value sorted).
  ASSERT_EQ(TK_OK, setAttr(pRoot, kA, "a value longer than eight"));
  flush();
  ASSERT_EQ(TK_OK, setAttr(pRoot, kA, "a value longer than nine"));
  got = queuedFor(6);
  ASSERT_EQ(1u, got.size());
  EXPECT_FALSE(got[0].bDelete);
  EXPECT_EQ(firstKey, got[0].key);
  EXPECT_EQ(0u, db()->m_pOldNodeList->getNodeCount());
  ASSERT_EQ(TK_OK, m_db.treeKeys(pIxd, &keys));
  EXPECT_TRUE(keys.empty());
  flush();
  ASSERT_EQ(TK_OK, m_db.treeKeys(pIxd, &keys));
  ASSERT_EQ(1u, keys.size());
  EXPECT_EQ(firstKey, hex(keys[0]));
  pRoot->Release();
}

// References queued before a node went wait in the table with keys whose
// cut-short component names it: sorting and applying them compares with
// the value it had, as the tree's stored keys do, never with a node that is
// gone.
TEST_F(KeyGen, QueuedKeysOfARemovedNodeCompareWithItsSavedValue) {
  IXD *pIxd = nullptr;
  ASSERT_EQ(TK_OK, m_db.addIndex(
                       6, 0, {{-1, kA, ICD_ON_VALUE | TEXT_DATA_TYPE | ICD_ATTRIBUTE, 1, 0, 0, 8}},
                       &pIxd));
  F_DOMNode *pRoot1 = newRoot();
  F_DOMNode *pRoot2 = newRoot();
  F_DOMNode *pRoot3 = newRoot();
  // Three keys with the same cut-short bytes; the first two only queued.
  ASSERT_EQ(TK_OK, setAttr(pRoot3, kA, "a value longer than eight, third"));
  flush();
  ASSERT_EQ(TK_OK, setAttr(pRoot1, kA, "a value longer than eight, first"));
  ASSERT_EQ(TK_OK, setAttr(pRoot2, kA, "a value longer than eight, second"));
  ASSERT_EQ(TK_OK, deleteAttr(pRoot1, kA));
  ASSERT_LT(2u, queuedFor(6).size());
  // The next update applies the table.
  ASSERT_EQ(TK_OK, setAttr(pRoot2, kB, "x"));
  EXPECT_EQ(0u, db()->m_uiKrefCount);
  std::vector<Bytes> keys;
  ASSERT_EQ(TK_OK, m_db.treeKeys(pIxd, &keys));
  ASSERT_EQ(2u, keys.size());
  // Second before third, as their full values sort.
  EXPECT_EQ(idOf(pRoot2), keys[0][keys[0].size() - 1]);
  EXPECT_EQ(idOf(pRoot3), keys[1][keys[1].size() - 1]);
  pRoot1->Release();
  pRoot2->Release();
  pRoot3->Release();
}

// An element's value is its first data child's: a data child put in front
// of the others (or in front of element children) changes it, and the
// element's old key goes.
TEST_F(KeyGen, DataChildInFrontReplacesTheElementsKey) {
  IXD *pIxd = nullptr;
  ASSERT_EQ(TK_OK, m_db.addIndex(9, 0, {{-1, kRoot, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0}}, &pIxd));
  F_DOMNode *pRoot = newRoot();
  IF_DOMNode *pFirst = nullptr;
  IF_DOMNode *pFront = nullptr;
  ASSERT_EQ(TK_OK, pRoot->createNode(db(), DATA_NODE, 0, AMBX_LAST_CHILD, &pFirst, nullptr));
  ASSERT_EQ(TK_OK, pFirst->setUTF8(db(), utf8("first"), 0, true, 0));
  flush();
  std::vector<Bytes> before;
  ASSERT_EQ(TK_OK, m_db.treeKeys(pIxd, &before));
  ASSERT_EQ(1u, before.size());
  ASSERT_EQ(TK_OK, pRoot->createNode(db(), DATA_NODE, 0, AMBX_FIRST_CHILD, &pFront, nullptr));
  ASSERT_EQ(TK_OK, pFront->setUTF8(db(), utf8("second"), 0, true, 0));
  flush();
  std::vector<Bytes> after;
  ASSERT_EQ(TK_OK, m_db.treeKeys(pIxd, &after));
  ASSERT_EQ(1u, after.size());
  EXPECT_NE(hex(before[0]), hex(after[0]));
  // Moved behind the other, the first child's value is the element's again.
  ASSERT_EQ(TK_OK, pRoot->insertBefore(db(), pFront, nullptr));
  flush();
  ASSERT_EQ(TK_OK, m_db.treeKeys(pIxd, &after));
  ASSERT_EQ(1u, after.size());
  EXPECT_EQ(hex(before[0]), hex(after[0]));
  pFirst->Release();
  pFront->Release();
  pRoot->Release();
}

// A data child made as the last child of a root element that only an index
// on roots takes keys from: the element's key goes out before the link and
// comes back after it, so the value stays indexed.
TEST_F(KeyGen, NewDataChildOfAnIndexedRootKeepsItsKey) {
  IXD *pIxd = nullptr;
  ASSERT_EQ(TK_OK,
            m_db.addIndex(12, 0, {{-1, ELM_ROOT_TAG, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0}}, &pIxd));
  F_DOMNode *pRoot = newRoot();
  IF_DOMNode *pFirst = nullptr;
  IF_DOMNode *pSecond = nullptr;
  ASSERT_EQ(TK_OK, pRoot->createNode(db(), DATA_NODE, 0, AMBX_LAST_CHILD, &pFirst, nullptr));
  ASSERT_EQ(TK_OK, pFirst->setUTF8(db(), utf8("first"), 0, true, 0));
  flush();
  std::vector<Bytes> before;
  ASSERT_EQ(TK_OK, m_db.treeKeys(pIxd, &before));
  ASSERT_EQ(1u, before.size());
  ASSERT_EQ(TK_OK, pRoot->createNode(db(), DATA_NODE, 0, AMBX_LAST_CHILD, &pSecond, nullptr));
  flush();
  std::vector<Bytes> after;
  ASSERT_EQ(TK_OK, m_db.treeKeys(pIxd, &after));
  EXPECT_EQ(before, after);
  pFirst->Release();
  pSecond->Release();
  pRoot->Release();
}

// A data child moved from one element to another whose old parent saved a
// cut-short value: the table is applied at the old parent's new value, and
// the new parent's keys, taken out once before, come back after the move.
TEST_F(KeyGen, DataChildMovedKeepsBothElementsKeys) {
  IXD *pValues = nullptr;
  IXD *pPresence = nullptr;
  ASSERT_EQ(TK_OK, m_db.addIndex(10, 0, {{-1, kRoot, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0, 0, 8}},
                                 &pValues));
  ASSERT_EQ(TK_OK, m_db.addIndex(11, 0, {{-1, kRoot, ICD_ON_PRESENCE | TEXT_DATA_TYPE, 1, 0}},
                                 &pPresence));
  // Two elements of one document (data moves stay within a document).
  F_DOMNode *pDoc = newRoot();
  IF_DOMNode *pFrom = nullptr;
  IF_DOMNode *pTo = nullptr;
  ASSERT_EQ(TK_OK, pDoc->createNode(db(), ELEMENT_NODE, kRoot, AMBX_LAST_CHILD, &pFrom, nullptr));
  ASSERT_EQ(TK_OK, pDoc->createNode(db(), ELEMENT_NODE, kRoot, AMBX_LAST_CHILD, &pTo, nullptr));
  IF_DOMNode *pData = nullptr;
  ASSERT_EQ(TK_OK, pFrom->createNode(db(), DATA_NODE, 0, AMBX_LAST_CHILD, &pData, nullptr));
  ASSERT_EQ(TK_OK, pData->setUTF8(db(), utf8("a value longer than eight"), 0, true, 0));
  flush();
  ASSERT_EQ(TK_OK, pTo->insertBefore(db(), pData, nullptr));
  flush();
  std::vector<Bytes> keys;
  ASSERT_EQ(TK_OK, m_db.treeKeys(pPresence, &keys));
  EXPECT_EQ(3u, keys.size());
  // The value went with the child: the key of the element it left is
  // empty (it sorts first, with the document's), the other's holds it.
  ASSERT_EQ(TK_OK, m_db.treeKeys(pValues, &keys));
  ASSERT_EQ(3u, keys.size());
  EXPECT_EQ(idOf(static_cast<F_DOMNode *>(pTo)), keys[2].back());
  EXPECT_NE(0, keys[2][0]);
  // Back within one element: behind itself, nothing changes.
  ASSERT_EQ(TK_OK, pTo->insertBefore(db(), pData, nullptr));
  flush();
  std::vector<Bytes> again;
  ASSERT_EQ(TK_OK, m_db.treeKeys(pValues, &again));
  EXPECT_EQ(keys, again);
  ASSERT_EQ(TK_OK, m_db.treeKeys(pPresence, &again));
  EXPECT_EQ(3u, again.size());
  pData->Release();
  pFrom->Release();
  pTo->Release();
  pDoc->Release();
}

TEST_F(KeyGen, BadActionAndUnindexedNodes) {
  F_DOMNode *pRoot = newRoot();
  EXPECT_EQ(TK_ERR_UNSUPPORTED,
            db()->updateIndexKeys(kColl, pRoot, static_cast<IxActionTag>(5), true));
  // An attribute no index names.
  ASSERT_EQ(TK_OK, setAttr(pRoot, kB, "x"));
  F_DOMNode *pAttr = nullptr;
  ASSERT_EQ(TK_OK, db()->getAttribute(kColl, idOf(pRoot), kB, &pAttr));
  bool bIndexed = true;
  EXPECT_EQ(TK_OK, db()->updateIndexKeys(kColl, pAttr, IX_ADD_VALUE, true, &bIndexed));
  EXPECT_FALSE(bIndexed);
  IXD *pIxd = nullptr;
  ASSERT_EQ(
      TK_OK,
      m_db.addIndex(7, 0, {{-1, kB, ICD_ON_VALUE | TEXT_DATA_TYPE | ICD_ATTRIBUTE, 1, 0}}, &pIxd));
  EXPECT_EQ(TK_OK, db()->updateIndexKeys(kColl, pAttr, IX_ADD_VALUE, true, &bIndexed));
  EXPECT_TRUE(bIndexed);
  pAttr->Release();
  pRoot->Release();
}

// The dictionary's two indexes on definition documents made of a root
// element and the reserved attributes.
TEST_F(KeyGen, DictionaryIndexes) {
  constexpr TKUINT kDefElement = 0xFFFFFE01; // any reserved element
  F_DOMNode *pDoc = newRoot(AMBX_DICT_COLLECTION, kDefElement);
  ASSERT_NE(nullptr, pDoc);
  const TKUINT64 id = idOf(pDoc);
  // Through the public setters, as a definition document gets them.
  ASSERT_EQ(TK_OK, pDoc->setAttributeValueUTF8(db(), ATTR_NAME_TAG, utf8("Widget"), 0, 0));
  ASSERT_EQ(TK_OK,
            pDoc->setAttributeValueUTF8(db(), ATTR_TARGET_NAMESPACE_TAG, utf8("urn:x"), 0, 0));
  ASSERT_EQ(TK_OK, pDoc->setAttributeValueUINT64(db(), ATTR_DICT_NUMBER_TAG, 77, 0));

  // The name index: (kind, name, namespace) -> number.
  IF_DataVector *pSearch = nullptr;
  IF_DataVector *pFound = nullptr;
  ASSERT_EQ(TK_OK, m_db.fx().dbSystem()->createIFDataVector(&pSearch));
  ASSERT_EQ(TK_OK, m_db.fx().dbSystem()->createIFDataVector(&pFound));
  ASSERT_EQ(TK_OK, pSearch->setUINT(0, kDefElement));
  ASSERT_EQ(TK_OK, pSearch->setUTF8(1, utf8("Widget")));
  ASSERT_EQ(TK_OK, pSearch->setUTF8(2, utf8("urn:x")));
  ASSERT_EQ(TK_OK, db()->keyRetrieve(AMBX_DICT_NAME_INDEX, pSearch, SEARCH_EXACT, pFound));
  EXPECT_EQ(id, pFound->getDocumentID());
  TKUINT uiNum = 0;
  EXPECT_EQ(TK_OK, pFound->getUINT(3, &uiNum));
  EXPECT_EQ(77u, uiNum);

  // The number index: (kind, number), the document its entry's.
  pSearch->reset();
  pFound->reset();
  ASSERT_EQ(TK_OK, pSearch->setUINT(0, kDefElement));
  ASSERT_EQ(TK_OK, pSearch->setUINT(1, 77));
  ASSERT_EQ(TK_OK, db()->keyRetrieve(AMBX_DICT_NUMBER_INDEX, pSearch, SEARCH_EXACT, pFound));
  EXPECT_EQ(id, pFound->getDocumentID());

  // A changed name moves the key.
  ASSERT_EQ(TK_OK, pDoc->setAttributeValueUTF8(db(), ATTR_NAME_TAG, utf8("Gadget"), 0, 0));
  pSearch->reset();
  pFound->reset();
  ASSERT_EQ(TK_OK, pSearch->setUINT(0, kDefElement));
  ASSERT_EQ(TK_OK, pSearch->setUTF8(1, utf8("Widget")));
  ASSERT_EQ(TK_OK, pSearch->setUTF8(2, utf8("urn:x")));
  EXPECT_NE(TK_OK, db()->keyRetrieve(AMBX_DICT_NAME_INDEX, pSearch, SEARCH_EXACT, pFound));
  pSearch->reset();
  pFound->reset();
  ASSERT_EQ(TK_OK, pSearch->setUINT(0, kDefElement));
  ASSERT_EQ(TK_OK, pSearch->setUTF8(1, utf8("Gadget")));
  ASSERT_EQ(TK_OK, pSearch->setUTF8(2, utf8("urn:x")));
  ASSERT_EQ(TK_OK, db()->keyRetrieve(AMBX_DICT_NAME_INDEX, pSearch, SEARCH_EXACT, pFound));
  EXPECT_EQ(id, pFound->getDocumentID());
  // A removed number takes the document out of the number index.
  ASSERT_EQ(TK_OK, pDoc->deleteAttribute(db(), ATTR_DICT_NUMBER_TAG));
  pSearch->reset();
  pFound->reset();
  ASSERT_EQ(TK_OK, pSearch->setUINT(0, kDefElement));
  ASSERT_EQ(TK_OK, pSearch->setUINT(1, 77));
  EXPECT_NE(TK_OK, db()->keyRetrieve(AMBX_DICT_NUMBER_INDEX, pSearch, SEARCH_EXACT, pFound));
  pSearch->Release();
  pFound->Release();
  pDoc->Release();
  // Definition documents are finished only by the dictionary's own code.
  EXPECT_EQ(TK_OK, db()->transAbort());
}

TEST_F(KeyGen, IdTailOverflow) {
  IXD *pIxd = nullptr;
  ASSERT_EQ(
      TK_OK,
      m_db.addIndex(8, 0, {{-1, kA, ICD_ON_VALUE | TEXT_DATA_TYPE | ICD_ATTRIBUTE, 1, 0}}, &pIxd));
  CdlHdrTag hdr = {};
  TKBYTE buf[16];
  TKUINT uiLen = 0;
  // A 9-byte document id and the missing component's 0 need 10 bytes.
  EXPECT_EQ(DB_ERR_KEY_OVERFLOW, kyAddIDsToKey(~0ULL, pIxd, &hdr, buf, 9, &uiLen));
  EXPECT_EQ(TK_OK, kyAddIDsToKey(~0ULL, pIxd, &hdr, buf, 10, &uiLen));
  EXPECT_EQ(10u, uiLen);
  EXPECT_EQ(TK_OK, kyAddIDsToKey(5, pIxd, &hdr, buf, 2, &uiLen));
  EXPECT_EQ(2u, uiLen);
  EXPECT_EQ(DB_ERR_KEY_OVERFLOW, kyAddIDsToKey(5, pIxd, &hdr, buf, 1, &uiLen));
}

} // namespace
