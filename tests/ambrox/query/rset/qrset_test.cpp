// Result sets of one thread: arrival order, the store's life and names,
// counts, positioning by ordinal and by key against a reference walk,
// deleted documents, and the document id of an entry.
#include "rset_support.h"

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/query/datavector.h"
#include "ambrox/storage/storagesystem.h"

#include <algorithm>
#include <cstdio>

using namespace rset_test;

namespace {

// Ordinals run from 0 to 29, so kDocs itself serves as the first ordinal beyond the end. Changing
// it also moves which values repeat and which of the tests' hand-picked positions exist.
constexpr int kDocs = 30;

// a100 = (i * 7) % 10 (repeated values), none for every ninth document.
std::vector<DocVals> standardDocs() {
  std::vector<DocVals> docs(kDocs);
  for (int i = 0; i < kDocs; i++) {
    // Documents 4, 13 and 22 get no value. The other 27 share the ten values 0 to 9, so each value
    // occurs two or three times and ties have to be settled by document id.
    if (i % 9 != 4) {
      docs[i].num1 = static_cast<TKUINT64>((i * 7) % 10);
    }
  }
  return docs;
}

// Builds a two-part definition: the root element with key number 0, which is only a context, and
// below it the attribute as key 1, ascending, with missing values sorted low. The fixture's
// m_sorted is computed for exactly this definition.
RCODE sortByNum1(IF_Query *pQuery) {
  void *pvCtx = nullptr;
  void *pvKey = nullptr;
  RCODE rc = pQuery->addSortKey(nullptr, false, true, ELM_DOC, 0, 0, 0, false, false, &pvCtx);
  // The second call needs the context pointer that the first one hands out, so it runs only after
  // a success.
  if (rc == TK_OK) {
    rc = pQuery->addSortKey(pvCtx, true, false, ATTR_NUM1, 0, 0, 1, false, false, &pvKey);
  }
  return rc;
}

class QueryResultSetDb : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.create());
    m_docs = standardDocs();
    ASSERT_EQ(TK_OK, m_db.addDocs(m_docs, &m_ids));
    // Sorted by a100 (missing first), then by id.
    std::vector<size_t> order(m_ids.size());
    for (size_t i = 0; i < order.size(); i++) {
      order[i] = i;
    }
    // A missing value becomes -1 in signed arithmetic, which puts it below the real value 0;
    // compared unsigned it would be the highest. With ids rising in insertion order, the result
    // starts with documents 4, 13, 22 (missing), then 0, 10, 20 (value 0).
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const TKINT64 va = m_docs[a].num1 ? static_cast<TKINT64>(*m_docs[a].num1) : -1;
      const TKINT64 vb = m_docs[b].num1 ? static_cast<TKINT64>(*m_docs[b].num1) : -1;
      return va != vb ? va < vb : m_ids[a] < m_ids[b];
    });
    // The two vectors are filled side by side: m_sortedVals[i] is the value of the document
    // m_sorted[i]. The reference search by key relies on that pairing.
    for (size_t i : order) {
      m_sorted.push_back(m_ids[i]);
      m_sortedVals.push_back(m_docs[i].num1 ? static_cast<TKINT64>(*m_docs[i].num1) : -1);
    }
  }
  // The seed is set through a static function and so outlives a single query. Resetting it here
  // keeps the test that sets it from steering the file names of later tests.
  void TearDown() override { F_Query::setResultSetNameSeedForTest(0); }
  F_Db *db() { return m_db.db(); }

  RsDb m_db;
  std::vector<DocVals> m_docs;
  std::vector<TKUINT64> m_ids;
  std::vector<TKUINT64> m_sorted;
  std::vector<TKINT64> m_sortedVals; // -1: missing
};

TEST_F(QueryResultSetDb, UnsortedStoreKeepsArrivalOrder) {
  QueryRef q;
  ASSERT_EQ(TK_OK, m_db.newQuery(&q));
  // Without sort keys, it is this call that makes the query keep a store. The walks below then
  // read entries in the order the documents were found.
  ASSERT_EQ(TK_OK, q.p->enablePositioning());
  ReadTrans trans(db());
  std::vector<TKUINT64> got;
  ASSERT_EQ(TK_OK, walkIds(q.p, db(), true, &got));
  EXPECT_EQ(m_ids, got);
  ASSERT_EQ(TK_OK, walkIds(q.p, db(), false, &got));
  // A backward walk must visit the same entries in opposite order, so it is reversed and held
  // against the same expected list.
  std::reverse(got.begin(), got.end());
  EXPECT_EQ(m_ids, got);
  ASSERT_NE(nullptr, q.q()->resultSet());
  EXPECT_FALSE(q.q()->resultSet()->isSorted());
  EXPECT_EQ(static_cast<TKUINT>(kDocs), q.q()->resultSet()->getCount());
}

