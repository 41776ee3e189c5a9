// The cache budget: the limit rule, the "cache" ini value, the ini file's
// place and updates, and the settings of the system object.
#include "engine_fixture.h"
#include "minimal_upper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr TKUINT64 GiB = 1ULL << 30;

// The base is total plus bytes in use, or available memory capped at total, and the percentage of
// it is held between minimum and maximum. A maximum of 0 is replaced by base minus leave, but
// stays 0 when leave exceeds the base. In the first row (8 + 2) GiB * 50 / 100 gives 5 GiB.
TEST(CacheLimitRule, Cases) {
  // The two boundary rows sit on either side of ~0ULL / 100 = 0x28F5C28F5C28F5C. Up to that base a
  // product with 100 fits in 64 bits, so multiplying first loses less to rounding; one above it,
  // the division comes first to rule out overflow. The sum saturates as well: ~0ULL - 10 plus 100
  // would otherwise wrap to 89.
  struct Case {
    const char *pszWhat;
    TKUINT64 total, avail, percent, min, max, leave;
    bool bTotalPlusInUse;
    TKUINT64 inUse, expected;
  } cases[] = {
      {"percent of total plus bytes in use", 8 * GiB, 2 * GiB, 50, 0, 0, 0, true, 2 * GiB, 5 * GiB},
      {"percent of available", 8 * GiB, 2 * GiB, 50, 0, 0, 0, false, 0, 1 * GiB},
      {"available above total is lowered", 4 * GiB, 8 * GiB, 100, 0, 0, 0, false, 0, 4 * GiB},
      {"maximum = base - leave", 8 * GiB, 0, 100, 0, 0, 3 * GiB, true, 0, 5 * GiB},
      {"leave above the base keeps maximum 0", 1 * GiB, 0, 100, 0, 0, 2 * GiB, true, 0, 0},
      {"raised to the minimum", 8 * GiB, 0, 1, 1 * GiB, 0, 0, true, 0, 1 * GiB},
      {"lowered to the maximum", 8 * GiB, 0, 70, 0, 0xE0000000, 0, true, 0, 0xE0000000},
      {"total plus in use saturates", ~0ULL - 10, 0, 100, 0, 0, 0, true, 100, (~0ULL / 100) * 100},
      {"large base divides first", 0x28F5C28F5C28F5DULL, 0, 70, 0, 0, 0, true, 0,
       (0x28F5C28F5C28F5DULL / 100) * 70},
      {"at the boundary multiplies first", 0x28F5C28F5C28F5CULL, 0, 70, 0, 0, 0, true, 0,
       (0x28F5C28F5C28F5CULL * 70) / 100},
      {"nothing known gives the minimum", 0, 0, 70, 0x1000000, 0xE0000000, 0, true, 0, 0x1000000},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ambCalcCacheBytes(c.total, c.avail, c.percent, c.min, c.max, c.leave,
                                c.bTotalPlusInUse, c.inUse),
              c.expected)
        << c.pszWhat;
  }
}

// The "cache" value, applied by the system at start and read back through
// getCacheInfo.
struct CacheValueCase {
  const char *pszValue;
  bool bDynamic;
  TKUINT64 percent, min, max, leave;
  bool bPrealloc;
  TKUINT64 maxBytes; // 0: depends on the machine, not checked
};

