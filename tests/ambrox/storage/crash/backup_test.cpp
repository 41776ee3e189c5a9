// Backup and restore: the stream both use, the backup stream's bytes, the
// backup's bookkeeping in the header, restores from memory and from disk
// (full, incremental, with and without log files), the refusals of a bad
// backup and what a refused or failed restore leaves at its path.
#include "support/backup_env.h"
#include "support/crash_harness.h"
#include "support/storage_env.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"

#include "umbo/files/file_seam.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

using namespace backup_test;

namespace {

bool exists(const std::string &path) {
  return access(path.c_str(), F_OK) == 0;
}

class BackupFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.ok());
    ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSys));
  }
  void TearDown() override {
    // Drops fault rules a test left behind, before the release below can touch files.
    f_fileSysCallsReset();
    if (m_pSys) {
      m_pSys->Release();
    }
  }
  std::string path(const std::string &name) { return m_dir.path() + "/" + name + ".db"; }
  std::string lockOf(const std::string &name) { return m_dir.path() + "/" + name + ".lck"; }
  // A database with ids set to 10, backed up into memory, then ids 20.
  Bytes smallBackup(const std::string &name, bool bKeep, TKUINT uiB = 4096) {
    F_Db *pDb = createDb(m_pSys, path(name), bKeep, uiB);
    // An ASSERT can't be used in a function that returns a value, so a failure is recorded here
    // and the caller gets an empty stream.
    EXPECT_NE(nullptr, pDb);
    if (!pDb) {
      return {};
    }
    Bytes stream;
    EXPECT_EQ(TK_OK, setIds(pDb, 10));
    EXPECT_EQ(TK_OK, backupToMemory(pDb, AMBX_FULL_BACKUP, &stream));
    // Changes the source after the backup, so a restored 10 can only come from the backup and not
    // from the live files.
    EXPECT_EQ(TK_OK, setIds(pDb, 20));
    pDb->Release();
    return stream;
  }
  RCODE restoreFrom(const std::string &name, MemSource *pSource, Reports *pReports = nullptr) {
    return m_pSys->dbRestore(path(name).c_str(), nullptr, nullptr, nullptr, nullptr, pSource,
                             pReports);
  }
  std::vector<TKUINT64> idsOf(const std::string &name) {
    std::string error;
    std::vector<TKUINT64> v = idsAt(m_pSys, path(name), &error);
    EXPECT_EQ("", error);
    return v;
  }
  // The expected result when one setIds call gave every collection the same value.
  static std::vector<TKUINT64> all(TKUINT64 v) { return std::vector<TKUINT64>(kColls.size(), v); }

  storage_test::ScratchDir m_dir;
  IF_DbSystem *m_pSys = nullptr;
};

// ---------------------------------------------------------------------------
// The backup stream and the backup's bookkeeping
// ---------------------------------------------------------------------------

class Backup : public BackupFixture {};

// Checks the stream byte by byte for both log modes: a header block, the database header block,
// the block records, the end marker and the zero tail.
TEST_F(Backup, GoldenStream) {
  for (bool bKeep : {false, true}) {
    SCOPED_TRACE(bKeep ? "log files kept" : "log files not kept");
    const std::string name = bKeep ? "keep" : "nokeep";
    F_Db *pDb = createDb(m_pSys, path(name), bKeep);
    ASSERT_NE(nullptr, pDb);
    ASSERT_EQ(TK_OK, setIds(pDb, 10));
    ASSERT_EQ(TK_OK, pDb->doCheckpoint(255));
    // A copy, taken after the checkpoint and before the backup, so it can be compared with the
    // header in the stream after pDb is gone.
    const AMBX_DB_HDR live = pDb->m_pDatabase->m_lastCommittedDbHdr;
    Bytes s;
    TKUINT64 ui64View = 0;
    ASSERT_EQ(TK_OK, backupToMemory(pDb, AMBX_FULL_BACKUP, &s, &ui64View));
    pDb->Release();
    const TKUINT uiB = 4096;
    ASSERT_GE(s.size(), 2u * uiB);

    // Header block.
    EXPECT_EQ(0, memcmp(s.data(), "!DB_BACKUP_FILE!", 16));
    EXPECT_EQ(500u, le32(&s[16]));
    EXPECT_EQ(uiB, le32(&s[20]));
    EXPECT_EQ(live.ui32MaxFileSize, le32(&s[24]));
    EXPECT_EQ(0x80000u, le32(&s[28]));
    EXPECT_NE(0u, le32(&s[32]));
    EXPECT_EQ(0u, le32(&s[36]));
    EXPECT_EQ(0u, le32(&s[40]));
    EXPECT_EQ(live.ui32DbVersion, le32(&s[60]));
    EXPECT_TRUE(std::all_of(s.begin() + 64, s.begin() + uiB, [](TKBYTE b) { return b == 0; }));

    // Database header block.
    AMBX_DB_HDR h;
    memcpy(&h, &s[uiB], sizeof(h));
    // The backup alters fields of the header it copies, so the checksum must have been computed
    // again over the altered image.
    EXPECT_EQ(ambCalcDbHdrChecksum(&h), h.ui32HdrCRC);
    EXPECT_EQ(TK_OK, ambVerifyHdrImage(&h, nullptr));
    // The copied header claims a checkpoint exactly at its own last transaction and a rollback log
    // of no more than its first block. A database restored from it thus starts with nothing to
    // roll back.
    EXPECT_EQ(h.ui32RflCurrFileNum, h.ui32RflLastCPFileNum);
    EXPECT_EQ(h.ui64CurrTransID, h.ui64RflLastCPTransID);
    EXPECT_EQ(ui64View, h.ui64CurrTransID);
    // An offset of 0 means that no transaction is in the log file yet; the checkpoint position is
    // then 512, as the branch for logs not kept confirms.
    EXPECT_EQ(h.ui32RflLastTransOffset ? h.ui32RflLastTransOffset : 512u, h.ui32RflLastCPOffset);
    EXPECT_EQ(uiB, h.ui32RblEOF);
    EXPECT_EQ(0u, h.ui32RblFirstCPBlkAddr);
    // With kept logs the position and serial numbers must stay those of the live database, or its
    // log files could not be replayed onto the backup. Without them the backup gets serial numbers
    // of its own and starts at the head of a log file.
    if (bKeep) {
      EXPECT_EQ(live.ui32RflLastTransOffset, h.ui32RflLastTransOffset);
      EXPECT_EQ(0, memcmp(live.ucLastTransRflSerialNum, h.ucLastTransRflSerialNum, 16));
      EXPECT_EQ(0, memcmp(live.ucNextRflSerialNum, h.ucNextRflSerialNum, 16));
    } else {
      EXPECT_EQ(0u, h.ui32RflLastTransOffset);
      EXPECT_EQ(512u, h.ui32RflLastCPOffset);
      EXPECT_NE(0, memcmp(live.ucLastTransRflSerialNum, h.ucLastTransRflSerialNum, 16));
      EXPECT_NE(0, memcmp(live.ucNextRflSerialNum, h.ucNextRflSerialNum, 16));
    }
    EXPECT_TRUE(
        std::all_of(s.begin() + uiB + 512, s.begin() + 2 * uiB, [](TKBYTE b) { return b == 0; }));

    // Records: every block below the logical end, ascending, ready to use.
    size_t markerPos = 0;
    std::vector<Record> recs = records(s, uiB, &markerPos);
    // A position of -1 means that the record walk found no end marker.
    ASSERT_NE(static_cast<size_t>(-1), markerPos);
    ASSERT_EQ(1u, ambFileNumber(h.ui32LogicalEOF));
    // With everything in file 1, the logical end divided by the block size is the number of
    // blocks: an end at offset 20480 means 5 records, at offsets 0 to 16384.
    EXPECT_EQ(ambFileOffset(h.ui32LogicalEOF) / uiB, recs.size());
    for (size_t i = 0; i < recs.size(); i++) {
      EXPECT_EQ(ambBlockAddress(1, static_cast<TKUINT>(i * uiB)), recs[i].ui32Addr);
      // The image follows the record's 4-byte address. It is copied out because preparing a block
      // works on a writable image, and the stream is still to be checked.
      Bytes img(s.begin() + recs[i].pos + 4, s.begin() + recs[i].pos + 4 + uiB);
      AmbBlockHdrTag *pBlk = reinterpret_cast<AmbBlockHdrTag *>(img.data());
      EXPECT_EQ(TK_OK, ambPrepareBlockForUse(uiB, pBlk)) << i;
      EXPECT_EQ(recs[i].ui32Addr, pBlk->ui32BlkAddr);
    }
    // The tail: zeros to a buffer boundary, then a whole buffer more.
    EXPECT_EQ(0u, s.size() % BACKUP_BUFFER_SIZE);
    // The 4 is the width of the end marker itself.
    EXPECT_GE(s.size() - markerPos - 4, size_t(BACKUP_BUFFER_SIZE));
    EXPECT_TRUE(std::all_of(s.begin() + markerPos + 4, s.end(), [](TKBYTE b) { return b == 0; }));
  }
}

