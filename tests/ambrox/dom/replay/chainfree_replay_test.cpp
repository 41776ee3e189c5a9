// Freeing the blocks of deleted indexes, through a real log, crashed and
// recovered. Each step of the workload makes an index logical file, fills
// its tree directly, deletes it (the "Delete" document naming its block
// chains is written without logging) and commits with a forced checkpoint,
// so the document is durable before the maintenance thread, woken by the
// delete, frees the chains 25 blocks per logged transaction (block-chain-
// free packets). After a crash the reopened database must show, for every
// block of a deleted index, exactly one owner: the chains a remaining
// "Delete" document names, or the free list; every acknowledged deletion's
// blocks are still named or free (none leaked, none freed twice).
//
// Rounds: 5 by default; "--chainfree-rounds=N" runs N, "--chainfree-seed=S"
// repeats a run's kill delays.
#include "replay/support/replay_status.h"
#include "support/bt_walk.h"
#include "support/crash_harness.h"
#include "support/dom_env.h"
#include "support/rfl_env.h"

#include "ambrox/db/db.h"
#include "ambrox/dom/maintdocs.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/rfl_seam.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace crash_harness;

namespace {

// The index of step s is number kFirstIx + s; its tree gets kKeys keys of
// kKeyLen bytes (several leaf blocks and a second level).
constexpr TKUINT kFirstIx = 400;
constexpr TKUINT kKeys = 160;
constexpr TKUINT kKeyLen = 120;
// The child's mark, once every "Delete" document is gone.
constexpr TKUINT kDrainedVehicle = 0xFFFFFFFDu;

bool ourIndex(TKUINT uiLfNum) {
  return uiLfNum >= kFirstIx && uiLfNum < 0xFFF0;
}

std::string hex(RCODE rc) {
  char sz[16];
  snprintf(sz, sizeof(sz), "0x%X", static_cast<unsigned>(rc));
  return sz;
}

// Makes, fills and deletes one index and commits with a checkpoint.
RCODE makeAndDeleteIndex(F_Db *pDb, TKUINT uiStep) {
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
  if (rc != TK_OK) {
    return rc;
  }
  LFILE lf{};
  if ((rc = pDb->m_pDatabase->lFileCreate(pDb, &lf, nullptr, kFirstIx + uiStep, AMB_LF_INDEX, false,
                                          false, 0)) == TK_OK) {
    F_Btree bt;
    if ((rc = bt.btOpen(pDb, &lf, false, false)) == TK_OK) {
      std::string key(kKeyLen, 'k');
      for (TKUINT ui = 0; ui < kKeys && rc == TK_OK; ui++) {
        snprintf(&key[0], 16, "%06u.%06u", static_cast<unsigned>(uiStep),
                 static_cast<unsigned>(ui));
        key[13] = 'k';
        rc = bt.btInsertEntry(reinterpret_cast<const TKBYTE *>(key.data()), kKeyLen, nullptr, 0,
                              true, true);
      }
      bt.btClose();
    }
  }
  if (rc == TK_OK) {
    rc = maintDeleteIndex(pDb, &lf, false, false);
  }
  if (rc != TK_OK) {
    (void)pDb->transAbort();
    return rc;
  }
  // The document and the tree are unlogged: a checkpoint inside the
  // commit, before the write lock goes, makes them durable before the
  // maintenance thread can free anything they name.
  return pDb->commitTrans(0, true, nullptr);
}

// What the database holds of the deleted indexes, in the handle's
// transaction.
struct Deleted {
  std::string error;
  // Blocks each remaining "Delete" document's chains name, by document.
  std::map<TKUINT64, std::set<TKUINT32>> chains;
  // Every block named, and the index each belongs to.
  std::map<TKUINT32, TKUINT> named;
};

// The blocks of a chain from its first block, each checked to be a
// B-tree block of one of our indexes.
std::string walkChain(F_Db *pDb, TKUINT32 ui32First, std::set<TKUINT32> *pBlocks,
                      std::map<TKUINT32, TKUINT> *pNamed) {
  TKUINT32 ui32Addr = ui32First;
  for (TKUINT uiGuard = 0; ui32Addr; uiGuard++) {
    if (uiGuard > 100000) {
      return "a chain loops";
    }
    F_CachedBlock *pSCache = nullptr;
    RCODE rc = pDb->m_pDatabase->getBlock(pDb, nullptr, ui32Addr, nullptr, &pSCache);
    if (rc != TK_OK) {
      return "chain block " + std::to_string(ui32Addr) + ": " + hex(rc);
    }
    const TKBYTE *pucBlk = pSCache->getBlockPtr();
    const TKUINT uiType = btBlkType(pucBlk);
    const TKUINT uiLfNum = btLfNum(pucBlk);
    const TKUINT32 ui32Next = pSCache->blockHeader()->ui32NextBlkInChain;
    ScaReleaseCache(pSCache, false);
    if (!btIsTreeType(uiType) || !ourIndex(uiLfNum)) {
      return "chain block " + std::to_string(ui32Addr) + " is of type " + std::to_string(uiType) +
             ", logical file " + std::to_string(uiLfNum);
    }
    if (!pBlocks->insert(ui32Addr).second || !pNamed->emplace(ui32Addr, uiLfNum).second) {
      return "block " + std::to_string(ui32Addr) + " is named twice";
    }
    ui32Addr = ui32Next;
  }
  return "";
}

Deleted readDeleted(F_Db *pDb) {
  Deleted d;
  IF_Db *pIfDb = pDb;
  IF_DOMNode *pDoc = nullptr;
  RCODE rc = pIfDb->getFirstDocument(AMBX_MAINT_COLLECTION, &pDoc);
  while (rc == TK_OK && d.error.empty()) {
    TKUINT64 ui64DocId = 0;
    TKUINT uiName = 0;
    if ((rc = pDoc->getNodeId(pDb, &ui64DocId)) != TK_OK ||
        (rc = pDoc->getNameId(pDb, &uiName)) != TK_OK) {
      break;
    }
    if (uiName == AMBX_DELETE_TAG) {
      std::set<TKUINT32> &blocks = d.chains[ui64DocId];
      IF_DOMNode *pChild = nullptr;
      rc = pDoc->getFirstChild(pDb, &pChild);
      while (rc == TK_OK && d.error.empty()) {
        TKUINT64 ui64Addr = 0;
        if ((rc = pChild->getAttributeValueUINT64(pDb, AMBX_ADDRESS_ATTR, &ui64Addr)) != TK_OK) {
          d.error =
              "a chain of document " + std::to_string(ui64DocId) + " has no address: " + hex(rc);
          break;
        }
        d.error = walkChain(pDb, static_cast<TKUINT32>(ui64Addr), &blocks, &d.named);
        IF_DOMNode *pNext = nullptr;
        rc = pChild->getNextSibling(pDb, &pNext);
        pChild->Release();
        pChild = pNext;
      }
      if (pChild) {
        pChild->Release();
      }
      if (rc != DB_ERR_DOM_NOT_FOUND && d.error.empty()) {
        d.error = "the chains of document " + std::to_string(ui64DocId) + ": " + hex(rc);
      }
      rc = TK_OK;
    }
    IF_DOMNode *pNext = nullptr;
    rc = pIfDb->getDocument(AMBX_MAINT_COLLECTION, NODE_SEARCH_EXCL, ui64DocId, &pNext);
    pDoc->Release();
    pDoc = pNext;
  }
  if (pDoc) {
    pDoc->Release();
  }
  if (d.error.empty() && rc != DB_ERR_DOM_NOT_FOUND && rc != TK_ERR_EOF) {
    d.error = "walking the maintenance documents: " + hex(rc);
  }
  return d;
}

// Every step deletes one index, acknowledged by its step number once the
// commit (and its checkpoint) returned 0.
class ChainFreeVehicle : public Vehicle {
public:
  explicit ChainFreeVehicle(TKUINT uiId) : m_uiId(uiId) {}
  const char *name() const override { return "index blocks freed"; }
  RCODE prepare(F_Db *) override { return TK_OK; }
  RCODE step(F_Db *pDb, AckLog &log, TKUINT uiStep) override {
    const RCODE rc = makeAndDeleteIndex(pDb, uiStep);
    if (rc == TK_OK) {
      log.record(m_uiId, uiStep);
    }
    return rc;
  }
  // Every block of a deleted index has one owner: a remaining document's
  // chain or the free list. A block of one of our indexes that is neither
  // was lost; one that is both would be freed twice.
  std::string verify(F_Db *pDb, const std::vector<Ack> &acks) override {
    const Deleted d = readDeleted(pDb);
    if (!d.error.empty()) {
      return d.error;
    }
    bool bDrained = false;
    for (const Ack &a : acks) {
      bDrained = bDrained || a.uiVehicle == kDrainedVehicle;
    }
    if (bDrained && !d.chains.empty()) {
      return std::to_string(d.chains.size()) +
             " \"Delete\" documents are back after the child saw every one go";
    }
    std::string err;
    const std::set<TKUINT32> avail =
        storage_test::btWalkAvailList(pDb, pDb->m_ui32FirstAvailBlkAddr, &err);
    if (!err.empty()) {
      return "free list: " + err;
    }
    for (const auto &e : d.named) {
      if (avail.count(e.first)) {
        return "block " + std::to_string(e.first) + " of index " + std::to_string(e.second) +
               " is free and still named by a \"Delete\" document";
      }
    }
    const std::set<TKUINT32> all = storage_test::btAllBlocks(pDb, &err);
    if (!err.empty()) {
      return "blocks: " + err;
    }
    for (TKUINT32 ui32Addr : all) {
      if (d.named.count(ui32Addr) || avail.count(ui32Addr)) {
        continue;
      }
      F_CachedBlock *pSCache = nullptr;
      const RCODE rc = pDb->m_pDatabase->getBlock(pDb, nullptr, ui32Addr, nullptr, &pSCache);
      if (rc != TK_OK) {
        return "block " + std::to_string(ui32Addr) + ": " + hex(rc);
      }
      const TKBYTE *pucBlk = pSCache->getBlockPtr();
      const TKUINT uiType = btBlkType(pucBlk);
      const TKUINT uiLfNum = btLfNum(pucBlk);
      const bool bIndex = (btTreeFlags(pucBlk) & AMB_BT_FLAG_INDEX) != 0;
      ScaReleaseCache(pSCache, false);
      if (btIsTreeType(uiType) && bIndex && ourIndex(uiLfNum)) {
        return "block " + std::to_string(ui32Addr) + " of deleted index " +
               std::to_string(uiLfNum) + " is neither named nor free";
      }
    }
    return "";
  }

private:
  TKUINT m_uiId;
};

Workload chainFreeWorkload() {
  Workload w;
  w.vehicles.push_back(std::unique_ptr<Vehicle>(new ChainFreeVehicle(0)));
  return w;
}

// The "Delete" documents the handle sees in a read transaction of its own.
size_t deleteDocuments(F_Db *pDb) {
  if (pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
    return ~size_t(0);
  }
  const Deleted d = readDeleted(pDb);
  (void)pDb->transAbort();
  return d.error.empty() ? d.chains.size() : ~size_t(0);
}

// Run only as the child of the tests below (its settings come in the
// environment): deletes indexes with the given checkpoint interval, for a
// number of steps (0: until it is killed); after a fixed number it waits
// (at most 20 s) for the maintenance thread to free every chain, records
// the drained mark, and ends without a close.
TEST(ChainFreeReplayChild, DISABLED_DeleteUntilKilled) {
  const char *pszPath = getenv("AMBX_TEST_CF_DB");
  const char *pszSteps = getenv("AMBX_TEST_CF_STEPS");
  const char *pszCP = getenv("AMBX_TEST_CF_CP");
  if (!pszPath || !pszSteps || !pszCP || childAckFd() < 0) {
    return;
  }
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    std::_Exit(2);
  }
  pSys->setCheckpointInterval(static_cast<TKUINT>(std::strtoul(pszCP, nullptr, 10)));
  Workload w = chainFreeWorkload();
  const TKUINT uiSteps = static_cast<TKUINT>(std::strtoul(pszSteps, nullptr, 10));
  AckLog log(childAckFd());
  log.record(kReadyVehicle, 0);
  IF_Db *pIfDb = nullptr;
  if (pSys->dbOpen(pszPath, nullptr, nullptr, nullptr, true, &pIfDb) != TK_OK) {
    std::_Exit(3);
  }
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  RCODE rc = TK_OK;
  for (TKUINT ui = 0; (!uiSteps || ui < uiSteps) && rc == TK_OK; ui++) {
    rc = w.vehicles[0]->step(pDb, log, ui);
  }
  if (rc != TK_OK) {
    fprintf(stderr, "index deleting child stopped: 0x%X\n", static_cast<unsigned>(rc));
    std::_Exit(5);
  }
  for (int i = 0; i < 400 && deleteDocuments(pDb); i++) {
    usleep(50000);
  }
  if (deleteDocuments(pDb)) {
    std::_Exit(6);
  }
  // The thread's last commit is seen before its log write ends: a logged
  // commit of this handle, written after it, returns once both are durable.
  if ((rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) != TK_OK ||
      (rc = pDb->setNextNodeId(AMBX_DATA_COLLECTION, 1000000)) != TK_OK ||
      (rc = pDb->transCommit(nullptr)) != TK_OK) {
    std::_Exit(7);
  }
  log.record(kDrainedVehicle, 0);
  std::_Exit(0);
}

