// The query's cursors on an index of 100,000 number keys and a collection
// of 100,000 node ids: setupKeys with counts, firstKey and 200 nextKey,
// beside 200 btNextEntry on the same tree; setupRange with counts and a
// walk of 200 node ids.
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/query/cursors.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/lfiledir.h"
#include "ambrox/storage/storagesystem.h"

namespace {

constexpr TKUINT kCursorIndex = 9;
// Shares no factor with the 7919 used in fillIndex(), which is what makes the values there unique.
// A new count has to keep that.
constexpr TKUINT64 kCursorKeys = 100000;
constexpr int kSteps = 200;

// A committed database: index kCursorIndex holds the numbers 0..99,999
// (one key each, node and document id = value + 1); the data collection
// holds node ids 1..100,000 (keys only).
class CursorDb {
public:
  // Aborts on any failure, since no benchmark here can run without the database; whoever gets the
  // object may use it without a check. Definitions, index keys and node ids all go into one update
  // transaction, committed at the end.
  CursorDb() {
    char szDir[] = "/tmp/ambrox-cursorbench-XXXXXX";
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
    if (m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0) != TK_OK || m_pDb->dictClone() != TK_OK) {
      abort();
    }
    // Read after dictClone(), so that the definitions below go into the dictionary the transaction
    // holds from then on.
    F_Dict *pDict = m_pDb->m_pDict;
    IXD *pIxd = nullptr;
    ICD *pIcd = nullptr;
    // Element 20 is defined as a number to agree with the index component below, which names the
    // same element and data type.
    if (pDict->setElementItem(20, ITEM_STATE_ACTIVE | NUMBER_DATA_TYPE) != TK_OK ||
        pDict->allocIxd(&pIxd) != TK_OK || pDict->allocIcd(pIxd, &pIcd) != TK_OK) {
      abort();
    }
    pIxd->indexNum = kCursorIndex;
    pIxd->collectionNum = AMBX_DATA_COLLECTION;
    // The largest 64-bit value, so no document id can lie beyond it.
    pIxd->lastDocIndexed = ~static_cast<TKUINT64>(0);
    pIxd->lfile.uiLfNum = kCursorIndex;
    pIxd->lfile.eLfType = AMB_LF_INDEX;
    pIcd->dictNum = 20;
    pIcd->icdFlags = ICD_ON_VALUE | NUMBER_DATA_TYPE;
    pIcd->keyComponent = 1;
    pIcd->limit = 128;
    // The single component is the whole tree, and the two counts below must agree with it.
    pIxd->icdTree = pIcd;
    fdictAddIcdToLists(pIxd, pIcd);
    pIxd->icdCount = 1;
    pIxd->keyIcdCount = 1;
    // The logical file is created first, so pIxd->lfile has been through lFileCreate() when the
    // index enters the dictionary.
    if (m_pDb->m_pDatabase->lFileCreate(m_pDb, &pIxd->lfile, nullptr, kCursorIndex, AMB_LF_INDEX,
                                        false, false, 0) != TK_OK ||
        pDict->setIndexItem(pIxd) != TK_OK) {
      abort();
    }
    fillIndex(pIxd);
    fillCollection();
    if (m_pDb->transCommit() != TK_OK) {
      abort();
    }
  }
  // The handle goes before the database is removed, and the system last of the three because
  // dbRemove() is called on it. rmdir() needs the directory empty by then.
  ~CursorDb() {
    m_pDb->Release();
    m_pSys->dbRemove(m_path.c_str(), nullptr, nullptr, true);
    m_pSys->Release();
    rmdir(m_dir.c_str());
  }
  F_Db *db() { return m_pDb; }

private:
  void fillIndex(IXD *pIxd) {
    IF_ResultSetCompare *pCompare = nullptr;
    F_Btree *pBtree = nullptr;
    // The tree is opened with the index's own key comparer, as BM_IndexTreeNextEntry does when it
    // reads. Filling and reading must agree on the order, or a search would miss entries.
    if (ambGetUpperLayers()->lfileDirectory()->allocKeyCompare(m_pDb, pIxd, &pCompare) != TK_OK ||
        gv_AmbxSysData.pBtPool->btpReserveBtree(&pBtree) != TK_OK ||
        pBtree->btOpen(m_pDb, &pIxd->lfile, false, false, pCompare) != TK_OK) {
      abort();
    }
    pCompare->Release();
    TKBYTE ucKey[MAX_KEY_BUF_SIZE];
    for (TKUINT64 ui = 0; ui < kCursorKeys; ui++) {
      F_DataVector v;
      // 7919 and 100,000 have no common factor, so each value from 0 to 99,999 comes up once, in
      // scattered order: ui = 1 gives 7919, ui = 13 gives 2947.
      const TKUINT64 ui64Value = (ui * 7919) % kCursorKeys;
      TKUINT uiLen = 0;
      // One is added because the node ids start at 1: value 0 belongs to node 1, value 99,999 to
      // node 100,000, the same ids that fillCollection() stores.
      if (v.setUINT64(0, ui64Value) != TK_OK || v.setID(0, ui64Value + 1) != TK_OK) {
        abort();
      }
      v.setDocumentID(ui64Value + 1);
      // The node and document ids become part of the key, and the entry carries no data.
      if (v.outputKey(pIxd, SEARCH_MATCH_IDS | SEARCH_MATCH_DOC_ID, ucKey, sizeof(ucKey), &uiLen,
                      0) != TK_OK ||
          pBtree->btInsertEntry(ucKey, uiLen, nullptr, 0, true, true) != TK_OK) {
        abort();
      }
    }
    // The tree is borrowed from the pool and has to go back there, not be released.
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBtree);
  }
  // Fills the collection's tree directly, without making DOM nodes. The ids go in ascending order.
  void fillCollection() {
    F_Dict *pDict = nullptr;
    F_COLLECTION *pColl = nullptr;
    F_Btree *pBtree = nullptr;
    if (m_pDb->getDictionary(&pDict) != TK_OK ||
        pDict->getCollection(AMBX_DATA_COLLECTION, &pColl) != TK_OK ||
        gv_AmbxSysData.pBtPool->btpReserveBtree(&pBtree) != TK_OK ||
        pBtree->btOpen(m_pDb, &pColl->lfInfo, false, true, nullptr) != TK_OK) {
      abort();
    }
    for (TKUINT64 ui = 1; ui <= kCursorKeys; ui++) {
      TKBYTE ucKey[AMB_MAX_NUM_BUF_SIZE];
      // Goes in as the buffer's size and comes back as the key's length, so it is set afresh for
      // each id.
      TKUINT uiLen = sizeof(ucKey);
      // A single byte stands in for a node record; the walk below asks for ids alone.
      const TKBYTE ucData = 0;
      if (ambNumber64ToStorage(ui, &uiLen, ucKey, false, true) != TK_OK ||
          pBtree->btInsertEntry(ucKey, uiLen, &ucData, 1, true, true) != TK_OK) {
        abort();
      }
    }
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBtree);
  }

  IF_DbSystem *m_pSys = nullptr;
  F_Db *m_pDb = nullptr;
  std::string m_dir;
  std::string m_path;
};

