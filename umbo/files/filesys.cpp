// The file system object: the factory for handles, the whole-file
// operations and the path helpers.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "umbo/base/time.h"
#include "umbo/files/file_imp.h"
#include "umbo/files/file_seam.h"
#include "umbo/files/streams.h"

IF_FileSystem *gv_pFileSystem = nullptr;

namespace {

// Upper limit for one read and write in copyPartialFile; a smaller copy allocates only as many
// bytes as it needs.
const TKUINT kCopyBufSize = 65536;

// renameSafe with the operating system's error kept for renameFile.
RCODE renameSafeErr(const char *pszSrc, const char *pszDest, int *piErr) {
  *piErr = 0;
  // One call both checks and renames, so a destination that already exists is refused by the
  // system itself. The raw errno goes out through piErr because the mapped RCODE would not let
  // renameFile tell EXDEV from ENOENT.
  if (gv_fileSysCalls.renameNoReplace(pszSrc, pszDest) == 0) {
    return TK_OK;
  }
  // Saved at once, since a later call may overwrite errno.
  int iErr = errno;
  if (iErr == EEXIST) {
    *piErr = iErr;
    return TK_ERR_RENAME_FAILED;
  }
  // EINVAL and ENOSYS mean the no-replace rename is not supported here, so these two go on to the
  // fallback below. Other errors are real failures of this rename.
  if (iErr != EINVAL && iErr != ENOSYS) {
    *piErr = iErr;
    return f_mapPlatformError(iErr, TK_ERR_RENAME_FAILED);
  }

  // The file system cannot refuse to replace: look first, then rename.
  struct stat64 st;
  if (gv_fileSysCalls.stat(pszDest, &st) == 0) {
    *piErr = EEXIST;
    return TK_ERR_RENAME_FAILED;
  }
  // Only ENOENT shows that the destination name is free. After another error, such as a directory
  // that may not be searched, it is unknown whether something is there, so the rename is not
  // tried.
  if (errno != ENOENT) {
    *piErr = errno;
    return f_mapPlatformError(errno, TK_ERR_RENAME_FAILED);
  }
  if (gv_fileSysCalls.rename(pszSrc, pszDest) != 0) {
    *piErr = errno;
    return f_mapPlatformError(errno, TK_ERR_RENAME_FAILED);
  }
  return TK_OK;
}

// Whether an entry is a symbolic link (removal must not follow it).
bool isSymlink(const char *pszPath) {
  // lstat looks at the entry itself, where stat would report on the link's target. A failed lstat
  // counts as "not a link", which leaves removeDir to try the entry as a directory or a file.
  struct stat64 st;
  return gv_fileSysCalls.lstat(pszPath, &st) == 0 && S_ISLNK(st.st_mode);
}

// A '*' followed by more pattern tries the rest at every position of the
// name up to, but not including, its end. Only the latest star ever needs to
// try again: an earlier one could not place the rest anywhere the latest one
// cannot reach, so the walk stays linear in practice and never recurses.
bool matchHere(const char *pszName, const char *pszPattern) {
  // Resume point of the latest star: the pattern just after it, and the name position where that
  // rest was last tried. Null until a star with more pattern behind it has been met.
  const char *pszStarPattern = nullptr;
  const char *pszStarName = nullptr;

  // Example: "x.12.db" against "*.db". The rest ".db" fails at "x", then at ".12.db" after
  // matching the dot, then at "12.db" and "2.db", and matches at the final ".db", so the result is
  // true.
  for (;;) {
    if (*pszPattern == '*') {
      pszPattern++;
      // A star that ends the pattern accepts whatever is left of the name, even nothing: "ab*"
      // matches "ab".
      if (!*pszPattern) {
        return true;
      }
      // More pattern follows the star but the name is used up, so there is no position left to
      // try: "ab*?" does not match "ab".
      if (!*pszName) {
        return false;
      }
      pszStarPattern = pszPattern;
      pszStarName = pszName;
      continue;
    }
    // '?' stands for exactly one character, and letters compare without regard to case. The casts
    // matter because tolower is undefined for negative char values other than EOF.
    if (*pszPattern && *pszName &&
        (*pszPattern == '?' ||
         tolower((unsigned char)*pszPattern) == tolower((unsigned char)*pszName))) {
      pszPattern++;
      pszName++;
      continue;
    }
    // Both must end together. If the pattern ends first, the star gets another try: "*.db" on
    // "a.db.db" fails to end at the first ".db" and succeeds at the second.
    if (!*pszPattern && !*pszName) {
      return true;
    }
    if (!pszStarPattern) {
      return false;
    }
    // Let the star swallow one more character and compare the rest again from there. pszStarName
    // only moves forward, so the loop ends.
    pszStarName++;
    if (!*pszStarName) {
      return false;
    }
    pszPattern = pszStarPattern;
    pszName = pszStarName;
  }
}

} // namespace

// ---------------------------------------------------------------------------
// Path helpers shared by the whole file layer
// ---------------------------------------------------------------------------

