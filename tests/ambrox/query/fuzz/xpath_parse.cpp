// Fuzzes query text: the input is the text of a query, as UTF-8 when the
// first byte's low bit is 0 and as UTF-16 (little-endian pairs after the
// first byte) when it is 1, given to setupQueryExpr on a query over three
// small documents in a temporary database whose dictionary defines the
// names the seeds use. A text that parses is run for up to 50 results, with
// a status object that stops the call after 100,000 nodes read. Every input
// ends with a status or results, never a crash, a hang or a leak.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/db/dbsystem.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"

namespace {

IF_DbSystem *g_pSys = nullptr;
F_Db *g_pDb = nullptr;
char g_szDir[] = "/tmp/xpath_parse_XXXXXX";
std::string g_path;

void tearDown() {
  g_pDb->Release();
  g_pSys->dbRemove(g_path.c_str(), nullptr, nullptr, true);
  g_pSys->Release();
  rmdir(g_szDir);
}

void checkAt(RCODE rc, int iLine) {
  if (rc != TK_OK) {
    fprintf(stderr, "xpath_parse: status 0x%X at line %d\n", static_cast<unsigned>(rc), iLine);
    abort();
  }
}
#define check(expr) checkAt((expr), __LINE__)

// Elements a, b, c, and, true, binary, x (in no namespace, urn:p and
// urn:d); attributes x, y and x in urn:p.
struct Def {
  bool bElement;
  const char *pszNs;
  const char *pszName;
  TKUINT uiNum;
};
const Def kDefs[] = {
    {true, nullptr, "a", 1001},   {true, nullptr, "b", 1002},    {true, nullptr, "c", 1003},
    {true, nullptr, "and", 1004}, {true, nullptr, "true", 1005}, {true, nullptr, "binary", 1006},
    {true, nullptr, "x", 1010},   {true, "urn:p", "x", 1011},    {true, "urn:d", "x", 1012},
    {false, nullptr, "x", 2001},  {false, nullptr, "y", 2002},   {false, "urn:p", "x", 2003},
};

void setUp() {
  if (!mkdtemp(g_szDir)) {
    abort();
  }
  check(AmbAllocDbSystem(&g_pSys));
  IF_Db *pDb = nullptr;
  g_path = std::string(g_szDir) + "/x.db";
  check(static_cast<F_DbSystem *>(g_pSys)->dbCreate(g_path.c_str(), nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, false, &pDb));
  g_pDb = static_cast<F_Db *>(pDb);
  atexit(tearDown);
  for (const Def &def : kDefs) {
    TKUINT uiNum = def.uiNum;
    check(def.bElement
              ? g_pDb->createElementDef(def.pszNs, def.pszName, TEXT_DATA_TYPE, &uiNum, nullptr)
              : g_pDb->createAttributeDef(def.pszNs, def.pszName, TEXT_DATA_TYPE, &uiNum, nullptr));
  }
  // <a x="1"><b>t</b><c>10</c></a>, <b y="2"><a/><x>u</x></b>, <c><a><a/></a></c>
  check(g_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  IF_DOMNode *pDoc = nullptr, *pRoot = nullptr, *pNode = nullptr, *pData = nullptr;
  IF_DOMNode *pAttr = nullptr;
  auto child = [&](IF_DOMNode *pParent, TKUINT uiName, const char *pszText) {
    check(pParent->createChildElement(g_pDb, uiName, AMBX_LAST_CHILD, &pNode, nullptr));
    if (pszText) {
      check(pNode->createNode(g_pDb, DATA_NODE, 0, AMBX_LAST_CHILD, &pData, nullptr));
      check(pData->setUTF8(g_pDb, reinterpret_cast<const TKBYTE *>(pszText),
                           static_cast<TKUINT>(strlen(pszText)), true, 0));
    }
  };
  auto attr = [&](IF_DOMNode *pElm, TKUINT uiName, const char *psz) {
    check(pElm->createAttribute(g_pDb, uiName, &pAttr));
    check(pElm->setAttributeValueUTF8(g_pDb, uiName, reinterpret_cast<const TKBYTE *>(psz),
                                      static_cast<TKUINT>(strlen(psz)), 0));
  };
  check(g_pDb->createDocument(AMBX_DATA_COLLECTION, &pDoc, nullptr));
  check(pDoc->createChildElement(g_pDb, 1001, AMBX_LAST_CHILD, &pRoot, nullptr));
  attr(pRoot, 2001, "1");
  child(pRoot, 1002, "t");
  child(pRoot, 1003, "10");
  check(g_pDb->createDocument(AMBX_DATA_COLLECTION, &pDoc, nullptr));
  check(pDoc->createChildElement(g_pDb, 1002, AMBX_LAST_CHILD, &pRoot, nullptr));
  attr(pRoot, 2002, "2");
  child(pRoot, 1001, nullptr);
  child(pRoot, 1010, "u");
  check(g_pDb->createDocument(AMBX_DATA_COLLECTION, &pDoc, nullptr));
  check(pDoc->createChildElement(g_pDb, 1003, AMBX_LAST_CHILD, &pRoot, nullptr));
  child(pRoot, 1001, nullptr);
  IF_DOMNode *pInner = pNode;
  pInner->AddRef();
  child(pInner, 1001, nullptr);
  pInner->Release();
  for (IF_DOMNode *p : {pDoc, pRoot, pNode, pData, pAttr}) {
    if (p) {
      p->Release();
    }
  }
  check(g_pDb->transCommit(nullptr));
}

// Stops a call after 100,000 nodes read.
class NodeBudget : public IF_QueryStatus {
public:
  RCODE queryStatus(AMBX_OPT_INFO *pInfo) override {
    return pInfo && pInfo->ui64NodesRead > 100000 ? DB_ERR_CALLBACK_ABORT : TK_OK;
  }
  RCODE newSource(AMBX_OPT_INFO *) override { return TK_OK; }
  RCODE resultSetStatus(TKUINT64, TKUINT64, bool) override { return TK_OK; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uiSize) {
  static bool bSetUp = (setUp(), true);
  (void)bSetUp;
  if (!uiSize) {
    return 0;
  }
  IF_Query *pQuery = nullptr;
  check(g_pSys->createIFQuery(&pQuery));
  RCODE rc;
  if (pData[0] & 1) {
    std::vector<TKUINT16> text;
    for (size_t i = 1; i + 1 < uiSize; i += 2) {
      text.push_back(static_cast<TKUINT16>(pData[i] | (pData[i + 1] << 8)));
    }
    text.push_back(0);
    rc = pQuery->setupQueryExpr(g_pDb, text.data());
  } else {
    const std::string text(reinterpret_cast<const char *>(pData + 1), uiSize - 1);
    rc = pQuery->setupQueryExpr(g_pDb, text.c_str());
  }
  if (rc == TK_OK) {
    NodeBudget *pBudget = f_new NodeBudget;
    pQuery->setQueryStatusObject(pBudget);
    pBudget->Release();
    check(g_pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
    IF_DOMNode *pNode = nullptr;
    rc = pQuery->getFirst(g_pDb, &pNode, 0);
    for (int i = 0; rc == TK_OK && i < 49; i++) {
      rc = pQuery->getNext(g_pDb, &pNode, 0, 1, nullptr);
    }
    if (pNode) {
      pNode->Release();
    }
    check(g_pDb->transAbort());
  }
  pQuery->Release();
  return 0;
}
