/*
 * Connects a gtest program to a registry daemon and provides the seeding and read-back helpers its
 * tests use. RegistryMain stores the daemon kind and the command line in file-level variables,
 * then hands gtest an environment whose SetUp starts the daemon and records the outcome there.
 * RegistryTest::SetUp turns that outcome into a skip, a failure or a go-ahead for each test.
 * Values travel in through kstl's slots as UTF-16 byte vectors built by RegValue, and come back
 * through direct libcvreg calls as narrow strings. RegistryMain has to run before gtest starts the
 * tests, because nothing else fills in the shared state.
 */
#include "registry_fixture.h"

#include "cvreg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace cvplugintest {

namespace {

const char kSocketDirectory[] = "/var/opt/tolvar/corvane/cvregd";
const char kNoRegistryMarker[] = "CV_PLUGIN_NO_REGISTRY";
const char kTestsKey[] = "Tests";

std::vector<std::string> g_arguments;
RegistryDaemonKind g_kind = RegistryDaemonKind::kDefault;
cvregtest::TestDaemon *g_daemon = nullptr; // owned by the environment
// Kept apart from g_daemon, which is set even when the start fails: RegistryDaemon() checks this
// flag, while FakeEngine() needs just the object.
bool g_daemonStarted = false;
std::string g_daemonFailure;

class RegistryEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    if (!cvtest::PrivateMounts::entered()) {
      // The build's skip marker for the whole run.
      std::printf("registry fixture: private mount namespace refused: %s\n",
                  cvtest::PrivateMounts::refusal().c_str());
      // Leaves g_daemonStarted false without failing the run; RegistryTest::SetUp checks the
      // mounts first, so its tests don't reach the assertion on that flag.
      return;
    }
    if (NoRegistryMode()) {
      return;
    }
    daemon_ = std::make_unique<cvregtest::TestDaemon>();
    if (g_kind == RegistryDaemonKind::kFakeEngine) {
      // Has to be set before start(), which launches the program.
      daemon_->program = cvregtest::FakeEngineDaemonProgram();
    }
    g_daemon = daemon_.get();
    g_daemonStarted = daemon_->start();
    if (!g_daemonStarted) {
      g_daemonFailure = daemon_->process ? daemon_->process->describe() : "no process";
    }
  }

  void TearDown() override {
    if (daemon_) {
      EXPECT_TRUE(daemon_->stop()) << "the registry daemon did not stop";
    }
  }

private:
  std::unique_ptr<cvregtest::TestDaemon> daemon_;
};

void AppendBytes(std::vector<unsigned char> &data, const void *bytes, size_t size) {
  const auto *p = static_cast<const unsigned char *>(bytes);
  data.insert(data.end(), p, p + size);
}

void AppendText(std::vector<unsigned char> &data, const std::u16string &text) {
  // The extra unit stores the terminating NUL, so u"abc" becomes (3 + 1) * 2 = 8 bytes and an
  // empty text becomes 2.
  AppendBytes(data, text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

// Runs `body` with a handle of `keyPath` below HKEY_LOCAL_MACHINE.
template <class Body> KSSTATUS WithRawKey(const std::string &keyPath, Body body) {
  // The handle is valid only while `body` runs. A failed open returns its status without calling
  // `body`; errors inside `body` have to leave through its captures, since the result is 0 once
  // the key has opened.
  HANDLE h = nullptr;
  KSSTATUS st = CVRegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KSO_KEY_READ, &h);
  if (KsStatusFailed(st)) {
    return st;
  }
  body(h);
  CVRegCloseKey(h);
  return 0;
}

} // namespace

// The arguments are copied here because InitGoogleTest, called afterwards, removes the flags it
// recognises from argv. gtest takes ownership of the environment and deletes it.
void RegistryMain(int argc, char **argv, RegistryDaemonKind kind) {
  g_kind = kind;
  g_arguments.assign(argv, argv + argc);
  // In a fresh process too: a nested namespace keeps its daemon (or its
  // scripted server) apart from the parent's daemon.
  cvtest::PrivateMounts::enterFromMain(argc, argv, {kSocketDirectory});
  ::testing::AddGlobalTestEnvironment(new RegistryEnvironment);
}

