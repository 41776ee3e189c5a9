// The check's sorted sets: every operation against a model, for the set's
// own tree (bytewise) and for index trees (the index's key order), and how
// index trees are numbered and kept apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/db/dbsystem.h"
#include "ambrox/query/checksets.h"
#include "ambrox/query/ixkey.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"
#include "support/damaged_db.h"
#include "support/dict_support.h"
#include "support/ixkey_support.h"
#include "support/storage_env.h"

using ixkey_test::Bytes;
using ixkey_test::CompDef;

namespace {

// A temporary database for the trees, a pool, and a dictionary for the
// test index definitions.
class BtResultSetTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(nullptr, check_test::dbSystem());
    ASSERT_TRUE(m_dir.ok());
    IF_Db *pDb = nullptr;
    ASSERT_EQ(TK_OK, static_cast<F_DbSystem *>(check_test::dbSystem())
                         ->dbCreate((m_dir / "sets.db").c_str(), nullptr, nullptr, nullptr, nullptr,
                                    nullptr, true, &pDb));
    m_pDb = static_cast<F_Db *>(pDb);
    m_pPool = f_new F_BtPool;
    ASSERT_NE(nullptr, m_pPool);
    ASSERT_EQ(TK_OK, m_pPool->btpInit());
    m_pDict = dict_test::newOpenedDict();
    ASSERT_NE(nullptr, m_pDict);
  }
  void TearDown() override {
    if (m_pSet) {
      m_pSet->Release();
    }
    if (m_pDict) {
      m_pDict->Release();
    }
    if (m_pPool) {
      m_pPool->Release();
    }
    if (m_pDb) {
      m_pDb->Release();
    }
  }
  // A set whose own tree is a new collection of the scratch database.
  F_BtResultSet *newSet(TKUINT uiOwnLfNum = 200) {
    F_BtResultSet *pSet = f_new F_BtResultSet(m_pDb, m_pPool);
    LFILE lf{};
    EXPECT_EQ(TK_OK, m_pDb->m_pDatabase->lFileCreate(m_pDb, &lf, nullptr, uiOwnLfNum,
                                                     AMB_LF_COLLECTION, false, true, 0));
    pSet->setOwnTree(lf);
    return pSet;
  }
  // An index of one text key component (element 5).
  IXD *textIndex(TKUINT uiIndexNum) {
    IXD *pIxd = ixkey_test::buildIndex(m_pDict, uiIndexNum, 0,
                                       {{-1, 5, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0}});
    EXPECT_NE(nullptr, pIxd);
    return pIxd;
  }
  // A stored key of such an index: the text, document and node id.
  Bytes textKey(IXD *pIxd, const std::string &text, TKUINT64 ui64Doc, TKUINT64 ui64Node) {
    F_DataVector v;
    EXPECT_EQ(TK_OK, v.setUTF8(0, reinterpret_cast<const TKBYTE *>(text.c_str())));
    EXPECT_EQ(TK_OK, v.setID(0, ui64Node));
    v.setDocumentID(ui64Doc);
    return ixkey_test::outKey(v, pIxd);
  }

  storage_test::ScratchDir m_dir;
  F_Db *m_pDb = nullptr;
  F_BtPool *m_pPool = nullptr;
  F_Dict *m_pDict = nullptr;
  F_BtResultSet *m_pSet = nullptr;
};

// The order a tree keeps: bytewise, or the index's.
struct KeyOrder {
  IXD *pIxd;
  bool operator()(const Bytes &a, const Bytes &b) const {
    if (!pIxd) {
      return ixKeyCompareBinary(a.data(), static_cast<TKUINT>(a.size()), b.data(),
                                static_cast<TKUINT>(b.size()), true) < 0;
    }
    TKINT iCmp = 0;
    EXPECT_EQ(TK_OK, ixKeyCompare(nullptr, pIxd, nullptr, nullptr, nullptr, true, true, a.data(),
                                  static_cast<TKUINT>(a.size()), b.data(),
                                  static_cast<TKUINT>(b.size()), &iCmp));
    return iCmp < 0;
  }
};
using Model = std::map<Bytes, Bytes, KeyOrder>;

