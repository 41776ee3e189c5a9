// The file layer's fault-injection hook costs nothing while it is off: a
// 4 KiB read through a file handle with the hook never switched on, switched
// off again, and (for comparison) counting every call.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "umbo/files/file_seam.h"
#include "umbo/umbo.h"

namespace {

enum HookState { kNeverOn, kSwitchedOff, kCounting };

void readBlocks(benchmark::State &state, HookState eHook) {
  char szDir[] = "/tmp/umbo-hook-bench-XXXXXX";
  if (!mkdtemp(szDir)) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string path = std::string(szDir) + "/bench.01";
  IF_FileSystem *pFs = nullptr;
  IF_FileHdl *pHdl = nullptr;
  if (f_allocFileSystem(&pFs) != TK_OK ||
      pFs->createFile(path.c_str(), TK_OPEN_READ_WRITE, &pHdl) != TK_OK) {
    state.SkipWithError("cannot create the file");
    return;
  }
  static char buf[4096];
  TKUINT uiDone = 0;
  for (TKUINT i = 0; i < 16; i++) {
    pHdl->write(i * 4096, 4096, buf, &uiDone);
  }
  if (eHook == kSwitchedOff) {
    f_fileHookCountPaths();
    f_fileSysCallsReset();
  } else if (eHook == kCounting) {
    f_fileHookCountPaths();
  }
  TKUINT i = 0;
  for (auto _ : state) {
    pHdl->read((i++ & 15) * 4096, 4096, buf, &uiDone);
    benchmark::DoNotOptimize(buf);
  }
  f_fileSysCallsReset();
  pHdl->Release();
  pFs->deleteFile(path.c_str());
  pFs->Release();
  rmdir(szDir);
}

void BM_ReadHookNeverOn(benchmark::State &state) {
  readBlocks(state, kNeverOn);
}
void BM_ReadHookSwitchedOff(benchmark::State &state) {
  readBlocks(state, kSwitchedOff);
}
void BM_ReadHookCounting(benchmark::State &state) {
  readBlocks(state, kCounting);
}

} // namespace

BENCHMARK(BM_ReadHookNeverOn);
BENCHMARK(BM_ReadHookSwitchedOff);
BENCHMARK(BM_ReadHookCounting);
