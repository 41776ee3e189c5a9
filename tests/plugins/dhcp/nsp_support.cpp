/*
 * Seeds the registry values a provider test starts from, walks a name-service lookup to its end,
 * and turns the requested DHCP codes into comparable text. LookupAll builds a Query, calls Begin,
 * sizes and fetches each result through Next, and has Parse copy it into a Found before the buffer
 * goes away. CodesText and DnsmasqAskedCodes produce the same "85,86" form, so a scripted
 * responder's requests and a dnsmasq log can be held against the same expectations. The ASSERT
 * checks in SeedLayout leave only that function, so a caller runs on after a failed seed.
 */
#include "nsp_support.h"

#include "nsp_common.h"
#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <sstream>

namespace nsptest_dhcp {

void SeedLayout(IKstl *k, const Layout &layout) {
  using cvplugintest::RegValue;
  if (layout.configured) {
    // tallis names the provider's class there; any value will do.
    ASSERT_TRUE(cvplugintest::SeedValues(
        k, u"Client\\Policies\\Network\\IP\\Address Resolution Providers\\Configured",
        {RegValue::Sz(u"6", layout.sixValue)}));
  }
  // Raw bytes win when both forms are set, because they share one value name. With neither set,
  // nothing is written and the value stays absent.
  if (layout.profilesBytes) {
    ASSERT_TRUE(cvplugintest::SeedValues(
        k, u"Login", {RegValue::Binary(u"ProfilesUsingDhcp", *layout.profilesBytes)}));
  } else if (layout.profiles) {
    ASSERT_TRUE(cvplugintest::SeedValues(
        k, u"Login", {RegValue::Uint32(u"ProfilesUsingDhcp", *layout.profiles)}));
  }
}

// Holds pointers to the caller's string and to its own `name` member, so the string must outlive
// the query, and a copied Query would still point at the first one's descriptor. With both strings
// given, the wide one is used; with neither, the descriptor pointer stays null.
Query::Query(const std::u16string *wide, const std::string *narrow) {
  info.size = sizeof info;
  info.nameSpace = NS_DHCP_SERVERS;
  if (wide != nullptr) {
    // Lengths are in bytes: u"ABC" gives 6 here, while "ABC" in the 8-bit branch gives 3.
    name.nameLength = static_cast<UINT16>(wide->size() * 2);
    name.bufferSize = name.nameLength;
    name.pName = const_cast<char16_t *>(wide->data());
    name.stringType = NAME_STRING_TYPE_UTF16;
    info.pDescServiceInstanceName = &name;
  } else if (narrow != nullptr) {
    name.nameLength = static_cast<UINT16>(narrow->size());
    name.bufferSize = name.nameLength;
    name.pName = const_cast<char *>(narrow->data());
    name.stringType = NAME_STRING_TYPE_8BIT;
    info.pDescServiceInstanceName = &name;
  }
}

namespace {

// The buffer must hold at least an NSPServiceInfo. The structures are copied out with memcpy
// because a byte vector has no type of its own to read them through, and all that is kept is
// copied into the Found.
Found Parse(const std::vector<UINT8> &buffer, UINT32 size) {
  Found f;
  f.size = size;
  NSPServiceInfo head;
  std::memcpy(&head, buffer.data(), sizeof head);
  f.hasClass = head.pServiceClassId != nullptr;
  NspAddressWalk walk;
  NspBeginAddressWalk(&walk, buffer.data(), size);
  PLSockaddr entry{};
  // Takes the first address alone and reads it as IPv4. Without one, `address` stays empty and the
  // port bytes stay zero.
  if (NspNextAddress(&walk, &entry)) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, entry.Sockaddr.Ip4.sin_addr, text, sizeof text);
    f.address = text;
    // Kept in memory order, not converted, so a test compares the bytes as the provider laid them
    // down.
    std::memcpy(f.portBytes, &entry.Sockaddr.Ip4.sin_port, 2);
  }
  if (head.pDescServiceInstanceName != nullptr) {
    NameDescriptor d;
    std::memcpy(&d, head.pDescServiceInstanceName, sizeof d);
    f.hasName = true;
    // nameLength counts bytes: 6 gives three UTF-16 units.
    f.name.resize(d.nameLength / 2);
    std::memcpy(f.name.data(), d.pName, f.name.size() * 2);
  }
  return f;
}

} // namespace

