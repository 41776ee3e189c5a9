// The pool of closed B-tree objects.
#include "ambrox/storage/btpool.h"

F_BtPool::~F_BtPool() {
  while (m_pBtreeList) {
    // The next tree is saved as the list head before Release, so the loop does not read from a
    // tree that may be gone.
    F_Btree *pBtree = m_pBtreeList;
    m_pBtreeList = pBtree->m_pNext;
    pBtree->m_pNext = nullptr;
    pBtree->Release();
  }
  f_mutexDestroy(&m_hMutex);
  m_bInitialized = false;
}

RCODE F_BtPool::btpInit() {
  RCODE rc = f_mutexCreate(&m_hMutex);
  if (rc == TK_OK) {
    m_bInitialized = true;
  }
  return rc;
}

RCODE F_BtPool::btpReserveBtree(F_Btree **ppBtree) {
  f_mutexLock(m_hMutex);
  F_Btree *pBtree = m_pBtreeList;
  if (pBtree) {
    m_pBtreeList = pBtree->m_pNext;
    pBtree->m_pNext = nullptr;
  }
  f_mutexUnlock(m_hMutex);
  // A new tree is allocated outside the mutex, so other threads do not wait for it.
  if (!pBtree && (pBtree = f_new F_Btree) == nullptr) {
    *ppBtree = nullptr;
    return TK_ERR_MEM;
  }
  *ppBtree = pBtree;
  return TK_OK;
}

void F_BtPool::btpReturnBtree(F_Btree **ppBtree) {
  F_Btree *pBtree = *ppBtree;
  if (!pBtree) {
    return;
  }
  // The tree is closed before it enters the list: once there, another thread may reserve it and
  // expects to open it itself.
  pBtree->btClose();
  f_mutexLock(m_hMutex);
  pBtree->m_pNext = m_pBtreeList;
  m_pBtreeList = pBtree;
  f_mutexUnlock(m_hMutex);
  *ppBtree = nullptr;
}

TKUINT F_BtPool::btpFreeCount() {
  TKUINT uiCount = 0;
  f_mutexLock(m_hMutex);
  for (F_Btree *pBtree = m_pBtreeList; pBtree; pBtree = pBtree->m_pNext) {
    uiCount++;
  }
  f_mutexUnlock(m_hMutex);
  return uiCount;
}
