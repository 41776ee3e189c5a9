// DOM navigation and tree edits: a depth-first walk over a 10,000-node
// document with getFirstChild, getNextSibling and getParentNode; a child
// element found by name under an element with 1,000 unique child elements;
// 1,000 children made with createNode and committed.
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "scratch_db.h"

namespace {

// Times DOM calls on scratch databases whose dictionary comes from treeItems. Each benchmark makes
// its own TreeBenchDb, checks ok() and builds its nodes before the timed loop. The walk and the
// lookup by name commit what they built and then read inside one read transaction, while the
// creation benchmark begins and commits an update transaction per iteration. Node pointers hold
// references: a call that is handed a pointer already in use replaces the node in it, and the last
// one is released at the end.
constexpr TKUINT kColl = AMBX_DATA_COLLECTION;
constexpr TKUINT kNames = 1000;        // elements 1..1000, text
constexpr TKUINT kUnique = kNames + 1; // unique child elements

std::vector<BenchItem> treeItems() {
  std::vector<BenchItem> items;
  for (TKUINT uiNum = 1; uiNum <= kNames; uiNum++) {
    items.push_back({false, uiNum, TEXT_DATA_TYPE | ITEM_STATE_ACTIVE});
  }
  // This element's number must lie outside 1 to kNames, the names its children take.
  items.push_back({false, kUnique, NO_DATA_TYPE | ITEM_STATE_ACTIVE | ITEM_FLAG_UNIQUE_CHILDREN});
  return items;
}

class TreeBenchDb : public ScratchDb {
public:
  // The items come from a free function because the base class is constructed before any member of
  // this class could exist.
  TreeBenchDb() : ScratchDb("treebench", kColl, treeItems()) {}
};

TKUINT64 idOfNode(F_Db *pDb, IF_DOMNode *pNode) {
  TKUINT64 ui64Id = 0;
  (void)pNode->getNodeId(pDb, &ui64Id);
  return ui64Id;
}

// A document of uiNodes elements, each with up to 9 children, built level
// by level and committed.
bool buildTree(F_Db *pDb, TKUINT uiNodes, TKUINT64 *pui64Root) {
  if (pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr) != TK_OK) {
    return false;
  }
  IF_DOMNode *pRoot = nullptr;
  bool bOk = pDb->createRootElement(kColl, 1, &pRoot, pui64Root) == TK_OK;
  std::vector<IF_DOMNode *> level{pRoot};
  TKUINT uiMade = 1;
  while (bOk && uiMade < uiNodes) {
    std::vector<IF_DOMNode *> next;
    for (IF_DOMNode *pParent : level) {
      // Once uiNodes is reached the remaining parents of the level get no children, but the loop
      // still visits them to release them.
      for (int i = 0; i < 9 && bOk && uiMade < uiNodes; i++, uiMade++) {
        IF_DOMNode *pChild = nullptr;
        bOk = pParent->createNode(pDb, ELEMENT_NODE, 2 + i, AMBX_LAST_CHILD, &pChild, nullptr) ==
              TK_OK;
        // A null child from a failed call is pushed as well; bOk then ends the outer loop, so it
        // meets only the null check below.
        next.push_back(pChild);
      }
      pParent->Release();
    }
    level = next;
  }
  for (IF_DOMNode *p : level) {
    if (p) {
      p->Release();
    }
  }
  // The commit stands first, so it is tried even after a failed build; the result is true only if
  // both succeeded.
  return pDb->transCommit(nullptr) == TK_OK && bOk;
}

