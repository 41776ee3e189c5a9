// The database handle's interface slots that are accessors or forwards, and
// the slots whose code comes with later work (TK_ERR_UNSUPPORTED until then).
#include "ambrox/storage/database.h"

#include "ambrox/storage/dbsystem.h"

#include <cstring>

namespace {
IF_UpperLayers *up() {
  return ambGetUpperLayers();
}

// Replaces a held status object, keeping one reference on the new one.
template <class T> void replaceHeld(T **ppHeld, T *pNew) {
  if (pNew) {
    pNew->AddRef();
  }
  if (*ppHeld) {
    (*ppHeld)->Release();
  }
  *ppHeld = pNew;
}
} // namespace

RCODE F_Db::checkState(const char *pszFileName, TKINT iLineNumber) {
  if (m_bMustClose && m_pDatabase) {
    m_pDatabase->logMustCloseReason(pszFileName, iLineNumber);
    return DB_ERR_MUST_CLOSE_DB;
  }
  return TK_OK;
}

TKUINT64 F_Db::getTransID() {
  if (m_eTransType != AMBX_NO_TRANS) {
    return m_ui64CurrTransID;
  }
  if ((m_uiFlags & DBF_HAS_DB_LOCK) && m_pDatabase) {
    return m_pDatabase->m_lastCommittedDbHdr.ui64CurrTransID;
  }
  return 0;
}

RCODE F_Db::transBegin(IF_Db *pDb) {
  return transBegin(static_cast<F_Db *>(pDb));
}

// ---- Forwards to the layers above ----

RCODE F_Db::indexStatus(TKUINT uiIndexNum, AMBX_INDEX_STATUS *pIndexStatus) {
  return up()->indexStatus(this, uiIndexNum, pIndexStatus);
}
RCODE F_Db::indexGetNext(TKUINT *puiIndexNum) {
  return up()->indexGetNext(this, puiIndexNum);
}
RCODE F_Db::indexSuspend(TKUINT uiIndexNum) {
  return up()->indexSuspend(this, uiIndexNum);
}
RCODE F_Db::indexResume(TKUINT uiIndexNum) {
  return up()->indexResume(this, uiIndexNum);
}
RCODE F_Db::keyRetrieve(TKUINT uiIndexNum, IF_DataVector *pSearchKey, TKUINT uiFlags,
                        IF_DataVector *pFoundKey) {
  return up()->keyRetrieve(this, uiIndexNum, pSearchKey, uiFlags, pFoundKey);
}
RCODE F_Db::changeItemState(TKUINT uiDictType, TKUINT uiDictNum, const char *pszState) {
  return up()->changeItemState(this, uiDictType, uiDictNum, pszState);
}
RCODE F_Db::createRootElement(TKUINT uiCollection, TKUINT uiNameId, IF_DOMNode **ppElementNode,
                              TKUINT64 *pui64NodeId) {
  return up()->createRootElement(this, uiCollection, uiNameId, ppElementNode, pui64NodeId);
}
RCODE F_Db::createDocument(TKUINT uiCollection, IF_DOMNode **ppDocument, TKUINT64 *pui64NodeId) {
  return up()->createDocument(this, uiCollection, ppDocument, pui64NodeId);
}
RCODE F_Db::getFirstDocument(TKUINT uiCollection, IF_DOMNode **ppDocument) {
  return up()->getFirstDocument(this, uiCollection, ppDocument);
}
RCODE F_Db::getLastDocument(TKUINT uiCollection, IF_DOMNode **ppDocument) {
  return up()->getLastDocument(this, uiCollection, ppDocument);
}
RCODE F_Db::getDocument(TKUINT uiCollection, TKUINT uiFlags, TKUINT64 ui64DocumentId,
                        IF_DOMNode **ppDocument) {
  return up()->getDocument(this, uiCollection, uiFlags, ui64DocumentId, ppDocument);
}
RCODE F_Db::documentDone(TKUINT uiCollection, TKUINT64 ui64DocumentId) {
  return up()->documentDone(this, uiCollection, ui64DocumentId);
}
RCODE F_Db::documentDone(IF_DOMNode *pDocument) {
  return up()->documentDoneNode(this, pDocument);
}

