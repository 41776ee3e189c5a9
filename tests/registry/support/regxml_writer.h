// Turns a table of keys and values into registry XML text, for tests that
// import a registry (docs/registry-xml.md describes the format).
//
// Each row names a key by its backslash-separated path from the root
// ("HKEY_LOCAL_MACHINE\\Software\\Tolvar"); a row with a value name adds
// that value to the key. Keys that a path passes through are made on first
// mention. Children are written in the order the rows first mention them,
// which is the order an enumeration returns them in (index 0 first).
//
// Text is written so that import reads it back exactly: the five markup
// characters as entities, a backslash as "&#92;", CR and the white space at
// either end of an element's text as references. Each root gets an XML
// declaration with encoding UTF-8, so non-ASCII bytes pass as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cvtest {

struct RegRow {
  std::string keyPath;
  std::string valueName; // empty: the row only makes the key
  std::string typeWord;  // "binary", "uint32", "string", "mstring", "uint64" or anything
  // The stored texts, one per value element, in list order (a multi-string's
  // first string first; the writer stores them last first as the engine
  // does). An empty list writes a kval without value elements.
  std::vector<std::string> texts;
};

// Rows for the five types, with the stored text forms the engine writes.
RegRow RegUint32(const std::string &key, const std::string &name, uint32_t v);
RegRow RegUint64(const std::string &key, const std::string &name, uint64_t v);
RegRow RegString(const std::string &key, const std::string &name, const std::string &s);
RegRow RegMulti(const std::string &key, const std::string &name,
                const std::vector<std::string> &strings);
RegRow RegBinary(const std::string &key, const std::string &name, const std::string &bytes);
// A key with no value.
RegRow RegKey(const std::string &key);

// The registry file for the rows. lastWriteTime is written on every key.
std::string RegistryXml(const std::vector<RegRow> &rows, uint64_t lastWriteTime = 0x5f5e1000);

// Escapes text for an element (edges as references) or for an attribute.
std::string XmlElementText(const std::string &text);
std::string XmlAttributeText(const std::string &text);

} // namespace cvtest
