// UTF-8 conversions: decoding with continuation checks, the converters'
// size rule, and the UTF-16 copy for the provider.
#include "utf8.h"

#include "internal.h"

namespace {

// Converts between UTF-8, UTF-16 and UCS-4 with functions that share no state. Decoding goes
// through UTF8DecodeToUcs4, which returns 0 for the end of the text and for a bad character alike,
// so each converter loop needs one exit test. Every piece a loop produces passes through Fits,
// which counts it and decides whether it is written, so the same loop can measure or convert.
// UTF8ToUnicode relies on this and runs UTF8ToUCS2 twice, first without a buffer.
constexpr UINT32 kMaxCodePoint = 0x10FFFF;

bool IsContinuation(UCHAR byte) {
  return (byte & 0xC0) == 0x80;
}

// Adds `bytes` to the running total and tells whether they may be written:
// only while every earlier piece was written and the new total fits.
bool Fits(UINT32 *total, bool *writing, bool haveBuffer, UINT32 bytes, UINT32 bufferBytes) {
  *total += bytes;
  // With 5 bytes of room, pieces of 2, 4 and 2 bytes give totals of 2, 6 and 8: only the first is
  // written, yet the caller still learns that 8 are needed.
  if (*writing && (!haveBuffer || *total > bufferBytes)) {
    *writing = false;
  }
  return *writing;
}

} // namespace

UINT32 UTF8_CountLeadingBits(UCHAR lead) {
  UINT32 count = 0;
  for (UINT32 mask = 0x80; mask != 0 && (lead & mask) != 0; mask >>= 1) {
    ++count;
  }
  return count;
}

UINT32 UTF8DecodeToUcs4(const UCHAR *p) {
  if (p == nullptr || *p == 0) {
    return 0;
  }
  const UINT32 k = UTF8_CountLeadingBits(*p);
  if (k == 0) {
    return *p;
  }
  if (k == 1 || k > 6) {
    return 0;
  }
  // Keeps the payload bits of the lead byte. For E2 82 AC, k is 3 and the mask 0x0F, which leaves
  // 2; the next two bytes extend it to 0x82 and then 0x20AC.
  UINT32 codePoint = *p & (0x7Fu >> k);
  for (UINT32 i = 1; i < k; ++i) {
    // A NUL is no continuation byte, so the walk stops on it.
    if (!IsContinuation(p[i])) {
      return 0;
    }
    codePoint = (codePoint << 6) | (p[i] & 0x3F);
  }
  return codePoint > kMaxCodePoint ? 0 : codePoint;
}

UINT32 UTF8CharSize(const UCHAR *p) {
  const UINT32 k = UTF8_CountLeadingBits(*p);
  if (k == 0) {
    return 1;
  }
  return k == 1 ? 0 : k;
}

const UCHAR *UTF8AlignCharPtr(const UCHAR *p) {
  while (IsContinuation(*p)) {
    ++p;
  }
  return p;
}

const UCHAR *UTF8AdvanceCharPtr(const UCHAR *p) {
  if (*p == 0) {
    return p;
  }
  const UINT32 size = UTF8CharSize(p);
  if (size == 0) {
    return UTF8AlignCharPtr(p);
  }
  // Looks for a NUL only and does not check for continuation bytes: E2 82 00 stops on the third
  // byte, while E2 41 42 is passed over whole.
  for (UINT32 i = 1; i < size; ++i) {
    if (p[i] == 0) {
      return p + i;
    }
  }
  return p + size;
}

UINT32 UTF8NextUcs4Advance(const UCHAR **pp) {
  const UINT32 codePoint = UTF8DecodeToUcs4(*pp);
  if (codePoint != 0) {
    // A decoded character has all its bytes, none of them a NUL.
    *pp += UTF8CharSize(*pp);
  }
  return codePoint;
}

UINT32 UTF8ToUCS2(const UCHAR *text, WCHAR *buffer, UINT32 bufferBytes) {
  if (text == nullptr) {
    if (buffer != nullptr && bufferBytes >= 2) {
      buffer[0] = 0;
    }
    return 2;
  }
  UINT32 total = 0;
  bool writing = true;
  UINT32 units = 0;
  for (;;) {
    const UINT32 c = UTF8NextUcs4Advance(&text);
    if (c >= 0x10000) {
      if (Fits(&total, &writing, buffer != nullptr, 4, bufferBytes)) {
        // For U+1F600 the offset 0xF600 gives D83D from its high bits and DE00 from its low ten.
        // The low half needs no subtraction, since 0x10000 has no bits among those ten.
        buffer[units++] = static_cast<WCHAR>(0xD800 + ((c - 0x10000) >> 10));
        buffer[units++] = static_cast<WCHAR>(0xDC00 + (c & 0x3FF));
      }
    } else if (Fits(&total, &writing, buffer != nullptr, 2, bufferBytes)) {
      buffer[units++] = static_cast<WCHAR>(c);
    }
    // Tested after the write, so that the terminator is both stored and counted.
    if (c == 0) {
      return total;
    }
  }
}

UINT32 UTF8ToUCS4(const UCHAR *text, UINT32 *buffer, UINT32 bufferBytes) {
  if (text == nullptr) {
    if (buffer != nullptr && bufferBytes >= 4) {
      buffer[0] = 0;
    }
    return 4;
  }
  UINT32 total = 0;
  bool writing = true;
  UINT32 count = 0;
  for (;;) {
    const UINT32 c = UTF8NextUcs4Advance(&text);
    if (Fits(&total, &writing, buffer != nullptr, 4, bufferBytes)) {
      buffer[count++] = c;
    }
    if (c == 0) {
      return total;
    }
  }
}

