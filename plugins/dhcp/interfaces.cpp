// Interface events of the DHCP-learned server provider: the broker's handler,
// the event thread, and what an interface coming up or going down does to
// the stores and the registry.
#include "internal.h"

#include <cstring>
#include <string>

const WCHAR kDhcpNspConfiguredKey[] =
    u"Client\\Policies\\Network\\IP\\Address Resolution Providers\\Configured";
const WCHAR kDhcpLoginKey[] = u"Login";
const WCHAR kDhcpLoginDhcpKey[] = u"Login\\DHCP";

namespace {

// ProviderConfigured and ProfilesUsingDhcp both pass this as the size of the buffer they are
// given, so the allocation in NewIpInterface must stay at least this large.
constexpr UINT32 kValueInfoSize = 280;
constexpr UCHAR kServersOption = 85;
constexpr UCHAR kTreeOption = 86;
constexpr UCHAR kContextOption = 87;
// ProfilesUsingDhcp bits.
constexpr UINT32 kWriteContext = 0x1;
constexpr UINT32 kWriteServers = 0x2;
constexpr UINT32 kWriteTree = 0x4;

const IKstlVtbl &K() {
  return *pIKstl->lpVtbl;
}

UINT32 InterfaceOf(const PLSockaddr *address) {
  UINT32 ip = 0;
  std::memcpy(&ip, address->Sockaddr.Ip4.sin_addr, 4);
  return ip;
}

// ---- store keys ------------------------------------------------------------------

struct AddressKey {
  UINT32 ipAddress;
  UINT32 ipInterface;
  HANDLE treeNameHandle;
};

// Only the server address and the interface make the identity. The tree handle is left out, so the
// same server learned again on the same interface matches the existing record even if the tree
// differs, while the same server seen through two interfaces gives two records.
BOOLEAN SameAddress(PVOID pUserData, PVOID pCompareData) {
  const auto *record = static_cast<const AddressInfo *>(pUserData);
  const auto *key = static_cast<const AddressKey *>(pCompareData);
  return record->ipAddress == key->ipAddress && record->ipInterface == key->ipInterface ? TRUE
                                                                                        : FALSE;
}

KSSTATUS InitAddress(PVOID pUserData, PVOID pInitData) {
  auto *record = static_cast<AddressInfo *>(pUserData);
  const auto *key = static_cast<const AddressKey *>(pInitData);
  record->ipAddress = key->ipAddress;
  record->ipInterface = key->ipInterface;
  record->treeNameHandle = key->treeNameHandle;
  return 0;
}

BOOLEAN AddressOfInterface(PVOID pUserData, PVOID pCompareData) {
  return static_cast<const AddressInfo *>(pUserData)->ipInterface ==
                 *static_cast<const UINT32 *>(pCompareData)
             ? TRUE
             : FALSE;
}

struct TreeKey {
  UNICODE_STRING *name;
  UINT32 ipInterface;
};

BOOLEAN SameTree(PVOID pUserData, PVOID pCompareData) {
  auto *record = static_cast<TreeNameInfo *>(pUserData);
  const auto *key = static_cast<const TreeKey *>(pCompareData);
  return record->ipInterface == key->ipInterface &&
                 K().KsoEqualUnicodeString(pIKstl, &record->uniTreeName, key->name, TRUE)
             ? TRUE
             : FALSE;
}

// The record gets its own terminated copy of the name, because WriteText frees the converted
// string as soon as StoreTreeName returns. The buffer belongs to the record from then on and
// TreeNameInfoCleanup frees it. Length is in bytes and leaves out the terminator: a name of 4
// characters has Length 8 and takes 10 bytes, with the zero at index 4.
KSSTATUS InitTree(PVOID pUserData, PVOID pInitData) {
  auto *record = static_cast<TreeNameInfo *>(pUserData);
  const auto *key = static_cast<const TreeKey *>(pInitData);
  const UINT32 bytes = UINT32{key->name->Length} + sizeof(WCHAR);
  auto *copy = static_cast<PWCHAR>(K().KsoAllocPagedMemory(pIKstl, bytes));
  if (copy == nullptr) {
    // Interface handling reports nothing, so the failure is not built.
    return KsStatusMake(3, KS_FACILITY_DHCP_NSP, 5);
  }
  std::memcpy(copy, key->name->Buffer, key->name->Length);
  copy[key->name->Length / sizeof(WCHAR)] = 0;
  record->uniTreeName.Buffer = copy;
  record->uniTreeName.Length = key->name->Length;
  record->uniTreeName.MaximumLength = static_cast<UINT16>(bytes);
  record->ipInterface = key->ipInterface;
  return 0;
}

BOOLEAN TreeOfInterface(PVOID pUserData, PVOID pCompareData) {
  return static_cast<const TreeNameInfo *>(pUserData)->ipInterface ==
                 *static_cast<const UINT32 *>(pCompareData)
             ? TRUE
             : FALSE;
}

// ---- registry ------------------------------------------------------------------------

// Whether the provider is configured: the key opens and the query of "6"
// answers anything but "not found".
bool ProviderConfigured(PVOID info) {
  HANDLE key = nullptr;
  if (K().KsoOpenKey(pIKstl, const_cast<PWCHAR>(kDhcpNspConfiguredKey), KSO_KEY_READ, &key) != 0) {
    return false;
  }
  WCHAR name[] = u"6";
  UINT32 written = 0;
  const KSSTATUS st = K().KsoQueryValueKey(pIKstl, key, name, info, kValueInfoSize, &written);
  K().KsoCloseKey(pIKstl, key);
  // The top two bits of the status hold the severity, where 3 is an error, and the low 16 bits
  // hold the code, here 11. Both must match, so the answer rests on the status alone and the
  // contents of the buffer are not looked at.
  return !((st >> 30) == 3 && (st & 0xFFFF) == 11);
}

// "ProfilesUsingDhcp": true with the number when the value holds at least 4
// bytes (any type); a shorter value counts as absent.
bool ProfilesUsingDhcp(PVOID info, UINT32 *flags) {
  HANDLE key = nullptr;
  if (K().KsoOpenKey(pIKstl, const_cast<PWCHAR>(kDhcpLoginKey), KSO_KEY_READ, &key) != 0) {
    return false;
  }
  WCHAR name[] = u"ProfilesUsingDhcp";
  UINT32 written = 0;
  // The number is read from the buffer only after a successful query; otherwise the buffer may
  // still hold what the earlier query for "6" left there.
  bool found = K().KsoQueryValueKey(pIKstl, key, name, info, kValueInfoSize, &written) == 0 &&
               NspValueNumber(info, kValueInfoSize, flags);
  K().KsoCloseKey(pIKstl, key);
  return found;
}

// Writes a UTF-8 option value as the string value `name` (UTF-16 without
// terminator); with `store` also stores it as the interface's tree name.
void WriteText(HANDLE key, const WCHAR *name, const UCHAR *text, bool write, bool store,
               UINT32 ipInterface) {
  UNICODE_STRING wide{};
  // The conversion is given no length, so the text must end in a zero. CopyOption supplies it
  // through its extra bytes. A value that cannot be converted is neither stored nor written.
  if (UTF8ToUnicode(&wide, text) != 0) {
    return;
  }
  if (store) {
    StoreTreeName(&wide, ipInterface);
  }
  if (write && key != nullptr) {
    // Eight characters are just enough for the longest name passed in, "Context", with 7
    // characters and its terminator. A longer name needs a larger array, since the copy below does
    // not check the size.
    WCHAR valueName[8] = {};
    std::memcpy(valueName, name, sizeof(WCHAR) * (std::char_traits<WCHAR>::length(name) + 1));
    K().KsoSetValueKey(pIKstl, key, valueName, KSO_REG_SZ, wide.Buffer, wide.Length);
  }
  FreeUTF8Unicode(&wide);
}

// A copy of an option value, `extra` zero bytes longer.
PUCHAR CopyOption(const UCHAR *data, UINT32 length, UINT32 extra) {
  // Keeps length + extra from wrapping around to a small allocation that the copy would then
  // overrun.
  if (length > 0xFFFFFFFFu - extra) {
    return nullptr;
  }
  auto *copy = static_cast<PUCHAR>(K().KsoAllocPagedMemory(pIKstl, length + extra));
  if (copy != nullptr) {
    std::memset(copy, 0, length + extra);
    std::memcpy(copy, data, length);
  }
  return copy;
}

} // namespace

