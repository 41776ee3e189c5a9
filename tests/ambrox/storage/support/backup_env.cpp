/*
 * Lets backup and restore tests run against memory and inspect what happened. A backup stream is
 * collected by MemSink, can be handed back through MemSource, and Reports logs the restore's
 * callbacks as text while steering it with prepared answers or failures. The database helpers
 * write one known value into the test collections and read it back, so a test can tell which state
 * a restored database holds. The remaining helpers take files, headers and backup streams apart
 * byte by byte.
 */
#include "support/backup_env.h"
#include "support/reserved_trees.h"

#include <dirent.h>
#include <fstream>
#include <iterator>

namespace backup_test {

// A write that would pass the limit is refused whole and stores nothing. With uiFailAfter at 100
// and 80 bytes held, 20 more are accepted, but 21 return rcFail and leave the 80 in place.
RCODE MemSink::WriteData(const void *pvData, TKUINT uiDataLen) {
  if (bytes.size() + uiDataLen > uiFailAfter) {
    return rcFail;
  }
  const TKBYTE *puc = static_cast<const TKBYTE *>(pvData);
  bytes.insert(bytes.end(), puc, puc + uiDataLen);
  return TK_OK;
}

// Opening only points m_pOpen at the stored bytes, without a copy, so they must stay unchanged
// until the source is closed. The position starts at 0 again on every open.
RCODE MemSource::openBackupSet() {
  calls.push_back("openBackupSet");
  m_pOpen = &full;
  m_pos = 0;
  return TK_OK;
}

// The call is logged before the lookup, so a request for an absent file number still shows up in
// calls. Such a request leaves the previously open stream and its position as they were.
RCODE MemSource::openOne(const std::map<TKUINT, Bytes> &m, TKUINT n, const char *pszWhat) {
  calls.push_back(std::string(pszWhat) + " " + std::to_string(n));
  auto it = m.find(n);
  if (it == m.end()) {
    return TK_ERR_PATH_NOT_FOUND;
  }
  m_pOpen = &it->second;
  m_pos = 0;
  return TK_OK;
}

RCODE MemSource::openRflFile(TKUINT uiFileNum) {
  return openOne(rfls, uiFileNum, "openRflFile");
}

RCODE MemSource::openIncFile(TKUINT uiFileNum) {
  return openOne(incs, uiFileNum, "openIncFile");
}

// A short read delivers what is left along with the end-of-file code, so the caller must look at
// the count even on that error. Ten bytes read in fours give 4, 4, then 2 with TK_ERR_FILE_EOF. A
// read that ends exactly at the last byte still returns TK_OK.
RCODE MemSource::read(TKUINT uiLength, void *pvBuffer, TKUINT *puiBytesRead) {
  ulReads++;
  if (!m_pOpen) {
    *puiBytesRead = 0;
    return TK_ERR_ILLEGAL_OP;
  }
  const size_t uiLeft = m_pOpen->size() - m_pos;
  const size_t uiCopy = uiLength < uiLeft ? uiLength : uiLeft;
  memcpy(pvBuffer, m_pOpen->data() + m_pos, uiCopy);
  m_pos += uiCopy;
  *puiBytesRead = uiCopy;
  return uiCopy < uiLength ? TK_ERR_FILE_EOF : TK_OK;
}

RCODE MemSource::close() {
  calls.push_back("close");
  m_pOpen = nullptr;
  return TK_OK;
}

// Has the same effect as close; only the logged name differs, which lets a test see how the reader
// ended the file.
RCODE MemSource::abortFile() {
  calls.push_back("abortFile");
  m_pOpen = nullptr;
  return TK_OK;
}

namespace {
// Numbers are logged in decimal, error codes included: 0xD12B appears as "error 53547".
std::string n(unsigned long long u) {
  return std::to_string(u);
}
} // namespace

// Matches by prefix, so "rflRead 1" also counts file 12; add the trailing space to mean file 1
// alone. An empty prefix counts all reports.
size_t Reports::count(const std::string &prefix) const {
  size_t c = 0;
  for (const std::string &s : reports) {
    c += s.compare(0, prefix.size(), prefix) == 0;
  }
  return c;
}

// The report is logged first, so one that is made to fail is still recorded. failPrefix goes on
// failing every match, while answerAt is dropped after its first answer other than
// RESTORE_CONTINUE. Without such an answer *pe keeps the value the caller put there.
RCODE Reports::answer(eRestoreAction *pe, const std::string &what) {
  reports.push_back(what);
  if (!failPrefix.empty() && what.compare(0, failPrefix.size(), failPrefix) == 0) {
    return rcFail;
  }
  if (answerAt) {
    const eRestoreAction e = answerAt(what);
    if (e != RESTORE_CONTINUE) {
      *pe = e;
      answerAt = nullptr;
    }
  }
  return TK_OK;
}

RCODE Reports::reportProgress(eRestoreAction *pe, TKUINT64 a, TKUINT64 b) {
  return answer(pe, "progress " + n(a) + " " + n(b));
}
// Does not go through answer, so failPrefix and answerAt have no effect on error reports;
// errorAnswer decides each time.
RCODE Reports::reportError(eRestoreAction *pe, RCODE rc) {
  reports.push_back("error " + n(rc));
  *pe = errorAnswer;
  return TK_OK;
}
RCODE Reports::reportOpenRflFile(eRestoreAction *pe, TKUINT f) {
  return answer(pe, "openRflFile " + n(f));
}
RCODE Reports::reportRflRead(eRestoreAction *pe, TKUINT f, TKUINT b) {
  return answer(pe, "rflRead " + n(f) + " " + n(b));
}
RCODE Reports::reportBeginTrans(eRestoreAction *pe, TKUINT64 t) {
  return answer(pe, "beginTrans " + n(t));
}
RCODE Reports::reportCommitTrans(eRestoreAction *pe, TKUINT64 t) {
  return answer(pe, "commitTrans " + n(t));
}
RCODE Reports::reportAbortTrans(eRestoreAction *pe, TKUINT64 t) {
  return answer(pe, "abortTrans " + n(t));
}
// Reports that log only their name can be counted and ordered, but not told apart by transaction
// or node.
RCODE Reports::reportBlockChainFree(eRestoreAction *pe, TKUINT64, TKUINT64, TKUINT, TKUINT,
                                    TKUINT) {
  return answer(pe, "blockChainFree");
}
RCODE Reports::reportIndexSuspend(eRestoreAction *pe, TKUINT64, TKUINT) {
  return answer(pe, "indexSuspend");
}
RCODE Reports::reportIndexResume(eRestoreAction *pe, TKUINT64, TKUINT) {
  return answer(pe, "indexResume");
}
RCODE Reports::reportReduce(eRestoreAction *pe, TKUINT64 t, TKUINT c) {
  return answer(pe, "reduce " + n(t) + " " + n(c));
}
RCODE Reports::reportUpgrade(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT) {
  return answer(pe, "upgrade");
}
RCODE Reports::reportEnableEncryption(eRestoreAction *pe, TKUINT64) {
  return answer(pe, "enableEncryption");
}
RCODE Reports::reportWrapKey(eRestoreAction *pe, TKUINT64) {
  return answer(pe, "wrapKey");
}
RCODE Reports::reportRollOverDbKey(eRestoreAction *pe, TKUINT64) {
  return answer(pe, "rollOverDbKey");
}
RCODE Reports::reportDocumentDone(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64) {
  return answer(pe, "documentDone");
}
RCODE Reports::reportNodeDelete(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64) {
  return answer(pe, "nodeDelete");
}
RCODE Reports::reportAttributeDelete(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64, TKUINT) {
  return answer(pe, "attributeDelete");
}
RCODE Reports::reportNodeChildrenDelete(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64, TKUINT) {
  return answer(pe, "nodeChildrenDelete");
}
RCODE Reports::reportNodeCreate(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64, TKUINT, TKUINT,
                                TKUINT) {
  return answer(pe, "nodeCreate");
}
RCODE Reports::reportInsertBefore(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64, TKUINT64,
                                  TKUINT64) {
  return answer(pe, "insertBefore");
}
RCODE Reports::reportEncryptedNodeUpdate(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64) {
  return answer(pe, "encryptedNodeUpdate");
}
RCODE Reports::reportNodeSetValue(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64) {
  return answer(pe, "nodeSetValue");
}
RCODE Reports::reportAttributeSetValue(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64, TKUINT) {
  return answer(pe, "attributeSetValue");
}
RCODE Reports::reportNodeFlagsUpdate(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64, TKUINT, bool) {
  return answer(pe, "nodeFlagsUpdate");
}
RCODE Reports::reportNodeSetPrefixId(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64, TKUINT,
                                     TKUINT) {
  return answer(pe, "nodeSetPrefixId");
}
RCODE Reports::reportNodeSetMetaValue(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64, TKUINT64) {
  return answer(pe, "nodeSetMetaValue");
}
// Logs transaction, collection and value, enough to match the report to a particular setIds call.
RCODE Reports::reportSetNextNodeId(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 v) {
  return answer(pe, "setNextNodeId " + n(t) + " " + n(c) + " " + n(v));
}

// Creates the database, adds the test collections in one transaction and returns a reopened handle
// that the caller must release. Any failure gives nullptr, with the reason in *prc if prc is
// given.
F_Db *createDb(IF_DbSystem *pSys, const std::string &path, bool bKeepRflFiles, TKUINT uiBlockSize,
               RCODE *prc) {
  AMBX_CREATE_OPTS opts{};
  opts.bKeepRflFiles = bKeepRflFiles ? 1 : 0;
  opts.uiBlockSize = uiBlockSize;
  IF_Db *pIfDb = nullptr;
  RCODE rc = pSys->dbCreate(path.c_str(), nullptr, nullptr, nullptr, nullptr, &opts, &pIfDb);
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  if (RC_OK(rc) && RC_OK(rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr))) {
    for (TKUINT uiColl : kColls) {
      LFILE lf{};
      if (RC_BAD(rc = pDb->m_pDatabase->lFileCreate(pDb, &lf, nullptr, uiColl, AMB_LF_COLLECTION,
                                                    false, true, 0))) {
        break;
      }
    }
    // The comma expression aborts but yields the earlier rc, so the abort's own result cannot hide
    // why lFileCreate failed.
    rc = RC_OK(rc) ? pDb->transCommit(nullptr) : (pDb->transAbort(), rc);
  }
  if (RC_OK(rc)) {
    // The test collections join the dictionary an open builds.
    pIfDb->Release();
    // Cleared so that a failed open does not make the cleanup below release the old handle a
    // second time.
    pIfDb = nullptr;
    rc = pSys->dbOpen(path.c_str(), nullptr, nullptr, nullptr, true, &pIfDb);
    pDb = static_cast<F_Db *>(pIfDb);
  }
  if (prc) {
    *prc = rc;
  }
  if (RC_BAD(rc) && pIfDb) {
    pIfDb->Release();
    return nullptr;
  }
  return pDb;
}

