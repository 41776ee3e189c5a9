// The documents layer's part of the database handle: the state and work of
// node access, the node cache's use, changed documents, the dictionary
// versions and the definition documents. Storage never sees this class; the
// handle on top runs this layer's part of a transaction (ambrox/db/), and
// storage reaches the rest through its seam (storage/upperlayers.h).
#ifndef AMBROX_DOM_DOCUMENTDB_H
#define AMBROX_DOM_DOCUMENTDB_H

#include "ambrox/dom/docdatabase.h"
#include "ambrox/dom/domdefs.h"
#include "ambrox/storage/database.h"

class F_DOMNode;
class F_NameTable;
class F_AttrElmInfo;
// The index layer's definitions, which node changes hand to its hooks.
struct IXD;
struct ICD;

class F_DocumentDb : public F_StorageDb {
public:
  explicit F_DocumentDb(F_Database *pDatabase) : F_StorageDb(pDatabase) {}

  // The interface's forms of these names (implemented by the top handle,
  // whose bodies call this layer's own forms) stay callable beside them;
  // code of this layer and the one above calls the layer's own forms.
  using IF_Db::createCollectionDef;
  using IF_Db::createEncDef;
  using IF_Db::createPrefixDef;
  using IF_Db::documentDone;
  using IF_Db::getAttribute;
  using IF_Db::getDocument;
  using IF_Db::getFirstDocument;
  using IF_Db::getLastDocument;
  using IF_Db::getNode;

  // ---- The layer's own transactions ----
  // A lookup, a create, the transaction rule of node access, the sweep and
  // the directory's dictionary reads enter a transaction of their own
  // here: the interface's checks, then the whole transaction through the
  // doors of F_StorageDb (which the handle on top overrides with the
  // layers' work). Each waits at most 255 seconds for the database lock.
  // Statuses as the interface's transBegin, transCommit and transAbort;
  // the layer and the one above call these, never the doors themselves.
  // A commit that fails leaves no transaction: one that may only be
  // aborted (DB_ERR_ABORT_TRANS) is aborted here, as the door does.
  RCODE beginOwnTrans(eDbTransType eTransType, TKUINT uiFlags = 0) {
    return F_StorageDb::transBegin(eTransType, 255, uiFlags, nullptr);
  }
  RCODE commitOwnTrans() {
    const RCODE rc = F_StorageDb::transCommit(nullptr);
    if (rc != TK_OK && m_eTransType != AMBX_NO_TRANS) {
      (void)F_StorageDb::transAbort();
    }
    return rc;
  }
  RCODE abortOwnTrans() { return F_StorageDb::transAbort(); }

  // Closes the cached B-tree (transaction end), or gives it back to the
  // pool (bReturnToPool, handle destruction): an open tree keeps its
  // current block referenced, which would pin block versions past the
  // transaction that read them.
  void releaseCachedBTree(bool bReturnToPool);

  // Applies the transaction's queued index key changes: a definition change
  // calls it before it changes what the keys were built from. The index
  // layer's handle class holds the keys and overrides it; this layer has
  // none to apply.
  virtual RCODE keysCommit(bool bCommittingTrans, bool bSortKeys = true) {
    (void)bCommittingTrans;
    (void)bSortKeys;
    return TK_OK;
  }

