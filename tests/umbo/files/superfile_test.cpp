// The super file handle over a fake client: numbered files in a scratch
// directory, small blocks and a small maximum file size.
#include "support/async_io_fixture.h"
#include "support/recording_log.h"

#include <errno.h>

#include <string>

using umbo_test::AsyncFileTest;
using umbo_test::exists;
using umbo_test::openFdCount;
using umbo_test::readRaw;
using umbo_test::ScratchDir;
using umbo_test::writeRaw;

namespace {

// The block size must stay a multiple of 4096. addr() keeps the file number in the low 12 bits, so
// an offset with any of those bits set would change the number.
const TKUINT kBlock = 4096;
// Four blocks, or 16384 bytes, so that a few writes fill a file and a range of addresses soon
// spans several files.
const TKUINT kMaxFileSize = 4 * kBlock;
const TKUINT kOpen = TK_OPEN_READ_WRITE | TK_OPEN_SHARED_USE;         // 0x42
const TKUINT kCreate = kOpen | TK_OPEN_EXCLUSIVE | TK_OPEN_MAKE_DIRS; // 0x4E

// Addresses as the storage layer forms them: the file number in the low 12
// bits, the byte offset above.
TKUINT32 addr(TKUINT uiFile, TKUINT uiOffset) {
  // The two parts never overlap: file 3 at offset 0x2000 becomes 0x2003, which getFileNumber and
  // getFileOffset split again into 3 and 0x2000.
  return (TKUINT32)(uiOffset | uiFile);
}

class FakeClient : public IF_SuperFileClient {
public:
  explicit FakeClient(const std::string &dir) : m_dir(dir) {}
  TKUINT getFileNumber(TKUINT32 ui32BlockAddr) override { return ui32BlockAddr & 0xFFF; }
  TKUINT getFileOffset(TKUINT32 ui32BlockAddr) override { return ui32BlockAddr & 0xFFFFF000; }
  TKUINT32 getBlockAddress(TKUINT uiFileNumber, TKUINT uiFileOffset) override {
    // Adding gives the same result as the OR in addr() as long as the offset is a multiple of 4096
    // and the number is below 4096.
    return (TKUINT32)(uiFileNumber + uiFileOffset);
  }
  RCODE getFilePath(TKUINT uiFileNumber, char *pszPath) override {
    // The caller's buffer must hold 256 bytes, as szPath does below. A longer path would be cut
    // without an error, since the result is always TK_OK.
    snprintf(pszPath, 256, "%s", path(uiFileNumber).c_str());
    return TK_OK;
  }
  // This is the size to which allocateBlocks fills the files before the last one. It is separate
  // from the super file handle's own maximum, which starts at f_getMaxFileSize().
  TKUINT getMaxFileSize(void) override { return kMaxFileSize; }

  std::string path(TKUINT uiFileNumber) const {
    return m_dir + "/set." + std::to_string(uiFileNumber);
  }

private:
  std::string m_dir;
};

class SuperFileTest : public AsyncFileTest {
protected:
  void SetUp() override {
    // The base class goes first, because the scratch directory and the file system used below come
    // from it.
    AsyncFileTest::SetUp();
    m_pClient = new FakeClient(m_dir.path());
    ASSERT_EQ(TK_OK, m_pFs->allocFileHandleCache(16, 120, &m_pCache));
    m_pSuper = new F_SuperFileHdl;
    ASSERT_EQ(TK_OK, m_pSuper->setup(m_pClient, m_pCache, kOpen, kCreate));
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, so any of the three may still be null.
    // The handle is released before the cache and the client it works with, because its
    // destruction can still sync files.
    if (m_pSuper) {
      m_pSuper->Release();
    }
    if (m_pCache) {
      m_pCache->Release();
    }
    if (m_pClient) {
      m_pClient->Release();
    }
    AsyncFileTest::TearDown();
  }

  std::string file(TKUINT uiFileNumber) const { return m_pClient->path(uiFileNumber); }
  int fds(TKUINT uiFileNumber) const { return openFdCount(file(uiFileNumber)); }
  // Asks the file system and not the super file handle, so the sizes are checked independently of
  // the code under test. A failed query is recorded and gives 0.
  TKUINT64 size(TKUINT uiFileNumber) {
    TKUINT64 ui64Size = 0;
    EXPECT_EQ(TK_OK, m_pFs->getFileSize(file(uiFileNumber).c_str(), &ui64Size));
    return ui64Size;
  }
  RCODE writeBlock(TKUINT uiFile, TKUINT uiOffset, char cFill) {
    const std::string data(kBlock, cFill);
    TKUINT uiDone = 0;
    return m_pSuper->writeBlock(addr(uiFile, uiOffset), kBlock, data.data(), &uiDone);
  }