// Sets all test collections to the same value in one transaction, or none of them: a failure
// aborts. The transaction id is handed out only after a successful commit.
RCODE setIds(F_Db *pDb, TKUINT64 ui64Value, TKUINT64 *pui64TransId) {
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
  if (RC_BAD(rc)) {
    return rc;
  }
  const TKUINT64 ui64TransId = pDb->getTransID();
  for (TKUINT uiColl : kColls) {
    if (RC_BAD(rc = pDb->setNextNodeId(uiColl, ui64Value))) {
      (void)pDb->transAbort();
      return rc;
    }
  }
  if (RC_OK(rc = pDb->transCommit(nullptr)) && pui64TransId) {
    *pui64TransId = ui64TransId;
  }
  return rc;
}

// Returns the values in kColls order, or an empty vector on failure, never a partial one. It reads
// inside the caller's transaction if there is one and ends only a transaction it began itself.
std::vector<TKUINT64> ids(F_Db *pDb) {
  const bool bOwn = pDb->getTransType() == AMBX_NO_TRANS;
  if (bOwn && RC_BAD(pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr))) {
    return {};
  }
  std::vector<TKUINT64> v;
  for (TKUINT uiColl : kColls) {
    F_COLLECTION *pColl = storage_test::reservedCollection(pDb, uiColl);
    if (!pColl) {
      v.clear();
      break;
    }
    v.push_back(pColl->ui64NextNodeId);
  }
  if (bOwn) {
    (void)pDb->transCommit(nullptr);
  }
  return v;
}

