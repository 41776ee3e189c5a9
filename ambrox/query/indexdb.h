// The index layer's part of the database handle: key references and key
// generation, index builds and their background threads, and the working
// memory of queries. Storage reaches it only through the hooks of
// F_StorageDb this class overrides and through its seam.
#ifndef AMBROX_QUERY_INDEXDB_H
#define AMBROX_QUERY_INDEXDB_H

#include "ambrox/dom/documentdb.h"

struct Kref_Entry;
struct CdlHdrTag;
struct IxContextTag;
class F_OldNodeList;
class F_KeyCollector;

class F_IndexDb : public F_DocumentDb {
public:
  explicit F_IndexDb(F_Database *pDatabase) : F_DocumentDb(pDatabase) {}

  // ---- Temporary pool ----
  // Working memory of the layers above for the length of one call (8 KiB
  // blocks): a call marks it, allocates from it and resets it to its mark on
  // every exit. Made and freed with the handle; used by its one thread.
  F_Pool m_tempPool{8192};

  // ---- Key references and key generation (indexing layer, ambrox/query/) ----
  // Index key changes wait here until keysCommit applies them: set up by the
  // first node update of a transaction, flushed when a threshold is
  // reached, applied and freed at commit, thrown away at abort. Entries come
  // from m_pKrefPool: the database's shared pool (64 KiB blocks) in update
  // transactions, else m_krefPool (8 KiB blocks). The table array, the key
  // buffer and the old-value list outlive transactions and go with the
  // handle.
  bool m_bKrefSetup = false;
  Kref_Entry **m_pKrefTbl = nullptr;
  TKUINT m_uiKrefTblSize = 0; // capacity in entries
  TKUINT m_uiKrefCount = 0;
  TKUINT m_uiTotalKrefBytes = 0;
  // The table was applied inside a node update: until it is applied again,
  // a delete may name a key that is already gone, so a delete and an add
  // of one key no longer cancel (both are applied).
  bool m_bKrefKeepPairs = false;
  F_Pool *m_pKrefPool = nullptr;
  bool m_bReuseKrefPool = false; // m_pKrefPool is the database's shared pool
  F_Pool m_krefPool{8192};
  TKBYTE *m_pucKrefKeyBuf = nullptr; // 1024 bytes
  // Values nodes had before a change, for delete references whose key holds
  // a cut-short component (one reference; made on first need).
  F_OldNodeList *m_pOldNodeList = nullptr;
  // While the database check collects keys: every applied reference goes
  // here instead of the index B-tree (not counted).
  F_KeyCollector *m_pKeyColl = nullptr;
  // Key build state while the keys of one index are built.
  TKUINT64 m_ui64KeyGenDocId = 0;
  IXD *m_pKeyGenIxd = nullptr;
  bool m_bKeyGenAsian = false;
  bool m_bKeyGenCompound = false;
  CdlHdrTag *m_pKeyGenCdlTbl = nullptr;
  bool m_bKeyGenIncludeChanged = false;
  bool m_bKeyGenAdd = false;
  TKBYTE *m_pucKeyGenData = nullptr;
  TKUINT m_uiKeyGenDataBufSize = 0;
  bool m_bKeyGenDataOnHeap = false;
  // The shared word buffer of a text component (temporary pool).
  TKBYTE *m_pucKeyGenWordBuf = nullptr;

