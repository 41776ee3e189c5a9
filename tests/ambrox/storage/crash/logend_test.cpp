// Commits past the header's recorded log end: a durable commit writes its
// log and leaves the header as it is, so recovery reads on past the end the
// header names, transaction by transaction, and keeps those whose check
// passes. These tests cut the power (a freeze of every file, then the
// handle's release) at chosen points and tamper with the log as a torn
// write or an earlier use of the file would have left it.
#include "support/crash_harness.h"
#include "support/reserved_trees.h"
#include "support/storage_env.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/rfl_seam.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace crash_harness;

namespace logend {

constexpr TKUINT kCollA = AMBX_DATA_COLLECTION;
constexpr TKUINT kCollB = AMBX_MAINT_COLLECTION;
constexpr TKUINT kCollC = AMBX_DICT_COLLECTION;

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAt(const std::string &path, size_t off, const std::string &bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(off));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TKUINT32 le32(const std::string &s, size_t off) {
  return static_cast<TKUINT32>(static_cast<TKBYTE>(s[off])) |
         (static_cast<TKUINT32>(static_cast<TKBYTE>(s[off + 1])) << 8) |
         (static_cast<TKUINT32>(static_cast<TKBYTE>(s[off + 2])) << 16) |
         (static_cast<TKUINT32>(static_cast<TKBYTE>(s[off + 3])) << 24);
}

// One packet as it lies in the log file.
struct Packet {
  size_t off;
  TKUINT uiType;
  size_t bodyLen;
};

// The packets from offset 512 on, while their frames hold together.
std::vector<Packet> packetsOf(const std::string &log) {
  std::vector<Packet> out;
  size_t off = 512;
  while (off + 8 <= log.size() && le32(log, off) == off) {
    const size_t len = static_cast<TKBYTE>(log[off + 6]) |
                       (static_cast<size_t>(static_cast<TKBYTE>(log[off + 7])) << 8);
    if (off + 8 + len > log.size()) {
      break;
    }
    out.push_back({off, static_cast<TKUINT>(static_cast<TKBYTE>(log[off + 5])), len});
    off += 8 + len;
  }
  return out;
}

class LogEnd : public ::testing::Test {
protected:
  void SetUp() override {
    f_fileSysCallsReset();
    ASSERT_TRUE(m_dir.ok());
    ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSys));
    m_pSys->setCheckpointInterval(3600);
    m_path = m_dir.path() + "/le.db";
  }
  void TearDown() override {
    rflSetWriteLegacyEnds(false);
    f_fileSysCallsReset();
    if (m_pDb) {
      m_pDb->Release();
    }
    if (m_pSys) {
      m_pSys->Release();
    }
  }

  // bKeep: log files are kept (a checkpoint does not start the file over).
  void create(bool bKeep = false) {
    AMBX_CREATE_OPTS opts{};
    opts.bKeepRflFiles = bKeep ? 1 : 0;
    IF_Db *pDb = nullptr;
    ASSERT_EQ(TK_OK,
              m_pSys->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, nullptr, &opts, &pDb));
    pDb->Release();
  }
  void open() {
    ASSERT_EQ(TK_OK, m_pSys->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &m_pDb));
    F_Db *pDb = static_cast<F_Db *>(m_pDb);
    char szLog[512];
    TKUINT uiSize = sizeof(szLog);
    bool bTruncated = false;
    ASSERT_EQ(TK_OK,
              m_pDb->getRflFileName(pDb->m_pDatabase->m_lastCommittedDbHdr.ui32RflCurrFileNum,
                                    false, szLog, &uiSize, &bTruncated));
    m_log = szLog;
  }
  // One acknowledged commit raising the collection's next node id.
  void raise(TKUINT uiColl, TKUINT64 ui64Value) {
    ASSERT_NE(nullptr, m_pDb);
    ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    ASSERT_EQ(TK_OK, m_pDb->setNextNodeId(uiColl, ui64Value));
    ASSERT_EQ(TK_OK, m_pDb->transCommit(nullptr));
  }
  // The committed log end in memory (what recovery must reach).
  TKUINT committedEnd() {
    if (!m_pDb) {
      return 0;
    }
    return static_cast<F_Db *>(m_pDb)->m_pDatabase->m_lastCommittedDbHdr.ui32RflLastTransOffset;
  }
  // A power cut: nothing written from here reaches the files.
  void cut() {
    ASSERT_NE(nullptr, m_pDb);
    f_fileHookCountPaths();
    freezeAfterWrite(hookWrites());
    m_pDb->Release();
    m_pDb = nullptr;
    f_fileSysCallsReset();
  }
  void close() {
    if (m_pDb) {
      m_pDb->Release();
      m_pDb = nullptr;
    }
  }
  AMBX_DB_HDR diskHdr() {
    AMBX_DB_HDR hdr{};
    IF_FileHdl *pHdl = nullptr;
    EXPECT_EQ(TK_OK, f_getFileSysPtr()->openFile(m_path.c_str(), TK_OPEN_READ_ONLY, &pHdl));
    if (pHdl) {
      EXPECT_EQ(TK_OK, ambReadAndVerifyHdrInfo(nullptr, pHdl, &hdr, nullptr));
      pHdl->Release();
    }
    return hdr;
  }
  TKUINT64 nextId(TKUINT uiColl) {
    if (!m_pDb) {
      ADD_FAILURE() << "the database is not open";
      return 0;
    }
    F_COLLECTION *pColl = storage_test::reservedCollection(static_cast<F_Db *>(m_pDb), uiColl);
    EXPECT_NE(nullptr, pColl);
    return pColl ? pColl->ui64NextNodeId : 0;
  }
  // The commit packets of the log file from offset 512 on.
  std::vector<Packet> commits() {
    std::vector<Packet> out;
    for (const Packet &p : packetsOf(readFile(m_log))) {
      if (p.uiType == RFL_TRANS_COMMIT_PACKET) {
        out.push_back(p);
      }
    }
    return out;
  }

  storage_test::ScratchDir m_dir;
  IF_DbSystem *m_pSys = nullptr;
  IF_Db *m_pDb = nullptr;
  std::string m_path;
  std::string m_log;
};

