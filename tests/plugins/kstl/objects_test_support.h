// Helpers of the object-manager tests, which link kstl's internal library:
// the module started once per process, pools from the class factory, the
// counters of kstl's own instance, and a watchdog for calls that could hang.
#pragma once

#include "kso_objmgr.h"
#include "kso_thread.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace omtest {

// kstl started as the component manager starts it: DllStart, then the
// first DllGetClassObject (which makes kstl's own IKstl).
inline void StartModule() {
  static std::once_flag once;
  std::call_once(once, [] {
    DllStart();
    void *cf = nullptr;
    ASSERT_EQ(DllGetClassObject(&CLSID_ObjectManagerDataStore, &IID_IClassFactory, &cf), 0u);
    ASSERT_NE(pIKstl, nullptr);
  });
}

inline ORVIK_IClassFactory *Factory() {
  return reinterpret_cast<ORVIK_IClassFactory *>(&IOmClassFactory);
}

// A new, uninitialised pool serving `iid`.
template <class T = IOM> T *NewPool(const GUID &iid = IID_IObjectManager_1) {
  StartModule();
  void *out = nullptr;
  EXPECT_EQ(Factory()->lpVtbl->CreateInstance(Factory(), nullptr, &iid, &out), 0u);
  return static_cast<T *>(out);
}

template <class T> ObjectInfo *Info(T *pool) {
  return reinterpret_cast<ObjectInfo *>(pool);
}

// What a pool charges to kstl's own instance.
struct Charges {
  UINT32 pagedInUse;
  UINT32 locks;
  UINT32 spinLocks;
  UINT32 mutexes;
  UINT32 threads;
  bool operator==(const Charges &o) const {
    return pagedInUse == o.pagedInUse && locks == o.locks && spinLocks == o.spinLocks &&
           mutexes == o.mutexes && threads == o.threads;
  }
};

inline Charges ReadCharges() {
  KstlObjInfo *k = KstlInstance(pIKstl);
  using synctest::Counter;
  return Charges{Counter(k->MemoryPagedInUse), Counter(k->LockInUse), Counter(k->SpinLockInUse),
                 Counter(k->MutexInUse), Counter(k->ThreadInUse)};
}

inline void PrintTo(const Charges &c, std::ostream *os) {
  *os << "{paged " << c.pagedInUse << ", locks " << c.locks << ", spin " << c.spinLocks
      << ", mutexes " << c.mutexes << ", threads " << c.threads << "}";
}

// Waits until deletion threads have ended and the charges are `expected`.
inline bool ChargesReturnTo(const Charges &expected) {
  return synctest::WaitUntil([&] {
    return __atomic_load_n(&g_KstlCurrentThreads, __ATOMIC_ACQUIRE) == 0 &&
           ReadCharges() == expected;
  });
}

// The handle of a record; the variable is zeroed first because only its low
// 32 bits are written.
template <class T> UINT32 HandleOf(T *pool, PVOID user) {
  HANDLE h = nullptr;
  EXPECT_EQ(pool->lpVtbl->GetObjectHandle(pool, user, &h), 0u);
  return static_cast<UINT32>(reinterpret_cast<uintptr_t>(h));
}

inline HANDLE AsHandle(UINT32 h) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h));
}

inline UINT32 CountOf(PVOID user) {
  return __atomic_load_n(&OmObjectOf(user)->instanceCount, __ATOMIC_ACQUIRE);
}

struct Stats {
  UINT32 allocated = 0, inUse = 0, preallocated = 0;
  bool operator==(const Stats &o) const {
    return allocated == o.allocated && inUse == o.inUse && preallocated == o.preallocated;
  }
};
inline void PrintTo(const Stats &s, std::ostream *os) {
  *os << "{allocated " << s.allocated << ", in use " << s.inUse << ", preallocated "
      << s.preallocated << "}";
}
template <class T> Stats StatsOf(T *pool) {
  Stats s;
  EXPECT_EQ(pool->lpVtbl->GetObjectStats(pool, &s.allocated, &s.inUse, &s.preallocated), 0u);
  return s;
}

// A record of the tests: found by its key.
struct Rec {
  UINT32 key;
  UINT32 value;
};

inline BOOLEAN KeyEquals(PVOID user, PVOID data) {
  return static_cast<Rec *>(user)->key == *static_cast<UINT32 *>(data) ? TRUE : FALSE;
}

inline KSSTATUS SetKey(PVOID user, PVOID data) {
  static_cast<Rec *>(user)->key = *static_cast<UINT32 *>(data);
  return 0;
}

// Runs `fn` on its own thread and gives it `seconds`; a call that hangs
// fails the test and ends the process, since the thread cannot be joined.
template <class Fn> void Within(unsigned seconds, Fn fn) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return within " << seconds << " s";
    std::fflush(stdout);
    std::_Exit(1);
  }
  done.get();
}

} // namespace omtest
