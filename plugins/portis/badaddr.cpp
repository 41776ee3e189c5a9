// The bad-address cache client: the service-cost manager's IBadAddrCache,
// asked before a connect and told about failed ones. The manager is an
// outside component; without it the transport connects everywhere and
// reports nothing.
#include "internal.h"
#include "ks_guids.h"
#include "ks_outside.h"

IBadAddrCache *pBadAddrIf = nullptr;
BOOLEAN attemptedInit = FALSE;

BOOLEAN BadAddressInitialized() {
  if (__atomic_load_n(&pBadAddrIf, __ATOMIC_ACQUIRE) != nullptr) {
    return TRUE;
  }
  pthread_mutex_lock(&g_hModuleMutex);
  if (!attemptedInit) {
    attemptedInit = TRUE;
    void *cache = nullptr;
    if (OrvikCreateInstance(&CLSID_SvcCostMgr, nullptr, &IID_BadAddrCache, &cache) == 0 &&
        cache != nullptr) {
      __atomic_store_n(&pBadAddrIf, static_cast<IBadAddrCache *>(cache), __ATOMIC_RELEASE);
    }
  }
  pthread_mutex_unlock(&g_hModuleMutex);
  return __atomic_load_n(&pBadAddrIf, __ATOMIC_ACQUIRE) != nullptr ? TRUE : FALSE;
}

BOOLEAN BadAddress(PLSockaddr *address) {
  if (!BadAddressInitialized()) {
    return FALSE;
  }
  IBadAddrCache *cache = __atomic_load_n(&pBadAddrIf, __ATOMIC_ACQUIRE);
  GUID serviceClass = PortisSvcClassId;
  return cache->lpVtbl->IsGoodAddress(cache, &serviceClass, address) ? FALSE : TRUE;
}

void AddToBadAddressCache(PLSockaddr *address) {
  if (!BadAddressInitialized()) {
    return;
  }
  IBadAddrCache *cache = __atomic_load_n(&pBadAddrIf, __ATOMIC_ACQUIRE);
  GUID serviceClass = PortisSvcClassId;
  cache->lpVtbl->AddBadAddress(cache, &serviceClass, address);
}
