// The database handle the engine hands out: the top of the handle chain
// F_StorageDb < F_DocumentDb < F_IndexDb < F_Db. Each class below holds its
// own layer's per-handle state; this one implements the interface slots
// owned by the layers above storage by calling them directly, so a request
// enters at the top and only ever goes down.
#ifndef AMBROX_DB_DB_H
#define AMBROX_DB_DB_H

#include "ambrox/query/indexdb.h"

class F_Db : public F_IndexDb {
public:
  // A handle on pDatabase (null until the open links it).
  explicit F_Db(F_Database *pDatabase) : F_IndexDb(pDatabase) {}
  // Closes the handle while every layer's part of it is still alive.
  ~F_Db() override;

  // The layers' own forms of these names stay callable beside the slots.
  using F_IndexDb::createCollectionDef;
  using F_IndexDb::createEncDef;
  using F_IndexDb::createPrefixDef;
  using F_IndexDb::documentDone;
  using F_IndexDb::getAttribute;
  using F_IndexDb::getDocument;
  using F_IndexDb::getFirstDocument;
  using F_IndexDb::getLastDocument;
  using F_IndexDb::getNode;

  // ---- Transactions (ambrox/db/dbtrans.cpp) ----
  // The doors of F_StorageDb, which storage's interface slots (transBegin,
  // transCommit, transAbort) and its own callers (implicit transactions,
  // the replay, checkpoints, close) enter alike. Each runs storage's steps
  // with the documents and index layers' work between them, in the order
  // and under the mutex holds of a whole transaction.
  RCODE beginTrans(eDbTransType eTransType, TKUINT uiMaxLockWait, TKUINT uiFlags,
                   AMBX_DB_HDR *pDbHdr) override;
  RCODE beginTrans(F_StorageDb *pDb) override;
  RCODE commitTrans(TKUINT32 ui32NewLogicalEOF, bool bForceCheckpoint, bool *pbEmpty) override;
  RCODE abortTrans(bool bOkToLogAbort = true) override;
  void unlinkFromTransList(bool bCommitting) override;

