// Index definitions through a real log, crashed and recovered: a child
// process makes and edits documents and defines, changes and deletes
// indexes (each index built in its defining transaction) with checkpoint
// interval 0 until it is killed with SIGKILL. Index keys are never logged:
// recovery must rebuild them from the replayed definitions and node
// changes. After the reopen the indexes are those of the last acknowledged
// commit (or of the one in flight), and each one's entries equal, byte for
// byte, those of the same definition built afresh over the recovered
// documents.
//
// Rounds: 5 by default (3 under a sanitizer); "--ixdef-kill9-rounds=N"
// runs N, and "--ixdef-kill9-seed=S" repeats a run's kill delays.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sanitizers.h"
#include "support/crash_harness.h"
#include "support/ixdef_writer.h"

using ixdef_test::attr;
using ixdef_test::elm;
using ixdef_test::IxDb;
using ixdef_test::IxDesc;

namespace {

using namespace crash_harness;

// Attribute numbers of a definition document that a change rewrites.
constexpr TKUINT kNameAttr = ATTR_NAME_TAG;
constexpr TKUINT kCompareRulesAttr = 0xFFFFFE0C;

struct KillNames {
  TKUINT rec, item, sub, a;
};

KillNames killNames(F_Db *pDb) {
  KillNames n{};
  (void)pDb->getElementNameId(nullptr, "rec", &n.rec);
  (void)pDb->getElementNameId(nullptr, "item", &n.item);
  (void)pDb->getElementNameId(nullptr, "sub", &n.sub);
  (void)pDb->getAttributeNameId(nullptr, "a", &n.a);
  return n;
}

// The shapes the workload defines, in turn.
IxDesc shapeOf(TKUINT uiStep, const std::string &name) {
  const IxDesc d(name.c_str());
  switch ((uiStep / 3) % 4) {
  case 0:
    return d.comp(elm("item").key(1).on("value"));
  case 1:
    return d.comp(elm("item").kid(attr("a").key(1).on("value")).kid(elm("sub").data(1)));
  case 2:
    return d.comp(elm("rec").kid(elm("item").key(1).kid(elm("sub").key(2).on("eachword"))));
  default:
    return d.comp(elm("sub").key(1).on("substring").limit(8));
  }
}

// The depth of a definition's first key component along the chain of
// first components (1: the top component).
TKUINT keyDepth(const IxDesc &d) {
  TKUINT uiDepth = 1;
  for (const ixdef_test::IxComp *pComp = &d.comps[0]; !pComp->keyNum; pComp = &pComp->kids[0]) {
    uiDepth++;
  }
  return uiDepth;
}

// What a change makes of a definition: new rules on its first key
// component.
IxDesc changed(IxDesc d, const std::string &name) {
  d.name = name;
  ixdef_test::IxComp *pComp = &d.comps[0];
  while (!pComp->keyNum) {
    pComp = &pComp->kids[0];
  }
  pComp->compareRules = "caseinsensitive";
  return d;
}

// ---- The model: live indexes by name ----

using Model = std::map<std::string, IxDesc>;

enum class IxOp { None, Define, Change, Delete };

struct Plan {
  IxOp eOp = IxOp::None;
  std::string name;    // defined, or the one changed or deleted
  std::string newName; // a change's new name
  IxDesc desc;         // defined, or the changed definition
};

bool stepAborts(TKUINT uiStep) {
  return uiStep % 7 == 6;
}

// Step s defines an index every third step, changes the oldest unchanged
// one on the next, and deletes the oldest index on the one after that
// every other time. The same model and step give the same plan in the
// child and the parent.
Plan planStep(Model &m, TKUINT uiStep) {
  Plan p;
  if (uiStep % 3 == 0) {
    p.eOp = IxOp::Define;
    p.name = "k" + std::to_string(uiStep);
    p.desc = shapeOf(uiStep, p.name);
    m[p.name] = p.desc;
  } else if (uiStep % 3 == 1) {
    for (const auto &e : m) {
      if (e.first.back() != 'r') {
        p.eOp = IxOp::Change;
        p.name = e.first;
        p.newName = e.first + "r";
        p.desc = changed(e.second, p.newName);
        break;
      }
    }
    if (p.eOp == IxOp::Change) {
      m.erase(p.name);
      m[p.newName] = p.desc;
    }
  } else if (uiStep % 6 == 5 && !m.empty()) {
    p.eOp = IxOp::Delete;
    p.name = m.begin()->first;
    m.erase(m.begin());
  }
  return p;
}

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

// ---- The child's work ----

RCODE setText(F_Db *pDb, IF_DOMNode *pNode, const std::string &s) {
  return pNode->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(s.c_str()),
                        static_cast<TKUINT>(s.size()), true, 0);
}

