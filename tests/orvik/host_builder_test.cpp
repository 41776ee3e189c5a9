// A host with its own status builder, as the registry daemon has: it opens
// liborvik RTLD_GLOBAL and reaches the logger by name. Its builder comes
// first in the global scope, so liborvik must never reach the logger through
// the exported builder name, or the two would call each other forever.
#include "ks_component.h"
#include "orvik_testhooks.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

void *g_orvik = nullptr;
int g_hostBuilds = 0;
int g_depth = 0;

using Logger = KSSTATUS (*)(int, int, int, const char *, int, const char *);

Logger MasterLog() {
  return reinterpret_cast<Logger>(dlsym(g_orvik, "corvane_master_log"));
}

} // namespace

// The host's own builder, exported from the executable like the daemon's.
extern "C" KSSTATUS KsStatusBuild_log(int s, int f, int e, const char *F, int L, const char *fc) {
  ++g_hostBuilds;
  if (++g_depth > 3) {
    std::abort(); // recursion: the test fails loudly instead of overflowing the stack
  }
  KSSTATUS word =
      static_cast<UINT32>(s) << 30 | static_cast<UINT32>(f) << 16 | static_cast<UINT32>(e);
  Logger log = g_orvik ? MasterLog() : nullptr;
  KSSTATUS result = log ? log(s, f, e, F, L, fc) : word;
  --g_depth;
  return result;
}

namespace {

TEST(status, HostWithItsOwnBuilderGetsTheWordWithoutRecursion) {
  g_orvik = dlopen(LIBORVIK_PATH, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  ASSERT_NE(g_orvik, nullptr) << dlerror();
  auto clear = reinterpret_cast<void (*)()>(dlsym(g_orvik, "OrvikTestClearStatusRing"));
  auto snapshot = reinterpret_cast<size_t (*)(OrvikTestStatusRecord *, size_t)>(
      dlsym(g_orvik, "OrvikTestSnapshotStatusRing"));
  ASSERT_NE(clear, nullptr);
  ASSERT_NE(snapshot, nullptr);
  clear();

  EXPECT_EQ(KsStatusBuild_log(3, 2033, 1, "regengine", 10, "RegOpenKeyExA"), 0xC7F10001u);
  EXPECT_EQ(g_hostBuilds, 1);
  EXPECT_EQ(MasterLog()(3, 2033, 11, "regengine", 11, "RegQueryValueExA"), 0xC7F1000Bu);
  EXPECT_EQ(g_hostBuilds, 1); // the logger never calls the host's builder

  OrvikTestStatusRecord rec[4];
  ASSERT_EQ(snapshot(rec, 4), 2u);
  EXPECT_EQ(rec[0].word, 0xC7F10001u);
  EXPECT_EQ(rec[1].word, 0xC7F1000Bu);
  EXPECT_STREQ(rec[1].function, "RegQueryValueExA");

  // A manager failure inside liborvik is built by liborvik itself.
  auto create =
      reinterpret_cast<decltype(&OrvikCreateInstance)>(dlsym(g_orvik, "OrvikCreateInstance"));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create(&CLSID_TolvarKstl, nullptr, &IID_ITolvarKstl_1, nullptr), 0xC7D90004u);
  EXPECT_EQ(g_hostBuilds, 1);
}

} // namespace
