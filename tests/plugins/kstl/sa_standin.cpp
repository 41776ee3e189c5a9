/*
 * Serves an in-process attribute manager through a class factory and keeps its data in one
 * process-wide state, so every instance sees the same registrations and attributes. A registration
 * supplies the data size and the owner's routines; creating makes or opens the attribute of a
 * context, and later calls find it by that key or by the pointer handed out. An attribute whose
 * init succeeded is freed once it has both ended and lost its last reference, whichever comes
 * second. The state's mutex guards the maps and reference counts, and is let go before waiting for
 * an attribute's own lock or running the owner's routines.
 */
#include "sa_standin.h"

#include "orvik_testhooks.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

namespace sastandin {
namespace {

// One context's attribute of one registration. `pub` is what callers see;
// it is the first field, so their pointer leads back to the record.
struct Attr {
  Attribute pub;
  UINT64 registration;
  UINT64 sequence; // creation order, for SAEnumerate
  PFN_SC_CLEANUP cleanup;
  PFN_SA_RELEASE release;
  unsigned references; // under the state's lock
  bool ready;          // its init routine succeeded
  bool ended;
  pthread_rwlock_t lock;
};

struct Registration {
  GUID component;
  UINT32 dataSize;
  PFN_SC_CLEANUP cleanup;
  PFN_SA_RELEASE release;
};

// Identifies one attribute. The same context under two registrations gives two keys, so each
// registration has its own attribute there.
struct ContextKey {
  uintptr_t type;
  uintptr_t id;
  UINT64 registration;
  bool operator<(const ContextKey &o) const {
    return std::tie(type, id, registration) < std::tie(o.type, o.id, o.registration);
  }
};

ContextKey KeyOf(const SCHANDLE &hSC, UINT64 registration) {
  return ContextKey{reinterpret_cast<uintptr_t>(hSC.hTypeId), reinterpret_cast<uintptr_t>(hSC.hId),
                    registration};
}

// `current` and `bySequence` change together and hold the same attributes. `live` also holds the
// ended ones that still have references, so a pointer from a caller is checked against `live`, not
// against the other two.
struct State {
  std::mutex mu;
  std::condition_variable made; // an attribute being made got ready or went
  std::map<UINT64, Registration> registrations;
  UINT64 nextRegistration = 1;
  std::map<ContextKey, Attr *> current; // not ended, being made or ready
  std::map<UINT64, Attr *> bySequence;  // the same, in creation order
  std::set<Attr *> live;                // every attribute not yet freed
  UINT64 nextSequence = 1;
  unsigned attributesMade = 0;
  std::vector<GUID> asked;
  std::array<unsigned, static_cast<size_t>(Slot::Count)> failCount{};
  std::array<KSSTATUS, static_cast<size_t>(Slot::Count)> failStatus{};
};

// Never destroyed: plug-in threads may still drop references while the
// process runs its static destructors.
State &S() {
  static State *const state = new State;
  return *state;
}

// Kept outside the state so that AddRef and Release can count themselves without taking its mutex.
std::array<std::atomic<unsigned>, static_cast<size_t>(Slot::Count)> g_calls{};
std::atomic<unsigned> g_instances{0};

// Counts the call; true with `*status` set when an injected failure is due.
bool Enter(Slot slot, KSSTATUS *status) {
  const auto i = static_cast<size_t>(slot);
  // Counted before the failure check, so a call that fails by injection still shows up in Calls.
  g_calls[i].fetch_add(1);
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.failCount[i] == 0) {
    return false;
  }
  // Each injected failure is used up by one call: with a count of 2, two calls fail and the third
  // goes through.
  --s.failCount[i];
  *status = s.failStatus[i];
  return true;
}

Attr *AttrOf(Attribute *attribute) {
  return reinterpret_cast<Attr *>(attribute);
}

// Can block, so it is called without the state's lock: the thread holding the attribute needs that
// lock to get through Dereference and let go. Callers have already refused any access above the
// shared one.
void LockAccess(Attr *a, UINT32 access) {
  if (access == KSO_OBJECT_EXCLUSIVE_ACCESS) {
    pthread_rwlock_wrlock(&a->lock);
  } else if (access == KSO_OBJECT_SHARED_ACCESS) {
    pthread_rwlock_rdlock(&a->lock);
  }
}

// One pthread call ends either kind of hold, so only "no access" has to be told apart. The caller
// must pass an access that matches what it took.
void UnlockAccess(Attr *a, UINT32 access) {
  if (access != KSO_OBJECT_NO_ACCESS) {
    pthread_rwlock_unlock(&a->lock);
  }
}

void FreeAttr(Attr *a) {
  pthread_rwlock_destroy(&a->lock);
  std::free(a->pub.pData);
  delete a;
}

// The last reference of an ended attribute is gone: the owner's routines
// run, without the state's lock.
void Finish(Attr *a) {
  // The release routine still reads the data and the clean-up routine still receives it, so the
  // memory goes only after both.
  if (a->release != nullptr) {
    a->release(a->pub.pData);
  }
  if (a->cleanup != nullptr) {
    a->cleanup(a->pub.hSC, a->pub.pData);
  }
  FreeAttr(a);
}

// Under the state's lock: takes `a` out of reach of new references.
void Unlist(State &s, Attr *a) {
  auto it = s.current.find(KeyOf(a->pub.hSC, a->registration));
  // The key may already belong to a newer attribute: when a context ends while `a` is held, a
  // later Create puts another one under the same key. Comparing the pointer keeps that one listed.
  if (it != s.current.end() && it->second == a) {
    s.current.erase(it);
  }
  s.bySequence.erase(a->sequence);
}

// Ends every current attribute that `match` selects; those without
// references finish on the calling thread.
template <class Match> void EndWhere(Match match) {
  State &s = S();
  std::vector<Attr *> done;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Collected first because Unlist erases from `current`, which would invalidate the iterator of
    // the loop above.
    std::vector<Attr *> ending;
    for (const auto &entry : s.current) {
      if (match(entry.first)) {
        ending.push_back(entry.second);
      }
    }
    for (Attr *a : ending) {
      a->ended = true;
      Unlist(s, a);
      // One being made is held by its creator, so it never finishes here.
      if (a->references == 0) {
        s.live.erase(a);
        done.push_back(a);
      }
    }
  }
  // The mutex is not recursive, so a routine that calls back into the manager would deadlock if
  // this ran inside the block above.
  for (Attr *a : done) {
    Finish(a);
  }
}

