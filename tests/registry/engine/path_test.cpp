// Key paths and the key query, with a query object that records its calls.
#include "engine.h"
#include "registry_db_fixture.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

using namespace regengine;

namespace {

// Tests splitting key paths, building a key query from the parts, and turning binary data, type
// words and numbers into text and back. A path goes through ComponentisePath into a StringList,
// and from there through SetupKeyQuery or SetupKeyQueryLimited into a RecordingQuery, whose calls
// are compared as text, so no database is opened. The list's strings must be given back with
// FreeStringListComponents once the last query is built. The fixture sets the definition numbers
// that the builder puts into its steps and captures the lines it logs on failure.
class Path : public ::testing::Test {
protected:
  void SetUp() override {
    // These two are set by hand because no database supplies them here. They differ, so a step
    // that used the wrong one would show up in the recorded text.
    uiKeyElementDef = 301;
    uiNameAttrDef = 401;
    regtest::StartLineCapture();
    regtest::ClearCapturedLines();
  }
};

std::vector<std::string> Components(const char *pszPath) {
  StringList list;
  ComponentisePath(pszPath, list);
  // Makes copies that own their characters, since the list's strings are freed on the next line.
  // Freeing must also empty the list, so that no stale pointer stays in it.
  std::vector<std::string> out(list.begin(), list.end());
  FreeStringListComponents(list);
  EXPECT_TRUE(list.empty());
  return out;
}

TEST_F(Path, ComponentisePathSplitsAtBackslashesAndDropsEmptyComponents) {
  struct Case {
    const char *pszPath;
    std::vector<std::string> expected;
  };
  // Only backslashes split: blanks, dots, stars and UTF-8 bytes stay as they are. In the last row
  // the literal is broken before "e" because the compiler would otherwise read it as one more hex
  // digit of \x9f.
  const Case cases[] = {
      {"", {}},
      {"\\", {}},
      {"\\\\\\", {}},
      {"Software", {"Software"}},
      {"Software\\Tolvar", {"Software", "Tolvar"}},
      {"\\Software\\\\Tolvar\\", {"Software", "Tolvar"}},
      {"\\\\a\\\\\\b\\\\", {"a", "b"}},
      {".\\..\\x", {".", "..", "x"}},
      {" lead\\trail \\ both ", {" lead", "trail ", " both "}},
      {"Foo*\\it's]", {"Foo*", "it's]"}},
      {"Gr\xc3\xb6\xc3\x9f"
       "e",
       {"Gr\xc3\xb6\xc3\x9f"
        "e"}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.expected, Components(c.pszPath)) << "path \"" << c.pszPath << "\"";
  }
}

// A root's name and a sub-path can be put into one list by two calls. The first adds one
// component, the second skips its leading backslash and adds two, so "b" ends at index 2. One free
// at the end covers the strings of both calls.
TEST_F(Path, ComponentisePathAppendsToWhatTheListHolds) {
  StringList list;
  ComponentisePath("HKEY_LOCAL_MACHINE", list);
  ComponentisePath("\\a\\b", list);
  ASSERT_EQ(3u, list.size());
  EXPECT_STREQ("HKEY_LOCAL_MACHINE", list[0]);
  EXPECT_STREQ("b", list[2]);
  FreeStringListComponents(list);
}

// A query that records each building call as text and can fail the Nth.
class RecordingQuery : public IF_Query {
public:
  std::vector<std::string> calls;
  size_t failAt = 0; // 1-based; 0 never
  // This is what the failing call returns; the expected log lines show it as 0xc037.
  RCODE failWith = TK_ERR_MEM;

  // The tests keep the object on the stack, so the counts are constants and Release deletes
  // nothing.
  TKINT AddRef() override { return 1; }
  TKINT Release() override { return 1; }
  TKINT getRefCount() override { return 1; }

