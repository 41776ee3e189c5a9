// The toolkit's in-memory block manager.
#include <gtest/gtest.h>

#include "umbo/umbo.h"

namespace {

// Each test gets a fresh manager of 512-byte blocks, so addresses start at 1 again in each of
// them. A test that releases the manager itself must set m_pMgr to null, or TearDown would release
// it a second time.
class BlockMgrTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, AmbAllocBlockMgr(512, &m_pMgr)); }
  // Runs even when the ASSERT in SetUp failed, hence the null test.
  void TearDown() override {
    if (m_pMgr) {
      m_pMgr->Release();
    }
  }
  IF_BlockMgr *m_pMgr = nullptr;
};

// 1025 blocks are the fewest that hold two addresses equal modulo 1024: 1 and 1025. Both must be
// found afterwards as separate blocks.
TEST_F(BlockMgrTest, AddressesCountFromOneAndShareBucketsModulo1024) {
  EXPECT_EQ(512u, m_pMgr->getBlockSize());
  for (TKUINT32 ui32Want = 1; ui32Want <= 1025; ui32Want++) {
    IF_Block *pBlock = nullptr;
    TKBYTE *pucBlk = nullptr;
    TKUINT32 ui32Addr = 0;
    ASSERT_EQ(TK_OK, m_pMgr->createBlock(&pBlock, &pucBlk, &ui32Addr));
    ASSERT_EQ(ui32Want, ui32Addr);
    EXPECT_EQ(0, pucBlk[30]);
    // A mark to find the block by.
    pucBlk[0] = static_cast<TKBYTE>(ui32Addr);
    // The high byte is what tells the blocks read back below apart, as their low bytes are all 1:
    // address 1 gives 0x00 here, 513 (0x201) gives 0x02 and 1025 (0x401) gives 0x04.
    pucBlk[511] = static_cast<TKBYTE>(ui32Addr >> 8);
    // Gives up only the caller's reference; the manager keeps its own, so getBlock can still
    // return the block with its bytes.
    pBlock->Release();
  }
  for (TKUINT32 ui32Addr : {1u, 1025u, 513u}) {
    IF_Block *pBlock = nullptr;
    TKBYTE *pucBlk = nullptr;
    ASSERT_EQ(TK_OK, m_pMgr->getBlock(ui32Addr, &pBlock, &pucBlk)) << ui32Addr;
    EXPECT_EQ(static_cast<TKBYTE>(ui32Addr), pucBlk[0]);
    EXPECT_EQ(static_cast<TKBYTE>(ui32Addr >> 8), pucBlk[511]);
    pBlock->Release();
  }
}

TEST_F(BlockMgrTest, UnknownAddressesAreNotFoundAndLeaveTheOutputs) {
  // Made-up pointers that are compared but never followed: they show that a failed getBlock writes
  // neither output, not even null.
  IF_Block *pBlock = reinterpret_cast<IF_Block *>(0x10);
  TKBYTE *pucBlk = reinterpret_cast<TKBYTE *>(0x20);
  // Address 0 is never handed out, and address 1 does not exist before the first createBlock.
  EXPECT_EQ(TK_ERR_NOT_FOUND, m_pMgr->getBlock(0, &pBlock, &pucBlk));
  EXPECT_EQ(TK_ERR_NOT_FOUND, m_pMgr->getBlock(1, &pBlock, &pucBlk));
  EXPECT_EQ(reinterpret_cast<IF_Block *>(0x10), pBlock);
  EXPECT_EQ(reinterpret_cast<TKBYTE *>(0x20), pucBlk);
}

TEST_F(BlockMgrTest, FreeingNullsTheCallersPointersAndKeepsTheBlockFindable) {
  IF_Block *pBlock = nullptr;
  TKBYTE *pucBlk = nullptr;
  TKUINT32 ui32Addr = 0;
  ASSERT_EQ(TK_OK, m_pMgr->createBlock(&pBlock, &pucBlk, &ui32Addr));
  memset(pucBlk, 0x3C, 512);
  // One reference belongs to the caller and one to the manager.
  EXPECT_EQ(2, pBlock->getRefCount());
  ASSERT_EQ(TK_OK, m_pMgr->prepareForUpdate(&pBlock, &pucBlk));
  // A plain copy that takes no reference. It stays usable after freeBlock because the manager's
  // reference keeps the block alive.
  IF_Block *pSame = pBlock;
  ASSERT_EQ(TK_OK, m_pMgr->freeBlock(&pBlock, &pucBlk));
  EXPECT_EQ(nullptr, pBlock);
  EXPECT_EQ(nullptr, pucBlk);
  // freeBlock gave back the caller's reference only, so the count falls from 2 to 1.
  EXPECT_EQ(1, pSame->getRefCount());
  ASSERT_EQ(TK_OK, m_pMgr->getBlock(ui32Addr, &pBlock, &pucBlk));
  EXPECT_EQ(pSame, pBlock);
  EXPECT_EQ(0x3C, pucBlk[0]);
  EXPECT_EQ(0x3C, pucBlk[511]);
  pBlock->Release();
  // Addresses are never handed out again.
  TKUINT32 ui32Next = 0;
  ASSERT_EQ(TK_OK, m_pMgr->createBlock(&pBlock, &pucBlk, &ui32Next));
  EXPECT_EQ(ui32Addr + 1, ui32Next);
  pBlock->Release();
}

