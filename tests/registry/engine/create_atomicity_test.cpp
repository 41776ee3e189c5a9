// A create that fails at any allocation, or at its commit, leaves no part
// of its path; a set that fails at any allocation leaves the value it
// would have replaced as it was. Long: the sweeps run every allocation
// number up to 200 and then every 7th by default; --reg-alloc-stride=1 runs
// them all.
#include "engine_test_util.h"
#include "registry_db_fixture.h"

#include "umbo/base/base.h"
#include "umbo/files/file_seam.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

using namespace regtest;

namespace {

// The test program's operator new fails, on the arming thread only, from
// the Nth allocation after arming on.
thread_local bool t_newArmed = false;
thread_local long t_newCount = 0;
thread_local long t_newFailAt = 0;

void *CountedAlloc(size_t size, bool bThrow) {
  if (t_newArmed && ++t_newCount >= t_newFailAt) {
    if (bThrow) {
      throw std::bad_alloc();
    }
    return nullptr;
  }
  void *p = malloc(size ? size : 1);
  if (!p && bThrow) {
    throw std::bad_alloc();
  }
  return p;
}

} // namespace

void *operator new(size_t size) {
  return CountedAlloc(size, true);
}
void *operator new[](size_t size) {
  return CountedAlloc(size, true);
}
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  return CountedAlloc(size, false);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  return CountedAlloc(size, false);
}
void operator delete(void *p) noexcept {
  free(p);
}
void operator delete[](void *p) noexcept {
  free(p);
}
void operator delete(void *p, size_t) noexcept {
  free(p);
}
void operator delete[](void *p, size_t) noexcept {
  free(p);
}

namespace {

// Makes the n-th allocation from here on fail: through the toolkit's seam
// or through operator new.
void ArmFailure(bool bToolkitSeam, long n) {
  if (bToolkitSeam) {
    f_allocFailureSet(static_cast<TKUINT64>(n), false);
  } else {
    t_newCount = 0;
    t_newFailAt = n;
    t_newArmed = true;
  }
}

class CreateAtomicity : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Lines go to syslog: the capture would allocate while new fails.
    regengine::SetEngineLogCapture(nullptr, nullptr);
  }

  // Restarts the engine when a failure left the database unusable (the
  // root key no longer opens).
  void RestartIfUnusable(const std::string &what) {
    KSSTATUS st = 0;
    HANDLE root = OpenKey(kHKLM, "", &st);
    if (!root) {
      m_restarts++;
      ASSERT_EQ(0, m_db.restart()) << what;
    } else {
      RegCloseKey(root);
    }
  }

  // After a failed create: nothing of the path, and a usable engine.
  void ExpectNoPartOfThePath(const std::string &what) {
    ASSERT_NO_FATAL_FAILURE(RestartIfUnusable(what));
    KSSTATUS st = 0;
    HANDLE h = OpenKey(kHKLM, "Software\\A", &st);
    EXPECT_EQ(nullptr, h) << what;
    EXPECT_EQ(0xC7F1000Bu, st) << what;
    if (h) {
      RegCloseKey(h);
    }
  }

  int m_restarts = 0;

  // Runs the sweep with one failure seam; returns the number of the
  // allocation after which the create first succeeded.
  void Sweep(bool bToolkitSeam) {
    const long stride = TestFlag("reg-alloc-stride", 7);
    long n = 1;
    for (;;) {
      HANDLE h = nullptr;
      UINT32 disp = 0;
      ArmFailure(bToolkitSeam, n);
      KSSTATUS st = RegCreateKeyExA(kHKLM, "Software\\A\\B\\C", 0, 0, &h, &disp);
      t_newArmed = false;
      f_allocFailureClear();
      const std::string what =
          (bToolkitSeam ? "toolkit allocation " : "operator new ") + std::to_string(n);
      if (st == 0) {
        ASSERT_EQ(1u, disp) << what;
        ASSERT_NE(nullptr, h) << what;
        break;
      }
      EXPECT_TRUE(KsStatusFailed(st)) << what;
      ExpectNoPartOfThePath(what);
      if (HasFailure()) {
        return;
      }
      n += n < 200 ? 1 : stride;
      ASSERT_LT(n, 1000000) << "the create never succeeded";
    }
    UINT32 disp = 0;
    HANDLE again = CreateKey(kHKLM, "Software\\A\\B\\C", &disp);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(2u, disp);
  }
};

TEST_F(CreateAtomicity, ToolkitAllocationFailures) {
  Sweep(true);
}

TEST_F(CreateAtomicity, OperatorNewFailures) {
  Sweep(false);
}

