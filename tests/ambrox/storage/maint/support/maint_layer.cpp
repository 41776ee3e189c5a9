/*
 * Keeps maintenance documents as in-memory records per database path, so that chain freeing and
 * the maintenance thread have something to work on. An update transaction uses a copy of the
 * committed store, which view() makes at its first access; commitNodeCache() puts that copy in
 * place and freeModifiedNodes() drops it. maintenanceWalk() looks up committed documents by id and
 * handles them in background transactions, with freeChains() for the block chains. One mutex
 * guards the records and is released before block and transaction work, and a change counter wakes
 * waitFor(). dictOpen() separately adds logical files without a definition to a freshly built
 * dictionary.
 */
#include "maint/support/maint_layer.h"

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/rfl.h"
#include "umbo/btree/btformat.h"

#include <algorithm>
#include <cstring>

IF_UpperLayers *ambGetUpperLayers() {
  return &MaintLayer::get();
}

// The layer is made at the first call, and its constructor registers the walk. State lives for the
// whole process, so tests sharing a process need reset() between them.
MaintLayer &MaintLayer::get() {
  static MaintLayer s_layer;
  return s_layer;
}

namespace {

// The maintenance thread's walk: the layer's own.
class MaintWalk final : public IF_MaintenanceWalk {
public:
  explicit MaintWalk(MaintLayer *pLayer) : m_pLayer(pLayer) {}
  RCODE walk(F_StorageDb *pDb, IF_Thread *pThread, bool *pbWorked) override {
    return m_pLayer->maintenanceWalk(pDb, pThread, pbWorked);
  }

private:
  MaintLayer *m_pLayer;
};

} // namespace

// s_pWalk is set once, by the first layer constructed. A second MaintLayer would register that
// same walk again, which still points at the first one.
MaintLayer::MaintLayer() {
  // Never destroyed: the thread may walk while static objects are.
  static IF_MaintenanceWalk *const s_pWalk = new MaintWalk(this);
  (void)ambSetMaintenanceWalk(s_pWalk);
}

// m_ui64Changes is left alone: a waitFor() under way compares against the count it saw, and
// setting it back could hide a change.
void MaintLayer::reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_dbs.clear();
  m_failures.clear();
  m_bHidden = false;
  m_uiSweeps = 0;
  m_uiFailuresGiven = 0;
  m_uiDocumentDones = 0;
  m_uiLooks = 0;
  m_leftOut.clear();
  m_refusedCompares.clear();
}

// A null database and one without a path both map to the empty key and so share one entry.
std::string MaintLayer::pathOf(F_Database *pDatabase) {
  return pDatabase && pDatabase->m_pszDbPath ? pDatabase->m_pszDbPath : "";
}

// The reference points into m_dbs, so use it only while the lock is held. There is one working
// copy per database, not per handle. Outside an update transaction bChange has no effect and the
// committed store comes back, so a caller that changes records must be in an update transaction.
MaintLayer::Store &MaintLayer::view(F_StorageDb *pDb, bool bChange) {
  DbState &db = m_dbs[pathOf(pDb->m_pDatabase)];
  if (pDb->getTransType() != AMBX_UPDATE_TRANS) {
    return db.committed;
  }
  if (!db.bWorking) {
    db.working = db.committed;
    db.bWorking = true;
  }
  if (bChange) {
    // As the node layer's flush would: the commit must take the full path.
    pDb->m_bHadUpdOper = true;
  }
  return db.working;
}

// Call with the lock held. After failNext(op, rc, 2) two calls return true, and the third finds a
// count of 0 and returns false, leaving *pRc untouched.
bool MaintLayer::takeFailure(Op op, RCODE *pRc) {
  auto it = m_failures.find(op);
  if (it == m_failures.end() || !it->second.second) {
    return false;
  }
  *pRc = it->second.first;
  it->second.second--;
  m_uiFailuresGiven++;
  return true;
}