RCODE f_pathReduceImp(const char *pszPath, char *pszDir, char *pszPathComponent) {
  // Work is done on a copy, so the source stays unchanged and pszDir may even be the same buffer
  // as pszPath.
  char szWork[TK_PATH_BUF_SIZE];

  if (!pszPath || !pszDir) {
    return TK_ERR_INVALID_PARM;
  }
  if (!*pszPath) {
    return TK_ERR_CANNOT_REDUCE_PATH;
  }
  // The strcpy calls below have no bounds of their own and depend on this check.
  if (f_pathTooLong(pszPath)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  strcpy(szWork, pszPath);
  size_t len = strlen(szWork);
  // Trailing slashes do not count as an empty last component: "/a/b//" becomes "/a/b" and gives
  // directory "/a" and name "b". A path made only of slashes has nothing left and cannot be
  // reduced.
  while (len && szWork[len - 1] == '/') {
    szWork[--len] = 0;
  }
  if (!len) {
    return TK_ERR_CANNOT_REDUCE_PATH;
  }

  // Three outcomes: "b" has no slash and gives an empty directory, "/b" keeps the root and gives
  // "/", and "a/b" is cut at the slash and gives "a".
  char *pszSlash = strrchr(szWork, '/');
  const char *pszName = pszSlash ? pszSlash + 1 : szWork;
  // The component is optional. It is copied before the slash is overwritten, though pszName starts
  // after the slash and stays valid either way.
  if (pszPathComponent) {
    strcpy(pszPathComponent, pszName);
  }
  if (!pszSlash) {
    *pszDir = 0;
  } else if (pszSlash == szWork) {
    strcpy(pszDir, "/");
  } else {
    *pszSlash = 0;
    strcpy(pszDir, szWork);
  }
  return TK_OK;
}

// Appends in place, so pszPath must be a buffer of TK_PATH_BUF_SIZE bytes holding a terminated
// string. The length is checked before the first write, so a path that would be too long is left
// as it was.
RCODE f_pathAppendImp(char *pszPath, const char *pszPathComponent) {
  const size_t pathLen = strlen(pszPath);
  const size_t compLen = strlen(pszPathComponent);

  // An empty path takes the component as it is. Adding a separator here would turn a relative name
  // into one under the root.
  if (!pathLen) {
    if (compLen + 1 > TK_PATH_BUF_SIZE) {
      return TK_ERR_PATH_TOO_LONG;
    }
    memcpy(pszPath, pszPathComponent, compLen + 1);
    return TK_OK;
  }
  // A separator is added only when the path does not already end in one. "/data" plus "x" needs 5
  // + 1 + 1 + 1 = 8 bytes, the last for the terminator; "/" plus "x" needs 3.
  const size_t sepLen = pszPath[pathLen - 1] == '/' ? 0 : 1;
  if (pathLen + sepLen + compLen + 1 > TK_PATH_BUF_SIZE) {
    return TK_ERR_PATH_TOO_LONG;
  }
  if (sepLen) {
    pszPath[pathLen] = '/';
  }
  // Copying compLen + 1 bytes brings the terminator along.
  memcpy(pszPath + pathLen + sepLen, pszPathComponent, compLen + 1);
  return TK_OK;
}

// A null or empty template means no filter, so every name passes; otherwise matchHere decides.
bool f_doesFileMatchImp(const char *pszFileName, const char *pszTemplate) {
  if (!pszTemplate || !*pszTemplate) {
    return true;
  }
  return matchHere(pszFileName, pszTemplate);
}

// Builds an 8.3 name from the clock and a counter kept by the caller. pszFileName needs 13 bytes.
// Names differ from call to call because each call advances the counter, so the caller must pass
// the same counter again.
void f_pathCreateUniqueNameImp(TKUINT64 *pui64Count, char *pszFileName, const char *pszFileExt,
                               bool bModext) {
  static const char szHex[] = "0123456789abcdef";
  static const char szBase32[] = "0123456789abcdefghijklmnopqrstuv";
  TKUINT uiSeconds;

  f_timeGetSeconds(&uiSeconds);
  // The low five bits of the counter number 32 names within one step of the middle digits, hence
  // the factor 32. The counter is raised to the clock when behind it and never pulled back, so a
  // burst of names may run ahead of the time.
  const TKUINT64 ui64Base = (TKUINT64)uiSeconds * 32;
  if (*pui64Count < ui64Base) {
    *pui64Count = ui64Base;
  }

  // With seconds 0x12345678 and a counter behind the clock, the high byte gives "12" and the
  // counter shifted right by five gives the middle digits "345678", so the name starts "12345678".
  const TKUINT uiHigh = ((TKUINT64)uiSeconds >> 24) & 0xFF;
  pszFileName[0] = szHex[(uiHigh >> 4) & 0xF];
  pszFileName[1] = szHex[uiHigh & 0xF];
  const TKUINT64 ui64Mid = (*pui64Count >> 5) & 0xFFFFFF;
  for (int iDigit = 0; iDigit < 6; iDigit++) {
    pszFileName[2 + iDigit] = szHex[(ui64Mid >> (4 * (5 - iDigit))) & 0xF];
  }
  pszFileName[8] = '.';
  size_t extLen = pszFileExt ? strlen(pszFileExt) : 0;
  // The extension is always three characters: longer ones are cut and shorter ones filled with
  // '0', so "db" becomes ".db0".
  for (int iChar = 0; iChar < 3; iChar++) {
    pszFileName[9 + iChar] = (size_t)iChar < extLen ? pszFileExt[iChar] : '0';
  }
  pszFileName[12] = 0;

  // With bModext the last extension character carries the low five bits, and adding 1 moves to the
  // next of 32 values before the middle digits change. Without it those bits are not visible in
  // the name, so the counter must jump by 32 to change a middle digit: "12345678" is followed by
  // "12345679".
  if (bModext) {
    pszFileName[11] = szBase32[*pui64Count & 0x1F];
    *pui64Count += 1;
  } else {
    *pui64Count += 32;
  }
}

// Deletes a file but refuses a directory with TK_ERR_ACCESS_DENIED. stat follows links, so a link
// to a directory is refused too, and a link with no target fails at the stat.
RCODE f_deleteFileImp(const char *pszFileName) {
  struct stat64 st;

  if (!pszFileName) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszFileName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  if (gv_fileSysCalls.stat(pszFileName, &st) != 0) {
    return f_mapPlatformError(errno, TK_ERR_STAT_FAILED);
  }
  if (S_ISDIR(st.st_mode)) {
    return TK_ERR_ACCESS_DENIED;
  }
  if (gv_fileSysCalls.unlink(pszFileName) != 0) {
    return f_mapPlatformError(errno, TK_ERR_DELETE_FAILED);
  }
  return TK_OK;
}

RCODE f_pathAppend(char *pszPath, const char *pszPathComponent) {
  return f_pathAppendImp(pszPath, pszPathComponent);
}

RCODE f_pathReduce(const char *pszSourcePath, char *pszDestPath, char *pszString) {
  return f_pathReduceImp(pszSourcePath, pszDestPath, pszString);
}

// ---------------------------------------------------------------------------
// The process's file system
// ---------------------------------------------------------------------------

RCODE f_allocFileSystem(IF_FileSystem **ppFileSystem) {
  // The new object's first reference goes to the caller, who must Release it. On failure
  // *ppFileSystem is not written.
  F_FileSystem *pFileSystem = f_new F_FileSystem;
  if (!pFileSystem) {
    return TK_ERR_MEM;
  }
  pFileSystem->setup();
  *ppFileSystem = pFileSystem;
  return TK_OK;
}

// A repeated call keeps the existing object and takes no further reference, so a single
// f_freeFileSystem undoes any number of these calls.
RCODE f_initFileSystem(void) {
  if (gv_pFileSystem) {
    return TK_OK;
  }
  return f_allocFileSystem(&gv_pFileSystem);
}

// Gives up the reference held by the global. Clearing the pointer makes a second call harmless and
// lets f_initFileSystem build a new object.
void f_freeFileSystem(void) {
  if (gv_pFileSystem) {
    gv_pFileSystem->Release();
    gv_pFileSystem = nullptr;
  }
}

// Lends the pointer without adding a reference, so the caller must not Release it. It is null
// before f_initFileSystem and after f_freeFileSystem.
IF_FileSystem *f_getFileSysPtr(void) {
  return gv_pFileSystem;
}

RCODE AmbGetFileSystem(IF_FileSystem **ppFileSystem) {
  *ppFileSystem = gv_pFileSystem;
  // Unlike f_getFileSysPtr, this gives the caller a reference to Release. Without a file system
  // the result is still TK_OK but the pointer is null, so the caller must test the pointer.
  if (gv_pFileSystem) {
    gv_pFileSystem->AddRef();
  }
  return TK_OK;
}

RCODE F_FileSystem::setup(void) {
  m_bCanDoAsync = true;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

RCODE F_FileSystem::createFile(const char *pszFileName, TKUINT uiIoFlags, IF_FileHdl **ppFile) {
  if (!pszFileName) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszFileName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  F_FileHdl *pFileHdl = f_new F_FileHdl;
  if (!pFileHdl) {
    return TK_ERR_MEM;
  }
  RCODE rc = pFileHdl->createFile(pszFileName, uiIoFlags);
  if (RC_BAD(rc)) {
    // The handle has no other owner yet, so it is released here; *ppFile is written only on
    // success. The other factory methods follow the same pattern.
    pFileHdl->Release();
    return rc;
  }
  *ppFile = pFileHdl;
  return TK_OK;
}

RCODE F_FileSystem::createUniqueFile(char *pszPath, const char *pszFileExtension, TKUINT uiIoFlags,
                                     IF_FileHdl **ppFile) {
  // A null path is let through to the handle's createUniqueFile, unlike in createFile.
  if (pszPath && f_pathTooLong(pszPath)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  F_FileHdl *pFileHdl = f_new F_FileHdl;
  if (!pFileHdl) {
    return TK_ERR_MEM;
  }
  RCODE rc = pFileHdl->createUniqueFile(pszPath, pszFileExtension, uiIoFlags);
  if (RC_BAD(rc)) {
    pFileHdl->Release();
    return rc;
  }
  *ppFile = pFileHdl;
  return TK_OK;
}

RCODE F_FileSystem::createLockFile(const char *pszPath, IF_FileHdl **ppLockFileHdl) {
  if (!pszPath) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszPath)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  F_FileHdl *pFileHdl = f_new F_FileHdl;
  if (!pFileHdl) {
    return TK_ERR_MEM;
  }
  // First try to be the one who creates the file. If that fails for whatever reason, the file may
  // be left from an earlier holder, so it is opened instead, and the lock decides who owns it.
  RCODE rc =
      pFileHdl->createFile(pszPath, TK_OPEN_READ_WRITE | TK_OPEN_EXCLUSIVE | TK_OPEN_EXCLUSIVE_USE);
  // Remembers a memory shortage in either attempt, so that a create that ran out of memory is
  // still reported as such when the open then fails with a different error.
  bool bOutOfMemory = rc == TK_ERR_MEM;
  if (RC_BAD(rc)) {
    rc = pFileHdl->openFile(pszPath, TK_OPEN_READ_WRITE | TK_OPEN_EXCLUSIVE_USE);
    bOutOfMemory = bOutOfMemory || rc == TK_ERR_MEM;
  }
  if (RC_OK(rc)) {
    // The file is open now, so an earlier shortage no longer matters; a failing lock is reported
    // as TK_ERR_ACCESS_DENIED.
    bOutOfMemory = false;
    rc = pFileHdl->lock();
  }
  if (RC_BAD(rc)) {
    pFileHdl->Release();
    // A file that could not even be opened for want of memory says nothing
    // about who holds it.
    return bOutOfMemory ? TK_ERR_MEM : TK_ERR_ACCESS_DENIED;
  }
  *ppLockFileHdl = pFileHdl;
  return TK_OK;
}

RCODE F_FileSystem::openFile(const char *pszFileName, TKUINT uiIoFlags, IF_FileHdl **ppFile) {
  if (!pszFileName) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszFileName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  F_FileHdl *pFileHdl = f_new F_FileHdl;
  if (!pFileHdl) {
    return TK_ERR_MEM;
  }
  RCODE rc = pFileHdl->openFile(pszFileName, uiIoFlags);
  if (RC_BAD(rc)) {
    pFileHdl->Release();
    return rc;
  }
  *ppFile = pFileHdl;
  return TK_OK;
}

RCODE F_FileSystem::openDir(const char *pszDirName, const char *pszPattern, IF_DirHdl **ppDir) {
  if (!pszDirName) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszDirName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  F_DirHdl *pDirHdl = f_new F_DirHdl;
  if (!pDirHdl) {
    return TK_ERR_MEM;
  }
  RCODE rc = pDirHdl->openDir(pszDirName, pszPattern);
  if (RC_BAD(rc)) {
    pDirHdl->Release();
    return rc;
  }
  *ppDir = pDirHdl;
  return TK_OK;
}

RCODE F_FileSystem::createDir(const char *pszDirName) {
  return f_createDirImp(pszDirName);
}

RCODE F_FileSystem::syncDir(const char *pszDirName) {
  return f_syncDirImp(pszDirName);
}

// Without bClear only an empty directory is removed. With it the contents go first, depth first,
// and the directory last. An error part way stops the work and leaves what was not yet removed.
RCODE F_FileSystem::removeDir(const char *pszDirName, bool bClear) {
  if (!pszDirName) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszDirName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  if (!bClear) {
    return removeEmptyDir(pszDirName);
  }

  IF_DirHdl *pDirHdl = nullptr;
  // A directory that cannot be opened is not reported here; removeEmptyDir below then supplies the
  // result.
  if (RC_OK(openDir(pszDirName, "*", &pDirHdl))) {
    RCODE rc;
    char szEntry[TK_PATH_BUF_SIZE];
    while (RC_OK(pDirHdl->next())) {
      szEntry[0] = 0;
      pDirHdl->currentItemPath(szEntry);
      // Links are handled before the other cases because deleteFile stats through a link: it would
      // refuse one that leads to a directory and fail on one whose target is gone.
      if (isSymlink(szEntry)) {
        // The link goes, never what it points to.
        rc = gv_fileSysCalls.unlink(szEntry) == 0 ? TK_OK
                                                  : f_mapPlatformError(errno, TK_ERR_DELETE_FAILED);
      } else if (pDirHdl->currentItemIsDir()) {
        rc = removeDir(szEntry, true);
      } else {
        rc = deleteFile(szEntry);
      }
      // An entry that vanished since it was listed is already in the wanted state, so these two
      // codes do not stop the removal.
      if (RC_BAD(rc) && rc != TK_ERR_PATH_NOT_FOUND && rc != TK_ERR_INVALID_PATH) {
        pDirHdl->Release();
        return rc;
      }
    }
    pDirHdl->Release();
  }
  return removeEmptyDir(pszDirName);
}

// ---------------------------------------------------------------------------
// Whole-file operations
// ---------------------------------------------------------------------------

RCODE F_FileSystem::doesFileExist(const char *pszFileName) {
  if (!pszFileName) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszFileName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  // F_OK asks only whether the path exists, so a directory counts as well. A missing file comes
  // back as an error code, not as a flag.
  if (gv_fileSysCalls.access(pszFileName, F_OK) != 0) {
    return f_mapPlatformError(errno, TK_ERR_EXIST_CHECK_FAILED);
  }
  return TK_OK;
}

bool F_FileSystem::isDir(const char *pszFileName) {
  struct stat64 st;
  if (!pszFileName || f_pathTooLong(pszFileName)) {
    return false;
  }
  // A failed stat also gives false, so false does not prove that the path is something else;
  // targetIsDir reports the error separately.
  return gv_fileSysCalls.stat(pszFileName, &st) == 0 && S_ISDIR(st.st_mode);
}

RCODE F_FileSystem::getFileTimeStamp(const char *pszFileName, TKUINT64 *pui64TimeStamp) {
  struct stat64 st;
  if (!pszFileName) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszFileName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  if (gv_fileSysCalls.stat(pszFileName, &st) != 0) {
    return f_mapPlatformError(errno, TK_ERR_STAT_FAILED);
  }
  *pui64TimeStamp = (TKUINT64)st.st_mtime;
  return TK_OK;
}

// The size comes from an opened handle rather than a stat, so the file must be openable for
// reading.
RCODE F_FileSystem::getFileSize(const char *pszFileName, TKUINT64 *pui64FileSize) {
  IF_FileHdl *pFileHdl = nullptr;
  RCODE rc = openFile(pszFileName, TK_OPEN_READ_ONLY | TK_OPEN_SHARED_USE, &pFileHdl);
  if (RC_BAD(rc)) {
    return rc;
  }
  rc = pFileHdl->size(pui64FileSize);
  pFileHdl->Release();
  return rc;
}

RCODE F_FileSystem::deleteFile(const char *pszFileName) {
  return f_deleteFileImp(pszFileName);
}

RCODE F_FileSystem::deleteMultiFileStream(const char *pszDirectory, const char *pszBaseName) {
  if (!pszDirectory || !pszBaseName) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszDirectory) || f_pathTooLong(pszBaseName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  return AmbRemoveMultiFileStream(pszDirectory, pszBaseName);
}

RCODE F_FileSystem::copyFile(const char *pszSrcFileName, const char *pszDestFileName,
                             bool bOverwrite, TKUINT64 *pui64BytesCopied) {
  RCODE rc;
  IF_FileHdl *pSrcHdl = nullptr;
  IF_FileHdl *pDestHdl = nullptr;
  bool bCreatedDest = false;
  TKUINT64 ui64Size = 0;
  TKUINT64 ui64Copied = 0;

  if (!pszSrcFileName || !pszDestFileName) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszSrcFileName) || f_pathTooLong(pszDestFileName)) {
    return TK_ERR_PATH_TOO_LONG;
  }

  if (RC_OK(doesFileExist(pszDestFileName))) {
    if (!bOverwrite) {
      rc = TK_ERR_ACCESS_DENIED;
      goto Exit;
    }
    if (RC_BAD(rc = deleteFile(pszDestFileName))) {
      goto Exit;
    }
  }

  if (RC_BAD(rc = openFile(pszSrcFileName, TK_OPEN_READ_ONLY | TK_OPEN_SHARED_USE, &pSrcHdl))) {
    goto Exit;
  }
  // The size is taken once. Data added to the source later is not copied, and a source that
  // shrinks makes copyPartialFile return TK_ERR_FILE_EOF, which fails the whole copy.
  if (RC_BAD(rc = pSrcHdl->size(&ui64Size))) {
    goto Exit;
  }
  // Without the overwrite flag a destination that appeared since the check
  // above is refused rather than truncated.
  if (RC_BAD(rc = createFile(pszDestFileName,
                             TK_OPEN_READ_WRITE | TK_OPEN_SHARED_USE |
                                 (bOverwrite ? 0 : TK_OPEN_EXCLUSIVE),
                             &pDestHdl))) {
    goto Exit;
  }
  // Set only after createFile succeeded, so the cleanup below never deletes a destination that
  // this call did not make.
  bCreatedDest = true;
  rc = copyPartialFile(pSrcHdl, 0, ui64Size, pDestHdl, 0, &ui64Copied);

Exit:
  if (pSrcHdl) {
    pSrcHdl->Release();
  }
  if (pDestHdl) {
    pDestHdl->Release();
  }
  // A failed copy leaves no partial file and reports 0 bytes, even where copyPartialFile had
  // counted some.
  if (RC_BAD(rc)) {
    ui64Copied = 0;
    if (bCreatedDest) {
      (void)deleteFile(pszDestFileName);
    }
  }
  if (pui64BytesCopied) {
    *pui64BytesCopied = ui64Copied;
  }
  return rc;
}