  // The index layer's work that node changes and definition changes ask
  // for; its handle class overrides each. This layer keeps no indexes:
  // no node is indexed, no build is started or stopped.
  // Queues the key changes of a node change (see F_IndexDb). *pbIsIndexed
  // (may be null): whether an index takes keys from the node.
  virtual RCODE updateIndexKeys(TKUINT uiCollection, F_DOMNode *pNode, IxActionTag eAction,
                                bool bStartOfUpdate, bool *pbIsIndexed = nullptr) {
    (void)uiCollection;
    (void)pNode;
    (void)eAction;
    (void)bStartOfUpdate;
    if (pbIsIndexed) {
      *pbIsIndexed = false;
    }
    return TK_OK;
  }
  // The build of a new or changed index (uiStateFlags 4 offline, 8
  // suspended), the stop of its background build, and the drop of its
  // pending build position, as an index definition is applied in the
  // update transaction.
  virtual RCODE buildIndex(TKUINT uiIndexNum, TKUINT uiStateFlags) {
    (void)uiIndexNum;
    (void)uiStateFlags;
    return TK_OK;
  }
  virtual RCODE addToStopList(TKUINT uiIndexNum) {
    (void)uiIndexNum;
    return TK_OK;
  }
  virtual void dropIxStateRecord(TKUINT uiIndexNum) { (void)uiIndexNum; }
  // A new data vector (one reference) for the dictionary's search keys.
  // TK_ERR_MEM; TK_ERR_UNSUPPORTED here, where no vector class is known.
  virtual RCODE createIFDataVector(IF_DataVector **ifppDV) {
    *ifppDV = nullptr;
    return TK_ERR_UNSUPPORTED;
  }
  // Key retrieval from an index (the dictionary's name and number indexes
  // included) in the handle's transaction: uiFlags and the vectors as the
  // interface's keyRetrieve describes them. TK_ERR_NOT_FOUND, TK_ERR_EOF,
  // TK_ERR_BOF and the index layer's statuses; TK_ERR_UNSUPPORTED here,
  // where no index is read.
  virtual RCODE retrieveKey(TKUINT uiIndexNum, IF_DataVector *pSearchKey, TKUINT uiFlags,
                            IF_DataVector *pFoundKey) {
    (void)uiIndexNum;
    (void)pSearchKey;
    (void)uiFlags;
    (void)pFoundKey;
    return TK_ERR_UNSUPPORTED;
  }
  // The comparer of an index's keys for its B-tree (one reference): the
  // directory of logical files hands it to storage. TK_ERR_MEM;
  // TK_ERR_UNSUPPORTED here, where no key order is known.
  virtual RCODE allocIxKeyCompare(IXD *pIxd, IF_ResultSetCompare **ppCompare) {
    (void)pIxd;
    *ppCompare = nullptr;
    return TK_ERR_UNSUPPORTED;
  }

  // ---- Dictionary versions in use (ambrox/dom/dictversions.cpp) ----
  // The handle's use of a version. A version no handle uses leaves the
  // database once it is not the current one. Database mutex held.
  // linkToDict: drops the handle's version (dropDictVersion), then uses
  // pDict (one use; null uses none).
  void linkToDict(F_Dict *pDict);
  void dropDictVersion();
  // Builds the handle's version when it has none (dictOpen) and links it at
  // the head of the database's list unless it is on one already. Virtual so
  // that a test layer's handle can add its own definitions to every version
  // an open of the dictionary builds.
  virtual RCODE readDictionary();
  // ... the second half of it: the database mutex taken.
  void linkNewDictVersion();
  // Begin: the version of pView's view, or without pView the database's
  // current one when it differs from the handle's.
  void takeDictVersion(F_StorageDb *pView);
  // Commit: the transaction's private copy becomes the database's current
  // version, in front of the old one, which leaves when nobody uses it.
  void publishDictVersion();
  // Abort of an update that changed the dictionary: the private copy goes,
  // the database's current version comes back. Takes the database mutex.
  void dropPrivateDictVersion();

