// The registry engine in-process through its Reg* functions, on a generated
// registry: 10 x 10 x 10 x 10 keys below HKLM (11,110 keys to depth 4), a
// chain eight keys deep, and one key with 1,000 subkeys.
#include "regengine.h"
#include "registry_db_fixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Times single Reg* calls against one engine that lives for the whole process. Whichever benchmark
// runs first starts it through EnsureEngine, directly or by way of ValueKey or FiveValueKey, and
// later ones reuse it. The key and value benchmarks thus share one registry: values written stay
// there, while the create benchmark removes its leaf in each pass. A setup failure aborts the
// program, since no later benchmark could run.
const HANDLE kHKLM = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x80000002u));

// The inner text goes in verbatim, so it must already be finished key elements, or empty for a
// leaf.
std::string Key(const std::string &name, const std::string &inner) {
  return "<key name=\"" + name + "\" lastwritetime=\"0x1\">" + inner + "</key>\n";
}

// Builds from the innermost level outwards, because a key's element encloses its children. The
// nested loops give 10 + 100 + 1,000 + 10,000 = 11,110 K keys.
std::string GeneratedRegistry() {
  std::string tree;
  for (int a = 0; a < 10; a++) {
    std::string l1;
    for (int b = 0; b < 10; b++) {
      std::string l2;
      for (int c = 0; c < 10; c++) {
        std::string l3;
        for (int d = 0; d < 10; d++) {
          l3 += Key("K" + std::to_string(d), "");
        }
        l2 += Key("K" + std::to_string(c), l3);
      }
      l1 += Key("K" + std::to_string(b), l2);
    }
    tree += Key("K" + std::to_string(a), l1);
  }
  std::string chain;
  // Each pass wraps the chain so far, so counting down leaves C8 innermost and C1 outermost, which
  // gives the path C1\C2 and on to C8.
  for (int depth = 8; depth >= 1; depth--) {
    chain = Key("C" + std::to_string(depth), chain);
  }
  std::string wide;
  for (int i = 999; i >= 0; i--) {
    char name[8];
    snprintf(name, sizeof(name), "W%04d", i);
    wide += Key(name, "");
  }
  return Key("HKEY_LOCAL_MACHINE", tree + chain + Key("Wide", wide) + Key("Scratch", ""));
}

// The engine, started once for the whole program.
void EnsureEngine() {
  // The benchmark library may call one function several times while settling its iteration count;
  // the static initialiser still runs once. The object is never deleted, so the cached handles
  // don't outlive it.
  static regtest::RegistryDb *s_pDb = [] {
    regtest::RegistryDb *pDb = new regtest::RegistryDb;
    if (pDb->create(GeneratedRegistry()) != 0 || pDb->start() != 0) {
      fprintf(stderr, "cannot set up the registry database\n");
      abort();
    }
    return pDb;
  }();
  (void)s_pDb;
}

void BM_OpenClose(benchmark::State &state) {
  EnsureEngine();
  // An argument other than 1 or 4 falls through to the eight-key chain. Below C1 each level holds
  // a single key, whereas the K levels have ten siblings, so depth 8 differs in fan-out too.
  const char *pszPath = state.range(0) == 1   ? "K5"
                        : state.range(0) == 4 ? "K5\\K3\\K7\\K1"
                                              : "C1\\C2\\C3\\C4\\C5\\C6\\C7\\C8";
  for (auto _ : state) {
    HANDLE h = nullptr;
    if (RegOpenKeyExA(kHKLM, pszPath, 0, 0, &h) != 0 || RegCloseKey(h) != 0) {
      state.SkipWithError("open failed");
      break;
    }
  }
}
BENCHMARK(BM_OpenClose)->ArgName("depth")->Arg(1)->Arg(4)->Arg(8);

void BM_CreateDeleteLeaf(benchmark::State &state) {
  EnsureEngine();
  for (auto _ : state) {
    HANDLE h = nullptr;
    UINT32 disposition = 0;
    // Disposition 1 is the registry API's answer for a newly created key, so a leaf left behind
    // stops the run instead of timing a plain open. The delete lets the next pass create again.
    if (RegCreateKeyExA(kHKLM, "Scratch\\Leaf", 0, 0, &h, &disposition) != 0 || disposition != 1 ||
        RegCloseKey(h) != 0 || RegDeleteKeyA(kHKLM, "Scratch\\Leaf") != 0) {
      state.SkipWithError("create or delete failed");
      break;
    }
  }
}
BENCHMARK(BM_CreateDeleteLeaf);

