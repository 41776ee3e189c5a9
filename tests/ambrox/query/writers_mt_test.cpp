// Many handles on one database at once: writer threads, each on a handle of
// its own, commit (and now and then abort) small edits of their own
// document and of their own items in a document they all share, while
// reader threads on handles of their own walk three documents in each read
// transaction, so that the cache keeps old block versions across later
// changes; a small dirty-cache limit makes the checkpoint thread run often
// and give way to waiting writers part way.
// After each round every handle is closed; the database check (index keys
// included) must report nothing, and the database opened again must hold
// exactly what every writer committed.
//
// "--writers-mt-writers=N" (default 12; 6 under ThreadSanitizer),
// "--writers-mt-readers=N" (default 6; 3), "--writers-mt-ops=N"
// transactions per writer and round (default 150; 40) and
// "--writers-mt-rounds=N" (default 2).
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/ambrox.h"
#include "sanitizers.h"
#include "support/damaged_db.h"

namespace {

constexpr TKUINT kCollection = 0xFFFE;

#if defined(CV_TEST_TSAN)
constexpr long kWriters = 6, kReaders = 3, kOps = 40;
#else
constexpr long kWriters = 12, kReaders = 6, kOps = 150;
#endif

long flag(const char *pszName, long lDefault) {
  const std::string prefix = std::string("--") + pszName + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      const long l = atol(arg.c_str() + prefix.size());
      return l > 0 ? l : lDefault;
    }
  }
  return lDefault;
}

// Releases the handle it holds. out() hands the handle over as an in/out
// argument: the engine releases or refreshes what it held.
template <class T> struct Ref {
  T *p = nullptr;
  ~Ref() {
    if (p) {
      p->Release();
    }
  }
  T **out() { return &p; }
  T *operator->() const { return p; }
};

// What one writer's document holds: its root and its items in document
// order, each with its text.
struct DocModel {
  TKUINT64 ui64Root = 0;
  std::vector<std::pair<TKUINT64, std::string>> items;
};