// Adds the name for the interface unless SameTree finds it there already, so a repeated name makes
// no second record. An interface can hold several records if its names differ. Failures are
// silent, and the caller holds dhcpNameAddressResource for writing.
void StoreTreeName(UNICODE_STRING *name, UINT32 ipInterface) {
  TreeKey key{name, ipInterface};
  PVOID user = nullptr;
  UINT32 mode = 0;
  if (pTreeNamePool->lpVtbl->CreateObject(pTreeNamePool, &key, InitTree, &key, SameTree, 0,
                                          KSO_OBJECT_NO_ACCESS, KSO_OBJECT_NO_ACCESS, &user,
                                          &mode) != 0) {
    return;
  }
  auto *record = static_cast<TreeNameInfo *>(user);
  // The record remembers its own handle so that StoreServers can copy it into address records. A
  // record that was already there had it set when it was made.
  if (mode == KSO_OBJECT_CREATED) {
    HANDLE handle = nullptr;
    pTreeNamePool->lpVtbl->GetObjectHandle(pTreeNamePool, user, &handle);
    record->objHandle = handle;
  }
  pTreeNamePool->lpVtbl->DereferenceObject(pTreeNamePool, user, KSO_OBJECT_NO_ACCESS);
}

// Splits the option value into 4-byte addresses and stores each one for the interface, linked to a
// tree name of that interface if there is one. With no tree name the handle stays null and the
// addresses are stored all the same.
void StoreServers(const UCHAR *value, UINT32 length, UINT32 ipInterface) {
  HANDLE treeHandle = nullptr;
  PVOID tree = nullptr;
  UINT32 iface = ipInterface;
  if (pTreeNamePool->lpVtbl->FindObject(pTreeNamePool, &iface, TreeOfInterface, 0,
                                        KSO_OBJECT_NO_ACCESS, &tree) == 0) {
    treeHandle = static_cast<TreeNameInfo *>(tree)->objHandle;
    pTreeNamePool->lpVtbl->DereferenceObject(pTreeNamePool, tree, KSO_OBJECT_NO_ACCESS);
  }
  // Only whole addresses count: with a length of 10 the loop takes offsets 0 and 4 and leaves the
  // last 2 bytes. The subtraction cannot wrap, because at grows by 4 only after at least 4 bytes
  // were left.
  for (UINT32 at = 0; length - at >= 4; at += 4) {
    AddressKey key{};
    std::memcpy(&key.ipAddress, value + at, 4);
    key.ipInterface = ipInterface;
    key.treeNameHandle = treeHandle;
    PVOID user = nullptr;
    UINT32 mode = 0;
    if (pAddressPool->lpVtbl->CreateObject(pAddressPool, &key, InitAddress, &key, SameAddress, 0,
                                           KSO_OBJECT_NO_ACCESS, KSO_OBJECT_NO_ACCESS, &user,
                                           &mode) != 0) {
      return;
    }
    pAddressPool->lpVtbl->DereferenceObject(pAddressPool, user, KSO_OBJECT_NO_ACCESS);
  }
}

