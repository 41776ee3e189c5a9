// Helpers of the SLP provider's tests: the stand-in SLP library's fixture
// and record, lodestar loaded through the component manager in a fresh
// child, and lookups run from Begin to End.
//
// Every helper runs inside the child: the parent never loads a plug-in.
#pragma once

#include "fake_hta.h"
#include "ks_nameservice.h"
#include "ks_platform.h"
#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lodestartest {

inline constexpr char16_t kParametersKey[] = u"Client\\Lodestar\\Parameters";

inline constexpr KSSTATUS Lds(UINT32 code) {
  return KsStatusMake(3, KS_FACILITY_SLP, code);
}

// The stand-in library's files of this child: a temporary folder with the
// fixture and the record, named to the library through its environment.
class SlpFiles {
public:
  SlpFiles();
  ~SlpFiles();
  // Replaces the fixture (lines of tab-separated fields).
  void Fixture(const std::string &text) const;
  // The record as lines of fields.
  std::vector<std::vector<std::string>> Record() const;
  // The record's lines whose first field is `call`.
  std::vector<std::vector<std::string>> Calls(const std::string &call) const;
  // Blocking: true once a search waits; Release lets it go.
  bool Blocked() const;
  void Release() const;
  const std::string &fixture() const { return fixture_; }

private:
  std::string dir_;
  std::string fixture_;
  std::string record_;
};

using CacheSettings = cvplugintest::CacheSettings;

// Chooses kstl and lodestar, makes the test's IKstl ("LODESTARTEST"),
// writes the cache settings (unless in "no registry" mode) and installs the
// scripted host-to-address class.
IKstl *Load(const CacheSettings &settings = CacheSettings(),
            const fakehta::Script &hosts = fakehta::Script());

// A new INSP instance of `clsid` (0 status expected).
INSP *NewProvider(const GUID &clsid);

struct Query {
  std::string name;            // 8-bit; empty: no name
  std::optional<GUID> classId; // the query's class
  UINT32 nameSpace = NS_SLP_DIRECTORY;
  UINT32 flags = NSP_RETURN_NAME | NSP_RETURN_CLASS | NSP_RETURN_ADDRESSES;
  UINT32 protocol = 0;     // not 0: one AFPROTOCOLS entry {2, protocol}
  std::string serviceType; // name space 5: the class info's name
  std::string predicate;   // name space 5: the query string
};

inline Query MakeQuery(std::string name, std::optional<GUID> classId,
                       UINT32 nameSpace = NS_SLP_DIRECTORY) {
  Query q;
  q.name = std::move(name);
  q.classId = classId;
  q.nameSpace = nameSpace;
  return q;
}

struct Result {
  UINT32 nameSpace = 0;
  GUID providerId{};
  bool hasClass = false;
  GUID classId{};
  std::vector<std::string> addresses; // "a.b.c.d:port"
  std::vector<PLSockaddr> entries;
  std::string name; // the URL path, narrowed
  bool hasName = false;
};

struct Answer {
  KSSTATUS begin = 0;
  std::vector<Result> results;
  KSSTATUS last = 0; // the status that ended the Next calls
};

// Begin, then for each result: wait for the event, Next with no room (code
// 7 and the size), Next with that size; until Next answers another failure;
// End.
Answer LookupAll(IKstl *k, INSP *insp, const Query &query);

// Parses one result in a buffer of `size` bytes; with `exactSize` the
// result must fill it (its layout is checked).
Result ReadResult(const UINT8 *buffer, UINT32 size, bool exactSize = true);

inline GUID TreeClass() {
  return NSP_DIRECTORY_CLASS_ID;
}
inline GUID ServerClass() {
  return NSP_SERVER_CLASS_ID;
}

} // namespace lodestartest
