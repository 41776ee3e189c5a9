// The header side of a checkpoint (old readers, the rollback-log restart,
// the roll-forward log's checkpoint position and old files), the checkpoint
// entry point, and the checkpoint thread.
#include "ambrox/storage/checkpoint_seam.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dbstats.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/stats.h"
#include "ambrox/storage/storagesystem.h"

#include <atomic>
#include <string.h>

namespace {

// Read only by tryCheckpoint. It guards no other data, so relaxed order is enough.
std::atomic<bool> g_bUnforcedPassesHeld{false};

// Log-end offset above which finishCheckpoint kills old readers, or waits for them, without giving
// them time first.
constexpr TKUINT32 kImmediateLimit = 0x3FFFFFFF;
// Up to this offset, 10 MiB, old readers are left alone and the rollback log simply goes on
// growing.
constexpr TKUINT32 kWaitLimit = 0xA00000;
// File 0 is cut back to 256 KiB when the log restarts after its end has passed this offset.
constexpr TKUINT32 kTruncateAbove = 0x40000;
constexpr TKUINT kKillAfterSecs = 300;
constexpr TKUINT kMessageSpacingSecs = 30;

// The format must take a 64-bit transaction ID, a thread ID and a number of seconds, in that
// order. Callers let go of the database mutex first, so that message output does not hold others
// up.
void logReaderMessage(const char *pszFormat, F_StorageDb *pDb, TKUINT uiInactiveSecs) {
  IF_LogMessageClient *pMsg = ambBeginLogMessage(AMBX_GENERAL_MESSAGE);
  if (!pMsg) {
    return;
  }
  char szMsg[160];
  f_snprintf(szMsg, sizeof(szMsg), pszFormat, pDb->m_ui64CurrTransID,
             static_cast<unsigned>(pDb->m_uiThreadId), static_cast<unsigned>(uiInactiveSecs));
  pMsg->changeColor(AMB_YELLOW, AMB_BLACK);
  pMsg->appendString(szMsg);
  ambEndLogMessage(&pMsg);
}

// A start time of 0 means that the reader's clock has not been started, and counts as no
// inactivity.
TKUINT inactiveSecs(F_StorageDb *pDb, TKUINT uiNow) {
  return pDb->m_uiInactiveTime
             ? AMB_TIMER_UNITS_TO_SECS(AMB_ELAPSED_TIME(uiNow, pDb->m_uiInactiveTime))
             : 0;
}

// Moves a reader from the active list to the head of the killed list.
// Database mutex held.
void killReader(F_Database *pDatabase, F_StorageDb *pDb, TKUINT uiNow) {
  // Only moves the reader between lists and stamps it; nothing here stops its thread. Once off the
  // active list it no longer holds back the rollback log in finishCheckpoint. A timer value of 0
  // is stored as 1, so that a killed reader has a nonzero time.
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
  pDb->m_pPrevReadTrans = nullptr;
  pDb->m_pNextReadTrans = pDatabase->m_pFirstKilledTrans;
  if (pDb->m_pNextReadTrans) {
    pDb->m_pNextReadTrans->m_pPrevReadTrans = pDb;
  }
  pDatabase->m_pFirstKilledTrans = pDb;
  pDb->m_uiKilledTime = uiNow ? uiNow : 1;
}

bool stopAsked(F_Database *pDatabase) {
  return pDatabase->m_pCPThrd && pDatabase->m_pCPThrd->getShutdownFlag();
}

} // namespace

