// The check's sorted sets in B-trees of its scratch database.
#include "ambrox/query/checksets.h"

#include "ambrox/dom/dict.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/query/ixkey.h"

#include <new>

namespace {

// Keeps sorted key and data entries in B-trees of a scratch database, one tree for the set itself
// and one for each index that has been asked for. An operation first gets an open tree, from the
// caller or through getBTree, which finds or creates the index's record and binds its comparer to
// the definition passed in. It then positions the tree or changes it, and the reading calls fetch
// the data through readData. Trees reserved here go back to the pool before the call returns,
// except the one getBTree hands out. Records and comparers live until the set is destroyed.
enum { STEP_FIRST, STEP_LAST, STEP_NEXT, STEP_PREV };

} // namespace

F_BtResultSet::~F_BtResultSet() {
  for (IxRecord *&pHead : m_ppBuckets) {
    while (pHead) {
      IxRecord *pRec = pHead;
      // The head moves on before the record is deleted, since pNext is gone afterwards.
      pHead = pRec->pNext;
      if (pRec->pCompare) {
        pRec->pCompare->Release();
      }
      delete pRec;
    }
  }
}

TKUINT F_BtResultSet::indexTreeNumber(TKUINT uiIndexNum) {
  // The mask works because BUCKETS is a power of two. Index 300 falls into bucket 44 (300 & 255)
  // together with index 44, so the number itself must be compared too.
  for (IxRecord *pRec = m_ppBuckets[uiIndexNum & (BUCKETS - 1)]; pRec; pRec = pRec->pNext) {
    if (pRec->uiIndexNum == uiIndexNum) {
      return pRec->uiLfNum;
    }
  }
  return 0;
}

// Searches the bucket first and builds comparer, tree and record only when nothing is found. The
// record is linked last, so a failed attempt leaves the bucket unchanged.
RCODE F_BtResultSet::getIxRecord(F_IndexDb *pDb, IXD *pIxd, IxRecord **ppRec) {
  IxRecord **ppBucket = &m_ppBuckets[pIxd->indexNum & (BUCKETS - 1)];
  for (IxRecord *pRec = *ppBucket; pRec; pRec = pRec->pNext) {
    if (pRec->uiIndexNum == pIxd->indexNum) {
      // The definition given now: the one of an earlier call may belong to
      // a dictionary version that is gone.
      static_cast<IXKeyCompare *>(pRec->pCompare)->setIxInfo(pDb, pIxd);
      *ppRec = pRec;
      return TK_OK;
    }
  }
  *ppRec = nullptr;

  IXKeyCompare *pCompare = f_new IXKeyCompare(pDb, pIxd);
  if (!pCompare) {
    return TK_ERR_MEM;
  }
  // Both id tails take part in the order. Without them, entries differing only in their ids would
  // compare equal, and addEntry would drop the second as already present.
  pCompare->setCompareDocId(true);
  pCompare->setCompareNodeIds(true);

  IF_RandomGenerator *pRandGen = nullptr;
  RCODE rc = AmbAllocRandomGenerator(&pRandGen);
  if (rc != TK_OK) {
    pCompare->Release();
    return rc;
  }
  pRandGen->setSeed(static_cast<TKUINT32>(pIxd->indexNum));
  LFILE lfile{};
  TKUINT uiLfNum = 0;
  // Only a number already taken leads to another draw; any other failure ends the loop and is
  // returned.
  do {
    uiLfNum = pRandGen->getUINT32(100, 65500);
    rc =
        m_pResultSetDb->m_pDatabase->lFileCreate(m_pResultSetDb, &lfile, nullptr, uiLfNum,
                                                 AMB_LF_INDEX, false, true, pIxd->lfile.uiEncDefId);
  } while (rc == TK_ERR_EXISTS);
  pRandGen->Release();
  if (rc != TK_OK) {
    pCompare->Release();
    return rc;
  }

  IxRecord *pRec = new (std::nothrow) IxRecord;
  if (!pRec) {
    pCompare->Release();
    return TK_ERR_MEM;
  }
  pRec->uiIndexNum = pIxd->indexNum;
  pRec->uiLfNum = uiLfNum;
  pRec->lfInfo = lfile;
  // The record takes over the comparer's reference, which the destructor releases. Until here each
  // failure path has to release it.
  pRec->pCompare = pCompare;
  pRec->pNext = *ppBucket;
  *ppBucket = pRec;
  *ppRec = pRec;
  return TK_OK;
}

