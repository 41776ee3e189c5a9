// The SLP library binding of lodestar's module start: a missing library, a
// library without one of its calls, a failing first SLPOpen, and the handles
// each operation opens. Tests that need another library path run in a fresh
// process of this program (the loader reads the path only at start).
#include "exports.h"
#include "fresh_child.h"
#include "lodestar_test_support.h"
#include "nsp_contract.h"
#include "orvik_testhooks.h"
#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

using namespace lodestartest;

namespace {

class binding : public cvplugintest::RegistryTest {};

// True when the machine's loader cache holds a real SLP library, which a
// fresh process would find whatever its path says.
bool MachineHasSlpLibrary() {
  // Without ldconfig the shell's error is dropped and the output is empty, which counts as no
  // library found.
  FILE *p = popen("ldconfig -p 2>/dev/null", "r");
  if (p == nullptr) {
    return false;
  }
  char line[512];
  bool found = false;
  // Reads on after a match, so that ldconfig can write all its output before pclose waits for it.
  while (std::fgets(line, sizeof line, p) != nullptr) {
    found = found || std::strstr(line, "libslp.so.1") != nullptr;
  }
  pclose(p);
  return found;
}

// Sized to the ring's full capacity for the snapshot, then cut to the number of records it
// returned.
std::vector<OrvikTestStatusRecord> Ring() {
  std::vector<OrvikTestStatusRecord> records(ORVIK_TEST_STATUS_RING_SIZE);
  records.resize(OrvikTestSnapshotStatusRing(records.data(), records.size()));
  return records;
}

// Counts what the ring holds at this moment, so a test clears the ring first to count only its own
// statuses.
size_t RingCount(KSSTATUS word) {
  size_t n = 0;
  for (const auto &r : Ring()) {
    n += r.word == word ? 1 : 0;
  }
  return n;
}

// Tells the origin of a status by the source path in its record, whatever the status word is.
size_t RingEntriesFromLodestar() {
  size_t n = 0;
  for (const auto &r : Ring()) {
    n += std::strstr(r.file, "plugins/lodestar/") != nullptr ? 1 : 0;
  }
  return n;
}

// Asks for the provider interface in each case, which is why callers may cast the result to INSP.
// The result stays null if the call writes nothing to it.
void *Create(const GUID &clsid, KSSTATUS *status) {
  void *out = nullptr;
  *status = OrvikCreateInstance(&clsid, nullptr, &IID_ISimpleNameServiceProvider_3, &out);
  return out;
}

// The module start without a usable library: refused with `startStatus`,
// and every class refused with 0xC7D90002, the start tried again each time.
void ExpectRefusedStart(KSSTATUS startStatus) {
  Load();
  // Drops whatever loading has recorded, so the counts below start from zero.
  OrvikTestClearStatusRing();
  KSSTATUS st = 0;
  EXPECT_EQ(Create(CLSID_PellorLODESTAR, &st), nullptr);
  EXPECT_EQ(st, ORVIK_E_NOT_SERVED) << std::hex << st;
  EXPECT_EQ(RingCount(startStatus), 1u);
  EXPECT_EQ(Create(CLSID_OpenLODESTAR, &st), nullptr);
  EXPECT_EQ(st, ORVIK_E_NOT_SERVED) << std::hex << st;
  // A second record of the same status proves that the start ran again for the other class; a
  // remembered failure would leave the count at 1.
  EXPECT_EQ(RingCount(startStatus), 2u);
}

// The library directory has to be in the environment before the process starts, because the loader
// does not look at LD_LIBRARY_PATH again later. Setting it inside the running test would have no
// effect.
#define LODESTAR_FRESH_PROCESS(dir)                                                                \
  CVREG_FRESH_PROCESS({{"LD_LIBRARY_PATH", dir},                                                   \
                       {"CORVANE_MAX_REGIPC_SETUP_TIME", "0"},                                     \
                       {"CV_PLUGIN_NO_REGISTRY", "1"}})

TEST_F(binding, ThePlugInExportsOnlyItsModuleSymbols) {
  const std::set<std::string> exports = plugintest::DynamicExports(LODESTAR_SO_PATH);
  // An empty set means the symbols could not be listed, so the test is skipped rather than failed.
  if (exports.empty()) {
    GTEST_SKIP() << "nm is not available";
  }
  // Compares whole sets, so an additional exported symbol fails the test just as a missing one
  // does.
  EXPECT_EQ(exports, (std::set<std::string>{"CVCOM_Table", "DllGetClassObject"}));
}

TEST_F(binding, WithoutTheLibraryNoClassIsServed) {
  // Only the parent process looks at the loader cache; the fresh process skips the check and goes
  // straight to the test.
  if (!cvregtest::InFreshProcess() && MachineHasSlpLibrary()) {
    GTEST_SKIP() << "the loader cache holds a real libslp.so.1";
  }
  LODESTAR_FRESH_PROCESS(LODESTAR_SLP_EMPTY_DIR);
  SlpFiles files;
  ExpectRefusedStart(Lds(11));
}

TEST_F(binding, ALibraryWithoutSetPropertyIsRefused) {
  if (!cvregtest::InFreshProcess() && MachineHasSlpLibrary()) {
    GTEST_SKIP() << "the loader cache holds a real libslp.so.1";
  }
  LODESTAR_FRESH_PROCESS(LODESTAR_SLP_NOPROP_DIR);
  SlpFiles files;
  ExpectRefusedStart(Lds(11));
  // The status is the same as for a missing library. The absence of any open call shows that the
  // start gave up before it called SLPOpen.
  EXPECT_TRUE(files.Calls("open").empty());
}

TEST_F(binding, TheLibraryOnThePathStartsTheModule) {
  LODESTAR_FRESH_PROCESS(LODESTAR_SLP_DIR);
  SlpFiles files;
  Load();
  OrvikTestClearStatusRing();
  KSSTATUS st = 0;
  auto *pellor = static_cast<INSP *>(Create(CLSID_PellorLODESTAR, &st));
  ASSERT_EQ(st, 0u);
  auto *open = static_cast<INSP *>(Create(CLSID_OpenLODESTAR, &st));
  ASSERT_EQ(st, 0u);
  // The start opened one handle and keeps it.
  EXPECT_EQ(files.Calls("open").size(), 1u);
  EXPECT_TRUE(files.Calls("close").empty());
  // A successful creation builds no status in lodestar.
  EXPECT_EQ(RingEntriesFromLodestar(), 0u);
  pellor->lpVtbl->Release(pellor);
  open->lpVtbl->Release(open);
}

TEST_F(binding, FactoriesOfBothClasses) {
  InFreshChild([] {
    SlpFiles files;
    Load();
    KSSTATUS st = 0;
    // Creating an instance makes the manager load and start the module. It is held to the end of
    // the test, while the entry point is called directly.
    auto *insp = static_cast<INSP *>(Create(CLSID_PellorLODESTAR, &st));
    ASSERT_EQ(st, 0u);
    // The module as the manager loaded it.
    void *module = dlopen(LODESTAR_SO_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    auto entry = reinterpret_cast<PFN_DllGetClassObject>(dlsym(module, "DllGetClassObject"));
    ASSERT_NE(entry, nullptr);
    for (const GUID *clsid : {&CLSID_PellorLODESTAR, &CLSID_OpenLODESTAR}) {
      void *out = nullptr;
      ASSERT_EQ(entry(clsid, &IID_IClassFactory, &out), 0u);
      auto *cf = static_cast<ORVIK_IClassFactory *>(out);
      void *again = nullptr;
      // Must yield the same object as the first request. Each of the two successful requests holds
      // a reference, hence the two releases of cf at the end of the loop.
      EXPECT_EQ(entry(clsid, &IID_IUnknown, &again), 0u);
      EXPECT_EQ(again, out);
      EXPECT_EQ(entry(clsid, &IID_ISimpleNameServiceProvider_3, &again), Lds(2));
      // The variable still held the factory pointer from the call before, so null here proves that
      // a refused request clears its output.
      EXPECT_EQ(again, nullptr);
      EXPECT_EQ(entry(clsid, &IID_IClassFactory, nullptr), Lds(4));
      // A non-null outer object asks for aggregation, which the factory refuses. The factory
      // itself is passed merely to have a valid pointer.
      EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, reinterpret_cast<ORVIK_IUnknown *>(cf),
                                           &IID_IUnknown, &again),
                Lds(4));
      EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_IUnknown, nullptr), Lds(4));
      EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_IClassFactory, &again), Lds(2));
      ASSERT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_IUnknown, &again), 0u);
      auto *made = static_cast<INSP *>(again);
      // The instance's table is its class's: name space 5 serves registration.
      NSPServiceInfo set{};
      set.size = 120;
      // The same request goes to both classes, and the differing status tells which class's table
      // the instance got.
      EXPECT_EQ(made->lpVtbl->NspSetService(made, &set, nullptr, 1, 0),
                clsid == &CLSID_PellorLODESTAR ? Lds(13) : Lds(4));
      // Zero means this was the last reference, so creation handed out exactly one.
      EXPECT_EQ(made->lpVtbl->Release(made), 0u);
      cf->lpVtbl->Release(cf);
      cf->lpVtbl->Release(cf);
    }
    void *out = nullptr;
    EXPECT_EQ(entry(&CLSID_GetHostByNameNsp, &IID_IClassFactory, &out), ORVIK_E_NOT_SERVED);
    dlclose(module);
    insp->lpVtbl->Release(insp);
  });
}

