// Whole-file operations of the file system object: unique files, copying,
// renaming, deleting, directory removal and the small file helpers.
#include "support/toolkit_env.h"
#include "support/umbo_file_fixture.h"

#include <errno.h>

using umbo_test::exists;
using umbo_test::FileTest;
using umbo_test::readRaw;
using umbo_test::ScratchDir;
using umbo_test::writeRaw;

namespace {

// Exercises the file system object behind m_pFs against real files in a scratch directory, with
// raw helpers planting the input and reading back the outcome. A test usually checks three things
// together: the returned code, the out-parameters and what is left on disk. Failures and races
// come from fault entries added before the operation, or from a replaced function in
// gv_fileSysCalls, so they strike at a chosen system call. The unique-name test freezes the clock,
// and the teardown releases it before the base fixture cleans up.
class FileSysTest : public FileTest {
protected:
  void TearDown() override {
    // The teardown also runs after a fatal assertion has cut a test short, so a frozen time cannot
    // leak into the next test. For tests that set no time it runs all the same.
    f_timeClearNow();
    FileTest::TearDown();
  }
};

TEST_F(FileSysTest, UniqueFilesGetDistinctNamesAndSkipTakenOnes) {
  // The clock takes microseconds and the name uses whole seconds in hexadecimal, so 0x5A123456
  // seconds gives the stem 5a123456. Without a fixed time the exact names below could not be
  // predicted.
  f_timeSetNow((TKINT64)0x5A123456 * 1000000);

  char szFirst[256], szSecond[256];
  // The buffer is both input and output: it goes in holding the directory and comes back holding
  // the full path of the new file. It therefore needs spare room, and each call needs its own copy
  // of the directory.
  strcpy(szFirst, m_dir.path().c_str());
  strcpy(szSecond, m_dir.path().c_str());
  IF_FileHdl *pFirst = nullptr;
  IF_FileHdl *pSecond = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->createUniqueFile(szFirst, "tmp", TK_OPEN_READ_WRITE, &pFirst));
  ASSERT_EQ(TK_OK, m_pFs->createUniqueFile(szSecond, "tmp", TK_OPEN_READ_WRITE, &pSecond));
  // Both calls ask at the same frozen second, so only the search for a free name can tell the two
  // files apart.
  EXPECT_STRNE(szFirst, szSecond);
  EXPECT_EQ(p("5a123456.tmp"), szFirst);
  EXPECT_TRUE(exists(szFirst));
  EXPECT_TRUE(exists(szSecond));
  pFirst->Release();
  pSecond->Release();

  // The next candidates exist already: the following free one is used, and
  // the taken files keep their contents.
  ScratchDir other;
  // The stems 56, 57 and 58 at the end of the name are taken, so the fourth candidate, ending in
  // 59, is the first that can be created.
  ASSERT_TRUE(writeRaw(other / "5a123456.tmp", "one"));
  ASSERT_TRUE(writeRaw(other / "5a123457.tmp", "two"));
  ASSERT_TRUE(writeRaw(other / "5a123458.tmp", "three"));
  char szDir[256];
  // Trailing blanks are dropped and the separator added.
  strcpy(szDir, (other.path() + "  ").c_str());
  IF_FileHdl *pHdl = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->createUniqueFile(szDir, "tmp", TK_OPEN_READ_WRITE, &pHdl));
  EXPECT_EQ(other / "5a123459.tmp", szDir);
  pHdl->Release();
  EXPECT_EQ("two", readRaw(other / "5a123457.tmp"));

  // Eleven taken names exhaust the tries.
  ScratchDir full;
  // The hexadecimal endings run from 0x56 + 0 = 56 to 0x56 + 10 = 60, which is one unbroken row of
  // eleven candidates starting at the frozen second.
  for (int i = 0; i < 11; i++) {
    char szName[32];
    snprintf(szName, sizeof(szName), "5a1234%02x.tmp", 0x56 + i);
    ASSERT_TRUE(writeRaw(full / szName, "x"));
  }
  strcpy(szDir, full.path().c_str());
  // The variable still holds the address of the handle released above. Clearing it lets the check
  // below show that a failed call hands out no handle.
  pHdl = nullptr;
  EXPECT_EQ(TK_ERR_CREATE_FAILED, m_pFs->createUniqueFile(szDir, "tmp", 0, &pHdl));
  EXPECT_EQ(nullptr, pHdl);
}