TEST(CacheIniValue, AppliedAtStart) {
  const TKUINT64 dflMin = AMBX_DEFAULT_CACHE_MIN, dflMax = AMBX_DEFAULT_CACHE_MAX;
  // A hard limit leaves the dynamic settings at their defaults, so the MIN:100 beside a bare MAX
  // does not show up in min. With PRE the limit 3000000 reads back as 3014656, which is 46 *
  // 65536. The row with percent 20 has equal minimum and maximum, so its limit is 0x1000000
  // whatever the machine's memory.
  const CacheValueCase cases[] = {
      {"DYN,%:50,MIN:1000000,MAX:0,LEAVE:200000000", true, 50, 1000000, 0, 200000000, false, 0},
      {"HARD,MAX:3000000,PRE", false, 70, dflMin, dflMax, 0, true, 3014656},
      {"5000000", false, 70, dflMin, dflMax, 0, false, 5000000},
      {"MAX,MIN:100", false, 70, dflMin, dflMax, 0, false, 0},
      {"max:7000000", false, 70, dflMin, dflMax, 0, false, 7000000},
      {"Maximum:7000000;minimum:10", false, 70, dflMin, dflMax, 0, false, 7000000},
      {"dynamic;percent:20:leave:5", true, 20, 0x1000000, 0x1000000, 5, false, 0x1000000},
      {"", false, 70, dflMin, dflMax, 0, false, 0x1000000},
  };
  for (const CacheValueCase &c : cases) {
    // The ini file has to be in place before AmbAllocDbSystem, because the system applies the
    // value while it starts.
    ScratchIniDir dir;
    dir.writeIni(std::string("cache=") + c.pszValue + "\n");
    IF_DbSystem *pSys = nullptr;
    ASSERT_EQ(AmbAllocDbSystem(&pSys), TK_OK);
    AMBX_CACHE_INFO info;
    ASSERT_EQ(pSys->getCacheInfo(&info), TK_OK);
    EXPECT_EQ(info.bDynamicCacheAdjust, c.bDynamic ? 1u : 0u) << c.pszValue;
    EXPECT_EQ(info.ui64CacheAdjustPercent, c.percent) << c.pszValue;
    EXPECT_EQ(info.ui64CacheAdjustMin, c.min) << c.pszValue;
    EXPECT_EQ(info.ui64CacheAdjustMax, c.max) << c.pszValue;
    EXPECT_EQ(info.ui64CacheAdjustMinToLeave, c.leave) << c.pszValue;
    EXPECT_EQ(info.bPreallocatedCache, c.bPrealloc ? 1u : 0u) << c.pszValue;
    // For a hard limit an expected 0 is compared too: a bare MAX really sets a limit of 0.
    if (!c.bDynamic || c.maxBytes) {
      EXPECT_EQ(info.ui64MaxBytes, c.maxBytes) << c.pszValue;
    }
    pSys->Release();
  }
}

TEST(CacheIniValue, ParsedSettings) {
  // Expected fields run in the order dynamic, percent, min, max, leave, total plus in use,
  // preallocate. A MAX without a number gives 0, a number ends at its first letter (12abc is 12),
  // and one too large for 64 bits becomes ~0ULL. An unknown word sets both bounds to 0 and the
  // MAX:5 after it has no effect; the DYN after a blank is not applied either.
  struct Case {
    const char *pszValue;
    AMBX_CACHE_PARAMS expected;
  } cases[] = {
      {"DYN,%:50,MIN:1000000,MAX:0,LEAVE:200000000",
       {true, 50, 1000000, 0, 200000000, false, false}},
      {"avail;total;avail", {false, 0, 1, 2, 0, true, false}},
      {"MAX,MIN:100", {false, 0, 100, 0, 0, false, false}},
      {"garbage,MAX:5", {false, 0, 0, 0, 0, false, false}},
      {"MIN:12abc,MAX:34", {false, 0, 12, 34, 0, false, false}},
      {"MAX:9 DYN", {false, 0, 1, 9, 0, false, false}},
      {"PRE\tHARD", {false, 0, 1, 2, 0, false, true}},
      {"MAX:99999999999999999999999", {false, 0, 1, ~0ULL, 0, false, false}},
  };
  for (const auto &c : cases) {
    // Minimum 1 and maximum 2 let a row tell a bound the parser left alone from one it set to 0.
    AMBX_CACHE_PARAMS p = {false, 0, 1, 2, 0, false, false};
    ambParseCacheParam(c.pszValue, &p);
    EXPECT_EQ(p.bDynamic, c.expected.bDynamic) << c.pszValue;
    EXPECT_EQ(p.ui64Percent, c.expected.ui64Percent) << c.pszValue;
    EXPECT_EQ(p.ui64Min, c.expected.ui64Min) << c.pszValue;
    EXPECT_EQ(p.ui64Max, c.expected.ui64Max) << c.pszValue;
    EXPECT_EQ(p.ui64MinToLeave, c.expected.ui64MinToLeave) << c.pszValue;
    EXPECT_EQ(p.bCalcOnTotalPlusInUse, c.expected.bCalcOnTotalPlusInUse) << c.pszValue;
    EXPECT_EQ(p.bPreallocate, c.expected.bPreallocate) << c.pszValue;
  }
}

