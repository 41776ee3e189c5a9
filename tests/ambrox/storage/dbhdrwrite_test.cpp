// The database's own header writer and rollback entry points.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ambrox/storage/database.h"
#include "support/storage_env.h"
#include "support/update_trans.h"

namespace {

using storage_test::ScratchDir;
using storage_test::TestDatabase;

constexpr TKUINT kBlk = 4096;

class DatabaseHdrWrite : public storage_test::ToolkitTest {
protected:
  long fileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }
  ScratchDir m_dir;
};

// Every database of this system runs in limited mode (no database key):
// its header must still reach the disk. Only a temporary database keeps it
// in memory.
TEST_F(DatabaseHdrWrite, LimitedModeWritesTemporaryDoesNot) {
  for (bool bTemp : {false, true}) {
    SCOPED_TRACE(bTemp ? "temporary" : "limited mode");
    ScratchDir dir;
    TestDatabase t;
    ASSERT_TRUE(t.open(dir, kBlk, 16 * kBlk, bTemp));
    ASSERT_TRUE(t.db()->m_bInLimitedMode);
    ASSERT_TRUE(storage_test::writeFileBytes(t.path(), "old", 3));
    t.uncommitted().ui64CurrTransID = 7;
    F_Db *pDb = t.handle();
    ASSERT_EQ(0, t.db()->writeDbHdr(&pDb->m_rblStats, pDb->getSFileHdl(), &t.uncommitted(),
                                    &t.checkpoint(), true));
    if (bTemp) {
      EXPECT_EQ(3, fileSize(t.path()));
      EXPECT_EQ(0u, pDb->m_rblStats.HdrWrites.ui64Count);
    } else {
      EXPECT_EQ(512, fileSize(t.path()));
      AMBX_DB_HDR disk;
      ASSERT_EQ(0, ambGetHdrInfo(pDb->getSFileHdl(), &disk, nullptr));
      EXPECT_EQ(7u, disk.ui64CurrTransID);
      EXPECT_EQ(1u, pDb->m_rblStats.HdrWrites.ui64Count);
    }
  }
}

TEST_F(DatabaseHdrWrite, AbortWithoutImagesWritesNothing) {
  TestDatabase t;
  ASSERT_TRUE(t.open(m_dir, kBlk, 16 * kBlk));
  t.beginUpdate(5);
  EXPECT_EQ(0u, t.db()->m_rblState.ui32FirstTransLogAddr);
  // The log has images of earlier work, but this transaction wrote none.
  t.uncommitted().ui32RblEOF = 4 * kBlk;
  EXPECT_EQ(0, t.handle()->physRollback(t.uncommitted().ui32RblEOF,
                                        t.db()->m_rblState.ui32FirstTransLogAddr, false, 0));
  EXPECT_EQ(-1, fileSize(t.path()));
  EXPECT_EQ(0u, t.handle()->m_rblStats.RollbackReads.ui64Count);
}

} // namespace