CursorDb &cursorDb() {
  // Built once for every run; removed at exit.
  static std::unique_ptr<CursorDb> s_pDb(new CursorDb);
  return *s_pDb;
}

// A range predicate [from, from + 1,000] over the index.
struct RangePred {
  // pred points at the from and until members of this same object. A copy's pred would still point
  // into the original, so build it in place and keep it alive while a cursor uses it. Both ends
  // are included, which makes 1,001 values.
  explicit RangePred(TKUINT64 ui64From) {
    from.eValType = UINT64_VAL;
    from.val.ui64Val = ui64From;
    until.eValType = UINT64_VAL;
    until.val.ui64Val = ui64From + 1000;
    pred.eOperator = AMBX_RANGE_OP;
    pred.pFromValue = &from;
    pred.pUntilValue = &until;
    pred.bInclFrom = true;
    pred.bInclUntil = true;
  }
  QueryValue from{};
  QueryValue until{};
  PathPred pred{};
};

void BM_IndexCursorWalk(benchmark::State &state) {
  F_Db *pDb = cursorDb().db();
  IXD *pIxd = nullptr;
  // One read transaction spans the whole run, so the index definition is looked up once, outside
  // the timed loop.
  if (pDb->transBegin(AMBX_READ_TRANS, 255, 0) != TK_OK ||
      pDb->m_pDict->getIndex(kCursorIndex, nullptr, &pIxd) != TK_OK) {
    abort();
  }
  F_DataVector v;
  TKUINT64 ui64From = 0;
  for (auto _ : state) {
    // A new cursor for each iteration, so its set-up and clean-up are part of the measured time.
    FSIndexCursor c;
    RangePred range(ui64From);
    // The start stays below 98,000, so the range ends at 98,999 at most and is always full of
    // keys. Starts run 0, 9973 and so on; the eleventh wraps to 1730.
    ui64From = (ui64From + 9973) % (kCursorKeys - 2000);
    bool bDoNodeMatch = false;
    bool bCanCompare = false;
    TKUINT uiKeys = 0;
    TKUINT uiBlocks = 0;
    bool bEst = false;
    if (c.setupKeys(pDb, pIxd, &range.pred, &bDoNodeMatch, &bCanCompare, &uiKeys, &uiBlocks,
                    &bEst) != TK_OK ||
        c.firstKey(pDb, &v) != TK_OK) {
      abort();
    }
    // The first key and 200 more stay well inside the 1,001 keys of the range, so reaching its end
    // would be an error.
    for (int i = 0; i < kSteps; i++) {
      if (c.nextKey(pDb, &v, false) != TK_OK) {
        abort();
      }
    }
  }
  (void)pDb->transCommit();
  state.SetLabel("setupKeys with counts, firstKey, 200 nextKey");
}
BENCHMARK(BM_IndexCursorWalk);

