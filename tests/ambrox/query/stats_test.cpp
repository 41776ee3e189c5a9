// Statistics records: find-or-insert against a model, block I/O record
// selection, reset, copy and merge with their allocation failures, elapsed
// calendar time, the saved-query list and the system object's statistics
// slots.
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/query/savedqueries.h"
#include "ambrox/storage/lfile.h"
#include "ambrox/storage/storagesystem.h"
#include "support/storage_fixture.h"
#include "umbo/btree/btformat.h"

#include "../../umbo/support/seams.h"

namespace {

using umbo_test::ScopedAllocFailure;

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// A statistics block that frees itself.
struct Block {
  // Zero initialisation is what makes an empty block: no arrays, no records, not collecting.
  AMBX_STATS s{};
  Block() = default;
  ~Block() {
    // A reset of a collecting block gives it a new start time, so collecting ends before the
    // arrays are freed.
    s.bCollectingStats = 0;
    ambStatReset(&s, true);
  }
  // A copy would share the arrays, and the second destructor would free them again.
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
};

// Finds or inserts by name, searching from index uiStart. The returned pointer goes stale as soon
// as another insert moves the records or reallocates the array, so callers look a name up again
// after inserting others.
AMBX_DB_STATS *db(AMBX_STATS *pStats, const std::string &name, TKUINT uiStart = 0,
                  TKUINT *puiPos = nullptr) {
  AMBX_DB_STATS *pDb = nullptr;
  EXPECT_EQ(TK_OK, ambStatGetDbByName(pStats, name.c_str(), uiStart, &pDb, nullptr, puiPos));
  return pDb;
}

// The same for a logical file, whose key is number and type together. A caller that keeps the
// pointer across another insert may find a different record behind it.
AMBX_LFILE_STATS *lf(AMBX_DB_STATS *pDb, TKUINT64 ui64Num, TKUINT32 ui32Type, TKUINT uiStart = 0,
                     TKUINT *puiPos = nullptr) {
  AMBX_LFILE_STATS *pLf = nullptr;
  EXPECT_EQ(TK_OK, ambStatGetLFile(pDb, ui64Num, ui32Type, uiStart, &pLf, nullptr, puiPos));
  return pLf;
}

// Names come out in array order, so comparing the result with a sorted list also checks the order
// of the records.
std::vector<std::string> names(const AMBX_STATS &s) {
  std::vector<std::string> out;
  for (TKUINT ui = 0; ui < s.uiNumDbStats; ui++) {
    out.push_back(s.pDbStats[ui].pszDbName);
  }
  return out;
}

// The 64-bit words of a record from uiFrom to uiTo (byte offsets).
template <typename T> std::vector<TKUINT64> words(const T &rec, size_t uiFrom, size_t uiTo) {
  std::vector<TKUINT64> out;
  // The range must be a multiple of 8 bytes and hold nothing but 64-bit counters; a pointer or a
  // key inside it would be taken for a counter.
  for (size_t uiOff = uiFrom; uiOff < uiTo; uiOff += 8) {
    TKUINT64 ui64;
    memcpy(&ui64, reinterpret_cast<const TKBYTE *>(&rec) + uiOff, 8);
    out.push_back(ui64);
  }
  return out;
}

// Every counter of a logical-file record (three block records, splits and
// merges), and of a database record (its 11 counters, the LFH and avail
// records and its 21 counters).
std::vector<TKUINT64> lfCounters(const AMBX_LFILE_STATS &rec) {
  // This relies on the member order of the record: the counters run from RootBlockStats up to the
  // key, 3 * 12 + 2 = 38 words.
  return words(rec, offsetof(AMBX_LFILE_STATS, RootBlockStats),
               offsetof(AMBX_LFILE_STATS, ui64LFileNum));
}
std::vector<TKUINT64> dbCounters(const AMBX_DB_STATS &rec) {
  // Two ranges are joined because the members from ui64LFileAllocSeq up to LFHBlockStats are
  // bookkeeping. The result has 11 + 24 + 21 = 56 words.
  std::vector<TKUINT64> out = words(rec, offsetof(AMBX_DB_STATS, ui64ReadTransactions),
                                    offsetof(AMBX_DB_STATS, ui64LFileAllocSeq));
  std::vector<TKUINT64> tail =
      words(rec, offsetof(AMBX_DB_STATS, LFHBlockStats), sizeof(AMBX_DB_STATS));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

template <typename T> void fillWords(T *pRec, size_t uiFrom, size_t uiTo, std::mt19937_64 &rng) {
  for (size_t uiOff = uiFrom; uiOff < uiTo; uiOff += 8) {
    // Values stay below 1000, so sums over many merges cannot overflow.
    const TKUINT64 ui64 = rng() % 1000;
    memcpy(reinterpret_cast<TKBYTE *>(pRec) + uiOff, &ui64, 8);
  }
}
void fillDb(AMBX_DB_STATS *pDb, std::mt19937_64 &rng) {
  // The gap between the two ranges is left alone: overwriting the array's generation or the other
  // bookkeeping there would break later lookups.
  fillWords(pDb, offsetof(AMBX_DB_STATS, ui64ReadTransactions),
            offsetof(AMBX_DB_STATS, ui64LFileAllocSeq), rng);
  fillWords(pDb, offsetof(AMBX_DB_STATS, LFHBlockStats), sizeof(AMBX_DB_STATS), rng);
}
void fillLf(AMBX_LFILE_STATS *pLf, std::mt19937_64 &rng) {
  // Stopping before ui64LFileNum keeps the key, and with it the sort order of the array, intact.
  fillWords(pLf, offsetof(AMBX_LFILE_STATS, RootBlockStats),
            offsetof(AMBX_LFILE_STATS, ui64LFileNum), rng);
}

void addTo(std::vector<TKUINT64> *pSum, const std::vector<TKUINT64> &add) {
  // A sum just created by a map lookup is empty and takes its size from the first addend. Later
  // addends must have the same length, which holds because one key is always read by the same
  // counter function.
  if (pSum->empty()) {
    pSum->assign(add.size(), 0);
  }
  for (size_t ui = 0; ui < add.size(); ui++) {
    (*pSum)[ui] += add[ui];
  }
}

// What a block holds, as counters by name and by (name, number, type):
// records with data only.
using LfKey = std::tuple<std::string, TKUINT64, TKINT32>;
// Maps drop array positions and spare capacity, so two blocks compare equal when their data is the
// same, however their arrays came to be laid out.
struct Snapshot {
  std::map<std::string, std::vector<TKUINT64>> dbs;
  std::map<LfKey, std::vector<TKUINT64>> lfiles;
  bool operator==(const Snapshot &o) const { return dbs == o.dbs && lfiles == o.lfiles; }
};
Snapshot snapshot(const AMBX_STATS &s) {
  Snapshot snap;
  for (TKUINT ui = 0; ui < s.uiNumDbStats; ui++) {
    const AMBX_DB_STATS &d = s.pDbStats[ui];
    // Skipping the database also skips its logical files, even those marked as having data. Copy
    // and merge are held to the same rule by the tests that compare snapshots.
    if (!d.bHaveStats) {
      continue;
    }
    snap.dbs[d.pszDbName] = dbCounters(d);
    for (TKUINT uiLf = 0; uiLf < d.uiNumLFileStats; uiLf++) {
      const AMBX_LFILE_STATS &l = d.pLFileStats[uiLf];
      if (l.bHaveStats) {
        // The type is keyed as a signed number, as in the model of FindOrInsertMatchesModel.
        snap.lfiles[LfKey(d.pszDbName, l.ui64LFileNum, static_cast<TKINT32>(l.ui32LfType))] =
            lfCounters(l);
      }
    }
  }
  return snap;
}

// A block image header of a type, with or without neighbours.
std::vector<TKBYTE> blockHeader(TKBYTE ucType, TKUINT32 ui32Prev, TKUINT32 ui32Next) {
  // The header sits at the start of a zeroed 64-byte image; a neighbour number of 0 means that the
  // block has none on that side.
  std::vector<TKBYTE> blk(64, 0);
  AmbBlockHdrTag hdr{};
  hdr.ui32PrevBlkInChain = ui32Prev;
  hdr.ui32NextBlkInChain = ui32Next;
  hdr.ui8BlkType = ucType;
  memcpy(blk.data(), &hdr, sizeof(hdr));
  return blk;
}

// The engine, so that the system's block and mutexes exist.
class StatsEngine : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSys)); }
  void TearDown() override {
    // A test may release the system itself and set the pointer to null, and then nothing may be
    // released again here.
    if (m_pSys) {
      m_pSys->stopStats();
      m_pSys->setQuerySaveMax(0);
      m_pSys->Release();
    }
  }
  // The system's start time, read under its mutex.
  TKUINT64 systemStart() {
    f_mutexLock(gv_AmbxSysData.hStatsMutex);
    const TKUINT64 ui64Start = gv_AmbxSysData.Stats.ui64StartTime;
    f_mutexUnlock(gv_AmbxSysData.hStatsMutex);
    return ui64Start;
  }
  Snapshot systemSnapshot() {
    f_mutexLock(gv_AmbxSysData.hStatsMutex);
    // The snapshot copies names and counters, so the caller can compare it after the mutex is
    // released.
    Snapshot snap = snapshot(gv_AmbxSysData.Stats);
    f_mutexUnlock(gv_AmbxSysData.hStatsMutex);
    return snap;
  }
  IF_DbSystem *m_pSys = nullptr;
};

