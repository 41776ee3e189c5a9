// Per-database settings beside the checkpoint thread: the keep-flag change
// owns the uncommitted header from its copy to its header write.
#include "support/rfl_env.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dbsettings_seam.h"
#include "ambrox/storage/storagesystem.h"
#include "umbo/files/file_seam.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace storage_test;

namespace {

std::atomic<bool> g_inHook{false};
std::atomic<bool> g_release{false};

void holdInHook() {
  g_inHook = true;
  while (!g_release) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class DbSettingsThreads : public ToolkitTest {
protected:
  void SetUp() override {
    f_fileSysCallsReset();
    m_uiSavedInterval = gv_AmbxSysData.uiMaxCPInterval.load();
    ASSERT_TRUE(m_env.open(m_dir));
  }
  void TearDown() override {
    ambSetKeepFlagHook(nullptr);
    g_release = true;
    if (m_setter.joinable()) {
      m_setter.join();
    }
    if (m_env.db() && m_env.db()->m_pCPThrd) {
      m_env.db()->m_pCPThrd->stopThread();
      m_env.db()->m_pCPThrd->Release();
      m_env.db()->m_pCPThrd = nullptr;
    }
    gv_AmbxSysData.uiMaxCPInterval = m_uiSavedInterval;
    f_fileSysCallsReset();
    m_env.close();
  }
  template <class Pred> bool waitFor(Pred pred) {
    for (int i = 0; i < 2000 && !pred(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  ScratchDir m_dir;
  RflEnv m_env;
  std::thread m_setter;
  TKUINT32 m_uiSavedInterval = 0;
};

// With interval 0 the checkpoint thread forces a checkpoint on every pass,
// and writes the header whenever a commit has changed it since the last
// one (commits keep it busy here); while the setter holds its copy of the
// header, the thread waits for the write lock and writes nothing.
TEST_F(DbSettingsThreads, NoCheckpointWritesTheHeaderBetweenTheCopyAndTheSwitch) {
  F_Db *pDb = m_env.handle();
  ASSERT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, 5000));
  gv_AmbxSysData.uiMaxCPInterval = 0;
  f_fileHookCountPaths();
  ASSERT_EQ(TK_OK, m_env.db()->startCPThread());
  TKUINT64 ui64Next = 5001;
  ASSERT_TRUE(waitFor([&] {
    EXPECT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, ui64Next++));
    return f_fileHookCounters(".db").ullWrites >= 4;
  }));
  // A change the thread has still to checkpoint when the setter takes over
  // (unless it is quick).
  ASSERT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, ui64Next++));

  g_inHook = false;
  g_release = false;
  ambSetKeepFlagHook(holdInHook);
  RCODE rcSetter = TK_ERR_FAILURE;
  m_setter = std::thread([&] { rcSetter = pDb->setRflKeepFilesFlag(true); });
  ASSERT_TRUE(waitFor([] { return g_inHook.load(); }));
  const unsigned long long ullHeld = f_fileHookCounters(".db").ullWrites;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(ullHeld, f_fileHookCounters(".db").ullWrites);

  g_release = true;
  m_setter.join();
  EXPECT_EQ(TK_OK, rcSetter);
  // The thread goes on once the setter is done, and the change stands.
  ASSERT_TRUE(waitFor([&] {
    EXPECT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, ui64Next++));
    return f_fileHookCounters(".db").ullWrites >= ullHeld + 3;
  }));
  f_mutexLock(m_env.db()->m_hMutex);
  const AMBX_DB_HDR hdr = m_env.db()->m_lastCommittedDbHdr;
  f_mutexUnlock(m_env.db()->m_hMutex);
  EXPECT_EQ(1, hdr.ui8RflKeepFiles);
  EXPECT_EQ(2u, hdr.ui32RflCurrFileNum);
  EXPECT_EQ(2u, hdr.ui32RflLastCPFileNum);
}

} // namespace