// Enumeration walks from the first child for every index.
void BM_EnumWide(benchmark::State &state) {
  EnsureEngine();
  HANDLE wide = nullptr;
  if (RegOpenKeyExA(kHKLM, "Wide", 0, 0, &wide) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    char name[16];
    // Passed by address, so it is set back to the full buffer size in each pass.
    int len = sizeof(name);
    if (RegEnumKeyExA(wide, static_cast<UINT32>(state.range(0)), name, &len, nullptr) != 0) {
      state.SkipWithError("enumeration failed");
      break;
    }
  }
  RegCloseKey(wide);
}
BENCHMARK(BM_EnumWide)->ArgName("index")->Arg(0)->Arg(999);

// ---- value operations ----

// The key at depth 4 that set and query use, and a key with five values for
// the enumeration (value 0 is its first child, value 4 its fifth).
HANDLE ValueKey() {
  static HANDLE s_key = [] {
    EnsureEngine();
    HANDLE h = nullptr;
    if (RegOpenKeyExA(kHKLM, "K5\\K3\\K7\\K1", 0, 0, &h) != 0) {
      abort();
    }
    return h;
  }();
  return s_key;
}

HANDLE FiveValueKey() {
  static HANDLE s_key = [] {
    EnsureEngine();
    HANDLE h = nullptr;
    // K2 rather than ValueKey's K1, so the values the set and query benchmarks add don't shift the
    // indices enumerated here.
    if (RegOpenKeyExA(kHKLM, "K5\\K3\\K7\\K2", 0, 0, &h) != 0) {
      abort();
    }
    char data[16] = "0123456789abcde";
    // Written from value4 down: value0 goes in last and is the first child, which index 0 relies
    // on.
    for (int i = 4; i >= 0; i--) {
      const std::string name = "value" + std::to_string(i);
      if (RegSetValueExA(h, name.c_str(), 2, data, sizeof(data)) != 0) {
        abort();
      }
    }
    return h;
  }();
  return s_key;
}

// A set is one committed update transaction.
void BM_SetString16(benchmark::State &state) {
  char data[16] = "0123456789abcde";
  HANDLE key = ValueKey();
  for (auto _ : state) {
    // At most the first call adds the value; later ones replace it, so the key doesn't grow with
    // the iteration count.
    benchmark::DoNotOptimize(RegSetValueExA(key, "bench", 2, data, sizeof(data)));
  }
}
BENCHMARK(BM_SetString16);

void BM_QueryString16(benchmark::State &state) {
  char data[16] = "0123456789abcde";
  HANDLE key = ValueKey();
  // Stored untimed under its own name, so the query also works when a filter leaves out
  // BM_SetString16.
  RegSetValueExA(key, "benchq", 2, data, sizeof(data));
  for (auto _ : state) {
    char out[16];
    UINT32 length = sizeof(out);
    benchmark::DoNotOptimize(RegQueryValueExA(key, "benchq", nullptr, out, &length));
  }
}
BENCHMARK(BM_QueryString16);

void BM_SetUint32(benchmark::State &state) {
  UINT32 v = 0x1F;
  HANDLE key = ValueKey();
  for (auto _ : state) {
    benchmark::DoNotOptimize(RegSetValueExA(key, "number", 1, &v, sizeof(v)));
  }
}
BENCHMARK(BM_SetUint32);

void BM_QueryUint32(benchmark::State &state) {
  UINT32 v = 0x1F;
  HANDLE key = ValueKey();
  RegSetValueExA(key, "numberq", 1, &v, sizeof(v));
  for (auto _ : state) {
    UINT32 out = 0;
    UINT32 length = sizeof(out);
    benchmark::DoNotOptimize(RegQueryValueExA(key, "numberq", nullptr, &out, &length));
  }
}
BENCHMARK(BM_QueryUint32);

void BM_EnumValue(benchmark::State &state) {
  HANDLE key = FiveValueKey();
  const UINT32 index = static_cast<UINT32>(state.range(0));
  for (auto _ : state) {
    char name[32];
    UINT32 nameLength = sizeof(name);
    char data[32];
    UINT32 dataLength = sizeof(data);
    if (RegEnumValueA(key, index, name, &nameLength, nullptr, data, &dataLength) != 0) {
      state.SkipWithError("enumeration failed");
      break;
    }
  }
}
BENCHMARK(BM_EnumValue)->ArgName("index")->Arg(0)->Arg(4);

} // namespace