TEST_F(binding, AFailingFirstOpenFailsTheStartWithItsError) {
  InFreshChild([] {
    SlpFiles files;
    // Makes the first SLPOpen of this child fail with -2. The child has to be fresh, since a
    // module that had already started keeps its handle and would not come through the first open
    // again.
    files.Fixture("open-fail-first\t-2\n");
    Load();
    OrvikTestClearStatusRing();
    KSSTATUS st = 0;
    EXPECT_EQ(Create(CLSID_PellorLODESTAR, &st), nullptr);
    EXPECT_EQ(st, ORVIK_E_NOT_SERVED);
    // As a 16-bit value -2 is 0xFFFE, which is the low half of this status: the library's error is
    // carried in the status word.
    EXPECT_EQ(RingCount(0xC7FBFFFE), 1u);
    // The next call starts again, and this time the open succeeds.
    auto *insp = static_cast<INSP *>(Create(CLSID_PellorLODESTAR, &st));
    ASSERT_EQ(st, 0u);
    const auto opens = files.Record();
    ASSERT_GE(opens.size(), 2u);
    EXPECT_EQ(opens[0], (std::vector<std::string>{"open-failed", "-2"}));
    EXPECT_EQ(opens[1], (std::vector<std::string>{"open", "2"}));
    insp->lpVtbl->Release(insp);
  });
}

