// Sort keys of a query: the definition a caller builds component by
// component, its check at planning, whether an index already delivers its
// order, and the store's making and filling.
#include "ambrox/query/query.h"

#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodecache.h"
#include "ambrox/query/cursors.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/query/kref.h"
#include "ambrox/query/queryrset.h"
#include "ambrox/storage/storagesystem.h"

#include <cstdint>
#include <cstring>

namespace {

// Builds the sort keys as an index definition of the query's own, number 0, so that the index code
// can make sort keys from it and real indexes can be compared with it. addSortKey links each
// component both into a tree and into one of two lists; verifySortKeys then fills in the language
// and the data types, which the comparison with an index needs. finishSortPlan makes a result
// store when positions are wanted or no index delivers the order, and addToResultSet turns the
// current document into one entry of it. The first failure while building is kept in m_rcBuild and
// answered to later addSortKey calls.
constexpr TKUINT kMaxSortKeys = 32;
constexpr TKUINT kDefaultSortLimit = 128;
// Set on every key component. Only ICD_ON_VALUE of these takes part in the index comparison
// (kOrderFlags), so an index need not require its components to match.
constexpr TKUINT kSortKeyFlags = ICD_ON_VALUE | ICD_REQUIRED | ICD_KEY_NEEDED;
// The flags of a key component that decide where its keys sort.
constexpr TKUINT kOrderFlags = ICD_DATA_TYPE_MASK | ICD_ON_VALUE | ICD_ON_EACHWORD |
                               ICD_ON_PRESENCE | ICD_ON_METAPHONE | ICD_ATTRIBUTE |
                               ICD_ON_SUBSTRING | ICD_SORT_DESCENDING | ICD_SORT_MISSING_HIGH;

// Zero makes createResultSet take the first file name number from the new store's address; any
// other value is used as it is.
TKUINT32 gv_ui32RSNameSeed = 0;

// Searches the level and all levels below it by address alone. pWanted is not dereferenced, so a
// pointer that belongs to another query can be tested too.
bool holdsIcd(ICD *pFirst, const ICD *pWanted) {
  for (ICD *pIcd = pFirst; pIcd; pIcd = pIcd->nextSibling) {
    if (pIcd == pWanted || holdsIcd(pIcd->firstChild, pWanted)) {
      return true;
    }
  }
  return false;
}

// Only leaves may branch: a component with children must have no sibling.
bool leafBranching(ICD *pFirst) {
  for (ICD *pIcd = pFirst; pIcd; pIcd = pIcd->nextSibling) {
    if (pIcd->firstChild && (pIcd->prevSibling || pIcd->nextSibling)) {
      return false;
    }
    if (!leafBranching(pIcd->firstChild)) {
      return false;
    }
  }
  return true;
}

// Looks at the given level as well as everything under it; an empty level has no key.
bool hasKeyBelow(ICD *pFirst) {
  for (ICD *pIcd = pFirst; pIcd; pIcd = pIcd->nextSibling) {
    if (pIcd->keyComponent || hasKeyBelow(pIcd->firstChild)) {
      return true;
    }
  }
  return false;
}

// Every sort component of the level has a counterpart in the index's
// level, down the whole tree.
bool levelMatches(ICD *pSortFirst, ICD *pIxFirst) {
  // The check runs from the sort definition to the index only: further components in the index do
  // not prevent a match here, and an empty sort level matches at once. fqSortIndexMatches compares
  // the key counts for that reason.
  for (ICD *pSort = pSortFirst; pSort; pSort = pSort->nextSibling) {
    bool bFound = false;
    for (ICD *pIx = pIxFirst; pIx && !bFound; pIx = pIx->nextSibling) {
      if (pIx->dictNum != pSort->dictNum ||
          (pIx->icdFlags & ICD_ATTRIBUTE) != (pSort->icdFlags & ICD_ATTRIBUTE)) {
        continue;
      }
      // A context component needs only the same name and kind; key number, order flags and compare
      // rules matter just for components that supply a key.
      if (pSort->keyComponent &&
          (pIx->keyComponent != pSort->keyComponent ||
           (pIx->icdFlags & kOrderFlags) != (pSort->icdFlags & kOrderFlags) ||
           pIx->compareRules != pSort->compareRules)) {
        continue;
      }
      if (!pSort->firstChild) {
        bFound = !hasKeyBelow(pIx->firstChild);
      } else {
        bFound = levelMatches(pSort->firstChild, pIx->firstChild);
      }
    }
    if (!bFound) {
      return false;
    }
  }
  return true;
}

} // namespace