// A failed tree check does not stop the read, so values can come back together with an error.
// Callers need to check *pError too, and pass it in empty because success does not clear it.
std::vector<TKUINT64> idsAt(IF_DbSystem *pSys, const std::string &path, std::string *pError) {
  IF_Db *pIfDb = nullptr;
  RCODE rc = pSys->dbOpen(path.c_str(), nullptr, nullptr, nullptr, true, &pIfDb);
  if (RC_BAD(rc)) {
    *pError = "open: " + std::to_string(rc);
    return {};
  }
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  std::string detail;
  if (RC_BAD(rc = storage_test::checkReservedTrees(pDb, &detail))) {
    *pError = "reserved trees: " + std::to_string(rc) + " " + detail;
  }
  std::vector<TKUINT64> v = ids(pDb);
  if (v.empty()) {
    *pError += " a test collection is missing";
  }
  pIfDb->Release();
  return v;
}

RCODE backupToMemory(F_Db *pDb, eDbBackupType eType, Bytes *pStream, TKUINT64 *pui64TransId) {
  IF_Backup *pBackup = nullptr;
  RCODE rc = pDb->backupBegin(eType, AMBX_READ_TRANS, 0, &pBackup);
  if (RC_BAD(rc)) {
    return rc;
  }
  if (pui64TransId) {
    *pui64TransId = pBackup->getBackupTransId();
  }
  MemSink sink;
  rc = pBackup->backup(nullptr, nullptr, &sink, nullptr, nullptr);
  // The backup is ended even if writing it failed, and before the release. The first error wins,
  // and the bytes written up to a failure are still handed over.
  const RCODE rcEnd = pBackup->endBackup();
  pBackup->Release();
  *pStream = std::move(sink.bytes);
  return RC_OK(rc) ? rcEnd : rc;
}

