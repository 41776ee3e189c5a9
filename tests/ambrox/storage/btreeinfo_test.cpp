// B-tree statistics: the collector over the reserved trees of a real
// database, its sums against the B-tree check and against what was stored,
// the record bookkeeping, and damaged trees.
#include "support/minimal_upper.h"
#include "support/rec_logger.h"
#include "support/storage_fixture.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/btreeinfo.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

using namespace storage_test;

namespace {

using Bytes = std::vector<TKBYTE>;

// Every call of the progress object, and a status it returns from a given
// call on.
class RecordingStatus : public IF_BTreeInfoStatus {
public:
  struct Call {
    TKUINT64 ui64LfNum;
    bool bCollection;
    std::string name;
    TKUINT uiLevel;
    TKUINT64 ui64TreeBlocks;
    TKUINT64 ui64LevelBlocks;
    TKUINT64 ui64TotalBlocks;
    bool operator==(const Call &o) const {
      return std::tie(ui64LfNum, bCollection, name, uiLevel, ui64TreeBlocks, ui64LevelBlocks,
                      ui64TotalBlocks) == std::tie(o.ui64LfNum, o.bCollection, o.name, o.uiLevel,
                                                   o.ui64TreeBlocks, o.ui64LevelBlocks,
                                                   o.ui64TotalBlocks);
    }
  };
  RCODE infoStatus(TKUINT64 ui64LfNum, bool bCollection, const char *pszName, TKUINT uiLevel,
                   TKUINT64 ui64TreeBlocks, TKUINT64 ui64LevelBlocks,
                   TKUINT64 ui64TotalBlocks) override {
    calls.push_back({ui64LfNum, bCollection, pszName ? pszName : "", uiLevel, ui64TreeBlocks,
                     ui64LevelBlocks, ui64TotalBlocks});
    return calls.size() >= uiFailAt ? rcFail : TK_OK;
  }
  std::vector<Call> calls;
  size_t uiFailAt = ~static_cast<size_t>(0);
  RCODE rcFail = TK_OK;
};

// The leaf level's sums and the whole tree's per level, as btCheck reports
// them, indexed with 0 at the leaves.
struct CheckSums {
  RCODE rc = TK_OK;
  TKUINT uiLevels = 0;
  BTREE_LEVEL_STATS level[BT_MAX_LEVELS] = {};
};

class BTreeInfo : public StorageTest {
public:
  StorageOptions options() override {
    StorageOptions opts;
    opts.bCreateOnly = true;
    return opts;
  }
  void SetUp() override {
    StorageTest::SetUp();
    IF_Db *pIfDb = nullptr;
    ASSERT_EQ(TK_OK, m_fx.dbSystem()->dbOpen(m_fx.dbPath().c_str(), nullptr, nullptr, nullptr, true,
                                             &pIfDb));
    m_pDb = static_cast<F_Db *>(pIfDb);
    ASSERT_EQ(TK_OK, m_fx.dbSystem()->createIFBTreeInfo(&m_pInfo));
    ASSERT_NE(nullptr, m_pInfo);
  }
  void TearDown() override {
    minimalUpperHideCollection(0);
    if (m_pInfo) {
      m_pInfo->Release();
    }
    if (m_pDb) {
      if (m_pDb->getTransType() != AMBX_NO_TRANS) {
        (void)m_pDb->transAbort();
      }
      m_pDb->Release();
    }
  }
  TKUINT blockSize() { return m_pDb->m_pDatabase->getBlockSize(); }

  // The logical file of a reserved tree in the handle's transaction.
  LFILE *lfile(TKUINT uiNum, bool bCollection) {
    AMB_LFILE_ENTRY entry;
    EXPECT_EQ(TK_OK, ambGetUpperLayers()->lfileDirectory()->lookup(m_pDb->m_pDict, !bCollection,
                                                                   uiNum, &entry));
    return entry.pLFile;
  }

  // Inserts the entries into a reserved tree in an update transaction of
  // their own, committed.
  void insert(TKUINT uiNum, bool bCollection, bool bData,
              const std::vector<std::pair<Bytes, Bytes>> &entries) {
    ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    LFILE *pLFile = lfile(uiNum, bCollection);
    ASSERT_NE(nullptr, pLFile);
    F_Btree *pBt = new F_Btree;
    ASSERT_EQ(TK_OK, pBt->btOpen(m_pDb, pLFile, false, bData));
    for (const auto &e : entries) {
      ASSERT_EQ(TK_OK, pBt->btInsertEntry(e.first.data(), static_cast<TKUINT>(e.first.size()),
                                          e.second.data(), static_cast<TKUINT>(e.second.size()),
                                          true, true));
    }
    pBt->btClose();
    pBt->Release();
    ASSERT_EQ(TK_OK, m_pDb->transCommit());
  }

  // btCheck of a reserved tree in the handle's transaction (a read
  // transaction of its own without one).
  CheckSums check(TKUINT uiNum, bool bCollection, bool bData) {
    CheckSums sums;
    const bool bOwn = m_pDb->getTransType() == AMBX_NO_TRANS;
    if (bOwn) {
      EXPECT_EQ(TK_OK, m_pDb->transBegin(AMBX_READ_TRANS, 255, 0));
    }
    F_Btree *pBt = new F_Btree;
    BTREE_ERR_STRUCT err{};
    EXPECT_EQ(TK_OK, pBt->btOpen(m_pDb, lfile(uiNum, bCollection), false, bData));
    sums.rc = pBt->btCheck(&err);
    pBt->btClose();
    pBt->Release();
    sums.uiLevels = static_cast<TKUINT>(err.ui64NumLevels);
    for (TKUINT ui = 0; ui < sums.uiLevels && ui < BT_MAX_LEVELS; ui++) {
      sums.level[ui] = err.LevelStats[sums.uiLevels - 1 - ui];
    }
    if (bOwn) {
      EXPECT_EQ(TK_OK, m_pDb->transAbort());
    }
    return sums;
  }

