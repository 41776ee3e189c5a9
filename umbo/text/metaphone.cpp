// Phonetic (Double Metaphone) codes of the words of a UTF-8 stream. The codes
// end up in stored index keys, so every rule below is part of the stored
// format: a change reorders or orphans keys of existing databases.
#include <string.h>

#include "umbo/text/text.h"

namespace {

// Characters kept of one word, a joined "van "-style prefix included.
constexpr TKUINT METAPHONE_MAX_WORD = 27;
constexpr TKUINT METAPHONE_MAX_CODE = 4;

struct MetaWord {
  TKUINT16 uzChars[METAPHONE_MAX_WORD];
  TKINT iLength;
  bool bSlavoGermanic;

  // Positions outside the word read as blanks.
  TKUINT16 at(TKINT iPos) const {
    return (iPos < 0 || iPos >= iLength) ? static_cast<TKUINT16>(' ') : uzChars[iPos];
  }

  // True when the characters from iPos on are those of pszText (lower-case
  // ASCII, blanks allowed).
  bool matches(TKINT iPos, const char *pszText) const {
    for (; *pszText; pszText++, iPos++) {
      if (at(iPos) != static_cast<TKUINT16>(static_cast<TKBYTE>(*pszText))) {
        return false;
      }
    }
    return true;
  }

  // True when any of the texts (all of the same length) starts at iPos.
  template <typename... Texts> bool matchesAny(TKINT iPos, Texts... pszTexts) const {
    return (matches(iPos, pszTexts) || ...);
  }

  bool isVowel(TKINT iPos) const {
    switch (at(iPos)) {
    case 'a':
    case 'e':
    case 'i':
    case 'o':
    case 'u':
    case 'y':
      return true;
    default:
      return false;
    }
  }

  bool contains(const char *pszText) const {
    for (TKINT iPos = 0; iPos < iLength; iPos++) {
      if (matches(iPos, pszText)) {
        return true;
      }
    }
    return false;
  }
};

// The two codes under construction.
struct MetaCodes {
  char szPrimary[METAPHONE_MAX_CODE + 1];
  char szAlternate[METAPHONE_MAX_CODE + 1];
  TKUINT uiPrimaryLen;
  TKUINT uiAlternateLen;
  bool bFull;

  MetaCodes() : uiPrimaryLen(0), uiAlternateLen(0), bFull(false) {
    szPrimary[0] = 0;
    szAlternate[0] = 0;
  }

