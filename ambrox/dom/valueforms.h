// Stored value forms: the byte layouts that every value of the engine is
// kept in (node and attribute values, data-vector components, log packets,
// query literals), the conversions between them and native integers, and the
// readers that turn a stored value into text, a number or bytes.
//
// Forms, chosen by the value's data type (eNodeDataType, never stored with
// the value):
// - Stored number (NUMBER_DATA_TYPE), 1-9 bytes: the magnitude little-endian
//   in the fewest bytes (zero is one 0x00), the sign in bit 7 of the last
//   byte; when the magnitude's last byte already uses that bit one more
//   byte follows, 0x00 positive or 0x80 negative. 300 = 2C 01,
//   -300 = 2C 81, 128 = 80 00, 2^64-1 = FF x 8, 00. Negative zero is never
//   written.
// - Collation number, 2-9 bytes: a marker, then the magnitude big-endian in
//   the fewest bytes L (1-8). Non-negative: marker 0xC7 + L; negative:
//   marker 0xC8 - L and every magnitude byte complemented. Bytewise order is
//   numeric order: the collection B-trees compare their node-id keys with
//   memcmp, so this layout must never change. 300 = C9 01 2C,
//   -1 = C7 FE, 2^32 + 1 = CC 01 00 00 00 01.
// - Stored text (TEXT_DATA_TYPE): empty text is zero bytes; otherwise a SEN
//   count of 16-bit characters, the characters in UTF-8 (1-3 bytes each;
//   a surrogate is kept as its own 3-byte sequence and 4-byte sequences are
//   refused: stored texts, keys and log packets carry this form, so it is
//   never turned into standard UTF-8), then one NUL. "abc" = 03 61 62 63 00.
// - Binary (BINARY_DATA_TYPE): the bytes as they are. Read as text a binary
//   value is its Base64 text (F_BinaryToTextStream, valuestreams.h).
// A number read as text is its decimal form ("-300").
//
// Lengths are byte counts; an in/out length carries the buffer size in and
// the bytes written out. None of these functions keeps state or takes a
// lock; any thread may call them on its own buffers and streams. Outputs
// hold whatever was written before a failure unless said otherwise.
//
// Streams: a reader that is given a stream reads it from its current
// position and ignores the buffer. A source counts as ended only when a read
// delivers fewer bytes than asked; TK_ERR_EOF that comes with a full
// delivery (the toolkit's buffered stream reports it that way) is not an
// end.
#ifndef AMBROX_DOM_VALUEFORMS_H
#define AMBROX_DOM_VALUEFORMS_H

#include "ambrox/ambrox.h"

// Longest stored number and longest collation number.
inline constexpr TKUINT AMB_MAX_NUM_BUF_SIZE = 9;

// ---------------------------------------------------------------------------
// Number forms
// ---------------------------------------------------------------------------

// Writes the magnitude as a stored number (bCollation false) or as a
// collation number (bCollation true). *puiBufLen is the room on entry and
// must be at least 9 whatever the value (TK_ERR_BUFFER_OVERFLOW); on success
// it is the length written. A zero magnitude with bNegative:
// TK_ERR_ILLEGAL_OP.
RCODE ambNumber64ToStorage(TKUINT64 ui64Num, TKUINT *puiBufLen, TKBYTE *pucBuf, bool bNegative,
                           bool bCollation);

// Stored number of a signed or unsigned machine word; the room rules of
// ambNumber64ToStorage.
RCODE AmbINT2Storage(TKINT iNum, TKUINT *puiBufLen, TKBYTE *pucBuf);
RCODE AmbUINT2Storage(TKUINT uiNum, TKUINT *puiBufLen, TKBYTE *pucBuf);

// Decodes a stored number into its magnitude and sign. Length 0 is zero,
// not negative. A length above 9, or a ninth byte with any of bits 0-6 set:
// TK_ERR_NUM_OVERFLOW with both outputs 0.
RCODE ambStorageNumberToNumber(const TKBYTE *pucBuf, TKUINT uiBufLen, TKUINT64 *pui64Num,
                               bool *pbNegative);

