// Result sets with small blocks on tmpfs: sorting and merging across blocks,
// duplicates, reading and positioning at the edges, progress and its
// refusal, spill files and their clean-up, reopening (with damaged headers),
// and running out of memory anywhere in a finalize.
#include "support/resultset_support.h"
#include "support/seams.h"
#include "support/toolkit_env.h"
#include "support/umbo_file_fixture.h"

#include <algorithm>
#include <set>

#include "umbo/btree/resultset_imp.h"

using umbo_test::ByteCompare;
using umbo_test::exists;
using umbo_test::frsEntries;
using umbo_test::readRaw;
using umbo_test::RecordingStatus;
using umbo_test::ScratchDir;
using umbo_test::writeRaw;

namespace {

// Filled from the last byte back, so u64(258) is six zero bytes, then 1 and 2. The string is 8
// bytes long whatever the value, zero bytes included, so pass it on by data() and size, or to a
// set whose entries are fixed at 8 bytes.
std::string u64(TKUINT64 v) {
  // Big-endian, so that byte order is number order.
  std::string s(8, 0);
  for (int i = 7; i >= 0; i--) {
    s[i] = (char)(v & 0xFF);
    v >>= 8;
  }
  return s;
}

// The sets are reference counted and get the address of m_cmp, so the fixture lists them in m_sets
// and releases them in TearDown, while its own members still exist. A test that builds a set by
// hand must either list it there or release it itself, but not both.
class ResultSetTest : public ::testing::Test {
protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without its directory.
  void SetUp() override { ASSERT_TRUE(m_dir.ok()); }
  void TearDown() override {
    for (F_ResultSet *pSet : m_sets) {
      pSet->Release();
    }
    f_fileSysCallsReset();
  }

  // Creates a set, sets it up and lists it for TearDown. A null pCompare means m_cmp, so a set
  // without a comparator has to be built by hand. The setup status is checked by EXPECT because a
  // function that returns a value cannot use ASSERT; the set comes back even when setup did not
  // give rcWant.
  F_ResultSet *make(TKUINT uiBlockSize, TKUINT uiEntrySize, bool bDrop = false,
                    bool bInOrder = false, IF_ResultSetCompare *pCompare = nullptr,
                    RCODE rcWant = TK_OK) {
    F_ResultSet *pSet = new F_ResultSet(uiBlockSize);
    // Listed before setup, so that a set whose setup fails is released too.
    m_sets.push_back(pSet);
    EXPECT_EQ(rcWant, pSet->setupResultSet(m_dir.path().c_str(), pCompare ? pCompare : &m_cmp,
                                           uiEntrySize, bDrop, bInOrder, nullptr));
    return pSet;
  }
  // For tests that look at the directory after the set has gone. Taking it off the list first
  // keeps TearDown from releasing it a second time. The set must be in m_sets, because erasing
  // end() is undefined.
  void release(F_ResultSet *pSet) {
    m_sets.erase(std::find(m_sets.begin(), m_sets.end(), pSet));
    pSet->Release();
  }
  // ASSERT leaves only this helper, not the calling test: after a refused entry the test goes on
  // and its later checks run against a shorter set.
  static void add(IF_ResultSet *pSet, const std::string &entry) {
    ASSERT_EQ(TK_OK, pSet->addEntry(entry.data(), (TKUINT)entry.size())) << entry.size();
  }
  // Every entry by getNext, from wherever the set stands.
  static std::vector<std::string> walk(IF_ResultSet *pSet, RCODE *pRcEnd = nullptr) {
    std::vector<std::string> out;
    char buf[4096];
    TKUINT uiLen;
    RCODE rc;
    // Whatever status is not a success ends the loop, so a caller who must tell the end of the set
    // from an error has to ask for pRcEnd.
    while (RC_OK(rc = pSet->getNext(buf, sizeof(buf), &uiLen))) {
      out.emplace_back(buf, uiLen);
    }
    if (pRcEnd) {
      *pRcEnd = rc;
    }
    return out;
  }
  // A failed read gives an empty string, which an empty entry would give as well; pRc tells them
  // apart.
  static std::string first(IF_ResultSet *pSet, RCODE *pRc) {
    char buf[4096];
    TKUINT uiLen = 0;
    *pRc = pSet->getFirst(buf, sizeof(buf), &uiLen);
    return std::string(buf, RC_OK(*pRc) ? uiLen : 0);
  }

