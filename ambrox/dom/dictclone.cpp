// Dictionary versions: reset, deep copy, and the database's list of
// versions.
#include "ambrox/dom/dict.h"

#include "ambrox/dom/documentdb.h"
#include "ambrox/storage/cryptor.h"

#include <cstring>
#include <initializer_list>

// Builds a private copy of one dictionary from another and puts it at the head of a database's
// version list. cloneDict drives the copy: it empties the target through resetDict, copies the
// element and attribute tables with their chain heads cleared, then collections, prefixes and
// encryption definitions, and only then the indexes, whose copies refill those chains. Most small
// records come from m_dictPool and go together when the pool is freed, while the tables are freed
// one by one. A failed copy returns at once and leaves the target partly filled. linkToDatabase
// and unlinkFromDatabase maintain the doubly linked list.
RCODE fdictCopyCollection(F_Pool *pPool, F_COLLECTION **ppDestCollection,
                          F_COLLECTION *pSrcCollection) {
  *ppDestCollection = nullptr;
  if (!pSrcCollection) {
    return TK_OK;
  }
  // The copy is a plain structure assignment, so a pointer held inside the collection would still
  // refer to the source's memory.
  F_COLLECTION *pCopy = nullptr;
  RCODE rc = pPool->poolAlloc(sizeof(F_COLLECTION), &pCopy);
  if (rc != TK_OK) {
    return rc;
  }
  *pCopy = *pSrcCollection;
  *ppDestCollection = pCopy;
  return TK_OK;
}

// Returns the dictionary to an empty state that cloneDict can fill. Each ItemKind holds pointers
// to this object's own members, so one loop body clears the element and the attribute side alike.
void F_Dict::resetDict() {
  for (const ItemKind &kind : {elements(), attributes()}) {
    if (*kind.ppTbl) {
      f_free(kind.ppTbl);
    }
    *kind.puiLowest = 0;
    *kind.puiHighest = 0;
    if (*kind.ppExtCache) {
      f_free(kind.ppExtCache);
    }
    *kind.puiExtCacheSize = 0;
    if (*kind.phExtMutex) {
      f_mutexDestroy(kind.phExtMutex);
    }
    if (*kind.ppIxTbl) {
      f_free(kind.ppIxTbl);
    }
    *kind.puiIxTblSize = 0;
    *kind.puiNumIx = 0;
  }
  // The reserved tables are arrays inside the object, so they are zeroed in place where the others
  // are freed.
  memset(m_reservedElementTbl, 0, sizeof(m_reservedElementTbl));
  memset(m_reservedAttributeTbl, 0, sizeof(m_reservedAttributeTbl));

  // The key objects must be released before the table and the pool go, because the table is the
  // only way here to reach the definitions, and those live in the pool. The bounds are inclusive
  // and both zero in an empty dictionary, so the null check on the table is what stops the loop
  // from reading a slot.
  for (TKUINT ui = 0; m_ppEncDefTbl && ui <= m_uiHighestEncDefNum - m_uiLowestEncDefNum; ui++) {
    F_ENCDEF *pEncDef = m_ppEncDefTbl[ui];
    if (pEncDef && pEncDef->pCcs) {
      pEncDef->pCcs->Release();
      pEncDef->pCcs = nullptr;
    }
  }
  for (F_COLLECTION ***pppTbl : {&m_ppCollectionTbl}) {
    if (*pppTbl) {
      f_free(pppTbl);
    }
  }
  if (m_ppPrefixTbl) {
    f_free(&m_ppPrefixTbl);
  }
  if (m_ppEncDefTbl) {
    f_free(&m_ppEncDefTbl);
  }
  if (m_ppIxdTbl) {
    f_free(&m_ppIxdTbl);
  }
  m_uiLowestCollectionNum = m_uiHighestCollectionNum = 0;
  m_uiLowestPrefixNum = m_uiHighestPrefixNum = 0;
  m_uiLowestEncDefNum = m_uiHighestEncDefNum = 0;
  m_uiLowestIxNum = m_uiHighestIxNum = 0;
  // These point at pool records or into structures freed here, so they must not outlive the reset.
  m_pDictCollection = m_pDataCollection = m_pMaintCollection = nullptr;
  m_pNameIndex = m_pNumberIndex = nullptr;
  m_pRootIcdList = nullptr;

  m_dictPool.poolFree();
  m_dictPool.setBlockSize(1024);
  if (m_pNameTable) {
    m_pNameTable->Release();
    m_pNameTable = nullptr;
  }
}