TEST_F(FileSysTest, CopyFileRespectsTheOverwriteFlag) {
  std::string big(200000, 0);
  // The bytes run 3, 10, 17 and so on, and repeat only after 256 steps. A piece of the copy
  // shifted by anything but a multiple of 256 bytes therefore compares unequal.
  for (size_t i = 0; i < big.size(); i++) {
    big[i] = (char)(i * 7 + 3);
  }
  ASSERT_TRUE(writeRaw(p("src"), big));
  ASSERT_TRUE(writeRaw(p("dst"), "keep me"));

  // A nonzero start proves that the refused copy itself sets the count to 0.
  TKUINT64 ui64Copied = 99;
  EXPECT_EQ(TK_ERR_ACCESS_DENIED,
            m_pFs->copyFile(p("src").c_str(), p("dst").c_str(), false, &ui64Copied));
  EXPECT_EQ(0u, ui64Copied);
  EXPECT_EQ("keep me", readRaw(p("dst")));

  EXPECT_EQ(TK_OK, m_pFs->copyFile(p("src").c_str(), p("dst").c_str(), true, &ui64Copied));
  EXPECT_EQ(big.size(), ui64Copied);
  EXPECT_EQ(big, readRaw(p("dst")));

  // The same flag that refused the copy above is no obstacle here, because nothing exists under
  // the new name.
  EXPECT_EQ(TK_OK, m_pFs->copyFile(p("src").c_str(), p("new").c_str(), false, &ui64Copied));
  EXPECT_EQ(big, readRaw(p("new")));

  // A missing source creates nothing.
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND,
            m_pFs->copyFile(p("nosrc").c_str(), p("none").c_str(), false, &ui64Copied));
  EXPECT_FALSE(exists(p("none")));
}

// Tells createFileHook which file to make and what to put in it. The fault holds only a pointer to
// this object, so it has to outlive the operation under test.
struct CreateInRace {
  std::string path;
  std::string data;
};

// Runs when the system call named by the fault is reached, which places the race at a fixed point
// instead of leaving it to timing. The second argument is ignored, since the path comes from the
// CreateInRace.
void createFileHook(void *pvArg, const char *) {
  CreateInRace *pRace = (CreateInRace *)pvArg;
  writeRaw(pRace->path, pRace->data);
}

// The destination is missing when the copy begins and is there once it is opened. A copy that
// relied on an earlier existence check would overwrite it, and one that cleaned up carelessly
// after the refusal would delete a file it had not made.
TEST_F(FileSysTest, CopyFileKeepsADestinationThatAppearsMeanwhile) {
  ASSERT_TRUE(writeRaw(p("src"), "source"));
  CreateInRace race{p("dst"), "raced in"};
  F_FileFault fault = f_fileFaultInit(FSC_OPEN);
  // The fault stores a bare character pointer, so the string needs a name of its own. The buffer
  // of a temporary p("dst") would be gone at the end of the statement.
  const std::string dst = p("dst");
  // The prefix limits the fault to the destination, so opening the source does not trigger the
  // hook.
  fault.pszPathPrefix = dst.c_str();
  fault.fnHook = createFileHook;
  fault.pvHookArg = &race;
  ASSERT_EQ(0, f_fileFaultAdd(fault));

  TKUINT64 ui64Copied = 5;
  EXPECT_EQ(TK_ERR_ACCESS_DENIED,
            m_pFs->copyFile(p("src").c_str(), dst.c_str(), false, &ui64Copied));
  EXPECT_EQ(0u, ui64Copied);
  EXPECT_EQ("raced in", readRaw(dst));
}

// The counterpart of the race above: here the copy created the destination itself, so after a
// failed write it has to take the file away again and report 0 bytes.
TEST_F(FileSysTest, CopyFailureRemovesTheDestinationItMade) {
  ASSERT_TRUE(writeRaw(p("src"), std::string(3000, 's')));
  F_FileFault fault = f_fileFaultInit(FSC_PWRITE);
  const std::string dst = p("dst");
  fault.pszPathPrefix = dst.c_str();
  // EBADF on the write comes back as the general copy error, unlike a short write, which is
  // reported as a full disk.
  fault.iErrno = EBADF;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  TKUINT64 ui64Copied = 5;
  EXPECT_EQ(TK_ERR_COPY_FAILED, m_pFs->copyFile(p("src").c_str(), dst.c_str(), false, &ui64Copied));
  EXPECT_EQ(0u, ui64Copied);
  EXPECT_FALSE(exists(dst));
}

