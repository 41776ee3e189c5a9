// UTF-8 conversions of the dhcp plug-in: UTF-8 to and from UTF-16 (UCS-2
// with surrogate pairs) and UCS-4. The directory tree name and context that
// DHCP servers send are UTF-8; the DHCP-learned server provider keeps UTF-16.
//
// Input rules (the same for every decoding routine): UTF-8 text is a
// NUL-terminated byte string and is never read past its NUL. A character is
// a lead byte with k leading 1-bits (k = 0 for one byte, 2 to 6 for a k-byte
// sequence) followed by k - 1 continuation bytes 10xxxxxx. A character that
// does not decode, namely a continuation byte where a lead byte is expected,
// a lead byte with more than 6 leading 1-bits, a byte that is not a
// continuation byte where one is needed (the NUL included), or a code point
// above U+10FFFF, decodes as 0: the converted text ends there, as it does at
// the NUL. Overlong forms are decoded by value.
//
// Size rule of the converters: they return the bytes the whole conversion
// needs, terminator included, and write a unit (or a pair, or a sequence)
// only while the buffer is present and the running total fits its size; from
// the first one that does not fit nothing more is written, but counting goes
// on. A converter never writes a partial unit or sequence.
//
// All routines are plain functions of their arguments, safe on any thread;
// only UTF8ToUnicode and FreeUTF8Unicode touch platform memory (the module's
// IKstl, which the module start obtains).
#ifndef TOLVAR_DHCP_UTF8_H
#define TOLVAR_DHCP_UTF8_H

#include "ks_base.h"

// Leading 1-bits of `lead` (0 to 8).
UINT32 UTF8_CountLeadingBits(UCHAR lead);

// The code point of the character at `p`, or 0 (see the input rules).
UINT32 UTF8DecodeToUcs4(const UCHAR *p);

// 1 for a one-byte character, k for a k-byte lead (k = 2 to 8), 0 for a
// continuation byte.
UINT32 UTF8CharSize(const UCHAR *p);

// `p` moved past any continuation bytes (it stops at the NUL).
const UCHAR *UTF8AlignCharPtr(const UCHAR *p);

// The next character: stays on a NUL; moves by UTF8CharSize, or past the
// continuation bytes when `p` is on one. It never moves past a NUL that lies
// inside a truncated sequence: it stops on it.
const UCHAR *UTF8AdvanceCharPtr(const UCHAR *p);

// Decodes the character at *pp and, when the result is not 0, moves *pp
// past it.
UINT32 UTF8NextUcs4Advance(const UCHAR **pp);

// UTF-8 to UTF-16: a code point from U+10000 to U+10FFFF becomes a
// surrogate pair (4 bytes), any other one unit (2 bytes); the conversion
// ends after the 0 unit of the terminator or of the first character that
// does not decode. A NULL text writes one 0 unit when 2 bytes fit and needs
// 2. `buffer` may be NULL to learn the size.
UINT32 UTF8ToUCS2(const UCHAR *text, WCHAR *buffer, UINT32 bufferBytes);

// UTF-8 to UCS-4, 4 bytes per code point, the 0 terminator included. A NULL
// text writes a 0 when 4 bytes fit and needs 4.
UINT32 UTF8ToUCS4(const UCHAR *text, UINT32 *buffer, UINT32 bufferBytes);

// TRUE for a NULL text or when every byte before the NUL is below 0x80.
BOOLEAN IsUtf8Ascii(const UCHAR *text);

// The UTF-8 length of a code point: 1 up to 0x7F, 2 up to 0x7FF, 3 up to
// 0xFFFF, 4 up to 0x1FFFFF, 5 up to 0x3FFFFFF, else 6.
UINT32 UTF8_UCS4EncodedSize(UINT32 codePoint);

// Writes `codePoint` as a UTF-8 sequence of `size` bytes (1 to 6) at
// `buffer`, which must hold them.
void UTF8_EncodeUcs4AsUtf8(UINT32 codePoint, UCHAR *buffer, UINT32 size);

// UCS-4 (0-terminated) to UTF-8, every code point and the terminating 0
// encoded. A NULL text writes one 0 byte when there is room and needs 1.
UINT32 UTF8FromUCS4(const UINT32 *text, UCHAR *buffer, UINT32 bufferBytes);

// UTF-16 (0-terminated) to UTF-8: a high surrogate followed by a low one
// becomes one code point; every other unit is encoded as it is. A NULL text
// writes one 0 byte when there is room and needs 1.
UINT32 UTF8FromUCS2(const WCHAR *text, UCHAR *buffer, UINT32 bufferBytes);

// UTF8FromUCS2 over the string's buffer, which must be NUL-terminated (a
// NULL string or buffer converts as a NULL text).
UINT32 UTF8FromUnicode(UCHAR *buffer, UINT32 bufferBytes, const UNICODE_STRING *string);

// Fills *out with a new UTF-16 copy of `text` (a NULL text gives an empty
// copy) in non-paged memory of the module's IKstl: MaximumLength the bytes
// allocated (terminator included), Length two less. Free it with
// FreeUTF8Unicode.
// Errors, all facility 2034 code 1 (0xC7F20001), with nothing allocated:
// a NULL out; a copy needing more than 65,535 bytes, which the 16-bit
// lengths cannot describe (*out is then all zero); no memory (likewise).
KSSTATUS UTF8ToUnicode(UNICODE_STRING *out, const UCHAR *text);

// Frees the buffer of a UTF8ToUnicode result and zeroes the string; nothing
// when MaximumLength is 0.
void FreeUTF8Unicode(UNICODE_STRING *string);

#endif // TOLVAR_DHCP_UTF8_H