void FreeHarvest(GetDhcpInfoCtx *ctx) {
  for (PUCHAR *p : {&ctx->pServersInfo, &ctx->pTreeNameInfo, &ctx->pContextNameInfo}) {
    if (*p != nullptr) {
      K().KsoFreeMemory(pIKstl, *p);
      *p = nullptr;
    }
  }
}

// The tree name goes first because StoreServers looks up the interface's tree record for its
// handle; the other way round, addresses learned on a new interface would carry a null handle.
// Stores are filled only when the provider is configured, registry values only as the flags ask. A
// null key skips the registry writes but not the stores.
void ApplyHarvest(const GetDhcpInfoCtx *ctx, UINT32 ipInterface, const HarvestUse *use,
                  HANDLE key) {
  if (ctx->pTreeNameInfo != nullptr) {
    WriteText(key, u"Tree", ctx->pTreeNameInfo, use->writeTree, use->configured, ipInterface);
  }
  if (ctx->pServersInfo != nullptr) {
    if (use->configured) {
      StoreServers(ctx->pServersInfo, ctx->serversInfoLen, ipInterface);
    }
    if (use->writeServers && key != nullptr) {
      WCHAR name[] = u"Server";
      K().KsoSetValueKey(pIKstl, key, name, KSO_REG_BINARY, ctx->pServersInfo, ctx->serversInfoLen);
    }
  }
  if (ctx->pContextNameInfo != nullptr) {
    // No flag is needed here: option 87 is asked for only when the context is to be written, and
    // the client passes on only codes that were asked for.
    WriteText(key, u"Context", ctx->pContextNameInfo, true, false, ipInterface);
  }
}

