// Key retrieval on real index B-trees: every flag set against a reference
// walk of the sorted keys, the dictionary's two index shapes, existence
// tests, refused indexes and handles, and what every call leaves behind
// (the handle's transaction, its pool's mark, the B-tree pool).
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/storagesystem.h"
#include "support/ixkey_support.h"
#include "support/rec_logger.h"

using ixkey_test::Bytes;
using ixkey_test::CompDef;
using ixkey_test::hex;
using ixkey_test::IndexDb;
using ixkey_test::utf8;

namespace {

// The test index: key 1 a text element, key 2 a number element, data 1 a
// text attribute.
const std::vector<CompDef> kDefs = {{-1, 20, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0},
                                    {-1, 21, ICD_ON_VALUE | NUMBER_DATA_TYPE, 2, 0},
                                    {-1, 22, TEXT_DATA_TYPE | ICD_ATTRIBUTE, 0, 1}};

// Component values in collation order; the halves lie between them.
struct Value {
  double dRank;
  const char *pszText;
  TKUINT uiNum;
};
const Value kValues[] = {{-0.5, "aardvark", 0}, {0, "apple", 1},  {0.5, "apricot", 9},
                         {1, "banana", 2},      {2, "cherry", 3}, {3.5, "zebra", 0}};
const Value &valueOf(double dRank) {
  for (const Value &v : kValues) {
    if (v.dRank == dRank) {
      return v;
    }
  }
  return kValues[0];
}

// One stored entry: its value, document and the node ids of the two key
// components and the data component.
struct Entry {
  double dRank;
  TKUINT64 ui64Doc;
  TKUINT64 ui64Nodes[3];
};
// Sorted as the index sorts them: value, document, node ids.
const Entry kEntries[] = {{0, 2, {10, 11, 12}}, {1, 3, {30, 31, 32}}, {1, 3, {33, 34, 35}},
                          {1, 5, {50, 51, 52}}, {1, 7, {70, 71, 72}}, {1, 7, {73, 74, 75}},
                          {2, 9, {90, 91, 92}}};
const int kNumEntries = sizeof(kEntries) / sizeof(kEntries[0]);

std::string dataText(const Entry &e) {
  return "data-" + std::to_string(e.ui64Doc) + "-" + std::to_string(e.ui64Nodes[2]);
}

void fillVector(F_DataVector &v, const Entry &e) {
  const Value &value = valueOf(e.dRank);
  ASSERT_EQ(TK_OK, v.setUTF8(0, utf8(value.pszText)));
  ASSERT_EQ(TK_OK, v.setUINT(1, value.uiNum));
  ASSERT_EQ(TK_OK, v.setUTF8(2, utf8(dataText(e).c_str())));
  for (TKUINT ui = 0; ui < 3; ui++) {
    ASSERT_EQ(TK_OK, v.setID(ui, e.ui64Nodes[ui]));
  }
  v.setDocumentID(e.ui64Doc);
}

// The reference walk: how a search of (value, document, node ids) and
// flags ends among the sorted entries: an entry's position, or a status.
struct Expect {
  RCODE rc;
  int iEntry;
};

int modelCompare(const Entry &e, const Entry &s, TKUINT uiIdFlags) {
  if (e.dRank != s.dRank) {
    return e.dRank < s.dRank ? -1 : 1;
  }
  if (!uiIdFlags) {
    return 0;
  }
  if (e.ui64Doc != s.ui64Doc) {
    return e.ui64Doc < s.ui64Doc ? -1 : 1;
  }
  if (uiIdFlags & SEARCH_MATCH_IDS) {
    for (int i = 0; i < 3; i++) {
      if (e.ui64Nodes[i] != s.ui64Nodes[i]) {
        return e.ui64Nodes[i] < s.ui64Nodes[i] ? -1 : 1;
      }
    }
  }
  return 0;
}

Expect referenceWalk(const Entry *pSearch, TKUINT uiFlags) {
  const TKUINT uiIdFlags = uiFlags & (SEARCH_MATCH_IDS | SEARCH_MATCH_DOC_ID);
  if ((uiFlags & SEARCH_FIRST) || (!pSearch && !(uiFlags & SEARCH_LAST))) {
    return {TK_OK, 0};
  }
  if (uiFlags & SEARCH_LAST) {
    return {TK_OK, kNumEntries - 1};
  }
  const Entry &s = *pSearch;
  TKUINT uiCheck = uiFlags;
  int iFound = -1;
  if ((uiFlags & SEARCH_MATCH_IDS) && (uiFlags & SEARCH_EXACT)) {
    for (int i = 0; i < kNumEntries; i++) {
      if (!modelCompare(kEntries[i], s, uiIdFlags)) {
        return {TK_OK, i};
      }
    }
    return {TK_ERR_NOT_FOUND, -1};
  }
  const bool bExclusive = (uiFlags & SEARCH_EXCLUSIVE) != 0;
  if (!(uiFlags & SEARCH_MATCH_IDS) && !bExclusive && (uiFlags & SEARCH_EXACT)) {
    uiCheck = SEARCH_EXACT | SEARCH_KEY_EXACT;
  }
  for (int i = 0; i < kNumEntries && iFound < 0; i++) {
    const int iCmp = modelCompare(kEntries[i], s, uiIdFlags);
    if (bExclusive ? iCmp > 0 : iCmp >= 0) {
      iFound = i;
    }
  }
  if (iFound < 0) {
    return {(uiCheck & SEARCH_EXACT) ? TK_ERR_NOT_FOUND : TK_ERR_EOF, -1};
  }
  if (uiCheck & SEARCH_KEY_EXACT) {
    if (modelCompare(kEntries[iFound], s, uiIdFlags == SEARCH_MATCH_DOC_ID ? uiIdFlags : 0)) {
      return {(uiCheck & (SEARCH_INCLUSIVE | SEARCH_EXCLUSIVE)) ? TK_ERR_EOF : TK_ERR_NOT_FOUND,
              -1};
    }
  }
  return {TK_OK, iFound};
}

// What a call must leave as it was.
struct Leftovers {
  eDbTransType eTrans;
  TKUINT64 ui64TransId;
  void *pvMark;
  TKUINT uiFreeTrees;
};
Leftovers leftovers(F_Db *pDb) {
  return {pDb->getTransType(), pDb->getTransID(), pDb->m_tempPool.poolMark(),
          gv_AmbxSysData.pBtPool->btpFreeCount()};
}
void expectSame(const Leftovers &before, F_Db *pDb) {
  const Leftovers after = leftovers(pDb);
  EXPECT_EQ(before.eTrans, after.eTrans);
  EXPECT_EQ(before.ui64TransId, after.ui64TransId);
  EXPECT_EQ(before.pvMark, after.pvMark);
  EXPECT_EQ(before.uiFreeTrees, after.uiFreeTrees);
}

class IxKeyRetrieve : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.setUp());
    ASSERT_EQ(TK_OK, m_db.addIndex(1, 0, kDefs, &m_pIxd));
    // Loaded out of order: the tree orders them.
    for (int i = kNumEntries - 1; i >= 0; i -= 2) {
      insert(kEntries[i]);
    }
    for (int i = kNumEntries - 2; i >= 0; i -= 2) {
      insert(kEntries[i]);
    }
    // The pool has a block, so its mark is an address to come back to.
    void *pv = nullptr;
    ASSERT_EQ(TK_OK, db()->m_tempPool.poolAlloc(16, &pv));
  }
  void insert(const Entry &e) {
    F_DataVector v;
    fillVector(v, e);
    ASSERT_EQ(TK_OK, m_db.insertVector(m_pIxd, v));
  }
  F_Db *db() { return m_db.db(); }
  // One call, checked against what it must leave behind.
  RCODE retrieve(F_Db *pDb, TKUINT uiIndex, F_DataVector *pSearch, TKUINT uiFlags,
                 F_DataVector *pFound) {
    const Leftovers before = leftovers(pDb);
    const RCODE rc = pDb->keyRetrieve(uiIndex, pSearch, uiFlags, pFound);
    expectSame(before, pDb);
    return rc;
  }
  void expectEntry(F_DataVector &found, int iEntry) {
    const Entry &e = kEntries[iEntry];
    const Value &value = valueOf(e.dRank);
    TKBYTE uc[64];
    TKUINT uiLen = sizeof(uc);
    ASSERT_EQ(TK_OK, found.getUTF8(0, uc, &uiLen));
    EXPECT_EQ(value.pszText, std::string(reinterpret_cast<char *>(uc), uiLen));
    TKUINT uiNum = 99;
    EXPECT_EQ(TK_OK, found.getUINT(1, &uiNum));
    EXPECT_EQ(value.uiNum, uiNum);
    EXPECT_EQ(e.ui64Doc, found.getDocumentID());
    for (TKUINT ui = 0; ui < 3; ui++) {
      EXPECT_EQ(e.ui64Nodes[ui], found.getID(ui)) << ui;
    }
    uiLen = sizeof(uc);
    ASSERT_EQ(TK_OK, found.getUTF8(2, uc, &uiLen));
    EXPECT_EQ(dataText(e), std::string(reinterpret_cast<char *>(uc), uiLen));
    EXPECT_EQ(22u, found.getNameId(2));
    EXPECT_TRUE(found.isDataComponent(2));
    EXPECT_TRUE(found.isAttr(2));
    EXPECT_EQ(20u, found.getNameId(0));
    EXPECT_TRUE(found.isKeyComponent(0));
  }
  IndexDb m_db;
  IXD *m_pIxd = nullptr;
};

