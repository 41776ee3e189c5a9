// The super file handle: block addresses onto the numbered files of a set.
#include "umbo/files/superfile.h"

#include "umbo/base/log.h"
#include "umbo/files/file.h"
#include "umbo/files/filecache_imp.h"

namespace {
// Turns a block address into a file number and offset through the client, gets a handle on that
// file and reads, writes, grows or cuts it there. Handles come from getFileHdl, which keeps one
// for file 0 and one for a block file, marks them dirty when asked for update, and gives the
// caller a reference to release. A dirty block file displaced by another is synced at once; a
// failure of that sync waits in m_rcPendingFlush for flush or the destructor. setup must come
// first, because the other calls use client and cache without null checks.
const TKUINT64 kDefaultExtendSize = 0x800000;
const TKUINT kOwnCacheHandles = 8;
const TKUINT kOwnCacheTimeoutSecs = 120;
} // namespace

// The maximum growth size of 0 lasts until setup overwrites it, so a setMaxFileSize call made
// before setup is lost, while an earlier setExtendSize call survives.
F_SuperFileHdl::F_SuperFileHdl()
    : m_pSuperFileClient(nullptr), m_pFileHdlCache(nullptr), m_pCFileHdl(nullptr),
      m_pBlockFileHdl(nullptr), m_bCFileDirty(false), m_bBlockFileDirty(false), m_uiBlockFileNum(0),
      m_ui64ExtendSize(kDefaultExtendSize), m_ui64MaxAutoExtendSize(0), m_uiFileOpenFlags(0),
      m_uiFileCreateFlags(0), m_rcPendingFlush(TK_OK) {}

// Each pointer is tested, because setup may have failed halfway or not have run.
F_SuperFileHdl::~F_SuperFileHdl() {
  RCODE rc;
  if (m_pCFileHdl) {
    if (m_bCFileDirty && RC_BAD(rc = m_pCFileHdl->flush())) {
      f_logError(rc, "flushing the control file of a file set being closed", nullptr, 0);
    }
    m_pCFileHdl->Release();
    m_pCFileHdl = nullptr;
  }
  // dropBlockFileHdl leaves a flush failure in m_rcPendingFlush instead of returning it, so the
  // test of that member has to follow this call.
  if (m_pBlockFileHdl) {
    dropBlockFileHdl();
  }
  if (RC_BAD(m_rcPendingFlush)) {
    f_logError(m_rcPendingFlush, "flushing a block file of a file set being closed", nullptr, 0);
    m_rcPendingFlush = TK_OK;
  }
  if (m_pSuperFileClient) {
    m_pSuperFileClient->Release();
    m_pSuperFileClient = nullptr;
  }
  // Released last, after the file handles that were opened through it have been given back.
  if (m_pFileHdlCache) {
    m_pFileHdlCache->Release();
    m_pFileHdlCache = nullptr;
  }
}

RCODE F_SuperFileHdl::setup(IF_SuperFileClient *pSuperFileClient, IF_FileHdlCache *pFileHdlCache,
                            TKUINT uiFileOpenFlags, TKUINT uiFileCreateFlags) {
  RCODE rc;

  m_pSuperFileClient = pSuperFileClient;
  m_pSuperFileClient->AddRef();

  if (pFileHdlCache) {
    m_pFileHdlCache = pFileHdlCache;
    m_pFileHdlCache->AddRef();
  } else {
    F_FileHdlCache *pOwnCache = f_new F_FileHdlCache;
    if (!pOwnCache) {
      return TK_ERR_MEM;
    }
    if (RC_BAD(rc = pOwnCache->setup(kOwnCacheHandles, kOwnCacheTimeoutSecs))) {
      pOwnCache->Release();
      return rc;
    }
    // The member takes over the reference the new cache was born with, so there is no AddRef here,
    // unlike for a cache that the caller also holds. It is set after setup succeeded; on a failure
    // it stays null and the destructor has just the client to release.
    m_pFileHdlCache = pOwnCache;
  }

  m_uiFileOpenFlags = uiFileOpenFlags;
  m_uiFileCreateFlags = uiFileCreateFlags;
  m_ui64MaxAutoExtendSize = f_getMaxFileSize();
  return TK_OK;
}

