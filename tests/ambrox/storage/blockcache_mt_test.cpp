// The block cache under several threads: shared reads of one block, a read
// failure reaching every waiter, and random readers under a tiny memory
// limit while the cache is trimmed and defragmented.
#include "support/storage_fixture.h"
#include "umbo/files/file_seam.h"

#include <errno.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using storage_test::StorageFixture;
using storage_test::StorageTest;

namespace {

TKUINT32 dataAddr(const StorageFixture &fx, TKUINT uiBlock) {
  return ambBlockAddress(1, uiBlock * fx.blockSize());
}

// Holds the first read of the data file until another thread waits for it
// in the cache (or five seconds have passed).
std::atomic<bool> gv_readStarted{false};
void holdReadUntilWaiter(void *, const char *) {
  gv_readStarted = true;
  for (int iLoop = 0; iLoop < 5000; iLoop++) {
    f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
    const TKUINT64 ui64Waits = gv_AmbxSysData.pBlockCacheMgr->m_ui64NotifyWaits;
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
    if (ui64Waits) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class SharedRead : public StorageTest {
protected:
  void SetUp() override {
    StorageTest::SetUp();
    m_ui32Blk = dataAddr(m_fx, 1);
    m_image = m_fx.makeImage(m_ui32Blk, 3);
    ASSERT_EQ(TK_OK, m_fx.writeImage(m_ui32Blk, m_image));
    for (F_Db *&pDb : m_dbs) {
      pDb = m_fx.newDb();
      ASSERT_NE(nullptr, pDb);
      m_fx.setTrans(pDb, AMBX_READ_TRANS, 5, dataAddr(m_fx, 4));
    }
    gv_readStarted = false;
  }
  void TearDown() override { f_fileSysCallsReset(); }
  // The first thread's read is held until the second waits for it.
  void readInTwoThreads(int iErrno) {
    F_FileFault fault = f_fileFaultInit(FSC_PREAD);
    const std::string dataPath = m_fx.dir() + "/test.01";
    fault.pszPathPrefix = dataPath.c_str();
    fault.iErrno = iErrno;
    fault.fnHook = holdReadUntilWaiter;
    ASSERT_EQ(0, f_fileFaultAdd(fault));
    f_fileHookCountPaths();
    std::thread first([this] { m_rc[0] = get(0); });
    while (!gv_readStarted) {
      std::this_thread::yield();
    }
    std::thread second([this] { m_rc[1] = get(1); });
    first.join();
    second.join();
  }
  RCODE get(int i) {
    return m_fx.database()->getBlock(m_dbs[i], nullptr, m_ui32Blk, nullptr, &m_blocks[i]);
  }
  TKUINT32 m_ui32Blk = 0;
  std::vector<TKBYTE> m_image;
  F_Db *m_dbs[2] = {};
  F_CachedBlock *m_blocks[2] = {};
  RCODE m_rc[2] = {};
};

TEST_F(SharedRead, OneDiskReadForTwoThreads) {
  readInTwoThreads(0);
  ASSERT_EQ(TK_OK, m_rc[0]);
  ASSERT_EQ(TK_OK, m_rc[1]);
  EXPECT_EQ(m_blocks[0], m_blocks[1]);
  EXPECT_EQ(1u, f_fileHookCounters(".01").ullReads);
  EXPECT_EQ(1u, f_fileFaultFired(FSC_PREAD));
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  EXPECT_EQ(1u, gv_AmbxSysData.pBlockCacheMgr->m_ui64NotifyWaits);
  EXPECT_EQ(2u, m_blocks[0]->getUseCount());
  EXPECT_EQ(0, m_blocks[0]->getFlags());
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  EXPECT_EQ(0,
            memcmp(m_image.data() + AMB_BLK_HDR_SIZE, m_blocks[0]->getBlockPtr() + AMB_BLK_HDR_SIZE,
                   m_fx.blockSize() - AMB_BLK_HDR_SIZE));
  ScaReleaseCache(m_blocks[0], false);
  ScaReleaseCache(m_blocks[1], false);
}

TEST_F(SharedRead, FailureReachesBothWaiters) {
  readInTwoThreads(EIO);
  EXPECT_EQ(TK_ERR_DISK_FULL, m_rc[0]);
  EXPECT_EQ(m_rc[0], m_rc[1]);
  EXPECT_EQ(nullptr, m_blocks[0]);
  EXPECT_EQ(nullptr, m_blocks[1]);
  // No version is left in the chain; a later read succeeds.
  F_CachedBlock *pBlock = nullptr;
  TKUINT uiLooks = 0;
  ASSERT_EQ(TK_OK, m_fx.database()->getBlock(m_dbs[0], nullptr, m_ui32Blk, &uiLooks, &pBlock));
  EXPECT_EQ(nullptr, pBlock);
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  EXPECT_EQ(0u, gv_AmbxSysData.pBlockCacheMgr->m_ui64BlockCount);
  EXPECT_EQ(0u, gv_AmbxSysData.pBlockCacheMgr->m_ui64PendingReads);
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  ASSERT_EQ(TK_OK, get(0));
  ScaReleaseCache(m_blocks[0], false);
}

// Walks every list of the cache and checks that its links and ends agree
// and that every image pointer follows its object. Mutex held.
void checkCacheLinks(F_Database *pDatabase) {
  F_BlockCacheMgr *pMgr = gv_AmbxSysData.pBlockCacheMgr;
  TKUINT64 ui64Global = 0;
  F_CachedBlock *pPrev = nullptr;
  for (F_CachedBlock *p = pMgr->m_pMRUBlock; p; pPrev = p, p = p->m_pNextInGlobal) {
    ASSERT_EQ(pPrev, p->m_pPrevInGlobal);
    ASSERT_EQ(reinterpret_cast<TKBYTE *>(p) + sizeof(F_CachedBlock), p->getBlockPtr());
    ASSERT_EQ(pDatabase, p->getDatabase());
    ASSERT_EQ(p->getBlockAddress(), p->blockHeader()->ui32BlkAddr);
    // The newest version of its address is in its bucket.
    F_CachedBlock *pNewest = p;
    while (pNewest->m_pNewerVersion) {
      ASSERT_EQ(pNewest, pNewest->m_pNewerVersion->m_pOlderVersion);
      pNewest = pNewest->m_pNewerVersion;
    }
    F_CachedBlock *pInBucket = *pNewest->hashBucket();
    while (pInBucket && pInBucket != pNewest) {
      pInBucket = pInBucket->m_pNextInHashBucket;
    }
    ASSERT_EQ(pNewest, pInBucket);
    ui64Global++;
  }
  ASSERT_EQ(pPrev, pMgr->m_pLRUBlock);
  TKUINT64 ui64Db = 0;
  pPrev = nullptr;
  for (F_CachedBlock *p = pDatabase->m_pSCacheList; p; pPrev = p, p = p->m_pNextInDatabase) {
    ASSERT_EQ(pPrev, p->m_pPrevInDatabase);
    ui64Db++;
  }
  ASSERT_EQ(ui64Global, ui64Db);
  TKUINT64 ui64Replace = 0;
  pPrev = nullptr;
  for (F_CachedBlock *p = pMgr->m_pMRUReplace; p; pPrev = p, p = p->m_pNextInReplaceList) {
    ASSERT_EQ(pPrev, p->m_pPrevInReplaceList);
    ASSERT_EQ(0, p->getFlags());
    ui64Replace++;
  }
  ASSERT_EQ(pPrev, pMgr->m_pLRUReplace);
  ASSERT_EQ(ui64Replace, pMgr->m_ui64ReplaceCount);
  ASSERT_EQ(ui64Global + pMgr->m_ui64FreeCount, pMgr->m_ui64BlockCount);
}

TEST_F(StorageTest, RandomReadersUnderATinyLimit) {
  const TKUINT uiBlocks = 300;
  for (TKUINT uiBlk = 1; uiBlk <= uiBlocks; uiBlk++) {
    ASSERT_EQ(TK_OK, m_fx.writeImage(dataAddr(m_fx, uiBlk),
                                     m_fx.makeImage(dataAddr(m_fx, uiBlk), uiBlk % 3), false));
  }
  ASSERT_EQ(TK_OK, m_fx.releaseFiles());
  // 1 MiB: 16 slabs, of which the block cache is trimmed to 8.
  ASSERT_EQ(TK_OK, m_fx.dbSystem()->setHardMemoryLimit(0, false, 0, 0x100000, 0, false));

  const int iReaders = 4;
  std::vector<F_Db *> readers;
  for (int i = 0; i < iReaders; i++) {
    F_Db *pDb = m_fx.newDb();
    ASSERT_NE(nullptr, pDb);
    m_fx.setTrans(pDb, AMBX_READ_TRANS, 5, dataAddr(m_fx, uiBlocks + 1));
    readers.push_back(pDb);
  }
  std::atomic<int> iRunning{iReaders};
  std::atomic<int> iMismatches{0};
  std::atomic<int> iFailures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < iReaders; i++) {
    threads.emplace_back([&, i] {
      std::mt19937 rng(1234 + i);
      std::uniform_int_distribution<TKUINT> pick(1, uiBlocks);
      std::vector<F_CachedBlock *> held;
      for (int iLoop = 0; iLoop < 1500; iLoop++) {
        const TKUINT uiBlk = pick(rng);
        F_CachedBlock *pBlock = nullptr;
        if (m_fx.database()->getBlock(readers[i], nullptr, dataAddr(m_fx, uiBlk), nullptr,
                                      &pBlock) != TK_OK) {
          iFailures++;
          continue;
        }
        const std::vector<TKBYTE> expected = m_fx.makeImage(dataAddr(m_fx, uiBlk), uiBlk % 3);
        if (memcmp(expected.data() + AMB_BLK_HDR_SIZE, pBlock->getBlockPtr() + AMB_BLK_HDR_SIZE,
                   m_fx.blockSize() - AMB_BLK_HDR_SIZE) != 0 ||
            pBlock->blockHeader()->ui32BlkAddr != dataAddr(m_fx, uiBlk)) {
          iMismatches++;
        }
        // Keep a few blocks for a while: held blocks must not move.
        held.push_back(pBlock);
        if (held.size() > 3) {
          ScaReleaseCache(held.front(), false);
          held.erase(held.begin());
        }
      }
      for (F_CachedBlock *pBlock : held) {
        ScaReleaseCache(pBlock, false);
      }
      iRunning--;
    });
  }
  // Trims and defragments while the readers run.
  threads.emplace_back([&] {
    while (iRunning) {
      f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
      (void)gv_AmbxSysData.pBlockCacheMgr->reduceCache(nullptr);
      gv_AmbxSysData.pBlockCacheMgr->defragmentMemory(true);
      f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
      std::this_thread::yield();
    }
  });
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(0, iFailures.load());
  EXPECT_EQ(0, iMismatches.load());

  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  F_BlockCacheMgr *pMgr = gv_AmbxSysData.pBlockCacheMgr;
  (void)pMgr->reduceCache(nullptr);
  checkCacheLinks(m_fx.database());
  EXPECT_EQ(0u, pMgr->m_ui64TotalUseCount);
  EXPECT_EQ(0u, pMgr->m_ui64BlocksInUse);
  EXPECT_FALSE(gv_AmbxSysData.pGlobalCacheMgr->cacheOverLimit());
  EXPECT_LE(pMgr->m_slabUsage.ui64Slabs, gv_AmbxSysData.pGlobalCacheMgr->getMaxSlabs());
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);

  // Everything read back once more, one thread, matches what was written.
  for (TKUINT uiBlk = 1; uiBlk <= uiBlocks; uiBlk++) {
    F_CachedBlock *pBlock = nullptr;
    ASSERT_EQ(TK_OK, m_fx.database()->getBlock(readers[0], nullptr, dataAddr(m_fx, uiBlk), nullptr,
                                               &pBlock));
    const std::vector<TKBYTE> expected = m_fx.makeImage(dataAddr(m_fx, uiBlk), uiBlk % 3);
    EXPECT_EQ(0,
              memcmp(expected.data() + AMB_BLK_HDR_SIZE, pBlock->getBlockPtr() + AMB_BLK_HDR_SIZE,
                     m_fx.blockSize() - AMB_BLK_HDR_SIZE));
    ScaReleaseCache(pBlock, false);
  }
}

} // namespace

