// Text: UTF-8 decoding and encoding, 16-bit Unicode character properties and
// lower case, NUL-terminated 16-bit strings, numbers as text, the compare
// rules and rule-driven formatting, the growable byte buffer, the phonetic
// codes of words, the XML character classes, and the YC character set's
// mapping tables with its case functions and the language table.
//
// Characters are unsigned 16-bit code units (UCS-2). There is no surrogate
// handling: UTF-8 sequences are 1 to 3 bytes and cover U+0000-U+FFFF only;
// overlong forms and U+D800-U+DFFF are accepted, 4-byte sequences are not.
//
// Threading: everything here is reentrant. The process-wide objects (the XML
// object and the three YC arrays) are built by toolkit start-up and only read
// afterwards; the functions that read them are marked below and must not run
// while the toolkit is stopped.
#ifndef UMBO_TEXT_TEXT_H
#define UMBO_TEXT_TEXT_H

#include "umbo/base/base.h"
#include "umbo/files/stream.h"

// ---------------------------------------------------------------------------
// Compare rules: one bit set, kept in dictionary definitions and passed to
// every comparison, collation, key builder and formatting routine.
// ---------------------------------------------------------------------------

// "caseinsensitive": upper and lower case compare equal (collation and
// comparison use it; f_convertChar ignores it)
inline constexpr TKUINT32 COMPARE_CASE_INSENSITIVE = 0x01;
// "minspaces": a run of blanks counts as one blank
inline constexpr TKUINT32 COMPARE_COMPRESS_WHITESPACE = 0x02;
// "nospaces": blanks are dropped
inline constexpr TKUINT32 COMPARE_NO_WHITESPACE = 0x04;
// "nounderscores": '_' counts as a blank
inline constexpr TKUINT32 COMPARE_NO_UNDERSCORES = 0x08;
// "nodashes": '-' is dropped
inline constexpr TKUINT32 COMPARE_NO_DASHES = 0x10;
// "whitespaceasspace": every XML white-space character counts as a blank
inline constexpr TKUINT32 COMPARE_WHITESPACE_AS_SPACE = 0x20;
// "ignoreleadingspaces": blanks before the first other character are dropped
inline constexpr TKUINT32 COMPARE_IGNORE_LEADING_SPACE = 0x40;
// "ignoretrailingspaces": blanks after the last other character are dropped
inline constexpr TKUINT32 COMPARE_IGNORE_TRAILING_SPACE = 0x80;

// ---------------------------------------------------------------------------
// UTF-8
// ---------------------------------------------------------------------------

// Decodes the character at *ppucBuf and advances the pointer by its length.
// pucEnd (or null) bounds the bytes looked at; without it up to 3 are read,
// so the caller must guarantee them or a terminating 0 before them. At the
// end pointer, or at a 0 byte, the character is 0 and nothing moves.
// TK_ERR_BAD_UTF8 for an invalid or cut-off sequence; the pointer then stays.
RCODE f_getCharFromUTF8Buf(const TKBYTE **ppucBuf, const TKBYTE *pucEnd, TKUINT16 *puzChar);
// The same operation under its second name.
RCODE f_nextUCS2Char(const TKBYTE **ppucBuf, const TKBYTE *pucEnd, TKUINT16 *puzChar);

// Counts the characters of NUL-terminated UTF-8 text. A bad sequence ends
// the count (*puiNumChars holds the characters before it) and its
// TK_ERR_BAD_UTF8 is returned.
RCODE f_numUCS2Chars(const TKBYTE *pszUTF8, TKUINT *puiNumChars);

// Encodes one character in 1, 2 or 3 bytes. With a null pucBuf only the
// length is stored in *puiBufSize. Otherwise *puiBufSize is the room on
// entry and the bytes written on success; too little room is
// TK_ERR_BUFFER_OVERFLOW with nothing written.
RCODE f_uni2UTF8(TKUINT16 uzChar, TKBYTE *pucBuf, TKUINT *puiBufSize);

