// Fuzzes query building and running: the input is read as a sequence of
// building items (steps, operators, values, brackets, parentheses) fed to a
// query over a small fixed document in a temporary database. Every sequence
// either fails building with a status or runs forwards and backwards (and
// as a copy) without a crash or a leak.
//
// Item encoding: a kind byte, then its operands: 0 step (axis, node type,
// name), 1 operator (code, compare rules), 2 unsigned number, 3 text
// (length 0-7, then the bytes), 4 boolean, 5 signed number, 6 binary value
// (length 0-3, then the bytes), 7 an unknown boolean.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ambrox/db/db.h"
#include "ambrox/db/dbsystem.h"
#include "ambrox/dom/dict.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"

namespace {

IF_DbSystem *g_pSys = nullptr;
F_Db *g_pDb = nullptr;
char g_szDir[] = "/tmp/query_build_XXXXXX";
std::string g_path;

// The temporary database goes with the process.
void tearDown() {
  g_pDb->Release();
  g_pSys->dbRemove(g_path.c_str(), nullptr, nullptr, true);
  g_pSys->Release();
  rmdir(g_szDir);
}

void checkAt(RCODE rc, int iLine) {
  if (rc != TK_OK) {
    fprintf(stderr, "query_build: status 0x%X at line %d\n", static_cast<unsigned>(rc), iLine);
    abort();
  }
}
#define check(expr) checkAt((expr), __LINE__)

void setUp() {
  if (!mkdtemp(g_szDir)) {
    abort();
  }
  check(AmbAllocDbSystem(&g_pSys));
  IF_Db *pDb = nullptr;
  g_path = std::string(g_szDir) + "/q.db";
  check(static_cast<F_DbSystem *>(g_pSys)->dbCreate(g_path.c_str(), nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, false, &pDb));
  g_pDb = static_cast<F_Db *>(pDb);
  atexit(tearDown);
  // Elements 1-3 and attributes 1-2 hold text, attribute 3 numbers.
  check(g_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  F_Dict *pDict = nullptr;
  check(g_pDb->dictClone());
  check(g_pDb->getDictionary(&pDict));
  for (TKUINT ui = 1; ui <= 3; ui++) {
    check(pDict->setElementItem(ui, TEXT_DATA_TYPE | ITEM_STATE_ACTIVE));
    check(pDict->setAttributeItem(ui, (ui == 3 ? NUMBER_DATA_TYPE : TEXT_DATA_TYPE) |
                                          ITEM_STATE_ACTIVE));
  }
  // A transaction that changed no block commits nothing: the collection
  // record is written again so that the new dictionary version is linked.
  F_COLLECTION *pColl = nullptr;
  check(pDict->getCollection(AMBX_DATA_COLLECTION, &pColl));
  pColl->bNeedToUpdateNodes = true;
  check(g_pDb->transCommit(nullptr));
  // e1[a1=x a3=10](e2[a1=y](e3 "10", e3 "t"), e2, e3[a2=z]("hello"))
  check(g_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  IF_DOMNode *pDoc = nullptr, *pRoot = nullptr, *pE2 = nullptr, *pNode = nullptr;
  IF_DOMNode *pData = nullptr, *pAttr = nullptr;
  auto text = [&](IF_DOMNode *pElm, const char *psz) {
    check(pElm->createNode(g_pDb, DATA_NODE, 0, AMBX_LAST_CHILD, &pData, nullptr));
    check(pData->setUTF8(g_pDb, reinterpret_cast<const TKBYTE *>(psz),
                         static_cast<TKUINT>(strlen(psz)), true, 0));
  };
  auto attr = [&](IF_DOMNode *pElm, TKUINT uiName, const char *psz) {
    check(pElm->createAttribute(g_pDb, uiName, &pAttr));
    check(pElm->setAttributeValueUTF8(g_pDb, uiName, reinterpret_cast<const TKBYTE *>(psz),
                                      static_cast<TKUINT>(strlen(psz)), 0));
  };
  check(g_pDb->createDocument(AMBX_DATA_COLLECTION, &pDoc, nullptr));
  check(pDoc->createChildElement(g_pDb, 1, AMBX_LAST_CHILD, &pRoot, nullptr));
  attr(pRoot, 1, "x");
  check(pRoot->createAttribute(g_pDb, 3, &pAttr));
  check(pRoot->setAttributeValueUINT(g_pDb, 3, 10, 0));
  check(pRoot->createChildElement(g_pDb, 2, AMBX_LAST_CHILD, &pE2, nullptr));
  attr(pE2, 1, "y");
  check(pE2->createChildElement(g_pDb, 3, AMBX_LAST_CHILD, &pNode, nullptr));
  text(pNode, "10");
  check(pE2->createChildElement(g_pDb, 3, AMBX_LAST_CHILD, &pNode, nullptr));
  text(pNode, "t");
  check(pRoot->createChildElement(g_pDb, 2, AMBX_LAST_CHILD, &pNode, nullptr));
  check(pRoot->createChildElement(g_pDb, 3, AMBX_LAST_CHILD, &pNode, nullptr));
  attr(pNode, 2, "z");
  text(pNode, "hello");
  for (IF_DOMNode *p : {pDoc, pRoot, pE2, pNode, pData, pAttr}) {
    p->Release();
  }
  check(g_pDb->transCommit(nullptr));
}

class Reader {
public:
  Reader(const uint8_t *pData, size_t uiSize) : m_p(pData), m_end(pData + uiSize) {}
  bool more() const { return m_p < m_end; }
  uint8_t byte() { return m_p < m_end ? *m_p++ : 0; }

private:
  const uint8_t *m_p;
  const uint8_t *m_end;
};

RCODE feedItems(IF_Query *pQuery, Reader &in) {
  // Kept as numbers: "any type" (0xFFFF) lies outside the enumeration's
  // values, and a load of it from an enumeration-typed array is undefined.
  static const TKUINT kTypes[] = {ELEMENT_NODE, ATTRIBUTE_NODE, DATA_NODE, AMBX_ANY_NODE_TYPE};
  RCODE rc = TK_OK;
  for (int i = 0; rc == TK_OK && in.more() && i < 64; i++) {
    switch (in.byte() % 8) {
    case 0: {
      const auto eAxis = static_cast<eXPathAxisTypes>(in.byte() % 15);
      const auto eType = static_cast<eDomNodeType>(kTypes[in.byte() % 4]);
      rc = pQuery->addXPathComponent(eAxis, eType, in.byte() % 5, nullptr);
      break;
    }
    case 1: {
      const auto eOp = static_cast<eQueryOperators>(in.byte() % 28);
      rc = pQuery->addOperator(eOp, in.byte() & 0x0F, nullptr);
      break;
    }
    case 2:
      rc = pQuery->addUINTValue(in.byte() % 16);
      break;
    case 3: {
      char sz[8] = {};
      const size_t uiLen = in.byte() % 8;
      for (size_t j = 0; j < uiLen; j++) {
        sz[j] = static_cast<char>(in.byte());
      }
      rc = pQuery->addUTF8Value(sz, static_cast<TKUINT>(uiLen));
      break;
    }
    case 4:
      rc = pQuery->addBoolean(in.byte() & 1, false);
      break;
    case 5:
      rc = pQuery->addINTValue(static_cast<int8_t>(in.byte()));
      break;
    case 6: {
      uint8_t buf[3] = {};
      const size_t uiLen = in.byte() % 4;
      for (size_t j = 0; j < uiLen; j++) {
        buf[j] = in.byte();
      }
      rc = pQuery->addBinaryValue(buf, static_cast<TKUINT>(uiLen));
      break;
    }
    default:
      rc = pQuery->addBoolean(false, true);
      break;
    }
  }
  return rc;
}

void run(IF_Query *pQuery) {
  IF_DOMNode *pNode = nullptr;
  for (bool bForward : {true, false}) {
    RCODE rc = bForward ? pQuery->getFirst(g_pDb, &pNode, 0) : pQuery->getLast(g_pDb, &pNode, 0);
    for (int i = 0; rc == TK_OK && i < 50; i++) {
      rc = bForward ? pQuery->getNext(g_pDb, &pNode, 0, 1 + i % 3, nullptr)
                    : pQuery->getPrev(g_pDb, &pNode, 0, 1, nullptr);
      if (i == 3) {
        (void)pQuery->getCurrent(g_pDb, &pNode);
      }
    }
  }
  if (pNode) {
    pNode->Release();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uiSize) {
  static bool bSetUp = (setUp(), true);
  (void)bSetUp;
  Reader in(pData, uiSize);
  IF_Query *pQuery = nullptr;
  check(g_pSys->createIFQuery(&pQuery));
  if (feedItems(pQuery, in) == TK_OK) {
    check(g_pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
    IF_Query *pCopy = nullptr;
    check(g_pSys->createIFQuery(&pCopy));
    const RCODE rcCopy = pCopy->copyCriteria(pQuery);
    run(pQuery);
    if (rcCopy == TK_OK) {
      run(pCopy);
    }
    pCopy->Release();
    check(g_pDb->transAbort());
  }
  pQuery->Release();
  return 0;
}