  // ---- Dictionary versions (documents layer, ambrox/dom/) ----
  // Builds a new version for the handle: the handle drops the one it held
  // (as linkToDict does) and, on success, holds the new one (use count 1,
  // linked to no database). On failure it holds none and the partial version
  // is freed. TK_ERR_DATA_ERROR for a damaged header-block chain or a record
  // without root block; TK_ERR_UNSUPPORTED for a database whose number index
  // holds definitions; TK_ERR_MEM; the block reads' errors.
  RCODE dictOpen();
  // Copies the logical-file records of the header-block chain into the
  // handle's version (see dictOpen for the errors).
  RCODE dictReadLFH();
  // Inside the create's update transaction: the reserved logical files
  // (collections 0xFFFE, 0xFFFF, indexes 0xFFFE, 0xFFFF, collection 0xFFFD)
  // and a fresh private version (DBF_DICT_UPDATED) for the commit to link.
  // TK_ERR_UNSUPPORTED (nothing made) for a dictionary file or text; the
  // logical-file errors.
  RCODE dictCreate(const char *pszDictPath, const char *pszDictBuf);
  // Drops the handle's version and gives it a fresh private one.
  RCODE createNewDict();
  // Gives the transaction its private deep copy of its version (nothing
  // when it has one): the handle drops its use of the shared version and
  // sets DBF_DICT_UPDATED. TK_ERR_MEM (the handle keeps its version).
  RCODE dictClone();
  // The handle's version, built (readDictionary) when it has none.
  RCODE getDictionary(F_Dict **ppDict) {
    // Asked for by nearly every node change: the read is the rare case.
    if (m_pDict) {
      *ppDict = m_pDict;
      return TK_OK;
    }
    return readDictionaryFor(ppDict);
  }
  RCODE readDictionaryFor(F_Dict **ppDict);
  // The name table of the handle's version, else of the database's newest,
  // with one reference. DB_ERR_NO_NAME_TABLE (null out) when there is none.
  RCODE getNameTable(F_NameTable **ppNameTable);
  // ---- Node cache (documents layer, ambrox/dom/) ----
  // Dirty node versions of the running transaction (this handle's thread).
  TKUINT m_uiDirtyNodeCount = 0;
  // The handle's reusable B-tree for collection access: reserved from the
  // B-tree pool on first use, closed when a transaction ends, returned to
  // the pool when the handle is destroyed.
  F_Btree *m_pCachedBTree = nullptr;
  // The handle's B-tree opened on the collection (closed first when open),
  // with one reference added for the caller. DB_ERR_BAD_COLLECTION and the
  // dictionary's other errors; TK_ERR_MEM; btOpen's errors.
  RCODE getCachedBTree(TKUINT uiCollection, F_Btree **ppBTree);
  // The leaf block where this handle's last node read from disk found its
  // node, the entry's index there, and that node's collection: the next
  // read in the collection looks there first (nodes read one after another
  // often share a leaf, and are often the next entry). Only a hint: the
  // B-tree takes it only for a leaf of that collection whose keys enclose
  // the node id, and else searches from the root; an index is taken only
  // when the entry there holds the node's key.
  TKUINT32 m_ui32NodeReadBlk = 0;
  TKUINT m_uiNodeReadIndex = 0;
  TKUINT m_uiNodeReadColl = 0;
  // The collection is being deleted in update transaction ui64TransId: its
  // current versions made by the transaction are freed, older ones closed
  // at ui64TransId - 1. Takes the node-cache mutex.
  void removeCollectionNodes(TKUINT uiCollection, TKUINT64 ui64TransId);

