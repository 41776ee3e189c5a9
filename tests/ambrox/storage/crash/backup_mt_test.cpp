// The backup stream's two threads alone, and a full backup taken while
// four threads commit: without kept log files the restore holds exactly
// the backup's view; with them it replays up to the last acknowledged
// commit.
#include "support/backup_env.h"
#include "support/storage_env.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/rfl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

using namespace backup_test;

namespace {

// ---------------------------------------------------------------------------
// F_BackerStream alone
// ---------------------------------------------------------------------------

class BackerStream : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSys)); }
  void TearDown() override {
    // m_pSys is null when SetUp's allocation failed, and the test framework runs TearDown even
    // then.
    if (m_pSys) {
      m_pSys->Release();
    }
  }
  IF_DbSystem *m_pSys = nullptr;
};

// 0x8000 is the smallest size accepted here, and its neighbours 0x7FFF and 0x8001 are refused.
// 0xC000 passes, so a size need not be a power of two. Writer and reader must judge each size
// alike.
TEST_F(BackerStream, BufferSizes) {
  const struct {
    TKUINT uiSize;
    RCODE rc;
  } cases[] = {{0x7FFF, TK_ERR_INVALID_PARM},
               {0x8001, TK_ERR_INVALID_PARM},
               {0x4000, TK_ERR_INVALID_PARM},
               {0x8000, TK_OK},
               {0xC000, TK_OK},
               {BACKUP_BUFFER_SIZE, TK_OK}};
  for (const auto &c : cases) {
    MemSink sink;
    MemSource source;
    // Every case needs fresh streams, as setup runs once on each. The sink and source are declared
    // first and so outlive the streams that point to them.
    F_BackerStream *pW = new F_BackerStream;
    F_BackerStream *pR = new F_BackerStream;
    EXPECT_EQ(c.rc, pW->setup(c.uiSize, &sink)) << std::hex << c.uiSize;
    EXPECT_EQ(c.rc, pR->setup(c.uiSize, &source)) << std::hex << c.uiSize;
    pW->Release();
    pR->Release();
  }
}

TEST_F(BackerStream, BytesPassUnchanged) {
  // Exactly three buffers, and a stream that ends inside a buffer.
  for (size_t uiLen : {size_t(3) * BACKUP_BUFFER_SIZE, size_t(3) * BACKUP_BUFFER_SIZE + 1000}) {
    Bytes data(uiLen);
    for (size_t i = 0; i < uiLen; i++) {
      // The first term repeats every 256 bytes; the second adds 1 every 8192 bytes, so
      // neighbouring 8192-byte pieces differ and a swapped or doubled piece shows in the
      // comparison.
      data[i] = static_cast<TKBYTE>(i * 7 + (i >> 13));
    }
    MemSink sink;
    F_BackerStream *pW = new F_BackerStream;
    ASSERT_EQ(TK_OK, pW->setup(BACKUP_BUFFER_SIZE, &sink));
    size_t pos = 0;
    // The sizes run 1, 4, 13, 40 and so on, crossing buffer ends at uneven places. The modulus
    // caps them: 265720 becomes a write of 65720. The last write is cut to what is left.
    for (TKUINT uiChunk = 1; pos < uiLen; uiChunk = uiChunk * 3 + 1) {
      const TKUINT uiN = static_cast<TKUINT>(std::min<size_t>(uiChunk % 200000, uiLen - pos));
      TKUINT uiDone = 0;
      ASSERT_EQ(TK_OK, pW->write(uiN, data.data() + pos, &uiDone));
      ASSERT_EQ(uiN, uiDone);
      pos += uiN;
    }
    // Bytes that don't fill a buffer are still in the stream, 1000 of them in the second round, so
    // the sink is complete only after the flush.
    ASSERT_EQ(TK_OK, pW->flush());
    EXPECT_EQ(uiLen, pW->getByteCount());
    pW->Release();
    EXPECT_TRUE(sink.bytes == data) << uiLen;

    MemSource source;
    source.full = data;
    ASSERT_EQ(TK_OK, source.openBackupSet());
    F_BackerStream *pR = new F_BackerStream;
    ASSERT_EQ(TK_OK, pR->setup(BACKUP_BUFFER_SIZE, &source));
    // Ten bytes of extra room let the last read ask for more than the stream holds, which is what
    // ends the loop below.
    Bytes back(uiLen + 10);
    pos = 0;
    RCODE rc = TK_OK;
    for (TKUINT uiChunk = 5; rc == TK_OK; uiChunk = uiChunk * 5 + 3) {
      TKUINT uiGot = 0;
      const TKUINT uiWant =
          static_cast<TKUINT>(std::min<size_t>(uiChunk % 300000, back.size() - pos));
      rc = pR->read(uiWant, back.data() + pos, &uiGot);
      // Added before rc is examined, because the read that meets the end delivers the remaining
      // bytes together with TK_ERR_FILE_EOF.
      pos += uiGot;
      if (rc == TK_OK) {
        ASSERT_EQ(uiWant, uiGot);
      }
    }
    EXPECT_EQ(TK_ERR_FILE_EOF, rc);
    ASSERT_EQ(uiLen, pos);
    back.resize(pos);
    EXPECT_TRUE(back == data) << uiLen;
    // The end stays the end.
    TKUINT uiGot = 1;
    EXPECT_EQ(TK_ERR_FILE_EOF, pR->read(10, back.data(), &uiGot));
    // uiGot went in as 1, so the call itself must have set it to 0.
    EXPECT_EQ(0u, uiGot);
    pR->Release();
  }
}

