// Dictionary definitions through a real log, crashed and recovered: a child
// process defines elements, attributes, prefixes and collections and puts
// some elements into the purge state (which the maintenance thread's sweep
// may then delete) with checkpoint interval 0 until it is killed with
// SIGKILL; the reopened database must hold exactly the definitions of the
// last acknowledged commit (or of the one in flight), and nothing of an
// aborted transaction. A second run of a fixed number of steps, left
// without a close and with no checkpoint after its open, checks that the
// definition documents' packets are in the log and replay into the same
// definitions.
//
// Rounds: 5 by default; "--dictreplay-rounds=N" runs N, and
// "--dictreplay-seed=S" repeats a run's kill delays.
//
// The program's seam layer puts the other replay tests' numbers (elements
// and attributes up to 300, prefixes 1 and 2) into every dictionary it
// opens; the definitions made here keep clear of them.
#include "replay/support/replay_status.h"
#include "support/crash_harness.h"
#include "support/def_db.h"
#include "support/rfl_env.h"

#include "ambrox/db/db.h"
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
#include <vector>

using namespace crash_harness;

namespace {

// The numbers the definitions of step s take: element and attribute
// kFirstNum + s, prefix kFirstPrefix + s, collection kFirstColl + s.
constexpr TKUINT kFirstNum = 1000;
constexpr TKUINT kFirstPrefix = 100;
constexpr TKUINT kFirstColl = 1000;

// ---- The model ----

struct Def {
  TKUINT uiKind; // ELM_ELEMENT_TAG, ELM_ATTRIBUTE_TAG, ELM_PREFIX_TAG, ELM_COLLECTION_TAG
  TKUINT uiNum;
  std::string name;
  TKUINT uiDataType; // elements and attributes
  bool bPurge;       // put into the purge state: its sweep may have deleted it
};

// Keyed by kind and number.
using Model = std::map<std::pair<TKUINT, TKUINT>, Def>;

enum class OpKind { Create, Purge };

struct Op {
  OpKind eKind;
  Def def;
};

// Every sixth step makes its changes and aborts.
bool stepAborts(TKUINT uiStep) {
  return uiStep % 6 == 5;
}

// The calls of step uiStep, applied to the model as they are planned. The
// same model and step give the same calls in the child and the parent.
std::vector<Op> planStep(Model &m, TKUINT uiStep) {
  static const TKUINT kTypes[] = {TEXT_DATA_TYPE, NUMBER_DATA_TYPE, BINARY_DATA_TYPE};
  std::vector<Op> ops;
  const std::string tail = std::to_string(uiStep);
  auto create = [&](TKUINT uiKind, TKUINT uiNum, const std::string &name, TKUINT uiType) {
    const Def d{uiKind, uiNum, name, uiType, false};
    ops.push_back({OpKind::Create, d});
    m[{uiKind, uiNum}] = d;
  };
  create(ELM_ELEMENT_TAG, kFirstNum + uiStep, "e" + tail, kTypes[uiStep % 3]);
  if (uiStep % 2) {
    create(ELM_ATTRIBUTE_TAG, kFirstNum + uiStep, "a" + tail, kTypes[(uiStep / 2) % 3]);
  }
  if (uiStep % 5 == 2) {
    create(ELM_PREFIX_TAG, kFirstPrefix + uiStep, "p" + tail, 0);
  }
  if (uiStep % 7 == 3) {
    create(ELM_COLLECTION_TAG, kFirstColl + uiStep, "c" + tail, 0);
  }
  // An element of an earlier step goes to purge: nothing uses it, so the
  // sweep the change asks for deletes its definition.
  if (uiStep % 4 == 3) {
    auto it = m.find({ELM_ELEMENT_TAG, kFirstNum + uiStep - 3});
    if (it != m.end() && !it->second.bPurge) {
      it->second.bPurge = true;
      ops.push_back({OpKind::Purge, it->second});
    }
  }
  return ops;
}

// The model after every step up to and including lLast (aborted steps
// change nothing); -1: before the first step.
Model modelAfter(long lLast) {
  Model m;
  for (long l = 0; l <= lLast; l++) {
    Model next = m;
    planStep(next, static_cast<TKUINT>(l));
    if (!stepAborts(static_cast<TKUINT>(l))) {
      m = std::move(next);
    }
  }
  return m;
}

RCODE apply(F_Db *pDb, const Op &op) {
  const Def &d = op.def;
  if (op.eKind == OpKind::Purge) {
    return pDb->changeItemState(d.uiKind, d.uiNum, "purge");
  }
  TKUINT uiNum = d.uiNum;
  RCODE rc = TK_OK;
  switch (d.uiKind) {
  case ELM_ELEMENT_TAG:
    rc = pDb->createElementDef(nullptr, d.name.c_str(), d.uiDataType, &uiNum, nullptr);
    break;
  case ELM_ATTRIBUTE_TAG:
    rc = pDb->createAttributeDef(nullptr, d.name.c_str(), d.uiDataType, &uiNum, nullptr);
    break;
  case ELM_PREFIX_TAG:
    rc = pDb->createPrefixDef(d.name.c_str(), &uiNum);
    break;
  default:
    rc = pDb->createCollectionDef(d.name.c_str(), &uiNum, 0);
    break;
  }
  return rc == TK_OK && uiNum != d.uiNum ? TK_ERR_FAILURE : rc;
}

std::string hex(RCODE rc) {
  char sz[16];
  snprintf(sz, sizeof(sz), "0x%X", static_cast<unsigned>(rc));
  return sz;
}

const char *kindName(TKUINT uiKind) {
  switch (uiKind) {
  case ELM_ELEMENT_TAG:
    return "element";
  case ELM_ATTRIBUTE_TAG:
    return "attribute";
  case ELM_PREFIX_TAG:
    return "prefix";
  default:
    return "collection";
  }
}

// The number the definition's name finds, and its status.
RCODE lookUp(F_Db *pDb, const Def &d, TKUINT *puiNum) {
  *puiNum = 0;
  switch (d.uiKind) {
  case ELM_ELEMENT_TAG:
    return pDb->getElementNameId(nullptr, d.name.c_str(), puiNum);
  case ELM_ATTRIBUTE_TAG:
    return pDb->getAttributeNameId(nullptr, d.name.c_str(), puiNum);
  case ELM_PREFIX_TAG:
    return pDb->getPrefixId(d.name.c_str(), puiNum);
  default:
    return pDb->getCollectionNumber(d.name.c_str(), puiNum);
  }
}

// The handle's definitions against the model: every definition of the
// model found by its name, with its number, data type and state (one in
// purge may be gone whole); the definitions of every step up to uiUpTo that
// the model does not hold are not found.
std::string compare(F_Db *pDb, const Model &m, TKUINT uiUpTo) {
  for (const auto &e : m) {
    const Def &d = e.second;
    const std::string where =
        std::string(kindName(d.uiKind)) + " " + d.name + " (" + std::to_string(d.uiNum) + "): ";
    TKUINT uiNum = 0;
    const RCODE rc = lookUp(pDb, d, &uiNum);
    if (rc != TK_OK) {
      if (d.bPurge) {
        continue;
      }
      return where + "not found by its name, " + hex(rc);
    }
    if (uiNum != d.uiNum) {
      return where + "its name finds number " + std::to_string(uiNum);
    }
    if (d.uiKind != ELM_ELEMENT_TAG && d.uiKind != ELM_ATTRIBUTE_TAG) {
      continue;
    }
    const def_test::ItemFacts facts = d.uiKind == ELM_ELEMENT_TAG
                                          ? def_test::elementFacts(pDb, d.uiNum)
                                          : def_test::attributeFacts(pDb, d.uiNum);
    if (facts.rc != TK_OK) {
      return where + "no dictionary item, " + hex(facts.rc);
    }
    if (facts.uiDataType != d.uiDataType) {
      return where + "data type " + std::to_string(facts.uiDataType);
    }
    const TKUINT uiState = d.bPurge ? ITEM_STATE_PURGE : ITEM_STATE_ACTIVE;
    if (facts.uiState != uiState) {
      return where + "state " + std::to_string(facts.uiState) + ", expected " +
             std::to_string(uiState);
    }
  }
  // What the model lacks: aborted steps, and those after the last commit.
  Model all;
  for (TKUINT ui = 0; ui <= uiUpTo; ui++) {
    planStep(all, ui);
  }
  for (const auto &e : all) {
    if (m.count(e.first)) {
      continue;
    }
    TKUINT uiNum = 0;
    if (lookUp(pDb, e.second, &uiNum) == TK_OK) {
      return std::string(kindName(e.second.uiKind)) + " " + e.second.name +
             " is defined, but no acknowledged commit made it";
    }
  }
  return "";
}

// ---- The vehicle ----

// Every step is one transaction of definition calls (every sixth aborted),
// acknowledged by its step number once its commit returned 0.
class DictVehicle : public Vehicle {
public:
  explicit DictVehicle(TKUINT uiId) : m_uiId(uiId) {}
  const char *name() const override { return "dictionary definitions"; }
  RCODE prepare(F_Db *) override { return TK_OK; }
  RCODE step(F_Db *pDb, AckLog &log, TKUINT uiStep) override {
    Model next = m_model;
    const std::vector<Op> ops = planStep(next, uiStep);
    RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
    if (rc != TK_OK) {
      return rc;
    }
    for (const Op &op : ops) {
      if ((rc = apply(pDb, op)) != TK_OK) {
        fprintf(stderr, "step %lu, %s %s: 0x%X\n", static_cast<unsigned long>(uiStep),
                op.eKind == OpKind::Purge ? "purge" : "create", op.def.name.c_str(),
                static_cast<unsigned>(rc));
        (void)pDb->transAbort();
        return rc;
      }
    }
    if (stepAborts(uiStep)) {
      return pDb->transAbort();
    }
    if ((rc = pDb->transCommit(nullptr)) != TK_OK) {
      return rc;
    }
    m_model = std::move(next);
    log.record(m_uiId, uiStep);
    return TK_OK;
  }
  // The last acknowledged commit, or the next step that commits (in flight
  // when the child died).
  std::string verify(F_Db *pDb, const std::vector<Ack> &acks) override {
    const long lLast = crash_harness::lastAckedStep(acks, m_uiId);
    long lNext = lLast + 1;
    while (stepAborts(static_cast<TKUINT>(lNext))) {
      lNext++;
    }
    const TKUINT uiUpTo = static_cast<TKUINT>(lNext + 6);
    const std::string why = compare(pDb, modelAfter(lLast), uiUpTo);
    if (why.empty()) {
      return "";
    }
    const std::string whyNext = compare(pDb, modelAfter(lNext), uiUpTo);
    if (whyNext.empty()) {
      return "";
    }
    return "definitions, last acknowledged step " + std::to_string(lLast) + ": " + why +
           "; after step " + std::to_string(lNext) + ": " + whyNext;
  }

private:
  TKUINT m_uiId;
  Model m_model;
};

Workload dictWorkload() {
  Workload w;
  w.vehicles.push_back(std::unique_ptr<Vehicle>(new DictVehicle(0)));
  return w;
}

// The first number of a packet body (the log's SEN form: the leading one
// bits of the first byte count the bytes that follow, high first).
TKUINT64 firstNumber(const std::vector<TKBYTE> &body) {
  if (body.empty()) {
    return ~0ull;
  }
  TKUINT uiExtra = 0;
  while (uiExtra < 8 && (body[0] & (0x80 >> uiExtra))) {
    uiExtra++;
  }
  if (body.size() < 1 + uiExtra) {
    return ~0ull;
  }
  TKUINT64 ui64 = uiExtra < 8 ? (body[0] & (0x7F >> uiExtra)) : 0;
  for (TKUINT ui = 1; ui <= uiExtra; ui++) {
    ui64 = (ui64 << 8) | body[ui];
  }
  return ui64;
}

// The packet types of the log files whose first number is the dictionary's
// collection.
std::set<TKUINT> dictPacketTypes(IF_DbSystem *pSys, const std::string &path) {
  std::set<TKUINT> types;
  for (const storage_test::RflPacket &p : replay_support::loggedPackets(pSys, path)) {
    if (firstNumber(p.body) == AMBX_DICT_COLLECTION) {
      types.insert(p.uiType);
    }
  }
  return types;
}

// Run only as the child of the tests below (its settings come in the
// environment): defines with the given checkpoint interval, for a number of
// steps (0: until it is killed), and ends without a close.
TEST(DictReplayChild, DISABLED_DefineUntilKilled) {
  const char *pszPath = getenv("AMBX_TEST_DICT_DB");
  const char *pszSteps = getenv("AMBX_TEST_DICT_STEPS");
  const char *pszCP = getenv("AMBX_TEST_DICT_CP");
  if (!pszPath || !pszSteps || !pszCP || childAckFd() < 0) {
    return;
  }
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    std::_Exit(2);
  }
  pSys->setCheckpointInterval(static_cast<TKUINT>(std::strtoul(pszCP, nullptr, 10)));
  Workload w = dictWorkload();
  const TKUINT uiSteps = static_cast<TKUINT>(std::strtoul(pszSteps, nullptr, 10));
  w.uiSteps = uiSteps ? uiSteps : 1u << 30;
  AckLog log(childAckFd());
  log.record(kReadyVehicle, 0);
  IF_Db *pDb = nullptr;
  if (pSys->dbOpen(pszPath, nullptr, nullptr, nullptr, true, &pDb) != TK_OK) {
    std::_Exit(3);
  }
  RCODE rc = TK_OK;
  for (TKUINT ui = 0; ui < w.uiSteps && rc == TK_OK; ui++) {
    rc = w.vehicles[0]->step(static_cast<F_Db *>(pDb), log, ui);
  }
  if (rc != TK_OK) {
    fprintf(stderr, "definitions child stopped: 0x%X\n", static_cast<unsigned>(rc));
    std::_Exit(5);
  }
  std::_Exit(0);
}

