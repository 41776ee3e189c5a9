// Dynamic search sets: the hash block's and the leaf's thresholds, probing
// that wraps, comparison functions, the all-zero entry in every form, entry
// sizes, and a large set against std::set with its tree on a temporary file.
//
// --dynset-entries=<n> (or DYNSET_ENTRIES) runs the large case with n
// 8-byte entries as well (a few million for the long run); without it that
// case uses 100,000.
#include "support/resultset_support.h"
#include "support/toolkit_env.h"
#include "support/umbo_file_fixture.h"

#include <stdint.h>
#include <sys/stat.h>

#include <array>
#include <random>
#include <set>

#include "umbo/btree/dynset_imp.h"

using umbo_test::exists;
using umbo_test::frsEntries;
using umbo_test::ScratchDir;

namespace {

// The first word fills bytes 0 to 3 and the second bytes 4 to 7, in the machine's byte order.
// Tests use the first word to choose the start slot or the compared part, and the second to make
// entries differ.
std::string entry8(TKUINT32 ui32First, TKUINT32 ui32Second) {
  std::string s(8, 0);
  memcpy(&s[0], &ui32First, 4);
  memcpy(&s[4], &ui32Second, 4);
  return s;
}

// Entries with the same first word are equal whatever follows. pvUser must point to an int, which
// counts the calls and so proves that the set used this function. memcpy avoids any demand on the
// alignment of the entries.
int compareFirstWord(const void *pv1, const void *pv2, void *pvUser) {
  (*static_cast<int *>(pvUser))++;
  TKUINT32 a, b;
  memcpy(&a, pv1, 4);
  memcpy(&b, pv2, 4);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// 8-byte node ids as unsigned numbers, the query layer's order.
int compareNodeIds(const void *pv1, const void *pv2, void *) {
  TKUINT64 a, b;
  memcpy(&a, pv1, 8);
  memcpy(&b, pv2, 8);
  // Compares instead of subtracting: a 64-bit difference would not fit the int result.
  return a < b ? -1 : (a > b ? 1 : 0);
}

class DynSearchSetTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Reset before and after each test, so that a file fault added by one test cannot reach the
    // next.
    f_fileSysCallsReset();
    ASSERT_TRUE(m_dir.ok());
  }
  void TearDown() override {
    // Released here, while m_dir still exists; members are destroyed only after TearDown.
    if (m_pSet) {
      m_pSet->Release();
    }
    f_fileSysCallsReset();
  }
  // Stores the new set in m_pSet, which TearDown releases. A test that wants a second set must
  // release the first and clear m_pSet, or the first one leaks.
  F_DynSearchSet *make(TKUINT uiEntrySize) {
    m_pSet = new F_DynSearchSet;
    EXPECT_EQ(TK_OK, m_pSet->setup(m_dir.path().c_str(), uiEntrySize));
    return m_pSet;
  }
  // Asks the current block each time, because the set replaces it as it grows from hash block to
  // leaf to tree. A block pointer kept across addEntry may be out of date.
  eDynRSetBlkTypes form() const { return m_pSet->currentBlock()->blkType(); }
  // Null until the set is a tree, so tests assert the form before they use the result.
  F_BtreeRoot *root() const {
    return form() == ACCESS_BTREE_ROOT ? static_cast<F_BtreeRoot *>(m_pSet->currentBlock())
                                       : nullptr;
  }

  ScratchDir m_dir{"/dev/shm"};
  F_DynSearchSet *m_pSet = nullptr;
};

