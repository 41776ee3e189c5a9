// The object reference tracker and its log file. The tracker writes into the
// working directory, so each test runs from a scratch directory.
#include "support/seams.h"
#include "support/toolkit_env.h"
#include "support/umbo_file_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace {

using umbo_test::exists;
using umbo_test::readRaw;

// Runs each test with m_dir as the working directory. gtest calls TearDown before the fixture's
// members are destroyed, so the process has left m_dir by the time it goes.
class ObjTrackTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.ok());
    ASSERT_EQ(TK_OK, f_getcwd(m_szCwd));
    ASSERT_EQ(TK_OK, f_chdir(m_dir.path().c_str()));
  }
  void TearDown() override {
    // Releases only the tracker still stored here. A test that releases one itself must store
    // another before it ends, or this would release it a second time.
    if (m_pTracker) {
      m_pTracker->Release();
    }
    f_chdir(m_szCwd);
  }
  std::string p(const std::string &name) const { return m_dir / name; }

  // Keeps only the low 32 bits of the address, as the expected log lines do: 0x7FFC12345678
  // becomes 12345678. The leak report prints upper case (%X), the error lines lower case (%x).
  std::string hex(const void *pv, const char *pszFmt = "%X") {
    char sz[32];
    snprintf(sz, sizeof(sz), pszFmt, (unsigned)(uintptr_t)pv);
    return sz;
  }

  umbo_test::ScratchDir m_dir;
  char m_szCwd[TK_PATH_BUF_SIZE] = {};
  F_ObjRefTracker *m_pTracker = nullptr;
};

TEST_F(ObjTrackTest, UnreleasedReferenceIsReportedAndCounted) {
  m_pTracker = f_new F_ObjRefTracker;
  ASSERT_NE(nullptr, m_pTracker);
  ASSERT_EQ(TK_OK, m_pTracker->setup("Node", true));
  int object = 0;
  int ref1 = 0;
  int ref2 = 0;
  m_pTracker->trackRef(&object, &ref1);
  m_pTracker->trackRef(&object, &ref2);
  m_pTracker->trackRef(nullptr, &ref2); // ignored
  m_pTracker->untrackRef(&object, &ref1);

  // Preset to a value the check cannot produce here, so the comparison also proves that the count
  // is written.
  TKUINT uiCount = 99;
  m_pTracker->checkForUnreleasedRefs(&uiCount);
  EXPECT_EQ(1u, uiCount);
  char szTid[32];
  snprintf(szTid, sizeof(szTid), "%llX", (unsigned long long)f_threadId());
  // Only the pair with ref2 is left. The name is upper-cased for the file but keeps its case in
  // the heading.
  EXPECT_EQ("Unreleased references of type [Node]\n\n \n    Unreleased reference (" + hex(&object) +
                "." + hex(&ref2) + ") from thread: " + szTid + "\n\n",
            readRaw(p("NODE.OTL")));

  // The records are gone: a second check finds nothing and appends nothing.
  m_pTracker->checkForUnreleasedRefs(&uiCount);
  EXPECT_EQ(0u, uiCount);
}

TEST_F(ObjTrackTest, UntrackingAnUnknownReferenceLogsTwoErrors) {
  // Text already in the file must survive, which shows that the log is appended to.
  ASSERT_TRUE(umbo_test::writeRaw(p("OBJ.OTL"), "before\n"));
  m_pTracker = f_new F_ObjRefTracker;
  ASSERT_EQ(TK_OK, m_pTracker->setup("obj", true));
  int object = 0;
  int ref = 0;
  m_pTracker->untrackRef(&object, &ref);
  EXPECT_EQ("before\nError: untrackRef: Reference " + hex(&object, "%x") + "." + hex(&ref, "%x") +
                " was not tracked\nError: \tModify code to track this reference\n",
            readRaw(p("OBJ.OTL")));
}

TEST_F(ObjTrackTest, NamesAndTheLogFile) {
  const std::string longName(64, 'n');
  m_pTracker = f_new F_ObjRefTracker;
  // A 64-character name is not used: file and heading both fall back to OBJTRCK.
  ASSERT_EQ(TK_OK, m_pTracker->setup(longName.c_str(), true));
  int object = 0;
  // A null reference is recorded like any other, unlike a null object.
  m_pTracker->trackRef(&object, nullptr);
  TKUINT uiCount = 0;
  m_pTracker->checkForUnreleasedRefs(&uiCount);
  EXPECT_EQ(1u, uiCount);
  EXPECT_TRUE(exists(p("OBJTRCK.OTL")));
  EXPECT_NE(std::string::npos, readRaw(p("OBJTRCK.OTL")).find("[OBJTRCK]"));
  m_pTracker->Release();

  // A log file that cannot be opened: nothing is reported, and the record
  // stays (freed with the tracker).
  ASSERT_EQ(0, mkdir(p("BLOCKED.OTL").c_str(), 0755));
  m_pTracker = f_new F_ObjRefTracker;
  // The log name would be BLOCKED.OTL, where the directory now stands; a directory cannot be
  // opened for writing.
  ASSERT_EQ(TK_OK, m_pTracker->setup("blocked", true));
  m_pTracker->trackRef(&object, nullptr);
  uiCount = 99;
  m_pTracker->checkForUnreleasedRefs(&uiCount);
  EXPECT_EQ(0u, uiCount);
  m_pTracker->Release();

  // Without the log file the records are still counted, and nothing is
  // written.
  m_pTracker = f_new F_ObjRefTracker;
  ASSERT_EQ(TK_OK, m_pTracker->setup("quiet", false));
  m_pTracker->trackRef(&object, nullptr);
  m_pTracker->trackRef(&object, &uiCount);
  m_pTracker->untrackRef(&object, &object); // not tracked: nowhere to say so
  m_pTracker->checkForUnreleasedRefs(&uiCount);
  EXPECT_EQ(2u, uiCount);
  EXPECT_FALSE(exists(p("QUIET.OTL")));
}

TEST_F(ObjTrackTest, BeforeSetUpAndWithoutMemory) {
  m_pTracker = f_new F_ObjRefTracker;
  int object = 0;
  m_pTracker->trackRef(&object, nullptr);
  m_pTracker->untrackRef(&object, nullptr);
  TKUINT uiCount = 99;
  // Before setup, tracking is ignored but the count is still set, here from 99 to 0.
  m_pTracker->checkForUnreleasedRefs(&uiCount);
  EXPECT_EQ(0u, uiCount);

  ASSERT_EQ(TK_OK, m_pTracker->setup("mem", true));
  {
    // Fails the first allocation inside the scope, the tracking record; the seam is disarmed
    // before the check runs.
    umbo_test::ScopedAllocFailure fail(1);
    m_pTracker->trackRef(&object, &uiCount);
  }
  m_pTracker->checkForUnreleasedRefs(&uiCount);
  EXPECT_EQ(0u, uiCount);
  EXPECT_EQ(
      "Error: trackRef: Insufficient memory to allocate tracking record\nError: \treference " +
          hex(&object, "%x") + "." + hex(&uiCount, "%x") + " will not be tracked\n",
      readRaw(p("MEM.OTL")));

  F_ObjRefTracker *pOther = f_new F_ObjRefTracker;
  {
    umbo_test::ScopedAllocFailure fail(umbo_test::ScopedAllocFailure::kAll);
    EXPECT_EQ(TK_ERR_MEM, pOther->setup("x", false));
  }
  // A tracker whose setup failed still holds the reference from f_new and has to be released.
  pOther->Release();
}

} // namespace