// Follows one database through refused, failed, full and incremental backups. The steps build on
// each other: the header each one leaves behind is what the next is compared with.
TEST_F(Backup, Control) {
  F_Db *pDb = createDb(m_pSys, path("ctl"), true);
  ASSERT_NE(nullptr, pDb);
  IF_Backup *pBackup = nullptr;
  // No full backup to build on.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP,
            pDb->backupBegin(AMBX_INCREMENTAL_BACKUP, AMBX_READ_TRANS, 0, &pBackup));
  // A refused begin must leave the caller's pointer null, so there is nothing to release.
  EXPECT_EQ(nullptr, pBackup);
  EXPECT_EQ(TK_ERR_UNSUPPORTED, pDb->backupBegin(AMBX_FULL_BACKUP, AMBX_NO_TRANS, 0, &pBackup));

  // A failing status stops the backup, and nothing is recorded.
  ASSERT_EQ(TK_OK, setIds(pDb, 5));
  // Taken after the commit above, so that any difference found later comes from the backup alone.
  const AMBX_DB_HDR before = pDb->m_pDatabase->m_lastCommittedDbHdr;
  {
    struct Failing : IF_BackupStatus {
      RCODE backupStatus(TKUINT64, TKUINT64) override { return TK_ERR_FAILURE; }
    } failing;
    MemSink sink;
    ASSERT_EQ(TK_OK, pDb->backupBegin(AMBX_FULL_BACKUP, AMBX_READ_TRANS, 0, &pBackup));
    EXPECT_EQ(TK_ERR_FAILURE, pBackup->backup(nullptr, nullptr, &sink, &failing, nullptr));
    // The failure is kept.
    EXPECT_EQ(TK_ERR_FAILURE, pBackup->backup(nullptr, nullptr, &sink, nullptr, nullptr));
    // Ending succeeds even after a failed run; what matters is that the transaction id and serial
    // number in the header stay as they were.
    EXPECT_EQ(TK_OK, pBackup->endBackup());
    pBackup->Release();
    const AMBX_DB_HDR after = pDb->m_pDatabase->m_lastCommittedDbHdr;
    EXPECT_EQ(before.ui64LastBackupTransID, after.ui64LastBackupTransID);
    EXPECT_EQ(0, memcmp(before.ucIncBackupSerialNum, after.ucIncBackupSerialNum, 16));
  }

  // One at a time, and the log's file switches wait for it.
  ASSERT_EQ(TK_OK, pDb->backupBegin(AMBX_FULL_BACKUP, AMBX_READ_TRANS, 0, &pBackup));
  {
    // A second handle is needed, since pDb is occupied by the running backup and its read
    // transaction.
    IF_Db *pIfOther = nullptr;
    ASSERT_EQ(TK_OK, m_pSys->dbDup(pDb, &pIfOther));
    F_Db *pOther = static_cast<F_Db *>(pIfOther);
    IF_Backup *pSecond = nullptr;
    EXPECT_EQ(DB_ERR_BACKUP_ACTIVE,
              pOther->backupBegin(AMBX_FULL_BACKUP, AMBX_READ_TRANS, 0, &pSecond));
    EXPECT_EQ(DB_ERR_BACKUP_ACTIVE, pOther->setRflKeepFilesFlag(false));
    EXPECT_EQ(DB_ERR_BACKUP_ACTIVE, pOther->rflRollToNextFile());
    // Changes made while the backup runs are counted for the next one.
    ASSERT_EQ(TK_OK, setIds(pOther, 6));
    pIfOther->Release();
  }
  const TKUINT64 ui64View = pBackup->getBackupTransId();
  // 0 stands for no earlier backup: the failed run above did not count.
  EXPECT_EQ(0u, pBackup->getLastBackupTransId());
  MemSink sink;
  // Starts at a value the call should not return, so the 0 for a full backup must have been
  // written by it.
  TKUINT uiSeq = 99;
  ASSERT_EQ(TK_OK, pBackup->backup(nullptr, nullptr, &sink, nullptr, &uiSeq));
  EXPECT_EQ(0u, uiSeq);
  // A backup object runs once; a second run fails even after a success.
  EXPECT_EQ(TK_ERR_FAILURE, pBackup->backup(nullptr, nullptr, &sink, nullptr, nullptr));
  // Read before endBackup, which may lower the count but must not raise it.
  const TKUINT uiChangedBefore = pDb->m_pDatabase->m_lastCommittedDbHdr.ui32BlksChangedSinceBackup;
  ASSERT_EQ(TK_OK, pBackup->endBackup());
  pBackup->Release();
  // Read from disk, since endBackup must have written the new bookkeeping there and not just
  // changed it in memory.
  AMBX_DB_HDR h = readHdr(path("ctl"));
  EXPECT_EQ(ui64View, h.ui64LastBackupTransID);
  EXPECT_EQ(before.ui32IncBackupSeqNum, h.ui32IncBackupSeqNum);
  // The serial number in the stream's header block is also stored in the database header. This is
  // the link by which a later incremental can be matched to its predecessor.
  EXPECT_EQ(0, memcmp(&sink.bytes[BK_SERIAL_NUM_POS], h.ucIncBackupSerialNum, 16));
  EXPECT_LE(h.ui32BlksChangedSinceBackup, uiChangedBefore);

  // An incremental one adds 1 to the sequence.
  ASSERT_EQ(TK_OK, setIds(pDb, 7));
  ASSERT_EQ(TK_OK, pDb->backupBegin(AMBX_INCREMENTAL_BACKUP, AMBX_READ_TRANS, 0, &pBackup));
  EXPECT_EQ(ui64View, pBackup->getLastBackupTransId());
  MemSink inc;
  ASSERT_EQ(TK_OK, pBackup->backup(nullptr, nullptr, &inc, nullptr, &uiSeq));
  // An incremental backup carries the number the header held before it, and ending it moves the
  // header on by one: with 1 in the header, the backup is number 1 and the header then says 2.
  EXPECT_EQ(before.ui32IncBackupSeqNum, uiSeq);
  EXPECT_EQ(1u, le32(&inc.bytes[BK_TYPE_POS]));
  pBackup->Release(); // ends it
  h = readHdr(path("ctl"));
  EXPECT_EQ(before.ui32IncBackupSeqNum + 1, h.ui32IncBackupSeqNum);
  EXPECT_EQ(0, memcmp(&inc.bytes[BK_SERIAL_NUM_POS], h.ucIncBackupSerialNum, 16));
  // The flag went with it.
  EXPECT_EQ(TK_OK, pDb->rflRollToNextFile());
  pDb->Release();
}