std::string words(std::mt19937 &rng) {
  static const char *const kWords[] = {"Red fox", "blue Whale", "green-tea",
                                       "RED dog", "zebra",      "Alpha beta gamma"};
  return std::string(kWords[rng() % 6]) + " " + std::to_string(rng() % 50);
}

// Two documents, and a value changed in an older one.
RCODE docWork(F_Db *pDb, const KillNames &n, TKUINT uiStep) {
  std::mt19937 rng(uiStep * 7919u + 1);
  RCODE rc = TK_OK;
  for (int iDoc = 0; iDoc < 2 && rc == TK_OK; iDoc++) {
    IF_DOMNode *pRoot = nullptr;
    if ((rc = pDb->createRootElement(AMBX_DATA_COLLECTION, n.rec, &pRoot, nullptr)) != TK_OK) {
      break;
    }
    for (int i = 0; i < 1 + static_cast<int>(rng() % 3) && rc == TK_OK; i++) {
      IF_DOMNode *pItem = nullptr;
      if ((rc = pRoot->createNode(pDb, ELEMENT_NODE, n.item, AMBX_LAST_CHILD, &pItem, nullptr)) !=
          TK_OK) {
        break;
      }
      rc = setText(pDb, pItem, words(rng));
      if (rc == TK_OK && rng() % 2) {
        const std::string a = words(rng);
        rc = pItem->setAttributeValueUTF8(pDb, n.a, reinterpret_cast<const TKBYTE *>(a.c_str()),
                                          static_cast<TKUINT>(a.size()), 0);
      }
      if (rc == TK_OK && rng() % 2) {
        IF_DOMNode *pSub = nullptr;
        if ((rc = pItem->createNode(pDb, ELEMENT_NODE, n.sub, AMBX_LAST_CHILD, &pSub, nullptr)) ==
            TK_OK) {
          rc = setText(pDb, pSub, words(rng));
          pSub->Release();
        }
      }
      pItem->Release();
    }
    if (rc == TK_OK) {
      rc = pDb->documentDone(pRoot);
    }
    pRoot->Release();
  }
  // An older document's first item gets a new value.
  IF_DOMNode *pDoc = nullptr;
  if (rc == TK_OK && uiStep > 2 &&
      pDb->getDocument(AMBX_DATA_COLLECTION, SEARCH_INCLUSIVE, 1 + rng() % (uiStep * 4), &pDoc) ==
          TK_OK) {
    IF_DOMNode *pItem = nullptr;
    if (pDoc->getFirstChild(pDb, &pItem) == TK_OK) {
      rc = setText(pDb, pItem, words(rng));
      pItem->Release();
    }
    if (rc == TK_OK) {
      rc = pDb->documentDone(pDoc);
    }
  }
  if (pDoc) {
    pDoc->Release();
  }
  return rc;
}

// The definition document of the named index, in the handle's transaction.
RCODE defDocOf(F_Db *pDb, const std::string &name, TKUINT64 *pui64Doc) {
  TKUINT uiNum = 0;
  RCODE rc = pDb->getIndexNumber(name.c_str(), &uiNum);
  IXD *pIxd = nullptr;
  if (rc == TK_OK && (rc = pDb->m_pDict->getIndex(uiNum, nullptr, &pIxd, true)) == TK_OK) {
    *pui64Doc = pIxd->defDocId;
  }
  return rc;
}

// Lifts an attribute's protection and sets its text.
RCODE rewrite(F_Db *pDb, F_DOMNode *pNode, TKUINT uiAttr, const std::string &value) {
  IF_DOMNode *pAttr = nullptr;
  RCODE rc = TK_OK;
  if (pNode->getAttribute(pDb, uiAttr, &pAttr) == TK_OK) {
    rc = static_cast<F_DOMNode *>(pAttr)->removeModeFlags(pDb, 3);
    pAttr->Release();
  }
  if (rc == TK_OK) {
    rc = pNode->setAttributeValueUTF8(pDb, uiAttr, reinterpret_cast<const TKBYTE *>(value.c_str()),
                                      static_cast<TKUINT>(value.size()), 0);
  }
  return rc;
}

