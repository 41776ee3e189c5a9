// Dictionary tables: element and attribute entries with their extended
// caches, the collection, index, prefix and encryption-definition tables,
// the predefined items and the chains of index components.
#include "ambrox/dom/dict.h"

#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodecache.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

namespace {

// Counts the F_Dict objects now alive: the constructor adds one and the destructor takes one off.
// It is atomic, so dictionaries made or destroyed on different threads at the same time do not
// lose a count.
std::atomic<TKUINT> g_uiLiveVersions{0};

// Wanted extended cache size for a number above 0xFFFF (or the highest
// number at open).
TKUINT extCacheSize(TKUINT uiNum) {
  // The remainder lies between 0 and 65534, so the result is larger than the remainder and at most
  // 0xFFFF. For 70000 the remainder is 4465 and the size 5465. From a remainder of 64536 up,
  // adding 1000 would pass 0xFFFF, so the size is capped there.
  const TKUINT uiRem = uiNum % 0xFFFF;
  return uiRem < 64536 ? uiRem + 1000 : 0xFFFF;
}

// Splits one packed flags word into its data type, state and item flags by mask. Other members of
// pInfo, such as the held nodes, keep what they had.
void fillInfo(TKUINT uiFlags, ICD *pFirstIcd, F_AttrElmInfo *pInfo) {
  pInfo->dataType = uiFlags & ITEM_DATA_TYPE_MASK;
  pInfo->state = uiFlags & ITEM_STATE_MASK;
  pInfo->itemFlags = uiFlags & ITEM_FLAGS_MASK;
  pInfo->firstIcd = pFirstIcd;
}

// Ordered insertions into the lists of an IXD.
void insertKeyIcd(IXD *pIxd, ICD *pIcd) {
  // The search runs backwards from the tail, which ends at once when components arrive in rising
  // order. The list stays sorted by keyComponent, and a component equal to one already there goes
  // in front of it.
  ICD *pAfter = pIxd->lastKeyIcd;
  while (pAfter && pAfter->keyComponent >= pIcd->keyComponent) {
    pAfter = pAfter->prevKeyOrContext;
  }
  pIcd->prevKeyOrContext = pAfter;
  // With no smaller component found, pAfter is null and the new one becomes the head. The four
  // link updates below cover head, tail, middle and empty list, since a null neighbour means the
  // list's own end pointer has to change instead.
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
}

// Same ordered insertion as for keys, but over prevData and nextData. These links are separate
// from the key links, so one component can stand in the key list and the data list at once.
void insertDataIcd(IXD *pIxd, ICD *pIcd) {
  ICD *pAfter = pIxd->lastDataIcd;
  while (pAfter && pAfter->dataComponent >= pIcd->dataComponent) {
    pAfter = pAfter->prevData;
  }
  pIcd->prevData = pAfter;
  pIcd->nextData = pAfter ? pAfter->nextData : pIxd->firstDataIcd;
  if (pIcd->nextData) {
    pIcd->nextData->prevData = pIcd;
  } else {
    pIxd->lastDataIcd = pIcd;
  }
  if (pAfter) {
    pAfter->nextData = pIcd;
  } else {
    pIxd->firstDataIcd = pIcd;
  }
}

// Context components are sorted by position, as they have no key or data number. They reuse the
// prevKeyOrContext and nextKeyOrContext links, so a component must not be in both the key and the
// context list.
void insertContextIcd(IXD *pIxd, ICD *pIcd) {
  ICD *pAfter = pIxd->lastContextIcd;
  while (pAfter && pAfter->position >= pIcd->position) {
    pAfter = pAfter->prevKeyOrContext;
  }
  pIcd->prevKeyOrContext = pAfter;
  pIcd->nextKeyOrContext = pAfter ? pAfter->nextKeyOrContext : pIxd->firstContextIcd;
  if (pIcd->nextKeyOrContext) {
    pIcd->nextKeyOrContext->prevKeyOrContext = pIcd;
  } else {
    pIxd->lastContextIcd = pIcd;
  }
  if (pAfter) {
    pAfter->nextKeyOrContext = pIcd;
  } else {
    pIxd->firstContextIcd = pIcd;
  }
}

// Whether a component's chain lives in the extended chain index (a user
// number above 0xFFFF; the root marker has its own chain).
bool usesExtChain(const ICD *pIcd) {
  // Element and attribute numbers have separate maximums, so the flag picks the bound. chainHead
  // accepts a number above that bound just as the root marker or a reserved tag, and the chain
  // heads of those have no copy in the extended cache to refresh.
  const bool bAttr = (pIcd->icdFlags & ICD_ATTRIBUTE) != 0;
  return pIcd->dictNum > AMB_MAX_DENSE_NUM &&
         pIcd->dictNum <= (bAttr ? AMB_MAX_ATTRIBUTE_NUM : AMB_MAX_ELEMENT_NUM);
}

} // namespace

// Puts a component into the key, data or context list of its IXD.
void fdictAddIcdToLists(IXD *pIxd, ICD *pIcd) {
  // A component number of 0 means no part in that list. A component with both numbers is entered
  // twice, and one with neither goes to the context list. The numbers must be set before this
  // call, because they decide both the list and the place in it.
  if (pIcd->keyComponent) {
    insertKeyIcd(pIxd, pIcd);
  }
  if (pIcd->dataComponent) {
    insertDataIcd(pIxd, pIcd);
  }
  if (!pIcd->keyComponent && !pIcd->dataComponent) {
    insertContextIcd(pIxd, pIcd);
  }
}

// ---------------------------------------------------------------------------
// F_AttrElmInfo
// ---------------------------------------------------------------------------

void F_AttrElmInfo::releaseHeldNodes() {
  // Pointers are set to null after the release, so a second call does nothing and the structure
  // can be filled again.
  for (F_DOMNode **ppNode : {&defNode, &nsNode, &nameNode}) {
    if (*ppNode) {
      (*ppNode)->Release();
      *ppNode = nullptr;
    }
  }
}

// ---------------------------------------------------------------------------
// One kind of entry (elements or attributes)
// ---------------------------------------------------------------------------

F_Dict::ItemKind F_Dict::elements() {
  // Gathers the addresses of the element members, so one set of methods can serve elements and
  // attributes. Because it holds pointers to the members and not their values, a table that is
  // replaced or grown through it changes the dictionary itself. The initializers are positional
  // and must follow the order of ItemKind's members.
  return {false,
          &m_pElementDefTbl,
          &m_uiLowestElementNum,
          &m_uiHighestElementNum,
          m_reservedElementTbl,
          AMB_RESERVED_ELEMENT_LAST,
          &m_pExtElementCache,
          &m_uiExtElementCacheSize,
          &m_hExtElementMutex,
          &m_pIxElementTbl,
          &m_uiIxElementTblSize,
          &m_uiNumIxElements,
          AMB_MAX_ELEMENT_NUM,
          DB_ERR_BAD_ELEMENT_NUMBER};
}

