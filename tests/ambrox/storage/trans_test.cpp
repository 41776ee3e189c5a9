// Transactions through the handle's entry points, and the checkpoint they
// force: rules, isolation, abort, header positions.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/lfiledir.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"
#include "ambrox/storage/upperlayers.h"
#include "support/rfl_env.h"
#include "umbo/files/file_seam.h"

#include <errno.h>

using storage_test::RflEnv;
using storage_test::ScratchDir;

namespace {

class Trans : public storage_test::ToolkitTest {
protected:
  void SetUp() override { reopen(4096); }
  void reopen(TKUINT uiBlockSize, bool bKeep = false, TKUINT uiMin = 0, TKUINT uiMax = 0) {
    f_fileSysCallsReset();
    m_pDb2 = nullptr;
    m_env.close();
    ASSERT_TRUE(m_env.open(m_dir, bKeep, uiMin, uiMax, uiBlockSize));
    m_pDb = m_env.handle();
    m_uiBlk = m_env.db()->getBlockSize();
  }
  void TearDown() override {
    f_fileSysCallsReset();
    for (F_Db *pDb : {m_pDb, m_pDb2}) {
      if (pDb && pDb->getTransType() != AMBX_NO_TRANS) {
        (void)pDb->abortTrans(false);
      }
    }
    m_env.close();
  }
  F_Db *second() {
    if (!m_pDb2) {
      m_pDb2 = m_env.fx().newDb();
    }
    return m_pDb2;
  }
  F_Database *db() { return m_env.db(); }

  // A new block in the handle's update transaction, body filled.
  TKUINT32 create(F_Db *pDb, TKBYTE fill) {
    F_CachedBlock *p = nullptr;
    EXPECT_EQ(0, db()->createBlock(pDb, &p));
    if (!p) {
      return 0;
    }
    AmbBlockHdrTag *pHdr = p->blockHeader();
    pHdr->ui8BlkType = BLK_TYPE_DATA_ONLY;
    pHdr->ui16BlkBytesAvail = 0;
    memset(p->getBlockPtr() + AMB_BLK_HDR_SIZE, fill, m_uiBlk - AMB_BLK_HDR_SIZE);
    const TKUINT32 addr = p->getBlockAddress();
    ScaReleaseCache(p, false);
    return addr;
  }
  void change(F_Db *pDb, TKUINT32 addr, TKBYTE fill) {
    F_CachedBlock *p = nullptr;
    ASSERT_EQ(0, db()->getBlock(pDb, nullptr, addr, nullptr, &p));
    ASSERT_EQ(0, db()->logPhysBlk(pDb, &p));
    memset(p->getBlockPtr() + AMB_BLK_HDR_SIZE, fill, m_uiBlk - AMB_BLK_HDR_SIZE);
    ScaReleaseCache(p, false);
  }
  // The first body byte the handle sees; -1 on a read failure (status in
  // *pRc).
  int look(F_Db *pDb, TKUINT32 addr, RCODE *pRc = nullptr) {
    F_CachedBlock *p = nullptr;
    RCODE rc = db()->getBlock(pDb, nullptr, addr, nullptr, &p);
    if (pRc) {
      *pRc = rc;
    }
    if (rc != TK_OK) {
      return -1;
    }
    int v = p->getBlockPtr()[AMB_BLK_HDR_SIZE];
    ScaReleaseCache(p, false);
    return v;
  }
  // The body byte the data file holds at the address.
  int onDisk(TKUINT32 addr) {
    std::vector<TKBYTE> buf(m_uiBlk);
    TKUINT uiRead = 0;
    if (m_pDb->m_pSFileHdl->readBlock(addr, m_uiBlk, buf.data(), &uiRead) != TK_OK) {
      return -1;
    }
    return buf[AMB_BLK_HDR_SIZE];
  }
  AMBX_DB_HDR diskHdr() {
    AMBX_DB_HDR hdr{};
    TKUINT uiRead = 0;
    (void)m_pDb->m_pSFileHdl->readBlock(0, sizeof(hdr), &hdr, &uiRead);
    return hdr;
  }

  ScratchDir m_dir;
  RflEnv m_env;
  F_Db *m_pDb = nullptr;
  F_Db *m_pDb2 = nullptr;
  TKUINT m_uiBlk = 0;
};

// A full handle whose transactions go through storage's own doors: its
// steps alone, nothing of the layers above.
class StorageStepsDb : public F_Db {
public:
  StorageStepsDb() : F_Db(nullptr) {}
  RCODE beginTrans(eDbTransType eTransType, TKUINT uiMaxLockWait, TKUINT uiFlags,
                   AMBX_DB_HDR *pDbHdr) override {
    return F_StorageDb::beginTrans(eTransType, uiMaxLockWait, uiFlags, pDbHdr);
  }
  RCODE beginTrans(F_StorageDb *pDb) override { return F_StorageDb::beginTrans(pDb); }
  RCODE commitTrans(TKUINT32 ui32NewLogicalEOF, bool bForceCheckpoint, bool *pbEmpty) override {
    return F_StorageDb::commitTrans(ui32NewLogicalEOF, bForceCheckpoint, pbEmpty);
  }
  RCODE abortTrans(bool bOkToLogAbort) override { return F_StorageDb::abortTrans(bOkToLogAbort); }
  void unlinkFromTransList(bool bCommitting) override {
    F_StorageDb::unlinkFromTransList(bCommitting);
  }
};

TEST_F(Trans, RulesOfTheEntryPoints) {
  F_Db *pDb = m_pDb;
  // Plain refusals.
  EXPECT_EQ(DB_ERR_BAD_TRANS_TYPE, pDb->transBegin(AMBX_NO_TRANS, 0, 0));
  EXPECT_EQ(DB_ERR_BAD_TRANS_TYPE, pDb->transBegin(static_cast<eDbTransType>(3), 0, 0));
  EXPECT_EQ(DB_ERR_BAD_TRANS_TYPE, pDb->transBegin(AMBX_UPDATE_TRANS, 0, TRANS_FLAG_NOT_KILLABLE));
  EXPECT_EQ(DB_ERR_NO_TRANS_ACTIVE, pDb->transCommit());
  EXPECT_EQ(DB_ERR_NO_TRANS_ACTIVE, pDb->transAbort());
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pDb->dbLock(static_cast<eLockType>(3), 0, 0));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pDb->dbUnlock());
  EXPECT_EQ(DB_ERR_BAD_TRANS_TYPE, second()->transBegin(pDb));

  // An active transaction.
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0));
  EXPECT_EQ(DB_ERR_TRANS_ACTIVE, pDb->transBegin(AMBX_READ_TRANS, 0, 0));
  EXPECT_EQ(DB_ERR_TRANS_ACTIVE, pDb->doCheckpoint(0));
  EXPECT_EQ(TK_OK, pDb->transCommit());

  // Under a shared dbLock no update.
  ASSERT_EQ(TK_OK, pDb->dbLock(AMB_LOCK_SHARED, 0, 0));
  eLockType eType = AMB_LOCK_NONE;
  bool bImplicit = true;
  EXPECT_EQ(TK_OK, pDb->getLockType(&eType, &bImplicit));
  EXPECT_EQ(AMB_LOCK_SHARED, eType);
  EXPECT_FALSE(bImplicit);
  EXPECT_EQ(DB_ERR_SHARED_LOCK_HELD, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pDb->dbLock(AMB_LOCK_EXCLUSIVE, 0, 0));
  EXPECT_EQ(TK_OK, pDb->dbUnlock());

  // dbUnlock inside an update is refused; the implicit lock shows.
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pDb->dbUnlock());
  EXPECT_EQ(TK_OK, pDb->getLockType(&eType, &bImplicit));
  EXPECT_EQ(AMB_LOCK_EXCLUSIVE, eType);
  EXPECT_TRUE(bImplicit);
  // A must-abort commit leaves the transaction open.
  pDb->setMustAbortTrans(TK_ERR_MEM);
  EXPECT_EQ(DB_ERR_ABORT_TRANS, pDb->transCommit());
  EXPECT_EQ(AMBX_UPDATE_TRANS, pDb->getTransType());
  EXPECT_EQ(TK_OK, pDb->transAbort());
  EXPECT_EQ(AMBX_NO_TRANS, pDb->getTransType());
  EXPECT_EQ(0u, pDb->m_uiFlags & (DBF_HAS_DB_LOCK | DBF_HAS_WRITE_LOCK));

  // A failed log or a failed forced checkpoint refuses updates.
  db()->m_CheckpointRc = TK_ERR_WRITE_FAILED;
  EXPECT_EQ(DB_ERR_RFL_DEVICE_FAILED, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  EXPECT_EQ(AMBX_NO_TRANS, pDb->getTransType());
  EXPECT_EQ(0u, pDb->m_uiFlags & (DBF_HAS_DB_LOCK | DBF_HAS_WRITE_LOCK));
  db()->m_CheckpointRc = TK_OK;

  // Must close.
  db()->setMustCloseFlags(TK_ERR_WRITE_FAILED, false);
  EXPECT_EQ(DB_ERR_MUST_CLOSE_DB, pDb->transBegin(AMBX_READ_TRANS, 0, 0));
  EXPECT_EQ(DB_ERR_MUST_CLOSE_DB, pDb->doCheckpoint(0));
  EXPECT_EQ(DB_ERR_MUST_CLOSE_DB, pDb->dbLock(AMB_LOCK_EXCLUSIVE, 0, 0));
}