class WritersMt : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.ok());
    m_path = m_dir.path() + "/writers.db";
    ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSystem));
    ASSERT_EQ(TK_OK, m_pSystem->setTempDir(m_dir.path().c_str()));
    m_uiSavedInterval = m_pSystem->getCheckpointInterval();
    m_pSystem->setCheckpointInterval(180);
    // A small dirty cache: the checkpoint thread runs often and gives way
    // to waiting writers part way, as it does under many writers.
    m_pSystem->getDirtyCacheLimits(&m_ui64SavedMaxDirty, &m_ui64SavedLowDirty);
    m_pSystem->setDirtyCacheLimits(256 * 1024, 128 * 1024);
  }
  void TearDown() override {
    if (m_pSystem) {
      m_pSystem->setCheckpointInterval(m_uiSavedInterval);
      m_pSystem->setDirtyCacheLimits(m_ui64SavedMaxDirty, m_ui64SavedLowDirty);
      m_pSystem->Release();
    }
  }

  // The text of the writer's seq-th value (its length varies).
  static std::string text(long lWriter, long lSeq) {
    return "w" + std::to_string(lWriter) + "-" + std::to_string(lSeq) +
           std::string(static_cast<size_t>(lSeq % 37), 'x');
  }

  // One writer's round: small update transactions on its own handle. Each
  // edit adds, changes or deletes an item of the writer's own document
  // (models[0]) or one of the writer's items in the document every writer
  // shares (models[1]).
  void writer(long lWriter, long lOps, unsigned uSeed, DocModel *pModels) {
    std::mt19937 random(uSeed);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    Ref<IF_Db> db;
    RCODE rc = m_pSystem->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, false, db.out());
    if (rc != TK_OK) {
      fail("writer " + std::to_string(lWriter) + ": open, rc " + std::to_string(rc));
      return;
    }
    for (long lOp = 0; lOp < lOps; lOp++) {
      if ((rc = db->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) != TK_OK) {
        fail("writer " + std::to_string(lWriter) + ": begin, rc " + std::to_string(rc));
        return;
      }
      DocModel next[2] = {pModels[0], pModels[1]};
      const long lSeq = lOp + 1000000L * m_lRound;
      const int iEdits = 1 + static_cast<int>(pick(3));
      for (int i = 0; i < iEdits && rc == TK_OK; i++) {
        DocModel &doc = next[pick(2)];
        const size_t uiDice = pick(10);
        const std::string value = text(lWriter, lSeq * 3 + i);
        if (doc.items.empty() || uiDice < 4) {
          Ref<IF_DOMNode> root, item;
          TKUINT64 ui64Item = 0;
          if ((rc = db->getNode(kCollection, doc.ui64Root, root.out())) == TK_OK &&
              (rc = root->createChildElement(db.p, m_uiItem, LAST_CHILD_LOC, item.out(),
                                             &ui64Item)) == TK_OK &&
              (rc = item->setUTF8(db.p, reinterpret_cast<const TKBYTE *>(value.c_str()),
                                  static_cast<TKUINT>(value.size()), true, 0)) == TK_OK) {
            doc.items.emplace_back(ui64Item, value);
          }
        } else if (uiDice < 7) {
          const size_t uiAt = pick(doc.items.size());
          Ref<IF_DOMNode> item;
          if ((rc = db->getNode(kCollection, doc.items[uiAt].first, item.out())) == TK_OK &&
              (rc = item->setUTF8(db.p, reinterpret_cast<const TKBYTE *>(value.c_str()),
                                  static_cast<TKUINT>(value.size()), true, 0)) == TK_OK) {
            doc.items[uiAt].second = value;
          }
        } else {
          const size_t uiAt = pick(doc.items.size());
          Ref<IF_DOMNode> item;
          if ((rc = db->getNode(kCollection, doc.items[uiAt].first, item.out())) == TK_OK &&
              (rc = item->deleteNode(db.p)) == TK_OK) {
            doc.items.erase(doc.items.begin() + static_cast<long>(uiAt));
          }
        }
      }
      if (rc != TK_OK) {
        fail("writer " + std::to_string(lWriter) + ": edit, rc " + std::to_string(rc));
        (void)db->transAbort();
        return;
      }
      // Every sixth transaction is aborted: its edits must leave no trace.
      if (lOp % 6 == 5) {
        rc = db->transAbort();
      } else if ((rc = db->transCommit(nullptr)) == TK_OK) {
        pModels[0] = next[0];
        pModels[1] = next[1];
      }
      if (rc != TK_OK) {
        fail("writer " + std::to_string(lWriter) + ": end, rc " + std::to_string(rc));
        return;
      }
    }
  }

  // Walks documents in read transactions that stay open for a while.
  void reader(long lReader, const std::vector<TKUINT64> &roots, std::atomic<bool> *pbStop) {
    Ref<IF_Db> db;
    RCODE rc = m_pSystem->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, false, db.out());
    if (rc != TK_OK) {
      fail("reader " + std::to_string(lReader) + ": open, rc " + std::to_string(rc));
      return;
    }
    size_t uiNext = static_cast<size_t>(lReader);
    while (!pbStop->load()) {
      if ((rc = db->transBegin(AMBX_READ_TRANS, 255, 0, nullptr)) != TK_OK) {
        fail("reader: begin, rc " + std::to_string(rc));
        return;
      }
      for (int iDoc = 0; iDoc < 3 && rc == TK_OK; iDoc++) {
        Ref<IF_DOMNode> node;
        rc = db->getNode(kCollection, roots[uiNext++ % roots.size()], node.out());
        if (rc == TK_OK) {
          rc = node->getFirstChild(db.p, node.out());
        }
        while (rc == TK_OK) {
          TKBYTE buf[128];
          TKUINT uiChars = 0, uiBytes = 0;
          if ((rc = node->getUTF8(db.p, buf, sizeof(buf), 0, ~0u, &uiChars, &uiBytes)) != TK_OK) {
            break;
          }
          rc = node->getNextSibling(db.p, node.out());
        }
        if (rc == DB_ERR_DOM_NOT_FOUND) {
          rc = TK_OK;
        }
        // Let writers commit while this view stays open.
        std::this_thread::yield();
      }
      RCODE rcEnd = db->transCommit(nullptr);
      if (rc != TK_OK || rcEnd != TK_OK) {
        fail("reader: walk rc " + std::to_string(rc) + ", commit rc " + std::to_string(rcEnd));
        return;
      }
    }
  }

  void fail(const std::string &message) {
    std::lock_guard<std::mutex> lock(m_failMutex);
    m_failures.push_back(message);
  }

  // The items of a document in document order, read in the handle's
  // transaction.
  std::vector<std::pair<TKUINT64, std::string>> items(IF_Db *pDb, TKUINT64 ui64Root) {
    std::vector<std::pair<TKUINT64, std::string>> got;
    Ref<IF_DOMNode> node;
    EXPECT_EQ(TK_OK, pDb->getNode(kCollection, ui64Root, node.out()));
    RCODE rc = node.p ? node->getFirstChild(pDb, node.out()) : TK_ERR_FAILURE;
    while (rc == TK_OK) {
      TKUINT64 ui64Id = 0;
      TKBYTE buf[128] = {};
      TKUINT uiChars = 0, uiBytes = 0;
      EXPECT_EQ(TK_OK, node->getNodeId(pDb, &ui64Id));
      EXPECT_EQ(TK_OK, node->getUTF8(pDb, buf, sizeof(buf), 0, ~0u, &uiChars, &uiBytes));
      got.emplace_back(ui64Id, reinterpret_cast<char *>(buf));
      rc = node->getNextSibling(pDb, node.out());
    }
    EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, rc);
    return got;
  }

  // Every writer's items read back in a fresh open: its own document
  // exactly, and its items of the shared one in their order (the writers'
  // items interleave there in commit order), with nothing else there.
  void verify(const std::vector<std::array<DocModel, 2>> &models) {
    Ref<IF_Db> db;
    ASSERT_EQ(TK_OK, m_pSystem->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, false, db.out()));
    ASSERT_EQ(TK_OK, db->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
    const std::vector<std::pair<TKUINT64, std::string>> shared = items(db.p, models[0][1].ui64Root);
    size_t uiSharedItems = 0;
    for (size_t w = 0; w < models.size(); w++) {
      SCOPED_TRACE("writer " + std::to_string(w));
      EXPECT_EQ(models[w][0].items, items(db.p, models[w][0].ui64Root));
      std::vector<std::pair<TKUINT64, std::string>> mine;
      for (const auto &item : shared) {
        for (const auto &want : models[w][1].items) {
          if (want.first == item.first) {
            mine.push_back(item);
          }
        }
      }
      EXPECT_EQ(models[w][1].items, mine);
      uiSharedItems += models[w][1].items.size();
    }
    EXPECT_EQ(uiSharedItems, shared.size());
    EXPECT_EQ(TK_OK, db->transCommit(nullptr));
  }

  std::vector<std::string> check() {
    auto *pReports = new check_test::ReportCollector;
    RCODE rc = m_pSystem->dbCheck(m_path.c_str(), nullptr, nullptr, nullptr, AMBX_CHECK_INDEX_KEYS,
                                  nullptr, pReports);
    std::vector<std::string> reports = pReports->reports;
    pReports->Release();
    if (rc != TK_OK) {
      reports.push_back("check rc " + std::to_string(rc));
    }
    return reports;
  }

  check_test::TempDir m_dir;
  std::string m_path;
  IF_DbSystem *m_pSystem = nullptr;
  TKUINT m_uiSavedInterval = 0;
  TKUINT64 m_ui64SavedMaxDirty = 0;
  TKUINT64 m_ui64SavedLowDirty = 0;
  TKUINT m_uiItem = 0;
  long m_lRound = 0;
  std::mutex m_failMutex;
  std::vector<std::string> m_failures;
};

