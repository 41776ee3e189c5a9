// The key reference table: thinning against applying every reference in
// order (random streams), the runs that cancel, growth, the flush
// thresholds at their exact byte and entry counts, the key collector, and
// what a failed apply leaves behind.
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/query/dbcheck.h"
#include "ambrox/query/ixkey.h"
#include "ambrox/query/kref.h"
#include "ambrox/storage/rfl.h"
#include "support/ixkey_support.h"

using ixkey_test::Bytes;
using ixkey_test::CompDef;
using ixkey_test::hex;
using ixkey_test::IndexDb;
using ixkey_test::utf8;

namespace {

using Entries = std::vector<std::pair<Bytes, Bytes>>;

// Key 1 a text element, data 1 a text attribute.
const std::vector<CompDef> kDefs = {{-1, 40, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0},
                                    {-1, 41, TEXT_DATA_TYPE | ICD_ATTRIBUTE, 0, 1}};

// A key and a data part of the test index as key generation writes them.
struct KeyData {
  // The key part ends in the document and node ids, so two entries with the same value but other
  // ids are different keys. The data part plays no role in which references form a run.
  Bytes key;
  Bytes data;
};

// Sets both components of the entry: component 0 is the element with ui64Node, component 1 the
// attribute with the next id. The checks are EXPECT because the function returns a value, and
// ASSERT needs a void function; after a failure it goes on and returns whatever was built.
KeyData makeKey(IXD *pIxd, const std::string &value, TKUINT64 ui64Doc, TKUINT64 ui64Node,
                const std::string &data) {
  F_DataVector v;
  EXPECT_EQ(TK_OK, v.setUTF8(0, utf8(value.c_str())));
  EXPECT_EQ(TK_OK, v.setID(0, ui64Node));
  // Empty data leaves the value of component 1 unset, while its node id below is set all the same.
  // The random stream test uses this as one of its four data choices.
  if (!data.empty()) {
    EXPECT_EQ(TK_OK, v.setUTF8(1, utf8(data.c_str())));
  }
  EXPECT_EQ(TK_OK, v.setID(1, ui64Node + 1));
  v.setDocumentID(ui64Doc);
  KeyData kd;
  kd.key = ixkey_test::outKey(v, pIxd);
  kd.data.resize(4096);
  TKUINT uiLen = 0;
  EXPECT_EQ(TK_OK, v.outputData(pIxd, kd.data.data(), 4096, &uiLen));
  // outputData reports how much of the 4096 bytes it filled; without the cut the padding would
  // count as data in comparisons and in the byte totals.
  kd.data.resize(uiLen);
  return kd;
}

// Queues one reference as key generation does.
RCODE queue(F_Db *pDb, IXD *pIxd, bool bAdd, const Bytes &key, const Bytes &data) {
  pDb->m_pKeyGenIxd = pIxd;
  pDb->m_bKeyGenAdd = bAdd;
  // addToKrefTbl is given only lengths, so the key must already lie in the handle's key buffer and
  // the data pointer must be set. The key has to fit that buffer; nothing here checks it. The data
  // need only live through the call, since the entry holds its own bytes, as EntryLayout shows.
  memcpy(pDb->m_pucKrefKeyBuf, key.data(), key.size());
  pDb->m_pucKeyGenData = const_cast<TKBYTE *>(data.data());
  return pDb->addToKrefTbl(static_cast<TKUINT>(key.size()), static_cast<TKUINT>(data.size()));
}

// Collects applied references instead of the tree.
class CountingCollector : public F_KeyCollector {
public:
  // Returning TK_OK lets the apply go on as if the key had been stored. The entry is not kept,
  // only its sequence number.
  RCODE addKey(F_IndexDb *, IXD *pIxd, Kref_Entry *pKref) override {
    m_uiKeys++;
    m_uiLastIndex = pIxd->indexNum;
    m_seq.push_back(pKref->ui64SeqNum);
    return TK_OK;
  }
  TKUINT m_uiKeys = 0;
  TKUINT m_uiLastIndex = 0;
  std::vector<TKUINT64> m_seq;
};

// Each test starts with two empty indexes and a table that is set up. Tests queue references, then
// thin, flush or commit them, and look at the table fields of the handle or at the tree entries.
class KrefTable : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.setUp());
    ASSERT_EQ(TK_OK, m_db.addIndex(1, 0, kDefs, &m_pIxd1));
    // Both indexes share kDefs, so a key or data part built with m_pIxd1 can be queued for m_pIxd2
    // too.
    ASSERT_EQ(TK_OK, m_db.addIndex(2, 0, kDefs, &m_pIxd2));
    ASSERT_EQ(TK_OK, db()->krefCntrlCheck());
  }
  // The collectors are locals of the test bodies and are gone by now, so the handle's pointer to
  // one must be cleared before m_db is torn down. The check on db() covers a set-up that failed
  // early, since TearDown runs then as well.
  void TearDown() override {
    if (db()) {
      db()->m_pKeyColl = nullptr;
    }
  }
  F_Db *db() { return m_db.db(); }
  Entries entries(IXD *pIxd) {
    Entries out;
    EXPECT_EQ(TK_OK, m_db.treeEntries(pIxd, &out));
    return out;
  }
  // Sequence numbers in the present table order: the order of queuing before thinning, the sorted
  // order after it. They tell which references survived even when keys are equal.
  std::vector<TKUINT64> queuedSeq() {
    std::vector<TKUINT64> out;
    for (TKUINT ui = 0; ui < db()->m_uiKrefCount; ui++) {
      out.push_back(db()->m_pKrefTbl[ui]->ui64SeqNum);
    }
    return out;
  }

  IndexDb m_db;
  IXD *m_pIxd1 = nullptr;
  IXD *m_pIxd2 = nullptr;
};

