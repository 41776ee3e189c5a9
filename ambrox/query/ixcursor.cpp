// The index cursor: a key range of one index walked over its B-tree.
#include "ambrox/query/cursors.h"
#include "ambrox/query/indexdb.h"

#include "ambrox/dom/dict.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/storagesystem.h"

#include <cstring>

namespace {

// First size of the buffer that holds a key's data.
constexpr TKUINT MIN_KEY_DATA_BUF = 256;

// Gives a borrowed B-tree back to the pool on every exit.
class PooledTree {
public:
  // The pointer is null when reserving the tree failed, and then there is nothing to return.
  ~PooledTree() {
    if (m_pBTree) {
      gv_AmbxSysData.pBtPool->btpReturnBtree(&m_pBTree);
    }
  }
  F_Btree *m_pBTree = nullptr;
};

} // namespace

// The ids are copied out because the pointers may not be aligned for 64 bits. They are compared
// rather than subtracted, as a 64-bit difference would not fit the int result.
int nodeIdCompFn(const void *pvData1, const void *pvData2, void * /*pvUserValue*/) {
  TKUINT64 ui64Id1;
  TKUINT64 ui64Id2;
  memcpy(&ui64Id1, pvData1, sizeof(ui64Id1));
  memcpy(&ui64Id2, pvData2, sizeof(ui64Id2));
  return ui64Id1 < ui64Id2 ? -1 : ui64Id1 > ui64Id2 ? 1 : 0;
}

// Uses the engine's temporary directory. With no engine object, no such directory or an empty
// name, it falls back to the directory of the database's control file. Any other error is
// returned. pszDir must have room for a full path; the callers here pass 256 bytes.
RCODE ambDupSetDirectory(F_IndexDb *pDb, char *pszDir) {
  pszDir[0] = '\0';
  RCODE rc = gv_pAmbxDbSystem ? gv_pAmbxDbSystem->getTempDir(pszDir) : TK_ERR_PATH_NOT_FOUND;
  if (rc == TK_ERR_PATH_NOT_FOUND || (rc == TK_OK && !pszDir[0])) {
    // Beside the database's control file.
    char szPath[256];
    char szName[256];
    if ((rc = pDb->getDbControlFileName(szPath, sizeof(szPath))) != TK_OK) {
      return rc;
    }
    return f_pathReduce(szPath, pszDir, szName);
  }
  return rc;
}

FSIndexCursor::FSIndexCursor()
    : m_ui64CurrTransId(0), m_uiBlkChangeCnt(0), m_uiIndexNum(0), m_pLFile(nullptr),
      m_pIxd(nullptr), m_pDb(nullptr), m_eTransType(AMBX_NO_TRANS), m_bSetup(false), m_bAtBOF(true),
      m_bAtEOF(false), m_pucCurKeyDataBuf(nullptr), m_uiDataBufSize(0), m_uiCurKeyDataLen(0),
      m_pBTree(nullptr), m_bTreeOpen(false), m_pNodeIdSet(nullptr), m_bElimDups(false),
      m_bForward(true) {
  // A length of 0 marks a key as absent, so the key bytes need no initial value.
  m_fromKey.uiKeyLen = 0;
  m_untilKey.uiKeyLen = 0;
  m_curKey.uiKeyLen = 0;
  m_ixCompare.setCompareDocId(true);
  m_ixCompare.setCompareNodeIds(true);
  resetCursor();
}

// The tree is closed before it goes back to the pool because it was opened with a pointer to
// m_ixCompare, which is destroyed with the cursor.
FSIndexCursor::~FSIndexCursor() {
  closeBTree();
  if (m_pucCurKeyDataBuf) {
    f_free(&m_pucCurKeyDataBuf);
  }
  if (m_pBTree) {
    gv_AmbxSysData.pBtPool->btpReturnBtree(&m_pBTree);
  }
  if (m_pNodeIdSet) {
    m_pNodeIdSet->Release();
  }
}

