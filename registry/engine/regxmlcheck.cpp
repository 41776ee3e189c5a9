// The registry file's check before an import (regxmlcheck.h).
#include "regxmlcheck.h"

#include "channelproto.h"
#include "engine.h"
#include "msgfields.h"
#include "regengine.h"
#include "textescape.h"
#include "umbo/runtime/startup.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>

namespace regengine {
namespace {

constexpr size_t kUint32Chars = 10;
constexpr size_t kUint64Chars = 18;
constexpr size_t kBinaryBytes = 1024;
constexpr size_t kShownChars = 40;
// Of element text and of attribute values other than names only the start
// is kept: more than any number the engine reads and any text a message
// shows. The rest is counted, so a value of many megabytes costs nothing.
constexpr size_t kKeptText = 256;
constexpr size_t kReadBlock = 64 * 1024;
// Element text is taken in pieces of at most this many bytes.
constexpr size_t kTextPiece = 4096;
// Characters decoded ahead of the next one: more than the longest markup
// the check matches at once ("<![CDATA[").
constexpr size_t kLookAhead = 16;
// Of an XML declaration this many characters are looked at; a longer one
// is passed over (the importer reports what it makes of it).
constexpr size_t kDeclarationChars = 512;

const char kTypeList[] = "binary, uint32, string, mstring or uint64";

struct Place {
  uint64_t offset = 0;
  uint64_t line = 1;
  uint64_t column = 1;
};

// The source's bytes in blocks, with a look at the next few.
class Bytes {
public:
  Bytes(XmlSource &source, XmlCheckResult *pResult)
      : m_source(source), m_pResult(pResult), m_buffer(kReadBlock) {}

  // The byte k places after the next one (0: the next), -1 past the end.
  int peek(size_t k = 0) {
    if (m_pos + k >= m_end && !fill(k + 1))
      return -1;
    return static_cast<unsigned char>(m_buffer[m_pos + k]);
  }
  // Moves past n bytes that peek has shown.
  void skip(size_t n) {
    m_pos += n;
    m_offset += n;
  }
  // The bytes read and not yet skipped (at least one unless at the end).
  const unsigned char *data() {
    peek();
    return reinterpret_cast<const unsigned char *>(&m_buffer[m_pos]);
  }
  size_t available() const { return m_end - m_pos; }
  uint64_t offset() const { return m_offset; }
  bool failed() const { return m_failed; }

private:
  // Makes need bytes available from m_pos on, unless the source ends first.
  bool fill(size_t need) {
    if (m_pos > 0) {
      memmove(&m_buffer[0], &m_buffer[m_pos], m_end - m_pos);
      m_end -= m_pos;
      m_pos = 0;
    }
    while (m_end < need && !m_done) {
      long got = m_source.read(&m_buffer[m_end], m_buffer.size() - m_end);
      if (got <= 0) {
        m_done = true;
        m_failed = got < 0;
        if (m_failed && m_pResult)
          m_pResult->readFailed = true;
        break;
      }
      size_t count = std::min(static_cast<size_t>(got), m_buffer.size() - m_end);
      m_end += count;
      if (m_pResult)
        m_pResult->bytes += count;
    }
    return m_end >= need;
  }

  XmlSource &m_source;
  XmlCheckResult *m_pResult;
  std::vector<char> m_buffer;
  size_t m_pos = 0;
  size_t m_end = 0;
  bool m_done = false;
  bool m_failed = false;
  uint64_t m_offset = 0;
};

// One character as the importer sees it, and where its bytes begin.
struct Char {
  int c = -1; // -1 at the end of the input
  Place at;
  bool fromBackslash = false; // "\n" or "\t"
  // Its line is read one character per byte (set when the character is
  // taken with get, not by peek).
  bool byteMode = true;
};

// Told of every byte above 0x7F taken while it watches and the line is read
// one character per byte.
class NonAsciiSink {
public:
  virtual void nonAscii(const Char &ch) = 0;

protected:
  ~NonAsciiSink() = default;
};

// Bytes a run of plain characters stops at, whatever the caller's stops:
// those the importer's line rules read otherwise.
bool IsSpecialByte(unsigned char b) {
  return b == 0 || b == '\r' || b == '\n' || b == '\\';
}

// The input after the importer's line rules: CR, LF and CR LF are one line
// end; a NUL ends its line and the rest of that line is not read; "\n" is a
// line end, "\t" a TAB and "\\" one backslash, everywhere. Places count the
// file's own lines: "\n" ends none.
class Reader {
public:
  Reader(XmlSource &source, XmlCheckResult &result, NonAsciiSink &sink)
      : m_bytes(source, &result), m_sink(sink) {}

  Char get() {
    Char ch = peek();
    m_head = (m_head + 1) % kLookAhead;
    --m_count;
    ch.byteMode = !utf8Line(ch.at.line);
    if (ch.c >= 0x80 && ch.byteMode && m_watching)
      m_sink.nonAscii(ch);
    return ch;
  }

  // As get, for a caller that needs only the character.
  int getChar() {
    const Char &ch = peek();
    const int c = ch.c;
    if (c >= 0x80)
      return get().c;
    m_head = (m_head + 1) % kLookAhead;
    --m_count;
    return c;
  }

  // The character k places after the next one (k < kLookAhead); valid
  // until the next call of the reader.
  const Char &peek(size_t k = 0) {
    while (m_count <= k)
      decode();
    return m_ring[(m_head + k) % kLookAhead];
  }
  int next(size_t k = 0) { return peek(k).c; }

  // Consumes the ASCII text when the input continues with it.
  template <size_t N> bool take(const char (&text)[N]) {
    for (size_t i = 0; i + 1 < N; ++i)
      if (next(i) != static_cast<unsigned char>(text[i]))
        return false;
    for (size_t i = 0; i + 1 < N; ++i)
      getChar();
    return true;
  }

  // Reads up to and including the ASCII terminator; false at the end.
  template <size_t N> bool skipPast(const char (&end)[N]) {
    for (;;) {
      if (take(end))
        return true;
      if (next() < 0)
        return false;
      getChar();
    }
  }

