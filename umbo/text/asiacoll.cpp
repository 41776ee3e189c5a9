// The Asian collation (languages 34-38) and the conversions between the
// full-width sets 0x24-0x27 and their half-width or ASCII forms.
#include "umbo/text/asia_tables.h"
#include "umbo/text/coll_tables.h"
#include "umbo/text/collation.h"
#include "umbo/text/text.h"

using namespace umbo_tables;

namespace {

// Converts characters between the full-width sets and their narrow forms, and derives collation
// values for Asian text. A code holds its set in the high byte and its index in the low byte.
// ambYCAsiaGetCollation builds on both converters: it widens half-width Kana so that they share
// the Kana tables, and narrows other full-width characters so that they sort through the US table.
// Where two input characters form one, the result 2 tells the caller to step over both.
inline constexpr TKUINT16 VOICED_MARK_11 = 0x0B3D;
inline constexpr TKUINT16 SEMI_VOICED_MARK_11 = 0x0B3E;
inline constexpr TKUINT16 LONG_VOWEL_24 = 0x241B;
inline constexpr TKUINT KANA_N_INDEX = 82; // ン: the position after it is ヴ

// Returns the row in place, not a copy, because the collation derives the row's number from its
// address.
const YC_ASIA_ROW *ch24Row(TKUINT uiIndex) {
  for (const YC_ASIA_ROW &row : fyc_Ch24ColTbl) {
    if (row.ucIndex == uiIndex) {
      return &row;
    }
  }
  return nullptr;
}

// The set-0x24 full-width form of an ASCII punctuation mark, 0 when none.
TKUINT16 zenOfAscii(const uint8_t *pTbl, TKUINT uiPos) {
  return pTbl[uiPos] == 0xFF ? 0 : static_cast<TKUINT16>(0x2400 | pTbl[uiPos]);
}

} // namespace

// Returns 0 when there is no narrow form. A voiced Kana splits into its plain half-width form and
// a mark; a caller that passes null for the mark gets the plain form alone.
TKUINT16 f_ycZenToHankaku(TKUINT16 ui16YC, TKUINT16 *pui16Mark) {
  TKUINT uiIndex = ui16YC & 0xFF;
  if (pui16Mark) {
    *pui16Mark = 0;
  }
  switch (ui16YC >> 8) {
  case 0x24:
    for (const YC_ASIA_ROW &row : Zen24ToHankaku) {
      if (row.ucIndex == uiIndex) {
        return row.ui16Value;
      }
    }
    return 0;
  case 0x25:
    // Digits and letters lie at a fixed distance from ASCII: 0x250F gives 0x30, '0', and 0x2520
    // gives 0x41, 'A'.
    return (uiIndex >= 0x0F && uiIndex <= 0x5D) ? static_cast<TKUINT16>(uiIndex + 0x21) : 0;
  case 0x26: {
    if (uiIndex < KANA_POSITIONS) {
      TKBYTE v = MapCS26ToCharSet11[uiIndex];
      // Tested before the flag bits, because 0xFF has them set too. Otherwise bit 0x80 asks for a
      // sound mark, bit 0x40 picks the semi-voiced one, and the low six bits are the set 11 index:
      // a byte 0xC5 would mean 0x0B05 with the semi-voiced mark.
      if (v == 0xFF) {
        return 0;
      }
      if (v & 0x80) {
        if (pui16Mark) {
          *pui16Mark = (v & 0x40) ? SEMI_VOICED_MARK_11 : VOICED_MARK_11;
        }
        return static_cast<TKUINT16>(0x0B00 + (v & 0x3F));
      }
      return static_cast<TKUINT16>(0x0B00 + v);
    }
    // Greek: capitals from 0x5E, small letters from 0x7E, 24 each; the
    // narrow set keeps two variant pairs among its letters.
    bool bSmall = uiIndex >= 0x7E;
    TKUINT a = uiIndex - (bSmall ? 0x7E : 0x5E);
    // Turns away the gaps: 0x56-0x5D before the capitals, 0x76-0x7D between the cases, and
    // everything from 0x96.
    if (uiIndex < 0x5E || a >= 24) {
      return 0;
    }
    // Steps over the variant pairs at 2 and 0x13. The second test works on the already shifted
    // value, so the order matters: index 0x70 starts as 18, becomes 19, then 20, and gives 0x0828.
    if (a >= 2) {
      a++;
    }
    if (a >= 0x13) {
      a++;
    }
    return static_cast<TKUINT16>(0x0800 + 2 * a + (bSmall ? 1 : 0));
  }
  case 0x27:
    // Narrow capitals are even and small letters odd: 0x2701 gives 0x0A02, and 0x2731 gives 0x09A1
    // + 0x62 = 0x0A03.
    if (uiIndex <= 0x20) {
      return static_cast<TKUINT16>(0x0A00 + 2 * uiIndex);
    }
    if (uiIndex >= 0x30 && uiIndex <= 0x50) {
      return static_cast<TKUINT16>(0x09A1 + 2 * uiIndex);
    }
    return 0;
  default:
    return 0;
  }
}