// Gives each test its own system with a hard limit of 4000000 from a scratch ini file. TearDown
// releases the system before the member m_dir is destroyed; the pointer may be null there, because
// a test can release the system itself.
class EngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_dir.writeIni("cache=4000000\n");
    ASSERT_EQ(AmbAllocDbSystem(&m_pSys), TK_OK);
  }
  void TearDown() override {
    if (m_pSys) {
      m_pSys->Release();
    }
  }
  ScratchIniDir m_dir;
  IF_DbSystem *m_pSys = nullptr;
};

TEST_F(EngineTest, IniIntervalsAndLimitZero) {
  // A hard limit of 0 leaves the caches working.
  ASSERT_EQ(m_pSys->setHardMemoryLimit(0, false, 0, 0, 0, false), TK_OK);
  AMBX_CACHE_INFO info;
  ASSERT_EQ(m_pSys->getCacheInfo(&info), TK_OK);
  EXPECT_EQ(info.ui64MaxBytes, 0u);
  EXPECT_EQ(m_pSys->clearCache(nullptr), TK_OK);
  // The ini file sets no intervals, so these are the built-in values.
  EXPECT_EQ(m_pSys->getCacheAdjustInterval(), 15u);
  EXPECT_EQ(m_pSys->getCacheCleanupInterval(), 15u);
}

TEST_F(EngineTest, PhoneticCodesAndCompressionForwards) {
  IF_PosIStream *pWords = nullptr;
  ASSERT_EQ(m_pSys->openBufferIStream("Smith", 5, &pWords), TK_OK);
  TKUINT uiPrimary = 0;
  TKUINT uiAlternate = 0;
  ASSERT_EQ(m_pSys->getNextMetaphone(pWords, &uiPrimary, &uiAlternate), TK_OK);
  EXPECT_EQ(uiPrimary, 0xB700u);
  EXPECT_EQ(uiAlternate, 0xD7C0u);
  // The stream holds a single word, so the second call reports the end.
  EXPECT_EQ(m_pSys->getNextMetaphone(pWords, &uiPrimary, &uiAlternate), TK_ERR_EOF);
  pWords->Release();

  // Compress into a file and read it back through the two stream slots.
  const std::string path = m_dir.path() + "/data.z";
  const std::string text = "compressed compressed compressed text";
  IF_OStream *pFile = nullptr;
  ASSERT_EQ(m_pSys->openFileOStream(path.c_str(), true, &pFile), TK_OK);
  IF_OStream *pComp = nullptr;
  ASSERT_EQ(m_pSys->openCompressingOStream(pFile, &pComp), TK_OK);
  // The file stream is released while the compressor still has to write to it, so the compressor
  // must hold a reference of its own. The reading side below relies on the same rule for pIn.
  pFile->Release();
  ASSERT_EQ(pComp->write(text.data(), text.size(), nullptr), TK_OK);
  // The stream is closed, and the result checked, before the file is opened for reading, so that
  // the compressed data is complete by then.
  ASSERT_EQ(pComp->closeStream(), TK_OK);
  pComp->Release();

  IF_PosIStream *pIn = nullptr;
  ASSERT_EQ(m_pSys->openFileIStream(path.c_str(), &pIn), TK_OK);
  EXPECT_LT(pIn->totalSize(), 2 + 2 * text.size());
  IF_IStream *pDec = nullptr;
  ASSERT_EQ(m_pSys->openUncompressingIStream(pIn, &pDec), TK_OK);
  pIn->Release();
  // One byte more than the text, so the read has to run into the end. It then returns TK_ERR_EOF
  // and still reports in uiRead how many bytes it delivered.
  std::string back(text.size() + 1, '\0');
  TKUINT uiRead = 0;
  EXPECT_EQ(pDec->read(&back[0], back.size(), &uiRead), TK_ERR_EOF);
  back.resize(uiRead);
  EXPECT_EQ(back, text);
  pDec->Release();
  EXPECT_EQ(unlink(path.c_str()), 0);
}

