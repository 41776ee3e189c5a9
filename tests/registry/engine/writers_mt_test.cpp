// Many threads, more than the engine's pooled database handles, each
// working below its own key through the registry API: creates, sets of
// every type, reads, deletes of values and keys. After each round the
// engine is stopped, the tool's check (the database check with index keys,
// then the registry's layout) must find nothing, and the engine started
// again must read back every thread's acknowledged state.
//
// "--regwriters-threads=N" (default 16; 12 under ThreadSanitizer),
// "--regwriters-ops=N" operations per thread and round (default 100; 40
// under ThreadSanitizer) and "--regwriters-rounds=N" (default 2).
#include "config.h"
#include "engine.h"
#include "regdb_env.h"
#include "registry_db_fixture.h"
#include "sanitizers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace cvtest;

namespace {

#if defined(CV_TEST_TSAN)
constexpr long kDefaultThreads = 12;
constexpr long kDefaultOps = 40;
#else
constexpr long kDefaultThreads = 16;
constexpr long kDefaultOps = 100;
#endif

// The tool's check of the stopped engine's database: the database check
// with index keys, then the registry's layout. Its messages when it finds
// anything (or fails), else nothing.
std::vector<std::string> CheckDatabase(const RegScratch &reg) {
  std::vector<std::string> lines;
  RegToolCallbacks callbacks{&lines,
                             [](void *pv, int, const char *pszText) {
                               static_cast<std::vector<std::string> *>(pv)->push_back(pszText);
                             },
                             nullptr};
  if (RegToolCheck(reg.dir().c_str(), &callbacks) == 0)
    return {};
  return lines.empty() ? std::vector<std::string>{"the check failed without a message"} : lines;
}

// What one thread was told succeeded: its keys, each with its values.
struct ThreadModel {
  std::map<std::string, std::map<std::string, std::pair<UINT32, std::string>>> keys;
};

class Writer {
public:
  // Names made in a round are numbered from firstSeq, so no round meets
  // an earlier round's names.
  Writer(int t, unsigned seed, int firstSeq, ThreadModel *model)
      : m_t(t), m_random(seed), m_model(model), m_seq(firstSeq) {}

  // One round of ops; failures are counted in *bad with a note.
  void run(long ops, std::atomic<int> *bad, std::mutex *notesMutex,
           std::vector<std::string> *notes) {
    auto note = [&](const std::string &text) {
      bad->fetch_add(1);
      std::lock_guard<std::mutex> lock(*notesMutex);
      if (notes->size() < 20)
        notes->push_back("thread " + std::to_string(m_t) + ": " + text);
    };
    const std::string base = "Load\\T" + std::to_string(m_t);
    m_model->keys[""]; // the thread's own key
    HANDLE own = nullptr;
    UINT32 disposition = 0;
    if (RegCreateKeyExA(Hklm(), base.c_str(), 0, 0, &own, &disposition) != 0) {
      note("cannot create its key");
      return;
    }
    for (long i = 0; i < ops; i++) {
      std::vector<std::string> names;
      for (auto &entry : m_model->keys)
        names.push_back(entry.first);
      const std::string &key = names[pick(names.size())];
      const std::string path = key.empty() ? base : base + "\\" + key;
      HANDLE h = nullptr;
      if (RegOpenKeyExA(Hklm(), path.c_str(), 0, 0, &h) != 0) {
        note("key " + path + " is missing");
        continue;
      }
      auto &values = m_model->keys[key];
      const std::string valueName = "v" + std::to_string(pick(4));
      switch (pick(6)) {
      case 0: { // a new subkey
        const std::string sub = "K" + std::to_string(++m_seq);
        HANDLE created = nullptr;
        if (RegCreateKeyExA(h, sub.c_str(), 0, 0, &created, &disposition) != 0 ||
            disposition != 1) {
          note("create " + path + "\\" + sub);
        } else {
          m_model->keys[key.empty() ? sub : key + "\\" + sub];
          RegCloseKey(created);
        }
        break;
      }
      case 1:
      case 2: { // a value of some type
        UINT32 type;
        std::string data;
        switch (pick(4)) {
        case 0:
          type = 0;
          data = U64(m_random()) + U32(static_cast<uint32_t>(m_seq));
          break;
        case 1:
          type = 1;
          data = U32(static_cast<uint32_t>(m_random()));
          break;
        case 2:
          type = 2;
          data = "s" + std::to_string(++m_seq) + std::string(pick(40), 'x') + '\0';
          break;
        default:
          type = 3;
          data = Multi({"a" + std::to_string(++m_seq), "b" + std::to_string(pick(1000))});
          break;
        }
        if (SetValue(h, valueName, type, data) != 0)
          note("set " + path + " " + valueName);
        else
          values[valueName] = {type, data};
        break;
      }
      case 3: { // a read
        ValueRead r = QueryValue(h, valueName, 512);
        auto it = values.find(valueName);
        if (it == values.end()
                ? (r.status & 0xFFFF) != 11
                : r.status != 0 || r.type != it->second.first || r.data != it->second.second)
          note("query " + path + " " + valueName);
        break;
      }
      case 4: { // a value deleted
        KSSTATUS rc = RegDeleteValueA(h, valueName.c_str());
        if (values.count(valueName) ? rc != 0 : (rc & 0xFFFF) != 11)
          note("delete value " + path + " " + valueName);
        values.erase(valueName);
        break;
      }
      default: { // a leaf key deleted
        if (key.empty())
          break;
        bool leaf = true;
        for (auto &entry : m_model->keys)
          if (entry.first.compare(0, key.size() + 1, key + "\\") == 0)
            leaf = false;
        if (!leaf)
          break;
        if (RegDeleteKeyA(Hklm(), path.c_str()) != 0)
          note("delete key " + path);
        else
          m_model->keys.erase(key);
        break;
      }
      }
      RegCloseKey(h);
    }
    RegCloseKey(own);
  }

private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_random); }

  int m_t;
  std::mt19937 m_random;
  ThreadModel *m_model;
  int m_seq;
};

