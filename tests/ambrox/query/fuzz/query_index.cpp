// Fuzzes index plans against scans: the input is read as a query's
// building items over a fixed database of random documents with several
// indexes. A query that builds runs as planned and again with setIndex(0)
// (a scan), forwards and backwards; a difference aborts the run: document
// queries must give the same documents, each once; path queries the same
// node set; with duplicate handling (the first input byte's low bit) each
// document once.
//
// Item encoding: a kind byte, then its operands: 0 step (axis, node type,
// name), 1 operator (code, compare rules), 2 number, 3 text (one of the
// fixture's words, or length 0-7 and the bytes), 4 binary value (length
// 0-3, then the bytes). Names and axes are taken modulo their tables.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/query/query.h"
#include "ambrox/storage/database.h"
#include "support/ixdef_writer.h"
#include "support/query_gen.h"

namespace {

using namespace ixdef_test;
using namespace query_gen;

// Answers each generated query twice over one shared database and compares the outcomes. The first
// call to LLVMFuzzerTestOneInput fills g_pDb and g_names through setUp, and later calls reuse
// them, so nothing else here may run before it. Each input goes through decode once; runOnce then
// takes the same items twice, builds a new query each time and hands back an Outcome. Query errors
// travel in that Outcome to be compared, while errors in the surrounding database calls abort at
// once through check.
IxDb *g_pDb = nullptr;
Names g_names;

void checkAt(RCODE rc, int iLine) {
  if (rc != TK_OK) {
    fprintf(stderr, "query_index: status 0x%X at line %d\n", static_cast<unsigned>(rc), iLine);
    abort();
  }
}
// A macro, so that __LINE__ is the line of the failing call and not one inside checkAt.
#define check(expr) checkAt((expr), __LINE__)

void tearDown() {
  delete g_pDb;
  g_pDb = nullptr;
}

RCODE setText(F_Db *pDb, IF_DOMNode *pNode, const std::string &s) {
  return pNode->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(s.c_str()),
                        static_cast<TKUINT>(s.size()), true, 0);
}

// Needs an open update transaction and the names already in g_names. Each optional part depends on
// its own draw, so items lacking a text, an attribute or a child occur beside full ones. Adding or
// reordering a draw changes every later document, because all of them share one generator.
void addDoc(F_Db *pDb, std::mt19937 &rng) {
  IF_DOMNode *pRoot = nullptr;
  check(pDb->createRootElement(AMBX_DATA_COLLECTION, g_names.rec, &pRoot, nullptr));
  const int iItems = static_cast<int>(rng() % 4);
  for (int i = 0; i < iItems; i++) {
    IF_DOMNode *pItem = nullptr, *pKid = nullptr;
    check(pRoot->createNode(pDb, ELEMENT_NODE, g_names.item, AMBX_LAST_CHILD, &pItem, nullptr));
    if (rng() % 4) {
      check(setText(pDb, pItem, randomText(rng)));
    }
    if (rng() % 3) {
      const std::string a = randomText(rng);
      check(pItem->setAttributeValueUTF8(pDb, g_names.a,
                                         reinterpret_cast<const TKBYTE *>(a.c_str()),
                                         static_cast<TKUINT>(a.size()), 0));
    }
    if (rng() % 2) {
      // Stored numbers are 0 to 39, while decode makes query numbers 0 to 47, so 40 to 47 lie
      // above every stored value.
      check(pItem->setAttributeValueUINT64(pDb, g_names.n, rng() % 40, 0));
    }
    if (rng() % 2) {
      check(pItem->createNode(pDb, ELEMENT_NODE, g_names.sub, AMBX_LAST_CHILD, &pKid, nullptr));
      check(setText(pDb, pKid, randomText(rng)));
      // pKid is reused for the num child below, so this reference is given up and the pointer
      // cleared first.
      pKid->Release();
      pKid = nullptr;
    }
    if (rng() % 3 == 0) {
      check(pItem->createNode(pDb, ELEMENT_NODE, g_names.num, AMBX_LAST_CHILD, &pKid, nullptr));
      check(pKid->setUINT64(pDb, rng() % 40, 0));
      pKid->Release();
      pKid = nullptr;
    }
    pItem->Release();
  }
  check(pDb->documentDone(pRoot));
  pRoot->Release();
}

