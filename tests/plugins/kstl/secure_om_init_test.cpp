// Setting up a secure object manager: the interface that the access level
// asks the attribute manager for; failures of the manager, of the
// registration and of a context's first pool; sizes and counts refused at
// Initialize or, where the pool refuses them, at the first create; calls
// before Initialize; a second Initialize; the slots the secure manager does
// not offer; and the table an instance serves.
#include "secure_om_test_support.h"

#include <functional>
#include <initializer_list>

namespace {

using namespace scomtest;
using sastandin::Slot;

class secure_om_init : public SecureTest {};

TEST_F(secure_om_init, AccessLevelChoosesTheAttributeInterface) {
  struct Case {
    UINT32 level;
    const GUID *asked; // NULL: refused before any manager is made
  };
  // The top four bits are set aside before the level is judged: 0xF0000003 counts as 3 and is
  // taken, while 0x08000002 keeps bit 27, matches none of 0, 2 and 3, and is refused.
  const Case cases[] = {
      {0, &IID_IPassiveContextAttribute_1},
      {2, &IID_IContextAttribute_1},
      {3, &IID_IContextAttribute_1},
      // The deferred-deletion bits do not choose; they reach the pools.
      {0x10000000, &IID_IPassiveContextAttribute_1},
      {0xF0000003, &IID_IContextAttribute_1},
      {1, nullptr},
      {4, nullptr},
      {0x08000002, nullptr}, // bit 27 belongs to the level
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "level 0x" << std::hex << c.level);
    // Clears the list of asked interfaces, so that the one entry expected below can only come from
    // this row's Initialize.
    sastandin::ResetCounts();
    const UINT32 managers = OrvikTestCreationCount(&CLSID_SecurityAttributeManager);
    ISCOM *sc = NewManager<ISCOM>(IID_ISCObjectManager_1);
    ASSERT_NE(sc, nullptr);
    const KSSTATUS st = sc->lpVtbl->Initialize(sc, &kComponent, sizeof(Rec), 4, c.level, 1,
                                               RecordDelete, nullptr, nullptr, 0);
    const std::vector<GUID> asked = sastandin::AskedInterfaces();
    if (c.asked == nullptr) {
      EXPECT_EQ(st, kBadArgument);
      EXPECT_TRUE(asked.empty());
      EXPECT_EQ(OrvikTestCreationCount(&CLSID_SecurityAttributeManager), managers);
    } else {
      EXPECT_EQ(st, 0u);
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_TRUE(KsIsEqualGuid(&asked[0], c.asked));
      EXPECT_EQ(OrvikTestCreationCount(&CLSID_SecurityAttributeManager), managers + 1);
      // The context's pool takes the whole level, deferred bits included.
      EXPECT_NE(Create(sc, Context(1, c.level), 1, true, true), nullptr);
    }
    // The context is never ended here, so this last release also has to give back the pool that
    // the accepted rows made.
    EXPECT_EQ(sc->lpVtbl->Release(sc), 0u);
  }
}

TEST_F(secure_om_init, FailedInitializeLeavesTheInstanceForAnother) {
  ISCOM_2 *sc = NewManager<ISCOM_2>(IID_ISCObjectManager_2);
  ASSERT_NE(sc, nullptr);
  // NewManager does not enlist the instance as Manager() does. Listed here, it is released by
  // TearDown even if an ASSERT leaves the test early.
  managers_.push_back(sc);
  // The arguments stay the same for every attempt, so a different status can only come from the
  // armed failure or from the state of the instance.
  auto initialize = [sc] {
    return sc->lpVtbl->Initialize(sc, &kComponent, sizeof(Rec), 4, 2, 1, RecordDelete, nullptr,
                                  nullptr, 0);
  };

  // The manager cannot be made: its status.
  OrvikTestFailCreations(&CLSID_SecurityAttributeManager, 1, 0xC0DE0101);
  EXPECT_EQ(initialize(), 0xC0DE0101u);
  // No registration was tried, so Initialize makes the manager first and stops when that fails.
  // The bare 0 works because SetUp reset the call counts.
  EXPECT_EQ(sastandin::Calls(Slot::RegisterAttribute), 0u);

  // The registration fails: its status, and the manager is released.
  sastandin::FailNext(Slot::RegisterAttribute, 0xC0DE0102);
  EXPECT_EQ(initialize(), 0xC0DE0102u);
  EXPECT_EQ(sastandin::LiveInstances(), instancesBefore_);
  EXPECT_EQ(sastandin::Registrations(), registrationsBefore_);

  // Still not initialised.
  UINT32 key = 1;
  // A non-null marker: the check for null below then proves that the refused call cleared the
  // output, not that it left it alone.
  PVOID user = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(sc->lpVtbl->CreateObject(sc, Context(2, 1), &key, SetKey, nullptr, nullptr, 0, 0, 0,
                                     &user, nullptr),
            kBadArgument);
  EXPECT_EQ(user, nullptr);

  ASSERT_EQ(initialize(), 0u);
  // Create drops the creator's reference, but the record stays in its pool and can be found by key
  // 1. The pointer serves only for the comparison below.
  PVOID rec = Create(sc, Context(2, 1), 1, true, true);

  // A second Initialize is refused and the first registration stays: its
  // context still finds its record.
  EXPECT_EQ(initialize(), kAlreadyInitialized);
  EXPECT_EQ(sastandin::Registrations(), registrationsBefore_ + 1);
  EXPECT_EQ(sastandin::LiveInstances(), instancesBefore_ + 1);
  PVOID found = nullptr;
  EXPECT_EQ(sc->lpVtbl->FindObject(sc, Context(2, 1), &key, KeyEquals, 0, 0, &found), 0u);
  EXPECT_EQ(found, rec);
  // A successful FindObject adds a reference, which its caller has to give back.
  EXPECT_EQ(sc->lpVtbl->DecrementReference(sc, found), 0u);
}

