// Fuzzes the database header checks: any 512 bytes (from the file or a
// copy) either verify to a header whose sizes and log and file positions are
// safe to compute with, or give a status (a damaged field named); never a
// crash or a read past the image.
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
  AMB_HDR_FINDING finding;
  finding.szField[0] = 0;
  const RCODE rc = ambVerifyHdrImage(&hdr, &ui32Calc, &finding);
  if (hdr.ui8ByteOrder != 1) {
    abort(); // left converted
  }
  if (rc == DB_ERR_BAD_HDR_FIELD &&
      (!finding.szField[0] || !memchr(finding.szField, 0, sizeof(finding.szField)))) {
    abort(); // a finding names the field, NUL-terminated
  }
  if (rc == 0) {
    const TKUINT uiBlockSize = hdr.ui16BlockSize;
    if ((uiBlockSize != 4096 && uiBlockSize != 8192) || hdr.ui32MaxFileSize == 0 ||
        hdr.ui32MaxFileSize % uiBlockSize || hdr.ui32MaxFileSize > 0xFFFFF000 ||
        hdr.ui32HdrCRC != ui32Calc || ambCheckHdrFields(&hdr, nullptr) != 0) {
      abort();
    }
    // What recovery computes with.
    if (!hdr.ui32RflLastCPFileNum || hdr.ui32RflLastCPFileNum > hdr.ui32RflCurrFileNum ||
        hdr.ui32RflLastCPOffset < 512 || hdr.ui64RflLastCPTransID > hdr.ui64CurrTransID ||
        (hdr.ui32LogicalEOF & 0xFFF) == 0 || (hdr.ui32LogicalEOF & 0xFFF) > 2047) {
      abort();
    }
  }
  return 0;
}
