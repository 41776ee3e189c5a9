// UTF8ToUCS2 and UTF8ToUCS4 over arbitrary bytes (cut at the first NUL),
// with buffers of exactly the size they ask for and smaller ones: the
// sizes agree, the terminator lands last, and nothing is written or read
// out of bounds. The UTF-16 result is converted back as well.
#include "utf8.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<UCHAR> text(data, data + size);
  text.push_back(0);
  const UCHAR *p = text.data();

  const UINT32 need2 = UTF8ToUCS2(p, nullptr, 0);
  if (need2 < 2 || need2 % 2 != 0) {
    std::abort();
  }
  std::vector<WCHAR> wide(need2 / 2);
  if (UTF8ToUCS2(p, wide.data(), need2) != need2 || wide.back() != 0) {
    std::abort();
  }
  std::vector<WCHAR> small(need2 / 4 + 1);
  if (UTF8ToUCS2(p, small.data(), static_cast<UINT32>(small.size() * 2)) != need2) {
    std::abort();
  }

  const UINT32 need4 = UTF8ToUCS4(p, nullptr, 0);
  if (need4 < 4 || need4 % 4 != 0) {
    std::abort();
  }
  std::vector<UINT32> ucs4(need4 / 4);
  if (UTF8ToUCS4(p, ucs4.data(), need4) != need4 || ucs4.back() != 0) {
    std::abort();
  }
  for (UINT32 c : ucs4) {
    if (c > 0x10FFFF) {
      std::abort();
    }
  }

  const UINT32 back = UTF8FromUCS2(wide.data(), nullptr, 0);
  std::vector<UCHAR> utf8(back);
  if (UTF8FromUCS2(wide.data(), utf8.data(), back) != back || utf8.back() != 0) {
    std::abort();
  }
  (void)IsUtf8Ascii(p);
  for (const UCHAR *q = p; *q != 0; q = UTF8AdvanceCharPtr(q)) {
  }
  return 0;
}
