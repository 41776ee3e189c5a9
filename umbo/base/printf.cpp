// The toolkit's printf engine. It formats into a caller's buffer (sized by
// the caller, or bounded by a capacity) or into a log message, which receives
// the text in pieces of at most 255 characters.
#include "umbo/base/log.h"
#include "umbo/base/services.h"

#include <cstdio>

namespace {

// The formatter walks a format string once and sends each finished character through outputChar,
// which stores it in the caller's buffer or collects it in a small log buffer. A non-null
// m_pLogMsg selects the log, so the entry points set the destination fields before parseArgs runs
// and finish the output afterwards, with a terminator or a last flush. parseArgs decodes flags,
// width, precision and size, then hands the shared argument list to the string, number or colour
// formatter. That state lives in the object, so one F_Printf can serve only one call at a time;
// the free functions at the end each use a local one.
enum : TKUINT {
  FMT_MINUS = 0x0001,
  FMT_PLUS = 0x0002,
  FMT_ZERO = 0x0004,
  FMT_POUND = 0x0008,
  FMT_COMMA = 0x0010,
  FMT_SHORT = 0x0020,
  FMT_LONG = 0x0040,
};

const char gv_szLowerDigits[] = "0123456789abcdef";
const char gv_szUpperDigits[] = "0123456789ABCDEF";

} // namespace

F_Printf::F_Printf()
    : m_uiCharsSent(0), m_uiLogBufLen(0), m_pszDest(nullptr), m_uiDestRoom(0), m_uiDestLen(0),
      m_pLogMsg(nullptr), m_eForeColor(static_cast<eColorType>(0)),
      m_eBackColor(static_cast<eColorType>(0)) {
  m_szLogBuf[0] = 0;
}

TKINT F_Printf::strPrintf(char *pszDest, const char *pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  TKINT iLen = strvPrintf(pszDest, pszFormat, args);
  va_end(args);
  return iLen;
}

TKINT F_Printf::strvPrintf(char *pszDest, const char *pszFormat, va_list args) {
  // The caller sized the buffer; the room is simply never exhausted.
  return formatToString(pszDest, ~static_cast<TKUINT>(0), pszFormat, args);
}

// Returns the number of characters stored, not the length the full text would have had, so a
// result of uiCapacity - 1 can mean either an exact fit or a cut. This differs from the C
// library's snprintf.
TKINT F_Printf::strnPrintf(char *pszDest, TKUINT uiCapacity, const char *pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  TKINT iLen = strnvPrintf(pszDest, uiCapacity, pszFormat, args);
  va_end(args);
  return iLen;
}

TKINT F_Printf::strnvPrintf(char *pszDest, TKUINT uiCapacity, const char *pszFormat, va_list args) {
  // With no capacity there is no room even for the terminator, so the buffer is left untouched.
  if (!uiCapacity) {
    return 0;
  }
  // One byte is held back for the NUL that formatToString writes after the text.
  return formatToString(pszDest, uiCapacity - 1, pszFormat, args);
}

TKINT F_Printf::formatToString(char *pszDest, TKUINT uiRoom, const char *pszFormat, va_list args) {
  // A null log pointer is what makes outputChar and outputFull work on the string destination.
  m_pLogMsg = nullptr;
  m_pszDest = pszDest;
  m_uiDestRoom = uiRoom;
  m_uiDestLen = 0;
  va_list argsCopy;
  // The copy gives a true va_list object whose address can be passed on. Where va_list is an array
  // type, the parameter itself has decayed to a pointer and its address would have the wrong type.
  va_copy(argsCopy, args);
  parseArgs(pszFormat, &argsCopy);
  va_end(argsCopy);
  // m_uiDestLen counts stored characters only, so the terminator lands right after the last one,
  // even when the text was cut.
  pszDest[m_uiDestLen] = 0;
  return static_cast<TKINT>(m_uiDestLen);
}

