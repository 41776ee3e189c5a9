// The result-set store: a B-tree with counts in a temporary database.
#include "ambrox/query/queryrset.h"

#include "ambrox/dom/dict.h"
#include "ambrox/query/datavector.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/storagesystem.h"

#include <cstdio>
#include <cstring>

namespace {

// What step() is asked to do. It turns RS_NEXT and RS_PREV into RS_FIRST and RS_LAST when no entry
// is current.
enum { RS_FIRST, RS_LAST, RS_NEXT, RS_PREV, RS_CURRENT };

// Means that no entry is current. getCurrPos() hands this value out and F_Query compares it with a
// constant of its own, so the two must stay equal.
constexpr TKUINT kNoPos = ~static_cast<TKUINT>(0);
// Names tried before the last failure is returned.
constexpr TKUINT kMaxNameTries = 64;

// Key retrieval's flags as positioning by key reads them.
constexpr TKUINT kFlagFirst = 0x100;
constexpr TKUINT kFlagLast = 0x200;
constexpr TKUINT kFlagExact = 0x40;
constexpr TKUINT kFlagExcl = 0x20;
constexpr TKUINT kFlagKeyExact = 0x80;
constexpr TKUINT kFlagMatchIds = 0x400;
constexpr TKUINT kFlagMatchDocId = 0x800;
constexpr TKUINT kSearchKeyFlag = 0x1000;

// Holds the store's mutex for a scope.
class StoreLock {
public:
  explicit StoreLock(F_MUTEX hMutex) : m_hMutex(hMutex) { f_mutexLock(m_hMutex); }
  ~StoreLock() { f_mutexUnlock(m_hMutex); }
  // A copy would unlock the same mutex a second time when it went out of scope.
  StoreLock(const StoreLock &) = delete;
  StoreLock &operator=(const StoreLock &) = delete;

private:
  F_MUTEX m_hMutex;
};

} // namespace

// Only sets the members up; the store is unusable until initResultSet() has succeeded.
F_QueryResultSet::F_QueryResultSet()
    : m_pDb(nullptr), m_pBTree(nullptr), m_lfile(), m_pCompareDb(nullptr), m_pCompareIxd(nullptr),
      m_uiCurrPos(kNoPos), m_uiCount(0), m_bPositioned(false), m_bSorted(false),
      m_hMutex(F_MUTEX_NULL) {
  m_szFileName[0] = '\0';
  // With ids taking part in the comparison, entries whose components are equal still differ by
  // document and node.
  m_compare.setCompareDocId(true);
  m_compare.setCompareNodeIds(true);
}

// Copes with a store whose initialisation stopped half way, as each resource is tested first. The
// order matters: the tree works through m_pDb and compares through m_compare, so it is closed
// before either goes, and the database is released before its file is removed.
F_QueryResultSet::~F_QueryResultSet() {
  if (m_pBTree) {
    m_pBTree->btClose();
    m_pBTree->Release();
    m_pBTree = nullptr;
  }
  if (m_pDb) {
    if (m_pDb->getTransType() != AMBX_NO_TRANS) {
      (void)m_pDb->transAbort();
    }
    m_pDb->Release();
    m_pDb = nullptr;
  }
  // A name is left here only when createDb() succeeded, so a database belonging to someone else is
  // not removed.
  if (m_szFileName[0] && gv_pAmbxDbSystem) {
    (void)gv_pAmbxDbSystem->dbRemove(m_szFileName, nullptr, nullptr, true);
  }
  if (m_hMutex != F_MUTEX_NULL) {
    f_mutexDestroy(&m_hMutex);
  }
  m_compare.setSearchKey(nullptr);
  m_compare.setOldNodeList(nullptr);
}

