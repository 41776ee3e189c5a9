// Value operations on the real database: set, query, enumerate and delete,
// the text forms of the five types, the mended edges, and what each call
// reports.
#include "regdb_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace cvtest;

namespace {

// The status words the tests compare with, both as return values and as the words that
// ReportedWords collects.
constexpr KSSTATUS kInvalidHandle = 0xC7F10003;
constexpr KSSTATUS kInvalidParameter = 0xC7F10004;
constexpr KSSTATUS kUnsuccessful = 0xC7F10001;
constexpr KSSTATUS kBufferTooSmall = 0xC7F10007;
constexpr KSSTATUS kNoMoreEntries = 0xC7F10009;
constexpr KSSTATUS kNotFound = 0xC7F1000B;

const char kKeyPath[] = "Software\\Tolvar\\Client\\Parameters";

// Fixture for tests on one open key of a started engine. gtest builds a new object for each test,
// so the key begins without values, and a value's index in a test follows from that test's own
// sets.
class Values : public ::testing::Test {
protected:
  // The capture begins before the start, and both logs are cleared last, so the lines and words a
  // test counts come from its own calls and not from the start or from CreateKey. A failed ASSERT
  // here makes gtest skip the test body.
  void SetUp() override {
    CaptureEngineLines();
    ASSERT_TRUE(reg.start(EmptyRoots()));
    key = CreateKey(kKeyPath);
    ASSERT_NE(key, nullptr);
    ClearReports();
    ClearEngineLines();
  }

  // The stored text of the registry, through an export.
  std::string Exported() {
    std::string file = reg.path("export.xml");
    EXPECT_EQ(RegExportFromDb(&file[0]), 0u);
    return reg.read("export.xml");
  }

  RegScratch reg;
  HANDLE key = nullptr;
};

// ---- one table per type over set, query and enumerate ----

struct TypeCase {
  const char *label;
  // Type numbers used throughout: 0 is binary, 1 uint32, 2 string, 3 multi-string and 4 uint64.
  UINT32 type;
  std::string data;   // what the caller sets
  std::string stored; // the value element text (a multi-string: joined by '|' last first)
  // Equal to data in these rows, since each row already sets the full form that a read returns,
  // with the closing NUL of a string counted in its size.
  std::string read;   // what reads give back
};

// gtest finds this by argument type and prints the label for a failing row, in place of a dump of
// the struct's bytes.
void PrintTo(const TypeCase &c, std::ostream *os) {
  *os << c.label;
}

// Takes ints so that a value such as 0xFF needs no cast at the call, and keeps zero bytes, which a
// plain string literal would end at.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b)
    s.push_back(static_cast<char>(c));
  return s;
}

// Builds the rows, with the 1024 byte binary and its expected hex text made side by side. That
// size is the largest accepted, as another test shows 1025 refused.
std::vector<TypeCase> TypeCases() {
  std::string kb(1024, '\0');
  std::string kbHex;
  for (size_t i = 0; i < kb.size(); i++) {
    kb[i] = static_cast<char>(i * 7);
    static const char d[] = "0123456789abcdef";
    // High digit first, then the low one. For i = 37 the product is 259, the byte is 0x03, and the
    // digits added are 0 and 3. As 7 is odd, the pattern runs through all 256 byte values.
    kbHex += d[(i * 7 & 0xFF) >> 4];
    kbHex += d[i * 7 & 0xF];
  }
  // String lengths include the NUL: "hello" is given as 6 bytes. Numbers are stored as lower case
  // hex without leading zeros, and zero as a bare 0. Multi-string items are listed from last to
  // first, so ab, cde is stored as cde and then ab.
  return {
      {"uint32_1f", 1, U32(0x1F), "0x1f", U32(0x1F)},
      {"uint32_zero", 1, U32(0), "0", U32(0)},
      {"uint32_max", 1, U32(0xFFFFFFFF), "0xffffffff", U32(0xFFFFFFFF)},
      {"uint64_big", 4, U64(0x0123456789ABCDEFull), "0x123456789abcdef",
       U64(0x0123456789ABCDEFull)},
      {"uint64_zero", 4, U64(0), "0", U64(0)},
      {"string_five", 2, std::string("hello", 6), "hello", std::string("hello", 6)},
      {"string_markup", 2, std::string("a<b>&'\"", 8), "a&lt;b&gt;&amp;&apos;&quot;",
       std::string("a<b>&'\"", 8)},
      {"mstring_two", 3, Multi({"ab", "cde"}), "cde|ab", Multi({"ab", "cde"})},
      {"mstring_three", 3, Multi({"x", "yy", "zzz"}), "zzz|yy|x", Multi({"x", "yy", "zzz"})},
      {"binary_two", 0, Bytes({0x0A, 0xFF}), "0aff", Bytes({0x0A, 0xFF})},
      {"binary_three", 0, Bytes({1, 2, 3}), "010203", Bytes({1, 2, 3})},
      {"binary_1024", 0, kb, kbHex, kb},
  };
}

// Joins the fixture with the row parameter, so SetUp runs anew for each row and "V" is the key's
// sole value there.
class ValueTable : public Values, public ::testing::WithParamInterface<TypeCase> {};