TKINT F_Printf::logPrintf(IF_LogMessageClient *pLogMsg, const char *pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  TKINT iLen =
      formatToLog(pLogMsg, static_cast<eColorType>(0), static_cast<eColorType>(7), pszFormat, args);
  va_end(args);
  return iLen;
}

TKINT F_Printf::logvPrintf(IF_LogMessageClient *pLogMsg, const char *pszFormat, va_list args) {
  return formatToLog(pLogMsg, static_cast<eColorType>(7), static_cast<eColorType>(0), pszFormat,
                     args);
}

// Returns the number of characters passed to the log message; colour changes do not count. A null
// message formats nothing and gives 0.
TKINT F_Printf::formatToLog(IF_LogMessageClient *pLogMsg, eColorType eFore, eColorType eBack,
                            const char *pszFormat, va_list args) {
  if (!pLogMsg) {
    return 0;
  }
  m_pLogMsg = pLogMsg;
  m_uiCharsSent = 0;
  m_uiLogBufLen = 0;
  m_eForeColor = eFore;
  m_eBackColor = eBack;
  pLogMsg->changeColor(eFore, eBack);
  va_list argsCopy;
  va_copy(argsCopy, args);
  parseArgs(pszFormat, &argsCopy);
  va_end(argsCopy);
  // Text still waiting in the buffer must go out before m_pLogMsg is cleared, and m_uiCharsSent
  // grows only in the flush, so the result would otherwise be short.
  flushLogBuffer();
  m_pLogMsg = nullptr;
  return static_cast<TKINT>(m_uiCharsSent);
}

// Only a string destination can fill up; a log message takes any amount because its buffer is
// emptied as it fills.
bool F_Printf::outputFull() const {
  return !m_pLogMsg && !m_uiDestRoom;
}

void F_Printf::outputChar(char cChar) {
  if (m_pLogMsg) {
    m_szLogBuf[m_uiLogBufLen++] = cChar;
    // The flush comes one place before the end of the array, which leaves room for the NUL that
    // flushLogBuffer stores at m_uiLogBufLen.
    if (m_uiLogBufLen == sizeof(m_szLogBuf) - 1) {
      flushLogBuffer();
    }
  } else if (m_uiDestRoom) {
    // When the room is used up, further characters are dropped silently.
    m_pszDest[m_uiDestLen++] = cChar;
    m_uiDestRoom--;
  }
}

void F_Printf::outputRepeat(char cChar, TKINT64 i64Count) {
  // Stops as soon as a bounded buffer is full, so that a huge width or
  // precision costs nothing once nothing more can be stored.
  for (; i64Count > 0 && !outputFull(); i64Count--) {
    outputChar(cChar);
  }
}

void F_Printf::outputText(const char *pszText, TKUINT uiLen) {
  for (TKUINT uiLoop = 0; uiLoop < uiLen && !outputFull(); uiLoop++) {
    outputChar(pszText[uiLoop]);
  }
}

void F_Printf::flushLogBuffer() {
  // An empty buffer sends nothing, so callers may flush at any point without producing empty
  // appends.
  if (m_pLogMsg && m_uiLogBufLen) {
    m_szLogBuf[m_uiLogBufLen] = 0;
    m_pLogMsg->appendString(m_szLogBuf);
    m_uiCharsSent += m_uiLogBufLen;
    m_uiLogBufLen = 0;
  }
}

