// Directory syncs: a create that asks for it makes the new name durable by
// syncing the directory that holds it, and syncDir does it on request.
#include "support/toolkit_env.h"
#include "support/umbo_file_fixture.h"

#include <errno.h>

using umbo_test::exists;
using umbo_test::FileTest;

namespace {

class SyncDirTest : public FileTest {
protected:
  // Counts every fdatasync without failing any.
  void countSyncs() {
    F_FileFault never = f_fileFaultInit(FSC_FDATASYNC);
    never.uiNth = 1000000;
    ASSERT_EQ(0, f_fileFaultAdd(never));
  }
};

TEST_F(SyncDirTest, CreateWithTheFlagSyncsTheParentOnce) {
  countSyncs();
  IF_FileHdl *pHdl = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->createFile(p("plain").c_str(), TK_OPEN_READ_WRITE, &pHdl));
  pHdl->Release();
  EXPECT_EQ(0u, f_fileCallCount(FSC_FDATASYNC));

  ASSERT_EQ(TK_OK,
            m_pFs->createFile(p("synced").c_str(), TK_OPEN_READ_WRITE | TK_OPEN_SYNC_DIR, &pHdl));
  EXPECT_EQ(1u, f_fileCallCount(FSC_FDATASYNC));
  // The handle is usable as any other.
  TKUINT uiWritten = 0;
  EXPECT_EQ(TK_OK, pHdl->write(0, 3, "abc", &uiWritten));
  pHdl->Release();

  // Opening an existing file never syncs.
  ASSERT_EQ(TK_OK,
            m_pFs->openFile(p("synced").c_str(), TK_OPEN_READ_WRITE | TK_OPEN_SYNC_DIR, &pHdl));
  pHdl->Release();
  EXPECT_EQ(1u, f_fileCallCount(FSC_FDATASYNC));
}

TEST_F(SyncDirTest, AFailedDirectorySyncFailsTheCreate) {
  F_FileFault fault = f_fileFaultInit(FSC_FDATASYNC);
  fault.iErrno = EIO;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  IF_FileHdl *pHdl = nullptr;
  EXPECT_EQ(TK_ERR_DISK_FULL,
            m_pFs->createFile(p("f").c_str(), TK_OPEN_READ_WRITE | TK_OPEN_SYNC_DIR, &pHdl));
  EXPECT_EQ(nullptr, pHdl);
  EXPECT_EQ(1u, f_fileFaultFired(FSC_FDATASYNC));
  // The file was made; the caller decides what to do with it.
  EXPECT_TRUE(exists(p("f")));
}

TEST_F(SyncDirTest, SyncDirReportsItsFailures) {
  countSyncs();
  EXPECT_EQ(TK_OK, m_pFs->syncDir(m_dir.path().c_str()));
  EXPECT_EQ(1u, f_fileCallCount(FSC_FDATASYNC));
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, m_pFs->syncDir(p("missing").c_str()));
  EXPECT_EQ(TK_ERR_INVALID_PARM, m_pFs->syncDir(nullptr));
  std::string tooLong(300, 'a');
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, m_pFs->syncDir(tooLong.c_str()));
}

} // namespace
