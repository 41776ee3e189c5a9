/*
 * Builds random queries as flat lists of items in the order a query is written, with brackets and
 * parentheses as items of their own. feedItems replays such a list into a query through its
 * building calls, runToEnd walks the result into node keys, and itemsText and keysText turn lists
 * and keys into text. A QueryGen draws its choices from its one random engine, so adding, dropping
 * or moving a draw changes everything generated after it for the same seed. randomText takes its
 * engine from the caller and shares the word list and long values with the generator, which is
 * what lets constants in queries meet texts made by it.
 */
#include "support/query_gen.h"

#include <algorithm>
#include <cstdio>

namespace query_gen {

namespace {

// The mix serves the compare rules: capitals for case, "gamma-ray" for dashes, accented letters
// for multi-byte text, and "smith" and "smyth" for the sound-alike operator.
const char *const kWords[] = {"alpha", "Beta", "gamma-ray", "delta", "ÉPSILON", "zeta",
                              "eta",   "thé",  "iota",      "KAPPA", "smith",   "smyth"};
constexpr int kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// Values past the key limits: one long run, a dash and a tail that tells
// them apart.
std::string longValue(int k) {
  // With k = 1 this is 130 times q and then "-end1". A key cut at 128 characters holds only q's,
  // so the values differ only in what the key has lost.
  return std::string(130, 'q') + "-end" + std::to_string(k);
}

// Flips each ASCII letter with a chance of one in four and draws only for letters. The bytes of
// accented UTF-8 letters fall outside both ranges, so their sequences stay whole.
std::string caseMix(std::mt19937 &rng, std::string s) {
  for (char &c : s) {
    if (c >= 'a' && c <= 'z' && rng() % 4 == 0) {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z' && rng() % 4 == 0) {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

std::string axisName(TKUINT a) {
  switch (a) {
  case ROOT_AXIS:
    return "root";
  case CHILD_AXIS:
    return "child";
  case DESCENDANT_AXIS:
    return "desc";
  case ATTRIBUTE_AXIS:
    return "attr";
  case SELF_AXIS:
    return "self";
  case META_AXIS:
    return "meta";
  default:
    return "axis" + std::to_string(a);
  }
}

} // namespace

// One text in eight is a long value; the others are one to three words, half of them with mixed
// case.
std::string randomText(std::mt19937 &rng) {
  if (rng() % 8 == 0) {
    // The range 0 to 2 is the one QueryGen::value draws from, so a long constant can equal a long
    // text.
    return longValue(static_cast<int>(rng() % 3));
  }
  std::string s;
  const int iWords = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < iWords; i++) {
    // No separator before the first word, then one blank, or two in a quarter of the cases. The
    // double blanks give rules that squeeze whitespace something to act on.
    s += std::string(i ? (rng() % 4 ? " " : "  ") : "") + kWords[rng() % kWordCount];
  }
  return rng() % 2 ? caseMix(rng, s) : s;
}

// Order matters, since the items are the query read from left to right. On a failure the items
// before the failing one have already been fed to the query.
RCODE feedItems(IF_Query *pQuery, const std::vector<QItem> &items) {
  for (const QItem &it : items) {
    RCODE rc = TK_OK;
    switch (it.kind) {
    case QItem::STEP:
      rc = pQuery->addXPathComponent(static_cast<eXPathAxisTypes>(it.a),
                                     static_cast<eDomNodeType>(it.b), it.c, nullptr);
      break;
    case QItem::OP:
      rc = pQuery->addOperator(static_cast<eQueryOperators>(it.a), it.b, nullptr);
      break;
    case QItem::UINT64:
      rc = pQuery->addUINT64Value(it.u);
      break;
    case QItem::TEXT:
      rc = pQuery->addUTF8Value(it.text.c_str(), static_cast<TKUINT>(it.text.size()));
      break;
    case QItem::BINARY:
      // The length is passed along because the bytes may include zeros, which the generator does
      // produce.
      rc = pQuery->addBinaryValue(it.text.data(), static_cast<TKUINT>(it.text.size()));
      break;
    }
    if (rc != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

std::string itemsText(const std::vector<QItem> &items, const Names &n) {
  // Indexed by operator number, so the entries must stay in the order of eQueryOperators. The 25
  // entries match the bound tested where the table is read.
  static const char *const kOps[] = {
      "?", "AND", "OR", "NOT", "=", "!=", "~",   "<", "<=", ">", ">=", "&", "|",
      "^", "*",   "/",  "%",   "+", "-",  "neg", "(", ")",  ",", "[",  "]"};
  // Elements and attributes are looked up apart, so a number is read by the kind of its step. An
  // unknown number is printed as it is.
  auto name = [&](TKUINT uiNum, bool bAttr) -> std::string {
    if (bAttr) {
      return uiNum == n.a ? "a" : uiNum == n.n ? "n" : uiNum == n.b ? "b" : std::to_string(uiNum);
    }
    return uiNum == n.rec    ? "rec"
           : uiNum == n.item ? "item"
           : uiNum == n.sub  ? "sub"
           : uiNum == n.num  ? "num"
           : uiNum == n.bin  ? "bin"
                             : std::to_string(uiNum);
  };
  std::string s;
  for (const QItem &it : items) {
    switch (it.kind) {
    case QItem::STEP:
      // On META_AXIS the third field holds the kind of id asked for, not a name, so it is printed
      // as a number, as in "meta::2".
      s += " " + axisName(it.a) +
           "::" + (it.a == META_AXIS ? std::to_string(it.c) : name(it.c, it.b == ATTRIBUTE_NODE));
      break;
    case QItem::OP:
      s += std::string(" ") + (it.a < 25 ? kOps[it.a] : "op?");
      // Compare rules follow the operator as a slash and hex digits; without rules nothing is
      // added.
      if (it.b) {
        char sz[16];
        snprintf(sz, sizeof(sz), "/%X", static_cast<unsigned>(it.b));
        s += sz;
      }
      break;
    case QItem::UINT64:
      s += " " + std::to_string(it.u);
      break;
    case QItem::TEXT:
      s += " '" + it.text + "'";
      break;
    case QItem::BINARY: {
      s += " x'";
      // The unsigned type keeps bytes from 0x80 up at two digits; a negative char would be widened
      // and print as more.
      for (unsigned char c : it.text) {
        char sz[4];
        snprintf(sz, sizeof(sz), "%02X", c);
        s += sz;
      }
      s += "'";
      break;
    }
    }
  }
  return s;
}

// An attribute is identified by its parent's id and its own name id, any other node by its own id
// with uiAttr left 0. This keeps an element apart from its attributes in a set.
NodeKey keyOf(IF_Db *pDb, IF_DOMNode *pNode) {
  NodeKey k;
  if (pNode->getNodeType() == ATTRIBUTE_NODE) {
    (void)pNode->getParentId(pDb, &k.ui64Id);
    (void)pNode->getNameId(pDb, &k.uiAttr);
  } else {
    (void)pNode->getNodeId(pDb, &k.ui64Id);
  }
  return k;
}

// Prints in set order, by id and then attribute: attribute 5 of node 12 appears as "12@5", the
// node itself as "12".
std::string keysText(const std::set<NodeKey> &keys) {
  std::string s;
  for (const NodeKey &k : keys) {
    s += " " + std::to_string(k.ui64Id);
    if (k.uiAttr) {
      s += "@" + std::to_string(k.uiAttr);
    }
  }
  return s.empty() ? "(none)" : s;
}

// The same node pointer goes into every call and is released once after the loop. On a failure
// pNodes keeps the nodes delivered before it.
RCODE runToEnd(IF_Db *pDb, IF_Query *pQuery, bool bForward, std::vector<NodeKey> *pNodes) {
  pNodes->clear();
  IF_DOMNode *pNode = nullptr;
  RCODE rc = bForward ? pQuery->getFirst(pDb, &pNode, 0) : pQuery->getLast(pDb, &pNode, 0);
  while (rc == TK_OK) {
    pNodes->push_back(keyOf(pDb, pNode));
    rc = bForward ? pQuery->getNext(pDb, &pNode, 0, 1, nullptr)
                  : pQuery->getPrev(pDb, &pNode, 0, 1, nullptr);
  }
  if (pNode) {
    pNode->Release();
  }
  // Running off either end is the normal finish, so an empty result gives TK_OK and an empty
  // vector.
  return rc == TK_ERR_EOF || rc == TK_ERR_BOF ? TK_OK : rc;
}

// ---------------------------------------------------------------------------
// The generator
// ---------------------------------------------------------------------------

QItem stepItem(eXPathAxisTypes eAxis, eDomNodeType eType, TKUINT uiName) {
  QItem it;
  it.kind = QItem::STEP;
  it.a = eAxis;
  it.b = eType;
  it.c = uiName;
  return it;
}
QItem opItem(eQueryOperators eOp, TKUINT uiRules) {
  QItem it;
  it.kind = QItem::OP;
  it.a = eOp;
  it.b = uiRules;
  return it;
}
QItem numItem(TKUINT64 u) {
  QItem it;
  it.kind = QItem::UINT64;
  it.u = u;
  return it;
}
QItem textItem(const std::string &s) {
  QItem it;
  it.kind = QItem::TEXT;
  it.text = s;
  return it;
}

// A constant of kind 0 text, 1 number, 2 binary.
void QueryGen::value(std::vector<QItem> *pItems, int iKind) {
  if (iKind == 1) {
    // Numbers stay within 0 to 39, a small range that makes equal values likely.
    pItems->push_back(numItem(static_cast<TKUINT64>(pick(40))));
  } else if (iKind == 2) {
    QItem it;
    it.kind = QItem::BINARY;
    // One or two bytes of 0 to 2 allow just 12 different values, zero bytes included.
    const int iLen = 1 + pick(2);
    for (int i = 0; i < iLen; i++) {
      it.text += static_cast<char>(pick(3));
    }
    pItems->push_back(it);
  } else if (chance(15)) {
    // Long values: their start, or a pattern whose end lies past the
    // key limit.
    pItems->push_back(textItem(chance(50) ? std::string(130, 'q') : longValue(pick(3))));
  } else if (chance(25)) {
    // Two words with no blank or one between them: equal under rules that
    // drop or squeeze blanks to values that have more.
    std::string pair =
        std::string(kWords[pick(kWordCount)]) + (chance(50) ? "" : " ") + kWords[pick(kWordCount)];
    // Dropping dashes turns "gamma-ray" into "gammaray", which equals the dashed text only under a
    // rule that ignores dashes.
    if (chance(30)) {
      pair.erase(std::remove(pair.begin(), pair.end(), '-'), pair.end());
    }
    pItems->push_back(textItem(chance(50) ? caseMix(m_rng, pair) : pair));
  } else {
    pItems->push_back(textItem(caseMix(m_rng, kWords[pick(kWordCount)])));
  }
}

// Kind 2 compares document ids, any other kind node ids. The ids come from setIds; with an empty
// list the predicate is built around id 1.
void QueryGen::metaPredicate(std::vector<QItem> *pItems, TKUINT uiKind) {
  const std::vector<TKUINT64> &ids = uiKind == 2 ? m_docIds : m_nodeIds;
  TKUINT64 ui64Id = ids.empty() ? 1 : ids[static_cast<size_t>(pick(static_cast<int>(ids.size())))];
  if (chance(20)) {
    ui64Id += static_cast<TKUINT64>(pick(3)); // maybe no such node
  }
  // Shape 0 is equality, 1 a single bound, 2 a range whose ends differ by at most one before
  // adjustment, 3 a range up to 39 wide.
  const int iShape = pick(4);
  if (iShape == 0) {
    pItems->push_back(stepItem(META_AXIS, ELEMENT_NODE, uiKind));
    pItems->push_back(opItem(AMBX_EQ_OP));
    pItems->push_back(numItem(ui64Id));
    return;
  }
  if (iShape == 1) {
    // One bound only.
    pItems->push_back(stepItem(META_AXIS, ELEMENT_NODE, uiKind));
    pItems->push_back(opItem(chance(50) ? AMBX_GT_OP : AMBX_LE_OP));
    pItems->push_back(numItem(ui64Id));
    return;
  }
  // Two bounds, included or not, sometimes meeting in one id.
  const TKUINT64 ui64Until = ui64Id + static_cast<TKUINT64>(iShape == 2 ? pick(2) : pick(40));
  pItems->push_back(stepItem(META_AXIS, ELEMENT_NODE, uiKind));
  pItems->push_back(opItem(chance(50) ? AMBX_GE_OP : AMBX_GT_OP));
  // The lower bound may sit one below the id, but 0 stays 0 because the unsigned value would wrap
  // to the largest one.
  pItems->push_back(numItem(ui64Id ? ui64Id - (chance(50) ? 1 : 0) : 0));
  pItems->push_back(opItem(AMBX_AND_OP));
  pItems->push_back(stepItem(META_AXIS, ELEMENT_NODE, uiKind));
  pItems->push_back(opItem(chance(50) ? AMBX_LE_OP : AMBX_LT_OP));
  // With id 10 and an end of 10, "> 9 and < 11" leaves just 10, while "> 10 and < 10" leaves
  // nothing; both forms can come up.
  pItems->push_back(numItem(ui64Until + (chance(50) ? 1 : 0)));
}

// A comparison inside a step's predicate (bInStep) or at the top of a
// document query.
void QueryGen::comparison(std::vector<QItem> *pItems, bool bInStep, TKUINT) {
  // The operand: an attribute of an item, or a child element's value.
  int iKind = 0; // 0 text, 1 number, 2 binary
  // A predicate already has a step its operand is relative to. At the top of a document query
  // there is none, so an element step is put first.
  if (!bInStep) {
    pItems->push_back(stepItem(CHILD_AXIS, ELEMENT_NODE, chance(70) ? m_n.item : m_n.rec));
  }
  // Attribute a gets two of the six cases. Each case also sets iKind, which later decides the
  // rules, the operators and the constant.
  switch (pick(6)) {
  case 0:
  case 1:
    pItems->push_back(stepItem(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, m_n.a));
    break;
  case 2:
    pItems->push_back(stepItem(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, m_n.n));
    iKind = 1;
    break;
  case 3:
    pItems->push_back(stepItem(CHILD_AXIS, ELEMENT_NODE, m_n.sub));
    break;
  case 4:
    pItems->push_back(stepItem(CHILD_AXIS, ELEMENT_NODE, m_n.num));
    iKind = 1;
    break;
  default:
    if (chance(50)) {
      pItems->push_back(stepItem(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, m_n.b));
    } else {
      pItems->push_back(stepItem(CHILD_AXIS, ELEMENT_NODE, m_n.bin));
    }
    iKind = 2;
    break;
  }
  if (chance(10)) {
    // An operand with no operator after it tests only that the node is there.
    return; // existence
  }
  static const TKUINT kRules[] = {0,
                                  COMPARE_CASE_INSENSITIVE,
                                  COMPARE_CASE_INSENSITIVE,
                                  COMPARE_NO_WHITESPACE,
                                  COMPARE_CASE_INSENSITIVE | COMPARE_NO_DASHES,
                                  COMPARE_COMPRESS_WHITESPACE};
  // Rules apply to text alone. The table lists case-insensitive twice to double its odds, and its
  // length must match the pick.
  const TKUINT uiRules = iKind == 0 ? kRules[pick(6)] : 0;
  static const eQueryOperators kOps[] = {AMBX_EQ_OP, AMBX_EQ_OP, AMBX_NE_OP, AMBX_LT_OP,
                                         AMBX_LE_OP, AMBX_GT_OP, AMBX_GE_OP, AMBX_APPROX_EQ_OP};
  eQueryOperators eOp = kOps[pick(8)];
  // Sound-alike is kept for text operands; for numbers and binary it becomes equality, which then
  // has three chances in eight.
  if (eOp == AMBX_APPROX_EQ_OP && iKind != 0) {
    eOp = AMBX_EQ_OP;
  }
  pItems->push_back(opItem(eOp, uiRules));
  // Now and then a value of another kind than the operand's.
  const int iValueKind = chance(8) ? pick(3) : iKind;
  if (iValueKind == 0 && eOp == AMBX_EQ_OP && chance(25)) {
    // A pattern.
    static const char *const kPatterns[] = {"al*",      "*ta",  "Ga*ray", "q*end1",
                                            "qq*-end2", "*ps*", "sm?th*", "*"};
    // Case mixing leaves * and ? alone, so the pattern keeps its shape. "qq*-end2" can be decided
    // only by text beyond the key limit.
    pItems->push_back(textItem(caseMix(m_rng, kPatterns[pick(8)])));
    return;
  }
  value(pItems, iValueKind);
}

// Below depth 2 half the draws are comparisons and the others AND, OR, NOT or an id test. From
// depth 2 on only 0 to 2 can be drawn, all comparisons, which ends the recursion: one predicate
// holds at most four conditions.
void QueryGen::predicate(std::vector<QItem> *pItems, int iDepth, TKUINT uiStepName) {
  const int iKind = iDepth >= 2 ? pick(3) : pick(8);
  if (iKind == 3 || iKind == 4) {
    // The parentheses fix the grouping, so a nested AND or OR does not depend on operator
    // precedence.
    pItems->push_back(opItem(AMBX_LPAREN_OP));
    predicate(pItems, iDepth + 1, uiStepName);
    pItems->push_back(opItem(iKind == 3 ? AMBX_AND_OP : AMBX_OR_OP));
    predicate(pItems, iDepth + 1, uiStepName);
    pItems->push_back(opItem(AMBX_RPAREN_OP));
    return;
  }
  if (iKind == 5) {
    pItems->push_back(opItem(AMBX_NOT_OP));
    pItems->push_back(opItem(AMBX_LPAREN_OP));
    predicate(pItems, iDepth + 1, uiStepName);
    pItems->push_back(opItem(AMBX_RPAREN_OP));
    return;
  }
  if (iKind == 6) {
    // Document ids are asked for only on a rec step, in 60 percent of the cases; other steps get
    // node ids.
    metaPredicate(pItems, uiStepName == m_n.rec && chance(60) ? 2 : 1);
    return;
  }
  comparison(pItems, true, uiStepName);
}

std::vector<QItem> QueryGen::query(bool *pbPath) {
  std::vector<QItem> items;
  *pbPath = chance(55);
  if (!*pbPath) {
    // A condition on documents.
    const int iParts = 1 + pick(3);
    for (int i = 0; i < iParts; i++) {
      if (i) {
        // Parts are joined without outer parentheses, so a mix of AND and OR here is grouped by
        // the query's own precedence.
        items.push_back(opItem(chance(50) ? AMBX_AND_OP : AMBX_OR_OP));
      }
      if (chance(10)) {
        items.push_back(opItem(AMBX_NOT_OP));
      }
      items.push_back(opItem(AMBX_LPAREN_OP));
      if (chance(30)) {
        // A step with a predicate.
        const TKUINT uiName = chance(50) ? m_n.item : m_n.rec;
        items.push_back(stepItem(CHILD_AXIS, ELEMENT_NODE, uiName));
        items.push_back(opItem(AMBX_LBRACKET_OP));
        predicate(&items, 0, uiName);
        items.push_back(opItem(AMBX_RBRACKET_OP));
      } else {
        comparison(&items, false, 0);
      }
      items.push_back(opItem(AMBX_RPAREN_OP));
    }
    return items;
  }
  // A path: from the root element or anywhere in the document.
  std::vector<TKUINT> names;
  if (chance(30)) {
    // names runs parallel to items, one entry per step. The loop that inserts predicates relies on
    // this to know which element it is at.
    items.push_back(stepItem(ROOT_AXIS, ELEMENT_NODE, m_n.rec));
    names.push_back(m_n.rec);
    // Up to two further steps, first item and then sub, so the path follows the nesting of the
    // documents.
    const int iMore = pick(3);
    for (int i = 0; i < iMore; i++) {
      const TKUINT uiName = i == 0 ? m_n.item : m_n.sub;
      items.push_back(stepItem(chance(80) ? CHILD_AXIS : DESCENDANT_AXIS, ELEMENT_NODE, uiName));
      names.push_back(uiName);
    }
  } else {
    // Half of these paths start at item; sub, num and rec share the other half equally.
    static const int kFirst[] = {0, 0, 0, 1, 2, 3};
    const int iFirst = kFirst[pick(6)];
    const TKUINT uiName = iFirst == 0   ? m_n.item
                          : iFirst == 1 ? m_n.sub
                          : iFirst == 2 ? m_n.num
                                        : m_n.rec;
    items.push_back(stepItem(CHILD_AXIS, ELEMENT_NODE, uiName));
    names.push_back(uiName);
    if (uiName == m_n.item && chance(30)) {
      items.push_back(stepItem(CHILD_AXIS, ELEMENT_NODE, m_n.sub));
      names.push_back(m_n.sub);
    }
  }
  // Predicates and positions on a random step: built in order, so the
  // items are inserted after that step.
  std::vector<QItem> out;
  size_t uiStep = 0;
  const size_t uiPredStep = static_cast<size_t>(pick(static_cast<int>(names.size())));
  for (const QItem &it : items) {
    out.push_back(it);
    // The chosen step qualifies for brackets, and each other step does in a fifth of the cases.
    // The two draws inside are separate, so a step can get a predicate, a position, both or
    // neither.
    if (uiStep == uiPredStep || chance(20)) {
      if (chance(75)) {
        out.push_back(opItem(AMBX_LBRACKET_OP));
        // Appends to out while the loop reads items, so the iteration is not disturbed and the
        // brackets land right behind their step.
        predicate(&out, 0, names[uiStep]);
        out.push_back(opItem(AMBX_RBRACKET_OP));
      }
      if (chance(15)) {
        out.push_back(opItem(AMBX_LBRACKET_OP));
        out.push_back(numItem(1 + static_cast<TKUINT64>(pick(2))));
        out.push_back(opItem(AMBX_RBRACKET_OP));
      }
    }
    uiStep++;
  }
  if (chance(20)) {
    // Added after the loop, so this last step carries no brackets. Such a path delivers
    // attributes, the case keyOf handles through the parent's id.
    out.push_back(stepItem(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, chance(50) ? m_n.a : m_n.n));
  }
  return out;
}

} // namespace query_gen
