// The plug-in registry fixture: a registry daemon for a plug-in test
// program, settings seeded through kstl's own registry slots, and a raw view
// of the daemon's side.
//
// A program built with cv_add_plugin_registry_test (CMakeLists.txt beside
// this file) gets registry_main.cpp as its main, which
//   - enters a private mount namespace with a tmpfs over the daemon's socket
//     directory, before any thread starts (not when gtest only lists the
//     tests); a fresh process (CVREG_FRESH_PROCESS) enters a nested one of
//     its own, so it never meets its parent's daemon;
//   - registers a global test environment that starts one daemon for the
//     whole program before the first test and stops it after the last. The
//     daemon is DaemonProgram() ($CVREGD_PROGRAM, else the test daemon over
//     the fake engine), or always the fake-engine test daemon in a program
//     built with FAKE_ENGINE, whose tests read or set the fake's controls
//     through FakeEngine().
// ctest runs such a program once per test suite (one daemon per suite, not
// per test: a start and stop costs a second or more).
//
// Tests derive from RegistryTest and work below their own key, named after
// the test: TestKey() for kstl ("Tests\<suite>\<test>" below
// "Software\Tolvar\"), RawTestKey() for libcvreg below HKEY_LOCAL_MACHINE.
//
// "No registry" mode: a test that begins with CV_PLUGIN_NO_REGISTRY() runs
// in a fresh process with CORVANE_MAX_REGIPC_SETUP_TIME=0 and no daemon, so
// every registry call of a plug-in fails at once with code 1 (0xC7F10001)
// instead of waiting out libcvreg's one-second first-use attempt.
//
// Threading: the helpers may be called from any test thread; the fixture's
// own state is set up before the first test and read only afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_engine_control.h"
#include "fresh_process.h"
#include "ks_platform.h"
#include "private_mounts.h"
#include "test_daemon.h"

namespace cvplugintest {

enum class RegistryDaemonKind {
  kDefault,    // DaemonProgram()
  kFakeEngine, // the test daemon over the fake engine, whatever is configured
};

// For main, before testing::InitGoogleTest: enters the namespace, keeps the
// command line for Flag() and registers the daemon's environment.
void RegistryMain(int argc, char **argv, RegistryDaemonKind kind);

// The number given as "--<name>=N" on the command line, else `fallback`
// (the long-test flags, such as --registry-rounds).
long Flag(const char *name, long fallback);

// True in a fresh process started by CV_PLUGIN_NO_REGISTRY().
bool NoRegistryMode();

// The program's daemon: nullptr before it started, when it could not start,
// in "no registry" mode or when the namespace was refused.
cvregtest::TestDaemon *RegistryDaemon();

// The fake engine's controls of the program's daemon. Meaningful only in a
// FAKE_ENGINE program (another daemon leaves the folder empty).
cvregtest::FakeControl &FakeEngine();

// Base of every test that uses the registry: skipped when the namespace was
// refused, failed when the daemon did not start.
class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override;

  // "Tests\<suite>\<test>", then "\" and `below` when given: the test's own
  // key as kstl names it, below "Software\Tolvar\".
  std::u16string TestKey(const std::u16string &below = u"") const;
  // The same key as libcvreg names it below HKEY_LOCAL_MACHINE.
  std::string RawTestKey(const std::string &below = "") const;
};

// ASCII (and Latin-1) text as UTF-16, and back (units above 0xFF become '?').
std::u16string Wide(const std::string &text);
std::string Narrow(const std::u16string &text);

// One value as KsoSetValueKey takes it: the name (empty: NULL, "default"),
// the type and the data bytes.
struct RegValue {
  std::u16string name;
  KSO_REG_TYPE type = KSO_REG_BINARY;
  std::vector<unsigned char> data;

  static RegValue Sz(const std::u16string &name, const std::u16string &text);
  static RegValue MultiSz(const std::u16string &name, const std::vector<std::u16string> &strings);
  static RegValue Uint32(const std::u16string &name, uint32_t value);
  static RegValue Uint64(const std::u16string &name, uint64_t value);
  static RegValue Binary(const std::u16string &name, const std::vector<unsigned char> &bytes);
};

// Creates `key` (below "Software\Tolvar\") through KsoCreateKey of `k` and
// writes each value with KsoSetValueKey, then closes the key.
::testing::AssertionResult SeedValues(IKstl *k, const std::u16string &key,
                                      const std::vector<RegValue> &values);

// The resolve-cache settings of a name-service plug-in; nullopt leaves the
// value out.
struct CacheSettings {
  std::optional<uint32_t> resolveCache = 1;
  std::optional<uint32_t> timeoutSeconds = 300;
};

// Writes `settings` as "ResolveCache" and "ResolveCacheTimeout" into `key`
// (made when missing) and deletes a value left out, which an earlier test of
// the suite may have written.
void WriteCacheSettings(IKstl *k, const std::u16string &key, const CacheSettings &settings);

// ---- the daemon's side, through libcvreg called directly ----------------------

// The status of opening `keyPath` below HKEY_LOCAL_MACHINE (0 when it exists).
KSSTATUS RawKeyStatus(const std::string &keyPath);

struct RawValue {
  KSSTATUS status = 0;
  UINT32 type = 0;
  std::string data; // the bytes as stored (a string with its NUL)
};
// Reads a value of `keyPath` as the daemon holds it.
RawValue RawQuery(const std::string &keyPath, const std::string &valueName);

struct RawSubkey {
  std::string name;
  UINT64 lastWriteTime = 0;
};
// The subkeys of `keyPath` in the daemon's enumeration order.
std::vector<RawSubkey> RawSubkeys(const std::string &keyPath);

} // namespace cvplugintest

// Begins a test that runs in "no registry" mode (see above).
#define CV_PLUGIN_NO_REGISTRY()                                                                    \
  CVREG_FRESH_PROCESS({{"CORVANE_MAX_REGIPC_SETUP_TIME", "0"}, {"CV_PLUGIN_NO_REGISTRY", "1"}})