// The same transactions through the full handle and through storage's own
// doors leave storage in the same state after every step: the header, the
// log's position, the handles' transaction and locks, the readers' list.
// Only the full handle uses a dictionary version.
TEST_F(Trans, BothFormsOfATransactionLeaveStorageTheSameState) {
  auto state = [&](const char *pszStep, F_Db *pA, F_Db *pB) {
    const AMBX_DB_HDR &h = db()->m_lastCommittedDbHdr;
    const TKUINT uiLocks = DBF_HAS_DB_LOCK | DBF_HAS_WRITE_LOCK | DBF_DB_LOCK_IMPLICIT;
    return std::string(pszStep) + ": id " + std::to_string(h.ui64CurrTransID) + " eof " +
           std::to_string(h.ui32LogicalEOF) + " avail " + std::to_string(h.ui32FirstAvailBlkAddr) +
           " commits " + std::to_string(h.ui64TransCommitCnt) + " logged " +
           std::to_string(h.ui64LastRflCommitID) + " rfl " + std::to_string(h.ui32RflCurrFileNum) +
           "/" + std::to_string(h.ui32RflLastTransOffset) + " rbl " + std::to_string(h.ui32RblEOF) +
           " write " + std::to_string(db()->m_pRfl->getCurrWriteOffset()) + " trans " +
           std::to_string(pA->getTransType()) + "/" + std::to_string(pB->getTransType()) +
           " locks " + std::to_string(pA->m_uiFlags & uiLocks) + "/" +
           std::to_string(pB->m_uiFlags & uiLocks) + " readers " +
           std::to_string(db()->m_pFirstReadTrans != nullptr) + "/" +
           std::to_string(db()->m_pLastReadTrans != nullptr);
  };
  auto script = [&](F_Db *pA, F_Db *pB, bool bFull) {
    std::vector<std::string> seen;
    bool bEmpty = false;
    EXPECT_EQ(TK_OK, pA->transBegin(AMBX_UPDATE_TRANS, 0, 0));
    EXPECT_EQ(bFull, pA->m_pDict != nullptr);
    const TKUINT32 addr = create(pA, 0x11);
    seen.push_back(state("update", pA, pB));
    EXPECT_EQ(TK_OK, pA->transCommit(&bEmpty));
    EXPECT_FALSE(bEmpty);
    seen.push_back(state("commit", pA, pB));
    EXPECT_EQ(TK_OK, pA->transBegin(AMBX_UPDATE_TRANS, 0, 0));
    change(pA, addr, 0x22);
    EXPECT_EQ(TK_OK, pA->transAbort());
    seen.push_back(state("abort", pA, pB));
    EXPECT_EQ(TK_OK, pA->transBegin(AMBX_UPDATE_TRANS, 0, 0));
    EXPECT_EQ(TK_OK, pA->transCommit(&bEmpty));
    EXPECT_TRUE(bEmpty);
    seen.push_back(state("empty commit", pA, pB));
    EXPECT_EQ(TK_OK, pA->transBegin(AMBX_READ_TRANS, 0, 0));
    EXPECT_EQ(TK_OK, pB->transBegin(pA));
    EXPECT_EQ(pA->m_pDict, pB->m_pDict);
    EXPECT_EQ(bFull, pB->m_pDict != nullptr);
    EXPECT_EQ(0x11, look(pB, addr));
    seen.push_back(state("readers", pA, pB));
    EXPECT_EQ(TK_OK, pB->transCommit());
    EXPECT_EQ(TK_OK, pA->transAbort());
    seen.push_back(state("readers end", pA, pB));
    EXPECT_EQ(TK_OK, pA->doCheckpoint(0));
    seen.push_back(state("checkpoint", pA, pB));
    EXPECT_EQ(TK_OK, pA->transBegin(AMBX_UPDATE_TRANS, 0, 0));
    change(pA, addr, 0x33);
    EXPECT_EQ(TK_OK, pA->transCommit());
    EXPECT_EQ(TK_OK, pB->transBegin(AMBX_READ_TRANS, 0, 0));
    EXPECT_EQ(0x33, look(pB, addr));
    EXPECT_EQ(TK_OK, pB->transCommit());
    seen.push_back(state("last", pA, pB));
    EXPECT_EQ(nullptr, pA->m_pDict);
    EXPECT_EQ(nullptr, pB->m_pDict);
    return seen;
  };
  const std::vector<std::string> full = script(m_pDb, second(), true);
  reopen(4096);
  F_Db *pA = m_env.fx().newDb(new StorageStepsDb);
  F_Db *pB = m_env.fx().newDb(new StorageStepsDb);
  ASSERT_NE(nullptr, pA);
  ASSERT_NE(nullptr, pB);
  EXPECT_EQ(full, script(pA, pB, false));
}

TEST_F(Trans, ReaderKeepsItsViewAndCommitsAreDurable) {
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  const TKUINT64 firstId = m_pDb->getTransID();
  EXPECT_EQ(db()->m_lastCommittedDbHdr.ui64CurrTransID + 1, firstId);
  const TKUINT32 addr = create(m_pDb, 0x11);
  bool bEmpty = true;
  ASSERT_EQ(TK_OK, m_pDb->transCommit(&bEmpty));
  EXPECT_FALSE(bEmpty);
  EXPECT_EQ(firstId, db()->m_lastCommittedDbHdr.ui64CurrTransID);
  // The data files still hold the checkpoint's state: the header on disk
  // names the old id until the next checkpoint.
  EXPECT_EQ(firstId - 1, diskHdr().ui64CurrTransID);
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));
  EXPECT_EQ(firstId, diskHdr().ui64CurrTransID);
  EXPECT_EQ(0x11, onDisk(addr));

  F_Db *pReader = second();
  ASSERT_EQ(TK_OK, pReader->transBegin(AMBX_READ_TRANS, 0, 0));
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  change(m_pDb, addr, 0x22);
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  EXPECT_EQ(0x11, look(pReader, addr));
  EXPECT_EQ(TK_OK, pReader->transCommit());

  // An empty transaction commits as empty.
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  ASSERT_EQ(TK_OK, m_pDb->transCommit(&bEmpty));
  EXPECT_TRUE(bEmpty);
}

