// The checkpoint writer: before-images first, then dirty blocks in address
// order, then the header that names the new checkpoint. Also the writers
// that cache reduction calls to make room.
#include "ambrox/storage/database.h"
#include "ambrox/storage/dbstats.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"

#include <string.h>

#include <vector>

namespace {

// The most one write of adjacent blocks carries. Data files are written
// with O_DSYNC, so every write waits for the device: a large import writes
// most of its blocks while its transaction is open (the cache cannot hold
// them), in address order, and 64 KiB writes made one device wait per 16
// blocks of 4 KiB.
constexpr TKUINT kMaxRunBytes = 1024 * 1024;
// The most older versions flushLogBlocks pins before it lets the cache mutex go and writes them.
// It is tested between log-list entries, so the version chain of one entry can carry a batch past
// this number.
constexpr TKUINT kLogBatch = 2000;
// Slots an unforced flush collects per batch, the step by which allocBlocksArray grows when asked
// for size 0, and the capacity above which giveBackBlocksArray frees the array.
constexpr TKUINT kDirtyBatch = 500;

F_BlockCacheMgr *mgr() {
  return gv_AmbxSysData.pBlockCacheMgr;
}

// Both times are read by atomic load, so no mutex is needed here. An interval of 0 has passed at
// every call.
bool intervalPassed(F_Database *pDatabase) {
  const TKUINT uiInterval = gv_AmbxSysData.uiMaxCPInterval.load();
  const TKUINT uiLastCheckpoint = pDatabase->m_uiLastCheckpointTime.load();
  return AMB_ELAPSED_TIME(AMB_GET_TIMER(), uiLastCheckpoint) >= uiInterval;
}

// tryCheckpoint holds the write lock for the whole checkpoint, so a waiter is somebody the
// checkpoint keeps out. Unforced passes ask this between steps to see whether they should give
// way.
bool writeLockHasWaiters(F_Database *pDatabase) {
  return pDatabase->m_pWriteLockObj && pDatabase->m_pWriteLockObj->getWaiterCount() > 0;
}

// Records that a running checkpoint became forced because its interval
// passed.
void becomeForced(F_Database *pDatabase) {
  // Changes only the record that getCPInfo reports from. The caller must set its own force flag as
  // well, since that flag is what steers the flush loops. The pointer is tested under the mutex
  // because ambCPThread clears it under the same mutex before the record is freed.
  f_mutexLock(pDatabase->m_hMutex);
  if (CP_INFO *pInfo = pDatabase->m_pCPInfo) {
    pInfo->bForcingCheckpoint = true;
    pInfo->uiForceCheckpointReason = CP_REASON_INTERVAL;
    pInfo->uiForceCheckpointStartTime = AMB_GET_TIMER();
  }
  f_mutexUnlock(pDatabase->m_hMutex);
}

// Block-cache mutex held.
void relinkIfFree(F_CachedBlock *pSCache) {
  // The log list chains through the same pointers as the replace list, so call this only after
  // unlinkFromLogList. A block with any flag still set stays off the replace list.
  if (!pSCache->m_ui16Flags && pSCache->onGlobalList() && !pSCache->onReplaceList()) {
    pSCache->linkToReplaceList();
  }
}

} // namespace

// Orders by file number first and offset second, the order in which writeSortedBlocks can find
// blocks that fit into one write.
TKINT scaSortCompare(void *pvBuffer, TKUINT uiPos1, TKUINT uiPos2) {
  F_CachedBlock **ppBlocks = static_cast<F_CachedBlock **>(pvBuffer);
  const TKUINT32 a = ppBlocks[uiPos1]->getBlockAddress();
  const TKUINT32 b = ppBlocks[uiPos2]->getBlockAddress();
  const TKUINT uiFileA = ambFileNumber(a);
  const TKUINT uiFileB = ambFileNumber(b);
  if (uiFileA != uiFileB) {
    return uiFileA < uiFileB ? -1 : 1;
  }
  // Two blocks of one database never share an address.
  return ambFileOffset(a) < ambFileOffset(b) ? -1 : 1;
}

void scaSortSwap(void *pvBuffer, TKUINT uiPos1, TKUINT uiPos2) {
  F_CachedBlock **ppBlocks = static_cast<F_CachedBlock **>(pvBuffer);
  F_CachedBlock *pTmp = ppBlocks[uiPos1];
  ppBlocks[uiPos1] = ppBlocks[uiPos2];
  ppBlocks[uiPos2] = pTmp;
}

