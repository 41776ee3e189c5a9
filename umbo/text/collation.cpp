// Collation of YC characters: the value of a character in a language, the
// letters that some languages read as one or as two, letters broken into
// base and mark and put together again, and the sub-collation that tells
// apart characters of one collation value.
#include "umbo/text/collation.h"
#include "umbo/text/coll_tables.h"
#include "umbo/text/text.h"
#include "umbo/text/ycmap.h"

using namespace umbo_tables;

namespace umbo_tables {

// Indexed by the low byte of a mark, giving the order in which marks sort. The next table undoes
// it: mark 0 gives 2 and entry 2 there gives 0, mark 22 gives 3 and entry 3 gives 22. The two must
// be changed together.
const uint8_t fyc_dia60Tbl[26] = {2,  16, 7,  4,  12, 10, 1, 6,  17, 18, 19, 20, 21,
                                  22, 8,  13, 23, 11, 14, 5, 15, 24, 3,  0,  25, 26};
// Value 9 is the diaeresis of the languages that sort it after the ring.
const uint8_t ml1_COLtoD[27] = {23, 6,  0, 22, 3, 19, 7,  2,  14, 7,  5,  17, 4, 15,
                                18, 20, 1, 8,  9, 10, 11, 12, 13, 16, 21, 24, 25};
// Indexed by the low byte of the character less 165 (0xA5). Neighbours share a value: 0x0DA7 and
// 0x0DA8 are entries 2 and 3, both 3.
const uint8_t fyc_alefSubColTbl[16] = {1, 1, 3, 3, 2, 2, 4, 4, 4, 4, 5, 5, 0, 0, 6, 6};
// Indexed by the sub-collation value. Where several forms share a value, one stands for them: 4
// covers 0x0DAB-0x0DAE and yields 0x0DAB. Entries 7 and 8 answer the fixed values that
// ambYCGetSubCol returns outside the alef table.
const uint16_t ArabSubColToYCChr[9] = {0x0DB1, 0x0DA5, 0x0DA9, 0x0DA7, 0x0DAB,
                                       0x0DAF, 0x0DB3, 0x0D3A, 0x0D40};
// Set 14, indexes 64-82 (the letters) and 218 (the name of God).
const uint8_t fyc_ar2BitTbl[20] = {0xFF, 0xFF, 0xE0, 0, 0, 0, 0, 0, 0, 0,
                                   0,    0,    0,    0, 0, 0, 0, 0, 0, 0x20};

} // namespace umbo_tables