// The tree holds the keys in the order of the reference walk.
TEST_F(IxKeyRetrieve, TreeOrder) {
  std::vector<Bytes> keys;
  ASSERT_EQ(TK_OK, m_db.treeKeys(m_pIxd, &keys));
  ASSERT_EQ(static_cast<size_t>(kNumEntries), keys.size());
  for (int i = 0; i < kNumEntries; i++) {
    F_DataVector v;
    fillVector(v, kEntries[i]);
    EXPECT_EQ(hex(ixkey_test::outKey(v, m_pIxd)), hex(keys[static_cast<size_t>(i)])) << i;
  }
}

// Every flag set against the reference walk, for searches at, between,
// before and after the stored values, with and without ids.
TEST_F(IxKeyRetrieve, FlagSetsAgainstReferenceWalk) {
  const TKUINT flagSets[] = {
      0,
      SEARCH_INCLUSIVE,
      SEARCH_EXCLUSIVE,
      SEARCH_EXACT,
      SEARCH_KEY_EXACT,
      SEARCH_INCLUSIVE | SEARCH_KEY_EXACT,
      SEARCH_EXCLUSIVE | SEARCH_KEY_EXACT,
      SEARCH_FIRST,
      SEARCH_LAST,
      SEARCH_LAST | SEARCH_EXACT,
      SEARCH_MATCH_IDS | SEARCH_INCLUSIVE,
      SEARCH_MATCH_IDS | SEARCH_EXCLUSIVE,
      SEARCH_MATCH_IDS | SEARCH_EXACT,
      SEARCH_MATCH_IDS | SEARCH_KEY_EXACT | SEARCH_EXCLUSIVE,
      SEARCH_MATCH_DOC_ID | SEARCH_INCLUSIVE,
      SEARCH_MATCH_DOC_ID | SEARCH_EXCLUSIVE,
      SEARCH_MATCH_DOC_ID | SEARCH_EXACT,
      SEARCH_MATCH_DOC_ID | SEARCH_INCLUSIVE | SEARCH_KEY_EXACT,
  };
  // Searches: each stored entry, the values between and around them with
  // documents and node ids around the stored ones.
  std::vector<Entry> searches(kEntries, kEntries + kNumEntries);
  for (const Value &v : kValues) {
    for (TKUINT64 ui64Doc : {0u, 4u, 7u, 100u}) {
      searches.push_back({v.dRank, ui64Doc, {71, 0, 0}});
    }
  }
  int iChecked = 0;
  for (const Entry &s : searches) {
    for (TKUINT uiFlags : flagSets) {
      SCOPED_TRACE("search " + std::string(valueOf(s.dRank).pszText) + " doc " +
                   std::to_string(s.ui64Doc) + " node " + std::to_string(s.ui64Nodes[0]) +
                   " flags " + std::to_string(uiFlags));
      F_DataVector search;
      fillVector(search, s);
      F_DataVector found;
      const Expect expect = referenceWalk(&s, uiFlags);
      const RCODE rc = retrieve(db(), 1, &search, uiFlags, &found);
      ASSERT_EQ(expect.rc, rc);
      if (rc == TK_OK) {
        expectEntry(found, expect.iEntry);
      }
      iChecked++;
    }
  }
  EXPECT_GT(iChecked, 400);
}