  // Declared before the comparator and the list, so it is destroyed after them.
  ScratchDir m_dir{"/dev/shm"};
  ByteCompare m_cmp;
  // One reference is held for each pointer here, given up by release() or TearDown.
  std::vector<F_ResultSet *> m_sets;
};

TEST_F(ResultSetTest, ASetOfOneBlockNeverSpillsAndShrinksToItsEntries) {
  // A 1024-byte block has room for 128 entries of 8 bytes, so these five stay in memory.
  F_ResultSet *pFixed = make(1024, 8);
  for (TKUINT64 v : {5, 3, 9, 1, 7}) {
    add(pFixed, u64(v));
  }
  TKUINT64 ui64Total = 0;
  ASSERT_EQ(TK_OK, pFixed->finalizeResultSet(nullptr, &ui64Total));
  EXPECT_EQ(5u, ui64Total);
  // Five entries of 8 bytes: the buffer has shrunk from 1024 bytes to exactly what they need.
  EXPECT_EQ(40u, pFixed->bufferSize());
  EXPECT_EQ((std::vector<std::string>{u64(1), u64(3), u64(5), u64(7), u64(9)}), walk(pFixed));

  // Variable entries take their length rounded to 8 plus an 8-byte slot.
  F_ResultSet *pVar = make(1024, 0);
  for (const char *psz : {"ccc", "a", "bbbbbbbbb", "dd"}) {
    add(pVar, psz);
  }
  ASSERT_EQ(TK_OK, pVar->finalizeResultSet(nullptr, nullptr));
  // Four slots make 32 bytes; the lengths 3, 1, 9 and 2 round up to 8, 8, 16 and 8, another 40, so
  // 72 in total.
  EXPECT_EQ(4u * 8 + 8 + 16 + 8 + 8, pVar->bufferSize());
  EXPECT_EQ((std::vector<std::string>{"a", "bbbbbbbbb", "ccc", "dd"}), walk(pVar));
  // Both sets are still alive here, so an empty directory cannot be the work of their clean-up.
  EXPECT_TRUE(frsEntries(m_dir.path()).empty());
}

TEST_F(ResultSetTest, ReversedFullBlocksFinalizeIntoOneAscendingRun) {
  // 64-byte blocks hold 8 entries of 8 bytes: 24 entries fill three.
  for (bool bDrop : {false, true}) {
    F_ResultSet *pSet = make(64, 8, bDrop);
    std::vector<std::string> want;
    for (TKUINT64 v = 24; v > 0; v--) {
      // With drop-duplicates, pairs inside a block and across blocks.
      const TKUINT64 key = bDrop ? (v + 1) / 2 + (v % 5 == 0 ? 100 : 0) : v;
      add(pSet, u64(key));
      want.push_back(u64(key));
    }
    // The file is there before the finalize: full blocks are written out while entries are still
    // being added.
    EXPECT_EQ(1u, frsEntries(m_dir.path()).size());
    std::sort(want.begin(), want.end());
    if (bDrop) {
      // unique drops only neighbours that are equal, hence the sort before it.
      want.erase(std::unique(want.begin(), want.end()), want.end());
    }
    TKUINT64 ui64Total = 0;
    ASSERT_EQ(TK_OK, pSet->finalizeResultSet(nullptr, &ui64Total));
    EXPECT_EQ(want.size(), ui64Total);
    EXPECT_EQ(want.size(), pSet->getTotalEntries());
    EXPECT_EQ(want, walk(pSet)) << bDrop;
    // Backwards too.
    std::vector<std::string> back;
    char buf[8];
    TKUINT uiLen;
    // The walk above ran off the end. With the position forgotten, getPrev starts at the last
    // entry, just as getNext starts at the first.
    ASSERT_EQ(TK_OK, pSet->setPosition(TK_RS_POSITION_NONE));
    while (RC_OK(pSet->getPrev(buf, sizeof(buf), &uiLen))) {
      back.emplace_back(buf, uiLen);
    }
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(want, back);
    // Released inside the loop because the next round again expects exactly one spill file in the
    // directory.
    release(pSet);
    EXPECT_TRUE(frsEntries(m_dir.path()).empty());
  }
}

TEST_F(ResultSetTest, ThreeEqualEntriesLeaveOne) {
  F_ResultSet *pSet = make(1024, 8, true);
  // All five fit in one block, so the duplicates have to go without any merge. With three 7s,
  // dropping one of a pair still leaves an equal neighbour, which must go as well.
  for (TKUINT64 v : {7, 7, 2, 7, 2}) {
    add(pSet, u64(v));
  }
  ASSERT_EQ(TK_OK, pSet->finalizeResultSet(nullptr, nullptr));
  EXPECT_EQ((std::vector<std::string>{u64(2), u64(7)}), walk(pSet));
}

TEST_F(ResultSetTest, EntriesInOrderAreNeverSortedSoDuplicatesStay) {
  // Both flags are set: drop duplicates, and entries arrive in order. The second wins.
  F_ResultSet *pSet = make(64, 8, true, true);
  for (TKUINT64 v = 0; v < 20; v++) {
    // v / 2 gives each of 0 to 9 twice. The 20 entries make two full blocks and four over, so
    // neither the blocks nor the passage between them may lose a duplicate.
    add(pSet, u64(v / 2));
  }
  TKUINT64 ui64Total = 0;
  ASSERT_EQ(TK_OK, pSet->finalizeResultSet(nullptr, &ui64Total));
  EXPECT_EQ(20u, ui64Total);
  EXPECT_EQ(20u, walk(pSet).size());
}

TEST_F(ResultSetTest, WithoutAComparatorTheAddingOrderStays) {
  // Built by hand because make() would put m_cmp in place of the null comparator.
  F_ResultSet *pSet = new F_ResultSet(64);
  m_sets.push_back(pSet);
  ASSERT_EQ(TK_OK, pSet->setupResultSet(m_dir.path().c_str(), nullptr, 8, true, false, nullptr));
  std::vector<std::string> want;
  // Eleven entries pass the eight that a block holds, so the order must survive a block change.
  // The 9 comes twice and both stay, although dropping duplicates was asked for: without a
  // comparator nothing is compared.
  for (TKUINT64 v : {9, 1, 9, 4, 8, 2, 7, 3, 6, 5, 0}) {
    add(pSet, u64(v));
    want.push_back(u64(v));
  }
  ASSERT_EQ(TK_OK, pSet->finalizeResultSet(nullptr, nullptr));
  EXPECT_EQ(want, walk(pSet));
  char buf[8];
  // A search has no order to go by without a comparator, so it is refused rather than reported as
  // not found.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pSet->findMatch(u64(4).data(), buf));
}

TEST_F(ResultSetTest, GetFirstAndGetLastAlwaysGoToTheEnds) {
  // The 30 entries take 240 bytes: one block of 1024, or four blocks of 64. The second size makes
  // the ends lie in different blocks.
  for (TKUINT uiBlock : {1024u, 64u}) {
    F_ResultSet *pSet = make(uiBlock, 8);
    for (TKUINT64 v = 0; v < 30; v++) {
      add(pSet, u64(v));
    }
    ASSERT_EQ(TK_OK, pSet->finalizeResultSet(nullptr, nullptr));
    RCODE rc;
    EXPECT_EQ(u64(0), first(pSet, &rc));
    // Called again while already on the first entry: it must stay there and not step on.
    EXPECT_EQ(u64(0), first(pSet, &rc)) << uiBlock;
    char buf[8];
    TKUINT uiLen;
    ASSERT_EQ(TK_OK, pSet->getNext(buf, 8, &uiLen));
    EXPECT_EQ(u64(1), std::string(buf, 8));
    for (int i = 0; i < 2; i++) {
      ASSERT_EQ(TK_OK, pSet->getLast(buf, 8, &uiLen));
      EXPECT_EQ(u64(29), std::string(buf, 8)) << uiBlock;
    }
    // Positions count from 0, so the last of 30 entries is 29.
    EXPECT_EQ(29u, pSet->getPosition());
  }
}

TEST_F(ResultSetTest, PositionsAtTheEdges) {
  // Twenty entries lie in three blocks as 8, 8 and 4. Each value is ten times its position, so a
  // wrong entry shows at once.
  F_ResultSet *pSet = make(64, 8);
  for (TKUINT64 v = 0; v < 20; v++) {
    add(pSet, u64(v * 10));
  }
  ASSERT_EQ(TK_OK, pSet->finalizeResultSet(nullptr, nullptr));
  char buf[8];
  TKUINT uiLen = 0;
  // A finalized set stands nowhere until a read or setPosition places it.
  EXPECT_EQ(TK_ERR_NOT_FOUND, pSet->getCurrent(buf, 8, &uiLen));
  EXPECT_EQ(TK_RS_POSITION_NONE, pSet->getPosition());

  EXPECT_EQ(TK_OK, pSet->setPosition(0));
  EXPECT_EQ(0u, pSet->getPosition());
  ASSERT_EQ(TK_OK, pSet->getCurrent(buf, 8, &uiLen));
  EXPECT_EQ(u64(0), std::string(buf, 8));
  // Valid positions are 0 to 19; the number of entries itself is already past the end.
  EXPECT_EQ(TK_ERR_EOF, pSet->setPosition(20));
  // Position 13 is in the second block, and going to 2 afterwards leads back to the first.
  EXPECT_EQ(TK_OK, pSet->setPosition(13));
  ASSERT_EQ(TK_OK, pSet->getCurrent(buf, 8, &uiLen));
  EXPECT_EQ(u64(130), std::string(buf, 8));
  EXPECT_EQ(TK_OK, pSet->setPosition(2));
  EXPECT_EQ(2u, pSet->getPosition());

  // Walking off either end.
  RCODE rc;
  ASSERT_EQ(TK_OK, pSet->setPosition(19));
  // From the last entry the first getNext already fails, so nothing is collected and rc holds the
  // reason.
  EXPECT_TRUE(walk(pSet, &rc).empty());
  EXPECT_EQ(TK_ERR_EOF, rc);
  // getPosition gives the same answer past the end, before the start and with no position at all.
  // getCurrent is what tells them apart: EOF, BOF or NOT_FOUND.
  EXPECT_EQ(TK_RS_POSITION_NONE, pSet->getPosition());
  EXPECT_EQ(TK_ERR_EOF, pSet->getCurrent(buf, 8, &uiLen));
  // Past the end is one step after the last entry, so a step back gives the last entry itself;
  // below, the start behaves the same way with getNext.
  ASSERT_EQ(TK_OK, pSet->getPrev(buf, 8, &uiLen));
  EXPECT_EQ(u64(190), std::string(buf, 8));
  ASSERT_EQ(TK_OK, pSet->setPosition(0));
  EXPECT_EQ(TK_ERR_BOF, pSet->getPrev(buf, 8, &uiLen));
  EXPECT_EQ(TK_RS_POSITION_NONE, pSet->getPosition());
  EXPECT_EQ(TK_ERR_BOF, pSet->getCurrent(buf, 8, &uiLen));
  ASSERT_EQ(TK_OK, pSet->getNext(buf, 8, &uiLen));
  EXPECT_EQ(u64(0), std::string(buf, 8));

  // Forgetting the position.
  EXPECT_EQ(TK_OK, pSet->setPosition(TK_RS_POSITION_NONE));
  EXPECT_EQ(TK_ERR_NOT_FOUND, pSet->getCurrent(buf, 8, &uiLen));
}

TEST_F(ResultSetTest, FindMatchAcrossBlocks) {
  // The values 10 to 400 fill five blocks of eight.
  F_ResultSet *pSet = make(64, 8);
  for (TKUINT64 v = 1; v <= 40; v++) {
    add(pSet, u64(v * 10));
  }
  ASSERT_EQ(TK_OK, pSet->finalizeResultSet(nullptr, nullptr));
  char buf[8];
  TKUINT uiLen = 0;
  // Below all, above all, between two entries.
  EXPECT_EQ(TK_ERR_NOT_FOUND, pSet->findMatch(u64(5).data(), 8, buf, &uiLen));
  EXPECT_EQ(TK_ERR_NOT_FOUND, pSet->findMatch(u64(1000).data(), 8, buf, &uiLen));
  // 215 falls between 210 and 220, at positions 20 and 21 inside the third block, so finding the
  // right block is not enough to answer.
  EXPECT_EQ(TK_ERR_NOT_FOUND, pSet->findMatch(u64(215).data(), 8, buf, &uiLen));
  // A search that fails leaves the set without a position.
  EXPECT_EQ(TK_ERR_NOT_FOUND, pSet->getCurrent(buf, 8, &uiLen));
  // Every entry: at a block's first, last and middle places.
  for (TKUINT64 v = 1; v <= 40; v++) {
    // Cleared so that the key left by the round before cannot pass for a result.
    memset(buf, 0, 8);
    ASSERT_EQ(TK_OK, pSet->findMatch(u64(v * 10).data(), 8, buf, &uiLen)) << v;
    EXPECT_EQ(u64(v * 10), std::string(buf, 8));
    EXPECT_EQ(8u, uiLen);
    EXPECT_EQ(v - 1, pSet->getPosition());
  }
  // A middle block, found from a current block far away; then the short form.
  ASSERT_EQ(TK_OK, pSet->setPosition(39));
  // The short form takes no lengths. It also moves the position, so the getNext below goes on from
  // the match.
  ASSERT_EQ(TK_OK, pSet->findMatch(u64(170).data(), buf));
  EXPECT_EQ(16u, pSet->getPosition());
  ASSERT_EQ(TK_OK, pSet->getNext(buf, 8, &uiLen));
  EXPECT_EQ(u64(180), std::string(buf, 8));
}

TEST_F(ResultSetTest, EntrySizesAgainstTheBlock) {
  // Variable: block size - 8 fits an empty block, block size does not.
  F_ResultSet *pVar = make(256, 0);
  // 248 bytes and an 8-byte slot fill the 256-byte block exactly. As "small" is already in a
  // block, this entry needs a fresh one.
  const std::string big(248, 'b');
  add(pVar, "small");
  add(pVar, big);
  EXPECT_EQ(TK_ERR_FAILURE, pVar->addEntry(std::string(256, 'c').data(), 256));
  // 249 bytes round up to 256, which with the slot makes 264, one step over the block.
  EXPECT_EQ(TK_ERR_FAILURE, pVar->addEntry(std::string(249, 'c').data(), 249));
  // An empty entry is valid, and the two refusals before it have not closed the set to adding.
  add(pVar, "");
  ASSERT_EQ(TK_OK, pVar->finalizeResultSet(nullptr, nullptr));
  EXPECT_EQ((std::vector<std::string>{"", big, "small"}), walk(pVar));

  // Fixed entries larger than a block never fit.
  F_ResultSet *pFixed = make(16, 17);
  EXPECT_EQ(TK_ERR_FAILURE, pFixed->addEntry(std::string(17, 'x').data(), 0));
  // A refused entry is not counted.
  EXPECT_EQ(0u, pFixed->getTotalEntries());
}

TEST_F(ResultSetTest, ShortBuffersGetWhatFits) {
  F_ResultSet *pSet = make(1024, 8);
  add(pSet, "ABCDEFGH");
  ASSERT_EQ(TK_OK, pSet->finalizeResultSet(nullptr, nullptr));
  char buf[8] = {0};
  TKUINT uiLen = 0;
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, pSet->getFirst(buf, 4, &uiLen));
  // On overflow the length is the number of bytes copied, not the length of the entry, so it
  // cannot be used to size a larger buffer.
  EXPECT_EQ(4u, uiLen);
  EXPECT_EQ("ABCD", std::string(buf, 4));
  // The byte after the given length is untouched.
  EXPECT_EQ(0, buf[4]);
  // Length 0: large enough. A null buffer tells the length.
  EXPECT_EQ(TK_OK, pSet->getCurrent(buf, 0, &uiLen));
  EXPECT_EQ(8u, uiLen);
  EXPECT_EQ(TK_OK, pSet->getCurrent(nullptr, 0, &uiLen));
  EXPECT_EQ(8u, uiLen);
}