// Creates the temporary database under a hexadecimal name, counting down by 10 while the name is
// taken. Starting at 0x1000 it tries 1000.db, ff6.db, fec.db and so on. The number is unsigned, so
// going below zero wraps: after 4 comes fffffffa.db.
RCODE F_QueryResultSet::createDb(const char *pszDir, TKUINT32 ui32FirstNum) {
  TKUINT32 ui32Num = ui32FirstNum;
  RCODE rc = TK_OK;
  for (TKUINT uiTry = 0; uiTry < kMaxNameTries; uiTry++, ui32Num -= 10) {
    char szName[16];
    snprintf(szName, sizeof(szName), "%x.db", static_cast<unsigned>(ui32Num));
    if (pszDir && pszDir[0]) {
      f_strcpy(m_szFileName, pszDir);
      if ((rc = gv_AmbxSysData.pFileSystem->pathAppend(m_szFileName, szName)) != TK_OK) {
        // The destructor removes whatever this names, so a path that was only partly put together
        // must not stay.
        m_szFileName[0] = '\0';
        return rc;
      }
    } else {
      f_strcpy(m_szFileName, szName);
    }
    IF_Db *pDb = nullptr;
    rc = gv_pAmbxDbSystem->dbCreate(m_szFileName, nullptr, nullptr, nullptr, nullptr, nullptr, true,
                                    &pDb);
    if (rc == TK_OK) {
      m_pDb = static_cast<F_IndexDb *>(pDb);
      return TK_OK;
    }
    // Only a name that is in use or not accessible is worth another try; other errors would be no
    // different under the next name.
    if (rc != DB_ERR_FILE_EXISTS && rc != TK_ERR_ACCESS_DENIED) {
      break;
    }
  }
  // Nothing of ours is at the last name tried.
  m_szFileName[0] = '\0';
  return rc;
}

// Creates the mutex, the database, the index file and the tree, each needing the one before. A
// failure leaves what exists in the members for the destructor to clean up.
RCODE F_QueryResultSet::initResultSet(bool bSorted, bool bEncrypt, const char *pszDir,
                                      TKUINT32 ui32FirstNum) {
  RCODE rc;
  if ((rc = f_mutexCreate(&m_hMutex)) != TK_OK) {
    return rc;
  }
  // A caller who asked for an encrypted store never gets a plain one, and
  // this build has no cipher.
  if (bEncrypt) {
    return DB_ERR_ENCRYPTION_UNAVAILABLE;
  }
  m_bSorted = bSorted;
  if ((rc = createDb(pszDir, ui32FirstNum)) != TK_OK) {
    return rc;
  }
  if ((rc = m_pDb->m_pDatabase->lFileCreate(m_pDb, &m_lfile, nullptr, 1, AMB_LF_INDEX, true, false,
                                            0)) != TK_OK) {
    return rc;
  }
  if ((m_pBTree = f_new F_Btree) == nullptr) {
    return TK_ERR_MEM;
  }
  // The tree gets the address of m_compare, so later changes to the comparer apply to the open
  // tree. An unsorted store is opened without a comparer.
  return m_pBTree->btOpen(m_pDb, &m_lfile, true, false, bSorted ? &m_compare : nullptr);
}

void F_QueryResultSet::setIxInfo(F_IndexDb *pDb, IXD *pIxd) {
  m_pCompareDb = pDb;
  m_pCompareIxd = pIxd;
  m_compare.setIxInfo(pDb, pIxd);
}

// Closing drops the tree's position but not its entries, since the same file is opened again. The
// caller holds the mutex.
RCODE F_QueryResultSet::reopenTree() {
  m_pBTree->btClose();
  return m_pBTree->btOpen(m_pDb, &m_lfile, true, false, m_bSorted ? &m_compare : nullptr);
}

// Inserts one entry and counts it only on success. m_uiCurrPos is left alone: with ordinal 2
// current, an insert at the front makes ordinal 2 name the entry that was at 1. That is why
// F_Query::getCurrentFromResultSet() refuses while entries still arrive out of order.
RCODE F_QueryResultSet::addEntry(F_IndexDb *pDb, const TKBYTE *pucKey, TKUINT uiKeyLen) {
  StoreLock lock(m_hMutex);
  if (m_bSorted && pDb) {
    // Comparisons run on the handle of the thread that is adding; the index definition stays the
    // one set last.
    m_compare.setIxInfo(pDb, m_pCompareIxd);
  }
  // The tree may sit on a read position: it must let go of it (and of its
  // blocks) before it can insert.
  RCODE rc = reopenTree();
  if (rc == TK_OK) {
    rc = m_pBTree->btInsertEntry(pucKey, uiKeyLen, nullptr, 0, true, true);
  }
  if (rc == TK_OK) {
    m_uiCount++;
  }
  // Cleared even when the insert failed, because reopening has already lost the tree's place.
  m_bPositioned = false;
  return rc;
}

