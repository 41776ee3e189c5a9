// The registry calls of libcvreg end to end against the test daemon (daemon
// core over the fake engine): the name and data rules, the "default" value
// name, outputs copied whatever the status; first use, and a daemon restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "client_support.h"
#include "cvreg.h"
#include "scripted_server.h"

using namespace cvregtest;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Each test gets its own running daemon and one open key under HKEY_LOCAL_MACHINE to work below.
// The key is closed in TearDown, while the daemon member is still alive.
class ClientApi : public ::testing::Test {
protected:
  void SetUp() override {
    CVREG_REQUIRE_NAMESPACE();
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tolvar\\Test", 0, nullptr, 0, 0,
                                nullptr, &key, nullptr),
              0u);
  }
  void TearDown() override {
    // A failed assertion in SetUp skips the test body but not TearDown, so the key may still be
    // null here. A test whose handle has died with its daemon sets it to null itself.
    if (key)
      CVRegCloseKey(key);
  }
  // Opens or creates a key below the test's key; the caller closes it. It checks with EXPECT
  // because the ASSERT macros cannot be used in a function that returns a value.
  HANDLE Create(const char *name) {
    HANDLE h = nullptr;
    EXPECT_EQ(CVRegCreateKeyExA(key, name, 0, nullptr, 0, 0, nullptr, &h, nullptr), 0u);
    return h;
  }
  TestDaemon daemon;
  HANDLE key = nullptr;
};

// One way of passing a name buffer, with what must come back. Both enumeration tests use the
// table, so their names must stay 10 bytes long.
struct NameCase {
  const char *what;
  bool buffer;
  int length;
  int code; // -1 success
  // The length counts the terminator when nothing is copied and leaves it out when the name is.
  // For a 10-byte name that is 11 as the size needed, after a probe or code 7, and 10 after a
  // copy.
  int lengthAfter;
  bool copied;
};

// "Child12345" has 10 bytes.
const NameCase kNameCases[] = {
    {"no buffer", false, 0, -1, 11, false},    {"exact size", true, 10, 7, 11, false},
    {"one byte more", true, 11, -1, 10, true}, {"plenty", true, 64, -1, 10, true},
    {"zero", true, 0, 7, 11, false},           {"negative", true, -3, 7, 11, false},
};

} // namespace

TEST_F(ClientApi, EnumKeyFollowsTheNameRule) {
  HANDLE child = Create("Child12345");
  CVRegCloseKey(child);
  for (const NameCase &c : kNameCases) {
    char buffer[64];
    // The filler shows whether the call touched the buffer: on code 7 the first byte must still be
    // '#'.
    std::memset(buffer, '#', sizeof buffer);
    int length = c.length;
    UINT64 written = 0;
    KSSTATUS st = CVRegEnumKeyExA(key, 0, c.buffer ? buffer : nullptr, &length, nullptr, nullptr,
                                  nullptr, &written);
    EXPECT_EQ(Code(st), c.code) << c.what;
    EXPECT_EQ(length, c.lengthAfter) << c.what;
    if (c.copied) {
      EXPECT_STREQ(buffer, "Child12345") << c.what;
      EXPECT_NE(written, 0u) << c.what;
    } else if (c.buffer) {
      EXPECT_EQ(buffer[0], '#') << c.what;
    }
  }
  int length = 64;
  char buffer[64];
  // The key has one child, at index 0, so index 1 is past the end and gives code 9.
  EXPECT_EQ(Code(CVRegEnumKeyExA(key, 1, buffer, &length, nullptr, nullptr, nullptr, nullptr)), 9);
}

