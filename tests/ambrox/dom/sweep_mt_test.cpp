// The dictionary sweep, run on a thread of its own with its own handle
// while the test's handle works beside it; and the maintenance thread that
// runs it when a definition leaves the active state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "support/def_db.h"

using def_test::DefDb;

namespace {

// defined() and state() test a definition type against kElm alone and take whatever else they get
// as an attribute, so callers should pass one of these two tags.
constexpr TKUINT kElm = ELM_ELEMENT_TAG;
constexpr TKUINT kAttr = ELM_ATTRIBUTE_TAG;

// The sweep's view of its thread: only the shutdown flag is read. Each
// poll may run an action first (another handle's work "during the scan").
class PollThread : public IF_Thread {
public:
  // Runs on the sweep's thread, inside getShutdownFlag() and before that poll is answered, so the
  // action has finished by the time the sweep goes on. It must use a handle that neither the sweep
  // nor the test's thread is using at that moment.
  std::function<void(TKUINT)> onPoll;
  TKUINT uiShutdownAt = 0; // poll number that reports a shutdown (0: never)
  // A plain counter is enough although the sweep's thread writes it: runSweep() joins that thread
  // before the test reads the number.
  TKUINT uiPolls = 0;

  // Refused because runSweep() brings the std::thread itself; this object is only the argument
  // through which the sweep asks whether to stop.
  RCODE startThread(F_THREAD_FUNC, const char *, TKUINT, TKUINT, void *, void *, TKUINT) override {
    return TK_ERR_UNSUPPORTED;
  }
  void stopThread() override {}
  F_THREAD_ID getThreadId() override { return 0; }
  // The count goes up before the action runs, so the action sees the number of the current poll,
  // starting at 1.
  bool getShutdownFlag() override {
    uiPolls++;
    if (onPoll) {
      onPoll(uiPolls);
    }
    // The comparison is >= so that the shutdown stays reported after the chosen poll: with
    // uiShutdownAt 4, polls 1 to 3 answer false and poll 4 and later ones answer true. A value of
    // 0 answers false throughout.
    return uiShutdownAt && uiPolls >= uiShutdownAt;
  }
  RCODE getExitCode() override { return TK_OK; }
  void *getParm1() override { return nullptr; }
  void setParm1(void *) override {}
  void *getParm2() override { return nullptr; }
  void setParm2(void *) override {}
  void setShutdownFlag() override {}
  bool isThreadRunning() override { return true; }
  RCODE setThreadStatusStr(const char *) override { return TK_OK; }
  RCODE setThreadStatus(const char *, ...) override { return TK_OK; }
  RCODE setThreadStatus(eThreadStatus) override { return TK_OK; }
  void setThreadAppId(TKUINT) override {}
  TKUINT getThreadAppId() override { return 0; }
  TKUINT getThreadGroup() override { return 0; }
  void cleanupThread() override {}
  void sleep(TKUINT) override {}
  void waitToComplete() override {}
};

class SweepTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.create());
    // The sweep gets a handle of its own because it runs on another thread, while db() stays with
    // the test's thread.
    m_pSweepDb = m_db.newHandle();
    ASSERT_NE(nullptr, m_pSweepDb);
  }
  F_Db *db() { return m_db.db(); }

  // A state change whose transaction asks for no sweep (the test runs it).
  void setState(TKUINT uiType, TKUINT uiNum, const char *pszWord) {
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    // Has to come before changeItemState(): noting the running transaction as the handle's sweep
    // transaction is what keeps the change from asking for a sweep. Otherwise the maintenance
    // thread could finish the work before runSweep() starts.
    db()->m_ui64SweepTransId = db()->getTransID();
    ASSERT_EQ(TK_OK, db()->changeItemState(uiType, uiNum, pszWord));
    ASSERT_EQ(TK_OK, db()->transCommit());
  }
  TKUINT define(bool bElement, const char *pszName, TKUINT uiType) {
    TKUINT uiNum = 0;
    // EXPECT instead of ASSERT, since gtest's fatal assertions need a function returning void;
    // after a failure the caller goes on with whatever number is in uiNum, 0 if none was given.
    EXPECT_EQ(TK_OK, bElement
                         ? db()->createElementDef(nullptr, pszName, uiType, &uiNum, nullptr)
                         : db()->createAttributeDef(nullptr, pszName, uiType, &uiNum, nullptr));
    return uiNum;
  }
  // A document: root uiRoot with children, each child given attributes.
  TKUINT64 document(TKUINT uiCollection, TKUINT uiRoot, const std::vector<TKUINT> &children,
                    const std::vector<TKUINT> &attrs) {
    IF_DOMNode *pRoot = nullptr;
    TKUINT64 ui64Id = 0;
    EXPECT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    EXPECT_EQ(TK_OK, db()->createRootElement(uiCollection, uiRoot, &pRoot, &ui64Id));
    // Attributes go on the root and on its direct children, not on the grandchildren made below.
    // With three children each attribute is therefore used four times in the document.
    for (TKUINT uiAttr : attrs) {
      EXPECT_EQ(TK_OK, pRoot->setAttributeValueUTF8(db(), uiAttr,
                                                    reinterpret_cast<const TKBYTE *>("v"), 1, 0));
    }
    for (TKUINT uiChild : children) {
      IF_DOMNode *pChild = nullptr;
      EXPECT_EQ(TK_OK,
                pRoot->createNode(db(), ELEMENT_NODE, uiChild, AMBX_LAST_CHILD, &pChild, nullptr));
      for (TKUINT uiAttr : attrs) {
        EXPECT_EQ(TK_OK, pChild->setAttributeValueUTF8(
                             db(), uiAttr, reinterpret_cast<const TKBYTE *>("w"), 1, 0));
      }
      // A subtree below each child.
      IF_DOMNode *pGrand = nullptr;
      // The grandchild carries the root's element number, so deleting a child also lowers the
      // count of another definition; that is how the tests see that a whole subtree went.
      EXPECT_EQ(TK_OK,
                pChild->createNode(db(), ELEMENT_NODE, uiRoot, AMBX_LAST_CHILD, &pGrand, nullptr));
      pGrand->Release();
      pChild->Release();
    }
    pRoot->Release();
    EXPECT_EQ(TK_OK, db()->transCommit());
    return ui64Id;
  }
  // The sweep on a thread of its own.
  RCODE runSweep(PollThread *pThread) {
    RCODE rc = TK_ERR_FAILURE;
    // The lambda refers to rc and pThread on this stack frame, so the join below must come before
    // the return. It also makes what the sweep's thread wrote visible to the caller.
    std::thread t([&] { rc = m_pSweepDb->sweep(pThread); });
    t.join();
    return rc;
  }
  // Element (attribute) nodes of a number in a collection, counted through
  // the whole collection.
  TKUINT uses(TKUINT uiCollection, bool bElement, TKUINT uiNum) {
    TKUINT uiCount = 0;
    EXPECT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
    F_DOMNode *pNode = nullptr;
    TKUINT64 ui64Id = 1;
    // The walk begins with the first node at or after id 1. From the second round on the search
    // excludes the id just found; if it stayed inclusive, the same node would come back without
    // end.
    TKUINT uiFlags = NODE_SEARCH_INCL;
    while (db()->getNode(uiCollection, ui64Id, uiFlags, &pNode) == TK_OK) {
      TKUINT uiNameId = 0;
      EXPECT_EQ(TK_OK, pNode->getNodeId(db(), &ui64Id));
      if (pNode->getNodeType() == ELEMENT_NODE) {
        EXPECT_EQ(TK_OK, pNode->getNameId(db(), &uiNameId));
        if (bElement && uiNameId == uiNum) {
          uiCount++;
        }
        IF_DOMNode *pAttr = nullptr;
        // An attribute is counted through the element that has it, so an element adds at most one
        // here; the attribute's handle is a separate reference and is released at once.
        if (!bElement && pNode->getAttribute(db(), uiNum, &pAttr) == TK_OK) {
          uiCount++;
          pAttr->Release();
        }
      }
      uiFlags = NODE_SEARCH_EXCL;
    }
    if (pNode) {
      pNode->Release();
    }
    // Nothing was changed, so the read transaction is simply aborted to end it.
    EXPECT_EQ(TK_OK, db()->transAbort());
    return uiCount;
  }
  bool defined(TKUINT uiType, TKUINT uiNum) {
    return (uiType == kElm ? def_test::elementFacts(db(), uiNum)
                           : def_test::attributeFacts(db(), uiNum))
               .rc == TK_OK;
  }
  TKUINT state(TKUINT uiType, TKUINT uiNum) {
    return (uiType == kElm ? def_test::elementFacts(db(), uiNum)
                           : def_test::attributeFacts(db(), uiNum))
        .uiState;
  }

  DefDb m_db;
  F_Db *m_pSweepDb = nullptr;
};

