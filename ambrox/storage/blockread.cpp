// Finding and reading block versions through the cache, freeing a
// database's blocks, and the block encryption hooks.
#include "ambrox/storage/blockcache.h"
#include "ambrox/storage/cachemgr.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dbstats.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/lfiledir.h"
#include "ambrox/storage/storagesystem.h"

#include <initializer_list>

namespace {

inline F_BlockCacheMgr *mgr() {
  return gv_AmbxSysData.pBlockCacheMgr;
}

// At or beyond the logical end of file: a file above the EOF's file, or
// the EOF's file at or past its offset.
bool beyondEOF(TKUINT32 ui32BlkAddress, TKUINT32 ui32LogicalEOF) {
  const TKUINT uiFile = ambFileNumber(ui32BlkAddress);
  const TKUINT uiEOFFile = ambFileNumber(ui32LogicalEOF);
  return uiFile > uiEOFFile ||
         (uiFile == uiEOFFile && ambFileOffset(ui32BlkAddress) >= ambFileOffset(ui32LogicalEOF));
}

// Waits for another thread's read of pBlock (mutex held; released while
// waiting). The use the reader hands over is dropped at once: the caller
// looks again. Returns the reader's status or that of the wait.
RCODE waitForRead(F_StorageDb *pDb, F_CachedBlock *pBlock) {
  F_CachedBlock *pGot = nullptr;
  mgr()->m_ui64NotifyWaits++;
  const RCODE rc =
      f_notifyWait(gv_AmbxSysData.hBlockCacheMutex, pDb->m_hWaitSem, &pGot, &pBlock->m_pNotifyList);
  if (pGot) {
    ScaReleaseCache(pGot, true);
  }
  return rc;
}

// The dictionary's answers for the encryption test.
class DictEncDefLookup : public IF_BlockEncDefLookup {
public:
  explicit DictEncDefLookup(F_Dict *pDict) : m_pDict(pDict) {}
  RCODE getLfEncDefId(TKUINT uiLfNum, bool bIndex, TKUINT *puiEncDefId) override {
    return ambGetUpperLayers()->lfileDirectory()->encDefId(m_pDict, bIndex, uiLfNum, puiEncDefId);
  }
  RCODE getEncDef(TKUINT uiEncDefId) override {
    return ambGetUpperLayers()->lfileDirectory()->encDefExists(m_pDict, uiEncDefId);
  }

private:
  F_Dict *m_pDict;
};

// The record a block read by pDb counts in: under the logical file the
// caller named, or the one the block's header names.
AMBX_BLOCKIO_STATS *blockIOStats(F_StorageDb *pDb, LFILE *pLFile, const TKBYTE *pucBlk) {
  AMBX_LFILE_STATS *pLFileStats = pDb->getLFileStatPtr(pLFile);
  return ambBlockIOStats(pDb->m_pDbStats, pLFileStats, pucBlk);
}

// Where a failure counts when no image came back to name the block's
// category: as a leaf of the logical file the caller named (nothing when it
// named none).
AMBX_BLOCKIO_STATS *noImageStats(F_StorageDb *pDb, LFILE *pLFile) {
  AMBX_LFILE_STATS *pLFileStats = pDb->getLFileStatPtr(pLFile);
  if (!pLFileStats) {
    return nullptr;
  }
  pDb->m_pDbStats->bHaveStats = 1;
  pLFileStats->bHaveStats = 1;
  return &pLFileStats->LeafBlockStats;
}

// A read view the rollback log no longer holds: counted under the block's
// category when an image was read, else as a leaf of the logical file (a
// killed reader is refused before anything is read).
void countOldView(F_StorageDb *pDb, LFILE *pLFile, const TKBYTE *pucBlk) {
  AMBX_BLOCKIO_STATS *pIO = pucBlk ? blockIOStats(pDb, pLFile, pucBlk) : noImageStats(pDb, pLFile);
  if (pIO) {
    pIO->ui64OldViewErrors++;
  }
}

// One read of a block image (from its own address, or of an older version
// from the rollback log) and its outcome. An old view is counted once the
// read's final outcome is known.
void countRead(F_StorageDb *pDb, LFILE *pLFile, const TKBYTE *pucBlk, bool bOlderVersion, RCODE rc,
               TKUINT32 ui32Start) {
  if (rc == DB_ERR_OLD_VIEW) {
    return;
  }
  // An image whose check failed still names its category; a read that
  // failed left nothing to go by.
  AMBX_BLOCKIO_STATS *pIO = rc == TK_OK || rc == DB_ERR_BLOCK_CHECKSUM
                                ? blockIOStats(pDb, pLFile, pucBlk)
                                : noImageStats(pDb, pLFile);
  if (!pIO) {
    return;
  }
  if (rc == TK_OK) {
    const TKUINT uiBlockSize = pDb->m_pDatabase->getBlockSize();
    if (bOlderVersion) {
      ambCountTransfer(pDb->m_pDbStats, &pIO->ui64OldViewBlockReads,
                       &pIO->ui64OldViewBlockReadBytes, &pIO->ui64OldViewBlockReadMilli,
                       uiBlockSize, ui32Start);
    } else {
      ambCountTransfer(pDb->m_pDbStats, &pIO->ui64BlockReads, &pIO->ui64BlockReadBytes,
                       &pIO->ui64BlockReadMilli, uiBlockSize, ui32Start);
    }
  } else if (rc == DB_ERR_BLOCK_CHECKSUM) {
    pIO->ui64BlockChecksumErrors++;
  } else {
    pIO->ui64BlockReadErrors++;
  }
}

RCODE checkEncryption(F_Database *pDatabase, F_Dict *pDict, TKBYTE *pucBuffer) {
  DictEncDefLookup lookup(pDict);
  return ambCheckBlockEncryption(pDatabase->m_bInLimitedMode, pDict ? &lookup : nullptr,
                                 reinterpret_cast<const AmbBlockHdrTag *>(pucBuffer));
}

} // namespace

