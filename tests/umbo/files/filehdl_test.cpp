// File handles: opening, positioning, extension and truncation, transfers
// through the system-call seam, I/O buffers on plain handles, and the kernel
// version helpers.
#include "support/umbo_file_fixture.h"

#include <errno.h>

using umbo_test::exists;
using umbo_test::FakeIOBuffer;
using umbo_test::FileTest;
using umbo_test::readRaw;
using umbo_test::writeRaw;

namespace {

// Adds to the file fixture a saved copy of the kernel version, which several tests overwrite in
// the globals, and two helpers that open files through the file system object.
class FileHdlTest : public FileTest {
protected:
  void SetUp() override {
    FileTest::SetUp();
    m_uiMajor = gv_uiLinuxMajorVer;
    m_uiMinor = gv_uiLinuxMinorVer;
    m_uiRevision = gv_uiLinuxRevision;
  }
  void TearDown() override {
    // Done first, so that a test which stopped with allocation failures still switched on does not
    // disturb the rest of the cleanup.
    f_allocFailureClear();
    gv_uiLinuxMajorVer = m_uiMajor;
    gv_uiLinuxMinorVer = m_uiMinor;
    gv_uiLinuxRevision = m_uiRevision;
    FileTest::TearDown();
  }
  // Returns null after a failure, reported with EXPECT because a fatal assertion cannot be used in
  // a function that returns a value. Callers therefore check for null themselves, and they own the
  // handle and must release it.
  IF_FileHdl *create(const std::string &name, TKUINT uiFlags = TK_OPEN_READ_WRITE) {
    IF_FileHdl *pHdl = nullptr;
    EXPECT_EQ(TK_OK, m_pFs->createFile(p(name).c_str(), uiFlags, &pHdl));
    return pHdl;
  }
  IF_FileHdl *open(const std::string &name, TKUINT uiFlags = TK_OPEN_READ_WRITE) {
    IF_FileHdl *pHdl = nullptr;
    EXPECT_EQ(TK_OK, m_pFs->openFile(p(name).c_str(), uiFlags, &pHdl));
    return pHdl;
  }

  TKUINT m_uiMajor = 0, m_uiMinor = 0, m_uiRevision = 0;
};

TEST_F(FileHdlTest, OpenAndCreateOutcomes) {
  ASSERT_TRUE(writeRaw(p("existing"), "old contents"));
  IF_FileHdl *pHdl = nullptr;
  // An exclusive create of an existing file reports denied access. It must leave both the handle
  // pointer and the old contents alone.
  EXPECT_EQ(TK_ERR_ACCESS_DENIED, m_pFs->createFile(p("existing").c_str(),
                                                    TK_OPEN_READ_WRITE | TK_OPEN_EXCLUSIVE, &pHdl));
  EXPECT_EQ(nullptr, pHdl);
  EXPECT_EQ("old contents", readRaw(p("existing")));

  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND,
            m_pFs->openFile(p("missing").c_str(), TK_OPEN_READ_WRITE, &pHdl));
  // Without TK_OPEN_MAKE_DIRS a missing parent directory is an error and is not created.
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND,
            m_pFs->createFile(p("nodir/file").c_str(), TK_OPEN_READ_WRITE, &pHdl));
  EXPECT_EQ(nullptr, pHdl);

  // A plain create truncates.
  pHdl = create("existing");
  ASSERT_NE(nullptr, pHdl);
  // Starts nonzero so that a size of 0 proves the call has set it.
  TKUINT64 ui64Size = 99;
  EXPECT_EQ(TK_OK, pHdl->size(&ui64Size));
  EXPECT_EQ(0u, ui64Size);
  EXPECT_TRUE(pHdl->isOpen());
  EXPECT_FALSE(pHdl->isReadOnly());
  EXPECT_FALSE(pHdl->canDoDirectIO());
  EXPECT_FALSE(pHdl->canDoAsync());
  EXPECT_EQ(512u, pHdl->getSectorSize());
  pHdl->Release();

  // A read-only handle reads but cannot write.
  ASSERT_TRUE(writeRaw(p("ro"), "abc"));
  pHdl = open("ro", TK_OPEN_READ_ONLY);
  ASSERT_NE(nullptr, pHdl);
  EXPECT_TRUE(pHdl->isReadOnly());
  char sz[4] = {};
  EXPECT_EQ(TK_OK, pHdl->read(0, 3, sz, nullptr));
  EXPECT_STREQ("abc", sz);
  // A write through a read-only handle gives the general write failure, not denied access.
  EXPECT_EQ(TK_ERR_WRITE_FAILED, pHdl->write(0, 1, "x", nullptr));
  pHdl->Release();
}