// Call only when the before-images and all dirty blocks are on disk. It settles old readers, edits
// the committed header in memory, writes it, and only then cuts logs and deletes files, because
// until that write the header on disk may still refer to what they hold.
RCODE F_Database::finishCheckpoint(F_SEM hWaitSem, AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl,
                                   bool bTruncate, TKUINT32 ui32CPFileNum, TKUINT32 ui32CPOffset,
                                   TKUINT uiCPStartTime, TKUINT uiTotalToWrite) {
  RCODE rc = TK_OK;

  f_mutexLock(m_hMutex);
  // The whole header is kept so that a failed write can put every field changed below back at
  // once.
  AMBX_DB_HDR saved = m_lastCommittedDbHdr;
  const TKUINT64 ui64LastTrans = m_lastCommittedDbHdr.ui64CurrTransID;
  const TKUINT32 ui32RblEnd = m_lastCommittedDbHdr.ui32RblEOF;
  // A nonzero file number means that the log has outgrown file 0 and goes on in separate log
  // files.
  const bool bInLogFile = ambFileNumber(ui32RblEnd) != 0;
  const TKUINT32 ui32RblOffset = ambFileOffset(ui32RblEnd);

  // Old readers keep the rollback log alive.
  TKUINT uiLastMsgTime = 0;
  TKUINT uiWaitSteps = 0;
  for (;;) {
    F_StorageDb *pOld = m_pFirstReadTrans;
    // Looks for a reader that began before the last committed transaction, as it may still need
    // before-images. A stop request also ends the wait; the log is then kept if such a reader
    // remains.
    while (pOld && pOld->m_ui64CurrTransID >= ui64LastTrans) {
      pOld = pOld->m_pNextReadTrans;
    }
    if (!pOld || stopAsked(this)) {
      break;
    }
    const TKUINT uiNow = AMB_GET_TIMER();
    // The strict case: readers that may be killed are killed one per turn, and those marked
    // DBF_DONT_KILL_TRANS are waited for without limit unless a stop is asked.
    if (bInLogFile || bTruncate || ui32RblOffset > kImmediateLimit) {
      bool bWaitFor = false;
      for (F_StorageDb *pDb = m_pFirstReadTrans; pDb;) {
        F_StorageDb *pNext = pDb->m_pNextReadTrans;
        if (pDb->m_ui64CurrTransID < ui64LastTrans) {
          if (pDb->m_uiFlags & DBF_DONT_KILL_TRANS) {
            bWaitFor = true;
            if (!uiLastMsgTime || AMB_ELAPSED_TIME(uiNow, uiLastMsgTime) >=
                                      AMB_SECS_TO_TIMER_UNITS(kMessageSpacingSecs)) {
              uiLastMsgTime = uiNow ? uiNow : 1;
              const TKUINT uiSecs = inactiveSecs(pDb, uiNow);
              f_mutexUnlock(m_hMutex);
              logReaderMessage(
                  "Waiting for transaction %I64u to complete.  Thread: %X.  Inactive time: %u "
                  "seconds.",
                  pDb, uiSecs);
              f_mutexLock(m_hMutex);
              break; // the list may have changed
            }
          } else {
            const TKUINT uiSecs = inactiveSecs(pDb, uiNow);
            killReader(this, pDb, uiNow);
            f_mutexUnlock(m_hMutex);
            logReaderMessage("Killed transaction %I64u.  Thread: %X.  Inactive time: %u seconds.",
                             pDb, uiSecs);
            f_mutexLock(m_hMutex);
            // The mutex was free for the message, so pNext may be stale. The outer loop scans
            // again from the head.
            break;
          }
        }
        pDb = pNext;
      }
      if (bWaitFor) {
        // Set once per wait and cleared after the loop; getCPInfo takes 0 to mean that nobody is
        // waiting.
        if (m_pCPInfo && !m_pCPInfo->uiStartWaitTruncateTime) {
          m_pCPInfo->uiStartWaitTruncateTime = uiNow ? uiNow : 1;
        }
        f_mutexUnlock(m_hMutex);
        f_sleep(100);
        f_mutexLock(m_hMutex);
      }
      continue;
    }
    if (ui32RblOffset <= kWaitLimit) {
      break;
    }
    bool bKilled = false;
    for (F_StorageDb *pDb = m_pFirstReadTrans; pDb; pDb = pDb->m_pNextReadTrans) {
      if (pDb->m_ui64CurrTransID >= ui64LastTrans) {
        continue;
      }
      // The first look only starts the reader's clock. It can be killed when a later look finds at
      // least 300 seconds gone by.
      if (!pDb->m_uiInactiveTime) {
        pDb->m_uiInactiveTime = uiNow ? uiNow : 1;
      } else if (!(pDb->m_uiFlags & DBF_DONT_KILL_TRANS) &&
                 inactiveSecs(pDb, uiNow) >= kKillAfterSecs) {
        const TKUINT uiSecs = inactiveSecs(pDb, uiNow);
        killReader(this, pDb, uiNow);
        f_mutexUnlock(m_hMutex);
        logReaderMessage("Killed transaction %I64u.  Thread: %X.  Inactive time: %u seconds.", pDb,
                         uiSecs);
        f_mutexLock(m_hMutex);
        bKilled = true;
        break;
      }
    }
    if (bKilled) {
      continue;
    }
    // After 200 short sleeps the checkpoint goes on in spite of the old reader, and the log is not
    // restarted this time.
    if (uiWaitSteps >= 200) {
      break;
    }
    uiWaitSteps++;
    f_mutexUnlock(m_hMutex);
    f_sleep(6);
    f_mutexLock(m_hMutex);
  }
  if (m_pCPInfo) {
    m_pCPInfo->uiStartWaitTruncateTime = 0;
  }

  AMBX_DB_HDR &hdr = m_lastCommittedDbHdr;
  bool bOldReader = false;
  // Looked up again, since the loop above can end with old readers still active.
  for (F_StorageDb *pDb = m_pFirstReadTrans; pDb; pDb = pDb->m_pNextReadTrans) {
    if (pDb->m_ui64CurrTransID < ui64LastTrans) {
      bOldReader = true;
      break;
    }
  }
  bool bRestart = false;
  bool bTruncateRbl = false;
  // With no old reader the log end returns to one block past the start of file 0, and new images
  // overwrite the old ones. Otherwise the end stays where it is and new images go behind those the
  // reader may need.
  if (!bOldReader) {
    bRestart = true;
    hdr.ui32RblEOF = m_uiBlockSize;
    bTruncateRbl = bInLogFile || ui32RblOffset > kTruncateAbove;
  }
  // The data files now hold the committed state, so no earlier image is needed to get back to this
  // checkpoint.
  hdr.ui32RblFirstCPBlkAddr = 0;

  // The roll-forward log's checkpoint position.
  bool bTruncateRfl = false;
  TKUINT uiRflTruncateSize = 0;
  const TKUINT32 ui32OldCPFile = hdr.ui32RflLastCPFileNum;
  // A position given by the caller wins over the one worked out from the log's own state.
  if (ui32CPFileNum) {
    hdr.ui32RflLastCPFileNum = ui32CPFileNum;
    hdr.ui32RflLastCPOffset = ui32CPOffset;
  } else if (m_pRfl) {
    bool bKeepTurnedOff = false;
    if (hdr.ui8RflKeepFiles && hdr.ui8RflAutoTurnOffKeep && m_pRfl->isDiskFull()) {
      hdr.ui8RflKeepFiles = 0;
      bKeepTurnedOff = true;
    }
    hdr.ui32RflLastCPFileNum = hdr.ui32RflCurrFileNum;
    if (!hdr.ui8RflKeepFiles) {
      // Taken before the offset is reset, since the decision to truncate depends on how far the
      // file had grown.
      const TKUINT32 ui32OldSize = hdr.ui32RflLastTransOffset;
      hdr.ui32RflLastCPOffset = RFL_HDR_SIZE;
      if (bKeepTurnedOff) {
        hdr.ui32RflLastTransOffset = 0;
        (void)f_createSerialNumber(hdr.ucLastTransRflSerialNum);
        (void)f_createSerialNumber(hdr.ucNextRflSerialNum);
      } else if (hdr.ui32RflLastTransOffset) {
        hdr.ui32RflLastTransOffset = RFL_HDR_SIZE;
      }
      if (ui32OldSize > 0x9FFFFF || ui32OldSize >= hdr.ui32RflMinFileSize) {
        TKUINT uiSize = hdr.ui32RflMinFileSize;
        // Held between the header size and 10 MiB, then rounded down to whole sectors. The mask
        // works only while RFL_SECTOR_SIZE is a power of two.
        uiSize = uiSize < RFL_HDR_SIZE ? RFL_HDR_SIZE : uiSize > 0xA00000 ? 0xA00000 : uiSize;
        uiRflTruncateSize = uiSize & ~static_cast<TKUINT>(RFL_SECTOR_SIZE - 1);
        bTruncateRfl = true;
      }
    } else if (!m_pRfl->isLogHealthy() && hdr.ui32RflLastTransOffset > RFL_HDR_SIZE) {
      // The current file has transactions in it but the log is not healthy, so logging moves on to
      // the next file number and the checkpoint position to the start of that file.
      hdr.ui32RflCurrFileNum++;
      hdr.ui32RflLastTransOffset = 0;
      hdr.ui32RflLastCPFileNum = hdr.ui32RflCurrFileNum;
      hdr.ui32RflLastCPOffset = RFL_HDR_SIZE;
    } else {
      // An offset of 0 names no place in the file, so the position falls back to just behind the
      // file header.
      hdr.ui32RflLastCPOffset =
          hdr.ui32RflLastTransOffset ? hdr.ui32RflLastTransOffset : RFL_HDR_SIZE;
    }
  }
  // tryCheckpoint compares this with the current transaction ID; while they are equal an unforced
  // pass has nothing to do.
  hdr.ui64RflLastCPTransID = ui64LastTrans;
  // A copy, so that the file write can run without the database mutex.
  AMBX_DB_HDR toWrite = hdr;
  f_mutexUnlock(m_hMutex);

  if (RC_BAD(rc = writeDbHdr(pStats, pSFileHdl, &toWrite, nullptr, true, HDR_MARK_CLEAR))) {
    f_mutexLock(m_hMutex);
    m_lastCommittedDbHdr = saved;
    f_mutexUnlock(m_hMutex);
    return rc;
  }

  // Waits for the header write above: the old header on disk still named a log end in the part
  // that goes now.
  if (bRestart && bTruncateRbl) {
    if (bInLogFile) {
      pSFileHdl->truncateFiles(AMB_FIRST_LOG_FILE_NUM, ambFileNumber(ui32RblEnd));
    }
    (void)pSFileHdl->truncateFile(0, kTruncateAbove);
  }

  f_mutexLock(m_hMutex);
  m_rblState.ui32FirstCPImageAddr = 0;
  m_uiLastCheckpointTime = AMB_GET_TIMER();
  // From here on flushLogBlocks hands this header to writeDbHdr as the checkpoint's state.
  m_checkpointDbHdr = m_lastCommittedDbHdr;
  AMBX_DB_HDR &cur = m_lastCommittedDbHdr;
  const TKUINT32 ui32NewCPFile = cur.ui32RflLastCPFileNum;
  // Old files go only when they are not to be kept and the checkpoint has moved to another file.
  // With checkpoint file 1 there is no lower number to delete.
  const bool bDeleteOld =
      m_pRfl && !cur.ui8RflKeepFiles && ui32NewCPFile > 1 && ui32NewCPFile != ui32OldCPFile;
  // If file 3 was the last one deleted and the checkpoint is in file 7, the loop takes 4, 5 and 6.
  TKUINT32 ui32FirstDel = cur.ui32RflLastFileNumDeleted + 1;
  f_mutexUnlock(m_hMutex);

  if (bDeleteOld) {
    TKUINT32 ui32LastDone = 0;
    for (TKUINT32 ui32File = ui32FirstDel; ui32File < ui32NewCPFile; ui32File++) {
      char szPath[RFL_PATH_SIZE];
      TKUINT uiSize = sizeof(szPath);
      bool bCut = false;
      m_pRfl->getFullRflFileName(ui32File, szPath, &uiSize, &bCut);
      RCODE rcDel = f_getFileSysPtr()->deleteFile(szPath);
      // A file that is already gone counts as deleted. Any other error stops the loop, so the
      // number recorded below never skips a file that still exists.
      if (RC_BAD(rcDel) && rcDel != TK_ERR_PATH_NOT_FOUND && rcDel != TK_ERR_INVALID_PATH) {
        break;
      }
      ui32LastDone = ui32File;
    }
    if (ui32LastDone) {
      f_mutexLock(m_hMutex);
      m_lastCommittedDbHdr.ui32RflLastFileNumDeleted = ui32LastDone;
      // Both headers get the number, so that a later write of either one does not bring the old
      // value back.
      m_checkpointDbHdr.ui32RflLastFileNumDeleted = ui32LastDone;
      toWrite = m_lastCommittedDbHdr;
      f_mutexUnlock(m_hMutex);
      if (RC_BAD(rc = writeDbHdr(pStats, pSFileHdl, &toWrite, nullptr, true, HDR_MARK_CLEAR))) {
        return rc;
      }
    }
  }

  if (bTruncateRfl && m_pRfl) {
    (void)m_pRfl->truncate(hWaitSem, uiRflTruncateSize);
  }
  if (bTruncate) {
    (void)pSFileHdl->truncateFile(m_lastCommittedDbHdr.ui32LogicalEOF);
  }
  if (RC_BAD(rc = pSFileHdl->flush())) {
    return rc;
  }
  if (m_pRfl) {
    m_pRfl->setRflVolumeOk();
  }
  // An earlier failure makes tryCheckpoint force every pass; this success ends that.
  m_CheckpointRc = TK_OK;

  // Aim at a dirty cache that one checkpoint writes in about 15 seconds.
  if (uiCPStartTime) {
    const TKUINT uiElapsed = AMB_ELAPSED_TIME(AMB_GET_TIMER(), uiCPStartTime);
    f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
    F_BlockCacheMgr *pMgr = gv_AmbxSysData.pBlockCacheMgr;
    // Less than half a second is too short a run to judge the speed of the device by.
    if (uiElapsed >= AMB_MILLI_TO_TIMER_UNITS(500) && pMgr->m_bAutoDirtyLimits) {
      // 140 MB written in 30 seconds gives a limit of 70 MB, and 70 - 70 / 7 = 60 MB as the low
      // mark.
      const TKUINT64 x =
          static_cast<TKUINT64>(uiTotalToWrite) * AMB_SECS_TO_TIMER_UNITS(15) / uiElapsed;
      // A limit of 0 would read as no limit at all in doCheckpoint and tryCheckpoint.
      if (x) {
        pMgr->m_ui64MaxDirtyBytes = x;
        pMgr->m_ui64LowDirtyBytes = x - x / 7;
      }
    }
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  }
  return TK_OK;
}