// Under the state's lock: the attribute a caller passed, if it is one.
Attr *Known(State &s, Attribute *attribute) {
  Attr *a = AttrOf(attribute);
  // The pointer is only compared with the set until it is found there; `references` is read after
  // that, so a freed attribute is refused without being touched. An idle attribute with no
  // references is refused too, as nobody holds it.
  return attribute != nullptr && s.live.count(a) != 0 && a->references > 0 ? a : nullptr;
}

// ---- the ISA slots -----------------------------------------------------------------

struct Instance {
  // Must stay the first field: callers use the instance as an ISA and reach the slots through this
  // pointer.
  const ISAVtbl *lpVtbl;
  UINT32 references; // atomic
};

UINT32 AddRef(ISA *This) {
  g_calls[static_cast<size_t>(Slot::AddRef)].fetch_add(1);
  return __atomic_add_fetch(&reinterpret_cast<Instance *>(This)->references, 1, __ATOMIC_ACQ_REL);
}

UINT32 Release(ISA *This) {
  g_calls[static_cast<size_t>(Slot::Release)].fetch_add(1);
  auto *instance = reinterpret_cast<Instance *>(This);
  UINT32 count = __atomic_sub_fetch(&instance->references, 1, __ATOMIC_ACQ_REL);
  if (count == 0) {
    // Only the instance goes. Registrations and attributes belong to the shared state and outlive
    // it.
    delete instance;
    g_instances.fetch_sub(1);
  }
  return count;
}

