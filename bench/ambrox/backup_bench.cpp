// Backup and restore of a 64 MiB database through the backup stream: a
// backup to a client that discards the bytes, and a restore from a client
// that hands back a backup held in memory (a new database each run). The
// stream's two threads and its buffer hand-over are the throughput path;
// the figure is bytes of stream per second.
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ambrox/db/db.h"
#include "ambrox/storage/backup.h"
#include "scratch_db.h"

namespace {

constexpr TKUINT kColl = AMBX_DATA_COLLECTION;
constexpr TKUINT kBlob = 1; // element "blob", binary
constexpr TKUINT kValueSize = 64 * 1024;
// Has to be a multiple of 64: fill() commits 64 documents at a time and its inner loop does not
// test this bound. 1024 gives 16 transactions.
constexpr TKUINT kValues = 1024; // 64 MiB of values

// Adds up lengths and never reads the data, so the backup's time holds next to no client work.
class Discard : public IF_BackupClient {
public:
  TKUINT64 ui64Bytes = 0;
  RCODE WriteData(const void *, TKUINT uiDataLen) override {
    ui64Bytes += uiDataLen;
    return TK_OK;
  }
};

// Appends the pieces in the order they arrive, which leaves in bytes the very stream that Replay
// hands back.
class Keep : public IF_BackupClient {
public:
  std::vector<TKBYTE> bytes;
  RCODE WriteData(const void *pvData, TKUINT uiDataLen) override {
    const TKBYTE *puc = static_cast<const TKBYTE *>(pvData);
    bytes.insert(bytes.end(), puc, puc + uiDataLen);
    return TK_OK;
  }
};

// Reads from a vector it does not own: pBytes must be set before the first read() and the vector
// must outlive the restore.
class Replay : public IF_RestoreClient {
public:
  const std::vector<TKBYTE> *pBytes = nullptr;
  size_t pos = 0;
  RCODE openBackupSet() override {
    // Rewinds, so that opening the set again serves it from its first byte.
    pos = 0;
    return TK_OK;
  }
  RCODE openRflFile(TKUINT) override { return TK_ERR_PATH_NOT_FOUND; }
  RCODE openIncFile(TKUINT) override { return TK_ERR_PATH_NOT_FOUND; }
  RCODE read(TKUINT uiLength, void *pvBuffer, TKUINT *puiBytesRead) override {
    // pos never passes the size, so the subtraction cannot wrap. With 100 bytes left and 256 asked
    // for, 100 are copied.
    const size_t uiCopy = uiLength < pBytes->size() - pos ? uiLength : pBytes->size() - pos;
    memcpy(pvBuffer, pBytes->data() + pos, uiCopy);
    pos += uiCopy;
    *puiBytesRead = uiCopy;
    // A short read delivers its bytes and TK_ERR_FILE_EOF together. A read that ends exactly on
    // the last byte still returns TK_OK; the next one gets 0 bytes and the error.
    return uiCopy < uiLength ? TK_ERR_FILE_EOF : TK_OK;
  }
  RCODE close() override { return TK_OK; }
  RCODE abortFile() override { return TK_OK; }
};

class BackupBenchDb : public ScratchDb {
public:
  BackupBenchDb()
      : ScratchDb("backupbench", kColl, {{false, kBlob, BINARY_DATA_TYPE | ITEM_STATE_ACTIVE}}) {
    // fill() uses db(), so it runs only after the base class reports success.
    m_bOk = ScratchDb::ok() && fill() == TK_OK;
  }
  bool ok() const { return m_bOk; }

private:
  RCODE fill() {
    F_Db *pDb = db();
    std::vector<TKBYTE> value(kValueSize);
    RCODE rc = TK_OK;
    // 64 values of 64 KiB make 4 MiB per transaction.
    for (TKUINT i = 0; i < kValues && rc == TK_OK; i += 64) {
      if ((rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) != TK_OK) {
        // Returns directly: no transaction was begun, so there is none to abort.
        return rc;
      }
      for (TKUINT j = i; j < i + 64 && rc == TK_OK; j++) {
        for (TKUINT k = 0; k < kValueSize; k++) {
          // Cut to a byte, the pattern repeats after 256 bytes: j = 1, k = 2 gives 45.
          value[k] = static_cast<TKBYTE>(j * 31 + k * 7);
        }
        IF_DOMNode *pNode = nullptr;
        if ((rc = pDb->createRootElement(kColl, kBlob, &pNode, nullptr)) == TK_OK) {
          rc = pNode->setBinary(pDb, value.data(), kValueSize, true, 0);
          pNode->Release();
        }
      }
      // The comma expression aborts the transaction but keeps the error that caused it, which also
      // ends the outer loop.
      rc = rc == TK_OK ? pDb->transCommit(nullptr) : (pDb->transAbort(), rc);
    }
    return rc == TK_OK ? pDb->doCheckpoint(255) : rc;
  }
  bool m_bOk = false;
};

// Once backupBegin() has succeeded, endBackup() and Release() run whether or not the stream did.
// The first error wins; an error from endBackup() shows only when the backup itself went well.
RCODE backupTo(F_Db *pDb, IF_BackupClient *pClient) {
  IF_Backup *pBackup = nullptr;
  RCODE rc = pDb->backupBegin(AMBX_FULL_BACKUP, AMBX_READ_TRANS, 0, &pBackup);
  if (rc != TK_OK) {
    return rc;
  }
  rc = pBackup->backup(nullptr, nullptr, pClient, nullptr, nullptr);
  const RCODE rcEnd = pBackup->endBackup();
  pBackup->Release();
  return rc == TK_OK ? rcEnd : rc;
}

void BM_Backup64MiB(benchmark::State &state) {
  BackupBenchDb bench;
  if (!bench.ok()) {
    state.SkipWithError("bench database");
    return;
  }
  TKUINT64 ui64Bytes = 0;
  for (auto _ : state) {
    Discard sink;
    if (backupTo(bench.db(), &sink) != TK_OK) {
      state.SkipWithError("backup");
      return;
    }
    ui64Bytes += sink.ui64Bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(ui64Bytes));
}
// Wall time, because the stream works on two threads and the CPU time of the calling thread would
// miss part of it.
BENCHMARK(BM_Backup64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Restore64MiB(benchmark::State &state) {
  BackupBenchDb bench;
  Keep kept;
  // One backup, taken before the clock starts, feeds all the restores.
  if (!bench.ok() || backupTo(bench.db(), &kept) != TK_OK) {
    state.SkipWithError("bench backup");
    return;
  }
  // A name of its own: the lock file is named after the part before the
  // first ".".
  const std::string dst = bench.path().substr(0, bench.path().rfind('/')) + "/restored.db";
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    state.SkipWithError("system");
    return;
  }
  TKUINT64 ui64Bytes = 0;
  for (auto _ : state) {
    Replay source;
    source.pBytes = &kept.bytes;
    const RCODE rc =
        pSys->dbRestore(dst.c_str(), nullptr, nullptr, nullptr, nullptr, &source, nullptr);
    if (rc != TK_OK) {
      state.SkipWithError(("restore: " + std::to_string(rc)).c_str());
      // Leaves the loop rather than the function, so that pSys is still released.
      break;
    }
    ui64Bytes += kept.bytes.size();
    // Removing the restored database is not timed, and it frees the name for the next run.
    state.PauseTiming();
    (void)pSys->dbRemove(dst.c_str(), nullptr, nullptr, true);
    state.ResumeTiming();
  }
  pSys->Release();
  state.SetBytesProcessed(static_cast<int64_t>(ui64Bytes));
}
BENCHMARK(BM_Restore64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