// Name and data are judged separately: a name that does not fit gives code 7, yet type, data and
// data length still arrive.
TEST_F(ClientApi, EnumValueFollowsTheNameAndDataRules) {
  ASSERT_EQ(CVRegSetValueExA(key, "Value12345", 0, KSO_REG_BINARY, (void *)"0123456789", 10), 0u);
  for (const NameCase &c : kNameCases) {
    char name[64];
    std::memset(name, '#', sizeof name);
    int length = c.length;
    char data[64];
    UINT32 dataLength = sizeof data;
    // A start value other than the expected type, so that the check below proves the call wrote
    // it.
    UINT32 type = 99;
    KSSTATUS st = CVRegEnumValueA(key, 0, c.buffer ? name : nullptr, &length, nullptr, &type, data,
                                  &dataLength);
    EXPECT_EQ(Code(st), c.code) << c.what;
    EXPECT_EQ(length, c.lengthAfter) << c.what;
    EXPECT_EQ(type, KSO_REG_BINARY) << c.what;
    EXPECT_EQ(dataLength, 10u) << c.what;
    EXPECT_EQ(std::memcmp(data, "0123456789", 10), 0) << c.what;
    if (c.copied) {
      EXPECT_STREQ(name, "Value12345") << c.what;
    }
  }
  // The data part alone too small.
  char name[64];
  int length = sizeof name;
  char data[4];
  UINT32 dataLength = sizeof data;
  UINT32 type = 99;
  // Here the name has room and 4 bytes are offered for 10. The code is again 7, and the length
  // comes back as the 10 bytes needed.
  EXPECT_EQ(Code(CVRegEnumValueA(key, 0, name, &length, nullptr, &type, data, &dataLength)), 7);
  EXPECT_EQ(dataLength, 10u);
  EXPECT_EQ(type, KSO_REG_BINARY);
}

// Data has no terminator to allow for, so a buffer of exactly 10 bytes is enough, where a 10-byte
// name needs 11.
TEST_F(ClientApi, QueryValueFollowsTheDataRule) {
  ASSERT_EQ(CVRegSetValueExA(key, "ten", 0, KSO_REG_BINARY, (void *)"0123456789", 10), 0u);
  struct Case {
    const char *what;
    bool buffer;
    // False passes a null length pointer, which is accepted as long as there is no buffer either.
    bool lengthGiven;
    UINT32 length;
    int code;
    bool copied;
  } cases[] = {
      {"size probe", false, true, 0, -1, false},
      {"neither buffer nor length", false, false, 0, -1, false},
      {"4 bytes for 10", true, true, 4, 7, false},
      {"exact size", true, true, 10, -1, true},
      {"one byte more", true, true, 11, -1, true},
  };
  for (const Case &c : cases) {
    char data[16];
    std::memset(data, '#', sizeof data);
    UINT32 length = c.length;
    UINT32 type = 99;
    KSSTATUS st = CVRegQueryValueExA(key, "ten", nullptr, &type, c.buffer ? data : nullptr,
                                     c.lengthGiven ? &length : nullptr);
    EXPECT_EQ(Code(st), c.code) << c.what;
    if (c.lengthGiven) {
      // The length comes back as the value's full size in each case: probe, buffer too small, or
      // data copied.
      EXPECT_EQ(length, 10u) << c.what;
    }
    EXPECT_EQ(type, KSO_REG_BINARY) << c.what;
    if (c.copied) {
      EXPECT_EQ(std::memcmp(data, "0123456789", 10), 0) << c.what;
    } else if (c.buffer) {
      EXPECT_EQ(data[0], '#') << c.what;
    }
  }
  // A failure copies nothing.
  UINT32 length = 16, type = 99;
  char data[16];
  // Code 11 differs from code 7 above: length and type keep their start values, where a short
  // buffer still reports both.
  EXPECT_EQ(Code(CVRegQueryValueExA(key, "missing", nullptr, &type, data, &length)), 11);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(type, 99u);
}