TEST_F(Trans, AbortAfterReductionWroteBlocksRestoresTheFiles) {
  // A committed block, checkpointed so the file holds it.
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  const TKUINT32 addr = create(m_pDb, 0x11);
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));
  ASSERT_EQ(0x11, onDisk(addr));

  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  const TKUINT64 abortedId = m_pDb->getTransID();
  change(m_pDb, addr, 0x33);
  // What cache pressure does: before-images, then the dirty blocks.
  bool bForce = false;
  bool bDone = false;
  ASSERT_EQ(TK_OK, db()->flushLogBlocks(m_pDb->m_hWaitSem, nullptr, m_pDb->m_pSFileHdl, false, 0,
                                        &bForce, &bDone));
  ASSERT_EQ(TK_OK, db()->reduceDirtyCache(nullptr, m_pDb->m_pSFileHdl));
  ASSERT_EQ(0x33, onDisk(addr));

  EXPECT_EQ(TK_OK, m_pDb->transAbort());
  EXPECT_EQ(0x11, onDisk(addr));
  F_Db *pReader = second();
  ASSERT_EQ(TK_OK, pReader->transBegin(AMBX_READ_TRANS, 0, 0));
  EXPECT_EQ(0x11, look(pReader, addr));
  ASSERT_EQ(TK_OK, pReader->transCommit());
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  EXPECT_GT(m_pDb->getTransID(), abortedId);
  ASSERT_EQ(TK_OK, m_pDb->transAbort());
}

// The log list of the blocks whose before-images the checkpoint still has
// to write: its count, its chain and the blocks that carry its flag.
struct LogListState {
  TKUINT uiCount = 0;   // the database's count
  TKUINT uiChain = 0;   // blocks reached from its head
  TKUINT uiFlagged = 0; // blocks of the database with CB_ON_LOG_LIST
  bool bTailOk = false; // the tail is the chain's last block
  TKUINT uiDirty = 0;   // dirty blocks of the database
};

LogListState logListState(F_Database *pDatabase) {
  LogListState s;
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  s.uiCount = pDatabase->m_uiLogListCount;
  F_CachedBlock *pLast = nullptr;
  for (F_CachedBlock *p = pDatabase->m_pFirstInLogList; p && s.uiChain < 100000;
       p = p->m_pNextInReplaceList) {
    pLast = p;
    s.uiChain++;
  }
  s.bTailOk = pLast == pDatabase->m_pLastInLogList;
  for (F_CachedBlock *p = pDatabase->m_pSCacheList; p; p = p->m_pNextInDatabase) {
    s.uiFlagged += (p->getFlags() & CB_ON_LOG_LIST) ? 1 : 0;
  }
  s.uiDirty = pDatabase->m_uiDirtyCacheCount;
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  return s;
}

// A reader keeps a version whose own before-image reached the rollback log
// between two checkpoints (as cache reduction, or a checkpoint that gave way
// to writers, writes them) while the block changes again. When the next
// checkpoint drops that version, the newest one inherits the image's address
// and no longer needs an image of its own, so it leaves the log list then
// and there; the checkpoint must not take it off a second time. A second
// unlink of a block that is on no list empties the list's head and tail:
// the blocks still on it are never reached again, their before-images are
// never written, the dirty-block writer skips them, and a clean stop leaves
// their committed changes out of the data files.
TEST_F(Trans, CheckpointDropsAnOldVersionWithAnImageAndKeepsTheLogListWhole) {
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  const TKUINT32 a = create(m_pDb, 0x11);
  const TKUINT32 b = create(m_pDb, 0x11);
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));

  // a changes and its checkpointed image goes to the rollback log.
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  change(m_pDb, a, 0x22);
  bool bForce = false;
  bool bDone = false;
  ASSERT_EQ(TK_OK, db()->flushLogBlocks(m_pDb->m_hWaitSem, nullptr, m_pDb->m_pSFileHdl, false, 0,
                                        &bForce, &bDone));
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  // b changes: its newer version waits on the log list for its image.
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  change(m_pDb, b, 0x22);
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  // a changes again while a reader sees the version that has an image.
  F_Db *pReader = second();
  ASSERT_EQ(TK_OK, pReader->transBegin(AMBX_READ_TRANS, 0, 0));
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  change(m_pDb, a, 0x33);
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  EXPECT_EQ(0x22, look(pReader, a));
  ASSERT_EQ(TK_OK, pReader->transCommit());
  const LogListState before = logListState(db());
  ASSERT_EQ(2u, before.uiCount);
  ASSERT_EQ(2u, before.uiChain);

  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));
  const LogListState after = logListState(db());
  EXPECT_EQ(0u, after.uiCount);
  EXPECT_EQ(0u, after.uiChain);
  EXPECT_EQ(0u, after.uiFlagged);
  EXPECT_TRUE(after.bTailOk);
  EXPECT_EQ(0u, after.uiDirty);
  EXPECT_EQ(0x33, onDisk(a));
  EXPECT_EQ(0x22, onDisk(b));

  // The list takes and gives back blocks as before.
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  change(m_pDb, a, 0x44);
  change(m_pDb, b, 0x44);
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  const LogListState changed = logListState(db());
  EXPECT_EQ(2u, changed.uiCount);
  EXPECT_EQ(2u, changed.uiChain);
  EXPECT_TRUE(changed.bTailOk);
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));
  EXPECT_EQ(0u, logListState(db()).uiChain);
  EXPECT_EQ(0u, logListState(db()).uiCount);
  EXPECT_EQ(0x44, onDisk(a));
  EXPECT_EQ(0x44, onDisk(b));
}