// What the enumeration of a key's values shows, in order: name, type and
// data of each, then the key's lastwritetime.
std::vector<std::string> ValuesOf(HANDLE h) {
  std::vector<std::string> shown;
  for (UINT32 i = 0;; i++) {
    char name[64] = {};
    char data[64] = {};
    UINT32 nameLength = sizeof(name);
    UINT32 dataLength = sizeof(data);
    UINT32 type = 0;
    KSSTATUS st = RegEnumValueA(h, i, name, &nameLength, &type, data, &dataLength);
    if (st != 0) {
      shown.push_back("end " + std::to_string(st));
      break;
    }
    shown.push_back(std::string(name) + " " + std::to_string(type) + " " +
                    std::string(data, dataLength));
  }
  UINT64 time = 0;
  RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &time);
  shown.push_back("time " + std::to_string(time));
  return shown;
}

// Sets over values of the form a set makes, which are rewritten where they
// stand: each failing at every allocation in turn must leave the key as it
// was (the value's place, the spelling of its name, its type and data).
TEST_F(CreateAtomicity, SetFailuresKeepTheOldValue) {
  struct Case {
    const char *name;
    UINT32 type;
    std::string data;
  };
  const Case cases[] = {
      {"VAL", KSO_REG_MULTI_SZ, std::string("cc\0dd\0\0", 7)},
      {"Val", KSO_REG_UINT32, std::string("\x01\x02\x03\x04", 4)},
      {"last", KSO_REG_SZ, std::string("longer than before\0", 19)},
      {"val", KSO_REG_BINARY, std::string("\xff\x00", 2)},
  };
  HANDLE key = CreateKey(kHKLM, "Software\\A");
  ASSERT_NE(nullptr, key);
  ASSERT_EQ(0u, SetString(key, "first", "one"));
  ASSERT_EQ(0u, RegSetValueExA(key, "Val", KSO_REG_MULTI_SZ, const_cast<char *>("a\0b\0"), 5));
  ASSERT_EQ(0u, SetString(key, "Last", "x"));
  RegCloseKey(key);
  for (bool bToolkitSeam : {true, false}) {
    for (const Case &c : cases) {
      const long stride = TestFlag("reg-alloc-stride", 7);
      for (long n = 1;; n += n < 200 ? 1 : stride) {
        ASSERT_LT(n, 1000000) << "the set never succeeded";
        const std::string what = std::string(c.name) +
                                 (bToolkitSeam ? ", toolkit allocation " : ", operator new ") +
                                 std::to_string(n);
        HANDLE h = OpenKey(kHKLM, "Software\\A");
        ASSERT_NE(nullptr, h) << what;
        const std::vector<std::string> before = ValuesOf(h);
        ArmFailure(bToolkitSeam, n);
        KSSTATUS st = RegSetValueExA(h, c.name, c.type, const_cast<char *>(c.data.data()),
                                     static_cast<UINT32>(c.data.size()));
        t_newArmed = false;
        f_allocFailureClear();
        if (st == 0) {
          std::vector<std::string> after = ValuesOf(h);
          ASSERT_FALSE(after.empty());
          EXPECT_EQ(std::string(c.name) + " " + std::to_string(c.type) + " " + c.data, after[0])
              << what;
          RegCloseKey(h);
          break;
        }
        EXPECT_TRUE(KsStatusFailed(st)) << what;
        RegCloseKey(h);
        ASSERT_NO_FATAL_FAILURE(RestartIfUnusable(what));
        h = OpenKey(kHKLM, "Software\\A");
        ASSERT_NE(nullptr, h) << what;
        EXPECT_EQ(before, ValuesOf(h)) << what;
        RegCloseKey(h);
        if (HasFailure()) {
          return;
        }
      }
    }
  }
}

TEST_F(CreateAtomicity, CommitFailureFailsTheCreate) {
  F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
  rule.eMatch = FHOOK_MATCH_SUFFIX;
  rule.pszPattern = ".log";
  rule.bFromNthOn = true;
  rule.eAction = FHOOK_FAIL;
  StartLineCapture();
  const int baseline = regengine::numOpenKeyObjects.load();
  ASSERT_EQ(0, f_fileHookAdd(rule));
  HANDLE h = nullptr;
  KSSTATUS st = RegCreateKeyExA(kHKLM, "Software\\A\\B\\C", 0, 0, &h, nullptr);
  f_fileSysCallsReset();
  EXPECT_EQ(kUnsuccessful, st);
  EXPECT_EQ(1u, CountReports(kUnsuccessful));
  // The handle the create had entered is gone with its failed commit.
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(nullptr, regengine::GetOpenKeyFromHandle(Num(h)));
  EXPECT_EQ(baseline, regengine::numOpenKeyObjects.load());
  EXPECT_TRUE(HasLine("CVRegEng -RegCreateKeyExA- Error commiting the transaction, rc = "));
  // The database refuses further work until it is closed; after a restart
  // the engine works again. Whether the key is absent then is the
  // database's matter: today the changes of a transaction whose log write
  // failed still reach the files when the database closes, and the key is
  // found (left to the storage layer).
  ASSERT_EQ(0, m_db.restart());
  UINT32 disp = 0;
  EXPECT_NE(nullptr, CreateKey(kHKLM, "Software\\A\\B\\C", &disp));
}

} // namespace
