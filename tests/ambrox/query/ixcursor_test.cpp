// The index cursor over real index B-trees: the edge cases of its walk as
// one table, counts against the keys really in a range, a damaged key.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/storagesystem.h"
#include "support/cursor_support.h"

namespace ixcursor_tests {

using cursor_test::Pred;
using cursor_test::Value;
using ixkey_test::Bytes;
using ixkey_test::CompDef;
using ixkey_test::IndexDb;

// The pending-keys case creates a root element and an attribute under these same two numbers, so
// they must stay in step with kAttrKey; otherwise its update would queue no key for that index.
constexpr TKUINT kRoot = 60;
constexpr TKUINT kN = 63;
constexpr TKUINT kNum = NUMBER_DATA_TYPE | ICD_ON_VALUE;

// Index shapes: one number key; two number keys; a number key with a text
// data component; a root element with a number attribute as key.
const std::vector<CompDef> kOneKey = {{-1, 301, kNum, 1, 0}};
const std::vector<CompDef> kTwoKeys = {{-1, 301, kNum, 1, 0}, {-1, 302, kNum, 2, 0}};
const std::vector<CompDef> kKeyAndData = {{-1, 301, kNum, 1, 0}, {-1, 304, TEXT_DATA_TYPE, 0, 1}};
const std::vector<CompDef> kAttrKey = {{-1, kRoot, TEXT_DATA_TYPE, 0, 0},
                                       {0, kN, kNum | ICD_ATTRIBUTE, 1, 0}};

// The fixture gives each test one database and lets it add as many indexes as it needs. A typical
// test calls addIndex, fills the tree through put, positions a cursor with setup and compares the
// text from walk with a literal. Because put inserts key vectors straight into the index, most
// tests need no documents behind their keys, and the node and document ids are free to choose.
class IxCursor : public ::testing::Test {
protected:
  // A failed assertion here makes gtest skip the test body, so no test runs on a database that did
  // not open.
  void SetUp() override { ASSERT_EQ(TK_OK, m_db.setUp()); }
  F_Db *db() { return m_db.db(); }

  IXD *addIndex(const std::vector<CompDef> &defs, TKUINT uiFlags = 0) {
    IXD *pIxd = nullptr;
    // The number is raised before use, so the first index of a test is number 1 and none repeats.
    // EXPECT is used because the ASSERT macros contain a plain return and do not compile in a
    // function with a result.
    EXPECT_EQ(TK_OK, m_db.addIndex(++m_uiNext, 0, defs, &pIxd, uiFlags));
    return pIxd;
  }
  // A stored key: value v of component 0 for node (doc, node), an optional
  // second key value (second component node node + 100), optional data text.
  void put(IXD *pIxd, TKUINT64 v, TKUINT64 doc, TKUINT64 node, const TKUINT64 *pSecond = nullptr,
           const std::string *pData = nullptr) {
    F_DataVector vec;
    ASSERT_EQ(TK_OK, vec.setUINT64(0, v));
    ASSERT_EQ(TK_OK, vec.setID(0, node));
    // pSecond and pData both fill component 1 of the vector, so a caller passes at most one of
    // them.
    if (pSecond) {
      ASSERT_EQ(TK_OK, vec.setUINT64(1, *pSecond));
      ASSERT_EQ(TK_OK, vec.setID(1, node + 100));
    }
    if (pData) {
      ASSERT_EQ(TK_OK, vec.setUTF8(1, ixkey_test::utf8(pData->c_str()),
                                   static_cast<TKUINT>(pData->size())));
      ASSERT_EQ(TK_OK, vec.setID(1, node));
    }
    vec.setDocumentID(doc);
    ASSERT_EQ(TK_OK, m_db.insertVector(pIxd, vec));
  }