TEST(DictReplay, EveryDefinitionOfAnUnclosedRunIsReplayed) {
  dom_test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  IF_DbSystem *pSys = nullptr;
  ASSERT_EQ(TK_OK, AmbAllocDbSystem(&pSys));
  const std::string path = dir / "whole.db";
  Workload none;
  ASSERT_EQ(TK_OK, createDatabase(pSys, path, none));
  // No checkpoint after the open: an hour between them.
  const KilledChild child =
      runChild("DictReplayChild.*",
               {"AMBX_TEST_DICT_DB=" + path, "AMBX_TEST_DICT_STEPS=24", "AMBX_TEST_DICT_CP=3600"});
  ASSERT_TRUE(child.bReady);
  ASSERT_TRUE(WIFEXITED(child.iStatus) && WEXITSTATUS(child.iStatus) == 0)
      << "the child failed, status " << child.iStatus;
  ASSERT_EQ(20u, child.acks.size());
  replay_support::CountingStatus status;
  rflSetReplayStatus(&status);
  Workload w = dictWorkload();
  const std::string why = verifyDatabase(pSys, path, w, child.acks);
  rflSetReplayStatus(nullptr);
  EXPECT_EQ("", why);
  EXPECT_GE(status.counts["commit"], child.acks.size());
  for (const char *pszReport : {"node create", "document done", "attribute value", "flags"}) {
    EXPECT_GT(status.counts[pszReport], 0u) << "no " << pszReport << " replayed";
  }
  // Read after the replay: an open replays the log.
  // Node creates, document ends, mode flags, attribute values and
  // attribute creates of definition documents.
  const std::set<TKUINT> types = dictPacketTypes(pSys, path);
  for (TKUINT uiType :
       {RFL_NODE_CREATE_PACKET, RFL_DOCUMENT_DONE_PACKET, RFL_NODE_FLAGS_UPDATE_PACKET,
        RFL_ATTR_SET_VALUE_PACKET, RFL_ATTRIBUTE_CREATE_PACKET}) {
    EXPECT_TRUE(types.count(uiType)) << "no packet of type " << uiType << " on the dictionary";
  }
  (void)pSys->dbRemove(path.c_str(), nullptr, nullptr, true);
  pSys->Release();
}