// A handle's block filled with random records: some databases and logical
// files with data, some without; started at ui64Start.
void randomBlock(AMBX_STATS *pStats, std::mt19937_64 &rng, TKUINT64 ui64Start) {
  pStats->bCollectingStats = 1;
  pStats->ui64StartTime = ui64Start;
  // One to four draws from six names may repeat; a repeat finds the existing record and refills
  // it, so the block can end with fewer databases than drawn.
  const TKUINT uiDbs = 1 + rng() % 4;
  for (TKUINT ui = 0; ui < uiDbs; ui++) {
    // pDb stays valid through the inner loop because that loop adds logical files and no
    // databases; the next pass looks its database up afresh.
    AMBX_DB_STATS *pDb = db(pStats, "/db/" + std::to_string(rng() % 6));
    fillDb(pDb, rng);
    // About one database in five has filled counters but no flag. Its numbers must never show up
    // in a copy or a merge.
    pDb->bHaveStats = rng() % 5 ? 1 : 0;
    const TKUINT uiLfs = rng() % 8;
    for (TKUINT uiLf = 0; uiLf < uiLfs; uiLf++) {
      AMBX_LFILE_STATS *pLf = lf(pDb, rng() % 10, 1 + rng() % 2);
      fillLf(pLf, rng);
      pLf->bHaveStats = rng() % 4 ? 1 : 0;
    }
  }
  pStats->ui64StartTime = ui64Start;
}

// The expected sum of blocks merged: records with data, a logical file only
// under a database with data.
void addExpected(Snapshot *pSum, const AMBX_STATS &s) {
  const Snapshot add = snapshot(s);
  for (const auto &d : add.dbs) {
    // The map lookup creates an empty vector for a name seen for the first time, which addTo then
    // sizes.
    addTo(&pSum->dbs[d.first], d.second);
  }
  for (const auto &l : add.lfiles) {
    addTo(&pSum->lfiles[l.first], l.second);
  }
}

// ---------------------------------------------------------------------------
// The records' edge cases
// ---------------------------------------------------------------------------

