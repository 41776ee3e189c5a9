// The file handle cache: reuse of idle descriptors, keys, the idle limit,
// the time-out thread, truncation on create, closing idle handles, and
// several threads sharing one cache.
#include "support/async_io_fixture.h"

#include <errno.h>

#include <chrono>
#include <thread>
#include <vector>

using umbo_test::AsyncFileTest;
using umbo_test::openFdCount;
using umbo_test::readRaw;
using umbo_test::writeRaw;

namespace {

// The two sets differ only in the two bits added for creating, 0x4E against 0x42. That is enough
// to give the same path two separate cache entries.
const TKUINT kOpen = TK_OPEN_READ_WRITE | TK_OPEN_SHARED_USE;         // 0x42
const TKUINT kCreate = kOpen | TK_OPEN_EXCLUSIVE | TK_OPEN_MAKE_DIRS; // 0x4E

// Holds the one cache a test works on. Releasing a handle makes it idle instead of closing it, so
// the tests judge the cache from outside: they count the descriptors still open on a path and
// compare handle pointers.
class FileCacheTest : public AsyncFileTest {
protected:
  // The cache goes while the base fixture is still up. The pointer is null in a test that never
  // calls makeCache, such as CreationFailures.
  void TearDown() override {
    if (m_pCache) {
      m_pCache->Release();
    }
    AsyncFileTest::TearDown();
  }

  // A failed ASSERT here returns from this helper only, so the test would go on with a null
  // m_pCache.
  void makeCache(TKUINT uiMax, TKUINT uiTimeoutSecs) {
    ASSERT_EQ(TK_OK, m_pFs->allocFileHandleCache(uiMax, uiTimeoutSecs, &m_pCache));
  }

  // The caller owns the returned reference and must release it. EXPECT is used because ASSERT
  // cannot return from a function with a result; on failure the caller gets null.
  IF_FileHdl *open(const std::string &name, TKUINT uiFlags = kOpen) {
    IF_FileHdl *pHdl = nullptr;
    EXPECT_EQ(TK_OK, m_pCache->openFile(p(name).c_str(), uiFlags, &pHdl));
    return pHdl;
  }

  int fds(const std::string &name) { return openFdCount(p(name)); }