// Element flag, Unicode flag, name and namespace, data type,
// unique-children flag.
RCODE F_Db::createElementDef(const char *pszNamespaceURI, const char *pszElementName,
                             TKUINT uiDataType, TKUINT *puiElementNameId,
                             IF_DOMNode **ppDocumentNode) {
  return up()->createElemOrAttrDef(this, true, false, pszElementName, pszNamespaceURI, uiDataType,
                                   false, puiElementNameId,
                                   reinterpret_cast<F_DOMNode **>(ppDocumentNode));
}
RCODE F_Db::createElementDef(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzElementName,
                             TKUINT uiDataType, TKUINT *puiElementNameId,
                             IF_DOMNode **ppDocumentNode) {
  return up()->createElemOrAttrDef(this, true, true, puzElementName, puzNamespaceURI, uiDataType,
                                   false, puiElementNameId,
                                   reinterpret_cast<F_DOMNode **>(ppDocumentNode));
}
RCODE F_Db::createUniqueElmDef(const char *pszNamespaceURI, const char *pszElementName,
                               TKUINT *puiElementNameId, IF_DOMNode **ppDocumentNode) {
  return up()->createElemOrAttrDef(this, true, false, pszElementName, pszNamespaceURI, 0, true,
                                   puiElementNameId,
                                   reinterpret_cast<F_DOMNode **>(ppDocumentNode));
}
RCODE F_Db::createUniqueElmDef(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzElementName,
                               TKUINT *puiElementNameId, IF_DOMNode **ppDocumentNode) {
  return up()->createElemOrAttrDef(this, true, true, puzElementName, puzNamespaceURI, 0, true,
                                   puiElementNameId,
                                   reinterpret_cast<F_DOMNode **>(ppDocumentNode));
}
RCODE F_Db::getElementNameId(const char *pszNamespaceURI, const char *pszElementName,
                             TKUINT *puiElementNameId) {
  return up()->getElementNameId(this, false, pszNamespaceURI, pszElementName, puiElementNameId);
}
RCODE F_Db::getElementNameId(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzElementName,
                             TKUINT *puiElementNameId) {
  return up()->getElementNameId(this, true, puzNamespaceURI, puzElementName, puiElementNameId);
}
RCODE F_Db::createAttributeDef(const char *pszNamespaceURI, const char *pszAttributeName,
                               TKUINT uiDataType, TKUINT *puiAttributeNameId,
                               IF_DOMNode **ppDocumentNode) {
  return up()->createElemOrAttrDef(this, false, false, pszAttributeName, pszNamespaceURI,
                                   uiDataType, false, puiAttributeNameId,
                                   reinterpret_cast<F_DOMNode **>(ppDocumentNode));
}
RCODE F_Db::createAttributeDef(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzAttributeName,
                               TKUINT uiDataType, TKUINT *puiAttributeNameId,
                               IF_DOMNode **ppDocumentNode) {
  return up()->createElemOrAttrDef(this, false, true, puzAttributeName, puzNamespaceURI, uiDataType,
                                   false, puiAttributeNameId,
                                   reinterpret_cast<F_DOMNode **>(ppDocumentNode));
}
RCODE F_Db::getAttributeNameId(const char *pszNamespaceURI, const char *pszAttributeName,
                               TKUINT *puiAttributeNameId) {
  return up()->getAttributeNameId(this, false, pszNamespaceURI, pszAttributeName,
                                  puiAttributeNameId);
}
RCODE F_Db::getAttributeNameId(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzAttributeName,
                               TKUINT *puiAttributeNameId) {
  return up()->getAttributeNameId(this, true, puzNamespaceURI, puzAttributeName,
                                  puiAttributeNameId);
}
RCODE F_Db::createPrefixDef(const char *pszPrefixName, TKUINT *puiPrefixNumber) {
  return up()->createPrefixDef(this, false, pszPrefixName, puiPrefixNumber);
}
RCODE F_Db::createPrefixDef(const TKUINT16 *puzPrefixName, TKUINT *puiPrefixNumber) {
  return up()->createPrefixDef(this, true, puzPrefixName, puiPrefixNumber);
}
RCODE F_Db::getPrefixId(const char *pszPrefixName, TKUINT *puiPrefixNumber) {
  return up()->getPrefixId(this, false, pszPrefixName, puiPrefixNumber);
}
RCODE F_Db::getPrefixId(const TKUINT16 *puzPrefixName, TKUINT *puiPrefixNumber) {
  return up()->getPrefixId(this, true, puzPrefixName, puiPrefixNumber);
}
RCODE F_Db::createEncDef(const char *pszEncType, const char *pszEncName, TKUINT uiKeySize,
                         TKUINT *puiEncDefNumber) {
  return up()->createEncDef(this, false, pszEncType, pszEncName, uiKeySize, puiEncDefNumber);
}
RCODE F_Db::createEncDef(const TKUINT16 *puzEncType, const TKUINT16 *puzEncName, TKUINT uiKeySize,
                         TKUINT *puiEncDefNumber) {
  return up()->createEncDef(this, true, puzEncType, puzEncName, uiKeySize, puiEncDefNumber);
}
RCODE F_Db::getEncDefId(const char *pszEncDefName, TKUINT *puiEncDefNumber) {
  return up()->getEncDefId(this, false, pszEncDefName, puiEncDefNumber);
}
RCODE F_Db::getEncDefId(const TKUINT16 *puzEncDefName, TKUINT *puiEncDefNumber) {
  return up()->getEncDefId(this, true, puzEncDefName, puiEncDefNumber);
}
RCODE F_Db::createCollectionDef(const char *pszCollectionName, TKUINT *puiCollectionNumber,
                                TKUINT uiEncNumber) {
  return up()->createCollectionDef(this, false, pszCollectionName, puiCollectionNumber,
                                   uiEncNumber);
}
RCODE F_Db::createCollectionDef(const TKUINT16 *puzCollectionName, TKUINT *puiCollectionNumber,
                                TKUINT uiEncNumber) {
  return up()->createCollectionDef(this, true, puzCollectionName, puiCollectionNumber, uiEncNumber);
}
RCODE F_Db::getCollectionNumber(const char *pszCollectionName, TKUINT *puiCollectionNumber) {
  return up()->getCollectionNumber(this, false, pszCollectionName, puiCollectionNumber);
}
RCODE F_Db::getCollectionNumber(const TKUINT16 *puzCollectionName, TKUINT *puiCollectionNumber) {
  return up()->getCollectionNumber(this, true, puzCollectionName, puiCollectionNumber);
}
RCODE F_Db::getIndexNumber(const char *pszIndexName, TKUINT *puiIndexNumber) {
  return up()->getIndexNumber(this, false, pszIndexName, puiIndexNumber);
}
RCODE F_Db::getIndexNumber(const TKUINT16 *puzIndexName, TKUINT *puiIndexNumber) {
  return up()->getIndexNumber(this, true, puzIndexName, puiIndexNumber);
}
RCODE F_Db::getDictionaryDef(TKUINT uiDictType, TKUINT uiDictNumber, IF_DOMNode **ppDocumentNode) {
  return up()->getDictionaryDef(this, uiDictType, uiDictNumber, ppDocumentNode);
}
RCODE F_Db::getDictionaryName(TKUINT uiDictType, TKUINT uiDictNumber, char *pszName,
                              TKUINT *puiNameBufSize, char *pszNamespace,
                              TKUINT *puiNamespaceBufSize) {
  return up()->getDictionaryName(this, false, uiDictType, uiDictNumber, pszName, puiNameBufSize,
                                 pszNamespace, puiNamespaceBufSize);
}
RCODE F_Db::getDictionaryName(TKUINT uiDictType, TKUINT uiDictNumber, TKUINT16 *puzName,
                              TKUINT *puiNameBufSize, TKUINT16 *puzNamespace,
                              TKUINT *puiNamespaceBufSize) {
  return up()->getDictionaryName(this, true, uiDictType, uiDictNumber, puzName, puiNameBufSize,
                                 puzNamespace, puiNamespaceBufSize);
}
RCODE F_Db::getNode(TKUINT uiCollection, TKUINT64 ui64NodeId, IF_DOMNode **ppNode) {
  // Exact match only.
  return up()->getNode(this, uiCollection, ui64NodeId, 64, reinterpret_cast<F_DOMNode **>(ppNode));
}
RCODE F_Db::getAttribute(TKUINT uiCollection, TKUINT64 ui64ElementId, TKUINT uiAttrName,
                         IF_DOMNode **ppNode) {
  return up()->getAttribute(this, uiCollection, ui64ElementId, uiAttrName, ppNode);
}
RCODE F_Db::getDataType(TKUINT uiDictType, TKUINT uiNameId, TKUINT *puiDataType) {
  return up()->getDataType(this, uiDictType, uiNameId, puiDataType);
}
RCODE F_Db::import(IF_IStream *pIStream, TKUINT uiCollection, IF_DOMNode *pNodeToLinkTo,
                   TKUINT uiInsertLocation, AMBX_IMPORT_STATS *pImportStats) {
  return up()->importXML(this, pIStream, uiCollection, pNodeToLinkTo, uiInsertLocation,
                         pImportStats);
}
RCODE F_Db::importDocument(IF_IStream *ifpStream, TKUINT uiCollection, IF_DOMNode **ppDocumentNode,
                           AMBX_IMPORT_STATS *pImportStats) {
  return up()->importDocument(this, ifpStream, uiCollection, ppDocumentNode, pImportStats);
}
RCODE F_Db::exportXML(IF_DOMNode *pStartNode, IF_OStream *pOStream, TKUINT uiFormat) {
  return up()->exportXML(this, pStartNode, pOStream, uiFormat);
}