TEST(ChainFreeReplay, FreedChainsOfAnUnclosedRunAreReplayed) {
  dom_test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  IF_DbSystem *pSys = nullptr;
  ASSERT_EQ(TK_OK, AmbAllocDbSystem(&pSys));
  const std::string path = dir / "whole.db";
  Workload none;
  ASSERT_EQ(TK_OK, createDatabase(pSys, path, none));
  // No checkpoint but the steps' own: the frees after the last one are
  // only in the log.
  const KilledChild child =
      runChild("ChainFreeReplayChild.*",
               {"AMBX_TEST_CF_DB=" + path, "AMBX_TEST_CF_STEPS=6", "AMBX_TEST_CF_CP=3600"});
  ASSERT_TRUE(child.bReady);
  ASSERT_TRUE(WIFEXITED(child.iStatus) && WEXITSTATUS(child.iStatus) == 0)
      << "the child failed, status " << child.iStatus;
  ASSERT_EQ(7u, child.acks.size()); // six deletions and the drained mark
  // The frees after the last step's checkpoint exist only in the log: the
  // open replays them (the reopened database's maintenance thread would
  // free the chains too, but reports nothing).
  replay_support::CountingStatus status;
  rflSetReplayStatus(&status);
  Workload w = chainFreeWorkload();
  const std::string why = verifyDatabase(pSys, path, w, child.acks);
  rflSetReplayStatus(nullptr);
  EXPECT_EQ("", why);
  EXPECT_GT(status.counts["chain free"], 0u);
  // Read after the replay: an open replays the log.
  const std::set<TKUINT> types = replay_support::loggedTypes(pSys, path);
  EXPECT_TRUE(types.count(RFL_BLOCK_CHAIN_FREE_PACKET)) << "no block-chain-free packet in the log";
  (void)pSys->dbRemove(path.c_str(), nullptr, nullptr, true);
  pSys->Release();
}

