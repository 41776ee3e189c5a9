/*
 * Creates the provider through the module's own class factory and reads or changes the module's
 * global state directly. Load comes first, since the other helpers use the running module.
 * EventsIdle and AddServers take the module's own locks around the state they touch, because its
 * event thread may be at work meanwhile. The tests can thus fill the store without a DHCP exchange
 * and then read back what it holds.
 */
#include "nsp_whitebox.h"

#include "orvik_testhooks.h"
#include "plugin_instance.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

namespace nsptest_dhcp {

IKstl *Load() {
  // The plug-ins are chosen before the first DllGetClassObject call, so that the module starts
  // with them.
  plugintest::UsePlugins({KSTL_SO_PATH, PORTIS_SO_PATH});
  void *cf = nullptr;
  EXPECT_EQ(DllGetClassObject(&CLSID_DhcpDriver, &IID_IClassFactory, &cf), 0u);
  if (cf != nullptr) {
    OrvikTestRegisterFactory(&CLSID_DhcpDriver, static_cast<ORVIK_IClassFactory *>(cf));
  }
  return kstltest::NewInstance("DHCPNSPTEST");
}

// On success the caller owns the returned reference. When the factory itself cannot be had,
// *status is left as it was.
INSP *NewProvider(KSSTATUS *status) {
  void *cf = nullptr;
  EXPECT_EQ(DllGetClassObject(&CLSID_PellorDHCPNSP, &IID_IClassFactory, &cf), 0u);
  if (cf == nullptr) {
    return nullptr;
  }
  auto *factory = static_cast<ORVIK_IClassFactory *>(cf);
  void *out = nullptr;
  const KSSTATUS st =
      factory->lpVtbl->CreateInstance(factory, nullptr, &IID_ISimpleNameServiceProvider_3, &out);
  // The factory is needed for one creation only and is released whether or not that worked.
  factory->lpVtbl->Release(factory);
  if (status != nullptr) {
    *status = st;
  }
  return st == 0 ? static_cast<INSP *>(out) : nullptr;
}

bool EventsIdle() {
  KSSPIN_STATE state = 0;
  // Both conditions are read under one hold of the lock. An empty list is not enough by itself:
  // the last event may be off the list and still being processed.
  pIKstl->lpVtbl->KsoAcquireSpinLock(pIKstl, addressMgmtSpinLock, &state);
  const bool idle =
      addressProcessingActive == FALSE && pIKstl->lpVtbl->KsoIsListEmpty(pIKstl, &addressEventList);
  pIKstl->lpVtbl->KsoReleaseSpinLock(pIKstl, addressMgmtSpinLock, state);
  return idle;
}

// Idle is also true before an event has been queued, so call this after the step that queues one.
bool WaitEventsIdle(std::chrono::milliseconds limit) {
  return plugintest::WaitUntil(EventsIdle, limit);
}

UINT32 StoredAddresses() {
  UINT32 allocated = 0, inUse = 0, preallocated = 0;
  pAddressPool->lpVtbl->GetObjectStats(pAddressPool, &allocated, &inUse, &preallocated);
  return inUse;
}

std::vector<std::string> StoredTrees() {
  std::vector<std::string> out;
  HANDLE scan = nullptr;
  PVOID user = nullptr;
  // `scan` starts null and carries the position from call to call; the first nonzero status ends
  // the list.
  while (pTreeNamePool->lpVtbl->EnumerateObjects(pTreeNamePool, &scan, nullptr, nullptr,
                                                 KSO_OBJECT_NO_ACCESS, &user) == 0) {
    const auto *tree = static_cast<const TreeNameInfo *>(user);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &tree->ipInterface, text, sizeof text);
    std::string name;
    for (UINT32 i = 0; i < tree->uniTreeName.Length / 2U; ++i) {
      const WCHAR c = tree->uniTreeName.Buffer[i];
      name += c < 0x80 ? static_cast<char>(c) : '?';
    }
    out.push_back(std::string(text) + " " + name);
    // Drops the reference the enumeration gave, after the text has been copied out.
    pTreeNamePool->lpVtbl->DereferenceObject(pTreeNamePool, user, KSO_OBJECT_NO_ACCESS);
  }
  return out;
}

// The port stays zero. Text that does not parse is reported as a test failure, but an address is
// still returned.
PLSockaddr IfAddress(const char *dotted) {
  PLSockaddr address{};
  address.Sock = PLSktType{2, 0, 0};
  address.SockaddrMax = 16;
  address.SockaddrLen = 16;
  address.Sockaddr.Ip4.sin_family = 2;
  EXPECT_EQ(inet_pton(AF_INET, dotted, address.Sockaddr.Ip4.sin_addr), 1) << dotted;
  return address;
}

void AddServers(const char *interfaceAddress, const std::optional<std::u16string> &tree,
                const std::vector<const char *> &servers) {
  UINT32 iface = 0;
  ASSERT_EQ(inet_pton(AF_INET, interfaceAddress, &iface), 1);
  std::string value;
  // Packs the servers as DHCP carries them, four bytes each in network order, so two servers give
  // 8 bytes. This is done before the lock is taken, because a failing ASSERT returns at once and
  // would leave it held.
  for (const char *s : servers) {
    UINT32 a = 0;
    ASSERT_EQ(inet_pton(AF_INET, s, &a), 1);
    value.append(reinterpret_cast<const char *>(&a), 4);
  }
  // One write hold covers both stores, so a reader under the same lock does not see the tree
  // without its servers.
  pIKstl->lpVtbl->KsoAcquireLockForWriteAccess(pIKstl, dhcpNameAddressResource, TRUE);
  if (tree) {
    std::u16string copy = *tree;
    UNICODE_STRING name{static_cast<UINT16>(copy.size() * 2), static_cast<UINT16>(copy.size() * 2),
                        copy.data()};
    StoreTreeName(&name, iface);
  }
  StoreServers(reinterpret_cast<const UCHAR *>(value.data()), static_cast<UINT32>(value.size()),
               iface);
  pIKstl->lpVtbl->KsoReleaseReadWriteLock(pIKstl, dhcpNameAddressResource);
}

void RemoveInterface(const char *interfaceAddress) {
  PLSockaddr address = IfAddress(interfaceAddress);
  // Called without dhcpNameAddressResource held, unlike the stores in AddServers.
  DeleteIpInterface(&address);
}

} // namespace nsptest_dhcp
