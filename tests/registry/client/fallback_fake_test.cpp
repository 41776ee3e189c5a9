// The engine library's in-process fallback where only the fake engine can
// show it: how often the engine starts, a start that fails, and the
// maintenance calls' argument and status passed through unchanged. The
// fallback on a real database is fallback_test.cpp.
//
// Runs on the engine library's test build over the fake engine
// (cvregeng_test). The fake in this process is driven through its control
// folder (CVREG_FAKE_ENGINE_DIR).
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

// Counted engine calls: the first failed exchange starts the engine, later
// calls reuse it.
TEST(ClientFallbackFake, NeverReachedStartsTheEngineOnce) {
  CVREG_FRESH_PROCESS({});
  InProcessEngine engine;
  HANDLE key = nullptr;
  ASSERT_EQ(CreateKey("Software\\InProcess", &key), 0u);
  EXPECT_EQ(engine.inits(), 1u);
  EXPECT_EQ(engine.control.count("RegCreateKeyExA"), 1u);
  HANDLE child = nullptr;
  ASSERT_EQ(CVRegCreateKeyExA(key, "Child", 0, nullptr, 0, 0, nullptr, &child, nullptr), 0u);
  UINT32 n = 5;
  ASSERT_EQ(CVRegSetValueExA(child, "@", 0, KSO_REG_UINT32, &n, sizeof n), 0u);
  EXPECT_EQ(engine.inits(), 1u);
  EXPECT_EQ(engine.control.count("RegCreateKeyExA"), 2u);
}

TEST(ClientFallbackFake, FailedEngineStartGivesCodeOneAndIsTriedAgain) {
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
TEST(ClientFallbackFake, MaintenanceCallsForwardToTheEngine) {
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