TEST_F(Backup, PasswordAndSinkRefusals) {
  F_Db *pDb = createDb(m_pSys, path("pw"), false);
  ASSERT_NE(nullptr, pDb);
  IF_Backup *pBackup = nullptr;
  ASSERT_EQ(TK_OK, pDb->backupBegin(AMBX_FULL_BACKUP, AMBX_READ_TRANS, 0, &pBackup));
  MemSink sink;
  EXPECT_EQ(DB_ERR_ENCRYPTION_UNAVAILABLE,
            pBackup->backup(nullptr, "secret", &sink, nullptr, nullptr));
  // The password is refused before any byte reaches the sink.
  EXPECT_TRUE(sink.bytes.empty());
  pBackup->Release();
  // A new backup is begun because a failed one keeps its error and would return that instead of
  // the one expected here.
  ASSERT_EQ(TK_OK, pDb->backupBegin(AMBX_FULL_BACKUP, AMBX_READ_TRANS, 0, &pBackup));
  EXPECT_EQ(TK_ERR_INVALID_PARM, pBackup->backup(nullptr, nullptr, nullptr, nullptr, nullptr));
  pBackup->Release();
  pDb->Release();
}

// ---------------------------------------------------------------------------
// Restores
// ---------------------------------------------------------------------------

class RestoreRun : public BackupFixture {};

// Takes the route through a backup set on disk, with neither a caller's sink nor a caller's
// source.
TEST_F(RestoreRun, FullFromDiskWithoutLogs) {
  F_Db *pDb = createDb(m_pSys, path("src"), false);
  ASSERT_NE(nullptr, pDb);
  ASSERT_EQ(TK_OK, setIds(pDb, 10));
  IF_Backup *pBackup = nullptr;
  ASSERT_EQ(TK_OK, pDb->backupBegin(AMBX_FULL_BACKUP, AMBX_READ_TRANS, 0, &pBackup));
  const std::string set = m_dir.path() + "/backup";
  ASSERT_EQ(TK_OK, pBackup->backup(set.c_str(), nullptr, nullptr, nullptr, nullptr));
  pBackup->Release();
  // The source moves on to 20, so the two checks at the end tell a restored state from the live
  // one.
  ASSERT_EQ(TK_OK, setIds(pDb, 20));
  pDb->Release();

  ASSERT_EQ(TK_OK, m_pSys->dbRestore(path("dst").c_str(), nullptr, nullptr, set.c_str(), nullptr,
                                     nullptr, nullptr));
  // The restore closed what it opened: a second one is not refused as
  // open, and the files can go.
  ASSERT_EQ(TK_OK, m_pSys->dbRestore(path("dst").c_str(), nullptr, nullptr, set.c_str(), nullptr,
                                     nullptr, nullptr));
  EXPECT_EQ(all(10), idsOf("dst"));
  EXPECT_EQ(all(20), idsOf("src"));
}

