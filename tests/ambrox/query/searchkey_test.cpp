// Search keys byte for byte: one table of index shapes and predicates with
// the exact from and until keys, the two flags and what the vectors
// received; the wildcard and character-count helpers; the inclusion marker
// and the case bytes.
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cursor_support.h"
#include "support/dict_support.h"
#include "support/storage_env.h"

namespace searchkey_tests {

using cursor_test::Keys;
using cursor_test::Pred;
using cursor_test::Value;
using ixkey_test::Bytes;
using ixkey_test::CompDef;

// These four constants go into a component's flags and are ORed together, so kNum | kDesc is a
// descending number component.
constexpr TKUINT kNum = NUMBER_DATA_TYPE | ICD_ON_VALUE;
constexpr TKUINT kBin = BINARY_DATA_TYPE | ICD_ON_VALUE;
constexpr TKUINT kText = TEXT_DATA_TYPE | ICD_ON_VALUE;
constexpr TKUINT kDesc = ICD_SORT_DESCENDING;
// This one is a compare rule, not a component flag. It is used in two places, as a component's own
// rules in textci and text34ci and as the predicate's rules in the rows, and the expected keys
// differ when only one side has it.
constexpr TKUINT kNoCase = COMPARE_CASE_INSENSITIVE;

// The index shapes of the table, by name.
struct Shape {
  // The components in key order. The trailing initializers are optional: the sixth holds the
  // compare rules and the seventh the limit, so bincut keeps 2 bytes of a value and textcut 3
  // characters.
  std::vector<CompDef> defs;
  // Language 34 makes the collation bytes two per character. "ab" becomes 00 80 00 82 instead of
  // 80 82, which is why those rows have a key length of 6.
  TKUINT uiLanguage = 0;
};
// The map is built on the first call and then shared by reference, so a Shape taken from it stays
// valid for the whole run. The names are the keys that the rows and index() use, and must match
// exactly.
const std::map<std::string, Shape> &shapes() {
  static const std::map<std::string, Shape> m = {
      {"num", {{{-1, 301, kNum, 1, 0}}}},
      {"num2", {{{-1, 301, kNum, 1, 0}, {-1, 302, kNum, 2, 0}}}},
      {"numdesc", {{{-1, 301, kNum | kDesc, 1, 0}}}},
      {"bin", {{{-1, 303, kBin, 1, 0}}}},
      {"bindesc", {{{-1, 303, kBin | kDesc, 1, 0}}}},
      {"bincut", {{{-1, 303, kBin, 1, 0, 0, 2}}}},
      {"text", {{{-1, 304, kText, 1, 0}}}},
      {"text2", {{{-1, 304, kText, 1, 0}, {-1, 302, kNum, 2, 0}}}},
      {"textdesc", {{{-1, 304, kText | kDesc, 1, 0}}}},
      {"textci", {{{-1, 304, kText, 1, 0, kNoCase}}}},
      {"textcut", {{{-1, 304, kText, 1, 0, 0, 3}}}},
      {"text34", {{{-1, 304, kText, 1, 0}}, 34}},
      {"text34ci", {{{-1, 304, kText, 1, 0, kNoCase}}, 34}},
      {"sub", {{{-1, 304, TEXT_DATA_TYPE | ICD_ON_SUBSTRING, 1, 0}}}},
      {"subdesc", {{{-1, 304, TEXT_DATA_TYPE | ICD_ON_SUBSTRING | kDesc, 1, 0}}}},
      {"presence", {{{-1, 300, ICD_ON_PRESENCE, 1, 0}, {-1, 301, kNum, 2, 0}}}},
      {"metaphone", {{{-1, 304, TEXT_DATA_TYPE | ICD_ON_METAPHONE, 1, 0}}}},
  };
  return m;
}

// One call of the key builder and its full expected result. The last three members have defaults,
// so most rows stop after bCanCompareOnKey.
struct Row {
  const char *pszName;
  const char *pszShape;
  // Runs on a Pred already constructed with eOp and uiRules, and adds only the bounds or the
  // single value.
  std::function<void(Pred &)> fill;
  eQueryOperators eOp;
  // The rules of the search, separate from those of the component. Searching "Ab" without case on
  // a case-sensitive component has to cover every spelling, so its case byte runs from 04 in the
  // from key to 06 in the until key.
  TKUINT uiRules;
  // When this is not TK_OK, Table checks nothing else in the row, so the keys are left empty and
  // the flag has no effect.
  RCODE rc;
  // Hex text of the key. A component starts with two bytes, low byte first, with the length in the
  // low 12 bits and flags in the top four: 02 00 C8 05 has 2 data bytes, and 02 20 01 02 has 2
  // data bytes with flag 20 for an excluded lower bound. FE 0F in place of a component is the low
  // end of its range.
  const char *pszFrom;
  // An included upper bound on the last component gets a trailing FF, so that keys starting with
  // the same bytes still fall inside. FFx1019 stands for 1019 bytes of FF: in FE 03 80 82 83
  // FFx1019 the length is 0x3FE, 1022, which is 3 collation bytes and 1019 of fill.
  const char *pszUntil;
  // False where the key alone cannot decide a match, for instance when the value was cut to the
  // component's limit. Table expects the node match flag to be the opposite.
  bool bCanCompareOnKey;
  // A dash means the vector received nothing. The cut rows expect the whole value here: bincut
  // puts only 01 02 in the key, while the vector holds 01 02 03.
  const char *pszFromVector = "-";
  const char *pszUntilVector = "-";
  // Makes Table pass a null predicate. The row's operator and rules then play no part, and the
  // expected range is the full one.
  bool bNoPred = false;
};

// The limits of the two 64-bit kinds, for bounds that cannot move one step further. Excluding
// UINT64_MAX from below leaves no number, and the expected keys are then reversed, FF 0F to FE 0F,
// which is an empty range.
constexpr TKUINT64 kMaxU64 = ~static_cast<TKUINT64>(0);
// The shift is done on the unsigned type and converted afterwards, because 1 shifted into bit 63
// does not fit the signed type.
constexpr TKINT64 kMinI64 = static_cast<TKINT64>(static_cast<TKUINT64>(1) << 63);
// Excluding this value from below moves into the unsigned kind: the from key carries 80 00 00 00
// 00 00 00 00, one more than INT64_MAX.
constexpr TKINT64 kMaxI64 = static_cast<TKINT64>(kMaxU64 >> 1);

// Sets the lower bound first and then the upper one, each with its own inclusion flag;
// Value::none() leaves a side open. The values are captured by copy, because the rows outlive the
// arguments of this call. Excluded number bounds move by one: 5 to 9 with both excluded gives keys
// for 6 and 8.
auto range(Value f, bool bInclF, Value u, bool bInclU) {
  return [=](Pred &p) { p.from(f, bInclF).until(u, bInclU); };
}
// Both keys come from the same value, as in 02 00 C8 05 and 02 00 C8 05 FF for 5.
auto eq(Value v) {
  return [=](Pred &p) { p.equals(v); };
}
// Fills only the from side, which is where the operators with a single operand, such as
// AMBX_MATCH_OP and AMBX_NE_OP, find their value in these rows.
auto one(Value v) {
  return [=](Pred &p) { p.from(v); };
}
// Leaves the predicate as constructed, for the exists rows and for the row that passes no
// predicate.
auto nothing() {
  return [](Pred &) {};
}

// Each test gets a new fixture object, and with it a new dictionary and an empty index cache, so
// indexes are shared between the rows of one test but not between tests.
class SearchKey : public storage_test::ToolkitTest {
protected:
  void SetUp() override {
    m_pDict = dict_test::newOpenedDict();
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_NE(nullptr, m_pDict);
  }
  void TearDown() override {
    // The pointer is still null if SetUp failed to create the dictionary.
    if (m_pDict) {
      m_pDict->Release();
    }
  }
  // Builds a shape on first use and returns the same IXD for later requests, so the many rows on
  // "num" share one index. An unknown name makes at() throw.
  IXD *index(const std::string &name) {
    auto it = m_ixds.find(name);
    if (it != m_ixds.end()) {
      return it->second;
    }
    const Shape &shape = shapes().at(name);
    // The counter is raised before use, so indexes are numbered from 1 in the order they are first
    // asked for. No two shapes in the dictionary get the same number.
    IXD *pIxd = ixkey_test::buildIndex(m_pDict, ++m_uiNext, shape.uiLanguage, shape.defs);
    // This does not stop the test: a failed build is cached as null and handed to the caller.
    EXPECT_NE(nullptr, pIxd);
    m_ixds[name] = pIxd;
    return pIxd;
  }
  F_Dict *m_pDict = nullptr;
  TKUINT m_uiNext = 0;
  // Plain pointers to indexes built in m_pDict. They are used only while the dictionary is held,
  // and TearDown releases the dictionary alone.
  std::map<std::string, IXD *> m_ixds;
};

// Collated bytes used below. Language 0: a letter's collation byte, then
// the case part (05 and one bit per character, 06 when no character is
// lower case); 03 after the collation bytes marks a first substring, 0C a
// cut text.
const std::vector<Row> &rows() {
  // In descending shapes the two ends change places: 5 to 9 on numdesc starts at the key for 9 and
  // ends at the key for 5. The substring rows fix which segment of a pattern is searched: a*bcd*
  // uses bcd, but ab*cd*efgh* stays with ab although efgh is longer.
  static const std::vector<Row> r = {
      // No predicate, presence, metaphone.
      {"no predicate", "num", nothing(), AMBX_RANGE_OP, 0, 0, "FE 0F", "FF 0F", false, "-", "-",
       true},
      {"presence any operator", "presence", nothing(), AMBX_EXISTS_OP, 0, 0,
       "04 00 00 00 01 2C FE 0F", "04 00 00 00 01 2C FF 0F", true},
      {"presence with a range", "presence", eq(Value::u(5)), AMBX_RANGE_OP, 0, 0,
       "04 00 00 00 01 2C FE 0F", "04 00 00 00 01 2C FF 0F", true},
      {"metaphone code", "metaphone", one(Value::u(1234)), AMBX_APPROX_EQ_OP, 0, 0,
       "03 00 C9 04 D2", "03 00 C9 04 D2 FF", false},
      {"metaphone 64-bit code", "metaphone", one(Value::u64(0x10000)), AMBX_APPROX_EQ_OP, 0, 0,
       "04 00 CA 01 00 00", "04 00 CA 01 00 00 FF", false},
      {"metaphone text value", "metaphone", one(Value::text("smith")), AMBX_APPROX_EQ_OP, 0, 0,
       "FE 0F", "FF 0F", false},
      {"metaphone other operator", "metaphone", eq(Value::text("smith")), AMBX_RANGE_OP, 0, 0,
       "FE 0F", "FF 0F", false},
      {"metaphone exists", "metaphone", nothing(), AMBX_EXISTS_OP, 0, 0, "FE 0F", "FF 0F", true},
      // Full ranges of plain components.
      {"not equal", "num", one(Value::u(5)), AMBX_NE_OP, 0, 0, "FE 0F", "FF 0F", true},
      {"approx number", "num", one(Value::u(5)), AMBX_APPROX_EQ_OP, 0, 0, "FE 0F", "FF 0F", true},
      {"exists number", "num", nothing(), AMBX_EXISTS_OP, 0, 0, "FE 0F", "FF 0F", true},
      {"exists text", "text", nothing(), AMBX_EXISTS_OP, 0, 0, "FE 0F", "FF 0F", true},
      {"approx text", "text", one(Value::text("abc")), AMBX_APPROX_EQ_OP, 0, 0, "FE 0F", "FF 0F",
       true},
      {"approx text no case", "textci", one(Value::text("abc")), AMBX_APPROX_EQ_OP, kNoCase, 0,
       "FE 0F", "FF 0F", false},
      {"not equal text", "text", one(Value::text("abc")), AMBX_NE_OP, 0, 0, "FE 0F", "FF 0F", true},
      // Number bounds.
      {"uint equal", "num", eq(Value::u(5)), AMBX_RANGE_OP, 0, 0, "02 00 C8 05", "02 00 C8 05 FF",
       true},
      {"uint above 5", "num", range(Value::u(5), false, Value::none(), true), AMBX_RANGE_OP, 0, 0,
       "02 00 C8 06", "FF 0F", true},
      {"uint below 5", "num", range(Value::none(), true, Value::u(5), false), AMBX_RANGE_OP, 0, 0,
       "FE 0F", "02 00 C8 04 FF", true},
      {"uint64 range", "num", range(Value::u64(300), true, Value::u64(0x100000000ull), false),
       AMBX_RANGE_OP, 0, 0, "03 00 C9 01 2C", "05 00 CB FF FF FF FF FF", true},
      {"int range", "num", range(Value::i(-3), true, Value::i(3), true), AMBX_RANGE_OP, 0, 0,
       "02 00 C7 FC", "02 00 C8 03 FF", true},
      {"int64 exclusive", "num", range(Value::i64(-1), false, Value::i64(-300), false),
       AMBX_RANGE_OP, 0, 0, "02 00 C8 00", "03 00 C6 FE D2 FF", true},
      {"second key component", "num2", range(Value::u(5), true, Value::u(9), true), AMBX_RANGE_OP,
       0, 0, "02 00 C8 05 FE 0F", "02 00 C8 09 FF 0F", true},
      {"second key exclusive", "num2", range(Value::u(5), false, Value::u(9), false), AMBX_RANGE_OP,
       0, 0, "02 00 C8 06 FE 0F", "02 00 C8 08 FF 0F", true},
      {"descending inclusive", "numdesc", range(Value::u(5), true, Value::u(9), true),
       AMBX_RANGE_OP, 0, 0, "02 00 C8 09", "02 00 C8 05 FF", true},
      {"descending exclusive", "numdesc", range(Value::u(5), false, Value::u(9), false),
       AMBX_RANGE_OP, 0, 0, "02 00 C8 08", "02 00 C8 06 FF", true},
      {"descending open above", "numdesc", range(Value::u(5), false, Value::none(), true),
       AMBX_RANGE_OP, 0, 0, "FE 0F", "02 00 C8 06 FF", true},
      // The ends of the number kinds.
      {"above UINT64_MAX", "num", range(Value::u64(kMaxU64), false, Value::none(), true),
       AMBX_RANGE_OP, 0, 0, "FF 0F", "FE 0F", true},
      {"below INT64_MIN", "num", range(Value::none(), true, Value::i64(kMinI64), false),
       AMBX_RANGE_OP, 0, 0, "FF 0F", "FE 0F", true},
      {"above INT64_MAX", "num", range(Value::i64(kMaxI64), false, Value::none(), true),
       AMBX_RANGE_OP, 0, 0, "09 00 CF 80 00 00 00 00 00 00 00", "FF 0F", true},
      {"below unsigned 0", "num", range(Value::none(), true, Value::u64(0), false), AMBX_RANGE_OP,
       0, 0, "FE 0F", "02 00 C7 FE FF", true},
      {"descending below INT64_MIN", "numdesc",
       range(Value::none(), true, Value::i64(kMinI64), false), AMBX_RANGE_OP, 0, 0, "FF 0F",
       "FE 0F", true},
      {"UINT64_MAX included", "num", eq(Value::u64(kMaxU64)), AMBX_RANGE_OP, 0, 0, "09 00 CF FFx8",
       "09 00 CF FFx9", true},
      // Binary bounds.
      {"binary inclusive", "bin", range(Value::bin({1, 2}), true, Value::bin({3}), true),
       AMBX_RANGE_OP, 0, 0, "02 00 01 02", "01 00 03 FF", true},
      {"binary exclusive", "bin", range(Value::bin({1, 2}), false, Value::bin({3}), false),
       AMBX_RANGE_OP, 0, 0, "02 20 01 02", "01 40 03", true},
      {"binary descending exclusive", "bindesc",
       range(Value::bin({1, 2}), false, Value::bin({3}), false), AMBX_RANGE_OP, 0, 0, "01 40 03",
       "02 20 01 02", true},
      {"binary cut short", "bincut", range(Value::bin({1, 2, 3}), true, Value::bin({4}), true),
       AMBX_RANGE_OP, 0, 0, "02 90 01 02", "01 00 04 FF", false, "3:01 02 03", "-"},
      // Text ranges.
      {"text equal", "text", eq(Value::text("abc")), AMBX_RANGE_OP, 0, 0, "05 00 80 82 83 05 00",
       "05 00 80 82 83 05 00 FF", true},
      {"text range", "text", range(Value::text("abc"), true, Value::text("abd"), false),
       AMBX_RANGE_OP, 0, 0, "05 00 80 82 83 05 00", "05 40 80 82 86 05 00", true},
      {"text descending", "textdesc", range(Value::text("abc"), false, Value::text("abd"), true),
       AMBX_RANGE_OP, 0, 0, "05 00 80 82 86 05 00", "05 20 80 82 83 05 00", true},
      {"text second key", "text2", eq(Value::text("ab")), AMBX_RANGE_OP, 0, 0,
       "04 00 80 82 05 00 FE 0F", "04 00 80 82 05 00 FF 0F", true},
      {"text cut short", "textcut", eq(Value::text("abcd")), AMBX_RANGE_OP, 0, 0,
       "06 90 80 82 83 0C 05 00", "06 90 80 82 83 0C 05 00 FF", false, "1:04 61 62 63 64 00",
       "1:04 61 62 63 64 00"},
      // Case bytes.
      {"case-insensitive search, case-sensitive component", "text", eq(Value::text("Ab")),
       AMBX_RANGE_OP, kNoCase, 0, "03 00 80 82 04", "03 00 80 82 06 FF", true},
      {"case-insensitive search, exclusive", "text",
       range(Value::text("ab"), false, Value::text("ab"), false), AMBX_RANGE_OP, kNoCase, 0,
       "03 20 80 82 06", "03 40 80 82 04", true},
      {"case-insensitive search, descending", "textdesc", eq(Value::text("ab")), AMBX_RANGE_OP,
       kNoCase, 0, "03 00 80 82 06", "03 00 80 82 04 FF", true},
      {"case-insensitive both", "textci", eq(Value::text("Ab")), AMBX_RANGE_OP, kNoCase, 0,
       "03 00 80 82 06", "03 00 80 82 06 FF", true},
      {"case-sensitive search, case-insensitive component", "textci", eq(Value::text("Ab")),
       AMBX_RANGE_OP, 0, 0, "03 00 80 82 06", "03 00 80 82 06 FF", false},
      {"language 34", "text34", eq(Value::text("ab")), AMBX_RANGE_OP, 0, 0,
       "06 00 00 80 00 82 00 04", "06 00 00 80 00 82 00 06 FF", true},
      {"language 34 case-insensitive", "text34ci", eq(Value::text("ab")), AMBX_RANGE_OP, kNoCase, 0,
       "06 00 00 80 00 82 00 04", "06 00 00 80 00 82 00 06 FF", true},
      // Patterns.
      {"prefix pattern", "text", one(Value::text("abc*")), AMBX_MATCH_OP, 0, 0,
       "05 00 80 82 83 05 00", "FE 03 80 82 83 FFx1019", true},
      {"prefix pattern descending", "textdesc", one(Value::text("abc*d")), AMBX_MATCH_OP, 0, 0,
       "FE 03 80 82 83 FFx1019", "05 00 80 82 83 05 00 FF", true},
      {"prefix pattern, case-insensitive search", "text", one(Value::text("ab*")), AMBX_MATCH_OP,
       kNoCase, 0, "03 00 80 82 04", "FE 03 80 82 FFx1020", true},
      {"pattern without prefix", "text", one(Value::text("*abc")), AMBX_MATCH_OP, 0, 0, "FE 0F",
       "FF 0F", true},
      {"pattern without wildcard", "text", one(Value::text("abc")), AMBX_MATCH_OP, 0, 0, "FE 0F",
       "FF 0F", true},
      {"escaped wildcard in the prefix", "text", one(Value::text("a\\*b*")), AMBX_MATCH_OP, 0, 0,
       "05 00 80 3C 82 05 40", "FE 03 80 3C 82 FFx1019", true},
      {"empty pattern", "text", one(Value::text("")), AMBX_MATCH_OP, 0, 0, "FE 0F", "FF 0F", true},
      {"empty pattern, substring", "sub", one(Value::text("")), AMBX_MATCH_OP, 0, 0, "FE 0F",
       "FF 0F", true},
      {"trailing backslash", "text", one(Value::text("ab\\")), AMBX_MATCH_OP, 0, TK_ERR_SYNTAX, "",
       "", true},
      // Substring segments.
      {"substring exact", "sub", one(Value::text("abc")), AMBX_MATCH_OP, 0, 0,
       "06 00 80 82 83 03 05 00", "05 00 80 82 83 05 00 FF", true},
      {"substring exact descending", "subdesc", one(Value::text("abc")), AMBX_MATCH_OP, 0, 0,
       "05 00 80 82 83 05 00", "06 00 80 82 83 03 05 00 FF", true},
      {"substring prefix", "sub", one(Value::text("abc*")), AMBX_MATCH_OP, 0, 0,
       "06 00 80 82 83 03 05 00", "FE 03 80 82 83 FFx1019", true},
      {"substring inner segment", "sub", one(Value::text("a*bcd*")), AMBX_MATCH_OP, 0, 0,
       "05 00 82 83 86 05 00", "FE 03 82 83 86 FFx1019", false},
      {"substring last segment after a leading wildcard", "sub", one(Value::text("*bcd")),
       AMBX_MATCH_OP, 0, 0, "05 00 82 83 86 05 00", "05 00 82 83 86 05 00 FF", false},
      {"substring threshold keeps the first", "sub", one(Value::text("abcd*efgh*ij")),
       AMBX_MATCH_OP, 0, 0, "07 00 80 82 83 86 03 05 00", "FE 03 80 82 83 86 FFx1018", true},
      {"substring threshold grows by two", "sub", one(Value::text("ab*cd*efgh*")), AMBX_MATCH_OP, 0,
       0, "05 00 80 82 03 05 00", "FE 03 80 82 FFx1020", true},
      {"substring of 16 characters taken at once", "sub", one(Value::text("abcdefghijklmnop*q")),
       AMBX_MATCH_OP, 0, 0, "14 00 80 82 83 86 87 88 89 8A 8C 8E 8F 90 92 93 95 97 03 05 00 00",
       "FE 03 80 82 83 86 87 88 89 8A 8C 8E 8F 90 92 93 95 97 FFx1006", true},
      {"substring segment too short", "sub", one(Value::text("*a*")), AMBX_MATCH_OP, 0, 0, "FE 0F",
       "FF 0F", true},
      // Refusals.
      {"equal operator", "num", eq(Value::u(5)), AMBX_EQ_OP, 0, DB_ERR_BAD_QUERY_OPERATOR, "", "",
       true},
      {"text on a number", "num", eq(Value::text("5")), AMBX_RANGE_OP, 0, DB_ERR_BAD_QUERY_OPERATOR,
       "", "", true},
      {"boolean bound", "bin", eq(Value::kind(BOOL_VAL)), AMBX_RANGE_OP, 0,
       DB_ERR_BAD_QUERY_OPERATOR, "", "", true},
      {"number on text", "text", eq(Value::u(5)), AMBX_RANGE_OP, 0, DB_ERR_BAD_QUERY_OPERATOR, "",
       "", true},
      {"pattern on a number", "num", one(Value::u(5)), AMBX_MATCH_OP, 0, DB_ERR_BAD_QUERY_OPERATOR,
       "", "", true},
      {"less-than on text", "text", one(Value::text("a")), AMBX_LT_OP, 0, DB_ERR_BAD_QUERY_OPERATOR,
       "", "", true},
  };
  return r;
}

TEST_F(SearchKey, Table) {
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.pszName);
    // Declared inside the loop so that no bound from one row reaches the next, and kept alive
    // until the keys are built.
    Pred pred(row.eOp, row.uiRules);
    row.fill(pred);
    const Keys k = cursor_test::searchKeys(index(row.pszShape), row.bNoPred ? nullptr : pred.get());
    // Compared before the branch below, so refused rows are checked too; the description shows
    // which predicate gave the wrong code.
    EXPECT_EQ(row.rc, k.rc) << pred.describe();
    if (row.rc != TK_OK) {
      continue;
    }
    EXPECT_EQ(row.pszFrom, k.from);
    EXPECT_EQ(row.pszUntil, k.until);
    EXPECT_EQ(row.bCanCompareOnKey, k.bCanCompareOnKey);
    // The two flags must be opposites: either the key settles the comparison or the node has to be
    // matched.
    EXPECT_NE(k.bCanCompareOnKey, k.bDoNodeMatch);
    EXPECT_EQ(row.pszFromVector, k.fromVector);
    EXPECT_EQ(row.pszUntilVector, k.untilVector);
  }
}