// The parent stays 0, which marks the node as a document root. Ids start at 1, so 0 can also mean
// "no document" in the walk.
TKUINT64 MaintLayer::addDoc(Store &store, TKUINT uiNameId) {
  Node root;
  root.ui64Id = store.ui64NextId++;
  root.uiNameId = uiNameId;
  root.uiModeFlags = AMBX_MODE_PROTECTED;
  store.nodes[root.ui64Id] = root;
  return root.ui64Id;
}

// An unknown id is ignored. The id is not taken out of a parent's child list, so this suits
// document roots; freeChains() unlinks a single chain by itself.
void MaintLayer::eraseSubtree(Store &store, TKUINT64 ui64Id) {
  auto it = store.nodes.find(ui64Id);
  if (it == store.nodes.end()) {
    return;
  }
  // A copy is needed because erasing the node destroys its child list before the recursion reads
  // it.
  const std::vector<TKUINT64> children = it->second.children;
  store.nodes.erase(it);
  for (TKUINT64 ui64Child : children) {
    eraseSubtree(store, ui64Child);
  }
}

std::vector<MaintLayer::DocView> MaintLayer::documents(const std::string &dbPath) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<DocView> out;
  // A path not seen before gets an empty state here, so the result is an empty list and not an
  // error.
  const Store &store = m_dbs[dbPath].committed;
  for (const auto &entry : store.nodes) {
    const Node &node = entry.second;
    if (node.ui64Parent) {
      continue;
    }
    DocView doc{node.ui64Id, node.uiNameId, node.uiModeFlags, {}, 0};
    auto trans = node.attrs.find(AMBX_TRANSACTION_ATTR);
    if (trans != node.attrs.end()) {
      doc.ui64Transaction = trans->second.ui64Value;
    }
    for (TKUINT64 ui64Child : node.children) {
      // at() throws if a listed child has no node: child lists and the node map must be changed
      // together.
      const Node &child = store.nodes.at(ui64Child);
      auto addr = child.attrs.find(AMBX_ADDRESS_ATTR);
      doc.chains.push_back(
          Chain{child.ui64Id, addr != child.attrs.end() ? addr->second.ui64Value : 0,
                child.uiModeFlags, addr != child.attrs.end() ? addr->second.uiModeFlags : 0});
    }
    out.push_back(doc);
  }
  return out;
}

// The record goes straight into the committed store. Call it while no update transaction holds a
// working copy, because a commit replaces the whole store and the record would be lost. On a fresh
// store, chains {7, 9} give root 1 and chain nodes 2 and 3, and 1 is returned.
TKUINT64 MaintLayer::addDeleteDoc(const std::string &dbPath, const std::vector<TKUINT32> &chains) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Store &store = m_dbs[dbPath].committed;
  const TKUINT64 ui64Root = addDoc(store, AMBX_DELETE_TAG);
  for (TKUINT32 ui32Addr : chains) {
    Node chain;
    chain.ui64Id = store.ui64NextId++;
    chain.ui64Parent = ui64Root;
    chain.uiNameId = AMBX_BLOCK_CHAIN_TAG;
    chain.uiModeFlags = AMBX_MODE_PROTECTED;
    chain.attrs[AMBX_ADDRESS_ATTR] = Attr{ui32Addr, true, AMBX_MODE_PROTECTED};
    store.nodes[chain.ui64Id] = chain;
    store.nodes[ui64Root].children.push_back(chain.ui64Id);
  }
  noteChange();
  return ui64Root;
}

TKUINT64 MaintLayer::addSweepDoc(const std::string &dbPath, TKUINT64 ui64TransId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Store &store = m_dbs[dbPath].committed;
  const TKUINT64 ui64Root = addDoc(store, AMBX_SWEEP_TAG);
  store.nodes[ui64Root].attrs[AMBX_TRANSACTION_ATTR] = Attr{ui64TransId, true, AMBX_MODE_PROTECTED};
  noteChange();
  return ui64Root;
}

// For a name that is neither "Delete" nor "Sweep" the walk begins and aborts a transaction, then
// leaves the document where it is.
TKUINT64 MaintLayer::addOtherDoc(const std::string &dbPath, TKUINT uiNameId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const TKUINT64 ui64Root = addDoc(m_dbs[dbPath].committed, uiNameId);
  noteChange();
  return ui64Root;
}

