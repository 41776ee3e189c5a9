// The YC character set: the dense Unicode <-> YC arrays and the standard
// collation table built at start-up, the case functions and the language
// table.
#include "umbo/text/ycmap.h"
#include "umbo/text/coll_tables.h"
#include "umbo/text/text.h"
#include "umbo/text/text_tables.h"

using umbo_tables::YC_UTOYC;
using umbo_tables::YC_UTOYC_ROWS;

namespace {

// ASCII from the blank to '~' (indexes 32-126): punctuation and symbols
// 32-87, digits 118-127, letters without regard to case 128-163, the
// brackets 168-169.
const TKBYTE fyc_ascTbl[95] = {
    32,  37,  41,  81,  52,  80,  82,  42,  46,  47,  60,  58,  34,  59, 33, 61, // ' '-'/'
    118, 119, 120, 121, 122, 123, 124, 125, 126, 127,                            // '0'-'9'
    35,  36,  66,  68,  70,  39,  83,                                            // ':'-'@'
    128, 130, 131, 134, 135, 136, 137, 138, 140, 142, 143, 144, 146,             // 'A'-'M'
    147, 149, 151, 152, 153, 155, 157, 158, 159, 160, 161, 162, 163,             // 'N'-'Z'
    168, 84,  169, 62,  85,  43,                                                 // '['-'`'
    128, 130, 131, 134, 135, 136, 137, 138, 140, 142, 143, 144, 146,             // 'a'-'m'
    147, 149, 151, 152, 153, 155, 157, 158, 159, 160, 161, 162, 163,             // 'n'-'z'
    50,  86,  51,  87,                                                           // '{'-'~'
};

// Typographic symbols 11-19: the currency signs sort beside '$' (52).
const TKBYTE fyc_typoTbl[9] = {54, 55, 56, 57, 255, 255, 255, 255, 53};

// A language's number is its position here, so f_languageToNum and f_languageToStr agree only
// while the order stays fixed. The initializer must supply AMB_LANGUAGE_COUNT codes: a shorter
// list would leave null pointers at the end, which both functions dereference.
const char *const f_langtbl[AMB_LANGUAGE_COUNT] = {
    "US", "AF", "AR", "CA", "HR", "CZ", "DK", "NL", "OZ", "CE", "UK", "FA", "SU",
    "CF", "FR", "GA", "DE", "SD", "GR", "HE", "MA", "IS", "IT", "NO", "PL", "BR",
    "PO", "RU", "SL", "ES", "SV", "YK", "UR", "TK", "JP", "KR", "CT", "CS", "LA",
};

// The ranges of sets 1, 8 and 10 that hold upper/lower pairs (upper even).
inline bool inCasedRange(TKUINT16 ui16YC) {
  // The low byte is the index within the set, the high byte the set. Each range starts on an even
  // index and ends on an odd one, so setting or clearing bit 0 of a member never leaves the range.
  TKUINT uiIndex = ui16YC & 0xFF;
  switch (ui16YC >> 8) {
  case 1:
    return uiIndex >= 26 && uiIndex <= 241;
  case 8:
    return uiIndex <= 69;
  case 10:
    return uiIndex <= 199;
  default:
    return false;
  }
}

} // namespace

// Each row gives set, first index, count and values. {1, 23, 219} covers indexes 23 to 241, that
// is 0x0117 to 0x01F1, and {4, 11, 9} covers 0x040B to 0x0413. The last row is needed because the
// loop that reads the list stops on set 0xFF, not on a count.
const YC_COL_SEGMENT fyc_colTbl[] = {
    {0, 32, 95, fyc_ascTbl},
    {1, 23, 219, umbo_tables::fyc_mn60Tbl},
    {4, 11, 9, fyc_typoTbl},
    {8, 0, 219, umbo_tables::fyc_grk60Tbl},
    {10, 0, 200, umbo_tables::fyc_cyrl60Tbl},
    {0xFF, 0, 0, nullptr},
};

// Both mapping arrays are offset by their lowest code: entry 0 belongs to gv_uiMinUniChar or
// gv_uiMinYCChar. A stored 0 means that the code has no counterpart.
TKUINT16 *gv_pUnicodeToYC = nullptr;
TKUINT16 *gv_pYCToUnicode = nullptr;
// Indexed by the full 16-bit YC code without an offset.
TKUINT16 *gv_pui16USCollationTable = nullptr;
TKUINT gv_uiMinUniChar = 0;
TKUINT gv_uiMaxUniChar = 0;
TKUINT gv_uiMinYCChar = 0;
TKUINT gv_uiMaxYCChar = 0;

// Also the clean-up of a failed f_initCharMappingTables, when only the first one or two arrays may
// exist; hence each pointer has its own test.
void f_freeCharMappingTables() {
  if (gv_pUnicodeToYC) {
    f_free(&gv_pUnicodeToYC);
  }
  if (gv_pYCToUnicode) {
    f_free(&gv_pYCToUnicode);
  }
  if (gv_pui16USCollationTable) {
    f_free(&gv_pui16USCollationTable);
  }
  gv_uiMinUniChar = 0;
  gv_uiMaxUniChar = 0;
  gv_uiMinYCChar = 0;
  gv_uiMaxYCChar = 0;
}

