// The registry file's check before an import (regxmlcheck.h).
#include "regxmlcheck.h"

#include "textescape.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace regengine {
namespace {

constexpr size_t kUint32Chars = 10;
constexpr size_t kUint64Chars = 18;
constexpr size_t kBinaryBytes = 1024;
constexpr size_t kShownChars = 40;

const char kTypeList[] = "binary, uint32, string, mstring or uint64";

// One character as the importer sees it, and where its bytes begin.
struct Char {
  int c = -1; // -1 at the end of the input
  size_t offset = 0;
  bool fromBackslash = false; // "\n" or "\t"
};

// The input after the importer's line rules: CR, LF and CR LF are one line
// end; a NUL ends its line and the rest of that line is not read; "\n" is a
// line end, "\t" a TAB and "\\" one backslash, everywhere.
class Reader {
public:
  Reader(const char *pData, size_t length) : m_pData(pData), m_length(length) {}

  Char get() {
    Char ch;
    ch.offset = m_pos;
    if (m_pos >= m_length)
      return ch;
    unsigned char b = static_cast<unsigned char>(m_pData[m_pos]);
    if (b == 0) {
      while (m_pos < m_length && m_pData[m_pos] != '\n' && m_pData[m_pos] != '\r')
        ++m_pos;
      if (m_pos < m_length)
        skipLineEnd();
      ch.c = '\n';
      return ch;
    }
    if (b == '\r' || b == '\n') {
      skipLineEnd();
      ch.c = '\n';
      return ch;
    }
    if (b == '\\' && m_pos + 1 < m_length) {
      char next = m_pData[m_pos + 1];
      if (next == 'n' || next == 't' || next == '\\') {
        m_pos += 2;
        ch.c = next == 'n' ? '\n' : next == 't' ? '\t' : '\\';
        ch.fromBackslash = next != '\\';
        return ch;
      }
    }
    ++m_pos;
    ch.c = b;
    return ch;
  }

  Char peek() {
    size_t saved = m_pos;
    Char ch = get();
    m_pos = saved;
    return ch;
  }

  // Consumes the ASCII text when the input continues with it.
  bool take(const char *pszText) {
    size_t saved = m_pos;
    for (const char *p = pszText; *p; ++p) {
      if (get().c != static_cast<unsigned char>(*p)) {
        m_pos = saved;
        return false;
      }
    }
    return true;
  }

  // Reads up to and including the ASCII terminator; false at the end.
  bool skipPast(const char *pszEnd) {
    while (m_pos < m_length) {
      if (take(pszEnd))
        return true;
      get();
    }
    return false;
  }

  size_t pos() const { return m_pos; }

private:
  void skipLineEnd() {
    if (m_pData[m_pos] == '\r' && m_pos + 1 < m_length && m_pData[m_pos + 1] == '\n')
      ++m_pos;
    ++m_pos;
  }

  const char *m_pData;
  size_t m_length;
  size_t m_pos = 0;
};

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

enum class Kind { Key, Kval, Value, Other };

enum TypeCode { kBinary = 0, kUint32 = 1, kString = 2, kMstring = 3, kUint64 = 4, kNoType = -1 };

const char *const kTypeWords[] = {"binary", "uint32", "string", "mstring", "uint64"};

struct Attribute {
  std::string name;
  std::string value;
  size_t offset;
};

struct Frame {
  Kind kind = Kind::Other;
  std::string qname; // as written, for the end tag
  size_t offset = 0;
  bool inNamespace = false; // a default namespace other than none is in force
  bool quiet = false;       // already reported: no checks below it
  // kval
  std::string valueName;
  int type = kNoType;
  size_t valueCount = 0;
  // value: its trimmed text and where it begins
  std::string text;
  size_t textOffset = 0;
  bool haveTextOffset = false;
};

class Checker {
public:
  Checker(const char *pData, size_t length, XmlCheckResult &result, size_t maxFindings)
      : m_pData(pData), m_length(length), m_in(pData, length), m_result(result),
        m_maxFindings(maxFindings) {}