// Takes the list by pointer so that arguments consumed in the formatters stay consumed here.
// Arguments must match the conversions in order and size, since nothing in the list can be
// checked.
void F_Printf::parseArgs(const char *pszFormat, va_list *pArgs) {
  while (*pszFormat) {
    if (*pszFormat != '%') {
      // Once a bounded buffer is full, the first ordinary character ends the parse, as nothing
      // later could be stored.
      if (outputFull()) {
        return;
      }
      outputChar(*pszFormat++);
      continue;
    }
    pszFormat++;

    TKUINT uiFlags = 0;
    // Flags may come in any order and repeat. A space is skipped without effect, and leading zeros
    // are taken here, so "%08d" gives the zero flag and width 8.
    for (;; pszFormat++) {
      if (*pszFormat == '-') {
        uiFlags |= FMT_MINUS;
      } else if (*pszFormat == '+') {
        uiFlags |= FMT_PLUS;
      } else if (*pszFormat == '0') {
        uiFlags |= FMT_ZERO;
      } else if (*pszFormat == '#') {
        uiFlags |= FMT_POUND;
      } else if (*pszFormat == ',') {
        uiFlags |= FMT_COMMA;
      } else if (*pszFormat != ' ') {
        break;
      }
    }

    TKUINT32 ui32Width = 0;
    if (*pszFormat == '*') {
      // A '*' takes its value from the list before the conversion's own argument, width first and
      // then precision.
      ui32Width = va_arg(*pArgs, TKUINT32);
      pszFormat++;
    } else {
      for (; *pszFormat >= '0' && *pszFormat <= '9'; pszFormat++) {
        ui32Width = ui32Width * 10 + static_cast<TKUINT32>(*pszFormat - '0');
      }
    }

    // Zero also stands for no precision, so "%.0s" prints the whole text just as "%s" does.
    TKUINT32 ui32Precision = 0;
    if (*pszFormat == '.') {
      pszFormat++;
      if (*pszFormat == '*') {
        ui32Precision = va_arg(*pArgs, TKUINT32);
        pszFormat++;
      } else {
        for (; *pszFormat >= '0' && *pszFormat <= '9'; pszFormat++) {
          ui32Precision = ui32Precision * 10 + static_cast<TKUINT32>(*pszFormat - '0');
        }
      }
    }

    // One size letter at most: "%llu" reads the second "l" as its
    // conversion character.
    if (*pszFormat == 'h') {
      uiFlags |= FMT_SHORT;
      pszFormat++;
    } else if (*pszFormat == 'l' || *pszFormat == 'L') {
      uiFlags |= FMT_LONG;
      // Without this size letter the integer conversions read an int or unsigned int from the
      // list, so a 64-bit argument needs "l", "L" or "I64".
      pszFormat++;
    } else if (pszFormat[0] == 'I' && pszFormat[1] == '6' && pszFormat[2] == '4') {
      uiFlags |= FMT_LONG;
      pszFormat += 3;
    }

    char cConv = *pszFormat;
    if (!cConv) {
      // The format ends inside a conversion: nothing is left to print.
      return;
    }
    pszFormat++;

    switch (cConv) {
    case '%':
      outputChar('%');
      break;
    case 'c':
      // A char passed through "..." arrives promoted to int, so it must be read as one. Width and
      // precision have no effect here.
      outputChar(static_cast<char>(va_arg(*pArgs, int)));
      break;
    case 's':
    case 'S':
    case 'U':
      stringFormatter(cConv, uiFlags, ui32Width, ui32Precision, pArgs);
      break;
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'p':
    case 'e':
    case 'E':
      numberFormatter(cConv, uiFlags, ui32Width, ui32Precision, pArgs);
      break;
    case 'F':
    case 'B':
      colorFormatter(cConv, uiFlags, ui32Width);
      break;
    default:
      // An unknown conversion prints a question mark and takes no argument, so the next conversion
      // reads the one that was meant for it.
      outputChar('?');
      break;
    }
  }
}

