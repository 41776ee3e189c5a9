// Result sets shared by threads, each with its own handle: waiters woken at
// their count, at their own time limit or with the builder's final status;
// a stop in the middle of a build; two readers of one complete store; and
// what the status object hears.
//
// The builder is held at chosen entries by the status object, which waits
// for the other thread's progress (never for a time): a hold that is not
// released within a generous bound lets the build go on, and the test then
// fails on what it sees instead of hanging.
#include "rset_support.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace rset_test;

namespace {

constexpr auto kBound = std::chrono::seconds(60);

class Gate {
public:
  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bOpen = true;
    m_cv.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kBound, [&] { return m_bOpen; });
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bOpen = false;
};

// Waits until the query has a waiter (bounded).
bool awaitWaiter(F_Query *pQuery) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!pQuery->resultSetWaiterCount()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs on the building thread only.
class BuildStatus : public IF_QueryStatus {
public:
  RCODE queryStatus(AMBX_OPT_INFO *) override { return TK_OK; }
  RCODE newSource(AMBX_OPT_INFO *) override { return TK_OK; }
  RCODE resultSetStatus(TKUINT64, TKUINT64 ui64Added, bool) override {
    m_adds.push_back(ui64Added);
    return m_onAdd ? m_onAdd(ui64Added) : TK_OK;
  }
  RCODE resultSetComplete(TKUINT64 ui64Passed, TKUINT64 ui64Added) override {
    m_uiCompletes++;
    m_ui64Passed = ui64Passed;
    m_ui64Added = ui64Added;
    return TK_OK;
  }
  std::function<RCODE(TKUINT64)> m_onAdd;
  std::vector<TKUINT64> m_adds;
  unsigned m_uiCompletes = 0;
  TKUINT64 m_ui64Passed = 0;
  TKUINT64 m_ui64Added = 0;
};

class QueryResultSetThreads : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.create());
    std::vector<DocVals> docs(kDocs);
    for (int i = 0; i < kDocs; i++) {
      docs[i].num1 = static_cast<TKUINT64>((i * 37) % 101);
    }
    ASSERT_EQ(TK_OK, m_db.addDocs(docs, &m_ids));
    m_pStatus = new BuildStatus;
    ASSERT_NE(nullptr, m_pStatus);
    ASSERT_EQ(TK_OK, m_db.newQuery(&m_q));
    ASSERT_EQ(TK_OK, m_q.p->enablePositioning());
    m_q.p->setQueryStatusObject(m_pStatus);
    m_pBuilderDb = m_db.newHandle();
    m_pOtherDb = m_db.newHandle();
    ASSERT_NE(nullptr, m_pBuilderDb);
    ASSERT_NE(nullptr, m_pOtherDb);
  }
  void TearDown() override {
    if (m_pStatus) {
      m_pStatus->Release();
    }
  }
  // Builds all on its own thread in a read transaction of the builder's
  // handle.
  std::thread startBuilder(RCODE *pRc) {
    return std::thread([this, pRc] {
      ReadTrans trans(m_pBuilderDb);
      *pRc = trans.rc() == TK_OK ? m_q.p->buildResultSet(m_pBuilderDb, 0) : trans.rc();
    });
  }

  static constexpr int kDocs = 300;
  RsDb m_db;
  std::vector<TKUINT64> m_ids;
  QueryRef m_q;
  BuildStatus *m_pStatus = nullptr;
  F_Db *m_pBuilderDb = nullptr;
  F_Db *m_pOtherDb = nullptr;
};

