// SQLite as a key/value store: one WITHOUT ROWID table with a BLOB primary
// key, WAL journal, synchronous=FULL (every commit flushes the WAL),
// prepared statements, one connection per session.
#include <sqlite3.h>
#include <string.h>

#include "stores.h"

namespace peers {
namespace {

// Runs the key/value calls as SQL, with one connection per session. The store itself keeps only a
// path and a cache size; open configures a connection, makes sure the table exists and prepares
// the three statements that put, get and the scan reuse. Transactions are plain SQL run through
// exec. A session reads the cache size when it opens, so a change reaches later sessions only.
class SqliteSession : public Session {
public:
  ~SqliteSession() override {
    for (sqlite3_stmt *pStmt : {m_pPut, m_pGet, m_pScan}) {
      // Finalizing null does nothing, so a half-opened session can be torn down too. The
      // statements go first because sqlite3_close refuses while any remain.
      sqlite3_finalize(pStmt);
    }
    sqlite3_close(m_pDb);
  }

  bool open(const std::string &path, uint64_t ui64CacheBytes) {
    if (sqlite3_open_v2(path.c_str(), &m_pDb,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      return fail("sqlite3_open_v2");
    }
    // Milliseconds, so ten minutes: a session that finds the database locked waits for the other
    // writer instead of failing at once.
    sqlite3_busy_timeout(m_pDb, 600000);
    // A negative cache_size counts KiB rather than pages. The division rounds up: 1025 bytes
    // become 2 KiB, and 64 MiB becomes 65536.
    const std::string cache =
        "PRAGMA cache_size=-" + std::to_string((ui64CacheBytes + 1023) / 1024) + ";";
    if (!exec("PRAGMA journal_mode=WAL;") || !exec("PRAGMA synchronous=FULL;") ||
        !exec(cache.c_str()) ||
        !exec("CREATE TABLE IF NOT EXISTS kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;")) {
      return false;
    }
    return prepare("INSERT INTO kv(k, v) VALUES(?1, ?2)", &m_pPut) &&
           prepare("SELECT v FROM kv WHERE k = ?1", &m_pGet) &&
           prepare("SELECT k, v FROM kv ORDER BY k", &m_pScan);
  }

  bool exec(const char *pszSql) {
    char *pszErr = nullptr;
    if (sqlite3_exec(m_pDb, pszSql, nullptr, nullptr, &pszErr) != SQLITE_OK) {
      std::string what = std::string(pszSql) + ": " + (pszErr ? pszErr : "?");
      sqlite3_free(pszErr);
      return fail(what);
    }
    return true;
  }

  // IMMEDIATE takes the write lock here, so competing sessions queue at begin and not in their
  // first put.
  bool begin() override { return exec("BEGIN IMMEDIATE;"); }
  bool put(const std::string &key, const std::string &value) override {
    // SQLITE_STATIC means SQLite keeps the caller's pointers without copying, so key and value
    // must stay alive until the step is done. A key already in the table makes the insert fail.
    sqlite3_bind_blob(m_pPut, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(m_pPut, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    const int iRc = sqlite3_step(m_pPut);
    sqlite3_reset(m_pPut);
    return iRc == SQLITE_DONE || fail(std::string("insert: ") + sqlite3_errmsg(m_pDb));
  }
  bool commit() override { return exec("COMMIT;"); }

  bool beginRead() override { return exec("BEGIN;"); }
  bool get(const std::string &key, char *buf, size_t cap, size_t *len) override {
    sqlite3_bind_blob(m_pGet, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    bool bOk = false;
    if (sqlite3_step(m_pGet) == SQLITE_ROW) {
      const size_t uiLen = static_cast<size_t>(sqlite3_column_bytes(m_pGet, 0));
      // The column pointer is valid only until the statement is reset, so the copy comes first.
      memcpy(buf, sqlite3_column_blob(m_pGet, 0), uiLen < cap ? uiLen : cap);
      *len = uiLen;
      bOk = true;
    }
    sqlite3_reset(m_pGet);
    return bOk || fail("lookup found nothing");
  }
  int scanFirst() override {
    sqlite3_reset(m_pScan);
    return scanNext();
  }
  int scanNext() override {
    // Stepping again after SQLITE_DONE would restart the query, so callers must stop at 0.
    const int iRc = sqlite3_step(m_pScan);
    if (iRc == SQLITE_DONE) {
      return 0;
    }
    if (iRc != SQLITE_ROW) {
      fail(std::string("scan: ") + sqlite3_errmsg(m_pDb));
      return -1;
    }
    copyOut(sqlite3_column_blob(m_pScan, 0), sqlite3_column_bytes(m_pScan, 0), m_key);
    copyOut(sqlite3_column_blob(m_pScan, 1), sqlite3_column_bytes(m_pScan, 1), m_value);
    return 1;
  }
  void endRead() override {
    // A SELECT left unfinished would keep its read snapshot open past the COMMIT.
    sqlite3_reset(m_pScan);
    (void)exec("COMMIT;");
  }

private:
  bool prepare(const char *pszSql, sqlite3_stmt **ppStmt) {
    return sqlite3_prepare_v3(m_pDb, pszSql, -1, SQLITE_PREPARE_PERSISTENT, ppStmt, nullptr) ==
               SQLITE_OK ||
           fail(std::string(pszSql) + ": " + sqlite3_errmsg(m_pDb));
  }
  static void copyOut(const void *pv, int iLen, char (&buf)[128]) {
    memcpy(buf, pv,
           static_cast<size_t>(iLen) < sizeof(buf) ? static_cast<size_t>(iLen) : sizeof(buf));
  }

  sqlite3 *m_pDb = nullptr;
  sqlite3_stmt *m_pPut = nullptr;
  sqlite3_stmt *m_pGet = nullptr;
  sqlite3_stmt *m_pScan = nullptr;
  char m_key[128];
  char m_value[128];
};

class SqliteStore : public Store {
public:
  const char *name() const override { return "sqlite"; }
  bool create(const std::string &dir) override {
    m_path = dir + "/kv.sqlite";
    // This connection closes on return; the table and the WAL mode persist in the file.
    SqliteSession first;
    return first.open(m_path, m_ui64CacheBytes) || fail(first.error());
  }
  bool setCacheBytes(uint64_t ui64Bytes) override {
    m_ui64CacheBytes = ui64Bytes;
    return true;
  }
  bool settle() override {
    SqliteSession s;
    return (s.open(m_path, m_ui64CacheBytes) && s.exec("PRAGMA wal_checkpoint(TRUNCATE);")) ||
           fail(s.error());
  }
  std::unique_ptr<Session> session() override {
    auto s = std::make_unique<SqliteSession>();
    if (!s->open(m_path, m_ui64CacheBytes)) {
      // The session is about to be destroyed, so its reason moves to the store.
      fail(s->error());
      return nullptr;
    }
    return s;
  }
  uint64_t syncCalls() const override { return processSyncCalls(); }

private:
  std::string m_path;
  uint64_t m_ui64CacheBytes = 64u << 20;
};

} // namespace

std::unique_ptr<Store> makeSqliteStore() {
  return std::make_unique<SqliteStore>();
}

} // namespace peers