// One allocation holds two halves of the given capacity each, so the second half moves when the
// array grows. Growing from 500 to 1200 slots copies slots 0 to 499 in place and, unless bOneArray
// is set, slots 500 to 999 to 1200 to 1699. If the allocation fails, the old array and its
// capacity stay as they were.
RCODE F_Database::allocBlocksArray(TKUINT uiNewSize, bool bOneArray) {
  if (!uiNewSize) {
    uiNewSize = m_uiBlocksArrayCap + kDirtyBatch;
  }
  if (uiNewSize <= m_uiBlocksArrayCap && m_ppBlocksArray) {
    return TK_OK;
  }
  F_CachedBlock **ppNew = nullptr;
  RCODE rc = f_calloc(sizeof(F_CachedBlock *) * 2 * uiNewSize, &ppNew);
  if (RC_BAD(rc)) {
    return rc;
  }
  if (m_ppBlocksArray) {
    memcpy(ppNew, m_ppBlocksArray, sizeof(F_CachedBlock *) * m_uiBlocksArrayCap);
    if (!bOneArray) {
      memcpy(ppNew + uiNewSize, m_ppBlocksArray + m_uiBlocksArrayCap,
             sizeof(F_CachedBlock *) * m_uiBlocksArrayCap);
    }
    f_free(&m_ppBlocksArray);
  }
  m_ppBlocksArray = ppNew;
  m_uiBlocksArrayCap = uiNewSize;
  return TK_OK;
}

namespace {
// An array of up to 500 slots is kept for the next flush. A larger one goes, and its capacity is
// set to 0 so that the next allocBlocksArray call has nothing to copy.
void giveBackBlocksArray(F_Database *pDatabase) {
  if (pDatabase->m_uiBlocksArrayCap > kDirtyBatch) {
    f_free(&pDatabase->m_ppBlocksArray);
    pDatabase->m_uiBlocksArrayCap = 0;
  }
}
} // namespace

// ---------------------------------------------------------------------------
// Dirty-block writes
// ---------------------------------------------------------------------------

void scaWriteComplete(IF_IOBuffer *pIOBuffer, void *pvStats) {
  // Runs when the write of a run ends, and also by way of notifyComplete when the run never got to
  // the file. It takes the block-cache mutex itself, so whoever can trigger it must not hold that
  // mutex. The stats pointer may be null.
  AMBX_DB_STATS *pStats = static_cast<AMBX_DB_STATS *>(pvStats);
  const RCODE rc = pIOBuffer->getCompletionCode();
  const TKUINT uiBlocks = pIOBuffer->getCallbackDataCount();
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  if (pStats && RC_BAD(rc)) {
    pStats->bHaveStats = 1;
    pStats->ui64BlockWriteErrors++;
  }
  // Each block of a written run counts one write of its size under its
  // logical file and category, with an equal share of the write's time
  // (the first blocks take one unit each of what does not divide).
  const TKUINT uiElapsed = pStats && RC_OK(rc) && uiBlocks ? pIOBuffer->getElapsedTime() : 0;
  for (TKUINT uiLoop = uiBlocks; uiLoop-- > 0;) {
    F_CachedBlock *pSCache = static_cast<F_CachedBlock *>(pIOBuffer->getCallbackData(uiLoop));
    if (pStats && RC_OK(rc)) {
      if (AMBX_BLOCKIO_STATS *pIO = ambBlockIOStats(pStats, nullptr, pSCache->m_pucBlk)) {
        pIO->ui64BlockWrites++;
        pIO->ui64BlockWriteBytes += pSCache->m_pDatabase->getBlockSize();
        // Ten units over four blocks give two each, and indexes 0 and 1 take one more: 3 + 3 + 2 +
        // 2 = 10, so the shares add up to the whole time.
        pIO->ui64BlockWriteMilli += uiElapsed / uiBlocks + (uiLoop < uiElapsed % uiBlocks ? 1 : 0);
      }
    }
    // Only blocks that were dirty when the run was marked carry this flag. The others in the run
    // just lose their use below.
    if (pSCache->m_ui16Flags & CB_WRITE_PENDING) {
      F_Database *pDatabase = pSCache->m_pDatabase;
      pSCache->clearFlags(CB_WRITE_PENDING);
      // The dirty flag changes between unlink and link, because dirty blocks have to stand at the
      // front of the database's list: the collectors stop at the first clean one. After a failed
      // write the block goes back still dirty, and a later flush finds it again.
      pSCache->unlinkFromDatabase();
      pSCache->m_pDatabase = pDatabase;
      if (RC_OK(rc)) {
        pSCache->unsetDirtyFlag();
      }
      pSCache->linkToDatabase(pDatabase);
    }
    // Drops the use taken when the block was collected or pulled into a gap. It comes last because
    // that use is what kept the block in the cache during the write.
    ScaReleaseCache(pSCache, true);
  }
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
}