TEST_F(DynSearchSetTest, TheHashBlockHoldsSevenTenthsOfItsSlots) {
  F_DynSearchSet *pSet = make(8);
  // 717 is the first count above seven tenths of 1024 slots (716.8), and the hash block still
  // takes it. As 7919 is odd, the first words all differ modulo 1024.
  for (TKUINT32 i = 1; i <= 717; i++) {
    ASSERT_EQ(TK_OK, pSet->addEntry(entry8(i * 7919, i).data())) << i;
  }
  EXPECT_EQ(ACCESS_HASH, form());
  EXPECT_EQ(717u, pSet->getTotalEntries());
  // A duplicate at the full hash block must be reported as such and must not trigger the change to
  // a leaf.
  EXPECT_EQ(TK_ERR_EXISTS, pSet->addEntry(entry8(5 * 7919, 5).data()));
  EXPECT_EQ(ACCESS_HASH, form());

  // One new entry more turns the hash block into a leaf; the loop below checks that all the old
  // entries moved along.
  ASSERT_EQ(TK_OK, pSet->addEntry(entry8(718 * 7919, 718).data()));
  EXPECT_EQ(ACCESS_BTREE_LEAF, form());
  EXPECT_EQ(718u, pSet->getTotalEntries());
  for (TKUINT32 i = 1; i <= 718; i++) {
    ASSERT_EQ(TK_OK, pSet->search(entry8(i * 7919, i).data())) << i;
    ASSERT_EQ(TK_ERR_EXISTS, pSet->addEntry(entry8(i * 7919, i).data())) << i;
  }
  EXPECT_EQ(TK_ERR_NOT_FOUND, pSet->search(entry8(3, 3).data()));
  // Neither the hash block nor the single leaf needs the temporary file.
  EXPECT_TRUE(frsEntries(m_dir.path()).empty());
}

TEST_F(DynSearchSetTest, TheLeafHolds2043EntriesOfEightBytes) {
  F_DynSearchSet *pSet = make(8);
  pSet->setCompareFunc(compareNodeIds, nullptr);
  for (TKUINT64 i = 1; i <= 2043; i++) {
    // The product wraps modulo 2 to the 64th. With an odd factor, different i still give different
    // ids, and they arrive in scattered order, so entries are also inserted in the middle of the
    // leaf.
    const TKUINT64 id = i * 0x9E3779B97F4A7C15ull;
    ASSERT_EQ(TK_OK, pSet->addEntry(&id)) << i;
  }
  EXPECT_EQ(ACCESS_BTREE_LEAF, form());
  const TKUINT64 last = 2044 * 0x9E3779B97F4A7C15ull;
  // Entry 2044 no longer fits the leaf, which becomes a root over two leaves, hence two levels.
  ASSERT_EQ(TK_OK, pSet->addEntry(&last));
  ASSERT_EQ(ACCESS_BTREE_ROOT, form());
  EXPECT_EQ(2u, root()->levels());
  EXPECT_EQ(2044u, pSet->getTotalEntries());
  for (TKUINT64 i = 1; i <= 2044; i++) {
    const TKUINT64 id = i * 0x9E3779B97F4A7C15ull;
    ASSERT_EQ(TK_ERR_EXISTS, pSet->addEntry(&id)) << i;
  }
  // Two leaves fit the cache: nothing was written yet.
  EXPECT_TRUE(frsEntries(m_dir.path()).empty());
}

TEST_F(DynSearchSetTest, ProbingWrapsFromTheLastSlotToTheFirst) {
  F_DynSearchSet *pSet = make(8);
  // 1023 modulo 1024 slots: the last slot; the second entry wraps.
  const std::string a = entry8(1023, 1);
  // 2047 modulo 1024 is 1023 again. That slot is taken by the first entry, so this one goes on to
  // slot 0.
  const std::string b = entry8(1023 + 1024, 2);
  ASSERT_EQ(TK_OK, pSet->addEntry(a.data()));
  ASSERT_EQ(TK_OK, pSet->addEntry(b.data()));
  F_HashBlk *pHash = static_cast<F_HashBlk *>(pSet->currentBlock());
  EXPECT_EQ(1023u, pHash->startSlot(b.data()));
  char buf[8];
  // The walk goes by slot and not by order of insertion: b in slot 0 comes first, a in slot 1023
  // last.
  ASSERT_EQ(TK_OK, pHash->getFirst(buf));
  EXPECT_EQ(b, std::string(buf, 8));
  ASSERT_EQ(TK_OK, pHash->getNext(buf));
  EXPECT_EQ(a, std::string(buf, 8));
  EXPECT_EQ(TK_ERR_EOF, pHash->getNext(buf));
  // The search for a duplicate has to wrap in the same way as the insert did.
  EXPECT_EQ(TK_ERR_EXISTS, pSet->addEntry(b.data()));
  EXPECT_EQ(TK_OK, pSet->search(a.data()));
}