// Commits acknowledged and then cut off by a power failure: the header
// still names the end of the first commit after the open, and recovery
// finds every later one by reading on. One device flush each: the log's,
// no header write.
TEST_F(LogEnd, AcknowledgedCommitsPastTheRecordedEndAreRecovered) {
  create();
  open();
  raise(kCollA, 100000);
  const TKUINT uiFirstEnd = committedEnd();
  f_fileHookCountPaths();
  for (TKUINT64 v = 1; v <= 20; v++) {
    raise(kCollB, 200000 + v);
  }
  EXPECT_EQ(20u, f_fileHookCounters("").ullFlushes) << "one flush per commit";
  EXPECT_EQ(20u, f_fileHookCounters(".log").ullFlushes);
  EXPECT_EQ(0u, f_fileHookCounters(".db").ullWrites) << "a commit wrote the header";
  f_fileSysCallsReset();
  const TKUINT uiLastEnd = committedEnd();
  cut();

  const AMBX_DB_HDR hdr = diskHdr();
  TKUINT64 ui64MarkId = 0;
  EXPECT_TRUE(ambHdrLogMarkIsSet(&hdr, &ui64MarkId));
  EXPECT_EQ(uiFirstEnd, hdr.ui32RflLastTransOffset) << "a fast commit wrote the header";
  EXPECT_LT(hdr.ui32RflLastTransOffset, uiLastEnd);
  EXPECT_EQ(21u, commits().size());

  open();
  EXPECT_EQ(100000u, nextId(kCollA));
  EXPECT_EQ(200020u, nextId(kCollB));
  close();
  // A clean close leaves the header as earlier releases expect it: the
  // recorded end is the log's end, and the mark is cleared.
  const AMBX_DB_HDR closed = diskHdr();
  EXPECT_FALSE(ambHdrLogMarkIsSet(&closed, nullptr));
  for (TKBYTE uc : closed.ucReserved) {
    ASSERT_EQ(0, uc);
  }
}

