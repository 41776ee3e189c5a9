// Tree edits and value changes through real logs, crashed and recovered.
//
// Two workloads, each one vehicle of the crash harness run in a child
// process that re-executes this program:
// - tree edits: the tree model runner's batches (node creates, deletes,
//   children deletes, moves), some aborted; the parent replays the same
//   seed on a reference database to know the model after any batch;
// - values: every step one transaction that makes a document with a text,
//   a binary and a number child, a meta value and attribute values (a
//   200,000-byte text streamed in pieces every fourth step, an empty text
//   every fourth, a binary above 64 KiB every third), and edits older
//   documents: values cleared, numbers and texts replaced, children,
//   children by name and whole documents deleted, a child moved.
//
// Each workload is killed with SIGKILL at a random moment (checkpoint
// interval 0), and also run for a fixed number of steps with no checkpoint
// after its start and left without a close, so that recovery replays
// every packet it wrote; that run shows which packet types the log held
// and which the replay reported.
//
// Rounds: 3 per workload by default; "--docs-kill9-rounds=N" runs N, and
// "--docs-kill9-seed=S" repeats a run (the seed is printed).
#include "replay/support/replay_status.h"
#include "support/crash_harness.h"
#include "support/doc_db.h"
#include "support/reserved_trees.h"
#include "support/rfl_env.h"
#include "support/tree_model.h"

#include "ambrox/db/db.h"
#include "ambrox/dom/nodecache.h"
#include "ambrox/storage/checkpoint_seam.h"
#include "ambrox/storage/rfl_seam.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace crash_harness;
using doc_test::COLL;
using replay_support::CountingStatus;
using replay_support::loggedTypes;

namespace {

// Recorded beside a batch's acknowledgement when its commit changed
// nothing.
constexpr TKUINT kEmptyCommitVehicle = 0xFFFFFFFEu;

std::string hex(RCODE rc) {
  char sz[16];
  snprintf(sz, sizeof(sz), "0x%X", static_cast<unsigned>(rc));
  return sz;
}

// ---------------------------------------------------------------------------
// Tree edits
// ---------------------------------------------------------------------------

// Each step is one batch of the runner; a committed batch is acknowledged
// by its step number. The parent rebuilds the model by running the same
// seed on a fresh database (the runner's draws depend only on its seed and
// model, and node ids on the collection's first id).
class TreeVehicle : public Vehicle {
public:
  TreeVehicle(TKUINT uiId, TKUINT64 ui64Seed, IF_DbSystem *pSys, std::string refPath)
      : m_uiId(uiId), m_ui64Seed(ui64Seed), m_pSys(pSys), m_refPath(std::move(refPath)),
        m_runner(ui64Seed) {}
  const char *name() const override { return "tree edits"; }
  RCODE prepare(F_Db *) override { return TK_OK; }
  RCODE step(F_Db *pDb, AckLog &log, TKUINT uiStep) override {
    RCODE rc = TK_OK;
    if (!m_bStarted) {
      if ((rc = m_runner.init(pDb)) != TK_OK) {
        return rc;
      }
      m_bStarted = true;
    }
    TKUINT uiOps = 0;
    bool bCommitted = false;
    bool bEmpty = false;
    const std::string err = m_runner.runBatch(pDb, 10, &uiOps, &bCommitted, &bEmpty);
    if (!err.empty()) {
      fprintf(stderr, "tree batch %lu: %s\n", static_cast<unsigned long>(uiStep), err.c_str());
      return TK_ERR_FAILURE;
    }
    if (bCommitted) {
      log.record(m_uiId, uiStep);
      if (bEmpty) {
        log.record(kEmptyCommitVehicle, uiStep);
      }
    }
    return TK_OK;
  }
  // The model after the last acknowledged batch, or after the next batch
  // that commits (in flight when the child died).
  std::string verify(F_Db *pDb, const std::vector<Ack> &acks) override {
    const long lLast = crash_harness::lastAckedStep(acks, m_uiId);
    Workload none;
    IF_Db *pRef = nullptr;
    RCODE rc = createDatabase(m_pSys, m_refPath, none);
    if (rc != TK_OK ||
        (rc = m_pSys->dbOpen(m_refPath.c_str(), nullptr, nullptr, nullptr, true, &pRef)) != TK_OK) {
      return "reference database: " + hex(rc);
    }
    F_Db *pRefDb = static_cast<F_Db *>(pRef);
    tree_test::TreeModelRunner ref(m_ui64Seed);
    std::string why;
    if ((rc = ref.init(pRefDb)) != TK_OK) {
      why = "reference init: " + hex(rc);
    }
    bool bCommitted = false;
    for (long l = 0; why.empty() && l <= lLast; l++) {
      TKUINT uiOps = 0;
      why = ref.runBatch(pRefDb, 10, &uiOps, &bCommitted);
    }
    // The runner's check runs in a read transaction of its own.
    (void)pDb->transAbort();
    if (why.empty()) {
      why = ref.check(pDb);
      if (!why.empty()) {
        std::string next;
        bCommitted = false;
        for (int i = 0; next.empty() && !bCommitted && i < 1000; i++) {
          TKUINT uiOps = 0;
          next = ref.runBatch(pRefDb, 10, &uiOps, &bCommitted);
        }
        if (next.empty() && (next = ref.check(pDb)).empty()) {
          why.clear();
        } else {
          why = "tree edits, last acknowledged batch " + std::to_string(lLast) + ": " + why +
                "; after the next committed batch: " + next;
        }
      }
    }
    (void)pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr);
    pRef->Release();
    (void)m_pSys->dbRemove(m_refPath.c_str(), nullptr, nullptr, true);
    return why;
  }

private:
  TKUINT m_uiId;
  TKUINT64 m_ui64Seed;
  IF_DbSystem *m_pSys;
  std::string m_refPath;
  tree_test::TreeModelRunner m_runner;
  bool m_bStarted = false;
};

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