  // The record of a collected tree by its number; -1 when there is none.
  int recordOf(TKUINT uiNum, bool bCollection) {
    const TKUINT uiCount = bCollection ? m_pInfo->getNumCollections() : m_pInfo->getNumIndexes();
    for (TKUINT ui = 0; ui < uiCount; ui++) {
      TKUINT uiGot = 0;
      const char *pszName = nullptr;
      TKUINT uiLevels = 0;
      bool bOk = bCollection ? m_pInfo->getCollectionInfo(ui, &uiGot, &pszName, &uiLevels)
                             : m_pInfo->getIndexInfo(ui, &uiGot, &pszName, &uiLevels);
      if (bOk && uiGot == uiNum) {
        return static_cast<int>(ui);
      }
    }
    return -1;
  }
  AMBX_BTREE_LEVEL_INFO levelOf(int iRecord, TKUINT uiLevel, bool bCollection) {
    AMBX_BTREE_LEVEL_INFO info{};
    bool bOk = bCollection ? m_pInfo->getCollectionLevelInfo(iRecord, uiLevel, &info)
                           : m_pInfo->getIndexLevelInfo(iRecord, uiLevel, &info);
    EXPECT_TRUE(bOk) << "record " << iRecord << " level " << uiLevel;
    return info;
  }

  // Changes a block of the tree in the handle's update transaction.
  template <class F> void changeBlock(TKUINT32 ui32Addr, F change) {
    F_CachedBlock *pSCache = nullptr;
    ASSERT_EQ(TK_OK, m_pDb->m_pDatabase->getBlock(m_pDb, nullptr, ui32Addr, nullptr, &pSCache));
    ASSERT_EQ(TK_OK, m_pDb->m_pDatabase->logPhysBlk(m_pDb, &pSCache));
    change(pSCache->getBlockPtr());
    ScaReleaseCache(pSCache, false);
  }
  // The first entry's data-only chain address of the first data-only entry
  // of the leftmost leaf, walking leaves; 0 when none.
  TKUINT32 firstChain(LFILE *pLFile) {
    TKUINT32 ui32Addr = pLFile->ui32RootBlkAddr;
    for (;;) {
      F_CachedBlock *pSCache = nullptr;
      if (m_pDb->m_pDatabase->getBlock(m_pDb, pLFile, ui32Addr, nullptr, &pSCache) != TK_OK) {
        return 0;
      }
      const TKBYTE *pucBlk = pSCache->getBlockPtr();
      TKUINT32 ui32Next = 0;
      TKUINT32 ui32Chain = 0;
      if (btLevel(pucBlk) > 0) {
        ui32Next = btChildBlkAddr(btEntryPtr(pucBlk, 0));
      } else {
        for (TKUINT ui = 0; ui < btKeyCount(pucBlk) && !ui32Chain; ui++) {
          const TKBYTE *pucEntry = btEntryPtr(pucBlk, ui);
          const TKBYTE *pucData = nullptr;
          if ((pucEntry[0] & BTE_DATA_ONLY) &&
              btGetEntryDataLength(pucEntry, &pucData, nullptr, nullptr) == 4) {
            ui32Chain = btGetU32(pucData);
          }
        }
        ui32Next = ui32Chain ? 0 : btNextBlk(pucBlk);
      }
      ScaReleaseCache(pSCache, false);
      if (ui32Chain || !ui32Next) {
        return ui32Chain;
      }
      ui32Addr = ui32Next;
    }
  }

