/*
 * A plug-in that creates an object through the registered factory gets a pointer to the static
 * cache object, whose function table files addresses in a shared list and looks them up again.
 * Register resets that shared state before it hands the factory to the test hooks, so a test calls
 * it first and sets a refusal afterwards. AddBadAddress and IsGoodAddress use one comparison under
 * one mutex, so an address filed on one thread is seen as bad by lookups on the others. The test
 * reads the same state back through the counters and a copy of the list.
 */
#include "svccost_standin.h"

#include "ks_guids.h"
#include "orvik_testhooks.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace svccost {
namespace {

// The mutex guards only the list. The flag and the counters are atomic, so the calls change them
// without taking the lock.
struct State {
  std::mutex mutex;
  std::vector<Filed> filed;
  std::atomic<bool> refuse{false};
  std::atomic<uint32_t> creations{0};
  std::atomic<uint32_t> calls[kSlotCount] = {};
};

State &S() {
  static State *state = new State; // outlives every plug-in thread
  return *state;
}

// The same IPv4 address under another service class, socket type, protocol or port is a different
// entry. Ports are compared as stored, without a byte-order change.
bool Same(const Filed &a, const GUID *serviceClass, const PLSockaddr *address) {
  return std::memcmp(&a.serviceClass, serviceClass, sizeof(GUID)) == 0 &&
         a.sock.Family == address->Sock.Family && a.sock.Type == address->Sock.Type &&
         a.sock.Protocol == address->Sock.Protocol &&
         std::memcmp(a.address, address->Sockaddr.Ip4.sin_addr, 4) == 0 &&
         a.port == address->Sockaddr.Ip4.sin_port;
}

KSSTATUS QueryInterface(IBadAddrCache *This, const GUID *pIId, void **ppInterface) {
  if (ppInterface == nullptr) {
    return 0xC7F10004;
  }
  if (KsIsEqualGuid(pIId, &IID_BadAddrCache) || KsIsEqualGuid(pIId, &IID_IUnknown)) {
    *ppInterface = This;
    return 0;
  }
  *ppInterface = nullptr;
  return 0xC7F10002;
}
// The counts are constants because gCache is static: no number of Release calls ends its life.
UINT32 AddRef(IBadAddrCache *) {
  return 2;
}
UINT32 Release(IBadAddrCache *) {
  return 1;
}
KSSTATUS AddBadAddress(IBadAddrCache *, GUID *serviceClass, const PLSockaddr *address) {
  // Counted before the arguments are checked, so calls refused for a null pointer are included.
  S().calls[kAddBadAddress]++;
  if (serviceClass == nullptr || address == nullptr) {
    return 0xC7F10004;
  }
  std::lock_guard<std::mutex> lock(S().mutex);
  // Filing an address a second time succeeds but adds nothing, so FiledAddresses lists it once.
  for (const Filed &f : S().filed) {
    if (Same(f, serviceClass, address)) {
      return 0;
    }
  }
  Filed f{};
  f.serviceClass = *serviceClass;
  f.sock = address->Sock;
  std::memcpy(f.address, address->Sockaddr.Ip4.sin_addr, 4);
  f.port = address->Sockaddr.Ip4.sin_port;
  S().filed.push_back(f);
  return 0;
}
// Only the count changes: a filed address stays bad until Clear empties the list.
KSSTATUS RemoveBadAddress(IBadAddrCache *, GUID *, const PLSockaddr *) {
  S().calls[kRemoveBadAddress]++;
  return 0;
}
void RemoveAllAddresses(IBadAddrCache *, GUID *) {
  S().calls[kRemoveAllAddresses]++;
}
BOOLEAN IsGoodAddress(IBadAddrCache *, GUID *serviceClass, const PLSockaddr *address) {
  S().calls[kIsGoodAddress]++;
  if (serviceClass == nullptr || address == nullptr) {
    // Without a class or an address there is nothing to look up, and the answer is "good".
    return TRUE;
  }
  std::lock_guard<std::mutex> lock(S().mutex);
  for (const Filed &f : S().filed) {
    if (Same(f, serviceClass, address)) {
      return FALSE;
    }
  }
  return TRUE;
}
void RefreshNow(IBadAddrCache *) {}
KSSTATUS CreateBackgroundPingHandler(IBadAddrCache *, GUID *, const PLSockaddr *, PingHandlerFctn *,
                                     PVOID, HANDLE *) {
  return 0xC7F10002;
}
KSSTATUS AddRefBackgroundPingHandler(IBadAddrCache *, HANDLE) {
  return 0xC7F10002;
}
KSSTATUS ReleaseBackgroundPingHandler(IBadAddrCache *, HANDLE) {
  return 0xC7F10002;
}

// The initialiser is positional, so the order here must follow the order of the slots in
// IBadAddrCacheVtbl.
const IBadAddrCacheVtbl kCacheVtbl = {QueryInterface,
                                      AddRef,
                                      Release,
                                      AddBadAddress,
                                      RemoveBadAddress,
                                      RemoveAllAddresses,
                                      IsGoodAddress,
                                      RefreshNow,
                                      CreateBackgroundPingHandler,
                                      AddRefBackgroundPingHandler,
                                      ReleaseBackgroundPingHandler};
IBadAddrCache gCache = {&kCacheVtbl};

KSSTATUS FactoryQueryInterface(ORVIK_IClassFactory *This, const GUID *, void **ppInterface) {
  if (ppInterface != nullptr) {
    *ppInterface = This;
  }
  return 0;
}
UINT32 FactoryAddRef(ORVIK_IClassFactory *) {
  return 2;
}
UINT32 FactoryRelease(ORVIK_IClassFactory *) {
  return 1;
}
KSSTATUS CreateInstance(ORVIK_IClassFactory *, ORVIK_IUnknown *, const GUID *pIId,
                        void **ppInterface) {
  S().creations++;
  if (ppInterface == nullptr) {
    return 0xC7F10004;
  }
  *ppInterface = nullptr;
  if (S().refuse.load()) {
    return 0xC7F10005;
  }
  // Narrower than the cache's own QueryInterface: asking for IID_IUnknown here fails and leaves
  // the output null.
  if (!KsIsEqualGuid(pIId, &IID_BadAddrCache)) {
    return 0xC7F10002;
  }
  *ppInterface = &gCache;
  return 0;
}
KSSTATUS LockServer(ORVIK_IClassFactory *, BOOLEAN) {
  return 0;
}

const ORVIK_IClassFactoryVtbl kFactoryVtbl = {FactoryQueryInterface, FactoryAddRef, FactoryRelease,
                                              CreateInstance, LockServer};
ORVIK_IClassFactory gFactory = {&kFactoryVtbl};

} // namespace

// Clear does not touch the refusal flag, so it is reset separately.
void Register() {
  Clear();
  S().refuse = false;
  OrvikTestRegisterFactory(&CLSID_SvcCostMgr, &gFactory);
}

void SetRefuseCreation(bool refuse) {
  S().refuse = refuse;
}

uint32_t CreateInstanceCount() {
  return S().creations.load();
}

uint32_t CallCount(Slot slot) {
  return S().calls[slot].load();
}

// The copy is made under the lock, so the caller can walk it while other threads go on filing.
std::vector<Filed> FiledAddresses() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().filed;
}

void Clear() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().filed.clear();
  S().creations = 0;
  for (auto &count : S().calls) {
    count = 0;
  }
}

} // namespace svccost