// Element names: the document root (text), and its children.
constexpr TKUINT kRoot = 1;
constexpr TKUINT kText = 2;
constexpr TKUINT kNumber = 201;
constexpr TKUINT kBinary = 202;
// Attributes of the root: its step (number), a text and a binary one.
constexpr TKUINT kAttrStep = doc_test::ATTR_NUMBER;
constexpr TKUINT kAttrText = 2;
constexpr TKUINT kAttrBinary = doc_test::ATTR_BINARY;

constexpr TKUINT kLongText = 200000;
constexpr TKUINT kLongBinary = 100000;

struct ChildModel {
  TKUINT uiName = 0;
  std::string value; // text or bytes
  TKINT64 i64Number = 0;
  // The text was streamed, so it lives in a data child of the element: a
  // clear of the element leaves it (the workload clears only others).
  bool bInDataChild = false;
  bool operator==(const ChildModel &o) const {
    return uiName == o.uiName && value == o.value && i64Number == o.i64Number;
  }
};

struct DocModel {
  TKUINT64 ui64Meta = 0;
  std::string attrText;
  std::string attrBinary;
  std::vector<ChildModel> kids;
};

// Documents by the step that made them.
using ValueModel = std::map<TKUINT, DocModel>;

enum class VOp {
  NewDoc,
  ClearText,
  ClearAttr,
  SetNumber,
  SetText,
  DeleteBinary,
  DeleteTexts,
  MoveNumber,
  DeleteDoc
};

struct ValueOp {
  VOp eKind;
  TKUINT uiDoc; // the step whose document the op changes
  std::string text;
  TKINT64 i64Number;
};

std::string longText(TKUINT uiStep) {
  std::string s(kLongText, 'a');
  for (TKUINT ui = 0; ui < kLongText; ui++) {
    s[ui] = static_cast<char>('a' + (ui * 7 + uiStep) % 26);
  }
  return s;
}

std::string textOf(TKUINT uiStep) {
  switch (uiStep % 4) {
  case 0:
    return longText(uiStep);
  case 1:
    return "";
  default:
    return "value " + std::to_string(uiStep);
  }
}

std::string bytesOf(TKUINT uiStep) {
  std::string s(uiStep % 3 == 0 ? kLongBinary : 17, '\0');
  for (size_t ui = 0; ui < s.size(); ui++) {
    s[ui] = static_cast<char>(ui * 13 + uiStep);
  }
  return s;
}

TKINT64 numberOf(TKUINT uiStep, TKUINT uiSalt) {
  const TKINT64 i64 = static_cast<TKINT64>(uiStep) * 1000000000000LL + uiSalt;
  return uiStep % 2 ? -i64 : i64;
}

bool valueStepAborts(TKUINT uiStep) {
  return uiStep % 5 == 4;
}

ChildModel *childOf(DocModel &d, TKUINT uiName) {
  for (ChildModel &c : d.kids) {
    if (c.uiName == uiName) {
      return &c;
    }
  }
  return nullptr;
}