TEST(StatsRecords, EdgeCases) {
  // Each case is a function that builds its own Block, so no case sees the records of another.
  struct Case {
    const char *pszName;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"names inserted b, a, c are kept in order; b is found at index 1",
       [] {
         Block b;
         db(&b.s, "b");
         db(&b.s, "a");
         db(&b.s, "c");
         EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), names(b.s));
         // The preset 99 shows that the position is really written.
         TKUINT uiPos = 99;
         AMBX_DB_STATS *pFound = db(&b.s, "b", 0, &uiPos);
         EXPECT_EQ(1u, uiPos);
         EXPECT_EQ(&b.s.pDbStats[1], pFound);
         // The count is still 3, so looking up "b" again inserted nothing.
         EXPECT_EQ(3u, b.s.uiNumDbStats);
       }},
      {"a sixth logical file grows the array to 10 and raises the generation",
       [] {
         Block b;
         AMBX_DB_STATS *pDb = db(&b.s, "x");
         // Five records just fill the first allocation, which has already raised the generation
         // from 0 to 1.
         for (TKUINT64 ui = 1; ui <= 5; ui++) {
           lf(pDb, ui, AMB_LF_COLLECTION);
         }
         EXPECT_EQ(5u, pDb->uiLFileStatArraySize);
         EXPECT_EQ(1u, pDb->ui64LFileAllocSeq);
         // The array is full, so this insert grows it from 5 to 10 and takes the generation from 1
         // to 2.
         lf(pDb, 6, AMB_LF_COLLECTION);
         EXPECT_EQ(10u, pDb->uiLFileStatArraySize);
         EXPECT_EQ(2u, pDb->ui64LFileAllocSeq);
         EXPECT_EQ(6u, pDb->uiNumLFileStats);
       }},
      {"a collection and an index of one number are two records",
       [] {
         Block b;
         AMBX_DB_STATS *pDb = db(&b.s, "x");
         AMBX_LFILE_STATS *pIx = lf(pDb, 0xFFFE, AMB_LF_INDEX);
         pIx->ui64BlockSplits = 7;
         // The collection sorts before the index of the same number, so this insert shifts the
         // index record up and pIx no longer points at it. The index is therefore looked up again
         // below.
         AMBX_LFILE_STATS *pColl = lf(pDb, 0xFFFE, AMB_LF_COLLECTION);
         EXPECT_EQ(2u, pDb->uiNumLFileStats);
         EXPECT_EQ(0u, pColl->ui64BlockSplits);
         EXPECT_EQ(AMB_LF_COLLECTION, pDb->pLFileStats[0].ui32LfType);
         EXPECT_EQ(7u, lf(pDb, 0xFFFE, AMB_LF_INDEX)->ui64BlockSplits);
       }},
      {"a block alone on its level counts as root whatever its type",
       [] {
         Block b;
         AMBX_DB_STATS *pDb = db(&b.s, "x");
         AMBX_LFILE_STATS *pLf = lf(pDb, 3, AMB_LF_COLLECTION);
         // Both neighbour numbers are 0, which overrides the choice by type: even a leaf type
         // lands in the root record.
         for (TKBYTE ucType : {BLK_TYPE_BT_LEAF, BLK_TYPE_BT_NON_LEAF, BLK_TYPE_BT_NON_LEAF_COUNTS,
                               BLK_TYPE_BT_LEAF_DATA}) {
           EXPECT_EQ(&pLf->RootBlockStats,
                     ambGetBlockIOStatPtr(pDb, pLf, blockHeader(ucType, 0, 0).data()))
               << int(ucType);
         }
       }},
      {"a reset keeps names, numbers and types with every counter 0",
       [] {
         Block b;
         b.s.bCollectingStats = 1;
         std::mt19937_64 rng(5);
         // The names go in as q, p and the numbers as 9, 2, 4, so the checks below also show that
         // a reset keeps the sorted order.
         for (const char *psz : {"q", "p"}) {
           AMBX_DB_STATS *pDb = db(&b.s, psz);
           pDb->bHaveStats = 1;
           fillDb(pDb, rng);
           for (TKUINT64 ui : {9u, 2u, 4u}) {
             AMBX_LFILE_STATS *pLf = lf(pDb, ui, AMB_LF_INDEX);
             pLf->bHaveStats = 1;
             fillLf(pLf, rng);
           }
         }
         // The array of "p", which sorted to index 0. Finding the same address after the reset
         // proves that the memory was kept.
         AMBX_LFILE_STATS *pArray = b.s.pDbStats[0].pLFileStats;
         ambStatReset(&b.s, false);
         EXPECT_EQ((std::vector<std::string>{"p", "q"}), names(b.s));
         EXPECT_EQ(pArray, b.s.pDbStats[0].pLFileStats);
         EXPECT_NE(0u, b.s.ui64StartTime); // collecting: started again now
         for (TKUINT ui = 0; ui < 2; ui++) {
           const AMBX_DB_STATS &d = b.s.pDbStats[ui];
           EXPECT_EQ(0u, d.bHaveStats);
           // The expected length is 11 database counters, 24 words for the LFH and avail records
           // and 21 further counters.
           EXPECT_EQ(std::vector<TKUINT64>(11 + 24 + 21, 0), dbCounters(d));
           ASSERT_EQ(3u, d.uiNumLFileStats);
           const TKUINT64 ui64Sorted[] = {2, 4, 9};
           for (TKUINT uiLf = 0; uiLf < 3; uiLf++) {
             EXPECT_EQ(ui64Sorted[uiLf], d.pLFileStats[uiLf].ui64LFileNum);
             EXPECT_EQ(AMB_LF_INDEX, d.pLFileStats[uiLf].ui32LfType);
             EXPECT_EQ(0u, d.pLFileStats[uiLf].bHaveStats);
             EXPECT_EQ(std::vector<TKUINT64>(3 * 12 + 2, 0), lfCounters(d.pLFileStats[uiLf]));
           }
         }
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    c.run();
  }
}

// Every block type goes to its record; B-tree blocks with a neighbour by
// their type; header and free blocks need no logical-file record.
TEST(StatsRecords, BlockIORecordByType) {
  Block b;
  AMBX_DB_STATS *pDb = db(&b.s, "x");
  AMBX_LFILE_STATS *pLf = lf(pDb, 1, AMB_LF_COLLECTION);
  // The expected pointers lead straight into pDb and pLf, which is valid because nothing is
  // inserted while the table is in use.
  struct Case {
    TKBYTE ucType;
    TKUINT32 ui32Prev, ui32Next;
    bool bWithLFile;
    AMBX_BLOCKIO_STATS *pExpected;
  } cases[] = {
      {BLK_TYPE_FREE, 0, 0, false, &pDb->AvailBlockStats},
      {BLK_TYPE_LFH, 3, 4, false, &pDb->LFHBlockStats},
      {BLK_TYPE_LFH, 0, 0, true, &pDb->LFHBlockStats},
      {BLK_TYPE_BT_LEAF, 0, 9, true, &pLf->LeafBlockStats},
      {BLK_TYPE_BT_LEAF_DATA, 9, 0, true, &pLf->LeafBlockStats},
      {BLK_TYPE_BT_NON_LEAF, 9, 10, true, &pLf->MiddleBlockStats},
      {BLK_TYPE_BT_NON_LEAF_COUNTS, 0, 10, true, &pLf->MiddleBlockStats},
      {BLK_TYPE_DATA_ONLY, 0, 0, true, &pLf->LeafBlockStats},
      {BLK_TYPE_DATA_ONLY, 0, 0, false, nullptr},
      {BLK_TYPE_BT_LEAF, 0, 0, false, nullptr},
      {9, 0, 0, true, &pLf->LeafBlockStats},
  };
  // Free and header blocks are settled by type alone, even with neighbours set. The others need a
  // logical-file record: without one the result is null, also for a B-tree block that would count
  // as root. A block of type 9 goes to the leaf record.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "type " << int(c.ucType) << " prev " << c.ui32Prev << " next " << c.ui32Next);
    // The call sets these flags, so they are cleared for each row; otherwise a flag from an
    // earlier row would pass for this one.
    pDb->bHaveStats = 0;
    pLf->bHaveStats = 0;
    EXPECT_EQ(c.pExpected,
              ambGetBlockIOStatPtr(pDb, c.bWithLFile ? pLf : nullptr,
                                   blockHeader(c.ucType, c.ui32Prev, c.ui32Next).data()));
    // A null result must leave the database unmarked, or it would count as having data without a
    // counted block.
    EXPECT_EQ(c.pExpected ? 1u : 0u, pDb->bHaveStats);
    const bool bLfUsed = c.pExpected && c.ucType != BLK_TYPE_FREE && c.ucType != BLK_TYPE_LFH;
    EXPECT_EQ(bLfUsed ? 1u : 0u, pLf->bHaveStats);
  }
  AMBX_BLOCKIO_STATS dest{};
  AMBX_BLOCKIO_STATS src{};
  for (TKUINT ui = 0; ui < 12; ui++) {
    reinterpret_cast<TKUINT64 *>(&dest)[ui] = ui;
    // Each word gets its own pair of values, so a skipped or swapped field shows: word 3 must end
    // as 3 + 400 = 403.
    reinterpret_cast<TKUINT64 *>(&src)[ui] = 100 * (ui + 1);
  }
  ambUpdateBlockIOStats(&dest, &src);
  for (TKUINT ui = 0; ui < 12; ui++) {
    EXPECT_EQ(ui + 100 * (ui + 1), reinterpret_cast<TKUINT64 *>(&dest)[ui]);
  }
}

