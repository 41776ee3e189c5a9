// Crash recovery at open: which log files and bytes are read, what a replay
// leaves in the header, and how damaged logs are refused.
//
// The logs here are written packet by packet over a database made by
// dbCreate, with the control file's header pointed at them as a crash
// would have left it, so that every frame and id can be chosen.
#include "support/reserved_trees.h"
#include "support/storage_fixture.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/rfl_seam.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace storage_test;

namespace {

std::vector<TKBYTE> readAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<TKBYTE>((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
}

// What recovery read from each log file: the number of reads and the end
// of the furthest one.
struct ReadTrace {
  TKUINT uiReads = 0;
  TKUINT uiFurthestEnd = 0;
};
std::mutex g_traceMutex;
std::map<TKUINT, ReadTrace> g_trace;

void traceRead(TKUINT uiFileNum, TKUINT uiOffset, TKUINT uiBytes) {
  std::lock_guard<std::mutex> guard(g_traceMutex);
  ReadTrace &t = g_trace[uiFileNum];
  t.uiReads++;
  t.uiFurthestEnd = std::max(t.uiFurthestEnd, uiOffset + uiBytes);
}

struct Packet {
  TKUINT uiType;
  std::vector<TKBYTE> body;
  // Applied to the framed packet (frame and body) before it is stored.
  std::function<void(TKBYTE *)> damage;
};

// Frames a packet at the end of a log file's image, as the writer would
// at that offset; returns where the packet starts.
size_t appendPacket(std::vector<TKBYTE> &image, const Packet &p) {
  const size_t uiAt = image.size();
  image.resize(uiAt + RFL_PACKET_OVERHEAD + p.body.size());
  if (!p.body.empty()) {
    memcpy(image.data() + uiAt + RFL_PACKET_OVERHEAD, p.body.data(), p.body.size());
  }
  rflFramePacket(image.data() + uiAt, static_cast<TKUINT32>(uiAt), p.uiType,
                 static_cast<TKUINT>(p.body.size()));
  return uiAt;
}

std::vector<TKBYTE> sen(std::initializer_list<TKUINT64> nums) {
  std::vector<TKBYTE> out(9 * nums.size());
  std::vector<TKUINT64> v(nums);
  out.resize(rflEncodeNumbers(out.data(), v.data(), static_cast<TKUINT>(v.size()), nullptr, 0));
  return out;
}

Packet begin(TKUINT64 id) {
  return {RFL_TRANS_BEGIN_PACKET, sen({id}), nullptr};
}
Packet commit(TKUINT64 id) {
  return {RFL_TRANS_COMMIT_PACKET, sen({id}), nullptr};
}
Packet abortPkt(TKUINT64 id) {
  return {RFL_TRANS_ABORT_PACKET, sen({id}), nullptr};
}
Packet nextId(TKUINT uiColl, TKUINT64 ui64Id) {
  return {RFL_SET_NEXT_NODE_ID_PACKET, sen({uiColl, ui64Id}), nullptr};
}

// One log file to write: its packets, and whether its header records its
// end (every file but the current one does).
struct LogFile {
  std::vector<Packet> packets;
};

// A database made by dbCreate and closed, whose log and header a test then
// replaces.
class RecoverTest : public StorageTest {
protected:
  void SetUp() override {
    StorageTest::SetUp();
    path_ = m_fx.dir() + "/rec.db";
    AMBX_CREATE_OPTS opts{};
    opts.bKeepRflFiles = 1;
    IF_Db *pDb = nullptr;
    ASSERT_EQ(sys()->dbCreate(path_.c_str(), nullptr, nullptr, nullptr, nullptr, &opts, &pDb),
              TK_OK);
    pDb->Release();
    char szDir[RFL_PATH_SIZE];
    ASSERT_EQ(rflGetDirAndPrefix(path_.c_str(), nullptr, szDir), TK_OK);
    logDir_ = szDir;
    ASSERT_TRUE(f_getFileSysPtr()->createDir(logDir_.c_str()) == TK_OK ||
                f_getFileSysPtr()->doesFileExist(logDir_.c_str()) == TK_OK);
    hdr_ = diskHeader();
    for (TKUINT ui = 0; ui < sizeof(serials_) / sizeof(serials_[0]); ui++) {
      ASSERT_EQ(f_createSerialNumber(serials_[ui]), TK_OK);
    }
    clearTrace();
    rflSetReadHook(traceRead);
  }
  void TearDown() override { rflSetReadHook(nullptr); }

  IF_DbSystem *sys() { return m_fx.dbSystem(); }
  std::string logPath(TKUINT uiFile) {
    char sz[16];
    snprintf(sz, sizeof(sz), "%08x.log", static_cast<unsigned>(uiFile));
    return logDir_ + "/" + sz;
  }
  AMBX_DB_HDR diskHeader() {
    AMBX_DB_HDR hdr{};
    std::vector<TKBYTE> bytes = readAll(path_);
    if (bytes.size() >= sizeof(hdr)) {
      memcpy(&hdr, bytes.data(), sizeof(hdr));
    }
    return hdr;
  }
  static void clearTrace() {
    std::lock_guard<std::mutex> guard(g_traceMutex);
    g_trace.clear();
  }
  static std::map<TKUINT, ReadTrace> trace() {
    std::lock_guard<std::mutex> guard(g_traceMutex);
    return g_trace;
  }

  // Writes log files uiFirst.. (one per entry; an empty optional entry is
  // skipped, as a missing file) and points the header at them as a crash
  // leaves it: the checkpoint at (uiCPFile, uiCPOffset) with id
  // ui64CPTransId, the current file the last one, ending after its last
  // packet (minus uiCutEnd bytes). Returns the end offset of every file.
  std::vector<TKUINT> writeLog(TKUINT uiFirst, const std::vector<LogFile> &files,
                               const std::vector<bool> &present, TKUINT uiCPFile, TKUINT uiCPOffset,
                               TKUINT64 ui64CPTransId, TKUINT64 ui64LastId, TKUINT uiCutEnd = 0) {
    std::vector<TKUINT> ends;
    const TKUINT uiLast = uiFirst + static_cast<TKUINT>(files.size()) - 1;
    for (TKUINT ui = 0; ui < files.size(); ui++) {
      const TKUINT uiFile = uiFirst + ui;
      std::vector<TKBYTE> image(RFL_HDR_SIZE);
      for (const Packet &p : files[ui].packets) {
        const size_t uiAt = appendPacket(image, p);
        if (p.damage) {
          p.damage(image.data() + uiAt);
        }
      }
      const TKUINT uiEnd = static_cast<TKUINT>(image.size());
      ends.push_back(uiEnd);
      rflBuildHeader(image.data(), uiFile, uiFile == uiLast ? 0 : uiEnd, hdr_.ucDbSerialNum,
                     serials_[uiFile], serials_[uiFile + 1], true);
      // The current file is written in whole sectors.
      if (uiFile == uiLast) {
        image.resize((image.size() + 511) & ~static_cast<size_t>(511));
      }
      if (present.empty() || present[ui]) {
        EXPECT_TRUE(writeFileBytes(logPath(uiFile), image.data(), image.size()));
      } else {
        unlink(logPath(uiFile).c_str());
      }
    }
    AMBX_DB_HDR hdr = hdr_;
    hdr.ui8RflKeepFiles = 1;
    hdr.ui32RflCurrFileNum = uiLast;
    hdr.ui32RflLastTransOffset = ends.back() - uiCutEnd;
    hdr.ui32RflLastCPFileNum = uiCPFile;
    hdr.ui32RflLastCPOffset = uiCPOffset;
    hdr.ui64RflLastCPTransID = ui64CPTransId;
    hdr.ui64LastRflCommitID = ui64CPTransId;
    hdr.ui64CurrTransID = ui64LastId;
    memcpy(hdr.ucLastTransRflSerialNum, serials_[uiLast], AMB_SERIAL_NUM_SIZE);
    memcpy(hdr.ucNextRflSerialNum, serials_[uiLast + 1], AMB_SERIAL_NUM_SIZE);
    hdr.ui32HdrCRC = 0;
    hdr.ui32HdrCRC = ambCalcDbHdrChecksum(&hdr);
    std::vector<TKBYTE> control = readAll(path_);
    memcpy(control.data(), &hdr, sizeof(hdr));
    EXPECT_TRUE(writeFileBytes(path_, control.data(), control.size()));
    return ends;
  }

  RCODE open(IF_Db **ppDb) {
    *ppDb = nullptr;
    return sys()->dbOpen(path_.c_str(), nullptr, nullptr, nullptr, true, ppDb);
  }
  // Opens and closes; the open's status.
  RCODE openAndClose() {
    IF_Db *pDb = nullptr;
    RCODE rc = open(&pDb);
    if (pDb) {
      pDb->Release();
    }
    return rc;
  }

  std::string path_;
  std::string logDir_;
  AMBX_DB_HDR hdr_{};
  TKBYTE serials_[12][AMB_SERIAL_NUM_SIZE];
};

TEST_F(RecoverTest, ReadsFromTheCheckpointThroughEveryFileToTheLastCommit) {
  // File 3 starts with a transaction the checkpoint covers; the replay
  // starts after it. Transaction 12 spans files 4 and 5; 13 was aborted;
  // the one after offset 36 of file 5 (id 14) was never committed as far
  // as the header knows and must stay out. Files 1 and 2 would fail the
  // replay if read.
  std::vector<LogFile> files(5);
  files[0].packets = {begin(1), commit(1)};
  files[1].packets = {begin(2), commit(2)};
  files[2].packets = {begin(10), nextId(AMBX_DICT_COLLECTION, 900),  commit(10),
                      begin(11), nextId(AMBX_DICT_COLLECTION, 1000), commit(11)};
  files[3].packets = {begin(12), nextId(AMBX_DATA_COLLECTION, 2000)};
  files[4].packets = {nextId(AMBX_MAINT_COLLECTION, 3000), commit(12), begin(13),
                      nextId(AMBX_MAINT_COLLECTION, 4000), abortPkt(13)};
  const TKUINT uiCPOffset =
      RFL_HDR_SIZE + 2 * (RFL_PACKET_OVERHEAD + static_cast<TKUINT>(sen({10}).size())) +
      RFL_PACKET_OVERHEAD + static_cast<TKUINT>(sen({AMBX_DICT_COLLECTION, 900}).size());
  writeLog(1, files, {}, 3, uiCPOffset, 10, 14);
  // Append transaction 14 beyond the recorded end of file 5.
  {
    std::vector<TKBYTE> image = readAll(logPath(5));
    const TKUINT uiEnd = diskHeader().ui32RflLastTransOffset;
    image.resize(uiEnd);
    for (const Packet &p : {begin(14), nextId(AMBX_DATA_COLLECTION, 5000), commit(14)}) {
      appendPacket(image, p);
    }
    ASSERT_TRUE(writeFileBytes(logPath(5), image.data(), image.size()));
  }
  const AMBX_DB_HDR before = diskHeader();

  IF_Db *pDb = nullptr;
  ASSERT_EQ(open(&pDb), TK_OK);
  std::map<TKUINT, ReadTrace> reads = trace();
  EXPECT_EQ(reads.count(1), 0u);
  EXPECT_EQ(reads.count(2), 0u);
  EXPECT_GE(reads[3].uiReads, 1u);
  EXPECT_GE(reads[4].uiReads, 1u);
  EXPECT_GE(reads[5].uiReads, 1u);
  EXPECT_EQ(reads[5].uiFurthestEnd, before.ui32RflLastTransOffset);
  EXPECT_EQ(reads.count(6), 0u);
  EXPECT_EQ(nextNodeId(pDb, AMBX_DICT_COLLECTION), 1000u);
  EXPECT_EQ(nextNodeId(pDb, AMBX_DATA_COLLECTION), 2000u);
  EXPECT_EQ(nextNodeId(pDb, AMBX_MAINT_COLLECTION), 3000u);
  const AMBX_DB_HDR mem = static_cast<F_Db *>(pDb)->m_pDatabase->m_lastCommittedDbHdr;
  EXPECT_EQ(mem.ui64LastRflCommitID, 12u);
  EXPECT_EQ(mem.ui64TransCommitCnt, before.ui64TransCommitCnt + 2);
  std::string why;
  EXPECT_EQ(checkReservedTrees(static_cast<F_Db *>(pDb), &why), TK_OK) << why;
  pDb->Release();

  // The replay ended with a checkpoint at the end of the log; the next
  // open reads nothing.
  const AMBX_DB_HDR after = diskHeader();
  EXPECT_EQ(after.ui64LastRflCommitID, 12u);
  EXPECT_EQ(after.ui32RflLastCPFileNum, after.ui32RflCurrFileNum);
  EXPECT_EQ(after.ui32RflLastCPOffset, after.ui32RflLastTransOffset);
  EXPECT_EQ(after.ui32RblFirstCPBlkAddr, 0u);
  clearTrace();
  ASSERT_EQ(open(&pDb), TK_OK);
  EXPECT_TRUE(trace().empty());
  EXPECT_EQ(nextNodeId(pDb, AMBX_DATA_COLLECTION), 2000u);
  EXPECT_EQ(nextNodeId(pDb, AMBX_MAINT_COLLECTION), 3000u);
  pDb->Release();
  EXPECT_EQ(diskHeader().ui64TransCommitCnt, after.ui64TransCommitCnt);
}

TEST_F(RecoverTest, AReplayThatFailsResumesAfterItsLastCheckpoint) {
  // With checkpoint interval 0 every replayed commit ends in a checkpoint,
  // which must record the end of that commit, not the end of what the
  // reader has buffered: the failed replay's successor has to apply
  // transaction 6 and 7 again.
  const TKUINT uiSavedInterval = sys()->getCheckpointInterval();
  sys()->setCheckpointInterval(0);
  std::vector<LogFile> files(1);
  files[0].packets = {begin(5),
                      nextId(AMBX_DATA_COLLECTION, 50),
                      commit(5),
                      begin(6),
                      nextId(AMBX_DATA_COLLECTION, 60),
                      commit(6),
                      begin(7),
                      nextId(AMBX_MAINT_COLLECTION, 70),
                      {RFL_TRANS_COMMIT_PACKET, sen({7}),
                       [](TKBYTE *puc) { puc[RFL_PACKET_CHECKSUM_OFFSET] ^= 0x5A; }}};
  writeLog(1, files, {}, 1, RFL_HDR_SIZE, 4, 7);
  EXPECT_EQ(openAndClose(), DB_ERR_BAD_RFL_PACKET);
  const AMBX_DB_HDR failed = diskHeader();
  const TKUINT uiTransLen = 2 * (RFL_PACKET_OVERHEAD + static_cast<TKUINT>(sen({5}).size())) +
                            RFL_PACKET_OVERHEAD +
                            static_cast<TKUINT>(sen({AMBX_DATA_COLLECTION, 50}).size());
  EXPECT_EQ(failed.ui32RflLastCPFileNum, 1u);
  EXPECT_EQ(failed.ui32RflLastCPOffset, RFL_HDR_SIZE + 2 * uiTransLen);
  EXPECT_EQ(failed.ui64RflLastCPTransID, 6u);

  // Repaired, the log replays from there.
  std::vector<TKBYTE> image = readAll(logPath(1));
  image[RFL_HDR_SIZE + 2 * uiTransLen + uiTransLen - RFL_PACKET_OVERHEAD -
        static_cast<TKUINT>(sen({7}).size()) + RFL_PACKET_CHECKSUM_OFFSET] ^= 0x5A;
  ASSERT_TRUE(writeFileBytes(logPath(1), image.data(), image.size()));
  IF_Db *pDb = nullptr;
  ASSERT_EQ(open(&pDb), TK_OK);
  EXPECT_EQ(nextNodeId(pDb, AMBX_DATA_COLLECTION), 60u);
  EXPECT_EQ(nextNodeId(pDb, AMBX_MAINT_COLLECTION), 70u);
  pDb->Release();
  sys()->setCheckpointInterval(uiSavedInterval);
}

TEST_F(RecoverTest, AFileWithoutPacketsIsPassedOver) {
  std::vector<LogFile> files(3);
  files[0].packets = {begin(5), nextId(AMBX_DATA_COLLECTION, 50), commit(5)};
  files[2].packets = {begin(6), nextId(AMBX_DATA_COLLECTION, 60), commit(6)};
  writeLog(1, files, {}, 1, RFL_HDR_SIZE, 4, 6);
  IF_Db *pDb = nullptr;
  ASSERT_EQ(open(&pDb), TK_OK);
  EXPECT_EQ(nextNodeId(pDb, AMBX_DATA_COLLECTION), 60u);
  std::map<TKUINT, ReadTrace> reads = trace();
  EXPECT_EQ(reads.count(2), 0u) << "the empty file's packets were read";
  pDb->Release();
}

TEST_F(RecoverTest, AnEmptyLastFileEndsTheLog) {
  // The header's end offset 0: the current file was made but holds
  // nothing, so the log ends with file 1.
  std::vector<LogFile> files(2);
  files[0].packets = {begin(5), nextId(AMBX_DATA_COLLECTION, 50), commit(5)};
  writeLog(1, files, {}, 1, RFL_HDR_SIZE, 4, 5);
  AMBX_DB_HDR hdr = diskHeader();
  hdr.ui32RflLastTransOffset = 0;
  hdr.ui32HdrCRC = 0;
  hdr.ui32HdrCRC = ambCalcDbHdrChecksum(&hdr);
  std::vector<TKBYTE> control = readAll(path_);
  memcpy(control.data(), &hdr, sizeof(hdr));
  ASSERT_TRUE(writeFileBytes(path_, control.data(), control.size()));
  IF_Db *pDb = nullptr;
  ASSERT_EQ(open(&pDb), TK_OK);
  EXPECT_GE(trace()[1].uiReads, 1u);
  EXPECT_EQ(trace().count(2), 0u);
  EXPECT_EQ(nextNodeId(pDb, AMBX_DATA_COLLECTION), 50u);
  pDb->Release();
}

TEST_F(RecoverTest, DamagedLogsAreRefusedTheSameWayEveryTime) {
  auto flip = [](TKUINT uiAt, TKBYTE ucMask) {
    return [uiAt, ucMask](TKBYTE *puc) { puc[uiAt] ^= ucMask; };
  };
  std::vector<TKBYTE> trailing = sen({7});
  trailing.push_back(0);
  struct Case {
    const char *name;
    std::vector<Packet> packets;
    TKUINT64 ui64CPTransId;
    TKUINT uiCutEnd;
    RCODE rc;
    // The last commit replayed before the failure (0: none).
    TKUINT64 ui64Replayed = 0;
  };
  const std::vector<Case> cases = {
      {"wrong packet address",
       {begin(7), {RFL_TRANS_COMMIT_PACKET, sen({7}), flip(0, 0x10)}},
       6,
       0,
       DB_ERR_BAD_RFL_PACKET},
      {"flipped checksum",
       {begin(7), {RFL_TRANS_COMMIT_PACKET, sen({7}), flip(RFL_PACKET_CHECKSUM_OFFSET, 0x5A)}},
       6,
       0,
       DB_ERR_BAD_RFL_PACKET},
      {"flipped body byte",
       {begin(7), {RFL_TRANS_COMMIT_PACKET, sen({7}), flip(8, 0x01)}},
       6,
       0,
       DB_ERR_BAD_RFL_PACKET},
      {"commit id differs from the begin id", {begin(7), commit(8)}, 6, 0, DB_ERR_BAD_RFL_PACKET},
      {"id at the checkpoint's", {begin(7), commit(7)}, 7, 0, DB_ERR_BAD_RFL_PACKET},
      {"id below the checkpoint's", {begin(5), commit(5)}, 7, 0, DB_ERR_BAD_RFL_PACKET},
      {"commit body with a trailing byte",
       {begin(7), {RFL_TRANS_COMMIT_PACKET, trailing, nullptr}},
       6,
       0,
       DB_ERR_BAD_RFL_PACKET},
      {"begin body with a trailing byte",
       {{RFL_TRANS_BEGIN_PACKET, trailing, nullptr}, commit(7)},
       6,
       0,
       DB_ERR_BAD_RFL_PACKET},
      {"next-node-id body with a trailing byte",
       {begin(7), {RFL_SET_NEXT_NODE_ID_PACKET, sen({0xFFFF, 100, 1}), nullptr}, commit(7)},
       6,
       0,
       DB_ERR_BAD_RFL_PACKET},
      {"next-node-id body cut short",
       {begin(7), {RFL_SET_NEXT_NODE_ID_PACKET, sen({0xFFFF}), nullptr}, commit(7)},
       6,
       0,
       DB_ERR_BAD_RFL_PACKET},
      {"a node-delete body with a trailing byte",
       {begin(7), {RFL_NODE_DELETE_PACKET, sen({0xFFFF, 9, 1}), nullptr}, commit(7)},
       6,
       0,
       DB_ERR_BAD_RFL_PACKET},
      {"a one-packet transaction cut short",
       {{RFL_REDUCE_PACKET, sen({7}), nullptr}},
       6,
       0,
       DB_ERR_BAD_RFL_PACKET},
      {"a data packet outside a value",
       {begin(7), {RFL_DATA_PACKET, {1, 2, 3}, nullptr}, commit(7)},
       6,
       0,
       DB_ERR_BAD_RFL_PACKET},
      {"an unknown type", {begin(7), {0x7F, {}, nullptr}, commit(7)}, 6, 0, DB_ERR_BAD_RFL_PACKET},
      {"a packet outside any transaction",
       {{RFL_SET_NEXT_NODE_ID_PACKET, sen({0xFFFF, 100}), nullptr}},
       6,
       0,
       DB_ERR_BAD_RFL_PACKET},
      {"a begin inside a transaction",
       {begin(7), begin(8), commit(8)},
       6,
       0,
       DB_ERR_BAD_RFL_PACKET},
      {"a commit without a begin", {commit(7)}, 6, 0, DB_ERR_BAD_RFL_PACKET},
      {"the last packet runs past the recorded end",
       {begin(7), commit(7)},
       6,
       1,
       DB_ERR_BAD_RFL_PACKET},
      {"a length beyond the file",
       {begin(7), {RFL_TRANS_COMMIT_PACKET, sen({7}), flip(7, 0x40)}},
       6,
       0,
       DB_ERR_BAD_RFL_PACKET},
      {"a transaction still open at the end", {begin(7)}, 6, 0, DB_ERR_RFL_INCOMPLETE},
      {"a collection the dictionary does not have",
       {begin(7), nextId(0x1234, 100), commit(7)},
       6,
       0,
       DB_ERR_BAD_COLLECTION},
      {"damage after a replayed commit",
       {begin(7),
        nextId(AMBX_DATA_COLLECTION, 70),
        commit(7),
        begin(8),
        {RFL_TRANS_COMMIT_PACKET, sen({8}), flip(RFL_PACKET_CHECKSUM_OFFSET, 0x5A)}},
       6,
       0,
       DB_ERR_BAD_RFL_PACKET,
       7},
  };
  const std::vector<TKBYTE> pristine = readAll(path_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFileBytes(path_, pristine.data(), pristine.size()));
    std::vector<LogFile> files(1);
    files[0].packets = c.packets;
    writeLog(1, files, {}, 1, RFL_HDR_SIZE, c.ui64CPTransId, 9, c.uiCutEnd);
    EXPECT_EQ(openAndClose(), c.rc);
    EXPECT_EQ(openAndClose(), c.rc);
    // Nothing after the last good commit was applied.
    EXPECT_EQ(diskHeader().ui64LastRflCommitID, c.ui64Replayed ? c.ui64Replayed : c.ui64CPTransId);
  }
}

TEST_F(RecoverTest, AMissingMiddleFileLeavesTheLogIncomplete) {
  std::vector<LogFile> files(3);
  files[0].packets = {begin(5), commit(5)};
  files[1].packets = {begin(6), commit(6)};
  files[2].packets = {begin(7), commit(7)};
  writeLog(1, files, {true, false, true}, 1, RFL_HDR_SIZE, 4, 7);
  EXPECT_EQ(openAndClose(), DB_ERR_RFL_INCOMPLETE);
  EXPECT_EQ(openAndClose(), DB_ERR_RFL_INCOMPLETE);
}

TEST_F(RecoverTest, AFileFromAnotherChainIsRefused) {
  std::vector<LogFile> files(2);
  files[0].packets = {begin(5), commit(5)};
  files[1].packets = {begin(6), commit(6)};
  writeLog(1, files, {}, 1, RFL_HDR_SIZE, 4, 6);
  // File 2 claims a serial number that file 1 did not announce.
  std::vector<TKBYTE> image = readAll(logPath(2));
  image[RFL_SERIAL_NUM_POS] ^= 0xFF;
  ASSERT_TRUE(writeFileBytes(logPath(2), image.data(), image.size()));
  EXPECT_EQ(openAndClose(), DB_ERR_RFL_SERIAL_MISMATCH);
}

} // namespace
