// Collation: the value of a YC character in a language, double letters,
// letters broken into base and mark, sub-collation values, the collation
// input stream and the text comparisons built on it.
//
// Languages are the numbers 0-38 of f_languageToNum. Language 0 ("US")
// reads the standard table that start-up builds; 2, 11, 19 and 32 use the
// Hebrew-Arabic values; 34-38 (the Asian languages) collate with 16-bit
// values (ambYCAsiaGetCollation) and fold half-width and full-width forms.
//
// Threading: the functions keep no state and only read constant tables and
// the tables that toolkit start-up builds; they must not run while the
// toolkit is stopped. A collation stream, and the stream it wraps, belong to
// one thread for the length of a comparison.
#ifndef UMBO_TEXT_COLLATION_H
#define UMBO_TEXT_COLLATION_H

#include "umbo/base/base.h"
#include "umbo/files/stream.h"

// ---------------------------------------------------------------------------
// Collation values
// ---------------------------------------------------------------------------

// The one-byte collation value of a YC character in a language: 0-252, 253
// for characters the Hebrew-Arabic languages leave out of keys (Hebrew and
// Arabic characters outside their collated ranges), 255 for characters
// without a collation. Language 0 reads the start-up table directly (255
// while the toolkit is stopped); other languages apply their overrides,
// which match exactly the character, case included.
TKUINT16 f_ycGetCollationImp(TKUINT16 ui16YC, TKUINT uiLang);

// Double letters over a stream positioned just after the Unicode character
// *puzChar, which was read from it (16-bit native units when b16Bit, else
// UTF-8). Languages with double letters:
// - one letter read as two (French æ œ, German ß, Dutch ĳ): *puzChar becomes
//   the first letter, *puzSecond the second, *pbTwoIntoOne false;
// - two letters read as one (Spanish and Catalan "ch", "ll", Czech and
//   Slovak "ch") when bAllowTwoIntoOne: *puzChar becomes 'c', 'h' or 'l' (the
//   pair collates one above it), *puzSecond the pair's second character as
//   read, *pbTwoIntoOne true, and the pair's second character is consumed.
// Letters are upper case when the first character was, except ß, which
// always gives "ss". Otherwise *puzSecond is 0, the flag false and *puzChar
// unchanged. Except for a two-into-one join, the stream is left just after
// *puzChar. The end of the stream while looking ahead is no error; another
// read or positioning failure is returned.
RCODE f_ycCheckDoubleCollation(IF_PosIStream *pStream, bool b16Bit, bool bAllowTwoIntoOne,
                               TKUINT16 *puzChar, TKUINT16 *puzSecond, bool *pbTwoIntoOne,
                               TKUINT uiLang);
// The same over one-byte YC characters in memory that follow *pui16Char at
// *ppszStr (ended by a 0 byte). Two-into-one is always allowed; a join sets
// *pbTwoIntoOne and advances *ppszStr by one. Returns the second letter of
// an expansion, else 0.
TKUINT16 f_ycCheckDoubleCollation(TKUINT16 *pui16Char, bool *pbTwoIntoOne, const TKBYTE **ppszStr,
                                  TKUINT uiLang);

// Breaks an accented letter of sets 1, 8 or 10 into its base and its mark.
// The mark is a set-1 character (0x0100-0x0116); the base is an ASCII
// letter, or a character of the letter's own set. Returns 0 on success and
// 1 (outputs untouched) when the character does not break.
TKINT f_breakYCChar(TKUINT16 ui16YC, TKUINT16 *pui16Base, TKUINT16 *pui16Diacritic);
// The letter that a base and a mark (its set-1 index, 0-0x16) make: the
// inverse of f_breakYCChar. Returns 0 on success and 1 when no character
// combines them.
TKINT f_combineYCChar(TKUINT16 *pui16YC, TKUINT16 ui16Base, TKBYTE ucDiacritic);

