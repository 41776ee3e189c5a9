// The fault-injection hook: matching, triggers, each action and the per-path
// counters, on scratch files through the toolkit's file handles.
#include "support/umbo_file_fixture.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using umbo_test::readRaw;
using umbo_test::ScratchDir;
using umbo_test::writeRaw;

namespace {

// Gives each test a scratch directory and a file system object, through which it opens handles,
// adds rules and then drives reads and writes that the rules intercept. Rules, counters and the
// frozen state are reached through free functions and so belong to the process, not to the
// fixture. They outlive a handle and must be reset between tests.
class FileHookTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.ok());
    ASSERT_EQ(TK_OK, f_allocFileSystem(&m_pFs));
  }
  void TearDown() override {
    // Without this reset a rule left by one test would still act on the files of the next.
    f_fileSysCallsReset();
    // TearDown also runs after a fatal failure in SetUp, when the pointer may still be null.
    if (m_pFs) {
      m_pFs->Release();
    }
  }
  // The caller owns the returned handle and must release it. EXPECT is used because a fatal
  // assertion cannot return from a function that has a result.
  IF_FileHdl *create(const std::string &name) {
    IF_FileHdl *pHdl = nullptr;
    EXPECT_EQ(TK_OK, m_pFs->createFile((m_dir / name).c_str(), TK_OPEN_READ_WRITE, &pHdl));
    return pHdl;
  }
  IF_FileHdl *open(const std::string &name) {
    IF_FileHdl *pHdl = nullptr;
    EXPECT_EQ(TK_OK, m_pFs->openFile((m_dir / name).c_str(), TK_OPEN_READ_WRITE, &pHdl));
    return pHdl;
  }
  ScratchDir m_dir;
  IF_FileSystem *m_pFs = nullptr;
};

TEST_F(FileHookTest, FailuresGoThroughTheErrorMapping) {
  const struct {
    int iErrno;
    RCODE rcWrite;
  } cases[] = {{ENOSPC, TK_ERR_DISK_FULL}, {EIO, TK_ERR_DISK_FULL}, {EACCES, TK_ERR_ACCESS_DENIED}};
  for (const auto &c : cases) {
    // Drops the rule of the previous case, so that only this case's errno can apply to the second
    // write.
    f_fileSysCallsReset();
    IF_FileHdl *pHdl = create("a.01");
    ASSERT_NE(nullptr, pHdl);
    F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
    rule.eMatch = FHOOK_MATCH_SUFFIX;
    rule.pszPattern = ".01";
    // Matching writes are counted from the moment the rule is added: the first passes, the second
    // fails, and the third passes again because bFromNthOn is not set.
    rule.uiNth = 2;
    rule.iErrno = c.iErrno;
    ASSERT_EQ(0, f_fileHookAdd(rule));
    TKUINT uiDone = 0;
    EXPECT_EQ(TK_OK, pHdl->write(0, 4, "abcd", &uiDone));
    EXPECT_EQ(c.rcWrite, pHdl->write(4, 4, "efgh", &uiDone)) << c.iErrno;
    EXPECT_EQ(TK_OK, pHdl->write(4, 4, "ijkl", &uiDone)); // only the 2nd
    pHdl->Release();
    // The refused "efgh" left nothing behind, and the retry at the same offset 4 filled the gap.
    EXPECT_EQ("abcdijkl", readRaw(m_dir / "a.01"));
  }
}