TEST_F(ResultSetTest, ModifyCurrentSurvivesBlockChanges) {
  F_ResultSet *pSet = make(64, 8);
  for (TKUINT64 v = 0; v < 40; v++) {
    add(pSet, u64(v * 2));
  }
  ASSERT_EQ(TK_OK, pSet->finalizeResultSet(nullptr, nullptr));
  ASSERT_EQ(TK_OK, pSet->setPosition(3));
  // The entry was 6, and 7 still sorts before the 8 that follows, so the set stays in order.
  ASSERT_EQ(TK_OK, pSet->modifyCurrent(u64(7).data(), 0));
  char buf[8];
  TKUINT uiLen;
  // Position 35 is in the fifth block. Going there and back shows that the change outlives the
  // move to another block.
  ASSERT_EQ(TK_OK, pSet->setPosition(35));
  ASSERT_EQ(TK_OK, pSet->setPosition(3));
  ASSERT_EQ(TK_OK, pSet->getCurrent(buf, 8, &uiLen));
  EXPECT_EQ(u64(7), std::string(buf, 8));

  // Variable entries may only shrink.
  F_ResultSet *pVar = make(64, 0);
  // Each entry takes 8 bytes and an 8-byte slot, so a block holds four and the six entries lie in
  // two blocks. Position 5 is in the second.
  for (const char *psz : {"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff"}) {
    add(pVar, psz);
  }
  ASSERT_EQ(TK_OK, pVar->finalizeResultSet(nullptr, nullptr));
  ASSERT_EQ(TK_OK, pVar->setPosition(1));
  // Five bytes would round to the same 8 as the old four, yet the entry's own length is the limit.
  EXPECT_EQ(TK_ERR_INVALID_PARM, pVar->modifyCurrent("BBBBB", 5));
  ASSERT_EQ(TK_OK, pVar->modifyCurrent("BB", 2));
  ASSERT_EQ(TK_OK, pVar->setPosition(5));
  ASSERT_EQ(TK_OK, pVar->setPosition(1));
  char vbuf[16];
  ASSERT_EQ(TK_OK, pVar->getCurrent(vbuf, sizeof(vbuf), &uiLen));
  EXPECT_EQ("BB", std::string(vbuf, uiLen));
  EXPECT_EQ(TK_OK, pVar->setPosition(TK_RS_POSITION_NONE));
  // There must be a current entry to change.
  EXPECT_EQ(TK_ERR_NOT_FOUND, pVar->modifyCurrent("x", 1));
}