// An entry is one block: a 28-byte header, the key, a zero byte, then the data. With a 10-byte key
// the zero is at offset 38 and the data starts at 39.
TEST_F(KrefTable, EntryLayout) {
  const KeyData kd = makeKey(m_pIxd1, "abc", 5, 10, "payload");
  ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, false, kd.key, kd.data));
  ASSERT_EQ(1u, db()->m_uiKrefCount);
  Kref_Entry *pKref = db()->m_pKrefTbl[0];
  EXPECT_EQ(1u, pKref->ui64DeleteFlag);
  EXPECT_EQ(1u, pKref->ui64SeqNum);
  EXPECT_EQ(kd.data.size(), pKref->ui64DataLen);
  EXPECT_EQ(1u, pKref->ui16IxNum);
  EXPECT_EQ(kd.key.size(), pKref->ui16KeyLen);
  const TKBYTE *puc = reinterpret_cast<const TKBYTE *>(pKref);
  EXPECT_EQ(hex(kd.key), hex(puc + 28, pKref->ui16KeyLen));
  EXPECT_EQ(0, puc[28 + kd.key.size()]);
  EXPECT_EQ(hex(kd.data), hex(puc + 29 + kd.key.size(), static_cast<TKUINT>(kd.data.size())));
  // The running total counts the 29 fixed bytes as well as key and data. fillTo relies on this sum
  // to hit a byte count exactly.
  EXPECT_EQ(29 + kd.key.size() + kd.data.size(), db()->m_uiTotalKrefBytes);
}