// Stepping: 0x420 visits every entry from the first, 0x4A0 the entries of
// one value, each time from the vector the previous call found.
TEST_F(IxKeyRetrieve, Steps) {
  F_DataVector found;
  ASSERT_EQ(TK_OK, retrieve(db(), 1, nullptr, 0, &found));
  expectEntry(found, 0);
  for (int i = 1; i <= kNumEntries; i++) {
    F_DataVector next;
    const RCODE rc = retrieve(db(), 1, &found, SEARCH_MATCH_IDS | SEARCH_EXCLUSIVE, &next);
    if (i == kNumEntries) {
      EXPECT_EQ(TK_ERR_EOF, rc);
      break;
    }
    ASSERT_EQ(TK_OK, rc) << i;
    expectEntry(next, i);
    found.reset();
    fillVector(found, kEntries[i]);
  }
  // The duplicates of "banana": entries 1 to 5, then the end of the value.
  F_DataVector dup;
  fillVector(dup, kEntries[1]);
  for (int i = 2; i <= 6; i++) {
    F_DataVector next;
    const RCODE rc =
        retrieve(db(), 1, &dup, SEARCH_MATCH_IDS | SEARCH_KEY_EXACT | SEARCH_EXCLUSIVE, &next);
    if (i == 6) {
      EXPECT_EQ(TK_ERR_EOF, rc);
      break;
    }
    ASSERT_EQ(TK_OK, rc) << i;
    expectEntry(next, i);
    dup.reset();
    fillVector(dup, kEntries[i]);
  }
  // First and last without a search vector, and without a found vector.
  ASSERT_EQ(TK_OK, retrieve(db(), 1, nullptr, SEARCH_LAST, &found));
  expectEntry(found, kNumEntries - 1);
  EXPECT_EQ(TK_OK, retrieve(db(), 1, nullptr, 0, nullptr));
  F_DataVector absent;
  fillVector(absent, {0.5, 1, {1, 1, 1}});
  EXPECT_EQ(TK_ERR_NOT_FOUND, retrieve(db(), 1, &absent, SEARCH_EXACT, nullptr));
  EXPECT_EQ(TK_OK, retrieve(db(), 1, &absent, SEARCH_INCLUSIVE, nullptr));
}