TEST_F(FileHookTest, MatchingByPathAndOperation) {
  IF_FileHdl *pLog = create("x.log");
  IF_FileHdl *pData = create("x.01");
  F_FileHookRule rule = f_fileHookRuleInit(FHOOK_READ | FHOOK_FLUSH);
  rule.eMatch = FHOOK_MATCH_SUBSTRING;
  // The pattern sits in the middle of "x.log", so a suffix match would miss it; "x.01" does not
  // contain it and serves as the control.
  rule.pszPattern = ".lo";
  // Keeps the rule firing after its first hit, which the three failing reads in a row depend on.
  rule.bFromNthOn = true;
  ASSERT_EQ(0, f_fileHookAdd(rule));
  TKUINT uiDone = 0;
  char buf[8];
  EXPECT_EQ(TK_OK, pLog->write(0, 4, "abcd", &uiDone)); // writes not named
  EXPECT_EQ(TK_OK, pData->write(0, 4, "abcd", &uiDone));
  EXPECT_EQ(TK_OK, pData->read(0, 4, buf, &uiDone));
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(TK_ERR_DISK_FULL, pLog->read(0, 4, buf, &uiDone)) << i; // EIO
  }
  EXPECT_NE(TK_OK, pLog->flush());
  EXPECT_EQ(TK_OK, pData->flush());
  pLog->Release();
  pData->Release();

  // create, delete and rename.
  f_fileSysCallsReset();
  rule = f_fileHookRuleInit(FHOOK_CREATE | FHOOK_DELETE | FHOOK_RENAME);
  rule.eMatch = FHOOK_MATCH_SUFFIX;
  rule.pszPattern = ".00v";
  rule.bFromNthOn = true;
  rule.iErrno = EACCES;
  ASSERT_EQ(0, f_fileHookAdd(rule));
  IF_FileHdl *pHdl = nullptr;
  EXPECT_NE(TK_OK, m_pFs->createFile((m_dir / "y.00v").c_str(), TK_OPEN_READ_WRITE, &pHdl));
  EXPECT_FALSE(umbo_test::exists(m_dir / "y.00v"));
  // The raw helper puts the file there although the rule refuses to create names with this ending
  // through the toolkit.
  ASSERT_TRUE(writeRaw(m_dir / "z.00v", "z"));
  EXPECT_NE(TK_OK, m_pFs->deleteFile((m_dir / "z.00v").c_str()));
  // A rename is matched on either name: here the old name ends in ".00v", in the next call only
  // the new one does.
  EXPECT_NE(TK_OK, m_pFs->renameFile((m_dir / "z.00v").c_str(), (m_dir / "z.01").c_str()));
  EXPECT_NE(TK_OK, m_pFs->renameFile((m_dir / "x.01").c_str(), (m_dir / "q.00v").c_str()));
  // This succeeds because the name does not match, and it also shows that the refused rename left
  // "x.01" in place.
  EXPECT_EQ(TK_OK, m_pFs->deleteFile((m_dir / "x.01").c_str()));
  EXPECT_TRUE(umbo_test::exists(m_dir / "z.00v"));
}

TEST_F(FileHookTest, ShortTransfersAndCounters) {
  IF_FileHdl *pHdl = create("s.01");
  F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
  rule.eAction = FHOOK_SHORT;
  // Three of the eight bytes reach the file; the call then fails as a full disk would, with uiDone
  // telling how far it got.
  rule.uiBytes = 3;
  ASSERT_EQ(0, f_fileHookAdd(rule));
  TKUINT uiDone = 0;
  EXPECT_EQ(TK_ERR_DISK_FULL, pHdl->write(0, 8, "abcdefgh", &uiDone));
  EXPECT_EQ(3u, uiDone);
  // The rule has fired once and is spent, so the write can resume at offset 3 and complete.
  EXPECT_EQ(TK_OK, pHdl->write(3, 5, "XYZWV", &uiDone));
  char buf[16];
  EXPECT_EQ(TK_OK, pHdl->read(0, 8, buf, &uiDone));
  EXPECT_EQ(TK_OK, pHdl->flush());
  const F_FileHookCounters c = f_fileHookCounters("s.01");
  EXPECT_EQ(2u, c.ullWrites);
  // The short write counts with what it transferred, not with what was asked for: 3 + 5 = 8.
  EXPECT_EQ(8u, c.ullBytesWritten);
  EXPECT_EQ(1u, c.ullReads);
  EXPECT_EQ(8u, c.ullBytesRead);
  EXPECT_GE(c.ullFlushes, 1u);
  EXPECT_EQ(0u, f_fileHookCounters(".log").ullWrites);

  // A short read of k bytes.
  rule = f_fileHookRuleInit(FHOOK_READ);
  rule.eAction = FHOOK_SHORT;
  rule.uiBytes = 2;
  ASSERT_EQ(0, f_fileHookAdd(rule));
  // A read cut short looks like the end of the file, with the two bytes delivered still reported.
  EXPECT_EQ(TK_ERR_FILE_EOF, pHdl->read(0, 8, buf, &uiDone));
  EXPECT_EQ(2u, uiDone);
  pHdl->Release();
}

