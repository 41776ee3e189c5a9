// Toolkit B-tree check: walks every level of the tree and reports the
// first structural finding in a fixed record.
#include "umbo/base/log.h"
#include "umbo/btree/tkbtree.h"

RCODE F_ToolkitBtree::btCheck(BTREE_ERR_STRUCT *pErrStruct) {
  BTREE_ERR_STRUCT err;
  memset(&err, 0, sizeof(err));
  err.ui64BlockSize = m_bOpened ? m_uiBlockSize : m_pBlockMgr->getBlockSize();
  RCODE rc = checkLevels(m_bOpened ? m_ui32RootBlkAddr : 0, m_bCounts && m_bOpened, &err);
  *pErrStruct = err;
  return rc;
}

RCODE F_ToolkitBtree::checkDownLinks() {
  RCODE rc = checkOpen();
  return rc != TK_OK ? rc : checkLevelLinks(m_ui32RootBlkAddr);
}
