// Slab manager, fixed, buffer and multi allocators.
#include "support/seams.h"
#include "umbo/umbo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unistd.h>
#include <vector>

namespace {

using umbo_test::ScopedAllocFailure;

// Tests the slab manager and the three allocators built on it, from the bottom up: slab counts and
// the free list, cells of one size, buffers served from size classes or the heap, and buffers
// served from a caller's list of sizes. The fixtures pair a manager with an allocator, and the
// tests follow the usage counters that the allocator updates. ScopedAllocFailure makes chosen
// allocations fail, so the state after an error can be compared with the state before.
// RecordingRelocator knows live cells by id, which lets the defragmentation tests find a cell
// again at its new address.
const TKUINT kSlab = AMB_SLAB_SIZE;

// Asked of the system at run time, since slabs have to start on a page boundary and the page size
// differs between machines.
TKUINT pageSize() {
  return static_cast<TKUINT>(sysconf(_SC_PAGESIZE));
}

// As numbers, addresses can be compared, subtracted and tested for alignment even when they belong
// to unrelated blocks.
TKUINT addr(const void *pv) {
  return reinterpret_cast<TKUINT>(pv);
}

// Fills a buffer with a pattern that depends on its id.
void fillPattern(void *pv, TKUINT uiSize, TKUINT id) {
  TKBYTE *puc = static_cast<TKBYTE *>(pv);
  for (TKUINT i = 0; i < uiSize; ++i) {
    // id * 31 alone repeats every 256 ids in a byte; adding id >> 8 keeps cells such as 0 and 256
    // apart.
    puc[i] = static_cast<TKBYTE>(id * 31 + i * 7 + (id >> 8));
  }
}

// Has to use the same formula as fillPattern. No byte depends on the total size, so a smaller
// uiSize checks the front part of a buffer, as is needed after it has shrunk.
bool hasPattern(const void *pv, TKUINT uiSize, TKUINT id) {
  const TKBYTE *puc = static_cast<const TKBYTE *>(pv);
  for (TKUINT i = 0; i < uiSize; ++i) {
    if (puc[i] != static_cast<TKBYTE>(id * 31 + i * 7 + (id >> 8))) {
      return false;
    }
  }
  return true;
}

// A slab manager made and set up for a test.
class SlabMgrHolder {
public:
  // uiPrealloc is a number of bytes, not of slabs. The checks are EXPECT because a fatal ASSERT
  // cannot be used in a constructor.
  explicit SlabMgrHolder(TKUINT uiPrealloc = 0) {
    EXPECT_EQ(AmbAllocSlabManager(&m_p), TK_OK);
    EXPECT_EQ(m_p->setup(uiPrealloc), TK_OK);
  }
  ~SlabMgrHolder() {
    // The allocators must have given back their references by now; a higher count means that one
    // still holds the manager.
    EXPECT_EQ(m_p->getRefCount(), 1);
    m_p->Release();
  }
  SlabMgrHolder(const SlabMgrHolder &) = delete;
  SlabMgrHolder &operator=(const SlabMgrHolder &) = delete;
  IF_SlabManager *operator->() { return m_p; }
  IF_SlabManager *get() { return m_p; }

private:
  IF_SlabManager *m_p = nullptr;
};

// Remembers where every live cell is and what it holds; refuses to move
// the cells it is told to pin.
class RecordingRelocator : public IF_Relocator {
public:
  // Only moves the id to the new address and copies no data, so contents that are intact after a
  // move were copied by the allocator. An address missing from m_ids is counted in m_unknown, for
  // the test to check.
  void relocate(void *pvOld, void *pvNew) override {
    auto it = m_ids.find(pvOld);
    if (it == m_ids.end()) {
      m_unknown++;
      return;
    }
    TKUINT id = it->second;
    m_ids.erase(it);
    m_ids[pvNew] = id;
    m_moves[id]++;
    m_relocations++;
  }
  // Also refuses cells that are not registered, so a cell the test does not follow is never
  // cleared for a move.
  bool canRelocate(void *pvAlloc) override {
    auto it = m_ids.find(pvAlloc);
    return it != m_ids.end() && !m_pinned.count(it->second);
  }

