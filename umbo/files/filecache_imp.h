// The file handle cache's classes (internal to the toolkit). The public
// manual is umbo/files/filecache.h.
#ifndef UMBO_FILES_FILECACHE_IMP_H
#define UMBO_FILES_FILECACHE_IMP_H

#include <atomic>

#include "umbo/base/services.h"
#include "umbo/files/file_imp.h"
#include "umbo/files/filecache.h"
#include "umbo/threads/thread.h"

class F_FileHdlCache;

// A file handle that is also an entry of the cache's table; both bases share
// the one F_Object count.
class F_CachedFileHdl : public F_FileHdl, public F_HashObject {
public:
  F_CachedFileHdl();
  virtual ~F_CachedFileHdl();

  // At 0 the handle goes back into its cache's table, unless the table has
  // just dropped it, it is closed, or it cannot be added: then it is
  // destroyed.
  TKINT Release(void) override;

  const void *getKey(void) override { return m_pucKey; }
  TKUINT getKeyLength(void) override { return m_uiKeyLen; }
  TKUINT getObjectType(void) override { return 0; }

private:
  friend class F_FileHdlCache;

  TKBYTE *m_pucKey;
  TKUINT m_uiKeyLen;
  std::atomic<bool> m_bInTable;
  F_FileHdlCache *m_pFileHdlCache;
};

class F_FileHdlCache : public IF_FileHdlCache {
public:
  F_FileHdlCache();
  // Stops the time-out thread and closes every idle handle.
  virtual ~F_FileHdlCache();

  // Creates the table (uiMaxCachedFiles buckets and idle handles) and
  // starts the time-out thread.
  RCODE setup(TKUINT uiMaxCachedFiles, TKUINT uiIdleTimeoutSecs);

  RCODE openFile(const char *pszFileName, TKUINT uiIoFlags, IF_FileHdl **ppFile) override;
  RCODE createFile(const char *pszFileName, TKUINT uiIoFlags, IF_FileHdl **ppFile) override;
  void closeUnusedFiles(TKUINT uiUnusedTime) override;
  TKUINT getOpenThreshold(void) override;
  void setOpenThreshold(TKUINT uiMaxOpenFiles) override;

private:
  friend class F_CachedFileHdl;

  RCODE getFileHdl(const char *pszFileName, TKUINT uiIoFlags, bool bCreate, IF_FileHdl **ppFile);
  static RCODE timeoutThread(IF_Thread *pThread);

  IF_Thread *m_pTimeoutThread;
  F_HashTable *m_pHashTable;
  TKUINT m_uiIdleTimeoutSecs;
};

#endif // UMBO_FILES_FILECACHE_IMP_H
