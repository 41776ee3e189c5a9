// Block versions: private copies for the update transaction, new blocks at
// the end of the database, the lists that feed the rollback log and the
// dirty-block writer, and what commit and abort do to the versions.
#include <string.h>

#include "ambrox/storage/database.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/storagesystem.h"

namespace {

inline F_BlockCacheMgr *cacheMgr() {
  return gv_AmbxSysData.pBlockCacheMgr;
}

// Whether the address lies at or beyond the end address (a later file, or
// the same file and an offset at or beyond the end's).
bool atOrBeyond(TKUINT32 ui32Addr, TKUINT32 ui32End) {
  const TKUINT uiFile = ambFileNumber(ui32Addr);
  const TKUINT uiEndFile = ambFileNumber(ui32End);
  return uiFile > uiEndFile ||
         (uiFile == uiEndFile && ambFileOffset(ui32Addr) >= ambFileOffset(ui32End));
}

// Puts a version back on its database's new list at its place in address
// order (the order in which new blocks are made and written).
void relinkToNewList(F_CachedBlock *pSCache) {
  F_Database *pDatabase = pSCache->m_pDatabase;
  const TKUINT32 ui32Addr = pSCache->getBlockAddress();
  F_CachedBlock *pAfter = pDatabase->m_pLastInNewList;
  while (pAfter && !atOrBeyond(ui32Addr, pAfter->getBlockAddress())) {
    pAfter = pAfter->m_pPrevInReplaceList;
  }
  pSCache->setFlags(CB_ON_NEW_LIST);
  pSCache->m_pPrevInReplaceList = pAfter;
  if (pAfter) {
    pSCache->m_pNextInReplaceList = pAfter->m_pNextInReplaceList;
    pAfter->m_pNextInReplaceList = pSCache;
  } else {
    pSCache->m_pNextInReplaceList = pDatabase->m_pFirstInNewList;
    pDatabase->m_pFirstInNewList = pSCache;
  }
  if (pSCache->m_pNextInReplaceList) {
    pSCache->m_pNextInReplaceList->m_pPrevInReplaceList = pSCache;
  } else {
    pDatabase->m_pLastInNewList = pSCache;
  }
  pDatabase->m_uiNewCount++;
}

} // namespace

// ---------------------------------------------------------------------------
// List operations of a cached block
// ---------------------------------------------------------------------------

void F_CachedBlock::linkToLogList() {
  if (getPriorImageAddress() != 0 || !m_pOlderVersion || (m_ui16Flags & CB_ON_LOG_LIST)) {
    return;
  }
  F_Database *pDatabase = m_pDatabase;
  // Setting a flag takes the block off the replace list, whose links the
  // log list shares: flag first, then link.
  setFlags(CB_ON_LOG_LIST);
  m_pPrevInReplaceList = nullptr;
  m_pNextInReplaceList = pDatabase->m_pFirstInLogList;
  if (pDatabase->m_pFirstInLogList) {
    pDatabase->m_pFirstInLogList->m_pPrevInReplaceList = this;
  } else {
    pDatabase->m_pLastInLogList = this;
  }
  pDatabase->m_pFirstInLogList = this;
  pDatabase->m_uiLogListCount++;
}

void F_CachedBlock::linkToNewList() {
  if (m_ui16Flags & CB_ON_NEW_LIST) {
    return;
  }
  F_Database *pDatabase = m_pDatabase;
  setFlags(CB_ON_NEW_LIST);
  m_pNextInReplaceList = nullptr;
  m_pPrevInReplaceList = pDatabase->m_pLastInNewList;
  if (pDatabase->m_pLastInNewList) {
    pDatabase->m_pLastInNewList->m_pNextInReplaceList = this;
  } else {
    pDatabase->m_pFirstInNewList = this;
  }
  pDatabase->m_pLastInNewList = this;
  pDatabase->m_uiNewCount++;
}

void F_CachedBlock::unsetDirtyFlag() {
  if (m_ui16Flags & CB_ON_LOG_LIST) {
    unlinkFromLogList();
  } else if (m_ui16Flags & CB_ON_NEW_LIST) {
    unlinkFromNewList();
  }
  if (m_ui16Flags & CB_DIRTY) {
    m_pDatabase->m_uiDirtyCacheCount--;
    clearFlags(CB_DIRTY);
  } else if (!m_ui16Flags && onGlobalList() && !onReplaceList()) {
    // A clean block that just left the log or new list. One that was on
    // the replace list already (a clean version at an address a shrunken
    // database reaches again) must not be linked twice: the replace list
    // shares its links with the log and new lists.
    linkToReplaceList();
  }
}

// ---------------------------------------------------------------------------
// Making blocks writable
// ---------------------------------------------------------------------------

