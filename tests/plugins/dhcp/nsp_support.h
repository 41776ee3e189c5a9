// Helpers of the DHCP-learned server provider's tests, usable whether the
// program links dhcp's internal library or loads the plug-in: the registry
// layouts, lookups walked to their end, and the codes a DHCP peer was asked
// for.
#pragma once

#include "dhcp_peer.h"
#include "ks_nameservice.h"
#include "ks_platform.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nsptest_dhcp {

constexpr KSSTATUS Nsp(UINT32 code) {
  return KsStatusMake(3, KS_FACILITY_DHCP_NSP, code);
}

// The registry layout of one process: "6" below the providers' "Configured"
// key, and "ProfilesUsingDhcp" below "Login" as raw bytes of a binary value
// (nullopt: absent), or as a 32-bit number.
struct Layout {
  bool configured = false;
  std::u16string sixValue = u"{dhcp}"; // the text of "6" when configured
  std::optional<std::vector<unsigned char>> profilesBytes;
  std::optional<uint32_t> profiles;
};
// Writes it through kstl's key slots of `k`.
void SeedLayout(IKstl *k, const Layout &layout);

// One result of a lookup, as read back from the caller's buffer.
struct Found {
  std::string address; // dotted; empty without an address entry
  uint8_t portBytes[2] = {0, 0};
  std::u16string name;
  bool hasName = false;
  bool hasClass = false;
  UINT32 size = 0; // bytes the result took (the size Next asked for)
};

struct Walk {
  std::vector<Found> results;
  KSSTATUS begin = 0;
  KSSTATUS end = 0; // the first failure of Next
};

// The query of a lookup: name space 6, no class, the name when given.
struct Query {
  NameDescriptor name{};
  NSPServiceInfo info{};
  explicit Query(const std::u16string *wide = nullptr, const std::string *narrow = nullptr);
};

// Begin, Next until the first failure (each result sized with a Next
// without a buffer first), End. `k` makes the caller's event.
Walk LookupAll(INSP *provider, IKstl *k, UINT32 flags, const std::u16string *wide = nullptr,
               const std::string *narrow = nullptr);

// Dotted addresses of the results, in order.
std::vector<std::string> Addresses(const Walk &walk);

// The codes each request of the responder asked for, in order, resends left out.
std::vector<std::string> AskedCodes(const dhcptest::Responder &responder);
// "85,86" style text of codes.
std::string CodesText(const std::string &codes);
// The codes dnsmasq's log says were asked ("requested options" lines).
std::vector<std::string> DnsmasqAskedCodes(const std::string &log);

// Reads a string value below "Software\Tolvar\" through kstl as UTF-16
// (without its terminator); nullopt when the key or value is missing.
std::optional<std::u16string> ReadString(IKstl *k, const std::u16string &key,
                                         const std::u16string &value);

} // namespace nsptest_dhcp