TEST_F(EngineTest, ClearCacheKeepsTheLimit) {
  AMBX_CACHE_INFO before, after;
  ASSERT_EQ(m_pSys->getCacheInfo(&before), TK_OK);
  EXPECT_EQ(before.ui64MaxBytes, 4000000u);
  ASSERT_EQ(m_pSys->clearCache(nullptr), TK_OK);
  ASSERT_EQ(m_pSys->getCacheInfo(&after), TK_OK);
  EXPECT_EQ(after.ui64MaxBytes, before.ui64MaxBytes);
}

TEST_F(EngineTest, Intervals) {
  m_pSys->setCheckpointInterval(90);
  EXPECT_EQ(m_pSys->getCheckpointInterval(), 90u);
  // The shared system data holds the interval times 1000, while the getter returns the 90 that was
  // set.
  EXPECT_EQ(gv_AmbxSysData.uiMaxCPInterval.load(), 90000u);
  m_pSys->setCacheCleanupInterval(3);
  EXPECT_EQ(m_pSys->getCacheCleanupInterval(), 3u);
  m_pSys->setUnusedCleanupInterval(4);
  EXPECT_EQ(m_pSys->getUnusedCleanupInterval(), 4u);
  EXPECT_EQ(m_pSys->getMaxUnusedTime(), 120u);
  m_pSys->setMaxUnusedTime(5);
  EXPECT_EQ(m_pSys->getMaxUnusedTime(), 5u);
  EXPECT_FALSE(m_pSys->getDynamicCacheSupported());
}

// Starting the statistics raises a maximum of 0 to 20, and stopping puts it back to 0. A maximum
// set by the caller, here 7, has to survive start, reset and stop unchanged.
TEST_F(EngineTest, StatisticsAndSaveMaximum) {
  EXPECT_EQ(m_pSys->getQuerySaveMax(), 0u);
  ASSERT_EQ(m_pSys->startStats(), TK_OK);
  EXPECT_EQ(m_pSys->getQuerySaveMax(), 20u);
  AMBX_STATS stats;
  ASSERT_EQ(m_pSys->getStats(&stats), TK_OK);
  EXPECT_TRUE(stats.bCollectingStats);
  EXPECT_NE(stats.ui64StartTime, 0u);
  m_pSys->freeStats(&stats);
  ASSERT_EQ(m_pSys->stopStats(), TK_OK);
  EXPECT_EQ(m_pSys->getQuerySaveMax(), 0u);
  ASSERT_EQ(m_pSys->getStats(&stats), TK_OK);
  EXPECT_FALSE(stats.bCollectingStats);
  EXPECT_NE(stats.ui64StopTime, 0u);

  m_pSys->setQuerySaveMax(7);
  ASSERT_EQ(m_pSys->startStats(), TK_OK);
  EXPECT_EQ(m_pSys->getQuerySaveMax(), 7u);
  ASSERT_EQ(m_pSys->resetStats(), TK_OK);
  EXPECT_EQ(m_pSys->getQuerySaveMax(), 7u);
  ASSERT_EQ(m_pSys->stopStats(), TK_OK);
  EXPECT_EQ(m_pSys->getQuerySaveMax(), 7u);
}

TEST_F(EngineTest, TempDir) {
  // Starts non-empty, so the check for an empty string proves that getTempDir clears the buffer
  // even when it fails.
  char szPath[256] = "x";
  EXPECT_EQ(m_pSys->getTempDir(szPath), TK_ERR_PATH_NOT_FOUND);
  EXPECT_STREQ(szPath, "");
  // A missing directory is refused and not remembered: the next getTempDir still finds none set.
  EXPECT_EQ(m_pSys->setTempDir((m_dir.path() + "/missing").c_str()), TK_ERR_PATH_NOT_FOUND);
  EXPECT_EQ(m_pSys->getTempDir(szPath), TK_ERR_PATH_NOT_FOUND);
  ASSERT_EQ(m_pSys->setTempDir(m_dir.path().c_str()), TK_OK);
  ASSERT_EQ(m_pSys->getTempDir(szPath), TK_OK);
  EXPECT_EQ(std::string(szPath), m_dir.path());
}