void F_Query::setResultSetNameSeedForTest(TKUINT32 ui32Seed) {
  gv_ui32RSNameSeed = ui32Seed;
}

// finishSortPlan reads this flag to decide whether a store is made, so it can be set only before
// the query is optimized.
RCODE F_Query::enablePositioning() {
  if (m_bOptimized) {
    return TK_ERR_ILLEGAL_OP;
  }
  m_bPositioningEnabled = true;
  return TK_OK;
}

// A key number of 0 makes a context component, which only gives other components their place in
// the tree. The context handed out is the component's address, valid as a parent or sibling for
// later calls on this query.
RCODE F_Query::addSortKey(void *pvSortKeyContext, bool bChildToContext, bool bElement,
                          TKUINT uiNameId, TKUINT uiCompareRules, TKUINT uiLimit,
                          TKUINT uiKeyComponent, bool bSortDescending, bool bSortMissingHigh,
                          void **ppvContext) {
  if (ppvContext) {
    *ppvContext = nullptr;
  }
  if (m_rcBuild != TK_OK) {
    return m_rcBuild;
  }
  ICD *pContext = static_cast<ICD *>(pvSortKeyContext);
  ICD *pIcd = nullptr;
  RCODE rc = TK_OK;
  if (m_bOptimized) {
    rc = DB_ERR_Q_SORT_KEYS_LOCKED;
  } else if (uiKeyComponent > kMaxSortKeys) {
    rc = DB_ERR_Q_TOO_MANY_SORT_KEYS;
  } else if (pContext && (!m_pSortIxd || !holdsIcd(m_pSortIxd->icdTree, pContext))) {
    // Not a component this query handed out.
    rc = TK_ERR_INVALID_PARM;
  } else if (pContext && bChildToContext && (pContext->icdFlags & ICD_ATTRIBUTE)) {
    rc = DB_ERR_Q_SORT_UNDER_ATTRIBUTE;
  } else if (uiKeyComponent && m_pSortIxd) {
    for (ICD *pKey = m_pSortIxd->firstKeyIcd; pKey; pKey = pKey->nextKeyOrContext) {
      if (pKey->keyComponent == uiKeyComponent) {
        rc = DB_ERR_Q_DUPLICATE_SORT_KEY;
        break;
      }
    }
  }
  // The definition is made with the first component. Its counts and list heads are not set here;
  // they rely on the zeroed allocation.
  if (rc == TK_OK && !m_pSortIxd) {
    if ((rc = m_pool.poolCalloc(sizeof(IXD), &m_pSortIxd)) == TK_OK) {
      m_pSortIxd->indexNum = 0;
      m_pSortIxd->collectionNum = m_uiCollection;
      m_pSortIxd->ixdFlags = IXD_LEAF_BRANCHING;
      m_pSortIxd->lastDocIndexed = ~static_cast<TKUINT64>(0);
    }
  }
  if (rc == TK_OK) {
    rc = m_pool.poolCalloc(sizeof(ICD), &pIcd);
  }
  if (rc != TK_OK) {
    m_rcBuild = rc;
    return rc;
  }
  IXD *pIxd = m_pSortIxd;
  pIcd->ixd = pIxd;
  pIcd->indexNum = 0;
  // Numbers the components in the order they were added, keys and contexts together.
  pIcd->position = pIxd->icdCount++;
  pIcd->dictNum = uiNameId;
  pIcd->icdFlags = bElement ? 0 : ICD_ATTRIBUTE;
  pIcd->keyComponent = uiKeyComponent;
  pIcd->limit = uiLimit ? uiLimit : kDefaultSortLimit;
  if (uiKeyComponent) {
    pIcd->icdFlags |= kSortKeyFlags;
    if (bSortDescending) {
      pIcd->icdFlags |= ICD_SORT_DESCENDING;
    }
    if (bSortMissingHigh) {
      pIcd->icdFlags |= ICD_SORT_MISSING_HIGH;
    }
    pIcd->compareRules = uiCompareRules;
    // The key list is ordered by key number.
    ICD *pAfter = nullptr;
    // Finds the last key with a smaller number. With keys 1 and 3 present, adding 2 stops with
    // pAfter at 1, so 2 is linked between 1 and 3; adding 1 to a list that starts with 2 leaves
    // pAfter null and 1 becomes the head. verifySortKeys needs this order to find gaps.
    for (ICD *pKey = pIxd->firstKeyIcd; pKey && pKey->keyComponent < uiKeyComponent;
         pKey = pKey->nextKeyOrContext) {
      pAfter = pKey;
    }
    pIcd->prevKeyOrContext = pAfter;
    pIcd->nextKeyOrContext = pAfter ? pAfter->nextKeyOrContext : pIxd->firstKeyIcd;
    if (pIcd->nextKeyOrContext) {
      pIcd->nextKeyOrContext->prevKeyOrContext = pIcd;
    } else {
      pIxd->lastKeyIcd = pIcd;
    }
    if (pAfter) {
      pAfter->nextKeyOrContext = pIcd;
    } else {
      pIxd->firstKeyIcd = pIcd;
    }
    pIxd->keyIcdCount++;
  } else {
    // Contexts are appended in the order of the calls. They use the same two links as the keys, so
    // a component can be in only one of the lists.
    pIcd->prevKeyOrContext = pIxd->lastContextIcd;
    if (pIxd->lastContextIcd) {
      pIxd->lastContextIcd->nextKeyOrContext = pIcd;
    } else {
      pIxd->firstContextIcd = pIcd;
    }
    pIxd->lastContextIcd = pIcd;
    pIxd->contextIcdCount++;
  }

  // Its place in the tree.
  if (pContext && bChildToContext) {
    pIcd->parent = pContext;
    ICD *pLast = pContext->firstChild;
    while (pLast && pLast->nextSibling) {
      pLast = pLast->nextSibling;
    }
    pIcd->prevSibling = pLast;
    if (pLast) {
      pLast->nextSibling = pIcd;
    } else {
      pContext->firstChild = pIcd;
    }
  } else if (pContext) {
    // A sibling goes directly behind its context, not at the end of the level, and shares the
    // context's parent.
    pIcd->parent = pContext->parent;
    pIcd->prevSibling = pContext;
    pIcd->nextSibling = pContext->nextSibling;
    if (pContext->nextSibling) {
      pContext->nextSibling->prevSibling = pIcd;
    }
    pContext->nextSibling = pIcd;
  } else {
    // Without a context bChildToContext has no effect: the component goes to the end of the top
    // level.
    ICD *pLast = pIxd->icdTree;
    while (pLast && pLast->nextSibling) {
      pLast = pLast->nextSibling;
    }
    pIcd->prevSibling = pLast;
    if (pLast) {
      pLast->nextSibling = pIcd;
    } else {
      pIxd->icdTree = pIcd;
    }
  }
  // The flag is only ever cleared. Components are added but not removed, so once a component with
  // children has a sibling, no later call can undo that.
  if (!leafBranching(pIxd->icdTree)) {
    pIxd->ixdFlags &= ~IXD_LEAF_BRANCHING;
  }
  if (ppvContext) {
    *ppvContext = pIcd;
  }
  return TK_OK;
}

