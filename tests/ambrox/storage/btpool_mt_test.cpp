// The B-tree object pool: reuse, closing on return, and reserving and
// returning from several threads at once.
#include <string.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/storage/blockcache.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/storagesystem.h"
#include "support/btree_env.h"

using namespace storage_test;

namespace {

// Byte order, counting its references.
class CountingCompare : public IF_ResultSetCompare {
public:
  // The result goes out through piCompare and the return code is always TK_OK, so a search using
  // this comparator sees plain byte order. The tests need the object itself, to watch its
  // reference count.
  RCODE compare(const void *pvData1, TKUINT uiLength1, const void *pvData2, TKUINT uiLength2,
                TKINT *piCompare) override {
    *piCompare = btCompareBytes(pvData1, uiLength1, pvData2, uiLength2);
    return TK_OK;
  }
};

TEST(BtPool, TheSystemObjectOwnsOne) {
  StorageFixture fx;
  ASSERT_EQ(TK_OK, fx.setUp());
  EXPECT_NE(nullptr, gv_AmbxSysData.pBtPool);
}

TEST(BtPool, ReuseAndReturnOfAnOpenTree) {
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(BtShape(), btSampleKeys(50, 30), false));
  ASSERT_EQ(TK_OK, env.write());
  // This pool is the test's own, apart from the one held by gv_AmbxSysData, so no other code can
  // take the returned object in between and the same pointer must come back.
  F_BtPool pool;
  ASSERT_EQ(TK_OK, pool.btpInit());
  F_Btree *bt = nullptr;
  ASSERT_EQ(TK_OK, pool.btpReserveBtree(&bt));
  ASSERT_NE(nullptr, bt);
  EXPECT_FALSE(bt->isOpen());
  F_Btree *first = bt;
  pool.btpReturnBtree(&bt);
  EXPECT_EQ(nullptr, bt);
  ASSERT_EQ(TK_OK, pool.btpReserveBtree(&bt));
  EXPECT_EQ(first, bt) << "the returned object comes back";

  CountingCompare *pCompare = new CountingCompare;
  // Taken before the open, so the comparison after the return shows that the pool made the still
  // positioned tree give up its cached block.
  TKUINT64 ui64Uses = gv_AmbxSysData.pBlockCacheMgr->m_ui64TotalUseCount;
  LFILE lf = env.builder().lfile();
  ASSERT_EQ(TK_OK, bt->btOpen(env.db(), &lf, false, true, pCompare));
  // One reference is the test's own from new, the other is the one the open tree holds.
  EXPECT_EQ(2, pCompare->getRefCount());
  TKBYTE key[20] = "k00010";
  TKUINT uiLen = 6, uiRead = 0;
  ASSERT_EQ(TK_OK, bt->btLocateEntry(key, sizeof(key), &uiLen, MATCH_INCL));
  TKBYTE buf[4];
  ASSERT_EQ(TK_OK, bt->btGetEntry(key, sizeof(key), uiLen, buf, sizeof(buf), &uiRead));
  pool.btpReturnBtree(&bt);
  EXPECT_EQ(ui64Uses, gv_AmbxSysData.pBlockCacheMgr->m_ui64TotalUseCount);
  EXPECT_EQ(1, pCompare->getRefCount()) << "the comparator reference is given back";
  ASSERT_EQ(TK_OK, pool.btpReserveBtree(&bt));
  EXPECT_EQ(first, bt);
  EXPECT_FALSE(bt->isOpen());
  pool.btpReturnBtree(&bt);
  pCompare->Release();
}

TEST(BtPool, ManyThreads) {
  F_BtPool pool;
  ASSERT_EQ(TK_OK, pool.btpInit());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Failures are counted in an atomic and checked after the joins, which keeps the gtest checks on
  // the main thread.
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&pool, &failures]() {
      for (int i = 0; i < 300; i++) {
        F_Btree *a = nullptr, *b = nullptr;
        // Each thread holds two trees at once, so up to twelve are out together. Equal pointers
        // would mean one object handed out twice; isOpen is reached only when both reservations
        // succeeded.
        if (pool.btpReserveBtree(&a) != TK_OK || pool.btpReserveBtree(&b) != TK_OK || a == b ||
            a->isOpen() || b->isOpen()) {
          failures++;
        }
        pool.btpReturnBtree(&b);
        pool.btpReturnBtree(&a);
      }
    });
  }
  for (auto &th : threads) {
    th.join();
  }
  EXPECT_EQ(0, failures.load());
}

} // namespace
