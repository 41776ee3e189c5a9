// The registry file's check before an import: reads the whole text once, as
// the importer will read it (line ends, a NUL ending its line, backslash
// sequences, entities and character references, trimmed element text), and
// finds what the registry could not use once imported: no root, a root the
// engine does not know, elements other than key, kval and value or in the
// wrong place, a value of an unknown type, a number that does not parse
// whole or does not fit the text the engine reads, binary text that is not
// whole hexadecimal pairs or holds more than 1024 bytes, an mstring with an
// empty string, and markup the check cannot follow. Warnings: "\n" and "\t"
// in text and attribute values, which the import turns into a line end and
// a TAB.
//
// It checks the registry's shape, not all of XML: what it passes may still
// be refused by the importer (bad UTF-8, a name too long), which reports its
// own position. It never allocates more than a small multiple of the input
// and never recurses, whatever the nesting.
//
// Threading: no shared state; any number of checks may run at once.
#ifndef CV_REGISTRY_ENGINE_REGXMLCHECK_H
#define CV_REGISTRY_ENGINE_REGXMLCHECK_H

#include <cstddef>
#include <string>
#include <vector>

namespace regengine {

struct XmlFinding {
  bool error = true; // false: a warning
  size_t offset = 0; // byte offset in the input where it lies
  std::string text;  // what is wrong, for a person (no position, no line end)
};

struct XmlCheckResult {
  std::vector<XmlFinding> findings; // in input order, at most the limit given
  size_t errors = 0;                // all errors, also those past the limit
  size_t warnings = 0;              // all warnings, also those past the limit
  size_t roots = 0;
  size_t keys = 0; // roots included
  size_t values = 0;
};

// Checks length bytes of registry text. Keeps at most maxFindings findings
// (counting goes on past them). After the first markup error the check
// stops: what follows cannot be placed.
void CheckRegistryXml(const char *pData, size_t length, XmlCheckResult &result,
                      size_t maxFindings = 100);

// Lines and columns of byte offsets in a text: a line ends at LF, CR or
// CR LF; lines and columns count from 1, columns in bytes. Keeps one offset
// per line.
class XmlLines {
public:
  XmlLines(const char *pData, size_t length);
  void position(size_t offset, size_t *pLine, size_t *pColumn) const;

private:
  std::vector<size_t> m_starts;
  size_t m_length;
};

// Whether text reads whole as an unsigned number the way the engine reads
// stored numbers (base detection: "0x" hexadecimal, a leading "0" octal,
// else decimal) within maxChars characters and at most max; no sign, no
// white space.
bool WholeNumberText(const std::string &text, size_t maxChars, unsigned long long max);

// Whether text is whole pairs of hexadecimal digits (either case) of at most
// maxBytes bytes.
bool WholeBinaryText(const std::string &text, size_t maxBytes);

} // namespace regengine

#endif