TEST_F(FileHdlTest, MakeDirsCreatesMissingAncestors) {
  IF_FileHdl *pHdl = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->createFile(p("g/p/file").c_str(), TK_OPEN_READ_WRITE | TK_OPEN_MAKE_DIRS,
                                     &pHdl));
  EXPECT_TRUE(m_pFs->isDir(p("g").c_str()));
  EXPECT_TRUE(m_pFs->isDir(p("g/p").c_str()));
  EXPECT_TRUE(exists(p("g/p/file")));
  pHdl->Release();

  // A regular file in the way is not a missing directory.
  ASSERT_TRUE(writeRaw(p("plain"), "x"));
  pHdl = nullptr;
  EXPECT_EQ(TK_ERR_NOT_A_DIR, m_pFs->createFile(p("plain/sub/file").c_str(),
                                                TK_OPEN_READ_WRITE | TK_OPEN_MAKE_DIRS, &pHdl));
  EXPECT_EQ(nullptr, pHdl);
}

TEST_F(FileHdlTest, OpenCountAndDeleteOnClose) {
  // Handles are counted for the whole process, so the test compares with the starting value and
  // not with zero.
  const TKINT32 iBefore = gv_openFiles;
  IF_FileHdl *pHdl = create("temp", TK_OPEN_READ_WRITE | TK_OPEN_DELETE_ON_CLOSE);
  ASSERT_NE(nullptr, pHdl);
  EXPECT_EQ(iBefore + 1, gv_openFiles);
  EXPECT_TRUE(exists(p("temp")));

  // Failed opens leave the count alone.
  IF_FileHdl *pNone = nullptr;
  EXPECT_NE(TK_OK, m_pFs->openFile(p("missing").c_str(), 0, &pNone));
  EXPECT_EQ(iBefore + 1, gv_openFiles);

  // Closing, not the final release, deletes the file. The handle object lives on and is used again
  // below.
  EXPECT_EQ(TK_OK, pHdl->closeFile());
  EXPECT_FALSE(exists(p("temp")));
  EXPECT_FALSE(pHdl->isOpen());
  EXPECT_EQ(iBefore, gv_openFiles);

  // A closed handle opens again; an open one refuses a second open.
  F_FileHdl *pFileHdl = static_cast<F_FileHdl *>(pHdl);
  ASSERT_TRUE(writeRaw(p("again"), "x"));
  // Opened this time without TK_OPEN_DELETE_ON_CLOSE. The file still exists at the end, which
  // shows that the flag of the first open does not carry over.
  EXPECT_EQ(TK_OK, pFileHdl->openFile(p("again").c_str(), TK_OPEN_READ_WRITE));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pFileHdl->openFile(p("again").c_str(), TK_OPEN_READ_WRITE));
  EXPECT_EQ(iBefore + 1, gv_openFiles);
  // Releasing a handle that is still open closes it, and the count drops with it.
  pHdl->Release();
  EXPECT_EQ(iBefore, gv_openFiles);
  EXPECT_TRUE(exists(p("again")));
}

TEST_F(FileHdlTest, SeekSizeAndTell) {
  IF_FileHdl *pHdl = create("f");
  ASSERT_NE(nullptr, pHdl);
  ASSERT_EQ(TK_OK, pHdl->write(0, 1000, std::string(1000, 'z').data(), nullptr));

  // The steps build on each other: each one starts where the previous one left the position.
  // Moving 50 from 100 gives 150. Whence 2 goes to the end and ignores its offset, so 7 still
  // gives 1000 and not 1007. An unknown whence leaves the position where it was.
  struct {
    TKUINT64 ui64Offset;
    TKINT iWhence;
    RCODE rc;
    TKUINT64 ui64Want;
  } steps[] = {
      {100, 0, TK_OK, 100},
      {50, 1, TK_OK, 150},
      {7, 2, TK_OK, 1000},
      {0, 2, TK_OK, 1000},
      {5, 3, TK_ERR_UNSUPPORTED, 1000},
      {0, 0, TK_OK, 0},
  };
  for (const auto &s : steps) {
    TKUINT64 ui64New = 12345;
    EXPECT_EQ(s.rc, pHdl->seek(s.ui64Offset, s.iWhence, &ui64New));
    TKUINT64 ui64Pos = 0;
    EXPECT_EQ(TK_OK, pHdl->tell(&ui64Pos));
    EXPECT_EQ(s.ui64Want, ui64Pos);
    // The output value is checked only on success. After a failure just the position is known to
    // be unchanged.
    if (s.rc == TK_OK) {
      EXPECT_EQ(s.ui64Want, ui64New);
    }
  }

  // Transfers at the current position advance it.
  char buf[10];
  TKUINT uiRead = 0;
  ASSERT_EQ(TK_OK, pHdl->seek(995, 0, nullptr));
  // Only 5 of the 10 bytes exist. They are delivered along with the end-of-file status, and the
  // position moves by 5, not by 10.
  EXPECT_EQ(TK_ERR_FILE_EOF, pHdl->read(TK_IO_CURRENT_POS, 10, buf, &uiRead));
  EXPECT_EQ(5u, uiRead);
  TKUINT64 ui64Pos;
  pHdl->tell(&ui64Pos);
  EXPECT_EQ(1000u, ui64Pos);
  ASSERT_EQ(TK_OK, pHdl->write(TK_IO_CURRENT_POS, 4, "tail", nullptr));
  pHdl->tell(&ui64Pos);
  EXPECT_EQ(1004u, ui64Pos);
  // A read at the very end delivers nothing.
  EXPECT_EQ(TK_ERR_FILE_EOF, pHdl->read(TK_IO_CURRENT_POS, 1, buf, &uiRead));
  EXPECT_EQ(0u, uiRead);

  // A failed size is returned by seek from the end.
  F_FileFault fault = f_fileFaultInit(FSC_FSTAT);
  // Seeking from the end needs the file size, so a failing fstat must come back as the size error.
  fault.iErrno = EBADF;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  EXPECT_EQ(TK_ERR_SIZE_FAILED, pHdl->seek(0, 2, nullptr));
  pHdl->Release();
}

