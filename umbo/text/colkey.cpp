// Collated key text: the builders that turn text into index-key form and
// the decoders that turn a key back into YC characters.
#include "umbo/text/colkey.h"
#include "umbo/text/asia_tables.h"
#include "umbo/text/coll_tables.h"
#include "umbo/text/collation.h"
#include "umbo/text/text.h"

#include <cstring>

using namespace umbo_tables;

namespace {

// Builds collation keys from UTF-8 streams and decodes them back into YC units, in an alphabetic
// form with one-byte collation values and an Asian form with two-byte values. A key holds the
// collation values first, then optional first-substring and truncation markers, a sub-collation
// bit string, and case information. Builders collect these parts side by side in a scratch key,
// and copy them to the caller's buffer only once reading has ended. Decoders walk the parts in the
// same order: collation values give base characters, sub-collation entries refine or insert
// characters, and case bits are applied last. Builder and decoder must therefore agree on the
// number of entries and case bits per character, and on the language.
inline constexpr TKBYTE MARK_FIRST_SUBSTRING = 0x03;
inline constexpr TKBYTE MARK_TRUNCATED = 0x0C;
inline constexpr TKBYTE MARK_SUBCOL = 0x07;
inline constexpr TKBYTE MARK_CASE = 0x05;
// Written in place of case bits when no lower-case character was seen, so such a key spends one
// byte on case whatever its length.
inline constexpr TKBYTE MARK_ALL_UPPER = 0x06;
inline constexpr TKBYTE MARK_ALL_UPPER_GR = 0x04;
// For this language the case bytes are stored inverted and the all-upper marker is 0x04 instead of
// 0x06, which puts it below MARK_CASE rather than above it.
inline constexpr TKUINT LANG_GR = 18;

inline constexpr TKUINT MAX_USABLE = 248;
inline constexpr TKUINT MAX_ASIA_USABLE = 244;
// The usable limits stop a key after at most a few bytes more than 248;
// the scratch parts leave ample room for that.
inline constexpr TKUINT SCRATCH_BYTES = 512;

// These languages can leave a character out of the collation bytes altogether. Its sub-collation
// entry then carries it, which changes both how the bit string ends and how it is decoded.
inline bool isHebArabLang(TKUINT uiLang) {
  return uiLang == 2 || uiLang == 11 || uiLang == 19 || uiLang == 32;
}

// Bit strings are written most significant bit first. A whole-character
// entry puts its 16-bit value in the two bytes after the byte that holds
// the end of its prefix (the bits between stay 0) and the next entry
// starts after them.
class BitWriter {
public:
  // Zero bits are never written, only skipped over, so the buffer must start out cleared.
  BitWriter() { std::memset(m_ucBits, 0, sizeof(m_ucBits)); }

  // Appends the low uiCount bits of uiValue, highest first: put(0x2, 2) appends 1, 0. The length
  // also advances for bits past the buffer, which are dropped.
  void put(TKUINT uiValue, TKUINT uiCount) {
    while (uiCount--) {
      if ((uiValue >> uiCount) & 1) {
        setBit(m_uiBits);
      }
      m_uiBits++;
    }
  }
  void putOnes(TKUINT uiCount) { put((1u << uiCount) - 1, uiCount); }
  void putWhole(TKUINT uiPrefixOnes, TKUINT16 ui16Value) {
    putOnes(uiPrefixOnes);
    // Counting from the byte after the current position leaves at least one 0 bit behind the
    // prefix, which readEntryKind needs to find its end. A prefix ending at bit 5 puts the value
    // in bytes 1 and 2 and the next entry at bit 24; one ending at bit 8 leaves byte 1 as padding
    // and uses bytes 2 and 3.
    TKUINT uiByte = m_uiBits / 8 + 1;
    if (uiByte + 1 < sizeof(m_ucBits)) {
      m_ucBits[uiByte] = static_cast<TKBYTE>(ui16Value >> 8);
      m_ucBits[uiByte + 1] = static_cast<TKBYTE>(ui16Value);
    }
    m_uiBits = (uiByte + 2) * 8;
  }
  TKUINT bits() const { return m_uiBits; }
  // Rounds up to whole bytes; the unused low bits of the last byte are 0.
  TKUINT bytes() const { return (m_uiBits + 7) / 8; }
  const TKBYTE *data() const { return m_ucBits; }
  // Back to an earlier length; the bits after it are cleared again.
  void truncate(TKUINT uiBits) {
    // Clearing is required because setBit only ORs: a bit left over from an undone entry would
    // show through the next one written there.
    for (TKUINT ui = uiBits; ui < m_uiBits && ui / 8 < sizeof(m_ucBits); ui++) {
      m_ucBits[ui / 8] &= static_cast<TKBYTE>(~(0x80 >> (ui % 8)));
    }
    m_uiBits = uiBits;
  }

private:
  void setBit(TKUINT uiBit) {
    if (uiBit / 8 < sizeof(m_ucBits)) {
      m_ucBits[uiBit / 8] |= static_cast<TKBYTE>(0x80 >> (uiBit % 8));
    }
  }

  TKBYTE m_ucBits[SCRATCH_BYTES];
  TKUINT m_uiBits = 0;
};

// Reads a bit string of a known length in bytes; every read that would pass
// the end fails instead.
class BitReader {
public:
  BitReader(const TKBYTE *pucBits, TKUINT uiLen) : m_pucBits(pucBits), m_uiLen(uiLen) {}

