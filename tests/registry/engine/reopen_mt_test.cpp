// A registry database that must be closed, while readers and writers work
// on other threads: the engine closes it and opens it again (its recovery),
// no read fails, no acknowledged write is lost, and key handles opened
// before stay valid.
#include "config.h"
#include "engine.h"
#include "regdb_env.h"
#include "regengine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kReaders = 4;
constexpr int kWriters = 2;
constexpr int kCloses = 5;

size_t LinesWith(const std::string &text) {
  const std::vector<std::string> lines = cvtest::EngineLines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
    return l.find(text) != std::string::npos;
  }));
}

bool WaitFor(const std::function<bool()> &done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string ReadString(HANDLE key, const std::string &name, KSSTATUS *pStatus) {
  char buf[64] = {};
  UINT32 length = sizeof buf;
  UINT32 type = 0;
  *pStatus = RegQueryValueExA(key, name.c_str(), &type, buf, &length);
  return *pStatus == 0 ? std::string(buf) : std::string();
}

TEST(Reopen, AClosedDatabaseIsOpenedAgainWhileCallsRun) {
  cvtest::RegScratch reg;
  std::vector<cvtest::RegRow> rows = cvtest::EmptyRoots();
  for (int i = 0; i < kReaders; i++)
    rows.push_back(cvtest::RegString("HKEY_LOCAL_MACHINE\\Load\\R" + std::to_string(i), "V",
                                     "r" + std::to_string(i)));
  ASSERT_TRUE(reg.start(rows));
  cvtest::CaptureEngineLines();
  cvtest::ClearEngineLines();

  std::vector<HANDLE> readKeys;
  for (int i = 0; i < kReaders; i++)
    readKeys.push_back(cvtest::OpenKey("Load\\R" + std::to_string(i)));
  std::vector<HANDLE> writeKeys;
  for (int t = 0; t < kWriters; t++)
    writeKeys.push_back(cvtest::CreateKey("Load\\W" + std::to_string(t)));

  std::atomic<bool> stop{false};
  // Reads done by each reader: every reader reads after one closing before
  // the next one comes, so no single read meets more closings than its
  // runs again allow.
  std::vector<std::atomic<int>> reads(kReaders);
  std::mutex failuresMutex;
  std::vector<std::string> readFailures;
  std::vector<KSSTATUS> writeFailures;
  std::vector<std::map<std::string, std::string>> acked(kWriters);

  std::vector<std::thread> threads;
  // A failed assertion returns early: the threads end first.
  struct Joiner {
    std::atomic<bool> &stop;
    std::vector<std::thread> &threads;
    ~Joiner() {
      stop.store(true);
      for (std::thread &t : threads)
        if (t.joinable())
          t.join();
    }
  } joiner{stop, threads};
  const uint64_t firstGeneration = regengine::GetPoolCounts().generation;
  for (int i = 0; i < kReaders; i++) {
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        KSSTATUS st = 0;
        const std::string got = ReadString(readKeys[i], "V", &st);
        if (st != 0 || got != "r" + std::to_string(i)) {
          std::lock_guard<std::mutex> lock(failuresMutex);
          char word[16];
          snprintf(word, sizeof word, "%#x", st);
          readFailures.push_back(std::string(word) + " " + got);
        }
        reads[i]++;
      }
    });
  }
  for (int t = 0; t < kWriters; t++) {
    threads.emplace_back([&, t] {
      for (int n = 0; !stop.load(); n++) {
        const std::string name = "N" + std::to_string(n);
        const std::string data = "w" + std::to_string(t) + "-" + std::to_string(n);
        KSSTATUS st = cvtest::SetValue(writeKeys[t], name, KSO_REG_SZ, data + '\0');
        if (st == 0) {
          acked[t][name] = data;
        } else {
          std::lock_guard<std::mutex> lock(failuresMutex);
          writeFailures.push_back(st);
        }
      }
    });
  }

  const auto everyReaderReads = [&] {
    std::vector<int> before;
    for (const std::atomic<int> &n : reads)
      before.push_back(n.load());
    return WaitFor(
        [&] {
          for (int i = 0; i < kReaders; i++)
            if (reads[i].load() < before[i] + 2)
              return false;
          return true;
        },
        60s);
  };
  for (int k = 1; k <= kCloses; k++) {
    ASSERT_TRUE(everyReaderReads());
    regengine::pDbSystem->deactivateOpenDb(regengine::pSysRegName, nullptr);
    // Retired by the first call that meets it, open again for the next.
    ASSERT_TRUE(WaitFor(
        [&] {
          const regengine::PoolCounts counts = regengine::GetPoolCounts();
          return counts.generation == firstGeneration + k && counts.retired == 0 &&
                 counts.total > 0;
        },
        60s))
        << "close " << k;
  }
  ASSERT_TRUE(everyReaderReads());
  stop.store(true);
  for (std::thread &t : threads)
    t.join();

  EXPECT_EQ(readFailures, std::vector<std::string>{});
  // An update may fail only when its own commit met the closed database.
  for (KSSTATUS st : writeFailures)
    EXPECT_EQ(st, regengine::Word(KSSTATUS_UNSUCCESSFUL));
  EXPECT_EQ(LinesWith("must be closed and opened again"), static_cast<size_t>(kCloses));
  EXPECT_EQ(LinesWith("is open again"), static_cast<size_t>(kCloses));

  // Every acknowledged write is there, through the handles of before, and
  // after the engine's stop and start.
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass ? "after a restart" : "after the reopenings");
    for (int t = 0; t < kWriters; t++) {
      ASSERT_FALSE(acked[t].empty());
      for (const auto &[name, data] : acked[t]) {
        KSSTATUS st = 0;
        EXPECT_EQ(ReadString(writeKeys[t], name, &st), data) << name;
      }
    }
    if (pass == 0) {
      regengine::StopEngineAtOnce();
      ASSERT_EQ(RegInitialize(), 0);
    }
  }
  for (HANDLE h : readKeys)
    RegCloseKey(h);
  for (HANDLE h : writeKeys)
    RegCloseKey(h);
}

} // namespace
