// The file handle cache and its cached handles.
#include <string.h>

#include "umbo/base/time.h"
#include "umbo/files/filecache_imp.h"

namespace {

// Lets an open file descriptor outlive its user by parking the released handle in a hash table
// under a key of flags and path. An open takes a matching idle handle out of the table, or makes a
// new one and ties it to the cache once it is usable. The handle's own Release decides at count 0
// between going into the table and being destroyed, with m_bInTable telling a user's last release
// from the table's. A background thread sweeps out handles that stay idle too long. setup must
// succeed before the first open, since it creates both the table and the thread.
const TKUINT kTimeoutStackSize = 16384;
const TKUINT kTimeoutTickMs = 100;
const TKUINT kFlagBytes = 4;

// The key: the low 32 bits of the flags in host order, then the path bytes
// without the NUL. The buffer holds 4 + 255 bytes.
TKUINT buildKey(const char *pszFileName, TKUINT uiIoFlags, TKBYTE *pucKey) {
  // The caller must have checked the path length, as nothing here bounds the copy. "a.log" gives a
  // key of 4 + 5 = 9 bytes.
  const TKUINT32 ui32Flags = (TKUINT32)uiIoFlags;
  const TKUINT uiPathLen = strlen(pszFileName);
  memcpy(pucKey, &ui32Flags, kFlagBytes);
  memcpy(pucKey + kFlagBytes, pszFileName, uiPathLen);
  return uiPathLen + kFlagBytes;
}

} // namespace

// ---------------------------------------------------------------------------
// F_CachedFileHdl
// ---------------------------------------------------------------------------

F_CachedFileHdl::F_CachedFileHdl()
    : m_pucKey(nullptr), m_uiKeyLen(0), m_bInTable(false), m_pFileHdlCache(nullptr) {}

F_CachedFileHdl::~F_CachedFileHdl() {
  if (m_pucKey) {
    f_free(&m_pucKey);
  }
}

// A handle can reach 0 twice: first when its user lets go, which parks it, and again when the
// table drops it, which destroys it. The atomic exchange reads and clears the mark in one step to
// tell the two apart.
TKINT F_CachedFileHdl::Release(void) {
  const TKINT32 iCount = --m_refCnt;
  if (iCount > 0) {
    return iCount;
  }

  if (m_pFileHdlCache) {
    if (m_bInTable.exchange(false)) {
      // The table has just dropped its reference.
      delete this;
      return 0;
    }
    if (m_bFileOpened) {
      // Marked before it is added: once in the table, another thread may
      // take it out (clearing the mark) and use it before addObject returns.
      m_bInTable = true;
      // After a successful add another thread may already own or have destroyed this handle, so no
      // member may be touched from here on.
      if (RC_OK(m_pFileHdlCache->m_pHashTable->addObject(this, true))) {
        return 0;
      }
      m_bInTable = false;
    }
  }
  delete this;
  return 0;
}

// ---------------------------------------------------------------------------
// F_FileHdlCache
// ---------------------------------------------------------------------------

F_FileHdlCache::F_FileHdlCache()
    : m_pTimeoutThread(nullptr), m_pHashTable(nullptr), m_uiIdleTimeoutSecs(0) {}

// The thread goes first because its sweeps use the table. Both null checks matter after a setup
// that failed half-way.
F_FileHdlCache::~F_FileHdlCache() {
  if (m_pTimeoutThread) {
    f_threadDestroy(&m_pTimeoutThread);
  }
  if (m_pHashTable) {
    m_pHashTable->Release();
    m_pHashTable = nullptr;
  }
}

RCODE F_FileHdlCache::setup(TKUINT uiMaxCachedFiles, TKUINT uiIdleTimeoutSecs) {
  RCODE rc;

  if ((m_pHashTable = f_new F_HashTable) == nullptr) {
    return TK_ERR_MEM;
  }
  if (RC_BAD(rc = m_pHashTable->setupHashTable(true, uiMaxCachedFiles, uiMaxCachedFiles))) {
    return rc;
  }
  // Stored before the thread starts, because the thread reads it without a lock.
  m_uiIdleTimeoutSecs = uiIdleTimeoutSecs;
  return f_threadCreate(&m_pTimeoutThread, timeoutThread, "F_FileHdlCache Timeout", 0, 0, this,
                        nullptr, kTimeoutStackSize);
}