// Forgets the range and the position but keeps the reserved tree and the data buffer for the next
// use. With the index number at 0, setupKeys sees a different index and fetches its definition
// afresh.
void FSIndexCursor::resetCursor() {
  closeBTree();
  m_uiIndexNum = 0;
  m_ui64CurrTransId = 0;
  m_uiBlkChangeCnt = 0;
  m_curKey.uiKeyLen = 0;
  m_uiCurKeyDataLen = 0;
  m_bAtBOF = true;
  m_bAtEOF = false;
  m_bSetup = false;
  if (m_pNodeIdSet) {
    m_pNodeIdSet->Release();
    m_pNodeIdSet = nullptr;
  }
  m_bElimDups = false;
  m_bForward = true;
}

void FSIndexCursor::closeBTree() {
  if (m_bTreeOpen) {
    m_pBTree->btClose();
    m_bTreeOpen = false;
  }
}

// Fetches the index by m_uiIndexNum, which must be set first. A changed handle, LFILE or
// definition replaces all of them and closes the tree; a new transaction only closes it. If just
// the count of changed blocks moved, the tree stays open.
RCODE FSIndexCursor::resetTransaction(F_IndexDb *pDb) {
  F_Dict *pDict = nullptr;
  LFILE *pLFile = nullptr;
  IXD *pIxd = nullptr;
  RCODE rc;
  if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getIndex(m_uiIndexNum, &pLFile, &pIxd)) != TK_OK) {
    return rc;
  }
  if (pDb != m_pDb || pLFile != m_pLFile || pIxd != m_pIxd) {
    m_pLFile = pLFile;
    m_pIxd = pIxd;
    closeBTree();
    m_pDb = pDb;
    m_eTransType = pDb->getTransType();
  } else if (pDb->m_ui64CurrTransID != m_ui64CurrTransId) {
    // A tree opened in an earlier transaction holds that transaction's view.
    closeBTree();
  }
  m_ixCompare.setIxInfo(pDb, pIxd);
  // These two stamps are what synchronise compares, so the next call does nothing until the
  // transaction or the count of dirty blocks changes.
  m_ui64CurrTransId = pDb->m_ui64CurrTransID;
  m_uiBlkChangeCnt = pDb->m_uiDirtyBlkCount;
  return TK_OK;
}

RCODE FSIndexCursor::synchronise(F_IndexDb *pDb) {
  RCODE rc;
  // The index must hold the transaction's own key changes. Applying them
  // empties the table and its pool, so the next thinning starts after them.
  if (pDb->m_bKrefSetup && pDb->m_uiKrefCount && (rc = pDb->keysCommit(false, true)) != TK_OK) {
    // If the keys cannot be applied, the position is given up, and the next step starts from an
    // end of the range.
    m_curKey.uiKeyLen = 0;
    return rc;
  }
  if (!m_pIxd || pDb != m_pDb || pDb->m_ui64CurrTransID != m_ui64CurrTransId ||
      pDb->m_uiDirtyBlkCount != m_uiBlkChangeCnt) {
    return resetTransaction(pDb);
  }
  return TK_OK;
}

// Reuses the open tree while the handle and transaction type are the same. The tree is reserved
// from the pool once and then kept until the destructor; m_bTreeOpen is set only after a
// successful open.
RCODE FSIndexCursor::openBTree(F_IndexDb *pDb) {
  if (m_bTreeOpen) {
    if (m_pDb == pDb && m_eTransType == pDb->getTransType()) {
      return TK_OK;
    }
    closeBTree();
  }
  RCODE rc;
  if (!m_pBTree && (rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&m_pBTree)) != TK_OK) {
    return rc;
  }
  if ((rc = m_pBTree->btOpen(pDb, m_pLFile, (m_pIxd->ixdFlags & IXD_OPT_ABSPOS) != 0,
                             m_pIxd->dataIcdCount != 0, &m_ixCompare)) != TK_OK) {
    return rc;
  }
  m_bTreeOpen = true;
  m_pDb = pDb;
  m_eTransType = pDb->getTransType();
  return TK_OK;
}