TEST_F(BackerStream, SinkFailureSurfaces) {
  Bytes data(BACKUP_BUFFER_SIZE, 0x5A);
  // At the next hand-over of a write.
  {
    MemSink sink;
    sink.uiFailAfter = 0;
    F_BackerStream *p = new F_BackerStream;
    ASSERT_EQ(TK_OK, p->setup(BACKUP_BUFFER_SIZE, &sink));
    // The first full buffer is taken by the idle thread, which fails on it.
    EXPECT_EQ(TK_OK, p->write(BACKUP_BUFFER_SIZE, data.data(), nullptr));
    EXPECT_EQ(TK_ERR_DISK_FULL, p->write(BACKUP_BUFFER_SIZE, data.data(), nullptr));
    // And at every hand-over after.
    EXPECT_EQ(TK_ERR_DISK_FULL, p->write(BACKUP_BUFFER_SIZE, data.data(), nullptr));
    EXPECT_EQ(TK_ERR_DISK_FULL, p->flush());
    p->Release();
  }
  // At the flush.
  {
    MemSink sink;
    // The 1000 bytes don't fill a buffer, so the write succeeds without reaching the sink. The
    // flush hands them over, and they exceed the 100 the sink takes.
    sink.uiFailAfter = 100;
    F_BackerStream *p = new F_BackerStream;
    ASSERT_EQ(TK_OK, p->setup(BACKUP_BUFFER_SIZE, &sink));
    EXPECT_EQ(TK_OK, p->write(1000, data.data(), nullptr));
    EXPECT_EQ(TK_ERR_DISK_FULL, p->flush());
    p->Release();
  }
}

// The parameter says whether the source database keeps its log files.
class BackupWhileWriting : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.ok());
    ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSys));
  }
  void TearDown() override {
    if (m_pSys) {
      m_pSys->Release();
    }
  }
  std::string path(const std::string &name) { return m_dir.path() + "/" + name + ".db"; }

  storage_test::ScratchDir m_dir;
  IF_DbSystem *m_pSys = nullptr;
};

// One acknowledged commit: the transaction's id, to be compared with the backup's view, and the
// value it stored.
struct Commit {
  TKUINT64 ui64TransId;
  TKUINT64 ui64Value;
};

