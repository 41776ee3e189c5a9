// The B-tree result set: every operation forwarded to its own toolkit
// B-tree, from the first call on, with and without a comparator.
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "umbo/umbo.h"

namespace {

// Points into the string's own memory, so the result is valid only as long as the string. A
// temporary passed in a call lives until that call is over, which is enough for addEntry.
const TKBYTE *kp(const std::string &s) {
  return reinterpret_cast<const TKBYTE *>(s.data());
}
TKUINT len(const std::string &s) {
  return static_cast<TKUINT>(s.size());
}

// Byte order turned round. Two keys compare equal here exactly when they do in byte order, so both
// test parameters agree on what a duplicate is.
class ReverseCompare : public IF_ResultSetCompare {
public:
  RCODE compare(const void *pv1, TKUINT ui1, const void *pv2, TKUINT ui2, TKINT *piCmp) override {
    *piCmp = -btCompareBytes(pv1, ui1, pv2, ui2);
    return TK_OK;
  }
};

// Puts the model map in the same order as the set, so that walks can be compared entry by entry.
// Equal keys give false in either direction, as std::map requires.
struct KeyOrder {
  bool bReverse;
  bool operator()(const std::string &a, const std::string &b) const {
    TKINT iCmp = btCompareBytes(a.data(), a.size(), b.data(), b.size());
    return bReverse ? iCmp > 0 : iCmp < 0;
  }
};

// The parameter chooses between a set with the reverse comparator (true) and one without a
// comparator (false). Every TEST_P runs once for each.
class BTreeResultSetTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    ReverseCompare *pCmp = GetParam() ? new ReverseCompare : nullptr;
    ASSERT_EQ(TK_OK, AmbAllocBTreeResultSet(pCmp, &m_pSet));
    if (pCmp) {
      EXPECT_EQ(3, pCmp->getRefCount()); // ours, the set's and the tree's
      // Gives back the creator's reference; the set and its tree keep the comparator alive for as
      // long as they need it.
      pCmp->Release();
    }
    // Assigning a map also replaces its comparator, which is how the model gets the order of the
    // parameter in place of the initial byte order.
    m_model = std::map<std::string, std::string, KeyOrder>(KeyOrder{GetParam()});
  }
  void TearDown() override {
    if (m_pSet) {
      m_pSet->Release();
    }
  }

  // One step of a walk: the key and the value's first 64 bytes.
  RCODE step(RCODE (IF_BTreeResultSet::*pfn)(TKBYTE *, TKUINT, TKUINT *, TKBYTE *, TKUINT,
                                             TKUINT *),
             std::string *pKey, std::string *pValue) {
    // The key buffer takes the longest key, so a walk does not fail on a key. A value longer than
    // 64 bytes is cut to its start and still returns TK_OK.
    TKBYTE key[BT_MAX_KEY_SIZE];
    TKBYTE buf[64];
    TKUINT uiKeyLen = 0;
    TKUINT uiLen = 0;
    RCODE rc = (m_pSet->*pfn)(key, sizeof(key), &uiKeyLen, buf, sizeof(buf), &uiLen);
    // On TK_EOF, TK_BOF or another error the strings keep the entry of the step before.
    if (rc == TK_OK) {
      pKey->assign(reinterpret_cast<char *>(key), uiKeyLen);
      pValue->assign(reinterpret_cast<char *>(buf), uiLen);
    }
    return rc;
  }

  IF_BTreeResultSet *m_pSet = nullptr;
  std::map<std::string, std::string, KeyOrder> m_model{KeyOrder{false}};
};

TEST_P(BTreeResultSetTest, EveryOperationWorksOnANewSet) {
  std::string key;
  std::string value;
  TKBYTE buf[16];
  TKUINT uiLen = 0;
  // An empty set reports TK_ERR_EOF for getLast as well as for getFirst.
  EXPECT_EQ(TK_ERR_EOF, step(&IF_BTreeResultSet::getFirst, &key, &value));
  EXPECT_EQ(TK_ERR_EOF, step(&IF_BTreeResultSet::getLast, &key, &value));
  // findEntry takes a key pointer that is not const, so the key has to be in a buffer that may be
  // written.
  std::string k = "absent";
  EXPECT_EQ(TK_ERR_NOT_FOUND,
            m_pSet->findEntry(reinterpret_cast<TKBYTE *>(&k[0]), len(k), nullptr, buf, 16, &uiLen));
  EXPECT_EQ(TK_ERR_NOT_FOUND, m_pSet->deleteEntry(kp(k), len(k)));
  EXPECT_EQ(TK_ERR_NOT_FOUND, m_pSet->modifyEntry(kp(k), len(k), kp("v"), 1));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, m_pSet->addEntry(kp(""), 0, kp("v"), 1));
  EXPECT_EQ(TK_ERR_KEY_TOO_LARGE, m_pSet->addEntry(kp(std::string(1025, 'k')), 1025, kp("v"), 1));
  // The refused calls above must leave the set usable: this entry is then the first one, which
  // also shows that nothing of them was stored.
  ASSERT_EQ(TK_OK, m_pSet->addEntry(kp("only"), 4, kp("value"), 5));
  ASSERT_EQ(TK_OK, step(&IF_BTreeResultSet::getFirst, &key, &value));
  EXPECT_EQ("only", key);
  EXPECT_EQ("value", value);
}