// The ops of a step, applied to the model as they are planned.
std::vector<ValueOp> planValueStep(ValueModel &m, TKUINT uiStep) {
  std::mt19937 gen(uiStep * 104729u + 3u);
  auto pick = [&gen](TKUINT n) { return static_cast<TKUINT>(gen() % n); };
  std::vector<ValueOp> ops;
  std::vector<TKUINT> older;
  for (const auto &e : m) {
    older.push_back(e.first);
  }
  DocModel &d = m[uiStep];
  d.ui64Meta = uiStep * 31ull + 7;
  d.attrText = uiStep % 4 == 1 ? "" : "attr " + std::to_string(uiStep);
  d.attrBinary = std::string("\x01\x00\x02\xff", 4) + std::to_string(uiStep);
  d.kids.push_back({kText, textOf(uiStep), 0, uiStep % 4 == 0});
  d.kids.push_back({kBinary, bytesOf(uiStep), 0, false});
  d.kids.push_back({kNumber, "", numberOf(uiStep, 5), false});
  ops.push_back({VOp::NewDoc, uiStep, "", 0});
  for (TKUINT uiEdit = 0; uiEdit < 2 && !older.empty(); uiEdit++) {
    const TKUINT uiDoc = older[pick(static_cast<TKUINT>(older.size()))];
    if (!m.count(uiDoc)) {
      continue;
    }
    DocModel &o = m[uiDoc];
    switch (pick(9)) {
    case 0:
      if (ChildModel *c = childOf(o, kText); c && !c->bInDataChild) {
        c->value.clear();
        ops.push_back({VOp::ClearText, uiDoc, "", 0});
      }
      break;
    case 1:
      o.attrText.clear();
      ops.push_back({VOp::ClearAttr, uiDoc, "", 0});
      break;
    case 2:
    case 3:
      if (ChildModel *c = childOf(o, kNumber)) {
        c->i64Number = numberOf(uiStep + 1, 11);
        ops.push_back({VOp::SetNumber, uiDoc, "", c->i64Number});
      }
      break;
    case 4:
      if (ChildModel *c = childOf(o, kText)) {
        // Given whole, the value replaces the data child.
        c->value = "edit " + std::to_string(uiStep);
        c->bInDataChild = false;
        ops.push_back({VOp::SetText, uiDoc, c->value, 0});
      }
      break;
    case 5:
      for (size_t ui = 0; ui < o.kids.size(); ui++) {
        if (o.kids[ui].uiName == kBinary) {
          o.kids.erase(o.kids.begin() + static_cast<long>(ui));
          ops.push_back({VOp::DeleteBinary, uiDoc, "", 0});
          break;
        }
      }
      break;
    case 6:
      if (childOf(o, kText)) {
        for (size_t ui = 0; ui < o.kids.size(); ui++) {
          if (o.kids[ui].uiName == kText) {
            o.kids.erase(o.kids.begin() + static_cast<long>(ui));
            break;
          }
        }
        ops.push_back({VOp::DeleteTexts, uiDoc, "", 0});
      }
      break;
    case 7:
      if (o.kids.size() > 1 && o.kids.back().uiName == kNumber) {
        ChildModel c = o.kids.back();
        o.kids.pop_back();
        o.kids.insert(o.kids.begin(), c);
        ops.push_back({VOp::MoveNumber, uiDoc, "", 0});
      }
      break;
    default:
      if (m.size() > 4) {
        m.erase(uiDoc);
        ops.push_back({VOp::DeleteDoc, uiDoc, "", 0});
      }
      break;
    }
  }
  return ops;
}

ValueModel valueModelAfter(long lLast) {
  ValueModel m;
  for (long l = 0; l <= lLast; l++) {
    ValueModel next = m;
    planValueStep(next, static_cast<TKUINT>(l));
    if (!valueStepAborts(static_cast<TKUINT>(l))) {
      m = std::move(next);
    }
  }
  return m;
}

// Holds one node handle and releases it.
struct Node {
  IF_DOMNode *p = nullptr;
  ~Node() { reset(); }
  void reset() {
    if (p) {
      p->Release();
      p = nullptr;
    }
  }
  IF_DOMNode **out() {
    reset();
    return &p;
  }
  F_DOMNode *f() { return static_cast<F_DOMNode *>(p); }
};