  // Leaves the position alone, so the same bit can be read again; on failure the output is not
  // touched.
  bool peek(TKUINT *puiBit) const {
    if (m_uiPos / 8 >= m_uiLen) {
      return false;
    }
    *puiBit = (m_pucBits[m_uiPos / 8] >> (7 - m_uiPos % 8)) & 1;
    return true;
  }
  bool get(TKUINT *puiBit) {
    if (!peek(puiBit)) {
      return false;
    }
    m_uiPos++;
    return true;
  }
  // Reads the highest bit first, the reverse of BitWriter::put. A failure partway has already
  // consumed bits, so the callers give up on the key instead of going on.
  bool getBits(TKUINT uiCount, TKUINT *puiValue) {
    TKUINT uiValue = 0;
    while (uiCount--) {
      TKUINT uiBit;
      if (!get(&uiBit)) {
        return false;
      }
      uiValue = (uiValue << 1) | uiBit;
    }
    *puiValue = uiValue;
    return true;
  }
  // The value of a whole-character layout whose prefix ends here.
  bool getWhole(TKUINT16 *pui16Value) {
    // Same position rule as BitWriter::putWhole; the two have to change together.
    TKUINT uiByte = m_uiPos / 8 + 1;
    if (uiByte + 1 >= m_uiLen) {
      return false;
    }
    *pui16Value = static_cast<TKUINT16>(m_pucBits[uiByte] << 8 | m_pucBits[uiByte + 1]);
    m_uiPos = (uiByte + 2) * 8;
    return true;
  }
  // Rounds up to the byte boundary where the next part of the key starts.
  TKUINT bytesUsed() const { return (m_uiPos + 7) / 8; }

private:
  const TKBYTE *m_pucBits;
  TKUINT m_uiLen;
  TKUINT m_uiPos = 0;
};

// Reads the kind of a sub-collation entry: 0 none, 1 diacritic (1, 0),
// 2 whole character (1, 1, 0...), 3 inserted character (1, 1, 1, 0...),
// 4 Unicode character (1, 1, 1, 1, 0...). The padding bit that tells the
// longer prefixes apart is left unread. False when the bits run out or
// five 1 bits follow.
bool readEntryKind(BitReader &reader, TKUINT *puiKind) {
  TKUINT uiBit;
  if (!reader.get(&uiBit)) {
    return false;
  }
  if (!uiBit) {
    *puiKind = 0;
    return true;
  }
  if (!reader.get(&uiBit)) {
    return false;
  }
  if (!uiBit) {
    *puiKind = 1;
    return true;
  }
  // The 0 that ends the prefix is only peeked at because getWhole computes the value's place from
  // the end of the 1 bits. With the prefix ending at bit 7 the value is in byte 1; had the padding
  // bit been consumed, position 8 would point to byte 2.
  for (TKUINT uiKind = 2; uiKind <= 4; uiKind++) {
    if (!reader.peek(&uiBit)) {
      return false;
    }
    if (!uiBit) {
      *puiKind = uiKind;
      return true;
    }
    if (uiKind == 4) {
      return false;
    }
    reader.get(&uiBit);
  }
  return false;
}

// Output of the decoders: units with room for the terminating 0 unit.
class UnitOut {
public:
  UnitOut(TKUINT16 *puzOut, TKUINT uiRoomBytes) : m_puzOut(puzOut), m_uiCap(uiRoomBytes / 2) {}

  // The strict comparison holds back one unit for the terminator: 8 bytes of room give 4 units, of
  // which 3 can be filled. hasRoomFor(0) therefore asks whether the terminator itself fits.
  bool hasRoomFor(TKUINT uiUnits) const { return m_uiCount + uiUnits < m_uiCap; }
  bool push(TKUINT16 uzUnit) {
    if (!hasRoomFor(1)) {
      return false;
    }
    m_puzOut[m_uiCount++] = uzUnit;
    return true;
  }
  // Shifts the units from uiAt onwards up by one. Inserting at the current count is the same as
  // appending.
  bool insert(TKUINT uiAt, TKUINT16 uzUnit) {
    if (!hasRoomFor(1) || uiAt > m_uiCount) {
      return false;
    }
    std::memmove(m_puzOut + uiAt + 1, m_puzOut + uiAt, (m_uiCount - uiAt) * sizeof(TKUINT16));
    m_puzOut[uiAt] = uzUnit;
    m_uiCount++;
    return true;
  }
  TKUINT16 &at(TKUINT ui) { return m_puzOut[ui]; }
  TKUINT count() const { return m_uiCount; }
  void setCount(TKUINT uiCount) { m_uiCount = uiCount; }
  TKUINT16 *data() { return m_puzOut; }
  // Writes the 0 unit (always room for it once the output had any).
  void finish() {
    if (m_uiCount < m_uiCap) {
      m_puzOut[m_uiCount] = 0;
    }
  }
  TKUINT capBytes() const { return m_uiCap * 2; }

private:
  TKUINT16 *m_puzOut;
  TKUINT m_uiCap;
  TKUINT m_uiCount = 0;
};

// Lower case as f_ycToMixed makes it.
TKUINT16 mixedLower(TKUINT16 uzChar) {
  TKUINT uiIndex = uzChar & 0xFF;
  switch (uzChar >> 8) {
  case 0:
    return (uzChar >= 'A' && uzChar <= 'Z') ? static_cast<TKUINT16>(uzChar + 0x20) : uzChar;
  case 1:
    return (uiIndex >= 26 && uiIndex <= 241) ? static_cast<TKUINT16>(uzChar | 1) : uzChar;
  case 8:
    return uiIndex <= 69 ? static_cast<TKUINT16>(uzChar | 1) : uzChar;
  case 10:
    return uiIndex <= 199 ? static_cast<TKUINT16>(uzChar | 1) : uzChar;
  default:
    return uzChar;
  }
}

// ---------------------------------------------------------------------------
// Alphabetic builder
// ---------------------------------------------------------------------------

struct AlphaKey {
  TKBYTE ucCol[SCRATCH_BYTES];
  TKUINT uiColLen = 0;
  BitWriter subCol;
  BitWriter caseBits;
  bool bAnySubCol = false;
  bool bAnyLower = false;
};

TKUINT16 collationOf(TKUINT16 ui16YC, TKUINT uiLang) {
  if (uiLang == 0) {
    // Without the table each character gets 255, which the builder treats as having no usable
    // collation, so the character is stored by its Unicode value.
    return gv_pui16USCollationTable ? gv_pui16USCollationTable[ui16YC] : 255;
  }
  return f_ycGetCollationImp(ui16YC, uiLang);
}

// Seven bits in all: the prefix 1, 0 and a five-bit value, which the decoders map back to a mark
// or a character.
void putDiacritic(AlphaKey &key, TKUINT uiValue) {
  key.subCol.put(0x2, 2);
  key.subCol.put(uiValue & 0x1F, 5);
  key.bAnySubCol = true;
}

// For characters that the collation byte and a five-bit value cannot restore: the full upper-case
// YC code goes into the entry and replaces the decoded base character.
void putWholeChar(AlphaKey &key, TKUINT16 ui16YC) {
  key.subCol.putWhole(2, ui16YC);
  key.bAnySubCol = true;
}

inline bool ar2Marked(TKUINT uiIndex) {
  // The table holds one bit per index from 64 on, highest bit first: index 75 is 11 places in, so
  // it tests byte 1 with mask 0x10.
  return uiIndex >= 64 && (fyc_ar2BitTbl[(uiIndex - 64) >> 3] & (0x80 >> ((uiIndex - 64) & 7)));
}

// The sub-collation entry of a character with a collation below 253; c is
// its upper-case form.
void putAlphaEntry(AlphaKey &key, TKUINT16 c, TKUINT16 ui16Col, TKUINT uiLang) {
  TKUINT uiIndex = c & 0xFF;
  if (c < 0x100) {
    key.subCol.put(0, 1);
    return;
  }
  switch (c >> 8) {
  case 1: {
    TKUINT16 ui16Base;
    TKUINT16 ui16Dia;
    // A character that splits into base and mark needs only the mark here, since the base comes
    // back from the collation byte. One that does not split is stored whole.
    if (f_breakYCChar(c, &ui16Base, &ui16Dia) == 0) {
      TKUINT uiMark = ui16Dia & 0xFF;
      TKUINT uiValue = uiMark < sizeof(fyc_dia60Tbl) ? fyc_dia60Tbl[uiMark] : 0;
      // Mark 7 gets the value 9 in these languages, overriding the table.
      if (uiMark == 7 && (uiLang == 5 || uiLang == 12 || uiLang == 28 || uiLang == 30)) {
        uiValue = 9;
      }
      putDiacritic(key, uiValue);
    } else {
      putWholeChar(key, c);
    }
    return;
  }
  case 8:
    if (uiIndex > 51 || c == 0x0804 || c == 0x0826) {
      putWholeChar(key, c);
      return;
    }
    break;
  case 9:
    if (uiIndex > 83) {
      putWholeChar(key, c);
      return;
    }
    break;
  case 10:
    if (uiIndex > 143) {
      putWholeChar(key, c);
      return;
    }
    break;
  case 13:
    if (uiIndex <= 46) {
      putWholeChar(key, c);
      return;
    }
    // Collation 199 is shared by several characters, and the five-bit value tells them apart:
    // indexes 47 to 164 all give 7, and 165 to 180 take their value from table positions 0 to 15.
    if (ui16Col == 199 && uiIndex <= 180) {
      putDiacritic(key, uiIndex <= 164 ? 7 : fyc_alefSubColTbl[uiIndex - 165]);
      return;
    }
    if (uiIndex > 180) {
      putWholeChar(key, c);
      return;
    }
    if (uiIndex == 64) {
      putDiacritic(key, 8);
      return;
    }
    break;
  case 14:
    if (ar2Marked(uiIndex)) {
      putWholeChar(key, c);
      return;
    }
    break;
  default:
    break;
  }
  key.subCol.put(0, 1);
}

TKUINT alphaSubColBytes(const AlphaKey &key, TKUINT uiLang) {
  // The extra bit guarantees a 0 entry after the last real one, which tells the decoder that no
  // more left-out characters follow. 16 bits thus take 3 bytes here instead of 2, while 15 bits
  // still take 2.
  return isHebArabLang(uiLang) ? (key.subCol.bits() + 8) / 8 : key.subCol.bytes();
}

// The length of the key if it ended now with the given markers.
TKUINT alphaKeyLen(const AlphaKey &key, TKUINT uiLang, bool bFirstSubstring, bool bTruncated) {
  TKUINT uiLen = key.uiColLen + (bFirstSubstring ? 1 : 0) + (bTruncated ? 1 : 0);
  if (!uiLen && !key.bAnySubCol) {
    return 0;
  }
  if (key.bAnySubCol) {
    uiLen += 1 + alphaSubColBytes(key, uiLang);
  }
  return uiLen + 1 + (key.bAnyLower ? key.caseBits.bytes() : 0);
}

// Tells whether text remains after a key has stopped at a limit. The character it reads is
// consumed, and the end of the stream counts as success with nothing more.
RCODE readOneMore(IF_IStream *pStream, bool *pbMore) {
  TKUINT16 uzChar;
  RCODE rc = f_readUTF8CharAsUnicode(pStream, &uzChar);
  *pbMore = rc == TK_OK;
  return rc == TK_ERR_EOF ? TK_OK : rc;
}

} // namespace

