// The block cache seen by one thread: which version a transaction gets, how
// older versions are rebuilt from the rollback log, the address and old-view
// failures, uses, freeing a database's blocks, hash sizing and the
// must-abort and must-close marks.
#include "support/rec_logger.h"
#include "support/storage_fixture.h"
#include "umbo/files/file_seam.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

using storage_test::StorageFixture;
using storage_test::StorageOptions;
using storage_test::StorageTest;

namespace {

using storage_test::RecLogger;

// Addresses of the tests: data blocks in file 1, rollback-log slots in the
// control file after the header block.
TKUINT32 dataAddr(const StorageFixture &fx, TKUINT uiBlock) {
  return ambBlockAddress(1, uiBlock * fx.blockSize());
}
TKUINT32 logAddr(const StorageFixture &fx, TKUINT uiSlot) {
  return ambBlockAddress(0, uiSlot * fx.blockSize());
}

// A before-image as the rollback log holds it.
std::vector<TKBYTE> beforeImage(const StorageFixture &fx, TKUINT32 ui32BlkAddr, TKUINT64 ui64Id,
                                TKUINT32 ui32Prior) {
  std::vector<TKBYTE> image = fx.makeImage(ui32BlkAddr, ui64Id, ui32Prior);
  reinterpret_cast<AmbBlockHdrTag *>(image.data())->ui8BlkFlags |= BLK_FLAG_BEFORE_IMAGE;
  return image;
}

// The cached image equals what was written, apart from the checksum and the
// before-image flag.
void expectSameImage(const StorageFixture &fx, F_CachedBlock *pBlock,
                     const std::vector<TKBYTE> &written) {
  const AmbBlockHdrTag *pWritten = reinterpret_cast<const AmbBlockHdrTag *>(written.data());
  const AmbBlockHdrTag *pCached = pBlock->blockHeader();
  EXPECT_EQ(pWritten->ui32BlkAddr, pCached->ui32BlkAddr);
  EXPECT_EQ(pWritten->ui64TransID, pCached->ui64TransID);
  EXPECT_EQ(pWritten->ui32PriorBlkImgAddr, pCached->ui32PriorBlkImgAddr);
  EXPECT_EQ(0, pCached->ui8BlkFlags & BLK_FLAG_BEFORE_IMAGE);
  EXPECT_EQ(0, memcmp(written.data() + AMB_BLK_HDR_SIZE, pBlock->getBlockPtr() + AMB_BLK_HDR_SIZE,
                      fx.blockSize() - AMB_BLK_HDR_SIZE));
}

class BlockCache : public StorageTest {
protected:
  void TearDown() override { f_fileSysCallsReset(); }
  F_Db *reader(TKUINT64 ui64Id, TKUINT32 ui32EOF = 0) {
    F_Db *pDb = m_fx.newDb();
    EXPECT_NE(nullptr, pDb);
    m_fx.setTrans(pDb, AMBX_READ_TRANS, ui64Id, ui32EOF ? ui32EOF : eof());
    return pDb;
  }
  TKUINT32 eof() { return dataAddr(m_fx, 8); }
  RCODE get(F_Db *pDb, TKUINT32 ui32Addr, F_CachedBlock **ppBlock) {
    return m_fx.database()->getBlock(pDb, nullptr, ui32Addr, nullptr, ppBlock);
  }
  // Looks without reading: the block, or null with the probes counted.
  F_CachedBlock *probe(F_Db *pDb, TKUINT32 ui32Addr) {
    F_CachedBlock *pBlock = nullptr;
    TKUINT uiLooks = 0;
    EXPECT_EQ(TK_OK, m_fx.database()->getBlock(pDb, nullptr, ui32Addr, &uiLooks, &pBlock));
    if (pBlock) {
      ScaReleaseCache(pBlock, false);
    } else {
      EXPECT_GE(uiLooks, 1u);
    }
    return pBlock;
  }
};

// A current image (id 10) whose prior image (id 5) sits in the rollback log.
TEST_F(BlockCache, ReaderSeesTheVersionOfItsRange) {
  const TKUINT32 ui32Blk = dataAddr(m_fx, 1);
  const std::vector<TKBYTE> cur = m_fx.makeImage(ui32Blk, 10, logAddr(m_fx, 1));
  const std::vector<TKBYTE> old = beforeImage(m_fx, ui32Blk, 5, 0);
  ASSERT_EQ(TK_OK, m_fx.writeImage(ui32Blk, cur));
  ASSERT_EQ(TK_OK, m_fx.writeImage(logAddr(m_fx, 1), old));
  ASSERT_TRUE(m_fx.database()->m_bInLimitedMode);

  // Both orders: the newer version cached first, or the older one.
  for (bool bNewerFirst : {true, false}) {
    SCOPED_TRACE(bNewerFirst ? "newer first" : "older first");
    m_fx.database()->freeBlockCache();
    F_Db *pNew = reader(12);
    F_Db *pOld = reader(7);
    F_CachedBlock *pCur = nullptr;
    F_CachedBlock *pPrev = nullptr;
    if (bNewerFirst) {
      ASSERT_EQ(TK_OK, get(pNew, ui32Blk, &pCur));
      ASSERT_EQ(TK_OK, get(pOld, ui32Blk, &pPrev));
    } else {
      ASSERT_EQ(TK_OK, get(pOld, ui32Blk, &pPrev));
      ASSERT_EQ(TK_OK, get(pNew, ui32Blk, &pCur));
    }
    ASSERT_NE(pCur, pPrev);
    EXPECT_EQ(10u, pCur->getLowTransID());
    EXPECT_TRUE(pCur->isCurrentVersion());
    EXPECT_EQ(5u, pPrev->getLowTransID());
    // Limited mode does not make a rebuilt image current.
    EXPECT_EQ(9u, pPrev->getHighTransID());
    EXPECT_EQ(pPrev, pCur->m_pOlderVersion);
    EXPECT_EQ(pCur, pPrev->m_pNewerVersion);
    expectSameImage(m_fx, pCur, cur);
    expectSameImage(m_fx, pPrev, old);

    // Ids at the range ends find the cached versions.
    const struct {
      TKUINT64 ui64Id;
      F_CachedBlock *pExpected;
    } cases[] = {{5, pPrev}, {9, pPrev}, {10, pCur}, {1000, pCur}};
    for (const auto &c : cases) {
      F_Db *pDb = reader(c.ui64Id);
      F_CachedBlock *pGot = nullptr;
      ASSERT_EQ(TK_OK, get(pDb, ui32Blk, &pGot));
      EXPECT_EQ(c.pExpected, pGot) << "id " << c.ui64Id;
      ScaReleaseCache(pGot, false);
    }
    // Below every image: the oldest cached version names no prior image.
    F_CachedBlock *pNone = nullptr;
    EXPECT_EQ(DB_ERR_OLD_VIEW, get(reader(4), ui32Blk, &pNone));
    ScaReleaseCache(pCur, false);
    ScaReleaseCache(pPrev, false);
  }
}

TEST(BlockCacheTemporary, RebuiltImagesStayCurrent) {
  StorageFixture fx;
  StorageOptions opts;
  opts.bTempDb = true;
  ASSERT_EQ(TK_OK, fx.setUp(opts));
  const TKUINT32 ui32Blk = dataAddr(fx, 1);
  ASSERT_EQ(TK_OK, fx.writeImage(ui32Blk, fx.makeImage(ui32Blk, 10, logAddr(fx, 1))));
  ASSERT_EQ(TK_OK, fx.writeImage(logAddr(fx, 1), beforeImage(fx, ui32Blk, 5, 0)));
  F_Db *pNew = fx.newDb();
  F_Db *pOld = fx.newDb();
  fx.setTrans(pNew, AMBX_READ_TRANS, 12, dataAddr(fx, 4));
  fx.setTrans(pOld, AMBX_READ_TRANS, 7, dataAddr(fx, 4));
  F_CachedBlock *pCur = nullptr;
  F_CachedBlock *pPrev = nullptr;
  ASSERT_EQ(TK_OK, fx.database()->getBlock(pNew, nullptr, ui32Blk, nullptr, &pCur));
  ASSERT_EQ(TK_OK, fx.database()->getBlock(pOld, nullptr, ui32Blk, nullptr, &pPrev));
  EXPECT_EQ(5u, pPrev->getLowTransID());
  EXPECT_TRUE(pPrev->isCurrentVersion());
  ScaReleaseCache(pCur, false);
  ScaReleaseCache(pPrev, false);
}

// The prior image of the current version is gone: the rollback-log slot
// holds another block's image.
TEST_F(BlockCache, MissingOlderImage) {
  const TKUINT32 ui32Blk = dataAddr(m_fx, 1);
  ASSERT_EQ(TK_OK, m_fx.writeImage(ui32Blk, m_fx.makeImage(ui32Blk, 10, logAddr(m_fx, 1))));
  ASSERT_EQ(TK_OK, m_fx.writeImage(logAddr(m_fx, 1), beforeImage(m_fx, dataAddr(m_fx, 2), 5, 0)));

  for (bool bCachedFirst : {false, true}) {
    SCOPED_TRACE(bCachedFirst ? "current version cached" : "nothing cached");
    m_fx.database()->freeBlockCache();
    if (bCachedFirst) {
      F_CachedBlock *pCur = nullptr;
      ASSERT_EQ(TK_OK, get(reader(12), ui32Blk, &pCur));
      ScaReleaseCache(pCur, false);
    }
    F_Db *pKilled = reader(7);
    pKilled->m_uiKilledTime = 1;
    F_Db *pUpdate = m_fx.newDb();
    m_fx.setTrans(pUpdate, AMBX_UPDATE_TRANS, 7, eof());
    const struct {
      const char *pszWho;
      F_Db *pDb;
      RCODE rc;
    } cases[] = {{"killed reader", pKilled, DB_ERR_OLD_VIEW},
                 {"update transaction", pUpdate, TK_ERR_DATA_ERROR},
                 {"live reader", reader(7), TK_ERR_DATA_ERROR}};
    for (const auto &c : cases) {
      F_CachedBlock *pBlock = nullptr;
      EXPECT_EQ(c.rc, get(c.pDb, ui32Blk, &pBlock)) << c.pszWho;
      EXPECT_EQ(nullptr, pBlock);
    }
    // A failed read leaves no version behind.
    F_CachedBlock *pSeen = probe(reader(7), ui32Blk);
    EXPECT_EQ(nullptr, pSeen);
  }
}

TEST(BlockCacheTemporary, KilledReaderSeesCorruption) {
  StorageFixture fx;
  StorageOptions opts;
  opts.bTempDb = true;
  ASSERT_EQ(TK_OK, fx.setUp(opts));
  const TKUINT32 ui32Blk = dataAddr(fx, 1);
  ASSERT_EQ(TK_OK, fx.writeImage(ui32Blk, fx.makeImage(ui32Blk, 10, 0)));
  F_Db *pKilled = fx.newDb();
  fx.setTrans(pKilled, AMBX_READ_TRANS, 12, dataAddr(fx, 4));
  pKilled->m_uiKilledTime = 1;
  F_CachedBlock *pBlock = nullptr;
  EXPECT_EQ(TK_ERR_DATA_ERROR,
            fx.database()->getBlock(pKilled, nullptr, ui32Blk, nullptr, &pBlock));
}

TEST_F(BlockCache, NoPriorImageAddressIsAnOldView) {
  const TKUINT32 ui32Blk = dataAddr(m_fx, 1);
  ASSERT_EQ(TK_OK, m_fx.writeImage(ui32Blk, m_fx.makeImage(ui32Blk, 10, 0)));
  F_CachedBlock *pCur = nullptr;
  ASSERT_EQ(TK_OK, get(reader(12), ui32Blk, &pCur));
  ScaReleaseCache(pCur, false);
  F_CachedBlock *pBlock = nullptr;
  EXPECT_EQ(DB_ERR_OLD_VIEW, get(reader(7), ui32Blk, &pBlock));
  // Not cached: the current image on disk is too new and names no prior
  // image, which only a killed reader may hear as an old view.
  m_fx.database()->freeBlockCache();
  EXPECT_EQ(TK_ERR_DATA_ERROR, get(reader(7), ui32Blk, &pBlock));
}

// Damaged rollback-log images whose prior-image addresses name each other:
// the walk back refuses an image that is not older than the one that named
// it, instead of following the loop for ever. A chain that goes down still
// reaches the reader's version.
TEST_F(BlockCache, PriorImagesMustGoDownInTransactionId) {
  const TKUINT32 ui32Blk = dataAddr(m_fx, 1);
  const struct {
    const char *pszName;
    TKUINT64 ui64FirstOld;  // id of the image in log slot 1 (prior: slot 2)
    TKUINT64 ui64SecondOld; // id of the image in log slot 2 (prior: slot 1)
    RCODE rc;
  } cases[] = {{"second image newer than the first", 8, 9, TK_ERR_DATA_ERROR},
               {"second image as new as the first", 8, 8, TK_ERR_DATA_ERROR},
               {"first image as new as the current one", 10, 4, TK_ERR_DATA_ERROR},
               {"going down to the reader's version", 8, 4, TK_OK}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pszName);
    ASSERT_EQ(TK_OK, m_fx.writeImage(ui32Blk, m_fx.makeImage(ui32Blk, 10, logAddr(m_fx, 1))));
    ASSERT_EQ(TK_OK, m_fx.writeImage(logAddr(m_fx, 1),
                                     beforeImage(m_fx, ui32Blk, c.ui64FirstOld, logAddr(m_fx, 2))));
    ASSERT_EQ(TK_OK, m_fx.writeImage(logAddr(m_fx, 2), beforeImage(m_fx, ui32Blk, c.ui64SecondOld,
                                                                   logAddr(m_fx, 1))));
    for (bool bCachedFirst : {false, true}) {
      SCOPED_TRACE(bCachedFirst ? "current version cached" : "nothing cached");
      m_fx.database()->freeBlockCache();
      if (bCachedFirst) {
        F_CachedBlock *pCur = nullptr;
        ASSERT_EQ(TK_OK, get(reader(12), ui32Blk, &pCur));
        ScaReleaseCache(pCur, false);
      }
      F_CachedBlock *pBlock = nullptr;
      EXPECT_EQ(c.rc, get(reader(5), ui32Blk, &pBlock));
      if (c.rc == TK_OK) {
        ASSERT_NE(nullptr, pBlock);
        EXPECT_EQ(c.ui64SecondOld, pBlock->getLowTransID());
        ScaReleaseCache(pBlock, false);
      } else {
        EXPECT_EQ(nullptr, pBlock);
      }
    }
  }
}

