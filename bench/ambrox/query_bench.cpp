// Registry key lookups through queries: build the lookup, getFirst,
// Release, for paths of 1, 3 and 5 components in a registry-shaped tree of
// about 10,000 keys, with the first step on the root axis and on the child
// axis (which walks the whole document).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "scratch_db.h"

namespace {

// Measures how long a query takes to find one key by its path of names. Each benchmark call builds
// its own tree, derives a path that is known to exist in it, and then times making the query,
// fetching the first match and releasing both. The two entry points differ only in the axis of the
// first step; the later steps use the child axis in both. Names are compared without regard to
// case.
constexpr TKUINT kColl = AMBX_DATA_COLLECTION;
constexpr TKUINT kKey = 10;
constexpr TKUINT kName = 20;

std::vector<BenchItem> queryItems() {
  return {{false, kKey, TEXT_DATA_TYPE | ITEM_STATE_ACTIVE},
          {true, kName, TEXT_DATA_TYPE | ITEM_STATE_ACTIVE}};
}

// HKEY_LOCAL_MACHINE with 10 keys, 10 below each, 10 below those and 9
// below each of the 1,000: 10,110 keys. Key names are "k" and the path of
// child numbers ("k3", "k3_4", ...).
class RegistryDb : public ScratchDb {
public:
  RegistryDb() : ScratchDb("querybench", kColl, queryItems()) {
    if (!ok() || db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr) != TK_OK) {
      return;
    }
    IF_DOMNode *pDoc = nullptr;
    IF_DOMNode *pRoot = nullptr;
    m_bBuilt = db()->createDocument(kColl, &pDoc, nullptr) == TK_OK &&
               makeKey(pDoc, "HKEY_LOCAL_MACHINE", &pRoot) && fill(pRoot, "k", 0);
    if (pRoot) {
      pRoot->Release();
    }
    if (pDoc) {
      pDoc->Release();
    }
    m_bBuilt = m_bBuilt && db()->transCommit(nullptr) == TK_OK;
  }
  bool built() const { return m_bBuilt; }

private:
  // The key may already exist when setting its name fails, so callers release *ppKey whenever it
  // is not null, whatever the result.
  bool makeKey(IF_DOMNode *pParent, const std::string &name, IF_DOMNode **ppKey) {
    return pParent->createChildElement(db(), kKey, AMBX_FIRST_CHILD, ppKey, nullptr) == TK_OK &&
           (*ppKey)->setAttributeValueUTF8(db(), kName,
                                           reinterpret_cast<const TKBYTE *>(name.c_str()),
                                           static_cast<TKUINT>(name.size()), 0) == TK_OK;
  }
  // Recurses depth first, and the prefix grows with the depth: child 5 of level 0 is k5, and its
  // child 4 is k5_4. Level 4 ends the recursion, so names have at most four numbers.
  bool fill(IF_DOMNode *pParent, const std::string &prefix, int iLevel) {
    if (iLevel == 4) {
      return true;
    }
    // The lowest level has nine keys per parent, numbered 0 to 8, so a path must not use 9 there.
    const int iKids = iLevel == 3 ? 9 : 10;
    for (int i = 0; i < iKids; i++) {
      const std::string name = prefix + (iLevel ? "_" : "") + std::to_string(i);
      IF_DOMNode *pKey = nullptr;
      const bool bOk = makeKey(pParent, name, &pKey) && fill(pKey, name, iLevel + 1);
      if (pKey) {
        pKey->Release();
      }
      if (!bOk) {
        return false;
      }
    }
    return true;
  }
  bool m_bBuilt = false;
};

void lookup(benchmark::State &state, bool bRootFirst) {
  RegistryDb reg;
  if (!reg.built() || reg.db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
    state.SkipWithError("registry not built");
    return;
  }
  const int iComponents = static_cast<int>(state.range(0));
  std::vector<std::string> path = {"HKEY_LOCAL_MACHINE"};
  std::string name = "k5";
  // Five components give HKEY_LOCAL_MACHINE, k5, k5_5, k5_5_6 and k5_5_6_4. The added numbers stay
  // between 4 and 6, which exist at every level. More than five components would go below the
  // deepest keys.
  for (int i = 1; i < iComponents; i++) {
    path.push_back(name);
    name += "_" + std::to_string(4 + i % 3);
  }
  IF_DbSystem *pSys = nullptr;
  AmbAllocDbSystem(&pSys);
  for (auto _ : state) {
    IF_Query *pQuery = nullptr;
    pSys->createIFQuery(&pQuery);
    // Each path component becomes one step with a bracketed test on its name attribute, so a step
    // matches just the key of that name among the children.
    for (size_t i = 0; i < path.size(); i++) {
      pQuery->addXPathComponent(i == 0 && bRootFirst ? ROOT_AXIS : CHILD_AXIS, ELEMENT_NODE, kKey,
                                nullptr);
      pQuery->addOperator(AMBX_LBRACKET_OP, 0, nullptr);
      pQuery->addXPathComponent(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, kName, nullptr);
      pQuery->addOperator(AMBX_EQ_OP, COMPARE_CASE_INSENSITIVE, nullptr);
      pQuery->addUTF8Value(path[i].c_str(), 0);
      pQuery->addOperator(AMBX_RBRACKET_OP, 0, nullptr);
    }
    IF_DOMNode *pNode = nullptr;
    if (pQuery->getFirst(reg.db(), &pNode, 0) != TK_OK) {
      state.SkipWithError("key not found");
      pQuery->Release();
      // The break still reaches the code after the loop, which releases the system and aborts the
      // read transaction.
      break;
    }
    pNode->Release();
    pQuery->Release();
  }
  pSys->Release();
  (void)reg.db()->transAbort();
}

void BM_RegistryLookupRootStep(benchmark::State &state) {
  lookup(state, true);
}
void BM_RegistryLookupChildStep(benchmark::State &state) {
  lookup(state, false);
}

} // namespace

BENCHMARK(BM_RegistryLookupRootStep)->Arg(1)->Arg(3)->Arg(5)->Unit(benchmark::kMicrosecond);
// Reported in milliseconds, unlike the root step, because the walk over the document takes far
// longer.
BENCHMARK(BM_RegistryLookupChildStep)->Arg(1)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond);