TEST(StatsRecords, NullRecordsGiveNull) {
  // The outputs start as a non-null pointer and 7, so the checks fail if a call returns without
  // clearing them. The start index 3 must not come back as the position either.
  AMBX_DB_STATS *pDb = reinterpret_cast<AMBX_DB_STATS *>(1);
  TKUINT64 ui64Seq = 7;
  TKUINT uiPos = 7;
  EXPECT_EQ(TK_OK, ambStatGetDb(nullptr, nullptr, 3, &pDb, &ui64Seq, &uiPos));
  EXPECT_EQ(nullptr, pDb);
  EXPECT_EQ(0u, ui64Seq);
  EXPECT_EQ(0u, uiPos);
  AMBX_LFILE_STATS *pLf = reinterpret_cast<AMBX_LFILE_STATS *>(1);
  ui64Seq = 7;
  uiPos = 7;
  EXPECT_EQ(TK_OK, ambStatGetLFile(nullptr, 1, 1, 0, &pLf, &ui64Seq, &uiPos));
  EXPECT_EQ(nullptr, pLf);
  EXPECT_EQ(0u, ui64Seq);
  EXPECT_EQ(0u, uiPos);
}

// ---------------------------------------------------------------------------
// Find-or-insert against a model
// ---------------------------------------------------------------------------

TEST(StatsRecords, FindOrInsertMatchesModel) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(20261215);
  for (int iRound = 0; iRound < 20; iRound++) {
    Block b;
    // The model maps a name to its logical files, and number and signed type to the tag stored in
    // the record. Its iteration order is the order expected of the arrays.
    std::map<std::string, std::map<std::pair<TKUINT64, TKINT32>, TKUINT64>> model;
    // Each new record gets a tag of its own, never 0, so a lookup that returns a wrong or a fresh
    // record is noticed.
    TKUINT64 ui64Tag = 1;
    TKUINT uiDbReallocs = 0;
    const TKUINT uiInserts = 1 + rng() % 60;
    for (TKUINT ui = 0; ui < uiInserts; ui++) {
      // Names of random bytes (high ones included), numbers small and
      // large, types including ones above 2^31 (negative as signed).
      std::string name(1 + rng() % 4, 'a');
      for (char &c : name) {
        // Bytes run from 1 to 255; a 0 would end the name early, as it is passed as a C string.
        c = static_cast<char>(1 + rng() % 255);
      }
      const TKUINT uiCapBefore = b.s.uiDbStatArraySize;
      const TKUINT64 ui64SeqBefore = b.s.ui64DbAllocSeq;
      AMBX_DB_STATS *pDb = nullptr;
      TKUINT64 ui64Seq = 0;
      ASSERT_EQ(TK_OK, ambStatGetDbByName(&b.s, name.c_str(), 0, &pDb, &ui64Seq, nullptr));
      // A changed capacity is the sign of a reallocation. The generation must rise by exactly 1 in
      // that call and stay put otherwise, since handles use it to tell whether the array moved.
      const bool bGrew = b.s.uiDbStatArraySize != uiCapBefore;
      EXPECT_EQ(ui64SeqBefore + (bGrew ? 1 : 0), ui64Seq);
      uiDbReallocs += bGrew ? 1 : 0;
      // The bare lookup enters the name in the model even if no logical file follows.
      model[name];
      for (TKUINT uiLf = rng() % 8; uiLf > 0; uiLf--) {
        // Two thirds of the numbers lie from 0 to 19, so keys repeat and the find path runs; the
        // rest use the full 64 bits.
        const TKUINT64 ui64Num = rng() % 3 ? rng() % 20 : rng();
        const TKUINT32 ui32Type = rng() % 4 ? 1 + rng() % 2 : static_cast<TKUINT32>(rng());
        const TKUINT uiLfCap = pDb->uiLFileStatArraySize;
        const TKUINT64 ui64LfSeq = pDb->ui64LFileAllocSeq;
        AMBX_LFILE_STATS *pLf = nullptr;
        TKUINT64 ui64Got = 0;
        ASSERT_EQ(TK_OK, ambStatGetLFile(pDb, ui64Num, ui32Type, 0, &pLf, &ui64Got, nullptr));
        EXPECT_EQ(ui64LfSeq + (pDb->uiLFileStatArraySize != uiLfCap ? 1 : 0), ui64Got);
        // The cast to signed puts types above 2^31 before the small ones of the same number, which
        // is the order the array must show.
        const auto key = std::make_pair(ui64Num, static_cast<TKINT32>(ui32Type));
        auto &lfs = model[name];
        if (lfs.count(key)) {
          EXPECT_EQ(lfs[key], pLf->ui64BlockSplits);
        } else {
          EXPECT_EQ(0u, pLf->ui64BlockSplits);
          lfs[key] = pLf->ui64BlockSplits = ui64Tag++;
        }
      }
    }
    EXPECT_EQ(uiDbReallocs, b.s.ui64DbAllocSeq);
    // Capacity grows by 5 at a time, starting from 0: 12 names need 3 reallocations and leave room
    // for 15.
    EXPECT_EQ(b.s.uiDbStatArraySize, 5 * uiDbReallocs);

    // The arrays in model order, and every key found again from index 0 and
    // from ascending starts (the merge's use) without inserting.
    ASSERT_EQ(model.size(), b.s.uiNumDbStats);
    TKUINT uiIndex = 0;
    TKUINT uiStart = 0;
    for (const auto &m : model) {
      // std::string compares bytes as unsigned, so this also demands that names with high bytes
      // sort after plain letters.
      EXPECT_EQ(m.first, b.s.pDbStats[uiIndex].pszDbName);
      TKUINT uiPos = 0;
      EXPECT_EQ(&b.s.pDbStats[uiIndex], db(&b.s, m.first, 0, &uiPos));
      EXPECT_EQ(uiIndex, uiPos);
      EXPECT_EQ(&b.s.pDbStats[uiIndex], db(&b.s, m.first, uiStart, &uiPos));
      EXPECT_EQ(uiIndex, uiPos);
      // The next key lies exactly at this index, so the search from uiStart must accept a match on
      // the first record it looks at.
      uiStart = uiPos + 1;
      AMBX_DB_STATS *pDb = &b.s.pDbStats[uiIndex];
      ASSERT_EQ(m.second.size(), pDb->uiNumLFileStats);
      TKUINT uiLf = 0;
      TKUINT uiLfStart = 0;
      for (const auto &l : m.second) {
        EXPECT_EQ(l.first.first, pDb->pLFileStats[uiLf].ui64LFileNum);
        EXPECT_EQ(l.second, pDb->pLFileStats[uiLf].ui64BlockSplits);
        TKUINT uiLfPos = 0;
        EXPECT_EQ(
            &pDb->pLFileStats[uiLf],
            lf(pDb, l.first.first, static_cast<TKUINT32>(l.first.second), uiLfStart, &uiLfPos));
        EXPECT_EQ(uiLf, uiLfPos);
        uiLfStart = uiLfPos + 1;
        uiLf++;
      }
      EXPECT_EQ(m.second.size(), pDb->uiNumLFileStats);
      uiIndex++;
    }
    // An unchanged count shows that none of the lookups above inserted a record.
    EXPECT_EQ(model.size(), b.s.uiNumDbStats);
  }
}