  // ---- Node access (documents layer, ambrox/dom/nodeaccess.cpp) ----
  // Node operations follow the transaction rule (dom/nodeaccess.h): reads
  // run in the handle's transaction or a read transaction of their own,
  // changes in its update transaction or one of their own; the abort
  // status of a transaction that must be aborted is returned at once.
  // Out handles are in/out: the handle held is released, or refreshed in
  // place (exact getNode on the same node).
  // The node uiNodeId (uiFlags 0x40, exact), or the node the collection's
  // B-tree finds with search mode uiFlags (0x10, 0x20, 0x100, 0x200; dirty
  // nodes are written first in an update transaction). DB_ERR_DOM_NOT_FOUND;
  // DB_ERR_BAD_COLLECTION; the cache's and the B-tree's errors.
  RCODE getNode(TKUINT uiCollection, TKUINT64 ui64NodeId, TKUINT uiFlags, F_DOMNode **ppNode);
  RCODE getNode(TKUINT uiCollection, TKUINT64 ui64NodeId, F_DOMNode **ppNode) {
    return getNode(uiCollection, ui64NodeId, 0x40, ppNode);
  }
  // In the caller's transaction: the node id the search mode finds.
  // DB_ERR_DOM_NOT_FOUND.
  RCODE findNode(TKUINT uiCollection, TKUINT64 *pui64NodeId, TKUINT uiFlags);
  // Writes one version of the running update transaction into its B-tree
  // entry (inserted when new). TK_ERR_ILLEGAL_OP for a version of another
  // transaction; TK_ERR_FAILURE for a new node whose value is not in memory;
  // TK_ERR_EXISTS for a new node whose key is stored; the B-tree's errors.
  // Without bMarkClean the version stays marked dirty (and new) for the
  // caller to clear under the node cache mutex it takes anyway.
  RCODE flushNode(F_Btree *pBTree, F_CachedNode *pNode, bool bMarkClean = true);
  // Writes the node when it is dirty (logging suspended meanwhile).
  RCODE flushDirtyNode(F_CachedNode *pNode);
  // Writes every dirty node of the database (logging suspended);
  // TK_ERR_DATA_ERROR for a node whose entry to replace is missing.
  RCODE flushDirtyNodes();
  // ---- Its part of a transaction, run by the handle on top ----
  // Commit: whether streamed value input is still pending on the database
  // (the commit then fails); the changed documents finished one by one
  // (finishChangedDocument, a failure stops the commit); the dirty nodes
  // written (flushDirtyNodes); after the header, the transaction's node
  // versions made the committed ones (under the node-cache mutex).
  bool inputPending() { return m_pDatabase->m_pDocDatabase->m_pPendingInput != nullptr; }
  RCODE finishChangedDocuments();
  RCODE commitNodeWrites() { return flushDirtyNodes(); }
  // Abort of an update, before anything is rolled back: the database's
  // pending input ends and its changed documents are forgotten.
  void abortDocumentWork();
  // The node versions of transactions newer than ui64TransId freed (abort,
  // and a commit that changed nothing), those they superseded current.
  // These three are virtual so that a stand-in layer's handle can take
  // their place: the storage tests keep maintenance documents as plain
  // records that go with the transaction the way node versions do.
  virtual RCODE finishChangedDocument(TKUINT uiCollection, TKUINT64 ui64DocumentId) {
    return _documentDone(uiCollection, ui64DocumentId);
  }
  virtual void commitNodeVersions();
  virtual void freeNodeVersions(TKUINT64 ui64TransId);
  // Removes a node's B-tree entry and its cached versions (update rule); a
  // failure of the removal makes the transaction must-abort.
  RCODE purgeNode(TKUINT uiCollection, TKUINT64 ui64NodeId);
  // A new document root (DOCUMENT_NODE, or ELEMENT_NODE named uiNameId)
  // linked after the collection's last document (update rule). A non-zero
  // *pui64NodeId is honoured only on a rebuild handle (DBF_REBUILD_IDS);
  // else the collection's next id is taken. TK_ERR_ILLEGAL_OP for another
  // type or a given id in use; DB_ERR_ELEMENT_PURGED; the dictionary's,
  // cache's and log's errors (must-abort after the state check).
  RCODE createRootNode(TKUINT uiCollection, TKUINT uiNameId, eDomNodeType eNodeType,
                       F_DOMNode **ppNewNode, TKUINT64 *pui64NodeId);
  // createRootNode for a caller's document (the interface's createDocument
  // and createRootElement, an import, a rebuild): the maintenance
  // collection is the engine's own, TK_ERR_ILLEGAL_OP.
  RCODE createUserRoot(TKUINT uiCollection, TKUINT uiNameId, eDomNodeType eNodeType,
                       F_DOMNode **ppNewNode, TKUINT64 *pui64NodeId) {
    if (uiCollection == AMBX_MAINT_COLLECTION) {
      return TK_ERR_ILLEGAL_OP;
    }
    return createRootNode(uiCollection, uiNameId, eNodeType, ppNewNode, pui64NodeId);
  }
  // A document root: uiFlags 0x40 exact (DB_ERR_DOM_NOT_FOUND for a node
  // that is not a root), 0x10 / 0x20 the first root at or after (after) the
  // id, 0x100 / 0x200 the first or last. TK_ERR_ILLEGAL_OP for other flags;
  // TK_ERR_DATA_ERROR for an entry without its node.
  RCODE getDocument(TKUINT uiCollection, TKUINT uiFlags, TKUINT64 ui64DocumentId,
                    F_DOMNode **ppDocument);
  RCODE getFirstDocument(TKUINT uiCollection, F_DOMNode **ppDocument);
  RCODE getLastDocument(TKUINT uiCollection, F_DOMNode **ppDocument);
  // An attribute handle (read rule). TK_ERR_ILLEGAL_OP when the node is not
  // an element; DB_ERR_DOM_NOT_FOUND without the attribute.
  RCODE getAttribute(TKUINT uiCollection, TKUINT64 ui64ElementId, TKUINT uiAttrNameId,
                     F_DOMNode **ppAttr);
  // documentDone's work (update rule): a document on the changed-document
  // list is finished (a definition document through dictDocumentDone) and
  // logged; any other is nothing to do. A failure leaves it on the list.
  RCODE _documentDone(TKUINT uiCollection, TKUINT64 ui64DocumentId);
  RCODE documentDone(F_DOMNode *pNode);
  // Before a node of that type and name is made: DB_ERR_ELEMENT_PURGED /
  // DB_ERR_ATTRIBUTE_PURGED for a purged definition; the lookup's status;
  // TK_ERR_UNSUPPORTED for an unknown node type. An element's definition,
  // looked up for the check, goes to *pElementDef when one is given, so a
  // caller making the element need not look it up again.
  RCODE checkAndUpdateState(eDomNodeType eNodeType, TKUINT uiNameId,
                            F_AttrElmInfo *pElementDef = nullptr);
  // Records a changed version: flag 0x1 new, 0x4 keep its document off
  // the changed-document list. _updateNode: DB_ERR_READ_TRANS_UPDATE for
  // an existing node of id 0; DB_ERR_NODE_LIST_FULL.
  RCODE updateNode(F_CachedNode *pNode, TKUINT uiFlags);
  RCODE _updateNode(F_CachedNode *pNode, TKUINT uiFlags);
  // Whether an index component refers to the attribute.
  RCODE attrIsInIndexDef(TKUINT uiAttrNameId, bool *pbIsInIndexDef);
  // The encryption hooks of stored values. Every database of this system is
  // in limited mode: both return the database's limited-mode status
  // (DB_ERR_DB_NOT_ENCRYPTED), or DB_ERR_ENCRYPTION_UNAVAILABLE when none is
  // recorded; the bytes stay as they are.
  RCODE encryptData(TKUINT uiEncDefId, TKBYTE *pucIV, TKBYTE *pucBuffer, TKUINT uiBufferSize,
                    TKUINT uiDataLen, TKUINT *puiEncryptedLength);
  RCODE decryptData(TKUINT uiEncDefId, TKBYTE *pucIV, const void *pvInBuf, TKUINT uiInLen,
                    void *pvOutBuf, TKUINT uiOutBufSize);
  // The definition hook of a document of the dictionary collection that is
  // finished (bDeleting false) or deleted (true): document 1 (the
  // next-number record) is passed over; pending keys are applied, the
  // definition checked (checkDictDefInfo) and applied to the transaction's
  // private dictionary copy (F_Dict::updateDict). *puiRootNameId (may be
  // null) gets the definition kind, 0 for a document that is none. Every
  // failure is also the transaction's must-abort status.
  RCODE dictDocumentDone(TKUINT64 ui64DocumentId, bool bDeleting, TKUINT *puiRootNameId);