  F_Db *m_pDb = nullptr;
  IF_BTreeInfo *m_pInfo = nullptr;
};

Bytes text(const std::string &s) {
  return Bytes(s.begin(), s.end());
}

// An index key of length-prefixed components (each prefix a little-endian
// u16 whose low 12 bits give the length) and a tail.
Bytes indexKey(std::initializer_list<std::pair<TKUINT16, std::string>> comps,
               const std::string &tail) {
  Bytes key;
  for (const auto &c : comps) {
    key.push_back(static_cast<TKBYTE>(c.first & 0xFF));
    key.push_back(static_cast<TKBYTE>(c.first >> 8));
    key.insert(key.end(), c.second.begin(), c.second.end());
  }
  key.insert(key.end(), tail.begin(), tail.end());
  return key;
}

TEST_F(BTreeInfo, AFreshDatabaseHasTheReservedTreesWithOneLevelEach) {
  RecordingStatus status;
  ASSERT_EQ(TK_OK, m_pInfo->collectCollectionInfo(m_pDb, 0, &status));
  ASSERT_EQ(TK_OK, m_pInfo->collectIndexInfo(m_pDb, 0, nullptr));
  // Its own read transaction is gone again.
  EXPECT_EQ(AMBX_NO_TRANS, m_pDb->getTransType());

  struct Want {
    bool bCollection;
    TKUINT uiNum;
    const char *pszName;
  };
  const Want want[] = {
      {true, AMBX_MAINT_COLLECTION, "MaintCollection"},
      {true, AMBX_DATA_COLLECTION, "DataCollection"},
      {true, AMBX_DICT_COLLECTION, "DictCollection"},
      {false, AMBX_DICT_NUMBER_INDEX, "DictNumberIx"},
      {false, AMBX_DICT_NAME_INDEX, "DictNameIx"},
  };
  ASSERT_EQ(3u, m_pInfo->getNumCollections());
  ASSERT_EQ(2u, m_pInfo->getNumIndexes());
  TKUINT uiCollections = 0;
  TKUINT uiIndexes = 0;
  for (const Want &w : want) {
    SCOPED_TRACE(w.pszName);
    const TKUINT uiNth = w.bCollection ? uiCollections++ : uiIndexes++;
    TKUINT uiNum = 0;
    const char *pszName = nullptr;
    TKUINT uiLevels = 0;
    ASSERT_TRUE(w.bCollection ? m_pInfo->getCollectionInfo(uiNth, &uiNum, &pszName, &uiLevels)
                              : m_pInfo->getIndexInfo(uiNth, &uiNum, &pszName, &uiLevels));
    EXPECT_EQ(w.uiNum, uiNum);
    EXPECT_STREQ(w.pszName, pszName);
    EXPECT_EQ(1u, uiLevels);
    AMBX_BTREE_LEVEL_INFO leaf = levelOf(uiNth, 0, w.bCollection);
    EXPECT_EQ(1u, leaf.ui64BlockCount);
    EXPECT_EQ(blockSize(), leaf.ui64BlockLength);
    // Only the end marker: one entry, no key bytes; the dictionary
    // collection also holds its next-number record (node 1, a 2-byte key).
    const bool bDict = w.bCollection && w.uiNum == AMBX_DICT_COLLECTION;
    EXPECT_EQ(bDict ? 2u : 1u, leaf.ui64ElmCount);
    EXPECT_EQ(bDict ? 4u : 2u, leaf.ui64ElmOffsetOverhead);
    EXPECT_EQ(bDict ? 2u : 0u, leaf.ui64ElmKeyLength);
    EXPECT_GT(leaf.ui64BytesFree, 0u);
    AMBX_BTREE_LEVEL_INFO none{};
    EXPECT_FALSE(w.bCollection ? m_pInfo->getCollectionLevelInfo(uiNth, 1, &none)
                               : m_pInfo->getIndexLevelInfo(uiNth, 1, &none));
  }

  // The progress object saw each collection's root.
  const std::vector<RecordingStatus::Call> calls = {
      {AMBX_MAINT_COLLECTION, true, "MaintCollection", 0, 1, 1, 1},
      {AMBX_DATA_COLLECTION, true, "DataCollection", 0, 1, 1, 1},
      {AMBX_DICT_COLLECTION, true, "DictCollection", 0, 1, 1, 1},
  };
  EXPECT_EQ(calls, status.calls);

  // Records that do not exist.
  TKUINT uiNum = 7;
  const char *pszName = "x";
  TKUINT uiLevels = 7;
  EXPECT_FALSE(m_pInfo->getCollectionInfo(3, &uiNum, &pszName, &uiLevels));
  EXPECT_EQ(0u, uiNum);
  EXPECT_EQ(nullptr, pszName);
  EXPECT_EQ(0u, uiLevels);
  AMBX_BTREE_LEVEL_INFO info{};
  EXPECT_FALSE(m_pInfo->getIndexLevelInfo(2, 0, &info));

  m_pInfo->clearBTreeInfo();
  EXPECT_EQ(0u, m_pInfo->getNumCollections());
  EXPECT_EQ(0u, m_pInfo->getNumIndexes());
}

TEST_F(BTreeInfo, SumsAgreeWithTheCheckAndWithWhatWasStored) {
  // Values small, in pieces over several entries, and in data-only chains
  // (key + data above B x 8 / 5).
  const TKUINT uiBlk = blockSize();
  const TKUINT uiDataOnlyAbove = uiBlk * 8 / 5;
  std::vector<std::pair<Bytes, Bytes>> entries;
  TKUINT64 ui64InEntries = 0;
  TKUINT uiDataOnly = 0;
  for (TKUINT ui = 0; ui < 400; ui++) {
    char szKey[16];
    snprintf(szKey, sizeof(szKey), "k%05u", static_cast<unsigned>(ui));
    TKUINT uiLen = 10 + (ui * 37) % 300;
    if (ui % 50 == 7) {
      uiLen = uiBlk + uiBlk / 4; // pieces
    } else if (ui % 50 == 21) {
      uiLen = 2 * uiBlk + 100; // a chain of data-only blocks
    }
    Bytes value(uiLen, static_cast<TKBYTE>('a' + ui % 26));
    if (strlen(szKey) + uiLen > uiDataOnlyAbove) {
      uiDataOnly++;
    } else {
      ui64InEntries += uiLen;
    }
    entries.push_back({text(szKey), value});
  }
  insert(AMBX_DATA_COLLECTION, true, true, entries);

  ASSERT_EQ(TK_OK, m_pInfo->collectCollectionInfo(m_pDb, AMBX_DATA_COLLECTION, nullptr));
  ASSERT_EQ(1u, m_pInfo->getNumCollections());
  TKUINT uiNum = 0;
  const char *pszName = nullptr;
  TKUINT uiLevels = 0;
  ASSERT_TRUE(m_pInfo->getCollectionInfo(0, &uiNum, &pszName, &uiLevels));
  EXPECT_STREQ("DataCollection", pszName);
  const CheckSums sums = check(AMBX_DATA_COLLECTION, true, true);
  ASSERT_EQ(TK_OK, sums.rc);
  ASSERT_GE(uiLevels, 2u);
  ASSERT_EQ(sums.uiLevels, uiLevels);

  for (TKUINT uiLevel = 0; uiLevel < uiLevels; uiLevel++) {
    SCOPED_TRACE(uiLevel);
    const AMBX_BTREE_LEVEL_INFO info = levelOf(0, uiLevel, true);
    const BTREE_LEVEL_STATS &want = sums.level[uiLevel];
    EXPECT_EQ(want.ui64BlkCount, info.ui64BlockCount);
    EXPECT_EQ(want.ui64BlkCount * uiBlk, info.ui64BlockLength);
    EXPECT_EQ(want.ui64BytesUsed, info.ui64BlockLength - info.ui64BytesFree);
    EXPECT_EQ(want.ui64KeyCount, info.ui64ElmCount);
    EXPECT_EQ(2 * want.ui64KeyCount, info.ui64ElmOffsetOverhead);
    EXPECT_EQ(want.ui64DOBlkCount, info.ui64DataOnlyBlockCount);
    EXPECT_EQ(want.ui64DOBlkCount * uiBlk, info.ui64DataOnlyBlockLength);
    EXPECT_EQ(want.ui64DOBytesUsed, info.ui64DataOnlyBlockLength - info.ui64DataOnlyBytesFree);
    // No index: nothing of components.
    EXPECT_EQ(0u, info.ui64KeyDataSize + info.ui64KeyIdSize + info.ui64KeyComponentLengthsSize);
    if (uiLevel > 0) {
      // Non-leaf entries: a child address and a 2-byte key length each.
      EXPECT_EQ(4 * info.ui64ElmCount, info.ui64ElmChildAddrsOvhd);
      EXPECT_EQ(2 * info.ui64ElmCount, info.ui64ElmKeyLengthOvhd);
      EXPECT_EQ(0u, info.ui64DataElmCount);
    }
  }

  const AMBX_BTREE_LEVEL_INFO leaf = levelOf(0, 0, true);
  const BTREE_LEVEL_STATS &leafWant = sums.level[0];
  // Every leaf entry carries data; pieces after the first are
  // continuations; every key but the end marker's is 6 bytes.
  EXPECT_EQ(leaf.ui64ElmCount, leaf.ui64DataElmCount);
  EXPECT_EQ(leafWant.ui64KeyCount - leafWant.ui64FirstKeyCount, leaf.ui64ContElmCount);
  EXPECT_GT(leaf.ui64ContElmCount, 0u);
  EXPECT_EQ(6 * (leaf.ui64ElmCount - 1), leaf.ui64ElmKeyLength);
  // Value bytes in entries, and a 4-byte address for each chain.
  EXPECT_EQ(ui64InEntries + 4 * uiDataOnly, leaf.ui64ElmDataLength);
  EXPECT_GE(leaf.ui64DataOnlyBlockCount, 3u * uiDataOnly);
  // Each entry's lengths: one or two bytes each of key and data length.
  EXPECT_GE(leaf.ui64ElmKeyLengthOvhd, leaf.ui64ElmCount);
  EXPECT_LE(leaf.ui64ElmKeyLengthOvhd, 2 * leaf.ui64ElmCount);
  EXPECT_GE(leaf.ui64ElmDataLenOvhd, leaf.ui64ElmCount);
  // Overall lengths on first pieces of values in pieces and on chains.
  EXPECT_EQ(0u, leaf.ui64ElmOADataLenOvhd % 4);
  EXPECT_GE(leaf.ui64ElmOADataLenOvhd / 4, uiDataOnly);
  EXPECT_EQ(0u, leaf.ui64ElmCountsOvhd + leaf.ui64ElmChildAddrsOvhd);

  // Collecting it again refreshes the one record; inside the caller's
  // update transaction the collector sees its uncommitted entries.
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  {
    F_Btree *pBt = new F_Btree;
    ASSERT_EQ(TK_OK, pBt->btOpen(m_pDb, lfile(AMBX_DATA_COLLECTION, true), false, true));
    const Bytes key = text("k99999");
    const Bytes value(20, 'z');
    ASSERT_EQ(TK_OK, pBt->btInsertEntry(key.data(), 6, value.data(), 20, true, true));
    pBt->btClose();
    pBt->Release();
  }
  ASSERT_EQ(TK_OK, m_pInfo->collectCollectionInfo(m_pDb, AMBX_DATA_COLLECTION, nullptr));
  EXPECT_EQ(AMBX_UPDATE_TRANS, m_pDb->getTransType());
  ASSERT_EQ(TK_OK, m_pDb->transAbort());
  ASSERT_EQ(1u, m_pInfo->getNumCollections());
  EXPECT_EQ(leaf.ui64ElmCount + 1, levelOf(0, 0, true).ui64ElmCount);
  EXPECT_EQ(leaf.ui64ElmDataLength + 20, levelOf(0, 0, true).ui64ElmDataLength);
}

TEST_F(BTreeInfo, IndexKeysSplitIntoTheirComponents) {
  // The number index has two key components.
  struct Case {
    Bytes key;
    TKUINT64 ui64CompBytes;
    TKUINT64 ui64LenBytes;
    TKUINT64 ui64Rest;
  };
  const Case cases[] = {
      {indexKey({{3, "abc"}, {2, "xy"}}, "id1"), 5, 4, 3},
      // Only the low 12 bits are the length.
      {indexKey({{0x3003, "def"}, {0xF001, "q"}}, ""), 4, 4, 0},
      // 4094 and 4095 mark components without bytes.
      {indexKey({{0x0FFE, ""}, {0x0FFF, ""}}, "tail"), 0, 4, 4},
      // A key that ends before its second component: the rest is one byte
      // too short for a length field.
      {indexKey({{1, "r"}}, "z"), 1, 2, 1},
      {indexKey({{1, "s"}}, ""), 1, 2, 0},
  };
  std::vector<std::pair<Bytes, Bytes>> entries;
  TKUINT64 ui64Comp = 0;
  TKUINT64 ui64Lens = 0;
  TKUINT64 ui64Rest = 0;
  TKUINT64 ui64KeyBytes = 0;
  for (const Case &c : cases) {
    entries.push_back({c.key, Bytes()});
    ui64Comp += c.ui64CompBytes;
    ui64Lens += c.ui64LenBytes;
    ui64Rest += c.ui64Rest;
    ui64KeyBytes += c.key.size();
  }
  std::sort(entries.begin(), entries.end());
  insert(AMBX_DICT_NUMBER_INDEX, false, false, entries);
  ASSERT_EQ(TK_OK, check(AMBX_DICT_NUMBER_INDEX, false, false).rc);

  ASSERT_EQ(TK_OK, m_pInfo->collectIndexInfo(m_pDb, AMBX_DICT_NUMBER_INDEX, nullptr));
  const int iRec = recordOf(AMBX_DICT_NUMBER_INDEX, false);
  ASSERT_EQ(0, iRec);
  const AMBX_BTREE_LEVEL_INFO leaf = levelOf(iRec, 0, false);
  EXPECT_EQ(ui64KeyBytes, leaf.ui64ElmKeyLength);
  EXPECT_EQ(ui64Comp, leaf.ui64KeyDataSize);
  EXPECT_EQ(ui64Lens, leaf.ui64KeyComponentLengthsSize);
  EXPECT_EQ(ui64Rest, leaf.ui64KeyIdSize);
  EXPECT_EQ(leaf.ui64ElmKeyLength,
            leaf.ui64KeyDataSize + leaf.ui64KeyComponentLengthsSize + leaf.ui64KeyIdSize);
  // Leaves without data: a 2-byte key length per entry, no data.
  EXPECT_EQ(2 * leaf.ui64ElmCount, leaf.ui64ElmKeyLengthOvhd);
  EXPECT_EQ(0u, leaf.ui64DataElmCount + leaf.ui64ElmDataLength + leaf.ui64ElmDataLenOvhd);
}

TEST_F(BTreeInfo, ARecordGoesWhenItsNumberLeavesTheDictionary) {
  ASSERT_EQ(TK_OK, m_pInfo->collectCollectionInfo(m_pDb, 0, nullptr));
  ASSERT_EQ(3u, m_pInfo->getNumCollections());
  // Collecting one again keeps one record.
  ASSERT_EQ(TK_OK, m_pInfo->collectCollectionInfo(m_pDb, AMBX_MAINT_COLLECTION, nullptr));
  ASSERT_EQ(3u, m_pInfo->getNumCollections());

  // The dictionary no longer knows the maintenance collection: its record
  // goes, the later ones move down, and that is no failure.
  minimalUpperHideCollection(AMBX_MAINT_COLLECTION);
  EXPECT_EQ(TK_OK, m_pInfo->collectCollectionInfo(m_pDb, AMBX_MAINT_COLLECTION, nullptr));
  ASSERT_EQ(2u, m_pInfo->getNumCollections());
  EXPECT_EQ(-1, recordOf(AMBX_MAINT_COLLECTION, true));
  EXPECT_EQ(0, recordOf(AMBX_DATA_COLLECTION, true));
  EXPECT_EQ(1, recordOf(AMBX_DICT_COLLECTION, true));
  // A number it never had: nothing is added.
  EXPECT_EQ(TK_OK, m_pInfo->collectCollectionInfo(m_pDb, 77, nullptr));
  EXPECT_EQ(TK_OK, m_pInfo->collectIndexInfo(m_pDb, 77, nullptr));
  EXPECT_EQ(2u, m_pInfo->getNumCollections());
  EXPECT_EQ(0u, m_pInfo->getNumIndexes());
}

TEST_F(BTreeInfo, TheProgressObjectSeesEveryBlockAndCanStopTheWalk) {
  std::vector<std::pair<Bytes, Bytes>> entries;
  for (TKUINT ui = 0; ui < 300; ui++) {
    char szKey[16];
    snprintf(szKey, sizeof(szKey), "p%05u", static_cast<unsigned>(ui));
    entries.push_back({text(szKey), Bytes(100, 'v')});
  }
  insert(AMBX_DATA_COLLECTION, true, true, entries);
  const CheckSums sums = check(AMBX_DATA_COLLECTION, true, true);
  ASSERT_EQ(2u, sums.uiLevels);
  const TKUINT64 ui64Leaves = sums.level[0].ui64BlkCount;
  ASSERT_GE(ui64Leaves, 3u);

  RecordingStatus status;
  ASSERT_EQ(TK_OK, m_pInfo->collectCollectionInfo(m_pDb, AMBX_DATA_COLLECTION, &status));
  std::vector<RecordingStatus::Call> want = {
      {AMBX_DATA_COLLECTION, true, "DataCollection", 1, 1, 1, 1}};
  for (TKUINT64 ui = 1; ui <= ui64Leaves; ui++) {
    want.push_back({AMBX_DATA_COLLECTION, true, "DataCollection", 0, ui + 1, ui, ui + 1});
  }
  EXPECT_EQ(want, status.calls);

  // A status other than 0 stops the walk with that status; the record
  // keeps what was collected.
  RecordingStatus stopper;
  stopper.uiFailAt = 3;
  stopper.rcFail = DB_ERR_CALLBACK_ABORT;
  EXPECT_EQ(stopper.rcFail, m_pInfo->collectCollectionInfo(m_pDb, AMBX_DATA_COLLECTION, &stopper));
  EXPECT_EQ(3u, stopper.calls.size());
  ASSERT_EQ(1u, m_pInfo->getNumCollections());
  EXPECT_EQ(2u, levelOf(0, 0, true).ui64BlockCount);
  EXPECT_EQ(AMBX_NO_TRANS, m_pDb->getTransType());
}

// Each damage stops the walk with TK_ERR_BTREE_ERROR and one line naming
// the block, the tree's logical file and the place in the collector that
// found it.
TEST_F(BTreeInfo, DamagedTreesStopTheWalkWithABTreeError) {
  std::vector<std::pair<Bytes, Bytes>> entries;
  for (TKUINT ui = 0; ui < 300; ui++) {
    char szKey[16];
    snprintf(szKey, sizeof(szKey), "d%05u", static_cast<unsigned>(ui));
    entries.push_back({text(szKey), Bytes(ui == 150 ? 3 * blockSize() : 100, 'w')});
  }
  insert(AMBX_DATA_COLLECTION, true, true, entries);
  insert(AMBX_DICT_NUMBER_INDEX, false, false, {{indexKey({{2, "ok"}, {1, "k"}}, ""), Bytes()}});

  struct Damage {
    const char *pszWhat;
    TKUINT uiNum;
    bool bCollection;
    // Applied in the update transaction; returns the block the line must
    // name, 0 when it found nothing to damage.
    std::function<TKUINT32(BTreeInfo *, LFILE *)> apply;
  };
  // The root's children, read in the transaction.
  auto child = [](BTreeInfo *t, LFILE *pLf, TKUINT uiEntry) {
    F_CachedBlock *pRoot = nullptr;
    EXPECT_EQ(TK_OK, t->m_pDb->m_pDatabase->getBlock(t->m_pDb, pLf, pLf->ui32RootBlkAddr, nullptr,
                                                     &pRoot));
    const TKUINT32 ui32Child = btChildBlkAddr(btEntryPtr(pRoot->getBlockPtr(), uiEntry));
    ScaReleaseCache(pRoot, false);
    return ui32Child;
  };
  const Damage damages[] = {
      {"root level 200", AMBX_DATA_COLLECTION, true,
       [](BTreeInfo *t, LFILE *pLf) {
         t->changeBlock(pLf->ui32RootBlkAddr, [](TKBYTE *p) { p[BT_LEVEL_OFFSET] = 200; });
         return pLf->ui32RootBlkAddr;
       }},
      {"leaf naming another logical file", AMBX_DATA_COLLECTION, true,
       [&](BTreeInfo *t, LFILE *pLf) {
         const TKUINT32 ui32Leaf = child(t, pLf, 1);
         t->changeBlock(ui32Leaf, [](TKBYTE *p) { btSetU16(p + BT_LF_NUM_OFFSET, 0xFFFD); });
         return ui32Leaf;
       }},
      {"a level that loops back", AMBX_DATA_COLLECTION, true,
       [&](BTreeInfo *t, LFILE *pLf) {
         // The first leaf, met again, does not name the second as its
         // previous block.
         const TKUINT32 ui32First = child(t, pLf, 0);
         const TKUINT32 ui32Second = child(t, pLf, 1);
         t->changeBlock(ui32Second, [&](TKBYTE *p) { btSetU32(p + BLK_NEXT_OFFSET, ui32First); });
         return ui32First;
       }},
      {"an entry outside its leaf", AMBX_DATA_COLLECTION, true,
       [&](BTreeInfo *t, LFILE *pLf) {
         const TKUINT32 ui32Leaf = child(t, pLf, 1);
         t->changeBlock(ui32Leaf, [](TKBYTE *p) { btSetU16(p + btArrayStart(p), 0xFFF0); });
         return ui32Leaf;
       }},
      {"a data-only chain that loops", AMBX_DATA_COLLECTION, true,
       [](BTreeInfo *t, LFILE *pLf) {
         const TKUINT32 ui32Chain = t->firstChain(pLf);
         if (!ui32Chain) {
           return TKUINT32(0);
         }
         F_CachedBlock *pFirst = nullptr;
         EXPECT_EQ(TK_OK,
                   t->m_pDb->m_pDatabase->getBlock(t->m_pDb, pLf, ui32Chain, nullptr, &pFirst));
         const TKUINT32 ui32Second = btNextBlk(pFirst->getBlockPtr());
         ScaReleaseCache(pFirst, false);
         if (!ui32Second) {
           return TKUINT32(0);
         }
         t->changeBlock(ui32Second, [&](TKBYTE *p) { btSetU32(p + BLK_NEXT_OFFSET, ui32Chain); });
         return ui32Chain;
       }},
      {"a chain block of another type", AMBX_DATA_COLLECTION, true,
       [](BTreeInfo *t, LFILE *pLf) {
         const TKUINT32 ui32Chain = t->firstChain(pLf);
         if (ui32Chain) {
           t->changeBlock(ui32Chain, [](TKBYTE *p) { p[BLK_TYPE_OFFSET] = BLK_TYPE_LFH; });
         }
         return ui32Chain;
       }},
      {"a component length past the key", AMBX_DICT_NUMBER_INDEX, false,
       [](BTreeInfo *t, LFILE *pLf) {
         F_Btree *pBt = new F_Btree;
         EXPECT_EQ(TK_OK, pBt->btOpen(t->m_pDb, pLf, false, false));
         const Bytes key = indexKey({{200, "ab"}}, "");
         EXPECT_EQ(TK_OK, pBt->btInsertEntry(key.data(), static_cast<TKUINT>(key.size()), nullptr,
                                             0, true, true));
         pBt->btClose();
         pBt->Release();
         // The index's one block.
         return pLf->ui32RootBlkAddr;
       }},
  };
  RecLogger *pLogger = new RecLogger;
  m_fx.dbSystem()->setLogger(pLogger);
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.pszWhat);
    m_pInfo->clearBTreeInfo();
    ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    LFILE *pLf = lfile(d.uiNum, d.bCollection);
    const TKUINT32 ui32Named = d.apply(this, pLf);
    ASSERT_NE(0u, ui32Named);
    pLogger->clear();
    const RCODE rc = d.bCollection ? m_pInfo->collectCollectionInfo(m_pDb, d.uiNum, nullptr)
                                   : m_pInfo->collectIndexInfo(m_pDb, d.uiNum, nullptr);
    EXPECT_EQ(TK_ERR_BTREE_ERROR, rc);
    const std::string logged = pLogger->text();
    char szExpected[128];
    snprintf(szExpected, sizeof(szExpected),
             "is damaged: block 0x%X of logical file %u, found at File=storage/btreeinfo.cpp, "
             "Line=",
             static_cast<unsigned>(ui32Named), static_cast<unsigned>(d.uiNum));
    EXPECT_NE(std::string::npos, logged.find(szExpected)) << logged;
    EXPECT_EQ(logged.find("is damaged"), logged.rfind("is damaged")) << logged;
    // The record stays with what was collected before the damage.
    EXPECT_EQ(1u, d.bCollection ? m_pInfo->getNumCollections() : m_pInfo->getNumIndexes());
    ASSERT_EQ(TK_OK, m_pDb->transAbort());
  }
  m_fx.dbSystem()->setLogger(nullptr);
  pLogger->Release();
  // Undamaged again after the aborts.
  EXPECT_EQ(TK_OK, m_pInfo->collectCollectionInfo(m_pDb, AMBX_DATA_COLLECTION, nullptr));
  EXPECT_EQ(TK_OK, m_pInfo->collectIndexInfo(m_pDb, AMBX_DICT_NUMBER_INDEX, nullptr));
}

