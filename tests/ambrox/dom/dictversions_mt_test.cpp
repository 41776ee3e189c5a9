// Threads on shared dictionary versions: readers of one database's
// versions while an updater clones, commits and aborts; and lookups in one
// published name table while its reference is taken and dropped.
//
// DictVersionsMt runs 2 s of work by default; "--dict-mt-seconds=N" on the
// test program's command line runs N seconds.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "support/db_support.h"
#include "support/dict_support.h"
#include "support/storage_fixture.h"

using dict_test::U16;

namespace {

int runSeconds() {
  const std::string prefix = "--dict-mt-seconds=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      const int i = atoi(arg.c_str() + prefix.size());
      return i > 0 ? i : 2;
    }
  }
  return 2;
}

// Four readers read collection records and look names up in their
// transaction's version; one updater makes private copies and commits or
// aborts them, and aborts transactions that made none (the abort reads the
// records back into the version the readers share).
TEST(DictVersionsMt, ReadersAndAnUpdater) {
  storage_test::StorageFixture fx;
  ASSERT_EQ(TK_OK, fx.setUp());
  F_Db *pUpdater = dict_test::openHandle(fx);
  ASSERT_NE(nullptr, pUpdater);
  std::vector<F_Db *> readers;
  for (int i = 0; i < 4; i++) {
    F_Db *p = dict_test::openHandle(fx);
    ASSERT_NE(nullptr, p);
    readers.push_back(p);
  }
  // The database is open without recovery: a first transaction builds its
  // current version.
  ASSERT_EQ(TK_OK, pUpdater->transBegin(AMBX_READ_TRANS, 0, 0));
  ASSERT_EQ(TK_OK, pUpdater->transCommit());
  const TKUINT uiLive = F_Dict::liveVersions();
  std::atomic<bool> bStop{false};
  std::atomic<int> iFailures{0};
  std::atomic<TKUINT> uiReads{0};
  auto reader = [&](F_Db *pDb) {
    const U16 index("Index");
    while (!bStop.load()) {
      if (pDb->transBegin(AMBX_READ_TRANS, 0, 0) != TK_OK) {
        iFailures++;
        return;
      }
      F_Dict *pDict = pDb->m_pDict;
      TKUINT64 ui64Sum = 0;
      for (TKUINT uiColl : {AMBX_DATA_COLLECTION, AMBX_DICT_COLLECTION, AMBX_MAINT_COLLECTION}) {
        F_COLLECTION *pColl = nullptr;
        if (pDict->getCollection(uiColl, &pColl) != TK_OK || !pColl->lfInfo.ui32RootBlkAddr) {
          iFailures++;
        } else {
          ui64Sum += pColl->lfInfo.ui32RootBlkAddr + pColl->lfInfo.uiOffsetInBlk +
                     pColl->ui64FirstDocId + pColl->ui64LastDocId;
        }
      }
      TKUINT uiNum = 0;
      F_NameTable *pNameTable = nullptr;
      if (pDb->getNameTable(&pNameTable) != TK_OK ||
          pNameTable->getFromTagTypeAndName(pDb, ELM_ELEMENT_TAG, index, nullptr, true,
                                            gv_uzAMBROXNamespace, &uiNum, nullptr) != TK_OK ||
          uiNum != 0xFFFFFE02) {
        iFailures++;
      }
      if (pNameTable) {
        pNameTable->Release();
      }
      F_AttrElmInfo info;
      if (pDict->getAttribute(pDb, 0xFFFFFE03, &info) != TK_OK || !info.firstIcd) {
        iFailures++;
      }
      if (pDb->transCommit() != TK_OK || !ui64Sum) {
        iFailures++;
      }
      uiReads++;
    }
  };
  std::vector<std::thread> threads;
  for (F_Db *p : readers) {
    threads.emplace_back(reader, p);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(runSeconds());
  TKUINT uiRound = 0;
  while (std::chrono::steady_clock::now() < deadline && !iFailures.load()) {
    ASSERT_EQ(TK_OK, pUpdater->transBegin(AMBX_UPDATE_TRANS, 0, 0));
    switch (uiRound++ % 3) {
    case 0:
      // A new version with a changed record.
      ASSERT_EQ(TK_OK, pUpdater->dictClone());
      ASSERT_EQ(TK_OK, pUpdater->setNextNodeId(AMBX_DATA_COLLECTION, 1000 + uiRound));
      ASSERT_EQ(TK_OK, pUpdater->transCommit());
      break;
    case 1:
      ASSERT_EQ(TK_OK, pUpdater->dictClone());
      ASSERT_EQ(TK_OK, pUpdater->transAbort());
      break;
    default:
      // The id lands in the shared version; the abort puts it back.
      ASSERT_EQ(TK_OK, pUpdater->setNextNodeId(AMBX_DATA_COLLECTION, 100000 + uiRound));
      ASSERT_EQ(TK_OK, pUpdater->transAbort());
      break;
    }
  }
  bStop = true;
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(0, iFailures.load());
  EXPECT_GT(uiReads.load(), 0u);
  EXPECT_GT(uiRound, 3u);
  // Every reader has ended: only the newest version is left.
  EXPECT_EQ(uiLive, F_Dict::liveVersions());
  for (F_Db *p : readers) {
    p->Release();
  }
  pUpdater->Release();
}

// A reader's version is the one of the header it began on, and a handle
// that shares a reader's view shares its version. The updater raises the
// data collection's next node id to 1000000 + its transaction id in a
// private copy and commits it, or aborts such a copy, or commits without
// touching the dictionary; readers find in their version the id of the
// last copy committed at or before their header's transaction.
TEST(DictVersionsMt, ReadersSeeTheVersionOfTheirHeader) {
  storage_test::StorageFixture fx;
  ASSERT_EQ(TK_OK, fx.setUp());
  F_Db *pUpdater = dict_test::openHandle(fx);
  ASSERT_NE(nullptr, pUpdater);
  struct Pair {
    F_Db *pReader;
    F_Db *pSharer;
  };
  std::vector<Pair> pairs;
  for (int i = 0; i < 3; i++) {
    Pair p{dict_test::openHandle(fx), dict_test::openHandle(fx)};
    ASSERT_NE(nullptr, p.pReader);
    ASSERT_NE(nullptr, p.pSharer);
    pairs.push_back(p);
  }
  AMBX_DB_HDR hdr{};
  ASSERT_EQ(TK_OK, pUpdater->transBegin(AMBX_READ_TRANS, 0, 0, &hdr));
  F_COLLECTION *pFirst = nullptr;
  ASSERT_EQ(TK_OK, pUpdater->m_pDict->getCollection(AMBX_DATA_COLLECTION, &pFirst));
  // Transaction id -> the next node id its committed copy holds.
  std::mutex mutex;
  std::map<TKUINT64, TKUINT64> committed{{hdr.ui64CurrTransID, pFirst->ui64NextNodeId}};
  ASSERT_EQ(TK_OK, pUpdater->transCommit());
  auto expected = [&](TKUINT64 ui64TransId) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = committed.upper_bound(ui64TransId);
    return it == committed.begin() ? TKUINT64(0) : std::prev(it)->second;
  };

  std::atomic<bool> bStop{false};
  std::atomic<int> iFailures{0};
  std::atomic<TKUINT> uiReads{0};
  auto reader = [&](Pair pair) {
    while (!bStop.load()) {
      AMBX_DB_HDR seen{};
      if (pair.pReader->transBegin(AMBX_READ_TRANS, 0, 0, &seen) != TK_OK ||
          pair.pSharer->transBegin(pair.pReader) != TK_OK) {
        iFailures++;
        return;
      }
      F_COLLECTION *pColl = nullptr;
      if (pair.pSharer->m_pDict != pair.pReader->m_pDict ||
          pair.pReader->m_pDict->getCollection(AMBX_DATA_COLLECTION, &pColl) != TK_OK ||
          pColl->ui64NextNodeId != expected(seen.ui64CurrTransID)) {
        iFailures++;
      }
      if (pair.pSharer->transCommit() != TK_OK || pair.pReader->transCommit() != TK_OK) {
        iFailures++;
      }
      uiReads++;
    }
  };
  std::vector<std::thread> threads;
  for (const Pair &p : pairs) {
    threads.emplace_back(reader, p);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(runSeconds());
  TKUINT uiRound = 0;
  while (std::chrono::steady_clock::now() < deadline && !iFailures.load()) {
    ASSERT_EQ(TK_OK, pUpdater->transBegin(AMBX_UPDATE_TRANS, 0, 0));
    const TKUINT64 ui64TransId = pUpdater->getTransID();
    switch (uiRound++ % 3) {
    case 0: {
      ASSERT_EQ(TK_OK, pUpdater->dictClone());
      ASSERT_EQ(TK_OK, pUpdater->setNextNodeId(AMBX_DATA_COLLECTION, 1000000 + ui64TransId));
      {
        // Known before any reader can begin on this header.
        std::lock_guard<std::mutex> lock(mutex);
        committed[ui64TransId] = 1000000 + ui64TransId;
      }
      ASSERT_EQ(TK_OK, pUpdater->transCommit());
      break;
    }
    case 1:
      ASSERT_EQ(TK_OK, pUpdater->dictClone());
      ASSERT_EQ(TK_OK, pUpdater->setNextNodeId(AMBX_DATA_COLLECTION, 9000000 + ui64TransId));
      ASSERT_EQ(TK_OK, pUpdater->transAbort());
      break;
    default:
      ASSERT_EQ(TK_OK, pUpdater->transCommit());
      break;
    }
  }
  bStop = true;
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(0, iFailures.load());
  EXPECT_GT(uiReads.load(), 0u);
  EXPECT_GT(uiRound, 3u);
  for (const Pair &p : pairs) {
    p.pSharer->Release();
    p.pReader->Release();
  }
  pUpdater->Release();
}

// Eight threads look names and numbers up in one published table while
// each takes and drops its own reference.
TEST(DictNameTableMt, LookupsInAPublishedTable) {
  storage_test::StorageFixture fx; // starts the engine and the toolkit
  ASSERT_EQ(TK_OK, fx.setUp());
  F_NameTable *pTable = f_new F_NameTable;
  ASSERT_NE(nullptr, pTable);
  ASSERT_EQ(TK_OK, pTable->addReservedDictTags());
  for (TKUINT ui = 1; ui <= 1000; ui++) {
    const std::string name = "n" + std::to_string(ui);
    ASSERT_EQ(TK_OK, pTable->addTag(ELM_ELEMENT_TAG, nullptr, name.c_str(), ui, TEXT_DATA_TYPE,
                                    nullptr, false));
  }
  pTable->sortTags();
  std::atomic<int> iFailures{0};
  std::vector<std::thread> threads;
  for (int iThread = 0; iThread < 8; iThread++) {
    threads.emplace_back([&, iThread] {
      for (TKUINT uiLoop = 0; uiLoop < 3000; uiLoop++) {
        pTable->AddRef();
        const TKUINT uiNum = 1 + (uiLoop * 7 + iThread) % 1000;
        const std::string name = "n" + std::to_string(uiNum);
        TKUINT uiGot = 0;
        char szName[16];
        TKUINT uiSize = sizeof(szName);
        if (pTable->getFromTagTypeAndName(nullptr, ELM_ELEMENT_TAG, nullptr, name.c_str(), true,
                                          nullptr, &uiGot, nullptr) != TK_OK ||
            uiGot != uiNum ||
            pTable->getFromTagTypeAndNum(nullptr, ELM_ELEMENT_TAG, uiNum, nullptr, szName, &uiSize,
                                         nullptr, nullptr, nullptr, nullptr, false) != TK_OK ||
            name != szName) {
          iFailures++;
        }
        pTable->Release();
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(0, iFailures.load());
  EXPECT_EQ(1, pTable->getRefCount());
  pTable->Release();
}

} // namespace
