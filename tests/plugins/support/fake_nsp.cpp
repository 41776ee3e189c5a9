/*
 * Plays a script of answers back through a COM-style lookup provider. Register ties a factory to a
 * Fake, and each instance the factory makes points to that same Fake, so they share its script,
 * lookups and records under its mutex. Begin creates a lookup, Next moves its cursor through the
 * answers, and End closes it and joins any thread still due to signal. Events are raised through
 * the test's IKstl, which must stay usable while lookups can signal.
 */
#include "fake_nsp.h"

#include "orvik_testhooks.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>

namespace fakensp {
namespace {

std::atomic<int> gLive{0};
std::atomic<UINT32> gNextClass{0};

// Instances are passed around as INSP pointers and cast back, so lpVtbl has to come first.
struct FakeInstance {
  const INSPVtbl *lpVtbl;
  std::atomic<UINT32> refs;
  Fake *owner;
};

struct FakeFactory {
  const ORVIK_IClassFactoryVtbl *lpVtbl;
  Fake *owner;
};

Fake *Owner(INSP *This) {
  return reinterpret_cast<FakeInstance *>(This)->owner;
}

void Signal(Fake *f, HANDLE event) {
  f->kstl->lpVtbl->KsoSignalEvent(f->kstl, event, nullptr);
}

KSSTATUS QueryInterface(INSP *This, const GUID *, void **out) {
  reinterpret_cast<FakeInstance *>(This)->refs.fetch_add(1);
  *out = This;
  return 0;
}

UINT32 AddRef(INSP *This) {
  return reinterpret_cast<FakeInstance *>(This)->refs.fetch_add(1) + 1;
}

UINT32 Release(INSP *This) {
  auto *instance = reinterpret_cast<FakeInstance *>(This);
  const UINT32 left = instance->refs.fetch_sub(1) - 1;
  if (left == 0) {
    delete instance;
    gLive.fetch_sub(1);
  }
  return left;
}

KSSTATUS Begin(INSP *This, NSPServiceInfo *pQuery, NSPServiceClassInfo *, UINT32 flags,
               HANDLE hEvent, HANDLE *phLookup) {
  Fake *f = Owner(This);
  std::lock_guard<std::mutex> lock(f->mutex);
  BeginRecord record{flags, 0, pQuery != nullptr ? pQuery->nameSpace : 0};
  if (pQuery != nullptr && pQuery->pServiceClassId != nullptr) {
    record.classData1 = pQuery->pServiceClassId->Data1;
  }
  // Recorded ahead of the status check, so a refused Begin is listed too.
  f->begins.push_back(record);
  if (f->script.beginStatus != 0) {
    return f->script.beginStatus;
  }
  auto *lookup = new Fake::Lookup;
  lookup->event = hEvent;
  // The list's new length becomes the handle: the first lookup gets 1, and 0 is never valid.
  f->lookups.push_back(lookup);
  *phLookup = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(f->lookups.size()));
  if (f->script.signal && !f->script.answers.empty()) {
    if (f->script.delayMs == 0) {
      Signal(f, hEvent);
    } else {
      const unsigned delay = f->script.delayMs;
      // The thread checks `ended` under the mutex, so the event is not signalled once End has
      // marked the lookup, when the caller may have closed it.
      lookup->signaller = std::thread([f, lookup, delay] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        std::lock_guard<std::mutex> inner(f->mutex);
        if (!lookup->ended) {
          Signal(f, lookup->event);
        }
      });
    }
  }
  return 0;
}

// Call with f->mutex held, since Begin may be growing the list.
Fake::Lookup *Find(Fake *f, HANDLE h) {
  const uintptr_t index = reinterpret_cast<uintptr_t>(h);
  if (index == 0 || index > f->lookups.size()) {
    return nullptr;
  }
  return f->lookups[index - 1];
}

// A SockaddrMax of 16 gives 36 bytes and 32 gives 52, while -1 or 40 falls back to 36.
UINT32 EntryBytes(const PLSockaddr &e) {
  const INT32 max = e.SockaddrMax;
  return 20 + static_cast<UINT32>(max >= 0 && max <= 32 ? max : 16);
}

KSSTATUS Next(INSP *This, HANDLE hLookup, UINT32 *pBufferSize, NSPServiceInfo *pResult) {
  Fake *f = Owner(This);
  std::lock_guard<std::mutex> lock(f->mutex);
  Fake::Lookup *lookup = Find(f, hLookup);
  if (lookup == nullptr || lookup->ended) {
    return Status(3);
  }
  // Noted before the outcome is known, so a call with too small a buffer and its retry leave two
  // sizes.
  f->sizes.push_back(*pBufferSize);
  if (lookup->next >= f->script.answers.size()) {
    return f->script.afterLast;
  }
  const Answer &a = f->script.answers[lookup->next];
  if (a.status != 0) {
    ++lookup->next;
    return a.status;
  }
  // The result is a 120-byte head, a 16-byte GUID and then the entries, so one entry with
  // SockaddrMax 16 makes 172. A needSize of 300 would demand 300 bytes but still fill only 172.
  UINT32 size = 136;
  for (const PLSockaddr &e : a.entries) {
    size += EntryBytes(e);
  }
  const UINT32 needed = a.needSize > size ? a.needSize : size;
  if (*pBufferSize < needed) {
    *pBufferSize = needed;
    // The cursor stays put, so the retry gets the same answer.
    Signal(f, lookup->event);
    return Status(7);
  }
  auto *bytes = reinterpret_cast<UINT8 *>(pResult);
  std::memset(bytes, 0, size);
  NSPServiceInfo head{};
  head.size = 120;
  head.nameSpace = 12;
  // These pointers lead into the caller's own buffer, so the result is valid only while that
  // buffer stays in place.
  head.pProviderId = reinterpret_cast<GUID *>(bytes + 120);
  head.addrInfoCount = static_cast<UINT32>(a.entries.size());
  head.pAddrInfo = a.entries.empty() ? nullptr : bytes + 136;
  std::memcpy(bytes, &head, sizeof head);
  std::memcpy(bytes + 120, &f->clsid, sizeof(GUID));
  UINT32 at = 136;
  for (const PLSockaddr &e : a.entries) {
    std::memcpy(bytes + at, &e, EntryBytes(e));
    at += EntryBytes(e);
  }
  ++lookup->next;
  if (lookup->next < f->script.answers.size()) {
    Signal(f, lookup->event);
  }
  return 0;
}

