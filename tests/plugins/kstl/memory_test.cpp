// Tracked memory through the plug-in as the component manager loads it:
// counters, and the checks that keep a bad free from touching any block.
#include "plugin_instance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using kstltest::Counters;
using kstltest::NewInstance;
using kstltest::ReadCounters;

// Exercises tracked memory from one thread: what allocation and free do to the counters, and which
// frees are refused. Two instances live for the whole suite, one as the owner of most blocks and
// the other as a stranger trying to free them. Because their counters carry over from test to
// test, a test takes a snapshot first and compares against it rather than against fixed numbers. A
// refused call must return its exact status and leave the snapshot unchanged, and the block must
// afterwards still free normally through its owner.
constexpr KSSTATUS kBadBlock = 0xC7F11001;
constexpr KSSTATUS kBadArgument = 0xC7F10004;

class TrackedMemory : public ::testing::Test {
protected:
  // Runs once before the first test of the suite, so the tests share these two instances and must
  // give back what they allocate from them.
  static void SetUpTestSuite() {
    owner_ = NewInstance("MEMTEST-OWNER");
    other_ = NewInstance("MEMTEST-OTHER");
  }

  static IKstl *owner_;
  static IKstl *other_;

  Counters Owner() const { return ReadCounters(owner_, "MEMTEST-OWNER"); }
  Counters Other() const { return ReadCounters(other_, "MEMTEST-OTHER"); }
};

IKstl *TrackedMemory::owner_ = nullptr;
IKstl *TrackedMemory::other_ = nullptr;

TEST_F(TrackedMemory, ZeroSizeGivesNullAndMovesNoCounter) {
  const Counters before = Owner();
  EXPECT_EQ(owner_->lpVtbl->KsoAllocPagedMemory(owner_, 0), nullptr);
  EXPECT_EQ(owner_->lpVtbl->KsoAllocNonPagedMemory(owner_, 0), nullptr);
  EXPECT_TRUE(Owner() == before);
}

// The sizes differ, 100 paged and 37 non-paged, so an amount booked to the wrong pool shows up as
// a wrong number and cannot cancel out.
TEST_F(TrackedMemory, EachPoolMovesItsOwnCounters) {
  const Counters before = Owner();
  void *paged = owner_->lpVtbl->KsoAllocPagedMemory(owner_, 100);
  ASSERT_NE(paged, nullptr);
  std::memset(paged, 0xAB, 100);
  Counters now = Owner();
  EXPECT_EQ(now.pagedTotal, before.pagedTotal + 100);
  EXPECT_EQ(now.pagedInUse, before.pagedInUse + 100);
  EXPECT_EQ(now.nonPagedTotal, before.nonPagedTotal);
  EXPECT_EQ(now.nonPagedInUse, before.nonPagedInUse);

  void *nonPaged = owner_->lpVtbl->KsoAllocNonPagedMemory(owner_, 37);
  ASSERT_NE(nonPaged, nullptr);
  std::memset(nonPaged, 0xCD, 37);
  now = Owner();
  EXPECT_EQ(now.nonPagedTotal, before.nonPagedTotal + 37);
  EXPECT_EQ(now.nonPagedInUse, before.nonPagedInUse + 37);
  // Read again after the non-paged allocation to show that it left the paged figure alone.
  EXPECT_EQ(now.pagedInUse, before.pagedInUse + 100);

  // The caller's bytes are 8-byte aligned.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(paged) % 8, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(nonPaged) % 8, 0u);

  EXPECT_EQ(owner_->lpVtbl->KsoFreeMemory(owner_, paged), 0u);
  EXPECT_EQ(owner_->lpVtbl->KsoFreeMemory(owner_, nonPaged), 0u);
  now = Owner();
  EXPECT_EQ(now.pagedInUse, before.pagedInUse);
  EXPECT_EQ(now.nonPagedInUse, before.nonPagedInUse);
  // Totals only grow: after both frees the in-use figures are back at the snapshot, but the totals
  // keep the 100 and the 37.
  EXPECT_EQ(now.pagedTotal, before.pagedTotal + 100);
  EXPECT_EQ(now.nonPagedTotal, before.nonPagedTotal + 37);
}

// One bad free: `bad` makes the pointer to hand to KsoFreeMemory (through
// `via`) from a live block of the owner; `repair` undoes any damage so the
// block then frees cleanly.
struct BadFree {
  const char *name;
  bool paged;
  // May damage the bytes around the block before returning the pointer, or ignore the block and
  // return an unrelated address.
  std::function<void *(unsigned char *block, uint32_t size)> bad;
  // When true, the free goes through the other instance, with the pointer and the block itself
  // intact.
  bool throughOther;
  // Left empty when the row changes nothing that has to be put back.
  std::function<void(unsigned char *block, uint32_t size)> repair;
  bool blockAlreadyFreed;
};