TEST_F(FileHdlTest, ExtendGrowsWithZerosAndTruncateOnlyShrinks) {
  IF_FileHdl *pHdl = create("f");
  ASSERT_NE(nullptr, pHdl);
  ASSERT_EQ(TK_OK, pHdl->write(0, 5, "hello", nullptr));

  // Extending to less than the current size succeeds and changes nothing.
  EXPECT_EQ(TK_OK, pHdl->extendFile(3));
  EXPECT_EQ("hello", readRaw(p("f")));
  EXPECT_EQ(TK_OK, pHdl->extendFile(5000));
  // 5000 - 5 = 4995 zeros follow the text.
  EXPECT_EQ("hello" + std::string(4995, '\0'), readRaw(p("f")));

  // Likewise, truncating to more than the current size succeeds without growing the file.
  EXPECT_EQ(TK_OK, pHdl->truncateFile(9000));
  TKUINT64 ui64Size;
  pHdl->size(&ui64Size);
  EXPECT_EQ(5000u, ui64Size);
  EXPECT_EQ(TK_OK, pHdl->truncateFile(2));
  EXPECT_EQ("he", readRaw(p("f")));

  F_FileFault fault = f_fileFaultInit(FSC_FTRUNCATE);
  fault.iErrno = EPERM;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  EXPECT_EQ(TK_ERR_TRUNCATE_FAILED, pHdl->truncateFile(1));
  pHdl->Release();
}

TEST_F(FileHdlTest, ExtendWritesZerosWithoutAllocating) {
  IF_FileHdl *pHdl = create("f");
  ASSERT_NE(nullptr, pHdl);
  ASSERT_EQ(TK_OK, pHdl->write(0, 2, "ab", nullptr));
  // Every allocation fails: the zeros need none, so a full-memory process
  // can still grow its log.
  f_fileSetSimulatedDirect(false); // only to count the transfers
  f_allocFailureSet(0, true);
  EXPECT_EQ(TK_OK, pHdl->extendFile(3 * 1024 * 1024 + 100000));
  // Lifted before the comparison, so that the checks themselves do not run under forced failures.
  f_allocFailureClear();
  EXPECT_EQ("ab" + std::string(3 * 1024 * 1024 + 100000 - 2, '\0'), readRaw(p("f")));
  // The zeros go out in blocks of 256 KiB. The 3245726 bytes to be added need at least 13 of them.
  EXPECT_EQ(256u * 1024, f_fileLargestTransfer());
  pHdl->Release();
}

// An errno planted in a system call and the status the handle must return for it.
struct WriteErrCase {
  int iErrno;
  RCODE rc;
};