// Completes the definition from the database's dictionary. The language and data types set here
// are compared by fqSortIndexMatches, so this has to run before a sort index is checked.
RCODE F_Query::verifySortKeys() {
  IXD *pIxd = m_pSortIxd;
  if (!pIxd) {
    return TK_OK;
  }
  if (!pIxd->keyIcdCount) {
    // Only context components: nothing to sort by.
    m_pSortIxd = nullptr;
    return DB_ERR_Q_SORT_KEY_MISSING;
  }
  pIxd->language = m_pDb->getDefaultLanguage();
  pIxd->collectionNum = m_uiCollection;
  // The list is ascending and free of duplicates, so counting along it is enough: keys 1 and 3
  // fail at the second one, where 2 is expected.
  TKUINT uiExpected = 1;
  for (ICD *pKey = pIxd->firstKeyIcd; pKey; pKey = pKey->nextKeyOrContext, uiExpected++) {
    if (pKey->keyComponent != uiExpected) {
      return DB_ERR_Q_SORT_KEY_GAP;
    }
  }
  RCODE rc;
  // Contexts are looked up as well, so an undefined name above a key is reported too.
  for (ICD *pList : {pIxd->firstKeyIcd, pIxd->firstContextIcd}) {
    for (ICD *pIcd = pList; pIcd; pIcd = pIcd->nextKeyOrContext) {
      if (pIcd->dictNum == ELM_ROOT_TAG) {
        continue;
      }
      F_AttrElmInfo info;
      if (pIcd->icdFlags & ICD_ATTRIBUTE) {
        rc = m_pDb->m_pDict->getAttribute(m_pDb, pIcd->dictNum, &info);
        if (rc == DB_ERR_BAD_ATTRIBUTE_NUMBER) {
          rc = DB_ERR_Q_SORT_UNDEFINED_ATTRIBUTE;
        }
      } else {
        rc = m_pDb->m_pDict->getElement(m_pDb, pIcd->dictNum, &info);
        if (rc == DB_ERR_BAD_ELEMENT_NUMBER) {
          rc = DB_ERR_Q_SORT_UNDEFINED_ELEMENT;
        }
      }
      if (rc != TK_OK) {
        return rc;
      }
      // The old type bits are replaced, not added to, so running this again cannot mix two types.
      pIcd->icdFlags =
          (pIcd->icdFlags & ~ICD_DATA_TYPE_MASK) | (info.dataType & ICD_DATA_TYPE_MASK);
    }
  }
  return TK_OK;
}