// Takes over one use of each of the first uiNumSortedBlocks entries of m_ppBlocksArray and sees
// that each is dropped once, by the completion, an error path or the exit loop. Writes may still
// be pending on return, so the caller must wait on m_pBufferMgr before it trusts the result. Call
// it without the block-cache mutex.
RCODE F_Database::writeSortedBlocks(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl,
                                    TKUINT64 ui64MaxDirtyCache, TKUINT64 *pui64DirtyCacheBytes,
                                    bool *pbForceCheckpoint, bool bIsCPThread,
                                    TKUINT uiNumSortedBlocks, bool *pbCompleted) {
  RCODE rc = TK_OK;
  TKUINT uiNext = 0;
  // With 4 KiB blocks this is 2 * (16384 - 4096) = 24576 bytes, a gap of six blocks. With 16 KiB
  // blocks it is 0 and no gap is bridged.
  const TKUINT uiMaxGap = 2 * (0x4000 - m_uiBlockSize);
  F_CachedBlock **ppBlocks = m_ppBlocksArray;
  std::vector<F_CachedBlock *> run;
  // 256 blocks of 4 KiB. A block size at or above the limit gives runs of one block, never zero.
  const TKUINT uiMaxRunBlocks = m_uiBlockSize < kMaxRunBytes ? kMaxRunBytes / m_uiBlockSize : 1;
  run.reserve(uiMaxRunBlocks);

  if (pbCompleted) {
    *pbCompleted = true;
  }
  if (!m_pBufferMgr && RC_BAD(rc = AmbAllocIOBufferMgr(1024, 0x400000, true, &m_pBufferMgr))) {
    goto Exit;
  }

  while (uiNext < uiNumSortedBlocks) {
    run.clear();
    // Held while the run is put together, since the hash chain, the block flags and the use counts
    // read or changed below belong to the cache as a whole.
    f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
    run.push_back(ppBlocks[uiNext++]);
    while (uiNext < uiNumSortedBlocks && run.size() < uiMaxRunBlocks) {
      const TKUINT32 ui32Last = run.back()->getBlockAddress();
      F_CachedBlock *pCand = ppBlocks[uiNext];
      const TKUINT32 ui32Cand = pCand->getBlockAddress();
      if (ambFileNumber(ui32Cand) != ambFileNumber(ui32Last)) {
        break;
      }
      if (ambFileOffset(ui32Cand) == ambFileOffset(ui32Last) + m_uiBlockSize) {
        run.push_back(pCand);
        uiNext++;
        continue;
      }
      // Without force the run ends at the first gap, and the candidate, not yet consumed, starts
      // the next run.
      if (!*pbForceCheckpoint) {
        break;
      }
      // Fill a small gap from clean cached current versions, so that one
      // write covers both sides.
      const TKUINT uiGapBytes = ambFileOffset(ui32Cand) - ambFileOffset(ui32Last) - m_uiBlockSize;
      const TKUINT uiGapBlocks = uiGapBytes / m_uiBlockSize;
      // A last block at offset 0x10000 and a candidate at 0x14000 leave 0x3000 bytes, three gap
      // blocks of 4 KiB. The + 1 makes room for the candidate itself, so a gap is never filled for
      // a run that then has no place for its far side.
      if (uiGapBytes > uiMaxGap || run.size() + uiGapBlocks + 1 > uiMaxRunBlocks) {
        break;
      }
      const size_t uiRunBefore = run.size();
      bool bGapOk = true;
      for (TKUINT uiGap = 1; uiGap <= uiGapBlocks && bGapOk; uiGap++) {
        const TKUINT32 ui32GapAddr = ui32Last + uiGap * m_uiBlockSize;
        F_CachedBlock *p =
            mgr()->m_ppHashBuckets[(ui32GapAddr >> m_uiBlockSizeShift) & mgr()->m_uiHashMask];
        while (p && (p->m_uiBlkAddress != ui32GapAddr || p->m_pDatabase != this)) {
          p = p->m_pNextInHashBucket;
        }
        // A block being read has no content to write yet, and one being written already belongs to
        // another run. One such block, or one missing from the cache, gives up the whole gap,
        // because a write has to be contiguous.
        if (!p || !p->isCurrentVersion() ||
            (p->m_ui16Flags & (CB_UPDATE_HELD | CB_READ_PENDING | CB_WRITE_PENDING))) {
          bGapOk = false;
          break;
        }
        ScaUseCache(p, true);
        run.push_back(p);
      }
      // Takes back the uses of the gap blocks added so far and cuts the run to its length before
      // the gap. uiNext has not moved, so the candidate is not lost.
      if (!bGapOk) {
        for (size_t uiLoop = uiRunBefore; uiLoop < run.size(); uiLoop++) {
          ScaReleaseCache(run[uiLoop], true);
        }
        run.resize(uiRunBefore);
        break;
      }
      run.push_back(pCand);
      uiNext++;
    }
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);

    IF_IOBuffer *pIOBuffer = nullptr;
    const TKUINT uiRunBytes = static_cast<TKUINT>(run.size()) * m_uiBlockSize;
    // Every buffer of the largest size, so that the manager hands the same
    // ones out again: a buffer too small for a longer run would be freed
    // and a new one (mapped afresh at this size) faulted in.
    if (RC_BAD(rc = m_pBufferMgr->getBuffer(uiMaxRunBlocks * m_uiBlockSize, &pIOBuffer))) {
      // These blocks are already behind uiNext, where the exit loop does not look, so their uses
      // must be dropped here.
      f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
      for (F_CachedBlock *p : run) {
        ScaReleaseCache(p, true);
      }
      f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
      goto Exit;
    }
    pIOBuffer->setCompletionCallback(scaWriteComplete, pStats);
    // Blocks are marked only now that a buffer is in hand, so a failed getBuffer has no marks to
    // undo. Their uses kept them in the cache while the mutex was free.
    f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
    for (F_CachedBlock *p : run) {
      if (p->m_ui16Flags & CB_DIRTY) {
        p->setFlags(CB_WRITE_PENDING);
        // This is the caller's running figure, not the database's own counter. The test keeps the
        // unsigned value from wrapping below zero.
        if (*pui64DirtyCacheBytes >= m_uiBlockSize) {
          *pui64DirtyCacheBytes -= m_uiBlockSize;
        }
        // Onto the write-in-progress list.
        p->unlinkFromDatabase();
        // The pending list uses the same links as the database's list, so the block must have left
        // that one first. While it is here, scans of m_pSCacheList do not meet it.
        p->m_pDatabase = this;
        p->m_pPrevInDatabase = nullptr;
        p->m_pNextInDatabase = m_pPendingWriteList;
        if (m_pPendingWriteList) {
          m_pPendingWriteList->m_pPrevInDatabase = p;
        }
        m_pPendingWriteList = p;
        p->m_ui16Flags |= CB_ON_WRITE_LIST;
      }
    }
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);

    // Kept apart from rc so that the blocks and the buffer are settled before the error leaves the
    // loop.
    RCODE rcRun = TK_OK;
    TKBYTE *pucOut = pIOBuffer->getBufferPtr();
    for (F_CachedBlock *p : run) {
      // Every run block is in the callback data, so the completion drops
      // its use whatever happens below.
      if (RC_BAD(rcRun = pIOBuffer->addCallbackData(p))) {
        break;
      }
    }
    if (RC_OK(rcRun)) {
      // Encryption and the final header work are done on the copy in the I/O buffer, and the
      // cached block stays readable as it is. Encryption comes first, so that
      // ambPrepareBlockToWrite sees the bytes that go to the file.
      for (size_t uiLoop = 0; uiLoop < run.size() && RC_OK(rcRun); uiLoop++) {
        TKBYTE *pucBlk = pucOut + uiLoop * m_uiBlockSize;
        memcpy(pucBlk, run[uiLoop]->m_pucBlk, m_uiBlockSize);
        if (RC_OK(rcRun = encryptBlock(m_pDictList, pucBlk))) {
          rcRun = ambPrepareBlockToWrite(m_uiBlockSize, reinterpret_cast<AmbBlockHdrTag *>(pucBlk));
        }
      }
    }
    if (RC_OK(rcRun)) {
      setSFileLimits(pSFileHdl);
      rcRun = pSFileHdl->writeBlock(run.front()->getBlockAddress(), uiRunBytes, pIOBuffer);
    } else {
      // If adding the seventh of ten blocks fails, the count is 6: indexes 6 to 9 are unmarked and
      // released here, and the completion deals with 0 to 5. The unmarked blocks go back to the
      // database's list still dirty.
      if (pIOBuffer->getCallbackDataCount() < run.size()) {
        // The blocks not handed to the buffer lose their use here.
        f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
        for (size_t uiLoop = pIOBuffer->getCallbackDataCount(); uiLoop < run.size(); uiLoop++) {
          F_CachedBlock *p = run[uiLoop];
          if (p->m_ui16Flags & CB_WRITE_PENDING) {
            p->clearFlags(CB_WRITE_PENDING);
            p->unlinkFromDatabase();
            p->m_pDatabase = this;
            p->linkToDatabase(this);
          }
          ScaReleaseCache(p, true);
        }
        f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
      }
      // Must come after the mutex is released, because the completion callback locks it.
      pIOBuffer->notifyComplete(rcRun);
    }
    pIOBuffer->Release();
    if (RC_BAD(rc = rcRun)) {
      goto Exit;
    }
    f_mutexLock(m_hMutex);
    if (m_pCPInfo) {
      // Counts blocks handed over for writing, with those that only fill gaps included, so the
      // figure can exceed the number of dirty blocks.
      m_pCPInfo->uiDataBlocksWritten += static_cast<TKUINT>(run.size());
    }
    f_mutexUnlock(m_hMutex);

    // Between runs an unforced checkpoint decides anew. Once the interval has passed it turns
    // forced and goes on to the end. Otherwise it stops for a waiter, but only when the dirty
    // bytes are down to the target, and reports itself not completed so that the header is not
    // moved.
    if (!*pbForceCheckpoint && bIsCPThread) {
      if (intervalPassed(this)) {
        *pbForceCheckpoint = true;
        becomeForced(this);
      } else if (writeLockHasWaiters(this) && *pui64DirtyCacheBytes <= ui64MaxDirtyCache) {
        if (pbCompleted) {
          *pbCompleted = false;
        }
        break;
      }
    }
  }

