// The multi-file handle: one logical file over "%08X.64" pieces in a
// directory of its own, kept to one user by the locked "64.LCK".
#include <ctype.h>
#include <string.h>

#include "umbo/base/log.h"
#include "umbo/files/file_imp.h"
#include "umbo/files/multifile_imp.h"

namespace {

// Splits every logical read or write into runs that stay inside one piece and passes each run to
// that piece's own file. read and write get their file handles from getPiece, which keeps a small
// table of open pieces, while m_ui64EOF decides how far a read may go. A set must be opened or
// created on the handle before data can move, and its lock is taken before the directory is
// scanned. closeFile ends that state, after which the same handle can serve another set. Deleting
// a set runs in the order pieces, lock file, directory.
const char kLockFileName[] = "64.LCK";
const char kPiecePattern[] = "*.64";

// Checks a directory before anything is touched: '/' and uiNameLen more
// characters must fit behind it in a 256-byte path buffer.
RCODE checkDirPath(const char *pszDirName, TKUINT uiNameLen) {
  if (!pszDirName) {
    return TK_ERR_INVALID_PARM;
  }
  // With an 11-character piece name, a directory of 243 characters passes (243 + 1 + 11 = 255,
  // leaving one byte for the terminator) and one of 244 is refused.
  if (f_pathTooLong(pszDirName) || strlen(pszDirName) + 1 + uiNameLen >= TK_PATH_BUF_SIZE) {
    return TK_ERR_PATH_TOO_LONG;
  }
  return TK_OK;
}

RCODE joinPath(const char *pszDirName, const char *pszName, char *pszPath) {
  // The copy has no bound of its own: callers must have passed the directory through checkDirPath
  // first.
  strcpy(pszPath, pszDirName);
  return f_pathAppend(pszPath, pszName);
}

} // namespace