// Copies one kind's dense table, reserved table, extended cache and
// extended chain index, every chain head cleared: copyIXD relinks them.
RCODE F_Dict::copyItemTables(const ItemKind &dest, const ItemKind &src) {
  RCODE rc;
  if (*src.ppTbl) {
    // Both bounds are inclusive: lowest 5 and highest 9 give 5 entries, with number 5 in slot 0.
    const TKUINT uiCount = *src.puiHighest - *src.puiLowest + 1;
    if ((rc = f_alloc(uiCount * sizeof(AmbDictItem), dest.ppTbl)) != TK_OK) {
      return rc;
    }
    for (TKUINT ui = 0; ui < uiCount; ui++) {
      (*dest.ppTbl)[ui].uiFlags = (*src.ppTbl)[ui].uiFlags;
      (*dest.ppTbl)[ui].pFirstIcd = nullptr;
    }
    *dest.puiLowest = *src.puiLowest;
    *dest.puiHighest = *src.puiHighest;
  }
  const TKUINT uiReserved = src.uiReservedLast - AMB_RESERVED_TAG_FIRST + 1;
  for (TKUINT ui = 0; ui < uiReserved; ui++) {
    dest.pReserved[ui].uiFlags = src.pReserved[ui].uiFlags;
    dest.pReserved[ui].pFirstIcd = nullptr;
  }
  if (*src.ppExtCache) {
    if ((rc = f_mutexCreate(dest.phExtMutex)) != TK_OK) {
      return rc;
    }
    // The source may be shared: its slots change under its mutex.
    f_mutexLock(*src.phExtMutex);
    // The size is read and the slots are copied under one hold of the lock, so that they agree. A
    // failed allocation still reaches the unlock before the error is returned.
    const TKUINT uiSlots = *src.puiExtCacheSize;
    rc = f_alloc(uiSlots * sizeof(AmbExtDictItem), dest.ppExtCache);
    if (rc == TK_OK) {
      memcpy(*dest.ppExtCache, *src.ppExtCache, uiSlots * sizeof(AmbExtDictItem));
      *dest.puiExtCacheSize = uiSlots;
    }
    f_mutexUnlock(*src.phExtMutex);
    if (rc != TK_OK) {
      return rc;
    }
    // Only the copy is touched from here on, so the source's mutex is no longer needed. The
    // cleared heads would otherwise lead into the source's index components.
    for (TKUINT ui = 0; ui < uiSlots; ui++) {
      (*dest.ppExtCache)[ui].pFirstIcd = nullptr;
    }
  }
  if (*src.ppIxTbl) {
    // The table is allocated at the source's full capacity but only the entries in use are copied:
    // with a size of 8 and 3 in use, 8 slots are allocated and 3 filled.
    if ((rc = f_alloc(*src.puiIxTblSize * sizeof(AmbIxItem), dest.ppIxTbl)) != TK_OK) {
      return rc;
    }
    *dest.puiIxTblSize = *src.puiIxTblSize;
    for (TKUINT ui = 0; ui < *src.puiNumIx; ui++) {
      (*dest.ppIxTbl)[ui].uiDictNum = (*src.ppIxTbl)[ui].uiDictNum;
      (*dest.ppIxTbl)[ui].pFirstIcd = nullptr;
    }
    *dest.puiNumIx = *src.puiNumIx;
  }
  return TK_OK;
}