RCODE F_Database::encryptBlock(F_Dict *pDict, TKBYTE *pucBuffer) {
  return checkEncryption(this, pDict, pucBuffer);
}

RCODE F_Database::decryptBlock(F_Dict *pDict, TKBYTE *pucBuffer) {
  return checkEncryption(this, pDict, pucBuffer);
}

bool F_Database::neededByReadTrans(TKUINT64 ui64LowTransId, TKUINT64 ui64HighTransId) {
  bool bNeeded = false;
  if (m_hMutex) {
    f_mutexLock(m_hMutex);
  }
  for (F_StorageDb *pDb = m_pFirstReadTrans; pDb; pDb = pDb->m_pNextReadTrans) {
    if (pDb->m_ui64CurrTransID >= ui64LowTransId && pDb->m_ui64CurrTransID <= ui64HighTransId) {
      bNeeded = true;
      break;
    }
  }
  if (m_hMutex) {
    f_mutexUnlock(m_hMutex);
  }
  return bNeeded;
}

RCODE F_Database::getBlock(F_StorageDb *pDb, LFILE *pLFile, TKUINT32 ui32BlkAddress,
                           TKUINT *puiNumLooks, F_CachedBlock **ppSCache) {
  F_BlockCacheMgr *pMgr = mgr();
  F_CachedBlock *pBlock = nullptr;
  bool bGotFromDisk = false;
  RCODE rc = TK_OK;

  *ppSCache = nullptr;
  if (beyondEOF(ui32BlkAddress, pDb->m_ui32LogicalEOF)) {
    return TK_ERR_DATA_ERROR;
  }
  // A reader the checkpoint killed has lost its view, even of blocks that
  // are still cached.
  if (pDb->transKilled() && !m_bTempDb) {
    if (pDb->m_pDbStats) {
      countOldView(pDb, pLFile, nullptr);
    }
    return DB_ERR_OLD_VIEW;
  }
  // No yield before the lock: a thread blocked on the cache mutex is woken
  // by the unlock that follows every lookup, and measurements showed that
  // a waiting writer keeps pace with looping readers without one, while a
  // yield per lookup made every lookup several times slower (see
  // docs/design.md, "Storage speed").
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  pDb->m_uiInactiveTime = 0;

  for (;;) {
    TKUINT uiProbes = 1;
    F_CachedBlock *p =
        pMgr->m_ppHashBuckets[(ui32BlkAddress >> m_uiBlockSizeShift) & pMgr->m_uiHashMask];
    while (p && (p->m_uiBlkAddress != ui32BlkAddress || p->m_pDatabase != this)) {
      p = p->m_pNextInHashBucket;
      uiProbes++;
    }
    if (!p) {
      if (puiNumLooks) {
        *puiNumLooks = uiProbes;
        goto Exit;
      }
      pMgr->m_ui64CacheFaults++;
      pMgr->m_ui64FaultProbes += uiProbes;
      rc = readIntoCache(pDb, pLFile, ui32BlkAddress, nullptr, nullptr, &pBlock, &bGotFromDisk);
      break;
    }

    F_CachedBlock *pNewer = nullptr;
    F_CachedBlock *pNewest = p;
    bool bRestart = false;
    while (p) {
      if (p->isReadPending()) {
        rc = waitForRead(pDb, p);
        if (rc != TK_OK) {
          goto Exit;
        }
        bRestart = true;
        break;
      }
      if (pDb->m_ui64CurrTransID > p->getHighTransID()) {
        break;
      }
      if (pDb->m_ui64CurrTransID >= p->getLowTransID()) {
        pBlock = p;
        break;
      }
      pNewer = p;
      p = p->m_pOlderVersion;
      if (p) {
        uiProbes++;
      }
    }
    if (bRestart) {
      continue;
    }
    if (pBlock) {
      pMgr->m_ui64CacheHits++;
      pMgr->m_ui64HitProbes += uiProbes;
      break;
    }
    if (puiNumLooks) {
      *puiNumLooks = uiProbes;
      goto Exit;
    }
    if (pNewer && !pNewer->getPriorImageAddress()) {
      rc = DB_ERR_OLD_VIEW;
      goto Exit;
    }
    pMgr->m_ui64CacheFaults++;
    pMgr->m_ui64FaultProbes += uiProbes;
    rc = readIntoCache(pDb, pLFile, ui32BlkAddress, pNewer,
                       pNewer ? pNewer->m_pOlderVersion : pNewest, &pBlock, &bGotFromDisk);
    break;
  }
  if (rc != TK_OK) {
    goto Exit;
  }

  ScaUseCache(pBlock, true);
  if (pBlock->m_pDatabase != this) {
    // The database let go of its blocks (freeBlockCache, or a stale version
    // dropped by createBlock) while the read into this one was in progress:
    // it waits on the free list for its last release and has no place in
    // the global list. Linking it there would leave it on both lists, and
    // freeing it from the free list would then leave a dangling entry.
  } else if (!(pDb->m_uiFlags & DBF_KEEP_CACHE_ORDER) ||
             (pDb->m_uiFlags & DBF_BACKGROUND_INDEXING)) {
    // A background index build counts every logical file it reads as an
    // index: it reads nothing else.
    // The insert marker (a block of a used type) that is also where the
    // replace list would take it back (not on it, or at its head as a
    // current version) would be put back exactly where it is: a lookup
    // that reads the block it has just read touches no list.
    const bool bInPlace =
        pMgr->m_pInsertMarker == pBlock && pBlock->blockHeader()->ui8BlkType != BLK_TYPE_FREE &&
        (pBlock->getFlags() || (pMgr->m_pMRUReplace == pBlock && pBlock->isCurrentVersion()));
    if (pMgr->m_pMRUBlock != pBlock && !bInPlace) {
      pBlock->unlinkFromGlobalList();
      pBlock->linkToGlobalListAsMRU();
    }
  } else if (!bGotFromDisk) {
    // A scan moves what it finds only one place towards the head.
    F_CachedBlock *pPrev = pBlock->m_pPrevInGlobal;
    if (pPrev) {
      F_CachedBlock *pNext = pBlock->m_pNextInGlobal;
      pBlock->m_pPrevInGlobal = pPrev->m_pPrevInGlobal;
      pBlock->m_pNextInGlobal = pPrev;
      pPrev->m_pPrevInGlobal = pBlock;
      pPrev->m_pNextInGlobal = pNext;
      if (pBlock->m_pPrevInGlobal) {
        pBlock->m_pPrevInGlobal->m_pNextInGlobal = pBlock;
      } else {
        pMgr->m_pMRUBlock = pBlock;
      }
      if (pNext) {
        pNext->m_pPrevInGlobal = pPrev;
      } else {
        pMgr->m_pLRUBlock = pPrev;
      }
      if (pMgr->m_pInsertMarker == pBlock) {
        pMgr->m_pInsertMarker = pPrev;
      }
    }
    F_CachedBlock *pPrevR = pBlock->m_pPrevInReplaceList;
    if (pBlock->onReplaceList() && pPrevR) {
      F_CachedBlock *pNextR = pBlock->m_pNextInReplaceList;
      pBlock->m_pPrevInReplaceList = pPrevR->m_pPrevInReplaceList;
      pBlock->m_pNextInReplaceList = pPrevR;
      pPrevR->m_pPrevInReplaceList = pBlock;
      pPrevR->m_pNextInReplaceList = pNextR;
      if (pBlock->m_pPrevInReplaceList) {
        pBlock->m_pPrevInReplaceList->m_pNextInReplaceList = pBlock;
      } else {
        pMgr->m_pMRUReplace = pBlock;
      }
      if (pNextR) {
        pNextR->m_pPrevInReplaceList = pPrevR;
      } else {
        pMgr->m_pLRUReplace = pPrevR;
      }
    }
  }
  *ppSCache = pBlock;

Exit:
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  return rc;
}