// Works in two passes over the row table: the first finds the code ranges that size the arrays,
// the second fills them. The collation table is then built from fyc_colTbl.
RCODE f_initCharMappingTables() {
  RCODE rc;
  TKUINT uiMinUni = 0xFFFF;
  TKUINT uiMaxUni = 0;
  TKUINT uiMinYC = 0xFFFF;
  TKUINT uiMaxYC = 0;

  // A second call without f_freeCharMappingTables in between is refused, since it would overwrite
  // the pointers to live arrays.
  if (gv_pUnicodeToYC || gv_pYCToUnicode || gv_pui16USCollationTable) {
    return TK_ERR_FAILURE;
  }

  for (TKUINT ui = 0; ui < YC_UTOYC_ROWS; ui++) {
    TKUINT uiUni = YC_UTOYC[ui].ui16Unicode;
    TKUINT uiYC = YC_UTOYC[ui].ui16YC;
    // A zero code marks a row without a mapping on that side, so it must not pull the minimum down
    // to 0 and enlarge the array.
    if (uiUni && uiUni < uiMinUni) {
      uiMinUni = uiUni;
    }
    if (uiUni > uiMaxUni) {
      uiMaxUni = uiUni;
    }
    if (uiYC && uiYC < uiMinYC) {
      uiMinYC = uiYC;
    }
    if (uiYC > uiMaxYC) {
      uiMaxYC = uiYC;
    }
  }

  // Codes from 0xA0 to 0xFF, for instance, would need 0x60 entries. The mapping arrays must start
  // cleared because gaps are read as "no mapping"; the collation table needs no clearing, as every
  // entry is set below.
  if ((rc = f_calloc((uiMaxUni - uiMinUni + 1) * sizeof(TKUINT16), &gv_pUnicodeToYC)) != TK_OK ||
      (rc = f_calloc((uiMaxYC - uiMinYC + 1) * sizeof(TKUINT16), &gv_pYCToUnicode)) != TK_OK ||
      (rc = f_alloc(0x10000 * sizeof(TKUINT16), &gv_pui16USCollationTable)) != TK_OK) {
    f_freeCharMappingTables();
    return rc;
  }
  gv_uiMinUniChar = uiMinUni;
  gv_uiMaxUniChar = uiMaxUni;
  gv_uiMinYCChar = uiMinYC;
  gv_uiMaxYCChar = uiMaxYC;

  for (TKUINT ui = 0; ui < YC_UTOYC_ROWS; ui++) {
    TKUINT16 ui16Uni = YC_UTOYC[ui].ui16Unicode;
    TKUINT16 ui16YC = YC_UTOYC[ui].ui16YC;
    // Half-empty rows are skipped here too: a zero code would lie below the array's first entry.
    // If a code occurs in several rows, the last row wins.
    if (ui16Uni && ui16YC) {
      gv_pUnicodeToYC[ui16Uni - uiMinUni] = ui16YC;
      gv_pYCToUnicode[ui16YC - uiMinYC] = ui16Uni;
    }
  }

  // 255 is the value of every character that no segment covers.
  for (TKUINT uiChar = 0; uiChar < 0x10000; uiChar++) {
    gv_pui16USCollationTable[uiChar] = 255;
  }
  for (const YC_COL_SEGMENT *pSeg = fyc_colTbl; pSeg->ucCharSet != 0xFF; pSeg++) {
    TKUINT uiBase = static_cast<TKUINT>(pSeg->ucCharSet) << 8;
    // The second test keeps a run inside its own set: a run from index 200 with count 100 would
    // stop after 56 values.
    for (TKUINT ui = 0; ui < pSeg->ui16Count && pSeg->ucFirstIndex + ui < 0x100; ui++) {
      gv_pui16USCollationTable[uiBase + pSeg->ucFirstIndex + ui] = pSeg->pucValues[ui];
    }
  }
  return TK_OK;
}

// Returns false and stores 0 when there is no mapping. The character 0 also stores 0 but returns
// true, so callers must go by the result and not by the stored value.
bool f_unicodeToYC(TKUINT16 uzChar, TKUINT16 *pui16YC) {
  // ASCII maps to itself and needs no tables, so it converts even before start-up has built them.
  if (uzChar < 0x80) {
    *pui16YC = uzChar;
    return true;
  }
  TKUINT16 ui16YC = 0;
  if (gv_pUnicodeToYC && uzChar >= gv_uiMinUniChar && uzChar <= gv_uiMaxUniChar) {
    ui16YC = gv_pUnicodeToYC[uzChar - gv_uiMinUniChar];
  }
  *pui16YC = ui16YC;
  return ui16YC != 0;
}