TEST_F(RestoreRun, FullThenIncrementals) {
  F_Db *pDb = createDb(m_pSys, path("src"), false);
  ASSERT_NE(nullptr, pDb);
  const std::string set = m_dir.path() + "/full";
  TKUINT64 ui64FullView = 0;
  size_t uiFullRecords = 0;
  // 10 goes into the full backup, 20, 30 and 40 into incrementals 1, 2 and 3. The third is not
  // stored, so the restore must end at 30.
  for (TKUINT64 v : {10, 20, 30, 40}) {
    ASSERT_EQ(TK_OK, setIds(pDb, v));
    IF_Backup *pBackup = nullptr;
    const eDbBackupType eType = v == 10 ? AMBX_FULL_BACKUP : AMBX_INCREMENTAL_BACKUP;
    ASSERT_EQ(TK_OK, pDb->backupBegin(eType, AMBX_READ_TRANS, 0, &pBackup));
    // Backed up into memory first so that the records can be examined; the same bytes are then
    // stored as the set.
    MemSink sink;
    TKUINT uiSeq = 0;
    ASSERT_EQ(TK_OK, pBackup->backup(nullptr, nullptr, &sink, nullptr, &uiSeq));
    size_t markerPos = 0;
    std::vector<Record> recs = records(sink.bytes, 4096, &markerPos);
    if (eType == AMBX_FULL_BACKUP) {
      ui64FullView = pBackup->getBackupTransId();
      uiFullRecords = recs.size();
      F_DefaultBackupClient disk(set.c_str());
      ASSERT_EQ(TK_OK, disk.WriteData(sink.bytes.data(), static_cast<TKUINT>(sink.bytes.size())));
    } else if (uiSeq < 3) {
      // Incremental 3 is never written: the restore stops before it.
      char szName[16];
      // Incremental backups lie beside the full set, named by their number in eight hex digits:
      // number 1 becomes 00000001.INC. The name takes 14 bytes with the slash and the closing
      // zero, which fits.
      snprintf(szName, sizeof(szName), "/%08X.INC", static_cast<unsigned>(uiSeq));
      F_DefaultBackupClient disk((m_dir.path() + szName).c_str());
      ASSERT_EQ(TK_OK, disk.WriteData(sink.bytes.data(), static_cast<TKUINT>(sink.bytes.size())));
    }
    if (uiSeq == 1) {
      // Only the blocks changed since the full backup.
      EXPECT_LT(recs.size(), uiFullRecords);
      EXPECT_FALSE(recs.empty());
      for (const Record &r : recs) {
        // Copied out: a record's image is not aligned in the stream.
        AmbBlockHdrTag blk;
        memcpy(&blk, &sink.bytes[r.pos + 4], sizeof(blk));
        const TKUINT64 ui64TransId = blk.ui64TransID;
        // A block belongs in the incremental only if a transaction later than the full backup's
        // view wrote it.
        EXPECT_GT(ui64TransId, ui64FullView);
      }
    }
    // Has to come before the next round, because ending the backup moves on the sequence number
    // and the transaction the next incremental builds on.
    ASSERT_EQ(TK_OK, pBackup->endBackup());
    pBackup->Release();
  }
  pDb->Release();

  Reports reports;
  ASSERT_EQ(TK_OK, m_pSys->dbRestore(path("dst").c_str(), nullptr, nullptr, set.c_str(), nullptr,
                                     nullptr, &reports));
  EXPECT_EQ(all(30), idsOf("dst"));
  // Three files, each ending with its total.
  EXPECT_EQ(3u, reports.count("progress"));
}

