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
  regengine::SetEngineLineSink(SinkNotice);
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
  regengine::SetEngineLineSink(nullptr);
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
  // Every line also reaches the program's sink, the notice once.
  std::lock_guard<std::mutex> lock(g_noticeMutex);
  EXPECT_EQ(CountLinesWith(g_notices, notice), 1u) << ::testing::PrintToString(g_notices);
  EXPECT_EQ(g_notices.size(), lines.size());
}

// A data block of the registry's collection in the middle of its tree
// (neither its first nor its last leaf, which the start reads) that holds
// the given bytes; 0 when there is none.
uint32_t MiddleLeafHolding(const cvtest::RegScratch &reg, const std::string &bytes) {
  const std::string file = reg.read("corvane_registry.01");
  constexpr size_t kBlock = 4096;
  for (size_t off = 0; off + kBlock <= file.size(); off += kBlock) {
    const std::string block = file.substr(off, kBlock);
    uint32_t ui32Prev = 0;
    uint32_t ui32Next = 0;
    uint16_t ui16Lf = 0;
    memcpy(&ui32Prev, block.data() + 4, 4);
    memcpy(&ui32Next, block.data() + 8, 4);
    memcpy(&ui16Lf, block.data() + 32, 2);
    const uint8_t ui8Type = static_cast<uint8_t>(block[31]);
    const uint8_t ui8Flags = static_cast<uint8_t>(block[37]);
    if (ui8Type == 5 && ui16Lf == regengine::kRegistryCollection && !(ui8Flags & 0x02) &&
        ui32Prev && ui32Next && block.find(bytes) != std::string::npos) {
      return static_cast<uint32_t>(off) | 1u; // file 1
    }
  }
  return 0;
}

// The first block of the closed database's file 1 that is a B-tree leaf of
// logical file lf (an index's when bIndex); 0 when there is none.
uint32_t LeafOf(const cvtest::RegScratch &reg, uint16_t lf, bool bIndex) {
  const std::string file = reg.read("corvane_registry.01");
  for (size_t off = 0; off + 4096 <= file.size(); off += 4096) {
    uint16_t ui16Lf = 0;
    memcpy(&ui16Lf, file.data() + off + 32, 2);
    const uint8_t ui8Type = static_cast<uint8_t>(file[off + 31]);
    const bool bIsIndex = (static_cast<uint8_t>(file[off + 37]) & 0x02) != 0;
    if ((ui8Type == 2 || ui8Type == 5) && ui16Lf == lf && bIsIndex == bIndex) {
      return static_cast<uint32_t>(off) | 1u;
    }
  }
  return 0;
}

// Overwrites 8 bytes inside a block of the closed database, as a torn or
// stray write does: its checksum no longer matches.
void Scribble(const cvtest::RegScratch &reg, uint32_t ui32Addr) {
  const std::string path = reg.dir() + "/corvane_registry.01";
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(pwrite(fd, "XXXXXXXX", 8, ambFileOffset(ui32Addr) + 304), 8);
  close(fd);
}

// A start reads the first and last leaf of every tree of the database: one
// of them damaged, the start fails and says which database, what it read,
// the status and what to do.
TEST(Damage, ADamagedFirstLeafFailsTheStartSayingWhy) {
  const struct {
    uint16_t lf;
    bool bIndex;
    const char *pszWhat;
  } cases[] = {{regengine::kRegistryCollection, false, "the registry's documents"},
               {0xFFFF, true, "the dictionary's name index"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    cvtest::RegScratch reg;
    ASSERT_TRUE(reg.start(cvtest::EmptyRoots()));
    regengine::StopEngineAtOnce();
    const uint32_t ui32Block = LeafOf(reg, c.lf, c.bIndex);
    ASSERT_NE(ui32Block, 0u);
    ASSERT_NO_FATAL_FAILURE(Scribble(reg, ui32Block));
    ASSERT_EQ(RegInitialize(), -1);
    char why[1024];
    RegDescribeStartFailure(why, sizeof why);
    EXPECT_EQ(std::string(why),
              "the registry database " + reg.dbPath() +
                  " is damaged: 0xD12B DB_ERR_BLOCK_CHECKSUM (a block's checksum does not match: "
                  "the database is damaged), reading " +
                  c.pszWhat +
                  "; run 'cvregtool check' (with cvregd stopped) and restore it from an export");
    EXPECT_FALSE(regengine::EngineStarted());
  }
}

// A damaged block under a served key: every call that meets it fails with
// the general failure, never "not found" or "no more entries", and says so
// with the status, its meaning and the key's path.
TEST(Damage, ADamagedBlockUnderAKeyIsAFailureNeverNotFound) {
  cvtest::RegScratch reg;
  std::vector<cvtest::RegRow> rows = cvtest::EmptyRoots();
  char name[16];
  for (int i = 0; i < 300; i++) {
    snprintf(name, sizeof name, "K%04d", i);
    rows.push_back(cvtest::RegString(std::string("HKEY_LOCAL_MACHINE\\Software\\") + name, "V",
                                     std::string(40, 'v')));
  }
  ASSERT_TRUE(reg.start(rows));
  regengine::StopEngineAtOnce();
  const uint32_t ui32Block = MiddleLeafHolding(reg, "K0150");
  ASSERT_NE(ui32Block, 0u) << "no middle leaf holds the key";
  ASSERT_NO_FATAL_FAILURE(Scribble(reg, ui32Block));

  cvtest::CaptureEngineLines();
  cvtest::ClearEngineLines();
  // The start reads the trees' first and last leaves only.
  ASSERT_EQ(RegInitialize(), 0);
  const KSSTATUS failure = regengine::Word(KSSTATUS_UNSUCCESSFUL);
  HANDLE key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(cvtest::Hklm(), "Software\\K0150", 0, 0, &key), failure);
  EXPECT_EQ(RegDeleteKeyA(cvtest::Hklm(), "Software\\K0150"), failure);
  EXPECT_EQ(RegCreateKeyExA(cvtest::Hklm(), "Software\\K0150\\New", 0, 0, &key, nullptr), failure);
  HANDLE software = cvtest::OpenKey("Software");
  ASSERT_NE(software, nullptr);
  KSSTATUS enumStatus = 0;
  for (UINT32 i = 0; i < 300 && enumStatus == 0; i++) {
    char buf[64];
    int len = sizeof buf;
    enumStatus = RegEnumKeyExA(software, i, buf, &len, nullptr);
  }
  EXPECT_EQ(enumStatus, failure);
  RegCloseKey(software);

  const std::vector<std::string> lines = cvtest::EngineLines();
  const std::string status =
      ": 0xD12B DB_ERR_BLOCK_CHECKSUM (a block's checksum does not match: the database is "
      "damaged)\n";
  for (const std::string &line :
       {"CVRegEng -RegOpenKeyExA- finding the key failed on HKEY_LOCAL_MACHINE\\Software\\K0150" +
            status,
        "CVRegEng -RegDeleteKeyA- finding the key failed on HKEY_LOCAL_MACHINE\\Software\\K0150" +
            status,
        "CVRegEng -RegCreateKeyExA- finding the key failed on "
        "HKEY_LOCAL_MACHINE\\Software\\K0150\\New" +
            status,
        "CVRegEng -RegEnumKeyExA- reading the key's children failed on "
        "HKEY_LOCAL_MACHINE\\Software" +
            status})
    EXPECT_EQ(CountLinesWith(lines, line), 1u) << line << ::testing::PrintToString(lines);
}

} // namespace