// Follows one value through set, size probe, exact read, short read, enumeration, key information
// and export. Each size is compared with the length of the row's read data, so the ways of
// measuring a value must agree with each other.
TEST_P(ValueTable, SetQueryAndEnumerate) {
  const TypeCase &c = GetParam();
  ASSERT_EQ(SetValue(key, "V", c.type, c.data), 0u);
  const UINT32 size = static_cast<UINT32>(c.read.size());

  ValueRead probe = QueryValue(key, "V", kProbe);
  EXPECT_EQ(probe.status, 0u);
  EXPECT_EQ(probe.length, size);
  EXPECT_EQ(probe.type, c.type);

  // Asks for "v" after setting "V", which shows that names match without regard to case. The
  // buffer is exactly the needed size.
  ValueRead exact = QueryValue(key, "v", size);
  EXPECT_EQ(exact.status, 0u);
  EXPECT_EQ(exact.length, size);
  EXPECT_EQ(exact.data, c.read);

  // One byte short must fail yet still tell the needed size. The shortest row has 2 bytes, so the
  // buffer here holds at least one.
  ValueRead shortBuf = QueryValue(key, "V", size - 1);
  EXPECT_EQ(shortBuf.status, kBufferTooSmall);
  EXPECT_EQ(shortBuf.length, size);

  // The name buffer of 2 just fits "V" and its NUL, and the returned name length counts that NUL
  // too.
  ValueRead e = EnumValue(key, 0, 2, size);
  EXPECT_EQ(e.status, 0u);
  EXPECT_EQ(e.name, "V");
  EXPECT_EQ(e.nameLength, 2u);
  EXPECT_EQ(e.type, c.type);
  EXPECT_EQ(e.data, c.read);
  EXPECT_EQ(EnumValue(key, 1, 2, size).status, kNoMoreEntries);

  UINT32 maxValue = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, &maxValue, nullptr),
            0u);
  // With one value on the key, the largest value size is that value's size.
  EXPECT_EQ(maxValue, size);

  // The stored form, with each value element of a multi-string, last first.
  std::string text = Exported();
  std::string stored = c.stored;
  size_t from = 0;
  // Searches for each piece behind an opening value tag. For "cde|ab" the bar is at 3, so the
  // first search is for cde, from becomes 4, and the search after the loop takes ab. Rows without
  // a bar skip the loop and search for their whole text.
  for (size_t bar; (bar = stored.find('|', from)) != std::string::npos; from = bar + 1)
    EXPECT_NE(text.find("<value>" + stored.substr(from, bar - from)), std::string::npos) << text;
  EXPECT_NE(text.find("<value>" + stored.substr(from)), std::string::npos) << text;
  // After the loop, from stands at the last piece, so this compares where the first and the last
  // stored pieces lie in the export. For "cde|ab", cde must come before ab.
  if (c.type == 3) {
    EXPECT_LT(text.find("<value>" + stored.substr(0, stored.find('|'))),
              text.find("<value>" + stored.substr(from)));
  }
}

INSTANTIATE_TEST_SUITE_P(Values, ValueTable, ::testing::ValuesIn(TypeCases()),
                         [](const ::testing::TestParamInfo<TypeCase> &i) {
                           // The label becomes part of the test's name, so it may hold only
                           // letters, digits and underscores.
                           return std::string(i.param.label);
                         });

// Five characters and the NUL make 6 bytes. A buffer of 5 would hold the characters but not the
// NUL, and is refused.
TEST_F(Values, ProbeOfAFiveCharacterStringIsSixAndAFiveByteBufferIsTooSmall) {
  ASSERT_EQ(SetValue(key, "S", 2, std::string("abcde", 6)), 0u);
  EXPECT_EQ(QueryValue(key, "S", kProbe).length, 6u);
  ValueRead r = QueryValue(key, "S", 5);
  EXPECT_EQ(r.status, kBufferTooSmall);
  EXPECT_EQ(r.length, 6u);
  r = QueryValue(key, "S", 6);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.data, std::string("abcde", 6));
}

// One byte past the largest binary that the type table stores. The refusal must be logged once,
// reported once, and come without harm to the one byte value set before it.
TEST_F(Values, BinaryOf1025BytesIsRefusedWithItsLineAndTheOldValueStays) {
  ASSERT_EQ(SetValue(key, "B", 0, "\x01"), 0u);
  ClearReports();
  EXPECT_EQ(SetValue(key, "B", 0, std::string(1025, 'x')), kUnsuccessful);
  EXPECT_EQ(EngineLineCount("CVRegEng -RegSetValueExA- Binary data too large for work buffer\n"),
            1u);
  EXPECT_EQ(ReportedWords(), std::vector<KSSTATUS>{kUnsuccessful});
  EXPECT_EQ(ReadValue(key, "B").data, "\x01");
}

// Type 5 is the first number past the known types 0 to 4. The old value must keep both its type
// and its data, so a refused set may not retype it on the way.
TEST_F(Values, TypeFiveIsRefusedAndTheOldValueStays) {
  ASSERT_EQ(SetValue(key, "T", 2, std::string("old", 4)), 0u);
  EXPECT_EQ(SetValue(key, "T", 5, U32(7)), kUnsuccessful);
  EXPECT_EQ(EngineLineCount("CVRegEng -RegSetValueExA- Invalid type, type = 0x5\n"), 1u);
  ValueRead r = ReadValue(key, "T");
  EXPECT_EQ(r.type, 2u);
  EXPECT_EQ(r.data, std::string("old", 4));
}

// A new or replaced value goes to index 0. After First and Second the order is Second, First; the
// set of FIRST makes it FIRST, Second, with the new spelling of the name and still two values.
TEST_F(Values, ASetUnderAnotherCaseReplacesTheValueAndMovesItToIndexZero) {
  ASSERT_EQ(SetValue(key, "First", 1, U32(1)), 0u);
  ASSERT_EQ(SetValue(key, "Second", 1, U32(2)), 0u);
  EXPECT_EQ(EnumValue(key, 0, 16, 4).name, "Second");
  ASSERT_EQ(SetValue(key, "FIRST", 1, U32(3)), 0u);
  ValueRead e = EnumValue(key, 0, 16, 4);
  EXPECT_EQ(e.name, "FIRST");
  EXPECT_EQ(e.data, U32(3));
  EXPECT_EQ(EnumValue(key, 1, 16, 4).name, "Second");
  EXPECT_EQ(EnumValue(key, 2, 16, 4).status, kNoMoreEntries);
  UINT32 values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr),
            0u);
  EXPECT_EQ(values, 2u);
}

// The name needs 9 bytes with its NUL and gets 4, while the data needs 5 and gets 16. The call
// fails for the name but still fills in the type, the data and both needed lengths, so a caller
// can retry with a larger name buffer.
TEST_F(Values, EnumerationWithTooSmallANameBufferStillDeliversTheData) {
  ASSERT_EQ(SetValue(key, "LongName", 2, std::string("data", 5)), 0u);
  ClearReports();
  ValueRead e = EnumValue(key, 0, 4, 16);
  EXPECT_EQ(e.status, kBufferTooSmall);
  EXPECT_EQ(e.nameLength, 9u);
  EXPECT_EQ(e.type, 2u);
  EXPECT_EQ(e.length, 5u);
  EXPECT_EQ(e.data, std::string("data", 5));
  EXPECT_EQ(ReportedWords(), std::vector<KSSTATUS>{kBufferTooSmall});
  // Probes of both parts.
  e = EnumValue(key, 0, kProbe, kProbe);
  EXPECT_EQ(e.status, 0u);
  EXPECT_EQ(e.nameLength, 9u);
  EXPECT_EQ(e.length, 5u);
}