TEST_F(DynSearchSetTest, AComparisonFunctionDecidesEquality) {
  int calls = 0;
  F_DynSearchSet *pSet = make(8);
  pSet->setCompareFunc(compareFirstWord, &calls);
  ASSERT_EQ(TK_OK, pSet->addEntry(entry8(5, 1).data()));
  // {5, 2} differs from the stored {5, 1} in its bytes, but the function looks at the first word
  // alone.
  EXPECT_EQ(TK_ERR_EXISTS, pSet->addEntry(entry8(5, 2).data()));
  EXPECT_GT(calls, 0);
  // The same in the leaf and in the tree.
  for (TKUINT32 i = 6; i < 3000; i++) {
    ASSERT_EQ(TK_OK, pSet->addEntry(entry8(i, i).data())) << i;
    // 996 entries are stored at this point, between the limits of the hash block (717) and the
    // leaf (2043). After the loop there are 2995, which takes a tree.
    if (i == 1000) {
      ASSERT_EQ(ACCESS_BTREE_LEAF, form());
      EXPECT_EQ(TK_ERR_EXISTS, pSet->addEntry(entry8(700, 9).data()));
    }
  }
  ASSERT_EQ(ACCESS_BTREE_ROOT, form());
  EXPECT_EQ(TK_ERR_EXISTS, pSet->addEntry(entry8(2500, 9).data()));
  EXPECT_EQ(TK_OK, pSet->search(entry8(5, 77).data()));
}

TEST_F(DynSearchSetTest, TheAllZeroEntryIsADuplicateInEveryForm) {
  const std::string zero(8, 0);
  F_DynSearchSet *pSet = make(8);
  // An entry of zeros must not be found before it was added, and from then on it counts and is
  // refused like any other.
  EXPECT_EQ(TK_ERR_NOT_FOUND, pSet->search(zero.data()));
  ASSERT_EQ(TK_OK, pSet->addEntry(zero.data()));
  EXPECT_EQ(1u, pSet->getTotalEntries());
  EXPECT_EQ(TK_ERR_EXISTS, pSet->addEntry(zero.data()));
  EXPECT_EQ(TK_OK, pSet->search(zero.data()));
  // Entries that start with four zero bytes are not the zero entry.
  ASSERT_EQ(TK_OK, pSet->addEntry(entry8(0, 1).data()));
  EXPECT_EQ(TK_ERR_EXISTS, pSet->addEntry(entry8(0, 1).data()));

  // Starts with two entries stored, {0, 0} and {0, 1}, and adds {1, 0}, {2, 0} and so on. The loop
  // stops by the set's own count, so it passes through 800 as a leaf and ends at 3000 as a tree.
  for (TKUINT32 i = 1; pSet->getTotalEntries() < 3000; i++) {
    ASSERT_EQ(TK_OK, pSet->addEntry(entry8(i, 0).data()));
    if (pSet->getTotalEntries() == 800) {
      ASSERT_EQ(ACCESS_BTREE_LEAF, form());
      EXPECT_EQ(TK_ERR_EXISTS, pSet->addEntry(zero.data()));
    }
  }
  ASSERT_EQ(ACCESS_BTREE_ROOT, form());
  EXPECT_EQ(TK_ERR_EXISTS, pSet->addEntry(zero.data()));
  EXPECT_EQ(TK_ERR_EXISTS, pSet->addEntry(entry8(0, 1).data()));
  EXPECT_EQ(3000u, pSet->getTotalEntries());
}

