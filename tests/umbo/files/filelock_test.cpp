// The one-byte lock of file handles and lock files, checked across
// processes with forked children.
#include "support/umbo_file_fixture.h"

#include <sys/wait.h>

using umbo_test::FileTest;

namespace {

// Runs fn in a forked child and returns its exit status (or -1).
template <typename Fn> int inChild(Fn fn) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(fn());
  }
  int iStatus = 0;
  if (pid < 0 || waitpid(pid, &iStatus, 0) != pid || !WIFEXITED(iStatus)) {
    return -1;
  }
  return WEXITSTATUS(iStatus);
}

// A child that opens the file and tries to lock it: 0 locked, 1 refused,
// 2 could not open.
int childTriesLock(const std::string &path) {
  return inChild([&] {
    IF_FileHdl *pHdl = nullptr;
    F_FileHdl *pFileHdl = new F_FileHdl;
    if (RC_BAD(pFileHdl->openFile(path.c_str(), TK_OPEN_READ_WRITE))) {
      return 2;
    }
    pHdl = pFileHdl;
    const RCODE rc = pHdl->lock();
    pHdl->Release();
    return rc == TK_OK ? 0 : (rc == TK_ERR_LOCK_FAILED ? 1 : 3);
  });
}

class FileLockTest : public FileTest {};

TEST_F(FileLockTest, ALockHeldElsewhereRefusesLockAndLockFile) {
  const std::string path = p("64.LCK");
  int aiToChild[2], aiToParent[2];
  ASSERT_EQ(0, pipe(aiToChild));
  ASSERT_EQ(0, pipe(aiToParent));
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    IF_FileSystem *pFs = nullptr;
    IF_FileHdl *pHdl = nullptr;
    char c = 'x';
    if (RC_OK(f_allocFileSystem(&pFs)) && RC_OK(pFs->createLockFile(path.c_str(), &pHdl))) {
      c = 'L';
    }
    (void)!write(aiToParent[1], &c, 1);
    (void)!read(aiToChild[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(1, read(aiToParent[0], &c, 1));
  ASSERT_EQ('L', c);

  IF_FileHdl *pHdl = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->openFile(path.c_str(), TK_OPEN_READ_WRITE, &pHdl));
  EXPECT_EQ(TK_ERR_LOCK_FAILED, pHdl->lock());
  IF_FileHdl *pLockHdl = nullptr;
  EXPECT_EQ(TK_ERR_ACCESS_DENIED, m_pFs->createLockFile(path.c_str(), &pLockHdl));
  EXPECT_EQ(nullptr, pLockHdl);

  (void)!write(aiToChild[1], &c, 1);
  int iStatus;
  ASSERT_EQ(pid, waitpid(pid, &iStatus, 0));
  for (int fd : {aiToChild[0], aiToChild[1], aiToParent[0], aiToParent[1]}) {
    close(fd);
  }

  // The holder is gone: the lock is free again.
  EXPECT_EQ(TK_OK, pHdl->lock());
  EXPECT_EQ(TK_OK, pHdl->unlock());
  pHdl->Release();
  ASSERT_EQ(TK_OK, m_pFs->createLockFile(path.c_str(), &pLockHdl));
  pLockHdl->Release();
}

TEST_F(FileLockTest, TheLockBelongsToTheHandle) {
  const std::string path = p("db.lck");
  IF_FileHdl *pLock = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->createLockFile(path.c_str(), &pLock));

  // A second handle in this process is refused as well.
  IF_FileHdl *pSecond = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->openFile(path.c_str(), TK_OPEN_READ_WRITE, &pSecond));
  EXPECT_EQ(TK_ERR_LOCK_FAILED, pSecond->lock());
  IF_FileHdl *pOther = nullptr;
  EXPECT_EQ(TK_ERR_ACCESS_DENIED, m_pFs->createLockFile(path.c_str(), &pOther));

  // Closing other descriptors of the file keeps the lock.
  pSecond->Release();
  TKUINT64 ui64Size;
  ASSERT_EQ(TK_OK, m_pFs->getFileSize(path.c_str(), &ui64Size));
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(1, childTriesLock(path));

  // Unlocked, or closed, it is free.
  EXPECT_EQ(TK_OK, pLock->unlock());
  EXPECT_EQ(0, childTriesLock(path));
  EXPECT_EQ(TK_OK, pLock->lock());
  EXPECT_EQ(1, childTriesLock(path));
  pLock->Release();
  EXPECT_EQ(0, childTriesLock(path));
}

// A handle opened read-only cannot hold a write lock: it takes a shared
// one, which keeps writers out and lets other readers in.
TEST_F(FileLockTest, AReadOnlyHandleLocksShared) {
  const std::string path = p("ro.lck");
  IF_FileHdl *pMade = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->createFile(path.c_str(), TK_OPEN_READ_WRITE, &pMade));
  pMade->Release();
  IF_FileHdl *pReader = nullptr;
  IF_FileHdl *pSecondReader = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->openFile(path.c_str(), TK_OPEN_READ_ONLY, &pReader));
  ASSERT_EQ(TK_OK, m_pFs->openFile(path.c_str(), TK_OPEN_READ_ONLY, &pSecondReader));
  EXPECT_EQ(TK_OK, pReader->lock());
  EXPECT_EQ(TK_OK, pSecondReader->lock());
  EXPECT_EQ(1, childTriesLock(path));
  IF_FileHdl *pWriter = nullptr;
  EXPECT_EQ(TK_ERR_ACCESS_DENIED, m_pFs->createLockFile(path.c_str(), &pWriter));
  pSecondReader->Release();
  EXPECT_EQ(TK_OK, pReader->unlock());
  EXPECT_EQ(0, childTriesLock(path));
  // And a writer's lock keeps a reader out.
  ASSERT_EQ(TK_OK, m_pFs->createLockFile(path.c_str(), &pWriter));
  EXPECT_EQ(TK_ERR_LOCK_FAILED, pReader->lock());
  pWriter->Release();
  EXPECT_EQ(TK_OK, pReader->lock());
  pReader->Release();
}

TEST_F(FileLockTest, KernelsWithoutHandleLocksFallBackToProcessLocks) {
  const std::string path = p("old.lck");
  gv_fileSysCalls.fcntlLock = [](int fd, int iCmd, struct flock *pLock) {
    if (iCmd == F_OFD_SETLK) {
      errno = EINVAL;
      return -1;
    }
    return fcntl(fd, iCmd, pLock);
  };
  IF_FileHdl *pLock = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->createLockFile(path.c_str(), &pLock));
  EXPECT_EQ(1, childTriesLock(path));
  EXPECT_EQ(TK_OK, pLock->unlock());
  EXPECT_EQ(0, childTriesLock(path));
  pLock->Release();

  // Any other refusal is a failed lock.
  gv_fileSysCalls.fcntlLock = [](int, int, struct flock *) {
    errno = EAGAIN;
    return -1;
  };
  IF_FileHdl *pHdl = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->openFile(path.c_str(), TK_OPEN_READ_WRITE, &pHdl));
  EXPECT_EQ(TK_ERR_LOCK_FAILED, pHdl->lock());
  EXPECT_EQ(TK_ERR_UNLOCK_FAILED, pHdl->unlock());
  pHdl->Release();
}

} // namespace
