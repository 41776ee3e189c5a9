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

// Gives a test its own scratch directory and file system object. Rules, counters, events and the
// frozen state belong to no handle: f_fileHookAdd takes only the rule, and a freeze reaches files
// opened later. They would therefore leak from one test into the next without a reset in between.
class FileHookTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.ok());
    ASSERT_EQ(TK_OK, f_allocFileSystem(&m_pFs));
  }
  // googletest runs TearDown even when a fatal assertion ended the test or SetUp, so leftover
  // rules are dropped here in those cases too, and m_pFs may still be null if the allocation
  // failed.
  void TearDown() override {
    f_fileSysCallsReset();
    if (m_pFs) {
      m_pFs->Release();
    }
  }
  // Uses EXPECT because ASSERT returns without a value and so compiles only in void functions. The
  // handle starts as null, which lets a caller check the result; the caller must Release it.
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
  // Pairs an injected errno with the code write must return. EIO shares the disk-full code with
  // ENOSPC, while EACCES keeps a code of its own.
  const struct {
    int iErrno;
    RCODE rcWrite;
  } cases[] = {{ENOSPC, TK_ERR_DISK_FULL}, {EIO, TK_ERR_DISK_FULL}, {EACCES, TK_ERR_ACCESS_DENIED}};
  for (const auto &c : cases) {
    f_fileSysCallsReset();
    IF_FileHdl *pHdl = create("a.01");
    ASSERT_NE(nullptr, pHdl);
    // Counting starts when the rule is added, so uiNth = 2 lets the first write to a path ending
    // in ".01" through and fails the next. Without bFromNthOn the rule fires once: the third
    // write, again at offset 4, succeeds and the file ends as "abcd" plus "ijkl".
    F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
    rule.eMatch = FHOOK_MATCH_SUFFIX;
    rule.pszPattern = ".01";
    rule.uiNth = 2;
    rule.iErrno = c.iErrno;
    ASSERT_EQ(0, f_fileHookAdd(rule));
    TKUINT uiDone = 0;
    EXPECT_EQ(TK_OK, pHdl->write(0, 4, "abcd", &uiDone));
    EXPECT_EQ(c.rcWrite, pHdl->write(4, 4, "efgh", &uiDone)) << c.iErrno;
    EXPECT_EQ(TK_OK, pHdl->write(4, 4, "ijkl", &uiDone)); // only the 2nd
    pHdl->Release();
    EXPECT_EQ("abcdijkl", readRaw(m_dir / "a.01"));
  }
}

TEST_F(FileHookTest, MatchingByPathAndOperation) {
  IF_FileHdl *pLog = create("x.log");
  IF_FileHdl *pData = create("x.01");
  // One rule can name several operations by or-ing their bits. ".lo" sits inside "x.log" but does
  // not end it, so a suffix match would miss the file; x.01 does not contain it and reads
  // normally.
  F_FileHookRule rule = f_fileHookRuleInit(FHOOK_READ | FHOOK_FLUSH);
  rule.eMatch = FHOOK_MATCH_SUBSTRING;
  rule.pszPattern = ".lo";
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
  EXPECT_EQ(4u, f_fileHookFired()); // three reads and the flush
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
  // The file is put in place by writeRaw, outside the hook: the create rule is already active for
  // ".00v", yet the fired total at the end does not include this file.
  ASSERT_TRUE(writeRaw(m_dir / "z.00v", "z"));
  EXPECT_NE(TK_OK, m_pFs->deleteFile((m_dir / "z.00v").c_str()));
  // A rename matches on either of its paths: here the old name ends in ".00v", in the next call
  // the new one does. With the refused create and delete that makes four firings; deleting x.01
  // matches nothing and adds none.
  EXPECT_NE(TK_OK, m_pFs->renameFile((m_dir / "z.00v").c_str(), (m_dir / "z.01").c_str()));
  EXPECT_NE(TK_OK, m_pFs->renameFile((m_dir / "x.01").c_str(), (m_dir / "q.00v").c_str()));
  EXPECT_EQ(TK_OK, m_pFs->deleteFile((m_dir / "x.01").c_str()));
  EXPECT_TRUE(umbo_test::exists(m_dir / "z.00v"));
  EXPECT_EQ(4u, f_fileHookFired());
}