TEST_F(ResultSetTest, CallsOutOfTurnAreRefused) {
  F_ResultSet *pSet = new F_ResultSet(64);
  m_sets.push_back(pSet);
  char buf[8];
  TKUINT uiLen;
  // Before setup the set takes no entries and can be neither finalized nor reset.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pSet->addEntry("12345678", 8));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pSet->finalizeResultSet(nullptr, nullptr));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pSet->resetResultSet(true));
  ASSERT_EQ(TK_OK, pSet->setupResultSet(m_dir.path().c_str(), &m_cmp, 8, false, false, nullptr));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP,
            pSet->setupResultSet(m_dir.path().c_str(), &m_cmp, 8, false, false, nullptr));
  // Reading and positioning wait for the finalize; until then getPosition, which has no status to
  // return, answers that there is no position.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pSet->getFirst(buf, 8, &uiLen));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pSet->setPosition(0));
  EXPECT_EQ(TK_RS_POSITION_NONE, pSet->getPosition());
  add(pSet, "12345678");
  ASSERT_EQ(TK_OK, pSet->finalizeResultSet(nullptr, nullptr));
  // The finalize ends the adding phase: no more entries, no second finalize and no flush.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pSet->addEntry("12345678", 8));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pSet->finalizeResultSet(nullptr, nullptr));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pSet->flushToFile());

  // A block size that no slot offset can address.
  F_ResultSet *pZero = new F_ResultSet(0);
  m_sets.push_back(pZero);
  EXPECT_EQ(TK_ERR_INVALID_PARM,
            pZero->setupResultSet(m_dir.path().c_str(), &m_cmp, 8, false, false, nullptr));
}