// Frees the copy made by InitTree. Clearing the string afterwards keeps a stale pointer from being
// freed again.
void TreeNameInfoCleanup(PVOID pUserData) {
  auto *record = static_cast<TreeNameInfo *>(pUserData);
  if (record->uniTreeName.Buffer != nullptr) {
    K().KsoFreeMemory(pIKstl, record->uniTreeName.Buffer);
  }
  std::memset(&record->uniTreeName, 0, sizeof record->uniTreeName);
}

// ---- events ------------------------------------------------------------------------

void TransportNotificationHandler(UINT32 code, NotificationInfo *pInfo) {
  if ((code != CTL_IF_UP_NOTIFICATION_CODE && code != CTL_IF_DN_NOTIFICATION_CODE) ||
      pInfo == nullptr) {
    return;
  }
  const PLSockaddr *address = code == CTL_IF_UP_NOTIFICATION_CODE
                                  ? pInfo->IFUpInfo.pInterfaceAddress
                                  : pInfo->IFDownInfo.pInterfaceAddress;
  if (address == nullptr || address->Sockaddr.Ip4.sin_family != 2 || InterfaceOf(address) == 0) {
    return;
  }
  auto *event =
      static_cast<AddressEventData *>(K().KsoAllocNonPagedMemory(pIKstl, sizeof(AddressEventData)));
  if (event == nullptr) {
    return; // the event is lost
  }
  std::memset(event, 0, sizeof *event);
  // The address is copied because the event thread uses it after this handler has returned.
  std::memcpy(&event->sockAddr, address, sizeof event->sockAddr);
  event->addressUp = code == CTL_IF_UP_NOTIFICATION_CODE ? TRUE : FALSE;

  KSSPIN_STATE state = 0;
  K().KsoAcquireSpinLock(pIKstl, addressMgmtSpinLock, &state);
  K().KsoInsertTailList(pIKstl, &addressEventList, &event->link);
  // The flag and the list change under the same lock. While the flag is set the thread will look
  // at the list again before it sleeps, so a signal is needed only on the change from idle to
  // active.
  if (!addressProcessingActive) {
    addressProcessingActive = TRUE;
    K().KsoSignalEvent(pIKstl, addressMgmtEvent, nullptr);
  }
  K().KsoReleaseSpinLock(pIKstl, addressMgmtSpinLock, state);
}

// No C++ object with a destructor lives in this frame; the thread never ends.
void AddressEventPassiveHandler(HANDLE, PVOID) {
  for (;;) {
    KSSPIN_STATE state = 0;
    K().KsoAcquireSpinLock(pIKstl, addressMgmtSpinLock, &state);
    if (K().KsoIsListEmpty(pIKstl, &addressEventList)) {
      addressProcessingActive = FALSE;
      K().KsoReleaseSpinLock(pIKstl, addressMgmtSpinLock, state);
      // An event queued between the unlock and this wait is not lost, as the signal stays set
      // until the reset. The reset cannot wipe out a newer signal either: the handler that
      // signalled also set the active flag, and no further signal comes until this thread has
      // found the list empty again.
      K().KsoWaitForSingleEvent(pIKstl, addressMgmtEvent, -1);
      K().KsoResetEvent(pIKstl, addressMgmtEvent, nullptr);
      continue;
    }
    // The cast works only while link is the first member of AddressEventData. Taking from the head
    // keeps the order of arrival, so an up followed by a down for one interface ends with its
    // records removed.
    auto *event =
        reinterpret_cast<AddressEventData *>(K().KsoRemoveHeadList(pIKstl, &addressEventList));
    K().KsoReleaseSpinLock(pIKstl, addressMgmtSpinLock, state);
    if (event->addressUp) {
      NewIpInterface(&event->sockAddr);
    } else {
      DeleteIpInterface(&event->sockAddr);
    }
    K().KsoFreeMemory(pIKstl, event);
  }
}