// Copies one index definition and its component tree, then hands the tree to linkIcds to join the
// dictionary's chains. A null source gives a null copy and success. If the walk fails, *ppDestIxd
// stays null; if linkIcds fails, it is already set.
RCODE F_Dict::copyIXD(IXD **ppDestIxd, IXD *pSrcIxd) {
  *ppDestIxd = nullptr;
  if (!pSrcIxd) {
    return TK_OK;
  }
  IXD *pIxd = nullptr;
  RCODE rc = allocIxd(&pIxd);
  if (rc != TK_OK) {
    return rc;
  }
  *pIxd = *pSrcIxd;
  // The structure assignment brought over the source's pointers. They are cleared before the first
  // component is added, so that the lists are built from copies alone.
  pIxd->icdTree = nullptr;
  pIxd->firstKeyIcd = pIxd->lastKeyIcd = nullptr;
  pIxd->firstContextIcd = pIxd->lastContextIcd = nullptr;
  pIxd->firstDataIcd = pIxd->lastDataIcd = nullptr;

  auto copyOne = [&](const ICD *pSrc, ICD **ppCopy) -> RCODE {
    ICD *pCopy = nullptr;
    RCODE rcCopy = allocIcd(pIxd, &pCopy);
    if (rcCopy != TK_OK) {
      return rcCopy;
    }
    *pCopy = *pSrc;
    // The assignment above also overwrote the owner, so it is set back to the new index; without
    // this the copy would refer to the source's definition.
    pCopy->ixd = pIxd;
    pCopy->indexNum = pIxd->indexNum;
    pCopy->nextInChain = nullptr;
    pCopy->parent = pCopy->firstChild = pCopy->prevSibling = pCopy->nextSibling = nullptr;
    pCopy->nextKeyOrContext = pCopy->prevKeyOrContext = nullptr;
    pCopy->nextData = pCopy->prevData = nullptr;
    // Components are added in the order of the walk, and their list links must already be null at
    // this point.
    fdictAddIcdToLists(pIxd, pCopy);
    *ppCopy = pCopy;
    return TK_OK;
  };

  // Both trees are walked together in tree order (parent before child,
  // document order); the copy mirrors the source's shape as it goes.
  const ICD *pSrc = pSrcIxd->icdTree;
  ICD *pCopy = nullptr;
  if (pSrc) {
    if ((rc = copyOne(pSrc, &pCopy)) != TK_OK) {
      return rc;
    }
    pIxd->icdTree = pCopy;
  }
  // pSrc and pCopy always stand on matching nodes. For a root A with children B and C, A is copied
  // first, the walk descends to B, steps across to C, then climbs to A and on to null, which ends
  // it.
  while (pSrc) {
    ICD *pNew = nullptr;
    if (pSrc->firstChild) {
      pSrc = pSrc->firstChild;
      if ((rc = copyOne(pSrc, &pNew)) != TK_OK) {
        return rc;
      }
      pNew->parent = pCopy;
      pCopy->firstChild = pNew;
      pCopy = pNew;
      continue;
    }
    // Climbs until some ancestor has an unvisited sibling. Both pointers move up together, so the
    // new sibling is attached at the right level.
    while (pSrc && !pSrc->nextSibling) {
      pSrc = pSrc->parent;
      pCopy = pCopy->parent;
    }
    if (!pSrc) {
      break;
    }
    pSrc = pSrc->nextSibling;
    if ((rc = copyOne(pSrc, &pNew)) != TK_OK) {
      return rc;
    }
    pNew->parent = pCopy->parent;
    pNew->prevSibling = pCopy;
    pCopy->nextSibling = pNew;
    pCopy = pNew;
  }
  *ppDestIxd = pIxd;
  return linkIcds(pIxd->icdTree);
}

