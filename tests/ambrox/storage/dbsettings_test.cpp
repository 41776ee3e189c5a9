// Per-database settings through the handle: the getters' read rule, the
// roll-forward log settings and their refusals, and the disk-space figures.
#include "support/rfl_env.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"
#include "umbo/files/file_seam.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace storage_test;

namespace {

using Bytes = std::vector<TKBYTE>;

// Reads four bytes in little-endian order, so 00 02 00 00 gives 0x200, which is 512. The top byte
// is cast to unsigned before the shift because a value of 0x80 or more would not fit a signed int
// at bit 24. Nothing checks the length, so callers first assert that the buffer reaches past pos +
// 3.
TKUINT u32At(const Bytes &b, size_t pos) {
  return b[pos] | (b[pos + 1] << 8) | (b[pos + 2] << 16) | (static_cast<TKUINT>(b[pos + 3]) << 24);
}

// Copies the serial number out of the header, so the value a test saved stays the same when later
// commits change the header it came from.
Bytes serialOf(const TKBYTE *puc) {
  return Bytes(puc, puc + AMB_SERIAL_NUM_SIZE);
}

// A file that cannot be examined counts as 0 bytes, the same as an empty one. A sum built from
// this helper therefore does not show by itself that the files exist.
TKUINT64 fileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<TKUINT64>(st.st_size) : 0;
}

// Fixture with one database and one handle, which each test may reopen with other settings. The
// helpers look at the same state from three sides: through the handle's getters, in the in-memory
// headers of db(), and in the bytes on disk.
class DbSettings : public ToolkitTest {
protected:
  void SetUp() override { reopen(false); }
  void TearDown() override {
    f_fileSysCallsReset();
    // A failed ASSERT leaves the test body at once, possibly inside a transaction, so whatever is
    // still open is aborted before the environment closes. The handle is null-checked because
    // SetUp may have failed to open one.
    if (F_Db *pDb = m_env.handle()) {
      if (pDb->getTransType() != AMBX_NO_TRANS) {
        (void)pDb->abortTrans(false);
      }
    }
    m_env.close();
  }
  // Closes before it opens, since both work on the same directory. Pointers from hdl() and db()
  // must be fetched again afterwards. The ASSERT in here returns only from this helper, not from
  // the test that called it.
  void reopen(bool bKeep, TKUINT uiMaxFileSize = 0x40000000) {
    f_fileSysCallsReset();
    m_env.close();
    ASSERT_TRUE(m_env.open(m_dir, bKeep, 0, 0, 4096, uiMaxFileSize));
  }
  F_Db *hdl() { return m_env.handle(); }
  F_Database *db() { return m_env.db(); }
  // One logged transaction of its own (a next node id of the data
  // collection), so that the log holds a commit.
  void commitOne() {
    // The id rises with each call, 1001 and then 1002, so no call repeats the value of the one
    // before. The counter runs on across reopen().
    ASSERT_EQ(TK_OK, hdl()->setNextNodeId(AMBX_DATA_COLLECTION, ++m_ui64NextId + 1000));
  }
  // The header as the control file holds it.
  AMBX_DB_HDR diskHdr() {
    AMBX_DB_HDR hdr{};
    // Reads the file itself and not the cached header, so a change shows here only once it has
    // been written. If the file is too short the header stays all zero, so a check that expects 0
    // cannot tell a short file from a cleared field.
    Bytes file = readFileBytes(m_env.fx().dbPath());
    if (file.size() >= sizeof(hdr)) {
      memcpy(&hdr, file.data(), sizeof(hdr));
    }
    return hdr;
  }
  Bytes logFile(TKUINT uiFileNum) { return readFileBytes(m_env.logPath(uiFileNum)); }

  ScratchDir m_dir;
  RflEnv m_env;
  TKUINT64 m_ui64NextId = 0;
};

// ---------------------------------------------------------------------------
// Getters
// ---------------------------------------------------------------------------

// Every getter, as a call that reports its status.
std::vector<std::pair<const char *, std::function<RCODE(F_Db *)>>> allGetters() {
  // Only the returned status matters to the caller, so the output variables are left uninitialised
  // and their values are dropped. The two getters with several outputs are called with null
  // pointers, which also exercises leaving out every result.
  return {
      {"getRflKeepFlag",
       [](F_Db *p) {
         bool b;
         return p->getRflKeepFlag(&b);
       }},
      {"getAutoTurnOffKeepRflFlag",
       [](F_Db *p) {
         bool b;
         return p->getAutoTurnOffKeepRflFlag(&b);
       }},
      {"getKeepAbortedTransInRflFlag",
       [](F_Db *p) {
         bool b;
         return p->getKeepAbortedTransInRflFlag(&b);
       }},
      {"getRflFileSizeLimits", [](F_Db *p) { return p->getRflFileSizeLimits(nullptr, nullptr); }},
      {"getRflFileNum",
       [](F_Db *p) {
         TKUINT u;
         return p->getRflFileNum(&u);
       }},
      {"getHighestNotUsedRflFileNum",
       [](F_Db *p) {
         TKUINT u;
         return p->getHighestNotUsedRflFileNum(&u);
       }},
      {"getLastBackupTransID",
       [](F_Db *p) {
         TKUINT64 u;
         return p->getLastBackupTransID(&u);
       }},
      {"getNextIncBackupSequenceNum",
       [](F_Db *p) {
         TKUINT u;
         return p->getNextIncBackupSequenceNum(&u);
       }},
      {"getBlocksChangedSinceBackup",
       [](F_Db *p) {
         TKUINT u;
         return p->getBlocksChangedSinceBackup(&u);
       }},
      {"getDiskSpaceUsage",
       [](F_Db *p) { return p->getDiskSpaceUsage(nullptr, nullptr, nullptr); }},
  };
}

