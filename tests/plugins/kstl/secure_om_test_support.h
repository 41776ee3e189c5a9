// Helpers of the secure object manager's tests, which load kstl through
// liborvik with the security-attribute stand-in (sa_standin.h) registered:
// instances from the component manager, the counters of kstl's own IKstl,
// the tests' record type and routines, and a watchdog.
#pragma once

#include "orvik_testhooks.h"
#include "plugin_instance.h"
#include "sa_standin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace scomtest {

// Statuses of facility 2042 as the tests expect them.
inline constexpr KSSTATUS kBadHandle = 0xC7FA0003;
inline constexpr KSSTATUS kBadArgument = 0xC7FA0004;
inline constexpr KSSTATUS kNoMemory = 0xC7FA0005;
inline constexpr KSSTATUS kNoMore = 0xC7FA0009;
inline constexpr KSSTATUS kNotFound = 0xC7FA000B;
inline constexpr KSSTATUS kNotOffered = 0xC7FA000D;
inline constexpr KSSTATUS kNoStats = 0xC7FA0010;
inline constexpr KSSTATUS kAlreadyInitialized = 0xC7FA1001;
inline constexpr KSSTATUS kPoolEnded = 0xC7FA1004;

inline SCHANDLE Context(uintptr_t type, uintptr_t id) {
  return SCHANDLE{reinterpret_cast<HANDLE>(type), reinterpret_cast<HANDLE>(id)};
}
inline const SCHANDLE kAllContexts = Context(~uintptr_t{0}, ~uintptr_t{0});

inline bool SameContext(const SCHANDLE &a, const SCHANDLE &b) {
  return a.hTypeId == b.hTypeId && a.hId == b.hId;
}

inline const GUID kComponent = {
    0x5C0E7E57, 0x0001, 0x4000, {0x80, 0x00, 0x53, 0x43, 0x4F, 0x4D, 0x54, 0x31}};

// The in-use counters of kstl's own instance: everything a pool, its locks,
// a deletion thread and a secure instance charge. The two running totals of
// allocated memory only grow, so they take no part in the comparison.
struct OwnCounters {
  GEN_KSTL_STATS_INFO info{};
  bool operator==(const OwnCounters &o) const {
    const GEN_KSTL_STATS_INFO &a = info;
    const GEN_KSTL_STATS_INFO &b = o.info;
    return a.EventInUse == b.EventInUse && a.KeyInUse == b.KeyInUse && a.LockInUse == b.LockInUse &&
           a.MemoryNonPagedInUse == b.MemoryNonPagedInUse &&
           a.MemoryPagedInUse == b.MemoryPagedInUse && a.MutexInUse == b.MutexInUse &&
           a.SpinLockInUse == b.SpinLockInUse && a.ThreadInUse == b.ThreadInUse &&
           a.TimerInUse == b.TimerInUse && a.WorkItemInUse == b.WorkItemInUse;
  }
};

inline void PrintTo(const OwnCounters &c, std::ostream *os) {
  const GEN_KSTL_STATS_INFO &i = c.info;
  *os << "{paged " << i.MemoryPagedInUse << ", non-paged " << i.MemoryNonPagedInUse << ", locks "
      << i.LockInUse << ", spin " << i.SpinLockInUse << ", mutexes " << i.MutexInUse << ", threads "
      << i.ThreadInUse << ", events " << i.EventInUse << "}";
}

// The IKstl of these tests, made once per process (which also loads kstl).
inline IKstl *TestKstl() {
  static IKstl *const k = kstltest::NewInstance("SCOM-TEST");
  return k;
}

// kstl's own instance is the one without a module name: every other
// instance of these programs registers one.
inline OwnCounters ReadOwnCounters() {
  IKstl *k = TestKstl();
  UINT32 size = 0;
  k->lpVtbl->KsoGetGeneralKstlStatistics(k, &size, nullptr);
  std::vector<unsigned char> buffer(size);
  EXPECT_EQ(k->lpVtbl->KsoGetGeneralKstlStatistics(k, &size, buffer.data()), 0u);
  const auto *stats = reinterpret_cast<const GEN_KSTL_STATS_INFO_BUF *>(buffer.data());
  for (UINT32 i = 0; i < stats->InterfaceCount; ++i) {
    const size_t at =
        offsetof(GEN_KSTL_STATS_INFO_BUF, GenKstlStatsInfo) + i * sizeof(GEN_KSTL_STATS_INFO);
    if (at + sizeof(GEN_KSTL_STATS_INFO) > size) {
      break;
    }
    OwnCounters c;
    std::memcpy(&c.info, buffer.data() + at, sizeof c.info);
    if (c.info.ModuleName[0] == '\0') {
      return c;
    }
  }
  ADD_FAILURE() << "no statistics entry for kstl's own instance";
  return OwnCounters{};
}