// A few thousand entries against a map, then walks both ways.
TEST_P(BTreeResultSetTest, OperationsAgainstAModel) {
  // A fixed start value for a xorshift generator, so that a failure at step n comes back on the
  // next run. The state must not be 0, as xorshift would then stay at 0.
  TKUINT64 ui64 = 88172645463325252ull;
  auto rnd = [&ui64](TKUINT n) {
    ui64 ^= ui64 << 13;
    ui64 ^= ui64 >> 7;
    ui64 ^= ui64 << 17;
    return static_cast<TKUINT>(ui64 % n);
  };
  for (TKUINT n = 0; n < 6000; n++) {
    std::string key = "key" + std::to_string(rnd(3000));
    // Cuts or pads the key to 3 to 62 bytes: "key1234" becomes "key12" at length 5 and
    // "key1234ccc" at length 10 with 'c'. The cut keys collide often, so that adds, changes and
    // deletes meet existing entries.
    key.resize(3 + rnd(60), static_cast<char>('a' + rnd(26)));
    // Nine values in ten are shorter than 200 bytes; the tenth may reach 19999.
    std::string value(rnd(10) ? rnd(200) : rnd(20000), static_cast<char>('A' + rnd(26)));
    // Of ten values, 0 to 4 add, 5 and 6 modify, 7 and 8 delete and 9 finds. Adding more than is
    // deleted lets the set grow.
    TKUINT uiOp = rnd(10);
    if (uiOp < 5) {
      // A key that exists is kept with its old value.
      ASSERT_EQ(TK_OK, m_pSet->addEntry(kp(key), len(key), kp(value), len(value))) << n;
      // emplace leaves an existing key alone, which matches what addEntry does.
      m_model.emplace(key, value);
    } else if (uiOp < 7) {
      RCODE rc = m_pSet->modifyEntry(kp(key), len(key), kp(value), len(value));
      ASSERT_EQ(m_model.count(key) ? TK_OK : TK_ERR_NOT_FOUND, rc) << n;
      if (rc == TK_OK) {
        m_model[key] = value;
      }
    } else if (uiOp < 9) {
      ASSERT_EQ(m_model.count(key) ? TK_OK : TK_ERR_NOT_FOUND,
                m_pSet->deleteEntry(kp(key), len(key)))
          << n;
      m_model.erase(key);
    } else {
      std::vector<TKBYTE> buf(key.begin(), key.end());
      // Larger than the longest value of 19999 bytes, so findEntry returns each value whole.
      std::vector<TKBYTE> data(25000);
      TKUINT uiKeyLen = 0;
      TKUINT uiLen = 0;
      RCODE rc =
          m_pSet->findEntry(buf.data(), len(key), &uiKeyLen, data.data(), data.size(), &uiLen);
      auto it = m_model.find(key);
      ASSERT_EQ(it == m_model.end() ? TK_ERR_NOT_FOUND : TK_OK, rc) << n;
      if (rc == TK_OK) {
        EXPECT_EQ(len(key), uiKeyLen);
        EXPECT_EQ(it->second, std::string(reinterpret_cast<char *>(data.data()), uiLen));
        // Without a buffer only the length.
        uiLen = 0;
        ASSERT_EQ(TK_OK, m_pSet->findEntry(buf.data(), len(key), nullptr, nullptr, 0, &uiLen));
        EXPECT_EQ(it->second.size(), uiLen);
      }
    }
  }
  // Guards the walks below against passing on a set that is almost empty.
  ASSERT_GT(m_model.size(), 500u);
  std::string key;
  std::string value;
  auto it = m_model.begin();
  RCODE rc = step(&IF_BTreeResultSet::getFirst, &key, &value);
  while (rc == TK_OK) {
    // Checked before the iterator is used: the set may not have more entries than the model. The
    // comparison after the loop shows that it does not have fewer either.
    ASSERT_NE(m_model.end(), it);
    ASSERT_EQ(it->first, key);
    ASSERT_EQ(it->second.substr(0, 64), value);
    ++it;
    rc = step(&IF_BTreeResultSet::getNext, &key, &value);
  }
  EXPECT_EQ(TK_ERR_EOF, rc);
  EXPECT_EQ(m_model.end(), it);
  // From past the end, backwards.
  auto rit = m_model.rbegin();
  // The forward walk ended past the last entry, so the first getPrev returns the last entry and
  // not the one before it. Calling getLast first would skip this case.
  rc = step(&IF_BTreeResultSet::getPrev, &key, &value);
  while (rc == TK_OK) {
    ASSERT_NE(m_model.rend(), rit);
    ASSERT_EQ(rit->first, key);
    ++rit;
    rc = step(&IF_BTreeResultSet::getPrev, &key, &value);
  }
  EXPECT_EQ(TK_ERR_BOF, rc);
  EXPECT_EQ(m_model.rend(), rit);
  ASSERT_EQ(TK_OK, step(&IF_BTreeResultSet::getLast, &key, &value));
  EXPECT_EQ(m_model.rbegin()->first, key);
  // getFirst restarts at the first entry, also twice in a row.
  ASSERT_EQ(TK_OK, step(&IF_BTreeResultSet::getFirst, &key, &value));
  ASSERT_EQ(TK_OK, step(&IF_BTreeResultSet::getFirst, &key, &value));
  EXPECT_EQ(m_model.begin()->first, key);
}

