// Fuzzes the checksums: the word-at-a-time block checksum must equal the
// plain byte loop for any bytes, alignment and split into two pieces, and the
// packet checksum and CRC must agree with their definitions.
#include "umbo/umbo.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool setUp() {
  if (f_initCRCTable() != TK_OK) {
    std::abort();
  }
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
  // The first byte chooses where to split the rest.
  size_t uiCut = size > 1 ? data[0] % size : 0;
  const uint8_t *p = data + 1;
  size_t n = size - 1;
  uiCut = n ? uiCut % (n + 1) : 0;

  TKUINT uiNaiveSum = 0;
  TKUINT uiNaiveXor = 0;
  TKUINT32 ui32Crc = 0;
  for (size_t i = 0; i < n; ++i) {
    uiNaiveSum = (uiNaiveSum + p[i]) & 0xFF;
    uiNaiveXor ^= p[i];
    ui32Crc = (ui32Crc >> 8) ^ gv_pui32CRCTbl[(ui32Crc ^ p[i]) & 0xFF];
  }
  TKUINT32 ui32Expect = static_cast<TKUINT32>((uiNaiveSum << 16) + uiNaiveXor);

  if (f_calcFastChecksum(p, n, nullptr, nullptr) != ui32Expect) {
    std::abort();
  }
  TKUINT uiSum = 0;
  TKUINT uiXor = 0;
  f_calcFastChecksum(p, uiCut, &uiSum, &uiXor);
  if (f_calcFastChecksum(p + uiCut, n - uiCut, &uiSum, &uiXor) != ui32Expect) {
    std::abort();
  }
  TKBYTE ucPacket = f_calcPacketChecksum(p, n);
  if (ucPacket != (uiNaiveXor ? uiNaiveXor : 1)) {
    std::abort();
  }
  TKUINT32 ui32Chained = 0;
  f_updateCRC(p, uiCut, &ui32Chained);
  f_updateCRC(p + uiCut, n - uiCut, &ui32Chained);
  if (ui32Chained != ui32Crc) {
    std::abort();
  }
  return 0;
}
