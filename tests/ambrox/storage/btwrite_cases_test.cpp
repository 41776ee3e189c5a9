// B-tree write side on real blocks: the cases of insertion, replacement and
// removal, of block reorganisation, moves and deletion, of long values, and
// the refusals that guard the tree.
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/storage/stats.h"
#include "support/btree_builder.h"
#include "support/btwrite_env.h"
#include "support/minimal_upper.h"
#include "support/storage_env.h"

using namespace storage_test;

namespace {

// Runs B-tree calls against real blocks and compares both the entries read back and the raw block
// images with what is expected. Tests build their own BtWriteEnv, grow a tree of known shape with
// fillAscending or makePieces, and keep a std::map beside it as a model; expectSound then compares
// the two. Helpers such as leaves, entriesOf, parentKeyOf and chainOf find blocks and pieces, so
// that a test can tell which block was changed, merged or freed. The last tests write broken links
// or pieces into blocks by hand and then expect an error code.
const TKBYTE *b(const std::string &s) {
  return reinterpret_cast<const TKBYTE *>(s.data());
}
// Pairs with b() to give the B-tree a pointer and a length. The pointer from b() lasts only as
// long as its string, so a temporary passed to it must be in the same full expression as the call.
TKUINT n(const std::string &s) {
  return static_cast<TKUINT>(s.size());
}

// "k0000", "k0001", ...
std::string key(TKUINT i) {
  char sz[16];
  // The zero padding makes byte order equal numeric order, which the tests rely on when they
  // append by counting up. It holds up to 9999; five digits would sort among the four-digit keys.
  // A suffix lands just after its key: "k0017m" sorts between "k0017" and "k0018".
  snprintf(sz, sizeof(sz), "k%04u", static_cast<unsigned>(i));
  return sz;
}

std::string filled(TKUINT uiLen, char c) {
  return std::string(uiLen, c);
}

// While it lives, the handle counts into a statistics record of its own, as
// it does while the system collects; splits() and combines() read what the
// B-tree counted for the env's tree.
class TreeChangeCounts {
public:
  // Points the handle at a record inside m_stats, so the object must be declared after the env and
  // end before it. Counting starts from zero here, so changes made while the tree was being filled
  // are not included.
  explicit TreeChangeCounts(BtWriteEnv &env) : m_env(env) {
    EXPECT_EQ(TK_OK,
              ambStatGetDbByName(&m_stats, "counts", 0, &env.db()->m_pDbStats, nullptr, nullptr));
    // Clears the handle's per-tree statistics pointer, so that counting does not go on in a record
    // outside m_stats.
    env.db()->m_pLFileStats = nullptr;
  }
  ~TreeChangeCounts() {
    // The handle's pointers lead into m_stats, so they are dropped before the record is reset and
    // its storage ends with this object.
    m_env.db()->m_pDbStats = nullptr;
    m_env.db()->m_pLFileStats = nullptr;
    ambStatReset(&m_stats, true);
  }
  TreeChangeCounts(const TreeChangeCounts &) = delete;
  TreeChangeCounts &operator=(const TreeChangeCounts &) = delete;
  TKUINT64 splits() const { return lfile() ? lfile()->ui64BlockSplits : 0; }
  TKUINT64 combines() const { return lfile() ? lfile()->ui64BlockCombines : 0; }

private:
  // Searches the database's records for the one with the env tree's number and type. The record
  // may not exist yet, in which case the result is null and splits() and combines() report 0, as
  // the 2662-byte merge case expects.
  const AMBX_LFILE_STATS *lfile() const {
    const AMBX_DB_STATS *pDb = m_env.db()->m_pDbStats;
    for (TKUINT ui = 0; pDb && ui < pDb->uiNumLFileStats; ui++) {
      const AMBX_LFILE_STATS &lf = pDb->pLFileStats[ui];
      if (lf.ui64LFileNum == m_env.lf().uiLfNum &&
          lf.ui32LfType == static_cast<TKUINT32>(m_env.lf().eLfType)) {
        return &lf;
      }
    }
    return nullptr;
  }
  BtWriteEnv &m_env;
  // Value-initialised, because the constructor hands it to ambStatGetDbByName with no other
  // preparation.
  AMBX_STATS m_stats{};
};

// Keys k0000.. in ascending order with 400-byte values: every leaf but the
// last holds 9 entries and has no room for a tenth.
void fillAscending(BtWriteEnv &env, TKUINT uiCount, TKUINT uiValueLen = 400) {
  // The letter follows the index, 'a' for 0 and again for 26, and ascendingModel must use the same
  // formula. ASSERT_EQ needs a function returning void and leaves only this helper, so after a
  // failure the calling test runs on with a shorter tree.
  for (TKUINT i = 0; i < uiCount; i++) {
    ASSERT_EQ(TK_OK, env.insert(key(i), filled(uiValueLen, static_cast<char>('a' + i % 26))));
  }
}

std::vector<TKUINT32> leaves(BtWriteEnv &env) {
  // levels() lists block addresses level by level with the leaves last, so back() is the leaf
  // chain from left to right. In a tree of one level this is the root alone.
  auto lv = env.levels();
  return lv.empty() ? std::vector<TKUINT32>() : lv.back();
}

std::string lastKey(BtWriteEnv &env, TKUINT32 ui32Blk) {
  auto img = env.image(ui32Blk);
  // The block must hold an entry, since the index is the count less one. For the rightmost leaf
  // the result is the empty key of the end marker, not the largest key inserted.
  return imgKey(img, imgKeyCount(img) - 1);
}

// The key of the root's entry that leads to a block (two-level trees).
std::string parentKeyOf(BtWriteEnv &env, TKUINT32 ui32Child) {
  auto root = env.image(env.lf().ui32RootBlkAddr);
  for (TKUINT i = 0; i < imgKeyCount(root); i++) {
    if (btChildBlkAddr(btEntryPtr(root.data(), i)) == ui32Child) {
      return imgKey(root, i);
    }
  }
  return "<none>";
}

// The leaf entries of a key: (leaf, index) in order.
std::vector<std::pair<TKUINT32, TKUINT>> entriesOf(BtWriteEnv &env, const std::string &k) {
  std::vector<std::pair<TKUINT32, TKUINT>> out;
  for (TKUINT32 a : leaves(env)) {
    auto img = env.image(a);
    for (TKUINT i = 0; i < imgKeyCount(img); i++) {
      // A value split into pieces has one entry per piece under the same key, so the size of the
      // result is the number of pieces, and their order is the order of the value's bytes.
      if (imgKey(img, i) == k) {
        out.push_back({a, i});
      }
    }
  }
  return out;
}

TKUINT leafCountOf(const std::vector<std::pair<TKUINT32, TKUINT>> &e) {
  std::set<TKUINT32> s;
  // Pieces may share a leaf: three entries in leaves 7, 9 and 9 count as two.
  for (auto &p : e) {
    s.insert(p.first);
  }
  return static_cast<TKUINT>(s.size());
}

void expectSound(BtWriteEnv &env, const std::map<std::string, std::string> &model) {
  // The structure check and the read through the tree complement each other: the first looks at
  // the blocks, the second at what a reader gets. The comparison also catches entries that should
  // be gone, since the maps must be equal in both directions.
  EXPECT_EQ(TK_OK, env.check());
  std::map<std::string, std::string> seen;
  EXPECT_EQ(TK_OK, env.scan(&seen));
  EXPECT_TRUE(seen == model);
}

std::map<std::string, std::string> ascendingModel(TKUINT uiCount, TKUINT uiValueLen = 400) {
  std::map<std::string, std::string> m;
  for (TKUINT i = 0; i < uiCount; i++) {
    // Must produce the same bytes as fillAscending for the same count and length; a change to one
    // formula needs the other changed too.
    m[key(i)] = filled(uiValueLen, static_cast<char>('a' + i % 26));
  }
  return m;
}

class BtWriteCase : public ToolkitTest {};

// ---------------------------------------------------------------------------
// Insertion, replacement and removal
// ---------------------------------------------------------------------------

struct UpdateCase {
  const char *name;
  // Receives an env that is set up and holds an empty tree. An ASSERT inside ends this function
  // only, and the loop goes on to the next case.
  std::function<void(BtWriteEnv &)> run;
};

const UpdateCase kUpdateCases[] = {
    {"a rightmost insert keeps the end marker last",
     [](BtWriteEnv &env) {
       fillAscending(env, 40);
       ASSERT_EQ(TK_OK, env.insert("k9999", "tail"));
       auto img = env.image(leaves(env).back());
       TKUINT kc = imgKeyCount(img);
       // The rightmost leaf ends with an entry whose key is empty. The new largest key must go
       // just before it, at count minus 2, because searches for keys beyond all others still need
       // the marker at the end.
       EXPECT_EQ("", imgKey(img, kc - 1));
       EXPECT_EQ("k9999", imgKey(img, kc - 2));
       auto m = ascendingModel(40);
       m["k9999"] = "tail";
       expectSound(env, m);
     }},
    {"inserts at the right edge after the last insert there: a key met again, one before the "
     "last, one after a removed last key",
     [](BtWriteEnv &env) {
       // Each insert past the last key goes straight to the rightmost leaf
       // the insert before it used; none of these may.
       fillAscending(env, 40);
       auto m = ascendingModel(40);
       EXPECT_EQ(TK_ERR_NOT_UNIQUE, env.insert(key(39), "again"));
       // "k0038x" sorts before "k0039", so although it goes to the right edge it is not an append.
       ASSERT_EQ(TK_OK, env.insert("k0038x", "before the last"));
       m["k0038x"] = "before the last";
       ASSERT_EQ(TK_OK, env.insert("k0040", "past"));
       // Taking away "k0040" and then "k0039" makes "k0038x" the last key. A tree that still
       // remembered either removed key as its last one would misplace or refuse the "k0039" that
       // follows.
       ASSERT_EQ(TK_OK, env.remove("k0040"));
       ASSERT_EQ(TK_OK, env.remove(key(39)));
       m.erase(key(39));
       ASSERT_EQ(TK_OK, env.insert("k0039", "back"));
       m["k0039"] = "back";
       EXPECT_EQ(TK_ERR_NOT_UNIQUE, env.insert("k0039", "twice"));
       // Nineteen more values of 400 bytes fill the right edge and split it, since a leaf holds
       // nine. This shows that appending still works after the irregular steps above.
       for (TKUINT i = 41; i < 60; i++) {
         ASSERT_EQ(TK_OK, env.insert(key(i), filled(400, 'z')));
         m[key(i)] = filled(400, 'z');
       }
       expectSound(env, m);
     }},
    {"a new high key of a block becomes its parent key",
     [](BtWriteEnv &env) {
       fillAscending(env, 40);
       auto lv = leaves(env);
       ASSERT_GE(lv.size(), 5u);
       // Room in the second leaf; the third and fourth are full.
       auto img1 = env.image(lv[1]);
       // With nine entries to a leaf, the second one holds k0009 to k0017 and index 3 is k0012. It
       // is not the last entry, so this removal makes room without touching the parent key.
       std::string gone = imgKey(img1, 3);
       ASSERT_EQ(TK_OK, env.remove(gone));
       // "k0017m" lies beyond the second leaf's last key, so the search leads to the front of the
       // third leaf. That one is full and so is the fourth, and the entry goes back into the
       // second leaf. The parent must then say "k0017m", or a search for it would go one leaf too
       // far.
       std::string high = lastKey(env, lv[1]) + "m";
       ASSERT_EQ(TK_OK, env.insert(high, filled(400, 'h')));
       EXPECT_EQ(high, lastKey(env, lv[1]));
       EXPECT_EQ(high, parentKeyOf(env, lv[1]));
       auto m = ascendingModel(40);
       m.erase(gone);
       m[high] = filled(400, 'h');
       expectSound(env, m);
     }},
    {"an insert before the last entry leaves the parent alone",
     [](BtWriteEnv &env) {
       fillAscending(env, 40);
       auto root = env.image(env.lf().ui32RootBlkAddr);
       // The root is compared as a whole image, so even a rewrite of the same key in another place
       // would show. "k0037m" goes into the last leaf, which holds only k0036 to k0039 and the
       // marker and therefore has room without a split.
       ASSERT_EQ(TK_OK, env.insert("k0037m", "mid"));
       EXPECT_TRUE(root == env.image(env.lf().ui32RootBlkAddr));
     }},
    {"100 bytes replaced by 40 with truncation leave a 60-byte hole",
     [](BtWriteEnv &env) {
       ASSERT_EQ(TK_OK, env.insert("a", filled(100, 'o')));
       ASSERT_EQ(TK_OK, env.insert("b", filled(100, 'p')));
       TKUINT32 ui32Leaf = env.lf().ui32RootBlkAddr;
       auto before = env.image(ui32Leaf);
       ASSERT_EQ(TK_OK, env.replace("a", filled(40, 'n')));
       auto after = env.image(ui32Leaf);
       // The two counters differ in meaning: the available bytes include the 60 left inside the
       // old entry, while the heap is only the unbroken gap in the block. The gap does not grow,
       // since the entry shrinks where it lies.
       EXPECT_EQ(imgAvail(before) + 60, imgAvail(after));
       EXPECT_EQ(imgHeap(before), imgHeap(after));
       EXPECT_EQ(40u, imgDataLen(after, 0));
       expectSound(env, {{"a", filled(40, 'n')}, {"b", filled(100, 'p')}});
     }},
    {"without truncation the entry keeps 100 bytes with the first 40 changed",
     [](BtWriteEnv &env) {
       ASSERT_EQ(TK_OK, env.insert("a", filled(100, 'o')));
       TKUINT32 ui32Leaf = env.lf().ui32RootBlkAddr;
       auto before = env.image(ui32Leaf);
       // The last argument turns truncation off. The new bytes cover the first 40 of 100, and the
       // tail and the entry's length stay, so the value read back is 40 'n' followed by 60 'o'.
       ASSERT_EQ(TK_OK, env.replace("a", filled(40, 'n'), false));
       auto after = env.image(ui32Leaf);
       EXPECT_EQ(imgAvail(before), imgAvail(after));
       EXPECT_EQ(100u, imgDataLen(after, 0));
       expectSound(env, {{"a", filled(40, 'n') + filled(60, 'o')}});
     }},
    {"removing the last entry of a block that is not the last replaces the parent key",
     [](BtWriteEnv &env) {
       fillAscending(env, 40);
       auto lv = leaves(env);
       auto img = env.image(lv[1]);
       TKUINT kc = imgKeyCount(img);
       // The parent key equals the last key of its leaf, here k0017. After its removal the parent
       // must fall to k0016, the entry before it.
       std::string last = imgKey(img, kc - 1);
       std::string before = imgKey(img, kc - 2);
       ASSERT_EQ(last, parentKeyOf(env, lv[1]));
       ASSERT_EQ(TK_OK, env.remove(last));
       EXPECT_EQ(before, parentKeyOf(env, lv[1]));
       auto m = ascendingModel(40);
       m.erase(last);
       expectSound(env, m);
     }},
    {"a first call while a streamed update is active is refused",
     [](BtWriteEnv &env) {
       ASSERT_EQ(TK_OK, env.insert("r", "old value"));
       // The last two arguments mark the first and the last call of an update. With true and false
       // the insert stays open, and until a call with the last flag set arrives, a new first call
       // for any key is refused, for insert and replace alike.
       ASSERT_EQ(TK_OK, env.bt()->btInsertEntry(b("s"), 1, b("part"), 4, true, false));
       EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, env.bt()->btInsertEntry(b("t"), 1, b("x"), 1, true, true));
       EXPECT_EQ(TK_ERR_BTREE_BAD_STATE,
                 env.bt()->btReplaceEntry(b("r"), 1, b("x"), 1, true, true));
       ASSERT_EQ(TK_OK, env.bt()->btInsertEntry(b("s"), 1, b("end"), 3, false, true));
       ASSERT_EQ(TK_OK, env.bt()->btReplaceEntry(b("r"), 1, b("new "), 4, true, false));
       EXPECT_EQ(TK_ERR_BTREE_BAD_STATE,
                 env.bt()->btReplaceEntry(b("r"), 1, b("x"), 1, true, true));
       EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, env.bt()->btInsertEntry(b("t"), 1, b("x"), 1, true, true));
       ASSERT_EQ(TK_OK, env.bt()->btReplaceEntry(b("r"), 1, b("value"), 5, false, true));
       expectSound(env, {{"r", "new value"}, {"s", "partend"}});
     }},
    {"an insert on a read-positioned tree is refused until an entry is removed",
     [](BtWriteEnv &env) {
       ASSERT_EQ(TK_OK, env.insert("a", "1"));
       ASSERT_EQ(TK_OK, env.insert("b", "2"));
       TKBYTE ucKey[BT_MAX_KEY_SIZE];
       TKUINT uiKeyLen = 0;
       // Reading the first entry puts the tree object into a reading position, from which neither
       // insert nor replace may start. A removal is accepted there and ends that state, so the
       // insert of "c" refused before goes through after it.
       ASSERT_EQ(TK_OK, env.bt()->btFirstEntry(ucKey, sizeof(ucKey), &uiKeyLen));
       EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, env.insert("c", "3"));
       EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, env.replace("a", "4"));
       ASSERT_EQ(TK_OK, env.remove("b"));
       EXPECT_EQ(TK_OK, env.insert("c", "3"));
       expectSound(env, {{"a", "1"}, {"c", "3"}});
     }},
    {"a replace in pieces whose last call fails still ends the replace",
     [](BtWriteEnv &env) {
       ASSERT_EQ(TK_OK, env.insert("a", "old"));
       ASSERT_EQ(TK_OK, env.bt()->btReplaceEntry(b("a"), 1, b("ne"), 2, true, false));
       // The last call names a key that is not there and fails, yet the streamed replace must
       // count as ended. The proof is the next line: a first call would get TK_ERR_BTREE_BAD_STATE
       // if the old one were still open. The second round does the same with a key one byte over
       // the limit of 1024.
       EXPECT_EQ(TK_ERR_NOT_FOUND, env.bt()->btReplaceEntry(b("zz"), 2, b("w"), 1, false, true));
       EXPECT_EQ(TK_OK, env.bt()->btReplaceEntry(b("a"), 1, b("ne"), 2, true, false));
       EXPECT_EQ(TK_ERR_KEY_TOO_LARGE,
                 env.bt()->btReplaceEntry(b(filled(1025, 'a')), 1025, b("w"), 1, false, true));
       // Only the state of the tree object is under test here, so the value that the broken-off
       // replaces leave in "a" is not compared.
       EXPECT_EQ(TK_OK, env.insert("b", "other"));
     }},
};