  std::map<void *, TKUINT> m_ids; // cell -> id
  std::set<TKUINT> m_pinned;
  std::map<TKUINT, int> m_moves;
  int m_relocations = 0;
  int m_unknown = 0;
};

// ---------------------------------------------------------------------------
// Slab manager
// ---------------------------------------------------------------------------

TEST(SlabManagerTest, WithoutPreallocationSlabsGoBackToTheSystem) {
  SlabMgrHolder mgr;
  EXPECT_EQ(mgr->getSlabSize(), kSlab);
  std::vector<void *> slabs(3);
  for (void *&pv : slabs) {
    ASSERT_EQ(mgr->allocSlab(&pv), TK_OK);
    EXPECT_EQ(addr(pv) % pageSize(), 0u);
    // Writes the whole slab, which shows that all of its bytes are usable.
    memset(pv, 0xA5, kSlab);
  }
  EXPECT_EQ(mgr->getTotalSlabs(), 3u);
  EXPECT_EQ(mgr->availSlabs(), 0u);
  EXPECT_EQ(mgr->totalBytesAllocated(), 3 * kSlab);
  EXPECT_EQ(mgr->getTotalSlabBytesAllocated(), 3 * kSlab);
  for (void *&pv : slabs) {
    mgr->freeSlab(&pv);
    EXPECT_EQ(pv, nullptr);
  }
  EXPECT_EQ(mgr->getTotalSlabs(), 0u);
  EXPECT_EQ(mgr->availSlabs(), 0u);
  EXPECT_EQ(mgr->totalBytesAllocated(), 0u);
}

TEST(SlabManagerTest, PreallocationKeepsThatManyFreeSlabs) {
  SlabMgrHolder mgr;
  TKUINT uiHeld = 0;
  ASSERT_EQ(mgr->resize(10 * kSlab, true, &uiHeld), TK_OK);
  EXPECT_EQ(uiHeld, 10 * kSlab);
  EXPECT_EQ(mgr->getTotalSlabs(), 10u);
  EXPECT_EQ(mgr->availSlabs(), 10u);

  // Two more than are preallocated, so two have to come from the system and must go back there
  // when all are freed.
  std::vector<void *> slabs(12);
  for (void *&pv : slabs) {
    ASSERT_EQ(mgr->allocSlab(&pv), TK_OK);
  }
  // Preallocated slabs are zero-filled.
  const TKBYTE *puc = static_cast<const TKBYTE *>(slabs[0]);
  // Leaves out the first 16 bytes, so zeros are required only from there on.
  EXPECT_TRUE(std::all_of(puc + 16, puc + kSlab, [](TKBYTE b) { return b == 0; }));
  EXPECT_EQ(mgr->getTotalSlabs(), 12u);
  EXPECT_EQ(mgr->availSlabs(), 0u);
  for (void *&pv : slabs) {
    mgr->freeSlab(&pv);
  }
  EXPECT_EQ(mgr->getTotalSlabs(), 10u);
  EXPECT_EQ(mgr->availSlabs(), 10u);
  EXPECT_EQ(mgr->totalBytesAllocated(), 10 * kSlab);

  // Whole slabs only: one byte more is one slab more.
  ASSERT_EQ(mgr->resize(10 * kSlab + 1, true, &uiHeld), TK_OK);
  EXPECT_EQ(uiHeld, 11 * kSlab);
  ASSERT_EQ(mgr->resize(0, false, &uiHeld), TK_OK);
  EXPECT_EQ(uiHeld, 0u);
  EXPECT_EQ(mgr->getTotalSlabs(), 0u);
  EXPECT_EQ(mgr->totalBytesAllocated(), 0u);
}

// Freed slabs stay on the free list while the manager holds no more than
// the reserve (or the preallocation, when that is larger); beyond it they
// go back to the system.
TEST(SlabManagerTest, TheFreeReserveKeepsFreedSlabsUpToItsCount) {
  // In {3, 5, 6, 5} three slabs are preallocated and three more fetched; freeing brings the six
  // down to the larger count, 5. {5, 3, 6, 5} shows the preallocation winning over a smaller
  // reserve. In {0, 4, 2, 2} just two slabs ever exist, so the reserve is an upper limit and is
  // not filled up by itself.
  const struct {
    TKUINT uiPrealloc; // slabs
    TKUINT uiReserve;
    TKUINT uiUsed;
    TKUINT uiKept; // after all are freed
  } cases[] = {{0, 2, 4, 2}, {0, 4, 2, 2}, {0, 0, 3, 0}, {3, 5, 6, 5}, {5, 3, 6, 5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.uiPrealloc << " " << c.uiReserve << " " << c.uiUsed);
    SlabMgrHolder mgr;
    if (c.uiPrealloc) {
      ASSERT_EQ(mgr->resize(c.uiPrealloc * kSlab, true, nullptr), TK_OK);
    }
    mgr->setFreeReserve(c.uiReserve);
    std::vector<void *> slabs(c.uiUsed);
    for (void *&pv : slabs) {
      ASSERT_EQ(mgr->allocSlab(&pv), TK_OK);
      memset(pv, 0xA5, kSlab);
    }
    for (void *&pv : slabs) {
      mgr->freeSlab(&pv);
    }
    EXPECT_EQ(mgr->getTotalSlabs(), c.uiKept);
    EXPECT_EQ(mgr->availSlabs(), c.uiKept);
    EXPECT_EQ(mgr->totalBytesAllocated(), c.uiKept * kSlab);
    // The kept slabs are handed out again before the system is asked.
    std::vector<void *> again(c.uiKept);
    for (void *&pv : again) {
      ASSERT_EQ(mgr->allocSlab(&pv), TK_OK);
    }
    EXPECT_EQ(mgr->getTotalSlabs(), c.uiKept);
    EXPECT_EQ(mgr->availSlabs(), 0u);
    for (void *&pv : again) {
      mgr->freeSlab(&pv);
    }
    // Without a reserve a resize to nothing gives the kept ones back.
    mgr->setFreeReserve(0);
    ASSERT_EQ(mgr->resize(0, false, nullptr), TK_OK);
    EXPECT_EQ(mgr->getTotalSlabs(), 0u);
  }
}

TEST(SlabManagerTest, SetupPreallocates) {
  // 100 bytes short of three slabs still rounds up to three.
  SlabMgrHolder mgr(3 * kSlab - 100);
  EXPECT_EQ(mgr->getTotalSlabs(), 3u);
  EXPECT_EQ(mgr->availSlabs(), 3u);
}

TEST(SlabManagerTest, ShrinkingReleasesOnlyFreeSlabsHighestFirst) {
  SlabMgrHolder mgr;
  ASSERT_EQ(mgr->resize(6 * kSlab, true, nullptr), TK_OK);
  std::vector<void *> slabs(6);
  for (void *&pv : slabs) {
    ASSERT_EQ(mgr->allocSlab(&pv), TK_OK);
  }
  std::vector<void *> sorted = slabs;
  std::sort(sorted.begin(), sorted.end(), [](void *a, void *b) { return addr(a) < addr(b); });
  // Free them in an order that is not the address order.
  for (size_t i : {3u, 0u, 5u, 1u, 4u, 2u}) {
    mgr->freeSlab(&slabs[i]);
  }
  TKUINT uiHeld = 0;
  // The free list was built in the order 3, 0, 5, 1, 4, 2, so the shrink has to sort it by address
  // before it can tell which slabs are the highest.
  ASSERT_EQ(mgr->resize(3 * kSlab, false, &uiHeld), TK_OK);
  EXPECT_EQ(uiHeld, 3 * kSlab);
  EXPECT_EQ(mgr->availSlabs(), 3u);
  // The three lowest are left, handed out lowest first.
  for (size_t i = 0; i < 3; ++i) {
    void *pv = nullptr;
    ASSERT_EQ(mgr->allocSlab(&pv), TK_OK);
    EXPECT_EQ(pv, sorted[i]);
    slabs[i] = pv;
  }

  // With slabs in use, resize(0) releases only the free ones; without a
  // preallocation, the slabs in use go back to the system when freed.
  void *pvExtra = nullptr;
  ASSERT_EQ(mgr->allocSlab(&pvExtra), TK_OK);
  mgr->freeSlab(&pvExtra);
  ASSERT_EQ(mgr->resize(0, false, &uiHeld), TK_OK);
  // The figure returned is what the manager really holds, three slabs in use, and not the 0 that
  // was asked for.
  EXPECT_EQ(uiHeld, 3 * kSlab);
  EXPECT_EQ(mgr->getTotalSlabs(), 3u);
  EXPECT_EQ(mgr->availSlabs(), 0u);
  mgr->freeSlab(&slabs[0]);
  EXPECT_EQ(mgr->getTotalSlabs(), 2u);
  mgr->freeSlab(&slabs[1]);
  mgr->freeSlab(&slabs[2]);
  EXPECT_EQ(mgr->getTotalSlabs(), 0u);
  EXPECT_EQ(mgr->totalBytesAllocated(), 0u);
}

TEST(SlabManagerTest, AllocationFailuresLeaveTheCountsUnchanged) {
  SlabMgrHolder mgr;
  void *pvInUse = nullptr;
  ASSERT_EQ(mgr->allocSlab(&pvInUse), TK_OK);
  {
    ScopedAllocFailure fail(ScopedAllocFailure::kAll);
    // An arbitrary non-null value, never dereferenced, that shows whether the failed call wrote to
    // the pointer.
    void *pv = reinterpret_cast<void *>(1);
    EXPECT_EQ(mgr->allocSlab(&pv), TK_ERR_MEM);
    EXPECT_EQ(pv, reinterpret_cast<void *>(1));
  }
  EXPECT_EQ(mgr->getTotalSlabs(), 1u);
  EXPECT_EQ(mgr->availSlabs(), 0u);
  EXPECT_EQ(mgr->totalBytesAllocated(), kSlab);

  // A preallocation that runs out releases every free slab it had made.
  {
    ScopedAllocFailure fail(3);
    EXPECT_EQ(mgr->resize(6 * kSlab, true, nullptr), TK_ERR_MEM);
  }
  EXPECT_EQ(mgr->getTotalSlabs(), 1u);
  EXPECT_EQ(mgr->availSlabs(), 0u);
  EXPECT_EQ(mgr->totalBytesAllocated(), kSlab);
  mgr->freeSlab(&pvInUse);
}

TEST(SlabManagerTest, AFailedSortReleasesEveryFreeSlab) {
  SlabMgrHolder mgr;
  // More free slabs than the sort's stack array holds.
  ASSERT_EQ(mgr->resize(300 * kSlab, true, nullptr), TK_OK);
  void *pvInUse = nullptr;
  ASSERT_EQ(mgr->allocSlab(&pvInUse), TK_OK);
  {
    ScopedAllocFailure fail(ScopedAllocFailure::kAll);
    // One slab is in use, so 299 are free. Without memory to sort them the manager cannot pick the
    // highest and gives up the whole free list; only the slab in use remains.
    EXPECT_EQ(mgr->resize(100 * kSlab, false, nullptr), TK_ERR_MEM);
  }
  EXPECT_EQ(mgr->availSlabs(), 0u);
  EXPECT_EQ(mgr->getTotalSlabs(), 1u);
  // The same shrink with memory for the sort keeps the lowest slabs.
  mgr->freeSlab(&pvInUse);
  ASSERT_EQ(mgr->resize(300 * kSlab, true, nullptr), TK_OK);
  ASSERT_EQ(mgr->resize(100 * kSlab, false, nullptr), TK_OK);
  EXPECT_EQ(mgr->availSlabs(), 100u);
}

TEST(SlabManagerTest, SetupFailureIsReturned) {
  IF_SlabManager *pMgr = nullptr;
  ASSERT_EQ(AmbAllocSlabManager(&pMgr), TK_OK);
  {
    // The failure comes partway through, so whatever setup had preallocated has to be released
    // again: both counts below must read 0.
    ScopedAllocFailure fail(2);
    EXPECT_EQ(pMgr->setup(4 * kSlab), TK_ERR_MEM);
  }
  EXPECT_EQ(pMgr->availSlabs(), 0u);
  EXPECT_EQ(pMgr->getTotalSlabs(), 0u);
  pMgr->Release();
}

TEST(SlabManagerTest, BytesAllocatedCountsOtherMemory) {
  SlabMgrHolder mgr;
  // Memory other than slabs is reported to the manager through this call. It enters the overall
  // total but must stay out of the slab figure checked below.
  mgr->incrementTotalBytesAllocated(1000);
  mgr->incrementTotalBytesAllocated(24);
  EXPECT_EQ(mgr->totalBytesAllocated(), 1024u);
  mgr->decrementTotalBytesAllocated(1000);
  EXPECT_EQ(mgr->totalBytesAllocated(), 24u);
  EXPECT_EQ(mgr->getTotalSlabBytesAllocated(), 0u);
  mgr->decrementTotalBytesAllocated(24);
}

TEST(SlabCreatorsTest, OutOfMemory) {
  ScopedAllocFailure fail(ScopedAllocFailure::kAll);
  // Starts non-null to show that a creator that fails sets the pointer to null, whereas a failing
  // allocSlab leaves it alone.
  IF_SlabManager *pMgr = reinterpret_cast<IF_SlabManager *>(1);
  EXPECT_EQ(AmbAllocSlabManager(&pMgr), TK_ERR_MEM);
  EXPECT_EQ(pMgr, nullptr);
  IF_FixedAlloc *pFixed = reinterpret_cast<IF_FixedAlloc *>(1);
  EXPECT_EQ(AmbAllocFixedAllocator(&pFixed), TK_ERR_MEM);
  EXPECT_EQ(pFixed, nullptr);
  IF_BufferAlloc *pBuf = reinterpret_cast<IF_BufferAlloc *>(1);
  EXPECT_EQ(AmbAllocBufferAllocator(&pBuf), TK_ERR_MEM);
  EXPECT_EQ(pBuf, nullptr);
  IF_MultiAlloc *pMulti = reinterpret_cast<IF_MultiAlloc *>(1);
  EXPECT_EQ(AmbAllocMultiAllocator(&pMulti), TK_ERR_MEM);
  EXPECT_EQ(pMulti, nullptr);
}

// ---------------------------------------------------------------------------
// Fixed allocator
// ---------------------------------------------------------------------------

class FixedAllocTest : public testing::Test {
protected:
  // m_pFixed stays null in tests that make their own allocators. The relocator is checked after
  // the release, when neither the allocator nor a cell may still hold a reference to it.
  void TearDown() override {
    if (m_pFixed) {
      m_pFixed->Release();
    }
    EXPECT_EQ(m_reloc.getRefCount(), 1);
  }
  // A failed ASSERT in here ends only this helper; the calling test goes on.
  void make(TKUINT uiCellSize, bool bDefaultRelocator) {
    ASSERT_EQ(AmbAllocFixedAllocator(&m_pFixed), TK_OK);
    ASSERT_EQ(m_pFixed->setup(false, m_mgr.get(), bDefaultRelocator ? &m_reloc : nullptr,
                              uiCellSize, &m_usage, &m_ui64Bytes),
              TK_OK);
  }

