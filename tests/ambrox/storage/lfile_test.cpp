// Logical files: the records a create makes, slot reuse, the chain of header
// blocks, refusals; raising a collection's next node id; the records of a
// directory with no dictionary behind it through a new root, a commit and an
// abort; the round trip of a new database through close and reopen.
#include "support/minimal_upper.h"
#include "support/reserved_trees.h"
#include "support/rfl_env.h"
#include "support/storage_fixture.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/lfiledir.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace storage_test;

namespace {

// One logical-file header block as the handle's transaction sees it.
struct LfhBlock {
  TKUINT32 ui32Addr = 0;
  AmbBlockHdrTag hdr{};
  std::vector<AmbLfHdrTag> recs; // every slot of the block, used or not
  AmbLfHdrTag at(TKUINT uiOffset) const {
    return recs[(uiOffset - AMB_LFH_FIRST_RECORD) / AMB_LFH_RECORD_SIZE];
  }
};

// A new database made by dbCreate next to the fixture's files, and its
// header blocks read through a handle.
class LFileTest : public StorageTest {
protected:
  StorageOptions options() override {
    StorageOptions opts;
    opts.bCreateOnly = true;
    return opts;
  }
  std::string newPath() { return m_fx.dir() + "/lf.db"; }
  F_Db *create(TKUINT uiBlockSize = 4096) {
    AMBX_CREATE_OPTS opts{};
    opts.uiBlockSize = uiBlockSize;
    IF_Db *pDb = nullptr;
    EXPECT_EQ(TK_OK, m_fx.dbSystem()->dbCreate(newPath().c_str(), nullptr, nullptr, nullptr,
                                               nullptr, &opts, &pDb));
    return static_cast<F_Db *>(pDb);
  }
  F_Db *reopen() {
    IF_Db *pDb = nullptr;
    EXPECT_EQ(TK_OK,
              m_fx.dbSystem()->dbOpen(newPath().c_str(), nullptr, nullptr, nullptr, true, &pDb));
    return static_cast<F_Db *>(pDb);
  }
  // The chain from the first block the handle's transaction sees.
  static std::vector<LfhBlock> chain(F_Db *pDb) {
    F_Database *pDatabase = pDb->m_pDatabase;
    const TKUINT uiBlockSize = pDatabase->getBlockSize();
    std::vector<LfhBlock> out;
    TKUINT32 ui32Addr = pDb->getTransType() == AMBX_UPDATE_TRANS
                            ? pDatabase->m_uncommittedDbHdr.ui32FirstLFBlkAddr
                            : pDatabase->m_lastCommittedDbHdr.ui32FirstLFBlkAddr;
    while (ui32Addr && out.size() < 16) {
      F_CachedBlock *pSCache = nullptr;
      EXPECT_EQ(TK_OK, pDatabase->getBlock(pDb, nullptr, ui32Addr, nullptr, &pSCache));
      if (!pSCache) {
        break;
      }
      LfhBlock b;
      b.ui32Addr = ui32Addr;
      memcpy(&b.hdr, pSCache->getBlockPtr(), sizeof(b.hdr));
      for (TKUINT uiOff = AMB_LFH_FIRST_RECORD; uiOff + AMB_LFH_RECORD_SIZE <= uiBlockSize;
           uiOff += AMB_LFH_RECORD_SIZE) {
        AmbLfHdrTag rec;
        memcpy(&rec, pSCache->getBlockPtr() + uiOff, sizeof(rec));
        b.recs.push_back(rec);
      }
      ScaReleaseCache(pSCache, false);
      ui32Addr = b.hdr.ui32NextBlkInChain;
      out.push_back(b);
    }
    return out;
  }
  // Changes the first header block in the handle's update transaction.
  template <class F> void changeFirstBlock(F_Db *pDb, F change) {
    F_Database *pDatabase = pDb->m_pDatabase;
    F_CachedBlock *pSCache = nullptr;
    ASSERT_EQ(TK_OK,
              pDatabase->getBlock(pDb, nullptr, pDatabase->m_uncommittedDbHdr.ui32FirstLFBlkAddr,
                                  nullptr, &pSCache));
    ASSERT_EQ(TK_OK, pDatabase->logPhysBlk(pDb, &pSCache));
    change(reinterpret_cast<AmbBlockHdrTag *>(pSCache->getBlockPtr()));
    ScaReleaseCache(pSCache, false);
  }
  RCODE makeCollection(F_Db *pDb, TKUINT uiNum, F_COLLECTION *pColl) {
    *pColl = F_COLLECTION{};
    return pDb->m_pDatabase->lFileCreate(pDb, &pColl->lfInfo, pColl, uiNum, AMB_LF_COLLECTION, true,
                                         false, 0);
  }
};

TEST_F(LFileTest, ANewDatabaseHoldsTheReservedLogicalFilesInOrder) {
  F_Db *pDb = create();
  ASSERT_NE(pDb, nullptr);
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
  std::vector<LfhBlock> blocks = chain(pDb);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].hdr.ui8BlkType, BLK_TYPE_LFH);
  EXPECT_EQ(blocks[0].hdr.ui16BlkBytesAvail, 4096u - 32 - 5 * 64);
  struct Want {
    TKUINT32 num, type;
  } want[] = {{0xFFFE, AMB_LF_COLLECTION},
              {0xFFFF, AMB_LF_COLLECTION},
              {0xFFFE, AMB_LF_INDEX},
              {0xFFFF, AMB_LF_INDEX},
              {0xFFFD, AMB_LF_COLLECTION}};
  std::vector<TKUINT32> roots;
  for (size_t i = 0; i < 5; i++) {
    const AmbLfHdrTag &rec = blocks[0].recs[i];
    EXPECT_EQ(rec.ui32LfNumber, want[i].num) << i;
    EXPECT_EQ(rec.ui32LfType, want[i].type) << i;
    EXPECT_NE(rec.ui32RootBlkAddr, 0u) << i;
    EXPECT_EQ(rec.ui32EncDefId, 0u) << i;
    // The dictionary collection holds the next-number record, document 1.
    const bool bDict = want[i].type == AMB_LF_COLLECTION && want[i].num == 0xFFFF;
    EXPECT_EQ(rec.ui64NextNodeId, want[i].type == AMB_LF_COLLECTION ? (bDict ? 2u : 1u) : 0u) << i;
    EXPECT_EQ(rec.ui64FirstDocId, bDict ? 1u : 0u) << i;
    EXPECT_EQ(rec.ui64LastDocId, bDict ? 1u : 0u) << i;
    for (TKBYTE b : rec.ucZeroes) {
      EXPECT_EQ(b, 0) << i;
    }
    roots.push_back(rec.ui32RootBlkAddr);
  }
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(std::unique(roots.begin(), roots.end()), roots.end());
  EXPECT_EQ(blocks[0].recs[5].ui32LfType, 0u);
  std::string why;
  EXPECT_EQ(TK_OK, checkReservedTrees(pDb, &why)) << why;
  EXPECT_EQ(TK_OK, pDb->transAbort());
  pDb->Release();

  // The next open finds them from the records.
  pDb = reopen();
  ASSERT_NE(pDb, nullptr);
  EXPECT_EQ(TK_OK, checkReservedTrees(pDb, &why)) << why;
  pDb->Release();
}