// A new request replaces the pending one for the same op; counts do not add up. A uiTimes of 0
// cancels it.
void MaintLayer::failNext(Op op, RCODE rc, TKUINT uiTimes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failures[op] = {rc, uiTimes};
}

void MaintLayer::setHidden(bool bHidden) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bHidden = bHidden;
}

void MaintLayer::leaveOutOfDictionary(TKUINT uiLfNum) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_leftOut.insert(uiLfNum);
}

// Unlike failNext() this does not run out: the index stays refused until reset().
void MaintLayer::refuseKeyCompare(TKUINT uiIndexNum, RCODE rc) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_refusedCompares[uiIndexNum] = rc;
}

RCODE MaintLayer::allocKeyCompare(F_StorageDb *pDb, IXD *pIxd, IF_ResultSetCompare **ppCompare) {
  {
    // The lock ends with this block, so the base class call below runs without it. A null pIxd is
    // never refused here.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = pIxd ? m_refusedCompares.find(pIxd->indexNum) : m_refusedCompares.end();
    if (it != m_refusedCompares.end()) {
      *ppCompare = nullptr;
      return it->second;
    }
  }
  return MinimalUpperLayers::allocKeyCompare(pDb, pIxd, ppCompare);
}

TKUINT MaintLayer::sweeps() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_uiSweeps;
}

TKUINT MaintLayer::failuresGiven() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_uiFailuresGiven;
}

TKUINT MaintLayer::documentDones() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_uiDocumentDones;
}

TKUINT MaintLayer::looks() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_uiLooks;
}

// pred runs without the lock, since it may call the layer's own methods, which take the same
// non-recursive mutex. When the time is up, one last call of pred decides the result.
bool MaintLayer::waitFor(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    // Taken before pred is tried, so no change is missed. If the count is 5 here and a commit
    // makes it 6 while pred runs, the wait below is skipped and pred is tried again.
    const TKUINT64 ui64Seen = m_ui64Changes;
    lock.unlock();
    if (pred()) {
      return true;
    }
    lock.lock();
    while (m_ui64Changes == ui64Seen) {
      if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        lock.unlock();
        return pred();
      }
    }
  }
}

void MaintLayer::noteChange() {
  m_ui64Changes++;
  m_changed.notify_all();
}

// ---------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------

void MaintLayer::commitNodeCache(F_Database *pDatabase) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_dbs.find(pathOf(pDatabase));
  // A transaction that never looked at the records has no working copy. The committed store then
  // stays as it is, but waiters are still woken.
  if (it != m_dbs.end() && it->second.bWorking) {
    it->second.committed = it->second.working;
    it->second.working = Store();
    it->second.bWorking = false;
  }
  noteChange();
}

void MaintLayer::freeModifiedNodes(F_Database *pDatabase) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_dbs.find(pathOf(pDatabase));
  if (it != m_dbs.end()) {
    // The next id is part of the copy, so ids given out in the aborted transaction are used again.
    it->second.working = Store();
    it->second.bWorking = false;
  }
  noteChange();
}

RCODE MaintLayer::documentDone(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64DocumentId) {
  if (uiCollection == AMBX_MAINT_COLLECTION) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted before the lookup, so a call that ends in DB_ERR_DOM_NOT_FOUND counts too.
    m_uiDocumentDones++;
    if (!view(pDb).nodes.count(ui64DocumentId)) {
      return DB_ERR_DOM_NOT_FOUND;
    }
    return TK_OK;
  }
  return pDb->_documentDone(uiCollection, ui64DocumentId);
}

// ---------------------------------------------------------------------------
// Node access
// ---------------------------------------------------------------------------