  // Declared first and so destroyed last. TearDown has released the allocator by then, as the
  // reference check in the holder's destructor requires.
  SlabMgrHolder m_mgr;
  RecordingRelocator m_reloc;
  IF_FixedAlloc *m_pFixed = nullptr;
  // The allocator keeps the addresses of these two counters and updates them as it works, so they
  // have to outlive it.
  AMB_SLAB_USAGE m_usage = {};
  TKUINT64 m_ui64Bytes = 0;
};

// One row of the layout arithmetic. A cell size is rounded up to a multiple of 8, and what the
// slab header leaves is divided by the rounded size plus the cell header. For 100 with a default
// relocator: 104 + 8 = 112, and 65480 / 112 gives 584 whole cells.
struct CellsPerSlabCase {
  TKUINT uiCellSize;
  bool bDefaultRelocator;
  TKUINT uiRounded;
  // Bytes in front of each cell: 8 when the allocator has a default relocator, 16 when each cell
  // brings its own.
  TKUINT uiHeader;
  TKUINT uiCellsPerSlab;
};

TEST_F(FixedAllocTest, CellsPerSlabFollowTheLayout) {
  const CellsPerSlabCase cases[] = {
      {384, true, 384, 8, 167},     // (65536 - 56) / 392
      {21796, false, 21800, 16, 3}, // (65536 - 56) / 21816
      {1, false, 8, 16, 2728},
      {100, true, 104, 8, 584},
  };
  for (const CellsPerSlabCase &c : cases) {
    SCOPED_TRACE(c.uiCellSize);
    AMB_SLAB_USAGE usage = {};
    IF_FixedAlloc *pFixed = nullptr;
    ASSERT_EQ(AmbAllocFixedAllocator(&pFixed), TK_OK);
    ASSERT_EQ(pFixed->setup(false, m_mgr.get(), c.bDefaultRelocator ? &m_reloc : nullptr,
                            c.uiCellSize, &usage, nullptr),
              TK_OK);
    EXPECT_EQ(pFixed->getCellSize(), c.uiRounded);
    std::vector<void *> cells;
    for (TKUINT i = 0; i < c.uiCellsPerSlab; ++i) {
      cells.push_back(pFixed->allocCell(&m_reloc, nullptr, 0));
      ASSERT_NE(cells.back(), nullptr);
    }
    EXPECT_EQ(usage.ui64Slabs, 1u);
    // The first cell follows the slab header and its own cell header; the
    // cells lie back to back.
    EXPECT_EQ((addr(cells[0]) - c.uiHeader - AMB_SLAB_HDR_SIZE) % pageSize(), 0u);
    EXPECT_EQ(addr(cells[1]) - addr(cells[0]), c.uiRounded + c.uiHeader);
    // One cell more than calculated must open a second slab. With the check for a single slab
    // above, this pins the count from both sides.
    cells.push_back(pFixed->allocCell(&m_reloc, nullptr, 0));
    EXPECT_EQ(usage.ui64Slabs, 2u);
    EXPECT_EQ(usage.ui64AllocatedCells, c.uiCellsPerSlab + 1);
    for (void *pv : cells) {
      pFixed->freeCell(pv);
    }
    EXPECT_EQ(usage.ui64Slabs, 0u);
    EXPECT_EQ(usage.ui64AllocatedCells, 0u);
    pFixed->Release();
  }
  EXPECT_EQ(m_mgr->getTotalSlabs(), 0u);
}

TEST_F(FixedAllocTest, CountersFollowEveryStepAndTheLastFreeReturnsTheSlab) {
  make(384, true);
  // The length 4 includes the terminator, so the cell can be read back as a C string.
  void *pvA = m_pFixed->allocCell(nullptr, "abc", 4);
  ASSERT_NE(pvA, nullptr);
  EXPECT_STREQ(static_cast<char *>(pvA), "abc");
  EXPECT_EQ(m_usage.ui64Slabs, 1u);
  EXPECT_EQ(m_usage.ui64AllocatedCells, 1u);
  // The bytes are counted through the separate pointer given to setup, so this field of the usage
  // stays at 0.
  EXPECT_EQ(m_usage.ui64SlabBytes, 0u);
  EXPECT_EQ(m_ui64Bytes, kSlab);
  EXPECT_EQ(m_mgr->getTotalSlabs(), 1u);

  // This overload runs a callback on the new cell and passes it the cell size, 384, so byte 383 is
  // the last one it sets.
  void *pvB =
      m_pFixed->allocCell(nullptr, [](void *pv, TKUINT uiSize) { memset(pv, 0x5A, uiSize); });
  ASSERT_NE(pvB, nullptr);
  EXPECT_EQ(static_cast<TKBYTE *>(pvB)[383], 0x5A);
  EXPECT_EQ(m_usage.ui64AllocatedCells, 2u);

  m_pFixed->freeCell(pvA);
  EXPECT_EQ(m_usage.ui64AllocatedCells, 1u);
  EXPECT_EQ(m_usage.ui64Slabs, 1u);
  // A second free of the same cell is ignored.
  m_pFixed->freeCell(pvA);
  EXPECT_EQ(m_usage.ui64AllocatedCells, 1u);
  // The freed cell is the next one handed out.
  void *pvC = m_pFixed->allocCell(nullptr, nullptr, 0);
  EXPECT_EQ(pvC, pvA);
  m_pFixed->freeCell(pvC);

  m_pFixed->freeCell(pvB);
  EXPECT_EQ(m_usage.ui64AllocatedCells, 0u);
  EXPECT_EQ(m_usage.ui64Slabs, 0u);
  EXPECT_EQ(m_ui64Bytes, 0u);
  EXPECT_EQ(m_mgr->getTotalSlabs(), 0u);
  EXPECT_EQ(m_mgr->totalBytesAllocated(), 0u);
}

TEST_F(FixedAllocTest, CellsOfAnotherAllocatorAreIgnored) {
  make(64, false);
  IF_FixedAlloc *pOther = nullptr;
  ASSERT_EQ(AmbAllocFixedAllocator(&pOther), TK_OK);
  // Cell size and manager are the same as for the first allocator, so only the owner of the slab
  // tells their cells apart.
  ASSERT_EQ(pOther->setup(false, m_mgr.get(), nullptr, 64, nullptr, nullptr), TK_OK);
  void *pvMine = m_pFixed->allocCell(nullptr, nullptr, 0);
  void *pvTheirs = pOther->allocCell(nullptr, nullptr, 0);
  m_pFixed->freeCell(pvTheirs);
  EXPECT_EQ(m_usage.ui64AllocatedCells, 1u);
  EXPECT_EQ(m_mgr->getTotalSlabs(), 2u);
  pOther->freeCell(pvTheirs);
  m_pFixed->freeCell(pvMine);
  pOther->Release();
  EXPECT_EQ(m_mgr->getTotalSlabs(), 0u);
}

TEST_F(FixedAllocTest, NoSlabGivesANullCellAndChangesNothing) {
  make(128, false);
  void *pvFirst = m_pFixed->allocCell(nullptr, nullptr, 0);
  ASSERT_NE(pvFirst, nullptr);
  std::vector<void *> cells = {pvFirst};
  // Fill the slab; the next cell needs a slab the system will not give.
  TKUINT uiPerSlab = (kSlab - AMB_SLAB_HDR_SIZE) / (128 + 16);
  // (65536 - 56) / 144 gives 454 cells. With all of them in use, the next request cannot be met
  // from the slab at hand.
  while (cells.size() < uiPerSlab) {
    cells.push_back(m_pFixed->allocCell(nullptr, nullptr, 0));
  }
  {
    ScopedAllocFailure fail(ScopedAllocFailure::kAll);
    // allocCell has no return code; null is the only sign of failure, and the counters below must
    // not include the slab that never came.
    EXPECT_EQ(m_pFixed->allocCell(nullptr, nullptr, 0), nullptr);
  }
  EXPECT_EQ(m_usage.ui64Slabs, 1u);
  EXPECT_EQ(m_usage.ui64AllocatedCells, uiPerSlab);
  EXPECT_EQ(m_ui64Bytes, kSlab);
  for (void *pv : cells) {
    m_pFixed->freeCell(pv);
  }
  EXPECT_EQ(m_usage.ui64Slabs, 0u);
}

TEST_F(FixedAllocTest, SetupRefusesCellsThatDoNotFitASlab) {
  IF_FixedAlloc *pFixed = nullptr;
  ASSERT_EQ(AmbAllocFixedAllocator(&pFixed), TK_OK);
  // 65480 - 15 = 65465 rounds up to 65472, and with the 16-byte header that makes 65488, more than
  // the 65480 left in a slab. One byte less, 65464, needs no rounding and fits exactly.
  EXPECT_EQ(
      pFixed->setup(false, m_mgr.get(), nullptr, kSlab - AMB_SLAB_HDR_SIZE - 15, nullptr, nullptr),
      TK_ERR_INVALID_PARM);
  pFixed->Release();
  ASSERT_EQ(AmbAllocFixedAllocator(&pFixed), TK_OK);
  // The largest cell that fits: one per slab.
  ASSERT_EQ(
      pFixed->setup(true, m_mgr.get(), nullptr, kSlab - AMB_SLAB_HDR_SIZE - 16, nullptr, nullptr),
      TK_OK);
  void *pv = pFixed->allocCell(nullptr, nullptr, 0);
  ASSERT_NE(pv, nullptr);
  // Writes every byte of the cell, which fills the slab right to its end.
  memset(pv, 1, pFixed->getCellSize());
  pFixed->freeCell(pv);
  pFixed->Release();
}

TEST_F(FixedAllocTest, FreeUnusedAndFreeAllGiveBackEmptySlabs) {
  make(1000, false);
  std::vector<void *> cells;
  // At 1000 + 16 bytes a slab takes 64 cells, so 200 of them spread over four slabs.
  for (int i = 0; i < 200; ++i) {
    cells.push_back(m_pFixed->allocCell(nullptr, nullptr, 0));
  }
  TKUINT64 ui64Slabs = m_usage.ui64Slabs;
  EXPECT_GT(ui64Slabs, 2u);
  // Nothing is unused while every slab has a cell in use.
  m_pFixed->freeUnused();
  EXPECT_EQ(m_usage.ui64Slabs, ui64Slabs);
  for (void *pv : cells) {
    m_pFixed->freeCell(pv);
  }
  EXPECT_EQ(m_usage.ui64Slabs, 0u);
  // The slabs already went back with their last cells, so this call finds none and has to cope
  // with that.
  m_pFixed->freeAll();
  EXPECT_EQ(m_mgr->getTotalSlabs(), 0u);
  // The allocator is usable again.
  void *pv = m_pFixed->allocCell(nullptr, nullptr, 0);
  ASSERT_NE(pv, nullptr);
  m_pFixed->freeCell(pv);
}

// ---------------------------------------------------------------------------
// Defragmentation
// ---------------------------------------------------------------------------

class DefragTest : public FixedAllocTest, public testing::WithParamInterface<bool> {};

TEST_P(DefragTest, LiveCellsMoveDownAndSlabsComeBack) {
  const bool bDefaultRelocator = GetParam();
  const TKUINT uiCellSize = 384;
  const TKUINT uiCount = 3000;
  make(uiCellSize, bDefaultRelocator);
  // The cell header depends on the parameter, so a slab holds 65480 / 392 = 167 cells with a
  // default relocator and 65480 / 400 = 163 without.
  const TKUINT uiPerSlab =
      (kSlab - AMB_SLAB_HDR_SIZE) / (uiCellSize + (bDefaultRelocator ? 8 : 16));

  std::vector<void *> cells(uiCount);
  for (TKUINT id = 0; id < uiCount; ++id) {
    cells[id] = m_pFixed->allocCell(&m_reloc, nullptr, 0);
    ASSERT_NE(cells[id], nullptr);
    fillPattern(cells[id], uiCellSize, id);
  }
  // Cells are carved slab by slab, so id / cells-per-slab is a cell's slab.
  // Keep every seventh cell; pin those of the highest-addressed slab, so
  // they must stay where they are.
  TKUINT uiHighSlab = 0;
  // Steps from the first cell of one slab to the first cell of the next, which is enough to
  // compare the slabs by address.
  for (TKUINT id = 0; id < uiCount; id += uiPerSlab) {
    if (addr(cells[id]) > addr(cells[uiHighSlab * uiPerSlab])) {
      uiHighSlab = id / uiPerSlab;
    }
  }
  std::map<TKUINT, void *> kept;
  for (TKUINT id = 0; id < uiCount; ++id) {
    if (id % 7 == 0) {
      kept[id] = cells[id];
      // Only cells that stay are registered, so if defragmentation tried to move a freed one,
      // relocate would count it in m_unknown.
      m_reloc.m_ids[cells[id]] = id;
      if (id / uiPerSlab == uiHighSlab) {
        m_reloc.m_pinned.insert(id);
      }
    } else {
      m_pFixed->freeCell(cells[id]);
    }
  }
  ASSERT_FALSE(m_reloc.m_pinned.empty());
  TKUINT64 ui64SlabsBefore = m_usage.ui64Slabs;
  TKUINT64 ui64Live = m_usage.ui64AllocatedCells;
  ASSERT_EQ(ui64Live, kept.size());

  m_pFixed->defragmentMemory();

  EXPECT_EQ(m_reloc.m_unknown, 0);
  // 429 of the 3000 cells live on, which three slabs could hold, against 18 or 19 slabs before.
  // The bound below therefore allows five.
  EXPECT_LT(m_usage.ui64Slabs, ui64SlabsBefore);
  // Full slabs for the live cells, the slab with the pinned ones, and the
  // first slab of the free list, which is never emptied.
  EXPECT_LE(m_usage.ui64Slabs, (ui64Live + uiPerSlab - 1) / uiPerSlab + 2);
  EXPECT_EQ(m_usage.ui64AllocatedCells, ui64Live);
  EXPECT_EQ(m_ui64Bytes, m_usage.ui64Slabs * kSlab);
  EXPECT_EQ(m_mgr->getTotalSlabs(), m_usage.ui64Slabs);

  int iMoved = 0;
  // relocate stores ids by address, so an unchanged number of entries means that no two cells were
  // moved to the same place.
  ASSERT_EQ(m_reloc.m_ids.size(), kept.size());
  for (const auto &entry : m_reloc.m_ids) {
    TKUINT id = entry.second;
    EXPECT_TRUE(hasPattern(entry.first, uiCellSize, id)) << id;
    // kept has the address from before the move and the map key the one after it, so a difference
    // marks a cell that moved.
    if (entry.first != kept[id]) {
      ++iMoved;
      EXPECT_FALSE(m_reloc.m_pinned.count(id)) << id;
    }
  }
  for (const auto &entry : m_reloc.m_moves) {
    // A second move would mean that the cell had first been put into a slab that was itself
    // emptied later.
    EXPECT_EQ(entry.second, 1) << entry.first;
  }
  EXPECT_GT(iMoved, 0);
  // Ties the relocate calls to cells whose address really changed, so a needless call would be
  // noticed.
  EXPECT_EQ(m_reloc.m_relocations, iMoved);

  for (const auto &entry : m_reloc.m_ids) {
    m_pFixed->freeCell(entry.first);
  }
  EXPECT_EQ(m_usage.ui64Slabs, 0u);
  EXPECT_EQ(m_mgr->getTotalSlabs(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Relocators, DefragTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           // Gives the two variants readable test names in place of index numbers.
                           return info.param ? "DefaultRelocator" : "RelocatorPerCell";
                         });

TEST_F(FixedAllocTest, DefragmentationNeedsASlabsWorthOfFreeCells) {
  make(384, true);
  std::vector<void *> cells;
  for (int i = 0; i < 400; ++i) {
    cells.push_back(m_pFixed->allocCell(nullptr, nullptr, 0));
    m_reloc.m_ids[cells.back()] = static_cast<TKUINT>(i);
  }
  // 100 free cells, fewer than the 167 of a slab.
  for (int i = 0; i < 100; ++i) {
    // Frees every third of the first 300 cells, indices 0 to 297. They lie in the first two slabs,
    // neither of which becomes empty.
    m_pFixed->freeCell(cells[static_cast<size_t>(i) * 3]);
    m_reloc.m_ids.erase(cells[static_cast<size_t>(i) * 3]);
  }
  m_pFixed->defragmentMemory();
  // The cells left are all registered and none is pinned, so the relocator would have agreed; the
  // lack of free cells is what stops the moves.
  EXPECT_EQ(m_reloc.m_relocations, 0);
  for (const auto &entry : m_reloc.m_ids) {
    m_pFixed->freeCell(entry.first);
  }
  EXPECT_EQ(m_usage.ui64Slabs, 0u);
}

// ---------------------------------------------------------------------------
// Buffer allocator
// ---------------------------------------------------------------------------

class BufferAllocTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(AmbAllocBufferAllocator(&m_pBuf), TK_OK);
    ASSERT_EQ(m_pBuf->setup(false, m_mgr.get(), nullptr, &m_usage, &m_ui64Bytes), TK_OK);
  }
  void TearDown() override {
    m_pBuf->Release();
    EXPECT_EQ(m_mgr->totalBytesAllocated(), 0u);
    EXPECT_EQ(m_reloc.getRefCount(), 1);
  }
  // The slab manager's bytes besides slabs: the heap buffers.
  TKUINT heapBytes() { return m_mgr->totalBytesAllocated() - m_mgr->getTotalSlabBytesAllocated(); }