  FakeClient *m_pClient = nullptr;
  IF_FileHdlCache *m_pCache = nullptr;
  F_SuperFileHdl *m_pSuper = nullptr;
};

TEST_F(SuperFileTest, WritesCreateMissingFilesAndReadsOfThemFail) {
  // File 2 does not exist yet and the write starts one block in. The skipped first block reads
  // back as zeros.
  ASSERT_EQ(TK_OK, writeBlock(2, kBlock, 'w'));
  EXPECT_EQ(std::string(kBlock, '\0') + std::string(kBlock, 'w'), readRaw(file(2)));

  char buf[kBlock];
  TKUINT uiRead = 0;
  ASSERT_EQ(TK_OK, m_pSuper->readBlock(addr(2, kBlock), kBlock, buf, &uiRead));
  EXPECT_EQ(std::string(kBlock, 'w'), std::string(buf, kBlock));
  // Only writes create files. A read of a missing one fails, sets the count to 0 and leaves
  // nothing behind.
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, m_pSuper->readBlock(addr(5, 0), kBlock, buf, &uiRead));
  EXPECT_EQ(0u, uiRead);
  EXPECT_FALSE(exists(file(5)));

  // Starts at 7 so that the check for 0 proves that the failing call sets the output.
  TKUINT64 ui64Size = 7;
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, m_pSuper->getFileSize(5, &ui64Size));
  EXPECT_EQ(0u, ui64Size);
  ASSERT_EQ(TK_OK, m_pSuper->getFileSize(2, &ui64Size));
  EXPECT_EQ(2u * kBlock, ui64Size);
  char szPath[256];
  // File 3 was never created: a path can be asked for without the file being there.
  ASSERT_EQ(TK_OK, m_pSuper->getFilePath(3, szPath));
  EXPECT_EQ(file(3), szPath);

  // Through an I/O buffer.
  IF_IOBuffer *pBuf = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->allocIOBuffer(kBlock, &pBuf));
  memset(pBuf->getBufferPtr(), 'i', kBlock);
  ASSERT_EQ(TK_OK, m_pSuper->writeBlock(addr(4, 0), kBlock, pBuf));
  EXPECT_TRUE(pBuf->isComplete());
  EXPECT_EQ(std::string(kBlock, 'i'), readRaw(file(4)));
  pBuf->Release();
}

TEST_F(SuperFileTest, OnlyOneBlockFileStaysOpenBesideTheControlFile) {
  ASSERT_EQ(TK_OK, writeBlock(0, 0, '0'));
  ASSERT_EQ(TK_OK, writeBlock(1, 0, '1'));
  ASSERT_EQ(TK_OK, writeBlock(2, 0, '2'));
  // Starts the rounds with no descriptor open, so the counts below come from the reads alone.
  ASSERT_EQ(TK_OK, m_pSuper->releaseFiles());
  EXPECT_EQ(0, fds(0) + fds(1) + fds(2));

  char buf[kBlock];
  TKUINT uiRead = 0;
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(TK_OK, m_pSuper->readBlock(addr(0, 0), kBlock, buf, &uiRead));
    ASSERT_EQ(TK_OK, m_pSuper->readBlock(addr(1, 0), kBlock, buf, &uiRead));
    EXPECT_EQ('1', buf[0]);
    // Without this call a handle given back to the cache could still be open, and the counts would
    // not tell what the super file handle itself holds. It holds file 0 and the block file used
    // last.
    m_pCache->closeUnusedFiles(0); // what the super file handle let go closes
    EXPECT_EQ(1, fds(0));
    EXPECT_EQ(1, fds(1));
    EXPECT_EQ(0, fds(2));
    // Reading file 2 takes the place of file 1 but not of file 0, which stays open through all
    // rounds.
    ASSERT_EQ(TK_OK, m_pSuper->readBlock(addr(2, 0), kBlock, buf, &uiRead));
    EXPECT_EQ('2', buf[0]);
    m_pCache->closeUnusedFiles(0);
    EXPECT_EQ(1, fds(0));
    EXPECT_EQ(0, fds(1));
    EXPECT_EQ(1, fds(2));
  }
  ASSERT_EQ(TK_OK, m_pSuper->releaseFiles());
  EXPECT_EQ(0, fds(0) + fds(1) + fds(2));
}