bool Served(const GUID *iid) {
  return KsIsEqualGuid(iid, &IID_IContextAttribute_1) ||
         KsIsEqualGuid(iid, &IID_IPassiveContextAttribute_1);
}

KSSTATUS QueryInterface(ISA *This, const GUID *iid, void **out) {
  KSSTATUS injected;
  if (Enter(Slot::QueryInterface, &injected)) {
    return injected;
  }
  if (out == nullptr) {
    return kBadArgument;
  }
  *out = nullptr;
  if (!Served(iid) && !KsIsEqualGuid(iid, &IID_IUnknown)) {
    return KsStatusMake(3, KS_FACILITY_COMPONENT_MANAGER, 2);
  }
  // The returned pointer carries its own reference. It is added directly rather than through
  // AddRef, so the AddRef call count stays untouched.
  __atomic_add_fetch(&reinterpret_cast<Instance *>(This)->references, 1, __ATOMIC_ACQ_REL);
  *out = This;
  return 0;
}

KSSTATUS RegisterAttribute(ISA *, const GUID *component, UINT32 dataSize, PFN_SC_CLEANUP cleanup,
                           PFN_SA_RELEASE release, HANDLE *out) {
  KSSTATUS injected;
  if (Enter(Slot::RegisterAttribute, &injected)) {
    return injected;
  }
  if (component == nullptr || out == nullptr || dataSize == 0) {
    return kBadArgument;
  }
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  // Numbers start at 1 and are not handed out again, so a handle is never null and one that was
  // deregistered finds nothing.
  UINT64 id = s.nextRegistration++;
  s.registrations[id] = Registration{*component, dataSize, cleanup, release};
  *out = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id));
  return 0;
}

UINT64 RegistrationOf(HANDLE h) {
  return static_cast<UINT64>(reinterpret_cast<uintptr_t>(h));
}

KSSTATUS DeregisterAttribute(ISA *, HANDLE h) {
  KSSTATUS injected;
  if (Enter(Slot::DeregisterAttribute, &injected)) {
    return injected;
  }
  const UINT64 id = RegistrationOf(h);
  {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // Erased before the attributes end, so a Create that starts afterwards cannot add another one.
    // The block then closes because EndWhere takes the same mutex itself.
    if (s.registrations.erase(id) == 0) {
      return kBadArgument;
    }
  }
  EndWhere([id](const ContextKey &key) { return key.registration == id; });
  return 0;
}