namespace {

// ASCII and set 4 as the standard table has them (ycmap.cpp holds the same
// segments in its list; the Hebrew-Arabic list shares the arrays).
const YC_COL_SEGMENT *segmentFor(const YC_COL_SEGMENT *pList, TKUINT16 ui16YC) {
  TKBYTE ucSet = static_cast<TKBYTE>(ui16YC >> 8);
  TKUINT uiIndex = ui16YC & 0xFF;
  // Linear scan in which the first matching segment wins. A list must end with set 0xFF, or the
  // scan would run past it.
  for (const YC_COL_SEGMENT *pSeg = pList; pSeg->ucCharSet != 0xFF; pSeg++) {
    // The sum is taken in the wider type, so a segment that reaches index 255 does not wrap to 0.
    if (pSeg->ucCharSet == ucSet && uiIndex >= pSeg->ucFirstIndex &&
        uiIndex < static_cast<TKUINT>(pSeg->ucFirstIndex) + pSeg->ui16Count) {
      return pSeg;
    }
  }
  // Null tells the caller that the list gives this character no value; the caller then picks a
  // fallback list or a special value.
  return nullptr;
}

inline bool isHebArabLang(TKUINT uiLang) {
  return uiLang == 2 || uiLang == 11 || uiLang == 19 || uiLang == 32;
}

// Per-language overrides: each language's rows end with a 0 character.
struct OVERRIDE_ROW {
  // 0 marks the end of a table, so character 0 itself cannot be overridden.
  TKUINT16 ui16YC;
  TKBYTE ucValue;
};

// The lookup compares the whole character, so both cases of a letter need a row: 0x11E and 0x11F
// each give 173.
const OVERRIDE_ROW gv_DKOverrides[] = {{0x11E, 173}, {0x11F, 173}, {0x122, 183}, {0x123, 183},
                                       {0x124, 170}, {0x125, 170}, {0x13E, 181}, {0x13F, 181},
                                       {0x150, 177}, {0x151, 177}, {0, 0}};
const OVERRIDE_ROW gv_ISOverrides[] = {{0x124, 174}, {0x125, 174}, {0x13E, 178}, {0x13F, 178},
                                       {0x150, 182}, {0x151, 182}, {0, 0}};
const OVERRIDE_ROW gv_NOOverrides[] = {{0x122, 179}, {0x123, 179}, {0x124, 171}, {0x125, 171},
                                       {0x150, 175}, {0x151, 175}, {0, 0}};
const OVERRIDE_ROW gv_SVOverrides[] = {{0x11E, 176}, {0x11F, 176}, {0x122, 172}, {0x123, 172},
                                       {0x13E, 180}, {0x13F, 180}, {0, 0}};
const OVERRIDE_ROW gv_YKOverrides[] = {{0x0A3A, 236}, {0x0A3B, 236}, {0, 0}};
// 0x0A3A has 171 here and 236 in the table above: a collation value can only be compared with
// others of the same language.
const OVERRIDE_ROW gv_TKOverrides[] = {
    {0x0A3A, 171}, {0x0A3B, 171}, {0x01EE, 139}, {0x01EF, 139}, {0, 0}};
const OVERRIDE_ROW gv_CZOverrides[] = {{0x162, 133}, {0x163, 133}, {0x1AA, 154},
                                       {0x1AB, 154}, {0x1B0, 156}, {0x1B1, 156},
                                       {0x1CE, 164}, {0x1CF, 164}, {0, 0}};

// Some languages share a table (12 with 30, 5 with 28). Null means that the standard segments
// apply unchanged.
const OVERRIDE_ROW *overridesOf(TKUINT uiLang) {
  switch (uiLang) {
  case 6:
    return gv_DKOverrides;
  case 21:
    return gv_ISOverrides;
  case 23:
    return gv_NOOverrides;
  case 12:
  case 30:
    return gv_SVOverrides;
  case 31:
    return gv_YKOverrides;
  case 33:
    return gv_TKOverrides;
  case 5:
  case 28:
    return gv_CZOverrides;
  default:
    return nullptr;
  }
}

// The double-character state machine. Entries name a lower-case YC
// character and either the next state or an action (12 and up).
struct DOUBLE_ROW {
  // 0 is no state of any row; startStateOf and nextOf use it for "nothing to do".
  TKBYTE ucState;
  TKUINT16 ui16YC;
  TKBYTE ucNext;
};

// Language 3 reading "ch" goes from state 1 by 'c' to 4 and by 'h' to action 12. Language 5 starts
// in state 2, so the same letters lead through 5 to action 13, which joins them under another
// letter.
const DOUBLE_ROW gv_DoubleRows[] = {
    {1, 'c', 4},    {1, 'l', 6},    {1, 0x197, 6},  {2, 'c', 5},  {3, 0x125, 15},
    {3, 0x1A7, 16}, {4, 'h', 12},   {5, 'h', 13},   {6, 'l', 14}, {6, 0x101, 7},
    {7, 'l', 6},    {8, 0x117, 17}, {9, 0x18B, 18},
};
// Splits the meaning of ucNext: lower values are states that need another character, 12-14 join
// two letters, 15-18 expand one. A new state must stay below this value.
inline constexpr TKBYTE FIRST_ACTION = 12;

TKBYTE startStateOf(TKUINT uiLang) {
  switch (uiLang) {
  case 3:
  case 29:
    return 1;
  case 5:
  case 28:
    return 2;
  case 13:
  case 14:
    return 3;
  case 16:
  case 17:
    return 8;
  case 7:
    return 9;
  default:
    return 0;
  }
}

// The next state or action for a character in a state, 0 when none.
TKBYTE nextOf(TKBYTE ucState, TKUINT16 ui16LowerYC) {
  // Rows hold lower-case characters only, so callers must lower the character first. The 0 that
  // stands for the end of the text matches no row and thus ends every walk.
  for (const DOUBLE_ROW &row : gv_DoubleRows) {
    if (row.ucState == ucState && row.ui16YC == ui16LowerYC) {
      return row.ucNext;
    }
  }
  return 0;
}

// One-into-two actions 15-18: the two letters in lower case.
void expansionOf(TKBYTE ucAction, TKUINT16 *puzFirst, TKUINT16 *puzSecond) {
  // Indexed by action less 15, so the order of the pairs is tied to the action numbers in
  // gv_DoubleRows: 17 picks entry 2, "ss".
  static const char szPairs[4][2] = {{'a', 'e'}, {'o', 'e'}, {'s', 's'}, {'i', 'j'}};
  *puzFirst = static_cast<TKUINT16>(szPairs[ucAction - 15][0]);
  *puzSecond = static_cast<TKUINT16>(szPairs[ucAction - 15][1]);
}

// Two-into-one actions 12-14: the letter that the pair collates after.
TKUINT16 joinedLetterOf(TKBYTE ucAction) {
  // The pair's collation lies one above this letter, so "ch" follows 'c' after action 12 but 'h'
  // after action 13.
  return ucAction == 12 ? 'c' : ucAction == 13 ? 'h' : 'l';
}

// Valid for lower-case ASCII letters only, which is all that expansionOf and joinedLetterOf
// produce: 'a' (0x61) becomes 'A' (0x41).
inline TKUINT16 asUpper(TKUINT16 uzChar) {
  return static_cast<TKUINT16>(uzChar - 0x20);
}

TKUINT16 mapForDouble(TKUINT16 uzChar) {
  TKUINT16 ui16YC;
  // 0xFFFE stands for a character with no YC mapping; no row lists it. It differs from 0, which
  // means the end of the text.
  return f_unicodeToYC(uzChar, &ui16YC) ? ui16YC : 0xFFFE;
}

RCODE readLookAhead(IF_PosIStream *pStream, bool b16Bit, TKUINT16 *puzChar) {
  RCODE rc = f_readCollChar(pStream, b16Bit, puzChar);
  // Text that ends in the middle of a possible pair is ordinary input, so the end becomes
  // character 0 with success. Other failures pass through.
  if (rc == TK_ERR_EOF) {
    *puzChar = 0;
    rc = TK_OK;
  }
  return rc;
}

const YC_COMP_PAIR *compTableOf(TKUINT uiSet, TKUINT *puiFirst, TKUINT *puiCount) {
  // The outputs are set only for sets 1, 8 and 10. On a null return they stay unset, so callers
  // must test the pointer before using them.
  switch (uiSet) {
  case 1:
    *puiFirst = 26;
    *puiCount = sizeof(fyc_mnCompTbl) / sizeof(fyc_mnCompTbl[0]);
    return fyc_mnCompTbl;
  case 8:
    *puiFirst = 52;
    *puiCount = sizeof(fyc_grkCompTbl) / sizeof(fyc_grkCompTbl[0]);
    return fyc_grkCompTbl;
  case 10:
    *puiFirst = 156;
    *puiCount = sizeof(fyc_cyrlCompTbl) / sizeof(fyc_cyrlCompTbl[0]);
    return fyc_cyrlCompTbl;
  default:
    return nullptr;
  }
}

inline bool hasSet1Base(TKUINT uiIndex) {
  // Byte uiIndex / 8, counted from the top bit: index 30 is byte 3, mask 0x02.
  return (fyc_ml1_cb60[uiIndex >> 3] & (0x80 >> (uiIndex & 7))) != 0;
}

// The Hebrew-Arabic languages replace Cyrillic with Hebrew and Arabic; ASCII
// and set 4 come from the standard list.
const YC_COL_SEGMENT fyc_HebArabicColTbl[] = {
    {1, 23, 219, fyc_mn60Tbl},    {8, 0, 219, fyc_grk60Tbl},      {9, 0, 27, fyc_heb60Tbl},
    {13, 38, 158, fyc_arab60Tbl}, {14, 41, 179, fyc_arab2_60Tbl}, {0xFF, 0, 0, nullptr},
};

} // namespace