// Covers a key with a child key but no value, where index 0 is already past the end, and a key
// holding both, where the subkey takes up no value index.
TEST_F(Values, EnumerationSkipsSubkeysAndAKeyWithOnlySubkeysHasNoValues) {
  HANDLE sub = CreateKey("OnlyKeys", key);
  CreateKey("Child", sub);
  ClearReports();
  EXPECT_EQ(EnumValue(sub, 0, 16, 16).status, kNoMoreEntries);
  EXPECT_TRUE(ReportedWords().empty()) << "past the last value is bare";
  ASSERT_EQ(SetValue(key, "V", 1, U32(5)), 0u);
  EXPECT_EQ(EnumValue(key, 0, 16, 16).name, "V");
}

// The delete uses another case than the set. The later misses cover a key whose last value has
// just been deleted and a key that never had one; both give the same status.
TEST_F(Values, DeleteRemovesTheValueAndAMissingOneIsNotFound) {
  ASSERT_EQ(SetValue(key, "Gone", 1, U32(1)), 0u);
  EXPECT_EQ(RegDeleteValueA(key, "GONE"), 0u);
  EXPECT_EQ(QueryValue(key, "Gone", kProbe).status, kNotFound);
  EXPECT_EQ(RegDeleteValueA(key, "Gone"), kNotFound);
  HANDLE empty = CreateKey("Empty", key);
  EXPECT_EQ(RegDeleteValueA(empty, "x"), kNotFound);
}

// Root handles and handles that are not open, per operation.
TEST_F(Values, RootAndClosedHandles) {
  // Closed before use, so the table can tell a handle that was once valid from a null one. Both
  // get the same refusals.
  HANDLE closed = CreateKey("Closed", key);
  ASSERT_EQ(RegCloseKey(closed), 0u);
  struct Row {
    HANDLE h;
    KSSTATUS set, query, enumerate, del;
  };
  // The columns are set, query, enumerate and delete. On a root handle they differ: set and query
  // call the handle invalid, enumeration answers as if there were no values, and delete calls the
  // parameter invalid.
  const Row rows[] = {
      {Root(kHklm), kInvalidHandle, kInvalidHandle, kNoMoreEntries, kInvalidParameter},
      {Root(kHkcr), kInvalidHandle, kInvalidHandle, kNoMoreEntries, kInvalidParameter},
      {Root(kHkcu), kInvalidHandle, kInvalidHandle, kNoMoreEntries, kInvalidParameter},
      {closed, kInvalidParameter, kInvalidParameter, kInvalidParameter, kInvalidParameter},
      {nullptr, kInvalidParameter, kInvalidParameter, kInvalidParameter, kInvalidParameter},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(r.h));
    ClearReports();
    EXPECT_EQ(SetValue(r.h, "V", 1, U32(1)), r.set);
    EXPECT_EQ(QueryValue(r.h, "V", 4).status, r.query);
    EXPECT_EQ(EnumValue(r.h, 0, 8, 8).status, r.enumerate);
    EXPECT_EQ(RegDeleteValueA(r.h, "V"), r.del);
    // Each failing call reports exactly the word it returns.
    EXPECT_EQ(ReportedWords(), (std::vector<KSSTATUS>{r.set, r.query, r.enumerate, r.del}));
  }
  // NULL pointers that each call refuses.
  UINT32 len = 4;
  // The key is open and len is a real variable, so each refusal here comes from the pointer left
  // null, or, in the set with length 0, from the length.
  EXPECT_EQ(RegQueryValueExA(key, "V", nullptr, nullptr, nullptr), kInvalidParameter);
  EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, &len), kInvalidParameter);
  EXPECT_EQ(RegEnumValueA(key, 0, nullptr, nullptr, nullptr, nullptr, &len), kInvalidParameter);
  EXPECT_EQ(RegEnumValueA(key, 0, nullptr, &len, nullptr, nullptr, nullptr), kInvalidParameter);
  EXPECT_EQ(RegSetValueExA(key, "V", 1, nullptr, 4), kInvalidParameter);
  EXPECT_EQ(RegSetValueExA(key, nullptr, 1, &len, 4), kInvalidParameter);
  EXPECT_EQ(RegSetValueExA(key, "V", 1, &len, 0), kInvalidParameter);
  EXPECT_EQ(RegDeleteValueA(key, nullptr), kInvalidParameter);
}

// ---- what each call reports ----

using Reports = Values;

// Bare failures are returned without a report, while built ones are reported too. The same miss
// can be either: it is bare on a key that has a child and built on a key that has none.
TEST_F(Reports, ValueOperationsReportOnlyBuiltFailures) {
  ASSERT_EQ(SetValue(key, "V", 2, std::string("x", 2)), 0u);
  EXPECT_EQ(ReadValue(key, "V").status, 0u);
  EXPECT_EQ(EnumValue(key, 0, 8, 8).status, 0u);
  EXPECT_EQ(RegDeleteValueA(key, "V"), 0u);
  EXPECT_TRUE(ReportedWords().empty());
  // Leaves one child on the key, which is what makes the two misses below bare.
  ASSERT_EQ(SetValue(key, "Other", 2, std::string("x", 2)), 0u);
  // Bare: a value that is not there (the key has children), an index past
  // the last value.
  EXPECT_EQ(QueryValue(key, "Missing", 8).status, kNotFound);
  EXPECT_EQ(EnumValue(key, 5, 8, 8).status, kNoMoreEntries);
  EXPECT_TRUE(ReportedWords().empty());
  // Built: the same misses on a key without children.
  HANDLE empty = CreateKey("Empty", key);
  ClearReports();
  EXPECT_EQ(QueryValue(empty, "Missing", 8).status, kNotFound);
  EXPECT_EQ(EnumValue(empty, 0, 8, 8).status, kNoMoreEntries);
  EXPECT_EQ(RegDeleteValueA(empty, "Missing"), kNotFound);
  EXPECT_EQ(ReportedWords(), (std::vector<KSSTATUS>{kNotFound, kNoMoreEntries, kNotFound}));
}