TEST_F(BlockCache, AddressesAgainstTheLogicalEOF) {
  const TKUINT32 ui32EOF = dataAddr(m_fx, 2);
  ASSERT_EQ(TK_OK, m_fx.writeImage(dataAddr(m_fx, 1), m_fx.makeImage(dataAddr(m_fx, 1), 1)));
  const struct {
    TKUINT32 ui32Addr;
    RCODE rc;
  } cases[] = {
      {dataAddr(m_fx, 1), TK_OK},
      {dataAddr(m_fx, 2), TK_ERR_DATA_ERROR},     // at the EOF
      {dataAddr(m_fx, 3), TK_ERR_DATA_ERROR},     // beyond it
      {ambBlockAddress(2, 0), TK_ERR_DATA_ERROR}, // a later file, small offset
      {ambBlockAddress(2, 0x1000), TK_ERR_DATA_ERROR},
  };
  F_Db *pDb = reader(5, ui32EOF);
  for (const auto &c : cases) {
    F_CachedBlock *pBlock = nullptr;
    EXPECT_EQ(c.rc, get(pDb, c.ui32Addr, &pBlock)) << std::hex << c.ui32Addr;
    if (pBlock) {
      ScaReleaseCache(pBlock, false);
    }
  }
}

TEST_F(BlockCache, ProbeNeverReads) {
  const TKUINT32 ui32Blk = dataAddr(m_fx, 1);
  ASSERT_EQ(TK_OK, m_fx.writeImage(ui32Blk, m_fx.makeImage(ui32Blk, 3)));
  f_fileHookCountPaths();
  F_Db *pDb = reader(5);
  EXPECT_EQ(nullptr, probe(pDb, ui32Blk));
  EXPECT_EQ(0u, f_fileHookCounters(".01").ullReads);
  F_CachedBlock *pBlock = nullptr;
  ASSERT_EQ(TK_OK, get(pDb, ui32Blk, &pBlock));
  EXPECT_EQ(1u, f_fileHookCounters(".01").ullReads);
  EXPECT_EQ(pBlock, probe(pDb, ui32Blk));
  // A reader that needs an older version only looks, too.
  EXPECT_EQ(nullptr, probe(reader(2), ui32Blk));
  EXPECT_EQ(1u, f_fileHookCounters(".01").ullReads);
  ScaReleaseCache(pBlock, false);
}