// Adds nothing to the base fixture; it gives the positioning tests a suite name of their own, by
// which they can be selected.
class QueryPositionDb : public QueryResultSetDb {};

TEST_F(QueryPositionDb, ByOrdinal) {
  QueryRef q;
  ASSERT_EQ(TK_OK, m_db.newQuery(&q));
  ASSERT_EQ(TK_OK, sortByNum1(q.p));
  ASSERT_EQ(TK_OK, q.p->enablePositioning());
  ReadTrans trans(db());
  // The preset 9 shows that getPosition writes 0 even though it answers TK_ERR_BOF on a query that
  // has not been read yet.
  TKUINT uiPos = 9;
  EXPECT_EQ(TK_ERR_BOF, q.p->getPosition(db(), &uiPos));
  EXPECT_EQ(0u, uiPos);
  IF_DOMNode *pNode = nullptr;
  // Backwards, so that every move is a real repositioning.
  for (int i = kDocs - 1; i >= 0; i--) {
    SCOPED_TRACE("ordinal " + std::to_string(i));
    ASSERT_EQ(TK_OK, q.p->positionTo(db(), &pNode, 0, static_cast<TKUINT>(i)));
    EXPECT_EQ(m_sorted[i], docIdOf(db(), pNode));
    ASSERT_EQ(TK_OK, q.p->getPosition(db(), &uiPos));
    EXPECT_EQ(static_cast<TKUINT>(i), uiPos);
  }
  // Position 30 is one past the last entry. The failing call must also clear pNode, which still
  // held the node of the previous successful call.
  EXPECT_EQ(DB_ERR_Q_POSITION_BEYOND_END, q.p->positionTo(db(), &pNode, 0, kDocs));
  EXPECT_EQ(nullptr, pNode);
  // The walk goes on from a position.
  ASSERT_EQ(TK_OK, q.p->positionTo(db(), &pNode, 0, 10));
  // From ordinal 10 one step forward gives 11, and three steps back from there give 8. The reads
  // of the current document and of the position that follow must not move it.
  ASSERT_EQ(TK_OK, q.p->getNext(db(), &pNode, 0, 1, nullptr));
  EXPECT_EQ(m_sorted[11], docIdOf(db(), pNode));
  TKUINT uiSkipped = 0;
  ASSERT_EQ(TK_OK, q.p->getPrev(db(), &pNode, 0, 3, &uiSkipped));
  EXPECT_EQ(3u, uiSkipped);
  EXPECT_EQ(m_sorted[8], docIdOf(db(), pNode));
  ASSERT_EQ(TK_OK, q.p->getCurrent(db(), &pNode));
  EXPECT_EQ(m_sorted[8], docIdOf(db(), pNode));
  ASSERT_EQ(TK_OK, q.p->getPosition(db(), &uiPos));
  EXPECT_EQ(8u, uiPos);
  pNode->Release();
}

// Off an end a walk stays there; turning round starts at that end, as the
// query's own walks do.
TEST_F(QueryPositionDb, TurningAtTheEnds) {
  QueryRef q;
  ASSERT_EQ(TK_OK, m_db.newQuery(&q));
  ASSERT_EQ(TK_OK, sortByNum1(q.p));
  ReadTrans trans(db());
  IF_DOMNode *pNode = nullptr;
  ASSERT_EQ(TK_OK, q.p->positionTo(db(), &pNode, 0, kDocs - 1));
  // Asked twice, because the second call must neither wrap to the front nor hand out the last
  // entry again.
  EXPECT_EQ(TK_ERR_EOF, q.p->getNext(db(), &pNode, 0, 1, nullptr));
  EXPECT_EQ(TK_ERR_EOF, q.p->getNext(db(), &pNode, 0, 1, nullptr));
  EXPECT_EQ(DB_ERR_Q_NOT_POSITIONED, q.p->getCurrent(db(), &pNode));
  // Being past the end counts as a place of its own: one step back lands on the last entry,
  // ordinal 29, and not on 28.
  ASSERT_EQ(TK_OK, q.p->getPrev(db(), &pNode, 0, 1, nullptr));
  EXPECT_EQ(m_sorted[kDocs - 1], docIdOf(db(), pNode));
  ASSERT_EQ(TK_OK, q.p->positionTo(db(), &pNode, 0, 0));
  EXPECT_EQ(TK_ERR_BOF, q.p->getPrev(db(), &pNode, 0, 1, nullptr));
  EXPECT_EQ(TK_ERR_BOF, q.p->getPrev(db(), &pNode, 0, 1, nullptr));
  TKUINT uiPos = 0;
  // Having walked off the front reads the same as never having been positioned: both answer
  // TK_ERR_BOF.
  EXPECT_EQ(TK_ERR_BOF, q.p->getPosition(db(), &uiPos));
  ASSERT_EQ(TK_OK, q.p->getNext(db(), &pNode, 0, 1, nullptr));
  EXPECT_EQ(m_sorted[0], docIdOf(db(), pNode));
  pNode->Release();
}