// A directory of logical files with nothing behind it but the records a
// test hands it: the dictionary version it is given is never looked at.
class FakeDirectory : public IF_LFileDirectory {
public:
  struct Tree {
    bool bIndex;
    TKUINT uiNum;
    const LFILE *pRecord; // the tree's record (renumbered to uiNum)
    const char *pszName;
    RCODE rcLookup = TK_OK;
    RCODE rcName = TK_OK;
  };
  explicit FakeDirectory(std::vector<Tree> trees) : m_trees(std::move(trees)) {
    m_colls.resize(m_trees.size());
    for (size_t ui = 0; ui < m_trees.size(); ui++) {
      m_colls[ui].lfInfo = *m_trees[ui].pRecord;
      m_colls[ui].lfInfo.uiLfNum = m_trees[ui].uiNum;
    }
  }
  RCODE lookup(F_Dict *, bool bIndex, TKUINT uiLfNum, AMB_LFILE_ENTRY *pEntry) override {
    *pEntry = AMB_LFILE_ENTRY{};
    const int i = find(bIndex, uiLfNum);
    if (i < 0) {
      return bIndex ? DB_ERR_BAD_INDEX : DB_ERR_BAD_COLLECTION;
    }
    if (m_trees[i].rcLookup != TK_OK) {
      return m_trees[i].rcLookup;
    }
    fill(i, pEntry);
    return TK_OK;
  }
  bool next(F_Dict *, bool bIndex, TKUINT uiLfNum, AMB_LFILE_ENTRY *pEntry) override {
    *pEntry = AMB_LFILE_ENTRY{};
    int iBest = -1;
    for (size_t ui = 0; ui < m_trees.size(); ui++) {
      if (m_trees[ui].bIndex == bIndex && m_trees[ui].uiNum > uiLfNum &&
          (iBest < 0 || m_trees[ui].uiNum < m_trees[iBest].uiNum)) {
        iBest = static_cast<int>(ui);
      }
    }
    if (iBest >= 0) {
      fill(iBest, pEntry);
    }
    return iBest >= 0;
  }
  RCODE encDefId(F_Dict *, bool, TKUINT, TKUINT *puiEncDefId) override {
    *puiEncDefId = 0;
    return TK_OK;
  }
  RCODE encDefExists(F_Dict *, TKUINT) override { return DB_ERR_BAD_ENCDEF_NUMBER; }
  RCODE name(F_StorageDb *, bool bIndex, TKUINT uiLfNum, char *pszName,
             TKUINT *puiBufSize) override {
    const int i = find(bIndex, uiLfNum);
    if (i < 0 || m_trees[i].rcName != TK_OK) {
      return i < 0 ? DB_ERR_BAD_INDEX : m_trees[i].rcName;
    }
    const TKUINT uiLen = static_cast<TKUINT>(strlen(m_trees[i].pszName));
    if (pszName) {
      if (*puiBufSize <= uiLen) {
        return TK_ERR_INVALID_PARM;
      }
      memcpy(pszName, m_trees[i].pszName, uiLen + 1);
    }
    *puiBufSize = uiLen;
    return TK_OK;
  }
  RCODE allocKeyCompare(F_StorageDb *, IXD *, IF_ResultSetCompare **ppCompare) override {
    *ppCompare = nullptr;
    return TK_OK;
  }
  // The report changes nothing: a copy is never asked for.
  RCODE ownCopy(F_StorageDb *) override { return TK_ERR_ILLEGAL_OP; }

private:
  int find(bool bIndex, TKUINT uiLfNum) const {
    for (size_t ui = 0; ui < m_trees.size(); ui++) {
      if (m_trees[ui].bIndex == bIndex && m_trees[ui].uiNum == uiLfNum) {
        return static_cast<int>(ui);
      }
    }
    return -1;
  }
  void fill(int i, AMB_LFILE_ENTRY *pEntry) {
    pEntry->pLFile = &m_colls[i].lfInfo;
    pEntry->pCollection = m_trees[i].bIndex ? nullptr : &m_colls[i];
    pEntry->uiKeyComponents = m_trees[i].bIndex ? 1 : 0;
  }
  std::vector<Tree> m_trees;
  std::vector<F_COLLECTION> m_colls; // each tree's record under its own number
};

