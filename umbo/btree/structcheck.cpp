// The start-up check of the block-header record's field offsets. The
// compile-time checks in umbo/btree/blkhdr.h cover this build; the run-time check
// stays because start-up reports its status.
#include "umbo/btree/blkhdr.h"

// Each call compares one actual offset with its expected constant and folds the outcome into a
// status the caller owns. The caller sets that status to TK_OK once, passes it through a run of
// calls and returns it, so no call needs its own error branch.
void f_verifyOffset(TKUINT uiActual, TKUINT uiExpected, RCODE *pRc) {
  // A status that is already a failure is left alone, so a later matching pair cannot turn it back
  // into success.
  if (*pRc == TK_OK && uiActual != uiExpected) {
    *pRc = TK_ERR_STRUCT_OFFSET;
  }
}

RCODE f_verifyDiskStructOffsets() {
  RCODE rc = TK_OK;

  f_verifyOffset(F_BTREE_HDR_OFFSET(stdBlkHdr.ui32BlkAddr), F_BLK_HDR_BLK_ADDR_OFFSET, &rc);
  f_verifyOffset(F_BTREE_HDR_OFFSET(stdBlkHdr.ui32PrevBlkInChain), F_BLK_HDR_PREV_BLK_OFFSET, &rc);
  f_verifyOffset(F_BTREE_HDR_OFFSET(stdBlkHdr.ui32NextBlkInChain), F_BLK_HDR_NEXT_BLK_OFFSET, &rc);
  f_verifyOffset(F_BTREE_HDR_OFFSET(stdBlkHdr.ui32PriorBlkImgAddr), F_BLK_HDR_PRIOR_IMG_OFFSET,
                 &rc);
  f_verifyOffset(F_BTREE_HDR_OFFSET(stdBlkHdr.ui64TransID), F_BLK_HDR_TRANS_ID_OFFSET, &rc);
  f_verifyOffset(F_BTREE_HDR_OFFSET(stdBlkHdr.ui32BlkCRC), F_BLK_HDR_CRC_OFFSET, &rc);
  f_verifyOffset(F_BTREE_HDR_OFFSET(stdBlkHdr.ui16BlkBytesAvail), F_BLK_HDR_BYTES_AVAIL_OFFSET,
                 &rc);
  f_verifyOffset(F_BTREE_HDR_OFFSET(stdBlkHdr.ui8BlkFlags), F_BLK_HDR_FLAGS_OFFSET, &rc);
  f_verifyOffset(F_BTREE_HDR_OFFSET(stdBlkHdr.ui8BlkType), F_BLK_HDR_TYPE_OFFSET, &rc);
  // The fields from here on sit directly in the B-tree header, outside its embedded stdBlkHdr.
  f_verifyOffset(F_BTREE_HDR_OFFSET(ui16LogicalFile), F_BTREE_BLK_HDR_LF_NUM_OFFSET, &rc);
  f_verifyOffset(F_BTREE_HDR_OFFSET(ui16NumKeys), F_BTREE_BLK_HDR_NUM_KEYS_OFFSET, &rc);
  f_verifyOffset(F_BTREE_HDR_OFFSET(ui8BlkLevel), F_BTREE_BLK_HDR_LEVEL_OFFSET, &rc);
  f_verifyOffset(F_BTREE_HDR_OFFSET(ui8BTreeFlags), F_BTREE_BLK_HDR_FLAGS_OFFSET, &rc);
  f_verifyOffset(F_BTREE_HDR_OFFSET(ui16HeapSize), F_BTREE_BLK_HDR_HEAP_SIZE_OFFSET, &rc);
  // TK_OK here means that every pair above matched; a failure does not tell which field differed.
  return rc;
}