// Streams a text in pieces of 1 to 40,000 bytes.
RCODE streamText(F_Db *pDb, IF_DOMNode *pNode, const std::string &text, TKUINT uiStep) {
  std::mt19937 gen(uiStep);
  size_t uiPos = 0;
  while (uiPos < text.size()) {
    const size_t uiLen = std::min<size_t>(1 + gen() % 40000, text.size() - uiPos);
    const bool bLast = uiPos + uiLen == text.size();
    const RCODE rc = pNode->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(text.data() + uiPos),
                                    static_cast<TKUINT>(uiLen), bLast, 0);
    if (rc != TK_OK) {
      return rc;
    }
    uiPos += uiLen;
  }
  return TK_OK;
}

RCODE setText(F_Db *pDb, IF_DOMNode *pNode, const std::string &text) {
  // Length 0 reads up to the NUL: the empty text is given as "".
  return pNode->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(text.c_str()),
                        static_cast<TKUINT>(text.size()), true, 0);
}

RCODE setNumber(F_Db *pDb, IF_DOMNode *pNode, TKINT64 i64) {
  return i64 < 0 ? pNode->setINT64(pDb, i64, 0)
                 : pNode->setUINT64(pDb, static_cast<TKUINT64>(i64), 0);
}

// Makes the step's document as the model has it.
RCODE newDoc(F_Db *pDb, TKUINT uiStep, const DocModel &d, TKUINT64 *pui64Root) {
  Node root;
  RCODE rc = pDb->createRootElement(COLL, kRoot, root.out(), pui64Root);
  if (rc != TK_OK || (rc = root.p->setAttributeValueUINT64(pDb, kAttrStep, uiStep, 0)) != TK_OK ||
      (rc = root.p->setMetaValue(pDb, d.ui64Meta)) != TK_OK ||
      (rc = root.p->setAttributeValueUTF8(pDb, kAttrText,
                                          reinterpret_cast<const TKBYTE *>(d.attrText.c_str()),
                                          static_cast<TKUINT>(d.attrText.size()), 0)) != TK_OK ||
      (rc = root.p->setAttributeValueBinary(pDb, kAttrBinary, d.attrBinary.data(),
                                            static_cast<TKUINT>(d.attrBinary.size()), 0)) !=
          TK_OK) {
    return rc;
  }
  for (const ChildModel &c : d.kids) {
    Node kid;
    TKUINT64 ui64Id = 0;
    if ((rc = root.p->createNode(pDb, ELEMENT_NODE, c.uiName, AMBX_LAST_CHILD, kid.out(),
                                 &ui64Id)) != TK_OK) {
      return rc;
    }
    if (c.uiName == kText) {
      rc = c.value.size() == kLongText ? streamText(pDb, kid.p, c.value, uiStep)
                                       : setText(pDb, kid.p, c.value);
    } else if (c.uiName == kBinary) {
      rc = kid.p->setBinary(pDb, c.value.data(), static_cast<TKUINT>(c.value.size()), true, 0);
    } else {
      rc = setNumber(pDb, kid.p, c.i64Number);
    }
    if (rc != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

RCODE applyValueOp(F_Db *pDb, const ValueOp &op, const ValueModel &after,
                   std::map<TKUINT, TKUINT64> &roots) {
  if (op.eKind == VOp::NewDoc) {
    TKUINT64 ui64Root = 0;
    const RCODE rc = newDoc(pDb, op.uiDoc, after.at(op.uiDoc), &ui64Root);
    roots[op.uiDoc] = ui64Root;
    return rc;
  }
  Node root;
  RCODE rc = pDb->getNode(COLL, roots.at(op.uiDoc), root.out());
  if (rc != TK_OK) {
    return rc;
  }
  Node kid;
  auto child = [&](TKUINT uiName) { return root.p->getChildElement(pDb, uiName, kid.out(), 0); };
  switch (op.eKind) {
  case VOp::ClearText:
    return (rc = child(kText)) != TK_OK ? rc : kid.f()->clearNodeValue(pDb);
  case VOp::ClearAttr:
    return (rc = root.p->getAttribute(pDb, kAttrText, kid.out())) != TK_OK
               ? rc
               : kid.f()->clearNodeValue(pDb);
  case VOp::SetNumber:
    return (rc = child(kNumber)) != TK_OK ? rc : setNumber(pDb, kid.p, op.i64Number);
  case VOp::SetText:
    return (rc = child(kText)) != TK_OK ? rc : setText(pDb, kid.p, op.text);
  case VOp::DeleteBinary:
    return (rc = child(kBinary)) != TK_OK ? rc : kid.p->deleteNode(pDb);
  case VOp::DeleteTexts:
    return root.p->deleteChildren(pDb, kText);
  case VOp::MoveNumber: {
    Node first;
    if ((rc = child(kNumber)) != TK_OK || (rc = root.p->getFirstChild(pDb, first.out())) != TK_OK) {
      return rc;
    }
    return root.p->insertBefore(pDb, kid.p, first.p);
  }
  case VOp::DeleteDoc:
    if ((rc = root.p->deleteNode(pDb)) == TK_OK) {
      roots.erase(op.uiDoc);
    }
    return rc;
  case VOp::NewDoc:
    break;
  }
  return TK_OK;
}

std::string dynaText(const F_DynaBuf &buf) {
  std::string s(reinterpret_cast<const char *>(buf.getBufferPtr()), buf.getDataLength());
  // The text forms may carry their NUL.
  if (!s.empty() && s.back() == '\0') {
    s.pop_back();
  }
  return s;
}

std::string brief(const std::string &s) {
  return s.size() > 40 ? std::to_string(s.size()) + " bytes \"" + s.substr(0, 20) + "...\""
                       : "\"" + s + "\"";
}

// One document against its model.
std::string compareDoc(F_Db *pDb, IF_DOMNode *pRoot, const DocModel &d) {
  TKBYTE ucBuf[64];
  TKUINT64 ui64Meta = 0;
  RCODE rc = pRoot->getMetaValue(pDb, &ui64Meta);
  if (rc != TK_OK || ui64Meta != d.ui64Meta) {
    return "meta value " + std::to_string(ui64Meta) + " (" + hex(rc) + ")";
  }
  {
    F_DynaBuf buf(ucBuf, sizeof(ucBuf));
    rc = pRoot->getAttributeValueUTF8(pDb, kAttrText, &buf);
    if (rc != TK_OK || dynaText(buf) != d.attrText) {
      return "text attribute " + brief(dynaText(buf)) + " (" + hex(rc) + "), expected " +
             brief(d.attrText);
    }
  }
  {
    F_DynaBuf buf(ucBuf, sizeof(ucBuf));
    rc = pRoot->getAttributeValueBinary(pDb, kAttrBinary, &buf);
    const std::string got(reinterpret_cast<const char *>(buf.getBufferPtr()), buf.getDataLength());
    if (rc != TK_OK || got != d.attrBinary) {
      return "binary attribute of " + std::to_string(got.size()) + " bytes (" + hex(rc) + ")";
    }
  }
  Node kid;
  rc = pRoot->getFirstChild(pDb, kid.out());
  for (size_t ui = 0; ui <= d.kids.size(); ui++) {
    const std::string where = "child " + std::to_string(ui) + ": ";
    if (ui == d.kids.size()) {
      if (rc == TK_OK) {
        return where + "one child too many";
      }
      break;
    }
    if (rc != TK_OK) {
      return where + "missing (" + hex(rc) + ")";
    }
    const ChildModel &c = d.kids[ui];
    TKUINT uiName = 0;
    if ((rc = kid.p->getNameId(pDb, &uiName)) != TK_OK || uiName != c.uiName) {
      return where + "name " + std::to_string(uiName) + ", expected " + std::to_string(c.uiName);
    }
    if (c.uiName == kText) {
      TKBYTE *psz = nullptr;
      rc = kid.p->getUTF8(pDb, &psz);
      const std::string got = psz ? reinterpret_cast<const char *>(psz) : "";
      f_free(&psz);
      if (rc != TK_OK || got != c.value) {
        return where + "text " + brief(got) + " (" + hex(rc) + "), expected " + brief(c.value);
      }
    } else if (c.uiName == kBinary) {
      F_DynaBuf buf(ucBuf, sizeof(ucBuf));
      rc = kid.p->getBinary(pDb, &buf);
      const std::string got(reinterpret_cast<const char *>(buf.getBufferPtr()),
                            buf.getDataLength());
      if (rc != TK_OK || got != c.value) {
        return where + "binary of " + std::to_string(got.size()) + " bytes (" + hex(rc) +
               "), expected " + std::to_string(c.value.size());
      }
    } else {
      TKINT64 i64 = 0;
      if ((rc = kid.p->getINT64(pDb, &i64)) != TK_OK || i64 != c.i64Number) {
        return where + "number " + std::to_string(i64) + " (" + hex(rc) + "), expected " +
               std::to_string(c.i64Number);
      }
    }
    IF_DOMNode *pNext = nullptr;
    rc = kid.p->getNextSibling(pDb, &pNext);
    kid.reset();
    kid.p = pNext;
  }
  return "";
}

std::string compareValues(F_Db *pDb, const ValueModel &m) {
  std::map<TKUINT, TKUINT64> found;
  Node doc;
  RCODE rc = pDb->getFirstDocument(COLL, doc.out());
  while (rc == TK_OK) {
    TKUINT64 ui64Step = 0;
    TKUINT64 ui64Id = 0;
    if ((rc = doc.p->getAttributeValueUINT64(pDb, kAttrStep, &ui64Step)) != TK_OK ||
        (rc = doc.p->getNodeId(pDb, &ui64Id)) != TK_OK) {
      return "a document without its step: " + hex(rc);
    }
    found[static_cast<TKUINT>(ui64Step)] = ui64Id;
    rc = pDb->getDocument(COLL, NODE_SEARCH_EXCL, ui64Id, doc.out());
  }
  if (rc != TK_ERR_EOF && rc != DB_ERR_DOM_NOT_FOUND) {
    return "walking the documents: " + hex(rc);
  }
  std::set<TKUINT> have;
  std::set<TKUINT> want;
  for (const auto &e : found) {
    have.insert(e.first);
  }
  for (const auto &e : m) {
    want.insert(e.first);
  }
  if (have != want) {
    return "the documents are not the model's (" + std::to_string(have.size()) + " found, " +
           std::to_string(want.size()) + " expected)";
  }
  for (const auto &e : m) {
    Node root;
    if ((rc = pDb->getNode(COLL, found[e.first], root.out())) != TK_OK) {
      return "document " + std::to_string(e.first) + ": " + hex(rc);
    }
    const std::string why = compareDoc(pDb, root.p, e.second);
    if (!why.empty()) {
      return "document of step " + std::to_string(e.first) + ": " + why;
    }
  }
  return "";
}

class ValueVehicle : public Vehicle {
public:
  explicit ValueVehicle(TKUINT uiId) : m_uiId(uiId) {}
  const char *name() const override { return "values"; }
  RCODE prepare(F_Db *) override { return TK_OK; }
  RCODE step(F_Db *pDb, AckLog &log, TKUINT uiStep) override {
    ValueModel next = m_model;
    const std::vector<ValueOp> ops = planValueStep(next, uiStep);
    std::map<TKUINT, TKUINT64> roots = m_roots;
    RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
    if (rc != TK_OK) {
      return rc;
    }
    for (const ValueOp &op : ops) {
      if ((rc = applyValueOp(pDb, op, next, roots)) != TK_OK) {
        fprintf(stderr, "value step %lu, op %d on the document of step %lu: 0x%X\n",
                static_cast<unsigned long>(uiStep), static_cast<int>(op.eKind),
                static_cast<unsigned long>(op.uiDoc), static_cast<unsigned>(rc));
        (void)pDb->transAbort();
        return rc;
      }
    }
    if (valueStepAborts(uiStep)) {
      return pDb->transAbort();
    }
    if ((rc = pDb->transCommit(nullptr)) != TK_OK) {
      return rc;
    }
    m_model = std::move(next);
    m_roots = std::move(roots);
    log.record(m_uiId, uiStep);
    return TK_OK;
  }
  std::string verify(F_Db *pDb, const std::vector<Ack> &acks) override {
    const long lLast = crash_harness::lastAckedStep(acks, m_uiId);
    const std::string why = compareValues(pDb, valueModelAfter(lLast));
    if (why.empty()) {
      return "";
    }
    long lNext = lLast + 1;
    while (valueStepAborts(static_cast<TKUINT>(lNext))) {
      lNext++;
    }
    const std::string whyNext = compareValues(pDb, valueModelAfter(lNext));
    if (whyNext.empty()) {
      return "";
    }
    return "values, last acknowledged step " + std::to_string(lLast) + ": " + why +
           "; after step " + std::to_string(lNext) + ": " + whyNext;
  }

private:
  TKUINT m_uiId;
  ValueModel m_model;
  std::map<TKUINT, TKUINT64> m_roots;
};

// ---------------------------------------------------------------------------
// The runs
// ---------------------------------------------------------------------------

Workload docsWorkload(const std::string &kind, TKUINT64 ui64Seed, IF_DbSystem *pSys,
                      const std::string &refPath) {
  Workload w;
  if (kind == "tree") {
    w.vehicles.push_back(std::unique_ptr<Vehicle>(new TreeVehicle(0, ui64Seed, pSys, refPath)));
  } else {
    w.vehicles.push_back(std::unique_ptr<Vehicle>(new ValueVehicle(0)));
  }
  return w;
}

// Run only as the child of the tests below (its settings come in the
// environment): runs a documents workload for a number of steps (0: until
// it is killed) and then ends without a close, as a crash would.
TEST(DocsReplayChild, DISABLED_RunUntilKilled) {
  const char *pszKind = getenv("AMBX_TEST_DOCS_KIND");
  const char *pszPath = getenv("AMBX_TEST_DOCS_DB");
  const char *pszSeed = getenv("AMBX_TEST_DOCS_SEED");
  const char *pszSteps = getenv("AMBX_TEST_DOCS_STEPS");
  const char *pszCP = getenv("AMBX_TEST_DOCS_CP");
  if (!pszKind || !pszPath || !pszSeed || !pszSteps || !pszCP || childAckFd() < 0) {
    return;
  }
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    std::_Exit(2);
  }
  const TKUINT uiCP = static_cast<TKUINT>(std::strtoul(pszCP, nullptr, 10));
  pSys->setCheckpointInterval(uiCP);
  if (uiCP != 0) {
    // A long interval means no checkpoint at all: the thread's own looks
    // would otherwise checkpoint whenever a loaded machine leaves a second
    // between two commits, and the replay would owe fewer commits.
    cpHoldUnforcedPasses(true);
  }
  Workload w = docsWorkload(pszKind, std::strtoull(pszSeed, nullptr, 10), pSys, "");
  const TKUINT uiSteps = static_cast<TKUINT>(std::strtoul(pszSteps, nullptr, 10));
  w.uiSteps = uiSteps ? uiSteps : 1u << 30;
  AckLog log(childAckFd());
  log.record(kReadyVehicle, 0);
  IF_Db *pDb = nullptr;
  if (pSys->dbOpen(pszPath, nullptr, nullptr, nullptr, true, &pDb) != TK_OK) {
    std::_Exit(3);
  }
  RCODE rc = TK_OK;
  for (TKUINT ui = 0; ui < w.uiSteps && rc == TK_OK; ui++) {
    rc = w.vehicles[0]->step(static_cast<F_Db *>(pDb), log, ui);
  }
  if (rc != TK_OK) {
    fprintf(stderr, "%s child stopped: 0x%X\n", pszKind, static_cast<unsigned>(rc));
    std::_Exit(5);
  }
  // No close: the replay gets every packet since the open.
  std::_Exit(0);
}

unsigned long runSeed() {
  return argValue(
      "docs-kill9-seed",
      static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()));
}

struct DocsCase {
  const char *pszKind;
  // Steps of the run replayed whole.
  unsigned uiSteps;
  // What that replay must report, and the packet types its log must hold.
  std::vector<std::string> reports;
  std::set<TKUINT> types;
};

const DocsCase kTreeCase = {"tree",
                            40,
                            {"node create", "node delete", "children delete", "insert before"},
                            {RFL_NODE_DELETE_PACKET, RFL_NODE_CHILDREN_DELETE_PACKET,
                             RFL_NODE_CREATE_PACKET, RFL_INSERT_BEFORE_PACKET}};

const DocsCase kValueCase = {"values",
                             24,
                             {"node value", "attribute value", "meta value", "node delete",
                              "children delete", "insert before"},
                             {RFL_NODE_SET_NUMBER_VALUE_PACKET, RFL_NODE_SET_TEXT_VALUE_PACKET,
                              RFL_NODE_SET_BINARY_VALUE_PACKET, RFL_DATA_PACKET,
                              RFL_NODE_SET_META_VALUE_PACKET, RFL_ATTR_SET_VALUE_PACKET,
                              RFL_NODE_CLEAR_VALUE_PACKET, RFL_NODE_DELETE_PACKET,
                              RFL_NODE_CHILDREN_DELETE_PACKET, RFL_INSERT_BEFORE_PACKET}};

// A run left without a close after its last commit: the replay of the
// whole log gives the model of every step.
void wholeReplay(const DocsCase &c) {
  dom_test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  IF_DbSystem *pSys = nullptr;
  ASSERT_EQ(TK_OK, AmbAllocDbSystem(&pSys));
  const unsigned long ulSeed = runSeed();
  printf("%s whole replay: --docs-kill9-seed=%lu\n", c.pszKind, ulSeed);
  const std::string path = dir / "whole.db";
  Workload none;
  ASSERT_EQ(TK_OK, createDatabase(pSys, path, none));
  // No checkpoint after the open: an hour between them.
  const KilledChild child =
      runChild("DocsReplayChild.*",
               {"AMBX_TEST_DOCS_KIND=" + std::string(c.pszKind), "AMBX_TEST_DOCS_DB=" + path,
                "AMBX_TEST_DOCS_SEED=" + std::to_string(ulSeed),
                "AMBX_TEST_DOCS_STEPS=" + std::to_string(c.uiSteps), "AMBX_TEST_DOCS_CP=3600"});
  ASSERT_TRUE(child.bReady);
  ASSERT_TRUE(WIFEXITED(child.iStatus) && WEXITSTATUS(child.iStatus) == 0)
      << "the child failed, status " << child.iStatus;
  ASSERT_FALSE(child.acks.empty());
  CountingStatus status;
  rflSetReplayStatus(&status);
  Workload w = docsWorkload(c.pszKind, ulSeed, pSys, dir / "reference.db");
  const std::string why = verifyDatabase(pSys, path, w, child.acks);
  rflSetReplayStatus(nullptr);
  // A commit that changed nothing logs no transaction, so the replay owes
  // one commit for each of the others.
  size_t uiEmpty = 0;
  for (const Ack &a : child.acks) {
    uiEmpty += a.uiVehicle == kEmptyCommitVehicle;
  }
  const size_t uiLogged = child.acks.size() - 2 * uiEmpty;
  EXPECT_EQ("", why) << child.acks.size() << " commits acknowledged";
  EXPECT_GE(status.counts["commit"], uiLogged);
  for (const std::string &report : c.reports) {
    EXPECT_GT(status.counts[report], 0u) << "no " << report << " replayed";
  }
  const std::set<TKUINT> types = loggedTypes(pSys, path);
  for (TKUINT uiType : c.types) {
    EXPECT_TRUE(types.count(uiType)) << "no packet of type " << uiType << " in the log";
  }
  (void)pSys->dbRemove(path.c_str(), nullptr, nullptr, true);
  pSys->Release();
}

// Killed at a random moment with checkpoint interval 0: the reopened
// database equals the model at the last acknowledged commit (or the one in
// flight), and nothing of an aborted step.
void killRounds(const char *pszKind) {
  dom_test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  IF_DbSystem *pSys = nullptr;
  ASSERT_EQ(TK_OK, AmbAllocDbSystem(&pSys));
  const unsigned long ulRounds = argValue("docs-kill9-rounds", 3);
  const unsigned long ulSeed = runSeed();
  printf("%s kill -9: %lu rounds, --docs-kill9-seed=%lu\n", pszKind, ulRounds, ulSeed);
  std::mt19937 gen(static_cast<unsigned>(ulSeed));
  // Up to 1.5 s: the checkpoint thread (interval 0) runs about once a
  // second, so some kills land inside a checkpoint.
  std::uniform_int_distribution<unsigned> delay(0, 1500);
  for (unsigned long ul = 0; ul < ulRounds && !::testing::Test::HasFailure(); ul++) {
    SCOPED_TRACE("round " + std::to_string(ul));
    const std::string path = dir / ("kill" + std::to_string(ul) + ".db");
    const TKUINT64 ui64Seed = gen();
    Workload none;
    ASSERT_EQ(TK_OK, createDatabase(pSys, path, none));
    const KilledChild child =
        runChildAndKill("DocsReplayChild.*",
                        {"AMBX_TEST_DOCS_KIND=" + std::string(pszKind), "AMBX_TEST_DOCS_DB=" + path,
                         "AMBX_TEST_DOCS_SEED=" + std::to_string(ui64Seed),
                         "AMBX_TEST_DOCS_STEPS=0", "AMBX_TEST_DOCS_CP=0"},
                        delay(gen));
    ASSERT_TRUE(child.bReady) << "the child did not get ready, status " << child.iStatus;
    EXPECT_TRUE(child.bKilled) << "the child ended by itself, status " << child.iStatus;
    Workload w = docsWorkload(pszKind, ui64Seed, pSys, dir / "reference.db");
    EXPECT_EQ("", verifyDatabase(pSys, path, w, child.acks))
        << child.acks.size() << " commits acknowledged";
    (void)pSys->dbRemove(path.c_str(), nullptr, nullptr, true);
  }
  pSys->Release();
}

TEST(DomTreeReplay, EveryBatchOfAnUnclosedRunIsReplayed) {
  wholeReplay(kTreeCase);
}

TEST(DomTreeReplay, TheLastAcknowledgedCommitSurvivesAKill) {
  killRounds("tree");
}

TEST(DomValueReplay, EveryStepOfAnUnclosedRunIsReplayed) {
  wholeReplay(kValueCase);
}

TEST(DomValueReplay, TheLastAcknowledgedCommitSurvivesAKill) {
  killRounds("values");
}

} // namespace
