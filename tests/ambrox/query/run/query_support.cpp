/*
 * Builds a described tree in the database and, on request, again in libxml2, keeping a map from
 * libxml2 pointers to NodeRef values so that answers from both sides can be compared as sets.
 * Queries are described as flat lists of Item, which feed replays into an IF_Query and runQuery
 * then reads to its end. BuiltDoc holds the shared state, and the XPath and XML calls depend on an
 * earlier build with bXml. The printers at the end turn query trees, values and optimizer contexts
 * into compact text for comparing and for failure messages.
 */
#include "query_support.h"

#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstdlib>
#include <sstream>

namespace query_test {

XNode elm(TKUINT uiName, std::vector<std::pair<TKUINT, std::string>> attrs,
          std::vector<XNode> kids) {
  XNode n;
  n.uiName = uiName;
  n.attrs = std::move(attrs);
  n.kids = std::move(kids);
  return n;
}

XNode txt(const std::string &text) {
  XNode n;
  n.bText = true;
  n.text = text;
  return n;
}

XNode comment(const std::string &text) {
  XNode n;
  n.bComment = true;
  n.text = text;
  return n;
}

// The set is ordered by node id and then attribute, so equal sets give equal text. The references
// {5,20} and {3,0} print as "{3 5@a20}"; an attribute number of 0 means the node itself.
std::string describe(const std::set<NodeRef> &nodes) {
  std::ostringstream os;
  os << "{";
  bool bFirst = true;
  for (const NodeRef &r : nodes) {
    os << (bFirst ? "" : " ") << r.ui64Id;
    if (r.uiAttr) {
      os << "@a" << r.uiAttr;
    }
    bFirst = false;
  }
  os << "}";
  return os.str();
}

// Freeing the libxml2 document frees the nodes attached to it too, so the pointers used as keys in
// m_map must not be followed afterwards.
BuiltDoc::~BuiltDoc() {
  if (m_pXml) {
    xmlFreeDoc(m_pXml);
  }
}

// Adds one described node and, by recursion, its subtree as the last child of pParent. The
// database node is made first because its id goes into the map entry of its libxml2 twin.
// pXmlParent is null for the root and whenever no libxml2 copy is wanted. The first failure is
// returned and leaves what was already built in place, so undoing it is up to the owner of the
// transaction.
RCODE BuiltDoc::buildNode(F_Db *pDb, IF_DOMNode *pParent, const XNode &node, void *pXmlParent) {
  RCODE rc;
  IF_DOMNode *pNew = nullptr;
  TKUINT64 ui64Id = 0;
  xmlNodePtr pXmlNode = nullptr;
  if (node.bText || node.bComment) {
    if ((rc = pParent->createNode(pDb, node.bText ? DATA_NODE : COMMENT_NODE, 0, AMBX_LAST_CHILD,
                                  &pNew, &ui64Id)) != TK_OK) {
      return rc;
    }
    rc = pNew->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(node.text.c_str()),
                       static_cast<TKUINT>(node.text.size()), true, 0);
    if (rc == TK_OK && pXmlParent) {
      const xmlChar *pText = reinterpret_cast<const xmlChar *>(node.text.c_str());
      pXmlNode = node.bText ? xmlNewText(pText) : xmlNewComment(pText);
      xmlAddChild(static_cast<xmlNodePtr>(pXmlParent), pXmlNode);
      m_map[pXmlNode] = NodeRef{ui64Id, 0};
    }
    pNew->Release();
    return rc;
  }
  if ((rc = pParent->createChildElement(pDb, node.uiName, AMBX_LAST_CHILD, &pNew, &ui64Id)) !=
      TK_OK) {
    return rc;
  }
  // Recorded before the children are visited, which is what makes the list pre-order.
  m_elementIds.push_back(ui64Id);
  const std::string name = "e" + std::to_string(node.uiName);
  // The root has no libxml2 parent, so m_pXml tells whether a copy is wanted; below the root the
  // parent pointer alone would do.
  if (pXmlParent || m_pXml) {
    pXmlNode = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>(name.c_str()));
    if (pXmlParent) {
      xmlAddChild(static_cast<xmlNodePtr>(pXmlParent), pXmlNode);
    } else {
      xmlDocSetRootElement(m_pXml, pXmlNode);
    }
    m_map[pXmlNode] = NodeRef{ui64Id, 0};
  }
  for (const auto &attr : node.attrs) {
    IF_DOMNode *pAttr = nullptr;
    if ((rc = pNew->createAttribute(pDb, attr.first, &pAttr)) != TK_OK) {
      break;
    }
    // The value is set through the element by name id, so the attribute's own reference is not
    // needed any longer.
    pAttr->Release();
    // Only the database side turns numeric: "007" is stored as 7, while libxml2 keeps the text
    // "007".
    if (m_numberAttrs.count(attr.first)) {
      rc = pNew->setAttributeValueUINT(
          pDb, attr.first, static_cast<TKUINT>(strtoul(attr.second.c_str(), nullptr, 10)), 0);
    } else {
      rc = pNew->setAttributeValueUTF8(pDb, attr.first,
                                       reinterpret_cast<const TKBYTE *>(attr.second.c_str()),
                                       static_cast<TKUINT>(attr.second.size()), 0);
    }
    if (rc != TK_OK) {
      break;
    }
    if (pXmlNode) {
      const std::string attrName = "a" + std::to_string(attr.first);
      xmlAttrPtr pProp = xmlNewProp(pXmlNode, reinterpret_cast<const xmlChar *>(attrName.c_str()),
                                    reinterpret_cast<const xmlChar *>(attr.second.c_str()));
      // An attribute is identified by its element's id plus its name, the same form refOf
      // produces, so both sides compare equal.
      m_map[pProp] = NodeRef{ui64Id, attr.first};
    }
  }
  // The status is tested before each child because the attribute loop above may have ended with a
  // failure.
  for (const XNode &kid : node.kids) {
    if (rc != TK_OK) {
      break;
    }
    rc = buildNode(pDb, pNew, kid, pXmlNode);
  }
  pNew->Release();
  return rc;
}