// The handle stays open while its key is deleted by name through the parent, so it leads to a key
// that is no longer there. Delete answers not found, unlike the other three calls.
TEST_F(Reports, ValueOperationsOnAKeyDeletedUnderItsHandle) {
  HANDLE gone = CreateKey("Gone", key);
  ASSERT_EQ(RegDeleteKeyA(key, "Gone"), 0u);
  ClearReports();
  EXPECT_EQ(SetValue(gone, "V", 1, U32(1)), kUnsuccessful);
  EXPECT_EQ(QueryValue(gone, "V", 4).status, kUnsuccessful);
  EXPECT_EQ(EnumValue(gone, 0, 8, 8).status, kUnsuccessful);
  EXPECT_EQ(RegDeleteValueA(gone, "V"), kNotFound);
  // Set and delete build theirs; query and enumeration return theirs bare.
  EXPECT_EQ(ReportedWords(), (std::vector<KSSTATUS>{kUnsuccessful, kNotFound}));
}

// Runs export, check and import through success and failure, clearing the words between failures
// so that each one must add exactly one.
TEST_F(Reports, FileOperationsReportNothingOnSuccessAndOneWordOnFailure) {
  std::string file = reg.path("out.xml");
  EXPECT_EQ(RegExportFromDb(&file[0]), 0u);
  EXPECT_EQ(RegCheckDb(), 0u);
  EXPECT_TRUE(ReportedWords().empty());
  std::string bad = reg.path("no/such/dir/out.xml");
  EXPECT_EQ(RegExportFromDb(&bad[0]), kUnsuccessful);
  EXPECT_EQ(ReportedWords(), std::vector<KSSTATUS>{kUnsuccessful});
  ClearReports();
  // The file is the good export made above, so the refusal comes from the database that is already
  // there and not from the content.
  EXPECT_EQ(RegImportToDb(&file[0]), kUnsuccessful) << "the database exists";
  EXPECT_EQ(ReportedWords(), std::vector<KSSTATUS>{kUnsuccessful});
  ClearReports();
  std::string missing = reg.path("missing.xml");
  RegScratch other; // a fresh directory: the import creates, then fails
  EXPECT_EQ(RegImportToDb(&missing[0]), kUnsuccessful);
  EXPECT_EQ(ReportedWords(), std::vector<KSSTATUS>{kUnsuccessful});
  ClearReports();
  // An import of good rows works after the failed one in the same scratch directory, and reports
  // nothing.
  EXPECT_EQ(other.import(EmptyRoots()), 0u);
  EXPECT_TRUE(ReportedWords().empty());
}

// ---- mends ----

using ValueMends = Values;

// Lengths 1 to 3 are too short for both number types. Lengths 4 to 7 are enough for a uint32, so
// from there on only the uint64 is tried.
TEST_F(ValueMends, ShortNumbersAreRefusedAndNothingIsStored) {
  for (UINT32 len = 1; len < 8; len++) {
    std::string data(len, '\x11');
    if (len < 4) {
      ClearReports();
      EXPECT_EQ(SetValue(key, "N32", 1, data), kInvalidParameter) << len;
      EXPECT_EQ(ReportedWords(), std::vector<KSSTATUS>{kInvalidParameter});
    }
    EXPECT_EQ(SetValue(key, "N64", 4, data), kInvalidParameter) << len;
  }
  // Not found shows that a refused set left no empty value behind under its name.
  EXPECT_EQ(QueryValue(key, "N32", kProbe).status, 0xC7F1000Bu);
  EXPECT_EQ(QueryValue(key, "N64", kProbe).status, 0xC7F1000Bu);
  // Longer data gives the first 4 or 8 bytes.
  ASSERT_EQ(SetValue(key, "N32", 1, U32(0x01020304) + "tail"), 0u);
  EXPECT_EQ(ReadValue(key, "N32").data, U32(0x01020304));
  ASSERT_EQ(SetValue(key, "N64", 4, U64(7) + "x"), 0u);
  EXPECT_EQ(ReadValue(key, "N64").data, U64(7));
}

// The text ends at the first NUL or at the given length, whichever comes first. "abc" in 3 bytes
// reads back as 4 with its NUL, and "ab", NUL, "cd" in 5 bytes reads back as 3.
TEST_F(ValueMends, AStringIsReadWithinItsLength) {
  ASSERT_EQ(SetValue(key, "NoNul", 2, "abc"), 0u);
  ValueRead r = ReadValue(key, "NoNul");
  EXPECT_EQ(r.length, 4u);
  EXPECT_EQ(r.data, std::string("abc", 4));
  ASSERT_EQ(SetValue(key, "Early", 2, std::string("ab\0cd", 5)), 0u);
  EXPECT_EQ(ReadValue(key, "Early").data, std::string("ab", 3));
  // A caller whose NUL lies just past length stores what it always did.
  char buf[4] = {'x', 'y', 'z', 0};
  // Calls the API directly to pass length 3 for a buffer of 4, leaving the NUL outside the length.
  ASSERT_EQ(RegSetValueExA(key, "Edge", 2, buf, 3), 0u);
  EXPECT_EQ(ReadValue(key, "Edge").data, std::string("xyz", 4));
}

// The item "ab" ends with a NUL, but "cd" reaches the end of the 5 bytes without one. The clock is
// moved on before the refused set, so a touched write time would show as 2000 in place of 1000.
TEST_F(ValueMends, AMultiStringOverrunningItsLengthChangesNothing) {
  SetEngineSeconds(1000);
  ASSERT_EQ(SetValue(key, "M", 3, Multi({"keep"})), 0u);
  const uint64_t before = LastWriteTime(key);
  EXPECT_EQ(before, 1000u);
  SetEngineSeconds(2000);
  ClearReports();
  EXPECT_EQ(SetValue(key, "M", 3, std::string("ab\0cd", 5)), kInvalidParameter);
  EXPECT_EQ(EngineLineCount("CVRegEng -RegSetValueExA- Bad length parameter passed by caller\n"),
            1u);
  EXPECT_EQ(ReportedWords(), std::vector<KSSTATUS>{kInvalidParameter});
  EXPECT_EQ(ReadValue(key, "M").data, Multi({"keep"}));
  EXPECT_EQ(LastWriteTime(key), before);
}