void F_SuperFileHdl::dropBlockFileHdl(void) {
  RCODE rc;
  if (m_bBlockFileDirty) {
    // Nobody asked for this sync; keep its failure for the next flush, so
    // that blocks written to this file are not taken as durable.
    if (RC_BAD(rc = m_pBlockFileHdl->flush()) && RC_OK(m_rcPendingFlush)) {
      m_rcPendingFlush = rc;
    }
    // Cleared even when the flush failed, since the handle is going away. The failure lives on in
    // m_rcPendingFlush, which keeps the first one if several files fail.
    m_bBlockFileDirty = false;
  }
  m_pBlockFileHdl->Release();
  m_pBlockFileHdl = nullptr;
  // Number 0 marks the slot as empty. It cannot clash with a block file, as file 0 has its own
  // slot.
  m_uiBlockFileNum = 0;
}

// There is one slot for block files, so switching between them has a price: requests for files 1,
// 2 and 1 go to the cache three times, and each switch syncs the file left behind if it was dirty.
RCODE F_SuperFileHdl::getFileHdl(TKUINT uiFileNumber, bool bForUpdate, IF_FileHdl **ppFileHdl) {
  RCODE rc;
  char szPath[TK_PATH_BUF_SIZE];
  IF_FileHdl *pFileHdl = nullptr;

  if (uiFileNumber == 0) {
    if (!m_pCFileHdl) {
      if (RC_BAD(rc = m_pSuperFileClient->getFilePath(0, szPath)) ||
          RC_BAD(rc = m_pFileHdlCache->openFile(szPath, m_uiFileOpenFlags, &pFileHdl))) {
        return rc;
      }
      // The reference from openFile becomes the slot's own; the caller gets a second one below.
      m_pCFileHdl = pFileHdl;
    }
    // Marked when the handle is handed out, because later writes go straight to the handle and are
    // not seen here. A handle taken without bForUpdate and then written to would be missed by
    // flush.
    if (bForUpdate) {
      m_bCFileDirty = true;
    }
    m_pCFileHdl->AddRef();
    *ppFileHdl = m_pCFileHdl;
    return TK_OK;
  }

  if (!m_pBlockFileHdl || m_uiBlockFileNum != uiFileNumber) {
    if (m_pBlockFileHdl) {
      // The old file is dropped before the new one is opened, so a failed open leaves the slot
      // empty.
      dropBlockFileHdl();
    }
    if (RC_BAD(rc = m_pSuperFileClient->getFilePath(uiFileNumber, szPath)) ||
        RC_BAD(rc = m_pFileHdlCache->openFile(szPath, m_uiFileOpenFlags, &pFileHdl))) {
      return rc;
    }
    m_pBlockFileHdl = pFileHdl;
    m_uiBlockFileNum = uiFileNumber;
  }
  if (bForUpdate) {
    m_bBlockFileDirty = true;
  }
  // With a reference of its own the caller can go on using the handle after the slot has moved to
  // another file.
  m_pBlockFileHdl->AddRef();
  *ppFileHdl = m_pBlockFileHdl;
  return TK_OK;
}

RCODE F_SuperFileHdl::readBlock(TKUINT32 ui32BlockAddr, TKUINT uiLength, void *pvBuffer,
                                TKUINT *puiBytesRead) {
  RCODE rc;
  IF_FileHdl *pFileHdl;
  const TKUINT uiFileNumber = m_pSuperFileClient->getFileNumber(ui32BlockAddr);
  const TKUINT uiOffset = m_pSuperFileClient->getFileOffset(ui32BlockAddr);

  if (RC_BAD(rc = getFileHdl(uiFileNumber, false, &pFileHdl))) {
    // No file handle was reached that could set the count, so it is zeroed here.
    if (puiBytesRead) {
      *puiBytesRead = 0;
    }
    return rc;
  }
  rc = pFileHdl->read(uiOffset, uiLength, pvBuffer, puiBytesRead);
  pFileHdl->Release();
  return rc;
}