TEST_F(secure_om_init, FailedFirstCreateLeavesNoAttribute) {
  struct Case {
    const char *what;
    std::function<void()> arrange;
    KSSTATUS status;
    // Tells how far the create got. Only the attribute failure comes after a pool was made, so the
    // context is looked up first, then the pool is made, then the attribute.
    bool poolMade;
  };
  const Case cases[] = {
      {"the pool cannot be made",
       [] { OrvikTestFailCreations(&CLSID_ObjectManagerDataStore, 1, 0xC0DE0103); }, 0xC0DE0103,
       false},
      {"the attribute cannot be made", [] { sastandin::FailNext(Slot::Create, 0xC0DE0104); },
       0xC0DE0104, true},
      {"the context cannot be looked up", [] { sastandin::FailNext(Slot::Reference, 0xC0DE0105); },
       0xC0DE0105, false},
  };
  // Made before the loop because the manager and its pools share one class id: creating it between
  // a row's snapshot and its check would count as a pool.
  ISCOM_2 *sc = Manager();
  ASSERT_NE(sc, nullptr);
  uintptr_t id = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh id for each row (1, 2, 3), so no pool of an earlier row can serve the create and
    // hide the armed failure.
    const SCHANDLE context = Context(3, ++id);
    const UINT32 pools = OrvikTestCreationCount(&CLSID_ObjectManagerDataStore);
    c.arrange();
    UINT32 key = 1;
    PVOID user = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(sc->lpVtbl->CreateObject(sc, context, &key, SetKey, nullptr, nullptr, 0, 0, 0, &user,
                                       nullptr),
              c.status);
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(OrvikTestCreationCount(&CLSID_ObjectManagerDataStore), pools + (c.poolMade ? 1 : 0));
    EXPECT_EQ(sastandin::LiveAttributes(), attributesBefore_);

    UINT32 mode = 0;
    // The same context works once the failure is spent. KSO_OBJECT_CREATED, not an open, shows
    // that the failed create left no record with key 1.
    EXPECT_NE(Create(sc, context, 1, true, true, &mode), nullptr);
    EXPECT_EQ(mode, KSO_OBJECT_CREATED);
    // Without this the attribute just made would still be live when the next row compares
    // LiveAttributes with the baseline.
    sastandin::EndContext(context);
  }
  // TearDown sees every pool of the failed creates given back.
}