  // The same string for both codes.
  void add(const char *pszBoth) { add(pszBoth, nullptr); }
  void add(const char *pszMain, const char *pszAlt) {
    bFull = f_addMetaphone(pszMain, pszAlt, szPrimary, &uiPrimaryLen, szAlternate, &uiAlternateLen);
  }
};

// Reads one word as step 1 of the coder assembles it: white space before it
// is skipped, its characters are lower-cased and kept up to the cap, and it
// ends at the next white space (consumed) or at the end of the stream. A
// lone "san", "van", "von" or "mac" followed by white space and then another
// character is joined with the word that character starts.
RCODE readWord(IF_IStream *pIStream, MetaWord *pWord) {
  TKUINT16 uzChar = 0;
  RCODE rc;
  bool bJoining = false;

  pWord->iLength = 0;
  for (;;) {
    rc = f_readUTF8CharAsUnicode(pIStream, &uzChar);
    if (rc == TK_ERR_EOF) {
      return pWord->iLength ? TK_OK : TK_ERR_EOF;
    }
    if (RC_BAD(rc)) {
      return rc;
    }
    if (f_isWhitespace(uzChar)) {
      if (!pWord->iLength) {
        continue;
      }
      if (bJoining || pWord->iLength != 3 || !(pWord->matchesAny(0, "san", "van", "von", "mac"))) {
        return TK_OK;
      }
      // The character after the prefix decides: more white space leaves
      // the three letters alone, anything else starts the joined word.
      bJoining = true;
      rc = f_readUTF8CharAsUnicode(pIStream, &uzChar);
      if (rc == TK_ERR_EOF) {
        return TK_OK;
      }
      if (RC_BAD(rc)) {
        return rc;
      }
      if (f_isWhitespace(uzChar)) {
        return TK_OK;
      }
      pWord->uzChars[pWord->iLength++] = ' ';
    }
    if (pWord->iLength < static_cast<TKINT>(METAPHONE_MAX_WORD)) {
      pWord->uzChars[pWord->iLength++] = f_uniToLower(uzChar);
    }
  }
}

// Step 3: the Double Metaphone walk over the lower-cased word.
void codeWord(const MetaWord &w, MetaCodes *pCodes) {
  MetaCodes &c = *pCodes;
  const TKINT iLength = w.iLength;
  const TKINT iLast = iLength - 1;
  const bool bSlavo = w.bSlavoGermanic;
  TKINT i = 0;

  // Silent first letters.
  if (w.matchesAny(0, "gn", "kn", "pn", "wr", "ps")) {
    i = 1;
  }
  // An initial 'x' sounds as 's' ("xavier").
  if (w.at(0) == 'x') {
    c.add("S");
    i = 1;
  }

  while (!c.bFull && i < iLength) {
    switch (w.at(i)) {
    case 'a':
    case 'e':
    case 'i':
    case 'o':
    case 'u':
    case 'y':
      // Every initial vowel codes as 'A'.
      if (i == 0) {
        c.add("A");
      }
      i += 1;
      break;

    case 'b':
      // "-mb" ("dumb") has been passed over by 'm'.
      c.add("P");
      i += w.at(i + 1) == 'b' ? 2 : 1;
      break;

    case 0x00E7: // c cedilla
      c.add("S");
      i += 1;
      break;

    case 'c':
      // Germanic "-ach-" ("bacher", "macher") but not "-achi-" or "-ache-".
      if (i > 1 && !w.isVowel(i - 2) && w.matches(i - 1, "ach") && w.at(i + 2) != 'i' &&
          (w.at(i + 2) != 'e' || w.matchesAny(i - 2, "bacher", "macher"))) {
        c.add("K");
        i += 2;
        break;
      }
      if (i == 0 && w.matches(i, "caesar")) {
        c.add("S");
        i += 2;
        break;
      }
      // Italian "chianti".
      if (w.matches(i, "chia")) {
        c.add("K");
        i += 2;
        break;
      }
      if (w.matches(i, "ch")) {
        // "michael"
        if (i > 0 && w.matches(i, "chae")) {
          c.add("K", "X");
          i += 2;
          break;
        }
        // Greek roots: "chemistry", "chorus".
        if (i == 0 &&
            (w.matchesAny(i + 1, "harac", "haris") ||
             w.matchesAny(i + 1, "hor", "hym", "hia", "hem")) &&
            !w.matches(0, "chore")) {
          c.add("K");
          i += 2;
          break;
        }
        // Germanic, Greek or otherwise "ch" for a "kh" sound.
        if ((w.matchesAny(0, "van ", "von ") || w.matches(0, "sch")) ||
            w.matchesAny(i - 2, "orches", "archit", "orchid") || w.matchesAny(i + 2, "t", "s") ||
            ((w.matchesAny(i - 1, "a", "o", "u", "e") || i == 0) &&
             w.matchesAny(i + 2, "l", "r", "n", "m", "b", "h", "f", "v", "w", " "))) {
          c.add("K");
        } else if (i > 0) {
          if (w.matches(0, "mc")) {
            c.add("K");
          } else {
            c.add("X", "K");
          }
        } else {
          c.add("X");
        }
        i += 2;
        break;
      }
      // "czerny", but not "-wicz".
      if (w.matches(i, "cz") && !w.matches(i - 2, "wicz")) {
        c.add("S", "X");
        i += 2;
        break;
      }
      // "focaccia"
      if (w.matches(i + 1, "cia")) {
        c.add("X");
        i += 3;
        break;
      }
      // A double 'c', but not "mcclellan".
      if (w.matches(i, "cc") && !(i == 1 && w.at(0) == 'm')) {
        // "bellocchio" but not "bacchus"
        if (w.matchesAny(i + 2, "i", "e", "h") && !w.matches(i + 2, "hu")) {
          // "accident", "accede", "succeed"
          if ((i == 1 && w.at(i - 1) == 'a') || w.matchesAny(i - 1, "uccee", "ucces")) {
            c.add("KS");
          } else {
            // "bacci", "bertucci"
            c.add("X");
          }
          i += 3;
          break;
        }
        c.add("K");
        i += 2;
        break;
      }
      if (w.matchesAny(i, "ck", "cg", "cq")) {
        c.add("K");
        i += 2;
        break;
      }
      if (w.matchesAny(i, "ci", "ce", "cy")) {
        // Italian against English.
        if (w.matchesAny(i, "cio", "cie", "cia")) {
          c.add("S", "X");
        } else {
          c.add("S");
        }
        i += 2;
        break;
      }
      c.add("K");
      // Joined names: "mac caffrey", "mac gregor".
      if (w.matchesAny(i + 1, " c", " q", " g")) {
        i += 3;
      } else if (w.matchesAny(i + 1, "c", "k", "q") && !w.matchesAny(i + 1, "ce", "ci")) {
        i += 2;
      } else {
        i += 1;
      }
      break;

    case 'd':
      if (w.matches(i, "dg")) {
        if (w.matchesAny(i + 2, "i", "e", "y")) {
          // "edge"
          c.add("J");
          i += 3;
        } else {
          // "edgar"
          c.add("TK");
          i += 2;
        }
        break;
      }
      c.add("T");
      i += w.matchesAny(i, "dt", "dd") ? 2 : 1;
      break;

    case 'f':
      i += w.at(i + 1) == 'f' ? 2 : 1;
      c.add("F");
      break;

    case 'g':
      if (w.at(i + 1) == 'h') {
        if (i > 0 && !w.isVowel(i - 1)) {
          c.add("K");
          i += 2;
          break;
        }
        // "ghislane", "ghiradelli"
        if (i == 0) {
          c.add(w.at(i + 2) == 'i' ? "J" : "K");
          i += 2;
          break;
        }
        // Parker's rule: "hugh", "bough", "broughton".
        if ((i > 1 && w.matchesAny(i - 2, "b", "h", "d")) ||
            (i > 2 && w.matchesAny(i - 3, "b", "h", "d")) ||
            (i > 3 && w.matchesAny(i - 4, "b", "h"))) {
          i += 2;
          break;
        }
        // "laugh", "mclaughlin", "cough", "gough", "rough", "tough"
        if (i > 2 && w.at(i - 1) == 'u' && w.matchesAny(i - 3, "c", "g", "l", "r", "t")) {
          c.add("F");
        } else if (i > 0 && w.at(i - 1) != 'i') {
          c.add("K");
        }
        i += 2;
        break;
      }
      if (w.at(i + 1) == 'n') {
        if (i == 1 && w.isVowel(0) && !bSlavo) {
          c.add("KN", "N");
        } else if (!w.matches(i + 2, "ey") && w.at(i + 1) != 'y' && !bSlavo) {
          // not "cagney"
          c.add("N", "KN");
        } else {
          c.add("KN");
        }
        i += 2;
        break;
      }
      // "tagliaro"
      if (w.matches(i + 1, "li") && !bSlavo) {
        c.add("KL", "L");
        i += 2;
        break;
      }
      // "-ges-", "-gep-", "-gel-", "-gie-" at the start.
      if (i == 0 && (w.at(i + 1) == 'y' || w.matchesAny(i + 1, "es", "ep", "eb", "el", "ey", "ib",
                                                        "il", "in", "ie", "ei", "er"))) {
        c.add("K", "J");
        i += 2;
        break;
      }
      // "-ger-", "-gy-"
      if ((w.matches(i + 1, "er") || w.at(i + 1) == 'y') &&
          !w.matchesAny(0, "danger", "ranger", "manger") && !w.matchesAny(i - 1, "e", "i") &&
          !w.matchesAny(i - 1, "rgy", "ogy")) {
        c.add("K", "J");
        i += 2;
        break;
      }
      // Italian "biaggi".
      if (w.matchesAny(i + 1, "e", "i", "y") || w.matchesAny(i - 1, "aggi", "oggi")) {
        if (w.matchesAny(0, "van ", "von ") || w.matches(0, "sch") || w.matches(i + 1, "et")) {
          // obviously Germanic
          c.add("K");
        } else if (w.matches(i + 1, "ier ")) {
          // always soft with a French ending
          c.add("J");
        } else {
          c.add("J", "K");
        }
        i += 2;
        break;
      }
      i += w.at(i + 1) == 'g' ? 2 : 1;
      c.add("K");
      break;

    case 'h':
      // Kept only first before a vowel or between two vowels.
      if ((i == 0 || w.isVowel(i - 1)) && w.isVowel(i + 1)) {
        c.add("H");
        i += 2;
      } else {
        i += 1;
      }
      break;

    case 'j':
      // Obviously Spanish: "jose", "san jacinto".
      if (w.matches(i, "jose") || w.matches(0, "san ")) {
        if ((i == 0 && w.at(i + 4) == ' ') || w.matches(0, "san ")) {
          c.add("H");
        } else {
          c.add("J", "H");
        }
        i += 1;
        break;
      }
      if (i == 0 && !w.matches(i, "jose")) {
        // "yankelovich", "jankelowicz"
        c.add("J", "A");
      } else if (w.isVowel(i - 1) && !bSlavo && (w.at(i + 1) == 'a' || w.at(i + 1) == 'o')) {
        // Spanish "bajador"
        c.add("J", "H");
      } else if (i == iLast) {
        // The alternate code gets nothing here.
        c.add("J", " ");
      } else if (!w.matchesAny(i + 1, "l", "t", "k", "s", "n", "m", "b", "z") &&
                 !w.matchesAny(i - 1, "s", "k", "l")) {
        c.add("J");
      }
      i += w.at(i + 1) == 'j' ? 2 : 1;
      break;

    case 'k':
      i += w.at(i + 1) == 'k' ? 2 : 1;
      c.add("K");
      break;

    case 'l':
      if (w.at(i + 1) == 'l') {
        // Spanish "cabrillo", "gallegos": the alternate code gets nothing.
        if ((i == iLength - 3 && w.matchesAny(i - 1, "illo", "illa", "alle")) ||
            ((w.matchesAny(iLast - 1, "as", "os") || w.matchesAny(iLast, "a", "o")) &&
             w.matches(i - 1, "alle"))) {
          c.add("L", " ");
          i += 2;
          break;
        }
        i += 2;
      } else {
        i += 1;
      }
      c.add("L");
      break;

    case 'm':
      // "dumb", "thumb", "plumber"
      if ((w.matches(i - 1, "umb") && (i + 1 == iLast || w.matches(i + 2, "er"))) ||
          w.at(i + 1) == 'm') {
        i += 2;
      } else {
        i += 1;
      }
      c.add("M");
      break;

    case 'n':
      i += w.at(i + 1) == 'n' ? 2 : 1;
      c.add("N");
      break;

    case 0x00F1: // n tilde
      i += 1;
      c.add("N");
      break;

    case 'p':
      if (w.at(i + 1) == 'h') {
        c.add("F");
        i += 2;
        break;
      }
      // "campbell", "raspberry"
      i += w.matchesAny(i + 1, "p", "b") ? 2 : 1;
      c.add("P");
      break;

    case 'q':
      i += w.at(i + 1) == 'q' ? 2 : 1;
      c.add("K");
      break;

    case 'r':
      // French "rogier", but not "hochmeier".
      if (i == iLast && !bSlavo && w.matches(i - 2, "ie") && !w.matchesAny(i - 4, "me", "ma")) {
        c.add("", "R");
      } else {
        c.add("R");
      }
      i += w.at(i + 1) == 'r' ? 2 : 1;
      break;

    case 's':
      // "island", "isle", "carlisle", "carlysle"
      if (w.matchesAny(i - 1, "isl", "ysl")) {
        i += 1;
        break;
      }
      // "sugar-"
      if (i == 0 && w.matches(i, "sugar")) {
        c.add("X", "S");
        i += 1;
        break;
      }
      if (w.matches(i, "sh")) {
        // Germanic
        if (w.matchesAny(i + 1, "heim", "hoek", "holm", "holz")) {
          c.add("S");
        } else {
          c.add("X");
        }
        i += 2;
        break;
      }
      // Italian and Armenian.
      if (w.matchesAny(i, "sio", "sia") || w.matches(i, "sian")) {
        if (!bSlavo) {
          c.add("S", "X");
        } else {
          c.add("S");
        }
        i += 3;
        break;
      }
      // German and anglicised forms ("smith" matches "schmidt", "snider"
      // matches "schneider"); also the Slavic "-sz-".
      if ((i == 0 && w.matchesAny(i + 1, "m", "n", "l", "w")) || w.matches(i + 1, "z")) {
        c.add("S", "X");
        i += w.matches(i + 1, "z") ? 2 : 1;
        break;
      }
      if (w.matches(i, "sc")) {
        // Schlesinger's rule.
        if (w.at(i + 2) == 'h') {
          // Dutch "school", "schooner"
          if (w.matchesAny(i + 3, "oo", "er", "en", "uy", "ed", "em")) {
            // "schermerhorn", "schenker"
            if (w.matchesAny(i + 3, "er", "en")) {
              c.add("X", "SK");
            } else {
              c.add("SK");
            }
          } else if (i == 0 && !w.isVowel(3) && w.at(3) != 'w') {
            c.add("X", "S");
          } else {
            c.add("X");
          }
          i += 3;
          break;
        }
        if (w.matchesAny(i + 2, "i", "e", "y")) {
          c.add("S");
        } else {
          c.add("SK");
        }
        i += 3;
        break;
      }
      // French "resnais", "artois"
      if (i == iLast && w.matchesAny(i - 2, "ai", "oi")) {
        c.add("", "S");
      } else {
        c.add("S");
      }
      i += w.matchesAny(i + 1, "s", "z") ? 2 : 1;
      break;

    case 't':
      if (w.matches(i, "tion") || w.matchesAny(i, "tia", "tch")) {
        c.add("X");
        i += 3;
        break;
      }
      if (w.matches(i, "th") || w.matches(i, "tth")) {
        // "thomas", "thames", or Germanic
        if (w.matchesAny(i + 2, "om", "am") || w.matchesAny(0, "van ", "von ") ||
            w.matches(0, "sch")) {
          c.add("T");
        } else {
          c.add("0", "T");
        }
        i += 2;
        break;
      }
      i += w.matchesAny(i + 1, "t", "d") ? 2 : 1;
      c.add("T");
      break;

    case 'v':
      i += w.at(i + 1) == 'v' ? 2 : 1;
      c.add("F");
      break;

    case 'w':
      if (w.matches(i, "wr")) {
        c.add("R");
        i += 2;
        break;
      }
      if (i == 0 && (w.isVowel(i + 1) || w.matches(i, "wh"))) {
        if (w.isVowel(i + 1)) {
          // "wasserman" matches "vasserman"
          c.add("A", "F");
        } else {
          // "uomo" matches "womo"
          c.add("A");
        }
      }
      // "arnow" matches "arnoff"
      if ((i == iLast && w.isVowel(i - 1)) ||
          w.matchesAny(i - 1, "ewski", "ewsky", "owski", "owsky") || w.matches(0, "sch")) {
        c.add("", "F");
        i += 1;
        break;
      }
      // Polish "filipowicz"
      if (w.matchesAny(i, "wicz", "witz")) {
        c.add("TS", "FX");
        i += 4;
        break;
      }
      i += 1;
      break;

    case 'x':
      // French "breaux"
      if (!(i == iLast && (w.matchesAny(i - 3, "iau", "eau") || w.matchesAny(i - 2, "au", "ou")))) {
        c.add("KS");
      }
      i += w.matchesAny(i + 1, "c", "x") ? 2 : 1;
      break;

    case 'z':
      // Chinese pinyin "zhao"
      if (w.at(i + 1) == 'h') {
        c.add("J");
        i += 2;
        break;
      }
      if (w.matchesAny(i + 1, "zo", "zi", "za") || (bSlavo && i > 0 && w.at(i - 1) != 't')) {
        c.add("S", "TS");
      } else {
        c.add("S");
      }
      i += w.at(i + 1) == 'z' ? 2 : 1;
      break;

    default:
      i += 1;
      break;
    }
  }
}

} // namespace

