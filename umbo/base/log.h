// UMBO formatted output and logging: the toolkit's printf engine and the
// process-wide logger slot.
//
// Included by umbo.h; later layers include umbo.h.
#ifndef UMBO_BASE_LOG_H
#define UMBO_BASE_LOG_H

#include "umbo/base/base.h"
#include "umbo/base/sync.h"

#include <cstdarg>

// ===========================================================================
// Format strings
//
// Text outside conversions is copied unchanged. A conversion is "%", flags,
// width, precision, one size letter and the conversion character.
//   flags      "-" left-justify, "+" sign on positive %d, "0" zero-pad
//              numbers, "#" "0x" before non-zero hexadecimal, "," thousands
//              separators in decimals, " " accepted and ignored
//   width      digits or "*" (an unsigned 32-bit argument)
//   precision  "." and digits or "*"; limits the characters of %s and %U
//              (0, the default, is no limit) and sets the least number of
//              digits of a number
//   size       "h" 32-bit, "l"/"L"/"I64" 64-bit; none: 32-bit. Only one
//              letter is read: a second "l" is the conversion character.
//   %% %c %s (null prints "<null>") %d %i %u %o %x %X as usual; %c is
//       never padded; texts are padded with blanks to the width
//   %S  length-prefixed text (first byte the length)
//   %U  zero-terminated 16-bit text; characters outside 0x20-0x7F print as
//       "~[HEX]"
//   %p  pointer as "%#lx"
//   %e %E  status code, read as 32 bits (an RCODE argument passes, as
//       the low half of its word is read): "0x" and at least two
//       upper-case digits (0xC037, 0x05); 0 prints "0000"
//   %F %B  log messages only: foreground or background colour; the width
//       is the colour, "+" pushes and "-" pops the current one
//   anything else prints "?" and takes no argument.
// The engine's conversions are its own, so its functions carry no
// compiler format checking.
// ===========================================================================

// Colour numbers of log messages; the message client interprets them.
enum eColorType {
  AMB_BLACK = 0,
  AMB_BLUE,
  AMB_GREEN,
  AMB_CYAN,
  AMB_RED,
  AMB_PURPLE,
  AMB_BROWN,
  AMB_LIGHTGRAY,
  AMB_DARKGRAY,
  AMB_LIGHTBLUE,
  AMB_LIGHTGREEN,
  AMB_LIGHTCYAN,
  AMB_LIGHTRED,
  AMB_LIGHTPURPLE,
  AMB_YELLOW,
  AMB_WHITE
};

// One log message, supplied by the logger (nothing in the toolkit
// implements it). One thread uses a message at a time.
class IF_LogMessageClient : public F_Object {
public:
  virtual void changeColor(eColorType eForeColor, eColorType eBackColor) = 0;
  virtual void appendString(const char *pszStr) = 0;
  // Not called by the toolkit.
  virtual void newline() = 0;
  virtual void endMessage() = 0;
  virtual void pushForegroundColor() = 0;
  virtual void popForegroundColor() = 0;
  virtual void pushBackgroundColor() = 0;
  virtual void popBackgroundColor() = 0;
};

// The process's logger, installed by the caller with f_setLoggerClient.
class IF_LoggerClient : public F_Object {
public:
  // A new message (the caller of f_beginLogMessage owns one reference), or
  // null to decline. Called with the logger mutex held.
  virtual IF_LogMessageClient *beginMessage(TKUINT uiMsgType, TKUINT uiSeverity) = 0;
};

// The printf engine. Make one per call, on the stack; not shared between
// threads.
class F_Printf : public F_Object {
public:
  F_Printf();

  // String mode: writes the text and a NUL into pszDest, which the caller
  // sized. Returns the characters written (the NUL not counted).
  TKINT strPrintf(char *pszDest, const char *pszFormat, ...);
  TKINT strvPrintf(char *pszDest, const char *pszFormat, va_list args);

  // Bounded string mode: writes at most uiCapacity - 1 characters and
  // always a NUL (nothing at all for a capacity of 0). Returns the
  // characters written, so a truncated result returns uiCapacity - 1.
  TKINT strnPrintf(char *pszDest, TKUINT uiCapacity, const char *pszFormat, ...);
  TKINT strnvPrintf(char *pszDest, TKUINT uiCapacity, const char *pszFormat, va_list args);

  // Log mode: calls changeColor(7, 0) on the message, formats, and sends
  // the text with appendString in pieces of at most 255 characters (the
  // staging buffer is also sent before every colour call). Returns the
  // characters sent; 0 for a null message.
  TKINT logvPrintf(IF_LogMessageClient *pLogMsg, const char *pszFormat, va_list args);