// The report asks storage's directory only: trees it does not list are not
// reported, the ones it lists are under its numbers and names, and its
// failures are the report's (an unknown number only drops the record).
TEST_F(BTreeInfo, TheReportSeesOnlyWhatTheDirectoryLists) {
  // Trees that only storage knows: collections 5 and 7 and index 9, made
  // without the dictionary hearing of them.
  LFILE coll5{};
  LFILE coll7{};
  LFILE ix9{};
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  F_Database *pDatabase = m_pDb->m_pDatabase;
  ASSERT_EQ(TK_OK,
            pDatabase->lFileCreate(m_pDb, &coll5, nullptr, 5, AMB_LF_COLLECTION, false, true, 0));
  ASSERT_EQ(TK_OK,
            pDatabase->lFileCreate(m_pDb, &coll7, nullptr, 7, AMB_LF_COLLECTION, false, true, 0));
  ASSERT_EQ(TK_OK, pDatabase->lFileCreate(m_pDb, &ix9, nullptr, 9, AMB_LF_INDEX, false, true, 0));
  ASSERT_EQ(TK_OK, m_pDb->transCommit());
  LFILE *pColl5 = &coll5;
  LFILE *pColl7 = &coll7;
  LFILE *pIx9 = &ix9;
  struct Case {
    const char *pszWhat;
    std::vector<FakeDirectory::Tree> trees;
    bool bCollection;
    TKUINT uiAsk; // 0: every tree of the kind
    RCODE rcWant;
    std::vector<std::pair<TKUINT, std::string>> records;
  };
  const Case cases[] = {
      {"collections",
       {{false, 7, pColl7, "Seven"}, {false, 5, pColl5, "Five"}, {true, 9, pIx9, "Nine"}},
       true,
       0,
       TK_OK,
       {{5, "Five"}, {7, "Seven"}}},
      {"indexes",
       {{true, 9, pIx9, "Nine"}, {false, 5, pColl5, "Five"}},
       false,
       0,
       TK_OK,
       {{9, "Nine"}}},
      {"one by number",
       {{false, 5, pColl5, "Five"}, {false, 7, pColl7, "Seven"}},
       true,
       7,
       TK_OK,
       {{7, "Seven"}}},
      {"unknown number", {{false, 5, pColl5, "Five"}}, true, 6, TK_OK, {}},
      {"nothing listed", {}, true, 0, TK_OK, {}},
      {"lookup fails",
       {{false, 5, pColl5, "Five"}, {false, 6, pColl5, "Six", TK_ERR_MEM}},
       true,
       0,
       TK_ERR_MEM,
       {{5, "Five"}}},
      // The record made for the number stays, without a name.
      {"name fails", {{true, 9, pIx9, "Nine", TK_OK, TK_ERR_MEM}}, false, 9, TK_ERR_MEM, {{9, ""}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    FakeDirectory directory(c.trees);
    m_pInfo->clearBTreeInfo();
    minimalUpperSetDirectory(&directory);
    const RCODE rc = c.bCollection ? m_pInfo->collectCollectionInfo(m_pDb, c.uiAsk, nullptr)
                                   : m_pInfo->collectIndexInfo(m_pDb, c.uiAsk, nullptr);
    minimalUpperSetDirectory(nullptr);
    EXPECT_EQ(c.rcWant, rc);
    std::vector<std::pair<TKUINT, std::string>> got;
    const TKUINT uiCount = c.bCollection ? m_pInfo->getNumCollections() : m_pInfo->getNumIndexes();
    for (TKUINT ui = 0; ui < uiCount; ui++) {
      TKUINT uiNum = 0;
      const char *pszName = nullptr;
      TKUINT uiLevels = 0;
      ASSERT_TRUE(c.bCollection ? m_pInfo->getCollectionInfo(ui, &uiNum, &pszName, &uiLevels)
                                : m_pInfo->getIndexInfo(ui, &uiNum, &pszName, &uiLevels));
      if (c.rcWant == TK_OK) {
        EXPECT_EQ(1u, uiLevels);
        EXPECT_EQ(1u, levelOf(ui, 0, c.bCollection).ui64BlockCount);
      }
      got.push_back({uiNum, pszName ? pszName : ""});
    }
    EXPECT_EQ(c.records, got);
    EXPECT_EQ(AMBX_NO_TRANS, m_pDb->getTransType());
  }
}

} // namespace