TEST_F(ResultSetTest, EmptySets) {
  F_ResultSet *pSet = make(64, 8);
  // Starts at 9 so that a total the finalize failed to write would show.
  TKUINT64 ui64Total = 9;
  ASSERT_EQ(TK_OK, pSet->finalizeResultSet(nullptr, &ui64Total));
  EXPECT_EQ(0u, ui64Total);
  char buf[8];
  TKUINT uiLen;
  // The status follows the direction of the call: reading from the front runs into the end,
  // reading from the back into the beginning.
  EXPECT_EQ(TK_ERR_EOF, pSet->getFirst(buf, 8, &uiLen));
  EXPECT_EQ(TK_ERR_BOF, pSet->getLast(buf, 8, &uiLen));
  EXPECT_EQ(TK_ERR_EOF, pSet->getNext(buf, 8, &uiLen));
  // In an empty set a failed getNext leaves no past-the-end state, unlike in a set with entries,
  // where getCurrent would then say EOF.
  EXPECT_EQ(TK_ERR_NOT_FOUND, pSet->getCurrent(buf, 8, &uiLen));
  EXPECT_EQ(TK_ERR_NOT_FOUND, pSet->findMatch(u64(1).data(), buf));
  EXPECT_EQ(TK_ERR_EOF, pSet->setPosition(0));
  // Reset brings it back to adding.
  ASSERT_EQ(TK_OK, pSet->resetResultSet(true));
  add(pSet, u64(4));
  ASSERT_EQ(TK_OK, pSet->finalizeResultSet(nullptr, &ui64Total));
  EXPECT_EQ(1u, ui64Total);
}

TEST_F(ResultSetTest, ProgressIsRunsTimesPasses) {
  RecordingStatus status;
  F_ResultSet *pSet = make(64, 8);
  for (TKUINT64 v = 40; v > 0; v--) {
    add(pSet, u64(v)); // 5 full blocks, 5 runs
  }
  ASSERT_EQ(TK_OK, pSet->finalizeResultSet(&status, nullptr));
  ASSERT_FALSE(status.m_calls.empty());
  // Merging in pairs takes 5 runs to 3, to 2, to 1. That is three passes, and 5 times 3 is 15.
  EXPECT_EQ(15u, status.m_calls.front().first);
  for (size_t i = 0; i < status.m_calls.size(); i++) {
    // The second number rises by one with each call, starting at 1, and may not pass the first.
    EXPECT_EQ(i + 1, status.m_calls[i].second);
    EXPECT_LE(status.m_calls[i].second, status.m_calls[i].first);
  }
  // The status object lives on the stack, so the finalize must have given back any reference it
  // took.
  EXPECT_EQ(1, status.getRefCount());
  EXPECT_EQ(40u, walk(pSet).size());
  // The merge left one spill file.
  EXPECT_EQ(1u, frsEntries(m_dir.path()).size());
}

TEST_F(ResultSetTest, AStatusThatSaysStopEndsTheFinalize) {
  RecordingStatus status;
  status.m_stopAt = 3;
  status.m_stopStatus = 0xD1F0;
  F_ResultSet *pSet = make(64, 8);
  for (TKUINT64 v = 40; v > 0; v--) {
    add(pSet, u64(v));
  }
  // The code returned is the status object's own, not one of the toolkit's.
  EXPECT_EQ(0xD1F0, pSet->finalizeResultSet(&status, nullptr));
  // Nothing is reported after the call that said stop.
  EXPECT_EQ(3u, status.m_calls.size());
  EXPECT_EQ(1, status.getRefCount());
  char buf[8];
  TKUINT uiLen;
  // A stopped finalize leaves the set neither readable nor open for adding.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pSet->getFirst(buf, 8, &uiLen));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pSet->addEntry(u64(1).data(), 8));
  // The spill files go when the finalize stops, not at the release.
  EXPECT_TRUE(frsEntries(m_dir.path()).empty());
  release(pSet);
  EXPECT_TRUE(frsEntries(m_dir.path()).empty());

  // A comparator's status stops it the same way; the set can be reset.
  ByteCompare failing;
  F_ResultSet *pOther = make(64, 8, false, false, &failing);
  for (TKUINT64 v = 40; v > 0; v--) {
    add(pOther, u64(v));
  }
  // Counted from the calls made so far, so that comparisons made while adding do not use up the
  // 30.
  failing.failFrom(failing.m_calls + 30, 0xD1F1);
  EXPECT_EQ(0xD1F1, pOther->finalizeResultSet(nullptr, nullptr));
  // The comparator has to work again before the set is used again.
  failing.failFrom(0, TK_OK);
  ASSERT_EQ(TK_OK, pOther->resetResultSet(true));
  add(pOther, u64(3));
  ASSERT_EQ(TK_OK, pOther->finalizeResultSet(nullptr, nullptr));
  EXPECT_EQ(1u, walk(pOther).size());
  // Released here and not in TearDown, because the comparator is a local that is gone by then. The
  // count of 1 shows that the set let go of it.
  release(pOther);
  EXPECT_EQ(1, failing.getRefCount());
}

