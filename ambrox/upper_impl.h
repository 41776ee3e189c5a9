// The engine's implementation of the seam through which storage calls the
// layers above it (storage/upperlayers.h).
//
// One class, F_UpperLayers, holds every call. Its bodies live with the layer
// that owns them: the documents layer's in ambrox/dom/, the indexing and
// query layer's in ambrox/query/. Every layer is built: no call is left
// pending.
//
// Selection: ambGetUpperLayers() is defined alone in ambrox/upper_select.cpp
// and returns one process-wide F_UpperLayers. A program that defines its own
// ambGetUpperLayers() (the storage tests, which derive from this class to
// count calls and serve fake nodes) never pulls that member out of the
// library, so there is no switch at run time.
//
// Threading: the class keeps no state; every call may come from any thread
// and takes the locks its documentation in upperlayers.h names.
#ifndef AMBROX_UPPER_IMPL_H
#define AMBROX_UPPER_IMPL_H

#include "ambrox/dom/replayapply.h"
#include "ambrox/query/replayapply.h"
#include "ambrox/storage/upperlayers.h"

class F_UpperLayers : public IF_UpperLayers {
public:
  // The log replay's appliers (storage/rflapplier.h) come with the layers:
  // every seam implementation, the engine's and the tests', is made before
  // any database opens. A test layer may register stand-ins after this.
  F_UpperLayers() {
    ambRegisterDocumentAppliers();
    ambRegisterIndexAppliers();
  }
  ~F_UpperLayers() override {}

  // A full handle, the top class (ambrox/db/dbfactory.cpp).
  F_StorageDb *newDbHandle() override;
  // The top system object, F_DbSystem (ambrox/db/dbfactory.cpp).
  F_StorageSystem *newDbSystem() override;

  // ==== Documents layer: node changes and reads (ambrox/dom/) ====

  // ---- Node changes and node reading of the maintenance code
  // (dom/upper_treeedits.cpp, dom/upper_values.cpp) ----
  RCODE nodeCreateNode(F_DOMNode *pNode, F_StorageDb *pDb, TKUINT uiNodeType, TKUINT uiNameId,
                       TKUINT uiLocation, IF_DOMNode **ppNewNode, TKUINT64 *pui64NodeId) override;
  RCODE nodeDeleteNode(F_DOMNode *pNode, F_StorageDb *pDb) override;
  RCODE nodeSetAttrValueUINT64(F_DOMNode *pNode, F_StorageDb *pDb, TKUINT uiAttrNameId,
                               TKUINT64 ui64Value, TKUINT uiEncDefId) override;
  // Node reading (dom/upper_treeedits.cpp) and the maintenance thread's walk
  // (dom/maintdocs.cpp).
  RCODE nodeGetFirstChildElement(F_DOMNode *pNode, F_StorageDb *pDb, TKUINT uiNameId,
                                 F_DOMNode **ppChild) override;
  RCODE maintenanceWalk(F_StorageDb *pDb, IF_Thread *pThread, bool *pbWorked) override;

  // ---- Index hooks: no background builds ----
  RCODE startBackgroundIndexing(F_StorageDb *pDb) override;
  RCODE indexSuspend(F_StorageDb *pDb, TKUINT uiIndexNum) override;
  RCODE indexResume(F_StorageDb *pDb, TKUINT uiIndexNum) override;

  // ---- Saved queries (query/stats.h) ----
  void freeSavedQueries(bool bMutexHeld) override;

  // ==== Documents layer: node cache (ambrox/dom/upper_nodecache.cpp) ====

  // The node cache as the cache budget's client (which makes the manager
  // and the pool), and the commit and abort of a transaction's versions
  // (commitNodeCache and freeModifiedNodes take the node-cache mutex).
  IF_CacheBudgetClient *cacheBudgetClient() override;
  void commitNodeCache(F_Database *pDatabase) override;
  void freeModifiedNodes(F_Database *pDatabase, F_StorageDb *pDb, TKUINT64 ui64TransId) override;
  void freeNodeCache(F_Database *pDatabase) override;

  // ==== Documents layer: node access (ambrox/dom/upper_nodeaccess.cpp) ====

  // The changed-document list (F_NodeList) and the pending-input record.
  RCODE allocChangedDocList(F_NodeList **ppList) override;
  void releaseChangedDocList(F_NodeList **ppList) override;
  bool hasPendingInput(F_Database *pDatabase) override;
  TKUINT changedDocCount(F_NodeList *pList) override;
  void changedDocFirst(F_NodeList *pList, TKUINT *puiCollection,
                       TKUINT64 *pui64DocumentId) override;
  RCODE documentDone(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64DocumentId) override;
  // Node access and the node edits the maintenance code drives.
  RCODE getNode(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId, TKUINT uiFlags,
                F_DOMNode **ppNode) override;
  RCODE getDocument(F_StorageDb *pDb, TKUINT uiCollection, TKUINT uiFlags, TKUINT64 ui64DocumentId,
                    IF_DOMNode **ppDocument) override;
  RCODE getAttribute(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64ElementId,
                     TKUINT uiAttrNameId, IF_DOMNode **ppAttr) override;
  RCODE createRootNode(F_StorageDb *pDb, TKUINT uiCollection, TKUINT uiNameId, TKUINT uiNodeType,
                       F_DOMNode **ppNewNode, TKUINT64 *pui64NodeId) override;
  RCODE nodeAddModeFlags(F_DOMNode *pNode, F_StorageDb *pDb, TKUINT uiFlags) override;
  RCODE nodeRemoveModeFlags(F_DOMNode *pNode, F_StorageDb *pDb, TKUINT uiFlags) override;
  RCODE nodeCreateAttribute(F_DOMNode *pNode, F_StorageDb *pDb, TKUINT uiNameId,
                            IF_DOMNode **ppAttr) override;
  void releaseNode(F_DOMNode **ppNode) override;

