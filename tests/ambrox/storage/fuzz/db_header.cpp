// Fuzzes the database header checks: any 512 bytes (from the file or a
// copy) either verify to a header whose block size and file size are safe to
// compute with, or give a status; never a crash or a read past the image.
// With the first byte odd the checksum is made to match, so the checks after
// it are reached.
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>

#include "ambrox/storage/dbhdr.h"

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
  const bool bFixChecksum = data[0] & 1;
  AMBX_DB_HDR hdr;
  memset(&hdr, 0, sizeof(hdr));
  memcpy(&hdr, data + 1, size - 1 < sizeof(hdr) ? size - 1 : sizeof(hdr));
  if (bFixChecksum) {
    TKUINT32 ui32CRC = ambCalcDbHdrChecksum(&hdr);
    if (hdr.ui8ByteOrder != 1) {
      ui32CRC = __builtin_bswap32(ui32CRC);
    }
    hdr.ui32HdrCRC = ui32CRC;
  }
  TKUINT32 ui32Calc = 0;
  const RCODE rc = ambVerifyHdrImage(&hdr, &ui32Calc);
  if (hdr.ui8ByteOrder != 1) {
    abort(); // left converted
  }
  if (rc == 0) {
    const TKUINT uiBlockSize = hdr.ui16BlockSize;
    if ((uiBlockSize != 4096 && uiBlockSize != 8192) || hdr.ui32MaxFileSize == 0 ||
        hdr.ui32MaxFileSize % uiBlockSize || hdr.ui32MaxFileSize > 0xFFFFF000 ||
        hdr.ui32HdrCRC != ui32Calc) {
      abort();
    }
  }
  return 0;
}