TEST_F(BlockCache, BadImagesRefused) {
  std::vector<TKBYTE> encrypted = m_fx.makeImage(dataAddr(m_fx, 3), 1, 0, BLK_TYPE_BT_LEAF);
  reinterpret_cast<AmbBlockHdrTag *>(encrypted.data())->ui8BlkFlags |= BLK_FLAG_ENCRYPTED;
  ASSERT_EQ(TK_OK, m_fx.writeImage(dataAddr(m_fx, 1), m_fx.makeImage(dataAddr(m_fx, 2), 1)));
  ASSERT_EQ(TK_OK, m_fx.writeImage(dataAddr(m_fx, 2), m_fx.makeImage(dataAddr(m_fx, 2), 1)));
  ASSERT_EQ(TK_OK, m_fx.writeImage(dataAddr(m_fx, 3), encrypted));
  // A flipped body byte after the checksum was stamped.
  const std::string dataPath = m_fx.dir() + "/test.01";
  const int fd = ::open(dataPath.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const TKBYTE ucFlip = 0x5A;
  ASSERT_EQ(1, ::pwrite(fd, &ucFlip, 1, 2 * m_fx.blockSize() + 100));
  ::close(fd);

  const struct {
    TKUINT32 ui32Addr;
    RCODE rc;
  } cases[] = {
      {dataAddr(m_fx, 1), TK_ERR_DATA_ERROR},       // another block's image
      {dataAddr(m_fx, 2), DB_ERR_BLOCK_CHECKSUM},   // damaged
      {dataAddr(m_fx, 3), DB_ERR_DB_NOT_ENCRYPTED}, // encrypted, limited mode
  };
  F_Db *pDb = reader(5);
  for (const auto &c : cases) {
    F_CachedBlock *pBlock = nullptr;
    EXPECT_EQ(c.rc, get(pDb, c.ui32Addr, &pBlock)) << std::hex << c.ui32Addr;
    EXPECT_EQ(nullptr, pBlock);
  }
  // Outside limited mode, with no dictionary to name its collection, the
  // encrypted block counts as one of a deleted collection: used unchanged.
  m_fx.database()->m_bInLimitedMode = false;
  F_CachedBlock *pBlock = nullptr;
  ASSERT_EQ(TK_OK, get(pDb, dataAddr(m_fx, 3), &pBlock));
  expectSameImage(m_fx, pBlock, encrypted);
  ScaReleaseCache(pBlock, false);
}

TEST_F(BlockCache, UsesAndFreeingTheDatabasesBlocks) {
  F_BlockCacheMgr *pMgr = gv_AmbxSysData.pBlockCacheMgr;
  for (TKUINT uiBlk = 1; uiBlk <= 3; uiBlk++) {
    ASSERT_EQ(TK_OK, m_fx.writeImage(dataAddr(m_fx, uiBlk),
                                     m_fx.makeImage(dataAddr(m_fx, uiBlk), 1), false));
  }
  ASSERT_EQ(TK_OK, m_fx.releaseFiles());
  F_Db *pDb = reader(5);
  F_CachedBlock *pBlocks[3] = {};
  for (TKUINT uiBlk = 1; uiBlk <= 3; uiBlk++) {
    ASSERT_EQ(TK_OK, get(pDb, dataAddr(m_fx, uiBlk), &pBlocks[uiBlk - 1]));
  }
  F_CachedBlock *pAgain = nullptr;
  ASSERT_EQ(TK_OK, get(pDb, dataAddr(m_fx, 1), &pAgain));
  EXPECT_EQ(pBlocks[0], pAgain);
  EXPECT_EQ(2u, pAgain->getUseCount());
  ScaReleaseCache(pAgain, false);
  ScaReleaseCache(pBlocks[1], false);
  ScaReleaseCache(pBlocks[2], false);
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  EXPECT_EQ(1u, pMgr->m_ui64BlocksInUse);
  EXPECT_EQ(1u, pMgr->m_ui64TotalUseCount);
  EXPECT_EQ(3u, pMgr->m_ui64BlockCount);
  // Unflagged blocks are replaceable whether or not they are in use.
  EXPECT_EQ(3u, pMgr->m_ui64ReplaceCount);
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);

  // The held block waits on the free list; the others are gone.
  m_fx.database()->freeBlockCache();
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  EXPECT_EQ(nullptr, m_fx.database()->m_pSCacheList);
  EXPECT_EQ(1u, pMgr->m_ui64BlockCount);
  EXPECT_EQ(1u, pMgr->m_ui64FreeCount);
  EXPECT_EQ(CB_ON_FREE_LIST, pBlocks[0]->getFlags());
  EXPECT_EQ(nullptr, pBlocks[0]->getDatabase());
  EXPECT_EQ(nullptr, pMgr->m_pMRUBlock);
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  ScaReleaseCache(pBlocks[0], false);
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  pMgr->cleanupFreeCache();
  EXPECT_EQ(0u, pMgr->m_ui64BlockCount);
  EXPECT_EQ(0u, pMgr->m_ui64TotalBytes);
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);

  AMBX_CACHE_INFO info;
  ASSERT_EQ(TK_OK, m_fx.dbSystem()->getCacheInfo(&info));
  EXPECT_EQ(0u, info.BlockCache.ui64Count);
  EXPECT_EQ(0u, info.ui64FreeCount);
}

