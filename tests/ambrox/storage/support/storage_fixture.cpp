/*
 * Builds a database for storage tests, either through the engine's create and open or by writing
 * two blocks by hand, and takes it down again. Both ways end with a database object, three
 * matching header copies and a writer handle whose file handle serves the fixture's own block
 * writes. Played transactions move state between a handle and the uncommitted header, and an ended
 * update makes that header the committed one. Handles are linked into the database's list by hand,
 * so teardown must unlink and release them before the database itself goes.
 */
#include "support/storage_fixture.h"

#include "ambrox/db/db.h"
#include "ambrox/db/dbsystem.h"
#include "ambrox/storage/dblayers.h"
#include "ambrox/storage/storagesystem.h"

#include <cstring>
#include <initializer_list>

namespace storage_test {

StorageFixture::~StorageFixture() {
  for (F_Db *pDb : m_dbs) {
    // Takes a handle that is still reading out of the read transaction list, which would otherwise
    // keep a pointer to it after the release below.
    setTrans(pDb, AMBX_NO_TRANS, 0, 0);
    if (m_pDatabase && pDb->m_pDict) {
      // The handles are not linked as the open links them, so their close
      // does not give their dictionary back: done here as it would.
      f_mutexLock(m_pDatabase->m_hMutex);
      ambDatabaseLayers()->closeHandle(pDb);
      f_mutexUnlock(m_pDatabase->m_hMutex);
    }
    if (m_pDatabase) {
      // A handle without a predecessor is the list head, so the database's first pointer moves on
      // instead.
      if (pDb->m_pPrevForDatabase) {
        pDb->m_pPrevForDatabase->m_pNextForDatabase = pDb->m_pNextForDatabase;
      } else {
        m_pDatabase->m_pFirstDb = pDb->m_pNextForDatabase;
      }
      if (pDb->m_pNextForDatabase) {
        pDb->m_pNextForDatabase->m_pPrevForDatabase = pDb->m_pPrevForDatabase;
      }
    }
    pDb->Release();
  }
  m_dbs.clear();
  if (m_pOwner) {
    // The real close: the last counted handle frees the database.
    m_pDatabase = nullptr;
    m_pOwner->Release();
    m_pOwner = nullptr;
  }
  // Reached with a database only for hand-built files, because a created one was given up through
  // its owner above. A setup that failed halfway also ends here, hence the null tests on the locks
  // and the path.
  if (m_pDatabase) {
    for (IF_LockObject **ppLock :
         {&m_pDatabase->m_pDatabaseLockObj, &m_pDatabase->m_pWriteLockObj}) {
      if (*ppLock) {
        (*ppLock)->Release();
        *ppLock = nullptr;
      }
    }
    if (m_pDatabase->m_pszDbPath) {
      f_free(&m_pDatabase->m_pszDbPath);
    }
    m_pDatabase->Release();
    m_pDatabase = nullptr;
  }
  if (m_pDbSystem) {
    m_pDbSystem->Release();
    m_pDbSystem = nullptr;
  }
}

// Does no cleanup on failure: whatever was already stored in the members is left for the
// destructor.
RCODE StorageFixture::setUp(const StorageOptions &opts) {
  m_opts = opts;
  if (!m_dir.ok()) {
    return TK_ERR_FAILURE;
  }
  RCODE rc = AmbAllocDbSystem(&m_pDbSystem);
  if (rc != TK_OK) {
    return rc;
  }
  m_dbPath = m_dir / "test.db";
  return opts.bHandBuiltFiles ? buildByHand() : createAndOpen();
}

RCODE StorageFixture::createAndOpen() {
  const StorageOptions opts = m_opts;
  F_DbSystem *pSys = static_cast<F_DbSystem *>(m_pDbSystem);
  AMBX_CREATE_OPTS createOpts{};
  createOpts.uiBlockSize = opts.uiBlockSize;
  IF_Db *pDb = nullptr;
  RCODE rc = pSys->dbCreate(m_dbPath.c_str(), nullptr, nullptr, nullptr, nullptr, &createOpts,
                            opts.bTempDb, &pDb);
  if (rc != TK_OK) {
    return rc;
  }
  if (opts.bCreateOnly) {
    // Copied before the release, since that handle may be the last thing keeping the database
    // object alive. With no writer made, only the header, the path and the directory are of use
    // afterwards.
    m_hdr = static_cast<F_Db *>(pDb)->m_pDatabase->m_lastCommittedDbHdr;
    pDb->Release();
    return TK_OK;
  }
  if (!opts.bTempDb) {
    // Opened again without recovery and without threads: nothing runs
    // behind the transactions a test plays by hand.
    pDb->Release();
    pDb = nullptr;
    if ((rc = pSys->openDb(m_dbPath.c_str(), nullptr, nullptr, nullptr, AMBX_DONT_RECOVER, &pDb)) !=
        TK_OK) {
      return rc;
    }
  }
  // Owner and database are set together; the destructor relies on this to tell a created database
  // from a hand-built one.
  m_pOwner = pDb;
  m_pDatabase = static_cast<F_Db *>(pDb)->m_pDatabase;
  // Tests play update transactions from the uncommitted copy as a begin
  // would have made it.
  m_pDatabase->m_uncommittedDbHdr = m_pDatabase->m_lastCommittedDbHdr;
  // Changes the limit in memory only; the header in the control file is not rewritten here. It
  // must come before newDb, which passes the limit to the new file handle.
  if (opts.uiMaxFileSize) {
    m_pDatabase->m_uiMaxFileSize = opts.uiMaxFileSize;
    for (AMBX_DB_HDR *pHdr : {&m_pDatabase->m_lastCommittedDbHdr, &m_pDatabase->m_checkpointDbHdr,
                              &m_pDatabase->m_uncommittedDbHdr}) {
      pHdr->ui32MaxFileSize = opts.uiMaxFileSize;
    }
  }
  m_hdr = m_pDatabase->m_lastCommittedDbHdr;
  // The header's block size replaces the requested one, so that blockSize() and the images made
  // from it match the file.
  m_opts.uiBlockSize = m_hdr.ui16BlockSize;
  if ((m_pWriter = newDb()) == nullptr) {
    return TK_ERR_MEM;
  }
  return TK_OK;
}

RCODE StorageFixture::buildByHand() {
  const StorageOptions opts = m_opts;
  RCODE rc;
  AMBX_CREATE_OPTS createOpts{};
  createOpts.uiBlockSize = opts.uiBlockSize;
  ambInitDbHdr(&createOpts, true, opts.bTempDb, &m_hdr);
  m_opts.uiBlockSize = m_hdr.ui16BlockSize;
  if (opts.uiMaxFileSize) {
    m_hdr.ui32MaxFileSize = opts.uiMaxFileSize;
  }

  if ((m_pDatabase = new F_Database(opts.bTempDb, m_hdr.ui16BlockSize)) == nullptr) {
    return TK_ERR_MEM;
  }
  // The layers' own per-database state, as an open sets it up (none with
  // storage alone).
  if ((rc = m_pDatabase->setup()) != TK_OK ||
      (rc = ambDatabaseLayers()->setupDatabase(m_pDatabase)) != TK_OK) {
    return rc;
  }
  m_pDatabase->m_uiMaxFileSize = m_hdr.ui32MaxFileSize;
  if ((rc = AmbAllocLockObject(&m_pDatabase->m_pDatabaseLockObj)) != TK_OK ||
      (rc = AmbAllocLockObject(&m_pDatabase->m_pWriteLockObj)) != TK_OK) {
    return rc;
  }
  m_pDatabase->m_uiDefaultLanguage = m_hdr.ui8DefaultLanguage;
  m_pDatabase->m_lastCommittedDbHdr = m_hdr;
  m_pDatabase->m_checkpointDbHdr = m_hdr;
  m_pDatabase->m_uncommittedDbHdr = m_hdr;
  if ((rc = f_alloc(m_dbPath.size() + 1, &m_pDatabase->m_pszDbPath)) != TK_OK) {
    return rc;
  }
  memcpy(m_pDatabase->m_pszDbPath, m_dbPath.c_str(), m_dbPath.size() + 1);

  // The writer comes before the first block is written, because both writes below go through its
  // file handle.
  if ((m_pWriter = newDb()) == nullptr) {
    return TK_ERR_MEM;
  }

  // The header, alone in the control file's first block.
  std::vector<TKBYTE> hdrBlock(blockSize(), 0);
  // The checksum goes into a copy, so m_hdr and the three copies taken from it above stay as they
  // were.
  AMBX_DB_HDR hdr = m_hdr;
  hdr.ui32HdrCRC = ambCalcDbHdrChecksum(&hdr);
  memcpy(hdrBlock.data(), &hdr, sizeof(hdr));
  TKUINT uiWritten = 0;
  if ((rc = m_pWriter->m_pSFileHdl->writeBlock(0, blockSize(), hdrBlock.data(), &uiWritten)) !=
      TK_OK) {
    return rc;
  }

  // An empty logical-file header block at file 1 offset 0.
  std::vector<TKBYTE> lfh(blockSize(), 0);
  AmbBlockHdrTag *pLfh = reinterpret_cast<AmbBlockHdrTag *>(lfh.data());
  pLfh->ui32BlkAddr = ambBlockAddress(1, 0);
  // In an empty block everything after the block header counts as available.
  pLfh->ui16BlkBytesAvail = static_cast<TKUINT16>(blockSize() - AMB_BLK_HDR_SIZE);
  pLfh->ui8BlkFlags = BLK_FLAG_NATIVE_ORDER;
  pLfh->ui8BlkType = BLK_TYPE_LFH;
  return writeImage(ambBlockAddress(1, 0), lfh);
}

RCODE StorageFixture::newSFileHdl(F_SuperFileHdl **ppSFileHdl) {
  *ppSFileHdl = nullptr;
  F_SuperFileClient *pClient = new F_SuperFileClient;
  if (!pClient) {
    return TK_ERR_MEM;
  }
  RCODE rc = pClient->setup(m_dbPath.c_str(), nullptr, m_pDatabase->m_uiMaxFileSize);
  F_SuperFileHdl *pSFileHdl = nullptr;
  if (rc == TK_OK) {
    if ((pSFileHdl = new F_SuperFileHdl) == nullptr) {
      rc = TK_ERR_MEM;
    } else if ((rc = pSFileHdl->setup(pClient, gv_AmbxSysData.pFileHdlCache,
                                      gv_AmbxSysData.uiFileOpenFlags,
                                      gv_AmbxSysData.uiFileCreateFlags)) != TK_OK) {
      pSFileHdl->Release();
      pSFileHdl = nullptr;
    }
  }
  // Drops the local reference on success and failure alike; on success the client is left to the
  // file handle that was set up with it.
  pClient->Release();
  *ppSFileHdl = pSFileHdl;
  return rc;
}

F_Db *StorageFixture::newDb(F_Db *pMade) {
  // As the open makes its handles: a test program may hand out a class of
  // its own.
  F_Db *pDb = pMade ? pMade : static_cast<F_Db *>(ambNewDbHandle());
  if (!pDb) {
    return nullptr;
  }
  pDb->m_pDatabase = m_pDatabase;
  // A failure here comes before the handle is linked or recorded, so releasing it is all the
  // undoing needed.
  if (pDb->setup() != TK_OK || newSFileHdl(&pDb->m_pSFileHdl) != TK_OK) {
    pDb->Release();
    return nullptr;
  }
  // New handles go to the front: after making A and then B the list reads B, A, while m_dbs keeps
  // them in the order made.
  pDb->m_pNextForDatabase = m_pDatabase->m_pFirstDb;
  if (m_pDatabase->m_pFirstDb) {
    m_pDatabase->m_pFirstDb->m_pPrevForDatabase = pDb;
  }
  m_pDatabase->m_pFirstDb = pDb;
  m_dbs.push_back(pDb);
  return pDb;
}

void StorageFixture::setTrans(F_Db *pDb, eDbTransType eType, TKUINT64 ui64TransId,
                              TKUINT32 ui32LogicalEOF) {
  F_Database *pDatabase = m_pDatabase;
  f_mutexLock(pDatabase->m_hMutex);
  // A sole reader has null links on both sides, so comparing it with the list head is the only way
  // to see that it is listed.
  const bool bListed =
      pDb->m_pPrevReadTrans || pDb->m_pNextReadTrans || pDatabase->m_pFirstReadTrans == pDb;
  // Unlinking comes first whatever the new type is, so setting a read transaction on a handle that
  // is already reading moves it to the tail instead of linking it twice.
  if (bListed) {
    if (pDb->m_pPrevReadTrans) {
      pDb->m_pPrevReadTrans->m_pNextReadTrans = pDb->m_pNextReadTrans;
    } else {
      pDatabase->m_pFirstReadTrans = pDb->m_pNextReadTrans;
    }
    if (pDb->m_pNextReadTrans) {
      pDb->m_pNextReadTrans->m_pPrevReadTrans = pDb->m_pPrevReadTrans;
    } else {
      pDatabase->m_pLastReadTrans = pDb->m_pPrevReadTrans;
    }
    pDb->m_pPrevReadTrans = pDb->m_pNextReadTrans = nullptr;
  }
  pDb->m_eTransType = eType;
  pDb->m_ui64CurrTransID = ui64TransId;
  pDb->m_ui32LogicalEOF = ui32LogicalEOF;
  pDb->m_ui32TransEOF = ui32LogicalEOF;
  pDb->m_uiKilledTime = 0;
  pDb->m_AbortRc = TK_OK;
  if (eType == AMBX_READ_TRANS) {
    // Appended at the tail, so the list keeps the order in which the read transactions were set.
    pDb->m_pPrevReadTrans = pDatabase->m_pLastReadTrans;
    if (pDatabase->m_pLastReadTrans) {
      pDatabase->m_pLastReadTrans->m_pNextReadTrans = pDb;
    } else {
      pDatabase->m_pFirstReadTrans = pDb;
    }
    pDatabase->m_pLastReadTrans = pDb;
  }
  f_mutexUnlock(pDatabase->m_hMutex);
}

std::vector<TKBYTE> StorageFixture::makeImage(TKUINT32 ui32BlkAddr, TKUINT64 ui64TransId,
                                              TKUINT32 ui32PriorAddr, TKBYTE ucType,
                                              TKUINT uiBytesAvail) const {
  std::vector<TKBYTE> image(blockSize(), 0);
  AmbBlockHdrTag *pHdr = reinterpret_cast<AmbBlockHdrTag *>(image.data());
  pHdr->ui32BlkAddr = ui32BlkAddr;
  pHdr->ui32PriorBlkImgAddr = ui32PriorAddr;
  pHdr->ui64TransID = ui64TransId;
  pHdr->ui16BlkBytesAvail = static_cast<TKUINT16>(uiBytesAvail);
  pHdr->ui8BlkFlags = BLK_FLAG_NATIVE_ORDER;
  pHdr->ui8BlkType = ucType;
  // The sum is cut to a byte: address 1, id 2 and offset 300 give 31 + 14 + 300 = 345, stored as
  // 89. Ids that differ by a multiple of 256 therefore give the same body at one address.
  for (TKUINT uiLoop = AMB_ENC_BLK_HDR_SIZE; uiLoop < blockSize(); uiLoop++) {
    image[uiLoop] = static_cast<TKBYTE>(ui32BlkAddr * 31 + ui64TransId * 7 + uiLoop);
  }
  return image;
}

RCODE StorageFixture::releaseFiles() {
  return m_pWriter->m_pSFileHdl->releaseFiles();
}

RCODE StorageFixture::writeImage(TKUINT32 ui32WriteAddr, std::vector<TKBYTE> image, bool bRelease) {
  // Works on the by-value copy, so the caller's image does not receive the checksum. The write
  // address is separate from the address in the block header, which lets an image go to a log slot
  // under its own block address.
  RCODE rc = ambPrepareBlockToWrite(blockSize(), reinterpret_cast<AmbBlockHdrTag *>(image.data()));
  if (rc != TK_OK) {
    return rc;
  }
  TKUINT uiWritten = 0;
  F_SuperFileHdl *pSFileHdl = m_pWriter->m_pSFileHdl;
  if ((rc = pSFileHdl->writeBlock(ui32WriteAddr, blockSize(), image.data(), &uiWritten)) != TK_OK) {
    return rc;
  }
  return bRelease ? pSFileHdl->releaseFiles() : TK_OK;
}

RCODE StorageFixture::abandonAndReopen() {
  RCODE rc;
  for (F_Db *pDb : m_dbs) {
    setTrans(pDb, AMBX_NO_TRANS, 0, 0);
    // Clears only the handle's record of its locks; no lock object is called.
    pDb->m_uiFlags &= ~(DBF_HAS_DB_LOCK | DBF_HAS_WRITE_LOCK | DBF_DB_LOCK_IMPLICIT);
    if (pDb->m_pSFileHdl) {
      (void)pDb->m_pSFileHdl->releaseFiles();
    }
  }
  // Cached blocks and the log addresses in memory belong to the state being abandoned, so they go
  // before the header and the log are read from disk.
  m_pDatabase->freeBlockCache();
  m_pDatabase->m_rblState.ui32FirstTransLogAddr = 0;
  m_pDatabase->m_rblState.ui32FirstCPImageAddr = 0;
  AMBX_DB_HDR hdr;
  if ((rc = ambGetHdrInfo(m_pWriter->m_pSFileHdl, &hdr, nullptr)) != TK_OK) {
    return rc;
  }
  m_pDatabase->m_lastCommittedDbHdr = hdr;
  m_pDatabase->m_checkpointDbHdr = hdr;
  m_pDatabase->m_uncommittedDbHdr = hdr;
  rc = m_pWriter->physRollback(hdr.ui32RblEOF, hdr.ui32RblFirstCPBlkAddr, true,
                               hdr.ui64RflLastCPTransID);
  // Files are let go of whether or not the rollback worked, and a rollback failure takes
  // precedence over one from the release.
  RCODE rcRelease = m_pWriter->m_pSFileHdl->releaseFiles();
  return rc != TK_OK ? rc : rcRelease;
}

void StorageFixture::beginUpdate(F_Db *pDb, TKUINT64 ui64TransId) {
  const AMBX_DB_HDR &hdr = m_pDatabase->m_uncommittedDbHdr;
  // The end of file is taken from the uncommitted header, so a second update continues where the
  // last endUpdate left off.
  setTrans(pDb, AMBX_UPDATE_TRANS, ui64TransId, hdr.ui32LogicalEOF);
  pDb->m_ui32FirstAvailBlkAddr = hdr.ui32FirstAvailBlkAddr;
  pDb->m_bHadUpdOper = false;
  m_pDatabase->m_rblState.ui32FirstTransLogAddr = 0;
}

void StorageFixture::endUpdate(F_Db *pDb) {
  AMBX_DB_HDR &hdr = m_pDatabase->m_uncommittedDbHdr;
  // These values must be read before setTrans at the end, which sets the handle's end of file and
  // id to 0.
  hdr.ui32LogicalEOF = pDb->m_ui32LogicalEOF;
  hdr.ui32FirstAvailBlkAddr = pDb->m_ui32FirstAvailBlkAddr;
  hdr.ui64CurrTransID = pDb->m_ui64CurrTransID;
  m_pDatabase->m_lastCommittedDbHdr = hdr;
  setTrans(pDb, AMBX_NO_TRANS, 0, 0);
}

} // namespace storage_test
