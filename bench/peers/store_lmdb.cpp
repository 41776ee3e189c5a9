// LMDB as a key/value store: one environment with default flags (every
// commit flushed), one unnamed database, a map large enough for every run.
#include <lmdb.h>
#include <string.h>

#include "stores.h"

namespace peers {
namespace {

// Adapts one LMDB environment and its unnamed database to the Store and Session calls. The store
// opens both in create and lends the handles to its sessions, each of which holds one transaction
// and, for scans, one cursor. A session's return codes pass through check, which turns a failure
// into its error text. Sessions must be destroyed before their store, because closing the
// environment invalidates their handles.
std::string lmdbError(const char *pszWhat, int iRc) {
  return std::string(pszWhat) + ": " + mdb_strerror(iRc);
}

class LmdbSession : public Session {
public:
  LmdbSession(MDB_env *pEnv, MDB_dbi dbi) : m_pEnv(pEnv), m_dbi(dbi) {}
  ~LmdbSession() override {
    // The cursor goes first, while its transaction still exists; a transaction left uncommitted is
    // then discarded.
    if (m_pCursor) {
      mdb_cursor_close(m_pCursor);
    }
    if (m_pTxn) {
      mdb_txn_abort(m_pTxn);
    }
  }

  bool begin() override {
    return check("mdb_txn_begin", mdb_txn_begin(m_pEnv, nullptr, 0, &m_pTxn));
  }
  bool put(const std::string &key, const std::string &value) override {
    MDB_val k{key.size(), const_cast<char *>(key.data())};
    MDB_val v{value.size(), const_cast<char *>(value.data())};
    return check("mdb_put", mdb_put(m_pTxn, m_dbi, &k, &v, 0));
  }
  bool commit() override {
    MDB_txn *pTxn = m_pTxn;
    // Cleared before the call because mdb_txn_commit frees the transaction even when it fails, and
    // the destructor would otherwise abort a freed handle.
    m_pTxn = nullptr;
    return check("mdb_txn_commit", mdb_txn_commit(pTxn));
  }

  bool beginRead() override {
    return check("mdb_txn_begin", mdb_txn_begin(m_pEnv, nullptr, MDB_RDONLY, &m_pTxn));
  }
  bool get(const std::string &key, char *buf, size_t cap, size_t *len) override {
    MDB_val k{key.size(), const_cast<char *>(key.data())};
    MDB_val v;
    if (!check("mdb_get", mdb_get(m_pTxn, m_dbi, &k, &v))) {
      return false;
    }
    // LMDB hands back a pointer into its map, valid only within the transaction, hence the copy. A
    // 200-byte value with cap 128 is cut to 128 bytes, yet *len reports 200.
    memcpy(buf, v.mv_data, v.mv_size < cap ? v.mv_size : cap);
    *len = v.mv_size;
    return true;
  }
  int scanFirst() override {
    // The cursor is kept for repeated scans in one transaction; endRead closes it.
    if (!m_pCursor && !check("mdb_cursor_open", mdb_cursor_open(m_pTxn, m_dbi, &m_pCursor))) {
      return -1;
    }
    return step(MDB_FIRST);
  }
  int scanNext() override { return step(MDB_NEXT); }
  void endRead() override {
    if (m_pCursor) {
      mdb_cursor_close(m_pCursor);
      m_pCursor = nullptr;
    }
    if (m_pTxn) {
      // A read transaction has nothing to write, so aborting simply gives up its snapshot.
      mdb_txn_abort(m_pTxn);
      m_pTxn = nullptr;
    }
  }

private:
  bool check(const char *pszWhat, int iRc) {
    return iRc == MDB_SUCCESS || fail(lmdbError(pszWhat, iRc));
  }
  int step(MDB_cursor_op op) {
    MDB_val k;
    MDB_val v;
    const int iRc = mdb_cursor_get(m_pCursor, &k, &v, op);
    if (iRc == MDB_NOTFOUND) {
      return 0;
    }
    if (!check("mdb_cursor_get", iRc)) {
      return -1;
    }
    memcpy(m_key, k.mv_data, k.mv_size < sizeof(m_key) ? k.mv_size : sizeof(m_key));
    memcpy(m_value, v.mv_data, v.mv_size < sizeof(m_value) ? v.mv_size : sizeof(m_value));
    return 1;
  }

  MDB_env *m_pEnv;
  MDB_dbi m_dbi;
  MDB_txn *m_pTxn = nullptr;
  MDB_cursor *m_pCursor = nullptr;
  char m_key[128];
  char m_value[128];
};

class LmdbStore : public Store {
public:
  ~LmdbStore() override {
    if (m_pEnv) {
      mdb_env_close(m_pEnv);
    }
  }
  const char *name() const override { return "lmdb"; }
  bool create(const std::string &dir) override {
    int iRc;
    MDB_txn *pTxn = nullptr;
    // The map size, 16 GiB here, is the upper limit of the database; a put beyond it fails.
    if ((iRc = mdb_env_create(&m_pEnv)) != MDB_SUCCESS ||
        (iRc = mdb_env_set_mapsize(m_pEnv, size_t{16} << 30)) != MDB_SUCCESS ||
        (iRc = mdb_env_open(m_pEnv, dir.c_str(), 0, 0644)) != MDB_SUCCESS ||
        (iRc = mdb_txn_begin(m_pEnv, nullptr, 0, &pTxn)) != MDB_SUCCESS) {
      return fail(lmdbError("opening the environment", iRc));
    }
    if ((iRc = mdb_dbi_open(pTxn, nullptr, 0, &m_dbi)) != MDB_SUCCESS) {
      mdb_txn_abort(pTxn);
      return fail(lmdbError("mdb_dbi_open", iRc));
    }
    // The database handle becomes usable by later transactions only once the one that opened it
    // commits.
    return (iRc = mdb_txn_commit(pTxn)) == MDB_SUCCESS || fail(lmdbError("mdb_txn_commit", iRc));
  }
  bool setCacheBytes(uint64_t) override { return true; }
  bool settle() override { return true; }
  std::unique_ptr<Session> session() override {
    return std::make_unique<LmdbSession>(m_pEnv, m_dbi);
  }
  uint64_t syncCalls() const override { return processSyncCalls(); }

private:
  MDB_env *m_pEnv = nullptr;
  MDB_dbi m_dbi = 0;
};

} // namespace

std::unique_ptr<Store> makeLmdbStore() {
  return std::make_unique<LmdbStore>();
}

} // namespace peers