RCODE F_BtResultSet::getBTree(F_IndexDb *pDb, IXD *pIxd, F_Btree **ppBTree) {
  *ppBTree = nullptr;
  LFILE *pLFile = &m_LFile;
  IF_ResultSetCompare *pCompare = nullptr;
  RCODE rc;
  if (pIxd) {
    IxRecord *pRec = nullptr;
    if ((rc = getIxRecord(pDb, pIxd, &pRec)) != TK_OK) {
      return rc;
    }
    pLFile = &pRec->lfInfo;
    pCompare = pRec->pCompare;
  } else if (!m_LFile.ui32RootBlkAddr) {
    // m_LFile starts zeroed, so a root address of 0 means that setOwnTree has not supplied a tree.
    return TK_ERR_FAILURE;
  }
  F_Btree *pBTree = nullptr;
  if ((rc = m_pBtPool->btpReserveBtree(&pBTree)) != TK_OK) {
    return rc;
  }
  if ((rc = pBTree->btOpen(m_pResultSetDb, pLFile, false, true, pCompare)) != TK_OK) {
    // The caller sees a null *ppBTree on failure and has nothing to return, so the reservation is
    // given back here.
    m_pBtPool->btpReturnBtree(&pBTree);
    return rc;
  }
  *ppBTree = pBTree;
  return TK_OK;
}

// A given tree is used as it stands and pIxd is not consulted, so the caller must have opened it
// for the same index.
RCODE F_BtResultSet::useTree(F_IndexDb *pDb, IXD *pIxd, F_Btree *pGiven, F_Btree **ppBTree,
                             bool *pbOwn) {
  if (pGiven) {
    *ppBTree = pGiven;
    *pbOwn = false;
    return TK_OK;
  }
  *pbOwn = true;
  return getBTree(pDb, pIxd, ppBTree);
}

void F_BtResultSet::doneTree(F_Btree **ppBTree, bool bOwn) {
  if (bOwn) {
    m_pBtPool->btpReturnBtree(ppBTree);
  }
}

// Expects the tree to stand on the entry whose key and data length are passed in.
RCODE F_BtResultSet::readData(F_Btree *pBTree, const TKBYTE *pucKey, TKUINT uiKeyLen,
                              TKBYTE *pucData, TKUINT uiDataBufSize, TKUINT uiDataLen,
                              TKUINT *puiDataLen) {
  // The length is stored before the buffer is checked, so a caller with 512 bytes for 700 bytes of
  // data gets TK_ERR_BUFFER_OVERFLOW and also learns the 700.
  if (puiDataLen) {
    *puiDataLen = uiDataLen;
  }
  if (!pucData || !uiDataLen) {
    return TK_OK;
  }
  if (uiDataLen > uiDataBufSize) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  TKUINT uiDone = 0;
  // The data may arrive in pieces: if the first call yields 400 of 700 bytes, the next asks for
  // the remaining 300 at offset 400.
  while (uiDone < uiDataLen) {
    TKUINT uiGot = 0;
    RCODE rc = pBTree->btGetEntry(pucKey, uiKeyLen, uiKeyLen, pucData + uiDone, uiDataLen - uiDone,
                                  &uiGot);
    if (rc != TK_OK) {
      // An end before uiDataLen bytes contradicts the length the tree gave for the entry, so it
      // must not reach the caller as an ordinary end of set.
      return rc == TK_ERR_EOF ? TK_ERR_BTREE_ERROR : rc;
    }
    // A successful call without bytes would keep this loop running forever.
    if (!uiGot) {
      return TK_ERR_BTREE_ERROR;
    }
    uiDone += uiGot;
  }
  return TK_OK;
}

