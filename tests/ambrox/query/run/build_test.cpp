// Query building: item sequences and the trees they give, the refusals with
// their sticky status, and the settings.
#include <gtest/gtest.h>

#include "query_support.h"

using namespace query_test;

namespace {

// Kept as a number, so it needs a cast where a step takes an eDomNodeType; trees print it as
// 65535.
constexpr TKUINT ANY = AMBX_ANY_NODE_TYPE;

// A query made directly (building needs no database).
struct QueryHolder {
  // The creation reference is given back by the destructor, so an ASSERT that leaves a test early
  // still releases the query.
  F_Query *p = f_new F_Query;
  ~QueryHolder() { p->Release(); }
};

// Trees print this step as axis, node type and name: e(2) gives 1:2:2.
Item e(TKUINT uiName) {
  return step(CHILD_AXIS, ELEMENT_NODE, uiName);
}
// Printed with the attribute axis and type: at(20) gives 9:8:20.
Item at(TKUINT uiName) {
  return step(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, uiName);
}

// One item sequence and the tree expected from it, in prefix form. A step's predicate stands in
// braces and its position in square brackets; a number after a slash, as in EQ/1, is the
// operator's compare flags, and an asterisk after the closing quote marks a text with wildcards.
struct ShapeCase {
  const char *pszName;
  std::vector<Item> items;
  const char *pszTree;
};

// Grouping is checked through the printed tree, not by evaluating it: 5 - 3 - 1 must nest as (5 -
// 3) - 1, which is 1, and not as 5 - (3 - 1), which is 3. Constant positions are folded while
// building, so [2 + 3] prints as [5], but a position that reads an attribute stays an expression.
TEST(QueryBuild, Shapes) {
  const ShapeCase cases[] = {
      {"and of two comparisons",
       {e(1), op(AMBX_EQ_OP), num(1), op(AMBX_AND_OP), e(2), op(AMBX_EQ_OP), num(2)},
       "(AND (EQ (path 1:2:1) 1) (EQ (path 1:2:2) 2))"},
      {"equal precedence groups left",
       {num(5), op(AMBX_MINUS_OP), num(3), op(AMBX_MINUS_OP), num(1)},
       "(MINUS (MINUS 5 3) 1)"},
      {"parentheses keep their level",
       {num(2), op(AMBX_MULT_OP), op(AMBX_LPAREN_OP), num(3), op(AMBX_PLUS_OP), num(4),
        op(AMBX_RPAREN_OP)},
       "(MULT 2 (PLUS 3 4))"},
      {"and binds tighter than or",
       {e(1), op(AMBX_OR_OP), e(2), op(AMBX_AND_OP), e(3)},
       "(OR (path 1:2:1) (AND (path 1:2:2) (path 1:2:3)))"},
      {"parenthesised or under and",
       {op(AMBX_LPAREN_OP), e(1), op(AMBX_OR_OP), e(2), op(AMBX_RPAREN_OP), op(AMBX_AND_OP), e(3)},
       "(AND (OR (path 1:2:1) (path 1:2:2)) (path 1:2:3))"},
      {"multiplication before addition",
       {num(1), op(AMBX_PLUS_OP), num(2), op(AMBX_MULT_OP), num(3)},
       "(PLUS 1 (MULT 2 3))"},
      {"not not nests", {op(AMBX_NOT_OP), op(AMBX_NOT_OP), e(1)}, "(NOT (NOT (path 1:2:1)))"},
      {"not after and",
       {e(1), op(AMBX_AND_OP), op(AMBX_NOT_OP), e(2)},
       "(AND (path 1:2:1) (NOT (path 1:2:2)))"},
      {"negation in arithmetic",
       {num(4), op(AMBX_MULT_OP), op(AMBX_NEG_OP), num(2)},
       "(MULT 4 (NEG 2))"},
      {"the registry's two-component lookup",
       {e(10), op(AMBX_LBRACKET_OP), at(20), op(AMBX_EQ_OP, COMPARE_CASE_INSENSITIVE),
        text("HKEY_LOCAL_MACHINE"), op(AMBX_RBRACKET_OP), e(10), op(AMBX_LBRACKET_OP), at(20),
        op(AMBX_EQ_OP, COMPARE_CASE_INSENSITIVE), text("Foo"), op(AMBX_RBRACKET_OP)},
       "(path 1:2:10{(EQ/1 (path 9:8:20) 'HKEY_LOCAL_MACHINE')} 1:2:10{(EQ/1 (path 9:8:20) "
       "'Foo')})"},
      {"a position", {e(1), op(AMBX_LBRACKET_OP), num(3), op(AMBX_RBRACKET_OP)}, "(path 1:2:1[3])"},
      {"a folded position",
       {e(1), op(AMBX_LBRACKET_OP), num(2), op(AMBX_PLUS_OP), num(3), op(AMBX_RBRACKET_OP)},
       "(path 1:2:1[5])"},
      {"a positional expression",
       {e(1), op(AMBX_LBRACKET_OP), at(100), op(AMBX_PLUS_OP), num(1), op(AMBX_RBRACKET_OP)},
       "(path 1:2:1[(PLUS (path 9:8:100) 1)])"},
      {"two brackets are anded",
       {e(1), op(AMBX_LBRACKET_OP), at(1), op(AMBX_EQ_OP), num(1), op(AMBX_RBRACKET_OP),
        op(AMBX_LBRACKET_OP), at(2), op(AMBX_EQ_OP), num(2), op(AMBX_RBRACKET_OP)},
       "(path 1:2:1{(AND (EQ (path 9:8:1) 1) (EQ (path 9:8:2) 2))})"},
      {"empty brackets change nothing",
       {e(1), op(AMBX_LBRACKET_OP), op(AMBX_RBRACKET_OP), step(CHILD_AXIS, ELEMENT_NODE, 2)},
       "(path 1:2:1 1:2:2)"},
      {"escaped asterisk is no wildcard and keeps its backslash",
       {e(1), op(AMBX_EQ_OP), text("a\\*b")},
       "(EQ (path 1:2:1) 'a\\*b')"},
      {"an unescaped asterisk is a wildcard",
       {e(1), op(AMBX_EQ_OP), text("a*b\\*")},
       "(EQ (path 1:2:1) 'a*b\\*'*)"},
      {"a value before the path", {num(3), op(AMBX_LT_OP), e(1)}, "(LT 3 (path 1:2:1))"},
      {"steps of any type",
       {step(DESCENDANT_AXIS, static_cast<eDomNodeType>(ANY), 0)},
       "(path 4:65535:0)"},
  };
  for (const ShapeCase &c : cases) {
    // A fresh query for each case, because items add to whatever the query already holds.
    QueryHolder q;
    ASSERT_EQ(TK_OK, feed(q.p, c.items)) << c.pszName;
    // The tree is read straight after the last item; no closing call is needed for a complete
    // expression.
    EXPECT_EQ(c.pszTree, sexpr(q.p->topExpr())) << c.pszName;
  }
}

TEST(QueryBuild, TextValues) {
  struct Case {
    const char *pszText;
    // 0 takes the text up to its terminator; otherwise it limits the bytes read, so 3 of abcdef
    // stores abc. A zero byte inside the limit still ends the text: ab, zero, cd with length 5
    // keeps only ab.
    TKUINT uiLen;
    // Counts the terminating zero, so abc gives 4, yet an empty text gives 0 and not 1.
    // Backslashes are kept and counted: an a, a backslash and an asterisk give 3 + 1 = 4.
    TKUINT uiDataLen;
    bool bWild;
  } cases[] = {
      {"abc", 0, 4, false}, {"", 0, 0, false},    {"abcdef", 3, 4, false}, {"a\\*", 0, 4, false},
      {"*", 0, 2, true},    {"x\\", 0, 3, false}, {"ab\0cd", 5, 3, false},
  };
  for (const Case &c : cases) {
    QueryHolder q;
    ASSERT_EQ(TK_OK, q.p->addUTF8Value(c.pszText, c.uiLen)) << c.pszText;
    const QueryNode *pNode = q.p->topExpr();
    ASSERT_EQ(FQ_VALUE, pNode->eNodeType);
    EXPECT_EQ(UTF8_VAL, pNode->currVal.eValType) << c.pszText;
    EXPECT_EQ(c.uiDataLen, pNode->currVal.uiDataLen) << c.pszText;
    // Only the wildcard bit is compared, so other flags on the value do not matter here.
    EXPECT_EQ(c.bWild, (pNode->currVal.uiFlags & VAL_HAS_WILDCARDS) != 0) << c.pszText;
  }
  // UTF-16 text takes the same road.
  QueryHolder q;
  const TKUINT16 uzText[] = {'k', 0xE9, '*', 0};
  ASSERT_EQ(TK_OK, q.p->addUnicodeValue(uzText));
  // The length is that of the UTF-8 form: k takes 1 byte, U+00E9 takes 2, the asterisk 1 and the
  // terminator 1, together 5.
  EXPECT_EQ(5u, q.p->topExpr()->currVal.uiDataLen);
  EXPECT_TRUE(q.p->topExpr()->currVal.uiFlags & VAL_HAS_WILDCARDS);
  // Bad UTF-8 is refused.
  QueryHolder bad;
  // 0xC3 opens a two-byte sequence, and the text ends before the second byte.
  EXPECT_EQ(TK_ERR_BAD_UTF8, bad.p->addUTF8Value("\xC3", 0));
}

struct RefusalCase {
  const char *pszName;
  std::vector<Item> items;
  RCODE rc;
};

TEST(QueryBuild, RefusalsAreSticky) {
  // The order of the checks is fixed here too. Operator code 30 is a bad operator after an
  // operand, but at the start the missing operand is reported first. Likewise a closing
  // parenthesis is unmatched after a value and unexpected where an operand is due.
  const RefusalCase cases[] = {
      {"two values", {num(1), num(2)}, DB_ERR_Q_UNEXPECTED_VALUE},
      {"rparen without lparen", {num(1), op(AMBX_RPAREN_OP)}, DB_ERR_Q_UNMATCHED_RPAREN},
      {"rparen before an operand", {op(AMBX_RPAREN_OP)}, DB_ERR_Q_UNEXPECTED_RPAREN},
      {"lparen after an operand", {num(1), op(AMBX_LPAREN_OP)}, DB_ERR_Q_UNEXPECTED_LPAREN},
      {"binary operator first", {op(AMBX_AND_OP)}, DB_ERR_Q_EXPECTING_OPERAND},
      {"not after an operand", {e(1), op(AMBX_NOT_OP)}, DB_ERR_Q_UNEXPECTED_FUNCTION},
      {"comma", {num(1), op(AMBX_COMMA_OP)}, DB_ERR_Q_UNEXPECTED_COMMA},
      {"operator code 30 after an operand",
       {num(1), op(static_cast<eQueryOperators>(30))},
       DB_ERR_Q_BAD_OPERATOR},
      {"operator code 30 first",
       {op(static_cast<eQueryOperators>(30))},
       DB_ERR_Q_EXPECTING_OPERAND},
      {"step after a value", {num(1), e(1)}, DB_ERR_Q_UNEXPECTED_XPATH},
      {"bracket after a value", {num(1), op(AMBX_LBRACKET_OP)}, DB_ERR_Q_UNEXPECTED_LBRACKET},
      {"bracket first", {op(AMBX_LBRACKET_OP)}, DB_ERR_Q_UNEXPECTED_LBRACKET},
      {"closing bracket outside a predicate",
       {e(1), op(AMBX_RBRACKET_OP)},
       DB_ERR_Q_UNEXPECTED_RBRACKET},
      {"closing bracket after an operator",
       {e(1), op(AMBX_LBRACKET_OP), at(1), op(AMBX_EQ_OP), op(AMBX_RBRACKET_OP)},
       DB_ERR_Q_UNEXPECTED_RBRACKET},
      {"closing bracket inside parentheses",
       {e(1), op(AMBX_LBRACKET_OP), op(AMBX_LPAREN_OP), at(1), op(AMBX_RBRACKET_OP)},
       DB_ERR_Q_UNEXPECTED_RBRACKET},
      {"position 0",
       {e(1), op(AMBX_LBRACKET_OP), num(0), op(AMBX_RBRACKET_OP)},
       DB_ERR_Q_BAD_POSITION},
      {"position -1",
       {e(1), op(AMBX_LBRACKET_OP), sint(-1), op(AMBX_RBRACKET_OP)},
       DB_ERR_Q_BAD_POSITION},
      {"text position",
       {e(1), op(AMBX_LBRACKET_OP), text("x"), op(AMBX_RBRACKET_OP)},
       DB_ERR_Q_BAD_POSITION},
      {"bracket after a position",
       {e(1), op(AMBX_LBRACKET_OP), num(2), op(AMBX_RBRACKET_OP), op(AMBX_LBRACKET_OP)},
       DB_ERR_Q_PREDICATE_TWICE},
      {"meta kind 9", {step(META_AXIS, ELEMENT_NODE, 9)}, DB_ERR_Q_BAD_META_TYPE},
      {"meta kind 0", {step(META_AXIS, ELEMENT_NODE, 0)}, DB_ERR_Q_BAD_META_TYPE},
      {"conflicting compare rules",
       {e(1), op(AMBX_EQ_OP, 0x04 | 0x40)},
       DB_ERR_Q_BAD_COMPARE_FLAGS},
      {"comparison under a comparison",
       {e(1), op(AMBX_LBRACKET_OP), at(1), op(AMBX_EQ_OP), num(1), op(AMBX_EQ_OP), num(2),
        op(AMBX_RBRACKET_OP)},
       DB_ERR_Q_BAD_PREDICATE},
      {"logic under arithmetic",
       {e(1), op(AMBX_LBRACKET_OP), at(1), op(AMBX_PLUS_OP), op(AMBX_LPAREN_OP), at(2),
        op(AMBX_AND_OP), at(3), op(AMBX_RPAREN_OP), op(AMBX_RBRACKET_OP)},
       DB_ERR_Q_BAD_PREDICATE},
      {"text under a logical operator",
       {e(1), op(AMBX_LBRACKET_OP), at(1), op(AMBX_AND_OP), text("x"), op(AMBX_RBRACKET_OP)},
       DB_ERR_Q_BAD_PREDICATE},
      {"meta step compared with text",
       {e(1), op(AMBX_LBRACKET_OP), step(META_AXIS, ELEMENT_NODE, 1), op(AMBX_EQ_OP), text("x"),
        op(AMBX_RBRACKET_OP)},
       DB_ERR_Q_NOT_NODE_ID},
  };
  for (const RefusalCase &c : cases) {
    QueryHolder q;
    // EXPECT rather than ASSERT, so one wrong status does not hide the cases after it.
    EXPECT_EQ(c.rc, feed(q.p, c.items)) << c.pszName;
    // Every later building call gives the same status.
    EXPECT_EQ(c.rc, q.p->addUINTValue(1)) << c.pszName;
    // The probes include calls that would otherwise be accepted. After the refused leading AND,
    // for instance, a value could start an expression, yet it must still get
    // DB_ERR_Q_EXPECTING_OPERAND.
    EXPECT_EQ(c.rc, q.p->addOperator(AMBX_AND_OP, 0, nullptr)) << c.pszName;
    EXPECT_EQ(c.rc, q.p->addXPathComponent(CHILD_AXIS, ELEMENT_NODE, 1, nullptr)) << c.pszName;
    // Reads the kept status without trying to add anything.
    EXPECT_EQ(c.rc, q.p->buildStatus()) << c.pszName;
  }
  // Compatible rules are kept.
  QueryHolder ok;
  // 0x04 goes with 0x08 but was refused with 0x40 above, so the refusal depends on the pair and
  // not on there being two rules.
  EXPECT_EQ(TK_OK, feed(ok.p, {e(1), op(AMBX_EQ_OP, 0x04 | 0x08), text("x")}));
}

// A caller function that gives the values it was made with.
class ListFunc : public IF_QueryValFunc {
public:
  explicit ListFunc(std::vector<TKUINT> values) : m_values(std::move(values)) {}
  // Either starting request rewinds to the front, and the values then run forwards. The last value
  // is announced together with the value itself: {1, 2} gives 1 with *pbLast false, then 2 with
  // *pbLast true.
  RCODE getValue(IF_Db *, IF_DOMNode *, ValIterator eWhich, QueryValueTypes *peType, bool *pbLast,
                 void *pvVal, F_DynaBuf *) override {
    if (eWhich == GET_FIRST_VAL || eWhich == GET_LAST_VAL) {
      m_pos = 0;
    }
    // Reached at once for an empty list, or when asked again after the last value. Having no value
    // is not an error: the type says so, and pvVal is left unwritten.
    if (m_pos >= m_values.size()) {
      *peType = MISSING_VAL;
      *pbLast = true;
      return TK_OK;
    }
    *peType = UINT_VAL;
    *static_cast<TKUINT *>(pvVal) = m_values[m_pos++];
    *pbLast = m_pos >= m_values.size();
    return TK_OK;
  }
  // The copy gets its own values and starts at the front, however far this object has been read.
  RCODE cloneSelf(IF_QueryValFunc **ppNew) override {
    *ppNew = f_new ListFunc(m_values);
    return *ppNew ? TK_OK : TK_ERR_MEM;
  }

private:
  std::vector<TKUINT> m_values;
  // Index of the next value to give; equal to the size once the list is used up.
  size_t m_pos = 0;
};

// The queries sit in blocks of their own so that they, and the references they hold, are gone
// before the function's count is checked or its last reference is released.
TEST(QueryBuild, Functions) {
  {
    // A built-in function has no evaluation.
    QueryHolder q;
    EXPECT_EQ(TK_ERR_UNSUPPORTED, q.p->addFunction(static_cast<eQueryFunctions>(3)));
    EXPECT_EQ(TK_ERR_UNSUPPORTED, q.p->addUINTValue(1));
  }
  // The test keeps this reference to the end and shares the one object among the queries below.
  ListFunc *pFunc = f_new ListFunc({1, 2});
  {
    // A function without argument closes with an empty pair.
    QueryHolder q;
    // The flag declares whether the function takes a path argument; false means the parentheses
    // must stay empty.
    ASSERT_EQ(TK_OK, q.p->addFunction(pFunc, false));
    // One reference is the test's and one the query's.
    EXPECT_EQ(2, pFunc->getRefCount());
    ASSERT_EQ(TK_OK, q.p->addOperator(AMBX_LPAREN_OP, 0, nullptr));
    ASSERT_EQ(TK_OK, q.p->addOperator(AMBX_RPAREN_OP, 0, nullptr));
    // The closed pair makes the function a complete operand, so a comparison may follow.
    ASSERT_EQ(TK_OK, feed(q.p, {op(AMBX_EQ_OP), num(2)}));
    EXPECT_EQ("(EQ fn 2)", sexpr(q.p->topExpr()));
  }
  // Must stand after the block: the query's destruction gives its reference back, 2 to 1.
  EXPECT_EQ(1, pFunc->getRefCount());
  {
    // Only a left parenthesis may follow its name.
    QueryHolder q;
    ASSERT_EQ(TK_OK, q.p->addFunction(pFunc, true));
    EXPECT_EQ(DB_ERR_Q_EXPECTING_LPAREN, q.p->addUINTValue(1));
  }
  {
    // One path argument: given, it is kept; missing, the count is wrong; a
    // value is no path.
    QueryHolder q;
    ASSERT_EQ(TK_OK, q.p->addFunction(pFunc, true));
    ASSERT_EQ(TK_OK, feed(q.p, {op(AMBX_LPAREN_OP), at(1), op(AMBX_RPAREN_OP)}));
    EXPECT_TRUE(q.p->topExpr()->nd.pQFunction->pFirstArg);
    QueryHolder none;
    ASSERT_EQ(TK_OK, none.p->addFunction(pFunc, true));
    ASSERT_EQ(TK_OK, none.p->addOperator(AMBX_LPAREN_OP, 0, nullptr));
    // With a path still due, the early parenthesis itself is refused. DB_ERR_Q_BAD_ARG_COUNT is
    // the answer to the opposite case below, a path given to a function declared without one.
    EXPECT_EQ(DB_ERR_Q_UNEXPECTED_RPAREN, none.p->addOperator(AMBX_RPAREN_OP, 0, nullptr));
    QueryHolder value;
    ASSERT_EQ(TK_OK, value.p->addFunction(pFunc, true));
    EXPECT_EQ(DB_ERR_Q_BAD_FUNCTION_PREDICATE,
              feed(value.p, {op(AMBX_LPAREN_OP), num(1), op(AMBX_RPAREN_OP)}));
    QueryHolder tooMany;
    ASSERT_EQ(TK_OK, tooMany.p->addFunction(pFunc, false));
    EXPECT_EQ(DB_ERR_Q_BAD_ARG_COUNT,
              feed(tooMany.p, {op(AMBX_LPAREN_OP), at(1), op(AMBX_RPAREN_OP)}));
  }
  pFunc->Release();
}

TEST(QueryBuild, NodeSourcesAndLaterPartsAreRefused) {
  QueryHolder q;
  void *pvCtx = nullptr;
  // Sort keys and positioning are taken; the calls that need a handle
  // refuse a missing one.
  EXPECT_EQ(TK_OK, q.p->addSortKey(nullptr, false, true, 1, 0, 0, 1, false, false, &pvCtx));
  // This context is what a later addSortKey call can name as its parent key.
  EXPECT_NE(nullptr, pvCtx);
  EXPECT_EQ(TK_OK, q.p->enablePositioning());
  EXPECT_EQ(TK_ERR_INVALID_PARM, q.p->buildResultSet(nullptr, 0));
  EXPECT_EQ(TK_ERR_INVALID_PARM, q.p->positionTo(nullptr, nullptr, 0, 1));
  // Starts at a value other than 0, so the check below shows that the refused call still resets
  // its output.
  TKUINT uiPos = 7;
  EXPECT_EQ(TK_ERR_INVALID_PARM, q.p->getPosition(nullptr, &uiPos));
  EXPECT_EQ(0u, uiPos);
  EXPECT_EQ(TK_ERR_INVALID_PARM,
            q.p->getCounts(nullptr, 0, true, nullptr, nullptr, nullptr, nullptr));
  // A text without a database handle to resolve its names in: both forms
  // refuse, and the query stays refused instead of empty.
  ASSERT_EQ(TK_OK, feed(q.p, {e(1)}));
  // The e(1) fed just before was accepted, so the refusals above did not stick. This one does, and
  // it also drops the expression already built, which is why topExpr is null afterwards.
  EXPECT_EQ(TK_ERR_INVALID_PARM, q.p->setupQueryExpr(nullptr, "e1"));
  EXPECT_EQ(nullptr, q.p->topExpr());
  const TKUINT16 uzQuery[] = {'e', '1', 0};
  EXPECT_EQ(TK_ERR_INVALID_PARM, q.p->setupQueryExpr(nullptr, uzQuery));
  // A plain value needs no handle, so this status can only be the one kept from setupQueryExpr.
  EXPECT_EQ(TK_ERR_INVALID_PARM, q.p->addUINTValue(1));
}

TEST(QueryBuild, CopyOfAnUnfinishedExpressionIsRefused) {
  // Three ways to be unfinished: an operator without its right operand, an open bracket and an
  // open parenthesis. Feeding them succeeds, since more items could still follow; only the copy
  // needs a complete expression.
  for (const std::vector<Item> &items :
       {std::vector<Item>{e(1), op(AMBX_AND_OP)}, std::vector<Item>{e(1), op(AMBX_LBRACKET_OP)},
        std::vector<Item>{op(AMBX_LPAREN_OP), e(1)}}) {
    QueryHolder src, dst;
    ASSERT_EQ(TK_OK, feed(src.p, items));
    EXPECT_EQ(DB_ERR_Q_INCOMPLETE_EXPR, dst.p->copyCriteria(src.p));
  }
  // A built source is copied as built (it was never run).
  QueryHolder src, dst;
  ASSERT_EQ(TK_OK,
            feed(src.p, {e(1), op(AMBX_EQ_OP), num(1), op(AMBX_OR_OP), op(AMBX_NOT_OP), e(2)}));
  ASSERT_EQ(TK_OK, dst.p->copyCriteria(src.p));
  // The copy's NOT shows up as a mark on the path, !(path 1:2:2), where a tree read straight after
  // building prints (NOT (path 1:2:2)). The expected text therefore differs from the form used in
  // the Shapes cases.
  EXPECT_EQ("(OR (EQ (path 1:2:1) 1) !(path 1:2:2))", sexpr(dst.p->topExpr()));
}

} // namespace
