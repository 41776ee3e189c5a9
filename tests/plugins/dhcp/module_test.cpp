// The module entry of dhcp as the component manager loads it: its lines on
// standard error, the start and its retry, the classes served, the export
// list, and the factories' and instances' interface tables.
#include "exports.h"
#include "fresh_child.h"
#include "ks_nameservice.h"
#include "netns.h"
#include "orvik_testhooks.h"
#include "plugin_instance.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// The entry gives this one value both for a class it does not serve and for a start that failed;
// the lines on standard error tell the two apart.
constexpr UINT32 kRefused = 0xFFFFFFFF;

// Chooses the plug-ins before loading dhcp, because the module's start needs kstl from that list.
// The handle is never closed, so the module stays loaded for the rest of the process. On failure
// it returns null with the failure already recorded, and callers must check for null before
// calling.
PFN_DllGetClassObject Entry() {
  plugintest::UsePlugins({KSTL_SO_PATH, PORTIS_SO_PATH, DHCP_SO_PATH});
  void *handle = dlopen(DHCP_SO_PATH, RTLD_NOW);
  EXPECT_NE(handle, nullptr) << dlerror();
  return handle == nullptr
             ? nullptr
             : reinterpret_cast<PFN_DllGetClassObject>(dlsym(handle, "DllGetClassObject"));
}