// Common path of the five reading calls: moves the tree, asks it for the ordinal reached and makes
// that entry current. m_iEdge is 1 after running off the end, -1 after running off the start and 0
// otherwise.
RCODE F_QueryResultSet::step(int iHow, TKBYTE *pucKey, TKUINT *puiKeyLen) {
  StoreLock lock(m_hMutex);
  RCODE rc;
  // Past an end a walk stays there; turning round starts at that end.
  if (iHow == RS_NEXT && m_iEdge > 0) {
    return TK_ERR_EOF;
  }
  if (iHow == RS_PREV && m_iEdge < 0) {
    return TK_ERR_BOF;
  }
  // After the end was passed, RS_PREV delivers the last entry; in a store not yet read, RS_NEXT
  // delivers the first.
  if ((iHow == RS_NEXT || iHow == RS_PREV) && m_uiCurrPos == kNoPos) {
    iHow = iHow == RS_NEXT ? RS_FIRST : RS_LAST;
  }
  TKUINT uiKeyLen = 0;
  switch (iHow) {
  case RS_FIRST:
    rc = m_pBTree->btFirstEntry(pucKey, RS_KEY_BUF_SIZE, &uiKeyLen);
    break;
  case RS_LAST:
    rc = m_pBTree->btLastEntry(pucKey, RS_KEY_BUF_SIZE, &uiKeyLen);
    // An empty store has nothing before its end, so reading backwards reports the beginning
    // instead.
    if (rc == TK_ERR_EOF) {
      rc = TK_ERR_BOF;
    }
    break;
  case RS_CURRENT:
    if (m_uiCurrPos == kNoPos) {
      return TK_ERR_BOF;
    }
    rc = m_pBTree->btPositionTo(m_uiCurrPos, pucKey, RS_KEY_BUF_SIZE, &uiKeyLen);
    break;
  default:
    if (m_bPositioned) {
      // The tree steps from the current key (it finds its place again when
      // the tree changed).
      memcpy(pucKey, m_ucCurrKey, m_uiCurrKeyLen);
      uiKeyLen = m_uiCurrKeyLen;
      rc = TK_OK;
    } else {
      // Inserts moved the tree away: back to the current ordinal once.
      rc = m_pBTree->btPositionTo(m_uiCurrPos, pucKey, RS_KEY_BUF_SIZE, &uiKeyLen);
    }
    if (rc == TK_OK) {
      rc = iHow == RS_NEXT ? m_pBTree->btNextEntry(pucKey, RS_KEY_BUF_SIZE, &uiKeyLen)
                           : m_pBTree->btPrevEntry(pucKey, RS_KEY_BUF_SIZE, &uiKeyLen);
    }
    break;
  }
  TKUINT uiPos = 0;
  if (rc == TK_OK) {
    rc = m_pBTree->btGetPosition(pucKey, uiKeyLen, &uiPos);
  }
  if (rc != TK_OK) {
    // The tree may have left the current entry: find it again by ordinal.
    m_bPositioned = false;
    // Running off an end gives up the current entry and remembers the side. Other errors, and a
    // failed RS_CURRENT, keep the ordinal so that a later call can go on from it.
    if (iHow != RS_CURRENT && (rc == TK_ERR_EOF || rc == TK_ERR_BOF)) {
      m_uiCurrPos = kNoPos;
      m_iEdge = rc == TK_ERR_EOF ? 1 : -1;
    }
    return rc;
  }
  setCurrent(uiPos, pucKey, uiKeyLen);
  *puiKeyLen = uiKeyLen;
  return TK_OK;
}

// Records ordinal and key together so that they describe the same entry, and clears the edge.
// Called with the mutex held.
void F_QueryResultSet::setCurrent(TKUINT uiPos, const TKBYTE *pucKey, TKUINT uiKeyLen) {
  m_uiCurrPos = uiPos;
  m_iEdge = 0;
  memcpy(m_ucCurrKey, pucKey, uiKeyLen);
  m_uiCurrKeyLen = uiKeyLen;
  m_bPositioned = true;
}

RCODE F_QueryResultSet::getFirst(TKBYTE *pucKey, TKUINT *puiKeyLen) {
  return step(RS_FIRST, pucKey, puiKeyLen);
}
RCODE F_QueryResultSet::getLast(TKBYTE *pucKey, TKUINT *puiKeyLen) {
  return step(RS_LAST, pucKey, puiKeyLen);
}
RCODE F_QueryResultSet::getNext(TKBYTE *pucKey, TKUINT *puiKeyLen) {
  return step(RS_NEXT, pucKey, puiKeyLen);
}
RCODE F_QueryResultSet::getPrev(TKBYTE *pucKey, TKUINT *puiKeyLen) {
  return step(RS_PREV, pucKey, puiKeyLen);
}
RCODE F_QueryResultSet::getCurrent(TKBYTE *pucKey, TKUINT *puiKeyLen) {
  return step(RS_CURRENT, pucKey, puiKeyLen);
}