Walk LookupAll(INSP *provider, IKstl *k, UINT32 flags, const std::u16string *wide,
               const std::string *narrow) {
  Walk walk;
  Query query(wide, narrow);
  HANDLE event = nullptr;
  EXPECT_EQ(k->lpVtbl->KsoAllocEvent(k, KsoNotificationEvent, &event), 0u);
  HANDLE lookup = nullptr;
  walk.begin = provider->lpVtbl->NspLookupServiceBegin(provider, &query.info, nullptr, flags, event,
                                                       &lookup);
  // There is no lookup handle to end after a failed Begin, so only the event is destroyed; `end`
  // stays 0 and the results stay empty.
  if (walk.begin != 0) {
    k->lpVtbl->KsoDestroyEvent(k, event);
    return walk;
  }
  EXPECT_EQ(k->lpVtbl->KsoWaitForSingleEvent(k, event, 0), 0u) << "Begin signals at once";
  for (;;) {
    UINT32 size = 0;
    // With no buffer, Nsp(7) means that a result is waiting and `size` now holds the bytes it
    // needs. Every other status, 0 included, ends the walk and is kept in `end`.
    KSSTATUS st = provider->lpVtbl->NspLookupServiceNext(provider, lookup, &size, nullptr);
    if (st != Nsp(7)) {
      walk.end = st;
      break;
    }
    std::vector<UINT8> buffer(size);
    // Next gets a copy to write to, so `size` keeps the figure it first asked for, which Parse
    // records.
    UINT32 room = size;
    st = provider->lpVtbl->NspLookupServiceNext(provider, lookup, &room,
                                                reinterpret_cast<NSPServiceInfo *>(buffer.data()));
    if (st == Nsp(7)) {
      continue; // the store changed between the two calls
    }
    if (st != 0) {
      walk.end = st;
      break;
    }
    walk.results.push_back(Parse(buffer, size));
  }
  EXPECT_EQ(provider->lpVtbl->NspLookupServiceEnd(provider, lookup), 0u);
  k->lpVtbl->KsoDestroyEvent(k, event);
  return walk;
}

std::vector<std::string> Addresses(const Walk &walk) {
  std::vector<std::string> out;
  for (const Found &f : walk.results) {
    out.push_back(f.address);
  }
  return out;
}

std::string CodesText(const std::string &codes) {
  std::string out;
  for (char c : codes) {
    if (!out.empty()) {
      out += ",";
    }
    // The cast matters where char is signed: code 200 would otherwise print as -56.
    out += std::to_string(static_cast<uint8_t>(c));
  }
  return out;
}

std::vector<std::string> AskedCodes(const dhcptest::Responder &responder) {
  std::vector<std::string> out;
  for (const auto &r : responder.FirstSends()) {
    out.push_back(CodesText(dhcptest::RequestedCodes(r.bytes)));
  }
  return out;
}

// Gives one entry for each matching log line, so resends show up here, unlike in AskedCodes. A
// matching line without codes gives an empty entry.
std::vector<std::string> DnsmasqAskedCodes(const std::string &log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  std::string line;
  const std::string mark = "requested options: ";
  while (std::getline(lines, line)) {
    const size_t at = line.find(mark);
    if (at == std::string::npos) {
      continue;
    }
    // "85, 86, 87", or with names: "1:netmask, 3:router"
    std::string codes;
    std::istringstream items(line.substr(at + mark.size()));
    std::string item;
    while (std::getline(items, item, ',')) {
      // Traced for "1:netmask, 3:router": the second item is " 3:router", start is 1, stop is 2,
      // and "3" is added to make "1,3". Items that are blank or do not begin with a digit are
      // skipped.
      const size_t start = item.find_first_not_of(' ');
      const size_t stop = item.find_first_not_of("0123456789", start);
      if (start == std::string::npos || stop == start) {
        continue;
      }
      if (!codes.empty()) {
        codes += ",";
      }
      codes += item.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    }
    out.push_back(codes);
  }
  return out;
}

std::optional<std::u16string> ReadString(IKstl *k, const std::u16string &key,
                                         const std::u16string &value) {
  // The copies provide writable character pointers, which const arguments cannot.
  std::u16string keyName = key;
  std::u16string valueName = value;
  HANDLE h = nullptr;
  if (k->lpVtbl->KsoOpenKey(k, keyName.data(), KSO_KEY_READ, &h) != 0) {
    return std::nullopt;
  }
  std::vector<UINT8> info(2048);
  UINT32 written = 0;
  const KSSTATUS st = k->lpVtbl->KsoQueryValueKey(k, h, valueName.data(), info.data(),
                                                  static_cast<UINT32>(info.size()), &written);
  // Closed before the status is looked at, so a failed query does not leave the key open.
  k->lpVtbl->KsoCloseKey(k, h);
  if (st != 0) {
    return std::nullopt;
  }
  KSO_KEY_VALUE_INFORMATION head;
  // Copies the fixed part of the structure only; the text itself is found through ValueOffset,
  // counted from the start of `info`.
  std::memcpy(&head, info.data(), offsetof(KSO_KEY_VALUE_INFORMATION, KeyValueName));
  EXPECT_EQ(head.ValueType, static_cast<UINT32>(KSO_REG_SZ));
  std::u16string text(head.ValueLength / 2, u'\0');
  std::memcpy(text.data(), info.data() + head.ValueOffset, text.size() * 2);
  // Strips all trailing nulls, however many were stored. A value that holds only a terminator
  // gives an empty string, not nullopt.
  while (!text.empty() && text.back() == u'\0') {
    text.pop_back();
  }
  return text;
}

} // namespace nsptest_dhcp