TEST_F(FileHookTest, ShortTransfersAndCounters) {
  IF_FileHdl *pHdl = create("s.01");
  F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
  // FHOOK_SHORT lets uiBytes through and cuts the rest: 3 of 8 bytes land, uiDone says 3 and the
  // write still reports a full disk. The rule is then spent, so the following write of 5 bytes,
  // also above the limit, goes through whole.
  rule.eAction = FHOOK_SHORT;
  rule.uiBytes = 3;
  ASSERT_EQ(0, f_fileHookAdd(rule));
  TKUINT uiDone = 0;
  EXPECT_EQ(TK_ERR_DISK_FULL, pHdl->write(0, 8, "abcdefgh", &uiDone));
  EXPECT_EQ(3u, uiDone);
  EXPECT_EQ(1u, f_fileHookFired());
  EXPECT_EQ(TK_OK, pHdl->write(3, 5, "XYZWV", &uiDone));
  char buf[16];
  EXPECT_EQ(TK_OK, pHdl->read(0, 8, buf, &uiDone));
  EXPECT_EQ(TK_OK, pHdl->flush());
  // Counters are looked up by a piece of the path. The cut write counts as a write but adds just
  // the bytes that landed: 3 + 5 = 8 over two writes.
  const F_FileHookCounters c = f_fileHookCounters("s.01");
  EXPECT_EQ(2u, c.ullWrites);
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
  // Cut to 2 of 8 bytes, a read looks like the end of the file, so the code is EOF and not an I/O
  // error. The fired total runs on across rules, from 1 to 2, as no reset came between.
  EXPECT_EQ(TK_ERR_FILE_EOF, pHdl->read(0, 8, buf, &uiDone));
  EXPECT_EQ(2u, uiDone);
  EXPECT_EQ(2u, f_fileHookFired());
  // A transfer no longer than the limit is not changed, so not counted.
  rule = f_fileHookRuleInit(FHOOK_READ);
  rule.eAction = FHOOK_SHORT;
  rule.uiBytes = 8;
  ASSERT_EQ(0, f_fileHookAdd(rule));
  EXPECT_EQ(TK_OK, pHdl->read(0, 8, buf, &uiDone));
  EXPECT_EQ(2u, f_fileHookFired());
  pHdl->Release();
}

// Runs fn in a child process and returns its exit status.
template <typename Fn> int inChild(Fn fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    fn();
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // inherited from the test process.
    _exit(0);
  }
  int iStatus = 0;
  waitpid(pid, &iStatus, 0);
  // A child that ended by a signal has no exit status and gives -1, so it cannot be taken for a
  // planned crash.
  return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

TEST_F(FileHookTest, CrashAndTornWriteInAChild) {
  const std::string block(2048, 'n');
  const std::string old(2048, 'o');
  ASSERT_TRUE(writeRaw(m_dir / "c.01", old));
  ASSERT_TRUE(writeRaw(m_dir / "t.01", old));
  // Runs in the child, so the rule lives in the child's copy of the hook state and the parent
  // stays without one. The "head" write is the first match and passes; the block write is the
  // second and ends the process. Both start at offset 0, so the block covers "head".
  auto writer = [&](const char *pszName, unsigned uiSectors) {
    IF_FileHdl *pHdl = open(pszName);
    F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
    rule.eAction = FHOOK_CRASH;
    rule.uiNth = 2;
    rule.uiSectors = uiSectors;
    f_fileHookAdd(rule);
    TKUINT uiDone = 0;
    pHdl->write(0, 4, "head", &uiDone);
    pHdl->write(0, (TKUINT)block.size(), block.data(), &uiDone);
    _exit(1); // not reached when the crash fires
  };
  // With uiSectors 0 the whole block reaches the file before the process ends. With 2, just the
  // first two 512-byte sectors do: bytes 0 to 1023 are new and 1024 to 2047 keep the old text.
  EXPECT_EQ(FHOOK_CRASH_EXIT_CODE, inChild([&] { writer("c.01", 0); }));
  EXPECT_EQ(block, readRaw(m_dir / "c.01"));
  EXPECT_EQ(FHOOK_CRASH_EXIT_CODE, inChild([&] { writer("t.01", 2); }));
  EXPECT_EQ(block.substr(0, 1024) + old.substr(1024), readRaw(m_dir / "t.01"));
}