TEST_F(secure_om_init, SizesAndCountsRefusedWhereTheyCannotBeKept) {
  struct Case {
    const char *what;
    const GUID *component;
    UINT32 objectSize;
    UINT32 perBlock;
    UINT32 permBlocks;
    KSSTATUS atInitialize;
    KSSTATUS atFirstCreate; // when Initialize took them
  };
  // The sizes sit on both sides of the 32-bit limit: 0xFFFFFFF0 leaves room for 15 more bytes and
  // is refused at once, 0xFFFFFFE7 leaves room for 24 and gets past Initialize, to be refused by
  // the pool. Likewise 255 records per block pass and 256 do not.
  const Case cases[] = {
      {"no component id", nullptr, 8, 4, 0, kBadArgument, 0},
      {"256 records per block", &kComponent, 8, 256, 0, kBadArgument, 0},
      {"a size that wraps with its header", &kComponent, 0xFFFFFFF0, 4, 0, kBadArgument, 0},
      {"the largest size with its header", &kComponent, 0xFFFFFFE7, 1, 0, 0, kBadArgument},
      {"no records per block", &kComponent, 8, 0, 0, 0, kBadArgument},
      {"more permanent blocks than block ids", &kComponent, 8, 1, 65536, 0, kNoMemory},
      {"255 records per block, 2 permanent blocks", &kComponent, 8, 255, 2, 0, 0},
  };
  uintptr_t id = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sastandin::ResetCounts();
    ISCOM_2 *sc = NewManager<ISCOM_2>(IID_ISCObjectManager_2);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->lpVtbl->Initialize(sc, c.component, c.objectSize, c.perBlock, 0, 1, nullptr,
                                     nullptr, nullptr, c.permBlocks),
              c.atInitialize);
    if (c.atInitialize != 0) {
      // These refusals come before the attribute manager is asked for anything.
      EXPECT_TRUE(sastandin::AskedInterfaces().empty());
    } else {
      PVOID user = reinterpret_cast<PVOID>(1);
      // With no init routine, key or compare routine, the result depends only on whether the
      // context's pool can be made.
      EXPECT_EQ(sc->lpVtbl->CreateObject(sc, Context(4, ++id), nullptr, nullptr, nullptr, nullptr,
                                         0, 0, 0, &user, nullptr),
                c.atFirstCreate);
      if (c.atFirstCreate != 0) {
        EXPECT_EQ(user, nullptr);
        EXPECT_EQ(sastandin::LiveAttributes(), attributesBefore_);
      } else {
        // Gives back the creator's reference; the Release below then takes the pool along with the
        // instance.
        EXPECT_EQ(sc->lpVtbl->DecrementReference(sc, user), 0u);
      }
    }
    EXPECT_EQ(sc->lpVtbl->Release(sc), 0u);
  }
}

TEST_F(secure_om_init, CallsBeforeInitializeAreRefused) {
  ISCOM_2 *sc = NewManager<ISCOM_2>(IID_ISCObjectManager_2);
  ASSERT_NE(sc, nullptr);
  // Nothing reads the record: the calls are refused before that.
  Rec rec{};
  const SCHANDLE c = Context(5, 1);
  UINT32 key = 1;
  UINT32 mode = 0;
  ScanData scan{};
  HANDLE handle = nullptr;
  SCHANDLE context{};
  UINT32 count = 0;
  PVOID user = nullptr;
  struct Call {
    const char *what;
    std::function<KSSTATUS()> call;
    // Set for the calls that return a record through `user`, which must be null after the refusal.
    bool givesUser;
  };
  const auto *v = sc->lpVtbl;
  const Call calls[] = {
      {"CreateObject",
       [&] { return v->CreateObject(sc, c, &key, SetKey, &key, KeyEquals, 0, 0, 0, &user, &mode); },
       true},
      {"ReferenceObjectByHandle",
       [&] { return v->ReferenceObjectByHandle(sc, c, AsHandle(0x01010001), 0, &user); }, true},
      {"FindObject", [&] { return v->FindObject(sc, c, &key, KeyEquals, 0, 0, &user); }, true},
      {"EnumerateObjects",
       [&] { return v->EnumerateObjects(sc, c, &scan, nullptr, nullptr, 0, &user); }, true},
      {"EnumerateObjects of every context",
       [&] { return v->EnumerateObjects(sc, kAllContexts, &scan, nullptr, nullptr, 0, &user); },
       true},
      {"GetObjectStats", [&] { return v->GetObjectStats(sc, c, &count, &count, &count); }, false},
      {"DeleteObject", [&] { return v->DeleteObject(sc, &rec, 0); }, false},
      {"DereferenceObject", [&] { return v->DereferenceObject(sc, &rec, 0); }, false},
      {"GetObjectHandle", [&] { return v->GetObjectHandle(sc, &rec, &handle); }, false},
      {"AcquireObject", [&] { return v->AcquireObject(sc, &rec, 1); }, false},
      {"ReleaseObject", [&] { return v->ReleaseObject(sc, &rec); }, false},
      {"IncrementReference", [&] { return v->IncrementReference(sc, &rec); }, false},
      {"DecrementReference", [&] { return v->DecrementReference(sc, &rec); }, false},
      {"GetObjectSecurityContext", [&] { return v->GetObjectSecurityContext(sc, &rec, &context); },
       false},
  };
  for (const Call &call : calls) {
    SCOPED_TRACE(call.what);
    // Set again before each call: the null left by the previous one would otherwise pass for a
    // cleared output.
    user = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(call.call(), kBadArgument);
    if (call.givesUser) {
      EXPECT_EQ(user, nullptr);
    }
  }
  EXPECT_TRUE(sastandin::AskedInterfaces().empty());
  // Released without a manager to tell; TearDown sees the memory back.
  EXPECT_EQ(sc->lpVtbl->Release(sc), 0u);
}