KSSTATUS Create(ISA *, SCHANDLE hSC, HANDLE h, PVOID initData, PFN_SA_INIT init,
                UINT32 createAccess, UINT32 openAccess, Attribute **out, PUINT32 mode) {
  KSSTATUS injected;
  if (Enter(Slot::Create, &injected)) {
    return injected;
  }
  if (out == nullptr || createAccess > KSO_OBJECT_SHARED_ACCESS ||
      openAccess > KSO_OBJECT_SHARED_ACCESS) {
    return kBadArgument;
  }
  *out = nullptr;
  State &s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  auto reg = s.registrations.find(RegistrationOf(h));
  if (reg == s.registrations.end()) {
    return kBadArgument;
  }
  const ContextKey key = KeyOf(hSC, reg->first);
  for (;;) {
    // Looked up again after every wait, since the attribute may have been given up, ended or
    // replaced meanwhile. If it is gone, this caller leaves the loop and becomes the creator.
    auto it = s.current.find(key);
    if (it == s.current.end()) {
      break;
    }
    Attr *a = it->second;
    if (!a->ready) {
      s.made.wait(lock); // its creator finishes it or gives it up
      continue;
    }
    // The reference is taken before the state's lock is dropped, so the attribute cannot be freed
    // while this thread waits for its access.
    ++a->references;
    lock.unlock();
    LockAccess(a, openAccess);
    *out = &a->pub;
    if (mode != nullptr) {
      *mode = KSO_OBJECT_OPENED;
    }
    return 0;
  }

  auto *a = new Attr{};
  a->pub.hSC = hSC;
  // The data starts zeroed, which is what callers see when they pass no init routine.
  a->pub.pData = std::calloc(1, reg->second.dataSize);
  a->registration = reg->first;
  a->sequence = s.nextSequence++;
  // The routines are copied because the registration may be erased while this attribute is still
  // held; Finish then has no registration to ask.
  a->cleanup = reg->second.cleanup;
  a->release = reg->second.release;
  a->references = 1;
  pthread_rwlock_init(&a->lock, nullptr);
  // Listed while still not ready, so that a second creator finds it and waits instead of making
  // another one.
  s.current[key] = a;
  s.bySequence[a->sequence] = a;
  s.live.insert(a);
  lock.unlock();
  // Nobody else reaches an attribute before it is ready, so its lock is
  // free; taken outside the state's lock, which is always taken after an
  // attribute's lock and never before.
  LockAccess(a, createAccess);

  // Runs without the state's lock, so other contexts can be served meanwhile. The context may also
  // be ended during this call; the attribute is then unlisted, but the creator's reference keeps
  // it alive.
  KSSTATUS st = init != nullptr ? init(a->pub.pData, initData) : 0;

  lock.lock();
  if (KsStatusFailed(st)) {
    // A failed attribute is taken out before the waiters wake, so the first of them to look finds
    // no entry and tries its own init. The owner's release and clean-up routines are not run for
    // it.
    Unlist(s, a);
    s.live.erase(a);
    s.made.notify_all();
    lock.unlock();
    // Destroying a read-write lock that is still held is undefined, so the access is given back
    // first.
    UnlockAccess(a, createAccess);
    FreeAttr(a);
    return st;
  }
  a->ready = true;
  ++s.attributesMade;
  s.made.notify_all();
  lock.unlock();
  *out = &a->pub;
  if (mode != nullptr) {
    *mode = KSO_OBJECT_CREATED;
  }
  return 0;
}

KSSTATUS Reference(ISA *, SCHANDLE hSC, HANDLE h, UINT32 access, Attribute **out) {
  KSSTATUS injected;
  if (Enter(Slot::Reference, &injected)) {
    return injected;
  }
  if (out == nullptr || access > KSO_OBJECT_SHARED_ACCESS) {
    return kBadArgument;
  }
  *out = nullptr;
  State &s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  // An unknown handle is a bad argument, while a known one without a ready attribute gives
  // kNoAttribute. Unlike Create, this does not wait for an attribute being made.
  if (s.registrations.count(RegistrationOf(h)) == 0) {
    return kBadArgument;
  }
  auto it = s.current.find(KeyOf(hSC, RegistrationOf(h)));
  if (it == s.current.end() || !it->second->ready) {
    return kNoAttribute;
  }
  Attr *a = it->second;
  ++a->references;
  lock.unlock();
  LockAccess(a, access);
  *out = &a->pub;
  return 0;
}

// Drops one reference of `a`, known to the caller under the lock held by
// `lock`, and finishes it when it was the last of an ended attribute.
void Drop(State &s, std::unique_lock<std::mutex> &lock, Attr *a) {
  // An attribute that has not ended stays listed with zero references and can be opened again;
  // EndWhere finishes it later. In that case the mutex stays held and the caller's `lock` frees it
  // on return.
  if (--a->references == 0 && a->ended) {
    s.live.erase(a);
    lock.unlock();
    Finish(a);
  }
}

KSSTATUS Dereference(ISA *, UINT32 access, Attribute *attribute) {
  KSSTATUS injected;
  if (Enter(Slot::Dereference, &injected)) {
    return injected;
  }
  State &s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  Attr *a = Known(s, attribute);
  if (a == nullptr || access > KSO_OBJECT_SHARED_ACCESS) {
    return kBadArgument;
  }
  // Must come before Drop, which may free the attribute together with its lock.
  UnlockAccess(a, access);
  Drop(s, lock, a);
  return 0;
}

