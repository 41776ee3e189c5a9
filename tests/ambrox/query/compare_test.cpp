// Index key comparison: the order's rules one row each, full values of
// cut-short components from the search vector and the old-value list, node
// ids read from id tails, the comparer object and the old-value list, and a
// property test of the order (antisymmetry, transitivity, a checked sort).
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/query/ixkey.h"
#include "ambrox/storage/lfiledir.h"
#include "support/dict_support.h"
#include "support/ixkey_support.h"
#include "support/storage_env.h"

using ixkey_test::Bytes;
using ixkey_test::bytes;
using ixkey_test::CompDef;
using ixkey_test::hex;
using ixkey_test::outKey;
using ixkey_test::utf8;

namespace {

// Every key order test runs on a fresh dictionary: gtest builds a new fixture object per test, so
// index numbers start again at 1 and the definitions of one test cannot reach another.
class IxKeyCompare : public storage_test::ToolkitTest {
protected:
  void SetUp() override {
    m_pDict = dict_test::newOpenedDict();
    ASSERT_NE(nullptr, m_pDict);
  }
  void TearDown() override {
    // gtest runs this even after the fatal assertion in SetUp, when the dictionary pointer can
    // still be null.
    if (m_pDict) {
      m_pDict->Release();
    }
  }
  // Builds an index under the next free number, so several definitions can stand side by side in
  // the one dictionary. A failure is reported with EXPECT because ASSERT cannot be used in a
  // function that returns a value; the null pointer then goes back to the caller.
  IXD *index(const std::vector<CompDef> &defs, TKUINT uiLanguage = 0) {
    IXD *pIxd = ixkey_test::buildIndex(m_pDict, ++m_uiNext, uiLanguage, defs);
    EXPECT_NE(nullptr, pIxd);
    return pIxd;
  }
  F_Dict *m_pDict = nullptr;
  TKUINT m_uiNext = 0;
};

// A component of a hand-made key: word and body.
Bytes comp(TKUINT uiWord, std::initializer_list<int> body = {}) {
  // The word is stored low byte first, so comp(3, {'A', 'B', 'C'}) gives 03 00 41 42 43. The
  // length in the word is not checked against the body: NodeIdsFromTails uses comp(5, {1}) to make
  // a key that claims more bytes than it has.
  Bytes b = {static_cast<TKBYTE>(uiWord), static_cast<TKBYTE>(uiWord >> 8)};
  for (int i : body) {
    b.push_back(static_cast<TKBYTE>(i));
  }
  return b;
}
// Joins the parts without any separator. A key is its components in index order followed by an
// optional id tail, so the tail has to be the last part.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &b : parts) {
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

struct Result {
  RCODE rc;
  TKINT iCmp;
};

// Runs one comparison with a null database handle. The full value of a cut-short component can
// therefore come from the vector or from an old-value list, but not from a stored node. pOld1
// belongs to key a and pOld2 to key b, so swapping the keys means swapping the lists too when they
// differ.
Result cmp(IXD *pIxd, const Bytes &a, const Bytes &b, bool bDocIds = false, bool bNodeIds = false,
           F_DataVector *pVector = nullptr, F_OldNodeList *pOld1 = nullptr,
           F_OldNodeList *pOld2 = nullptr) {
  // 9 is no valid result, so a call that returns TK_OK without setting the comparison result fails
  // the checks instead of passing as equal.
  Result r{TK_OK, 9};
  r.rc =
      ixKeyCompare(nullptr, pIxd, pVector, pOld1, pOld2, bDocIds, bNodeIds, a.data(),
                   static_cast<TKUINT>(a.size()), b.data(), static_cast<TKUINT>(b.size()), &r.iCmp);
  return r;
}

// The rules of the order, one row each, checked in both directions.
TEST_F(IxKeyCompare, OrderTable) {
  const TKUINT kText = ICD_ON_VALUE | TEXT_DATA_TYPE;
  const TKUINT kBin = ICD_ON_VALUE | BINARY_DATA_TYPE;
  // These four indexes differ only in direction and in the place of missing values, so the same
  // pair of keys can be run against every combination of the two flags.
  IXD *pAsc = index({{-1, 5, kText, 1, 0}});
  IXD *pDesc = index({{-1, 5, kText | ICD_SORT_DESCENDING, 1, 0}});
  IXD *pHigh = index({{-1, 5, kText | ICD_SORT_MISSING_HIGH, 1, 0}});
  IXD *pDescHigh = index({{-1, 5, kText | ICD_SORT_DESCENDING | ICD_SORT_MISSING_HIGH, 1, 0}});
  IXD *pTwo = index({{-1, 5, kText, 1, 0}, {-1, 6, kBin, 2, 0}});
  IXD *pNum = index({{-1, 5, ICD_ON_VALUE | NUMBER_DATA_TYPE, 1, 0}});

  const Bytes abc = comp(3, {'A', 'B', 'C'});
  const Bytes abcd = comp(4, {'A', 'B', 'C', 'D'});
  const Bytes abd = comp(3, {'A', 'B', 'D'});
  const Bytes missing = comp(0);
  // A word with the caller flag and length 0, in contrast to the plain zero word of the missing
  // component above.
  const Bytes empty = comp(SEARCH_KEY_FLAG);
  const Bytes low = comp(KEY_LOW_MARKER);
  const Bytes high = comp(KEY_HIGH_MARKER);
  // A tail is a document id followed by node ids, one byte each for small numbers: here document 5
  // with node 1. tail5b changes just the node, tail7 just the document, so a row can show which id
  // decided.
  const Bytes tail5 = bytes({5, 1});
  const Bytes tail7 = bytes({7, 1});
  const Bytes tail5b = bytes({5, 2});
  // A single 0xFF in place of ids, the marker that sorts after every real tail.
  const Bytes tailFF = bytes({0xFF});

  struct Case {
    const char *pszName;
    IXD *pIxd;
    Bytes a;
    Bytes b;
    bool bDocIds;
    bool bNodeIds;
    TKINT iExpected; // of a against b; b against a gives the negation
  } cases[] = {
      {"three letters before four", pAsc, abc, abcd, false, false, -1},
      {"three letters after four when descending", pDesc, abc, abcd, false, false, 1},
      {"a smaller byte first", pAsc, abc, abd, false, false, -1},
      {"a smaller byte last when descending", pDesc, abc, abd, false, false, 1},
      {"equal bodies", pAsc, abc, abc, false, false, 0},
      {"missing before present", pAsc, missing, abc, false, false, -1},
      {"missing after present with sortmissinghigh", pHigh, missing, abc, false, false, 1},
      {"missing after present when descending", pDesc, missing, abc, false, false, 1},
      {"sortmissinghigh when descending", pDescHigh, missing, abc, false, false, -1},
      {"sortmissinghigh does not order two values", pHigh, abc, abd, false, false, -1},
      {"missing equals missing", pHigh, missing, missing, false, false, 0},
      {"an empty value counts as missing", pAsc, empty, missing, false, false, 0},
      {"0xFFE before every value", pAsc, low, abc, false, false, -1},
      {"0xFFE before missing", pAsc, low, missing, false, false, -1},
      {"0xFFE before a value when descending", pDesc, low, abc, false, false, -1},
      {"0xFFF after every value", pAsc, high, abc, false, false, 1},
      {"0xFFF after every value when descending", pDesc, high, abc, false, false, 1},
      {"0xFFF after 0xFFE", pAsc, high, low, false, false, 1},
      {"two 0xFFE markers", pAsc, low, low, false, false, 0},
      {"0x4000 just before an equal component", pAsc, comp(3 | EXCLUSIVE_LT_FLAG, {'A', 'B', 'C'}),
       abc, false, false, -1},
      {"0x2000 just after an equal component", pAsc, comp(3 | EXCLUSIVE_GT_FLAG, {'A', 'B', 'C'}),
       abc, false, false, 1},
      {"0x2000 follows the direction", pDesc, comp(3 | EXCLUSIVE_GT_FLAG, {'A', 'B', 'C'}), abc,
       false, false, -1},
      {"0x2000 on a marker", pAsc, comp(KEY_LOW_MARKER | EXCLUSIVE_GT_FLAG), low, false, false, 1},
      {"the same bound bit on both", pAsc, comp(3 | EXCLUSIVE_GT_FLAG, {'A', 'B', 'C'}),
       comp(3 | EXCLUSIVE_GT_FLAG, {'A', 'B', 'C'}), false, false, 0},
      {"0x4000 does not order different values", pAsc, comp(3 | EXCLUSIVE_LT_FLAG, {'A', 'B', 'D'}),
       abc, false, false, 1},
      {"a cut component after an equal whole one", pAsc, comp(3 | TRUNCATED_FLAG, {'A', 'B', 'C'}),
       abc, false, false, 1},
      {"the caller flag does not order", pAsc, comp(3 | SEARCH_KEY_FLAG, {'A', 'B', 'C'}), abc,
       false, false, 0},
      {"second component decides", pTwo, cat({abc, comp(1, {1})}), cat({abc, comp(1, {2})}), false,
       false, -1},
      {"a key ending between components comes first", pTwo, abc, cat({abc, comp(0)}), false, false,
       -1},
      {"documents 5 and 7 by document ids", pAsc, cat({abc, tail5}), cat({abc, tail7}), true, false,
       -1},
      {"documents 5 and 7 by node ids", pAsc, cat({abc, tail5}), cat({abc, tail7}), false, true,
       -1},
      {"documents 5 and 7 without id flags", pAsc, cat({abc, tail5}), cat({abc, tail7}), false,
       false, 0},
      {"node ids need the node-id flag", pAsc, cat({abc, tail5}), cat({abc, tail5b}), true, false,
       0},
      {"node ids with the node-id flag", pAsc, cat({abc, tail5}), cat({abc, tail5b}), false, true,
       -1},
      {"a tail after no tail", pAsc, abc, cat({abc, tail5}), true, false, -1},
      {"two keys without tails", pAsc, abc, abc, true, true, 0},
      {"0xFF after every tail", pAsc, cat({abc, tailFF}),
       cat({abc, bytes({0xFE, 1, 2, 3, 4, 5, 6, 7, 8})}), false, true, 1},
      {"0xFF after every tail by document id", pAsc, cat({abc, tailFF}), cat({abc, tail7}), true,
       false, 1},
      {"two 0xFF tails", pAsc, cat({abc, tailFF}), cat({abc, tailFF}), true, true, 0},
      {"no tail before 0xFF", pAsc, abc, cat({abc, tailFF}), true, false, -1},
      {"numbers in collation order", pNum, comp(2, {0xC7, 0xFE}), comp(2, {0xC8, 0x01}), false,
       false, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    const Result ab = cmp(c.pIxd, c.a, c.b, c.bDocIds, c.bNodeIds);
    // The reverse call makes each row test the rule from both sides, since the special component
    // may be handled separately as first and as second key.
    const Result ba = cmp(c.pIxd, c.b, c.a, c.bDocIds, c.bNodeIds);
    ASSERT_EQ(TK_OK, ab.rc);
    ASSERT_EQ(TK_OK, ba.rc);
    EXPECT_EQ(c.iExpected, ab.iCmp);
    // For a row that expects 0 this asks for 0 again, so equality must hold in both directions.
    EXPECT_EQ(-c.iExpected, ba.iCmp);
  }
}

// Equal cut-short components are ordered by their full values: node id 0
// takes the value from the search vector, a node in an old-value list the
// saved value, and the same node needs nothing.
TEST_F(IxKeyCompare, CutShortComponents) {
  // Both components are limited to 3, so longer values are cut. The first ignores case and the
  // second is descending, which lets one test tell apart the effect of the comparison rules and of
  // the direction on full values.
  IXD *pIxd = index({{-1, 5, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0, COMPARE_CASE_INSENSITIVE, 3},
                     {-1, 6, ICD_ON_VALUE | BINARY_DATA_TYPE | ICD_SORT_DESCENDING, 2, 0, 0, 3}});
  F_OldNodeList *pOld = f_new F_OldNodeList;
  ASSERT_NE(nullptr, pOld);
  auto saveText = [pOld](TKUINT64 ui64Node, const char *psz) {
    // The list takes text as 16-bit units with a closing zero and a length in bytes: "abcXYZ"
    // becomes 7 units, 14 bytes. Widening char by char is enough because the test texts are ASCII.
    std::vector<TKUINT16> units(psz, psz + strlen(psz));
    units.push_back(0);
    ASSERT_EQ(TK_OK, pOld->saveValue(ELEMENT_NODE, AMBX_DATA_COLLECTION, ui64Node, 5, units.data(),
                                     static_cast<TKUINT>(units.size() * 2)));
  };
  saveText(11, "abcXYZ");
  saveText(12, "ABCxyz");
  // Node 13 gets a text but no binary value, so a comparison with it has to be settled by the
  // first component. Node 14 gets nothing at all.
  saveText(13, "abcaaa");
  // The saved binary values share their first three bytes and differ in the fourth, beyond the
  // limit, so the difference cannot be seen in the keys themselves.
  ASSERT_EQ(TK_OK,
            pOld->saveValue(ELEMENT_NODE, AMBX_DATA_COLLECTION, 11, 6, "\x01\x02\x03\x09", 4));
  ASSERT_EQ(TK_OK,
            pOld->saveValue(ELEMENT_NODE, AMBX_DATA_COLLECTION, 12, 6, "\x01\x02\x03\x05", 4));

  // Stored keys: both components cut, the node ids in the tail.
  auto stored = [&](TKUINT64 ui64Node) {
    // Every stored key is built from the same two values and document 1; just the node ids differ.
    // The key bytes therefore tie, and the order must come from the values saved for the nodes,
    // which need not match the text used here.
    F_DataVector v;
    EXPECT_EQ(TK_OK, v.setUTF8(0, utf8("abcdefgh")));
    EXPECT_EQ(TK_OK, v.setBinary(1, "\x01\x02\x03\x04\x05", 5));
    EXPECT_EQ(TK_OK, v.setID(0, ui64Node));
    EXPECT_EQ(TK_OK, v.setID(1, ui64Node));
    v.setDocumentID(1);
    return outKey(v, pIxd);
  };
  const Bytes k11 = stored(11), k12 = stored(12), k13 = stored(13), k14 = stored(14);
  // The word is stored low byte first, so index 1 is the high byte of the first component's word,
  // where the cut mark sits. If the component were whole, the comparer would need no full value
  // and the cases below would prove nothing.
  ASSERT_EQ(0x80, k11[1] & 0x80) << hex(k11);

  struct Case {
    const char *pszName;
    Bytes a;
    Bytes b;
    RCODE rc;
    TKINT iExpected;
  } cases[] = {
      // "abcXYZ" and "ABCxyz" are equal case-insensitively; the binary
      // component decides, descending: 01 02 03 09 before 01 02 03 05.
      {"saved values, the second component decides", k11, k12, TK_OK, -1},
      {"saved texts in order", k13, k11, TK_OK, -1},
      {"the same node needs no value", k14, k14, TK_OK, 0},
      {"a node without a saved value", k13, k14, TK_ERR_UNSUPPORTED, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    // Both sides share one list here, so the reverse call further down can pass the same arguments
    // with just the keys swapped.
    const Result ab = cmp(pIxd, c.a, c.b, false, false, nullptr, pOld, pOld);
    ASSERT_EQ(c.rc, ab.rc);
    if (c.rc == TK_OK) {
      // Checked for successful rows only; the 0 in the failing row is a filler.
      EXPECT_EQ(c.iExpected, ab.iCmp);
      EXPECT_EQ(-c.iExpected, cmp(pIxd, c.b, c.a, false, false, nullptr, pOld, pOld).iCmp);
    }
  }
  // Each key has its own list.
  F_OldNodeList *pEmpty = f_new F_OldNodeList;
  // Node 11 is found in the first list, but node 12 is looked up in the empty second one. Its
  // present value would then be needed, and that cannot be read without a handle.
  EXPECT_EQ(TK_ERR_UNSUPPORTED, cmp(pIxd, k11, k12, false, false, nullptr, pOld, pEmpty).rc);
  // One node, its saved value on one side and its present one on the
  // other: not equal unread (the read is refused here without a handle).
  EXPECT_EQ(TK_ERR_UNSUPPORTED, cmp(pIxd, k11, k11, false, false, nullptr, pOld, pEmpty).rc);
  // Neither side has a saved value for the node: equal unread.
  const Result bothPresent = cmp(pIxd, k14, k14, false, false, nullptr, pOld, pEmpty);
  EXPECT_EQ(TK_OK, bothPresent.rc);
  EXPECT_EQ(0, bothPresent.iCmp);

  // A search key made from a vector: node id 0 takes the vector's value.
  F_DataVector search;
  ASSERT_EQ(TK_OK, search.setUTF8(0, utf8("abcXYZ")));
  ASSERT_EQ(TK_OK, search.setBinary(1, "\x01\x02\x03\x07", 4));
  // No match flags are given, so the key carries no node ids and its cut components fall back to
  // the vector, which must be passed to the comparison as well.
  const Bytes sk = outKey(search, pIxd, 0, SEARCH_KEY_FLAG);
  // abcXYZ equals node 11's text; 01 02 03 07 lies between 09 and 05.
  EXPECT_EQ(1, cmp(pIxd, sk, k11, false, false, &search, pOld, pOld).iCmp);
  // The texts tie without regard to case, so the binary values decide: 07 against 05 is larger
  // and, descending, comes first.
  EXPECT_EQ(-1, cmp(pIxd, sk, k12, false, false, &search, pOld, pOld).iCmp);
  // The search key now stands second, which shows that the vector serves either side of a
  // comparison.
  EXPECT_EQ(-1, cmp(pIxd, k11, sk, false, false, &search, pOld, pOld).iCmp);
  // Without the vector the value cannot be had.
  EXPECT_EQ(TK_ERR_NOT_FOUND, cmp(pIxd, sk, k11, false, false, nullptr, pOld, pOld).rc);
  // With the caller flag the node id comes from the vector, not the tail.
  ASSERT_EQ(TK_OK, search.setID(0, 13));
  // The second component names node 11, the very node of the stored key, so it ties without a
  // value and leaves the decision to the first component.
  ASSERT_EQ(TK_OK, search.setID(1, 11));
  const Bytes skIds = outKey(search, pIxd, SEARCH_MATCH_IDS | SEARCH_MATCH_DOC_ID, SEARCH_KEY_FLAG);
  // The sign shows which value was used. Node 13's saved "abcaaa" sorts before node 11's "abcXYZ"
  // and gives -1. Had the vector's own values been taken, the texts would tie and 07 against 09,
  // descending, would give 1.
  EXPECT_EQ(-1, cmp(pIxd, skIds, k11, false, false, &search, pOld, pOld).iCmp);
  // Two components that both take node id 0 from the vector are the same
  // node: equal without reading a value (the other key's values differ).
  F_DataVector plain;
  ASSERT_EQ(TK_OK, plain.setUTF8(0, utf8("abcQQQ")));
  ASSERT_EQ(TK_OK, plain.setBinary(1, "\x01\x02\x03\x07", 4));
  F_DataVector other;
  ASSERT_EQ(TK_OK, other.setUTF8(0, utf8("abcRRR")));
  ASSERT_EQ(TK_OK, other.setBinary(1, "\x01\x02\x03\x01", 4));
  // Only the first of the two keys carries the caller flag, and neither has ids, so this also
  // covers a flagged component against an unflagged one.
  const Result same = cmp(pIxd, outKey(plain, pIxd, 0, SEARCH_KEY_FLAG), outKey(other, pIxd, 0, 0),
                          false, false, &plain);
  EXPECT_EQ(TK_OK, same.rc);
  EXPECT_EQ(0, same.iCmp);

  // A value of fewer than two bytes counts as empty.
  ASSERT_EQ(TK_OK, pOld->saveValue(ELEMENT_NODE, AMBX_DATA_COLLECTION, 21, 5, "\x00", 1));
  ASSERT_EQ(TK_OK, pOld->saveValue(ELEMENT_NODE, AMBX_DATA_COLLECTION, 22, 5, "", 0));
  // Both nodes get the same binary value, so the second component ties and the result depends on
  // how the two short texts are treated.
  ASSERT_EQ(TK_OK, pOld->saveValue(ELEMENT_NODE, AMBX_DATA_COLLECTION, 21, 6, "\x01", 1));
  ASSERT_EQ(TK_OK, pOld->saveValue(ELEMENT_NODE, AMBX_DATA_COLLECTION, 22, 6, "\x01", 1));
  const Result r = cmp(pIxd, stored(21), stored(22), false, false, nullptr, pOld, pOld);
  EXPECT_EQ(TK_OK, r.rc);
  EXPECT_EQ(0, r.iCmp);

  // Cut-short components of another type cannot be compared.
  IXD *pNum = index({{-1, 5, ICD_ON_VALUE | NUMBER_DATA_TYPE, 1, 0}});
  // Made by hand because the cut mark is set on a number component. The tails name nodes 1 and 2
  // of document 1; with the same node on both sides the keys could be equal without a value being
  // needed, and the type would not matter.
  const Bytes n1 = cat({comp(2 | TRUNCATED_FLAG, {0xC8, 1}), bytes({1, 1})});
  const Bytes n2 = cat({comp(2 | TRUNCATED_FLAG, {0xC8, 1}), bytes({1, 2})});
  EXPECT_EQ(TK_ERR_DATA_ERROR, cmp(pNum, n1, n2).rc);
  pEmpty->Release();
  pOld->Release();
}

// Node ids from the id tail, bounded by the key.
TEST_F(IxKeyCompare, NodeIdsFromTails) {
  // The first two components are key parts. The third has no place among the key's components, yet
  // it has a node id in the tail, after those of the key components.
  IXD *pIxd = index({{-1, 5, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0},
                     {-1, 6, ICD_ON_VALUE | BINARY_DATA_TYPE, 2, 0},
                     {-1, 7, TEXT_DATA_TYPE, 0, 1}});
  // With their words these take 3 and 4 bytes. In the full tail 05 0A 81 00 1E the document is 5
  // and the node ids are 10, 256 and 30: the lead byte 81 announces one more byte and contributes
  // its low bits, so 81 00 is 0x100.
  const Bytes c0 = comp(1, {'A'});
  const Bytes c1 = comp(2, {1, 2});
  struct Case {
    const char *pszName;
    Bytes key;
    TKUINT uiComponent;
    RCODE rc;
    TKUINT64 ui64Id;
  } cases[] = {
      {"first component", cat({c0, c1, bytes({5, 10, 0x81, 0x00, 30})}), 0, TK_OK, 10},
      {"second component", cat({c0, c1, bytes({5, 10, 0x81, 0x00, 30})}), 1, TK_OK, 256},
      {"no tail", cat({c0, c1}), 1, TK_OK, 0},
      {"a 0xFF tail", cat({c0, c1, bytes({0xFF})}), 0, TK_OK, 0},
      {"the key ends before the id", cat({c0, c1, bytes({5, 10})}), 1, TK_OK, 0},
      {"a document id only", cat({c0, c1, bytes({5})}), 0, TK_OK, 0},
      {"a word cut", cat({c0, bytes({2})}), 0, TK_ERR_BTREE_ERROR, 0},
      {"a body past the end", cat({c0, comp(5, {1})}), 0, TK_ERR_BTREE_ERROR, 0},
      {"a cut document id", cat({c0, c1, bytes({0x81})}), 0, TK_ERR_BTREE_ERROR, 0},
      {"a cut node id", cat({c0, c1, bytes({5, 10, 0x81})}), 1, TK_ERR_BTREE_ERROR, 0},
      {"markers have no bytes", cat({comp(KEY_HIGH_MARKER), c1, bytes({5, 10, 11})}), 0, TK_OK, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    // Exact-size copies so that reading past the key is seen.
    std::vector<TKBYTE> key(c.key);
    const TKBYTE *pucComponent = key.data();
    if (c.uiComponent == 1) {
      // Steps over the first component: a two-byte word plus the body length, so 2 + 1 = 3 for c0.
      // A marker's length bits do not stand for bytes, so this step would be wrong after one; the
      // marker row asks for component 0 and does not get here.
      pucComponent += 2 + (ambGetKeyWord(key.data()) & KEY_COMPONENT_LENGTH_MASK);
    }
    // No row expects 77, so a successful call that leaves the output untouched is noticed. That
    // matters for the rows that expect 0.
    TKUINT64 ui64Id = 77;
    // The tail lies behind the last key component, so the remaining components must be stepped
    // over even when the first one's id is wanted. This is why a damaged second component fails a
    // request for component 0. A tail that ends cleanly before an id gives 0, while one that ends
    // inside a number is an error.
    EXPECT_EQ(c.rc,
              ixKeyGetNodeId(pIxd, pucComponent, key.data() + key.size(), c.uiComponent, &ui64Id));
    if (c.rc == TK_OK) {
      EXPECT_EQ(c.ui64Id, ui64Id);
    }
  }
}

// The comparer object and the old-value list.
TEST_F(IxKeyCompare, ComparerAndOldValueList) {
  F_OldNodeList *pList = f_new F_OldNodeList;
  ASSERT_NE(nullptr, pList);
  // Entries are kept sorted by type, collection, node id and name; a node
  // saved twice keeps its first value.
  struct Entry {
    TKUINT uiType;
    TKUINT uiCollection;
    TKUINT64 ui64Node;
    TKUINT uiName;
  };
  std::vector<Entry> entries;
  // The fixed seed gives the same entries on every run.
  std::mt19937 rng(5);
  for (int i = 0; i < 50; i++) {
    // There are 2 * 3 * 10 * 4 = 240 possible identities for 50 draws, so the same one can come up
    // more than once.
    entries.push_back({static_cast<TKUINT>(rng() % 2 ? ATTRIBUTE_NODE : ELEMENT_NODE), rng() % 3,
                       rng() % 10, static_cast<TKUINT>(rng() % 4)});
  }
  for (const Entry &e : entries) {
    // The value spells out the entry's identity, so a lookup that lands on a neighbouring entry
    // returns a visibly wrong string. A repeated identity yields the same text, which keeps the
    // expectation valid whichever draw came first.
    const std::string value = std::to_string(e.uiType) + "/" + std::to_string(e.uiCollection) +
                              "/" + std::to_string(e.ui64Node) + "/" + std::to_string(e.uiName);
    ASSERT_EQ(TK_OK, pList->saveValue(e.uiType, e.uiCollection, e.ui64Node, e.uiName, value.data(),
                                      static_cast<TKUINT>(value.size())));
    // The second save reports success although the stored value must stay as it was; the lookups
    // below would find "other" if it had been replaced.
    ASSERT_EQ(TK_OK, pList->saveValue(e.uiType, e.uiCollection, e.ui64Node, e.uiName, "other", 5));
  }
  // Rebuilds the expected order independently of the list. The tuple order has to match the list's
  // sort order, because positions are compared below.
  std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
    return std::tie(a.uiType, a.uiCollection, a.ui64Node, a.uiName) <
           std::tie(b.uiType, b.uiCollection, b.ui64Node, b.uiName);
  });
  // std::unique drops equal neighbours only, so it relies on the sort just above.
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const Entry &a, const Entry &b) {
                              return a.uiType == b.uiType && a.uiCollection == b.uiCollection &&
                                     a.ui64Node == b.ui64Node && a.uiName == b.uiName;
                            }),
                entries.end());
  EXPECT_EQ(entries.size(), pList->getNodeCount());
  for (size_t ui = 0; ui < entries.size(); ui++) {
    const Entry &e = entries[ui];
    const void *pv = nullptr;
    TKUINT uiLen = 0;
    TKUINT uiPos = 99;
    ASSERT_TRUE(
        pList->findNodeInList(e.uiType, e.uiCollection, e.ui64Node, e.uiName, &pv, &uiLen, &uiPos));
    // Entries were saved in random order, so a matching position shows that each insertion went to
    // its sorted place.
    EXPECT_EQ(ui, uiPos);
    EXPECT_EQ(std::to_string(e.uiType) + "/" + std::to_string(e.uiCollection) + "/" +
                  std::to_string(e.ui64Node) + "/" + std::to_string(e.uiName),
              std::string(static_cast<const char *>(pv), uiLen));
  }
  TKUINT uiPos = 99;
  // Collections are drawn from 0 to 2, so collection 9 is certain to be absent. The position is
  // still set on a miss and must lie within the list or just past its end.
  EXPECT_FALSE(pList->findNodeInList(ELEMENT_NODE, 9, 0, 0, nullptr, nullptr, &uiPos));
  EXPECT_LE(uiPos, entries.size());
  pList->resetList();
  EXPECT_EQ(0u, pList->getNodeCount());
  // Looks for an entry that was found before the reset, and passes null for all three outputs,
  // which callers may do when they want just the answer.
  EXPECT_FALSE(pList->findNodeInList(entries[0].uiType, entries[0].uiCollection,
                                     entries[0].ui64Node, entries[0].uiName, nullptr, nullptr,
                                     nullptr));

  // The comparer holds one reference on its list and passes its fields on.
  IXD *pIxd = index({{-1, 5, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0}});
  {
    ::IXKeyCompare compare(nullptr, pIxd);
    compare.setOldNodeList(pList);
    // One reference is the test's own and the other is the comparer's.
    EXPECT_EQ(2, pList->getRefCount());
    const Bytes a = cat({comp(1, {'A'}), bytes({5, 1})});
    const Bytes b = cat({comp(1, {'A'}), bytes({5, 2})});
    TKINT iCmp = 9;
    ASSERT_EQ(TK_OK, compare.compare(a.data(), static_cast<TKUINT>(a.size()), b.data(),
                                     static_cast<TKUINT>(b.size()), &iCmp));
    // The keys differ in their node id alone, which a new comparer does not look at; the next call
    // repeats the comparison with node ids switched on.
    EXPECT_EQ(0, iCmp);
    compare.setCompareNodeIds(true);
    ASSERT_EQ(TK_OK, compare.compare(a.data(), static_cast<TKUINT>(a.size()), b.data(),
                                     static_cast<TKUINT>(b.size()), &iCmp));
    EXPECT_EQ(-1, iCmp);
    // One byte cannot hold the two-byte word of a component, so the comparer must pass the error
    // up instead of giving an order.
    const Bytes damaged = bytes({1});
    EXPECT_EQ(TK_ERR_BTREE_ERROR,
              compare.compare(damaged.data(), 1, b.data(), static_cast<TKUINT>(b.size()), &iCmp));
    // Replacing the list with null gives up the comparer's reference at once.
    compare.setOldNodeList(nullptr);
    EXPECT_EQ(1, pList->getRefCount());
    // Set again so that the comparer still holds the list when the block ends; the count of 1
    // after the block then shows that its destructor released it.
    compare.setOldNodeList(pList);
  }
  EXPECT_EQ(1, pList->getRefCount());
  pList->Release();

  // The seam's comparer of index trees orders by document and node ids. The
  // key order is the index layer's part of the handle: a handle on no
  // database reaches it.
  F_Db handle(nullptr);
  IF_ResultSetCompare *pCompare = nullptr;
  ASSERT_EQ(TK_OK,
            ambGetUpperLayers()->lfileDirectory()->allocKeyCompare(&handle, pIxd, &pCompare));
  ASSERT_NE(nullptr, pCompare);
  // The caller owns this one reference and gives it up with the Release at the end.
  EXPECT_EQ(1, pCompare->getRefCount());
  const Bytes a = cat({comp(1, {'A'}), bytes({5, 1})});
  const Bytes b = cat({comp(1, {'A'}), bytes({5, 2})});
  TKINT iCmp = 9;
  ASSERT_EQ(TK_OK, pCompare->compare(a.data(), static_cast<TKUINT>(a.size()), b.data(),
                                     static_cast<TKUINT>(b.size()), &iCmp));
  // The same pair of keys gave 0 with a new IXKeyCompare. Here node ids count without any setter
  // being called.
  EXPECT_EQ(-1, iCmp);
  pCompare->Release();
}