TEST_F(SweepTest, NothingListed) {
  define(true, "plain", TEXT_DATA_TYPE);
  // Even with nothing to do the sweep opens one transaction, to look at the dictionary, and closes
  // it again. The poll count of 0 shows that no collection scan was started.
  const TKUINT uiTransBefore = m_pSweepDb->m_uiTransCount;
  PollThread thread;
  EXPECT_EQ(TK_OK, runSweep(&thread));
  EXPECT_EQ(uiTransBefore + 1, m_pSweepDb->m_uiTransCount);
  EXPECT_EQ(AMBX_NO_TRANS, m_pSweepDb->getTransType());
  EXPECT_EQ(0u, thread.uiPolls);
}

TEST_F(SweepTest, CheckingUsedAndUnused) {
  const TKUINT uiRoot = define(true, "root", NO_DATA_TYPE);
  const TKUINT uiUsed = define(true, "used", NO_DATA_TYPE);
  const TKUINT uiUnused = define(true, "unused", NO_DATA_TYPE);
  const TKUINT uiAttrUsed = define(false, "aused", TEXT_DATA_TYPE);
  const TKUINT uiAttrUnused = define(false, "aunused", TEXT_DATA_TYPE);
  // Puts "used" and "aused" into a document, while "unused" and "aunused" are defined but appear
  // nowhere. That difference alone decides what the sweep does with the four definitions in the
  // checking state.
  document(AMBX_DATA_COLLECTION, uiRoot, {uiUsed}, {uiAttrUsed});
  for (TKUINT uiNum : {uiUsed, uiUnused}) {
    setState(kElm, uiNum, "checking");
  }
  for (TKUINT uiNum : {uiAttrUsed, uiAttrUnused}) {
    setState(kAttr, uiNum, "checking");
  }
  PollThread thread;
  ASSERT_EQ(TK_OK, runSweep(&thread));
  EXPECT_EQ(ITEM_STATE_ACTIVE, state(kElm, uiUsed));
  EXPECT_EQ(ITEM_STATE_ACTIVE, state(kAttr, uiAttrUsed));
  EXPECT_FALSE(defined(kElm, uiUnused));
  EXPECT_FALSE(defined(kAttr, uiAttrUnused));
  // Checking must not delete data: the single "used" child is still there after its definition
  // went back to active.
  EXPECT_EQ(1u, uses(AMBX_DATA_COLLECTION, true, uiUsed));
  TKUINT uiFound = 0;
  EXPECT_EQ(TK_ERR_NOT_FOUND, db()->getElementNameId(nullptr, "unused", &uiFound));
  ASSERT_EQ(TK_OK, m_db.reopen());
  EXPECT_EQ(TK_ERR_NOT_FOUND, db()->getElementNameId(nullptr, "unused", &uiFound));
  EXPECT_EQ(TK_OK, db()->getElementNameId(nullptr, "used", &uiFound));
}

