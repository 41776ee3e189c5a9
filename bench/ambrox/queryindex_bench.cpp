// Index plans against scans: among 100,000 documents (rec with a number
// attribute v from 0 to 99,999 and a text attribute g, one of 1,000
// groups), the documents with one value of v and with a range of 100
// values, through the plan on the index of v and with setIndex(0) (a scan
// of every document). The database is built once per process.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"

namespace {

// Compares the same selections answered through an index and by scanning. One database is made on
// first use in a temporary directory and removed when the program ends. The four benchmarks differ
// only in two arguments to a common routine, which builds a query, walks its results and moves on
// to another starting value. The number of documents found is reported next to the time, so a plan
// that returns the wrong set shows up.
constexpr int kDocs = 100000;

class IndexedDb {
public:
  IndexedDb() {
    // mkdtemp overwrites the X characters with the name it picks, so this has to be a writable
    // array.
    char szDir[] = "/tmp/ambrox-queryindex-XXXXXX";
    if (!mkdtemp(szDir) || AmbAllocDbSystem(&m_pSys) != TK_OK) {
      return;
    }
    m_dir = szDir;
    m_path = m_dir + "/qi.db";
    // The index byV covers the value of v below rec. The attribute g has no index, and the queries
    // here do not use it.
    const char *pszDict =
        "<d:element xmlns:d=\"urn:ambrox:dictionary\" d:name=\"rec\" d:type=\"nodata\"/>\n"
        "<d:attribute xmlns:d=\"urn:ambrox:dictionary\" d:name=\"v\" d:type=\"integer\"/>\n"
        "<d:attribute xmlns:d=\"urn:ambrox:dictionary\" d:name=\"g\" d:type=\"string\"/>\n"
        "<d:Index xmlns:d=\"urn:ambrox:dictionary\" d:name=\"byV\"><d:ElementComponent "
        "d:name=\"rec\"><d:AttributeComponent d:name=\"v\" d:KeyComponent=\"1\" "
        "d:IndexOn=\"value\"/></d:ElementComponent></d:Index>\n";
    IF_Db *pIfDb = nullptr;
    if (m_pSys->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, pszDict, nullptr, &pIfDb) !=
        TK_OK) {
      return;
    }
    m_pDb = static_cast<F_Db *>(pIfDb);
    // Queries and node calls take numeric ids, so the names from the dictionary are looked up once
    // here.
    if (m_pDb->getElementNameId(nullptr, "rec", &m_uiRec) != TK_OK ||
        m_pDb->getAttributeNameId(nullptr, "v", &m_uiV) != TK_OK ||
        m_pDb->getAttributeNameId(nullptr, "g", &m_uiG) != TK_OK) {
      return;
    }
    for (int iFrom = 0; iFrom < kDocs; iFrom += 5000) {
      if (m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr) != TK_OK) {
        return;
      }
      for (int i = iFrom; i < iFrom + 5000; i++) {
        IF_DOMNode *pRoot = nullptr;
        // Each group gets 100 documents: number 12345 falls into group345, as do 345 and 1345.
        const std::string g = "group" + std::to_string(i % 1000);
        const bool bOk =
            m_pDb->createRootElement(AMBX_DATA_COLLECTION, m_uiRec, &pRoot, nullptr) == TK_OK &&
            pRoot->setAttributeValueUINT64(m_pDb, m_uiV, static_cast<TKUINT64>(i), 0) == TK_OK &&
            pRoot->setAttributeValueUTF8(m_pDb, m_uiG, reinterpret_cast<const TKBYTE *>(g.c_str()),
                                         static_cast<TKUINT>(g.size()), 0) == TK_OK &&
            m_pDb->documentDone(pRoot) == TK_OK;
        if (pRoot) {
          pRoot->Release();
        }
        if (!bOk) {
          (void)m_pDb->transAbort();
          return;
        }
      }
      if (m_pDb->transCommit(nullptr) != TK_OK) {
        return;
      }
    }
    // Reached only after the last commit, so an early return above leaves ok() false.
    m_bOk = true;
  }
  // The order matters: the open transaction ends first, then the handle is released, then the
  // files are removed through the system object, which must still exist. rmdir comes last because
  // it removes only an empty directory. The tests allow for a constructor that stopped halfway.
  ~IndexedDb() {
    if (m_pDb) {
      if (m_pDb->getTransType() != AMBX_NO_TRANS) {
        (void)m_pDb->transAbort();
      }
      m_pDb->Release();
      m_pSys->dbRemove(m_path.c_str(), nullptr, nullptr, true);
    }
    if (m_pSys) {
      m_pSys->Release();
    }
    if (!m_dir.empty()) {
      rmdir(m_dir.c_str());
    }
  }
  bool ok() const { return m_bOk; }
  F_Db *db() { return m_pDb; }
  IF_DbSystem *sys() { return m_pSys; }
  TKUINT rec() const { return m_uiRec; }
  TKUINT v() const { return m_uiV; }

