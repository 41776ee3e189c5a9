// Damaged files: one bit flipped, in turn, in a B-tree block, a header
// block of logical files, a free block, a data-only block, the database
// header, a log packet and a rollback image. Each read path reports its
// corruption status (storage ones count as file corruption) and nothing
// damaged is used. Two bytes swapped inside a B-tree block keep its
// checksum but not its structure.
#include "support/bt_walk.h"
#include "support/crash_harness.h"
#include "support/storage_env.h"

#include "ambrox/db/db.h"
#include "ambrox/db/dbsystem.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/rfl_seam.h"
#include "ambrox/storage/storagesystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

using namespace crash_harness;

namespace {

constexpr TKUINT kColl = 102;
constexpr TKUINT kBlockSize = 4096;

std::string key(int i) {
  return "k" + std::to_string(1000 + i);
}
std::string value(int i) {
  // Key 7 holds a value longer than a block: a data-only chain.
  return std::string(i == 7 ? 10000 : 300, static_cast<char>('a' + i % 26));
}

// The file and offset of a block address of a database path.
std::string blockFile(const std::string &dbPath, TKUINT32 ui32Addr) {
  char szExt[8];
  snprintf(szExt, sizeof(szExt), ".%02x", static_cast<unsigned>(ui32Addr & 0xFFF));
  // Files 1-23 of the base-24 extension are plain two-digit numbers.
  return dbPath.substr(0, dbPath.size() - 3) + szExt;
}

void flipBit(const std::string &path, size_t off, int iBit = 3) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(static_cast<std::streamoff>(off));
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ (1 << iBit));
  f.seekp(static_cast<std::streamoff>(off));
  f.write(&c, 1);
}

std::string readBytes(const std::string &path, size_t off, size_t len) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(off));
  std::string s(len, '\0');
  f.read(&s[0], static_cast<std::streamsize>(len));
  return s;
}

void writeBytes(const std::string &path, size_t off, const std::string &bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(off));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// btCheck and the down links of the test tree, in a read transaction of
// its own.
RCODE checkTestTree(F_Db *pDb) {
  RCODE rc = pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr);
  if (rc != TK_OK) {
    return rc;
  }
  LFILE *pLf = collectionLFile(pDb, kColl);
  F_Btree *pBtree = nullptr;
  if (!pLf) {
    rc = DB_ERR_BAD_COLLECTION;
  } else if ((rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBtree)) == TK_OK) {
    BTREE_ERR_STRUCT err{};
    if ((rc = pBtree->btOpen(pDb, pLf, false, true)) == TK_OK &&
        (rc = pBtree->btCheck(&err)) == TK_OK) {
      rc = pBtree->checkDownLinks();
    }
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBtree);
  }
  (void)pDb->transAbort();
  return rc;
}

// Reads every entry of the test tree through the B-tree.
RCODE readTestTree(F_Db *pDb) {
  RCODE rc = pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr);
  if (rc != TK_OK) {
    return rc;
  }
  LFILE *pLf = collectionLFile(pDb, kColl);
  F_Btree bt;
  if (!pLf) {
    rc = DB_ERR_BAD_COLLECTION;
  } else if ((rc = bt.btOpen(pDb, pLf, false, true)) == TK_OK) {
    std::vector<TKBYTE> buf(20000);
    for (int i = 0; i < 60 && rc == TK_OK; i++) {
      std::string k = key(i);
      TKUINT uiKeyLen = static_cast<TKUINT>(k.size());
      TKUINT uiLen = 0;
      rc = bt.btLocateEntry(reinterpret_cast<TKBYTE *>(&k[0]), uiKeyLen, &uiKeyLen, MATCH_EXACT);
      if (rc == TK_ERR_NOT_FOUND) {
        rc = TK_OK;
        continue;
      }
      if (rc == TK_OK) {
        rc = bt.btGetEntry(reinterpret_cast<const TKBYTE *>(k.data()), uiKeyLen, uiKeyLen,
                           buf.data(), static_cast<TKUINT>(buf.size()), &uiLen);
      }
    }
    bt.btClose();
  }
  (void)pDb->transAbort();
  return rc;
}

