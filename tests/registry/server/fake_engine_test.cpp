// The fake engine answers with the statuses regengine.h documents, so that
// the daemon's tests meet what the real engine answers.
#include "fake_engine.h"
#include "regengine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The number goes through uintptr_t, so on a 64-bit build 0x80000002 stays 0x0000000080000002 and
// is not sign-extended.
HANDLE H(uint64_t v) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v));
}
const HANDLE kClassesRoot = H(0x80000000u);
const HANDLE kCurrentUser = H(0x80000001u);
const HANDLE kLocalMachine = H(0x80000002u);

// Gives each test a started engine holding Software\Parent\Child, with both keys open. Reset comes
// before the start because the registry outlives RegUninitialize, so the stop in TearDown alone
// would carry keys over to the next test.
class FakeEngine : public ::testing::Test {
protected:
  void SetUp() override {
    fakeengine::Reset();
    fakeengine::UseControlDir("");
    ASSERT_EQ(RegInitialize(), 0);
    UINT32 disposition = 0;
    ASSERT_EQ(
        RegCreateKeyExA(kLocalMachine, "Software\\Parent\\Child", 0, 0, &m_child, &disposition),
        0u);
    // Spelled in another case than at creation, so the setup itself already needs key lookup to
    // ignore case.
    ASSERT_EQ(RegOpenKeyExA(kLocalMachine, "SOFTWARE\\parent", 0, 0, &m_parent), 0u);
  }
  void TearDown() override { RegUninitialize(); }

  // Starts with one subkey, "Child", and no values; enumerating keys at index 1 is therefore
  // already past the end.
  HANDLE m_parent = nullptr;
  // Starts with neither subkeys nor values.
  HANDLE m_child = nullptr;
};

// Every row expects a failure, and later rows count on that: the query and delete rows find no "v"
// on m_child only because each earlier set of "v" was refused. A row that succeeds in changing the
// registry would disturb those after it.
TEST_F(FakeEngine, StatusesFollowTheEngineTables) {
  UINT32 type = 0, length = 0, nameLength = 0, disposition = 0;
  // Signed, unlike nameLength, because key enumeration takes an int pointer for the length and
  // value enumeration a UINT32 pointer.
  int keyNameLength = 0;
  HANDLE out = nullptr;
  char buffer[64];
  UINT32 number = 1;
  // The calls capture the locals above by reference, so they may run only while this test body is
  // active.
  struct Case {
    const char *what;
    std::function<KSSTATUS()> call;
    KSSTATUS expected;
  };
  // One root handle draws different codes depending on the call: 4 from close, key information and
  // value deletion, 3 from set and query, 9 from value enumeration. In the multi-string row the 6
  // bytes are a, b, NUL, c, d, NUL: both strings are ended, but the further NUL that ends the list
  // is absent.
  const std::vector<Case> cases = {
      {"open below the current-user root",
       [&] { return RegOpenKeyExA(kCurrentUser, "x", 0, 0, &out); }, 0xC7F1001C},
      {"open a missing key", [&] { return RegOpenKeyExA(kLocalMachine, "Nowhere", 0, 0, &out); },
       0xC7F1000B},
      {"open below a handle not open", [&] { return RegOpenKeyExA(H(12345), "x", 0, 0, &out); },
       0xC7F10004},
      {"create below the current-user root",
       [&] { return RegCreateKeyExA(kCurrentUser, "x", 0, 0, &out, &disposition); }, 0xC7F1001C},
      {"close a root", [&] { return RegCloseKey(kLocalMachine); }, 0xC7F10004},
      {"delete a key with a subkey",
       [&] { return RegDeleteKeyA(kLocalMachine, "Software\\Parent"); }, 0xC7F10001},
      {"delete a missing key", [&] { return RegDeleteKeyA(kLocalMachine, "Software\\None"); },
       0xC7F1000B},
      {"enumerate keys past the end",
       [&] { return RegEnumKeyExA(m_parent, 1, buffer, &keyNameLength, nullptr); }, 0xC7F10009},
      {"enumerate keys of a key without children",
       [&] { return RegEnumKeyExA(m_child, 0, nullptr, &keyNameLength, nullptr); }, 0xC7F10009},
      {"key information on a root",
       [&] {
         return RegQueryInfoKeyA(kClassesRoot, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr);
       },
       0xC7F10004},
      {"set on a root", [&] { return RegSetValueExA(kLocalMachine, "v", 1, &number, 4); },
       0xC7F10003},
      {"set with length 0", [&] { return RegSetValueExA(m_child, "v", 1, &number, 0); },
       0xC7F10004},
      {"set a uint32 of 3 bytes", [&] { return RegSetValueExA(m_child, "v", 1, &number, 3); },
       0xC7F10004},
      {"set a uint64 of 7 bytes", [&] { return RegSetValueExA(m_child, "v", 4, buffer, 7); },
       0xC7F10004},
      {"set a type not in the list", [&] { return RegSetValueExA(m_child, "v", 5, &number, 4); },
       0xC7F10001},
      {"set binary of 1025 bytes",
       [&] {
         // The buffer really holds 1025 bytes, so the refusal can come only from the length and no
         // read would leave the buffer.
         std::vector<char> data(1025);
         return RegSetValueExA(m_child, "v", 0, data.data(), 1025);
       },
       0xC7F10001},
      {"set a multi-string without its ending empty string",
       [&] { return RegSetValueExA(m_child, "v", 3, const_cast<char *>("ab\0cd"), 6); },
       0xC7F10004},
      {"query on a root",
       [&] { return RegQueryValueExA(kLocalMachine, "v", &type, nullptr, &length); }, 0xC7F10003},
      {"query a key without children",
       [&] { return RegQueryValueExA(m_child, "v", &type, nullptr, &length); }, 0xC7F1000B},
      {"query a missing value",
       [&] { return RegQueryValueExA(m_parent, "v", &type, nullptr, &length); }, 0xC7F1000B},
      {"enumerate values of a root",
       [&] {
         // A root is answered like a key that has run out of values, not like a bad handle.
         return RegEnumValueA(kLocalMachine, 0, nullptr, &nameLength, &type, nullptr, &length);
       },
       0xC7F10009},
      {"enumerate values of a key with only subkeys",
       [&] { return RegEnumValueA(m_parent, 0, nullptr, &nameLength, &type, nullptr, &length); },
       0xC7F10009},
      {"delete a value on a root", [&] { return RegDeleteValueA(kLocalMachine, "v"); }, 0xC7F10004},
      {"delete a missing value", [&] { return RegDeleteValueA(m_child, "v"); }, 0xC7F1000B},
  };
  for (auto &c : cases) {
    // Names the row in a failure message; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
  }
}