// The sub-collation value that tells apart characters of one collation
// value ui16Col: 0 for ASCII; the mark's value for a breakable set-1 letter
// (9 for the diaeresis in languages 5, 12, 28 and 30, which sort it after the
// ring); the character itself, or its upper case, where the character is to
// be kept whole; the Arabic alef forms' own values.
TKUINT16 ambYCGetSubCol(TKUINT16 ui16YC, TKUINT16 ui16Col, TKUINT uiLang);

// ---------------------------------------------------------------------------
// Asian collation (languages 34-38)
//
// Besides the mapped YC sets, the Asian collation knows the full-width sets
// 0x24-0x27, laid out as the rows of the JIS X 0208 code table (94 cells a
// row): 0x24 punctuation and symbols (rows 1-2; 0x240A and 0x240B the sound
// marks, 0x2405 the middle dot, 0x241B the long-vowel mark), 0x25 digits
// from 0x0F, Latin letters from 0x20 and 0x40, Hiragana from 0x5E (rows
// 3-4), 0x26 Katakana from 0x00 and Greek from 0x5E and 0x7E (rows 5-6),
// 0x27 Cyrillic from 0x00 and 0x30 (row 7). Only the width conversions
// produce them; the Unicode mapping never does.
// ---------------------------------------------------------------------------

// Case flags of ambYCAsiaGetCollation.
inline constexpr TKBYTE ASIA_CASE_UPPER = 0x01;     // upper case, or Katakana
inline constexpr TKBYTE ASIA_CASE_CONVERTED = 0x02; // the width was converted

// The 16-bit collation of a YC character ui16YC followed by ui16NextYC (0
// when none), after a character of collation ui16PrevCol (0 when none):
// - above 0x2AFF: ui16YC - 0x2900;
// - half-width Katakana and punctuation are collated as their full-width
//   forms (ASIA_CASE_CONVERTED); a Katakana followed by the half-width
//   voiced or semi-voiced mark that makes one character with it uses the
//   mark too (result 2);
// - Kana: 0x100 + the syllable (0-47 in gojuon order), Hiragana and Katakana
//   alike (ASIA_CASE_UPPER for Katakana), the sub-collation telling the
//   small (0, or 0 for syllables without a small form), plain (1), voiced
//   (3) and semi-voiced (5) forms apart;
// - the long-vowel mark after a Kana sorts as that Kana's vowel, and the
//   iteration marks after a Kana as the Kana; their sub-collation is the
//   mark;
// - 0x140 and 0x141 the sound marks, 0x142 the middle dot; the full-width
//   punctuation with a half-width form collates as an ASCII mark (its
//   sub-collation names the form);
// - other full-width characters as their narrow forms (ASIA_CASE_CONVERTED);
// - everything else by the standard one-byte collation, ASIA_CASE_UPPER for
//   upper case or always when bCaseInsensitive, the sub-collation as for
//   keys (the mark's value for an accented letter, the upper-case character
//   where it must be kept whole).
// Returns 1, or 2 when ui16NextYC was used too; 0 when the character has no
// collation: *pui16Col is then 0xFFFF and *pui16SubCol the character (upper
// case). Only reads constant tables and the standard collation table.
TKUINT ambYCAsiaGetCollation(TKUINT16 ui16YC, TKUINT16 ui16NextYC, TKUINT16 ui16PrevCol,
                             TKUINT16 *pui16Col, TKUINT16 *pui16SubCol, TKBYTE *pucCaseFlags,
                             bool bCaseInsensitive);

// The half-width or ASCII form of a full-width character, 0 when none. A
// voiced or semi-voiced Katakana narrows to two characters: the letter is
// returned and the mark (0x0B3D or 0x0B3E) stored in *pui16Mark, which
// receives 0 otherwise (it may be null).
TKUINT16 f_ycZenToHankaku(TKUINT16 ui16YC, TKUINT16 *pui16Mark);
// The full-width form of a half-width or ASCII character into *pui16Zen:
// returns 1, or 2 when a half-width Katakana and the following voiced or
// semi-voiced mark ui16NextYC make one full-width character; 0 when there is
// none (*pui16Zen untouched).
TKUINT f_ycHanToZenkaku(TKUINT16 ui16YC, TKUINT16 ui16NextYC, TKUINT16 *pui16Zen);