RCODE MaintLayer::recordDelete(F_StorageDb *pDb, const TKUINT32 *pui32Chains, TKUINT uiChains) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Without this check view() would hand back the committed store and the record could not be
  // undone by an abort.
  if (pDb->getTransType() != AMBX_UPDATE_TRANS) {
    return TK_ERR_ILLEGAL_OP;
  }
  // No waiter is woken in this method: documents() shows the record only after the commit, and
  // commitNodeCache() signals that.
  Store &store = view(pDb, true);
  const TKUINT64 ui64Root = addDoc(store, AMBX_DELETE_TAG);
  for (TKUINT ui = 0; ui < uiChains; ui++) {
    Node chain;
    chain.ui64Id = store.ui64NextId++;
    chain.ui64Parent = ui64Root;
    chain.uiNameId = AMBX_BLOCK_CHAIN_TAG;
    chain.uiModeFlags = AMBX_MODE_PROTECTED;
    chain.attrs[AMBX_ADDRESS_ATTR] = Attr{pui32Chains[ui], true, AMBX_MODE_PROTECTED};
    store.nodes[chain.ui64Id] = chain;
    store.nodes[ui64Root].children.push_back(chain.ui64Id);
  }
  return TK_OK;
}

// Each round takes the first chain and spends what is left of uiMaxCount on it. With chains of 10
// and 30 blocks and a limit of 25, round one frees 10 and drops the first chain, and round two
// frees 15 and moves the second chain's address on. *puiCount stays 0 on any error, and a limit of
// 0 returns TK_OK without looking for the document.
RCODE MaintLayer::freeChains(F_StorageDb *pDb, TKUINT64 ui64DocId, TKUINT uiMaxCount,
                             TKUINT *puiCount) {
  *puiCount = 0;
  TKUINT uiFreed = 0;
  TKUINT32 ui32LastStart = 0;
  TKUINT32 ui32LastNext = 0;
  RCODE rc = TK_OK;
  bool bGone = false;
  while (uiFreed < uiMaxCount && !bGone) {
    TKUINT64 ui64Chain = 0;
    TKUINT64 ui64Addr = 0;
    {
      // The lock covers only the lookup. The chain's id and address are copied out, and the nodes
      // are looked up again after the blocks are freed.
      std::lock_guard<std::mutex> lock(m_mutex);
      Store &store = view(pDb);
      auto it = store.nodes.find(ui64DocId);
      // The id of a chain node is refused like an unknown one, since only a root has parent 0.
      if (it == store.nodes.end() || it->second.ui64Parent) {
        return DB_ERR_DOM_NOT_FOUND;
      }
      // A document without chains is simply removed. If nothing was freed before, the count is 0
      // and no packet is logged.
      if (it->second.children.empty()) {
        eraseSubtree(view(pDb, true), ui64DocId);
        break;
      }
      ui64Chain = it->second.children.front();
      ui64Addr = store.nodes.at(ui64Chain).attrs[AMBX_ADDRESS_ATTR].ui64Value;
    }
    // A missing address reads as 0. A value such as 0x100000000 must be stopped here too, because
    // the cast to 32 bits below would turn it into 0.
    if (!ui64Addr || ui64Addr > 0xFFFFFFFF) {
      return TK_ERR_DATA_ERROR;
    }
    TKUINT uiChainFreed = 0;
    TKUINT32 ui32Next = 0;
    if (RC_BAD(rc = btFreeBlockChain(pDb, nullptr, static_cast<TKUINT32>(ui64Addr),
                                     uiMaxCount - uiFreed, &uiChainFreed, &ui32Next, nullptr))) {
      return rc;
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Store &store = view(pDb, true);
      Node &root = store.nodes[ui64DocId];
      // A next block means the limit ended the pass inside this chain, so the following pass
      // starts from there.
      if (ui32Next) {
        store.nodes[ui64Chain].attrs[AMBX_ADDRESS_ATTR].ui64Value = ui32Next;
      } else {
        root.children.erase(root.children.begin());
        store.nodes.erase(ui64Chain);
      }
      // Ends the loop even if some of the limit is left; another round would not find the erased
      // document and would fail.
      bGone = root.children.empty();
      if (bGone) {
        eraseSubtree(store, ui64DocId);
      }
    }
    uiFreed += uiChainFreed;
    ui32LastStart = static_cast<TKUINT32>(ui64Addr);
    ui32LastNext = ui32Next;
  }
  // One packet covers the pass: the start and next block are those of the last chain touched,
  // while the count is the sum over the chains.
  F_Rfl *pRfl = pDb->m_pDatabase->m_pRfl;
  if (uiFreed && pRfl &&
      RC_BAD(rc = pRfl->logBlockChainFree(pDb, ui64DocId, ui32LastStart, ui32LastNext, uiFreed))) {
    return rc;
  }
  *puiCount = uiFreed;
  return TK_OK;
}