RCODE F_SuperFileHdl::writeBlock(TKUINT32 ui32BlockAddr, TKUINT uiLength, const void *pvBuffer,
                                 TKUINT *puiBytesWritten) {
  RCODE rc;
  IF_FileHdl *pFileHdl = nullptr;
  const TKUINT uiFileNumber = m_pSuperFileClient->getFileNumber(ui32BlockAddr);
  const TKUINT uiOffset = m_pSuperFileClient->getFileOffset(ui32BlockAddr);

  rc = getFileHdl(uiFileNumber, true, &pFileHdl);
  // A missing file is the one failure that leads to creation. createFile also leaves a referenced
  // handle in pFileHdl, so the code below is the same for both ways.
  if (rc == TK_ERR_PATH_NOT_FOUND) {
    rc = createFile(uiFileNumber, &pFileHdl);
  }
  if (RC_BAD(rc)) {
    if (puiBytesWritten) {
      *puiBytesWritten = 0;
    }
    return rc;
  }
  // These settings live in the file handle, and the slot may hold a different handle than at the
  // last write, so they are passed on before each write. This is also how a changed extend size
  // takes effect.
  pFileHdl->setExtendSize(m_ui64ExtendSize);
  pFileHdl->setMaxAutoExtendSize(m_ui64MaxAutoExtendSize);
  rc = pFileHdl->write(uiOffset, uiLength, pvBuffer, puiBytesWritten);
  pFileHdl->Release();
  return rc;
}

RCODE F_SuperFileHdl::writeBlock(TKUINT32 ui32BlockAddr, TKUINT uiLength, IF_IOBuffer *pIOBuffer) {
  RCODE rc;
  IF_FileHdl *pFileHdl = nullptr;
  const TKUINT uiFileNumber = m_pSuperFileClient->getFileNumber(ui32BlockAddr);
  const TKUINT uiOffset = m_pSuperFileClient->getFileOffset(ui32BlockAddr);

  rc = getFileHdl(uiFileNumber, true, &pFileHdl);
  if (rc == TK_ERR_PATH_NOT_FOUND) {
    rc = createFile(uiFileNumber, &pFileHdl);
  }
  if (RC_BAD(rc)) {
    // Without a file handle nobody else would complete the buffer. Once the write below has been
    // called, completion is the handle's job, and a second notification from here would complete
    // the buffer twice.
    pIOBuffer->notifyComplete(rc);
    return rc;
  }
  pFileHdl->setExtendSize(m_ui64ExtendSize);
  pFileHdl->setMaxAutoExtendSize(m_ui64MaxAutoExtendSize);
  rc = pFileHdl->write(uiOffset, uiLength, pIOBuffer);
  pFileHdl->Release();
  return rc;
}

RCODE F_SuperFileHdl::createFile(TKUINT uiFileNumber, IF_FileHdl **ppFileHdl) {
  RCODE rc;
  IF_FileHdl *pFileHdl = nullptr;

  // Tested before the lookup, so without create flags an existing file is not emptied either.
  if (!m_uiFileCreateFlags) {
    return TK_ERR_ILLEGAL_OP;
  }

  rc = getFileHdl(uiFileNumber, true, &pFileHdl);
  if (RC_OK(rc)) {
    if (RC_BAD(rc = pFileHdl->truncateFile(0))) {
      pFileHdl->Release();
      return rc;
    }
  } else if (rc == TK_ERR_PATH_NOT_FOUND) {
    char szPath[TK_PATH_BUF_SIZE];
    IF_FileHdl *pCreated = nullptr;
    if (RC_BAD(rc = m_pSuperFileClient->getFilePath(uiFileNumber, szPath)) ||
        RC_BAD(rc = m_pFileHdlCache->createFile(szPath, m_uiFileCreateFlags, &pCreated))) {
      return rc;
    }
    // The handle from creation is given back and the file is opened again through getFileHdl. That
    // way the slot holds a handle with the open flags and is marked dirty.
    pCreated->Release();
    if (RC_BAD(rc = getFileHdl(uiFileNumber, true, &pFileHdl))) {
      return rc;
    }
  } else {
    return rc;
  }

  // The reference from getFileHdl either passes to the caller or is given back here.
  if (ppFileHdl) {
    *ppFileHdl = pFileHdl;
  } else {
    pFileHdl->Release();
  }
  return TK_OK;
}

