// Key resolution across the daemon: the shipped cvregd on the real engine,
// this program as one libcvreg client holding handles, and itself run again
// as other clients that delete keys, create them again and make a very deep
// path. A handle never finds a key deleted by another client, always finds
// one another client created again under its path, and a deep path works
// while other clients' sets go on.
#include "cvreg.h"
#include "daemon_fixture.h"
#include "private_mounts.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace cvregtest;
using namespace std::chrono_literals;

namespace {

// The seed the tests rely on: R\K with "one" is what the other clients delete and create again,
// while "*" and "a*" are ordinary key names that would expose any pattern matching in a lookup.
// R\Deep and the R\Busy keys are left out because the clients create them.
const char kRegistry[] = "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x1\">\n"
                         " <key name=\"R\" lastwritetime=\"0x1\">\n"
                         "  <key name=\"K\" lastwritetime=\"0x1\">\n"
                         "   <kval name=\"v\" type=\"string\"><value>one</value></kval>\n"
                         "  </key>\n"
                         "  <key name=\"*\" lastwritetime=\"0x1\">\n"
                         "   <kval name=\"v\" type=\"string\"><value>star</value></kval>\n"
                         "  </key>\n"
                         "  <key name=\"a*\" lastwritetime=\"0x1\"/>\n"
                         " </key>\n"
                         "</key>\n"
                         "<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0x1\"/>\n";

// Down to the deepest a key lies (512 levels): the root, R, Deep and these.
constexpr int kDeepLevels = 509;

// The levels are named D0 to D9 in turn, so the last one (i = 508) is D8 and the whole path is 6 +
// 509 * 3 = 1533 characters. The client that creates the path and the test that opens it both
// build it here, so they must get the same text.
std::string DeepPath() {
  std::string path = "R\\Deep";
  for (int i = 0; i < kDeepLevels; i++)
    path += "\\D" + std::to_string(i % 10);
  return path;
}

KSSTATUS SetString(HANDLE h, const char *pszName, const std::string &text) {
  // The length counts the terminating NUL: "one" is sent as 4 bytes.
  return CVRegSetValueExA(h, pszName, 0, KSO_REG_SZ, const_cast<char *>(text.c_str()),
                          static_cast<UINT32>(text.size() + 1));
}

// The string value, or "absent" when the call fails.
std::string GetString(HANDLE h, const char *pszName) {
  // Zero-filled, so that data shorter than the buffer reads back as a terminated string even if it
  // came without its NUL.
  char buf[64] = {};
  UINT32 length = sizeof(buf);
  if (CVRegQueryValueExA(h, pszName, nullptr, nullptr, buf, &length) != 0)
    return "absent";
  return buf;
}

// One step of another client: 0 when it did what it was asked.
int RunStep(const std::string &step) {
  HANDLE h = nullptr;
  if (step == "delete")
    return CVRegDeleteKeyA(HKEY_LOCAL_MACHINE, "R\\K") == 0 ? 0 : 1;
  if (step == "recreate") {
    // Spelled in lower case on purpose: a handle opened earlier as R\K must find the key created
    // under this spelling.
    if (CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, "r\\k", 0, nullptr, 0, 0, nullptr, &h, nullptr) != 0)
      return 1;
    // The result is kept until the handle is closed, so a failed set still closes it and ends the
    // client with 1.
    int rc = SetString(h, "v", "two") == 0 ? 0 : 1;
    CVRegCloseKey(h);
    return rc;
  }
  if (step == "deep") {
    if (CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, DeepPath().c_str(), 0, nullptr, 0, 0, nullptr, &h,
                          nullptr) != 0)
      return 1;
    int rc = SetString(h, "v", "deep") == 0 ? 0 : 1;
    CVRegCloseKey(h);
    return rc;
  }
  if (step.compare(0, 5, "sets:") == 0) {
    // The text after "sets:" picks the key, so "sets:1" works on R\Busy1. With a key for each
    // client, no other client's set can disturb the read-back below.
    const std::string path = "R\\Busy" + step.substr(5);
    KSSTATUS st =
        CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &h, nullptr);
    if (st != 0) {
      fprintf(stderr, "create %s: %#x\n", path.c_str(), st);
      return 1;
    }
    for (int i = 0; i < 50; i++) {
      if ((st = SetString(h, "n", std::to_string(i))) != 0) {
        fprintf(stderr, "set %d: %#x\n", i, st);
        return 1;
      }
      // Read back after each set, so an update lost or mixed up under load is caught at the number
      // where it happened.
      const std::string got = GetString(h, "n");
      if (got != std::to_string(i)) {
        fprintf(stderr, "read %d: %s\n", i, got.c_str());
        return 1;
      }
    }
    CVRegCloseKey(h);
    return 0;
  }
  // An unknown step gets a status of its own, apart from the 1 of a failed call; Finish accepts
  // neither.
  return 2;
}