// The libxml2 document must exist before buildNode runs, since buildNode looks at m_pXml to decide
// about the root. The document node is mapped as well, so an expression such as "/" can be
// resolved.
RCODE BuiltDoc::build(F_Db *pDb, const XNode &root, bool bXml) {
  IF_DOMNode *pDoc = nullptr;
  RCODE rc = pDb->createDocument(COLL, &pDoc, &m_ui64DocId);
  if (rc != TK_OK) {
    return rc;
  }
  if (bXml) {
    m_pXml = xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0"));
    m_map[m_pXml] = NodeRef{m_ui64DocId, 0};
  }
  rc = buildNode(pDb, pDoc, root, nullptr);
  pDoc->Release();
  return rc;
}

// Results go into a set, so their order is lost. An expression that gives a number, such as
// count(//e10), is an error here, while an empty node set is a success with no nodes. After an
// unmapped node, the references found before it stay in pNodes.
std::string BuiltDoc::xpath(const std::string &expr, std::set<NodeRef> *pNodes) {
  pNodes->clear();
  xmlXPathContextPtr pCtx = xmlXPathNewContext(m_pXml);
  xmlXPathObjectPtr pObj =
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(expr.c_str()), pCtx);
  std::string err;
  if (!pObj || pObj->type != XPATH_NODESET) {
    err = "libxml2 cannot evaluate " + expr;
  } else if (pObj->nodesetval) {
    for (int i = 0; i < pObj->nodesetval->nodeNr; i++) {
      auto it = m_map.find(pObj->nodesetval->nodeTab[i]);
      if (it == m_map.end()) {
        err = "libxml2 gave a node the description does not have";
        break;
      }
      pNodes->insert(it->second);
    }
  }
  if (pObj) {
    xmlXPathFreeObject(pObj);
  }
  xmlXPathFreeContext(pCtx);
  return err;
}