// An abort while every log read and write fails still rolls back: the
// blocks reduction wrote go back, and the aborted id is never handed out
// again.
TEST_F(Trans, AbortRollsBackWhenItsLoggingFails) {
  // Faults see only descriptors opened while one is installed: open the
  // log under a fault that never fires.
  m_pDb2 = nullptr;
  m_env.close();
  f_fileSysCallsReset();
  F_FileFault watch = f_fileFaultInit(FSC_OPEN);
  watch.uiNth = 1000000;
  ASSERT_EQ(0, f_fileFaultAdd(watch));
  // Log files large enough that the transaction stays in one.
  ASSERT_TRUE(m_env.open(m_dir, false, 0x1000000, 0x2000000, 4096));
  m_pDb = m_env.handle();

  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  const TKUINT32 addr = create(m_pDb, 0x11);
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));
  ASSERT_EQ(0x11, onDisk(addr));
  // A logged transaction after the checkpoint (it ends on a sector
  // boundary, as every commit does).
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  ASSERT_EQ(TK_OK, m_env.rfl()->logNodeDelete(m_pDb, 1, 2));
  m_pDb->m_bHadUpdOper = true;
  ASSERT_EQ(TK_OK, m_pDb->transCommit());

  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  const TKUINT64 abortedId = m_pDb->getTransID();
  // More than one buffer of packets: throwing the transaction away must go
  // back to its start in the file.
  const TKUINT uiStartFile = db()->m_uncommittedDbHdr.ui32RflCurrFileNum;
  for (int i = 0; i < 200000; i++) {
    ASSERT_EQ(TK_OK, m_env.rfl()->logNodeDelete(m_pDb, 1, 2));
  }
  ASSERT_EQ(uiStartFile, db()->m_uncommittedDbHdr.ui32RflCurrFileNum);
  change(m_pDb, addr, 0x33);
  bool bForce = false;
  bool bDone = false;
  ASSERT_EQ(TK_OK, db()->flushLogBlocks(m_pDb->m_hWaitSem, nullptr, m_pDb->m_pSFileHdl, false, 0,
                                        &bForce, &bDone));
  ASSERT_EQ(TK_OK, db()->reduceDirtyCache(nullptr, m_pDb->m_pSFileHdl));
  ASSERT_EQ(0x33, onDisk(addr));

  // Every read and write of the log fails from here.
  const std::string prefix = m_env.logDir();
  for (eFileSysCall eCall : {FSC_PREAD, FSC_PWRITE}) {
    F_FileFault fault = f_fileFaultInit(eCall);
    fault.pszPathPrefix = prefix.c_str();
    fault.uiTimes = 0;
    fault.iErrno = EIO;
    ASSERT_EQ(0, f_fileFaultAdd(fault));
  }
  const RCODE rc = m_pDb->transAbort();
  const unsigned uiReads = f_fileFaultFired(FSC_PREAD);
  f_fileSysCallsReset();
  // The throw-away goes back to the transaction's start, a sector
  // boundary, and so rereads nothing; the abort must roll back whatever its
  // log calls return.
  EXPECT_EQ(0u, uiReads);
  (void)rc;
  EXPECT_EQ(AMBX_NO_TRANS, m_pDb->getTransType());

  EXPECT_EQ(0x11, onDisk(addr));
  F_Db *pReader = second();
  ASSERT_EQ(TK_OK, pReader->transBegin(AMBX_READ_TRANS, 0, 0));
  EXPECT_EQ(0x11, look(pReader, addr));
  ASSERT_EQ(TK_OK, pReader->transCommit());
  // The next update transaction is numbered above the aborted one.
  EXPECT_EQ(abortedId, db()->m_lastCommittedDbHdr.ui64CurrTransID);
  RCODE rcBegin = m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0);
  if (rcBegin == DB_ERR_RFL_DEVICE_FAILED) {
    // A failed log refuses updates until a checkpoint succeeds.
    ASSERT_EQ(TK_OK, m_pDb->lockExclusive(0));
    ASSERT_EQ(TK_OK, db()->doCheckpoint(m_pDb->m_hWaitSem, nullptr, m_pDb->m_pSFileHdl, false, true,
                                        CP_REASON_RFL_FAILED, 0, 0));
    m_pDb->unlockExclusive();
    rcBegin = m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0);
  }
  ASSERT_EQ(TK_OK, rcBegin);
  EXPECT_GT(m_pDb->getTransID(), abortedId);
  ASSERT_EQ(TK_OK, m_pDb->transAbort());
}

TEST_F(Trans, FailedRollbackMarksTheDatabaseMustClose) {
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  const TKUINT32 addr = create(m_pDb, 0x11);
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));

  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  change(m_pDb, addr, 0x33);
  bool bForce = false;
  bool bDone = false;
  ASSERT_EQ(TK_OK, db()->flushLogBlocks(m_pDb->m_hWaitSem, nullptr, m_pDb->m_pSFileHdl, false, 0,
                                        &bForce, &bDone));
  ASSERT_EQ(TK_OK, db()->reduceDirtyCache(nullptr, m_pDb->m_pSFileHdl));
  ASSERT_EQ(TK_OK, m_pDb->m_pSFileHdl->releaseFiles());
  // Every read of the control file (which holds the rollback log) fails.
  F_FileFault fault = f_fileFaultInit(FSC_PREAD);
  fault.pszPathPrefix = m_env.fx().dbPath().c_str();
  fault.uiNth = 0;
  fault.iErrno = EIO;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  RCODE rc = m_pDb->transAbort();
  f_fileSysCallsReset();
  EXPECT_NE(TK_OK, rc);
  EXPECT_TRUE(db()->mustClose());
  EXPECT_EQ(AMBX_NO_TRANS, m_pDb->getTransType());
}

// Records the update events it is sent.
class TransEvents : public IF_EventClient {
public:
  struct Seen {
    eEventType eEvent;
    IF_Db *pDb;
    TKUINT64 ui64TransId;
    RCODE rc;
  };
  void catchEvent(eEventType eEvent, IF_Db *pDb, TKUINT64, TKUINT64 ui64TransId, TKUINT, TKUINT64,
                  RCODE rc) override {
    m_seen.push_back({eEvent, pDb, ui64TransId, rc});
  }
  std::vector<Seen> m_seen;
};

TEST_F(Trans, UpdateTransactionsSendTheirEventsWithTheHandle) {
  TransEvents *pEvents = new TransEvents;
  IF_DbSystem *pSys = m_env.fx().dbSystem();
  ASSERT_EQ(TK_OK, pSys->registerForEvent(AMBX_EVENT_UPDATES, pEvents));

  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_READ_TRANS, 0, 0));
  EXPECT_EQ(TK_OK, m_pDb->transCommit());
  EXPECT_TRUE(pEvents->m_seen.empty()) << "read transactions send no events";

  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  const TKUINT64 ui64First = m_pDb->getTransID();
  create(m_pDb, 0x11);
  EXPECT_EQ(TK_OK, m_pDb->transCommit());
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  const TKUINT64 ui64Second = m_pDb->getTransID();
  create(m_pDb, 0x22);
  EXPECT_EQ(TK_OK, m_pDb->transAbort());
  pSys->deregisterForEvent(AMBX_EVENT_UPDATES, pEvents);

  const std::vector<eEventType> expected = {AMBX_EVENT_BEGIN_TRANS, AMBX_EVENT_COMMIT_TRANS,
                                            AMBX_EVENT_BEGIN_TRANS, AMBX_EVENT_ABORT_TRANS};
  ASSERT_EQ(expected.size(), pEvents->m_seen.size());
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i], pEvents->m_seen[i].eEvent);
    EXPECT_EQ(static_cast<IF_Db *>(m_pDb), pEvents->m_seen[i].pDb);
    EXPECT_EQ(i < 2 ? ui64First : ui64Second, pEvents->m_seen[i].ui64TransId);
    EXPECT_EQ(TK_OK, pEvents->m_seen[i].rc);
  }
  pEvents->Release();
}

// Counts the commits it is told of.
class CountingCommitClient : public IF_CommitClient {
public:
  void commit(IF_Db *pDb) override {
    m_uiCommits++;
    m_pLastDb = pDb;
  }
  TKUINT m_uiCommits = 0;
  IF_Db *m_pLastDb = nullptr;
};

TEST_F(Trans, CommitClientHearsOnlyCommittedUpdates) {
  CountingCommitClient *pClient = new CountingCommitClient;
  m_pDb->setCommitClientObject(pClient);

  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_READ_TRANS, 0, 0));
  EXPECT_EQ(TK_OK, m_pDb->transCommit());
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  create(m_pDb, 0x33);
  EXPECT_EQ(TK_OK, m_pDb->transAbort());
  EXPECT_EQ(0u, pClient->m_uiCommits);

  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  create(m_pDb, 0x44);
  EXPECT_EQ(TK_OK, m_pDb->transCommit());
  EXPECT_EQ(1u, pClient->m_uiCommits);
  EXPECT_EQ(static_cast<IF_Db *>(m_pDb), pClient->m_pLastDb);

  m_pDb->setCommitClientObject(nullptr);
  pClient->Release();
}

