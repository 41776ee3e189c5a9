// Replay driver for fuzz targets in ordinary builds: feeds every file of the
// given corpus folders (or files) to the target, then a fixed, seeded batch of
// generated inputs, so a plain test run catches crashes the fuzzer once found.
// In a libFuzzer build the program keeps libFuzzer's main, and the replay
// runs instead of the fuzzer when the first argument is "--replay".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Each target's own count of generated inputs: the driver compiles once for
// every target, so the count comes from a small file of the target's.
extern const int cvReplayRounds;

namespace {

void runFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

// Every path of paths[0..count), then the generated inputs.
int replayInputs(int count, char **paths) {
  size_t files = 0;
  for (int i = 0; i < count; ++i) {
    std::filesystem::path arg(paths[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto &entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) {
          runFile(entry.path());
          ++files;
        }
      }
    } else if (std::filesystem::is_regular_file(arg)) {
      runFile(arg);
      ++files;
    }
  }
  std::mt19937 gen(12345);
  std::vector<uint8_t> buf;
  // The target's build says how many (cv_add_fuzzer: 2000 unless it asks
  // for fewer).
  const int rounds = cvReplayRounds;
  for (int i = 0; i < rounds; ++i) {
    buf.resize(gen() % 512);
    for (auto &b : buf) {
      b = static_cast<uint8_t>(gen());
    }
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
  }
  std::printf("replayed %zu corpus files and %d generated inputs\n", files, rounds);
  return 0;
}

} // namespace

#ifdef CV_REPLAY_IN_FUZZER
// libFuzzer calls this before it reads its own flags.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  if (*argc >= 2 && std::strcmp((*argv)[1], "--replay") == 0) {
    std::exit(replayInputs(*argc - 2, *argv + 2));
  }
  return 0;
}
#else
int main(int argc, char **argv) {
  return replayInputs(argc - 1, argv + 1);
}
#endif