TEST_F(ClientApi, DefaultNameForQueryAndSetButNotForDelete) {
  UINT32 n = 1;
  ASSERT_EQ(CVRegSetValueExA(key, nullptr, 0, KSO_REG_UINT32, &n, sizeof n), 0u);
  // The cast lets the list's element type be deduced; a bare nullptr among string literals would
  // not compile.
  for (const char *name : {static_cast<const char *>(nullptr), "", "@", "default", "DEFAULT"}) {
    // The length is both input and output, so each query starts again from the buffer's size.
    UINT32 value = 0, length = sizeof value;
    EXPECT_EQ(CVRegQueryValueExA(key, name, nullptr, nullptr, &value, &length), 0u)
        << (name ? name : "NULL");
    EXPECT_EQ(value, 1u);
  }
  n = 2;
  ASSERT_EQ(CVRegSetValueExA(key, "@", 0, KSO_REG_UINT32, &n, sizeof n), 0u);
  n = 3;
  ASSERT_EQ(CVRegSetValueExA(key, "", 0, KSO_REG_UINT32, &n, sizeof n), 0u);
  n = 4;
  // Only the whole name "@" stands for the default value. "@x" is an ordinary name, and the
  // queries below find 3 and 4 side by side.
  ASSERT_EQ(CVRegSetValueExA(key, "@x", 0, KSO_REG_UINT32, &n, sizeof n), 0u);
  UINT32 value = 0, length = sizeof value;
  ASSERT_EQ(CVRegQueryValueExA(key, "default", nullptr, nullptr, &value, &length), 0u);
  EXPECT_EQ(value, 3u);
  ASSERT_EQ(CVRegQueryValueExA(key, "@x", nullptr, nullptr, &value, &length), 0u);
  EXPECT_EQ(value, 4u);
  // Delete takes the name as given: "@" and "" are not "default".
  EXPECT_EQ(Code(CVRegDeleteValueA(key, "@")), 11);
  // A null name is a missing argument for delete, code 4, although query and set accept it.
  EXPECT_EQ(Code(CVRegDeleteValueA(key, nullptr)), 4);
  // The two refused deletes have left the default value in place.
  EXPECT_EQ(CVRegQueryValueExA(key, nullptr, nullptr, nullptr, &value, &length), 0u);
  EXPECT_EQ(CVRegDeleteValueA(key, "default"), 0u);
  EXPECT_EQ(Code(CVRegQueryValueExA(key, nullptr, nullptr, nullptr, &value, &length)), 11);
}

TEST_F(ClientApi, OpenCreateAndKeyInformationCopyWhateverTheStatus) {
  // A start value that is not null, so that the null found afterwards must have been written by
  // the failed call.
  HANDLE h = reinterpret_cast<HANDLE>(uintptr_t{0xDEAD});
  EXPECT_EQ(Code(CVRegOpenKeyExA(key, "NoSuchKey", 0, 0, &h)), 11);
  EXPECT_EQ(h, nullptr);

  // Not null on purpose: a null parent is refused with code 4 before anything is sent, which would
  // not exercise an answer from the daemon.
  HANDLE notOpen = reinterpret_cast<HANDLE>(uintptr_t{0x123456789});
  h = reinterpret_cast<HANDLE>(uintptr_t{0xDEAD});
  UINT32 disposition = 0xDEAD;
  EXPECT_EQ(Code(CVRegCreateKeyExA(notOpen, "x", 0, nullptr, 0, 0, nullptr, &h, &disposition)), 4);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(disposition, 0u);

  // maxClass starts with a pattern of its own because it is the one output the call leaves alone,
  // on failure and on success alike.
  UINT32 subKeys = 0xAAAA, maxSub = 0xAAAA, maxClass = 0x5555, values = 0xAAAA,
         maxValueName = 0xAAAA, maxValue = 0xAAAA;
  UINT64 time = 0xAAAA;
  EXPECT_EQ(Code(CVRegQueryInfoKeyA(notOpen, nullptr, nullptr, nullptr, &subKeys, &maxSub,
                                    &maxClass, &values, &maxValueName, &maxValue, nullptr, &time)),
            4);
  // On failure the outputs are overwritten with zero and do not keep 0xAAAA.
  EXPECT_EQ(subKeys, 0u);
  EXPECT_EQ(values, 0u);
  EXPECT_EQ(time, 0u);
  EXPECT_EQ(maxClass, 0x5555u);

  HANDLE c = Create("Sub1");
  CVRegCloseKey(c);
  ASSERT_EQ(CVRegSetValueExA(key, "abc", 0, KSO_REG_BINARY, (void *)"12345", 5), 0u);
  EXPECT_EQ(CVRegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, &maxSub, &maxClass,
                               &values, &maxValueName, &maxValue, nullptr, &time),
            0u);
  EXPECT_EQ(subKeys, 1u);
  EXPECT_EQ(values, 1u);
  // The longest value is the 5 bytes of "12345" stored under "abc".
  EXPECT_EQ(maxValue, 5u);
  EXPECT_NE(time, 0u);
  EXPECT_EQ(maxClass, 0x5555u);
  // Only the given outputs are written.
  EXPECT_EQ(CVRegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
            0u);
}