TEST_F(LFileTest, ANumberInUseWithTheSameTypeIsRefusedAndNothingChanges) {
  F_Db *pDb = create();
  ASSERT_NE(pDb, nullptr);
  F_Database *pDatabase = pDb->m_pDatabase;
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
  const TKUINT32 ui32EOF = pDb->getLogicalEOF();
  const TKUINT16 ui16Avail = chain(pDb)[0].hdr.ui16BlkBytesAvail;
  LFILE lf{};
  F_COLLECTION coll{};
  for (TKUINT uiNum : {0xFFFDu, 0xFFFEu, 0xFFFFu}) {
    EXPECT_EQ(TK_ERR_EXISTS, makeCollection(pDb, uiNum, &coll)) << uiNum;
  }
  for (TKUINT uiNum : {0xFFFEu, 0xFFFFu}) {
    EXPECT_EQ(TK_ERR_EXISTS,
              pDatabase->lFileCreate(pDb, &lf, nullptr, uiNum, AMB_LF_INDEX, false, true, 0));
  }
  EXPECT_EQ(pDb->getLogicalEOF(), ui32EOF);
  EXPECT_EQ(chain(pDb)[0].hdr.ui16BlkBytesAvail, ui16Avail);
  EXPECT_EQ(pDb->getAbortRC(), TK_OK);
  // The same number as another type is another logical file.
  ASSERT_EQ(TK_OK, pDatabase->lFileCreate(pDb, &lf, nullptr, 0xFFFD, AMB_LF_INDEX, true, false, 0));
  EXPECT_EQ(lf.uiLfNum, 0xFFFDu);
  EXPECT_EQ(lf.eLfType, AMB_LF_INDEX);
  EXPECT_EQ(lf.uiOffsetInBlk, 32u + 5 * 64);
  EXPECT_NE(lf.ui32RootBlkAddr, 0u);
  EXPECT_EQ(TK_ERR_EXISTS,
            pDatabase->lFileCreate(pDb, &lf, nullptr, 0xFFFD, AMB_LF_INDEX, true, false, 0));
  EXPECT_EQ(TK_OK, pDb->transAbort());
  pDb->Release();
}