  void run() {
    while (!m_stop) {
      Char ch = m_in.peek();
      if (ch.c < 0)
        break;
      if (ch.c != '<') {
        // Text between documents: the importer passes over it.
        m_in.get();
        continue;
      }
      size_t at = ch.offset;
      if (m_in.take("<?")) {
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
        m_in.get();
        element(at);
      }
    }
    if (!m_stop && m_result.roots == 0)
      error(m_length, "no registry root: the file holds no key element, so no key could ever "
                      "be created");
  }

private:
  void add(bool isError, size_t offset, std::string text) {
    if (isError)
      ++m_result.errors;
    else
      ++m_result.warnings;
    if (m_result.findings.size() < m_maxFindings)
      m_result.findings.push_back(XmlFinding{isError, offset, std::move(text)});
  }
  void error(size_t offset, std::string text) { add(true, offset, std::move(text)); }
  void syntax(size_t offset, const std::string &text) {
    add(true, offset, "malformed XML: " + text);
    m_stop = true;
  }

  // Only for the error that ends the check: one pass over the text.
  std::string lineOf(size_t offset) {
    size_t line = 0, column = 0;
    XmlLines(m_pData, m_length).position(offset, &line, &column);
    return std::to_string(line);
  }

  void skipOrStop(const char *pszEnd, size_t at, const char *pszWhat) {
    if (!m_in.skipPast(pszEnd))
      syntax(at, pszWhat);
  }

  // The document type declaration: passed over, quotes and an internal
  // subset in brackets included.
  void skipDocType(size_t at) {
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
    add(false, ch.offset,
        std::string("\"") + (ch.c == '\n' ? "\\n" : "\\t") + "\" in " + pszWhere + " becomes " +
            (ch.c == '\n' ? "a line end" : "a TAB character") +
            " (write \"\\\\\" or \"&#92;\" for a backslash)");
  }

  // After '&': one character from an entity or character reference.
  bool reference(size_t at, std::string &out) {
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
    Char ch = m_in.peek();
    if (!IsNameStart(ch.c))
      return false;
    while (!IsNameEnd(m_in.peek().c))
      name += static_cast<char>(m_in.get().c);
    return true;
  }

  void skipWhite() {
    while (IsWhite(m_in.peek().c))
      m_in.get();
  }

