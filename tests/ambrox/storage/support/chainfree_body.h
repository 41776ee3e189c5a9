// The body of a block-chain-free log packet as a test expects it, written
// from the packet's description (not from the writer): the document id, the
// last chain's start and next addresses and the count, each a number in
// the log's SEN form. Shared by the storage tests of chain freeing and the
// documents layer's tests of the maintenance documents.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_CHAINFREE_BODY_H
#define TESTS_AMBROX_STORAGE_SUPPORT_CHAINFREE_BODY_H

#include "ambrox/ambrox.h"

#include <vector>

namespace chainfree_body {

// A number in the log's SEN form: the leading one bits of the first byte
// count the bytes that follow.
inline std::vector<TKBYTE> sen(TKUINT64 ui64) {
  if (ui64 < 0x80) {
    return {static_cast<TKBYTE>(ui64)};
  }
  // n bytes follow the first, which keeps 7 - n value bits.
  TKUINT uiExtra = 1;
  while (uiExtra < 8 && ui64 >= (1ull << (8 * uiExtra + 7 - uiExtra))) {
    uiExtra++;
  }
  std::vector<TKBYTE> out;
  out.push_back(static_cast<TKBYTE>((0xFF00 >> uiExtra) | (ui64 >> (8 * uiExtra))));
  for (TKUINT ui = uiExtra; ui-- > 0;) {
    out.push_back(static_cast<TKBYTE>(ui64 >> (8 * ui)));
  }
  return out;
}

inline std::vector<TKBYTE> chainFreeBody(TKUINT64 ui64Doc, TKUINT32 ui32Start, TKUINT32 ui32Next,
                                         TKUINT uiCount) {
  std::vector<TKBYTE> out;
  for (TKUINT64 ui64 : {ui64Doc, static_cast<TKUINT64>(ui32Start), static_cast<TKUINT64>(ui32Next),
                        static_cast<TKUINT64>(uiCount)}) {
    const std::vector<TKBYTE> part = sen(ui64);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

} // namespace chainfree_body

#endif // TESTS_AMBROX_STORAGE_SUPPORT_CHAINFREE_BODY_H
