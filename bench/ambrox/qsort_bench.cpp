// Sorted query results over 100,000 documents whose root element carries a
// number and a text attribute: building the result set sorted on both and
// walking it; positioning at random ordinals of a built set; counting a
// complete set.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ambrox/query/query.h"
#include "scratch_db.h"

namespace {

// Builds one database of sortable documents on first use and measures queries that order them by
// two attributes. The database and one finished result set are function-local statics, so the
// benchmarks share them and the cost of making them falls outside the timed loops. Each benchmark
// opens a read transaction on the one shared handle and aborts it at the end, which leaves the
// handle free for the next. The build-and-walk benchmark makes its own query per pass, while the
// other two reuse the finished set.
constexpr TKUINT kColl = AMBX_DATA_COLLECTION;
constexpr TKUINT kDoc = 10;
constexpr TKUINT kNum = 20;
constexpr TKUINT kText = 21;
constexpr int kDocs = 100000;

class SortDb : public ScratchDb {
public:
  SortDb()
      : ScratchDb("qsortbench", kColl,
                  {{false, kDoc, TEXT_DATA_TYPE | ITEM_STATE_ACTIVE},
                   {true, kNum, NUMBER_DATA_TYPE | ITEM_STATE_ACTIVE},
                   {true, kText, TEXT_DATA_TYPE | ITEM_STATE_ACTIVE}}) {
    if (!ok()) {
      return;
    }
    // Temporary files go into the directory that holds the database: a path of /tmp/x/a.db gives
    // /tmp/x.
    const std::string dir = path().substr(0, path().rfind('/'));
    if (sys()->setTempDir(dir.c_str()) != TK_OK) {
      return;
    }
    // The fixed seed gives the same documents in every run, so timings can be compared.
    std::mt19937 gen(20261215);
    // Set before the loops because both test it. Any failed step turns it false, which stops both
    // loops and makes built() report the failure.
    m_bBuilt = true;
    // Twenty transactions of 5,000 documents each. The batch size must divide kDocs, or the inner
    // loop would run past the total that the walk checks.
    for (int iFrom = 0; m_bBuilt && iFrom < kDocs; iFrom += 5000) {
      m_bBuilt = db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr) == TK_OK;
      for (int i = iFrom; m_bBuilt && i < iFrom + 5000; i++) {
        IF_DOMNode *pDoc = nullptr;
        IF_DOMNode *pRoot = nullptr;
        const std::string text = "t" + std::to_string(gen() % 5000);
        // With 1,000 possible numbers for 100,000 documents, about 100 share each number, so the
        // text key really decides part of the order.
        m_bBuilt =
            db()->createDocument(kColl, &pDoc, nullptr) == TK_OK &&
            pDoc->createChildElement(db(), kDoc, AMBX_LAST_CHILD, &pRoot, nullptr) == TK_OK &&
            pRoot->setAttributeValueUINT(db(), kNum, gen() % 1000, 0) == TK_OK &&
            pRoot->setAttributeValueUTF8(db(), kText,
                                         reinterpret_cast<const TKBYTE *>(text.c_str()),
                                         static_cast<TKUINT>(text.size()), 0) == TK_OK;
        // Either handle may be set even though a later step of the chain failed, so each is tested
        // by itself.
        if (pRoot) {
          pRoot->Release();
        }
        if (pDoc) {
          pDoc->Release();
        }
      }
      m_bBuilt = m_bBuilt && db()->transCommit(nullptr) == TK_OK;
    }
  }
  bool built() const { return m_bBuilt; }

  // A query sorted on the number, then the text.
  IF_Query *sortedQuery() {
    // The first call adds the root element as the context and returns pvCtx. Both attributes hang
    // from that context as key 1 and key 2, while the element itself passes 0. The caller must
    // release the returned query; null means that making it or adding a key failed.
    IF_Query *pQuery = nullptr;
    void *pvCtx = nullptr;
    void *pvKey = nullptr;
    if (sys()->createIFQuery(&pQuery) != TK_OK) {
      return nullptr;
    }
    if (pQuery->addSortKey(nullptr, false, true, kDoc, 0, 0, 0, false, false, &pvCtx) != TK_OK ||
        pQuery->addSortKey(pvCtx, true, false, kNum, 0, 0, 1, false, false, &pvKey) != TK_OK ||
        pQuery->addSortKey(pvCtx, true, false, kText, 0, 0, 2, false, false, &pvKey) != TK_OK) {
      pQuery->Release();
      return nullptr;
    }
    return pQuery;
  }

private:
  bool m_bBuilt = false;
};