// Runs of equal references: which survive thinning, by sequence number.
TEST_F(KrefTable, RunsThatCancel) {
  // iKey and iData are picked separately, so a reference can carry data that was not built
  // together with its key.
  struct Ref {
    TKUINT uiIndex; // 1 or 2
    bool bAdd;
    int iKey;  // which key (value and ids)
    int iData; // which data part
  };
  struct Case {
    const char *pszName;
    std::vector<Ref> refs;
    std::vector<TKUINT64> kept; // sequence numbers in table order
  };
  // A run is the references of one index and key; its first and last one decide. Two deletes keep
  // the first, two adds the last. A delete and an add, in either order, cancel on equal data and
  // both stay on different data. In "delete add delete" the ends are deletes 1 and 3, so 1 stays
  // although their data differ. The last case has no run and shows the sort: index 1 alpha (3),
  // index 1 beta (2), then index 2 (1).
  const Case cases[] = {
      {"set and set back", {{1, 0, 0, 0}, {1, 1, 1, 0}, {1, 0, 1, 0}, {1, 1, 0, 0}}, {}},
      {"add then delete, same data", {{1, 1, 0, 0}, {1, 0, 0, 0}}, {}},
      {"delete then add, same data", {{1, 0, 0, 0}, {1, 1, 0, 0}}, {}},
      {"delete then add, other data", {{1, 0, 0, 0}, {1, 1, 0, 1}}, {1, 2}},
      {"add then delete, other data", {{1, 1, 0, 0}, {1, 0, 0, 1}}, {1, 2}},
      {"two deletes keep the first", {{1, 0, 0, 0}, {1, 0, 0, 1}}, {1}},
      {"two adds keep the last", {{1, 1, 0, 0}, {1, 1, 0, 1}}, {2}},
      {"middle of a run does not matter", {{1, 1, 0, 0}, {1, 0, 0, 0}, {1, 1, 0, 1}}, {3}},
      {"delete add delete", {{1, 0, 0, 1}, {1, 1, 0, 2}, {1, 0, 0, 2}}, {1}},
      {"other index is no run", {{1, 1, 0, 0}, {2, 0, 0, 0}}, {1, 2}},
      {"other ids are no run", {{1, 1, 0, 0}, {1, 0, 2, 0}}, {1, 2}},
      {"single entries stay, sorted", {{2, 1, 1, 0}, {1, 1, 1, 0}, {1, 0, 0, 0}}, {3, 2, 1}},
  };
  // Key 0 and 2: same value, other node ids; key 1: another value.
  const KeyData keys[3] = {makeKey(m_pIxd1, "alpha", 3, 30, "d"),
                           makeKey(m_pIxd1, "beta", 3, 30, "d"),
                           makeKey(m_pIxd1, "alpha", 3, 40, "d")};
  // Only the data parts are used here; the key made from "x" is dropped.
  const Bytes datas[3] = {makeKey(m_pIxd1, "x", 1, 1, "one").data,
                          makeKey(m_pIxd1, "x", 1, 1, "two").data,
                          makeKey(m_pIxd1, "x", 1, 1, "three").data};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    for (const Ref &r : c.refs) {
      ASSERT_EQ(TK_OK, queue(db(), r.uiIndex == 1 ? m_pIxd1 : m_pIxd2, r.bAdd, keys[r.iKey].key,
                             datas[r.iData]));
    }
    // Sorts and thins the table but applies nothing, so the survivors can be read from it
    // afterwards.
    ASSERT_EQ(TK_OK, db()->processDupKeys(nullptr));
    EXPECT_EQ(c.kept, queuedSeq());
    // Start the next case empty (nothing applied).
    db()->krefCntrlFree();
    // Setting up again also restarts the sequence numbers at 1, which the kept lists of all cases
    // count on.
    ASSERT_EQ(TK_OK, db()->krefCntrlCheck());
  }
  // Once the table was applied inside a node update, a delete may name a
  // key already gone: a delete and an add are both applied until the table
  // is applied again; an add and a delete still cancel.
  db()->m_bKrefKeepPairs = true;
  // References 1 and 2 carry equal data and would cancel without the flag, as in "delete then add,
  // same data". References 3 and 4 are the add and delete of the other key, which drop out.
  ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, false, keys[0].key, datas[0]));
  ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, true, keys[0].key, datas[0]));
  ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, true, keys[1].key, datas[0]));
  ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, false, keys[1].key, datas[0]));
  ASSERT_EQ(TK_OK, db()->processDupKeys(nullptr));
  EXPECT_EQ((std::vector<TKUINT64>{1, 2}), queuedSeq());
  // The table is thinned already, so it is applied as it stands. The delete finds no key in the
  // tree and is passed over, the add goes in, which leaves one entry.
  ASSERT_EQ(TK_OK, db()->keysCommit(false, false));
  EXPECT_FALSE(db()->m_bKrefKeepPairs);
  EXPECT_EQ(1u, entries(m_pIxd1).size());
}