TEST_F(binding, EveryOperationOpensAndClosesItsOwnHandle) {
  InFreshChild([] {
    SlpFiles files;
    // The tree lookup finds the first URL and then asks for its attributes, which takes the srv
    // and attr rows together. The last row answers the generic lookup and matches only with its
    // type and predicate.
    files.Fixture("srv\tvrxap.tolvar\t-\tservice:vrxap.tolvar:///T1\n"
                  "attr\tservice:vrxap.tolvar:///T1\t(svcaddr-ws=2-1-6-C0000203020C)\n"
                  "srv\tsvc.type\t(a=b)\tservice:svc.type://192.0.2.8/X\n");
    IKstl *k = Load();
    INSP *pellor = NewProvider(CLSID_PellorLODESTAR);
    INSP *open = NewProvider(CLSID_OpenLODESTAR);
    Query tree;
    tree.classId = TreeClass();
    EXPECT_EQ(LookupAll(k, pellor, tree).results.size(), 1u);
    Query generic;
    generic.nameSpace = NS_SLP_GENERIC;
    generic.serviceType = "svc.type";
    generic.predicate = "(a=b)";
    EXPECT_EQ(LookupAll(k, open, generic).results.size(), 1u);

    std::string url = "service:svc.type://192.0.2.8/X";
    NameDescriptor urlDesc{};
    // Descriptors point into the strings instead of owning them, so url and type have to stay
    // alive and unchanged until both NspSetService calls are done.
    urlDesc.pName = url.data();
    urlDesc.nameLength = static_cast<UINT16>(url.size());
    urlDesc.stringType = NAME_STRING_TYPE_8BIT;
    std::string type = "svc.type";
    NameDescriptor typeDesc = urlDesc;
    typeDesc.pName = type.data();
    typeDesc.nameLength = static_cast<UINT16>(type.size());
    NSPServiceInfo set{};
    set.size = 120;
    set.nameSpace = NS_SLP_GENERIC;
    set.pDescServiceInstanceName = &urlDesc;
    NSPServiceClassInfo classInfo{};
    classInfo.pDescServiceClassName = &typeDesc;
    // Operation 1 registers the URL and operation 2 below deregisters it; each has to open a
    // handle of its own.
    EXPECT_EQ(open->lpVtbl->NspSetService(open, &set, &classInfo, 1, 0), 0u);
    EXPECT_EQ(open->lpVtbl->NspSetService(open, &set, &classInfo, 2, 0), 0u);

    std::set<std::string> opened;
    std::set<std::string> closed;
    std::string startHandle;
    size_t operations = 0;
    // Replays the library's calls in the order they were made, so the two sets hold the state at
    // the moment of each call. Field 0 is the call and field 1 its handle.
    for (const auto &line : files.Record()) {
      if (line[0] == "open") {
        // The module start comes before any operation, so the first open in the record is the
        // start's. It is kept out of opened because it is never to be closed or used by an
        // operation.
        if (startHandle.empty()) {
          startHandle = line[1];
        } else {
          opened.insert(line[1]);
        }
      } else if (line[0] == "close") {
        EXPECT_NE(line[1], startHandle) << "the start handle was closed";
        closed.insert(line[1]);
      } else if (line[0] == "bad-handle") {
        ADD_FAILURE() << "a call on a handle that is not open: " << line[1];
      } else {
        ++operations;
        EXPECT_NE(line[1], startHandle) << line[0] << " used the start handle";
        // The handle must have been opened earlier in the record and, by the next check, not yet
        // closed.
        EXPECT_EQ(opened.count(line[1]), 1u) << line[0];
        EXPECT_EQ(closed.count(line[1]), 0u) << line[0];
      }
    }
    // Two searches, one attribute query, a registration and a deregistration.
    EXPECT_EQ(operations, 5u);
    // Equal sets mean that no operation left its handle open.
    EXPECT_EQ(opened, closed);
    pellor->lpVtbl->Release(pellor);
    open->lpVtbl->Release(open);
  });
}

} // namespace