// ---------------------------------------------------------------------------
// Collation input stream
// ---------------------------------------------------------------------------

// A position of a collation stream: the wrapped stream's position and the
// character held back for the next read.
struct F_CollStreamPos {
  TKUINT64 ui64Position;
  TKUINT16 uNextChar;
};

// A positionable stream that delivers characters with their collation
// values. Operations after those of IF_PosIStream in this order.
class IF_CollIStream : public IF_PosIStream {
public:
  using IF_PosIStream::getCurrPosition;
  using IF_PosIStream::positionTo;
  using IF_PosIStream::read;

  // Wraps pStream (a reference is taken; one held before is released).
  // b16Bit: the stream holds 16-bit Unicode units in native order, else
  // UTF-8. ui32CompareRules: the compare rules. bMayHaveWildcards: '*' is
  // a wildcard and '\' makes the next character literal. Returns TK_OK.
  virtual RCODE openStream(IF_PosIStream *pStream, bool b16Bit, TKUINT uiLanguage,
                           TKUINT32 ui32CompareRules, bool bMayHaveWildcards) = 0;
  // The next character under the compare rules. Each output may be null:
  // the Unicode character, whether it is a wildcard, its collation value
  // (one above the letter for a two-into-one pair), its sub-collation value
  // and its case (0 lower or no case; 1 upper; after a two-into-one pair 3
  // when both letters are upper case and 16 when only the first is; always
  // 0 under "caseinsensitive"). In the Asian languages 34-38 the collation
  // and sub-collation are those of ambYCAsiaGetCollation (an unmapped
  // character collates as itself from U+0020 up, else as 0xFFFF with the
  // character as sub-collation) and the case its flags; the character read
  // after is held back, and a half-width voiced or semi-voiced mark that
  // joins the Katakana before it is consumed with it. TK_ERR_EOF at the
  // end; a read failure of the wrapped stream (TK_ERR_BAD_UTF8 among them)
  // as it came; TK_ERR_ILLEGAL_OP without a stream.
  virtual RCODE read(bool bAllowTwoIntoOne, TKUINT16 *puzChar, bool *pbWildcard, TKUINT16 *pui16Col,
                     TKUINT16 *pui16SubCol, TKBYTE *pucCase) = 0;
  // Restores a position noted by getCurrPosition(F_CollStreamPos *); the
  // wrapped stream's positioning failure is returned.
  virtual RCODE positionTo(F_CollStreamPos *pPos) = 0;
  virtual RCODE getCurrPosition(F_CollStreamPos *pPos) = 0;
};

class F_CollIStream : public IF_CollIStream {
public:
  F_CollIStream() = default;
  ~F_CollIStream() override;
  F_CollIStream(const F_CollIStream &) = delete;
  F_CollIStream &operator=(const F_CollIStream &) = delete;

  // Forwarded to the wrapped stream (TK_ERR_ILLEGAL_OP, or 0 sizes, without
  // one).
  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override;
  // Releases the wrapped stream; TK_OK.
  RCODE closeStream() override;
  TKUINT64 totalSize() override;
  TKUINT64 remainingSize() override;
  // Byte positions mean nothing to a collation stream: TK_ERR_UNSUPPORTED
  // and 0. Use the F_CollStreamPos forms.
  RCODE positionTo(TKUINT64 ui64Position) override;
  TKUINT64 getCurrPosition() override;

  RCODE openStream(IF_PosIStream *pStream, bool b16Bit, TKUINT uiLanguage,
                   TKUINT32 ui32CompareRules, bool bMayHaveWildcards) override;
  RCODE read(bool bAllowTwoIntoOne, TKUINT16 *puzChar, bool *pbWildcard, TKUINT16 *pui16Col,
             TKUINT16 *pui16SubCol, TKBYTE *pucCase) override;
  RCODE positionTo(F_CollStreamPos *pPos) override;
  RCODE getCurrPosition(F_CollStreamPos *pPos) override;

