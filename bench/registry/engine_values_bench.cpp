// The value operations in-process on a generated registry: set and query of
// a 16-byte string and of a uint32 on a key at depth 4, and enumeration of
// value 0 and value 4 of a key holding five values. Each call is one
// operation of the engine: a borrowed handle, a transaction, the key query,
// the walk over the key's children.
#include <benchmark/benchmark.h>

#include "regengine.h"
#include "regxml_writer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <string>
#include <unistd.h>

namespace {

const HANDLE kLocalMachine = reinterpret_cast<HANDLE>(uintptr_t{0x80000002u});

// The registry: 10,000 keys, 10 x 10 x 10 x 10 below HKLM, the key a\b\c\d
// for set and query, and a\b\c\e with five values for the enumeration.
class Registry {
public:
  Registry() {
    char dir[] = "/tmp/cvreg-bench-XXXXXX";
    if (!mkdtemp(dir)) {
      std::fprintf(stderr, "no scratch directory\n");
      std::exit(1);
    }
    m_dir = dir;
    setenv("CORVANE_REG_DB_DIR", m_dir.c_str(), 1);
    std::vector<cvtest::RegRow> rows = {cvtest::RegKey("HKEY_CLASSES_ROOT")};
    for (int i = 0; i < 10; i++)
      for (int j = 0; j < 10; j++)
        for (int k = 0; k < 10; k++)
          for (int l = 0; l < 10; l++)
            rows.push_back(cvtest::RegKey("HKEY_LOCAL_MACHINE\\k" + std::to_string(i) + "\\k" +
                                          std::to_string(j) + "\\k" + std::to_string(k) + "\\k" +
                                          std::to_string(l)));
    rows.push_back(cvtest::RegKey("HKEY_LOCAL_MACHINE\\a\\b\\c\\d"));
    const std::string key = "HKEY_LOCAL_MACHINE\\a\\b\\c\\e";
    for (int v = 0; v < 5; v++)
      rows.push_back(cvtest::RegString(key, "value" + std::to_string(v), "0123456789abcde"));
    std::string file = m_dir + "/registry.xml";
    std::ofstream(file) << cvtest::RegistryXml(rows);
    if (RegImportToDb(&file[0]) != 0 || RegInitialize() != 0) {
      std::fprintf(stderr, "the registry did not start\n");
      std::exit(1);
    }
    if (RegOpenKeyExA(kLocalMachine, "a\\b\\c\\d", 0, 0, &m_key) != 0) {
      std::fprintf(stderr, "no benchmark key\n");
      std::exit(1);
    }
  }
  ~Registry() {
    nftw(
        m_dir.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  HANDLE key() const { return m_key; }

private:
  std::string m_dir;
  HANDLE m_key = nullptr;
};

Registry &Reg() {
  static Registry registry;
  return registry;
}

void BM_SetString16(benchmark::State &state) {
  char data[16] = "0123456789abcde";
  Reg();
  for (auto _ : state)
    benchmark::DoNotOptimize(RegSetValueExA(Reg().key(), "bench", 2, data, sizeof(data)));
}
BENCHMARK(BM_SetString16);

void BM_QueryString16(benchmark::State &state) {
  char data[16] = "0123456789abcde";
  RegSetValueExA(Reg().key(), "benchq", 2, data, sizeof(data));
  for (auto _ : state) {
    char out[16];
    UINT32 length = sizeof(out);
    benchmark::DoNotOptimize(RegQueryValueExA(Reg().key(), "benchq", nullptr, out, &length));
  }
}
BENCHMARK(BM_QueryString16);

void BM_SetUint32(benchmark::State &state) {
  UINT32 v = 0x1F;
  Reg();
  for (auto _ : state)
    benchmark::DoNotOptimize(RegSetValueExA(Reg().key(), "number", 1, &v, sizeof(v)));
}
BENCHMARK(BM_SetUint32);

void BM_QueryUint32(benchmark::State &state) {
  UINT32 v = 0x1F;
  RegSetValueExA(Reg().key(), "numberq", 1, &v, sizeof(v));
  for (auto _ : state) {
    UINT32 out = 0;
    UINT32 length = sizeof(out);
    benchmark::DoNotOptimize(RegQueryValueExA(Reg().key(), "numberq", nullptr, &out, &length));
  }
}
BENCHMARK(BM_QueryUint32);

// Value 0 is the first child; value 4 the fifth, so the walk reads four
// more names.
void BM_EnumValue(benchmark::State &state) {
  HANDLE key = nullptr;
  Reg();
  RegOpenKeyExA(kLocalMachine, "a\\b\\c\\e", 0, 0, &key);
  const UINT32 index = static_cast<UINT32>(state.range(0));
  for (auto _ : state) {
    char name[32];
    UINT32 nameLength = sizeof(name);
    char data[32];
    UINT32 dataLength = sizeof(data);
    benchmark::DoNotOptimize(
        RegEnumValueA(key, index, name, &nameLength, nullptr, data, &dataLength));
  }
}
BENCHMARK(BM_EnumValue)->Arg(0)->Arg(4);

} // namespace