// Leaves both id tails out, so a key counts as equal to a range bound, or to another key, when the
// values agree, whichever document they come from.
RCODE FSIndexCursor::compareNoIds(F_DataVector *pVector, const TKBYTE *pucKey1, TKUINT uiKeyLen1,
                                  const TKBYTE *pucKey2, TKUINT uiKeyLen2, TKINT *piCmp) {
  return ixKeyCompare(m_pDb, m_pIxd, pVector, nullptr, nullptr, false, false, pucKey1, uiKeyLen1,
                      pucKey2, uiKeyLen2, piCmp);
}

// Forward it finds the first key at or above the search key, backward the last one at or below it;
// bExclusive rules out equality. On failure the result's length is 0. With bGetKeyData the result
// must be m_curKey, because getKeyData reads the entry through that key. A tree passed in must
// already be open and is not closed here.
RCODE FSIndexCursor::setKeyPosition(F_IndexDb *pDb, bool bForward, bool bExclusive,
                                    F_DataVector *pSearchKey, const TKBYTE *pucSearchKey,
                                    TKUINT uiSearchKeyLen, KeyPosition *pResult, bool bGetKeyData,
                                    TKUINT *puiDataLen, F_Btree *pBTree, TKUINT32 *pui32BlkAddr) {
  RCODE rc;
  const bool bOwn = !pBTree;
  TKUINT uiDataLen = 0;
  if (bOwn) {
    if ((rc = openBTree(pDb)) != TK_OK) {
      pResult->uiKeyLen = 0;
      return rc;
    }
    pBTree = m_pBTree;
  }
  // The search key may already be in the result buffer, and memcpy must not be given overlapping
  // areas.
  if (pResult->ucKey != pucSearchKey) {
    memcpy(pResult->ucKey, pucSearchKey, uiSearchKeyLen);
  }
  pResult->uiKeyLen = uiSearchKeyLen;
  // A search vector describes values, so ids are compared only when there is none and the search
  // key is a complete stored key.
  m_ixCompare.setSearchKey(pSearchKey);
  m_ixCompare.setCompareDocId(!pSearchKey);
  m_ixCompare.setCompareNodeIds(!pSearchKey);

  // Backward, the last key not above the search key is the one before the
  // first key above it: locating the first key not below it would stop at
  // the first of several keys that compare equal without their ids.
  const TKUINT uiMode = bForward == bExclusive ? MATCH_EXCL : MATCH_INCL;
  // With keys 10, 20, 20, 30, an inclusive backward search for 20 locates 30 and steps back to the
  // second 20. An exclusive one locates the first 20 and steps back to 10.
  rc = pBTree->btLocateEntry(pResult->ucKey, MAX_KEY_BUF_SIZE, &pResult->uiKeyLen, uiMode, nullptr,
                             &uiDataLen, pui32BlkAddr);
  if (!bForward) {
    // Going backward, TK_ERR_EOF means that no key lies above the search key, so the last key of
    // the tree is the answer. If there is no last key either, the tree is empty and the result is
    // TK_ERR_BOF.
    if (rc == TK_ERR_EOF) {
      pResult->uiKeyLen = 0;
      rc = pBTree->btLastEntry(pResult->ucKey, MAX_KEY_BUF_SIZE, &pResult->uiKeyLen, &uiDataLen,
                               pui32BlkAddr);
      if (rc == TK_ERR_EOF) {
        rc = TK_ERR_BOF;
      }
    } else if (rc == TK_OK) {
      rc = pBTree->btPrevEntry(pResult->ucKey, MAX_KEY_BUF_SIZE, &pResult->uiKeyLen, &uiDataLen,
                               pui32BlkAddr);
    }
  }
  if (rc == TK_OK && bGetKeyData) {
    rc = getKeyData(pBTree, uiDataLen);
  }
  if (puiDataLen) {
    *puiDataLen = rc == TK_OK ? uiDataLen : 0;
  }
  if (rc != TK_OK) {
    pResult->uiKeyLen = 0;
    if (bOwn) {
      closeBTree();
    }
  }
  return rc;
}

