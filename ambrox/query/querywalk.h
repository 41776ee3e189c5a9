// The walk state of one location step: the candidates of the step for its
// current context node, in the axis's own order, and where the step stands
// among them. A step builds the list when it starts on a context and then
// moves through it either way, so a query can turn round at any result.
//
// Also the memories one evaluation keeps so that it never works out the same
// thing twice: which step contexts lead nowhere, the truth of a step's
// predicate and the value of its position expression for a candidate, and
// which nodes and step contexts a path has met already. Paths, predicates
// and comparisons are walked as tuples of nodes; without these, a query's
// cost grows as the document's size to the power of its number of steps,
// nested predicates or compared paths.
#ifndef AMBROX_QUERY_QUERYWALK_H
#define AMBROX_QUERY_QUERYWALK_H

#include "ambrox/ambrox.h"

#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct XPathComponent;

class StepWalk {
public:
  StepWalk() = default;
  ~StepWalk() { clear(); }
  StepWalk(const StepWalk &) = delete;
  StepWalk &operator=(const StepWalk &) = delete;

  // Releases the candidates and forgets the position.
  void clear() {
    for (IF_DOMNode *pNode : m_nodes) {
      pNode->Release();
    }
    m_nodes.clear();
    m_iPos = -1;
    m_bStarted = false;
    m_bYielded = false;
  }
  // Takes over the caller's reference; TK_ERR_MEM.
  RCODE add(IF_DOMNode *pNode) {
    try {
      m_nodes.push_back(pNode);
    } catch (...) {
      pNode->Release();
      return TK_ERR_MEM;
    }
    return TK_OK;
  }
  void start(bool bForward) {
    m_bStarted = true;
    m_iPos = bForward ? 0 : static_cast<long>(m_nodes.size()) - 1;
  }
  void move(bool bForward) { m_iPos += bForward ? 1 : -1; }
  bool started() const { return m_bStarted; }
  IF_DOMNode *current() const {
    return m_iPos >= 0 && m_iPos < static_cast<long>(m_nodes.size()) ? m_nodes[m_iPos] : nullptr;
  }
  size_t count() const { return m_nodes.size(); }
  // Whether the path has reached a node of its last step through this
  // step's current context since the list was built.
  bool yielded() const { return m_bYielded; }
  void setYielded() { m_bYielded = true; }

private:
  std::vector<IF_DOMNode *> m_nodes;
  long m_iPos = -1;
  bool m_bStarted = false;
  bool m_bYielded = false;
};

// A node as evaluation tells nodes apart (its id; for an attribute its
// element's id and its name), paired with a step, or with no step.
struct StepNodeKey {
  const XPathComponent *pStep;
  TKUINT64 ui64Id;
  TKUINT uiAttr;
  bool operator==(const StepNodeKey &o) const {
    return pStep == o.pStep && ui64Id == o.ui64Id && uiAttr == o.uiAttr;
  }
};

struct StepNodeKeyHash {
  size_t operator()(const StepNodeKey &k) const {
    TKUINT64 h = reinterpret_cast<TKUINT64>(k.pStep) * 0x9E3779B97F4A7C15ULL;
    h ^= k.ui64Id + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
    h ^= k.uiAttr + 0x85EBCA77C2B2AE63ULL + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};

typedef std::unordered_set<StepNodeKey, StepNodeKeyHash> StepNodeSet;

// What one evaluation of a query's expression has learnt; emptied when the
// next one starts, since the plan's key nodes and the document change
// between evaluations. Node handles are not held: only ids are kept.
class EvalMemo {
public:
  void clear() {
    if (!m_deadEnds.empty()) {
      m_deadEnds.clear();
    }
    if (!m_predicates.empty()) {
      m_predicates.clear();
    }
    if (!m_positions.empty()) {
      m_positions.clear();
    }
  }
  // Steps (after a path's first) entered from a context node through which
  // the path reached no node of its last step.
  StepNodeSet m_deadEnds;
  // The truth of a step's predicate for a candidate.
  std::unordered_map<StepNodeKey, bool, StepNodeKeyHash> m_predicates;
  // The position a step's position expression asks for with a candidate.
  std::unordered_map<StepNodeKey, TKUINT64, StepNodeKeyHash> m_positions;
};

#endif // AMBROX_QUERY_QUERYWALK_H