// A handle reuses the record it used last while the array has not moved,
// and looks it up again when it has (or when another logical file asks).
TEST(StatsRecords, HandleRemembersItsRecord) {
  storage_test::StorageFixture fx;
  ASSERT_EQ(TK_OK, fx.setUp());
  F_Db *pDb = fx.newDb();
  ASSERT_NE(nullptr, pDb);
  Block b;
  AMBX_DB_STATS *pDbStats = db(&b.s, "x");
  // The handle is pointed at a record of the local block directly, so the test controls when its
  // array grows or is freed.
  pDb->m_pDbStats = pDbStats;

  LFILE lfile{};
  // Number and type are set because they form the key of the record.
  lfile.uiLfNum = 100;
  lfile.eLfType = AMB_LF_COLLECTION;
  EXPECT_EQ(nullptr, pDb->getLFileStatPtr(nullptr));
  AMBX_LFILE_STATS *pFirst = pDb->getLFileStatPtr(&lfile);
  ASSERT_NE(nullptr, pFirst);
  EXPECT_EQ(pFirst, pDb->m_pLFileStats);
  EXPECT_EQ(1u, pDb->m_ui64LFileAllocSeq);

  // Moving the record's number under it proves the remembered pointer is
  // returned without a search while the generation holds.
  pFirst->ui64BlockSplits = 42;
  EXPECT_EQ(pFirst, pDb->getLFileStatPtr(&lfile));
  // Four more records fill the array; inserting before it moves the record
  // within the array (no reallocation): found again by its key.
  for (TKUINT64 ui = 1; ui <= 4; ui++) {
    // Numbers 1 to 4 sort before 100, so the record slides from index 0 to 4 while the generation
    // stays 1. The remembered pointer now leads to number 1: the generation alone cannot prove it
    // right, and the key has to be compared too.
    lf(pDbStats, ui, AMB_LF_COLLECTION);
  }
  EXPECT_EQ(1u, pDbStats->ui64LFileAllocSeq);
  AMBX_LFILE_STATS *pMoved = pDb->getLFileStatPtr(&lfile);
  EXPECT_EQ(&pDbStats->pLFileStats[4], pMoved);
  EXPECT_EQ(42u, pMoved->ui64BlockSplits);
  // A sixth record reallocates: the generation differs, the record is
  // looked up in the new array.
  lf(pDbStats, 200, AMB_LF_INDEX);
  EXPECT_EQ(2u, pDbStats->ui64LFileAllocSeq);
  AMBX_LFILE_STATS *pAfter = pDb->getLFileStatPtr(&lfile);
  // Number 200 sorts after 100, so the index is still 4, now in the new array.
  EXPECT_EQ(&pDbStats->pLFileStats[4], pAfter);
  EXPECT_EQ(42u, pAfter->ui64BlockSplits);
  EXPECT_EQ(2u, pDb->m_ui64LFileAllocSeq);

  // A record freed and made again restarts its generation: the old pointer
  // is not trusted.
  ambStatReset(&b.s, true);
  // The reset freed the database record as well, so both the local pointer and the one in the
  // handle must be replaced before the next use.
  pDbStats = db(&b.s, "x");
  pDb->m_pDbStats = pDbStats;
  // Six records bring the new generation to 2, the very value the handle remembers from the freed
  // array. Comparing the numbers alone would therefore accept a dangling pointer.
  for (TKUINT64 ui = 1; ui <= 6; ui++) {
    lf(pDbStats, ui, AMB_LF_INDEX);
  }
  ASSERT_EQ(2u, pDbStats->ui64LFileAllocSeq);
  AMBX_LFILE_STATS *pNew = pDb->getLFileStatPtr(&lfile);
  ASSERT_NE(nullptr, pNew);
  EXPECT_EQ(100u, pNew->ui64LFileNum);
  // Number 100 was not among the six, so it is inserted afresh with 0 splits; 42 would mean that
  // the old record was read.
  EXPECT_EQ(0u, pNew->ui64BlockSplits);
  // Without a database record the handle has no statistics to return. This also detaches it from
  // b, which is destroyed before the fixture.
  pDb->m_pDbStats = nullptr;
  EXPECT_EQ(nullptr, pDb->getLFileStatPtr(&lfile));
}

// ---------------------------------------------------------------------------
// Copy
// ---------------------------------------------------------------------------

TEST(StatsRecords, CopyTakesRecordsWithData) {
  Block src;
  src.s.bCollectingStats = 1;
  src.s.ui64StartTime = 11;
  src.s.ui64StopTime = 12;
  std::mt19937_64 rng(3);
  randomBlock(&src.s, rng, 11);
  // Further fills of the same block add more of the six names and refill repeated ones, giving a
  // mix of records with and without data.
  for (int i = 0; i < 3; i++) {
    randomBlock(&src.s, rng, 11);
  }
  Block dest;
  ASSERT_EQ(TK_OK, ambStatCopy(&dest.s, &src.s));
  EXPECT_EQ(snapshot(src.s), snapshot(dest.s));
  EXPECT_EQ(1u, dest.s.bCollectingStats);
  EXPECT_EQ(11u, dest.s.ui64StartTime);
  EXPECT_EQ(12u, dest.s.ui64StopTime);
  // Arrays exactly as large as the records with data; names are copies.
  const Snapshot snap = snapshot(src.s);
  EXPECT_EQ(snap.dbs.size(), dest.s.uiNumDbStats);
  // The copy has no spare room, unlike a block built by inserts, whose capacity is a multiple of
  // 5.
  EXPECT_EQ(dest.s.uiNumDbStats, dest.s.uiDbStatArraySize);
  for (TKUINT ui = 0; ui < dest.s.uiNumDbStats; ui++) {
    const AMBX_DB_STATS &d = dest.s.pDbStats[ui];
    EXPECT_EQ(d.uiNumLFileStats, d.uiLFileStatArraySize);
    for (TKUINT uiSrc = 0; uiSrc < src.s.uiNumDbStats; uiSrc++) {
      // This compares the pointers and not the text: a shared name would be freed by both blocks.
      EXPECT_NE(src.s.pDbStats[uiSrc].pszDbName, d.pszDbName);
    }
  }
  // An empty source gives an empty copy.
  Block empty;
  Block emptyCopy;
  ASSERT_EQ(TK_OK, ambStatCopy(&emptyCopy.s, &empty.s));
  EXPECT_EQ(nullptr, emptyCopy.s.pDbStats);
  EXPECT_EQ(0u, emptyCopy.s.uiNumDbStats);
}

// A failure at any allocation of a copy leaves the destination freed and
// not collecting.
TEST(StatsRecords, CopyFailsAtEveryAllocation) {
  Block src;
  std::mt19937_64 rng(8);
  for (int i = 0; i < 3; i++) {
    randomBlock(&src.s, rng, 5);
  }
  TKUINT64 ui64Allocs;
  {
    Block probe;
    // With 0 no allocation fails and the object just counts them, which gives the range for the
    // loop below.
    ScopedAllocFailure count(0);
    ASSERT_EQ(TK_OK, ambStatCopy(&probe.s, &src.s));
    ui64Allocs = count.count();
  }
  ASSERT_GT(ui64Allocs, 2u);
  for (TKUINT64 ui = 1; ui <= ui64Allocs; ui++) {
    SCOPED_TRACE(ui);
    Block dest;
    RCODE rc;
    {
      // The ui-th allocation fails. The scope ends before the checks, so the failure does not
      // reach into later work.
      ScopedAllocFailure fail(ui);
      rc = ambStatCopy(&dest.s, &src.s);
    }
    EXPECT_EQ(TK_ERR_MEM, rc);
    // The destination must hold no half-built arrays, whichever allocation failed.
    EXPECT_EQ(nullptr, dest.s.pDbStats);
    EXPECT_EQ(0u, dest.s.uiNumDbStats);
    EXPECT_EQ(0u, dest.s.uiDbStatArraySize);
    EXPECT_EQ(0u, dest.s.bCollectingStats);
  }
}

