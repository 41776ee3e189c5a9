/*
 * Turns flat rows of key path, value name, type word and texts into registry XML. RegistryXml
 * first merges the rows into a tree of nodes, then Write prints each root key with everything
 * below it. The Reg helpers only format a typed value into a row, and names and texts are escaped
 * when they are written, so rows hold them raw.
 */
#include "regxml_writer.h"

#include <cstdio>
#include <memory>

namespace cvtest {
namespace {

// Either a key, which uses children, or a value, which uses typeWord and texts; isKey decides
// which of them Write looks at.
struct Node {
  bool isKey = true;
  std::string name;
  std::string typeWord;
  std::vector<std::string> texts;
  std::vector<std::unique_ptr<Node>> children;
};

std::vector<std::string> SplitPath(const std::string &path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '\\') {
      // Empty parts are dropped, so leading, trailing and doubled backslashes make no nameless
      // keys.
      if (!cur.empty())
        parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty())
    parts.push_back(cur);
  return parts;
}

// Finds the key or appends it, comparing names exactly. The pointer stays valid while the vector
// grows, because the vector holds pointers to the nodes and not the nodes themselves.
Node *ChildKey(Node &parent, const std::string &name) {
  for (auto &c : parent.children)
    if (c->isKey && c->name == name)
      return c.get();
  parent.children.push_back(std::make_unique<Node>());
  parent.children.back()->name = name;
  return parent.children.back().get();
}

bool IsXmlWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string Reference(unsigned char c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "&#%u;", static_cast<unsigned>(c));
  return buf;
}

std::string Escape(const std::string &text, bool edges) {
  size_t first = 0;
  size_t last = text.size();
  // With edges set, first and last enclose the text without its outer white space, and what lies
  // outside is written as character references. For a, space, b with one space on each side they
  // are 1 and 4, so only the outer spaces are converted. In a text of white space alone first
  // reaches the end and every character is converted.
  if (edges) {
    while (first < text.size() && IsXmlWhite(text[first]))
      first++;
    while (last > first && IsXmlWhite(text[last - 1]))
      last--;
  }
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (edges && (i < first || i >= last)) {
      out += Reference(static_cast<unsigned char>(c));
      continue;
    }
    switch (c) {
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '&':
      out += "&amp;";
      break;
    case '\'':
      out += "&apos;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\\':
      out += "&#92;";
      break;
    // An XML parser turns a literal carriage return into a line feed; a reference keeps it.
    case '\r':
      out += "&#13;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

void Write(const Node &n, int depth, std::string &out, const std::string &lwt) {
  std::string tabs(static_cast<size_t>(depth), '\t');
  if (n.isKey) {
    out += tabs + "<key name=\"" + XmlAttributeText(n.name) + "\" lastwritetime=\"" + lwt + "\"";
    if (n.children.empty()) {
      out += "/>\n";
      return;
    }
    out += ">\n";
    for (const auto &c : n.children)
      Write(*c, depth + 1, out, lwt);
    out += tabs + "</key>\n";
    return;
  }
  out += tabs + "<kval name=\"" + XmlAttributeText(n.name) + "\" type=\"" +
         XmlAttributeText(n.typeWord) + "\"";
  if (n.texts.empty()) {
    out += "/>\n";
    return;
  }
  out += ">\n";
  // The texts are written last to first: a, b, c come out as c, b, a.
  for (auto it = n.texts.rbegin(); it != n.texts.rend(); ++it)
    out += tabs + "\t<value>" + XmlElementText(*it) + "</value>\n";
  out += tabs + "</kval>\n";
}

std::string Hex(uint64_t v) {
  char buf[24];
  // The # flag adds 0x except for zero: 16 gives 0x10, 0 gives 0.
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
  return buf;
}

} // namespace

std::string XmlElementText(const std::string &text) {
  return Escape(text, true);
}

std::string XmlAttributeText(const std::string &text) {
  return Escape(text, false);
}

RegRow RegUint32(const std::string &key, const std::string &name, uint32_t v) {
  return {key, name, "uint32", {Hex(v)}};
}

RegRow RegUint64(const std::string &key, const std::string &name, uint64_t v) {
  return {key, name, "uint64", {Hex(v)}};
}

RegRow RegString(const std::string &key, const std::string &name, const std::string &s) {
  return {key, name, "string", {s}};
}

RegRow RegMulti(const std::string &key, const std::string &name,
                const std::vector<std::string> &strings) {
  return {key, name, "mstring", strings};
}

RegRow RegBinary(const std::string &key, const std::string &name, const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  // The unsigned type keeps bytes above 127 from becoming negative indexes. The high half comes
  // first, so the byte 0xA5 gives a5.
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return {key, name, "binary", {text}};
}

RegRow RegKey(const std::string &key) {
  // The empty value name tells RegistryXml to make the key and stop there.
  return {key, "", "", {}};
}

std::string RegistryXml(const std::vector<RegRow> &rows, uint64_t lastWriteTime) {
  // A nameless holder for the root keys; it is not written itself.
  Node top;
  for (const RegRow &row : rows) {
    Node *k = &top;
    for (const std::string &part : SplitPath(row.keyPath))
      k = ChildKey(*k, part);
    if (row.valueName.empty())
      continue;
    auto v = std::make_unique<Node>();
    v->isKey = false;
    v->name = row.valueName;
    v->typeWord = row.typeWord;
    v->texts = row.texts;
    // Keys are merged by name but values are not: two rows with the same key and value name give
    // two kval elements, in row order.
    k->children.push_back(std::move(v));
  }
  std::string out;
  std::string lwt = Hex(lastWriteTime);
  for (const auto &root : top.children) {
    // Each root gets its own declaration, so several roots make several documents in one string,
    // and no rows make an empty one.
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    Write(*root, 0, out, lwt);
  }
  return out;
}

} // namespace cvtest
