// Block-version tests: a storage fixture (the engine started, so the block
// cache exists) with one handle that plays update transactions, and helpers
// that create, change and look at cached blocks.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_VERSION_ENV_H
#define TESTS_AMBROX_STORAGE_SUPPORT_VERSION_ENV_H

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"
#include "support/storage_fixture.h"

namespace storage_test {

// The cached state a transaction must leave as it found it when it aborts:
// every version (address, low and high id, flags without list membership),
// the counts, and the members of the new and log lists.
struct CacheSnapshot {
  std::vector<std::tuple<TKUINT32, TKUINT64, TKUINT64, TKUINT16>> versions;
  TKUINT uiDirtyCount = 0;
  TKUINT uiLogImageCount = 0;
  std::vector<TKUINT32> newList;
  std::vector<std::pair<TKUINT32, TKUINT64>> logList;
  bool operator==(const CacheSnapshot &o) const {
    return versions == o.versions && uiDirtyCount == o.uiDirtyCount &&
           uiLogImageCount == o.uiLogImageCount && newList == o.newList && logList == o.logList;
  }
  bool operator!=(const CacheSnapshot &o) const { return !(*this == o); }
};
std::ostream &operator<<(std::ostream &os, const CacheSnapshot &s);

class VersionTest : public ::testing::Test {
protected:
  void SetUp() override { reset(); }

  // A fresh hand-built file set and database with files of the given
  // maximum size (64 blocks by default) and a handle without a transaction.
  void reset(TKUINT uiMaxFileSize = 0);

  StorageFixture &fx() { return *m_pFx; }
  F_Database *db() { return m_pFx->database(); }
  F_Db *pdb() { return m_pDb; }
  AMBX_DB_HDR &uncommitted() { return m_pFx->uncommittedHdr(); }
  void begin(TKUINT64 ui64TransId) { m_pFx->beginUpdate(m_pDb, ui64TransId); }
  // Commit of the played transaction as far as the cache and the headers
  // go.
  void commit();

  // Creates n blocks in the running transaction, each a data-only block
  // whose body is filled with the byte; returns their addresses.
  std::vector<TKUINT32> create(TKUINT n, TKBYTE fill);
  // The version the handle sees, with one use (null on failure).
  F_CachedBlock *get(TKUINT32 ui32Addr);
  // Changes a block (logPhysBlk, then the fill byte into its body).
  void change(TKUINT32 ui32Addr, TKBYTE fill);
  CacheSnapshot snapshot();
  // The version chain of an address, newest first (no uses added).
  std::vector<F_CachedBlock *> chain(TKUINT32 ui32Addr);
  bool onLogList(F_CachedBlock *p);

  std::unique_ptr<StorageFixture> m_pFx;
  F_Db *m_pDb = nullptr;
  TKUINT m_uiBlk = 4096;
};

} // namespace storage_test

#endif