// The clock has a new value before each step, so the time read back tells which step wrote it
// last. Only the first set and the final delete may show, as 5000 and 8000.
TEST_F(ValueMends, AFailedSetAndADeleteOfAMissingValueKeepLastWriteTime) {
  SetEngineSeconds(5000);
  ASSERT_EQ(SetValue(key, "V", 1, U32(1)), 0u);
  EXPECT_EQ(LastWriteTime(key), 5000u);
  SetEngineSeconds(6000);
  EXPECT_EQ(SetValue(key, "V", 5, U32(1)), kUnsuccessful);
  EXPECT_EQ(LastWriteTime(key), 5000u);
  SetEngineSeconds(7000);
  EXPECT_EQ(RegDeleteValueA(key, "Missing"), kNotFound);
  EXPECT_EQ(LastWriteTime(key), 5000u);
  SetEngineSeconds(8000);
  EXPECT_EQ(RegDeleteValueA(key, "V"), 0u);
  EXPECT_EQ(LastWriteTime(key), 8000u);
}

// An empty list and an empty string are both a single NUL, 1 byte long, and differ by type alone.
TEST_F(ValueMends, EmptyListAndEmptyStringReadBackWithSizeOne) {
  ASSERT_EQ(SetValue(key, "EmptyList", 3, std::string(1, '\0')), 0u);
  ValueRead r = ReadValue(key, "EmptyList");
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.type, 3u);
  EXPECT_EQ(r.length, 1u);
  EXPECT_EQ(r.data, std::string(1, '\0'));
  ValueRead e = EnumValue(key, 0, 16, 1);
  EXPECT_EQ(e.status, 0u);
  EXPECT_EQ(e.length, 1u);
  EXPECT_EQ(e.data, std::string(1, '\0'));
  // Starts at 99 so that the check fails if the call leaves the variable unwritten.
  UINT32 maxValue = 99;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, &maxValue, nullptr),
            0u);
  EXPECT_EQ(maxValue, 1u);

  ASSERT_EQ(SetValue(key, "EmptyString", 2, std::string(1, '\0')), 0u);
  r = ReadValue(key, "EmptyString");
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.length, 1u);
  EXPECT_EQ(r.data, std::string(1, '\0'));
  // The string was set last, so index 0 now gives it and not the list.
  EXPECT_EQ(EnumValue(key, 0, 16, 1).length, 1u);
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, &maxValue, nullptr),
            0u);
  EXPECT_EQ(maxValue, 1u);
}

TEST_F(ValueMends, NonAsciiNamesMatchAndEnumerateInBytes) {
  // The first literal is split because the letter e would otherwise be read as another hex digit
  // of the escape before it. The names have 5 and 3 characters but 7 and 9 bytes, so a length
  // counted in characters would fail the checks.
  const std::string names[] = {"Gr\xC3\xB6\xC3\x9F"
                               "e",
                               "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"};
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(SetValue(key, name, 1, U32(1)), 0u);
    ASSERT_EQ(SetValue(key, name, 1, U32(2)), 0u); // replaced, not added
    EXPECT_EQ(ReadValue(key, name).data, U32(2));
    const UINT32 bytes = static_cast<UINT32>(name.size());
    ValueRead e = EnumValue(key, 0, kProbe, 4);
    EXPECT_EQ(e.nameLength, bytes + 1);
    // Room for the name's bytes but not for its NUL, which must fail and still return the full
    // length.
    e = EnumValue(key, 0, bytes, 4);
    EXPECT_EQ(e.status, kBufferTooSmall);
    EXPECT_EQ(e.nameLength, bytes + 1);
    e = EnumValue(key, 0, bytes + 1, 4);
    EXPECT_EQ(e.status, 0u);
    EXPECT_EQ(e.name, name);
    EXPECT_EQ(e.nameLength, bytes + 1);
    UINT32 maxName = 0;
    ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, &maxName, nullptr, nullptr),
              0u);
    EXPECT_GE(maxName, bytes + 1);
    EXPECT_EQ(RegDeleteValueA(key, name.c_str()), 0u);
  }
}

// ---- imported values read as values set through the API ----

class ValuesImported : public ::testing::Test {
protected:
  // Not started by the fixture, since each test brings its own rows or XML to start from.
  RegScratch reg;
};

// Builds one key by import and another by API calls and then walks both together, index by index.
TEST_F(ValuesImported, ReadTheSameAsValuesSetThroughTheApi) {
  const std::string imported = "HKEY_LOCAL_MACHINE\\Imported";
  std::vector<RegRow> rows = EmptyRoots();
  rows.push_back(RegBinary(imported, "bin", Bytes({0x0A, 0xFF, 0x00})));
  rows.push_back(RegUint32(imported, "u32", 0x1F));
  rows.push_back(RegString(imported, "str", "hello world"));
  rows.push_back(RegString(imported, "empty", ""));
  rows.push_back(RegMulti(imported, "multi", {"one", "two", "three"}));
  rows.push_back(RegMulti(imported, "nolist", {}));
  rows.push_back(RegUint64(imported, "u64", 0xFEDCBA9876543210ull));
  // Written as a raw row to put upper case hex digits into the database. It must read as the same
  // two bytes as the value set through the API.
  rows.push_back({imported, "upper", "binary", {"0AFF"}});
  ASSERT_TRUE(reg.start(rows));
  HANDLE a = OpenKey("Imported");
  HANDLE b = CreateKey("Api");
  // The sets run in the reverse of the import order. Each set goes to index 0, so "bin", set last,
  // comes first, just as it does on the imported key.
  ASSERT_EQ(SetValue(b, "upper", 0, Bytes({0x0A, 0xFF})), 0u);
  ASSERT_EQ(SetValue(b, "u64", 4, U64(0xFEDCBA9876543210ull)), 0u);
  ASSERT_EQ(SetValue(b, "nolist", 3, std::string(1, '\0')), 0u);
  ASSERT_EQ(SetValue(b, "multi", 3, Multi({"one", "two", "three"})), 0u);
  ASSERT_EQ(SetValue(b, "empty", 2, std::string(1, '\0')), 0u);
  ASSERT_EQ(SetValue(b, "str", 2, std::string("hello world", 12)), 0u);
  ASSERT_EQ(SetValue(b, "u32", 1, U32(0x1F)), 0u);
  ASSERT_EQ(SetValue(b, "bin", 0, Bytes({0x0A, 0xFF, 0x00})), 0u);
  for (UINT32 i = 0;; i++) {
    ValueRead x = EnumValue(a, i, 64, 64);
    ValueRead y = EnumValue(b, i, 64, 64);
    SCOPED_TRACE(x.name);
    // Compared before the loop can end, so a key that runs out of values earlier than the other
    // fails the test.
    EXPECT_EQ(x.status, y.status);
    if (x.status != 0)
      break;
    EXPECT_EQ(x.name, y.name);
    EXPECT_EQ(x.type, y.type);
    EXPECT_EQ(x.data, y.data);
    ValueRead qx = ReadValue(a, x.name);
    ValueRead qy = ReadValue(b, x.name);
    EXPECT_EQ(qx.status, 0u);
    EXPECT_EQ(qx.data, qy.data);
    EXPECT_EQ(qx.type, qy.type);
  }
  UINT32 ca = 0, cb = 0, ma = 0, mb = 0;
  ASSERT_EQ(RegQueryInfoKeyA(a, nullptr, nullptr, nullptr, &ca, nullptr, &ma, nullptr), 0u);
  ASSERT_EQ(RegQueryInfoKeyA(b, nullptr, nullptr, nullptr, &cb, nullptr, &mb, nullptr), 0u);
  EXPECT_EQ(ca, 8u);
  EXPECT_EQ(ca, cb);
  EXPECT_EQ(ma, mb);
}

