// Fuzz target: index definition documents. The input is a small program
// that writes an "Index" document (its attributes, a component tree, words
// and numbers) into the dictionary collection of a fixture database with a
// few elements and attributes; the document is finished in an update
// transaction, which is then aborted. Any input must end with success or a
// status: no crash, no leak, and the database stays usable.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodeaccess.h"

namespace {

// Ends the process by abort, which runs no static destructors: the fixture's directory and
// database then stay behind in /tmp.
[[noreturn]] void fail(const char *pszWhat, RCODE rc) {
  fprintf(stderr, "index_def fixture: %s failed with 0x%04X\n", pszWhat, static_cast<unsigned>(rc));
  abort();
}

// Attributes an input may set, on the index and on its components.
const TKUINT kIndexAttrs[] = {ATTR_NAME_TAG,  ATTR_DICT_NUMBER_TAG, 0xFFFFFE01,
                              0xFFFFFE02,     0xFFFFFE07,           0xFFFFFE08,
                              ATTR_STATE_TAG, 0xFFFFFE0F,           ATTR_ENC_ID_TAG};
// run() picks from this table and from kIndexAttrs with a byte modulo a literal 9, so both must
// keep nine entries unless that number changes with them.
const TKUINT kCompAttrs[] = {ATTR_NAME_TAG,
                             ATTR_TARGET_NAMESPACE_TAG,
                             ATTR_DICT_NUMBER_TAG,
                             0xFFFFFE09,
                             0xFFFFFE0A,
                             0xFFFFFE0B,
                             0xFFFFFE0C,
                             0xFFFFFE0D,
                             0xFFFFFE0E};
// Words that reach the deeper rules.
const char *const kWords[] = {"e1",
                              "e2",
                              "a1",
                              "a2",
                              "/",
                              "nosuch",
                              "value",
                              "presence",
                              "substring",
                              "eachword",
                              "metaphone",
                              "yes",
                              "no",
                              "caseinsensitive nospaces",
                              "sortdescending",
                              "abspos",
                              "abspos x",
                              "offline",
                              "suspended",
                              "online",
                              "DE",
                              "",
                              "urn:x",
                              "c1"};
// With 24 words, the 192 byte values that text() gives to this table share out evenly, eight to a
// word. Adding or moving words changes what existing inputs mean.
constexpr size_t kNumWords = sizeof(kWords) / sizeof(kWords[0]);
constexpr int kMaxDepth = 24;
constexpr int kMaxOps = 200;

// Decodes the fuzz bytes front to back. Reading past the end gives 0 and leaves the position
// alone, so a cut-short input still decodes to a complete last operation.
class Input {
public:
  Input(const uint8_t *p, size_t n) : m_p(p), m_n(n) {}
  bool more() const { return m_pos < m_n; }
  uint8_t byte() { return m_pos < m_n ? m_p[m_pos++] : 0; }
  TKUINT64 number() {
    // Small numbers mostly, any 64-bit value sometimes.
    const uint8_t uc = byte();
    // Byte 13, for instance, gives 5.
    if (uc < 200) {
      return uc % 8;
    }
    TKUINT64 v = 0;
    // The first byte sets the count of bytes that follow, high byte first: 200 reads one, 207 and
    // above read eight. So 201, 1, 2 gives 0x0102, or 258.
    for (int i = 0; i < (uc - 199) && i < 8; i++) {
      v = (v << 8) | byte();
    }
    return v;
  }
  std::string text() {
    const uint8_t uc = byte();
    // Byte 26 gives word 2, "a1".
    if (uc < 192) {
      return kWords[uc % kNumWords];
    }
    std::string s;
    // At most 47 characters, and fewer when the input ends first.
    const size_t uiLen = byte() % 48;
    for (size_t i = 0; i < uiLen && more(); i++) {
      // Setting bit 5 keeps NUL and the other control characters below 0x20 out, so the text has
      // no early end. Bytes from 0x80 up remain possible, so it need not be valid UTF-8.
      s += static_cast<char>(byte() | 0x20);
    }
    return s;
  }

private:
  const uint8_t *m_p;
  size_t m_n;
  size_t m_pos = 0;
};

// Owns the database system, one open handle and the temporary directory. Committed definitions and
// documents are made once and serve every input.
struct Fixture {
  IF_DbSystem *pSys = nullptr;
  F_Db *pDb = nullptr;
  std::string dir;