// Copies the bytes of one character (checked as f_getCharFromUTF8Buf does)
// to pucDest, which must hold 3 bytes, stores their number in *puiLen and
// advances *ppucBuf. At the end pointer or a 0 byte the length is 0 and
// nothing moves. TK_ERR_BAD_UTF8 leaves the pointer where it was.
RCODE f_getUTF8CharFromUTF8Buf(const TKBYTE **ppucBuf, const TKBYTE *pucEnd, TKBYTE *pucDest,
                               TKUINT *puiLen);

// Walks UTF-8 text (null allowed: 0 characters) up to a 0 byte or, when
// uiBufLen is not 0, up to uiBufLen bytes. *puiBytes counts one byte for
// the terminating 0 unless the walk stopped at the bound. A bad or cut-off
// sequence is TK_ERR_BAD_UTF8.
RCODE f_getUTF8Length(const TKBYTE *pszUTF8, TKUINT uiBufLen, TKUINT *puiBytes, TKUINT *puiChars);

// Reads one character from a stream byte by byte. A 0 byte is TK_ERR_EOF (so
// NUL-terminated text ends there), and so is the stream's own end before
// the first byte. A bad sequence is TK_ERR_BAD_UTF8; a read error, including
// the end of the stream inside a sequence, is passed up as the stream
// returned it. On any failure *puzChar is 0; the bytes read stay consumed.
RCODE f_readUTF8CharAsUnicode(IF_IStream *pStream, TKUINT16 *puzChar);

// Reads the bytes of one character into pucBuf; *puiLen is the room on entry
// and the length on success. No room, or too little for the sequence that
// the first byte announces, is TK_ERR_BUFFER_OVERFLOW; a 0 first byte or
// the stream's end before the first byte is TK_ERR_EOF; a bad sequence or
// the end of the stream inside one is TK_ERR_BAD_UTF8; other read errors
// are passed up.
RCODE f_readUTF8CharAsUTF8(IF_IStream *pStream, TKBYTE *pucBuf, TKUINT *puiLen);

// ---------------------------------------------------------------------------
// Unicode characters
// ---------------------------------------------------------------------------

// Lower case of Latin, Greek, Cyrillic and Armenian (U+0000-U+05FF), the
// Georgian capitals U+10A0-U+10C5 (to U+10D0-U+10F5), the circled capitals
// U+24B6-U+24CF and the forms U+FE30-U+FFE6 (to their compatibility
// character, letters lower-cased); every other character is unchanged.
TKUINT16 f_uniToLower(TKUINT16 uzChar);
bool f_uniIsUpper(TKUINT16 uzChar);
bool f_uniIsLower(TKUINT16 uzChar);
bool f_uniIsAlpha(TKUINT16 uzChar);
bool f_uniIsDecimalDigit(TKUINT16 uzChar);
// XML white space (tab, line feed, carriage return, blank), asked of the
// process's XML object: the toolkit must be started.
bool f_isWhitespace(TKUINT16 uzChar);
// 'a', 'e', 'i', 'o', 'u' or 'y' after f_uniToLower.
bool f_isvowel(TKUINT16 uzChar);

// ---------------------------------------------------------------------------
// NUL-terminated 16-bit strings
// ---------------------------------------------------------------------------

// Units before the 0; null gives 0.
TKUINT f_unilen(const TKUINT16 *puzStr);
// Copies up to and including the 0; returns puzDest.
TKUINT16 *f_unicpy(TKUINT16 *puzDest, const TKUINT16 *puzSrc);
// Difference of the first differing pair of units (unsigned values), 0 when
// both end together.
TKINT f_unicmp(const TKUINT16 *puzStr1, const TKUINT16 *puzStr2);
// As f_unicmp on f_uniToLower of each unit.
TKINT f_uniicmp(const TKUINT16 *puzStr1, const TKUINT16 *puzStr2);
// Compares units with bytes (each byte taken as a signed char) until they
// differ or the 16-bit string ends; returns unit minus byte, 0 when equal.
TKINT f_uninativecmp(const TKUINT16 *puzStr1, const char *pszStr2);
// The same over at most uiCount characters; 0 when both end together first.
TKINT f_uninativencmp(const TKUINT16 *puzStr1, const char *pszStr2, TKUINT uiCount);

