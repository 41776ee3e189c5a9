// Index keys: outputKey of a three-component key (text, number, binary),
// ixKeyCompare of two such keys that differ only in the last component
// (beside a plain memcmp of the same bytes), and keyRetrieve with
// SEARCH_EXACT on an index of 100,000 keys in a real database.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/query/datavector.h"
#include "ambrox/query/ixkey.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/lfiledir.h"
#include "ambrox/storage/storagesystem.h"

namespace {

// Times how index keys are made, compared and found. buildIndex gives the one index shape and
// fillVector turns a number into its values; the in-memory MemIndex and the database in IndexDb
// share both, so all the benchmarks use keys of the same form. IndexDb writes its keys straight
// into the index's B-tree, and BM_KeyRetrieveExact makes its search vectors with the same
// fillVector, so a change there moves both sides together. This number names the index, its
// logical file and the target of keyRetrieve. Any failure aborts the process.
constexpr TKUINT kIndexNum = 7;
constexpr TKUINT kKeys = 100000;

// Index of a text, a number and a binary key component (elements 20-22) in
// a version's pool.
IXD *buildIndex(F_Dict *pDict) {
  IXD *pIxd = nullptr;
  if (pDict->allocIxd(&pIxd) != TK_OK) {
    abort();
  }
  pIxd->indexNum = kIndexNum;
  pIxd->collectionNum = AMBX_DATA_COLLECTION;
  // The highest 64-bit value, so no document id can be greater.
  pIxd->lastDocIndexed = ~static_cast<TKUINT64>(0);
  pIxd->lfile.uiLfNum = kIndexNum;
  pIxd->lfile.eLfType = AMB_LF_INDEX;
  const TKUINT types[] = {TEXT_DATA_TYPE, NUMBER_DATA_TYPE, BINARY_DATA_TYPE};
  ICD *pPrev = nullptr;
  for (TKUINT ui = 0; ui < 3; ui++) {
    ICD *pIcd = nullptr;
    if (pDict->allocIcd(pIxd, &pIcd) != TK_OK) {
      abort();
    }
    // Gives 20, 21 and 22, the numbers and types that IndexDb defines as elements; the two places
    // must agree.
    pIcd->dictNum = 20 + ui;
    pIcd->icdFlags = ICD_ON_VALUE | types[ui];
    pIcd->keyComponent = ui + 1;
    pIcd->position = ui;
    pIcd->limit = 128;
    // The components are siblings, linked both ways, with the first as the top of the tree.
    if (pPrev) {
      pPrev->nextSibling = pIcd;
      pIcd->prevSibling = pPrev;
    } else {
      pIxd->icdTree = pIcd;
    }
    pPrev = pIcd;
    fdictAddIcdToLists(pIxd, pIcd);
    pIxd->icdCount++;
    pIxd->keyIcdCount++;
  }
  return pIxd;
}

void fillVector(F_DataVector &v, TKUINT uiN) {
  char sz[64];
  // The text takes the last three digits and the number the rest, so together they identify uiN:
  // 123456 gives "customer 000456" and 123.
  snprintf(sz, sizeof(sz), "customer %06u", static_cast<unsigned>(uiN % 1000));
  // The middle three bytes hold the low 24 bits of uiN, high byte first: 123456 gives 01, E2, 40
  // in hexadecimal.
  const TKBYTE ucBin[8] = {0x10,
                           0x20,
                           static_cast<TKBYTE>(uiN >> 16),
                           static_cast<TKBYTE>(uiN >> 8),
                           static_cast<TKBYTE>(uiN),
                           0x30,
                           0x40,
                           0x50};
  if (v.setUTF8(0, reinterpret_cast<const TKBYTE *>(sz)) != TK_OK ||
      v.setUINT(1, uiN / 1000) != TK_OK || v.setBinary(2, ucBin, sizeof(ucBin)) != TK_OK ||
      v.setID(0, uiN + 1) != TK_OK || v.setID(1, uiN + 1) != TK_OK ||
      v.setID(2, uiN + 1) != TK_OK) {
    abort();
  }
  v.setDocumentID(uiN + 1);
}

// A version of the dictionary with the index, outside any database.
struct MemIndex {
  MemIndex() {
    // The system is allocated first and released last, around the life of the dictionary.
    if (AmbAllocDbSystem(&pSys) != TK_OK || (pDict = f_new F_Dict) == nullptr ||
        pDict->allocNameTable() != TK_OK || pDict->setupPredefined(0) != TK_OK) {
      abort();
    }
    pIxd = buildIndex(pDict);
  }
  ~MemIndex() {
    pDict->Release();
    pSys->Release();
  }
  IF_DbSystem *pSys = nullptr;
  F_Dict *pDict = nullptr;
  IXD *pIxd = nullptr;
};

void BM_OutputKey(benchmark::State &state) {
  MemIndex mem;
  F_DataVector v;
  fillVector(v, 123456);
  TKBYTE ucKey[MAX_KEY_BUF_SIZE];
  TKUINT uiLen = 0;
  for (auto _ : state) {
    if (v.outputKey(mem.pIxd, SEARCH_MATCH_IDS | SEARCH_MATCH_DOC_ID, ucKey, sizeof(ucKey), &uiLen,
                    SEARCH_KEY_FLAG) != TK_OK) {
      abort();
    }
    benchmark::DoNotOptimize(ucKey);
  }
  // The input does not change between iterations, so the length left by the last call holds for
  // all of them.
  state.counters["key_bytes"] = static_cast<double>(uiLen);
}
BENCHMARK(BM_OutputKey);

// Two keys equal but for the last byte of the binary component.
struct KeyPair {
  explicit KeyPair(IXD *pIxd) {
    F_DataVector a, b;
    fillVector(a, 123456);
    fillVector(b, 123457);
    TKUINT uiLen = 0;
    // outputKey needs room for the longest key. Each buffer is cut to the written length
    // afterwards, so size() is the length that the benchmarks pass on.
    key1.resize(MAX_KEY_BUF_SIZE);
    key2.resize(MAX_KEY_BUF_SIZE);
    if (a.outputKey(pIxd, 0, key1.data(), MAX_KEY_BUF_SIZE, &uiLen, 0) != TK_OK) {
      abort();
    }
    key1.resize(uiLen);
    if (b.outputKey(pIxd, 0, key2.data(), MAX_KEY_BUF_SIZE, &uiLen, 0) != TK_OK) {
      abort();
    }
    key2.resize(uiLen);
  }
  std::vector<TKBYTE> key1, key2;
};

void BM_IxKeyCompareLastComponent(benchmark::State &state) {
  MemIndex mem;
  KeyPair pair(mem.pIxd);
  TKINT iCmp = 0;
  for (auto _ : state) {
    if (ixKeyCompare(nullptr, mem.pIxd, nullptr, nullptr, nullptr, false, false, pair.key1.data(),
                     static_cast<TKUINT>(pair.key1.size()), pair.key2.data(),
                     static_cast<TKUINT>(pair.key2.size()), &iCmp) != TK_OK) {
      abort();
    }
    benchmark::DoNotOptimize(iCmp);
  }
  state.counters["key_bytes"] = static_cast<double>(pair.key1.size());
}
BENCHMARK(BM_IxKeyCompareLastComponent);

// The same bytes through memcmp: what a bytewise tree would pay.
void BM_MemcmpSameKeys(benchmark::State &state) {
  MemIndex mem;
  KeyPair pair(mem.pIxd);
  for (auto _ : state) {
    // The length is that of key1 alone, so key2 must not be shorter.
    int i = memcmp(pair.key1.data(), pair.key2.data(), pair.key1.size());
    benchmark::DoNotOptimize(i);
    // Makes the compiler assume that memory has changed, so it cannot compute the comparison once
    // and reuse the result.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcmpSameKeys);

// A database whose index holds kKeys keys, committed; a reading handle.
class IndexDb {
public:
  IndexDb() {
    char szDir[] = "/tmp/ambrox-ixbench-XXXXXX";
    if (!mkdtemp(szDir) || AmbAllocDbSystem(&m_pSys) != TK_OK) {
      abort();
    }
    m_dir = szDir;
    m_path = m_dir + "/bench.db";
    AMBX_CREATE_OPTS opts{};
    IF_Db *pIfDb = nullptr;
    if (m_pSys->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, nullptr, &opts, &pIfDb) !=
        TK_OK) {
      abort();
    }
    m_pDb = static_cast<F_Db *>(pIfDb);
    // dictClone comes before m_pDict is read, so the elements and the index go into the version
    // made for this transaction.
    if (m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0) != TK_OK || m_pDb->dictClone() != TK_OK) {
      abort();
    }
    F_Dict *pDict = m_pDb->m_pDict;
    for (TKUINT ui = 0; ui < 3; ui++) {
      const TKUINT types[] = {TEXT_DATA_TYPE, NUMBER_DATA_TYPE, BINARY_DATA_TYPE};
      if (pDict->setElementItem(20 + ui, ITEM_STATE_ACTIVE | types[ui]) != TK_OK) {
        abort();
      }
    }
    IXD *pIxd = buildIndex(pDict);
    // The logical file must exist before the index is registered and before btOpen is given
    // pIxd->lfile.
    if (m_pDb->m_pDatabase->lFileCreate(m_pDb, &pIxd->lfile, nullptr, kIndexNum, AMB_LF_INDEX,
                                        false, false, 0) != TK_OK ||
        pDict->setIndexItem(pIxd) != TK_OK) {
      abort();
    }
    IF_ResultSetCompare *pCompare = nullptr;
    F_Btree *pBtree = nullptr;
    if (ambGetUpperLayers()->lfileDirectory()->allocKeyCompare(m_pDb, pIxd, &pCompare) != TK_OK ||
        gv_AmbxSysData.pBtPool->btpReserveBtree(&pBtree) != TK_OK ||
        pBtree->btOpen(m_pDb, &pIxd->lfile, false, false, pCompare) != TK_OK) {
      abort();
    }
    // The tree has been opened with the comparer, so this reference is given up; the inserts below
    // depend on the tree keeping its own.
    pCompare->Release();
    TKBYTE ucKey[MAX_KEY_BUF_SIZE];
    for (TKUINT ui = 0; ui < kKeys; ui++) {
      F_DataVector v;
      // 7919 shares no factor with 100,000, so each number from 0 to 99,999 comes up once, out of
      // order: 0, 7919, 15838 and so on.
      fillVector(v, (ui * 7919) % kKeys);
      TKUINT uiLen = 0;
      if (v.outputKey(pIxd, SEARCH_MATCH_IDS | SEARCH_MATCH_DOC_ID, ucKey, sizeof(ucKey), &uiLen,
                      0) != TK_OK ||
          pBtree->btInsertEntry(ucKey, uiLen, nullptr, 0, true, true) != TK_OK) {
        abort();
      }
    }
    // The tree goes back to the pool before the commit.
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBtree);
    if (m_pDb->transCommit() != TK_OK) {
      abort();
    }
  }
  ~IndexDb() {
    // The handle is released before the database is removed, and the directory must be empty by
    // the time rmdir runs.
    m_pDb->Release();
    m_pSys->dbRemove(m_path.c_str(), nullptr, nullptr, true);
    m_pSys->Release();
    rmdir(m_dir.c_str());
  }
  F_Db *db() { return m_pDb; }

private:
  IF_DbSystem *m_pSys = nullptr;
  F_Db *m_pDb = nullptr;
  std::string m_dir;
  std::string m_path;
};