// Each row spoils one thing: a character that is no hex digit, an unknown type word, number texts
// with too many digits, and a value without any value element. The long numbers are both just 1,
// so it is the length of the text that is refused.
TEST_F(ValuesImported, BadStoredTextFailsTheRead) {
  const std::string k = "HKEY_LOCAL_MACHINE\\Bad";
  std::vector<RegRow> rows = EmptyRoots();
  rows.push_back({k, "hex", "binary", {"0g"}});
  rows.push_back({k, "word", "float", {"1.5"}});
  rows.push_back({k, "long32", "uint32", {"0x000000001"}});
  rows.push_back({k, "long64", "uint64", {"0x0000000000000000001"}});
  rows.push_back({k, "nothing", "string", {}});
  CaptureEngineLines();
  ASSERT_TRUE(reg.start(rows));
  HANDLE h = OpenKey("Bad");
  for (const char *name : {"hex", "word", "long32", "long64", "nothing"}) {
    SCOPED_TRACE(name);
    ClearReports();
    // Even the size probe fails, so a caller gets no size for a value that cannot be read.
    EXPECT_EQ(QueryValue(h, name, kProbe).status, kUnsuccessful);
    EXPECT_EQ(QueryValue(h, name, 64).status, kUnsuccessful);
    EXPECT_TRUE(ReportedWords().empty()) << "the query's failure is bare";
  }
  // The enumeration's data part builds its failure.
  ClearReports();
  // The name is delivered although the data part fails.
  ValueRead e = EnumValue(h, 0, 16, 16);
  EXPECT_EQ(e.name, "hex");
  EXPECT_EQ(e.status, kUnsuccessful);
  EXPECT_EQ(ReportedWords(), std::vector<KSSTATUS>{kUnsuccessful});
}

// Puts comments before, between and inside the elements that reads, index counts, replacement and
// deletion have to step over. The file holds two before one, and the read gives one before two, as
// stored items run from last to first.
TEST_F(ValuesImported, CommentsInsideKeysAndValuesAreSkipped) {
  ASSERT_TRUE(
      reg.startXml("<!-- outside the roots: dropped -->\n"
                   "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x1\">\n"
                   " <!-- a note before the value -->\n"
                   " <kval name=\"m\" type=\"mstring\">\n"
                   "  <!-- first -->\n"
                   "  <value>two</value>\n"
                   "  <!-- between -->\n"
                   "  <value>one</value>\n"
                   " </kval>\n"
                   " <kval name=\"s\" type=\"string\"><!-- c --><value>text</value></kval>\n"
                   "</key>\n"));
  HANDLE root = OpenKey("");
  EXPECT_EQ(ReadValue(root, "m").data, Multi({"one", "two"}));
  EXPECT_EQ(ReadValue(root, "s").data, std::string("text", 5));
  EXPECT_EQ(EnumValue(root, 0, 8, 16).name, "m");
  EXPECT_EQ(EnumValue(root, 1, 8, 16).data, std::string("text", 5));
  UINT32 values = 0, maxValue = 0;
  ASSERT_EQ(RegQueryInfoKeyA(root, nullptr, nullptr, nullptr, &values, nullptr, &maxValue, nullptr),
            0u);
  EXPECT_EQ(values, 2u);
  // The list takes 4 + 4 bytes for its items and 1 for its end, more than the 5 of "text".
  EXPECT_EQ(maxValue, 9u);
  ASSERT_EQ(SetValue(root, "S", 1, U32(1)), 0u) << "replaced past the comments";
  EXPECT_EQ(ReadValue(root, "s").data, U32(1));
  EXPECT_EQ(RegDeleteValueA(root, "M"), 0u);
}

// Key information takes the size from the text, 4 / 2 = 2 bytes, without decoding it, whereas a
// query decodes the text and fails at the g.
TEST_F(ValuesImported, KeyInformationMeasuresBadBinaryTextAsHalfItsCharacters) {
  std::vector<RegRow> rows = EmptyRoots();
  rows.push_back({"HKEY_LOCAL_MACHINE\\Hex", "hex", "binary", {"0g12"}});
  ASSERT_TRUE(reg.start(rows));
  HANDLE h = OpenKey("Hex");
  UINT32 maxValue = 0;
  ASSERT_EQ(RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, nullptr, nullptr, &maxValue, nullptr),
            0u);
  EXPECT_EQ(maxValue, 2u);
  EXPECT_EQ(QueryValue(h, "hex", kProbe).status, kUnsuccessful);
}

// ---- a value set again reads, enumerates and exports as a new one ----

// The same steps on two keys of the same contents: on One\K each value is
// set over the one there, on Two\K the one there is deleted first, so the
// set makes it anew. After every step both keys show the same values in
// the same order, the same sizes, and the same stored form in an export.
// The keys start imported (values holding their text in a data child) and
// hold subkeys between their values.
class ResetValues : public ::testing::Test {
protected:
  void SetUp() override {
    std::vector<RegRow> rows = EmptyRoots();
    for (const char *top : {"One", "Two"}) {
      const std::string k = std::string("HKEY_LOCAL_MACHINE\\") + top + "\\K";
      rows.push_back(RegKey(k + "\\Sub1"));
      rows.push_back(RegString(k, "a", "alpha"));
      rows.push_back(RegUint32(k, "b", 7));
      rows.push_back(RegKey(k + "\\Sub2"));
      rows.push_back(RegMulti(k, "c", {"x", "y"}));
      rows.push_back(RegString(k, "d", ""));
      rows.push_back(RegMulti(k, "e", {}));
    }
    // Gives the part for Two an end mark in the export, as Two does for One.
    rows.push_back(RegKey("HKEY_LOCAL_MACHINE\\Zend"));
    ASSERT_TRUE(reg.start(rows));
    // Holds the clock still, so write times stored by the paired steps on both keys are equal and
    // the exports can be compared as text.
    SetEngineSeconds(0x77);
    one = OpenKey("One\\K");
    two = OpenKey("Two\\K");
  }