// Tests only the bound the walk is heading for, as it started at the other one. In a range of 10
// to 20, a forward step to 20 is inside, and one to 25 sets m_bAtEOF and ends the walk.
RCODE FSIndexCursor::checkIfKeyInRange(bool bForward) {
  TKINT iCmp = 0;
  RCODE rc;
  if (bForward) {
    if ((rc = compareNoIds(&m_untilExtKey, m_curKey.ucKey, m_curKey.uiKeyLen, m_untilKey.ucKey,
                           m_untilKey.uiKeyLen, &iCmp)) != TK_OK) {
      return rc;
    }
    if (iCmp > 0) {
      m_bAtEOF = true;
      return TK_ERR_EOF;
    }
    return TK_OK;
  }
  if ((rc = compareNoIds(&m_fromExtKey, m_curKey.ucKey, m_curKey.uiKeyLen, m_fromKey.ucKey,
                         m_fromKey.uiKeyLen, &iCmp)) != TK_OK) {
    return rc;
  }
  if (iCmp < 0) {
    m_bAtBOF = true;
    return TK_ERR_BOF;
  }
  return TK_OK;
}

RCODE FSIndexCursor::getKeyData(F_Btree *pBTree, TKUINT uiDataLen) {
  // Cleared first, so that a key without data, or a failed read, does not leave the previous key's
  // data to be used by populateKey.
  m_uiCurKeyDataLen = 0;
  if (!m_pIxd->dataIcdCount || !uiDataLen) {
    return TK_OK;
  }
  RCODE rc;
  // The buffer only grows: 40 bytes of data get 256, and 300 get 300. The old one is freed after
  // the new one is there, so a failed allocation leaves the cursor with a valid buffer.
  if (m_uiDataBufSize < uiDataLen) {
    const TKUINT uiNewSize = uiDataLen < MIN_KEY_DATA_BUF ? MIN_KEY_DATA_BUF : uiDataLen;
    TKBYTE *pucNew = nullptr;
    if ((rc = f_alloc(uiNewSize, &pucNew)) != TK_OK) {
      return rc;
    }
    if (m_pucCurKeyDataBuf) {
      f_free(&m_pucCurKeyDataBuf);
    }
    m_pucCurKeyDataBuf = pucNew;
    m_uiDataBufSize = uiNewSize;
  }
  // A long value may come in more than one piece.
  TKUINT uiGot = 0;
  while (uiGot < uiDataLen) {
    TKUINT uiPiece = 0;
    rc = pBTree->btGetEntry(m_curKey.ucKey, MAX_KEY_BUF_SIZE, m_curKey.uiKeyLen,
                            m_pucCurKeyDataBuf + uiGot, uiDataLen - uiGot, &uiPiece);
    uiGot += uiPiece;
    // The end reported together with bytes is still a good piece; treating it as an error would
    // lose it. Data of 600 bytes may arrive as 400 and then 200 with TK_ERR_EOF.
    if (rc == TK_ERR_EOF && uiPiece) {
      rc = TK_OK;
    }
    if (rc != TK_OK) {
      return rc;
    }
    // A successful read of nothing would repeat for ever, so the loop ends with what has arrived,
    // and that is the length recorded.
    if (!uiPiece) {
      break;
    }
  }
  m_uiCurKeyDataLen = uiGot;
  return TK_OK;
}

// Builds the vector from m_curKey and the data buffer without reading the tree, so getKeyData must
// have run for the same key.
RCODE FSIndexCursor::populateKey(F_DataVector *pKey) {
  pKey->reset();
  RCODE rc = pKey->inputKey(m_pIxd, m_curKey.ucKey, m_curKey.uiKeyLen);
  if (rc == TK_OK && m_pIxd->dataIcdCount && m_uiCurKeyDataLen) {
    rc = pKey->inputData(m_pIxd, m_pucCurKeyDataBuf, m_uiCurKeyDataLen);
  }
  return rc;
}