RCODE f_readCollChar(IF_IStream *pStream, bool b16Bit, TKUINT16 *puzChar) {
  if (!b16Bit) {
    return f_readUTF8CharAsUnicode(pStream, puzChar);
  }
  // A unit may arrive in two deliveries; one byte left over is no unit.
  TKBYTE ucUnit[2];
  TKUINT uiHave = 0;
  *puzChar = 0;
  while (uiHave < 2) {
    TKUINT uiRead = 0;
    RCODE rc = pStream->read(ucUnit + uiHave, 2 - uiHave, &uiRead);
    uiHave += uiRead;
    // A failure reported together with the bytes that complete the unit is ignored here; the unit
    // is delivered first.
    if (rc != TK_OK && uiHave < 2) {
      return rc;
    }
    // Success without bytes counts as the end; otherwise this loop could spin forever.
    if (rc == TK_OK && uiRead == 0) {
      return TK_ERR_EOF;
    }
  }
  TKUINT16 uzUnit;
  // Copied bytewise because the byte buffer need not be aligned for a 16-bit read; the unit keeps
  // native order.
  __builtin_memcpy(&uzUnit, ucUnit, sizeof(uzUnit));
  *puzChar = uzUnit;
  return TK_OK;
}

TKUINT16 f_ycGetCollationImp(TKUINT16 ui16YC, TKUINT uiLang) {
  if (uiLang == 0) {
    return gv_pui16USCollationTable ? gv_pui16USCollationTable[ui16YC] : 255;
  }
  TKUINT uiSet = ui16YC >> 8;
  if (isHebArabLang(uiLang)) {
    const YC_COL_SEGMENT *pSeg = segmentFor(fyc_HebArabicColTbl, ui16YC);
    // Only sets 0 and 4 may fall back. Letting other sets through would give Cyrillic, for one, a
    // value that these languages use for their own letters.
    if (!pSeg && (uiSet == 0 || uiSet == 4)) {
      // ASCII and the currency signs read as in the standard list.
      pSeg = segmentFor(fyc_colTbl, ui16YC);
    }
    if (pSeg) {
      // Values are stored from the segment's first index on: character 0x011E (index 30) in the
      // segment starting at 23 reads entry 7.
      return pSeg->pucValues[(ui16YC & 0xFF) - pSeg->ucFirstIndex];
    }
    // Reached when no segment holds the character: 0x0D20 has index 32, below the segment's first
    // index 38, and gives 253.
    return (uiSet == 9 || uiSet == 13 || uiSet == 14) ? 253 : 255;
  }
  // Overrides must come before the standard segments, which may hold a value for the same
  // character. A character without a row falls through to them.
  if (const OVERRIDE_ROW *pRow = overridesOf(uiLang)) {
    for (; pRow->ui16YC; pRow++) {
      if (pRow->ui16YC == ui16YC) {
        return pRow->ucValue;
      }
    }
  }
  const YC_COL_SEGMENT *pSeg = segmentFor(fyc_colTbl, ui16YC);
  return pSeg ? pSeg->pucValues[(ui16YC & 0xFF) - pSeg->ucFirstIndex] : 255;
}

