// Query text through the real query object: UTF-8 and UTF-16 texts over
// documents built through the DOM, refused and unfinished texts, the
// caller-function keyword, time limits, and texts nested as deep as outside
// text can make them, run on a small thread stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "ambrox/db/db.h"
#include "ambrox/query/xpath.h"
#include "query_support.h"
#include "xpath_support.h"

using namespace xpath_test;
using query_test::NodeRef;
using query_test::runQuery;

namespace {

// One database serves every test of the fixture: SetUpTestSuite builds and commits it once, and
// the tests then only read it. The expected counts below are tied to these four documents, so a
// changed or added document changes the numbers in the tables.
class XPathParseQuery : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_pDb = new def_test::DefDb;
    ASSERT_EQ(TK_OK, s_pDb->create());
    F_Db *pDb = s_pDb->db();
    ASSERT_EQ(TK_OK, defineNames(pDb));
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    // <a x="1"><b>é</b><c>€</c></a>, <a><b>zz</b></a>,
    // <b><a y="2"/></b>, <é>€</é>
    doc({E_A, {{A_X, "1"}}, {{E_B, {}, {}, "\xC3\xA9"}, {E_C, {}, {}, "\xE2\x82\xAC"}}, ""});
    doc({E_A, {}, {{E_B, {}, {}, "zz"}}, ""});
    doc({E_B, {}, {{E_A, {{A_Y, "2"}}, {}, ""}}, ""});
    doc({E_E, {}, {}, "\xE2\x82\xAC"});
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  }
  static void TearDownTestSuite() {
    delete s_pDb;
    s_pDb = nullptr;
  }

  // Aggregate form of an element, so that a whole document can be written as one nested
  // initializer list. Field order is what those lists rely on.
  struct El {
    TKUINT uiName;
    std::vector<std::pair<TKUINT, std::string>> attrs;
    std::vector<El> kids;
    std::string text; // a data child when not empty
  };
  // Builds the element and then its children depth first, holding the parent's node until the last
  // child is done. It returns void because gtest's ASSERT macros need that; a failed ASSERT leaves
  // only the current call.
  static void build(F_Db *pDb, IF_DOMNode *pParent, const El &el) {
    IF_DOMNode *pNode = nullptr;
    ASSERT_EQ(TK_OK, pParent->createChildElement(pDb, el.uiName, AMBX_LAST_CHILD, &pNode, nullptr));
    // The attribute is created first and its value is then set through the element by name number,
    // so the attribute's own node can be released at once.
    for (const auto &attr : el.attrs) {
      IF_DOMNode *pAttr = nullptr;
      ASSERT_EQ(TK_OK, pNode->createAttribute(pDb, attr.first, &pAttr));
      pAttr->Release();
      ASSERT_EQ(TK_OK, pNode->setAttributeValueUTF8(
                           pDb, attr.first, reinterpret_cast<const TKBYTE *>(attr.second.c_str()),
                           static_cast<TKUINT>(attr.second.size()), 0));
    }
    // Text goes in before the child elements, and both use AMBX_LAST_CHILD, so an element with
    // text and kids has its text first.
    if (!el.text.empty()) {
      IF_DOMNode *pData = nullptr;
      ASSERT_EQ(TK_OK, pNode->createNode(pDb, DATA_NODE, 0, AMBX_LAST_CHILD, &pData, nullptr));
      ASSERT_EQ(TK_OK, pData->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(el.text.c_str()),
                                      static_cast<TKUINT>(el.text.size()), true, 0));
      pData->Release();
    }
    for (const El &kid : el.kids) {
      build(pDb, pNode, kid);
    }
    pNode->Release();
  }
  static void doc(const El &root) {
    F_Db *pDb = s_pDb->db();
    IF_DOMNode *pDoc = nullptr;
    ASSERT_EQ(TK_OK, pDb->createDocument(AMBX_DATA_COLLECTION, &pDoc, nullptr));
    build(pDb, pDoc, root);
    pDoc->Release();
  }

  static F_Db *db() { return s_pDb->db(); }
  // The caller owns the returned query and must Release it. EXPECT is used since ASSERT cannot
  // stand in a function that returns a value.
  static IF_Query *newQuery() {
    IF_Query *pQuery = nullptr;
    EXPECT_EQ(TK_OK, F_UpperLayersQueryCreate(&pQuery));
    return pQuery;
  }
  // The nodes of the text (UTF-8 or UTF-16 form) or "!status".
  static std::string run(const std::string &text, bool bUTF16) {
    // The result is one comparable string: count, colon, then the node ids in the order delivered,
    // with "@" after an id that stands for an attribute. Two nodes 5 and 9 give "2: 5 9", no nodes
    // give "0: ", and a failure in setup or in the run gives "!" and the status in hex.
    IF_Query *pQuery = newQuery();
    const std::vector<TKUINT16> uz = toUTF16(text);
    RCODE rc = bUTF16 ? pQuery->setupQueryExpr(db(), uz.data())
                      : pQuery->setupQueryExpr(db(), text.c_str());
    std::vector<NodeRef> nodes;
    if (rc == TK_OK) {
      rc = runQuery(db(), pQuery, true, &nodes);
    }
    pQuery->Release();
    if (rc != TK_OK) {
      return "!" + hexStatus(rc);
    }
    std::string s;
    for (const NodeRef &r : nodes) {
      s += (s.empty() ? "" : " ") + std::to_string(r.ui64Id) + (r.uiAttr ? "@" : "");
    }
    return std::to_string(nodes.size()) + ": " + s;
  }
  static def_test::DefDb *s_pDb;
};
def_test::DefDb *XPathParseQuery::s_pDb = nullptr;