TEST_F(FakeEngine, LengthsAndBuffersFollowTheEngine) {
  // A name buffer of exactly the name's length is too small by its NUL.
  int length = 5; // "Child"
  char name[16];
  // The limit is the length passed in, not the 16 bytes of the array. The refused call writes the
  // needed size, 5 + 1 = 6, into length, and the next call passes that 6 straight back.
  EXPECT_EQ(RegEnumKeyExA(m_parent, 0, name, &length, nullptr), 0xC7F10007u);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(RegEnumKeyExA(m_parent, 0, name, &length, nullptr), 0u);
  EXPECT_STREQ(name, "Child");

  // A string of five characters: probe 6; 5 bytes too small; 6 bytes enough.
  ASSERT_EQ(RegSetValueExA(m_child, "Text", 2, const_cast<char *>("hello"), 6), 0u);
  // Type starts at 9 so that a query which leaves it unwritten cannot pass the check for 2.
  UINT32 type = 9, size = 0;
  EXPECT_EQ(RegQueryValueExA(m_child, "TEXT", &type, nullptr, &size), 0u);
  EXPECT_EQ(type, 2u);
  EXPECT_EQ(size, 6u);
  char data[8];
  size = 5;
  EXPECT_EQ(RegQueryValueExA(m_child, "text", &type, data, &size), 0xC7F10007u);
  EXPECT_EQ(size, 6u);
  // Size is not set again: it still holds the 6 that the refused call wrote.
  EXPECT_EQ(RegQueryValueExA(m_child, "text", &type, data, &size), 0u);
  EXPECT_STREQ(data, "hello");

  // A multi-string keeps its list ending; newest value first.
  ASSERT_EQ(RegSetValueExA(m_child, "List", 3, const_cast<char *>("ab\0c\0\0"), 6), 0u);
  UINT32 nameLength = 0;
  size = 0;
  EXPECT_EQ(RegEnumValueA(m_child, 0, nullptr, &nameLength, &type, nullptr, &size), 0u);
  EXPECT_EQ(nameLength, 5u);
  EXPECT_EQ(size, 6u);
  // Only the type tells the two values apart here: "Text" would also give a name length of 5 and a
  // size of 6, but its type is 2.
  EXPECT_EQ(type, 3u);

  // Handles: above 2^32, rising, never reused; a second close fails.
  HANDLE a = nullptr, b = nullptr;
  // An empty subkey name opens the root key itself, under a new handle for each call.
  ASSERT_EQ(RegOpenKeyExA(kLocalMachine, "", 0, 0, &a), 0u);
  ASSERT_EQ(RegOpenKeyExA(kLocalMachine, "", 0, 0, &b), 0u);
  // The root handles lie below 2^32, so an opened handle above it cannot be mistaken for one of
  // them.
  EXPECT_GT(reinterpret_cast<uintptr_t>(a), uintptr_t{1} << 32);
  EXPECT_GT(reinterpret_cast<uintptr_t>(b), reinterpret_cast<uintptr_t>(a));
  EXPECT_EQ(RegCloseKey(a), 0u);
  EXPECT_EQ(RegCloseKey(a), 0xC7F10004u);
}

TEST_F(FakeEngine, StartWhileStartedKeepsTheRegistryAndAStopThenStartKeepsIt) {
  // The engine is already running from SetUp. Starting it again succeeds and must leave the key in
  // place.
  ASSERT_EQ(RegInitialize(), 0);
  HANDLE again = nullptr;
  EXPECT_EQ(RegOpenKeyExA(kLocalMachine, "Software\\Parent\\Child", 0, 0, &again), 0u);
  // Starts are not counted: after two of them, this single stop is enough to make the next open
  // fail with code 5.
  RegUninitialize();
  EXPECT_EQ(RegOpenKeyExA(kLocalMachine, "Software", 0, 0, &again), 0xC7F10005u);
  ASSERT_EQ(RegInitialize(), 0);
  EXPECT_EQ(RegOpenKeyExA(m_parent, "Child", 0, 0, &again), 0u) << "an old handle still works";
}

} // namespace