RCODE f_ycCheckDoubleCollation(IF_PosIStream *pStream, bool b16Bit, bool bAllowTwoIntoOne,
                               TKUINT16 *puzChar, TKUINT16 *puzSecond, bool *pbTwoIntoOne,
                               TKUINT uiLang) {
  RCODE rc;
  TKBYTE ucState = startStateOf(uiLang);
  *puzSecond = 0;
  *pbTwoIntoOne = false;
  if (!ucState) {
    return TK_OK;
  }

  // Taken just after the first character. The walk may read further ahead, and each successful
  // outcome below goes back to this point.
  TKUINT64 ui64Pos = pStream->getCurrPosition();
  TKUINT16 ui16YC = mapForDouble(*puzChar);
  // The case of the result comes from the first character alone. For a joined pair the caller can
  // learn the second letter's case from *puzSecond.
  bool bUpper = f_ycIsUpper(ui16YC);
  TKUINT16 uzLastRead = *puzChar;

  for (;;) {
    TKBYTE ucNext = nextOf(ucState, f_ycLower(ui16YC));
    if (!ucNext) {
      // The characters matched no double letter; going back returns those read ahead, and the
      // outputs still hold their initial state.
      return pStream->positionTo(ui64Pos);
    }
    if (ucNext < FIRST_ACTION) {
      if ((rc = readLookAhead(pStream, b16Bit, &uzLastRead)) != TK_OK) {
        return rc;
      }
      // The end of the text stays 0 and is not sent through the mapping, so the next nextOf finds
      // no row and the loop stops.
      ui16YC = uzLastRead ? mapForDouble(uzLastRead) : 0;
      ucState = ucNext;
      continue;
    }
    if (ucNext >= 15) {
      TKUINT16 uzFirst;
      TKUINT16 uzSecond;
      expansionOf(ucNext, &uzFirst, &uzSecond);
      // Action 17 is left out because its source letter always expands to lower-case "ss".
      if (bUpper && ucNext != 17) {
        uzFirst = asUpper(uzFirst);
        uzSecond = asUpper(uzSecond);
      }
      *puzChar = uzFirst;
      *puzSecond = uzSecond;
      return pStream->positionTo(ui64Pos);
    }
    // Tested before any output is written, so a caller that forbids joins sees *puzChar unchanged
    // and the second letter still unread.
    if (!bAllowTwoIntoOne) {
      return pStream->positionTo(ui64Pos);
    }
    TKUINT16 uzJoined = joinedLetterOf(ucNext);
    *puzChar = bUpper ? asUpper(uzJoined) : uzJoined;
    *puzSecond = uzLastRead;
    *pbTwoIntoOne = true;
    // Rewinding and then reading one character leaves the stream exactly one character past the
    // first, however it was encoded. For "CH" in language 3 the result is 'C', second 'H', with
    // the 'H' consumed.
    if ((rc = pStream->positionTo(ui64Pos)) != TK_OK) {
      return rc;
    }
    TKUINT16 uzSkipped;
    return readLookAhead(pStream, b16Bit, &uzSkipped);
  }
}