TEST_F(XPathParseQuery, UTF8AndUTF16GiveTheSameResults) {
  // The data holds three a elements, two as roots and one inside b, and a leading name finds all
  // three, with or without "//". "a[b != 'é']" gives 1 because only the second document has a b
  // with other text; the a without any b does not count. "a[!c]" gives 2, as only the first a has
  // a c.
  static const struct {
    const char *pszText;
    size_t uiCount; // nodes delivered
  } kRows[] = {
      {"a", 3},
      {"//a", 3},
      {"a[b = '\xC3\xA9']", 1},
      {"a[c = '\xE2\x82\xAC']", 1},
      {"a[b != '\xC3\xA9']", 1},
      {"\xC3\xA9", 1},
      {"\xC3\xA9[. = '\xE2\x82\xAC']", 1},
      {"//\xC3\xA9 = '\xE2\x82\xAC'", 1}, // a condition: documents
      {"a/@x", 1},
      {"a[@x = '1']/c", 1},
      {"b/a/@y", 1},
      {"a[!c]", 2},
      {"b/text()", 2},
      {"a/b | a", 0}, // refused
      {"zz", 0},      // refused
  };
  for (const auto &row : kRows) {
    const std::string utf8 = run(row.pszText, false);
    EXPECT_EQ(utf8, run(row.pszText, true)) << row.pszText;
    // A count of 0 marks a refused text, so a query that is accepted but finds nothing cannot be a
    // row here. The name zz is refused because defineNames does not define it.
    if (row.uiCount) {
      EXPECT_EQ(std::to_string(row.uiCount) + ":", utf8.substr(0, utf8.find(':') + 1))
          << row.pszText << " gave " << utf8;
    } else {
      EXPECT_EQ("!C045", utf8) << row.pszText;
    }
  }
  // A NUL ends a UTF-16 text.
  const TKUINT16 uzText[] = {'a', '/', 'b', 0, '|', 0};
  IF_Query *pQuery = newQuery();
  // The '|' after the NUL would make the text a refused one, so TK_OK shows that reading stopped
  // at the NUL.
  EXPECT_EQ(TK_OK, pQuery->setupQueryExpr(db(), uzText));
  pQuery->Release();
}

// "Missing" and negated comparisons on one path: a negated comparison also
// holds where the node is missing, so the two agree; a comparison that is
// not negated contradicts "missing" in either order.
TEST_F(XPathParseQuery, NegatedPredicatesOnOnePath) {
  // Of the three a elements one has x="1", one has y="2" and one has no attribute. So "!(@x)"
  // leaves two, and so does "!(@y = '2') and !(@y)", which drops just the a with y.
  static const struct {
    const char *pszText;
    const char *pszCount;
  } kRows[] = {
      {"a[!(@x or @x = '1')]", "2:"},
      {"a[!(@x) and !(@x = '1')]", "2:"},
      {"a[!(@x = '1') and !(@x)]", "2:"},
      {"a[!(@y = '2') and !(@y)]", "2:"},
      {"a[!(@y = '3') and !(@y = '2') and !(@y)]", "2:"},
      {"a[!(@x) and @x = '1']", "0:"},
      {"a[@x = '1' and !(@x)]", "0:"},
      {"a[!(@x = '2') and !(@x) and @x]", "0:"},
      {"a[!(@x) and !(@x)]", "2:"},
  };
  for (const auto &row : kRows) {
    const std::string got = run(row.pszText, false);
    // An error string has no colon: find gives npos, npos + 1 wraps to 0, and the empty prefix
    // matches no row. A refused text therefore fails here and is not taken for a count.
    EXPECT_EQ(row.pszCount, got.substr(0, got.find(':') + 1)) << row.pszText << " gave " << got;
  }
}

