// This engine as a key/value store: one B-tree with data in an index
// logical file, worked on through the storage layer as the document layer
// does. Each change is also logged in the roll-forward log as the document
// layer logs a value of that size (an operation packet, then the key and
// value bytes), so that a commit writes and flushes what a real one does.
// That log is written for its cost only: it is never replayed. The
// roll-forward log files are kept.
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/rfl.h"
#include "stores.h"

namespace peers {
namespace {

const TKBYTE *bytesOf(const std::string &s) {
  return reinterpret_cast<const TKBYTE *>(s.data());
}

std::string rcText(const char *pszWhat, RCODE rc) {
  char szRc[16];
  snprintf(szRc, sizeof(szRc), "0x%04X", static_cast<unsigned>(rc));
  return std::string(pszWhat) + " failed: " + szRc;
}

// The process's one system object, with the engine's flush counter in
// place before the engine starts.
IF_DbSystem *dbSystem() {
  static IF_DbSystem *pSys = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    installEngineSyncCounter();
    if (AmbAllocDbSystem(&pSys) != TK_OK) {
      pSys = nullptr;
    }
  });
  return pSys;
}

class AmbroxSession : public Session {
public:
  // pLf: the store's logical file. Its root address changes only inside
  // update transactions, which the write lock serialises.
  AmbroxSession(IF_Db *pIfDb, LFILE *pLf) : m_pDb(static_cast<F_Db *>(pIfDb)), m_pLf(pLf) {
    m_keyBuf.resize(BT_MAX_KEY_SIZE);
  }
  ~AmbroxSession() override {
    closeTree();
    if (m_pDb->getTransType() != AMBX_NO_TRANS) {
      (void)m_pDb->transAbort();
    }
    m_pDb->Release();
  }

  bool begin() override {
    RCODE rc = m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0);
    return rc == TK_OK ? openTree() : fail(rcText("transBegin", rc));
  }
  bool put(const std::string &key, const std::string &value) override {
    RCODE rc =
        m_pTree->btInsertEntry(bytesOf(key), static_cast<TKUINT>(key.size()), bytesOf(value),
                               static_cast<TKUINT>(value.size()), true, true, nullptr, nullptr);
    if (rc != TK_OK) {
      return fail(rcText("btInsertEntry", rc));
    }
    // A node creation, then the key and value as data packets: the packets
    // and bytes the document layer logs for a value of this size.
    F_Rfl *pRfl = m_pDb->getDatabase()->m_pRfl;
    F_RflOStream log(pRfl, m_pDb);
    if ((rc = pRfl->logNodeCreate(m_pDb, 1, 0, 1, 1, 0, ++m_ui64NodeId)) != TK_OK ||
        (rc = log.write(key.data(), static_cast<TKUINT>(key.size()), nullptr)) != TK_OK ||
        (rc = log.write(value.data(), static_cast<TKUINT>(value.size()), nullptr)) != TK_OK) {
      return fail(rcText("logging the change", rc));
    }
    return true;
  }
  bool commit() override {
    closeTree();
    RCODE rc = m_pDb->transCommit(nullptr);
    return rc == TK_OK || fail(rcText("transCommit", rc));
  }

  bool beginRead() override {
    RCODE rc = m_pDb->transBegin(AMBX_READ_TRANS, 255, 0);
    return rc == TK_OK ? openTree() : fail(rcText("transBegin", rc));
  }
  bool get(const std::string &key, char *buf, size_t cap, size_t *len) override {
    TKUINT uiKeyLen = static_cast<TKUINT>(key.size());
    TKUINT uiLen = 0;
    memcpy(m_keyBuf.data(), key.data(), key.size());
    RCODE rc = m_pTree->btLocateEntry(m_keyBuf.data(), BT_MAX_KEY_SIZE, &uiKeyLen, MATCH_EXACT);
    if (rc == TK_OK) {
      rc = m_pTree->btGetEntry(m_keyBuf.data(), BT_MAX_KEY_SIZE, uiKeyLen,
                               reinterpret_cast<TKBYTE *>(buf), static_cast<TKUINT>(cap), &uiLen);
    }
    *len = uiLen;
    return rc == TK_OK || fail(rcText("lookup", rc));
  }
  int scanFirst() override {
    return scanned(m_pTree->btFirstEntry(m_keyBuf.data(), BT_MAX_KEY_SIZE, &m_uiKeyLen));
  }
  int scanNext() override {
    return scanned(m_pTree->btNextEntry(m_keyBuf.data(), BT_MAX_KEY_SIZE, &m_uiKeyLen));
  }
  void endRead() override {
    closeTree();
    (void)m_pDb->transCommit(nullptr);
  }

