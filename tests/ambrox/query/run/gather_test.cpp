// Predicate gathering: the normalised tree and the contexts with their
// predicates, for predicates of a step (gathered when the bracket closes)
// and for a whole query (gathered when it is planned); copies of gathered
// expressions.
#include <gtest/gtest.h>

#include "query_support.h"

using namespace query_test;

namespace {

// Ties the query's one reference to a scope, so it is also released when a failing ASSERT leaves
// the test early. Keep one holder for each query: a copied holder would release the same reference
// again.
struct QueryHolder {
  F_Query *p = f_new F_Query;
  ~QueryHolder() { p->Release(); }
};

// Shows up in the expected trees as "path 9:8:n", the numbers being axis, node type and name.
Item at(TKUINT uiName) {
  return step(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, uiName);
}
// Printed as "path 1:2:n"; differs from an attribute step in both axis and node type, so e(2) and
// at(2) are separate paths.
Item e(TKUINT uiName) {
  return step(CHILD_AXIS, ELEMENT_NODE, uiName);
}

// A caller function that is never called here.
class NoFunc : public IF_QueryValFunc {
public:
  // Reports one missing value and ends at once, so a caller looping until the last value would
  // stop after the first call.
  RCODE getValue(IF_Db *, IF_DOMNode *, ValIterator, QueryValueTypes *peType, bool *pbLast, void *,
                 F_DynaBuf *) override {
    *peType = MISSING_VAL;
    *pbLast = true;
    return TK_OK;
  }
  // The new object carries its own reference, which passes to the caller. There is no state to
  // carry over.
  RCODE cloneSelf(IF_QueryValFunc **ppNew) override {
    *ppNew = f_new NoFunc;
    return TK_OK;
  }
};

// Items inside the predicate of e1; "fn" stands for a function call.
struct GatherCase {
  const char *pszName;
  std::vector<Item> items;
  // Expected sexpr() text of the normalised predicate. A "!" in front of a node marks it as
  // negated, operands included.
  const char *pszTree;
  // Expected contexts() text. "p1" is the path with name number 1; a round bracket excludes the
  // bound, a square one includes it, and "-" inside a range leaves that side open. A lone "-" is
  // expected where the predicate folds to a constant.
  const char *pszContexts;
};

// Feeds e1 [ items ], with "fn()" where an Item of kind UNKNOWN with text
// "fn" stands.
RCODE feedPredicate(F_Query *pQuery, const std::vector<Item> &items, NoFunc *pFunc) {
  RCODE rc = feed(pQuery, {e(1), op(AMBX_LBRACKET_OP)});
  for (const Item &i : items) {
    if (rc != TK_OK) {
      return rc;
    }
    // The text has to be tested as well as the kind: a plain unknownBool() operand, as in "true
    // and unknown", is of the same kind and must be fed as a value.
    if (i.kind == Item::UNKNOWN && i.text == "fn") {
      // The function goes in through its own call, not through feed(), and its empty argument list
      // must follow directly as two operators.
      if ((rc = pQuery->addFunction(pFunc, false)) == TK_OK) {
        rc = feed(pQuery, {op(AMBX_LPAREN_OP), op(AMBX_RPAREN_OP)});
      }
    } else {
      rc = feed(pQuery, {i});
    }
  }
  // The closing bracket triggers the gathering, so an error found while normalising is returned
  // from here. It is fed only if every item was accepted, which keeps the first error.
  return rc == TK_OK ? feed(pQuery, {op(AMBX_RBRACKET_OP)}) : rc;
}

// Only the text sets it apart from an ordinary unknown operand; feedPredicate() looks for exactly
// this text.
Item fn() {
  Item i = unknownBool();
  i.text = "fn";
  return i;
}

TEST(QueryGather, StepPredicates) {
  // Given to op() as the comparison's flags; the expected trees show it as "EQ/1", while a
  // case-sensitive comparison prints plain "EQ".
  const TKUINT CI = COMPARE_CASE_INSENSITIVE;
  // Under AND, ranges of one path intersect: above 3 and below 10 gives (3,10), while above 10 and
  // below 3 leaves nothing and the predicate becomes false. Under OR they unite only if they
  // overlap: (1,-) and (5,-) give (1,-), but [1,1] and [2,2] stay two. Negated ranges stay apart:
  // [5,-) and (-,1] have no common value, yet the AND is kept.
  const GatherCase cases[] = {
      {"a range from two bounds",
       {at(1), op(AMBX_GT_OP), num(3), op(AMBX_AND_OP), at(1), op(AMBX_LT_OP), num(10)},
       "(AND (GT (path 9:8:1) 3) (LT (path 9:8:1) 10))",
       "(AND p1{RANGE(3,10)})"},
      {"an empty range is false",
       {at(1), op(AMBX_GT_OP), num(10), op(AMBX_AND_OP), at(1), op(AMBX_LT_OP), num(3)},
       "false",
       "-"},
      {"an equality outside a range is false",
       {at(1), op(AMBX_GE_OP), num(5), op(AMBX_AND_OP), at(1), op(AMBX_EQ_OP), num(4)},
       "false",
       "-"},
      {"an excluded bound at the value is empty",
       {at(1), op(AMBX_GT_OP), num(5), op(AMBX_AND_OP), at(1), op(AMBX_LE_OP), num(5)},
       "false",
       "-"},
      {"values of other kinds cannot both hold",
       {at(1), op(AMBX_EQ_OP), num(5), op(AMBX_AND_OP), at(1), op(AMBX_EQ_OP), text("5")},
       "false",
       "-"},
      {"case-insensitive 'A' and 'a' stay possible",
       {at(1), op(AMBX_EQ_OP, CI), text("A"), op(AMBX_AND_OP), at(1), op(AMBX_EQ_OP, CI),
        text("a")},
       "(AND (EQ/1 (path 9:8:1) 'A') (EQ/1 (path 9:8:1) 'a'))",
       "(AND p1{RANGE['A','A']})"},
      {"case-sensitive 'A' and 'a' cannot both hold",
       {at(1), op(AMBX_EQ_OP), text("A"), op(AMBX_AND_OP), at(1), op(AMBX_EQ_OP), text("a")},
       "false",
       "-"},
      {"different attributes keep their own ranges",
       {at(1), op(AMBX_GT_OP), num(10), op(AMBX_AND_OP), at(2), op(AMBX_LT_OP), num(3)},
       "(AND (GT (path 9:8:1) 10) (LT (path 9:8:2) 3))",
       "(AND p1{RANGE(10,-)} p2{RANGE(-,3)})"},
      {"two equalities under or stay two",
       {at(1), op(AMBX_EQ_OP), num(1), op(AMBX_OR_OP), at(1), op(AMBX_EQ_OP), num(2)},
       "(OR (EQ (path 9:8:1) 1) (EQ (path 9:8:1) 2))",
       "(OR p1{RANGE[1,1] RANGE[2,2]})"},
      {"overlapping ranges under or become one",
       {at(1), op(AMBX_GT_OP), num(1), op(AMBX_OR_OP), at(1), op(AMBX_GT_OP), num(5)},
       "(OR (GT (path 9:8:1) 1) (GT (path 9:8:1) 5))",
       "(OR p1{RANGE(1,-)})"},
      {"not equal",
       {op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), at(1), op(AMBX_EQ_OP), num(1), op(AMBX_RPAREN_OP)},
       "!(NE !(path 9:8:1) !1)",
       "(AND p1{NE(1)!})"},
      {"not of and",
       {op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), at(1), op(AMBX_AND_OP), at(2), op(AMBX_RPAREN_OP)},
       "!(OR !(path 9:8:1) !(path 9:8:2))",
       "(OR p1{EXISTS!} p2{EXISTS!})"},
      {"not of less",
       {op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), at(1), op(AMBX_LT_OP), num(4), op(AMBX_RPAREN_OP)},
       "!(GE !(path 9:8:1) !4)",
       "(AND p1{RANGE[4,-)!})"},
      {"a negated range is not merged",
       {op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), at(1), op(AMBX_LT_OP), num(5), op(AMBX_RPAREN_OP),
        op(AMBX_AND_OP), op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), at(1), op(AMBX_GT_OP), num(1),
        op(AMBX_RPAREN_OP)},
       "(AND !(GE !(path 9:8:1) !5) !(LE !(path 9:8:1) !1))",
       "(AND p1{RANGE[5,-)! RANGE(-,1]!})"},
      {"a value first is mirrored",
       {num(3), op(AMBX_LT_OP), at(1)},
       "(GT (path 9:8:1) 3)",
       "(AND p1{RANGE(3,-)})"},
      {"a wildcard is a match",
       {at(1), op(AMBX_EQ_OP), text("ab*")},
       "(EQ (path 9:8:1) 'ab*'*)",
       "(AND p1{MATCH('ab*'*)})"},
      {"existence joins a comparison",
       {at(1), op(AMBX_AND_OP), at(1), op(AMBX_EQ_OP), num(2)},
       "(AND (path 9:8:1) (EQ (path 9:8:1) 2))",
       "(AND p1{RANGE[2,2]})"},
      {"absence and a comparison cannot both hold",
       {op(AMBX_NOT_OP), at(1), op(AMBX_AND_OP), at(1), op(AMBX_EQ_OP), num(2)},
       "false",
       "-"},
      {"a true constant in and goes",
       {at(1), op(AMBX_AND_OP), boolean(true)},
       "(path 9:8:1)",
       "(AND p1{EXISTS})"},
      {"a false constant in and decides", {at(1), op(AMBX_AND_OP), boolean(false)}, "false", "-"},
      {"true and unknown", {boolean(true), op(AMBX_AND_OP), unknownBool()}, "unknown", "-"},
      {"false or unknown", {boolean(false), op(AMBX_OR_OP), unknownBool()}, "unknown", "-"},
      {"a function in or forces a scan",
       {at(1), op(AMBX_EQ_OP), fn(), op(AMBX_OR_OP), at(2), op(AMBX_EQ_OP), num(1)},
       "(OR (EQ (path 9:8:1) fn) (EQ (path 9:8:2) 1))",
       "(OR scan p2{RANGE[1,1]})"},
      {"a function in and leaves the others",
       {at(1), op(AMBX_EQ_OP), fn(), op(AMBX_AND_OP), at(2), op(AMBX_EQ_OP), num(1)},
       "(AND (EQ (path 9:8:1) fn) (EQ (path 9:8:2) 1))",
       "(AND p2{RANGE[1,1]})"},
      {"an or under and opens a child context",
       {at(1), op(AMBX_AND_OP), op(AMBX_LPAREN_OP), at(2), op(AMBX_OR_OP), at(3),
        op(AMBX_RPAREN_OP)},
       "(AND (path 9:8:1) (OR (path 9:8:2) (path 9:8:3)))",
       "(AND p1{EXISTS} (OR p2{EXISTS} p3{EXISTS}))"},
      {"a step's own predicate joins the path's context",
       {e(2), op(AMBX_LBRACKET_OP), at(3), op(AMBX_EQ_OP), num(7), op(AMBX_RBRACKET_OP)},
       "(path 1:2:2{(EQ (path 9:8:3) 7)})",
       "(AND p3{RANGE[7,7]} p2{EXISTS})"},
  };
  // One function object serves all cases, so it is released only after the loop.
  NoFunc *pFunc = f_new NoFunc;
  for (const GatherCase &c : cases) {
    QueryHolder q;
    // Must stop the test on failure, because the next line follows pointers that exist only once
    // the path is built.
    ASSERT_EQ(TK_OK, feedPredicate(q.p, c.items, pFunc)) << c.pszName;
    // The whole query is the single path e1, so the predicate hangs on its first component, not on
    // the top expression.
    const XPathComponent *pStep = q.p->topExpr()->nd.pXPath->pFirstComponent;
    EXPECT_EQ(c.pszTree, sexpr(pStep->pExpr)) << c.pszName;
    const OP_CONTEXT *pCtx = pStep->pExpr->pContext;
    // The predicate may point to a nested context; climbing to the root makes the comparison cover
    // the whole context tree. A null context skips the loop.
    while (pCtx && pCtx->pParent) {
      pCtx = pCtx->pParent;
    }
    EXPECT_EQ(c.pszContexts, contexts(pCtx)) << c.pszName;
  }
  pFunc->Release();
}

