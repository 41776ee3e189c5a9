// Fuzzes the check of a block image just read: any bytes give 0 or
// DB_ERR_BLOCK_CHECKSUM without reading past the block, the image ends in
// native order, and an image that passes stays valid when stamped again.
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ambrox/storage/block.h"

namespace {
bool setUp() {
  f_initFastCheckSum();
  return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool bReady = setUp();
  (void)bReady;
  if (size == 0) {
    return 0;
  }
  const TKUINT uiBlockSize = (data[0] & 1) ? 8192 : 4096;
  const bool bStampFirst = (data[0] & 2) != 0;
  // Exactly one block, so that an overrun shows under the sanitizers.
  std::vector<TKBYTE> img(uiBlockSize, 0);
  memcpy(img.data(), data + 1, size - 1 < uiBlockSize ? size - 1 : uiBlockSize);
  AmbBlockHdrTag *pHdr = reinterpret_cast<AmbBlockHdrTag *>(img.data());
  if (bStampFirst) {
    const bool bNative = pHdr->ui8BlkFlags & BLK_FLAG_NATIVE_ORDER;
    if (ambPrepareBlockToWrite(uiBlockSize, pHdr) == 0 && bNative &&
        ambPrepareBlockForUse(uiBlockSize, pHdr) != 0) {
      abort();
    }
  }
  const RCODE rc = ambPrepareBlockForUse(uiBlockSize, pHdr);
  if (rc != 0 && rc != DB_ERR_BLOCK_CHECKSUM) {
    abort();
  }
  if (!(pHdr->ui8BlkFlags & BLK_FLAG_NATIVE_ORDER)) {
    abort();
  }
  if (rc == 0 && ambPrepareBlockToWrite(uiBlockSize, pHdr) != 0) {
    abort();
  }
  (void)ambCheckBlockEncryption(data[0] & 4, nullptr, pHdr);
  return 0;
}