  // Sets the table up on its transaction's first use, else applies it when
  // a threshold is reached. TK_ERR_MEM; keysCommit's failures (the table is
  // then freed).
  RCODE krefCntrlCheck();
  // Queues the key (m_pucKrefKeyBuf) and data (m_pucKeyGenData) of the key
  // being built. TK_ERR_MEM (nothing queued).
  RCODE addToKrefTbl(TKUINT uiKeyLen, TKUINT uiDataLen);
  // Applies every queued reference (sorted and thinned with bSortKeys); a
  // committing call frees the table after. The transaction's abort status
  // at once, nothing applied; a failed apply makes the transaction
  // must-abort with its status.
  RCODE keysCommit(bool bCommittingTrans, bool bSortKeys = true) override;
  // Sorts the table and drops the references that cancel.
  RCODE processDupKeys(IXD *pIxd);
  // Frees or resets everything of the table.
  void krefCntrlFree();
  // Frees what the table keeps between transactions (array, key buffer,
  // old-value list, own pool); the handle's close and destruction.
  void releaseKrefMemory() override;
  // Applies one reference to its index B-tree.
  RCODE refUpdate(LFILE *pLFile, IXD *pIxd, Kref_Entry *pKrefEntry, bool bNormalUpdate);
  // Queues the key references of every index that has a component for the
  // node (see ambrox/query/keygen.h). *pbIsIndexed (may be null): whether
  // one has.
  RCODE updateIndexKeys(TKUINT uiCollection, F_DOMNode *pNode, IxActionTag eAction,
                        bool bStartOfUpdate, bool *pbIsIndexed = nullptr) override;
  // The steps behind it, one index at a time: the lists of the nodes that
  // supply each component around the node, then every key of the lists.
  RCODE genIndexKeys(TKUINT64 ui64DocId, F_DOMNode *pNode, IXD *pIxd, ICD *pIcd,
                     IxActionTag eAction);
  RCODE buildKeys(TKUINT64 ui64DocId, IXD *pIxd, CdlHdrTag *pCdlTbl, bool bIncludeChanged,
                  bool bAdd);
  RCODE buildKeys(ICD *pIcd, TKUINT uiKeyPos);
  RCODE genTextKeyComponents(F_DOMNode *pNode, ICD *pIcd, TKUINT uiKeyPos);
  RCODE genOtherKeyComponent(F_DOMNode *pNode, ICD *pIcd, TKUINT uiKeyPos);
  RCODE finishKeyComponent(ICD *pIcd, TKUINT uiKeyPos);
  RCODE buildData(ICD *pIcd, TKUINT uiKeyLen, TKUINT uiDataPos);
  RCODE buildContext(ICD *pIcd, TKUINT uiKeyLen, TKUINT uiDataLen);
  RCODE verifyKeyContext(bool *pbVerified);
  // The end of one key: the context check, the id tail, the queueing.
  RCODE finishReference(TKUINT uiKeyLen, TKUINT uiDataLen);
  // Keeps the node's value in the old-value list (made on first need).
  RCODE saveOldValue(F_DOMNode *pNode);

  // ---- Index builds (indexing layer, ambrox/query/ixbuild.cpp) ----
  // Pending build positions of the update transaction, one per index whose
  // position changed (applied to the IXDs at commit, dropped at abort), and
  // the indexes whose background builds start or stop after the commit
  // (both emptied when the transaction ends). Blocks from f_alloc.
  struct IxStateRec {
    TKUINT uiIndexNum;
    TKUINT64 ui64LastDocIndexed;
    IxStateRec *pNext;
  };
  struct IxListItem {
    TKUINT uiIndexNum;
    IxListItem *pNext;
  };
  IxStateRec *m_pIxStateRecs = nullptr;
  IxListItem *m_pIxStartList = nullptr;
  IxListItem *m_pIxStopList = nullptr;
  // Queues every key of one index for one document (pDocNode: its root):
  // the key set per-node generation gives the document. Index number 0 (a
  // caller's definition of sort keys): the keys stay in the table, sorted
  // and thinned, and are never applied. TK_ERR_DATA_ERROR when the
  // document's links lead back to a node the walk entered (logged); the
  // walk's, the key build's and keysCommit's statuses.
  RCODE indexDocument(IXD *pIxd, F_DOMNode *pDocNode);
  // The keys of one instance found by indexDocument (every entry, as
  // adds), then, for an index with a number, an apply when the table is
  // over its thresholds; the context is freed and unlinked from
  // *ppContexts whatever the outcome.
  RCODE outputContextKeys(TKUINT64 ui64DocId, IXD *pIxd, IxContextTag *pContext,
                          IxContextTag **ppContexts);
  // The keys an instance has so far, then the entries of the components
  // starting at pFirstIcd and of their parent are recycled, so that the
  // parent's next instance starts with fresh lists (indexes whose
  // components branch only at their leaves).
  RCODE removeCdls(TKUINT64 ui64DocId, IXD *pIxd, IxContextTag *pContext, ICD *pFirstIcd);
  // Indexes the documents of the index's collection with ids from
  // ui64StartDocId up to ui64EndDocId, then records the index online (the
  // end reached) or offline at the last document processed. The status
  // object hears the progress; the client object sees every document; a
  // non-zero status of either ends the build with it. pIndexStatus (may be
  // null) counts documents. *pbHitEnd (may be null): the end was reached.
  // The build thread is accepted; no early stop is made yet.
  // TK_ERR_DATA_ERROR for a collection whose first document cannot be
  // read; the dictionary's, the B-tree's, the walks' statuses.
  RCODE indexSetOfDocuments(TKUINT uiIndexNum, TKUINT64 ui64StartDocId, TKUINT64 ui64EndDocId,
                            IF_IxStatus *pIxStatus, IF_IxClient *pIxClient,
                            AMBX_INDEX_STATUS *pIndexStatus, bool *pbHitEnd, IF_Thread *pThread);
  // A new index: offline (uiStateFlags 4) is recorded at document 0 and,
  // unless suspended (8) or replaying, queued for a background build;
  // otherwise every document is indexed now.
  RCODE buildIndex(TKUINT uiIndexNum, TKUINT uiStateFlags) override;
  // Records an index's position (all ones: online) and state (8
  // suspended, else bit 4) in its definition document, with read-only and
  // no-delete attributes, and in the transaction's pending record. The
  // dictionary becomes private when a non-online position or the state
  // changes. DB_ERR_BAD_INDEX; TK_ERR_DATA_ERROR for a missing definition
  // document; a failure after the first change makes the transaction
  // must-abort.
  RCODE setIxStateInfo(TKUINT uiIndexNum, TKUINT64 ui64LastDocIndexed, TKUINT uiStateFlags);
  // The start and stop lists (nothing is queued while the log is
  // replayed). A stop drops the index's start entry. TK_ERR_MEM.
  RCODE addToStartList(TKUINT uiIndexNum);
  RCODE addToStopList(TKUINT uiIndexNum) override;
  void indexingAfterAbort();
  // ---- Background builds (indexing layer, ambrox/query/bgindex.cpp) ----
  // Whether the start or stop list holds an entry (the commit then keeps
  // the write lock for indexingAfterCommit).
  bool indexingNoted();
  // After a commit, write lock held: stops the builds of the stop list
  // (polling every 50 ms until their threads are gone), then starts those
  // of the start list; both lists end empty. Start failures are dropped.
  void indexingAfterCommit();
  // A build thread for the index: TK_ERR_FAILURE when one runs; the
  // dictionary's look-up status; TK_ERR_MEM; the thread manager's status.
  RCODE startIndexBuild(TKUINT uiIndexNum);
  // Tells the index's build thread to stop and times out its lock waits;
  // with bWait until it is gone. *pbStopped: no thread runs (any more).
  void stopBackgroundIndexThread(TKUINT uiIndexNum, bool bWait, bool *pbStopped);
  // The work of a build thread on this (internal) handle, batch after
  // batch. *pbShutdown: it ended because the thread was told to stop.
  // *piLine: the source line of the failing step.
  RCODE backgroundIndexBuild(IF_Thread *pThread, bool *pbShutdown, TKINT *piLine);
  // At open: a build for every offline, not suspended index.
  // DB_ERR_MUST_CLOSE_DB, DB_ERR_ABORT_TRANS, startIndexBuild's first
  // failure.
  RCODE startBackgroundIndexing();
  // The bodies of IF_Db::indexStatus, indexGetNext, indexSuspend and
  // indexResume (see ambrox.h).
  RCODE indexStatusOf(TKUINT uiIndexNum, AMBX_INDEX_STATUS *pIndexStatus);
  RCODE indexGetNextOf(TKUINT *puiIndexNum);
  RCODE indexSuspendOf(TKUINT uiIndexNum);
  RCODE indexResumeOf(TKUINT uiIndexNum);
  void dropIxStateRecord(TKUINT uiIndexNum) override;
  // The index's last document indexed as this transaction recorded it (its
  // pending position), else ui64Definition (the definition's, which the
  // commit brings up to date).
  TKUINT64 ixPendingLastDoc(TKUINT uiIndexNum, TKUINT64 ui64Definition);
  void commitIxStateRecords();
  void freeIxStateRecords();