  // logvPrintf, but starts with changeColor(0, 7).
  TKINT logPrintf(IF_LogMessageClient *pLogMsg, const char *pszFormat, ...);

private:
  TKINT formatToString(char *pszDest, TKUINT uiRoom, const char *pszFormat, va_list args);
  TKINT formatToLog(IF_LogMessageClient *pLogMsg, eColorType eFore, eColorType eBack,
                    const char *pszFormat, va_list args);
  void parseArgs(const char *pszFormat, va_list *pArgs);
  void stringFormatter(char cConv, TKUINT uiFlags, TKUINT32 ui32Width, TKUINT32 ui32Precision,
                       va_list *pArgs);
  void numberFormatter(char cConv, TKUINT uiFlags, TKUINT32 ui32Width, TKUINT32 ui32Precision,
                       va_list *pArgs);
  void colorFormatter(char cConv, TKUINT uiFlags, TKUINT32 ui32Color);
  static TKUINT printNumber(TKUINT64 ui64Value, TKUINT uiBase, bool bUpper, bool bCommas,
                            char *pszBuf);
  bool outputFull() const;
  void outputChar(char cChar);
  void outputRepeat(char cChar, TKINT64 i64Count);
  void outputText(const char *pszText, TKUINT uiLen);
  void flushLogBuffer();

  char m_szLogBuf[256]; // 255 characters and a NUL
  TKUINT m_uiCharsSent;
  TKUINT m_uiLogBufLen;
  char *m_pszDest;
  TKUINT m_uiDestRoom; // characters that may still be stored
  TKUINT m_uiDestLen;
  IF_LogMessageClient *m_pLogMsg; // null in string mode
  eColorType m_eForeColor;
  eColorType m_eBackColor;
};

// Unbounded string formatting: the caller sizes the buffer. Returns the
// characters written (the NUL not counted).
TKINT f_sprintf(char *pszDest, const char *pszFormat, ...);
TKINT f_vsprintf(char *pszDest, const char *pszFormat, va_list args);

// Bounded string formatting into a fixed buffer: at most uiCapacity - 1
// characters and always a NUL (nothing for a capacity of 0). Returns the
// characters written.
TKINT f_snprintf(char *pszDest, TKUINT uiCapacity, const char *pszFormat, ...);
TKINT f_vsnprintf(char *pszDest, TKUINT uiCapacity, const char *pszFormat, va_list args);

// Formats at most 511 characters and writes them unchanged to standard
// output, then flushes it. Returns the length written.
TKINT f_printf(const char *pszFormat, ...);

// F_Printf::logvPrintf on a fresh engine (both start with changeColor(7, 0)).
TKINT f_logPrintf(IF_LogMessageClient *pLogMsg, const char *pszFormat, ...);
TKINT f_logVPrintf(IF_LogMessageClient *pLogMsg, const char *pszFormat, va_list args);

// ===========================================================================
// Logger slot
//
// Process-wide, guarded by the logger mutex (created by f_loggerInit at
// toolkit start-up; before that the slot is used unlocked, as nothing else
// runs). Every function may be called from any thread once it exists.
// ===========================================================================

extern IF_LoggerClient *gv_pLogger;    // installed logger (one reference held)
extern F_MUTEX gv_hLoggerMutex;        // guards the slot and the count
extern TKUINT gv_uiPendingLogMessages; // messages begun and not yet ended

// Creates the logger mutex. Returns 0 (also when it exists) or the mutex's
// creation status.
RCODE f_loggerInit();

// Releases the installed logger, clears the slot and destroys the mutex.
void f_loggerShutdown();

// Installs a logger (adding a reference) in place of the current one, which
// is released; null uninstalls.
void f_setLoggerClient(IF_LoggerClient *pLogger);

// Asks the installed logger for a new message; a message returned counts as
// pending until f_endLogMessage. Null when no logger is installed or it
// declines.
IF_LogMessageClient *f_beginLogMessage(TKUINT uiMsgType, TKUINT uiSeverity);

// Ends and releases the message and sets the caller's pointer to null; a
// null message does nothing.
void f_endLogMessage(IF_LogMessageClient **ppLogMessage);

// Logs "Error <text>: <status>, File=<file>, Line=<line>." (without the file
// part when pszFileName is null) as a message of type 0 and severity 2 in
// colours 14 on 0. Does nothing when no logger is installed.
void f_logError(RCODE rc, const char *pszDoing, const char *pszFileName, TKINT iLineNumber);

#endif // UMBO_BASE_LOG_H