// Before-images, data blocks, header: each stage runs only if the one before it completed, so a
// restart can get back to the last checkpoint from any point. TK_OK does not prove that a
// checkpoint was finished, because an unforced pass that gives way to a waiter returns it too.
RCODE F_Database::doCheckpoint(F_SEM hWaitSem, AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl,
                               bool bTruncate, bool bForce, TKUINT uiForceReason,
                               TKUINT32 ui32CPFileNum, TKUINT32 ui32CPOffset) {
  RCODE rc;
  bool bCompleted = false;
  const TKUINT uiStart = AMB_GET_TIMER();

  // A commit whose log writes failed is committed in memory only: its
  // blocks in the cache and its place in the committed header must never
  // reach the files, or a restart would show what the caller was told had
  // failed. The restart's recovery rebuilds the state from the log.
  if (checkpointsStopped()) {
    return DB_ERR_MUST_CLOSE_DB;
  }
  // Nothing of a read-only database ever changes: the files already hold
  // all there is.
  if (m_bReadOnly) {
    return TK_OK;
  }

  f_mutexLock(m_hMutex);
  if (m_pCPInfo) {
    m_pCPInfo->bDoingCheckpoint = true;
    m_pCPInfo->uiStartTime = uiStart;
    m_pCPInfo->bForcingCheckpoint = bForce;
    m_pCPInfo->uiForceCheckpointStartTime = bForce ? uiStart : 0;
    m_pCPInfo->uiForceCheckpointReason = uiForceReason;
    m_pCPInfo->uiLogBlocksWritten = 0;
    m_pCPInfo->uiDataBlocksWritten = 0;
    m_pCPInfo->bWritingDataBlocks = false;
  }
  f_mutexUnlock(m_hMutex);

  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  F_BlockCacheMgr *pMgr = gv_AmbxSysData.pBlockCacheMgr;
  // Nonzero only for a pass forced from the start, as finishCheckpoint takes 0 to mean that the
  // speed is not to be measured. A real timer value of 0 becomes 1.
  const TKUINT uiCPStartTime = (bForce && pMgr->m_bAutoDirtyLimits) ? (uiStart ? uiStart : 1) : 0;
  const TKUINT64 ui64Dirty = dirtyCacheBytes();
  // Within the limit the target is the largest value, so any waiter can end an unforced pass. Over
  // it the pass must first get down to the low mark: with a limit of 70 MB, a low mark of 60 MB
  // and 80 MB dirty, 20 MB are written before it gives way.
  const TKUINT64 ui64Target = (!pMgr->m_ui64MaxDirtyBytes || ui64Dirty <= pMgr->m_ui64MaxDirtyBytes)
                                  ? ~static_cast<TKUINT64>(0)
                                  : pMgr->m_ui64LowDirtyBytes;
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);

  // The flush stages can turn this on when the interval passes, so the failure handling below
  // looks at it and not at bForce.
  bool bForceNow = bForce;
  rc = flushLogBlocks(hWaitSem, pStats, pSFileHdl, true, ui64Target, &bForceNow, &bCompleted);
  if (RC_OK(rc) && bCompleted) {
    rc = flushDirtyBlocks(pStats, pSFileHdl, ui64Target, &bForceNow, true, &bCompleted);
    if (RC_OK(rc) && bCompleted) {
      rc = finishCheckpoint(hWaitSem, pStats, pSFileHdl, bTruncate, ui32CPFileNum, ui32CPOffset,
                            uiCPStartTime, static_cast<TKUINT>(ui64Dirty));
    }
  }

  if (bForceNow) {
    // Only a failed forced pass is remembered. An unforced one is tried again at a later look.
    if (RC_BAD(rc)) {
      m_CheckpointRc = rc;
    }
    f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
    const TKUINT uiNow = AMB_GET_TIMER();
    for (F_CachedBlock *p = pMgr->m_pFirstFree; p; p = p->m_pNextInDatabase) {
      // On the free list this field holds a time, not a block address.
      p->m_uiBlkAddress = uiNow;
    }
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  }

  f_mutexLock(m_hMutex);
  if (m_pCPInfo) {
    m_pCPInfo->bDoingCheckpoint = false;
  }
  f_mutexUnlock(m_hMutex);
  return rc;
}