TEST_F(ResultSetTest, ResetKeepsTheFirstSpillFileOnlyWhenAsked) {
  F_ResultSet *pSet = make(64, 8);
  // Twenty entries overfill a 64-byte block twice, so a spill file exists before any finalize.
  for (TKUINT64 v = 0; v < 20; v++) {
    add(pSet, u64(v));
  }
  ASSERT_EQ(1u, frsEntries(m_dir.path()).size());
  ASSERT_EQ(TK_OK, pSet->resetResultSet(true));
  EXPECT_TRUE(frsEntries(m_dir.path()).empty());
  EXPECT_EQ(0u, pSet->getTotalEntries());

  for (TKUINT64 v = 0; v < 20; v++) {
    add(pSet, u64(v));
  }
  const std::vector<std::string> names = frsEntries(m_dir.path());
  ASSERT_EQ(1u, names.size());
  // With false the file and its name stay, and the set no longer holds it.
  ASSERT_EQ(TK_OK, pSet->resetResultSet(false));
  EXPECT_EQ(names, frsEntries(m_dir.path()));
  // Kept closed: another handle can take it.
  IF_MultiFileHdl *pHdl = nullptr;
  ASSERT_EQ(TK_OK, AmbAllocMultiFileHdl(&pHdl));
  EXPECT_EQ(TK_OK, pHdl->openFile((m_dir / names[0]).c_str()));
  pHdl->Release();
  release(pSet);
  // After such a reset the release does not delete the file either.
  EXPECT_EQ(names, frsEntries(m_dir.path()));
}

TEST_F(ResultSetTest, ReopeningGoesOnAfterTheLastBlock) {
  // Entries of 8 bytes are stored as a plain row, eight to a block. With size 0 each also has a
  // slot, so four fill a block.
  for (TKUINT uiEntrySize : {8u, 0u}) {
    // Small pieces: the cut of the last block must drop the later ones.
    F_ResultSet *pFirst = new F_ResultSet(64);
    m_sets.push_back(pFirst);
    // A piece of 50 bytes is smaller than one full block, so blocks run across pieces. It has to
    // be set on each new object, before its setup.
    pFirst->setSpillPieceSize(50);
    ASSERT_EQ(TK_OK, pFirst->setupResultSet(m_dir.path().c_str(), &m_cmp, uiEntrySize, true, false,
                                            nullptr));
    // Keeps sorted unique keys, which is what the set must hold at the end with duplicates
    // dropped.
    std::set<std::string> model;
    TKUINT64 v = 1000;
    auto next = [&] {
      // A fixed sequence, so a failure can be repeated. The upper bits are used because the low
      // ones of such a generator repeat quickly. With 60 possible keys and 44 draws, duplicates
      // are to be expected.
      v = v * 6364136223846793005ull + 1442695040888963407ull;
      return u64((v >> 33) % 60);
    };
    for (int i = 0; i < 30; i++) {
      const std::string e = next();
      add(pFirst, e);
      model.insert(e);
    }
    // The last block is still in memory, so it is flushed before the reset closes the file;
    // otherwise its entries would be missing when the file is reopened.
    ASSERT_EQ(TK_OK, pFirst->flushToFile());
    ASSERT_EQ(TK_OK, pFirst->resetResultSet(false));
    std::vector<std::string> names = frsEntries(m_dir.path());
    ASSERT_EQ(1u, names.size());
    // Cuts off ".frs", because setup takes the name without its extension.
    const std::string base = names[0].substr(0, names[0].size() - 4);

    // Reopened twice, adding between; each time the last block is cut off
    // the file and filled further.
    for (int round = 0; round < 2; round++) {
      F_ResultSet *pSet = new F_ResultSet(64);
      m_sets.push_back(pSet);
      pSet->setSpillPieceSize(50);
      ASSERT_EQ(TK_OK, pSet->setupResultSet(m_dir.path().c_str(), &m_cmp, uiEntrySize, true, false,
                                            base.c_str()))
          << round;
      for (int i = 0; i < 7; i++) {
        const std::string e = next();
        add(pSet, e);
        model.insert(e);
      }
      if (round == 0) {
        ASSERT_EQ(TK_OK, pSet->flushToFile());
        ASSERT_EQ(TK_OK, pSet->resetResultSet(false));
        // The same single file goes on to the next round; no second one may appear.
        ASSERT_EQ(names, frsEntries(m_dir.path()));
        continue;
      }
      TKUINT64 ui64Total = 0;
      ASSERT_EQ(TK_OK, pSet->finalizeResultSet(nullptr, &ui64Total));
      EXPECT_EQ(std::vector<std::string>(model.begin(), model.end()), walk(pSet)) << uiEntrySize;
      release(pSet);
    }
    EXPECT_TRUE(frsEntries(m_dir.path()).empty());
  }
}

TEST_F(ResultSetTest, ReopeningAMissingFileStartsEmpty) {
  F_ResultSet *pSet = new F_ResultSet(64);
  m_sets.push_back(pSet);
  ASSERT_EQ(TK_OK, pSet->setupResultSet(m_dir.path().c_str(), &m_cmp, 8, false, false, "fresh"));
  // The file is created by the setup itself, before the first entry.
  EXPECT_TRUE(exists(m_dir / "fresh.frs"));
  add(pSet, u64(2));
  ASSERT_EQ(TK_OK, pSet->finalizeResultSet(nullptr, nullptr));
  EXPECT_EQ(1u, walk(pSet).size());
  release(pSet);
  // A file opened by name is deleted on release just like an unnamed one, unless a reset has kept
  // it.
  EXPECT_FALSE(exists(m_dir / "fresh.frs"));
}