// Called by the client on other threads while NewIpInterface waits. It gathers values across
// replies, and the first copy of each option wins. With 85 and 86 wanted, a reply holding only 85
// is kept but answered with 1, so the client sends again; when 86 arrives in a later reply, the
// set is complete and the answer is 2. An empty value counts as missing.
UINT32 GetDhcpInfoCallback(UINT32 status, UCHAR tag, PUCHAR pData, UINT32 length, PVOID pContext) {
  auto *ctx = static_cast<GetDhcpInfoCtx *>(pContext);
  if (status == 0 && pData != nullptr && length > 0) {
    if (tag == kServersOption && ctx->pServersInfo == nullptr) {
      ctx->pServersInfo = CopyOption(pData, length, 0);
      ctx->serversInfoLen = ctx->pServersInfo != nullptr ? length : 0;
    } else if (tag == kTreeOption && ctx->pTreeNameInfo == nullptr) {
      ctx->pTreeNameInfo = CopyOption(pData, length, 2);
    } else if (tag == kContextOption && ctx->pContextNameInfo == nullptr) {
      ctx->pContextNameInfo = CopyOption(pData, length, 2);
    }
  }
  const bool all = (!ctx->option85 || ctx->pServersInfo != nullptr) &&
                   (!ctx->option86 || ctx->pTreeNameInfo != nullptr) &&
                   (!ctx->option87 || ctx->pContextNameInfo != nullptr);
  if (all) {
    K().KsoSignalEvent(pIKstl, ctx->event, nullptr);
    return 2; // the client stops; no final call follows
  }
  // The client's final call, made when the request ends without a full set. It must wake the
  // waiter too, which then uses whatever was gathered.
  if (status == 2) {
    K().KsoSignalEvent(pIKstl, ctx->event, nullptr);
  }
  // Not taken: a reply lacking a wanted option makes the client ask again.
  return 1;
}