TEST_F(TrackedMemory, BadFreesAreRefusedAndTheBlockStays) {
  // The row functions capture nothing, so these statics carry the saved byte and the malloc
  // pointer from `bad` to `repair`. One of each is enough because the rows run one after another.
  static unsigned char saved;
  static int stackWord;
  static void *foreign;
  const std::vector<BadFree> rows = {
      {"one byte past the end", true,
       [](unsigned char *b, uint32_t size) {
         // With size 24 this is b[24], the first byte after the caller's 24, so an overrun of a
         // single byte must already be noticed.
         saved = b[size];
         b[size] = 'X';
         return b;
       },
       false, [](unsigned char *b, uint32_t size) { b[size] = saved; }, false},
      {"one byte past the end, non-paged", false,
       [](unsigned char *b, uint32_t size) {
         saved = b[size + 3];
         // XOR with a nonzero value changes the byte whatever it held. This is b[27], which shows
         // that the check covers more than the first byte of the trailer.
         b[size + 3] ^= 0x20;
         return b;
       },
       false, [](unsigned char *b, uint32_t size) { b[size + 3] = saved; }, false},
      {"damaged owner word in the header", true,
       [](unsigned char *b, uint32_t) {
         // The byte just before the caller's memory is the last one of the header.
         saved = b[-1];
         b[-1] ^= 0x40;
         return b;
       },
       false, [](unsigned char *b, uint32_t) { b[-1] = saved; }, false},
      {"another module's instance", true, [](unsigned char *b, uint32_t) { return b; }, true,
       nullptr, false},
      {"non-paged through another module", false, [](unsigned char *b, uint32_t) { return b; },
       true, nullptr, false},
      {"a pointer into the middle", true, [](unsigned char *b, uint32_t) { return b + 8; }, false,
       nullptr, false},
      {"a pointer one past the header", true, [](unsigned char *b, uint32_t) { return b + 1; },
       false, nullptr, false},
      {"a pointer from malloc", true,
       [](unsigned char *, uint32_t) {
         // A genuine heap address that the plug-in never handed out. The repair step returns it to
         // the C library, since the plug-in must refuse it.
         foreign = std::malloc(64);
         return foreign;
       },
       false,
       [](unsigned char *, uint32_t) {
         std::free(foreign);
         foreign = nullptr;
       },
       false},
      {"a stack address", true, [](unsigned char *, uint32_t) { return &stackWord; }, false,
       nullptr, false},
  };
  for (const BadFree &row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t size = 24;
    auto *block = static_cast<unsigned char *>(
        row.paged ? owner_->lpVtbl->KsoAllocPagedMemory(owner_, size)
                  : owner_->lpVtbl->KsoAllocNonPagedMemory(owner_, size));
    ASSERT_NE(block, nullptr);
    // The fill covers exactly the caller's bytes, so the checks of the first and last byte below
    // notice a refused free that wrote into the block.
    std::memset(block, 0x5A, size);
    // Taken after the allocation, so this snapshot already includes the 24 bytes of the live
    // block.
    const Counters ownerBefore = Owner();
    const Counters otherBefore = Other();

    void *pointer = row.bad(block, size);
    IKstl *via = row.throughOther ? other_ : owner_;
    EXPECT_EQ(via->lpVtbl->KsoFreeMemory(via, pointer), kBadBlock);
    EXPECT_TRUE(Owner() == ownerBefore);
    EXPECT_TRUE(Other() == otherBefore);
    // The block is untouched and still allocated.
    EXPECT_EQ(block[0], 0x5A);
    EXPECT_EQ(block[size - 1], 0x5A);
    // Repair has to come before the good free: with its header or trailer still damaged, the block
    // would be refused again.
    if (row.repair) {
      row.repair(block, size);
    }
    EXPECT_EQ(owner_->lpVtbl->KsoFreeMemory(owner_, block), 0u);
    const Counters after = Owner();
    if (row.paged) {
      // Exactly one block leaves the in-use figure: the refused free took nothing and the good one
      // took 24.
      EXPECT_EQ(after.pagedInUse, ownerBefore.pagedInUse - size);
    } else {
      EXPECT_EQ(after.nonPagedInUse, ownerBefore.nonPagedInUse - size);
    }
  }
}

