// The dictionary sweep: element and attribute definitions in the states
// checking and purge are resolved by reading every node of every
// collection. A checking definition that a node uses becomes active again;
// every node of a purged definition is deleted. Afterwards the definitions
// left are deleted, or made active when an index refers to them.
//
// The scan runs in read transactions; each listed element found runs one
// short update transaction, the listed attributes of one element share one,
// and finalizing runs one. Every decision is checked again inside its update
// transaction against the current state and "StateChangeCount", so a
// definition another handle changed meanwhile is left alone. The scan finds
// its place again by node id after every change.
#include "ambrox/dom/dict.h"
#include "ambrox/dom/refs.h"

#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/storage/database.h"

#include <initializer_list>

namespace {

using ambx_refs::NodeRef;

// One listed definition.
struct ElmAttrStateInfo {
  TKUINT64 ui64Type;
  TKUINT64 ui64Num;
  TKUINT64 ui64State; // ITEM_STATE_CHECKING or ITEM_STATE_PURGE when listed
  // A later count that differs from this one marks the definition as changed since listing, even
  // if its state has meanwhile come back to the listed one.
  TKUINT64 ui64StateChangeCount;
};

// The list, sorted by (type, number) because it is gathered in that order.
class StateList {
public:
  StateList() = default;
  ~StateList() {
    if (m_pItems) {
      f_free(&m_pItems);
    }
  }
  // The destructor frees m_pItems, so a copy would free the same array twice.
  StateList(const StateList &) = delete;
  StateList &operator=(const StateList &) = delete;

  RCODE append(const ElmAttrStateInfo &item) {
    if (m_uiCount == m_uiCap) {
      // A new capacity of 0 is reported as TK_ERR_MEM instead of being passed to f_realloc.
      // m_uiCap changes only after the reallocation succeeds, so a failed append leaves count and
      // capacity as they were.
      const TKUINT uiNewCap =
          f_grownCapacity(m_uiCap, m_uiCount + 1, 100, sizeof(ElmAttrStateInfo));
      RCODE rc = uiNewCap ? f_realloc(uiNewCap * sizeof(ElmAttrStateInfo), &m_pItems) : TK_ERR_MEM;
      if (rc != TK_OK) {
        return rc;
      }
      m_uiCap = uiNewCap;
    }
    m_pItems[m_uiCount++] = item;
    return TK_OK;
  }
  // Binary search on (type, number).
  ElmAttrStateInfo *find(TKUINT uiType, TKUINT uiNum, TKUINT *puiPos) {
    TKUINT uiLow = 0;
    TKUINT uiHigh = m_uiCount;
    while (uiLow < uiHigh) {
      const TKUINT uiMid = (uiLow + uiHigh) / 2;
      const ElmAttrStateInfo &item = m_pItems[uiMid];
      if (item.ui64Type == uiType && item.ui64Num == uiNum) {
        *puiPos = uiMid;
        return &m_pItems[uiMid];
      }
      if (item.ui64Type < uiType || (item.ui64Type == uiType && item.ui64Num < uiNum)) {
        uiLow = uiMid + 1;
      } else {
        uiHigh = uiMid;
      }
    }
    *puiPos = uiLow;
    return nullptr;
  }
  // Closes the gap by shifting, because find needs the order kept. A pointer from find or at to
  // this entry or a later one then shows a different entry, so callers copy what they need first.
  void remove(TKUINT uiPos) {
    for (TKUINT ui = uiPos + 1; ui < m_uiCount; ui++) {
      m_pItems[ui - 1] = m_pItems[ui];
    }
    m_uiCount--;
  }
  TKUINT count() const { return m_uiCount; }
  ElmAttrStateInfo &at(TKUINT uiPos) { return m_pItems[uiPos]; }

private:
  ElmAttrStateInfo *m_pItems = nullptr;
  TKUINT m_uiCount = 0;
  TKUINT m_uiCap = 0;
};

// A node that another transaction deleted, alone or with its collection,
// is no longer the sweep's work.
bool nodeGone(RCODE rc) {
  return rc == DB_ERR_NODE_DELETED || rc == DB_ERR_DOM_NOT_FOUND || rc == DB_ERR_BAD_COLLECTION;
}

// Works through the one transaction of m_pDb. The two check methods are entered with a read
// transaction open and leave a fresh or untouched one open on success. On an error they return
// with whatever transaction is open at that point, and F_DocumentDb::sweep aborts it.
class Sweeper {
public:
  Sweeper(F_DocumentDb *pDb, IF_Thread *pThread) : m_pDb(pDb), m_pThread(pThread) {}

