// Fuzz target: both key-text decoders over arbitrary keys. Byte 0 picks the
// language (Asian when bit 7 is set) and byte 1 the output room; the rest
// is the key, copied into a buffer of exactly its length so that any read
// past it is caught. A decoder may only succeed, call the key damaged or
// say the output is too small.
#include <cstdint>
#include <cstring>
#include <memory>

#include "umbo/umbo.h"

namespace {

const TKUINT kLanguages[8] = {0, 2, 5, 16, 18, 29, 30, 12};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Started once for the whole run, as the engine would.
  static bool bReady = umboStartup() == TK_OK;
  if (!bReady || size < 2 || size > 4096) {
    return 0;
  }
  bool bAsian = (data[0] & 0x80) != 0;
  TKUINT uiLang = kLanguages[data[0] & 7];
  TKUINT uiRoom = (data[1] & 0x80) ? 2u * (data[1] & 0x7F) : 8192;
  TKUINT uiKeyLen = static_cast<TKUINT>(size - 2);
  std::unique_ptr<TKBYTE[]> key(new TKBYTE[uiKeyLen ? uiKeyLen : 1]);
  if (uiKeyLen) {
    memcpy(key.get(), data + 2, uiKeyLen);
  }
  std::unique_ptr<TKUINT16[]> out(new TKUINT16[uiRoom / 2 ? uiRoom / 2 : 1]);
  TKUINT uiOutLen = uiRoom;
  TKUINT uiUnconv = 0;
  bool bTruncated = false;
  bool bFirstSub = false;
  RCODE rc = bAsian ? f_asiaColStr2YCStr(key.get(), uiKeyLen, out.get(), &uiOutLen, &uiUnconv,
                                         &bTruncated, &bFirstSub)
                    : f_colStr2YCStr(key.get(), uiKeyLen, out.get(), &uiOutLen, uiLang, &uiUnconv,
                                     &bTruncated, &bFirstSub);
  if (rc != TK_OK && rc != TK_ERR_DATA_ERROR && rc != TK_ERR_BUFFER_OVERFLOW) {
    __builtin_trap();
  }
  if (rc == TK_OK && (uiOutLen + 2 > uiRoom || out[uiOutLen / 2] != 0)) {
    __builtin_trap();
  }
  return 0;
}
