// portis' module entry: the module start with its failures and retries, the
// class table, the three static factories and the shared object's exports.
#include "exports.h"
#include "fresh_child.h"
#include "orvik_testhooks.h"
#include "plugin_instance.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace {

using portistest::Factory;

// Tests how the module starts, fails, recovers and hands out its factories. The first tests load
// the shared object through the component manager or dlopen, as a client would; the later ones
// call DllGetClassObject in the test program itself, which lets them read the module's globals.
// Failures are injected by refusing a creation of kstl or through g_PortisStartupSeam, and
// StderrCapture collects the lines then written. A call that fails must leave no registration
// behind, so that the same call can succeed afterwards.
const char kKstlLine[] = "PORTIS -InitDriver- Unable to acquire Kstl interface\n";
// Written for every failed start tested here, whereas the line above is added only when kstl could
// not be had.
const char kStartLine[] = "PORTIS -DllGetClassObject- Module initialization failed\n";

// Standard error of this process, kept in a file while the object lives.
class StderrCapture {
public:
  // Flushing before dup2 sends text still buffered to the old target, so it does not end up in the
  // captured file. Redirecting the descriptor rather than the stream also catches writes that
  // bypass this program's stdio.
  StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  // Restore does nothing if Take already ran; otherwise it puts descriptor 2 back before the file
  // is closed.
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  // What was written so far; later writes go to the real standard error.
  std::string Take() {
    // Restoring first flushes pending output into the file, so the read below sees everything.
    Restore();
    std::string text;
    // The redirected descriptor shares its file offset with file_, which therefore stands at the
    // end of the captured text.
    std::rewind(file_);
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
      text.append(buffer, n);
    }
    return text;
  }

private:
  // The value -1 in saved_ marks the work as done, so Take followed by the destructor restores
  // once. The flush must come before dup2, or buffered text would go to the real standard error.
  void Restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  FILE *file_;
  int saved_;
};

// Only whether an entry for PORTIS exists matters; the counters themselves are dropped.
bool PortisRegistered(IKstl *k) {
  kstltest::Counters ignored{};
  return kstltest::FindCounters(k, "PORTIS", &ignored);
}

// Through the shared object as the component manager loads it.
TEST(module, RefusedKstlWritesBothLinesThenTheNextCallStartsAfresh) {
  InFreshChild([] {
    plugintest::UsePlugins({KSTL_SO_PATH, PORTIS_SO_PATH});
    // The test's own instance is created before the failure is armed, so the one refusal is left
    // for portis' request.
    IKstl *k = kstltest::NewInstance("PORTISTEST");
    ASSERT_NE(k, nullptr);
    const KSSTATUS refusal = KsStatusMake(3, KS_FACILITY_PLATFORM, 5);
    OrvikTestFailCreations(&CLSID_TolvarKstl, 1, refusal);

    void *broker = reinterpret_cast<void *>(1);
    StderrCapture capture;
    // The caller sees the general failure value, not the refusal status that kstl's creation was
    // given.
    EXPECT_EQ(
        OrvikCreateInstance(&CLSID_TransportBroker, nullptr, &IID_ITransportBroker_1, &broker),
        0xFFFFFFFFu);
    EXPECT_EQ(capture.Take(), std::string(kKstlLine) + kStartLine);
    EXPECT_EQ(broker, nullptr);
    EXPECT_FALSE(PortisRegistered(k));

    // The armed failure was used up by the first call, so the identical call now runs the start to
    // its end.
    ASSERT_EQ(
        OrvikCreateInstance(&CLSID_TransportBroker, nullptr, &IID_ITransportBroker_1, &broker), 0u);
    ASSERT_NE(broker, nullptr);
    EXPECT_TRUE(PortisRegistered(k));
    EXPECT_EQ(static_cast<ITB *>(broker)->lpVtbl->Release(static_cast<ITB *>(broker)), 0u);
    // The other classes come from the module already started.
    for (const auto &c : {std::make_pair(&CLSID_TCPMapper, &IID_IConnectionTransport_1),
                          std::make_pair(&CLSID_UDPMapper, &IID_IConnectionLessTransport_1)}) {
      ORVIK_IUnknown *instance = nullptr;
      ASSERT_EQ(
          OrvikCreateInstance(c.first, nullptr, c.second, reinterpret_cast<void **>(&instance)),
          0u);
      EXPECT_EQ(instance->lpVtbl->Release(instance), 0u);
    }
  });
}