class Damage : public ::testing::Test {
protected:
  void SetUp() override {
    f_fileSysCallsReset();
    ASSERT_TRUE(m_dir.ok());
    ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSys));
    m_pSys->setCheckpointInterval(3600);
  }
  void TearDown() override {
    f_fileSysCallsReset();
    if (m_pSys) {
      m_pSys->Release();
    }
  }

  // A database whose test tree has several leaves, a data-only chain and
  // free blocks, closed cleanly.
  void make(const std::string &p) {
    (void)m_pSys->dbRemove(p.c_str(), nullptr, nullptr, true);
    Workload w;
    w.vehicles.push_back(btEditVehicle(0, kColl, 0));
    ASSERT_EQ(TK_OK, createDatabase(m_pSys, p, w));
    IF_Db *pIfDb = nullptr;
    ASSERT_EQ(TK_OK, m_pSys->dbOpen(p.c_str(), nullptr, nullptr, nullptr, true, &pIfDb));
    F_Db *pDb = static_cast<F_Db *>(pIfDb);
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    for (int i = 0; i < 60; i++) {
      ASSERT_EQ(TK_OK, btPut(pDb, kColl, key(i), value(i)));
    }
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
    // Removing most entries frees blocks.
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    {
      LFILE *pLf = collectionLFile(pDb, kColl);
      ASSERT_NE(nullptr, pLf);
      F_Btree bt;
      ASSERT_EQ(TK_OK, bt.btOpen(pDb, pLf, false, true));
      for (int i = 20; i < 60; i++) {
        const std::string k = key(i);
        ASSERT_EQ(TK_OK, bt.btRemoveEntry(reinterpret_cast<const TKBYTE *>(k.data()),
                                          static_cast<TKUINT>(k.size())));
      }
      bt.btClose();
    }
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
    ASSERT_EQ(TK_OK, pDb->doCheckpoint(255));
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
    const AMBX_DB_HDR &hdr = pDb->m_pDatabase->m_lastCommittedDbHdr;
    m_ui32LfhBlock = hdr.ui32FirstLFBlkAddr;
    std::string err;
    const std::set<TKUINT32> avail =
        storage_test::btWalkAvailList(pDb, hdr.ui32FirstAvailBlkAddr, &err);
    ASSERT_EQ("", err);
    ASSERT_FALSE(avail.empty()) << "no free block";
    m_ui32FreeBlock = hdr.ui32FirstAvailBlkAddr;
    storage_test::BtWalk walk =
        storage_test::btWalkTree(pDb, collectionLFile(pDb, kColl), false, true);
    ASSERT_EQ("", walk.error);
    ASSERT_GE(walk.levels.size(), 2u);
    ASSERT_FALSE(walk.dataOnlyBlocks.empty());
    m_ui32Leaf = walk.levels[0][0];
    m_ui32DataOnly = *walk.dataOnlyBlocks.begin();
    (void)pDb->transAbort();
    pIfDb->Release();
  }

  storage_test::ScratchDir m_dir;
  IF_DbSystem *m_pSys = nullptr;

public:
  // The blocks make() found: the first header block of logical files, the
  // free list's head, the test tree's first leaf and a data-only block.
  TKUINT32 m_ui32LfhBlock = 0;
  TKUINT32 m_ui32FreeBlock = 0;
  TKUINT32 m_ui32Leaf = 0;
  TKUINT32 m_ui32DataOnly = 0;
};