  // The export between the start tag of `top` and the start tag of the key
  // after it, without the start tag's own line.
  static std::string Stored(const std::string &text, const std::string &top,
                            const std::string &next) {
    const size_t from = text.find("<key name=\"" + top + "\"");
    const size_t to = text.find("<key name=\"" + next + "\"");
    // The returned text names the key, so if both keys were missing the two results would still
    // differ and the comparison would fail.
    if (from == std::string::npos || to == std::string::npos || to < from)
      return "(" + top + " not found)";
    return text.substr(text.find('\n', from), to - text.find('\n', from));
  }

  // Compares the keys by enumeration, key information and export. The data buffer of 2048 leaves
  // room for the 1024 byte binary.
  void ExpectTheSame() {
    for (UINT32 i = 0;; i++) {
      ValueRead x = EnumValue(one, i, 64, 2048);
      ValueRead y = EnumValue(two, i, 64, 2048);
      SCOPED_TRACE("index " + std::to_string(i) + " " + x.name);
      EXPECT_EQ(x.status, y.status);
      if (x.status != 0 || y.status != 0)
        break;
      EXPECT_EQ(x.name, y.name);
      EXPECT_EQ(x.type, y.type);
      EXPECT_EQ(x.data, y.data);
      // Sets the query on one key against the enumeration of the other, which ties the two ways of
      // reading together.
      ValueRead q = ReadValue(one, x.name);
      EXPECT_EQ(q.type, y.type);
      EXPECT_EQ(q.data, y.data);
    }
    UINT32 counts[2] = {}, maxSizes[2] = {}, maxNames[2] = {};
    HANDLE keys[2] = {one, two};
    for (int k = 0; k < 2; k++)
      ASSERT_EQ(RegQueryInfoKeyA(keys[k], nullptr, nullptr, nullptr, &counts[k], &maxNames[k],
                                 &maxSizes[k], nullptr),
                0u);
    EXPECT_EQ(counts[0], counts[1]);
    EXPECT_EQ(maxNames[0], maxNames[1]);
    EXPECT_EQ(maxSizes[0], maxSizes[1]);
    std::string file = reg.path("export.xml");
    ASSERT_EQ(RegExportFromDb(&file[0]), 0u);
    const std::string text = reg.read("export.xml");
    EXPECT_EQ(Stored(text, "One", "Two"), Stored(text, "Two", "Zend"));
  }

  RegScratch reg;
  HANDLE one = nullptr;
  HANDLE two = nullptr;
};

// The steps build on each other: each starts from the form the previous one left, so their order
// matters. They change case, type and item count, and move values that lie behind others.
TEST_F(ResetValues, ShowTheSameAsValuesMadeAnew) {
  std::string kb(1024, '\0');
  for (size_t i = 0; i < kb.size(); i++)
    kb[i] = static_cast<char>(i * 13);
  struct Step {
    const char *name;
    UINT32 type;
    std::string data;
  };
  const Step steps[] = {
      // The imported forms are replaced; later sets find a set's form.
      {"c", 3, Multi({"p", "q", "r"})},
      {"c", 3, Multi({"s", "t", "u"})},
      {"C", 3, Multi({"one"})},
      {"c", 3, Multi({"two"})},
      {"b", 0, Bytes({0x01, 0x02})},
      {"B", 0, kb},
      {"b", 4, U64(0xFEDCBA9876543210ull)},
      {"b", 1, U32(0)},
      // An empty text leaves its element without a value; a text set on
      // such an element again.
      {"c", 2, std::string(1, '\0')},
      {"c", 2, std::string("now", 4)},
      {"e", 3, Multi({})},
      {"e", 3, Multi({"three", "four"})},
      {"E", 3, Multi({"five", "six"})},
      {"e", 3, Multi({})},
      {"a", 2, std::string("alpha2", 7)},
      {"A", 2, std::string("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC <&>", 14)},
      {"new", 1, U32(5)},
      {"NEW", 1, U32(6)},
      // Values behind others move in front of them, the subkeys too.
      {"b", 1, U32(9)},
      {"a", 0, Bytes({0xFF})},
      {"d", 2, std::string("x", 2)},
      {"d", 2, std::string("y", 2)},
      {"c", 4, U64(1)},
      {"NeW", 2, std::string(1, '\0')},
  };
  ExpectTheSame();
  for (const Step &step : steps) {
    SCOPED_TRACE(std::string(step.name) + " type " + std::to_string(step.type) + " of " +
                 std::to_string(step.data.size()) + " bytes");
    ASSERT_EQ(SetValue(one, step.name, step.type, step.data), 0u);
    const KSSTATUS deleted = RegDeleteValueA(two, step.name);
    // Not found is allowed because a step may bring in a name that the key does not have yet, as
    // the first "new" does.
    EXPECT_TRUE(deleted == 0 || deleted == kNotFound) << deleted;
    ASSERT_EQ(SetValue(two, step.name, step.type, step.data), 0u);
    EXPECT_EQ(ReadValue(one, step.name).data, step.data);
    EXPECT_EQ(EnumValue(one, 0, 64, kProbe).name, step.name);
    ExpectTheSame();
    // Failed checks inside ExpectTheSame end only that function. Stopping here keeps one fault
    // from repeating through all later steps, each of which depends on the state before it.
    if (HasFailure())
      break;
  }
  EXPECT_EQ(LastWriteTime(one), 0x77u);
}