  // ---- Definition documents (documents layer, ambrox/dom/dictdefs.cpp,
  // dictcheck.cpp, dictops.cpp, sweep.cpp) ----
  // Reads an element (uiType 0xFFFFFE00) or attribute (0xFFFFFE01)
  // definition document: pInfo gets the root, name and namespace nodes
  // (counted), number, data type, state and item flags. Outside bOpening an
  // element without "UniqueSubElements" gains it ("no") and the engine-owned
  // attributes get their mode flags (not with bNoChange). TK_ERR_ILLEGAL_OP
  // for a root of another kind; the definition rules' statuses (0xD148,
  // 0xD149, 0xD14A, 0xD14E, 0xD14F, 0xD15D-0xD160, 0xD178, 0xD180,
  // 0xD181); the node reads' statuses.
  RCODE getElmAttrInfo(TKUINT uiType, TKUINT64 ui64DocId, F_AttrElmInfo *pInfo, bool bOpening,
                       bool bNoChange);
  // A collection definition: its name (UTF-16, the caller frees it with
  // f_free), number and encryption definition number. 0xD150, 0xD152,
  // 0xD163, 0xD164; the node reads' statuses.
  RCODE getCollectionDef(TKUINT64 ui64DocId, TKUINT16 **ppuzName, TKUINT *puiNum, TKUINT *puiEncId);
  // A prefix definition; the name goes into pDict's pool. 0xD170-0xD172.
  RCODE getPrefixDef(F_Dict *pDict, TKUINT64 ui64DocId, TKUINT16 **ppuzName, TKUINT *puiNum);
  // An encryption definition; the name goes into pDict's pool. 0xD145-0xD147,
  // 0xD152, 0xD165, 0xD166; this system has no cipher, so a definition that
  // passes its rules ends with the key object's DB_ERR_ENCRYPTION_UNAVAILABLE.
  RCODE getEncDefDef(F_Dict *pDict, TKUINT64 ui64DocId, TKUINT16 **ppuzName, TKUINT *puiNum,
                     TKUINT *puiKeySize);
  // An "Index" definition document's own attributes (ambrox/dom/dictindex.cpp):
  // the name (UTF-16, the caller frees it with f_free), number, collection
  // (0xFFFE when not given), language (the database's default when not
  // given), option and state bits, last document indexed (all ones for an
  // online index without one, else 0), encryption definition, and the
  // counted root (ppRoot may be null). Unless bOpening or bNoChange, a
  // missing "State" is added as "online"; unless bOpening, "State" is made
  // read-only and no-delete. 0xD150-0xD153, 0xD15B, 0xD161, 0xD162, 0xD149;
  // a collection name's lookup status; the node reads' statuses.
  RCODE getIndexDef(TKUINT64 ui64DocId, TKUINT16 **ppuzName, TKUINT *puiIndexNum,
                    TKUINT *puiCollectionNum, TKUINT *puiLanguage, TKUINT *puiFlags,
                    TKUINT64 *pui64LastDocIndexed, TKUINT *puiEncId, F_DOMNode **ppRoot,
                    bool bOpening, bool bNoChange);
  // One component element (uiKind 0xFFFFFE04 element, 0xFFFFFE05
  // attribute) into pIcd, which is then put in pIxd's key, data or context
  // list. Names resolve through the name index, then pDict's name table.
  // The component rules' statuses (0xD105, 0xD106, 0xD119, 0xD14B,
  // 0xD14E, 0xD14F, 0xD154-0xD158, 0xD15F, 0xD160, 0xD16E, 0xD16F,
  // 0xD173, 0xD174, 0xD17E, 0xD182-0xD185); the element or attribute
  // lookup's status.
  RCODE getIndexComponentDef(F_Dict *pDict, F_DOMNode *pNode, TKUINT uiKind, IXD *pIxd, ICD *pIcd);
  // Allocates the handle's table of one kind from the numbers the number
  // index holds and applies every definition of the kind up to 0xFFFF (an
  // element or attribute number above it clears the name table's
  // completeness flag: the rest are read on demand). Key retrieval's and
  // the updaters' statuses.
  RCODE dictReadDefs(TKUINT uiDictType);
  // Checks a definition document before it is applied: a missing number is
  // allocated and written back, a given one raises the counter; the
  // engine-owned attributes are protected; names and numbers must be
  // unique; deletions of element and attribute definitions only while
  // DBF_DICT_OVERRIDE is set; an "EncDef" is DB_ERR_DB_NOT_ENCRYPTED. An
  // index's "State" word is checked. *puiDictType 0 for a document that is no
  // definition; *puiDictNum 0 when nothing is to be applied.
  RCODE checkDictDefInfo(TKUINT64 ui64DocId, bool bDeleting, TKUINT *puiDictType,
                         TKUINT *puiDictNum);
  // The definition creates of the handle (see ambrox.h for their rules):
  // a definition document in collection 0xFFFF, finished so that the hook
  // checks, numbers and applies it. Own update transaction without one;
  // DB_ERR_READ_TRANS_UPDATE (and must-abort) in a read transaction; a
  // failure in the caller's transaction is its must-abort status.
  RCODE createElemOrAttrDef(bool bElement, bool bUnicode, const void *pvName,
                            const void *pvNamespace, TKUINT uiDataType, bool bUniqueChildElms,
                            TKUINT *puiNameId, F_DOMNode **ppDocumentNode);
  RCODE createPrefixDef(bool bUnicode, const void *pvPrefixName, TKUINT *puiPrefixNum);
  RCODE createEncDef(bool bUnicode, const void *pvEncType, const void *pvEncName, TKUINT uiKeySize,
                     TKUINT *puiEncDefNum);
  RCODE createCollectionDef(bool bUnicode, const void *pvCollectionName, TKUINT *puiCollectionNum,
                            TKUINT uiEncDefNum);
  // The root of the definition document of (type, number), counted.
  // Key retrieval's TK_ERR_NOT_FOUND; the node read's statuses.
  RCODE getDictionaryDefNode(TKUINT uiDictType, TKUINT uiDictNum, F_DOMNode **ppNode);
  // Moves an element or attribute definition between active, checking
  // and purge (the state word).
  RCODE changeItemStateInt(TKUINT uiDictType, TKUINT uiDictNum, const char *pszState);
  // The transaction that last asked for a sweep (one "Sweep" document per
  // transaction).
  TKUINT64 m_ui64SweepTransId = 0;
  // The dictionary sweep and its steps (see ambrox/dom/sweep.cpp).
  RCODE sweep(IF_Thread *pThread);