BOOLEAN IsUtf8Ascii(const UCHAR *text) {
  if (text == nullptr) {
    return TRUE;
  }
  for (; *text != 0; ++text) {
    if (*text >= 0x80) {
      return FALSE;
    }
  }
  return TRUE;
}

UINT32 UTF8_UCS4EncodedSize(UINT32 codePoint) {
  if (codePoint <= 0x7F) {
    return 1;
  }
  if (codePoint <= 0x7FF) {
    return 2;
  }
  if (codePoint <= 0xFFFF) {
    return 3;
  }
  if (codePoint <= 0x1FFFFF) {
    return 4;
  }
  // Lengths 5 and 6 can arise only from UCS-4 input above 0x1FFFFF; UTF8DecodeToUcs4 turns such
  // sequences into 0.
  return codePoint <= 0x3FFFFFF ? 5 : 6;
}

void UTF8_EncodeUcs4AsUtf8(UINT32 codePoint, UCHAR *buffer, UINT32 size) {
  if (size <= 1) {
    buffer[0] = static_cast<UCHAR>(codePoint);
    return;
  }
  // Fills from the last byte back, six bits at a time. For 0x20AC in 3 bytes it stores AC, then
  // 82, which leaves 2; the marker E0 joined with 2 makes the lead byte E2.
  for (UINT32 i = size - 1; i > 0; --i) {
    buffer[i] = static_cast<UCHAR>(0x80 | (codePoint & 0x3F));
    codePoint >>= 6;
  }
  // n leading 1-bits, a 0-bit, then the remaining high bits.
  const UINT32 marker = (0xFF00u >> size) & 0xFF;
  buffer[0] = static_cast<UCHAR>(marker | (codePoint & (0x7Fu >> size)));
}

namespace {

// Encodes one code point under the size rule.
void EncodeCounted(UINT32 c, UCHAR *buffer, UINT32 bufferBytes, UINT32 *total, bool *writing) {
  const UINT32 size = UTF8_UCS4EncodedSize(c);
  // Taken before Fits adds the size, so it is the offset at which this sequence starts.
  const UINT32 at = *total;
  if (Fits(total, writing, buffer != nullptr, size, bufferBytes)) {
    UTF8_EncodeUcs4AsUtf8(c, buffer + at, size);
  }
}

} // namespace

UINT32 UTF8FromUCS4(const UINT32 *text, UCHAR *buffer, UINT32 bufferBytes) {
  if (text == nullptr) {
    if (buffer != nullptr && bufferBytes >= 1) {
      buffer[0] = 0;
    }
    return 1;
  }
  UINT32 total = 0;
  bool writing = true;
  for (;; ++text) {
    EncodeCounted(*text, buffer, bufferBytes, &total, &writing);
    if (*text == 0) {
      return total;
    }
  }
}

UINT32 UTF8FromUCS2(const WCHAR *text, UCHAR *buffer, UINT32 bufferBytes) {
  if (text == nullptr) {
    if (buffer != nullptr && bufferBytes >= 1) {
      buffer[0] = 0;
    }
    return 1;
  }
  UINT32 total = 0;
  bool writing = true;
  for (;;) {
    UINT32 c = *text++;
    if (c >= 0xD800 && c <= 0xDBFF && *text >= 0xDC00 && *text <= 0xDFFF) {
      // text already points at the second unit here. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (*text - 0xDC00);
      ++text;
    }
    EncodeCounted(c, buffer, bufferBytes, &total, &writing);
    if (c == 0) {
      return total;
    }
  }
}

UINT32 UTF8FromUnicode(UCHAR *buffer, UINT32 bufferBytes, const UNICODE_STRING *string) {
  return UTF8FromUCS2(string == nullptr ? nullptr : string->Buffer, buffer, bufferBytes);
}

KSSTATUS UTF8ToUnicode(UNICODE_STRING *out, const UCHAR *text) {
  if (out == nullptr) {
    return DHCP_NSP_STATUS(1);
  }
  // Zeroed before anything can fail, so that FreeUTF8Unicode does nothing on a failed result.
  out->Length = 0;
  out->MaximumLength = 0;
  out->Buffer = nullptr;
  const UINT32 needed = UTF8ToUCS2(text, nullptr, 0);
  // The lengths are 16-bit: a larger copy could not be described.
  if (needed > 0xFFFF) {
    return DHCP_NSP_STATUS(1);
  }
  auto *buffer = static_cast<WCHAR *>(pIKstl->lpVtbl->KsoAllocNonPagedMemory(pIKstl, needed));
  if (buffer == nullptr) {
    return DHCP_NSP_STATUS(1);
  }
  // The room is exactly what the first pass counted, so everything fits. For "abc" that is 8
  // bytes, and Length becomes 6.
  UTF8ToUCS2(text, buffer, needed);
  out->Buffer = buffer;
  out->MaximumLength = static_cast<UINT16>(needed);
  out->Length = static_cast<UINT16>(needed - 2);
  return 0;
}

void FreeUTF8Unicode(UNICODE_STRING *string) {
  if (string == nullptr || string->MaximumLength == 0) {
    return;
  }
  pIKstl->lpVtbl->KsoFreeMemory(pIKstl, string->Buffer);
  string->Buffer = nullptr;
  string->Length = 0;
  string->MaximumLength = 0;
}
