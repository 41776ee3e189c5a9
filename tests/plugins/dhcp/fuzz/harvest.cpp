// Option values as the provider keeps them: arbitrary option values fed to
// the harvest callback, then stored as an interface-up handling stores them
// (without registry key). Checks that the callback's answers follow what is
// wanted, that every stored server is a whole 4-byte piece of option 85,
// that a tree name is stored only with the provider configured, and that
// interface down empties the stores again.
//
// Input: byte 0 chooses the wanted options (bits 0-2: 85, 86, 87) and
// whether the provider is configured (bit 3); then options as {tag
// selector, length, bytes}, the selector's low two bits naming 85, 86, 87
// or another code.
#include "internal.h"
#include "orvik_testhooks.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

void Start() {
  static const bool started = [] {
    setenv("KSTL_DO_NOT_OVERWRITE_OPENLOG", "1", 0);
    OrvikTestSetPluginPath(KSTL_SO_PATH);
    IKstl *made = nullptr;
    if (OrvikCreateInstance(&CLSID_TolvarKstl, nullptr, &IID_ITolvarKstl_1,
                            reinterpret_cast<void **>(&made)) != 0) {
      std::abort();
    }
    pIKstl = made;
    if (made->lpVtbl->KsoAllocReadWriteLock(made, &dhcpNameAddressResource) != 0 ||
        NspCreatePool(sizeof(AddressInfo), 2, nullptr, 0, &pAddressPool) != 0 ||
        NspCreatePool(sizeof(TreeNameInfo), 2, TreeNameInfoCleanup, 0, &pTreeNamePool) != 0) {
      std::abort();
    }
    return true;
  }();
  (void)started;
}

UINT32 InUse(IOM *pool) {
  UINT32 allocated = 0, inUse = 0, preallocated = 0;
  pool->lpVtbl->GetObjectStats(pool, &allocated, &inUse, &preallocated);
  return inUse;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Start();
  if (size < 1 || size > 1 << 16) {
    return 0;
  }
  const IKstlVtbl &k = *pIKstl->lpVtbl;
  GetDhcpInfoCtx ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.option85 = (data[0] & 1) != 0 ? TRUE : FALSE;
  ctx.option86 = (data[0] & 2) != 0 ? TRUE : FALSE;
  ctx.option87 = (data[0] & 4) != 0 ? TRUE : FALSE;
  const bool configured = (data[0] & 8) != 0;
  if (k.KsoAllocEvent(pIKstl, KsoNotificationEvent, &ctx.event) != 0) {
    std::abort();
  }

  static const UCHAR kTags[] = {85, 86, 87, 1};
  bool ended = false;
  std::string first85;
  size_t at = 1;
  while (!ended && size - at >= 2) {
    const UCHAR tag = kTags[data[at] & 3];
    const size_t length = data[at + 1] <= size - at - 2 ? data[at + 1] : size - at - 2;
    // An exact-size copy, so a read past the value shows.
    auto *value = static_cast<PUCHAR>(std::malloc(length > 0 ? length : 1));
    std::memcpy(value, data + at + 2, length);
    if (tag == 85 && length > 0 && first85.empty()) {
      first85.assign(reinterpret_cast<const char *>(value), length);
    }
    const UINT32 answer = GetDhcpInfoCallback(0, tag, value, static_cast<UINT32>(length), &ctx);
    std::free(value);
    const bool all = (!ctx.option85 || ctx.pServersInfo != nullptr) &&
                     (!ctx.option86 || ctx.pTreeNameInfo != nullptr) &&
                     (!ctx.option87 || ctx.pContextNameInfo != nullptr);
    if (answer != (all ? 2u : 1u)) {
      std::abort();
    }
    ended = answer == 2;
    at += 2 + length;
  }
  // The final call: 1, unless nothing was wanted (then everything is in).
  const bool nothingWanted = !ctx.option85 && !ctx.option86 && !ctx.option87;
  if (!ended && GetDhcpInfoCallback(2, 0, nullptr, 0, &ctx) != (nothingWanted ? 2u : 1u)) {
    std::abort();
  }
  if (k.KsoWaitForSingleEvent(pIKstl, ctx.event, 0) != 0) {
    std::abort(); // the handling would wait for ever
  }
  if (ctx.pServersInfo != nullptr && std::string(reinterpret_cast<const char *>(ctx.pServersInfo),
                                                 ctx.serversInfoLen) != first85) {
    std::abort(); // the first value is kept
  }

  const UINT32 ipInterface = 0x0202000C;
  k.KsoAcquireLockForWriteAccess(pIKstl, dhcpNameAddressResource, TRUE);
  HarvestUse use{configured, true, true};
  ApplyHarvest(&ctx, ipInterface, &use, nullptr);
  k.KsoReleaseReadWriteLock(pIKstl, dhcpNameAddressResource);

  std::set<UINT32> pieces;
  for (size_t i = 0; i + 4 <= first85.size() && ctx.pServersInfo != nullptr; i += 4) {
    UINT32 a = 0;
    std::memcpy(&a, first85.data() + i, 4);
    pieces.insert(a);
  }
  if (InUse(pAddressPool) != (configured ? pieces.size() : 0)) {
    std::abort();
  }
  HANDLE scan = nullptr;
  PVOID user = nullptr;
  while (pAddressPool->lpVtbl->EnumerateObjects(pAddressPool, &scan, nullptr, nullptr,
                                                KSO_OBJECT_NO_ACCESS, &user) == 0) {
    const auto *record = static_cast<const AddressInfo *>(user);
    if (pieces.count(record->ipAddress) == 0 || record->ipInterface != ipInterface) {
      std::abort();
    }
    pAddressPool->lpVtbl->DereferenceObject(pAddressPool, user, KSO_OBJECT_NO_ACCESS);
  }
  const UINT32 trees = InUse(pTreeNamePool);
  if (trees != (configured && ctx.pTreeNameInfo != nullptr ? 1u : 0u)) {
    std::abort();
  }

  PLSockaddr address{};
  address.Sockaddr.Ip4.sin_family = 2;
  std::memcpy(address.Sockaddr.Ip4.sin_addr, &ipInterface, 4);
  DeleteIpInterface(&address);
  if (InUse(pAddressPool) != 0 || InUse(pTreeNamePool) != 0) {
    std::abort();
  }
  FreeHarvest(&ctx);
  k.KsoDestroyEvent(pIKstl, ctx.event);
  return 0;
}
