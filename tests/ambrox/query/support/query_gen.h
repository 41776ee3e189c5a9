// Random queries over the index tests' documents (elements rec, item, sub,
// num, bin; attributes a, n, b), as building items: path and document
// queries with child, descendant, attribute and axis-0 steps, the
// comparisons, wildcards, sound-alike and existence, AND, OR, NOT,
// positions, and META_AXIS node-id and document-id predicates with one or
// two bounds. Also the items' feeding into a query, results as node
// references, and a run of a query to its end in either direction.
#ifndef TESTS_AMBROX_QUERY_SUPPORT_QUERY_GEN_H
#define TESTS_AMBROX_QUERY_SUPPORT_QUERY_GEN_H

#include <random>
#include <set>
#include <string>
#include <vector>

#include "ambrox/ambrox.h"

namespace query_gen {

// The names of the documents, by number.
struct Names {
  TKUINT rec = 0, item = 0, sub = 0, num = 0, bin = 0; // elements
  TKUINT a = 0, n = 0, b = 0;                          // attributes
};

// One building item.
struct QItem {
  enum Kind { STEP, OP, UINT64, TEXT, BINARY } kind = STEP;
  TKUINT a = 0; // axis, operator
  TKUINT b = 0; // node type, compare rules
  TKUINT c = 0; // name id
  TKUINT64 u = 0;
  std::string text; // text or binary bytes
};

// Items of each kind.
QItem stepItem(eXPathAxisTypes eAxis, eDomNodeType eType, TKUINT uiName);
QItem opItem(eQueryOperators eOp, TKUINT uiRules = 0);
QItem numItem(TKUINT64 u);
QItem textItem(const std::string &s);

// Feeds the items; the first failing call's status.
RCODE feedItems(IF_Query *pQuery, const std::vector<QItem> &items);
// The items as readable text (for failure reports).
std::string itemsText(const std::vector<QItem> &items, const Names &names);

// A node as the tests name it: its id, and the attribute's name for an
// attribute.
struct NodeKey {
  TKUINT64 ui64Id = 0;
  TKUINT uiAttr = 0;
  bool operator<(const NodeKey &o) const {
    return ui64Id != o.ui64Id ? ui64Id < o.ui64Id : uiAttr < o.uiAttr;
  }
  bool operator==(const NodeKey &o) const { return ui64Id == o.ui64Id && uiAttr == o.uiAttr; }
};
NodeKey keyOf(IF_Db *pDb, IF_DOMNode *pNode);
std::string keysText(const std::set<NodeKey> &keys);

// Runs the query to its end with getFirst/getNext (getLast/getPrev) in the
// handle's transaction: the nodes in delivery order, or the failing status.
RCODE runToEnd(IF_Db *pDb, IF_Query *pQuery, bool bForward, std::vector<NodeKey> *pNodes);

// Random text of the documents and queries: words in mixed case, blanks,
// dashes, a few accented letters, now and then past every key limit.
std::string randomText(std::mt19937 &rng);

class QueryGen {
public:
  QueryGen(const Names &names, unsigned uiSeed) : m_n(names), m_rng(uiSeed) {}
  // Node ids and document ids that exist (for META_AXIS predicates).
  void setIds(std::vector<TKUINT64> nodeIds, std::vector<TKUINT64> docIds) {
    m_nodeIds = std::move(nodeIds);
    m_docIds = std::move(docIds);
  }
  // A random query; *pbPath: it delivers the nodes of a path.
  std::vector<QItem> query(bool *pbPath);
  std::mt19937 &rng() { return m_rng; }

private:
  int pick(int n) { return static_cast<int>(m_rng() % static_cast<unsigned>(n)); }
  bool chance(int iPercent) { return pick(100) < iPercent; }
  void comparison(std::vector<QItem> *pItems, bool bInStep, TKUINT uiStepName);
  void predicate(std::vector<QItem> *pItems, int iDepth, TKUINT uiStepName);
  void value(std::vector<QItem> *pItems, int iKind);
  void metaPredicate(std::vector<QItem> *pItems, TKUINT uiKind);

  Names m_n;
  std::mt19937 m_rng;
  std::vector<TKUINT64> m_nodeIds;
  std::vector<TKUINT64> m_docIds;
};

} // namespace query_gen

#endif
