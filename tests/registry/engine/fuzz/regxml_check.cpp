// A registry file from outside, through the import's own check before
// anything is made: whatever the bytes, the check ends, stays within the
// input, and its counts and positions agree with what it found. The check
// reads in blocks; the same text handed over in pieces of a few bytes (a
// size the input picks) must give exactly the same findings.
#include "regxmlcheck.h"
#include "umbo/runtime/startup.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The place of a byte offset counted plainly: lines end at LF, or at a CR
// not followed by LF.
void PlainPlace(const std::vector<char> &text, uint64_t offset, uint64_t *pLine,
                uint64_t *pColumn) {
  uint64_t line = 1, start = 0;
  for (uint64_t i = 0; i < offset && i < text.size(); ++i) {
    bool end =
        text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'));
    if (end) {
      ++line;
      start = i + 1;
    }
  }
  *pLine = line;
  *pColumn = offset - start + 1;
}

bool Same(const regengine::XmlCheckResult &a, const regengine::XmlCheckResult &b) {
  if (a.errors != b.errors || a.warnings != b.warnings || a.roots != b.roots || a.keys != b.keys ||
      a.values != b.values || a.findings.size() != b.findings.size())
    return false;
  for (size_t i = 0; i < a.findings.size(); ++i) {
    const auto &x = a.findings[i];
    const auto &y = b.findings[i];
    if (x.error != y.error || x.offset != y.offset || x.line != y.line || x.column != y.column ||
        x.text != y.text || x.keyPath != y.keyPath || x.keyLevels != y.keyLevels ||
        x.inValue != y.inValue || x.valueName != y.valueName)
      return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The check holds a toolkit start-up for its run; one held here for the
  // whole process spares every input a start and a stop.
  static const bool started = umboStartup() == TK_OK;
  if (!started)
    abort();
  // An exact-size copy, so a read past the end is caught.
  std::vector<char> text(data, data + size);
  regengine::XmlCheckResult result;
  regengine::CheckRegistryXml(text.data(), text.size(), result, 8);
  size_t errors = 0, warnings = 0;
  for (const auto &f : result.findings) {
    if (f.offset > size || f.text.empty())
      abort();
    // The key of a finding lies in the text: its path takes at most two
    // bytes a byte of it (a byte read as one character, stored as UTF-8).
    if (f.keyPath.size() > 2 * size || f.keyLevels > size ||
        (f.keyLevels == 0 && !f.keyPath.empty()))
      abort();
    (f.error ? errors : warnings)++;
    uint64_t line = 0, column = 0;
    PlainPlace(text, f.offset, &line, &column);
    if (f.line != line || f.column != column)
      abort();
    regengine::XmlMemorySource again(text.data(), text.size());
    if (!regengine::XmlPositionOf(again, f.offset, &line, &column) || f.line != line ||
        f.column != column)
      abort();
  }
  if (errors > result.errors || warnings > result.warnings || result.findings.size() > 8)
    abort();
  if (result.roots > result.keys || result.readFailed || result.bytes > size)
    abort();
  // No root, no acceptance.
  if (result.roots == 0 && result.errors == 0)
    abort();
  regengine::XmlMemorySource pieces(text.data(), text.size(), size ? 1 + data[0] % 7 : 1);
  regengine::XmlCheckResult cut;
  regengine::CheckRegistryXml(pieces, cut, 8);
  if (!Same(result, cut))
    abort();
  return 0;
}