// Measures the output first, because right alignment needs the padding before the text, then
// writes it. A null pointer prints as "<null>" whatever the conversion, and precision does not
// shorten it.
void F_Printf::stringFormatter(char cConv, TKUINT uiFlags, TKUINT32 ui32Width,
                               TKUINT32 ui32Precision, va_list *pArgs) {
  static const char szNull[] = "<null>";
  const void *pvText = va_arg(*pArgs, const void *);
  const char *pszText = szNull;
  TKUINT uiOutLen = sizeof(szNull) - 1;
  const TKUINT16 *puzText = nullptr;
  TKUINT uiUniChars = 0;

  if (pvText) {
    if (cConv == 's') {
      pszText = static_cast<const char *>(pvText);
      // With a precision the text need not be terminated within it.
      uiOutLen = 0;
      // The precision test comes first, so a text of exactly that many bytes without a NUL is not
      // read beyond them.
      while ((!ui32Precision || uiOutLen < ui32Precision) && pszText[uiOutLen]) {
        uiOutLen++;
      }
    } else if (cConv == 'S') {
      const TKBYTE *pucText = static_cast<const TKBYTE *>(pvText);
      // The first byte holds the length, so this form is at most 255 characters, needs no
      // terminator and ignores the precision.
      uiOutLen = *pucText;
      pszText = reinterpret_cast<const char *>(pucText + 1);
    } else {
      puzText = static_cast<const TKUINT16 *>(pvText);
      uiOutLen = 0;
      // Precision counts 16-bit source units, not printed characters. The escape lengths added
      // here must agree with the output loop below, or the padding is wrong: 0x00E9 prints as
      // "~[E9]" and counts 3 + 2 = 5.
      for (; puzText[uiUniChars] && (!ui32Precision || uiUniChars < ui32Precision); uiUniChars++) {
        TKUINT16 uChar = puzText[uiUniChars];
        if (uChar >= 0x20 && uChar <= 0x7F) {
          uiOutLen++;
        } else {
          uiOutLen += 3; // "~[" and "]"
          for (; uChar; uChar >>= 4) {
            uiOutLen++;
          }
        }
      }
    }
  }

  // Signed arithmetic lets a text longer than the width give a negative pad, which outputRepeat
  // treats as none.
  TKINT64 i64Pad = static_cast<TKINT64>(ui32Width) - static_cast<TKINT64>(uiOutLen);
  if (!(uiFlags & FMT_MINUS)) {
    outputRepeat(' ', i64Pad);
  }
  if (puzText) {
    for (TKUINT uiLoop = 0; uiLoop < uiUniChars && !outputFull(); uiLoop++) {
      TKUINT16 uChar = puzText[uiLoop];
      if (uChar >= 0x20 && uChar <= 0x7F) {
        outputChar(static_cast<char>(uChar));
      } else {
        char szHex[8];
        TKUINT uiHexLen = 0;
        for (; uChar; uChar >>= 4) {
          // Digits come out lowest first and are written back in reverse. A 16-bit unit has at
          // most four.
          szHex[uiHexLen++] = gv_szUpperDigits[uChar & 0xF];
        }
        outputText("~[", 2);
        while (uiHexLen) {
          outputChar(szHex[--uiHexLen]);
        }
        outputChar(']');
      }
    }
  } else {
    outputText(pszText, uiOutLen);
  }
  if (uiFlags & FMT_MINUS) {
    outputRepeat(' ', i64Pad);
  }
}

// Writes the digits and a NUL to pszBuf and returns the length without the NUL. The digits are
// produced from the lowest up, so a comma goes in before every fourth, seventh and later digit:
// 1234567 becomes "1,234,567".
TKUINT F_Printf::printNumber(TKUINT64 ui64Value, TKUINT uiBase, bool bUpper, bool bCommas,
                             char *pszBuf) {
  const char *pszDigits = bUpper ? gv_szUpperDigits : gv_szLowerDigits;
  char szReversed[32];
  TKUINT uiLen = 0;
  TKUINT uiDigits = 0;
  // The test at the end makes zero print as one "0".
  do {
    if (bCommas && uiDigits && uiDigits % 3 == 0) {
      szReversed[uiLen++] = ',';
    }
    szReversed[uiLen++] = pszDigits[ui64Value % uiBase];
    ui64Value /= uiBase;
    uiDigits++;
  } while (ui64Value);
  for (TKUINT uiLoop = 0; uiLoop < uiLen; uiLoop++) {
    pszBuf[uiLoop] = szReversed[uiLen - 1 - uiLoop];
  }
  pszBuf[uiLen] = 0;
  return uiLen;
}