// While a sorted store is incomplete, entries still arrive in front of any
// current one: there is no current document to give.
TEST_F(QueryPositionDb, CurrentOfAnIncompleteSortedStore) {
  QueryRef q;
  ASSERT_EQ(TK_OK, m_db.newQuery(&q));
  ASSERT_EQ(TK_OK, sortByNum1(q.p));
  ReadTrans trans(db());
  // All four outputs may be null; only the status matters here. With true as the third argument
  // the call does not build the store to its end.
  ASSERT_EQ(TK_OK, q.p->getCounts(db(), 0, true, nullptr, nullptr, nullptr, nullptr));
  // The third argument is the number of entries to reach and the second a time limit, 0 for none.
  // The build stops with 10 of the 30 documents read, which leaves the store incomplete.
  ASSERT_EQ(TK_OK, q.q()->buildResultSet(db(), 0, 10));
  IF_DOMNode *pNode = nullptr;
  EXPECT_EQ(DB_ERR_Q_NOT_POSITIONED, q.p->getCurrent(db(), &pNode));
  // Reading builds it all: then the current one is there.
  ASSERT_EQ(TK_OK, q.p->getFirst(db(), &pNode, 0));
  EXPECT_EQ(m_sorted[0], docIdOf(db(), pNode));
  ASSERT_EQ(TK_OK, q.p->getCurrent(db(), &pNode));
  EXPECT_EQ(m_sorted[0], docIdOf(db(), pNode));
  pNode->Release();
}

TEST_F(QueryResultSetDb, CountsPartialAndFull) {
  // Both kinds of store read and pass the same numbers of documents; they differ in how many
  // entries can be reached while the build is unfinished.
  for (bool bSorted : {false, true}) {
    SCOPED_TRACE(bSorted ? "sorted" : "unsorted");
    QueryRef q;
    ASSERT_EQ(TK_OK, m_db.newQuery(&q));
    if (bSorted) {
      ASSERT_EQ(TK_OK, sortByNum1(q.p));
    }
    ASSERT_EQ(TK_OK, q.p->enablePositioning());
    ReadTrans trans(db());
    // The presets are all values the first call must not leave standing: 9 has to become 0, and
    // true has to become false.
    TKUINT uiRead = 9, uiPassed = 9, uiPositionable = 9;
    bool bDone = true;
    // With true the call reports the state as it is and adds nothing to the store. The later call
    // with false finishes the build before it counts.
    ASSERT_EQ(TK_OK, q.p->getCounts(db(), 0, true, &uiRead, &uiPassed, &uiPositionable, &bDone));
    EXPECT_EQ(0u, uiRead);
    EXPECT_EQ(0u, uiPassed);
    EXPECT_EQ(0u, uiPositionable);
    EXPECT_FALSE(bDone);
    // Part of the store: 10 entries.
    ASSERT_EQ(TK_OK, q.q()->buildResultSet(db(), 0, 10));
    ASSERT_EQ(TK_OK, q.p->getCounts(db(), 0, true, &uiRead, &uiPassed, &uiPositionable, &bDone));
    EXPECT_EQ(10u, uiRead);
    EXPECT_EQ(10u, uiPassed);
    // Only entries that arrive in their final order can be reached yet.
    EXPECT_EQ(bSorted ? 0u : 10u, uiPositionable);
    EXPECT_FALSE(bDone);
    ASSERT_EQ(TK_OK, q.p->getCounts(db(), 0, false, &uiRead, &uiPassed, &uiPositionable, &bDone));
    EXPECT_EQ(static_cast<TKUINT>(kDocs), uiRead);
    EXPECT_EQ(static_cast<TKUINT>(kDocs), uiPassed);
    EXPECT_EQ(static_cast<TKUINT>(kDocs), uiPositionable);
    EXPECT_TRUE(bDone);
  }
}