// ---------------------------------------------------------------------------
// The checkpoint thread
// ---------------------------------------------------------------------------

void ambFreeCPInfo(CP_INFO **ppCPInfo) {
  // Also takes a half-built record from startCPThread, so each part is tested before it is
  // released.
  CP_INFO *pInfo = *ppCPInfo;
  if (!pInfo) {
    return;
  }
  if (pInfo->pSFileHdl) {
    pInfo->pSFileHdl->Release();
  }
  if (pInfo->bStatsInitialized) {
    ambStatReset(&pInfo->Stats, true);
  }
  if (pInfo->hWaitSem != F_SEM_NULL) {
    f_semDestroy(&pInfo->hWaitSem);
  }
  f_free(ppCPInfo);
}

// The caller should hold the database mutex, since ambCPThread clears m_pCPInfo under it before
// freeing the record. Without a checkpoint thread the result is all zeros.
void F_Database::getCPInfo(AMBX_CHECKPOINT_INFO *pInfo) {
  memset(pInfo, 0, sizeof(*pInfo));
  CP_INFO *pCP = m_pCPInfo;
  if (!pCP) {
    return;
  }
  const TKUINT uiNow = AMB_GET_TIMER();
  pInfo->ui64Running = pCP->bDoingCheckpoint;
  if (pCP->bDoingCheckpoint) {
    pInfo->ui64RunningTime = AMB_TIMER_UNITS_TO_MILLI(AMB_ELAPSED_TIME(uiNow, pCP->uiStartTime));
  }
  pInfo->ui64ForcingCheckpoint = pCP->bForcingCheckpoint;
  if (pCP->bForcingCheckpoint) {
    pInfo->ui64ForceCheckpointRunningTime =
        AMB_TIMER_UNITS_TO_MILLI(AMB_ELAPSED_TIME(uiNow, pCP->uiForceCheckpointStartTime));
  }
  pInfo->ui64ForceCheckpointReason = pCP->uiForceCheckpointReason;
  pInfo->ui64WritingDataBlocks = pCP->bWritingDataBlocks;
  pInfo->ui64LogBlocksWritten = pCP->uiLogBlocksWritten;
  pInfo->ui64DataBlocksWritten = pCP->uiDataBlocksWritten;
  pInfo->ui64DirtyCacheBytes = static_cast<TKUINT64>(m_uiDirtyCacheCount) * m_uiBlockSize;
  pInfo->ui64BlockSize = m_uiBlockSize;
  if (pCP->uiStartWaitTruncateTime) {
    pInfo->ui64WaitTruncateTime =
        AMB_TIMER_UNITS_TO_MILLI(AMB_ELAPSED_TIME(uiNow, pCP->uiStartWaitTruncateTime));
  }
}