// Refused calls: undefined, offline and suspended indexes, a transaction
// that must abort; an empty index.
TEST_F(IxKeyRetrieve, RefusedAndEmpty) {
  F_DataVector found;
  EXPECT_EQ(DB_ERR_BAD_INDEX, retrieve(db(), 2, nullptr, 0, &found));
  for (TKUINT uiState : {IXD_STATE_OFFLINE, IXD_STATE_SUSPENDED}) {
    m_pIxd->ixdFlags |= uiState;
    EXPECT_EQ(DB_ERR_INDEX_OFFLINE, retrieve(db(), 1, nullptr, 0, &found));
    m_pIxd->ixdFlags &= ~IXD_STATE_MASK;
  }
  IXD *pEmpty = nullptr;
  ASSERT_EQ(TK_OK, m_db.addIndex(3, 0, kDefs, &pEmpty));
  EXPECT_EQ(TK_ERR_EOF, retrieve(db(), 3, nullptr, SEARCH_FIRST, &found));
  EXPECT_EQ(TK_ERR_BOF, retrieve(db(), 3, nullptr, SEARCH_LAST, &found));
  F_DataVector search;
  fillVector(search, kEntries[0]);
  EXPECT_EQ(TK_ERR_NOT_FOUND, retrieve(db(), 3, &search, SEARCH_EXACT, &found));
  EXPECT_EQ(TK_ERR_EOF, retrieve(db(), 3, &search, SEARCH_INCLUSIVE, &found));
  db()->setMustAbortTrans(TK_ERR_MEM);
  EXPECT_EQ(DB_ERR_ABORT_TRANS, retrieve(db(), 1, nullptr, 0, &found));
}