// Copies a range between two open handles. Both are moved by the seeks and the transfers, and on
// failure the bytes already written stay in the destination, with the count telling how many were
// reported.
RCODE F_FileSystem::copyPartialFile(IF_FileHdl *pSrcFileHdl, TKUINT64 ui64SrcOffset,
                                    TKUINT64 ui64SrcSize, IF_FileHdl *pDestFileHdl,
                                    TKUINT64 ui64DestOffset, TKUINT64 *pui64BytesCopied) {
  RCODE rc = TK_OK;
  TKBYTE *pucBuf = nullptr;
  TKUINT64 ui64Copied = 0;

  if (pui64BytesCopied) {
    *pui64BytesCopied = 0;
  }
  if (!ui64SrcSize) {
    return TK_OK;
  }
  // The comparison comes before the cast, so a large 64-bit size is never narrowed. A copy of
  // 150000 bytes uses a 65536-byte buffer and runs in rounds of 65536, 65536 and 18928.
  const TKUINT uiBufSize = ui64SrcSize < kCopyBufSize ? (TKUINT)ui64SrcSize : kCopyBufSize;
  if (RC_BAD(rc = f_alloc(uiBufSize, &pucBuf))) {
    return rc;
  }
  if (RC_BAD(rc = pSrcFileHdl->seek(ui64SrcOffset, 0, nullptr)) ||
      RC_BAD(rc = pDestFileHdl->seek(ui64DestOffset, 0, nullptr))) {
    goto Exit;
  }

  while (ui64SrcSize) {
    const TKUINT uiAsk = ui64SrcSize < uiBufSize ? (TKUINT)ui64SrcSize : uiBufSize;
    TKUINT uiRead = 0;
    TKUINT uiWritten = 0;

    rc = pSrcFileHdl->read(TK_IO_CURRENT_POS, uiAsk, pucBuf, &uiRead);
    // End of file is not yet a failure: the bytes read before it are still written, and the short
    // count is dealt with below.
    if (RC_BAD(rc) && rc != TK_ERR_FILE_EOF) {
      rc = TK_ERR_COPY_FAILED;
      goto Exit;
    }
    if (uiRead) {
      RCODE rcWrite = pDestFileHdl->write(TK_IO_CURRENT_POS, uiRead, pucBuf, &uiWritten);
      if (RC_BAD(rcWrite)) {
        // A full disk keeps its own code and counts the part that was written; other write errors
        // become TK_ERR_COPY_FAILED.
        if (rcWrite == TK_ERR_DISK_FULL) {
          ui64Copied += uiWritten;
          rc = TK_ERR_DISK_FULL;
        } else {
          rc = TK_ERR_COPY_FAILED;
        }
        goto Exit;
      }
      ui64Copied += uiWritten;
    }
    // Fewer bytes than asked for means the source ended before the requested range did, even if
    // read returned TK_OK.
    if (uiRead < uiAsk) {
      rc = TK_ERR_FILE_EOF;
      goto Exit;
    }
    ui64SrcSize -= uiRead;
  }
  // The last read may have filled its request and still returned TK_ERR_FILE_EOF, so rc is reset
  // once the whole range is copied.
  rc = TK_OK;

Exit:
  f_free(&pucBuf);
  if (pui64BytesCopied) {
    *pui64BytesCopied = ui64Copied;
  }
  return rc;
}

