// Loading plug-ins and making instances: the class table, the folding of
// plug-in answers into manager statuses, duplicate classes, private globals,
// and the test factories that stand in for outside components.
#include "fakes/fake_ids.h"
#include "ks_component.h"
#include "orvik_testhooks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// All cases share one plug-in list. It is set once, before the first creation, because the manager
// refuses a new path after it has loaded.
class loading : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // A missing file in the list is reported and skipped.
    std::string path = std::string(FAKES_DIR) + ":/nonexistent/liborvik-test-missing.so";
    ASSERT_EQ(OrvikTestSetPluginPath(path.c_str()), 0u);
  }

  static KSSTATUS Create(const GUID *clsid, void **out) {
    return OrvikCreateInstance(clsid, nullptr, &IID_IUnknown, out);
  }
};

struct ClassCase {
  const char *name;
  const GUID *clsid;
  KSSTATUS status;
};

// Severity sits in the top two bits and decides the folding. 0x80004002 and 0x80080001 have
// severity 2 and become the manager's 0xC7D90002, while 0xFFFFFFFF and 0xC7A50002 have severity 3
// and come through unchanged.
TEST_F(loading, ClassesGiveTheirStatus) {
  const ClassCase cases[] = {
      {"first of two", &CLSID_FakeA, 0},
      {"second of two", &CLSID_FakeB, 0},
      {"with start and stop", &CLSID_FakeStartStop, 0},
      {"answers 0x80004002", &CLSID_FakeNotServed, 0xC7D90002},
      {"answers 0x80080001", &CLSID_FakeStartFailed, 0xC7D90002},
      {"answers 0xFFFFFFFF", &CLSID_FakeMinusOne, 0xFFFFFFFF},
      {"answers 0xC7A50002", &CLSID_FakeOwnFacility, 0xC7A50002},
      {"in a file without a table", &CLSID_FakeNoTable, 0xC7D90002},
      {"served by nobody", &CLSID_FakeUnknown, 0xC7D90002},
  };
  for (const ClassCase &c : cases) {
    // Starts as a non-null value, so the null check after a failure proves that the manager
    // cleared it.
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(Create(c.clsid, &out), c.status) << c.name;
    if (c.status == 0) {
      ASSERT_NE(out, nullptr) << c.name;
      auto *obj = static_cast<ORVIK_IUnknown *>(out);
      // The caller must hold the only reference; the single Release below then returns 0 and frees
      // the object.
      EXPECT_EQ(obj->cReference, 1u) << c.name;
      EXPECT_EQ(obj->lpVtbl->Release(obj), 0u) << c.name;
    } else {
      EXPECT_EQ(out, nullptr) << c.name;
    }
  }
}

TEST_F(loading, NullOutIsRefused) {
  EXPECT_EQ(OrvikCreateInstance(&CLSID_FakeA, nullptr, &IID_IUnknown, nullptr), 0xC7D90004u);
  // With both the class and out null, the answer is still the one for a null out.
  EXPECT_EQ(OrvikCreateInstance(nullptr, nullptr, &IID_IUnknown, nullptr), 0xC7D90004u);
}

// The two fake_dup modules export the same g_fakeShared, holding 1 and 2. Value 1 for
// CLSID_FakeDup shows that fake_dup1 won the shared class, and value 2 for CLSID_FakeDupOwn2 shows
// that the second module reads its own global and not the first one's.
TEST_F(loading, FirstModuleWinsADuplicateClassAndEachSeesItsOwnGlobal) {
  struct Case {
    const GUID *clsid;
    int value;
  } cases[] = {{&CLSID_FakeDup, 1}, {&CLSID_FakeDupOwn1, 1}, {&CLSID_FakeDupOwn2, 2}};
  for (const Case &c : cases) {
    void *out = nullptr;
    ASSERT_EQ(Create(c.clsid, &out), 0u);
    auto *obj = static_cast<FakeObject *>(out);
    EXPECT_EQ(obj->moduleValue, c.value);
    obj->head.lpVtbl->Release(&obj->head);
  }
}