TEST_F(LFileTest, AFreeSlotInsideTheUsedPartIsReusedWithoutGrowingIt) {
  F_Db *pDb = create();
  ASSERT_NE(pDb, nullptr);
  F_Database *pDatabase = pDb->m_pDatabase;
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
  F_COLLECTION c1, c2, c3;
  ASSERT_EQ(TK_OK, makeCollection(pDb, 1, &c1));
  ASSERT_EQ(TK_OK, makeCollection(pDb, 2, &c2));
  ASSERT_EQ(TK_OK, makeCollection(pDb, 3, &c3));
  // A collection always has data and no counts, whatever the caller asked.
  EXPECT_EQ(c1.ui64NextNodeId, 1u);
  EXPECT_FALSE(c1.bNeedToUpdateNodes); // written by the create
  EXPECT_EQ(c2.lfInfo.uiOffsetInBlk, c1.lfInfo.uiOffsetInBlk + 64);
  // Drop collection 2's record as a delete does.
  c2.lfInfo.eLfType = AMB_LF_INVALID;
  c2.lfInfo.ui32RootBlkAddr = 0;
  ASSERT_EQ(TK_OK, pDatabase->lFileWrite(pDb, &c2, &c2.lfInfo));
  const TKUINT16 ui16Avail = chain(pDb)[0].hdr.ui16BlkBytesAvail;
  // The freed number may be made again, into the freed slot.
  LFILE ix{};
  ASSERT_EQ(TK_OK, pDatabase->lFileCreate(pDb, &ix, nullptr, 2, AMB_LF_INDEX, false, false, 0));
  EXPECT_EQ(ix.ui32BlkAddress, c2.lfInfo.ui32BlkAddress);
  EXPECT_EQ(ix.uiOffsetInBlk, c2.lfInfo.uiOffsetInBlk);
  EXPECT_EQ(ix.uiEncDefId, 0u);
  EXPECT_EQ(chain(pDb)[0].hdr.ui16BlkBytesAvail, ui16Avail);
  ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  pDb->Release();

  pDb = reopen();
  ASSERT_NE(pDb, nullptr);
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
  const AmbLfHdrTag rec = chain(pDb)[0].at(ix.uiOffsetInBlk);
  EXPECT_EQ(rec.ui32LfNumber, 2u);
  EXPECT_EQ(rec.ui32LfType, static_cast<TKUINT32>(AMB_LF_INDEX));
  EXPECT_EQ(rec.ui32RootBlkAddr, ix.ui32RootBlkAddr);
  EXPECT_EQ(rec.ui32EncDefId, 0u);
  EXPECT_EQ(rec.ui64NextNodeId, 0u);
  EXPECT_EQ(chain(pDb)[0].at(c3.lfInfo.uiOffsetInBlk).ui32LfNumber, 3u);
  EXPECT_EQ(TK_OK, pDb->transAbort());
  pDb->Release();
}

