// Helpers of the host-by-name provider's tests: quillon loaded through the
// component manager in a fresh child, its cache settings seeded in the
// registry, and one lookup run from Begin to End.
//
// Every helper runs inside the child: the parent never loads a plug-in.
#pragma once

#include "ks_nameservice.h"
#include "ks_platform.h"
#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillontest {

// The registry key of quillon's cache settings, below "Software\Tolvar\".
inline constexpr char16_t kParametersKey[] = u"Client\\HostByName\\Parameters";

// Cache settings written before quillon's class starts; nullopt deletes the
// value (the key itself is always made).
using CacheSettings = cvplugintest::CacheSettings;

// Chooses kstl and quillon as the plug-ins, makes the test's own IKstl
// ("QUILLONTEST"), writes `settings` (unless in "no registry" mode) and
// returns it.
IKstl *LoadPlugins(const CacheSettings &settings = CacheSettings());

// A new INSP instance of quillon through the component manager.
INSP *NewProvider();

// One query, as a test states it.
struct Query {
  Query() = default;
  explicit Query(std::string narrow) : name(std::move(narrow)) {}

  std::string name;    // 8-bit name (stringType 1), or
  std::u16string wide; // a UTF-16 name (stringType 2) when not empty
  UINT32 flags = NSP_RETURN_NAME | NSP_RETURN_CLASS | NSP_RETURN_ADDRESSES;
  const GUID *classId = nullptr;
  NSPServiceClassInfo *classInfo = nullptr;
};

// What one lookup gave.
struct Answer {
  KSSTATUS begin = 0;
  KSSTATUS next = 0;               // the status of the Next with room
  std::vector<UINT8> result;       // the result bytes
  std::vector<UINT32> addresses;   // in result order, network byte order
  std::vector<PLSockaddr> entries; // as written
  std::string name;                // the result's name bytes
  UINT16 stringType = 0;
  bool hasClass = false;
  GUID classId{};
};

// Begin, wait for the event (the resolver's answer), Next with the reported
// size, End. `k` makes the event.
Answer Lookup(IKstl *k, INSP *insp, const Query &query);

// The UINT32 of an IPv4 address in network byte order.
UINT32 Ip(const char *dotted);

// The guest's status words: facility 1957.
inline constexpr KSSTATUS Hbn(UINT32 code) {
  return KsStatusMake(3, KS_FACILITY_HOSTBYNAME, code);
}

} // namespace quillontest