TEST(module, UnknownClassIsRefusedAfterASuccessfulStart) {
  InFreshChild([] {
    plugintest::UsePlugins({KSTL_SO_PATH, PORTIS_SO_PATH});
    ITB *broker = nullptr;
    ASSERT_EQ(OrvikCreateInstance(&CLSID_TransportBroker, nullptr, &IID_ITransportBroker_1,
                                  reinterpret_cast<void **>(&broker)),
              0u);
    // RTLD_NOLOAD returns a handle only if the object is already loaded, which proves that the
    // creation above loaded it. It also adds a reference, which the dlclose below gives back.
    void *handle = dlopen(PORTIS_SO_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << "the manager loaded portis";
    auto getClassObject =
        reinterpret_cast<PFN_DllGetClassObject>(dlsym(handle, "DllGetClassObject"));
    ASSERT_NE(getClassObject, nullptr);
    // The last identifier names an interface, not a class, and is refused like the foreign
    // classes.
    for (const GUID *clsid : {&CLSID_SslCtl, &CLSID_TolvarKstl, &IID_ITransportBroker_1}) {
      void *out = reinterpret_cast<void *>(1);
      EXPECT_EQ(getClassObject(clsid, &IID_IClassFactory, &out), 0xFFFFFFFFu);
    }
    void *out = nullptr;
    EXPECT_EQ(getClassObject(&CLSID_UDPMapper, &IID_IClassFactory, &out), 0u);
    EXPECT_NE(out, nullptr);
    for (const char *name : {"DllRegisterServer", "DllUnregisterServer"}) {
      auto entry = reinterpret_cast<KSSTATUS (*)()>(dlsym(handle, name));
      ASSERT_NE(entry, nullptr) << name;
      EXPECT_EQ(entry(), 0u) << name;
    }
    dlclose(handle);
    broker->lpVtbl->Release(broker);
  });
}

TEST(module, SharedObjectExportsExactlyItsModuleSymbols) {
  // The sets are compared whole, so an extra exported symbol fails the test just as a missing one
  // does.
  std::set<std::string> expected = {"CVCOM_Table", "DllGetClassObject", "DllRegisterServer",
                                    "DllUnregisterServer"};
  EXPECT_EQ(plugintest::DynamicExports(PORTIS_SO_PATH), expected);
}

TEST(module, ClassTableListsTheThreeClasses) {
  ASSERT_TRUE(KsIsEqualGuid(CVCOM_Table[0], &CLSID_TransportBroker));
  ASSERT_TRUE(KsIsEqualGuid(CVCOM_Table[1], &CLSID_TCPMapper));
  ASSERT_TRUE(KsIsEqualGuid(CVCOM_Table[2], &CLSID_UDPMapper));
  // A null pointer ends the table, so a reader can walk it without knowing its length.
  EXPECT_EQ(CVCOM_Table[3], nullptr);
}

// White-box: a failed start step undoes what came before it and releases
// the module's IKstl; the next call runs the whole start again.
class start_step : public ::testing::TestWithParam<int> {};

TEST_P(start_step, FailureUndoesTheStartAndTheNextCallRetries) {
  InFreshChild([step = GetParam()] {
    plugintest::UsePlugins({KSTL_SO_PATH});
    IKstl *k = kstltest::NewInstance("PORTISTEST");
    ASSERT_NE(k, nullptr);
    // The seam is a plain function pointer, so its lambda cannot capture step; a static variable
    // carries the number in instead.
    static int failing;
    failing = step;
    // Other steps get 0 and go ahead. With step 5, for instance, a seam call for 3 or 4 passes and
    // the call for 5 reports the failure.
    g_PortisStartupSeam = [](int s) -> KSSTATUS {
      return s == failing ? KsStatusMake(3, KS_FACILITY_TRANSPORT_BROKER, 5) : 0;
    };
    void *out = reinterpret_cast<void *>(1);
    StderrCapture capture;
    EXPECT_EQ(DllGetClassObject(&CLSID_TransportBroker, &IID_IClassFactory, &out), 0xFFFFFFFFu);
    // Kstl was available this time, so the line about it must be absent.
    EXPECT_EQ(capture.Take(), kStartLine);
    EXPECT_FALSE(g_bInitialized);
    EXPECT_EQ(pIKstl, nullptr);
    EXPECT_FALSE(PortisRegistered(k));
    // The broker's undo left nothing behind.
    EXPECT_EQ(pBrokerInstancePool, nullptr);
    EXPECT_EQ(pTranInterfacePool, nullptr);
    EXPECT_EQ(pNetInterfacePool, nullptr);
    EXPECT_EQ(hBrokerInitMutex, nullptr);
    EXPECT_EQ(hBrokerReportMutex, nullptr);
    EXPECT_EQ(numTranInterfaceObjects, 0u);
    EXPECT_EQ(numProviderObjects, 0u);
    EXPECT_EQ(numNetInterfaceObjects, 0u);

    // With the seam removed, the retry must rebuild what the undo took away, ending with 2
    // transport interfaces and 3 providers.
    g_PortisStartupSeam = nullptr;
    EXPECT_EQ(DllGetClassObject(&CLSID_TransportBroker, &IID_IClassFactory, &out), 0u);
    EXPECT_EQ(out, &iBrokerClassFactory);
    EXPECT_TRUE(g_bInitialized);
    EXPECT_TRUE(PortisRegistered(k));
    EXPECT_EQ(numTranInterfaceObjects, 2u);
    EXPECT_EQ(numProviderObjects, 3u);
  });
}

// The values are the step numbers passed to the seam; each becomes a test name such as step3.
INSTANTIATE_TEST_SUITE_P(module, start_step, ::testing::Values(3, 4, 5, 6),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return "step" + std::to_string(info.param);
                         });