// Ordinals start at 0: with 5 entries 0 to 4 are valid, and an empty store refuses every position.
// A refused position leaves the current entry as it was.
RCODE F_QueryResultSet::positionToEntry(TKUINT uiPosition, TKBYTE *pucKey, TKUINT *puiKeyLen) {
  StoreLock lock(m_hMutex);
  if (uiPosition >= m_uiCount) {
    return DB_ERR_Q_POSITION_BEYOND_END;
  }
  TKUINT uiKeyLen = 0;
  RCODE rc = m_pBTree->btPositionTo(uiPosition, pucKey, RS_KEY_BUF_SIZE, &uiKeyLen);
  if (rc != TK_OK) {
    m_bPositioned = false;
    return rc;
  }
  setCurrent(uiPosition, pucKey, uiKeyLen);
  *puiKeyLen = uiKeyLen;
  return TK_OK;
}

// Turns the flags into a kind of match and a choice of compared ids, lets the tree locate the
// entry, then checks its components where equality was asked for. kFlagFirst wins over kFlagLast,
// and kFlagExact over kFlagExcl; with none of these the match is inclusive.
RCODE F_QueryResultSet::positionToEntry(F_IndexDb *pDb, IXD *pIxd, F_DataVector *pSearchKey,
                                        TKUINT uiFlags, TKBYTE *pucKey, TKUINT *puiKeyLen) {
  StoreLock lock(m_hMutex);
  RCODE rc;
  TKUINT uiMatch;
  bool bExact = false;
  bool bCompareComponents = false;
  TKUINT uiKeyLen = 0;
  TKBYTE ucSearchKey[RS_KEY_BUF_SIZE];
  TKUINT uiSearchLen = 0;
  m_compare.setIxInfo(pDb, pIxd);
  m_pCompareDb = pDb;
  m_pCompareIxd = pIxd;

  // No search key and no kFlagLast also means the first entry. In this branch and the next
  // uiSearchLen stays 0, so no key bytes are copied below.
  if ((uiFlags & kFlagFirst) || (!pSearchKey && !(uiFlags & kFlagLast))) {
    uiMatch = MATCH_FIRST;
  } else if (uiFlags & kFlagLast) {
    uiMatch = MATCH_LAST;
  } else {
    const TKUINT uiIdFlags = uiFlags & (kFlagMatchIds | kFlagMatchDocId);
    if ((rc = pSearchKey->outputKey(pIxd, uiIdFlags, ucSearchKey, sizeof(ucSearchKey), &uiSearchLen,
                                    kSearchKeyFlag)) != TK_OK) {
      return rc;
    }
    bool bCompareDocIds = false;
    bool bCompareNodeIds = false;
    if (uiFlags & kFlagExact) {
      uiMatch = MATCH_EXACT;
      bExact = true;
    } else if (uiFlags & kFlagExcl) {
      uiMatch = MATCH_EXCL;
    } else {
      uiMatch = MATCH_INCL;
    }
    if (!uiIdFlags && uiMatch == MATCH_EXCL) {
      // Past every entry whose components equal the search key's.
      if (uiSearchLen >= sizeof(ucSearchKey)) {
        return TK_ERR_BUFFER_OVERFLOW;
      }
      ucSearchKey[uiSearchLen++] = 0xFF;
      bCompareDocIds = bCompareNodeIds = true;
    } else if (uiIdFlags & kFlagMatchIds) {
      bCompareDocIds = bCompareNodeIds = true;
    } else if (uiIdFlags == kFlagMatchDocId) {
      bCompareDocIds = true;
    }
    if (bExact && !uiIdFlags) {
      // No ids to find an entry by: the first entry not below the key,
      // whose components must then equal the key's.
      uiMatch = MATCH_INCL;
      bCompareComponents = true;
    }
    // The match may stay inclusive or exclusive, but an entry with other components then counts as
    // the end.
    if (uiFlags & kFlagKeyExact) {
      bCompareComponents = true;
    }
    m_compare.setCompareDocId(bCompareDocIds);
    m_compare.setCompareNodeIds(bCompareNodeIds);
    m_compare.setSearchKey(pSearchKey);
  }

  // pucKey carries the search key in and the located entry out, so ucSearchKey keeps the original
  // for the comparison further down.
  memcpy(pucKey, ucSearchKey, uiSearchLen);
  uiKeyLen = uiSearchLen;
  TKUINT uiPos = 0;
  rc = m_pBTree->btLocateEntry(pucKey, RS_KEY_BUF_SIZE, &uiKeyLen, uiMatch, &uiPos);
  // Callers see one code for a miss: not found for an exact search, even one turned into an
  // inclusive match above, and end of file for the rest.
  if (rc == TK_ERR_EOF || rc == TK_ERR_BOF || (rc == TK_ERR_NOT_FOUND && !bExact)) {
    rc = bExact ? TK_ERR_NOT_FOUND : TK_ERR_EOF;
  }
  if (rc == TK_OK && bCompareComponents) {
    TKINT iCmp = 0;
    const bool bDocIds = (uiFlags & (kFlagMatchIds | kFlagMatchDocId)) == kFlagMatchDocId;
    rc = ixKeyCompare(pDb, pIxd, pSearchKey, nullptr, nullptr, bDocIds, false, pucKey, uiKeyLen,
                      ucSearchKey, uiSearchLen, &iCmp);
    if (rc == TK_OK && iCmp) {
      rc = (uiFlags & kFlagExact) ? TK_ERR_NOT_FOUND : TK_ERR_EOF;
    }
  }
  if (rc == TK_OK && uiMatch == MATCH_EXACT) {
    // The exact search leaves the key as it was given; the stored entry
    // is re-read by its position so that stepping starts from it.
    rc = m_pBTree->btPositionTo(uiPos, pucKey, RS_KEY_BUF_SIZE, &uiKeyLen);
  }
  if (rc == TK_OK) {
    setCurrent(uiPos, pucKey, uiKeyLen);
    *puiKeyLen = uiKeyLen;
  } else {
    // The old ordinal remains, so the next step goes back to it through the tree.
    m_bPositioned = false;
  }
  // The vector is the caller's, and the comparer must not refer to it after the return.
  m_compare.setSearchKey(nullptr);
  m_compare.setCompareDocId(false);
  m_compare.setCompareNodeIds(false);
  return rc;
}