// ---------------------------------------------------------------------------
// Numbers and text. Output buffers hold 6 bytes for 16-bit values, 21 for
// machine words and 64-bit values (sign and 0 byte included). Each returns a
// pointer to the 0 byte it wrote.
// ---------------------------------------------------------------------------

char *f_uwtoa(TKUINT16 ui16Value, char *pszBuf);
char *f_udtoa(TKUINT uiValue, char *pszBuf);
char *f_ui64toa(TKUINT64 ui64Value, char *pszBuf);
char *f_wtoa(TKINT16 i16Value, char *pszBuf);
char *f_dtoa(TKINT iValue, char *pszBuf);
char *f_i64toa(TKINT64 i64Value, char *pszBuf);

// Unsigned value of the text: hexadecimal after "0x"/"0X", otherwise
// hexadecimal when bAllowHex is set and decimal when not. Stops at the first
// other character; no digits give 0; no overflow check (the value wraps).
TKUINT f_atoud(const char *pszStr, bool bAllowHex = false);
// The same for 64 bits, hexadecimal only after the prefix.
TKUINT64 f_atou64(const char *pszStr);
// A leading '-' negates the rest, a leading '+' is skipped; decimal unless
// the prefix follows the sign.
TKINT f_atod(const char *pszStr);
TKINT f_atol(const char *pszStr);
TKINT f_atoi(const char *pszStr);

// Copies NUL-terminated text into a new f_allocImp block, which the caller
// frees with f_free. TK_ERR_MEM when memory runs out (*ppszCopy untouched).
RCODE f_strdup(const char *pszStr, char **ppszCopy);

// ---------------------------------------------------------------------------
// Growable byte buffer
// ---------------------------------------------------------------------------

// Starts on storage that its creator supplies (commonly 64 bytes in the
// creator's frame), which must outlive the buffer, and moves to a heap block
// that it owns when a request does not fit: when used + n reaches or passes
// the capacity, the capacity becomes used + n + 512. The destructor frees a
// heap block only. Used by one thread at a time.
class F_DynaBuf : public F_Object {
public:
  F_DynaBuf(TKBYTE *pucInitial, TKUINT uiInitialSize)
      : m_bAllocatedBuffer(false), m_pucBuffer(pucInitial), m_uiBufferSize(uiInitialSize),
        m_uiOffset(0) {}
  ~F_DynaBuf() override;
  F_DynaBuf(const F_DynaBuf &) = delete;
  F_DynaBuf &operator=(const F_DynaBuf &) = delete;

  // Reserves uiSize bytes at the end, points *ppvPtr at them and adds them
  // to the used length. TK_ERR_MEM when the buffer cannot grow; data,
  // capacity and used length are then unchanged.
  RCODE allocSpace(TKUINT uiSize, void **ppvPtr);
  // Appends uiSize bytes; TK_ERR_MEM as allocSpace.
  RCODE appendData(const void *pvData, TKUINT uiSize);
  // Cuts the used length back to uiLength; a larger value changes nothing.
  // The storage is kept.
  void truncateData(TKUINT uiLength) {
    if (uiLength < m_uiOffset) {
      m_uiOffset = uiLength;
    }
  }

  // The data; valid until the next call that grows the buffer.
  TKBYTE *getBufferPtr() const { return m_pucBuffer; }
  TKUINT getDataLength() const { return m_uiOffset; }
  TKUINT getBufferSize() const { return m_uiBufferSize; }

private:
  RCODE resizeFor(TKUINT uiSize);

  bool m_bAllocatedBuffer;
  TKBYTE *m_pucBuffer;
  TKUINT m_uiBufferSize;
  TKUINT m_uiOffset;
};

// ---------------------------------------------------------------------------
// Compare rules applied to text
// ---------------------------------------------------------------------------

