// Torn writes: a child process ends in the middle of one write, after its
// first k 512-byte sectors landed (the sector is the unit the design takes
// as atomic). Torn data blocks are repaired from the rollback log, torn
// rollback images lie beyond the rollback-log end the header names, and a
// torn log write lies beyond the last commit the header names. Two finer
// tears, inside the sectors assumed atomic, must fail loudly, every time,
// and keep what they found: a torn header leaves every file as it was; a
// garbled log sector stays in the log, whose end the header still names.
//
// Writes torn: a sample of each kind by default ("--crash-points=all":
// every one); sectors 1 and n-1 of an n-sector write by default
// ("--torn-sectors=all": every k from 1 to n-1). The log's workload makes
// every commit's log write span two sectors or more, so that every one can
// be torn.
#include "support/crash_harness.h"
#include "support/reserved_trees.h"
#include "support/storage_env.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/rfl_seam.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

using namespace crash_harness;

namespace {

// ---- A record of every write the workload makes ----

struct WriteRec {
  std::string suffix; // the path after the database's base path
  unsigned long long ullOffset;
  size_t len;
  unsigned uiNthOfPath; // counted from 1 among writes to that path
};

std::mutex g_recMutex;
std::vector<WriteRec> g_writes;
std::map<std::string, unsigned> g_perPath;
std::string g_base;
ssize_t (*g_pwriteBelow)(int, const void *, size_t, off64_t);
int (*g_aioWriteBelow)(struct aiocb *);

std::string pathOf(int fd) {
  char szLink[64];
  char szTarget[4096];
  snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", fd);
  const ssize_t len = readlink(szLink, szTarget, sizeof(szTarget) - 1);
  return len > 0 ? std::string(szTarget, static_cast<size_t>(len)) : std::string();
}

void note(int fd, unsigned long long ullOffset, size_t len) {
  std::string path = pathOf(fd);
  std::lock_guard<std::mutex> guard(g_recMutex);
  WriteRec r;
  r.suffix =
      path.compare(0, g_base.size(), g_base) == 0
          ? path.substr(g_base.size())
          : path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  r.ullOffset = ullOffset;
  r.len = len;
  r.uiNthOfPath = ++g_perPath[r.suffix];
  g_writes.push_back(r);
}

ssize_t recPwrite(int fd, const void *pv, size_t len, off64_t off) {
  note(fd, static_cast<unsigned long long>(off), len);
  return g_pwriteBelow(fd, pv, len, off);
}

int recAioWrite(struct aiocb *pAio) {
  note(pAio->aio_fildes, static_cast<unsigned long long>(pAio->aio_offset), pAio->aio_nbytes);
  return g_aioWriteBelow(pAio);
}

// Starts the record over the hook's wrappers (which count the same calls a
// rule counts).
void startRecording(const std::string &base) {
  f_fileHookCountPaths();
  std::lock_guard<std::mutex> guard(g_recMutex);
  g_writes.clear();
  g_perPath.clear();
  g_base = base;
  g_pwriteBelow = gv_fileSysCalls.pwrite;
  g_aioWriteBelow = gv_fileSysCalls.aioWrite;
  gv_fileSysCalls.pwrite = recPwrite;
  gv_fileSysCalls.aioWrite = recAioWrite;
}

bool endsWith(const std::string &s, const char *psz) {
  const size_t n = strlen(psz);
  return s.size() >= n && s.compare(s.size() - n, n, psz) == 0;
}

enum class Kind { DataBlock, RollbackImage, Log };

bool isKind(const WriteRec &w, Kind eKind) {
  if (w.len <= 512) {
    return false;
  }
  switch (eKind) {
  case Kind::DataBlock:
    return !endsWith(w.suffix, ".db") && !endsWith(w.suffix, ".log") && !endsWith(w.suffix, ".lck");
  case Kind::RollbackImage:
    return w.suffix == ".db" && w.ullOffset >= 512;
  case Kind::Log:
    return endsWith(w.suffix, ".log");
  }
  return false;
}

// The torn-log test's workload: every commit raises the next node ids of
// the reserved collections and 64 test collections, so that the log write
// of every commit spans two sectors or more and can be torn. Its log rolls
// over to a second file.
Workload logWorkload() {
  std::vector<TKUINT> colls = {AMBX_DATA_COLLECTION, AMBX_MAINT_COLLECTION, AMBX_DICT_COLLECTION};
  for (TKUINT c = 100; c < 164; c++) {
    colls.push_back(c);
  }
  Workload w;
  w.vehicles.push_back(nextIdVehicle(0, colls));
  w.uiSteps = 24;
  return w;
}

Workload workloadFor(Kind eKind) {
  return eKind == Kind::Log ? logWorkload() : scriptedWorkload();
}

// ---- The child ----

TEST(TornWriteChild, DISABLED_RunsUntilTheTornWrite) {
  const char *pszPath = getenv("AMBX_TEST_TORN_DB");
  const char *pszSuffix = getenv("AMBX_TEST_TORN_SUFFIX");
  const char *pszNth = getenv("AMBX_TEST_TORN_NTH");
  const char *pszSectors = getenv("AMBX_TEST_TORN_SECTORS");
  const char *pszKind = getenv("AMBX_TEST_TORN_KIND");
  if (!pszPath || !pszSuffix || !pszNth || !pszSectors || !pszKind || childAckFd() < 0) {
    return;
  }
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    std::_Exit(2);
  }
  pSys->setCheckpointInterval(3600);
  Workload w = workloadFor(static_cast<Kind>(atoi(pszKind)));
  F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
  rule.eMatch = FHOOK_MATCH_SUFFIX;
  rule.pszPattern = pszSuffix;
  rule.eAction = FHOOK_CRASH;
  rule.uiNth = static_cast<unsigned>(strtoul(pszNth, nullptr, 10));
  rule.uiSectors = static_cast<unsigned>(strtoul(pszSectors, nullptr, 10));
  f_fileHookAdd(rule);
  AckLog log(childAckFd());
  (void)runWorkload(pSys, pszPath, w, log);
  // The write was never reached.
  std::_Exit(0);
}