TEST_F(DynSearchSetTest, AZeroEntryEqualToAStoredOneIsFound) {
  // With an order on the first word, a stored {0, 7} equals the zero entry.
  int calls = 0;
  F_DynSearchSet *pSet = make(8);
  pSet->setCompareFunc(compareFirstWord, &calls);
  ASSERT_EQ(TK_OK, pSet->addEntry(entry8(0, 7).data()));
  EXPECT_EQ(TK_ERR_EXISTS, pSet->addEntry(std::string(8, 0).data()));
  // Released by hand so that make can start a second set for the opposite order: first the zero
  // entry, then {0, 7}.
  m_pSet->Release();
  m_pSet = nullptr;
  pSet = make(8);
  pSet->setCompareFunc(compareFirstWord, &calls);
  ASSERT_EQ(TK_OK, pSet->addEntry(std::string(8, 0).data()));
  EXPECT_EQ(TK_ERR_EXISTS, pSet->addEntry(entry8(0, 7).data()));
}

TEST_F(DynSearchSetTest, EntrySizes) {
  // Sizes of 0 and above 32 are refused. A set whose setup failed can still be released, but
  // adding and searching return TK_ERR_ILLEGAL_OP.
  for (TKUINT uiSize : {0u, 33u, 1000u}) {
    F_DynSearchSet *pSet = new F_DynSearchSet;
    EXPECT_EQ(TK_ERR_INVALID_PARM, pSet->setup(m_dir.path().c_str(), uiSize)) << uiSize;
    EXPECT_EQ(TK_ERR_ILLEGAL_OP, pSet->addEntry("x"));
    EXPECT_EQ(TK_ERR_ILLEGAL_OP, pSet->search("x"));
    pSet->Release();
  }
  // Every 2-byte value: shorter than the 4 bytes of a start slot, through
  // the hash block, the leaf and the tree.
  F_DynSearchSet *pSet = make(2);
  // A second setup is refused and the set goes on working, as the loop after it shows.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pSet->setup(m_dir.path().c_str(), 2));
  for (TKUINT32 v = 0; v < 65536; v++) {
    // Multiplying by an odd number modulo 65536 reaches each 16-bit value exactly once, in
    // scattered order: 0, 40503, 15470 and so on. So each add must succeed.
    const TKUINT16 w = (TKUINT16)(v * 40503u);
    ASSERT_EQ(TK_OK, pSet->addEntry(&w)) << v;
  }
  EXPECT_EQ(ACCESS_BTREE_ROOT, form());
  for (TKUINT32 v = 0; v < 65536; v += 7) {
    const TKUINT16 w = (TKUINT16)v;
    ASSERT_EQ(TK_ERR_EXISTS, pSet->addEntry(&w)) << v;
  }
  // One byte: the hash block takes all 256 values.
  m_pSet->Release();
  m_pSet = nullptr;
  pSet = make(1);
  for (TKUINT32 v = 0; v < 256; v++) {
    const TKBYTE b = (TKBYTE)v;
    ASSERT_EQ(TK_OK, pSet->addEntry(&b));
  }
  EXPECT_EQ(ACCESS_HASH, form());
  const TKBYTE b0 = 0;
  EXPECT_EQ(TK_ERR_EXISTS, pSet->addEntry(&b0));
}

TEST_F(DynSearchSetTest, DirectoriesTooLongForTheTemporaryFile) {
  // '/' and a 12-character name: 242 characters pass.
  const std::string base = m_dir.path() + "/";
  F_DynSearchSet *pSet = new F_DynSearchSet;
  // Pads the directory to exactly 243 characters; with '/' and the name the path has 256, one more
  // than the 255 accepted below. The same set object takes the second setup after the refused one.
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG,
            pSet->setup((base + std::string(243 - base.size(), 'x')).c_str(), 8));
  EXPECT_EQ(TK_OK, pSet->setup((base + std::string(242 - base.size(), 'y')).c_str(), 8));
  pSet->Release();
}