TEST_F(SuperFileTest, TruncationCutsOneFileAndEmptiesTheFollowingOnes) {
  for (TKUINT uiFile = 1; uiFile <= 5; uiFile++) {
    for (TKUINT uiOffset = 0; uiOffset < kMaxFileSize; uiOffset += kBlock) {
      ASSERT_EQ(TK_OK, writeBlock(uiFile, uiOffset, (char)('0' + uiFile)));
    }
  }
  // File 6 is left out on purpose, so that the gap separates this file from the five full ones.
  ASSERT_TRUE(writeRaw(file(7), "beyond the gap"));

  // The address names file 3 at two blocks. That file is cut to 8192 bytes, files 4 and 5 are
  // emptied but not deleted, and the walk stops at the missing file 6, so file 7 keeps its
  // content.
  ASSERT_EQ(TK_OK, m_pSuper->truncateFile(addr(3, 2 * kBlock)));
  EXPECT_EQ(kMaxFileSize, size(1));
  EXPECT_EQ(kMaxFileSize, size(2));
  EXPECT_EQ(2u * kBlock, size(3));
  EXPECT_EQ(0u, size(4));
  EXPECT_EQ(0u, size(5));
  EXPECT_FALSE(exists(file(6)));
  EXPECT_EQ("beyond the gap", readRaw(file(7)));

  ASSERT_EQ(TK_OK, m_pSuper->truncateFile(2, kBlock));
  EXPECT_EQ(kBlock, size(2));
  // The form with a file number reports a missing file, where the walk by address takes one as its
  // end.
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, m_pSuper->truncateFile(6, 0));

  // Both bounds are included, and a gap does not stop this form: it goes on past file 6 and
  // empties file 7.
  m_pSuper->truncateFiles(1, 7); // file 6 is missing: skipped
  EXPECT_EQ(0u, size(1));
  EXPECT_EQ(0u, size(7));
  EXPECT_FALSE(exists(file(6)));
}

TEST_F(SuperFileTest, CreateEmptiesAnExistingFileAndNeedsCreateFlags) {
  ASSERT_EQ(TK_OK, writeBlock(1, 0, 'x'));
  IF_FileHdl *pHdl = nullptr;
  // Existing content is discarded even though the create flags contain TK_OPEN_EXCLUSIVE. The
  // handle returned carries a reference that the caller must release.
  ASSERT_EQ(TK_OK, m_pSuper->createFile(1, &pHdl));
  EXPECT_EQ(0u, size(1));
  pHdl->Release();
  // The handle output is optional. With null the file is still created.
  ASSERT_EQ(TK_OK, m_pSuper->createFile(3, nullptr));
  EXPECT_TRUE(exists(file(3)));

  F_SuperFileHdl *pReadOnly = new F_SuperFileHdl;
  // Create flags of 0 take away only the right to create. The open flags still allow writing,
  // which is why file 3, made above, can be written at the end.
  ASSERT_EQ(TK_OK, pReadOnly->setup(m_pClient, m_pCache, kOpen, 0));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pReadOnly->createFile(4, nullptr));
  const std::string data(kBlock, 'r');
  TKUINT uiDone = 9;
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pReadOnly->writeBlock(addr(4, 0), kBlock, data.data(), &uiDone));
  EXPECT_EQ(0u, uiDone);
  EXPECT_FALSE(exists(file(4)));
  // The buffer form completes the buffer with the failure.
  IF_IOBuffer *pBuf = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->allocIOBuffer(kBlock, &pBuf));
  // The failure arrives twice, as the return value and in the buffer, so code that only looks at
  // the buffer learns of it too.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pReadOnly->writeBlock(addr(4, 0), kBlock, pBuf));
  EXPECT_TRUE(pBuf->isComplete());
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pBuf->getCompletionCode());
  pBuf->Release();
  // Existing files can still be written.
  ASSERT_EQ(TK_OK, pReadOnly->writeBlock(addr(3, 0), kBlock, data.data(), &uiDone));
  pReadOnly->Release();
}

TEST_F(SuperFileTest, AllocateBlocksGrowsEarlierFilesToTheMaximumAndTheLastToItsOffset) {
  ASSERT_EQ(TK_OK, writeBlock(1, 0, 'a'));
  // The end address is exclusive: file 3 at 2 * kBlock means that file 3 becomes two blocks long.
  // Files 1 and 2 come before it and are filled to 16384 bytes each.
  ASSERT_EQ(TK_OK, m_pSuper->allocateBlocks(addr(1, kBlock), addr(3, 2 * kBlock)));
  EXPECT_EQ(kMaxFileSize, size(1));
  EXPECT_EQ(kMaxFileSize, size(2));
  EXPECT_EQ(2u * kBlock, size(3));
  // Growing a file keeps its first block. The space added to file 2 reads as zeros.
  EXPECT_EQ(std::string(kBlock, 'a'), readRaw(file(1)).substr(0, kBlock));
  EXPECT_EQ(std::string(kMaxFileSize, '\0'), readRaw(file(2)));

  // A first file above the last does nothing.
  ASSERT_EQ(TK_OK, m_pSuper->allocateBlocks(addr(5, 0), addr(4, kBlock)));
  EXPECT_FALSE(exists(file(4)));
  EXPECT_FALSE(exists(file(5)));
}