  // ---- The maintenance documents (dom/maintdocs.cpp) ----
  // The maintenance thread's walk and the replay of a block-chain-free
  // packet call it.
  // Frees up to uiMaxCount chain blocks named by the "Delete" document
  // ui64MaintDocId in the update transaction, one "BlockChain" after the
  // other: each freed chain's element goes, a partly freed one keeps the
  // chain's next address. A document with no "BlockChain" left is deleted
  // in the same call. The changes are not logged as such: one
  // block-chain-free packet (document, last start address, last next
  // address, count) records the call when it freed something.
  // ui32EndAddr (log replay; 0 when not given) is the next address the
  // original call ended at: the count freed must then equal uiMaxCount and
  // the last next address ui32EndAddr. Data-only chains freed with their
  // leaf entries are not counted. *puiCount (may be null) gets the chain
  // blocks freed (0 on failure).
  // TK_ERR_ILLEGAL_OP (0xC026) outside an update transaction or for a
  // maximum of 0; TK_ERR_DATA_ERROR (0xC022) for a chain without an address
  // or a replay that does not match; the document's lookup status
  // (DB_ERR_DOM_NOT_FOUND); the B-tree's, block and documents layer's
  // errors and the log's. Failures after the first change are also the
  // transaction's must-abort status.
  RCODE maintBlockChainFree(TKUINT64 ui64MaintDocId, TKUINT uiMaxCount, TKUINT32 ui32EndAddr,
                            TKUINT *puiCount);
};

