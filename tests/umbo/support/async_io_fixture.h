// Shared helpers for the tests of asynchronous transfers, I/O buffers, the
// file handle cache and the super file handle: a fixture that starts the
// thread manager and the pool of asynchronous clients, and a count of the
// descriptors this process holds on a path.
#ifndef TESTS_UMBO_SUPPORT_ASYNC_IO_FIXTURE_H
#define TESTS_UMBO_SUPPORT_ASYNC_IO_FIXTURE_H

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "umbo/files/filecache_imp.h"
#include "umbo/files/iobuf_imp.h"
#include "umbo_file_fixture.h"

namespace umbo_test {

// How many descriptors of this process are open on the path.
inline int openFdCount(const std::string &path) {
  int iCount = 0;
  DIR *pDir = opendir("/proc/self/fd");
  if (!pDir) {
    return -1;
  }
  while (struct dirent *pEnt = readdir(pDir)) {
    char szLink[PATH_MAX];
    const std::string fdPath = std::string("/proc/self/fd/") + pEnt->d_name;
    const ssize_t len = readlink(fdPath.c_str(), szLink, sizeof(szLink) - 1);
    if (len > 0) {
      szLink[len] = 0;
      if (path == szLink) {
        iCount++;
      }
    }
  }
  closedir(pDir);
  return iCount;
}

// A file test that uses the CRC table (for hash tables), the thread manager
// (for cache time-out threads) and the pool of asynchronous clients; the
// test programs' global environment starts the toolkit, which builds them.
class AsyncFileTest : public FileTest {
protected:
  void SetUp() override {
    FileTest::SetUp();
    ASSERT_NE(nullptr, gv_pui32CRCTbl);
    ASSERT_NE(nullptr, f_getThreadMgrPtr());
  }
  // Each test starts with an empty client pool, also when several run in
  // one process.
  void TearDown() override {
    f_freeAsyncClientPool();
    EXPECT_EQ(TK_OK, f_initAsyncClientPool());
    FileTest::TearDown();
  }

  // A direct (and so asynchronous) handle on a new file, on any file system.
  F_FileHdl *directHandle(const std::string &name) {
    f_fileSetSimulatedDirect(true);
    F_FileHdl *pHdl = new F_FileHdl;
    if (RC_BAD(pHdl->createFile(p(name).c_str(), TK_OPEN_READ_WRITE | TK_OPEN_DIRECT))) {
      pHdl->Release();
      return nullptr;
    }
    return pHdl;
  }
};

} // namespace umbo_test

#endif // TESTS_UMBO_SUPPORT_ASYNC_IO_FIXTURE_H