// Walks the whole set both ways through an open tree and compares it with
// the model.
void expectSameSet(F_BtResultSet *pSet, F_BtPool *pPool, F_Db *pDb, IXD *pIxd, const Model &model) {
  F_Btree *pTree = nullptr;
  ASSERT_EQ(TK_OK, pSet->getBTree(pDb, pIxd, &pTree));
  TKBYTE ucKey[1100];
  TKBYTE ucData[3000];
  TKUINT uiKeyLen = 0, uiDataLen = 0;
  std::vector<std::pair<Bytes, Bytes>> forward, backward;
  RCODE rc = pSet->getFirst(pDb, pIxd, pTree, ucKey, sizeof(ucKey), &uiKeyLen, ucData,
                            sizeof(ucData), &uiDataLen);
  while (rc == TK_OK) {
    forward.emplace_back(Bytes(ucKey, ucKey + uiKeyLen), Bytes(ucData, ucData + uiDataLen));
    rc = pSet->getNext(pDb, pIxd, pTree, ucKey, sizeof(ucKey), &uiKeyLen, ucData, sizeof(ucData),
                       &uiDataLen);
  }
  EXPECT_EQ(TK_ERR_EOF, rc);
  rc = pSet->getLast(pDb, pIxd, pTree, ucKey, sizeof(ucKey), &uiKeyLen, ucData, sizeof(ucData),
                     &uiDataLen);
  while (rc == TK_OK) {
    backward.emplace_back(Bytes(ucKey, ucKey + uiKeyLen), Bytes(ucData, ucData + uiDataLen));
    rc = pSet->getPrev(pDb, pIxd, pTree, ucKey, sizeof(ucKey), &uiKeyLen, ucData, sizeof(ucData),
                       &uiDataLen);
  }
  EXPECT_EQ(model.empty() ? TK_ERR_EOF : TK_ERR_BOF, rc);
  pPool->btpReturnBtree(&pTree);
  std::vector<std::pair<Bytes, Bytes>> expected(model.begin(), model.end());
  EXPECT_TRUE(expected == forward) << "forward walk";
  std::reverse(backward.begin(), backward.end());
  EXPECT_TRUE(expected == backward) << "backward walk";
}