TEST_F(EngineTest, ResultSetSlot) {
  // Slot 31 hands out a working toolkit result set.
  struct ByteOrder : IF_ResultSetCompare {
    RCODE compare(const void *pv1, TKUINT ui1, const void *pv2, TKUINT ui2,
                  TKINT *piCompare) override {
      // Only the length both entries share is compared, so memcmp does not read past the shorter
      // one. On a tie the shorter entry sorts first, fig before figs; the lengths are cast before
      // subtracting so that 3 - 4 is -1 and does not wrap.
      const int i = memcmp(pv1, pv2, ui1 < ui2 ? ui1 : ui2);
      *piCompare = i ? i : (TKINT)ui1 - (TKINT)ui2;
      return TK_OK;
    }
  } order;
  IF_ResultSet *pRS = nullptr;
  ASSERT_EQ(m_pSys->createIFResultSet(&pRS), TK_OK);
  // The result set compares through order, a local object, so it must be released before this test
  // returns.
  ASSERT_EQ(pRS->setupResultSet(m_dir.path().c_str(), &order, 0, true, false, nullptr), TK_OK);
  for (const char *psz : {"pear", "apple", "fig", "apple"}) {
    ASSERT_EQ(pRS->addEntry(psz, (TKUINT)strlen(psz)), TK_OK);
  }
  TKUINT64 ui64Count = 0;
  // Finalizing drops the second apple: four entries were added and three remain, in the order
  // apple, fig, pear. That puts pear at position 2, counted from 0.
  ASSERT_EQ(pRS->finalizeResultSet(nullptr, &ui64Count), TK_OK);
  EXPECT_EQ(ui64Count, 3u);
  char szEntry[8] = {0};
  TKUINT uiLen = 0;
  ASSERT_EQ(pRS->getFirst(szEntry, sizeof(szEntry), &uiLen), TK_OK);
  EXPECT_EQ(std::string(szEntry, uiLen), "apple");
  ASSERT_EQ(pRS->findMatch("pear", 4, szEntry, &uiLen), TK_OK);
  EXPECT_EQ(pRS->getPosition(), 2u);
  pRS->Release();
  // Forwards that work: a buffer stream and the Unicode helpers.
  IF_PosIStream *pStream = nullptr;
  ASSERT_EQ(m_pSys->openBufferIStream("abc", 3, &pStream), TK_OK);
  EXPECT_EQ(pStream->totalSize(), 3u);
  pStream->Release();
  EXPECT_TRUE(m_pSys->uniIsUpper('A'));
  EXPECT_EQ(m_pSys->uniToLower('A'), 'a');
  EXPECT_EQ(m_pSys->closeUnusedFiles(0), TK_OK);
}