TEST_F(BtWriteCase, InsertReplaceRemove) {
  for (const UpdateCase &c : kUpdateCases) {
    SCOPED_TRACE(c.name);
    BtWriteEnv env;
    // A new database for each case, since the cases reuse the same keys and count on the leaf
    // layout of a tree filled from empty.
    ASSERT_EQ(TK_OK, env.setUp(4096, false, true));
    c.run(env);
  }
}

// ---------------------------------------------------------------------------
// The rightmost leaf kept between appends
// ---------------------------------------------------------------------------

TKUINT64 blocksInUse() {
  // The counter belongs to the block cache shared by the whole process, so it is read under the
  // cache's mutex. Callers compare two readings; the difference means something only if no other
  // code takes or releases blocks in between.
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  const TKUINT64 ui64InUse = gv_AmbxSysData.pBlockCacheMgr->m_ui64BlocksInUse;
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  return ui64InUse;
}

// Whatever happens to the tree between two appends of a tree object that
// keeps its rightmost leaf, through that object or through a second one of
// the same transaction, the appends after it must land where the tree now
// puts them and nothing may be written to a block that is no longer the
// right edge.
struct KeptLeafCase {
  const char *name;
  // Gets the env with the keeping tree, a second tree object on the same database handle, and the
  // model. Whatever it changes in the tree it must also change in the model, because the appends
  // and scans that follow are compared with it.
  std::function<void(BtWriteEnv &, F_Btree *, std::map<std::string, std::string> &)> between;
};

