// Fuzzes the reading and ordering of index keys: pairs of keys of test
// indexes go to ixKeyCompare (both ways, every tail flag), single keys to
// inputKey. Byte 0 picks the index (low 2 bits) and whether the search
// vector and old-value list are given (bit 2); byte 1 is the length of the
// first key; the rest is the two keys, each read from an exact-size heap
// copy. Nothing may read past a key; results are -1, 0 or 1; a key of an
// alphabetic language that reads is written again, and what the writer
// writes must read.
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ambrox/query/datavector.h"
#include "ambrox/query/ixkey.h"
#include "support/dict_support.h"

namespace {

F_Dict *g_pDict = nullptr;
IXD *g_pIndexes[4] = {};
F_DataVector *g_pVector = nullptr;
F_OldNodeList *g_pOld = nullptr;

IXD *makeIndex(TKUINT uiNum, TKUINT uiLanguage, const std::vector<dict_test::IcdDef> &defs,
               const std::vector<TKUINT> &limits) {
  IXD *pIxd = dict_test::makeIndex(g_pDict, uiNum, AMBX_DATA_COLLECTION, defs);
  if (!pIxd) {
    abort();
  }
  pIxd->language = uiLanguage;
  size_t uiPos = 0;
  for (ICD *pIcd = pIxd->icdTree; pIcd; pIcd = F_Dict::nextIcdInTree(pIcd), uiPos++) {
    if (uiPos < limits.size() && limits[uiPos]) {
      pIcd->limit = limits[uiPos];
    }
    pIcd->compareRules = uiPos % 2 ? COMPARE_CASE_INSENSITIVE : 0;
  }
  return pIxd;
}

bool setUp() {
  if (umboStartup() != TK_OK || (g_pDict = dict_test::newOpenedDict()) == nullptr) {
    abort();
  }
  const TKUINT kText = ICD_ON_VALUE | TEXT_DATA_TYPE;
  const TKUINT kBin = ICD_ON_VALUE | BINARY_DATA_TYPE;
  // The worked example's shape: presence, number, binary.
  g_pIndexes[0] = makeIndex(1, 0,
                            {{-1, 300, ICD_ON_PRESENCE, 1, 0},
                             {-1, 301, ICD_ON_VALUE | NUMBER_DATA_TYPE, 2, 0},
                             {-1, 302, kBin, 3, 0}},
                            {});
  // Cut-short text and binary components, descending and missing-high,
  // with data and context components.
  g_pIndexes[1] = makeIndex(2, 0,
                            {{-1, ELM_ROOT_TAG, ICD_ON_PRESENCE, 1, 0},
                             {0, 10, kText | ICD_ATTRIBUTE, 2, 0},
                             {0, 11, kBin | ICD_SORT_DESCENDING, 3, 0},
                             {0, 12, kText | ICD_SORT_MISSING_HIGH | ICD_ON_SUBSTRING, 4, 0},
                             {0, 13, TEXT_DATA_TYPE, 0, 1},
                             {0, 14, TEXT_DATA_TYPE, 0, 0}},
                            {0, 3, 3, 2});
  // An Asian language.
  g_pIndexes[2] = makeIndex(3, 34, {{-1, 20, kText, 1, 0}, {-1, 21, kText, 2, 0}}, {4, 0});
  // Only data: keys are id tails.
  g_pIndexes[3] =
      makeIndex(4, 5, {{-1, 30, kText | ICD_ON_METAPHONE, 1, 0}, {-1, 31, kBin, 0, 1}}, {});
  if ((g_pVector = f_new F_DataVector) == nullptr || (g_pOld = f_new F_OldNodeList) == nullptr) {
    abort();
  }
  const TKUINT16 uzText[] = {'a', 'b', 'c', 'x', 0};
  if (g_pVector->setUnicode(1, uzText) != TK_OK || g_pVector->setBinary(2, "\x01\x02\x03\x04", 4) ||
      g_pVector->setUnicode(3, uzText) != TK_OK || g_pVector->setID(1, 0) != TK_OK ||
      g_pOld->saveValue(ATTRIBUTE_NODE, AMBX_DATA_COLLECTION, 1, 10, uzText, sizeof(uzText)) ||
      g_pOld->saveValue(ELEMENT_NODE, AMBX_DATA_COLLECTION, 2, 11, "\x01\x02\x03\x05", 4) ||
      g_pOld->saveValue(ELEMENT_NODE, AMBX_DATA_COLLECTION, 3, 12, uzText, 3)) {
    abort();
  }
  return true;
}

void readBack(IXD *pIxd, const TKBYTE *pucKey, TKUINT uiLen) {
  F_DataVector in;
  // The Asian decoder does not give back every character its builder
  // takes (some of U+0080-U+01FF), so a rewritten Asian key need not read.
  if (in.inputKey(pIxd, pucKey, uiLen) != TK_OK || pIxd->language >= 34) {
    return;
  }
  // What a key reads to is written again; the writer's keys always read.
  std::vector<TKBYTE> key(MAX_KEY_BUF_SIZE);
  TKUINT uiOut = 0;
  if (in.outputKey(pIxd, SEARCH_MATCH_IDS | SEARCH_MATCH_DOC_ID, key.data(), MAX_KEY_BUF_SIZE,
                   &uiOut, 0) != TK_OK) {
    return;
  }
  F_DataVector again;
  if (again.inputKey(pIxd, key.data(), uiOut) != TK_OK ||
      again.getDocumentID() != in.getDocumentID()) {
    abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool bReady = setUp();
  (void)bReady;
  if (size < 2) {
    return 0;
  }
  IXD *pIxd = g_pIndexes[data[0] & 3];
  const bool bHelpers = (data[0] & 4) != 0;
  const size_t uiRest = size - 2;
  const size_t uiLen1 = data[1] <= uiRest ? data[1] : uiRest;
  const size_t uiLen2 = uiRest - uiLen1;
  std::unique_ptr<TKBYTE[]> pKey1(new TKBYTE[uiLen1 ? uiLen1 : 1]);
  std::unique_ptr<TKBYTE[]> pKey2(new TKBYTE[uiLen2 ? uiLen2 : 1]);
  memcpy(pKey1.get(), data + 2, uiLen1);
  memcpy(pKey2.get(), data + 2 + uiLen1, uiLen2);

  for (int iFlags = 0; iFlags < 4; iFlags++) {
    TKINT iAB = 9;
    TKINT iBA = 9;
    F_DataVector *pVector = bHelpers ? g_pVector : nullptr;
    F_OldNodeList *pOld = bHelpers ? g_pOld : nullptr;
    const RCODE rcAB =
        ixKeyCompare(nullptr, pIxd, pVector, pOld, pOld, iFlags & 1, iFlags & 2, pKey1.get(),
                     static_cast<TKUINT>(uiLen1), pKey2.get(), static_cast<TKUINT>(uiLen2), &iAB);
    const RCODE rcBA =
        ixKeyCompare(nullptr, pIxd, pVector, pOld, pOld, iFlags & 1, iFlags & 2, pKey2.get(),
                     static_cast<TKUINT>(uiLen2), pKey1.get(), static_cast<TKUINT>(uiLen1), &iBA);
    if ((rcAB == TK_OK && (iAB < -1 || iAB > 1)) || (rcBA == TK_OK && (iBA < -1 || iBA > 1))) {
      abort();
    }
  }
  readBack(pIxd, pKey1.get(), static_cast<TKUINT>(uiLen1));
  readBack(pIxd, pKey2.get(), static_cast<TKUINT>(uiLen2));
  return 0;
}