TEST_F(SuperFileTest, AFlushFailureOfAReplacedBlockFileReachesTheNextFlush) {
  // Installed before the file is opened, so that the seam knows its
  // descriptor.
  const std::string file1 = file(1);
  F_FileFault fault = f_fileFaultInit(FSC_FDATASYNC);
  // The fault is given a bare pointer, so file1 must stay alive and unchanged while the fault is
  // in use.
  fault.pszPathPrefix = file1.c_str();
  fault.iErrno = EROFS;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  ASSERT_EQ(TK_OK, writeBlock(1, 0, 'd'));

  // Writing file 2 replaces file 1's handle; its sync fails unseen.
  ASSERT_EQ(TK_OK, writeBlock(2, 0, 'e'));
  EXPECT_EQ(1u, f_fileFaultFired(FSC_FDATASYNC));
  // The failure happened inside a write that returned TK_OK, so it is kept for the next flush. It
  // is handed out once, and the second flush succeeds.
  EXPECT_EQ(TK_ERR_FLUSH_FAILED, m_pSuper->flush());
  EXPECT_EQ(TK_OK, m_pSuper->flush());

  // The same through releaseFiles.
  ASSERT_EQ(TK_OK, writeBlock(1, kBlock, 'f'));
  fault.uiNth = 1;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  ASSERT_EQ(TK_OK, writeBlock(2, kBlock, 'g'));
  // releaseFiles also hands out the kept failure once, and closes the files all the same.
  EXPECT_EQ(TK_ERR_FLUSH_FAILED, m_pSuper->releaseFiles());
  EXPECT_EQ(TK_OK, m_pSuper->releaseFiles());
  EXPECT_EQ(0, fds(1) + fds(2));

  // A failing flush of a cached handle is returned at once.
  ASSERT_EQ(TK_OK, writeBlock(0, 0, 'h'));
  const std::string file0 = file(0);
  fault.pszPathPrefix = file0.c_str();
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  EXPECT_EQ(TK_ERR_FLUSH_FAILED, m_pSuper->flush());
  EXPECT_EQ(TK_OK, m_pSuper->flush()); // still dirty, synced now
}

TEST_F(SuperFileTest, FailuresAtDestructionAreLogged) {
  RecordingLogger *pLogger = new RecordingLogger;
  f_setLoggerClient(pLogger);

  // A handle of its own, so that the test decides when it is destroyed and can look at the log
  // afterwards.
  F_SuperFileHdl *pSuper = new F_SuperFileHdl;
  ASSERT_EQ(TK_OK, pSuper->setup(m_pClient, m_pCache, kOpen, kCreate));
  const std::string file1 = file(1);
  F_FileFault fault = f_fileFaultInit(FSC_FDATASYNC);
  fault.pszPathPrefix = file1.c_str();
  fault.iErrno = EROFS;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  const std::string data(kBlock, 'l');
  ASSERT_EQ(TK_OK, pSuper->writeBlock(addr(1, 0), kBlock, data.data(), nullptr));
  // Dropping the last reference syncs file 1, which fails. A destructor has no caller to return
  // the code to, so the log is the only place where it can appear.
  pSuper->Release();

  ASSERT_EQ(1u, pLogger->messages.size());
  EXPECT_NE(std::string::npos, pLogger->messages[0]->text().find("0xC217"));
  // The logger is taken out of use before the test gives up its reference, so nothing is sent to
  // it afterwards.
  f_setLoggerClient(nullptr);
  pLogger->Release();
}

