// Scripted name-space providers for the simple name service's tests.
//
// Each fake is a class of its own (a fresh class identifier) served through
// liborvik's OrvikTestRegisterFactory, with the INSP interface:
//
//   fakensp::Script s;
//   s.answers.push_back(fakensp::Answer::Ip4({"198.51.100.5"}));
//   fakensp::Fake *f = fakensp::Register(k, s);   // k: the test's IKstl
//   NSPPolicy policy = f->Policy(11);
//
// NspLookupServiceBegin records its flags and class, answers beginStatus,
// and (unless `signal` is false) signals the caller's event when an answer
// is waiting, at once or after `delayMs` from a thread of its own.
// NspLookupServiceNext hands out the answers in order: a result that needs
// more than *pBufferSize answers code 7 with the size (and signals again, as
// the system's providers do), otherwise it is written, taken, and the event
// is signalled again while answers remain. After the last answer Next gives
// `afterLast`. NspSetService answers `setStatus`.
//
// Fakes live until the end of the process (a fork child's); register them
// before the first lookup. Any thread.
#pragma once

#include "ks_nameservice.h"
#include "ks_platform.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakensp {

// The facility of the fakes' status words.
inline constexpr UINT32 kFakeFacility = KS_FACILITY_HOSTBYNAME;
inline constexpr KSSTATUS Status(UINT32 code) {
  return KsStatusMake(3, kFakeFacility, code);
}

struct Answer {
  KSSTATUS status = 0;             // not 0: Next answers this word instead of a result
  std::vector<PLSockaddr> entries; // written as 20 + SockaddrMax bytes each (16 when out of 0..32)
  UINT32 needSize = 0;             // more than the result's own size: asked for with code 7

  // IPv4 entries {2, 1, 6}, SockaddrMax 16, with `port` (host order).
  static Answer Ip4(const std::vector<std::string> &dotted, UINT16 port = 0);
};

struct Script {
  KSSTATUS beginStatus = 0;
  std::vector<Answer> answers;
  unsigned delayMs = 0;
  bool signal = true;
  KSSTATUS afterLast = Status(19);
  KSSTATUS setStatus = Status(13);
};

struct BeginRecord {
  UINT32 flags;
  UINT32 classData1; // 0 without a class
  UINT32 nameSpace;
};

class Fake {
public:
  GUID clsid{};
  Script script;
  IKstl *kstl = nullptr;

  NSPPolicy Policy(UINT32 nameSpace);

  // What the service did with it.
  std::vector<BeginRecord> Begins();
  std::vector<UINT32> BufferSizes(); // *pBufferSize as each Next saw it
  unsigned Ends();

  // internals of the INSP implementation
  struct Lookup {
    HANDLE event = nullptr;
    size_t next = 0;
    bool ended = false;
    std::thread signaller;
  };
  std::mutex mutex;
  std::vector<BeginRecord> begins;
  std::vector<UINT32> sizes;
  unsigned ends = 0;
  std::vector<Lookup *> lookups; // never freed: handles stay valid
};

// Registers a new fake class; the fake lives for the rest of the process.
Fake *Register(IKstl *k, const Script &script);

// Instances of every fake alive now.
int LiveInstances();

// An IPv4 address in network order.
UINT32 Ip(const char *dotted);

} // namespace fakensp