// One pair of handles serves all the calls. Each call names its offsets explicitly, so the
// positions left by the call before do not matter.
TEST_F(FileSysTest, CopyPartialFileReportsShortReadsAndFullDisks) {
  ASSERT_TRUE(writeRaw(p("src"), std::string(1000, 'a')));
  IF_FileHdl *pSrc = nullptr;
  IF_FileHdl *pDst = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->openFile(p("src").c_str(), TK_OPEN_READ_ONLY, &pSrc));
  ASSERT_EQ(TK_OK, m_pFs->createFile(p("dst").c_str(), TK_OPEN_READ_WRITE, &pDst));

  TKUINT64 ui64Copied = 0;
  // Offsets on both sides, and the handles end behind the bytes moved.
  EXPECT_EQ(TK_OK, m_pFs->copyPartialFile(pSrc, 100, 300, pDst, 10, &ui64Copied));
  // The source ends at 100 + 300 = 400 and the destination at 10 + 300 = 310.
  EXPECT_EQ(300u, ui64Copied);
  TKUINT64 ui64Pos;
  pSrc->tell(&ui64Pos);
  EXPECT_EQ(400u, ui64Pos);
  pDst->tell(&ui64Pos);
  EXPECT_EQ(310u, ui64Pos);

  // The source ends before the length: the bytes there are copied.
  EXPECT_EQ(TK_ERR_FILE_EOF, m_pFs->copyPartialFile(pSrc, 900, 300, pDst, 0, &ui64Copied));
  // The file has 1000 bytes, so from offset 900 only 100 of the 300 asked for exist. The caller
  // gets an error and a valid count together.
  EXPECT_EQ(100u, ui64Copied);

  // Nothing asked, nothing done.
  EXPECT_EQ(TK_OK, m_pFs->copyPartialFile(pSrc, 0, 0, pDst, 0, &ui64Copied));
  EXPECT_EQ(0u, ui64Copied);

  // A short write is a full disk, with the bytes that made it counted.
  F_FileFault shortWrite = f_fileFaultInit(FSC_PWRITE);
  // The write accepts 40 of the bytes offered. Those 40 are on disk, so they are counted although
  // the call fails.
  shortWrite.maxBytes = 40;
  ASSERT_EQ(0, f_fileFaultAdd(shortWrite));
  EXPECT_EQ(TK_ERR_DISK_FULL, m_pFs->copyPartialFile(pSrc, 0, 500, pDst, 0, &ui64Copied));
  EXPECT_EQ(40u, ui64Copied);

  F_FileFault badRead = f_fileFaultInit(FSC_PREAD);
  // A failing read stops the copy before anything is written, hence the count of 0.
  badRead.iErrno = EBADF;
  ASSERT_EQ(0, f_fileFaultAdd(badRead));
  EXPECT_EQ(TK_ERR_COPY_FAILED, m_pFs->copyPartialFile(pSrc, 0, 500, pDst, 0, &ui64Copied));
  EXPECT_EQ(0u, ui64Copied);

  pSrc->Release();
  pDst->Release();
}