TEST_F(FileHdlTest, WriteAndExtendFailuresReportAFullDisk) {
  // An I/O error on a write counts as a full disk too. EBADF stands for codes without a meaning of
  // their own, which give the general write failure.
  const WriteErrCase cases[] = {
      {ENOSPC, TK_ERR_DISK_FULL},   {EDQUOT, TK_ERR_DISK_FULL},     {EIO, TK_ERR_DISK_FULL},
      {EBADF, TK_ERR_WRITE_FAILED}, {EACCES, TK_ERR_ACCESS_DENIED},
  };
  IF_FileHdl *pHdl = create("f");
  ASSERT_NE(nullptr, pHdl);
  for (const WriteErrCase &c : cases) {
    F_FileFault fault = f_fileFaultInit(FSC_PWRITE);
    // Each case plants its errno three times: in the write of a plain transfer, in the zero writes
    // of an extension, and in the call that sets the new length.
    fault.iErrno = c.iErrno;
    ASSERT_EQ(0, f_fileFaultAdd(fault));
    TKUINT uiWritten = 77;
    EXPECT_EQ(c.rc, pHdl->write(0, 4, "data", &uiWritten)) << c.iErrno;
    EXPECT_EQ(0u, uiWritten);

    fault = f_fileFaultInit(FSC_PWRITE);
    fault.iErrno = c.iErrno;
    ASSERT_EQ(0, f_fileFaultAdd(fault));
    EXPECT_EQ(c.rc, pHdl->extendFile(100000)) << c.iErrno;
    // extendFile sets the new length before it writes the zeros, so the failed attempt may leave
    // the file at 100000 bytes. Without going back to 0, the next extension would find nothing to
    // do and never reach its fault.
    ASSERT_EQ(TK_OK, pHdl->truncateFile(0));

    fault = f_fileFaultInit(FSC_FTRUNCATE);
    fault.iErrno = c.iErrno;
    ASSERT_EQ(0, f_fileFaultAdd(fault));
    // A failing ftruncate is reported with the write statuses when it happens during an extension.
    // truncateFile gives TK_ERR_TRUNCATE_FAILED instead.
    EXPECT_EQ(c.rc, pHdl->extendFile(100000)) << c.iErrno;
    f_fileSysCallsReset();
  }
  pHdl->Release();
}

// A file that cannot be made for want of room is a full disk too (the
// roll-forward log's disk-full handling depends on it); other create
// failures keep the open's own status.
TEST_F(FileHdlTest, CreateFailuresForWantOfRoomReportAFullDisk) {
  // EROFS has no status of its own here and shows the default for a failed open.
  const WriteErrCase cases[] = {
      {ENOSPC, TK_ERR_DISK_FULL},
      {EDQUOT, TK_ERR_DISK_FULL},
      {EACCES, TK_ERR_ACCESS_DENIED},
      {EROFS, TK_ERR_OPEN_FAILED},
  };
  for (const WriteErrCase &c : cases) {
    F_FileFault fault = f_fileFaultInit(FSC_OPEN);
    fault.iErrno = c.iErrno;
    ASSERT_EQ(0, f_fileFaultAdd(fault));
    IF_FileHdl *pHdl = nullptr;
    EXPECT_EQ(c.rc, m_pFs->createFile(p("new").c_str(), TK_OPEN_READ_WRITE, &pHdl)) << c.iErrno;
    EXPECT_EQ(nullptr, pHdl);
    f_fileSysCallsReset();
  }
}

TEST_F(FileHdlTest, ShortTransfersAndInterruptedCalls) {
  IF_FileHdl *pHdl = create("f");
  ASSERT_NE(nullptr, pHdl);

  F_FileFault shortWrite = f_fileFaultInit(FSC_PWRITE);
  // The system call moves 3 of the 10 bytes. The rest is not retried: a short write means a full
  // disk, and the count and the position both stop at 3.
  shortWrite.maxBytes = 3;
  ASSERT_EQ(0, f_fileFaultAdd(shortWrite));
  TKUINT uiDone = 0;
  EXPECT_EQ(TK_ERR_DISK_FULL, pHdl->write(0, 10, "0123456789", &uiDone));
  EXPECT_EQ(3u, uiDone);
  TKUINT64 ui64Pos;
  pHdl->tell(&ui64Pos);
  EXPECT_EQ(3u, ui64Pos);

  ASSERT_EQ(TK_OK, pHdl->write(0, 10, "0123456789", nullptr));
  F_FileFault shortRead = f_fileFaultInit(FSC_PREAD);
  shortRead.maxBytes = 4;
  ASSERT_EQ(0, f_fileFaultAdd(shortRead));
  char buf[11] = {};
  // A short read is taken as the end of the file. The buffer starts zeroed, so the four bytes
  // delivered form a terminated string.
  EXPECT_EQ(TK_ERR_FILE_EOF, pHdl->read(0, 10, buf, &uiDone));
  EXPECT_EQ(4u, uiDone);
  EXPECT_STREQ("0123", buf);

  // One EINTR on each call is retried.
  F_FileFault intr = f_fileFaultInit(FSC_PREAD);
  intr.iErrno = EINTR;
  ASSERT_EQ(0, f_fileFaultAdd(intr));
  // The same fault, now aimed at writes. Adding it copies nothing back, so the structure can be
  // used again.
  intr.eCall = FSC_PWRITE;
  ASSERT_EQ(0, f_fileFaultAdd(intr));
  EXPECT_EQ(TK_OK, pHdl->write(10, 3, "abc", &uiDone));
  EXPECT_EQ(3u, uiDone);
  // Covers the last two of the ten digits and the three letters just written.
  EXPECT_EQ(TK_OK, pHdl->read(8, 5, buf, &uiDone));
  EXPECT_EQ(5u, uiDone);
  EXPECT_EQ(0, memcmp(buf, "89abc", 5));
  // The counts run over the whole test: the short transfer is one, the interruption the other.
  EXPECT_EQ(2u, f_fileFaultFired(FSC_PREAD));
  EXPECT_EQ(2u, f_fileFaultFired(FSC_PWRITE));

  // A read error maps with its default.
  F_FileFault badRead = f_fileFaultInit(FSC_PREAD);
  badRead.iErrno = EBADF;
  ASSERT_EQ(0, f_fileFaultAdd(badRead));
  EXPECT_EQ(TK_ERR_READ_FAILED, pHdl->read(0, 5, buf, &uiDone));
  EXPECT_EQ(0u, uiDone);
  pHdl->Release();
}