  RCODE addXPathComponent(eXPathAxisTypes eAxis, eDomNodeType eType, TKUINT uiDictNum,
                          IF_QueryNodeSource *pSource) override {
    // A node source would add a word to the text and so break the comparison; the builder is
    // expected to pass none.
    return record("step axis=" + std::to_string(eAxis) + " type=" + std::to_string(eType) +
                  " name=" + std::to_string(uiDictNum) + (pSource ? " source" : ""));
  }
  RCODE addOperator(eQueryOperators eOp, TKUINT uiRules, IF_OperandComparer *pCmp) override {
    return record("op " + std::to_string(eOp) + " rules=" + std::to_string(uiRules) +
                  (pCmp ? " comparer" : ""));
  }
  RCODE addUTF8Value(const char *pszVal, TKUINT uiLen) override {
    // Reads the value up to its NUL and only notes the length, because the builder is expected to
    // pass 0 for it.
    return record("value '" + std::string(pszVal) + "' len=" + std::to_string(uiLen));
  }

  // Building a key query takes only the three calls above. Each override from here on fails the
  // test if it is reached.
  RCODE setLanguage(TKUINT) override { return unexpected(); }
  RCODE setCollection(TKUINT) override { return unexpected(); }
  RCODE setupQueryExpr(IF_Db *, const TKUINT16 *) override { return unexpected(); }
  RCODE setupQueryExpr(IF_Db *, const char *) override { return unexpected(); }
  RCODE copyCriteria(IF_Query *) override { return unexpected(); }
  RCODE addUnicodeValue(const TKUINT16 *) override { return unexpected(); }
  RCODE addBinaryValue(const void *, TKUINT) override { return unexpected(); }
  RCODE addUINTValue(TKUINT) override { return unexpected(); }
  RCODE addINTValue(TKINT) override { return unexpected(); }
  RCODE addUINT64Value(TKUINT64) override { return unexpected(); }
  RCODE addINT64Value(TKINT64) override { return unexpected(); }
  RCODE addBoolean(bool, bool) override { return unexpected(); }
  RCODE addFunction(eQueryFunctions) override { return unexpected(); }
  RCODE addFunction(IF_QueryValFunc *, bool) override { return unexpected(); }
  RCODE getFirst(IF_Db *, IF_DOMNode **, TKUINT) override { return unexpected(); }
  RCODE getLast(IF_Db *, IF_DOMNode **, TKUINT) override { return unexpected(); }
  RCODE getNext(IF_Db *, IF_DOMNode **, TKUINT, TKUINT, TKUINT *) override { return unexpected(); }
  RCODE getPrev(IF_Db *, IF_DOMNode **, TKUINT, TKUINT, TKUINT *) override { return unexpected(); }
  RCODE getCurrent(IF_Db *, IF_DOMNode **) override { return unexpected(); }
  void resetQuery() override { unexpected(); }
  RCODE getStatsAndOptInfo(TKUINT *, AMBX_OPT_INFO **) override { return unexpected(); }
  void freeStatsAndOptInfo(AMBX_OPT_INFO **) override { unexpected(); }
  void setDupHandling(bool) override { unexpected(); }
  RCODE setIndex(TKUINT) override { return unexpected(); }
  RCODE getIndex(IF_Db *, TKUINT *, bool *) override { return unexpected(); }
  RCODE addSortKey(void *, bool, bool, TKUINT, TKUINT, TKUINT, TKUINT, bool, bool,
                   void **) override {
    return unexpected();
  }
  RCODE enablePositioning() override { return unexpected(); }
  RCODE positionTo(IF_Db *, IF_DOMNode **, TKUINT, TKUINT) override { return unexpected(); }
  RCODE positionTo(IF_Db *, IF_DOMNode **, TKUINT, IF_DataVector *, TKUINT) override {
    return unexpected();
  }
  RCODE getPosition(IF_Db *, TKUINT *) override { return unexpected(); }
  RCODE buildResultSet(IF_Db *, TKUINT) override { return unexpected(); }
  void stopBuildingResultSet() override { unexpected(); }
  RCODE getCounts(IF_Db *, TKUINT, bool, TKUINT *, TKUINT *, TKUINT *, bool *) override {
    return unexpected();
  }
  void enableResultSetEncryption() override { unexpected(); }
  void setQueryStatusObject(IF_QueryStatus *) override { unexpected(); }
  void setQueryValidatorObject(IF_QueryValidator *) override { unexpected(); }

private:
  RCODE record(std::string text) {
    // The call is stored before its result is chosen, so a failing call is in the list too: with
    // failAt 5 the fifth text goes in, the size is 5 and failWith is returned. The size is at
    // least 1 by then, which is why 0 never matches.
    calls.push_back(std::move(text));
    return calls.size() == failAt ? failWith : TK_OK;
  }
  RCODE unexpected() {
    // ADD_FAILURE marks the test as failed but lets it run on, so the error code is what tells the
    // builder to stop. The void overrides drop that code.
    ADD_FAILURE() << "the key query builder made a call it should not make";
    return TK_ERR_UNSUPPORTED;
  }
};

// The six calls of one component.
std::vector<std::string> StepsOf(int axis, const std::string &value) {
  // Only the axis and the value differ between components. The definition numbers are read at the
  // time of the call, so SetUp must have run first.
  return {"step axis=" + std::to_string(axis) + " type=2 name=" + std::to_string(uiKeyElementDef),
          "op 23 rules=0",
          "step axis=9 type=8 name=" + std::to_string(uiNameAttrDef),
          "op 4 rules=1",
          "value '" + value + "' len=0",
          "op 24 rules=0"};
}

TEST_F(Path, SixCallsPerComponentRootAxisFirstAndStarsEscaped) {
  StringList path;
  // Four components make 4 x 6 = 24 calls. Stars get a backslash before them, so a*b* is sent as
  // a\*b\*, while the quote and bracket of it's] pass unchanged.
  ComponentisePath("HKEY_LOCAL_MACHINE\\Foo*\\a*b*\\it's]", path);
  RecordingQuery query;
  SetupKeyQuery(path, &query);
  std::vector<std::string> expected;
  for (const auto &part : {StepsOf(ROOT_AXIS, "HKEY_LOCAL_MACHINE"), StepsOf(CHILD_AXIS, "Foo\\*"),
                           StepsOf(CHILD_AXIS, "a\\*b\\*"), StepsOf(CHILD_AXIS, "it's]")}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(expected, query.calls);

  RecordingQuery limited;
  SetupKeyQueryLimited(path, 2, &limited);
  // A limit of 2 stops after HKEY_LOCAL_MACHINE and Foo*, which is 2 x 6 = 12 calls, the front
  // part of the full sequence.
  expected.resize(12);
  EXPECT_EQ(expected, limited.calls);
  FreeStringListComponents(path);
}

TEST_F(Path, BuilderFailureLogsItsTextAndThrows) {
  struct Case {
    size_t failAt;
    bool bLimited;
    const char *pszLine;
  };
  // The count runs on across components: 11 = 6 + 5 is the value call of Classes, and 12 is its
  // closing operator. Each line must name the function that was called, also for the limited form.
  const Case cases[] = {
      {1, false, "CVRegEng -SetupKeyQuery- addXPathComponent error, rc = 0xc037\n"},
      {2, false, "CVRegEng -SetupKeyQuery- addOperator error, rc = 0xc037\n"},
      {3, false, "CVRegEng -SetupKeyQuery- addXPathComponent error, rc = 0xc037\n"},
      {4, false, "CVRegEng -SetupKeyQuery- addOperator error, rc = 0xc037\n"},
      {11, false, "CVRegEng -SetupKeyQuery- addUTF8Value error, rc = 0xc037\n"},
      {12, false, "CVRegEng -SetupKeyQuery- addOperator error, rc = 0xc037\n"},
      {5, true, "CVRegEng -SetupKeyQueryLimited- addUTF8Value error, rc = 0xc037\n"},
  };
  StringList path;
  ComponentisePath("HKEY_CLASSES_ROOT\\Classes", path);
  for (const Case &c : cases) {
    regtest::ClearCapturedLines();
    RecordingQuery query;
    query.failAt = c.failAt;
    // The builder reports failure by throwing, not by a return value. The same path serves all
    // rows, so the builder must leave the list intact when it throws; the caller frees it.
    EXPECT_THROW(c.bLimited ? SetupKeyQueryLimited(path, 2, &query) : SetupKeyQuery(path, &query),
                 std::bad_alloc)
        << c.failAt;
    EXPECT_EQ(c.failAt, query.calls.size()) << "building goes on after a failure";
    EXPECT_EQ(std::vector<std::string>{c.pszLine}, regtest::CapturedLines());
  }
  FreeStringListComponents(path);
}

TEST_F(Path, TextFormsOfBinaryAndTypeWords) {
  const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x7c};
  // Four bytes need eight digits and a NUL, so nine is the smallest buffer that fits.
  char text[9];
  ASSERT_TRUE(BinaryToStr(text, sizeof(text), bytes, 4));
  EXPECT_STREQ("0aff007c", text);
  EXPECT_FALSE(BinaryToStr(text, 8, bytes, 4)) << "no room for the NUL";

  struct Case {
    const char *pszText;
    UINT32 count;
    std::vector<unsigned char> expected;
  };
  // The count limits the bytes written, not the characters read: "0aff" with 1 gives only 0x0A.
  // Reading ends at the first pair that is cut short or holds a character that is no hex digit, so
  // "0af" and "0ag1" both keep just their first byte.
  const Case cases[] = {
      {"0aff", 2, {0x0A, 0xFF}},
      {"0AFF", 2, {0x0A, 0xFF}},
      {"0aff", 1, {0x0A}},
      {"0af", 2, {0x0A}},
      {"", 3, {}},
      {"0ag1", 2, {0x0A}},
      {"zz", 1, {}},
      {"0a f", 2, {0x0A}},
      {"AbCd", 4, {0xAB, 0xCD}},
  };
  for (const Case &c : cases) {
    unsigned char out[8] = {};
    // The return value is the number of bytes written, and only those are compared. The buffer has
    // room for more than the largest count above, 4.
    UINT32 n = StrToBinary(out, c.pszText, c.count);
    EXPECT_EQ(c.expected, std::vector<unsigned char>(out, out + n)) << c.pszText;
  }

  for (UINT32 type = 0; type <= 4; type++) {
    // Starts at a number outside the range tested, so a call that left it unset could not pass.
    UINT32 back = 99;
    ASSERT_NE(nullptr, TypeWordOf(type));
    EXPECT_TRUE(TypeOfWord(TypeWordOf(type), &back));
    EXPECT_EQ(type, back);
  }
  UINT32 ignored;
  EXPECT_FALSE(TypeOfWord("String", &ignored));
  EXPECT_FALSE(TypeOfWord("", &ignored));
  // Types 0 to 4 have a word; for 5 the result is null, which a caller must check before using it
  // as text.
  EXPECT_EQ(nullptr, TypeWordOf(5));

  // Holds the longest text exactly: "0x", 16 digits and a NUL make 19. Zero is written without the
  // prefix.
  char number[19];
  Uint32ToText(0, number);
  EXPECT_STREQ("0", number);
  Uint32ToText(0xffffffffu, number);
  EXPECT_STREQ("0xffffffff", number);
  Uint64ToText(0xffffffffffffffffull, number);
  EXPECT_STREQ("0xffffffffffffffff", number);
  // The prefix picks the base: "010" is octal 8, "0x10" is 16 and "10" is decimal, so a stray
  // leading zero changes the value.
  EXPECT_EQ(8u, TextToUint32("010"));
  EXPECT_EQ(16u, TextToUint32("0x10"));
  EXPECT_EQ(10u, TextToUint64("10"));
  char lwt[kLastWriteTimeBufSize];
  LastWriteTimeText(0x5f5e100, lwt);
  // The digits are not padded to full width.
  EXPECT_STREQ("0x5f5e100", lwt);
}

} // namespace