// Takes each getter through a read transaction, an update transaction marked for abort, and no
// transaction at all. Every round ends without a transaction, which the next getter needs as its
// starting point.
TEST_F(DbSettings, GettersReadTheUncommittedHeaderOfAnUpdateTransaction) {
  for (const auto &getter : allGetters()) {
    SCOPED_TRACE(getter.first);
    // A read transaction cannot see the uncommitted header.
    ASSERT_EQ(TK_OK, hdl()->transBegin(AMBX_READ_TRANS, 0, 0));
    EXPECT_EQ(DB_ERR_READ_TRANS_UPDATE, getter.second(hdl()));
    ASSERT_EQ(TK_OK, hdl()->transCommit());
    // An update transaction that must abort is answered with that.
    ASSERT_EQ(TK_OK, hdl()->transBegin(AMBX_UPDATE_TRANS, 0, 0));
    // The transaction is given one error and the getter must answer with another:
    // DB_ERR_ABORT_TRANS, not the TK_ERR_MEM recorded here.
    hdl()->setMustAbortTrans(TK_ERR_MEM);
    EXPECT_EQ(DB_ERR_ABORT_TRANS, getter.second(hdl()));
    ASSERT_EQ(TK_OK, hdl()->transAbort());
    // Without a transaction: one of its own, aborted afterwards (its id is
    // used up, as every abort's is).
    const TKUINT64 ui64Before = db()->m_lastCommittedDbHdr.ui64CurrTransID;
    EXPECT_EQ(TK_OK, getter.second(hdl()));
    EXPECT_EQ(AMBX_NO_TRANS, hdl()->getTransType());
    EXPECT_EQ(ui64Before + 1, db()->m_lastCommittedDbHdr.ui64CurrTransID);
    // Both lock bits must be clear again, because the getter took its locks only for the
    // transaction it started itself.
    EXPECT_EQ(0u, hdl()->m_uiFlags & (DBF_HAS_WRITE_LOCK | DBF_HAS_DB_LOCK));
  }

  // Inside a good update transaction the getters see its own changes.
  ASSERT_EQ(TK_OK, hdl()->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  // The fields are set directly in the uncommitted header because the setters refuse to run while
  // a transaction is active. The abort at the end of the test keeps these values from being
  // committed.
  db()->m_uncommittedDbHdr.ui8RflKeepFiles = 1;
  db()->m_uncommittedDbHdr.ui32RflMinFileSize = 0x1234;
  db()->m_uncommittedDbHdr.ui64LastBackupTransID = 77;
  bool bKeep = false;
  TKUINT uiMin = 0;
  TKUINT64 ui64Backup = 0;
  EXPECT_EQ(TK_OK, hdl()->getRflKeepFlag(&bKeep));
  EXPECT_EQ(TK_OK, hdl()->getRflFileSizeLimits(&uiMin, nullptr));
  EXPECT_EQ(TK_OK, hdl()->getLastBackupTransID(&ui64Backup));
  EXPECT_TRUE(bKeep);
  EXPECT_EQ(0x1234u, uiMin);
  EXPECT_EQ(77u, ui64Backup);
  // The getters must join the caller's transaction and leave it open, unlike the ones they start
  // for themselves.
  EXPECT_EQ(AMBX_UPDATE_TRANS, hdl()->getTransType());
  ASSERT_EQ(TK_OK, hdl()->transAbort());
}

TEST_F(DbSettings, ANewDatabaseReportsItsFirstLogFile) {
  // Starts from a value the getter should not return, so a call that succeeds without storing a
  // result is noticed.
  TKUINT uiNum = 99;
  EXPECT_EQ(TK_OK, hdl()->getRflFileNum(&uiNum));
  EXPECT_EQ(1u, uiNum);
  EXPECT_EQ(TK_OK, hdl()->getHighestNotUsedRflFileNum(&uiNum));
  EXPECT_EQ(0u, uiNum);
  TKUINT uiSeq = 0;
  TKUINT uiChanged = 99;
  EXPECT_EQ(TK_OK, hdl()->getNextIncBackupSequenceNum(&uiSeq));
  EXPECT_EQ(TK_OK, hdl()->getBlocksChangedSinceBackup(&uiChanged));
  EXPECT_EQ(1u, uiSeq);
  EXPECT_EQ(0u, uiChanged);
  char szSerial[16];
  hdl()->getSerialNumber(szSerial);
  // Compared as 16 raw bytes: the serial number fills the whole buffer and leaves no room for a
  // terminator, so string functions must not be used on it.
  EXPECT_EQ(0, memcmp(szSerial, db()->m_lastCommittedDbHdr.ucDbSerialNum, 16));
  char szDir[RFL_PATH_SIZE];
  hdl()->getRflDir(szDir);
  EXPECT_EQ(m_env.logDir(), szDir);

  // The current file is the larger of the commit's and the checkpoint's;
  // the highest one recovery no longer needs is below the smaller.
  db()->m_lastCommittedDbHdr.ui32RflCurrFileNum = 7;
  db()->m_lastCommittedDbHdr.ui32RflLastCPFileNum = 5;
  EXPECT_EQ(TK_OK, hdl()->getRflFileNum(&uiNum));
  EXPECT_EQ(7u, uiNum);
  EXPECT_EQ(TK_OK, hdl()->getHighestNotUsedRflFileNum(&uiNum));
  // The smaller of 7 and 5 is 5, and the file below it is 4. The same rule gave 0 above, where
  // both positions were in file 1.
  EXPECT_EQ(4u, uiNum);
}

// The database lock's report: nobody, then this thread as the holder.
class LockReport : public IF_LockInfoClient {
public:
  // The callbacks only record what they are told, so the test can release the lock first and
  // compare afterwards.
  bool setLockCount(TKUINT uiTotalLocks) override {
    counts.push_back(uiTotalLocks);
    return true;
  }
  bool addLockInfo(TKUINT uiLockNum, F_THREAD_ID uiThreadId, TKUINT) override {
    entries.push_back({uiLockNum, uiThreadId});
    return true;
  }
  std::vector<TKUINT> counts;
  std::vector<std::pair<TKUINT, F_THREAD_ID>> entries;
};

TEST_F(DbSettings, LockWaitersReportTheDatabaseLock) {
  LockReport freeLock;
  ASSERT_EQ(TK_OK, hdl()->getLockWaiters(&freeLock));
  // A free lock is still reported: the count arrives once, as 0, and no entry follows it.
  EXPECT_EQ(std::vector<TKUINT>{0}, freeLock.counts);
  EXPECT_TRUE(freeLock.entries.empty());

  ASSERT_EQ(TK_OK, hdl()->dbLock(AMB_LOCK_EXCLUSIVE, 0, 0));
  LockReport held;
  ASSERT_EQ(TK_OK, hdl()->getLockWaiters(&held));
  // Unlocks before the checks, so a failing ASSERT below cannot leave the test with the database
  // lock held.
  ASSERT_EQ(TK_OK, hdl()->dbUnlock());
  EXPECT_EQ(std::vector<TKUINT>{1}, held.counts);
  ASSERT_EQ(1u, held.entries.size());
  // The holder itself is the one entry counted, at position 0; nobody is waiting behind it.
  EXPECT_EQ(0u, held.entries[0].first);
  EXPECT_EQ(f_threadId(), held.entries[0].second);
}

// ---------------------------------------------------------------------------
// Setters
// ---------------------------------------------------------------------------

TEST_F(DbSettings, SizeLimitsAreKeptWithinTheirBounds) {
  // The upper bound depends on the system's configured maximum, so it is worked out here and not
  // written as a constant. It never exceeds 0xFFFC0000, so the cast to 32 bits loses nothing.
  const TKUINT uiSysMax = static_cast<TKUINT>(
      gv_AmbxSysData.ui64MaxFileSize < 0xFFFC0000 ? gv_AmbxSysData.ui64MaxFileSize : 0xFFFC0000);
  struct Case {
    TKUINT uiMin, uiMax;
    TKUINT uiWantMin, uiWantMax;
  };
  // The maximum is settled first and the minimum is then held to the corrected value. The fourth
  // case shows the order: against the raw maximum of 0xFFFFFFFF the equal minimum would pass
  // unchanged, but it has to come down to uiSysMax as well.
  const Case cases[] = {
      {10, 0x8000, 10, 0xFE00},             // a maximum below 0xFE00 is raised
      {0x30000, 0x20000, 0x20000, 0x20000}, // a minimum above it becomes it
      {0, 0xFFFFFFFF, 0, uiSysMax},         // the system's maximum file size caps it
      {0xFFFFFFFF, 0xFFFFFFFF, uiSysMax, uiSysMax},
      {0x100000, 0x400000, 0x100000, 0x400000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.uiMin << " " << c.uiMax);
    // All cases run on the same database, so each call must also replace the limits left by the
    // case before it.
    ASSERT_EQ(TK_OK, hdl()->setRflFileSizeLimits(c.uiMin, c.uiMax));
    TKUINT uiMin = 0;
    TKUINT uiMax = 0;
    ASSERT_EQ(TK_OK, hdl()->getRflFileSizeLimits(&uiMin, &uiMax));
    EXPECT_EQ(c.uiWantMin, uiMin);
    EXPECT_EQ(c.uiWantMax, uiMax);
    // Committed: the header on disk holds them.
    const AMBX_DB_HDR hdr = diskHdr();
    EXPECT_EQ(c.uiWantMin, hdr.ui32RflMinFileSize);
    EXPECT_EQ(c.uiWantMax, hdr.ui32RflMaxFileSize);
  }
}

TEST_F(DbSettings, FlagsAreCommittedWithTheHeader) {
  // The member pointer names the header byte behind a setting, which lets one loop check the
  // getter, the header on disk and the committed header in memory for both flags.
  struct Flag {
    const char *pszName;
    std::function<RCODE(F_Db *, bool)> set;
    std::function<RCODE(F_Db *, bool *)> get;
    TKBYTE AMBX_DB_HDR::*pField;
  };
  const Flag flags[] = {
      {"auto turn-off", [](F_Db *p, bool b) { return p->setAutoTurnOffKeepRflFlag(b); },
       [](F_Db *p, bool *pb) { return p->getAutoTurnOffKeepRflFlag(pb); },
       &AMBX_DB_HDR::ui8RflAutoTurnOffKeep},
      {"keep aborted", [](F_Db *p, bool b) { return p->setKeepAbortedTransInRflFlag(b); },
       [](F_Db *p, bool *pb) { return p->getKeepAbortedTransInRflFlag(pb); },
       &AMBX_DB_HDR::ui8RflKeepAbortedTrans},
  };
  for (const Flag &flag : flags) {
    SCOPED_TRACE(flag.pszName);
    // Three values give a change in each direction, from true to false and back, whatever the flag
    // was at the start.
    for (bool bValue : {true, false, true}) {
      ASSERT_EQ(TK_OK, flag.set(hdl(), bValue));
      // Starts as the opposite of the expected value, so a getter that leaves its output alone
      // fails the check.
      bool bGot = !bValue;
      ASSERT_EQ(TK_OK, flag.get(hdl(), &bGot));
      EXPECT_EQ(bValue, bGot);
      // The disk is read straight after the setter with no checkpoint in between, so the setter
      // itself must have written the header.
      EXPECT_EQ(bValue ? 1 : 0, diskHdr().*flag.pField);
      EXPECT_EQ(bValue ? 1 : 0, db()->m_lastCommittedDbHdr.*flag.pField);
    }
  }
}

TEST_F(DbSettings, SettersRefuseInsideATransactionDuringABackupAndWhenTheDatabaseMustClose) {
  struct Setter {
    const char *pszName;
    std::function<RCODE(F_Db *)> call;
    bool bRefusedInBackup; // those that checkpoint or finish the log file
  };
  // An existing directory, so that setRflDir has no reason of its own to refuse the path and the
  // refusals below come from the state of the database.
  const std::string newDir = m_dir.path();
  const Setter setters[] = {
      {"setRflKeepFilesFlag", [](F_Db *p) { return p->setRflKeepFilesFlag(true); }, true},
      {"setRflDir", [&](F_Db *p) { return p->setRflDir(newDir.c_str()); }, true},
      {"setAutoTurnOffKeepRflFlag", [](F_Db *p) { return p->setAutoTurnOffKeepRflFlag(true); },
       false},
      {"setKeepAbortedTransInRflFlag",
       [](F_Db *p) { return p->setKeepAbortedTransInRflFlag(true); }, false},
      {"setRflFileSizeLimits", [](F_Db *p) { return p->setRflFileSizeLimits(1, 0x10000); }, false},
      {"rflRollToNextFile", [](F_Db *p) { return p->rflRollToNextFile(); }, true},
  };
  for (const Setter &setter : setters) {
    SCOPED_TRACE(setter.pszName);
    // Each setter needs a freshly opened database, because the last step of the round marks it as
    // one that must be closed.
    reopen(false);
    const AMBX_DB_HDR before = db()->m_lastCommittedDbHdr;

    ASSERT_EQ(TK_OK, hdl()->transBegin(AMBX_READ_TRANS, 0, 0));
    // Even a read transaction is enough for a refusal; the setters need the handle to have none at
    // all.
    EXPECT_EQ(DB_ERR_TRANS_ACTIVE, setter.call(hdl()));
    ASSERT_EQ(TK_OK, hdl()->transCommit());

    db()->m_bBackupActive = true;
    EXPECT_EQ(setter.bRefusedInBackup ? DB_ERR_BACKUP_ACTIVE : TK_OK, setter.call(hdl()));
    db()->m_bBackupActive = false;
    // Holds for both outcomes: a refused setter gives back what it had taken, and a successful one
    // keeps no lock beyond its own work.
    EXPECT_EQ(0u, hdl()->m_uiFlags & (DBF_HAS_WRITE_LOCK | DBF_HAS_DB_LOCK));
    // Only a refused setter must leave the header byte for byte as it was. The others succeed
    // during a backup and commit their change, so the comparison would not apply to them.
    if (setter.bRefusedInBackup) {
      EXPECT_EQ(0, memcmp(&before, &db()->m_lastCommittedDbHdr, sizeof(before)));
    }

    // Comes last because the state stays in force for the open database. The setter answers with
    // DB_ERR_MUST_CLOSE_DB and not with the checksum error that caused it.
    db()->setMustCloseFlags(DB_ERR_HDR_CHECKSUM, false);
    EXPECT_EQ(DB_ERR_MUST_CLOSE_DB, setter.call(hdl()));
  }
}

TEST_F(DbSettings, TogglingTheKeepFlagStartsANewFileAfterACheckpoint) {
  commitOne();
  // An offset above 512 shows that the commit lies in file 1 behind its 512-byte header, so the
  // switch has a used file to finish.
  ASSERT_GT(db()->m_lastCommittedDbHdr.ui32RflLastTransOffset, 512u);
  const TKUINT64 ui64LastTrans = db()->m_lastCommittedDbHdr.ui64CurrTransID;

  ASSERT_EQ(TK_OK, hdl()->setRflKeepFilesFlag(true));
  AMBX_DB_HDR hdr = diskHdr();
  EXPECT_EQ(1, hdr.ui8RflKeepFiles);
  // The checkpoint ran, and both log positions moved to the start of
  // file 2.
  EXPECT_EQ(ui64LastTrans, hdr.ui64RflLastCPTransID);
  EXPECT_EQ(512u, db()->m_checkpointDbHdr.ui32RflLastCPOffset);
  EXPECT_EQ(2u, hdr.ui32RflCurrFileNum);
  // The two positions in file 2 are written differently: 0 means that no transaction has gone into
  // the file yet, while the checkpoint position of 512 is the first byte after the file header.
  EXPECT_EQ(0u, hdr.ui32RflLastTransOffset);
  EXPECT_EQ(2u, hdr.ui32RflLastCPFileNum);
  EXPECT_EQ(512u, hdr.ui32RflLastCPOffset);
  // The finished file keeps the marker of the state it was written in.
  Bytes first = logFile(1);
  ASSERT_GE(first.size(), 512u);
  // The marker has 15 characters, so comparing 16 bytes takes in the terminating zero as well.
  EXPECT_EQ(0, memcmp(first.data() + 64, "--DontKeepLog--", 16));
  EXPECT_EQ(512u, u32At(first, 12));
  bool bKeep = false;
  ASSERT_EQ(TK_OK, hdl()->getRflKeepFlag(&bKeep));
  EXPECT_TRUE(bKeep);

  // The next commit starts file 2 with the header's serial numbers, and a
  // roll-over continues the chain into file 3.
  const Bytes serial2 = serialOf(db()->m_lastCommittedDbHdr.ucLastTransRflSerialNum);
  const Bytes next2 = serialOf(db()->m_lastCommittedDbHdr.ucNextRflSerialNum);
  commitOne();
  Bytes second = logFile(2);
  ASSERT_GE(second.size(), 512u);
  // A log file carries its own serial number in bytes 32 to 47 and that of its successor in bytes
  // 48 to 63. Both expected values were saved before the commit, and next2 must come back as file
  // 3's own number below.
  EXPECT_EQ(serial2, Bytes(second.begin() + 32, second.begin() + 48));
  EXPECT_EQ(next2, Bytes(second.begin() + 48, second.begin() + 64));
  EXPECT_EQ(0, memcmp(second.data() + 64, "----KeepLog----", 16));
  ASSERT_EQ(TK_OK, hdl()->rflRollToNextFile());
  // The roll-over only moves the position on; the commit after it is what puts a header into file
  // 3 for the test to read.
  commitOne();
  Bytes third = logFile(3);
  ASSERT_GE(third.size(), 512u);
  EXPECT_EQ(next2, Bytes(third.begin() + 32, third.begin() + 48));
  TKUINT uiNum = 0;
  ASSERT_EQ(TK_OK, hdl()->getRflFileNum(&uiNum));
  EXPECT_EQ(3u, uiNum);

  // Turning keeping off again finishes file 3 as a kept file and moves on.
  ASSERT_EQ(TK_OK, hdl()->setRflKeepFilesFlag(false));
  hdr = diskHdr();
  EXPECT_EQ(0, hdr.ui8RflKeepFiles);
  EXPECT_EQ(4u, hdr.ui32RflCurrFileNum);
  EXPECT_EQ(4u, hdr.ui32RflLastCPFileNum);
  // Read again because the earlier copy was made before the switch finished this file. The marker
  // must still say that the file was kept, although the flag in the database header is now off.
  third = logFile(3);
  EXPECT_EQ(0, memcmp(third.data() + 64, "----KeepLog----", 16));
  EXPECT_NE(0u, u32At(third, 12));
  commitOne();
  Bytes fourth = logFile(4);
  ASSERT_GE(fourth.size(), 512u);
  EXPECT_EQ(0, memcmp(fourth.data() + 64, "--DontKeepLog--", 16));
}

TEST_F(DbSettings, TheKeepFlagAlreadyInForceChangesNothing) {
  commitOne();
  const AMBX_DB_HDR before = diskHdr();
  // Counting starts after the commit, so its writes are left out and every write counted belongs
  // to the setter. False is already in force, as SetUp opened the database without keeping files.
  f_fileHookCountPaths();
  ASSERT_EQ(TK_OK, hdl()->setRflKeepFilesFlag(false));
  // No checkpoint, no header write, no log file finished.
  EXPECT_EQ(0u, f_fileHookCounters(".db").ullWrites);
  EXPECT_EQ(0u, f_fileHookCounters(".log").ullWrites);
  const AMBX_DB_HDR after = diskHdr();
  EXPECT_EQ(0, memcmp(&before, &after, sizeof(before)));
  EXPECT_EQ(0u, hdl()->m_uiFlags & (DBF_HAS_WRITE_LOCK | DBF_HAS_DB_LOCK));

  // A handle that holds the database lock keeps it.
  ASSERT_EQ(TK_OK, hdl()->dbLock(AMB_LOCK_EXCLUSIVE, 0, 0));
  ASSERT_EQ(TK_OK, hdl()->setRflKeepFilesFlag(true));
  // The mask covers both lock bits but only the database lock may remain: the write lock taken for
  // the change is released, while the lock the caller already had is not.
  EXPECT_EQ(DBF_HAS_DB_LOCK, hdl()->m_uiFlags & (DBF_HAS_WRITE_LOCK | DBF_HAS_DB_LOCK));
  EXPECT_EQ(TK_OK, hdl()->dbUnlock());
  EXPECT_EQ(1, diskHdr().ui8RflKeepFiles);
}

TEST_F(DbSettings, ANewLogDirectoryIsMadeOnFirstUseAndTheOldFilesStay) {
  // Runs once for each way of using log files, since changing the directory has to work both with
  // one reused file and with a series of kept ones.
  for (bool bKeep : {false, true}) {
    SCOPED_TRACE(bKeep ? "keeping files" : "reusing one file");
    reopen(bKeep);
    commitOne();
    const std::string oldFile = m_env.logPath(1);
    ASSERT_TRUE(fileExists(oldFile));

    // Not a directory: refused, nothing changes.
    const std::string plain = m_dir / (bKeep ? "plain-k" : "plain");
    ASSERT_TRUE(writeFileBytes(plain, "x", 1));
    EXPECT_EQ(TK_ERR_INVALID_PATH, hdl()->setRflDir(plain.c_str()));
    // A path that does not exist is refused with the same error as a plain file; the setter does
    // not create the directory it is given.
    EXPECT_EQ(TK_ERR_INVALID_PATH, hdl()->setRflDir((m_dir / "missing").c_str()));
    char szDir[RFL_PATH_SIZE];
    hdl()->getRflDir(szDir);
    EXPECT_EQ(m_env.logDir(), szDir);

    // Both passes share the scratch directory, so the names differ; otherwise mkdir would fail in
    // the second pass.
    const std::string parent = m_dir / (bKeep ? "logs-k" : "logs");
    ASSERT_EQ(0, mkdir(parent.c_str(), 0700));
    ASSERT_EQ(TK_OK, hdl()->setRflDir(parent.c_str()));
    hdl()->getRflDir(szDir);
    // The log files go into a subdirectory named after the database, not straight into the given
    // directory. The getter reports that full path even before the subdirectory exists.
    const std::string newDir = parent + "/test.rfl";
    EXPECT_EQ(newDir, szDir);
    EXPECT_FALSE(fileExists(newDir));
    EXPECT_TRUE(fileExists(oldFile));

    // The next commit goes to the new directory, where recovery will look.
    commitOne();
    // The file number is taken from the header and not assumed, because changing the directory can
    // finish the current file and move on to the next. File 2, for example, gives the name
    // 00000002.log.
    const TKUINT uiFile = db()->m_lastCommittedDbHdr.ui32RflCurrFileNum;
    char szName[16];
    snprintf(szName, sizeof(szName), "/%08x.log", static_cast<unsigned>(uiFile));
    const Bytes file = readFileBytes(newDir + szName);
    // More than 512 bytes means that the file holds the commit and not just a header.
    ASSERT_GT(file.size(), 512u);
    EXPECT_EQ(0, memcmp(file.data(), "RFL5", 4));
    EXPECT_TRUE(fileExists(oldFile));

    // Null goes back to the database's directory.
    ASSERT_EQ(TK_OK, hdl()->setRflDir(nullptr));
    hdl()->getRflDir(szDir);
    EXPECT_EQ(m_env.logDir(), szDir);
  }
}

TEST_F(DbSettings, RollingToTheNextFileNeedsKeptFiles) {
  commitOne();
  // Without kept files the call still succeeds, but the log stays in file 1. A caller cannot tell
  // from TK_OK that a new file was started.
  ASSERT_EQ(TK_OK, hdl()->rflRollToNextFile());
  EXPECT_EQ(1u, db()->m_lastCommittedDbHdr.ui32RflCurrFileNum);

  reopen(true);
  commitOne();
  ASSERT_EQ(TK_OK, hdl()->rflRollToNextFile());
  EXPECT_EQ(2u, db()->m_lastCommittedDbHdr.ui32RflCurrFileNum);
  EXPECT_EQ(0u, db()->m_lastCommittedDbHdr.ui32RflLastTransOffset);
  // A file with nothing in it is not finished again.
  ASSERT_EQ(TK_OK, hdl()->rflRollToNextFile());
  EXPECT_EQ(2u, db()->m_lastCommittedDbHdr.ui32RflCurrFileNum);
}

// ---------------------------------------------------------------------------
// Disk space
// ---------------------------------------------------------------------------

class DiskSpace : public DbSettings {
protected:
  static constexpr TKUINT kBlk = 4096;
  // 16 blocks of 4096 bytes make 65536 bytes, so a few dozen blocks are enough to spill over into
  // a second file.
  static constexpr TKUINT kMaxFileSize = 16 * kBlk;
  // Replaces the base SetUp completely, so the database is opened once, with files kept and the
  // small size limit.
  void SetUp() override { reopen(true, kMaxFileSize); }

  // A new block in the handle's update transaction.
  TKUINT32 create() {
    F_CachedBlock *p = nullptr;
    EXPECT_EQ(TK_OK, db()->createBlock(hdl(), &p));
    // A function that returns a value cannot use ASSERT, so a failure is recorded by EXPECT and
    // signalled by address 0, which the caller checks for.
    if (!p) {
      return 0;
    }
    AmbBlockHdrTag *pHdr = p->blockHeader();
    pHdr->ui8BlkType = BLK_TYPE_DATA_ONLY;
    pHdr->ui16BlkBytesAvail = 0;
    // The address is fetched while the block is still held; after the release the pointer must no
    // longer be used.
    const TKUINT32 addr = p->getBlockAddress();
    ScaReleaseCache(p, false);
    return addr;
  }
  void change(TKUINT32 addr) {
    F_CachedBlock *p = nullptr;
    ASSERT_EQ(TK_OK, db()->getBlock(hdl(), nullptr, addr, nullptr, &p));
    // Logging comes before the change, so the before-image holds the old bytes. The call receives
    // the address of p and may point it at another copy of the block, so the write below has to go
    // through p as it stands afterwards.
    ASSERT_EQ(TK_OK, db()->logPhysBlk(hdl(), &p));
    // An exclusive-or with a non-zero constant changes the byte whatever it held, here the first
    // one after the block header.
    p->getBlockPtr()[AMB_BLK_HDR_SIZE] ^= 0x5A;
    ScaReleaseCache(p, false);
  }
  std::string setFile(TKUINT uiFileNum) {
    char szPath[AMB_PATH_BUF_SIZE];
    hdl()->m_pSFileHdl->getFilePath(uiFileNum, szPath);
    return szPath;
  }
};

TEST_F(DiskSpace, DataAndRollbackBytesCountFullFilesBeforeTheEnd) {
  // The logical end of file in file 1 and the rollback log in file 0: the
  // sizes of those files, at least the end offsets.
  TKUINT64 ui64Data = 0;
  TKUINT64 ui64Rbl = 0;
  ASSERT_EQ(TK_OK, hdl()->getDiskSpaceUsage(&ui64Data, &ui64Rbl, nullptr));
  const TKUINT32 ui32EOF = db()->m_lastCommittedDbHdr.ui32LogicalEOF;
  ASSERT_EQ(1u, ambFileNumber(ui32EOF));
  EXPECT_EQ(std::max<TKUINT64>(fileSize(setFile(1)), ambFileOffset(ui32EOF)), ui64Data);
  EXPECT_EQ(std::max<TKUINT64>(fileSize(setFile(0)), kBlk), ui64Rbl);

  // Blocks enough to reach file 2, made durable; then every one changed
  // and its before-image written: the rollback log passes file 0 into 2048.
  ASSERT_EQ(TK_OK, hdl()->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  std::vector<TKUINT32> blocks;
  // Both conditions must be met: the data has to reach file 2, and 20 blocks give more
  // before-images than the 16 blocks that file 0 can hold. The ASSERT on the address also ends the
  // loop if a block cannot be created.
  while (ambFileNumber(hdl()->m_ui32LogicalEOF) < 2 || blocks.size() < 20) {
    blocks.push_back(create());
    ASSERT_NE(0u, blocks.back());
  }
  ASSERT_EQ(TK_OK, hdl()->transCommit());
  ASSERT_EQ(TK_OK, hdl()->doCheckpoint(0));
  ASSERT_EQ(TK_OK, hdl()->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  for (TKUINT32 addr : blocks) {
    change(addr);
  }
  bool bForce = true;
  bool bCompleted = false;
  // Forced out to disk so that the rollback file really has the size its end offset claims, which
  // is compared further down.
  ASSERT_EQ(TK_OK, db()->flushLogBlocks(hdl()->m_hWaitSem, nullptr, hdl()->m_pSFileHdl, false,
                                        ~0ull, &bForce, &bCompleted));
  ASSERT_TRUE(bCompleted);
  const TKUINT32 ui32RblEOF = db()->m_uncommittedDbHdr.ui32RblEOF;
  const TKUINT32 ui32DataEOF = hdl()->m_ui32LogicalEOF;
  ASSERT_EQ(AMB_FIRST_LOG_FILE_NUM, ambFileNumber(ui32RblEOF));
  ASSERT_EQ(2u, ambFileNumber(ui32DataEOF));

  // Inside the transaction: its own header.
  ASSERT_EQ(TK_OK, hdl()->getDiskSpaceUsage(&ui64Data, &ui64Rbl, nullptr));
  // File 1 lies before the end and counts as a full 65536 bytes; only the last file, number 2, is
  // measured.
  EXPECT_EQ(kMaxFileSize + std::max<TKUINT64>(fileSize(setFile(2)), ambFileOffset(ui32DataEOF)),
            ui64Data);
  EXPECT_EQ(fileSize(setFile(AMB_FIRST_LOG_FILE_NUM)), ambFileOffset(ui32RblEOF));
  // Rollback numbering goes from file 0 straight to 2048, and the gap must not be counted: the
  // total is one full file plus the offset reached in 2048.
  EXPECT_EQ(kMaxFileSize + ambFileOffset(ui32RblEOF), ui64Rbl);
  ASSERT_EQ(TK_OK, hdl()->transAbort());
}

TEST_F(DiskSpace, MissingFilesCountOnlyWhereTheyNeedNotExist) {
  struct Case {
    const char *pszWhat;
    TKUINT32 ui32DataEOF;
    TKUINT32 ui32RblEOF;
    RCODE rc;
    TKUINT64 ui64Data; // 0: not checked
    TKUINT64 ui64Rbl;
  };
  // In the first case the data ends in file 3, so files 1 and 2 count as full: 131072 + 20480 =
  // 151552 bytes. The rollback log ends in 2049, so files 0 and 2048 count as full: 131072 + 8192
  // = 139264. The second case ends in the first data file, which has to exist, so its absence is
  // an error.
  const Case cases[] = {
      {"data file 3 and rollback file 2049 missing", ambBlockAddress(3, 5 * kBlk),
       ambBlockAddress(2049, 2 * kBlk), TK_OK, 2 * kMaxFileSize + 5 * kBlk,
       2 * kMaxFileSize + 2 * kBlk},
      {"data file 1 missing", ambBlockAddress(1, kBlk), kBlk, TK_ERR_PATH_NOT_FOUND, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    reopen(true, kMaxFileSize);
    if (c.rc != TK_OK) {
      // An open file stays usable after a rename, so the handle gives up its files and the cache
      // then closes the unused ones. Otherwise the missing path might go unnoticed.
      ASSERT_EQ(TK_OK, hdl()->m_pSFileHdl->releaseFiles());
      ASSERT_EQ(0, rename(setFile(1).c_str(), (setFile(1) + ".away").c_str()));
      (void)gv_AmbxSysData.pFileHdlCache->closeUnusedFiles(0);
    }
    // Only the header in memory is altered. The files on disk never grow to these ends, which is
    // how the test gets missing files without writing any data.
    db()->m_lastCommittedDbHdr.ui32LogicalEOF = c.ui32DataEOF;
    db()->m_lastCommittedDbHdr.ui32RblEOF = c.ui32RblEOF;
    TKUINT64 ui64Data = 0;
    TKUINT64 ui64Rbl = 0;
    EXPECT_EQ(c.rc, hdl()->getDiskSpaceUsage(&ui64Data, &ui64Rbl, nullptr));
    if (c.rc == TK_OK) {
      EXPECT_EQ(c.ui64Data, ui64Data);
      EXPECT_EQ(c.ui64Rbl, ui64Rbl);
    } else {
      // The data file gets its name back before the database is closed by the next reopen or by
      // TearDown.
      ASSERT_EQ(0, rename((setFile(1) + ".away").c_str(), setFile(1).c_str()));
    }
  }
}

TEST_F(DiskSpace, LogBytesCountOnlyLogFileNames) {
  commitOne();
  ASSERT_EQ(TK_OK, hdl()->rflRollToNextFile());
  commitOne();
  const std::string dir = m_env.logDir();
  // Names that are not the log's own, and a directory with a log name.
  ASSERT_TRUE(writeFileBytes(dir + "/notes.txt", "abcdef", 6));
  ASSERT_TRUE(writeFileBytes(dir + "/0000000a.log.bak", "abc", 3));
  ASSERT_EQ(0, mkdir((dir + "/00000009.log").c_str(), 0700));
  // An upper-case log name is a log file.
  ASSERT_TRUE(writeFileBytes(dir + "/0000000B.LOG", "0123456789", 10));
  TKUINT64 ui64Log = 0;
  ASSERT_EQ(TK_OK, hdl()->getDiskSpaceUsage(nullptr, nullptr, &ui64Log));
  // The sum is the two real log files plus the 10 bytes of the upper-case name. The 6 and 3 bytes
  // of the other files, or the size of the directory, would show up here if they were counted.
  EXPECT_EQ(fileSize(m_env.logPath(1)) + fileSize(m_env.logPath(2)) + 10, ui64Log);
}

} // namespace
