// Fuzzes the B-tree statistics' walk over one block image: whatever the
// image holds, a block whose header passes the format's check is added to a
// level record without reading outside the image, and an index block that
// adds up splits its keys into exactly their bytes.
//
// Input: byte 0 holds the options (bit 0: an index tree; bits 1-2: its
// number of key components, 0 to 3; bit 3: 8192-byte blocks, else 4096);
// the rest is the block image, cut or padded with zeros to the block size.
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ambrox/storage/btreeinfo.h"

namespace {

RCODE countChain(void *pvArg, TKUINT32) {
  (*static_cast<TKUINT *>(pvArg))++;
  return TK_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uiSize) {
  if (uiSize < 1) {
    return 0;
  }
  const TKBYTE ucOpts = pucData[0];
  const bool bIndex = (ucOpts & 0x01) != 0;
  const TKUINT uiComponents = (ucOpts >> 1) & 0x03;
  const TKUINT uiBlockSize = (ucOpts & 0x08) ? 8192 : 4096;
  // An exact-size heap copy, so that a read past the image is caught.
  TKBYTE *pucBlk = static_cast<TKBYTE *>(malloc(uiBlockSize));
  if (!pucBlk) {
    return 0;
  }
  memset(pucBlk, 0, uiBlockSize);
  const size_t uiCopy = uiSize - 1 < uiBlockSize ? uiSize - 1 : uiBlockSize;
  memcpy(pucBlk, pucData + 1, uiCopy);

  if (btCheckBlkHdr(pucBlk, uiBlockSize) == TK_OK) {
    AMBX_BTREE_LEVEL_INFO level{};
    TKUINT uiChains = 0;
    const RCODE rc = ambBTreeInfoAddBlock(pucBlk, uiBlockSize, bIndex, uiComponents, &level,
                                          countChain, &uiChains);
    if (rc != TK_OK && rc != TK_ERR_BTREE_ERROR) {
      abort();
    }
    if (level.ui64BlockCount != 1 || level.ui64ElmCount != btKeyCount(pucBlk)) {
      abort();
    }
    if (rc == TK_OK && bIndex &&
        level.ui64ElmKeyLength !=
            level.ui64KeyDataSize + level.ui64KeyComponentLengthsSize + level.ui64KeyIdSize) {
      abort();
    }
    if (!bIndex &&
        level.ui64KeyDataSize + level.ui64KeyComponentLengthsSize + level.ui64KeyIdSize) {
      abort();
    }
  }
  free(pucBlk);
  return 0;
}
