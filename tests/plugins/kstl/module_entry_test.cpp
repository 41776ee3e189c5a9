// kstl's module entry: DllGetClassObject with its first-call start-up, the
// two static factories, DllStart's limits and log mask.
#include "kstl_internal.h"
#include "fresh_child.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <syslog.h>

namespace {

// Checks how the module hands out its class factories and what its start-up leaves behind.
// DllGetClassObject starts the module on its first call and then looks up the class, so tests of
// it run in InFreshChild, where nothing has been started yet. The factories are static objects
// whose counts can be read directly beside the calls that change them. Start-up failures are
// injected through a seam, and the status mapping and thread-limit arithmetic are checked as plain
// functions. DllStart is tested apart, as it acts on process-wide limits and the log mask.
ORVIK_IClassFactory *AsFactory(CFInstance *cf) {
  return reinterpret_cast<ORVIK_IClassFactory *>(cf);
}

// The list is circular with InterfaceList as its head, so the walk ends on coming back to the head
// and an empty list gives 0.
UINT32 ListLength() {
  UINT32 n = 0;
  for (LIST_ENTRY *e = InterfaceList.Flink; e != &InterfaceList; e = e->Flink) {
    ++n;
  }
  return n;
}

TEST(module_entry, UnlistedClassIsRefusedAndStartupStillRuns) {
  InFreshChild([] {
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(DllGetClassObject(&CLSID_TCPMapper, &IID_IClassFactory, &out), 0x80004002u);
    // The refusal concerns the class alone: start-up ran first and succeeded, leaving the module
    // ready for a class it does serve.
    EXPECT_TRUE(g_bKstlInitialized);
    EXPECT_NE(pIKstl, nullptr);
    EXPECT_EQ(InterfaceCount, 1u);
    // Later calls refuse it too.
    EXPECT_EQ(DllGetClassObject(&CLSID_UDPMapper, &IID_IClassFactory, &out), 0x80004002u);
  });
}

TEST(module_entry, ServedClassesGiveTheirStaticFactoryWithAReference) {
  InFreshChild([] {
    struct Case {
      const GUID *clsid;
      const GUID *iid;
      CFInstance *factory;
    } cases[] = {
        {&CLSID_TolvarKstl, &IID_IUnknown, &IKstlClassFactory},
        {&CLSID_TolvarKstl, &IID_IClassFactory, &IKstlClassFactory},
        {&CLSID_ObjectManagerDataStore, &IID_IClassFactory, &IOmClassFactory},
    };
    for (const Case &c : cases) {
      // Read afresh for each row, because two rows share a factory and the first has already
      // raised its count.
      UINT32 before = c.factory->cReference;
      void *out = nullptr;
      EXPECT_EQ(DllGetClassObject(c.clsid, c.iid, &out), 0u);
      EXPECT_EQ(out, c.factory);
      EXPECT_EQ(c.factory->cReference, before + 1);
    }
    // An interface the factories do not serve.
    void *out = nullptr;
    EXPECT_EQ(DllGetClassObject(&CLSID_TolvarKstl, &IID_ITolvarKstl_1, &out), 0x80004002u);
    // The refusal clears the caller's pointer, which still held the factory from a successful call
    // only if it was reused; here it must simply stay null.
    EXPECT_EQ(out, nullptr);
    // A NULL out is a failure of another kind.
    EXPECT_EQ(DllGetClassObject(&CLSID_TolvarKstl, &IID_IClassFactory, nullptr), 0x80080001u);
  });
}

struct FactoryCase {
  CFInstance *factory;
  // The facility expected in the factory's statuses; it differs between the two factories while
  // the codes are the same.
  UINT32 facility;
};

class module_entry_factory : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(module_entry_factory, QueryInterfaceAndCreateInstanceRefuseBadArguments) {
  ORVIK_IClassFactory *cf = AsFactory(GetParam().factory);
  const UINT32 f = GetParam().facility;
  // A non-null start value, so the null seen after the refusal must have been written by the call.
  void *out = reinterpret_cast<void *>(1);
  EXPECT_EQ(cf->lpVtbl->QueryInterface(cf, &IID_IUnknown, nullptr), KsStatusMake(3, f, 4));
  EXPECT_EQ(cf->lpVtbl->QueryInterface(cf, &IID_ITolvarKstl_1, &out), KsStatusMake(3, f, 2));
  EXPECT_EQ(out, nullptr);