TEST_F(LFileTest, ARecordThatDoesNotFitStartsANewLinkedBlock) {
  struct Case {
    TKUINT uiBlockSize;
    TKUINT uiPerBlock;
  } cases[] = {{4096, 63}, {8192, 127}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uiBlockSize);
    F_Db *pDb = create(c.uiBlockSize);
    ASSERT_NE(pDb, nullptr);
    F_Database *pDatabase = pDb->m_pDatabase;
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
    F_COLLECTION coll;
    // Five reserved records are there already.
    for (TKUINT ui = 1; ui <= c.uiPerBlock - 5; ui++) {
      ASSERT_EQ(TK_OK, makeCollection(pDb, ui, &coll)) << ui;
    }
    std::vector<LfhBlock> blocks = chain(pDb);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(coll.lfInfo.uiOffsetInBlk, c.uiBlockSize - 96);
    EXPECT_EQ(blocks[0].hdr.ui16BlkBytesAvail, 32u);
    const TKUINT32 ui32First = blocks[0].ui32Addr;

    LFILE ix{};
    ASSERT_EQ(TK_OK, pDatabase->lFileCreate(pDb, &ix, nullptr, 1, AMB_LF_INDEX, false, true, 0));
    blocks = chain(pDb);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].hdr.ui32NextBlkInChain, blocks[1].ui32Addr);
    EXPECT_EQ(blocks[1].hdr.ui32PrevBlkInChain, ui32First);
    EXPECT_EQ(blocks[1].hdr.ui32NextBlkInChain, 0u);
    EXPECT_EQ(blocks[1].hdr.ui8BlkType, BLK_TYPE_LFH);
    EXPECT_EQ(blocks[1].hdr.ui16BlkBytesAvail, c.uiBlockSize - 96);
    EXPECT_EQ(ix.ui32BlkAddress, blocks[1].ui32Addr);
    EXPECT_EQ(ix.uiOffsetInBlk, 32u);
    // Numbers in use are found in either block.
    EXPECT_EQ(TK_ERR_EXISTS, makeCollection(pDb, 1, &coll));
    EXPECT_EQ(TK_ERR_EXISTS,
              pDatabase->lFileCreate(pDb, &ix, nullptr, 1, AMB_LF_INDEX, false, true, 0));
    // The next record follows in the new block.
    ASSERT_EQ(TK_OK, makeCollection(pDb, 5000, &coll));
    EXPECT_EQ(coll.lfInfo.ui32BlkAddress, blocks[1].ui32Addr);
    EXPECT_EQ(coll.lfInfo.uiOffsetInBlk, 96u);
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
    pDb->Release();

    pDb = reopen();
    ASSERT_NE(pDb, nullptr);
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
    blocks = chain(pDb);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].at(96).ui32LfNumber, 5000u);
    EXPECT_EQ(blocks[1].at(96).ui64NextNodeId, 1u);
    std::string why;
    EXPECT_EQ(TK_OK, checkReservedTrees(pDb, &why)) << why;
    EXPECT_EQ(TK_OK, pDb->transAbort());
    pDb->Release();
    ASSERT_EQ(TK_OK, m_fx.dbSystem()->dbRemove(newPath().c_str(), nullptr, nullptr, true));
  }
}

TEST_F(LFileTest, RefusedOutsideAnUpdateTransactionOrForAnUnknownType) {
  F_Db *pDb = create();
  ASSERT_NE(pDb, nullptr);
  F_Database *pDatabase = pDb->m_pDatabase;
  LFILE lf{};
  EXPECT_EQ(DB_ERR_NO_TRANS_ACTIVE,
            pDatabase->lFileCreate(pDb, &lf, nullptr, 9, AMB_LF_INDEX, false, true, 0));
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
  EXPECT_EQ(DB_ERR_READ_TRANS_UPDATE,
            pDatabase->lFileCreate(pDb, &lf, nullptr, 9, AMB_LF_INDEX, false, true, 0));
  EXPECT_EQ(TK_OK, pDb->transAbort());
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
  EXPECT_EQ(TK_ERR_INVALID_PARM,
            pDatabase->lFileCreate(pDb, &lf, nullptr, 9, AMB_LF_INVALID, false, true, 0));
  EXPECT_EQ(
      TK_ERR_INVALID_PARM,
      pDatabase->lFileCreate(pDb, &lf, nullptr, 9, static_cast<eLFileType>(3), false, true, 0));
  EXPECT_EQ(TK_OK, pDb->transAbort());
  pDb->Release();
}