void otherInsert(F_Btree *pOther, std::map<std::string, std::string> &m, const std::string &k,
                 const std::string &v) {
  ASSERT_EQ(TK_OK, pOther->btInsertEntry(b(k), n(k), b(v), n(v), true, true));
  m[k] = v;
}

const KeptLeafCase kKeptLeafCases[] = {
    {"nothing in between", [](BtWriteEnv &, F_Btree *, std::map<std::string, std::string> &) {}},
    {"a second tree object reads every entry",
     [](BtWriteEnv &env, F_Btree *, std::map<std::string, std::string> &m) {
       expectSound(env, m);
     }},
    {"a second writer appends past the last key",
     [](BtWriteEnv &, F_Btree *pOther, std::map<std::string, std::string> &m) {
       // "k0029x" lies past k0029, the last key the keeping tree appended, but before k0030, its
       // next one. The kept leaf therefore has a new last key that the keeping tree did not write
       // itself.
       otherInsert(pOther, m, "k0029x", filled(300, 'o'));
     }},
    {"a second writer appends until the kept leaf splits twice",
     [](BtWriteEnv &, F_Btree *pOther, std::map<std::string, std::string> &m) {
       // Twenty-six values of 400 bytes need more than two leaves at nine to a leaf, so the right
       // edge moves on at least twice while the other object still keeps the old leaf.
       for (char c = 'a'; c <= 'z'; c++) {
         otherInsert(pOther, m, std::string("k0029") + c, filled(400, c));
       }
     }},
    {"a second writer removes every key after the first twenty",
     [](BtWriteEnv &, F_Btree *pOther, std::map<std::string, std::string> &m) {
       for (TKUINT i = 20; i < 30; i++) {
         ASSERT_EQ(TK_OK, pOther->btRemoveEntry(b(key(i)), n(key(i))));
         m.erase(key(i));
       }
     }},
    {"a second writer empties the kept leaf and the leaves before it",
     [](BtWriteEnv &, F_Btree *pOther, std::map<std::string, std::string> &m) {
       // Only k0000 to k0002 stay, so the leaves from the second on lose their entries and the
       // kept block may no longer belong to the tree when appending resumes.
       for (TKUINT i = 3; i < 30; i++) {
         ASSERT_EQ(TK_OK, pOther->btRemoveEntry(b(key(i)), n(key(i))));
         m.erase(key(i));
       }
     }},
    {"a second writer moves the kept leaf to another block",
     [](BtWriteEnv &env, F_Btree *pOther, std::map<std::string, std::string> &) {
       // The old block keeps its image: only the count of changes tells
       // the keeping tree that it is no longer the right edge.
       F_CachedBlock *p = nullptr;
       // Creating a block, freeing it and passing its address to freeAvailBlk yields an address
       // that btMoveBlock accepts as a target; a block in use is refused there.
       ASSERT_EQ(TK_OK, env.database()->createBlock(env.db(), &p));
       const TKUINT32 ui32To = p->getBlockAddress();
       ASSERT_EQ(TK_OK, env.database()->blockFree(env.db(), p));
       ASSERT_EQ(TK_OK, env.database()->freeAvailBlk(env.db(), ui32To));
       ASSERT_EQ(TK_OK, pOther->btMoveBlock(leaves(env).back(), ui32To));
       EXPECT_EQ(ui32To, leaves(env).back());
     }},
    {"a second writer inserts before the last key",
     [](BtWriteEnv &, F_Btree *pOther, std::map<std::string, std::string> &m) {
       // "k0028m" sorts before k0029, so the last key stays the same while the positions in the
       // leaf shift. A remembered index would now be one too low.
       otherInsert(pOther, m, "k0028m", filled(200, 'q'));
     }},
    {"the keeping tree replaces one entry and removes another",
     [](BtWriteEnv &env, F_Btree *, std::map<std::string, std::string> &m) {
       // The value grows from 300 to 900 bytes, which may move entries between leaves, and the
       // removal then takes away the last key the tree appended. Both go through the object that
       // keeps the leaf, so it must update or drop what it remembers itself.
       ASSERT_EQ(TK_OK, env.replace(key(25), filled(900, 'r')));
       m[key(25)] = filled(900, 'r');
       ASSERT_EQ(TK_OK, env.remove(key(29)));
       m.erase(key(29));
     }},
    {"the keeping tree inserts before its last key and is refused a duplicate",
     [](BtWriteEnv &env, F_Btree *, std::map<std::string, std::string> &m) {
       ASSERT_EQ(TK_OK, env.insert("k0028m", "mid"));
       m["k0028m"] = "mid";
       EXPECT_EQ(TK_ERR_NOT_UNIQUE, env.insert(key(29), "again"));
     }},
    {"the keeping tree streams a value under a key before its last, then is refused that last",
     [](BtWriteEnv &env, F_Btree *, std::map<std::string, std::string> &m) {
       // The streamed insert's last call lands in the rightmost leaf
       // without being an append: its key must not pass for the last one.
       const std::string k = "k0028s";
       const std::string v1 = filled(150, 's');
       const std::string v2 = filled(50, 't');
       ASSERT_EQ(TK_OK, env.bt()->btInsertEntry(b(k), n(k), b(v1), n(v1), true, false));
       ASSERT_EQ(TK_OK, env.bt()->btInsertEntry(b(k), n(k), b(v2), n(v2), false, true));
       m[k] = v1 + v2;
       // k0029 is still the last key, so inserting it again must be found a duplicate. If "k0028s"
       // were taken for the last key, k0029 would look like an append and be stored twice.
       EXPECT_EQ(TK_ERR_NOT_UNIQUE, env.insert(key(29), "again"));
     }},
    {"the keeping tree appends a value long enough for a data-only chain",
     [](BtWriteEnv &env, F_Btree *, std::map<std::string, std::string> &m) {
       // At 10000 bytes the value goes into blocks of its own, and the leaf gets only a short
       // entry that leads to them. The append must still leave the tree knowing its rightmost
       // leaf.
       ASSERT_EQ(TK_OK, env.insert("k0029m", filled(10000, 'l')));
       m["k0029m"] = filled(10000, 'l');
     }},
};