// The wildcard finder: offsets, escapes, the leading-space rule it clears.
TEST_F(SearchKey, FindWildcard) {
  // Offsets count bytes, not characters, and -1 means no wildcard. In a\*b* the first star is
  // escaped, so the result is 4; in \\* the backslash itself is escaped and the star at 2 counts;
  // after a two-byte character the star is also at 2.
  struct Case {
    const char *pszText;
    RCODE rc;
    TKINT iPos;
    TKUINT uiRulesIn;
    // The leading-space rule is cleared once something other than a space is met: two spaces and a
    // star clear it, three spaces alone leave it set.
    TKUINT uiRulesOut;
  };
  const TKUINT kLead = COMPARE_IGNORE_LEADING_SPACE;
  const Case cases[] = {
      {"abc", TK_OK, -1, 0, 0},          {"*abc", TK_OK, 0, 0, 0},
      {"ab*c*", TK_OK, 2, 0, 0},         {"a\\*b*", TK_OK, 4, 0, 0},
      {"\\\\*", TK_OK, 2, 0, 0},         {"\xC3\xA9*", TK_OK, 2, 0, 0},
      {"  *", TK_OK, 2, kLead, 0},       {"   ", TK_OK, -1, kLead, kLead},
      {"ab\\", TK_ERR_SYNTAX, -1, 0, 0}, {"", TK_OK, -1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszText);
    // 99 is no expected offset, so a call that succeeds without writing its result fails the
    // check.
    TKINT iPos = 99;
    TKUINT uiRules = c.uiRulesIn;
    EXPECT_EQ(c.rc, ambUTF8FindWildcard(ixkey_test::utf8(c.pszText), &iPos, &uiRules));
    // For the trailing backslash only the return code is checked, not the two outputs.
    if (c.rc == TK_OK) {
      EXPECT_EQ(c.iPos, iPos);
      EXPECT_EQ(c.uiRulesOut, uiRules);
    }
  }
}