KSSTATUS Delete(ISA *, Attribute *attribute, UINT32 access) {
  KSSTATUS injected;
  if (Enter(Slot::Delete, &injected)) {
    return injected;
  }
  State &s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  Attr *a = Known(s, attribute);
  if (a == nullptr || access > KSO_OBJECT_SHARED_ACCESS) {
    return kBadArgument;
  }
  UnlockAccess(a, access);
  // Set before Drop so that the caller's reference, if it was the last, finishes the attribute
  // right here. With two references the other holder's Dereference does it.
  a->ended = true;
  Unlist(s, a);
  Drop(s, lock, a);
  return 0;
}

KSSTATUS GetSCHandle(ISA *, Attribute *attribute, SCHANDLE *out) {
  KSSTATUS injected;
  if (Enter(Slot::GetSCHandle, &injected)) {
    return injected;
  }
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  Attr *a = Known(s, attribute);
  if (a == nullptr || out == nullptr) {
    return kBadArgument;
  }
  *out = a->pub.hSC;
  return 0;
}

KSSTATUS Enumerate(ISA *, PVOID, HANDLE h, SCHANDLE *cursorType, SCHANDLE *cursor, PVOID,
                   PVOID compareRoutine, UINT32 access, Attribute **out) {
  KSSTATUS injected;
  if (Enter(Slot::Enumerate, &injected)) {
    return injected;
  }
  // Selecting attributes by a routine is not offered.
  if (out == nullptr || cursorType == nullptr || cursor == nullptr || compareRoutine != nullptr ||
      access > KSO_OBJECT_SHARED_ACCESS) {
    return kBadArgument;
  }
  *out = nullptr;
  const UINT64 id = RegistrationOf(h);
  State &s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.registrations.count(id) == 0) {
    return kBadArgument;
  }
  // Sequences start at 1, so a zeroed cursor lies before the first attribute. If the last one
  // visited was 1 and 2 has ended since, the search goes on with 3.
  const auto last = static_cast<UINT64>(reinterpret_cast<uintptr_t>(cursor->hId));
  for (auto it = s.bySequence.upper_bound(last); it != s.bySequence.end(); ++it) {
    Attr *a = it->second;
    if (a->registration != id || !a->ready) {
      continue;
    }
    ++a->references;
    cursor->hId = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(a->sequence));
    lock.unlock();
    LockAccess(a, access);
    *out = &a->pub;
    return 0;
  }
  // The cursor is left where it was, so an attribute made later can still be found by calling
  // again.
  return kNoMoreContexts;
}

KSSTATUS Acquire(ISA *, Attribute *attribute, UINT32 access) {
  KSSTATUS injected;
  if (Enter(Slot::Acquire, &injected)) {
    return injected;
  }
  Attr *a = nullptr;
  {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    a = Known(s, attribute);
  }
  if (a == nullptr || access > KSO_OBJECT_SHARED_ACCESS) {
    return kBadArgument;
  }
  // No reference is added: the one the caller already holds must last through the wait.
  LockAccess(a, access);
  return 0;
}

KSSTATUS ReleaseAccess(ISA *, Attribute *attribute) {
  KSSTATUS injected;
  if (Enter(Slot::ReleaseAccess, &injected)) {
    return injected;
  }
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  Attr *a = Known(s, attribute);
  if (a == nullptr) {
    return kBadArgument;
  }
  pthread_rwlock_unlock(&a->lock);
  return 0;
}

const ISAVtbl kTable = {
    QueryInterface, AddRef,  Release,       RegisterAttribute, DeregisterAttribute,
    Create,         Delete,  Reference,     Dereference,       GetSCHandle,
    Enumerate,      Acquire, ReleaseAccess,
};