RCODE F_FileSystem::renameFile(const char *pszFileName, const char *pszNewFileName) {
  RCODE rc;
  bool bIsDir = false;
  int iErr = 0;

  if (!pszFileName || !pszNewFileName) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszFileName) || f_pathTooLong(pszNewFileName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  // Also catches a missing source before the rename is tried. The answer is needed later, because
  // the copy across file systems works for files only.
  if (RC_BAD(rc = targetIsDir(pszFileName, &bIsDir))) {
    return rc;
  }
  if (RC_OK(rc = renameSafeErr(pszFileName, pszNewFileName, &iErr))) {
    return TK_OK;
  }
  if (iErr == EEXIST) {
    return TK_ERR_RENAME_FAILED;
  }
  // EXDEV means the two names lie on different file systems, where a rename cannot work. A file is
  // copied and its source deleted instead; a directory is refused.
  if (iErr == EXDEV) {
    if (bIsDir) {
      return TK_ERR_CREATE_FAILED;
    }
    // Copied without overwriting, so a destination that appears meanwhile
    // is kept, as rename itself would keep it.
    if (RC_BAD(copyFile(pszFileName, pszNewFileName, false, nullptr))) {
      return TK_ERR_COPY_FAILED;
    }
    (void)deleteFile(pszFileName);
    return TK_OK;
  }
  // The source was found a moment ago, so ENOENT here usually means that the destination's
  // directory does not exist.
  if (iErr == ENOENT) {
    return TK_ERR_RENAME_FAILED;
  }
  return f_mapPlatformError(iErr, TK_ERR_RENAME_ERROR);
}

