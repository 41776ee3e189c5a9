// The database's own header writer and rollback entry points.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/storage_fixture.h"

namespace {

using storage_test::StorageFixture;
using storage_test::StorageOptions;

long fileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Every database of this system runs in limited mode (no database key): its
// header must still reach the disk. Only a temporary database keeps it in
// memory.
TEST(DatabaseHdrWrite, LimitedModeWritesTemporaryDoesNot) {
  for (bool bTemp : {false, true}) {
    SCOPED_TRACE(bTemp ? "temporary" : "limited mode");
    StorageFixture fx;
    StorageOptions opts;
    opts.bTempDb = bTemp;
    ASSERT_EQ(TK_OK, fx.setUp(opts));
    ASSERT_TRUE(fx.database()->m_bInLimitedMode);
    F_Db *pDb = fx.newDb();
    const long lBefore = fileSize(fx.dbPath());
    fx.uncommittedHdr().ui64CurrTransID = 7;
    AMBX_DB_STATS stats{};
    ASSERT_EQ(0, fx.database()->writeDbHdr(&stats, pDb->getSFileHdl(), &fx.uncommittedHdr(),
                                           &fx.checkpointHdr(), true));
    EXPECT_EQ(lBefore, fileSize(fx.dbPath()));
    EXPECT_EQ(bTemp ? 0u : 1u, stats.ui64HdrWrites);
    if (bTemp) {
      continue; // a temporary database has no header on disk at all
    }
    AMBX_DB_HDR disk;
    ASSERT_EQ(0, ambGetHdrInfo(pDb->getSFileHdl(), &disk, nullptr));
    EXPECT_EQ(7u, disk.ui64CurrTransID);
  }
}

TEST(DatabaseRollback, AbortWithoutImagesWritesNothing) {
  StorageFixture fx;
  ASSERT_EQ(TK_OK, fx.setUp());
  F_Db *pDb = fx.newDb();
  AMBX_DB_STATS stats{};
  pDb->m_pDbStats = &stats;
  fx.beginUpdate(pDb, 5);
  EXPECT_EQ(0u, fx.database()->m_rblState.ui32FirstTransLogAddr);
  // The log holds images of earlier work, but this transaction wrote none.
  const TKUINT32 ui32LogEnd = 4 * fx.blockSize();
  EXPECT_EQ(
      0, pDb->physRollback(ui32LogEnd, fx.database()->m_rblState.ui32FirstTransLogAddr, false, 0));
  EXPECT_EQ(0u, stats.ui64RblReads);
  EXPECT_EQ(0u, stats.ui64RblImageWrites);
  pDb->m_pDbStats = nullptr;
}

} // namespace