// ---- the class factory ---------------------------------------------------------------

KSSTATUS FactoryQueryInterface(ORVIK_IClassFactory *This, const GUID *iid, void **out) {
  if (out == nullptr) {
    return kBadArgument;
  }
  *out = nullptr;
  if (!KsIsEqualGuid(iid, &IID_IUnknown) && !KsIsEqualGuid(iid, &IID_IClassFactory)) {
    return KsStatusMake(3, KS_FACILITY_COMPONENT_MANAGER, 2);
  }
  *out = This;
  return 0;
}
// The factory is a static object that is never freed, so its count is a constant.
UINT32 FactoryAddRef(ORVIK_IClassFactory *) {
  return 1;
}
UINT32 FactoryRelease(ORVIK_IClassFactory *) {
  return 1;
}
KSSTATUS FactoryLockServer(ORVIK_IClassFactory *, BOOLEAN) {
  return 0;
}

KSSTATUS FactoryCreateInstance(ORVIK_IClassFactory *, ORVIK_IUnknown *outer, const GUID *iid,
                               void **out) {
  if (out == nullptr) {
    return kBadArgument;
  }
  *out = nullptr;
  {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // Recorded before the checks below, so refused requests are listed as well. A null id is
    // stored as a zero GUID.
    s.asked.push_back(iid != nullptr ? *iid : GUID{});
  }
  if (outer != nullptr) {
    return kBadArgument;
  }
  // Stricter than QueryInterface: IUnknown is refused here, though an existing instance answers to
  // it.
  if (!Served(iid)) {
    return KsStatusMake(3, KS_FACILITY_COMPONENT_MANAGER, 2);
  }
  // Starts with one reference, which belongs to the caller.
  auto *instance = new Instance{&kTable, 1};
  g_instances.fetch_add(1);
  *out = instance;
  return 0;
}

const ORVIK_IClassFactoryVtbl kFactoryTable = {FactoryQueryInterface, FactoryAddRef, FactoryRelease,
                                               FactoryCreateInstance, FactoryLockServer};
ORVIK_IClassFactory g_factory = {&kFactoryTable};

} // namespace

void Install() {
  static std::once_flag once;
  std::call_once(once,
                 [] { OrvikTestRegisterFactory(&CLSID_SecurityAttributeManager, &g_factory); });
}

void EndContext(SCHANDLE hSC) {
  // The 0 is only a filler: the match compares type and id, so the context's attributes end under
  // every registration.
  const ContextKey wanted = KeyOf(hSC, 0);
  EndWhere(
      [&wanted](const ContextKey &key) { return key.type == wanted.type && key.id == wanted.id; });
}

unsigned Calls(Slot slot) {
  return g_calls[static_cast<size_t>(slot)].load();
}

void FailNext(Slot slot, KSSTATUS status, unsigned count) {
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  // Replaces whatever was still pending for the slot rather than adding to it; a count of 0
  // cancels it.
  s.failCount[static_cast<size_t>(slot)] = count;
  s.failStatus[static_cast<size_t>(slot)] = status;
}

std::vector<GUID> AskedInterfaces() {
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.asked;
}

void ResetCounts() {
  for (auto &calls : g_calls) {
    calls.store(0);
  }
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.asked.clear();
  // With the counts at zero the stored statuses are not read, so they may stay. Registrations,
  // attributes and instances are left alone, since callers may still hold them.
  s.failCount.fill(0);
  s.attributesMade = 0;
}

unsigned AttributesMade() {
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.attributesMade;
}

unsigned LiveAttributes() {
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  // Includes attributes whose init is still running. One being finished is already out of the set
  // when its release routine runs.
  return static_cast<unsigned>(s.live.size());
}

unsigned Registrations() {
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return static_cast<unsigned>(s.registrations.size());
}

unsigned LiveInstances() {
  return g_instances.load();
}

} // namespace sastandin