// The large case: a tree of three levels over many more blocks than the
// cache holds, against std::set. Exactly one temporary file exists while it
// runs, none after.
void runLarge(const std::string &dir, TKUINT uiEntrySize, TKUINT64 ui64Entries, bool bNodeIds) {
  typedef std::array<TKBYTE, TK_DYNSET_MAX_ENTRY_SIZE> Entry; // zero beyond the entry size
  F_DynSearchSet *pSet = new F_DynSearchSet;
  ASSERT_EQ(TK_OK, pSet->setup(dir.c_str(), uiEntrySize));
  if (bNodeIds) {
    pSet->setCompareFunc(compareNodeIds, nullptr);
  }
  std::set<Entry> model;
  // A fixed seed per entry size, so that each run adds the same entries.
  std::mt19937_64 rng(0xD15E7 + uiEntrySize);
  Entry e{};
  // Fills only the entry's own bytes, 8 at a time and fewer in the last step: a size of 20 takes
  // 8, 8 and 4. The rest of the array must stay zero, because the model compares whole arrays.
  auto fill = [&] {
    for (TKUINT i = 0; i < uiEntrySize; i += 8) {
      const TKUINT64 v = rng();
      memcpy(&e[i], &v, std::min<TKUINT>(8, uiEntrySize - i));
    }
  };
  for (TKUINT64 n = 0; n < ui64Entries; n++) {
    // Every tenth turn adds a duplicate, so 300,000 turns make 30,000 of them. e still holds the
    // entry of the turn before, which is in the model, so lower_bound lands on it.
    if (n % 10 == 9 && !model.empty()) {
      // A repeat of something added before.
      auto it = model.lower_bound(e);
      const Entry &old = it == model.end() ? *model.begin() : *it;
      ASSERT_EQ(TK_ERR_EXISTS, pSet->addEntry(old.data())) << n;
      continue;
    }
    fill();
    // insert tells whether the model had the entry already; the set has to agree even if the
    // generator repeats itself.
    const bool bNew = model.insert(e).second;
    ASSERT_EQ(bNew ? TK_OK : TK_ERR_EXISTS, pSet->addEntry(e.data())) << n;
  }
  ASSERT_EQ(model.size(), pSet->getTotalEntries());
  ASSERT_EQ(ACCESS_BTREE_ROOT, pSet->currentBlock()->blkType());
  F_BtreeRoot *pRoot = static_cast<F_BtreeRoot *>(pSet->currentBlock());
  // Makes sure the case is as large as intended: with fewer levels or no eviction, the reading
  // back of written blocks would go untested.
  EXPECT_GE(pRoot->levels(), 3u);
  EXPECT_GT(pRoot->evictions(), 0u);

  const std::vector<std::string> names = frsEntries(dir);
  ASSERT_EQ(1u, names.size());
  // The 12 characters are the length that the test of long directories counts with.
  EXPECT_EQ(12u, names[0].size());
  const std::string path = dir + "/" + names[0];
  EXPECT_EQ(std::string(pRoot->filePath()), path);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0, st.st_size % DYNSSET_BLOCK_SIZE);
  // Without holes: every block of the file was written.
  EXPECT_EQ(st.st_size, st.st_blocks * 512) << "a hole in the temporary file";

  // Everything is found (every fifth entry, in order); random absent
  // entries are not.
  size_t i = 0;
  // The model is walked in its own order, while the tree got its entries at random.
  for (const Entry &s : model) {
    if (i++ % 5 == 0) {
      ASSERT_EQ(TK_OK, pSet->search(s.data()));
    }
  }
  for (int n = 0; n < 1000; n++) {
    fill();
    ASSERT_EQ(model.count(e) ? TK_OK : TK_ERR_NOT_FOUND, pSet->search(e.data()));
  }
  pSet->Release();
  // Releasing the set removes its temporary file.
  EXPECT_TRUE(frsEntries(dir).empty());
}

