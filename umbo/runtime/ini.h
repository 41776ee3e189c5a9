// UMBO ini files: a small text file of name=value lines read into memory,
// typed lookups and changes, and writing the file back.
//
// File syntax, one entry per line. A line ends at a carriage return or a
// line feed (a pair of them ends one line); empty lines are dropped. Blanks
// and tabs before the name are skipped; a line whose first other character
// is '#' is a comment line. The name runs up to a blank, tab, '=' or '#';
// after '=' and blanks the value runs up to a blank, tab or '#' (values hold
// no blanks); a '#' after the name or value starts a comment that runs to
// the end of the line. Any other text, and a line without a name, is a
// syntax error: the line is skipped, not kept, and so left out when the file
// is written back. Names compare exactly (case matters); the first line
// with a name counts.
//
// Ownership: AmbAllocIniFile hands out one reference. Texts returned by
// getParam belong to the object and live as long as it does.
// Threading: an ini object is used by one thread at a time.
// Files are reached through the process's file system: read() and write()
// need a started toolkit (TK_ERR_ILLEGAL_OP without one).
#ifndef UMBO_RUNTIME_INI_H
#define UMBO_RUNTIME_INI_H

#include "umbo/base/base.h"

class IF_IniFile : public F_Object {
public:
  // Adds the file's lines to those already held, in file order. Open and
  // read failures of the file layer are returned (TK_ERR_PATH_NOT_FOUND
  // for a missing file); TK_ERR_MEM. Syntax errors are never returned.
  // The path is kept for write().
  virtual RCODE read(const char *pszPath) = 0;

  // Saves the lines to the path given to read(), when anything changed
  // since the last save; otherwise the file is not touched. Each line is
  // written as the name, "=" and the value when there is one, " #" and the
  // comment after a name or "#" and the comment on a comment line, and a
  // line feed. The text goes to a new file in the same directory that then
  // replaces the old one, so a failure (returned as the file layer gives
  // it) leaves the old file as it was and the object still modified.
  // TK_ERR_ILLEGAL_OP when no path was read.
  virtual RCODE write() = 0;

  // The value of the named line: false (text null) when there is no such
  // line or it has no value. Numbers are decimal, or hexadecimal after "0x"
  // or "0X", read up to the first character that does not fit ("12ab" is
  // 12). Booleans are true for "true", "enabled", "on" and "1" in any case,
  // false for anything else. The text is the stored value itself.
  virtual bool getParam(const char *pszParamName, TKUINT *puiParamVal) = 0;
  virtual bool getParam(const char *pszParamName, bool *pbParamVal) = 0;
  virtual bool getParam(const char *pszParamName, char **ppszParamVal) = 0;

  // Sets the value of the named line, appending a line at the end when
  // there is none, and marks the object modified. Numbers are stored as
  // exactly 50 decimal digits with leading zeros, booleans as "TRUE " (with
  // a trailing blank) or "FALSE", texts unchanged. TK_ERR_MEM;
  // TK_ERR_INVALID_PARM for a null or empty name or a null text.
  virtual RCODE setParam(const char *pszParamName, TKUINT uiParamVal) = 0;
  virtual RCODE setParam(const char *pszParamName, bool bParamVal) = 0;
  virtual RCODE setParam(const char *pszParamName, const char *pszParamVal) = 0;

  // Whether a line has that name (with or without a value).
  virtual bool testParam(const char *pszParamName) = 0;
};

// An empty ini object. TK_ERR_MEM.
UMBO_API RCODE AmbAllocIniFile(IF_IniFile **ppIniFile);

#endif // UMBO_RUNTIME_INI_H