  SlabMgrHolder m_mgr;
  RecordingRelocator m_reloc;
  IF_BufferAlloc *m_pBuf = nullptr;
  AMB_SLAB_USAGE m_usage = {};
  TKUINT64 m_ui64Bytes = 0;
};

// uiSize is what is asked for and uiTrueSize what getTrueSize reports, for a cell the rounded size
// of its class. Rounding does not widen a class: 8164 gets a cell of 8168 bytes, yet 8165 already
// goes to the next class, 13072. In the same way 21796 is the last size served from a cell,
// although that cell has 21800 bytes.
struct BufferClassCase {
  TKUINT uiSize;
  TKUINT uiTrueSize;
  bool bOnHeap;
};

TEST_F(BufferAllocTest, SizesGoToTheirClassOrTheHeap) {
  EXPECT_EQ(m_pBuf->getMaxCellSize(), 21796u);
  const BufferClassCase cases[] = {
      {1, 16, false},        {16, 16, false},      {17, 32, false},
      {100, 128, false},     {8164, 8168, false},  {8165, 13072, false},
      {21796, 21800, false}, {21797, 21797, true}, {100000, 100000, true},
  };
  for (const BufferClassCase &c : cases) {
    SCOPED_TRACE(c.uiSize);
    TKBYTE *pucA = nullptr;
    TKBYTE *pucB = nullptr;
    // Both flags start as the opposite of what is expected, so the test passes only if the call
    // sets them.
    bool bHeapA = !c.bOnHeap;
    bool bHeapB = !c.bOnHeap;
    ASSERT_EQ(m_pBuf->allocBuf(nullptr, c.uiSize, nullptr, 0, &pucA, &bHeapA), TK_OK);
    ASSERT_EQ(m_pBuf->allocBuf(nullptr, c.uiSize, nullptr, 0, &pucB, &bHeapB), TK_OK);
    EXPECT_EQ(bHeapA, c.bOnHeap);
    EXPECT_EQ(bHeapB, c.bOnHeap);
    EXPECT_EQ(m_pBuf->getTrueSize(c.uiSize, pucA), c.uiTrueSize);
    memset(pucA, 0x11, c.uiSize);
    memset(pucB, 0x22, c.uiSize);
    if (!c.bOnHeap) {
      // Two cells carved in a row from a fresh slab of the class lie one
      // cell and its 16-byte header apart.
      EXPECT_EQ(addr(pucB) - addr(pucA), c.uiTrueSize + 16);
      EXPECT_EQ(m_usage.ui64AllocatedCells, 2u);
      EXPECT_EQ(heapBytes(), 0u);
    } else {
      EXPECT_EQ(m_usage.ui64AllocatedCells, 0u);
      EXPECT_EQ(heapBytes(), 2 * c.uiSize);
    }
    m_pBuf->freeBuf(c.uiSize, &pucA);
    m_pBuf->freeBuf(c.uiSize, &pucB);
    EXPECT_EQ(pucA, nullptr);
    EXPECT_EQ(pucB, nullptr);
    EXPECT_EQ(m_usage.ui64AllocatedCells, 0u);
    EXPECT_EQ(m_mgr->totalBytesAllocated(), 0u);
  }
  EXPECT_EQ(m_pBuf->getTrueSize(0, nullptr), 0u);
}

