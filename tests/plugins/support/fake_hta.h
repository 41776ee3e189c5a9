// A scripted host-to-address class for the tests of the providers that
// resolve host names through it (lodestar), served in place of tallis through
// liborvik's OrvikTestRegisterFactory(&CLSID_HostToAddressService, ...):
//
//   fakehta::Script s;
//   s.hosts["srv.example"] = {fakehta::Ip4("192.0.2.7")};
//   s.failures["down.example"] = KsStatusMake(3, KS_FACILITY_SNS, 19);
//   fakehta::Install(s);          // in the process that loads the provider
//
// SnsHostToAddress answers a scripted host with its entries (0 to 20), each
// written as one whole 52-byte PLSockaddr per slot, at most the capacity the
// caller offers; a host with a scripted failure, or one not scripted at all,
// answers that failure (`unknownStatus` for an unscripted one) and writes
// nothing. Every call is recorded with its policy, class, host and count.
// Any thread; the script and the record live until the end of the process.
#pragma once

#include "ks_nameservice.h"

#include <map>
#include <string>
#include <vector>

namespace fakehta {

struct Script {
  std::map<std::string, std::vector<PLSockaddr>> hosts; // by host (ASCII)
  std::map<std::string, KSSTATUS> failures;
  KSSTATUS unknownStatus = KsStatusMake(3, KS_FACILITY_SNS, 19);
};

struct Call {
  UINT32 policyCount = 0;
  GUID providerId{}; // of the first policy
  bool hasInterfaceId = false;
  UINT32 policyNameSpace = 0;
  UINT32 serviceClass = 0;
  std::string host; // the UTF-16 host narrowed (ASCII)
  UINT16 stringType = 0;
  UINT32 timeout = 0;
  UINT32 countIn = 0;
};

// Replaces the script and registers the class (once per process).
void Install(const Script &script);
std::vector<Call> Calls();

// An IPv4 entry {2, 1, 6}, SockaddrMax 16, with `port` (host order).
PLSockaddr Ip4(const char *dotted, UINT16 port = 0);

} // namespace fakehta
