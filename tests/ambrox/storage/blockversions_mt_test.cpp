// An abort waits for other threads that still use a version it made.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/version_env.h"

namespace {

using storage_test::VersionTest;

class AbortWait : public VersionTest {};

TEST_F(AbortWait, AbortReturnsOnlyAfterTheUseIsReleased) {
  begin(1);
  const std::vector<TKUINT32> a = create(2, 0x10);
  commit();
  begin(2);
  change(a[0], 0x20);
  const TKUINT32 ui32New = create(1, 0x21)[0];

  // These are two held uses, one on the private copy of a changed block and one on a block the
  // transaction created.
  F_CachedBlock *pMade = get(a[0]);
  F_CachedBlock *pCreated = get(ui32New);
  ASSERT_EQ(2u, pMade->getLowTransID());
  std::atomic<bool> bHeld{true};
  std::atomic<bool> bAborting{false};
  std::thread user([&]() {
    while (!bAborting.load()) {
      std::this_thread::yield();
    }
    // bAborting is set just before the abort call, so the sleep gives the main thread time to get
    // into it.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Cleared before the first release: an abort that waits can return only after this store, so a
    // true value later means it returned too early.
    bHeld.store(false);
    ScaReleaseCache(pMade, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ScaReleaseCache(pCreated, false);
  });
  bAborting.store(true);
  db()->freeModifiedBlocks(2);
  EXPECT_FALSE(bHeld.load());
  user.join();
  // Nothing the transaction made is left.
  const auto versions = chain(a[0]);
  ASSERT_EQ(1u, versions.size());
  EXPECT_EQ(1u, versions[0]->getLowTransID());
  EXPECT_TRUE(versions[0]->isCurrentVersion());
  EXPECT_TRUE(chain(ui32New).empty());
}

} // namespace