  // "value@node" of a key the cursor handed out.
  static std::string show(F_DataVector &v) {
    TKUINT64 ui64 = 0;
    // A key whose component 0 cannot be read as a number shows as "?", so it fails the text
    // comparison instead of passing as 0.
    std::string s = v.getUINT64(0, &ui64) == TK_OK ? std::to_string(ui64) : "?";
    return s + "@" + std::to_string(v.getID(0));
  }
  // A whole walk from the first or the last key: the keys, then the status
  // that ended it.
  std::string walk(FSIndexCursor &c, bool bForward, bool bDistinct = false) {
    F_DataVector v;
    std::string out;
    RCODE rc = bForward ? c.firstKey(db(), &v) : c.lastKey(db(), &v);
    // Any status other than TK_OK ends the loop and is printed, so an error in mid-walk shows up
    // in the compared string. The tests expect C002 at the end of a forward walk and C001 at the
    // end of a backward one. A single key 1 of node 1 walked forward gives "1@1 C002", and an
    // empty range gives just "C002".
    while (rc == TK_OK) {
      out += show(v) + " ";
      rc = bForward ? c.nextKey(db(), &v, bDistinct) : c.prevKey(db(), &v, bDistinct);
    }
    char sz[16];
    snprintf(sz, sizeof(sz), "%04X", static_cast<unsigned>(rc));
    return out + sz;
  }
  RCODE setup(FSIndexCursor &c, IXD *pIxd, PathPred *pPred, TKUINT *puiKeys = nullptr,
              TKUINT *puiBlocks = nullptr, bool *pbEstimated = nullptr) {
    // The node-match and can-compare results are required outputs of setupKeys that these tests do
    // not look at. The three pointers after them may stay null, and leaving them out changes what
    // setupKeys does: the case that asks for no counts expects it not to open a tree.
    bool bDoNodeMatch = false;
    bool bCanCompare = false;
    return c.setupKeys(db(), pIxd, pPred, &bDoNodeMatch, &bCanCompare, puiKeys, puiBlocks,
                       pbEstimated);
  }