TEST_F(EngineTest, UpdateIniFileRoundTrips) {
  ASSERT_EQ(m_pSys->updateIniFile("cacheadjustinterval", "30"), TK_OK);
  std::string text = m_dir.readIni();
  EXPECT_NE(text.find("cache=4000000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("cacheadjustinterval=30\n"), std::string::npos) << text;
  // A new system is made so that the 30 read below comes from the file and not from the old
  // object's memory. The pointer is cleared first, or TearDown could release the old system again
  // if the allocation fails.
  m_pSys->Release();
  m_pSys = nullptr;
  ASSERT_EQ(AmbAllocDbSystem(&m_pSys), TK_OK);
  EXPECT_EQ(m_pSys->getCacheAdjustInterval(), 30u);

  m_dir.removeIni();
  // An update needs an existing file: without one it fails and must not create it.
  EXPECT_EQ(m_pSys->updateIniFile("cache", "1"), TK_ERR_PATH_NOT_FOUND);
  EXPECT_NE(access(m_dir.iniPath().c_str(), F_OK), 0);
}

TEST(IniFileName, PathRules) {
  // No system object is made in this test, so the toolkit is started by hand and shut down at the
  // end.
  ASSERT_EQ(umboStartup(), TK_OK);
  char szPath[256];
  // A buffer of size 0 is a plain failure, while one too small for the path, 5 bytes below, gives
  // TK_ERR_PATH_TOO_LONG.
  EXPECT_EQ(ambGetIniFileName(szPath, 0), TK_ERR_FAILURE);
  {
    ScratchIniDir dir;
    ASSERT_EQ(ambGetIniFileName(szPath, sizeof(szPath)), TK_OK);
    EXPECT_EQ(std::string(szPath), dir.path() + "/_ambx.ini");
    EXPECT_EQ(ambGetIniFileName(szPath, 5), TK_ERR_PATH_TOO_LONG);
  }
  // Without the variable: "data" below the working directory when it is a
  // directory, else ".".
  ScratchIniDir work;
  unsetenv("AMBX_INI_PATH");
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the scratch directory goes away and other tests run.
  char szOld[4096];
  ASSERT_NE(getcwd(szOld, sizeof(szOld)), nullptr);
  ASSERT_EQ(chdir(work.path().c_str()), 0);
  ASSERT_EQ(ambGetIniFileName(szPath, sizeof(szPath)), TK_OK);
  EXPECT_STREQ(szPath, "./_ambx.ini");
  ASSERT_EQ(mkdir("data", 0700), 0);
  ASSERT_EQ(ambGetIniFileName(szPath, sizeof(szPath)), TK_OK);
  EXPECT_STREQ(szPath, "data/_ambx.ini");
  ASSERT_EQ(rmdir("data"), 0);
  ASSERT_EQ(chdir(szOld), 0);
  umboShutdown();
}

// A missing file and a file without a cache line differ. The first gives a dynamic limit at 70
// percent, whose size depends on the machine and is therefore checked against the default bounds;
// the second gives a hard limit of 0x1000000 bytes, which is 16 MiB.
TEST(IniFile, NoFileMeansDynamicNoCacheKeyMeansHard16MiB) {
  ScratchIniDir dir;
  IF_DbSystem *pSys = nullptr;
  AMBX_CACHE_INFO info;
  ASSERT_EQ(AmbAllocDbSystem(&pSys), TK_OK);
  ASSERT_EQ(pSys->getCacheInfo(&info), TK_OK);
  EXPECT_EQ(info.bDynamicCacheAdjust, 1u);
  EXPECT_EQ(info.ui64CacheAdjustPercent, 70u);
  EXPECT_LE(info.ui64MaxBytes, AMBX_DEFAULT_CACHE_MAX);
  EXPECT_GE(info.ui64MaxBytes, AMBX_DEFAULT_CACHE_MIN);
  pSys->Release();

  dir.writeIni("# nothing about the cache\ncachecleanupinterval=7\n");
  ASSERT_EQ(AmbAllocDbSystem(&pSys), TK_OK);
  ASSERT_EQ(pSys->getCacheInfo(&info), TK_OK);
  EXPECT_EQ(info.bDynamicCacheAdjust, 0u);
  EXPECT_EQ(info.ui64MaxBytes, 0x1000000u);
  EXPECT_EQ(pSys->getCacheCleanupInterval(), 7u);
  pSys->Release();
}

// ---------------------------------------------------------------------------
// The node cache as the budget's client
// ---------------------------------------------------------------------------

// A budget client with no node cache behind it: it notes each call with the
// thread that made it (the cleanup thread calls too, whenever it runs) and
// reports a usage record of its own.
class RecordingBudgetClient final : public IF_CacheBudgetClient {
public:
  // A recognisable figure: finding it in getCacheInfo shows that the numbers came through this
  // client's getUsage.
  static constexpr TKUINT64 kHits = 4242;
  RCODE startCache() override { return note("startCache"); }
  RCODE startPool() override { return note("startPool"); }
  void stopCache() override { note("stopCache"); }
  void stopPool() override { note("stopPool"); }
  void reduce() override { note("reduce"); }
  void cleanupOld() override { note("cleanupOld"); }
  void defragment() override { note("defragment"); }
  void getUsage(AMBX_CACHE_USAGE *pUsage) override {
    note("getUsage");
    memset(pUsage, 0, sizeof(*pUsage));
    pUsage->ui64CacheHits = kHits;
  }
  void resetCounters() override { note("resetCounters"); }

  // The calls this thread made since the last take, in order.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> mine;
    // Calls of the cleanup thread arrive at unpredictable times and would upset the exact lists
    // the tests compare, so they are left out. A call made on another thread on the test's behalf
    // would go unseen as well.
    for (const auto &call : m_calls) {
      if (call.first == std::this_thread::get_id()) {
        mine.push_back(call.second);
      }
    }
    // Drops the other threads' calls too, so the next take covers just what happened after this
    // one.
    m_calls.clear();
    return mine;
  }

private:
  // Returns TK_OK so that startCache and startPool report success and the system can start. The
  // lock is needed because the cleanup thread may add a call at the same moment.
  RCODE note(const char *pszCall) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.emplace_back(std::this_thread::get_id(), pszCall);
    return TK_OK;
  }
  std::mutex m_mutex;
  std::vector<std::pair<std::thread::id, std::string>> m_calls;
};

