/*
 * Drives block versions through played transactions and captures the cache state they leave. A
 * test calls begin, then create or change, then commit; create and change release their use of a
 * block as soon as it is filled. chain and snapshot both walk the database's block list under the
 * cache mutex, but chain returns bare pointers without uses, while snapshot copies values that can
 * be compared later.
 */
#include "support/version_env.h"

#include <string.h>

#include <algorithm>
#include <ostream>

namespace storage_test {

std::ostream &operator<<(std::ostream &os, const CacheSnapshot &s) {
  os << "dirty " << s.uiDirtyCount << " log images " << s.uiLogImageCount << "\n";
  for (const auto &v : s.versions) {
    os << "  " << std::hex << std::get<0>(v) << std::dec << " ids " << std::get<1>(v) << ".."
       << std::get<2>(v) << " flags " << std::hex << std::get<3>(v) << std::dec << "\n";
  }
  os << "  new:";
  for (TKUINT32 a : s.newList) {
    os << " " << std::hex << a << std::dec;
  }
  os << "\n  log:";
  for (const auto &l : s.logList) {
    os << " " << std::hex << l.first << std::dec << "/" << l.second;
  }
  return os;
}

void VersionTest::reset(TKUINT uiMaxFileSize) {
  // The new fixture comes up before the old one goes, so the engine stays
  // started in between.
  std::unique_ptr<StorageFixture> pFx(new StorageFixture);
  StorageOptions opts;
  opts.uiBlockSize = m_uiBlk;
  opts.uiMaxFileSize = uiMaxFileSize ? uiMaxFileSize : 64 * m_uiBlk;
  // These tests count block addresses from the first block after a lone
  // header block, in files as small as two blocks: a created database (its
  // reserved trees take six blocks) does not fit that.
  opts.bHandBuiltFiles = true;
  ASSERT_EQ(TK_OK, pFx->setUp(opts));
  // The assignment destroys the old fixture, so the old handle in m_pDb must not be used before
  // the next line replaces it.
  m_pFx = std::move(pFx);
  m_pDb = m_pFx->newDb();
  ASSERT_NE(nullptr, m_pDb);
}

std::vector<TKUINT32> VersionTest::create(TKUINT n, TKBYTE fill) {
  std::vector<TKUINT32> out;
  for (TKUINT i = 0; i < n; i++) {
    F_CachedBlock *p = nullptr;
    // ASSERT macros need a void function, so a failure is only recorded here and the loop stops;
    // the caller then gets fewer than n addresses.
    EXPECT_EQ(0, db()->createBlock(pdb(), &p));
    if (!p) {
      break;
    }
    AmbBlockHdrTag *pHdr = p->blockHeader();
    pHdr->ui8BlkType = BLK_TYPE_DATA_ONLY;
    pHdr->ui16BlkBytesAvail = 0;
    memset(p->getBlockPtr() + AMB_BLK_HDR_SIZE, fill, m_uiBlk - AMB_BLK_HDR_SIZE);
    out.push_back(p->getBlockAddress());
    ScaReleaseCache(p, false);
  }
  return out;
}

F_CachedBlock *VersionTest::get(TKUINT32 ui32Addr) {
  F_CachedBlock *p = nullptr;
  EXPECT_EQ(0, db()->getBlock(pdb(), nullptr, ui32Addr, nullptr, &p));
  return p;
}

void VersionTest::change(TKUINT32 ui32Addr, TKBYTE fill) {
  F_CachedBlock *p = get(ui32Addr);
  ASSERT_NE(nullptr, p);
  // The call takes p by address and can put another version in it, so the fill and the release
  // must use p as it stands afterwards.
  ASSERT_EQ(0, db()->logPhysBlk(pdb(), &p));
  memset(p->getBlockPtr() + AMB_BLK_HDR_SIZE, fill, m_uiBlk - AMB_BLK_HDR_SIZE);
  ScaReleaseCache(p, false);
}

void VersionTest::commit() {
  db()->releaseLogBlocks();
  m_pFx->endUpdate(m_pDb);
}

std::vector<F_CachedBlock *> VersionTest::chain(TKUINT32 ui32Addr) {
  std::vector<F_CachedBlock *> out;
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  for (F_CachedBlock *p = db()->m_pSCacheList; p; p = p->m_pNextInDatabase) {
    if (p->getBlockAddress() == ui32Addr && !p->m_pNewerVersion) {
      for (; p; p = p->m_pOlderVersion) {
        out.push_back(p);
      }
      // The inner loop leaves p null, so without this break the outer loop's step would
      // dereference it.
      break;
    }
  }
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  return out;
}

bool VersionTest::onLogList(F_CachedBlock *pWanted) {
  for (F_CachedBlock *p = db()->m_pFirstInLogList; p; p = p->m_pNextInReplaceList) {
    // Compares the version itself, not its block address, which several versions of one block
    // share.
    if (p == pWanted) {
      return true;
    }
  }
  return false;
}

CacheSnapshot VersionTest::snapshot() {
  // These bits are masked out of the flags, so a version that only moved between lists compares
  // equal; the new and log lists are recorded separately below.
  const TKUINT16 listBits = CB_ON_WRITE_LIST | CB_ON_FREE_LIST | CB_ON_LOG_LIST | CB_ON_NEW_LIST;
  CacheSnapshot s;
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  for (F_CachedBlock *p = db()->m_pSCacheList; p; p = p->m_pNextInDatabase) {
    s.versions.emplace_back(p->getBlockAddress(), p->getLowTransID(), p->getHighTransID(),
                            static_cast<TKUINT16>(p->getFlags() & ~listBits));
  }
  s.uiDirtyCount = db()->m_uiDirtyCacheCount;
  s.uiLogImageCount = db()->m_uiLogCacheCount;
  TKUINT uiNew = 0;
  for (F_CachedBlock *p = db()->m_pFirstInNewList; p; p = p->m_pNextInReplaceList) {
    s.newList.push_back(p->getBlockAddress());
    uiNew++;
  }
  EXPECT_EQ(db()->m_uiNewCount, uiNew);
  TKUINT uiLog = 0;
  for (F_CachedBlock *p = db()->m_pFirstInLogList; p; p = p->m_pNextInReplaceList) {
    s.logList.emplace_back(p->getBlockAddress(), p->getLowTransID());
    uiLog++;
  }
  EXPECT_EQ(db()->m_uiLogListCount, uiLog);
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  // Sorting versions and log entries makes two snapshots match whatever order the lists had;
  // newList stays unsorted, so its order counts in a comparison.
  std::sort(s.versions.begin(), s.versions.end());
  std::sort(s.logList.begin(), s.logList.end());
  return s;
}

} // namespace storage_test
