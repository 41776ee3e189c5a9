// Eight threads set and read one multi-string: every read is one whole list
// that some writer wrote.
#include "regdb_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using namespace cvtest;

namespace {

// Looks through the arguments gtest keeps for the prefix and parses what follows with base 0, so
// 0x10 means 16 rounds. Text that is no number gives 0, and then the threads do nothing.
unsigned RoundsParam() {
  const std::string prefix = "--regval-rounds=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0)
      return static_cast<unsigned>(strtoul(arg.c_str() + prefix.size(), nullptr, 0));
  }
  return 40;
}

// Gives one to four strings, each naming its writer and round, so a blend of two writes matches no
// list in the set. ListOf(2, 3) has 5 % 4 = 1, hence w2r3s0 and w2r3s1.
std::string ListOf(unsigned writer, unsigned round) {
  std::vector<std::string> strings;
  for (unsigned i = 0; i <= (writer + round) % 4; i++)
    strings.push_back("w" + std::to_string(writer) + "r" + std::to_string(round) + "s" +
                      std::to_string(i));
  return Multi(strings);
}

TEST(Values, EightThreadsSetAndReadOneMultiStringAndEveryReadIsAWholeList) {
  RegScratch reg;
  ASSERT_TRUE(reg.start(EmptyRoots()));
  HANDLE key = CreateKey("Shared");
  ASSERT_EQ(SetValue(key, "List", 3, ListOf(0, 0)), 0u);
  const unsigned rounds = RoundsParam();
  std::set<std::string> written;
  // Filled before the threads start. They only look lists up in it, so they need no lock.
  for (unsigned w = 0; w < 8; w++)
    for (unsigned r = 0; r < rounds; r++)
      written.insert(ListOf(w, r));
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < 8; w++) {
    threads.emplace_back([&, w] {
      for (unsigned r = 0; r < rounds; r++) {
        if (SetValue(key, "List", 3, ListOf(w, r)) != 0)
          bad++;
        ValueRead v = QueryValue(key, "List", 256);
        // A thread may read another writer's list, so the test is membership, not equality with
        // its own.
        if (v.status != 0 || !written.count(v.data))
          bad++;
      }
    });
  }
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(bad.load(), 0);
  UINT32 values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr),
            0u);
  EXPECT_EQ(values, 1u);
}

} // namespace