TKUINT16 f_ycCheckDoubleCollation(TKUINT16 *pui16Char, bool *pbTwoIntoOne, const TKBYTE **ppszStr,
                                  TKUINT uiLang) {
  TKBYTE ucState = startStateOf(uiLang);
  *pbTwoIntoOne = false;
  if (!ucState) {
    return 0;
  }
  TKUINT16 ui16YC = *pui16Char;
  bool bUpper = f_ycIsUpper(ui16YC);
  // The walk moves this copy; the caller's pointer advances only on a join.
  const TKBYTE *pszNext = *ppszStr;

  for (;;) {
    TKBYTE ucNext = nextOf(ucState, f_ycLower(ui16YC));
    if (!ucNext) {
      return 0;
    }
    if (ucNext < FIRST_ACTION) {
      // The walk stops at the string's 0 byte: no state lists it.
      ui16YC = *pszNext;
      // Never steps over the terminating 0, so the walk cannot leave the string.
      if (ui16YC) {
        pszNext++;
      }
      ucState = ucNext;
      continue;
    }
    if (ucNext >= 15) {
      TKUINT16 uzFirst;
      TKUINT16 uzSecond;
      expansionOf(ucNext, &uzFirst, &uzSecond);
      if (bUpper && ucNext != 17) {
        uzFirst = asUpper(uzFirst);
        uzSecond = asUpper(uzSecond);
      }
      *pui16Char = uzFirst;
      return uzSecond;
    }
    // A join is reported through the flag and the advanced pointer; the return value stays 0,
    // since a nonzero one means an expansion.
    TKUINT16 uzJoined = joinedLetterOf(ucNext);
    *pui16Char = bUpper ? asUpper(uzJoined) : uzJoined;
    *pbTwoIntoOne = true;
    (*ppszStr)++;
    return 0;
  }
}

TKINT f_breakYCChar(TKUINT16 ui16YC, TKUINT16 *pui16Base, TKUINT16 *pui16Diacritic) {
  TKUINT uiFirst;
  TKUINT uiCount;
  TKUINT uiSet = ui16YC >> 8;
  TKUINT uiIndex = ui16YC & 0xFF;
  const YC_COMP_PAIR *pTbl;
  // The order of the tests matters: compTableOf fills uiFirst and uiCount, which the range tests
  // after it use, and the table is indexed only once the range is known to hold.
  if (ui16YC >= 0x0F00 || (pTbl = compTableOf(uiSet, &uiFirst, &uiCount)) == nullptr ||
      uiIndex < uiFirst || uiIndex >= uiFirst + uiCount || pTbl[uiIndex - uiFirst].ucBase == 0xFF) {
    return 1;
  }
  const YC_COMP_PAIR &pair = pTbl[uiIndex - uiFirst];
  // The marks are the characters of set 1 in every set.
  *pui16Diacritic = static_cast<TKUINT16>(0x100 | (pair.ucMark & 0x7F));
  // The table keeps only the low byte of the base. In set 1 a clear bit means an ASCII letter;
  // otherwise the set number is put back on top.
  if (uiSet == 1 && !hasSet1Base(uiIndex)) {
    *pui16Base = pair.ucBase;
  } else {
    *pui16Base = static_cast<TKUINT16>((uiSet << 8) | pair.ucBase);
  }
  return 0;
}