TEST_F(Trans, CheckpointWritesTheHeaderEvenWithNothingDirty) {
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));
  AMBX_DB_HDR hdr = diskHdr();
  EXPECT_EQ(hdr.ui64CurrTransID, hdr.ui64RflLastCPTransID);
  EXPECT_EQ(hdr.ui32RflCurrFileNum, hdr.ui32RflLastCPFileNum);
  EXPECT_EQ(RFL_HDR_SIZE, hdr.ui32RflLastCPOffset);
  EXPECT_EQ(m_uiBlk, hdr.ui32RblEOF);
  EXPECT_EQ(0, memcmp(&hdr, &db()->m_checkpointDbHdr, 64));

  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  const TKUINT32 addr = create(m_pDb, 0x44);
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));
  hdr = diskHdr();
  EXPECT_EQ(hdr.ui64CurrTransID, hdr.ui64RflLastCPTransID);
  EXPECT_EQ(0x44, onDisk(addr));
  EXPECT_EQ(0u, db()->m_uiDirtyCacheCount);

  AMBX_CHECKPOINT_INFO info;
  memset(&info, 0xFF, sizeof(info));
  EXPECT_EQ(TK_OK, m_pDb->getCheckpointInfo(&info));
  const AMBX_CHECKPOINT_INFO zero{};
  EXPECT_EQ(0, memcmp(&zero, &info, sizeof(info)));
}

TEST_F(Trans, CheckpointKillsAnOldReaderWhenTheLogSpilled) {
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  const TKUINT32 addr = create(m_pDb, 0x11);
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));

  F_Db *pReader = second();
  ASSERT_EQ(TK_OK, pReader->transBegin(AMBX_READ_TRANS, 0, 0));
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  change(m_pDb, addr, 0x22);
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  // The rollback log is pushed into file 2048: the reader is killed at
  // once.
  db()->m_lastCommittedDbHdr.ui32RblEOF = ambBlockAddress(AMB_FIRST_LOG_FILE_NUM, 0);
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));
  EXPECT_TRUE(pReader->transKilled());
  RCODE rc = TK_OK;
  EXPECT_EQ(-1, look(pReader, addr, &rc));
  EXPECT_EQ(DB_ERR_OLD_VIEW, rc);
  EXPECT_EQ(TK_OK, pReader->transCommit());
  EXPECT_EQ(nullptr, db()->m_pFirstKilledTrans);
}

// Two dirty blocks with clean cached blocks between them: one write with
// the gap filled when forced, separate writes when not; the gap limit
// depends on the block size.
TEST_F(Trans, GapsAreFilledOnlyWhenForcedAndOnlyUpToTheLimit) {
  struct Case {
    TKUINT uiBlk;
    TKUINT uiApart; // blocks between the two dirty ones, plus one
    bool bForce;
    unsigned long long ullWrites;
  };
  const Case cases[] = {
      {4096, 3, true, 1},
      {4096, 3, false, 2},
      {8192, 3, true, 1},
      {8192, 4, true, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.uiBlk << " apart " << c.uiApart << " force " << c.bForce);
    reopen(c.uiBlk);
    ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
    std::vector<TKUINT32> addrs;
    for (TKUINT i = 0; i <= c.uiApart; i++) {
      addrs.push_back(create(m_pDb, static_cast<TKBYTE>(i + 1)));
    }
    ASSERT_EQ(TK_OK, m_pDb->transCommit());
    ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));
    ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
    change(m_pDb, addrs.front(), 0x70);
    change(m_pDb, addrs.back(), 0x71);
    ASSERT_EQ(TK_OK, m_pDb->transCommit());

    f_fileHookCountPaths();
    ASSERT_EQ(TK_OK, m_pDb->lockExclusive(0));
    EXPECT_EQ(TK_OK,
              db()->doCheckpoint(m_pDb->m_hWaitSem, nullptr, m_pDb->m_pSFileHdl, false, c.bForce,
                                 c.bForce ? CP_REASON_INTERVAL : CP_REASON_NONE, 0, 0));
    m_pDb->unlockExclusive();
    const F_FileHookCounters counters = f_fileHookCounters(".01");
    EXPECT_EQ(c.ullWrites, counters.ullWrites);
    if (c.ullWrites == 1) {
      EXPECT_EQ((c.uiApart + 1ull) * c.uiBlk, counters.ullBytesWritten);
    }
    EXPECT_EQ(0x70, onDisk(addrs.front()));
    EXPECT_EQ(0x71, onDisk(addrs.back()));
    EXPECT_EQ(2, onDisk(addrs[1]));
    EXPECT_EQ(0u, db()->m_uiDirtyCacheCount);
    f_fileSysCallsReset();
  }
}

// Kept log files, turning keeping off allowed: a full disk under the log
// makes the next checkpoint turn keeping off and delete the old files.
TEST_F(Trans, DiskFullTurnsKeepingOffAndDeletesOldFiles) {
  reopen(4096, true, 0x7FFFFFFF, 0xFE00);
  for (AMBX_DB_HDR *pHdr :
       {&db()->m_lastCommittedDbHdr, &db()->m_uncommittedDbHdr, &db()->m_checkpointDbHdr}) {
    pHdr->ui8RflAutoTurnOffKeep = 1;
  }
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  for (int i = 0; i < 14000; i++) {
    ASSERT_EQ(TK_OK, m_env.rfl()->logNodeDelete(m_pDb, 1, 2));
  }
  m_pDb->m_bHadUpdOper = true;
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  const TKUINT uiFile = db()->m_lastCommittedDbHdr.ui32RflCurrFileNum;
  ASSERT_GE(uiFile, 3u);
  AMBX_DB_HDR before = db()->m_lastCommittedDbHdr;

  // The next file cannot be written.
  F_FileFault fault = f_fileFaultInit(FSC_PWRITE);
  const std::string prefix = m_env.logDir();
  fault.pszPathPrefix = prefix.c_str();
  fault.uiTimes = 1000;
  fault.iErrno = ENOSPC;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  RCODE rc = TK_OK;
  for (int i = 0; i < 14000 && rc == TK_OK; i++) {
    rc = m_env.rfl()->logNodeDelete(m_pDb, 1, 2);
  }
  EXPECT_EQ(DB_ERR_RFL_DISK_FULL, rc);
  (void)m_pDb->transAbort();
  f_fileSysCallsReset();
  ASSERT_TRUE(m_env.rfl()->isDiskFull());
  EXPECT_EQ(DB_ERR_RFL_DEVICE_FAILED, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));

  // The checkpoint thread's forced checkpoint.
  ASSERT_EQ(TK_OK, m_pDb->lockExclusive(0));
  ASSERT_EQ(TK_OK, db()->doCheckpoint(m_pDb->m_hWaitSem, nullptr, m_pDb->m_pSFileHdl, false, true,
                                      CP_REASON_RFL_FAILED, 0, 0));
  m_pDb->unlockExclusive();
  const AMBX_DB_HDR &hdr = db()->m_lastCommittedDbHdr;
  EXPECT_EQ(0u, hdr.ui8RflKeepFiles);
  EXPECT_EQ(0u, hdr.ui32RflLastTransOffset);
  EXPECT_NE(0, memcmp(before.ucLastTransRflSerialNum, hdr.ucLastTransRflSerialNum, 16));
  EXPECT_NE(0, memcmp(before.ucNextRflSerialNum, hdr.ucNextRflSerialNum, 16));
  const TKUINT uiCPFile = hdr.ui32RflLastCPFileNum;
  EXPECT_EQ(hdr.ui32RflCurrFileNum, uiCPFile);
  for (TKUINT uiOld = 1; uiOld < uiCPFile; uiOld++) {
    EXPECT_FALSE(storage_test::fileExists(m_env.logPath(uiOld))) << uiOld;
  }
  EXPECT_EQ(uiCPFile - 1, hdr.ui32RflLastFileNumDeleted);
  const AMBX_DB_HDR onDiskHdr = diskHdr();
  EXPECT_EQ(0u, onDiskHdr.ui8RflKeepFiles);
  EXPECT_EQ(uiCPFile - 1, onDiskHdr.ui32RflLastFileNumDeleted);
  EXPECT_TRUE(m_env.rfl()->isLogHealthy());
  EXPECT_FALSE(m_env.rfl()->isDiskFull());
}