KSSTATUS End(INSP *This, HANDLE hLookup) {
  Fake *f = Owner(This);
  Fake::Lookup *lookup = nullptr;
  {
    std::lock_guard<std::mutex> lock(f->mutex);
    ++f->ends;
    lookup = Find(f, hLookup);
    if (lookup == nullptr || lookup->ended) {
      return Status(3);
    }
    lookup->ended = true;
  }
  // The join happens outside the lock because the signaller takes the same mutex; holding it here
  // would deadlock. End may therefore wait for the rest of delayMs.
  if (lookup->signaller.joinable()) {
    lookup->signaller.join();
  }
  return 0;
}

KSSTATUS SetService(INSP *This, NSPServiceInfo *, NSPServiceClassInfo *, UINT32, UINT32) {
  return Owner(This)->script.setStatus;
}

const INSPVtbl kInspVtbl = {QueryInterface, AddRef, Release, Begin, Next, End, SetService};

KSSTATUS FactoryQueryInterface(ORVIK_IClassFactory *, const GUID *, void **) {
  return Status(2);
}
UINT32 FactoryCount(ORVIK_IClassFactory *) {
  return 1;
}
KSSTATUS FactoryLock(ORVIK_IClassFactory *, BOOLEAN) {
  return 0;
}
// The count raised here is lowered when the last Release deletes the instance, which is what
// LiveInstances reports.
KSSTATUS FactoryCreate(ORVIK_IClassFactory *This, ORVIK_IUnknown *, const GUID *, void **out) {
  auto *instance = new FakeInstance{&kInspVtbl, {1}, reinterpret_cast<FakeFactory *>(This)->owner};
  gLive.fetch_add(1);
  *out = instance;
  return 0;
}
const ORVIK_IClassFactoryVtbl kFactoryVtbl = {FactoryQueryInterface, FactoryCount, FactoryCount,
                                              FactoryCreate, FactoryLock};

} // namespace

Answer Answer::Ip4(const std::vector<std::string> &dotted, UINT16 port) {
  Answer a;
  for (const std::string &text : dotted) {
    PLSockaddr e{};
    e.Sock = PLSktType{2, 1, 6};
    e.SockaddrMax = 16;
    e.SockaddrLen = 16;
    e.Sockaddr.Ip4.sin_family = 2;
    e.Sockaddr.Ip4.sin_port = htons(port);
    const UINT32 ip = Ip(text.c_str());
    std::memcpy(e.Sockaddr.Ip4.sin_addr, &ip, 4);
    a.entries.push_back(e);
  }
  return a;
}

// The policy points at this Fake's clsid rather than copying it, which works because fakes are
// never freed.
NSPPolicy Fake::Policy(UINT32 nameSpace) {
  return NSPPolicy{&clsid, const_cast<GUID *>(&IID_ISimpleNameServiceProvider_3), nameSpace, 0};
}

std::vector<BeginRecord> Fake::Begins() {
  std::lock_guard<std::mutex> lock(mutex);
  return begins;
}

std::vector<UINT32> Fake::BufferSizes() {
  std::lock_guard<std::mutex> lock(mutex);
  return sizes;
}

unsigned Fake::Ends() {
  std::lock_guard<std::mutex> lock(mutex);
  return ends;
}

Fake *Register(IKstl *k, const Script &script) {
  auto *f = new Fake;
  // The counter makes each identifier distinct, 0x7A110000 and then 0x7A110001, so one fake's
  // registration does not stand in for another's.
  f->clsid = GUID{0x7A110000u + gNextClass.fetch_add(1), 0x5EED, 0xFA4E, {1, 2, 3, 4, 5, 6, 7, 8}};
  f->script = script;
  f->kstl = k;
  auto *factory = new FakeFactory{&kFactoryVtbl, f};
  OrvikTestRegisterFactory(&f->clsid, reinterpret_cast<ORVIK_IClassFactory *>(factory));
  return f;
}

int LiveInstances() {
  return gLive.load();
}

// Text that does not parse as IPv4 leaves the zeroed address, so the result is 0.
UINT32 Ip(const char *dotted) {
  in_addr address{};
  inet_pton(AF_INET, dotted, &address);
  return address.s_addr;
}

} // namespace fakensp
