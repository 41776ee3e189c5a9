// Block versions in the cache: private copies, new blocks, commit and abort,
// the changed-blocks counter and the avail list.
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/version_env.h"

namespace {

using storage_test::CacheSnapshot;
using storage_test::VersionTest;

class BlockVersions : public VersionTest {};

TEST_F(BlockVersions, FirstChangeCopiesTheBlock) {
  // Each case starts from a version of transaction 1, or from a block made by transaction 2
  // itself. A checkpoint ID of 1 covers transaction 1's version and an ID of 0 does not, which
  // decides whether the replaced version becomes a checkpoint image.
  const struct {
    const char *pszName;
    bool bCreatedNow; // block made by the changing transaction itself
    bool bOldClean;   // the old version was written (not dirty)
    TKUINT64 ui64CPTransId;
    bool bCopied;
    bool bCheckpointImage;
  } cases[] = {
      {"dirty block of an earlier transaction", false, false, 0, true, false},
      {"same, at or below the checkpoint", false, false, 1, true, true},
      {"clean block of an earlier transaction", false, true, 0, true, false},
      {"block created by the transaction", true, false, 0, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pszName);
    reset();
    TKUINT32 ui32Addr = 0;
    if (!c.bCreatedNow) {
      begin(1);
      ui32Addr = create(1, 0x11)[0];
      if (c.bOldClean) {
        // As if the dirty-block writer had written it.
        F_CachedBlock *p = get(ui32Addr);
        ASSERT_NE(nullptr, p);
        // The dirty state is shared with the rest of the cache, so it is changed only with the
        // block cache mutex held.
        f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
        p->unsetDirtyFlag();
        f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
        ScaReleaseCache(p, false);
      }
      commit();
    }
    uncommitted().ui64RflLastCPTransID = c.ui64CPTransId;
    begin(2);
    if (c.bCreatedNow) {
      ui32Addr = create(1, 0x11)[0];
    }
    // Both counters are read after the setup, so the differences checked below come from the two
    // logPhysBlk calls alone.
    const TKUINT uiDirty = db()->m_uiDirtyCacheCount;
    const TKUINT uiLogImages = db()->m_uiLogCacheCount;
    F_CachedBlock *pOrig = get(ui32Addr);
    F_CachedBlock *pFirst = pOrig;
    F_CachedBlock *pOld = nullptr;
    ASSERT_EQ(0, db()->logPhysBlk(pdb(), &pFirst, &pOld));
    F_CachedBlock *pSecond = pFirst;
    // The second call gets a use of its own, because pFirst and pSecond are each released at the
    // end even though they name the same block.
    ScaUseCache(pSecond, false);
    F_CachedBlock *pOld2 = nullptr;
    ASSERT_EQ(0, db()->logPhysBlk(pdb(), &pSecond, &pOld2));
    EXPECT_EQ(pFirst, pSecond) << "the second change must not copy again";
    EXPECT_EQ(nullptr, pOld2);
    // Both calls are counted, including the second one, which copies nothing.
    EXPECT_EQ(2u, pdb()->m_uiLogPhysBlkCount);
    EXPECT_TRUE(pdb()->m_bHadUpdOper);
    EXPECT_EQ(2u, pFirst->getLowTransID());
    EXPECT_TRUE(pFirst->isCurrentVersion());
    EXPECT_TRUE(pFirst->isDirty());
    EXPECT_EQ(0u, pFirst->getPriorImageAddress());

    if (!c.bCopied) {
      EXPECT_EQ(pOrig, pFirst);
      EXPECT_EQ(nullptr, pOld);
      EXPECT_EQ(nullptr, pFirst->m_pOlderVersion);
      EXPECT_FALSE(onLogList(pFirst));
      EXPECT_EQ(uiLogImages, db()->m_uiLogCacheCount);
      EXPECT_EQ(uiDirty, db()->m_uiDirtyCacheCount);
    } else {
      ASSERT_EQ(pOrig, pOld);
      EXPECT_NE(pOrig, pFirst);
      EXPECT_EQ(pOld, pFirst->m_pOlderVersion);
      // The comparison starts at byte 32, past the block header, whose fields belong to the single
      // version. Only the body has to be identical.
      EXPECT_EQ(0, memcmp(pOld->getBlockPtr() + 32, pFirst->getBlockPtr() + 32, m_uiBlk - 32));
      // The old version is valid up to the transaction before the one that replaced it: 2 - 1 = 1.
      EXPECT_EQ(1u, pOld->getHighTransID());
      EXPECT_TRUE(pOld->getFlags() & CB_ROLLBACK_IMAGE);
      EXPECT_EQ(c.bCheckpointImage, (pOld->getFlags() & CB_CHECKPOINT_IMAGE) != 0);
      EXPECT_FALSE(pOld->isDirty());
      EXPECT_EQ(!c.bOldClean, (pOld->getFlags() & CB_SUPERSEDED_DIRTY) != 0);
      EXPECT_EQ(uiLogImages + 1, db()->m_uiLogCacheCount);
      // The dirty state moves from the old version to the new one. A dirty old version leaves the
      // count unchanged (one off, one on), while a clean one adds only the new version.
      EXPECT_EQ(uiDirty + (c.bOldClean ? 1 : 0), db()->m_uiDirtyCacheCount);
      EXPECT_TRUE(onLogList(pFirst));
      EXPECT_FALSE(onLogList(pOld));
      EXPECT_EQ(pOld, db()->m_pTransLogList);
      // logPhysBlk handed the old version back with a use still on it, which ends here.
      ScaReleaseCache(pOld, false);
    }
    ScaReleaseCache(pFirst, false);
    ScaReleaseCache(pSecond, false);
    // The abort waits for uses of versions the transaction made. Both releases must come before
    // it, or this thread would wait for itself.
    db()->freeModifiedBlocks(2);
  }
}

TEST_F(BlockVersions, AbortLeavesTheCacheAsItWas) {
  // Transaction 1 makes five blocks; transaction 2 changes one of them
  // under a checkpoint, so its old version stays as a checkpoint image.
  begin(1);
  const std::vector<TKUINT32> a = create(5, 0x10);
  ASSERT_EQ(5u, a.size());
  commit();
  // With the checkpoint at 1, the version of a[2] from transaction 1 must outlive the commit of
  // transaction 2. It gives the snapshot an older version that the abort has to leave in place.
  uncommitted().ui64RflLastCPTransID = 1;
  begin(2);
  change(a[2], 0x22);
  commit();
  uncommitted().ui64RflLastCPTransID = 0;

  const CacheSnapshot before = snapshot();
  // Makes sure the checkpoint image really exists, as the comparison after the abort would
  // otherwise cover a simpler cache.
  ASSERT_EQ(1u, before.uiLogImageCount);

  begin(3);
  change(a[0], 0x30); // never written: leaves the new list while replaced
  change(a[2], 0x31); // the version transaction 2 made
  // A second change in the same transaction works on the private copy already made, so the abort
  // has one version of a[2] to remove, not two.
  change(a[2], 0x32);
  change(a[4], 0x33);
  const std::vector<TKUINT32> made = create(2, 0x34);
  change(made[0], 0x35);
  // Shows that the snapshot notices these changes. Without this, the equality after the abort
  // could hold for a snapshot that sees nothing.
  ASSERT_NE(before, snapshot());
  db()->freeModifiedBlocks(3);
  EXPECT_EQ(before, snapshot());
  EXPECT_EQ(nullptr, db()->m_pTransLogList);
  // The images readers see are the old ones again.
  F_CachedBlock *p = get(a[2]);
  EXPECT_EQ(0x22, p->getBlockPtr()[100]);
  ScaReleaseCache(p, false);
}

TEST_F(BlockVersions, CommitFreesReplacedVersionsNobodyNeeds) {
  // The version in question is the one from transaction 2, which transaction 3 replaces, so it is
  // valid for ID 2 only. A reader or checkpoint at 2 needs it. One at 1 would need the version of
  // transaction 1, which is already gone.
  const struct {
    const char *pszName;
    TKUINT64 ui64ReaderId; // 0: no reader
    TKUINT64 ui64CPTransId;
    bool bKept;
    bool bNewerOnLogList;
    TKUINT uiLogImages;
  } cases[] = {
      {"nobody needs it", 0, 0, false, false, 0},
      {"a reader sees it", 2, 0, true, true, 0},
      {"a reader that sees an older one", 1, 0, false, false, 0},
      {"checkpoint image", 0, 2, true, true, 1},
      {"older than the checkpoint's state", 0, 1, false, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pszName);
    reset();
    begin(1);
    const TKUINT32 ui32Addr = create(1, 0x10)[0];
    commit();
    begin(2);
    change(ui32Addr, 0x20);
    commit();
    // The commit of transaction 2 has already dropped the first version, so the counts below
    // concern only the version that transaction 3 replaces.
    ASSERT_EQ(1u, chain(ui32Addr).size());

    F_Db *pReader = fx().newDb();
    if (c.ui64ReaderId) {
      fx().setTrans(pReader, AMBX_READ_TRANS, c.ui64ReaderId, fx().newLogicalEOF());
    }
    uncommitted().ui64RflLastCPTransID = c.ui64CPTransId;
    begin(3);
    change(ui32Addr, 0x30);
    commit();
    // The reader stays open until the commit is over, because the commit decides what to keep.
    // Ending it sooner would turn the reader cases into the first case.
    fx().setTrans(pReader, AMBX_NO_TRANS, 0, 0);

    const std::vector<F_CachedBlock *> versions = chain(ui32Addr);
    ASSERT_EQ(c.bKept ? 2u : 1u, versions.size());
    EXPECT_EQ(c.bNewerOnLogList, onLogList(versions[0]));
    EXPECT_EQ(c.uiLogImages, db()->m_uiLogCacheCount);
    if (c.bKept) {
      // After the commit there is nothing left to roll back, so a kept version loses its rollback
      // flags and stays only for a reader or the checkpoint.
      EXPECT_FALSE(versions[1]->getFlags() & (CB_ROLLBACK_IMAGE | CB_SUPERSEDED_DIRTY));
      EXPECT_EQ(c.ui64CPTransId != 0, (versions[1]->getFlags() & CB_CHECKPOINT_IMAGE) != 0);
    }
    EXPECT_EQ(nullptr, db()->m_pTransLogList);
  }
}

TEST_F(BlockVersions, ChangedBlocksCountOncePerBackupPeriod) {
  begin(1);
  const std::vector<TKUINT32> a = create(3, 0x10);
  commit();
  // A change counts when the version it replaces is older than this ID. Transaction 2 replaces
  // versions from 1, so a[0] and a[1] count once each, giving 2. In transaction 3, a[0] already
  // has a version from 2 and adds nothing, but a[2] still has one from 1, giving 3. With the ID
  // raised to 4, the version of a[0] from transaction 3 is old again, giving 4.
  uncommitted().ui64LastBackupTransID = 2;
  uncommitted().ui32BlksChangedSinceBackup = 0;
  begin(2);
  change(a[0], 1);
  change(a[0], 2);
  change(a[1], 3);
  EXPECT_EQ(2u, uncommitted().ui32BlksChangedSinceBackup);
  commit();
  begin(3);
  change(a[0], 4); // changed since the backup already
  change(a[2], 5); // first change since the backup
  EXPECT_EQ(3u, uncommitted().ui32BlksChangedSinceBackup);
  commit();
  uncommitted().ui64LastBackupTransID = 4; // a new backup period
  begin(4);
  change(a[0], 6);
  EXPECT_EQ(4u, uncommitted().ui32BlksChangedSinceBackup);
  commit();
}

TEST_F(BlockVersions, NewBlocksStartTheNextDataFile) {
  // Each data file holds two blocks here. The header takes one place in file 1, so five new blocks
  // fill one place there and two each in files 2 and 3.
  reset(2 * m_uiBlk);
  begin(1);
  const std::vector<TKUINT32> a = create(5, 0x10);
  // File 1 starts with the logical-file header block.
  const std::vector<TKUINT32> expected = {ambBlockAddress(1, m_uiBlk), ambBlockAddress(2, 0),
                                          ambBlockAddress(2, m_uiBlk), ambBlockAddress(3, 0),
                                          ambBlockAddress(3, m_uiBlk)};
  EXPECT_EQ(expected, a);
  // The logical end stays at the end of the full file 3; the step to a next file is left to the
  // next block created.
  EXPECT_EQ(ambBlockAddress(3, 2 * m_uiBlk), pdb()->m_ui32LogicalEOF);
  for (TKUINT uiFile : {2u, 3u}) {
    char szPath[AMB_PATH_BUF_SIZE];
    ASSERT_EQ(0, pdb()->getSFileHdl()->getFilePath(uiFile, szPath));
    struct stat st;
    EXPECT_EQ(0, stat(szPath, &st)) << szPath;
  }
  // The new list holds them in the order they were made.
  std::vector<TKUINT32> newList;
  for (F_CachedBlock *p = db()->m_pFirstInNewList; p; p = p->m_pNextInReplaceList) {
    newList.push_back(p->getBlockAddress());
  }
  EXPECT_EQ(expected, newList);

  // Past the last data file.
  pdb()->m_ui32LogicalEOF = ambBlockAddress(2047, 2 * m_uiBlk);
  // Starts as a non-null value so that the null check below proves createBlock cleared the pointer
  // when it failed.
  F_CachedBlock *p = reinterpret_cast<F_CachedBlock *>(1);
  EXPECT_EQ(DB_ERR_DB_FULL, db()->createBlock(pdb(), &p));
  EXPECT_EQ(nullptr, p);
  // The failure is also recorded on the database handle as the reason the transaction must abort.
  EXPECT_EQ(DB_ERR_DB_FULL, pdb()->getAbortRC());
  // The made-up end is taken back before the abort, so that the handle again matches the blocks
  // that exist.
  pdb()->m_ui32LogicalEOF = ambBlockAddress(3, 2 * m_uiBlk);
  db()->freeModifiedBlocks(1);
}

// ---------------------------------------------------------------------------
// The avail list
// ---------------------------------------------------------------------------

class AvailList : public VersionTest {
protected:
  // Leaves transaction 2 open over five committed blocks, so each free in the tests changes a
  // block of an earlier transaction.
  void SetUp() override {
    VersionTest::SetUp();
    begin(1);
    m_a = create(5, 0x10);
    commit();
    begin(2);
  }
  void freeBlock(TKUINT32 ui32Addr) {
    F_CachedBlock *p = get(ui32Addr);
    ASSERT_NE(nullptr, p);
    // The use taken by get passes to blockFree, so there is no release here. A failed ASSERT
    // leaves only this helper, not the calling test.
    ASSERT_EQ(0, db()->blockFree(pdb(), p));
  }
  AmbBlockHdrTag hdrOf(TKUINT32 ui32Addr) {
    F_CachedBlock *p = get(ui32Addr);
    // The header is copied out because the block may not be read through the pointer once its use
    // is released.
    AmbBlockHdrTag hdr = *p->blockHeader();
    ScaReleaseCache(p, false);
    return hdr;
  }
  std::vector<TKUINT32> m_a;
};

TEST_F(AvailList, FreedBlocksComeBackLastFirst) {
  freeBlock(m_a[0]);
  freeBlock(m_a[1]);
  freeBlock(m_a[2]);
  EXPECT_EQ(m_a[2], pdb()->m_ui32FirstAvailBlkAddr);
  EXPECT_EQ(m_a[2], uncommitted().ui32FirstAvailBlkAddr);
  // The list now runs a[2], a[1], a[0]. The middle block shows both links: previous points towards
  // the head and next towards the block freed earlier.
  AmbBlockHdrTag h = hdrOf(m_a[1]);
  EXPECT_EQ(BLK_TYPE_FREE, h.ui8BlkType);
  EXPECT_EQ(m_uiBlk - 32, h.ui16BlkBytesAvail);
  EXPECT_EQ(m_a[2], h.ui32PrevBlkInChain);
  EXPECT_EQ(m_a[0], h.ui32NextBlkInChain);

  const TKUINT32 ui32EOF = pdb()->m_ui32LogicalEOF;
  std::vector<TKUINT32> got;
  // Three blocks come off the list; the fourth call finds it empty and takes the address at the
  // logical end.
  for (int i = 0; i < 4; i++) {
    F_CachedBlock *p = nullptr;
    ASSERT_EQ(0, db()->createBlock(pdb(), &p));
    got.push_back(p->getBlockAddress());
    if (i < 3) {
      // Reused blocks must not carry their old list links into their new use.
      EXPECT_EQ(0u, p->blockHeader()->ui32NextBlkInChain);
      EXPECT_EQ(0u, p->blockHeader()->ui32PrevBlkInChain);
    }
    ScaReleaseCache(p, false);
  }
  EXPECT_EQ((std::vector<TKUINT32>{m_a[2], m_a[1], m_a[0], ui32EOF}), got);
  EXPECT_EQ(0u, pdb()->m_ui32FirstAvailBlkAddr);
  EXPECT_EQ(0u, uncommitted().ui32FirstAvailBlkAddr);
}

TEST_F(AvailList, BlockThatIsNotFreeIsRefused) {
  freeBlock(m_a[0]);
  // The head now names a block in use (a damaged list).
  pdb()->m_ui32FirstAvailBlkAddr = m_a[3];
  uncommitted().ui32FirstAvailBlkAddr = m_a[3];
  F_CachedBlock *p = nullptr;
  EXPECT_EQ(TK_ERR_DATA_ERROR, db()->createBlock(pdb(), &p));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(TK_ERR_DATA_ERROR, pdb()->getAbortRC());
  // Freeing onto such a head does not touch the block in use either.
  EXPECT_EQ(TK_ERR_DATA_ERROR, db()->blockFree(pdb(), get(m_a[4])));
  // Freeing normally writes the newly freed block's address into the old head's previous link. The
  // 0 shows that a[3] was not linked.
  EXPECT_EQ(0u, hdrOf(m_a[3]).ui32PrevBlkInChain);
}

TEST_F(AvailList, TakingAMiddleBlockRelinksItsNeighbours) {
  freeBlock(m_a[0]);
  freeBlock(m_a[1]);
  freeBlock(m_a[2]);
  ASSERT_EQ(0, db()->freeAvailBlk(pdb(), m_a[1]));
  EXPECT_EQ(m_a[2], pdb()->m_ui32FirstAvailBlkAddr);
  // From a[2], a[1], a[0] the list becomes a[2], a[0], so both remaining blocks have to point past
  // the removed one.
  EXPECT_EQ(m_a[0], hdrOf(m_a[2]).ui32NextBlkInChain);
  EXPECT_EQ(m_a[2], hdrOf(m_a[0]).ui32PrevBlkInChain);
  // The removed block itself is left as it was.
  EXPECT_EQ(m_a[2], hdrOf(m_a[1]).ui32PrevBlkInChain);
  // The head itself is taken like a use of the list.
  ASSERT_EQ(0, db()->freeAvailBlk(pdb(), m_a[2]));
  EXPECT_EQ(m_a[0], pdb()->m_ui32FirstAvailBlkAddr);
  EXPECT_EQ(0u, hdrOf(m_a[0]).ui32PrevBlkInChain);
}

TEST_F(AvailList, FreeingAnEncryptedBlockClearsIt) {
  F_CachedBlock *p = get(m_a[3]);
  ASSERT_EQ(0, db()->logPhysBlk(pdb(), &p));
  // Set only after logPhysBlk, which may have replaced p with a private copy; the flag belongs on
  // the version this transaction owns.
  p->blockHeader()->ui8BlkFlags |= BLK_FLAG_ENCRYPTED;
  ASSERT_EQ(0, db()->blockFree(pdb(), p));
  // blockFree used up the earlier use, so the block is fetched again.
  p = get(m_a[3]);
  EXPECT_EQ(0, p->blockHeader()->ui8BlkFlags & BLK_FLAG_ENCRYPTED);
  EXPECT_EQ(BLK_TYPE_FREE, p->blockHeader()->ui8BlkType);
  const std::vector<TKBYTE> zeros(m_uiBlk - 32, 0);
  EXPECT_EQ(0, memcmp(zeros.data(), p->getBlockPtr() + 32, zeros.size()));
  ScaReleaseCache(p, false);
  // An unencrypted block keeps its body.
  freeBlock(m_a[4]);
  p = get(m_a[4]);
  EXPECT_EQ(BLK_TYPE_FREE, p->blockHeader()->ui8BlkType);
  EXPECT_EQ(0x10, p->getBlockPtr()[100]);
  ScaReleaseCache(p, false);
}

TEST_F(AvailList, BlockHeaderFromCacheOrDisk) {
  // Cached (never written): only the cache knows it.
  TKBYTE ucHdr[40];
  // Starts as a value the test does not expect, so a call that left the type unset would be
  // noticed.
  TKBYTE ui8Type = 0xFF;
  ASSERT_EQ(0, pdb()->readBlkHdr(m_a[1], ucHdr, &ui8Type));
  EXPECT_EQ(BLK_TYPE_DATA_ONLY, ui8Type);
  AmbBlockHdrTag h;
  memcpy(&h, ucHdr, sizeof(h));
  EXPECT_EQ(m_a[1], h.ui32BlkAddr);

  // Not cached: read from disk, other byte order converted, checksum
  // ignored.
  const TKUINT32 ui32Addr = ambBlockAddress(1, 20 * m_uiBlk);
  // The logical end is moved past the block so that its address lies inside the database.
  pdb()->m_ui32LogicalEOF = ui32Addr + m_uiBlk;
  std::vector<TKBYTE> raw(m_uiBlk, 0x5A);
  AmbBlockHdrTag *pRaw = reinterpret_cast<AmbBlockHdrTag *>(raw.data());
  pRaw->ui32BlkAddr = __builtin_bswap32(ui32Addr);
  pRaw->ui32NextBlkInChain = __builtin_bswap32(0x12345678);
  pRaw->ui64TransID = __builtin_bswap64(7);
  pRaw->ui32BlkCRC = 0xDEADBEEF;
  pRaw->ui16BlkBytesAvail = __builtin_bswap16(100);
  pRaw->ui8BlkFlags = 0;
  pRaw->ui8BlkType = BLK_TYPE_BT_LEAF;
  TKUINT uiDone = 0;
  ASSERT_EQ(0, pdb()->getSFileHdl()->writeBlock(ui32Addr, m_uiBlk, raw.data(), &uiDone));
  ASSERT_EQ(0, pdb()->readBlkHdr(ui32Addr, ucHdr, &ui8Type));
  memcpy(&h, ucHdr, sizeof(h));
  EXPECT_EQ(BLK_TYPE_BT_LEAF, ui8Type);
  EXPECT_EQ(ui32Addr, h.ui32BlkAddr);
  EXPECT_EQ(0x12345678u, h.ui32NextBlkInChain);
  EXPECT_EQ(7u, h.ui64TransID);
  EXPECT_EQ(100u, h.ui16BlkBytesAvail);
  // Byte 35 lies behind the 32-byte header, so it must arrive with the fill value, untouched by
  // the byte order conversion.
  EXPECT_EQ(0x5A, ucHdr[35]);
  // Still not cached.
  TKUINT uiLooks = 0;
  F_CachedBlock *p = nullptr;
  // getBlock reports success with a null pointer for a block that is not in the cache, which shows
  // that reading the header did not load it.
  ASSERT_EQ(0, db()->getBlock(pdb(), nullptr, ui32Addr, &uiLooks, &p));
  EXPECT_EQ(nullptr, p);
}

} // namespace