  // ---- IF_Db slots of the documents and index layers (see ambrox.h) ----
  RCODE indexStatus(TKUINT uiIndexNum, AMBX_INDEX_STATUS *pIndexStatus) override;
  RCODE indexGetNext(TKUINT *puiIndexNum) override;
  RCODE indexSuspend(TKUINT uiIndexNum) override;
  RCODE indexResume(TKUINT uiIndexNum) override;
  RCODE keyRetrieve(TKUINT uiIndexNum, IF_DataVector *pSearchKey, TKUINT uiFlags,
                    IF_DataVector *pFoundKey) override;
  RCODE changeItemState(TKUINT uiDictType, TKUINT uiDictNum, const char *pszState) override;
  RCODE createRootElement(TKUINT uiCollection, TKUINT uiNameId, IF_DOMNode **ppElementNode,
                          TKUINT64 *pui64NodeId) override;
  RCODE createDocument(TKUINT uiCollection, IF_DOMNode **ppDocument,
                       TKUINT64 *pui64NodeId) override;
  RCODE getFirstDocument(TKUINT uiCollection, IF_DOMNode **ppDocument) override;
  RCODE getLastDocument(TKUINT uiCollection, IF_DOMNode **ppDocument) override;
  RCODE getDocument(TKUINT uiCollection, TKUINT uiFlags, TKUINT64 ui64DocumentId,
                    IF_DOMNode **ppDocument) override;
  RCODE documentDone(TKUINT uiCollection, TKUINT64 ui64DocumentId) override;
  RCODE documentDone(IF_DOMNode *pDocument) override;
  RCODE createElementDef(const char *pszNamespaceURI, const char *pszElementName, TKUINT uiDataType,
                         TKUINT *puiElementNameId, IF_DOMNode **ppDocumentNode) override;
  RCODE createElementDef(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzElementName,
                         TKUINT uiDataType, TKUINT *puiElementNameId,
                         IF_DOMNode **ppDocumentNode) override;
  RCODE createUniqueElmDef(const char *pszNamespaceURI, const char *pszElementName,
                           TKUINT *puiElementNameId, IF_DOMNode **ppDocumentNode) override;
  RCODE createUniqueElmDef(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzElementName,
                           TKUINT *puiElementNameId, IF_DOMNode **ppDocumentNode) override;
  RCODE getElementNameId(const char *pszNamespaceURI, const char *pszElementName,
                         TKUINT *puiElementNameId) override;
  RCODE getElementNameId(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzElementName,
                         TKUINT *puiElementNameId) override;
  RCODE createAttributeDef(const char *pszNamespaceURI, const char *pszAttributeName,
                           TKUINT uiDataType, TKUINT *puiAttributeNameId,
                           IF_DOMNode **ppDocumentNode) override;
  RCODE createAttributeDef(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzAttributeName,
                           TKUINT uiDataType, TKUINT *puiAttributeNameId,
                           IF_DOMNode **ppDocumentNode) override;
  RCODE getAttributeNameId(const char *pszNamespaceURI, const char *pszAttributeName,
                           TKUINT *puiAttributeNameId) override;
  RCODE getAttributeNameId(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzAttributeName,
                           TKUINT *puiAttributeNameId) override;
  RCODE createPrefixDef(const char *pszPrefixName, TKUINT *puiPrefixNumber) override;
  RCODE createPrefixDef(const TKUINT16 *puzPrefixName, TKUINT *puiPrefixNumber) override;
  RCODE getPrefixId(const char *pszPrefixName, TKUINT *puiPrefixNumber) override;
  RCODE getPrefixId(const TKUINT16 *puzPrefixName, TKUINT *puiPrefixNumber) override;
  RCODE createEncDef(const char *pszEncType, const char *pszEncName, TKUINT uiKeySize,
                     TKUINT *puiEncDefNumber) override;
  RCODE createEncDef(const TKUINT16 *puzEncType, const TKUINT16 *puzEncName, TKUINT uiKeySize,
                     TKUINT *puiEncDefNumber) override;
  RCODE getEncDefId(const char *pszEncDefName, TKUINT *puiEncDefNumber) override;
  RCODE getEncDefId(const TKUINT16 *puzEncDefName, TKUINT *puiEncDefNumber) override;
  RCODE createCollectionDef(const char *pszCollectionName, TKUINT *puiCollectionNumber,
                            TKUINT uiEncNumber) override;
  RCODE createCollectionDef(const TKUINT16 *puzCollectionName, TKUINT *puiCollectionNumber,
                            TKUINT uiEncNumber) override;
  RCODE getCollectionNumber(const char *pszCollectionName, TKUINT *puiCollectionNumber) override;
  RCODE getCollectionNumber(const TKUINT16 *puzCollectionName,
                            TKUINT *puiCollectionNumber) override;
  RCODE getIndexNumber(const char *pszIndexName, TKUINT *puiIndexNumber) override;
  RCODE getIndexNumber(const TKUINT16 *puzIndexName, TKUINT *puiIndexNumber) override;
  RCODE getDictionaryDef(TKUINT uiDictType, TKUINT uiDictNumber,
                         IF_DOMNode **ppDocumentNode) override;
  RCODE getDictionaryName(TKUINT uiDictType, TKUINT uiDictNumber, char *pszName,
                          TKUINT *puiNameBufSize, char *pszNamespace,
                          TKUINT *puiNamespaceBufSize) override;
  RCODE getDictionaryName(TKUINT uiDictType, TKUINT uiDictNumber, TKUINT16 *puzName,
                          TKUINT *puiNameBufSize, TKUINT16 *puzNamespace,
                          TKUINT *puiNamespaceBufSize) override;
  RCODE getNode(TKUINT uiCollection, TKUINT64 ui64NodeId, IF_DOMNode **ppNode) override;
  RCODE getAttribute(TKUINT uiCollection, TKUINT64 ui64ElementId, TKUINT uiAttrName,
                     IF_DOMNode **ppNode) override;
  RCODE getDataType(TKUINT uiDictType, TKUINT uiNameId, TKUINT *puiDataType) override;
  RCODE setNextDictNum(TKUINT uiDictType, TKUINT uiDictNumber) override;
  RCODE import(IF_IStream *pIStream, TKUINT uiCollection, IF_DOMNode *pNodeToLinkTo,
               TKUINT uiInsertLocation, AMBX_IMPORT_STATS *pImportStats) override;
  RCODE importDocument(IF_IStream *ifpStream, TKUINT uiCollection, IF_DOMNode **ppDocumentNode,
                       AMBX_IMPORT_STATS *pImportStats) override;
  RCODE exportXML(IF_DOMNode *pStartNode, IF_OStream *pOStream, TKUINT uiFormat) override;
};

#endif // AMBROX_DB_DB_H