// A set refused at its last value text, after the kval was moved, renamed,
// retyped and its other texts rewritten, leaves the key as it was: the
// abort brings back every one of those changes and the old lastwritetime.
TEST_F(ResetValues, ASetRefusedAtItsLastTextChangesNothing) {
  // The database keeps 16-bit characters: one above U+FFFF is refused.
  const std::string wide = "\xF0\x9F\x98\x80";
  SetEngineSeconds(0x100);
  // The three sets leave the order Top, Str, Multi ahead of the imported values. The refused names
  // therefore sit at index 1 and 2, where a move to index 0 that was not undone would show.
  ASSERT_EQ(SetValue(one, "Multi", 3, Multi({"a", "b"})), 0u);
  ASSERT_EQ(SetValue(one, "Str", 2, std::string("s", 2)), 0u);
  ASSERT_EQ(SetValue(one, "Top", 1, U32(1)), 0u);
  struct Refused {
    const char *name;
    UINT32 type;
    std::string data;
  };
  // The rows cover a renamed list with a good item before the refused one, a string turned into a
  // list, and a string refused within its own text.
  const Refused refused[] = {
      {"MULTI", 3, Multi({wide, "ok"})}, // its second element is written last
      {"STR", 3, Multi({wide})},
      {"str", 2, "x" + wide + std::string(1, '\0')},
  };
  // A later clock than the one of the accepted sets, so a write time that survives the refusal
  // shows as 0x200.
  SetEngineSeconds(0x200);
  const auto shown = [&] {
    std::vector<std::string> all;
    for (UINT32 i = 0;; i++) {
      ValueRead e = EnumValue(one, i, 64, 64);
      if (e.status != 0)
        break;
      all.push_back(e.name + " " + std::to_string(e.type) + " " + e.data);
    }
    return all;
  };
  const std::vector<std::string> before = shown();
  // Five imported values and the three set above.
  ASSERT_EQ(before.size(), 8u);
  ASSERT_EQ(before[2], std::string("Multi 3 ") + Multi({"a", "b"}));
  std::string file = reg.path("before.xml");
  ASSERT_EQ(RegExportFromDb(&file[0]), 0u);
  const std::string exported = reg.read("before.xml");
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(SetValue(one, r.name, r.type, r.data), kUnsuccessful);
    EXPECT_EQ(shown(), before);
    EXPECT_EQ(LastWriteTime(one), 0x100u);
    ASSERT_EQ(RegExportFromDb(&file[0]), 0u);
    EXPECT_EQ(reg.read("before.xml"), exported);
  }
}

// ---- a property test: random values round-trip through set and query,
// and through export and import ----

unsigned CasesParam() {
  const std::string prefix = "--regval-cases=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    // Base 0 lets the count be given in decimal or hex. Text that is no number gives 0, and the
    // test then runs without values.
    if (arg.compare(0, prefix.size(), prefix) == 0)
      return static_cast<unsigned>(strtoul(arg.c_str() + prefix.size(), nullptr, 0));
  }
  return 200;
}

// Random UTF-8 text of 1-3 byte characters, with the characters the
// registry file must carry: backslashes, edge blanks, CR, LF, TAB, markup.
std::string RandomText(std::mt19937 &rng, size_t maxChars) {
  static const char *const pieces[] = {"\\", " ", "\t",       "\r",           "\n", "<",
                                       ">",  "&", "'",        "\"",           "a",  "Z",
                                       "0",  "*", "\xC3\xA9", "\xE2\x82\xAC", "x y"};
  std::uniform_int_distribution<size_t> len(0, maxChars);
  std::uniform_int_distribution<size_t> pick(0, sizeof(pieces) / sizeof(pieces[0]) - 1);
  std::string s;
  // The count is drawn once, in the loop's first part. It counts pieces, so the text can have more
  // characters than maxChars, as "x y" alone has three.
  for (size_t n = len(rng); n > 0; n--)
    s += pieces[pick(rng)];
  return s;
}

struct RandomValue {
  std::string name;
  UINT32 type;
  std::string data;
};

// The same seed and count give the same list with the same standard library, so a failing value
// can be met again by running the test again.
std::vector<RandomValue> RandomValues(unsigned count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<RandomValue> out;
  for (unsigned i = 0; i < count; i++) {
    RandomValue v;
    // The index before the underscore keeps names distinct even when the random part is empty or
    // equal, so no set replaces an earlier value.
    v.name = "v" + std::to_string(i) + "_" + RandomText(rng, 4);
    v.type = i % 5;
    switch (v.type) {
    case 0: {
      // At least one byte, as a length of 0 is not a case this test tries.
      std::string b(std::uniform_int_distribution<size_t>(1, 64)(rng), '\0');
      for (char &c : b)
        c = static_cast<char>(rng());
      v.data = b;
      break;
    }
    case 1:
      v.data = U32(static_cast<uint32_t>(rng()));
      break;
    case 2:
      v.data = RandomText(rng, 12);
      v.data.push_back('\0');
      break;
    case 3: {
      std::vector<std::string> list;
      for (size_t n = std::uniform_int_distribution<size_t>(0, 4)(rng); n > 0; n--) {
        std::string s = RandomText(rng, 6);
        // An empty item would be a lone NUL, which is also what ends a list, so the rest would be
        // lost in reading. Such an item becomes "e".
        list.push_back(s.empty() ? "e" : s);
      }
      v.data = Multi(list);
      break;
    }
    default:
      // The cast comes before the shift, as a shift by 32 needs a type wider than 32 bits.
      v.data = U64((static_cast<uint64_t>(rng()) << 32) | rng());
    }
    out.push_back(v);
  }
  return out;
}

// Checks the values first in the running engine, then again in a database rebuilt from the export
// alone.
TEST_F(Values, RandomValuesRoundTripThroughSetAndThroughExportAndImport) {
  const std::vector<RandomValue> values = RandomValues(CasesParam(), 20261215);
  for (const RandomValue &v : values) {
    SCOPED_TRACE(v.name);
    ASSERT_EQ(SetValue(key, v.name, v.type, v.data), 0u);
    ValueRead r = ReadValue(key, v.name);
    EXPECT_EQ(r.type, v.type);
    EXPECT_EQ(r.data, v.data);
  }
  std::string file = reg.path("round.xml");
  ASSERT_EQ(RegExportFromDb(&file[0]), 0u);
  // The order matters: the engine stops before its files are removed, the old database goes
  // because an import is refused while one exists, and the start needs the imported database.
  RegUninitialize();
  reg.removeAllBut({"round.xml"});
  ASSERT_EQ(RegImportToDb(&file[0]), 0u);
  ASSERT_EQ(RegInitialize(), 0);
  HANDLE again = OpenKey(kKeyPath);
  for (const RandomValue &v : values) {
    SCOPED_TRACE(v.name);
    ValueRead r = ReadValue(again, v.name);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.type, v.type);
    EXPECT_EQ(r.data, v.data);
  }
}

} // namespace
