// cvregd killed under write load and started again: every write the daemon
// acknowledged is there afterwards, and nothing half-done is.
//
// Eight writer threads work through libcvreg, each in its own key
// "HKLM\Crash\W<t>", taking turns at a create of "C<i>\a\b" (three new levels
// in one call) and a set of the uint64 value "V<i>" = i, and record every
// call with its result. A killer sends SIGKILL after a random 100-600 ms,
// waits for the end, starts cvregd again on the same folder and waits until
// it answers. After the last cycle the writers stop, the daemon is killed
// and started once more, and the registry is read back.
//
// Options (after the gtest ones): --live-kill-cycles=N (default 5) and
// --live-kill-seed=S (default: from the clock; the seed is printed).
#include "cvreg.h"
#include "daemon_fixture.h"
#include "private_mounts.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace cvregtest {
namespace {

using namespace std::chrono_literals;

int g_cycles = 5;
uint64_t g_seed = 0;
bool g_seedGiven = false;

constexpr int kWriters = 8;

struct Op {
  bool create; // else a set
  uint64_t i;
  bool acked;
};

std::string WriterKey(int t) {
  return "Crash\\W" + std::to_string(t);
}

class Writer {
public:
  explicit Writer(int t) : m_t(t) {}

  void run(const std::atomic<bool> &stop) {
    HANDLE key = nullptr;
    uint64_t i = 0;
    while (!stop.load()) {
      if (!key && !reopen(&key, stop))
        break;
      // A create of three new levels in one call.
      HANDLE created = nullptr;
      UINT32 disposition = 0;
      std::string path = "C" + std::to_string(i) + "\\a\\b";
      KSSTATUS rc =
          CVRegCreateKeyExA(key, path.c_str(), 0, nullptr, 0, 0, nullptr, &created, &disposition);
      m_ops.push_back({true, i, rc == 0});
      if (rc == 0) {
        ++m_ackedCreates;
        CVRegCloseKey(created);
      } else {
        key = nullptr;
      }
      if (stop.load())
        break;
      if (!key && !reopen(&key, stop))
        break;
      UINT64 value = i;
      std::string name = "V" + std::to_string(i);
      rc = CVRegSetValueExA(key, name.c_str(), 0, KSO_REG_UINT64, &value, sizeof value);
      m_ops.push_back({false, i, rc == 0});
      if (rc == 0)
        ++m_ackedSets;
      else
        key = nullptr; // handles from before a restart are gone (code 4)
      ++i;
    }
  }

