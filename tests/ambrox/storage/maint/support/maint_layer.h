// The seam implementation of the maintenance test programs: the storage
// tests' layer, plus the maintenance documents of collection 0xFFFD kept
// as plain records, so that logical-file deletion, chain freeing and the
// maintenance thread can run without the documents layer. Its walk of the
// thread (maintenanceWalk, registered as the thread's IF_MaintenanceWalk
// when the layer is made) stands in for the documents layer's: it frees
// the chains its "Delete" records name through the B-tree code, 25 blocks
// per background transaction, logs each pass as the engine does, and
// answers a "Sweep" record by counting a sweep and dropping the record.
//
// The tests' own collections and indexes (numbers the dictionary has no
// definition of) are put into every dictionary version an open builds,
// from their header records: an index keeps counts when its root is a
// non-leaf block with counts, and has a data component when its leaves
// carry values. So the block moves find them after a reopen.
//
// Records are kept per database (by control-file path) and survive a close.
// They are transactional the way the node cache is: an update transaction
// works on a copy that its commit (commitNodeCache) makes the committed
// state and its abort (freeModifiedNodes) throws away; read transactions
// see the committed state. Every call may come from any thread.
#ifndef TESTS_AMBROX_STORAGE_MAINT_SUPPORT_MAINT_LAYER_H
#define TESTS_AMBROX_STORAGE_MAINT_SUPPORT_MAINT_LAYER_H