  ORVIK_IUnknown outer{};
  out = reinterpret_cast<void *>(1);
  // A non-null outer object asks for aggregation, which is refused as a bad argument even though
  // the interface asked for is the one CreateInstance is otherwise given.
  EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, &outer, &IID_ITolvarKstl_1, &out),
            KsStatusMake(3, f, 4));
  EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_ITolvarKstl_1, nullptr),
            KsStatusMake(3, f, 4));
  // The factory itself answers to IID_IUnknown, but it does not create an object for that
  // interface.
  EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_IUnknown, &out), KsStatusMake(3, f, 2));
  EXPECT_EQ(out, nullptr);
}

TEST_P(module_entry_factory, CountsNeverFreeAndLockServerCounts) {
  ORVIK_IClassFactory *cf = AsFactory(GetParam().factory);
  CFInstance *inst = GetParam().factory;
  // If the count is 0 here, refs - 1 wraps to 0xFFFFFFFF in UINT32 and the last AddRef brings it
  // back to 0, so the test holds for any starting count.
  UINT32 refs = inst->cReference;
  EXPECT_EQ(cf->lpVtbl->AddRef(cf), refs + 1);
  EXPECT_EQ(cf->lpVtbl->Release(cf), refs);
  EXPECT_EQ(cf->lpVtbl->Release(cf), refs - 1); // static: nothing is freed, even past 0
  EXPECT_EQ(cf->lpVtbl->AddRef(cf), refs);

  UINT32 locks = inst->cLock;
  EXPECT_EQ(cf->lpVtbl->LockServer(cf, TRUE), 0u);
  EXPECT_EQ(cf->lpVtbl->LockServer(cf, TRUE), 0u);
  EXPECT_EQ(inst->cLock, locks + 2);
  EXPECT_EQ(cf->lpVtbl->LockServer(cf, FALSE), 0u);
  EXPECT_EQ(cf->lpVtbl->LockServer(cf, 7), 0u); // anything but TRUE unlocks
  EXPECT_EQ(inst->cLock, locks);
}

INSTANTIATE_TEST_SUITE_P(both, module_entry_factory,
                         ::testing::Values(FactoryCase{&IKstlClassFactory, 2033},
                                           FactoryCase{&IOmClassFactory, 2042}));

// A failing step leaves the module unstarted; the next call starts it whole,
// and the interface list holds exactly what the count says.
class module_entry_startup : public ::testing::TestWithParam<int> {};

// FailOnce receives nothing but the step number, so the step to break and the failures left are
// kept in globals.
int g_failStep = 0;
int g_failuresLeft = 0;

// Called at the numbered start-up steps. The countdown makes the chosen step fail once and pass on
// the next attempt, with the seam still installed. Step 3 reports code 5 and the others code 1,
// and both must reach the caller as 0x80080001.
KSSTATUS FailOnce(int step) {
  if (step == g_failStep && g_failuresLeft > 0) {
    --g_failuresLeft;
    return step == 3 ? KsStatusMake(3, 2033, 5) : KsStatusMake(3, 2033, 1);
  }
  return 0;
}

TEST_P(module_entry_startup, FailedStepIsRetriedByTheNextCall) {
  InFreshChild([step = GetParam()] {
    g_failStep = step;
    g_failuresLeft = 1;
    g_KstlStartupSeam = FailOnce;
    void *out = nullptr;
    EXPECT_EQ(DllGetClassObject(&CLSID_TolvarKstl, &IID_IClassFactory, &out), 0x80080001u);
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(g_bKstlInitialized);
    EXPECT_EQ(pIKstl, nullptr);
    // Whatever the steps before the failure had registered is taken out again. A leftover entry
    // would make the count 2 after the retry.
    EXPECT_EQ(InterfaceCount, 0u);
    EXPECT_EQ(ListLength(), 0u);

    EXPECT_EQ(DllGetClassObject(&CLSID_TolvarKstl, &IID_IClassFactory, &out), 0u);
    EXPECT_TRUE(g_bKstlInitialized);
    EXPECT_EQ(InterfaceCount, 1u);
    EXPECT_EQ(ListLength(), InterfaceCount);
  });
}