TEST_P(BackupWhileWriting, RestoreMatchesTheViewOrTheLastCommit) {
  const bool bKeep = GetParam();
  F_Db *pDb = createDb(m_pSys, path("src"), bKeep);
  ASSERT_NE(nullptr, pDb);
  const std::vector<TKUINT64> initial = ids(pDb);
  ASSERT_EQ(kColls.size(), initial.size());

  std::atomic<bool> bStop{false};
  std::atomic<int> iCommits{0};
  std::vector<std::vector<Commit>> commits(kColls.size());
  std::vector<RCODE> failures(kColls.size(), TK_OK);
  std::vector<std::thread> writers;
  // Each writer has its own collection, its own database handle and its own slot in commits and
  // failures. Both vectors get their full size beforehand, so the threads share only the two
  // atomics and need no lock.
  for (size_t i = 0; i < kColls.size(); i++) {
    writers.emplace_back([&, i] {
      IF_Db *pIfDb = nullptr;
      if (RC_BAD(failures[i] = m_pSys->dbDup(pDb, &pIfDb))) {
        return;
      }
      F_Db *pMine = static_cast<F_Db *>(pIfDb);
      for (TKUINT64 v = 1000; !bStop.load(); v++) {
        RCODE rc = pMine->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
        const TKUINT64 ui64TransId = pMine->getTransID();
        if (RC_OK(rc) && RC_BAD(rc = pMine->setNextNodeId(kColls[i], v))) {
          (void)pMine->transAbort();
        } else if (RC_OK(rc)) {
          rc = pMine->transCommit(nullptr);
        }
        if (RC_BAD(rc)) {
          failures[i] = rc;
          break;
        }
        // Recorded only after the commit returned success, so the list holds acknowledged commits
        // in order, with rising values.
        commits[i].push_back({ui64TransId, v});
        iCommits++;
      }
      pIfDb->Release();
    });
  }
  // Forty commits before the backup and forty after it put transactions on both sides of the view,
  // whichever way the threads are scheduled.
  while (iCommits.load() < 40) {
    std::this_thread::yield();
  }
  Bytes stream;
  TKUINT64 ui64View = 0;
  ASSERT_EQ(TK_OK, backupToMemory(pDb, AMBX_FULL_BACKUP, &stream, &ui64View));
  const int iAtEnd = iCommits.load();
  while (iCommits.load() < iAtEnd + 40) {
    std::this_thread::yield();
  }
  bStop = true;
  for (std::thread &t : writers) {
    t.join();
  }
  for (RCODE rc : failures) {
    ASSERT_EQ(TK_OK, rc);
  }
  pDb->Release();

  std::vector<TKUINT64> expected = initial;
  for (size_t i = 0; i < kColls.size(); i++) {
    for (const Commit &c : commits[i]) {
      // Later entries overwrite earlier ones. With a view of 57 and commits 50, 57 and 61 storing
      // 1004, 1005 and 1006, the result is 1005 without logs and 1006 with them.
      if (bKeep || c.ui64TransId <= ui64View) {
        expected[i] = c.ui64Value;
      }
    }
  }
  MemSource source;
  source.full = stream;
  if (bKeep) {
    AMBX_DB_HDR backed;
    memcpy(&backed, &stream[4096], sizeof(backed));
    const AMBX_DB_HDR live = readHdr(path("src"));
    // Replay starts in the log file that was current at the backup's view and needs every file up
    // to the source's last one, both ends included.
    for (TKUINT f = backed.ui32RflCurrFileNum; f <= live.ui32RflCurrFileNum; f++) {
      char szPath[256];
      ASSERT_EQ(TK_OK, rflGetFileName(path("src").c_str(), nullptr, f, szPath));
      source.rfls[f] = fileBytes(szPath);
    }
  }
  ASSERT_EQ(TK_OK, m_pSys->dbRestore(path("dst").c_str(), nullptr, nullptr, nullptr, nullptr,
                                     &source, nullptr));
  std::string error;
  EXPECT_EQ(expected, idsAt(m_pSys, path("dst"), &error));
  EXPECT_EQ("", error);
}

INSTANTIATE_TEST_SUITE_P(Backup, BackupWhileWriting, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("KeptLogs") : std::string("NoLogs");
                         });

} // namespace
