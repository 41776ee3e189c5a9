// The database's extend size and maximum file size reach the files it
// writes: with direct I/O (simulated) a data file grows ahead of a write by
// the extend size, never past the maximum, and not at all at extend size 0.
#include "support/data_trees.h"
#include "support/storage_fixture.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/storagesystem.h"
#include "umbo/files/file_seam.h"
#include "umbo/runtime/startup.h"

#include <errno.h>
#include <sys/stat.h>

using namespace storage_test;

namespace {

constexpr TKUINT kBlock = 4096;
constexpr TKUINT kMaxFileSize = 64 * kBlock;

TKUINT64 sizeOf(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<TKUINT64>(st.st_size) : 0;
}

class SuperFileExtend : public StorageTest {
protected:
  StorageOptions options() override {
    StorageOptions opts;
    opts.bCreateOnly = true;
    return opts;
  }
  void SetUp() override {
    StorageTest::SetUp();
    m_uiOpenFlags = gv_AmbxSysData.uiFileOpenFlags;
    m_uiCreateFlags = gv_AmbxSysData.uiFileCreateFlags;
    m_ui64MaxFileSize = gv_AmbxSysData.ui64MaxFileSize;
    m_ui64ToolkitMax = gv_uiMaxFileSize;
    f_fileSysCallsReset();
    f_fileSetSimulatedDirect(true);
    // Every asynchronous write falls back to a synchronous one: a file
    // grows ahead only when no write of its handle is pending, and pending
    // writes would make the sizes below depend on timing.
    F_FileFault fault = f_fileFaultInit(FSC_AIO_WRITE);
    fault.uiTimes = 0;
    fault.iErrno = EAGAIN;
    ASSERT_EQ(0, f_fileFaultAdd(fault));
    gv_AmbxSysData.uiFileOpenFlags |= TK_OPEN_DIRECT;
    gv_AmbxSysData.uiFileCreateFlags |= TK_OPEN_DIRECT;
    // The header takes the toolkit's maximum file size at the create.
    gv_AmbxSysData.ui64MaxFileSize = kMaxFileSize;
    gv_uiMaxFileSize = kMaxFileSize;
  }
  void TearDown() override {
    if (m_pDb) {
      m_pDb->Release();
    }
    gv_AmbxSysData.uiFileOpenFlags = m_uiOpenFlags;
    gv_AmbxSysData.uiFileCreateFlags = m_uiCreateFlags;
    gv_AmbxSysData.ui64MaxFileSize = m_ui64MaxFileSize;
    gv_uiMaxFileSize = m_ui64ToolkitMax;
    f_fileSysCallsReset();
  }
  std::string dbPath() { return m_fx.dir() + "/ext.db"; }
  std::string dataFile(TKUINT uiFileNum) {
    char szPath[AMB_PATH_BUF_SIZE];
    m_pDb->m_pSFileHdl->getFilePath(uiFileNum, szPath);
    return szPath;
  }
  TKUINT32 eof() { return m_pDb->m_pDatabase->m_lastCommittedDbHdr.ui32LogicalEOF; }
  // Commits entries until the logical end of file has moved at least
  // uiBlocks blocks, or into file uiFile; then writes them out.
  void grow(TKUINT uiBlocks, TKUINT uiFile = 0) {
    const TKUINT32 ui32Start = eof();
    while ((uiFile && ambFileNumber(eof()) < uiFile) ||
           (!uiFile && ambFileNumber(eof()) == ambFileNumber(ui32Start) &&
            ambFileOffset(eof()) < ambFileOffset(ui32Start) + uiBlocks * kBlock)) {
      ASSERT_EQ(TK_OK, insertDataEntries(m_pDb, m_uiNext, 4, 600));
      m_uiNext += 4;
    }
    ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(AMB_LOCK_WAIT_FOREVER));
  }

  F_Db *m_pDb = nullptr;
  TKUINT m_uiNext = 0;
  TKUINT m_uiOpenFlags = 0;
  TKUINT m_uiCreateFlags = 0;
  TKUINT64 m_ui64MaxFileSize = 0;
  TKUINT64 m_ui64ToolkitMax = 0;
};

TEST_F(SuperFileExtend, DataFilesGrowAheadByTheDatabasesExtendSize) {
  IF_Db *pIfDb = nullptr;
  AMBX_CREATE_OPTS opts{};
  opts.uiBlockSize = kBlock;
  ASSERT_EQ(TK_OK, m_fx.dbSystem()->dbCreate(dbPath().c_str(), nullptr, nullptr, nullptr, nullptr,
                                             &opts, &pIfDb));
  m_pDb = static_cast<F_Db *>(pIfDb);
  ASSERT_EQ(kMaxFileSize, m_pDb->m_pDatabase->getMaxFileSize());
  // The create's writes grew file 1 by the default 8 MiB, which the
  // maximum file size cuts to 64 blocks.
  ASSERT_EQ(1u, ambFileNumber(eof()));
  EXPECT_LT(ambFileOffset(eof()), 16 * kBlock);
  EXPECT_EQ(kMaxFileSize, sizeOf(dataFile(1)));

  // No growth ahead: a new file ends where its last block ends.
  m_pDb->setFileExtendSize(0);
  EXPECT_EQ(0u, m_pDb->getFileExtendSize());
  grow(0, 2);
  grow(3);
  ASSERT_EQ(2u, ambFileNumber(eof()));
  const TKUINT64 ui64Before = sizeOf(dataFile(2));
  EXPECT_EQ(ambFileOffset(eof()), ui64Before);

  // Eight blocks at a time: the first write past the end grows the file by
  // eight blocks, which hold the next few blocks without growing again.
  m_pDb->setFileExtendSize(8 * kBlock);
  const TKUINT32 ui32Before = eof();
  grow(2);
  ASSERT_EQ(2u, ambFileNumber(eof()));
  ASSERT_LE(ambFileOffset(eof()) - ambFileOffset(ui32Before), 8 * kBlock);
  EXPECT_EQ(ui64Before + 8 * kBlock, sizeOf(dataFile(2)));

  // The growth stops at the maximum file size: the next write past the
  // grown end takes the file to the maximum, not beyond.
  m_pDb->setFileExtendSize(1024 * kBlock);
  const TKUINT64 ui64Grown = sizeOf(dataFile(2));
  while (ambFileNumber(eof()) == 2 && ambFileOffset(eof()) <= ui64Grown) {
    grow(1);
  }
  ASSERT_EQ(2u, ambFileNumber(eof()));
  EXPECT_EQ(kMaxFileSize, sizeOf(dataFile(2)));
}

} // namespace