TEST_F(KrefTable, ThinningMatchesApplyingInOrder) {
  const unsigned uiSeed = ixkey_test::caseSeed("KrefTable.ThinningMatchesApplyingInOrder");
  const unsigned uiRounds = ixkey_test::caseCount(25);
  std::mt19937 rng(uiSeed);
  const char *values[] = {"apple", "pear", "plum", "fig"};
  const char *datas[] = {"", "a", "bb", "a much longer data value"};
  struct Slot {
    KeyData kd[4]; // by data choice
  };
  // 4 values x 2 documents x 2 nodes.
  std::vector<Slot> slots;
  for (int iValue = 0; iValue < 4; iValue++) {
    for (TKUINT64 ui64Doc = 1; ui64Doc <= 2; ui64Doc++) {
      for (TKUINT64 ui64Node = 10; ui64Node <= 20; ui64Node += 10) {
        Slot slot;
        for (int iData = 0; iData < 4; iData++) {
          slot.kd[iData] = makeKey(m_pIxd1, values[iValue], ui64Doc, ui64Node, datas[iData]);
        }
        slots.push_back(slot);
      }
    }
  }
  // Survives from round to round, as do both trees, so later rounds work on what earlier ones
  // left. An add is made only for an absent slot and a delete only with the data now present, so
  // the stream is always one that can be applied in order.
  std::map<size_t, int> model; // slot -> data choice present in the trees
  for (unsigned uiRound = 0; uiRound < uiRounds; uiRound++) {
    // With the seed in the trace a failing stream can be run again.
    SCOPED_TRACE("seed " + std::to_string(uiSeed) + " round " + std::to_string(uiRound));
    struct Ref {
      bool bAdd;
      size_t slot;
      int iData;
    };
    std::vector<Ref> refs;
    const int iSteps = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < iSteps; i++) {
      const size_t slot = rng() % slots.size();
      auto it = model.find(slot);
      if (it == model.end()) {
        const int iData = static_cast<int>(rng() % 4);
        refs.push_back({true, slot, iData});
        model[slot] = iData;
      } else if (rng() % 2) {
        refs.push_back({false, slot, it->second});
        model.erase(it);
      } else {
        // A value change that keeps the key: delete, then add other data.
        const int iData = static_cast<int>(rng() % 4);
        // The new choice may equal the old one; then the pair has equal data and is one that
        // thinning can cancel. One step adds two references here, so 40 steps can give up to 80.
        refs.push_back({false, slot, it->second});
        refs.push_back({true, slot, iData});
        it->second = iData;
      }
    }
    // Thinned and sorted into index 1, every reference in order into 2.
    for (const Ref &r : refs) {
      const KeyData &kd = slots[r.slot].kd[r.iData];
      ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, r.bAdd, kd.key, kd.data));
    }
    // The second argument asks for thinning; the commit for index 2 below passes false. The first
    // is false in both, so the table stays set up for the next stream.
    ASSERT_EQ(TK_OK, db()->keysCommit(false, true));
    for (const Ref &r : refs) {
      const KeyData &kd = slots[r.slot].kd[r.iData];
      ASSERT_EQ(TK_OK, queue(db(), m_pIxd2, r.bAdd, kd.key, kd.data));
    }
    ASSERT_EQ(TK_OK, db()->keysCommit(false, false));
    const Entries e1 = entries(m_pIxd1);
    const Entries e2 = entries(m_pIxd2);
    ASSERT_EQ(e2.size(), e1.size());
    for (size_t i = 0; i < e1.size(); i++) {
      EXPECT_EQ(hex(e2[i].first), hex(e1[i].first)) << i;
      EXPECT_EQ(hex(e2[i].second), hex(e1[i].second)) << i;
    }
    // Both trees could agree and still be wrong together; the model is the independent check on
    // how many entries there should be.
    ASSERT_EQ(model.size(), e1.size());
  }
}

