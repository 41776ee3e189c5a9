// The node statistics collector: counting nodes, attributes and subtrees.
#include "ambrox/dom/nodeinfo.h"
#include "ambrox/dom/documentdb.h"

#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/nodecache.h"
#include "ambrox/dom/noderecord.h"
#include "ambrox/upper_impl.h"
#include "umbo/base/walkguard.h"

#include <cstring>

void F_NodeInfo::clearNodeInfo() {
  memset(&m_nodeInfo, 0, sizeof(m_nodeInfo));
  m_ui64TotalNodes = 0;
}

RCODE F_NodeInfo::countNode(F_DocumentDb *pDb, F_DOMNode *pNode) {
  F_CachedNode *pCached = pNode->getCachedNode();
  TKUINT uiHeaderLen = 0;
  RCODE rc = pCached->headerToBuf((pCached->m_uiFlags & NODE_FIXED_HEADER) != 0, nullptr,
                                  &uiHeaderLen, &m_nodeInfo, pDb);
  if (rc == TK_OK) {
    m_ui64TotalNodes++;
  }
  return rc;
}

RCODE F_NodeInfo::countSubtree(F_DocumentDb *pDb, F_DOMNode *pStart, bool bStartCounted) {
  const TKUINT uiCollection = pStart->getCachedNode()->getCollection();
  const TKUINT64 ui64StartId = pStart->getCachedNode()->getNodeId();
  // The walk's own handles; the caller's stays where it is.
  F_DOMNode *pCur = nullptr;
  F_DOMNode *pAnnotation = nullptr;
  bool bCounted = bStartCounted;
  RCODE rc = TK_OK;

  auto fetch = [&](TKUINT64 ui64NodeId, F_DOMNode **ppNode) {
    RCODE rcGet = pDb->getNode(uiCollection, ui64NodeId, ppNode);
    return rcGet == DB_ERR_DOM_NOT_FOUND ? TK_ERR_DATA_ERROR : rcGet;
  };
  // Every node is counted once, entered through a first-child or a next
  // sibling link, and each climb passes an ancestor once: links that lead
  // back to a node passed would count for ever.
  F_WalkGuard<TKUINT64> entered;
  auto looped = [&](F_WalkGuard<TKUINT64> &guard, TKUINT64 ui64NodeId) {
    return guard.visit(ui64NodeId)
               ? pDb->getDatabase()->logWalkStopped(TK_ERR_DATA_ERROR,
                                                    "the count of a subtree's nodes", uiCollection,
                                                    ui64NodeId, true)
               : TK_OK;
  };

  for (;;) {
    const F_NODE_INFO info = (pCur ? pCur : pStart)->getCachedNode()->m_nodeInfo;
    if (info.ui64AnnotationId && bCounted) {
      if ((rc = fetch(info.ui64AnnotationId, &pAnnotation)) != TK_OK ||
          (rc = countNode(pDb, pAnnotation)) != TK_OK) {
        break;
      }
    }
    TKUINT64 ui64NextId = info.ui64FirstChildId;
    if (!ui64NextId) {
      // Without children: the next sibling of the nearest node that has one,
      // climbing no higher than the start.
      F_NODE_INFO at = info;
      F_WalkGuard<TKUINT64> climbed;
      while (at.ui64NodeId != ui64StartId) {
        if (at.ui64NextSibId) {
          ui64NextId = at.ui64NextSibId;
          break;
        }
        if (!at.ui64ParentId || at.ui64ParentId == ui64StartId) {
          break;
        }
        if ((rc = looped(climbed, at.ui64ParentId)) != TK_OK ||
            (rc = fetch(at.ui64ParentId, &pCur)) != TK_OK) {
          break;
        }
        at = pCur->getCachedNode()->m_nodeInfo;
      }
      if (rc != TK_OK || !ui64NextId) {
        break;
      }
    }
    if ((rc = looped(entered, ui64NextId)) != TK_OK || (rc = fetch(ui64NextId, &pCur)) != TK_OK ||
        (rc = countNode(pDb, pCur)) != TK_OK) {
      break;
    }
    bCounted = true;
  }
  if (pCur) {
    pCur->Release();
  }
  if (pAnnotation) {
    pAnnotation->Release();
  }
  return rc;
}

RCODE F_NodeInfo::addNodeInfo(IF_Db *ifpDb, IF_DOMNode *ifpNode, bool bSubtree, bool bThisNode) {
  F_DocumentDb *pDb = static_cast<F_DocumentDb *>(ifpDb);
  F_DOMNode *pNode = static_cast<F_DOMNode *>(ifpNode);
  AmbDomTrans trans(pDb);
  RCODE rc = trans.begin(false);
  if (rc != TK_OK) {
    return rc;
  }
  if (pNode->m_uiAttrNameId) {
    // An attribute is counted as an item of its element's list, and only
    // when asked for itself.
    if (bThisNode && (rc = pNode->syncFromDb(pDb)) == TK_OK) {
      F_CachedNode *pElement = pNode->getCachedNode();
      F_AttrItem *pItem = pElement->getAttribute(pNode->m_uiAttrNameId, nullptr);
      if (!pItem) {
        rc = DB_ERR_NODE_DELETED;
      } else {
        const F_ATTR_ITEM item = ambPlainAttrItem(pItem);
        TKUINT uiUnused = 0;
        ambGetAttrSizeNeeded(&item, pElement->m_ppAttrList[0]->m_uiNameId, &m_nodeInfo, nullptr,
                             &uiUnused);
      }
    }
    return trans.end(rc);
  }
  if ((rc = pNode->syncFromDb(pDb)) == TK_OK && bThisNode) {
    rc = countNode(pDb, pNode);
  }
  if (rc == TK_OK && bSubtree) {
    rc = countSubtree(pDb, pNode, bThisNode);
  }
  return trans.end(rc);
}
