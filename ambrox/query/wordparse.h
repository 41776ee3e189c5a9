// Reading a text value for the keys of "eachword" and "substring" index
// components: one character at a time under the component's compare
// rules, the next word, or the next suffix of the text.
//
// Word characters are decided on a character's YC form: 'a'-'z', 'A'-'Z',
// '0'-'9' and the YC character sets 1, 2 and 8-11. Everything else
// (punctuation such as the apostrophe included, and every character
// without a YC form) ends a word.
//
// The routines move the stream back (a blank held back under the blank
// rules, the start of the next suffix), so they need a positionable stream.
//
// Threading: none; the caller's stream and buffer.
#ifndef AMBROX_QUERY_WORDPARSE_H
#define AMBROX_QUERY_WORDPARSE_H

#include "ambrox/ambrox.h"

// The limit of a word or suffix when the component says 0.
inline constexpr TKUINT KY_DEFAULT_WORD_LIMIT = 48;

// The next character of pStream after the compare rules
// (COMPARE_COMPRESS_WHITESPACE, COMPARE_IGNORE_LEADING_SPACE,
// COMPARE_IGNORE_TRAILING_SPACE and what f_convertChar applies): 0 at the
// end of the value (the stream's end or a 0 byte). *puiCompareRules loses
// COMPARE_IGNORE_LEADING_SPACE at the first character that is not a blank.
// *pui16YC (optional): the character's YC form, 0 without one; *puzChar
// (optional): the character. Statuses of the stream and the UTF-8 reader
// (TK_ERR_BAD_UTF8).
RCODE ambGetCharacter(IF_PosIStream *pStream, TKUINT *puiCompareRules, TKUINT16 *pui16YC,
                      TKUINT16 *puzChar);

// The next word of the value (UTF-8 and a 0 byte) into pucBuf:
// *puiBufLen the buffer's size on entry, the word's bytes with the 0 on
// exit (0 when no word is left). uiLimit (0: 48) counts words' first
// characters; reaching 0 cuts the word there. TK_ERR_BUFFER_OVERFLOW
// (0xC01C) when the word does not fit; ambGetCharacter's statuses.
RCODE KYEachWordParse(IF_PosIStream *pStream, TKUINT *puiCompareRules, TKUINT uiLimit,
                      TKBYTE *pucBuf, TKUINT *puiBufLen);

// The text from the stream's position, at most uiLimit + 1 characters (49
// for 0), into pucBuf as for KYEachWordParse, with its character count;
// the stream is then moved one character on, so successive calls give
// every suffix and finally length 0. TK_ERR_BUFFER_OVERFLOW;
// ambGetCharacter's statuses.
RCODE KYSubstringParse(IF_PosIStream *pStream, TKUINT *puiCompareRules, TKUINT uiLimit,
                       TKBYTE *pucBuf, TKUINT *puiBufLen, TKUINT *puiNumChars);

#endif // AMBROX_QUERY_WORDPARSE_H