  Fixture() {
    // mkdtemp writes the final name into this buffer, so it must be a writable array.
    char szTemplate[] = "/tmp/ixdef_fuzz_XXXXXX";
    if (!mkdtemp(szTemplate)) {
      fail("mkdtemp", 0);
    }
    dir = szTemplate;
    IF_Db *p = nullptr;
    RCODE rc;
    if ((rc = AmbAllocDbSystem(&pSys)) != TK_OK) {
      fail("AmbAllocDbSystem", rc);
    }
    if ((rc = pSys->dbCreate((dir + "/f.db").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                             &p)) != TK_OK) {
      fail("dbCreate", rc);
    }
    pDb = static_cast<F_Db *>(p);
    TKUINT uiE1 = 0;
    TKUINT uiE2 = 0;
    TKUINT uiA1 = 0;
    TKUINT uiA2 = 0;
    TKUINT uiC1 = 0;
    // The names match entries of kWords, so an input can refer to definitions that exist. The
    // chain stops at the first failure, with its status in rc.
    if ((rc = pDb->createElementDef(nullptr, "e1", TEXT_DATA_TYPE, &uiE1, nullptr)) != TK_OK ||
        (rc = pDb->createElementDef(nullptr, "e2", NO_DATA_TYPE, &uiE2, nullptr)) != TK_OK ||
        (rc = pDb->createAttributeDef(nullptr, "a1", TEXT_DATA_TYPE, &uiA1, nullptr)) != TK_OK ||
        (rc = pDb->createAttributeDef(nullptr, "a2", NUMBER_DATA_TYPE, &uiA2, nullptr)) != TK_OK ||
        (rc = pDb->createCollectionDef("c1", &uiC1, 0)) != TK_OK) {
      fail("a definition", rc);
    }
    // A few documents for the builds to index.
    if ((rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0)) != TK_OK) {
      fail("transBegin", rc);
    }
    for (int i = 0; i < 3; i++) {
      IF_DOMNode *pRoot = nullptr;
      if ((rc = pDb->createRootElement(AMBX_DATA_COLLECTION, uiE1, &pRoot, nullptr)) != TK_OK) {
        fail("createRootElement", rc);
      }
      (void)pRoot->setUTF8(pDb, reinterpret_cast<const TKBYTE *>("some words"), 10, true, 0);
      (void)pRoot->setAttributeValueUTF8(pDb, uiA1, reinterpret_cast<const TKBYTE *>("x y"), 3, 0);
      (void)pDb->documentDone(pRoot);
      pRoot->Release();
    }
    // Committed here, the documents outlast the abort that ends each input's transaction.
    if ((rc = pDb->transCommit()) != TK_OK) {
      fail("transCommit", rc);
    }
  }
  ~Fixture() {
    if (pDb) {
      // The handle goes before the database is removed, and the files before the directory, since
      // rmdir takes only an empty one.
      pDb->Release();
    }
    if (pSys) {
      (void)pSys->dbRemove((dir + "/f.db").c_str(), nullptr, nullptr, true);
      pSys->Release();
    }
    rmdir(dir.c_str());
  }
};

// Built on the first call and destroyed at normal process exit.
Fixture &fixture() {
  static Fixture f;
  return f;
}

// Plays the input as operations on a tree of open nodes. Bytes 2, 0, 0, 0 open a component below
// the index, then set its first listed attribute, the name, to "e1".
void run(F_Db *pDb, Input &in) {
  IF_DOMNode *pRoot = nullptr;
  if (pDb->createRootElement(AMBX_DICT_COLLECTION, ELM_INDEX_TAG, &pRoot, nullptr) != TK_OK) {
    return;
  }
  // Slot i holds the reference to the open node at depth i. The extra slot is for the root, as
  // iDepth can reach kMaxDepth itself.
  IF_DOMNode *stack[kMaxDepth + 1] = {pRoot};
  int iDepth = 0;
  for (int iOps = 0; in.more() && iOps < kMaxOps; iOps++) {
    IF_DOMNode *pCur = stack[iDepth];
    const uint8_t op = in.byte() % 6;
    const bool bRoot = iDepth == 0;
    if (op == 0 || op == 1) {
      const TKUINT uiAttr = bRoot ? kIndexAttrs[in.byte() % 9] : kCompAttrs[in.byte() % 9];
      if (op == 0) {
        const std::string s = in.text();
        (void)pCur->setAttributeValueUTF8(pDb, uiAttr, reinterpret_cast<const TKBYTE *>(s.c_str()),
                                          static_cast<TKUINT>(s.size()), 0);
      } else {
        (void)pCur->setAttributeValueUINT64(pDb, uiAttr, in.number(), 0);
      }
    } else if ((op == 2 || op == 3) && iDepth < kMaxDepth) {
      IF_DOMNode *pChild = nullptr;
      // Depth grows only when the node was made; after a failure, later operations still apply to
      // the same parent. At full depth the operation does nothing.
      if (pCur->createNode(pDb, ELEMENT_NODE, op == 2 ? 0xFFFFFE04 : 0xFFFFFE05, AMBX_LAST_CHILD,
                           &pChild, nullptr) == TK_OK) {
        stack[++iDepth] = pChild;
      }
    } else if (op == 4 && iDepth > 0) {
      // The root is never closed here: documentDone still needs it after the loop.
      stack[iDepth--]->Release();
    } else if (op == 5) {
      // A child that is no component, which the reader skips.
      IF_DOMNode *pChild = nullptr;
      if (pCur->createNode(pDb, ELEMENT_NODE, ELM_ELEMENT_TAG, AMBX_LAST_CHILD, &pChild, nullptr) ==
          TK_OK) {
        pChild->Release();
      }
    }
  }
  // Releases the components the input left open, deepest first, and stops short of the root.
  while (iDepth > 0) {
    stack[iDepth--]->Release();
  }
  (void)pDb->documentDone(pRoot);
  pRoot->Release();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uiSize) {
  Fixture &f = fixture();
  // Inputs share one database, so each works inside its own update transaction and its changes are
  // dropped at the end. A begin that fails stops the process as a finding.
  RCODE rc = f.pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0);
  if (rc != TK_OK) {
    fail("transBegin", rc);
  }
  Input in(pData, uiSize);
  run(f.pDb, in);
  (void)f.pDb->transAbort();
  // The database is still whole: a definition can be read back.
  TKUINT uiNum = 0;
  // "e1" was committed with the fixture, so the abort must not have taken it away.
  if ((rc = f.pDb->getElementNameId(nullptr, "e1", &uiNum)) != TK_OK) {
    fail("reading a definition back", rc);
  }
  return 0;
}