// Takes the mutex itself; code between lock() and unlock() uses countLocked().
TKUINT F_QueryResultSet::getCount() {
  StoreLock lock(m_hMutex);
  return m_uiCount;
}

TKUINT F_QueryResultSet::getCurrPos() {
  StoreLock lock(m_hMutex);
  return m_uiCurrPos;
}

// Skips what stands before the document id in an entry's key and decodes the id. With an index
// definition that is one length-prefixed component for each key field, without one it is 4 bytes.
// A key that ends too early gives DB_ERR_BAD_COLLATED_KEY.
RCODE fqGetDocId(IXD *pSortIxd, const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT64 *pui64DocId) {
  const TKBYTE *puc = pucKey;
  const TKBYTE *pucEnd = pucKey + uiKeyLen;
  if (pSortIxd) {
    for (TKUINT ui = 0; ui < pSortIxd->keyIcdCount; ui++) {
      if (pucEnd - puc < 2) {
        return DB_ERR_BAD_COLLATED_KEY;
      }
      // The length is stored low byte first and only its low 12 bits count: bytes 05 10 give
      // 0x1005, masked to 5, so 7 bytes are passed in all.
      const TKUINT uiLen =
          (static_cast<TKUINT>(puc[0]) | (static_cast<TKUINT>(puc[1]) << 8)) & 0xFFF;
      puc += 2;
      if (static_cast<TKUINT>(pucEnd - puc) < uiLen) {
        return DB_ERR_BAD_COLLATED_KEY;
      }
      puc += uiLen;
    }
  } else {
    if (pucEnd - puc < 4) {
      return DB_ERR_BAD_COLLATED_KEY;
    }
    puc += 4;
  }
  // At least one byte must be left, because the first byte of the id tells its length.
  if (puc >= pucEnd) {
    return DB_ERR_BAD_COLLATED_KEY;
  }
  const TKBYTE *pucSen = puc;
  if (f_getSENLength(*pucSen) > static_cast<TKUINT>(pucEnd - pucSen)) {
    return DB_ERR_BAD_COLLATED_KEY;
  }
  return f_decodeSEN64(&pucSen, pucEnd, pui64DocId) == TK_OK ? TK_OK : DB_ERR_BAD_COLLATED_KEY;
}
