// Directory scans, and creating and removing directories.
//
// The scan reads the directory itself (opendir/readdir) and matches names
// with the toolkit's own wild cards, so a directory whose path holds '*',
// '?' or '[' is listed like any other.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "umbo/files/file_imp.h"
#include "umbo/files/file_seam.h"

namespace {

// A directory is reported as such whatever its permissions. For the rest access() decides, and an
// entry that cannot be read gives 0. A dangling link also ends there, because access() follows the
// link and fails.
TKUINT entryAttrib(const F_IO_FIND_DATA *pFindData) {
  if (S_ISDIR(pFindData->FileStat.st_mode)) {
    return F_IO_FA_DIRECTORY;
  }
  if (gv_fileSysCalls.access(pFindData->full_path, R_OK | W_OK) == 0) {
    return F_IO_FA_NORMAL;
  }
  if (gv_fileSysCalls.access(pFindData->full_path, R_OK) == 0) {
    return F_IO_FA_RDONLY;
  }
  return 0;
}

// Clearing pDir makes a second call do nothing. The scan closes itself at its end or on an error,
// and the owner may still close it afterwards.
void closeScan(F_IO_FIND_DATA *pFindData) {
  if (pFindData->pDir) {
    gv_fileSysCalls.closedir(pFindData->pDir);
    pFindData->pDir = nullptr;
  }
}

// Steps to the next entry that the mask admits. At the end the scan is
// closed and TK_ERR_NO_MORE_FILES (or the mapped read error) returned.
RCODE takeNextMatch(F_IO_FIND_DATA *pFindData) {
  if (!pFindData->pDir) {
    return TK_ERR_NO_MORE_FILES;
  }
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Only a value cleared beforehand can tell the two apart.
    errno = 0;
    struct dirent64 *pEntry = gv_fileSysCalls.readdir(pFindData->pDir);
    if (!pEntry) {
      // Saved before closeScan(), since closedir may change errno.
      const int iErr = errno;
      closeScan(pFindData);
      return iErr ? f_mapPlatformError(iErr, TK_ERR_READ_FAILED) : TK_ERR_NO_MORE_FILES;
    }
    // Hidden names never match the all-names pattern; "." and ".." are
    // among them.
    if (pEntry->d_name[0] == '.') {
      continue;
    }
    // The path is rebuilt from the directory for each entry, because the append changes full_path
    // in place.
    strcpy(pFindData->full_path, pFindData->search_path);
    RCODE rc = f_pathAppendImp(pFindData->full_path, pEntry->d_name);
    if (RC_BAD(rc)) {
      closeScan(pFindData);
      return rc;
    }
    // stat follows links, so a link to a directory is treated as a directory, both by the mask
    // test below and in the attributes.
    if (gv_fileSysCalls.stat(pFindData->full_path, &pFindData->FileStat) != 0) {
      int iErr = errno;
      if (iErr == ENOENT || iErr == ELOOP) {
        // A dangling or looping link is reported as the link itself.
        if (gv_fileSysCalls.lstat(pFindData->full_path, &pFindData->FileStat) == 0) {
          iErr = 0;
        } else {
          iErr = errno;
        }
      }
      if (iErr == ENOENT) {
        // Gone since the directory was read.
        continue;
      }
      if (iErr) {
        closeScan(pFindData);
        return f_mapPlatformError(iErr, TK_ERR_READ_FAILED);
      }
    }
    // The directory bit is the only part of the mask looked at here. Entries of other kinds pass
    // whatever the mask holds.
    if (S_ISDIR(pFindData->FileStat.st_mode) && !(pFindData->uiMask & F_IO_FA_DIRECTORY)) {
      continue;
    }
    strcpy(pFindData->name, pEntry->d_name);
    return TK_OK;
  }
}

// Builds the path from dirpath, the caller's own spelling, and not from search_path, which holds
// "." when the caller gave an empty path. If the join fails the scan is closed, so a following
// f_fileFindNext() returns TK_ERR_NO_MORE_FILES.
RCODE deliver(F_IO_FIND_DATA *pFindData, char *pszFoundPath, TKUINT *puiFoundAttrib) {
  strcpy(pszFoundPath, pFindData->dirpath);
  RCODE rc = f_pathAppendImp(pszFoundPath, pFindData->name);
  if (RC_BAD(rc)) {
    closeScan(pFindData);
    return rc;
  }
  *puiFoundAttrib = entryAttrib(pFindData);
  return TK_OK;
}

} // namespace