// The documents layer's handle behind a storage handle. Every handle the
// engine makes is a full one (storage gets them from the factory registered
// above it), so the cast holds wherever the layers above run.
inline F_DocumentDb *ambDocumentDb(F_StorageDb *pDb) {
  return static_cast<F_DocumentDb *>(pDb);
}

// The dictionary's part of the holds of the database mutex that a
// transaction's steps share with it (storage/transsteps.h): take, publish
// and drop of the handle's version. One object for the process, no state.
IF_TransVersionWork *ambDictVersionWork();

// What this layer answers of storage's seam (the top's F_UpperLayers hands
// them out): the node cache as the cache budget's client (dom/upper_nodecache.cpp)
// and the directory of logical files over the dictionary versions
// (dom/upper_dict.cpp). One object each for the process, no state, never
// destroyed (the cache threads of a process that exits without shutting the
// engine down call them to the end).
IF_CacheBudgetClient *ambNodeCacheBudget();
IF_LFileDirectory *ambLFileDirectory();

// The bodies of the handle's name and definition lookups (see ambrox.h):
// strings in the width bUnicode names (UTF-16 when set, UTF-8 otherwise); a
// null namespace means none. Each returns the status the slot returns.
RCODE ambGetElementNameId(F_DocumentDb *pDb, bool bUnicode, const void *pvNamespace,
                          const void *pvName, TKUINT *puiNameId);