  // Takes the characters up to the first that stop marks (a table that
  // also stops at the bytes the line rules read otherwise: NUL, CR, LF,
  // backslash), all on one line, many at
  // a time, appending each to out (as stored when stored is set) while out
  // holds fewer than keep bytes. *pFirst: the place of the first. The
  // number taken.
  size_t takeRun(const bool *stop, std::string &out, bool stored, size_t keep, Place *pFirst) {
    size_t taken = 0;
    // Characters decoded ahead go first, one at a time.
    while (m_count && out.size() < keep) {
      const Char &next = m_ring[m_head];
      if (next.c < 0 || next.fromBackslash || next.c == '\n' || next.c == '\\' || stop[next.c])
        return taken;
      if (taken++ == 0 && pFirst)
        *pFirst = next.at;
      if (next.c >= 0x80) {
        Char ch = get();
        append(out, ch.c, stored && ch.byteMode);
      } else {
        out += static_cast<char>(next.c);
        m_head = (m_head + 1) % kLookAhead;
        --m_count;
      }
    }
    if (m_count)
      return taken;
    const bool byteMode = !utf8Line(m_line);
    const bool wide = stored && byteMode;
    while (out.size() < keep) {
      const unsigned char *p = m_bytes.data();
      size_t avail = m_bytes.available();
      size_t i = 0;
      unsigned high = 0;
      if (wide) {
        while (i < avail && out.size() < keep && !stop[p[i]]) {
          // ASCII is stored as it stands: a run of it goes at once.
          size_t end = i;
          const size_t room = std::min(avail, i + (keep - out.size()));
          while (end < room && p[end] < 0x80 && !stop[p[end]])
            ++end;
          if (end > i) {
            out.append(reinterpret_cast<const char *>(p + i), end - i);
            i = end;
            continue;
          }
          high |= p[i];
          append(out, p[i++], true);
        }
      } else {
        size_t room = std::min(avail, keep - out.size());
        while (i < room && !stop[p[i]])
          high |= p[i++];
        out.append(reinterpret_cast<const char *>(p), i);
      }
      if (i && taken == 0 && pFirst)
        *pFirst = place();
      if ((high & 0x80) && byteMode && m_watching) {
        for (size_t j = 0; j < i; ++j) {
          if (p[j] >= 0x80) {
            Char ch;
            ch.c = p[j];
            ch.at = place();
            ch.at.offset += j;
            ch.at.column += j;
            m_sink.nonAscii(ch);
            break;
          }
        }
      }
      m_bytes.skip(i);
      taken += i;
      if (i < avail || !i)
        break;
    }
    return taken;
  }

  // At the start of the input: a UTF-8 byte-order mark is passed over, and
  // the lines are read as UTF-8 until the first document ends, as the
  // importer reads them; columns of the first line count from after it.
  // The mark of another encoding is named (null: none), and left.
  const char *takeByteOrderMark() {
    struct Mark {
      unsigned char bytes[4];
      size_t length;
      const char *name; // null: UTF-8
    };
    // UTF-32 little-endian first: it begins as UTF-16 little-endian does.
    static const Mark kMarks[] = {
        {{0xEF, 0xBB, 0xBF, 0}, 3, nullptr},
        {{0xFF, 0xFE, 0, 0}, 4, "UTF-32 (little-endian) byte-order mark 0xFF 0xFE 0x00 0x00"},
        {{0x00, 0x00, 0xFE, 0xFF}, 4, "UTF-32 (big-endian) byte-order mark 0x00 0x00 0xFE 0xFF"},
        {{0xFF, 0xFE, 0, 0}, 2, "UTF-16 (little-endian) byte-order mark 0xFF 0xFE"},
        {{0xFE, 0xFF, 0, 0}, 2, "UTF-16 (big-endian) byte-order mark 0xFE 0xFF"}};
    for (const Mark &mark : kMarks) {
      size_t i = 0;
      while (i < mark.length && m_bytes.peek(i) == mark.bytes[i])
        ++i;
      if (i < mark.length)
        continue;
      if (mark.name)
        return mark.name;
      m_bytes.skip(mark.length);
      m_lineStart = m_bytes.offset();
      modeAfter(0, true);
      return nullptr;
    }
    return nullptr;
  }

  // Lines after afterLine are read as UTF-8 (utf8) or one character per
  // byte, as the importer decodes a whole line before it reads its markup.
  void modeAfter(uint64_t afterLine, bool utf8) { m_modes.push_back(Mode{afterLine, utf8}); }
  // Whether bytes above 0x7F go to the sink.
  void watch(bool on) { m_watching = on; }

private:
  struct Mode {
    uint64_t afterLine;
    bool utf8;
  };

  static void append(std::string &out, int c, bool wide) {
    if (c >= 0x80 && wide) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(c);
    }
  }

  // Whether a line is read as UTF-8; lines are asked for in rising order.
  bool utf8Line(uint64_t line) {
    while (!m_modes.empty() && m_modes.front().afterLine < line) {
      m_utf8 = m_modes.front().utf8;
      m_modes.pop_front();
    }
    return m_utf8;
  }

  Place place() const {
    Place p;
    p.offset = m_bytes.offset();
    p.line = m_line;
    p.column = p.offset - m_lineStart + 1;
    return p;
  }

  void decode() {
    Char &ch = m_ring[(m_head + m_count) % kLookAhead];
    ch.at = place();
    ch.fromBackslash = false;
    ch.byteMode = true;
    int b = m_bytes.peek();
    if (b < 0) {
      ch.c = -1;
    } else if (b == 0) {
      skipRestOfLine();
      ch.c = '\n';
    } else if (b == '\r' || b == '\n') {
      skipLineEnd();
      ch.c = '\n';
    } else if (b == '\\' &&
               (m_bytes.peek(1) == 'n' || m_bytes.peek(1) == 't' || m_bytes.peek(1) == '\\')) {
      int next = m_bytes.peek(1);
      m_bytes.skip(2);
      ch.c = next == 'n' ? '\n' : next == 't' ? '\t' : '\\';
      ch.fromBackslash = next != '\\';
    } else {
      m_bytes.skip(1);
      ch.c = b;
    }
    ++m_count;
  }

  // A line end of the file: CR LF, CR or LF.
  void skipLineEnd() {
    if (m_bytes.peek() == '\r' && m_bytes.peek(1) == '\n')
      m_bytes.skip(2);
    else
      m_bytes.skip(1);
    ++m_line;
    m_lineStart = m_bytes.offset();
  }

  // After a NUL: the line is still read to its end (a line end or "\n"),
  // backslash pairs taken as pairs, but none of it is kept.
  void skipRestOfLine() {
    m_bytes.skip(1);
    for (;;) {
      int b = m_bytes.peek();
      if (b < 0)
        return;
      if (b == '\r' || b == '\n') {
        skipLineEnd();
        return;
      }
      if (b == '\\') {
        int next = m_bytes.peek(1);
        if (next == 'n') {
          m_bytes.skip(2);
          return;
        }
        m_bytes.skip(next == 't' || next == '\\' ? 2 : 1);
        continue;
      }
      m_bytes.skip(1);
    }
  }