TEST_F(KrefTable, TableGrowthAndRelease) {
  const KeyData kd = makeKey(m_pIxd1, "k", 1, 1, "");
  Kref_Entry **ppFirstTbl = db()->m_pKrefTbl;
  EXPECT_EQ(4096u, db()->m_uiKrefTblSize);
  // Exactly fills the first table. Growth comes only with the entry that no longer fits, by 4096
  // slots each time: entry 4097 gives 8192, entry 8193 gives 12288.
  for (int i = 0; i < 4096; i++) {
    ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, false, kd.key, kd.data));
  }
  EXPECT_EQ(4096u, db()->m_uiKrefTblSize);
  ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, false, kd.key, kd.data));
  EXPECT_EQ(8192u, db()->m_uiKrefTblSize);
  while (db()->m_uiKrefCount < 8193) {
    ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, false, kd.key, kd.data));
  }
  EXPECT_EQ(12288u, db()->m_uiKrefTblSize);
  // The last entry still has its own number, so moving to a larger table kept the order.
  EXPECT_EQ(8193u, db()->m_pKrefTbl[8192]->ui64SeqNum);
  // A grown table is freed; the next set-up makes a first-size one.
  db()->krefCntrlFree();
  EXPECT_EQ(nullptr, db()->m_pKrefTbl);
  EXPECT_FALSE(db()->m_bKrefSetup);
  ASSERT_EQ(TK_OK, db()->krefCntrlCheck());
  EXPECT_EQ(4096u, db()->m_uiKrefTblSize);
  // A first-size table is kept across transactions.
  ppFirstTbl = db()->m_pKrefTbl;
  db()->krefCntrlFree();
  EXPECT_EQ(ppFirstTbl, db()->m_pKrefTbl);
  ASSERT_EQ(TK_OK, db()->krefCntrlCheck());
  EXPECT_EQ(ppFirstTbl, db()->m_pKrefTbl);
}

// Fills the table with deletes totalling exactly uiTotal bytes.
void fillTo(F_Db *pDb, IXD *pIxd, const Bytes &key, TKUINT uiTotal) {
  const TKUINT uiStep = 29 + static_cast<TKUINT>(key.size()) + 71;
  Bytes data(71, 0x5A);
  // Stopping while at least one full step is left keeps room for a last entry of fitting size.
  // With a 10-byte key a step is 110: for 1000 bytes, eight entries make 880, and the last one
  // takes 120, of which 81 are data.
  while (pDb->m_uiTotalKrefBytes + 2 * uiStep <= uiTotal) {
    ASSERT_EQ(TK_OK, queue(pDb, pIxd, false, key, data));
  }
  const TKUINT uiLast = uiTotal - pDb->m_uiTotalKrefBytes - 29 - static_cast<TKUINT>(key.size());
  Bytes last(uiLast, 0x5A);
  ASSERT_EQ(TK_OK, queue(pDb, pIxd, false, key, last));
  ASSERT_EQ(uiTotal, pDb->m_uiTotalKrefBytes);
}