// Covers a destination that exists from the start and one that turns up during the call. In both
// cases the two files have to keep their contents.
TEST_F(FileSysTest, RenameNeverReplacesAnExistingDestination) {
  ASSERT_TRUE(writeRaw(p("a"), "alpha"));
  ASSERT_TRUE(writeRaw(p("b"), "beta"));
  EXPECT_EQ(TK_ERR_RENAME_FAILED, m_pFs->renameFile(p("a").c_str(), p("b").c_str()));
  EXPECT_EQ("alpha", readRaw(p("a")));
  EXPECT_EQ("beta", readRaw(p("b")));

  EXPECT_EQ(TK_OK, m_pFs->renameFile(p("a").c_str(), p("c").c_str()));
  EXPECT_FALSE(exists(p("a")));
  EXPECT_EQ("alpha", readRaw(p("c")));

  // Directories rename too.
  ASSERT_EQ(0, mkdir(p("d1").c_str(), 0755));
  EXPECT_EQ(TK_OK, m_pFs->renameFile(p("d1").c_str(), p("d2").c_str()));
  EXPECT_TRUE(m_pFs->isDir(p("d2").c_str()));

  // The destination appears just before the rename: it survives.
  CreateInRace race{p("late"), "new file"};
  // The hook puts the file in place as the rename is reached, later than any check made
  // beforehand. The refusal therefore has to come from the rename step itself.
  F_FileFault fault = f_fileFaultInit(FSC_RENAME);
  fault.fnHook = createFileHook;
  fault.pvHookArg = &race;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  EXPECT_EQ(TK_ERR_RENAME_FAILED, m_pFs->renameFile(p("c").c_str(), p("late").c_str()));
  EXPECT_EQ("new file", readRaw(p("late")));
  EXPECT_EQ("alpha", readRaw(p("c")));
}

// Replaces the no-replace rename to show which of its errors lead to another way of renaming and
// which are final. Most calls go straight to renameSafe, because its codes can differ from those
// of renameFile.
TEST_F(FileSysTest, RenameFallsBackWhereTheFileSystemRefusesNoReplace) {
  ASSERT_TRUE(writeRaw(p("a"), "alpha"));
  ASSERT_TRUE(writeRaw(p("b"), "beta"));
  gv_fileSysCalls.renameNoReplace = [](const char *, const char *) {
    // EINVAL is how Linux reports that a file system does not support the no-replace flag. The
    // rename then has to work by other means and still leave an existing destination alone.
    errno = EINVAL;
    return -1;
  };
  EXPECT_EQ(TK_ERR_RENAME_FAILED, renameSafe(p("a").c_str(), p("b").c_str()));
  EXPECT_EQ("beta", readRaw(p("b")));
  EXPECT_EQ(TK_OK, renameSafe(p("a").c_str(), p("c").c_str()));
  EXPECT_EQ("alpha", readRaw(p("c")));

  // A missing source keeps the operating system's answer.
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, renameSafe(p("gone").c_str(), p("x").c_str()));
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, m_pFs->renameFile(p("gone").c_str(), p("x").c_str()));

  // Other failures keep their mapping.
  gv_fileSysCalls.renameNoReplace = [](const char *, const char *) {
    // The destination is free, so a fallback would succeed here. The error shows that EACCES is
    // passed on and not taken for missing support.
    errno = EACCES;
    return -1;
  };
  EXPECT_EQ(TK_ERR_ACCESS_DENIED, renameSafe(p("c").c_str(), p("d").c_str()));
  gv_fileSysCalls.renameNoReplace = [](const char *, const char *) {
    errno = EBUSY;
    return -1;
  };
  // The same EBUSY has two codes: renameSafe gives TK_ERR_RENAME_FAILED, while renameFile gives
  // TK_ERR_RENAME_ERROR. Callers that compare codes depend on the difference.
  EXPECT_EQ(TK_ERR_RENAME_FAILED, renameSafe(p("c").c_str(), p("d").c_str()));
  EXPECT_EQ(TK_ERR_RENAME_ERROR, m_pFs->renameFile(p("c").c_str(), p("d").c_str()));
}

// A plain rename cannot cross file systems, so a file has to be copied and its source deleted.
// Directories are refused, with the source intact and nothing made on the other side.
TEST_F(FileSysTest, RenameAcrossFileSystemsCopiesFilesAndRefusesDirectories) {
  ScratchDir shm("/dev/shm");
  ASSERT_TRUE(shm.ok());
  struct stat a, b;
  ASSERT_EQ(0, stat(m_dir.path().c_str(), &a));
  ASSERT_EQ(0, stat(shm.path().c_str(), &b));
  // The crossing happens only between two different devices. If the scratch directory lies on the
  // same one as /dev/shm, an ordinary rename would do and the test would prove nothing.
  if (a.st_dev == b.st_dev) {
    GTEST_SKIP() << "scratch directories share one file system";
  }

  ASSERT_TRUE(writeRaw(p("moving"), "cargo"));
  EXPECT_EQ(TK_OK, m_pFs->renameFile(p("moving").c_str(), (shm / "moved").c_str()));
  EXPECT_FALSE(exists(p("moving")));
  EXPECT_EQ("cargo", readRaw(shm / "moved"));

  ASSERT_EQ(0, mkdir(p("tree").c_str(), 0755));
  EXPECT_EQ(TK_ERR_CREATE_FAILED, m_pFs->renameFile(p("tree").c_str(), (shm / "tree").c_str()));
  EXPECT_TRUE(m_pFs->isDir(p("tree").c_str()));
  EXPECT_FALSE(exists(shm / "tree"));

  // A failed copy leaves the source where it was.
  ASSERT_TRUE(writeRaw(p("stays"), "put"));
  F_FileFault fault = f_fileFaultInit(FSC_PWRITE);
  // The write fails during the copying stage. The source may be deleted only after a complete
  // copy, and the partial destination has to go.
  fault.iErrno = EBADF;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  EXPECT_EQ(TK_ERR_COPY_FAILED, m_pFs->renameFile(p("stays").c_str(), (shm / "stays").c_str()));
  EXPECT_EQ("put", readRaw(p("stays")));
  EXPECT_FALSE(exists(shm / "stays"));
}

