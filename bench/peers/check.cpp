// The whole-database check beside SQLite's: 10,000 registry-shaped
// records (a key with a name, two values with a name, a type and a text).
//
// This engine holds them as documents of the data collection with an index
// on the key names; "check" is dbCheck without the index keys (every
// B-tree, chain and DOM link), "check_index_keys" with them (each index
// compared with the keys its documents give). SQLite holds them as one
// row per key in a table with the key name as primary key and an index on
// the second value's text; "check" is PRAGMA quick_check (pages, records
// and order, without comparing indexes with the table), "check_index_keys"
// PRAGMA integrity_check (also every index entry against its row). Both
// open and close the database around each check. The figure is the time of
// one whole check; the counter "pages_per_s" is the blocks or pages the
// check covered per second.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ambrox/storage/database.h"
#include "peers.h"

namespace peers {

IF_DbSystem *ambroxDbSystem();

namespace {

constexpr int kRecords = 10000;

std::string keyName(int i) {
  return "Software\\Tolvar\\Key" + std::to_string(i);
}
std::string pathText(int i) {
  return "/usr/lib/tolvar/module" + std::to_string(i);
}

// A fresh folder below the scratch directory, removed with everything in it.
class ScratchDir {
public:
  explicit ScratchDir(const char *pszWhat) {
    std::string pattern = options().scratchDir + "/peers-check-" + pszWhat + "-XXXXXX";
    if (mkdtemp(pattern.data())) {
      m_path = pattern;
    }
  }
  ~ScratchDir() {
    if (!m_path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(m_path, ec);
    }
  }
  bool ok() const { return !m_path.empty(); }
  const std::string &path() const { return m_path; }

private:
  std::string m_path;
};

const char kDictText[] =
    "<d:element xmlns:d=\"urn:ambrox:dictionary\" d:name=\"key\" d:type=\"nodata\"/>\n"
    "<d:element xmlns:d=\"urn:ambrox:dictionary\" d:name=\"value\" d:type=\"string\"/>\n"
    "<d:attribute xmlns:d=\"urn:ambrox:dictionary\" d:name=\"name\" d:type=\"string\"/>\n"
    "<d:attribute xmlns:d=\"urn:ambrox:dictionary\" d:name=\"type\" d:type=\"integer\"/>\n"
    "<d:Index xmlns:d=\"urn:ambrox:dictionary\" d:name=\"keyNames\">"
    "<d:ElementComponent d:name=\"key\">"
    "<d:AttributeComponent d:name=\"name\" d:KeyComponent=\"1\" d:IndexOn=\"value\"/>"
    "</d:ElementComponent></d:Index>\n";

RCODE setText(IF_Db *pDb, IF_DOMNode *pNode, const std::string &s) {
  return pNode->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(s.data()),
                        static_cast<TKUINT>(s.size()), true, 0);
}

RCODE setName(IF_Db *pDb, IF_DOMNode *pNode, TKUINT uiName, const std::string &s) {
  return pNode->setAttributeValueUTF8(pDb, uiName, reinterpret_cast<const TKBYTE *>(s.data()),
                                      static_cast<TKUINT>(s.size()), 0);
}

RCODE fillAmbrox(IF_Db *pDb) {
  TKUINT uiKey = 0, uiValue = 0, uiName = 0, uiType = 0;
  RCODE rc;
  if ((rc = pDb->getElementNameId(nullptr, "key", &uiKey)) != TK_OK ||
      (rc = pDb->getElementNameId(nullptr, "value", &uiValue)) != TK_OK ||
      (rc = pDb->getAttributeNameId(nullptr, "name", &uiName)) != TK_OK ||
      (rc = pDb->getAttributeNameId(nullptr, "type", &uiType)) != TK_OK) {
    return rc;
  }
  for (int i = 0; i < kRecords; i++) {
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
    rc = setName(pDb, pRoot, uiName, keyName(i));
    for (int v = 0; v < 2 && rc == TK_OK; v++) {
      IF_DOMNode *pValue = nullptr;
      if ((rc = pRoot->createChildElement(pDb, uiValue, AMBX_LAST_CHILD, &pValue, nullptr)) !=
          TK_OK) {
        break;
      }
      rc = setName(pDb, pValue, uiName, v ? "Path" : "Enabled");
      if (rc == TK_OK) {
        rc = pValue->setAttributeValueUINT64(pDb, uiType, v ? 1 : 4, 0);
      }
      if (rc == TK_OK) {
        rc = setText(pDb, pValue, v ? pathText(i) : "1");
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

// The blocks a check read, from its last progress record.
class BlockCount : public IF_DbCheckStatus {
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

void checkAmbrox(benchmark::State &state, TKUINT uiFlags) {
  IF_DbSystem *pSys = ambroxDbSystem();
  ScratchDir dir("ambrox");
  if (!pSys || !dir.ok()) {
    state.SkipWithError("no engine or no scratch folder");
    return;
  }
  const std::string path = dir.path() + "/check.db";
  IF_Db *pDb = nullptr;
  RCODE rc = pSys->dbCreate(path.c_str(), nullptr, nullptr, nullptr, kDictText, nullptr, &pDb);
  if (rc == TK_OK) {
    rc = fillAmbrox(pDb);
    if (pDb->getTransType() != AMBX_NO_TRANS) {
      pDb->transAbort();
    }
    pDb->Release();
    (void)pSys->waitToClose(path.c_str());
  }
  if (rc != TK_OK) {
    state.SkipWithError("the database could not be made");
    return;
  }
  double dBlocks = 0;
  for (auto _ : state) {
    BlockCount status;
    rc = pSys->dbCheck(path.c_str(), nullptr, nullptr, nullptr, uiFlags, nullptr, &status);
    if (rc != TK_OK || status.uiReports) {
      state.SkipWithError("the check found something");
      break;
    }
    dBlocks += static_cast<double>(status.ui64Bytes) / 4096.0;
  }
  state.counters["pages_per_s"] = benchmark::Counter(dBlocks, benchmark::Counter::kIsRate);
  (void)pSys->dbRemove(path.c_str(), nullptr, nullptr, true);
}

bool sqliteExec(sqlite3 *pDb, const char *pszSql) {
  return sqlite3_exec(pDb, pszSql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool fillSqlite(sqlite3 *pDb) {
  sqlite3_stmt *pPut = nullptr;
  if (!sqliteExec(pDb, "CREATE TABLE reg(name TEXT PRIMARY KEY, enabled_type INTEGER, "
                       "enabled TEXT, path_type INTEGER, path TEXT);") ||
      !sqliteExec(pDb, "CREATE INDEX reg_path ON reg(path);") ||
      sqlite3_prepare_v2(pDb, "INSERT INTO reg VALUES(?1, 4, '1', 1, ?2)", -1, &pPut, nullptr) !=
          SQLITE_OK) {
    return false;
  }
  bool bOk = sqliteExec(pDb, "BEGIN;");
  for (int i = 0; bOk && i < kRecords; i++) {
    const std::string name = keyName(i);
    const std::string path = pathText(i);
    sqlite3_bind_text(pPut, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(pPut, 2, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    bOk = sqlite3_step(pPut) == SQLITE_DONE;
    sqlite3_reset(pPut);
    if (bOk && (i + 1) % 500 == 0) {
      bOk = sqliteExec(pDb, "COMMIT;") && sqliteExec(pDb, "BEGIN;");
    }
  }
  sqlite3_finalize(pPut);
  return bOk && sqliteExec(pDb, "COMMIT;");
}

// The first column of a one-row pragma.
bool pragmaText(sqlite3 *pDb, const char *pszSql, std::string *pText) {
  sqlite3_stmt *pStmt = nullptr;
  if (sqlite3_prepare_v2(pDb, pszSql, -1, &pStmt, nullptr) != SQLITE_OK) {
    return false;
  }
  const bool bRow = sqlite3_step(pStmt) == SQLITE_ROW;
  if (bRow) {
    const unsigned char *psz = sqlite3_column_text(pStmt, 0);
    *pText = psz ? reinterpret_cast<const char *>(psz) : "";
  }
  sqlite3_finalize(pStmt);
  return bRow;
}

void checkSqlite(benchmark::State &state, const char *pszPragma) {
  ScratchDir dir("sqlite");
  sqlite3 *pDb = nullptr;
  const std::string path = dir.path() + "/check.sqlite";
  // The default journal, page size and cache of a fresh database.
  std::string pages;
  const bool bMade = dir.ok() && sqlite3_open(path.c_str(), &pDb) == SQLITE_OK && fillSqlite(pDb) &&
                     pragmaText(pDb, "PRAGMA page_count;", &pages);
  sqlite3_close(pDb);
  if (!bMade) {
    state.SkipWithError("the database could not be made");
    return;
  }
  double dPages = 0;
  for (auto _ : state) {
    // Opened and closed around each check, as dbCheck opens and closes the
    // database it checks.
    pDb = nullptr;
    std::string answer;
    const bool bOk = sqlite3_open(path.c_str(), &pDb) == SQLITE_OK &&
                     pragmaText(pDb, pszPragma, &answer) && answer == "ok";
    sqlite3_close(pDb);
    if (!bOk) {
      state.SkipWithError("the check found something");
      break;
    }
    dPages += std::stod(pages);
  }
  state.counters["pages_per_s"] = benchmark::Counter(dPages, benchmark::Counter::kIsRate);
}

} // namespace

void registerCheckWorkloads() {
  benchmark::RegisterBenchmark("check/ambrox", [](benchmark::State &st) { checkAmbrox(st, 0); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("check/sqlite",
                               [](benchmark::State &st) { checkSqlite(st, "PRAGMA quick_check;"); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("check_index_keys/ambrox",
                               [](benchmark::State &st) { checkAmbrox(st, AMBX_CHECK_INDEX_KEYS); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      "check_index_keys/sqlite",
      [](benchmark::State &st) { checkSqlite(st, "PRAGMA integrity_check;"); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

} // namespace peers