// Standard error of `body`, through a temporary file.
template <class Body> std::string StandardError(Body body) {
  // Descriptor 2 itself is redirected, not just the stderr stream, so the output is caught however
  // the module writes it. The array must be writable, since mkstemp puts the real name in place of
  // the X's.
  char path[] = "/tmp/dhcp-stderr-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Flushed before the switch so that earlier buffered text does not land in the file; the flush
  // after `body` puts the text it left buffered into the file before descriptor 2 is restored.
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(fd, 2);
  body();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

// Takes a snapshot of the whole ring, cuts the vector to the number of records really copied, then
// counts the matches. Tests clear the ring after loading the module when they need to count from
// zero.
size_t RingEntriesOfFacility(UINT32 facility) {
  std::vector<OrvikTestStatusRecord> records(ORVIK_TEST_STATUS_RING_SIZE);
  records.resize(OrvikTestSnapshotStatusRing(records.data(), records.size()));
  size_t n = 0;
  for (const OrvikTestStatusRecord &r : records) {
    n += static_cast<UINT32>(r.facility) == facility ? 1 : 0;
  }
  return n;
}

TEST(module, EveryCallWritesItsLines) {
  InFreshChild([] {
    PFN_DllGetClassObject entry = Entry();
    ASSERT_NE(entry, nullptr);
    OrvikTestClearStatusRing();
    void *cf = nullptr;
    // A nonzero start value, so that the 0 expected below can only come from the entry.
    UINT32 st = 1;
    std::string err =
        StandardError([&] { st = entry(&CLSID_DhcpDriver, &IID_IClassFactory, &cf); });
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(err, "DHCP -DllGetClassObject- Start\n"
                   "DHCP -PreInitDriver- Start\n"
                   "DHCP -PreInitDriver- End\n"
                   "DHCP -DllGetClassObject- Querying Dhcp Client Factory\n"
                   "DHCP -DllGetClassObject- End\n");
    // A successful start reports nothing.
    EXPECT_EQ(RingEntriesOfFacility(KS_FACILITY_DHCP_CLIENT), 0u);

    // The start has succeeded by now and is not run again, so the PreInitDriver lines are absent
    // from this call and the next.
    err = StandardError([&] { st = entry(&CLSID_PellorDHCPNSP, &IID_IClassFactory, &cf); });
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(err, "DHCP -DllGetClassObject- Start\n"
                   "DHCP -DllGetClassObject- Querying Dhcp Nsp Factory\n"
                   "DHCP -DllGetClassObject- End\n");

    void *out = reinterpret_cast<void *>(1);
    // The broker's class is not one of dhcp's, so no factory is queried and only the first and
    // last lines appear.
    err = StandardError([&] { st = entry(&CLSID_TransportBroker, &IID_IClassFactory, &out); });
    EXPECT_EQ(st, kRefused);
    EXPECT_EQ(err, "DHCP -DllGetClassObject- Start\nDHCP -DllGetClassObject- End\n");
  });
}

TEST(module, FailedStartIsReportedAndRetried) {
  InFreshChild([] {
    PFN_DllGetClassObject entry = Entry();
    ASSERT_NE(entry, nullptr);
    OrvikTestClearStatusRing();
    // Makes just the next creation of kstl fail. The start needs that instance, so the first call
    // below fails and the second finds kstl available again.
    OrvikTestFailCreations(&CLSID_TolvarKstl, 1, ORVIK_E_NOT_SERVED);
    void *cf = nullptr;
    UINT32 st = 0;
    const std::string err =
        StandardError([&] { st = entry(&CLSID_DhcpDriver, &IID_IClassFactory, &cf); });
    EXPECT_EQ(st, kRefused);
    EXPECT_EQ(err, "DHCP -DllGetClassObject- Start\n"
                   "DHCP -PreInitDriver- Start\n"
                   "DHCP -PreInitDriver- Unable to obtain KSTL interface\n"
                   "DHCP -PreInitDriver- End\n"
                   "DHCP -DllGetClassObject- Module pre-initialization failed\n"
                   "DHCP -DllGetClassObject- End\n");
    EXPECT_EQ(RingEntriesOfFacility(KS_FACILITY_DHCP_CLIENT), 1u);

    // A failed start is not remembered as done: the same call now runs it again and succeeds. The
    // count stays at 1, the record of the failure, because success adds none.
    ASSERT_EQ(entry(&CLSID_DhcpDriver, &IID_IClassFactory, &cf), 0u);
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ(RingEntriesOfFacility(KS_FACILITY_DHCP_CLIENT), 1u);
  });
}

TEST(module, FactoryTables) {
  InFreshChild([] {
    PFN_DllGetClassObject entry = Entry();
    ASSERT_NE(entry, nullptr);
    struct Class {
      const GUID *clsid;
      UINT32 facility;
    } classes[] = {{&CLSID_DhcpDriver, KS_FACILITY_DHCP_CLIENT},
                   {&CLSID_PellorDHCPNSP, KS_FACILITY_DHCP_NSP}};
    for (const Class &c : classes) {
      SCOPED_TRACE(c.facility);
      // Severity 3, facility and code are packed into one word: for the client's facility 2035
      // (0x7F3), code 2 gives 0xC7F30002, the value ClientInstanceTable expects in full.
      const KSSTATUS code2 = KsStatusMake(3, c.facility, 2);
      const KSSTATUS code4 = KsStatusMake(3, c.facility, 4);
      void *a = nullptr;
      void *b = nullptr;
      ASSERT_EQ(entry(c.clsid, &IID_IClassFactory, &a), 0u);
      ASSERT_EQ(entry(c.clsid, &IID_IUnknown, &b), 0u);
      EXPECT_EQ(a, b); // the static factory
      void *out = reinterpret_cast<void *>(1);
      EXPECT_EQ(entry(c.clsid, &IID_IDhcpDriver_1, &out), code2);

      auto *cf = static_cast<ORVIK_IClassFactory *>(a);
      // Set to a non-null value first, so that the null found afterwards proves the refused query
      // cleared it.
      out = reinterpret_cast<void *>(1);
      EXPECT_EQ(cf->lpVtbl->QueryInterface(cf, &IID_IDhcpDriver_1, &out), code2);
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(cf->lpVtbl->QueryInterface(cf, &IID_IClassFactory, nullptr), code4);
      // Only the difference is checked, since the factory is static and its absolute count depends
      // on the references already taken.
      const UINT32 count = cf->lpVtbl->AddRef(cf);
      EXPECT_EQ(cf->lpVtbl->Release(cf), count - 1);
      EXPECT_EQ(cf->lpVtbl->LockServer(cf, TRUE), 0u);
      EXPECT_EQ(cf->lpVtbl->LockServer(cf, FALSE), 0u);
      // A non-null outer object asks for aggregation, which is refused with code 4 although the
      // other arguments are valid; the next call gets the same code for a missing result pointer.
      EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, reinterpret_cast<ORVIK_IUnknown *>(cf),
                                           &IID_IUnknown, &out),
                code4);
      EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_IUnknown, nullptr), code4);
      // These two calls give back the references that the entry handed out through `a` and `b`.
      cf->lpVtbl->Release(cf);
      cf->lpVtbl->Release(cf);
    }
    // The provider through the manager, as tallis makes it: the whole table.
    void *out = nullptr;
    ASSERT_EQ(
        OrvikCreateInstance(&CLSID_PellorDHCPNSP, nullptr, &IID_ISimpleNameServiceProvider_3, &out),
        0u);
    auto *provider = static_cast<INSP *>(out);
    const INSPVtbl *table = provider->lpVtbl;
    for (const void *slot : {reinterpret_cast<const void *>(table->QueryInterface),
                             reinterpret_cast<const void *>(table->AddRef),
                             reinterpret_cast<const void *>(table->Release),
                             reinterpret_cast<const void *>(table->NspLookupServiceBegin),
                             reinterpret_cast<const void *>(table->NspLookupServiceNext),
                             reinterpret_cast<const void *>(table->NspLookupServiceEnd),
                             reinterpret_cast<const void *>(table->NspSetService)}) {
      EXPECT_NE(slot, nullptr);
    }
    // The status is code 13 (0xD) of facility 2034 (0x7F2), the provider's own facility and not
    // the client's.
    EXPECT_EQ(table->NspSetService(provider, nullptr, nullptr, 1, 0), 0xC7F2000Du);
    EXPECT_EQ(table->Release(provider), 0u);
  });
}

