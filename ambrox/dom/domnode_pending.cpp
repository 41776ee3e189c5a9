// The IF_DOMNode slots whose operations come with DOM navigation and tree
// edits: each answers TK_ERR_UNSUPPORTED until its operation is built.
#include "ambrox/dom/nodecache.h"

RCODE F_DOMNode::createNode(IF_Db *, eDomNodeType, TKUINT, eNodeInsertLoc, IF_DOMNode **,
                            TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::createChildElement(IF_Db *, TKUINT, eNodeInsertLoc, IF_DOMNode **, TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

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

RCODE F_DOMNode::getNameId(IF_Db *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getEncDefId(IF_Db *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getDataType(IF_Db *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getDocumentNode(IF_Db *, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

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

RCODE F_DOMNode::getNextSibling(IF_Db *, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getPreviousSibling(IF_Db *, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getChild(IF_Db *, eDomNodeType, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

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

RCODE F_DOMNode::compareNode(IF_DOMNode *, IF_Db *, IF_Db *, char *, TKUINT, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}