  RCODE run();

private:
  // Without a thread there is no shutdown flag to ask, and the sweep runs to its end.
  bool shuttingDown() { return m_pThread && m_pThread->getShutdownFlag(); }
  RCODE beginRead() { return m_pDb->beginOwnTrans(AMBX_READ_TRANS, TRANS_FLAG_KEEP_CACHE_ORDER); }
  // The read transaction ends before the update transaction begins, so another handle can commit
  // in between. What was read before this call must therefore be checked again through
  // currentState.
  RCODE toUpdate() {
    (void)m_pDb->abortOwnTrans();
    return m_pDb->beginOwnTrans(AMBX_UPDATE_TRANS);
  }
  RCODE gatherList();
  // The definition's current state (a missing one counts as active) and
  // "StateChangeCount" (read from its definition document).
  RCODE currentState(TKUINT uiType, TKUINT uiNum, TKUINT *puiState, TKUINT64 *pui64Count);
  RCODE checkElementState(IF_DOMNode *pElement, bool *pbGone);
  RCODE checkAttributeStates(IF_DOMNode *pElement);
  RCODE finalizeStates();

  F_DocumentDb *m_pDb;
  IF_Thread *m_pThread;
  StateList m_list;
};

// Must run inside the update transaction that acts on the answer; otherwise state and count could
// be out of date by the time they are used.
RCODE Sweeper::currentState(TKUINT uiType, TKUINT uiNum, TKUINT *puiState, TKUINT64 *pui64Count) {
  F_Dict *pDict = nullptr;
  RCODE rc = m_pDb->getDictionary(&pDict);
  if (rc != TK_OK) {
    return rc;
  }
  F_AttrElmInfo info;
  rc = uiType == ELM_ELEMENT_TAG ? pDict->getElement(m_pDb, uiNum, &info)
                                 : pDict->getAttribute(m_pDb, uiNum, &info);
  if (rc == DB_ERR_BAD_ELEMENT_NUMBER || rc == DB_ERR_BAD_ATTRIBUTE_NUMBER) {
    info.state = ITEM_STATE_ACTIVE;
  } else if (rc != TK_OK) {
    return rc;
  }
  *puiState = info.state;
  F_DOMNode *pDef = nullptr;
  if ((rc = m_pDb->getDictionaryDefNode(uiType, uiNum, &pDef)) != TK_OK) {
    return rc;
  }
  rc = pDef->getAttributeValueUINT64(m_pDb, ATTR_STATE_CHANGE_COUNT_TAG, pui64Count, 0);
  pDef->Release();
  return rc;
}

// Elements are gathered before attributes, each in the order the dictionary hands out its numbers,
// and append adds at the end. This order is what StateList::find relies on, so a change here must
// keep it ascending.
RCODE Sweeper::gatherList() {
  F_Dict *pDict = nullptr;
  RCODE rc = m_pDb->getDictionary(&pDict);
  if (rc != TK_OK) {
    return rc;
  }
  for (TKUINT uiType : {ELM_ELEMENT_TAG, ELM_ATTRIBUTE_TAG}) {
    TKUINT uiNum = 0;
    for (;;) {
      F_AttrElmInfo info;
      rc = uiType == ELM_ELEMENT_TAG ? pDict->getNextElement(m_pDb, &uiNum, &info)
                                     : pDict->getNextAttribute(m_pDb, &uiNum, &info);
      if (rc == TK_ERR_EOF) {
        break;
      }
      if (rc != TK_OK) {
        return rc;
      }
      if (info.state != ITEM_STATE_CHECKING && info.state != ITEM_STATE_PURGE) {
        continue;
      }
      F_DOMNode *pDef = nullptr;
      TKUINT64 ui64Count = 0;
      if ((rc = m_pDb->getDictionaryDefNode(uiType, uiNum, &pDef)) != TK_OK) {
        return rc;
      }
      rc = pDef->getAttributeValueUINT64(m_pDb, ATTR_STATE_CHANGE_COUNT_TAG, &ui64Count, 0);
      pDef->Release();
      if (rc != TK_OK || (rc = m_list.append({uiType, uiNum, info.state, ui64Count})) != TK_OK) {
        return rc;
      }
    }
  }
  return TK_OK;
}

// Settles the element's own name first, then its attributes. *pbGone tells that the element no
// longer exists, in which case its attributes went with it and must not be read.
RCODE Sweeper::checkElementState(IF_DOMNode *pElement, bool *pbGone) {
  TKUINT uiNameId = 0;
  TKUINT uiPos = 0;
  RCODE rc;
  *pbGone = false;
  if ((rc = pElement->getNameId(m_pDb, &uiNameId)) != TK_OK) {
    return rc;
  }
  if (!uiNameId) {
    return TK_ERR_DATA_ERROR;
  }
  ElmAttrStateInfo *pItem = m_list.find(ELM_ELEMENT_TAG, uiNameId, &uiPos);
  // Only a listed name costs an update transaction; for other elements the open read transaction
  // simply goes on.
  if (pItem) {
    const TKUINT uiRecorded = static_cast<TKUINT>(pItem->ui64State);
    TKUINT uiState = 0;
    TKUINT64 ui64Count = 0;
    if ((rc = toUpdate()) != TK_OK ||
        (rc = currentState(ELM_ELEMENT_TAG, uiNameId, &uiState, &ui64Count)) != TK_OK) {
      return rc;
    }
    // A changed count means that someone else decided about this definition. Treating it as active
    // prevents both the deletion and the state change below and takes the entry off the list.
    if (ui64Count != pItem->ui64StateChangeCount) {
      uiState = ITEM_STATE_ACTIVE;
    }
    if (uiRecorded == ITEM_STATE_PURGE) {
      if (uiState == ITEM_STATE_PURGE) {
        // Deletes the element with its whole subtree. If another transaction was faster, the
        // result is the wanted one, so that is no error.
        rc = pElement->deleteNode(m_pDb);
        if (rc != TK_OK && !nodeGone(rc)) {
          return rc;
        }
        *pbGone = true;
      } else {
        uiState = ITEM_STATE_ACTIVE;
      }
    } else if (uiState == ITEM_STATE_CHECKING) {
      // One use is enough to keep a checking definition; its entry then leaves the list, and later
      // nodes with this name cost nothing more.
      if ((rc = m_pDb->changeItemStateInt(ELM_ELEMENT_TAG, uiNameId, "active")) != TK_OK) {
        return rc;
      }
      uiState = ITEM_STATE_ACTIVE;
    }
    if ((rc = m_pDb->commitOwnTrans()) != TK_OK) {
      return rc;
    }
    // A purge entry whose node was just deleted still has state purge and stays, since further
    // nodes may carry the name. A checking entry made active, or an entry changed elsewhere,
    // differs from the recorded state and goes.
    if (uiState != uiRecorded) {
      m_list.remove(uiPos);
    }
    if ((rc = beginRead()) != TK_OK) {
      return rc;
    }
  }
  if (*pbGone || !m_list.count()) {
    return TK_OK;
  }
  return checkAttributeStates(pElement);
}

// Works in rounds of a read pass that collects up to 64 listed names and one update transaction
// that settles them. With 70 listed attributes the first round takes 64 and sets bMore on meeting
// the 65th; the second finds the other 6, because the first 64 are either deleted or off the list.
RCODE Sweeper::checkAttributeStates(IF_DOMNode *pElement) {
  // The element's attribute names first: deleting one moves the others.
  TKUINT uiNames[64];
  TKUINT uiCount = 0;
  bool bMore = true;
  RCODE rc;
  while (bMore) {
    NodeRef attr;
    bMore = false;
    rc = pElement->getFirstAttribute(m_pDb, &attr.p);
    uiCount = 0;
    while (rc == TK_OK) {
      TKUINT uiNameId = 0;
      TKUINT uiPos = 0;
      if ((rc = attr.p->getNameId(m_pDb, &uiNameId)) != TK_OK) {
        return rc;
      }
      if (m_list.find(ELM_ATTRIBUTE_TAG, uiNameId, &uiPos)) {
        if (uiCount == sizeof(uiNames) / sizeof(uiNames[0])) {
          // Handled in rounds; an attribute resolved leaves the list.
          bMore = true;
          break;
        }
        uiNames[uiCount++] = uiNameId;
      }
      rc = attr.p->getNextSibling(m_pDb, &attr.p);
    }
    // DB_ERR_DOM_NOT_FOUND is the normal end of the attribute chain, or an element without
    // attributes.
    if (rc != TK_OK && rc != DB_ERR_DOM_NOT_FOUND) {
      return rc;
    }
    if (!uiCount) {
      return TK_OK;
    }
    if ((rc = toUpdate()) != TK_OK) {
      return rc;
    }
    // Removing entries can empty the list in mid-round; the names left over then need no action.
    for (TKUINT ui = 0; ui < uiCount && m_list.count(); ui++) {
      const TKUINT uiNameId = uiNames[ui];
      TKUINT uiPos = 0;
      ElmAttrStateInfo *pItem = m_list.find(ELM_ATTRIBUTE_TAG, uiNameId, &uiPos);
      if (!pItem) {
        continue;
      }
      const TKUINT uiRecorded = static_cast<TKUINT>(pItem->ui64State);
      TKUINT uiState = 0;
      TKUINT64 ui64Count = 0;
      if ((rc = currentState(ELM_ATTRIBUTE_TAG, uiNameId, &uiState, &ui64Count)) != TK_OK) {
        return rc;
      }
      if (ui64Count != pItem->ui64StateChangeCount) {
        uiState = ITEM_STATE_ACTIVE;
      }
      if (uiRecorded == ITEM_STATE_PURGE) {
        if (uiState == ITEM_STATE_PURGE) {
          // The entry stays listed after this, as other elements may carry the same attribute.
          rc = pElement->deleteAttribute(m_pDb, uiNameId);
          if (rc != TK_OK && !nodeGone(rc)) {
            return rc;
          }
        } else {
          uiState = ITEM_STATE_ACTIVE;
        }
      } else if (uiState == ITEM_STATE_CHECKING) {
        if ((rc = m_pDb->changeItemStateInt(ELM_ATTRIBUTE_TAG, uiNameId, "active")) != TK_OK) {
          return rc;
        }
        uiState = ITEM_STATE_ACTIVE;
      }
      if (uiState != uiRecorded) {
        m_list.remove(uiPos);
      }
    }
    if ((rc = m_pDb->commitOwnTrans()) != TK_OK || (rc = beginRead()) != TK_OK) {
      return rc;
    }
    if (!m_list.count()) {
      return TK_OK;
    }
  }
  return TK_OK;
}

// Correct only after every collection has been scanned: an entry still listed as checking then had
// no use found, and one listed as purge had its nodes deleted. All entries share one transaction,
// so a failure leaves none of them finalized.
RCODE Sweeper::finalizeStates() {
  RCODE rc;
  m_pDb->m_uiFlags |= DBF_DICT_OVERRIDE;
  if ((rc = toUpdate()) != TK_OK) {
    goto Exit;
  }
  for (TKUINT ui = 0; ui < m_list.count(); ui++) {
    const ElmAttrStateInfo &item = m_list.at(ui);
    const TKUINT uiType = static_cast<TKUINT>(item.ui64Type);
    const TKUINT uiNum = static_cast<TKUINT>(item.ui64Num);
    TKUINT uiState = 0;
    TKUINT64 ui64Count = 0;
    F_Dict *pDict = nullptr;
    if ((rc = currentState(uiType, uiNum, &uiState, &ui64Count)) != TK_OK) {
      goto Exit;
    }
    // The entry no longer describes the definition, so the decision belongs to whoever changed it.
    if (uiState != item.ui64State || ui64Count != item.ui64StateChangeCount) {
      continue;
    }
    // Fetched for each entry because an earlier deletion may have replaced the dictionary:
    // unlinking the first or last document of a collection can make the transaction clone it.
    if ((rc = m_pDb->getDictionary(&pDict)) != TK_OK) {
      goto Exit;
    }
    rc = uiType == ELM_ELEMENT_TAG ? pDict->checkElementReferences(uiNum)
                                   : pDict->checkAttributeReferences(uiNum);
    // A refusal means that something still refers to the definition; it is kept as active, and the
    // loop goes on.
    if (rc == DB_ERR_ELEMENT_DELETE_REFUSED || rc == DB_ERR_ATTRIBUTE_DELETE_REFUSED) {
      if ((rc = m_pDb->changeItemStateInt(uiType, uiNum, "active")) != TK_OK) {
        goto Exit;
      }
      continue;
    }
    if (rc != TK_OK) {
      goto Exit;
    }
    F_DOMNode *pDef = nullptr;
    rc = m_pDb->getDictionaryDefNode(uiType, uiNum, &pDef);
    if (rc == TK_ERR_NOT_FOUND || rc == DB_ERR_DOM_NOT_FOUND) {
      rc = TK_ERR_DATA_ERROR;
    }
    if (rc != TK_OK) {
      goto Exit;
    }
    rc = pDef->deleteNode(m_pDb);
    pDef->Release();
    if (rc != TK_OK) {
      goto Exit;
    }
  }
  rc = m_pDb->commitOwnTrans();
Exit:
  // Reached on success and failure alike, so the override does not outlast this step on the
  // handle.
  m_pDb->m_uiFlags &= ~DBF_DICT_OVERRIDE;
  return rc;
}

// Finalizing is reached only when the loop over collections runs out. A shutdown returns TK_OK
// before that, because nodes not yet visited might still use a checking definition.
RCODE Sweeper::run() {
  RCODE rc;
  if ((rc = beginRead()) != TK_OK) {
    return rc;
  }
  if ((rc = gatherList()) != TK_OK || !m_list.count()) {
    return rc;
  }
  TKUINT uiCollection = 0;
  for (;;) {
    if (shuttingDown()) {
      return TK_OK;
    }
    F_Dict *pDict = nullptr;
    // Update transactions may have run since the last collection, so the dictionary is asked again
    // and only the collection number is carried over.
    if ((rc = m_pDb->getDictionary(&pDict)) != TK_OK) {
      return rc;
    }
    F_COLLECTION *pCollection = pDict->getNextCollection(uiCollection, true);
    if (!pCollection) {
      break;
    }
    uiCollection = pCollection->lfInfo.uiLfNum;
    // The first search includes id 1, later ones exclude the id last found. With nodes 1, 4 and 9
    // the searches start at 1, 1, 4 and 9, and the last finds nothing. Since the place is an id,
    // deleting node 4 does not disturb the search for 9.
    TKUINT64 ui64NodeId = 1;
    TKUINT uiSearch = NODE_SEARCH_INCL;
    for (;;) {
      if (shuttingDown()) {
        return TK_OK;
      }
      F_DOMNode *pNode = nullptr;
      rc = m_pDb->getNode(uiCollection, ui64NodeId, uiSearch, &pNode);
      if (rc == DB_ERR_DOM_NOT_FOUND || rc == DB_ERR_BAD_COLLECTION || rc == TK_ERR_EOF) {
        rc = TK_OK;
        break; // the end of the collection, or a collection that went
      }
      if (rc != TK_OK) {
        return rc;
      }
      NodeRef node;
      node.p = pNode;
      const TKUINT64 ui64PrevId = ui64NodeId;
      // Read before the element is checked, since the check may delete the node.
      if ((rc = pNode->getNodeId(m_pDb, &ui64NodeId)) != TK_OK) {
        return rc;
      }
      // Each search starts after the node found before: one that does not
      // come after it would bring the walk back to it.
      if (uiSearch == NODE_SEARCH_EXCL && ui64NodeId <= ui64PrevId) {
        return m_pDb->getDatabase()->logWalkStopped(TK_ERR_DATA_ERROR, "the sweep of a collection",
                                                    uiCollection, ui64NodeId, true);
      }
      // Attributes are reached through their elements; other node types carry no listed definition
      // to settle here.
      if (pNode->getNodeType() == ELEMENT_NODE) {
        bool bGone = false;
        if ((rc = checkElementState(pNode, &bGone)) != TK_OK) {
          return rc;
        }
      }
      // With nothing left to settle, the remaining nodes need no reading and there is nothing to
      // finalize.
      if (!m_list.count()) {
        return TK_OK;
      }
      uiSearch = NODE_SEARCH_EXCL;
    }
  }
  return finalizeStates();
}

} // namespace

RCODE F_DocumentDb::sweep(IF_Thread *pThread) {
  RCODE rc;
  if ((rc = checkState(__FILE__, __LINE__)) != TK_OK) {
    return rc;
  }
  // The sweep begins and ends many transactions of its own on this handle, which it could not do
  // inside a caller's transaction.
  if (m_eTransType != AMBX_NO_TRANS) {
    return DB_ERR_TRANS_ACTIVE;
  }
  {
    Sweeper sweeper(this, pThread);
    rc = sweeper.run();
  }
  // Ends the transaction that an error, a shutdown or an emptied list left open, so the handle
  // comes back without one. The result of the run is returned, not that of the abort.
  if (m_eTransType != AMBX_NO_TRANS) {
    (void)abortOwnTrans();
  }
  return rc;
}