TEST_F(BufferAllocTest, DataAndInitialiserFillTheBuffer) {
  // 40 is served from a cell and 30000 from the heap, so both ways of filling a buffer are run.
  for (TKUINT uiSize : {40u, 30000u}) {
    SCOPED_TRACE(uiSize);
    TKBYTE *puc = nullptr;
    bool bHeap = false;
    ASSERT_EQ(m_pBuf->allocBuf(nullptr, uiSize, "hello", 6, &puc, &bHeap), TK_OK);
    EXPECT_STREQ(reinterpret_cast<char *>(puc), "hello");
    m_pBuf->freeBuf(uiSize, &puc);

    // Static because a lambda without captures could not reach an ordinary local. It is set to 0
    // on each pass, so a value from the pass before cannot satisfy the check.
    static TKUINT s_uiInitSize;
    s_uiInitSize = 0;
    ASSERT_EQ(m_pBuf->allocBuf(
                  nullptr, uiSize,
                  [](void *pv, TKUINT uiLen) {
                    s_uiInitSize = uiLen;
                    memset(pv, 0x77, uiLen);
                  },
                  &puc, &bHeap),
              TK_OK);
    // The callback is told the size asked for, not the size of the cell behind it; the multi
    // allocator passes the cell size instead.
    EXPECT_EQ(s_uiInitSize, uiSize);
    EXPECT_EQ(puc[uiSize - 1], 0x77);
    m_pBuf->freeBuf(uiSize, &puc);
  }
}