TEST_F(FileHdlTest, NoAtimeOpenRetriesWithoutTheFlagOnEperm) {
  ASSERT_TRUE(writeRaw(p("theirs"), "x"));
  F_FileFault fault = f_fileFaultInit(FSC_OPEN);
  // Fails a single open. A direct open asks for O_NOATIME, which Linux denies with EPERM to users
  // who do not own the file, so the handle tries again without it.
  fault.iErrno = EPERM;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  f_fileSetSimulatedDirect(true);
  IF_FileHdl *pHdl = open("theirs", TK_OPEN_READ_ONLY | TK_OPEN_DIRECT);
  ASSERT_NE(nullptr, pHdl);
  // Two calls, the refused one and the retry. The raw helper that made the file does not go
  // through the counted calls.
  EXPECT_EQ(2u, f_fileCallCount(FSC_OPEN));
  pHdl->Release();

  // Without O_NOATIME there is nothing to retry.
  fault = f_fileFaultInit(FSC_OPEN);
  fault.iErrno = EPERM;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  pHdl = nullptr;
  EXPECT_EQ(TK_ERR_OPEN_FAILED, m_pFs->openFile(p("theirs").c_str(), TK_OPEN_READ_ONLY, &pHdl));
  EXPECT_EQ(nullptr, pHdl);
}

TEST_F(FileHdlTest, DirectOpensFallBackToBufferedIO) {
  // The file system refuses O_DIRECT.
  F_FileFault fault = f_fileFaultInit(FSC_OPEN);
  // EINVAL is how Linux reports a file system that does not support O_DIRECT. The second open goes
  // without the flag.
  fault.iErrno = EINVAL;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  IF_FileHdl *pHdl = create("refused", TK_OPEN_READ_WRITE | TK_OPEN_DIRECT);
  ASSERT_NE(nullptr, pHdl);
  EXPECT_FALSE(pHdl->canDoDirectIO());
  EXPECT_FALSE(pHdl->canDoAsync());
  EXPECT_EQ(2u, f_fileCallCount(FSC_OPEN));
  pHdl->Release();

  // Direct I/O accepted, but with an alignment above our sector.
  f_fileSysCallsReset();
  f_fileSetSimulatedDirect(true);
  gv_fileSysCalls.dioOffsetAlign = [](int, unsigned *puiAlign) {
    *puiAlign = 4096;
    return 0;
  };
  // The exclusive flag matters here. The file already exists once its alignment is found to be too
  // coarse, and falling back to buffered I/O must not fail because of it.
  pHdl = create("coarse", TK_OPEN_READ_WRITE | TK_OPEN_EXCLUSIVE | TK_OPEN_DIRECT);
  ASSERT_NE(nullptr, pHdl);
  EXPECT_FALSE(pHdl->canDoDirectIO());
  // Offset 3 and length 5 would be refused by a simulated direct descriptor, so success shows that
  // the handle really is a buffered one.
  EXPECT_EQ(TK_OK, pHdl->write(3, 5, "fine!", nullptr));
  pHdl->Release();
  EXPECT_EQ(std::string(3, '\0') + "fine!", readRaw(p("coarse")));

  // 512 or an unknown alignment keeps direct I/O.
  gv_fileSysCalls.dioOffsetAlign = [](int, unsigned *puiAlign) {
    *puiAlign = 512;
    return 0;
  };
  pHdl = create("fine", TK_OPEN_READ_WRITE | TK_OPEN_DIRECT);
  ASSERT_NE(nullptr, pHdl);
  EXPECT_TRUE(pHdl->canDoDirectIO());
  EXPECT_TRUE(pHdl->canDoAsync());
  pHdl->Release();
}