RCODE applyPlan(F_Db *pDb, const Plan &p) {
  TKUINT64 ui64Doc = 0;
  F_DOMNode *pRoot = nullptr;
  RCODE rc = TK_OK;
  switch (p.eOp) {
  case IxOp::None:
    return TK_OK;
  case IxOp::Define:
    return ixdef_test::writeIndexDef(pDb, p.desc);
  case IxOp::Change:
    if ((rc = defDocOf(pDb, p.name, &ui64Doc)) != TK_OK ||
        (rc = pDb->getNode(AMBX_DICT_COLLECTION, ui64Doc, &pRoot)) != TK_OK) {
      break;
    }
    if ((rc = rewrite(pDb, pRoot, kNameAttr, p.newName)) == TK_OK) {
      IF_DOMNode *pComp = pRoot;
      pComp->AddRef();
      for (TKUINT ui = keyDepth(p.desc); ui && rc == TK_OK; ui--) {
        IF_DOMNode *pChild = nullptr;
        rc = pComp->getFirstChild(pDb, &pChild);
        pComp->Release();
        pComp = pChild;
      }
      if (rc == TK_OK) {
        rc = rewrite(pDb, static_cast<F_DOMNode *>(pComp), kCompareRulesAttr, "caseinsensitive");
      }
      if (pComp) {
        pComp->Release();
      }
    }
    if (rc == TK_OK) {
      rc = pDb->documentDone(AMBX_DICT_COLLECTION, ui64Doc);
    }
    break;
  case IxOp::Delete:
    if ((rc = defDocOf(pDb, p.name, &ui64Doc)) == TK_OK &&
        (rc = pDb->getNode(AMBX_DICT_COLLECTION, ui64Doc, &pRoot)) == TK_OK) {
      rc = pRoot->deleteNode(pDb);
    }
    break;
  }
  if (pRoot) {
    pRoot->Release();
  }
  return rc;
}

// ---- Verification ----

std::string hex(RCODE rc) {
  char sz[16];
  snprintf(sz, sizeof(sz), "0x%X", static_cast<unsigned>(rc));
  return sz;
}

// The live indexes must be those of the model, and each must hold exactly
// the entries a fresh build of its definition gives.
std::string compare(F_Db *pDb, const Model &m, TKUINT uiUpTo) {
  // Every name a step up to uiUpTo gives is live exactly when the model
  // holds it.
  std::set<std::string> names;
  Model scratch;
  for (TKUINT ui = 0; ui <= uiUpTo; ui++) {
    const Plan p = planStep(scratch, ui);
    names.insert(p.name);
    names.insert(p.newName);
  }
  names.erase("");
  for (const std::string &name : names) {
    TKUINT uiNum = 0;
    const bool bLive = pDb->getIndexNumber(name.c_str(), &uiNum) == TK_OK;
    if (bLive != (m.count(name) != 0)) {
      return "index " + name + (bLive ? " is defined" : " is missing");
    }
  }
  for (const auto &e : m) {
    TKUINT uiNum = 0;
    RCODE rc = pDb->getIndexNumber(e.first.c_str(), &uiNum);
    ixdef_test::Entries have;
    ixdef_test::Entries want;
    if (rc != TK_OK || (rc = ixdef_test::indexEntries(pDb, uiNum, &have)) != TK_OK) {
      return "index " + e.first + ": " + hex(rc);
    }
    IxDesc fresh = e.second;
    fresh.name = "fresh";
    if ((rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0)) == TK_OK) {
      TKUINT uiFresh = 0;
      if ((rc = ixdef_test::writeIndexDef(pDb, fresh)) == TK_OK &&
          (rc = pDb->getIndexNumber("fresh", &uiFresh)) == TK_OK) {
        rc = ixdef_test::indexEntries(pDb, uiFresh, &want);
      }
      (void)pDb->transAbort();
    }
    if (rc != TK_OK) {
      return "fresh build of " + e.first + ": " + hex(rc);
    }
    if (have != want) {
      return "index " + e.first + ": " + std::to_string(have.size()) + " entries, a fresh build " +
             std::to_string(want.size()) + " (or the same count with other bytes)";
    }
  }
  return "";
}