TEST_F(TrackedMemory, SecondFreeIsRefusedEvenWhenTheAddressIsReused) {
  void *block = owner_->lpVtbl->KsoAllocPagedMemory(owner_, 48);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(owner_->lpVtbl->KsoFreeMemory(owner_, block), 0u);
  const Counters before = Owner();
  EXPECT_EQ(owner_->lpVtbl->KsoFreeMemory(owner_, block), kBadBlock);
  EXPECT_TRUE(Owner() == before);

  // A stale pointer must not free whichever block the heap put at its
  // address later: only the new owner's own pointer is live.
  std::vector<void *> again;
  void *reused = nullptr;
  // Blocks of the same size stay allocated while the loop runs, so each try gets a different
  // address and one may be the freed one. The heap need not reuse it within 64 tries; the stale
  // free is then not repeated.
  for (int i = 0; i < 64 && reused == nullptr; ++i) {
    void *p = other_->lpVtbl->KsoAllocPagedMemory(other_, 48);
    ASSERT_NE(p, nullptr);
    // Stored before the comparison, so the reused block is also freed at the end.
    again.push_back(p);
    if (p == block) {
      reused = p;
    }
  }
  if (reused != nullptr) {
    // The same address now belongs to `other_`: the owner's stale free fails.
    EXPECT_EQ(owner_->lpVtbl->KsoFreeMemory(owner_, block), kBadBlock);
  }
  for (void *p : again) {
    // Success for the reused block also proves that the owner's stale free did not take it.
    EXPECT_EQ(other_->lpVtbl->KsoFreeMemory(other_, p), 0u);
  }
}

TEST_F(TrackedMemory, NullPointerOrBadInstanceIsABadArgument) {
  void *block = owner_->lpVtbl->KsoAllocPagedMemory(owner_, 8);
  ASSERT_NE(block, nullptr);
  const Counters before = Owner();

  // An instance record whose signature is wrong: zeroed bytes.
  alignas(16) static unsigned char notAnInstance[1024] = {};
  auto *fake = reinterpret_cast<IKstl *>(notAnInstance);

  // The calls go through owner_'s function table even for the null and fake instances, because
  // neither has a table of its own to call through.
  EXPECT_EQ(owner_->lpVtbl->KsoFreeMemory(owner_, nullptr), kBadArgument);
  EXPECT_EQ(owner_->lpVtbl->KsoFreeMemory(nullptr, block), kBadArgument);
  EXPECT_EQ(owner_->lpVtbl->KsoFreeMemory(fake, block), kBadArgument);
  EXPECT_EQ(owner_->lpVtbl->KsoAllocPagedMemory(nullptr, 8), nullptr);
  EXPECT_EQ(owner_->lpVtbl->KsoAllocNonPagedMemory(fake, 8), nullptr);
  EXPECT_TRUE(Owner() == before);
  // The block passed to the refused calls is still live and frees normally.
  EXPECT_EQ(owner_->lpVtbl->KsoFreeMemory(owner_, block), 0u);
}

TEST_F(TrackedMemory, BlocksOfAReleasedInstanceStayButCannotBeFreed) {
  IKstl *gone = NewInstance("MEMTEST-GONE");
  ASSERT_NE(gone, nullptr);
  // Kept reachable: the blocks stay allocated once their owner is gone.
  static void *leftBehind[2];
  leftBehind[0] = gone->lpVtbl->KsoAllocPagedMemory(gone, 40);
  leftBehind[1] = gone->lpVtbl->KsoAllocNonPagedMemory(gone, 24);
  ASSERT_NE(leftBehind[0], nullptr);
  ASSERT_NE(leftBehind[1], nullptr);
  // A return of 0 means the last reference is gone, although two of the instance's blocks are
  // still allocated.
  EXPECT_EQ(gone->lpVtbl->Release(gone), 0u);
  // The blocks are no longer live ones, whichever instance now lives at
  // the released one's address.
  IKstl *next = NewInstance("MEMTEST-NEXT");
  ASSERT_NE(next, nullptr);
  const Counters before = ReadCounters(next, "MEMTEST-NEXT");
  for (void *block : leftBehind) {
    // Both a newly made instance and one that was there throughout are refused, so a block does
    // not pass to anyone when its owner goes.
    EXPECT_EQ(next->lpVtbl->KsoFreeMemory(next, block), kBadBlock);
    EXPECT_EQ(owner_->lpVtbl->KsoFreeMemory(owner_, block), kBadBlock);
  }
  EXPECT_TRUE(ReadCounters(next, "MEMTEST-NEXT") == before);
  EXPECT_EQ(next->lpVtbl->Release(next), 0u);
}

TEST_F(TrackedMemory, BlocksOfEverySizeKeepTheirTrailer) {
  // Trailers at every alignment, and sizes around the header and a page.
  for (uint32_t size : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 55u, 56u, 57u, 4095u, 4096u, 65537u}) {
    SCOPED_TRACE(size);
    auto *block =
        static_cast<unsigned char *>(owner_->lpVtbl->KsoAllocNonPagedMemory(owner_, size));
    ASSERT_NE(block, nullptr);
    // Fills the block to its last byte. If the trailer overlapped the caller's range, for example
    // at b[4] of a 5-byte block, this write would damage it and the free would be refused.
    std::memset(block, 0xEE, size);
    EXPECT_EQ(owner_->lpVtbl->KsoFreeMemory(owner_, block), 0u);
  }
}

} // namespace
