// Compression and decompression throughput over 16 MiB of text and of random
// bytes, and the phonetic coder over a word list.
#include "umbo/umbo.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

// Packs a string through the compressing stream and unpacks it through the uncompressing one,
// timing each direction apart. The inputs come from fixed seeds and are built once, on first use,
// so repeated runs see the same bytes. compress() is the timed step of one benchmark and the
// untimed preparation of the other. The metaphone benchmark stands apart: it reads a word list
// from a memory stream, between its own toolkit start-up and shutdown.
constexpr size_t kDataSize = 16 << 20;

// An output that keeps what it is given (capacity reused between runs).
class StringOStream : public IF_OStream {
public:
  RCODE write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) override {
    m_data.append(static_cast<const char *>(pvBuffer), uiBytesToWrite);
    if (puiBytesWritten) {
      *puiBytesWritten = uiBytesToWrite;
    }
    return TK_OK;
  }
  // Closing leaves m_data in place, since compress() collects it afterwards.
  RCODE closeStream() override { return TK_OK; }
  std::string m_data;
};

const std::string &textData() {
  static const std::string text = [] {
    static const char *const words[] = {"the",      "registry", "daemon",     "serves", "keys",
                                        "values",   "through",  "a",          "local",  "socket",
                                        "database", "blocks",   "checkpoint", "of",     "and"};
    std::mt19937 gen(7);
    std::string out;
    while (out.size() < kDataSize) {
      // The divisor must equal the number of entries in words; a larger one would read past the
      // array.
      out += words[gen() % 15];
      out += gen() % 9 ? ' ' : '\n';
    }
    // The loop can overshoot by part of a word, so the text is cut to the exact size.
    out.resize(kDataSize);
    return out;
  }();
  return text;
}

const std::string &randomData() {
  static const std::string data = [] {
    std::mt19937_64 gen(11);
    std::string out(kDataSize, 0);
    // Each step writes eight bytes, so kDataSize must be a multiple of 8; 16 MiB is 2,097,152 such
    // steps.
    for (size_t i = 0; i < kDataSize; i += 8) {
      const uint64_t v = gen();
      for (size_t j = 0; j < 8; j++) {
        // Shifting out the low byte first gives the same data on machines of either byte order.
        out[i + j] = static_cast<char>(v >> (8 * j));
      }
    }
    return out;
  }();
  return data;
}

const std::string &data(int64_t iKind) {
  return iKind ? randomData() : textData();
}

std::string compress(const std::string &in) {
  StringOStream *pDest = f_new StringOStream;
  IF_OStream *pComp = nullptr;
  AmbOpenCompressingOStream(pDest, &pComp);
  pComp->write(in.data(), static_cast<TKUINT>(in.size()), nullptr);
  // The stream is closed before its output is taken, so that the packed data is complete.
  pComp->closeStream();
  pComp->Release();
  // Our own reference keeps pDest alive past the compressor's release, and the result must be
  // moved out before that reference goes too.
  std::string out = std::move(pDest->m_data);
  pDest->Release();
  return out;
}

void BM_Compress(benchmark::State &state) {
  const std::string &in = data(state.range(0));
  size_t uiOut = 0;
  for (auto _ : state) {
    uiOut = compress(in).size();
    benchmark::DoNotOptimize(uiOut);
  }
  state.SetLabel(state.range(0) ? "random" : "text");
  // Packed size over original size, from the last pass: below 1 means the data shrank.
  state.counters["ratio"] = static_cast<double>(uiOut) / static_cast<double>(in.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}

void BM_Uncompress(benchmark::State &state) {
  const std::string &in = data(state.range(0));
  const std::string packed = compress(in);
  // The spare byte makes the read ask for more than the stream yields, so the decoder has to run
  // to the end of its data.
  std::string out(in.size() + 1, 0);
  for (auto _ : state) {
    IF_PosIStream *pSrc = nullptr;
    AmbOpenBufferIStream(packed.data(), static_cast<TKUINT>(packed.size()), &pSrc);
    IF_IStream *pDec = nullptr;
    AmbOpenUncompressingIStream(pSrc, &pDec);
    // Only the local reference goes here; the read below relies on the decompressor holding the
    // source itself.
    pSrc->Release();
    TKUINT uiRead = 0;
    pDec->read(&out[0], static_cast<TKUINT>(out.size()), &uiRead);
    pDec->Release();
    benchmark::DoNotOptimize(uiRead);
  }
  state.SetLabel(state.range(0) ? "random" : "text");
  // Counts unpacked bytes, as BM_Compress does, so the two rates can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}

void BM_Metaphone(benchmark::State &state) {
  umboStartup();
  static const char *const names[] = {"Smith",      "Schmidt",  "Thompson", "Czerny",  "Filipowicz",
                                      "Wasserman",  "Gallegos", "Cabrillo", "Michael", "Knight",
                                      "Jose",       "Xavier",   "van Gogh", "Arnow",   "Schneider",
                                      "Bellocchio", "Caesar",   "Edgar",    "Hugh",    "Tagliaro"};
  std::string list;
  for (int i = 0; i < 50; i++) {
    for (const char *pszName : names) {
      list += pszName;
      list += ' ';
    }
  }
  size_t uiWords = 0;
  for (auto _ : state) {
    // The inner loop uses up the stream, so each pass opens a new one over the same list.
    IF_PosIStream *pStream = nullptr;
    AmbOpenBufferIStream(list.data(), static_cast<TKUINT>(list.size()), &pStream);
    TKUINT uiPrimary = 0;
    TKUINT uiAlternate = 0;
    while (f_getNextMetaphone(pStream, &uiPrimary, &uiAlternate) == TK_OK) {
      benchmark::DoNotOptimize(uiPrimary + uiAlternate);
      // Adds up over all passes, which is why the item count below is not multiplied by the
      // iterations.
      uiWords++;
    }
    pStream->Release();
  }
  state.SetItemsProcessed(static_cast<int64_t>(uiWords));
  umboShutdown();
}

} // namespace

// Argument 0 selects the text and 1 the random bytes, the case that hardly compresses.
BENCHMARK(BM_Compress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Uncompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Metaphone);
