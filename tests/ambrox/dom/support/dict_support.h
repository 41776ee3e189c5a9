// Helpers of the dictionary tests: UTF-16 text, and dictionary versions
// built in memory the way a database's open builds them.
#ifndef TESTS_AMBROX_DOM_SUPPORT_DICT_SUPPORT_H
#define TESTS_AMBROX_DOM_SUPPORT_DICT_SUPPORT_H

#include <string>
#include <vector>

#include "ambrox/dom/dict.h"

namespace dict_test {

// A NUL-ended UTF-16 string.
class U16 {
public:
  U16() : m_units(1, 0) {}
  // From ASCII or from UTF-16 units.
  U16(const char *pszAscii);
  U16(std::initializer_list<TKUINT16> units);
  const TKUINT16 *get() const { return m_units.data(); }
  operator const TKUINT16 *() const { return get(); }
  std::u16string str() const { return std::u16string(m_units.begin(), m_units.end() - 1); }

private:
  std::vector<TKUINT16> m_units;
};

std::u16string toU16(const TKUINT16 *puz);

// A version as an open of an empty database builds it: name table with the
// reserved names (sorted), reserved entries, predefined collections and
// indexes. Null when a step fails.
F_Dict *newOpenedDict(TKUINT uiLanguage = 0);

// An index of a version's pool: number, collection, and components given
// as (parent position or -1, number, flags, key component, data component),
// in document order. The IXD's lists and counts are filled; the caller puts
// it in the table (setIndexItem).
struct IcdDef {
  int iParent;
  TKUINT uiDictNum;
  TKUINT uiFlags;
  TKUINT uiKey;
  TKUINT uiData;
};
IXD *makeIndex(F_Dict *pDict, TKUINT uiIndexNum, TKUINT uiCollection,
               const std::vector<IcdDef> &icds);

// The components of a chain, as (index number, position) pairs in chain
// order.
std::vector<std::pair<TKUINT, TKUINT>> chainOf(ICD *pFirstIcd);

} // namespace dict_test

#endif