TEST(module, ClientInstanceTable) {
  nettest::InNetNamespace([] {
    // The entry is not called directly here; Entry() is needed because it chooses the plug-ins
    // from which OrvikCreateInstance makes the client.
    PFN_DllGetClassObject entry = Entry();
    ASSERT_NE(entry, nullptr);
    void *out = nullptr;
    ASSERT_EQ(OrvikCreateInstance(&CLSID_DhcpDriver, nullptr, &IID_IDhcpDriver_1, &out), 0u);
    auto *dhcp = static_cast<IDHCP *>(out);
    void *same = nullptr;
    EXPECT_EQ(dhcp->lpVtbl->QueryInterface(dhcp, &IID_IUnknown, &same), 0u);
    EXPECT_EQ(same, dhcp);
    EXPECT_EQ(dhcp->lpVtbl->QueryInterface(dhcp, &IID_IDhcpDriver_1, &same), 0u);
    same = reinterpret_cast<void *>(1);
    EXPECT_EQ(dhcp->lpVtbl->QueryInterface(dhcp, &IID_IClassFactory, &same), 0xC7F30002u);
    EXPECT_EQ(same, nullptr);
    EXPECT_EQ(dhcp->lpVtbl->QueryInterface(dhcp, &IID_IUnknown, nullptr), 0xC7F30004u);
    // Creation counts 1 and the two successful queries make it 3; the failed ones add nothing.
    // AddRef therefore returns 4, and four releases bring the count to 0, after which the pointer
    // must not be used.
    EXPECT_EQ(dhcp->lpVtbl->AddRef(dhcp), 4u);
    EXPECT_EQ(dhcp->lpVtbl->Release(dhcp), 3u);
    EXPECT_EQ(dhcp->lpVtbl->Release(dhcp), 2u);
    EXPECT_EQ(dhcp->lpVtbl->Release(dhcp), 1u);
    EXPECT_EQ(dhcp->lpVtbl->Release(dhcp), 0u);
    // Cancelling a handle that names nothing.
    ASSERT_EQ(OrvikCreateInstance(&CLSID_DhcpDriver, nullptr, &IID_IUnknown, &out), 0u);
    // The cast from the IUnknown result is valid because the instance answers that interface with
    // its own address, as checked above.
    dhcp = static_cast<IDHCP *>(out);
    EXPECT_EQ(dhcp->lpVtbl->CancelGetDhcpInfo(dhcp, reinterpret_cast<HANDLE>(0x1234)), 0xC7F30001u);
    EXPECT_EQ(dhcp->lpVtbl->Release(dhcp), 0u);
  });
}

TEST(module, ExportsOnlyTheModuleSymbols) {
  const std::set<std::string> exports = plugintest::DynamicExports(DHCP_SO_PATH);
  // An empty set means that the tool gave no list, not that the module exports nothing, so the
  // test is skipped instead of failing.
  if (exports.empty()) {
    GTEST_SKIP() << "nm could not be run";
  }
  EXPECT_EQ(exports, (std::set<std::string>{"CVCOM_Table", "DllGetClassObject", "DllRegisterServer",
                                            "DllUnregisterServer"}));
}

TEST(module, ClassTableAndRegistrationEntries) {
  InFreshChild([] {
    // Loaded directly, with no plug-ins chosen and no call of DllGetClassObject: the table and
    // both registration functions must work before the module has been started.
    void *handle = dlopen(DHCP_SO_PATH, RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto *table = static_cast<const GUID *const *>(dlsym(handle, "CVCOM_Table"));
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(KsIsEqualGuid(table[0], &CLSID_DhcpDriver));
    EXPECT_TRUE(KsIsEqualGuid(table[1], &CLSID_PellorDHCPNSP));
    // A null pointer ends the table, so a reader can walk it without a count.
    EXPECT_EQ(table[2], nullptr);
    for (const char *name : {"DllRegisterServer", "DllUnregisterServer"}) {
      auto fn = reinterpret_cast<KSSTATUS (*)()>(dlsym(handle, name));
      ASSERT_NE(fn, nullptr) << name;
      EXPECT_EQ(fn(), 0u) << name;
    }
  });
}

} // namespace
