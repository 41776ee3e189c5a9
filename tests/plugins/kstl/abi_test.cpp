// The shared ABI as every includer sees it, and kstl's shared object as the
// component manager loads it: its exports and every slot of a fresh IKstl.
#include "exports.h"
#include "ks_base.h"
#include "ks_classfactory.h"
#include "ks_component.h"
#include "ks_guids.h"
#include "ks_nameservice.h"
#include "ks_outside.h"
#include "ks_platform.h"
#include "ks_transport.h"
#include "orvik_testhooks.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Checks the identifiers as data, then drives the built shared object through the component
// manager. The fixture keeps no per-test state: it sets the plugin path once, before the first
// test of the suite, and the later OrvikCreateInstance calls rely on that path. Two tests work on
// the GUID constants alone, one reads the export table of the file, and two create instances, call
// through their tables and release them. Each instance's last Release must return 0, so a
// reference left over shows up in the test that took it.
class abi : public ::testing::Test {
protected:
  static void SetUpTestSuite() { OrvikTestSetPluginPath(KSTL_SO_PATH); }
};

// Grouped in the order the count below relies on: 2 base interfaces, 16 classes, 17 further
// interfaces and 1 service class id, 36 in all. The failure message prints positions in this
// array, so the order is also how a clash is looked up.
const GUID *const kIdentifiers[] = {
    &IID_IUnknown,
    &IID_IClassFactory,
    &CLSID_TolvarKstl,
    &CLSID_ObjectManagerDataStore,
    &CLSID_SecurityAttributeManager,
    &CLSID_SecurityContextManager,
    &CLSID_TransportBroker,
    &CLSID_TCPMapper,
    &CLSID_UDPMapper,
    &CLSID_SslCtl,
    &CLSID_SvcCostMgr,
    &CLSID_PellorLODESTAR,
    &CLSID_OpenLODESTAR,
    &CLSID_PellorDHCPNSP,
    &CLSID_DhcpDriver,
    &CLSID_GetHostByNameNsp,
    &CLSID_PellorSimpleNameService,
    &CLSID_HostToAddressService,
    &IID_ITolvarKstl_1,
    &IID_IObjectManager_1,
    &IID_IObjectManager_2,
    &IID_ISCObjectManager_1,
    &IID_ISCObjectManager_2,
    &IID_IContextAttribute_1,
    &IID_IPassiveContextAttribute_1,
    &IID_ITransportBroker_1,
    &IID_IConnectionTransport_1,
    &IID_IConnectionLessTransport_1,
    &IID_BadAddrCache,
    &IID_ISimpleNameServiceProvider_3,
    &IID_IDhcpDriver_1,
    &IID_ISimpleNameService_2,
    &IID_IKernelIoctl,
    &IID_ILocalRpc,
    &IID_IHostToAddress_1,
    &PortisSvcClassId,
};

TEST_F(abi, IdentifiersArePairwiseDistinct) {
  const size_t n = std::size(kIdentifiers);
  // The sum mirrors the groups of the array. An identifier added or dropped there fails here until
  // its group's number is changed too.
  EXPECT_EQ(n, 2u + 16u + 17u + 1u);
  for (size_t i = 0; i < n; ++i) {
    // Starting at i + 1 takes each pair once and never compares an entry with itself, which would
    // be equal: 36 entries give 630 pairs.
    for (size_t j = i + 1; j < n; ++j) {
      EXPECT_FALSE(KsIsEqualGuid(kIdentifiers[i], kIdentifiers[j])) << i << " and " << j;
    }
  }
}

TEST_F(abi, IdentifiersCompareByBytesNotAddress) {
  // The copy has the same bytes at another address, so a comparison of pointers would fail the
  // first check.
  GUID copy = CLSID_TolvarKstl;
  EXPECT_TRUE(KsIsEqualGuid(&copy, &CLSID_TolvarKstl));
  // Flips one bit in the last of the 16 bytes, so a comparison that stops short of the end would
  // still call the two equal.
  copy.Data4[7] ^= 1;
  EXPECT_FALSE(KsIsEqualGuid(&copy, &CLSID_TolvarKstl));
  // NULL on one side must compare unequal instead of being read through.
  EXPECT_FALSE(KsIsEqualGuid(nullptr, &CLSID_TolvarKstl));
  // The imposed values.
  EXPECT_EQ(IID_IUnknown.Data1, 0u);
  EXPECT_EQ(IID_IClassFactory.Data1, 1u);
  EXPECT_EQ(IID_IClassFactory.Data4[0], 0xC0);
  EXPECT_EQ(IID_IClassFactory.Data4[7], 0x46);
}