private:
  IF_DbSystem *m_pSys = nullptr;
  F_Db *m_pDb = nullptr;
  std::string m_dir, m_path;
  TKUINT m_uiRec = 0, m_uiV = 0, m_uiG = 0;
  bool m_bOk = false;
};

// Built by whichever benchmark runs first, before its timed loop. Callers must check ok().
IndexedDb &theDb() {
  static IndexedDb db;
  return db;
}

// The recs whose v is first (uiWidth 1) or in [first, first + uiWidth).
void selectRange(benchmark::State &state, bool bScan, TKUINT uiWidth) {
  IndexedDb &idb = theDb();
  if (!idb.ok() || idb.db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
    state.SkipWithError("database not built");
    return;
  }
  TKUINT64 ui64First = 12345;
  size_t uiFound = 0;
  for (auto _ : state) {
    IF_Query *pQuery = nullptr;
    idb.sys()->createIFQuery(&pQuery);
    // rec[@v = first] or rec[@v >= first and @v < first + width]: one
    // range on the attribute of each rec.
    pQuery->addXPathComponent(CHILD_AXIS, ELEMENT_NODE, idb.rec(), nullptr);
    pQuery->addOperator(AMBX_LBRACKET_OP, 0, nullptr);
    pQuery->addXPathComponent(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, idb.v(), nullptr);
    // A width of 1 needs one equality test. Otherwise the upper bound is exclusive: 12345 with
    // width 100 selects 12345 to 12444.
    if (uiWidth == 1) {
      pQuery->addOperator(AMBX_EQ_OP, 0, nullptr);
      pQuery->addUINT64Value(ui64First);
    } else {
      pQuery->addOperator(AMBX_GE_OP, 0, nullptr);
      pQuery->addUINT64Value(ui64First);
      pQuery->addOperator(AMBX_AND_OP, 0, nullptr);
      pQuery->addXPathComponent(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, idb.v(), nullptr);
      pQuery->addOperator(AMBX_LT_OP, 0, nullptr);
      pQuery->addUINT64Value(ui64First + uiWidth);
    }
    pQuery->addOperator(AMBX_RBRACKET_OP, 0, nullptr);
    // Set while the query is still being put together, before getFirst runs it.
    if (bScan) {
      pQuery->setIndex(0);
    }
    IF_DOMNode *pNode = nullptr;
    size_t uiCount = 0;
    RCODE rc = pQuery->getFirst(idb.db(), &pNode, 0);
    // The same node pointer goes through the whole walk and is released once. Any code other than
    // the end of the results counts as a failure.
    while (rc == TK_OK) {
      uiCount++;
      rc = pQuery->getNext(idb.db(), &pNode, 0, 1, nullptr);
    }
    if (pNode) {
      pNode->Release();
    }
    pQuery->Release();
    if (rc != TK_ERR_EOF) {
      state.SkipWithError("query failed");
      break;
    }
    uiFound = uiCount;
    // Moves to another part of the values so that passes do not repeat one lookup: 12345 is
    // followed by 20264. The modulus keeps the whole range inside the data. With width 100 it is
    // 99,900, so 99,454 wraps to 7,473 and the highest possible start, 99,899, still finds 100
    // documents.
    ui64First = (ui64First + 7919) % (kDocs - uiWidth);
  }
  (void)idb.db()->transAbort();
  // Holds the count of the last completed pass, expected to be 1 or 100 to match the width.
  state.counters["docs"] = static_cast<double>(uiFound);
}

void BM_QueryOneValueIndex(benchmark::State &state) {
  selectRange(state, false, 1);
}
void BM_QueryOneValueScan(benchmark::State &state) {
  selectRange(state, true, 1);
}
void BM_QueryRange100Index(benchmark::State &state) {
  selectRange(state, false, 100);
}
void BM_QueryRange100Scan(benchmark::State &state) {
  selectRange(state, true, 100);
}

} // namespace

BENCHMARK(BM_QueryOneValueIndex)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryRange100Index)->Unit(benchmark::kMicrosecond);
// The scans run a fixed three passes, since each pass reads all 100,000 documents; for the index
// benchmarks the library chooses the number.
BENCHMARK(BM_QueryOneValueScan)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_QueryRange100Scan)->Unit(benchmark::kMillisecond)->Iterations(3);