// Random adds (present keys too), changes, deletes and lookups against the
// model; the whole set is compared every 50 steps and at the end. 400
// steps unless --ixkey-cases=N says otherwise; --ixkey-seed=S changes the
// run.
void modelRun(F_BtResultSet *pSet, F_BtPool *pPool, F_Db *pDb, IXD *pIxd,
              const std::function<Bytes(unsigned)> &makeKey, unsigned uiSeed) {
  Model model(KeyOrder{pIxd});
  std::mt19937 rng(uiSeed);
  auto data = [&rng]() {
    // Now and then a value longer than a block.
    Bytes d(rng() % 8 == 0 ? 2500 + rng() % 500 : rng() % 40);
    for (TKBYTE &b : d) {
      b = static_cast<TKBYTE>(rng());
    }
    return d;
  };
  TKBYTE ucData[3000];
  const unsigned uiSteps = ixkey_test::caseCount(400);
  for (unsigned iStep = 0; iStep < uiSteps; iStep++) {
    SCOPED_TRACE("step " + std::to_string(iStep));
    Bytes key = makeKey(rng() % 120);
    const auto it = model.find(key);
    const bool bPresent = it != model.end();
    switch (rng() % 5) {
    case 0:
    case 1: {
      // Adding a present key succeeds and changes nothing.
      Bytes d = data();
      ASSERT_EQ(TK_OK, pSet->addEntry(pDb, pIxd, key.data(), static_cast<TKUINT>(key.size()),
                                      d.data(), static_cast<TKUINT>(d.size())));
      model.emplace(key, d);
      break;
    }
    case 2: {
      Bytes d = data();
      ASSERT_EQ(bPresent ? TK_OK : TK_ERR_NOT_FOUND,
                pSet->modifyEntry(pDb, pIxd, key.data(), static_cast<TKUINT>(key.size()), d.data(),
                                  static_cast<TKUINT>(d.size())));
      if (bPresent) {
        it->second = d;
      }
      break;
    }
    case 3:
      ASSERT_EQ(bPresent ? TK_OK : TK_ERR_NOT_FOUND,
                pSet->deleteEntry(pDb, pIxd, key.data(), static_cast<TKUINT>(key.size())));
      if (bPresent) {
        model.erase(it);
      }
      break;
    default: {
      TKUINT uiKeyLen = 0, uiDataLen = 0;
      RCODE rc = pSet->findEntry(pDb, pIxd, key.data(), static_cast<TKUINT>(key.size()), &uiKeyLen,
                                 ucData, sizeof(ucData), &uiDataLen);
      ASSERT_EQ(bPresent ? TK_OK : TK_ERR_NOT_FOUND, rc);
      if (bPresent) {
        EXPECT_TRUE(Bytes(ucData, ucData + uiDataLen) == it->second);
        // Without a buffer only the length comes back.
        uiDataLen = 0;
        ASSERT_EQ(TK_OK, pSet->findEntry(pDb, pIxd, key.data(), static_cast<TKUINT>(key.size()),
                                         &uiKeyLen, nullptr, 0, &uiDataLen));
        EXPECT_EQ(it->second.size(), uiDataLen);
        uiDataLen = 0;
        ASSERT_EQ(TK_OK, pSet->getCurrent(pDb, pIxd, key.data(), static_cast<TKUINT>(key.size()),
                                          ucData, sizeof(ucData), &uiDataLen));
        EXPECT_TRUE(Bytes(ucData, ucData + uiDataLen) == it->second);
        // A buffer too small for the data.
        if (!it->second.empty()) {
          EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW,
                    pSet->findEntry(pDb, pIxd, key.data(), static_cast<TKUINT>(key.size()),
                                    &uiKeyLen, ucData, static_cast<TKUINT>(it->second.size() - 1),
                                    &uiDataLen));
        }
      }
      break;
    }
    }
    if (iStep % 50 == 49) {
      expectSameSet(pSet, pPool, pDb, pIxd, model);
    }
    // Stepping without an open tree: from a key to its neighbours.
    if (!model.empty() && iStep % 25 == 0) {
      const auto mid = std::next(model.begin(), static_cast<long>(model.size() / 2));
      TKBYTE ucKey[1100];
      std::copy(mid->first.begin(), mid->first.end(), ucKey);
      TKUINT uiKeyLen = static_cast<TKUINT>(mid->first.size());
      TKUINT uiDataLen = 0;
      const RCODE rc = pSet->getNext(pDb, pIxd, nullptr, ucKey, sizeof(ucKey), &uiKeyLen, ucData,
                                     sizeof(ucData), &uiDataLen);
      const auto after = std::next(mid);
      if (after == model.end()) {
        EXPECT_EQ(TK_ERR_EOF, rc);
      } else {
        ASSERT_EQ(TK_OK, rc);
        EXPECT_TRUE(Bytes(ucKey, ucKey + uiKeyLen) == after->first);
      }
      std::copy(mid->first.begin(), mid->first.end(), ucKey);
      uiKeyLen = static_cast<TKUINT>(mid->first.size());
      const RCODE rcPrev = pSet->getPrev(pDb, pIxd, nullptr, ucKey, sizeof(ucKey), &uiKeyLen,
                                         ucData, sizeof(ucData), &uiDataLen);
      if (mid == model.begin()) {
        EXPECT_EQ(TK_ERR_BOF, rcPrev);
      } else {
        ASSERT_EQ(TK_OK, rcPrev);
        EXPECT_TRUE(Bytes(ucKey, ucKey + uiKeyLen) == std::prev(mid)->first);
      }
    }
  }
  expectSameSet(pSet, pPool, pDb, pIxd, model);
}