// Accepts a result of any XPath type: a node set is true when it has a node, a number is false for
// 0 and NaN, a string is false when empty. On an evaluation error *pbTrue stays false, so the
// returned text must be checked first.
std::string BuiltDoc::xpathBoolean(const std::string &expr, bool *pbTrue) {
  *pbTrue = false;
  xmlXPathContextPtr pCtx = xmlXPathNewContext(m_pXml);
  xmlXPathObjectPtr pObj =
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(expr.c_str()), pCtx);
  std::string err;
  if (!pObj) {
    err = "libxml2 cannot evaluate " + expr;
  } else {
    *pbTrue = xmlXPathCastToBoolean(pObj) != 0;
    xmlXPathFreeObject(pObj);
  }
  xmlXPathFreeContext(pCtx);
  return err;
}

std::string BuiltDoc::xml() const {
  xmlChar *pText = nullptr;
  int iLen = 0;
  xmlDocDumpMemory(m_pXml, &pText, &iLen);
  std::string s(reinterpret_cast<const char *>(pText), static_cast<size_t>(iLen));
  // libxml2 allocated the buffer, so it goes back through xmlFree once the text is copied.
  xmlFree(pText);
  return s;
}

NodeRef refOf(F_Db *pDb, IF_DOMNode *pNode) {
  NodeRef r;
  if (pNode->getNodeType() == ATTRIBUTE_NODE) {
    pNode->getParentId(pDb, &r.ui64Id);
    pNode->getNameId(pDb, &r.uiAttr);
  } else {
    pNode->getNodeId(pDb, &r.ui64Id);
  }
  return r;
}

// A transaction the caller already has open is used and left open; only one started here is ended
// here. On a failing status pNodes still holds the nodes delivered before it.
RCODE runQuery(F_Db *pDb, IF_Query *pQuery, bool bForward, std::vector<NodeRef> *pNodes) {
  pNodes->clear();
  const bool bOwnTrans = pDb->getTransType() == AMBX_NO_TRANS;
  RCODE rc = bOwnTrans ? pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) : TK_OK;
  if (rc != TK_OK) {
    return rc;
  }
  IF_DOMNode *pNode = nullptr;
  rc = bForward ? pQuery->getFirst(pDb, &pNode, 0) : pQuery->getLast(pDb, &pNode, 0);
  while (rc == TK_OK) {
    pNodes->push_back(refOf(pDb, pNode));
    rc = bForward ? pQuery->getNext(pDb, &pNode, 0, 1, nullptr)
                  : pQuery->getPrev(pDb, &pNode, 0, 1, nullptr);
  }
  // An empty result can leave the pointer null.
  if (pNode) {
    pNode->Release();
  }
  // Running off either end is how a complete run finishes, so it counts as success.
  if (rc == TK_ERR_EOF || rc == TK_ERR_BOF) {
    rc = TK_OK;
  }
  if (bOwnTrans) {
    (void)pDb->transAbort();
  }
  return rc;
}

Item step(eXPathAxisTypes eAxis, eDomNodeType eType, TKUINT uiName) {
  Item i;
  i.kind = Item::STEP;
  i.a = eAxis;
  i.b = static_cast<TKUINT>(eType);
  i.c = uiName;
  return i;
}
Item op(eQueryOperators eOp, TKUINT uiRules) {
  Item i;
  i.kind = Item::OP;
  i.a = eOp;
  i.b = uiRules;
  return i;
}
Item num(TKUINT uiNum) {
  Item i;
  i.kind = Item::UINT;
  i.a = uiNum;
  return i;
}
// A negative number travels through the unsigned field: -5 wraps to a large value and the cast in
// feed brings back -5.
Item sint(TKINT iNum) {
  Item i;
  i.kind = Item::INT;
  i.a = static_cast<TKUINT>(iNum);
  return i;
}
Item text(const std::string &s) {
  Item i;
  i.kind = Item::TEXT;
  i.text = s;
  return i;
}
Item boolean(bool b) {
  Item i;
  i.kind = Item::BOOL;
  i.a = b;
  return i;
}