TEST_F(DynSearchSetTest, ALargeSetAgainstStdSet) {
  runLarge(m_dir.path(), 32, 300000, false);
}

TEST_F(DynSearchSetTest, ManyNodeIds) {
  TKUINT64 ui64Entries = 100000;
  std::string value;
  const std::string prefix = "--dynset-entries=";
  // The command line wins over the environment, which is consulted only when no argument gave a
  // value.
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      value = arg.substr(prefix.size());
    }
  }
  if (value.empty() && getenv("DYNSET_ENTRIES")) {
    value = getenv("DYNSET_ENTRIES");
  }
  if (!value.empty()) {
    // Base 0 also takes hexadecimal numbers written with 0x.
    ui64Entries = strtoull(value.c_str(), nullptr, 0);
  }
  if (ui64Entries < 3000000) {
    // Too few for three levels of 8-byte entries: only two levels and the
    // file are checked.
    F_DynSearchSet *pSet = make(8);
    pSet->setCompareFunc(compareNodeIds, nullptr);
    std::mt19937_64 rng(8);
    std::set<TKUINT64> model;
    for (TKUINT64 n = 0; n < ui64Entries; n++) {
      // Leaves 44 random bits. Repeats are rare but allowed for, since the model decides which
      // result is right.
      const TKUINT64 id = rng() >> 20;
      ASSERT_EQ(model.insert(id).second ? TK_OK : TK_ERR_EXISTS, pSet->addEntry(&id));
    }
    for (TKUINT64 id : model) {
      ASSERT_EQ(TK_ERR_EXISTS, pSet->addEntry(&id));
    }
    EXPECT_EQ(model.size(), pSet->getTotalEntries());
    // Holds only if the entries overflow the cache; with as few as two leaves no file exists yet.
    // A small value for the entry count therefore fails here.
    EXPECT_EQ(1u, frsEntries(m_dir.path()).size());
    m_pSet->Release();
    m_pSet = nullptr;
    EXPECT_TRUE(frsEntries(m_dir.path()).empty());
    return;
  }
  runLarge(m_dir.path(), 8, ui64Entries, true);
}

TEST_F(DynSearchSetTest, WriteFailuresOfTheTemporaryFileAreReturned) {
  F_FileFault fault = f_fileFaultInit(FSC_PWRITE);
  fault.uiTimes = 0;
  fault.iErrno = ENOSPC;
  // Limits the fault to files in the scratch directory, so other writes of the process are not
  // touched.
  fault.pszPathPrefix = m_dir.path().c_str();
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  F_DynSearchSet *pSet = make(32);
  std::mt19937_64 rng(3);
  RCODE rc = TK_OK;
  TKUINT64 n = 0;
  // The first entries stay in memory and succeed. The error arrives later, from the addEntry that
  // has to write a block out, and ends the loop well before 100,000.
  for (; n < 100000 && RC_OK(rc); n++) {
    TKUINT64 e[4] = {rng(), rng(), rng(), rng()};
    rc = pSet->addEntry(e);
  }
  EXPECT_EQ(TK_ERR_DISK_FULL, rc) << n;
  EXPECT_GT(f_fileFaultFired(FSC_PWRITE), 0u);
  // A set whose write failed must still be released, and it still removes its file.
  m_pSet->Release();
  m_pSet = nullptr;
  EXPECT_TRUE(frsEntries(m_dir.path()).empty());
}

TEST(DynSearchSetStartupTest, NeedsAStartedToolkit) {
  // The toolkit counts as stopped while this object is in scope, so setup has to run before the
  // end of the test.
  umbo_test::ToolkitStopped stopped;
  ASSERT_TRUE(stopped.stopped());
  F_DynSearchSet *pSet = new F_DynSearchSet;
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pSet->setup("/tmp", 8));
  pSet->Release();
}

} // namespace
