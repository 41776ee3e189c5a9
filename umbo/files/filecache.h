// UMBO file handle cache: keeps file handles open after their users have
// released them, so that a later open of the same path with the same flags
// reuses the open descriptor.
//
// A handle obtained from a cache is an ordinary IF_FileHdl with one
// reference for the caller. When its last reference is released it becomes
// idle in the cache instead of being closed (unless its user closed it,
// which destroys it). Idle handles are keyed by the low 32 bits of the open
// or create flags and the path: the same path opened with other flags is
// another entry. An idle handle is closed when the cache holds more idle
// handles than its maximum (oldest first), when it has been idle for the
// time-out (checked by the thread "F_FileHdlCache Timeout" once per
// time-out period, so it closes between one and two periods after it
// became idle), by closeUnusedFiles, and when the cache goes away.
//
// Idle handles survive a delete or rename of their file: call
// closeUnusedFiles(0) before deleting or renaming files that may have been
// opened through the cache.
//
// Threading: every operation may be called from any thread; a handle in use
// belongs to one user at a time. Ownership: the caller owns one reference on
// the cache; every handle obtained from it must be released before the
// cache's last reference is.
#ifndef UMBO_FILES_FILECACHE_H
#define UMBO_FILES_FILECACHE_H

#include "umbo/base/base.h"
#include "umbo/files/file.h"

class IF_FileHdlCache : public F_Object {
public:
  // Opens a file (see IF_FileSystem::openFile), reusing an idle handle of
  // the same path and flags when there is one. Open failures as for
  // IF_FileSystem::openFile; TK_ERR_MEM.
  virtual RCODE openFile(const char *pszFileName, TKUINT uiIoFlags, IF_FileHdl **ppFile) = 0;

  // Creates a file (see IF_FileSystem::createFile). An idle handle of the
  // same path and flags is reused and truncated to 0 bytes instead, even
  // with TK_OPEN_EXCLUSIVE; a truncation failure (TK_ERR_TRUNCATE_FAILED,
  // mapped) is returned and the handle stays idle.
  virtual RCODE createFile(const char *pszFileName, TKUINT uiIoFlags, IF_FileHdl **ppFile) = 0;

  // Closes the handles idle for at least that many seconds; 0 closes every
  // idle handle. Handles in use are never touched.
  virtual void closeUnusedFiles(TKUINT uiUnusedTime) = 0;

  // The maximum number of idle handles; setting it closes the oldest idle
  // handles beyond it at once (0: no maximum).
  virtual TKUINT getOpenThreshold(void) = 0;
  virtual void setOpenThreshold(TKUINT uiMaxOpenFiles) = 0;
};

#endif // UMBO_FILES_FILECACHE_H