bool f_addMetaphone(const char *pszMain, const char *pszAlt, char *pszPrimary,
                    TKUINT *puiPrimaryLen, char *pszAlternate, TKUINT *puiAlternateLen) {
  auto append = [](const char *pszFrom, char *pszCode, TKUINT *puiLen) {
    for (; pszFrom && *pszFrom && *puiLen < METAPHONE_MAX_CODE; pszFrom++) {
      // A blank stands for "nothing" in the alternate strings.
      if (*pszFrom != ' ') {
        pszCode[(*puiLen)++] = *pszFrom;
      }
    }
    pszCode[*puiLen] = 0;
  };

  append(pszMain, pszPrimary, puiPrimaryLen);
  if (pszAlternate) {
    append(pszAlt ? pszAlt : pszMain, pszAlternate, puiAlternateLen);
  }
  return *puiPrimaryLen >= METAPHONE_MAX_CODE &&
         (!pszAlternate || *puiAlternateLen >= METAPHONE_MAX_CODE);
}

TKUINT f_metaStrToNum(const char *pszMetaphone) {
  TKUINT uiNum = 0;
  TKUINT uiChars = 0;
  for (; uiChars < METAPHONE_MAX_CODE; uiChars++) {
    TKUINT uiDigit;
    const char cChar = pszMetaphone ? pszMetaphone[uiChars] : 0;
    if (!cChar) {
      break;
    }
    switch (cChar) {
    case 'A':
      uiDigit = 1;
      break;
    case 'F':
      uiDigit = 2;
      break;
    case 'H':
      uiDigit = 3;
      break;
    case 'J':
      uiDigit = 4;
      break;
    case 'K':
      uiDigit = 5;
      break;
    case 'L':
      uiDigit = 6;
      break;
    case 'M':
      uiDigit = 7;
      break;
    case 'N':
      uiDigit = 8;
      break;
    case 'P':
      uiDigit = 9;
      break;
    case 'R':
      uiDigit = 10;
      break;
    case 'S':
      uiDigit = 11;
      break;
    case 'T':
      uiDigit = 12;
      break;
    case 'X':
      uiDigit = 13;
      break;
    default:
      // Including "0", the code of "th".
      uiDigit = 0;
      break;
    }
    uiNum = (uiNum << 4) | uiDigit;
  }
  // A shorter code is filled with 0 digits.
  for (; uiChars < METAPHONE_MAX_CODE; uiChars++) {
    uiNum <<= 4;
  }
  return uiNum;
}

RCODE f_getNextMetaphone(IF_IStream *pIStream, TKUINT *puiMetaphone, TKUINT *puiAltMetaphone) {
  MetaWord word;
  MetaCodes codes;

  *puiMetaphone = 0;
  if (puiAltMetaphone) {
    *puiAltMetaphone = 0;
  }
  RCODE rc = readWord(pIStream, &word);
  if (RC_BAD(rc)) {
    return rc;
  }
  word.bSlavoGermanic =
      word.contains("w") || word.contains("k") || word.contains("cz") || word.contains("witz");
  codeWord(word, &codes);

  *puiMetaphone = f_metaStrToNum(codes.szPrimary);
  if (puiAltMetaphone) {
    *puiAltMetaphone = f_metaStrToNum(codes.szAlternate);
  }
  return TK_OK;
}