  Bytes m_bytes;
  NonAsciiSink &m_sink;
  Char m_ring[kLookAhead];
  size_t m_head = 0;
  size_t m_count = 0;
  // The file's line of the next byte to decode, and where it began.
  uint64_t m_line = 1;
  uint64_t m_lineStart = 0;
  std::deque<Mode> m_modes;
  bool m_utf8 = false;
  bool m_watching = false;
};

// Stop tables of the runs: bytes that end a name, an attribute value in
// either quotes, and a run of element text.
struct StopTables {
  bool name[256] = {};
  bool quot[256] = {};
  bool apos[256] = {};
  bool text[256] = {};
  bool hex[256] = {}; // not a stop table: the hexadecimal digits
  StopTables() {
    for (int c = 0; c < 256; ++c)
      hex[c] = isxdigit(c) != 0;
    for (int c : {' ', '\t', '\n', '\r', '/', '>', '=', '<', '"', '\'', '&'})
      name[c] = true;
    for (int c : {'"', '<', '&'})
      quot[c] = true;
    for (int c : {'\'', '<', '&'})
      apos[c] = true;
    for (int c : {'<', '&'})
      text[c] = true;
    for (int c = 0; c < 256; ++c) {
      if (IsSpecialByte(static_cast<unsigned char>(c)))
        name[c] = quot[c] = apos[c] = text[c] = true;
    }
  }
};
const StopTables kStops;

bool IsWhite(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsNameEnd(int c) {
  return c < 0 || IsWhite(c) || c == '/' || c == '>' || c == '=' || c == '<' || c == '"' ||
         c == '\'' || c == '&';
}

bool IsNameStart(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

// Text for a message: control characters and backslashes escaped, long
// text cut.
std::string Shown(const std::string &text) {
  return cvreg::EscapeControls(text, true, kShownChars);
}

void AppendUtf8(std::string &out, unsigned long code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A character's bytes as the database will hold them (UTF-8): a byte above
// 0x7F read one character per byte is the character of that number.
void AppendStored(std::string &out, const Char &ch) {
  if (ch.c >= 0x80 && ch.byteMode)
    AppendUtf8(out, static_cast<unsigned long>(ch.c));
  else
    out += static_cast<char>(ch.c);
}

// The fold under which the registry takes two value names as equal: byte
// for byte with ASCII letters folded (strcasecmp).
bool FoldValueName(const std::string &name, std::string *pFolded) {
  pFolded->resize(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    (*pFolded)[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return true;
}

// Key names as the key query compares them in the database the import
// makes. A name that cannot be folded (bad UTF-8, which the importer
// refuses) is not compared.
bool FoldKeyNameForImport(const std::string &name, std::string *pFolded) {
  return FoldKeyNameIn(kNewDatabaseLanguage, name.data(), name.size(), false, pFolded);
}

// The names of one key's children of one kind, found by their folded form:
// a hash of it leads to the names kept, folded again to compare (the names
// take less room than their folded forms).
class NameSet {
public:
  typedef bool (*FoldFn)(const std::string &, std::string *);
  explicit NameSet(FoldFn fold) : m_fold(fold) {}

  // Adds the name, or finds one the registry takes as equal: then adds
  // nothing and gives that name and its line.
  bool addOrFind(const std::string &name, uint64_t line, std::string *pFirst,
                 uint64_t *pFirstLine) {
    if (!m_fold(name, &m_folded))
      return false;
    uint64_t hash = std::hash<std::string>()(m_folded);
    if ((m_entries.size() + 1) * 2 > m_slots.size())
      grow();
    size_t mask = m_slots.size() - 1;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
      uint32_t slot = m_slots[i];
      if (slot == 0) {
        m_slots[i] = static_cast<uint32_t>(m_entries.size() + 1);
        m_entries.push_back(Entry{hash, line, m_names.size(), name.size()});
        m_names += name;
        return false;
      }
      const Entry &e = m_entries[slot - 1];
      if (e.hash != hash)
        continue;
      std::string stored = m_names.substr(e.start, e.length);
      if (m_fold(stored, &m_other) && m_other == m_folded) {
        *pFirst = stored;
        *pFirstLine = e.line;
        return true;
      }
    }
  }

private:
  struct Entry {
    uint64_t hash;
    uint64_t line;
    size_t start;
    size_t length;
  };

  void grow() {
    std::vector<uint32_t> slots(std::max<size_t>(16, m_slots.size() * 2), 0);
    size_t mask = slots.size() - 1;
    for (size_t n = 0; n < m_entries.size(); ++n) {
      size_t i = static_cast<size_t>(m_entries[n].hash) & mask;
      while (slots[i])
        i = (i + 1) & mask;
      slots[i] = static_cast<uint32_t>(n + 1);
    }
    m_slots.swap(slots);
  }

  FoldFn m_fold;
  std::string m_names;
  std::vector<Entry> m_entries;
  std::vector<uint32_t> m_slots; // entry number + 1, 0 when free
  std::string m_folded;
  std::string m_other;
};

// A value element's text after trimming: its first bytes, and what is
// known of all of them.
struct ValueText {
  std::string kept;   // the first kKeptText bytes
  uint64_t bytes = 0; // all of them, as stored (UTF-8)
  bool hexOnly = true;

  void add(const std::string &chars, bool checkHex) {
    if (checkHex)
      for (char c : chars)
        if (!isxdigit(static_cast<unsigned char>(c)))
          hexOnly = false;
    bytes += chars.size();
    if (kept.size() < kKeptText)
      kept.append(chars, 0, kKeptText - kept.size());
  }
  void cut(uint64_t to) {
    bytes = to;
    if (kept.size() > to)
      kept.resize(static_cast<size_t>(to));
  }
};

enum class Kind { Key, Kval, Value, Other };

enum TypeCode { kBinary = 0, kUint32 = 1, kString = 2, kMstring = 3, kUint64 = 4, kNoType = -1 };

const char *const kTypeWords[] = {"binary", "uint32", "string", "mstring", "uint64"};

struct Attribute {
  std::string name;
  std::string value; // as stored; only names whole, others cut at kKeptText
  Place at;
};

struct Frame {
  Kind kind = Kind::Other;
  std::string qname; // as written, for the end tag
  Place at;
  bool inNamespace = false; // a default namespace other than none is in force
  bool quiet = false;       // already reported: no checks below it
  size_t keyDepth = 0;      // the key's level (its root 1), or its key's for a kval or value
  std::string keyName;      // key: its name, for the places of findings
  // key: the names of its children so far
  std::unique_ptr<NameSet> keyNames;
  std::unique_ptr<NameSet> valueNames;
  // kval
  std::string valueName;
  bool nameTravels = true; // the name fits the wire (else its size says nothing of the data)
  int type = kNoType;
  size_t valueCount = 0;
  uint64_t dataBytes = 0; // what a read of it delivers, once its values are in
  // value: its trimmed text and where it begins
  ValueText text;
  Place textAt;
  bool haveTextAt = false;
};

class Checker : private NonAsciiSink {
public:
  Checker(XmlSource &source, XmlCheckResult &result, size_t maxFindings)
      : m_in(source, result, *this), m_result(result), m_maxFindings(maxFindings),
        m_rootNames(FoldKeyNameForImport) {}

  void run() {
    if (const char *mark = m_in.takeByteOrderMark()) {
      error(m_in.peek().at, std::string("the file begins with a ") + mark +
                                ": the import reads UTF-8 (or one byte per character); save "
                                "the file as UTF-8");
      m_stop = true;
      return;
    }
    bool prologStart = true;
    while (!m_stop) {
      Char ch = m_in.peek();
      if (ch.c < 0)
        break;
      if (ch.c != '<') {
        // Text between documents: the importer passes over it.
        m_in.get();
        continue;
      }
      const Place at = ch.at;
      const bool first = prologStart;
      prologStart = false;
      if (m_in.take("<?")) {
        if (first && m_in.next(0) == 'x' && m_in.next(1) == 'm' && m_in.next(2) == 'l' &&
            IsWhite(m_in.next(3)))
          declaration(at);
        else
          skipOrStop("?>", at, "processing instruction not closed with \"?>\"");
      } else if (m_in.take("<!--")) {
        skipOrStop("-->", at, "comment not closed with \"-->\"");
      } else if (m_in.take("<!DOCTYPE")) {
        skipDocType(at);
      } else if (m_in.take("</")) {
        syntax(at, "end tag without a start tag");
      } else if (m_in.take("<!")) {
        syntax(at, "markup the registry file cannot hold outside a key");
      } else {
        m_in.watch(true);
        m_in.get();
        Place end = element(at);
        m_in.watch(false);
        // The importer starts each document in byte mode; the line the
        // document ended on was decoded already.
        m_in.modeAfter(end.line, false);
        m_declaredUtf8 = false;
        m_warnedNonAscii = false;
        prologStart = true;
      }
    }
    if (!m_stop && !m_result.readFailed && m_result.roots == 0)
      error(m_in.peek().at, "no registry root: the file holds no key element, so no key could "
                            "ever be created");
    if (m_result.readFailed)
      m_stop = true;
  }

private:
  void add(bool isError, const Place &at, std::string text) {
    if (isError)
      ++m_result.errors;
    else
      ++m_result.warnings;
    if (m_result.findings.size() < m_maxFindings) {
      m_result.findings.push_back(
          XmlFinding{isError, at.offset, at.line, at.column, std::move(text), {}, 0, false, {}});
      placeInRegistry(m_result.findings.back());
    }
  }

  // The key (and value) a finding concerns: the elements open around it,
  // and the one being opened or closed.
  void placeInRegistry(XmlFinding &f) const {
    const Frame *pKval = nullptr;
    auto take = [&](const Frame &frame) {
      if (frame.kind == Kind::Key) {
        if (f.keyLevels++)
          f.keyPath += '\\';
        f.keyPath += frame.keyName;
      } else if (frame.kind == Kind::Kval) {
        pKval = &frame;
      }
    };
    if (m_pStack)
      for (const Frame &frame : *m_pStack)
        take(frame);
    if (m_pPending)
      take(*m_pPending);
    if (pKval) {
      f.inValue = true;
      f.valueName = pKval->valueName;
    }
  }

  // The element of the findings that follow, while it is not on the stack.
  class Pending {
  public:
    Pending(Checker &checker, const Frame &frame) : m_checker(checker) {
      m_checker.m_pPending = &frame;
    }
    ~Pending() { m_checker.m_pPending = nullptr; }

  private:
    Checker &m_checker;
  };
  void error(const Place &at, std::string text) { add(true, at, std::move(text)); }
  void syntax(const Place &at, const std::string &text) {
    if (!m_result.readFailed)
      add(true, at, "malformed XML: " + text);
    m_stop = true;
  }

  void nonAscii(const Char &ch) override {
    if (m_warnedNonAscii)
      return;
    m_warnedNonAscii = true;
    char byte[16];
    snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned>(ch.c));
    add(false, ch.at,
        std::string("non-ASCII byte ") + byte +
            (m_declaredUtf8 ? " on the line of the encoding declaration, which takes effect only "
                              "on the lines after it:"
                            : " and no UTF-8 encoding declaration:") +
            " the import reads each byte as one character, so UTF-8 text would be stored "
            "changed; if the file is UTF-8, put <?xml version=\"1.0\" encoding=\"UTF-8\"?> on a "
            "line of its own before the root key");
  }

  template <size_t N> void skipOrStop(const char (&end)[N], const Place &at, const char *pszWhat) {
    if (!m_in.skipPast(end))
      syntax(at, pszWhat);
  }

  // The XML declaration at the start of a document's prolog, after "<?":
  // an encoding of UTF-8 makes the importer read the lines after the one
  // that names it as UTF-8.
  void declaration(const Place &at) {
    std::vector<Char> chars;
    for (;;) {
      if (m_in.take("?>"))
        break;
      Char ch = m_in.get();
      if (ch.c < 0) {
        syntax(at, "XML declaration not closed with \"?>\"");
        return;
      }
      if (chars.size() < kDeclarationChars)
        chars.push_back(ch);
    }
    std::string text;
    for (const Char &ch : chars)
      text += static_cast<char>(ch.c);
    size_t pos = text.find("encoding");
    while (pos != std::string::npos &&
           (pos == 0 || !IsWhite(static_cast<unsigned char>(text[pos - 1]))))
      pos = text.find("encoding", pos + 1);
    if (pos == std::string::npos)
      return;
    pos += 8;
    while (pos < text.size() && IsWhite(static_cast<unsigned char>(text[pos])))
      ++pos;
    if (pos >= text.size() || text[pos] != '=')
      return;
    ++pos;
    while (pos < text.size() && IsWhite(static_cast<unsigned char>(text[pos])))
      ++pos;
    if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\''))
      return;
    size_t close = text.find(text[pos], pos + 1);
    if (close == std::string::npos)
      return;
    std::string encoding = text.substr(pos + 1, close - pos - 1);
    if (encoding == "UTF-8" || encoding == "utf-8") {
      m_in.modeAfter(chars[close].at.line, true);
      m_declaredUtf8 = true;
    }
  }

  // The document type declaration: passed over, quotes and an internal
  // subset in brackets included.
  void skipDocType(const Place &at) {
    int depth = 0;
    for (;;) {
      Char ch = m_in.get();
      if (ch.c < 0) {
        syntax(at, "document type declaration not closed");
        return;
      }
      if (ch.c == '"' || ch.c == '\'') {
        int quote = ch.c;
        do {
          ch = m_in.get();
        } while (ch.c >= 0 && ch.c != quote);
      } else if (ch.c == '[') {
        ++depth;
      } else if (ch.c == ']') {
        --depth;
      } else if (ch.c == '>' && depth <= 0) {
        return;
      }
    }
  }

  void warnBackslash(const Char &ch, const char *pszWhere) {
    add(false, ch.at,
        std::string("\"") + (ch.c == '\n' ? "\\n" : "\\t") + "\" in " + pszWhere + " becomes " +
            (ch.c == '\n' ? "a line end" : "a TAB character") +
            " (write \"\\\\\" or \"&#92;\" for a backslash)");
  }

  // After '&': one character from an entity or character reference, in
  // stored form.
  bool reference(const Place &at, std::string &out) {
    std::string name;
    for (;;) {
      Char ch = m_in.get();
      if (ch.c < 0 || ch.c == '<' || IsWhite(ch.c) || name.size() > 16) {
        syntax(at, "\"&\" not followed by a reference ending in \";\" (write \"&amp;\" for "
                   "an ampersand)");
        return false;
      }
      if (ch.c == ';')
        break;
      name += static_cast<char>(ch.c);
    }
    if (name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x';
      const char *digits = name.c_str() + (hex ? 2 : 1);
      char *end = nullptr;
      errno = 0;
      unsigned long code = *digits ? strtoul(digits, &end, hex ? 16 : 10) : 0;
      if (!*digits || *end || errno || code == 0 || code > 0xFFFF || digits[0] == '-' ||
          digits[0] == '+' || IsWhite(static_cast<unsigned char>(digits[0]))) {
        syntax(at, "character reference \"&" + Shown(name) +
                       ";\" is not a character the import reads (1 to 0xFFFF)");
        return false;
      }
      AppendUtf8(out, code);
      return true;
    }
    static const struct {
      const char *name;
      char c;
    } kEntities[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    for (auto &e : kEntities) {
      if (name == e.name) {
        out += e.c;
        return true;
      }
    }
    syntax(at, "unknown entity \"&" + Shown(name) +
                   ";\": the import reads only &lt; &gt; &amp; &apos; &quot; and character "
                   "references");
    return false;
  }

  bool readName(std::string &name) {
    name.clear();
    if (!IsNameStart(m_in.next()))
      return false;
    for (;;) {
      m_in.takeRun(kStops.name, name, false, SIZE_MAX, nullptr);
      if (IsNameEnd(m_in.next()))
        return true;
      name += static_cast<char>(m_in.getChar());
    }
  }

  void skipWhite() {
    while (IsWhite(m_in.next()))
      m_in.getChar();
  }

  // A start tag after its '<'. false after a syntax error.
  bool startTag(const Place &at, std::string &qname, std::vector<Attribute> &attributes,
                bool &empty) {
    attributes.clear();
    if (!readName(qname)) {
      syntax(at, "\"<\" not followed by an element name");
      return false;
    }
    for (;;) {
      bool white = IsWhite(m_in.next());
      skipWhite();
      const int c = m_in.next();
      const Place chAt = m_in.peek().at;
      if (c == '>' || c == '/') {
        m_lastTaken = chAt;
        m_in.getChar();
        empty = c == '/';
        if (empty) {
          const Place gtAt = m_in.peek().at;
          if (m_in.getChar() != '>') {
            syntax(chAt, "\"/\" in a tag not followed by \">\"");
            return false;
          }
          m_lastTaken = gtAt;
        }
        return true;
      }
      Attribute attribute;
      attribute.at = chAt;
      if (!white || !readName(attribute.name)) {
        syntax(chAt, c < 0 ? "the file ends inside the tag <" + Shown(qname) + ">"
                           : "expected an attribute name or \">\" in <" + Shown(qname) + ">");
        return false;
      }
      skipWhite();
      if (m_in.getChar() != '=') {
        syntax(attribute.at, "attribute " + Shown(attribute.name) + " without \"=\"");
        return false;
      }
      skipWhite();
      const Place quoteAt = m_in.peek().at;
      const int quote = m_in.getChar();
      if (quote != '"' && quote != '\'') {
        syntax(quoteAt, "value of attribute " + Shown(attribute.name) + " not in quotes");
        return false;
      }
      // Names are compared whole; other values only need their start.
      const bool whole = attribute.name == "name";
      const size_t keep = whole ? SIZE_MAX : kKeptText + 1;
      for (;;) {
        m_in.takeRun(quote == '"' ? kStops.quot : kStops.apos, attribute.value, true, keep,
                     nullptr);
        if (m_in.next() == quote) {
          m_in.getChar();
          break;
        }
        Char v = m_in.get();
        if (v.c < 0 || v.c == '<') {
          syntax(quoteAt, "value of attribute " + Shown(attribute.name) + " not closed");
          return false;
        }
        if (v.c == quote)
          break;
        if (v.fromBackslash)
          warnBackslash(v, "an attribute value");
        if (attribute.value.size() >= keep) {
          if (v.c == '&') {
            std::string ignored;
            if (!reference(v.at, ignored))
              return false;
          }
        } else if (v.c == '&') {
          if (!reference(v.at, attribute.value))
            return false;
        } else {
          AppendStored(attribute.value, v);
        }
      }
      attributes.push_back(std::move(attribute));
    }
  }

  static const Attribute *find(const std::vector<Attribute> &attributes, const char *pszName) {
    for (auto &a : attributes)
      if (a.name == pszName)
        return &a;
    return nullptr;
  }

  // A key's name against its siblings' (parent null: the other roots).
  void keyName(const Attribute &name, Frame *parent) {
    if (parent && name.value.size() > cvreg::wire::kMaxKeyNameBytes) {
      // Refused whatever its siblings are: not folded and kept for them.
      error(name.at, "key name of " + std::to_string(name.value.size()) +
                         " bytes is longer than a request or reply of cvregd can carry (at "
                         "most " +
                         std::to_string(cvreg::wire::kMaxKeyNameBytes) + " bytes)");
      return;
    }
    NameSet *pSet = &m_rootNames;
    if (parent) {
      if (!parent->keyNames)
        parent->keyNames.reset(new NameSet(FoldKeyNameForImport));
      pSet = parent->keyNames.get();
    }
    std::string first;
    uint64_t firstLine = 0;
    if (pSet->addOrFind(name.value, name.at.line, &first, &firstLine))
      error(name.at, std::string(parent ? "key \"" : "root key \"") + Shown(name.value) +
                         "\" has the name of " + (parent ? "its sibling \"" : "the root \"") +
                         Shown(first) + "\" of line " + std::to_string(firstLine) +
                         " (key names compare without regard to case): only one of them could "
                         "be opened");
    if (!parent)
      return;
    if (name.value.empty())
      error(name.at, "key name is empty: no path could name this key (a path skips empty "
                     "names)");
    if (name.value.find('\\') != std::string::npos)
      error(name.at, "key name \"" + Shown(name.value) +
                         "\" holds a backslash, which separates the keys of a path: no path "
                         "could name this key");
    if (name.value.find("\r\n") != std::string::npos)
      error(name.at, "key name \"" + Shown(name.value) +
                         "\" holds CR LF, which no request or reply of cvregd can carry: no "
                         "path could name this key");
  }

  // Whether a value name can travel in every request and reply about it;
  // errors when it cannot.
  bool valueNameTravels(const Attribute &name) {
    bool travels = true;
    if (name.value.find("\r\n") != std::string::npos) {
      error(name.at, "value name \"" + Shown(name.value) +
                         "\" holds CR LF, which no request or reply of cvregd can carry: the "
                         "value could not be read, set or deleted");
      travels = false;
    }
    if (name.value.size() > cvreg::wire::kMaxValueNameBytes) {
      error(name.at, "value name of " + std::to_string(name.value.size()) +
                         " bytes is longer than a request or reply of cvregd can carry (at "
                         "most " +
                         std::to_string(cvreg::wire::kMaxValueNameBytes) + " bytes)");
      travels = false;
    }
    return travels;
  }

  void valueName(const Attribute &name, Frame &key) {
    if (!key.valueNames)
      key.valueNames.reset(new NameSet(FoldValueName));
    std::string first;
    uint64_t firstLine = 0;
    if (key.valueNames->addOrFind(name.value, name.at.line, &first, &firstLine))
      error(name.at, "value \"" + Shown(name.value) + "\" has the name of value \"" + Shown(first) +
                         "\" of line " + std::to_string(firstLine) +
                         " in the same key (value names compare without regard to case): only "
                         "the first could be read, set or deleted");
  }

  // Opens an element below parent (null for a root) with its checks.
  Frame open(const Place &at, const std::string &qname, const std::vector<Attribute> &attributes,
             Frame *parent) {
    Frame f;
    Pending pending(*this, f);
    f.qname = qname;
    f.at = at;
    f.inNamespace = parent && parent->inNamespace;
    if (const Attribute *ns = find(attributes, "xmlns"))
      f.inNamespace = !ns->value.empty();
    bool plain = qname.find(':') == std::string::npos && !f.inNamespace;
    if (parent && parent->quiet) {
      f.quiet = true;
      return f;
    }
    Kind kind = !plain             ? Kind::Other
                : qname == "key"   ? Kind::Key
                : qname == "kval"  ? Kind::Kval
                : qname == "value" ? Kind::Value
                                   : Kind::Other;
    const char *misplaced = nullptr;
    if (!parent) {
      if (kind != Kind::Key)
        misplaced = " at the top: a registry file holds only key elements there";
    } else if (parent->kind == Kind::Key) {
      if (kind == Kind::Value)
        misplaced = " directly inside a key: values go inside a kval";
      else if (kind != Kind::Key && kind != Kind::Kval)
        misplaced = " inside a key: a key holds only key and kval elements";
    } else if (parent->kind == Kind::Kval) {
      if (kind != Kind::Value)
        misplaced = " inside a kval: a kval holds only value elements";
    } else if (parent->kind == Kind::Value) {
      misplaced = " inside a value: a value holds only text";
    }
    const std::string shown = misplaced ? "<" + Shown(qname) + ">" : std::string();
    if (misplaced && kind == Kind::Other && !plain)
      error(at, shown + " is in a namespace: the registry's elements have none" +
                    std::string(parent ? ""
                                       : " (a registry file holds only key elements at "
                                         "the top)"));
    else if (misplaced)
      error(at, shown + misplaced);
    if (misplaced) {
      f.quiet = true;
      return f;
    }
    f.kind = kind;
    f.keyDepth = parent ? parent->keyDepth : 0;
    const Attribute *name = find(attributes, "name");
    if (kind == Kind::Key && name)
      f.keyName = name->value;
    if (kind == Kind::Key && ++f.keyDepth > REG_MAX_KEY_DEPTH) {
      // Said once, at the first key past the limit: what it holds lies
      // deeper still.
      error(at, "key lies " + std::to_string(f.keyDepth) +
                    " levels deep; the registry holds keys at most " +
                    std::to_string(REG_MAX_KEY_DEPTH) + " levels deep (the root key is level 1)");
      f.quiet = true;
      return f;
    }
    if (kind == Kind::Key) {
      ++m_result.keys;
      if (!parent) {
        ++m_result.roots;
        if (!name)
          error(at, "root key without a name attribute");
        else if (strcasecmp(name->value.c_str(), "HKEY_LOCAL_MACHINE") != 0 &&
                 strcasecmp(name->value.c_str(), "HKEY_CLASSES_ROOT") != 0)
          error(name->at, "root key \"" + Shown(name->value) +
                              "\" is not one the registry knows (HKEY_LOCAL_MACHINE, "
                              "HKEY_CLASSES_ROOT)");
        else
          keyName(*name, nullptr);
      } else if (!name) {
        error(at, "key without a name attribute");
      } else {
        keyName(*name, parent);
      }
      if (const Attribute *time = find(attributes, "lastwritetime")) {
        if (!WholeNumberText(time->value, kUint64Chars, UINT64_MAX))
          error(time->at, "lastwritetime \"" + Shown(time->value) +
                              "\" is not a whole number of at most 18 characters");
      }
    } else if (kind == Kind::Kval) {
      ++m_result.values;
      f.valueName = name ? name->value : std::string();
      if (!name) {
        error(at, "kval without a name attribute");
      } else {
        valueName(*name, *parent);
        f.nameTravels = valueNameTravels(*name);
      }
      const Attribute *type = find(attributes, "type");
      if (!type) {
        error(at, "value \"" + Shown(f.valueName) + "\" has no type attribute (" + kTypeList + ")");
      } else {
        for (int t = kBinary; t <= kUint64; ++t)
          if (type->value == kTypeWords[t])
            f.type = t;
        if (f.type == kNoType)
          error(type->at, "value \"" + Shown(f.valueName) + "\" has an unknown type \"" +
                              Shown(type->value) + "\" (" + kTypeList + ")");
      }
    }
    return f;
  }

  void closeValue(Frame &f, Frame &kval) {
    ++kval.valueCount;
    const Place &at = f.haveTextAt ? f.textAt : f.at;
    auto what = [&] { return "\"" + Shown(kval.valueName) + "\""; };
    const ValueText &t = f.text;
    switch (kval.type) {
    case kUint32:
      if (!WholeNumberText(t.kept, kUint32Chars, 0xFFFFFFFFull))
        error(at, "uint32 " + what() + ": \"" + Shown(t.kept) +
                      "\" is not a whole number that fits 32 bits (at most 10 characters; "
                      "0x for hexadecimal, a leading 0 for octal)");
      break;
    case kUint64:
      if (!WholeNumberText(t.kept, kUint64Chars, UINT64_MAX))
        error(at, "uint64 " + what() + ": \"" + Shown(t.kept) +
                      "\" is not a whole number that fits 64 bits in at most 18 characters "
                      "(write large numbers in hexadecimal)");
      break;
    case kBinary:
      if (!t.hexOnly || t.bytes % 2 != 0)
        error(at, "binary " + what() + ": \"" + Shown(t.kept) +
                      "\" is not whole pairs of hexadecimal digits");
      else if (t.bytes / 2 > kBinaryBytes)
        error(at, "binary " + what() + " holds " + std::to_string(t.bytes / 2) +
                      " bytes; a binary value holds at most 1024");
      break;
    case kMstring:
      if (t.bytes == 0)
        error(at, "mstring " + what() +
                      " holds an empty string, which the registry cannot store (it ends the "
                      "list)");
      kval.dataBytes += t.bytes + 1;
      break;
    case kString:
      kval.dataBytes = t.bytes + 1;
      break;
    default:
      break;
    }
  }

  void closeKval(Frame &f) {
    if (f.type == kNoType)
      return;
    auto what = [&] { return std::string(kTypeWords[f.type]) + " \"" + Shown(f.valueName) + "\""; };
    if (f.type == kMstring) {
      if (f.valueCount == 0) {
        error(f.at, what() + " holds no strings, which the registry cannot store (a set refuses an "
                             "empty list): give it at least one value element");
        return;
      }
      ++f.dataBytes; // the NUL that ends the list
    } else if (f.valueCount != 1) {
      if (f.valueCount == 0)
        error(f.at, what() + " has no value element");
      else
        error(f.at, what() + " has " + std::to_string(f.valueCount) +
                        " value elements; only an mstring holds more than one");
      return;
    }
    uint64_t most = 0;
    if ((f.type == kString || f.type == kMstring) && f.nameTravels &&
        !ServedValueFits(f.valueName.size(), f.dataBytes, &most))
      error(f.at, what() + " would read back as " + std::to_string(f.dataBytes) +
                      " bytes, more than one reply of cvregd can carry (16 MiB with the name "
                      "and the reply's own text): with this name at most " +
                      std::to_string(most) + " bytes fit");
  }

  void close(Frame &f, Frame *parent) {
    if (f.quiet)
      return;
    if (f.kind == Kind::Value && parent && !parent->quiet)
      closeValue(f, *parent);
    else if (f.kind == Kind::Kval)
      closeKval(f);
  }

  // One run of element text ends at markup: its trailing white space goes.
  void endRun(Frame &f) {
    if (m_runWhiteFrom != UINT64_MAX && f.kind == Kind::Value && !f.quiet)
      f.text.cut(m_runWhiteFrom);
    m_runStarted = false;
    m_runWhiteFrom = UINT64_MAX;
  }

  void addText(Frame &f, const Place &at, const std::string &chars, bool fromReference) {
    bool white =
        !fromReference && chars.size() == 1 && IsWhite(static_cast<unsigned char>(chars[0]));
    if (!m_runStarted && white)
      return; // leading white space of the run
    m_runStarted = true;
    if (f.kind != Kind::Value || f.quiet)
      return;
    if (!f.haveTextAt) {
      f.haveTextAt = true;
      f.textAt = at;
    }
    if (white) {
      if (m_runWhiteFrom == UINT64_MAX)
        m_runWhiteFrom = f.text.bytes;
      f.text.add(chars, false);
      return;
    }
    // White space inside the text stays, and is no hexadecimal digit.
    if (m_runWhiteFrom != UINT64_MAX)
      f.text.hexOnly = false;
    m_runWhiteFrom = UINT64_MAX;
    f.text.add(chars, true);
  }

  // A piece of element text of plain characters on one line (no line end,
  // no backslash, no reference), as addText takes them one by one.
  void addPlainText(Frame &f, const Place &first, const std::string &chars) {
    size_t i = 0;
    if (!m_runStarted) {
      while (i < chars.size() && (chars[i] == ' ' || chars[i] == '\t'))
        ++i;
      if (i == chars.size())
        return; // leading white space of the run
      m_runStarted = true;
    }
    if (f.kind != Kind::Value || f.quiet)
      return;
    if (!f.haveTextAt) {
      // Only white space went before: one byte each.
      f.haveTextAt = true;
      f.textAt = first;
      f.textAt.offset += i;
      f.textAt.column += i;
    }
    ValueText &t = f.text;
    const size_t start = i;
    for (; i < chars.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(chars[i]);
      if (c == ' ' || c == '\t') {
        if (m_runWhiteFrom == UINT64_MAX)
          m_runWhiteFrom = t.bytes + (i - start);
      } else {
        // White space inside the text stays, and is no hexadecimal digit.
        if (m_runWhiteFrom != UINT64_MAX || !kStops.hex[c])
          t.hexOnly = false;
        m_runWhiteFrom = UINT64_MAX;
      }
    }
    t.bytes += chars.size() - start;
    if (t.kept.size() < kKeptText)
      t.kept.append(chars, start, kKeptText - t.kept.size());
  }

  // The element whose '<' (at `at`) was read, with everything in it; the
  // place of its last character.
  Place element(const Place &at) {
    std::vector<Frame> stack;
    // Findings name the keys open around them.
    struct Watch {
      Checker &checker;
      ~Watch() { checker.m_pStack = nullptr; }
    } watch{*this};
    m_pStack = &stack;
    std::vector<Attribute> attributes;
    std::string qname;
    bool empty = false;
    if (!startTag(at, qname, attributes, empty))
      return at;
    stack.push_back(open(at, qname, attributes, nullptr));
    if (empty) {
      close(stack.back(), nullptr);
      return m_lastTaken;
    }
    m_runStarted = false;
    m_runWhiteFrom = UINT64_MAX;
    std::string chars;
    while (!m_stop && !stack.empty()) {
      Frame &top = stack.back();
      const int c = m_in.next();
      if (c != '<' && c != '&' && c >= 0) {
        Place first;
        chars.clear();
        if (m_in.takeRun(kStops.text, chars, true, kTextPiece, &first)) {
          addPlainText(top, first, chars);
          continue;
        }
        // A line end before a run of text: leading white space (as addText
        // would find it), passed over at once.
        if (c == '\n' && !m_runStarted && !m_in.peek().fromBackslash) {
          m_in.getChar();
          continue;
        }
      }
      Char ch = m_in.peek();
      if (ch.c < 0) {
        syntax(ch.at, "the file ends inside <" + Shown(top.qname) + "> of line " +
                          std::to_string(top.at.line));
        return ch.at;
      }
      if (ch.c == '&') {
        m_in.get();
        chars.clear();
        if (!reference(ch.at, chars))
          return ch.at;
        addText(top, ch.at, chars, true);
        continue;
      }
      if (ch.c != '<') {
        ch = m_in.get();
        if (ch.fromBackslash && !top.quiet)
          warnBackslash(ch, "text");
        chars.clear();
        AppendStored(chars, ch);
        addText(top, ch.at, chars, false);
        continue;
      }
      endRun(top);
      const int second = m_in.next(1);
      if (second != '/' && second != '!' && second != '?') {
        m_in.get();
        if (!startTag(ch.at, qname, attributes, empty))
          return ch.at;
        Frame child = open(ch.at, qname, attributes, &top);
        if (empty) {
          Pending pending(*this, child);
          close(child, &top);
        } else
          stack.push_back(std::move(child));
      } else if (m_in.take("</")) {
        std::string name;
        readName(name);
        skipWhite();
        Char gt = m_in.get();
        if (gt.c != '>' || name != top.qname) {
          syntax(ch.at, "end tag </" + Shown(name) + "> does not close <" + Shown(top.qname) +
                            "> of line " + std::to_string(top.at.line));
          return ch.at;
        }
        m_lastTaken = gt.at;
        Frame done = std::move(top);
        stack.pop_back();
        Pending pending(*this, done);
        close(done, stack.empty() ? nullptr : &stack.back());
      } else if (m_in.take("<!--")) {
        skipOrStop("-->", ch.at, "comment not closed with \"-->\"");
      } else if (m_in.take("<![CDATA[")) {
        // Character data kept as it stands: no trimming, no references.
        for (;;) {
          if (m_in.take("]]>"))
            break;
          Char c = m_in.get();
          if (c.c < 0) {
            syntax(ch.at, "CDATA section not closed with \"]]>\"");
            return c.at;
          }
          chars.clear();
          AppendStored(chars, c);
          addText(top, c.at, chars, true);
        }
        endRun(top);
      } else if (m_in.take("<?")) {
        skipOrStop("?>", ch.at, "processing instruction not closed with \"?>\"");
      } else {
        syntax(ch.at, "markup the registry file cannot hold inside an element");
      }
    }
    return m_lastTaken;
  }

  Reader m_in;
  XmlCheckResult &m_result;
  size_t m_maxFindings;
  bool m_stop = false;
  NameSet m_rootNames;
  // The document being read: whether its prolog declared UTF-8, and
  // whether its first non-ASCII byte read one character per byte was
  // reported.
  bool m_declaredUtf8 = false;
  bool m_warnedNonAscii = false;
  // The place of the '>' of the last tag read.
  Place m_lastTaken;
  // The elements open while a document is read, and one that is being
  // opened or closed (not on the stack meanwhile).
  const std::vector<Frame> *m_pStack = nullptr;
  const Frame *m_pPending = nullptr;
  // The run of element text being read: whether a character other than
  // leading white space came, and where its trailing white space begins in
  // the value's text (UINT64_MAX: none pending).
  bool m_runStarted = false;
  uint64_t m_runWhiteFrom = UINT64_MAX;
};

} // namespace

long XmlMemorySource::read(char *pBuffer, size_t capacity) {
  size_t n = std::min(capacity, m_length - m_pos);
  if (m_pieceBytes)
    n = std::min(n, m_pieceBytes);
  if (n)
    memcpy(pBuffer, m_pData + m_pos, n);
  m_pos += n;
  return static_cast<long>(n);
}

bool WholeNumberText(const std::string &text, size_t maxChars, unsigned long long max) {
  if (text.empty() || text.size() > maxChars || !isdigit(static_cast<unsigned char>(text[0])))
    return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long value = strtoull(text.c_str(), &end, 0);
  return errno == 0 && *end == '\0' && end == text.c_str() + text.size() && value <= max;
}

bool WholeBinaryText(const std::string &text, size_t maxBytes) {
  if (text.size() % 2 != 0 || text.size() / 2 > maxBytes)
    return false;
  for (char c : text)
    if (!isxdigit(static_cast<unsigned char>(c)))
      return false;
  return true;
}

bool ServedValueFits(uint64_t nameBytes, uint64_t dataBytes, uint64_t *pMaxData) {
  using cvreg::wire::TemplateLength;
  const uint64_t limit = static_cast<uint64_t>(RegMaxPayloadLength);
  // The daemon asks for the size, then reads into a buffer two bytes
  // larger (the name likewise); the get's request carries the name; the
  // get's reply carries the data, and the enum's reply the name and the
  // data, each behind its message's fixed text.
  uint64_t fixed = std::max<uint64_t>(
      {2, TemplateLength<QueryValueRespMsg>(), TemplateLength<EnumValueRespMsg>() + nameBytes});
  bool nameFits = nameBytes + 2 <= limit &&
                  TemplateLength<QueryValueReqMsg>() + nameBytes <= limit && fixed <= limit;
  *pMaxData = nameFits ? limit - fixed : 0;
  return nameFits && dataBytes <= *pMaxData;
}

void CheckRegistryXml(XmlSource &source, XmlCheckResult &result, size_t maxFindings) {
  // Key names fold through the toolkit's collation tables, which exist
  // only while the toolkit is started.
  struct Toolkit {
    Toolkit() {
      if (umboStartup() != TK_OK)
        throw std::bad_alloc();
    }
    ~Toolkit() { umboShutdown(); }
  } toolkit;
  result = XmlCheckResult();
  Checker(source, result, maxFindings).run();
}

void CheckRegistryXml(const char *pData, size_t length, XmlCheckResult &result,
                      size_t maxFindings) {
  XmlMemorySource source(pData, length);
  CheckRegistryXml(source, result, maxFindings);
}

bool XmlPositionOf(XmlSource &source, uint64_t offset, uint64_t *pLine, uint64_t *pColumn) {
  Bytes bytes(source, nullptr);
  uint64_t line = 1, lineStart = 0;
  while (bytes.offset() < offset) {
    int b = bytes.peek();
    if (b < 0)
      break;
    bytes.skip(1);
    if (b == '\n') {
      ++line;
      lineStart = bytes.offset();
    } else if (b == '\r') {
      if (bytes.peek() == '\n') {
        if (bytes.offset() >= offset)
          break; // the LF of a CR LF lies on the CR's line
        bytes.skip(1);
      }
      ++line;
      lineStart = bytes.offset();
    }
  }
  if (bytes.failed())
    return false;
  *pLine = line;
  *pColumn = bytes.offset() - lineStart + 1;
  return true;
}

} // namespace regengine