// The attribute counterpart of elements(). The two lists must stay in step, and a member taken
// from the wrong kind would mix up two separate number ranges.
F_Dict::ItemKind F_Dict::attributes() {
  return {true,
          &m_pAttributeDefTbl,
          &m_uiLowestAttributeNum,
          &m_uiHighestAttributeNum,
          m_reservedAttributeTbl,
          AMB_RESERVED_ATTRIBUTE_LAST,
          &m_pExtAttributeCache,
          &m_uiExtAttributeCacheSize,
          &m_hExtAttributeMutex,
          &m_pIxAttributeTbl,
          &m_uiIxAttributeTblSize,
          &m_uiNumIxAttributes,
          AMB_MAX_ATTRIBUTE_NUM,
          DB_ERR_BAD_ATTRIBUTE_NUMBER};
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

F_Dict::F_Dict() : m_dictPool(1024) {
  g_uiLiveVersions++;
}

F_Dict::~F_Dict() {
  // Index, component, collection and name records come from m_dictPool and go with it in one step,
  // so a pointer to such a record must not be used after the dictionary is gone.
  resetDict();
  m_dictPool.poolFree();
  g_uiLiveVersions--;
}

TKUINT F_Dict::liveVersions() {
  return g_uiLiveVersions.load();
}

RCODE F_Dict::allocNameTable() {
  // The new table is obtained before the old one is released, so running out of memory leaves the
  // dictionary with the name table it had.
  F_NameTable *pNameTable = f_new F_NameTable;
  if (!pNameTable) {
    return TK_ERR_MEM;
  }
  if (m_pNameTable) {
    m_pNameTable->Release();
  }
  m_pNameTable = pNameTable;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Element and attribute lookups
// ---------------------------------------------------------------------------

RCODE F_Dict::getItem(const ItemKind &kind, F_DocumentDb *pDb, TKUINT uiNum, F_AttrElmInfo *pInfo) {
  // Reserved tags are tested first, since the range check below would turn away a number above the
  // kind's maximum. Their entries sit in a fixed array indexed from AMB_RESERVED_TAG_FIRST, and an
  // entry with no state bits counts as undefined.
  if (kind.isReserved(uiNum)) {
    const AmbDictItem &item = kind.pReserved[uiNum - AMB_RESERVED_TAG_FIRST];
    if (!(item.uiFlags & ITEM_STATE_MASK)) {
      return kind.rcBad;
    }
    fillInfo(item.uiFlags, item.pFirstIcd, pInfo);
    return TK_OK;
  }
  if (!uiNum || uiNum > kind.uiMaxNum) {
    return kind.rcBad;
  }
  // Numbers up to AMB_MAX_DENSE_NUM are answered from the table alone, without the database. A
  // number outside the table and an entry without a state give the same error as a number out of
  // range.
  if (uiNum <= AMB_MAX_DENSE_NUM) {
    const AmbDictItem *pItem = kind.denseEntry(uiNum);
    if (!pItem || !(pItem->uiFlags & ITEM_STATE_MASK)) {
      return kind.rcBad;
    }
    fillInfo(pItem->uiFlags, pItem->pFirstIcd, pInfo);
    return TK_OK;
  }
  // Document ID 0 tells getExtItem that the definition document is not known yet and has to be
  // found through the number index.
  return getExtItem(kind, pDb, 0, uiNum, pInfo);
}

RCODE F_Dict::getExtItem(const ItemKind &kind, F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiNum,
                         F_AttrElmInfo *pInfo) {
  // The cache is made by allocItemTable when the highest number is an extended one, or by
  // setExtItem. While there is none, an extended number is reported as undefined without asking
  // the database.
  if (!*kind.ppExtCache) {
    return kind.rcBad;
  }
  f_mutexLock(*kind.phExtMutex);
  // The cache is direct mapped: a number has one possible slot, its remainder by the cache size.
  // Numbers that share a slot push each other out, so uiDictNum has to be compared before the
  // entry is used.
  const AmbExtDictItem &slot = (*kind.ppExtCache)[uiNum % *kind.puiExtCacheSize];
  if (slot.uiDictNum == uiNum) {
    fillInfo(slot.uiFlags, slot.pFirstIcd, pInfo);
    f_mutexUnlock(*kind.phExtMutex);
    return TK_OK;
  }
  // The mutex is let go before the database is read, so other lookups do not wait for that read.
  // Nothing taken from the slot may be used past this point.
  f_mutexUnlock(*kind.phExtMutex);
  if (!pDb) {
    return kind.rcBad;
  }
  const TKUINT uiKind = kind.bAttr ? ELM_ATTRIBUTE_TAG : ELM_ELEMENT_TAG;
  RCODE rc;
  // A search by (kind, number) in the predefined number index gives the definition document. A
  // caller that already has the ID, as getNextItem does, saves this search.
  if (!ui64DocId) {
    IF_DataVector *pSearch = nullptr;
    IF_DataVector *pKey = nullptr;
    if ((rc = pDb->createIFDataVector(&pSearch)) != TK_OK) {
      return rc;
    }
    if ((rc = pDb->createIFDataVector(&pKey)) == TK_OK &&
        (rc = pSearch->setUINT(0, uiKind)) == TK_OK && (rc = pSearch->setUINT(1, uiNum)) == TK_OK &&
        (rc = pDb->keyRetrieve(AMBX_DICT_NUMBER_INDEX, pSearch, SEARCH_EXACT, pKey)) == TK_OK) {
      ui64DocId = pKey->getDocumentID();
    }
    pSearch->Release();
    // pKey is still null when its own creation failed, while pSearch exists on every path that
    // gets here.
    if (pKey) {
      pKey->Release();
    }
    if (rc == TK_ERR_NOT_FOUND) {
      // An undefined number reads like every other range's.
      return kind.rcBad;
    }
    if (rc != TK_OK) {
      return rc;
    }
  }
  if ((rc = pDb->getElmAttrInfo(uiKind, ui64DocId, pInfo, true, false)) != TK_OK) {
    return rc;
  }
  // The index item table holds the real head of the component chain, and the cache slot just
  // carries a copy. A number that no index component uses has no item there and gets a null chain.
  const AmbIxItem *pIxItem = findIxItem(*kind.ppIxTbl, *kind.puiNumIx, uiNum);
  const TKUINT uiFlags = pInfo->dataType | pInfo->state | pInfo->itemFlags;
  f_mutexLock(*kind.phExtMutex);
  // The slot is worked out again under the lock, because setExtItem may have put in a cache of
  // another size during the database read. Whatever number was in the slot is overwritten.
  AmbExtDictItem &newSlot = (*kind.ppExtCache)[uiNum % *kind.puiExtCacheSize];
  newSlot.uiDictNum = uiNum;
  newSlot.uiFlags = uiFlags;
  newSlot.pFirstIcd = pIxItem ? pIxItem->pFirstIcd : nullptr;
  // Fills pInfo once more so that firstIcd comes from the index item table and the result matches
  // what a later cache hit returns.
  fillInfo(newSlot.uiFlags, newSlot.pFirstIcd, pInfo);
  f_mutexUnlock(*kind.phExtMutex);
  return TK_OK;
}

RCODE F_Dict::getElement(F_DocumentDb *pDb, TKUINT uiElementNum, F_AttrElmInfo *pInfo) {
  return getItem(elements(), pDb, uiElementNum, pInfo);
}

RCODE F_Dict::getAttribute(F_DocumentDb *pDb, TKUINT uiAttributeNum, F_AttrElmInfo *pInfo) {
  return getItem(attributes(), pDb, uiAttributeNum, pInfo);
}

RCODE F_Dict::getExtElement(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiElementNum,
                            F_AttrElmInfo *pInfo) {
  return getExtItem(elements(), pDb, ui64DocId, uiElementNum, pInfo);
}

RCODE F_Dict::getExtAttribute(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiAttributeNum,
                              F_AttrElmInfo *pInfo) {
  return getExtItem(attributes(), pDb, ui64DocId, uiAttributeNum, pInfo);
}

RCODE F_Dict::getNextItem(const ItemKind &kind, F_DocumentDb *pDb, TKUINT *puiNum,
                          F_AttrElmInfo *pInfo) {
  if (*kind.ppTbl) {
    // The walk gives the next defined number after *puiNum. With a table of 10 to 20, a start of 0
    // begins at 10 and a start of 12 begins at 13.
    TKUINT uiCand = *puiNum < *kind.puiLowest ? *kind.puiLowest : *puiNum + 1;
    // The lower bound is tested too, so that a start number that wrapped round to 0 does not index
    // in front of the table. The dense limit is needed because setItem lets the table grow past
    // it; slots up there are not filled, as setItem sends such numbers to setExtItem.
    for (; uiCand >= *kind.puiLowest && uiCand <= *kind.puiHighest && uiCand <= AMB_MAX_DENSE_NUM;
         uiCand++) {
      const AmbDictItem &item = (*kind.ppTbl)[uiCand - *kind.puiLowest];
      if (item.uiFlags & ITEM_STATE_MASK) {
        *puiNum = uiCand;
        fillInfo(item.uiFlags, item.pFirstIcd, pInfo);
        return TK_OK;
      }
    }
  }
  // Without an extended cache or a database the walk ends here, since the remaining numbers can be
  // found just through the number index.
  if (!*kind.ppExtCache || !pDb || *puiNum >= kind.uiMaxNum) {
    return TK_ERR_EOF;
  }
  // Extended numbers live only in the number index, whatever range the
  // dense table has grown to.
  const TKUINT uiKind = kind.bAttr ? ELM_ATTRIBUTE_TAG : ELM_ELEMENT_TAG;
  // The first step out of the dense range jumps to the lowest extended number, and after that the
  // walk goes on from the last number returned.
  const TKUINT uiCand = *puiNum < AMB_MAX_DENSE_NUM ? AMB_MAX_DENSE_NUM + 1 : *puiNum + 1;
  IF_DataVector *pSearch = nullptr;
  IF_DataVector *pKey = nullptr;
  RCODE rc = pDb->createIFDataVector(&pSearch);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = pDb->createIFDataVector(&pKey)) != TK_OK) {
    pSearch->Release();
    return rc;
  }
  TKUINT uiFoundKind = 0;
  TKUINT uiFoundNum = 0;
  TKUINT64 ui64DocId = 0;
  // An inclusive search finds the key at the candidate or the next one after it. Keys begin with
  // the kind, so the end of this kind shows up as a key of another kind, which is turned into the
  // end of the walk.
  if ((rc = pSearch->setUINT(0, uiKind)) == TK_OK && (rc = pSearch->setUINT(1, uiCand)) == TK_OK &&
      (rc = pDb->keyRetrieve(AMBX_DICT_NUMBER_INDEX, pSearch, SEARCH_INCLUSIVE, pKey)) == TK_OK) {
    ui64DocId = pKey->getDocumentID();
    if (pKey->getUINT(0, &uiFoundKind) != TK_OK || uiFoundKind != uiKind ||
        pKey->getUINT(1, &uiFoundNum) != TK_OK) {
      rc = TK_ERR_EOF;
    } else if (uiFoundNum < uiCand) {
      // A number before the one asked for would take the caller's walk
      // over the numbers back to where it has been.
      rc = pDb->getDatabase()->logWalkStopped(TK_ERR_BTREE_ERROR, "the walk over defined numbers",
                                              AMBX_DICT_NUMBER_INDEX, ui64DocId, true);
    }
  }
  pSearch->Release();
  pKey->Release();
  // Finding no key is the normal end of the walk, so callers have one code to test for it.
  if (rc == TK_ERR_BOF || rc == TK_ERR_NOT_FOUND) {
    rc = TK_ERR_EOF;
  }
  if (rc != TK_OK) {
    return rc;
  }
  // The document ID from the key is passed on, which spares getExtItem a second index search.
  // *puiNum moves forward just on success, so after an error it still holds the last number
  // returned.
  if ((rc = getExtItem(kind, pDb, ui64DocId, uiFoundNum, pInfo)) == TK_OK) {
    *puiNum = uiFoundNum;
  }
  return rc;
}