// ---- Accessors ----

void F_Db::setFileExtendSize(TKUINT uiFileExtendSize) {
  m_pDatabase->m_uiFileExtendSize.store(uiFileExtendSize, std::memory_order_relaxed);
}
TKUINT F_Db::getFileExtendSize() {
  return m_pDatabase->m_uiFileExtendSize.load(std::memory_order_relaxed);
}
void F_Db::setDeleteStatusObject(IF_DeleteStatus *pDeleteStatus) {
  replaceHeld(reinterpret_cast<F_Object **>(&m_pDeleteStatus),
              reinterpret_cast<F_Object *>(pDeleteStatus));
}
void F_Db::setCommitClientObject(IF_CommitClient *pCommitClient) {
  replaceHeld(reinterpret_cast<F_Object **>(&m_pCommitClient),
              reinterpret_cast<F_Object *>(pCommitClient));
}
void F_Db::setIndexingClientObject(IF_IxClient *pIxClient) {
  replaceHeld(reinterpret_cast<F_Object **>(&m_pIxClient), reinterpret_cast<F_Object *>(pIxClient));
}
void F_Db::setIndexingStatusObject(IF_IxStatus *pIxStatus) {
  replaceHeld(reinterpret_cast<F_Object **>(&m_pIxStatus), reinterpret_cast<F_Object *>(pIxStatus));
}
TKUINT F_Db::getDbVersion() {
  return m_pDatabase->m_lastCommittedDbHdr.ui32DbVersion;
}
TKUINT F_Db::getBlockSize() {
  return m_pDatabase->m_uiBlockSize;
}
TKUINT F_Db::getDefaultLanguage() {
  return m_pDatabase->m_uiDefaultLanguage;
}
RCODE F_Db::getDbControlFileName(char *pszControlFileName, TKUINT uiControlFileBufSize) {
  const char *pszPath = m_pDatabase->m_pszDbPath ? m_pDatabase->m_pszDbPath : "";
  const size_t uiLen = strlen(pszPath);
  if (uiLen < uiControlFileBufSize) {
    memcpy(pszControlFileName, pszPath, uiLen + 1);
    return TK_OK;
  }
  if (uiControlFileBufSize) {
    memcpy(pszControlFileName, pszPath, uiControlFileBufSize - 1);
    pszControlFileName[uiControlFileBufSize - 1] = 0;
  }
  return DB_ERR_BUFFER_OVERFLOW;
}