namespace {
// The database whose blocks the next read lets go of, and the read below.
F_Database *g_pFreeDuringRead = nullptr;
ssize_t (*g_belowPread)(int, void *, size_t, off64_t) = nullptr;

ssize_t preadAfterFreeingTheCache(int fd, void *pvBuf, size_t len, off64_t off) {
  if (F_Database *pDatabase = g_pFreeDuringRead) {
    g_pFreeDuringRead = nullptr;
    pDatabase->freeBlockCache();
  }
  return g_belowPread(fd, pvBuf, len, off);
}
} // namespace

// The database lets go of its blocks while a read into one of them is in
// progress (the cache mutex is free during the read): the block goes to
// the free list with the reader's use, and the reader gets its image. It
// must not come back onto the global list, or freeing it from the free list
// leaves a dangling entry there.
TEST_F(BlockCache, FreedWhileAReadIsInProgress) {
  F_BlockCacheMgr *pMgr = gv_AmbxSysData.pBlockCacheMgr;
  const TKUINT32 ui32Blk = dataAddr(m_fx, 1);
  const std::vector<TKBYTE> image = m_fx.makeImage(ui32Blk, 3);
  ASSERT_EQ(TK_OK, m_fx.writeImage(ui32Blk, image));
  F_Db *pDb = reader(5);
  g_belowPread = gv_fileSysCalls.pread;
  gv_fileSysCalls.pread = preadAfterFreeingTheCache;
  g_pFreeDuringRead = m_fx.database();
  F_CachedBlock *pBlock = nullptr;
  const RCODE rc = get(pDb, ui32Blk, &pBlock);
  gv_fileSysCalls.pread = g_belowPread;
  ASSERT_EQ(nullptr, g_pFreeDuringRead) << "the read went through the hook";
  ASSERT_EQ(TK_OK, rc);
  ASSERT_NE(nullptr, pBlock);
  expectSameImage(m_fx, pBlock, image);

  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  EXPECT_EQ(CB_ON_FREE_LIST, pBlock->getFlags());
  EXPECT_EQ(nullptr, pBlock->getDatabase());
  EXPECT_EQ(nullptr, pMgr->m_pMRUBlock) << "the free block is on the global list";
  EXPECT_EQ(nullptr, pMgr->m_pLRUBlock);
  EXPECT_EQ(nullptr, m_fx.database()->m_pSCacheList);
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  ScaReleaseCache(pBlock, false);
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  pMgr->cleanupFreeCache();
  EXPECT_EQ(0u, pMgr->m_ui64BlockCount);
  EXPECT_EQ(nullptr, pMgr->m_pMRUBlock);
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);

  // The cache goes on: the block is read again and cached as usual.
  ASSERT_EQ(TK_OK, get(pDb, ui32Blk, &pBlock));
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  EXPECT_EQ(m_fx.database(), pBlock->getDatabase());
  EXPECT_EQ(pBlock, pMgr->m_pMRUBlock);
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  ScaReleaseCache(pBlock, false);
}

