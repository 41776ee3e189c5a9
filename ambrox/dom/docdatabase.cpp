// The documents layer's part of a database object: made at the database's
// set-up, released at its destruction.
#include "ambrox/dom/docdatabase.h"

#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/nodecache.h"

F_DocDatabase::~F_DocDatabase() {
  // The list is still null when ambSetupDocDatabase gives up after failing to allocate it.
  if (m_pChangedDocList) {
    m_pChangedDocList->Release();
  }
}

RCODE ambSetupDocDatabase(F_Database *pDatabase) {
  if (pDatabase->m_pDocDatabase) {
    return TK_OK;
  }
  F_DocDatabase *pDocDatabase = f_new F_DocDatabase(pDatabase);
  if (!pDocDatabase) {
    return TK_ERR_MEM;
  }
  if ((pDocDatabase->m_pChangedDocList = f_new F_NodeList) == nullptr) {
    pDocDatabase->Release();
    return TK_ERR_MEM;
  }
  // Attached only once the list exists, so a failed set-up leaves the pointer null and a later
  // call starts afresh.
  pDatabase->m_pDocDatabase = pDocDatabase;
  return TK_OK;
}

void ambReleaseDocDatabase(F_Database *pDatabase) {
  F_DocDatabase *pDocDatabase = pDatabase->m_pDocDatabase;
  if (!pDocDatabase) {
    return;
  }
  AMBX_NODE_CACHE_DATA &nc = gv_AmbxNodeCacheData;
  // The versions go before the Release below, because the destructor releases only the
  // changed-document list.
  if (nc.pNodeCacheMgr && nc.hNodeCacheMutex) {
    f_mutexLock(nc.hNodeCacheMutex);
    pDocDatabase->freeNodeCache();
    f_mutexUnlock(nc.hNodeCacheMutex);
  }
  // With the pointer cleared, a repeated call returns at the null check above.
  pDatabase->m_pDocDatabase = nullptr;
  pDocDatabase->Release();
}