TEST_F(QueryResultSetDb, EntryChecksAndEmptyQueries) {
  QueryRef none;
  ASSERT_EQ(TK_OK, m_db.newQuery(&none));
  // A criterion that is constantly false lets no document pass, so building ends in TK_ERR_BOF and
  // not in an empty success.
  ASSERT_EQ(TK_OK, none.p->addBoolean(false, false));
  ReadTrans trans(db());
  EXPECT_EQ(TK_ERR_BOF, none.p->buildResultSet(db(), 0));
  // Positioning without sort keys or positioning: no store.
  QueryRef plain;
  ASSERT_EQ(TK_OK, m_db.newQuery(&plain));
  TKUINT uiPos = 0;
  // A plain query can be walked but has no ordinals. Asking for a position and asking for a build
  // are refused with different statuses.
  EXPECT_EQ(DB_ERR_Q_POSITIONING_DISABLED, plain.p->getPosition(db(), &uiPos));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, plain.p->buildResultSet(db(), 0));
  // By key needs sort keys.
  QueryRef unsorted;
  ASSERT_EQ(TK_OK, m_db.newQuery(&unsorted));
  ASSERT_EQ(TK_OK, unsorted.p->enablePositioning());
  IF_DOMNode *pNode = nullptr;
  // Enabled positioning gives ordinals but no keys to search by. The null vector plays no part in
  // the expected answer, which is about the missing sort keys.
  EXPECT_EQ(DB_ERR_Q_POSITIONING_DISABLED, unsorted.p->positionTo(db(), &pNode, 0, nullptr, 0x100));
}

TEST_F(QueryResultSetDb, NoHandleOrTransactionIsRefused) {
  QueryRef q;
  ASSERT_EQ(TK_OK, m_db.newQuery(&q));
  ASSERT_EQ(TK_OK, sortByNum1(q.p));
  TKUINT uiPos = 0;
  EXPECT_EQ(DB_ERR_NO_TRANS_ACTIVE, q.p->getPosition(db(), &uiPos));
  {
    ReadTrans trans(db());
    ASSERT_EQ(TK_OK, q.p->buildResultSet(db(), 0));
  }
  // With a store: the reading handle still needs a transaction.
  IF_DOMNode *pNode = nullptr;
  // Entries hold ids and not documents, so even a complete store needs a transaction for reading
  // the document behind an entry.
  EXPECT_EQ(DB_ERR_NO_TRANS_ACTIVE, q.p->getFirst(db(), &pNode, 0));
  EXPECT_EQ(DB_ERR_NO_TRANS_ACTIVE, q.p->positionTo(db(), &pNode, 0, 1));
}

TEST_F(QueryResultSetDb, DeletedDocumentsAreSkipped) {
  QueryRef q;
  ASSERT_EQ(TK_OK, m_db.newQuery(&q));
  ASSERT_EQ(TK_OK, sortByNum1(q.p));
  {
    // The store is completed before anything is deleted, so the deleted documents keep their
    // entries and their ordinals.
    ReadTrans trans(db());
    ASSERT_EQ(TK_OK, q.p->buildResultSet(db(), 0));
  }
  // Two neighbours at the front, one entry in the middle and the last one: walks in both
  // directions have to skip at their start, on their way and at their end.
  const std::vector<size_t> gone = {0, 1, 5, kDocs - 1};
  std::vector<TKUINT64> goneIds;
  std::vector<TKUINT64> kept;
  for (size_t i = 0; i < m_sorted.size(); i++) {
    if (std::find(gone.begin(), gone.end(), i) != gone.end()) {
      goneIds.push_back(m_sorted[i]);
    } else {
      kept.push_back(m_sorted[i]);
    }
  }
  ASSERT_EQ(TK_OK, m_db.deleteDocs(goneIds));
  // A new read transaction is opened after the deletion; the store itself is the one built
  // earlier.
  ReadTrans trans(db());
  std::vector<TKUINT64> got;
  ASSERT_EQ(TK_OK, walkIds(q.p, db(), true, &got));
  EXPECT_EQ(kept, got);
  ASSERT_EQ(TK_OK, walkIds(q.p, db(), false, &got));
  std::reverse(got.begin(), got.end());
  EXPECT_EQ(kept, got);
  IF_DOMNode *pNode = nullptr;
  // Asking for a deleted document by ordinal is an error and does not slide to a neighbour.
  // Afterwards the query has no current document either.
  EXPECT_EQ(DB_ERR_Q_NOT_POSITIONED, q.p->positionTo(db(), &pNode, 0, 5));
  EXPECT_EQ(DB_ERR_Q_NOT_POSITIONED, q.p->getCurrent(db(), &pNode));
  // Stepping over entries counts the deleted ones too.
  ASSERT_EQ(TK_OK, q.p->positionTo(db(), &pNode, 0, 3));
  TKUINT uiSkipped = 0;
  // From ordinal 3 two steps lead to 5, which is deleted, so the walk moves on to 6. The entries
  // stepped over are 4, 5 and 6, which makes 3.
  ASSERT_EQ(TK_OK, q.p->getNext(db(), &pNode, 0, 2, &uiSkipped));
  EXPECT_EQ(3u, uiSkipped);
  EXPECT_EQ(m_sorted[6], docIdOf(db(), pNode));
  pNode->Release();
}