// Throws away any earlier set and starts an empty one. The member is assigned only after setup has
// succeeded, so it is either null or ready for use.
RCODE FSIndexCursor::allocDupCheckSet() {
  if (m_pNodeIdSet) {
    m_pNodeIdSet->Release();
    m_pNodeIdSet = nullptr;
  }
  char szDir[256];
  RCODE rc = ambDupSetDirectory(m_pDb, szDir);
  if (rc != TK_OK) {
    return rc;
  }
  F_DynSearchSet *pSet = f_new F_DynSearchSet;
  if (!pSet) {
    return TK_ERR_MEM;
  }
  pSet->setCompareFunc(nodeIdCompFn, nullptr);
  if ((rc = pSet->setup(szDir, sizeof(TKUINT64))) != TK_OK) {
    pSet->Release();
    return rc;
  }
  m_pNodeIdSet = pSet;
  return TK_OK;
}

// Asking also records: the id is added, and TK_ERR_EXISTS from the set means that it was seen
// before. A second call with the same id therefore answers true.
RCODE FSIndexCursor::checkIfDup(TKUINT64 ui64NodeId, bool *pbDup) {
  RCODE rc;
  *pbDup = false;
  if (!m_pNodeIdSet && (rc = allocDupCheckSet()) != TK_OK) {
    return rc;
  }
  rc = m_pNodeIdSet->addEntry(&ui64NodeId);
  if (rc == TK_ERR_EXISTS) {
    *pbDup = true;
    rc = TK_OK;
  }
  return rc;
}

RCODE FSIndexCursor::setupKeys(F_IndexDb *pDb, IXD *pIxd, PathPred *pPred, bool *pbDoNodeMatch,
                               bool *pbCanCompareOnKey, TKUINT *puiKeyCount, TKUINT *puiSecondCount,
                               bool *pbTotalEstimated) {
  RCODE rc;
  // A null definition forces synchronise into resetTransaction, which fetches the new index.
  if (pIxd->indexNum != m_uiIndexNum) {
    m_pIxd = nullptr;
  }
  m_uiIndexNum = pIxd->indexNum;
  // With several key components or with data, one node of the first component can appear in more
  // than one key. The walk then returns it once, judged by the id of component 0.
  m_bElimDups = pIxd->keyIcdCount > 1 || pIxd->dataIcdCount > 0;
  if ((rc = synchronise(pDb)) != TK_OK) {
    return rc;
  }
  m_fromExtKey.reset();
  m_untilExtKey.reset();
  if ((rc = ambBuildFromAndUntilKeys(
           m_pIxd, pPred, &m_fromExtKey, m_fromKey.ucKey, &m_fromKey.uiKeyLen, &m_untilExtKey,
           m_untilKey.ucKey, &m_untilKey.uiKeyLen, pbDoNodeMatch, pbCanCompareOnKey)) != TK_OK) {
    return rc;
  }
  m_curKey.uiKeyLen = 0;
  m_bSetup = true;
  m_bAtEOF = false;
  // When no counts are wanted, no tree is touched: the cursor stands before the range with no
  // current key, and firstKey does the search.
  if (!puiKeyCount && !puiSecondCount) {
    m_bAtBOF = true;
    return TK_OK;
  }

  PooledTree untilTree;
  // Counting needs both ends of the range at once, so the far end is held in a second tree while
  // m_pBTree stays on the first key.
  if ((rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&untilTree.m_pBTree)) != TK_OK) {
    return rc;
  }
  rc = setKeyPosition(pDb, true, false, &m_fromExtKey, m_fromKey.ucKey, m_fromKey.uiKeyLen,
                      &m_curKey, true, nullptr);
  if (rc == TK_OK) {
    TKINT iCmp = 0;
    // The first key at or above the lower bound may lie beyond the upper one. The range is then
    // empty, which TK_ERR_BOF stands for from here on.
    if ((rc = compareNoIds(&m_untilExtKey, m_curKey.ucKey, m_curKey.uiKeyLen, m_untilKey.ucKey,
                           m_untilKey.uiKeyLen, &iCmp)) == TK_OK &&
        iCmp > 0) {
      rc = TK_ERR_BOF;
    }
  }
  TKUINT uiKeys = 0;
  TKUINT uiBlocks = 0;
  bool bEstimated = false;
  if (rc == TK_OK) {
    KeyPosition *pScratch = nullptr;
    if ((rc = f_alloc(sizeof(KeyPosition), &pScratch)) != TK_OK) {
      return rc;
    }
    if ((rc = untilTree.m_pBTree->btOpen(pDb, m_pLFile, (m_pIxd->ixdFlags & IXD_OPT_ABSPOS) != 0,
                                         m_pIxd->dataIcdCount != 0, &m_ixCompare)) == TK_OK &&
        (rc = setKeyPosition(pDb, false, false, &m_untilExtKey, m_untilKey.ucKey,
                             m_untilKey.uiKeyLen, pScratch, false, nullptr, untilTree.m_pBTree)) ==
            TK_OK) {
      // A tree that finds its place again compares whole keys, ids included:
      // without them it would stop at the first of several equal keys.
      m_ixCompare.setSearchKey(nullptr);
      // Both trees share this one comparer, and the search just made left it without ids.
      m_ixCompare.setCompareDocId(true);
      m_ixCompare.setCompareNodeIds(true);
      // The last argument is three quarters of the block size: 4096 gives 3072.
      rc = m_pBTree->btComputeCounts(untilTree.m_pBTree, &uiBlocks, &uiKeys, &bEstimated,
                                     (pDb->getBlockSize() * 3) >> 2);
    }
    f_free(&pScratch);
  }
  if (rc == TK_ERR_EOF || rc == TK_ERR_BOF) {
    // An empty range.
    m_bAtEOF = rc == TK_ERR_EOF;
    m_bAtBOF = rc == TK_ERR_BOF;
    // Without a current key, firstKey searches again instead of taking over a key from outside the
    // range.
    m_curKey.uiKeyLen = 0;
    uiKeys = 0;
    uiBlocks = 0;
    bEstimated = false;
    rc = TK_OK;
  } else if (rc != TK_OK) {
    m_curKey.uiKeyLen = 0;
    return rc;
  } else {
    // m_curKey still holds the first key here. Together with m_bAtBOF that tells firstKey to use
    // it without another search.
    m_bAtBOF = true;
  }
  if (puiKeyCount) {
    *puiKeyCount = uiKeys;
  }
  if (puiSecondCount) {
    *puiSecondCount = uiBlocks;
  }
  if (pbTotalEstimated) {
    *pbTotalEstimated = bEstimated;
  }
  return TK_OK;
}