// Power cut after every write n of a checkpoint: after the fixture's
// reopen and rollback, the data files hold the previous checkpoint's images
// or the new one's, never a mix, and the header verifies.
TEST_F(Trans, CrashAtEveryWriteOfACheckpointLeavesOneState) {
  const TKUINT kBlocks = 6;
  bool bFrozen = true;
  unsigned n = 0;
  for (; bFrozen && n < 200; n++) {
    SCOPED_TRACE(::testing::Message() << "writes landed: " << n);
    reopen(4096);
    ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
    std::vector<TKUINT32> addrs;
    for (TKUINT i = 0; i < kBlocks; i++) {
      addrs.push_back(create(m_pDb, 0x10));
    }
    ASSERT_EQ(TK_OK, m_pDb->transCommit());
    ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));
    // Unlogged block changes, committed; every other block.
    ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
    for (TKUINT i = 0; i < kBlocks; i += 2) {
      change(m_pDb, addrs[i], 0x20);
    }
    ASSERT_EQ(TK_OK, m_pDb->transCommit());

    F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
    rule.eAction = FHOOK_FREEZE;
    rule.uiNth = n + 1;
    ASSERT_EQ(0, f_fileHookAdd(rule));
    ASSERT_EQ(TK_OK, m_pDb->lockExclusive(0));
    (void)db()->doCheckpoint(m_pDb->m_hWaitSem, nullptr, m_pDb->m_pSFileHdl, false, true,
                             CP_REASON_INTERVAL, 0, 0);
    m_pDb->unlockExclusive();
    bFrozen = f_fileHookFrozen();
    f_fileSysCallsReset();

    ASSERT_EQ(TK_OK, m_env.fx().abandonAndReopen());
    int changed = 0;
    for (TKUINT i = 0; i < kBlocks; i += 2) {
      const int v = onDisk(addrs[i]);
      ASSERT_TRUE(v == 0x10 || v == 0x20) << v;
      changed += v == 0x20;
    }
    EXPECT_TRUE(changed == 0 || changed == static_cast<int>((kBlocks + 1) / 2)) << changed;
    for (TKUINT i = 1; i < kBlocks; i += 2) {
      EXPECT_EQ(0x10, onDisk(addrs[i]));
    }
    if (!bFrozen) {
      EXPECT_EQ(static_cast<int>((kBlocks + 1) / 2), changed);
    }
  }
  EXPECT_FALSE(bFrozen);
  // Images, their header, the data writes and the final header at least.
  EXPECT_GE(n, 4u);
}

// A collection record, an index record and a freed slot as lFileWrite
// stores them, and lFileRead bringing them back.
TEST_F(Trans, LogicalFileRecordsRoundTrip) {
  const TKUINT32 lfh = ambBlockAddress(1, 0);
  F_COLLECTION coll{};
  coll.lfInfo = {0x00302001, lfh, 32, 7, AMB_LF_COLLECTION, 0};
  coll.bNeedToUpdateNodes = true;
  coll.ui64NextNodeId = 0x0102030405060708ULL;
  coll.ui64FirstDocId = 0x11;
  coll.ui64LastDocId = 0x22;
  LFILE idx = {0x00403001, lfh, 96, 9, AMB_LF_INDEX, 5};
  LFILE freed = {0x00503001, lfh, 160, 12, AMB_LF_INVALID, 3};

  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  ASSERT_EQ(TK_OK, db()->lFileWrite(m_pDb, &coll, &coll.lfInfo));
  EXPECT_FALSE(coll.bNeedToUpdateNodes);
  ASSERT_EQ(TK_OK, db()->lFileWrite(m_pDb, nullptr, &idx));
  ASSERT_EQ(TK_OK, db()->lFileWrite(m_pDb, nullptr, &freed));
  EXPECT_EQ(0u, freed.uiLfNum);
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));

  std::vector<TKBYTE> blk(m_uiBlk);
  TKUINT uiRead = 0;
  ASSERT_EQ(TK_OK, m_pDb->m_pSFileHdl->readBlock(lfh, m_uiBlk, blk.data(), &uiRead));
  const std::vector<TKBYTE> golden = {
      // collection 7: number, type, root, encryption, next node, first, last
      0x07, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 0x20, 0x30, 0x00, 0, 0, 0, 0,          //
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x11, 0, 0, 0, 0, 0, 0, 0, //
      0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                         //
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                            //
      // index 9: counters are zeros
      0x09, 0, 0, 0, 0x02, 0, 0, 0, 0x01, 0x30, 0x40, 0x00, 0x05, 0, 0, 0, //
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                      //
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                      //
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                      //
  };
  EXPECT_EQ(golden, std::vector<TKBYTE>(blk.begin() + 32, blk.begin() + 160));
  EXPECT_EQ(std::vector<TKBYTE>(64, 0), std::vector<TKBYTE>(blk.begin() + 160, blk.begin() + 224));

  F_Db *pReader = second();
  ASSERT_EQ(TK_OK, pReader->transBegin(AMBX_READ_TRANS, 0, 0));
  F_COLLECTION back{};
  back.lfInfo.ui32BlkAddress = lfh;
  back.lfInfo.uiOffsetInBlk = 32;
  back.bNeedToUpdateNodes = true;
  ASSERT_EQ(TK_OK, db()->lFileRead(pReader, &back.lfInfo, &back));
  EXPECT_FALSE(back.bNeedToUpdateNodes);
  EXPECT_EQ(7u, back.lfInfo.uiLfNum);
  EXPECT_EQ(AMB_LF_COLLECTION, back.lfInfo.eLfType);
  EXPECT_EQ(0x00302001u, back.lfInfo.ui32RootBlkAddr);
  EXPECT_EQ(coll.ui64NextNodeId, back.ui64NextNodeId);
  EXPECT_EQ(0x11u, back.ui64FirstDocId);
  EXPECT_EQ(0x22u, back.ui64LastDocId);
  LFILE idxBack{};
  idxBack.ui32BlkAddress = lfh;
  idxBack.uiOffsetInBlk = 96;
  ASSERT_EQ(TK_OK, db()->lFileRead(pReader, &idxBack, nullptr));
  EXPECT_EQ(AMB_LF_INDEX, idxBack.eLfType);
  EXPECT_EQ(5u, idxBack.uiEncDefId);
  LFILE freedBack{};
  freedBack.ui32BlkAddress = lfh;
  freedBack.uiOffsetInBlk = 160;
  freedBack.uiLfNum = 99;
  ASSERT_EQ(TK_OK, db()->lFileRead(pReader, &freedBack, nullptr));
  EXPECT_EQ(AMB_LF_INVALID, freedBack.eLfType);
  EXPECT_EQ(99u, freedBack.uiLfNum); // a free slot leaves the rest alone
  LFILE outside{};
  outside.ui32BlkAddress = lfh;
  outside.uiOffsetInBlk = m_uiBlk - 32;
  EXPECT_EQ(TK_ERR_DATA_ERROR, db()->lFileRead(pReader, &outside, nullptr));
  ASSERT_EQ(TK_OK, pReader->transCommit());
}

