// Fuzzes the collation-number decoder and the conversions between the
// collation and stored number forms. Any bytes give a value or a refusal
// without reading past them, and a value survives every conversion.
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ambrox/dom/valueforms.h"

namespace {

bool sameValue(TKUINT64 a, bool bNegA, TKUINT64 b, bool bNegB) {
  return a == b && (a == 0 || bNegA == bNegB);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so that a read past the end shows.
  std::vector<TKBYTE> in(data, data + size);
  const TKBYTE *pucIn = size ? in.data() : nullptr;

  TKUINT64 ui64Num = 0;
  bool bNeg = false;
  TKUINT uiUsed = 0;
  RCODE rc = ambCollation2Number(size, pucIn, &ui64Num, &bNeg, &uiUsed);
  if (rc == TK_OK && size) {
    if (uiUsed < 2 || uiUsed > size || uiUsed > AMB_MAX_NUM_BUF_SIZE) {
      abort();
    }
    // The number's own bytes convert to a stored number of the same value.
    TKBYTE stored[AMB_MAX_NUM_BUF_SIZE];
    TKUINT uiStoredLen = sizeof(stored);
    if (ambCollationNum2StorageNum(pucIn, uiUsed, stored, &uiStoredLen) != TK_OK) {
      abort();
    }
    TKUINT64 ui64Back = 0;
    bool bNegBack = false;
    if (ambStorageNumberToNumber(stored, uiStoredLen, &ui64Back, &bNegBack) != TK_OK ||
        ui64Back != ui64Num || bNegBack != bNeg) {
      abort();
    }
    // Written afresh it decodes to the same value (negative zero, which a
    // crafted key can carry, is never written).
    if (ui64Num || !bNeg) {
      TKBYTE coll[AMB_MAX_NUM_BUF_SIZE];
      TKUINT uiCollLen = sizeof(coll);
      if (ambNumber64ToStorage(ui64Num, &uiCollLen, coll, bNeg, true) != TK_OK ||
          ambCollation2Number(uiCollLen, coll, &ui64Back, &bNegBack, nullptr) != TK_OK ||
          ui64Back != ui64Num || bNegBack != bNeg) {
        abort();
      }
    }
  } else if (rc != TK_OK && rc != TK_ERR_DATA_ERROR) {
    abort();
  }

  // The same bytes taken as a stored number.
  TKUINT64 ui64Stored = 0;
  bool bNegStored = false;
  rc = ambStorageNumberToNumber(pucIn, size, &ui64Stored, &bNegStored);
  TKBYTE coll[AMB_MAX_NUM_BUF_SIZE + 1];
  TKUINT uiCollLen = sizeof(coll);
  const RCODE rcColl = ambStorageNum2CollationNum(pucIn, size, coll, &uiCollLen);
  if (rc == TK_OK && size) {
    if (rcColl != TK_OK) {
      abort();
    }
    TKUINT64 ui64Back = 0;
    bool bNegBack = false;
    if (ambCollation2Number(uiCollLen, coll, &ui64Back, &bNegBack, nullptr) != TK_OK ||
        !sameValue(ui64Back, bNegBack, ui64Stored, bNegStored)) {
      abort();
    }
  } else if (rc != TK_OK && (rc != TK_ERR_NUM_OVERFLOW || rcColl != TK_ERR_NUM_OVERFLOW)) {
    abort();
  }
  return 0;
}
