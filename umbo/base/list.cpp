// The list manager: items that can sit on several lists at once, with one
// node per list inside the item and one reference held per list.
#include "umbo/base/services.h"

// The caller supplies the array of list heads, which must outlive the manager because the
// destructor still walks it. In a head, pNextItem is the first item and pPrevItem the last; both
// are null for an empty list. No method here takes a lock.
F_ListManager::F_ListManager(F_ListNode *pListNodes, TKUINT uiListNodeCnt)
    : m_uiListNodeCnt(uiListNodeCnt), m_pListNodes(pListNodes) {
  f_memset(pListNodes, 0, sizeof(F_ListNode) * uiListNodeCnt);
}

F_ListManager::~F_ListManager() {
  clearList(F_ALL_LISTS);
}

// The item must not be on this list already, since its node's links are overwritten. Putting C in
// front of A and B sets C's next to A, A's previous to C and the head's first to C.
void F_ListManager::insertFirst(TKUINT uiList, F_ListItem *pNewFirstItem) {
  // An item has one node per list; a list it has no node for is not one it
  // can join.
  if (uiList >= m_uiListNodeCnt || uiList >= pNewFirstItem->m_uiListNodeCnt) {
    return;
  }
  F_ListNode *pHead = &m_pListNodes[uiList];
  F_ListNode *pNode = &pNewFirstItem->m_pListNodes[uiList];

  // One reference per list: an item on three lists is held three times, and removeItem gives back
  // one at a time.
  pNewFirstItem->AddRef();
  pNode->pPrevItem = nullptr;
  pNode->pNextItem = pHead->pNextItem;
  if (pHead->pNextItem) {
    pHead->pNextItem->m_pListNodes[uiList].pPrevItem = pNewFirstItem;
  } else {
    pHead->pPrevItem = pNewFirstItem;
  }
  pHead->pNextItem = pNewFirstItem;
  pNewFirstItem->m_bInList = true;
  pHead->uiListCount++;
}

// The mirror of insertFirst, working from the head's pPrevItem; in an empty list the new item
// becomes the first as well as the last.
void F_ListManager::insertLast(TKUINT uiList, F_ListItem *pNewLastItem) {
  if (uiList >= m_uiListNodeCnt || uiList >= pNewLastItem->m_uiListNodeCnt) {
    return;
  }
  F_ListNode *pHead = &m_pListNodes[uiList];
  F_ListNode *pNode = &pNewLastItem->m_pListNodes[uiList];

  pNewLastItem->AddRef();
  pNode->pNextItem = nullptr;
  pNode->pPrevItem = pHead->pPrevItem;
  if (pHead->pPrevItem) {
    pHead->pPrevItem->m_pListNodes[uiList].pNextItem = pNewLastItem;
  } else {
    pHead->pNextItem = pNewLastItem;
  }
  pHead->pPrevItem = pNewLastItem;
  pNewLastItem->m_bInList = true;
  pHead->uiListCount++;
}

// Counts from 0: on a list of A, B and C, 2 gives C and 3 gives null. No reference is added, so
// the pointer is good only while the list or the caller holds the item.
F_ListItem *F_ListManager::getItem(TKUINT uiList, TKUINT uiNth) {
  if (uiList >= m_uiListNodeCnt) {
    return nullptr;
  }
  F_ListItem *pItem = m_pListNodes[uiList].pNextItem;
  for (; pItem && uiNth; uiNth--) {
    pItem = pItem->m_pListNodes[uiList].pNextItem;
  }
  return pItem;
}