RCODE F_FileSystem::setReadOnly(const char *pszFileName, bool bReadOnly) {
  struct stat64 st;
  if (!pszFileName) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszFileName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  if (gv_fileSysCalls.stat(pszFileName, &st) != 0) {
    return TK_ERR_FAILURE;
  }
  // Drops the file type bits and keeps the permission, set-id and sticky bits. Only the owner's
  // write bit changes: 0644 becomes 0444 and back, while group and other bits stay as they are.
  mode_t mode = st.st_mode & 07777;
  if (bReadOnly) {
    mode &= ~(mode_t)S_IWUSR;
  } else {
    mode |= S_IWUSR;
  }
  if (gv_fileSysCalls.chmod(pszFileName, mode) != 0) {
    return TK_ERR_FAILURE;
  }
  return TK_OK;
}

// Reports the same constant for every file without looking at the disk; a null name is accepted.
RCODE F_FileSystem::getSectorSize(const char *pszFileName, TKUINT *puiSectorSize) {
  if (pszFileName && f_pathTooLong(pszFileName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  *puiSectorSize = TK_SECTOR_SIZE;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

void F_FileSystem::pathCreateUniqueName(TKUINT64 *pui64Count, char *pszFileName,
                                        const char *pszFileExt, TKBYTE *pHighChars, bool bModext) {
  (void)pHighChars;
  f_pathCreateUniqueNameImp(pui64Count, pszFileName, pszFileExt, bModext);
}

RCODE F_FileSystem::pathParse(const char *pszPath, char *pszServer, char *pszVolume,
                              char *pszDirPath, char *pszFileName) {
  char szWork[TK_PATH_BUF_SIZE];
  RCODE rc;

  // Outputs are optional, and those given are emptied first, so parts that the path lacks, and
  // parts not reached after an error, read as empty strings.
  if (pszServer) {
    *pszServer = 0;
  }
  if (pszVolume) {
    *pszVolume = 0;
  }
  if (pszDirPath) {
    *pszDirPath = 0;
  }
  if (pszFileName) {
    *pszFileName = 0;
  }
  if (!pszPath) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszPath)) {
    return TK_ERR_PATH_TOO_LONG;
  }

  // The file name is split off only when the caller asks for it; otherwise the last component
  // stays in the directory part.
  if (pszFileName) {
    if (RC_BAD(rc = f_pathReduceImp(pszPath, szWork, pszFileName))) {
      return rc;
    }
  } else {
    strcpy(szWork, pszPath);
  }

  const char *pszWork = szWork;
  bool bServerForm = false;
  // Two leading backslashes, or a colon anywhere in the remaining path, select the server form.
  // The backslashes are dropped, but a colon stays in its part.
  if (pszWork[0] == '\\' && pszWork[1] == '\\') {
    pszWork += 2;
    bServerForm = true;
  } else if (strchr(pszWork, ':')) {
    bServerForm = true;
  }

  if (!bServerForm) {
    if (pszDirPath) {
      strcpy(pszDirPath, pszWork);
    }
    return TK_OK;
  }

  // server/volume/rest: the rest keeps its leading '/'.
  const char *pszSlash = strchr(pszWork, '/');
  // With all outputs given, "\\srv/vol/dir/f.db" has lost "f.db" above and splits into server
  // "srv", volume "vol:" and directory "/dir".
  size_t serverLen = pszSlash ? (size_t)(pszSlash - pszWork) : strlen(pszWork);
  if (pszServer) {
    memcpy(pszServer, pszWork, serverLen);
    pszServer[serverLen] = 0;
  }
  if (!pszSlash) {
    return TK_OK;
  }
  const char *pszVol = pszSlash + 1;
  const char *pszRest = strchr(pszVol, '/');
  size_t volLen = pszRest ? (size_t)(pszRest - pszVol) : strlen(pszVol);
  if (pszVolume) {
    // The volume and its ':' always fit: the work path held both slashes.
    memcpy(pszVolume, pszVol, volLen);
    pszVolume[volLen] = ':';
    pszVolume[volLen + 1] = 0;
  }
  if (pszRest && pszDirPath) {
    strcpy(pszDirPath, pszRest);
  }
  return TK_OK;
}

RCODE F_FileSystem::pathReduce(const char *pszPath, char *pszDir, char *pszPathComponent) {
  return f_pathReduceImp(pszPath, pszDir, pszPathComponent);
}

RCODE F_FileSystem::pathAppend(char *pszPath, const char *pszPathComponent) {
  return f_pathAppendImp(pszPath, pszPathComponent);
}

namespace {

// Makes an absolute form by resolving only the directory and then adding the last component as
// written. The file itself therefore need not exist, and a link in the last position is not
// followed. With "/srv" as current directory, and no links in the way, "db/x.db" becomes
// "/srv/db/x.db".
RCODE storageStringImp(const char *pszPath, char *pszString) {
  char szDir[TK_PATH_BUF_SIZE];
  char szName[TK_PATH_BUF_SIZE];
  char *pszResolved = nullptr;
  RCODE rc;

  if (RC_BAD(rc = f_pathReduceImp(pszPath, szDir, szName))) {
    return rc;
  }
  // A bare name reduces to an empty directory, which realpath would reject, so the current
  // directory stands in.
  if (!szDir[0]) {
    strcpy(szDir, ".");
  }
  // realpath may write up to PATH_MAX bytes into a caller's buffer, so the result is checked
  // against TK_PATH_BUF_SIZE before it is copied.
  if (RC_BAD(rc = f_alloc(PATH_MAX, &pszResolved))) {
    return rc;
  }
  if (!realpath(szDir, pszResolved)) {
    rc = f_mapPlatformError(errno, TK_ERR_PATH_RESOLVE_FAILED);
  } else if (strlen(pszResolved) > TK_PATH_BUF_SIZE - 1) {
    rc = TK_ERR_PATH_TOO_LONG;
  } else {
    char szOut[TK_PATH_BUF_SIZE];
    strcpy(szOut, pszResolved);
    // Joined in a local buffer first, so pszString is left alone unless the whole result fits.
    if (RC_OK(rc = f_pathAppendImp(szOut, szName))) {
      strcpy(pszString, szOut);
    }
  }
  f_free(&pszResolved);
  return rc;
}

} // namespace

RCODE F_FileSystem::pathToStorageString(const char *pszPath, char *pszString) {
  return storageStringImp(pszPath, pszString);
}

bool F_FileSystem::doesFileMatch(const char *pszFileName, const char *pszTemplate) {
  return f_doesFileMatchImp(pszFileName, pszTemplate);
}

// ---------------------------------------------------------------------------
// Free functions
// ---------------------------------------------------------------------------

RCODE renameSafe(const char *pszSrcFile, const char *pszDestFile) {
  int iErr;
  if (!pszSrcFile || !pszDestFile) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszSrcFile) || f_pathTooLong(pszDestFile)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  return renameSafeErr(pszSrcFile, pszDestFile, &iErr);
}