// A "Delete" document gets one pass of at most 25 blocks per walk, so a single chain of 60 blocks
// takes three walks: 25, 25 and 10. *pbWorked keeps its value when a later document fails.
RCODE MaintLayer::maintenanceWalk(F_StorageDb *pDb, IF_Thread *pThread, bool *pbWorked) {
  *pbWorked = false;
  const std::string path = pathOf(pDb->m_pDatabase);
  TKUINT64 ui64From = 0;
  for (;;) {
    // Asked between documents, so a shutdown does not cut a transaction short.
    if (pThread->getShutdownFlag()) {
      return TK_OK;
    }
    TKUINT64 ui64Doc = 0;
    TKUINT uiNameId = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      RCODE rc;
      if (takeFailure(Op::WALK, &rc)) {
        noteChange();
        return rc;
      }
      // The look that finds nothing counts as well: a walk over one document that runs to its end
      // adds 2.
      m_uiLooks++;
      const Store &store = m_dbs[path].committed;
      // The search starts from an id and not from a kept iterator, because a commit replaces the
      // store while the lock is free.
      for (auto it = store.nodes.lower_bound(ui64From); !m_bHidden && it != store.nodes.end();
           ++it) {
        if (!it->second.ui64Parent) {
          ui64Doc = it->first;
          uiNameId = it->second.uiNameId;
          break;
        }
      }
      noteChange();
    }
    if (!ui64Doc) {
      return TK_OK;
    }
    // Moves past this document whatever becomes of it. One that stays, such as a partly freed
    // "Delete", would otherwise be found again without end.
    ui64From = ui64Doc + 1;
    RCODE rc = pDb->beginBackgroundTrans(pThread);
    if (RC_BAD(rc)) {
      return rc;
    }
    if (uiNameId == AMBX_DELETE_TAG) {
      TKUINT uiCount = 0;
      // The lock must not be held here or at the commit: ending a transaction comes back into
      // commitNodeCache() or freeModifiedNodes(), which take it.
      if (RC_BAD(rc = freeChains(pDb, ui64Doc, 25, &uiCount))) {
        (void)pDb->abortTrans(true);
        return rc;
      }
      *pbWorked = true;
      if (RC_BAD(rc = pDb->commitTrans(0, false, nullptr))) {
        return rc;
      }
      continue;
    }
    (void)pDb->abortTrans(true);
    if (uiNameId != AMBX_SWEEP_TAG) {
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // A failure asked for leaves the "Sweep" record in place, so the next walk meets it again.
      if (takeFailure(Op::SWEEP, &rc)) {
        noteChange();
        return rc;
      }
      // Counted before the record's removal is committed. A test that needs the record gone has to
      // look at documents() as well.
      m_uiSweeps++;
    }
    if (RC_BAD(rc = pDb->beginBackgroundTrans(pThread))) {
      return rc;
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      eraseSubtree(view(pDb, true), ui64Doc);
    }
    *pbWorked = true;
    if (RC_BAD(rc = pDb->commitTrans(0, false, nullptr))) {
      return rc;
    }
  }
}

// ---------------------------------------------------------------------------
// The tests' logical files in the dictionary
// ---------------------------------------------------------------------------

