/*
 * Drives random edits against a real collection and mirrors each one in m_model, so the two can be
 * compared. runBatch opens an update transaction and calls oneOp, which repeats tryOp until a draw
 * fits the tree. tryOp makes the engine call first and changes m_model only when that call
 * succeeded. init has to come before the first batch, since each new node must get exactly the id
 * in m_model.ui64NextId. check opens its own read transaction, so it belongs between batches. Only
 * a chosen abort restores the model; an error return leaves it as the batch had changed it.
 */
#include "support/tree_model.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"

namespace tree_test {

namespace {

// Element names of the workload: text elements and the unique-children one.
const TKUINT kNames[] = {1, 2, 3, 4, 5, 6, ELM_UNIQUE};

std::string rcText(const char *pszWhat, RCODE rc) {
  std::ostringstream s;
  s << pszWhat << ": 0x" << std::hex << rc;
  return s.str();
}

} // namespace

// The read transaction is needed only to reach the collection's next node id, so it is ended by an
// abort whose result is dropped. The caller gets the code of the lookups, and on failure
// ui64NextId keeps its old value.
RCODE TreeModelRunner::init(F_Db *pDb) {
  RCODE rc = pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr);
  if (rc != TK_OK) {
    return rc;
  }
  F_Dict *pDict = nullptr;
  F_COLLECTION *pColl = nullptr;
  if ((rc = pDb->getDictionary(&pDict)) == TK_OK &&
      (rc = pDict->getCollection(COLL, &pColl)) == TK_OK) {
    m_model.ui64NextId = pColl->ui64NextNodeId;
  }
  (void)pDb->transAbort();
  return rc;
}

// Ids come out ascending because std::map iterates by key. tryOp picks by index into this list, so
// the fixed order is part of what makes a seed repeatable.
std::vector<TKUINT64> TreeModelRunner::liveIds() const {
  std::vector<TKUINT64> out;
  out.reserve(m_model.nodes.size());
  for (const auto &entry : m_model.nodes) {
    out.push_back(entry.first);
  }
  return out;
}

// Climbs the parent links from ui64Node up to a root. The node counts as below itself, so a move
// of a node under itself is refused along with moves under its descendants.
bool TreeModelRunner::isBelow(TKUINT64 ui64Node, TKUINT64 ui64Ancestor) const {
  for (TKUINT64 ui64 = ui64Node; ui64; ui64 = m_model.nodes.at(ui64).ui64Parent) {
    if (ui64 == ui64Ancestor) {
      return true;
    }
  }
  return false;
}

// Decides from the model alone whether the engine should accept the child. pMoved is null for a
// creation and the node being moved otherwise.
bool TreeModelRunner::canHold(const ModelNode &parent, eDomNodeType eType, TKUINT uiNameId,
                              const ModelNode *pMoved) const {
  if (parent.eType == DOCUMENT_NODE) {
    if (eType == ELEMENT_NODE) {
      // A document takes one element child. The moved node is left out of the search, so a
      // document's own element can still change its place among the comments.
      for (TKUINT64 ui64Kid : parent.kids) {
        if (m_model.nodes.at(ui64Kid).eType == ELEMENT_NODE &&
            (!pMoved || ui64Kid != pMoved->ui64Id)) {
          return false;
        }
      }
      return true;
    }
    return eType == COMMENT_NODE || eType == PROCESSING_INSTRUCTION_NODE;
  }
  if (parent.eType != ELEMENT_NODE) {
    return false;
  }
  if (parent.bUnique) {
    if (eType != ELEMENT_NODE) {
      return false;
    }
    // A parent with unique children gets moved nodes only from another parent, and only with an id
    // not below its own: under parent 9, node 12 may go but node 5 may not.
    if (pMoved && (pMoved->ui64Parent == parent.ui64Id || pMoved->ui64Id < parent.ui64Id)) {
      return false;
    }
    for (TKUINT64 ui64Kid : parent.kids) {
      if (m_model.nodes.at(ui64Kid).uiNameId == uiNameId) {
        return false;
      }
    }
    return true;
  }
  if (eType == DATA_NODE) {
    return parent.uiDataType != NO_DATA_TYPE;
  }
  return eType == ELEMENT_NODE || eType == COMMENT_NODE || eType == PROCESSING_INSTRUCTION_NODE;
}