  IF_FileHdlCache *m_pCache = nullptr;
};

TEST_F(FileCacheTest, IdleHandlesAreReusedByPathAndFlags) {
  makeCache(8, 120);
  ASSERT_TRUE(writeRaw(p("a"), "alpha"));
  IF_FileHdl *pFirst = open("a");
  IF_FileHdl *pSecond = open("a");
  ASSERT_NE(nullptr, pFirst);
  ASSERT_NE(nullptr, pSecond);
  EXPECT_NE(pFirst, pSecond);
  pFirst->Release();
  pSecond->Release();
  EXPECT_EQ(2, fds("a")); // both idle, still open

  IF_FileHdl *pAgain = open("a");
  // Either idle handle will do. The count staying at 2 shows that no third descriptor was opened.
  EXPECT_TRUE(pAgain == pFirst || pAgain == pSecond);
  EXPECT_EQ(2, fds("a"));
  // A reused handle reads from the start, like a fresh one.
  char buf[5];
  TKUINT uiRead = 0;
  ASSERT_EQ(TK_OK, pAgain->read(TK_IO_CURRENT_POS, 5, buf, &uiRead));
  // The read and the seek leave the position away from the start. Without a reset on reuse, the
  // read after the next open would not give "alpha".
  ASSERT_EQ(TK_OK, pAgain->seek(0, 2, nullptr));
  pAgain->Release();
  pAgain = open("a");
  ASSERT_EQ(TK_OK, pAgain->read(TK_IO_CURRENT_POS, 5, buf, &uiRead));
  EXPECT_EQ("alpha", std::string(buf, 5));
  pAgain->Release();

  // Other flags, other entry.
  IF_FileHdl *pCreated = nullptr;
  ASSERT_EQ(TK_OK, m_pCache->createFile(p("b").c_str(), kCreate, &pCreated));
  IF_FileHdl *pOpened = open("b");
  EXPECT_NE(pCreated, pOpened);
  pCreated->Release();
  pOpened->Release();
  EXPECT_EQ(2, fds("b"));
  // Both handles of b are idle now, so getting pOpened and not pCreated shows that the flags are
  // part of the key. The reference gained here is the one released through pOpened below.
  EXPECT_EQ(pOpened, open("b"));
  pOpened->Release();
}

TEST_F(FileCacheTest, TheOldestIdleHandleLeavesBeyondTheMaximum) {
  makeCache(8, 120);
  EXPECT_EQ(8u, m_pCache->getOpenThreshold());
  std::vector<IF_FileHdl *> handles;
  // All nine handles are held at once, one more than the maximum of 8, and each create still
  // succeeds: the limit applies to idle handles, not to those in use.
  for (int i = 0; i < 9; i++) {
    IF_FileHdl *pHdl = nullptr;
    ASSERT_EQ(TK_OK, m_pCache->createFile(p("f" + std::to_string(i)).c_str(), kCreate, &pHdl));
    handles.push_back(pHdl);
  }
  // Released in creation order, so f0 has been idle longest when the ninth release exceeds the
  // limit.
  for (IF_FileHdl *pHdl : handles) {
    pHdl->Release();
  }
  EXPECT_EQ(0, fds("f0"));
  for (int i = 1; i < 9; i++) {
    EXPECT_EQ(1, fds("f" + std::to_string(i))) << i;
  }

  // Lowering the limit takes effect at once: of the eight idle handles f1 to f8, the five oldest
  // close and f6 to f8 stay.
  m_pCache->setOpenThreshold(3);
  EXPECT_EQ(3u, m_pCache->getOpenThreshold());
  for (int i = 1; i < 6; i++) {
    EXPECT_EQ(0, fds("f" + std::to_string(i))) << i;
  }
  for (int i = 6; i < 9; i++) {
    EXPECT_EQ(1, fds("f" + std::to_string(i))) << i;
  }
}

// The time-out thread closes an idle handle once its time-out has passed,
// never before; how long after depends on the machine's load, so the wait
// for it is generous.
TEST_F(FileCacheTest, AnIdleHandleClosesOnceItsTimeOutHasPassed) {
  makeCache(8, 1);
  IF_FileHdl *pHdl = nullptr;
  ASSERT_EQ(TK_OK, m_pCache->createFile(p("idle").c_str(), kCreate, &pHdl));
  // Taken before the release, so the measured time is never shorter than the idle time and the
  // lower bound below cannot fail through a late start.
  const auto start = std::chrono::steady_clock::now();
  pHdl->Release();
  ASSERT_EQ(1, fds("idle"));
  // The 120 second cap turns a handle that never closes into a failed check instead of a hanging
  // test.
  while (fds("idle") && std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(0, fds("idle"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(FileCacheTest, CreateTruncatesAnIdleHandleAndCloseUnusedSparesHandlesInUse) {
  makeCache(8, 120);
  IF_FileHdl *pHdl = nullptr;
  ASSERT_EQ(TK_OK, m_pCache->createFile(p("c").c_str(), kCreate, &pHdl));
  ASSERT_EQ(TK_OK, pHdl->write(0, 5, "hello", nullptr));
  IF_FileHdl *pWritten = pHdl;
  pHdl->Release();

  // TK_OPEN_EXCLUSIVE is in the flags, yet the idle handle is taken over.
  ASSERT_EQ(TK_OK, m_pCache->createFile(p("c").c_str(), kCreate, &pHdl));
  EXPECT_EQ(pWritten, pHdl);
  TKUINT64 ui64Size = 99;
  ASSERT_EQ(TK_OK, pHdl->size(&ui64Size));
  EXPECT_EQ(0u, ui64Size);
  EXPECT_EQ("", readRaw(p("c")));

  // A truncation failure is returned; the handle stays idle.
  pHdl->write(0, 5, "again", nullptr);
  pHdl->Release();
  F_FileFault fault = f_fileFaultInit(FSC_FTRUNCATE);
  fault.iErrno = EPERM;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  IF_FileHdl *pNone = nullptr;
  EXPECT_EQ(TK_ERR_TRUNCATE_FAILED, m_pCache->createFile(p("c").c_str(), kCreate, &pNone));
  EXPECT_EQ(nullptr, pNone);
  EXPECT_EQ(1, fds("c"));

  // kOpen does not match the idle handle, which was made with kCreate, so c now has two
  // descriptors: one idle, one in use.
  IF_FileHdl *pInUse = open("c");
  IF_FileHdl *pIdle = nullptr;
  ASSERT_TRUE(writeRaw(p("d"), "d"));
  pIdle = open("d");
  pIdle->Release();
  EXPECT_EQ(1, fds("d"));
  // Closes d and the idle descriptor of c; the one left for c belongs to pInUse, which must still
  // accept the write below.
  m_pCache->closeUnusedFiles(0);
  EXPECT_EQ(0, fds("d"));
  EXPECT_EQ(1, fds("c"));
  EXPECT_EQ(TK_OK, pInUse->write(0, 3, "use", nullptr));
  pInUse->Release();
  EXPECT_EQ(1, fds("c")); // idle again

  // Idle for less than the age asked: kept.
  m_pCache->closeUnusedFiles(60);
  EXPECT_EQ(1, fds("c"));
}

TEST_F(FileCacheTest, AHandleClosedByItsUserIsNotKept) {
  makeCache(8, 120);
  IF_FileHdl *pHdl = nullptr;
  ASSERT_EQ(TK_OK, m_pCache->createFile(p("closed").c_str(), kCreate, &pHdl));
  // The descriptor is gone before the last release, so there is nothing worth keeping idle.
  pHdl->closeFile();
  pHdl->Release();
  EXPECT_EQ(0, fds("closed"));
  IF_FileHdl *pNew = open("closed");
  ASSERT_NE(nullptr, pNew);
  EXPECT_TRUE(pNew->isOpen());
  pNew->Release();

  // A missing file leaves nothing behind.
  IF_FileHdl *pMissing = nullptr;
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, m_pCache->openFile(p("missing").c_str(), kOpen, &pMissing));
  EXPECT_EQ(nullptr, pMissing);
  EXPECT_EQ(0, fds("missing"));
}

TEST_F(FileCacheTest, CreationFailures) {
  // A recognisable value that must never be used as a pointer; it shows that a failed allocation
  // leaves the output parameter alone.
  IF_FileHdlCache *pCache = reinterpret_cast<IF_FileHdlCache *>(0x1);
  EXPECT_EQ(TK_ERR_INVALID_PARM, m_pFs->allocFileHandleCache(0, 120, &pCache));
  // The cache needs a thread for its time-outs, so without the thread manager it cannot be made.
  // The manager is started again at the end for whatever runs next.
  f_freeThreadMgr();
  EXPECT_EQ(TK_ERR_THREAD_START, m_pFs->allocFileHandleCache(8, 120, &pCache));
  EXPECT_EQ(reinterpret_cast<IF_FileHdlCache *>(0x1), pCache);
  ASSERT_EQ(TK_OK, f_initThreadMgr());
}

TEST_F(FileCacheTest, ThreadsOpenAndReleaseThroughOneCache) {
  makeCache(4, 1);
  const int kThreads = 4;
  const int kRounds = 150;
  const char *apszNames[] = {"s0", "s1", "s2"};
  for (const char *pszName : apszNames) {
    ASSERT_TRUE(writeRaw(p(pszName), std::string(64, '.')));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        // Neighbouring threads start on different files and move on each round, while threads 0
        // and 3 always pick the same name.
        const std::string path = p(apszNames[(t + r) % 3]);
        IF_FileHdl *pHdl = nullptr;
        // Rounds 0, 5, 10 and so on use a second set of flags, so each file can have entries under
        // two keys.
        const TKUINT uiFlags = (r % 5) ? kOpen : kOpen | TK_OPEN_EXCLUSIVE_USE;
        if (RC_BAD(m_pCache->openFile(path.c_str(), uiFlags, &pHdl))) {
          failures++;
          continue;
        }
        const char c = (char)('a' + t);
        char back = 0;
        // Each thread writes its own letter at its own offset, thread 2 a 'c' at offset 2, so
        // threads sharing a file cannot spoil each other's check.
        if (RC_BAD(pHdl->write(t, 1, &c, nullptr)) || RC_BAD(pHdl->read(t, 1, &back, nullptr)) ||
            back != c) {
          failures++;
        }
        pHdl->Release();
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(0, failures.load());
  int iOpen = 0;
  for (const char *pszName : apszNames) {
    iOpen += fds(pszName);
  }
  // Every handle has been released by now, so whatever is still open is idle and bound by the
  // maximum of 4.
  EXPECT_LE(iOpen, 4);
  m_pCache->closeUnusedFiles(0);
  for (const char *pszName : apszNames) {
    EXPECT_EQ(0, fds(pszName));
  }
}

} // namespace