TEST_F(FileHdlTest, DirectIONeedsAKernelAbove264) {
  f_fileSetSimulatedDirect(true);
  // Versions compare by major, then minor, then revision. 2.4.99 is too old in spite of its high
  // revision, while 2.7.0 and 3.0.0 pass with a revision of 0.
  struct {
    TKUINT uiMajor, uiMinor, uiRevision;
    bool bDirect;
  } cases[] = {
      {2, 6, 4, false}, {2, 6, 5, true}, {2, 4, 99, false}, {2, 7, 0, true}, {3, 0, 0, true},
  };
  for (const auto &c : cases) {
    gv_uiLinuxMajorVer = c.uiMajor;
    gv_uiLinuxMinorVer = c.uiMinor;
    gv_uiLinuxRevision = c.uiRevision;
    IF_FileHdl *pHdl = create("k", TK_OPEN_READ_WRITE | TK_OPEN_DIRECT);
    ASSERT_NE(nullptr, pHdl);
    EXPECT_EQ(c.bDirect, (bool)pHdl->canDoDirectIO())
        << c.uiMajor << "." << c.uiMinor << "." << c.uiRevision;
    pHdl->Release();
  }
}

TEST_F(FileHdlTest, FlushSyncsPlainHandlesAndDirectOnesOnlyAfterSizeChanges) {
  // Made before the simulation is switched on, so that this handle stays an ordinary one.
  IF_FileHdl *pPlain = create("plain");
  ASSERT_NE(nullptr, pPlain);
  f_fileSetSimulatedDirect(true);
  IF_FileHdl *pDirect = create("direct", TK_OPEN_READ_WRITE | TK_OPEN_DIRECT);
  ASSERT_NE(nullptr, pDirect);
  ASSERT_TRUE(pDirect->canDoDirectIO());

  EXPECT_EQ(TK_OK, pPlain->flush());
  EXPECT_EQ(1u, f_fileCallCount(FSC_FDATASYNC));
  EXPECT_EQ(TK_OK, pDirect->flush());
  // A new direct handle has nothing to sync, so the count stays at the plain handle's one.
  EXPECT_EQ(1u, f_fileCallCount(FSC_FDATASYNC));
  EXPECT_EQ(TK_OK, pDirect->extendFile(4096));
  EXPECT_EQ(TK_OK, pDirect->flush());
  EXPECT_EQ(2u, f_fileCallCount(FSC_FDATASYNC));
  EXPECT_EQ(TK_OK, pDirect->flush());
  // The flush before this one cleared the mark set by the extension, so a second flush does not
  // sync again.
  EXPECT_EQ(2u, f_fileCallCount(FSC_FDATASYNC));
  EXPECT_EQ(TK_OK, pDirect->truncateFile(512));
  EXPECT_EQ(TK_OK, pDirect->flush());
  EXPECT_EQ(3u, f_fileCallCount(FSC_FDATASYNC));

  F_FileFault fault = f_fileFaultInit(FSC_FDATASYNC);
  fault.iErrno = EBADF;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  EXPECT_EQ(TK_ERR_FLUSH_FAILED, pPlain->flush());
  pPlain->Release();
  pDirect->Release();
}

TEST_F(FileHdlTest, IOBuffersOnAPlainHandle) {
  IF_FileHdl *pHdl = create("f");
  ASSERT_NE(nullptr, pHdl);
  ASSERT_EQ(TK_OK, pHdl->write(0, 8, "abcdefgh", nullptr));

  // Reads into buffers need direct I/O; the buffer is not touched.
  FakeIOBuffer readBuf(4096);
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pHdl->read(0, 8, &readBuf));
  EXPECT_FALSE(readBuf.touched());
  EXPECT_FALSE(readBuf.isPending());
  // The fake buffer starts zeroed, so a zero here shows that no file data reached it.
  EXPECT_EQ(0, readBuf.getBufferPtr()[0]);

  // A buffer write completes the buffer with the write's status.
  FakeIOBuffer writeBuf(4096);
  memcpy(writeBuf.getBufferPtr(), "WXYZ", 4);
  EXPECT_EQ(TK_OK, pHdl->write(2, 4, &writeBuf));
  EXPECT_EQ(1u, writeBuf.m_uiPendings);
  EXPECT_EQ(1u, writeBuf.m_uiCompletions);
  EXPECT_FALSE(writeBuf.isPending());
  EXPECT_EQ(TK_OK, writeBuf.getCompletionCode());
  EXPECT_EQ("abWXYZgh", readRaw(p("f")));

  F_FileFault fault = f_fileFaultInit(FSC_PWRITE);
  // One byte of four gets through, which both the call and the buffer report as a full disk. That
  // byte is the buffer's zero, and it replaces the 'a' at the start of the file.
  fault.maxBytes = 1;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  FakeIOBuffer shortBuf(4096);
  EXPECT_EQ(TK_ERR_DISK_FULL, pHdl->write(0, 4, &shortBuf));
  EXPECT_EQ(TK_ERR_DISK_FULL, shortBuf.getCompletionCode());

  // Raw transfers refuse a data pointer that is not the buffer's, and tell
  // the buffer.
  F_FileHdl *pFileHdl = static_cast<F_FileHdl *>(pHdl);
  FakeIOBuffer mismatch(4096);
  char other[8];
  TKUINT uiDone = 5;
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pFileHdl->lowLevelRead(0, 4, other, &mismatch, &uiDone));
  EXPECT_EQ(0u, uiDone);
  // Completing the buffer with the error lets anyone waiting on it go on.
  EXPECT_TRUE(mismatch.isComplete());
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, mismatch.getCompletionCode());

  // A raw read into a buffer marks it pending and completes it.
  FakeIOBuffer rawBuf(4096);
  // Unlike read, the raw call takes a buffer on a plain handle. Without a data pointer it reads
  // into the buffer's own memory.
  EXPECT_EQ(TK_OK, pFileHdl->lowLevelRead(0, 8, nullptr, &rawBuf, &uiDone));
  EXPECT_EQ(8u, uiDone);
  EXPECT_EQ(1u, rawBuf.m_uiPendings);
  EXPECT_EQ(TK_OK, rawBuf.getCompletionCode());
  // Compared from the second byte, because the short write above has overwritten the first one.
  EXPECT_EQ(0, memcmp(rawBuf.getBufferPtr() + 1, "bWXYZgh", 7));
  pHdl->Release();
}