TEST_F(abi, SharedObjectExportsExactlyItsModuleSymbols) {
  // The sets are compared whole, so a missing symbol and an extra one both fail. A new export has
  // to be added here as well.
  std::set<std::string> expected = {"CVCOM_Table", "DllGetClassObject", "DllStart", "DllStop",
                                    "KsoSystemRelThreadHandleObj"};
  EXPECT_EQ(plugintest::DynamicExports(KSTL_SO_PATH), expected);
}

// Calls slots 0 to 89, mostly with empty arguments, to show that each entry is filled in and sits
// where the table type says. The void slots have no result to check; coming back from the call is
// the test.
TEST_F(abi, EverySlotOfAFreshInstanceIsCallable) {
  IKstl *k = nullptr;
  ASSERT_EQ(OrvikCreateInstance(&CLSID_TolvarKstl, nullptr, &IID_ITolvarKstl_1,
                                reinterpret_cast<void **>(&k)),
            0u);
  ASSERT_NE(k, nullptr);
  const IKstlVtbl *v = k->lpVtbl;

  void *same = nullptr;
  // A successful QueryInterface takes a reference: creation made the count 1, this makes it 2, and
  // AddRef then returns 3.
  EXPECT_EQ(v->QueryInterface(k, &IID_IUnknown, &same), 0u); // slot 0
  EXPECT_EQ(same, k);
  EXPECT_EQ(v->AddRef(k), 3u);  // slot 1
  EXPECT_EQ(v->Release(k), 2u); // slot 2
  // Gives back the second of the two extra references. The one left is the creator's, which keeps
  // the instance alive for the calls below.
  EXPECT_EQ(v->Release(k), 1u);
  v->KsoDebugBreakPoint(k);                                              // slot 11
  v->KsoDebugPrintf(k, const_cast<char *>("abi %d %s"), 12, "printf");   // slot 12
  EXPECT_EQ(v->KsoRegisterModuleName(k, const_cast<char *>("ABI")), 0u); // slot 87
  UINT32 size = 0;
  // With a size of 0 and no buffer the call fails but still stores the size it needs, here 80 * 2
  // + 508 = 668.
  EXPECT_EQ(v->KsoGetGeneralKstlStatistics(k, &size, nullptr), 0xC7F10007u); // slot 88
  EXPECT_EQ(size, 80u * 2 + 508); // kstl's own instance and this one

  // An empty {} argument below is a null pointer or a zero. Slots that get a null handle together
  // with other null arguments are expected to answer kBadHandle, so the handle has to be checked
  // first. Slots that create something or fill a buffer answer kBadArgument.
  const KSSTATUS kBadArgument = 0xC7F10004;
  const KSSTATUS kBadHandle = 0xC7F10003;
  // The registry slots refuse their NULL arguments before the client is
  // reached.
  EXPECT_EQ(v->KsoCloseKey(k, {}), kBadHandle) << "slot 3";
  EXPECT_EQ(v->KsoCreateKey(k, {}, {}, {}), kBadArgument) << "slot 4";
  EXPECT_EQ(v->KsoDeleteKey(k, {}), kBadHandle) << "slot 5";
  EXPECT_EQ(v->KsoEnumerateKey(k, {}, {}, {}, {}, {}), kBadHandle) << "slot 6";
  EXPECT_EQ(v->KsoEnumerateValueKey(k, {}, {}, {}, {}, {}), kBadHandle) << "slot 7";
  EXPECT_EQ(v->KsoOpenKey(k, {}, {}, {}), kBadArgument) << "slot 8";
  EXPECT_EQ(v->KsoQueryValueKey(k, {}, {}, {}, {}, {}), kBadHandle) << "slot 9";
  EXPECT_EQ(v->KsoSetValueKey(k, {}, {}, {}, {}, {}), kBadHandle) << "slot 10";
  // The list slots run out of numeric order because each call builds on the list left by the one
  // before. The entries live on the stack, so nothing has to be freed.
  LIST_ENTRY head, first, second, third;
  v->KsoInitializeListHead(k, &head);                 // slot 13
  v->KsoInsertHeadList(k, &head, &second);            // slot 16
  // The new entry comes before the existing one in the arguments: first goes in ahead of second,
  // giving first, second.
  v->KsoInsertEntryBefore(k, &head, &first, &second); // slot 15
  v->KsoRemoveEntryList(k, &second);                  // slot 19
  // second was unlinked just above, so it can go in again, now after first. With third at the tail
  // the list is first, second, third, which is why the head removal yields first and the tail
  // removal third.
  v->KsoInsertEntryAfter(k, &head, &second, &first);  // slot 14
  v->KsoInsertTailList(k, &head, &third);             // slot 17
  EXPECT_EQ(v->KsoIsListEmpty(k, &head), FALSE) << "slot 18";
  EXPECT_EQ(v->KsoRemoveHeadList(k, &head), &first) << "slot 20";
  EXPECT_EQ(v->KsoRemoveTailList(k, &head), &third) << "slot 21";
  EXPECT_EQ(v->KsoCharUpperBuff(k, {}, {}), kBadArgument) << "slot 22";
  EXPECT_EQ(v->KsoMultiByteToWideChar(k, {}, {}, {}, {}, {}), kBadArgument) << "slot 23";
  EXPECT_EQ(v->KsoWideCharToMultiByte(k, {}, {}, {}, {}, {}), kBadArgument) << "slot 24";
  // A request for 0 bytes yields NULL from both allocators, so there is nothing to free
  // afterwards.
  EXPECT_EQ(v->KsoAllocNonPagedMemory(k, {}), nullptr) << "slot 25";
  EXPECT_EQ(v->KsoAllocPagedMemory(k, {}), nullptr) << "slot 26";
  // Freeing NULL is reported as an error here, unlike the C library's free, which ignores it.
  EXPECT_EQ(v->KsoFreeMemory(k, {}), kBadArgument) << "slot 27";
  EXPECT_EQ(v->KsoAllocTimer(k, {}, {}, {}, {}), kBadArgument) << "slot 28";
  EXPECT_EQ(v->KsoAllocWorkItem(k, {}, {}, {}), kBadArgument) << "slot 29";
  // Cancelling answers with a boolean, not a status: FALSE means no timer was cancelled.
  EXPECT_EQ(v->KsoCancelTimer(k, {}), FALSE) << "slot 30";
  EXPECT_EQ(v->KsoDestroyTimer(k, {}), kBadHandle) << "slot 31";
  EXPECT_EQ(v->KsoDestroyWorkItem(k, {}), kBadHandle) << "slot 32";
  EXPECT_EQ(v->KsoScheduleTimer(k, {}, {}), kBadHandle) << "slot 33";
  EXPECT_EQ(v->KsoScheduleWorkItem(k, {}, {}), kBadHandle) << "slot 34";
  v->KsoSleep(k, {}); // slot 35
  // Lengths are 0 as well as the pointers NULL from here to slot 39, so no memory may be touched.
  EXPECT_EQ(v->KsoCompareMemory(k, {}, {}, {}), 0u) << "slot 36";
  v->KsoCopyMemory(k, {}, {}, {}); // slot 37
  v->KsoFillMemory(k, {}, {}, {}); // slot 38
  v->KsoMoveMemory(k, {}, {}, {}); // slot 39
  EXPECT_EQ(v->KsoStrHash(k, {}, {}), 0u) << "slot 40";
  EXPECT_EQ(v->KsoStrHashW(k, {}, {}), 0u) << "slot 41";
  EXPECT_EQ(v->KsoStrlen(k, {}), 0u) << "slot 42";
  EXPECT_EQ(v->KsoStrlenW(k, {}), 0u) << "slot 43";
  v->KsoZeroMemory(k, {}, {}); // slot 44
  EXPECT_EQ(v->KsoAppendUnicodeStringToString(k, {}, {}), kBadArgument) << "slot 45";
  EXPECT_EQ(v->KsoAppendUnicodeToString(k, {}, {}), kBadArgument) << "slot 46";
  // Two NULL strings compare as -1, not 0, which agrees with the equality slots below answering
  // FALSE for them.
  EXPECT_EQ(v->KsoCompareString(k, {}, {}, {}), -1) << "slot 47";
  EXPECT_EQ(v->KsoCompareUnicodeString(k, {}, {}, {}), -1) << "slot 48";
  v->KsoCopyString(k, {}, {});        // slot 49
  v->KsoCopyUnicodeString(k, {}, {}); // slot 50
  EXPECT_EQ(v->KsoEqualString(k, {}, {}, {}), FALSE) << "slot 51";
  EXPECT_EQ(v->KsoEqualUnicodeString(k, {}, {}, {}), FALSE) << "slot 52";
  v->KsoInitString(k, {}, {});        // slot 53
  v->KsoInitUnicodeString(k, {}, {}); // slot 54
  EXPECT_EQ(v->KsoIntegerToUnicodeString(k, {}, {}, {}), kBadArgument) << "slot 55";
  EXPECT_EQ(v->KsoUnicodeStringToInteger(k, {}, {}, {}), kBadArgument) << "slot 56";
  EXPECT_EQ(v->KsoAcquireLockForReadAccess(k, {}, {}), kBadHandle) << "slot 57";
  EXPECT_EQ(v->KsoAcquireLockForWriteAccess(k, {}, {}), kBadHandle) << "slot 58";
  // The acquire and wait slots must refuse a null handle at once; one that blocked would hang the
  // test.
  EXPECT_EQ(v->KsoAcquireMutex(k, {}), kBadHandle) << "slot 59";
  EXPECT_EQ(v->KsoAcquireSpinLock(k, {}, {}), kBadHandle) << "slot 60";
  EXPECT_EQ(v->KsoAllocEvent(k, {}, {}), kBadArgument) << "slot 61";
  EXPECT_EQ(v->KsoAllocMutex(k, {}, {}), kBadArgument) << "slot 62";
  EXPECT_EQ(v->KsoAllocReadWriteLock(k, {}), kBadArgument) << "slot 63";
  EXPECT_EQ(v->KsoAllocSpinLock(k, {}), kBadArgument) << "slot 64";
  EXPECT_EQ(v->KsoDestroyEvent(k, {}), kBadHandle) << "slot 65";
  EXPECT_EQ(v->KsoDestroyMutex(k, {}), kBadHandle) << "slot 66";
  EXPECT_EQ(v->KsoDestroyReadWriteLock(k, {}), kBadHandle) << "slot 67";
  EXPECT_EQ(v->KsoDestroySpinLock(k, {}), kBadHandle) << "slot 68";
  EXPECT_EQ(v->KsoGetCurrentIrql(k), 0u) << "slot 69";
  // Decrement and increment return the new value, exchange the old one: 5 goes down to 4, the
  // exchange returns 4 and stores 9, and the increment returns 10.
  UINT32 cell = 5;
  EXPECT_EQ(v->KsoInterlockedDecrement(k, &cell), 4u) << "slot 70";
  EXPECT_EQ(v->KsoInterlockedExchange(k, &cell, 9), 4u) << "slot 71";
  EXPECT_EQ(v->KsoInterlockedIncrement(k, &cell), 10u) << "slot 72";
  EXPECT_EQ(v->KsoReleaseMutex(k, {}), kBadHandle) << "slot 73";
  EXPECT_EQ(v->KsoReleaseReadWriteLock(k, {}), kBadHandle) << "slot 74";
  EXPECT_EQ(v->KsoReleaseSpinLock(k, {}, {}), kBadHandle) << "slot 75";
  EXPECT_EQ(v->KsoResetEvent(k, {}, {}), kBadHandle) << "slot 76";
  EXPECT_EQ(v->KsoSignalEvent(k, {}, {}), kBadHandle) << "slot 77";
  EXPECT_EQ(v->KsoWaitForMultipleEvents(k, {}, {}, {}, {}), kBadArgument) << "slot 78";
  EXPECT_EQ(v->KsoWaitForSingleEvent(k, {}, {}), kBadHandle) << "slot 79";
  EXPECT_EQ(v->KsoCreateThread(k, {}, {}, {}, {}), kBadArgument) << "slot 80";
  EXPECT_EQ(v->KsoDestroyThread(k, {}), kBadHandle) << "slot 81";
  v->KsoExitThread(k, {}, {}, {}); // slot 82: a bad handle returns
  EXPECT_EQ(v->KsoGetThreadExitStatus(k, {}), kBadHandle) << "slot 83";
  EXPECT_EQ(v->KsoSetThreadPriority(k, {}, {}), kBadHandle) << "slot 84";
  EXPECT_EQ(v->KsoWaitForThreadExit(k, {}, {}), kBadHandle) << "slot 85";
  // Starts at 0 so that a slot that stored nothing would fail the lower bound below.
  UINT64 now = 0;
  v->KsoGetSystemTime(k, &now); // slot 86
  EXPECT_GT(now, 116444736000000000ull) << "slot 86";
  EXPECT_EQ(v->KsoDeleteValue(k, {}, {}), kBadHandle) << "slot 89";

  // The third Release matches creation, QueryInterface and AddRef, so 0 also shows that none of
  // the calls between kept a reference.
  EXPECT_EQ(v->Release(k), 0u);
}