// Polls `done` every millisecond for up to `ms` milliseconds.
template <class Pred> bool WaitUntil(Pred done, int ms = 10000) {
  for (int i = 0; i < ms; ++i) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Deletion threads of deferred pools give their charges back on their own.
inline bool OwnCountersReturnTo(const OwnCounters &expected) {
  return WaitUntil([&] { return ReadOwnCounters() == expected; });
}

// How many words equal to `word` liborvik's status ring holds.
inline size_t RingCount(KSSTATUS word) {
  std::vector<OrvikTestStatusRecord> records(ORVIK_TEST_STATUS_RING_SIZE);
  size_t n = OrvikTestSnapshotStatusRing(records.data(), records.size());
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    count += records[i].word == word ? 1 : 0;
  }
  return count;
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

// The number given as "--<name>=N" on the program's command line, else
// `fallback` (the long tests' flags).
inline long Flag(const char *name, long fallback) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string prefix = std::string("--") + name + "=";
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) {
      end = all.size();
    }
    if (all.compare(at, prefix.size(), prefix) == 0) {
      return std::strtol(all.substr(at + prefix.size(), end - at - prefix.size()).c_str(), nullptr,
                         10);
    }
    at = end + 1;
  }
  return fallback;
}

// ---- records and routines of the tests -----------------------------------------------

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

// The delete routine's record of its calls: the caller's pointers it got.
struct Deletes {
  std::mutex mu;
  std::multiset<PVOID> seen;

  void Clear() {
    std::lock_guard<std::mutex> lock(mu);
    seen.clear();
  }
  std::multiset<PVOID> Seen() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
};
inline Deletes &TheDeletes() {
  static Deletes *const d = new Deletes;
  return *d;
}
inline void RecordDelete(PVOID user) {
  Deletes &d = TheDeletes();
  std::lock_guard<std::mutex> lock(d.mu);
  d.seen.insert(user);
}

// ---- instances -----------------------------------------------------------------------

template <class T> T *NewManager(const GUID &iid) {
  T *sc = nullptr;
  EXPECT_EQ(OrvikCreateInstance(&CLSID_ObjectManagerDataStore, nullptr, &iid,
                                reinterpret_cast<void **>(&sc)),
            0u);
  return sc;
}

// A fixture that checks that its test gave back what it took: kstl's own
// charges, the stand-in's attributes, registrations and instances.
class SecureTest : public ::testing::Test {
protected:
  void SetUp() override {
    sastandin::Install();
    TestKstl();
    sastandin::ResetCounts();
    TheDeletes().Clear();
    before_ = ReadOwnCounters();
    attributesBefore_ = sastandin::LiveAttributes();
    registrationsBefore_ = sastandin::Registrations();
    instancesBefore_ = sastandin::LiveInstances();
  }
  void TearDown() override {
    for (ISCOM_2 *sc : managers_) {
      EXPECT_EQ(sc->lpVtbl->Release(sc), 0u);
    }
    EXPECT_EQ(sastandin::LiveAttributes(), attributesBefore_);
    EXPECT_EQ(sastandin::Registrations(), registrationsBefore_);
    EXPECT_EQ(sastandin::LiveInstances(), instancesBefore_);
    EXPECT_TRUE(OwnCountersReturnTo(before_))
        << "before " << ::testing::PrintToString(before_) << ", now "
        << ::testing::PrintToString(ReadOwnCounters());
  }

  // An initialised ISCOM_2 of Rec records, released at the end of the test.
  ISCOM_2 *Manager(UINT32 level = 0, UINT32 perBlock = 4, UINT32 hashSize = 1,
                   PFN_OBJECT_ROUTINE pfDelete = RecordDelete, PFN_SC_CLEANUP cleanup = nullptr,
                   UINT32 permBlocks = 0) {
    ISCOM_2 *sc = NewManager<ISCOM_2>(IID_ISCObjectManager_2);
    if (sc == nullptr) {
      return nullptr;
    }
    managers_.push_back(sc);
    EXPECT_EQ(sc->lpVtbl->Initialize(sc, &kComponent, sizeof(Rec), perBlock, level, hashSize,
                                     pfDelete, nullptr, cleanup, permBlocks),
              0u);
    return sc;
  }
  // Hands the release of a manager from TearDown to the test.
  void Forget(ISCOM_2 *sc) {
    for (auto it = managers_.begin(); it != managers_.end(); ++it) {
      if (*it == sc) {
        managers_.erase(it);
        return;
      }
    }
  }

  OwnCounters before_{};
  unsigned attributesBefore_ = 0;
  unsigned registrationsBefore_ = 0;
  unsigned instancesBefore_ = 0;
  std::vector<ISCOM_2 *> managers_;
};

// A record made in `hSC` with `key` (found again by it when `byKey`); the
// creator's reference is kept unless `drop`.
template <class T>
PVOID Create(T *sc, SCHANDLE hSC, UINT32 key, bool byKey = true, bool drop = false,
             UINT32 *mode = nullptr) {
  PVOID user = nullptr;
  UINT32 opened = 0;
  EXPECT_EQ(sc->lpVtbl->CreateObject(sc, hSC, &key, SetKey, byKey ? &key : nullptr,
                                     byKey ? KeyEquals : nullptr, 0, 0, 0, &user, &opened),
            0u);
  if (mode != nullptr) {
    *mode = opened;
  }
  if (drop && user != nullptr) {
    EXPECT_EQ(sc->lpVtbl->DecrementReference(sc, user), 0u);
  }
  return user;
}

template <class T> UINT32 HandleOf(T *sc, PVOID user) {
  HANDLE h = nullptr; // only its low 32 bits are written
  EXPECT_EQ(sc->lpVtbl->GetObjectHandle(sc, user, &h), 0u);
  return static_cast<UINT32>(reinterpret_cast<uintptr_t>(h));
}

inline HANDLE AsHandle(UINT32 h) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h));
}

} // namespace scomtest