// The answer is reset first, so that neither a failed lookup nor a query without sort keys keeps
// the result for an index checked earlier.
RCODE F_Query::checkSortIndex(TKUINT uiIndexNum) {
  m_bIndexInSortOrder = false;
  if (!m_pSortIxd) {
    return TK_OK;
  }
  IXD *pIxd = nullptr;
  RCODE rc = m_pDb->m_pDict->getIndex(uiIndexNum, nullptr, &pIxd, true);
  if (rc != TK_OK) {
    return rc;
  }
  m_bIndexInSortOrder = fqSortIndexMatches(m_pSortIxd, pIxd);
  return TK_OK;
}

// Equal key counts are what turns away an index on a and b for a sort on a alone, since
// levelMatches would accept it.
bool fqSortIndexMatches(IXD *pSortIxd, IXD *pIxd) {
  // Keys that tie on the sort components are ordered by document id in
  // the store; an index with further key components orders them by those.
  return pIxd->language == pSortIxd->language && pIxd->keyIcdCount == pSortIxd->keyIcdCount &&
         levelMatches(pSortIxd->icdTree, pIxd->icdTree);
}

RCODE F_Query::finishSortPlan() {
  RCODE rc;
  if (m_pSortIxd && m_bScanIndex && m_uiIndex && (rc = checkSortIndex(m_uiIndex)) != TK_OK) {
    return rc;
  }
  // A predicate plan keeps its index's order only when one predicate
  // drives it: the predicates of an OR deliver one after the other, so
  // "a = 5 or a = 1" on an index of a would come out unsorted although
  // every predicate names that index.
  if (m_pSortIxd && !m_bScanIndex && m_uiSinglePredIndex &&
      (rc = checkSortIndex(m_uiSinglePredIndex)) != TK_OK) {
    return rc;
  }
  if (!m_pSortIxd && !m_bPositioningEnabled) {
    return TK_OK;
  }
  // The store has one entry per document. A repeated document would get a new sequence number, and
  // so a second position, in an unsorted store; in a sorted one its key would be refused as not
  // unique.
  m_bRemoveDups = true;
  // Positions need the store even when the index is in order; without them, results can come
  // straight from such an index.
  if (m_bPositioningEnabled || !m_bIndexInSortOrder) {
    return createResultSet();
  }
  return TK_OK;
}

// Drops the earlier store first. The new one is put into m_pSortResultSet only once it is fully
// set up, so after a failure the query has no store.
RCODE F_Query::createResultSet() {
  if (m_pSortResultSet) {
    m_pSortResultSet->Release();
    m_pSortResultSet = nullptr;
  }
  char szDir[256];
  RCODE rc = ambDupSetDirectory(m_pDb, szDir);
  if (rc != TK_OK) {
    return rc;
  }
  F_QueryResultSet *pRS = f_new F_QueryResultSet;
  if (!pRS) {
    return TK_ERR_MEM;
  }
  const TKUINT32 ui32First = gv_ui32RSNameSeed
                                 ? gv_ui32RSNameSeed
                                 : static_cast<TKUINT32>(reinterpret_cast<std::uintptr_t>(pRS));
  if ((rc = pRS->initResultSet(m_pSortIxd != nullptr, m_bEncryptResultSet, szDir, ui32First)) !=
      TK_OK) {
    pRS->Release();
    return rc;
  }
  if (m_pSortIxd) {
    pRS->setIxInfo(m_pDb, m_pSortIxd);
  }
  m_pSortResultSet = pRS;
  m_ui64RSDocsRead = 0;
  m_ui64RSDocsAdded = 0;
  m_bResultSetComplete = false;
  m_bBuilding = false;
  m_bStopBuildingResultSet = false;
  // Entries arrive in their final order when they are numbered by arrival or when the index
  // already delivers the sort order.
  m_bEntriesInOrder = !m_pSortIxd || m_bIndexInSortOrder;
  return TK_OK;
}

