/*
 * Prepares the surroundings of the tallis tests and hides the raw factory calls and structures
 * behind small functions. A test first loads its plug-ins, which yields the IKstl that the
 * registry seeding writes through. Seeding has to come before the first policy load, since a later
 * layout would not be read again. Service instances are made through a class factory that is
 * dropped right after use. The other helpers only convert strings, identifiers and addresses, or
 * count recorded statuses.
 */
#include "tallis_test_support.h"

#include "orvik_testhooks.h"
#include "plugin_instance.h"
#include "registry_fixture.h"

#include <arpa/inet.h>
#include <cstdio>
#include <vector>

namespace tallistest {

// Takes at most two extra plug-ins. The branches are written out because the list handed to
// UsePlugins is a braced one whose length is fixed in the source.
IKstl *Load(std::initializer_list<const char *> extra) {
  if (extra.size() == 0) {
    plugintest::UsePlugins({KSTL_SO_PATH});
  } else if (extra.size() == 1) {
    plugintest::UsePlugins({KSTL_SO_PATH, *extra.begin()});
  } else {
    plugintest::UsePlugins({KSTL_SO_PATH, *extra.begin(), *(extra.begin() + 1)});
  }
  return kstltest::NewInstance("TALLISTEST");
}

void SeedLayout(IKstl *k, const std::vector<Network> &networks) {
  std::vector<cvplugintest::RegValue> configured;
  for (const Network &n : networks) {
    configured.push_back(cvplugintest::RegValue::Sz(n.type, n.name));
  }
  // The names of all networks are written in one go, before any provider list.
  EXPECT_TRUE(cvplugintest::SeedValues(k, u"Client\\Policies\\Network\\Configured", configured));
  for (const Network &n : networks) {
    if (!n.providerKey) {
      continue;
    }
    std::vector<cvplugintest::RegValue> values;
    for (const auto &p : n.providers) {
      values.push_back(cvplugintest::RegValue::Sz(p.first, p.second));
    }
    // The key is built from the network's name, not its type: type "2" with name "IP" puts its
    // providers below Client\Policies\Network\IP.
    EXPECT_TRUE(cvplugintest::SeedValues(
        k, u"Client\\Policies\\Network\\" + n.name + u"\\Address Resolution Providers\\Configured",
        values));
  }
}

std::u16string GuidText(const GUID &id, bool lowerCase) {
  char text[64];
  // The fourth group is the first two bytes of Data4 and the last group the other six. The text
  // takes 38 characters and a terminator, so 64 are enough.
  std::snprintf(text, sizeof text,
                lowerCase ? "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}"
                          : "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                id.Data1, id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3],
                id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return cvplugintest::Wide(text);
}

namespace {
void *NewInstance(const GUID &clsid, const GUID &iid) {
  void *factory = nullptr;
  UINT32 st = DllGetClassObject(&clsid, &IID_IClassFactory, &factory);
  EXPECT_EQ(st, 0u) << std::hex << st;
  if (st != 0) {
    return nullptr;
  }
  auto *cf = static_cast<ORVIK_IClassFactory *>(factory);
  void *out = nullptr;
  st = cf->lpVtbl->CreateInstance(cf, nullptr, &iid, &out);
  // The factory can go at once, because the new instance carries its own reference, which the
  // caller must release.
  cf->lpVtbl->Release(cf);
  EXPECT_EQ(st, 0u) << std::hex << st;
  return out;
}
} // namespace

ISNS *NewSns() {
  return static_cast<ISNS *>(NewInstance(CLSID_PellorSimpleNameService, IID_ISimpleNameService_2));
}

IHTA *NewHta() {
  return static_cast<IHTA *>(NewInstance(CLSID_HostToAddressService, IID_IHostToAddress_1));
}

NameDescriptor Narrow(std::string &text) {
  NameDescriptor d{};
  // Lengths are in bytes and leave out the terminator. The descriptor only points into `text`,
  // which must stay alive and unchanged in size; 65535 bytes is the most the field can hold.
  d.nameLength = static_cast<UINT16>(text.size());
  d.bufferSize = d.nameLength;
  d.pName = text.data();
  d.stringType = NAME_STRING_TYPE_8BIT;
  return d;
}

NameDescriptor Wide(std::u16string &text) {
  NameDescriptor d{};
  // Two bytes for each UTF-16 unit: a name of four units has length 8.
  d.nameLength = static_cast<UINT16>(text.size() * 2);
  d.bufferSize = d.nameLength;
  d.pName = text.data();
  d.stringType = NAME_STRING_TYPE_UTF16;
  return d;
}

std::string Dotted(const PLSockaddr &entry) {
  // Zero-filled, so a failed conversion yields an empty string.
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, entry.Sockaddr.Ip4.sin_addr, text, sizeof text);
  return text;
}

size_t RingCount(int facility, int code) {
  std::vector<OrvikTestStatusRecord> records(ORVIK_TEST_STATUS_RING_SIZE);
  // Only the first n records were filled by the snapshot, so the loop stops there and not at the
  // size of the vector.
  const size_t n = OrvikTestSnapshotStatusRing(records.data(), records.size());
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (records[i].facility == facility && records[i].code == code) {
      ++count;
    }
  }
  return count;
}

} // namespace tallistest