RCODE ambGetAttributeNameId(F_DocumentDb *pDb, bool bUnicode, const void *pvNamespace,
                            const void *pvName, TKUINT *puiNameId);
RCODE ambGetPrefixId(F_DocumentDb *pDb, bool bUnicode, const void *pvPrefix, TKUINT *puiPrefixNum);
RCODE ambGetEncDefId(F_DocumentDb *pDb, bool bUnicode, const void *pvEncDefName,
                     TKUINT *puiEncDefNum);
RCODE ambGetCollectionNumber(F_DocumentDb *pDb, bool bUnicode, const void *pvName,
                             TKUINT *puiCollectionNum);
RCODE ambGetIndexNumber(F_DocumentDb *pDb, bool bUnicode, const void *pvName, TKUINT *puiIndexNum);
RCODE ambGetDictionaryDef(F_DocumentDb *pDb, TKUINT uiDictType, TKUINT uiDictNum,
                          IF_DOMNode **ppDocumentNode);
// Name and namespace of a definition; the sizes are in/out (buffer size in,
// length out).
RCODE ambGetDictionaryName(F_DocumentDb *pDb, bool bUnicode, TKUINT uiDictType, TKUINT uiDictNum,
                           void *pvName, TKUINT *puiNameBufSize, void *pvNamespace,
                           TKUINT *puiNamespaceBufSize);
RCODE ambGetDataType(F_DocumentDb *pDb, TKUINT uiDictType, TKUINT uiNameId, TKUINT *puiDataType);
// Raises the next number of a definition type in the next-number record
// (F_Dict::setNextDictNum); a number below 2 does nothing.
// DB_ERR_NO_TRANS_ACTIVE (0xD120) without a transaction,
// DB_ERR_READ_TRANS_UPDATE (0xD116) in a read transaction, the
// transaction's must-abort status, the dictionary's status.
RCODE ambSetNextDictNum(F_DocumentDb *pDb, TKUINT uiDictType, TKUINT uiDictNumber);

#endif // AMBROX_DOM_DOCUMENTDB_H