// Returns how many input characters the full-width form covers: 2 when a sound mark was merged, 0
// when there is no form, in which case *pui16Zen is left untouched.
TKUINT f_ycHanToZenkaku(TKUINT16 ui16YC, TKUINT16 ui16NextYC, TKUINT16 *pui16Zen) {
  TKUINT16 ui16Zen = 0;
  TKUINT uiResult = 1;
  TKUINT uiIndex = ui16YC & 0xFF;
  if (ui16YC < 0x100) {
    if (ui16YC >= 0x20 && ui16YC <= 0x2F) {
      ui16Zen = zenOfAscii(From0AToZen, ui16YC - 0x20);
    } else if (ui16YC >= ':' && ui16YC <= '@') {
      ui16Zen = zenOfAscii(From0BToZen, ui16YC - ':');
    } else if (ui16YC >= '[' && ui16YC <= '`') {
      ui16Zen = zenOfAscii(From0CToZen, ui16YC - '[');
    } else if (ui16YC >= '{' && ui16YC <= '~') {
      ui16Zen = zenOfAscii(From0DToZen, ui16YC - '{');
    } else if ((ui16YC >= '0' && ui16YC <= '9') || (ui16YC >= 'A' && ui16YC <= 'Z') ||
               (ui16YC >= 'a' && ui16YC <= 'z')) {
      // The inverse of the offset in f_ycZenToHankaku: 0x30 + 0x24DF = 0x250F.
      ui16Zen = static_cast<TKUINT16>(ui16YC + 0x24DF);
    }
  } else if ((ui16YC >> 8) == 8 && uiIndex <= 0x33) {
    if (From8ToZen[uiIndex] != 0xFF) {
      ui16Zen = static_cast<TKUINT16>(0x2600 | From8ToZen[uiIndex]);
    }
  } else if ((ui16YC >> 8) == 10) {
    // Only the Russian letters (the first 33 pairs) have full-width forms.
    if (uiIndex < 66) {
      ui16Zen = static_cast<TKUINT16>((uiIndex & 1) ? 0x2730 + uiIndex / 2 : 0x2700 + uiIndex / 2);
    }
  } else if ((ui16YC >> 8) == 11) {
    if (uiIndex <= 4) {
      ui16Zen = static_cast<TKUINT16>(0x2400 | From11AToZen[uiIndex]);
    } else if (uiIndex == 0x3D) {
      ui16Zen = 0x240A;
    } else if (uiIndex == 0x3E) {
      ui16Zen = 0x240B;
    } else if (uiIndex < 0x3D) {
      TKUINT v = From11BToZen[uiIndex - 5];
      if (v == 0xFF) {
        ui16Zen = LONG_VOWEL_24;
      } else {
        ui16Zen = static_cast<TKUINT16>(0x2600 | v);
        // v + 2 stays inside the Kana block: v is at most 0x52.
        if (ui16NextYC == VOICED_MARK_11 && v != KANA_N_INDEX &&
            KanaSubColTbl[v + 1] == KANA_SUB_VOICED) {
          ui16Zen = static_cast<TKUINT16>(0x2601 + v);
          uiResult = 2;
        } else if (ui16NextYC == SEMI_VOICED_MARK_11 &&
                   KanaSubColTbl[v + 2] == KANA_SUB_SEMI_VOICED) {
          ui16Zen = static_cast<TKUINT16>(0x2602 + v);
          uiResult = 2;
        }
      }
    }
  } else {
    for (const YC_ASIA_ROW &row : Zen24ToHankaku) {
      if (row.ui16Value == ui16YC) {
        ui16Zen = static_cast<TKUINT16>(0x2400 | row.ucIndex);
        break;
      }
    }
  }
  if (!ui16Zen) {
    return 0;
  }
  *pui16Zen = ui16Zen;
  return uiResult;
}