// A missing file, or one shorter than the header, gives an all-zero header instead of an error.
AMBX_DB_HDR readHdr(const std::string &path) {
  AMBX_DB_HDR hdr{};
  Bytes b = fileBytes(path);
  if (b.size() >= sizeof(hdr)) {
    memcpy(&hdr, b.data(), sizeof(hdr));
  }
  return hdr;
}

Bytes fileBytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Takes a snapshot by file name, without descending into subdirectories. A directory that cannot
// be opened looks the same as an empty one.
std::map<std::string, Bytes> dirFiles(const std::string &dir) {
  std::map<std::string, Bytes> m;
  if (DIR *pDir = opendir(dir.c_str())) {
    while (dirent *pEnt = readdir(pDir)) {
      const std::string name = pEnt->d_name;
      if (name != "." && name != ".." && pEnt->d_type != DT_DIR) {
        m[name] = fileBytes(dir + "/" + name);
      }
    }
    closedir(pDir);
  }
  return m;
}

TKUINT32 le32(const TKBYTE *puc) {
  // Each byte is widened before the shift; a plain byte would be promoted to int, and 0x80 shifted
  // by 24 does not fit there. Bytes 01 02 00 00 give 513.
  return static_cast<TKUINT32>(puc[0]) | (static_cast<TKUINT32>(puc[1]) << 8) |
         (static_cast<TKUINT32>(puc[2]) << 16) | (static_cast<TKUINT32>(puc[3]) << 24);
}

void putLe32(TKBYTE *puc, TKUINT32 ui32) {
  for (int i = 0; i < 4; i++) {
    puc[i] = static_cast<TKBYTE>(ui32 >> (8 * i));
  }
}

// Skips the first two blocks, then steps over records of a 4-byte number and one block of uiB
// bytes. With uiB at 4096 they start at 8192, 12292 and so on. *pMarkerPos stays at the largest
// size_t if no end marker is found.
std::vector<Record> records(const Bytes &stream, TKUINT uiB, size_t *pMarkerPos) {
  std::vector<Record> v;
  *pMarkerPos = static_cast<size_t>(-1);
  size_t pos = 2 * uiB;
  // Only the 4-byte number has to fit, so a stream cut off inside a block still lists that last
  // record.
  while (pos + 4 <= stream.size()) {
    const TKUINT32 ui32 = le32(&stream[pos]);
    if (ui32 == BACKUP_END_MARKER) {
      *pMarkerPos = pos;
      break;
    }
    v.push_back({pos, ui32});
    pos += 4 + uiB;
  }
  return v;
}

} // namespace backup_test