// In an update transaction the sort keys are made in the handle's table of
// pending key changes: they must leave it again, or the commit would try
// to apply them to an index 0 that does not exist.
TEST_F(QueryResultSetDb, SortingInsideAnUpdateTransaction) {
  QueryRef q;
  ASSERT_EQ(TK_OK, m_db.newQuery(&q));
  ASSERT_EQ(TK_OK, sortByNum1(q.p));
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  // A document of the transaction's own is sorted with the others.
  IF_DOMNode *pDoc = nullptr;
  IF_DOMNode *pRoot = nullptr;
  TKUINT64 ui64NewId = 0;
  ASSERT_EQ(TK_OK, db()->createDocument(doc_test::COLL, &pDoc, &ui64NewId));
  ASSERT_EQ(TK_OK, pDoc->createChildElement(db(), ELM_DOC, AMBX_LAST_CHILD, &pRoot, nullptr));
  // The value 100 lies above the 0 to 9 of the other documents, so the new document must come
  // last. That is why the expected list is m_sorted with its id appended.
  ASSERT_EQ(TK_OK, pRoot->setAttributeValueUINT64(db(), ATTR_NUM1, 100, 0));
  pRoot->Release();
  pDoc->Release();
  std::vector<TKUINT64> got;
  // The checks from here on do not end the test, so the commit is reached even when the order is
  // wrong.
  EXPECT_EQ(TK_OK, walkIds(q.p, db(), true, &got));
  std::vector<TKUINT64> expected = m_sorted;
  expected.push_back(ui64NewId);
  EXPECT_EQ(expected, got);
  // Checked before the commit, since a key left in the table would be taken up by it.
  EXPECT_EQ(0u, db()->m_uiKrefCount);
  EXPECT_EQ(TK_OK, db()->transCommit(nullptr));
}

// ---------------------------------------------------------------------------
// Positioning by key
// ---------------------------------------------------------------------------

struct KeyFlagCase {
  const char *pszName;
  TKUINT uiFlags;
  bool bWithDocId; // the vector names a document
};

// The bit 0x800 and bWithDocId must be set together: the query sees the bit, while the reference
// looks only at the bool.
const KeyFlagCase kKeyFlags[] = {
    {"first", 0x100, false},
    {"last", 0x200, false},
    {"inclusive", 0x10, false},
    {"exclusive", 0x20, false},
    {"exact", 0x40, false},
    {"inclusive, components must match", 0x10 | 0x80, false},
    {"exclusive, components must match", 0x20 | 0x80, false},
    {"exact with the document id", 0x40 | 0x800, true},
    {"inclusive with the document id", 0x10 | 0x800, true},
    {"exclusive with the document id", 0x20 | 0x800, true},
};

