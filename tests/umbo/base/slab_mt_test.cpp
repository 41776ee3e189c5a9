// Slab allocators shared by several threads: a multi-threaded buffer
// allocator and a multi-threaded multi allocator over one slab manager.
#include "umbo/umbo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

// Stresses one slab manager that serves a thread-safe buffer allocator and a thread-safe multi
// allocator, both used by four threads at once. Each thread owns 64 entries per allocator and
// randomly frees or reallocates them. An entry records its buffer's size and fill byte, and the
// contents are checked before the buffer is touched again, which reveals memory handed out twice.
// An error sets a shared flag that ends the loops, after which each thread frees what it holds.
// Once the threads are joined, the counters must be back at their starting state.
struct Buffer {
  TKBYTE *puc = nullptr;
  TKUINT uiSize = 0;
  TKBYTE ucFill = 0;
};

bool filledWith(const Buffer &b) {
  for (TKUINT i = 0; i < b.uiSize; ++i) {
    if (b.puc[i] != b.ucFill) {
      return false;
    }
  }
  return true;
}

TEST(SlabStressTest, ThreadsShareBufferAndMultiAllocators) {
  IF_SlabManager *pMgr = nullptr;
  ASSERT_EQ(AmbAllocSlabManager(&pMgr), TK_OK);
  ASSERT_EQ(pMgr->setup(4 * AMB_SLAB_SIZE), TK_OK);

  AMB_SLAB_USAGE bufUsage = {};
  AMB_SLAB_USAGE multiUsage = {};
  IF_BufferAlloc *pBuf = nullptr;
  ASSERT_EQ(AmbAllocBufferAllocator(&pBuf), TK_OK);
  ASSERT_EQ(pBuf->setup(true, pMgr, nullptr, &bufUsage, nullptr), TK_OK);
  IF_MultiAlloc *pMulti = nullptr;
  // The 0 ends the list. The sizes may come in any order, since setup sorts them.
  TKUINT sizes[] = {4256, 64, 8352, 512, 0};
  ASSERT_EQ(AmbAllocMultiAllocator(&pMulti), TK_OK);
  ASSERT_EQ(pMulti->setup(true, pMgr, nullptr, sizes, &multiUsage, nullptr), TK_OK);

  std::atomic<bool> bad{false};
  auto worker = [&](unsigned seed) {
    // The seeds are 7 to 10, so each thread's choices repeat from run to run; only the
    // interleaving differs.
    std::mt19937 rng(seed);
    std::vector<Buffer> bufs(64);   // from the buffer allocator
    std::vector<Buffer> multis(64); // from the multi allocator
    for (int iter = 0; iter < 20000 && !bad.load(); ++iter) {
      bool bMulti = rng() % 2 == 0;
      Buffer &b = bMulti ? multis[rng() % multis.size()] : bufs[rng() % bufs.size()];
      if (b.puc && !filledWith(b)) {
        bad.store(true);
      }
      // The multi allocator refuses anything above its largest size, so its requests stop at 8352.
      // One in eight buffer requests may go up to 40000 bytes, which takes some past the largest
      // cell and onto the heap.
      TKUINT uiNewSize =
          bMulti ? 1 + rng() % 8352 : 1 + (rng() % 8 == 0 ? rng() % 40000 : rng() % 3000);
      switch (rng() % 3) {
      case 0: // free
        if (bMulti) {
          pMulti->freeBuf(&b.puc);
        } else {
          pBuf->freeBuf(b.uiSize, &b.puc);
        }
        b.uiSize = 0;
        break;
      case 1: // reallocate
      // Also serves empty entries: with a null buffer and an old size of 0, the call is a plain
      // allocation.
      case 2: {
        // Has to start false: a reallocation within one cell class leaves the flag untouched, and
        // such a buffer is not on the heap.
        bool bHeap = false;
        RCODE rc = bMulti
                       ? pMulti->reallocBuf(nullptr, uiNewSize, &b.puc)
                       : pBuf->reallocBuf(nullptr, b.uiSize, uiNewSize, nullptr, 0, &b.puc, &bHeap);
        if (rc != TK_OK || (!bMulti && bHeap != (uiNewSize > AMB_MAX_BUFFER_CELL_SIZE))) {
          bad.store(true);
          break;
        }
        b.uiSize = uiNewSize;
        b.ucFill = static_cast<TKBYTE>(rng());
        memset(b.puc, b.ucFill, b.uiSize);
        break;
      }
      }
      // Runs in each thread while the others go on working. The entries hold raw addresses and no
      // relocator is given, so live buffers have to stay where they are.
      if (iter % 5000 == 0) {
        pBuf->defragmentMemory();
        pMulti->defragmentMemory();
      }
    }
    for (Buffer &b : bufs) {
      pBuf->freeBuf(b.uiSize, &b.puc);
    }
    for (Buffer &b : multis) {
      pMulti->freeBuf(&b.puc);
    }
  };

  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 4; ++i) {
    threads.emplace_back(worker, i + 7);
  }
  for (auto &t : threads) {
    t.join();
  }

  EXPECT_FALSE(bad.load());
  EXPECT_EQ(bufUsage.ui64AllocatedCells, 0u);
  EXPECT_EQ(bufUsage.ui64Slabs, 0u);
  EXPECT_EQ(multiUsage.ui64AllocatedCells, 0u);
  EXPECT_EQ(multiUsage.ui64Slabs, 0u);
  // Only the preallocated slabs are left, all of them free.
  EXPECT_EQ(pMgr->getTotalSlabs(), pMgr->availSlabs());
  EXPECT_EQ(pMgr->availSlabs(), 4u);
  pBuf->Release();
  pMulti->Release();
  // Checked only after both allocators are released, because the multi allocator's own size list
  // and allocator array count in this total until then.
  EXPECT_EQ(pMgr->totalBytesAllocated(), 4 * AMB_SLAB_SIZE);
  pMgr->Release();
}

} // namespace
