// Helpers of the simple name service's tests. The registry programs link
// tallis' internal library: its DllGetClassObject is the test program's own,
// so tests reach the module state (SnsTimeout, the policies) directly, while
// kstl, portis and quillon load through liborvik. Every helper runs inside a
// fresh child: the parent never loads a plug-in.
#pragma once

#include "ks_nameservice.h"
#include "ks_platform.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tallistest {

// Chooses kstl and `extra` as the plug-ins and returns the test's IKstl
// ("TALLISTEST").
IKstl *Load(std::initializer_list<const char *> extra = {});

// One network of the registry layout: the value named `type` under
// "Client\Policies\Network\Configured" holds `name`; the providers (value
// name, data) go below the network's key "Address Resolution
// Providers\Configured" unless `providerKey` is false.
struct Network {
  std::u16string type;
  std::u16string name;
  std::vector<std::pair<std::u16string, std::u16string>> providers;
  bool providerKey = true;
};
void SeedLayout(IKstl *k, const std::vector<Network> &networks);

// The registry form of a class identifier ("{8-4-4-4-12}").
std::u16string GuidText(const GUID &id, bool lowerCase = false);

// New instances through the module's own factories.
ISNS *NewSns();
IHTA *NewHta();

// An 8-bit or UTF-16 name descriptor over a string the caller keeps.
NameDescriptor Narrow(std::string &text);
NameDescriptor Wide(std::u16string &text);

// The dotted text of the IPv4 address of an entry.
std::string Dotted(const PLSockaddr &entry);

// The facility 2045 word of `code`.
inline constexpr KSSTATUS Sns(UINT32 code) {
  return KsStatusMake(3, KS_FACILITY_SNS, code);
}

// Status-ring entries of facility `facility` and code `code`.
size_t RingCount(int facility, int code);

} // namespace tallistest