namespace {

class VersionImages : public VersionTest {};

// The database's own appender: the replaced version's image goes to the
// log with the before-image flag, and the newer version learns where.
TEST_F(VersionImages, ReplacedVersionsGoToTheRollbackLog) {
  begin(1);
  const std::vector<TKUINT32> a = create(2, 0x10);
  commit();
  begin(2);
  F_CachedBlock *pNew = get(a[0]);
  F_CachedBlock *pOld = nullptr;
  ASSERT_EQ(0, db()->logPhysBlk(pdb(), &pNew, &pOld));
  F_CachedBlock *pPlain = get(a[1]); // not replaced: no before-image flag
  AmbBlockHdrTag scratch = {};

  TKUINT32 ui32End = uncommitted().ui32RblEOF;
  ASSERT_EQ(m_uiBlk, ui32End);
  F_Db *p = pdb();
  AMBX_DB_STATS stats{};
  // The image goes to the address in ui32End, that address is stored as the prior image address in
  // the header passed in, and the end moves on by one block. Starting at one block, the two calls
  // write at 1 and 2 blocks and leave the end at 3.
  ASSERT_EQ(0, db()->lgOutputBlock(&stats, p->getSFileHdl(), pOld, pNew->blockHeader(), &ui32End));
  ASSERT_EQ(0, db()->lgOutputBlock(&stats, p->getSFileHdl(), pPlain, &scratch, &ui32End));
  EXPECT_EQ(m_uiBlk, pNew->getPriorImageAddress());
  EXPECT_EQ(2 * m_uiBlk, scratch.ui32PriorBlkImgAddr);
  EXPECT_EQ(3 * m_uiBlk, ui32End);
  // The images may still be in the log buffer. They must be flushed and the pending writes
  // finished before they can be read back.
  ASSERT_EQ(0, db()->lgFlushLogBuffer(&stats, p->getSFileHdl()));
  ASSERT_EQ(0, db()->m_pBufferMgr->waitForAllPendingIO());

  std::vector<TKBYTE> buf(m_uiBlk);
  TKUINT32 ui32Addr = m_uiBlk;
  bool bBefore = false;
  // The call also moves ui32Addr to the next image, so the second read continues with the same
  // variable.
  ASSERT_EQ(0, p->readRollbackLog(ui32End, &ui32Addr, buf.data(), &bBefore));
  EXPECT_TRUE(bBefore);
  EXPECT_EQ(0, memcmp(pOld->getBlockPtr() + 32, buf.data() + 32, m_uiBlk - 32));
  EXPECT_EQ(a[0], reinterpret_cast<AmbBlockHdrTag *>(buf.data())->ui32BlkAddr);
  ASSERT_EQ(0, p->readRollbackLog(ui32End, &ui32Addr, buf.data(), &bBefore));
  EXPECT_FALSE(bBefore);
  EXPECT_EQ(a[1], reinterpret_cast<AmbBlockHdrTag *>(buf.data())->ui32BlkAddr);
  // Both images were gathered in one buffer, so two blocks cost a single write.
  EXPECT_EQ(1u, stats.ui64RblWrites);
  EXPECT_EQ(2u * m_uiBlk, stats.ui64RblWriteBytes);

  // The uses end before the abort, which would otherwise wait for the one on pNew.
  ScaReleaseCache(pPlain, false);
  ScaReleaseCache(pOld, false);
  ScaReleaseCache(pNew, false);
  db()->freeModifiedBlocks(2);
}

} // namespace