// Data that does not fit the search-key buffer comes from a pool block, in
// as many pieces as the tree stores it; an index that keeps counts.
TEST_F(IxKeyRetrieve, LongDataAndCounts) {
  IXD *pIxd = nullptr;
  ASSERT_EQ(TK_OK, m_db.addIndex(4, 0, kDefs, &pIxd, IXD_OPT_ABSPOS));
  std::string longData;
  for (int i = 0; i < 6000; i++) {
    longData.push_back(static_cast<char>('a' + i % 23));
  }
  F_DataVector v;
  fillVector(v, kEntries[3]);
  ASSERT_EQ(TK_OK, v.setUTF8(2, utf8(longData.c_str())));
  ASSERT_EQ(TK_OK, m_db.insertVector(pIxd, v));
  F_DataVector found;
  for (F_DataVector *pSearch : {static_cast<F_DataVector *>(nullptr), &v}) {
    found.reset();
    ASSERT_EQ(TK_OK, retrieve(db(), 4, pSearch, pSearch ? SEARCH_EXACT : 0, &found));
    EXPECT_EQ(longData.size() + 3, found.getDataLength(2));
    const TKBYTE *puc = nullptr;
    TKUINT uiLen = 0;
    ASSERT_EQ(TK_OK, found.getUTF8Ptr(2, &puc, &uiLen));
    EXPECT_EQ(longData, std::string(reinterpret_cast<const char *>(puc), uiLen - 1));
  }
}