TEST_F(QueryResultSetThreads, WaiterIsWokenAtItsCount) {
  Gate started, waiterDone;
  m_pStatus->m_onAdd = [&](TKUINT64 ui64Added) {
    if (ui64Added == 1) {
      started.open();
    } else if (ui64Added == 150) {
      waiterDone.wait();
    }
    return TK_OK;
  };
  RCODE rcBuilder = TK_ERR_FAILURE;
  std::thread builder = startBuilder(&rcBuilder);
  ASSERT_TRUE(started.wait());
  RCODE rcWaiter;
  TKUINT uiCountAtWake = 0;
  {
    ReadTrans trans(m_pOtherDb);
    rcWaiter = m_q.q()->buildResultSet(m_pOtherDb, 0, 100);
    uiCountAtWake = m_q.q()->resultSet()->getCount();
  }
  waiterDone.open();
  builder.join();
  EXPECT_EQ(TK_OK, rcWaiter);
  EXPECT_GE(uiCountAtWake, 100u);
  // Woken before the builder passed its hold at entry 150.
  EXPECT_LE(uiCountAtWake, 150u);
  EXPECT_EQ(TK_OK, rcBuilder);
  // The status object heard every add in order, and the end once.
  ASSERT_EQ(static_cast<size_t>(kDocs), m_pStatus->m_adds.size());
  for (size_t i = 0; i < m_pStatus->m_adds.size(); i++) {
    ASSERT_EQ(i + 1, m_pStatus->m_adds[i]);
  }
  EXPECT_EQ(1u, m_pStatus->m_uiCompletes);
  EXPECT_EQ(static_cast<TKUINT64>(kDocs), m_pStatus->m_ui64Passed);
  EXPECT_EQ(static_cast<TKUINT64>(kDocs), m_pStatus->m_ui64Added);
}

TEST_F(QueryResultSetThreads, WaiterKeepsItsTimeLimitWhileNothingIsAdded) {
  Gate started, waiterDone;
  bool bReleasedByWaiter = false;
  m_pStatus->m_onAdd = [&](TKUINT64 ui64Added) {
    if (ui64Added == 1) {
      started.open();
      // The builder finds nothing more until the waiter has given up (a
      // waiter that only the builder can wake would be woken after the
      // bound, by the builder's check of its time).
      bReleasedByWaiter = waiterDone.wait();
    }
    return TK_OK;
  };
  RCODE rcBuilder = TK_ERR_FAILURE;
  std::thread builder = startBuilder(&rcBuilder);
  ASSERT_TRUE(started.wait());
  RCODE rcWaiter;
  {
    ReadTrans trans(m_pOtherDb);
    rcWaiter = m_q.q()->buildResultSet(m_pOtherDb, 20, 100);
  }
  waiterDone.open();
  builder.join();
  EXPECT_EQ(DB_ERR_TIMEOUT, rcWaiter);
  EXPECT_TRUE(bReleasedByWaiter);
  EXPECT_EQ(0u, m_q.q()->resultSetWaiterCount());
  // No signal was left behind on the handle's semaphore.
  EXPECT_EQ(0, f_semGetSignalCount(m_pOtherDb->m_hWaitSem));
  EXPECT_EQ(TK_OK, rcBuilder);
}

TEST_F(QueryResultSetThreads, WaiterGetsTheBuildersFinalStatus) {
  Gate started;
  F_Query *pQuery = m_q.q();
  m_pStatus->m_onAdd = [&](TKUINT64 ui64Added) {
    if (ui64Added == 1) {
      started.open();
    } else if (ui64Added == 20) {
      awaitWaiter(pQuery);
      return TK_ERR_DATA_ERROR;
    }
    return TK_OK;
  };
  RCODE rcBuilder = TK_OK;
  std::thread builder = startBuilder(&rcBuilder);
  ASSERT_TRUE(started.wait());
  RCODE rcWaiter;
  {
    ReadTrans trans(m_pOtherDb);
    rcWaiter = pQuery->buildResultSet(m_pOtherDb, 0, 100);
  }
  builder.join();
  EXPECT_EQ(TK_ERR_DATA_ERROR, rcBuilder);
  EXPECT_EQ(TK_ERR_DATA_ERROR, rcWaiter);
  EXPECT_EQ(0u, m_pStatus->m_uiCompletes);
}