// Runs fn in a child process and returns its exit status.
template <typename Fn> int inChild(Fn fn) {
  // The crash action ends the whole process, so it has to run in a child for the test to go on and
  // look at the file.
  const pid_t pid = fork();
  if (pid == 0) {
    fn();
    // _exit skips destructors and exit handlers, which belong to the parent's copy of the test.
    _exit(0);
  }
  int iStatus = 0;
  waitpid(pid, &iStatus, 0);
  // A child ended by a signal gives -1, which no real exit status can equal.
  return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

TEST_F(FileHookTest, CrashAndTornWriteInAChild) {
  const std::string block(2048, 'n');
  const std::string old(2048, 'o');
  ASSERT_TRUE(writeRaw(m_dir / "c.01", old));
  ASSERT_TRUE(writeRaw(m_dir / "t.01", old));
  auto writer = [&](const char *pszName, unsigned uiSectors) {
    IF_FileHdl *pHdl = open(pszName);
    F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
    rule.eAction = FHOOK_CRASH;
    // The small "head" write passes, and the crash hits the 2048-byte block that follows at the
    // same offset.
    rule.uiNth = 2;
    rule.uiSectors = uiSectors;
    f_fileHookAdd(rule);
    TKUINT uiDone = 0;
    pHdl->write(0, 4, "head", &uiDone);
    pHdl->write(0, (TKUINT)block.size(), block.data(), &uiDone);
    _exit(1); // not reached when the crash fires
  };
  // With uiSectors at 0 the whole block lands before the process ends.
  EXPECT_EQ(FHOOK_CRASH_EXIT_CODE, inChild([&] { writer("c.01", 0); }));
  EXPECT_EQ(block, readRaw(m_dir / "c.01"));
  EXPECT_EQ(FHOOK_CRASH_EXIT_CODE, inChild([&] { writer("t.01", 2); }));
  // Two sectors of 512 bytes are new, 2 * 512 = 1024, and the rest keeps its old content: a torn
  // write.
  EXPECT_EQ(block.substr(0, 1024) + old.substr(1024), readRaw(m_dir / "t.01"));
}

TEST_F(FileHookTest, FreezeStandsInForAPowerCut) {
  IF_FileHdl *pHdl = create("f.01");
  TKUINT uiDone = 0;
  ASSERT_EQ(TK_OK, pHdl->write(0, 4, "keep", &uiDone));
  F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
  rule.eAction = FHOOK_FREEZE;
  // The "keep" write came before the rule and is not counted, so "more" is the first match and
  // "lost" the second.
  rule.uiNth = 2;
  ASSERT_EQ(0, f_fileHookAdd(rule));
  EXPECT_EQ(TK_OK, pHdl->write(4, 4, "more", &uiDone)); // first matching: lands
  EXPECT_FALSE(f_fileHookFrozen());
  // The write that triggers the freeze is itself dropped, yet it reports success and all four
  // bytes, as a write lost in a cache would.
  EXPECT_EQ(TK_OK, pHdl->write(0, 4, "lost", &uiDone));
  EXPECT_TRUE(f_fileHookFrozen());
  EXPECT_EQ(4u, uiDone);
  EXPECT_EQ(TK_OK, pHdl->write(8, 4, "gone", &uiDone));
  EXPECT_EQ(TK_OK, pHdl->flush());
  // Truncation is swallowed too; if it took effect, the file would not read back as "keepmore".
  EXPECT_EQ(TK_OK, pHdl->truncateFile(0));
  IF_FileHdl *pOther = create("g.01"); // other files freeze too
  EXPECT_EQ(TK_OK, pOther->write(0, 4, "none", &uiDone));
  pOther->Release();
  pHdl->Release();
  EXPECT_EQ("keepmore", readRaw(m_dir / "f.01"));
  EXPECT_EQ("", readRaw(m_dir / "g.01"));
  // Reads still see the files as they are.
  pHdl = open("f.01");
  char buf[8];
  EXPECT_EQ(TK_OK, pHdl->read(0, 8, buf, &uiDone));
  EXPECT_EQ(0, memcmp(buf, "keepmore", 8));
  pHdl->Release();
  // The freeze lasts until this reset, even across closing and reopening handles.
  f_fileSysCallsReset();
  EXPECT_FALSE(f_fileHookFrozen());
}

// A rule must name at least one operation, and a suffix match needs a pattern, which is not set
// here.
TEST_F(FileHookTest, BadRulesRefused) {
  F_FileHookRule rule = f_fileHookRuleInit(0);
  EXPECT_EQ(-1, f_fileHookAdd(rule));
  rule = f_fileHookRuleInit(FHOOK_READ);
  rule.eMatch = FHOOK_MATCH_SUFFIX;
  EXPECT_EQ(-1, f_fileHookAdd(rule));
}

} // namespace