// The child must be in the node map already and in no kids list. ui64Before 0 appends; with kids
// {4, 7}, child 9 and ui64Before 7 the list becomes {4, 9, 7}. A data node takes its parent's name
// and data type, so a move can change both.
void TreeModelRunner::link(TKUINT64 ui64Parent, TKUINT64 ui64Child, TKUINT64 ui64Before) {
  ModelNode &parent = m_model.nodes.at(ui64Parent);
  ModelNode &child = m_model.nodes.at(ui64Child);
  auto it = ui64Before ? std::find(parent.kids.begin(), parent.kids.end(), ui64Before)
                       : parent.kids.end();
  parent.kids.insert(it, ui64Child);
  child.ui64Parent = ui64Parent;
  if (child.eType == DATA_NODE) {
    child.uiNameId = parent.uiNameId;
    child.uiDataType = parent.uiDataType;
  }
}

// Removes the id from its parent's kids, or from docs for a root, and leaves the node and its
// subtree in the map. The id must be in that list, because erasing the end iterator is undefined.
void TreeModelRunner::unlink(TKUINT64 ui64Child) {
  ModelNode &child = m_model.nodes.at(ui64Child);
  if (child.ui64Parent) {
    std::vector<TKUINT64> &kids = m_model.nodes.at(child.ui64Parent).kids;
    kids.erase(std::find(kids.begin(), kids.end(), ui64Child));
    child.ui64Parent = 0;
  } else {
    m_model.docs.erase(std::find(m_model.docs.begin(), m_model.docs.end(), ui64Child));
  }
}

void TreeModelRunner::erase(TKUINT64 ui64Node) {
  // Iterative, as the engine's deletion: a stack of ids.
  std::vector<TKUINT64> todo{ui64Node};
  while (!todo.empty()) {
    const TKUINT64 ui64 = todo.back();
    todo.pop_back();
    const ModelNode &node = m_model.nodes.at(ui64);
    // The children are queued before the entry is erased, since node is a reference into the map
    // and dies with it.
    todo.insert(todo.end(), node.kids.begin(), node.kids.end());
    m_model.nodes.erase(ui64);
  }
}

std::string TreeModelRunner::runBatch(F_Db *pDb, TKUINT uiMaxOps, TKUINT *puiOps, bool *pbCommitted,
                                      bool *pbEmpty) {
  // The copy includes ui64NextId, so the model expects ids to be handed out again after an abort:
  // three creations from 40 move it to 43, and the abort puts it back to 40.
  const TreeModel saved = m_model;
  // uiMaxOps must be at least 1, as pick(0) would wrap its upper bound. A value of 5 gives 1 to 5
  // operations.
  const TKUINT uiOps = 1 + pick(uiMaxOps);
  const bool bAbort = pick(5) == 0;
  *puiOps = 0;
  *pbCommitted = false;
  if (pbEmpty) {
    *pbEmpty = false;
  }
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
  if (rc != TK_OK) {
    return rcText("transBegin", rc);
  }
  for (TKUINT ui = 0; ui < uiOps; ui++) {
    std::string err = oneOp(pDb);
    (*puiOps)++;
    if (!err.empty()) {
      (void)pDb->transAbort();
      return err;
    }
  }
  if (bAbort) {
    m_model = saved;
    rc = pDb->transAbort();
    return rc == TK_OK ? "" : rcText("transAbort", rc);
  }
  rc = pDb->transCommit(pbEmpty);
  if (rc != TK_OK) {
    return rcText("transCommit", rc);
  }
  *pbCommitted = true;
  return "";
}

// After 50 draws that did not fit it returns "" as for success, and runBatch still counts the
// call, so a batch can make fewer edits than it reports.
std::string TreeModelRunner::oneOp(F_Db *pDb) {
  // Draws until an operation fits the tree.
  for (int iTry = 0; iTry < 50; iTry++) {
    m_bSkipped = false;
    std::string err = tryOp(pDb);
    if (!err.empty() || !m_bSkipped) {
      return err;
    }
  }
  return "";
}