TEST_F(BufferAllocTest, ReallocWithinAClassKeepsTheBuffer) {
  TKBYTE *puc = nullptr;
  bool bHeap = false;
  ASSERT_EQ(m_pBuf->allocBuf(nullptr, 100, nullptr, 0, &puc, &bHeap), TK_OK);
  TKBYTE *pucBefore = puc;
  bHeap = true; // untouched by a reallocation within the class
  // 100 and 120 both belong to the 128-byte class, so nothing has to move.
  EXPECT_EQ(m_pBuf->reallocBuf(nullptr, 100, 120, nullptr, 0, &puc, &bHeap), TK_OK);
  EXPECT_EQ(puc, pucBefore);
  EXPECT_TRUE(bHeap);
  // Takes the latest size, 120, and not the 100 of the first allocation: the caller has to keep
  // track of it.
  m_pBuf->freeBuf(120, &puc);

  // An old size of 0 allocates, with the data.
  ASSERT_EQ(m_pBuf->reallocBuf(nullptr, 0, 50, "xyz", 4, &puc, &bHeap), TK_OK);
  EXPECT_FALSE(bHeap);
  EXPECT_STREQ(reinterpret_cast<char *>(puc), "xyz");
  m_pBuf->freeBuf(50, &puc);
}

TEST_F(BufferAllocTest, MovesKeepContentsAndTheHeapFigure) {
  struct Step {
    TKUINT uiFrom;
    TKUINT uiTo;
    bool bOnHeap;
  };
  // Each step starts at the size the one before ended with, because the caller has to tell
  // reallocBuf the current size. Together the steps cross between cells and heap in both
  // directions.
  const Step steps[] = {
      {100, 3000, false},   // class -> class
      {3000, 30000, true},  // class -> heap
      {30000, 50000, true}, // heap -> heap, growing
      {50000, 25000, true}, // heap -> heap, shrinking
      {25000, 200, false},  // heap -> class
      {200, 16, false},     // class -> smaller class
  };
  TKBYTE *puc = nullptr;
  bool bHeap = true;
  ASSERT_EQ(m_pBuf->allocBuf(nullptr, 100, nullptr, 0, &puc, &bHeap), TK_OK);
  fillPattern(puc, 100, 1);
  TKUINT uiValid = 100; // bytes that carry the pattern
  for (const Step &s : steps) {
    SCOPED_TRACE(s.uiTo);
    ASSERT_EQ(m_pBuf->reallocBuf(nullptr, s.uiFrom, s.uiTo, nullptr, 0, &puc, &bHeap), TK_OK);
    EXPECT_EQ(bHeap, s.bOnHeap);
    // A move keeps the smaller of the two sizes: going from 100 to 3000 leaves 100 bytes to check,
    // from 50000 to 25000 leaves 25000. The buffer is then refilled to its full new size for the
    // next step.
    uiValid = std::min(uiValid, s.uiTo);
    EXPECT_TRUE(hasPattern(puc, uiValid, 1));
    fillPattern(puc, s.uiTo, 1);
    uiValid = s.uiTo;
    // The heap figure has to match the block size that f_msize reports after growing and after
    // shrinking, and return to 0 once the buffer is back in a cell.
    EXPECT_EQ(heapBytes(), bHeap ? f_msize(puc) : 0u);
    EXPECT_EQ(m_usage.ui64AllocatedCells, bHeap ? 0u : 1u);
    if (bHeap) {
      EXPECT_EQ(m_pBuf->getTrueSize(s.uiTo, puc), f_msize(puc));
    }
  }
  m_pBuf->freeBuf(16, &puc);
  EXPECT_EQ(m_usage.ui64Slabs, 0u);
}