INSTANTIATE_TEST_SUITE_P(steps, module_entry_startup, ::testing::Values(2, 3, 4, 5));

// Code 2 becomes the no-interface result and code 0 success, whatever the facility; the other
// codes listed become 0x80080001.
TEST(module_entry, MapStatusToHresult) {
  struct Case {
    KSSTATUS status;
    UINT32 result;
  } cases[] = {
      {0, 0},
      {KsStatusMake(3, 2033, 2), 0x80004002},
      {KsStatusMake(3, 2042, 2), 0x80004002},
      {KsStatusMake(3, 2033, 1), 0x80080001},
      {KsStatusMake(3, 2033, 4), 0x80080001},
      {KsStatusMake(3, 2033, 0), 0}, // only the code counts
  };
  for (const Case &c : cases) {
    EXPECT_EQ(KstlMapStatusToHresult(c.status), c.result) << std::hex << c.status;
  }
}

// A readable limit loses a fiftieth of itself and then 9, stopping at 0: 100 - 2 - 9 is 89, 9 - 0
// - 9 is 0, and 5 would go negative so it gives 0. An unreadable limit gives 242 whatever value is
// passed.
TEST(module_entry, MaxThreadsTable) {
  struct Case {
    bool readable;
    UINT64 limit;
    UINT64 expected;
  } cases[] = {
      {false, 0, 242}, {true, 100, 89}, {true, 9, 0},
      {true, 5, 0},    {true, 0, 0},    {true, 96357, 96357 - 96357 / 50 - 9},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(KstlComputeMaxThreads(c.readable, c.limit), c.expected) << c.limit;
  }
  // Unlimited leaves no practical limit.
  EXPECT_GT(KstlComputeMaxThreads(true, RLIM_INFINITY), UINT64{1} << 60);
}

TEST(module_entry, DllStartTakesTheLimitOfTheProcess) {
  for (rlim_t limit : {rlim_t{100}, rlim_t{5}}) {
    InFreshChild([limit] {
      struct rlimit rl {
        limit, limit
      };
      // Lowers the hard limit as well, which an unprivileged process cannot raise again, so this
      // must not happen in the test runner itself.
      ASSERT_EQ(setrlimit(RLIMIT_NPROC, &rl), 0);
      EXPECT_EQ(DllStart(), 0u);
      EXPECT_EQ(g_KstlMaxThreads, KstlComputeMaxThreads(true, limit));
    });
  }
  InFreshChild([] {
    struct rlimit rl {
      RLIM_INFINITY, RLIM_INFINITY
    };
    if (setrlimit(RLIMIT_NPROC, &rl) != 0) {
      return; // no right to raise the limit here; the table covers the case
    }
    EXPECT_EQ(DllStart(), 0u);
    EXPECT_GT(g_KstlMaxThreads, UINT64{1} << 60);
  });
}

TEST(module_entry, DllStartSetsTheLogMaskEvenWithoutOpeningTheLog) {
  InFreshChild([] {
    setlogmask(0xff);
    EXPECT_EQ(DllStart(), 0u);
    // setlogmask returns the previous mask, and an argument of 0 reads it without changing it.
    // 0x7f lets through LOG_EMERG to LOG_INFO and blocks LOG_DEBUG.
    EXPECT_EQ(setlogmask(0), 0x7f);
  });
}

TEST(module_entry, DllStopAfterStartReturns) {
  InFreshChild([] {
    EXPECT_EQ(DllStart(), 0u);
    void *out = nullptr;
    EXPECT_EQ(DllGetClassObject(&CLSID_TolvarKstl, &IID_IClassFactory, &out), 0u);
    DllStop();
    EXPECT_TRUE(g_bKstlInitialized); // the stop is final; nothing is undone
  });
}

} // namespace