TEST_F(QueryPositionDb, ByKeyAgainstAReferenceWalk) {
  QueryRef q;
  ASSERT_EQ(TK_OK, m_db.newQuery(&q));
  ASSERT_EQ(TK_OK, sortByNum1(q.p));
  ReadTrans trans(db());
  ASSERT_EQ(TK_OK, q.p->buildResultSet(db(), 0));
  IF_DataVector *pVec = nullptr;
  ASSERT_EQ(TK_OK, m_db.dbSystem()->createIFDataVector(&pVec));
  const size_t n = m_sorted.size();
  // Search values: every value 0-9, one between none (missing sorts first),
  // one above all; with ids, each value paired with a document id that is
  // present and one that is not.
  for (const KeyFlagCase &c : kKeyFlags) {
    // Every value from 0 to 9 occurs in the store, so 10 is the one that makes an inclusive search
    // run off the end.
    for (TKINT64 v = 0; v <= 10; v++) {
      std::vector<TKUINT64> docChoices = {0};
      if (c.bWithDocId) {
        // Document v holds 7 * v % 10, which equals v only for 0 and 5 in this range. The first
        // choice is therefore a true value and id pair in those two rounds and a mismatch in the
        // others.
        docChoices = {m_ids[static_cast<size_t>(v) % m_ids.size()], m_ids.back() + 1, 1};
      }
      for (TKUINT64 ui64Doc : docChoices) {
        SCOPED_TRACE(std::string(c.pszName) + ", value " + std::to_string(v) + ", document " +
                     std::to_string(ui64Doc));
        // The reference: index of the expected entry, or a status.
        RCODE rcExpected = TK_OK;
        size_t uiExpected = n;
        // Entries are ordered by value first and by document id second. Without an id in the
        // search key, all entries of one value count as equal to it.
        auto before = [&](size_t i) { // entry i is before the search key
          if (m_sortedVals[i] != v) {
            return m_sortedVals[i] < v;
          }
          return c.bWithDocId && m_sorted[i] < ui64Doc;
        };
        auto equal = [&](size_t i) {
          return m_sortedVals[i] == v && (!c.bWithDocId || m_sorted[i] == ui64Doc);
        };
        // The two end modes ignore the value in the vector, so each of the eleven rounds must give
        // the same entry.
        if (c.uiFlags & 0x100) {
          uiExpected = 0;
        } else if (c.uiFlags & 0x200) {
          uiExpected = n - 1;
        } else {
          size_t i = 0;
          // Exclusive stops at the first entry above the key, the other modes at the first one not
          // below it. For value 3 without an id that is the first 4 against the first 3.
          if (c.uiFlags & 0x20) {
            while (i < n && (before(i) || equal(i))) {
              i++;
            }
          } else {
            while (i < n && before(i)) {
              i++;
            }
          }
          const bool bExact = (c.uiFlags & 0x40) != 0;
          // This has to be tested first, because the checks after it read entry i. An exact search
          // that runs off the end is a miss, the others report the end.
          if (i == n) {
            rcExpected = bExact ? TK_ERR_NOT_FOUND : TK_ERR_EOF;
          } else if (bExact && !equal(i)) {
            // Exclusive with 0x80 and no id never finds anything here: after the last 3 comes a 4,
            // whose value differs, and after the last 9 comes the end.
            rcExpected = TK_ERR_NOT_FOUND;
          } else if ((c.uiFlags & 0x80) && m_sortedVals[i] != v) {
            rcExpected = TK_ERR_EOF;
          }
          uiExpected = i;
        }
        // One vector serves all rounds, so it is cleared before the value and the optional id of
        // this round go in.
        pVec->reset();
        ASSERT_EQ(TK_OK, pVec->setUINT64(0, static_cast<TKUINT64>(v)));
        if (c.bWithDocId) {
          pVec->setDocumentID(ui64Doc);
        }
        IF_DOMNode *pNode = nullptr;
        const RCODE rc = q.p->positionTo(db(), &pNode, 0, pVec, c.uiFlags);
        ASSERT_EQ(rcExpected, rc);
        if (rc == TK_OK) {
          EXPECT_EQ(m_sorted[uiExpected], docIdOf(db(), pNode));
          TKUINT uiPos = 0;
          ASSERT_EQ(TK_OK, q.p->getPosition(db(), &uiPos));
          // The ordinal is compared as well as the id, to show that a search by key leaves the
          // query placed in the store like a search by number.
          EXPECT_EQ(uiExpected, uiPos);
          pNode->Release();
        }
      }
    }
  }
  pVec->Release();
}

// ---------------------------------------------------------------------------
// The store's life
// ---------------------------------------------------------------------------