RCODE F_Dict::cloneDict(F_Dict *pSrc) {
  resetDict();
  RCODE rc;
  if ((rc = copyItemTables(elements(), pSrc->elements())) != TK_OK ||
      (rc = copyItemTables(attributes(), pSrc->attributes())) != TK_OK) {
    return rc;
  }

  // Collections.
  if ((rc = fdictCopyCollection(&m_dictPool, &m_pDictCollection, pSrc->m_pDictCollection)) !=
          TK_OK ||
      (rc = fdictCopyCollection(&m_dictPool, &m_pDataCollection, pSrc->m_pDataCollection)) !=
          TK_OK ||
      (rc = fdictCopyCollection(&m_dictPool, &m_pMaintCollection, pSrc->m_pMaintCollection)) !=
          TK_OK) {
    return rc;
  }
  if (pSrc->m_ppCollectionTbl) {
    if ((rc = allocCollectionTable(pSrc->m_uiLowestCollectionNum,
                                   pSrc->m_uiHighestCollectionNum)) != TK_OK) {
      return rc;
    }
    // resetDict zeroed the bounds, so this loop relies on allocCollectionTable having set them to
    // the source's range. Gaps in the source are copied as null.
    for (TKUINT ui = 0; ui <= m_uiHighestCollectionNum - m_uiLowestCollectionNum; ui++) {
      if ((rc = fdictCopyCollection(&m_dictPool, &m_ppCollectionTbl[ui],
                                    pSrc->m_ppCollectionTbl[ui])) != TK_OK) {
        return rc;
      }
    }
  }

  // Prefixes and encryption definitions, with their names; a definition's
  // key object is shared.
  if (pSrc->m_ppPrefixTbl) {
    if ((rc = allocPrefixTable(pSrc->m_uiLowestPrefixNum, pSrc->m_uiHighestPrefixNum)) != TK_OK) {
      return rc;
    }
    for (TKUINT ui = 0; ui <= m_uiHighestPrefixNum - m_uiLowestPrefixNum; ui++) {
      const F_PREFIX *pFrom = pSrc->m_ppPrefixTbl[ui];
      // Numbers in the range may be unused; such a slot keeps what allocPrefixTable put there.
      if (!pFrom) {
        continue;
      }
      F_PREFIX *pPrefix = nullptr;
      if ((rc = m_dictPool.poolCalloc(sizeof(F_PREFIX), &pPrefix)) != TK_OK) {
        return rc;
      }
      pPrefix->uiPrefixNum = pFrom->uiPrefixNum;
      if (pFrom->puzPrefixName &&
          (rc = poolName(pFrom->puzPrefixName, &pPrefix->puzPrefixName)) != TK_OK) {
        return rc;
      }
      m_ppPrefixTbl[ui] = pPrefix;
    }
  }
  if (pSrc->m_ppEncDefTbl) {
    if ((rc = allocEncDefTable(pSrc->m_uiLowestEncDefNum, pSrc->m_uiHighestEncDefNum)) != TK_OK) {
      return rc;
    }
    for (TKUINT ui = 0; ui <= m_uiHighestEncDefNum - m_uiLowestEncDefNum; ui++) {
      const F_ENCDEF *pFrom = pSrc->m_ppEncDefTbl[ui];
      if (!pFrom) {
        continue;
      }
      F_ENCDEF *pEncDef = nullptr;
      if ((rc = m_dictPool.poolCalloc(sizeof(F_ENCDEF), &pEncDef)) != TK_OK) {
        return rc;
      }
      pEncDef->uiEncDefNum = pFrom->uiEncDefNum;
      pEncDef->ui64DocumentId = pFrom->ui64DocumentId;
      pEncDef->uiEncKeySize = pFrom->uiEncKeySize;
      if (pFrom->puzEncDefName &&
          (rc = poolName(pFrom->puzEncDefName, &pEncDef->puzEncDefName)) != TK_OK) {
        return rc;
      }
      // The reference is taken after the last step that can fail for this entry, and the entry
      // goes straight into the table, where resetDict will find and release it.
      if ((pEncDef->pCcs = pFrom->pCcs) != nullptr) {
        pEncDef->pCcs->AddRef();
      }
      m_ppEncDefTbl[ui] = pEncDef;
    }
  }

  // Indexes: the copies relink the chains.
  if ((rc = copyIXD(&m_pNameIndex, pSrc->m_pNameIndex)) != TK_OK ||
      (rc = copyIXD(&m_pNumberIndex, pSrc->m_pNumberIndex)) != TK_OK) {
    return rc;
  }
  if (pSrc->m_ppIxdTbl) {
    if ((rc = allocIndexTable(pSrc->m_uiLowestIxNum, pSrc->m_uiHighestIxNum)) != TK_OK) {
      return rc;
    }
    // Must follow copyItemTables, which clears the chain heads: run the other way round, it would
    // wipe out the links made here.
    for (TKUINT ui = 0; ui <= m_uiHighestIxNum - m_uiLowestIxNum; ui++) {
      if ((rc = copyIXD(&m_ppIxdTbl[ui], pSrc->m_ppIxdTbl[ui])) != TK_OK) {
        return rc;
      }
    }
  }

  if (pSrc->m_pNameTable) {
    if ((rc = allocNameTable()) != TK_OK ||
        (rc = m_pNameTable->cloneNameTable(pSrc->m_pNameTable)) != TK_OK) {
      return rc;
    }
  }
  // A source linked to a database takes the mode from that database, not from its own member. The
  // clone itself is not linked until linkToDatabase is called.
  m_bInLimitedMode =
      pSrc->m_pDatabase ? pSrc->m_pDatabase->m_bInLimitedMode : pSrc->m_bInLimitedMode;
  return TK_OK;
}

void F_Dict::linkToDatabase(F_Database *pDatabase) {
  // Lookups sort a name table that changed since its last sort; once the
  // version is the database's, other threads read the table (clones,
  // lookups) without a lock, so it is sorted here, while it is still this
  // thread's alone.
  if (F_NameTable *pNameTable = getNameTable()) {
    pNameTable->sortTags();
  }
  // New versions go in at the head with a number one above the old head's: after a head numbered 7
  // comes 8, and an empty list starts at 1.
  F_Dict *pOldHead = pDatabase->m_pDictList;
  m_pPrev = nullptr;
  m_pNext = pOldHead;
  if (pOldHead) {
    pOldHead->m_pPrev = this;
    m_ui64DictSeq = pOldHead->m_ui64DictSeq + 1;
  } else {
    m_ui64DictSeq = 1;
  }
  pDatabase->m_pDictList = this;
  m_pDatabase = pDatabase;
}

// Takes the version out of the list, if it is in one, and gives up one reference in either case.
// linkToDatabase adds no reference of its own, so the one released here must already be held.
void F_Dict::unlinkFromDatabase() {
  if (m_pDatabase) {
    // With no predecessor the version should be the head, and the head pointer moves on only if it
    // really names this version.
    if (m_pPrev) {
      m_pPrev->m_pNext = m_pNext;
    } else if (m_pDatabase->m_pDictList == this) {
      m_pDatabase->m_pDictList = m_pNext;
    }
    if (m_pNext) {
      m_pNext->m_pPrev = m_pPrev;
    }
    m_pNext = nullptr;
    m_pPrev = nullptr;
    m_pDatabase = nullptr;
  }
  // Comes last because it may drop the final reference, after which no member may be touched.
  Release();
}
