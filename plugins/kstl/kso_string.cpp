// Byte helpers, the ELF string hash and counted strings.
#include "kso_string.h"

#include "kso_codepage.h"
#include "kstl_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// One step of the ELF hash; the byte is taken as signed, so 0x80-0xFF add
// negative values (all in unsigned 32-bit arithmetic).
inline UINT32 ElfStep(UINT32 h, unsigned char byte) {
  // A byte of 0x80 or more borrows from the shifted hash. With h = 1 and byte 0xE9 (-23), 16 - 23
  // wraps to 0xFFFFFFF9, g is 0xF0000000, the xor with 0xF0 gives 0xFFFFFF09, and the step returns
  // 0x0FFFFF09.
  h = (h << 4) + static_cast<UINT32>(static_cast<int32_t>(static_cast<int8_t>(byte)));
  UINT32 g = h & 0xF0000000u;
  if (g != 0) {
    // The top four bits are folded into bits 4 to 7 before they are cleared. The result therefore
    // stays below 2^28, and the next step's shift by 4 loses nothing.
    h ^= g >> 24;
  }
  return h & ~g;
}

size_t UnitLength(const WCHAR *s) {
  size_t n = 0;
  while (s[n] != 0) {
    ++n;
  }
  return n;
}

// Appends `bytes` bytes at src to dest (lengths in bytes).
KSSTATUS AppendUnits(PUNICODE_STRING dest, const void *src, size_t bytes) {
  // Returns before either buffer is touched, so an empty source succeeds even with a NULL Buffer
  // or a full destination.
  if (bytes == 0) {
    return 0;
  }
  size_t length = dest->Length;
  // The sum is taken in size_t and cannot wrap at 16 bits: 65000 + 1000 is compared as 66000 and
  // refused. An append is all or nothing; on refusal the destination keeps its text and Length.
  if (dest->MaximumLength < length + bytes) {
    return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
  }
  auto *buffer = reinterpret_cast<unsigned char *>(dest->Buffer);
  std::memmove(buffer + length, src, bytes);
  length += bytes;
  dest->Length = static_cast<UINT16>(length);
  // The terminator is a courtesy, not counted in Length and written only where a whole unit fits.
  // With MaximumLength 10 and Length 6, appending 2 bytes leaves room for it at bytes 8 and 9,
  // while appending 4 fills the buffer and succeeds without one.
  if (dest->MaximumLength >= length + sizeof(WCHAR)) {
    std::memset(buffer + length, 0, sizeof(WCHAR));
  }
  return 0;
}

} // namespace

// Returns how many leading bytes agree, not an ordering: "abcd" against "abxd" gives 2, and a full
// match gives Length. A NULL argument gives 0, the same as a difference in the first byte.
UINT32 KsoCompareMemory(IKstl *, PVOID pMemory1, PVOID pMemory2, UINT32 Length) {
  if (pMemory1 == nullptr || pMemory2 == nullptr) {
    return 0;
  }
  auto *a = static_cast<const unsigned char *>(pMemory1);
  auto *b = static_cast<const unsigned char *>(pMemory2);
  UINT32 i = 0;
  while (i < Length && a[i] == b[i]) {
    ++i;
  }
  return i;
}

// The two ranges must not overlap, as memcpy requires; KsoMoveMemory takes overlapping ones.
void KsoCopyMemory(IKstl *, PVOID pDest, PVOID pSrc, UINT32 Length) {
  if (pDest != nullptr && pSrc != nullptr) {
    std::memcpy(pDest, pSrc, Length);
  }
}

void KsoFillMemory(IKstl *, PVOID pDest, UINT32 Length, UCHAR Fill) {
  if (pDest != nullptr) {
    std::memset(pDest, Fill, Length);
  }
}

void KsoMoveMemory(IKstl *, PVOID pDest, PVOID pSrc, UINT32 Length) {
  if (pDest != nullptr && pSrc != nullptr) {
    std::memmove(pDest, pSrc, Length);
  }
}

void KsoZeroMemory(IKstl *, PVOID pDest, UINT32 Length) {
  if (pDest != nullptr) {
    std::memset(pDest, 0, Length);
  }
}