// One draw. Of 100 values, 0-1 make a root, 2-54 create a node, 55-84 move, 85-94 delete a node
// and 95-99 delete children. "" means success or a draw that did not fit; m_bSkipped tells them
// apart.
std::string TreeModelRunner::tryOp(F_Db *pDb) {
  std::ostringstream what;
  const std::vector<TKUINT64> ids = liveIds();
  // Few documents, or none: make one; a large tree shrinks.
  TKUINT uiKind = pick(100);
  // Below two documents a root is made whatever was drawn. This also keeps ids from being empty at
  // the pick further down.
  if (m_model.docs.size() < 2 || uiKind < 2) {
    const bool bDocNode = pick(2) == 0;
    // pick(6) stops short of the last entry, so a root element never has the unique-children name.
    const TKUINT uiName = kNames[pick(6)];
    IF_DOMNode *pNew = nullptr;
    TKUINT64 ui64Id = 0;
    RCODE rc = bDocNode ? pDb->createDocument(COLL, &pNew, &ui64Id)
                        : pDb->createRootElement(COLL, uiName, &pNew, &ui64Id);
    if (pNew) {
      pNew->Release();
    }
    if (rc != TK_OK || ui64Id != m_model.ui64NextId) {
      what << "create root: 0x" << std::hex << rc << std::dec << " id " << ui64Id << " for "
           << m_model.ui64NextId;
      return what.str();
    }
    ModelNode node;
    node.ui64Id = ui64Id;
    node.eType = bDocNode ? DOCUMENT_NODE : ELEMENT_NODE;
    node.uiNameId = bDocNode ? 0 : uiName;
    node.ui64DocId = ui64Id;
    node.uiDataType = bDocNode ? 0 : TEXT_DATA_TYPE;
    m_model.nodes[ui64Id] = node;
    m_model.docs.push_back(ui64Id);
    m_model.ui64NextId++;
    m_done[ROOT]++;
    return "";
  }
  // Above 150 nodes a creation draw becomes 80-99: 5 of those 20 values move, 10 delete a node and
  // 5 delete children. Draws from 55 up stay as they are.
  if (ids.size() > 150 && uiKind < 55) {
    uiKind = 80 + pick(20);
  }
  // x refers into the node map. Adding nodes leaves the reference valid, but erasing x does not,
  // so the branches below copy its id first.
  const ModelNode &x = m_model.nodes.at(ids[pick(static_cast<TKUINT>(ids.size()))]);
  IF_DOMNode *pX = nodeOf(pDb, x.ui64Id);
  if (!pX) {
    what << "node " << x.ui64Id << " cannot be read";
    return what.str();
  }
  std::string err;
  if (uiKind < 55) {
    // createNode or createChildElement at one of the four places.
    const eNodeInsertLoc eLoc = static_cast<eNodeInsertLoc>(1 + pick(4));
    const bool bChildElement = pick(4) == 0;
    // ELEMENT_NODE is listed twice, so two in five createNode draws make an element.
    const eDomNodeType types[] = {ELEMENT_NODE, ELEMENT_NODE, COMMENT_NODE, DATA_NODE,
                                  PROCESSING_INSTRUCTION_NODE};
    const eDomNodeType eType = bChildElement ? ELEMENT_NODE : types[pick(5)];
    const TKUINT uiName = eType == ELEMENT_NODE ? kNames[pick(7)] : 0;
    const bool bChild = eLoc == AMBX_FIRST_CHILD || eLoc == AMBX_LAST_CHILD;
    // createChildElement is tried only at the two child places, and a root gets no sibling this
    // way, as it has no parent to hold one.
    if ((bChildElement && !bChild) || (!bChild && !x.ui64Parent)) {
      pX->Release();
      m_bSkipped = true;
      return "";
    }
    const ModelNode &parent = bChild ? x : m_model.nodes.at(x.ui64Parent);
    const TKUINT uiKidName = eType == DATA_NODE ? parent.uiNameId : uiName;
    if (!canHold(parent, eType, uiKidName, nullptr)) {
      pX->Release();
      m_bSkipped = true;
      return "";
    }
    IF_DOMNode *pNew = nullptr;
    TKUINT64 ui64Id = 0;
    const RCODE rc = bChildElement ? pX->createChildElement(pDb, uiName, eLoc, &pNew, &ui64Id)
                                   : pX->createNode(pDb, eType, uiName, eLoc, &pNew, &ui64Id);
    if (pNew) {
      pNew->Release();
    }
    if (rc != TK_OK || ui64Id != m_model.ui64NextId) {
      what << (bChildElement ? "createChildElement" : "createNode") << " type " << eType << " name "
           << uiName << " at " << eLoc << " of " << x.ui64Id << ": 0x" << std::hex << rc << std::dec
           << " id " << ui64Id << " for " << m_model.ui64NextId;
      err = what.str();
    } else {
      ModelNode node;
      node.ui64Id = ui64Id;
      node.eType = eType;
      node.uiNameId = uiName;
      node.ui64DocId = x.ui64DocId;
      node.bUnique = eType == ELEMENT_NODE && uiName == ELM_UNIQUE;
      // Comments, processing instructions and unique-children elements get 0. A data node's name
      // and type are filled in by link from its parent.
      node.uiDataType = eType == ELEMENT_NODE && uiName != ELM_UNIQUE ? TEXT_DATA_TYPE : 0;
      const TKUINT64 ui64ParentId = parent.ui64Id;
      TKUINT64 ui64Before = 0;
      // Turns the place into the sibling to insert before, 0 meaning last. With kids {4, 7, 9} and
      // x 7, the previous place gives 7 and the next place gives 9; with x 9 the next place gives
      // 0.
      if (eLoc == AMBX_FIRST_CHILD) {
        ui64Before = x.kids.empty() ? 0 : x.kids.front();
      } else if (eLoc == AMBX_PREV_SIB) {
        ui64Before = x.ui64Id;
      } else if (eLoc == AMBX_NEXT_SIB) {
        const std::vector<TKUINT64> &kids = parent.kids;
        auto it = std::find(kids.begin(), kids.end(), x.ui64Id) + 1;
        ui64Before = it == kids.end() ? 0 : *it;
      }
      // The node has to be in the map before link, which looks up both ends with at().
      m_model.nodes[ui64Id] = node;
      m_model.ui64NextId++;
      link(ui64ParentId, ui64Id, ui64Before);
      m_done[bChildElement ? CHILD_ELEMENT : CREATE]++;
    }
  } else if (uiKind < 85) {
    // A move: x under a new parent of its document, before one of its
    // children or last.
    std::vector<TKUINT64> sameDoc;
    // Never empty, since x is in its own document. x may be picked as its own new parent, which
    // isBelow then refuses.
    for (TKUINT64 ui64Id : ids) {
      if (m_model.nodes.at(ui64Id).ui64DocId == x.ui64DocId) {
        sameDoc.push_back(ui64Id);
      }
    }
    const ModelNode &p = m_model.nodes.at(sameDoc[pick(static_cast<TKUINT>(sameDoc.size()))]);
    if (!x.ui64Parent || p.ui64DocId != x.ui64DocId || isBelow(p.ui64Id, x.ui64Id) ||
        !canHold(p, x.eType, x.eType == DATA_NODE ? p.uiNameId : x.uiNameId, &x)) {
      pX->Release();
      m_bSkipped = true;
      return "";
    }
    TKUINT64 ui64Before = 0;
    if (!p.kids.empty() && pick(3) != 0) {
      ui64Before = p.kids[pick(static_cast<TKUINT>(p.kids.size()))];
      // x cannot be its own reference, so this draw becomes a move to the end.
      if (ui64Before == x.ui64Id) {
        ui64Before = 0;
      }
    }
    IF_DOMNode *pP = nodeOf(pDb, p.ui64Id);
    IF_DOMNode *pRef = ui64Before ? nodeOf(pDb, ui64Before) : nullptr;
    const RCODE rc = pP ? pP->insertBefore(pDb, pX, pRef) : DB_ERR_DOM_NOT_FOUND;
    if (rc != TK_OK) {
      what << "insertBefore " << x.ui64Id << " under " << p.ui64Id << " before " << ui64Before
           << ": 0x" << std::hex << rc;
      err = what.str();
    } else {
      const TKUINT64 ui64Moved = x.ui64Id;
      const TKUINT64 ui64Parent = p.ui64Id;
      // Unlinking first keeps the id from standing twice in one list when the parent stays the
      // same. Moving 8 before 3 in {3, 5, 8} gives {3, 5}, then {8, 3, 5}.
      unlink(ui64Moved);
      link(ui64Parent, ui64Moved, ui64Before);
      m_done[MOVE]++;
    }
    if (pP) {
      pP->Release();
    }
    if (pRef) {
      pRef->Release();
    }
  } else if (uiKind < 95) {
    if (!x.ui64Parent && pick(4) != 0) {
      // Whole documents go less often.
      pX->Release();
      m_bSkipped = true;
      return "";
    }
    const RCODE rc = pX->deleteNode(pDb);
    if (rc != TK_OK) {
      what << "deleteNode " << x.ui64Id << ": 0x" << std::hex << rc;
      err = what.str();
    } else {
      // erase destroys the entry x refers to, so the id is copied beforehand.
      const TKUINT64 ui64Id = x.ui64Id;
      unlink(ui64Id);
      erase(ui64Id);
      m_done[DELETE]++;
    }
  } else {
    // deleteChildren, of every child or of one name.
    TKUINT uiName = 0;
    // A picked comment or processing instruction has name 0, which means every child, just as when
    // no child is picked.
    if (!x.kids.empty() && pick(2) == 0) {
      uiName = m_model.nodes.at(x.kids[pick(static_cast<TKUINT>(x.kids.size()))]).uiNameId;
    }
    const RCODE rc = pX->deleteChildren(pDb, uiName);
    if (rc != TK_OK) {
      what << "deleteChildren " << x.ui64Id << " name " << uiName << ": 0x" << std::hex << rc;
      err = what.str();
    } else {
      // A copy, because unlink shrinks x.kids while the loop runs.
      const std::vector<TKUINT64> kids = x.kids;
      for (TKUINT64 ui64Kid : kids) {
        if (!uiName || m_model.nodes.at(ui64Kid).uiNameId == uiName) {
          unlink(ui64Kid);
          erase(ui64Kid);
        }
      }
      m_done[DELETE_CHILDREN]++;
    }
  }
  pX->Release();
  return err;
}