class TornWrite : public ::testing::Test {
protected:
  void SetUp() override {
    f_fileSysCallsReset();
    ASSERT_TRUE(m_dir.ok());
    ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSys));
    // No background checkpoint changes the writes between runs.
    m_pSys->setCheckpointInterval(3600);
  }
  void TearDown() override {
    f_fileSysCallsReset();
    if (m_pSys) {
      m_pSys->Release();
    }
  }
  std::string base(const std::string &name) { return m_dir.path() + "/" + name; }

  // Every write of the kind's workload, in order, and how many commits it
  // acknowledged.
  std::vector<WriteRec> recordWrites(Kind eKind, size_t *puiAcks) {
    Workload w = workloadFor(eKind);
    const std::string p = base("rec") + ".db";
    EXPECT_EQ(TK_OK, createDatabase(m_pSys, p, w));
    startRecording(base("rec"));
    AckLog log;
    EXPECT_EQ(TK_OK, runWorkload(m_pSys, p, w, log));
    *puiAcks = log.acks().size();
    f_fileSysCallsReset();
    std::vector<WriteRec> out;
    {
      std::lock_guard<std::mutex> guard(g_recMutex);
      out = g_writes;
    }
    (void)m_pSys->dbRemove(p.c_str(), nullptr, nullptr, true);
    return out;
  }

  // Tears a sample of the writes of the kind (each at sectors 1 and n-1,
  // or every k) in a child, then verifies the database.
  void tearEach(Kind eKind, const char *pszWhat) {
    size_t uiAcks = 0;
    const std::vector<WriteRec> writes = recordWrites(eKind, &uiAcks);
    std::vector<WriteRec> chosen;
    for (const WriteRec &w : writes) {
      if (isKind(w, eKind)) {
        chosen.push_back(w);
      }
    }
    ASSERT_FALSE(chosen.empty()) << "the workload makes no " << pszWhat << " write";
    // Each commit's own log write can be torn, so "--crash-points=all"
    // tears the log of every commit.
    if (eKind == Kind::Log) {
      ASSERT_GE(chosen.size(), uiAcks) << "a commit's log write fits in one sector";
    }
    const size_t uiSamples = argIsAll("crash-points") ? chosen.size() : 3;
    std::printf("%s: %zu writes, %zu torn\n", pszWhat, chosen.size(),
                std::min(uiSamples, chosen.size()));
    for (size_t i = 0; i < uiSamples && i < chosen.size() && !HasFailure(); i++) {
      const WriteRec &w = chosen[uiSamples >= chosen.size() ? i : i * chosen.size() / uiSamples];
      const unsigned uiSectors = static_cast<unsigned>((w.len + 511) / 512);
      std::vector<unsigned> tears;
      if (argIsAll("torn-sectors")) {
        for (unsigned k = 1; k < uiSectors; k++) {
          tears.push_back(k);
        }
      } else {
        tears.push_back(1);
        if (uiSectors > 2) {
          tears.push_back(uiSectors - 1);
        }
      }
      for (unsigned k : tears) {
        SCOPED_TRACE(std::string(pszWhat) + " write " + std::to_string(w.uiNthOfPath) + " of " +
                     w.suffix + " at " + std::to_string(w.ullOffset) + ", " + std::to_string(k) +
                     " of " + std::to_string(uiSectors) + " sectors");
        Workload wl = workloadFor(eKind);
        const std::string name = "t" + std::to_string(i) + "_" + std::to_string(k);
        const std::string p = base(name) + ".db";
        ASSERT_EQ(TK_OK, createDatabase(m_pSys, p, wl));
        const KilledChild child = runChild(
            "TornWriteChild.*", {"AMBX_TEST_TORN_DB=" + p, "AMBX_TEST_TORN_SUFFIX=" + w.suffix,
                                 "AMBX_TEST_TORN_NTH=" + std::to_string(w.uiNthOfPath),
                                 "AMBX_TEST_TORN_SECTORS=" + std::to_string(k),
                                 "AMBX_TEST_TORN_KIND=" + std::to_string(static_cast<int>(eKind))});
        ASSERT_TRUE(WIFEXITED(child.iStatus)) << child.iStatus;
        ASSERT_EQ(FHOOK_CRASH_EXIT_CODE, WEXITSTATUS(child.iStatus))
            << "the child never reached the write";
        EXPECT_EQ("", verifyDatabase(m_pSys, p, wl, child.acks));
        (void)m_pSys->dbRemove(p.c_str(), nullptr, nullptr, true);
      }
    }
  }

  storage_test::ScratchDir m_dir;
  IF_DbSystem *m_pSys = nullptr;
};