void setUp() {
  g_pDb = new IxDb;
  check(g_pDb->create());
  // Registered only once the database exists. abort() does not run atexit handlers, so tearDown
  // runs on a normal exit and not after a failed check.
  atexit(tearDown);
  g_names.rec = g_pDb->element("rec", NO_DATA_TYPE);
  g_names.item = g_pDb->element("item", TEXT_DATA_TYPE);
  g_names.sub = g_pDb->element("sub", TEXT_DATA_TYPE);
  g_names.num = g_pDb->element("num", NUMBER_DATA_TYPE);
  g_names.bin = g_pDb->element("bin", BINARY_DATA_TYPE);
  g_names.a = g_pDb->attribute("a", TEXT_DATA_TYPE);
  g_names.n = g_pDb->attribute("n", NUMBER_DATA_TYPE);
  g_names.b = g_pDb->attribute("b", BINARY_DATA_TYPE);
  F_Db *pDb = g_pDb->db();
  // The fixed seed repeats the same draws in every process, so a saved input meets the same
  // documents when it is run again.
  std::mt19937 rng(20261215);
  check(pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  for (int i = 0; i < 40; i++) {
    addDoc(pDb, rng);
  }
  check(pDb->transCommit(nullptr));
  // Defined after the first 40 documents are committed, so the indexes start from existing data;
  // the transaction that follows then changes documents under them.
  const IxDesc indexes[] = {
      IxDesc("item_value").comp(elm("item").key(1)),
      IxDesc("a_ci").comp(attr("a").key(1).rules("caseinsensitive").limit(12)),
      IxDesc("n_value").comp(elm("item").kid(attr("n").key(1))),
      IxDesc("sub_meta").comp(elm("sub").key(1).on("metaphone")),
      IxDesc("sub_words").comp(elm("sub").key(1).on("eachword")),
      IxDesc("a_substring").comp(attr("a").key(1).on("substring").limit(6)),
      IxDesc("num_desc").comp(elm("num").key(1).rules("sortdescending")),
      IxDesc("item_presence").comp(elm("item").key(1).on("presence")),
  };
  check(pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  for (const IxDesc &d : indexes) {
    check(writeIndexDef(pDb, d));
  }
  check(pDb->transCommit(nullptr));
  // Changes after the build.
  check(pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  for (int i = 0; i < 5; i++) {
    addDoc(pDb, rng);
  }
  // With 40 documents before the indexes and 5 after, this delete leaves 44.
  IF_DOMNode *pDoc = nullptr;
  check(pDb->getFirstDocument(AMBX_DATA_COLLECTION, &pDoc));
  check(pDoc->deleteNode(pDb));
  pDoc->Release();
  check(pDb->transCommit(nullptr));
}

std::vector<QItem> decode(const uint8_t *pData, size_t uiSize) {
  static const TKUINT kAxes[] = {ROOT_AXIS,      CHILD_AXIS, DESCENDANT_AXIS, PARENT_AXIS,
                                 ATTRIBUTE_AXIS, SELF_AXIS,  META_AXIS};
  static const TKUINT kTypes[] = {ELEMENT_NODE, ATTRIBUTE_NODE, AMBX_ANY_NODE_TYPE};
  static const char *const kTexts[] = {"alpha", "Beta", "gamma-ray", "smith",  "al*",
                                       "*ta",   "eta",  "thé",       "q*end1", "KAPPA"};
  const TKUINT elms[] = {g_names.rec, g_names.item, g_names.sub, g_names.num, 0};
  const TKUINT attrs[] = {g_names.a, g_names.n, g_names.b, 0};
  std::vector<QItem> items;
  size_t i = 0;
  // Past the end this yields 0, so an item cut short is completed with zeros. The loop still ends,
  // since each turn reads at least the kind byte.
  auto next = [&]() -> uint8_t { return i < uiSize ? pData[i++] : 0; };
  while (i < uiSize && items.size() < 40) {
    QItem it;
    switch (next() % 5) {
    case 0: {
      it.kind = QItem::STEP;
      it.a = kAxes[next() % 7];
      it.b = kTypes[next() % 3];
      const uint8_t ucName = next();
      // The meta axis is tested first, so its name is a number from 1 to 8 whatever the node type.
      // AMBX_ANY_NODE_TYPE draws from the element names. For example, operand bytes 1, 0, 6 give
      // CHILD_AXIS, ELEMENT_NODE and, as 6 % 5 is 1, the name item.
      it.c = it.a == META_AXIS        ? 1 + ucName % 8
             : it.b == ATTRIBUTE_NODE ? attrs[ucName % 4]
                                      : elms[ucName % 5];
      break;
    }
    case 1:
      it.kind = QItem::OP;
      it.a = 1 + next() % 24;
      it.b = next() & 0x1F;
      break;
    case 2:
      it.kind = QItem::UINT64;
      it.u = next() % 48;
      break;
    case 3: {
      it.kind = QItem::TEXT;
      const uint8_t ucLen = next();
      // Byte 23 picks word 3, "smith"; byte 131 takes the next 131 % 8 = 3 input bytes as they
      // are, which need not be valid UTF-8.
      if (ucLen < 128) {
        it.text = kTexts[ucLen % 10];
      } else {
        for (int k = 0; k < ucLen % 8; k++) {
          it.text += static_cast<char>(next());
        }
      }
      break;
    }
    default: {
      it.kind = QItem::BINARY;
      const int iLen = next() % 4;
      for (int k = 0; k < iLen; k++) {
        // Only byte values 0 to 2 are used, so short binary values often coincide or share a
        // prefix.
        it.text += static_cast<char>(next() % 3);
      }
      break;
    }
    }
    items.push_back(it);
  }
  return items;
}

// The results stay in vectors, repeats included, because the duplicate check compares their sizes
// with those of sets.
struct Outcome {
  RCODE rc = 0;
  std::vector<NodeKey> fwd, bwd;
  bool bPath = false;
};

// rc keeps the first failure, and later query steps are skipped after it. The transaction is begun
// even then, so the abort at the end has one to close.
Outcome runOnce(const std::vector<QItem> &items, bool bScan, bool bDups) {
  Outcome out;
  F_Db *pDb = g_pDb->db();
  IF_Query *pQuery = nullptr;
  check(g_pDb->sys()->createIFQuery(&pQuery));
  out.rc = feedItems(pQuery, items);
  if (out.rc == TK_OK && bScan) {
    out.rc = pQuery->setIndex(0);
  }
  pQuery->setDupHandling(bDups);
  check(pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
  if (out.rc == TK_OK) {
    out.rc = runToEnd(pDb, pQuery, true, &out.fwd);
  }
  if (out.rc == TK_OK) {
    out.rc = runToEnd(pDb, pQuery, false, &out.bwd);
  }
  out.bPath = static_cast<F_Query *>(pQuery)->isPathQuery();
  (void)pDb->transAbort();
  pQuery->Release();
  return out;
}

void fail(const char *pszWhat, const std::vector<QItem> &items) {
  fprintf(stderr, "query_index: %s:%s\n", pszWhat, itemsText(items, g_names).c_str());
  abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uiSize) {
  if (!g_pDb) {
    setUp();
  }
  if (!uiSize) {
    return 0;
  }
  const bool bDups = pData[0] & 1;
  const std::vector<QItem> items = decode(pData + 1, uiSize - 1);
  const Outcome plan = runOnce(items, false, bDups);
  const Outcome scan = runOnce(items, true, bDups);
  // Both runs failing with the same status is an accepted outcome; only a difference is reported.
  if (plan.rc != scan.rc) {
    fprintf(stderr, "query_index: planned 0x%X, scanned 0x%X\n", static_cast<unsigned>(plan.rc),
            static_cast<unsigned>(scan.rc));
    fail("statuses differ", items);
  }
  if (plan.rc != TK_OK) {
    return 0;
  }
  // Sets drop order and repeats, so a plan may return nodes in another order than the scan.
  const std::set<NodeKey> want(scan.fwd.begin(), scan.fwd.end());
  const std::set<NodeKey> fwd(plan.fwd.begin(), plan.fwd.end());
  const std::set<NodeKey> bwd(plan.bwd.begin(), plan.bwd.end());
  if (want != fwd || want != bwd) {
    fail("results differ", items);
  }
  // A repeated key makes the set smaller than its vector: A, B, A gives 2 against 3. Path queries
  // may repeat a node while duplicate handling is off.
  if ((!plan.bPath || bDups) && (fwd.size() != plan.fwd.size() || bwd.size() != plan.bwd.size())) {
    fail("a document twice", items);
  }
  return 0;
}