// Stored number to collation number. Null or empty input:
// TK_ERR_INVALID_PARM; a stored number that ambStorageNumberToNumber
// refuses: TK_ERR_NUM_OVERFLOW. *puiCollLen is the room on entry, which must
// exceed the result by at least one byte (else TK_ERR_BUFFER_OVERFLOW), and
// the length written on success.
RCODE ambStorageNum2CollationNum(const TKBYTE *pucStorage, TKUINT uiStorageLen, TKBYTE *pucColl,
                                 TKUINT *puiCollLen);

// Collation number to stored number. Null or empty input:
// TK_ERR_INVALID_PARM; a marker outside 0xC0-0xFF or a length other than
// 1 + L: TK_ERR_DATA_ERROR; room (*puiStorageLen on entry) not above L:
// TK_ERR_BUFFER_OVERFLOW. On success *puiStorageLen is the length written.
RCODE ambCollationNum2StorageNum(const TKBYTE *pucColl, TKUINT uiCollLen, TKBYTE *pucStorage,
                                 TKUINT *puiStorageLen);

// Decodes the collation number at the start of uiBytesAvail bytes (bytes
// after it are allowed: keys hold it among other parts). Gives the magnitude
// (not negated), the sign and the bytes used (1 + L) when those pointers
// are not null. uiBytesAvail 0: magnitude 0 and success, the optional
// outputs untouched. Null bytes: DB_ERR_BAD_NUMBER_SOURCE. A bad marker or
// L above uiBytesAvail - 1: TK_ERR_DATA_ERROR.
RCODE ambCollation2Number(TKUINT uiBytesAvail, const TKBYTE *pucBuf, TKUINT64 *pui64Num,
                          bool *pbNegative, TKUINT *puiBytesUsed);

// Reads a stored text or number value as a 64-bit number. With
// pui64Number given the result is unsigned, else signed into *pi64Number.
// - Length 0: the result is 0. Null bytes: DB_ERR_BAD_NUMBER_SOURCE.
// - Text: an optional leading '-', then decimal digits up to the first
//   other character or the end ("12ab" is 12, "" and "ab" are 0). No
//   hexadecimal. The whole stored text is scanned, however long.
// - Number: as ambStorageNumberToNumber (TK_ERR_NUM_OVERFLOW).
// - Any other type: TK_ERR_BAD_CHAR.
// Range: a negative value into the unsigned result, or a negative
// magnitude above 2^63 into the signed one: DB_ERR_NUMBER_OVERFLOW; digits
// past 2^64 - 1, or a positive value above 2^63 - 1 into the signed result:
// TK_ERR_NUM_OVERFLOW.
RCODE ambStorage2Number64(TKUINT uiDataType, TKUINT uiBufLen, const TKBYTE *pucBuf,
                          TKUINT64 *pui64Number, TKINT64 *pi64Number);

// ambStorage2Number64 with the limits of the machine word.
RCODE ambStorage2Number(TKUINT uiDataType, TKUINT uiBufLen, const TKBYTE *pucBuf, TKUINT *puiNumber,
                        TKINT *piNumber);

// ---------------------------------------------------------------------------
// Text forms
// ---------------------------------------------------------------------------

// Reads the character count that starts a stored text and moves *ppucBuf
// past it. Length 0: count 0 and SEN length 0. A SEN as long as the value or
// longer: TK_ERR_DATA_ERROR.
RCODE ambGetCharCountFromStorageBuf(const TKBYTE **ppucBuf, TKUINT uiBufLen, TKUINT *puiNumChars,
                                    TKUINT *puiSENLen);

// UTF-8 text (uiLen bytes, 0 = up to the NUL; a NUL inside the length also
// ends it) to stored text. With a null pucBuf only the size needed goes to
// *puiBufLen. Text without characters stores nothing (length 0). Bad UTF-8,
// a 4-byte sequence included: TK_ERR_BAD_UTF8. Too little room:
// TK_ERR_BUFFER_OVERFLOW.
RCODE ambUTF8ToStorage(const TKBYTE *pucUTF8, TKUINT uiLen, TKBYTE *pucBuf, TKUINT *puiBufLen);