// The per-character step of every rule-driven routine: a blank, a '_' under
// COMPARE_NO_UNDERSCORES or XML white space under COMPARE_WHITESPACE_AS_SPACE
// becomes a blank, or 0 (drop it) under COMPARE_NO_WHITESPACE or
// COMPARE_IGNORE_LEADING_SPACE; a '-' under COMPARE_NO_DASHES becomes 0;
// anything else is returned as it is. Callers clear
// COMPARE_IGNORE_LEADING_SPACE at the first character that is kept. Under
// COMPARE_WHITESPACE_AS_SPACE it reads the process's XML object.
TKUINT16 f_convertChar(TKUINT16 uzChar, TKUINT32 ui32CompareRules);

// Reads UTF-8 text to the end of pStream and writes it, as the compare rules
// leave it, into pDynaBuf (expected empty) followed by one 0 byte. With
// bAllowEscapes a '\' makes the next character literal (at the end of the
// stream it becomes a 0 byte). An empty stream empties the buffer and writes
// no 0 byte. A failed read (TK_ERR_BAD_UTF8 or the stream's error) or
// TK_ERR_MEM is returned with what was written so far left in the buffer.
// Under COMPARE_WHITESPACE_AS_SPACE it reads the process's XML object.
RCODE f_formatUTF8Text(IF_PosIStream *pIStream, bool bAllowEscapes, TKUINT32 ui32CompareRules,
                       F_DynaBuf *pDynaBuf);

// ---------------------------------------------------------------------------
// Phonetic codes (Double Metaphone). The codes are stored in metaphone index
// keys and compared by the sounds-like operator, so they are part of the
// stored format and never change once databases hold them.
// ---------------------------------------------------------------------------

// Reads the next word of a UTF-8 stream and stores its primary code in
// *puiMetaphone and, when puiAltMetaphone is not null, its alternate code
// there, each as f_metaStrToNum makes it.
//
// A word: XML white space before it is skipped; it ends at the next white
// space, which is consumed, or at the end of the stream. Its characters are
// lower-cased (f_uniToLower) and the first 27 are kept; the rest are read
// and dropped. A word that is exactly "san", "van", "von" or "mac" joins the
// next word when the character after the white space that ended it is not
// white space itself ("van gogh" is one word; the blank counts towards the
// 27); otherwise that second white space is consumed too and the three
// letters stand alone.
//
// TK_ERR_EOF when the stream ends (or holds a 0 byte) before any character
// of a word; TK_ERR_BAD_UTF8 or the stream's own failure when a read fails.
// Every failure leaves both codes 0; the bytes read stay consumed. Reads the
// process's XML object: the toolkit must be started.
RCODE f_getNextMetaphone(IF_IStream *pIStream, TKUINT *puiMetaphone, TKUINT *puiAltMetaphone);

// The number of a code: its first four characters as 4-bit digits, the
// first one highest: A 1, F 2, H 3, J 4, K 5, L 6, M 7, N 8, P 9, R 10, S 11,
// T 12, X 13, anything else (the "0" of "th" included) 0. A shorter code
// (or null) is filled with 0 digits, so "SM" and "SM0" are both 0xB700.
TKUINT f_metaStrToNum(const char *pszMetaphone);

// One step of the coder: appends pszMain to the primary code and, when
// pszAlternate is not null, pszAlt (pszMain when pszAlt is null) to the
// alternate code. Blanks in either string are not appended, a null string
// appends nothing, and neither code grows past 4 characters. Each buffer
// holds 5 bytes and stays NUL-terminated; *puiPrimaryLen and
// *puiAlternateLen are the codes' lengths and are advanced. Returns true
// when both codes hold 4 characters (a null alternate buffer counts as
// full).
bool f_addMetaphone(const char *pszMain, const char *pszAlt, char *pszPrimary,
                    TKUINT *puiPrimaryLen, char *pszAlternate, TKUINT *puiAlternateLen);

// ---------------------------------------------------------------------------
// XML character classes (the classes of the XML 1.0 recommendation's
// Appendix B). One object per process, built by toolkit start-up.
// All tests take a 16-bit character and return true or false. After set-up
// the object is only read: any number of threads may use it at once.
// ---------------------------------------------------------------------------