// The rest of a long value after the first bytes, and values of length 0.
TEST_P(BTreeResultSetTest, CurrentValueAndEmptyValues) {
  std::string big(30000, 'b');
  for (TKUINT i = 0; i < big.size(); i++) {
    // Neighbouring bytes differ by 31, so a piece that is lost, repeated or misplaced shows up:
    // byte 0 is 0, while byte 1000, where a second full buffer starts, is 24 (31000 modulo 256).
    big[i] = static_cast<char>(i * 31);
  }
  ASSERT_EQ(TK_OK, m_pSet->addEntry(kp("big"), 3, kp(big), len(big)));
  // A null value pointer is accepted when the length is 0, just like a pointer to an empty string
  // in the next line.
  ASSERT_EQ(TK_OK, m_pSet->addEntry(kp("e1"), 2, nullptr, 0));
  ASSERT_EQ(TK_OK, m_pSet->addEntry(kp("e2"), 2, kp(""), 0));
  std::string k = "big";
  TKBYTE buf[1000];
  TKUINT uiLen = 0;
  // Must come before the getCurrent loop: it makes "big" the current entry and reads its first
  // bytes. A buffer smaller than the value is no error here.
  ASSERT_EQ(TK_OK,
            m_pSet->findEntry(reinterpret_cast<TKBYTE *>(&k[0]), 3, nullptr, buf, 1000, &uiLen));
  std::string got(reinterpret_cast<char *>(buf), uiLen);
  RCODE rc;
  // Each call goes on where the last read stopped and sets uiLen to the bytes it delivered;
  // TK_ERR_EOF comes once the whole value is read.
  while ((rc = m_pSet->getCurrent(kp(k), 3, buf, sizeof(buf), &uiLen)) == TK_OK) {
    got.append(reinterpret_cast<char *>(buf), uiLen);
  }
  EXPECT_EQ(TK_ERR_EOF, rc);
  EXPECT_EQ(big, got);
  // Empty values step like any other.
  std::string key;
  std::string value = "x";
  ASSERT_EQ(TK_OK, step(&IF_BTreeResultSet::getFirst, &key, &value));
  int iEmpty = 0;
  do {
    // Counted before stepping, so the first entry is included and the failing last step adds
    // nothing.
    iEmpty += value.empty();
  } while (step(&IF_BTreeResultSet::getNext, &key, &value) == TK_OK);
  EXPECT_EQ(2, iEmpty);
  // A key buffer too small.
  TKBYTE small[1];
  TKUINT uiKeyLen = 0;
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW,
            m_pSet->getLast(small, sizeof(small), &uiKeyLen, buf, sizeof(buf), &uiLen));
}

INSTANTIATE_TEST_SUITE_P(Order, BTreeResultSetTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           // The names end up in the test names, so a failure shows which order it
                           // belongs to.
                           return std::string(info.param ? "reverse" : "bytes");
                         });

// Every allocation the set makes fails once in turn: nothing half-made.
TEST(BTreeResultSetAllocTest, AllocationFailuresMakeNoSet) {
  IF_BTreeResultSet *pSet = nullptr;
  // A counting run as in the block manager's test: step 0 fails nothing, and the count becomes the
  // limit of the loop.
  f_allocFailureSet(0, false);
  ASSERT_EQ(TK_OK, AmbAllocBTreeResultSet(nullptr, &pSet));
  TKUINT64 ui64Steps = f_allocFailureCount();
  f_allocFailureClear();
  pSet->Release();
  for (TKUINT64 ui64Step = 1; ui64Step <= ui64Steps; ui64Step++) {
    // Cleared on each turn, so that the null check afterwards speaks about this call and not about
    // an earlier pointer.
    pSet = nullptr;
    f_allocFailureSet(ui64Step, false);
    RCODE rc = AmbAllocBTreeResultSet(nullptr, &pSet);
    f_allocFailureClear();
    EXPECT_EQ(TK_ERR_MEM, rc) << ui64Step;
    EXPECT_EQ(nullptr, pSet);
  }
}

} // namespace