TEST_F(Damage, EachDamagedBlockIsReportedByItsReadPath) {
  const std::string p = m_dir.path() + "/dmg.db";
  // Where the bit goes, and the read path that must report it.
  struct Case {
    const char *pszWhat;
    std::function<TKUINT32(Damage *)> block; // 0: the database header
    // The byte flipped: inside what the block's checksum covers (a free
    // block's covers only its header).
    size_t uiByte;
    RCODE rcExpected;
    // The read path after the open (not run when the open must fail).
    std::function<RCODE(F_Db *)> read;
    bool bOpenFails;
  };
  const Case cases[] = {
      {"a B-tree leaf", [](Damage *t) { return t->m_ui32Leaf; }, 200, DB_ERR_BLOCK_CHECKSUM,
       readTestTree, false},
      {"a data-only block", [](Damage *t) { return t->m_ui32DataOnly; }, 200, DB_ERR_BLOCK_CHECKSUM,
       readTestTree, false},
      {"a free block", [](Damage *t) { return t->m_ui32FreeBlock; }, 9, DB_ERR_BLOCK_CHECKSUM,
       [](F_Db *pDb) {
         // The next allocation takes the free list's head.
         RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
         for (int i = 100; i < 140 && rc == TK_OK; i++) {
           rc = btPut(pDb, kColl, key(i), value(i));
         }
         (void)pDb->transAbort();
         return rc;
       },
       false},
      {"a header block of logical files", [](Damage *t) { return t->m_ui32LfhBlock; }, 200,
       DB_ERR_BLOCK_CHECKSUM, nullptr, true},
      {"the database header", [](Damage *) { return TKUINT32(0); }, 40, DB_ERR_HDR_CHECKSUM,
       nullptr, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    make(p);
    if (HasFatalFailure()) {
      return;
    }
    const TKUINT32 ui32Blk = c.block(this);
    if (ui32Blk) {
      flipBit(blockFile(p, ui32Blk), (ui32Blk & 0xFFFFF000) + c.uiByte);
    } else {
      flipBit(p, c.uiByte);
    }
    IF_Db *pIfDb = nullptr;
    RCODE rc = m_pSys->dbOpen(p.c_str(), nullptr, nullptr, nullptr, true, &pIfDb);
    if (!c.bOpenFails) {
      ASSERT_EQ(TK_OK, rc);
      rc = c.read(static_cast<F_Db *>(pIfDb));
      pIfDb->Release();
    } else if (pIfDb) {
      pIfDb->Release();
    }
    EXPECT_EQ(c.rcExpected, rc);
    EXPECT_TRUE(F_DbSystem::errorIsFileCorrupt(rc)) << std::hex << rc;
  }
}

// Two bytes swapped inside a leaf keep the block's checksum, but the tree
// no longer checks: the structure checks of the read or btCheck say so.
TEST_F(Damage, TwoBytesSwappedInABTreeBlockAreCaughtByTheStructureChecks) {
  const std::string p = m_dir.path() + "/swap.db";
  make(p);
  const std::string file = blockFile(p, m_ui32Leaf);
  const size_t uiBlk = m_ui32Leaf & 0xFFFFF000;
  const std::string blk = readBytes(file, uiBlk, kBlockSize);
  // The first pair of different neighbouring bytes after the block header
  // (the entry offsets and the entries).
  size_t uiAt = 64;
  while (uiAt + 1 < blk.size() && blk[uiAt] == blk[uiAt + 1]) {
    uiAt++;
  }
  ASSERT_LT(uiAt + 1, blk.size());
  std::string swapped = blk;
  std::swap(swapped[uiAt], swapped[uiAt + 1]);
  ASSERT_EQ(ambCalcBlkChecksum(kBlockSize, reinterpret_cast<const TKBYTE *>(blk.data()), 0),
            ambCalcBlkChecksum(kBlockSize, reinterpret_cast<const TKBYTE *>(swapped.data()), 0))
      << "the swap changed the checksum";
  writeBytes(file, uiBlk, swapped);
  IF_Db *pIfDb = nullptr;
  ASSERT_EQ(TK_OK, m_pSys->dbOpen(p.c_str(), nullptr, nullptr, nullptr, true, &pIfDb));
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  const RCODE rcRead = readTestTree(pDb);
  const RCODE rcCheck = checkTestTree(pDb);
  EXPECT_TRUE(rcRead != TK_OK || rcCheck != TK_OK)
      << "swapped bytes at " << uiAt << " went unnoticed";
  pIfDb->Release();
}

// A power cut (a freeze) in the middle of work the open must redo: after
// commits whose log the open replays, or inside a checkpoint whose rollback
// images the open puts back.
class DamageAfterACut : public Damage {
protected:
  // Commits, then a freeze; bInCheckpoint: the freeze starts at the
  // checkpoint's first data-block write (its images and header landed).
  void cut(const std::string &p, bool bInCheckpoint) {
    (void)m_pSys->dbRemove(p.c_str(), nullptr, nullptr, true);
    AMBX_CREATE_OPTS opts{};
    opts.bKeepRflFiles = 1;
    IF_Db *pIfDb = nullptr;
    ASSERT_EQ(TK_OK,
              m_pSys->dbCreate(p.c_str(), nullptr, nullptr, nullptr, nullptr, &opts, &pIfDb));
    F_Db *pDb = static_cast<F_Db *>(pIfDb);
    for (TKUINT64 v = 5000; v < 5060; v++) {
      ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
      ASSERT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, v));
      ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
    }
    char szLog[512];
    TKUINT uiSize = sizeof(szLog);
    bool bTruncated = false;
    ASSERT_EQ(TK_OK, pDb->getRflFileName(pDb->m_pDatabase->m_lastCommittedDbHdr.ui32RflCurrFileNum,
                                         false, szLog, &uiSize, &bTruncated));
    m_log = szLog;
    if (bInCheckpoint) {
      F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
      rule.eMatch = FHOOK_MATCH_SUFFIX;
      rule.pszPattern = ".01";
      rule.eAction = FHOOK_FREEZE;
      ASSERT_EQ(0, f_fileHookAdd(rule));
      (void)pDb->doCheckpoint(255);
    } else {
      f_fileHookCountPaths();
      freezeAfterWrite(hookWrites());
    }
    EXPECT_TRUE(!bInCheckpoint || f_fileHookFrozen());
    pIfDb->Release();
    f_fileSysCallsReset();
    IF_FileHdl *pHdl = nullptr;
    ASSERT_EQ(TK_OK, f_getFileSysPtr()->openFile(p.c_str(), TK_OPEN_READ_ONLY, &pHdl));
    ASSERT_EQ(TK_OK, ambReadAndVerifyHdrInfo(nullptr, pHdl, &m_hdr, nullptr));
    pHdl->Release();
  }
  std::string m_log;
  AMBX_DB_HDR m_hdr{};
};

