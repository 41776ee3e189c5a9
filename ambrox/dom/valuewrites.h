// What the whole-value changes (valuechanges.cpp) and the values streamed in
// pieces (valuestreaming.cpp) share when they write a node's value. Callers
// hold the update transaction and have made the node's write copy.
#ifndef AMBROX_DOM_VALUEWRITES_H
#define AMBROX_DOM_VALUEWRITES_H

#include "ambrox/dom/nodeaccess.h"

// Index keys are made only for attributes and named nodes.
inline bool ambIsNamedValue(F_DOMNode *pNode) {
  return pNode->m_uiAttrNameId || pNode->m_pCachedNode->m_nodeInfo.ui64NameId;
}

// Stores uiLen bytes as the node's value in its own buffer (grown when it
// is too small, never shrunk); the value is no longer in the B-tree.
RCODE ambStoreNodeValue(F_CachedNode *pNode, const TKBYTE *pucValue, TKUINT uiLen);

// Rewrites the first bytes of the pending value's B-tree entry: the node's
// fixed header with the final length, followed by uiExtraLen (at most 5)
// bytes of pucExtra (a streamed text's padded count), keeping the value
// bytes behind them. TK_ERR_ILLEGAL_OP when no value is pending.
RCODE ambRewritePendingHeader(F_Db *pDb, F_CachedNode *pNode, const TKBYTE *pucExtra,
                              TKUINT uiExtraLen);

#endif