TEST(DictReplay, TheLastAcknowledgedCommitSurvivesAKill) {
  dom_test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  IF_DbSystem *pSys = nullptr;
  ASSERT_EQ(TK_OK, AmbAllocDbSystem(&pSys));
  const unsigned long ulRounds = argValue("dictreplay-rounds", 5);
  const unsigned long ulSeed = argValue(
      "dictreplay-seed",
      static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  printf("definitions kill -9: %lu rounds, --dictreplay-seed=%lu\n", ulRounds, ulSeed);
  std::mt19937 gen(static_cast<unsigned>(ulSeed));
  // Up to 1.5 s: the checkpoint thread (interval 0) runs about once a
  // second, so some kills land inside a checkpoint.
  std::uniform_int_distribution<unsigned> delay(0, 1500);
  for (unsigned long ul = 0; ul < ulRounds && !::testing::Test::HasFailure(); ul++) {
    SCOPED_TRACE("round " + std::to_string(ul));
    const std::string path = dir / ("dict" + std::to_string(ul) + ".db");
    Workload none;
    ASSERT_EQ(TK_OK, createDatabase(pSys, path, none));
    const KilledChild child = runChildAndKill(
        "DictReplayChild.*",
        {"AMBX_TEST_DICT_DB=" + path, "AMBX_TEST_DICT_STEPS=0", "AMBX_TEST_DICT_CP=0"}, delay(gen));
    ASSERT_TRUE(child.bReady) << "the child did not get ready, status " << child.iStatus;
    EXPECT_TRUE(child.bKilled) << "the child ended by itself, status " << child.iStatus;
    Workload w = dictWorkload();
    EXPECT_EQ("", verifyDatabase(pSys, path, w, child.acks))
        << child.acks.size() << " commits acknowledged";
    (void)pSys->dbRemove(path.c_str(), nullptr, nullptr, true);
  }
  pSys->Release();
}

} // namespace
