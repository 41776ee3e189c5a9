// The key reference table: set-up and flush, queueing, sorting and
// thinning, applying to the index B-trees, freeing.
#include "ambrox/query/kref.h"

#include "ambrox/dom/dict.h"
#include "ambrox/query/dbcheck.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/query/ixkey.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"

#include <cstring>
#include <new>
#include <vector>

// ---------------------------------------------------------------------------
// Set-up and flush check
// ---------------------------------------------------------------------------

RCODE F_IndexDb::krefCntrlCheck() {
  RCODE rc = TK_OK;

  if (!m_bKrefSetup) {
    m_uiKrefCount = 0;
    m_uiTotalKrefBytes = 0;
    m_bKrefKeepPairs = false;
    m_bKrefSetup = true;
    if (m_eTransType == AMBX_UPDATE_TRANS && m_pDatabase) {
      // The update transaction holds the write lock: nobody else can make
      // or use the shared pool meanwhile.
      if (!m_pDatabase->m_pPool) {
        if ((m_pDatabase->m_pPool = f_new F_Pool(KREF_SHARED_POOL_BLOCK)) == nullptr) {
          krefCntrlFree();
          return TK_ERR_MEM;
        }
      }
      m_pKrefPool = m_pDatabase->m_pPool;
      m_bReuseKrefPool = true;
      m_pKrefPool->poolReset(nullptr, false);
    } else {
      m_krefPool.poolFree();
      m_krefPool.setBlockSize(KREF_OWN_POOL_BLOCK);
      m_pKrefPool = &m_krefPool;
      m_bReuseKrefPool = false;
    }
    if (!m_pKrefTbl) {
      if (f_alloc(sizeof(Kref_Entry *) * KREF_TBL_SIZE, &m_pKrefTbl) != TK_OK) {
        krefCntrlFree();
        return TK_ERR_MEM;
      }
      m_uiKrefTblSize = KREF_TBL_SIZE;
    }
    if (!m_pucKrefKeyBuf) {
      if (f_alloc(KREF_KEY_BUF_SIZE, &m_pucKrefKeyBuf) != TK_OK) {
        krefCntrlFree();
        return TK_ERR_MEM;
      }
    }
    return TK_OK;
  }

  const TKUINT uiBlockSize = m_bReuseKrefPool ? KREF_SHARED_POOL_BLOCK : KREF_OWN_POOL_BLOCK;
  if (m_uiTotalKrefBytes >= 3 * uiBlockSize - KREF_POOL_MARGIN ||
      m_uiKrefCount > m_uiKrefTblSize - KREF_TBL_THRESHOLD ||
      (m_pOldNodeList && m_pOldNodeList->getNodeCount())) {
    if ((rc = keysCommit(false, true)) != TK_OK) {
      krefCntrlFree();
      return rc;
    }
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Queueing
// ---------------------------------------------------------------------------

RCODE F_IndexDb::addToKrefTbl(TKUINT uiKeyLen, TKUINT uiDataLen) {
  RCODE rc;

  if (m_uiKrefCount == m_uiKrefTblSize) {
    const TKUINT uiNewSize =
        m_uiKrefTblSize <= KREF_TBL_SIZE ? m_uiKrefTblSize * 2 : m_uiKrefTblSize + KREF_TBL_SIZE;
    Kref_Entry **ppNew = m_pKrefTbl;
    if (f_realloc(sizeof(Kref_Entry *) * uiNewSize, &ppNew) != TK_OK) {
      return TK_ERR_MEM;
    }
    m_pKrefTbl = ppNew;
    m_uiKrefTblSize = uiNewSize;
  }

  const TKUINT uiSize = krefEntrySize(uiKeyLen, uiDataLen);
  Kref_Entry *pKref = nullptr;
  if ((rc = m_pKrefPool->poolAlloc(uiSize, &pKref)) != TK_OK) {
    return rc;
  }
  m_pKrefTbl[m_uiKrefCount++] = pKref;
  m_uiTotalKrefBytes += uiSize;

  pKref->ui16IxNum = static_cast<TKUINT16>(m_pKeyGenIxd->indexNum);
  pKref->ui64DeleteFlag = m_bKeyGenAdd ? 0 : 1;
  pKref->ui16KeyLen = static_cast<TKUINT16>(uiKeyLen);
  pKref->ui64SeqNum = m_uiKrefCount;
  pKref->ui64DataLen = uiDataLen;
  TKBYTE *pucKey = pKref->key();
  memcpy(pucKey, m_pucKrefKeyBuf, uiKeyLen);
  pucKey[uiKeyLen] = 0;
  if (uiDataLen) {
    memcpy(pKref->data(), m_pucKeyGenData, uiDataLen);
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Sorting and thinning
// ---------------------------------------------------------------------------

namespace {

// The definitions of the indexes met while sorting, looked up once per
// index number.
class IxdCache {
public:
  IxdCache(F_IndexDb *pDb, IXD *pIxd) : m_pDb(pDb), m_pIxd(pIxd) {}
  RCODE get(TKUINT uiIndexNum, IXD **ppIxd) {
    if (m_pIxd && m_pIxd->indexNum == uiIndexNum) {
      *ppIxd = m_pIxd;
      return TK_OK;
    }
    if (m_bFixed) {
      *ppIxd = m_pIxd;
      return TK_OK;
    }
    RCODE rc = m_pDb->m_pDict->getIndex(uiIndexNum, nullptr, &m_pIxd, true);
    *ppIxd = m_pIxd;
    return rc;
  }
  void fix() { m_bFixed = m_pIxd != nullptr; }

private:
  F_IndexDb *m_pDb;
  IXD *m_pIxd;
  bool m_bFixed = false;
};

// The list of saved values for one side: the handle's, for adds as well as
// deletes. Every queued reference naming a node of the list was built
// from the value the list holds (a value change with saved values applies
// the table before its adds are built, see updateIndexKeys), and the node
// may be gone by now.
inline F_OldNodeList *sideList(F_IndexDb *pDb, const Kref_Entry *) {
  return pDb->m_pOldNodeList;
}

// Index, then key with both id tails, then sequence number.
RCODE krefCompare(F_IndexDb *pDb, IxdCache &ixds, Kref_Entry *pKref1, Kref_Entry *pKref2,
                  bool bSequence, TKINT *piCmp) {
  if (pKref1->ui16IxNum != pKref2->ui16IxNum) {
    *piCmp = pKref1->ui16IxNum < pKref2->ui16IxNum ? -1 : 1;
    return TK_OK;
  }
  IXD *pIxd = nullptr;
  RCODE rc;
  if ((rc = ixds.get(pKref1->ui16IxNum, &pIxd)) != TK_OK) {
    return rc;
  }
  if ((rc = ixKeyCompare(pDb, pIxd, nullptr, sideList(pDb, pKref1), sideList(pDb, pKref2), true,
                         true, pKref1->key(), pKref1->ui16KeyLen, pKref2->key(), pKref2->ui16KeyLen,
                         piCmp)) != TK_OK) {
    return rc;
  }
  if (!*piCmp && bSequence && pKref1->ui64SeqNum != pKref2->ui64SeqNum) {
    *piCmp = pKref1->ui64SeqNum < pKref2->ui64SeqNum ? -1 : 1;
  }
  return TK_OK;
}

RCODE quickSort(F_IndexDb *pDb, IxdCache &ixds, Kref_Entry **ppTbl, TKINT64 iLower,
                TKINT64 iUpper) {
  RCODE rc;
  TKINT iCmp = 0;

  while (iLower < iUpper) {
    const TKINT64 iMid = (iLower + iUpper + 1) / 2;
    Kref_Entry *pTmp = ppTbl[iMid];
    ppTbl[iMid] = ppTbl[iUpper];
    ppTbl[iUpper] = pTmp;
    Kref_Entry *pPivot = ppTbl[iUpper];

    TKINT64 i = iLower;
    TKINT64 j = iUpper - 1;
    for (;;) {
      while (i <= j) {
        if ((rc = krefCompare(pDb, ixds, ppTbl[i], pPivot, true, &iCmp)) != TK_OK) {
          return rc;
        }
        if (iCmp >= 0) {
          break;
        }
        i++;
      }
      while (j >= i) {
        if ((rc = krefCompare(pDb, ixds, ppTbl[j], pPivot, true, &iCmp)) != TK_OK) {
          return rc;
        }
        if (iCmp <= 0) {
          break;
        }
        j--;
      }
      if (i >= j) {
        break;
      }
      pTmp = ppTbl[i];
      ppTbl[i] = ppTbl[j];
      ppTbl[j] = pTmp;
      i++;
      j--;
    }
    // The pivot into its place: everything below i is smaller.
    pTmp = ppTbl[i];
    ppTbl[i] = ppTbl[iUpper];
    ppTbl[iUpper] = pTmp;

    // The smaller side by recursion, the larger by the loop.
    if (i - iLower < iUpper - i) {
      if ((rc = quickSort(pDb, ixds, ppTbl, iLower, i - 1)) != TK_OK) {
        return rc;
      }
      iLower = i + 1;
    } else {
      if ((rc = quickSort(pDb, ixds, ppTbl, i + 1, iUpper)) != TK_OK) {
        return rc;
      }
      iUpper = i - 1;
    }
  }
  return TK_OK;
}

bool sameData(Kref_Entry *pKref1, Kref_Entry *pKref2) {
  return pKref1->ui64DataLen == pKref2->ui64DataLen &&
         (!pKref1->ui64DataLen ||
          memcmp(pKref1->data(), pKref2->data(), static_cast<size_t>(pKref1->ui64DataLen)) == 0);
}

bool onlyAdds(Kref_Entry *const *ppTbl, TKUINT uiCount) {
  for (TKUINT ui = 0; ui < uiCount; ui++) {
    if (ppTbl[ui]->ui64DeleteFlag) {
      return false;
    }
  }
  return true;
}

// What processDupKeys leaves of a table of adds, in the table's order
// rather than the index's: of the entries with one index and equal keys
// the last. Equal in the index's order means equal bytes for generated
// keys: the components' bytes and flags, then the id tails bytewise (a cut
// short component is told apart by its node id, which is in the tail).
RCODE dropRepeatedAdds(Kref_Entry **ppTbl, TKUINT *puiCount) {
  const TKUINT uiCount = *puiCount;
  TKUINT uiSlots = 16;
  while (uiSlots < 2 * uiCount) {
    uiSlots *= 2;
  }
  std::vector<TKUINT> slots;
  try {
    slots.assign(uiSlots, ~static_cast<TKUINT>(0));
  } catch (const std::bad_alloc &) {
    return TK_ERR_MEM;
  }
  const auto hash = [](Kref_Entry *pKref) {
    // FNV-1a over the index number and the key.
    TKUINT64 h = 0xCBF29CE484222325ULL ^ pKref->ui16IxNum;
    const TKBYTE *puc = pKref->key();
    for (TKUINT ui = 0; ui < pKref->ui16KeyLen; ui++) {
      h = (h ^ puc[ui]) * 0x100000001B3ULL;
    }
    return h ^ (h >> 29);
  };
  TKUINT uiKept = 0;
  for (TKUINT ui = 0; ui < uiCount; ui++) {
    Kref_Entry *pKref = ppTbl[ui];
    TKUINT uiSlot = static_cast<TKUINT>(hash(pKref)) & (uiSlots - 1);
    for (;;) {
      const TKUINT uiAt = slots[uiSlot];
      if (uiAt == ~static_cast<TKUINT>(0)) {
        slots[uiSlot] = uiKept;
        ppTbl[uiKept++] = pKref;
        break;
      }
      Kref_Entry *pOld = ppTbl[uiAt];
      if (pOld->ui16IxNum == pKref->ui16IxNum && pOld->ui16KeyLen == pKref->ui16KeyLen &&
          !memcmp(pOld->key(), pKref->key(), pKref->ui16KeyLen)) {
        ppTbl[uiAt] = pKref;
        break;
      }
      uiSlot = (uiSlot + 1) & (uiSlots - 1);
    }
  }
  *puiCount = uiKept;
  return TK_OK;
}

} // namespace

RCODE krefQuickSort(F_IndexDb *pDb, IXD *pIxd, Kref_Entry **ppKrefTbl, TKUINT uiLower,
                    TKUINT uiUpper) {
  IxdCache ixds(pDb, pIxd);
  ixds.fix();
  return quickSort(pDb, ixds, ppKrefTbl, static_cast<TKINT64>(uiLower),
                   static_cast<TKINT64>(uiUpper));
}

RCODE F_IndexDb::processDupKeys(IXD *pIxd) {
  if (m_uiKrefCount < 2) {
    return TK_OK;
  }
  RCODE rc;
  if ((rc = krefQuickSort(this, pIxd, m_pKrefTbl, 0, m_uiKrefCount - 1)) != TK_OK) {
    return rc;
  }
  IxdCache ixds(this, pIxd);
  ixds.fix();
  TKUINT uiKept = 0;
  TKUINT uiFirst = 0;
  while (uiFirst < m_uiKrefCount) {
    Kref_Entry *pFirst = m_pKrefTbl[uiFirst];
    TKUINT uiLast = uiFirst;
    while (uiLast + 1 < m_uiKrefCount) {
      Kref_Entry *pNext = m_pKrefTbl[uiLast + 1];
      TKINT iCmp = 1;
      if (pNext->ui16IxNum == pFirst->ui16IxNum &&
          (rc = krefCompare(this, ixds, pFirst, pNext, false, &iCmp)) != TK_OK) {
        return rc;
      }
      if (iCmp) {
        break;
      }
      uiLast++;
    }
    Kref_Entry *pLast = m_pKrefTbl[uiLast];
    if (uiLast == uiFirst) {
      m_pKrefTbl[uiKept++] = pFirst;
    } else if (pFirst->ui64DeleteFlag && pLast->ui64DeleteFlag) {
      m_pKrefTbl[uiKept++] = pFirst;
    } else if (!pFirst->ui64DeleteFlag && !pLast->ui64DeleteFlag) {
      m_pKrefTbl[uiKept++] = pLast;
    } else if (!sameData(pFirst, pLast) || (m_bKrefKeepPairs && pFirst->ui64DeleteFlag)) {
      m_pKrefTbl[uiKept++] = pFirst;
      m_pKrefTbl[uiKept++] = pLast;
    }
    uiFirst = uiLast + 1;
  }
  m_uiKrefCount = uiKept;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Applying
// ---------------------------------------------------------------------------

RCODE F_IndexDb::refUpdate(LFILE *pLFile, IXD *pIxd, Kref_Entry *pKrefEntry, bool bNormalUpdate) {
  F_Btree *pBTree = nullptr;
  RCODE rc;

  if ((rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBTree)) != TK_OK) {
    return rc;
  }
  {
    IXKeyCompare compare(this, pIxd);
    compare.setCompareDocId(true);
    compare.setCompareNodeIds(true);
    if (bNormalUpdate) {
      // The stored keys naming a node of the list were built from its saved
      // value, whichever way this reference goes.
      compare.setOldNodeList(m_pOldNodeList);
    }
    if ((rc = pBTree->btOpen(this, pLFile, (pIxd->ixdFlags & IXD_OPT_ABSPOS) != 0,
                             pIxd->dataIcdCount != 0, &compare)) == TK_OK) {
      if (pKrefEntry->ui64DeleteFlag) {
        rc = pBTree->btRemoveEntry(pKrefEntry->key(), pKrefEntry->ui16KeyLen);
        if (rc == TK_ERR_NOT_FOUND) {
          rc = TK_OK;
        }
      } else {
        const TKUINT uiDataLen = static_cast<TKUINT>(pKrefEntry->ui64DataLen);
        rc = pBTree->btInsertEntry(pKrefEntry->key(), pKrefEntry->ui16KeyLen,
                                   uiDataLen ? pKrefEntry->data() : nullptr, uiDataLen, true, true);
      }
    }
    // Closing gives the comparer back before it goes.
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBTree);
  }
  return rc;
}

RCODE F_IndexDb::keysCommit(bool bCommittingTrans, bool bSortKeys) {
  RCODE rc = TK_OK;

  if (!m_bKrefSetup) {
    return TK_OK;
  }
  if (m_AbortRc != TK_OK) {
    rc = m_AbortRc;
    setMustAbortTrans(rc);
    return rc;
  }
  if (m_uiKrefCount > 1 && bSortKeys) {
    // A collector sorts what it gathers and needs no order here: of keys
    // the order finds equal, which are the same bytes, it needs only one.
    rc = m_pKeyColl && onlyAdds(m_pKrefTbl, m_uiKrefCount)
             ? dropRepeatedAdds(m_pKrefTbl, &m_uiKrefCount)
             : processDupKeys(nullptr);
    if (rc != TK_OK) {
      setMustAbortTrans(rc);
      return rc;
    }
  }
  if (m_uiKrefCount) {
    // The log is the database's: only the write lock's holder may switch
    // it off. A read transaction hands its keys to a collector and writes
    // nothing to log.
    F_Rfl *pRfl = m_pDatabase && m_eTransType == AMBX_UPDATE_TRANS ? m_pDatabase->m_pRfl : nullptr;
    if (pRfl) {
      pRfl->disableLogging();
    }
    TKUINT uiLastIxNum = 0;
    LFILE *pLFile = nullptr;
    IXD *pIxd = nullptr;
    for (TKUINT uiLoop = 0; uiLoop < m_uiKrefCount; uiLoop++) {
      Kref_Entry *pKref = m_pKrefTbl[uiLoop];
      if (pKref->ui16IxNum != uiLastIxNum) {
        if ((rc = m_pDict->getIndex(pKref->ui16IxNum, &pLFile, &pIxd, true)) != TK_OK) {
          break;
        }
        uiLastIxNum = pKref->ui16IxNum;
      }
      rc =
          m_pKeyColl ? m_pKeyColl->addKey(this, pIxd, pKref) : refUpdate(pLFile, pIxd, pKref, true);
      if (rc != TK_OK) {
        break;
      }
    }
    if (pRfl) {
      pRfl->enableLogging();
    }
    if (rc != TK_OK) {
      setMustAbortTrans(rc);
      return rc;
    }
  }
  if (bCommittingTrans) {
    krefCntrlFree();
  } else {
    m_pKrefPool->poolReset(nullptr, false);
    m_uiKrefCount = 0;
    m_uiTotalKrefBytes = 0;
    m_bKrefKeepPairs = false;
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Freeing
// ---------------------------------------------------------------------------

void F_IndexDb::krefCntrlFree() {
  if (m_bKrefSetup) {
    if (m_bReuseKrefPool) {
      m_pKrefPool->poolReset(nullptr, false);
    } else if (m_pKrefPool) {
      m_pKrefPool->poolFree();
      m_pKrefPool->setBlockSize(KREF_OWN_POOL_BLOCK);
    }
    m_pKrefPool = nullptr;
    if (m_pKrefTbl && m_uiKrefTblSize != KREF_TBL_SIZE) {
      f_free(&m_pKrefTbl);
      m_uiKrefTblSize = 0;
    }
    m_uiKrefCount = 0;
    m_uiTotalKrefBytes = 0;
    m_bKrefKeepPairs = false;
    m_bReuseKrefPool = false;
    m_bKrefSetup = false;
  }
  if (m_pOldNodeList) {
    m_pOldNodeList->resetList();
  }
}

void F_IndexDb::releaseKrefMemory() {
  if (m_pKrefTbl) {
    f_free(&m_pKrefTbl);
  }
  m_uiKrefTblSize = 0;
  if (m_pucKrefKeyBuf) {
    f_free(&m_pucKrefKeyBuf);
  }
  if (m_pOldNodeList) {
    reinterpret_cast<F_Object *>(m_pOldNodeList)->Release();
    m_pOldNodeList = nullptr;
  }
  m_krefPool.poolFree();
}