RCODE F_Dict::getNextElement(F_DocumentDb *pDb, TKUINT *puiElementNum, F_AttrElmInfo *pInfo) {
  return getNextItem(elements(), pDb, puiElementNum, pInfo);
}

RCODE F_Dict::getNextAttribute(F_DocumentDb *pDb, TKUINT *puiAttributeNum, F_AttrElmInfo *pInfo) {
  return getNextItem(attributes(), pDb, puiAttributeNum, pInfo);
}

// ---------------------------------------------------------------------------
// Entries changed by definitions
// ---------------------------------------------------------------------------

void F_Dict::clearItem(const ItemKind &kind, TKUINT uiNum) {
  if (uiNum <= AMB_MAX_DENSE_NUM) {
    // The entry is emptied in place and the table keeps its range. Zero flags mean no state, which
    // the lookups read as undefined.
    AmbDictItem *pItem = kind.denseEntry(uiNum);
    if (pItem && (pItem->uiFlags & ITEM_STATE_MASK)) {
      pItem->uiFlags = 0;
      pItem->pFirstIcd = nullptr;
    }
    return;
  }
  if (*kind.ppExtCache) {
    f_mutexLock(*kind.phExtMutex);
    AmbExtDictItem &slot = (*kind.ppExtCache)[uiNum % *kind.puiExtCacheSize];
    // The slot may hold another number with the same remainder, and that entry has to survive. An
    // emptied slot has uiDictNum 0, which setExtItem takes as free when it copies the cache.
    if (slot.uiDictNum == uiNum) {
      slot = {};
    }
    f_mutexUnlock(*kind.phExtMutex);
  }
}

bool F_Dict::definedDataType(const ItemKind &kind, TKUINT uiNum, TKUINT *puiDataType) {
  // Looks in memory only, with no database read. For an extended number the name table is asked
  // first and the cache second, so false can also mean that the definition has not been loaded,
  // not that the number is undefined.
  if (uiNum <= AMB_MAX_DENSE_NUM) {
    const AmbDictItem *pItem = kind.denseEntry(uiNum);
    if (!pItem || !(pItem->uiFlags & ITEM_STATE_MASK)) {
      return false;
    }
    *puiDataType = pItem->uiFlags & ITEM_DATA_TYPE_MASK;
    return true;
  }
  const AmbTagInfoTag *pTag = m_pNameTable
                                  ? m_pNameTable->findTagByTypeAndNum(
                                        kind.bAttr ? ELM_ATTRIBUTE_TAG : ELM_ELEMENT_TAG, uiNum)
                                  : nullptr;
  if (pTag) {
    *puiDataType = pTag->uiDataType;
    return true;
  }
  bool bFound = false;
  if (*kind.ppExtCache) {
    f_mutexLock(*kind.phExtMutex);
    const AmbExtDictItem &slot = (*kind.ppExtCache)[uiNum % *kind.puiExtCacheSize];
    if (slot.uiDictNum == uiNum) {
      *puiDataType = slot.uiFlags & ITEM_DATA_TYPE_MASK;
      bFound = true;
    }
    f_mutexUnlock(*kind.phExtMutex);
  }
  return bFound;
}

RCODE F_Dict::setItemState(const ItemKind &kind, F_DocumentDb *pDb, TKUINT uiNum, TKUINT uiState) {
  F_AttrElmInfo info;
  // The lookup checks that the number is defined and, for an extended number, brings its entry
  // into the cache so that there is a slot to change.
  RCODE rc = getItem(kind, pDb, uiNum, &info);
  if (rc != TK_OK) {
    return rc;
  }
  if (uiNum <= AMB_MAX_DENSE_NUM) {
    AmbDictItem *pItem = kind.denseEntry(uiNum);
    if (pItem) {
      // The state bits are cleared and the new ones put in, while data type and item flags stay.
      // uiState is not masked, so it must hold state bits and nothing else.
      pItem->uiFlags = (pItem->uiFlags & ~ITEM_STATE_MASK) | uiState;
    }
    return TK_OK;
  }
  f_mutexLock(*kind.phExtMutex);
  AmbExtDictItem &slot = (*kind.ppExtCache)[uiNum % *kind.puiExtCacheSize];
  // The lock was dropped after the lookup, so the slot may have gone to another number by now;
  // that number's state must not be touched.
  if (slot.uiDictNum == uiNum) {
    slot.uiFlags = (slot.uiFlags & ~ITEM_STATE_MASK) | uiState;
  }
  f_mutexUnlock(*kind.phExtMutex);
  return TK_OK;
}

RCODE F_Dict::setElementState(F_DocumentDb *pDb, TKUINT uiElementNum, TKUINT uiState) {
  return setItemState(elements(), pDb, uiElementNum, uiState);
}

RCODE F_Dict::setAttributeState(F_DocumentDb *pDb, TKUINT uiAttributeNum, TKUINT uiState) {
  return setItemState(attributes(), pDb, uiAttributeNum, uiState);
}