TEST(FileKernel, VersionTextParsing) {
  // Numbers are taken after the word "version" and separated by dots. One that is missing counts
  // as 0, so "3.1-rc2" has revision 0 and ".5.6" has major 0. A very long number keeps its first
  // seven digits, and the rest are skipped so that the minor is still found.
  struct {
    const char *pszText;
    TKUINT uiMajor, uiMinor, uiRevision;
  } cases[] = {
      {"Linux version 6.18.44-fc-v1607 (gcc) #1 SMP", 6, 18, 44},
      {"Linux version 2.6.4 (root@host)", 2, 6, 4},
      {"Linux version 2.6.5", 2, 6, 5},
      {"Linux version 3", 3, 0, 0},
      {"Linux version 3.1-rc2", 3, 1, 0},
      {"Linux version .5.6", 0, 5, 6},
      {"Linux kernel without the word", 0, 0, 0},
      {"", 0, 0, 0},
      {"Linux version 99999999999999999999999.1.2", 9999999, 1, 2},
  };
  for (const auto &c : cases) {
    // Preset to 7 so that the zeros expected for unusable text must have been stored by the
    // parser.
    TKUINT uiMajor = 7, uiMinor = 7, uiRevision = 7;
    f_parseLinuxKernelVersion(c.pszText, &uiMajor, &uiMinor, &uiRevision);
    EXPECT_EQ(c.uiMajor, uiMajor) << c.pszText;
    EXPECT_EQ(c.uiMinor, uiMinor) << c.pszText;
    EXPECT_EQ(c.uiRevision, uiRevision) << c.pszText;
  }
  // Outputs are optional.
  f_parseLinuxKernelVersion("Linux version 5.4.3", nullptr, nullptr, nullptr);
  TKUINT uiMinor = 0;
  f_parseLinuxKernelVersion("Linux version 5.4.3", nullptr, &uiMinor, nullptr);
  EXPECT_EQ(4u, uiMinor);
}

