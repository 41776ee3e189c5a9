// White-box helpers of the provider's tests in programs that link dhcp's
// internal library (its DllGetClassObject is the program's own) and load
// kstl and portis through liborvik. Call them inside a fresh child only.
#pragma once

#include "internal.h"
#include "nsp_support.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nsptest_dhcp {

// Chooses kstl and portis as the plug-ins, starts dhcp's module, serves its
// client class to liborvik (the provider creates clients through it) and
// returns the test's IKstl ("DHCPNSPTEST").
IKstl *Load();

// A new provider instance through the module's own factory; nullptr (with
// the status in *status when given) on failure.
INSP *NewProvider(KSSTATUS *status = nullptr);

// True when no interface event waits and the event thread waits for more.
bool EventsIdle();
bool WaitEventsIdle(std::chrono::milliseconds limit = std::chrono::seconds(60));

// Records in the address store, and the tree names with their interfaces
// ("192.0.2.2 NAME").
UINT32 StoredAddresses();
std::vector<std::string> StoredTrees();

// Stores, as an interface-up handling does, the tree name (when given) and
// then the servers learned on `interfaceAddress`.
void AddServers(const char *interfaceAddress, const std::optional<std::u16string> &tree,
                const std::vector<const char *> &servers);
// Interface down for `interfaceAddress`, as the event thread runs it.
void RemoveInterface(const char *interfaceAddress);

// The broker's form of an interface address.
PLSockaddr IfAddress(const char *dotted);

} // namespace nsptest_dhcp