  // ==== Documents layer: dictionary (ambrox/dom/upper_dict.cpp) ====

  // Versions: built at open and create, copied for an update transaction.
  RCODE dictOpen(F_StorageDb *pDb) override;
  RCODE dictCreate(F_StorageDb *pDb, const char *pszDictPath, const char *pszDictBuf) override;
  RCODE dictClone(F_StorageDb *pDb) override;
  // Lookups; bAnyState/bIgnore flags accept encrypted collections and
  // offline or encrypted indexes.
  RCODE dictGetCollection(F_Dict *pDict, TKUINT uiCollection, F_COLLECTION **ppCollection,
                          bool bAnyState) override;
  RCODE dictGetIndex(F_Dict *pDict, TKUINT uiIndexNum, LFILE **ppLFile, IXD **ppIxd,
                     bool bAnyState) override;
  F_COLLECTION *dictGetNextCollection(F_Dict *pDict, TKUINT uiCollection,
                                      bool bIncludeReserved) override;
  IXD *dictGetNextIndex(F_Dict *pDict, TKUINT uiIndexNum, bool bIncludeReserved) override;
  RCODE dictGetEncDef(F_Dict *pDict, TKUINT uiEncDefNum, F_ENCDEF **ppEncDef) override;
  RCODE dictGetLfEncDefId(F_Dict *pDict, TKUINT uiLfNum, bool bIndex, TKUINT *puiEncDefId) override;
  RCODE dictGetAttribute(F_Dict *pDict, F_StorageDb *pDb, TKUINT uiAttrNum,
                         F_AttrElmInfo *pAttrInfo) override;
  // The counter lives in a definition document that does not exist yet:
  // success, nothing done.
  RCODE dictSetNextDictNum(F_Dict *pDict, F_StorageDb *pDb, TKUINT uiDictType,
                           TKUINT uiNumber) override;
  LFILE *collectionLFile(F_COLLECTION *pCollection) override;
  LFILE *ixdLFile(IXD *pIxd) override;
  // The index definition's key components (keyIcdCount).
  TKUINT ixdKeyComponentCount(IXD *pIxd) override;
  // Counts when the index keeps absolute positions, data when it has data
  // components.
  void ixdGetTreeFlags(IXD *pIxd, bool *pbCounts, bool *pbData) override;
  // The version list and use counts (database mutex held by the caller).
  void dictLinkToDatabase(F_Dict *pDict, F_Database *pDatabase) override;
  void dictUnlinkFromDatabase(F_Dict *pDict) override;
  TKUINT dictGetUseCount(F_Dict *pDict) override;
  void dictIncrUseCount(F_Dict *pDict) override;
  void dictDecrUseCount(F_Dict *pDict) override;
  F_Dict *dictGetNext(F_Dict *pDict) override;
  F_Dict *dictGetPrev(F_Dict *pDict) override;
  F_Database *dictGetDatabase(F_Dict *pDict) override;
  bool dictInLimitedMode(F_Dict *pDict) override;
  void dictClearLimitedMode(F_Dict *pDict) override;
  void dictRelease(F_Dict **ppDict) override;
  // IF_Db slots 58-59 and 62.
  RCODE getDictionaryName(F_StorageDb *pDb, bool bUnicode, TKUINT uiDictType, TKUINT uiDictNum,
                          void *pvName, TKUINT *puiNameBufSize, void *pvNamespace,
                          TKUINT *puiNamespaceBufSize) override;
  RCODE getDataType(F_StorageDb *pDb, TKUINT uiDictType, TKUINT uiNameId,
                    TKUINT *puiDataType) override;

  // ==== Indexing and query layer (ambrox/query/upper_query.cpp) ====

  // IF_DbSystem slot 30: a new data vector with one reference; TK_ERR_MEM.
  RCODE createIFDataVector(IF_DataVector **ifppDV) override;
  // Forgets the database in every query planned on it (querybuild.cpp).
  void detachQueries(F_Database *pDatabase) override;
  // Index builds and the per-transaction build lists (ambrox/query/ixbuild.cpp).
  RCODE buildIndex(F_StorageDb *pDb, TKUINT uiIndexNum, TKUINT uiStateFlags) override;
  RCODE addToStopList(F_StorageDb *pDb, TKUINT uiIndexNum) override;
  void dropIxStateRecord(F_StorageDb *pDb, TKUINT uiIndexNum) override;
  // An IXKeyCompare for the index (one reference) that orders keys by their
  // components and then their document and node ids; TK_ERR_MEM.
  RCODE allocIXKeyCompare(F_StorageDb *pDb, IXD *pIxd, IF_ResultSetCompare **ppCompare) override;
  // F_StorageDb::updateIndexKeys; *puiCount (may be null) 1 when an index has a
  // component for the node, else 0.
  RCODE updateIndexKeys(F_StorageDb *pDb, TKUINT uiCollection, F_DOMNode *pNode,
                        IxActionTag eAction, bool bStartOfUpdate, TKUINT *puiCount) override;
};

#endif // AMBROX_UPPER_IMPL_H