  // A start tag after its '<'. false after a syntax error.
  bool startTag(size_t at, std::string &qname, std::vector<Attribute> &attributes, bool &empty) {
    attributes.clear();
    if (!readName(qname)) {
      syntax(at, "\"<\" not followed by an element name");
      return false;
    }
    for (;;) {
      bool white = IsWhite(m_in.peek().c);
      skipWhite();
      Char ch = m_in.peek();
      if (ch.c == '>' || ch.c == '/') {
        m_in.get();
        empty = ch.c == '/';
        if (empty && m_in.get().c != '>') {
          syntax(ch.offset, "\"/\" in a tag not followed by \">\"");
          return false;
        }
        return true;
      }
      Attribute attribute;
      attribute.offset = ch.offset;
      if (!white || !readName(attribute.name)) {
        syntax(ch.offset, ch.c < 0
                              ? "the file ends inside the tag <" + Shown(qname) + ">"
                              : "expected an attribute name or \">\" in <" + Shown(qname) + ">");
        return false;
      }
      skipWhite();
      if (m_in.get().c != '=') {
        syntax(attribute.offset, "attribute " + Shown(attribute.name) + " without \"=\"");
        return false;
      }
      skipWhite();
      Char quote = m_in.get();
      if (quote.c != '"' && quote.c != '\'') {
        syntax(quote.offset, "value of attribute " + Shown(attribute.name) + " not in quotes");
        return false;
      }
      for (;;) {
        Char v = m_in.get();
        if (v.c < 0 || v.c == '<') {
          syntax(quote.offset, "value of attribute " + Shown(attribute.name) + " not closed");
          return false;
        }
        if (v.c == quote.c)
          break;
        if (v.fromBackslash)
          warnBackslash(v, "an attribute value");
        if (v.c == '&') {
          if (!reference(v.offset, attribute.value))
            return false;
        } else {
          attribute.value += static_cast<char>(v.c);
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

  // Opens an element below parent (null for a root) with its checks.
  Frame open(size_t at, const std::string &qname, const std::vector<Attribute> &attributes,
             const Frame *parent) {
    Frame f;
    f.qname = qname;
    f.offset = at;
    f.inNamespace = parent && parent->inNamespace;
    if (const Attribute *ns = find(attributes, "xmlns"))
      f.inNamespace = !ns->value.empty();
    bool plain = qname.find(':') == std::string::npos && !f.inNamespace;
    std::string shown = "<" + Shown(qname) + ">";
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
    const Attribute *name = find(attributes, "name");
    if (kind == Kind::Key) {
      ++m_result.keys;
      if (!parent) {
        ++m_result.roots;
        if (!name)
          error(at, "root key without a name attribute");
        else if (strcasecmp(name->value.c_str(), "HKEY_LOCAL_MACHINE") != 0 &&
                 strcasecmp(name->value.c_str(), "HKEY_CLASSES_ROOT") != 0)
          error(name->offset, "root key \"" + Shown(name->value) +
                                  "\" is not one the registry knows (HKEY_LOCAL_MACHINE, "
                                  "HKEY_CLASSES_ROOT)");
      } else if (!name) {
        error(at, "key without a name attribute");
      }
      if (const Attribute *time = find(attributes, "lastwritetime")) {
        if (!WholeNumberText(time->value, kUint64Chars, UINT64_MAX))
          error(time->offset, "lastwritetime \"" + Shown(time->value) +
                                  "\" is not a whole number of at most 18 characters");
      }
    } else if (kind == Kind::Kval) {
      ++m_result.values;
      f.valueName = name ? name->value : std::string();
      if (!name)
        error(at, "kval without a name attribute");
      const Attribute *type = find(attributes, "type");
      if (!type) {
        error(at, "value \"" + Shown(f.valueName) + "\" has no type attribute (" + kTypeList + ")");
      } else {
        for (int t = kBinary; t <= kUint64; ++t)
          if (type->value == kTypeWords[t])
            f.type = t;
        if (f.type == kNoType)
          error(type->offset, "value \"" + Shown(f.valueName) + "\" has an unknown type \"" +
                                  Shown(type->value) + "\" (" + kTypeList + ")");
      }
    }
    return f;
  }

  void close(Frame &f, Frame *parent) {
    if (f.quiet)
      return;
    if (f.kind == Kind::Value && parent && !parent->quiet) {
      ++parent->valueCount;
      size_t at = f.haveTextOffset ? f.textOffset : f.offset;
      std::string what = "\"" + Shown(parent->valueName) + "\"";
      const std::string &t = f.text;
      switch (parent->type) {
      case kUint32:
        if (!WholeNumberText(t, kUint32Chars, 0xFFFFFFFFull))
          error(at, "uint32 " + what + ": \"" + Shown(t) +
                        "\" is not a whole number that fits 32 bits (at most 10 characters; "
                        "0x for hexadecimal, a leading 0 for octal)");
        break;
      case kUint64:
        if (!WholeNumberText(t, kUint64Chars, UINT64_MAX))
          error(at, "uint64 " + what + ": \"" + Shown(t) +
                        "\" is not a whole number that fits 64 bits in at most 18 characters "
                        "(write large numbers in hexadecimal)");
        break;
      case kBinary:
        if (!WholeBinaryText(t, SIZE_MAX))
          error(at, "binary " + what + ": \"" + Shown(t) +
                        "\" is not whole pairs of hexadecimal digits");
        else if (t.size() / 2 > kBinaryBytes)
          error(at, "binary " + what + " holds " + std::to_string(t.size() / 2) +
                        " bytes; a binary value holds at most 1024");
        break;
      case kMstring:
        if (t.empty())
          error(at, "mstring " + what +
                        " holds an empty string, which the registry cannot store (it ends the "
                        "list); an empty list is a kval without value elements");
        break;
      default:
        break;
      }
    } else if (f.kind == Kind::Kval && f.type != kNoType && f.type != kMstring &&
               f.valueCount != 1) {
      std::string what = std::string(kTypeWords[f.type]) + " \"" + Shown(f.valueName) + "\"";
      if (f.valueCount == 0)
        error(f.offset, what + " has no value element");
      else
        error(f.offset, what + " has " + std::to_string(f.valueCount) +
                            " value elements; only an mstring holds more than one");
    }
  }

  // One run of element text ends at markup: its trailing white space goes.
  void endRun(Frame &f) {
    if (m_runWhiteFrom != std::string::npos && f.kind == Kind::Value && !f.quiet)
      f.text.resize(m_runWhiteFrom);
    m_runStarted = false;
    m_runWhiteFrom = std::string::npos;
  }

  void addText(Frame &f, const Char &ch, const std::string &chars, bool fromReference) {
    bool white =
        !fromReference && chars.size() == 1 && IsWhite(static_cast<unsigned char>(chars[0]));
    if (!m_runStarted && white)
      return; // leading white space of the run
    m_runStarted = true;
    if (f.kind != Kind::Value || f.quiet)
      return;
    if (!f.haveTextOffset) {
      f.haveTextOffset = true;
      f.textOffset = ch.offset;
    }
    if (white) {
      if (m_runWhiteFrom == std::string::npos)
        m_runWhiteFrom = f.text.size();
    } else {
      m_runWhiteFrom = std::string::npos;
    }
    f.text += chars;
  }

  // The element whose '<' was at `at` (already read), with everything in it.
  void element(size_t at) {
    std::vector<Frame> stack;
    std::vector<Attribute> attributes;
    std::string qname;
    bool empty = false;
    if (!startTag(at, qname, attributes, empty))
      return;
    stack.push_back(open(at, qname, attributes, nullptr));
    if (empty) {
      close(stack.back(), nullptr);
      return;
    }
    m_runStarted = false;
    m_runWhiteFrom = std::string::npos;
    while (!m_stop && !stack.empty()) {
      Frame &top = stack.back();
      Char ch = m_in.peek();
      if (ch.c < 0) {
        syntax(ch.offset,
               "the file ends inside <" + Shown(top.qname) + "> of line " + lineOf(top.offset));
        return;
      }
      if (ch.c == '&') {
        m_in.get();
        std::string chars;
        if (!reference(ch.offset, chars))
          return;
        addText(top, ch, chars, true);
        continue;
      }
      if (ch.c != '<') {
        m_in.get();
        if (ch.fromBackslash && !top.quiet)
          warnBackslash(ch, "text");
        addText(top, ch, std::string(1, static_cast<char>(ch.c)), false);
        continue;
      }
      endRun(top);
      if (m_in.take("</")) {
        std::string name;
        readName(name);
        skipWhite();
        if (m_in.get().c != '>' || name != top.qname) {
          syntax(ch.offset, "end tag </" + Shown(name) + "> does not close <" + Shown(top.qname) +
                                "> of line " + lineOf(top.offset));
          return;
        }
        Frame done = std::move(top);
        stack.pop_back();
        close(done, stack.empty() ? nullptr : &stack.back());
      } else if (m_in.take("<!--")) {
        skipOrStop("-->", ch.offset, "comment not closed with \"-->\"");
      } else if (m_in.take("<![CDATA[")) {
        // Character data kept as it stands: no trimming, no references.
        for (;;) {
          if (m_in.take("]]>"))
            break;
          Char c = m_in.get();
          if (c.c < 0) {
            syntax(ch.offset, "CDATA section not closed with \"]]>\"");
            return;
          }
          addText(top, c, std::string(1, static_cast<char>(c.c)), true);
        }
        endRun(top);
      } else if (m_in.take("<?")) {
        skipOrStop("?>", ch.offset, "processing instruction not closed with \"?>\"");
      } else if (m_in.take("<!")) {
        syntax(ch.offset, "markup the registry file cannot hold inside an element");
      } else {
        m_in.get();
        if (!startTag(ch.offset, qname, attributes, empty))
          return;
        Frame child = open(ch.offset, qname, attributes, &top);
        if (empty)
          close(child, &top);
        else
          stack.push_back(std::move(child));
      }
    }
  }

  const char *m_pData;
  size_t m_length;
  Reader m_in;
  XmlCheckResult &m_result;
  size_t m_maxFindings;
  bool m_stop = false;
  // The run of element text being read: whether a character other than
  // leading white space came, and where its trailing white space begins in
  // the value's text.
  bool m_runStarted = false;
  size_t m_runWhiteFrom = std::string::npos;
};

} // namespace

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

XmlLines::XmlLines(const char *pData, size_t length) : m_length(length) {
  m_starts.push_back(0);
  for (size_t i = 0; i < length; ++i)
    if (pData[i] == '\n' || (pData[i] == '\r' && (i + 1 >= length || pData[i + 1] != '\n')))
      m_starts.push_back(i + 1);
}

void XmlLines::position(size_t offset, size_t *pLine, size_t *pColumn) const {
  if (offset > m_length)
    offset = m_length;
  size_t line = static_cast<size_t>(std::upper_bound(m_starts.begin(), m_starts.end(), offset) -
                                    m_starts.begin());
  *pLine = line;
  *pColumn = offset - m_starts[line - 1] + 1;
}

void CheckRegistryXml(const char *pData, size_t length, XmlCheckResult &result,
                      size_t maxFindings) {
  result = XmlCheckResult();
  Checker(pData, length, result, maxFindings).run();
}

} // namespace regengine