TEST_F(BtWriteCase, AppendsThroughAKeptRightmostLeaf) {
  for (const KeptLeafCase &c : kKeptLeafCases) {
    for (bool bCommit : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (bCommit ? ", committed" : ", aborted"));
      BtWriteEnv env;
      ASSERT_EQ(TK_OK, env.setUp(4096, false, true));
      fillAscending(env, 20);
      // Twenty keys are committed first, so that the aborted run has a known state to return to:
      // the rollback must take away the appends and whatever the second writer did.
      ASSERT_EQ(TK_OK, env.commit());
      const auto committed = ascendingModel(20);
      auto m = committed;
      // The reading is taken before keeping starts, so that the kept leaf shows as exactly one
      // block more.
      const TKUINT64 ui64InUse = blocksInUse();
      env.bt()->btKeepAppendLeaf(true);
      // Values of 400 bytes fill a leaf every ninth key; 300 bytes split
      // it on other keys.
      auto append = [&](TKUINT i) {
        const std::string v = filled(i % 2 ? 300 : 400, static_cast<char>('a' + i % 26));
        BtWriteEnv::Place place;
        ASSERT_EQ(TK_OK, env.insert(key(i), v, &place)) << key(i);
        m[key(i)] = v;
        // Past every key: in the tree's rightmost leaf, wherever that is now.
        EXPECT_EQ(leaves(env).back(), place.ui32Blk) << key(i);
        auto img = env.image(place.ui32Blk);
        ASSERT_LT(place.uiIndex, imgKeyCount(img));
        EXPECT_EQ(key(i), imgKey(img, place.uiIndex)) << "the place given for " << key(i);
      };
      for (TKUINT i = 20; i < 30; i++) {
        append(i);
      }
      // One block above the first reading is the kept leaf still held between calls. Without this
      // check the whole test could pass with the keeping turned off.
      EXPECT_EQ(ui64InUse + 1, blocksInUse()) << "the leaf is not kept";
      F_Btree *pOther = new F_Btree;
      ASSERT_EQ(TK_OK, pOther->btOpen(env.db(), &env.lf(), false, true));
      c.between(env, pOther, m);
      // The second object is closed and released before appending resumes, so that no block it
      // might hold counts in the last comparison of blocksInUse().
      pOther->btClose();
      pOther->Release();
      // Forty more values of 300 or 400 bytes come to 14000 bytes, over three blocks' worth, so
      // the right edge splits several times after the change in between.
      for (TKUINT i = 30; i < 70; i++) {
        append(i);
      }
      expectSound(env, m);
      // Turning keeping off must give the leaf back at once; the count returns to the first
      // reading before the transaction ends.
      env.bt()->btKeepAppendLeaf(false);
      EXPECT_EQ(ui64InUse, blocksInUse());
      ASSERT_EQ(TK_OK, bCommit ? env.commit() : env.rollBack());
      expectSound(env, bCommit ? m : committed);
    }
  }
}

// A value in three pieces: key "b" of 6400 bytes after a filler "a" of the
// first size that makes the layout wanted.
struct Pieces {
  TKUINT uiFiller = 0;
  // Length of the value under "c", which follows "b". Callers need it together with uiFiller to
  // rebuild the expected contents.
  TKUINT uiAfter = 0;
  std::string value;
};
bool makePieces(BtWriteEnv &env, bool bCounts,
                const std::function<bool(BtWriteEnv &,
                                         const std::vector<std::pair<TKUINT32, TKUINT>> &)> &wanted,
                Pieces *pOut) {
  std::string value;
  for (TKUINT i = 0; i < 6400; i++) {
    // The pattern repeats every 47 bytes, so pieces joined in the wrong order or with bytes lost
    // give a different value.
    value += static_cast<char>('A' + i % 47);
  }
  // One probe database; each try is rolled back, which leaves the empty
  // committed tree and the same free addresses for the next.
  BtWriteEnv probe;
  if (probe.setUp(4096, bCounts, true, bCounts) != TK_OK || probe.commit() != TK_OK) {
    return false;
  }
  // Goes through 156 filler lengths, 100 to 3975 in steps of 25, for each of four lengths of "c":
  // 900, 1900, 2900 and 3900. Try 157, for example, has a filler of 125 and a "c" of 1900. "b" is
  // inserted last, between the two, so both lengths decide where its pieces break.
  for (TKUINT uiTry = 0; uiTry < 4 * 156; uiTry++) {
    TKUINT uiFiller = 100 + 25 * (uiTry % 156);
    TKUINT uiAfter = 900 + 1000 * (uiTry / 156);
    if (probe.insert("a", filled(uiFiller, 'f')) != TK_OK ||
        probe.insert("c", filled(uiAfter, 'g')) || probe.insert("b", value) != TK_OK) {
      return false;
    }
    // The layout is judged before the rollback, because the predicate may read the blocks through
    // the probe.
    const bool bFound = wanted(probe, entriesOf(probe, "b"));
    if (probe.rollBack() != TK_OK) {
      return false;
    }
    if (bFound) {
      pOut->uiFiller = uiFiller;
      pOut->uiAfter = uiAfter;
      pOut->value = value;
      // The same steps in the caller's env must give the same layout, and the predicate is asked
      // again to be sure. This call also sets up the env, so callers pass one that is not yet set
      // up. A false result means that no lengths fit or that a step failed.
      return env.setUp(4096, bCounts, true, bCounts) == TK_OK &&
             env.insert("a", filled(uiFiller, 'f')) == TK_OK &&
             env.insert("c", filled(uiAfter, 'g')) == TK_OK && env.insert("b", value) == TK_OK &&
             wanted(env, entriesOf(env, "b"));
    }
  }
  return false;
}

TEST_F(BtWriteCase, MergeTriggerAt65PercentFree) {
  // 2663 bytes available try a merge (65 %), 2662 do not.
  for (TKUINT uiTarget : {2663u, 2662u}) {
    SCOPED_TRACE(uiTarget);
    BtWriteEnv env;
    ASSERT_EQ(TK_OK, env.setUp(4096, false, true));
    fillAscending(env, 40);
    auto lv = leaves(env);
    auto m = ascendingModel(40);
    // The previous block gets room, the block three fewer entries.
    for (TKUINT i : {2u, 3u, 4u}) {
      // Index 2 is neither the first nor the last entry, so the parent key stays and the removals
      // change nothing but the room in the leaf. The image is read again each time because the
      // entries close up.
      std::string k = imgKey(env.image(lv[1]), 2);
      ASSERT_EQ(TK_OK, env.remove(k));
      m.erase(k);
      (void)i;
    }
    for (TKUINT i = 0; i < 4; i++) {
      std::string k = imgKey(env.image(lv[2]), 2);
      ASSERT_EQ(TK_OK, env.remove(k));
      m.erase(k);
    }
    auto img = env.image(lv[2]);
    TKUINT uiEntry1 = btGetEntrySize(img.data(), 1, nullptr);
    // Finds how many more bytes must be free so that the later removal of entry 1 brings the leaf
    // to exactly the target. The size of entry 1 is already part of the sum, so the shortening
    // below starts at index 2.
    TKINT iShrink = static_cast<TKINT>(uiTarget) - static_cast<TKINT>(uiEntry1) -
                    static_cast<TKINT>(imgAvail(img));
    ASSERT_GT(iShrink, 0);
    for (TKUINT i = 2; iShrink > 0 && i < imgKeyCount(img); i++) {
      // Takes at most 100 bytes from one value and the rest from the next: a need of 250 takes
      // 100, 100 and 50. Truncating replaces return the bytes to the leaf while the number of
      // entries stays at five.
      TKUINT uiBy = iShrink > 100 ? 100 : static_cast<TKUINT>(iShrink);
      std::string k = imgKey(img, i);
      std::string v = m[k].substr(0, m[k].size() - uiBy);
      ASSERT_EQ(TK_OK, env.replace(k, v));
      m[k] = v;
      iShrink -= static_cast<TKINT>(uiBy);
    }
    ASSERT_EQ(uiTarget - uiEntry1, imgAvail(env.image(lv[2])));
    {
      TreeChangeCounts counts(env);
      std::string k1 = imgKey(env.image(lv[2]), 1);
      ASSERT_EQ(TK_OK, env.remove(k1));
      m.erase(k1);
      auto after = leaves(env);
      // In whole percent 2663 * 100 / 4096 is 65 and 2662 * 100 / 4096 is 64, so one byte decides.
      // At 65 the thin leaf takes over the entries of its previous block, which is why lv[1] is
      // the one that goes and lv[2] stays.
      if (uiTarget == 2663) {
        EXPECT_EQ(lv.size() - 1, after.size());
        EXPECT_EQ(after.end(), std::find(after.begin(), after.end(), lv[1]));
        EXPECT_EQ(1u, counts.combines());
      } else {
        EXPECT_EQ(lv, after);
        EXPECT_EQ(0u, counts.combines());
      }
    }
    expectSound(env, m);
  }
}

// Three pieces across two leaves: a value in two pieces (one per leaf)
// overwritten by one 100 bytes longer, whose excess becomes a third piece
// beside the second.
bool makeThreePiecesInTwoLeaves(BtWriteEnv &env, bool bCounts, Pieces *pOut) {
  if (!makePieces(
          env, bCounts,
          [](BtWriteEnv &probe, const std::vector<std::pair<TKUINT32, TKUINT>> &e) {
            // More than 400 free bytes in the second leaf leave room for 100 more bytes and the
            // overhead of a new entry, so that the third piece stays beside the second and needs
            // no new leaf.
            return e.size() == 2 && leafCountOf(e) == 2 && imgAvail(probe.image(e[1].first)) > 400;
          },
          pOut)) {
    return false;
  }
  // Longer by 100 bytes only: the first two pieces are overwritten in place and the rest has to be
  // added as a piece of its own. The model value in pOut is extended too, so callers compare with
  // what is stored.
  pOut->value += std::string(100, '+');
  if (env.replace("b", pOut->value) != TK_OK) {
    return false;
  }
  auto e = entriesOf(env, "b");
  return e.size() == 3 && leafCountOf(e) == 2;
}

TEST_F(BtWriteCase, AValueInThreePiecesAcrossTwoLeavesIsRemovedWhole) {
  BtWriteEnv env;
  Pieces p;
  ASSERT_TRUE(makeThreePiecesInTwoLeaves(env, true, &p));
  ASSERT_EQ(TK_OK, env.check());
  // The removal has to follow the value over the leaf boundary and take both pieces in the second
  // leaf; stopping after one piece per leaf would leave the last one behind.
  ASSERT_EQ(TK_OK, env.remove("b"));
  EXPECT_TRUE(entriesOf(env, "b").empty());
  expectSound(env, {{"a", filled(p.uiFiller, 'f')}, {"c", filled(p.uiAfter, 'g')}});
}