// ---------------------------------------------------------------------------
// Merge
// ---------------------------------------------------------------------------

TEST_F(StatsEngine, MergeAddsFieldByField) {
  ASSERT_EQ(TK_OK, m_pSys->startStats());
  const TKUINT64 ui64Start = systemStart();
  std::mt19937_64 rng(77);
  Snapshot expected;
  for (int iRound = 0; iRound < 30; iRound++) {
    Block h1;
    Block h2;
    randomBlock(&h1.s, rng, ui64Start);
    // A start after the system's is merged as well as an equal one; the two blocks cover both.
    randomBlock(&h2.s, rng, ui64Start + 1);
    // The expectation is taken before the merge, because a merge resets the handle's block.
    addExpected(&expected, h1.s);
    addExpected(&expected, h2.s);
    const std::vector<std::string> names1 = names(h1.s);
    // Numbers and types are saved by value, including those of records without data, to compare
    // with the block after its reset.
    std::vector<std::vector<std::pair<TKUINT64, TKUINT32>>> keys1;
    for (TKUINT ui = 0; ui < h1.s.uiNumDbStats; ui++) {
      keys1.emplace_back();
      for (TKUINT uiLf = 0; uiLf < h1.s.pDbStats[ui].uiNumLFileStats; uiLf++) {
        keys1.back().emplace_back(h1.s.pDbStats[ui].pLFileStats[uiLf].ui64LFileNum,
                                  h1.s.pDbStats[ui].pLFileStats[uiLf].ui32LfType);
      }
    }
    ASSERT_EQ(TK_OK, ambStatUpdate(&h1.s));
    ASSERT_EQ(TK_OK, ambStatUpdate(&h2.s));
    // The sum runs on over the 30 rounds, so the fatal check stops at the first round that differs
    // instead of repeating the error in those after it.
    ASSERT_EQ(expected, systemSnapshot()) << "round " << iRound;
    // The handle's block is reset with its names, numbers and types kept.
    EXPECT_EQ(names1, names(h1.s));
    // No database is flagged after the reset, so the snapshot is empty although names and numbers
    // are still there.
    EXPECT_TRUE(snapshot(h1.s).dbs.empty());
    for (TKUINT ui = 0; ui < h1.s.uiNumDbStats; ui++) {
      ASSERT_EQ(keys1[ui].size(), h1.s.pDbStats[ui].uiNumLFileStats);
      for (TKUINT uiLf = 0; uiLf < keys1[ui].size(); uiLf++) {
        EXPECT_EQ(keys1[ui][uiLf].first, h1.s.pDbStats[ui].pLFileStats[uiLf].ui64LFileNum);
        EXPECT_EQ(std::vector<TKUINT64>(38, 0), lfCounters(h1.s.pDbStats[ui].pLFileStats[uiLf]));
      }
    }
  }
  // The global arrays stay sorted.
  f_mutexLock(gv_AmbxSysData.hStatsMutex);
  // The names are copied as strings under the mutex; the sort check then needs no lock.
  const std::vector<std::string> global = names(gv_AmbxSysData.Stats);
  f_mutexUnlock(gv_AmbxSysData.hStatsMutex);
  EXPECT_TRUE(std::is_sorted(global.begin(), global.end()));
}

TEST_F(StatsEngine, MergeIgnoresOldOrIdleBlocks) {
  std::mt19937_64 rng(4);
  Block h;
  // Not collecting: nothing merged, the handle's block untouched.
  randomBlock(&h.s, rng, 1);
  const Snapshot before = snapshot(h.s);
  // Statistics have not been started here. The merge reports success even though it does nothing,
  // so callers cannot tell from the code whether counters were added.
  ASSERT_EQ(TK_OK, ambStatUpdate(&h.s));
  EXPECT_TRUE(systemSnapshot().dbs.empty());
  EXPECT_EQ(before, snapshot(h.s));
  // Collecting, but the block started before the system's start.
  ASSERT_EQ(TK_OK, m_pSys->startStats());
  // One below the system's start is the nearest value that is refused; an equal start is merged in
  // the other tests.
  h.s.ui64StartTime = systemStart() - 1;
  ASSERT_EQ(TK_OK, ambStatUpdate(&h.s));
  EXPECT_TRUE(systemSnapshot().dbs.empty());
  EXPECT_EQ(before, snapshot(h.s));
}

// A failure at any allocation of a merge adds nothing to the system's
// block and leaves the handle's block as it was.
TEST_F(StatsEngine, MergeFailsAtEveryAllocation) {
  ASSERT_EQ(TK_OK, m_pSys->startStats());
  const TKUINT64 ui64Start = systemStart();
  std::mt19937_64 rng(12);
  // The system's block already holds some of the names.
  {
    Block seed;
    // With some names already present, the merge under test both finds records and inserts new
    // ones.
    randomBlock(&seed.s, rng, ui64Start);
    ASSERT_EQ(TK_OK, ambStatUpdate(&seed.s));
  }
  Block h;
  for (int i = 0; i < 3; i++) {
    randomBlock(&h.s, rng, ui64Start);
  }
  // The number of allocations is not counted beforehand: the failing one moves on by one until a
  // merge succeeds, which means that it needed fewer than ui. The same block serves for each try
  // because a failed merge leaves its data in place.
  for (TKUINT64 ui = 1;; ui++) {
    SCOPED_TRACE(ui);
    const Snapshot system = systemSnapshot();
    const Snapshot handle = snapshot(h.s);
    RCODE rc;
    {
      ScopedAllocFailure fail(ui);
      rc = ambStatUpdate(&h.s);
    }
    if (rc == TK_OK) {
      // Success at the first try would mean that the merge allocated nothing and no failure was
      // tested.
      ASSERT_GT(ui, 1u);
      break;
    }
    ASSERT_EQ(TK_ERR_MEM, rc);
    // Snapshots list records with data, so this demands unchanged counters and says nothing about
    // empty records or capacity left behind.
    EXPECT_EQ(system, systemSnapshot());
    EXPECT_EQ(handle, snapshot(h.s));
    // The limit ends the loop if the merge never succeeds.
    ASSERT_LT(ui, 500u);
  }
}

// ---------------------------------------------------------------------------
// Elapsed time
// ---------------------------------------------------------------------------

F_TMSTAMP stamp(TKUINT16 year, TKUINT8 month, TKUINT8 day, TKUINT8 hour, TKUINT8 minute,
                TKUINT8 second, TKUINT8 hundredth) {
  // Months count from 0 and days from 1, so stamp(2025, 0, 1, ...) is the first of January and
  // month 12 is out of range.
  F_TMSTAMP t{};
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.hundredth = hundredth;
  return t;
}