// Builds the record with its own semaphore and file handle, then passes it to the thread, which
// frees it when it ends. If any step fails, the record is freed here.
RCODE F_Database::startCPThread() {
  RCODE rc;
  CP_INFO *pInfo = nullptr;
  F_SuperFileClient *pClient = nullptr;
  char szDir[RFL_PATH_SIZE];
  char szName[RFL_PATH_SIZE];
  char szThreadName[RFL_PATH_SIZE + 32];

  if (RC_BAD(rc = f_calloc(sizeof(CP_INFO), &pInfo))) {
    return rc;
  }
  pInfo->pDatabase = this;
  // Set before f_semCreate, so that ambFreeCPInfo does not destroy a semaphore that was never
  // made.
  pInfo->hWaitSem = F_SEM_NULL;
  if (RC_BAD(rc = f_semCreate(&pInfo->hWaitSem))) {
    goto Exit;
  }
  if ((pClient = new F_SuperFileClient) == nullptr ||
      (pInfo->pSFileHdl = new F_SuperFileHdl) == nullptr) {
    rc = TK_ERR_MEM;
    goto Exit;
  }
  if (RC_BAD(rc = pClient->setup(m_pszDbPath, m_pszDataDir, m_uiMaxFileSize)) ||
      RC_BAD(rc = pInfo->pSFileHdl->setup(pClient, gv_AmbxSysData.pFileHdlCache,
                                          gv_AmbxSysData.uiFileOpenFlags,
                                          gv_AmbxSysData.uiFileCreateFlags))) {
    goto Exit;
  }
  pInfo->bStatsInitialized = true;
  if (RC_BAD(f_getFileSysPtr()->pathReduce(m_pszDbPath, szDir, szName))) {
    // The name only labels the thread, so a path that cannot be split does not stop the start.
    szName[0] = 0;
  }
  f_snprintf(szThreadName, sizeof(szThreadName), "Checkpoint (%s)", szName);
  // Published before the thread exists, because the thread may begin to run before createThread
  // returns. A failed start takes it back.
  m_pCPInfo = pInfo;
  if (RC_BAD(rc = gv_AmbxSysData.pThreadMgr->createThread(&m_pCPThrd, ambCPThread, szThreadName,
                                                          gv_AmbxSysData.uiCheckpointThreadGroup, 0,
                                                          pInfo, nullptr, 32000))) {
    m_pCPInfo = nullptr;
    goto Exit;
  }
  // The thread owns the record now; clearing the local pointer keeps the exit code from freeing
  // it.
  pInfo = nullptr;

Exit:
  if (pClient) {
    pClient->Release();
  }
  if (pInfo) {
    ambFreeCPInfo(&pInfo);
  }
  return rc;
}