TEST_F(BufferAllocTest, FailedAllocationsLeaveTheBuffer) {
  // Never dereferenced; it only shows whether a failed call wrote to the caller's pointer.
  TKBYTE *pucSentinel = reinterpret_cast<TKBYTE *>(8);
  TKBYTE *puc = pucSentinel;
  bool bHeap = true;
  {
    ScopedAllocFailure fail(ScopedAllocFailure::kAll);
    EXPECT_EQ(m_pBuf->allocBuf(nullptr, 100, nullptr, 0, &puc, &bHeap), TK_ERR_MEM);
    EXPECT_EQ(puc, pucSentinel);
    EXPECT_EQ(m_pBuf->allocBuf(nullptr, 30000, nullptr, 0, &puc, &bHeap), TK_ERR_MEM);
    EXPECT_EQ(puc, pucSentinel);
  }
  EXPECT_EQ(m_mgr->totalBytesAllocated(), 0u);

  // class -> class, class -> heap, heap -> heap, heap -> class
  struct Case {
    TKUINT uiFrom;
    TKUINT uiTo;
  };
  for (const Case &c : {Case{100, 3000}, Case{100, 30000}, Case{30000, 60000}, Case{30000, 500}}) {
    SCOPED_TRACE(c.uiTo);
    ASSERT_EQ(m_pBuf->allocBuf(nullptr, c.uiFrom, nullptr, 0, &puc, &bHeap), TK_OK);
    bool bWasOnHeap = bHeap;
    fillPattern(puc, c.uiFrom, 9);
    TKBYTE *pucOld = puc;
    // The total while only the old buffer exists. A failed reallocation must neither add the new
    // block nor take off the old one.
    TKUINT uiBytes = m_mgr->totalBytesAllocated();
    {
      ScopedAllocFailure fail(ScopedAllocFailure::kAll);
      EXPECT_EQ(m_pBuf->reallocBuf(nullptr, c.uiFrom, c.uiTo, nullptr, 0, &puc, &bHeap),
                TK_ERR_MEM);
    }
    EXPECT_EQ(puc, pucOld);
    EXPECT_EQ(bHeap, bWasOnHeap);
    EXPECT_TRUE(hasPattern(puc, c.uiFrom, 9));
    EXPECT_EQ(m_mgr->totalBytesAllocated(), uiBytes);
    m_pBuf->freeBuf(c.uiFrom, &puc);
  }
  EXPECT_EQ(m_mgr->totalBytesAllocated(), 0u);
}

TEST_F(BufferAllocTest, DefragmentationVisitsEveryOtherClass) {
  // The fixture's allocator was set up without a default relocator, so this test makes its own
  // allocator with one on the same manager.
  IF_BufferAlloc *pBuf = nullptr;
  AMB_SLAB_USAGE usage = {};
  ASSERT_EQ(AmbAllocBufferAllocator(&pBuf), TK_OK);
  ASSERT_EQ(pBuf->setup(false, m_mgr.get(), &m_reloc, &usage, nullptr), TK_OK);
  // Classes 0 (16 bytes) and 1 (32 bytes), each sparse after the frees.
  for (TKUINT uiSize : {16u, 32u}) {
    std::vector<TKBYTE *> bufs;
    for (TKUINT i = 0; i < 6000; ++i) {
      TKBYTE *puc = nullptr;
      bool bHeap = false;
      ASSERT_EQ(pBuf->allocBuf(nullptr, uiSize, nullptr, 0, &puc, &bHeap), TK_OK);
      bufs.push_back(puc);
    }
    for (TKUINT i = 0; i < bufs.size(); ++i) {
      // Keeps 600 of the 6000 buffers. The 5400 free cells are far more than one slab holds, so
      // neither class falls short of what a move requires.
      if (i % 10 == 0) {
        // The id is the buffer size, not a number per cell. m_moves thus counts moves per class,
        // and the loop at the end gets the size that freeBuf needs.
        m_reloc.m_ids[bufs[i]] = uiSize;
      } else {
        pBuf->freeBuf(uiSize, &bufs[i]);
      }
    }
  }
  pBuf->defragmentMemory();
  EXPECT_GT(m_reloc.m_relocations, 0);
  // Only 16-byte buffers moved.
  for (const auto &entry : m_reloc.m_moves) {
    EXPECT_EQ(entry.first, 16u);
  }
  EXPECT_EQ(m_reloc.m_moves.count(32), 0u);
  for (const auto &entry : m_reloc.m_ids) {
    TKBYTE *puc = static_cast<TKBYTE *>(entry.first);
    pBuf->freeBuf(entry.second, &puc);
  }
  EXPECT_EQ(usage.ui64Slabs, 0u);
  pBuf->Release();
}

TEST(BufferAllocSetupTest, EveryFailureIsReturnedAndReleasable) {
  SlabMgrHolder mgr;
  // Makes the first allocation inside setup fail, then the second, and so on until setup succeeds,
  // so each of its allocations is tried as the failing one. Success is accepted only after at
  // least 22 failures, and the limit of 100 ends the loop if setup never succeeds.
  for (TKUINT64 uiFailAt = 1;; ++uiFailAt) {
    IF_BufferAlloc *pBuf = nullptr;
    ASSERT_EQ(AmbAllocBufferAllocator(&pBuf), TK_OK);
    RCODE rc;
    {
      ScopedAllocFailure fail(uiFailAt);
      rc = pBuf->setup(true, mgr.get(), nullptr, nullptr, nullptr);
    }
    // Comes before the result is looked at, so an allocator left half built by a failed setup is
    // released the same way as a complete one.
    pBuf->Release();
    if (rc == TK_OK) {
      EXPECT_GT(uiFailAt, 22u);
      break;
    }
    EXPECT_EQ(rc, TK_ERR_MEM) << uiFailAt;
    ASSERT_LT(uiFailAt, 100u);
  }
}

// ---------------------------------------------------------------------------
// Multi allocator
// ---------------------------------------------------------------------------

class MultiAllocTest : public testing::Test {
protected:
  void TearDown() override {
    if (m_pMulti) {
      m_pMulti->Release();
    }
    EXPECT_EQ(m_mgr->totalBytesAllocated(), 0u);
  }
  // Returns the code of setup because some tests expect a refusal. The creation check is an
  // EXPECT, as ASSERT cannot be used in a function that returns a value.
  RCODE make(TKUINT *puiSizes, IF_Relocator *pRelocator = nullptr) {
    EXPECT_EQ(AmbAllocMultiAllocator(&m_pMulti), TK_OK);
    return m_pMulti->setup(false, m_mgr.get(), pRelocator, puiSizes, &m_usage, nullptr);
  }

  SlabMgrHolder m_mgr;
  IF_MultiAlloc *m_pMulti = nullptr;
  AMB_SLAB_USAGE m_usage = {};
};

TEST_F(MultiAllocTest, SetupRefusesAnEmptyListAndADefaultRelocator) {
  TKUINT empty[] = {0};
  EXPECT_EQ(make(empty), TK_ERR_INVALID_PARM);
  m_pMulti->Release();
  // Cleared because TearDown releases any pointer that is left here.
  m_pMulti = nullptr;

  RecordingRelocator reloc;
  TKUINT sizes[] = {64, 0};
  EXPECT_EQ(make(sizes, &reloc), TK_ERR_INVALID_PARM);
  // The refused setup must not keep a reference to the relocator, which is a local of this test.
  EXPECT_EQ(reloc.getRefCount(), 1);
  m_pMulti->Release();
  m_pMulti = nullptr;
}

TEST_F(MultiAllocTest, SizesAreSortedAndServeTheSmallestThatFits) {
  // Listed largest first, so that setup has something to sort.
  TKUINT sizes[] = {8352, 4256, 0};
  ASSERT_EQ(make(sizes), TK_OK);
  // The sort changes the caller's own array, not just the allocator's copy, and leaves the 0 at
  // the end.
  EXPECT_EQ(sizes[0], 4256u);
  EXPECT_EQ(sizes[1], 8352u);
  EXPECT_EQ(sizes[2], 0u);
  // The copied list and the allocator array count in the bytes allocated.
  EXPECT_EQ(m_mgr->totalBytesAllocated(), 3 * sizeof(TKUINT) + 2 * sizeof(void *));

  TKBYTE *puc = nullptr;
  // 5000 is above 4256, so it gets a cell of the next size, 8352. A request for exactly 4256 still
  // fits the smaller one. The two cells come from different sizes and so take one slab each.
  ASSERT_EQ(m_pMulti->allocBuf(nullptr, 5000, &puc), TK_OK);
  EXPECT_EQ(m_pMulti->getTrueSize(puc), 8352u);
  TKBYTE *pucSmall = nullptr;
  ASSERT_EQ(m_pMulti->allocBuf(nullptr, 4256, &pucSmall), TK_OK);
  EXPECT_EQ(m_pMulti->getTrueSize(pucSmall), 4256u);
  EXPECT_EQ(m_usage.ui64AllocatedCells, 2u);
  EXPECT_EQ(m_usage.ui64Slabs, 2u);

  TKBYTE *pucInit = nullptr;
  static TKUINT s_uiInitSize;
  ASSERT_EQ(m_pMulti->allocBuf(
                nullptr, 10, [](void *, TKUINT uiLen) { s_uiInitSize = uiLen; }, &pucInit),
            TK_OK);
  // The callback gets the whole cell, 4256 bytes, although only 10 were asked for.
  EXPECT_EQ(s_uiInitSize, 4256u);

  m_pMulti->freeBuf(&puc);
  EXPECT_EQ(puc, nullptr);
  m_pMulti->freeBuf(&puc); // null buffer: nothing
  m_pMulti->freeBuf(nullptr);
  m_pMulti->freeBuf(&pucSmall);
  m_pMulti->freeBuf(&pucInit);
  EXPECT_EQ(m_usage.ui64AllocatedCells, 0u);
  EXPECT_EQ(m_usage.ui64Slabs, 0u);
}