// ---------------------------------------------------------------------------
// Reorganisation, block moves and deletion
// ---------------------------------------------------------------------------

TEST_F(BtWriteCase, AnInsertAtTheFrontOfAFullLeafUsesThePreviousBlock) {
  BtWriteEnv env;
  ASSERT_EQ(TK_OK, env.setUp(4096, false, true));
  fillAscending(env, 40);
  auto lv = leaves(env);
  std::string gone = imgKey(env.image(lv[1]), 3);
  ASSERT_EQ(TK_OK, env.remove(gone));
  // The end of file and the number of free blocks together show that no block was taken: a split
  // would have changed one or the other.
  TKUINT32 ui32Eof = env.eof();
  TKUINT uiFree = env.freeCount();
  // Sorts between the second leaf's last key and the third's first: index
  // 0 of the third leaf, whose next leaf is full too.
  std::string k = lastKey(env, lv[1]) + "m";
  ASSERT_EQ(TK_OK, env.insert(k, filled(400, 'v')));
  EXPECT_EQ(lv, leaves(env));
  EXPECT_EQ(ui32Eof, env.eof());
  EXPECT_EQ(uiFree, env.freeCount());
  EXPECT_EQ(k, lastKey(env, lv[1]));
  auto m = ascendingModel(40);
  m.erase(gone);
  m[k] = filled(400, 'v');
  expectSound(env, m);
}

TEST_F(BtWriteCase, WithoutAPreviousBlockTheSplitMakesAnEmptyLeftBlockForTheEntry) {
  BtWriteEnv env;
  ASSERT_EQ(TK_OK, env.setUp(4096, false, true));
  fillAscending(env, 40);
  auto lv = leaves(env);
  {
    TreeChangeCounts counts(env);
    // "a" sorts before k0000, so it belongs at index 0 of the first leaf, which is full, has no
    // previous block and has a full next one. The new left block takes "a" alone, and the nine old
    // entries stay where they are.
    ASSERT_EQ(TK_OK, env.insert("a", filled(400, 'z')));
    EXPECT_EQ(1u, counts.splits());
  }
  auto after = leaves(env);
  ASSERT_EQ(lv.size() + 1, after.size());
  auto first = env.image(after[0]);
  EXPECT_EQ(1u, imgKeyCount(first));
  EXPECT_EQ("a", imgKey(first, 0));
  EXPECT_EQ(lv[0], imgNext(first));
  EXPECT_EQ(0u, imgPrev(first));
  EXPECT_EQ(9u, imgKeyCount(env.image(lv[0])));
  auto m = ascendingModel(40);
  m["a"] = filled(400, 'z');
  expectSound(env, m);
}

TEST_F(BtWriteCase, ARootSplitKeepsTheRootAddressAndGrowsALevel) {
  for (bool bCounts : {false, true}) {
    SCOPED_TRACE(bCounts);
    BtWriteEnv env;
    ASSERT_EQ(TK_OK, env.setUp(4096, bCounts, true, bCounts));
    TKUINT32 ui32Root = env.lf().ui32RootBlkAddr;
    // Nine entries and the end marker still fit in the root, which is then also the only leaf. The
    // tenth splits it.
    fillAscending(env, 9);
    ASSERT_EQ(1u, env.levels().size());
    ASSERT_EQ(TK_OK, env.insert(key(9), filled(400, 'j')));
    EXPECT_EQ(ui32Root, env.lf().ui32RootBlkAddr);
    auto root = env.image(ui32Root);
    EXPECT_EQ(1u, btLevel(root.data()));
    // A tree that keeps counts has its own type of upper block, so both kinds are built and the
    // type is checked.
    EXPECT_EQ(bCounts ? BLK_TYPE_BT_NON_LEAF_COUNTS : BLK_TYPE_BT_NON_LEAF, btBlkType(root.data()));
    EXPECT_TRUE(btTreeFlags(root.data()) & BT_FLAG_ROOT);
    auto lv = env.levels();
    ASSERT_EQ(2u, lv.size());
    for (TKUINT32 a : lv[1]) {
      // The root address is recorded outside the tree, so it stays, and the old leaf contents go
      // to other blocks. These must not carry the root flag, which would leave the tree with two
      // roots.
      EXPECT_NE(ui32Root, a);
      EXPECT_FALSE(btTreeFlags(env.image(a).data()) & BT_FLAG_ROOT);
    }
    expectSound(env, ascendingModel(10));
  }
}

TEST_F(BtWriteCase, AThinBlockMergesWithItsPreviousElseItsNextElseStays) {
  struct MergeCase {
    const char *name;
    TKUINT uiPrevRemovals; // entries taken from the previous leaf first
    TKUINT uiNextRemovals; // and from the next
    int iDeleted;          // -1 the previous leaf, +1 the thin leaf itself, 0 none
  };
  const MergeCase kCases[] = {
      {"both fit with the previous block", 3, 0, -1},
      {"both fit only with the next block", 0, 3, +1},
      {"neither fits", 0, 0, 0},
  };
  for (const MergeCase &c : kCases) {
    SCOPED_TRACE(c.name);
    BtWriteEnv env;
    ASSERT_EQ(TK_OK, env.setUp(4096, true, true, true));
    fillAscending(env, 50);
    auto lv = leaves(env);
    auto m = ascendingModel(50);
    auto take = [&](TKUINT32 ui32Leaf, TKUINT uiCount) {
      for (TKUINT i = 0; i < uiCount; i++) {
        // Takes index 1 again and again, so the first and the last key of the leaf stay and the
        // parent keys need no change.
        std::string k = imgKey(env.image(ui32Leaf), 1);
        ASSERT_EQ(TK_OK, env.remove(k));
        m.erase(k);
      }
    };
    take(lv[1], c.uiPrevRemovals);
    // Three removals leave six entries in a neighbour. The thin leaf will have three, and six and
    // three make the nine a leaf can hold; against a full neighbour it would be twelve. The three
    // cases follow from which neighbour has the room.
    take(lv[3], c.uiNextRemovals);
    // The middle leaf: the sixth removal leaves it 65 % free.
    take(lv[2], 5);
    auto img = env.image(lv[2]);
    ASSERT_GT((imgAvail(img) + btGetEntrySize(img.data(), 1, nullptr)) * 100 / 4096, 64u);
    take(lv[2], 1);
    auto after = leaves(env);
    // The direction decides which block goes. With the previous block, its entries move into the
    // thin leaf and the previous one is freed; with the next, the thin leaf's entries move on and
    // it is freed itself.
    if (c.iDeleted < 0) {
      EXPECT_EQ(after.end(), std::find(after.begin(), after.end(), lv[1]));
      EXPECT_EQ(lv.size() - 1, after.size());
    } else if (c.iDeleted > 0) {
      EXPECT_EQ(after.end(), std::find(after.begin(), after.end(), lv[2]));
      EXPECT_EQ(lv.size() - 1, after.size());
    } else {
      EXPECT_EQ(lv, after);
    }
    expectSound(env, m);
  }
}

TEST_F(BtWriteCase, MovingTheRootRewritesTheHeaderRecord) {
  BtWriteEnv env;
  ASSERT_EQ(TK_OK, env.setUp(4096, false, true));
  fillAscending(env, 40);
  F_CachedBlock *p = nullptr;
  ASSERT_EQ(TK_OK, env.database()->createBlock(env.db(), &p));
  TKUINT32 ui32To = p->getBlockAddress();
  ASSERT_EQ(TK_OK, env.database()->blockFree(env.db(), p));
  ASSERT_EQ(TK_OK, env.database()->freeAvailBlk(env.db(), ui32To));
  TKUINT32 ui32Root = env.lf().ui32RootBlkAddr;
  ASSERT_EQ(TK_OK, env.bt()->btMoveBlock(ui32Root, ui32To));
  EXPECT_EQ(ui32To, env.lf().ui32RootBlkAddr);
  LFILE rec = env.lf();
  // Cleared before the read, so that the new address can only come from the stored record and not
  // from the copy made of the env's own, already updated LFILE.
  rec.ui32RootBlkAddr = 0;
  ASSERT_EQ(TK_OK, env.database()->lFileRead(env.db(), &rec, nullptr));
  EXPECT_EQ(ui32To, rec.ui32RootBlkAddr);
  expectSound(env, ascendingModel(40));
}