// The dictionary's two indexes: numbers by kind and number, names by kind,
// name and namespace, with the flag sets the dictionary uses.
TEST_F(IxKeyRetrieve, DictionaryIndexShapes) {
  F_Dict *pDict = db()->m_pDict;
  IXD *pNumberIx = pDict->getNumberIndex();
  IXD *pNameIx = pDict->getNameIndex();
  ASSERT_TRUE(pNumberIx && pNameIx);
  ASSERT_NE(0u, pNumberIx->lfile.ui32RootBlkAddr);
  const TKUINT kElement = 0xFFFFFE00;
  const TKUINT kAttribute = 0xFFFFFE01;
  // (kind, number, document) of definitions; one number defined twice.
  struct Def {
    TKUINT uiKind;
    TKUINT uiNum;
    TKUINT64 ui64Doc;
    const char *pszName;
  } defs[] = {{kElement, 5, 40, "alpha"},
              {kElement, 9, 41, "beta"},
              {kAttribute, 5, 42, "alpha"},
              {kElement, 9, 43, "beta"},
              {kElement, 12, 44, "gamma"}};
  for (const Def &d : defs) {
    F_DataVector v;
    ASSERT_EQ(TK_OK, v.setUINT(0, d.uiKind));
    ASSERT_EQ(TK_OK, v.setUINT(1, d.uiNum));
    ASSERT_EQ(TK_OK, v.setID(0, d.ui64Doc));
    ASSERT_EQ(TK_OK, v.setID(1, d.ui64Doc));
    v.setDocumentID(d.ui64Doc);
    ASSERT_EQ(TK_OK, m_db.insertVector(pNumberIx, v));
    F_DataVector n;
    ASSERT_EQ(TK_OK, n.setUINT(0, d.uiKind));
    ASSERT_EQ(TK_OK, n.setUTF8(1, utf8(d.pszName)));
    ASSERT_EQ(TK_OK, n.setUINT(3, d.uiNum));
    ASSERT_EQ(TK_OK, n.setID(0, d.ui64Doc));
    n.setDocumentID(d.ui64Doc);
    ASSERT_EQ(TK_OK, m_db.insertVector(pNameIx, n));
  }

  // By kind and number (exact), the next number (exclusive), and a second
  // definition of the same kind and number (0x4A0).
  F_DataVector search;
  F_DataVector found;
  ASSERT_EQ(TK_OK, search.setUINT(0, kElement));
  ASSERT_EQ(TK_OK, search.setUINT(1, 9));
  ASSERT_EQ(TK_OK, retrieve(db(), AMBX_DICT_NUMBER_INDEX, &search, SEARCH_EXACT, &found));
  EXPECT_EQ(41u, found.getDocumentID());
  EXPECT_EQ(kElement, found.getNameId(0));
  F_DataVector next;
  ASSERT_EQ(TK_OK, retrieve(db(), AMBX_DICT_NUMBER_INDEX, &found,
                            SEARCH_MATCH_IDS | SEARCH_KEY_EXACT | SEARCH_EXCLUSIVE, &next));
  EXPECT_EQ(43u, next.getDocumentID());
  F_DataVector none;
  EXPECT_EQ(TK_ERR_EOF, retrieve(db(), AMBX_DICT_NUMBER_INDEX, &next,
                                 SEARCH_MATCH_IDS | SEARCH_KEY_EXACT | SEARCH_EXCLUSIVE, &none));
  next.reset();
  ASSERT_EQ(TK_OK, retrieve(db(), AMBX_DICT_NUMBER_INDEX, &search, SEARCH_EXCLUSIVE, &next));
  TKUINT uiNum = 0;
  EXPECT_EQ(TK_OK, next.getUINT(1, &uiNum));
  EXPECT_EQ(12u, uiNum);
  search.reset();
  ASSERT_EQ(TK_OK, search.setUINT(0, kAttribute));
  ASSERT_EQ(TK_OK, search.setUINT(1, 4));
  EXPECT_EQ(TK_ERR_NOT_FOUND,
            retrieve(db(), AMBX_DICT_NUMBER_INDEX, &search, SEARCH_EXACT, &found));

  // By kind and name: the number comes from the data component.
  search.reset();
  ASSERT_EQ(TK_OK, search.setUINT(0, kAttribute));
  ASSERT_EQ(TK_OK, search.setUTF8(1, utf8("alpha")));
  found.reset();
  ASSERT_EQ(TK_OK, retrieve(db(), AMBX_DICT_NAME_INDEX, &search, SEARCH_EXACT, &found));
  EXPECT_EQ(TK_OK, found.getUINT(3, &uiNum));
  EXPECT_EQ(5u, uiNum);
  EXPECT_EQ(kAttribute, found.getNameId(0));
  EXPECT_EQ(ATTR_NAME_TAG, found.getNameId(1));
  EXPECT_EQ(ATTR_DICT_NUMBER_TAG, found.getNameId(3));
  EXPECT_TRUE(found.isDataComponent(3));
  // The first name at or after "b" among elements, then the next entries.
  search.reset();
  ASSERT_EQ(TK_OK, search.setUINT(0, kElement));
  ASSERT_EQ(TK_OK, search.setUTF8(1, utf8("b")));
  found.reset();
  ASSERT_EQ(TK_OK, retrieve(db(), AMBX_DICT_NAME_INDEX, &search, SEARCH_INCLUSIVE, &found));
  EXPECT_EQ(41u, found.getDocumentID());
  // The found vector of one call is the search vector of the next.
  std::vector<TKUINT64> docs;
  F_DataVector other;
  F_DataVector *pFrom = &found;
  F_DataVector *pTo = &other;
  for (;;) {
    const RCODE rc =
        retrieve(db(), AMBX_DICT_NAME_INDEX, pFrom, SEARCH_MATCH_IDS | SEARCH_EXCLUSIVE, pTo);
    if (rc == TK_ERR_EOF) {
      break;
    }
    ASSERT_EQ(TK_OK, rc);
    docs.push_back(pTo->getDocumentID());
    std::swap(pFrom, pTo);
  }
  // Elements beta and gamma, then the attribute kind.
  EXPECT_EQ((std::vector<TKUINT64>{43, 44, 42}), docs);
}