namespace {

// An index's tree flags as its blocks show them: counts when the root is a
// non-leaf block with counts, data when its leaves carry values (the first
// block of each level down to the leaves).
RCODE indexTreeFlags(F_StorageDb *pDb, TKUINT32 ui32Root, bool *pbCounts, bool *pbData) {
  F_Database *pDatabase = pDb->m_pDatabase;
  *pbCounts = false;
  *pbData = false;
  TKUINT32 ui32Addr = ui32Root;
  // The depth limit ends the walk even if the blocks lead in a circle. A root address of 0 leaves
  // both flags false.
  for (TKUINT uiDepth = 0; ui32Addr && uiDepth < BT_MAX_LEVELS; uiDepth++) {
    F_CachedBlock *pSCache = nullptr;
    RCODE rc = pDatabase->getBlock(pDb, nullptr, ui32Addr, nullptr, &pSCache);
    if (RC_BAD(rc)) {
      return rc;
    }
    const TKBYTE *pucBlk = pSCache->getBlockPtr();
    const TKUINT uiType = btBlkType(pucBlk);
    // Cleared first, so the walk ends at a leaf or at an entry that does not check out; only a
    // usable first entry sets it again.
    ui32Addr = 0;
    if (!uiDepth) {
      *pbCounts = uiType == BLK_TYPE_BT_NON_LEAF_COUNTS;
    }
    if (btIsLeafType(uiType)) {
      *pbData = uiType == BLK_TYPE_BT_LEAF_DATA;
    } else {
      const TKBYTE *pucEntry = nullptr;
      if (btGetCheckedEntry(pucBlk, pDatabase->getBlockSize(), 0, &pucEntry) == TK_OK) {
        ui32Addr = btChildBlkAddr(pucEntry);
      }
    }
    ScaReleaseCache(pSCache, false);
  }
  return TK_OK;
}

// A definition of an index of the tests: one key component on the root
// element, and one data component when its tree carries values.
RCODE installIndex(F_Dict *pDict, const LFILE &lf, bool bCounts, bool bData) {
  IXD *pIxd = nullptr;
  RCODE rc = pDict->allocIxd(&pIxd);
  if (RC_BAD(rc)) {
    return rc;
  }
  pIxd->indexNum = lf.uiLfNum;
  pIxd->collectionNum = AMBX_DATA_COLLECTION;
  // The largest 64-bit value, so no document id lies beyond it.
  pIxd->lastDocIndexed = ~static_cast<TKUINT64>(0);
  pIxd->ixdFlags = bCounts ? IXD_OPT_ABSPOS : 0;
  pIxd->lfile = lf;
  ICD *pPrev = nullptr;
  for (TKUINT uiPos = 0; uiPos < (bData ? 2u : 1u); uiPos++) {
    ICD *pIcd = nullptr;
    if (RC_BAD(rc = pDict->allocIcd(pIxd, &pIcd))) {
      return rc;
    }
    pIcd->dictNum = ELM_ROOT_TAG;
    pIcd->position = uiPos;
    // The first round makes the key component and the root of the list. pPrev is therefore set by
    // the time a data component links to it.
    if (!uiPos) {
      pIcd->icdFlags = ICD_ON_PRESENCE;
      pIcd->keyComponent = 1;
      pIcd->limit = 128;
      pIxd->icdTree = pIcd;
      pIxd->keyIcdCount++;
    } else {
      pIcd->icdFlags = ICD_ON_VALUE;
      pIcd->dataComponent = 1;
      pIcd->prevSibling = pPrev;
      pPrev->nextSibling = pIcd;
      pIxd->dataIcdCount++;
    }
    fdictAddIcdToLists(pIxd, pIcd);
    pIxd->icdCount++;
    pPrev = pIcd;
  }
  return pDict->setIndexItem(pIxd);
}

// The record is copied into an item of the dictionary's, because rec belongs to a list that
// dictOpen() drops with each block.
RCODE installCollection(F_Dict *pDict, const F_COLLECTION &rec) {
  F_COLLECTION *pColl = nullptr;
  RCODE rc = pDict->allocCollection(&pColl);
  if (RC_OK(rc)) {
    *pColl = rec;
    rc = pDict->setCollectionItem(pColl);
  }
  return rc;
}

} // namespace

// Every handle the system object makes is a MaintLayerDb.
F_StorageDb *ambNewDbHandle() {
  return new MaintLayerDb;
}