// The last commit's write torn (its last bytes never landed) or garbled so
// that every packet checksum still holds (two flips of one bit in one
// packet cancel in the one-byte XOR): its check fails, recovery stops
// before it and keeps every commit before it.
TEST_F(LogEnd, ATornCommitPastTheRecordedEndIsNotReplayed) {
  for (int iCase = 0; iCase < 2; iCase++) {
    SCOPED_TRACE(iCase ? "two flips in one packet" : "the tail never landed");
    m_path = m_dir.path() + "/torn" + std::to_string(iCase) + ".db";
    create();
    open();
    raise(kCollA, 100000);
    raise(kCollB, 200000);
    raise(kCollC, 300000);
    cut();
    const std::vector<Packet> ends = commits();
    ASSERT_EQ(3u, ends.size());
    ASSERT_LT(diskHdr().ui32RflLastTransOffset, ends[1].off) << "the second commit is not past";
    const std::string log = readFile(m_log);
    if (iCase == 0) {
      // The commit packet's last 16 bytes (its check among them) are zero.
      const size_t end = ends[2].off + 8 + ends[2].bodyLen;
      writeAt(m_log, end - 16, std::string(16, '\0'));
    } else {
      // The operation packet just before the commit: the same bit of two
      // body bytes.
      std::vector<Packet> all = packetsOf(log);
      size_t i = 0;
      while (all[i].off != ends[2].off) {
        i++;
      }
      const Packet &op = all[i - 1];
      ASSERT_GE(op.bodyLen, 2u);
      std::string body = log.substr(op.off + 8, 2);
      body[0] = static_cast<char>(body[0] ^ 0x10);
      body[1] = static_cast<char>(body[1] ^ 0x10);
      writeAt(m_log, op.off + 8, body);
    }
    open();
    EXPECT_EQ(100000u, nextId(kCollA));
    EXPECT_EQ(200000u, nextId(kCollB));
    EXPECT_LT(nextId(kCollC), 300000u);
    close();
  }
}

// Bytes of a commit that a stop lost: recovery kept only the work before
// a damaged commit, so the ids of the commits after it are handed out
// again, and a whole later commit of the lost ones could follow a new
// commit with the very id recovery expects next (files kept: the log goes
// on where the recovered work ends). It must never come back: the open
// cuts the file at the end of the work it recovered.
TEST_F(LogEnd, ACommitLostByAnEarlierStopNeverComesBack) {
  create(true);
  open();
  raise(kCollA, 100000);
  raise(kCollB, 200000);
  raise(kCollC, 300000);
  cut();
  std::vector<Packet> ends = commits();
  ASSERT_EQ(3u, ends.size());
  // The second commit's check is damaged: recovery keeps the first only.
  const std::string log = readFile(m_log);
  const size_t last = ends[1].off + 8 + ends[1].bodyLen - 1;
  writeAt(m_log, last, std::string(1, static_cast<char>(log[last] ^ 1)));
  open();
  EXPECT_EQ(100000u, nextId(kCollA));
  EXPECT_LT(nextId(kCollB), 200000u);
  EXPECT_LT(nextId(kCollC), 300000u);
  EXPECT_EQ(ends[0].off + 8 + ends[0].bodyLen, readFile(m_log).size())
      << "the open did not cut the file at the recovered end";
  // A new commit with the lost one's id, as long as it was, where it was.
  raise(kCollB, 200001);
  cut();
  std::vector<Packet> again = commits();
  ASSERT_EQ(2u, again.size());
  EXPECT_EQ(ends[1].off, again[1].off);
  open();
  EXPECT_EQ(200001u, nextId(kCollB));
  EXPECT_LT(nextId(kCollC), 300000u);
  close();
}

