// The node statistics collector behind IF_NodeInfo (ambrox.h): it counts
// nodes, subtrees and attributes by running the node writer in counting
// mode (F_CachedNode::headerToBuf, exportAttributeList), so that the
// figures follow the stored form byte for byte.
//
// Threading: one thread at a time, as the interface says.
#ifndef AMBROX_DOM_NODEINFO_H
#define AMBROX_DOM_NODEINFO_H

#include "ambrox/ambrox.h"
#include "ambrox/dom/documentdb.h"

class F_DocumentDb;
class F_DOMNode;

class F_NodeInfo : public IF_NodeInfo {
public:
  F_NodeInfo() { clearNodeInfo(); }

  void clearNodeInfo() override;
  RCODE addNodeInfo(IF_Db *pDb, IF_DOMNode *pNode, bool bSubtree, bool bThisNode) override;
  TKUINT64 getTotalNodeCount() override { return m_ui64TotalNodes; }
  void getNodeInfo(AMBX_NODE_INFO *pNodeInfo) override { *pNodeInfo = m_nodeInfo; }

private:
  // Counts the node pNode stands on (a node record).
  RCODE countNode(F_DocumentDb *pDb, F_DOMNode *pNode);
  // Walks pStart's descendants in document order, counting each (and the
  // annotation of each node counted). Never leaves pStart's subtree.
  RCODE countSubtree(F_DocumentDb *pDb, F_DOMNode *pStart, bool bStartCounted);

  AMBX_NODE_INFO m_nodeInfo;
  TKUINT64 m_ui64TotalNodes;
};

#endif // AMBROX_DOM_NODEINFO_H