// The tree mixes files on three levels with a dangling link and a link leading outside, so the
// removal has to judge each entry by itself and not by what it points to.
TEST_F(FileSysTest, RemoveDirClearsATreeWithoutFollowingLinks) {
  ASSERT_EQ(0, mkdir(p("t").c_str(), 0755));
  ASSERT_EQ(0, mkdir(p("t/a").c_str(), 0755));
  ASSERT_EQ(0, mkdir(p("t/a/b").c_str(), 0755));
  ASSERT_TRUE(writeRaw(p("t/f1"), "1"));
  ASSERT_TRUE(writeRaw(p("t/a/f2"), "2"));
  ASSERT_TRUE(writeRaw(p("t/a/b/f3"), "3"));
  // A lookup that follows links would find nothing here, yet the name still keeps its directory
  // from being empty.
  ASSERT_EQ(0, symlink(p("t/nowhere").c_str(), p("t/dangling").c_str()));
  // A link to a directory outside the tree: the link goes, the target stays.
  ASSERT_EQ(0, mkdir(p("outside").c_str(), 0755));
  ASSERT_TRUE(writeRaw(p("outside/precious"), "keep"));
  ASSERT_EQ(0, symlink(p("outside").c_str(), p("t/a/link").c_str()));

  // This has to come before the recursive call: without the flag a filled directory is refused,
  // and the tree must still be there for the next line.
  EXPECT_EQ(TK_ERR_DELETE_FAILED, m_pFs->removeDir(p("t").c_str(), false));
  EXPECT_EQ(TK_OK, m_pFs->removeDir(p("t").c_str(), true));
  EXPECT_FALSE(exists(p("t")));
  EXPECT_EQ("keep", readRaw(p("outside/precious")));

  ASSERT_EQ(0, mkdir(p("empty").c_str(), 0755));
  EXPECT_EQ(TK_OK, m_pFs->removeDir(p("empty").c_str(), false));
  // The directory went with the call above, so this shows that recursive removal of a missing path
  // is an error and not a silent success.
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, m_pFs->removeDir(p("empty").c_str(), true));
}

