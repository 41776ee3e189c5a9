// The walk state of one location step: the candidates of the step for its
// current context node, in the axis's own order, and where the step stands
// among them. A step builds the list when it starts on a context and then
// moves through it either way, so a query can turn round at any result.
#ifndef AMBROX_QUERY_QUERYWALK_H
#define AMBROX_QUERY_QUERYWALK_H

#include "ambrox/ambrox.h"

#include <vector>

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

private:
  std::vector<IF_DOMNode *> m_nodes;
  long m_iPos = -1;
  bool m_bStarted = false;
};

#endif // AMBROX_QUERY_QUERYWALK_H
