// Key retrieval: positions an index B-tree by a search vector and flags and
// reads the key found (with its data components) into a vector.
#include "ambrox/query/keyretrieve.h"
#include "ambrox/query/indexdb.h"

#include "ambrox/dom/dict.h"
#include "ambrox/query/datavector.h"
#include "ambrox/query/ixkey.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/storagesystem.h"

#include <cstring>

namespace {

// What every exit gives back: the pool's mark, the B-tree, the transaction
// begun by the call.
class RetrieveState {
public:
  explicit RetrieveState(F_IndexDb *pDb) : m_pDb(pDb) {}
  ~RetrieveState() {
    if (m_bMarked) {
      m_pDb->m_tempPool.poolReset(m_pvMark, false);
    }
    if (m_pBtree) {
      gv_AmbxSysData.pBtPool->btpReturnBtree(&m_pBtree);
    }
    if (m_bStartedTrans) {
      (void)m_pDb->transAbort();
    }
  }
  RetrieveState(const RetrieveState &) = delete;
  RetrieveState &operator=(const RetrieveState &) = delete;

  void mark() {
    m_pvMark = m_pDb->m_tempPool.poolMark();
    m_bMarked = true;
  }

  F_IndexDb *m_pDb;
  void *m_pvMark = nullptr;
  bool m_bMarked = false;
  bool m_bStartedTrans = false;
  F_Btree *m_pBtree = nullptr;
};

} // namespace

