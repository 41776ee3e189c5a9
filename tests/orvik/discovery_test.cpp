// Where the manager looks for plug-ins: the directory liborvik was loaded
// from, or the list in ORVIK_PLUGIN_PATH. The plug-ins load once per
// process, so each case runs in a forked child of a parent that loads none.
#include "fakes/fake_ids.h"
#include "ks_component.h"
#include "orvik_testhooks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

template <class Body> void InChild(Body body) {
  std::fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);
    setenv("KSTL_DO_NOT_OVERWRITE_OPENLOG", "1", 1);
    body();
    std::fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

KSSTATUS Create(const GUID *clsid) {
  void *out = nullptr;
  KSSTATUS st = OrvikCreateInstance(clsid, nullptr, &IID_IUnknown, &out);
  if (st == 0) {
    static_cast<ORVIK_IUnknown *>(out)->lpVtbl->Release(static_cast<ORVIK_IUnknown *>(out));
  }
  return st;
}

// The "*.so" files in liborvik's own directory, liborvik itself left out:
// the plug-ins built so far.
UINT32 PluginsBesideLiborvik() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&OrvikCreateInstance), &info) == 0) {
    return 0;
  }
  std::string dir = info.dli_fname;
  dir.erase(dir.rfind('/'));
  UINT32 count = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0 &&
          name != "liborvik.so") {
        ++count;
      }
    }
    closedir(d);
  }
  return count;
}

TEST(discovery, PluginsBesideLiborvikByDefault) {
  InChild([] {
    unsetenv("ORVIK_PLUGIN_PATH");
    void *k = nullptr;
    EXPECT_EQ(OrvikCreateInstance(&CLSID_TolvarKstl, nullptr, &IID_ITolvarKstl_1, &k), 0u);
    EXPECT_EQ(Create(&CLSID_FakeA), 0xC7D90002u);
    EXPECT_GE(PluginsBesideLiborvik(), 1u); // kstl at least
    EXPECT_EQ(OrvikTestLoadCount(), PluginsBesideLiborvik());
  });
}

TEST(discovery, EnvironmentListReplacesTheDefault) {
  InChild([] {
    std::string list = std::string("/nonexistent:") + FAKES_DIR + "/fake_two.so";
    setenv("ORVIK_PLUGIN_PATH", list.c_str(), 1);
    EXPECT_EQ(Create(&CLSID_FakeA), 0u);
    EXPECT_EQ(Create(&CLSID_TolvarKstl), 0xC7D90002u);
    EXPECT_EQ(OrvikTestLoadCount(), 1u);
  });
}

TEST(discovery, ShutdownBeforeAnyUseLoadsNothing) {
  InChild([] {
    setenv("ORVIK_PLUGIN_PATH", FAKES_DIR, 1);
    OrvikShutdown();
    EXPECT_EQ(Create(&CLSID_FakeA), 0xC7D90001u);
    EXPECT_EQ(OrvikTestLoadCount(), 0u);
    EXPECT_EQ(OrvikTestDllStopCount(), 0u);
  });
}

} // namespace