TEST_F(XPathParseQuery, RefusedAndUnfinishedTexts) {
  IF_DOMNode *pNode = nullptr;
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
  // A refused text fails in setup, and getFirst then repeats the same status. An unfinished text
  // passes setup and is reported by getFirst alone. The number in the third row has 20 digits and
  // exceeds the 64-bit maximum 18446744073709551615.
  static const struct {
    const char *pszText;
    RCODE rcSetup;
    RCODE rcFirst;
  } kRows[] = {
      {"a[b] | c", TK_ERR_SYNTAX, TK_ERR_SYNTAX},
      {"count(a)", TK_ERR_UNSUPPORTED, TK_ERR_UNSUPPORTED},
      {"a = 99999999999999999999", TK_ERR_NUM_OVERFLOW, TK_ERR_NUM_OVERFLOW},
      {"a[", TK_OK, DB_ERR_Q_INCOMPLETE_EXPR},
      {"(a", TK_OK, DB_ERR_Q_INCOMPLETE_EXPR},
      {"a and", TK_OK, DB_ERR_Q_INCOMPLETE_EXPR},
  };
  for (const auto &row : kRows) {
    IF_Query *pQuery = newQuery();
    EXPECT_EQ(row.rcSetup, pQuery->setupQueryExpr(db(), row.pszText)) << row.pszText;
    // static_cast makes no run-time check, so this relies on newQuery handing out an F_Query.
    F_Query *pFQuery = static_cast<F_Query *>(pQuery);
    // The query is tied to the database only when setup succeeded; after a refused text it must
    // hold none.
    EXPECT_EQ(row.rcSetup == TK_OK ? db()->m_pDatabase : nullptr, pFQuery->database())
        << row.pszText;
    EXPECT_EQ(row.rcFirst, pQuery->getFirst(db(), &pNode, 0)) << row.pszText;
    EXPECT_EQ(nullptr, pNode);
    pQuery->Release();
  }
  db()->transAbort();
}

TEST_F(XPathParseQuery, CallerFunctionAnswersTrue) {
  // Every a, whether or not it has a b.
  EXPECT_EQ(run("a", false), run("a[funcCB(b)]", false));
  EXPECT_EQ(run("a", false), run("a[funcCB(c)]", false));
  AMBROX_QueryValFunc *pFunc = f_new AMBROX_QueryValFunc;
  // The outputs start with values other than the expected ones, so the checks below prove that
  // getValue wrote them.
  QueryValueTypes eType = MISSING_VAL;
  bool bLast = false;
  AmbxBoolType eBool = FALSE_BOOL;
  TKBYTE ucBuf[16];
  F_DynaBuf buf(ucBuf, sizeof(ucBuf));
  // The buffer is filled beforehand so that a length of 0 afterwards shows that getValue emptied
  // it.
  ASSERT_EQ(TK_OK, buf.appendData("xy", 2));
  EXPECT_EQ(TK_OK, pFunc->getValue(nullptr, nullptr, GET_LAST_VAL, &eType, &bLast, &eBool, &buf));
  EXPECT_EQ(BOOL_VAL, eType);
  EXPECT_EQ(TRUE_BOOL, eBool);
  EXPECT_TRUE(bLast);
  EXPECT_EQ(0u, buf.getDataLength());
  // The function has a single value, already given as the last one, so a step forward ends in EOF
  // and a step back in BOF.
  EXPECT_EQ(TK_ERR_EOF,
            pFunc->getValue(nullptr, nullptr, GET_NEXT_VAL, &eType, &bLast, &eBool, nullptr));
  EXPECT_EQ(TK_ERR_BOF,
            pFunc->getValue(nullptr, nullptr, GET_PREV_VAL, &eType, &bLast, &eBool, nullptr));
  IF_QueryValFunc *pClone = nullptr;
  // The clone is the same object with one more reference, which is why the count is 2 and both
  // pointers are released.
  EXPECT_EQ(TK_OK, pFunc->cloneSelf(&pClone));
  EXPECT_EQ(pFunc, pClone);
  EXPECT_EQ(2, pFunc->getRefCount());
  pClone->Release();
  pFunc->Release();
}

// A status object that advances the test clock 2 ms per call.
class Clock : public IF_QueryStatus {
public:
  RCODE queryStatus(AMBX_OPT_INFO *) override {
    // The clock counts in microseconds, so 2000 is the 2 ms step.
    m_i64Now += 2000;
    f_timeSetNow(m_i64Now);
    return TK_OK;
  }
  RCODE newSource(AMBX_OPT_INFO *) override { return TK_OK; }
  RCODE resultSetStatus(TKUINT64, TKUINT64, bool) override { return TK_OK; }
  TKINT64 m_i64Now = 1700000000000000LL;
};

