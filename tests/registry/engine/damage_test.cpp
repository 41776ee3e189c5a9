// A registry database damaged on disk: a block of the free list overwritten
// with zeros (what a lost block write leaves). The next commit that needs a
// new block fails; the engine says so where an administrator looks (the
// database, the status and "cvregtool check"), the caller still gets
// KSSTATUS_UNSUCCESSFUL, and the notice is not repeated for every commit.
#include "config.h"
#include "engine.h"
#include "regdb_env.h"
#include "regengine.h"

#include "ambrox/storage/fileset.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr size_t kFirstAvailOffset = 88; // in the database header

std::mutex g_noticeMutex;
std::vector<std::string> g_notices;

void SinkNotice(const char *pszLine) {
  std::lock_guard<std::mutex> lock(g_noticeMutex);
  g_notices.push_back(pszLine);
}

// Fills a key with values large enough to take blocks, then deletes it, so
// that its blocks go to the free list; every step must succeed.
void FillAndEmpty(const std::string &name) {
  HANDLE key = cvtest::CreateKey(name);
  const std::string data(1000, 'x');
  for (int i = 0; i < 40; i++)
    ASSERT_EQ(cvtest::SetValue(key, "v" + std::to_string(i), KSO_REG_BINARY, data), 0u);
  RegCloseKey(key);
  ASSERT_EQ(RegDeleteKeyA(cvtest::Hklm(), name.c_str()), 0u);
}

// The first block of the free list, read from the closed database's header.
uint32_t FirstFreeBlock(const cvtest::RegScratch &reg) {
  uint32_t ui32Addr = 0;
  int fd = open(reg.dbPath().c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pread(fd, &ui32Addr, sizeof ui32Addr, kFirstAvailOffset),
            static_cast<ssize_t>(sizeof ui32Addr));
  close(fd);
  return ui32Addr;
}

// Overwrites a data block of the closed database with zeros.
void ZeroBlock(const cvtest::RegScratch &reg, uint32_t ui32Addr) {
  char szExt[8];
  ambFileExtension(ambFileNumber(ui32Addr), szExt);
  const std::string path = reg.dir() + "/corvane_registry" + szExt;
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  const std::vector<char> zeros(4096, 0);
  EXPECT_EQ(pwrite(fd, zeros.data(), zeros.size(), ambFileOffset(ui32Addr)),
            static_cast<ssize_t>(zeros.size()));
  close(fd);
}

size_t CountLinesWith(const std::vector<std::string> &lines, const std::string &text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
    return l.find(text) != std::string::npos;
  }));
}

TEST(Damage, AFailedCommitOnADamagedDatabaseIsReportedOnceAndTheCallerGetsUnsuccessful) {
  cvtest::RegScratch reg;
  ASSERT_TRUE(reg.start(cvtest::EmptyRoots()));
  ASSERT_NO_FATAL_FAILURE(FillAndEmpty("Fill"));
  regengine::StopEngineAtOnce();
  const uint32_t ui32Free = FirstFreeBlock(reg);
  ASSERT_NE(ui32Free, 0u) << "the deletes left no free block";
  ASSERT_NO_FATAL_FAILURE(ZeroBlock(reg, ui32Free));

  cvtest::CaptureEngineLines();
  regengine::SetDamageNoticeSink(SinkNotice);
  ASSERT_EQ(RegInitialize(), 0);
  // Values until one commit needs the damaged block; two failures after that.
  HANDLE key = cvtest::CreateKey("Again");
  const std::string data(1000, 'y');
  std::vector<KSSTATUS> failures;
  for (int i = 0; i < 200 && failures.size() < 3; i++) {
    KSSTATUS st = cvtest::SetValue(key, "v" + std::to_string(i), KSO_REG_BINARY, data);
    if (st != 0)
      failures.push_back(st);
  }
  regengine::SetDamageNoticeSink(nullptr);
  RegCloseKey(key);
  ASSERT_EQ(failures.size(), 3u) << "no commit met the damaged block";
  for (KSSTATUS st : failures)
    EXPECT_EQ(st, regengine::Word(KSSTATUS_UNSUCCESSFUL));

  const std::vector<std::string> lines = cvtest::EngineLines();
  // Each failure keeps its own line.
  EXPECT_EQ(CountLinesWith(lines, "CVRegEng -RegSetValueExA- Error commiting the transaction, "
                                  "rc = 0xc022\n"),
            3u)
      << ::testing::PrintToString(lines);
  // One notice: the database, the status and what to run.
  const std::string notice = "CVRegEng -RegSetValueExA- Registry database " + reg.dbPath() +
                             " is damaged, status 0xc022: stop its users and run \"cvregtool "
                             "check\"\n";
  EXPECT_EQ(CountLinesWith(lines, notice), 1u) << ::testing::PrintToString(lines);
  std::lock_guard<std::mutex> lock(g_noticeMutex);
  EXPECT_EQ(g_notices, std::vector<std::string>{notice});
}

} // namespace