// Dropping the current key makes the next stepKey start again from an end of the range, unless
// m_bAtEOF or m_bAtBOF says that the walk has finished in that direction.
RCODE FSIndexCursor::walkFailed(RCODE rc) {
  m_curKey.uiKeyLen = 0;
  return rc;
}

// The end of firstKey and lastKey: range check, a new duplicate set, the
// key handed out and its node noted.
RCODE FSIndexCursor::finishFirstOrLast(F_DataVector *pKey, bool bForward) {
  RCODE rc;
  // The fresh set forgets the nodes returned by an earlier walk; otherwise a second firstKey would
  // be followed by steps that skip all of them.
  if ((rc = checkIfKeyInRange(bForward)) != TK_OK ||
      (m_bElimDups && (rc = allocDupCheckSet()) != TK_OK) || (rc = populateKey(pKey)) != TK_OK) {
    return walkFailed(rc);
  }
  if (m_bElimDups) {
    bool bDup = false;
    // The set is new, so the answer is not needed; the call records this node so that stepKey
    // skips its later keys.
    if ((rc = checkIfDup(pKey->getID(0), &bDup)) != TK_OK) {
      return walkFailed(rc);
    }
  }
  m_bForward = bForward;
  return TK_OK;
}

RCODE FSIndexCursor::firstKey(F_IndexDb *pDb, F_DataVector *pKey) {
  RCODE rc;
  if ((rc = synchronise(pDb)) != TK_OK) {
    return walkFailed(rc);
  }
  // Both conditions hold together after setupKeys has counted a range with keys in it. The flag is
  // cleared, so the shortcut is taken once.
  if (m_bAtBOF && m_curKey.uiKeyLen) {
    // setupKeys found the first key already.
    m_bAtBOF = false;
  } else {
    m_bAtBOF = false;
    m_bAtEOF = false;
    if ((rc = setKeyPosition(pDb, true, false, &m_fromExtKey, m_fromKey.ucKey, m_fromKey.uiKeyLen,
                             &m_curKey, true, nullptr)) != TK_OK) {
      if (rc == TK_ERR_EOF) {
        m_bAtEOF = true;
      }
      return walkFailed(rc);
    }
  }
  return finishFirstOrLast(pKey, true);
}

