// The engine library's in-process fallback, one mode per process: when it
// answers in-process, when it must not, and how often it starts the engine;
// and the three maintenance calls, which only forward to the engine.
//
// Runs on the engine library's test build over the fake engine until the
// shipped library exists. The fake in this process is driven through its
// control folder (CVREG_FAKE_ENGINE_DIR); the test daemon has its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "client_support.h"
#include "cvreg.h"
#include "scripted_server.h"

using namespace cvregtest;

namespace {

// The control folder of the fake engine inside this process.
struct InProcessEngine {
  FakeControl control;
  InProcessEngine() { setenv("CVREG_FAKE_ENGINE_DIR", control.dir().c_str(), 1); }
  uint64_t inits() const { return control.count("RegInitialize"); }
};

KSSTATUS CreateKey(const char *name, HANDLE *pKey) {
  return CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, name, 0, nullptr, 0, 0, nullptr, pKey, nullptr);
}

} // namespace

TEST(ClientFallback, NeverReachedAnswersInProcessAfterTheFirstUseWait) {
  CVREG_FRESH_PROCESS({});
  InProcessEngine engine;
  auto start = std::chrono::steady_clock::now();
  HANDLE key = nullptr;
  ASSERT_EQ(CreateKey("Software\\InProcess", &key), 0u);
  EXPECT_GE(SecondsSince(start), 0.95);
  EXPECT_EQ(engine.inits(), 1u);
  EXPECT_EQ(engine.control.count("RegCreateKeyExA"), 1u);

  // Later calls answer in-process at once, without starting the engine again.
  start = std::chrono::steady_clock::now();
  HANDLE child = nullptr;
  ASSERT_EQ(CVRegCreateKeyExA(key, "Child12345", 0, nullptr, 0, 0, nullptr, &child, nullptr), 0u);
  ASSERT_EQ(CVRegSetValueExA(child, "ten", 0, KSO_REG_BINARY, (void *)"0123456789", 10), 0u);
  EXPECT_LT(SecondsSince(start), 0.5);
  EXPECT_EQ(engine.inits(), 1u);

  // In-process the engine's length rule holds: the NUL counts after a copy.
  char name[32];
  int length = 11;
  EXPECT_EQ(CVRegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_STREQ(name, "Child12345");
  EXPECT_EQ(length, 11);
  // A length of 0 or below stays too small for the unsigned engine call.
  for (int given : {0, -1, -100}) {
    int nameLength = given;
    UINT32 dataLength = 32;
    char data[32];
    KSSTATUS st = CVRegEnumValueA(child, 0, name, &nameLength, nullptr, nullptr, data, &dataLength);
    EXPECT_EQ(Code(st), 7) << given;
    EXPECT_EQ(nameLength, 4) << given;
  }
  // The engine requires the length for a query; over the daemon it may be left out.
  EXPECT_EQ(Code(CVRegQueryValueExA(child, "ten", nullptr, nullptr, nullptr, nullptr)), 4);
  // Key information leaves the longest-class variable alone in-process too.
  UINT32 subKeys = 0, maxClass = 0x5555;
  EXPECT_EQ(CVRegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, &maxClass,
                               nullptr, nullptr, nullptr, nullptr, nullptr),
            0u);
  EXPECT_EQ(subKeys, 1u);
  EXPECT_EQ(maxClass, 0x5555u);
  // The value name "default" applies in-process as well.
  UINT32 n = 5;
  ASSERT_EQ(CVRegSetValueExA(child, "@", 0, KSO_REG_UINT32, &n, sizeof n), 0u);
  UINT32 value = 0, valueLength = sizeof value;
  EXPECT_EQ(CVRegQueryValueExA(child, "default", nullptr, nullptr, &value, &valueLength), 0u);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(engine.inits(), 1u);
}

