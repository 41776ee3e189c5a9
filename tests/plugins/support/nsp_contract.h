// The contract every name-space provider (INSP) keeps, as one check that
// each provider's tests run against it:
//
//   nsptest::ProviderContract c;
//   c.provider = insp; c.kstl = k; c.facility = KS_FACILITY_HOSTBYNAME;
//   c.providerId = CLSID_GetHostByNameNsp; c.nameSpaces = {11, 12};
//   c.resultNameSpace = 12; c.foreignNameSpace = 9;
//   c.query = &query; c.flags = 0x130;     // a query that yields a result
//   nsptest::CheckProviderContract(c);
//
// It checks, with gtest assertions:
//   - NspLookupServiceBegin's common checks in their order: a missing query,
//     a size other than 120 (before flag 0x2 is looked at), a foreign name
//     space, a missing event or out pointer give code 4; flag 0x2 code 8;
//     each as a whole status word of the provider's facility;
//   - a lookup of the query: after its event, Next with no room answers
//     code 7 with the size and signals the event again; one byte short gives
//     code 7 and the same size (the result is kept); exactly that size gives
//     the result, with guard bytes after the buffer untouched;
//   - the result's layout (CheckResultLayout);
//   - End answers 0, and code 3 for the ended handle;
//   - Begin, the successful Next and End leave no entry of the calling
//     thread in liborvik's status ring.
#pragma once

#include "ks_nameservice.h"
#include "ks_platform.h"

#include <gtest/gtest.h>

#include <vector>

namespace nsptest {

struct ProviderContract {
  INSP *provider = nullptr;
  IKstl *kstl = nullptr; // makes the caller's event
  UINT32 facility = 0;
  GUID providerId{};
  std::vector<UINT32> nameSpaces; // served, besides 0
  UINT32 resultNameSpace = 0;
  UINT32 foreignNameSpace = 0; // one the provider refuses
  // A lookup that yields at least one result.
  NSPServiceInfo *query = nullptr;
  NSPServiceClassInfo *classInfo = nullptr;
  UINT32 flags = 0;
  UINT32 addressReserve = 0; // the provider's room after its last entry
  INT64 waitMicros = 20000000;
};

void CheckProviderContract(const ProviderContract &contract);

// The layout of a result of `size` bytes at `buffer`: head `size` 120,
// nameSpace, the provider identifier at 120, the class at 136 when present,
// the address entries (each 20 + SockaddrMax bytes, SockaddrMax 0..32)
// right after, then `reserve` bytes, then the name descriptor and its
// bytes, which end the result; every pointer inside the buffer.
::testing::AssertionResult CheckResultLayout(const UINT8 *buffer, UINT32 size, UINT32 nameSpace,
                                             const GUID &providerId, UINT32 reserve = 0);

// The status ring's entries made by the calling thread since `ClearRing`.
void ClearRing();
std::vector<KSSTATUS> RingWordsOfThisThread();

} // namespace nsptest