TKUINT firstDraw(TKUINT32 ui32Seed, int iSkip = 0) {
  IF_RandomGenerator *pGen = nullptr;
  EXPECT_EQ(TK_OK, AmbAllocRandomGenerator(&pGen));
  pGen->setSeed(ui32Seed);
  TKUINT ui = 0;
  for (int i = 0; i <= iSkip; i++) {
    ui = pGen->getUINT32(100, 65500);
  }
  pGen->Release();
  return ui;
}

} // namespace

TEST_F(BtResultSetTest, OwnTreeAgainstAMap) {
  m_pSet = newSet();
  modelRun(
      m_pSet, m_pPool, m_pDb, nullptr,
      [](unsigned u) {
        // Keys of different lengths sharing prefixes.
        Bytes k(1 + u % 7, static_cast<TKBYTE>('a' + u % 3));
        k.push_back(static_cast<TKBYTE>(u));
        return k;
      },
      ixkey_test::caseSeed("BtResultSet own tree"));
}

TEST_F(BtResultSetTest, IndexTreeInTheIndexOrder) {
  m_pSet = newSet();
  IXD *pIxd = textIndex(3);
  ASSERT_NE(nullptr, pIxd);
  // Case differences and ids: the index order is not the bytes' order.
  const char *const words[] = {"apple", "Apple", "banana", "b", "cherry", "APPLE", "date", "Date"};
  modelRun(
      m_pSet, m_pPool, m_pDb, pIxd,
      [&](unsigned u) { return textKey(pIxd, words[u % 8], 1 + u / 40, 100 + u % 40); },
      ixkey_test::caseSeed("BtResultSet index tree") + 1);
}

TEST_F(BtResultSetTest, IndexTreesAreNumberedAndKeptApart) {
  m_pSet = newSet();
  IXD *pIx1 = textIndex(1);
  IXD *pIx257 = textIndex(257);
  IXD *pIx9 = textIndex(9);
  ASSERT_TRUE(pIx1 && pIx257 && pIx9);
  // The number index 9 would draw first is taken: it draws again.
  LFILE taken{};
  ASSERT_EQ(TK_OK, m_pDb->m_pDatabase->lFileCreate(m_pDb, &taken, nullptr, firstDraw(9),
                                                   AMB_LF_INDEX, false, true, 0));
  const Bytes k1 = textKey(pIx1, "one", 1, 10);
  const Bytes k257 = textKey(pIx257, "other", 1, 11);
  for (IXD *pIxd : {pIx1, pIx257, pIx9}) {
    const Bytes &k = pIxd == pIx257 ? k257 : k1;
    Bytes d = {static_cast<TKBYTE>(pIxd->indexNum)};
    ASSERT_EQ(TK_OK, m_pSet->addEntry(m_pDb, pIxd, const_cast<TKBYTE *>(k.data()),
                                      static_cast<TKUINT>(k.size()), d.data(), 1));
  }
  EXPECT_EQ(firstDraw(1), m_pSet->indexTreeNumber(1));
  EXPECT_EQ(firstDraw(257), m_pSet->indexTreeNumber(257));
  EXPECT_EQ(firstDraw(9, 1), m_pSet->indexTreeNumber(9));
  // 1 and 257 share a bucket; each tree holds only its own entry.
  expectSameSet(m_pSet, m_pPool, m_pDb, pIx1, Model({{k1, Bytes{1}}}, KeyOrder{pIx1}));
  expectSameSet(m_pSet, m_pPool, m_pDb, pIx257, Model({{k257, Bytes{1}}}, KeyOrder{pIx257}));
  expectSameSet(m_pSet, m_pPool, m_pDb, pIx9, Model({{k1, Bytes{9}}}, KeyOrder{pIx9}));
  // The own tree is not any index's.
  expectSameSet(m_pSet, m_pPool, m_pDb, nullptr, Model(KeyOrder{nullptr}));
}
