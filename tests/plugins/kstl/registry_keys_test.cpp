// Registry keys through kstl against the program's daemon: names below
// "Software\Tolvar\", the name room, subkey enumeration, and closing.
#include "registry_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using kstltest::GuardedRecord;
using kstltest::KeyInUse;

const char kModule[] = "REGKEYS";

IKstl *Kstl() {
  static IKstl *const k = [] {
    // A page without U+4E2D, whatever the machine's locale.
    setenv("CORVANE_CODE_PAGE", "437", 1);
    return kstltest::NewInstance(kModule);
  }();
  return k;
}

class registry_keys : public cvplugintest::RegistryTest {
protected:
  void SetUp() override {
    RegistryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    k = Kstl();
    ASSERT_NE(k, nullptr);
  }
  KSSTATUS Create(std::u16string name, HANDLE *h) {
    return k->lpVtbl->KsoCreateKey(k, name.data(), KSO_KEY_ALL_ACCESS, h);
  }
  KSSTATUS Open(std::u16string name, UINT32 access, HANDLE *h) {
    return k->lpVtbl->KsoOpenKey(k, name.data(), access, h);
  }
  KSSTATUS Close(HANDLE h) { return k->lpVtbl->KsoCloseKey(k, h); }
  IKstl *k = nullptr;
};

TEST_F(registry_keys, CreateAndOpenNameTheKeyBelowTheTolvarPrefix) {
  const UINT32 before = KeyInUse(k, kModule);
  HANDLE created = nullptr;
  ASSERT_EQ(Create(TestKey(u"Client\\T"), &created), 0u);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(KeyInUse(k, kModule), before + 1);
  HANDLE opened = nullptr;
  ASSERT_EQ(Open(TestKey(u"Client\\T"), KSO_KEY_READ, &opened), 0u);
  EXPECT_NE(opened, created);
  EXPECT_EQ(KeyInUse(k, kModule), before + 2);

  // The daemon holds it at the full path below HKEY_LOCAL_MACHINE.
  const std::string raw = RawTestKey("Client\\T");
  ASSERT_EQ(raw.rfind("Software\\Tolvar\\", 0), 0u);
  EXPECT_EQ(cvplugintest::RawKeyStatus(raw), 0u);
  ASSERT_EQ(cvplugintest::RawSubkeys(RawTestKey("Client")).size(), 1u);
  EXPECT_EQ(cvplugintest::RawSubkeys(RawTestKey("Client"))[0].name, "T");

  EXPECT_EQ(Close(opened), 0u);
  EXPECT_EQ(KeyInUse(k, kModule), before + 1);
  EXPECT_EQ(Close(created), 0u);
  EXPECT_EQ(KeyInUse(k, kModule), before);
}

TEST_F(registry_keys, OpenOfAMissingKeyPassesTheClientsStatus) {
  HANDLE h = reinterpret_cast<HANDLE>(1);
  KSSTATUS st = Open(TestKey(u"Missing"), KSO_KEY_READ, &h);
  EXPECT_TRUE(KsStatusFailed(st)) << std::hex << st;
  EXPECT_EQ(h, nullptr);
}

TEST_F(registry_keys, NameRoomIs239OemBytes) {
  const UINT32 before = KeyInUse(k, kModule);
  // "Software\Tolvar\" + 239 bytes + NUL fill the 256-byte name.
  std::u16string base = TestKey() + u"\\";
  ASSERT_LT(base.size(), 239u);
  std::u16string longest = base + std::u16string(239 - base.size(), u'n');
  HANDLE h = nullptr;
  ASSERT_EQ(Create(longest, &h), 0u);
  EXPECT_EQ(cvplugintest::RawKeyStatus("Software\\Tolvar\\" + cvplugintest::Narrow(longest)), 0u);
  EXPECT_EQ(Close(h), 0u);
  ASSERT_EQ(Open(longest, KSO_KEY_READ, &h), 0u);
  EXPECT_EQ(KeyInUse(k, kModule), before + 1);
  EXPECT_EQ(Close(h), 0u);

  h = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(Create(longest + u"n", &h), kstltest::kTooSmall);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(Open(longest + u"n", KSO_KEY_READ, &h), kstltest::kTooSmall);
  EXPECT_EQ(h, nullptr);
  // A character the OEM page lacks takes 6 bytes ("[4E2D]").
  EXPECT_EQ(Create(std::u16string(40, u'\u4E2D'), &h), kstltest::kTooSmall);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(KeyInUse(k, kModule), before);
}