// Random valid keys without cut-short components: the order is
// antisymmetric and transitive on every triple of each sample, and a sort
// that checks every comparison against its reverse sees no inconsistency.
TEST_F(IxKeyCompare, PropertyOrder) {
  const unsigned uiKeys = ixkey_test::caseCount(3000);
  std::mt19937 rng(ixkey_test::caseSeed("IxKeyCompare.PropertyOrder"));
  const unsigned kSample = 30;

  // Works in whole samples, so the key count is rounded up: 3000 keys make 100 rounds of 30, and
  // 3001 would make 101.
  for (unsigned uiRound = 0; uiRound * kSample < uiKeys; uiRound++) {
    // An index of 1-3 key components with random directions.
    std::vector<CompDef> defs;
    const unsigned uiComps = 1 + rng() % 3;
    for (unsigned ui = 0; ui < uiComps; ui++) {
      TKUINT uiFlags = ICD_ON_VALUE | (rng() % 2 ? TEXT_DATA_TYPE : BINARY_DATA_TYPE);
      if (rng() % 2) {
        uiFlags |= ICD_SORT_DESCENDING;
      }
      if (rng() % 2) {
        uiFlags |= ICD_SORT_MISSING_HIGH;
      }
      defs.push_back({-1, 10 + ui, uiFlags, ui + 1, 0});
    }
    IXD *pIxd = index(defs);
    ASSERT_NE(nullptr, pIxd);

    std::vector<Bytes> keys;
    for (unsigned uiKey = 0; uiKey < kSample; uiKey++) {
      Bytes key;
      // Now and then a key ends early.
      const unsigned uiHave = rng() % 8 ? uiComps : rng() % (uiComps + 1);
      // Seven keys in eight have all components. The rest draw a count from 0 to uiComps, so a
      // completely empty key is possible, and a key drawn as short may still turn out whole.
      for (unsigned ui = 0; ui < uiHave; ui++) {
        TKUINT uiWord;
        Bytes body;
        // Values 0 to 2 give a missing component and the two markers, none of which has a body;
        // the other five give an ordinary value.
        const unsigned uiKind = rng() % 8;
        if (uiKind == 0) {
          uiWord = 0;
        } else if (uiKind == 1) {
          uiWord = KEY_LOW_MARKER;
        } else if (uiKind == 2) {
          uiWord = KEY_HIGH_MARKER;
        } else {
          const unsigned uiLen = 1 + rng() % 3;
          for (unsigned uiB = 0; uiB < uiLen; uiB++) {
            // Bodies of one to three bytes over three letters allow 3 + 9 + 27 = 39 values. So few
            // make equal components and common prefixes frequent, and those are what bring the
            // later rules of the order into play.
            body.push_back(static_cast<TKBYTE>(0x41 + rng() % 3));
          }
          uiWord = uiLen;
        }
        // A bound bit may land on any kind of component, missing ones and markers included; four
        // draws in six leave it off.
        const unsigned uiBound = rng() % 6;
        if (uiBound == 0) {
          uiWord |= EXCLUSIVE_GT_FLAG;
        } else if (uiBound == 1) {
          uiWord |= EXCLUSIVE_LT_FLAG;
        }
        // Markers have nonzero length bits and can get the flag too; a missing component keeps its
        // plain zero word. The cut mark is never set in this test, because the comparison would
        // then need full values and there is no handle, vector or list to supply them.
        if (rng() % 4 == 0 && (uiWord & KEY_COMPONENT_LENGTH_MASK)) {
          uiWord |= SEARCH_KEY_FLAG;
        }
        key.push_back(static_cast<TKBYTE>(uiWord));
        key.push_back(static_cast<TKBYTE>(uiWord >> 8));
        key.insert(key.end(), body.begin(), body.end());
      }
      // A tail: none, the search marker, or a document id and node ids.
      if (uiHave == uiComps) {
        // Ids come directly after the last component, so a tail is added to complete keys alone.
        // After a shortened key the same bytes would be read as the next component.
        const unsigned uiTail = rng() % 5;
        if (uiTail == 1) {
          key.push_back(0xFF);
        } else if (uiTail > 1) {
          // Room for four numbers of up to nine bytes: the document id and one node id for each of
          // at most three components.
          TKBYTE uc[9 * 4];
          TKBYTE *puc = uc;
          f_encodeSEN(rng() % 4, &puc, static_cast<TKUINT>(0));
          for (unsigned ui = 0; ui < uiComps; ui++) {
            // Two in three ids lie between 0 and 4, so that ties are common; the others span 32
            // bits and exercise the longer encodings.
            f_encodeSEN(rng() % 3 ? rng() % 5 : rng(), &puc, static_cast<TKUINT>(0));
          }
          key.insert(key.end(), uc, puc);
        }
      }
      keys.push_back(key);
    }

    // Three settings in turn: no ids, document ids only, then document and node ids together. The
    // same keys are used for all three.
    for (int iFlags = 0; iFlags < 3; iFlags++) {
      const bool bDocIds = iFlags >= 1;
      const bool bNodeIds = iFlags == 2;
      // Holding all 900 results lets the 27,000 triples below be checked without comparing again.
      std::vector<std::vector<TKINT>> m(kSample, std::vector<TKINT>(kSample));
      for (unsigned i = 0; i < kSample; i++) {
        for (unsigned j = 0; j < kSample; j++) {
          const Result r = cmp(pIxd, keys[i], keys[j], bDocIds, bNodeIds);
          ASSERT_EQ(TK_OK, r.rc);
          // The negation and sign checks below work on the plain values, so the result has to be
          // exactly -1, 0 or 1.
          ASSERT_TRUE(r.iCmp >= -1 && r.iCmp <= 1);
          m[i][j] = r.iCmp;
        }
      }
      for (unsigned i = 0; i < kSample; i++) {
        ASSERT_EQ(0, m[i][i]) << hex(keys[i]);
        for (unsigned j = 0; j < kSample; j++) {
          ASSERT_EQ(m[i][j], -m[j][i]) << hex(keys[i]) << " / " << hex(keys[j]);
          for (unsigned k = 0; k < kSample; k++) {
            // Ties are included on purpose: if i is not after j and j is not after k, then i must
            // not be after k. Two ties in a row must give a tie, or equal keys would not form
            // groups.
            if (m[i][j] <= 0 && m[j][k] <= 0) {
              ASSERT_LE(m[i][k], 0) << hex(keys[i]) << " / " << hex(keys[j]) << " / "
                                    << hex(keys[k]) << " flags " << iFlags;
              if (m[i][j] == 0 && m[j][k] == 0) {
                ASSERT_EQ(0, m[i][k]);
              }
            }
          }
        }
      }
      std::vector<Bytes> sorted = keys;
      // An ASSERT cannot be used in the comparison lambda, because it returns a value, so failures
      // are collected here and checked after the sort.
      bool bConsistent = true;
      // std::sort needs a consistent order, and with a broken one its behaviour is undefined. The
      // matrix checks must therefore stay before it: they end the test first if the sample
      // violates the order.
      std::sort(sorted.begin(), sorted.end(), [&](const Bytes &a, const Bytes &b) {
        const Result ab = cmp(pIxd, a, b, bDocIds, bNodeIds);
        const Result ba = cmp(pIxd, b, a, bDocIds, bNodeIds);
        if (ab.rc || ba.rc || ab.iCmp != -ba.iCmp) {
          bConsistent = false;
        }
        // Strictly less: answering true for equal keys would break what std::sort requires of its
        // comparison.
        return ab.iCmp < 0;
      });
      ASSERT_TRUE(bConsistent);
      for (size_t ui = 1; ui < sorted.size(); ui++) {
        // Neighbours may be equal, as samples can hold the same key twice or keys that tie under
        // the current flags.
        ASSERT_LE(cmp(pIxd, sorted[ui - 1], sorted[ui], bDocIds, bNodeIds).iCmp, 0);
      }
    }
  }
}

} // namespace