// The same steps straight on the B-tree, for comparison.
void BM_IndexTreeNextEntry(benchmark::State &state) {
  // The tree is reserved and opened once for the run, whereas the cursor benchmark sets up its
  // cursor in each iteration; part of the difference between the two comes from there.
  F_Db *pDb = cursorDb().db();
  IXD *pIxd = nullptr;
  IF_ResultSetCompare *pCompare = nullptr;
  F_Btree *pBtree = nullptr;
  if (pDb->transBegin(AMBX_READ_TRANS, 255, 0) != TK_OK ||
      pDb->m_pDict->getIndex(kCursorIndex, nullptr, &pIxd) != TK_OK ||
      ambGetUpperLayers()->lfileDirectory()->allocKeyCompare(pDb, pIxd, &pCompare) != TK_OK ||
      gv_AmbxSysData.pBtPool->btpReserveBtree(&pBtree) != TK_OK ||
      pBtree->btOpen(pDb, &pIxd->lfile, false, false, pCompare) != TK_OK) {
    abort();
  }
  TKBYTE ucKey[MAX_KEY_BUF_SIZE];
  TKUINT64 ui64From = 0;
  for (auto _ : state) {
    // The key of the range's first value, located, then the steps.
    F_DataVector v;
    TKUINT uiLen = 0;
    // This key is built without the node and document ids that the stored keys carry, so it equals
    // none of them in full; hence MATCH_INCL and not MATCH_EXACT.
    if (v.setUINT64(0, ui64From) != TK_OK ||
        v.outputKey(pIxd, 0, ucKey, sizeof(ucKey), &uiLen, SEARCH_KEY_FLAG) != TK_OK ||
        pBtree->btLocateEntry(ucKey, sizeof(ucKey), &uiLen, MATCH_INCL) != TK_OK) {
      abort();
    }
    ui64From = (ui64From + 9973) % (kCursorKeys - 2000);
    // Nothing stops at a range end here. The highest start is 97,999, so 200 steps reach 98,199
    // and never run off the tree.
    for (int i = 0; i < kSteps; i++) {
      if (pBtree->btNextEntry(ucKey, sizeof(ucKey), &uiLen) != TK_OK) {
        abort();
      }
    }
  }
  // Undone from the inside out: the tree goes back to the pool before the comparer it was opened
  // with is released and before the transaction ends.
  gv_AmbxSysData.pBtPool->btpReturnBtree(&pBtree);
  pCompare->Release();
  (void)pDb->transCommit();
  state.SetLabel("btLocateEntry, 200 btNextEntry");
}
BENCHMARK(BM_IndexTreeNextEntry);

void BM_CollectionCursorWalk(benchmark::State &state) {
  F_Db *pDb = cursorDb().db();
  if (pDb->transBegin(AMBX_READ_TRANS, 255, 0) != TK_OK) {
    abort();
  }
  // Starts at 1 because the collection has no node 0.
  TKUINT64 ui64From = 1;
  for (auto _ : state) {
    FSCollectionCursor c;
    TKUINT uiKeys = 0;
    TKUINT uiBlocks = 0;
    bool bEst = false;
    TKUINT64 ui64Id = 0;
    // The bounds are passed as plain node ids, with no predicate, and the counts are asked for as
    // in the index walk.
    if (c.setupRange(pDb, AMBX_DATA_COLLECTION, false, ui64From, ui64From + 1000, &uiKeys,
                     &uiBlocks, &bEst) != TK_OK ||
        c.firstNode(pDb, nullptr, &ui64Id) != TK_OK) {
      abort();
    }
    for (int i = 0; i < kSteps; i++) {
      // The null argument leaves out the node, so the step yields just its id.
      if (c.nextNode(pDb, nullptr, &ui64Id) != TK_OK) {
        abort();
      }
    }
    // The 1 is added after the remainder, which keeps the start between 1 and 98,000 and the
    // range's end at 99,000 or below: 1 is followed by 9975.
    ui64From = (ui64From + 9973) % (kCursorKeys - 2000) + 1;
  }
  (void)pDb->transCommit();
  state.SetLabel("setupRange with counts, firstNode, 200 nextNode (ids)");
}
BENCHMARK(BM_CollectionCursorWalk);

} // namespace