TEST_F(XPathParseQuery, TimeLimitStopsATextQuery) {
  IF_Query *pQuery = newQuery();
  // No node holds 'none', so the query cannot end early with a match and has to keep scanning
  // while the clock moves on.
  ASSERT_EQ(TK_OK, pQuery->setupQueryExpr(db(), "//*[. = 'none' or @x = 'none' or b = 'none']"));
  Clock *pClock = f_new Clock;
  pQuery->setQueryStatusObject(pClock);
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
  // The clock is pinned to the status object's start value, so elapsed time comes from queryStatus
  // calls and not from the speed of the machine.
  f_timeSetNow(pClock->m_i64Now);
  IF_DOMNode *pNode = nullptr;
  EXPECT_EQ(DB_ERR_TIMEOUT, pQuery->getFirst(db(), &pNode, 1));
  // The pinned time outlives this query unless cleared, and would reach the tests that follow.
  f_timeClearNow();
  // The same query can be run again after the timeout; this time it gets to the end and finds
  // nothing.
  EXPECT_EQ(TK_ERR_EOF, pQuery->getFirst(db(), &pNode, 0));
  db()->transAbort();
  pClock->Release();
  pQuery->Release();
}

// Runs fn on a thread with a 256 KiB stack.
void onSmallStack(const std::function<void()> &fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // The thread gets its own heap copy of the function and deletes it after the call.
  auto pFn = new std::function<void()>(fn);
  ASSERT_EQ(0, pthread_create(
                   &thread, &attr,
                   [](void *pv) -> void * {
                     auto *p = static_cast<std::function<void()> *>(pv);
                     (*p)();
                     delete p;
                     return nullptr;
                   },
                   pFn));
  // Waiting here lets callers capture locals by reference and read the results once this returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST_F(XPathParseQuery, DeepTextsNeverCrash) {
  // A text is open repeated N times, middle once, close N times: two nested predicates give
  // "a[a[a]]". The row with ors spends two levels on each repetition, the predicate and the or,
  // hence half the bound.
  struct Row {
    const char *pszWhat;
    std::string open;
    std::string middle;
    std::string close;
    TKUINT uiMostOk; // repetitions the nesting bound lets through
  } const kRows[] = {
      {"nested predicates", "a[", "a", "]", XPATH_MAX_DEPTH},
      {"negations", "!", "a", "", XPATH_MAX_DEPTH},
      {"and chain", "a and ", "a", "", XPATH_MAX_DEPTH},
      {"parentheses", "(", "a", ")", XPATH_MAX_DEPTH},
      {"predicates of ors", "a[b or ", "a", "]", XPATH_MAX_DEPTH / 2},
  };
  for (const Row &row : kRows) {
    // As deep as the bound lets a text be, and far deeper.
    for (TKUINT uiN : {row.uiMostOk, static_cast<TKUINT>(100000)}) {
      std::string text;
      text.reserve((row.open.size() + row.close.size()) * uiN + 1);
      for (TKUINT i = 0; i < uiN; i++) {
        text += row.open;
      }
      text += row.middle;
      for (TKUINT i = 0; i < uiN; i++) {
        text += row.close;
      }
      RCODE rcSetup = TK_OK;
      RCODE rcFirst = TK_OK;
      // Setup, the run and the release all happen on the small stack, so recursion in any of them
      // over the nested expression is covered.
      onSmallStack([&] {
        IF_Query *pQuery = newQuery();
        rcSetup = pQuery->setupQueryExpr(db(), text.c_str());
        if (db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) == TK_OK) {
          IF_DOMNode *pNode = nullptr;
          rcFirst = pQuery->getFirst(db(), &pNode, 0);
          if (pNode) {
            pNode->Release();
          }
          db()->transAbort();
        }
        pQuery->Release();
      });
      // 100000 must stay above XPATH_MAX_DEPTH, or the refusal would no longer be tested.
      if (uiN > row.uiMostOk) {
        EXPECT_EQ(TK_ERR_SYNTAX, rcSetup) << row.pszWhat << " x" << uiN;
        EXPECT_EQ(TK_ERR_SYNTAX, rcFirst) << row.pszWhat << " x" << uiN;
      } else {
        EXPECT_EQ(TK_OK, rcSetup) << row.pszWhat << " x" << uiN;
        // Within the bound only the absence of an error matters; whether a node is found depends
        // on the row's expression.
        EXPECT_TRUE(rcFirst == TK_OK || rcFirst == TK_ERR_EOF)
            << row.pszWhat << " x" << uiN << ": " << hexStatus(rcFirst);
      }
    }
  }
}

} // namespace