// A refused header leaves nothing at the path; a refused record leaves
// the partly restored database removed.
TEST_F(RestoreRun, Refusals) {
  const Bytes golden = smallBackup("src", false);
  // The 8 KiB stream is for the misaligned case: offset 12288 is a multiple of 4096 but not of
  // 8192, so only larger blocks can show it.
  const Bytes golden8k = smallBackup("src8k", false, 8192);
  ASSERT_FALSE(golden.empty());
  ASSERT_FALSE(golden8k.empty());
  size_t markerPos = 0;
  const std::vector<Record> recs = records(golden, 4096, &markerPos);
  const std::vector<Record> recs8k = records(golden8k, 8192, &markerPos);
  // The edits below index records 1 and 2 of the first stream and record 1 of the second.
  ASSERT_GE(recs.size(), 3u);
  ASSERT_GE(recs8k.size(), 2u);

  // Rewrites a record's address (and the image's own, checksummed again).
  auto readdress = [](Bytes &s, const Record &r, TKUINT uiB, TKUINT32 ui32Addr) {
    // The record's address, the image's address and the checksum are changed together. If one were
    // left out, the restore could refuse the record for that mismatch and never test the address
    // itself.
    putLe32(&s[r.pos], ui32Addr);
    AmbBlockHdrTag *pBlk = reinterpret_cast<AmbBlockHdrTag *>(&s[r.pos + 4]);
    pBlk->ui32BlkAddr = ui32Addr;
    ASSERT_EQ(TK_OK, ambPrepareBlockToWrite(uiB, pBlk));
  };
  const struct {
    const char *pszName;
    bool b8k;
    bool bHeader; // refused before anything is written
    RCODE rc;
    // Applied to a copy of the golden stream just before the restore.
    std::function<void(Bytes &)> edit;
  } cases[] = {
      {"buffer size", false, true, DB_ERR_INCONSISTENT_BACKUP,
       [](Bytes &s) { putLe32(&s[BK_BUFFER_SIZE_POS], 0x40000); }},
      {"block size 1000", false, true, DB_ERR_INCONSISTENT_BACKUP,
       [](Bytes &s) { putLe32(&s[BK_BLOCK_SIZE_POS], 1000); }},
      {"block size 16384", false, true, DB_ERR_INCONSISTENT_BACKUP,
       [](Bytes &s) { putLe32(&s[BK_BLOCK_SIZE_POS], 16384); }},
      {"file size", false, true, DB_ERR_INCONSISTENT_BACKUP,
       [](Bytes &s) { putLe32(&s[BK_MAX_FILE_SIZE_POS], 4096 * 10 + 1); }},
      {"signature", false, true, DB_ERR_UNSUPPORTED_VERSION, [](Bytes &s) { s[3] = 'X'; }},
      {"version", false, true, DB_ERR_UNSUPPORTED_VERSION,
       [](Bytes &s) { putLe32(&s[BK_VERSION_POS], 501); }},
      {"header checksum", false, true, DB_ERR_HDR_CHECKSUM, [](Bytes &s) { s[4096 + 96] ^= 1; }},
      {"a header field, checksum made valid", false, true, DB_ERR_BAD_HDR_FIELD,
       [](Bytes &s) {
         // The checkpoint's log file after the current one.
         AMBX_DB_HDR hdr;
         memcpy(&hdr, &s[4096], sizeof(hdr));
         hdr.ui32RflLastCPFileNum = hdr.ui32RflCurrFileNum + 1;
         // Without a fresh checksum the restore would stop at DB_ERR_HDR_CHECKSUM, as in the case
         // before, and the field check would not be reached.
         hdr.ui32HdrCRC = ambCalcDbHdrChecksum(&hdr);
         memcpy(&s[4096], &hdr, sizeof(hdr));
       }},
      {"backup type", false, true, TK_ERR_ILLEGAL_OP,
       [](Bytes &s) { putLe32(&s[BK_TYPE_POS], 1); }},
      {"descending", false, false, DB_ERR_INCONSISTENT_BACKUP,
       [&](Bytes &s) {
         // A record is 4 bytes of address and 4096 of image. Whole records trade places, so each
         // stays valid and only their order is wrong.
         std::swap_ranges(s.begin() + recs[1].pos, s.begin() + recs[1].pos + 4 + 4096,
                          s.begin() + recs[2].pos);
       }},
      {"file 3 before file 2", false, false, DB_ERR_INCONSISTENT_BACKUP,
       [&](Bytes &s) { readdress(s, recs.back(), 4096, ambBlockAddress(3, 0)); }},
      {"block checksum", false, false, DB_ERR_INCONSISTENT_BACKUP,
       [&](Bytes &s) { s[recs[1].pos + 4 + 100] ^= 0xFF; }},
      {"address in file 0", false, false, DB_ERR_INCONSISTENT_BACKUP,
       [&](Bytes &s) { readdress(s, recs[0], 4096, ambBlockAddress(0, 4096)); }},
      {"image of another block", false, false, DB_ERR_INCONSISTENT_BACKUP,
       [&](Bytes &s) { putLe32(&s[recs[1].pos], recs[1].ui32Addr + 0x10000); }},
      {"misaligned", true, false, DB_ERR_INCONSISTENT_BACKUP,
       [&](Bytes &s) { readdress(s, recs8k[1], 8192, ambBlockAddress(1, 8192 + 4096)); }},
      {"cut short", false, false, TK_ERR_FILE_EOF, [&](Bytes &s) { s.resize(recs[2].pos + 100); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pszName);
    // A new source for each case keeps one edit from carrying over into the next.
    MemSource source;
    source.full = c.b8k ? golden8k : golden;
    c.edit(source.full);
    EXPECT_EQ(c.rc, restoreFrom("dst", &source));
    // The control file, the lock file and the first block file must all be absent, whether the
    // restore never created them or had to remove them again.
    EXPECT_FALSE(exists(path("dst")));
    EXPECT_FALSE(exists(lockOf("dst")));
    EXPECT_FALSE(exists(m_dir.path() + "/dst.01"));
  }
  // The untouched stream restores.
  MemSource source;
  // Run last, this shows that the refusals came from the edits and that the failed attempts left
  // nothing in the way.
  source.full = golden;
  EXPECT_EQ(TK_OK, restoreFrom("dst", &source));
  EXPECT_EQ(all(10), idsOf("dst"));
}

TEST_F(RestoreRun, CallerErrors) {
  MemSource source;
  source.full = smallBackup("src", false);
  // Neither a set on disk nor a source is given, so there is nothing to restore from.
  EXPECT_EQ(TK_ERR_INVALID_PARM, m_pSys->dbRestore(path("dst").c_str(), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr));
  EXPECT_EQ(DB_ERR_ENCRYPTION_UNAVAILABLE, m_pSys->dbRestore(path("dst").c_str(), nullptr, nullptr,
                                                             nullptr, "pw", &source, nullptr));
  // The source records every call made to it. An empty list shows that both refusals came before
  // the backup was opened.
  EXPECT_TRUE(source.calls.empty());
  EXPECT_FALSE(exists(path("dst")));
  EXPECT_FALSE(exists(lockOf("dst")));

  // Open in this process.
  F_Db *pDb = createDb(m_pSys, path("busy"), false);
  ASSERT_NE(nullptr, pDb);
  // The open handle blocks the restore before the source is asked for anything.
  EXPECT_EQ(DB_ERR_DATABASE_OPEN, restoreFrom("busy", &source));
  EXPECT_TRUE(source.calls.empty());
  pDb->Release();
}

TEST_F(RestoreRun, MissingBackupLeavesExistingDatabase) {
  F_Db *pDb = createDb(m_pSys, path("live"), false);
  ASSERT_NE(nullptr, pDb);
  ASSERT_EQ(TK_OK, setIds(pDb, 10));
  // Closed first, otherwise the restore would fail because the database is open and not because
  // the backup is absent.
  pDb->Release();
  const auto before = dirFiles(m_dir.path());
  // One path doesn't exist; the other exists but is the database's own control file, not a backup
  // set.
  for (const char *pszSet : {"missing", "live.db"}) {
    SCOPED_TRACE(pszSet);
    const std::string set = m_dir.path() + "/" + pszSet;
    EXPECT_NE(TK_OK, m_pSys->dbRestore(path("live").c_str(), nullptr, nullptr, set.c_str(), nullptr,
                                       nullptr, nullptr));
    // The whole directory is compared, so a leftover lock file or a changed block file would be
    // noticed as well as a missing one.
    EXPECT_TRUE(before == dirFiles(m_dir.path()));
  }
  EXPECT_EQ(all(10), idsOf("live"));
}

TEST_F(RestoreRun, IncrementalSequence) {
  // Database a: full, incrementals 1 and 2. Database b: its own full and
  // incremental 1.
  Bytes aFull, aInc1, aInc2, bInc1;
  for (int iDb = 0; iDb < 2; iDb++) {
    F_Db *pDb = createDb(m_pSys, path(iDb ? "b" : "a"), false);
    ASSERT_NE(nullptr, pDb);
    Bytes bFull;
    ASSERT_EQ(TK_OK, setIds(pDb, 10));
    ASSERT_EQ(TK_OK, backupToMemory(pDb, AMBX_FULL_BACKUP, iDb ? &bFull : &aFull));
    ASSERT_EQ(TK_OK, setIds(pDb, 20));
    // Both databases make an incremental with the same sequence number, so that b's can be offered
    // in place of a's and differ only in its serial number.
    ASSERT_EQ(TK_OK, backupToMemory(pDb, AMBX_INCREMENTAL_BACKUP, iDb ? &bInc1 : &aInc1));
    ASSERT_EQ(TK_OK, setIds(pDb, 30));
    if (!iDb) {
      ASSERT_EQ(TK_OK, backupToMemory(pDb, AMBX_INCREMENTAL_BACKUP, &aInc2));
    }
    pDb->Release();
  }
  // Each entry is offered as incremental 1 after a's full backup. The first carries number 2 and
  // fails the sequence check; the second has the right number but follows b's full backup, so its
  // serial number doesn't fit.
  const struct {
    const char *pszName;
    Bytes inc1;
    RCODE rc;
  } cases[] = {{"out of sequence", aInc2, DB_ERR_INCREMENTAL_OUT_OF_SEQUENCE},
               {"another database's", bInc1, DB_ERR_BACKUP_SERIAL_MISMATCH}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pszName);
    // Stopped at the report: the restore fails with the refusal.
    {
      MemSource source;
      source.full = aFull;
      source.incs[1] = c.inc1;
      Reports reports;
      // The caller's answer to the error report decides the outcome: with this one, the refusal
      // becomes the result of the restore and the database is removed.
      reports.errorAnswer = RESTORE_STOP;
      EXPECT_EQ(c.rc, restoreFrom("dst", &source, &reports));
      ASSERT_FALSE(reports.reports.empty());
      EXPECT_EQ("error " + std::to_string(c.rc), reports.reports.back());
      EXPECT_FALSE(exists(path("dst")));
    }
    // Continued: the rest is skipped and the full backup's state opens.
    {
      MemSource source;
      source.full = aFull;
      source.incs[1] = c.inc1;
      // A valid incremental 2 is on offer, yet it must not be applied over the gap left by the
      // refused one. The check on the calls shows that it is not even opened.
      source.incs[2] = aInc2;
      Reports reports;
      EXPECT_EQ(TK_OK, restoreFrom("dst", &source, &reports));
      EXPECT_EQ(all(10), idsOf("dst"));
      EXPECT_EQ(0u, std::count(source.calls.begin(), source.calls.end(), "openIncFile 2"));
      // Clears the path for the next case, whose first half expects no database there after the
      // stop.
      ASSERT_EQ(TK_OK, m_pSys->dbRemove(path("dst").c_str(), nullptr, nullptr, true));
    }
  }
}

