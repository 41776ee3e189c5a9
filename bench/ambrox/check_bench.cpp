// The database check over a database of 10,000 registry-shaped documents
// (a key element with a name attribute, two value elements with a name,
// a type and a text), with an index on the key names: the whole check
// without and with the index keys compared with the documents. The
// counter "blocks/s" is the blocks the check read per second.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "ambrox/storage/database.h"

namespace {

const char kDictText[] =
    "<d:element xmlns:d=\"urn:ambrox:dictionary\" d:name=\"key\" d:type=\"nodata\"/>\n"
    "<d:element xmlns:d=\"urn:ambrox:dictionary\" d:name=\"value\" d:type=\"string\"/>\n"
    "<d:attribute xmlns:d=\"urn:ambrox:dictionary\" d:name=\"name\" d:type=\"string\"/>\n"
    "<d:attribute xmlns:d=\"urn:ambrox:dictionary\" d:name=\"type\" d:type=\"integer\"/>\n"
    "<d:Index xmlns:d=\"urn:ambrox:dictionary\" d:name=\"keyNames\">"
    "<d:ElementComponent d:name=\"key\">"
    "<d:AttributeComponent d:name=\"name\" d:KeyComponent=\"1\" d:IndexOn=\"value\"/>"
    "</d:ElementComponent></d:Index>\n";

constexpr int kDocuments = 10000;

class CheckDb {
public:
  CheckDb() {
    char szDir[] = "/tmp/ambrox-check-bench-XXXXXX";
    if (!mkdtemp(szDir) || AmbAllocDbSystem(&m_pSys) != TK_OK) {
      return;
    }
    m_dir = szDir;
    m_path = m_dir + "/check.db";
    IF_Db *pDb = nullptr;
    if (m_pSys->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, kDictText, nullptr, &pDb) !=
        TK_OK) {
      return;
    }
    m_bOk = fill(pDb) == TK_OK;
    if (pDb->getTransType() != AMBX_NO_TRANS) {
      pDb->transAbort();
    }
    pDb->Release();
    (void)m_pSys->waitToClose(m_path.c_str());
  }
  ~CheckDb() {
    if (m_pSys) {
      if (!m_path.empty()) {
        m_pSys->dbRemove(m_path.c_str(), nullptr, nullptr, true);
      }
      m_pSys->Release();
    }
    if (!m_dir.empty()) {
      rmdir(m_dir.c_str());
    }
  }
  CheckDb(const CheckDb &) = delete;
  CheckDb &operator=(const CheckDb &) = delete;

  bool ok() const { return m_bOk; }
  IF_DbSystem *sys() { return m_pSys; }
  const std::string &path() const { return m_path; }

private:
  static RCODE text(IF_Db *pDb, IF_DOMNode *pNode, const std::string &s) {
    return pNode->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(s.data()),
                          static_cast<TKUINT>(s.size()), true, 0);
  }
  static RCODE fill(IF_Db *pDb) {
    TKUINT uiKey = 0, uiValue = 0, uiName = 0, uiType = 0;
    RCODE rc;
    if ((rc = pDb->getElementNameId(nullptr, "key", &uiKey)) != TK_OK ||
        (rc = pDb->getElementNameId(nullptr, "value", &uiValue)) != TK_OK ||
        (rc = pDb->getAttributeNameId(nullptr, "name", &uiName)) != TK_OK ||
        (rc = pDb->getAttributeNameId(nullptr, "type", &uiType)) != TK_OK) {
      return rc;
    }
    for (int i = 0; i < kDocuments; i++) {
      if (i % 500 == 0) {
        if (i && (rc = pDb->transCommit(nullptr)) != TK_OK) {
          return rc;
        }
        if ((rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) != TK_OK) {
          return rc;
        }
      }
      IF_DOMNode *pRoot = nullptr;
      TKUINT64 ui64Doc = 0;
      if ((rc = pDb->createRootElement(AMBX_DATA_COLLECTION, uiKey, &pRoot, &ui64Doc)) != TK_OK) {
        return rc;
      }
      const std::string keyName = "Software\\Tolvar\\Key" + std::to_string(i);
      rc = pRoot->setAttributeValueUTF8(pDb, uiName,
                                        reinterpret_cast<const TKBYTE *>(keyName.data()),
                                        static_cast<TKUINT>(keyName.size()), 0);
      for (int v = 0; v < 2 && rc == TK_OK; v++) {
        IF_DOMNode *pValue = nullptr;
        if ((rc = pRoot->createChildElement(pDb, uiValue, AMBX_LAST_CHILD, &pValue, nullptr)) !=
            TK_OK) {
          break;
        }
        const std::string valueName = v ? "Path" : "Enabled";
        rc = pValue->setAttributeValueUTF8(pDb, uiName,
                                           reinterpret_cast<const TKBYTE *>(valueName.data()),
                                           static_cast<TKUINT>(valueName.size()), 0);
        if (rc == TK_OK) {
          rc = pValue->setAttributeValueUINT64(pDb, uiType, v ? 1 : 4, 0);
        }
        if (rc == TK_OK) {
          rc = text(pDb, pValue, v ? "/usr/lib/tolvar/module" + std::to_string(i) : "1");
        }
        pValue->Release();
      }
      pRoot->Release();
      if (rc != TK_OK) {
        return rc;
      }
    }
    return pDb->transCommit(nullptr);
  }

  IF_DbSystem *m_pSys = nullptr;
  std::string m_dir;
  std::string m_path;
  bool m_bOk = false;
};

class BytesStatus : public IF_DbCheckStatus {
public:
  RCODE reportCheckProgress(AMBX_CHECK_PROGRESS *pProgress) override {
    ui64Bytes = pProgress->ui64BytesExamined;
    return TK_OK;
  }
  RCODE reportCheckCorruption(AMBX_CORRUPTION_REPORT *, TKUINT64 *) override {
    uiReports++;
    return TK_OK;
  }
  TKUINT64 ui64Bytes = 0;
  unsigned uiReports = 0;
};

CheckDb &checkDb() {
  static CheckDb *s_pDb = new CheckDb;
  return *s_pDb;
}

void runCheck(benchmark::State &state, TKUINT uiFlags) {
  CheckDb &db = checkDb();
  if (!db.ok()) {
    state.SkipWithError("the database could not be made");
    return;
  }
  double dBlocks = 0;
  for (auto _ : state) {
    BytesStatus status;
    const RCODE rc =
        db.sys()->dbCheck(db.path().c_str(), nullptr, nullptr, nullptr, uiFlags, nullptr, &status);
    if (rc != TK_OK || status.uiReports) {
      state.SkipWithError("the check found something");
      return;
    }
    dBlocks += static_cast<double>(status.ui64Bytes) / 4096.0;
  }
  state.counters["blocks/s"] = benchmark::Counter(dBlocks, benchmark::Counter::kIsRate);
}

void BM_DbCheck(benchmark::State &state) {
  runCheck(state, 0);
}
BENCHMARK(BM_DbCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

// Without the DOM links (phase 5 looks up seven links of every node in a
// sorted set): where the rest of the time goes.
void BM_DbCheckSkipDomLinks(benchmark::State &state) {
  runCheck(state, AMBX_CHECK_SKIP_DOM_LINKS);
}
BENCHMARK(BM_DbCheckSkipDomLinks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DbCheckIndexKeys(benchmark::State &state) {
  runCheck(state, AMBX_CHECK_INDEX_KEYS);
}
BENCHMARK(BM_DbCheckIndexKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
