// Dotted IPv4 text from outside (host names, SLP URLs): any bytes, cut at
// the first NUL, must parse or be refused without reading past the text.
#include "nsp_common.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<CHAR> text(data, data + size);
  text.push_back('\0');
  PLSockaddr out;
  std::memset(&out, 0, sizeof out);
  ConvertIPStringToSockAddr(text.data(), &out, NSP_DOTTED_BARE);
  return 0;
}