TEST_F(BlockCache, OlderVersionsStayWhileAReaderNeedsThem) {
  F_BlockCacheMgr *pMgr = gv_AmbxSysData.pBlockCacheMgr;
  const TKUINT32 ui32Blk = dataAddr(m_fx, 1);
  ASSERT_EQ(TK_OK, m_fx.writeImage(ui32Blk, m_fx.makeImage(ui32Blk, 10, logAddr(m_fx, 1))));
  ASSERT_EQ(TK_OK, m_fx.writeImage(logAddr(m_fx, 1), beforeImage(m_fx, ui32Blk, 5, 0)));
  F_Db *pOld = reader(7);
  F_CachedBlock *pCur = nullptr;
  F_CachedBlock *pPrev = nullptr;
  ASSERT_EQ(TK_OK, get(reader(12), ui32Blk, &pCur));
  ASSERT_EQ(TK_OK, get(pOld, ui32Blk, &pPrev));
  ScaReleaseCache(pCur, false);
  ScaReleaseCache(pPrev, false);

  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  EXPECT_EQ(1u, pMgr->m_ui64OldVerCount);
  EXPECT_TRUE(m_fx.database()->neededByReadTrans(5, 9));
  EXPECT_FALSE(m_fx.database()->neededByReadTrans(8, 9));
  pMgr->cleanupReplaceList();
  EXPECT_EQ(1u, pMgr->m_ui64OldVerCount);
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);

  // Once the reader is gone the older version goes; the current one stays.
  m_fx.setTrans(pOld, AMBX_NO_TRANS, 0, 0);
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  pMgr->cleanupReplaceList();
  EXPECT_EQ(0u, pMgr->m_ui64OldVerCount);
  EXPECT_EQ(0u, pMgr->m_ui64OldVerBytes);
  EXPECT_EQ(1u, pMgr->m_ui64BlockCount);
  EXPECT_EQ(nullptr, pCur->m_pOlderVersion);
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  // ... and is rebuilt from the rollback log when asked for again.
  m_fx.setTrans(pOld, AMBX_READ_TRANS, 7, eof());
  ASSERT_EQ(TK_OK, get(pOld, ui32Blk, &pPrev));
  EXPECT_EQ(9u, pPrev->getHighTransID());
  ScaReleaseCache(pPrev, false);
}

