// Code pages of IKstl: the OEM and ANSI pages chosen at start-up, and
// conversion between them, UTF-8 and UTF-16.
//
// Conversion goes one character at a time through iconv with "UCS-2LE" on
// the wide side (UTF-16 in host order, one unit per character, no
// byte-order mark). '/', ':' and '\' always pass unchanged. A wide
// character that an 8-bit page cannot hold is written as "[XXXX]" (four
// upper-case hexadecimal digits), which the reverse direction reads back;
// a page without the euro sign holds U+20AC as the byte 0xCC.
//
// Threading: the page names are written once, by the first-call start-up
// under the module mutex, and only read afterwards; conversions keep their
// state on the stack and in descriptors of their own, so any number of
// threads may convert at once.
#pragma once

#include "ks_platform.h"

// Code-page identifiers of the conversion calls.
enum : UINT32 {
  KSO_CP_ANSI = 1,
  KSO_CP_OEM = 2,
  KSO_CP_UTF8 = 3,
  KSO_CP_ANSI_ALT = 4,
  KSO_CP_OEM_ALT = 5,
};

// Module state: heap copies of the page names (NULL before start-up and
// after DllStop) and whether each page holds U+20AC.
extern char *g_pOemCodePage;
extern char *g_pAnsiCodePage;
extern BOOLEAN g_oemCodePageSupportsEuro;
extern BOOLEAN g_ansiCodePageSupportsEuro;

// Start-up step: sets the process locale from the environment
// (setlocale(LC_ALL, ""), which changes the locale of the whole host
// process), then chooses and checks the OEM page (CORVANE_CODE_PAGE, else
// the locale's character set, else "437"; "ANSI_X3.4-1968" when unusable)
// and the ANSI page derived from it, and tests both for the euro sign.
// CORVANE_LOG_CODE_PAGE set in the environment logs each choice. Call with
// the module mutex held. Returns 0, or code 5 when a name cannot be copied
// (nothing is then kept).
KSSTATUS KstlCodePagesInit(void);

// Undoes KstlCodePagesInit when a later start-up step fails; the next
// start-up chooses again.
void KstlCodePagesRelease(void);

// Frees both names (DllStop). Call only when no conversion can run.
void KstlCodePagesFree(void);

// Upper-cases Length units in place, last to first: each unit up to U+00FF
// that the current locale calls alphanumeric becomes its wide upper-case
// form; units above U+00FF stay. Returns 0, or code 4 for Length 0 or a
// NULL buffer. `This` is ignored.
KSSTATUS KsoCharUpperBuff(IKstl *This, UINT32 Length, PWCHAR pWideStr);

// Converts 8-bit text in code page CodePage (1/4 ANSI, 2/5 OEM, 3 UTF-8) to
// UTF-16. MultiByteStrLen is the input length in bytes, -1 for a
// NUL-terminated input; a NUL as the last given byte is not counted.
// *pWideCharStrLen is the output capacity in units on entry and the count on
// return. A NULL output or a capacity of 0 is a size query: the count plus 1
// is returned and nothing is written. Otherwise, with c units converted and
// capacity m: m > c copies them and a terminating 0 (count c); m == c copies
// them without a terminator; m < c copies the first m and fails with code 7
// (count left at m).
// Results (facility 2033): 0; code 1 a character that does not convert (or
// no conversion descriptor); code 4 a NULL input or length pointer, an input
// length of 0 or below -1, or an unknown code page; code 5 no memory for
// working space beyond 512 bytes, which comes from paged memory of `This`;
// code 7 output too small.
KSSTATUS KsoMultiByteToWideChar(IKstl *This, UINT32 CodePage, PCHAR pMultiByteStr,
                                INT32 MultiByteStrLen, PWCHAR pWideCharStr,
                                PUINT32 pWideCharStrLen);

// The reverse direction: WideCharStrLen in units (-1 for 0-terminated, a
// trailing 0 unit not counted), *pMultiByteStrLen in bytes. Same results.
KSSTATUS KsoWideCharToMultiByte(IKstl *This, UINT32 CodePage, PWCHAR pWideCharStr,
                                INT32 WideCharStrLen, PCHAR pMultiByteStr,
                                PUINT32 pMultiByteStrLen);