// A restore crashed after its write n (in a child): the control file is
// refused, or the restore had finished its header and the database is
// whole. Never a database that opens with blocks missing. Crash points:
// every 9th write by default, "--restore-crash-points=all" every one.
TEST_F(RestoreRun, DISABLED_ChildRestoresUntilTheCrash) {
  const char *pszDb = getenv("AMBX_TEST_RESTORE_DB");
  const char *pszSet = getenv("AMBX_TEST_RESTORE_SET");
  const char *pszAt = getenv("AMBX_TEST_RESTORE_AT");
  // The settings come from the parent through the environment. Without them, as when disabled
  // tests are run by hand, there is nothing to do.
  if (!pszDb || !pszSet || !pszAt) {
    return;
  }
  F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
  rule.eMatch = FHOOK_MATCH_SUBSTRING;
  // Matches the files of the database being restored, such as dst.db and dst.01, so reading the
  // set neither counts nor crashes.
  rule.pszPattern = "/dst.";
  rule.eAction = FHOOK_CRASH;
  rule.uiNth = static_cast<unsigned>(strtoul(pszAt, nullptr, 10));
  ASSERT_EQ(0, f_fileHookAdd(rule));
  ASSERT_EQ(TK_OK, m_pSys->dbRestore(pszDb, nullptr, nullptr, pszSet, nullptr, nullptr, nullptr));
}

TEST_F(RestoreRun, CrashedRestoreNeverOpensHalfRestored) {
  const std::string set = m_dir.path() + "/set";
  {
    const Bytes stream = smallBackup("src", false);
    F_DefaultBackupClient disk(set.c_str());
    ASSERT_EQ(TK_OK, disk.WriteData(stream.data(), static_cast<TKUINT>(stream.size())));
  }
  // The default stride tries writes 1, 10, 19 and so on.
  const unsigned long ulStride = crash_harness::argIsAll("restore-crash-points") ? 1 : 9;
  int iRefused = 0;
  // There is no upper bound, as the number of writes isn't known beforehand. The loop ends when n
  // lies beyond the last write and the child finishes normally.
  for (unsigned long n = 1;; n += ulStride) {
    SCOPED_TRACE("crash after write " + std::to_string(n));
    (void)m_pSys->dbRemove(path("dst").c_str(), nullptr, nullptr, true);
    const pid_t pid = crash_harness::spawnChild("RestoreRun.DISABLED_ChildRestoresUntilTheCrash",
                                                {"AMBX_TEST_RESTORE_DB=" + path("dst"),
                                                 "AMBX_TEST_RESTORE_SET=" + set,
                                                 "AMBX_TEST_RESTORE_AT=" + std::to_string(n)});
    ASSERT_GT(pid, 0);
    const int iStatus = crash_harness::waitChild(pid);
    ASSERT_TRUE(WIFEXITED(iStatus));
    if (WEXITSTATUS(iStatus) == 0) {
      // Past the restore's last write: it finished.
      EXPECT_EQ(all(10), idsOf("dst"));
      break;
    }
    // The hook's own exit code tells the planned crash from a failed check in the child, which
    // would also end it with a nonzero code.
    ASSERT_EQ(FHOOK_CRASH_EXIT_CODE, WEXITSTATUS(iStatus));
    IF_Db *pIfDb = nullptr;
    const RCODE rc = m_pSys->dbOpen(path("dst").c_str(), nullptr, nullptr, nullptr, true, &pIfDb);
    // The one error accepted here: a half-restored control file must not pass for a database. If
    // the open succeeds, every id has to be right.
    if (rc == DB_ERR_NOT_DB_FILE) {
      iRefused++;
      continue;
    }
    ASSERT_EQ(TK_OK, rc);
    pIfDb->Release();
    EXPECT_EQ(all(10), idsOf("dst"));
  }
  // At least one crash must have hit an unfinished restore, otherwise the loop would have shown
  // nothing about refusing one.
  EXPECT_GT(iRefused, 0);
}