// Each test gets a fresh registry and its own daemon. The test process holds handles through
// libcvreg while Step, or StartClient followed by Finish, runs other clients against the same
// daemon.
class LiveResolve : public ::testing::Test {
protected:
  void SetUp() override {
    CV_REQUIRE_PRIVATE_MOUNTS();
    // A skip returns from here with m_dir empty and m_daemon null, and TearDown still runs, which
    // is why it checks both.
    if (DaemonProgram() == FakeEngineDaemonProgram())
      GTEST_SKIP() << "needs cvregd on the registry engine; this build has only the test daemon";
    unlink(kDaemonSocketPath);
    m_dir = MakeTempDir("cvregd-resolve");
    // The registry must exist before the daemon starts, since the daemon is pointed at this folder
    // through its environment.
    ASSERT_EQ(MakeRegistry(m_dir, kRegistry), "");
    m_daemon = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(m_daemon->start({}, {{"CORVANE_REG_DB_DIR", m_dir}})) << m_daemon->describe();
    ASSERT_TRUE(m_daemon->waitReady(300s)) << m_daemon->describe();
  }
  void TearDown() override {
    if (m_daemon) {
      EXPECT_TRUE(m_daemon->sigterm());
      EXPECT_TRUE(m_daemon->wait(300s)) << m_daemon->describe();
    }
    // The process object goes before the folder its daemon was using is removed.
    m_daemon.reset();
    if (!m_dir.empty())
      std::filesystem::remove_all(m_dir);
  }

  std::unique_ptr<DaemonProcess> StartClient(const std::string &step) {
    // The client is this same executable; main sees the step argument and runs RunStep instead of
    // the tests.
    auto client =
        std::make_unique<DaemonProcess>(std::filesystem::read_symlink("/proc/self/exe").string());
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(client->start({"--resolve-step=" + step}, {{"CORVANE_REG_DB_DIR", m_dir}}))
        << client->describe();
    return client;
  }

  void Finish(DaemonProcess &client, const std::string &step) {
    auto exit = client.wait(600s);
    // Fatal, since the next line dereferences the result. It leaves only this function, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(exit) << step << ": " << client.describe();
    EXPECT_EQ(*exit, (ExitInfo{true, 0})) << step << ": " << client.describe();
  }

  // Another client does one step and ends.
  void Step(const std::string &step) {
    auto client = StartClient(step);
    Finish(*client, step);
  }

  std::string m_dir;
  std::unique_ptr<DaemonProcess> m_daemon;
};

TEST_F(LiveResolve, HandlesFollowOtherClientsDeletesAndCreates) {
  HANDLE key = nullptr;
  HANDLE parent = nullptr;
  ASSERT_EQ(0u, CVRegOpenKeyExA(HKEY_LOCAL_MACHINE, "R\\K", 0, 0, &key));
  ASSERT_EQ(0u, CVRegOpenKeyExA(HKEY_LOCAL_MACHINE, "R", 0, 0, &parent));
  EXPECT_EQ("one", GetString(key, "v"));

  ASSERT_NO_FATAL_FAILURE(Step("delete"));
  EXPECT_EQ("absent", GetString(key, "v"));
  HANDLE h = nullptr;
  EXPECT_NE(0u, CVRegOpenKeyExA(parent, "K", 0, 0, &h));
  // A set through the old handle must fail and not bring the deleted key back.
  EXPECT_NE(0u, SetString(key, "v", "lost"));

  ASSERT_NO_FATAL_FAILURE(Step("recreate"));
  // The handle opened before the delete is used again without reopening: it has to reach the new
  // key by its path.
  EXPECT_EQ("two", GetString(key, "v"));
  ASSERT_EQ(0u, CVRegOpenKeyExA(parent, "k", 0, 0, &h));
  EXPECT_EQ("two", GetString(h, "v"));
  EXPECT_EQ(0u, CVRegCloseKey(h));

  // Names match exactly: "*" is the key of that name, never a wildcard.
  ASSERT_EQ(0u, CVRegOpenKeyExA(parent, "*", 0, 0, &h));
  EXPECT_EQ("star", GetString(h, "v"));
  EXPECT_EQ(0u, CVRegCloseKey(h));
  // Neither direction may match: "a" does not find the stored "a*", and "b*" finds nothing.
  EXPECT_NE(0u, CVRegOpenKeyExA(parent, "a", 0, 0, &h));
  EXPECT_NE(0u, CVRegOpenKeyExA(parent, "b*", 0, 0, &h));
  EXPECT_EQ(0u, CVRegCloseKey(key));
  EXPECT_EQ(0u, CVRegCloseKey(parent));
}

TEST_F(LiveResolve, ADeepPathWorksWhileOtherClientsSet) {
  // All four clients are started before any is waited for, so the deep path is created while the
  // sets are running.
  auto deep = StartClient("deep");
  std::vector<std::unique_ptr<DaemonProcess>> busy;
  for (int i = 0; i < 3; i++)
    busy.push_back(StartClient("sets:" + std::to_string(i)));
  ASSERT_NO_FATAL_FAILURE(Finish(*deep, "deep"));
  for (auto &client : busy)
    ASSERT_NO_FATAL_FAILURE(Finish(*client, "sets"));
  HANDLE h = nullptr;
  // Opened only after the creating client has ended, so the path is resolved from what the daemon
  // holds.
  ASSERT_EQ(0u, CVRegOpenKeyExA(HKEY_LOCAL_MACHINE, DeepPath().c_str(), 0, 0, &h));
  EXPECT_EQ("deep", GetString(h, "v"));
  EXPECT_EQ(0u, CVRegCloseKey(h));
}

} // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    const char *kStep = "--resolve-step=";
    // Steps are handled before the mounts and the test framework are set up: a client stays in the
    // mount namespace inherited from the test that started it, where that test's daemon is.
    // "--resolve-step=sets:1" passes "sets:1" on.
    if (strncmp(argv[i], kStep, strlen(kStep)) == 0)
      return RunStep(argv[i] + strlen(kStep));
  }
  cvtest::PrivateMounts::enterFromMain(argc, argv, {"/var/opt/tolvar/corvane/cvregd"});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