// Serves the four public moves. The key and its length are already stored when the data is read,
// so a data overflow still leaves the new key with the caller.
RCODE F_BtResultSet::step(F_IndexDb *pDb, IXD *pIxd, F_Btree *pGiven, int iHow, TKBYTE *pucKey,
                          TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKBYTE *pucData,
                          TKUINT uiDataBufSize, TKUINT *puiDataLen) {
  F_Btree *pBTree = nullptr;
  bool bOwn = false;
  RCODE rc = useTree(pDb, pIxd, pGiven, &pBTree, &bOwn);
  if (rc != TK_OK) {
    return rc;
  }
  TKUINT uiDataLen = 0;
  switch (iHow) {
  case STEP_FIRST:
    rc = pBTree->btFirstEntry(pucKey, uiKeyBufSize, puiKeyLen, &uiDataLen);
    break;
  case STEP_LAST:
    rc = pBTree->btLastEntry(pucKey, uiKeyBufSize, puiKeyLen, &uiDataLen);
    break;
  case STEP_NEXT:
    // A tree of the caller's is positioned; one of our own is placed on the
    // given key first.
    if (bOwn) {
      TKUINT uiKeyLen = *puiKeyLen;
      // pucKey is both the search key and the place for the result. MATCH_EXCL skips the key
      // itself, so the walk continues even if that entry has been deleted meanwhile.
      rc = pBTree->btLocateEntry(pucKey, uiKeyBufSize, &uiKeyLen, MATCH_EXCL, nullptr, &uiDataLen);
      *puiKeyLen = uiKeyLen;
    } else {
      rc = pBTree->btNextEntry(pucKey, uiKeyBufSize, puiKeyLen, &uiDataLen);
    }
    break;
  default:
    if (bOwn) {
      TKUINT uiKeyLen = *puiKeyLen;
      // With keys 10, 20 and 30, a search from 20 lands on 20 and steps back to 10. From a deleted
      // 25 it lands on 30 and steps back to 20, and from 35 it meets the end and steps back to 30.
      rc = pBTree->btLocateEntry(pucKey, uiKeyBufSize, &uiKeyLen, MATCH_INCL, nullptr, &uiDataLen);
      if (rc == TK_OK || rc == TK_ERR_EOF) {
        // On the key itself, the next one or the end marker: one back.
        rc = pBTree->btPrevEntry(pucKey, uiKeyBufSize, &uiKeyLen, &uiDataLen);
      }
      *puiKeyLen = uiKeyLen;
    } else {
      rc = pBTree->btPrevEntry(pucKey, uiKeyBufSize, puiKeyLen, &uiDataLen);
    }
    break;
  }
  if (rc == TK_OK) {
    rc = readData(pBTree, pucKey, *puiKeyLen, pucData, uiDataBufSize, uiDataLen, puiDataLen);
  }
  doneTree(&pBTree, bOwn);
  return rc;
}

RCODE F_BtResultSet::getFirst(F_IndexDb *pDb, IXD *pIxd, F_Btree *pBTree, TKBYTE *pucKey,
                              TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKBYTE *pucData,
                              TKUINT uiDataBufSize, TKUINT *puiDataLen) {
  return step(pDb, pIxd, pBTree, STEP_FIRST, pucKey, uiKeyBufSize, puiKeyLen, pucData,
              uiDataBufSize, puiDataLen);
}

RCODE F_BtResultSet::getLast(F_IndexDb *pDb, IXD *pIxd, F_Btree *pBTree, TKBYTE *pucKey,
                             TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKBYTE *pucData,
                             TKUINT uiDataBufSize, TKUINT *puiDataLen) {
  return step(pDb, pIxd, pBTree, STEP_LAST, pucKey, uiKeyBufSize, puiKeyLen, pucData, uiDataBufSize,
              puiDataLen);
}

RCODE F_BtResultSet::getNext(F_IndexDb *pDb, IXD *pIxd, F_Btree *pBTree, TKBYTE *pucKey,
                             TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKBYTE *pucData,
                             TKUINT uiDataBufSize, TKUINT *puiDataLen) {
  return step(pDb, pIxd, pBTree, STEP_NEXT, pucKey, uiKeyBufSize, puiKeyLen, pucData, uiDataBufSize,
              puiDataLen);
}