namespace {

// An update transaction's thread that needs the cache mutex again and again
// keeps pace with readers that loop on getBlock. A race of progress, not of
// time: the writer's 1000 lookups must be done before the readers together
// have made a thousand times as many, which a writer kept out of the mutex
// loses however fast the machine is.
TEST_F(StorageTest, WriterKeepsPaceWithReadersLoopingOnGetBlock) {
  for (TKUINT uiBlk = 1; uiBlk <= 2; uiBlk++) {
    ASSERT_EQ(TK_OK, m_fx.writeImage(dataAddr(m_fx, uiBlk),
                                     m_fx.makeImage(dataAddr(m_fx, uiBlk), 3), false));
  }
  ASSERT_EQ(TK_OK, m_fx.releaseFiles());
  const int iReaders = 3;
  const TKUINT64 ui64WriterLookups = 1000;
  const TKUINT64 ui64ReaderBudget = ui64WriterLookups * 1000;
  std::vector<F_Db *> readers;
  for (int i = 0; i < iReaders; i++) {
    readers.push_back(m_fx.newDb());
    ASSERT_NE(nullptr, readers.back());
    m_fx.setTrans(readers.back(), AMBX_READ_TRANS, 5, dataAddr(m_fx, 3));
  }
  F_Db *pWriter = m_fx.newDb();
  ASSERT_NE(nullptr, pWriter);
  m_fx.beginUpdate(pWriter, 6);
  pWriter->m_ui32LogicalEOF = dataAddr(m_fx, 3);

  std::atomic<bool> bWriterDone{false};
  std::atomic<TKUINT64> ui64ReaderLookups{0};
  std::atomic<int> iFailures{0};
  std::vector<std::thread> threads;
  for (F_Db *pReader : readers) {
    threads.emplace_back([&, pReader] {
      while (!bWriterDone && ui64ReaderLookups < ui64ReaderBudget) {
        F_CachedBlock *pBlock = nullptr;
        if (m_fx.database()->getBlock(pReader, nullptr, dataAddr(m_fx, 1), nullptr, &pBlock) !=
            TK_OK) {
          iFailures++;
          return;
        }
        ScaReleaseCache(pBlock, false);
        ui64ReaderLookups++;
      }
    });
  }
  // The writer starts once the readers are in their loop.
  while (ui64ReaderLookups < 100 && !iFailures) {
    std::this_thread::yield();
  }
  TKUINT64 ui64Done = 0;
  for (; ui64Done < ui64WriterLookups; ui64Done++) {
    F_CachedBlock *pBlock = nullptr;
    if (m_fx.database()->getBlock(pWriter, nullptr, dataAddr(m_fx, 2), nullptr, &pBlock) != TK_OK) {
      break;
    }
    ScaReleaseCache(pBlock, false);
  }
  const TKUINT64 ui64ReadersThen = ui64ReaderLookups;
  bWriterDone = true;
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(0, iFailures.load());
  EXPECT_EQ(ui64WriterLookups, ui64Done);
  EXPECT_LT(ui64ReadersThen, ui64ReaderBudget);
  m_fx.endUpdate(pWriter);
}

} // namespace