TEST_F(BlockMgrTest, AHeldBlockOutlivesItsManager) {
  IF_Block *pBlock = nullptr;
  TKBYTE *pucBlk = nullptr;
  TKUINT32 ui32Addr = 0;
  ASSERT_EQ(TK_OK, m_pMgr->createBlock(&pBlock, &pucBlk, &ui32Addr));
  memset(pucBlk, 0x77, 512);
  // Drops the manager's reference to the block, so the count falls from 2 to 1 and the test
  // becomes the sole owner. The last Release must therefore come after the reads.
  m_pMgr->Release();
  m_pMgr = nullptr;
  EXPECT_EQ(1, pBlock->getRefCount());
  EXPECT_EQ(0x77, pucBlk[0]);
  EXPECT_EQ(0x77, pucBlk[511]);
  pBlock->Release();
}

// Every allocation createBlock makes fails once in turn: each failure is
// TK_ERR_MEM with nothing made (the next block still gets the next
// address, and nothing leaks).
TEST_F(BlockMgrTest, AllocationFailureAtEachStepOfCreateMakesNothing) {
  IF_Block *pBlock = nullptr;
  TKBYTE *pucBlk = nullptr;
  TKUINT32 ui32Addr = 0;
  // With step 0 the call still succeeds and the allocations are merely counted; the count then
  // sets how many steps the loop has to fail.
  f_allocFailureSet(0, false);
  ASSERT_EQ(TK_OK, m_pMgr->createBlock(&pBlock, &pucBlk, &ui32Addr));
  TKUINT64 ui64Steps = f_allocFailureCount();
  f_allocFailureClear();
  pBlock->Release();
  ASSERT_EQ(1u, ui32Addr);
  ASSERT_GE(ui64Steps, 2u);
  for (TKUINT64 ui64Step = 1; ui64Step <= ui64Steps; ui64Step++) {
    pBlock = nullptr;
    pucBlk = nullptr;
    TKUINT32 ui32Out = 0;
    f_allocFailureSet(ui64Step, false);
    RCODE rc = m_pMgr->createBlock(&pBlock, &pucBlk, &ui32Out);
    // Cleared before the checks, so that the injected failure covers the createBlock call alone.
    f_allocFailureClear();
    EXPECT_EQ(TK_ERR_MEM, rc) << "step " << ui64Step;
    EXPECT_EQ(nullptr, pBlock);
    EXPECT_EQ(0u, ui32Out);
    // Address 2 is the one the failed call would have used; a half-made block would turn up here.
    EXPECT_EQ(TK_ERR_NOT_FOUND, m_pMgr->getBlock(2, &pBlock, &pucBlk));
  }
  // Address 2 is still free after all the failed attempts, so a failure uses up no address.
  ASSERT_EQ(TK_OK, m_pMgr->createBlock(&pBlock, &pucBlk, &ui32Addr));
  EXPECT_EQ(2u, ui32Addr);
  pBlock->Release();
}

TEST(BlockMgrSetupTest, AllocationFailuresAndTinyBlocksMakeNoManager) {
  IF_BlockMgr *pMgr = nullptr;
  for (TKUINT64 ui64Step = 1; ui64Step <= 2; ui64Step++) {
    f_allocFailureSet(ui64Step, false);
    RCODE rc = AmbAllocBlockMgr(4096, &pMgr);
    f_allocFailureClear();
    EXPECT_EQ(TK_ERR_MEM, rc) << "step " << ui64Step;
    EXPECT_EQ(nullptr, pMgr);
  }
  // A manager defines byte 30 of its blocks: a smaller block is refused.
  EXPECT_EQ(TK_ERR_INVALID_PARM, AmbAllocBlockMgr(31, &pMgr));
  EXPECT_EQ(nullptr, pMgr);
  // The failed calls before left pMgr null, and 32 bytes is accepted right above the refused 31.
  ASSERT_EQ(TK_OK, AmbAllocBlockMgr(32, &pMgr));
  pMgr->Release();
}

} // namespace