RCODE ambKeyRetrieve(F_IndexDb *pDb, TKUINT uiIndexNum, IF_DataVector *ifpSearchKey, TKUINT uiFlags,
                     IF_DataVector *ifpFoundKey) {
  F_DataVector *pSearchKey = static_cast<F_DataVector *>(ifpSearchKey);
  F_DataVector *pFoundKey = static_cast<F_DataVector *>(ifpFoundKey);
  // Declared before the state so that it outlives the B-tree that holds it.
  IXKeyCompare compare;
  RetrieveState state(pDb);
  RCODE rc;

  if ((rc = pDb->checkState(__FILE__, __LINE__)) != TK_OK) {
    return rc;
  }
  if (pDb->getTransType() == AMBX_NO_TRANS) {
    if ((rc = pDb->transBegin(AMBX_READ_TRANS, 255, 0)) != TK_OK) {
      return rc;
    }
    state.m_bStartedTrans = true;
  } else if (pDb->getAbortRC() != TK_OK) {
    return DB_ERR_ABORT_TRANS;
  }

  state.mark();
  TKBYTE *pucSearchKey = nullptr;
  TKBYTE *pucFoundKey = nullptr;
  if ((pSearchKey && (rc = pDb->m_tempPool.poolAlloc(MAX_KEY_BUF_SIZE, &pucSearchKey)) != TK_OK) ||
      (rc = pDb->m_tempPool.poolAlloc(MAX_KEY_BUF_SIZE, &pucFoundKey)) != TK_OK) {
    return rc;
  }

  F_Dict *pDict = nullptr;
  LFILE *pLFile = nullptr;
  IXD *pIxd = nullptr;
  if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getIndex(uiIndexNum, &pLFile, &pIxd)) != TK_OK) {
    return rc;
  }

  // The search must see the transaction's own index changes. Only an
  // update transaction holds key references; with none pending the call
  // changes nothing.
  if (pDb->getTransType() == AMBX_UPDATE_TRANS && (rc = pDb->keysCommit(false, true)) != TK_OK) {
    return rc;
  }

  // The locate mode, the search key, the flags the result is checked
  // against, and how far the comparer looks.
  const TKUINT uiIdFlags = uiFlags & (SEARCH_MATCH_IDS | SEARCH_MATCH_DOC_ID);
  TKUINT uiCheckFlags = uiFlags;
  TKUINT uiMode;
  TKUINT uiSearchKeyLen = 0;
  bool bHaveSearchKey = false;
  if ((uiFlags & SEARCH_FIRST) || (!pSearchKey && !(uiFlags & SEARCH_LAST))) {
    uiMode = MATCH_FIRST;
  } else if (uiFlags & SEARCH_LAST) {
    uiMode = MATCH_LAST;
  } else {
    if (uiFlags & SEARCH_MATCH_IDS) {
      uiMode = (uiFlags & SEARCH_EXACT)       ? MATCH_EXACT
               : (uiFlags & SEARCH_EXCLUSIVE) ? MATCH_EXCL
                                              : MATCH_INCL;
    } else if (uiFlags & SEARCH_EXCLUSIVE) {
      uiMode = MATCH_EXCL;
    } else {
      uiMode = MATCH_INCL;
      // An exact search without node ids: the first key not below the
      // search key, whose components must then equal it.
      if (uiFlags & SEARCH_EXACT) {
        uiCheckFlags = SEARCH_EXACT | SEARCH_KEY_EXACT;
      }
    }
    if ((rc = pSearchKey->outputKey(pIxd, uiIdFlags, pucSearchKey, MAX_KEY_BUF_SIZE,
                                    &uiSearchKeyLen, SEARCH_KEY_FLAG)) != TK_OK) {
      return rc;
    }
    bHaveSearchKey = true;
    if (!uiIdFlags && uiMode == MATCH_EXCL) {
      // A tail that sorts after every real one: the search key then lies
      // after every key with the same components.
      if (uiSearchKeyLen >= MAX_KEY_BUF_SIZE) {
        return TK_ERR_BUFFER_OVERFLOW;
      }
      pucSearchKey[uiSearchKeyLen++] = 0xFF;
      compare.setCompareDocId(true);
      compare.setCompareNodeIds(true);
    } else {
      compare.setCompareDocId(uiIdFlags != 0);
      compare.setCompareNodeIds((uiIdFlags & SEARCH_MATCH_IDS) != 0);
    }
  }
  compare.setIxInfo(pDb, pIxd);
  compare.setSearchKey(pSearchKey);

  if ((rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&state.m_pBtree)) != TK_OK ||
      (rc = state.m_pBtree->btOpen(pDb, pLFile, (pIxd->ixdFlags & IXD_OPT_ABSPOS) != 0,
                                   pIxd->dataIcdCount != 0, &compare)) != TK_OK) {
    return rc;
  }

  TKUINT uiFoundKeyLen = uiSearchKeyLen;
  if (uiSearchKeyLen) {
    memcpy(pucFoundKey, pucSearchKey, uiSearchKeyLen);
  }
  TKUINT uiDataLen = 0;
  if ((rc = state.m_pBtree->btLocateEntry(pucFoundKey, MAX_KEY_BUF_SIZE, &uiFoundKeyLen, uiMode,
                                          nullptr, &uiDataLen)) != TK_OK) {
    if (rc == TK_ERR_EOF && (uiCheckFlags & SEARCH_EXACT)) {
      rc = TK_ERR_NOT_FOUND;
    }
    return rc;
  }

  // Without a search key there is nothing to hold the found key against.
  if ((uiCheckFlags & SEARCH_KEY_EXACT) && bHaveSearchKey) {
    TKINT iCmp = 0;
    if ((rc = ixKeyCompare(pDb, pIxd, pSearchKey, nullptr, nullptr,
                           uiIdFlags == SEARCH_MATCH_DOC_ID, false, pucFoundKey, uiFoundKeyLen,
                           pucSearchKey, uiSearchKeyLen, &iCmp)) != TK_OK) {
      return rc;
    }
    if (iCmp) {
      return (uiCheckFlags & (SEARCH_INCLUSIVE | SEARCH_EXCLUSIVE)) ? TK_ERR_EOF : TK_ERR_NOT_FOUND;
    }
  }

  if (pFoundKey) {
    pFoundKey->reset();
    if ((rc = pFoundKey->inputKey(pIxd, pucFoundKey, uiFoundKeyLen)) != TK_OK) {
      return rc;
    }
    if (pIxd->dataIcdCount) {
      TKBYTE *pucData = nullptr;
      TKUINT uiGot = 0;
      if (uiDataLen) {
        if (pucSearchKey && uiDataLen <= MAX_KEY_BUF_SIZE) {
          pucData = pucSearchKey;
        } else if ((rc = pDb->m_tempPool.poolAlloc(uiDataLen, &pucData)) != TK_OK) {
          return rc;
        }
        // A long value may come in more than one piece.
        while (uiGot < uiDataLen) {
          TKUINT uiPiece = 0;
          rc = state.m_pBtree->btGetEntry(pucFoundKey, MAX_KEY_BUF_SIZE, uiFoundKeyLen,
                                          pucData + uiGot, uiDataLen - uiGot, &uiPiece);
          uiGot += uiPiece;
          if (rc == TK_ERR_EOF && uiPiece) {
            rc = TK_OK;
          }
          if (rc != TK_OK) {
            return rc;
          }
          if (!uiPiece) {
            break;
          }
        }
      }
      if ((rc = pFoundKey->inputData(pIxd, pucData, uiGot)) != TK_OK) {
        return rc;
      }
    }
  }
  return TK_OK;
}

RCODE F_IndexDb::retrieveKey(TKUINT uiIndexNum, IF_DataVector *pSearchKey, TKUINT uiFlags,
                             IF_DataVector *pFoundKey) {
  return ambKeyRetrieve(this, uiIndexNum, pSearchKey, uiFlags, pFoundKey);
}