// Compares resolved names first, which also works for files that do not exist yet. Null or empty
// paths name no file, so even two empty ones give false.
bool f_pathsNameSameFile(const char *pszPath1, const char *pszPath2) {
  if (!pszPath1 || !pszPath2 || !*pszPath1 || !*pszPath2) {
    return false;
  }
  char szForm1[TK_PATH_BUF_SIZE];
  char szForm2[TK_PATH_BUF_SIZE];
  // A path whose directory does not resolve is compared as written: two
  // such paths can only meet by being the same text.
  if (f_pathTooLong(pszPath1) || RC_BAD(storageStringImp(pszPath1, szForm1))) {
    snprintf(szForm1, sizeof(szForm1), "%s", pszPath1);
  }
  if (f_pathTooLong(pszPath2) || RC_BAD(storageStringImp(pszPath2, szForm2))) {
    snprintf(szForm2, sizeof(szForm2), "%s", pszPath2);
  }
  if (strcmp(szForm1, szForm2) == 0) {
    return true;
  }
  // Different spellings may still reach one file: a symbolic link, a hard
  // link, a bind mount.
  struct stat64 st1;
  struct stat64 st2;
  // Both numbers are needed, since an inode number is unique only within its device. If either
  // file cannot be examined, the answer is false.
  return gv_fileSysCalls.stat(pszPath1, &st1) == 0 && gv_fileSysCalls.stat(pszPath2, &st2) == 0 &&
         st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino;
}