TEST_F(QueryResultSetDb, NoFileIsLeftAfterRelease) {
  {
    QueryRef q;
    ASSERT_EQ(TK_OK, m_db.newQuery(&q));
    ASSERT_EQ(TK_OK, sortByNum1(q.p));
    ReadTrans trans(db());
    ASSERT_EQ(TK_OK, q.p->buildResultSet(db(), 0));
    ASSERT_NE(nullptr, q.q()->resultSet());
    const std::string name = q.q()->resultSet()->fileName();
    EXPECT_EQ(m_db.tempDir(), name.substr(0, m_db.tempDir().size()));
    EXPECT_EQ(".db", name.substr(name.size() - 3));
  }
  EXPECT_TRUE(m_db.tempFiles().empty());
}

// A store larger than a small cache spills to its files, which still go
// with it.
TEST_F(QueryResultSetDb, NoFileIsLeftAfterASpill) {
  AMBX_CACHE_INFO info{};
  ASSERT_EQ(TK_OK, m_db.dbSystem()->getCacheInfo(&info));
  const TKUINT64 ui64OldMax = info.ui64MaxBytes;
  // A maximum of eight slabs is far too little for 40000 entries of 32 bytes, about 1.28 million
  // bytes of keys alone, so blocks have to be written out.
  ASSERT_EQ(TK_OK, m_db.dbSystem()->setHardMemoryLimit(0, false, 0, 8 * AMB_SLAB_SIZE, 0, false));
  F_QueryResultSet *pRS = new F_QueryResultSet;
  ASSERT_NE(nullptr, pRS);
  RCODE rc = pRS->initResultSet(false, false, m_db.tempDir().c_str(), 0x7000);
  for (TKUINT ui = 1; rc == TK_OK && ui <= 40000; ui++) {
    // The counter goes in high byte first and the rest stays zero, so the keys are distinct and
    // rise from one entry to the next.
    TKBYTE ucKey[32] = {static_cast<TKBYTE>(ui >> 24), static_cast<TKBYTE>(ui >> 16),
                        static_cast<TKBYTE>(ui >> 8), static_cast<TKBYTE>(ui)};
    // Long entries fill blocks fast.
    rc = pRS->addEntry(nullptr, ucKey, sizeof(ucKey));
  }
  EXPECT_EQ(TK_OK, rc);
  EXPECT_EQ(40000u, pRS->getCount());
  // Without this check the last one would prove little: files must exist now for their removal to
  // mean anything.
  EXPECT_FALSE(m_db.tempFiles().empty());
  pRS->Release();
  EXPECT_TRUE(m_db.tempFiles().empty());
  // The cache limit belongs to the database system and not to this store, so the old maximum is
  // put back.
  EXPECT_EQ(TK_OK, m_db.dbSystem()->setHardMemoryLimit(0, false, 0, ui64OldMax, 0, false));
}

TEST_F(QueryResultSetDb, TakenNamesMoveTheNumberDown) {
  const TKUINT32 ui32Seed = 0x5000;
  F_Query::setResultSetNameSeedForTest(ui32Seed);
  auto nameOf = [&](TKUINT32 ui32Num) {
    char sz[32];
    // Names are the number in hex: 0x5000 gives 5000.db, and ten less gives 4ff6.db.
    snprintf(sz, sizeof(sz), "%x.db", static_cast<unsigned>(ui32Num));
    return m_db.tempDir() + "/" + sz;
  };
  // A fatal check leaves only the function it stands in, here the lambda, and works because the
  // lambda returns nothing.
  auto touch = [](const std::string &path) {
    FILE *pFile = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, pFile);
    fputs("taken", pFile);
    fclose(pFile);
  };
  touch(nameOf(ui32Seed));
  {
    QueryRef q;
    ASSERT_EQ(TK_OK, m_db.newQuery(&q));
    ASSERT_EQ(TK_OK, q.p->enablePositioning());
    ReadTrans trans(db());
    ASSERT_EQ(TK_OK, q.p->buildResultSet(db(), 0));
    // The first name is taken, so the next try is ten lower. This store goes with the block, which
    // frees 4ff6.db for the loop below to take.
    EXPECT_EQ(nameOf(ui32Seed - 10), q.q()->resultSet()->fileName());
  }
  // Every one of the 64 names taken: the last refusal.
  for (TKUINT32 ui = 1; ui < 64; ui++) {
    touch(nameOf(ui32Seed - 10 * ui));
  }
  QueryRef q;
  ASSERT_EQ(TK_OK, m_db.newQuery(&q));
  ASSERT_EQ(TK_OK, q.p->enablePositioning());
  ReadTrans trans(db());
  EXPECT_EQ(DB_ERR_FILE_EXISTS, q.p->buildResultSet(db(), 0));
  EXPECT_EQ(nullptr, q.q()->resultSet());
  // Only the test's own files are there: the refused build neither added one nor removed one.
  EXPECT_EQ(64u, m_db.tempFiles().size());
}

