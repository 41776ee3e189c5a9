// Node access on several threads: four readers on handles of their own read
// documents while one updater changes them and commits or aborts. Every
// reader sees, in each read transaction, documents whose attributes agree
// with one committed state.
//
// NodeAccessMt runs 2 s by default; "--nodeaccess-mt-seconds=N" on the test
// program's command line runs N seconds.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/doc_build.h"
#include "support/doc_db.h"

using namespace doc_test;

namespace {

int runSeconds() {
  const std::string prefix = "--nodeaccess-mt-seconds=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      const int i = atoi(arg.c_str() + prefix.size());
      return i > 0 ? i : 2;
    }
  }
  return 2;
}

constexpr TKUINT DOCS = 8;
// Each document's two number attributes hold the same generation, set in
// one transaction.
constexpr TKUINT ATTR_A = 100;
constexpr TKUINT ATTR_B = 101;

TEST(NodeAccessMt, ReadersAndAnUpdater) {
  DocDb docs;
  ASSERT_EQ(TK_OK, docs.create());
  F_Db *pWriter = docs.db();
  std::vector<TKUINT64> roots;
  ASSERT_EQ(TK_OK, pWriter->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  for (TKUINT ui = 0; ui < DOCS; ui++) {
    IF_DOMNode *pRoot = nullptr;
    TKUINT64 ui64Id = 0;
    ASSERT_EQ(TK_OK, pWriter->createRootElement(COLL, 1, &pRoot, &ui64Id));
    F_DOMNode *pElm = static_cast<F_DOMNode *>(pRoot);
    for (TKUINT uiAttr : {ATTR_A, ATTR_B}) {
      IF_DOMNode *pAttr = nullptr;
      ASSERT_EQ(TK_OK, pElm->createAttribute(pWriter, uiAttr, &pAttr));
      ASSERT_EQ(TK_OK, pElm->m_pCachedNode->setNumber64(pWriter, uiAttr, 0, false, 0));
      pAttr->Release();
    }
    roots.push_back(ui64Id);
    pRoot->Release();
  }
  ASSERT_EQ(TK_OK, pWriter->transCommit(nullptr));

  std::vector<F_Db *> readers;
  for (int i = 0; i < 4; i++) {
    readers.push_back(docs.newHandle());
    ASSERT_NE(nullptr, readers.back());
  }
  std::atomic<bool> bStop{false};
  std::atomic<TKUINT64> ui64Committed{0};
  std::atomic<int> iFaults{0};
  std::atomic<TKUINT64> ui64Reads{0};

  auto reader = [&](F_Db *pDb) {
    F_DOMNode *pNode = nullptr;
    while (!bStop.load()) {
      const TKUINT64 ui64Floor = ui64Committed.load();
      if (pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
        iFaults++;
        break;
      }
      TKUINT64 ui64Gen = ~static_cast<TKUINT64>(0);
      for (TKUINT64 ui64Id : roots) {
        TKUINT64 a = 0;
        TKUINT64 b = 0;
        bool bNeg = false;
        if (pDb->getNode(COLL, ui64Id, &pNode) != TK_OK ||
            pNode->m_pCachedNode->getNumber64(pDb, ATTR_A, &a, &bNeg) != TK_OK ||
            pNode->m_pCachedNode->getNumber64(pDb, ATTR_B, &b, &bNeg) != TK_OK) {
          iFaults++;
          continue;
        }
        // One transaction set both, and every document alike.
        if (a != b || a < ui64Floor || (ui64Gen != ~static_cast<TKUINT64>(0) && a != ui64Gen)) {
          iFaults++;
        }
        ui64Gen = a;
        ui64Reads++;
      }
      (void)pDb->transAbort();
    }
    if (pNode) {
      pNode->Release();
    }
  };

  std::vector<std::thread> threads;
  for (F_Db *pDb : readers) {
    threads.emplace_back(reader, pDb);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(runSeconds());
  TKUINT64 ui64Gen = 0;
  TKUINT uiRound = 0;
  // A failed step stops the round; the readers are joined before any
  // expectation is checked.
  auto writeRound = [&](TKUINT64 ui64Next) -> RCODE {
    RCODE rc = pWriter->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
    for (TKUINT64 ui64Id : roots) {
      F_DOMNode *pElm = nullptr;
      if (rc == TK_OK && (rc = pWriter->getNode(COLL, ui64Id, &pElm)) == TK_OK &&
          (rc = pElm->addModeFlags(pWriter, NODE_MODE_FLAG_4)) == TK_OK &&
          (rc = pElm->removeModeFlags(pWriter, NODE_MODE_FLAG_4)) == TK_OK &&
          (rc = pElm->m_pCachedNode->setNumber64(pWriter, ATTR_A, ui64Next, false, 0)) == TK_OK) {
        rc = pElm->m_pCachedNode->setNumber64(pWriter, ATTR_B, ui64Next, false, 0);
      }
      if (pElm) {
        pElm->Release();
      }
    }
    return rc;
  };
  RCODE rcWriter = TK_OK;
  while (rcWriter == TK_OK && std::chrono::steady_clock::now() < end && iFaults.load() == 0) {
    const bool bCommit = (++uiRound % 3) != 0;
    const TKUINT64 ui64Next = ui64Gen + 1;
    rcWriter = writeRound(ui64Next);
    if (rcWriter == TK_OK && bCommit) {
      if ((rcWriter = pWriter->transCommit(nullptr)) == TK_OK) {
        ui64Gen = ui64Next;
        ui64Committed.store(ui64Gen);
      }
    } else if (pWriter->getTransType() != AMBX_NO_TRANS) {
      (void)pWriter->transAbort();
    }
  }
  bStop.store(true);
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(TK_OK, rcWriter);
  EXPECT_EQ(0, iFaults.load());
  EXPECT_LT(0u, ui64Reads.load());
  EXPECT_LT(0u, ui64Gen);
}

} // namespace