void F_Dict::clearPtrItem(void **ppvTbl, TKUINT uiLowest, TKUINT uiHighest, TKUINT uiNum) {
  // Empties the slot without freeing the record, and ignores a number outside the table. Slots
  // count from the lowest number: in a table of 30 to 70, number 50 is slot 20.
  if (ppvTbl && uiNum >= uiLowest && uiNum <= uiHighest) {
    ppvTbl[uiNum - uiLowest] = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Table lookups
// ---------------------------------------------------------------------------

RCODE F_Dict::getCollection(TKUINT uiCollectionNum, F_COLLECTION **ppCollection,
                            bool bIgnoreEncryption) {
  F_COLLECTION *pCollection = nullptr;
  // The three predefined collections have members of their own and are matched before the table of
  // defined ones.
  if (uiCollectionNum == AMBX_DICT_COLLECTION) {
    pCollection = m_pDictCollection;
  } else if (uiCollectionNum == AMBX_DATA_COLLECTION) {
    pCollection = m_pDataCollection;
  } else if (uiCollectionNum == AMBX_MAINT_COLLECTION) {
    pCollection = m_pMaintCollection;
  } else if (m_ppCollectionTbl && uiCollectionNum >= m_uiLowestCollectionNum &&
             uiCollectionNum <= m_uiHighestCollectionNum) {
    pCollection = m_ppCollectionTbl[uiCollectionNum - m_uiLowestCollectionNum];
  }
  // The pointer is handed out before the checks, so a caller that gets DB_ERR_COLLECTION_ENCRYPTED
  // still receives the collection. ppCollection may be null when just the check is wanted.
  if (ppCollection) {
    *ppCollection = pCollection;
  }
  if (!pCollection) {
    return DB_ERR_BAD_COLLECTION;
  }
  // An encrypted collection is refused in limited mode unless the caller asks to ignore
  // encryption.
  if (pCollection->lfInfo.uiEncDefId && m_bInLimitedMode && !bIgnoreEncryption) {
    return DB_ERR_COLLECTION_ENCRYPTED;
  }
  return TK_OK;
}

RCODE F_Dict::getIndex(TKUINT uiIndexNum, LFILE **ppLFile, IXD **ppIxd, bool bIgnoreState) {
  IXD *pIxd = nullptr;
  if (uiIndexNum == AMBX_DICT_NUMBER_INDEX) {
    pIxd = m_pNumberIndex;
  } else if (uiIndexNum == AMBX_DICT_NAME_INDEX) {
    pIxd = m_pNameIndex;
  } else if (m_ppIxdTbl && uiIndexNum >= m_uiLowestIxNum && uiIndexNum <= m_uiHighestIxNum) {
    pIxd = m_ppIxdTbl[uiIndexNum - m_uiLowestIxNum];
  }
  // Both outputs are optional and are set before the state is checked, so they are filled even
  // when DB_ERR_INDEX_OFFLINE is returned. The LFILE is part of the IXD and lives as long as it
  // does.
  if (ppIxd) {
    *ppIxd = pIxd;
  }
  if (ppLFile) {
    *ppLFile = pIxd ? &pIxd->lfile : nullptr;
  }
  if (!pIxd) {
    return DB_ERR_BAD_INDEX;
  }
  // An encrypted index in limited mode is reported as offline, just like one with the offline
  // flag. bIgnoreState passes over both conditions.
  if (!bIgnoreState &&
      ((pIxd->ixdFlags & IXD_STATE_OFFLINE) || (pIxd->lfile.uiEncDefId && m_bInLimitedMode))) {
    return DB_ERR_INDEX_OFFLINE;
  }
  return TK_OK;
}

RCODE F_Dict::getPrefix(TKUINT uiPrefixNum, F_PREFIX **ppPrefix) {
  F_PREFIX *pPrefix = nullptr;
  // Number 0 is tested apart from the range, because an empty table can have 0 as its lowest
  // number. Unlike getCollection, this method writes its output without a test, so ppPrefix must
  // not be null.
  if (m_ppPrefixTbl && uiPrefixNum && uiPrefixNum >= m_uiLowestPrefixNum &&
      uiPrefixNum <= m_uiHighestPrefixNum) {
    pPrefix = m_ppPrefixTbl[uiPrefixNum - m_uiLowestPrefixNum];
  }
  *ppPrefix = pPrefix;
  return pPrefix ? TK_OK : DB_ERR_BAD_PREFIX;
}

RCODE F_Dict::getEncDef(TKUINT uiEncDefNum, F_ENCDEF **ppEncDef) {
  F_ENCDEF *pEncDef = nullptr;
  // Same rules as for prefixes: 0 is not a valid number, an empty slot counts as undefined, and
  // ppEncDef must not be null.
  if (m_ppEncDefTbl && uiEncDefNum && uiEncDefNum >= m_uiLowestEncDefNum &&
      uiEncDefNum <= m_uiHighestEncDefNum) {
    pEncDef = m_ppEncDefTbl[uiEncDefNum - m_uiLowestEncDefNum];
  }
  *ppEncDef = pEncDef;
  return pEncDef ? TK_OK : DB_ERR_BAD_ENCDEF_NUMBER;
}

namespace {

// Name copy-out of prefixes and encryption definitions.
RCODE copyDefName(bool bUnicode, const TKUINT16 *puzName, void *pvBuf, TKUINT uiBufSize,
                  TKUINT *puiLength) {
  // A record without a name is treated as having an empty one. Lengths are counted in characters
  // without the terminator, and a null buffer asks for the length alone.
  const TKUINT uiLen = puzName ? f_unilen(puzName) : 0;
  if (!pvBuf) {
    *puiLength = uiLen;
    return TK_OK;
  }
  // The buffer size is given in bytes but the room is needed in characters. A Unicode buffer of 10
  // bytes has room for 5: a name of 7 characters yields 4 plus the terminator, length 4 and
  // TK_ERR_BUFFER_OVERFLOW.
  const TKUINT uiRoom = bUnicode ? uiBufSize / sizeof(TKUINT16) : uiBufSize;
  // Leaving here keeps uiRoom - 1 below from wrapping round. Nothing is written, not even a
  // terminator, yet an empty name still counts as a success.
  if (!uiRoom) {
    *puiLength = 0;
    return uiLen ? TK_ERR_BUFFER_OVERFLOW : TK_OK;
  }
  const TKUINT uiCopy = uiLen < uiRoom - 1 ? uiLen : uiRoom - 1;
  TKUINT uiCopied = 0;
  RCODE rc = TK_OK;
  if (bUnicode) {
    TKUINT16 *puzOut = static_cast<TKUINT16 *>(pvBuf);
    if (uiCopy) {
      memcpy(puzOut, puzName, uiCopy * sizeof(TKUINT16));
    }
    uiCopied = uiCopy;
    puzOut[uiCopied] = 0;
  } else {
    char *pszOut = static_cast<char *>(pvBuf);
    for (; uiCopied < uiCopy; uiCopied++) {
      // The narrow form carries ASCII only. The copy stops at the first other character, and the
      // part before it is terminated and its length returned along with TK_ERR_BAD_CHAR.
      if (puzName[uiCopied] >= 0x80) {
        rc = TK_ERR_BAD_CHAR;
        break;
      }
      pszOut[uiCopied] = static_cast<char>(puzName[uiCopied]);
    }
    pszOut[uiCopied] = 0;
  }
  *puiLength = uiCopied;
  // The overflow code is set just when there is no earlier error, so a bad character is reported
  // first even if the name was also too long.
  if (rc == TK_OK && uiCopied < uiLen) {
    rc = TK_ERR_BUFFER_OVERFLOW;
  }
  return rc;
}

} // namespace

RCODE F_Dict::getPrefix(bool bUnicode, TKUINT uiPrefixNum, void *pvPrefixBuf, TKUINT uiBufSize,
                        TKUINT *puiLength) {
  F_PREFIX *pPrefix = nullptr;
  // The number is resolved by the overload that returns the record. On failure the length is set
  // to 0 and the buffer is left as it was.
  RCODE rc = getPrefix(uiPrefixNum, &pPrefix);
  if (rc != TK_OK) {
    *puiLength = 0;
    return rc;
  }
  return copyDefName(bUnicode, pPrefix->puzPrefixName, pvPrefixBuf, uiBufSize, puiLength);
}

RCODE F_Dict::getEncDef(bool bUnicode, TKUINT uiEncDefNum, void *pvEncDefBuf, TKUINT uiBufSize,
                        TKUINT *puiLength) {
  F_ENCDEF *pEncDef = nullptr;
  RCODE rc = getEncDef(uiEncDefNum, &pEncDef);
  if (rc != TK_OK) {
    *puiLength = 0;
    return rc;
  }
  return copyDefName(bUnicode, pEncDef->puzEncDefName, pvEncDefBuf, uiBufSize, puiLength);
}

IXD *F_Dict::getNextIndex(TKUINT uiIndexNum, bool bIncludePredefined) {
  if (m_ppIxdTbl) {
    // Finds the next index above uiIndexNum, skipping empty slots. Starting at 0 and passing back
    // the indexNum of each result walks the whole table.
    TKUINT uiCand = uiIndexNum < m_uiLowestIxNum ? m_uiLowestIxNum : uiIndexNum + 1;
    for (; uiCand >= m_uiLowestIxNum && uiCand <= m_uiHighestIxNum; uiCand++) {
      if (IXD *pIxd = m_ppIxdTbl[uiCand - m_uiLowestIxNum]) {
        return pIxd;
      }
    }
  }
  if (bIncludePredefined) {
    // The predefined indexes come after the table. The walk reaches both just as long as the
    // number index has the lower number and the defined indexes are numbered below both.
    if (uiIndexNum < AMBX_DICT_NUMBER_INDEX && m_pNumberIndex) {
      return m_pNumberIndex;
    }
    if (uiIndexNum < AMBX_DICT_NAME_INDEX && m_pNameIndex) {
      return m_pNameIndex;
    }
  }
  return nullptr;
}

F_COLLECTION *F_Dict::getNextCollection(TKUINT uiCollectionNum, bool bIncludePredefined) {
  if (m_ppCollectionTbl) {
    TKUINT uiCand =
        uiCollectionNum < m_uiLowestCollectionNum ? m_uiLowestCollectionNum : uiCollectionNum + 1;
    // As in getNextIndex, the lower bound keeps a wrapped candidate from indexing in front of the
    // table.
    for (; uiCand >= m_uiLowestCollectionNum && uiCand <= m_uiHighestCollectionNum; uiCand++) {
      if (F_COLLECTION *pCollection = m_ppCollectionTbl[uiCand - m_uiLowestCollectionNum]) {
        return pCollection;
      }
    }
  }
  if (bIncludePredefined) {
    // These tests must stay in rising order of the three collection numbers. If a higher one came
    // first, a walk that passes back the last number would step over the lower ones.
    if (uiCollectionNum < AMBX_MAINT_COLLECTION && m_pMaintCollection) {
      return m_pMaintCollection;
    }
    if (uiCollectionNum < AMBX_DATA_COLLECTION && m_pDataCollection) {
      return m_pDataCollection;
    }
    if (uiCollectionNum < AMBX_DICT_COLLECTION && m_pDictCollection) {
      return m_pDictCollection;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Building tables
// ---------------------------------------------------------------------------

RCODE F_Dict::allocItemTable(const ItemKind &kind, TKUINT uiLowest, TKUINT uiHighest) {
  RCODE rc;
  // The old table is dropped together with its entries and their chain heads. The bounds go to 0
  // before the new allocation, so a failure leaves an empty range behind.
  if (*kind.ppTbl) {
    f_free(kind.ppTbl);
  }
  *kind.puiLowest = 0;
  *kind.puiHighest = 0;
  if (uiHighest && uiLowest <= AMB_MAX_DENSE_NUM) {
    // A range that crosses AMB_MAX_DENSE_NUM is split: the table covers the part up to that limit,
    // and the extended cache serves the rest.
    const TKUINT uiTop = uiHighest < AMB_MAX_DENSE_NUM ? uiHighest : AMB_MAX_DENSE_NUM;
    // If the lowest number lies above the highest, the range becomes a single entry. Otherwise the
    // unsigned subtraction in the size below would wrap.
    if (uiLowest > uiTop) {
      uiLowest = uiTop;
    }
    if ((rc = f_calloc((uiTop - uiLowest + 1) * sizeof(AmbDictItem), kind.ppTbl)) != TK_OK) {
      return rc;
    }
    *kind.puiLowest = uiLowest;
    *kind.puiHighest = uiTop;
  }
  if (uiHighest > AMB_MAX_DENSE_NUM) {
    if (!*kind.phExtMutex && (rc = f_mutexCreate(kind.phExtMutex)) != TK_OK) {
      return rc;
    }
    // The cache starts empty and is filled by getExtItem as numbers are asked for. The new block
    // is allocated before the old one is freed, so a failure keeps the old cache in use.
    const TKUINT uiSize = extCacheSize(uiHighest);
    AmbExtDictItem *pCache = nullptr;
    if ((rc = f_calloc(uiSize * sizeof(AmbExtDictItem), &pCache)) != TK_OK) {
      return rc;
    }
    if (*kind.ppExtCache) {
      f_free(kind.ppExtCache);
    }
    *kind.ppExtCache = pCache;
    *kind.puiExtCacheSize = uiSize;
  }
  return TK_OK;
}

RCODE F_Dict::allocElementTable(TKUINT uiLowest, TKUINT uiHighest) {
  return allocItemTable(elements(), uiLowest, uiHighest);
}

RCODE F_Dict::allocAttributeTable(TKUINT uiLowest, TKUINT uiHighest) {
  return allocItemTable(attributes(), uiLowest, uiHighest);
}

template <class T>
RCODE F_Dict::allocPtrTable(T ***pppTbl, TKUINT *puiLowest, TKUINT *puiHighest, TKUINT uiLowest,
                            TKUINT uiHighest) {
  // Frees the array of pointers and not the records they point to, which the dictionary takes from
  // its pool.
  if (*pppTbl) {
    f_free(pppTbl);
  }
  *puiLowest = uiLowest;
  *puiHighest = uiHighest;
  // A highest number of 0 means that nothing is defined. No table is made then, and setPtrItem
  // creates one when the first item arrives.
  if (!uiHighest) {
    return TK_OK;
  }
  if (uiLowest > uiHighest) {
    *puiLowest = uiLowest = uiHighest;
  }
  // Zeroed memory gives null pointers, which the lookups read as undefined numbers.
  RCODE rc = f_calloc((uiHighest - uiLowest + 1) * sizeof(T *), pppTbl);
  if (rc != TK_OK) {
    *puiLowest = 0;
    *puiHighest = 0;
  }
  return rc;
}

RCODE F_Dict::allocCollectionTable(TKUINT uiLowest, TKUINT uiHighest) {
  return allocPtrTable(&m_ppCollectionTbl, &m_uiLowestCollectionNum, &m_uiHighestCollectionNum,
                       uiLowest, uiHighest);
}

RCODE F_Dict::allocPrefixTable(TKUINT uiLowest, TKUINT uiHighest) {
  return allocPtrTable(&m_ppPrefixTbl, &m_uiLowestPrefixNum, &m_uiHighestPrefixNum, uiLowest,
                       uiHighest);
}

RCODE F_Dict::allocEncDefTable(TKUINT uiLowest, TKUINT uiHighest) {
  return allocPtrTable(&m_ppEncDefTbl, &m_uiLowestEncDefNum, &m_uiHighestEncDefNum, uiLowest,
                       uiHighest);
}

RCODE F_Dict::allocIndexTable(TKUINT uiLowest, TKUINT uiHighest) {
  return allocPtrTable(&m_ppIxdTbl, &m_uiLowestIxNum, &m_uiHighestIxNum, uiLowest, uiHighest);
}

RCODE F_Dict::reallocTbl(TKUINT uiNum, TKUINT uiEntrySize, void **ppvTbl, TKUINT *puiLowest,
                         TKUINT *puiHighest, TKUINT uiMargin, TKUINT uiMax) {
  // Widens a table so that it includes uiNum, with uiMargin spare entries to save later growth.
  // The number must lie outside the present range: one inside could give a new highest below the
  // old one, and the copy would not fit.
  const bool bHaveTbl = *ppvTbl && *puiHighest;
  // With a margin of 20 and no table yet, number 50 gives the range 30 to 70, and number 5 gives 1
  // to 25, since 0 is not used as a number.
  TKUINT uiNewLowest = uiMargin < uiNum ? uiNum - uiMargin : 1;
  TKUINT uiNewHighest = uiNum + uiMargin;
  // Growing downwards keeps the old highest: a table of 100 to 140 and number 50 give 30 to 140.
  // Growing upwards keeps the old lowest: 30 to 70 and number 90 give 30 to 110.
  if (bHaveTbl && uiNum < *puiLowest) {
    uiNewHighest = *puiHighest;
  } else {
    if (bHaveTbl) {
      uiNewLowest = *puiLowest;
    }
    // Near the maximum the range ends exactly there, so the margin does not carry it past the
    // largest valid number.
    if (uiNum >= uiMax - uiMargin) {
      uiNewHighest = uiMax;
    }
  }
  TKBYTE *pucNew = nullptr;
  // Until this succeeds neither the table nor its bounds are touched, so an error leaves the old
  // table usable. New entries are zero and therefore undefined.
  RCODE rc = f_calloc((uiNewHighest - uiNewLowest + 1) * uiEntrySize, &pucNew);
  if (rc != TK_OK) {
    return rc;
  }
  if (bHaveTbl) {
    // Old entries move up by the difference of the lowest numbers: from 100 to 30, they start at
    // entry 70. Entries change address here, so a chain head address obtained from chainHead
    // earlier is no longer valid.
    memcpy(pucNew + (*puiLowest - uiNewLowest) * uiEntrySize, *ppvTbl,
           (*puiHighest - *puiLowest + 1) * uiEntrySize);
    f_free(ppvTbl);
  }
  *ppvTbl = pucNew;
  *puiLowest = uiNewLowest;
  *puiHighest = uiNewHighest;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

RCODE F_Dict::setItem(const ItemKind &kind, TKUINT uiNum, TKUINT uiItemFlags) {
  if (!uiNum || uiNum > kind.uiMaxNum) {
    return kind.rcBad;
  }
  if (uiNum > AMB_MAX_DENSE_NUM) {
    return setExtItem(kind, uiNum, uiItemFlags);
  }
  // A number outside the table makes it grow by a margin of 200. Numbers within it reuse their
  // entry.
  if (!kind.denseEntry(uiNum)) {
    RCODE rc = reallocTbl(uiNum, sizeof(AmbDictItem), reinterpret_cast<void **>(kind.ppTbl),
                          kind.puiLowest, kind.puiHighest, 200, kind.uiMaxNum);
    if (rc != TK_OK) {
      return rc;
    }
  }
  // Just the flags are written. The chain of index components stays, so redefining an item does
  // not cut it off from its indexes.
  kind.denseEntry(uiNum)->uiFlags = uiItemFlags;
  return TK_OK;
}

RCODE F_Dict::setExtItem(const ItemKind &kind, TKUINT uiNum, TKUINT uiItemFlags) {
  if (uiNum <= AMB_MAX_DENSE_NUM || uiNum > kind.uiMaxNum) {
    return kind.rcBad;
  }
  RCODE rc;
  const TKUINT uiRem = uiNum % 0xFFFF;
  const TKUINT uiWanted = extCacheSize(uiNum);
  if (!*kind.phExtMutex && (rc = f_mutexCreate(kind.phExtMutex)) != TK_OK) {
    return rc;
  }
  // The cache grows when its size does not exceed the number's remainder by 0xFFFF, and a size of
  // 0xFFFF is final. After 70000 the size is 5465; 75000 has remainder 9465, so the cache grows to
  // 10465.
  if (!*kind.ppExtCache || (*kind.puiExtCacheSize <= 0xFFFE && *kind.puiExtCacheSize <= uiRem)) {
    AmbExtDictItem *pNew = nullptr;
    if ((rc = f_calloc(uiWanted * sizeof(AmbExtDictItem), &pNew)) != TK_OK) {
      return rc;
    }
    f_mutexLock(*kind.phExtMutex);
    AmbExtDictItem *pOld = *kind.ppExtCache;
    // Slots depend on the cache size, so entries are placed anew: 70000 moves from slot 4420 of
    // 5465 to slot 7210 of 10465. If two entries meet in one slot the later one stays, and
    // getExtItem can load the other again.
    for (TKUINT ui = 0; pOld && ui < *kind.puiExtCacheSize; ui++) {
      if (pOld[ui].uiDictNum) {
        pNew[pOld[ui].uiDictNum % uiWanted] = pOld[ui];
      }
    }
    *kind.ppExtCache = pNew;
    *kind.puiExtCacheSize = uiWanted;
    f_mutexUnlock(*kind.phExtMutex);
    if (pOld) {
      f_free(&pOld);
    }
  }
  // The chain head is fetched from the index item table, so an entry that was pushed out of the
  // cache gets its chain back when it is set again.
  const AmbIxItem *pIxItem = findIxItem(*kind.ppIxTbl, *kind.puiNumIx, uiNum);
  f_mutexLock(*kind.phExtMutex);
  AmbExtDictItem &slot = (*kind.ppExtCache)[uiNum % *kind.puiExtCacheSize];
  slot.uiDictNum = uiNum;
  slot.uiFlags = uiItemFlags;
  slot.pFirstIcd = pIxItem ? pIxItem->pFirstIcd : nullptr;
  f_mutexUnlock(*kind.phExtMutex);
  return TK_OK;
}

RCODE F_Dict::setElementItem(TKUINT uiElementNum, TKUINT uiItemFlags) {
  return setItem(elements(), uiElementNum, uiItemFlags);
}

RCODE F_Dict::setAttributeItem(TKUINT uiAttributeNum, TKUINT uiItemFlags) {
  return setItem(attributes(), uiAttributeNum, uiItemFlags);
}

RCODE F_Dict::setExtElementItem(TKUINT uiElementNum, TKUINT uiItemFlags) {
  return setExtItem(elements(), uiElementNum, uiItemFlags);
}

RCODE F_Dict::setExtAttributeItem(TKUINT uiAttributeNum, TKUINT uiItemFlags) {
  return setExtItem(attributes(), uiAttributeNum, uiItemFlags);
}

template <class T>
RCODE F_Dict::setPtrItem(T ***pppTbl, TKUINT *puiLowest, TKUINT *puiHighest, TKUINT uiNum, T *pItem,
                         RCODE rcBad) {
  if (!uiNum || uiNum > AMB_MAX_DICT_NUM) {
    return rcBad;
  }
  // A number inside the range replaces the pointer in its slot, and the earlier record is not
  // freed. Outside it, the table grows by a margin of 20.
  if (!*pppTbl || uiNum < *puiLowest || uiNum > *puiHighest) {
    RCODE rc = reallocTbl(uiNum, sizeof(T *), reinterpret_cast<void **>(pppTbl), puiLowest,
                          puiHighest, 20, AMB_MAX_DICT_NUM);
    if (rc != TK_OK) {
      return rc;
    }
  }
  (*pppTbl)[uiNum - *puiLowest] = pItem;
  return TK_OK;
}

RCODE F_Dict::setCollectionItem(F_COLLECTION *pCollection) {
  return setPtrItem(&m_ppCollectionTbl, &m_uiLowestCollectionNum, &m_uiHighestCollectionNum,
                    pCollection->lfInfo.uiLfNum, pCollection, DB_ERR_BAD_COLLECTION);
}

RCODE F_Dict::setIndexItem(IXD *pIxd) {
  RCODE rc = setPtrItem(&m_ppIxdTbl, &m_uiLowestIxNum, &m_uiHighestIxNum, pIxd->indexNum, pIxd,
                        DB_ERR_BAD_INDEX);
  // Linking the components needs the dense elements and attributes they name to be in their tables
  // already, or chainHead returns an error. An index must be linked just once: inserting a
  // component that is already the head of its chain would make it point to itself.
  return rc == TK_OK ? linkIcds(pIxd->icdTree) : rc;
}

RCODE F_Dict::setPrefixItem(F_PREFIX *pPrefix) {
  return setPtrItem(&m_ppPrefixTbl, &m_uiLowestPrefixNum, &m_uiHighestPrefixNum,
                    pPrefix->uiPrefixNum, pPrefix, DB_ERR_BAD_PREFIX);
}

RCODE F_Dict::setEncDefItem(F_ENCDEF *pEncDef) {
  return setPtrItem(&m_ppEncDefTbl, &m_uiLowestEncDefNum, &m_uiHighestEncDefNum,
                    pEncDef->uiEncDefNum, pEncDef, DB_ERR_BAD_ENCDEF_NUMBER);
}

// ---------------------------------------------------------------------------
// Records from the pool
// ---------------------------------------------------------------------------

RCODE F_Dict::allocIxd(IXD **ppIxd) {
  // Records from poolCalloc start zeroed, so links, counts and flags need no clearing. They are
  // given back with the pool and not one by one.
  return m_dictPool.poolCalloc(sizeof(IXD), ppIxd);
}

RCODE F_Dict::allocIcd(IXD *pIxd, ICD **ppIcd) {
  // The index number is copied at this moment, so pIxd->indexNum has to be set first. With a null
  // pIxd the component stays without an owner, and the caller has to fill in both members.
  RCODE rc = m_dictPool.poolCalloc(sizeof(ICD), ppIcd);
  if (rc == TK_OK && pIxd) {
    (*ppIcd)->ixd = pIxd;
    (*ppIcd)->indexNum = pIxd->indexNum;
  }
  return rc;
}

RCODE F_Dict::allocCollection(F_COLLECTION **ppCollection) {
  return m_dictPool.poolCalloc(sizeof(F_COLLECTION), ppCollection);
}

RCODE F_Dict::poolName(const TKUINT16 *puzName, TKUINT16 **ppuzCopy) {
  // The size includes the terminator, which the copy brings along. The copy belongs to the pool,
  // so the caller's string may go away afterwards.
  const TKUINT uiBytes = (f_unilen(puzName) + 1) * sizeof(TKUINT16);
  RCODE rc = m_dictPool.poolAlloc(uiBytes, ppuzCopy);
  if (rc == TK_OK) {
    memcpy(*ppuzCopy, puzName, uiBytes);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Predefined items
// ---------------------------------------------------------------------------

namespace {

// One component of a predefined index.
struct PredefinedIcd {
  // Row order matters in these tables: the place of a row becomes the component's position, and
  // the row of the top component has to come first.
  TKUINT dictNum;
  TKUINT icdFlags;
  TKUINT keyComponent;
  TKUINT dataComponent;
  // False marks the top of the component tree. Rows with true are hung below it as siblings in
  // table order.
  bool bChildOfTop;
};

// Key components take the default limit of a value key; the data component
// has none.
constexpr TKUINT kKeyLimit = 128;

// The name index: (kind, name, namespace) -> number.
constexpr PredefinedIcd kNameIxIcds[] = {
    {ELM_ROOT_TAG, ICD_ON_PRESENCE | ICD_REQUIRED, 1, 0, false},
    {ATTR_NAME_TAG, ICD_ATTRIBUTE | ICD_REQUIRED | ICD_ON_VALUE | TEXT_DATA_TYPE, 2, 0, true},
    {ATTR_TARGET_NAMESPACE_TAG, ICD_ATTRIBUTE | ICD_ON_VALUE | TEXT_DATA_TYPE, 3, 0, true},
    {ATTR_DICT_NUMBER_TAG, ICD_ATTRIBUTE | ICD_ON_VALUE | NUMBER_DATA_TYPE, 0, 1, true},
};
// The number index: (kind, number) -> definition document.
constexpr PredefinedIcd kNumberIxIcds[] = {
    {ELM_ROOT_TAG, ICD_ON_PRESENCE | ICD_REQUIRED, 1, 0, false},
    {ATTR_DICT_NUMBER_TAG, ICD_ATTRIBUTE | ICD_REQUIRED | ICD_ON_VALUE | NUMBER_DATA_TYPE, 2, 0,
     true},
};

} // namespace

RCODE F_Dict::setupPredefined(TKUINT uiDefaultLanguage) {
  // Reserved entries come first, since linking the predefined indexes at the end uses their chain
  // heads. The tag rows end with one whose name is null.
  for (const AmbReservedTagRow *pRow = AmbReservedElementTags; pRow->pszTagName; pRow++) {
    m_reservedElementTbl[pRow->uiTagNum - AMB_RESERVED_TAG_FIRST].uiFlags =
        pRow->uiDataType | ITEM_STATE_ACTIVE;
  }
  for (const AmbReservedTagRow *pRow = AmbReservedAttributeTags; pRow->pszTagName; pRow++) {
    TKUINT uiFlags = pRow->uiDataType | ITEM_STATE_ACTIVE;
    // The two namespace declaration attributes carry an extra flag, which lookups return in
    // itemFlags.
    if (pRow->uiTagNum == ATTR_XMLNS_TAG || pRow->uiTagNum == ATTR_XMLNS_AMBROX_TAG) {
      uiFlags |= ITEM_FLAG_NS_DECL;
    }
    m_reservedAttributeTbl[pRow->uiTagNum - AMB_RESERVED_TAG_FIRST].uiFlags = uiFlags;
  }

  F_COLLECTION *pCollections = nullptr;
  // One zeroed block holds the three collections. Their encryption definition starts at 0, so
  // limited mode does not refuse them.
  RCODE rc = m_dictPool.poolCalloc(3 * sizeof(F_COLLECTION), &pCollections);
  if (rc != TK_OK) {
    return rc;
  }
  // The order must match the three member assignments below, which pick the collections by
  // position.
  const TKUINT uiCollectionNums[3] = {AMBX_DICT_COLLECTION, AMBX_DATA_COLLECTION,
                                      AMBX_MAINT_COLLECTION};
  for (TKUINT ui = 0; ui < 3; ui++) {
    pCollections[ui].lfInfo.uiLfNum = uiCollectionNums[ui];
    pCollections[ui].lfInfo.eLfType = AMB_LF_COLLECTION;
  }
  m_pDictCollection = &pCollections[0];
  m_pDataCollection = &pCollections[1];
  m_pMaintCollection = &pCollections[2];

  struct Predefined {
    IXD **ppIxd;
    TKUINT uiIndexNum;
    const PredefinedIcd *pIcds;
    TKUINT uiNumIcds;
  };
  const Predefined indexes[] = {
      {&m_pNameIndex, AMBX_DICT_NAME_INDEX, kNameIxIcds,
       sizeof(kNameIxIcds) / sizeof(kNameIxIcds[0])},
      {&m_pNumberIndex, AMBX_DICT_NUMBER_INDEX, kNumberIxIcds,
       sizeof(kNumberIxIcds) / sizeof(kNumberIxIcds[0])},
  };
  for (const Predefined &ix : indexes) {
    IXD *pIxd = nullptr;
    if ((rc = allocIxd(&pIxd)) != TK_OK) {
      return rc;
    }
    // Set before the components are allocated, because allocIcd copies the number into them.
    pIxd->indexNum = ix.uiIndexNum;
    pIxd->collectionNum = AMBX_DICT_COLLECTION;
    pIxd->ixdFlags = IXD_LEAF_BRANCHING;
    pIxd->language = uiDefaultLanguage;
    pIxd->lastDocIndexed = ~static_cast<TKUINT64>(0);
    pIxd->lfile.uiLfNum = ix.uiIndexNum;
    pIxd->lfile.eLfType = AMB_LF_INDEX;
    ICD *pTop = nullptr;
    ICD *pPrevChild = nullptr;
    for (TKUINT uiPos = 0; uiPos < ix.uiNumIcds; uiPos++) {
      const PredefinedIcd &def = ix.pIcds[uiPos];
      ICD *pIcd = nullptr;
      if ((rc = allocIcd(pIxd, &pIcd)) != TK_OK) {
        return rc;
      }
      pIcd->dictNum = def.dictNum;
      pIcd->icdFlags = def.icdFlags;
      pIcd->position = uiPos;
      pIcd->keyComponent = def.keyComponent;
      pIcd->dataComponent = def.dataComponent;
      pIcd->limit = def.keyComponent ? kKeyLimit : 0;
      if (!def.bChildOfTop) {
        pTop = pIcd;
        pIxd->icdTree = pIcd;
      } else {
        // Children get the top component as parent and are joined left to right. In the name index
        // the root marker has three children: name, target namespace and number.
        pIcd->parent = pTop;
        if (pPrevChild) {
          pPrevChild->nextSibling = pIcd;
          pIcd->prevSibling = pPrevChild;
        } else {
          pTop->firstChild = pIcd;
        }
        pPrevChild = pIcd;
      }
      // The component numbers and the position are in place by now, as the lists are sorted by
      // them. The name index ends with three key components and one data component, the number
      // index with two keys.
      fdictAddIcdToLists(pIxd, pIcd);
      pIxd->icdCount++;
      if (def.keyComponent) {
        pIxd->keyIcdCount++;
      }
      if (def.dataComponent) {
        pIxd->dataIcdCount++;
      }
    }
    *ix.ppIxd = pIxd;
    // The root markers of both indexes end up in m_pRootIcdList, while the attribute components
    // join the chains of their own numbers.
    if ((rc = linkIcds(pIxd->icdTree)) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Chains
// ---------------------------------------------------------------------------

void fdictInsertInIcdChain(ICD **ppFirstIcd, ICD *pIcd) {
  ICD *pFirst = *ppFirstIcd;
  // Components with ICD_KEY_NEEDED form the front part of a chain. A new one goes to the very
  // front if it has the flag itself or if no flagged one leads the chain.
  if ((pIcd->icdFlags & ICD_KEY_NEEDED) || !pFirst || !(pFirst->icdFlags & ICD_KEY_NEEDED)) {
    pIcd->nextInChain = pFirst;
    *ppFirstIcd = pIcd;
    return;
  }
  ICD *pAfter = pFirst;
  // An unflagged component goes right behind the last flagged one. With K1, K2, N1 in the chain,
  // adding N2 gives K1, K2, N2, N1. Since the place is chosen at insertion, a component whose flag
  // changes has to be removed and inserted again.
  while (pAfter->nextInChain && (pAfter->nextInChain->icdFlags & ICD_KEY_NEEDED)) {
    pAfter = pAfter->nextInChain;
  }
  pIcd->nextInChain = pAfter->nextInChain;
  pAfter->nextInChain = pIcd;
}

void fdictRemoveFromIcdChain(ICD **ppFirstIcd, ICD *pIcd) {
  // Walks over the links themselves, so removing the head and removing a later component take the
  // same steps. A component that is not in the chain is left alone.
  for (ICD **ppLink = ppFirstIcd; *ppLink; ppLink = &(*ppLink)->nextInChain) {
    if (*ppLink == pIcd) {
      *ppLink = pIcd->nextInChain;
      pIcd->nextInChain = nullptr;
      return;
    }
  }
}

AmbIxItem *F_Dict::findIxItem(AmbIxItem *pIxTbl, TKUINT uiNumItems, TKUINT uiDictNum,
                              TKUINT *puiInsertPos) {
  // Binary search over items sorted by number. The insert position is where the number belongs:
  // among 70000, 80000 and 90000, a search for 85000 returns null and position 2. With no items
  // the loop does not run, so a null table is allowed.
  TKUINT uiLow = 0;
  TKUINT uiHigh = uiNumItems;
  while (uiLow < uiHigh) {
    const TKUINT uiMid = (uiLow + uiHigh) / 2;
    if (pIxTbl[uiMid].uiDictNum == uiDictNum) {
      if (puiInsertPos) {
        *puiInsertPos = uiMid;
      }
      return &pIxTbl[uiMid];
    }
    if (pIxTbl[uiMid].uiDictNum < uiDictNum) {
      uiLow = uiMid + 1;
    } else {
      uiHigh = uiMid;
    }
  }
  if (puiInsertPos) {
    *puiInsertPos = uiLow;
  }
  return nullptr;
}

ICD *F_Dict::nextIcdInTree(ICD *pIcd) {
  // Visits the tree from parent to child and then sibling, climbing through the parents when a
  // branch ends. It does not stop at the component a walk began with, so walks must begin at the
  // top of the tree to stay meaningful.
  if (pIcd->firstChild) {
    return pIcd->firstChild;
  }
  for (; pIcd; pIcd = pIcd->parent) {
    if (pIcd->nextSibling) {
      return pIcd->nextSibling;
    }
  }
  return nullptr;
}

// Gives the address of the pointer that heads the component's chain, so callers can change the
// head in place. It may lie in a table that grows, so use it before anything else is added. For an
// extended number without a chain and bCreate false, the result is TK_OK with a null address.
RCODE F_Dict::chainHead(ICD *pIcd, bool bCreate, ICD ***pppFirstIcd) {
  *pppFirstIcd = nullptr;
  const bool bAttr = (pIcd->icdFlags & ICD_ATTRIBUTE) != 0;
  const TKUINT uiNum = pIcd->dictNum;
  // The root marker is caught before the reserved tags, because its components are kept in a list
  // of their own.
  if (!bAttr && uiNum == ELM_ROOT_TAG) {
    *pppFirstIcd = &m_pRootIcdList;
    return TK_OK;
  }
  const ItemKind kind = bAttr ? attributes() : elements();
  if (kind.isReserved(uiNum)) {
    *pppFirstIcd = &kind.pReserved[uiNum - AMB_RESERVED_TAG_FIRST].pFirstIcd;
    return TK_OK;
  }
  if (!uiNum || uiNum > kind.uiMaxNum) {
    return kind.rcBad;
  }
  if (uiNum <= AMB_MAX_DENSE_NUM) {
    AmbDictItem *pItem = kind.denseEntry(uiNum);
    // A dense number must already have room in its table; a missing entry is not made here, even
    // with bCreate.
    if (!pItem) {
      return kind.rcBad;
    }
    *pppFirstIcd = &pItem->pFirstIcd;
    return TK_OK;
  }
  TKUINT uiPos = 0;
  AmbIxItem *pIxItem = findIxItem(*kind.ppIxTbl, *kind.puiNumIx, uiNum, &uiPos);
  if (!pIxItem && bCreate) {
    // The item table grows by 50 entries once it is full. The memory is not cleared, as an entry
    // is written before the count takes it in. The old block is freed, which ends the use of
    // pointers into it.
    if (*kind.puiNumIx == *kind.puiIxTblSize) {
      AmbIxItem *pNew = nullptr;
      const TKUINT uiNewSize = *kind.puiIxTblSize + 50;
      RCODE rc = f_alloc(uiNewSize * sizeof(AmbIxItem), &pNew);
      if (rc != TK_OK) {
        return rc;
      }
      if (*kind.puiNumIx) {
        memcpy(pNew, *kind.ppIxTbl, *kind.puiNumIx * sizeof(AmbIxItem));
      }
      if (*kind.ppIxTbl) {
        f_free(kind.ppIxTbl);
      }
      *kind.ppIxTbl = pNew;
      *kind.puiIxTblSize = uiNewSize;
    }
    AmbIxItem *pTbl = *kind.ppIxTbl;
    // Opens a gap at the insert position, which keeps the numbers sorted for findIxItem. The
    // ranges overlap, hence memmove: putting 85000 at position 2 moves 90000 from 2 to 3.
    memmove(&pTbl[uiPos + 1], &pTbl[uiPos], (*kind.puiNumIx - uiPos) * sizeof(AmbIxItem));
    pTbl[uiPos].uiDictNum = uiNum;
    pTbl[uiPos].pFirstIcd = nullptr;
    (*kind.puiNumIx)++;
    pIxItem = &pTbl[uiPos];
  }
  if (pIxItem) {
    *pppFirstIcd = &pIxItem->pFirstIcd;
  }
  return TK_OK;
}

void F_Dict::setExtFirstIcd(const ItemKind &kind, TKUINT uiNum, ICD *pFirstIcd) {
  if (!*kind.ppExtCache) {
    return;
  }
  f_mutexLock(*kind.phExtMutex);
  AmbExtDictItem &slot = (*kind.ppExtCache)[uiNum % *kind.puiExtCacheSize];
  // Updates the copy of the chain head when the number is in the cache. If it is not, nothing is
  // lost, since getExtItem reads the head from the index item table when it loads the entry.
  if (slot.uiDictNum == uiNum) {
    slot.pFirstIcd = pFirstIcd;
  }
  f_mutexUnlock(*kind.phExtMutex);
}

void F_Dict::setExtElementFirstIcd(TKUINT uiElementNum, ICD *pFirstIcd) {
  setExtFirstIcd(elements(), uiElementNum, pFirstIcd);
}

void F_Dict::setExtAttributeFirstIcd(TKUINT uiAttributeNum, ICD *pFirstIcd) {
  setExtFirstIcd(attributes(), uiAttributeNum, pFirstIcd);
}

RCODE F_Dict::linkIcdInChain(ICD *pIcd) {
  ICD **ppFirstIcd = nullptr;
  RCODE rc = chainHead(pIcd, true, &ppFirstIcd);
  if (rc != TK_OK) {
    return rc;
  }
  fdictInsertInIcdChain(ppFirstIcd, pIcd);
  // The head may have changed, and for extended numbers lookups return the copy in the cache, so
  // that copy has to follow.
  if (usesExtChain(pIcd)) {
    setExtFirstIcd((pIcd->icdFlags & ICD_ATTRIBUTE) ? attributes() : elements(), pIcd->dictNum,
                   *ppFirstIcd);
  }
  return TK_OK;
}

RCODE F_Dict::linkIcds(ICD *pTopIcd) {
  // Stops at the first error, and components linked before it stay in their chains.
  for (ICD *pIcd = pTopIcd; pIcd; pIcd = nextIcdInTree(pIcd)) {
    RCODE rc = linkIcdInChain(pIcd);
    if (rc != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

void F_Dict::unlinkIcdFromChain(ICD *pIcd) {
  ICD **ppFirstIcd = nullptr;
  // A number without a chain, or one the tables do not know, means there is nothing to take out,
  // so this is not reported as an error.
  if (chainHead(pIcd, false, &ppFirstIcd) != TK_OK || !ppFirstIcd) {
    return;
  }
  fdictRemoveFromIcdChain(ppFirstIcd, pIcd);
  // The cached head has to follow here as well, or lookups would still hand out the removed
  // component. The item stays in the index item table with a null head when its chain becomes
  // empty.
  if (usesExtChain(pIcd)) {
    setExtFirstIcd((pIcd->icdFlags & ICD_ATTRIBUTE) ? attributes() : elements(), pIcd->dictNum,
                   *ppFirstIcd);
  }
}

void F_Dict::unlinkIcds(ICD *pTopIcd) {
  // Removal clears nextInChain but leaves the parent, child and sibling links, so the walk can go
  // on from the component just taken out.
  for (ICD *pIcd = pTopIcd; pIcd; pIcd = nextIcdInTree(pIcd)) {
    unlinkIcdFromChain(pIcd);
  }
}

// ---------------------------------------------------------------------------
// Reference checks
// ---------------------------------------------------------------------------

RCODE F_Dict::checkElementReferences(TKUINT uiElementNum) {
  // Goes through the component trees of the defined indexes and leaves the predefined ones out.
  // The first match refuses the deletion.
  for (IXD *pIxd = getNextIndex(0, false); pIxd; pIxd = getNextIndex(pIxd->indexNum, false)) {
    for (ICD *pIcd = pIxd->icdTree; pIcd; pIcd = nextIcdInTree(pIcd)) {
      // The attribute flag has to be compared along with the number, since an element and an
      // attribute can have the same number.
      if (!(pIcd->icdFlags & ICD_ATTRIBUTE) && pIcd->dictNum == uiElementNum) {
        return DB_ERR_ELEMENT_DELETE_REFUSED;
      }
    }
  }
  return TK_OK;
}

RCODE F_Dict::checkAttributeReferences(TKUINT uiAttributeNum) {
  for (IXD *pIxd = getNextIndex(0, false); pIxd; pIxd = getNextIndex(pIxd->indexNum, false)) {
    for (ICD *pIcd = pIxd->icdTree; pIcd; pIcd = nextIcdInTree(pIcd)) {
      if ((pIcd->icdFlags & ICD_ATTRIBUTE) && pIcd->dictNum == uiAttributeNum) {
        return DB_ERR_ATTRIBUTE_DELETE_REFUSED;
      }
    }
  }
  return TK_OK;
}

RCODE F_Dict::checkCollectionReferences(TKUINT uiCollectionNum) {
  for (IXD *pIxd = getNextIndex(0, false); pIxd; pIxd = getNextIndex(pIxd->indexNum, false)) {
    // Looks at the defined indexes only; whether the collection still holds documents is not
    // examined here.
    if (pIxd->collectionNum == uiCollectionNum) {
      return DB_ERR_COLLECTION_IN_USE;
    }
  }
  return TK_OK;
}