// Builds the number from four parts in order: leading spaces, sign or "0x", filling zeros, digits;
// trailing spaces follow with the minus flag. i64Field is the width still to be filled and shrinks
// as padding is written.
void F_Printf::numberFormatter(char cConv, TKUINT uiFlags, TKUINT32 ui32Width,
                               TKUINT32 ui32Precision, va_list *pArgs) {
  TKUINT64 ui64Value;
  TKUINT uiBase = 10;
  bool bUpper = false;
  char szPrefix[3] = {0, 0, 0};

  if (cConv == 'e' || cConv == 'E') {
    // A status code: "%#04hX".
    uiFlags = FMT_POUND | FMT_ZERO | FMT_SHORT;
    ui32Width = 4;
    ui32Precision = 0;
    cConv = 'X';
  } else if (cConv == 'p') {
    // A pointer prints as "%#lx".
    uiFlags = (uiFlags & ~(FMT_SHORT | FMT_LONG)) | FMT_POUND;
  }

  TKINT64 i64Width = ui32Width;
  TKINT64 i64Precision = ui32Precision;

  if (cConv == 'd' || cConv == 'i') {
    TKINT64 i64Value =
        (uiFlags & FMT_LONG) ? va_arg(*pArgs, TKINT64) : static_cast<TKINT64>(va_arg(*pArgs, int));
    if (i64Value < 0) {
      szPrefix[0] = '-';
      // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose magnitude
      // has no signed form.
      ui64Value = 0 - static_cast<TKUINT64>(i64Value);
    } else {
      ui64Value = static_cast<TKUINT64>(i64Value);
      if (uiFlags & FMT_PLUS) {
        szPrefix[0] = '+';
      }
    }
    // The sign takes one column of the width: -42 with "%5d" leaves 4 columns, giving two spaces,
    // "-" and "42".
    if (szPrefix[0] && i64Width > 0) {
      i64Width--;
    }
  } else {
    if (cConv == 'p') {
      ui64Value = reinterpret_cast<TKUINT64>(va_arg(*pArgs, const void *));
      cConv = 'x';
    } else if (uiFlags & FMT_LONG) {
      ui64Value = va_arg(*pArgs, TKUINT64);
    } else {
      ui64Value = va_arg(*pArgs, unsigned int);
    }
    if (cConv == 'o') {
      uiBase = 8;
    } else if (cConv == 'x' || cConv == 'X') {
      uiBase = 16;
      bUpper = (cConv == 'X');
      // Zero gets no prefix. The two prefix characters come out of the width when it has room for
      // them.
      if ((uiFlags & FMT_POUND) && ui64Value) {
        szPrefix[0] = '0';
        szPrefix[1] = 'x';
        if (i64Width >= 2) {
          i64Width -= 2;
        }
      }
    }
  }

  char szDigits[40];
  TKINT64 i64Digits = static_cast<TKINT64>(
      printNumber(ui64Value, uiBase, bUpper, uiBase == 10 && (uiFlags & FMT_COMMA), szDigits));

  TKINT64 i64Field = i64Width > i64Digits ? i64Width : i64Digits;
  if (uiFlags & FMT_ZERO) {
    // The zero flag turns the whole field into precision, so zeros fill it after the sign or
    // prefix. It overrides a given precision and leaves nothing for trailing spaces.
    i64Precision = i64Field;
  } else if (!(uiFlags & FMT_MINUS)) {
    // Spaces are written until the field shrinks to the larger of digits and precision. For 42
    // with "%5.3d" that is two spaces, then one zero and "42".
    while (i64Digits < i64Field && i64Precision < i64Field && !outputFull()) {
      outputChar(' ');
      i64Field--;
    }
  }

  outputText(szPrefix, f_strlen(szPrefix));

  bool bCommas = (uiFlags & FMT_COMMA) != 0;
  // Positions count from the right, and each multiple of 4 is a comma. A field starting on one
  // would begin with a comma, so it loses a column: 1234 with "%,08d" prints as "001,234".
  if (bCommas && i64Precision % 4 == 0) {
    i64Precision--;
  }
  for (TKINT64 i64Pos = i64Precision; i64Pos > i64Digits && !outputFull(); i64Pos--) {
    outputChar((bCommas && i64Pos % 4 == 0) ? ',' : '0');
    i64Field--;
  }

  outputText(szDigits, static_cast<TKUINT>(i64Digits));
  if (uiFlags & FMT_MINUS) {
    outputRepeat(' ', i64Field - i64Digits);
  }
}