// Unlike isDir, this keeps "not a directory" apart from "could not tell": *pbIsDir is false after
// a failure and the reason is in the return code.
RCODE targetIsDir(const char *pszPath, bool *pbIsDir) {
  struct stat64 st;
  *pbIsDir = false;
  if (!pszPath) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszPath)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  if (gv_fileSysCalls.stat(pszPath, &st) != 0) {
    return f_mapPlatformError(errno, TK_ERR_ACCESS_DENIED);
  }
  *pbIsDir = S_ISDIR(st.st_mode);
  return TK_OK;
}

RCODE f_filecat(const char *pszPath, const char *pszText) {
  F_FileHdl *pFileHdl;
  RCODE rc;
  TKUINT64 ui64Size;

  if (!pszPath || !pszText) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszPath)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  if (!(pFileHdl = f_new F_FileHdl)) {
    return TK_ERR_MEM;
  }
  // Only a missing file leads to a create; another error from the check is returned as it is.
  if (gv_fileSysCalls.access(pszPath, F_OK) != 0) {
    rc = f_mapPlatformError(errno, TK_ERR_EXIST_CHECK_FAILED);
    if (rc == TK_ERR_PATH_NOT_FOUND) {
      rc = pFileHdl->createFile(pszPath, TK_OPEN_READ_WRITE);
    }
  } else {
    rc = pFileHdl->openFile(pszPath, TK_OPEN_READ_WRITE);
  }
  // The size serves as the write offset, so the text lands after the present content. Empty text
  // writes nothing, but a missing file has been created by then.
  if (RC_OK(rc) && RC_OK(rc = pFileHdl->size(&ui64Size))) {
    const TKUINT uiLen = strlen(pszText);
    if (uiLen) {
      rc = pFileHdl->write(ui64Size, uiLen, pszText, nullptr);
    }
  }
  pFileHdl->Release();
  return rc;
}