TEST_F(SuperFileTest, WithoutACacheItMakesItsOwnAndDirectFilesGrowAhead) {
  ScratchDir shm("/dev/shm");
  ASSERT_TRUE(shm.ok());
  FakeClient *pClient = new FakeClient(shm.path());
  f_fileSetSimulatedDirect(true);
  F_SuperFileHdl *pSuper = new F_SuperFileHdl;
  ASSERT_EQ(TK_OK,
            pSuper->setup(pClient, nullptr, kOpen | TK_OPEN_DIRECT, kCreate | TK_OPEN_DIRECT));
  EXPECT_FALSE(pSuper->canDoDirectIO()); // no file 0 yet
  const std::string data(kBlock, 'z');
  // Only 4096 bytes are written, yet the size checked next is the full extension: with direct I/O
  // the file grows ahead of its data, so its length does not tell how much was written.
  ASSERT_EQ(TK_OK, pSuper->writeBlock(addr(1, 0), kBlock, data.data(), nullptr));
  TKUINT64 ui64Size = 0;
  ASSERT_EQ(TK_OK, pSuper->getFileSize(1, &ui64Size));
  EXPECT_EQ(0x800000u, ui64Size); // pre-extended by 8 MiB
  ASSERT_EQ(TK_OK, pSuper->writeBlock(addr(0, 0), kBlock, data.data(), nullptr));
  // The answer changed from false to true once file 0 was written, although file 1 had been open
  // for direct I/O before.
  EXPECT_TRUE(pSuper->canDoDirectIO());
  EXPECT_TRUE(pSuper->canDoAsync());
  ASSERT_EQ(TK_OK, pSuper->releaseFiles());
  EXPECT_EQ(0, openFdCount(pClient->path(1)));
  pSuper->Release();
  pClient->Release();
}

TEST_F(SuperFileTest, ExtendSizeAndMaximumReachEveryFileBeforeItsWrite) {
  ScratchDir shm("/dev/shm");
  ASSERT_TRUE(shm.ok());
  FakeClient *pClient = new FakeClient(shm.path());
  f_fileSetSimulatedDirect(true);
  F_SuperFileHdl *pSuper = new F_SuperFileHdl;
  ASSERT_EQ(TK_OK,
            pSuper->setup(pClient, m_pCache, kOpen | TK_OPEN_DIRECT, kCreate | TK_OPEN_DIRECT));
  // Both values have defaults straight after setup, before either setter is called.
  EXPECT_EQ(0x800000u, pSuper->getExtendSize());
  EXPECT_EQ(f_getMaxFileSize(), pSuper->getMaxFileSize());
  ASSERT_NE(0u, pSuper->getMaxFileSize());

  const std::string data(kBlock, 'e');
  auto sizeOf = [&](TKUINT uiFile) {
    TKUINT64 ui64Size = 0;
    EXPECT_EQ(TK_OK, pSuper->getFileSize(uiFile, &ui64Size));
    return ui64Size;
  };
  // An assertion that fails in here leaves only the lambda, so the loop below goes on and reports
  // the size mismatch as well.
  auto write = [&](TKUINT uiFile, TKUINT uiBlock) {
    ASSERT_EQ(TK_OK,
              pSuper->writeBlock(addr(uiFile, uiBlock * kBlock), kBlock, data.data(), nullptr));
  };
  // Files 1 and 2 alternate, so each write gets its file's handle afresh and
  // must be handed the values set since that handle last wrote.
  struct Step {
    TKUINT64 ui64Extend; // 0: no growth ahead
    TKUINT64 ui64Max;
    TKUINT uiFile;
    TKUINT uiBlock;
    TKUINT64 ui64SizeAfter; // in blocks
  };
  // Sizes are in blocks. File 2 grows from 3 to 3 + 4 = 7, and then to 8 instead of 7 + 4 = 11
  // because of the maximum. File 1, at 6 after the third step, stops at 8 in the same way, and its
  // write of block 9 ends at 10 without anything added.
  const Step steps[] = {
      {3 * kBlock, 64 * kBlock, 1, 0, 3}, {3 * kBlock, 64 * kBlock, 2, 0, 3},
      {0, 64 * kBlock, 1, 5, 6}, // no growth ahead: the write's own end
      {4 * kBlock, 8 * kBlock, 2, 3, 7},  {4 * kBlock, 8 * kBlock, 2, 7, 8},
      {4 * kBlock, 8 * kBlock, 1, 6, 8},  // growth stops at the maximum
      {4 * kBlock, 8 * kBlock, 1, 9, 10}, // past the maximum only the write grows it
  };
  for (const Step &step : steps) {
    // Both values are set on the super file handle before each write, while the file's own handle
    // may have been opened under earlier ones.
    pSuper->setExtendSize(step.ui64Extend);
    pSuper->setMaxFileSize(step.ui64Max);
    write(step.uiFile, step.uiBlock);
    EXPECT_EQ(step.ui64SizeAfter * kBlock, sizeOf(step.uiFile))
        << "file " << step.uiFile << " block " << step.uiBlock;
  }
  ASSERT_EQ(TK_OK, pSuper->releaseFiles());
  pSuper->Release();
  pClient->Release();
}

} // namespace