TEST_F(LFileTest, ADamagedHeaderChainIsADataError) {
  F_Db *pDb = create();
  ASSERT_NE(pDb, nullptr);
  F_Database *pDatabase = pDb->m_pDatabase;
  F_COLLECTION coll;
  LFILE lf{};
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
  const TKUINT32 ui32First = pDatabase->m_uncommittedDbHdr.ui32FirstLFBlkAddr;
  const TKUINT32 ui32Root = chain(pDb)[0].recs[0].ui32RootBlkAddr;
  // A chain that comes back to itself, directly and through a second block.
  changeFirstBlock(pDb, [&](AmbBlockHdrTag *p) { p->ui32NextBlkInChain = ui32First; });
  EXPECT_EQ(TK_ERR_DATA_ERROR, makeCollection(pDb, 10, &coll));
  // A block of another type in the chain.
  changeFirstBlock(pDb, [&](AmbBlockHdrTag *p) { p->ui32NextBlkInChain = ui32Root; });
  EXPECT_EQ(TK_ERR_DATA_ERROR, makeCollection(pDb, 10, &coll));
  // No first block at all.
  pDatabase->m_uncommittedDbHdr.ui32FirstLFBlkAddr = 0;
  EXPECT_EQ(TK_ERR_DATA_ERROR, makeCollection(pDb, 10, &coll));
  EXPECT_EQ(TK_OK, pDb->transAbort());

  // Make the chain two blocks long, then loop the second back to the first.
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
  for (TKUINT ui = 1; ui <= 59; ui++) {
    ASSERT_EQ(TK_OK, makeCollection(pDb, ui, &coll));
  }
  ASSERT_EQ(chain(pDb).size(), 2u);
  F_CachedBlock *pSCache = nullptr;
  ASSERT_EQ(TK_OK,
            pDatabase->getBlock(pDb, nullptr, coll.lfInfo.ui32BlkAddress, nullptr, &pSCache));
  ASSERT_EQ(TK_OK, pDatabase->logPhysBlk(pDb, &pSCache));
  reinterpret_cast<AmbBlockHdrTag *>(pSCache->getBlockPtr())->ui32NextBlkInChain = ui32First;
  ScaReleaseCache(pSCache, false);
  EXPECT_EQ(TK_ERR_DATA_ERROR,
            pDatabase->lFileCreate(pDb, &lf, nullptr, 77, AMB_LF_INDEX, false, true, 0));
  EXPECT_EQ(TK_OK, pDb->transAbort());

  // A bytes-available field beyond the record area leaves no usable slot:
  // the record goes to a new block.
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
  changeFirstBlock(pDb, [](AmbBlockHdrTag *p) { p->ui16BlkBytesAvail = 0xFFFF; });
  ASSERT_EQ(TK_OK, makeCollection(pDb, 10, &coll));
  std::vector<LfhBlock> blocks = chain(pDb);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(coll.lfInfo.ui32BlkAddress, blocks[1].ui32Addr);
  EXPECT_EQ(TK_OK, pDb->transAbort());
  pDb->Release();
}

// ---- setNextNodeId ----

TEST_F(LFileTest, NextNodeIdOnlyGoesUpAndALowerValueIsStillLogged) {
  F_Db *pDb = create();
  ASSERT_NE(pDb, nullptr);
  // Without a transaction the call makes and commits its own.
  ASSERT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, 100));
  EXPECT_EQ(pDb->getTransType(), AMBX_NO_TRANS);
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
  ASSERT_NE(reservedCollection(pDb, AMBX_DATA_COLLECTION), nullptr);
  EXPECT_EQ(reservedCollection(pDb, AMBX_DATA_COLLECTION)->ui64NextNodeId, 100u);
  F_Rfl *pRfl = pDb->m_pDatabase->m_pRfl;
  const TKUINT uiBefore = pRfl->getCurrWriteOffset();
  ASSERT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, 50));
  EXPECT_GT(pRfl->getCurrWriteOffset(), uiBefore);
  EXPECT_EQ(reservedCollection(pDb, AMBX_DATA_COLLECTION)->ui64NextNodeId, 100u);
  EXPECT_FALSE(reservedCollection(pDb, AMBX_DATA_COLLECTION)->bNeedToUpdateNodes);
  ASSERT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, 101));
  EXPECT_TRUE(reservedCollection(pDb, AMBX_DATA_COLLECTION)->bNeedToUpdateNodes);
  ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  pDb->Release();

  pDb = reopen();
  ASSERT_NE(pDb, nullptr);
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
  ASSERT_NE(reservedCollection(pDb, AMBX_DATA_COLLECTION), nullptr);
  EXPECT_EQ(reservedCollection(pDb, AMBX_DATA_COLLECTION)->ui64NextNodeId, 101u);
  // A read transaction cannot change it.
  EXPECT_EQ(DB_ERR_READ_TRANS_UPDATE, pDb->setNextNodeId(AMBX_DATA_COLLECTION, 500));
  EXPECT_EQ(TK_OK, pDb->transAbort());
  pDb->Release();
}