// Ticks every 100 ms so that a shutdown request is noticed soon, but sweeps once per time-out.
// With 60 seconds, a handle parked 1 second after a sweep is 59 seconds old at the next one,
// stays, and is closed by the one after.
RCODE F_FileHdlCache::timeoutThread(IF_Thread *pThread) {
  F_FileHdlCache *pCache = static_cast<F_FileHdlCache *>(pThread->getParm1());
  TKUINT32 ui32LastSweep = AMB_GET_TIMER();

  while (!pThread->getShutdownFlag()) {
    const TKUINT32 ui32Now = AMB_GET_TIMER();
    if (AMB_TIMER_UNITS_TO_SECS(AMB_ELAPSED_TIME(ui32Now, ui32LastSweep)) >=
        pCache->m_uiIdleTimeoutSecs) {
      pCache->m_pHashTable->removeAgedObjects(pCache->m_uiIdleTimeoutSecs);
      ui32LastSweep = AMB_GET_TIMER();
    }
    pThread->sleep(kTimeoutTickMs);
  }
  return TK_OK;
}

RCODE F_FileHdlCache::getFileHdl(const char *pszFileName, TKUINT uiIoFlags, bool bCreate,
                                 IF_FileHdl **ppFile) {
  RCODE rc;
  TKBYTE aucKey[kFlagBytes + TK_PATH_BUF_SIZE];
  F_HashObject *pObject = nullptr;
  F_CachedFileHdl *pFileHdl;

  if (!pszFileName) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszFileName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  const TKUINT uiKeyLen = buildKey(pszFileName, uiIoFlags, aucKey);

  rc = m_pHashTable->getObject(aucKey, uiKeyLen, &pObject, true);
  if (RC_OK(rc) && pObject) {
    // The table's reference passes to the caller.
    pFileHdl = static_cast<F_CachedFileHdl *>(pObject);
    // Without this the user's last Release would look like the table's and destroy the handle
    // instead of parking it.
    pFileHdl->m_bInTable = false;
    // A reused handle reads as freshly opened: from the start of the file.
    pFileHdl->m_ui64CurrentPos = 0;
    if (bCreate && RC_BAD(rc = pFileHdl->truncateFile(0))) {
      pFileHdl->Release();
      return rc;
    }
    *ppFile = pFileHdl;
    return TK_OK;
  }
  if (rc != TK_ERR_NOT_FOUND) {
    return rc;
  }

  if ((pFileHdl = f_new F_CachedFileHdl) == nullptr) {
    return TK_ERR_MEM;
  }
  rc = bCreate ? pFileHdl->createFile(pszFileName, uiIoFlags)
               : pFileHdl->openFile(pszFileName, uiIoFlags);
  // The handle has no cache pointer yet, so this Release destroys it rather than parking it. The
  // same holds when the key cannot be allocated.
  if (RC_BAD(rc)) {
    pFileHdl->Release();
    return rc;
  }
  if (RC_BAD(rc = f_alloc(uiKeyLen, &pFileHdl->m_pucKey))) {
    pFileHdl->Release();
    return rc;
  }
  memcpy(pFileHdl->m_pucKey, aucKey, uiKeyLen);
  pFileHdl->m_uiKeyLen = uiKeyLen;
  pFileHdl->m_pFileHdlCache = this;
  *ppFile = pFileHdl;
  return TK_OK;
}

RCODE F_FileHdlCache::openFile(const char *pszFileName, TKUINT uiIoFlags, IF_FileHdl **ppFile) {
  return getFileHdl(pszFileName, uiIoFlags, false, ppFile);
}

RCODE F_FileHdlCache::createFile(const char *pszFileName, TKUINT uiIoFlags, IF_FileHdl **ppFile) {
  return getFileHdl(pszFileName, uiIoFlags, true, ppFile);
}

// Handles in use are out of the table, so neither call can reach them.
void F_FileHdlCache::closeUnusedFiles(TKUINT uiUnusedTime) {
  if (uiUnusedTime) {
    m_pHashTable->removeAgedObjects(uiUnusedTime);
  } else {
    m_pHashTable->removeAllObjects();
  }
}

TKUINT F_FileHdlCache::getOpenThreshold(void) {
  return m_pHashTable->getMaxObjects();
}

void F_FileHdlCache::setOpenThreshold(TKUINT uiMaxOpenFiles) {
  m_pHashTable->setMaxObjects(uiMaxOpenFiles);
}

// ---------------------------------------------------------------------------
// The file system's factory
// ---------------------------------------------------------------------------

RCODE F_FileSystem::allocFileHandleCache(TKUINT uiMaxCachedFiles, TKUINT uiIdleTimeoutSecs,
                                         IF_FileHdlCache **ppFileHdlCache) {
  RCODE rc;
  F_FileHdlCache *pCache = f_new F_FileHdlCache;
  if (!pCache) {
    return TK_ERR_MEM;
  }
  // Release runs the destructor, which takes down whatever part setup had built.
  if (RC_BAD(rc = pCache->setup(uiMaxCachedFiles, uiIdleTimeoutSecs))) {
    pCache->Release();
    return rc;
  }
  *ppFileHdlCache = pCache;
  return TK_OK;
}