void F_Database::setBlkDirty(F_CachedBlock *pSCache) {
  if (!(pSCache->m_ui16Flags & CB_DIRTY)) {
    pSCache->setFlags(CB_DIRTY);
    m_uiDirtyCacheCount++;
  }
  // Relinking makes it the last dirty block: blocks are written in the
  // order they became dirty.
  pSCache->unlinkFromDatabase();
  pSCache->linkToDatabase(this);
  if (cacheMgr()->m_pMRUBlock != pSCache) {
    pSCache->unlinkFromGlobalList();
    pSCache->linkToGlobalListAsMRU();
  }
  pSCache->setFlags(CB_UPDATE_HELD);
}

RCODE F_Database::logPhysBlk(F_StorageDb *pDb, F_CachedBlock **ppSCache,
                             F_CachedBlock **ppOldSCache) {
  RCODE rc;
  F_CachedBlock *pOld = *ppSCache;
  F_CachedBlock *pNew = nullptr;
  AmbBlockHdrTag *pOldHdr = pOld->blockHeader();
  const TKUINT64 ui64TransId = pDb->m_ui64CurrTransID;

  if (ppOldSCache) {
    *ppOldSCache = nullptr;
  }
  pDb->m_uiLogPhysBlkCount++;

  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  if (pOldHdr->ui64TransID == ui64TransId) {
    // Already this transaction's own version.
    setBlkDirty(pOld);
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
    return TK_OK;
  }

  pDb->m_bHadUpdOper = true;
  if (RC_BAD(rc = cacheMgr()->reduceCache(pDb))) {
    goto Exit;
  }

  // Counted once per backup period: later changes see an id above the
  // backup's.
  if (pOldHdr->ui64TransID < m_uncommittedDbHdr.ui64LastBackupTransID) {
    m_uncommittedDbHdr.ui32BlksChangedSinceBackup++;
  }

  if (atOrBeyond(pOld->getBlockAddress(), pDb->m_ui32TransEOF)) {
    // Created by this transaction: nobody else can see it and no image of
    // it is on disk to protect.
    pOldHdr->ui64TransID = ui64TransId;
    setBlkDirty(pOld);
    goto Exit;
  }

  if (RC_BAD(rc = cacheMgr()->allocBlock(pDb, &pNew))) {
    goto Exit;
  }
  memcpy(pNew->m_pucBlk, pOld->m_pucBlk, m_uiBlockSize);
  pNew->m_uiBlkAddress = pOld->m_uiBlkAddress;

  pNew->setFlags(CB_LINKING);
  pNew->linkToGlobalListAsMRU();
  pNew->setFlags(CB_DIRTY);
  m_uiDirtyCacheCount++;
  pNew->clearFlags(CB_LINKING);
  pNew->setFlags(CB_UPDATE_HELD);
  pNew->blockHeader()->ui32PriorBlkImgAddr = 0;
  pNew->setTransID(AMB_CURRENT_VERSION);
  pNew->blockHeader()->ui64TransID = ui64TransId;

  {
    F_CachedBlock **ppBucket = pOld->hashBucket();
    pOld->unlinkFromHashBucket(ppBucket);
    pNew->m_pNewerVersion = nullptr;
    pNew->m_pOlderVersion = pOld;
    pOld->m_pNewerVersion = pNew;
    pNew->linkToDatabase(this);
    pNew->linkToHashBucket(ppBucket);
  }

  pOld->setTransID(ui64TransId - 1);
  if (!(pOld->m_ui16Flags & (CB_ROLLBACK_IMAGE | CB_CHECKPOINT_IMAGE))) {
    m_uiLogCacheCount++;
  }
  pOld->setFlags(CB_ROLLBACK_IMAGE);
  if (pOldHdr->ui64TransID <= m_uncommittedDbHdr.ui64RflLastCPTransID) {
    pOld->setFlags(CB_CHECKPOINT_IMAGE);
  }
  if (pOld->m_ui16Flags & CB_DIRTY) {
    // The newer version now carries the change; abort gives the
    // dirtiness back.
    pOld->setFlags((pOld->m_ui16Flags & CB_ON_NEW_LIST)
                       ? static_cast<TKUINT16>(CB_SUPERSEDED_DIRTY | CB_SUPERSEDED_NEW)
                       : CB_SUPERSEDED_DIRTY);
    pOld->unsetDirtyFlag();
    pOld->clearFlags(CB_UPDATE_HELD);
    pOld->unlinkFromDatabase();
    pOld->linkToDatabase(this);
  }
  // No longer in a bucket chain: the hash links now hold it on the
  // transaction-log list.
  pOld->m_pPrevInHashBucket = nullptr;
  pOld->m_pNextInHashBucket = m_pTransLogList;
  if (m_pTransLogList) {
    m_pTransLogList->m_pPrevInHashBucket = pOld;
  }
  m_pTransLogList = pOld;

  pNew->linkToLogList();
  if (pDb->m_uiFlags & DBF_BACKGROUND_INDEXING) {
    pOld->unlinkFromGlobalList();
    pOld->linkToGlobalListAsLRU();
  }

  if (ppOldSCache) {
    *ppOldSCache = pOld;
  } else {
    ScaReleaseCache(pOld, true);
  }
  *ppSCache = pNew;

Exit:
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  if (RC_BAD(rc)) {
    pDb->setMustAbortTrans(rc);
  }
  return rc;
}