// ---- the three static factories ---------------------------------------------------

struct FactoryCase {
  const char *name;
  const GUID *clsid;
  // The static record itself: its address must come back from DllGetClassObject, and its counters
  // are read directly.
  CFInstance *factory;
  // Goes into the expected status values, so a factory answering with another class's facility
  // fails.
  UINT32 facility;
  const GUID *iid; // the class's own interface
};

void PrintTo(const FactoryCase &c, std::ostream *os) {
  *os << c.name;
}

class factory : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(factory, StaticFactoryAnswersAsTheTableSays) {
  InFreshChild([c = GetParam()] {
    portistest::StartPortis();
    ASSERT_TRUE(g_bInitialized);
    const UINT32 f = c.facility;
    ORVIK_IClassFactory *cf = Factory(c.factory);

    // Through DllGetClassObject, for both interfaces a factory serves.
    for (const GUID *iid : {&IID_IClassFactory, &IID_IUnknown}) {
      void *out = nullptr;
      // The count is compared with its value just before, because the references taken in this
      // loop are not released and the second round starts one higher.
      const UINT32 before = c.factory->cReference;
      EXPECT_EQ(DllGetClassObject(c.clsid, iid, &out), 0u);
      EXPECT_EQ(out, c.factory);
      EXPECT_EQ(c.factory->cReference, before + 1);
    }
    void *out = reinterpret_cast<void *>(1);
    // DllGetClassObject turns any refusal into the same value, while the factory's own
    // QueryInterface below tells codes 2 and 4 apart.
    EXPECT_EQ(DllGetClassObject(c.clsid, &IID_ITolvarKstl_1, &out), 0xFFFFFFFFu);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(DllGetClassObject(c.clsid, &IID_IClassFactory, nullptr), 0xFFFFFFFFu);

    // QueryInterface.
    EXPECT_EQ(cf->lpVtbl->QueryInterface(cf, &IID_IClassFactory, nullptr), KsStatusMake(3, f, 4));
    out = reinterpret_cast<void *>(1);
    // The class's own interface belongs to its instances; the factory refuses it.
    EXPECT_EQ(cf->lpVtbl->QueryInterface(cf, c.iid, &out), KsStatusMake(3, f, 2));
    EXPECT_EQ(out, nullptr);
    const UINT32 count = c.factory->cReference;
    EXPECT_EQ(cf->lpVtbl->QueryInterface(cf, &IID_IUnknown, &out), 0u);
    EXPECT_EQ(out, cf);
    // QueryInterface has already added one reference, so AddRef returns count + 2 and the release
    // after it count + 1.
    EXPECT_EQ(cf->lpVtbl->AddRef(cf), count + 2);
    EXPECT_EQ(cf->lpVtbl->Release(cf), count + 1);

    // LockServer: TRUE raises, anything else lowers.
    const UINT32 locks = c.factory->cLock;
    EXPECT_EQ(cf->lpVtbl->LockServer(cf, TRUE), 0u);
    EXPECT_EQ(cf->lpVtbl->LockServer(cf, TRUE), 0u);
    EXPECT_EQ(c.factory->cLock, locks + 2);
    EXPECT_EQ(cf->lpVtbl->LockServer(cf, FALSE), 0u);
    // The value 2 is non-zero but not TRUE, so it lowers the count: two raises and two lowerings
    // return to the starting value.
    EXPECT_EQ(cf->lpVtbl->LockServer(cf, 2), 0u);
    EXPECT_EQ(c.factory->cLock, locks);

    // CreateInstance.
    ORVIK_IUnknown outer{};
    out = reinterpret_cast<void *>(1);
    // Any outer object is refused with code 4. This one has a null vtable, so a factory that
    // called into it would crash.
    EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, &outer, c.iid, &out), KsStatusMake(3, f, 4));
    EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, c.iid, nullptr), KsStatusMake(3, f, 4));
    out = reinterpret_cast<void *>(1);
    // Creation accepts only the class's own interface here, although a finished instance does
    // answer a query for IID_IUnknown.
    EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_IUnknown, &out), KsStatusMake(3, f, 2));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_IClassFactory, &out),
              KsStatusMake(3, f, 2));
    ASSERT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, c.iid, &out), 0u);
    auto *instance = static_cast<ORVIK_IUnknown *>(out);
    // A new instance carries a single reference, so one release ends it.
    EXPECT_EQ(instance->lpVtbl->Release(instance), 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(
    module, factory,
    ::testing::Values(FactoryCase{"broker", &CLSID_TransportBroker, &iBrokerClassFactory,
                                  KS_FACILITY_TRANSPORT_BROKER, &IID_ITransportBroker_1},
                      FactoryCase{"tcp", &CLSID_TCPMapper, &iTcpClassFactory, KS_FACILITY_TCP,
                                  &IID_IConnectionTransport_1},
                      FactoryCase{"udp", &CLSID_UDPMapper, &iUdpClassFactory, KS_FACILITY_UDP,
                                  &IID_IConnectionLessTransport_1}),
    [](const ::testing::TestParamInfo<FactoryCase> &info) { return std::string(info.param.name); });

} // namespace