  const std::vector<Op> &ops() const { return m_ops; }
  int index() const { return m_t; }
  // Acknowledged creates and sets so far (read while the writer runs).
  size_t ackedCreates() const { return m_ackedCreates.load(); }
  size_t ackedSets() const { return m_ackedSets.load(); }

private:
  // Waits for the daemon, then opens this writer's key again.
  bool reopen(HANDLE *key, const std::atomic<bool> &stop) {
    for (;;) {
      HANDLE h = nullptr;
      if (CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, WriterKey(m_t).c_str(), 0, nullptr, 0, 0, nullptr,
                            &h, nullptr) == 0) {
        *key = h;
        return true;
      }
      if (stop.load())
        return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  int m_t;
  std::vector<Op> m_ops;
  std::atomic<size_t> m_ackedCreates{0};
  std::atomic<size_t> m_ackedSets{0};
};

// ---- reading back ------------------------------------------------------------------

std::vector<std::string> Subkeys(HANDLE key) {
  std::vector<std::string> names;
  for (UINT32 index = 0;; ++index) {
    char name[256];
    int length = sizeof name;
    if (CVRegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != 0)
      break;
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> ValueNames(HANDLE key) {
  std::vector<std::string> names;
  for (UINT32 index = 0;; ++index) {
    char name[256];
    int length = sizeof name;
    UINT32 type = 0, dataLength = 0;
    if (CVRegEnumValueA(key, index, name, &length, nullptr, &type, nullptr, &dataLength) != 0)
      break;
    names.push_back(name);
  }
  return names;
}

bool Exists(HANDLE parent, const std::string &path) {
  HANDLE h = nullptr;
  if (CVRegOpenKeyExA(parent, path.c_str(), 0, 0, &h) != 0)
    return false;
  CVRegCloseKey(h);
  return true;
}

// The value's uint64, or nothing when it is absent; a value of another type
// or size fails the test.
std::optional<uint64_t> Value(HANDLE key, const std::string &name) {
  UINT64 value = 0;
  UINT32 type = 0, length = sizeof value;
  KSSTATUS rc = CVRegQueryValueExA(key, name.c_str(), nullptr, &type, &value, &length);
  if (rc != 0)
    return std::nullopt;
  EXPECT_EQ(type, static_cast<UINT32>(KSO_REG_UINT64)) << name;
  EXPECT_EQ(length, sizeof value) << name;
  return value;
}

void CheckWriter(const Writer &writer) {
  SCOPED_TRACE("writer W" + std::to_string(writer.index()));
  HANDLE key = nullptr;
  ASSERT_EQ(CVRegOpenKeyExA(HKEY_LOCAL_MACHINE, WriterKey(writer.index()).c_str(), 0, 0, &key), 0u);
  std::set<std::string> creates, sets;
  size_t ackedCreates = 0, ackedSets = 0;
  for (const Op &op : writer.ops()) {
    std::string c = "C" + std::to_string(op.i), v = "V" + std::to_string(op.i);
    if (op.create) {
      creates.insert(c);
      bool top = Exists(key, c), leaf = Exists(key, c + "\\a\\b");
      if (op.acked) {
        ++ackedCreates;
        EXPECT_TRUE(leaf) << "acknowledged create " << c << "\\a\\b is missing";
      }
      EXPECT_EQ(top, leaf) << c << " is half there";
      if (top) {
        HANDLE ch = nullptr;
        ASSERT_EQ(CVRegOpenKeyExA(key, c.c_str(), 0, 0, &ch), 0u);
        EXPECT_EQ(Subkeys(ch), std::vector<std::string>{"a"}) << c;
        EXPECT_TRUE(ValueNames(ch).empty()) << c;
        CVRegCloseKey(ch);
      }
    } else {
      sets.insert(v);
      auto value = Value(key, v);
      if (op.acked) {
        ++ackedSets;
        EXPECT_TRUE(value.has_value()) << "acknowledged set " << v << " is missing";
      }
      if (value) {
        EXPECT_EQ(*value, op.i) << v;
      }
    }
  }
  for (auto &name : Subkeys(key))
    EXPECT_TRUE(creates.count(name)) << "unexpected key " << name;
  for (auto &name : ValueNames(key))
    EXPECT_TRUE(sets.count(name)) << "unexpected value " << name;
  CVRegCloseKey(key);
  // Without acknowledged writes the run proves nothing.
  EXPECT_GT(ackedCreates, 0u);
  EXPECT_GT(ackedSets, 0u);
}

class CrashTest : public ::testing::Test {
protected:
  void SetUp() override {
    CV_REQUIRE_PRIVATE_MOUNTS();
    if (DaemonProgram() == FakeEngineDaemonProgram())
      GTEST_SKIP() << "needs cvregd on the registry engine; this build has only the test daemon";
    unlink(kDaemonSocketPath);
    m_dir = MakeTempDir("cvregd-crash");
    ASSERT_EQ(MakeRegistry(m_dir, kEmptyRegistryText), "");
  }
  void TearDown() override {
    m_daemon.reset();
    if (!m_dir.empty())
      std::filesystem::remove_all(m_dir);
  }

  void Start() {
    m_daemon = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(m_daemon->start({"-b", "8"}, {{"CORVANE_REG_DB_DIR", m_dir}}))
        << m_daemon->describe();
    ASSERT_TRUE(m_daemon->waitReady(120s)) << m_daemon->describe();
  }

  void Kill() {
    ASSERT_TRUE(m_daemon->signal(SIGKILL));
    auto exit = m_daemon->wait(60s);
    ASSERT_TRUE(exit) << m_daemon->describe();
    EXPECT_EQ(*exit, (ExitInfo{false, SIGKILL}));
  }

  std::string m_dir;
  std::unique_ptr<DaemonProcess> m_daemon;
};

TEST_F(CrashTest, AcknowledgedWritesSurviveSigkill) {
  uint64_t seed = g_seedGiven ? g_seed : static_cast<uint64_t>(time(nullptr));
  printf("crash test: %d cycles, seed %" PRIu64 " (--live-kill-seed=%" PRIu64 " repeats it)\n",
         g_cycles, seed, seed);
  fflush(stdout);
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int> delay(100, 600);

  ASSERT_NO_FATAL_FAILURE(Start());
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Writer>> writers;
  std::vector<std::thread> threads;
  // Every writer exists before the first thread starts: a thread reads the
  // vector, which must not grow (and move) under it.
  for (int t = 0; t < kWriters; ++t)
    writers.push_back(std::make_unique<Writer>(t));
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([&, t] { writers[t]->run(stop); });
  // Every kill comes under write load: after each start, the writers must
  // have had writes acknowledged again (and each one a create and a set by
  // the first kill) before the random delay, however slow the machine.
  auto acked = [&] {
    size_t total = 0;
    for (auto &writer : writers)
      total += writer->ackedCreates() + writer->ackedSets();
    return total;
  };
  auto everyWriterAcked = [&] {
    for (auto &writer : writers)
      if (!writer->ackedCreates() || !writer->ackedSets())
        return false;
    return true;
  };
  for (int cycle = 0; cycle < g_cycles && !HasFatalFailure(); ++cycle) {
    const size_t before = acked();
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while ((acked() == before || !everyWriterAcked()) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(10ms);
    if (acked() == before || !everyWriterAcked()) {
      ADD_FAILURE() << "cycle " << cycle << ": no write acknowledged within 120 s of the start";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    Kill();
    Start();
  }
  stop = true;
  for (auto &thread : threads)
    thread.join();
  ASSERT_FALSE(HasFatalFailure());

  // Once more without load: recovery at the next start must still hold.
  ASSERT_NO_FATAL_FAILURE(Kill());
  ASSERT_NO_FATAL_FAILURE(Start());
  // This process reached the daemon before, so it never falls back: a call
  // fails while the daemon starts, and goes through once it answers.
  for (auto &writer : writers)
    CheckWriter(*writer);

  ASSERT_TRUE(m_daemon->sigterm());
  auto exit = m_daemon->wait(180s);
  ASSERT_TRUE(exit) << m_daemon->describe();
  EXPECT_EQ(*exit, (ExitInfo{true, 0})) << m_daemon->describe();
  DaemonProcess check(RegistryToolProgram());
  ASSERT_TRUE(check.start({"check"}, {{"CORVANE_REG_DB_DIR", m_dir}}));
  auto checked = check.wait(120s);
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, (ExitInfo{true, 0})) << check.describe();
}

} // namespace
} // namespace cvregtest

// The test's own flags, taken out before gtest sees the rest.
static void TakeFlags(int *argc, char **argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const char *arg = argv[i];
    if (strncmp(arg, "--live-kill-cycles=", 19) == 0) {
      cvregtest::g_cycles = atoi(arg + 19);
    } else if (strncmp(arg, "--live-kill-seed=", 17) == 0) {
      cvregtest::g_seed = strtoull(arg + 17, nullptr, 10);
      cvregtest::g_seedGiven = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  argv[kept] = nullptr;
}

int main(int argc, char **argv) {
  TakeFlags(&argc, argv);
  cvtest::PrivateMounts::enterFromMain(argc, argv, {"/var/opt/tolvar/corvane/cvregd"});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