TEST_F(QueryResultSetThreads, StopInTheMiddleOfABuild) {
  Gate started;
  F_Query *pQuery = m_q.q();
  m_pStatus->m_onAdd = [&](TKUINT64 ui64Added) {
    if (ui64Added == 50) {
      started.open();
      // Goes on once the stopping thread waits for the end.
      awaitWaiter(pQuery);
    }
    return TK_OK;
  };
  RCODE rcBuilder = TK_OK;
  std::thread builder = startBuilder(&rcBuilder);
  ASSERT_TRUE(started.wait());
  m_q.p->stopBuildingResultSet();
  builder.join();
  EXPECT_EQ(DB_ERR_CALLBACK_ABORT, rcBuilder);
  ReadTrans trans(m_pOtherDb);
  TKUINT uiRead = 0, uiPassed = 0, uiPositionable = 0;
  bool bDone = false;
  ASSERT_EQ(TK_OK,
            m_q.p->getCounts(m_pOtherDb, 0, true, &uiRead, &uiPassed, &uiPositionable, &bDone));
  EXPECT_TRUE(bDone);
  EXPECT_EQ(50u, uiPassed);
  EXPECT_EQ(50u, uiPositionable);
  // Complete with what was added: reads come from the store.
  std::vector<TKUINT64> got;
  ASSERT_EQ(TK_OK, walkIds(m_q.p, m_pOtherDb, true, &got));
  EXPECT_EQ(std::vector<TKUINT64>(m_ids.begin(), m_ids.begin() + 50), got);
}

TEST_F(QueryResultSetThreads, TwoReadersOfOneCompleteStore) {
  // Sorted, so that ordinals differ from arrival order.
  QueryRef q;
  ASSERT_EQ(TK_OK, m_db.newQuery(&q));
  void *pvCtx = nullptr;
  void *pvKey = nullptr;
  ASSERT_EQ(TK_OK, q.p->addSortKey(nullptr, false, true, ELM_DOC, 0, 0, 0, false, false, &pvCtx));
  ASSERT_EQ(TK_OK, q.p->addSortKey(pvCtx, true, false, ATTR_NUM1, 0, 0, 1, true, false, &pvKey));
  std::vector<TKUINT64> expected;
  {
    ReadTrans trans(m_db.db());
    ASSERT_EQ(TK_OK, walkIds(q.p, m_db.db(), true, &expected));
  }
  ASSERT_EQ(static_cast<size_t>(kDocs), expected.size());
  auto reader = [&](F_Db *pDb, bool bBackward, int *piWrong, RCODE *pRc) {
    ReadTrans trans(pDb);
    *pRc = trans.rc();
    IF_DOMNode *pNode = nullptr;
    for (int round = 0; round < 3 && *pRc == TK_OK; round++) {
      for (int n = 0; n < kDocs && *pRc == TK_OK; n++) {
        const int i = bBackward ? kDocs - 1 - n : n;
        if ((*pRc = q.p->positionTo(pDb, &pNode, 0, static_cast<TKUINT>(i))) == TK_OK) {
          TKUINT64 ui64Id = 0;
          *pRc = pNode->getDocumentId(pDb, &ui64Id);
          *piWrong += ui64Id != expected[static_cast<size_t>(i)];
        }
      }
    }
    if (pNode) {
      pNode->Release();
    }
  };
  int iWrong1 = 0, iWrong2 = 0;
  RCODE rc1 = TK_OK, rc2 = TK_OK;
  std::thread t1(reader, m_pBuilderDb, false, &iWrong1, &rc1);
  std::thread t2(reader, m_pOtherDb, true, &iWrong2, &rc2);
  t1.join();
  t2.join();
  EXPECT_EQ(TK_OK, rc1);
  EXPECT_EQ(TK_OK, rc2);
  EXPECT_EQ(0, iWrong1);
  EXPECT_EQ(0, iWrong2);
}

} // namespace