RCODE F_BtResultSet::getPrev(F_IndexDb *pDb, IXD *pIxd, F_Btree *pBTree, TKBYTE *pucKey,
                             TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKBYTE *pucData,
                             TKUINT uiDataBufSize, TKUINT *puiDataLen) {
  return step(pDb, pIxd, pBTree, STEP_PREV, pucKey, uiKeyBufSize, puiKeyLen, pucData, uiDataBufSize,
              puiDataLen);
}

RCODE F_BtResultSet::getCurrent(F_IndexDb *pDb, IXD *pIxd, TKBYTE *pucKey, TKUINT uiKeyLen,
                                TKBYTE *pucData, TKUINT uiDataBufSize, TKUINT *puiDataLen) {
  // The match is exact, so the found length tells the caller nothing new and is dropped.
  TKUINT uiFoundLen = uiKeyLen;
  return findEntry(pDb, pIxd, pucKey, uiKeyLen, &uiFoundLen, pucData, uiDataBufSize, puiDataLen);
}

RCODE F_BtResultSet::findEntry(F_IndexDb *pDb, IXD *pIxd, TKBYTE *pucKey, TKUINT uiKeyLen,
                               TKUINT *puiKeyLen, TKBYTE *pucData, TKUINT uiDataBufSize,
                               TKUINT *puiDataLen) {
  F_Btree *pBTree = nullptr;
  RCODE rc = getBTree(pDb, pIxd, &pBTree);
  if (rc != TK_OK) {
    return rc;
  }
  TKUINT uiLen = uiKeyLen;
  TKUINT uiDataLen = 0;
  rc = pBTree->btLocateEntry(pucKey, uiKeyLen, &uiLen, MATCH_EXACT, nullptr, &uiDataLen);
  if (rc == TK_OK) {
    if (puiKeyLen) {
      *puiKeyLen = uiLen;
    }
    rc = readData(pBTree, pucKey, uiLen, pucData, uiDataBufSize, uiDataLen, puiDataLen);
  }
  m_pBtPool->btpReturnBtree(&pBTree);
  return rc;
}

RCODE F_BtResultSet::addEntry(F_IndexDb *pDb, IXD *pIxd, TKBYTE *pucKey, TKUINT uiKeyLen,
                              TKBYTE *pucData, TKUINT uiDataLen) {
  F_Btree *pBTree = nullptr;
  RCODE rc = getBTree(pDb, pIxd, &pBTree);
  if (rc != TK_OK) {
    return rc;
  }
  rc = pBTree->btInsertEntry(pucKey, uiKeyLen, pucData, uiDataLen, true, true);
  // The first data wins: adding a key with data A and then with data B leaves A. Use modifyEntry
  // to change it.
  if (rc == TK_ERR_NOT_UNIQUE) {
    rc = TK_OK;
  }
  m_pBtPool->btpReturnBtree(&pBTree);
  return rc;
}

RCODE F_BtResultSet::modifyEntry(F_IndexDb *pDb, IXD *pIxd, TKBYTE *pucKey, TKUINT uiKeyLen,
                                 TKBYTE *pucData, TKUINT uiDataLen) {
  F_Btree *pBTree = nullptr;
  RCODE rc = getBTree(pDb, pIxd, &pBTree);
  if (rc != TK_OK) {
    return rc;
  }
  // Unlike addEntry, this passes each failure on, including the one for an absent key.
  rc = pBTree->btReplaceEntry(pucKey, uiKeyLen, pucData, uiDataLen, true, true);
  m_pBtPool->btpReturnBtree(&pBTree);
  return rc;
}

RCODE F_BtResultSet::deleteEntry(F_IndexDb *pDb, IXD *pIxd, TKBYTE *pucKey, TKUINT uiKeyLen) {
  F_Btree *pBTree = nullptr;
  RCODE rc = getBTree(pDb, pIxd, &pBTree);
  if (rc != TK_OK) {
    return rc;
  }
  rc = pBTree->btRemoveEntry(pucKey, uiKeyLen);
  m_pBtPool->btpReturnBtree(&pBTree);
  return rc;
}
