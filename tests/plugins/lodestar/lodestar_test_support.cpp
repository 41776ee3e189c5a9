#include "lodestar_test_support.h"

#include "nsp_contract.h"
#include "plugin_instance.h"
#include "registry_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace lodestartest {

SlpFiles::SlpFiles() {
  char pattern[] = "/tmp/lodestar-test-XXXXXX";
  const char *made = mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  dir_ = made != nullptr ? made : "/tmp";
  fixture_ = dir_ + "/fixture";
  record_ = dir_ + "/record";
  Fixture("");
  setenv("LODESTAR_FAKE_SLP_FIXTURE", fixture_.c_str(), 1);
  setenv("LODESTAR_FAKE_SLP_RECORD", record_.c_str(), 1);
}

// rmdir removes only an empty folder, so each file the helpers or the library may have created
// there is unlinked first; names that were never created are simply ignored.
SlpFiles::~SlpFiles() {
  for (const char *name : {"/fixture", "/record", "/fixture.blocked", "/fixture.release"}) {
    unlink((dir_ + name).c_str());
  }
  rmdir(dir_.c_str());
}

void SlpFiles::Fixture(const std::string &text) const {
  std::ofstream out(fixture_, std::ios::trunc);
  out << text;
}

std::vector<std::vector<std::string>> SlpFiles::Record() const {
  std::vector<std::vector<std::string>> lines;
  std::ifstream in(record_);
  std::string line;
  while (std::getline(in, line)) {
    // Empty fields count, the last one too.
    std::vector<std::string> fields;
    size_t start = 0;
    // A record line "findsrvs", "1", "x" followed by two empty fields gives five entries: the loop
    // takes the four that end in a tab, and the substr after it adds the last.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    lines.push_back(fields);
  }
  return lines;
}

std::vector<std::vector<std::string>> SlpFiles::Calls(const std::string &call) const {
  std::vector<std::vector<std::string>> out;
  for (auto &line : Record()) {
    if (!line.empty() && line[0] == call) {
      out.push_back(line);
    }
  }
  return out;
}

// Looks for the marker the library creates just before it waits. Only the destructor removes it
// and the release file, so after one Release this stays true and later searches of a blocking type
// pass straight through.
bool SlpFiles::Blocked() const {
  struct stat st;
  return stat((fixture_ + ".blocked").c_str(), &st) == 0;
}

void SlpFiles::Release() const {
  const int fd = open((fixture_ + ".release").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
  }
}

IKstl *Load(const CacheSettings &settings, const fakehta::Script &hosts) {
  plugintest::UsePlugins({KSTL_SO_PATH, LODESTAR_SO_PATH});
  IKstl *k = kstltest::NewInstance("LODESTARTEST");
  fakehta::Install(hosts);
  if (k == nullptr || cvplugintest::NoRegistryMode()) {
    return k;
  }
  cvplugintest::WriteCacheSettings(k, kParametersKey, settings);
  return k;
}

INSP *NewProvider(const GUID &clsid) {
  void *insp = nullptr;
  const KSSTATUS st =
      OrvikCreateInstance(&clsid, nullptr, &IID_ISimpleNameServiceProvider_3, &insp);
  EXPECT_EQ(st, 0u) << std::hex << st;
  return static_cast<INSP *>(insp);
}

Result ReadResult(const UINT8 *buffer, UINT32 size, bool exactSize) {
  Result r;
  NSPServiceInfo head;
  std::memcpy(&head, buffer, sizeof head);
  // With exactSize false the left operand is already true and the layout check is never called.
  // Otherwise the provider id expected in the result follows from its name space.
  EXPECT_TRUE(!exactSize ||
              nsptest::CheckResultLayout(buffer, size, head.nameSpace,
                                         head.nameSpace == NS_SLP_GENERIC ? CLSID_OpenLODESTAR
                                                                          : CLSID_PellorLODESTAR));
  r.nameSpace = head.nameSpace;
  std::memcpy(&r.providerId, head.pProviderId, sizeof(GUID));
  if (head.pServiceClassId != nullptr) {
    r.hasClass = true;
    std::memcpy(&r.classId, head.pServiceClassId, sizeof(GUID));
  }
  const auto *entry = static_cast<const UINT8 *>(head.pAddrInfo);
  // Entries lie 36 bytes apart, so they are copied out rather than read in place, which would
  // depend on their alignment.
  for (UINT32 i = 0; i < head.addrInfoCount; ++i, entry += 36) {
    PLSockaddr e{};
    std::memcpy(&e, entry, 36);
    r.entries.push_back(e);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, e.Sockaddr.Ip4.sin_addr, text, sizeof text);
    // The port is stored in network order: the bytes 02 0C become 524 and the text ends in ":524".
    r.addresses.push_back(std::string(text) + ":" + std::to_string(ntohs(e.Sockaddr.Ip4.sin_port)));
  }
  if (head.pDescServiceInstanceName != nullptr) {
    NameDescriptor d;
    std::memcpy(&d, head.pDescServiceInstanceName, sizeof d);
    r.hasName = true;
    EXPECT_EQ(d.stringType, NAME_STRING_TYPE_UTF16);
    const auto *units = static_cast<const char16_t *>(d.pName);
    // nameLength counts bytes, so "FAR" has 6 and gives 3 units. Each unit is cut to its low byte,
    // which keeps only ASCII names intact.
    for (UINT32 i = 0; i < d.nameLength / 2U; ++i) {
      r.name.push_back(static_cast<char>(units[i]));
    }
  }
  return r;
}