// Stops at the first difference and describes it. Later stages run only while err is empty.
std::string TreeModelRunner::check(F_Db *pDb) {
  std::ostringstream err;
  if (pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
    return "no read transaction";
  }
  // Links of every node, both ways.
  for (const auto &entry : m_model.nodes) {
    const ModelNode &m = entry.second;
    F_DOMNode *pNode = nodeOf(pDb, m.ui64Id);
    if (!pNode) {
      err << "node " << m.ui64Id << " missing";
      break;
    }
    const F_CachedNode *pC = pNode->m_pCachedNode;
    const F_NODE_INFO &info = pC->m_nodeInfo;
    TKUINT64 ui64Prev = 0;
    TKUINT64 ui64Next = 0;
    // Roots are chained as siblings in the order of docs: with docs {1, 6, 9}, document 6 must
    // have 1 before it and 9 after it.
    const std::vector<TKUINT64> &sibs =
        m.ui64Parent ? m_model.nodes.at(m.ui64Parent).kids : m_model.docs;
    auto it = std::find(sibs.begin(), sibs.end(), m.ui64Id);
    if (it != sibs.begin()) {
      ui64Prev = *(it - 1);
    }
    if (it + 1 != sibs.end()) {
      ui64Next = *(it + 1);
    }
    TKUINT64 ui64DataKids = 0;
    std::vector<F_CHILD_ELM> elms;
    for (TKUINT64 ui64Kid : m.kids) {
      const ModelNode &kid = m_model.nodes.at(ui64Kid);
      ui64DataKids += kid.eType == DATA_NODE;
      if (kid.eType == ELEMENT_NODE) {
        elms.push_back({kid.uiNameId, kid.ui64Id});
      }
    }
    // The cached list is compared in name order, while kids are in document order. Names are
    // distinct under a unique-children parent, so the sorted order is unambiguous.
    std::sort(elms.begin(), elms.end(), [](const F_CHILD_ELM &a, const F_CHILD_ELM &b) {
      return a.ui64NameId < b.ui64NameId;
    });
    if (info.eNodeType != m.eType || info.ui64NameId != m.uiNameId ||
        info.ui64ParentId != m.ui64Parent || info.ui64DocumentId != m.ui64DocId ||
        info.ui64PrevSibId != ui64Prev || info.ui64NextSibId != ui64Next ||
        info.ui64FirstChildId != (m.kids.empty() ? 0 : m.kids.front()) ||
        info.ui64LastChildId != (m.kids.empty() ? 0 : m.kids.back())) {
      err << "node " << m.ui64Id << ": links or identity differ (parent " << info.ui64ParentId
          << "/" << m.ui64Parent << ", prev " << info.ui64PrevSibId << "/" << ui64Prev << ", next "
          << info.ui64NextSibId << "/" << ui64Next << ", first " << info.ui64FirstChildId
          << ", last " << info.ui64LastChildId << ", name " << info.ui64NameId << "/" << m.uiNameId
          << ")";
    } else if (m.eType == ELEMENT_NODE && info.ui64DataChildCount != ui64DataKids) {
      err << "node " << m.ui64Id << ": " << info.ui64DataChildCount << " data children for "
          << ui64DataKids;
    } else if (m.bUnique != ((pC->m_uiFlags & NODE_UNIQUE_CHILD_ELMS) != 0)) {
      err << "node " << m.ui64Id << ": unique-children flag differs";
    } else if (m.bUnique) {
      // The counts are compared first, so the loop cannot index past the cached list.
      bool bSame = pC->m_nodeInfo.ui64ChildElmCount == elms.size();
      for (size_t ui = 0; bSame && ui < elms.size(); ui++) {
        bSame = pC->m_pChildElms[ui].ui64NameId == elms[ui].ui64NameId &&
                pC->m_pChildElms[ui].ui64NodeId == elms[ui].ui64NodeId;
      }
      if (!bSame) {
        err << "node " << m.ui64Id << ": child-element list differs";
      }
    } else if (pC->m_nodeInfo.ui64ChildElmCount) {
      err << "node " << m.ui64Id << ": a child-element list without unique children";
    }
    pNode->Release();
    if (!err.str().empty()) {
      break;
    }
  }
  // The collection's ends.
  F_Dict *pDict = nullptr;
  F_COLLECTION *pColl = nullptr;
  // The pColl found here also serves the scan below, which is reached only if both lookups
  // succeeded.
  if (err.str().empty() &&
      (pDb->getDictionary(&pDict) != TK_OK || pDict->getCollection(COLL, &pColl) != TK_OK ||
       pColl->ui64FirstDocId != (m_model.docs.empty() ? 0 : m_model.docs.front()) ||
       pColl->ui64LastDocId != (m_model.docs.empty() ? 0 : m_model.docs.back()))) {
    err << "first or last document differs";
  }
  // The B-tree holds exactly the live nodes.
  if (err.str().empty()) {
    std::set<TKUINT64> stored;
    F_Btree *pBTree = nullptr;
    RCODE rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBTree);
    if (rc == TK_OK) {
      TKBYTE ucKey[AMB_MAX_NUM_BUF_SIZE];
      TKUINT uiKeyLen = 0;
      if ((rc = pBTree->btOpen(pDb, &pColl->lfInfo, false, true)) == TK_OK) {
        rc = pBTree->btFirstEntry(ucKey, sizeof(ucKey), &uiKeyLen);
        while (rc == TK_OK) {
          TKUINT64 ui64Id = 0;
          if ((rc = ambCollation2Number(uiKeyLen, ucKey, &ui64Id, nullptr, nullptr)) != TK_OK) {
            break;
          }
          stored.insert(ui64Id);
          rc = pBTree->btNextEntry(ucKey, sizeof(ucKey), &uiKeyLen);
        }
      }
      gv_AmbxSysData.pBtPool->btpReturnBtree(&pBTree);
    }
    std::set<TKUINT64> live;
    for (const auto &entry : m_model.nodes) {
      live.insert(entry.first);
    }
    // A complete scan ends in TK_ERR_EOF. Any other code, from reserving or opening the tree,
    // decoding a key or stepping on, is reported as a failed scan.
    if (rc != TK_ERR_EOF) {
      err << "B-tree scan: 0x" << std::hex << rc;
    } else if (stored != live) {
      // The sets are compared by id but only their sizes are printed, so the two numbers can be
      // equal here.
      err << "B-tree holds " << stored.size() << " nodes, the model " << live.size();
    }
  }
  (void)pDb->transAbort();
  return err.str();
}

} // namespace tree_test