// A default-client backup that runs out of disk space fails, leaves no
// set that a restore takes as whole, and loses nothing of the database.
TEST_F(RestoreRun, BackupOnAFullDisk) {
  F_Db *pDb = createDb(m_pSys, path("src"), false);
  ASSERT_NE(nullptr, pDb);
  ASSERT_EQ(TK_OK, setIds(pDb, 10));
  // More than one stream buffer of blocks, so that the failing write cuts
  // the records.
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  // 300 values of 3000 bytes are 900000 bytes of data before any overhead. The check on the
  // logical end below makes sure this is enough for the stream to need several buffers.
  for (int i = 0; i < 300; i++) {
    ASSERT_EQ(TK_OK, crash_harness::btPut(pDb, kColls[2], "key" + std::to_string(1000 + i),
                                          std::string(3000, static_cast<char>('a' + i % 26))));
  }
  ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  ASSERT_GT(ambFileOffset(pDb->m_pDatabase->m_lastCommittedDbHdr.ui32LogicalEOF),
            2 * BACKUP_BUFFER_SIZE);
  const std::string set = m_dir.path() + "/set";
  F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
  rule.eMatch = FHOOK_MATCH_SUFFIX;
  // Only the backup set's data files end this way, so the database's own writes go on working.
  rule.pszPattern = ".64";
  rule.eAction = FHOOK_FAIL;
  rule.iErrno = ENOSPC;
  rule.uiNth = 2;
  // The first write succeeds, and the second and all later ones fail as on a full disk, so a retry
  // can't complete the set.
  rule.bFromNthOn = true;
  ASSERT_EQ(0, f_fileHookAdd(rule));
  IF_Backup *pBackup = nullptr;
  ASSERT_EQ(TK_OK, pDb->backupBegin(AMBX_FULL_BACKUP, AMBX_READ_TRANS, 0, &pBackup));
  const RCODE rc = pBackup->backup(set.c_str(), nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(TK_OK, rc);
  pBackup->Release();
  // The rule must go before the next steps, so that they meet working files and their results
  // depend only on what the failed backup left.
  f_fileSysCallsReset();
  EXPECT_EQ(TK_OK, setIds(pDb, 20));
  pDb->Release();
  EXPECT_NE(TK_OK, m_pSys->dbRestore(path("dst").c_str(), nullptr, nullptr, set.c_str(), nullptr,
                                     nullptr, nullptr));
  EXPECT_FALSE(exists(path("dst")));
  // The source still accepts an update after the failed backup and keeps it; the check below also
  // finds all 300 entries.
  EXPECT_EQ(all(20), idsOf("src"));
  {
    IF_Db *pIfDb = nullptr;
    ASSERT_EQ(TK_OK, m_pSys->dbOpen(path("src").c_str(), nullptr, nullptr, nullptr, true, &pIfDb));
    F_Db *pCheck = static_cast<F_Db *>(pIfDb);
    ASSERT_EQ(TK_OK, pCheck->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
    std::string error;
    EXPECT_EQ(300u, crash_harness::btEntries(pCheck, kColls[2], &error).size());
    EXPECT_EQ("", error);
    (void)pCheck->transCommit(nullptr);
    pIfDb->Release();
  }
  // Nothing was recorded as a backup.
  EXPECT_EQ(0u, readHdr(path("src")).ui64LastBackupTransID);
}

// ---------------------------------------------------------------------------
// Restores that replay log files
// ---------------------------------------------------------------------------

class RestoreReplay : public BackupFixture {
protected:
  // Database "src" keeping its log: ids 10, a full backup, then ids 20, 30
  // and 40; closed. The backup and the log files are in the source.
  void makeSource(MemSource *pSource) {
    F_Db *pDb = createDb(m_pSys, path("src"), true);
    ASSERT_NE(nullptr, pDb);
    ASSERT_EQ(TK_OK, setIds(pDb, 10));
    ASSERT_EQ(TK_OK, backupToMemory(pDb, AMBX_FULL_BACKUP, &pSource->full));
    // The database header is the stream's second block, hence offset 4096. Its current log file is
    // where replay will begin.
    AMBX_DB_HDR h;
    memcpy(&h, &pSource->full[4096], sizeof(h));
    m_uiFirstRfl = h.ui32RflCurrFileNum;
    for (TKUINT64 v : {20, 30, 40}) {
      ASSERT_EQ(TK_OK, setIds(pDb, v));
    }
    // Closed before the header and the log files are read from disk, so the copies are of files no
    // longer in use.
    pDb->Release();
    const AMBX_DB_HDR live = readHdr(path("src"));
    // Both ends count: the file current at the backup through the file current at the close. The
    // map's key is the file number, by which the tests find the last file.
    for (TKUINT f = m_uiFirstRfl; f <= live.ui32RflCurrFileNum; f++) {
      char szPath[256];
      ASSERT_EQ(TK_OK, rflGetFileName(path("src").c_str(), nullptr, f, szPath));
      pSource->rfls[f] = fileBytes(szPath);
    }
  }
  TKUINT m_uiFirstRfl = 0;
};

TEST_F(RestoreReplay, ReachesTheLastCommit) {
  MemSource source;
  makeSource(&source);
  Reports reports;
  ASSERT_EQ(TK_OK, restoreFrom("dst", &source, &reports));
  EXPECT_EQ(all(40), idsOf("dst"));
  // One commit each for 20, 30 and 40; the one for 10 is already inside the backup and isn't
  // replayed.
  EXPECT_EQ(3u, reports.count("commitTrans"));
  // The restored log goes on in a new file.
  const AMBX_DB_HDR h = readHdr(path("dst"));
  // The map is ordered by number, so its last key is the newest file replayed. A higher number
  // means that the restored database won't append to a file of the source.
  EXPECT_GT(h.ui32RflCurrFileNum, source.rfls.rbegin()->first);
  // Restoring from disk over the source itself replays its own log.
  ASSERT_EQ(TK_OK, m_pSys->dbRemove(path("dst").c_str(), nullptr, nullptr, true));
  const std::string set = m_dir.path() + "/set";
  {
    F_DefaultBackupClient disk(set.c_str());
    ASSERT_EQ(TK_OK, disk.WriteData(source.full.data(), static_cast<TKUINT>(source.full.size())));
  }
  // No source is given, so the log files come from the database's own directory. They must survive
  // the restore that replaces the database, or the result would be 10.
  ASSERT_EQ(TK_OK, m_pSys->dbRestore(path("src").c_str(), nullptr, nullptr, set.c_str(), nullptr,
                                     nullptr, nullptr));
  EXPECT_EQ(all(40), idsOf("src"));
}

TEST_F(RestoreReplay, StopAfterTheFullFile) {
  MemSource source;
  makeSource(&source);
  Reports reports;
  reports.answerAt = [](const std::string &s) {
    // rfind with position 0 tests for a prefix. The answer to the first progress report, which
    // ends the full file, is the stop.
    return s.rfind("progress", 0) == 0 ? RESTORE_STOP : RESTORE_CONTINUE;
  };
  // Over the source itself, whose log directory the restored header names.
  ASSERT_EQ(TK_OK, restoreFrom("src", &source, &reports));
  // Nothing was opened: no log file was asked for, and the files hold the
  // full backup, which opens at the backup's position.
  EXPECT_EQ(0u, reports.count("openRflFile"));
  // Checks the source's side as well as the reports, so a log file opened without a report would
  // also be found.
  for (const std::string &call : source.calls) {
    EXPECT_NE(0u, call.rfind("openRflFile", 0)) << call;
  }
  AMBX_DB_HDR backed;
  memcpy(&backed, &source.full[4096], sizeof(backed));
  const AMBX_DB_HDR h = readHdr(path("src"));
  // An opened and recovered database would have moved its log position on; equality with the
  // backup's header shows that the restore stopped short of that.
  EXPECT_EQ(backed.ui32RflLastTransOffset, h.ui32RflLastTransOffset);
  EXPECT_EQ(0, memcmp(&source.full[BK_SERIAL_NUM_POS], h.ucIncBackupSerialNum, 16));
  EXPECT_EQ(all(10), idsOf("src"));
}

TEST_F(RestoreReplay, StopAtAPacket) {
  MemSource source;
  makeSource(&source);
  Reports reports;
  int iCommits = 0;
  reports.answerAt = [&](const std::string &s) {
    // The counter rises only on commit reports, as the right side of && is skipped otherwise. The
    // first commit, 20, goes through; the second, 30, is answered with the stop, and 40 is never
    // reached.
    return s.rfind("commitTrans", 0) == 0 && ++iCommits == 2 ? RESTORE_STOP : RESTORE_CONTINUE;
  };
  ASSERT_EQ(TK_OK, restoreFrom("dst", &source, &reports));
  // The stopped transaction is rolled back; the one before stays.
  EXPECT_EQ(all(20), idsOf("dst"));
}

TEST_F(RestoreReplay, FirstLogFileMissing) {
  MemSource source;
  makeSource(&source);
  source.rfls.clear();
  AMBX_DB_HDR backed;
  memcpy(&backed, &source.full[4096], sizeof(backed));
  // A missing first log file is no error: the restore succeeds with the state of the backup
  // itself.
  ASSERT_EQ(TK_OK, restoreFrom("dst", &source));
  EXPECT_EQ(all(10), idsOf("dst"));
  const AMBX_DB_HDR h = readHdr(path("dst"));
  // With nothing replayed, the database still moves to the next log file under a new serial
  // number, apart from the log the source may have continued.
  EXPECT_EQ(backed.ui32RflCurrFileNum + 1, h.ui32RflCurrFileNum);
  EXPECT_NE(0, memcmp(backed.ucLastTransRflSerialNum, h.ucLastTransRflSerialNum, 16));
}

TEST_F(RestoreReplay, BadPacketEndsAFileStillBeingWritten) {
  MemSource source;
  makeSource(&source);
  // The last file was current when copied (recorded end 0): damage after
  // its second transaction skips the rest of it.
  Bytes &last = source.rfls.rbegin()->second;
  ASSERT_EQ(0u, le32(&last[RFL_EOF_POS]));
  Reports probe;
  {
    // Restores an undamaged copy first. If this succeeds, whatever is lost in the second restore
    // is due to the damage made below.
    MemSource copy = source;
    ASSERT_EQ(TK_OK, restoreFrom("probe", &copy, &probe));
  }
  // Find where the third commit's transaction starts: cut the file there
  // and put garbage in its place.
  size_t cut = 0;
  {
    // Packets follow the header without gaps; walk them.
    size_t pos = RFL_HDR_SIZE;
    int iCommits = 0;
    // A packet header has 8 bytes and begins with the packet's own offset in the file. The walk
    // ends where that doesn't match, which is past the last packet written, or where no whole
    // header fits.
    while (pos + 8 <= last.size() && le32(&last[pos]) == pos) {
      const TKUINT uiType = last[pos + 5] & 0x7F;
      // Low byte first: the bytes 0x2C and 0x01 give 300, so the next packet starts 308 bytes
      // further on.
      const size_t len = last[pos + 6] | (last[pos + 7] << 8);
      pos += 8 + len;
      // pos already points behind the packet, so cut is the first byte after the second commit in
      // this file.
      if (uiType == RFL_TRANS_COMMIT_PACKET && ++iCommits == 2) {
        cut = pos;
        break;
      }
    }
  }
  // Still 0 if the file holds fewer than two commits; the damage would then hit the file's header
  // instead of a packet.
  ASSERT_NE(0u, cut);
  // The file keeps its length, but the next packet now starts with 0xA5 bytes instead of its own
  // offset.
  memset(&last[cut], 0xA5, std::min<size_t>(64, last.size() - cut));
  Reports reports;
  ASSERT_EQ(TK_OK, restoreFrom("dst", &source, &reports));
  const std::vector<TKUINT64> got = idsOf("dst");
  ASSERT_EQ(kColls.size(), got.size());
  // The walk counts commits from the start of the file, which may include some from before the
  // backup. So the value reached is only known to be 20 or more and short of the final 40.
  EXPECT_LT(got[0], 40u);
  EXPECT_GE(got[0], 20u);
  // Every collection must show the same value, or a transaction was replayed in part.
  EXPECT_EQ(all(got[0]), got);
}

} // namespace