// Exact look-ups of random keys inside one read transaction (and, for
// comparison, each in a read transaction of its own).
void BM_KeyRetrieveExact(benchmark::State &state) {
  // Built once for every run of the benchmark; removed at exit.
  static std::unique_ptr<IndexDb> s_pDb(new IndexDb);
  F_Db *pDb = s_pDb->db();
  // With 0 a single transaction spans all the calls; with 1 none is open when keyRetrieve is
  // called.
  const bool bOwnTrans = state.range(0) != 0;
  if (!bOwnTrans && pDb->transBegin(AMBX_READ_TRANS, 255, 0) != TK_OK) {
    abort();
  }
  std::vector<F_DataVector *> searches;
  for (TKUINT ui = 0; ui < 1024; ui++) {
    F_DataVector *pV = new F_DataVector;
    // The step gives 1,024 different numbers below kKeys (0, 4729, 9458 and so on), all of them
    // inserted by IndexDb, so each search has a key to find.
    fillVector(*pV, (ui * 104729) % kKeys);
    searches.push_back(pV);
  }
  F_DataVector found;
  size_t uiNext = 0;
  for (auto _ : state) {
    // Empties the vector so that nothing from the previous hit is left in it.
    found.reset();
    if (pDb->keyRetrieve(kIndexNum, searches[uiNext++ % searches.size()], SEARCH_EXACT, &found) !=
        TK_OK) {
      abort();
    }
  }
  if (!bOwnTrans) {
    (void)pDb->transCommit();
  }
  for (F_DataVector *pV : searches) {
    pV->Release();
  }
  state.SetLabel(bOwnTrans ? "own read transaction per call" : "one read transaction");
}
BENCHMARK(BM_KeyRetrieveExact)->Arg(0)->Arg(1);

} // namespace