RCODE F_SuperFileHdl::allocateBlocks(TKUINT32 ui32StartAddress, TKUINT32 ui32EndAddress) {
  RCODE rc;
  const TKUINT uiFirstFile = m_pSuperFileClient->getFileNumber(ui32StartAddress);
  const TKUINT uiLastFile = m_pSuperFileClient->getFileNumber(ui32EndAddress);
  const TKUINT uiLastOffset = m_pSuperFileClient->getFileOffset(ui32EndAddress);

  for (TKUINT uiFileNumber = uiFirstFile; uiFileNumber <= uiLastFile; uiFileNumber++) {
    IF_FileHdl *pFileHdl = nullptr;
    rc = getFileHdl(uiFileNumber, true, &pFileHdl);
    if (rc == TK_ERR_PATH_NOT_FOUND) {
      rc = createFile(uiFileNumber, &pFileHdl);
    }
    if (RC_BAD(rc)) {
      return rc;
    }
    // With a maximum file size of 1000 and a range from file 1 to offset 200 in file 3, files 1
    // and 2 grow to 1000 and file 3 to 200. The offset of the start address plays no part.
    const TKUINT64 ui64Size =
        uiFileNumber == uiLastFile ? uiLastOffset : m_pSuperFileClient->getMaxFileSize();
    rc = pFileHdl->extendFile(ui64Size);
    pFileHdl->Release();
    // Files grown in earlier rounds keep their new size when a later one fails.
    if (RC_BAD(rc)) {
      return rc;
    }
  }
  return TK_OK;
}

RCODE F_SuperFileHdl::truncateFile(TKUINT uiFileNumber, TKUINT uiOffset) {
  RCODE rc;
  IF_FileHdl *pFileHdl;
  if (RC_BAD(rc = getFileHdl(uiFileNumber, true, &pFileHdl))) {
    return rc;
  }
  rc = pFileHdl->truncateFile(uiOffset);
  pFileHdl->Release();
  return rc;
}

RCODE F_SuperFileHdl::truncateFile(TKUINT32 ui32EOFBlockAddress) {
  RCODE rc;
  const TKUINT uiFileNumber = m_pSuperFileClient->getFileNumber(ui32EOFBlockAddress);
  const TKUINT uiOffset = m_pSuperFileClient->getFileOffset(ui32EOFBlockAddress);

  if (RC_BAD(rc = truncateFile(uiFileNumber, uiOffset))) {
    return rc;
  }
  // The number of files is not known here, so the loop runs until an open fails, and that failure
  // counts as the normal end. With files 1 to 5 and an address in file 3, file 3 is cut, 4 and 5
  // are emptied and 6 ends the loop. Emptied files stay in place with length 0.
  for (TKUINT uiNext = uiFileNumber + 1;; uiNext++) {
    IF_FileHdl *pFileHdl;
    if (RC_BAD(getFileHdl(uiNext, true, &pFileHdl))) {
      break;
    }
    rc = pFileHdl->truncateFile(0);
    pFileHdl->Release();
    if (RC_BAD(rc)) {
      return rc;
    }
  }
  return TK_OK;
}