TEST_F(BlockCache, OutOfMemoryMarksTheTransaction) {
  const TKUINT32 ui32Blk = dataAddr(m_fx, 1);
  ASSERT_EQ(TK_OK, m_fx.writeImage(ui32Blk, m_fx.makeImage(ui32Blk, 1)));
  F_Db *pDb = m_fx.newDb();
  m_fx.setTrans(pDb, AMBX_UPDATE_TRANS, 2, eof());
  F_CachedBlock *pBlock = nullptr;
  // Free slabs kept from earlier caches would serve the block without an
  // allocation.
  IF_SlabManager *pSlabs = gv_AmbxSysData.pGlobalCacheMgr->getSlabManager();
  pSlabs->setFreeReserve(0);
  ASSERT_EQ(TK_OK, pSlabs->resize(0, false, nullptr));
  f_allocFailureSet(1, true);
  const RCODE rc = get(pDb, ui32Blk, &pBlock);
  f_allocFailureClear();
  EXPECT_EQ(TK_ERR_MEM, rc);
  EXPECT_EQ(TK_ERR_MEM, pDb->getAbortRC());
  EXPECT_EQ(nullptr, pBlock);
  ASSERT_EQ(TK_OK, get(pDb, ui32Blk, &pBlock));
  ScaReleaseCache(pBlock, false);
}

TEST_F(BlockCache, CacheInfoAndDirtyLimits) {
  // The create's own block reads are not counted here.
  ASSERT_EQ(TK_OK, m_fx.dbSystem()->resetStats());
  for (TKUINT uiBlk = 1; uiBlk <= 2; uiBlk++) {
    ASSERT_EQ(TK_OK,
              m_fx.writeImage(dataAddr(m_fx, uiBlk), m_fx.makeImage(dataAddr(m_fx, uiBlk), 1)));
  }
  F_Db *pDb = reader(5);
  F_CachedBlock *pBlocks[2] = {};
  for (TKUINT uiBlk = 1; uiBlk <= 2; uiBlk++) {
    ASSERT_EQ(TK_OK, get(pDb, dataAddr(m_fx, uiBlk), &pBlocks[uiBlk - 1]));
  }
  F_CachedBlock *pAgain = nullptr;
  ASSERT_EQ(TK_OK, get(pDb, dataAddr(m_fx, 1), &pAgain));
  AMBX_CACHE_INFO info;
  ASSERT_EQ(TK_OK, m_fx.dbSystem()->getCacheInfo(&info));
  EXPECT_EQ(2u, info.BlockCache.ui64Count);
  EXPECT_EQ(2u * AMB_CACHED_BLOCK_CELL_4K, info.BlockCache.ui64ByteCount);
  EXPECT_EQ(2u, info.BlockCache.ui64CacheFaults);
  EXPECT_EQ(1u, info.BlockCache.ui64CacheHits);
  EXPECT_EQ(2u, info.ui64ReplaceableCount);
  EXPECT_EQ(1u, info.BlockCache.slabUsage.ui64Slabs);
  EXPECT_EQ(2u, info.BlockCache.slabUsage.ui64AllocatedCells);
  ASSERT_EQ(TK_OK, m_fx.dbSystem()->resetStats());
  ASSERT_EQ(TK_OK, m_fx.dbSystem()->getCacheInfo(&info));
  EXPECT_EQ(0u, info.BlockCache.ui64CacheHits);
  EXPECT_EQ(0u, info.BlockCache.ui64CacheFaults);
  EXPECT_EQ(2u, info.BlockCache.ui64Count);
  for (F_CachedBlock *p : {pBlocks[0], pBlocks[1], pAgain}) {
    ScaReleaseCache(p, false);
  }

  const struct {
    TKUINT64 ui64Max, ui64Low, ui64GotMax, ui64GotLow;
  } limits[] = {{0x100000, 0x80000, 0x100000, 0x80000},
                {0x100000, 0x200000, 0x100000, 0x100000},
                {0, 0x80000, 0, 0}};
  for (const auto &c : limits) {
    m_fx.dbSystem()->setDirtyCacheLimits(c.ui64Max, c.ui64Low);
    TKUINT64 ui64Max = 1;
    TKUINT64 ui64Low = 1;
    m_fx.dbSystem()->getDirtyCacheLimits(&ui64Max, &ui64Low);
    EXPECT_EQ(c.ui64GotMax, ui64Max);
    EXPECT_EQ(c.ui64GotLow, ui64Low);
    EXPECT_EQ(c.ui64Max == 0, gv_AmbxSysData.pBlockCacheMgr->m_bAutoDirtyLimits);
  }
}