RCODE F_Database::readIntoCache(F_StorageDb *pDb, LFILE *pLFile, TKUINT32 ui32BlkAddress,
                                F_CachedBlock *pPrevInVerList, F_CachedBlock *pNextInVerList,
                                F_CachedBlock **ppSCache, bool *pbGotFromDisk) {
  F_BlockCacheMgr *pMgr = mgr();
  F_CachedBlock *pNew = nullptr;
  RCODE rc;

  *pbGotFromDisk = false;
  // 1. A block object; the neighbours stay put meanwhile.
  if (pPrevInVerList) {
    ScaUseCache(pPrevInVerList, true);
  }
  if (pNextInVerList) {
    ScaUseCache(pNextInVerList, true);
  }
  rc = pMgr->allocBlock(pDb, &pNew);
  if (pPrevInVerList) {
    ScaReleaseCache(pPrevInVerList, true);
  }
  if (pNextInVerList) {
    ScaReleaseCache(pNextInVerList, true);
  }
  if (rc != TK_OK) {
    return rc;
  }

  // 2. Link it, visible as read pending so that nobody else reads it. The
  // type byte is cleared first so that placement does not depend on what
  // the cell held before.
  pNew->m_uiBlkAddress = ui32BlkAddress;
  pNew->m_ui16Flags = CB_LINKING;
  pNew->blockHeader()->ui8BlkType = BLK_TYPE_FREE;
  if ((pDb->m_uiFlags & DBF_KEEP_CACHE_ORDER) && !(pDb->m_uiFlags & DBF_BACKGROUND_INDEXING)) {
    pNew->linkToGlobalListAsLRU();
  } else {
    pNew->linkToGlobalListAsMRU();
  }
  pNew->linkToDatabase(this);
  if (pPrevInVerList) {
    pNew->m_pNewerVersion = pPrevInVerList;
    pNew->m_pOlderVersion = pPrevInVerList->m_pOlderVersion;
    pPrevInVerList->m_pOlderVersion = pNew;
    if (pNew->m_pOlderVersion) {
      pNew->m_pOlderVersion->m_pNewerVersion = pNew;
    }
  } else {
    F_CachedBlock **ppBucket = pNew->hashBucket();
    if (pNextInVerList) {
      pNextInVerList->unlinkFromHashBucket(ppBucket);
      pNextInVerList->m_pNewerVersion = pNew;
      pNew->m_pOlderVersion = pNextInVerList;
    }
    pNew->linkToHashBucket(ppBucket);
  }
  pNew->m_ui16Flags = CB_READ_PENDING;
  pMgr->m_ui64PendingReads++;

  // Where to read: the block's own address, or the newer version's prior
  // image in the rollback log.
  TKUINT32 ui32ReadAddr = ui32BlkAddress;
  TKUINT64 ui64NewerTransID = 0;
  if (pPrevInVerList) {
    ui32ReadAddr = pPrevInVerList->getPriorImageAddress();
    ui64NewerTransID = pPrevInVerList->getLowTransID();
  }
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);

  // 3. Read.
  bool bMutexLocked = false;
  F_CachedBlock *pAnswer = pNew;
  rc = readBlock(pDb, pLFile, ui32ReadAddr, ui32BlkAddress, ui64NewerTransID, &pAnswer,
                 &bMutexLocked);
  if (!bMutexLocked) {
    f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  }

  // 4. The read is over.
  F_NOTIFY_LIST_ITEM *pNotify = pNew->m_pNotifyList;
  pNew->m_pNotifyList = nullptr;
  pNew->clearFlags(CB_READ_PENDING);
  pMgr->m_ui64PendingReads--;
  ScaReleaseCache(pNew, true);

  // 5. Hand the outcome to the waiters.
  if (rc != TK_OK) {
    if (pNotify) {
      ScaNotify(pNotify, nullptr, rc);
    }
    // What a failed read left in the image must not reach a newer version.
    pNew->blockHeader()->ui32PriorBlkImgAddr = 0;
    pNew->unlinkCache(true, rc);
    return rc;
  }
  if (pAnswer != pNew) {
    pNew->unlinkCache(true, TK_OK);
  } else {
    *pbGotFromDisk = true;
  }
  if (pNotify) {
    ScaNotify(pNotify, pAnswer, TK_OK);
  }
  *ppSCache = pAnswer;
  return TK_OK;
}