TEST(StatsTime, Examples) {
  struct Case {
    const char *pszName;
    F_TMSTAMP start, now;
    TKUINT64 ui64Milli;
  } cases[] = {
      {"within the hour", stamp(2025, 5, 9, 10, 59, 30, 50), stamp(2025, 5, 9, 11, 0, 10, 20),
       39700},
      {"across the year", stamp(2025, 11, 31, 23, 59, 59, 0), stamp(2026, 0, 1, 0, 0, 1, 0), 2000},
      {"a year and five days", stamp(2025, 0, 15, 0, 0, 0, 0), stamp(2026, 0, 20, 0, 0, 0, 0),
       370ULL * 86400 * 1000},
      {"across February of a leap year", stamp(2024, 1, 28, 12, 0, 0, 0),
       stamp(2024, 2, 1, 12, 0, 0, 0), 2ULL * 86400 * 1000},
      {"equal", stamp(2025, 3, 3, 3, 3, 3, 3), stamp(2025, 3, 3, 3, 3, 3, 3), 0},
      {"start after now", stamp(2025, 3, 3, 3, 3, 3, 4), stamp(2025, 3, 3, 3, 3, 3, 3), 0},
      {"start a year after now", stamp(2026, 0, 1, 0, 0, 0, 0), stamp(2025, 6, 1, 0, 0, 0, 0), 0},
      {"month out of range", stamp(2025, 12, 1, 0, 0, 0, 0), stamp(2026, 0, 1, 0, 0, 0, 0), 0},
      {"day out of range", stamp(2025, 1, 29, 0, 0, 0, 0), stamp(2026, 0, 1, 0, 0, 0, 0), 0},
  };
  // In the first row 10:59:30.50 to 11:00:10.20 is 39.70 seconds, or 39700 ms. A year and five
  // days is 365 + 5 = 370 days, and 28 February to 1 March 2024 is two days because of the 29th. A
  // start after now or with a field out of range gives 0, not a huge unsigned difference.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(c.ui64Milli, ambElapsedMilli(&c.start, &c.now));
  }
}

TEST(StatsTime, AdjustCarries) {
  F_TMSTAMP t = stamp(2024, 11, 31, 23, 59, 59, 99);
  // One hundredth more carries through every field: seconds, minutes, hours, day, month and year
  // all roll over.
  ambAdjustTime(&t, AMB_TIME_HUNDREDTH);
  const F_TMSTAMP newYear = stamp(2025, 0, 1, 0, 0, 0, 0);
  EXPECT_EQ(0, f_timeCompareTimeStamps(&t, &newYear, 0));
  EXPECT_EQ(0, t.hundredth);
  // 2023 has no 29 February, so the next day is 1 March (month 2); the same date in 2024 must stop
  // at the 29th.
  t = stamp(2023, 1, 28, 5, 0, 0, 0);
  ambAdjustTime(&t, AMB_TIME_DAY);
  EXPECT_EQ(2, t.month);
  EXPECT_EQ(1, t.day);
  t = stamp(2024, 1, 28, 5, 0, 0, 0);
  ambAdjustTime(&t, AMB_TIME_DAY);
  EXPECT_EQ(1, t.month);
  EXPECT_EQ(29, t.day);
  // Month 3 is April with its 30 days, so the day after the 30th is 1 May.
  t = stamp(2024, 3, 30, 5, 0, 0, 0);
  ambAdjustTime(&t, AMB_TIME_DAY);
  EXPECT_EQ(4, t.month);
  EXPECT_EQ(1, t.day);
}

// Random pairs within two years against timegm, through the clock that
// ambAddElapTime reads (the test clock, in UTC).
TEST(StatsTime, RandomPairsMatchCalendar) {
  // The stamps below are built with gmtime_r, so the local time that the code reads must be UTC as
  // well.
  umbo_test::ScopedTimeZone utc("UTC");
  umbo_test::ScopedNow clock(0);
  std::mt19937_64 rng(1966);
  const time_t tBase = 1577836800; // 2020-01-01
  for (int i = 0; i < 10000; i++) {
    const time_t tNow = tBase + static_cast<time_t>(rng() % (6LL * 365 * 86400));
    // The start lies up to two 366-day years back. One pair in ten is shifted up to a day forward,
    // which lets some starts fall after now.
    const time_t tStart = tNow - static_cast<time_t>(rng() % (2LL * 366 * 86400)) +
                          (i % 10 == 0 ? static_cast<time_t>(rng() % 86400) : 0);
    struct tm tmStart;
    gmtime_r(&tStart, &tmStart);
    const TKUINT8 ucHundredth = static_cast<TKUINT8>(rng() % 100);
    F_TMSTAMP start = stamp(
        static_cast<TKUINT16>(tmStart.tm_year + 1900), static_cast<TKUINT8>(tmStart.tm_mon),
        static_cast<TKUINT8>(tmStart.tm_mday), static_cast<TKUINT8>(tmStart.tm_hour),
        static_cast<TKUINT8>(tmStart.tm_min), static_cast<TKUINT8>(tmStart.tm_sec), ucHundredth);
    // The test clock takes microseconds, hence the factor on the seconds.
    clock.set(static_cast<TKINT64>(tNow) * 1000000);
    // timegm may normalise its argument, so it works on a copy.
    struct tm tmCheck = tmStart;
    // The hundredths make the start later and are taken off: 10 whole seconds with a start at .25
    // give 10000 - 250 = 9750 ms.
    const TKINT64 i64Expected =
        (static_cast<TKINT64>(tNow) - static_cast<TKINT64>(timegm(&tmCheck))) * 1000 -
        ucHundredth * 10;
    // Starting from 5 shows that the elapsed time is added to the total and does not replace it.
    TKUINT64 ui64Total = 5;
    ambAddElapTime(&start, &ui64Total);
    // A negative difference counts as 0, so the total then stays 5.
    ASSERT_EQ(static_cast<TKUINT64>(5 + (i64Expected > 0 ? i64Expected : 0)), ui64Total)
        << "start " << tStart << "." << int(ucHundredth) << " now " << tNow;
  }
}

// ---------------------------------------------------------------------------
// Saved queries
// ---------------------------------------------------------------------------

F_Query *query(TKUINT uiTag) {
  // The result is an address and not a real object, for example 0x3000 for tag 3, so the list must
  // not dereference it. Tag 0 would give null.
  return reinterpret_cast<F_Query *>(static_cast<uintptr_t>(0x1000 * uiTag));
}

// Returns the saved pointers from newest to oldest and checks the list on the way. The mutex is
// held for the whole walk, and the checks are non-fatal so that the unlock at the end is always
// reached.
std::vector<F_Query *> savedQueries() {
  std::vector<F_Query *> out;
  gv_AmbxSavedQueries.hQueryMutex.lock();
  for (F_SAVED_QUERY *p = gv_AmbxSavedQueries.pNewestQuery; p; p = p->pOlder) {
    out.push_back(p->pQuery);
    // If there is an older entry, it must point back to this one; for the last entry both sides
    // are null.
    EXPECT_EQ(p->pOlder ? p : nullptr, p->pOlder ? p->pOlder->pNewer : nullptr);
  }
  const F_SAVED_QUERY *pOldest = gv_AmbxSavedQueries.pOldestQuery;
  // The oldest pointer must lead to the entry where the walk ended, or be null for an empty list.
  EXPECT_EQ(out.empty() ? nullptr : out.back(), pOldest ? pOldest->pQuery : nullptr);
  EXPECT_EQ(out.size(), gv_AmbxSavedQueries.uiQueryCnt);
  gv_AmbxSavedQueries.hQueryMutex.unlock();
  return out;
}