TEST_F(FileHookTest, FreezeStandsInForAPowerCut) {
  IF_FileHdl *pHdl = create("f.01");
  TKUINT uiDone = 0;
  // Written before the rule exists, so it does not count towards uiNth.
  ASSERT_EQ(TK_OK, pHdl->write(0, 4, "keep", &uiDone));
  F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
  rule.eAction = FHOOK_FREEZE;
  rule.uiNth = 2;
  ASSERT_EQ(0, f_fileHookAdd(rule));
  EXPECT_EQ(TK_OK, pHdl->write(4, 4, "more", &uiDone)); // first matching: lands
  EXPECT_FALSE(f_fileHookFrozen());
  // The write that triggers the freeze is itself dropped, yet it reports success and a full count
  // of 4. From here on writes, flushes and truncation also report success and change nothing, so
  // the caller cannot tell from return codes; f_fileHookFrozen can.
  EXPECT_EQ(TK_OK, pHdl->write(0, 4, "lost", &uiDone));
  EXPECT_TRUE(f_fileHookFrozen());
  EXPECT_EQ(4u, uiDone);
  EXPECT_EQ(TK_OK, pHdl->write(8, 4, "gone", &uiDone));
  EXPECT_EQ(TK_OK, pHdl->flush());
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
  f_fileSysCallsReset();
  EXPECT_FALSE(f_fileHookFrozen());
}

// A failed sync is owed, not forgotten: the next flush of a direct handle
// (which skips the sync when nothing is owed) syncs again and reports the
// failure again; a full device reads as writes report it.
TEST_F(FileHookTest, AFailedSyncIsReportedAgainByTheNextFlush) {
  const struct {
    int iErrno;
    RCODE rc;
  } cases[] = {{EIO, TK_ERR_DISK_FULL},
               {ENOSPC, TK_ERR_DISK_FULL},
               {EDQUOT, TK_ERR_DISK_FULL},
               {EROFS, TK_ERR_FLUSH_FAILED}};
  // The kernel version is a global the file layer reads, so it is saved here, fixed for the cases
  // and put back after the loop.
  const TKUINT uiMajor = gv_uiLinuxMajorVer;
  gv_uiLinuxMajorVer = 6;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.iErrno);
    f_fileSysCallsReset();
    f_fileSetSimulatedDirect(true);
    ASSERT_TRUE(writeRaw(m_dir / "d.01", std::string(4096, 'd')));
    F_FileHdl *pHdl = new F_FileHdl;
    ASSERT_EQ(TK_OK, pHdl->openFile((m_dir / "d.01").c_str(), TK_OPEN_READ_WRITE | TK_OPEN_DIRECT));
    ASSERT_TRUE(pHdl->canDoDirectIO());
    // Nothing owed: no sync at all.
    EXPECT_EQ(TK_OK, pHdl->flush());
    EXPECT_EQ(0u, f_fileHookCounters("d.01").ullFlushes);
    // Cutting the file from 4096 to 2048 bytes is what makes a sync owed; the flush before it had
    // nothing to do.
    ASSERT_EQ(TK_OK, pHdl->truncateFile(2048));
    F_FileHookRule rule = f_fileHookRuleInit(FHOOK_FLUSH);
    rule.iErrno = c.iErrno;
    rule.bFromNthOn = true;
    ASSERT_EQ(0, f_fileHookAdd(rule));
    // The first failure must not clear the debt. If it did, the second flush would skip the sync
    // and return TK_OK for data that never reached the device.
    EXPECT_EQ(c.rc, pHdl->flush());
    EXPECT_EQ(c.rc, pHdl->flush());
    // The reset removes the failing rule, and counting is then switched on by itself. The debt is
    // kept in the handle and survives the reset, so exactly one sync follows.
    f_fileSysCallsReset();
    f_fileHookCountPaths();
    EXPECT_EQ(TK_OK, pHdl->flush());
    EXPECT_EQ(1u, f_fileHookCounters("d.01").ullFlushes);
    // Paid: the next flush has nothing to sync.
    EXPECT_EQ(TK_OK, pHdl->flush());
    EXPECT_EQ(1u, f_fileHookCounters("d.01").ullFlushes);
    pHdl->Release();
  }
  gv_uiLinuxMajorVer = uiMajor;
}