// Works out which options are wanted, asks the client for them, waits for the outcome and applies
// it. The context lives in this frame, so the function may not return while the client can still
// call back.
void NewIpInterface(const PLSockaddr *pAddress) {
  void *out = nullptr;
  if (OrvikCreateInstance(&CLSID_DhcpDriver, nullptr, &IID_IDhcpDriver_1, &out) != 0) {
    return;
  }
  auto *dhcp = static_cast<IDHCP *>(out);
  const UINT32 ipInterface = InterfaceOf(pAddress);

  GetDhcpInfoCtx ctx;
  // The callback takes a null pointer to mean that an option has not arrived, and FreeHarvest
  // skips null pointers, so the context must start zeroed.
  std::memset(&ctx, 0, sizeof ctx);
  if (K().KsoAllocEvent(pIKstl, KsoNotificationEvent, &ctx.event) != 0) {
    dhcp->lpVtbl->Release(dhcp);
    return;
  }
  PVOID info = K().KsoAllocPagedMemory(pIKstl, kValueInfoSize);

  UCHAR codes[3] = {};
  // At most three codes are added, which is the size of the array: servers and tree once each, by
  // the provider or by the flags, then the context. Without a buffer for the queries the count
  // stays 0.
  UINT8 count = 0;
  bool configured = false;
  bool writeServers = false;
  bool writeTree = false;
  bool writeContext = false;
  if (info != nullptr) {
    configured = ProviderConfigured(info);
    if (configured) {
      codes[count++] = kServersOption;
      codes[count++] = kTreeOption;
      ctx.option85 = TRUE;
      ctx.option86 = TRUE;
    }
    UINT32 flags = 0;
    if (ProfilesUsingDhcp(info, &flags)) {
      if ((flags & kWriteServers) != 0) {
        writeServers = true;
        // A configured provider has already put 85 and 86 on the list, so the flags then add only
        // the registry writes. For example, flags 0x6 with the provider configured still asks for
        // 85 and 86 once each, but also writes both values; without the provider the same flags
        // ask for both and write them without filling the stores.
        if (!configured) {
          codes[count++] = kServersOption;
          ctx.option85 = TRUE;
          if ((flags & kWriteTree) != 0) {
            codes[count++] = kTreeOption;
            ctx.option86 = TRUE;
            writeTree = true;
          }
        } else if ((flags & kWriteTree) != 0) {
          writeTree = true;
        }
      } else if ((flags & kWriteTree) != 0) {
        writeTree = true;
        if (!configured) {
          codes[count++] = kTreeOption;
          ctx.option86 = TRUE;
        }
      }
      if ((flags & kWriteContext) != 0) {
        codes[count++] = kContextOption;
        ctx.option87 = TRUE;
        writeContext = true;
      }
    }
  }

  PLSockaddr address = *pAddress;
  HANDLE request = nullptr;
  // An empty list fails (code 4): then nothing was asked.
  if (dhcp->lpVtbl->GetDhcpInfo(dhcp, codes, count, &address, GetDhcpInfoCallback, &ctx,
                                &request) == 0) {
    // Waiting without a limit relies on the client: once GetDhcpInfo has succeeded, the callback
    // either answers 2 after signalling or gets the final call. After a failure neither happens,
    // so the wait stays inside this branch.
    K().KsoWaitForSingleEvent(pIKstl, ctx.event, -1);

    // Taken only after the wait, so that readers of the stores are not held up while replies are
    // outstanding.
    K().KsoAcquireLockForWriteAccess(pIKstl, dhcpNameAddressResource, TRUE);
    HANDLE key = nullptr;
    if (writeServers || writeTree || writeContext) {
      if (K().KsoCreateKey(pIKstl, const_cast<PWCHAR>(kDhcpLoginDhcpKey), KSO_KEY_WRITE, &key) !=
          0) {
        key = nullptr;
      }
    }
    HarvestUse use{configured, writeServers, writeTree};
    ApplyHarvest(&ctx, ipInterface, &use, key);
    K().KsoReleaseReadWriteLock(pIKstl, dhcpNameAddressResource);
    if (key != nullptr) {
      K().KsoCloseKey(pIKstl, key);
    }
  }
  // Whatever the outcome, nothing of the handling outlives it.
  FreeHarvest(&ctx);
  if (info != nullptr) {
    K().KsoFreeMemory(pIKstl, info);
  }
  K().KsoDestroyEvent(pIKstl, ctx.event);
  dhcp->lpVtbl->Release(dhcp);
}

// Removes what StoreServers and StoreTreeName kept for the interface, under one write lock, so
// readers do not see addresses whose tree record is already gone. Registry values are left as they
// are.
void DeleteIpInterface(const PLSockaddr *pAddress) {
  UINT32 ipInterface = InterfaceOf(pAddress);
  K().KsoAcquireLockForWriteAccess(pIKstl, dhcpNameAddressResource, TRUE);
  HANDLE scan = nullptr;
  PVOID user = nullptr;
  while (pAddressPool->lpVtbl->EnumerateObjects(pAddressPool, &scan, &ipInterface,
                                                AddressOfInterface, KSO_OBJECT_NO_ACCESS,
                                                &user) == 0) {
    // No dereference follows, because DeleteObject also gives up the reference that the
    // enumeration handed out, just as the client's worker ends its request.
    pAddressPool->lpVtbl->DeleteObject(pAddressPool, user, KSO_OBJECT_NO_ACCESS);
  }
  // The scan position belongs to the address pool, so the walk through the tree names has to start
  // afresh from null.
  scan = nullptr;
  while (pTreeNamePool->lpVtbl->EnumerateObjects(pTreeNamePool, &scan, &ipInterface,
                                                 TreeOfInterface, KSO_OBJECT_NO_ACCESS,
                                                 &user) == 0) {
    pTreeNamePool->lpVtbl->DeleteObject(pTreeNamePool, user, KSO_OBJECT_NO_ACCESS);
  }
  K().KsoReleaseReadWriteLock(pIKstl, dhcpNameAddressResource);
}