// Opens the scan and delivers its first entry. On failure no directory is left open, so the caller
// has to close the scan only after a success.
RCODE f_fileFindFirst(const char *pszSearchPath, TKUINT uiSearchAttrib, F_IO_FIND_DATA *pFindData,
                      char *pszFoundPath, TKUINT *puiFoundAttrib) {
  char szPattern[TK_PATH_BUF_SIZE];
  RCODE rc;

  if (!pszSearchPath) {
    return TK_ERR_PATH_NOT_FOUND;
  }
  if (f_pathTooLong(pszSearchPath)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  // The directory joined with "*" must fit a path buffer, as the names
  // joined to it later will have to.
  strcpy(szPattern, pszSearchPath);
  if (RC_BAD(rc = f_pathAppendImp(szPattern, "*"))) {
    return rc;
  }

  // This leaves pDir null if opendir fails, so closing the structure then does nothing. The
  // returns above this point leave the caller's structure untouched.
  memset(pFindData, 0, sizeof(*pFindData));
  pFindData->uiMask = uiSearchAttrib;

  // The directory that is read: an empty one is the working directory.
  strcpy(pFindData->search_path, *pszSearchPath ? pszSearchPath : ".");
  pFindData->pDir = gv_fileSysCalls.opendir(pFindData->search_path);
  if (!pFindData->pDir) {
    const int iErr = errno;
    return iErr ? f_mapPlatformError(iErr, TK_ERR_READ_FAILED) : TK_ERR_NO_MORE_FILES;
  }
  if (RC_BAD(rc = takeNextMatch(pFindData))) {
    return rc;
  }
  strcpy(pFindData->dirpath, pszSearchPath);
  return deliver(pFindData, pszFoundPath, puiFoundAttrib);
}

// Needs a structure that f_fileFindFirst() has filled, since the directory, the mask and both
// spellings of the path are taken from it.
RCODE f_fileFindNext(F_IO_FIND_DATA *pFindData, char *pszFoundPath, TKUINT *puiFoundAttrib) {
  RCODE rc;
  if (RC_BAD(rc = takeNextMatch(pFindData))) {
    return rc;
  }
  return deliver(pFindData, pszFoundPath, puiFoundAttrib);
}

void f_fileFindClose(F_IO_FIND_DATA *pFindData) {
  closeScan(pFindData);
}

// ---------------------------------------------------------------------------
// F_DirHdl
// ---------------------------------------------------------------------------

RCODE f_allocDirHdl(IF_DirHdl **ppDirHdl) {
  F_DirHdl *pDirHdl = f_new F_DirHdl;
  if (!pDirHdl) {
    return TK_ERR_MEM;
  }
  *ppDirHdl = pDirHdl;
  return TK_OK;
}

F_DirHdl::F_DirHdl() {
  m_szDirectoryPath[0] = 0;
  m_szPattern[0] = 0;
  m_rc = TK_OK;
  m_bFirstTime = true;
  m_bFindOpen = false;
  m_uiAttrib = 0;
  memset(&m_FindData, 0, sizeof(m_FindData));
  m_szFileName[0] = 0;
}

F_DirHdl::~F_DirHdl() {
  if (m_bFindOpen) {
    f_fileFindClose(&m_FindData);
  }
}

// Stores the path and pattern without touching the directory, so a missing directory is reported
// by the first next(). A handle can be opened again: the running scan is closed and the kept error
// cleared.
RCODE F_DirHdl::openDir(const char *pszDirName, const char *pszPattern) {
  if (m_bFindOpen) {
    f_fileFindClose(&m_FindData);
    m_bFindOpen = false;
  }
  m_rc = TK_OK;
  m_bFirstTime = true;
  m_szFileName[0] = 0;
  m_uiAttrib = 0;
  if (!pszDirName) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszDirName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  strcpy(m_szDirectoryPath, pszDirName);
  if (pszPattern) {
    if (f_pathTooLong(pszPattern)) {
      return TK_ERR_MEM;
    }
    strcpy(m_szPattern, pszPattern);
  } else {
    m_szPattern[0] = 0;
  }
  return TK_OK;
}

// Moves to the next entry whose name matches the pattern; others are passed over, directories
// included. The first failure, the normal end among them, is kept in m_rc and returned by later
// calls until openDir() clears it.
RCODE F_DirHdl::next(void) {
  char szFoundPath[TK_PATH_BUF_SIZE];
  char szDir[TK_PATH_BUF_SIZE];
  RCODE rc;

  if (RC_BAD(m_rc)) {
    return m_rc;
  }
  for (;;) {
    if (m_bFirstTime) {
      m_bFirstTime = false;
      rc = f_fileFindFirst(m_szDirectoryPath, 0x63, &m_FindData, szFoundPath, &m_uiAttrib);
      // The flag stays set when a later step ends the scan. Closing again is then harmless,
      // because closeScan() has already cleared pDir.
      m_bFindOpen = RC_OK(rc);
    } else {
      rc = f_fileFindNext(&m_FindData, szFoundPath, &m_uiAttrib);
    }
    if (RC_BAD(rc)) {
      m_rc = rc;
      return rc;
    }
    if (RC_BAD(rc = f_pathReduceImp(szFoundPath, szDir, m_szFileName))) {
      m_rc = rc;
      return rc;
    }
    if (f_doesFileMatchImp(m_szFileName, m_szPattern)) {
      return TK_OK;
    }
  }
}

// Points into the handle, so the name is overwritten by a later next() and emptied by openDir().
// It is null before the first next() and after the scan has ended.
const char *F_DirHdl::currentItemName(void) {
  if (RC_BAD(m_rc) || m_bFirstTime) {
    return nullptr;
  }
  return m_szFileName;
}

// Leaves pszPath as it was when there is no current entry, so the caller cannot tell that case
// from the buffer alone. The append result is dropped because deliver() has already joined the
// same directory and name.
void F_DirHdl::currentItemPath(char *pszPath) {
  if (RC_OK(m_rc) && !m_bFirstTime) {
    strcpy(pszPath, m_szDirectoryPath);
    (void)f_pathAppendImp(pszPath, m_szFileName);
  }
}

// For a link this is the size of its target, or of the link itself when the target could not be
// reached.
TKUINT64 F_DirHdl::currentItemSize(void) {
  if (RC_BAD(m_rc) || m_bFirstTime) {
    return 0;
  }
  return (TKUINT64)m_FindData.FileStat.st_size;
}

bool F_DirHdl::currentItemIsDir(void) {
  if (RC_BAD(m_rc) || m_bFirstTime) {
    return false;
  }
  return (m_uiAttrib & F_IO_FA_DIRECTORY) != 0;
}

RCODE F_DirHdl::createDir(const char *pszDirName) {
  return f_createDirImp(pszDirName);
}

RCODE F_DirHdl::removeDir(const char *pszDirName) {
  return removeEmptyDir(pszDirName);
}

// Creates missing parents first by calling itself. For "a/b/c" with only "a" present, the inner
// call makes "a/b" and the outer one then makes "a/b/c". Parents already made stay in place if a
// later step fails, and a name that already exists is an error from mkdir.
RCODE f_createDirImp(const char *pszDirName) {
  char szParent[TK_PATH_BUF_SIZE];
  RCODE rc;

  if (!pszDirName) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszDirName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  if (RC_BAD(rc = f_pathReduceImp(pszDirName, szParent, nullptr))) {
    return rc;
  }
  // A path that is its own parent, such as the root, has nothing above it to create, and going on
  // could recurse without end.
  if (strcmp(szParent, pszDirName) == 0) {
    return TK_ERR_INVALID_PATH;
  }
  // An empty parent means the name lies directly in the working directory, which needs no check.
  if (szParent[0]) {
    struct stat64 st;
    if (gv_fileSysCalls.stat(szParent, &st) != 0) {
      if (RC_BAD(rc = f_createDirImp(szParent))) {
        return rc;
      }
    } else if (!S_ISDIR(st.st_mode)) {
      return TK_ERR_ACCESS_DENIED;
    }
  }
  // The process's umask takes its bits away from 0777.
  if (gv_fileSysCalls.mkdir(pszDirName, 0777) != 0) {
    return f_mapPlatformError(errno, TK_ERR_MKDIR_FAILED);
  }
  return TK_OK;
}

// Not recursive: rmdir refuses a directory that still has entries, and that error is mapped for
// the caller.
RCODE removeEmptyDir(const char *pszDirName) {
  if (!pszDirName) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszDirName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  if (gv_fileSysCalls.rmdir(pszDirName) != 0) {
    return f_mapPlatformError(errno, TK_ERR_DELETE_FAILED);
  }
  return TK_OK;
}

// Flushes the directory itself, so that names added to or removed from it reach the disk; flushing
// a file does not by itself guarantee that for its directory entry.
RCODE f_syncDirImp(const char *pszDirName) {
  if (!pszDirName) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszDirName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  const char *pszOpen = pszDirName[0] ? pszDirName : ".";
  int fd;
  // An open interrupted by a signal is tried again. O_DIRECTORY makes the open fail if the path
  // names something other than a directory.
  do {
    fd = gv_fileSysCalls.open(pszOpen, O_RDONLY | O_DIRECTORY, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return f_mapPlatformError(errno, TK_ERR_FLUSH_FAILED);
  }
  RCODE rc = TK_OK;
  // The error is mapped before close(), which may change errno, and the descriptor is closed
  // whether or not the flush succeeded.
  if (gv_fileSysCalls.fdatasync(fd) != 0) {
    rc = f_mapPlatformError(errno, TK_ERR_FLUSH_FAILED);
  }
  gv_fileSysCalls.close(fd);
  return rc;
}
