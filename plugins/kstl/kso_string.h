// Byte helpers, string hashing and counted strings of IKstl.
//
// STRING and UNICODE_STRING lengths are in bytes and do not count a
// terminating NUL. None of these calls takes a lock: callers protect
// strings that several threads share. `This` is ignored except where a
// conversion may need working space from it (the integer conversions).
#pragma once

#include "ks_platform.h"

// Number of leading bytes that match (Length when all match); 0 when either
// pointer is NULL or Length is 0.
UINT32 KsoCompareMemory(IKstl *This, PVOID pMemory1, PVOID pMemory2, UINT32 Length);
// Copies Length bytes when both pointers are non-NULL; the areas must not overlap.
void KsoCopyMemory(IKstl *This, PVOID pDest, PVOID pSrc, UINT32 Length);
// Sets Length bytes to Fill when pDest is non-NULL.
void KsoFillMemory(IKstl *This, PVOID pDest, UINT32 Length, UCHAR Fill);
// Copies Length bytes when both pointers are non-NULL; the areas may overlap.
void KsoMoveMemory(IKstl *This, PVOID pDest, PVOID pSrc, UINT32 Length);
// ELF hash of the bytes before the NUL, each taken as a signed byte, modulo
// HashTableSize. NULL, an empty string or a table size of 0 gives 0.
UINT32 KsoStrHash(IKstl *This, PCHAR pString, UINT32 HashTableSize);
// The same over the low byte then the high byte of each unit before the 0 unit.
UINT32 KsoStrHashW(IKstl *This, PWCHAR pStringW, UINT32 HashTableSize);
// Bytes before the NUL; 0 for NULL.
UINT32 KsoStrlen(IKstl *This, PCHAR pString);
// Units before the 0 unit; 0 for NULL.
UINT32 KsoStrlenW(IKstl *This, PWCHAR pStringW);
// Sets Length bytes to 0 when pDest is non-NULL.
void KsoZeroMemory(IKstl *This, PVOID pDest, UINT32 Length);

// Appends src to dest. Returns 0 (also for an empty src), code 4 when either
// is NULL, code 7 when dest.MaximumLength < dest.Length + src.Length (dest
// unchanged). A 0 unit follows the text when room for it remains.
KSSTATUS KsoAppendUnicodeStringToString(IKstl *This, PUNICODE_STRING pDestStringU,
                                        PUNICODE_STRING pSrcStringU);
// Appends the 0-terminated pSrcStringW as above; code 4 for a NULL dest,
// 0 for a NULL src.
KSSTATUS KsoAppendUnicodeToString(IKstl *This, PUNICODE_STRING pDestStringU, PWSTR pSrcStringW);
// Compares the first min(Length) bytes with strncmp (strncasecmp when
// CaseInsensitive), which stops at a NUL inside them; a tie gives
// s1.Length - s2.Length. Either NULL gives -1. Only the sign of a non-tie
// result is meaningful.
INT32 KsoCompareString(IKstl *This, PSTRING pString1, PSTRING pString2, BOOLEAN CaseInsensitive);
// Compares the first min(Length) bytes with memcmp, after upper-casing heap
// copies with KsoCharUpperBuff when CaseInsensitive; a tie gives the length
// difference. Either NULL, or a copy that cannot be allocated, gives -1.
INT32 KsoCompareUnicodeString(IKstl *This, PUNICODE_STRING pString1, PUNICODE_STRING pString2,
                              BOOLEAN CaseInsensitive);
// Copies min(dest.MaximumLength, src.Length) bytes, sets dest.Length to that
// and adds a NUL when it fits. NULL dest: nothing; NULL src: dest.Length = 0.
void KsoCopyString(IKstl *This, PSTRING pDestString, PSTRING pSrcString);
// The same for UTF-16, with a 0 unit when it fits.
void KsoCopyUnicodeString(IKstl *This, PUNICODE_STRING pDestStringU, PUNICODE_STRING pSrcStringU);
// TRUE when both are non-NULL, the lengths are equal and strncmp (or
// strncasecmp) over Length bytes gives 0.
BOOLEAN KsoEqualString(IKstl *This, PSTRING pString1, PSTRING pString2, BOOLEAN CaseInsensitive);
// TRUE when both are non-NULL, the lengths are equal and
// KsoCompareUnicodeString gives 0.
BOOLEAN KsoEqualUnicodeString(IKstl *This, PUNICODE_STRING pString1, PUNICODE_STRING pString2,
                              BOOLEAN CaseInsensitive);
// Points dest at src: Length = strlen(src), MaximumLength = Length + 1, both
// cut to 16 bits (0 and 0 for a NULL src). NULL dest: nothing.
void KsoInitString(IKstl *This, PSTRING pDestString, PCHAR pSrcString);
// The same in 16-bit units: Length = 2 x units, MaximumLength = Length + 2.
void KsoInitUnicodeString(IKstl *This, PUNICODE_STRING pDestStringU, PWCHAR pSrcStringW);
// Formats Value ("%x" for Base 16, "%o" for 8, "%u" otherwise) into
// dest.Buffer through the OEM page, offering MaximumLength / 2 units; on
// success dest.Length = 2 x the units written. Returns the conversion's
// status (code 7 with a truncated copy when the text does not fit), code 4
// for a NULL dest, code 7 with dest untouched when not one unit fits (NULL
// Buffer or MaximumLength below 2).
KSSTATUS KsoIntegerToUnicodeString(IKstl *This, UINT32 Value, UINT32 Base,
                                   PUNICODE_STRING pStringU);
// Converts src.Length / 2 units through the OEM page into at most 64 bytes
// and sets *pValue = strtoul(text, Base), which stops at the first
// character that is not a digit of the base. Returns the conversion's status
// (code 7 for a text longer than 64 bytes, code 4 for an empty src), or
// code 4 for a NULL argument.
KSSTATUS KsoUnicodeStringToInteger(IKstl *This, PUNICODE_STRING pStringU, UINT32 Base,
                                   PUINT32 pValue);