TEST_F(registry_keys, BadArgumentsAndAccess) {
  std::u16string name = TestKey();
  HANDLE h = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(Open(name, 3, &h), kstltest::kBadArgument);
  EXPECT_EQ(h, nullptr);
  h = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(Create(name, &h), 0u) << "create does not pass the access on";
  EXPECT_EQ(Close(h), 0u);
  EXPECT_EQ(k->lpVtbl->KsoCreateKey(k, name.data(), 7, &h), kstltest::kBadArgument);
  EXPECT_EQ(k->lpVtbl->KsoOpenKey(nullptr, name.data(), 0, &h), kstltest::kBadArgument);
  EXPECT_EQ(k->lpVtbl->KsoOpenKey(k, nullptr, 0, &h), kstltest::kBadArgument);
  EXPECT_EQ(k->lpVtbl->KsoOpenKey(k, name.data(), 0, nullptr), kstltest::kBadArgument);
  // Not an instance: the signature decides.
  alignas(8) unsigned char fake[512] = {};
  EXPECT_EQ(k->lpVtbl->KsoOpenKey(reinterpret_cast<IKstl *>(fake), name.data(), 0, &h),
            kstltest::kBadArgument);
}

TEST_F(registry_keys, EnumeratesSubkeysAsTheClientReportsThem) {
  const std::u16string names[] = {u"A", u"Bb", u"Ccc"};
  for (const auto &name : names) {
    HANDLE h = nullptr;
    ASSERT_EQ(Create(TestKey(name), &h), 0u);
    EXPECT_EQ(Close(h), 0u);
  }
  const auto raw = cvplugintest::RawSubkeys(RawTestKey());
  ASSERT_EQ(raw.size(), 3u);

  HANDLE h = nullptr;
  ASSERT_EQ(Open(TestKey(), KSO_KEY_READ, &h), 0u);
  UINT32 result = 0xFEEDu;
  for (UINT32 i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    GuardedRecord record(64);
    ASSERT_EQ(k->lpVtbl->KsoEnumerateKey(k, h, i, record.data(), record.length(), &result), 0u);
    const std::u16string expected = cvplugintest::Wide(raw[i].name);
    EXPECT_EQ(record.key()->KeyNameLength, 2 * expected.size() + 2);
    EXPECT_EQ(record.units(16, expected.size() + 1), expected + u'\0');
    EXPECT_EQ(record.key()->LastWriteTime, raw[i].lastWriteTime);
    EXPECT_TRUE(record.untouched(8, 12)) << "Reserved is not written";
    EXPECT_TRUE(record.intact());
  }
  EXPECT_EQ(result, 0xFEEDu) << "the result length is not written";

  GuardedRecord record(64);
  EXPECT_EQ(k->lpVtbl->KsoEnumerateKey(k, h, 3, record.data(), record.length(), &result),
            kstltest::kNoMoreEntries);

  // Record sizes: below 24 a bad argument, 24 too small, then the name's room
  // of (Length - 25) / 2 units with its 0 unit after it.
  struct Row {
    UINT32 length;
    UINT32 index; // of "Ccc" in the daemon's order, or another name
    KSSTATUS expected;
  };
  UINT32 ccc = 0;
  while (ccc < 3 && raw[ccc].name != "Ccc") {
    ++ccc;
  }
  ASSERT_LT(ccc, 3u);
  const Row rows[] = {
      {23, ccc, kstltest::kBadArgument},
      {24, ccc, kstltest::kTooSmall},
      {25, ccc, kstltest::kTooSmall},
      {30, ccc, kstltest::kTooSmall},
      {31, ccc, 0},
      {0, ccc, kstltest::kBadArgument},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.length);
    GuardedRecord small(row.length);
    EXPECT_EQ(k->lpVtbl->KsoEnumerateKey(k, h, row.index, small.data(), small.length(), &result),
              row.expected);
    EXPECT_TRUE(small.intact());
  }
  EXPECT_EQ(k->lpVtbl->KsoEnumerateKey(k, h, 0, nullptr, 64, &result), kstltest::kBadArgument);
  EXPECT_EQ(k->lpVtbl->KsoEnumerateKey(k, h, 0, record.data(), 64, nullptr),
            kstltest::kBadArgument);
  EXPECT_EQ(Close(h), 0u);
}