TEST_F(BtWriteCase, MovingAMiddleDataOnlyBlockChangesOnlyItsNeighbours) {
  BtWriteEnv env;
  ASSERT_EQ(TK_OK, env.setUp(4096, false, true));
  std::string value;
  for (TKUINT i = 0; i < 10000; i++) {
    value += static_cast<char>('a' + i % 23);
  }
  ASSERT_EQ(TK_OK, env.insert("dokey", value));
  auto leaf = env.image(env.lf().ui32RootBlkAddr);
  const TKBYTE *pucAddr = imgData(leaf, 0);
  // The data of a data-only entry starts with the address of the chain's first block. The leaf
  // names no other block of the chain, so moving the middle one needs no change there, and the
  // leaf image is compared whole below.
  TKUINT32 ui32First = btGetU32(pucAddr);
  TKUINT32 ui32Mid = imgNext(env.image(ui32First));
  TKUINT32 ui32Last = imgNext(env.image(ui32Mid));
  auto midBefore = env.image(ui32Mid);
  F_CachedBlock *p = nullptr;
  ASSERT_EQ(TK_OK, env.database()->createBlock(env.db(), &p));
  TKUINT32 ui32To = p->getBlockAddress();
  ASSERT_EQ(TK_OK, env.database()->blockFree(env.db(), p));
  ASSERT_EQ(TK_OK, env.database()->freeAvailBlk(env.db(), ui32To));
  // The blocks on both sides must be relinked, next in the first and previous in the last, or a
  // walk in one direction would still reach the old address.
  ASSERT_EQ(TK_OK, env.bt()->btMoveBlock(ui32Mid, ui32To));
  EXPECT_EQ(ui32To, imgNext(env.image(ui32First)));
  EXPECT_EQ(ui32To, imgPrev(env.image(ui32Last)));
  EXPECT_TRUE(leaf == env.image(env.lf().ui32RootBlkAddr));
  auto moved = env.image(ui32To);
  // Only the bytes after the block header are compared; the header belongs to the block's new
  // place.
  EXPECT_EQ(0, memcmp(moved.data() + AMB_BLK_HDR_SIZE, midBefore.data() + AMB_BLK_HDR_SIZE,
                      4096 - AMB_BLK_HDR_SIZE));
  expectSound(env, {{"dokey", value}});
  // A free source and a target that is not free are refused.
  ASSERT_EQ(TK_OK, env.database()->createBlock(env.db(), &p));
  TKUINT32 ui32Free = p->getBlockAddress();
  ASSERT_EQ(TK_OK, env.database()->blockFree(env.db(), p));
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.bt()->btMoveBlock(ui32Free, ui32Mid));
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.bt()->btMoveBlock(ui32Last, ui32First));
  expectSound(env, {{"dokey", value}});
}

class CountingStatus : public IF_DeleteStatus {
public:
  // Records the running count at each report and lets the freeing go on by returning TK_OK.
  RCODE reportDelete(TKUINT uiBlocksDeleted, TKUINT uiBlockSize) override {
    reports.push_back(uiBlocksDeleted);
    uiBlk = uiBlockSize;
    return TK_OK;
  }
  std::vector<TKUINT> reports;
  TKUINT uiBlk = 0;
};

TEST_F(BtWriteCase, FreeingAChainOf60BlocksReportsTwice) {
  BtWriteEnv env;
  ASSERT_EQ(TK_OK, env.setUp(4096, false, true));
  // At most four values of 1000 bytes fit in 4096 bytes, so 260 keys need at least 65 leaves,
  // enough for 60 to be freed and one to follow.
  fillAscending(env, 260, 1000);
  auto lv = leaves(env);
  ASSERT_GE(lv.size(), 61u);
  TKUINT uiFree = env.freeCount();
  CountingStatus status;
  TKUINT uiFreed = 0;
  TKUINT32 ui32Next = 0;
  // Frees the first 60 leaves straight from the leaf chain and returns the first one left over in
  // ui32Next. The upper blocks are not told and still lead to the freed leaves, so the tree must
  // not be read afterwards.
  ASSERT_EQ(TK_OK, btFreeBlockChain(env.db(), &env.lf(), lv[0], 60, &uiFreed, &ui32Next, &status));
  EXPECT_EQ(60u, uiFreed);
  EXPECT_EQ(lv[60], ui32Next);
  EXPECT_EQ(uiFree + 60, env.freeCount());
  // The reports come 25 blocks apart, with counts of 24 and 49. The next would be at 74, so the
  // last blocks of the 60 are freed without a report.
  EXPECT_EQ((std::vector<TKUINT>{24, 49}), status.reports);
  EXPECT_EQ(4096u, status.uiBlk);
}

TEST_F(BtWriteCase, DeletingATreePutsEveryBlockOnTheFreeList) {
  BtWriteEnv env;
  ASSERT_EQ(TK_OK, env.setUp(4096, false, true));
  fillAscending(env, 60, 700);
  for (TKUINT i = 0; i < 5; i++) {
    ASSERT_EQ(TK_OK, env.insert("z" + key(i), filled(9000 + 100 * i, 'q')));
  }
  // The addresses are gathered before the deletion, while the tree can still be walked: the blocks
  // of all levels first, then the chains of long values, which no level lists.
  std::set<TKUINT32> used;
  for (auto &chain : env.levels()) {
    used.insert(chain.begin(), chain.end());
  }
  for (TKUINT32 a : leaves(env)) {
    auto img = env.image(a);
    for (TKUINT i = 0; i < imgKeyCount(img); i++) {
      if (imgFlags(img, i) & BTE_DATA_ONLY) {
        for (TKUINT32 d = btGetU32(imgData(img, i)); d; d = imgNext(env.image(d))) {
          used.insert(d);
        }
      }
    }
  }
  ASSERT_EQ(TK_OK, env.bt()->btDeleteTree(nullptr));
  auto freeList = env.freeList();
  std::set<TKUINT32> freed(freeList.begin(), freeList.end());
  // Tests that the used blocks are among the free ones, not that the lists are equal, as the free
  // list may hold other blocks as well.
  for (TKUINT32 a : used) {
    EXPECT_TRUE(freed.count(a)) << std::hex << a;
  }
}

// ---------------------------------------------------------------------------
// Long values
// ---------------------------------------------------------------------------

std::string pattern(TKUINT uiLen, TKUINT uiSeed) {
  std::string v(uiLen, 0);
  for (TKUINT i = 0; i < uiLen; i++) {
    // The bytes repeat every 90, since 13 and 90 have no common factor. Two seeds such as 1 and 7
    // differ at every position, so old bytes left in a replaced value cannot pass for new ones.
    v[i] = static_cast<char>('!' + (i * 13 + uiSeed) % 90);
  }
  return v;
}

std::vector<TKUINT32> chainOf(BtWriteEnv &env, const std::string &k) {
  std::vector<TKUINT32> out;
  auto e = entriesOf(env, k);
  // A key with several pieces, no entry at all, or its value in the leaf gives an empty chain.
  // Callers use that as the sign that no separate blocks are in use.
  if (e.size() != 1) {
    return out;
  }
  auto img = env.image(e[0].first);
  if (!(imgFlags(img, e[0].second) & BTE_DATA_ONLY)) {
    return out;
  }
  // The limit of 100 blocks ends the walk even if the chain leads back into itself.
  for (TKUINT32 a = btGetU32(imgData(img, e[0].second)); a && out.size() < 100;
       a = imgNext(env.image(a))) {
    out.push_back(a);
  }
  return out;
}

TEST_F(BtWriteCase, TenThousandBytesMakeAChainOfThreeBlocks) {
  BtWriteEnv env;
  ASSERT_EQ(TK_OK, env.setUp(4096, false, true));
  const std::string k = "dokey";
  std::string v = pattern(10000, 1);
  ASSERT_EQ(TK_OK, env.insert(k, v));
  auto chain = chainOf(env, k);
  ASSERT_EQ(3u, chain.size());
  // The first block of a chain also carries the key: after the 32-byte header come a 2-byte length
  // and the 5 bytes of "dokey", which leaves 4057 for the value. Later blocks carry 4064 each.
  TKUINT uiFirst = 4096 - 32 - 2 - n(k);
  EXPECT_EQ(0u, imgAvail(env.image(chain[0])));
  EXPECT_EQ(0u, imgAvail(env.image(chain[1])));
  // 10000 - 4057 - 4064 leaves 1879 bytes for the third block, which then has 2185 free.
  TKUINT uiRest = 10000 - uiFirst - 4064;
  EXPECT_EQ(4096 - 32 - uiRest, imgAvail(env.image(chain[2])));
  auto first = env.image(chain[0]);
  EXPECT_EQ(n(k), btGetU16(first.data() + 32));
  EXPECT_EQ(0, memcmp(first.data() + 34 + n(k), v.data(), uiFirst));
  TKUINT uiOverall = 0;
  auto e = entriesOf(env, k);
  // The leaf entry itself holds 4 bytes, the address of the first block, and beside it the full
  // length of the value, 10000. A reader can thus learn the length without walking the chain.
  EXPECT_EQ(4u, imgDataLen(env.image(e[0].first), e[0].second, &uiOverall));
  EXPECT_EQ(10000u, uiOverall);
  expectSound(env, {{k, v}});
}