UINT32 KsoStrlen(IKstl *, PCHAR pString) {
  return pString == nullptr ? 0 : static_cast<UINT32>(std::strlen(pString));
}

UINT32 KsoStrlenW(IKstl *, PWCHAR pStringW) {
  return pStringW == nullptr ? 0 : static_cast<UINT32>(UnitLength(pStringW));
}

UINT32 KsoStrHash(IKstl *, PCHAR pString, UINT32 HashTableSize) {
  // The size test also keeps the final modulo from dividing by zero. The 0 returned here is also
  // an ordinary bucket number.
  if (pString == nullptr || HashTableSize == 0) {
    return 0;
  }
  UINT32 h = 0;
  for (auto *p = reinterpret_cast<const unsigned char *>(pString); *p != 0; ++p) {
    h = ElfStep(h, *p);
  }
  // For "ab" and a table of 101, h goes 97, then 97 * 16 + 98 = 1650, and the bucket is 1650 % 101
  // = 34.
  return h % HashTableSize;
}

UINT32 KsoStrHashW(IKstl *, PWCHAR pStringW, UINT32 HashTableSize) {
  if (pStringW == nullptr || HashTableSize == 0) {
    return 0;
  }
  UINT32 h = 0;
  for (const WCHAR *p = pStringW; *p != 0; ++p) {
    // Each unit is hashed low byte first, and a zero high byte counts as a step too. So L"a"
    // reaches 0x610 where KsoStrHash on "a" reaches 0x61: the two functions do not share buckets
    // for the same text.
    const auto unit = static_cast<uint16_t>(*p);
    h = ElfStep(h, static_cast<unsigned char>(unit & 0xFF));
    h = ElfStep(h, static_cast<unsigned char>(unit >> 8));
  }
  return h % HashTableSize;
}

