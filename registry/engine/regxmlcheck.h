// The registry file's check before an import: reads the text once, in order,
// as the importer will read it (line ends, a NUL ending its line, backslash
// sequences, entities and character references, trimmed element text, each
// byte one character until an encoding declaration for UTF-8 is in force),
// and finds what the registry could not use or serve once imported: no
// root, a root the engine does not know, elements other than key, kval and
// value or in the wrong place, a value of an unknown type, a number that
// does not parse whole or does not fit the text the engine reads, binary
// text that is not whole hexadecimal pairs or holds more than 1024 bytes,
// an mstring with an empty string or with none, a value too large for a
// reply of the wire protocol, two values of one key or two sibling keys
// whose names the registry takes as equal, a key name with a backslash or
// empty, a key or value name holding CR LF or longer than a request or
// reply carries (cvreg::wire::kMaxKeyNameBytes, kMaxValueNameBytes), a key
// more than REG_MAX_KEY_DEPTH levels deep (once a branch, at its first key
// past the limit; nothing below it is checked), and markup the check
// cannot follow. Warnings: "\n" and "\t" in text and
// attribute values, which the import turns into a line end and a TAB, and
// non-ASCII bytes read one character per byte (no UTF-8 declaration).
//
// A UTF-8 byte-order mark at the start of the file is passed over, as the
// importer passes it, and makes the first document UTF-8 from its first
// line (the first line's columns count from after it); a file that begins
// with the byte-order mark of UTF-16 or UTF-32 is refused.
//
// It checks the registry's shape, not all of XML: what it passes may still
// be refused by the importer (bad UTF-8, a name too long), which reports its
// own position. It reads the text in blocks and never recurses, whatever
// the nesting: its memory follows the deepest nesting, the longest name and
// the names of the widest key (each child's name kept while its parent is
// open, and each open key's own, for the place of a finding), not the size
// of the text.
//
// Threading: no shared state; any number of checks may run at once.
#ifndef CV_REGISTRY_ENGINE_REGXMLCHECK_H
#define CV_REGISTRY_ENGINE_REGXMLCHECK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace regengine {

// Where a check reads its text: the bytes in order, from the first.
class XmlSource {
public:
  virtual ~XmlSource() = default;
  // Up to capacity bytes into pBuffer: the count, 0 at the end, below 0
  // when the source cannot go on (the check then stops: readFailed).
  virtual long read(char *pBuffer, size_t capacity) = 0;
};

// The bytes of a text in memory, handed out in pieces of at most
// pieceBytes (0: all at once), so that tests can cut the text anywhere.
class XmlMemorySource : public XmlSource {
public:
  XmlMemorySource(const char *pData, size_t length, size_t pieceBytes = 0)
      : m_pData(pData), m_length(length), m_pieceBytes(pieceBytes) {}
  long read(char *pBuffer, size_t capacity) override;

private:
  const char *m_pData;
  size_t m_length;
  size_t m_pieceBytes;
  size_t m_pos = 0;
};

struct XmlFinding {
  bool error = true;   // false: a warning
  uint64_t offset = 0; // byte offset in the input where it lies
  // Its place as a person counts: lines end at LF, CR or CR LF; lines and
  // columns from 1, columns in bytes.
  uint64_t line = 1;
  uint64_t column = 1;
  std::string text; // what is wrong, for a person (no position, no line end)
  // Where it lies in the registry: the path of the key it concerns (the
  // names as stored, its root's first, joined by backslashes; a name may
  // hold one itself), the number of names in it (0 outside every key),
  // and the name of the value it concerns, if any.
  std::string keyPath;
  size_t keyLevels = 0;
  bool inValue = false;
  std::string valueName;
};

struct XmlCheckResult {
  std::vector<XmlFinding> findings; // at most the limit given
  size_t errors = 0;                // all errors, also those past the limit
  size_t warnings = 0;              // all warnings, also those past the limit
  size_t roots = 0;
  size_t keys = 0; // roots included
  size_t values = 0;
  uint64_t bytes = 0;      // bytes read from the source
  bool readFailed = false; // the source stopped the check; the rest is unknown
};

// Checks the text of a source. Keeps at most maxFindings findings, in the
// order they were found (a kval's own findings after those of its value
// elements); counting goes on past them. After the first markup error the
// check stops: what follows cannot be placed. Throws std::bad_alloc.
void CheckRegistryXml(XmlSource &source, XmlCheckResult &result, size_t maxFindings = 100);
void CheckRegistryXml(const char *pData, size_t length, XmlCheckResult &result,
                      size_t maxFindings = 100);

// The line and column of a byte offset of a source's text, counted as
// findings count them (an offset past the end: the place of the end).
// False when the source failed before it.
bool XmlPositionOf(XmlSource &source, uint64_t offset, uint64_t *pLine, uint64_t *pColumn);

// Whether text reads whole as an unsigned number the way the engine reads
// stored numbers (base detection: "0x" hexadecimal, a leading "0" octal,
// else decimal) within maxChars characters and at most max; no sign, no
// white space.
bool WholeNumberText(const std::string &text, size_t maxChars, unsigned long long max);

// Whether text is whole pairs of hexadecimal digits (either case) of at most
// maxBytes bytes.
bool WholeBinaryText(const std::string &text, size_t maxBytes);

// Whether a value whose name takes nameBytes bytes and whose data reads
// back as dataBytes bytes (a string's bytes and NUL, an mstring's strings
// with theirs and the closing NUL, ...) can be handed by the daemon to a get
// and to an enum of its key, each in one reply within the wire protocol's
// payload limit. *pMaxData: the most data bytes that fit with that name (0
// when none do).
bool ServedValueFits(uint64_t nameBytes, uint64_t dataBytes, uint64_t *pMaxData);

} // namespace regengine

#endif