TEST_F(secure_om_init, UnofferedSlotsAndTheTableAnInstanceServes) {
  ISCOM *sc = NewManager<ISCOM>(IID_ISCObjectManager_1);
  ASSERT_NE(sc, nullptr);
  ASSERT_EQ(sc->lpVtbl->Initialize(sc, &kComponent, sizeof(Rec), 4, 0, 1, RecordDelete, nullptr,
                                   nullptr, 0),
            0u);
  const SCHANDLE c = Context(6, 1);
  PVOID rec = Create(sc, c, 1, true, true);
  PVOID user = reinterpret_cast<PVOID>(1);
  UINT32 mode = 0;
  UINT32 a = 7, b = 7, p = 7;
  EXPECT_EQ(sc->lpVtbl->AllocateObject(sc, &user), kNotOffered);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(sc->lpVtbl->DeallocateObject(sc, rec, 0), kNotOffered);
  // AllocateObject has just cleared it, so the marker is renewed for OpenObject.
  user = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(
      sc->lpVtbl->OpenObject(sc, c, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, &user, &mode),
      kNotOffered);
  EXPECT_EQ(user, nullptr);
  // The ISCOM form takes no context and has no statistics to give; the ISCOM_2 form used below
  // takes one and succeeds.
  EXPECT_EQ(sc->lpVtbl->GetObjectStats(sc, &a, &b, &p), kNoStats);

  // Asking for ISCOM_2 switches the one table of the instance: every holder
  // is served the 17 slots from then on.
  ISCOM *holder = sc;
  EXPECT_EQ(sc->lpVtbl->AddRef(sc), 2u);
  const void *first = sc->lpVtbl;
  ISCOM_2 *sc2 = nullptr;
  ASSERT_EQ(
      sc->lpVtbl->QueryInterface(sc, &IID_ISCObjectManager_2, reinterpret_cast<void **>(&sc2)), 0u);
  EXPECT_EQ(static_cast<void *>(sc2), static_cast<void *>(sc));
  EXPECT_NE(static_cast<const void *>(holder->lpVtbl), first);
  // The holder's static type is still ISCOM, so the cast is needed to call the table it is now
  // served by.
  const auto *now = reinterpret_cast<const ISCOM_2Vtbl *>(holder->lpVtbl);
  EXPECT_EQ(now->GetObjectStats(sc2, c, &a, &b, &p), 0u) << "slot 16 is ISCOM_2's statistics";
  // The one record in use is `rec`: its creator's reference was dropped, but it has not been
  // deleted.
  EXPECT_EQ(b, 1u);

  void *out = reinterpret_cast<void *>(1);
  EXPECT_EQ(sc2->lpVtbl->QueryInterface(sc2, &IID_IUnknown, &out), 0u);
  EXPECT_EQ(static_cast<const void *>(holder->lpVtbl), static_cast<const void *>(now))
      << "IUnknown keeps the table";
  // A refused interface clears the output, adds no reference and leaves the table as it was.
  EXPECT_EQ(sc2->lpVtbl->QueryInterface(sc2, &IID_IObjectManager_1, &out), 0xC7FA0002u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(sc2->lpVtbl->QueryInterface(sc2, &IID_ISCObjectManager_1, &out), 0u);
  // Asking for the first interface again brings back the very same table, so the switch works both
  // ways.
  EXPECT_EQ(static_cast<const void *>(holder->lpVtbl), first);

  // An outer object is refused by the factory.
  out = reinterpret_cast<void *>(1);
  EXPECT_EQ(OrvikCreateInstance(&CLSID_ObjectManagerDataStore,
                                reinterpret_cast<ORVIK_IUnknown *>(sc), &IID_ISCObjectManager_1,
                                &out),
            kBadArgument);
  EXPECT_EQ(out, nullptr);

  // Five references are out: the creation, the AddRef and the three successful QueryInterface
  // calls (ISCOM_2, IUnknown, ISCOM). The refused query and the refused factory call added none,
  // so the releases count 4, 3, 2, 1, 0.
  for (UINT32 left : {4u, 3u, 2u, 1u, 0u}) {
    EXPECT_EQ(sc->lpVtbl->Release(sc), left);
  }
}

} // namespace