// The first match wins, and the "=" in the prefix keeps a longer flag name from matching:
// "--registry-rounds=50" gives 50 for "registry-rounds". Text that is not a number gives 0, not
// `fallback`.
long Flag(const char *name, long fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (const std::string &argument : g_arguments) {
    if (argument.compare(0, prefix.size(), prefix) == 0) {
      return std::strtol(argument.c_str() + prefix.size(), nullptr, 10);
    }
  }
  return fallback;
}

bool NoRegistryMode() {
  // Presence alone decides; the variable's value is not looked at.
  return getenv(kNoRegistryMarker) != nullptr;
}

cvregtest::TestDaemon *RegistryDaemon() {
  return g_daemonStarted ? g_daemon : nullptr;
}

cvregtest::FakeControl &FakeEngine() {
  // Gives callers a valid reference when no daemon object exists, as in "no registry" mode.
  static cvregtest::FakeControl unused;
  return g_daemon != nullptr ? g_daemon->control : unused;
}

void RegistryTest::SetUp() {
  // Comes before the daemon check, because a refused namespace also means that no daemon was
  // started and must not count as a failure.
  CV_REQUIRE_PRIVATE_MOUNTS();
  if (!NoRegistryMode()) {
    ASSERT_TRUE(g_daemonStarted) << "the registry daemon did not start\n" << g_daemonFailure;
  }
}

std::u16string RegistryTest::TestKey(const std::u16string &below) const {
  // Cuts the 16 characters of "Software\Tolvar\" off the raw key, so both names stay in step. Wide
  // maps one byte to one unit, which makes the narrow length the right offset.
  return Wide(RawTestKey()).substr(std::strlen("Software\\Tolvar\\")) +
         (below.empty() ? u"" : u"\\" + below);
}

std::string RegistryTest::RawTestKey(const std::string &below) const {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string key = std::string("Software\\Tolvar\\") + kTestsKey + "\\" + info->test_suite_name() +
                    "\\" + info->name();
  return below.empty() ? key : key + "\\" + below;
}

std::u16string Wide(const std::string &text) {
  std::u16string wide;
  // The unsigned type prevents sign extension: byte 0xE9 becomes unit 0x00E9, not 0xFFE9.
  for (unsigned char c : text) {
    wide.push_back(c);
  }
  return wide;
}

std::string Narrow(const std::u16string &text) {
  std::string narrow;
  for (char16_t c : text) {
    narrow.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  }
  return narrow;
}

RegValue RegValue::Sz(const std::u16string &name, const std::u16string &text) {
  RegValue v{name, KSO_REG_SZ, {}};
  AppendText(v.data, text);
  return v;
}

RegValue RegValue::MultiSz(const std::u16string &name, const std::vector<std::u16string> &strings) {
  RegValue v{name, KSO_REG_MULTI_SZ, {}};
  for (const auto &s : strings) {
    AppendText(v.data, s);
  }
  // The empty text adds the NUL that ends the list: {u"a", u"bc"} gives 2 + 3 + 1 = 6 units, or 12
  // bytes.
  AppendText(v.data, u"");
  return v;
}

RegValue RegValue::Uint32(const std::u16string &name, uint32_t value) {
  RegValue v{name, KSO_REG_UINT32, {}};
  AppendBytes(v.data, &value, sizeof value);
  return v;
}

RegValue RegValue::Uint64(const std::u16string &name, uint64_t value) {
  RegValue v{name, KSO_REG_UINT64, {}};
  AppendBytes(v.data, &value, sizeof value);
  return v;
}

RegValue RegValue::Binary(const std::u16string &name, const std::vector<unsigned char> &bytes) {
  return RegValue{name, KSO_REG_BINARY, bytes};
}

