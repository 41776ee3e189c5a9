// Dictionary lookups and copies: element numbers by name in name tables of
// 1,000 and 60,000 names, element entries by number (dense table and
// extended cache), and the deep copy of a version with 1,000 elements and
// 20 indexes.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ambrox/dom/dict.h"

namespace {

// Measures an F_Dict on its own, filled in memory with no database behind it. buildDict makes the
// populated version; each benchmark builds one before its timed loop, holds the reference and
// gives it back with Release at the end. wide and elementName serve both the builder and the
// lookup by name, so the two sides spell a name alike. A failure during set-up aborts the process,
// while one inside a timed loop marks the run with SkipWithError and breaks, so the final Release
// still runs.
std::vector<TKUINT16> wide(const std::string &s) {
  // Each char becomes one 16-bit unit, which is right for the ASCII names made here.
  std::vector<TKUINT16> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

std::string elementName(TKUINT ui) {
  // The prefix, six or more digits and the zero byte fit with room to spare: 42 gives
  // element_000042, 15 bytes.
  char sz[32];
  snprintf(sz, sizeof(sz), "element_%06u", static_cast<unsigned>(ui));
  return sz;
}

// A version as an open builds it, with uiElements elements (dense numbers
// from 1, named in the name table) and uiIndexes indexes of three
// components each.
F_Dict *buildDict(TKUINT uiElements, TKUINT uiIndexes) {
  F_Dict *pDict = f_new F_Dict;
  // The chain runs left to right, so the name table exists before tags go into it, and the element
  // table covers 1 to uiElements before the loop fills it.
  if (!pDict || pDict->allocNameTable() != TK_OK ||
      pDict->getNameTable()->addReservedDictTags() != TK_OK || pDict->setupPredefined(0) != TK_OK ||
      pDict->allocElementTable(1, uiElements) != TK_OK) {
    abort();
  }
  F_NameTable *pTable = pDict->getNameTable();
  for (TKUINT ui = 1; ui <= uiElements; ui++) {
    const std::vector<TKUINT16> name = wide(elementName(ui));
    if (pDict->setElementItem(ui, ITEM_STATE_ACTIVE | TEXT_DATA_TYPE) != TK_OK ||
        pTable->addTag(ELM_ELEMENT_TAG, name.data(), nullptr, ui, TEXT_DATA_TYPE, nullptr, false) !=
            TK_OK) {
      abort();
    }
  }
  // One sort once all the names are in, ahead of the first lookup.
  pTable->sortTags();
  for (TKUINT uiIx = 1; uiIx <= uiIndexes; uiIx++) {
    IXD *pIxd = nullptr;
    if (pDict->allocIxd(&pIxd) != TK_OK) {
      abort();
    }
    pIxd->indexNum = uiIx;
    pIxd->collectionNum = AMBX_DATA_COLLECTION;
    pIxd->lfile.uiLfNum = uiIx;
    pIxd->lfile.eLfType = AMB_LF_INDEX;
    ICD *pPrev = nullptr;
    for (TKUINT uiPos = 0; uiPos < 3; uiPos++) {
      ICD *pIcd = nullptr;
      if (pDict->allocIcd(pIxd, &pIcd) != TK_OK) {
        abort();
      }
      // The remainder keeps the number within 1 to uiElements, which must not be 0. With 1,000
      // elements, index 1 gets 38, 49 and 60.
      pIcd->dictNum = 1 + (uiIx * 37 + uiPos * 11) % uiElements;
      pIcd->icdFlags = ICD_ON_VALUE | TEXT_DATA_TYPE | (uiPos ? 0 : ICD_KEY_NEEDED);
      pIcd->position = uiPos;
      pIcd->keyComponent = uiPos + 1;
      pIcd->limit = 128;
      // The components form a chain, each the child of the one before, with the first hung on
      // icdTree.
      if (pPrev) {
        pIcd->parent = pPrev;
        pPrev->firstChild = pIcd;
      } else {
        pIxd->icdTree = pIcd;
      }
      fdictAddIcdToLists(pIxd, pIcd);
      pIxd->icdCount++;
      pIxd->keyIcdCount++;
      pPrev = pIcd;
    }
    if (pDict->setIndexItem(pIxd) != TK_OK) {
      abort();
    }
  }
  return pDict;
}

void BM_ElementByName(benchmark::State &state) {
  const TKUINT uiNames = static_cast<TKUINT>(state.range(0));
  F_Dict *pDict = buildDict(uiNames, 0);
  F_NameTable *pTable = pDict->getNameTable();
  std::vector<std::vector<TKUINT16>> names;
  for (TKUINT ui = 1; ui <= uiNames; ui++) {
    // 7919 shares no factor with 1,000 or 60,000, so every name comes up once, in scattered order:
    // with 1,000 names the first two are 920 and 839.
    names.push_back(wide(elementName(1 + (ui * 7919) % uiNames)));
  }
  size_t i = 0;
  for (auto _ : state) {
    TKUINT uiNum = 0;
    TKUINT uiType = 0;
    if (pTable->getFromTagTypeAndName(nullptr, ELM_ELEMENT_TAG, names[i].data(), nullptr, true,
                                      nullptr, &uiNum, &uiType) != TK_OK) {
      state.SkipWithError("name not found");
      break;
    }
    benchmark::DoNotOptimize(uiNum);
    if (++i == names.size()) {
      i = 0;
    }
  }
  pDict->Release();
}
BENCHMARK(BM_ElementByName)->Arg(1000)->Arg(60000);

void BM_ElementByNumberDense(benchmark::State &state) {
  F_Dict *pDict = buildDict(1000, 0);
  TKUINT uiNum = 1;
  F_AttrElmInfo info;
  for (auto _ : state) {
    if (pDict->getElement(nullptr, uiNum, &info) != TK_OK) {
      state.SkipWithError("element not found");
      break;
    }
    benchmark::DoNotOptimize(info.dataType);
    // Runs through 1 to 1000 and back to 1; the bound must match the count given to buildDict.
    uiNum = uiNum == 1000 ? 1 : uiNum + 1;
  }
  pDict->Release();
}
BENCHMARK(BM_ElementByNumberDense);

void BM_ElementByNumberExtendedHit(benchmark::State &state) {
  F_Dict *pDict = buildDict(10, 0);
  // 500 numbers above 0xFFFF with distinct remainders: every lookup hits.
  std::vector<TKUINT> nums;
  for (TKUINT ui = 0; ui < 500; ui++) {
    nums.push_back(0x20000 + ui);
  }
  for (TKUINT uiNum : nums) {
    if (pDict->setExtElementItem(uiNum, ITEM_STATE_ACTIVE | NUMBER_DATA_TYPE) != TK_OK) {
      abort();
    }
  }
  size_t i = 0;
  F_AttrElmInfo info;
  for (auto _ : state) {
    if (pDict->getElement(nullptr, nums[i], &info) != TK_OK) {
      state.SkipWithError("extended element not cached");
      break;
    }
    benchmark::DoNotOptimize(info.dataType);
    if (++i == nums.size()) {
      i = 0;
    }
  }
  pDict->Release();
}
BENCHMARK(BM_ElementByNumberExtendedHit);

void BM_CloneDict(benchmark::State &state) {
  F_Dict *pDict = buildDict(1000, 20);
  for (auto _ : state) {
    F_Dict *pCopy = f_new F_Dict;
    if (!pCopy || pCopy->cloneDict(pDict) != TK_OK) {
      state.SkipWithError("copy failed");
      break;
    }
    // The release is timed too, and keeps copies from piling up over the iterations.
    pCopy->Release();
  }
  pDict->Release();
}
BENCHMARK(BM_CloneDict)->Unit(benchmark::kMicrosecond);

} // namespace
