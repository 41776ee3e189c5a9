// A registry file from outside: imported with RegImportToDb, then every key
// and value read through the registry API (enumeration, size probes, reads
// into exact and short buffers, key information), then the registry
// exported again. Whatever the file holds, each call must return a status,
// never crash, hang or read past a buffer.
#include "config.h"
#include "regengine.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The scratch directory, made on first use and removed at exit (a plain
// array: it outlives every destructor that runs at exit).
char scratch[] = "/tmp/cvreg-fuzz-XXXXXX";

std::string Dir() {
  static bool made = [] {
    if (!mkdtemp(scratch))
      std::abort();
    setenv("CORVANE_REG_DB_DIR", scratch, 1);
    std::atexit([] { rmdir(scratch); });
    return true;
  }();
  (void)made;
  return scratch;
}

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *ftw) {
  if (ftw->level > 0)
    remove(path);
  return 0;
}

void ReadValues(HANDLE key) {
  for (UINT32 i = 0; i < 64; i++) {
    UINT32 nameLength = 0;
    UINT32 dataLength = 0;
    UINT32 type = 0;
    if (RegEnumValueA(key, i, nullptr, &nameLength, &type, nullptr, &dataLength) != 0)
      break;
    std::vector<char> name(nameLength ? nameLength : 1);
    std::vector<char> data(dataLength ? dataLength : 1);
    UINT32 n = nameLength;
    UINT32 d = dataLength;
    if (RegEnumValueA(key, i, name.data(), &n, &type, data.data(), &d) != 0)
      continue;
    UINT32 q = dataLength;
    RegQueryValueExA(key, name.data(), &type, data.data(), &q);
    if (dataLength > 0) {
      std::vector<char> shortBuf(dataLength - 1 ? dataLength - 1 : 1);
      q = dataLength - 1;
      RegQueryValueExA(key, name.data(), &type, shortBuf.data(), &q);
    }
  }
}

void Walk(HANDLE key, int depth) {
  UINT32 counts[6] = {};
  UINT64 lwt = 0;
  RegQueryInfoKeyA(key, &counts[0], &counts[1], &counts[2], &counts[3], &counts[4], &counts[5],
                   &lwt);
  ReadValues(key);
  if (depth > 8)
    return;
  for (UINT32 i = 0; i < 64; i++) {
    char name[256];
    int length = sizeof(name);
    if (RegEnumKeyExA(key, i, name, &length, &lwt) != 0)
      break;
    HANDLE sub = nullptr;
    if (RegOpenKeyExA(key, name, 0, 0, &sub) == 0) {
      Walk(sub, depth + 1);
      RegCloseKey(sub);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Without a key element nothing reaches the registry's readers; the
  // importer's own target covers such text.
  if (!memmem(data, size, "<key", 4))
    return 0;
  const std::string file = Dir() + "/in.xml";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  std::vector<char> path(file.begin(), file.end());
  path.push_back('\0');
  if (RegImportToDb(path.data()) == 0 && RegInitialize() == 0) {
    Walk(reinterpret_cast<HANDLE>(uintptr_t{0x80000002u}), 0);
    Walk(reinterpret_cast<HANDLE>(uintptr_t{0x80000000u}), 0);
    std::string out = Dir() + "/out.xml";
    std::vector<char> outPath(out.begin(), out.end());
    outPath.push_back('\0');
    RegExportFromDb(outPath.data());
    regengine::StopEngineAtOnce();
  }
  nftw(Dir().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