::testing::AssertionResult SeedValues(IKstl *k, const std::u16string &key,
                                      const std::vector<RegValue> &values) {
  // A mutable copy, since data() on the const parameter would give a pointer to const.
  std::u16string keyName = key;
  HANDLE h = nullptr;
  KSSTATUS st = k->lpVtbl->KsoCreateKey(k, keyName.data(), KSO_KEY_ALL_ACCESS, &h);
  if (st != 0) {
    return ::testing::AssertionFailure()
           << "KsoCreateKey(" << Narrow(key) << ") gave 0x" << std::hex << st;
  }
  for (const RegValue &value : values) {
    std::u16string name = value.name;
    std::vector<unsigned char> data = value.data;
    st = k->lpVtbl->KsoSetValueKey(k, h, name.empty() ? nullptr : name.data(), value.type,
                                   data.data(), static_cast<UINT32>(data.size()));
    if (st != 0) {
      // The close result is dropped so that `st` still holds the error of the failed write for the
      // message.
      k->lpVtbl->KsoCloseKey(k, h);
      return ::testing::AssertionFailure()
             << "KsoSetValueKey(" << Narrow(value.name) << ") gave 0x" << std::hex << st;
    }
  }
  st = k->lpVtbl->KsoCloseKey(k, h);
  if (st != 0) {
    return ::testing::AssertionFailure() << "KsoCloseKey gave 0x" << std::hex << st;
  }
  return ::testing::AssertionSuccess();
}

void WriteCacheSettings(IKstl *k, const std::u16string &key, const CacheSettings &settings) {
  std::vector<RegValue> values;
  if (settings.resolveCache) {
    values.push_back(RegValue::Uint32(u"ResolveCache", *settings.resolveCache));
  }
  if (settings.timeoutSeconds) {
    values.push_back(RegValue::Uint32(u"ResolveCacheTimeout", *settings.timeoutSeconds));
  }
  // Runs even with an empty list, since SeedValues creates the key that the open below relies on.
  EXPECT_TRUE(SeedValues(k, key, values));
  std::u16string path = key;
  HANDLE h = nullptr;
  if (k->lpVtbl->KsoOpenKey(k, path.data(), KSO_KEY_ALL_ACCESS, &h) == 0) {
    std::u16string cache = u"ResolveCache";
    std::u16string timeout = u"ResolveCacheTimeout";
    if (!settings.resolveCache) {
      // The status is ignored because the value may never have been written.
      k->lpVtbl->KsoDeleteValue(k, h, cache.data());
    }
    if (!settings.timeoutSeconds) {
      k->lpVtbl->KsoDeleteValue(k, h, timeout.data());
    }
    k->lpVtbl->KsoCloseKey(k, h);
  }
}

KSSTATUS RawKeyStatus(const std::string &keyPath) {
  return WithRawKey(keyPath, [](HANDLE) {});
}

RawValue RawQuery(const std::string &keyPath, const std::string &valueName) {
  RawValue value;
  KSSTATUS opened = WithRawKey(keyPath, [&](HANDLE h) {
    UINT32 size = 0;
    // The first call passes no buffer and learns the size; the second fetches the bytes. `status`
    // ends up as that of the last call made.
    value.status = CVRegQueryValueExA(h, valueName.c_str(), nullptr, &value.type, nullptr, &size);
    if (KsStatusFailed(value.status)) {
      return;
    }
    value.data.resize(size);
    value.status = CVRegQueryValueExA(h, valueName.c_str(), nullptr, &value.type,
                                      value.data.empty() ? nullptr : &value.data[0], &size);
    // Trims the string to the size the second call reported.
    value.data.resize(size);
  });
  // When the key did not open, the lambda never ran and `status` would still be its initial 0.
  if (opened != 0) {
    value.status = opened;
  }
  return value;
}

std::vector<RawSubkey> RawSubkeys(const std::string &keyPath) {
  std::vector<RawSubkey> subkeys;
  WithRawKey(keyPath, [&](HANDLE h) {
    for (UINT32 index = 0;; ++index) {
      char name[512];
      // Set anew on each pass, so the call is given the full 512 bytes and not the length left by
      // the previous name.
      int length = sizeof name;
      RawSubkey subkey;
      // Any failure status ends the loop, including the one after the last subkey. A key that
      // cannot be opened gives an empty list.
      if (KsStatusFailed(CVRegEnumKeyExA(h, index, name, &length, nullptr, nullptr, nullptr,
                                         &subkey.lastWriteTime))) {
        break;
      }
      subkey.name = name;
      subkeys.push_back(subkey);
    }
  });
  return subkeys;
}

} // namespace cvplugintest