// 16-bit text (uiNumChars characters, 0 = up to the zero character) to
// stored text. An explicit count needs a zero character at that count and
// none before it (TK_ERR_INVALID_PARM). The character count goes to
// *puiCharCount when given. Measuring and room as ambUTF8ToStorage.
RCODE ambUnicode2Storage(const TKUINT16 *puzStr, TKUINT uiNumChars, TKBYTE *pucBuf,
                         TKUINT *puiBufLen, TKUINT *puiCharCount);

// 8-bit text (one character per byte; uiLen 0 = up to the NUL) to stored
// text. An explicit length needs a NUL at that length and none before it
// (TK_ERR_INVALID_PARM). Measuring and room as ambUTF8ToStorage.
RCODE ambNative2Storage(const char *pszStr, TKUINT uiLen, TKBYTE *pucBuf, TKUINT *puiBufLen,
                        TKUINT *puiCharCount);

// Room for the stored text of any number's decimal form: one count byte,
// the sign, 20 digits and the NUL.
inline constexpr TKUINT AMB_MAX_NUM_TEXT_SIZE = 23;

// Magnitude and sign to the stored text of their decimal form ('-300' is
// 04 2D 33 30 30 00) in a buffer of at least AMB_MAX_NUM_TEXT_SIZE bytes;
// returns the length written.
TKUINT ambNumber64ToStorageText(TKUINT64 ui64Mag, bool bNeg, TKBYTE *pucBuf);

// Stored number to the stored text of its decimal form ('-300' is
// 04 2D 33 30 30 00). Errors of the number reader (TK_ERR_NUM_OVERFLOW,
// DB_ERR_NUMBER_OVERFLOW for a negative magnitude above 2^63) and of
// ambNative2Storage.
RCODE ambStorageNum2StorageText(const TKBYTE *pucNum, TKUINT uiNumLen, TKBYTE *pucBuf,
                                TKUINT *puiBufLen);

// A stored text or number value as NUL-terminated UTF-8. *puiOutBufLen is
// the room on entry and the text's byte count without the NUL on return.
// When the room does not hold the text and its NUL nothing is copied and
// the call still succeeds: callers compare the sizes. With no buffer it only
// measures. Null bytes or length 0 are the empty text (a NUL is written into
// a buffer of non-zero room). Binary and other types: TK_ERR_BAD_CHAR. A
// count as long as the value, or a value that does not end with its NUL:
// TK_ERR_DATA_ERROR.
RCODE ambStorage2UTF8(TKUINT uiDataType, TKUINT uiBufLen, const TKBYTE *pucBuf,
                      TKUINT *puiOutBufLen, TKBYTE *pucOutBuf);

// A stored text or number value as zero-terminated 16-bit text.
// *puiOutBufLen is the room in bytes on entry and twice the characters kept
// (without the terminator) on return; with no buffer it is twice the count.
// When the text does not fit, the buffer holds as much of it as leaves room
// for the terminator, minus one character, and the call returns
// TK_ERR_BUFFER_OVERFLOW. Binary and other types: TK_ERR_BAD_CHAR (out
// length 0). A count that disagrees with the characters: TK_ERR_DATA_ERROR;
// bad UTF-8: TK_ERR_BAD_UTF8.
RCODE ambStorage2Unicode(TKUINT uiDataType, TKUINT uiBufLen, const TKBYTE *pucBuf,
                         TKUINT *puiOutBufLen, TKUINT16 *puzOutBuf);

// The same into a growable buffer, which is emptied first and then holds
// the characters and the terminator (its data length 2 x (count + 1)).
// TK_ERR_MEM when it cannot grow; the other errors as above.
RCODE ambStorage2Unicode(TKUINT uiDataType, TKUINT uiBufLen, const TKBYTE *pucBuf,
                         F_DynaBuf *pDynaBuf);

// ---------------------------------------------------------------------------
// Readers of a stored value
// ---------------------------------------------------------------------------

