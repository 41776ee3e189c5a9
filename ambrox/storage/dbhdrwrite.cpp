// The header writer of an open database, and the log-end mark that lets a
// durable commit skip it.
#include "ambrox/storage/database.h"

#include <string.h>

namespace {

// A lower bound for the id of any transaction logged after the header's
// recorded log end: every id the header (before and after the merge with
// the checkpoint copy) knows to be used.
TKUINT64 markTransId(const AMBX_DB_HDR *pDbHdr, const AMBX_DB_HDR *pImage) {
  TKUINT64 ui64 = pDbHdr->ui64LastRflCommitID;
  for (TKUINT64 ui64Id : {pDbHdr->ui64CurrTransID, pImage->ui64LastRflCommitID,
                          pImage->ui64CurrTransID, pImage->ui64RflLastCPTransID}) {
    if (ui64Id > ui64) {
      ui64 = ui64Id;
    }
  }
  return ui64;
}

// Whether two header images differ in nothing but the recorded log end,
// the mark and the checksum.
bool sameButLogEnd(const AMBX_DB_HDR *pA, const AMBX_DB_HDR *pB) {
  AMBX_DB_HDR a = *pA;
  AMBX_DB_HDR b = *pB;
  a.ui32RflLastTransOffset = b.ui32RflLastTransOffset = 0;
  a.ui32HdrCRC = b.ui32HdrCRC = 0;
  memset(a.ucReserved, 0, AMB_HDR_LOG_MARK_SIZE);
  memset(b.ucReserved, 0, AMB_HDR_LOG_MARK_SIZE);
  return memcmp(&a, &b, sizeof(a)) == 0;
}

} // namespace

RCODE F_Database::writeDbHdr(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl, AMBX_DB_HDR *pDbHdr,
                             AMBX_DB_HDR *pCPDbHdr, bool bCopyAll, eHdrLogMark eMark) {
  if (m_bReadOnly) {
    return DB_ERR_OPENED_READ_ONLY;
  }
  std::lock_guard<std::mutex> guard(m_hdrWriteMutex);
  const bool bSet =
      eMark == HDR_MARK_SET || (eMark == HDR_MARK_KEEP && (m_bLogMarkOnDisk || !m_bDiskHdrKnown));
  // The mark's id needs the merged image; building it twice is cheap.
  AMBX_DB_HDR image;
  ambBuildDbHdrImage(&image, pDbHdr, bCopyAll ? nullptr : pCPDbHdr, bCopyAll, nullptr);
  TKBYTE ucMark[AMB_HDR_LOG_MARK_SIZE];
  {
    AMBX_DB_HDR markHdr;
    ambHdrSetLogMark(&markHdr, true, markTransId(pDbHdr, &image));
    memcpy(ucMark, markHdr.ucReserved, sizeof(ucMark));
  }
  if (!m_bTempDb && m_bDiskHdrKnown) {
    // The disk already holds exactly this header (a clean open's recovery,
    // the checkpoint of a close that changed nothing): the write would put
    // back the same bytes, so only the flush that precedes every header
    // write is owed.
    AMBX_DB_HDR toWrite;
    ambBuildDbHdrImage(&toWrite, pDbHdr, bCopyAll ? nullptr : pCPDbHdr, bCopyAll,
                       bSet ? ucMark : nullptr);
    if (memcmp(&toWrite, &m_diskDbHdr, sizeof(toWrite)) == 0) {
      RCODE rc = pSFileHdl->flush();
      if (RC_OK(rc)) {
        m_ui32DurableLogEnd = toWrite.ui32RflLastTransOffset;
      } else {
        m_bDiskHdrKnown = false;
      }
      return rc;
    }
  }
  // Only a temporary database keeps its header in memory. Limited mode
  // (no database key) must not stop the write: every database of this
  // system runs in it, and its commits and checkpoints must survive.
  AMBX_DB_HDR written;
  RCODE rc = ambWriteDbHdr(&m_pucWriteHdrBuf, pStats, pSFileHdl, pDbHdr, pCPDbHdr, bCopyAll,
                           m_bTempDb, bSet ? ucMark : nullptr, &written);
  if (m_bTempDb) {
    return rc;
  }
  if (RC_OK(rc)) {
    m_diskDbHdr = written;
    m_bDiskHdrKnown = true;
    m_bLogMarkOnDisk = bSet;
    m_ui32DurableLogEnd = written.ui32RflLastTransOffset;
  } else {
    // The disk may hold the old header or the new one: no commit may rely
    // on either until a write returns.
    m_bDiskHdrKnown = false;
    m_bLogMarkOnDisk = m_bLogMarkOnDisk || bSet;
  }
  return rc;
}

RCODE F_Database::writeCommitHdr(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl,
                                 const AMBX_DB_HDR *pDbHdr, const AMBX_DB_HDR *pCPDbHdr,
                                 bool bHdrRequired, bool *pbWritten) {
  if (pbWritten) {
    *pbWritten = false;
  }
  {
    std::lock_guard<std::mutex> guard(m_hdrWriteMutex);
    if (m_bTempDb) {
      return TK_OK;
    }
    const bool bSameEnd = pDbHdr->ui32RflLastTransOffset == m_diskDbHdr.ui32RflLastTransOffset;
    if (!bHdrRequired && m_bDiskHdrKnown && (m_bLogMarkOnDisk || bSameEnd) &&
        pDbHdr->ui32RflLastTransOffset >= m_diskDbHdr.ui32RflLastTransOffset) {
      AMBX_DB_HDR image;
      ambBuildDbHdrImage(&image, pDbHdr, pCPDbHdr, false, nullptr);
      // The same header as the disk's (an abort, a commit that logged
      // nothing) needs no write, mark or not.
      if (sameButLogEnd(&image, &m_diskDbHdr)) {
        // The commit ends in the log file the header names, and the
        // header's mark sends recovery past its recorded end.
        if (pDbHdr->ui32RflLastTransOffset > m_ui32DurableLogEnd) {
          m_ui32DurableLogEnd = pDbHdr->ui32RflLastTransOffset;
        }
        return TK_OK;
      }
    }
  }
  if (pbWritten) {
    *pbWritten = true;
  }
  AMBX_DB_HDR dbHdr = *pDbHdr;
  AMBX_DB_HDR cpHdr = *pCPDbHdr;
  return writeDbHdr(pStats, pSFileHdl, &dbHdr, &cpHdr, false, HDR_MARK_SET);
}

RCODE F_Database::withdrawLogMark(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl) {
  std::lock_guard<std::mutex> guard(m_hdrWriteMutex);
  if (m_bTempDb || !m_bLogMarkOnDisk || !m_bDiskHdrKnown) {
    return TK_OK;
  }
  AMBX_DB_HDR hdr = m_diskDbHdr;
  hdr.ui32RflLastTransOffset = m_ui32DurableLogEnd;
  AMBX_DB_HDR written;
  RCODE rc = ambWriteDbHdr(&m_pucWriteHdrBuf, pStats, pSFileHdl, &hdr, nullptr, true, false,
                           nullptr, &written);
  if (RC_OK(rc)) {
    m_diskDbHdr = written;
    m_bLogMarkOnDisk = false;
  } else {
    m_bDiskHdrKnown = false;
  }
  return rc;
}