Exit:
  // Blocks from uiNext on were never part of a run. They are still dirty and unmarked, so dropping
  // their uses is enough.
  if (uiNext < uiNumSortedBlocks) {
    f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
    for (; uiNext < uiNumSortedBlocks; uiNext++) {
      ScaReleaseCache(ppBlocks[uiNext], true);
    }
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  }
  return rc;
}

// Repeats collect, sort, write and wait until a scan finds nothing more to write. It relies on
// flushLogBlocks having run before, since blocks whose before-image is not logged are passed over.
// A caller other than the checkpoint thread gets one batch per call.
RCODE F_Database::flushDirtyBlocks(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl,
                                   TKUINT64 ui64MaxDirtyCache, bool *pbForceCheckpoint,
                                   bool bIsCPThread, bool *pbCompleted) {
  RCODE rc = TK_OK;
  bool bCompleted = true;
  f_mutexLock(m_hMutex);
  if (m_pCPInfo) {
    m_pCPInfo->bWritingDataBlocks = true;
  }
  f_mutexUnlock(m_hMutex);

  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  TKUINT64 ui64DirtyBytes = static_cast<TKUINT64>(m_uiDirtyCacheCount) * m_uiBlockSize;
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);

  for (;;) {
    TKUINT uiLimit = kDirtyBatch;
    f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
    if (*pbForceCheckpoint) {
      TKUINT uiCount = 0;
      for (F_CachedBlock *p = m_pSCacheList; p && p->isDirty(); p = p->m_pNextInDatabase) {
        uiCount++;
      }
      // A forced flush wants all dirty blocks in one batch, so that one sort covers them all: 3000
      // dirty blocks make a 500-slot array grow to 3000.
      if (uiCount > m_uiBlocksArrayCap && RC_BAD(allocBlocksArray(uiCount, true))) {
        uiCount = kDirtyBatch;
      }
      uiLimit = uiCount > m_uiBlocksArrayCap ? m_uiBlocksArrayCap : uiCount;
    }
    if (m_uiBlocksArrayCap < uiLimit || !m_ppBlocksArray) {
      if (RC_BAD(rc = allocBlocksArray(uiLimit ? uiLimit : kDirtyBatch, true))) {
        f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
        break;
      }
    }
    TKUINT uiCollected = 0;
    for (F_CachedBlock *p = m_pSCacheList; p && p->isDirty() && uiCollected < uiLimit;
         p = p->m_pNextInDatabase) {
      if (p->m_ui16Flags & CB_WRITE_PENDING) {
        continue;
      }
      // The checkpoint takes a held block over by clearing the mark. Any other caller leaves it
      // alone.
      if (p->m_ui16Flags & CB_UPDATE_HELD) {
        if (!bIsCPThread) {
          continue;
        }
        p->clearFlags(CB_UPDATE_HELD);
      }
      // Its before-image is not in the rollback log yet.
      if (!p->getPriorImageAddress() && p->m_pOlderVersion) {
        // Writing it now would replace the old content in the data file while nothing on disk
        // could bring that content back.
        continue;
      }
      ScaUseCache(p, true);
      m_ppBlocksArray[uiCollected++] = p;
    }
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
    if (!uiCollected) {
      break;
    }
    if (uiCollected > 1) {
      // The upper bound is the last index, not the count.
      f_qsort(m_ppBlocksArray, 0, uiCollected - 1, scaSortCompare, scaSortSwap);
    }
    rc = writeSortedBlocks(pStats, pSFileHdl, ui64MaxDirtyCache, &ui64DirtyBytes, pbForceCheckpoint,
                           bIsCPThread, uiCollected, &bCompleted);
    if (!bIsCPThread || RC_BAD(rc) || !bCompleted) {
      break;
    }
    // Wait for this batch before looking for the next, so that blocks
    // being written are not collected again.
    RCODE rcWait = m_pBufferMgr->waitForAllPendingIO();
    // writeSortedBlocks only hands writes over, so a device error may show up first in this wait.
    if (RC_BAD(rcWait)) {
      rc = rcWait;
      break;
    }
  }

  // Waits after a failure too, because pending completions still use the blocks and pStats. The
  // first error is the one returned.
  if (m_pBufferMgr) {
    RCODE rcWait = m_pBufferMgr->waitForAllPendingIO();
    if (RC_OK(rc)) {
      rc = rcWait;
    }
  }
  giveBackBlocksArray(this);
  if (pbCompleted) {
    *pbCompleted = RC_OK(rc) && bCompleted;
  }
  return rc;
}