// A data block written by a checkpoint and torn: the open puts its image
// back from the rollback log, then replays the log.
TEST_F(TornWrite, ATornDataBlockIsRepairedFromTheRollbackLog) {
  tearEach(Kind::DataBlock, "data block");
}

// Rollback images are written before the header that names the rollback
// log's new end, and the blocks after it: a torn image lies beyond the end
// the header on disk names, so the open never reads it.
TEST_F(TornWrite, ATornRollbackImageLiesBeyondTheLoggedEnd) {
  tearEach(Kind::RollbackImage, "rollback image");
}

// A torn log write belongs to a commit that was never acknowledged: it lies
// beyond the last commit the header names, and recovery stops there.
TEST_F(TornWrite, ATornLogWriteBeyondTheLastCommitIsIgnored) {
  tearEach(Kind::Log, "log");
}

// ---- Tears inside a sector: the two limits the design accepts ----

using Files = std::map<std::string, std::string>;

Files readFiles(const std::string &dir) {
  namespace fs = std::filesystem;
  Files out;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      out[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// The files that differ between the two readings (made, removed or
// changed), or "".
std::string changedFiles(const Files &before, const Files &after) {
  std::string out;
  for (const auto &e : before) {
    auto it = after.find(e.first);
    if (it == after.end()) {
      out += " removed " + e.first;
    } else if (it->second != e.second) {
      size_t i = 0;
      while (i < e.second.size() && i < it->second.size() && e.second[i] == it->second[i]) {
        i++;
      }
      out += " changed " + e.first + " (size " + std::to_string(e.second.size()) + " -> " +
             std::to_string(it->second.size()) + ", first difference at " + std::to_string(i) + ")";
    }
  }
  for (const auto &e : after) {
    if (!before.count(e.first)) {
      out += " made " + e.first;
    }
  }
  return out;
}

void writeAt(const std::string &path, size_t off, const std::string &bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(off));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

RCODE raise(IF_Db *pDb, TKUINT64 ui64Value) {
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = pDb->setNextNodeId(AMBX_DATA_COLLECTION, ui64Value)) != TK_OK) {
    (void)pDb->transAbort();
    return rc;
  }
  return pDb->transCommit(nullptr);
}