// Reads a stored value as text in the given form, from pIStream when it is
// not null (its current position; uiBufLen then gives the stored length),
// else from the uiBufLen bytes at pucBuf.
// - Types: text as stored; a number as its decimal text; binary as its
//   Base64 text; NO_DATA_TYPE as the empty text; others TK_ERR_BAD_CHAR. A
//   stored number over 9 bytes: TK_ERR_NUM_OVERFLOW.
// - pvOutBuf null measures: *puiBufferBytesUsed becomes 2 x (count - skip)
//   + 2 for TEXT_FORM_UTF16, the stored length minus the count's bytes for
//   TEXT_FORM_UTF8 (skip and maximum are not applied).
// - Otherwise uiCharOffset characters are skipped, then at most
//   uiMaxCharsToRead characters (0 gives the empty text) are stored and
//   terminated; a character is stored only when it and a whole terminator
//   still fit (an odd last byte of a UTF-16 buffer stays unused). When the room
//   runs out the text is cut one character shorter than would fit, its
//   terminator written, and the call returns TK_ERR_BUFFER_OVERFLOW (out
//   bytes 0 when no character had been stored).
// - The empty text is a lone terminator: out bytes 1 (UTF-8) or 2 (UTF-16).
// - A room below one terminator: TK_ERR_BUFFER_OVERFLOW. More characters
//   than the count, or a text that ends short of it: TK_ERR_DATA_ERROR (so
//   is the end of the data inside the count). Bad UTF-8: TK_ERR_BAD_UTF8.
//   TK_ERR_MEM for the Base64 work streams.
// *puiCharsRead (characters stored) and *puiBufferBytesUsed (bytes written
// with the terminator) are set on every exit when given.
RCODE ambReadStorageAsText(IF_IStream *pIStream, const TKBYTE *pucBuf, TKUINT uiBufLen,
                           TKUINT uiDataType, void *pvOutBuf, TKUINT uiOutBufSize,
                           eAmbxTextType eTextType, TKUINT uiMaxCharsToRead, TKUINT uiCharOffset,
                           TKUINT *puiCharsRead, TKUINT *puiBufferBytesUsed);

// One character of a number written as text, added to what was read before
// it (bFirst: it is the first character): the text rules of
// ambReadStorageAsNumber below, with their DB_ERR_BAD_DIGIT and
// TK_ERR_NUM_OVERFLOW. A sign or an 'x' only sets its flag.
RCODE ambAddNumberChar(TKUINT uiChar, bool bFirst, bool *pbNegative, bool *pbHex,
                       TKUINT64 *pui64Num);

// Reads a stored text or number value from the stream as a magnitude and a
// sign; range checks for the caller's type are the caller's.
// - Text: an optional leading '-', then decimal digits, or hexadecimal
//   digits after an 'x' or 'X' that comes while the value is still 0
//   ("0x1F", "-0x10", "x" is 0). Any other character, a '-' that is not
//   first, a second 'x', or a hexadecimal letter in decimal:
//   DB_ERR_BAD_DIGIT. Past 2^64 - 1: TK_ERR_NUM_OVERFLOW. A stream that ends
//   at once is an empty value: success with the outputs untouched; one that
//   ends inside the count: TK_ERR_DATA_ERROR.
// - Number: up to 9 bytes decoded (TK_ERR_NUM_OVERFLOW).
// - Other types: DB_ERR_BAD_DIGIT.
// Stream errors pass through.
RCODE ambReadStorageAsNumber(IF_IStream *pIStream, TKUINT uiDataType, TKUINT64 *pui64Number,
                             bool *pbNegative);

// Skips uiByteOffset bytes, then reads up to uiBufferSize bytes into
// pvBuffer; *puiBytesRead (when given) is what that read delivered. The
// status is the stream's: TK_ERR_EOF when fewer bytes than asked were left
// (also for the skip).
RCODE ambReadStorageAsBinary(IF_IStream *pIStream, void *pvBuffer, TKUINT uiBufferSize,
                             TKUINT uiByteOffset, TKUINT *puiBytesRead);

// Reads one line into pszBuffer: *puiLength is its size on entry and the
// line's length without the NUL on return. CR and LF before the first byte
// of the line are skipped, after it they end the line. A line that leaves
// no room for the NUL: DB_ERR_BUFFER_OVERFLOW. The stream's
// TK_ERR_FILE_EOF ends the line normally; every other error, TK_ERR_EOF
// included, is returned.
RCODE ambReadLine(IF_IStream *pIStream, char *pszBuffer, TKUINT *puiLength);

#endif // AMBROX_DOM_VALUEFORMS_H