TKINT f_combineYCChar(TKUINT16 *pui16YC, TKUINT16 ui16Base, TKBYTE ucDiacritic) {
  TKUINT uiFirst;
  TKUINT uiCount;
  if (ui16Base >= 0x0F00) {
    return 1;
  }
  // Accented forms of ASCII letters live in set 1, so an ASCII base is looked up there.
  TKUINT uiSet = ui16Base < 0x100 ? 1 : ui16Base >> 8;
  const YC_COMP_PAIR *pTbl = compTableOf(uiSet, &uiFirst, &uiCount);
  if (!pTbl) {
    return 1;
  }
  // There is no reverse table: the pairs are searched in order and the first match wins. The
  // second bound keeps the resulting index within the low byte, so it cannot spill into the set
  // number.
  for (TKUINT uiPos = 0; uiPos < uiCount && uiFirst + uiPos <= 0xFF; uiPos++) {
    const YC_COMP_PAIR &pair = pTbl[uiPos];
    // Bit 7 is masked only in the table's mark, so ucDiacritic must be passed without it or
    // nothing matches.
    if (pair.ucBase == 0xFF || pair.ucBase != (ui16Base & 0xFF) ||
        (pair.ucMark & 0x7F) != ucDiacritic) {
      continue;
    }
    // In set 1 an ASCII base and a set-1 base may share the low byte.
    if (uiSet == 1 && hasSet1Base(uiFirst + uiPos) != (ui16Base >= 0x100)) {
      continue;
    }
    *pui16YC = static_cast<TKUINT16>((uiSet << 8) + uiFirst + uiPos);
    return 0;
  }
  return 1;
}

TKUINT16 ambYCGetSubCol(TKUINT16 ui16YC, TKUINT16 ui16Col, TKUINT uiLang) {
  if (ui16YC < 0x80) {
    return 0;
  }
  // Upper-case letters have even codes with the lower-case form one above, so clearing the low bit
  // turns 0x11F into 0x11E. Case is kept apart from sub-collation, so both cases must give one
  // value.
  TKUINT16 ui16U = f_ycIsUpper(ui16YC) ? ui16YC : static_cast<TKUINT16>(ui16YC & ~1u);
  TKUINT uiIndex = ui16YC & 0xFF;
  switch (ui16YC >> 8) {
  case 1: {
    TKUINT16 ui16Base;
    TKUINT16 ui16Dia;
    if (f_breakYCChar(ui16U, &ui16Base, &ui16Dia) == 0) {
      TKUINT uiMark = ui16Dia & 0xFF;
      // The diaeresis is mark 7 and normally gets 6. Value 9 puts it after the other letter marks
      // up to 8, and ml1_COLtoD turns both 6 and 9 back into mark 7.
      if (uiMark == 7 && (uiLang == 5 || uiLang == 12 || uiLang == 28 || uiLang == 30)) {
        return 9;
      }
      return uiMark < sizeof(fyc_dia60Tbl) ? fyc_dia60Tbl[uiMark] : 0;
    }
    // An unbreakable character with a collation needs no more. With 255 the collation says nothing
    // about it, so the character itself is kept.
    return ui16Col == 255 ? ui16YC : 0;
  }
  case 8:
    // Only the ranges treated as cased are folded. Clearing the low bit elsewhere could merge two
    // different characters, so those are returned as they are; the same holds for sets 9 and 10.
    return (uiIndex > 51 || ui16U == 0x0804 || ui16U == 0x0826) ? ui16U : ui16YC;
  case 9:
    return uiIndex > 83 ? ui16U : ui16YC;
  case 10:
    return uiIndex > 143 ? ui16U : ui16YC;
  case 13:
    if (uiIndex <= 46) {
      return ui16U;
    }
    // Characters that share collation 199 get small values of their own. 0x0DA7 has index 167, so
    // entry 2 gives 3, and ArabSubColToYCChr[3] is 0x0DA7 again.
    if (ui16Col == 199) {
      if (uiIndex <= 164) {
        return 7;
      }
      if (uiIndex - 165 < sizeof(fyc_alefSubColTbl)) {
        return fyc_alefSubColTbl[uiIndex - 165];
      }
    }
    if (uiIndex > 180) {
      return ui16U;
    }
    // Index 64 reaches this test only with a collation other than 199, since with 199 it has
    // already returned 7 above.
    return uiIndex == 64 ? 8 : ui16YC;
  case 14:
    if (uiIndex <= 63) {
      return ui16YC;
    }
    return (fyc_ar2BitTbl[(uiIndex - 64) >> 3] & (0x80 >> ((uiIndex - 64) & 7))) ? ui16U : ui16YC;
  default:
    return ui16YC;
  }
}
