// The plug-in registry fixture itself: a value seeded through kstl reads
// back through kstl and as the daemon holds it; "no registry" mode fails a
// registry call at once without a connection attempt.
#include "registry_fixture.h"

#include "orvik_testhooks.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using cvplugintest::RegValue;

// The static makes one instance per process on first use and keeps it for later tests; a failed
// creation is remembered as nullptr, which callers assert on. The plug-in path has to be set
// before OrvikCreateInstance, which loads from it.
IKstl *Kstl() {
  static IKstl *const k = [] {
    OrvikTestSetPluginPath(KSTL_SO_PATH);
    IKstl *made = nullptr;
    EXPECT_EQ(OrvikCreateInstance(&CLSID_TolvarKstl, nullptr, &IID_ITolvarKstl_1,
                                  reinterpret_cast<void **>(&made)),
              0u);
    if (made != nullptr) {
      made->lpVtbl->KsoRegisterModuleName(made, const_cast<char *>("FIXTURE"));
    }
    return made;
  }();
  return k;
}

class registry_fixture : public cvplugintest::RegistryTest {};

TEST_F(registry_fixture, SeededValueReadsBackThroughKstl) {
  IKstl *k = Kstl();
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(cvplugintest::SeedValues(
      k, TestKey(u"Settings"),
      {RegValue::Sz(u"Name", u"abc"), RegValue::Uint32(u"Count", 7),
       RegValue::MultiSz(u"List", {u"a", u"bc"}), RegValue::Uint64(u"Big", 1ull << 40),
       RegValue::Binary(u"Raw", {1, 0, 2})}));

  std::u16string key = TestKey(u"Settings");
  HANDLE h = nullptr;
  ASSERT_EQ(k->lpVtbl->KsoOpenKey(k, key.data(), KSO_KEY_READ, &h), 0u);
  // The buffer is read as a KSO_KEY_VALUE_INFORMATION below, so it needs suitable alignment. The
  // text lies in the same buffer, ValueOffset bytes from its start.
  alignas(8) unsigned char record[128] = {};
  UINT32 result = 0;
  std::u16string name = u"Name";
  ASSERT_EQ(k->lpVtbl->KsoQueryValueKey(k, h, name.data(), record, sizeof record, &result), 0u);
  const auto *info = reinterpret_cast<const KSO_KEY_VALUE_INFORMATION *>(record);
  EXPECT_EQ(info->ValueType, static_cast<UINT32>(KSO_REG_SZ));
  // Three letters and a NUL at two bytes each.
  ASSERT_EQ(info->ValueLength, 8u);
  EXPECT_EQ(std::memcmp(record + info->ValueOffset, u"abc", 8), 0);
  EXPECT_EQ(k->lpVtbl->KsoCloseKey(k, h), 0u);

  // The daemon's side, by libcvreg directly.
  cvplugintest::RawValue raw = cvplugintest::RawQuery(RawTestKey("Settings"), "Name");
  EXPECT_EQ(raw.status, 0u);
  EXPECT_EQ(raw.type, static_cast<UINT32>(KSO_REG_SZ));
  // The daemon holds the text in one-byte characters, so the 8 bytes seen through kstl are 4 here,
  // NUL included.
  EXPECT_EQ(raw.data, std::string("abc", 4));
  raw = cvplugintest::RawQuery(RawTestKey("Settings"), "List");
  // The explicit length keeps the embedded NULs: "a" NUL, "bc" NUL and the closing NUL make 6
  // bytes.
  EXPECT_EQ(raw.data, std::string("a\0bc\0\0", 6));
  raw = cvplugintest::RawQuery(RawTestKey("Settings"), "Raw");
  EXPECT_EQ(raw.data, std::string("\1\0\2", 3));
  // The five values do not count as subkeys; "Settings" is the one key made below this test's own.
  ASSERT_EQ(cvplugintest::RawSubkeys(RawTestKey()).size(), 1u);
  EXPECT_EQ(cvplugintest::RawSubkeys(RawTestKey())[0].name, "Settings");
}

TEST_F(registry_fixture, NoRegistryModeFailsAtOnceWithoutConnecting) {
  CV_PLUGIN_NO_REGISTRY();
  // The daemon's path has a listener, so a connection attempt would show.
  cvregtest::ScriptedServer server;
  // Listening starts before Kstl(), so a connection made while the plug-in loads or registers its
  // name would be counted too.
  ASSERT_TRUE(server.listen());
  IKstl *k = Kstl();
  ASSERT_NE(k, nullptr);
  std::u16string key = TestKey();
  // Starts out non-null so that the check for nullptr shows the failed call cleared the handle.
  HANDLE h = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(k->lpVtbl->KsoCreateKey(k, key.data(), KSO_KEY_ALL_ACCESS, &h), 0xC7F10001u);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(server.acceptPending(), 0);
  EXPECT_EQ(server.connections(), 0);
}

} // namespace