// Character counts under the compare rules.
TEST_F(SearchKey, CountCharacters) {
  struct Case {
    const char *pszText;
    // Counting stops here: "abcd" with 3 gives 3, and the 21 letters with 16 give 16.
    TKUINT uiMax;
    // The rules decide what counts. "a  b" is 4 characters as it stands, 3 with the spaces
    // compressed and 2 without whitespace. An escaped star is one character, so a\*b gives 3.
    TKUINT uiRules;
    TKUINT uiCount;
  };
  const Case cases[] = {
      {"abcd", 16, 0, 4},
      {"abcd", 3, 0, 3},
      {"a  b", 16, 0, 4},
      {"a  b", 16, COMPARE_COMPRESS_WHITESPACE, 3},
      {"a  b", 16, COMPARE_NO_WHITESPACE, 2},
      {"  ab", 16, COMPARE_IGNORE_LEADING_SPACE, 2},
      {"ab  ", 16, 0, 4},
      {"ab  ", 16, COMPARE_IGNORE_TRAILING_SPACE, 2},
      {"a-b", 16, COMPARE_NO_DASHES, 2},
      {"a_b", 16, COMPARE_NO_UNDERSCORES | COMPARE_NO_WHITESPACE, 2},
      {"a\\*b", 16, 0, 3},
      {"\xC3\xA9t\xC3\xA9", 16, 0, 3},
      {"abcdefghijklmnopqrstu", 16, 0, 16},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszText);
    // The function takes the rules by pointer and may change them, so it gets a copy and the table
    // stays constant.
    TKUINT uiRules = c.uiRules;
    TKUINT uiCount = 99;
    // The length passed is in bytes while the result is in characters: the accented row has 5
    // bytes and counts 3.
    EXPECT_EQ(TK_OK, ambCountCharacters(ixkey_test::utf8(c.pszText),
                                        static_cast<TKUINT>(strlen(c.pszText)), c.uiMax, &uiRules,
                                        &uiCount));
    EXPECT_EQ(c.uiCount, uiCount);
    // Each text here has a character other than a space, so the leading-space rule must be off
    // afterwards, whether it was set at the start or not.
    EXPECT_EQ(0u, uiRules & COMPARE_IGNORE_LEADING_SPACE);
  }
}

