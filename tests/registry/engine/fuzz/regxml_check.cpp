// A registry file from outside, through the import's own check before
// anything is made: whatever the bytes, the check ends, stays within the
// input, and its counts and positions agree with what it found.
#include "regxmlcheck.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so a read past the end is caught.
  std::vector<char> text(data, data + size);
  regengine::XmlCheckResult result;
  regengine::CheckRegistryXml(text.data(), text.size(), result, 8);
  size_t errors = 0, warnings = 0;
  regengine::XmlLines lines(text.data(), text.size());
  for (const auto &f : result.findings) {
    if (f.offset > size || f.text.empty())
      abort();
    (f.error ? errors : warnings)++;
    size_t line = 0, column = 0;
    lines.position(f.offset, &line, &column);
    if (line == 0 || column == 0 || column > size + 1)
      abort();
  }
  if (errors > result.errors || warnings > result.warnings || result.findings.size() > 8)
    abort();
  if (result.roots > result.keys)
    abort();
  // No root, no acceptance.
  if (result.roots == 0 && result.errors == 0)
    abort();
  return 0;
}