TEST_F(FileSysTest, DeleteAndExistenceChecks) {
  ASSERT_EQ(0, mkdir(p("dir").c_str(), 0755));
  ASSERT_TRUE(writeRaw(p("file"), "12345"));

  EXPECT_EQ(TK_ERR_ACCESS_DENIED, m_pFs->deleteFile(p("dir").c_str()));
  EXPECT_TRUE(m_pFs->isDir(p("dir").c_str()));
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, m_pFs->deleteFile(p("missing").c_str()));

  // Existence covers directories as well as files, so a caller who needs a regular file has to ask
  // isDir too.
  EXPECT_EQ(TK_OK, m_pFs->doesFileExist(p("dir").c_str()));
  EXPECT_EQ(TK_OK, m_pFs->doesFileExist(p("file").c_str()));
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, m_pFs->doesFileExist(p("missing").c_str()));
  EXPECT_TRUE(m_pFs->isDir(p("dir").c_str()));
  EXPECT_FALSE(m_pFs->isDir(p("file").c_str()));
  // isDir has no way to report an error and answers false for a missing path just as for a file.
  // targetIsDir, checked next, tells the two apart by its code.
  EXPECT_FALSE(m_pFs->isDir(p("missing").c_str()));

  bool bIsDir = true;
  EXPECT_EQ(TK_OK, targetIsDir(p("file").c_str(), &bIsDir));
  EXPECT_FALSE(bIsDir);
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, targetIsDir(p("missing").c_str(), &bIsDir));

  TKUINT64 ui64 = 0;
  EXPECT_EQ(TK_OK, m_pFs->getFileSize(p("file").c_str(), &ui64));
  EXPECT_EQ(5u, ui64);
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, m_pFs->getFileSize(p("missing").c_str(), &ui64));

  // The first entry is the access time and the second the modification time. They differ so that
  // the result shows which one is returned, in whole seconds.
  struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, p("file").c_str(), times, 0));
  EXPECT_EQ(TK_OK, m_pFs->getFileTimeStamp(p("file").c_str(), &ui64));
  EXPECT_EQ(1234567890u, ui64);
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, m_pFs->getFileTimeStamp(p("missing").c_str(), &ui64));

  EXPECT_EQ(TK_OK, m_pFs->deleteFile(p("file").c_str()));
  EXPECT_FALSE(exists(p("file")));

  TKUINT uiSector = 0;
  // The file was deleted just above, so the sector size is reported even for a path that does not
  // exist.
  EXPECT_EQ(TK_OK, m_pFs->getSectorSize(p("file").c_str(), &uiSector));
  EXPECT_EQ(512u, uiSector);
  EXPECT_TRUE(m_pFs->canDoAsync());
}

TEST_F(FileSysTest, SetReadOnlyTogglesTheOwnerWriteBit) {
  ASSERT_TRUE(writeRaw(p("file"), "x"));
  ASSERT_EQ(0, chmod(p("file").c_str(), 0644));
  struct stat st;
  EXPECT_EQ(TK_OK, m_pFs->setReadOnly(p("file").c_str(), true));
  ASSERT_EQ(0, stat(p("file").c_str(), &st));
  // Clearing the owner write bit 0200 turns 0644 into 0444, and setting it again restores 0644.
  // The mask 07777 drops the file type bits from st_mode.
  EXPECT_EQ(0444u, st.st_mode & 07777);
  EXPECT_EQ(TK_OK, m_pFs->setReadOnly(p("file").c_str(), false));
  ASSERT_EQ(0, stat(p("file").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  EXPECT_EQ(TK_ERR_FAILURE, m_pFs->setReadOnly(p("missing").c_str(), true));

  // Permission bits do not stop root, so the open below would succeed. The mode checks above have
  // already run by then.
  if (umbo_test::isRoot()) {
    GTEST_SKIP() << "root writes read-only files anyway";
  }
  ASSERT_EQ(TK_OK, m_pFs->setReadOnly(p("file").c_str(), true));
  IF_FileHdl *pHdl = nullptr;
  EXPECT_EQ(TK_ERR_ACCESS_DENIED, m_pFs->openFile(p("file").c_str(), TK_OPEN_READ_WRITE, &pHdl));
}

TEST_F(FileSysTest, SmallFileHelpers) {
  const std::string path = p("notes.txt");
  // The first call creates the file and the second appends to it.
  EXPECT_EQ(TK_OK, f_filecat(path.c_str(), "one"));
  EXPECT_EQ(TK_OK, f_filecat(path.c_str(), " two"));
  EXPECT_EQ("one two", readRaw(path));

  // The new text is shorter than the old one: without truncation the file would read "freshwo".
  EXPECT_EQ(TK_OK, f_filecpy(path.c_str(), "fresh"));
  EXPECT_EQ("fresh", readRaw(path));

  char *pszBuf = nullptr;
  EXPECT_EQ(TK_OK, f_filetobuf(path.c_str(), &pszBuf));
  ASSERT_NE(nullptr, pszBuf);
  EXPECT_STREQ("fresh", pszBuf);
  // The buffer belongs to the caller, who gives it back through f_free by passing the address of
  // the pointer.
  f_free(&pszBuf);

  ASSERT_TRUE(writeRaw(p("empty"), ""));
  // A junk value that is not dereferenced, there to show that the call overwrites it. An empty
  // file counts as success with a null buffer, so callers have to test the pointer as well as the
  // code.
  pszBuf = (char *)1;
  EXPECT_EQ(TK_OK, f_filetobuf(p("empty").c_str(), &pszBuf));
  EXPECT_EQ(nullptr, pszBuf);
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, f_filetobuf(p("missing").c_str(), &pszBuf));
  EXPECT_EQ(nullptr, pszBuf);

  // Creating through a missing directory is an error, not a new tree.
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, f_filecat(p("nodir/x").c_str(), "t"));
  // Empty text still creates the file.
  EXPECT_EQ(TK_OK, f_filecpy(p("new").c_str(), ""));
  EXPECT_EQ("", readRaw(p("new")));
  EXPECT_TRUE(exists(p("new")));
}