TEST_F(KrefTable, FlushThresholds) {
  CountingCollector collector;
  db()->m_pKeyColl = &collector;
  const KeyData kd = makeKey(m_pIxd1, "k", 1, 1, "");

  struct Pass {
    const char *pszName;
    bool bUpdateTrans;
    TKUINT uiThreshold;
  };
  // The byte limits are 196358 and 24326. An entry from fillTo takes more than 100 bytes, so even
  // the larger limit is reached with fewer than 2000 entries, well below the count that forces a
  // flush by itself.
  const Pass passes[] = {{"update transaction, shared pool", true, 3 * 65536 - 250},
                         {"read transaction, own pool", false, 3 * 8192 - 250}};
  for (const Pass &p : passes) {
    SCOPED_TRACE(p.pszName);
    if (!p.bUpdateTrans) {
      // After the first pass the table is empty but still set up, on the shared pool. It is freed
      // before the transaction changes, so that the next check sets it up anew with the pool that
      // suits a read transaction.
      db()->krefCntrlFree();
      ASSERT_EQ(TK_OK, db()->transCommit());
      ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 0, 0));
      ASSERT_EQ(TK_OK, db()->krefCntrlCheck());
    }
    EXPECT_EQ(p.bUpdateTrans, db()->m_bReuseKrefPool);
    EXPECT_EQ(p.bUpdateTrans ? db()->m_pDatabase->m_pPool : &db()->m_krefPool, db()->m_pKrefPool);
    // One byte short: nothing happens.
    fillTo(db(), m_pIxd1, kd.key, p.uiThreshold - 1);
    const TKUINT uiCount = db()->m_uiKrefCount;
    ASSERT_EQ(TK_OK, db()->krefCntrlCheck());
    EXPECT_EQ(uiCount, db()->m_uiKrefCount);
    EXPECT_EQ(0u, collector.m_uiKeys);
    // Drops the queued entries without applying them; the collector still stands at 0 for the
    // exact case.
    db()->krefCntrlFree();
    ASSERT_EQ(TK_OK, db()->krefCntrlCheck());
    // Exactly the threshold: applied (the equal deletes thin to one).
    fillTo(db(), m_pIxd1, kd.key, p.uiThreshold);
    ASSERT_EQ(TK_OK, db()->krefCntrlCheck());
    EXPECT_EQ(0u, db()->m_uiKrefCount);
    EXPECT_EQ(0u, db()->m_uiTotalKrefBytes);
    EXPECT_TRUE(db()->m_bKrefSetup);
    EXPECT_EQ(1u, collector.m_uiKeys);
    EXPECT_EQ(1u, collector.m_uiLastIndex);
    // The collector serves both passes, and the next one expects 0 before its own flush.
    collector.m_uiKeys = 0;
  }
}

TEST_F(KrefTable, FlushOnEntryCountAndOldValues) {
  CountingCollector collector;
  db()->m_pKeyColl = &collector;
  const KeyData kd = makeKey(m_pIxd1, "k", 1, 1, "");
  // 3968 entries are still kept and the 3969th brings the flush. For the count to decide, the byte
  // limit of 196358 must not come first, so an entry may take at most 49 bytes, 20 of them key and
  // data.
  while (db()->m_uiKrefCount < 4096 - 128) {
    ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, false, kd.key, kd.data));
  }
  ASSERT_EQ(TK_OK, db()->krefCntrlCheck());
  EXPECT_EQ(4096u - 128, db()->m_uiKrefCount);
  ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, false, kd.key, kd.data));
  ASSERT_EQ(TK_OK, db()->krefCntrlCheck());
  EXPECT_EQ(0u, db()->m_uiKrefCount);
  EXPECT_EQ(1u, collector.m_uiKeys);

  // Any saved old value forces the flush, however small the table.
  ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, true, kd.key, kd.data));
  ASSERT_EQ(TK_OK, db()->krefCntrlCheck());
  EXPECT_EQ(1u, db()->m_uiKrefCount);
  // The handle holds the list from here on; the test does not delete it and only asks it for its
  // count at the end.
  F_OldNodeList *pList = f_new F_OldNodeList;
  ASSERT_NE(nullptr, pList);
  db()->m_pOldNodeList = pList;
  const TKUINT16 uzValue[] = {'v', 0};
  // The length is in bytes: two 16-bit units, the terminator included.
  ASSERT_EQ(TK_OK, pList->saveValue(ELEMENT_NODE, AMBX_DATA_COLLECTION, 7, 40, uzValue, 4));
  ASSERT_EQ(TK_OK, db()->krefCntrlCheck());
  EXPECT_EQ(0u, db()->m_uiKrefCount);
  EXPECT_EQ(2u, collector.m_uiKeys);
  // Freeing the table empties the list.
  db()->krefCntrlFree();
  EXPECT_EQ(0u, pList->getNodeCount());
}