TEST(ChainFreeReplay, EveryBlockOfADeletedIndexHasOneOwnerAfterAKill) {
  dom_test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  IF_DbSystem *pSys = nullptr;
  ASSERT_EQ(TK_OK, AmbAllocDbSystem(&pSys));
  const unsigned long ulRounds = argValue("chainfree-rounds", 5);
  const unsigned long ulSeed = argValue(
      "chainfree-seed",
      static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  printf("index blocks freed, kill -9: %lu rounds, --chainfree-seed=%lu\n", ulRounds, ulSeed);
  std::mt19937 gen(static_cast<unsigned>(ulSeed));
  std::uniform_int_distribution<unsigned> delay(0, 1500);
  for (unsigned long ul = 0; ul < ulRounds && !::testing::Test::HasFailure(); ul++) {
    SCOPED_TRACE("round " + std::to_string(ul));
    const std::string path = dir / ("cf" + std::to_string(ul) + ".db");
    Workload none;
    ASSERT_EQ(TK_OK, createDatabase(pSys, path, none));
    const KilledChild child = runChildAndKill(
        "ChainFreeReplayChild.*",
        {"AMBX_TEST_CF_DB=" + path, "AMBX_TEST_CF_STEPS=0", "AMBX_TEST_CF_CP=0"}, delay(gen));
    ASSERT_TRUE(child.bReady) << "the child did not get ready, status " << child.iStatus;
    EXPECT_TRUE(child.bKilled) << "the child ended by itself, status " << child.iStatus;
    Workload w = chainFreeWorkload();
    EXPECT_EQ("", verifyDatabase(pSys, path, w, child.acks))
        << child.acks.size() << " deletions acknowledged";
    (void)pSys->dbRemove(path.c_str(), nullptr, nullptr, true);
  }
  pSys->Release();
}

} // namespace