// The key is made as "A\\B" and opened as "a\\b", the value set as "s" and read as "S": names
// match without regard to case.
TEST_F(ClientApi, KeysAndValuesRoundTrip) {
  HANDLE h = nullptr;
  UINT32 disposition = 0;
  ASSERT_EQ(CVRegCreateKeyExA(key, "A\\B", 0, nullptr, 0, 0, nullptr, &h, &disposition), 0u);
  EXPECT_EQ(disposition, 1u);
  EXPECT_GT(reinterpret_cast<uintptr_t>(h), uintptr_t{0xFFFFFFFF}) << "handles are 64-bit";
  const char text[] = "hello";
  // sizeof counts the terminator, so 6 bytes are stored and the text read back can be compared as
  // a C string.
  ASSERT_EQ(CVRegSetValueExA(h, "s", 0, KSO_REG_SZ, (void *)text, sizeof text), 0u);
  ASSERT_EQ(CVRegCloseKey(h), 0u);
  // The variable still holds the closed handle; closing it again gives code 4.
  EXPECT_EQ(Code(CVRegCloseKey(h)), 4);
  ASSERT_EQ(CVRegOpenKeyExA(key, "a\\b", 0, KSO_KEY_READ, &h), 0u);
  char data[16];
  UINT32 length = sizeof data, type = 0;
  ASSERT_EQ(CVRegQueryValueExA(h, "S", nullptr, &type, data, &length), 0u);
  EXPECT_EQ(type, KSO_REG_SZ);
  EXPECT_STREQ(data, "hello");
  EXPECT_EQ(CVRegDeleteValueA(h, "s"), 0u);
  ASSERT_EQ(CVRegCloseKey(h), 0u);
  EXPECT_EQ(Code(CVRegDeleteKeyA(key, "A")), 1) << "a key with subkeys stays";
  // With a path, only the last key is deleted. The same call again finds nothing and gives code
  // 11.
  EXPECT_EQ(CVRegDeleteKeyA(key, "A\\B"), 0u);
  EXPECT_EQ(Code(CVRegDeleteKeyA(key, "A\\B")), 11);
}

// The daemon restarts between two calls: the next call reconnects and
// works; a handle from the earlier run is not open in the new one. (That a
// later failed attempt does not sleep is ClientFirstUse's to show: here the
// attempt succeeds, so only a timing would tell, and a loaded machine
// breaks timings.)
TEST_F(ClientApi, DaemonRestartReconnectsAndOldHandlesGetCodeFour) {
  HANDLE old = Create("Kept");
  ASSERT_TRUE(daemon.stop());
  ASSERT_TRUE(daemon.start());
  // Another client of the new run opens a key first.
  RawClient other;
  ASSERT_TRUE(other.connect());
  HANDLE fresh = nullptr;
  // This is the library's first call since the restart, so it is the one that has to reconnect.
  EXPECT_EQ(CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Other", 0, nullptr, 0, 0, nullptr,
                              &fresh, nullptr),
            0u);
  UINT32 n = 7;
  EXPECT_EQ(Code(CVRegSetValueExA(old, "v", 0, KSO_REG_UINT32, &n, sizeof n)), 4);
  EXPECT_EQ(Code(CVRegCloseKey(old)), 4);
  EXPECT_EQ(CVRegCloseKey(fresh), 0u);
  // This handle also belongs to the stopped run, so TearDown must not close it.
  key = nullptr;
}

// ---- first use ------------------------------------------------------------------

// The library's waits between connection attempts are whole seconds, so the
// number of waits a call made shows in its time; the bounds sit just below
// the next whole second, the most a loaded machine can be given.
constexpr double kBelowOneSleep = 0.95;
constexpr double kBelowTwoSleeps = 1.95;