Item unknownBool() {
  Item i;
  i.kind = Item::UNKNOWN;
  return i;
}

// Items are replayed strictly in order, so brackets and operators must be listed as the query
// expects them. After a failure the query keeps the items already added.
RCODE feed(IF_Query *pQuery, const std::vector<Item> &items) {
  for (const Item &i : items) {
    RCODE rc = TK_OK;
    switch (i.kind) {
    case Item::STEP:
      rc = pQuery->addXPathComponent(static_cast<eXPathAxisTypes>(i.a),
                                     static_cast<eDomNodeType>(i.b), i.c, nullptr);
      break;
    case Item::OP:
      rc = pQuery->addOperator(static_cast<eQueryOperators>(i.a), i.b, nullptr);
      break;
    case Item::UINT:
      rc = pQuery->addUINTValue(i.a);
      break;
    case Item::INT:
      rc = pQuery->addINTValue(static_cast<TKINT>(i.a));
      break;
    case Item::TEXT:
      rc = pQuery->addUTF8Value(i.text.c_str(), 0);
      break;
    case Item::BOOL:
      rc = pQuery->addBoolean(i.a != 0, false);
      break;
    case Item::UNKNOWN:
      rc = pQuery->addBoolean(false, true);
      break;
    }
    if (rc != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

namespace {

// Indexed by the numeric value of eQueryOperators, so the order must follow that enum. A longer
// table also needs the bound of 20 in print raised.
const char *const kOpNames[] = {"?",    "AND", "OR",  "NOT",  "EQ",     "NE",    "APPROX",
                                "LT",   "LE",  "GT",  "GE",   "BITAND", "BITOR", "BITXOR",
                                "MULT", "DIV", "MOD", "PLUS", "MINUS",  "NEG"};

// Markers keep the types apart: 5 is UINT, 5L is UINT64, i5 is INT and i5L is INT64. Binary data
// shows only its length.
void value(std::ostream &os, const QueryValue &v) {
  switch (v.eValType) {
  case BOOL_VAL:
    os << (v.val.eBool == TRUE_BOOL ? "true" : v.val.eBool == FALSE_BOOL ? "false" : "unknown");
    break;
  case UINT_VAL:
    os << v.val.uiVal;
    break;
  case UINT64_VAL:
    os << v.val.ui64Val << "L";
    break;
  case INT_VAL:
    os << "i" << v.val.iVal;
    break;
  case INT64_VAL:
    os << "i" << v.val.i64Val << "L";
    break;
  case UTF8_VAL:
    // The stored length counts one trailing byte that is not printed: a length of 4 gives three
    // characters. Zero is handled separately because subtracting 1 would wrap around.
    os << "'"
       << (v.uiDataLen ? std::string(reinterpret_cast<const char *>(v.val.pucBuf), v.uiDataLen - 1)
                       : std::string())
       << "'";
    if (v.uiFlags & VAL_HAS_WILDCARDS) {
      os << "*";
    }
    break;
  case BINARY_VAL:
    os << "bin" << v.uiDataLen;
    break;
  default:
    os << "missing";
  }
}

// Recurses through operands, step predicates and position expressions; pNode must not be null. An
// EQ operator with compare rules 1 over the values UINT 5 and INT -3 prints as "(EQ/1 5 i-3)".
void print(std::ostream &os, const QueryNode *pNode) {
  if (pNode->bNotted) {
    os << "!";
  }
  switch (pNode->eNodeType) {
  case FQ_VALUE:
    value(os, pNode->currVal);
    return;
  case FQ_FUNCTION:
    os << "fn";
    return;
  case FQ_XPATH:
    os << "(path";
    for (const XPathComponent *c = pNode->nd.pXPath->pFirstComponent; c; c = c->pNext) {
      os << " " << c->eXPathAxis << ":" << c->eNodeType << ":" << c->uiDictNum;
      if (c->uiContextPosNeeded) {
        os << "[" << c->uiContextPosNeeded << "]";
      }
      if (c->pContextPosExpr) {
        os << "[";
        print(os, c->pContextPosExpr);
        os << "]";
      }
      if (c->pExpr) {
        os << "{";
        print(os, c->pExpr);
        os << "}";
      }
    }
    os << ")";
    return;
  case FQ_OPERATOR:
    break;
  }
  // Only operators get this far, as the other node types have returned.
  const TKUINT uiOp = pNode->nd.eOperator;
  os << "(" << (uiOp < 20 ? kOpNames[uiOp] : "?");
  if (pNode->uiCompareRules) {
    os << "/" << pNode->uiCompareRules;
  }
  for (const QueryNode *pChild = pNode->pFirstChild; pChild; pChild = pChild->pNextSib) {
    os << " ";
    print(os, pChild);
  }
  os << ")";
}

} // namespace

std::string valueText(const QueryValue &v) {
  std::ostringstream os;
  value(os, v);
  return os.str();
}

// Paths come first, then child contexts nested in the same form. One AND context with a path on
// name 20 and a lower bound of 5 included prints as "(AND p20{RANGE[5,-)})".
std::string contexts(const OP_CONTEXT *pCtx) {
  if (!pCtx) {
    return "-";
  }
  std::ostringstream os;
  os << "(" << (pCtx->bIntersect ? "AND" : "OR") << (pCtx->bForceOptToScan ? " scan" : "");
  for (const CONTEXT_PATH *pPath = pCtx->pFirstPath; pPath; pPath = pPath->pNext) {
    os << " p" << pPath->pXPathComponent->uiDictNum << "{";
    for (const PathPred *p = pPath->pFirstPred; p; p = p->pNext) {
      os << (p == pPath->pFirstPred ? "" : " ");
      switch (p->eOperator) {
      case AMBX_EXISTS_OP:
        os << "EXISTS";
        break;
      // A missing bound prints as "-" with a round bracket, whatever its inclusive flag says.
      case AMBX_RANGE_OP:
        os << "RANGE" << (p->pFromValue ? (p->bInclFrom ? "[" : "(") : "(")
           << (p->pFromValue ? valueText(*p->pFromValue) : "-") << ","
           << (p->pUntilValue ? valueText(*p->pUntilValue) : "-")
           << (p->pUntilValue ? (p->bInclUntil ? "]" : ")") : ")");
        break;
      // This operator and the two after it take their operand from pFromValue, which must be set.
      case AMBX_NE_OP:
        os << "NE(" << valueText(*p->pFromValue) << ")";
        break;
      case AMBX_MATCH_OP:
        os << "MATCH(" << valueText(*p->pFromValue) << ")";
        break;
      case AMBX_APPROX_EQ_OP:
        os << "APPROX(" << valueText(*p->pFromValue) << ")";
        break;
      default:
        os << "?";
      }
      if (p->bNotted) {
        os << "!";
      }
    }
    os << "}";
  }
  for (const OP_CONTEXT *pChild = pCtx->pFirstChild; pChild; pChild = pChild->pNextSib) {
    os << " " << contexts(pChild);
  }
  os << ")";
  return os.str();
}

// A null tree gives "()", which differs from an operator without operands, such as "(AND)".
std::string sexpr(const QueryNode *pNode) {
  if (!pNode) {
    return "()";
  }
  std::ostringstream os;
  print(os, pNode);
  return os.str();
}

} // namespace query_test