void F_ListManager::removeItem(TKUINT uiList, F_ListItem *pItem) {
  if (uiList >= m_uiListNodeCnt || uiList >= pItem->m_uiListNodeCnt) {
    return;
  }
  F_ListNode *pHead = &m_pListNodes[uiList];
  F_ListNode *pNode = &pItem->m_pListNodes[uiList];

  // An item with no neighbours that is neither first nor last is not on
  // this list.
  if (!pNode->pPrevItem && !pNode->pNextItem && pHead->pNextItem != pItem &&
      pHead->pPrevItem != pItem) {
    return;
  }
  // A missing neighbour means the item is at that end, so the head is updated in its place. For a
  // sole item both ends of the head become null.
  if (pNode->pPrevItem) {
    pNode->pPrevItem->m_pListNodes[uiList].pNextItem = pNode->pNextItem;
  } else {
    pHead->pNextItem = pNode->pNextItem;
  }
  if (pNode->pNextItem) {
    pNode->pNextItem->m_pListNodes[uiList].pPrevItem = pNode->pPrevItem;
  } else {
    pHead->pPrevItem = pNode->pPrevItem;
  }
  pNode->pPrevItem = nullptr;
  pNode->pNextItem = nullptr;
  pNode->uiListCount = 0;
  pItem->m_bInList = false;
  pHead->uiListCount--;
  // Comes last because it may destroy the item, together with the node just cleared.
  pItem->Release();
}

void F_ListManager::clearList(TKUINT uiList) {
  TKUINT uiFirst = uiList;
  TKUINT uiLast = uiList;
  if (uiList == F_ALL_LISTS) {
    // With no lists, the count minus 1 would wrap to the largest unsigned value and the loop would
    // run far past the array.
    if (!m_uiListNodeCnt) {
      return;
    }
    uiFirst = 0;
    uiLast = m_uiListNodeCnt - 1;
  } else if (uiList >= m_uiListNodeCnt) {
    return;
  }
  for (TKUINT uiLoop = uiFirst; uiLoop <= uiLast; uiLoop++) {
    // removeItem moves the head on to the next item each time, which is what ends this loop.
    while (m_pListNodes[uiLoop].pNextItem) {
      removeItem(uiLoop, m_pListNodes[uiLoop].pNextItem);
    }
    m_pListNodes[uiLoop].pNextItem = nullptr;
    m_pListNodes[uiLoop].pPrevItem = nullptr;
    m_pListNodes[uiLoop].uiListCount = 0;
  }
}

// For F_ALL_LISTS the counts are added up, so an item on two lists counts twice.
TKUINT F_ListManager::getItemCount(TKUINT uiList) {
  if (uiList == F_ALL_LISTS) {
    TKUINT uiCount = 0;
    for (TKUINT uiLoop = 0; uiLoop < m_uiListNodeCnt; uiLoop++) {
      uiCount += m_pListNodes[uiLoop].uiListCount;
    }
    return uiCount;
  }
  return uiList < m_uiListNodeCnt ? m_pListNodes[uiList].uiListCount : 0;
}

// Until setup gives it nodes, an item has a node count of 0, and the insert methods return without
// adding it.
F_ListItem::F_ListItem()
    : m_pListManager(nullptr), m_uiListNodeCnt(0), m_pListNodes(nullptr), m_bInList(false) {}

F_ListItem::~F_ListItem() {}

// Clears the nodes, so it must not be called while the item is on a list. The node array remains
// in use for as long as the item can be linked.
void F_ListItem::setup(F_ListManager *pList, F_ListNode *pListNodes, TKUINT uiListNodeCnt) {
  m_pListManager = pList;
  m_pListNodes = pListNodes;
  m_uiListNodeCnt = uiListNodeCnt;
  f_memset(pListNodes, 0, sizeof(F_ListNode) * uiListNodeCnt);
}

void F_ListItem::removeFromList(TKUINT uiList) {
  if (!m_pListManager) {
    return;
  }
  if (uiList == F_ALL_LISTS) {
    // Hold the item while it leaves its lists: the last list's release
    // would otherwise free it under the loop.
    AddRef();
    for (TKUINT uiLoop = 0; uiLoop < m_uiListNodeCnt; uiLoop++) {
      // Lists that the item is not on are passed over by removeItem, so the loop need not check.
      m_pListManager->removeItem(uiLoop, this);
    }
    Release();
  } else if (uiList < m_uiListNodeCnt) {
    // This may drop the last reference and destroy the item, so no member may be touched
    // afterwards.
    m_pListManager->removeItem(uiList, this);
  }
}