RCODE F_Database::readBlock(F_StorageDb *pDb, LFILE *pLFile, TKUINT uiFilePos,
                            TKUINT32 ui32BlkAddress, TKUINT64 ui64NewerBlkLowTransID,
                            F_CachedBlock **ppSCache, bool *pbMutexLocked) {
  F_CachedBlock *pNew = *ppSCache;
  AmbBlockHdrTag *pHdr = pNew->blockHeader();
  TKUINT32 ui32ReadAddr = static_cast<TKUINT32>(uiFilePos);
  TKUINT64 ui64NewerTransID = ui64NewerBlkLowTransID;
  AMBX_DB_STATS *pDbStats = pDb->m_pDbStats;
  RCODE rc = TK_OK;

  *pbMutexLocked = false;
  for (;;) {
    const TKUINT32 ui32Start = pDbStats ? AMB_GET_TIMER() : 0;
    rc = readTheBlock(pDb, ui32ReadAddr, ui32BlkAddress, pNew->m_pucBlk);
    if (pDbStats) {
      countRead(pDb, pLFile, pNew->m_pucBlk, ui32ReadAddr != ui32BlkAddress, rc, ui32Start);
    }
    if (rc == DB_ERR_BLOCK_CHECKSUM) {
      // The first symptom of a damaged file: where it is goes to the log
      // here, the status up to the caller as it is.
      logBlockDamage(rc, pLFile ? pLFile->uiLfNum : 0, ui32BlkAddress, "storage/blockread.cpp",
                     __LINE__);
    }
    if (rc != TK_OK) {
      break;
    }
    pHdr->ui8BlkFlags &= ~BLK_FLAG_BEFORE_IMAGE;
    if (pHdr->ui32BlkAddr != ui32BlkAddress) {
      rc = ui32ReadAddr == ui32BlkAddress ? TK_ERR_DATA_ERROR : DB_ERR_OLD_VIEW;
      break;
    }
    const TKUINT64 ui64ImageTransID = pHdr->ui64TransID;
    // Every older image was written by an earlier transaction than the one
    // that replaced it. A chain that does not go down (two damaged images
    // naming each other) would otherwise be followed for ever.
    if (ui32ReadAddr != ui32BlkAddress && ui64ImageTransID >= ui64NewerTransID) {
      rc = TK_ERR_DATA_ERROR;
      break;
    }
    const TKUINT64 ui64HighTransID =
        (pDb->m_eTransType == AMBX_UPDATE_TRANS || m_bTempDb || ui32ReadAddr == ui32BlkAddress)
            ? AMB_CURRENT_VERSION
            : ui64NewerTransID - 1;

    f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
    bool bReadAgain = false;
    bool bDone = false;
    for (;;) {
      F_CachedBlock *pOlder = pNew->m_pOlderVersion;
      if (!pOlder || ui64ImageTransID > pOlder->getHighTransID()) {
        if (ui64ImageTransID > pDb->m_ui64CurrTransID) {
          // Too new for this transaction: a reader goes on to the image
          // this one replaced.
          if (pDb->m_eTransType != AMBX_READ_TRANS) {
            rc = TK_ERR_DATA_ERROR;
          } else {
            const TKUINT32 ui32Prior = pHdr->ui32PriorBlkImgAddr;
            if (!ui32Prior || ui32Prior == ui32ReadAddr) {
              rc = DB_ERR_OLD_VIEW;
            } else {
              ui64NewerTransID = ui64ImageTransID;
              ui32ReadAddr = ui32Prior;
              bReadAgain = true;
            }
          }
          break;
        }
        pNew->setTransID(ui64HighTransID);
        bDone = true;
        break;
      }
      if (pOlder->isReadPending()) {
        const RCODE rcWait = waitForRead(pDb, pOlder);
        if (rcWait != TK_OK && pNew->m_pOlderVersion == pOlder && pOlder->isReadPending()) {
          rc = rcWait;
          break;
        }
        continue;
      }
      // The same version is cached already.
      if (pOlder->getLowTransID() != ui64ImageTransID) {
        rc = TK_ERR_DATA_ERROR;
        break;
      }
      pOlder->setTransID(ui64HighTransID);
      *ppSCache = pOlder;
      *pbMutexLocked = true;
      return TK_OK;
    }
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
    if (bDone) {
      const TKUINT uiHdrSize = ambBlkHdrSize(pHdr);
      if (pHdr->ui16BlkBytesAvail > m_uiBlockSize - uiHdrSize) {
        rc = TK_ERR_DATA_ERROR;
      }
      break;
    }
    if (!bReadAgain) {
      break;
    }
  }
  if (rc == DB_ERR_OLD_VIEW && (!pDb->transKilled() || m_bTempDb)) {
    rc = TK_ERR_DATA_ERROR;
  }
  if (rc == DB_ERR_OLD_VIEW && pDbStats) {
    countOldView(pDb, pLFile, pNew->m_pucBlk);
  }
  return rc;
}