TEST_F(SweepTest, PurgeElementsAndAttributesEverywhere) {
  const TKUINT uiRoot = define(true, "root", NO_DATA_TYPE);
  const TKUINT uiGone = define(true, "gone", NO_DATA_TYPE);
  const TKUINT uiAttrGone = define(false, "agone", TEXT_DATA_TYPE);
  const TKUINT uiAttrKept = define(false, "akept", TEXT_DATA_TYPE);
  TKUINT uiColl = 0;
  ASSERT_EQ(TK_OK, db()->createCollectionDef("other", &uiColl, 0));
  // The same document goes into the predefined data collection and into a new one, to show that a
  // purge is carried through both collections.
  for (TKUINT uiCollection : {static_cast<TKUINT>(AMBX_DATA_COLLECTION), uiColl}) {
    document(uiCollection, uiRoot, {uiGone, uiRoot, uiGone}, {uiAttrGone, uiAttrKept});
  }
  // Four uses per collection: the root and its three children. After the purge two remain for the
  // kept attribute, on the root and on the one child that is not "gone".
  ASSERT_EQ(4u, uses(AMBX_DATA_COLLECTION, false, uiAttrGone));
  setState(kElm, uiGone, "purge");
  setState(kAttr, uiAttrGone, "purge");
  PollThread thread;
  ASSERT_EQ(TK_OK, runSweep(&thread));
  for (TKUINT uiCollection : {static_cast<TKUINT>(AMBX_DATA_COLLECTION), uiColl}) {
    SCOPED_TRACE(uiCollection);
    EXPECT_EQ(0u, uses(uiCollection, true, uiGone));
    EXPECT_EQ(0u, uses(uiCollection, false, uiAttrGone));
    // The root, the kept child and its own subtree stay; the subtrees
    // under purged children went with them.
    EXPECT_EQ(3u, uses(uiCollection, true, uiRoot));
    EXPECT_EQ(2u, uses(uiCollection, false, uiAttrKept));
  }
  EXPECT_FALSE(defined(kElm, uiGone));
  EXPECT_FALSE(defined(kAttr, uiAttrGone));
  EXPECT_TRUE(defined(kAttr, uiAttrKept));
}

