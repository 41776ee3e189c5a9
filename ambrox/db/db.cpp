// The handle's interface slots owned by the documents and index layers:
// each calls its layer directly.
#include "ambrox/db/db.h"

#include "ambrox/dom/nodecache.h"
#include "ambrox/dom/xmlexport.h"
#include "ambrox/dom/xmlimport.h"

// Turns interface calls on a database handle into calls on the document, index, dictionary and XML
// code, and closes the handle when it is destroyed. The slots mostly reshape arguments: node
// results are cast from IF_DOMNode to F_DOMNode pointers where the layer below wants its own type,
// and the char and TKUINT16 forms of a name call meet in one function, told apart by a bool that
// is false for char and true for TKUINT16. Return codes come back to the caller unchanged. No slot
// here begins or ends a transaction itself.
F_Db::~F_Db() {
  // Storage's close aborts a running transaction, which reaches the key
  // references and the node cache through this handle: it runs here, while
  // the parts of the layers above are alive (the base destructors find the
  // handle closed).
  releaseCachedBTree(true);
  // While this body runs, a virtual call on the handle still resolves to F_Db, so an abort begun
  // by the close goes through F_Db::abortTrans with its document and index steps. From a base
  // destructor the same call would get the base class's version.
  closeHandle();
  // Comes after the close because the abort inside it may still work on the key references.
  releaseKrefMemory();
}