RCODE F_Database::readTheBlock(F_StorageDb *pDb, TKUINT32 ui32ReadAddress, TKUINT32 ui32BlkAddress,
                               TKBYTE *pucBlk) {
  if (beyondEOF(ui32BlkAddress, pDb->m_ui32LogicalEOF)) {
    return TK_ERR_DATA_ERROR;
  }
  if (pDb->transKilled()) {
    return DB_ERR_OLD_VIEW;
  }
  if (!pDb->m_pSFileHdl) {
    return TK_ERR_ILLEGAL_OP;
  }
  TKUINT uiBytesRead = 0;
  RCODE rc = pDb->m_pSFileHdl->readBlock(ui32ReadAddress, m_uiBlockSize, pucBlk, &uiBytesRead);
  if (rc == TK_ERR_FILE_EOF) {
    return DB_ERR_OLD_VIEW;
  }
  if (rc != TK_OK) {
    return rc;
  }
  AmbBlockHdrTag *pHdr = reinterpret_cast<AmbBlockHdrTag *>(pucBlk);
  if ((rc = ambPrepareBlockForUse(m_uiBlockSize, pHdr)) != TK_OK) {
    return rc;
  }
  return decryptBlock(pDb->m_pDict, pucBlk);
}

void F_Database::freeBlockCache() {
  if (!mgr() || !gv_AmbxSysData.hBlockCacheMutex) {
    return;
  }
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  const TKUINT uiNow = AMB_GET_TIMER();
  for (F_CachedBlock **ppList : {&m_pSCacheList, &m_pPendingWriteList}) {
    while (*ppList) {
      F_CachedBlock *p = *ppList;
      if (p->m_uiUseCount) {
        // Somebody still holds it: it leaves the database and waits on the
        // free list for its last release.
        p->unlinkCache(false, TK_OK);
        p->linkToFreeList(uiNow);
      } else {
        p->unlinkCache(true, TK_OK);
      }
    }
  }
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
}
