// The module entry of tallis as the component manager loads it: the module
// start and its retry, the classes served, the export list and the
// factories' interface tables.
#include "exports.h"
#include "fresh_child.h"
#include "ks_nameservice.h"
#include "orvik_testhooks.h"
#include "plugin_instance.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// Registers the plug-ins before loading the module, then resolves its entry by name. The handle is
// never closed, so the returned pointer stays usable until the process ends. A failed load records
// a test failure and gives null, which callers stop on with ASSERT_NE.
PFN_DllGetClassObject Entry() {
  plugintest::UsePlugins({KSTL_SO_PATH, TALLIS_SO_PATH});
  void *handle = dlopen(TALLIS_SO_PATH, RTLD_NOW);
  EXPECT_NE(handle, nullptr) << dlerror();
  return handle == nullptr
             ? nullptr
             : reinterpret_cast<PFN_DllGetClassObject>(dlsym(handle, "DllGetClassObject"));
}

// Standard error of `body`, through a temporary file.
template <class Body> std::string StandardError(Body body) {
  // mkstemp rewrites the X characters in place, so this must be a writable array. The finished
  // name is used again below to reopen and remove the file.
  char path[] = "/tmp/tallis-stderr-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Flushing before the switch sends text buffered earlier to the real standard error. The second
  // flush, before the descriptor is restored, pushes the text of `body` into the file.
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(fd, 2);
  body();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  // A fresh stream reads from the start of the file, while the offset shared by fd and descriptor
  // 2 stood at the end of what was written.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

TEST(module, FailedStartIsReportedAndRetried) {
  InFreshChild([] {
    PFN_DllGetClassObject entry = Entry();
    ASSERT_NE(entry, nullptr);
    // Arms exactly one failure for the class the module needs at its start, so the first entry
    // call fails and the second gets through.
    OrvikTestFailCreations(&CLSID_TolvarKstl, 1, ORVIK_E_NOT_SERVED);
    void *factory = reinterpret_cast<void *>(1);
    UINT32 st = 0;
    const std::string err = StandardError(
        [&] { st = entry(&CLSID_PellorSimpleNameService, &IID_IClassFactory, &factory); });
    EXPECT_EQ(st, 0xC7D90002u) << std::hex << st;
    // The whole captured text is compared, so one more line on standard error would fail the test
    // too.
    EXPECT_EQ(err, "TALLIS -DllGetClassObject- Module initialization failed\n");

    // The next call starts the module.
    factory = nullptr;
    st = entry(&CLSID_PellorSimpleNameService, &IID_IClassFactory, &factory);
    ASSERT_EQ(st, 0u) << std::hex << st;
    ASSERT_NE(factory, nullptr);
    auto *cf = static_cast<ORVIK_IClassFactory *>(factory);
    void *sns = nullptr;
    ASSERT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_ISimpleNameService_2, &sns), 0u);
    EXPECT_EQ(static_cast<ISNS *>(sns)->lpVtbl->Release(static_cast<ISNS *>(sns)), 0u);
    cf->lpVtbl->Release(cf);
  });
}

TEST(module, ClassesAndFactoryTables) {
  InFreshChild([] {
    PFN_DllGetClassObject entry = Entry();
    ASSERT_NE(entry, nullptr);
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(entry(&CLSID_GetHostByNameNsp, &IID_IClassFactory, &out), 0xC7D90002u);

    for (const GUID *clsid : {&CLSID_PellorSimpleNameService, &CLSID_HostToAddressService}) {
      SCOPED_TRACE(clsid == &CLSID_HostToAddressService ? "host-to-address" : "service");
      // Each successful entry call hands out a reference even though both pointers are the same
      // object. The two Release calls at the end of the loop pay them back.
      void *a = nullptr;
      void *b = nullptr;
      ASSERT_EQ(entry(clsid, &IID_IClassFactory, &a), 0u);
      ASSERT_EQ(entry(clsid, &IID_IUnknown, &b), 0u);
      EXPECT_EQ(a, b); // the static factory
      // An interface the factory does not serve refuses the class.
      out = reinterpret_cast<void *>(1);
      EXPECT_EQ(entry(clsid, &IID_ISimpleNameService_2, &out), 0xC7D90002u);

      auto *cf = static_cast<ORVIK_IClassFactory *>(a);
      // The non-null start value gives the null check below its meaning: a refusal that left the
      // pointer untouched would be caught.
      out = reinterpret_cast<void *>(1);
      EXPECT_EQ(cf->lpVtbl->QueryInterface(cf, &IID_ILocalRpc, &out), 0xC7FD0002u);
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(cf->lpVtbl->QueryInterface(cf, &IID_IClassFactory, nullptr), 0xC7FD0004u);
      // Compared relative to what AddRef returned, so the test does not depend on how many
      // references are already held.
      const UINT32 count = cf->lpVtbl->AddRef(cf);
      EXPECT_EQ(cf->lpVtbl->Release(cf), count - 1);
      EXPECT_EQ(cf->lpVtbl->LockServer(cf, TRUE), 0u);
      EXPECT_EQ(cf->lpVtbl->LockServer(cf, FALSE), 0u);
      // No outer object, and an out pointer.
      EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, reinterpret_cast<ORVIK_IUnknown *>(cf),
                                           &IID_IUnknown, &out),
                0xC7FD0004u);
      EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_IUnknown, nullptr), 0xC7FD0004u);
      cf->lpVtbl->Release(cf);
      cf->lpVtbl->Release(cf);
    }
  });
}

TEST(module, ExportsOnlyTheModuleSymbols) {
  const std::set<std::string> exports = plugintest::DynamicExports(TALLIS_SO_PATH);
  if (exports.empty()) {
    GTEST_SKIP() << "nm could not be run";
  }
  // Set equality fails on a missing symbol as well as on an extra one.
  EXPECT_EQ(exports, (std::set<std::string>{"CVCOM_Table", "DllGetClassObject"}));
}

} // namespace