private:
  bool openTree() {
    m_pTree = f_new F_Btree;
    if (!m_pTree) {
      return fail("no memory for a tree");
    }
    RCODE rc = m_pTree->btOpen(m_pDb, m_pLf, false, true);
    return rc == TK_OK || fail(rcText("btOpen", rc));
  }
  void closeTree() {
    if (m_pTree) {
      m_pTree->btClose();
      m_pTree->Release();
      m_pTree = nullptr;
    }
  }
  int scanned(RCODE rc) {
    if (rc == TK_ERR_EOF) {
      return 0;
    }
    TKUINT uiLen = 0;
    if (rc == TK_OK) {
      rc = m_pTree->btGetEntry(m_keyBuf.data(), BT_MAX_KEY_SIZE, m_uiKeyLen, m_value,
                               sizeof(m_value), &uiLen);
    }
    if (rc != TK_OK) {
      fail(rcText("scan", rc));
      return -1;
    }
    return 1;
  }

  F_Db *m_pDb;
  LFILE *m_pLf;
  F_Btree *m_pTree = nullptr;
  std::vector<TKBYTE> m_keyBuf;
  TKUINT m_uiKeyLen = 0;
  TKUINT64 m_ui64NodeId = 0;
  TKBYTE m_value[128];
};

class AmbroxStore : public Store {
public:
  ~AmbroxStore() override {
    if (m_pIfDb) {
      if (static_cast<F_Db *>(m_pIfDb)->getTransType() != AMBX_NO_TRANS) {
        (void)m_pIfDb->transAbort();
      }
      m_pIfDb->Release();
      dbSystem()->dbRemove(m_path.c_str(), nullptr, nullptr, true);
    }
  }
  const char *name() const override { return "ambrox"; }
  bool create(const std::string &dir) override {
    IF_DbSystem *pSys = dbSystem();
    if (!pSys) {
      return fail("the engine did not start");
    }
    m_path = dir + "/kv.db";
    AMBX_CREATE_OPTS opts{};
    opts.uiBlockSize = 4096;
    opts.bKeepRflFiles = 1;
    RCODE rc = pSys->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, nullptr, &opts, &m_pIfDb);
    if (rc != TK_OK) {
      return fail(rcText("dbCreate", rc));
    }
    F_Db *pDb = static_cast<F_Db *>(m_pIfDb);
    if ((rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0)) != TK_OK ||
        (rc = pDb->getDatabase()->lFileCreate(pDb, &m_lf, nullptr, 200, AMB_LF_INDEX, false, true,
                                              0)) != TK_OK ||
        (rc = pDb->transCommit(nullptr)) != TK_OK) {
      return fail(rcText("creating the tree", rc));
    }
    return setCacheBytes(m_ui64CacheBytes);
  }
  bool setCacheBytes(uint64_t ui64Bytes) override {
    // The limit is process-wide: the block cache and the node cache share
    // it, and only one store of this engine works at a time here.
    m_ui64CacheBytes = ui64Bytes;
    RCODE rc = dbSystem()->setHardMemoryLimit(0, false, 0, ui64Bytes, 0, false);
    return rc == TK_OK || fail(rcText("setHardMemoryLimit", rc));
  }
  bool settle() override {
    RCODE rc = m_pIfDb->doCheckpoint(255);
    return rc == TK_OK || fail(rcText("doCheckpoint", rc));
  }
  std::unique_ptr<Session> session() override {
    IF_Db *pIfDb = nullptr;
    RCODE rc = dbSystem()->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, false, &pIfDb);
    if (rc != TK_OK) {
      fail(rcText("dbOpen", rc));
      return nullptr;
    }
    return std::make_unique<AmbroxSession>(pIfDb, &m_lf);
  }
  uint64_t syncCalls() const override { return engineSyncCalls(); }

private:
  IF_Db *m_pIfDb = nullptr;
  LFILE m_lf{};
  std::string m_path;
  uint64_t m_ui64CacheBytes = 64u << 20;
};

} // namespace

std::unique_ptr<Store> makeAmbroxStore() {
  return std::make_unique<AmbroxStore>();
}

// The same system object for the whole-database checks (check.cpp).
IF_DbSystem *ambroxDbSystem() {
  return dbSystem();
}

} // namespace peers