// Reads characters until the stream ends or a limit is reached, adding collation bytes, one or
// more sub-collation entries and case bits for each. *puiColStrLen is the buffer size on entry and
// the key length on return. The output buffer and lengths are written only on success; no
// characters and no markers give a key of length 0.
RCODE ambUTF8ToColText(IF_PosIStream *pStream, TKBYTE *pucColStr, TKUINT *puiColStrLen,
                       bool bCaseInsensitive, TKUINT *puiCollationLen, TKUINT *puiCaseLen,
                       TKUINT uiLanguage, TKUINT uiCharLimit, bool bFirstSubstring,
                       bool bDataTruncated, bool *pbOriginalCharsLost, bool *pbDataTruncated) {
  RCODE rc;
  TKUINT uiBufSize = *puiColStrLen;
  if (uiBufSize < AMB_MIN_COLTEXT_BUF) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  // The subtraction is unsigned, so it relies on the minimum size checked above being at least 8.
  TKUINT uiUsable = uiBufSize - 8 < MAX_USABLE ? uiBufSize - 8 : MAX_USABLE;
  AlphaKey key;
  bool bTruncated = bDataTruncated;
  bool bCharsLost = false;

  for (;;) {
    TKUINT16 uzChar;
    if ((rc = f_readUTF8CharAsUnicode(pStream, &uzChar)) != TK_OK) {
      if (rc == TK_ERR_EOF) {
        break;
      }
      return rc;
    }
    TKUINT16 uzSecond = 0;
    bool bTwoIntoOne = false;
    // A language may treat two characters as one sorting unit; the second then arrives in
    // uzSecond. Language 0 skips this test.
    if (uiLanguage != 0 && (rc = f_ycCheckDoubleCollation(pStream, false, true, &uzChar, &uzSecond,
                                                          &bTwoIntoOne, uiLanguage)) != TK_OK) {
      return rc;
    }
    TKUINT16 ui16YC;
    if (!f_unicodeToYC(uzChar, &ui16YC)) {
      ui16YC = 0xFFFE;
    }
    TKUINT16 ui16SecondYC = 0;
    if (uzSecond && !f_unicodeToYC(uzSecond, &ui16SecondYC)) {
      ui16SecondYC = 0xFFFE;
    }

    // What the character adds is undone when the key would no longer fit.
    TKUINT uiColLen = key.uiColLen;
    TKUINT uiSubBits = key.subCol.bits();
    TKUINT uiCaseBits = key.caseBits.bits();
    bool bAnySubCol = key.bAnySubCol;
    bool bAnyLower = key.bAnyLower;

    // ASCII is judged by its Unicode value, anything else by its YC code. Characters without case,
    // such as digits, count as upper case and so do not force case bits into the key.
    bool bUpper = uzChar < 0x7F ? !(uzChar >= 'a' && uzChar <= 'z') : f_ycIsUpper(ui16YC);
    if (!bCaseInsensitive) {
      key.caseBits.put(bUpper ? 1 : 0, 1);
      if (!bUpper) {
        key.bAnyLower = true;
      }
    }
    TKUINT16 ui16Col = collationOf(ui16YC, uiLanguage);
    key.ucCol[key.uiColLen++] = static_cast<TKBYTE>(ui16Col);
    // Clears the low bit to get the upper-case partner, the reverse of mixedLower. The entry
    // always describes the upper-case form, because case is kept separately.
    TKUINT16 ui16UpperYC =
        (ui16YC > 0xFF && !f_ycIsUpper(ui16YC)) ? static_cast<TKUINT16>(ui16YC & ~1u) : ui16YC;

    if (ui16Col < 253) {
      putAlphaEntry(key, ui16UpperYC, ui16Col, uiLanguage);
      if (uzSecond) {
        bCharsLost = true;
        // The second character has its own place in the decoded text, so it needs its own entry.
        key.subCol.put(0, 1);
        if (bTwoIntoOne) {
          // A joined pair is marked by writing the value one higher, twice: 131 becomes 132, 132,
          // which f_colStr2YCStr reads back as C and H. Two bytes keep the count in step with the
          // two decoded characters.
          TKBYTE ucJoined = static_cast<TKBYTE>(key.ucCol[key.uiColLen - 1] + 1);
          key.ucCol[key.uiColLen - 1] = ucJoined;
          key.ucCol[key.uiColLen++] = ucJoined;
          if (!bCaseInsensitive) {
            bool bSecondUpper =
                uzSecond < 0x7F ? !(uzSecond >= 'a' && uzSecond <= 'z') : f_ycIsUpper(ui16SecondYC);
            key.caseBits.put(bSecondUpper ? 1 : 0, 1);
            if (!bSecondUpper) {
              key.bAnyLower = true;
            }
          }
        } else {
          key.ucCol[key.uiColLen++] = static_cast<TKBYTE>(collationOf(ui16SecondYC, uiLanguage));
          if (!bCaseInsensitive) {
            key.caseBits.put(bUpper ? 1 : 0, 1);
          }
        }
      }
    } else if (ui16Col == 253 && isHebArabLang(uiLanguage)) {
      // The character takes no part in the main ordering, so its collation byte is withdrawn and
      // the entry carries its YC code. Its case bit stays, because the decoder inserts the
      // character before it applies the case bits.
      key.uiColLen--;
      key.subCol.putWhole(3, ui16UpperYC);
      key.bAnySubCol = true;
    } else {
      // The collation byte stays and decodes to 0xFFFF, with the Unicode value inserted after it.
      key.subCol.putWhole(4, uzChar);
      key.bAnySubCol = true;
      if (!bCaseInsensitive) {
        // Two decoded units need two case bits. This one is 1 so that the Unicode value is not
        // changed to lower case.
        key.caseBits.put(1, 1);
      }
    }

    // Tested as if truncated, so that there is still room for the truncation marker if a later
    // character has to be dropped.
    if (alphaKeyLen(key, uiLanguage, bFirstSubstring, true) > uiBufSize) {
      key.uiColLen = uiColLen;
      key.subCol.truncate(uiSubBits);
      key.caseBits.truncate(uiCaseBits);
      key.bAnySubCol = bAnySubCol;
      key.bAnyLower = bAnyLower;
      bTruncated = true;
      break;
    }
    // A soft limit that counts both bit strings whether or not they will be stored. Plain ASCII in
    // a large buffer, with case kept, stops after 198 characters: 198 + 25 + 25 = 248. A joined
    // pair adds two bytes at once and can pass uiCharLimit by one.
    if ((uiCharLimit && key.uiColLen >= uiCharLimit) ||
        key.uiColLen + key.subCol.bytes() + key.caseBits.bytes() >= uiUsable) {
      bool bMore;
      if ((rc = readOneMore(pStream, &bMore)) != TK_OK) {
        return rc;
      }
      // Stopping exactly at the end of the text is not truncation. A flag already set by the
      // caller is kept.
      if (bMore) {
        bTruncated = true;
      }
      break;
    }
  }

  TKUINT uiLen = 0;
  TKUINT uiCaseLen = 0;
  // The order of the parts below is fixed: the decoder tests for each marker once, in this
  // sequence.
  std::memcpy(pucColStr, key.ucCol, key.uiColLen);
  uiLen = key.uiColLen;
  if (bFirstSubstring) {
    pucColStr[uiLen++] = MARK_FIRST_SUBSTRING;
  }
  if (bTruncated) {
    pucColStr[uiLen++] = MARK_TRUNCATED;
  }
  // Characters left out of the collation still make a key.
  if (uiLen || key.bAnySubCol) {
    if (key.bAnySubCol) {
      TKUINT uiSubBytes = alphaSubColBytes(key, uiLanguage);
      pucColStr[uiLen++] = MARK_SUBCOL;
      std::memcpy(pucColStr + uiLen, key.subCol.data(), uiSubBytes);
      uiLen += uiSubBytes;
    }
    if (key.bAnyLower) {
      TKUINT uiCaseBytes = key.caseBits.bytes();
      pucColStr[uiLen++] = MARK_CASE;
      for (TKUINT ui = 0; ui < uiCaseBytes; ui++) {
        TKBYTE uc = key.caseBits.data()[ui];
        // The inversion includes the padding bits of the last byte; f_ycToMixed undoes it with the
        // same language test.
        pucColStr[uiLen++] = uiLanguage == LANG_GR ? static_cast<TKBYTE>(~uc) : uc;
      }
      uiCaseLen = 1 + uiCaseBytes;
    } else {
      pucColStr[uiLen++] = uiLanguage == LANG_GR ? MARK_ALL_UPPER_GR : MARK_ALL_UPPER;
      uiCaseLen = 1;
    }
  }
  if (puiCollationLen) {
    *puiCollationLen = key.uiColLen;
  }
  if (puiCaseLen) {
    *puiCaseLen = uiCaseLen;
  }
  // Only ever set to true, so the caller has to initialize it; the truncation flag below is
  // written either way.
  if (pbOriginalCharsLost && bCharsLost) {
    *pbOriginalCharsLost = true;
  }
  if (pbDataTruncated) {
    *pbDataTruncated = bTruncated;
  }
  *puiColStrLen = uiLen;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Asian builder
// ---------------------------------------------------------------------------

namespace {

// Parts of an Asian key while it grows. Each character adds two collation bytes, one sub-collation
// entry and two case bits.
struct AsiaKey {
  TKBYTE ucCol[SCRATCH_BYTES];
  TKUINT uiColLen = 0;
  BitWriter subCol;
  BitWriter caseBits;
  bool bAnySubCol = false;
};

// Counterpart of alphaKeyLen, with two-byte markers. Case bits are always included when the key is
// not empty, so three characters and a truncation marker without sub-collation take 6 + 2 + 2 + 1
// = 11 bytes.
TKUINT asiaKeyLen(const AsiaKey &key, bool bFirstSubstring, bool bTruncated) {
  TKUINT uiLen = key.uiColLen + (bFirstSubstring ? 2 : 0) + (bTruncated ? 2 : 0);
  if (!uiLen) {
    return 0;
  }
  if (key.bAnySubCol) {
    uiLen += 2 + key.subCol.bytes();
  }
  return uiLen + 2 + key.caseBits.bytes();
}

// One character of lookahead. bHave is false both before the first read and at the end of the
// stream.
struct PendingChar {
  bool bHave = false;
  TKUINT16 uzChar = 0;
};

RCODE readPending(IF_IStream *pStream, PendingChar *pChar) {
  RCODE rc = f_readUTF8CharAsUnicode(pStream, &pChar->uzChar);
  pChar->bHave = rc == TK_OK;
  return rc == TK_ERR_EOF ? TK_OK : rc;
}

} // namespace

// Works like ambUTF8ToColText, but keeps one character of lookahead and the previous collation
// value, since a character's collation can depend on both neighbours. Lengths are again in bytes,
// and the output is written only on success.
RCODE f_asiaUTF8ToColText(IF_IStream *pStream, TKBYTE *pucColStr, TKUINT *puiColStrLen,
                          bool bCaseInsensitive, TKUINT *puiCollationLen, TKUINT *puiCaseLen,
                          TKUINT uiCharLimit, bool bFirstSubstring, bool bDataTruncated,
                          bool *pbDataTruncated) {
  RCODE rc;
  TKUINT uiBufSize = *puiColStrLen;
  if (uiBufSize < AMB_MIN_ASIA_COLTEXT_BUF) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  // Also an unsigned subtraction, which relies on the minimum size being at least 12.
  TKUINT uiUsable = uiBufSize - 12 < MAX_ASIA_USABLE ? uiBufSize - 12 : MAX_ASIA_USABLE;
  AsiaKey key;
  bool bTruncated = bDataTruncated;
  TKUINT16 ui16PrevCol = 0;
  PendingChar cur;
  PendingChar next;

  for (;;) {
    if (!cur.bHave && (rc = readPending(pStream, &cur)) != TK_OK) {
      return rc;
    }
    if (!cur.bHave) {
      break;
    }
    TKUINT16 ui16Col;
    TKUINT16 ui16SubCol = 0;
    TKBYTE ucFlags = 0;
    TKUINT16 ui16YC;
    bool bControl = cur.uzChar < 0x20;
    if (bControl) {
      // Control characters share this value and are told apart by the Unicode value in their
      // entry. It also keeps them clear of the low values used as markers.
      ui16Col = 0xFFFF;
    } else if (f_unicodeToYC(cur.uzChar, &ui16YC)) {
      if (!next.bHave && (rc = readPending(pStream, &next)) != TK_OK) {
        return rc;
      }
      TKUINT16 ui16NextYC = 0;
      if (next.bHave && !f_unicodeToYC(next.uzChar, &ui16NextYC)) {
        ui16NextYC = 0;
      }
      // A result of 2 means that the next character was absorbed into this one, so it is dropped
      // from the lookahead and not processed again.
      if (ambYCAsiaGetCollation(ui16YC, ui16NextYC, ui16PrevCol, &ui16Col, &ui16SubCol, &ucFlags,
                                bCaseInsensitive) == 2) {
        next.bHave = false;
      }
    } else {
      // Without a YC code the Unicode value itself serves as collation value; the decoder
      // recognizes it by its high byte.
      ui16Col = cur.uzChar;
    }

    TKUINT uiSubBits = key.subCol.bits();
    TKUINT uiCaseBits = key.caseBits.bits();
    bool bAnySubCol = key.bAnySubCol;

    key.ucCol[key.uiColLen++] = static_cast<TKBYTE>(ui16Col >> 8);
    key.ucCol[key.uiColLen++] = static_cast<TKBYTE>(ui16Col);
    if (bControl) {
      key.subCol.putWhole(4, cur.uzChar);
      key.bAnySubCol = true;
    } else if (!ui16SubCol) {
      // Values below 32 fit the five-bit entry, larger ones are stored whole, and 0 costs a single
      // bit.
      key.subCol.put(0, 1);
    } else if (ui16SubCol < 32) {
      key.subCol.put(0x2, 2);
      key.subCol.put(ui16SubCol, 5);
      key.bAnySubCol = true;
    } else {
      key.subCol.putWhole(2, ui16SubCol);
      key.bAnySubCol = true;
    }
    // Width first, then case: f_asiaColStr2YCStr reads the pair in this order.
    key.caseBits.put((ucFlags & ASIA_CASE_CONVERTED) ? 1 : 0, 1);
    key.caseBits.put((ucFlags & ASIA_CASE_UPPER) ? 1 : 0, 1);

    // Same undo as in the alphabetic builder: the character just added is removed whole, so all
    // three parts still describe the same characters.
    if (asiaKeyLen(key, bFirstSubstring, true) > uiBufSize) {
      key.uiColLen -= 2;
      key.subCol.truncate(uiSubBits);
      key.caseBits.truncate(uiCaseBits);
      key.bAnySubCol = bAnySubCol;
      bTruncated = true;
      break;
    }
    ui16PrevCol = ui16Col;
    // The lookahead moves up to become the current character. If it was absorbed or never read,
    // cur is empty and the next pass reads from the stream.
    cur = next;
    next.bHave = false;
    // Two case bits per two collation bytes make one bit per byte, hence the (uiColLen + 7) / 8:
    // ten characters give 20 bytes and 20 bits, or 3 case bytes.
    if ((uiCharLimit && key.uiColLen >= uiCharLimit) ||
        key.uiColLen + (key.uiColLen + 7) / 8 + key.subCol.bytes() >= uiUsable) {
      if (!cur.bHave && (rc = readPending(pStream, &cur)) != TK_OK) {
        return rc;
      }
      if (cur.bHave) {
        bTruncated = true;
      }
      break;
    }
  }

  TKUINT uiLen = key.uiColLen;
  TKUINT uiCaseLen = 0;
  std::memcpy(pucColStr, key.ucCol, key.uiColLen);
  if (bFirstSubstring) {
    // The leading 0 keeps the two-byte alignment and makes the marker a value below 13, where the
    // decoder stops reading collation values.
    pucColStr[uiLen++] = 0;
    pucColStr[uiLen++] = MARK_FIRST_SUBSTRING;
  }
  if (bTruncated) {
    pucColStr[uiLen++] = 0;
    pucColStr[uiLen++] = MARK_TRUNCATED;
  }
  if (uiLen) {
    if (key.bAnySubCol) {
      pucColStr[uiLen++] = 0;
      pucColStr[uiLen++] = MARK_SUBCOL;
      std::memcpy(pucColStr + uiLen, key.subCol.data(), key.subCol.bytes());
      uiLen += key.subCol.bytes();
    }
    pucColStr[uiLen++] = 0;
    pucColStr[uiLen++] = MARK_CASE;
    std::memcpy(pucColStr + uiLen, key.caseBits.data(), key.caseBits.bytes());
    uiLen += key.caseBits.bytes();
    uiCaseLen = 2 + key.caseBits.bytes();
  }
  if (puiCollationLen) {
    *puiCollationLen = key.uiColLen;
  }
  if (puiCaseLen) {
    *puiCaseLen = uiCaseLen;
  }
  if (pbDataTruncated) {
    *pbDataTruncated = bTruncated;
  }
  *puiColStrLen = uiLen;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Decoders
// ---------------------------------------------------------------------------

TKUINT f_ycToMixed(TKUINT16 *puzChars, TKUINT uiLenBytes, const TKBYTE *pucCase,
                   TKUINT uiLanguage) {
  TKUINT uiChars = uiLenBytes / 2;
  TKBYTE ucFlip = uiLanguage == LANG_GR ? 0xFF : 0;
  for (TKUINT ui = 0; ui < uiChars; ui++) {
    if (!((pucCase[ui / 8] ^ ucFlip) & (0x80 >> (ui % 8)))) {
      puzChars[ui] = mixedLower(puzChars[ui]);
    }
  }
  return (uiChars + 7) / 8;
}

// Reverses ambUTF8ToColText. *puiOutLen is the room in bytes on entry, including the terminator,
// and the text length without it on return. Characters with no YC form come out as 0xFFFF and are
// counted in *puiUnconvChars.
RCODE f_colStr2YCStr(const TKBYTE *pucColStr, TKUINT uiColStrLen, TKUINT16 *puzOut,
                     TKUINT *puiOutLen, TKUINT uiLanguage, TKUINT *puiUnconvChars,
                     bool *pbDataTruncated, bool *pbFirstSubstring) {
  UnitOut out(puzOut, *puiOutLen);
  TKUINT uiPos = 0;
  TKUINT uiUnconv = 0;
  bool bHebArab = isHebArabLang(uiLanguage);

  // Markers are all below 13 and valid collation bytes start at 32, so the values between them can
  // only be damage.
  while (uiPos < uiColStrLen && pucColStr[uiPos] >= 13) {
    TKBYTE uc = pucColStr[uiPos++];
    TKUINT16 uzFirst = 0xFFFF;
    TKUINT16 uzSecond = 0;
    if (uc < 32) {
      return TK_ERR_DATA_ERROR;
    }
    if (uc == 255 || uc == 253 || uc == 254) {
      uiUnconv++;
    } else if (uiLanguage != 0 && (uc == 132 || uc == 139 || uc == 145)) {
      // The byte is stored twice for a joined pair but decoded once into two units, so its twin is
      // skipped here.
      uzFirst = uc == 145 ? 'L' : 'C';
      uzSecond = uc == 145 ? 'L' : 'H';
      if (uiPos < uiColStrLen && pucColStr[uiPos] == uc) {
        uiPos++;
      }
    } else if (bHebArab && uc >= 170 && uc <= 197) {
      uzFirst = static_cast<TKUINT16>(0x0900 + uc - 170);
    } else if (bHebArab && uc >= 198) {
      uzFirst = HebArabColToYCChr[uc - 198];
    } else {
      uzFirst = colToYCChr[uc - 32];
    }
    // A 0 in a table means no character. It must not reach the output, where it would end the text
    // early.
    if (!uzFirst) {
      uzFirst = 0xFFFF;
      uiUnconv++;
    }
    if (!out.push(uzFirst) || (uzSecond && !out.push(uzSecond))) {
      return TK_ERR_BUFFER_OVERFLOW;
    }
  }
  // Catches a buffer too small even for the terminator when there were no collation bytes to push.
  if (!out.hasRoomFor(0)) {
    return TK_ERR_BUFFER_OVERFLOW;
  }

  bool bFirstSub = false;
  bool bTruncated = false;
  if (uiPos < uiColStrLen && pucColStr[uiPos] == MARK_FIRST_SUBSTRING) {
    bFirstSub = true;
    uiPos++;
  }
  if (uiPos < uiColStrLen && pucColStr[uiPos] == MARK_TRUNCATED) {
    bTruncated = true;
    uiPos++;
  }
  if (uiPos < uiColStrLen && pucColStr[uiPos] == MARK_SUBCOL) {
    uiPos++;
    BitReader reader(pucColStr + uiPos, uiColStrLen - uiPos);
    TKUINT ui = 0;
    for (;;) {
      // Other languages have exactly one entry per decoded character and stop here. For these,
      // entries continue past the last character until a 0 entry.
      bool bTrailing = ui >= out.count();
      if (bTrailing && !bHebArab) {
        break;
      }
      TKUINT uiKind;
      if (!readEntryKind(reader, &uiKind)) {
        return TK_ERR_DATA_ERROR;
      }
      if (bTrailing) {
        // Characters left out of the collation at the end of the text.
        TKUINT16 ui16Value;
        if (uiKind == 0) {
          break;
        }
        if (uiKind != 3 || !reader.getWhole(&ui16Value)) {
          return TK_ERR_DATA_ERROR;
        }
        if (!out.push(ui16Value)) {
          return TK_ERR_BUFFER_OVERFLOW;
        }
        // The appended character raised the count as well, so ui still equals it and the next
        // entry is again a trailing one.
        ui++;
        continue;
      }
      TKUINT16 &uzCur = out.at(ui);
      switch (uiKind) {
      case 0:
        ui++;
        break;
      case 1: {
        TKUINT uiValue;
        if (!reader.getBits(5, &uiValue)) {
          return TK_ERR_DATA_ERROR;
        }
        // The base character is still upper case, as case comes later. If the mark cannot be
        // combined with it, the base character stays as it is.
        if (uzCur < 0x80) {
          TKUINT16 ui16Combined;
          if (uiValue < sizeof(ml1_COLtoD) &&
              f_combineYCChar(&ui16Combined, uzCur, ml1_COLtoD[uiValue]) == 0) {
            uzCur = ui16Combined;
          }
        } else if ((uzCur >> 8) == 13 && uiValue < 9) {
          uzCur = ArabSubColToYCChr[uiValue];
        }
        ui++;
        break;
      }
      case 2:
        if (!reader.getWhole(&uzCur)) {
          return TK_ERR_DATA_ERROR;
        }
        ui++;
        break;
      case 3: {
        TKUINT16 ui16Value;
        if (!reader.getWhole(&ui16Value)) {
          return TK_ERR_DATA_ERROR;
        }
        if (!out.insert(ui, ui16Value)) {
          return TK_ERR_BUFFER_OVERFLOW;
        }
        ui++; // the current character still has its own entry to come
        break;
      }
      default: {
        TKUINT16 ui16Value;
        if (!reader.getWhole(&ui16Value)) {
          return TK_ERR_DATA_ERROR;
        }
        if (!out.insert(ui + 1, ui16Value)) {
          return TK_ERR_BUFFER_OVERFLOW;
        }
        // Steps over the 0xFFFF and the inserted Unicode value, which share one entry.
        ui += 2;
        break;
      }
      }
    }
    uiPos += reader.bytesUsed();
  }
  if (uiPos < uiColStrLen) {
    TKBYTE ucMark = pucColStr[uiPos];
    if (ucMark > 3 && (ucMark & 1)) {
      uiPos++;
      // Counted after all insertions, since the builder wrote case bits for the inserted
      // characters too.
      TKUINT uiCaseBytes = (out.count() + 7) / 8;
      if (uiCaseBytes > uiColStrLen - uiPos) {
        return TK_ERR_DATA_ERROR;
      }
      uiPos += f_ycToMixed(out.data(), out.count() * 2, pucColStr + uiPos, uiLanguage);
    } else if (ucMark == MARK_ALL_UPPER || ucMark == MARK_ALL_UPPER_GR) {
      // Characters are decoded in upper case, so there is nothing to convert.
      uiPos++;
    }
  }
  // Bytes left over mean that the parts did not match the key's structure.
  if (uiPos != uiColStrLen) {
    return TK_ERR_DATA_ERROR;
  }
  out.finish();
  *puiOutLen = out.count() * 2;
  *puiUnconvChars = uiUnconv;
  if (pbDataTruncated) {
    *pbDataTruncated = bTruncated;
  }
  if (pbFirstSubstring) {
    *pbFirstSubstring = bFirstSub;
  }
  return TK_OK;
}

// Applies the sub-collation entries to the characters in puzChars, in place. Characters without a
// YC code are expected as a 0 unit followed by their Unicode value. *puiCharBytes is updated for
// insertions, and *puiBytesUsed tells the caller where the next part starts.
RCODE f_asiaParseSubCol(TKUINT16 *puzChars, TKUINT *puiCharBytes, TKUINT uiRoomBytes,
                        const TKBYTE *pucBits, TKUINT uiBitsLen, TKUINT *puiBytesUsed) {
  UnitOut out(puzChars, uiRoomBytes + 2); // the caller keeps its own room for the 0 unit
  out.setCount(*puiCharBytes / 2);
  BitReader reader(pucBits, uiBitsLen);
  TKUINT ui = 0;
  while (ui < out.count()) {
    if (out.at(ui) == 0) {
      ui++; // an unmapped character: its value follows and takes the entry
      continue;
    }
    TKUINT uiKind;
    if (!readEntryKind(reader, &uiKind)) {
      return TK_ERR_DATA_ERROR;
    }
    TKUINT16 &uzCur = out.at(ui);
    switch (uiKind) {
    case 0:
      ui++;
      break;
    case 1: {
      TKUINT uiValue;
      if (!reader.getBits(5, &uiValue)) {
        return TK_ERR_DATA_ERROR;
      }
      TKUINT uiIndex = uzCur & 0xFF;
      if ((uzCur >> 8) == 0x26 && uiIndex < KANA_POSITIONS) {
        // Two positions are replaced outright: with value 1, 0x2654 becomes 0x260A, otherwise
        // 0x260B; 0x2655 gives 0x2610 or 0x2611 in the same way.
        if (uiIndex == 0x54) {
          uzCur = static_cast<TKUINT16>(0x260A + (uiValue != 1 ? 1 : 0));
        } else if (uiIndex == 0x55) {
          uzCur = static_cast<TKUINT16>(0x2610 + (uiValue != 1 ? 1 : 0));
        } else if (uiValue == KanaSubColTbl[uiIndex + 1]) {
          uzCur++;
        } else if (uiValue == KanaSubColTbl[uiIndex + 2]) {
          uzCur = static_cast<TKUINT16>(uzCur + 2);
        } else if (uiIndex == 4) {
          uzCur = 0x2653;
        }
      } else if (uzCur >= 'A' && uzCur <= 'Z') {
        TKUINT16 ui16Combined;
        if (uiValue < sizeof(ml1_COLtoD) &&
            f_combineYCChar(&ui16Combined, uzCur, ml1_COLtoD[uiValue]) == 0) {
          uzCur = ui16Combined;
        }
      } else if (uzCur < 0x80 && uiValue >= 1 && uiValue <= CH24_ROWS) {
        uzCur = static_cast<TKUINT16>(0x2400 + fyc_Ch24ColTbl[uiValue - 1].ucIndex);
      }
      ui++;
      break;
    }
    case 2:
      if (!reader.getWhole(&uzCur)) {
        return TK_ERR_DATA_ERROR;
      }
      ui++;
      break;
    case 3: {
      TKUINT16 ui16Value;
      if (!reader.getWhole(&ui16Value)) {
        return TK_ERR_DATA_ERROR;
      }
      if (!out.insert(ui, ui16Value)) {
        return TK_ERR_BUFFER_OVERFLOW;
      }
      ui++;
      break;
    }
    default: {
      // A control character: the 0xFFFF decoded for it becomes the escape
      // of its value.
      TKUINT16 ui16Value;
      if (!reader.getWhole(&ui16Value)) {
        return TK_ERR_DATA_ERROR;
      }
      if (!out.insert(ui + 1, ui16Value)) {
        return TK_ERR_BUFFER_OVERFLOW;
      }
      // Gives control characters the same two-unit form as unmapped ones, so the case pass steps
      // over both alike.
      out.at(ui) = 0;
      ui += 2;
      break;
    }
    }
  }
  *puiCharBytes = out.count() * 2;
  *puiBytesUsed = reader.bytesUsed();
  return TK_OK;
}

namespace {

// The full-width form of a narrow character whose width the key says was
// converted; 0 when none.
TKUINT16 asiaWiden(TKUINT16 uzChar) {
  TKUINT16 ui16Zen = 0;
  TKUINT uiIndex = uzChar & 0xFF;
  // Each even and odd pair maps to one wide character, as case is applied afterwards: 0x0A06 and
  // 0x0A07 both give 0x2703.
  if ((uzChar >> 8) == 10) {
    return uiIndex < 66 ? static_cast<TKUINT16>(0x2700 | (uiIndex / 2)) : 0;
  }
  if ((uzChar >= 'A' && uzChar <= 'Z') || (uzChar >= 'a' && uzChar <= 'z')) {
    // Maps 'A' to 0x2520 and 'a' to 0x2540, 32 apart just as asiaLower expects.
    return static_cast<TKUINT16>(uzChar + 0x24DF);
  }
  return f_ycHanToZenkaku(uzChar, 0, &ui16Zen) ? ui16Zen : 0;
}

// Wide letters sit a fixed distance from their lower-case forms, 32 or 48 depending on the range.
// Everything else follows the rule for narrow characters.
TKUINT16 asiaLower(TKUINT16 uzChar) {
  if (uzChar >= 0x2520 && uzChar <= 0x2539) {
    return static_cast<TKUINT16>(uzChar + 32);
  }
  if (uzChar >= 0x265E && uzChar <= 0x2675) {
    return static_cast<TKUINT16>(uzChar + 32);
  }
  if (uzChar >= 0x2700 && uzChar <= 0x2720) {
    return static_cast<TKUINT16>(uzChar + 48);
  }
  return mixedLower(uzChar);
}

inline bool caseBit(const TKBYTE *pucCase, TKUINT uiBit) {
  return (pucCase[uiBit / 8] & (0x80 >> (uiBit % 8))) != 0;
}

} // namespace

// Reverses f_asiaUTF8ToColText: collation values first, then sub-collation, then width and case.
// Room and lengths follow the same rules as in f_colStr2YCStr.
RCODE f_asiaColStr2YCStr(const TKBYTE *pucColStr, TKUINT uiColStrLen, TKUINT16 *puzOut,
                         TKUINT *puiOutLen, TKUINT *puiUnconvChars, bool *pbDataTruncated,
                         bool *pbFirstSubstring) {
  RCODE rc;
  UnitOut out(puzOut, *puiOutLen);
  TKUINT uiPos = 0;
  TKUINT uiUnconv = 0;
  TKUINT uiChars = 0;

  // Reads whole pairs only; an odd byte at the end stays unread and fails the final length check.
  while (uiPos + 1 < uiColStrLen) {
    TKUINT16 ui16Col = static_cast<TKUINT16>(pucColStr[uiPos] << 8 | pucColStr[uiPos + 1]);
    if (ui16Col < 13) {
      break;
    }
    uiPos += 2;
    // Counts collation values, not output units, because the case part holds two bits per value
    // while some values produce two units.
    uiChars++;
    TKUINT uiLow = ui16Col & 0xFF;
    TKUINT16 uzChar = 0xFFFF;
    bool bUnicode = false;
    if ((ui16Col >> 8) == 0) {
      if (uiLow < 32) {
        return TK_ERR_DATA_ERROR;
      }
      if (uiLow - 32 < sizeof(colToYCChr) / sizeof(colToYCChr[0]) && colToYCChr[uiLow - 32]) {
        uzChar = colToYCChr[uiLow - 32];
      }
    } else if ((ui16Col >> 8) == 1) {
      if (uiLow < KANA_SYLLABLES) {
        uzChar = static_cast<TKUINT16>(0x2600 + ColToKanaTbl[uiLow]);
      } else if (uiLow == 64) {
        uzChar = 0x240A;
      } else if (uiLow == 65) {
        uzChar = 0x240B;
      } else if (uiLow == 66) {
        uzChar = 0x2405;
      }
    } else if (ui16Col != 0xFFFF) {
      bUnicode = true;
    }
    if (uzChar == 0xFFFF || bUnicode) {
      uiUnconv++;
    }
    if (bUnicode) {
      // The 0 flags the next unit as a Unicode value for the passes below, and is replaced at the
      // end.
      if (!out.push(0) || !out.push(ui16Col)) {
        return TK_ERR_BUFFER_OVERFLOW;
      }
    } else if (!out.push(uzChar)) {
      return TK_ERR_BUFFER_OVERFLOW;
    }
  }
  if (!out.hasRoomFor(0)) {
    return TK_ERR_BUFFER_OVERFLOW;
  }

  bool bFirstSub = false;
  bool bTruncated = false;
  auto atMarker = [&](TKBYTE ucCode) {
    return uiPos + 1 < uiColStrLen && pucColStr[uiPos] == 0 && pucColStr[uiPos + 1] == ucCode;
  };
  if (atMarker(MARK_FIRST_SUBSTRING)) {
    bFirstSub = true;
    uiPos += 2;
  }
  if (atMarker(MARK_TRUNCATED)) {
    bTruncated = true;
    uiPos += 2;
  }
  if (atMarker(MARK_SUBCOL)) {
    uiPos += 2;
    TKUINT uiBytes = out.count() * 2;
    TKUINT uiUsed;
    // Two bytes are held back because f_asiaParseSubCol adds them again for the terminator. The
    // check above made sure that there is at least one unit, so this cannot wrap.
    if ((rc = f_asiaParseSubCol(out.data(), &uiBytes, out.capBytes() - 2, pucColStr + uiPos,
                                uiColStrLen - uiPos, &uiUsed)) != TK_OK) {
      return rc;
    }
    out.setCount(uiBytes / 2);
    uiPos += uiUsed;
  }
  if (atMarker(MARK_CASE)) {
    uiPos += 2;
    TKUINT uiCaseBytes = (uiChars * 2 + 7) / 8;
    if (uiCaseBytes > uiColStrLen - uiPos) {
      return TK_ERR_DATA_ERROR;
    }
    const TKBYTE *pucCase = pucColStr + uiPos;
    TKUINT uiChar = 0;
    for (TKUINT ui = 0; ui < out.count() && uiChar < uiChars;) {
      // An escaped Unicode value has neither width nor case to restore; its two units use up one
      // pair of case bits.
      if (out.at(ui) == 0) {
        ui += 2;
        uiChar++;
        continue;
      }
      // Character 5 uses bits 10 and 11, which are masks 0x20 and 0x10 of byte 1.
      bool bConverted = caseBit(pucCase, 2 * uiChar);
      bool bUpper = caseBit(pucCase, 2 * uiChar + 1);
      uiChar++;
      TKUINT16 uzChar = out.at(ui);
      TKUINT16 uzMark = 0;
      if (bConverted) {
        // The direction depends on what was decoded: codes above 0x23FF are narrowed, others
        // widened. Narrowing can split off a separate mark, and a result of 0 leaves the character
        // alone.
        TKUINT16 uzOther = uzChar > 0x23FF ? f_ycZenToHankaku(uzChar, &uzMark) : asiaWiden(uzChar);
        if (uzOther) {
          uzChar = uzOther;
        }
      } else if ((uzChar >> 8) == 0x26 && !bUpper && (uzChar & 0xFF) < 83) {
        // Without the upper bit these characters move to the parallel range from 0x255E: 0x2604
        // becomes 0x2562. asiaLower leaves that range unchanged.
        uzChar = static_cast<TKUINT16>(0x255E + (uzChar & 0xFF));
      }
      if (!bUpper) {
        // Comes after the width change, so a converted 'A' first becomes 0x2520 and then 0x2540.
        uzChar = asiaLower(uzChar);
      }
      out.at(ui++) = uzChar;
      if (uzMark) {
        // The split-off mark follows its character and has no case bits of its own, so ui advances
        // but uiChar does not.
        if (!out.insert(ui, uzMark)) {
          return TK_ERR_BUFFER_OVERFLOW;
        }
        ui++;
      }
    }
    uiPos += uiCaseBytes;
  }
  if (uiPos != uiColStrLen) {
    return TK_ERR_DATA_ERROR;
  }
  // The 0 flags are needed until the case pass is done. Now they become 0xFFFF, as a 0 inside the
  // text would look like its end.
  for (TKUINT ui = 0; ui < out.count(); ui++) {
    if (out.at(ui) == 0) {
      out.at(ui) = 0xFFFF;
    }
  }
  out.finish();
  *puiOutLen = out.count() * 2;
  *puiUnconvChars = uiUnconv;
  if (pbDataTruncated) {
    *pbDataTruncated = bTruncated;
  }
  if (pbFirstSubstring) {
    *pbFirstSubstring = bFirstSub;
  }
  return TK_OK;
}