Answer LookupAll(IKstl *k, INSP *insp, const Query &query) {
  Answer answer;
  std::string name = query.name;
  NameDescriptor nameDesc{};
  nameDesc.pName = name.data();
  nameDesc.nameLength = static_cast<UINT16>(name.size());
  nameDesc.bufferSize = nameDesc.nameLength;
  nameDesc.stringType = NAME_STRING_TYPE_8BIT;
  std::string predicate = query.predicate;
  NameDescriptor predicateDesc = nameDesc;
  predicateDesc.pName = predicate.data();
  predicateDesc.nameLength = static_cast<UINT16>(predicate.size());
  std::string type = query.serviceType;
  NameDescriptor typeDesc = nameDesc;
  typeDesc.pName = type.data();
  typeDesc.nameLength = static_cast<UINT16>(type.size());
  GUID classId = query.classId.value_or(GUID{});
  AFPROTOCOLS protocols{2, query.protocol};

  NSPServiceInfo q{};
  q.size = 120;
  q.nameSpace = query.nameSpace;
  if (!name.empty()) {
    q.pDescServiceInstanceName = &nameDesc;
  }
  if (query.classId) {
    q.pServiceClassId = &classId;
  }
  if (query.protocol != 0) {
    q.afProtocolCount = 1;
    q.pAfProtocols = &protocols;
  }
  if (!predicate.empty()) {
    q.pDescQueryString = &predicateDesc;
  }
  NSPServiceClassInfo classInfo{};
  classInfo.pDescServiceClassName = type.empty() ? nullptr : &typeDesc;

  HANDLE event = nullptr;
  EXPECT_EQ(k->lpVtbl->KsoAllocEvent(k, KsoSynchronizationEvent, &event), 0u);
  HANDLE lookup = nullptr;
  answer.begin =
      insp->lpVtbl->NspLookupServiceBegin(insp, &q, &classInfo, query.flags, event, &lookup);
  // Without a lookup there is nothing to end, only the event to destroy. last stays 0 here, so
  // callers have to look at begin first.
  if (answer.begin != 0) {
    k->lpVtbl->KsoDestroyEvent(k, event);
    return answer;
  }
  for (;;) {
    EXPECT_EQ(k->lpVtbl->KsoWaitForSingleEvent(k, event, 30000000), 0u) << "no answer announced";
    UINT32 size = 0;
    KSSTATUS st = insp->lpVtbl->NspLookupServiceNext(insp, lookup, &size, nullptr);
    if (st == Lds(7)) {
      std::vector<UINT8> buffer(size);
      // The code 7 signalled again; the retry with room takes the reply.
      EXPECT_EQ(k->lpVtbl->KsoWaitForSingleEvent(k, event, 30000000), 0u);
      st = insp->lpVtbl->NspLookupServiceNext(insp, lookup, &size,
                                              reinterpret_cast<NSPServiceInfo *>(buffer.data()));
      if (st == 0) {
        answer.results.push_back(ReadResult(buffer.data(), size));
        // The event is signalled only while replies remain.
        UINT32 probe = 0;
        // A zero timeout only polls. With no signal left, another pass would sit out the long wait
        // at the top, so Next is asked directly for the closing status.
        if (k->lpVtbl->KsoWaitForSingleEvent(k, event, 0) != 0) {
          answer.last = insp->lpVtbl->NspLookupServiceNext(insp, lookup, &probe, nullptr);
          break;
        }
        // The successful poll used up the signal, so it is set again for the wait that opens the
        // next pass.
        k->lpVtbl->KsoSignalEvent(k, event, nullptr);
        continue;
      }
    }
    answer.last = st;
    break;
  }
  EXPECT_EQ(insp->lpVtbl->NspLookupServiceEnd(insp, lookup), 0u);
  // The first End must have retired the handle, so a second one has to fail with code 3.
  EXPECT_EQ(insp->lpVtbl->NspLookupServiceEnd(insp, lookup), Lds(3));
  k->lpVtbl->KsoDestroyEvent(k, event);
  return answer;
}

} // namespace lodestartest