// A spill file written by hand: headers and data as given.
struct Block {
  TKUINT64 ui64Pos;
  TKUINT64 ui64Count;
  TKUINT64 ui64Len;
  std::string data;
};

std::string spill(const std::vector<Block> &blocks) {
  std::string out;
  for (const Block &b : blocks) {
    // A position of ~0 stands for the offset at which this header lands, which is the correct
    // value; any other number is written as it is.
    F_RS_BLK_HDR hdr = {b.ui64Pos == ~0ull ? out.size() : b.ui64Pos, b.ui64Count, b.ui64Len, 1, 1};
    out.append((const char *)&hdr, sizeof(hdr));
    out += b.data;
  }
  return out;
}

// Each pair is an offset, counted from the start of the block's data, and a length. Both are
// stored as 4 bytes in the machine's own order.
std::string slots(std::initializer_list<std::pair<TKUINT32, TKUINT32>> list) {
  std::string out;
  for (auto &s : list) {
    out.append((const char *)&s.first, 4);
    out.append((const char *)&s.second, 4);
  }
  return out;
}

TEST_F(ResultSetTest, DamagedHeadersAreRefusedBeforeTheirDataIsRead) {
  const TKUINT64 kAt = ~0ull; // the header's own offset
  const std::string fixedOk = u64(1) + u64(2);
  // Two slots take bytes 0 to 15, "abc" begins at 16 and "de" at 24, 32 bytes in all. The string's
  // length is given explicitly because its zero bytes would otherwise end it.
  const std::string varOk =
      slots({{16, 3}, {24, 2}}) + std::string("abc\0\0\0\0\0de\0\0\0\0\0\0", 16);
  // Some cases aim at arithmetic that wraps. The huge count times 8 is 16 in 64 bits, just the
  // stated length, and 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, inside the data. Others miss by
  // little: a slot at 24 with length 9 ends at 33 of 32 bytes, and five slots need 40.
  struct Case {
    const char *pszName;
    TKUINT uiEntrySize;
    std::vector<Block> blocks;
    std::string tail;
    RCODE rc;
  } cases[] = {
      {"fixed ok", 8, {{kAt, 2, 16, fixedOk}, {kAt, 1, 8, u64(3)}}, "", TK_OK},
      {"variable ok", 0, {{kAt, 2, 32, varOk}}, "", TK_OK},
      {"length above the block", 8, {{kAt, 10, 80, std::string(80, 'x')}}, "", TK_ERR_FAILURE},
      {"huge length", 8, {{kAt, 2, ~0ull / 2, fixedOk}}, "", TK_ERR_FAILURE},
      {"count against length", 8, {{kAt, 3, 16, fixedOk}}, "", TK_ERR_FAILURE},
      {"huge count", 8, {{kAt, 0x2000000000000002ull, 16, fixedOk}}, "", TK_ERR_FAILURE},
      {"slots beyond the data", 0, {{kAt, 5, 32, varOk}}, "", TK_ERR_FAILURE},
      {"slot past the data",
       0,
       {{kAt, 2, 32, slots({{16, 3}, {24, 9}}) + varOk.substr(16)}},
       "",
       TK_ERR_FAILURE},
      {"slot offset past the data",
       0,
       {{kAt, 2, 32, slots({{16, 3}, {0xFFFFFFF0u, 0x20}}) + varOk.substr(16)}},
       "",
       TK_ERR_FAILURE},
      {"slot inside the slots",
       0,
       {{kAt, 2, 32, slots({{16, 3}, {4, 2}}) + varOk.substr(16)}},
       "",
       TK_ERR_FAILURE},
      {"wrong offset", 8, {{kAt, 2, 16, fixedOk}, {3, 1, 8, u64(3)}}, "", TK_ERR_FAILURE},
      {"ends inside the data",
       8,
       {{kAt, 2, 16, fixedOk}, {kAt, 2, 16, u64(5)}},
       "",
       TK_ERR_FAILURE},
      {"ends inside a header", 8, {{kAt, 2, 16, fixedOk}}, "0123456789", TK_ERR_FAILURE},
  };
  for (const Case &c : cases) {
    // A spill file is a directory that holds numbered pieces; setup finds this one by the name
    // "bad".
    const std::string dir = m_dir / "bad.frs";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    const std::string bytes = spill(c.blocks) + c.tail;
    ASSERT_TRUE(writeRaw(dir + "/00000000.64", bytes));
    // Not listed in m_sets: both branches below release it, because the directory is checked
    // afterwards.
    F_ResultSet *pSet = new F_ResultSet(64);
    const RCODE rc =
        pSet->setupResultSet(m_dir.path().c_str(), &m_cmp, c.uiEntrySize, false, false, "bad");
    EXPECT_EQ(c.rc, rc) << c.pszName;
    if (RC_OK(rc)) {
      TKUINT64 ui64Total = 0;
      EXPECT_EQ(TK_OK, pSet->finalizeResultSet(nullptr, &ui64Total)) << c.pszName;
      // The two good cases hold 2 + 1 fixed entries and 2 variable ones.
      EXPECT_EQ(c.uiEntrySize ? 3u : 2u, ui64Total) << c.pszName;
      pSet->Release();
      EXPECT_FALSE(exists(dir)) << c.pszName;
    } else {
      // The file is left as it was, and unlocked.
      pSet->Release();
      EXPECT_EQ(bytes, readRaw(dir + "/00000000.64")) << c.pszName;
      IF_MultiFileHdl *pHdl = nullptr;
      ASSERT_EQ(TK_OK, AmbAllocMultiFileHdl(&pHdl));
      // Deleting it shows that no lock is left, and clears the name for the next case's mkdir.
      EXPECT_EQ(TK_OK, pHdl->deleteMultiFile(dir.c_str())) << c.pszName;
      pHdl->Release();
    }
    EXPECT_TRUE(frsEntries(m_dir.path()).empty()) << c.pszName;
  }
}