// The header is one 512-byte write, assumed atomic. Torn inside its sector
// (the new header's first bytes over the old one's rest) it no longer
// verifies: the open fails with the header's checksum status and writes
// nothing.
TEST_F(TornWrite, AHeaderTornInsideItsSectorFailsLoudly) {
  const std::string p = base("hdr") + ".db";
  IF_Db *pDb = nullptr;
  ASSERT_EQ(TK_OK, m_pSys->dbCreate(p.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &pDb));
  ASSERT_EQ(TK_OK, raise(pDb, 5000));
  pDb->Release();
  const std::string oldHdr = readFiles(m_dir.path())[p].substr(0, 512);
  ASSERT_EQ(TK_OK, m_pSys->dbOpen(p.c_str(), nullptr, nullptr, nullptr, true, &pDb));
  ASSERT_EQ(TK_OK, raise(pDb, 6000));
  pDb->Release();
  const std::string newHdr = readFiles(m_dir.path())[p].substr(0, 512);
  // The first byte that differs lies before the checksum (offset 252).
  size_t uiFirst = 0;
  while (uiFirst < 252 && oldHdr[uiFirst] == newHdr[uiFirst]) {
    uiFirst++;
  }
  ASSERT_LT(uiFirst, 252u);
  for (size_t uiTear : {uiFirst + 1, static_cast<size_t>(252)}) {
    SCOPED_TRACE("torn after byte " + std::to_string(uiTear));
    writeAt(p, 0, newHdr.substr(0, uiTear) + oldHdr.substr(uiTear));
    const Files before = readFiles(m_dir.path());
    pDb = nullptr;
    EXPECT_EQ(DB_ERR_HDR_CHECKSUM,
              m_pSys->dbOpen(p.c_str(), nullptr, nullptr, nullptr, true, &pDb));
    if (pDb) {
      pDb->Release();
    }
    EXPECT_EQ("", changedFiles(before, readFiles(m_dir.path())));
  }
}