bool F_MultiFileHdl::isPieceName(const char *pszName, TKUINT64 *pui64PieceNum) {
  // The length test comes first, so that pszName + 8 is known to lie inside the string.
  if (!pszName || strlen(pszName) != TK_MULTI_FILE_PIECE_NAME_LEN || strcmp(pszName + 8, ".64")) {
    return false;
  }
  TKUINT64 ui64Num = 0;
  for (TKUINT uiLoop = 0; uiLoop < 8; uiLoop++) {
    // The cast keeps characters above 127 from becoming negative, which the ctype functions do not
    // accept.
    const int c = (unsigned char)pszName[uiLoop];
    if (!isxdigit(c)) {
      return false;
    }
    // Each digit shifts the number by four bits, so "0000001A.64" runs through 1 and then (1 << 4)
    // | 10 = 26.
    ui64Num = (ui64Num << 4) | (TKUINT64)(isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
  }
  if (pui64PieceNum) {
    *pui64PieceNum = ui64Num;
  }
  return true;
}

F_MultiFileHdl::F_MultiFileHdl()
    : m_bOpen(false), m_ui64EOF(0), m_ui64PieceSize(TK_MULTI_FILE_PIECE_SIZE),
      m_pLockFileHdl(nullptr) {
  for (PieceSlot &slot : m_slots) {
    slot.pFileHdl = nullptr;
    slot.ui64PieceNum = 0;
    slot.bDirty = false;
  }
  m_szPath[0] = 0;
}

F_MultiFileHdl::~F_MultiFileHdl() {
  // During destruction the virtual call resolves to this class's closeFile. It returns at once
  // when the set was closed before.
  closeFile(false);
}

RCODE AmbAllocMultiFileHdl(IF_MultiFileHdl **ppMultiFileHdl) {
  *ppMultiFileHdl = nullptr;
  if (!f_getFileSysPtr()) {
    return TK_ERR_ILLEGAL_OP;
  }
  F_MultiFileHdl *pHdl = f_new F_MultiFileHdl;
  if (!pHdl) {
    return TK_ERR_MEM;
  }
  *ppMultiFileHdl = pHdl;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Lock file
// ---------------------------------------------------------------------------

RCODE F_MultiFileHdl::lockSet(const char *pszDirName) {
  char szLockPath[TK_PATH_BUF_SIZE];
  IF_FileSystem *pFileSystem = f_getFileSysPtr();
  RCODE rc;

  if (!pFileSystem) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (RC_BAD(rc = joinPath(pszDirName, kLockFileName, szLockPath))) {
    return rc;
  }
  // The file layer creates the file read-write with exclusive create and
  // use (0x16), or opens it when it exists, and takes the handle's lock.
  if (RC_BAD(rc = pFileSystem->createLockFile(szLockPath, &m_pLockFileHdl))) {
    // A null handle tells unlockSet that there is no lock to give up. Except for lack of memory,
    // every cause of failure reaches the caller as the same "access denied" code.
    m_pLockFileHdl = nullptr;
    return rc == TK_ERR_MEM ? TK_ERR_MEM : TK_ERR_ACCESS_DENIED;
  }
  return TK_OK;
}

void F_MultiFileHdl::unlockSet(const char *pszDirName, bool bDelete) {
  // Also works after a failed lockSet: the handle is then null and only the deletion is left to
  // do. The handle is closed before its file is deleted.
  if (m_pLockFileHdl) {
    m_pLockFileHdl->closeFile();
    m_pLockFileHdl->Release();
    m_pLockFileHdl = nullptr;
  }
  IF_FileSystem *pFileSystem = f_getFileSysPtr();
  char szLockPath[TK_PATH_BUF_SIZE];
  if (bDelete && pFileSystem && RC_OK(joinPath(pszDirName, kLockFileName, szLockPath))) {
    (void)pFileSystem->deleteFile(szLockPath);
  }
}

// ---------------------------------------------------------------------------
// Opening, creating, deleting
// ---------------------------------------------------------------------------

RCODE F_MultiFileHdl::openFile(const char *pszDirName) {
  IF_FileSystem *pFileSystem = f_getFileSysPtr();
  IF_DirHdl *pDirHdl = nullptr;
  RCODE rc;

  if (m_bOpen) {
    return TK_ERR_FAILURE;
  }
  if (RC_BAD(rc = checkDirPath(pszDirName, TK_MULTI_FILE_PIECE_NAME_LEN))) {
    return rc;
  }
  if (!pFileSystem) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (!pFileSystem->isDir(pszDirName)) {
    return TK_ERR_PATH_NOT_FOUND;
  }
  // The path is stored only after all checks, so a refused directory leaves the previous path in
  // place. The lock comes before the scan, so that no other handle can change the set while its
  // end is being worked out.
  strcpy(m_szPath, pszDirName);
  if (RC_BAD(rc = lockSet(m_szPath))) {
    return rc;
  }

  // The highest piece and its size give the end of file.
  bool bFound = false;
  TKUINT64 ui64HighNum = 0;
  TKUINT64 ui64HighSize = 0;
  if (RC_OK(rc = pFileSystem->openDir(m_szPath, kPiecePattern, &pDirHdl))) {
    while (RC_OK(rc = pDirHdl->next())) {
      TKUINT64 ui64Num;
      // The pattern also lets through names such as "abc.64", which must not count towards the end
      // of file.
      if (!isPieceName(pDirHdl->currentItemName(), &ui64Num)) {
        continue;
      }
      // bFound is needed for a set whose only piece is number 0, because 0 is not greater than the
      // starting value. The scan order does not matter.
      if (!bFound || ui64Num > ui64HighNum) {
        bFound = true;
        ui64HighNum = ui64Num;
        ui64HighSize = pDirHdl->currentItemSize();
      }
    }
    // Running out of entries is the normal end of the scan; any other code is a real failure and
    // gives the lock up again below.
    if (rc == TK_ERR_NO_MORE_FILES) {
      rc = TK_OK;
    }
    pDirHdl->Release();
  }
  if (RC_BAD(rc)) {
    unlockSet(m_szPath, false);
    return rc;
  }
  // With a piece size of 100 and pieces 0 and 3, the latter holding 40 bytes, the end is 3 x 100 +
  // 40 = 340. The result is right only if the set was written with the same piece size.
  m_ui64EOF = bFound ? ui64HighNum * m_ui64PieceSize + ui64HighSize : 0;
  m_bOpen = true;
  return TK_OK;
}

RCODE F_MultiFileHdl::createFile(const char *pszDirName) {
  IF_FileSystem *pFileSystem = f_getFileSysPtr();
  RCODE rc;

  if (m_bOpen) {
    return TK_ERR_FAILURE;
  }
  if (RC_BAD(rc = checkDirPath(pszDirName, TK_MULTI_FILE_PIECE_NAME_LEN))) {
    return rc;
  }
  if (!pFileSystem) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (RC_BAD(rc = pFileSystem->createDir(pszDirName))) {
    return rc;
  }
  strcpy(m_szPath, pszDirName);
  if (RC_BAD(rc = lockSet(m_szPath))) {
    // This call made the directory, so it may take away both the lock file and the directory.
    // openFile, which works on a directory that was already there, deletes nothing when it fails.
    unlockSet(m_szPath, true);
    (void)pFileSystem->removeDir(m_szPath, false);
    return rc;
  }
  m_ui64EOF = 0;
  m_bOpen = true;
  return TK_OK;
}

RCODE F_MultiFileHdl::createUniqueFile(const char *pszDirName, const char *pszFileExtension) {
  IF_FileSystem *pFileSystem = f_getFileSysPtr();
  const char *pszParent = pszDirName && *pszDirName ? pszDirName : "./";
  char szName[TK_UNIQUE_NAME_LEN + 1];
  char szPath[TK_PATH_BUF_SIZE];
  TKUINT64 ui64Count = 0;
  RCODE rc = TK_ERR_CREATE_FAILED;

  if (m_bOpen) {
    return TK_ERR_FAILURE;
  }
  // The set's name, and a piece name inside it, must fit.
  if (RC_BAD(rc = checkDirPath(pszParent, TK_UNIQUE_NAME_LEN + 1 + TK_MULTI_FILE_PIECE_NAME_LEN))) {
    return rc;
  }
  if (!pFileSystem) {
    return TK_ERR_ILLEGAL_OP;
  }
  // True for a null extension or one of up to two characters, such as "ab"; false for "tmp".
  const bool bModext = !pszFileExtension || strlen(pszFileExtension) <= 2;
  for (TKUINT uiTry = 0; uiTry < 21; uiTry++) {
    // The counter lives outside the loop and goes in by address, so that state can carry over from
    // one try to the next.
    pFileSystem->pathCreateUniqueName(&ui64Count, szName, pszFileExtension, nullptr, bModext);
    if (RC_BAD(rc = joinPath(pszParent, szName, szPath))) {
      return rc;
    }
    // Any failure to create the directory uses up a try, not only a name that is taken.
    if (RC_OK(rc = pFileSystem->createDir(szPath))) {
      break;
    }
  }
  if (RC_BAD(rc)) {
    return rc;
  }
  strcpy(m_szPath, szPath);
  if (RC_BAD(rc = lockSet(m_szPath))) {
    unlockSet(m_szPath, true);
    (void)pFileSystem->removeDir(m_szPath, false);
    return rc;
  }
  m_ui64EOF = 0;
  m_bOpen = true;
  return TK_OK;
}

RCODE F_MultiFileHdl::deletePieces(const char *pszDirName, bool bAbove, TKUINT64 ui64PieceNum) {
  IF_FileSystem *pFileSystem = f_getFileSysPtr();
  IF_DirHdl *pDirHdl = nullptr;
  char szPath[TK_PATH_BUF_SIZE];
  RCODE rc;
  RCODE rcFirst = TK_OK;

  if (!pFileSystem) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (RC_BAD(rc = pFileSystem->openDir(pszDirName, kPiecePattern, &pDirHdl))) {
    return rc;
  }
  while (RC_OK(rc = pDirHdl->next())) {
    TKUINT64 ui64Num;
    // Without bAbove every match of the pattern goes, whatever its name, and ui64Num is not looked
    // at. With bAbove, the name test runs first, so ui64Num is compared only after it has been
    // set.
    if (bAbove && (!isPieceName(pDirHdl->currentItemName(), &ui64Num) || ui64Num <= ui64PieceNum)) {
      continue;
    }
    pDirHdl->currentItemPath(szPath);
    rc = pFileSystem->deleteFile(szPath);
    // A failed deletion does not stop the scan; the first failure is kept and the remaining
    // entries are still tried.
    if (RC_BAD(rc) && RC_OK(rcFirst)) {
      rcFirst = rc;
    }
  }
  pDirHdl->Release();
  // The loop ends only when next() fails, so rc holds the scan's own result here and not that of a
  // deletion.
  if (rc != TK_ERR_NO_MORE_FILES && RC_OK(rcFirst)) {
    rcFirst = rc;
  }
  return rcFirst;
}

RCODE F_MultiFileHdl::deleteMultiFile(const char *pszDirName) {
  IF_FileSystem *pFileSystem = f_getFileSysPtr();
  RCODE rc;

  // lockSet below stores its handle in m_pLockFileHdl, which an open set is already using.
  if (m_bOpen) {
    return TK_ERR_FAILURE;
  }
  if (RC_BAD(rc = checkDirPath(pszDirName, TK_MULTI_FILE_PIECE_NAME_LEN))) {
    return rc;
  }
  if (!pFileSystem) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (RC_BAD(rc = pFileSystem->doesFileExist(pszDirName))) {
    return rc;
  }
  if (!pFileSystem->isDir(pszDirName)) {
    return pFileSystem->deleteFile(pszDirName);
  }
  // The lock is held while the pieces go, so that no other handle can open a half-deleted set.
  if (RC_BAD(rc = lockSet(pszDirName))) {
    return rc;
  }
  (void)deletePieces(pszDirName, false, 0);
  unlockSet(pszDirName, true);
  (void)pFileSystem->removeDir(pszDirName, false);
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Pieces
// ---------------------------------------------------------------------------

void F_MultiFileHdl::closeSlot(PieceSlot *pSlot) {
  // Does not flush: a caller that wants to keep the data must flush a dirty slot first. The old
  // piece number stays behind but means nothing while the handle is null.
  if (pSlot->pFileHdl) {
    pSlot->pFileHdl->closeFile();
    pSlot->pFileHdl->Release();
    pSlot->pFileHdl = nullptr;
  }
  pSlot->bDirty = false;
}

RCODE F_MultiFileHdl::getPiece(TKUINT64 ui64PieceNum, bool bForWrite, IF_FileHdl **ppFileHdl) {
  // Pieces 1 and 9 share slot 1 (9 mod 8), so moving between them closes and reopens files.
  PieceSlot *pSlot = &m_slots[ui64PieceNum % TK_MULTI_FILE_SLOTS];
  IF_FileSystem *pFileSystem = f_getFileSysPtr();
  char szName[16];
  char szPath[TK_PATH_BUF_SIZE];
  RCODE rc;

  if (pSlot->pFileHdl && pSlot->ui64PieceNum != ui64PieceNum) {
    // When the flush fails, the old piece stays in its slot and stays dirty, so a later call can
    // try again.
    if (pSlot->bDirty && RC_BAD(rc = pSlot->pFileHdl->flush())) {
      return rc;
    }
    closeSlot(pSlot);
  }
  if (!pSlot->pFileHdl) {
    if (!pFileSystem) {
      return TK_ERR_ILLEGAL_OP;
    }
    f_snprintf(szName, sizeof(szName), "%08X.64", (TKUINT32)ui64PieceNum);
    if (RC_BAD(rc = joinPath(m_szPath, szName, szPath))) {
      return rc;
    }
    rc = pFileSystem->openFile(szPath, TK_OPEN_READ_WRITE, &pSlot->pFileHdl);
    // Only a missing file leads to creation, and only for writers. Readers get the "not found"
    // code back, which read turns into zeros.
    if (rc == TK_ERR_PATH_NOT_FOUND && bForWrite) {
      rc = pFileSystem->createFile(szPath, TK_OPEN_READ_WRITE, &pSlot->pFileHdl);
    }
    if (RC_BAD(rc)) {
      pSlot->pFileHdl = nullptr;
      return rc;
    }
    pSlot->ui64PieceNum = ui64PieceNum;
    pSlot->bDirty = false;
  }
  // Marked before the caller has written anything, so that even a write that fails halfway is
  // flushed later. The slot keeps ownership of the handle handed out; it is good only until
  // another piece takes the slot or the slot is closed.
  if (bForWrite) {
    pSlot->bDirty = true;
  }
  *ppFileHdl = pSlot->pFileHdl;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Transfers
// ---------------------------------------------------------------------------

RCODE F_MultiFileHdl::write(TKUINT64 ui64Offset, TKUINT uiLength, const void *pvData,
                            TKUINT *puiBytesWritten) {
  const TKBYTE *pucData = (const TKBYTE *)pvData;
  TKUINT uiTotal = 0;
  RCODE rc = TK_OK;

  if (puiBytesWritten) {
    *puiBytesWritten = 0;
  }
  if (!m_bOpen) {
    return TK_ERR_FAILURE;
  }
  while (uiTotal < uiLength) {
    const TKUINT64 ui64PieceNum = ui64Offset / m_ui64PieceSize;
    const TKUINT64 ui64PieceOffset = ui64Offset % m_ui64PieceSize;
    // With a piece size of 100, writing 50 bytes at offset 180 puts 20 bytes into piece 1 at
    // offset 80, then 30 into piece 2 at offset 0.
    TKUINT64 ui64Part = m_ui64PieceSize - ui64PieceOffset;
    if (ui64Part > uiLength - uiTotal) {
      ui64Part = uiLength - uiTotal;
    }
    IF_FileHdl *pFileHdl;
    if (RC_BAD(rc = getPiece(ui64PieceNum, true, &pFileHdl))) {
      break;
    }
    TKUINT uiWritten = 0;
    rc = pFileHdl->write(ui64PieceOffset, (TKUINT)ui64Part, pucData + uiTotal, &uiWritten);
    // uiTotal must not pass uiLength, or the unsigned subtraction above would wrap.
    if (uiWritten > ui64Part) {
      uiWritten = (TKUINT)ui64Part;
    }
    // Advancing before rc is tested counts the bytes that a failing write still managed to store.
    ui64Offset += uiWritten;
    uiTotal += uiWritten;
    if (RC_BAD(rc)) {
      break;
    }
    // A short write without an error would otherwise keep the loop trying; it is reported as a
    // full disk.
    if (uiWritten < ui64Part) {
      rc = TK_ERR_DISK_FULL;
      break;
    }
  }
  // Overwriting data inside the set leaves the end alone. Starting beyond the end leaves a gap
  // that read fills with zeros.
  if (ui64Offset > m_ui64EOF) {
    m_ui64EOF = ui64Offset;
  }
  if (puiBytesWritten) {
    *puiBytesWritten = uiTotal;
  }
  return rc;
}

RCODE F_MultiFileHdl::read(TKUINT64 ui64Offset, TKUINT uiLength, void *pvBuffer,
                           TKUINT *puiBytesRead) {
  TKBYTE *pucBuffer = (TKBYTE *)pvBuffer;
  TKUINT uiTotal = 0;
  RCODE rc = TK_OK;

  if (puiBytesRead) {
    *puiBytesRead = 0;
  }
  if (!m_bOpen) {
    return TK_ERR_FAILURE;
  }
  // Tested apart from the loop, because a read of 0 bytes never enters it.
  if (ui64Offset >= m_ui64EOF) {
    return TK_ERR_FILE_EOF;
  }
  while (uiTotal < uiLength) {
    if (ui64Offset >= m_ui64EOF) {
      rc = TK_ERR_FILE_EOF;
      break;
    }
    const TKUINT64 ui64PieceNum = ui64Offset / m_ui64PieceSize;
    const TKUINT64 ui64PieceOffset = ui64Offset % m_ui64PieceSize;
    TKUINT64 ui64Part = m_ui64PieceSize - ui64PieceOffset;
    if (ui64Part > uiLength - uiTotal) {
      ui64Part = uiLength - uiTotal;
    }
    if (ui64Part > m_ui64EOF - ui64Offset) {
      ui64Part = m_ui64EOF - ui64Offset;
    }
    TKUINT uiRead = 0;
    IF_FileHdl *pFileHdl;
    rc = getPiece(ui64PieceNum, false, &pFileHdl);
    if (RC_OK(rc)) {
      rc = pFileHdl->read(ui64PieceOffset, (TKUINT)ui64Part, pucBuffer + uiTotal, &uiRead);
      // The cap keeps the length of the zero fill below from wrapping.
      if (uiRead > ui64Part) {
        uiRead = (TKUINT)ui64Part;
      }
    }
    if (rc == TK_ERR_PATH_NOT_FOUND || rc == TK_ERR_FILE_EOF) {
      // Below the end of file: what no piece holds is zeros.
      memset(pucBuffer + uiTotal + uiRead, 0, (size_t)(ui64Part - uiRead));
      // If a piece holds 60 bytes and 50 are wanted from offset 40, the file gives 20 and the
      // other 30 are zeros. The whole part then counts as read.
      uiRead = (TKUINT)ui64Part;
      rc = TK_OK;
    }
    uiTotal += uiRead;
    ui64Offset += uiRead;
    if (RC_BAD(rc)) {
      break;
    }
  }
  if (puiBytesRead) {
    *puiBytesRead = uiTotal;
  }
  return rc;
}

RCODE F_MultiFileHdl::getPath(char *pszFilePath) {
  strcpy(pszFilePath, m_szPath);
  return TK_OK;
}

RCODE F_MultiFileHdl::size(TKUINT64 *pui64FileSize) {
  *pui64FileSize = m_bOpen ? m_ui64EOF : 0;
  return TK_OK;
}

RCODE F_MultiFileHdl::truncateFile(TKUINT64 ui64Offset) {
  IF_FileHdl *pFileHdl;
  RCODE rc;

  if (!m_bOpen) {
    return TK_ERR_FAILURE;
  }
  if (RC_BAD(rc = getPiece(ui64Offset / m_ui64PieceSize, true, &pFileHdl))) {
    return rc;
  }
  // m_ui64EOF is not touched, so cut bytes below it read as zeros while the set stays open. A
  // later open measures the highest piece afresh and may find a smaller end.
  return pFileHdl->truncateFile(ui64Offset % m_ui64PieceSize);
}

RCODE F_MultiFileHdl::truncateSet(TKUINT64 ui64Offset) {
  // With a piece size of 100, a cut at 250 leaves piece 2 with 50 bytes. A cut at 300 leaves an
  // empty piece 3, from which the next open computes 3 x 100 + 0.
  const TKUINT64 ui64PieceNum = ui64Offset / m_ui64PieceSize;
  const TKUINT64 ui64PieceOffset = ui64Offset % m_ui64PieceSize;
  IF_FileHdl *pFileHdl;
  TKUINT64 ui64PieceBytes;
  RCODE rc;

  if (!m_bOpen) {
    return TK_ERR_FAILURE;
  }
  // The piece ends exactly at the cut, so that the end of file found when
  // the set is opened again is the cut.
  if (RC_BAD(rc = getPiece(ui64PieceNum, true, &pFileHdl)) ||
      RC_BAD(rc = pFileHdl->truncateFile(ui64PieceOffset)) ||
      RC_BAD(rc = pFileHdl->size(&ui64PieceBytes)) ||
      (ui64PieceBytes < ui64PieceOffset && RC_BAD(rc = pFileHdl->extendFile(ui64PieceOffset)))) {
    return rc;
  }
  for (PieceSlot &slot : m_slots) {
    // Later pieces are closed before their files are deleted, and without a flush, since their
    // data is going away.
    if (slot.pFileHdl && slot.ui64PieceNum > ui64PieceNum) {
      closeSlot(&slot);
    }
  }
  if (RC_BAD(rc = deletePieces(m_szPath, true, ui64PieceNum))) {
    return rc;
  }
  // Set last, so that a failure on the way leaves the old end of file in force.
  m_ui64EOF = ui64Offset;
  return TK_OK;
}

RCODE F_MultiFileHdl::flush(void) {
  RCODE rc;

  if (!m_bOpen) {
    return TK_ERR_FAILURE;
  }
  for (PieceSlot &slot : m_slots) {
    if (slot.pFileHdl && slot.bDirty) {
      // On failure this slot and those behind it stay dirty, so a repeated flush takes them up
      // again. Pieces no longer in a slot were flushed by getPiece when they were replaced.
      if (RC_BAD(rc = slot.pFileHdl->flush())) {
        return rc;
      }
      slot.bDirty = false;
    }
  }
  return TK_OK;
}

RCODE F_MultiFileHdl::closeFile(bool bDelete) {
  if (!m_bOpen) {
    return TK_OK;
  }
  for (PieceSlot &slot : m_slots) {
    if (slot.pFileHdl && slot.bDirty) {
      (void)slot.pFileHdl->flush();
    }
    closeSlot(&slot);
  }
  // Rounds up: an end of 340 with a piece size of 100 gives 339 / 100 + 1 = 4 pieces, and 300
  // gives 3. The case of 0 is split off because 0 - 1 would wrap. This must be worked out before
  // the end is reset.
  const TKUINT64 ui64Pieces = m_ui64EOF ? (m_ui64EOF - 1) / m_ui64PieceSize + 1 : 0;
  m_ui64EOF = 0;
  m_bOpen = false;
  if (bDelete) {
    // The pieces below the end of file go by name, which needs no memory
    // (a sparse set of very many pieces is left to the scan alone); the
    // scan then finds any others.
    IF_FileSystem *pFileSystem = f_getFileSysPtr();
    char szName[16];
    char szPath[TK_PATH_BUF_SIZE];
    for (TKUINT64 ui64Num = 0; pFileSystem && ui64Pieces <= 4096 && ui64Num < ui64Pieces;
         ui64Num++) {
      f_snprintf(szName, sizeof(szName), "%08X.64", (TKUINT32)ui64Num);
      if (RC_OK(joinPath(m_szPath, szName, szPath))) {
        (void)pFileSystem->deleteFile(szPath);
      }
    }
    (void)deletePieces(m_szPath, false, 0);
    // The lock is given up only after the pieces are gone, and its file has to go before the
    // directory is removed.
    unlockSet(m_szPath, true);
    if (pFileSystem) {
      (void)pFileSystem->removeDir(m_szPath, false);
    }
  } else {
    unlockSet(m_szPath, false);
  }
  return TK_OK;
}