RCODE F_Database::createBlock(F_StorageDb *pDb, F_CachedBlock **ppSCache) {
  RCODE rc;
  F_CachedBlock *pSCache = nullptr;
  TKUINT32 ui32BlkAddr;

  *ppSCache = nullptr;
  pDb->m_bHadUpdOper = true;
  if (pDb->m_ui32FirstAvailBlkAddr) {
    // The caller formats the reused block.
    if (RC_BAD(rc = blockUseNextAvail(pDb, ppSCache))) {
      pDb->setMustAbortTrans(rc);
    }
    return rc;
  }

  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  if (RC_BAD(rc = cacheMgr()->reduceCache(pDb))) {
    goto Exit;
  }
  ui32BlkAddr = pDb->m_ui32LogicalEOF;
  if (ambFileOffset(ui32BlkAddr) >= m_uiMaxFileSize) {
    const TKUINT uiFileNum = ambFileNumber(ui32BlkAddr) + 1;
    if (uiFileNum > AMB_MAX_DATA_FILE_NUM) {
      rc = DB_ERR_DB_FULL;
      goto Exit;
    }
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
    rc = pDb->m_pSFileHdl->createFile(uiFileNum, nullptr);
    f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
    if (RC_BAD(rc)) {
      goto Exit;
    }
    ui32BlkAddr = ambBlockAddress(uiFileNum, 0);
  }

  if (RC_BAD(rc = cacheMgr()->allocBlock(pDb, &pSCache))) {
    goto Exit;
  }

  {
    // Versions of that address left from before (a database that shrank
    // and grows again) must not hide the new block.
    pSCache->m_uiBlkAddress = ui32BlkAddr;
    pSCache->m_pDatabase = this;
    F_CachedBlock *pStale = *pSCache->hashBucket();
    while (pStale) {
      if (pStale != pSCache && pStale->m_pDatabase == this &&
          pStale->getBlockAddress() == ui32BlkAddr) {
        while (pStale) {
          F_CachedBlock *pOlder = pStale->m_pOlderVersion;
          pStale->unsetDirtyFlag();
          if (pStale->m_uiUseCount) {
            // Still held by someone: it waits on the free list for its
            // last release.
            pStale->unlinkCache(false, TK_OK);
            pStale->linkToFreeList(AMB_GET_TIMER());
          } else {
            pStale->unlinkCache(true, TK_OK);
          }
          pStale = pOlder;
        }
        break;
      }
      pStale = pStale->m_pNextInHashBucket;
    }

    pSCache->setTransID(AMB_CURRENT_VERSION);
    memset(pSCache->m_pucBlk, 0, m_uiBlockSize);
    AmbBlockHdrTag *pHdr = pSCache->blockHeader();
    pHdr->ui32BlkAddr = ui32BlkAddr;
    pHdr->ui64TransID = pDb->m_ui64CurrTransID;
    pHdr->ui16BlkBytesAvail = static_cast<TKUINT16>(m_uiBlockSize - AMB_BLK_HDR_SIZE);
    pHdr->ui8BlkFlags = BLK_FLAG_NATIVE_ORDER;
    pHdr->ui8BlkType = BLK_TYPE_FREE;

    pSCache->setFlags(CB_LINKING);
    pSCache->linkToGlobalListAsMRU();
    pSCache->setFlags(CB_DIRTY);
    m_uiDirtyCacheCount++;
    pSCache->clearFlags(CB_LINKING);
    pSCache->setFlags(CB_UPDATE_HELD);
    pSCache->linkToDatabase(this);
    pSCache->m_pNewerVersion = nullptr;
    pSCache->m_pOlderVersion = nullptr;
    // Freeing may have resized the table: look the bucket up now.
    pSCache->linkToHashBucket(pSCache->hashBucket());
    pDb->m_ui32LogicalEOF = ui32BlkAddr + m_uiBlockSize;
    pSCache->linkToNewList();
  }
  *ppSCache = pSCache;

Exit:
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  if (RC_BAD(rc)) {
    pDb->setMustAbortTrans(rc);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Commit and abort
// ---------------------------------------------------------------------------

void F_Database::releaseLogBlocks() {
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  F_CachedBlock *pSCache = m_pTransLogList;
  m_pTransLogList = nullptr;
  while (pSCache) {
    F_CachedBlock *pNext = pSCache->m_pNextInHashBucket;
    if ((pSCache->m_ui16Flags & (CB_ROLLBACK_IMAGE | CB_CHECKPOINT_IMAGE)) == CB_ROLLBACK_IMAGE) {
      m_uiLogCacheCount--;
    }
    pSCache->m_pPrevInHashBucket = nullptr;
    pSCache->m_pNextInHashBucket = nullptr;
    pSCache->clearFlags(CB_ROLLBACK_IMAGE | CB_SUPERSEDED_DIRTY | CB_SUPERSEDED_NEW);

    if (pSCache->m_uiUseCount == 0 && !(pSCache->m_ui16Flags & CB_CHECKPOINT_IMAGE) &&
        !neededByReadTrans(pSCache->getLowTransID(), pSCache->getHighTransID())) {
      F_CachedBlock *pNewer = pSCache->m_pNewerVersion;
      if (!pSCache->m_pOlderVersion && pNewer && pNewer->isCurrentVersion() &&
          (pNewer->m_ui16Flags & CB_ON_LOG_LIST)) {
        // Nothing older is left for anyone: the newer version's
        // before-image need not be written.
        pNewer->unlinkFromLogList();
        if (!pNewer->m_ui16Flags && pNewer->onGlobalList()) {
          pNewer->linkToReplaceList();
        }
      }
      pSCache->unlinkCache(true, TK_OK);
    }
    pSCache = pNext;
  }
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
}

void F_Database::unlinkTransLogBlocks() {
  F_CachedBlock *pSCache = m_pTransLogList;
  m_pTransLogList = nullptr;
  while (pSCache) {
    F_CachedBlock *pNext = pSCache->m_pNextInHashBucket;
    pSCache->m_pPrevInHashBucket = nullptr;
    pSCache->m_pNextInHashBucket = nullptr;
    if (pSCache->m_ui16Flags & CB_SUPERSEDED_DIRTY) {
      // Its change never reached the disk: it is dirty again.
      pSCache->setFlags(CB_DIRTY);
      m_uiDirtyCacheCount++;
      pSCache->clearFlags(CB_SUPERSEDED_DIRTY);
      pSCache->unlinkFromDatabase();
      pSCache->linkToDatabase(this);
      if (pSCache->m_ui16Flags & CB_SUPERSEDED_NEW) {
        // Still never written: the writer of new blocks must find it again.
        relinkToNewList(pSCache);
        pSCache->clearFlags(CB_SUPERSEDED_NEW);
      }
    }
    if (pSCache->m_ui16Flags & (CB_ROLLBACK_IMAGE | CB_CHECKPOINT_IMAGE)) {
      m_uiLogCacheCount--;
      pSCache->clearFlags(CB_ROLLBACK_IMAGE | CB_CHECKPOINT_IMAGE);
    }
    pSCache = pNext;
  }
}

void F_Database::freeModifiedBlocks(TKUINT64 ui64TransId) {
  bool bSecondPass = false;
  bool bInUse = false;

  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  unlinkTransLogBlocks();
  for (;;) {
    F_CachedBlock *pSCache = m_pSCacheList;
    bool bRestart = false;
    while (pSCache) {
      F_CachedBlock *pNext = pSCache->m_pNextInDatabase;
      if (pSCache->getHighTransID() == ui64TransId - 1) {
        // Replaced by the aborted transaction: current again.
        pSCache->setTransID(AMB_CURRENT_VERSION);
        if (pSCache->m_ui16Flags & CB_DIRTY) {
          pSCache->linkToLogList();
        }
      } else if (pSCache->isCurrentVersion() && pSCache->getLowTransID() >= ui64TransId &&
                 !(pSCache->m_ui16Flags & CB_READ_PENDING)) {
        if (pSCache->m_uiUseCount) {
          if (!bSecondPass) {
            bInUse = true;
            pSCache = pNext;
            continue;
          }
          // Another thread still uses a version the transaction made:
          // wait for it and look again from the start.
          f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
          f_sleep(10);
          f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
          bRestart = true;
          break;
        }
        // Cache reduction may have written it already: a clean block is on
        // the replace list once and must not be linked there again.
        if (pSCache->m_ui16Flags & (CB_DIRTY | CB_ON_LOG_LIST | CB_ON_NEW_LIST)) {
          pSCache->unsetDirtyFlag();
        }
        pSCache->unlinkCache(true, TK_OK);
      }
      pSCache = pNext;
    }
    if (bRestart) {
      continue;
    }
    if (bInUse && !bSecondPass) {
      bSecondPass = true;
      continue;
    }
    break;
  }
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
}