  IndexDb m_db;
  // Number of the index added last; 0 means none yet.
  TKUINT m_uiNext = 0;
};

// The cases run in table order on one database, and each adds an index of its own, so keys of an
// earlier case do not show up in a later one. An ASSERT that fails inside a lambda leaves only
// that lambda, and the remaining cases still run.
TEST_F(IxCursor, EdgeCases) {
  struct Case {
    const char *pszName;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"from key above until key",
       [&] {
         IXD *pIxd = addIndex(kOneKey);
         for (TKUINT64 v = 1; v <= 10; v++) {
           put(pIxd, v, v, v);
         }
         FSIndexCursor c;
         Pred p(AMBX_RANGE_OP);
         p.from(Value::u(8)).until(Value::u(3));
         // Nonzero start values prove that setup really writes the zeros checked below.
         TKUINT uiKeys = 99;
         TKUINT uiBlocks = 99;
         bool bEst = true;
         ASSERT_EQ(TK_OK, setup(c, pIxd, p.get(), &uiKeys, &uiBlocks, &bEst));
         EXPECT_EQ(0u, uiKeys);
         EXPECT_EQ(0u, uiBlocks);
         EXPECT_EQ("C002", walk(c, true));
         EXPECT_EQ("C001", walk(c, false));
       }},
      {"range above every key",
       [&] {
         IXD *pIxd = addIndex(kOneKey);
         put(pIxd, 1, 1, 1);
         FSIndexCursor c;
         Pred p(AMBX_RANGE_OP);
         p.from(Value::u(100)).until(Value::u(200));
         TKUINT uiKeys = 99;
         ASSERT_EQ(TK_OK, setup(c, pIxd, p.get(), &uiKeys));
         EXPECT_EQ(0u, uiKeys);
         EXPECT_EQ("C002", walk(c, true));
       }},
      {"no count output touches no tree",
       [&] {
         IXD *pIxd = addIndex(kOneKey);
         put(pIxd, 1, 1, 1);
         // Taken before setup, so an equal count afterwards shows that setup reserved no tree from
         // the pool. The walk that follows must then open the tree on its own.
         const TKUINT uiFree = gv_AmbxSysData.pBtPool->btpFreeCount();
         FSIndexCursor c;
         Pred p(AMBX_RANGE_OP);
         p.equals(Value::u(1));
         ASSERT_EQ(TK_OK, setup(c, pIxd, p.get()));
         EXPECT_FALSE(c.btreeOpen());
         EXPECT_TRUE(c.atBOF());
         EXPECT_EQ(uiFree, gv_AmbxSysData.pBtPool->btpFreeCount());
         EXPECT_EQ("1@1 C002", walk(c, true));
       }},
      {"one node per direction on a compound index",
       [&] {
         IXD *pIxd = addIndex(kTwoKeys);
         const TKUINT64 s1 = 1, s2 = 2, s3 = 3;
         put(pIxd, 5, 1, 1, &s1);
         put(pIxd, 5, 1, 1, &s2);
         put(pIxd, 5, 2, 2, &s3);
         put(pIxd, 6, 1, 1, &s1);
         FSIndexCursor c;
         ASSERT_EQ(TK_OK, setup(c, pIxd, nullptr));
         // On this index one node can own several keys, so the cursor has to remember the nodes it
         // has returned. The keys in order are (5,1) and (5,2) of node 1, (5,3) of node 2 and
         // (6,1) of node 1. Forward, the second and fourth are skipped as repeats of node 1.
         // Backward, node 1 is first met at value 6, so both of its keys with value 5 are skipped.
         EXPECT_TRUE(c.dupCheckOn());
         EXPECT_EQ("5@1 5@2 C002", walk(c, true));
         EXPECT_EQ("6@1 5@2 C001", walk(c, false));
         // A change of direction starts a new set: node 1 comes again.
         F_DataVector v;
         ASSERT_EQ(TK_OK, c.firstKey(db(), &v));
         ASSERT_EQ(TK_OK, c.nextKey(db(), &v, false));
         EXPECT_EQ("5@2", show(v));
         ASSERT_EQ(TK_OK, c.prevKey(db(), &v, false));
         EXPECT_EQ("5@1", show(v));
       }},
      {"distinct values over keys that differ in their tails",
       [&] {
         IXD *pIxd = addIndex(kOneKey);
         put(pIxd, 5, 1, 1);
         put(pIxd, 5, 2, 2);
         put(pIxd, 5, 3, 3);
         put(pIxd, 6, 4, 4);
         put(pIxd, 7, 5, 5);
         FSIndexCursor c;
         ASSERT_EQ(TK_OK, setup(c, pIxd, nullptr));
         EXPECT_FALSE(c.dupCheckOn());
         // A distinct step moves past all keys with the current value, so the direction decides
         // which node stands for it: value 5 is met first at node 1 going forward and at node 3
         // going backward.
         EXPECT_EQ("5@1 6@4 7@5 C002", walk(c, true, true));
         EXPECT_EQ("7@5 6@4 5@3 C001", walk(c, false, true));
         EXPECT_EQ("5@1 5@2 5@3 6@4 7@5 C002", walk(c, true));
         // The current key again, and the ends.
         F_DataVector v;
         // The full forward walk above left the cursor past its last key, where there is no
         // current key. The two steps back then land on 7@5 and 6@4.
         EXPECT_EQ(TK_ERR_EOF, c.currentKey(db(), &v));
         ASSERT_EQ(TK_OK, c.prevKey(db(), &v, false));
         ASSERT_EQ(TK_OK, c.prevKey(db(), &v, false));
         ASSERT_EQ(TK_OK, c.currentKey(db(), &v));
         EXPECT_EQ("6@4", show(v));
       }},
      {"the last of equal keys going backward",
       [&] {
         IXD *pIxd = addIndex(kOneKey);
         for (TKUINT64 n = 1; n <= 4; n++) {
           // Nodes 1 to 3 share value 5, and node 4 holds a 6 just above the range. A backward
           // walk therefore has to start at the last of the equal keys without taking in the 6.
           put(pIxd, n < 4 ? 5 : 6, n, n);
         }
         FSIndexCursor c;
         Pred p(AMBX_RANGE_OP);
         p.equals(Value::u(5));
         TKUINT uiKeys = 0;
         ASSERT_EQ(TK_OK, setup(c, pIxd, p.get(), &uiKeys));
         EXPECT_EQ(3u, uiKeys);
         EXPECT_EQ("5@3 5@2 5@1 C001", walk(c, false));
         EXPECT_EQ("5@1 5@2 5@3 C002", walk(c, true));
       }},
      {"keys pending in the same update transaction",
       [&] {
         IXD *pIxd = addIndex(kAttrKey);
         FSIndexCursor c;
         TKUINT uiKeys = 99;
         ASSERT_EQ(TK_OK, setup(c, pIxd, nullptr, &uiKeys));
         EXPECT_EQ(0u, uiKeys);
         IF_DOMNode *pRoot = nullptr;
         TKUINT64 id = 0;
         ASSERT_EQ(TK_OK, db()->createRootElement(AMBX_DATA_COLLECTION, kRoot, &pRoot, &id));
         ASSERT_EQ(TK_OK, pRoot->setAttributeValueUINT64(db(), kN, 42, 0));
         // The new value is still queued and not yet in the tree. The firstKey call below has to
         // write the queue out before it reads, which the count of 0 after it confirms.
         EXPECT_NE(0u, db()->m_uiKrefCount);
         F_DataVector v;
         ASSERT_EQ(TK_OK, c.firstKey(db(), &v));
         EXPECT_EQ(0u, db()->m_uiKrefCount);
         // Only the value is compared, since the database picks the attribute's node id.
         EXPECT_EQ("42", show(v).substr(0, 2));
         EXPECT_EQ(id, v.getDocumentID());
         // A second value queued after the walk began is seen by the next step.
         IF_DOMNode *pRoot2 = nullptr;
         ASSERT_EQ(TK_OK, db()->createRootElement(AMBX_DATA_COLLECTION, kRoot, &pRoot2, nullptr));
         ASSERT_EQ(TK_OK, pRoot2->setAttributeValueUINT64(db(), kN, 43, 0));
         ASSERT_EQ(TK_OK, c.nextKey(db(), &v, false));
         EXPECT_EQ("43", show(v).substr(0, 2));
         pRoot->Release();
         pRoot2->Release();
       }},
      {"data components: none, and longer than the first buffer",
       [&] {
         IXD *pIxd = addIndex(kKeyAndData);
         const std::string longText(700, 'x');
         put(pIxd, 1, 1, 1);
         put(pIxd, 2, 2, 2, nullptr, &longText);
         FSIndexCursor c;
         ASSERT_EQ(TK_OK, setup(c, pIxd, nullptr));
         EXPECT_TRUE(c.dupCheckOn());
         F_DataVector v;
         ASSERT_EQ(TK_OK, c.firstKey(db(), &v));
         EXPECT_EQ(0u, v.getDataLength(1));
         EXPECT_EQ(VECT_NO_DATA_TYPE, v.getDataType(1));
         ASSERT_EQ(TK_OK, c.nextKey(db(), &v, false));
         TKBYTE uc[800];
         // In and out: the buffer size going in, the number of text bytes coming back.
         TKUINT uiLen = sizeof(uc);
         ASSERT_EQ(TK_OK, v.getUTF8(1, uc, &uiLen));
         EXPECT_EQ(longText, std::string(reinterpret_cast<char *>(uc), uiLen));
         EXPECT_GE(c.dataBufSize(), 700u);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    c.run();
  }
}

// Counts against the keys really in the range: exact whenever the flag
// says so, both ends in one leaf or in neighbouring leaves included, in
// trees with and without counts.
TEST_F(IxCursor, Counts) {
  IXD *pPlain = addIndex(kOneKey);
  IXD *pCounted = addIndex(kOneKey, IXD_OPT_ABSPOS);
  // The values run from 1 to 3000 without gaps, so a range of width w that lies inside them holds
  // exactly w keys.
  const TKUINT64 kKeys = 3000;
  for (TKUINT64 v = 1; v <= kKeys; v++) {
    put(pPlain, v, v, v);
    put(pCounted, v, v, v);
  }
  bool bSawEstimate = false;
  bool bSawExactAcrossLeaves = false;
  const TKUINT64 widths[] = {1, 2, 10, 50, 150, 400, 2000};
  for (IXD *pIxd : {pPlain, pCounted}) {
    for (TKUINT64 uiWidth : widths) {
      // The start moves by (97 * width) % 1000 + 13, which spreads the ranges over different
      // places in the leaves: width 1 steps by 110, width 10 by 983. The 13 also keeps the loop
      // moving, because for width 2000 the remainder is 0 and the starts go 1, 14, 27 up to 989.
      for (TKUINT64 from = 1; from + uiWidth - 1 <= kKeys; from += 97 * uiWidth % 1000 + 13) {
        FSIndexCursor c;
        Pred p(AMBX_RANGE_OP);
        p.from(Value::u64(from)).until(Value::u64(from + uiWidth - 1));
        TKUINT uiKeys = 0;
        TKUINT uiBlocks = 0;
        bool bEst = false;
        ASSERT_EQ(TK_OK, setup(c, pIxd, p.get(), &uiKeys, &uiBlocks, &bEst));
        // An estimate may be off, so only a count reported as exact is held to the width.
        if (!bEst) {
          EXPECT_EQ(uiWidth, uiKeys) << from << "+" << uiWidth;
          if (uiWidth >= 150) {
            bSawExactAcrossLeaves = true;
          }
        } else {
          bSawEstimate = true;
        }
        // The walk starts from the key setupKeys found.
        F_DataVector v;
        ASSERT_EQ(TK_OK, c.firstKey(db(), &v));
        TKUINT64 ui64 = 0;
        ASSERT_EQ(TK_OK, v.getUINT64(0, &ui64));
        EXPECT_EQ(from, ui64);
      }
    }
  }
  // Without these two checks the test could pass with every count estimated, or with no wide range
  // ever counted exactly.
  EXPECT_TRUE(bSawEstimate);
  EXPECT_TRUE(bSawExactAcrossLeaves);
}

// Number bounds at the ends of their kinds over stored values of both
// signs: what the walk returns is what the operand comparison accepts.
TEST_F(IxCursor, NumberBoundsAtTheEnds) {
  const TKUINT64 k2p63 = static_cast<TKUINT64>(1) << 63;
  const TKUINT64 kMaxU64 = ~static_cast<TKUINT64>(0);
  const TKINT64 kMaxI64 = static_cast<TKINT64>(k2p63 - 1);
  const TKINT64 kMinI64 = static_cast<TKINT64>(k2p63);
  for (bool bDescending : {false, true}) {
    SCOPED_TRACE(bDescending ? "descending" : "ascending");
    // Each direction gets its own index over the same six values.
    IXD *pIxd = addIndex({{-1, 301, kNum | (bDescending ? ICD_SORT_DESCENDING : 0), 1, 0}});
    // Document ids 1-6: -5, 3, 2^63 - 1, 2^63, 2^64 - 1, -2^63.
    const struct {
      bool bNeg;
      TKUINT64 ui64Mag;
    } stored[] = {{true, 5},      {false, 3},       {false, k2p63 - 1},
                  {false, k2p63}, {false, kMaxU64}, {true, k2p63}};
    TKUINT64 doc = 0;
    for (const auto &v : stored) {
      F_DataVector vec;
      doc++;
      // The negation is done unsigned, where it wraps without overflow: 5 becomes 2^64 - 5 and
      // casts to -5, while 2^63 stays 2^63 and casts to the smallest signed value, which has no
      // positive signed counterpart.
      ASSERT_EQ(TK_OK, v.bNeg ? vec.setINT64(0, static_cast<TKINT64>(0 - v.ui64Mag))
                              : vec.setUINT64(0, v.ui64Mag));
      ASSERT_EQ(TK_OK, vec.setID(0, doc));
      vec.setDocumentID(doc);
      ASSERT_EQ(TK_OK, m_db.insertVector(pIxd, vec));
    }
    struct Case {
      const char *pszName;
      Value from;
      bool bInclFrom;
      Value until;
      bool bInclUntil;
      const char *pszDocs; // ascending order of value
    };
    // In ascending order of value the documents are 6, 1, 2, 3, 4, 5, and Value::none() leaves
    // that end open. For "> -5 and < 2^63" the bounds drop document 1 below and document 4 above,
    // which leaves "2 3".
    const Case cases[] = {
        {"> UINT64_MAX", Value::u64(kMaxU64), false, Value::none(), true, ""},
        {"< INT64_MIN", Value::none(), true, Value::i64(kMinI64), false, ""},
        {"> INT64_MAX", Value::i64(kMaxI64), false, Value::none(), true, "4 5"},
        {">= INT64_MAX", Value::i64(kMaxI64), true, Value::none(), true, "3 4 5"},
        {"< unsigned 0", Value::none(), true, Value::u64(0), false, "6 1"},
        {"< int 0", Value::none(), true, Value::i(0), false, "6 1"},
        {"> -5 and < 2^63", Value::i64(-5), false, Value::u64(k2p63), false, "2 3"},
        {"= INT64_MIN", Value::i64(kMinI64), true, Value::i64(kMinI64), true, "6"},
        {"= UINT64_MAX", Value::u(kMaxU64), true, Value::u(kMaxU64), true, "5"},
    };
    for (const Case &tc : cases) {
      SCOPED_TRACE(tc.pszName);
      Pred p(AMBX_RANGE_OP);
      p.from(tc.from, tc.bInclFrom).until(tc.until, tc.bInclUntil);
      FSIndexCursor c;
      ASSERT_EQ(TK_OK, setup(c, pIxd, p.get()));
      std::string docs;
      F_DataVector v;
      // A descending index holds the largest value first, so walking it backward from its last key
      // visits the values in ascending order, and one expected string serves both directions.
      for (RCODE rc = bDescending ? c.lastKey(db(), &v) : c.firstKey(db(), &v); rc == TK_OK;
           rc = bDescending ? c.prevKey(db(), &v, false) : c.nextKey(db(), &v, false)) {
        docs += (docs.empty() ? "" : " ") + std::to_string(v.getDocumentID());
      }
      EXPECT_EQ(tc.pszDocs, docs);
    }
  }
}

// A key written raw with a length word that runs past its end: the walk
// stops on the comparer's status and reads nothing beyond the key.
TEST_F(IxCursor, DamagedKey) {
  IXD *pIxd = addIndex(kOneKey);
  F_Btree *pTree = nullptr;
  ASSERT_EQ(TK_OK, gv_AmbxSysData.pBtPool->btpReserveBtree(&pTree));
  ASSERT_EQ(TK_OK, pTree->btOpen(db(), &pIxd->lfile, false, false, nullptr));
  const Bytes damaged = ixkey_test::bytes({0x40, 0x00, 0xC8, 0x05});
  // The key goes straight into the B-tree, because put would build a well-formed one from a
  // vector.
  ASSERT_EQ(TK_OK, pTree->btInsertEntry(damaged.data(), static_cast<TKUINT>(damaged.size()),
                                        nullptr, 0, true, true));
  gv_AmbxSysData.pBtPool->btpReturnBtree(&pTree);

  FSIndexCursor c;
  Pred p(AMBX_RANGE_OP);
  p.from(Value::u(1)).until(Value::u(9));
  TKUINT uiKeys = 0;
  // Asking for a count makes setupKeys read the tree, so the damage is reported here already.
  EXPECT_EQ(TK_ERR_BTREE_ERROR, setup(c, pIxd, p.get(), &uiKeys));
  FSIndexCursor whole;
  // With no count asked for, setup succeeds without reading a key, and the same status comes from
  // the first read instead.
  ASSERT_EQ(TK_OK, setup(whole, pIxd, nullptr));
  F_DataVector v;
  EXPECT_EQ(TK_ERR_BTREE_ERROR, whole.firstKey(db(), &v));
}

} // namespace ixcursor_tests