  // ---- Data vectors (ambrox/query/upper_query.cpp) ----
  // An F_DataVector with one reference; TK_ERR_MEM.
  RCODE createIFDataVector(IF_DataVector **ifppDV) override;
  // An IXKeyCompare for the index: components, then the document and node ids.
  RCODE allocIxKeyCompare(IXD *pIxd, IF_ResultSetCompare **ppCompare) override;
  // The documents layer's key retrieval (ambKeyRetrieve, query/keyretrieve.h).
  RCODE retrieveKey(TKUINT uiIndexNum, IF_DataVector *pSearchKey, TKUINT uiFlags,
                    IF_DataVector *pFoundKey) override;
  // ---- Its part of a transaction, run by the handle on top ----
  // Commit: the queued key references applied and the transaction's build
  // positions put into its dictionary (after the collection records; a
  // failure aborts the transaction).
  RCODE commitIndexWrites();
  // Abort of an update, before anything is rolled back: the key references
  // dropped and, with bHadChanges, the lists of builds emptied.
  void abortIndexWork(bool bHadChanges);
  // A commit with nothing to write: the queued key references dropped.
  void dropKeyRefs();
  // Whether the transaction noted builds to start or stop: its commit then
  // keeps the write lock until buildsAfterCommit has run.
  bool buildsNoted();
  void buildsAfterCommit();
  // The lists of builds to start and stop emptied (abort, transaction end).
  void buildsAfterAbort();
  // The transaction's build positions dropped (abort).
  void dropBuildPositions();
};

// The index layer's handle behind a storage handle (see ambDocumentDb).
inline F_IndexDb *ambIndexDb(F_StorageDb *pDb) {
  return static_cast<F_IndexDb *>(pDb);
}

#endif // AMBROX_QUERY_INDEXDB_H