// The object-manager interfaces through the component manager: a pool
// made, used and released; a secure manager of each table made and released
// (its own tests load the security-attribute stand-in).
TEST_F(abi, ObjectManagersThroughTheManager) {
  IOM *om = nullptr;
  ASSERT_EQ(OrvikCreateInstance(&CLSID_ObjectManagerDataStore, nullptr, &IID_IObjectManager_1,
                                reinterpret_cast<void **>(&om)),
            0u);
  // The pool must be initialised before it can make objects; the managers below skip this step to
  // show how they refuse.
  ASSERT_EQ(om->lpVtbl->Initialize(om, 16, 4, 0, 1, nullptr, nullptr, nullptr, 1), 0u);
  PVOID user = nullptr;
  UINT32 mode = 0;
  ASSERT_EQ(om->lpVtbl->CreateObject(om, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, &user, &mode),
            0u);
  EXPECT_EQ(mode, 1u);
  HANDLE h = nullptr;
  // The handle is looked up from the object's user pointer, since CreateObject itself returns only
  // that pointer and the mode.
  ASSERT_EQ(om->lpVtbl->GetObjectHandle(om, user, &h), 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h), 0x01010001u);
  // The object's reference is given up before the pool is released.
  EXPECT_EQ(om->lpVtbl->DecrementReference(om, user), 0u);
  EXPECT_EQ(om->lpVtbl->Release(om), 0u);

  IOM_2 *om2 = nullptr;
  ASSERT_EQ(OrvikCreateInstance(&CLSID_ObjectManagerDataStore, nullptr, &IID_IObjectManager_2,
                                reinterpret_cast<void **>(&om2)),
            0u);
  UINT32 allocated = 7;
  // Without Initialize the call reports a status instead of working on an empty pool, and the
  // Release after it must still bring the count to 0.
  EXPECT_EQ(om2->lpVtbl->GetObjectStats(om2, &allocated, nullptr, nullptr), 0xC7FA0004u)
      << "not initialised";
  EXPECT_EQ(om2->lpVtbl->Release(om2), 0u);

  ISCOM *sc = nullptr;
  ASSERT_EQ(OrvikCreateInstance(&CLSID_ObjectManagerDataStore, nullptr, &IID_ISCObjectManager_1,
                                reinterpret_cast<void **>(&sc)),
            0u);
  // This table's statistics slot answers with a status of its own even before initialisation. The
  // second table's slot, which takes an SCHANDLE as well, reports the uninitialised manager
  // instead.
  EXPECT_EQ(sc->lpVtbl->GetObjectStats(sc, nullptr, nullptr, nullptr), 0xC7FA0010u);
  // Starts non-null so that the check for nullptr proves the failing FindObject cleared it.
  PVOID none = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(sc->lpVtbl->FindObject(sc, SCHANDLE{}, nullptr, nullptr, 0, 0, &none), 0xC7FA0004u)
      << "not initialised";
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(sc->lpVtbl->Release(sc), 0u);

  ISCOM_2 *sc2 = nullptr;
  ASSERT_EQ(OrvikCreateInstance(&CLSID_ObjectManagerDataStore, nullptr, &IID_ISCObjectManager_2,
                                reinterpret_cast<void **>(&sc2)),
            0u);
  EXPECT_EQ(sc2->lpVtbl->GetObjectStats(sc2, SCHANDLE{}, nullptr, nullptr, nullptr), 0xC7FA0004u)
      << "not initialised";
  EXPECT_EQ(sc2->lpVtbl->Release(sc2), 0u);

  // Asks the data-store class for an interface it does not offer. The pointer starts non-null to
  // show that the failed creation resets it, so a caller is not left with a stale value.
  void *other = reinterpret_cast<void *>(1);
  EXPECT_EQ(OrvikCreateInstance(&CLSID_ObjectManagerDataStore, nullptr, &IID_ITolvarKstl_1, &other),
            0xC7FA0002u);
  EXPECT_EQ(other, nullptr);
}

} // namespace
