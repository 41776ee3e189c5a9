// The header writer of an open database.
#include "ambrox/storage/database.h"

RCODE F_Database::writeDbHdr(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl, AMBX_DB_HDR *pDbHdr,
                             AMBX_DB_HDR *pCPDbHdr, bool bCopyAll) {
  // Only a temporary database keeps its header in memory. Limited mode
  // (no database key) must not stop the write: every database of this
  // system runs in it, and its commits and checkpoints must survive.
  return ambWriteDbHdr(&m_pucWriteHdrBuf, pStats, pSFileHdl, pDbHdr, pCPDbHdr, bCopyAll, m_bTempDb);
}