TEST_F(LFileTest, NextNodeIdFailuresAndAborts) {
  F_Db *pDb = create();
  ASSERT_NE(pDb, nullptr);
  // An unknown collection in a transaction of its own: refused, and that
  // transaction is gone.
  EXPECT_EQ(DB_ERR_BAD_COLLECTION, pDb->setNextNodeId(5, 10));
  EXPECT_EQ(pDb->getTransType(), AMBX_NO_TRANS);

  // In the caller's transaction the failure makes it must-abort, and the
  // next call returns that status.
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
  ASSERT_EQ(TK_OK, pDb->setNextNodeId(AMBX_MAINT_COLLECTION, 40));
  EXPECT_EQ(DB_ERR_BAD_COLLECTION, pDb->setNextNodeId(5, 10));
  EXPECT_EQ(pDb->getAbortRC(), DB_ERR_BAD_COLLECTION);
  EXPECT_EQ(DB_ERR_BAD_COLLECTION, pDb->setNextNodeId(AMBX_MAINT_COLLECTION, 50));
  EXPECT_EQ(TK_OK, pDb->transAbort());
  // The abort took the raised value back.
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
  EXPECT_EQ(reservedCollection(pDb, AMBX_MAINT_COLLECTION)->ui64NextNodeId, 1u);
  EXPECT_EQ(TK_OK, pDb->transAbort());
  pDb->Release();
}

// ---- The directory's records without a dictionary behind them ----

// A directory of logical files that knows one collection and nothing else.
// Its record is shared with older readers until the transaction asks for a
// copy of its own (ownCopy); from then on lookups and walks hand out the
// copy, as the dictionary does. A test can refuse the copy, or make the copy
// lose the collection.
class OneCollectionDirectory final : public IF_LFileDirectory {
public:
  explicit OneCollectionDirectory(const F_COLLECTION &rec) : m_shared(rec), m_copy(rec) {}
  RCODE rcCopy = TK_OK;
  bool bCopyKeepsIt = true;
  TKUINT uiCopies = 0;
  bool bCopied = false;
  F_COLLECTION m_shared;
  F_COLLECTION m_copy;

  RCODE lookup(F_Dict *, bool bIndex, TKUINT uiLfNum, AMB_LFILE_ENTRY *pEntry) override {
    *pEntry = AMB_LFILE_ENTRY{};
    if (bIndex || uiLfNum != m_shared.lfInfo.uiLfNum || !known()) {
      return bIndex ? DB_ERR_BAD_INDEX : DB_ERR_BAD_COLLECTION;
    }
    fill(pEntry);
    return TK_OK;
  }
  bool next(F_Dict *, bool bIndex, TKUINT uiLfNum, AMB_LFILE_ENTRY *pEntry) override {
    *pEntry = AMB_LFILE_ENTRY{};
    if (bIndex || uiLfNum >= m_shared.lfInfo.uiLfNum || !known()) {
      return false;
    }
    fill(pEntry);
    return true;
  }
  RCODE encDefId(F_Dict *, bool, TKUINT, TKUINT *puiEncDefId) override {
    *puiEncDefId = 0;
    return TK_OK;
  }
  RCODE encDefExists(F_Dict *, TKUINT) override { return DB_ERR_BAD_ENCDEF_NUMBER; }
  RCODE name(F_StorageDb *, bool, TKUINT, char *, TKUINT *) override {
    return DB_ERR_BAD_COLLECTION;
  }
  RCODE allocKeyCompare(F_StorageDb *, IXD *, IF_ResultSetCompare **ppCompare) override {
    *ppCompare = nullptr;
    return TK_OK;
  }
  RCODE ownCopy(F_StorageDb *) override {
    uiCopies++;
    if (rcCopy != TK_OK) {
      return rcCopy;
    }
    if (!bCopied) {
      m_copy = m_shared;
      bCopied = true;
    }
    return TK_OK;
  }
  F_COLLECTION *current() { return bCopied ? &m_copy : &m_shared; }

private:
  bool known() const { return !bCopied || bCopyKeepsIt; }
  void fill(AMB_LFILE_ENTRY *pEntry) {
    pEntry->pLFile = &current()->lfInfo;
    pEntry->pCollection = current();
  }
};

// Storage asks the test's directory while one lives.
class DirectoryInPlace {
public:
  explicit DirectoryInPlace(IF_LFileDirectory *pDirectory) { minimalUpperSetDirectory(pDirectory); }
  ~DirectoryInPlace() { minimalUpperSetDirectory(nullptr); }
};