TEST_F(BtWriteCase, ReplacingAChainValue) {
  struct ChainCase {
    const char *name;
    TKUINT uiNewLen;
    bool bTruncate;
    // Follows from the block capacities: of 8000 bytes the first block takes 4057 and the second
    // the other 3943, so the third is freed. At 2000 bytes the value fits in the leaf and all
    // three go. Without truncation nothing is freed and the length stays 10000.
    TKUINT uiBlocksLeft; // 0: the value moved into the leaf
    TKUINT uiFreed;
    TKUINT uiOverall;
  };
  const ChainCase kCases[] = {
      {"8000 bytes truncating keep two blocks", 8000, true, 2, 1, 8000},
      {"2000 bytes truncating move into the leaf", 2000, true, 0, 3, 2000},
      {"2000 bytes not truncating write over the start", 2000, false, 3, 0, 10000},
  };
  for (const ChainCase &c : kCases) {
    SCOPED_TRACE(c.name);
    BtWriteEnv env;
    ASSERT_EQ(TK_OK, env.setUp(4096, false, true));
    const std::string k = "dokey";
    std::string v = pattern(10000, 1);
    ASSERT_EQ(TK_OK, env.insert(k, v));
    auto chain = chainOf(env, k);
    TKUINT uiFree = env.freeCount();
    std::string nv = pattern(c.uiNewLen, 7);
    ASSERT_EQ(TK_OK, env.replace(k, nv, c.bTruncate));
    auto after = chainOf(env, k);
    EXPECT_EQ(c.uiBlocksLeft, after.size());
    if (c.uiBlocksLeft) {
      // The value is written over the existing blocks from the start, so the chain keeps its first
      // block and the address in the leaf stays valid.
      EXPECT_EQ(chain[0], after[0]);
    }
    EXPECT_EQ(uiFree + c.uiFreed, env.freeCount());
    auto e = entriesOf(env, k);
    ASSERT_EQ(1u, e.size());
    TKUINT uiOverall = 0;
    imgDataLen(env.image(e[0].first), e[0].second, &uiOverall);
    EXPECT_EQ(c.uiOverall, uiOverall);
    // Without truncation the old value shows through behind the new one, from byte 2000 on.
    std::string expect = c.bTruncate ? nv : nv + v.substr(nv.size());
    expectSound(env, {{k, expect}});
  }
}

TEST_F(BtWriteCase, AValueStreamedInThreeCallsFillsTheFirstChainBlock) {
  BtWriteEnv env;
  ASSERT_EQ(TK_OK, env.setUp(4096, false, true));
  const std::string k = "dokey";
  std::string v = pattern(3000, 3);
  for (TKUINT i = 0; i < 3; i++) {
    // Three calls of 1000 bytes, with the first flag only on i == 0 and the last flag only on i ==
    // 2. The key is passed again in each call.
    ASSERT_EQ(TK_OK, env.bt()->btInsertEntry(b(k), n(k), b(v) + 1000 * i, 1000, i == 0, i == 2));
  }
  auto chain = chainOf(env, k);
  ASSERT_EQ(1u, chain.size());
  // The pieces follow each other with no gap in one block: 4057 less 3000 leaves 1057 bytes free.
  // The streamed value sits in a chain although it is shorter than a block.
  EXPECT_EQ(4096 - 32 - 2 - n(k) - 3000, imgAvail(env.image(chain[0])));
  expectSound(env, {{k, v}});
}

TEST_F(BtWriteCase, OverwritingAValueInThreePieces) {
  struct PieceCase {
    const char *name;
    // If set, dropping the third piece empties its leaf, which must then leave both the leaf chain
    // and the root.
    bool bThirdAlone; // the third piece sits alone in its leaf
    bool bLonger;     // the new value is longer than the old
  };
  const PieceCase kCases[] = {
      {"a value that fits two pieces drops the third", false, false},
      {"the third piece's leaf goes with it", true, false},
      {"a longer value gets a new last piece", false, true},
  };
  for (const PieceCase &c : kCases) {
    SCOPED_TRACE(c.name);
    BtWriteEnv env;
    Pieces p;
    TKUINT uiBB = 0;
    if (!c.bThirdAlone) {
      ASSERT_TRUE(makeThreePiecesInTwoLeaves(env, false, &p));
    } else {
      // Three pieces in three leaves, the third beside "c"; a large "bb"
      // splits the third leaf at its place, which leaves the third piece
      // alone in the new left block.
      ASSERT_TRUE(makePieces(
          env, false,
          [](BtWriteEnv &, const std::vector<std::pair<TKUINT32, TKUINT>> &e) {
            return e.size() == 3 && leafCountOf(e) == 3;
          },
          &p));
      auto e0 = entriesOf(env, "b");
      auto third = env.image(e0[2].first);
      TKUINT uiAvail = imgAvail(third);
      TKUINT uiPiece = btGetEntrySize(third.data(), e0[2].second, nullptr);
      // The value must be too long for the space now free, yet fit once the third piece has moved
      // out. With 300 bytes free and a piece of 800, it is 300 + 400 - 12 = 688: more than 300,
      // and well below 1100. The leaf is then split at the place of "bb".
      uiBB = uiAvail + uiPiece / 2 - 12;
      ASSERT_EQ(TK_OK, env.insert("bb", filled(uiBB, 'd')));
      auto e3 = entriesOf(env, "b");
      ASSERT_EQ(3u, e3.size());
      ASSERT_EQ(1u, imgKeyCount(env.image(e3[2].first)));
    }
    auto e = entriesOf(env, "b");
    TKUINT uiFirst = imgDataLen(env.image(e[0].first), e[0].second);
    TKUINT uiSecond = imgDataLen(env.image(e[1].first), e[1].second);
    TKUINT32 ui32ThirdLeaf = e[2].first;
    TKUINT uiFree = env.freeCount();
    // The shorter value ends halfway through the second piece, so two pieces are enough whatever
    // sizes the layout gave them. The longer one is 40 bytes over the old length, more than the
    // three pieces hold when written over in place.
    std::string nv = c.bLonger ? pattern(n(p.value) + 40, 9) : pattern(uiFirst + uiSecond / 2, 9);
    ASSERT_EQ(TK_OK, env.replace("b", nv));
    auto after = entriesOf(env, "b");
    if (c.bLonger) {
      ASSERT_EQ(4u, after.size());
      // The last flag must move along: if the third piece kept it, a reader would stop there and
      // lose the 40 bytes of the fourth.
      EXPECT_FALSE(imgFlags(env.image(after[2].first), after[2].second) & BTE_LAST);
      EXPECT_TRUE(imgFlags(env.image(after[3].first), after[3].second) & BTE_LAST);
    } else {
      ASSERT_EQ(2u, after.size());
      EXPECT_TRUE(imgFlags(env.image(after[1].first), after[1].second) & BTE_LAST);
      if (c.bThirdAlone) {
        auto lv = leaves(env);
        EXPECT_EQ(lv.end(), std::find(lv.begin(), lv.end(), ui32ThirdLeaf));
        EXPECT_EQ("<none>", parentKeyOf(env, ui32ThirdLeaf));
        EXPECT_EQ(uiFree + 1, env.freeCount());
      }
    }
    std::map<std::string, std::string> m = {{"a", filled(p.uiFiller, 'f')}, {"b", nv}};
    m["c"] = filled(p.uiAfter, 'g');
    if (c.bThirdAlone) {
      m["bb"] = filled(uiBB, 'd');
    }
    expectSound(env, m);
  }
}

// ---------------------------------------------------------------------------
// Refusals that guard the tree
// ---------------------------------------------------------------------------

TEST_F(BtWriteCase, AKeyOver1024BytesOnAStreamedFirstInsertCreatesNoBlock) {
  BtWriteEnv env;
  ASSERT_EQ(TK_OK, env.setUp(4096, false, true));
  ASSERT_EQ(TK_OK, env.insert("a", "1"));
  TKUINT32 ui32Eof = env.eof();
  TKUINT uiFree = env.freeCount();
  std::string k = filled(1025, 'k');
  // The limit has to be tested before a streamed insert takes its first chain block. Otherwise the
  // refusal would leave a block that belongs to no entry, which the end of file or the free count
  // would show.
  EXPECT_EQ(TK_ERR_KEY_TOO_LARGE, env.bt()->btInsertEntry(b(k), n(k), b("x"), 1, true, false));
  EXPECT_EQ(TK_ERR_KEY_TOO_LARGE, env.bt()->btInsertEntry(b(k), n(k), b("x"), 1, true, true));
  EXPECT_EQ(TK_ERR_KEY_TOO_LARGE, env.bt()->btReplaceEntry(b(k), n(k), b("x"), 1, true, true));
  EXPECT_EQ(ui32Eof, env.eof());
  EXPECT_EQ(uiFree, env.freeCount());
  // The refusal leaves no streamed insert behind.
  EXPECT_EQ(TK_OK, env.insert("b", "2"));
  expectSound(env, {{"a", "1"}, {"b", "2"}});
}

TEST_F(BtWriteCase, RemovingAnEmptyKeyIsRefused) {
  BtWriteEnv env;
  ASSERT_EQ(TK_OK, env.setUp(4096, false, true));
  ASSERT_EQ(TK_OK, env.insert("a", "1"));
  auto before = env.image(env.lf().ui32RootBlkAddr);
  // The empty key is that of the end marker. Removing it would take the marker from the tree and
  // inserting it would make a second one, so both are refused and the root image must be
  // unchanged.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, env.bt()->btRemoveEntry(b(""), 0));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, env.insert("", "x"));
  EXPECT_TRUE(before == env.image(env.lf().ui32RootBlkAddr));
  expectSound(env, {{"a", "1"}});
}