TEST_F(FileHookTest, EventsRecordDirectoryEntryChangesInOrder) {
  // Events are recorded only after this call, so it must come before the create.
  f_fileHookRecordEvents();
  IF_FileHdl *pHdl = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->createFile((m_dir / "e.01").c_str(),
                                     TK_OPEN_READ_WRITE | TK_OPEN_SYNC_DIR, &pHdl));
  TKUINT uiDone = 0;
  EXPECT_EQ(TK_OK, pHdl->write(0, 4, "abcd", &uiDone)); // no event
  EXPECT_EQ(TK_OK, pHdl->flush());                      // a file's sync: no event
  pHdl->Release();
  ASSERT_EQ(TK_OK, m_pFs->createDir((m_dir / "sub").c_str()));
  ASSERT_EQ(TK_OK, m_pFs->renameFile((m_dir / "e.01").c_str(), (m_dir / "sub/f.01").c_str()));
  ASSERT_EQ(TK_OK, m_pFs->syncDir((m_dir / "sub").c_str()));
  ASSERT_EQ(TK_OK, m_pFs->deleteFile((m_dir / "sub/f.01").c_str()));
  // A failed call leaves no event.
  EXPECT_NE(TK_OK, m_pFs->deleteFile((m_dir / "sub/f.01").c_str()));
  const std::vector<F_FileHookEvent> ev = f_fileHookEvents();
  ASSERT_EQ(6u, ev.size());
  EXPECT_EQ(6u, f_fileHookEventCount());
  // Expected events in call order. TK_OPEN_SYNC_DIR on the create adds the directory sync in
  // second place, and only the rename fills path2. The second delete fails and adds nothing, which
  // leaves six.
  const struct {
    eFileHookEventKind eKind;
    std::string path;
    std::string path2;
  } expected[] = {
      {FHOOK_EV_CREATE, m_dir / "e.01", ""}, {FHOOK_EV_DIRSYNC, m_dir.path(), ""},
      {FHOOK_EV_MKDIR, m_dir / "sub", ""},   {FHOOK_EV_RENAME, m_dir / "e.01", m_dir / "sub/f.01"},
      {FHOOK_EV_DIRSYNC, m_dir / "sub", ""}, {FHOOK_EV_UNLINK, m_dir / "sub/f.01", ""}};
  for (size_t i = 0; i < ev.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].eKind, ev[i].eKind);
    EXPECT_EQ(expected[i].path, ev[i].path);
    EXPECT_EQ(expected[i].path2, ev[i].path2);
  }
  // The reset stops the record.
  f_fileSysCallsReset();
  EXPECT_EQ(0u, f_fileHookEventCount());
  ASSERT_EQ(TK_OK, m_pFs->createDir((m_dir / "sub2").c_str()));
  EXPECT_EQ(0u, f_fileHookEventCount());
}

// A rule is refused with -1 when it names no operation, or when it asks for a suffix match but has
// no pattern.
TEST_F(FileHookTest, BadRulesRefused) {
  F_FileHookRule rule = f_fileHookRuleInit(0);
  EXPECT_EQ(-1, f_fileHookAdd(rule));
  rule = f_fileHookRuleInit(FHOOK_READ);
  rule.eMatch = FHOOK_MATCH_SUFFIX;
  EXPECT_EQ(-1, f_fileHookAdd(rule));
}

} // namespace
