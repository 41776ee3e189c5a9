// The IF_DOMNode slots whose operations come with DOM navigation, value
// reads, value changes and tree edits: each answers TK_ERR_UNSUPPORTED
// until its operation is built.
#include "ambrox/dom/nodecache.h"

// Answers a wide group of calls on a DOM node with one fixed error code, without touching the
// node, the database object or the arguments. Parameters are unnamed because no body reads them,
// and the methods share no state and need no order of calls. Output pointers are not written, so a
// caller's variable keeps what it held before. The maintenance code in maintdocs.cpp relies on
// this: writeDeleteDocument starts its node pointers at null and releases only those that were
// set, and a failed createNode ends its loop, after which maintDeleteIndex marks the transaction
// for abort.
RCODE F_DOMNode::createNode(IF_Db *, eDomNodeType, TKUINT, eNodeInsertLoc, IF_DOMNode **,
                            TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::createChildElement(IF_Db *, TKUINT, eNodeInsertLoc, IF_DOMNode **, TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

// deleteMaintDocument and updateChainElement call this after taking AMBX_MODE_PROTECTED off the
// node. When it fails the flag is already gone, so the surrounding transaction has to be given up:
// maintBlockChainFree does it with setMustAbortTrans, workOnDocument with abortOwnTrans.
RCODE F_DOMNode::deleteNode(IF_Db *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::deleteChildren(IF_Db *, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getFirstAttribute(IF_Db *, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getLastAttribute(IF_Db *, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttribute(IF_Db *, TKUINT, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::hasAttribute(IF_Db *, TKUINT, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

// The bool is left as it was, so the return code must be tested first; a false the caller stored
// beforehand is no answer about the node. The same holds for the other bool queries.
RCODE F_DOMNode::hasAttributes(IF_Db *, bool *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::hasNextSibling(IF_Db *, bool *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::hasPreviousSibling(IF_Db *, bool *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::hasChildren(IF_Db *, bool *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::isNamespaceDecl(IF_Db *, bool *) {
  return TK_ERR_UNSUPPORTED;
}

// nodeId in maintdocs.cpp sets its result to 0 before calling, so a failure yields 0 and not a
// stray id. maintWalk tests the code before it compares ids, then releases the document, aborts
// the background transaction and ends the pass with this code.
RCODE F_DOMNode::getNodeId(IF_Db *, TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getParentId(IF_Db *, TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getDocumentId(IF_Db *, TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getPrevSibId(IF_Db *, TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getNextSibId(IF_Db *, TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getFirstChildId(IF_Db *, TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getLastChildId(IF_Db *, TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

// workOnDocument chooses between freeing chains and sweeping by this id. On an error it takes
// neither branch: it releases the root, aborts the transaction and passes the code up.
// removeSweepRequests likewise stops before deleting the document it is looking at.
RCODE F_DOMNode::getNameId(IF_Db *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getEncDefId(IF_Db *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getDataType(IF_Db *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getDataLength(IF_Db *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUINT32(IF_Db *, TKUINT32 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUINT(IF_Db *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUINT64(IF_Db *, TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getINT32(IF_Db *, TKINT32 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getINT(IF_Db *, TKINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getINT64(IF_Db *, TKINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getMetaValue(IF_Db *, TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUnicodeChars(IF_Db *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUnicode(IF_Db *, TKUINT16 *, TKUINT, TKUINT, TKUINT, TKUINT *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

// This form and the F_DynaBuf one differ only in the type of the last pointer, so a call with a
// bare nullptr there is ambiguous and does not compile. The two-argument getUTF8 forms behave
// alike.
RCODE F_DOMNode::getUnicode(IF_Db *, TKUINT16 **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUnicode(IF_Db *, F_DynaBuf *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUTF8(IF_Db *, TKBYTE *, TKUINT, TKUINT, TKUINT, TKUINT *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUTF8(IF_Db *, TKBYTE **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUTF8(IF_Db *, F_DynaBuf *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getBinary(IF_Db *, void *, TKUINT, TKUINT, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getBinary(IF_Db *, F_DynaBuf *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUINT32(IF_Db *, TKUINT, TKUINT32 *) {
  return TK_ERR_UNSUPPORTED;
}

// The trailing TKUINT32 alone tells this overload from the one above. It is not copied to the
// output, so a caller that ignores the return code sees only its own earlier value.
RCODE F_DOMNode::getAttributeValueUINT32(IF_Db *, TKUINT, TKUINT32 *, TKUINT32) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUINT(IF_Db *, TKUINT, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUINT(IF_Db *, TKUINT, TKUINT *, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

// attrValueUINT64 in maintdocs.cpp does not come through here: it syncs the node and reads the
// number from m_pCachedNode, so the code returned here has no effect on how a chain's "address" is
// read.
RCODE F_DOMNode::getAttributeValueUINT64(IF_Db *, TKUINT, TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUINT64(IF_Db *, TKUINT, TKUINT64 *, TKUINT64) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueINT(IF_Db *, TKUINT, TKINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueINT(IF_Db *, TKUINT, TKINT *, TKINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueINT64(IF_Db *, TKUINT, TKINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueINT64(IF_Db *, TKUINT, TKINT64 *, TKINT64) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUnicode(IF_Db *, TKUINT, TKUINT16 *, TKUINT, TKUINT *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUnicode(IF_Db *, TKUINT, TKUINT16 **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUnicode(IF_Db *, TKUINT, F_DynaBuf *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUTF8(IF_Db *, TKUINT, TKBYTE *, TKUINT, TKUINT *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUTF8(IF_Db *, TKUINT, TKBYTE **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUTF8(IF_Db *, TKUINT, F_DynaBuf *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueBinary(IF_Db *, TKUINT, void *, TKUINT, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueBinary(IF_Db *, TKUINT, F_DynaBuf *) {
  return TK_ERR_UNSUPPORTED;
}

// The setters return before any change, so the node's value and flags stay as they were and there
// is nothing for the caller to undo.
RCODE F_DOMNode::setUINT(IF_Db *, TKUINT, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setUINT64(IF_Db *, TKUINT64, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setINT(IF_Db *, TKINT, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setINT64(IF_Db *, TKINT64, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setMetaValue(IF_Db *, TKUINT64) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setUnicode(IF_Db *, const TKUINT16 *, TKUINT, bool, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setUTF8(IF_Db *, const TKBYTE *, TKUINT, bool, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setBinary(IF_Db *, const void *, TKUINT, bool, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setAttributeValueUINT(IF_Db *, TKUINT, TKUINT, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setAttributeValueUINT64(IF_Db *, TKUINT, TKUINT64, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setAttributeValueINT(IF_Db *, TKUINT, TKINT, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setAttributeValueINT64(IF_Db *, TKUINT, TKINT64, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setAttributeValueUnicode(IF_Db *, TKUINT, const TKUINT16 *, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setAttributeValueUTF8(IF_Db *, TKUINT, const TKBYTE *, TKUINT, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setAttributeValueBinary(IF_Db *, TKUINT, const void *, TKUINT, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getDocumentNode(IF_Db *, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

// removeSweepRequests steps through root documents with this. It takes DB_ERR_DOM_NOT_FOUND as the
// end of the collection and still deletes the current document if it was answered; any other error
// ends the walk before that deletion.
RCODE F_DOMNode::getNextDocument(IF_Db *, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getPreviousDocument(IF_Db *, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getParentNode(IF_Db *, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getFirstChild(IF_Db *, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getLastChild(IF_Db *, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

// removeSweepRequests uses this in place of getNextDocument when the document is not a root node,
// and treats the codes the same way.
RCODE F_DOMNode::getNextSibling(IF_Db *, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getPreviousSibling(IF_Db *, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getChild(IF_Db *, eDomNodeType, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

// The code matters to firstChainElement: maintBlockChainFree reads DB_ERR_DOM_NOT_FOUND as no
// "BlockChain" left and deletes the whole document. Reporting another failure with that code would
// drop a document whose chains still hold blocks; TK_ERR_UNSUPPORTED ends the loop and aborts
// instead.
RCODE F_DOMNode::getChildElement(IF_Db *, TKUINT, IF_DOMNode **, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getSiblingElement(IF_Db *, TKUINT, bool, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAncestorElement(IF_Db *, TKUINT, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getDescendantElement(IF_Db *, TKUINT, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

// Neither node passed in is touched, so their places in the tree and their reference counts stay
// as they were.
RCODE F_DOMNode::insertBefore(IF_Db *, IF_DOMNode *, IF_DOMNode *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getPrefix(IF_Db *, TKUINT16 *, TKUINT, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getPrefix(IF_Db *, char *, TKUINT, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getPrefixId(IF_Db *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getNamespaceURI(IF_Db *, TKUINT16 *, TKUINT, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getNamespaceURI(IF_Db *, char *, TKUINT, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getLocalName(IF_Db *, TKUINT16 *, TKUINT, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getLocalName(IF_Db *, char *, TKUINT, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getQualifiedName(IF_Db *, TKUINT16 *, TKUINT, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getQualifiedName(IF_Db *, char *, TKUINT, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getCollection(IF_Db *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::createAnnotation(IF_Db *, IF_DOMNode **, TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAnnotation(IF_Db *, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAnnotationId(IF_Db *, TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::hasAnnotation(IF_Db *, bool *) {
  return TK_ERR_UNSUPPORTED;
}

// No stream is handed out, so the caller gets no reference to release.
RCODE F_DOMNode::getIStream(IF_Db *, IF_PosIStream **, TKUINT *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getTextIStream(IF_Db *, IF_PosIStream **, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::compareNode(IF_DOMNode *, IF_Db *, IF_Db *, char *, TKUINT, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::isDataLocalToNode(IF_Db *, bool *) {
  return TK_ERR_UNSUPPORTED;
}