RCODE f_filecpy(const char *pszPath, const char *pszText) {
  F_FileHdl *pFileHdl;
  RCODE rc;

  if (!pszPath || !pszText) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszPath)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  // Removing the old file first means that none of its content can remain behind a shorter text. A
  // directory at this path is refused by f_deleteFileImp.
  if (gv_fileSysCalls.access(pszPath, F_OK) == 0) {
    if (RC_BAD(rc = f_deleteFileImp(pszPath))) {
      return rc;
    }
  }
  if (!(pFileHdl = f_new F_FileHdl)) {
    return TK_ERR_MEM;
  }
  if (RC_OK(rc = pFileHdl->createFile(pszPath, TK_OPEN_READ_WRITE))) {
    const TKUINT uiLen = strlen(pszText);
    if (uiLen) {
      rc = pFileHdl->write(0, uiLen, pszText, nullptr);
    }
  }
  pFileHdl->Release();
  return rc;
}

// Reads a whole file into a new zero-terminated buffer, which the caller must free with f_free.
// *ppszBuffer stays null on failure and also for an empty file, which returns TK_OK, so the caller
// must test the pointer as well as the code.
RCODE f_filetobuf(const char *pszPath, char **ppszBuffer) {
  F_FileHdl *pFileHdl;
  RCODE rc;
  TKUINT64 ui64Size = 0;
  char *pszBuf = nullptr;

  *ppszBuffer = nullptr;
  if (!pszPath) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszPath)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  if (!(pFileHdl = f_new F_FileHdl)) {
    return TK_ERR_MEM;
  }
  if (RC_BAD(rc = pFileHdl->openFile(pszPath, TK_OPEN_READ_ONLY)) ||
      RC_BAD(rc = pFileHdl->size(&ui64Size)) || !ui64Size) {
    goto Exit;
  }
  // Keeps the size plus its terminator byte within range before the narrowing casts below.
  if (ui64Size >= (TKUINT64)SSIZE_MAX) {
    rc = TK_ERR_MEM;
    goto Exit;
  }
  if (RC_BAD(rc = f_alloc((TKUINT)ui64Size + 1, &pszBuf))) {
    goto Exit;
  }
  if (RC_BAD(rc = pFileHdl->read(0, (TKUINT)ui64Size, pszBuf, nullptr))) {
    // The buffer has not been handed over yet, so it is freed here; the shared exit releases only
    // the handle.
    f_free(&pszBuf);
    goto Exit;
  }
  pszBuf[ui64Size] = 0;
  *ppszBuffer = pszBuf;

Exit:
  pFileHdl->Release();
  return rc;
}