class IF_XML : public F_Object {
public:
  // Line feed, blank, ! # $ % ' ( ) * + , - . / 0-9 : ; = ? @ A-Z _ a-z.
  // Unlike the recommendation's PubidChar, the carriage return is not one.
  virtual bool isPubidChar(TKUINT16 uChar) = 0;
  // '"' or '\''.
  virtual bool isQuoteChar(TKUINT16 uChar) = 0;
  // Tab, line feed, carriage return, blank.
  virtual bool isWhitespace(TKUINT16 uChar) = 0;
  virtual bool isExtender(TKUINT16 uChar) = 0;
  virtual bool isCombiningChar(TKUINT16 uChar) = 0;
  // isNCNameChar or ':'.
  virtual bool isNameChar(TKUINT16 uChar) = 0;
  // A letter, digit, '-', '.', '_', combining character or extender.
  virtual bool isNCNameChar(TKUINT16 uChar) = 0;
  virtual bool isIdeographic(TKUINT16 uChar) = 0;
  virtual bool isBaseChar(TKUINT16 uChar) = 0;
  virtual bool isDigit(TKUINT16 uChar) = 0;
  // Base character or ideographic.
  virtual bool isLetter(TKUINT16 uChar) = 0;
  // True when every name given is a valid XML name: a letter, '_' or ':'
  // followed by name characters up to its 0. Bytes of pszName are taken as
  // U+0000-U+00FF. An empty name is invalid; with both null the result is
  // true.
  virtual bool isNameValid(const TKUINT16 *puzName, const TKBYTE *pszName) = 0;
};

// The implementation: a 64 KiB flag table filled by setup().
class F_XML : public IF_XML {
public:
  F_XML() : m_pCharTable(nullptr) {}
  ~F_XML() override;
  F_XML(const F_XML &) = delete;
  F_XML &operator=(const F_XML &) = delete;

  // Frees a previous table, then allocates and fills a new one.
  // TK_ERR_MEM when the table cannot be allocated (the object then has none
  // and every test answers false).
  RCODE setup();

  bool isPubidChar(TKUINT16 uChar) override;
  bool isQuoteChar(TKUINT16 uChar) override;
  bool isWhitespace(TKUINT16 uChar) override;
  bool isExtender(TKUINT16 uChar) override;
  bool isCombiningChar(TKUINT16 uChar) override;
  bool isNameChar(TKUINT16 uChar) override;
  bool isNCNameChar(TKUINT16 uChar) override;
  bool isIdeographic(TKUINT16 uChar) override;
  bool isBaseChar(TKUINT16 uChar) override;
  bool isDigit(TKUINT16 uChar) override;
  bool isLetter(TKUINT16 uChar) override;
  bool isNameValid(const TKUINT16 *puzName, const TKBYTE *pszName) override;

private:
  bool hasFlag(TKUINT16 uChar, TKBYTE ucFlag) const {
    return m_pCharTable && (m_pCharTable[uChar] & ucFlag) != 0;
  }

  TKBYTE *m_pCharTable;
};

// The process's XML object; null while the toolkit is stopped.
extern IF_XML *gv_pXml;
// gv_pXml without a reference added.
IF_XML *f_getXmlObjPtr();
// Stores gv_pXml with one reference added (the caller releases it) and
// returns TK_OK. Requires a started toolkit.
UMBO_API RCODE AmbGetXMLObject(IF_XML **ppXml);
// Start-up: creates the XML object into gv_pXml and sets it up. TK_ERR_MEM
// when it cannot be allocated (gv_pXml stays null) or its table cannot be
// (the object is released and gv_pXml stays null). Callers serialise
// start-up and shutdown.
RCODE f_initXmlObject();
// Shutdown: releases the XML object and clears gv_pXml; nothing without one.
void f_freeXmlObject();