// The inclusion marker by position and room, and the case bytes by side,
// direction, exclusion and language.
TEST_F(SearchKey, MarkersAndCaseBytes) {
  IXD *pTwo = index("num2");
  IXD *pOne = index("num");
  TKBYTE uc[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // The first of two components needs a two-byte marker, FE 0F on the from side and FF 0F on the
  // until side. The return value is the number of bytes added.
  EXPECT_EQ(2u, kyAddInclComponent(pTwo->firstKeyIcd, uc, true, 2));
  EXPECT_EQ("FE 0F", ixkey_test::hex(uc, 2));
  EXPECT_EQ(2u, kyAddInclComponent(pTwo->firstKeyIcd, uc, false, 3));
  EXPECT_EQ("FF 0F", ixkey_test::hex(uc, 2));
  // One byte of room cannot hold the two-byte marker, so nothing is added.
  EXPECT_EQ(0u, kyAddInclComponent(pTwo->firstKeyIcd, uc, false, 1));
  // After the last component the from side needs no marker, however much room there is, while the
  // until side takes a single FF and fits in one byte.
  EXPECT_EQ(0u, kyAddInclComponent(pOne->firstKeyIcd, uc, true, 10));
  EXPECT_EQ(1u, kyAddInclComponent(pOne->firstKeyIcd, uc, false, 1));
  EXPECT_EQ(0xFF, uc[0]);

  struct Case {
    bool bFrom;
    bool bAsian;
    bool bAscending;
    bool bExclusive;
    // An included from bound in ascending order ends in 04. Changing any one of side, direction or
    // exclusion turns it into 06, and changing two brings 04 back: from, descending and excluded
    // gives 04 again.
    const char *pszOut;
  };
  // A collated text "80 82" with a two-byte case part (four bytes in an
  // Asian language, its first marker byte kept).
  const Case cases[] = {
      {true, false, true, false, "80 82 04"},   {true, false, false, false, "80 82 06"},
      {true, false, true, true, "80 82 06"},    {true, false, false, true, "80 82 04"},
      {false, false, true, false, "80 82 06"},  {false, false, false, false, "80 82 04"},
      {false, false, true, true, "80 82 04"},   {false, false, false, true, "80 82 06"},
      {true, true, true, false, "80 82 00 04"}, {false, true, true, false, "80 82 00 06"},
  };
  for (const Case &c : cases) {
    // The case part starts after 80 82: 05 40 in the plain form, 00 05 12 34 in the Asian one. The
    // remaining bytes of the array lie beyond uiLen.
    TKBYTE key[8] = {
        0x80, 0x82, c.bAsian ? TKBYTE(0) : TKBYTE(5), c.bAsian ? TKBYTE(5) : TKBYTE(0x40),
        0x12, 0x34};
    // Counts the text and the whole case part on entry, and is updated by the call. The plain key
    // shrinks from 4 to 3 bytes, and the Asian one from 6 to 4 because its first case byte stays.
    TKUINT uiLen = c.bAsian ? 6 : 4;
    const TKUINT uiCaseLen = c.bAsian ? 4 : 2;
    if (c.bFrom) {
      setFromCaseByte(key, &uiLen, uiCaseLen, c.bAsian, c.bAscending, c.bExclusive);
    } else {
      setUntilCaseByte(key, &uiLen, uiCaseLen, c.bAsian, c.bAscending, c.bExclusive);
    }
    // Printing only uiLen bytes checks the new length together with the content.
    EXPECT_EQ(c.pszOut, ixkey_test::hex(key, uiLen))
        << c.bFrom << c.bAsian << c.bAscending << c.bExclusive;
  }
}

} // namespace searchkey_tests