TEST_F(KrefTable, FailedApplyMakesTransactionMustAbort) {
  const KeyData a = makeKey(m_pIxd1, "a", 1, 10, "x");
  const KeyData b = makeKey(m_pIxd1, "b", 1, 20, "x");
  const KeyData c = makeKey(m_pIxd1, "c", 1, 30, "x");
  // Puts b straight into the tree, past the reference table, so that the queued add of b meets a
  // key that is there.
  ASSERT_EQ(TK_OK, m_db.insertEntry(m_pIxd1, b.key, b.data));
  // The apply may change the disable count of the log; it has to be back at this value even when
  // the apply stops halfway.
  const TKUINT uiLogOff = db()->m_pDatabase->m_pRfl->getDisableCount();
  // a is inserted, b is present (the tree refuses it), c waits.
  ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, true, c.key, c.data));
  ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, true, a.key, a.data));
  ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, true, b.key, b.data));
  EXPECT_EQ(TK_ERR_NOT_UNIQUE, db()->keysCommit(false, true));
  EXPECT_EQ(TK_ERR_NOT_UNIQUE, db()->getAbortRC());
  EXPECT_EQ(uiLogOff, db()->m_pDatabase->m_pRfl->getDisableCount());
  const Entries after = entries(m_pIxd1);
  // The entries are b from the start and a from the apply. What went in before the failure is not
  // taken back, and all three references stay in the table.
  ASSERT_EQ(2u, after.size());
  EXPECT_EQ(3u, db()->m_uiKrefCount);
  // Every later call returns the same status and touches nothing.
  const KeyData d = makeKey(m_pIxd1, "d", 1, 40, "x");
  // Queuing still works after the failure; only applying is refused. That is why the count below
  // is 4 while the trees stay as they were.
  ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, true, d.key, d.data));
  EXPECT_EQ(TK_ERR_NOT_UNIQUE, db()->keysCommit(false, true));
  EXPECT_EQ(TK_ERR_NOT_UNIQUE, db()->keysCommit(true, true));
  EXPECT_EQ(after, entries(m_pIxd1));
  EXPECT_EQ(4u, db()->m_uiKrefCount);
  // A commit is turned down with its own code, not with the first error. Only the abort ends the
  // transaction, and it also releases the table.
  EXPECT_EQ(DB_ERR_ABORT_TRANS, db()->transCommit());
  EXPECT_EQ(TK_OK, db()->transAbort());
  EXPECT_FALSE(db()->m_bKrefSetup);
}

TEST_F(KrefTable, RemovingAMissingKeyIsNoError) {
  const KeyData a = makeKey(m_pIxd1, "a", 1, 10, "x");
  ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, false, a.key, a.data));
  // A delete of an absent key is skipped, unlike an add of a present one, which fails. The false
  // keeps the table set up, so the next reference can be queued right away.
  EXPECT_EQ(TK_OK, db()->keysCommit(false, true));
  EXPECT_TRUE(entries(m_pIxd1).empty());
  // Committing frees the table; a later commit of nothing is 0.
  ASSERT_EQ(TK_OK, queue(db(), m_pIxd1, true, a.key, a.data));
  EXPECT_EQ(TK_OK, db()->keysCommit(true, true));
  EXPECT_FALSE(db()->m_bKrefSetup);
  EXPECT_EQ(TK_OK, db()->keysCommit(true, true));
  EXPECT_EQ(1u, entries(m_pIxd1).size());
}

} // namespace