// In a log written as earlier releases wrote it, each log write rewrites
// the last partial sector, which holds the end of the last acknowledged
// commit; that rewrite is assumed atomic. (Commits now end on a sector
// boundary, so no write rewrites one: logend_test.cpp.) Garbled while it
// is rewritten, the committed packets in it no longer verify: recovery
// fails with the damaged-packet status at every open, and neither cuts the
// log nor moves the end the header names. The commits before the damage
// may be checkpointed on the way (the replay checkpoints at a commit when
// one is due), which changes data blocks and the header's checkpoint.
TEST_F(TornWrite, TheLastLogSectorGarbledWhileRewrittenFailsLoudly) {
  const std::string p = base("lastsec") + ".db";
  AMBX_CREATE_OPTS opts{};
  opts.bKeepRflFiles = 1;
  IF_Db *pDb = nullptr;
  ASSERT_EQ(TK_OK, m_pSys->dbCreate(p.c_str(), nullptr, nullptr, nullptr, nullptr, &opts, &pDb));
  pDb->Release();
  ASSERT_EQ(TK_OK, m_pSys->dbOpen(p.c_str(), nullptr, nullptr, nullptr, true, &pDb));
  // Commits well past the last checkpoint, then a power cut: the open must
  // replay them.
  rflSetWriteLegacyEnds(true);
  for (TKUINT64 v = 5000; v < 5100; v++) {
    ASSERT_EQ(TK_OK, raise(pDb, v));
  }
  rflSetWriteLegacyEnds(false);
  char szLog[512];
  TKUINT uiSize = sizeof(szLog);
  bool bTruncated = false;
  const AMBX_DB_HDR &mem = static_cast<F_Db *>(pDb)->m_pDatabase->m_lastCommittedDbHdr;
  ASSERT_EQ(TK_OK, pDb->getRflFileName(mem.ui32RflCurrFileNum, false, szLog, &uiSize, &bTruncated));
  f_fileHookCountPaths();
  freezeAfterWrite(hookWrites());
  pDb->Release();
  f_fileSysCallsReset();

  IF_FileHdl *pHdl = nullptr;
  ASSERT_EQ(TK_OK, f_getFileSysPtr()->openFile(p.c_str(), TK_OPEN_READ_ONLY, &pHdl));
  AMBX_DB_HDR hdr{};
  ASSERT_EQ(TK_OK, ambReadAndVerifyHdrInfo(nullptr, pHdl, &hdr, nullptr));
  pHdl->Release();
  const TKUINT uiEnd = hdr.ui32RflLastTransOffset;
  const TKUINT uiSector = (uiEnd - 1) & ~511u;
  ASSERT_EQ(hdr.ui32RflCurrFileNum, hdr.ui32RflLastCPFileNum);
  ASSERT_LT(hdr.ui32RflLastCPOffset, uiSector) << "the last sector would not be replayed";
  ASSERT_GT(uiEnd, uiSector);

  // Half old bytes, half garbage: a rewrite cut inside the sector.
  std::string log = readFiles(m_dir.path())[szLog];
  ASSERT_GE(log.size(), uiEnd);
  std::string garbled = log.substr(uiSector, uiEnd - uiSector);
  for (size_t i = garbled.size() / 2; i < garbled.size(); i++) {
    garbled[i] = static_cast<char>(garbled[i] ^ 0x5A);
  }
  writeAt(szLog, uiSector, garbled);
  const Files before = readFiles(m_dir.path());
  for (int iOpen = 0; iOpen < 2; iOpen++) {
    SCOPED_TRACE(iOpen ? "the second open" : "the first open");
    pDb = nullptr;
    EXPECT_EQ(DB_ERR_BAD_RFL_PACKET,
              m_pSys->dbOpen(p.c_str(), nullptr, nullptr, nullptr, true, &pDb));
    if (pDb) {
      pDb->Release();
    }
    // The log stays as it was, and so does the end the header names: the
    // damaged commits are neither cut off nor skipped. (The replay may
    // have checkpointed the commits before the damage.)
    const Files after = readFiles(m_dir.path());
    EXPECT_TRUE(after.count(szLog) && after.at(szLog) == before.at(szLog));
    ASSERT_EQ(TK_OK, f_getFileSysPtr()->openFile(p.c_str(), TK_OPEN_READ_ONLY, &pHdl));
    AMBX_DB_HDR now{};
    EXPECT_EQ(TK_OK, ambReadAndVerifyHdrInfo(nullptr, pHdl, &now, nullptr));
    pHdl->Release();
    EXPECT_EQ(hdr.ui32RflCurrFileNum, now.ui32RflCurrFileNum);
    EXPECT_EQ(hdr.ui32RflLastTransOffset, now.ui32RflLastTransOffset);
  }
}

} // namespace