#include "support/minimal_upper.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class MaintLayer : public MinimalUpperLayers {
public:
  struct Attr {
    TKUINT64 ui64Value = 0;
    bool bHasValue = false;
    TKUINT uiModeFlags = 0;
  };
  struct Node {
    TKUINT64 ui64Id = 0;
    TKUINT64 ui64Parent = 0; // 0 for a document's root
    TKUINT uiNameId = 0;
    TKUINT uiModeFlags = 0;
    std::vector<TKUINT64> children;
    std::map<TKUINT, Attr> attrs;
  };
  struct Store {
    std::map<TKUINT64, Node> nodes;
    TKUINT64 ui64NextId = 1;
  };
  // What a test sees of one committed document.
  struct Chain {
    TKUINT64 ui64Id;
    TKUINT64 ui64Address; // 0 when the attribute has no value
    TKUINT uiModeFlags;
    TKUINT uiAttrModeFlags;
  };
  struct DocView {
    TKUINT64 ui64Id;
    TKUINT uiNameId;
    TKUINT uiModeFlags;
    std::vector<Chain> chains;
    TKUINT64 ui64Transaction; // a "Sweep"'s request
  };
  // Calls whose failures a test can ask for.
  enum class Op { SWEEP, WALK };

  static MaintLayer &get();
  MaintLayer();

  // Forgets every store, counter, pending failure and recorded call.
  void reset();
  // The committed documents of a database, in id order.
  std::vector<DocView> documents(const std::string &dbPath);
  // Committed documents added directly: a "Delete" naming chains, a
  // "Sweep" asked for by a transaction, a document of another name. Each
  // is protected as the engine would make it. Returns the root's id.
  TKUINT64 addDeleteDoc(const std::string &dbPath, const std::vector<TKUINT32> &chains);
  TKUINT64 addSweepDoc(const std::string &dbPath, TKUINT64 ui64TransId);
  TKUINT64 addOtherDoc(const std::string &dbPath, TKUINT uiNameId);
  // A "Delete" record made in the handle's update transaction, as the
  // documents layer records a deleted index's chains: it is committed or
  // thrown away with the transaction. TK_ERR_ILLEGAL_OP outside one.
  RCODE recordDelete(F_StorageDb *pDb, const TKUINT32 *pui32Chains, TKUINT uiChains);
  // One pass over the "Delete" record in the handle's update transaction:
  // up to uiMaxCount chain blocks freed by address (btFreeBlockChain),
  // chain after chain, the record keeping each chain's next block and
  // going with its last chain, and one block-chain-free packet for the
  // pass. *puiCount gets the blocks freed. DB_ERR_DOM_NOT_FOUND when the
  // transaction sees no such record; TK_ERR_DATA_ERROR for a chain
  // without an address; the B-tree's and the log's errors.
  RCODE freeChains(F_StorageDb *pDb, TKUINT64 ui64DocId, TKUINT uiMaxCount, TKUINT *puiCount);

  // The next uiTimes calls of op fail with rc.
  void failNext(Op op, RCODE rc, TKUINT uiTimes = 1);
  // While set, reads of collection 0xFFFD find no document (the thread
  // then has nothing to do).
  void setHidden(bool bHidden);
  // Versions built from now on leave the logical file of this number out,
  // as if it had no definition.
  void leaveOutOfDictionary(TKUINT uiLfNum);
  // The key comparer of the index is refused with rc.
  void refuseKeyCompare(TKUINT uiIndexNum, RCODE rc);
  // Counters of calls seen.
  TKUINT sweeps();
  TKUINT failuresGiven();
  TKUINT documentDones();
  // Documents of collection 0xFFFD looked for (by the thread's walks).
  TKUINT looks();
  // Waits until pred holds, or the time is up; pred is tried again after
  // every commit, abort and sweep the layer sees.
  bool waitFor(const std::function<bool()> &pred,
               std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

  // ---- The seam's calls for collection 0xFFFD ----
  RCODE maintenanceWalk(F_StorageDb *pDb, IF_Thread *pThread, bool *pbWorked);
  RCODE allocKeyCompare(F_StorageDb *pDb, IXD *pIxd, IF_ResultSetCompare **ppCompare) override;

  // ---- A transaction's documents part, for collection 0xFFFD ----
  void commitNodeCache(F_Database *pDatabase);
  void freeModifiedNodes(F_Database *pDatabase);
  RCODE documentDone(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64DocumentId);
  // The library's build of a version, plus the tests' own logical files.
  RCODE dictOpen(F_DocumentDb *pDb);

private:
  struct DbState {
    Store committed;
    Store working;
    bool bWorking = false;
  };

  static std::string pathOf(F_Database *pDatabase);
  // The store a handle's transaction sees (the lock held); an update
  // transaction gets its working copy, and bChange marks it as having
  // changed something.
  Store &view(F_StorageDb *pDb, bool bChange = false);
  bool takeFailure(Op op, RCODE *pRc);
  // Wakes waiters (the lock held).
  void noteChange();
  static TKUINT64 addDoc(Store &store, TKUINT uiNameId);
  static void eraseSubtree(Store &store, TKUINT64 ui64Id);

  std::mutex m_mutex;
  std::condition_variable m_changed;
  TKUINT64 m_ui64Changes = 0;
  std::map<std::string, DbState> m_dbs;
  std::map<Op, std::pair<RCODE, TKUINT>> m_failures;
  bool m_bHidden = false;
  TKUINT m_uiSweeps = 0;
  TKUINT m_uiFailuresGiven = 0;
  TKUINT m_uiDocumentDones = 0;
  TKUINT m_uiLooks = 0;
  std::set<TKUINT> m_leftOut;
  std::map<TKUINT, RCODE> m_refusedCompares;
};

// The handle of the maintenance test programs: the engine's, with the
// documents part of its transactions going to the layer's records.
class MaintLayerDb : public F_Db {
public:
  MaintLayerDb() : F_Db(nullptr) {}
  RCODE finishChangedDocument(TKUINT uiCollection, TKUINT64 ui64DocumentId) override {
    return MaintLayer::get().documentDone(this, uiCollection, ui64DocumentId);
  }
  void commitNodeVersions() override { MaintLayer::get().commitNodeCache(m_pDatabase); }
  void freeNodeVersions(TKUINT64) override { MaintLayer::get().freeModifiedNodes(m_pDatabase); }
  RCODE readDictionary() override {
    RCODE rc = MaintLayer::get().dictOpen(this);
    if (rc == TK_OK) {
      linkNewDictVersion();
    }
    return rc;
  }
};

#endif
