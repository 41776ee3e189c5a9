// B-tree check: walks every level of an open tree and reports the first
// structural finding in a fixed record.
#include "ambrox/storage/btree.h"

RCODE F_Btree::btCheck(BTREE_ERR_STRUCT *pErrStruct) {
  if (!m_bOpened) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  if (!m_bTempDb && m_pDb->getTransType() == AMBX_NO_TRANS) {
    return DB_ERR_NO_TRANS_ACTIVE;
  }
  BTREE_ERR_STRUCT err;
  memset(&err, 0, sizeof(err));
  err.ui64BlockSize = m_uiBlockSize;
  RCODE rc = checkLevels(m_pLFile->ui32RootBlkAddr, m_bCounts, &err);
  releaseBlocks(false);
  *pErrStruct = err;
  return rc;
}

RCODE F_Btree::checkDownLinks() {
  if (!m_bOpened) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  return checkLevelLinks(m_pLFile->ui32RootBlkAddr);
}