// Takes the new list in its own order without sorting, so blocks are joined only where neighbours
// in the list are also neighbours in the file. The flushed count is set only when every write has
// succeeded, and stays 0 otherwise.
RCODE F_Database::reduceNewBlocks(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl,
                                  TKUINT *puiBlocksFlushed) {
  RCODE rc;
  bool bForce = false;
  TKUINT64 ui64DirtyBytes = 0;
  if (puiBlocksFlushed) {
    *puiBlocksFlushed = 0;
  }
  // A failed allocation is tolerated while a smaller array is at hand, since the collecting loop
  // stops at the real capacity.
  if (m_uiBlocksArrayCap < kDirtyBatch) {
    (void)allocBlocksArray(kDirtyBatch, true);
  }
  if (!m_ppBlocksArray) {
    return TK_ERR_MEM;
  }
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  TKUINT uiCollected = 0;
  for (F_CachedBlock *p = m_pFirstInNewList; p && uiCollected < m_uiBlocksArrayCap;
       p = p->m_pNextInReplaceList) {
    if (p->m_ui16Flags & (CB_UPDATE_HELD | CB_WRITE_PENDING)) {
      continue;
    }
    ScaUseCache(p, true);
    m_ppBlocksArray[uiCollected++] = p;
  }
  ui64DirtyBytes = static_cast<TKUINT64>(m_uiDirtyCacheCount) * m_uiBlockSize;
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  if (!uiCollected) {
    return TK_OK;
  }
  // With bIsCPThread false neither the dirty-cache target nor waiters on the write lock can end
  // the call early.
  rc = writeSortedBlocks(pStats, pSFileHdl, ~static_cast<TKUINT64>(0), &ui64DirtyBytes, &bForce,
                         false, uiCollected, nullptr);
  RCODE rcWait = m_pBufferMgr ? m_pBufferMgr->waitForAllPendingIO() : TK_OK;
  if (RC_OK(rc)) {
    rc = rcWait;
  }
  if (RC_OK(rc) && puiBlocksFlushed) {
    *puiBlocksFlushed = uiCollected;
  }
  giveBackBlocksArray(this);
  return rc;
}