  // Whether blanks before the first other character are still dropped
  // ("ignoreleadingspaces" until that character has been read). Positioning
  // does not bring the rule back.
  bool dropsLeadingSpaces() const;

private:
  RCODE readRawChar(TKUINT16 *puzChar);
  RCODE readAsian(TKUINT16 uzChar, bool bWild, TKUINT16 *puzChar, bool *pbWildcard,
                  TKUINT16 *pui16Col, TKUINT16 *pui16SubCol, TKBYTE *pucCase);

  IF_PosIStream *m_pIStream = nullptr;
  TKUINT m_uiLanguage = 0;
  bool m_bCaseSensitive = true;
  TKUINT32 m_ui32CompareRules = 0;
  TKUINT64 m_ui64EndOfLeadingSpacesPos = 0;
  bool m_bMayHaveWildcards = false;
  bool m_bUnicodeStream = false;
  TKUINT16 m_uNextChar = 0;
};

// ---------------------------------------------------------------------------
// Text comparison. *piResult is -1, 0 or 1 (text 1 before, equal to, after
// text 2): character by character on collation value, then sub-collation,
// then case. With wildcards possible only 0 (the texts match) or not 0
// means anything. A failure of reading (TK_ERR_BAD_UTF8 for bad text, a
// stream's own error) or TK_ERR_MEM ends the comparison; *piResult is then
// meaningless. Time and memory grow at most with the product of the two
// lengths, however many wildcards the texts hold. TK_ERR_MEM also when the
// texts hold more than 4000 wildcards between them, or a text with
// wildcards runs past 4 GiB.
// ---------------------------------------------------------------------------

// Compares two opened collation streams from their current positions.
// bWildcardsPossible: either stream may hold wildcards; two-into-one pairs
// are then not joined.
RCODE f_compareCollStreams(F_CollIStream *pStream1, F_CollIStream *pStream2,
                           bool bWildcardsPossible, TKUINT uiLanguage, TKINT *piResult);

// UTF-8 texts of the given byte lengths (a 0 byte inside ends a text).
RCODE f_compareUTF8Strings(const TKBYTE *pucText1, TKUINT uiLen1, bool bText1Wild,
                           const TKBYTE *pucText2, TKUINT uiLen2, bool bText2Wild,
                           TKUINT32 ui32CompareRules, TKUINT uiLanguage, TKINT *piResult);
// 16-bit texts, lengths in bytes (an odd last byte is ignored); a null text
// is empty and 0 units are skipped.
RCODE f_compareUnicodeStrings(const TKUINT16 *puzText1, TKUINT uiLen1, bool bText1Wild,
                              const TKUINT16 *puzText2, TKUINT uiLen2, bool bText2Wild,
                              TKUINT32 ui32CompareRules, TKUINT uiLanguage, TKINT *piResult);
// Positionable streams of UTF-8, read from their current positions.
RCODE f_compareUTF8Streams(IF_PosIStream *pStream1, bool bStream1Wild, IF_PosIStream *pStream2,
                           bool bStream2Wild, TKUINT32 ui32CompareRules, TKUINT uiLanguage,
                           TKINT *piResult);
// Positionable streams of 16-bit native units.
RCODE f_compareUnicodeStreams(IF_PosIStream *pStream1, bool bStream1Wild, IF_PosIStream *pStream2,
                              bool bStream2Wild, TKUINT32 ui32CompareRules, TKUINT uiLanguage,
                              TKINT *piResult);
// *pbIsSubStr: whether the NUL-terminated UTF-8 pattern occurs in the
// NUL-terminated UTF-8 text under the rules (the pattern's '*' and '\' keep
// their wildcard meaning). TK_ERR_MEM when the pattern cannot be copied.
RCODE f_utf8IsSubStr(const TKBYTE *pszText, const TKBYTE *pszPattern, TKUINT32 ui32CompareRules,
                     TKUINT uiLanguage, bool *pbIsSubStr);

#endif // UMBO_TEXT_COLLATION_H