TEST(QueryGather, PositionsFold) {
  QueryHolder q;
  // Folds as 4 - 3 = 1, 3 * 1 = 3, 2 + 3 = 5.
  ASSERT_EQ(TK_OK, feed(q.p, {e(1), op(AMBX_LBRACKET_OP), num(2), op(AMBX_PLUS_OP), num(3),
                              op(AMBX_MULT_OP), op(AMBX_LPAREN_OP), num(4), op(AMBX_MINUS_OP),
                              num(3), op(AMBX_RPAREN_OP), op(AMBX_RBRACKET_OP)}));
  // A position is printed in square brackets; a predicate that stays an expression would appear in
  // braces.
  EXPECT_EQ("(path 1:2:1[5])", sexpr(q.p->topExpr()));
  // Division by 0 folds to a missing value, which is no position.
  QueryHolder bad;
  // The error comes from feeding the items, before the query is ever run.
  EXPECT_EQ(DB_ERR_Q_BAD_POSITION, feed(bad.p, {e(1), op(AMBX_LBRACKET_OP), num(2), op(AMBX_DIV_OP),
                                                num(0), op(AMBX_RBRACKET_OP)}));
}

TEST(QueryGather, CopiesKeepNegations) {
  // A copy of a built query is gathered as built; the copy of the copy
  // (already gathered) keeps every negation as it is.
  QueryHolder src, copy, copy2;
  // Without brackets nothing is gathered while feeding. Pushing the NOT inwards turns AND into OR
  // and EQ into NE; e2 has no operator to turn and only gets the mark.
  ASSERT_EQ(TK_OK, feed(src.p, {op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), e(1), op(AMBX_EQ_OP), num(1),
                                op(AMBX_AND_OP), e(2), op(AMBX_RPAREN_OP)}));
  ASSERT_EQ(TK_OK, copy.p->copyCriteria(src.p));
  EXPECT_EQ("!(OR !(NE !(path 1:2:1) !1) !(path 1:2:2))", sexpr(copy.p->topExpr()));
  ASSERT_EQ(TK_OK, copy2.p->copyCriteria(copy.p));
  // Must equal the first copy's text: pushing the negation through once more would turn OR and NE
  // back.
  EXPECT_EQ("!(OR !(NE !(path 1:2:1) !1) !(path 1:2:2))", sexpr(copy2.p->topExpr()));
}

} // namespace