// The global and replace lists as block numbers, head first; the links
// in both directions must agree.
std::vector<TKUINT> globalOrder(const StorageFixture &fx) {
  std::vector<TKUINT> order;
  F_CachedBlock *pPrev = nullptr;
  for (F_CachedBlock *p = gv_AmbxSysData.pBlockCacheMgr->m_pMRUBlock; p;
       pPrev = p, p = p->m_pNextInGlobal) {
    EXPECT_EQ(pPrev, p->m_pPrevInGlobal);
    order.push_back(ambFileOffset(p->getBlockAddress()) / fx.blockSize());
  }
  EXPECT_EQ(pPrev, gv_AmbxSysData.pBlockCacheMgr->m_pLRUBlock);
  return order;
}
std::vector<TKUINT> replaceOrder(const StorageFixture &fx) {
  std::vector<TKUINT> order;
  F_CachedBlock *pPrev = nullptr;
  for (F_CachedBlock *p = gv_AmbxSysData.pBlockCacheMgr->m_pMRUReplace; p;
       pPrev = p, p = p->m_pNextInReplaceList) {
    EXPECT_EQ(pPrev, p->m_pPrevInReplaceList);
    order.push_back(ambFileOffset(p->getBlockAddress()) / fx.blockSize());
  }
  EXPECT_EQ(pPrev, gv_AmbxSysData.pBlockCacheMgr->m_pLRUReplace);
  return order;
}

TEST_F(BlockCache, ScansKeepTheReplacementOrder) {
  for (TKUINT uiBlk = 1; uiBlk <= 3; uiBlk++) {
    ASSERT_EQ(TK_OK, m_fx.writeImage(dataAddr(m_fx, uiBlk),
                                     m_fx.makeImage(dataAddr(m_fx, uiBlk), 1), false));
  }
  ASSERT_EQ(TK_OK, m_fx.releaseFiles());
  F_Db *pDb = reader(5);
  F_Db *pScan = reader(5);
  pScan->m_uiFlags |= DBF_KEEP_CACHE_ORDER;
  auto touch = [&](F_Db *pWho, TKUINT uiBlk) {
    F_CachedBlock *pBlock = nullptr;
    ASSERT_EQ(TK_OK, get(pWho, dataAddr(m_fx, uiBlk), &pBlock));
    ScaReleaseCache(pBlock, false);
  };
  // Blocks being read go to the head as free-type blocks; the first one
  // read stays the insert marker.
  for (TKUINT uiBlk = 1; uiBlk <= 3; uiBlk++) {
    touch(pDb, uiBlk);
  }
  F_BlockCacheMgr *pMgr = gv_AmbxSysData.pBlockCacheMgr;
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  EXPECT_EQ((std::vector<TKUINT>{3, 2, 1}), globalOrder(m_fx));
  EXPECT_EQ((std::vector<TKUINT>{3, 2, 1}), replaceOrder(m_fx));
  EXPECT_EQ(dataAddr(m_fx, 1), pMgr->m_pInsertMarker->getBlockAddress());
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);

  // A plain hit relinks the block after the marker (its own place here).
  touch(pDb, 1);
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  EXPECT_EQ((std::vector<TKUINT>{3, 2, 1}), globalOrder(m_fx));
  EXPECT_EQ((std::vector<TKUINT>{1, 3, 2}), replaceOrder(m_fx));
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);

  // Hit again, the marker at the head of the replace list is where the
  // relinking would put it back, and so is a marker with flags (on no
  // replace list): both lists and the counters stay as they are.
  touch(pDb, 1);
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  EXPECT_EQ((std::vector<TKUINT>{3, 2, 1}), globalOrder(m_fx));
  EXPECT_EQ((std::vector<TKUINT>{1, 3, 2}), replaceOrder(m_fx));
  EXPECT_EQ(dataAddr(m_fx, 1), pMgr->m_pInsertMarker->getBlockAddress());
  EXPECT_EQ(3u, pMgr->m_ui64ReplaceCount);
  F_CachedBlock *pMarker = pMgr->m_pInsertMarker;
  pMarker->setFlags(CB_CHECKPOINT_IMAGE);
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  touch(pDb, 1);
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  EXPECT_EQ((std::vector<TKUINT>{3, 2, 1}), globalOrder(m_fx));
  EXPECT_EQ((std::vector<TKUINT>{3, 2}), replaceOrder(m_fx));
  EXPECT_EQ(pMarker, pMgr->m_pInsertMarker);
  pMarker->clearFlags(CB_CHECKPOINT_IMAGE);
  EXPECT_EQ((std::vector<TKUINT>{1, 3, 2}), replaceOrder(m_fx));
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);

  // A scan's hit moves the block one place on both lists; the marker
  // moves to the block passed.
  touch(pScan, 1);
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  EXPECT_EQ((std::vector<TKUINT>{3, 1, 2}), globalOrder(m_fx));
  EXPECT_EQ((std::vector<TKUINT>{1, 3, 2}), replaceOrder(m_fx));
  EXPECT_EQ(dataAddr(m_fx, 2), pMgr->m_pInsertMarker->getBlockAddress());
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  touch(pScan, 2);
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  EXPECT_EQ((std::vector<TKUINT>{3, 2, 1}), globalOrder(m_fx));
  EXPECT_EQ((std::vector<TKUINT>{1, 2, 3}), replaceOrder(m_fx));
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);

  // A block a scan reads goes after the marker (now block 1, which block 2
  // passed), not to the head, and becomes the marker.
  ASSERT_EQ(TK_OK, m_fx.writeImage(dataAddr(m_fx, 4), m_fx.makeImage(dataAddr(m_fx, 4), 1)));
  touch(pScan, 4);
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  EXPECT_EQ((std::vector<TKUINT>{3, 2, 1, 4}), globalOrder(m_fx));
  EXPECT_EQ(dataAddr(m_fx, 4), pMgr->m_pInsertMarker->getBlockAddress());
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
}