// Counts and collects under one hold of the cache mutex, so the array sized from the count cannot
// be overrun. It writes no before-images itself: blocks that still need one are skipped, and the
// call can return TK_OK having written nothing.
RCODE F_Database::reduceDirtyCache(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl) {
  RCODE rc;
  bool bForce = false;
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  TKUINT uiCount = 0;
  for (F_CachedBlock *p = m_pSCacheList; p && p->isDirty(); p = p->m_pNextInDatabase) {
    uiCount++;
  }
  if (uiCount > m_uiBlocksArrayCap && RC_BAD(rc = allocBlocksArray(uiCount, true))) {
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
    return rc;
  }
  TKUINT uiCollected = 0;
  for (F_CachedBlock *p = m_pSCacheList; p && p->isDirty() && uiCollected < uiCount;
       p = p->m_pNextInDatabase) {
    if (p->m_ui16Flags & (CB_UPDATE_HELD | CB_WRITE_PENDING)) {
      continue;
    }
    if (!p->getPriorImageAddress() && p->m_pOlderVersion) {
      continue;
    }
    ScaUseCache(p, true);
    m_ppBlocksArray[uiCollected++] = p;
  }
  TKUINT64 ui64DirtyBytes = static_cast<TKUINT64>(m_uiDirtyCacheCount) * m_uiBlockSize;
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  if (!uiCollected) {
    return TK_OK;
  }
  if (uiCollected > 1) {
    f_qsort(m_ppBlocksArray, 0, uiCollected - 1, scaSortCompare, scaSortSwap);
  }
  rc = writeSortedBlocks(pStats, pSFileHdl, 0, &ui64DirtyBytes, &bForce, false, uiCollected,
                         nullptr);
  RCODE rcWait = m_pBufferMgr ? m_pBufferMgr->waitForAllPendingIO() : TK_OK;
  giveBackBlocksArray(this);
  return RC_OK(rc) ? rcWait : rc;
}

// ---------------------------------------------------------------------------
// Before-images
// ---------------------------------------------------------------------------