TEST_F(ResultSetTest, RunningOutOfMemoryAnywhereInAFinalize) {
  // Five runs of 64-byte blocks: two merge files, three buffers, blocks.
  TKUINT64 uiFailAt = 1;
  bool bSawMem = false;
  for (;; uiFailAt++) {
    F_ResultSet *pSet = make(64, 8, true);
    for (TKUINT64 v = 40; v > 0; v--) {
      // 40 to 34 give 7 to 1, which come again later, and 33 gives 0. So 40 entries hold 33
      // different keys, 0 to 32.
      add(pSet, u64(v % 33));
    }
    RCODE rc;
    TKUINT64 ui64Allocs;
    {
      // In its own scope, so that allocations work again before the set is read, reset or
      // released.
      umbo_test::ScopedAllocFailure fail(uiFailAt);
      rc = pSet->finalizeResultSet(nullptr, nullptr);
      ui64Allocs = fail.count();
    }
    if (rc == TK_ERR_MEM) {
      bSawMem = true;
      char buf[8];
      TKUINT uiLen;
      EXPECT_EQ(TK_ERR_ILLEGAL_OP, pSet->getFirst(buf, 8, &uiLen));
      // Running out of memory must not leave the set stuck: a reset still has to succeed.
      ASSERT_EQ(TK_OK, pSet->resetResultSet(true)) << uiFailAt;
    } else {
      // The failure fell on an allocation that a retry made good.
      ASSERT_EQ(TK_OK, rc) << uiFailAt;
      EXPECT_EQ(33u, walk(pSet).size()) << uiFailAt;
    }
    release(pSet);
    EXPECT_TRUE(frsEntries(m_dir.path()).empty()) << uiFailAt;
    // The finalize made fewer allocations than uiFailAt, so the failure never fell due and each
    // earlier place has had its turn.
    if (ui64Allocs < uiFailAt) {
      break;
    }
  }
  EXPECT_TRUE(bSawMem);
  // Keeps the loop from passing after trying hardly any allocations.
  EXPECT_GT(uiFailAt, 10u);
}

TEST_F(ResultSetTest, DirectoriesTooLongForASpillFile) {
  // '/', a 12-character name, '/' and an 11-character piece: 230 passes.
  const std::string base = m_dir.path() + "/";
  // The filling brings the whole path to 231 characters. With the 25 that a spill file adds it
  // comes to 256; at 230 it is 255.
  const std::string tooLong = base + std::string(231 - base.size(), 'r');
  F_ResultSet *pSet = new F_ResultSet(64);
  m_sets.push_back(pSet);
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG,
            pSet->setupResultSet(tooLong.c_str(), &m_cmp, 8, false, false, nullptr));
  // The refused setup holds no reference to the comparator, and the same set can be set up again
  // below.
  EXPECT_EQ(1, m_cmp.getRefCount());
  const std::string fits = base + std::string(230 - base.size(), 'f');
  ASSERT_EQ(0, mkdir(fits.c_str(), 0700));
  ASSERT_EQ(TK_OK, pSet->setupResultSet(fits.c_str(), &m_cmp, 8, false, false, nullptr));
  for (TKUINT64 v = 0; v < 20; v++) {
    add(pSet, u64(v));
  }
  ASSERT_EQ(TK_OK, pSet->finalizeResultSet(nullptr, nullptr));
  EXPECT_EQ(20u, walk(pSet).size());
}

TEST_F(ResultSetTest, DefaultBlocksSpillToTmp) {
  // The one test on a real disk: two 512 KiB blocks and a merge.
  ScratchDir tmp("/tmp");
  ASSERT_TRUE(tmp.ok());
  IF_ResultSet *pSet = nullptr;
  ASSERT_EQ(TK_OK, AmbAllocResultSet(&pSet));
  ASSERT_EQ(TK_OK, pSet->setupResultSet(tmp.path().c_str(), &m_cmp, 8, false, false, nullptr));
  // One block is filled and 1000 entries go into a second, so the set has to spill.
  const TKUINT64 kCount = TK_RS_BLOCK_SIZE / 8 + 1000;
  for (TKUINT64 v = 0; v < kCount; v++) {
    // 7919 is prime and does not divide kCount, so the products run through each number below
    // kCount once, out of order. After sorting, the entry at position v is therefore v itself.
    const std::string e = u64((v * 7919) % kCount);
    ASSERT_EQ(TK_OK, pSet->addEntry(e.data(), 8));
  }
  EXPECT_EQ(1u, frsEntries(tmp.path()).size());
  TKUINT64 ui64Total = 0;
  ASSERT_EQ(TK_OK, pSet->finalizeResultSet(nullptr, &ui64Total));
  EXPECT_EQ(kCount, ui64Total);
  char buf[8];
  TKUINT uiLen;
  for (TKUINT64 v : {(TKUINT64)0, (TKUINT64)1, kCount / 2, kCount - 1}) {
    ASSERT_EQ(TK_OK, pSet->setPosition(v));
    ASSERT_EQ(TK_OK, pSet->getCurrent(buf, 8, &uiLen));
    EXPECT_EQ(u64(v), std::string(buf, 8));
  }
  // Released by hand, before the check below and before tmp goes.
  pSet->Release();
  EXPECT_TRUE(frsEntries(tmp.path()).empty());
}

TEST(ResultSetStartupTest, NeedsAStartedToolkit) {
  umbo_test::ToolkitStopped stopped;
  ASSERT_TRUE(stopped.stopped());
  // Starts as a non-null value, so the check below shows that a failed call clears the pointer.
  IF_ResultSet *pSet = reinterpret_cast<IF_ResultSet *>(1);
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, AmbAllocResultSet(&pSet));
  EXPECT_EQ(nullptr, pSet);
  // Building the object directly passes by the allocating function; setup must refuse on its own.
  F_ResultSet *pImp = new F_ResultSet(64);
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pImp->setupResultSet("/tmp", nullptr, 8, false, false, nullptr));
  pImp->Release();
}

} // namespace