TEST(BlockCacheHash, BestTableSize) {
  const struct {
    TKUINT uiCount;
    TKUINT uiBuckets;
  } cases[] = {
      {0, 0x10000},
      {0x3FFF, 0x10000},
      {0x4000, 0x10000},
      {0x40000, 0x20000},
      {0x40001, 0x20000},
      {0x1E000, 0x10000},
      {0x80000000, 0x20000000},
      {0x80000001, 0x20000000},
      {~static_cast<TKUINT>(0), 0x20000000},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.uiBuckets, caGetBestHashTblSize(c.uiCount)) << std::hex << c.uiCount;
  }
}

TEST(BlockCacheHash, WhenToRehash) {
  const struct {
    TKUINT uiCount;
    TKUINT uiBuckets;
    bool bRehash;
  } cases[] = {
      {0x40000, 0x10000, false},
      {0x40001, 0x10000, true},
      {0, 0x10000, false},
      {0x7FFF, 0x20000, true},
      {0x8000, 0x20000, false},
      {0x80000000, 0x20000000, false},
      {0x80000001, 0x20000000, false},
      {0x7FFFFFF, 0x20000000, true},
      {0x40000001, 0x10000000, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.bRehash, shouldRehash(c.uiCount, c.uiBuckets))
        << std::hex << c.uiCount << " " << c.uiBuckets;
  }
}

TEST(BlockCacheHash, FailureBackoff) {
  TKUINT uiFail = 0;
  EXPECT_TRUE(checkHashFailTime(&uiFail));
  uiFail = AMB_GET_TIMER();
  EXPECT_FALSE(checkHashFailTime(&uiFail));
  EXPECT_NE(0u, uiFail);
  uiFail = AMB_GET_TIMER() - AMB_SECS_TO_TIMER_UNITS(61);
  EXPECT_TRUE(checkHashFailTime(&uiFail));
  EXPECT_EQ(0u, uiFail);
}

TEST_F(BlockCache, MustAbortAndMustClose) {
  F_Db *pDb = m_fx.newDb();
  F_Db *pOther = m_fx.newDb();
  const struct {
    RCODE rcSet;
    RCODE rcAfter;
  } aborts[] = {{TK_OK, TK_OK},
                {TK_ERR_MEM, TK_ERR_MEM},
                {DB_ERR_BLOCK_CHECKSUM, TK_ERR_MEM},
                {TK_OK, TK_ERR_MEM}};
  for (const auto &c : aborts) {
    pDb->setMustAbortTrans(c.rcSet);
    EXPECT_EQ(c.rcAfter, pDb->getAbortRC());
  }
  EXPECT_EQ(TK_OK, pOther->getAbortRC());

  RecLogger *pLogger = new RecLogger;
  m_fx.dbSystem()->setLogger(pLogger);
  EXPECT_EQ(TK_OK, pDb->getMustCloseRC());
  m_fx.database()->setMustCloseFlags(TK_ERR_DISK_FULL, false);
  m_fx.database()->setMustCloseFlags(TK_ERR_MEM, false);
  EXPECT_EQ(TK_ERR_DISK_FULL, pDb->getMustCloseRC());
  EXPECT_TRUE(pDb->m_bMustClose);
  EXPECT_TRUE(pOther->m_bMustClose);
  EXPECT_TRUE(m_fx.database()->mustClose());
  const std::string expected =
      "<2>[14/0]Database (" + m_fx.dbPath() + ") must be closed because of a 0xC204 error, File=";
  EXPECT_EQ(0u, pLogger->text().find(expected)) << pLogger->text();
  const std::string recorded = pLogger->text();
  EXPECT_EQ(1u, std::count(recorded.begin(), recorded.end(), '|'));
  pLogger->clear();
  m_fx.database()->logMustCloseReason("x.cpp", 7);
  EXPECT_EQ("<2>[14/0]Database (" + m_fx.dbPath() +
                ") must be closed because of a 0xC204 error, File=x.cpp, Line=7.|",
            pLogger->text());
  m_fx.dbSystem()->setLogger(nullptr);
  pLogger->Release();
}

} // namespace
