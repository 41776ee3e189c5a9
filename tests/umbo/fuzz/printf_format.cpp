// Fuzz target: caller formats through the bounded printf engine. Every
// argument is a pointer to a zero-filled block, which reads safely as any
// conversion's argument (empty texts, numbers, widths); the format may use
// at most as many arguments as are passed.
#include "umbo/umbo.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static TKBYTE zeros[64];
  std::string format(reinterpret_cast<const char *>(data), size);
  format = format.c_str(); // up to the first NUL
  size_t percents = 0;
  for (char c : format) {
    percents += c == '%';
  }
  // Each conversion takes at most three arguments (width, precision, value).
  if (percents > 40) {
    return 0;
  }
  const TKUINT capacity = size ? 1 + data[0] % 200 : 1;
  char *out = static_cast<char *>(malloc(capacity));
  void *z = zeros;
#define Z8 z, z, z, z, z, z, z, z
  TKINT len = f_snprintf(out, capacity, format.c_str(), Z8, Z8, Z8, Z8, Z8, Z8, Z8, Z8, Z8, Z8, Z8,
                         Z8, Z8, Z8, Z8, Z8);
#undef Z8
  if (len < 0 || static_cast<TKUINT>(len) >= capacity || out[len] != 0) {
    abort();
  }
  free(out);
  return 0;
}