TEST_F(WritersMt, HandlesOfTheirOwnCommitAndTheDatabaseStaysSound) {
  const long lWriters = flag("writers-mt-writers", kWriters);
  const long lReaders = flag("writers-mt-readers", kReaders);
  const long lOps = flag("writers-mt-ops", kOps);
  const long lRounds = flag("writers-mt-rounds", 2);

  // Each writer's own document, and its items of the shared one.
  std::vector<std::array<DocModel, 2>> models(static_cast<size_t>(lWriters));
  std::vector<TKUINT64> roots;
  {
    Ref<IF_Db> db;
    ASSERT_EQ(TK_OK, m_pSystem->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, nullptr,
                                         nullptr, db.out()));
    TKUINT uiDoc = 0;
    ASSERT_EQ(TK_OK, db->createElementDef(nullptr, "doc", 0, &uiDoc, nullptr));
    ASSERT_EQ(TK_OK, db->createElementDef(nullptr, "item", 1, &m_uiItem, nullptr));
    ASSERT_EQ(TK_OK, db->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    TKUINT64 ui64Shared = 0;
    Ref<IF_DOMNode> shared;
    ASSERT_EQ(TK_OK, db->createRootElement(kCollection, uiDoc, shared.out(), &ui64Shared));
    roots.push_back(ui64Shared);
    for (auto &model : models) {
      Ref<IF_DOMNode> root;
      ASSERT_EQ(TK_OK, db->createRootElement(kCollection, uiDoc, root.out(), &model[0].ui64Root));
      roots.push_back(model[0].ui64Root);
      model[1].ui64Root = ui64Shared;
    }
    ASSERT_EQ(TK_OK, db->transCommit(nullptr));
  }

  for (m_lRound = 0; m_lRound < lRounds && !HasFailure(); m_lRound++) {
    SCOPED_TRACE("round " + std::to_string(m_lRound));
    std::atomic<bool> bStop{false};
    std::vector<std::thread> readers, writers;
    for (long r = 0; r < lReaders; r++) {
      readers.emplace_back([&, r] { reader(r, roots, &bStop); });
    }
    for (long w = 0; w < lWriters; w++) {
      writers.emplace_back([&, w] {
        writer(w, lOps, static_cast<unsigned>(m_lRound * 1000 + w), models[w].data());
      });
    }
    for (std::thread &t : writers) {
      t.join();
    }
    bStop = true;
    for (std::thread &t : readers) {
      t.join();
    }
    EXPECT_TRUE(m_failures.empty()) << ::testing::PrintToString(m_failures);
    // Every handle is closed now: the database's last close wrote its final
    // checkpoint.
    const std::vector<std::string> reports = check();
    EXPECT_TRUE(reports.empty()) << ::testing::PrintToString(reports);
    ASSERT_NO_FATAL_FAILURE(verify(models));
  }
}

} // namespace