// The dictionary's open reads the reserved collections and indexes from the
// header block's records; one without a record is present with an empty
// logical file, a record of another number is not the dictionary's, and a
// collection that names an encryption definition is refused while the
// database has no key unless the caller accepts that.
TEST_F(Trans, DictionaryOpenRebuildsTheReservedLogicalFiles) {
  const TKUINT32 lfh = ambBlockAddress(1, 0);
  ASSERT_EQ(lfh, db()->m_lastCommittedDbHdr.ui32FirstLFBlkAddr);
  // The create's number index (record at 160) keeps its empty tree: the
  // open looks into it.
  LFILE created = {0, lfh, 160, 0, AMB_LF_INVALID, 0};
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_READ_TRANS, 0, 0));
  ASSERT_EQ(TK_OK, db()->lFileRead(m_pDb, &created, nullptr));
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  ASSERT_EQ(AMB_LF_INDEX, created.eLfType);
  ASSERT_EQ(AMBX_DICT_NUMBER_INDEX, created.uiLfNum);

  F_COLLECTION data{};
  data.lfInfo = {0x00302001, lfh, 32, AMBX_DATA_COLLECTION, AMB_LF_COLLECTION, 0};
  data.ui64NextNodeId = 0x1234;
  data.ui64FirstDocId = 3;
  data.ui64LastDocId = 9;
  F_COLLECTION dict{};
  dict.lfInfo = {0x00303001, lfh, 96, AMBX_DICT_COLLECTION, AMB_LF_COLLECTION, 4};
  dict.ui64NextNodeId = 77;
  F_COLLECTION user{};
  user.lfInfo = {0x00304001, lfh, 160, 7, AMB_LF_COLLECTION, 0};
  LFILE numberIx = {created.ui32RootBlkAddr, lfh, 224, AMBX_DICT_NUMBER_INDEX, AMB_LF_INDEX, 0};
  // The create's record of collection 0xFFFD is cleared, and the slot of
  // index 0xFFFE goes to collection 7: neither 0xFFFD nor the name index
  // keeps a record.
  LFILE maint = {0, lfh, 288, 0, AMB_LF_INVALID, 0};

  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  ASSERT_EQ(TK_OK, db()->lFileWrite(m_pDb, nullptr, &maint));
  ASSERT_EQ(TK_OK, db()->lFileWrite(m_pDb, &data, &data.lfInfo));
  ASSERT_EQ(TK_OK, db()->lFileWrite(m_pDb, &dict, &dict.lfInfo));
  ASSERT_EQ(TK_OK, db()->lFileWrite(m_pDb, &user, &user.lfInfo));
  ASSERT_EQ(TK_OK, db()->lFileWrite(m_pDb, nullptr, &numberIx));
  ASSERT_EQ(TK_OK, m_pDb->transCommit());

  F_Db *pReader = second();
  IF_UpperLayers *pUpper = ambGetUpperLayers();
  ASSERT_EQ(TK_OK, pReader->transBegin(AMBX_READ_TRANS, 0, 0));
  ASSERT_EQ(TK_OK, pReader->dictOpen());
  F_Dict *pDict = pReader->m_pDict;
  ASSERT_NE(nullptr, pDict);
  EXPECT_EQ(nullptr, pDict->getDatabase());
  EXPECT_EQ(1u, pDict->getUseCount());

  const F_COLLECTION empty{};
  struct CollCase {
    TKUINT uiNum;
    const F_COLLECTION *pWant; // the record; empty: no logical file
    RCODE rcKeyless;           // without the ignore flag
  };
  for (const CollCase &c : {CollCase{AMBX_DATA_COLLECTION, &data, TK_OK},
                            CollCase{AMBX_DICT_COLLECTION, &dict, DB_ERR_COLLECTION_ENCRYPTED},
                            CollCase{AMBX_MAINT_COLLECTION, &empty, TK_OK}}) {
    SCOPED_TRACE(c.uiNum);
    F_COLLECTION *pColl = nullptr;
    ASSERT_EQ(c.rcKeyless, pDict->getCollection(c.uiNum, &pColl, false));
    F_COLLECTION *pIgnoring = nullptr;
    ASSERT_EQ(TK_OK, pDict->getCollection(c.uiNum, &pIgnoring, true));
    ASSERT_NE(nullptr, pColl);
    EXPECT_EQ(pColl, pIgnoring);
    EXPECT_EQ(c.uiNum, pColl->lfInfo.uiLfNum);
    EXPECT_EQ(AMB_LF_COLLECTION, pColl->lfInfo.eLfType);
    EXPECT_EQ(c.pWant->lfInfo.ui32RootBlkAddr, pColl->lfInfo.ui32RootBlkAddr);
    EXPECT_EQ(c.pWant == &empty ? 0 : lfh, pColl->lfInfo.ui32BlkAddress);
    EXPECT_EQ(c.pWant->lfInfo.uiOffsetInBlk, pColl->lfInfo.uiOffsetInBlk);
    EXPECT_EQ(c.pWant->lfInfo.uiEncDefId, pColl->lfInfo.uiEncDefId);
    EXPECT_EQ(c.pWant->ui64NextNodeId, pColl->ui64NextNodeId);
    EXPECT_EQ(c.pWant->ui64FirstDocId, pColl->ui64FirstDocId);
    EXPECT_EQ(c.pWant->ui64LastDocId, pColl->ui64LastDocId);
    EXPECT_FALSE(pColl->bNeedToUpdateNodes);
    AMB_LFILE_ENTRY entry;
    ASSERT_EQ(TK_OK, pUpper->lfileDirectory()->lookup(pDict, false, c.uiNum, &entry));
    EXPECT_EQ(&pColl->lfInfo, entry.pLFile);
    EXPECT_EQ(pColl, entry.pCollection);
  }
  F_COLLECTION *pUser = nullptr;
  EXPECT_EQ(DB_ERR_BAD_COLLECTION, pDict->getCollection(7, &pUser, true));
  EXPECT_EQ(nullptr, pUser);
  // Collections in number order after the (empty) table of user ones.
  std::vector<TKUINT> order;
  for (F_COLLECTION *p = pDict->getNextCollection(0, true); p;
       p = pDict->getNextCollection(p->lfInfo.uiLfNum, true)) {
    order.push_back(p->lfInfo.uiLfNum);
  }
  EXPECT_EQ(
      (std::vector<TKUINT>{AMBX_MAINT_COLLECTION, AMBX_DATA_COLLECTION, AMBX_DICT_COLLECTION}),
      order);

  LFILE *pIx = nullptr;
  ASSERT_EQ(TK_OK, pDict->getIndex(AMBX_DICT_NUMBER_INDEX, &pIx, nullptr, false));
  ASSERT_NE(nullptr, pIx);
  EXPECT_EQ(AMB_LF_INDEX, pIx->eLfType);
  EXPECT_EQ(created.ui32RootBlkAddr, pIx->ui32RootBlkAddr);
  EXPECT_EQ(224u, pIx->uiOffsetInBlk);
  ASSERT_EQ(TK_OK, pDict->getIndex(AMBX_DICT_NAME_INDEX, &pIx, nullptr, false));
  ASSERT_NE(nullptr, pIx);
  EXPECT_EQ(0u, pIx->ui32BlkAddress);
  EXPECT_EQ(0u, pIx->ui32RootBlkAddr);
  EXPECT_EQ(DB_ERR_BAD_INDEX, pDict->getIndex(7, &pIx, nullptr, true));

  // The directory of logical files answers from the same version: lookups,
  // the walk in number order, and the encryption questions, with the
  // dictionary's statuses for what it does not know (a null version knows
  // nothing).
  IF_LFileDirectory *pDir = pUpper->lfileDirectory();
  struct DirCase {
    F_Dict *pDict;
    bool bIndex;
    TKUINT uiNum;
    RCODE rc;
  };
  for (const DirCase &c :
       {DirCase{pDict, true, AMBX_DICT_NUMBER_INDEX, TK_OK},
        DirCase{pDict, true, AMBX_DICT_NAME_INDEX, TK_OK},
        DirCase{pDict, false, AMBX_DATA_COLLECTION, TK_OK},
        DirCase{pDict, true, 7, DB_ERR_BAD_INDEX}, DirCase{pDict, false, 7, DB_ERR_BAD_COLLECTION},
        DirCase{nullptr, true, AMBX_DICT_NUMBER_INDEX, DB_ERR_BAD_INDEX},
        DirCase{nullptr, false, AMBX_DATA_COLLECTION, DB_ERR_BAD_COLLECTION}}) {
    SCOPED_TRACE(testing::Message() << c.bIndex << " " << c.uiNum << " " << (c.pDict != nullptr));
    AMB_LFILE_ENTRY entry;
    entry.pLFile = &created; // must be cleared on failure
    ASSERT_EQ(c.rc, pDir->lookup(c.pDict, c.bIndex, c.uiNum, &entry));
    TKUINT uiEncDefId = 99;
    EXPECT_EQ(c.rc, pDir->encDefId(c.pDict, c.bIndex, c.uiNum, &uiEncDefId));
    EXPECT_EQ(0u, uiEncDefId);
    if (c.rc != TK_OK) {
      EXPECT_EQ(nullptr, entry.pLFile);
      EXPECT_EQ(nullptr, entry.pCollection);
      EXPECT_EQ(nullptr, entry.pIxd);
      continue;
    }
    ASSERT_NE(nullptr, entry.pLFile);
    EXPECT_EQ(c.uiNum, entry.pLFile->uiLfNum);
    EXPECT_EQ(c.bIndex ? AMB_LF_INDEX : AMB_LF_COLLECTION, entry.pLFile->eLfType);
    EXPECT_EQ(c.bIndex, entry.pIxd != nullptr);
    EXPECT_EQ(!c.bIndex, entry.pCollection != nullptr);
    if (c.bIndex) {
      LFILE *pSame = nullptr;
      ASSERT_EQ(TK_OK, pDict->getIndex(c.uiNum, &pSame, nullptr, true));
      EXPECT_EQ(pSame, entry.pLFile);
    } else {
      // A collection's tree keeps no counts and carries data.
      EXPECT_FALSE(entry.bCounts);
      EXPECT_TRUE(entry.bData);
      EXPECT_EQ(0u, entry.uiKeyComponents);
    }
  }
  for (const bool bIndex : {false, true}) {
    std::vector<TKUINT> walked;
    AMB_LFILE_ENTRY entry;
    for (TKUINT uiNum = 0; pDir->next(pDict, bIndex, uiNum, &entry);) {
      uiNum = entry.pLFile->uiLfNum;
      walked.push_back(uiNum);
    }
    EXPECT_EQ(nullptr, entry.pLFile);
    const std::vector<TKUINT> want =
        bIndex ? std::vector<TKUINT>{AMBX_DICT_NUMBER_INDEX, AMBX_DICT_NAME_INDEX}
               : std::vector<TKUINT>{AMBX_MAINT_COLLECTION, AMBX_DATA_COLLECTION,
                                     AMBX_DICT_COLLECTION};
    EXPECT_EQ(want, walked);
    EXPECT_FALSE(pDir->next(nullptr, bIndex, 0, &entry));
  }
  EXPECT_EQ(DB_ERR_BAD_ENCDEF_NUMBER, pDir->encDefExists(pDict, 1));
  EXPECT_EQ(DB_ERR_BAD_ENCDEF_NUMBER, pDir->encDefExists(nullptr, 1));

  // The version belongs to no database: the end of the transaction frees
  // it.
  ASSERT_EQ(TK_OK, pReader->transCommit());
  EXPECT_EQ(nullptr, pReader->m_pDict);
}

