// The node-access workload: planned steps, their model, the calls and the
// read-back comparison (see nodeaccess_vehicle.h).
#include "replay/support/nodeaccess_vehicle.h"
#include "support/doc_db.h"
#include "support/reserved_trees.h"

#include "ambrox/db/db.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/nodecache.h"
#include "ambrox/dom/noderecord.h"

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace crash_harness;
using doc_test::COLL;

namespace replay_support {

namespace {

// The mode flags the workload sets and checks (the namespace-declaration
// flag means more than a mark, so it stays out). An attribute item's
// stored form keeps only read-only and cannot-delete.
constexpr TKUINT kModeFlags = NODE_READ_ONLY | NODE_CANNOT_DELETE | NODE_MODE_FLAG_4;
// compare masks an attribute item's stored flags with this before it checks them against the
// model; bits outside the two are ignored there.
constexpr TKUINT kAttrModeFlags = NODE_READ_ONLY | NODE_CANNOT_DELETE;

// ---- The model ----

struct AttrModel {
  TKUINT uiFlags = 0;
  TKUINT uiPrefix = 0;
  // Needed by the map comparison in compare, which sets the whole attribute list read back against
  // the model's.
  bool operator==(const AttrModel &o) const {
    return uiFlags == o.uiFlags && uiPrefix == o.uiPrefix;
  }
};

struct NodeModel {
  // A document keeps name, flags and prefix 0 and gets no edits: planStep picks its edit targets
  // among the other nodes.
  bool bDocument = false;
  TKUINT uiName = 0;
  TKUINT uiFlags = 0;
  TKUINT uiPrefix = 0;
  // Keyed by the attribute's name number. The map's fixed order matters: planStep picks an
  // attribute by its position, so the child and the parent land on the same one.
  std::map<TKUINT, AttrModel> attrs;
};

// Held by value so that a step can be planned on a copy and dropped. The next id is dropped with
// it: with first id 10, steps 0 to 4 take 10 to 14, step 5 plans 15 and aborts, and step 6 plans
// 15 again.
struct Model {
  TKUINT64 ui64NextId = 0;
  std::map<TKUINT64, NodeModel> nodes;
};

// step prints the position of a failing call's kind, counted from 0: CreateDoc is 0, CreateAttr 3,
// SetPrefix 7.
enum class OpKind {
  CreateDoc,
  DocDone,
  CreateRoot,
  CreateAttr,
  DeleteAttr,
  AddFlags,
  RemoveFlags,
  SetPrefix
};

// One call. uiName: the root's element name, or the attribute an edit is
// on (0: the node itself); uiArg: flags or a prefix.
struct Op {
  OpKind eKind;
  // For the two creating calls this is the id the new node is expected to get; apply compares it
  // with the one returned.
  TKUINT64 ui64Id;
  TKUINT uiName;
  TKUINT uiArg;
};

// Every sixth step makes its changes and aborts.
bool stepAborts(TKUINT uiStep) {
  // With steps counted from 0 these are 5, 11, 17 and so on.
  return uiStep % 6 == 5;
}

// The calls of step uiStep, applied to the model as they are planned (so a
// later call sees an earlier one). The same model and step give the same
// calls, in the child that makes them and in the parent that checks.
std::vector<Op> planStep(Model &m, TKUINT uiStep) {
  // Seeded by the step number alone, so a step can be planned again without the draws of the steps
  // before it. A change in the number or order of draws changes the plan, which the child and the
  // parent must share.
  std::mt19937 gen(uiStep * 7919u + 17u);
  // Gives 0 to n - 1. n must not be 0, so the callers check for empty lists first.
  auto pick = [&gen](TKUINT n) { return static_cast<TKUINT>(gen() % n); };
  std::vector<Op> ops;
  const TKUINT64 ui64New = m.ui64NextId++;
  // One draw in five makes a document; the others make a root element. Either way a step creates
  // exactly one node.
  if (pick(5) == 0) {
    ops.push_back({OpKind::CreateDoc, ui64New, 0, 0});
    ops.push_back({OpKind::DocDone, ui64New, 0, 0});
    m.nodes[ui64New].bDocument = true;
  } else {
    NodeModel &n = m.nodes[ui64New];
    n.uiName = 1 + pick(150);
    ops.push_back({OpKind::CreateRoot, ui64New, n.uiName, 0});
    // Up to three attributes with names 1 to 199. A name drawn twice is planned once, so the
    // element can end up with fewer than the loop count.
    for (TKUINT ui = pick(4); ui; ui--) {
      const TKUINT uiAttr = 1 + pick(199);
      if (!n.attrs.count(uiAttr)) {
        ops.push_back({OpKind::CreateAttr, ui64New, uiAttr, 0});
        // The bare index makes the entry, with flags 0 and prefix 0.
        n.attrs[uiAttr];
      }
    }
    if (pick(2)) {
      // One of two neighbouring prefix numbers. The element is new and has no flags yet, so the
      // read-only check made for later edits isn't needed here.
      n.uiPrefix = doc_test::PREFIX_1 + pick(2);
      ops.push_back({OpKind::SetPrefix, ui64New, 0, n.uiPrefix});
    }
  }
  // Includes the element planned just above, which can therefore be edited in the transaction that
  // creates it. No call removes a node, so the list stays valid through all edits.
  std::vector<TKUINT64> elements;
  for (const auto &e : m.nodes) {
    if (!e.second.bDocument) {
      elements.push_back(e.first);
    }
  }
  // Three tries, not three calls: a try whose case doesn't apply plans nothing and still counts.
  for (TKUINT uiEdit = 0; uiEdit < 3 && !elements.empty(); uiEdit++) {
    const TKUINT64 ui64Id = elements[pick(static_cast<TKUINT>(elements.size()))];
    NodeModel &n = m.nodes[ui64Id];
    std::vector<TKUINT> names;
    for (const auto &a : n.attrs) {
      names.push_back(a.first);
    }
    // 0 stands for an element without attributes, which is why attribute names are drawn from 1
    // up.
    const TKUINT uiAttr = names.empty() ? 0 : names[pick(static_cast<TKUINT>(names.size()))];
    const TKUINT uiFlag = 1u << pick(3);
    const TKUINT uiAttrFlag = 1u << pick(2);
    switch (pick(7)) {
    case 0: {
      const TKUINT uiNew = 1 + pick(199);
      if (!n.attrs.count(uiNew)) {
        ops.push_back({OpKind::CreateAttr, ui64Id, uiNew, 0});
        n.attrs[uiNew];
      }
      break;
    }
    case 1:
      // Only the attribute's own flags are looked at, not the element's. The plan has to leave out
      // calls that would be refused, because step gives up at the first call that fails.
      if (uiAttr && !(n.attrs[uiAttr].uiFlags & (NODE_READ_ONLY | NODE_CANNOT_DELETE))) {
        ops.push_back({OpKind::DeleteAttr, ui64Id, uiAttr, 0});
        n.attrs.erase(uiAttr);
      }
      break;
    case 2:
      ops.push_back({OpKind::AddFlags, ui64Id, 0, uiFlag});
      n.uiFlags |= uiFlag;
      break;
    case 3:
      ops.push_back({OpKind::RemoveFlags, ui64Id, 0, uiFlag});
      n.uiFlags &= ~uiFlag;
      break;
    case 4:
      if (uiAttr) {
        ops.push_back({OpKind::AddFlags, ui64Id, uiAttr, uiAttrFlag});
        n.attrs[uiAttr].uiFlags |= uiAttrFlag;
      }
      break;
    case 5:
      if (uiAttr) {
        ops.push_back({OpKind::RemoveFlags, ui64Id, uiAttr, uiAttrFlag});
        n.attrs[uiAttr].uiFlags &= ~uiAttrFlag;
      }
      break;
    default: {
      // Read-only nodes refuse a prefix.
      const TKUINT uiPrefix = doc_test::PREFIX_1 + pick(2);
      // An element with attributes gets the prefix on the drawn attribute, or no call if that one
      // is read-only. The element itself gets one here only when it has no attributes.
      if (uiAttr && !(n.attrs[uiAttr].uiFlags & NODE_READ_ONLY)) {
        ops.push_back({OpKind::SetPrefix, ui64Id, uiAttr, uiPrefix});
        n.attrs[uiAttr].uiPrefix = uiPrefix;
      } else if (!uiAttr && !(n.uiFlags & NODE_READ_ONLY)) {
        ops.push_back({OpKind::SetPrefix, ui64Id, 0, uiPrefix});
        n.uiPrefix = uiPrefix;
      }
      break;
    }
    }
  }
  return ops;
}

// The model after every step up to and including uiLast (aborted steps
// change nothing). uiLast < 0 (as -1): the model before the first step.
Model modelAfter(TKUINT64 ui64FirstId, long lLast) {
  Model m;
  m.ui64NextId = ui64FirstId;
  // Aborted steps are planned too, but their copy is thrown away, ids included, just as step
  // leaves its own model alone after an abort.
  for (long l = 0; l <= lLast; l++) {
    Model next = m;
    planStep(next, static_cast<TKUINT>(l));
    if (!stepAborts(static_cast<TKUINT>(l))) {
      m = std::move(next);
    }
  }
  return m;
}

// ---- The calls ----

RCODE target(F_Db *pDb, const Op &op, F_DOMNode **ppNode) {
  if (op.uiName) {
    return pDb->getAttribute(COLL, op.ui64Id, op.uiName, ppNode);
  }
  return pDb->getNode(COLL, op.ui64Id, ppNode);
}

// A created node whose id is not the planned one.
constexpr RCODE kWrongId = TK_ERR_FAILURE;

// Makes one planned call inside the transaction step has begun. The node is looked up afresh for
// each call, and both node pointers start as null so that the common release below fits every case
// and every failure.
RCODE apply(F_Db *pDb, const Op &op) {
  IF_DOMNode *pNew = nullptr;
  F_DOMNode *pNode = nullptr;
  TKUINT64 ui64Id = 0;
  RCODE rc = TK_OK;
  switch (op.eKind) {
  case OpKind::CreateDoc:
    rc = pDb->createDocument(COLL, &pNew, &ui64Id);
    break;
  case OpKind::DocDone:
    rc = pDb->documentDone(COLL, op.ui64Id);
    break;
  case OpKind::CreateRoot:
    rc = pDb->createRootElement(COLL, op.uiName, &pNew, &ui64Id);
    break;
  case OpKind::CreateAttr:
    if ((rc = pDb->getNode(COLL, op.ui64Id, &pNode)) == TK_OK) {
      rc = pNode->createAttribute(pDb, op.uiName, &pNew);
    }
    break;
  case OpKind::DeleteAttr:
    if ((rc = pDb->getNode(COLL, op.ui64Id, &pNode)) == TK_OK) {
      rc = pNode->deleteAttributes(pDb, op.uiName, 0);
    }
    break;
  case OpKind::AddFlags:
  case OpKind::RemoveFlags:
    if ((rc = target(pDb, op, &pNode)) == TK_OK) {
      rc = op.eKind == OpKind::AddFlags ? pNode->addModeFlags(pDb, op.uiArg)
                                        : pNode->removeModeFlags(pDb, op.uiArg);
    }
    break;
  case OpKind::SetPrefix:
    if ((rc = target(pDb, op, &pNode)) == TK_OK) {
      rc = pNode->setPrefixId(pDb, op.uiArg);
    }
    break;
  }
  if (pNew) {
    pNew->Release();
  }
  if (pNode) {
    pNode->Release();
  }
  // A different id would make the plan's later calls, and the model, speak of another node, so it
  // counts as a failure even though the call itself succeeded.
  if (rc == TK_OK && (op.eKind == OpKind::CreateDoc || op.eKind == OpKind::CreateRoot) &&
      ui64Id != op.ui64Id) {
    rc = kWrongId;
  }
  return rc;
}

std::string hex(RCODE rc) {
  char sz[16];
  snprintf(sz, sizeof(sz), "0x%X", static_cast<unsigned>(rc));
  return sz;
}

// Each attribute reads name/flags/prefix: name 7 with flags 2 and no prefix gives " 7/2/0".
std::string attrText(const std::map<TKUINT, AttrModel> &attrs) {
  std::string s;
  for (const auto &a : attrs) {
    s += " " + std::to_string(a.first) + "/" + std::to_string(a.second.uiFlags) + "/" +
         std::to_string(a.second.uiPrefix);
  }
  return s;
}

// The database's documents and their nodes, read back.
std::string compare(F_Db *pDb, const Model &m) {
  // Returns an empty string on a match, otherwise the first difference. The set of document ids is
  // compared before any node's content, so a node too many shows up as well as a missing one.
  std::set<TKUINT64> found;
  F_DOMNode *pDoc = nullptr;
  RCODE rc = pDb->getFirstDocument(COLL, &pDoc);
  while (rc == TK_OK) {
    const TKUINT64 ui64Id = pDoc->m_pCachedNode->getNodeId();
    found.insert(ui64Id);
    // Asks for the next document after this id, leaving the id itself out; without that the walk
    // would stay on one document.
    rc = pDb->getDocument(COLL, NODE_SEARCH_EXCL, ui64Id, &pDoc);
  }
  if (pDoc) {
    pDoc->Release();
  }
  // Either code is the normal end of the walk, also from the first call, which leaves the found
  // set empty.
  if (rc != TK_ERR_EOF && rc != DB_ERR_DOM_NOT_FOUND) {
    return "walking the documents: " + hex(rc);
  }
  std::set<TKUINT64> expected;
  for (const auto &e : m.nodes) {
    // Root elements count as documents too: each node of the model is the top of its own document.
    expected.insert(e.first);
  }
  if (found != expected) {
    return "the documents are not the model's (" + std::to_string(found.size()) + " found, " +
           std::to_string(expected.size()) + " expected)";
  }
  for (const auto &e : m.nodes) {
    const std::string where = "node " + std::to_string(e.first) + ": ";
    const NodeModel &n = e.second;
    F_DOMNode *pNode = nullptr;
    if ((rc = pDb->getNode(COLL, e.first, &pNode)) != TK_OK) {
      return where + "getNode " + hex(rc);
    }
    // Used only until the node is released below; the text of a difference is built before that.
    F_CachedNode *pCached = pNode->m_pCachedNode;
    std::string why;
    std::map<TKUINT, AttrModel> attrs;
    for (TKUINT ui = 0; ui < pCached->m_uiAttrCount; ui++) {
      const F_AttrItem *pItem = pCached->m_ppAttrList[ui];
      // Collected into a map by name, so the order of the stored list doesn't matter.
      attrs[pItem->m_uiNameId] = AttrModel{pItem->m_uiFlags & kAttrModeFlags, pItem->m_uiPrefixId};
    }
    if (pCached->getNodeType() != (n.bDocument ? DOCUMENT_NODE : ELEMENT_NODE)) {
      why = where + "type " + std::to_string(pCached->getNodeType());
    } else if (pCached->m_nodeInfo.ui64NameId != n.uiName) {
      why = where + "name " + std::to_string(pCached->m_nodeInfo.ui64NameId) + ", expected " +
            std::to_string(n.uiName);
    } else if ((pCached->m_uiFlags & kModeFlags) != n.uiFlags) {
      why = where + "mode flags " + std::to_string(pCached->m_uiFlags & kModeFlags) +
            ", expected " + std::to_string(n.uiFlags);
    } else if (pCached->m_nodeInfo.ui64PrefixId != n.uiPrefix) {
      why = where + "prefix " + std::to_string(pCached->m_nodeInfo.ui64PrefixId) + ", expected " +
            std::to_string(n.uiPrefix);
    } else if (attrs != n.attrs) {
      why = where + "attributes (name/flags/prefix) found" + attrText(attrs) + ", expected" +
            attrText(n.attrs);
    }
    pNode->Release();
    if (!why.empty()) {
      return why;
    }
  }
  return "";
}

// ---- The vehicle ----

// Every step is one transaction of node-access calls (every sixth aborted),
// acknowledged by its step number once its commit returned 0.
class NodeAccessVehicle : public Vehicle {
public:
  NodeAccessVehicle(TKUINT uiId, TKUINT64 ui64FirstId) : m_uiId(uiId) {
    m_model.ui64NextId = ui64FirstId;
    // Stays as given, because verify rebuilds its models from it, while m_model moves on with each
    // commit.
    m_ui64FirstId = ui64FirstId;
  }
  const char *name() const override { return "node access"; }
  RCODE prepare(F_Db *) override { return TK_OK; }
  RCODE step(F_Db *pDb, AckLog &log, TKUINT uiStep) override {
    // Planned on a copy: m_model must keep the state of the last commit until this step's own
    // commit succeeds.
    Model next = m_model;
    const std::vector<Op> ops = planStep(next, uiStep);
    RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
    if (rc != TK_OK) {
      return rc;
    }
    for (const Op &op : ops) {
      if ((rc = apply(pDb, op)) != TK_OK) {
        fprintf(stderr, "step %lu, call %d on node %llu: 0x%X\n", uiStep,
                static_cast<int>(op.eKind), static_cast<unsigned long long>(op.ui64Id),
                static_cast<unsigned>(rc));
        (void)pDb->transAbort();
        // The code of the failed call is returned; the result of the abort is dropped so that it
        // can't hide it.
        return rc;
      }
    }
    if (stepAborts(uiStep)) {
      return pDb->transAbort();
    }
    if ((rc = pDb->transCommit(nullptr)) != TK_OK) {
      return rc;
    }
    m_model = std::move(next);
    // Recorded only after the commit returned. Recorded earlier, a kill in between could leave an
    // acknowledged step that the database doesn't hold.
    log.record(m_uiId, uiStep);
    return TK_OK;
  }
  // The last acknowledged commit, or the next step that commits (in flight
  // when the child died).
  std::string verify(F_Db *pDb, const std::vector<Ack> &acks) override {
    const long lLast = crash_harness::lastAckedStep(acks, m_uiId);
    const Model acked = modelAfter(m_ui64FirstId, lLast);
    std::string why = compare(pDb, acked);
    if (why.empty()) {
      return "";
    }
    // Aborted steps are passed over, since they leave nothing to find: after an acknowledged step
    // 4 the next candidate is 6, not 5.
    long lNext = lLast + 1;
    while (stepAborts(static_cast<TKUINT>(lNext))) {
      lNext++;
    }
    const std::string whyNext = compare(pDb, modelAfter(m_ui64FirstId, lNext));
    if (whyNext.empty()) {
      return "";
    }
    return "node access, last acknowledged step " + std::to_string(lLast) + ": " + why +
           "; after step " + std::to_string(lNext) + ": " + whyNext;
  }

private:
  TKUINT m_uiId;
  TKUINT64 m_ui64FirstId;
  Model m_model;
};

} // namespace

std::unique_ptr<Vehicle> nodeAccessVehicle(TKUINT uiId, TKUINT64 ui64FirstId) {
  return std::unique_ptr<Vehicle>(new NodeAccessVehicle(uiId, ui64FirstId));
}

TKUINT64 firstNodeId(IF_DbSystem *pSys, const std::string &path) {
  IF_Db *pDb = nullptr;
  if (pSys->dbOpen(path.c_str(), nullptr, nullptr, nullptr, true, &pDb) != TK_OK) {
    return 0;
  }
  const TKUINT64 ui64Id = storage_test::nextNodeId(pDb, COLL);
  pDb->Release();
  return ui64Id;
}

} // namespace replay_support