// Differs from f_unicodeToYC in two limits: 0x7F goes through the table, and characters above
// 0x222E are never converted, even when the table has them.
bool f_depricatedUnicodeToYC(TKUINT16 uzChar, TKUINT16 *pui16YC) {
  if (uzChar < 0x7F) {
    *pui16YC = uzChar;
    return true;
  }
  TKUINT16 ui16YC = 0;
  if (gv_pUnicodeToYC && uzChar <= 0x222E && uzChar >= gv_uiMinUniChar &&
      uzChar <= gv_uiMaxUniChar) {
    ui16YC = gv_pUnicodeToYC[uzChar - gv_uiMinUniChar];
  }
  *pui16YC = ui16YC;
  return ui16YC != 0;
}

RCODE f_ycToUnicode(TKUINT16 ui16YC, TKUINT16 *puzChar) {
  // Only codes below 0x80 are taken as they are; 0x80 to 0xFF in set 0 go through the table.
  if (ui16YC < 0x80) {
    *puzChar = ui16YC;
    return TK_OK;
  }
  TKUINT16 uzChar = 0;
  if (gv_pYCToUnicode && ui16YC >= gv_uiMinYCChar && ui16YC <= gv_uiMaxYCChar) {
    uzChar = gv_pYCToUnicode[ui16YC - gv_uiMinYCChar];
  }
  *puzChar = uzChar;
  return uzChar ? TK_OK : TK_ERR_BAD_CHAR;
}

// Really means "not a lower-case letter" for the ranges it knows: digits, symbols and other
// characters without case give true.
bool f_ycIsUpper(TKUINT16 ui16YC) {
  if (ui16YC < 0x100) {
    return !(ui16YC >= 'a' && ui16YC <= 'z');
  }
  return !(inCasedRange(ui16YC) && (ui16YC & 1));
}

TKUINT16 f_ycUpper(TKUINT16 ui16YC) {
  if (ui16YC < 0x100) {
    return (ui16YC >= 'a' && ui16YC <= 'z') ? static_cast<TKUINT16>(ui16YC - 0x20) : ui16YC;
  }
  // The pair shares all bits but the lowest: 0x011B becomes 0x011A, and 0x011A stays as it is.
  if (inCasedRange(ui16YC)) {
    return static_cast<TKUINT16>(ui16YC & ~1u);
  }
  if ((ui16YC >= 0x2540 && ui16YC <= 0x2559) || (ui16YC >= 0x5440 && ui16YC <= 0x5459)) {
    return static_cast<TKUINT16>(ui16YC - 32);
  }
  if (ui16YC >= 0x82DC && ui16YC <= 0x82F5) {
    return static_cast<TKUINT16>(ui16YC + 32);
  }
  // These two runs of 26 codes lie back to back, so the distance is 26: 0xA60B becomes 0xA625.
  // f_ycLower takes the same step back.
  if (ui16YC >= 0xA60B && ui16YC <= 0xA624) {
    return static_cast<TKUINT16>(ui16YC + 26);
  }
  return ui16YC;
}

TKUINT16 f_ycLower(TKUINT16 ui16YC) {
  if (ui16YC < 0x100) {
    return (ui16YC >= 'A' && ui16YC <= 'Z') ? static_cast<TKUINT16>(ui16YC + 0x20) : ui16YC;
  }
  // Mirror of f_ycUpper: 0x011A becomes 0x011B, and an odd code is unchanged.
  if (inCasedRange(ui16YC)) {
    return static_cast<TKUINT16>(ui16YC | 1);
  }
  if ((ui16YC >= 0x2520 && ui16YC <= 0x2539) || (ui16YC >= 0x5420 && ui16YC <= 0x5439)) {
    return static_cast<TKUINT16>(ui16YC + 32);
  }
  if (ui16YC >= 0x82FC && ui16YC <= 0x8316) {
    return static_cast<TKUINT16>(ui16YC - 32);
  }
  if (ui16YC >= 0xA625 && ui16YC <= 0xA63E) {
    return static_cast<TKUINT16>(ui16YC - 26);
  }
  return ui16YC;
}

// Compares just the first two characters, with regard to case: "USA" gives 0 like "US", while "us"
// is unknown. A null, empty or unknown code also gives 0, so the result cannot tell it from "US".
// The second character is read only after the first has matched, which keeps an empty string
// within its bounds.
TKUINT f_languageToNum(const char *pszLanguage) {
  if (!pszLanguage) {
    return 0;
  }
  for (TKUINT uiLang = 0; uiLang < AMB_LANGUAGE_COUNT; uiLang++) {
    const char *pszCode = f_langtbl[uiLang];
    if (pszLanguage[0] == pszCode[0] && pszLanguage[1] == pszCode[1]) {
      return uiLang;
    }
  }
  return 0;
}

// The buffer must hold at least 3 bytes. Numbers outside the table are written as the code of
// language 0.
void f_languageToStr(TKINT iLangNum, char *pszLanguage) {
  if (iLangNum < 0 || iLangNum >= static_cast<TKINT>(AMB_LANGUAGE_COUNT)) {
    iLangNum = 0;
  }
  const char *pszCode = f_langtbl[iLangNum];
  pszLanguage[0] = pszCode[0];
  pszLanguage[1] = pszCode[1];
  pszLanguage[2] = 0;
}