TEST_F(FileSysTest, SameFileTestFollowsTheFileNotTheSpelling) {
  ASSERT_TRUE(writeRaw(p("reg.db"), "x"));
  // Needs a file system that distinguishes case. Elsewhere this would write to reg.db again, and
  // the rows that expect two files would fail.
  ASSERT_TRUE(writeRaw(p("REG.DB"), "y"));
  ASSERT_EQ(0, mkdir(p("sub").c_str(), 0755));
  ASSERT_EQ(0, symlink(p("reg.db").c_str(), p("link.db").c_str()));
  ASSERT_EQ(0, link(p("reg.db").c_str(), p("hard.db").c_str()));
  // The link points at the scratch directory itself, so dirlink/reg.db leads back to reg.db by
  // another path.
  ASSERT_EQ(0, symlink(m_dir.path().c_str(), p("dirlink").c_str()));
  struct Case {
    std::string a;
    std::string b;
    bool bSame;
  };
  const Case cases[] = {
      {p("reg.db"), p("reg.db"), true},
      {p("reg.db"), p("sub/../reg.db"), true},  // storage forms agree
      {p("reg.db"), p("dirlink/reg.db"), true}, // through a linked directory
      {p("reg.db"), p("link.db"), true},        // a symbolic link to the file
      {p("reg.db"), p("hard.db"), true},        // a second name of the inode
      {p("reg.db"), p("REG.DB"), false},        // case makes another file
      {p("new.db"), p("sub/../new.db"), true},  // neither exists: the forms decide
      {p("new.db"), p("NEW.DB"), false},
      {p("nodir/a.db"), p("nodir/a.db"), true}, // unresolvable: as written
      {p("nodir/a.db"), p("nodir/../a.db"), false},
      {p("sub"), p("dirlink/sub"), true}, // directories too
      {p("reg.db"), "", false},
  };
  for (const Case &c : cases) {
    // Each pair is tried both ways round, since the answer must not depend on the order of the
    // arguments.
    EXPECT_EQ(c.bSame, f_pathsNameSameFile(c.a.c_str(), c.b.c_str())) << c.a << " / " << c.b;
    EXPECT_EQ(c.bSame, f_pathsNameSameFile(c.b.c_str(), c.a.c_str())) << c.b << " / " << c.a;
  }
  EXPECT_FALSE(f_pathsNameSameFile(nullptr, p("reg.db").c_str()));
}

TEST_F(FileSysTest, TheProcessFileSystemSlot) {
  umbo_test::ToolkitStopped stopped;
  // Empties the slot first, so that the initialisation below really creates an object.
  f_freeFileSystem();
  EXPECT_EQ(nullptr, f_getFileSysPtr());
  ASSERT_EQ(TK_OK, f_initFileSystem());
  IF_FileSystem *pFs = f_getFileSysPtr();
  ASSERT_NE(nullptr, pFs);
  // The single reference belongs to the slot: f_getFileSysPtr adds none, so its result must not be
  // released. AmbGetFileSystem does add one, which makes 2 and has to be given back.
  EXPECT_EQ(1, pFs->getRefCount());
  IF_FileSystem *pGot = nullptr;
  EXPECT_EQ(TK_OK, AmbGetFileSystem(&pGot));
  EXPECT_EQ(pFs, pGot);
  EXPECT_EQ(2, pFs->getRefCount());
  pGot->Release();
  // This drops the slot's own reference, the last one counted here, so pFs is not used afterwards.
  f_freeFileSystem();
  EXPECT_EQ(nullptr, f_getFileSysPtr());
}

} // namespace