TEST_F(FileHdlTest, VersionFilesAndTheMaximumFileSize) {
  ASSERT_TRUE(writeRaw(p("v264"), "Linux version 2.6.4-generic (builder) #1\n"));
  // The 90 filler bytes push the version text out of the part that is read, so it counts as not
  // found.
  ASSERT_TRUE(writeRaw(p("long"), std::string(90, 'x') + "Linux version 5.1.1\n"));
  TKUINT uiMajor, uiMinor, uiRevision;
  f_readLinuxKernelVersion(p("v264").c_str(), &uiMajor, &uiMinor, &uiRevision);
  EXPECT_EQ(2u, uiMajor);
  EXPECT_EQ(6u, uiMinor);
  EXPECT_EQ(4u, uiRevision);
  // Only the first 80 bytes are read.
  f_readLinuxKernelVersion(p("long").c_str(), &uiMajor, &uiMinor, &uiRevision);
  EXPECT_EQ(0u, uiMajor);
  f_readLinuxKernelVersion(p("missing").c_str(), &uiMajor, &uiMinor, &uiRevision);
  // A file that cannot be opened gives 0.0.0 and no error.
  EXPECT_EQ(0u, uiMajor);
  EXPECT_EQ(0u, uiMinor);
  EXPECT_EQ(0u, uiRevision);

  // The limit changes at 2.4, with the major compared first: 1.9 is below it in spite of its
  // higher minor, and 6.1 above it in spite of its lower one.
  struct {
    TKUINT uiMajor, uiMinor;
    TKUINT64 ui64Max;
  } cases[] = {
      {2, 3, 0x7FF00000ULL},
      {2, 4, 0xFFFC0000ULL},
      {1, 9, 0x7FF00000ULL},
      {6, 1, 0xFFFC0000ULL},
  };
  for (const auto &c : cases) {
    gv_uiLinuxMajorVer = c.uiMajor;
    gv_uiLinuxMinorVer = c.uiMinor;
    EXPECT_EQ(c.ui64Max, f_getLinuxMaxFileSize()) << c.uiMajor << "." << c.uiMinor;
  }
  // The stored version is what later calls see.
  gv_uiLinuxMajorVer = 4;
  gv_uiLinuxMinorVer = 9;
  gv_uiLinuxRevision = 1;
  // The middle output is left out, as each one is optional.
  f_getLinuxKernelVersion(&uiMajor, nullptr, &uiRevision);
  EXPECT_EQ(4u, uiMajor);
  EXPECT_EQ(1u, uiRevision);
}

TEST_F(FileHdlTest, WorkingDirectoryAndSmallHelpers) {
  // The working directory belongs to the whole process, so it is saved here and set back once the
  // checks are done.
  char szSaved[256];
  ASSERT_EQ(TK_OK, f_getcwd(szSaved));
  ASSERT_EQ(TK_OK, f_chdir(m_dir.path().c_str()));
  char szNow[256];
  ASSERT_EQ(TK_OK, f_getcwd(szNow));
  char szReal[4096];
  // getcwd gives a path without symbolic links, so the scratch path has to be resolved before the
  // two can be compared.
  ASSERT_NE(nullptr, realpath(m_dir.path().c_str(), szReal));
  EXPECT_STREQ(szReal, szNow);
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, f_chdir(p("missing").c_str()));
  ASSERT_EQ(TK_OK, f_chdir(szSaved));

  f_yieldCPU();
  volatile TKUINT32 ui32 = 5;
  // The exchange returns the old value, whereas the add below returns the new one.
  EXPECT_EQ(5u, posix_atomic_xchg_32(&ui32, 9));
  EXPECT_EQ(9u, ui32);
  EXPECT_EQ(12u, posix_atomic_add_32(&ui32, 3));
  // Adding 0xFFFFFFF6 is subtracting 10 modulo 2 to the 32nd: 12 becomes 2.
  EXPECT_EQ(2u, posix_atomic_add_32(&ui32, 0xFFFFFFF6u));
}

} // namespace

namespace {

TEST_F(FileHdlTest, ACrashPointStopsEveryLaterWrite) {
  IF_FileHdl *pHdl = create("log");
  ASSERT_NE(nullptr, pHdl);
  // Lets two writes through and fails all that follow. With an errno of 0 the failure shows up as
  // a full disk.
  f_fileSetCrashPoint(2, 0);
  EXPECT_EQ(TK_OK, pHdl->write(0, 4, "one ", nullptr));
  EXPECT_EQ(TK_OK, pHdl->write(4, 4, "two ", nullptr));
  // Repeated to show that the failure stays, where the faults of the other tests fire once.
  for (int i = 0; i < 3; i++) {
    TKUINT uiDone = 9;
    EXPECT_EQ(TK_ERR_DISK_FULL, pHdl->write(8, 6, "three ", &uiDone));
    EXPECT_EQ(0u, uiDone);
  }
  // Extension writes are refused too; reads still work.
  EXPECT_EQ(TK_ERR_DISK_FULL, pHdl->extendFile(4096));
  char buf[8];
  EXPECT_EQ(TK_OK, pHdl->read(0, 8, buf, nullptr));
  pHdl->Release();
  // The length of 4096 was set before the zero writes were refused, so the file has grown although
  // the extension failed. The part without data reads as zeros.
  EXPECT_EQ(std::string("one two ") + std::string(4096 - 8, '\0'), readRaw(p("log")));

  // Another errno, and the reset lifts it.
  pHdl = create("log2");
  ASSERT_NE(nullptr, pHdl);
  // With no writes allowed, the very first one fails, here with the errno given.
  f_fileSetCrashPoint(0, EBADF);
  EXPECT_EQ(TK_ERR_WRITE_FAILED, pHdl->write(0, 1, "x", nullptr));
  f_fileSysCallsReset();
  EXPECT_EQ(TK_OK, pHdl->write(0, 1, "x", nullptr));
  pHdl->Release();
}

} // namespace
