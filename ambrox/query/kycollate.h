// Key collation: the sortable bytes of one value in an index key, and the
// way back from a key's collated text to stored text.
//
// Text keys are the toolkit's collated key text (umbo/text/colkey.h) of the text
// after the compare rules have been applied; numbers become collation
// numbers; binary values are copied, cut to a limit. Index keys sort
// bytewise within a component, so this order is collation order, which is
// not the order of f_compareUTF8Strings.
//
// Threading: no shared state; any thread. The toolkit must be started.
#ifndef AMBROX_QUERY_KYCOLLATE_H
#define AMBROX_QUERY_KYCOLLATE_H

#include "ambrox/ambrox.h"

// Flag of KYCollateValue: the text is a search value in which a backslash
// takes the next character literally. No index component carries it.
inline constexpr TKUINT KY_ESCAPED_TEXT = 0x1000;
// Characters of a text key when the limit says 0.
inline constexpr TKUINT KY_DEFAULT_TEXT_LIMIT = 128;
// Most bytes of a binary key body.
inline constexpr TKUINT KY_MAX_BINARY_KEY = 256;
// First of the Asian languages (34-38).
inline constexpr TKUINT KY_FIRST_ASIAN_LANG = 34;
inline constexpr TKUINT KY_LAST_ASIAN_LANG = 38;

inline bool kyIsAsianLang(TKUINT uiLanguage) {
  return uiLanguage >= KY_FIRST_ASIAN_LANG && uiLanguage <= KY_LAST_ASIAN_LANG;
}

// Writes the key bytes of the value that pStream holds from its position
// (text: to the end or a 0 byte) into pucDest. *puiDestLen: the room on
// entry, the bytes written on every exit (0 for an empty value).
// uiDataType: the value's type (text, number or binary); uiFlags: the index
// component's flags, plus KY_ESCAPED_TEXT for search text; uiCompareRules:
// COMPARE_*; uiLimit: characters (text, 0 = 128) or bytes (binary);
// bFirstSubstring, bDataTruncated: the value starts the full value, or is
// already a cut-off prefix. Optional outputs: the collation and case bytes
// (text; the case length is set to 0 first), whether the key stands for a
// cut value (set, never cleared), and whether the collation lost source
// characters (alphabetic text).
// A text is normalised first when the escape flag or a compare rule other
// than COMPARE_CASE_INSENSITIVE is given.
// Statuses: DB_ERR_KEY_OVERFLOW for a room of 0; the collation's
// (TK_ERR_BUFFER_OVERFLOW for a room below 9 bytes, 14 in the Asian
// languages, TK_ERR_BAD_UTF8, the stream's); for numbers TK_ERR_NUM_OVERFLOW
// (more than 9 bytes, or one the decoder refuses) and TK_ERR_BUFFER_OVERFLOW
// (a room not above the collation number); DB_ERR_TYPE_NOT_INDEXABLE for a
// non-empty value of another type; TK_ERR_MEM.
RCODE KYCollateValue(TKBYTE *pucDest, TKUINT *puiDestLen, IF_PosIStream *pStream, TKUINT uiDataType,
                     TKUINT uiFlags, TKUINT uiCompareRules, TKUINT uiLimit, TKUINT *puiCollationLen,
                     TKUINT *puiCaseLen, TKUINT uiLanguage, bool bFirstSubstring,
                     bool bDataTruncated, bool *pbDataTruncated, bool *pbOriginalCharsLost);

// KYCollateValue of a whole text value held in memory (bFirstSubstring and
// bDataTruncated false), done without a stream where the result is plain:
// the default language, no compare rule but COMPARE_CASE_INSENSITIVE,
// characters 0x01-0x7E that all collate, and a key short of every limit.
// True with the key's bytes in pucDest and *puiDestLen (never a cut value,
// no characters lost); false, with *puiDestLen unchanged, when
// KYCollateValue must do it. pucText: UTF-8, up to uiTextLen bytes or a 0
// byte.
bool kyCollatePlainText(TKBYTE *pucDest, TKUINT *puiDestLen, const TKBYTE *pucText,
                        TKUINT uiTextLen, TKUINT uiFlags, TKUINT uiCompareRules, TKUINT uiLimit,
                        TKUINT uiLanguage);

// The text of a key's collated text (uiColLen bytes) as stored text in
// pucDest: *puiDestLen the room on entry, the bytes written (with the NUL)
// on success. The key's truncation and first-substring markers go to the
// two outputs. Statuses: the decoders' (TK_ERR_DATA_ERROR for a damaged
// key, TK_ERR_BUFFER_OVERFLOW), TK_ERR_BAD_CHAR for a character that has no
// Unicode form, TK_ERR_BUFFER_OVERFLOW when the text does not fit, TK_ERR_MEM.
RCODE ambColText2StorageText(const TKBYTE *pucColText, TKUINT uiColLen, TKBYTE *pucDest,
                             TKUINT *puiDestLen, TKUINT uiLanguage, bool *pbDataTruncated,
                             bool *pbFirstSubstring);

// The normalising step of KYCollateValue on its own: the text of pStream
// as the compare rules leave it (KY_ESCAPED_TEXT in uiFlags: a backslash
// takes the next character literally), followed by one NUL, into pDynaBuf
// (expected empty). A read failure (TK_ERR_BAD_UTF8, the stream's) or
// TK_ERR_MEM.
RCODE kyNormaliseText(IF_IStream *pStream, TKUINT uiFlags, TKUINT uiCompareRules,
                      F_DynaBuf *pDynaBuf);

#endif // AMBROX_QUERY_KYCOLLATE_H