TEST_F(registry_keys, DeleteLeavesTheHandleOpenAndASecondCloseIsRefused) {
  const UINT32 before = KeyInUse(k, kModule);
  HANDLE h = nullptr;
  ASSERT_EQ(Create(TestKey(u"Doomed"), &h), 0u);
  ASSERT_EQ(k->lpVtbl->KsoDeleteKey(k, h), 0u);
  EXPECT_TRUE(KsStatusFailed(cvplugintest::RawKeyStatus(RawTestKey("Doomed"))));
  // Value calls now get the client's status for a missing key.
  std::u16string name = u"v";
  UINT32 value = 1;
  KSSTATUS st = k->lpVtbl->KsoSetValueKey(k, h, name.data(), KSO_REG_UINT32, &value, 4);
  EXPECT_TRUE(KsStatusFailed(st)) << std::hex << st;
  EXPECT_NE(KsStatusCode(st), 3u) << "the handle itself stays good";
  EXPECT_EQ(KeyInUse(k, kModule), before + 1);

  EXPECT_EQ(Close(h), 0u);
  EXPECT_EQ(KeyInUse(k, kModule), before);
  // The record is gone: a second close, and any other call on the handle,
  // finds no live key.
  EXPECT_EQ(Close(h), kstltest::kBadHandle);
  EXPECT_EQ(k->lpVtbl->KsoDeleteKey(k, h), kstltest::kBadHandle);
  EXPECT_EQ(KeyInUse(k, kModule), before);

  // A new key may get the freed record's address; the old handle must not
  // reach it.
  HANDLE next = nullptr;
  ASSERT_EQ(Create(TestKey(u"Next"), &next), 0u);
  if (next == h) {
    EXPECT_EQ(Close(h), 0u) << "the same address is the new key's handle";
  } else {
    EXPECT_EQ(Close(h), kstltest::kBadHandle);
    EXPECT_EQ(Close(next), 0u);
  }
  EXPECT_EQ(KeyInUse(k, kModule), before);
}

TEST_F(registry_keys, ForeignHandlesAreRefused) {
  HANDLE h = nullptr;
  ASSERT_EQ(Create(TestKey(), &h), 0u);
  // A record that looks like a key but was never handed out.
  std::vector<unsigned char> lookalike(512, 0);
  std::memcpy(lookalike.data(), h, 300);
  HANDLE made = lookalike.data();
  EXPECT_EQ(Close(made), kstltest::kBadHandle);
  EXPECT_EQ(k->lpVtbl->KsoDeleteKey(k, made), kstltest::kBadHandle);
  std::u16string name = u"v";
  EXPECT_EQ(k->lpVtbl->KsoDeleteValue(k, made, name.data()), kstltest::kBadHandle);
  // A close through something that is not an instance leaves the key open.
  alignas(8) unsigned char notAnInstance[512] = {};
  EXPECT_EQ(k->lpVtbl->KsoCloseKey(reinterpret_cast<IKstl *>(notAnInstance), h),
            kstltest::kBadHandle);
  EXPECT_EQ(Close(h), 0u);
}

} // namespace