TEST(ClientFallback, ZeroSetupTimeAnswersInProcessAtOnce) {
  CVREG_FRESH_PROCESS({{"CORVANE_MAX_REGIPC_SETUP_TIME", "0"}});
  InProcessEngine engine;
  ScriptedServer server;
  ASSERT_TRUE(server.listen());
  auto start = std::chrono::steady_clock::now();
  HANDLE key = nullptr;
  EXPECT_EQ(CreateKey("Software\\Now", &key), 0u);
  EXPECT_LT(SecondsSince(start), 0.5);
  EXPECT_EQ(engine.inits(), 1u);
  EXPECT_EQ(server.acceptPending(), 0);
}

TEST(ClientFallback, ReachedOnceThenStoppedNeverStartsTheEngine) {
  CVREG_FRESH_PROCESS({});
  InProcessEngine engine;
  TestDaemon daemon;
  ASSERT_TRUE(daemon.start());
  HANDLE key = nullptr;
  ASSERT_EQ(CreateKey("Software\\Daemon", &key), 0u);
  ASSERT_TRUE(daemon.stop());
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Code(CVRegCloseKey(key)), 1);
  EXPECT_EQ(engine.inits(), 0u);
  EXPECT_EQ(engine.control.count("RegCloseKey"), 0u);
}

TEST(ClientFallback, DoNotBypassSetEmptyGivesCodeOne) {
  CVREG_FRESH_PROCESS({{"CORVANE_DO_NOT_BYPASS_REG_DAEMON", ""}});
  InProcessEngine engine;
  HANDLE key = nullptr;
  EXPECT_EQ(Code(CreateKey("Software\\X", &key)), 1);
  EXPECT_EQ(Code(CreateKey("Software\\X", &key)), 1);
  EXPECT_EQ(engine.inits(), 0u);
}

TEST(ClientFallback, FailedEngineStartGivesCodeOneAndIsTriedAgain) {
  CVREG_FRESH_PROCESS({{"CORVANE_MAX_REGIPC_SETUP_TIME", "0"}});
  InProcessEngine engine;
  engine.control.setRules("fail-init\n");
  HANDLE key = nullptr;
  EXPECT_EQ(Code(CreateKey("Software\\X", &key)), 1);
  EXPECT_EQ(engine.inits(), 1u);
  EXPECT_EQ(Code(CreateKey("Software\\X", &key)), 1);
  EXPECT_EQ(engine.inits(), 2u);
  engine.control.setRules("");
  EXPECT_EQ(CreateKey("Software\\X", &key), 0u);
  EXPECT_EQ(engine.inits(), 3u);
  EXPECT_EQ(CVRegCloseKey(key), 0u);
  EXPECT_EQ(engine.inits(), 3u);
}

// The maintenance calls pass their argument and the engine's status through,
// and never involve the daemon.
TEST(ClientFallback, MaintenanceCallsForwardToTheEngine) {
  CVREG_FRESH_PROCESS({});
  InProcessEngine engine;
  ScriptedServer server;
  ASSERT_TRUE(server.listen());
  char path[] = "/some/where/registry.xml";
  EXPECT_EQ(CVRegImportToDb(path), 0u);
  EXPECT_EQ(CVRegExportFromDb(path), 0u);
  EXPECT_EQ(CVRegCheckDb(), 0u);
  engine.control.setRules("status RegImportToDb C7F10005\n"
                          "status RegExportFromDb C7F1000F\n"
                          "status RegCheckDb C7F10001\n");
  EXPECT_EQ(CVRegImportToDb(path), 0xC7F10005u);
  EXPECT_EQ(CVRegExportFromDb(nullptr), 0xC7F1000Fu);
  EXPECT_EQ(CVRegCheckDb(), 0xC7F10001u);
  auto calls = engine.control.calls();
  std::vector<std::string> expected = {"RegImportToDb path=\"/some/where/registry.xml\"",
                                       "RegExportFromDb path=\"/some/where/registry.xml\"",
                                       "RegCheckDb",
                                       "RegImportToDb path=\"/some/where/registry.xml\"",
                                       "RegExportFromDb path=null",
                                       "RegCheckDb"};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(engine.inits(), 0u);
  EXPECT_EQ(server.acceptPending(), 0);
}