// Moves the root of the tree of pLFile (after a few entries) to a free
// block, whose address *pui32To gets.
RCODE moveRoot(F_Db *pDb, LFILE *pLFile, TKUINT32 *pui32To) {
  F_Database *pDatabase = pDb->m_pDatabase;
  F_CachedBlock *pSCache = nullptr;
  RCODE rc = pDatabase->createBlock(pDb, &pSCache);
  if (RC_BAD(rc)) {
    return rc;
  }
  *pui32To = pSCache->getBlockAddress();
  if (RC_BAD(rc = pDatabase->blockFree(pDb, pSCache)) ||
      RC_BAD(rc = pDatabase->freeAvailBlk(pDb, *pui32To))) {
    return rc;
  }
  F_Btree bt;
  if (RC_BAD(rc = bt.btOpen(pDb, pLFile, false, true))) {
    return rc;
  }
  const TKBYTE ucValue[] = {1, 2, 3};
  for (TKBYTE ucKey = 'a'; RC_OK(rc) && ucKey <= 'z'; ucKey++) {
    rc = bt.btInsertEntry(&ucKey, 1, ucValue, sizeof(ucValue), true, true);
  }
  if (RC_OK(rc)) {
    rc = bt.btMoveBlock(pLFile->ui32RootBlkAddr, *pui32To);
  }
  bt.btClose();
  return rc;
}