// Always searches, since setupKeys prepares only the first key. TK_ERR_BOF means that no key lies
// at or below the upper bound.
RCODE FSIndexCursor::lastKey(F_IndexDb *pDb, F_DataVector *pKey) {
  RCODE rc;
  if ((rc = synchronise(pDb)) != TK_OK) {
    return walkFailed(rc);
  }
  m_bAtBOF = false;
  m_bAtEOF = false;
  if ((rc = setKeyPosition(pDb, false, false, &m_untilExtKey, m_untilKey.ucKey, m_untilKey.uiKeyLen,
                           &m_curKey, true, nullptr)) != TK_OK) {
    if (rc == TK_ERR_BOF) {
      m_bAtBOF = true;
    }
    return walkFailed(rc);
  }
  return finishFirstOrLast(pKey, false);
}

// A step that searches the tree again from the current key. Keys of a
// damaged tree that are out of order could bring the walk back to a key it
// has passed, one call at a time (the B-tree's own guard watches a run of
// steps only while the handle's blocks stay the same): the key found must
// lie beyond the one it was searched from.
RCODE FSIndexCursor::researchStep(F_IndexDb *pDb, bool bForward, TKUINT *puiDataLen) {
  KeyPosition *pFrom = nullptr;
  RCODE rc;
  if ((rc = f_alloc(sizeof(KeyPosition), &pFrom)) != TK_OK) {
    return rc;
  }
  // The copy is needed because setKeyPosition writes its result over m_curKey, and the old key is
  // compared with it afterwards.
  memcpy(pFrom->ucKey, m_curKey.ucKey, m_curKey.uiKeyLen);
  pFrom->uiKeyLen = m_curKey.uiKeyLen;
  TKUINT32 ui32BlkAddr = 0;
  TKINT iCmp = 0;
  // The null vector makes this search, and the comparison after it, use whole keys with their ids.
  // Going forward from 20, a result of 20 or 15 gives iCmp <= 0 and stops the walk; a key with
  // equal values but higher ids passes.
  if ((rc = setKeyPosition(pDb, bForward, true, nullptr, pFrom->ucKey, pFrom->uiKeyLen, &m_curKey,
                           false, puiDataLen, nullptr, &ui32BlkAddr)) == TK_OK &&
      (rc = m_ixCompare.compare(m_curKey.ucKey, m_curKey.uiKeyLen, pFrom->ucKey, pFrom->uiKeyLen,
                                &iCmp)) == TK_OK &&
      (bForward ? iCmp <= 0 : iCmp >= 0)) {
    rc = pDb->getDatabase()->logWalkStopped(TK_ERR_DATA_ERROR, "an index cursor", m_pLFile->uiLfNum,
                                            ui32BlkAddr, false);
  }
  f_free(&pFrom);
  return rc;
}