RCODE F_Database::flushLogBlocks(F_SEM hWaitSem, AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl,
                                 bool bIsCPThread, TKUINT64 ui64MaxDirtyCache,
                                 bool *pbForceCheckpoint, bool *pbCompleted) {
  // Collects older versions under the cache mutex, writes them to the rollback log without it,
  // then writes a header that names the new log end. Only after that do the entries leave the log
  // list. Data blocks may be overwritten only once this order is complete.
  RCODE rc = TK_OK;
  // The checkpoint works from the committed header; a caller inside an update works from the
  // uncommitted one.
  AMBX_DB_HDR *pHdr = bIsCPThread ? &m_lastCommittedDbHdr : &m_uncommittedDbHdr;
  TKUINT32 ui32LogEnd = pHdr->ui32RblEOF;
  const TKUINT32 ui32SavedFirstTrans = m_rblState.ui32FirstTransLogAddr;
  const TKUINT32 ui32SavedFirstCP = m_rblState.ui32FirstCPImageAddr;
  bool bCompleted = true;
  std::vector<F_CachedBlock *> batch;

  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  TKUINT64 ui64Remaining = dirtyCacheBytes();
  for (;;) {
    batch.clear();
    bool bListDone = true;
    F_CachedBlock *pEntry = m_pFirstInLogList;
    while (pEntry) {
      // The outer loop then comes round and starts at the list head again, which the entries
      // logged by this batch have left.
      if (batch.size() >= kLogBatch) {
        bListDone = false;
        break;
      }
      if (bIsCPThread && !*pbForceCheckpoint) {
        if (intervalPassed(this)) {
          *pbForceCheckpoint = true;
          // The list may change while the mutex is free, so the walk starts over from the head
          // instead of trusting pEntry.
          f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
          becomeForced(this);
          f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
          pEntry = m_pFirstInLogList;
          continue;
        }
        if (writeLockHasWaiters(this) && ui64Remaining <= ui64MaxDirtyCache) {
          bCompleted = false;
          break;
        }
      }
      // Read before anything unlinks the entry, which would change this link.
      F_CachedBlock *pNextEntry = pEntry->m_pNextInReplaceList;
      if (pEntry->getPriorImageAddress()) {
        pEntry->unlinkFromLogList();
        relinkIfFree(pEntry);
        pEntry = pNextEntry;
        continue;
      }
      bool bAny = false;
      F_CachedBlock *pOlder = pEntry->m_pOlderVersion;
      while (pOlder && !pOlder->isReadPending()) {
        F_CachedBlock *pNextOlder = pOlder->m_pOlderVersion;
        // Asked before unlinkCache, after which pOlder must not be touched. A version that already
        // names an image needs nothing further down its chain logged.
        const bool bStop = pOlder->getPriorImageAddress() != 0;
        // A version that no rollback, checkpoint, user or read transaction needs gets no image. It
        // is dropped at once unless it is dirty or being written.
        if (!(pOlder->m_ui16Flags & (CB_ROLLBACK_IMAGE | CB_CHECKPOINT_IMAGE)) &&
            !pOlder->m_uiUseCount &&
            !neededByReadTrans(pOlder->getLowTransID(), pOlder->getHighTransID())) {
          if (!(pOlder->m_ui16Flags & (CB_DIRTY | CB_WRITE_PENDING))) {
            pOlder->unlinkCache(true, TK_OK);
          }
        } else {
          ScaUseCache(pOlder, true);
          // The newer version is pinned as well, because lgOutputBlock works on its header and the
          // image address is read back from there.
          ScaUseCache(pOlder->m_pNewerVersion, true);
          batch.push_back(pOlder);
          bAny = true;
        }
        if (bStop) {
          break;
        }
        pOlder = pNextOlder;
      }
      // Dropping an older version that has an image hands its address to
      // the entry (savePrevBlkAddress), which then leaves the list at once.
      // A second unlink of a block that is on no list would take the list's
      // head and tail with it: the blocks still on it would never be
      // reached again, nor written.
      if (!bAny && (pEntry->m_ui16Flags & CB_ON_LOG_LIST)) {
        pEntry->unlinkFromLogList();
        relinkIfFree(pEntry);
      }
      pEntry = pNextEntry;
    }
    // Blocks collected before the stop are still logged first. Only an empty batch leaves at once,
    // with the mutex held as the code after the loop expects.
    if (!bCompleted && batch.empty()) {
      break;
    }
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);

    // Oldest first, so that every image written already names the one
    // before it.
    size_t uiWritten = 0;
    // With current version V3 and older V2 and V1, the batch holds V2, V1. Going backwards writes
    // V1 and puts its address into V2, then writes V2 with that address in it.
    for (size_t uiLoop = batch.size(); uiLoop-- > 0;) {
      F_CachedBlock *pOld = batch[uiLoop];
      if (RC_BAD(rc = lgOutputBlock(pStats, pSFileHdl, pOld, pOld->m_pNewerVersion->blockHeader(),
                                    &ui32LogEnd))) {
        break;
      }
      uiWritten++;
      const TKUINT32 ui32Addr = pOld->m_pNewerVersion->getPriorImageAddress();
      if (pOld->m_ui16Flags & (CB_ROLLBACK_IMAGE | CB_CHECKPOINT_IMAGE)) {
        ui64Remaining = ui64Remaining >= m_uiBlockSize ? ui64Remaining - m_uiBlockSize : 0;
      }
      // An address of 0 means no image yet, so only the first image of the transaction sets its
      // starting point.
      if ((pOld->m_ui16Flags & CB_ROLLBACK_IMAGE) && !m_rblState.ui32FirstTransLogAddr) {
        m_rblState.ui32FirstTransLogAddr = ui32Addr;
      }
      if ((pOld->m_ui16Flags & CB_CHECKPOINT_IMAGE) && !m_rblState.ui32FirstCPImageAddr) {
        m_rblState.ui32FirstCPImageAddr = ui32Addr;
      }
    }
    if (RC_OK(rc)) {
      rc = lgFlushLogBuffer(pStats, pSFileHdl);
    }
    // The header must not name a log end whose images are still on their way to the device.
    if (m_pBufferMgr) {
      RCODE rcWait = m_pBufferMgr->waitForAllPendingIO();
      if (RC_OK(rc)) {
        rc = rcWait;
      }
    }
    // Only for callers outside the checkpoint thread; tryCheckpoint has seen to the roll-forward
    // writes before its pass begins.
    if (RC_OK(rc) && !bIsCPThread && m_pRfl) {
      (void)m_pRfl->seeIfRflWritesDone(hWaitSem, true);
    }
    // The header below names the log end of the committed state; after a
    // failed commit write that state holds what the log does not.
    if (RC_OK(rc) && checkpointsStopped()) {
      rc = DB_ERR_MUST_CLOSE_DB;
    }
    if (RC_OK(rc) && !batch.empty()) {
      f_mutexLock(m_hMutex);
      pHdr->ui32RblEOF = ui32LogEnd;
      if (m_rblState.ui32FirstCPImageAddr != ui32SavedFirstCP) {
        pHdr->ui32RblFirstCPBlkAddr = m_rblState.ui32FirstCPImageAddr;
      }
      AMBX_DB_HDR hdr = *pHdr;
      AMBX_DB_HDR cpHdr = m_checkpointDbHdr;
      f_mutexUnlock(m_hMutex);
      if (RC_OK(rc = writeDbHdr(pStats, pSFileHdl, &hdr, &cpHdr, false)) && !bIsCPThread) {
        // A later checkpoint takes its log end from the committed header. Without this copy it
        // would append over the images just written.
        f_mutexLock(m_hMutex);
        m_lastCommittedDbHdr.ui32RblEOF = hdr.ui32RblEOF;
        m_lastCommittedDbHdr.ui32RblFirstCPBlkAddr = hdr.ui32RblFirstCPBlkAddr;
        f_mutexUnlock(m_hMutex);
      }
    }
    f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
    if (RC_BAD(rc)) {
      // Nothing of this batch counts: the newer versions name no image.
      for (F_CachedBlock *pOld : batch) {
        // The entries are still on the log list, so a later call tries them again.
        pOld->m_pNewerVersion->blockHeader()->ui32PriorBlkImgAddr = 0;
        ScaReleaseCache(pOld->m_pNewerVersion, true);
        ScaReleaseCache(pOld, true);
      }
      m_rblState.ui32FirstTransLogAddr = ui32SavedFirstTrans;
      m_rblState.ui32FirstCPImageAddr = ui32SavedFirstCP;
      break;
    }
    // Both uses go first, so that the use count tested at the end of the loop no longer includes
    // this pair's own pins.
    for (F_CachedBlock *pOld : batch) {
      F_CachedBlock *pNewer = pOld->m_pNewerVersion;
      ScaReleaseCache(pNewer, true);
      ScaReleaseCache(pOld, true);
      if (pNewer->m_ui16Flags & CB_ON_LOG_LIST) {
        pNewer->unlinkFromLogList();
        relinkIfFree(pNewer);
      }
      if ((pOld->m_ui16Flags & CB_ROLLBACK_IMAGE) && pOld->onTransLogList()) {
        pOld->unlinkFromTransLogList();
      }
      if ((pOld->m_ui16Flags & (CB_ROLLBACK_IMAGE | CB_CHECKPOINT_IMAGE)) && m_uiLogCacheCount) {
        m_uiLogCacheCount--;
      }
      pOld->clearFlags(CB_ROLLBACK_IMAGE | CB_CHECKPOINT_IMAGE | CB_SUPERSEDED_DIRTY |
                       CB_SUPERSEDED_NEW);
      // With the image logged and no reader in need, the version can leave the cache. One that is
      // also the newer half of another pair in the batch still has that pair's use and stays.
      if (!pOld->m_uiUseCount && !pOld->m_ui16Flags &&
          !neededByReadTrans(pOld->getLowTransID(), pOld->getHighTransID())) {
        pOld->unlinkCache(true, TK_OK);
      }
    }
    f_mutexLock(m_hMutex);
    if (m_pCPInfo) {
      m_pCPInfo->uiLogBlocksWritten += static_cast<TKUINT>(uiWritten);
    }
    f_mutexUnlock(m_hMutex);
    if (bListDone || !bCompleted) {
      break;
    }
  }
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  if (pbCompleted) {
    *pbCompleted = RC_OK(rc) && bCompleted;
  }
  return rc;
}
