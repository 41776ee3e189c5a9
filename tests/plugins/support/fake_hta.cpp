/*
 * Implements a COM-style class and its factory as tables of plain functions that answer host
 * lookups from one process-wide script. Install stores the script and registers the factory, and
 * CreateInstance then hands out reference-counted instances with no script of their own, so all of
 * them answer alike. HostToAddress records each call before answering it, and Calls returns a copy
 * of that record. gMutex guards both the script and the record.
 */
#include "fake_hta.h"

#include "orvik_testhooks.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace fakehta {
namespace {

std::mutex gMutex;
Script gScript;
std::vector<Call> gCalls;

// Callers hold a pointer to this struct as an IHTA, so lpVtbl must stay the first member.
struct Instance {
  const IHTAVtbl *lpVtbl;
  std::atomic<UINT32> refs;
};

KSSTATUS QueryInterface(IHTA *This, const GUID *, void **out) {
  reinterpret_cast<Instance *>(This)->refs.fetch_add(1);
  *out = This;
  return 0;
}

UINT32 AddRef(IHTA *This) {
  return reinterpret_cast<Instance *>(This)->refs.fetch_add(1) + 1;
}

UINT32 Release(IHTA *This) {
  auto *instance = reinterpret_cast<Instance *>(This);
  const UINT32 left = instance->refs.fetch_sub(1) - 1;
  if (left == 0) {
    delete instance;
  }
  return left;
}

KSSTATUS HostToAddress(IHTA *, UINT32 policyCount, NSPPolicy *pPolicy, UINT32 serviceClass,
                       NameDescriptor *pHost, UINT32 timeout, UINT32 *pCount,
                       PLSockaddr *pSockAddr) {
  Call call;
  call.policyCount = policyCount;
  if (policyCount > 0 && pPolicy != nullptr) {
    if (pPolicy->pProviderId != nullptr) {
      call.providerId = *pPolicy->pProviderId;
    }
    call.hasInterfaceId = pPolicy->pInterfaceId != nullptr;
    call.policyNameSpace = pPolicy->nameSpace;
  }
  call.serviceClass = serviceClass;
  call.timeout = timeout;
  call.countIn = pCount != nullptr ? *pCount : 0;
  if (pHost != nullptr && pHost->pName != nullptr) {
    call.stringType = pHost->stringType;
    if (pHost->stringType == NAME_STRING_TYPE_UTF16) {
      const auto *units = static_cast<const char16_t *>(pHost->pName);
      // nameLength counts bytes: 22 bytes make the 11 units of "srv.example". A unit outside ASCII
      // becomes '?'.
      for (UINT32 i = 0; i < pHost->nameLength / 2U; ++i) {
        call.host.push_back(static_cast<char>(units[i] < 0x80 ? units[i] : '?'));
      }
    } else {
      call.host.assign(static_cast<const char *>(pHost->pName), pHost->nameLength);
    }
  }
  std::lock_guard<std::mutex> lock(gMutex);
  gCalls.push_back(call);
  if (pCount == nullptr) {
    return KsStatusMake(3, KS_FACILITY_SNS, 4);
  }
  // Failures are looked up first, so a host listed in both maps fails.
  if (auto failure = gScript.failures.find(call.host); failure != gScript.failures.end()) {
    *pCount = 0;
    return failure->second;
  }
  auto host = gScript.hosts.find(call.host);
  if (host == gScript.hosts.end()) {
    *pCount = 0;
    return gScript.unknownStatus;
  }
  // With room for 2 and 3 scripted entries, 2 are written, the count becomes 2 and the status is
  // still 0.
  const UINT32 n = std::min<UINT32>(*pCount, static_cast<UINT32>(host->second.size()));
  for (UINT32 i = 0; i < n; ++i) {
    std::memcpy(&pSockAddr[i], &host->second[i], sizeof(PLSockaddr));
  }
  *pCount = n;
  return 0;
}

const IHTAVtbl kTable = {QueryInterface, AddRef, Release, HostToAddress};

KSSTATUS FactoryQueryInterface(ORVIK_IClassFactory *This, const GUID *, void **out) {
  *out = This;
  return 0;
}
// The factory is a static object, so its count is a constant and nothing is freed.
UINT32 FactoryAddRef(ORVIK_IClassFactory *) {
  return 1;
}
UINT32 FactoryRelease(ORVIK_IClassFactory *) {
  return 1;
}
// The instance starts with one reference, which belongs to the caller; its last Release deletes
// it.
KSSTATUS CreateInstance(ORVIK_IClassFactory *, ORVIK_IUnknown *, const GUID *, void **out) {
  *out = new Instance{&kTable, {1}};
  return 0;
}
KSSTATUS LockServer(ORVIK_IClassFactory *, BOOLEAN) {
  return 0;
}

const ORVIK_IClassFactoryVtbl kFactoryTable = {FactoryQueryInterface, FactoryAddRef, FactoryRelease,
                                               CreateInstance, LockServer};
ORVIK_IClassFactory gFactory = {&kFactoryTable};

} // namespace

// A later call swaps the script for existing instances too, but leaves the recorded calls in
// place.
void Install(const Script &script) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gScript = script;
  }
  OrvikTestRegisterFactory(&CLSID_HostToAddressService, &gFactory);
}

std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gCalls;
}

PLSockaddr Ip4(const char *dotted, UINT16 port) {
  PLSockaddr e;
  std::memset(&e, 0, sizeof e);
  e.Sock = PLSktType{2, 1, 6};
  e.SockaddrMax = 16;
  e.SockaddrLen = 16;
  e.Sockaddr.Ip4.sin_family = 2;
  e.Sockaddr.Ip4.sin_port = htons(port);
  inet_pton(AF_INET, dotted, e.Sockaddr.Ip4.sin_addr);
  return e;
}

} // namespace fakehta