// Lays entries into a block of the running transaction the way the builder
// lays them into an image, and links the block to its neighbours.
void rewriteLeaf(BtWriteEnv &env, TKUINT32 ui32Addr, TKUINT32 ui32Prev, TKUINT32 ui32Next,
                 const std::vector<std::vector<TKBYTE>> &entries) {
  F_CachedBlock *p = nullptr;
  ASSERT_EQ(TK_OK, env.database()->getBlock(env.db(), &env.lf(), ui32Addr, nullptr, &p));
  // The block is logged before it is changed, and the call may replace the pointer, so the block's
  // bytes are fetched only afterwards.
  ASSERT_EQ(TK_OK, env.database()->logPhysBlk(env.db(), &p));
  TKBYTE *pucBlk = p->getBlockPtr();
  TKUINT uiA = btArrayStart(pucBlk);
  TKUINT uiTop = env.blockSize();
  memset(pucBlk + uiA, 0, uiTop - uiA);
  for (size_t i = 0; i < entries.size(); i++) {
    // Entries are packed downwards from the end of the block while their 2-byte offsets grow
    // upwards from uiA. Two entries of 10 bytes in a block of 4096 lie at 4086 and 4076. The
    // entries must fit, as nothing here stops the two areas from meeting.
    uiTop -= static_cast<TKUINT>(entries[i].size());
    memcpy(pucBlk + uiTop, entries[i].data(), entries[i].size());
    btSetU16(pucBlk + uiA + 2 * i, uiTop);
  }
  TKUINT uiFree = uiTop - uiA - 2 * static_cast<TKUINT>(entries.size());
  btSetU16(pucBlk + BT_KEY_COUNT_OFFSET, static_cast<TKUINT>(entries.size()));
  // The packed layout has no holes, so the heap and the available bytes are the same number.
  btSetU16(pucBlk + BT_HEAP_SIZE_OFFSET, uiFree);
  btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, uiFree);
  btSetU32(pucBlk + BLK_PREV_OFFSET, ui32Prev);
  btSetU32(pucBlk + BLK_NEXT_OFFSET, ui32Next);
  ScaReleaseCache(p, false);
}

TEST_F(BtWriteCase, AValueWhosePiecesLoopBetweenLeavesIsRefused) {
  // Two leaves that name each other as next and previous, the first taken
  // as the root, hold nothing but middle pieces of one key: the one found
  // first holds a byte, the others none. A walk along the pieces that does
  // not notice it has come back never ends, since it writes nothing and
  // meets no last piece.
  struct LoopCase {
    const char *name;
    std::function<RCODE(BtWriteEnv &)> run;
  };
  const LoopCase kCases[] = {
      {"a value too long for the leaf written over it",
       [](BtWriteEnv &env) { return env.replace("k", filled(5000, 'n')); }},
      {"a short value written over it", [](BtWriteEnv &env) { return env.replace("k", "hello"); }},
      {"a short value written over it without truncation",
       [](BtWriteEnv &env) { return env.replace("k", "hello", false); }},
      {"its removal", [](BtWriteEnv &env) { return env.remove("k"); }},
  };
  for (const LoopCase &c : kCases) {
    SCOPED_TRACE(c.name);
    BtWriteEnv env;
    ASSERT_EQ(TK_OK, env.setUp(4096, false, true));
    fillAscending(env, 12);
    auto lv = leaves(env);
    ASSERT_EQ(2u, lv.size());
    // The flags are 0, so the entry is neither the first nor the last piece of its value, and no
    // piece in either leaf tells a walk to stop.
    std::vector<std::vector<TKBYTE>> first = {btEntryBytes(BLK_TYPE_BT_LEAF_DATA, 0, "k", "x")};
    std::vector<std::vector<TKBYTE>> rest;
    for (int i = 0; i < 3; i++) {
      first.push_back(btEntryBytes(BLK_TYPE_BT_LEAF_DATA, 0, "k", ""));
      rest.push_back(btEntryBytes(BLK_TYPE_BT_LEAF_DATA, 0, "k", ""));
    }
    rewriteLeaf(env, lv[0], lv[1], lv[1], first);
    rewriteLeaf(env, lv[1], lv[0], lv[0], rest);
    // Makes the first leaf the root, so that the search for "k" starts right in the loop and not
    // through the old root, whose keys no longer match these leaves.
    env.lf().ui32RootBlkAddr = lv[0];
    EXPECT_EQ(TK_ERR_BTREE_ERROR, c.run(env));
  }
}

// Points a block's previous and next links at addresses of its choosing.
void relinkBlock(BtWriteEnv &env, TKUINT32 ui32Addr, TKUINT32 ui32Prev, TKUINT32 ui32Next) {
  F_CachedBlock *p = nullptr;
  ASSERT_EQ(TK_OK, env.database()->getBlock(env.db(), &env.lf(), ui32Addr, nullptr, &p));
  // The same order as in rewriteLeaf: log first, then take the pointer and write the links.
  ASSERT_EQ(TK_OK, env.database()->logPhysBlk(env.db(), &p));
  btSetU32(p->getBlockPtr() + BLK_PREV_OFFSET, ui32Prev);
  btSetU32(p->getBlockPtr() + BLK_NEXT_OFFSET, ui32Next);
  ScaReleaseCache(p, false);
}

TEST_F(BtWriteCase, ALeafThatNamesItselfAsNeighbourIsNeverMovedIntoOrFreed) {
  // The middle of three leaves names itself as both previous and next
  // block, so it passes for its own neighbour when the update looks for
  // room or a merge partner. Taken as one, the leaf's entries were moved
  // onto themselves and a merged leaf was freed while its parent still
  // led to it.
  struct SelfLinkCase {
    const char *name;
    TKUINT uiRemovedFirst; // keys of the middle leaf removed while it is sound
    std::function<RCODE(BtWriteEnv &, const std::vector<std::string> &)> run;
  };
  const SelfLinkCase kCases[] = {
      {"an insert into the full leaf", 0,
       [](BtWriteEnv &env, const std::vector<std::string> &keys) {
         // keys[2] is k0011, so the new key belongs inside the full middle leaf and forces a look
         // at its neighbours for room.
         return env.insert(keys[2] + "m", filled(400, 'v'));
       }},
      {"the removal that thins the leaf enough to merge", 5,
       [](BtWriteEnv &env, const std::vector<std::string> &keys) { return env.remove(keys[5]); }},
  };
  for (const SelfLinkCase &c : kCases) {
    SCOPED_TRACE(c.name);
    BtWriteEnv env;
    ASSERT_EQ(TK_OK, env.setUp(4096, false, true));
    fillAscending(env, 20);
    auto lv = leaves(env);
    ASSERT_EQ(3u, lv.size());
    auto img = env.image(lv[1]);
    ASSERT_EQ(9u, imgKeyCount(img));
    std::vector<std::string> keys;
    for (TKUINT i = 0; i < imgKeyCount(img); i++) {
      keys.push_back(imgKey(img, i));
    }
    for (TKUINT i = 0; i < c.uiRemovedFirst; i++) {
      // Takes k0009 to k0013. Five removals are not yet enough for a merge, which the comparison
      // of the leaves confirms; the sixth, made after the links are broken, leaves three entries
      // and starts the search for a partner.
      ASSERT_EQ(TK_OK, env.remove(keys[i]));
    }
    ASSERT_EQ(lv, leaves(env));
    relinkBlock(env, lv[1], lv[1], lv[1]);
    auto freeBefore = env.freeList();
    EXPECT_EQ(TK_ERR_BTREE_ERROR, c.run(env, keys));
    auto freeAfter = env.freeList();
    // The list is looked at before the call as well, so that finding the leaf absent afterwards
    // means the refused update did not free it.
    EXPECT_EQ(freeBefore.end(), std::find(freeBefore.begin(), freeBefore.end(), lv[1]));
    EXPECT_EQ(freeAfter.end(), std::find(freeAfter.begin(), freeAfter.end(), lv[1]));
  }
}

TEST_F(BtWriteCase, ALoopingDataOnlyChainStopsItsRemoval) {
  BtWriteEnv env;
  ASSERT_EQ(TK_OK, env.setUp(4096, false, true));
  ASSERT_EQ(TK_OK, env.insert("dokey", pattern(10000, 2)));
  auto chain = chainOf(env, "dokey");
  ASSERT_EQ(3u, chain.size());
  // The last block leads back to the first.
  F_CachedBlock *p = nullptr;
  ASSERT_EQ(TK_OK, env.database()->getBlock(env.db(), &env.lf(), chain[2], nullptr, &p));
  ASSERT_EQ(TK_OK, env.database()->logPhysBlk(env.db(), &p));
  // The removal frees blocks as it walks, so when it comes back to the first one it meets a block
  // it has already freed. It must stop with an error there instead of freeing it a second time.
  btSetU32(p->getBlockPtr() + BLK_NEXT_OFFSET, chain[0]);
  ScaReleaseCache(p, false);
  TKUINT uiFree = env.freeCount();
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.remove("dokey"));
  // Each block freed once, and the avail list still leads through them.
  auto freeList = env.freeList();
  std::set<TKUINT32> distinct(freeList.begin(), freeList.end());
  // A block freed twice would appear twice in the list or cut it short. Equal sizes of list and
  // set, together with exactly three more entries than before, rule out both.
  EXPECT_EQ(freeList.size(), distinct.size());
  EXPECT_EQ(uiFree + 3, freeList.size());
  for (TKUINT32 a : chain) {
    EXPECT_EQ(1u, distinct.count(a));
  }
}

} // namespace