// A handle without a transaction: the call runs in a read transaction of
// its own and leaves none behind; the B-tree pool gets its tree back.
TEST_F(IxKeyRetrieve, NoTransactionLeftBehind) {
  ASSERT_EQ(TK_OK, m_db.commit());
  F_Db *pReader = m_db.openHandle();
  ASSERT_NE(nullptr, pReader);
  void *pv = nullptr;
  ASSERT_EQ(TK_OK, pReader->m_tempPool.poolAlloc(8, &pv));
  for (TKUINT uiFlags : {SEARCH_FIRST, SEARCH_LAST, SEARCH_EXACT}) {
    const Leftovers before = leftovers(pReader);
    F_DataVector search;
    fillVector(search, kEntries[4]);
    F_DataVector found;
    ASSERT_EQ(TK_OK, pReader->keyRetrieve(1, &search, uiFlags, &found));
    expectSame(before, pReader);
    EXPECT_EQ(AMBX_NO_TRANS, pReader->getTransType());
  }
  // Failures leave nothing either.
  const Leftovers before = leftovers(pReader);
  EXPECT_EQ(DB_ERR_BAD_INDEX, pReader->keyRetrieve(9, nullptr, 0, nullptr));
  expectSame(before, pReader);
  // Inside a read transaction it is the caller's.
  ASSERT_EQ(TK_OK, pReader->transBegin(AMBX_READ_TRANS, 0, 0));
  const TKUINT64 ui64Id = pReader->getTransID();
  EXPECT_EQ(TK_OK, pReader->keyRetrieve(1, nullptr, SEARCH_LAST, nullptr));
  EXPECT_EQ(AMBX_READ_TRANS, pReader->getTransType());
  EXPECT_EQ(ui64Id, pReader->getTransID());
  ASSERT_EQ(TK_OK, pReader->transCommit());
}

// A database that must be closed: 0xD130 and the reason in the log.
TEST_F(IxKeyRetrieve, MustCloseDatabase) {
  IndexDb &idb = m_db;
  storage_test::RecLogger *pLogger = new storage_test::RecLogger;
  idb.fx().dbSystem()->setLogger(pLogger);
  idb.fx().database()->setMustCloseFlags(TK_ERR_WRITE_FAILED, false);
  pLogger->clear();
  F_DataVector found;
  EXPECT_EQ(DB_ERR_MUST_CLOSE_DB, retrieve(idb.db(), AMBX_DICT_NUMBER_INDEX, nullptr, 0, &found));
  EXPECT_NE(std::string::npos, pLogger->text().find("must be closed because of a 0x"))
      << pLogger->text();
  EXPECT_NE(std::string::npos, pLogger->text().find("keyretrieve.cpp")) << pLogger->text();
  EXPECT_EQ(AMBX_UPDATE_TRANS, idb.db()->getTransType());
  idb.fx().dbSystem()->setLogger(nullptr);
  pLogger->Release();
}

} // namespace