std::string verifyIndexes(IF_DbSystem *pSys, const std::string &path,
                          const std::vector<Ack> &acks) {
  IF_Db *pIfDb = nullptr;
  RCODE rc = pSys->dbOpen(path.c_str(), nullptr, nullptr, nullptr, true, &pIfDb);
  if (rc != TK_OK) {
    return "reopen: " + hex(rc);
  }
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  const long lLast = lastAckedStep(acks, 0);
  long lNext = lLast + 1;
  while (stepAborts(static_cast<TKUINT>(lNext))) {
    lNext++;
  }
  const TKUINT uiUpTo = static_cast<TKUINT>(lNext + 7);
  std::string why = compare(pDb, modelAfter(lLast), uiUpTo);
  if (!why.empty()) {
    const std::string whyNext = compare(pDb, modelAfter(lNext), uiUpTo);
    why = whyNext.empty() ? ""
                          : "last acknowledged step " + std::to_string(lLast) + ": " + why +
                                "; after step " + std::to_string(lNext) + ": " + whyNext;
  }
  pIfDb->Release();
  return why;
}

// Run only as the child of the test below: works with checkpoint interval
// 0 until it is killed, and ends without a close.
TEST(IxDefKill9Child, DISABLED_DefineUntilKilled) {
  const char *pszPath = getenv("AMBX_TEST_IXDEF_DB");
  if (!pszPath || childAckFd() < 0) {
    return;
  }
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    std::_Exit(2);
  }
  pSys->setCheckpointInterval(0);
  AckLog log(childAckFd());
  IF_Db *pIfDb = nullptr;
  if (pSys->dbOpen(pszPath, nullptr, nullptr, nullptr, true, &pIfDb) != TK_OK) {
    std::_Exit(3);
  }
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  const KillNames n = killNames(pDb);
  log.record(kReadyVehicle, 0);
  Model model;
  for (TKUINT uiStep = 0;; uiStep++) {
    Model next = model;
    const Plan p = planStep(next, uiStep);
    RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0);
    if (rc == TK_OK && (rc = docWork(pDb, n, uiStep)) == TK_OK) {
      rc = applyPlan(pDb, p);
    }
    if (rc != TK_OK) {
      fprintf(stderr, "index definitions child, step %lu: 0x%X\n",
              static_cast<unsigned long>(uiStep), static_cast<unsigned>(rc));
      std::_Exit(5);
    }
    if (stepAborts(uiStep)) {
      (void)pDb->transAbort();
      continue;
    }
    if ((rc = pDb->transCommit()) != TK_OK) {
      std::_Exit(6);
    }
    model = std::move(next);
    log.record(0, uiStep);
  }
}

TEST(IxDefKill9, RecoveredIndexesEqualFreshBuilds) {
#if defined(CV_TEST_ASAN) || defined(CV_TEST_TSAN)
  // Every round costs several times as much under a sanitizer; the plain
  // build keeps the full count of kill moments.
  const unsigned long ulRounds = argValue("ixdef-kill9-rounds", 3);
#else
  const unsigned long ulRounds = argValue("ixdef-kill9-rounds", 5);
#endif
  const unsigned long ulSeed = argValue(
      "ixdef-kill9-seed",
      static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  printf("index definitions kill -9: %lu rounds, --ixdef-kill9-seed=%lu\n", ulRounds, ulSeed);
  std::mt19937 gen(static_cast<unsigned>(ulSeed));
  std::uniform_int_distribution<unsigned> delay(100, 1600);
  for (unsigned long ul = 0; ul < ulRounds && !::testing::Test::HasFailure(); ul++) {
    SCOPED_TRACE("round " + std::to_string(ul) + ", --ixdef-kill9-seed=" + std::to_string(ulSeed));
    IxDb db;
    ASSERT_EQ(TK_OK, db.create());
    ASSERT_NE(0u, db.element("rec", NO_DATA_TYPE));
    ASSERT_NE(0u, db.element("item", TEXT_DATA_TYPE));
    ASSERT_NE(0u, db.element("sub", TEXT_DATA_TYPE));
    ASSERT_NE(0u, db.attribute("a", TEXT_DATA_TYPE));
    db.close();
    const KilledChild child =
        runChildAndKill("IxDefKill9Child.*", {"AMBX_TEST_IXDEF_DB=" + db.path()}, delay(gen));
    ASSERT_TRUE(child.bReady) << "the child did not get ready, status " << child.iStatus;
    EXPECT_TRUE(child.bKilled) << "the child ended by itself, status " << child.iStatus;
    printf("round %lu: %zu commits acknowledged\n", ul, child.acks.size());
    EXPECT_EQ("", verifyIndexes(db.sys(), db.path(), child.acks))
        << child.acks.size() << " commits acknowledged";
  }
}

} // namespace