// With no daemon and no setup time given, the first call fails after about one second. First use
// happens once in a process, hence the fresh one.
TEST(ClientFirstUse, DefaultMakesOneAttemptAndSleepsOneSecond) {
  CVREG_FRESH_PROCESS({});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Code(CVRegCloseKey(HKEY_LOCAL_MACHINE)), 1);
  double first = SecondsSince(start);
  EXPECT_GE(first, 0.95);
  EXPECT_LT(first, kBelowTwoSleeps);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Code(CVRegCloseKey(HKEY_LOCAL_MACHINE)), 1);
  // The wait belongs to first use: the second call fails as well, but without sleeping.
  EXPECT_LT(SecondsSince(start), kBelowOneSleep);
}

TEST(ClientFirstUse, HexadecimalSetupTimeWaitsForALateDaemon) {
  // 0x3C: 60 seconds, far beyond the daemon's late start even on a loaded
  // machine, so an answer well before it shows the wait ended with the
  // daemon's arrival, not with the setup time.
  CVREG_FRESH_PROCESS({{"CORVANE_MAX_REGIPC_SETUP_TIME", "3C"}});
  TestDaemon daemon;
  std::thread late([&] {
    std::this_thread::sleep_for(seconds(2));
    ASSERT_TRUE(daemon.start());
  });
  // The clock starts just after the thread does, so the daemon's 2 seconds may measure slightly
  // less here; the lower bound of 1.9 allows for that.
  auto start = std::chrono::steady_clock::now();
  HANDLE h = nullptr;
  KSSTATUS st =
      CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Late", 0, nullptr, 0, 0, nullptr, &h, nullptr);
  double took = SecondsSince(start);
  // Joined before the checks, so that the thread is finished with the daemon object whatever they
  // find.
  late.join();
  EXPECT_EQ(st, 0u);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 50.0);
}

TEST(ClientFirstUse, ZeroMakesNoAttemptEver) {
  CVREG_FRESH_PROCESS({{"CORVANE_MAX_REGIPC_SETUP_TIME", "0"}});
  ScriptedServer server;
  // The server listens, so an attempt would succeed in connecting and stay pending for the count
  // at the end.
  ASSERT_TRUE(server.listen());
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Code(CVRegCloseKey(HKEY_LOCAL_MACHINE)), 1);
    EXPECT_LT(SecondsSince(start), kBelowOneSleep);
  }
  EXPECT_EQ(server.acceptPending(), 0);
}

TEST(ClientFirstUse, EmptySetupTimeCountsAsUnset) {
  CVREG_FRESH_PROCESS({{"CORVANE_MAX_REGIPC_SETUP_TIME", ""}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Code(CVRegCloseKey(HKEY_LOCAL_MACHINE)), 1);
  // The same bounds as with no setup time at all: no wait would miss the lower one, two waits the
  // upper.
  EXPECT_GE(SecondsSince(start), 0.95);
  EXPECT_LT(SecondsSince(start), kBelowTwoSleeps);
}

// The first caller starts three one-second waits at 0, the second joins at about 0.5 and must
// return with the first, at about 3. Returning without waiting would show as about 0.5, and a
// further whole-second wait after the first caller's as 4 or more.
TEST(ClientFirstUse, OtherThreadsWaitForTheFirstUseAttempts) {
  CVREG_FRESH_PROCESS({{"CORVANE_MAX_REGIPC_SETUP_TIME", "3"}});
  auto start = std::chrono::steady_clock::now();
  std::thread first([] { CVRegCloseKey(HKEY_LOCAL_MACHINE); });
  // Gives the first thread time to be inside its first-use attempts before this one calls.
  std::this_thread::sleep_for(milliseconds(500));
  KSSTATUS st = CVRegCloseKey(HKEY_LOCAL_MACHINE);
  double took = SecondsSince(start);
  first.join();
  EXPECT_EQ(Code(st), 1);
  EXPECT_GE(took, 2.9) << "the second caller did not wait for the first-use attempts";
  EXPECT_LT(took, 3.9) << "the second caller made first-use attempts of its own";
}