// The classes of the characters below 0x80, for readers that test every
// character of their input: a set-up XML object gives the same answers, and
// characters from 0x80 up must still be asked of it.
inline constexpr TKBYTE XML_ASCII_WHITESPACE = 0x01; // isWhitespace
inline constexpr TKBYTE XML_ASCII_NAME_START = 0x02; // isLetter or '_'
inline constexpr TKBYTE XML_ASCII_NAME = 0x04;       // isNameChar
inline constexpr TKBYTE XML_ASCII_NCNAME = 0x08;     // isNCNameChar
extern const TKBYTE gv_ucXmlAsciiClass[0x80];

// ---------------------------------------------------------------------------
// The YC character set: the engine's internal 16-bit character set for
// sorting and comparing. Set number in the high byte, index in the low byte;
// values below 0x80 are ASCII and equal to Unicode.
// ---------------------------------------------------------------------------

// Dense arrays built by f_initCharMappingTables: Unicode value minus
// gv_uiMinUniChar -> YC, YC value minus gv_uiMinYCChar -> Unicode (0 entries
// are unmapped), and the standard collation value of every YC value (255
// where none). Null, with all four bounds 0, while the toolkit is stopped.
extern TKUINT16 *gv_pUnicodeToYC;
extern TKUINT16 *gv_pYCToUnicode;
extern TKUINT16 *gv_pui16USCollationTable;
extern TKUINT gv_uiMinUniChar;
extern TKUINT gv_uiMaxUniChar;
extern TKUINT gv_uiMinYCChar;
extern TKUINT gv_uiMaxYCChar;

// Start-up: builds the three arrays. TK_ERR_FAILURE when any of them already
// exists; TK_ERR_MEM when an allocation fails (nothing stays allocated and
// the bounds are 0). Callers serialise start-up and shutdown.
RCODE f_initCharMappingTables();
// Shutdown: frees the three arrays and sets the four bounds to 0.
void f_freeCharMappingTables();

// The YC character of a Unicode character: true when mapped, false (YC 0)
// when not. Characters below 0x80 map to themselves. Reads the dense arrays.
bool f_unicodeToYC(TKUINT16 uzChar, TKUINT16 *pui16YC);
// The older form: only characters below 0x7F map to themselves, and
// characters above U+222E are not mapped.
bool f_depricatedUnicodeToYC(TKUINT16 uzChar, TKUINT16 *pui16YC);
// The Unicode character of a YC character. Below 0x80 the character itself;
// an unmapped value gives 0 and TK_ERR_BAD_CHAR. Reads the dense arrays.
RCODE f_ycToUnicode(TKUINT16 ui16YC, TKUINT16 *puzChar);

// Case of a YC character. Lower case are 'a'-'z' and the odd indexes of the
// cased ranges (set 1 indexes 26-241, set 8 0-69, set 10 0-199); everything
// else counts as upper case.
bool f_ycIsUpper(TKUINT16 ui16YC);
// Upper case: 'a'-'z' minus 0x20; the cased ranges with bit 0 cleared; the
// full-width ranges 0x2540-0x2559 and 0x5440-0x5459 minus 32, 0x82DC-0x82F5
// plus 32, 0xA60B-0xA624 plus 26; everything else unchanged.
TKUINT16 f_ycUpper(TKUINT16 ui16YC);
// Lower case: 'A'-'Z' plus 0x20; the cased ranges with bit 0 set;
// 0x2520-0x2539 and 0x5420-0x5439 plus 32, 0x82FC-0x8316 minus 32,
// 0xA625-0xA63E minus 26; everything else unchanged.
TKUINT16 f_ycLower(TKUINT16 ui16YC);

// Languages 0-38 ("US" ... "LA"); 34-38 are the Asian languages, 2, 11, 19
// and 32 use the Hebrew-Arabic collation.
inline constexpr TKUINT AMB_LANGUAGE_COUNT = 39;
// The number of a two-letter code, compared case-sensitively; an unknown
// code (or null) gives 0 ("US").
TKUINT f_languageToNum(const char *pszLanguage);
// Writes the code of a language number and a 0 byte into 3 bytes; a number
// outside 0-38 is taken as 0.
void f_languageToStr(TKINT iLangNum, char *pszLanguage);

#endif // UMBO_TEXT_TEXT_H