// The first caller pays for the build. A failed build still returns an object, so callers must
// check built().
SortDb &sortDb() {
  static std::unique_ptr<SortDb> db(new SortDb);
  return *db;
}

void BM_QuerySortBuildAndWalk(benchmark::State &state) {
  SortDb &sdb = sortDb();
  if (!sdb.built() || sdb.db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
    state.SkipWithError("database not built");
    return;
  }
  for (auto _ : state) {
    // A new query per pass forces the result set to be built and sorted again; a reused one could
    // answer from the set it already has.
    IF_Query *pQuery = sdb.sortedQuery();
    IF_DOMNode *pNode = nullptr;
    int iCount = 0;
    // A missing query is turned into an error code, so the walk is skipped and the check below
    // reports it.
    RCODE rc = pQuery ? pQuery->getFirst(sdb.db(), &pNode, 0) : TK_ERR_MEM;
    while (rc == TK_OK) {
      iCount++;
      rc = pQuery->getNext(sdb.db(), &pNode, 0, 1, nullptr);
    }
    if (pNode) {
      pNode->Release();
    }
    if (pQuery) {
      pQuery->Release();
    }
    // A good walk ends with the end-of-set code after exactly 100,000 documents; another code or a
    // short count is a failure.
    if (rc != TK_ERR_EOF || iCount != kDocs) {
      state.SkipWithError("walk failed");
      break;
    }
  }
  (void)sdb.db()->transAbort();
  state.SetItemsProcessed(state.iterations() * kDocs);
}
BENCHMARK(BM_QuerySortBuildAndWalk)->Unit(benchmark::kMillisecond)->Iterations(2);

// A built set shared by the positioning and counting benchmarks.
struct BuiltSet {
  IF_Query *pQuery = nullptr;
  bool bOk = false;
  BuiltSet() {
    SortDb &sdb = sortDb();
    // The query is made before the transaction starts. If transBegin then fails, bOk stays false
    // and the destructor still releases the query.
    if (!sdb.built() || !(pQuery = sdb.sortedQuery()) ||
        sdb.db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
      return;
    }
    // The set is built inside a read transaction that ends right after; the benchmarks then use
    // the set under read transactions of their own.
    bOk = pQuery->buildResultSet(sdb.db(), 0) == TK_OK;
    (void)sdb.db()->transAbort();
  }
  // Before the database goes (made after it, so destroyed first).
  ~BuiltSet() {
    if (pQuery) {
      pQuery->Release();
    }
  }
};

BuiltSet &builtSet() {
  static BuiltSet set;
  return set;
}

void BM_QuerySortPositionRandom(benchmark::State &state) {
  SortDb &sdb = sortDb();
  // This must come before transBegin below: the first call opens and aborts a transaction on the
  // same handle.
  BuiltSet &set = builtSet();
  if (!set.bOk || sdb.db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
    state.SkipWithError("set not built");
    return;
  }
  std::mt19937 gen(7);
  IF_DOMNode *pNode = nullptr;
  for (auto _ : state) {
    // The ordinals run from 0 to 99,999, so each one lies within the set.
    if (set.pQuery->positionTo(sdb.db(), &pNode, 0, gen() % kDocs) != TK_OK) {
      state.SkipWithError("position failed");
      break;
    }
  }
  if (pNode) {
    pNode->Release();
  }
  (void)sdb.db()->transAbort();
}
BENCHMARK(BM_QuerySortPositionRandom);

void BM_QuerySortCountsComplete(benchmark::State &state) {
  SortDb &sdb = sortDb();
  BuiltSet &set = builtSet();
  if (!set.bOk || sdb.db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
    state.SkipWithError("set not built");
    return;
  }
  TKUINT uiRead = 0, uiPassed = 0, uiPositionable = 0;
  bool bDone = false;
  for (auto _ : state) {
    // Comparing the passed count with kDocs on each pass shows that the set being counted is the
    // complete one.
    if (set.pQuery->getCounts(sdb.db(), 0, false, &uiRead, &uiPassed, &uiPositionable, &bDone) !=
            TK_OK ||
        uiPassed != static_cast<TKUINT>(kDocs)) {
      state.SkipWithError("counts failed");
      break;
    }
  }
  (void)sdb.db()->transAbort();
}
BENCHMARK(BM_QuerySortCountsComplete);

} // namespace
