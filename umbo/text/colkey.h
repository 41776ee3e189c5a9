// Collated key text: the form in which index keys hold text. A key sorts,
// compared byte by byte, in the order of the language's collation; after
// the collation part follow the sub-collation (diacritics and characters
// kept whole) and the case of every character, so that the text can be
// rebuilt from the key. The format is stored in index B-trees: it never
// changes.
//
// Alphabetic languages (0-33): one collation byte per character, then
// optional markers 0x03 (first substring) and 0x0C (truncated), then 0x07
// and the sub-collation bits when any character needs more than its
// collation, then 0x05 and one case bit per character (inverted in language
// 18), or 0x06 (0x04 in language 18) when no character is lower case.
// Asian languages (34-38): two collation bytes per character and two-byte
// markers 0x00 0x03, 0x00 0x0C, 0x00 0x07, 0x00 0x05; the case part, two
// bits per character, is always there in a non-empty key.
//
// Decoded text is an array of 16-bit YC characters in native order followed
// by a 0 unit that the length does not count. The unit 0xFFFF followed by
// another unit is an escaped Unicode character (the second unit); a lone
// 0xFFFF is a character that could not be restored.
//
// Threading: every function here is reentrant and only reads constant
// tables and those of toolkit start-up; the toolkit must be started.
#ifndef UMBO_TEXT_COLKEY_H
#define UMBO_TEXT_COLKEY_H

#include "umbo/base/base.h"
#include "umbo/files/stream.h"

// The smallest buffers the builders take: room for one character with
// every marker it can bring.
inline constexpr TKUINT AMB_MIN_COLTEXT_BUF = 9;
inline constexpr TKUINT AMB_MIN_ASIA_COLTEXT_BUF = 14;

// Builds the key text of the UTF-8 text in pStream (read from its current
// position to its end or a 0 byte) for language uiLanguage (0-33) into
// pucColStr. *puiColStrLen: in, the buffer's size; out, the key's length.
// bCaseInsensitive: gather no case (the key says "no lower case").
// uiCharLimit: stop after this many collation bytes (0: no limit).
// bFirstSubstring writes the first-substring marker; bDataTruncated forces
// the truncation marker. The text is truncated, and marked so, when a
// limit stops it before its end (one more character is then consumed), or
// when the next character would not fit the buffer with all its markers.
// Optional outputs: *puiCollationLen the collation bytes; *puiCaseLen the
// case part with its marker (0 for an empty key); *pbOriginalCharsLost set
// (never cleared) when a double letter was collated two into one or one
// into two; *pbDataTruncated the final truncation state.
// Errors: TK_ERR_BUFFER_OVERFLOW, with nothing written, for a buffer below
// AMB_MIN_COLTEXT_BUF; a read failure of the stream (TK_ERR_BAD_UTF8 among
// them) as it came. Never writes past the buffer.
RCODE ambUTF8ToColText(IF_PosIStream *pStream, TKBYTE *pucColStr, TKUINT *puiColStrLen,
                       bool bCaseInsensitive, TKUINT *puiCollationLen, TKUINT *puiCaseLen,
                       TKUINT uiLanguage, TKUINT uiCharLimit, bool bFirstSubstring,
                       bool bDataTruncated, bool *pbOriginalCharsLost, bool *pbDataTruncated);

// The same for the Asian languages 34-38. The limit counts collation bytes,
// two per character; *puiCaseLen includes the two marker bytes. A buffer
// below AMB_MIN_ASIA_COLTEXT_BUF gives TK_ERR_BUFFER_OVERFLOW with nothing
// written.
RCODE f_asiaUTF8ToColText(IF_IStream *pStream, TKBYTE *pucColStr, TKUINT *puiColStrLen,
                          bool bCaseInsensitive, TKUINT *puiCollationLen, TKUINT *puiCaseLen,
                          TKUINT uiCharLimit, bool bFirstSubstring, bool bDataTruncated,
                          bool *pbDataTruncated);

// Decodes an alphabetic key of uiColStrLen bytes into puzOut. *puiOutLen:
// in, the output's room in bytes; out, the decoded bytes without the 0
// unit. *puiUnconvChars: characters that could not be restored. Optional:
// *pbDataTruncated, *pbFirstSubstring (the markers).
// Errors: TK_ERR_BUFFER_OVERFLOW when the output is too small;
// TK_ERR_DATA_ERROR when the key is damaged (its parts do not add up to its
// length, or a part would run past it). Never reads past the key or writes
// past the output; after an error the output holds nothing meaningful.
RCODE f_colStr2YCStr(const TKBYTE *pucColStr, TKUINT uiColStrLen, TKUINT16 *puzOut,
                     TKUINT *puiOutLen, TKUINT uiLanguage, TKUINT *puiUnconvChars,
                     bool *pbDataTruncated, bool *pbFirstSubstring);

// The same for an Asian key.
RCODE f_asiaColStr2YCStr(const TKBYTE *pucColStr, TKUINT uiColStrLen, TKUINT16 *puzOut,
                         TKUINT *puiOutLen, TKUINT *puiUnconvChars, bool *pbDataTruncated,
                         bool *pbFirstSubstring);

// Applies the Asian sub-collation bits pucBits (uiBitsLen bytes) to the
// *puiCharBytes bytes of characters in puzChars, as the Asian decoder has
// them (an unmapped character is a 0 unit followed by its value); uiRoomBytes
// is the room of puzChars. Entries may replace or insert characters.
// *puiBytesUsed receives the bytes of bits used.
// Errors: TK_ERR_DATA_ERROR when the bits run out or hold an unknown entry;
// TK_ERR_BUFFER_OVERFLOW when an insertion finds no room.
RCODE f_asiaParseSubCol(TKUINT16 *puzChars, TKUINT *puiCharBytes, TKUINT uiRoomBytes,
                        const TKBYTE *pucBits, TKUINT uiBitsLen, TKUINT *puiBytesUsed);

// Applies case bits (one per character, most significant bit first,
// inverted in language 18) to uiLenBytes bytes of upper-case YC characters:
// a 0 bit makes 'A'-'Z' and the cased letters of sets 1, 8 and 10 lower
// case. Reads (characters + 7) / 8 bytes of pucCase, the number it returns.
TKUINT f_ycToMixed(TKUINT16 *puzChars, TKUINT uiLenBytes, const TKBYTE *pucCase, TKUINT uiLanguage);

#endif // UMBO_TEXT_COLKEY_H