// Bytes of the file's earlier use: after a checkpoint the log file is used
// again from its start (files not kept), and the commits written there
// before lie past the new ones. Their checks hold, but their ids are not
// above the ones before them, so recovery stops there.
TEST_F(LogEnd, TheFilesEarlierUseIsNotReplayed) {
  create();
  open();
  for (TKUINT64 v = 1; v <= 5; v++) {
    raise(kCollA, 100000 + v);
    raise(kCollC, 300000 + v);
  }
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(255));
  raise(kCollB, 200000);
  raise(kCollB, 200001);
  cut();
  const std::vector<Packet> ends = commits();
  ASSERT_GE(ends.size(), 4u) << "the earlier commits are gone from the file";
  EXPECT_EQ(512u, packetsOf(readFile(m_log))[0].off);
  open();
  EXPECT_EQ(100005u, nextId(kCollA));
  EXPECT_EQ(200001u, nextId(kCollB));
  EXPECT_EQ(300005u, nextId(kCollC));
  close();
}

// A log written as earlier releases wrote it (end packets without check,
// the header written at every commit, no mark): recovery replays it up to
// the recorded end, as it always did.
TEST_F(LogEnd, AnOldFormatLogStillRecovers) {
  create();
  open();
  rflSetWriteLegacyEnds(true);
  raise(kCollA, 100000);
  raise(kCollB, 200000);
  raise(kCollC, 300000);
  rflSetWriteLegacyEnds(false);
  const TKUINT uiEnd = committedEnd();
  cut();
  const AMBX_DB_HDR hdr = diskHdr();
  EXPECT_FALSE(ambHdrLogMarkIsSet(&hdr, nullptr));
  EXPECT_EQ(uiEnd, hdr.ui32RflLastTransOffset);
  for (const Packet &p : commits()) {
    EXPECT_EQ(1u, p.bodyLen) << "an end packet of the new form";
  }
  open();
  EXPECT_EQ(100000u, nextId(kCollA));
  EXPECT_EQ(200000u, nextId(kCollB));
  EXPECT_EQ(300000u, nextId(kCollC));
  close();
}

// Every commit ends on a sector boundary, so no later write covers a byte
// of an acknowledged commit: a write torn anywhere can only damage what was
// not acknowledged yet.
TEST_F(LogEnd, NoWriteRewritesASectorOfAnAcknowledgedCommit) {
  create();
  open();
  struct Write {
    off64_t off;
    size_t len;
  };
  static std::vector<Write> s_writes;
  static std::string s_log;
  static ssize_t (*s_below)(int, const void *, size_t, off64_t);
  s_writes.clear();
  s_log = m_log;
  s_below = gv_fileSysCalls.pwrite;
  gv_fileSysCalls.pwrite = [](int fd, const void *pv, size_t len, off64_t off) -> ssize_t {
    char szLink[64];
    char szTarget[4096];
    snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(szLink, szTarget, sizeof(szTarget) - 1);
    if (n > 0 && std::string(szTarget, static_cast<size_t>(n)) == s_log) {
      s_writes.push_back({off, len});
    }
    return s_below(fd, pv, len, off);
  };
  std::vector<std::pair<size_t, TKUINT>> acked; // writes so far, committed end
  for (TKUINT64 v = 1; v <= 30; v++) {
    raise(v % 2 ? kCollA : kCollB, 100000 + v);
    acked.emplace_back(s_writes.size(), committedEnd());
  }
  gv_fileSysCalls.pwrite = s_below;
  close();
  for (const auto &a : acked) {
    EXPECT_EQ(0u, a.second % 512) << "a commit ends inside a sector";
    for (size_t i = a.first; i < s_writes.size(); i++) {
      EXPECT_GE(static_cast<TKUINT>(s_writes[i].off), a.second)
          << "write " << i << " rewrites bytes of a commit acknowledged before it";
    }
  }
}