// One bit of a committed packet the open must replay: the open stops with
// the damaged-packet status.
TEST_F(DamageAfterACut, ADamagedLogPacketStopsTheOpen) {
  const std::string p = m_dir.path() + "/pkt.db";
  cut(p, false);
  ASSERT_EQ(m_hdr.ui32RflCurrFileNum, m_hdr.ui32RflLastCPFileNum);
  ASSERT_LT(m_hdr.ui32RflLastCPOffset + 64, m_hdr.ui32RflLastTransOffset);
  flipBit(m_log, (m_hdr.ui32RflLastCPOffset + m_hdr.ui32RflLastTransOffset) / 2);
  IF_Db *pIfDb = nullptr;
  EXPECT_EQ(DB_ERR_BAD_RFL_PACKET,
            m_pSys->dbOpen(p.c_str(), nullptr, nullptr, nullptr, true, &pIfDb));
  if (pIfDb) {
    pIfDb->Release();
  }
}

// One bit of a rollback image inside the range the header names: the open
// reports it and applies nothing after it (no log is read).
TEST_F(DamageAfterACut, ADamagedRollbackImageStopsTheOpen) {
  const std::string p = m_dir.path() + "/rbl.db";
  cut(p, true);
  ASSERT_GT(m_hdr.ui32RblEOF, kBlockSize) << "no rollback images to put back";
  flipBit(p, kBlockSize + 200);
  static std::atomic<TKUINT> s_uiReads;
  s_uiReads = 0;
  rflSetReadHook([](TKUINT, TKUINT, TKUINT) { s_uiReads++; });
  IF_Db *pIfDb = nullptr;
  const RCODE rc = m_pSys->dbOpen(p.c_str(), nullptr, nullptr, nullptr, true, &pIfDb);
  rflSetReadHook(nullptr);
  if (pIfDb) {
    pIfDb->Release();
  }
  EXPECT_TRUE(rc == DB_ERR_ROLLBACK_LOG_INCOMPLETE || rc == DB_ERR_BLOCK_CHECKSUM)
      << std::hex << rc;
  EXPECT_TRUE(F_DbSystem::errorIsFileCorrupt(rc));
  EXPECT_EQ(0u, s_uiReads.load());
}

} // namespace