// Every thread's keys and values read back, and no key it deleted.
void ReadBack(int threads, const std::vector<ThreadModel> &models) {
  for (int t = 0; t < threads; t++) {
    const std::string base = "Load\\T" + std::to_string(t);
    for (auto &[key, values] : models[t].keys) {
      const std::string path = key.empty() ? base : base + "\\" + key;
      HANDLE h = nullptr;
      ASSERT_EQ(RegOpenKeyExA(Hklm(), path.c_str(), 0, 0, &h), 0u) << path;
      UINT32 subkeys = 0, count = 0;
      ASSERT_EQ(RegQueryInfoKeyA(h, &subkeys, nullptr, nullptr, &count, nullptr, nullptr, nullptr),
                0u);
      EXPECT_EQ(count, values.size()) << path;
      size_t wantSubkeys = 0;
      for (auto &entry : models[t].keys) {
        const std::string prefix = key.empty() ? "" : key + "\\";
        if (entry.first.size() > prefix.size() &&
            entry.first.compare(0, prefix.size(), prefix) == 0 &&
            entry.first.find('\\', prefix.size()) == std::string::npos)
          wantSubkeys++;
      }
      EXPECT_EQ(subkeys, wantSubkeys) << path;
      for (auto &[name, value] : values) {
        ValueRead r = QueryValue(h, name, 512);
        EXPECT_EQ(r.status, 0u) << path << " " << name;
        EXPECT_EQ(r.type, value.first) << path << " " << name;
        EXPECT_EQ(r.data, value.second) << path << " " << name;
      }
      RegCloseKey(h);
    }
  }
}

TEST(RegistryWriters, MoreThreadsThanPooledHandlesKeepTheDatabaseSound) {
  const int threads = static_cast<int>(regtest::TestFlag("regwriters-threads", kDefaultThreads));
  const long ops = regtest::TestFlag("regwriters-ops", kDefaultOps);
  const long rounds = regtest::TestFlag("regwriters-rounds", 2);
  ASSERT_GT(threads, regengine::maxDbObjs) << "the point is more threads than pooled handles";
  RegScratch reg;
  ASSERT_TRUE(reg.start(EmptyRoots()));
  // A small dirty cache: the checkpoint thread runs often and gives way to
  // waiting writers part way, as it does under many clients.
  IF_DbSystem *pDbSystem = nullptr;
  ASSERT_EQ(AmbAllocDbSystem(&pDbSystem), TK_OK);
  TKUINT64 ui64SavedMax = 0, ui64SavedLow = 0;
  pDbSystem->getDirtyCacheLimits(&ui64SavedMax, &ui64SavedLow);
  pDbSystem->setDirtyCacheLimits(256 * 1024, 128 * 1024);
  std::vector<ThreadModel> models(static_cast<size_t>(threads));
  for (long round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<int> bad{0};
    std::mutex notesMutex;
    std::vector<std::string> notes;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
      workers.emplace_back([&, t] {
        Writer(t, static_cast<unsigned>(round * 1000 + t), static_cast<int>(round * 1000000),
               &models[t])
            .run(ops, &bad, &notesMutex, &notes);
      });
    for (std::thread &w : workers)
      w.join();
    EXPECT_EQ(bad.load(), 0) << ::testing::PrintToString(notes);
    regengine::StopEngineAtOnce();
    std::vector<std::string> reports = CheckDatabase(reg);
    EXPECT_TRUE(reports.empty()) << ::testing::PrintToString(reports);
    ASSERT_EQ(RegInitialize(), 0);
    ASSERT_NO_FATAL_FAILURE(ReadBack(threads, models));
    if (HasFailure())
      break;
  }
  pDbSystem->setDirtyCacheLimits(ui64SavedMax, ui64SavedLow);
  pDbSystem->Release();
}

} // namespace