RCODE F_Db::indexStatus(TKUINT uiIndexNum, AMBX_INDEX_STATUS *pIndexStatus) {
  return indexStatusOf(uiIndexNum, pIndexStatus);
}
RCODE F_Db::indexGetNext(TKUINT *puiIndexNum) {
  return indexGetNextOf(puiIndexNum);
}
RCODE F_Db::indexSuspend(TKUINT uiIndexNum) {
  return indexSuspendOf(uiIndexNum);
}
RCODE F_Db::indexResume(TKUINT uiIndexNum) {
  return indexResumeOf(uiIndexNum);
}
RCODE F_Db::keyRetrieve(TKUINT uiIndexNum, IF_DataVector *pSearchKey, TKUINT uiFlags,
                        IF_DataVector *pFoundKey) {
  return retrieveKey(uiIndexNum, pSearchKey, uiFlags, pFoundKey);
}
RCODE F_Db::changeItemState(TKUINT uiDictType, TKUINT uiDictNum, const char *pszState) {
  return changeItemStateInt(uiDictType, uiDictNum, pszState);
}
// Shares createUserRoot with createDocument; the node type and the name id are what set the two
// apart.
RCODE F_Db::createRootElement(TKUINT uiCollection, TKUINT uiNameId, IF_DOMNode **ppElementNode,
                              TKUINT64 *pui64NodeId) {
  // The cast makes the callee store an F_DOMNode pointer straight into the caller's IF_DOMNode
  // variable, with no address adjustment. This holds only while the IF_DOMNode part lies at the
  // very start of F_DOMNode; the compiler won't report a change of base order that breaks it. The
  // other reinterpret_casts of node results rest on the same rule.
  return createUserRoot(uiCollection, uiNameId, ELEMENT_NODE,
                        reinterpret_cast<F_DOMNode **>(ppElementNode), pui64NodeId);
}
RCODE F_Db::createDocument(TKUINT uiCollection, IF_DOMNode **ppDocument, TKUINT64 *pui64NodeId) {
  // 0 fills the place of the name id, which only the root element form gets from its caller.
  return createUserRoot(uiCollection, 0, DOCUMENT_NODE, reinterpret_cast<F_DOMNode **>(ppDocument),
                        pui64NodeId);
}
RCODE F_Db::getFirstDocument(TKUINT uiCollection, IF_DOMNode **ppDocument) {
  // The qualified call is bound to the documents layer's form, which takes an F_DOMNode pointer.
  // An unqualified call given ppDocument as it came would select this slot again and recurse
  // without end.
  return F_DocumentDb::getFirstDocument(uiCollection, reinterpret_cast<F_DOMNode **>(ppDocument));
}
RCODE F_Db::getLastDocument(TKUINT uiCollection, IF_DOMNode **ppDocument) {
  return F_DocumentDb::getLastDocument(uiCollection, reinterpret_cast<F_DOMNode **>(ppDocument));
}
RCODE F_Db::getDocument(TKUINT uiCollection, TKUINT uiFlags, TKUINT64 ui64DocumentId,
                        IF_DOMNode **ppDocument) {
  return F_DocumentDb::getDocument(uiCollection, uiFlags, ui64DocumentId,
                                   reinterpret_cast<F_DOMNode **>(ppDocument));
}
RCODE F_Db::documentDone(TKUINT uiCollection, TKUINT64 ui64DocumentId) {
  return _documentDone(uiCollection, ui64DocumentId);
}
RCODE F_Db::documentDone(IF_DOMNode *pDocument) {
  // A null pointer would stay null through the static_cast below, so it is turned away before the
  // documents layer can see it.
  if (!pDocument) {
    return TK_ERR_INVALID_PARM;
  }
  // Here the node pointer itself is converted, not a pointer to it, so static_cast can do the job.
  // It checks nothing at run time: the node must really be an F_DOMNode.
  return F_DocumentDb::documentDone(static_cast<F_DOMNode *>(pDocument));
}
RCODE F_Db::createElementDef(const char *pszNamespaceURI, const char *pszElementName,
                             TKUINT uiDataType, TKUINT *puiElementNameId,
                             IF_DOMNode **ppDocumentNode) {
  // The leading flags say element (true) and char names (false); the one after the data type asks
  // for a unique definition. The name goes before the namespace, the reverse of this slot's own
  // order. Both have the same type, so the compiler would accept them swapped.
  return createElemOrAttrDef(true, false, pszElementName, pszNamespaceURI, uiDataType, false,
                             puiElementNameId, reinterpret_cast<F_DOMNode **>(ppDocumentNode));
}
RCODE F_Db::createElementDef(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzElementName,
                             TKUINT uiDataType, TKUINT *puiElementNameId,
                             IF_DOMNode **ppDocumentNode) {
  return createElemOrAttrDef(true, true, puzElementName, puzNamespaceURI, uiDataType, false,
                             puiElementNameId, reinterpret_cast<F_DOMNode **>(ppDocumentNode));
}
RCODE F_Db::createUniqueElmDef(const char *pszNamespaceURI, const char *pszElementName,
                               TKUINT *puiElementNameId, IF_DOMNode **ppDocumentNode) {
  // The caller has no data type to give, so 0 is passed, and the flag after it is true. These two
  // arguments are the whole difference from createElementDef.
  return createElemOrAttrDef(true, false, pszElementName, pszNamespaceURI, 0, true,
                             puiElementNameId, reinterpret_cast<F_DOMNode **>(ppDocumentNode));
}
RCODE F_Db::createUniqueElmDef(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzElementName,
                               TKUINT *puiElementNameId, IF_DOMNode **ppDocumentNode) {
  return createElemOrAttrDef(true, true, puzElementName, puzNamespaceURI, 0, true, puiElementNameId,
                             reinterpret_cast<F_DOMNode **>(ppDocumentNode));
}
RCODE F_Db::getElementNameId(const char *pszNamespaceURI, const char *pszElementName,
                             TKUINT *puiElementNameId) {
  // Unlike the create call, the lookup takes the namespace first and then the name, so arguments
  // can't be copied from one to the other without reordering.
  return ambGetElementNameId(this, false, pszNamespaceURI, pszElementName, puiElementNameId);
}
RCODE F_Db::getElementNameId(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzElementName,
                             TKUINT *puiElementNameId) {
  return ambGetElementNameId(this, true, puzNamespaceURI, puzElementName, puiElementNameId);
}
RCODE F_Db::createAttributeDef(const char *pszNamespaceURI, const char *pszAttributeName,
                               TKUINT uiDataType, TKUINT *puiAttributeNameId,
                               IF_DOMNode **ppDocumentNode) {
  // Only the first flag differs from the element form. For example, namespace "urn:x" and name
  // "id" go down as (false, false, "id", "urn:x", uiDataType, false, ...).
  return createElemOrAttrDef(false, false, pszAttributeName, pszNamespaceURI, uiDataType, false,
                             puiAttributeNameId, reinterpret_cast<F_DOMNode **>(ppDocumentNode));
}
RCODE F_Db::createAttributeDef(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzAttributeName,
                               TKUINT uiDataType, TKUINT *puiAttributeNameId,
                               IF_DOMNode **ppDocumentNode) {
  return createElemOrAttrDef(false, true, puzAttributeName, puzNamespaceURI, uiDataType, false,
                             puiAttributeNameId, reinterpret_cast<F_DOMNode **>(ppDocumentNode));
}
RCODE F_Db::getAttributeNameId(const char *pszNamespaceURI, const char *pszAttributeName,
                               TKUINT *puiAttributeNameId) {
  return ambGetAttributeNameId(this, false, pszNamespaceURI, pszAttributeName, puiAttributeNameId);
}
RCODE F_Db::getAttributeNameId(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzAttributeName,
                               TKUINT *puiAttributeNameId) {
  return ambGetAttributeNameId(this, true, puzNamespaceURI, puzAttributeName, puiAttributeNameId);
}
RCODE F_Db::createPrefixDef(const char *pszPrefixName, TKUINT *puiPrefixNumber) {
  // The extra bool selects the three-argument form of the base class. That form is visible only
  // through the using-declaration in db.h; without it the two overloads of this class would hide
  // it and the call would not compile. createEncDef and createCollectionDef depend on the same
  // arrangement.
  return createPrefixDef(false, pszPrefixName, puiPrefixNumber);
}
RCODE F_Db::createPrefixDef(const TKUINT16 *puzPrefixName, TKUINT *puiPrefixNumber) {
  return createPrefixDef(true, puzPrefixName, puiPrefixNumber);
}
RCODE F_Db::getPrefixId(const char *pszPrefixName, TKUINT *puiPrefixNumber) {
  return ambGetPrefixId(this, false, pszPrefixName, puiPrefixNumber);
}
RCODE F_Db::getPrefixId(const TKUINT16 *puzPrefixName, TKUINT *puiPrefixNumber) {
  return ambGetPrefixId(this, true, puzPrefixName, puiPrefixNumber);
}
RCODE F_Db::createEncDef(const char *pszEncType, const char *pszEncName, TKUINT uiKeySize,
                         TKUINT *puiEncDefNumber) {
  // Five arguments reach the base form, while the slots have four, so this can't call itself.
  return createEncDef(false, pszEncType, pszEncName, uiKeySize, puiEncDefNumber);
}
RCODE F_Db::createEncDef(const TKUINT16 *puzEncType, const TKUINT16 *puzEncName, TKUINT uiKeySize,
                         TKUINT *puiEncDefNumber) {
  return createEncDef(true, puzEncType, puzEncName, uiKeySize, puiEncDefNumber);
}
RCODE F_Db::getEncDefId(const char *pszEncDefName, TKUINT *puiEncDefNumber) {
  // The lookup goes by name alone; the encryption type given to createEncDef plays no part in the
  // call.
  return ambGetEncDefId(this, false, pszEncDefName, puiEncDefNumber);
}
RCODE F_Db::getEncDefId(const TKUINT16 *puzEncDefName, TKUINT *puiEncDefNumber) {
  return ambGetEncDefId(this, true, puzEncDefName, puiEncDefNumber);
}
RCODE F_Db::createCollectionDef(const char *pszCollectionName, TKUINT *puiCollectionNumber,
                                TKUINT uiEncNumber) {
  // The new flag goes in front and the other arguments keep their order, with uiEncNumber passed
  // on as given.
  return createCollectionDef(false, pszCollectionName, puiCollectionNumber, uiEncNumber);
}
RCODE F_Db::createCollectionDef(const TKUINT16 *puzCollectionName, TKUINT *puiCollectionNumber,
                                TKUINT uiEncNumber) {
  return createCollectionDef(true, puzCollectionName, puiCollectionNumber, uiEncNumber);
}
RCODE F_Db::getCollectionNumber(const char *pszCollectionName, TKUINT *puiCollectionNumber) {
  return ambGetCollectionNumber(this, false, pszCollectionName, puiCollectionNumber);
}
RCODE F_Db::getCollectionNumber(const TKUINT16 *puzCollectionName, TKUINT *puiCollectionNumber) {
  return ambGetCollectionNumber(this, true, puzCollectionName, puiCollectionNumber);
}
RCODE F_Db::getIndexNumber(const char *pszIndexName, TKUINT *puiIndexNumber) {
  return ambGetIndexNumber(this, false, pszIndexName, puiIndexNumber);
}
RCODE F_Db::getIndexNumber(const TKUINT16 *puzIndexName, TKUINT *puiIndexNumber) {
  return ambGetIndexNumber(this, true, puzIndexName, puiIndexNumber);
}
RCODE F_Db::getDictionaryDef(TKUINT uiDictType, TKUINT uiDictNumber, IF_DOMNode **ppDocumentNode) {
  // No cast is needed, as this function takes the interface's own pointer type.
  return ambGetDictionaryDef(this, uiDictType, uiDictNumber, ppDocumentNode);
}
RCODE F_Db::getDictionaryName(TKUINT uiDictType, TKUINT uiDictNumber, char *pszName,
                              TKUINT *puiNameBufSize, char *pszNamespace,
                              TKUINT *puiNamespaceBufSize) {
  // The one flag covers both buffers, so name and namespace are in the same character width. Each
  // has its own size pointer, and the pairs must stay together.
  return ambGetDictionaryName(this, false, uiDictType, uiDictNumber, pszName, puiNameBufSize,
                              pszNamespace, puiNamespaceBufSize);
}
RCODE F_Db::getDictionaryName(TKUINT uiDictType, TKUINT uiDictNumber, TKUINT16 *puzName,
                              TKUINT *puiNameBufSize, TKUINT16 *puzNamespace,
                              TKUINT *puiNamespaceBufSize) {
  return ambGetDictionaryName(this, true, uiDictType, uiDictNumber, puzName, puiNameBufSize,
                              puzNamespace, puiNamespaceBufSize);
}
// The call below has four arguments, so it goes to the base form named in db.h's using-declaration
// and not back to this three-argument slot.
RCODE F_Db::getNode(TKUINT uiCollection, TKUINT64 ui64NodeId, IF_DOMNode **ppNode) {
  // Exact match only.
  return getNode(uiCollection, ui64NodeId, 64, reinterpret_cast<F_DOMNode **>(ppNode));
}
RCODE F_Db::getAttribute(TKUINT uiCollection, TKUINT64 ui64ElementId, TKUINT uiAttrName,
                         IF_DOMNode **ppNode) {
  // The base form has as many arguments as this slot and differs only in the node pointer's type;
  // the prefix keeps the call from depending on that difference.
  return F_DocumentDb::getAttribute(uiCollection, ui64ElementId, uiAttrName,
                                    reinterpret_cast<F_DOMNode **>(ppNode));
}
RCODE F_Db::getDataType(TKUINT uiDictType, TKUINT uiNameId, TKUINT *puiDataType) {
  return ambGetDataType(this, uiDictType, uiNameId, puiDataType);
}
RCODE F_Db::setNextDictNum(TKUINT uiDictType, TKUINT uiDictNumber) {
  return ambSetNextDictNum(this, uiDictType, uiDictNumber);
}
// Works relative to a node the caller already has, with uiInsertLocation passed along to place the
// content; importDocument takes no such node and gives one back instead.
RCODE F_Db::import(IF_IStream *pIStream, TKUINT uiCollection, IF_DOMNode *pNodeToLinkTo,
                   TKUINT uiInsertLocation, AMBX_IMPORT_STATS *pImportStats) {
  return ambImportXML(this, pIStream, uiCollection, pNodeToLinkTo, uiInsertLocation, pImportStats);
}
RCODE F_Db::importDocument(IF_IStream *ifpStream, TKUINT uiCollection, IF_DOMNode **ppDocumentNode,
                           AMBX_IMPORT_STATS *pImportStats) {
  return ambImportDocument(this, ifpStream, uiCollection, ppDocumentNode, pImportStats);
}
RCODE F_Db::exportXML(IF_DOMNode *pStartNode, IF_OStream *pOStream, TKUINT uiFormat) {
  // The slot takes no reference of its own on the node or the stream, so the caller must keep both
  // alive until the call returns.
  return ambExportXML(this, pStartNode, pOStream, uiFormat);
}
