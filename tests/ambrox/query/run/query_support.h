// Shared support of the query tests: documents described as small trees,
// built in the database through the DOM and, for the expected answers, as
// libxml2 documents with the same shape; item sequences that build a query;
// and the query tree printed as an S-expression.
#ifndef TESTS_AMBROX_QUERY_RUN_QUERY_SUPPORT_H
#define TESTS_AMBROX_QUERY_RUN_QUERY_SUPPORT_H

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/query/query.h"
#include "support/doc_db.h"

typedef struct _xmlDoc xmlDoc;

namespace query_test {

using doc_test::COLL;

// A node of a described document: an element "e<name>" with attributes
// "a<n>" and children, or (bText) a data node holding text, or (bComment) a
// comment.
struct XNode {
  bool bText = false;
  bool bComment = false;
  TKUINT uiName = 0;
  std::string text;
  std::vector<std::pair<TKUINT, std::string>> attrs;
  std::vector<XNode> kids;
};

XNode elm(TKUINT uiName, std::vector<std::pair<TKUINT, std::string>> attrs = {},
          std::vector<XNode> kids = {});
XNode txt(const std::string &text);
XNode comment(const std::string &text);

// A node of a built document as tests name it: its node id, and the
// attribute's name for an attribute.
struct NodeRef {
  TKUINT64 ui64Id = 0;
  TKUINT uiAttr = 0;
  bool operator<(const NodeRef &o) const {
    return ui64Id != o.ui64Id ? ui64Id < o.ui64Id : uiAttr < o.uiAttr;
  }
  bool operator==(const NodeRef &o) const { return ui64Id == o.ui64Id && uiAttr == o.uiAttr; }
};
std::string describe(const std::set<NodeRef> &nodes);

// A document built in the database (inside the handle's update
// transaction) and, with bXml, in libxml2; the libxml2 nodes map to the
// database's.
class BuiltDoc {
public:
  BuiltDoc() = default;
  ~BuiltDoc();
  BuiltDoc(const BuiltDoc &) = delete;
  BuiltDoc &operator=(const BuiltDoc &) = delete;
  RCODE build(F_Db *pDb, const XNode &root, bool bXml);
  // Attributes of these numbers are stored as numbers (their text is the
  // decimal digits); set before build.
  void setNumberAttrs(std::set<TKUINT> attrs) { m_numberAttrs = std::move(attrs); }
  TKUINT64 docId() const { return m_ui64DocId; }
  // Ids of the elements in document order (element i of the description
  // walked in pre-order).
  const std::vector<TKUINT64> &elementIds() const { return m_elementIds; }
  // The nodes libxml2's XPath selects; "" or an error text.
  std::string xpath(const std::string &expr, std::set<NodeRef> *pNodes);
  // libxml2's boolean() of the expression; "" or an error text.
  std::string xpathBoolean(const std::string &expr, bool *pbTrue);
  // The document as XML text.
  std::string xml() const;

private:
  RCODE buildNode(F_Db *pDb, IF_DOMNode *pParent, const XNode &node, void *pXmlParent);
  TKUINT64 m_ui64DocId = 0;
  std::vector<TKUINT64> m_elementIds;
  xmlDoc *m_pXml = nullptr;
  std::map<const void *, NodeRef> m_map;
  std::set<TKUINT> m_numberAttrs;
};

// Runs the query to the end with getFirst/getNext (or getLast/getPrev)
// inside a read transaction of its own; the nodes it delivered in order,
// or the failing status.
RCODE runQuery(F_Db *pDb, IF_Query *pQuery, bool bForward, std::vector<NodeRef> *pNodes);
NodeRef refOf(F_Db *pDb, IF_DOMNode *pNode);

// One building item.
struct Item {
  enum Kind { STEP, OP, UINT, INT, TEXT, BOOL, UNKNOWN } kind = STEP;
  TKUINT a = 0; // axis, operator, number, boolean
  TKUINT b = 0; // node type, compare rules
  TKUINT c = 0; // name id
  std::string text;
};
Item step(eXPathAxisTypes eAxis, eDomNodeType eType, TKUINT uiName);
Item op(eQueryOperators eOp, TKUINT uiRules = 0);
Item num(TKUINT uiNum);
Item sint(TKINT iNum);
Item text(const std::string &s);
Item boolean(bool b);
Item unknownBool();
// Feeds the items; the first failing call's status.
RCODE feed(IF_Query *pQuery, const std::vector<Item> &items);

// The tree as an S-expression: operators by name, values by value, paths as
// (path step...) with each step as axis:type:name plus [pos] and {pred};
// a negated node is marked with "!".
std::string sexpr(const QueryNode *pNode);
// A value as sexpr prints it.
std::string valueText(const QueryValue &v);
// The context tree under pCtx: (AND|OR[ scan] path... child...), each path
// as p<leaf name>{predicates}, a predicate as its code with its bounds
// ("(" excluded, "[" included) and "!" when negated.
std::string contexts(const OP_CONTEXT *pCtx);

} // namespace query_test

#endif