// Returns the number of characters used, or 0 when there is no collation value; then the collation
// is 0xFFFF and the sub-collation holds the character. ui16PrevCol is the value of the character
// before and matters only to the long-vowel and iteration marks.
TKUINT ambYCAsiaGetCollation(TKUINT16 ui16YC, TKUINT16 ui16NextYC, TKUINT16 ui16PrevCol,
                             TKUINT16 *pui16Col, TKUINT16 *pui16SubCol, TKBYTE *pucCaseFlags,
                             bool bCaseInsensitive) {
  TKUINT uiResult = 1;
  TKBYTE ucFlags = 0;
  TKUINT16 ui16Col = 0xFFFF;
  TKUINT16 ui16SubCol = 0;

  // Shifted to start at 0x200, above the Kana values: 0x2B00 gives 0x0200.
  if (ui16YC > 0x2AFF) {
    *pui16Col = static_cast<TKUINT16>(ui16YC - 0x2900);
    *pui16SubCol = 0;
    *pucCaseFlags = 0;
    return 1;
  }
  if ((ui16YC >> 8) == 11) {
    TKUINT16 ui16Zen;
    TKUINT uiHan = f_ycHanToZenkaku(ui16YC, ui16NextYC, &ui16Zen);
    if (uiHan) {
      ui16YC = ui16Zen;
      uiResult = uiHan;
      ucFlags |= ASIA_CASE_CONVERTED;
    }
  }
  if (ui16YC > 0x23FF) {
    TKUINT uiSet = ui16YC >> 8;
    TKUINT uiIndex = ui16YC & 0xFF;
    // Hiragana and Katakana of one position share both values, and only the case flag parts them:
    // 0x2560 and 0x2602 are both position 2. bCaseInsensitive has no effect here.
    if ((uiSet == 0x25 && uiIndex >= 0x5E && uiIndex - 0x5E < KANA_POSITIONS) ||
        (uiSet == 0x26 && uiIndex < KANA_POSITIONS)) {
      TKUINT uiKana = uiSet == 0x25 ? uiIndex - 0x5E : uiIndex;
      *pui16Col = static_cast<TKUINT16>(0x100 | KanaColTbl[uiKana]);
      *pui16SubCol = KanaSubColTbl[uiKana];
      if (uiSet == 0x26) {
        ucFlags |= ASIA_CASE_UPPER;
      }
      *pucCaseFlags = ucFlags;
      return uiResult;
    }
    TKUINT16 ui16Han = f_ycZenToHankaku(ui16YC, nullptr);
    // A narrow form in set 11 is no help, since the US table is not used for those marks; they go
    // by their set 0x24 row.
    if (!ui16Han || (ui16Han >> 8) == 11) {
      const YC_ASIA_ROW *pRow = uiSet == 0x24 ? ch24Row(uiIndex) : nullptr;
      if (pRow && pRow->ui16Value) {
        ui16Col = pRow->ui16Value;
        ui16SubCol = ui16Col < 256 ? static_cast<TKUINT16>(pRow - fyc_Ch24ColTbl + 1) : 0;
      } else if (uiSet == 0x24 && uiIndex == 27 && ui16PrevCol >= 0x100 &&
                 (ui16PrevCol & 0xFF) < KANA_VOWEL_COUNT) {
        // The long-vowel mark sorts as the vowel of the Kana before it; the
        // mark itself stays in the sub-collation so that keys give it back.
        ui16Col = static_cast<TKUINT16>(0x100 | KanaColToVowel[ui16PrevCol & 0xFF]);
        ui16SubCol = ui16YC;
      } else if (uiSet == 0x24 &&
                 ((uiIndex >= 18 && uiIndex <= 21) || uiIndex == 23 || uiIndex == 24) &&
                 ui16PrevCol >= 256 && ui16PrevCol <= 511) {
        // An iteration mark repeats the value before it: after 0x0105 it sorts as 0x0105, with its
        // own code in the sub-collation. Without a previous value in 0x100-0x1FF it has none.
        ui16Col = ui16PrevCol;
        ui16SubCol = ui16YC;
      } else {
        *pui16Col = 0xFFFF;
        *pui16SubCol = ui16YC;
        *pucCaseFlags = ucFlags;
        return 0;
      }
      *pui16Col = ui16Col;
      *pui16SubCol = ui16SubCol;
      *pucCaseFlags = ucFlags;
      return uiResult;
    }
    ui16YC = ui16Han;
    ucFlags |= ASIA_CASE_CONVERTED;
  }

  // 255 stands for no value, so without a table every character that gets here ends in the 0
  // return below.
  ui16Col = gv_pui16USCollationTable ? gv_pui16USCollationTable[ui16YC] : 255;
  // Ignoring case sets the flag for both cases, so that their flags agree.
  if (bCaseInsensitive || f_ycIsUpper(ui16YC)) {
    ucFlags |= ASIA_CASE_UPPER;
  }
  // The sub-collation is built from the upper-case form, which leaves case to the flags.
  TKUINT16 ui16Upper = f_ycUpper(ui16YC);
  if (ui16Col == 255) {
    *pui16Col = 0xFFFF;
    *pui16SubCol = ui16Upper;
    *pucCaseFlags = ucFlags;
    return 0;
  }
  switch (ui16YC >> 8) {
  case 1: {
    TKUINT16 ui16Base;
    TKUINT16 ui16Dia;
    // A character that splits is told apart by its diacritic's table entry, or 0 beyond the table;
    // one that does not split keeps its whole upper-case code.
    if (f_breakYCChar(ui16Upper, &ui16Base, &ui16Dia) == 0) {
      TKUINT uiMark = ui16Dia & 0xFF;
      ui16SubCol = uiMark < sizeof(fyc_dia60Tbl) ? fyc_dia60Tbl[uiMark] : 0;
    } else {
      ui16SubCol = ui16Upper;
    }
    break;
  }
  case 8:
    // 0x0804 and 0x0826 are the variant letters that f_ycZenToHankaku steps over. They and the
    // codes past 0x0833 keep their own code, while the other letters leave the sub-collation at 0.
    if (ui16Upper > 0x0833 || ui16Upper == 0x0804 || ui16Upper == 0x0826) {
      ui16SubCol = ui16Upper;
    }
    break;
  case 10:
    if (ui16Upper > 0x0A8F) {
      ui16SubCol = ui16Upper;
    }
    break;
  default:
    break;
  }
  *pui16Col = ui16Col;
  *pui16SubCol = ui16SubCol;
  *pucCaseFlags = ucFlags;
  return uiResult;
}