RCODE F_Query::addToResultSet() {
  F_QueryResultSet *pRS = m_pSortResultSet;
  F_DOMNode *pDoc = static_cast<F_DOMNode *>(m_pCurrDoc);
  TKBYTE ucKey[RS_KEY_BUF_SIZE];
  TKUINT uiKeyLen = 0;
  TKUINT64 ui64DocId = 0;
  RCODE rc = pDoc->getDocumentId(m_pDb, &ui64DocId);
  if (rc != TK_OK) {
    return rc;
  }
  if (m_pSortIxd) {
    // Makes the document's keys as for a real index and leaves them in the handle's key table,
    // from which one is copied.
    rc = m_pDb->indexDocument(m_pSortIxd, pDoc);
    if (rc == TK_OK && m_pDb->m_bKrefSetup && m_pDb->m_uiKrefCount) {
      // The lowest key: the table is sorted.
      Kref_Entry *pKref = m_pDb->m_pKrefTbl[0];
      uiKeyLen = pKref->ui16KeyLen;
      memcpy(ucKey, pKref->key(), uiKeyLen);
    } else if (rc == TK_OK) {
      // No key: every component missing, then the id tail (node ids 0).
      const TKUINT uiKeys = m_pSortIxd->keyIcdCount;
      // With two key components and an id that takes n bytes, the entry is four zero bytes, the id
      // and two zero bytes: n + 6 in all. f_encodeSEN moves puc past the id, so the tail starts
      // there.
      memset(ucKey, 0, 2 * uiKeys);
      TKBYTE *puc = ucKey + 2 * uiKeys;
      rc = f_encodeSEN(ui64DocId, &puc, ucKey + sizeof(ucKey));
      if (rc == TK_OK) {
        memset(puc, 0, uiKeys);
        uiKeyLen = static_cast<TKUINT>(puc - ucKey) + uiKeys;
      }
    }
    // The keys were wanted only for sorting: none may reach an index.
    if (m_pDb->m_bKrefSetup) {
      // Runs before rc is tested, so keys are dropped after a failure too. An update transaction
      // keeps its table set up and only empties it; otherwise the whole table is released.
      if (m_pDb->getTransType() == AMBX_UPDATE_TRANS) {
        m_pDb->m_pKrefPool->poolReset(nullptr, false);
        m_pDb->m_uiKrefCount = 0;
        m_pDb->m_uiTotalKrefBytes = 0;
      } else {
        m_pDb->krefCntrlFree();
      }
    }
    if (rc != TK_OK) {
      return rc;
    }
  } else {
    // getCount gives the mutex back before the insert; the number stays right because only one
    // thread fills the store.
    const TKUINT uiSeq = pRS->getCount() + 1;
    // The high byte goes first so that byte order is number order: 255 is 00 00 00 FF and sorts
    // before 256, 00 00 01 00.
    ucKey[0] = static_cast<TKBYTE>(uiSeq >> 24);
    ucKey[1] = static_cast<TKBYTE>(uiSeq >> 16);
    ucKey[2] = static_cast<TKBYTE>(uiSeq >> 8);
    ucKey[3] = static_cast<TKBYTE>(uiSeq);
    TKBYTE *puc = ucKey + 4;
    if ((rc = f_encodeSEN(ui64DocId, &puc, ucKey + sizeof(ucKey))) != TK_OK) {
      return rc;
    }
    uiKeyLen = static_cast<TKUINT>(puc - ucKey);
  }
  if ((rc = pRS->addEntry(m_pDb, ucKey, uiKeyLen)) != TK_OK) {
    return rc;
  }
  // addEntry takes this mutex itself, so it is locked only afterwards, for the count that other
  // threads read. A failed insert is not counted.
  pRS->lock();
  m_ui64RSDocsAdded++;
  pRS->unlock();
  return TK_OK;
}