// This fixture registers the client but leaves making the system to each test, so that the calls
// made during the start can be examined.
class BudgetClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_dir.writeIni("cache=4000000\n");
    minimalUpperSetBudgetClient(&m_client);
  }
  void TearDown() override {
    if (m_pSys) {
      // The system is released while the client is still registered, because it stops the client's
      // cache and pool as it ends. The registration is not tied to the fixture, so it is then
      // reset before m_client is destroyed; otherwise a later system could call a dead object.
      m_pSys->Release();
    }
    minimalUpperSetBudgetClient(nullptr);
  }
  ScratchIniDir m_dir;
  RecordingBudgetClient m_client;
  IF_DbSystem *m_pSys = nullptr;
};

TEST_F(BudgetClientTest, TheSystemMakesAndEndsTheClientsCacheAndPool) {
  ASSERT_EQ(AmbAllocDbSystem(&m_pSys), TK_OK);
  // The ini file's limit, lower than the starting one, trims the new cache.
  EXPECT_EQ(m_client.take(), (std::vector<std::string>{"startCache", "startPool", "reduce"}));
  m_pSys->Release();
  m_pSys = nullptr;
  EXPECT_EQ(m_client.take(), (std::vector<std::string>{"stopCache", "stopPool"}));
}

TEST_F(BudgetClientTest, TheBudgetCallsTheClientWhereItsLimitOrFiguresAreConcerned) {
  ASSERT_EQ(AmbAllocDbSystem(&m_pSys), TK_OK);
  (void)m_client.take();
  // The cases share one system and run in order: the limit is 4000000 at first, drops to 3000000,
  // which calls reduce, then rises to 5000000, which calls nothing. A new case that changes the
  // limit affects those after it.
  struct Case {
    const char *pszWhat;
    std::function<void(IF_DbSystem *)> action;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"a lower limit trims the node cache",
       [](IF_DbSystem *pSys) {
         EXPECT_EQ(pSys->setHardMemoryLimit(0, false, 0, 3000000, 0, false), TK_OK);
       },
       {"reduce"}},
      {"a higher limit does not",
       [](IF_DbSystem *pSys) {
         EXPECT_EQ(pSys->setHardMemoryLimit(0, false, 0, 5000000, 0, false), TK_OK);
       },
       {}},
      {"clearing the caches empties it",
       [](IF_DbSystem *pSys) { EXPECT_EQ(pSys->clearCache(nullptr), TK_OK); },
       {"reduce"}},
      {"the cache figures carry its usage",
       [](IF_DbSystem *pSys) {
         AMBX_CACHE_INFO info;
         // A failed ASSERT leaves the lambda and not the test, so the comparison of the calls
         // still runs.
         ASSERT_EQ(pSys->getCacheInfo(&info), TK_OK);
         EXPECT_EQ(info.NodeCache.ui64CacheHits, RecordingBudgetClient::kHits);
       },
       {"getUsage"}},
      {"resetting the statistics zeroes its counters",
       [](IF_DbSystem *pSys) { EXPECT_EQ(pSys->resetStats(), TK_OK); },
       {"resetCounters"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    c.action(m_pSys);
    EXPECT_EQ(m_client.take(), c.calls);
  }
}

} // namespace
