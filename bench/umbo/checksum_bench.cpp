// Block checksum throughput: the toolkit's word-at-a-time routine against a
// plain byte loop over the same buffer.
#include "umbo/umbo.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace {

// Measures several checksum routines over buffers filled with the same repeatable pattern, so that
// their throughputs can be compared. Each benchmark builds its buffer, and any table its routine
// needs, before the timed loop. The bytes processed are passes times buffer size, which gives a
// rate that does not depend on the chosen length.
std::vector<TKBYTE> makeBuffer(size_t uiSize) {
  std::vector<TKBYTE> buf(uiSize);
  for (size_t i = 0; i < uiSize; ++i) {
    // The cast keeps the low byte: indexes 0, 1 and 2 give 7, 138 and 13 (269 - 256).
    buf[i] = static_cast<TKBYTE>(i * 131 + 7);
  }
  return buf;
}

void BM_FastChecksum(benchmark::State &state) {
  f_initFastCheckSum();
  std::vector<TKBYTE> buf = makeBuffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(f_calcFastChecksum(buf.data(), buf.size(), nullptr, nullptr));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ByteLoopChecksum(benchmark::State &state) {
  std::vector<TKBYTE> buf = makeBuffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    TKUINT uiSum = 0;
    TKUINT uiXor = 0;
    const TKBYTE *p = buf.data();
    // Acts as a compiler barrier in each pass, so the sums cannot be worked out once and reused.
    benchmark::DoNotOptimize(p);
    for (size_t i = 0; i < buf.size(); ++i) {
      uiSum = (uiSum + p[i]) & 0xFF;
      uiXor ^= p[i];
    }
    // The sum lands in bits 16 to 23 and the XOR in bits 0 to 7: bytes 7 and 138 give 0x91 and
    // 0x8D, so 0x91008D.
    benchmark::DoNotOptimize((uiSum << 16) + uiXor);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_PacketChecksum(benchmark::State &state) {
  std::vector<TKBYTE> buf = makeBuffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(f_calcPacketChecksum(buf.data(), buf.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32(benchmark::State &state) {
  if (f_initCRCTable() != TK_OK) {
    state.SkipWithError("no memory for the CRC table");
    return;
  }
  std::vector<TKBYTE> buf = makeBuffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // f_updateCRC continues from the value passed in, so a reset to zero makes every pass do equal
    // work.
    TKUINT32 ui32Crc = 0;
    f_updateCRC(buf.data(), buf.size(), &ui32Crc);
    benchmark::DoNotOptimize(ui32Crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  // Pairs with the f_initCRCTable above, and must come after the last f_updateCRC.
  f_freeCRCTable();
}

// Database block sizes, and a roll-forward log buffer.
BENCHMARK(BM_FastChecksum)->Arg(4096)->Arg(8192)->Arg(65536);
BENCHMARK(BM_ByteLoopChecksum)->Arg(4096)->Arg(8192)->Arg(65536);
BENCHMARK(BM_PacketChecksum)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Crc32)->Arg(64)->Arg(4096);

} // namespace