void BM_DepthFirstWalk10000(benchmark::State &state) {
  TreeBenchDb bench;
  F_Db *pDb = bench.db();
  TKUINT64 ui64Root = 0;
  if (!bench.ok() || !buildTree(pDb, 10000, &ui64Root) ||
      pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
    state.SkipWithError("setup failed");
    return;
  }
  IF_DOMNode *pNode = nullptr;
  TKUINT uiVisited = 0;
  for (auto _ : state) {
    uiVisited = 0;
    pDb->getNode(kColl, ui64Root, &pNode);
    for (;;) {
      uiVisited++;
      // On success pNode is now the child. On failure the walk relies on pNode still being the old
      // node, from which it goes on.
      if (pNode->getFirstChild(pDb, &pNode) == TK_OK) {
        continue;
      }
      // Up until a node with a next sibling, or back at the root.
      bool bDone = false;
      // A last sibling climbs to its parent and tries the parent's next sibling, and so on
      // upwards. Nodes passed on the climb are not counted again, as the count rises only at the
      // top of the outer loop.
      while (pNode->getNextSibling(pDb, &pNode) != TK_OK) {
        if (pNode->getParentNode(pDb, &pNode) != TK_OK || idOfNode(pDb, pNode) == ui64Root) {
          bDone = true;
          break;
        }
      }
      if (bDone) {
        break;
      }
    }
  }
  // The count restarts with each iteration, so this checks the last walk.
  if (uiVisited != 10000) {
    state.SkipWithError("walk visited a different number of nodes");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
  pNode->Release();
  (void)pDb->transAbort();
}

void BM_ChildElementByNameOf1000(benchmark::State &state) {
  TreeBenchDb bench;
  F_Db *pDb = bench.db();
  IF_DOMNode *pRoot = nullptr;
  // The root is made before transBegin, outside any transaction begun here, and pRoot stays in use
  // across the later commit.
  bool bOk = bench.ok() && pDb->createRootElement(kColl, kUnique, &pRoot, nullptr) == TK_OK &&
             pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr) == TK_OK;
  for (TKUINT uiName = 1; bOk && uiName <= kNames; uiName++) {
    bOk = pRoot->createChildElement(pDb, uiName, AMBX_LAST_CHILD, nullptr, nullptr) == TK_OK;
  }
  if (!bOk || pDb->transCommit(nullptr) != TK_OK ||
      pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
    state.SkipWithError("setup failed");
    return;
  }
  std::mt19937 rng(7);
  IF_DOMNode *pChild = nullptr;
  for (auto _ : state) {
    // The range is 1 to kNames, all of which exist, so a failed lookup is an error and not a miss.
    // A draw of 2999 gives 1000.
    const TKUINT uiName = 1 + rng() % kNames;
    if (pRoot->getChildElement(pDb, uiName, &pChild, 0) != TK_OK) {
      state.SkipWithError("getChildElement failed");
      break;
    }
  }
  if (pChild) {
    pChild->Release();
  }
  pRoot->Release();
  (void)pDb->transAbort();
}

void BM_CreateNode1000AndCommit(benchmark::State &state) {
  TreeBenchDb bench;
  F_Db *pDb = bench.db();
  IF_DOMNode *pRoot = nullptr;
  if (!bench.ok() || pDb->createRootElement(kColl, 1, &pRoot, nullptr) != TK_OK) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    bool bOk = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr) == TK_OK;
    for (int i = 0; i < 1000 && bOk; i++) {
      // No child pointer is asked for, so there are no references to release. The children stay
      // under the same root: the third iteration starts with 2,000.
      bOk = pRoot->createNode(pDb, ELEMENT_NODE, 2, AMBX_LAST_CHILD, nullptr, nullptr) == TK_OK;
    }
    if (!bOk || pDb->transCommit(nullptr) != TK_OK) {
      state.SkipWithError("createNode failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
  // A transaction is still open here only if the loop broke off before a commit went through.
  if (pDb->getTransType() != AMBX_NO_TRANS) {
    (void)pDb->transAbort();
  }
  pRoot->Release();
}

} // namespace

BENCHMARK(BM_DepthFirstWalk10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChildElementByNameOf1000);
BENCHMARK(BM_CreateNode1000AndCommit)->Unit(benchmark::kMillisecond);