void F_SuperFileHdl::truncateFiles(TKUINT uiStartFileNum, TKUINT uiEndFileNum) {
  for (TKUINT uiFileNumber = uiStartFileNum; uiFileNumber <= uiEndFileNum; uiFileNumber++) {
    IF_FileHdl *pFileHdl;
    // A number that cannot be opened is skipped and the loop goes on, whereas truncateFile by
    // block address stops there.
    if (RC_OK(getFileHdl(uiFileNumber, true, &pFileHdl))) {
      (void)pFileHdl->truncateFile(0);
      pFileHdl->Release();
    }
  }
}

RCODE F_SuperFileHdl::getFileSize(TKUINT uiFileNumber, TKUINT64 *pui64FileSize) {
  RCODE rc;
  IF_FileHdl *pFileHdl;
  *pui64FileSize = 0;
  if (RC_BAD(rc = getFileHdl(uiFileNumber, false, &pFileHdl))) {
    return rc;
  }
  if (RC_BAD(rc = pFileHdl->size(pui64FileSize))) {
    *pui64FileSize = 0;
  }
  pFileHdl->Release();
  return rc;
}

RCODE F_SuperFileHdl::getFilePath(TKUINT uiFileNumber, char *pszPath) {
  return m_pSuperFileClient->getFilePath(uiFileNumber, pszPath);
}

bool F_SuperFileHdl::canDoDirectIO(void) {
  IF_FileHdl *pFileHdl;
  // File 0 answers for the whole set. The first call may open it; the handle then stays in its
  // slot for later calls.
  if (RC_BAD(getFileHdl(0, false, &pFileHdl))) {
    return false;
  }
  const bool bDirect = pFileHdl->canDoDirectIO();
  pFileHdl->Release();
  return bDirect;
}

bool F_SuperFileHdl::canDoAsync(void) {
  IF_FileHdl *pFileHdl;
  if (RC_BAD(getFileHdl(0, false, &pFileHdl))) {
    return false;
  }
  const bool bAsync = pFileHdl->canDoAsync();
  pFileHdl->Release();
  return bAsync;
}

RCODE F_SuperFileHdl::flush(void) {
  RCODE rc = TK_OK;
  // Taken and cleared before anything else, so a kept failure is reported once, even if a flush
  // below fails too.
  const RCODE rcPending = m_rcPendingFlush;
  m_rcPendingFlush = TK_OK;

  if (m_pCFileHdl && m_bCFileDirty) {
    // On failure the dirty flag stays set, so the next flush tries again. The block file is then
    // not reached and keeps its flag as well.
    if (RC_BAD(rc = m_pCFileHdl->flush())) {
      goto Exit;
    }
    m_bCFileDirty = false;
  }
  if (m_pBlockFileHdl && m_bBlockFileDirty) {
    if (RC_BAD(rc = m_pBlockFileHdl->flush())) {
      goto Exit;
    }
    m_bBlockFileDirty = false;
  }

Exit:
  // The older failure wins. One from this flush is not lost by that, because the dirty flag it
  // left behind brings the sync up again next time.
  return RC_BAD(rcPending) ? rcPending : rc;
}

RCODE F_SuperFileHdl::releaseFiles(void) {
  RCODE rc;
  // A kept failure from a displaced file stops the release too, even if both current handles
  // synced well. As flush has forgotten it by then, a second call can go through.
  if (RC_BAD(rc = flush())) {
    return rc;
  }
  if (m_pCFileHdl) {
    m_pCFileHdl->Release();
    m_pCFileHdl = nullptr;
    m_bCFileDirty = false;
  }
  if (m_pBlockFileHdl) {
    m_pBlockFileHdl->Release();
    m_pBlockFileHdl = nullptr;
    m_bBlockFileDirty = false;
    m_uiBlockFileNum = 0;
  }
  // Comes after both releases, so that the two handles can count as unused and be closed with the
  // rest.
  m_pFileHdlCache->closeUnusedFiles(0);
  return TK_OK;
}