RCODE MaintLayer::dictOpen(F_DocumentDb *pDb) {
  RCODE rc = pDb->dictOpen();
  if (RC_BAD(rc)) {
    return rc;
  }
  F_Dict *pDict = pDb->m_pDict;
  F_Database *pDatabase = pDb->m_pDatabase;
  // The mutex is held just to copy the address. An update transaction starts from its own
  // uncommitted header, other handles from the last committed one.
  f_mutexLock(pDatabase->m_hMutex);
  TKUINT32 ui32BlkAddr = pDb->getTransType() == AMBX_UPDATE_TRANS
                             ? pDatabase->m_uncommittedDbHdr.ui32FirstLFBlkAddr
                             : pDatabase->m_lastCommittedDbHdr.ui32FirstLFBlkAddr;
  f_mutexUnlock(pDatabase->m_hMutex);
  // The dictionary's own open has walked this chain and found it sound.
  while (ui32BlkAddr && RC_OK(rc)) {
    // Records are gathered first and installed after the block is released, since installing an
    // index reads blocks of its tree.
    std::vector<F_COLLECTION> recs;
    F_CachedBlock *pSCache = nullptr;
    if (RC_BAD(rc = pDatabase->getBlock(pDb, nullptr, ui32BlkAddr, nullptr, &pSCache))) {
      break;
    }
    const TKBYTE *pucBlk = pSCache->getBlockPtr();
    const AmbBlockHdrTag *pHdr = reinterpret_cast<const AmbBlockHdrTag *>(pucBlk);
    const LfhUsedPart used = lfhUsedPart(pHdr, pDatabase->getBlockSize());
    for (TKUINT uiOffset = AMB_LFH_FIRST_RECORD; uiOffset + AMB_LFH_RECORD_SIZE <= used.uiUsed;
         uiOffset += AMB_LFH_RECORD_SIZE) {
      AmbLfHdrTag rec;
      memcpy(&rec, pucBlk + uiOffset, sizeof(rec));
      F_COLLECTION coll{};
      coll.lfInfo.ui32RootBlkAddr = rec.ui32RootBlkAddr;
      coll.lfInfo.ui32BlkAddress = ui32BlkAddr;
      coll.lfInfo.uiOffsetInBlk = uiOffset;
      coll.lfInfo.uiLfNum = rec.ui32LfNumber;
      coll.lfInfo.eLfType = static_cast<eLFileType>(rec.ui32LfType);
      coll.lfInfo.uiEncDefId = rec.ui32EncDefId;
      coll.ui64NextNodeId = rec.ui64NextNodeId;
      coll.ui64FirstDocId = rec.ui64FirstDocId;
      coll.ui64LastDocId = rec.ui64LastDocId;
      recs.push_back(coll);
    }
    // Read before the release, because pHdr points into the cached block.
    ui32BlkAddr = pHdr->ui32NextBlkInChain;
    ScaReleaseCache(pSCache, false);
    for (const F_COLLECTION &rec : recs) {
      const LFILE &lf = rec.lfInfo;
      bool bLeftOut;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        bLeftOut = m_leftOut.count(lf.uiLfNum) != 0;
      }
      if (bLeftOut) {
        continue;
      }
      // A file is added only if the dictionary does not know its number, so definitions the
      // library built are kept.
      if (lf.eLfType == AMB_LF_COLLECTION &&
          pDict->getCollection(lf.uiLfNum, nullptr, true) == DB_ERR_BAD_COLLECTION) {
        rc = installCollection(pDict, rec);
      } else if (lf.eLfType == AMB_LF_INDEX &&
                 pDict->getIndex(lf.uiLfNum, nullptr, nullptr, true) == DB_ERR_BAD_INDEX) {
        bool bCounts = false;
        bool bData = false;
        if (RC_OK(rc = indexTreeFlags(pDb, lf.ui32RootBlkAddr, &bCounts, &bData))) {
          rc = installIndex(pDict, lf, bCounts, bData);
        }
      }
      if (RC_BAD(rc)) {
        break;
      }
    }
  }
  // On failure the handle must not keep a dictionary with only part of the files in it.
  if (RC_BAD(rc)) {
    if (pDb->m_pDict) {
      pDb->m_pDict->Release();
      pDb->m_pDict = nullptr;
    }
  }
  return rc;
}