KSSTATUS KsoAppendUnicodeStringToString(IKstl *, PUNICODE_STRING pDestStringU,
                                        PUNICODE_STRING pSrcStringU) {
  if (pDestStringU == nullptr || pSrcStringU == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  return AppendUnits(pDestStringU, pSrcStringU->Buffer, pSrcStringU->Length);
}

KSSTATUS KsoAppendUnicodeToString(IKstl *, PUNICODE_STRING pDestStringU, PWSTR pSrcStringW) {
  if (pDestStringU == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  // A NULL source counts as empty text and succeeds, whereas KsoAppendUnicodeStringToString
  // refuses a NULL source string.
  if (pSrcStringW == nullptr) {
    return 0;
  }
  // The length stays in size_t, so a source above 64 KiB is refused with
  // code 7 rather than cut to 16 bits.
  return AppendUnits(pDestStringU, pSrcStringW, UnitLength(pSrcStringW) * sizeof(WCHAR));
}

INT32 KsoCompareString(IKstl *, PSTRING pString1, PSTRING pString2, BOOLEAN CaseInsensitive) {
  // Two NULL strings also give -1, so the result is not symmetric: swapping the arguments does not
  // flip the sign here.
  if (pString1 == nullptr || pString2 == nullptr) {
    return -1;
  }
  size_t common = pString1->Length < pString2->Length ? pString1->Length : pString2->Length;
  int result = 0;
  if (common != 0) {
    result = CaseInsensitive ? strncasecmp(pString1->Buffer, pString2->Buffer, common)
                             : std::strncmp(pString1->Buffer, pString2->Buffer, common);
  }
  if (result != 0) {
    return result;
  }
  // With an equal common part the shorter string sorts first: "abc" against "abcd" gives 3 - 4 =
  // -1.
  return static_cast<INT32>(pString1->Length) - static_cast<INT32>(pString2->Length);
}

INT32 KsoCompareUnicodeString(IKstl *This, PUNICODE_STRING pString1, PUNICODE_STRING pString2,
                              BOOLEAN CaseInsensitive) {
  if (pString1 == nullptr || pString2 == nullptr) {
    return -1;
  }
  const size_t length1 = pString1->Length;
  const size_t length2 = pString2->Length;
  const size_t common = length1 < length2 ? length1 : length2;
  int result = 0;
  if (!CaseInsensitive) {
    if (common != 0) {
      // memcmp orders by the bytes as stored, so a nonzero result need not follow the numeric
      // order of the units.
      result = std::memcmp(pString1->Buffer, pString2->Buffer, common);
    }
  } else {
    // Upper-cased copies on the heap: the caller's strings stay as they are.
    auto *copy1 = static_cast<WCHAR *>(std::malloc(length1 + 1));
    // The extra byte keeps the request above zero for an empty string; malloc(0) may return NULL,
    // which the test below would take for a lack of memory.
    auto *copy2 = static_cast<WCHAR *>(std::malloc(length2 + 1));
    // One path serves either failure, since free accepts NULL. The -1 makes KsoEqualUnicodeString
    // answer FALSE.
    if (copy1 == nullptr || copy2 == nullptr) {
      std::free(copy1);
      std::free(copy2);
      return -1;
    }
    if (length1 != 0) {
      std::memcpy(copy1, pString1->Buffer, length1);
    }
    if (length2 != 0) {
      std::memcpy(copy2, pString2->Buffer, length2);
    }
    // Lengths are bytes, KsoCharUpperBuff counts units; an empty string
    // stays as it is (the call would refuse a length of 0).
    if (length1 / 2 != 0) {
      KsoCharUpperBuff(This, static_cast<UINT32>(length1 / 2), copy1);
    }
    if (length2 / 2 != 0) {
      KsoCharUpperBuff(This, static_cast<UINT32>(length2 / 2), copy2);
    }
    if (common != 0) {
      result = std::memcmp(copy1, copy2, common);
    }
    std::free(copy1);
    std::free(copy2);
  }
  if (result != 0) {
    return result;
  }
  // The difference is in bytes, so one extra unit gives 2, not 1. Both lengths come from 16-bit
  // fields, so the subtraction cannot overflow.
  return static_cast<INT32>(length1) - static_cast<INT32>(length2);
}

void KsoCopyString(IKstl *, PSTRING pDestString, PSTRING pSrcString) {
  if (pDestString == nullptr) {
    return;
  }
  if (pSrcString == nullptr) {
    pDestString->Length = 0;
    return;
  }
  // A source that is too long is cut without notice, as there is no status to return. "abcdef"
  // into a MaximumLength of 4 leaves "abcd" with Length 4 and no terminator; into 8 it leaves
  // Length 6 and a NUL at index 6.
  size_t count = pDestString->MaximumLength < pSrcString->Length ? pDestString->MaximumLength
                                                                 : pSrcString->Length;
  if (count != 0) {
    std::memmove(pDestString->Buffer, pSrcString->Buffer, count);
  }
  pDestString->Length = static_cast<UINT16>(count);
  if (pDestString->MaximumLength >= count + 1) {
    pDestString->Buffer[count] = '\0';
  }
}

void KsoCopyUnicodeString(IKstl *, PUNICODE_STRING pDestStringU, PUNICODE_STRING pSrcStringU) {
  if (pDestStringU == nullptr) {
    return;
  }
  if (pSrcStringU == nullptr) {
    pDestStringU->Length = 0;
    return;
  }
  size_t count = pDestStringU->MaximumLength < pSrcStringU->Length ? pDestStringU->MaximumLength
                                                                   : pSrcStringU->Length;
  // count is in bytes, so the offset is applied to a byte pointer; on a WCHAR pointer it would
  // land twice as far in.
  auto *buffer = reinterpret_cast<unsigned char *>(pDestStringU->Buffer);
  if (count != 0) {
    std::memmove(buffer, pSrcStringU->Buffer, count);
  }
  pDestStringU->Length = static_cast<UINT16>(count);
  if (pDestStringU->MaximumLength >= count + sizeof(WCHAR)) {
    std::memset(buffer + count, 0, sizeof(WCHAR));
  }
}

BOOLEAN KsoEqualString(IKstl *, PSTRING pString1, PSTRING pString2, BOOLEAN CaseInsensitive) {
  if (pString1 == nullptr || pString2 == nullptr || pString1->Length != pString2->Length) {
    return FALSE;
  }
  if (pString1->Length == 0) {
    return TRUE;
  }
  int result = CaseInsensitive ? strncasecmp(pString1->Buffer, pString2->Buffer, pString1->Length)
                               : std::strncmp(pString1->Buffer, pString2->Buffer, pString1->Length);
  return result == 0 ? TRUE : FALSE;
}

BOOLEAN KsoEqualUnicodeString(IKstl *This, PUNICODE_STRING pString1, PUNICODE_STRING pString2,
                              BOOLEAN CaseInsensitive) {
  if (pString1 == nullptr || pString2 == nullptr || pString1->Length != pString2->Length) {
    return FALSE;
  }
  // The lengths are already equal, so 0 can only mean that the contents match. Testing them first
  // also spares the heap copies when they differ.
  return KsoCompareUnicodeString(This, pString1, pString2, CaseInsensitive) == 0 ? TRUE : FALSE;
}

void KsoInitString(IKstl *, PSTRING pDestString, PCHAR pSrcString) {
  if (pDestString == nullptr) {
    return;
  }
  // The string borrows the caller's buffer without copying, so that buffer must outlive it.
  pDestString->Buffer = pSrcString;
  if (pSrcString == nullptr) {
    pDestString->Length = 0;
    pDestString->MaximumLength = 0;
    return;
  }
  size_t length = std::strlen(pSrcString);
  pDestString->Length = static_cast<UINT16>(length);
  pDestString->MaximumLength = static_cast<UINT16>(length + 1);
}

void KsoInitUnicodeString(IKstl *, PUNICODE_STRING pDestStringU, PWCHAR pSrcStringW) {
  if (pDestStringU == nullptr) {
    return;
  }
  pDestStringU->Buffer = pSrcStringW;
  if (pSrcStringW == nullptr) {
    pDestStringU->Length = 0;
    pDestStringU->MaximumLength = 0;
    return;
  }
  size_t length = UnitLength(pSrcStringW) * sizeof(WCHAR);
  pDestStringU->Length = static_cast<UINT16>(length);
  // L"ab" gives Length 4 and MaximumLength 6: only the latter counts the terminator.
  pDestStringU->MaximumLength = static_cast<UINT16>(length + sizeof(WCHAR));
}

KSSTATUS KsoIntegerToUnicodeString(IKstl *This, UINT32 Value, UINT32 Base,
                                   PUNICODE_STRING pStringU) {
  if (pStringU == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  UINT32 units = pStringU->MaximumLength / sizeof(WCHAR);
  // No room for one unit would turn the conversion into a size query, whose
  // count (text plus terminator) would then become a Length the buffer does
  // not hold.
  if (pStringU->Buffer == nullptr || units == 0) {
    return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
  }
  // The longest text is octal, 37777777777 for the largest value: 11 digits and a NUL, well within
  // 32.
  char text[32];
  // A base other than 16 or 8 falls back to decimal. 255 becomes "ff", "377" or "255", without a
  // prefix.
  const char *format = Base == 16 ? "%x" : Base == 8 ? "%o" : "%u";
  std::snprintf(text, sizeof text, format, Value);
  // units goes in as the buffer's capacity and comes back as the count that sets Length; on
  // failure Length is left alone.
  KSSTATUS status = KsoMultiByteToWideChar(This, KSO_CP_OEM, text, -1, pStringU->Buffer, &units);
  if (status == 0) {
    pStringU->Length = static_cast<UINT16>(units * sizeof(WCHAR));
  }
  return status;
}

KSSTATUS KsoUnicodeStringToInteger(IKstl *This, PUNICODE_STRING pStringU, UINT32 Base,
                                   PUINT32 pValue) {
  if (pStringU == nullptr || pValue == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  // 64 bytes offered, the 65th always NUL: a text that fills the offer
  // exactly comes back without a terminator of its own.
  char text[65] = {};
  UINT32 capacity = sizeof text - 1;
  KSSTATUS status = KsoWideCharToMultiByte(This, KSO_CP_OEM, pStringU->Buffer,
                                           pStringU->Length / sizeof(WCHAR), text, &capacity);
  // strtoul stops at the first character that is not a digit of the base, so "12ab" in base 10
  // stores 12, and text without digits stores 0 with status 0. When the conversion fails, *pValue
  // is not written.
  if (status == 0) {
    *pValue = static_cast<UINT32>(std::strtoul(text, nullptr, static_cast<int>(Base)));
  }
  return status;
}