void cpHoldUnforcedPasses(bool bHold) {
  g_bUnforcedPassesHeld.store(bHold, std::memory_order_relaxed);
}

// Looks at the database after each sleep until tryCheckpoint reports that it saw a stop request,
// then takes the record out of the database and frees it.
RCODE ambCPThread(IF_Thread *pThread) {
  CP_INFO *pInfo = static_cast<CP_INFO *>(pThread->getParm1());
  F_Database *pDatabase = pInfo->pDatabase;
  pThread->setThreadStatus(F_THREAD_STATUS_SLEEPING);
  for (;;) {
    // A stop request ends the sleep early; the pass then writes the final
    // checkpoint.
    pThread->sleep(1000);
    if (pDatabase->tryCheckpoint(pThread, pInfo)) {
      break;
    }
  }
  pThread->setThreadStatus(F_THREAD_STATUS_TERMINATING);
  f_mutexLock(pDatabase->m_hMutex);
  // Cleared under the mutex before the free, so that others who look under the same mutex find
  // either a live record or null.
  pDatabase->m_pCPInfo = nullptr;
  f_mutexUnlock(pDatabase->m_hMutex);
  ambFreeCPInfo(&pInfo);
  return TK_OK;
}

// Returns true only when a stop was asked, whatever became of the checkpoint, so that a failure
// cannot keep the thread from ending.
bool F_Database::tryCheckpoint(IF_Thread *pThread, CP_INFO *pInfo) {
  bool bDone = false;
  bool bForce = false;
  TKUINT uiReason = CP_REASON_NONE;
  IF_LockObject *pWriteLock = m_pWriteLockObj;

  if (pThread->getShutdownFlag()) {
    bForce = true;
    uiReason = CP_REASON_SHUTDOWN;
    bDone = true;
  } else if ((!m_pRfl || m_pRfl->isLogHealthy()) && RC_OK(m_CheckpointRc)) {
    const TKUINT uiInterval = gv_AmbxSysData.uiMaxCPInterval.load();
    const TKUINT uiLastCheckpoint = m_uiLastCheckpointTime.load();
    // An interval of 0 forces every pass.
    if (!uiInterval || AMB_ELAPSED_TIME(AMB_GET_TIMER(), uiLastCheckpoint) >= uiInterval) {
      bForce = true;
      uiReason = CP_REASON_INTERVAL;
    }
  } else {
    // An unhealthy roll-forward log or an earlier failed checkpoint forces each pass until a
    // checkpoint succeeds and the log is healthy again.
    bForce = true;
    uiReason = CP_REASON_RFL_FAILED;
  }

  if (!bForce && g_bUnforcedPassesHeld.load(std::memory_order_relaxed)) {
    return bDone;
  }

  // The pass counts into the thread's own block while the system collects.
  AMBX_DB_STATS *pDbStats = ambBindStats(&pInfo->Stats, this);
  F_LOCK_STATS *pLockStats = pDbStats ? &pDbStats->LockStats : nullptr;

  if (!bForce) {
    f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
    const TKUINT64 ui64Max = gv_AmbxSysData.pBlockCacheMgr->m_ui64MaxDirtyBytes;
    const bool bOverMax = ui64Max && dirtyCacheBytes() > ui64Max;
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
    // Over the limit the pass waits for the write lock like a forced one, but bForce stays false,
    // so it can still give way once the low mark is reached.
    if (!bOverMax) {
      // Asks with no wait: if somebody is updating, the thread tries again after its next sleep.
      if (RC_BAD(pWriteLock->lock(pInfo->hWaitSem, true, 0, 0, pLockStats))) {
        return bDone;
      }
      pThread->setThreadStatus(F_THREAD_STATUS_RUNNING);
      f_mutexLock(m_hMutex);
      const bool bWork =
          m_lastCommittedDbHdr.ui64CurrTransID != m_lastCommittedDbHdr.ui64RflLastCPTransID;
      f_mutexUnlock(m_hMutex);
      // Nothing committed since the last checkpoint, or roll-forward writes still under way, means
      // giving the lock straight back. The false argument asks without waiting.
      if (!bWork || (m_pRfl && !m_pRfl->seeIfRflWritesDone(pInfo->hWaitSem, false))) {
        pWriteLock->unlock(pLockStats);
        pThread->setThreadStatus(F_THREAD_STATUS_SLEEPING);
        return bDone;
      }
      goto Write;
    }
  }
  // A forced pass waits as long as it takes, and then also waits for the roll-forward writes to
  // finish.
  if (RC_BAD(pWriteLock->lock(pInfo->hWaitSem, true, AMB_LOCK_WAIT_FOREVER, 0, pLockStats))) {
    return bDone;
  }
  pThread->setThreadStatusStr("Forcing checkpoint");
  if (m_pRfl) {
    (void)m_pRfl->seeIfRflWritesDone(pInfo->hWaitSem, true);
  }

// Both ways here hold the write lock. The result is not looked at, because doCheckpoint has
// already put a forced failure into m_CheckpointRc for the next pass to see.
Write:
  (void)doCheckpoint(pInfo->hWaitSem, pDbStats, pInfo->pSFileHdl, false, bForce, uiReason, 0, 0);
  if (pDbStats) {
    // A merge that fails leaves the thread's counts for its next merge.
    (void)ambStatUpdate(&pInfo->Stats);
  }
  pWriteLock->unlock(pLockStats);
  pThread->setThreadStatus(F_THREAD_STATUS_SLEEPING);
  return bDone;
}