// The old version a reader needs, once it has left the cache, is rebuilt
// from the rollback log byte for byte.
TEST_F(Trans, EvictedOldVersionIsRebuiltFromTheRollbackLog) {
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  const TKUINT32 addr = create(m_pDb, 0x11);
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));

  F_Db *pReader = second();
  ASSERT_EQ(TK_OK, pReader->transBegin(AMBX_READ_TRANS, 0, 0));
  std::vector<TKBYTE> before;
  {
    F_CachedBlock *p = nullptr;
    ASSERT_EQ(TK_OK, db()->getBlock(pReader, nullptr, addr, nullptr, &p));
    before.assign(p->getBlockPtr(), p->getBlockPtr() + m_uiBlk);
    ScaReleaseCache(p, false);
  }
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  change(m_pDb, addr, 0x22);
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  // The checkpoint writes the old image to the rollback log and the new
  // version to the data file; the reader is young enough to be left alone.
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));
  ASSERT_FALSE(pReader->transKilled());
  ASSERT_EQ(0x22, onDisk(addr));
  db()->freeBlockCache();

  F_CachedBlock *p = nullptr;
  ASSERT_EQ(TK_OK, db()->getBlock(pReader, nullptr, addr, nullptr, &p));
  std::vector<TKBYTE> after(p->getBlockPtr(), p->getBlockPtr() + m_uiBlk);
  ScaReleaseCache(p, false);
  // The prior-image address is the one field a version may gain.
  reinterpret_cast<AmbBlockHdrTag *>(after.data())->ui32PriorBlkImgAddr =
      reinterpret_cast<AmbBlockHdrTag *>(before.data())->ui32PriorBlkImgAddr;
  reinterpret_cast<AmbBlockHdrTag *>(after.data())->ui32BlkCRC =
      reinterpret_cast<AmbBlockHdrTag *>(before.data())->ui32BlkCRC;
  EXPECT_EQ(before, after);
  EXPECT_EQ(0x22, look(m_pDb, addr));
  ASSERT_EQ(TK_OK, pReader->transCommit());
}

TKINT64 g_clockNow = 0;

// After a forced checkpoint that took two seconds by the test clock, the
// automatic dirty limits aim at 15 seconds of writing: x = dirty bytes x 15 s
// / elapsed, and x - x / 7.
TEST_F(Trans, AutomaticDirtyLimitsFollowTheCheckpointsPace) {
  F_BlockCacheMgr *pMgr = gv_AmbxSysData.pBlockCacheMgr;
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  const bool bSavedAuto = pMgr->m_bAutoDirtyLimits;
  const TKUINT64 ui64SavedMax = pMgr->m_ui64MaxDirtyBytes;
  const TKUINT64 ui64SavedLow = pMgr->m_ui64LowDirtyBytes;
  pMgr->m_bAutoDirtyLimits = true;
  pMgr->m_ui64MaxDirtyBytes = 0;
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);

  g_clockNow = 1700000000000000LL;
  f_timeSetNow(g_clockNow);
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  for (int i = 0; i < 5; i++) {
    create(m_pDb, 0x55);
  }
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  const TKUINT64 ui64Dirty = db()->dirtyCacheBytes();
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  ASSERT_EQ(5u * m_uiBlk, ui64Dirty);

  // The checkpoint's first data write takes two seconds (faults see files
  // opened after them).
  ASSERT_EQ(TK_OK, m_pDb->m_pSFileHdl->releaseFiles());
  F_FileFault fault = f_fileFaultInit(FSC_PWRITE);
  const std::string dataFile = m_env.fx().dir() + "/test.01";
  fault.pszPathPrefix = dataFile.c_str();
  fault.fnHook = [](void *, const char *) {
    g_clockNow += 2000000;
    f_timeSetNow(g_clockNow);
  };
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));
  EXPECT_EQ(1u, f_fileFaultFired(FSC_PWRITE));
  f_fileSysCallsReset();
  f_timeClearNow();

  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  const TKUINT64 x = ui64Dirty * 15000 / 2000;
  EXPECT_EQ(x, pMgr->m_ui64MaxDirtyBytes);
  EXPECT_EQ(x - x / 7, pMgr->m_ui64LowDirtyBytes);
  pMgr->m_bAutoDirtyLimits = bSavedAuto;
  pMgr->m_ui64MaxDirtyBytes = ui64SavedMax;
  pMgr->m_ui64LowDirtyBytes = ui64SavedLow;
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
}

} // namespace