// A new root goes into the transaction's own copy, never into the record
// older readers share: the directory is asked for the copy first, and the
// copy's failure or its not knowing the tree fails the insert. The tree is
// opened on the directory's record, or on the caller's own record of the
// same logical file (which then follows too). The abort walks the
// directory's collections and takes the copy's root back.
TEST_F(LFileTest, ANewRootGoesIntoTheTransactionsOwnCopyOfTheDirectory) {
  F_Db *pDb = create();
  ASSERT_NE(pDb, nullptr);
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
  F_COLLECTION coll{};
  ASSERT_EQ(TK_OK, makeCollection(pDb, 5, &coll));
  ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  const TKUINT32 ui32OldRoot = coll.lfInfo.ui32RootBlkAddr;
  const struct {
    const char *pszWhat;
    bool bCallersRecord;
    RCODE rcCopy;
    bool bCopyKeepsIt;
    RCODE rcWant;
  } cases[] = {
      {"the directory's record", false, TK_OK, true, TK_OK},
      {"the caller's record", true, TK_OK, true, TK_OK},
      {"copy refused", false, TK_ERR_MEM, true, TK_ERR_MEM},
      {"copy without the tree", false, TK_OK, false, TK_ERR_DATA_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    OneCollectionDirectory dir(coll);
    dir.rcCopy = c.rcCopy;
    dir.bCopyKeepsIt = c.bCopyKeepsIt;
    LFILE mine = coll.lfInfo;
    {
      DirectoryInPlace inPlace(&dir);
      ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
      TKUINT32 ui32NewRoot = 0;
      EXPECT_EQ(c.rcWant,
                moveRoot(pDb, c.bCallersRecord ? &mine : &dir.m_shared.lfInfo, &ui32NewRoot));
      EXPECT_EQ(1u, dir.uiCopies);
      EXPECT_EQ(ui32OldRoot, dir.m_shared.lfInfo.ui32RootBlkAddr);
      if (c.rcWant == TK_OK) {
        EXPECT_EQ(ui32NewRoot, dir.m_copy.lfInfo.ui32RootBlkAddr);
        if (c.bCallersRecord) {
          EXPECT_EQ(ui32NewRoot, mine.ui32RootBlkAddr);
        }
        // The header record says so too, and the whole tree is under it.
        LFILE rec{};
        rec.ui32BlkAddress = coll.lfInfo.ui32BlkAddress;
        rec.uiOffsetInBlk = coll.lfInfo.uiOffsetInBlk;
        ASSERT_EQ(TK_OK, pDb->m_pDatabase->lFileRead(pDb, &rec, nullptr));
        EXPECT_EQ(ui32NewRoot, rec.ui32RootBlkAddr);
        F_Btree bt;
        ASSERT_EQ(TK_OK, bt.btOpen(pDb, &dir.m_copy.lfInfo, false, true));
        BTREE_ERR_STRUCT err{};
        EXPECT_EQ(TK_OK, bt.btCheck(&err));
        bt.btClose();
      }
      EXPECT_EQ(TK_OK, pDb->transAbort());
    }
    // The abort's walk put the committed root back into the copy.
    EXPECT_EQ(ui32OldRoot, dir.current()->lfInfo.ui32RootBlkAddr);
  }
  pDb->Release();
}

// The commit writes the records of the directory's collections that need it,
// found by walking the directory: a collection only the test's directory
// knows gets its raised next node id into its header record.
TEST_F(LFileTest, TheCommitWritesWhatTheDirectoryWalkFinds) {
  F_Db *pDb = create();
  ASSERT_NE(pDb, nullptr);
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
  F_COLLECTION coll{};
  ASSERT_EQ(TK_OK, makeCollection(pDb, 5, &coll));
  ASSERT_EQ(TK_OK, pDb->m_pDatabase->lFileWrite(pDb, &coll, &coll.lfInfo));
  OneCollectionDirectory dir(coll);
  {
    DirectoryInPlace inPlace(&dir);
    ASSERT_EQ(TK_OK, pDb->setNextNodeId(5, 0x777));
    EXPECT_EQ(0x777u, dir.m_shared.ui64NextNodeId);
    EXPECT_TRUE(dir.m_shared.bNeedToUpdateNodes);
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  }
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
  F_COLLECTION back{};
  back.lfInfo.ui32BlkAddress = coll.lfInfo.ui32BlkAddress;
  back.lfInfo.uiOffsetInBlk = coll.lfInfo.uiOffsetInBlk;
  ASSERT_EQ(TK_OK, pDb->m_pDatabase->lFileRead(pDb, &back.lfInfo, &back));
  EXPECT_EQ(5u, back.lfInfo.uiLfNum);
  EXPECT_EQ(0x777u, back.ui64NextNodeId);
  EXPECT_EQ(TK_OK, pDb->transAbort());
  pDb->Release();
}

// ---- The round trip of a new database ----

TEST_F(LFileTest, RoundTripThroughCloseAndReopen) {
  F_Db *pDb = create();
  ASSERT_NE(pDb, nullptr);
  AMBX_DB_HDR hdr{};
  ASSERT_EQ(TK_OK, ambGetHdrInfo(pDb->getSFileHdl(), &hdr, nullptr));
  // The create's dictionary transaction: committed with a forced
  // checkpoint, logged nowhere, no log file yet.
  EXPECT_EQ(hdr.ui64TransCommitCnt, 1u);
  EXPECT_EQ(hdr.ui64LastRflCommitID, 0u);
  EXPECT_EQ(hdr.ui32RflLastTransOffset, 0u);
  EXPECT_EQ(hdr.ui32RflLastCPFileNum, 1u);
  EXPECT_EQ(hdr.ui32RflLastCPOffset, 512u);
  EXPECT_FALSE(fileExists(m_fx.dir() + "/lf.rfl/00000001.log"));

  const struct {
    TKUINT uiColl;
    TKUINT64 ui64Id;
  } sets[] = {{AMBX_DICT_COLLECTION, 1000},
              {AMBX_DATA_COLLECTION, 2000},
              {AMBX_MAINT_COLLECTION, 3000},
              {AMBX_DATA_COLLECTION, 1500}};
  for (const auto &s : sets) {
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
    ASSERT_EQ(TK_OK, pDb->setNextNodeId(s.uiColl, s.ui64Id));
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  }
  const TKUINT64 ui64LastTrans = pDb->m_pDatabase->m_lastCommittedDbHdr.ui64CurrTransID;
  pDb->Release();

  // A clean close leaves the last checkpoint at the log's end.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    IF_FileHdl *pHdl = nullptr;
    ASSERT_EQ(TK_OK, f_getFileSysPtr()->openFile(newPath().c_str(), TK_OPEN_READ_ONLY, &pHdl));
    AMBX_DB_HDR closed{};
    ASSERT_EQ(TK_OK, ambReadAndVerifyHdrInfo(nullptr, pHdl, &closed, nullptr));
    pHdl->Release();
    EXPECT_EQ(closed.ui32RflLastCPFileNum, closed.ui32RflCurrFileNum);
    EXPECT_EQ(closed.ui32RflLastCPOffset,
              closed.ui32RflLastTransOffset ? closed.ui32RflLastTransOffset : 512u);
    EXPECT_EQ(closed.ui64CurrTransID, ui64LastTrans);

    pDb = reopen();
    ASSERT_NE(pDb, nullptr);
    // Nothing was replayed: no transaction id was used by the open.
    EXPECT_EQ(pDb->m_pDatabase->m_lastCommittedDbHdr.ui64CurrTransID, ui64LastTrans);
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
    EXPECT_EQ(reservedCollection(pDb, AMBX_DICT_COLLECTION)->ui64NextNodeId, 1000u);
    EXPECT_EQ(reservedCollection(pDb, AMBX_DATA_COLLECTION)->ui64NextNodeId, 2000u);
    EXPECT_EQ(reservedCollection(pDb, AMBX_MAINT_COLLECTION)->ui64NextNodeId, 3000u);
    std::string why;
    EXPECT_EQ(TK_OK, checkReservedTrees(pDb, &why)) << why;
    EXPECT_EQ(TK_OK, pDb->transAbort());
    pDb->Release();
  }
}

} // namespace