TEST_F(MultiAllocTest, RequestsAboveTheLargestSizeFail) {
  TKUINT sizes[] = {100, 1000, 0};
  ASSERT_EQ(make(sizes), TK_OK);
  TKBYTE *pucSentinel = reinterpret_cast<TKBYTE *>(8);
  TKBYTE *puc = pucSentinel;
  // There is no heap to fall back on: one byte above the largest size is an error, and the pointer
  // keeps its value.
  EXPECT_EQ(m_pMulti->allocBuf(nullptr, 1001, &puc), TK_ERR_MEM);
  EXPECT_EQ(puc, pucSentinel);

  puc = nullptr;
  ASSERT_EQ(m_pMulti->allocBuf(nullptr, 1000, &puc), TK_OK);
  fillPattern(puc, 1000, 3);
  TKBYTE *pucBefore = puc;
  // A reallocation that fails leaves the old buffer, its address and its contents to the caller,
  // who still has to free it.
  EXPECT_EQ(m_pMulti->reallocBuf(nullptr, 1001, &puc), TK_ERR_MEM);
  EXPECT_EQ(puc, pucBefore);
  EXPECT_TRUE(hasPattern(puc, 1000, 3));
  m_pMulti->freeBuf(&puc);
}

TEST_F(MultiAllocTest, ReallocMovesBetweenSizes) {
  TKUINT sizes[] = {64, 256, 1024, 0};
  ASSERT_EQ(make(sizes), TK_OK);
  TKBYTE *puc = nullptr;
  ASSERT_EQ(m_pMulti->reallocBuf(nullptr, 200, &puc), TK_OK); // null buffer: allocates
  EXPECT_EQ(m_pMulti->getTrueSize(puc), 256u);
  // Fills the whole cell, not only the 200 bytes asked for, because the growth below has to carry
  // over all 256.
  fillPattern(puc, 256, 4);
  TKBYTE *pucBefore = puc;
  // 256 is still the smallest size that holds 129, so the buffer stays in its cell.
  ASSERT_EQ(m_pMulti->reallocBuf(nullptr, 129, &puc), TK_OK);
  EXPECT_EQ(puc, pucBefore);
  ASSERT_EQ(m_pMulti->reallocBuf(nullptr, 1000, &puc), TK_OK);
  EXPECT_EQ(m_pMulti->getTrueSize(puc), 1024u);
  EXPECT_TRUE(hasPattern(puc, 256, 4));
  ASSERT_EQ(m_pMulti->reallocBuf(nullptr, 10, &puc), TK_OK);
  EXPECT_EQ(m_pMulti->getTrueSize(puc), 64u);
  EXPECT_TRUE(hasPattern(puc, 10, 4));
  EXPECT_EQ(m_usage.ui64AllocatedCells, 1u);
  {
    // The new size's cells need a slab the system will not give.
    ScopedAllocFailure fail(ScopedAllocFailure::kAll);
    // 500 needs a 1024-byte cell. The one used before was alone in its slab, which went back when
    // the buffer moved on, so a new slab is required here.
    EXPECT_EQ(m_pMulti->reallocBuf(nullptr, 500, &puc), TK_ERR_MEM);
  }
  EXPECT_EQ(m_pMulti->getTrueSize(puc), 64u);
  m_pMulti->freeBuf(&puc);
  EXPECT_EQ(m_usage.ui64Slabs, 0u);
}

TEST_F(MultiAllocTest, DefragmentationUsesEachBuffersRelocator) {
  TKUINT sizes[] = {48, 0};
  ASSERT_EQ(make(sizes), TK_OK);
  // A local that is gone before TearDown releases the allocator, so the buffers that refer to it
  // have to be freed within the test.
  RecordingRelocator reloc;
  std::vector<TKBYTE *> bufs;
  for (TKUINT i = 0; i < 5000; ++i) {
    TKBYTE *puc = nullptr;
    ASSERT_EQ(m_pMulti->allocBuf(&reloc, 48, &puc), TK_OK);
    fillPattern(puc, 48, i);
    bufs.push_back(puc);
  }
  for (TKUINT i = 0; i < bufs.size(); ++i) {
    // Keeps 1000 of 5000 buffers. At 48 + 16 bytes a slab holds 1023, so the five slabs in use
    // have cells enough to spare for moves.
    if (i % 5 == 0) {
      reloc.m_ids[bufs[i]] = i;
    } else {
      m_pMulti->freeBuf(&bufs[i]);
    }
  }
  TKUINT64 ui64Before = m_usage.ui64Slabs;
  m_pMulti->defragmentMemory();
  EXPECT_GT(reloc.m_relocations, 0);
  EXPECT_LT(m_usage.ui64Slabs, ui64Before);
  for (const auto &entry : reloc.m_ids) {
    TKBYTE *puc = static_cast<TKBYTE *>(entry.first);
    EXPECT_TRUE(hasPattern(puc, 48, entry.second));
    // The size is found from the moved address alone, so the new cell must belong to the right
    // allocator as well.
    EXPECT_EQ(m_pMulti->getTrueSize(puc), 48u);
    m_pMulti->freeBuf(&puc);
  }
  EXPECT_EQ(m_usage.ui64Slabs, 0u);
}

TEST(MultiAllocSetupTest, EveryFailureReleasesWhatWasBuilt) {
  SlabMgrHolder mgr;
  for (TKUINT64 uiFailAt = 1;; ++uiFailAt) {
    // Built anew on each pass, since setup sorts the array in place and a reused one would arrive
    // already sorted.
    TKUINT sizes[] = {300, 100, 200, 0};
    IF_MultiAlloc *pMulti = nullptr;
    ASSERT_EQ(AmbAllocMultiAllocator(&pMulti), TK_OK);
    RCODE rc;
    {
      ScopedAllocFailure fail(uiFailAt);
      rc = pMulti->setup(true, mgr.get(), nullptr, sizes, nullptr, nullptr);
    }
    // Checked before Release, unlike in the buffer allocator's test: setup itself has to undo its
    // bytes and its reference to the manager when it fails, and not leave that to the destruction
    // of the object.
    if (rc != TK_OK) {
      EXPECT_EQ(rc, TK_ERR_MEM) << uiFailAt;
      EXPECT_EQ(mgr->totalBytesAllocated(), 0u);
      EXPECT_EQ(mgr->getRefCount(), 1);
    }
    pMulti->Release();
    if (rc == TK_OK) {
      // Requires that at least three allocations were tried as the failing one before setup
      // succeeded.
      EXPECT_GT(uiFailAt, 3u);
      break;
    }
    ASSERT_LT(uiFailAt, 100u);
  }
  EXPECT_EQ(mgr->totalBytesAllocated(), 0u);
}

} // namespace
