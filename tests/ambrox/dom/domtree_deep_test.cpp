// Deleting a very deep subtree with one deleteNode on a thread with a small
// stack: the deletion keeps no stack of its own, so its memory does not
// grow with the depth. --domtree-depth=N (DOMTREE_DEPTH) sets the depth
// (default 20000; long runs use 100000 or more).
#include <pthread.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "support/tree_support.h"

using namespace tree_test;

namespace {

TKUINT depth() {
  const std::string prefix = "--domtree-depth=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return static_cast<TKUINT>(strtoul(arg.c_str() + prefix.size(), nullptr, 0));
    }
  }
  const char *psz = getenv("DOMTREE_DEPTH");
  return psz ? static_cast<TKUINT>(strtoul(psz, nullptr, 0)) : 20000;
}

struct DeleteJob {
  F_Db *pDb;
  TKUINT64 ui64Id;
  RCODE rc;
};

void *deleteOnSmallStack(void *pvJob) {
  DeleteJob *pJob = static_cast<DeleteJob *>(pvJob);
  F_DOMNode *pNode = nodeOf(pJob->pDb, pJob->ui64Id);
  pJob->rc = pNode ? pNode->deleteNode(pJob->pDb) : DB_ERR_DOM_NOT_FOUND;
  if (pNode) {
    pNode->Release();
  }
  return nullptr;
}

TEST(DomTreeDeep, DeepChainIsDeletedInBoundedStack) {
  const TKUINT uiDepth = depth();
  TreeDb db;
  ASSERT_EQ(TK_OK, db.create());
  F_Db *pDb = db.db();
  // A chain of elements, each the only child of the one above, with a data
  // node at the bottom; committed in slices so that no transaction holds
  // the whole chain dirty.
  IF_DOMNode *pRoot = nullptr;
  TKUINT64 ui64RootId = 0;
  ASSERT_EQ(TK_OK, pDb->createRootElement(COLL, 1, &pRoot, &ui64RootId));
  IF_DOMNode *pKeep = nullptr;
  ASSERT_EQ(TK_OK, pRoot->createChildElement(pDb, 3, AMBX_LAST_CHILD, &pKeep, nullptr));
  IF_DOMNode *pCur = nullptr;
  ASSERT_EQ(TK_OK, pRoot->createChildElement(pDb, 2, AMBX_LAST_CHILD, &pCur, nullptr));
  const TKUINT64 ui64TopId = idOf(pDb, pCur);
  TKUINT uiMade = 1;
  while (uiMade < uiDepth) {
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    for (TKUINT ui = 0; ui < 2000 && uiMade < uiDepth; ui++, uiMade++) {
      ASSERT_EQ(TK_OK, pCur->createChildElement(pDb, 2, AMBX_LAST_CHILD, &pCur, nullptr));
    }
    if (uiMade == uiDepth) {
      IF_DOMNode *pData = nullptr;
      ASSERT_EQ(TK_OK, pCur->createNode(pDb, DATA_NODE, 0, AMBX_LAST_CHILD, &pData, nullptr));
      pData->Release();
    }
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  }
  const TKUINT64 ui64BottomId = idOf(pDb, pCur);
  pCur->Release();

  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 256 * 1024));
  DeleteJob job{pDb, ui64TopId, TK_ERR_FAILURE};
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, &attr, deleteOnSmallStack, &job));
  ASSERT_EQ(0, pthread_join(thread, nullptr));
  pthread_attr_destroy(&attr);
  EXPECT_EQ(TK_OK, job.rc);

  // The chain is gone, its neighbour and its root stay.
  for (TKUINT64 ui64Id : {ui64TopId, ui64TopId + 1, ui64BottomId, ui64BottomId + 1}) {
    F_DOMNode *pGone = nodeOf(pDb, ui64Id);
    EXPECT_EQ(nullptr, pGone) << ui64Id;
    if (pGone) {
      pGone->Release();
    }
  }
  IF_DOMNode *pLast = nullptr;
  ASSERT_EQ(TK_OK, pRoot->getLastChild(pDb, &pLast));
  EXPECT_EQ(idOf(pDb, pKeep), idOf(pDb, pLast));
  pLast->Release();
  pKeep->Release();
  pRoot->Release();
}

} // namespace