TEST_F(StatsEngine, SavedQueriesKeepTheNewest) {
  // Maximum 0 keeps nothing.
  ambSaveQuery(query(1));
  EXPECT_TRUE(savedQueries().empty());

  m_pSys->setQuerySaveMax(2);
  ambSaveQuery(query(1));
  ambSaveQuery(query(2));
  ambSaveQuery(query(3));
  // The third save goes over the maximum of 2 and pushes out query 1, the oldest.
  EXPECT_EQ((std::vector<F_Query *>{query(3), query(2)}), savedQueries());
  // Raising the maximum keeps queries 3 and 2. Four more saves make six for five places, so query
  // 2 drops out.
  m_pSys->setQuerySaveMax(5);
  for (TKUINT ui = 4; ui <= 7; ui++) {
    ambSaveQuery(query(ui));
  }
  EXPECT_EQ((std::vector<F_Query *>{query(7), query(6), query(5), query(4), query(3)}),
            savedQueries());
  // Lowering the maximum trims at once, without waiting for the next save: queries 3 and 4 go.
  m_pSys->setQuerySaveMax(3);
  EXPECT_EQ((std::vector<F_Query *>{query(7), query(6), query(5)}), savedQueries());
  m_pSys->setQuerySaveMax(0);
  EXPECT_TRUE(savedQueries().empty());
  ambFreeSavedQueries(false); // an empty list stays empty
  EXPECT_TRUE(savedQueries().empty());
}

// The list is the query layer's, not the system record's that every start
// zeroes: the system's end must empty it and forget its maximum, the one
// that started statistics set included, or the next system would save
// queries nobody asked for.
TEST_F(StatsEngine, TheSystemsEndEmptiesTheSavedQueries) {
  ASSERT_EQ(TK_OK, m_pSys->startStats());
  // Saving works here without setQuerySaveMax because starting statistics sets a maximum itself.
  ambSaveQuery(query(1));
  ambSaveQuery(query(2));
  EXPECT_EQ((std::vector<F_Query *>{query(2), query(1)}), savedQueries());
  m_pSys->Release();
  // Cleared so that TearDown does not release the system a second time if the allocation below
  // fails.
  m_pSys = nullptr;
  EXPECT_TRUE(savedQueries().empty());

  ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSys));
  // The maximum of the old system must not carry over; otherwise the save that follows would be
  // kept.
  EXPECT_EQ(0u, m_pSys->getQuerySaveMax());
  ambSaveQuery(query(3));
  EXPECT_TRUE(savedQueries().empty());
  // Statistics started and stopped on the new system give the maximum back.
  ASSERT_EQ(TK_OK, m_pSys->startStats());
  EXPECT_EQ(20u, m_pSys->getQuerySaveMax());
  ASSERT_EQ(TK_OK, m_pSys->stopStats());
  EXPECT_EQ(0u, m_pSys->getQuerySaveMax());
}

TEST_F(StatsEngine, SaveFailsQuietlyWithoutMemory) {
  m_pSys->setQuerySaveMax(4);
  ambSaveQuery(query(1));
  {
    ScopedAllocFailure fail(ScopedAllocFailure::kAll);
    // The save returns nothing, so the lost query shows only in the list, which must keep query 1
    // and its count.
    ambSaveQuery(query(2));
  }
  EXPECT_EQ((std::vector<F_Query *>{query(1)}), savedQueries());
}

// ---------------------------------------------------------------------------
// The system object's slots
// ---------------------------------------------------------------------------

TEST_F(StatsEngine, SystemSlotsWithRecords) {
  // A plain structure is used instead of Block because freeStats is itself under test and has to
  // be called after each copy.
  AMBX_STATS copy{};
  ASSERT_EQ(TK_OK, m_pSys->getStats(&copy));
  EXPECT_EQ(0u, copy.bCollectingStats);
  // Statistics were never started, so the copy succeeds with nothing in it.
  EXPECT_EQ(nullptr, copy.pDbStats);
  m_pSys->freeStats(&copy);

  ASSERT_EQ(TK_OK, m_pSys->startStats());    // 41
  EXPECT_EQ(20u, m_pSys->getQuerySaveMax()); // 63
  std::mt19937_64 rng(99);
  Block h;
  randomBlock(&h.s, rng, systemStart());
  randomBlock(&h.s, rng, systemStart());
  Snapshot expected;
  // Taken before the merge, which resets the handle's block.
  addExpected(&expected, h.s);
  ASSERT_EQ(TK_OK, ambStatUpdate(&h.s));

  ASSERT_EQ(TK_OK, m_pSys->getStats(&copy)); // 44
  EXPECT_EQ(1u, copy.bCollectingStats);
  EXPECT_EQ(systemStart(), copy.ui64StartTime);
  EXPECT_EQ(expected, snapshot(copy));
  m_pSys->freeStats(&copy); // 45
  EXPECT_EQ(nullptr, copy.pDbStats);
  EXPECT_EQ(0u, copy.uiNumDbStats);

  // 43: every counter back to 0, names kept; a copy then has no records.
  ASSERT_EQ(TK_OK, m_pSys->resetStats());
  ASSERT_EQ(TK_OK, m_pSys->getStats(&copy));
  EXPECT_TRUE(snapshot(copy).dbs.empty());
  // The system still holds the names, but a copy takes records with data only and so needs no
  // array.
  EXPECT_EQ(nullptr, copy.pDbStats);
  m_pSys->freeStats(&copy);

  ASSERT_EQ(TK_OK, m_pSys->stopStats()); // 42
  ASSERT_EQ(TK_OK, m_pSys->getStats(&copy));
  EXPECT_EQ(0u, copy.bCollectingStats);
  // Stopping records the time, and a copy made afterwards still carries it.
  EXPECT_NE(0u, copy.ui64StopTime);
  m_pSys->freeStats(&copy);
  EXPECT_EQ(0u, m_pSys->getQuerySaveMax());
  m_pSys->setQuerySaveMax(9); // 62
  EXPECT_EQ(9u, m_pSys->getQuerySaveMax());

  // getStats fails cleanly without memory.
  ASSERT_EQ(TK_OK, m_pSys->startStats());
  // The merge above left h with its names but no data, so it is filled again, now with the start
  // time of the restarted statistics.
  randomBlock(&h.s, rng, systemStart());
  // The random flags might all be 0. One is forced so that the system surely has a record to copy;
  // without one, getStats would have nothing to allocate and could not fail.
  h.s.pDbStats[0].bHaveStats = 1;
  ASSERT_EQ(TK_OK, ambStatUpdate(&h.s));
  RCODE rc;
  {
    ScopedAllocFailure fail(ScopedAllocFailure::kAll);
    rc = m_pSys->getStats(&copy);
  }
  EXPECT_EQ(TK_ERR_MEM, rc);
  // The failed copy holds no memory, so no freeStats has to follow.
  EXPECT_EQ(nullptr, copy.pDbStats);
  EXPECT_EQ(0u, copy.bCollectingStats);
}

} // namespace