TEST_F(SweepTest, ChangesDuringTheScan) {
  const TKUINT uiRoot = define(true, "root", NO_DATA_TYPE);
  const TKUINT uiBack = define(true, "back", NO_DATA_TYPE);
  const TKUINT uiPurged = define(true, "purged", NO_DATA_TYPE);
  TKUINT uiColl = 0;
  ASSERT_EQ(TK_OK, db()->createCollectionDef("dropped", &uiColl, 0));
  document(AMBX_DATA_COLLECTION, uiRoot, {uiPurged}, {});
  document(uiColl, uiRoot, {uiPurged}, {});
  setState(kElm, uiBack, "checking");
  setState(kElm, uiPurged, "purge");
  // A third handle, because the action below runs on the sweep's thread, where m_pSweepDb is busy
  // and db() belongs to the test's thread.
  F_Db *pOther = m_db.newHandle();
  ASSERT_NE(nullptr, pOther);

  // Another handle puts "back" to active and deletes the collection while
  // the sweep scans; the sweep leaves "back" alone, skips the collection
  // and still purges.
  PollThread thread;
  thread.onPoll = [&](TKUINT uiPoll) {
    // The action must run once only, and on the second poll, when the sweep has already begun
    // scanning. A failing ASSERT in it leaves the lambda, not the test, so the sweep would still
    // go on.
    if (uiPoll != 2) {
      return;
    }
    EXPECT_EQ(TK_OK, pOther->changeItemState(kElm, uiBack, "active"));
    ASSERT_EQ(TK_OK, pOther->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    IF_DOMNode *pDef = nullptr;
    // A collection is dropped by deleting the node of its definition in the dictionary, inside an
    // update transaction of the other handle.
    ASSERT_EQ(TK_OK, pOther->getDictionaryDef(ELM_COLLECTION_TAG, uiColl, &pDef));
    EXPECT_EQ(TK_OK, pDef->deleteNode(pOther));
    pDef->Release();
    EXPECT_EQ(TK_OK, pOther->transCommit());
  };
  ASSERT_EQ(TK_OK, runSweep(&thread));
  EXPECT_EQ(ITEM_STATE_ACTIVE, state(kElm, uiBack));
  EXPECT_TRUE(defined(kElm, uiBack));
  EXPECT_FALSE(defined(kElm, uiPurged));
  EXPECT_EQ(0u, uses(AMBX_DATA_COLLECTION, true, uiPurged));
  TKUINT uiFound = 0;
  EXPECT_EQ(TK_ERR_NOT_FOUND, db()->getCollectionNumber("dropped", &uiFound));
}

TEST_F(SweepTest, ShutdownThenAFreshSweep) {
  const TKUINT uiRoot = define(true, "root", NO_DATA_TYPE);
  const TKUINT uiPurged = define(true, "purged", NO_DATA_TYPE);
  // Each document holds two "root" elements, the root and the grandchild under the purged child,
  // so there are six before the purge and three after it.
  for (int i = 0; i < 3; i++) {
    document(AMBX_DATA_COLLECTION, uiRoot, {uiPurged}, {});
  }
  setState(kElm, uiPurged, "purge");
  PollThread stopping;
  stopping.uiShutdownAt = 4; // before a node of the first collection
  // Being told to stop is no error: the sweep returns TK_OK, leaves no transaction open and keeps
  // the definition in purge, so that a later sweep can do the work from there.
  ASSERT_EQ(TK_OK, runSweep(&stopping));
  EXPECT_EQ(AMBX_NO_TRANS, m_pSweepDb->getTransType());
  // Nothing finalized: the definition is still there, in purge.
  EXPECT_TRUE(defined(kElm, uiPurged));
  EXPECT_EQ(ITEM_STATE_PURGE, state(kElm, uiPurged));
  PollThread fresh;
  ASSERT_EQ(TK_OK, runSweep(&fresh));
  EXPECT_FALSE(defined(kElm, uiPurged));
  EXPECT_EQ(0u, uses(AMBX_DATA_COLLECTION, true, uiPurged));
  // Each document keeps its root; the purged child took its subtree.
  EXPECT_EQ(3u, uses(AMBX_DATA_COLLECTION, true, uiRoot));
}

// The maintenance thread of the database runs the sweep a state change
// asks for, and the request goes.
TEST_F(SweepTest, MaintenanceThreadRunsTheRequestedSweep) {
  const TKUINT uiGone = define(true, "gone", NO_DATA_TYPE);
  // Called directly and not through setState(), so this change does ask for a sweep, and the test
  // never runs one itself.
  ASSERT_EQ(TK_OK, db()->changeItemState(kElm, uiGone, "purge"));
  bool bDone = false;
  // Up to 500 waits of 20 ms, about ten seconds, before the test gives up; it ends as soon as the
  // work is seen to be done.
  for (int i = 0; i < 500 && !bDone; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (defined(kElm, uiGone)) {
      continue;
    }
    IF_DOMNode *pDoc = nullptr;
    // The definition going is not enough: the request is a document in the maintenance collection,
    // so the wait ends only when that collection has no document left.
    bDone = db()->getFirstDocument(AMBX_MAINT_COLLECTION, &pDoc) == DB_ERR_DOM_NOT_FOUND;
    if (pDoc) {
      pDoc->Release();
    }
  }
  EXPECT_TRUE(bDone);
  EXPECT_FALSE(defined(kElm, uiGone));
}

} // namespace
