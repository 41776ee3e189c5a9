/*
 * Runs provider lookups for the tests and turns each raw result into an Answer that they can
 * compare. LoadPlugins comes first, so that the cache settings are written before NewProvider
 * creates the provider; Lookup then takes both objects through Begin, the wait, Next and End.
 * Failures inside the helpers are recorded without stopping the test, so callers check the
 * returned pointers and statuses themselves.
 */
#include "quillon_test_support.h"

#include "nsp_contract.h"
#include "plugin_instance.h"
#include "registry_fixture.h"

#include <arpa/inet.h>
#include <cstring>

namespace quillontest {

IKstl *LoadPlugins(const CacheSettings &settings) {
  plugintest::UsePlugins({KSTL_SO_PATH, QUILLON_SO_PATH});
  IKstl *k = kstltest::NewInstance("QUILLONTEST");
  if (k == nullptr || cvplugintest::NoRegistryMode()) {
    return k;
  }
  cvplugintest::WriteCacheSettings(k, kParametersKey, settings);
  return k;
}

INSP *NewProvider() {
  void *insp = nullptr;
  const KSSTATUS st = OrvikCreateInstance(&CLSID_GetHostByNameNsp, nullptr,
                                          &IID_ISimpleNameServiceProvider_3, &insp);
  EXPECT_EQ(st, 0u) << std::hex << st;
  return static_cast<INSP *>(insp);
}

UINT32 Ip(const char *dotted) {
  in_addr address{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &address), 1) << dotted;
  return address.s_addr;
}

Answer Lookup(IKstl *k, INSP *insp, const Query &query) {
  Answer answer;
  std::string narrow = query.name;
  std::u16string wide = query.wide;
  NameDescriptor name{};
  if (!wide.empty()) {
    name.nameLength = static_cast<UINT16>(wide.size() * 2);
    name.pName = wide.data();
    name.stringType = NAME_STRING_TYPE_UTF16;
  } else {
    name.nameLength = static_cast<UINT16>(narrow.size());
    name.pName = narrow.data();
    name.stringType = NAME_STRING_TYPE_8BIT;
  }
  name.bufferSize = name.nameLength;
  GUID classId{};
  NSPServiceInfo q{};
  q.size = 120;
  q.nameSpace = NS_HOST_NAMES;
  q.pDescServiceInstanceName = &name;
  if (query.classId != nullptr) {
    classId = *query.classId;
    q.pServiceClassId = &classId;
  }

  HANDLE event = nullptr;
  EXPECT_EQ(k->lpVtbl->KsoAllocEvent(k, KsoSynchronizationEvent, &event), 0u);
  HANDLE lookup = nullptr;
  answer.begin =
      insp->lpVtbl->NspLookupServiceBegin(insp, &q, query.classInfo, query.flags, event, &lookup);
  // A refused Begin leaves no lookup to end, so just the event is cleaned up.
  if (answer.begin != 0) {
    k->lpVtbl->KsoDestroyEvent(k, event);
    return answer;
  }
  EXPECT_EQ(k->lpVtbl->KsoWaitForSingleEvent(k, event, 30000000), 0u) << "no answer announced";
  UINT32 size = 0;
  // With size 0 this call learns the needed size through code 7. Another status, such as code 19
  // for an unknown name, is kept as the answer.
  answer.next = insp->lpVtbl->NspLookupServiceNext(insp, lookup, &size, nullptr);
  if (answer.next == Hbn(7)) {
    answer.result.assign(size, 0);
    answer.next = insp->lpVtbl->NspLookupServiceNext(
        insp, lookup, &size, reinterpret_cast<NSPServiceInfo *>(answer.result.data()));
  }
  EXPECT_EQ(insp->lpVtbl->NspLookupServiceEnd(insp, lookup), 0u);
  k->lpVtbl->KsoDestroyEvent(k, event);
  if (answer.next != 0) {
    answer.result.clear();
    return answer;
  }

  const UINT8 *buffer = answer.result.data();
  EXPECT_TRUE(nsptest::CheckResultLayout(buffer, static_cast<UINT32>(answer.result.size()), 12,
                                         CLSID_GetHostByNameNsp));
  NSPServiceInfo head;
  std::memcpy(&head, buffer, sizeof head);
  if (head.pServiceClassId != nullptr) {
    answer.hasClass = true;
    std::memcpy(&answer.classId, head.pServiceClassId, sizeof(GUID));
  }
  const auto *entry = static_cast<const UINT8 *>(head.pAddrInfo);
  // An entry takes 36 bytes: 20 before the address and 16 for it. Copying avoids misaligned reads,
  // since 36 is no multiple of 8.
  for (UINT32 i = 0; i < head.addrInfoCount; ++i, entry += 36) {
    PLSockaddr e{};
    std::memcpy(&e, entry, 36);
    answer.entries.push_back(e);
    UINT32 address = 0;
    std::memcpy(&address, e.Sockaddr.Ip4.sin_addr, 4);
    answer.addresses.push_back(address);
  }
  if (head.pDescServiceInstanceName != nullptr) {
    NameDescriptor d;
    std::memcpy(&d, head.pDescServiceInstanceName, sizeof d);
    answer.stringType = d.stringType;
    // The length counts bytes, so a UTF-16 name is kept as raw bytes.
    answer.name.assign(static_cast<const char *>(d.pName), d.nameLength);
  }
  return answer;
}

} // namespace quillontest