// The width carries the colour number, as in "%4F", and no argument is taken. With a string
// destination the conversion prints nothing.
void F_Printf::colorFormatter(char cConv, TKUINT uiFlags, TKUINT32 ui32Color) {
  if (!m_pLogMsg) {
    return;
  }
  eColorType eColor = static_cast<eColorType>(ui32Color);
  bool bFore = (cConv == 'F');
  if (uiFlags & FMT_PLUS) {
    // Each branch flushes first, so text already collected reaches the message before its colour
    // state changes.
    flushLogBuffer();
    if (bFore) {
      m_pLogMsg->pushForegroundColor();
    } else {
      m_pLogMsg->pushBackgroundColor();
    }
  } else if (uiFlags & FMT_MINUS) {
    flushLogBuffer();
    if (bFore) {
      m_pLogMsg->popForegroundColor();
    } else {
      m_pLogMsg->popBackgroundColor();
    }
  } else if (bFore ? eColor != m_eForeColor : eColor != m_eBackColor) {
    flushLogBuffer();
    if (bFore) {
      m_eForeColor = eColor;
    } else {
      m_eBackColor = eColor;
    }
    m_pLogMsg->changeColor(m_eForeColor, m_eBackColor);
  }
}

TKINT f_sprintf(char *pszDest, const char *pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  F_Printf formatter;
  TKINT iLen = formatter.strvPrintf(pszDest, pszFormat, args);
  va_end(args);
  return iLen;
}

TKINT f_vsprintf(char *pszDest, const char *pszFormat, va_list args) {
  F_Printf formatter;
  return formatter.strvPrintf(pszDest, pszFormat, args);
}

TKINT f_snprintf(char *pszDest, TKUINT uiCapacity, const char *pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  F_Printf formatter;
  TKINT iLen = formatter.strnvPrintf(pszDest, uiCapacity, pszFormat, args);
  va_end(args);
  return iLen;
}

TKINT f_vsnprintf(char *pszDest, TKUINT uiCapacity, const char *pszFormat, va_list args) {
  F_Printf formatter;
  return formatter.strnvPrintf(pszDest, uiCapacity, pszFormat, args);
}

// Output is cut at 511 characters, because the text is first formatted into the local buffer.
TKINT f_printf(const char *pszFormat, ...) {
  char szBuffer[512];
  va_list args;
  va_start(args, pszFormat);
  F_Printf formatter;
  TKINT iLen = formatter.strnvPrintf(szBuffer, sizeof(szBuffer), pszFormat, args);
  va_end(args);
  // The length is the stored count, so the write stays inside szBuffer and leaves out the NUL.
  fwrite(szBuffer, 1, static_cast<size_t>(iLen), stdout);
  fflush(stdout);
  return iLen;
}

TKINT f_logPrintf(IF_LogMessageClient *pLogMsg, const char *pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  F_Printf formatter;
  TKINT iLen = formatter.logvPrintf(pLogMsg, pszFormat, args);
  va_end(args);
  return iLen;
}

TKINT f_logVPrintf(IF_LogMessageClient *pLogMsg, const char *pszFormat, va_list args) {
  F_Printf formatter;
  return formatter.logvPrintf(pLogMsg, pszFormat, args);
}