RCODE FSIndexCursor::stepKey(F_IndexDb *pDb, F_DataVector *pKey, bool bDistinct, bool bForward) {
  RCODE rc;
  if ((rc = synchronise(pDb)) != TK_OK) {
    return walkFailed(rc);
  }
  if (bForward ? m_bAtEOF : m_bAtBOF) {
    return walkFailed(bForward ? TK_ERR_EOF : TK_ERR_BOF);
  }
  // A cursor that has not started, has lost its key or stands past the opposite end begins afresh:
  // a backward step after the end of the range gives the last key.
  if ((bForward ? m_bAtBOF : m_bAtEOF) || !m_curKey.uiKeyLen) {
    return bForward ? firstKey(pDb, pKey) : lastKey(pDb, pKey);
  }
  // After a turn, the nodes met in the other direction would all count as duplicates and be
  // skipped, so the set starts empty again.
  if (m_bElimDups && m_bForward != bForward && (rc = allocDupCheckSet()) != TK_OK) {
    return walkFailed(rc);
  }
  KeyPosition *pSaved = nullptr;
  if (bDistinct) {
    if ((rc = f_alloc(sizeof(KeyPosition), &pSaved)) != TK_OK) {
      return walkFailed(rc);
    }
    memcpy(pSaved->ucKey, m_curKey.ucKey, m_curKey.uiKeyLen);
    pSaved->uiKeyLen = m_curKey.uiKeyLen;
  }
  if (m_bTreeOpen && (m_pDb != pDb || m_eTransType != pDb->getTransType())) {
    closeBTree();
  }
  for (;;) {
    TKUINT uiDataLen = 0;
    if (m_bTreeOpen) {
      // Set before each step because an earlier search by value leaves the comparer with a search
      // vector and ids off, and the tree may have to find its place again by the whole key.
      m_ixCompare.setSearchKey(nullptr);
      m_ixCompare.setCompareDocId(true);
      m_ixCompare.setCompareNodeIds(true);
      rc = bForward ? m_pBTree->btNextEntry(m_curKey.ucKey, MAX_KEY_BUF_SIZE, &m_curKey.uiKeyLen,
                                            &uiDataLen)
                    : m_pBTree->btPrevEntry(m_curKey.ucKey, MAX_KEY_BUF_SIZE, &m_curKey.uiKeyLen,
                                            &uiDataLen);
    } else {
      rc = researchStep(pDb, bForward, &uiDataLen);
    }
    if (rc != TK_OK) {
      if (rc == (bForward ? TK_ERR_EOF : TK_ERR_BOF)) {
        if (bForward) {
          m_bAtEOF = true;
        } else {
          m_bAtBOF = true;
        }
      }
      break;
    }
    if (bDistinct) {
      TKINT iCmp = 0;
      if ((rc = compareNoIds(nullptr, m_curKey.ucKey, m_curKey.uiKeyLen, pSaved->ucKey,
                             pSaved->uiKeyLen, &iCmp)) != TK_OK) {
        break;
      }
      // Compared with the key the step started from: from "A", the keys A, A, B lead to B. The
      // test comes before getKeyData, so skipped keys cost no data read.
      if (!iCmp) {
        continue;
      }
    }
    if ((rc = getKeyData(m_pBTree, uiDataLen)) != TK_OK ||
        (rc = checkIfKeyInRange(bForward)) != TK_OK || (rc = populateKey(pKey)) != TK_OK) {
      break;
    }
    if (m_bElimDups) {
      bool bDup = false;
      if ((rc = checkIfDup(pKey->getID(0), &bDup)) != TK_OK) {
        break;
      }
      // Another key of a node already returned; the loop goes on until a new node, the end of the
      // range or an error.
      if (bDup) {
        continue;
      }
    }
    m_bForward = bForward;
    break;
  }
  if (pSaved) {
    f_free(&pSaved);
  }
  return rc == TK_OK ? TK_OK : walkFailed(rc);
}

RCODE FSIndexCursor::nextKey(F_IndexDb *pDb, F_DataVector *pKey, bool bDistinct) {
  return stepKey(pDb, pKey, bDistinct, true);
}

RCODE FSIndexCursor::prevKey(F_IndexDb *pDb, F_DataVector *pKey, bool bDistinct) {
  return stepKey(pDb, pKey, bDistinct, false);
}

// Builds the current key again without moving. Before the first step it answers TK_ERR_BOF, even
// if setupKeys has already found the first key.
RCODE FSIndexCursor::currentKey(F_IndexDb *pDb, F_DataVector *pKey) {
  RCODE rc;
  if ((rc = synchronise(pDb)) != TK_OK) {
    return rc;
  }
  if (m_bAtBOF) {
    return TK_ERR_BOF;
  }
  if (m_bAtEOF) {
    return TK_ERR_EOF;
  }
  return populateKey(pKey);
}