TEST_F(QueryResultSetDb, EncryptionWithoutACipherIsRefused) {
  QueryRef q;
  ASSERT_EQ(TK_OK, m_db.newQuery(&q));
  ASSERT_EQ(TK_OK, sortByNum1(q.p));
  q.p->enableResultSetEncryption();
  ReadTrans trans(db());
  IF_DOMNode *pNode = nullptr;
  // Switching encryption on is not checked by itself; the refusal shows at the first read, before
  // any file has been left behind.
  EXPECT_EQ(DB_ERR_ENCRYPTION_UNAVAILABLE, q.p->getFirst(db(), &pNode, 0));
  EXPECT_TRUE(m_db.tempFiles().empty());
}

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

// Key bytes: a prefix, the SEN form of an id (none when 0), a suffix.
std::vector<TKBYTE> entryKey(std::vector<TKBYTE> prefix, TKUINT64 ui64Id,
                             std::vector<TKBYTE> suffix = {}) {
  if (ui64Id) {
    TKBYTE ucSen[16];
    TKBYTE *puc = ucSen;
    // The encoder moves puc forward, so the bytes from ucSen up to puc are the encoded id. A
    // non-fatal check is used because this function returns a value.
    EXPECT_EQ(TK_OK, f_encodeSEN(ui64Id, &puc, ucSen + sizeof(ucSen)));
    prefix.insert(prefix.end(), ucSen, puc);
  }
  prefix.insert(prefix.end(), suffix.begin(), suffix.end());
  return prefix;
}

TEST(QueryResultSetEntry, DocumentIdOfAnEntry) {
  IXD ixd{};
  // The number of key components tells the reader how many length words stand before the id in a
  // sorted entry.
  ixd.keyIcdCount = 2;
  std::vector<TKBYTE> cutSen = entryKey({0, 0, 0, 0}, 300000);
  // Dropping the last byte leaves an id that starts properly but ends too early.
  cutSen.pop_back();
  struct Case {
    const char *pszName;
    bool bSorted;
    std::vector<TKBYTE> key;
    RCODE rc;
    TKUINT64 ui64Id;
  };
  // A sorted entry has one two-byte word per component, low byte first, each followed by its body,
  // then the id. In the first case 0,0 is empty and 2,0 covers 7,8, so the id 5 comes next; the
  // trailing zeros are not part of it. An unsorted entry has four bytes and then the id.
  const Case cases[] = {
      {"sorted, two words", true, entryKey({0, 0, 2, 0, 7, 8}, 5, {0, 0}), TK_OK, 5},
      {"sorted, no key", true, entryKey({0, 0, 0, 0}, 300000, {0, 0}), TK_OK, 300000},
      {"sorted, flag bits in a word", true, entryKey({1, 0x90, 0xAA, 0, 0}, 9), TK_OK, 9},
      {"sorted, empty", true, {}, DB_ERR_BAD_COLLATED_KEY, 0},
      {"sorted, one word", true, {0, 0}, DB_ERR_BAD_COLLATED_KEY, 0},
      {"sorted, body cut", true, {0, 0, 4, 0, 7}, DB_ERR_BAD_COLLATED_KEY, 0},
      {"sorted, no id", true, {0, 0, 0, 0}, DB_ERR_BAD_COLLATED_KEY, 0},
      {"sorted, id cut", true, cutSen, DB_ERR_BAD_COLLATED_KEY, 0},
      {"unsorted", false, entryKey({0, 0, 0, 1}, 200), TK_OK, 200},
      {"unsorted, short", false, {0, 0, 1}, DB_ERR_BAD_COLLATED_KEY, 0},
      {"unsorted, no id", false, {0, 0, 0, 1}, DB_ERR_BAD_COLLATED_KEY, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    TKUINT64 ui64Id = 0;
    // The definition pointer selects the layout: with it the words are walked, with null the first
    // four bytes are skipped.
    EXPECT_EQ(c.rc, fqGetDocId(c.bSorted ? &ixd : nullptr, c.key.data(),
                               static_cast<TKUINT>(c.key.size()), &ui64Id));
    if (c.rc == TK_OK) {
      EXPECT_EQ(c.ui64Id, ui64Id);
    }
  }
}

} // namespace
