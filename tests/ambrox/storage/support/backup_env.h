// Helpers of the backup and restore tests: a backup sink and a restore
// source in memory, a restore status object that records its reports and
// can stop or fail at one of them, and databases whose state is a few
// collections' next node ids.
//
// The databases need a seam layer that puts the test collections into
// every dictionary an open builds (the maintenance tests' layer).
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_BACKUP_ENV_H
#define TESTS_AMBROX_STORAGE_SUPPORT_BACKUP_ENV_H

#include "ambrox/db/db.h"
#include "ambrox/storage/backup.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace backup_test {

using Bytes = std::vector<TKBYTE>;

// The collections a test database has; its state is their next node ids.
inline const std::vector<TKUINT> kColls = {100, 101, 102, 103};

// Collects the stream. Fails every write from the one that would take the
// total past uiFailAfter bytes (nothing of it kept).
class MemSink : public IF_BackupClient {
public:
  Bytes bytes;
  size_t uiFailAfter = static_cast<size_t>(-1);
  RCODE rcFail = TK_ERR_DISK_FULL;
  RCODE WriteData(const void *pvData, TKUINT uiDataLen) override;
};

// Serves a full backup, incremental files and log files from memory.
class MemSource : public IF_RestoreClient {
public:
  Bytes full;
  std::map<TKUINT, Bytes> incs;
  std::map<TKUINT, Bytes> rfls;
  // Every call, in order ("openBackupSet", "openIncFile 1", "read", ...
  // except reads, which are only counted).
  std::vector<std::string> calls;
  unsigned long ulReads = 0;
  RCODE openBackupSet() override;
  RCODE openRflFile(TKUINT uiFileNum) override;
  RCODE openIncFile(TKUINT uiFileNum) override;
  RCODE read(TKUINT uiLength, void *pvBuffer, TKUINT *puiBytesRead) override;
  RCODE close() override;
  RCODE abortFile() override;

private:
  RCODE openOne(const std::map<TKUINT, Bytes> &m, TKUINT n, const char *pszWhat);
  const Bytes *m_pOpen = nullptr;
  size_t m_pos = 0;
};

// Records every report as text ("progress T D", "error RC", "openRflFile
// F", "rflRead F N", "beginTrans T", "commitTrans T", "setNextNodeId T C
// V", ...). The first report for which answerAt returns a non-continue
// action gets it; reportError answers errorAnswer. A report whose text
// starts with failPrefix fails with rcFail.
class Reports : public IF_RestoreStatus {
public:
  std::vector<std::string> reports;
  std::function<eRestoreAction(const std::string &)> answerAt;
  eRestoreAction errorAnswer = RESTORE_CONTINUE;
  std::string failPrefix;
  RCODE rcFail = TK_ERR_FAILURE;
  // How many reports start with the prefix.
  size_t count(const std::string &prefix) const;

  RCODE reportProgress(eRestoreAction *pe, TKUINT64 a, TKUINT64 b) override;
  RCODE reportError(eRestoreAction *pe, RCODE rc) override;
  RCODE reportOpenRflFile(eRestoreAction *pe, TKUINT f) override;
  RCODE reportRflRead(eRestoreAction *pe, TKUINT f, TKUINT b) override;
  RCODE reportBeginTrans(eRestoreAction *pe, TKUINT64 t) override;
  RCODE reportCommitTrans(eRestoreAction *pe, TKUINT64 t) override;
  RCODE reportAbortTrans(eRestoreAction *pe, TKUINT64 t) override;
  RCODE reportBlockChainFree(eRestoreAction *pe, TKUINT64, TKUINT64, TKUINT, TKUINT,
                             TKUINT) override;
  RCODE reportIndexSuspend(eRestoreAction *pe, TKUINT64, TKUINT) override;
  RCODE reportIndexResume(eRestoreAction *pe, TKUINT64, TKUINT) override;
  RCODE reportReduce(eRestoreAction *pe, TKUINT64 t, TKUINT c) override;
  RCODE reportUpgrade(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT) override;
  RCODE reportEnableEncryption(eRestoreAction *pe, TKUINT64) override;
  RCODE reportWrapKey(eRestoreAction *pe, TKUINT64) override;
  RCODE reportRollOverDbKey(eRestoreAction *pe, TKUINT64) override;
  RCODE reportDocumentDone(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64) override;
  RCODE reportNodeDelete(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64) override;
  RCODE reportAttributeDelete(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64, TKUINT) override;
  RCODE reportNodeChildrenDelete(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64, TKUINT) override;
  RCODE reportNodeCreate(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64, TKUINT, TKUINT,
                         TKUINT) override;
  RCODE reportInsertBefore(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64, TKUINT64,
                           TKUINT64) override;
  RCODE reportEncryptedNodeUpdate(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64) override;
  RCODE reportNodeSetValue(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64) override;
  RCODE reportAttributeSetValue(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64, TKUINT) override;
  RCODE reportNodeFlagsUpdate(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64, TKUINT,
                              bool) override;
  RCODE reportNodeSetPrefixId(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64, TKUINT,
                              TKUINT) override;
  RCODE reportNodeSetMetaValue(eRestoreAction *pe, TKUINT64, TKUINT, TKUINT64, TKUINT64) override;
  RCODE reportSetNextNodeId(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 v) override;

private:
  RCODE answer(eRestoreAction *pe, const std::string &what);
};

// A database with the test collections (log files kept or not, block size
// 4096 or 8192), left open; null on failure (with the status in *prc).
F_Db *createDb(IF_DbSystem *pSys, const std::string &path, bool bKeepRflFiles,
               TKUINT uiBlockSize = 4096, RCODE *prc = nullptr);
// Sets every test collection's next node id to the value in one update
// transaction; its trans id goes to *pui64TransId when given.
RCODE setIds(F_Db *pDb, TKUINT64 ui64Value, TKUINT64 *pui64TransId = nullptr);
// The test collections' next node ids as the handle's transaction (or a
// read transaction of its own) sees them; empty when one is missing.
std::vector<TKUINT64> ids(F_Db *pDb);
// The ids of the database at the path, opened and closed again; with
// *pError set when the open, the reserved trees' check or a collection
// fails.
std::vector<TKUINT64> idsAt(IF_DbSystem *pSys, const std::string &path, std::string *pError);
// A whole backup of the handle into memory (begin, backup, end).
RCODE backupToMemory(F_Db *pDb, eDbBackupType eType, Bytes *pStream,
                     TKUINT64 *pui64TransId = nullptr);
// The control file's header as stored (512 bytes).
AMBX_DB_HDR readHdr(const std::string &path);
// Every file of a directory (name to contents).
std::map<std::string, Bytes> dirFiles(const std::string &dir);
Bytes fileBytes(const std::string &path);

// One record of a backup stream.
struct Record {
  size_t pos; // offset of the address in the stream
  TKUINT32 ui32Addr;
};
// The records of a stream with block size B; *pMarkerPos gets the end
// marker's offset (npos when the records run off the end).
std::vector<Record> records(const Bytes &stream, TKUINT uiB, size_t *pMarkerPos);
TKUINT32 le32(const TKBYTE *puc);
void putLe32(TKBYTE *puc, TKUINT32 ui32);

} // namespace backup_test

#endif
