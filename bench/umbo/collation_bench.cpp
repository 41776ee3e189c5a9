// Text comparison as a registry lookup does it: a path component, possibly
// with '*', against key names under "caseinsensitive"; and the star-heavy
// components whose retries the comparison remembers.
#include "umbo/umbo.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <string>

namespace {

// Presents a string as a positionable stream, the form in which f_compareUTF8Streams takes its two
// operands. runCompare wraps the name and the component in fresh streams on each pass, because a
// comparison moves their positions. The benchmarks differ only in the pair of strings they hand to
// it.
class BenchIStream : public IF_PosIStream {
public:
  explicit BenchIStream(const std::string &data) : m_data(data) {}
  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override {
    TKUINT uiLeft = static_cast<TKUINT>(m_data.size() - m_uiPos);
    TKUINT uiCount = uiBytesToRead < uiLeft ? uiBytesToRead : uiLeft;
    if (pvBuffer && uiCount) {
      memcpy(pvBuffer, m_data.data() + m_uiPos, uiCount);
    }
    m_uiPos += uiCount;
    if (puiBytesRead) {
      *puiBytesRead = uiCount;
    }
    // A short read still copies and counts the bytes that were left, then reports the end of the
    // data.
    return uiCount == uiBytesToRead ? TK_OK : TK_ERR_EOF;
  }
  RCODE closeStream() override { return TK_OK; }
  TKUINT64 totalSize() override { return m_data.size(); }
  TKUINT64 remainingSize() override { return m_data.size() - m_uiPos; }
  RCODE positionTo(TKUINT64 ui64Position) override {
    // Clamping to the size keeps m_uiPos from passing the end, where the subtractions for the
    // remaining bytes would wrap round.
    m_uiPos = ui64Position < m_data.size() ? static_cast<TKUINT>(ui64Position) : m_data.size();
    return TK_OK;
  }
  TKUINT64 getCurrPosition() override { return m_uiPos; }

private:
  // Only a reference, so the string must outlive the stream; temporaries passed to runCompare last
  // until that call returns.
  const std::string &m_data;
  TKUINT m_uiPos = 0;
};

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) {
    out += s;
  }
  return out;
}

void runCompare(benchmark::State &state, const std::string &component, const std::string &name) {
  umboStartup();
  for (auto _ : state) {
    BenchIStream in1(name);
    BenchIStream in2(component);
    TKINT iResult;
    // The flag after each stream is true only for the component, the side that may hold '*'.
    RCODE rc = f_compareUTF8Streams(&in1, false, &in2, true, COMPARE_CASE_INSENSITIVE, 0, &iResult);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(iResult);
  }
  umboShutdown();
}

void BM_KeyNameEqual(benchmark::State &state) {
  runCompare(state, "SOFTWARE", "Software");
}
void BM_KeyNameDiffers(benchmark::State &state) {
  runCompare(state, "SOFTWARE", "System");
}
void BM_KeyNameStar(benchmark::State &state) {
  runCompare(state, "Sys*Set", "SystemControlSet");
}
void BM_ManyStars(benchmark::State &state) {
  // With 5 this is "*a*a*a*a*ab" against ten 'a's. The name has no 'b', so the match must fail
  // after the stars have been tried.
  runCompare(state, repeat("*a", static_cast<int>(state.range(0))) + "b",
             std::string(static_cast<size_t>(2 * state.range(0)), 'a'));
}
void BM_LongStarComponent(benchmark::State &state) {
  // 127 stars, 127 'a's and a 'b' make 255 characters, as long as the name, and again cannot
  // match.
  runCompare(state, std::string(127, '*') + std::string(127, 'a') + "b", std::string(255, 'a'));
}

BENCHMARK(BM_KeyNameEqual);
BENCHMARK(BM_KeyNameDiffers);
BENCHMARK(BM_KeyNameStar);
BENCHMARK(BM_ManyStars)->Arg(5)->Arg(20)->Arg(60);
BENCHMARK(BM_LongStarComponent);

} // namespace