// The log file is written ahead with zeros, so that a commit's flush finds
// the file's size and blocks durable and the file system has nothing of its
// own to commit: only a commit in a write-ahead step (the one whose flush
// covers the step's zeros) finds the file grown. Commits that land in the
// zeros and are then cut off by a power failure are recovered by reading
// on (the zeros end the reading as the file's end would), the open leaves
// the zeros past the recovered end (they never pass as a packet; anything
// else there is cut off, ACommitLostByAnEarlierStopNeverComesBack), and the
// next round, which uses the file
// again from its start, does the same again past the first round's end.
TEST_F(LogEnd, CommitsInTheWrittenAheadZerosAreRecovered) {
  struct SyncWatch {
    std::string log;
    long long llSyncedSize = -1;
    unsigned uiSyncs = 0;
    unsigned uiGrownSyncs = 0;
  };
  static SyncWatch s_watch;
  static int (*s_syncBelow)(int);
  s_syncBelow = gv_fileSysCalls.fdatasync;
  create();
  for (int iRound = 0; iRound < 2; iRound++) {
    SCOPED_TRACE("round " + std::to_string(iRound));
    open();
    const TKUINT64 ui64Base = 100000 + static_cast<TKUINT64>(iRound) * 1000;
    raise(kCollA, ui64Base);
    const TKUINT uiFirstEnd = committedEnd();
    s_watch = SyncWatch();
    s_watch.log = m_log;
    gv_fileSysCalls.fdatasync = [](int fd) -> int {
      char szLink[64];
      char szTarget[4096];
      snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", fd);
      const ssize_t n = readlink(szLink, szTarget, sizeof(szTarget) - 1);
      struct stat64 st {};
      if (n > 0 && std::string(szTarget, static_cast<size_t>(n)) == s_watch.log &&
          fstat64(fd, &st) == 0) {
        s_watch.uiSyncs++;
        if (s_watch.llSyncedSize >= 0 && st.st_size != s_watch.llSyncedSize) {
          s_watch.uiGrownSyncs++;
        }
        s_watch.llSyncedSize = st.st_size;
      }
      return s_syncBelow(fd);
    };
    // The second round starts over at the file's start (a clean close's
    // checkpoint) and goes on past where the first one ended.
    const TKUINT64 kCommits = iRound ? 600 : 300;
    for (TKUINT64 v = 1; v <= kCommits; v++) {
      raise(kCollB, ui64Base + v);
    }
    gv_fileSysCalls.fdatasync = s_syncBelow;
    const TKUINT uiLastEnd = committedEnd();
    EXPECT_EQ(kCommits, s_watch.uiSyncs) << "one flush per commit";
    const unsigned uiSteps = (uiLastEnd - uiFirstEnd) / RFL_WRITE_AHEAD + 1;
    EXPECT_GE(uiLastEnd - uiFirstEnd, 2 * RFL_WRITE_AHEAD) << "the commits fill too few steps";
    EXPECT_LE(s_watch.uiGrownSyncs, uiSteps) << "commits grew the log file";
    cut();

    EXPECT_LT(diskHdr().ui32RflLastTransOffset, uiLastEnd) << "a fast commit wrote the header";
    const std::string log = readFile(m_log);
    ASSERT_GT(log.size(), uiLastEnd) << "nothing was written ahead";
    EXPECT_EQ(std::string(log.size() - uiLastEnd, '\0'), log.substr(uiLastEnd));
    open();
    EXPECT_EQ(ui64Base, nextId(kCollA));
    EXPECT_EQ(ui64Base + kCommits, nextId(kCollB));
    // Nothing but zeros past the recovered end: the open leaves them.
    const std::string reopened = readFile(m_log);
    ASSERT_GE(reopened.size(), uiLastEnd);
    EXPECT_EQ(log.substr(0, uiLastEnd), reopened.substr(0, uiLastEnd));
    EXPECT_EQ(std::string(reopened.size() - uiLastEnd, '\0'), reopened.substr(uiLastEnd));
    close();
  }
}

} // namespace logend
