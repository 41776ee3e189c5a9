// The registry's value paths: getUTF8 and getAttributeValueUTF8 through
// their fast paths against the stream path (a first character of 1 sends
// the node read through the value stream; a 16-bit read of the attribute
// does the same), and setUTF8 / setAttributeValueUTF8 in update transactions
// of 100 changes.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "scratch_db.h"

namespace {

constexpr TKUINT kColl = AMBX_DATA_COLLECTION;
constexpr TKUINT kKey = 1;   // element "key"
constexpr TKUINT kValue = 2; // element "value", text
constexpr TKUINT kName = 1;  // attribute "name", text
constexpr TKUINT kAll = ~static_cast<TKUINT>(0);

class ValueBenchDb : public ScratchDb {
public:
  ValueBenchDb()
      : ScratchDb("valuebench", kColl,
                  {{false, kKey, NO_DATA_TYPE | ITEM_STATE_ACTIVE},
                   {false, kValue, TEXT_DATA_TYPE | ITEM_STATE_ACTIVE},
                   {true, kName, TEXT_DATA_TYPE | ITEM_STATE_ACTIVE}}) {
    m_bOk = ScratchDb::ok() && build() == TK_OK;
  }
  ~ValueBenchDb() {
    // The node handles go before the database does.
    F_Db *pDb = db();
    if (pDb && pDb->getTransType() != AMBX_NO_TRANS) {
      (void)pDb->transAbort();
    }
    for (IF_DOMNode *p : m_values) {
      p->Release();
    }
    if (m_pKey) {
      m_pKey->Release();
    }
  }
  bool ok() const { return m_bOk; }
  IF_DOMNode *key() { return m_pKey; }
  std::vector<IF_DOMNode *> &values() { return m_values; }

private:
  // A key with a name and 100 text values.
  RCODE build() {
    F_Db *pDb = db();
    RCODE rc;
    TKUINT64 ui64Id = 0;
    if ((rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) != TK_OK ||
        (rc = pDb->createRootElement(kColl, kKey, &m_pKey, &ui64Id)) != TK_OK ||
        (rc = m_pKey->setAttributeValueUTF8(
             pDb, kName, reinterpret_cast<const TKBYTE *>("HKEY_LOCAL_MACHINE\\Software"), 0, 0)) !=
            TK_OK) {
      return rc;
    }
    for (int i = 0; i < 100 && rc == TK_OK; i++) {
      IF_DOMNode *pValue = nullptr;
      const std::string text = "value number " + std::to_string(i) + " of the bench key";
      if ((rc = m_pKey->createNode(pDb, ELEMENT_NODE, kValue, AMBX_LAST_CHILD, &pValue, nullptr)) ==
          TK_OK) {
        m_values.push_back(pValue);
        rc = pValue->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(text.c_str()), 0, true, 0);
      }
    }
    return rc == TK_OK ? pDb->transCommit(nullptr) : rc;
  }

  IF_DOMNode *m_pKey = nullptr;
  std::vector<IF_DOMNode *> m_values;
  bool m_bOk = false;
};

// Reads of a value inside one read transaction: the probe, then the read.
void BM_GetUTF8(benchmark::State &state) {
  ValueBenchDb bench;
  F_Db *pDb = bench.db();
  if (!bench.ok() || pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
    state.SkipWithError("setup failed");
    return;
  }
  const TKUINT uiFirst = static_cast<TKUINT>(state.range(0));
  IF_DOMNode *pValue = bench.values()[7];
  TKBYTE buf[128];
  for (auto _ : state) {
    TKUINT uiChars = 0, uiBytes = 0;
    pValue->getUTF8(pDb, nullptr, 0, uiFirst, kAll, &uiChars, &uiBytes);
    pValue->getUTF8(pDb, buf, sizeof(buf), uiFirst, kAll, &uiChars, &uiBytes);
    benchmark::DoNotOptimize(buf);
  }
  (void)pDb->transAbort();
}
// 0: the fast path; 1: the stream path.
BENCHMARK(BM_GetUTF8)->Arg(0)->Arg(1);

void BM_GetAttributeValueUTF8(benchmark::State &state) {
  ValueBenchDb bench;
  F_Db *pDb = bench.db();
  if (!bench.ok() || pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
    state.SkipWithError("setup failed");
    return;
  }
  IF_DOMNode *pKey = bench.key();
  TKBYTE buf[128];
  TKUINT16 uz[128];
  const bool bStream = state.range(0) != 0;
  for (auto _ : state) {
    TKUINT uiChars = 0, uiBytes = 0;
    if (bStream) {
      pKey->getAttributeValueUnicode(pDb, kName, uz, sizeof(uz), &uiChars, &uiBytes);
      benchmark::DoNotOptimize(uz);
    } else {
      pKey->getAttributeValueUTF8(pDb, kName, buf, sizeof(buf), &uiChars, &uiBytes);
      benchmark::DoNotOptimize(buf);
    }
  }
  (void)pDb->transAbort();
}
// 0: the UTF-8 fast path; 1: the 16-bit read through the value stream.
BENCHMARK(BM_GetAttributeValueUTF8)->Arg(0)->Arg(1);

// 100 changes per update transaction, committed.
void BM_SetUTF8Transactions(benchmark::State &state) {
  ValueBenchDb bench;
  F_Db *pDb = bench.db();
  if (!bench.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  int iRound = 0;
  for (auto _ : state) {
    pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
    const std::string text = "changed value " + std::to_string(iRound++);
    for (IF_DOMNode *pValue : bench.values()) {
      pValue->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(text.c_str()), 0, true, 0);
    }
    pDb->transCommit(nullptr);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SetUTF8Transactions);

void BM_SetAttributeValueUTF8Transactions(benchmark::State &state) {
  ValueBenchDb bench;
  F_Db *pDb = bench.db();
  if (!bench.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  int iRound = 0;
  for (auto _ : state) {
    pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
    for (int i = 0; i < 100; i++) {
      const std::string text = "name " + std::to_string(iRound * 100 + i);
      bench.values()[i]->setAttributeValueUTF8(
          pDb, kName, reinterpret_cast<const TKBYTE *>(text.c_str()), 0, 0);
    }
    iRound++;
    pDb->transCommit(nullptr);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SetAttributeValueUTF8Transactions);

} // namespace