TEST_F(loading, LoadsOnceAndCountsWhatItDid) {
  void *out = nullptr;
  // Makes sure the plug-ins are loaded whichever cases ran before, so the absolute counts below
  // hold.
  ASSERT_EQ(Create(&CLSID_FakeStartStop, &out), 0u);
  static_cast<ORVIK_IUnknown *>(out)->lpVtbl->Release(static_cast<ORVIK_IUnknown *>(out));
  // fake_answers, fake_dup1, fake_dup2, fake_startstop and fake_two; the
  // file without a table and the missing file are not plug-ins.
  EXPECT_EQ(OrvikTestLoadCount(), 5u);
  // Of the five, only fake_startstop has a DllStart.
  EXPECT_EQ(OrvikTestDllStartCount(), 1u);
  EXPECT_EQ(OrvikTestDllStopCount(), 0u);
  // Compared as a difference, since another case may already have created this class in the same
  // process.
  UINT32 before = OrvikTestCreationCount(&CLSID_FakeStartStop);
  ASSERT_EQ(Create(&CLSID_FakeStartStop, &out), 0u);
  static_cast<ORVIK_IUnknown *>(out)->lpVtbl->Release(static_cast<ORVIK_IUnknown *>(out));
  EXPECT_EQ(OrvikTestCreationCount(&CLSID_FakeStartStop), before + 1);
  EXPECT_EQ(OrvikTestLoadCount(), 5u);
  // The list is fixed once loaded.
  EXPECT_EQ(OrvikTestSetPluginPath("/elsewhere"), 0xC7D90001u);
}

// A stand-in for an outside component, registered in-process.
UINT32 g_standInCreations = 0;
// Returns the address of the requested interface id as the instance, so out alone shows that this
// factory ran and which id reached it. The result is no object and must not be released.
KSSTATUS StandInCreate(ORVIK_IClassFactory *, ORVIK_IUnknown *, const GUID *iid, void **out) {
  ++g_standInCreations;
  *out = const_cast<GUID *>(iid); // any recognisable pointer will do
  return 0;
}
KSSTATUS Unused(ORVIK_IClassFactory *, const GUID *, void **) {
  return 0;
}
UINT32 UnusedCount(ORVIK_IClassFactory *) {
  return 0;
}
KSSTATUS UnusedLock(ORVIK_IClassFactory *, BOOLEAN) {
  return 0;
}
const ORVIK_IClassFactoryVtbl kStandInVtbl = {Unused, UnusedCount, UnusedCount, StandInCreate,
                                              UnusedLock};

TEST_F(loading, TestFactoriesWinOverPluginsAndFailuresCanBeInjected) {
  // A local object, so both registrations are withdrawn below, by registering nullptr, before it
  // goes out of scope.
  ORVIK_IClassFactory standIn{&kStandInVtbl};
  OrvikTestRegisterFactory(&CLSID_SvcCostMgr, &standIn);
  OrvikTestRegisterFactory(&CLSID_FakeA, &standIn);
  void *out = nullptr;
  EXPECT_EQ(OrvikCreateInstance(&CLSID_SvcCostMgr, nullptr, &IID_BadAddrCache, &out), 0u);
  EXPECT_EQ(out, &IID_BadAddrCache);
  EXPECT_EQ(Create(&CLSID_FakeA, &out), 0u);
  EXPECT_EQ(out, &IID_IUnknown);
  EXPECT_EQ(g_standInCreations, 2u);

  OrvikTestFailCreations(&CLSID_SvcCostMgr, 2, 0xC7D90005);
  EXPECT_EQ(OrvikCreateInstance(&CLSID_SvcCostMgr, nullptr, &IID_BadAddrCache, &out), 0xC7D90005u);
  EXPECT_EQ(OrvikCreateInstance(&CLSID_SvcCostMgr, nullptr, &IID_BadAddrCache, &out), 0xC7D90005u);
  EXPECT_EQ(OrvikCreateInstance(&CLSID_SvcCostMgr, nullptr, &IID_BadAddrCache, &out), 0u);

  OrvikTestRegisterFactory(&CLSID_SvcCostMgr, nullptr);
  OrvikTestRegisterFactory(&CLSID_FakeA, nullptr);
  EXPECT_EQ(OrvikCreateInstance(&CLSID_SvcCostMgr, nullptr, &IID_BadAddrCache, &out), 0xC7D90002u);
  EXPECT_EQ(Create(&CLSID_FakeA, &out), 0u); // the plug-in again
  static_cast<ORVIK_IUnknown *>(out)->lpVtbl->Release(static_cast<ORVIK_IUnknown *>(out));
}

TEST_F(loading, ManagerFailuresAreBuiltAndRecorded) {
  OrvikTestClearStatusRing();
  void *out = nullptr;
  EXPECT_EQ(Create(&CLSID_FakeUnknown, &out), 0xC7D90002u);
  OrvikTestStatusRecord rec[8];
  size_t n = OrvikTestSnapshotStatusRing(rec, 8);
  ASSERT_GE(n, 1u);
  // Records come oldest first, so the last one belongs to the Create above. Facility 2009 is
  // 0x7D9, the middle part of 0xC7D90002.
  EXPECT_EQ(rec[n - 1].word, 0xC7D90002u);
  EXPECT_EQ(rec[n - 1].facility, 2009);
}

} // namespace
