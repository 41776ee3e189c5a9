// B-tree object, search and key stepping.
#include "ambrox/storage/btree.h"

namespace {

// A temporary database needs no transaction, so it passes here whatever its state.
bool noTrans(F_StorageDb *pDb, bool bTempDb) {
  return !bTempDb && pDb->getTransType() == AMBX_NO_TRANS;
}

} // namespace

F_Btree::F_Btree()
    : m_bCounts(false), m_bData(true), m_bSetupForRead(false), m_bSetupForWrite(false),
      m_bSetupForReplace(false), m_bOpened(false), m_bDataOnlyBlock(false),
      m_bOrigInDOBlocks(false), m_bFirstRead(false), m_bStackSetup(false), m_bPathAtPosition(false),
      m_pLFile(nullptr), m_pDb(nullptr), m_bTempDb(false), m_pStack(nullptr), m_pucTempBlk(nullptr),
      m_pucTempDefragBlk(nullptr), m_pReplaceInfo(nullptr), m_pReplaceStruct(nullptr),
      m_uiReplaceLevels(0), m_pucDataPtr(nullptr), m_pSCache(nullptr), m_pucBuffer(nullptr),
      m_uiBufferSize(0), m_uiBlockSize(0), m_uiDefragThreshold(0), m_uiOverflowThreshold(0),
      m_uiStackLevels(0), m_uiRootLevel(0), m_uiDataLength(0), m_uiPrimaryDataLen(0),
      m_uiOADataLength(0), m_uiDataRemaining(0), m_uiOADataRemaining(0), m_uiOffsetAtStart(0),
      m_ui32PrimaryBlkAddr(0), m_uiPrimaryOffset(0), m_ui32CurBlkAddr(0), m_uiCurOffset(0),
      m_ui32DOBlkAddr(0), m_ui64CurrTransID(0), m_uiBlkChangeCnt(0), m_ui64PrimaryBlkTransId(0),
      m_ui64LastBlkTransId(0), m_uiSearchLevel(BT_MAX_LEVELS), m_ui32AppendLeaf(0),
      m_ui64AppendTrans(0), m_pNext(nullptr), m_pCompare(nullptr), m_ui64HighBlkTransId(0),
      m_bBlocksCurrent(false) {
  // releaseBlocks tests the block pointer of each level and btOpen does not clear the levels, so
  // they have to start out null.
  memset(m_Stack, 0, sizeof(m_Stack));
}

// btClose does nothing on a closed tree, so one that went back to the pool is not released twice.
F_Btree::~F_Btree() {
  btClose();
}

// Six blocks and the replace records. btOpen hands out the area from the third block on: one block
// for m_pucTempBlk, one for m_pucTempDefragBlk, two for m_pucBuffer, then the records. With
// 4096-byte blocks the records start at byte 24576. A change here must be matched there.
TKUINT F_Btree::workAreaSize(TKUINT uiBlockSize) {
  return 2 * uiBlockSize + uiBlockSize + uiBlockSize + 2 * uiBlockSize +
         BT_MAX_REPLACE_RECORDS * static_cast<TKUINT>(sizeof(BTREE_REPLACE_STRUCT));
}

TKUINT F_Btree::blkChangeCount() {
  return m_pDb->m_uiLogPhysBlkCount;
}

// Binds the object to a tree that already has a root block. The checks and the one allocation come
// before the first member is set, so a refused call leaves the object closed. The tree is open but
// not positioned afterwards: a locate call has to come before reading or stepping.
RCODE F_Btree::btOpen(F_StorageDb *pDb, LFILE *pLFile, bool bCounts, bool bData,
                      IF_ResultSetCompare *pCompare) {
  if (m_bOpened) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  F_Database *pDatabase = pDb->getDatabase();
  bool bTempDb = pDatabase->isTemporary();
  if (noTrans(pDb, bTempDb)) {
    return DB_ERR_NO_TRANS_ACTIVE;
  }
  if (!pLFile->ui32RootBlkAddr) {
    return TK_ERR_FAILURE;
  }
  TKUINT uiBlockSize = pDatabase->getBlockSize();
  if (bTempDb || pDb->getTransType() == AMBX_UPDATE_TRANS) {
    // The work area belongs to the database and is made on first need. Trees opened on it share
    // it, and btClose only drops the pointers. A tree in a read transaction gets none.
    if (!pDatabase->m_pucBtWorkArea) {
      RCODE rc = f_alloc(workAreaSize(uiBlockSize), &pDatabase->m_pucBtWorkArea);
      if (rc != TK_OK) {
        return rc;
      }
    }
    TKBYTE *puc = pDatabase->m_pucBtWorkArea + 2 * uiBlockSize;
    m_pucTempBlk = puc;
    m_pucTempDefragBlk = puc + uiBlockSize;
    m_pucBuffer = puc + 2 * uiBlockSize;
    m_uiBufferSize = 2 * uiBlockSize;
    m_pReplaceStruct = reinterpret_cast<BTREE_REPLACE_STRUCT *>(puc + 4 * uiBlockSize);
  } else {
    m_pucTempBlk = nullptr;
    m_pucTempDefragBlk = nullptr;
    m_pucBuffer = nullptr;
    m_uiBufferSize = 0;
    m_pReplaceStruct = nullptr;
  }
  m_pLFile = pLFile;
  m_pDb = pDb;
  m_bCounts = bCounts;
  m_bData = bData;
  m_uiBlockSize = uiBlockSize;
  // For 4096-byte blocks the two thresholds are 204 and 6553 bytes.
  m_uiDefragThreshold = uiBlockSize / 20;
  m_uiOverflowThreshold = uiBlockSize * 8 / 5;
  m_bTempDb = bTempDb;
  // The pool hands out used objects, so lengths, positions and flags of the last use have to be
  // reset here.
  m_uiDataLength = m_uiPrimaryDataLen = m_uiOADataLength = 0;
  m_uiDataRemaining = m_uiOADataRemaining = m_uiOffsetAtStart = 0;
  m_ui32PrimaryBlkAddr = m_ui32CurBlkAddr = m_ui32DOBlkAddr = 0;
  m_uiPrimaryOffset = m_uiCurOffset = 0;
  m_bDataOnlyBlock = m_bOrigInDOBlocks = false;
  m_bSetupForWrite = m_bSetupForReplace = m_bSetupForRead = m_bFirstRead = false;
  m_bStackSetup = m_bPathAtPosition = false;
  m_pReplaceInfo = nullptr;
  m_uiReplaceLevels = 0;
  m_uiSearchLevel = BT_MAX_LEVELS;
  m_ui32AppendLeaf = 0;
  m_ui64AppendTrans = 0;
  m_bKeepAppendLeaf = false;
  m_ui64HighBlkTransId = 0;
  m_bBlocksCurrent = false;
  m_iStepDir = 0;
  m_pCompare = pCompare;
  // This reference is given back by btClose.
  if (m_pCompare) {
    m_pCompare->AddRef();
  }
  m_bOpened = true;
  return TK_OK;
}

// Gives up the blocks and the comparator and returns the object to a state btOpen accepts. The
// m_bOpened test makes a second call harmless.
void F_Btree::btClose() {
  if (!m_bOpened) {
    return;
  }
  // releaseBlocks leaves pucKeyBuf alone, so the key pointers are dropped here.
  for (TKUINT uiLoop = 0; uiLoop < BT_MAX_LEVELS; uiLoop++) {
    m_Stack[uiLoop].pucKeyBuf = nullptr;
  }
  releaseBlocks(true);
  m_bKeepAppendLeaf = false;
  releaseCurrBlock();
  if (m_pDOSCache) {
    ScaReleaseCache(m_pDOSCache, false);
    m_pDOSCache = nullptr;
  }
  if (m_pCompare) {
    m_pCompare->Release();
    m_pCompare = nullptr;
  }
  m_pLFile = nullptr;
  m_pDb = nullptr;
  m_pucTempBlk = m_pucTempDefragBlk = m_pucBuffer = nullptr;
  m_pReplaceStruct = m_pReplaceInfo = nullptr;
  m_bSetupForRead = m_bSetupForWrite = m_bSetupForReplace = false;
  m_bOpened = false;
}

// Gives up the holds of the search path and, with bCurrToo, that of the read position in one call.
// Without bResetStack the addresses, levels and offsets stay, so that getCacheBlocks can fetch the
// blocks again; with it the path is forgotten and m_pStack becomes null.
void F_Btree::releaseBlocks(bool bResetStack, bool bCurrToo) {
  // Whatever else is done with the tree may move or free the kept leaf.
  if (m_pHeldLeaf) {
    releaseHeldLeaf();
  }
  // Room for one hold per level and one for the read position.
  F_CachedBlock *held[BT_MAX_LEVELS + 1];
  TKUINT uiHeld = 0;
  if (bCurrToo && m_pSCache) {
    held[uiHeld++] = m_pSCache;
    m_pSCache = nullptr;
  }
  for (TKUINT uiLevel = 0; uiLevel < BT_MAX_LEVELS; uiLevel++) {
    F_BTSK &stk = m_Stack[uiLevel];
    if (stk.pSCache) {
      held[uiHeld++] = stk.pSCache;
      stk.pSCache = nullptr;
    }
    stk.pucBlk = nullptr;
    stk.pucOffsetArray = nullptr;
    if (bResetStack) {
      stk.ui32BlkAddr = 0;
      stk.uiKeyLen = 0;
      stk.uiCurOffset = 0;
      stk.uiLevel = 0;
    }
  }
  if (bResetStack) {
    m_uiStackLevels = 0;
    m_uiRootLevel = 0;
    m_bStackSetup = false;
    m_bPathAtPosition = false;
    m_pStack = nullptr;
  }
  ScaReleaseCacheBlocks(held, uiHeld);
}

void F_Btree::releaseCurrBlock() {
  if (m_pSCache) {
    ScaReleaseCache(m_pSCache, false);
    m_pSCache = nullptr;
  }
}

// Fetches a block and checks its header before anyone uses it. On success the caller owns the
// hold; on failure *ppSCache is not set and nothing stays held.
RCODE F_Btree::getTreeBlock(TKUINT32 ui32BlkAddr, F_CachedBlock **ppSCache) {
  F_CachedBlock *pSCache = nullptr;
  RCODE rc = m_pDb->getDatabase()->getBlock(m_pDb, m_pLFile, ui32BlkAddr, nullptr, &pSCache);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = BT_CHECKED(btCheckBlkHdr(pSCache->getBlockPtr(), m_uiBlockSize),
                       btBlkAddr(pSCache->getBlockPtr()))) != TK_OK) {
    ScaReleaseCache(pSCache, false);
    return rc;
  }
  *ppSCache = pSCache;
  return TK_OK;
}

// Without a comparator the keys are compared as plain bytes; the comparator route is taken only
// for trees opened with one.
RCODE F_Btree::compareBlkKeys(const TKBYTE *pucBlockKey, TKUINT uiBlockKeyLen,
                              const TKBYTE *pucTargetKey, TKUINT uiTargetKeyLen, TKINT *piCompare) {
  if (!m_pCompare) {
    *piCompare = btCompareBytes(pucBlockKey, uiBlockKeyLen, pucTargetKey, uiTargetKeyLen);
    return TK_OK;
  }
  return compareKeys(pucBlockKey, uiBlockKeyLen, pucTargetKey, uiTargetKeyLen, piCompare);
}

// Works on the block at m_pStack, so a search must have left that block held; a path whose blocks
// were released is reported as damage.
RCODE F_Btree::calcNewEntrySize(TKUINT uiKeyLen, TKUINT uiDataLen, TKUINT *puiEntrySize,
                                bool *pbHaveRoom, bool *pbDefragBlk) {
  if (!m_pStack || !m_pStack->pucBlk) {
    *puiEntrySize = 0;
    return BT_DAMAGE(m_pStack ? m_pStack->ui32BlkAddr : 0);
  }
  return BT_CHECKED(btCalcNewEntrySize(m_pStack->pucBlk, m_uiBlockSize, uiKeyLen, uiDataLen,
                                       puiEntrySize, pbHaveRoom, pbDefragBlk),
                    btBlkAddr(m_pStack->pucBlk));
}

RCODE F_Btree::calcOptimalDataLength(TKUINT uiKeyLen, TKUINT uiDataLen, TKUINT uiSpace,
                                     TKUINT *puiPieceLen) {
  if (!m_pStack || !m_pStack->pucBlk) {
    *puiPieceLen = 0;
    return BT_DAMAGE(m_pStack ? m_pStack->ui32BlkAddr : 0);
  }
  return btCalcOptimalDataLength(btBlkType(m_pStack->pucBlk), uiKeyLen, uiDataLen, uiSpace,
                                 puiPieceLen);
}

RCODE F_Btree::stackEntry(F_BTSK *pStack, TKUINT uiIndex, const TKBYTE **ppucEntry) {
  return BT_CHECKED(btGetCheckedEntry(pStack->pucBlk, m_uiBlockSize, uiIndex, ppucEntry),
                    btBlkAddr(pStack->pucBlk));
}

// The common gate for reading and stepping: the tree must be open, with no write or replace under
// way, and positioned if the caller asks for it. m_pDb is used only after m_bOpened was tested,
// since a closed tree has none.
RCODE F_Btree::checkState(bool bNeedPositioned) {
  if (!m_bOpened || m_bSetupForWrite || m_bSetupForReplace ||
      (bNeedPositioned && !m_bSetupForRead)) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  if (noTrans(m_pDb, m_bTempDb)) {
    return DB_ERR_NO_TRANS_ACTIVE;
  }
  return TK_OK;
}

// Makes the entry at uiIndex of a held leaf the current value: records the
// position, sets up the read state and returns the key.
RCODE F_Btree::finishPositioning(F_CachedBlock *pSCache, TKUINT uiIndex, TKBYTE *pucKey,
                                 TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKUINT *puiDataLen,
                                 TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex, bool bReturnKey) {
  TKBYTE *pucBlk = pSCache->getBlockPtr();
  const TKBYTE *pucEntry;
  RCODE rc =
      BT_CHECKED(btGetCheckedEntry(pucBlk, m_uiBlockSize, uiIndex, &pucEntry), btBlkAddr(pucBlk));
  if (rc != TK_OK) {
    return rc;
  }
  // The addresses must be set before setupReadState, which moves the current address into the
  // chain for a data-only value and would otherwise be overwritten.
  m_ui32PrimaryBlkAddr = m_ui32CurBlkAddr = pSCache->getBlockAddress();
  m_uiPrimaryOffset = m_uiCurOffset = uiIndex;
  if ((rc = setupReadState(pSCache, pucEntry)) != TK_OK) {
    m_bSetupForRead = false;
    return rc;
  }
  if (puiDataLen) {
    *puiDataLen = m_uiOADataLength;
  }
  if (pui32BlkAddr) {
    *pui32BlkAddr = m_ui32PrimaryBlkAddr;
  }
  if (puiOffsetIndex) {
    *puiOffsetIndex = m_uiPrimaryOffset;
  }
  // Nothing of this value has been read yet, so a changed tree may still be answered by a new
  // search.
  m_bFirstRead = false;
  m_bSetupForRead = true;
  if (bReturnKey) {
    // The position is already set here, so an error from copying the key does not undo it;
    // btLocateEntry clears it itself.
    rc = setReturnKey(pucEntry, btBlkType(pucBlk), pucKey, puiKeyLen, uiKeyBufSize);
  }
  return rc;
}

// Drops the old position before a search, so a search that fails leaves the tree unpositioned.
// Stepping direction goes with it, and the next step starts a new walk.
RCODE F_Btree::readyToLocate() {
  if (!m_bOpened || m_bSetupForWrite || m_bSetupForReplace) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  m_bSetupForRead = false;
  m_iStepDir = 0;
  return noTrans(m_pDb, m_bTempDb) ? DB_ERR_NO_TRANS_ACTIVE : TK_OK;
}

// Searches a key and makes the entry found the current value. Block address and index come from
// findEntry, so finishPositioning gets null for them. The key is written back unless the match is
// exact, when the caller already has it. The blocks are released on return, and later calls work
// from the saved position.
RCODE F_Btree::btLocateEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKUINT uiMatch,
                             TKUINT *puiPosition, TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr,
                             TKUINT *puiOffsetIndex) {
  RCODE rc;
  if ((rc = readyToLocate()) != TK_OK) {
    return rc;
  }
  TKUINT uiKeyLen = puiKeyLen ? *puiKeyLen : 0;
  if ((rc = findEntry(pucKey, uiKeyLen, uiMatch, puiPosition, pui32BlkAddr, puiOffsetIndex)) ==
      TK_OK) {
    m_bPathAtPosition = m_bStackSetup;
    rc = finishPositioning(m_pStack->pSCache, m_pStack->uiCurOffset, pucKey, uiKeyBufSize,
                           puiKeyLen, puiDataLen, nullptr, nullptr, uiMatch != MATCH_EXACT);
    if (rc != TK_OK) {
      m_bSetupForRead = false;
    }
  }
  releaseBlocks(false, true);
  return rc;
}

// An exact search and the first read in one, without fetching the leaf a second time. An empty
// value or one in data-only blocks is only positioned: the call returns TK_OK with *puiDataRead at
// 0, and the bytes of a data-only value are then read with btGetEntry.
RCODE F_Btree::btLocateAndRead(TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT *puiDataLen,
                               TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex, TKBYTE *pucData,
                               TKUINT uiDataBufSize, TKUINT *puiDataRead) {
  RCODE rc;
  *puiDataRead = 0;
  if ((rc = readyToLocate()) != TK_OK) {
    return rc;
  }
  if ((rc = findEntry(pucKey, uiKeyLen, MATCH_EXACT, nullptr, pui32BlkAddr, puiOffsetIndex)) !=
      TK_OK) {
    releaseBlocks(false, true);
    return rc;
  }
  m_bPathAtPosition = m_bStackSetup;
  if ((rc = finishPositioning(m_pStack->pSCache, m_pStack->uiCurOffset, pucKey, uiKeyLen, nullptr,
                              puiDataLen, nullptr, nullptr, false)) != TK_OK) {
    m_bSetupForRead = false;
  } else if (!m_bDataOnlyBlock && m_uiOADataRemaining) {
    // The leaf's hold passes from the search path to the read position,
    // as readCurrBlock would have taken it.
    releaseCurrBlock();
    m_pSCache = m_pStack->pSCache;
    // The path's pointer is cleared so that releaseBlocks does not give the same hold back twice.
    m_pStack->pSCache = nullptr;
    const TKBYTE *pucBlk = m_pSCache->getBlockPtr();
    const TKBYTE *pucEntry;
    if ((rc = BT_CHECKED(btGetCheckedEntry(pucBlk, m_uiBlockSize, m_uiCurOffset, &pucEntry),
                         btBlkAddr(pucBlk))) == TK_OK) {
      if (btBlkType(pucBlk) != BLK_TYPE_BT_LEAF_DATA ||
          btGetEntryDataLength(pucEntry, &m_pucDataPtr, nullptr, nullptr) < m_uiDataLength) {
        rc = BT_DAMAGE(m_ui32CurBlkAddr);
      } else {
        noteValueBlock(m_pSCache);
        if ((rc = extractEntryData(pucKey, uiKeyLen, pucData, uiDataBufSize, puiDataRead)) ==
            TK_OK) {
          m_bFirstRead = true;
        }
      }
    }
  }
  releaseBlocks(false, true);
  return rc;
}

RCODE F_Btree::btFirstEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                            TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) {
  return btLocateEntry(pucKey, uiKeyBufSize, puiKeyLen, MATCH_FIRST, nullptr, puiDataLen,
                       pui32BlkAddr, puiOffsetIndex);
}

RCODE F_Btree::btLastEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                           TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) {
  RCODE rc = btLocateEntry(pucKey, uiKeyBufSize, puiKeyLen, MATCH_LAST, nullptr, puiDataLen,
                           pui32BlkAddr, puiOffsetIndex);
  // A search for the last entry that runs into the beginning found nothing; callers get the same
  // TK_ERR_EOF as for other empty results.
  return rc == TK_ERR_BOF ? TK_ERR_EOF : rc;
}

// Tells whether a saved position can still be used. The result comes back in *pbValid; a block
// that cannot be read makes it false, not an error.
RCODE F_Btree::isPositionValid(TKUINT32 ui32BlkAddr, TKUINT64 ui64BlkTransId, bool *pbValid) {
  *pbValid = true;
  // The cheap test: in the same transaction with the same change count the block need not be
  // looked at.
  if (m_bTempDb ||
      (m_pDb->getTransID() == m_ui64CurrTransID && blkChangeCount() == m_uiBlkChangeCnt)) {
    return TK_OK;
  }
  F_CachedBlock *pSCache = nullptr;
  // A block that cannot be read any more is no place to continue from: the
  // key is searched again.
  if (m_pDb->getDatabase()->getBlock(m_pDb, m_pLFile, ui32BlkAddr, nullptr, &pSCache) != TK_OK) {
    *pbValid = false;
    return TK_OK;
  }
  TKUINT64 ui64TransId = btBlkTransId(pSCache->getBlockPtr());
  // An equal transaction id is no proof within the running update transaction: the block may have
  // been changed again under the same id, so such a block counts as changed.
  if (ui64TransId != ui64BlkTransId ||
      (m_pDb->getTransType() == AMBX_UPDATE_TRANS && ui64TransId == m_pDb->getTransID())) {
    *pbValid = false;
  }
  ScaReleaseCache(pSCache, false);
  return TK_OK;
}

// Logs a walk that was cut off and gives the code to return; it accepts a tree without an LFILE
// and then logs file number 0.
RCODE F_Btree::walkStopped(const char *pszWalk, TKUINT32 ui32BlkAddr) {
  return m_pDb->getDatabase()->logWalkStopped(TK_ERR_BTREE_ERROR, pszWalk,
                                              m_pLFile ? m_pLFile->uiLfNum : 0, ui32BlkAddr);
}

// The counterpart of logDamage for code that has no tree object. The error code is returned even
// if there is no database to log to.
RCODE btDbDamage(F_StorageDb *pDb, const LFILE *pLFile, TKUINT32 ui32BlkAddr, const char *pszFile,
                 int iLine) {
  if (pDb && pDb->getDatabase()) {
    pDb->getDatabase()->logBlockDamage(TK_ERR_BTREE_ERROR, pLFile ? pLFile->uiLfNum : 0,
                                       ui32BlkAddr, btSourcePlace(pszFile), iLine);
  }
  return TK_ERR_BTREE_ERROR;
}

void F_Btree::logDamage(const char *pszFile, int iLine, TKUINT32 ui32BlkAddr) {
  if (m_pDb && m_pDb->getDatabase()) {
    m_pDb->getDatabase()->logBlockDamage(TK_ERR_BTREE_ERROR, m_pLFile ? m_pLFile->uiLfNum : 0,
                                         ui32BlkAddr, pszFile, iLine);
  }
}

// Guards a long run of btNextEntry or btPrevEntry calls against leaves that link in a loop. The
// guard lives across calls, so it has to start over when the direction or the block change count
// differs: a block may then rightly be met again. The block left is noted first, so that coming
// back to it counts too.
RCODE F_Btree::stepOnto(TKINT iDir, TKUINT32 ui32FromAddr, TKUINT32 ui32ToAddr) {
  const TKUINT uiChanges = blkChangeCount();
  if (m_iStepDir != iDir || m_uiStepChanges != uiChanges) {
    m_stepGuard.reset();
    m_iStepDir = iDir;
    m_uiStepChanges = uiChanges;
    (void)m_stepGuard.at(ui32FromAddr);
  }
  return m_stepGuard.at(ui32ToAddr) ? walkStopped("the key stepping", ui32ToAddr) : TK_OK;
}

// Ends a step: the entry the step reached becomes the current value, also
// when the step ended at either end of the tree.
RCODE F_Btree::finishStep(RCODE rc, TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                          TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) {
  if (rc == TK_OK || rc == TK_ERR_EOF || rc == TK_ERR_BOF) {
    // At either end the entry reached last still becomes the current value, but its key is not
    // returned.
    RCODE rc2 = finishPositioning(m_pSCache, m_uiCurOffset, pucKey, uiKeyBufSize, puiKeyLen,
                                  puiDataLen, pui32BlkAddr, puiOffsetIndex, rc == TK_OK);
    // TK_ERR_EOF or TK_ERR_BOF survives a successful positioning, while an error in the
    // positioning replaces it.
    if (rc == TK_OK || rc2 != TK_OK) {
      rc = rc2;
    }
  }
  releaseBlocks(false);
  releaseCurrBlock();
  return rc;
}

// Steps to the first entry of the next key. pucKey and *puiKeyLen must hold the current key on
// entry, because a changed tree is searched again by it.
RCODE F_Btree::btNextEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                           TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) {
  RCODE rc = checkState(true);
  if (rc != TK_OK) {
    return rc;
  }
  TKUINT32 ui32Start = m_ui32PrimaryBlkAddr;
  TKUINT uiStart = m_uiPrimaryOffset;
  TKUINT64 ui64StartTransId = m_ui64PrimaryBlkTransId;
  // Reading may have moved the position to a later piece of the value, and starting there saves
  // steps. For a data-only value the current address lies in the chain, so the step starts from
  // the leaf entry.
  if (!m_bDataOnlyBlock) {
    ui32Start = m_ui32CurBlkAddr;
    uiStart = m_uiCurOffset;
    ui64StartTransId = m_ui64LastBlkTransId;
  }
  bool bValid;
  if ((rc = isPositionValid(ui32Start, ui64StartTransId, &bValid)) != TK_OK) {
    return rc;
  }
  m_bPathAtPosition = false;
  if (!bValid) {
    // The tree changed under the walk: the key is searched again, and the
    // walk starts over from where that search lands.
    m_iStepDir = 0;
    rc = findEntry(pucKey, *puiKeyLen, MATCH_EXCL, nullptr, nullptr, nullptr);
    if (rc == TK_OK || rc == TK_ERR_EOF) {
      releaseCurrBlock();
      m_pSCache = m_pStack->pSCache;
      // The block is now held by the path and by the read position, and finishStep releases both,
      // so a second hold is needed.
      ScaUseCache(m_pSCache, false);
      m_ui32CurBlkAddr = m_pStack->ui32BlkAddr;
      m_uiCurOffset = m_pStack->uiCurOffset;
      rc = TK_OK;
    } else {
      releaseBlocks(false);
      return rc;
    }
  } else {
    if ((rc = readStartBlock(ui32Start, uiStart)) != TK_OK) {
      return rc;
    }
    rc = advanceToNextElement(true);
    // A long value fills several entries with the same key; those without BTE_FIRST are passed
    // over.
    while (rc == TK_OK && m_bData && btBlkType(m_pSCache->getBlockPtr()) == BLK_TYPE_BT_LEAF_DATA) {
      const TKBYTE *pucEntry;
      if ((rc = BT_CHECKED(
               btGetCheckedEntry(m_pSCache->getBlockPtr(), m_uiBlockSize, m_uiCurOffset, &pucEntry),
               btBlkAddr(m_pSCache->getBlockPtr()))) != TK_OK ||
          (pucEntry[0] & BTE_FIRST)) {
        break;
      }
      rc = advanceToNextElement(true);
    }
  }
  return finishStep(rc, pucKey, uiKeyBufSize, puiKeyLen, puiDataLen, pui32BlkAddr, puiOffsetIndex);
}

// Steps back to the first entry of the previous key. It starts from the primary entry, the first
// piece of the current value, so that one step back already leaves the current key.
RCODE F_Btree::btPrevEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                           TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) {
  RCODE rc = checkState(true);
  if (rc != TK_OK) {
    return rc;
  }
  bool bValid;
  if ((rc = isPositionValid(m_ui32PrimaryBlkAddr, m_ui64PrimaryBlkTransId, &bValid)) != TK_OK) {
    return rc;
  }
  m_bPathAtPosition = false;
  if (!bValid) {
    m_iStepDir = 0;
    // The search need not find the key itself: not found and end of tree are accepted as well, as
    // places to step back from.
    rc = findEntry(pucKey, *puiKeyLen, MATCH_INCL, nullptr, nullptr, nullptr);
    if (rc != TK_OK && rc != TK_ERR_NOT_FOUND && rc != TK_ERR_EOF) {
      releaseBlocks(false);
      return rc;
    }
    releaseCurrBlock();
    m_pSCache = m_pStack->pSCache;
    ScaUseCache(m_pSCache, false);
    m_ui32CurBlkAddr = m_pStack->ui32BlkAddr;
    m_uiCurOffset = m_pStack->uiCurOffset;
  } else if ((rc = readStartBlock(m_ui32PrimaryBlkAddr, m_uiPrimaryOffset)) != TK_OK) {
    return rc;
  }
  rc = backupToPrevElement(true);
  // Going backward, the last piece of a longer value is met first, so the loop goes on to the
  // piece with BTE_FIRST.
  while (rc == TK_OK && m_bData && btBlkType(m_pSCache->getBlockPtr()) == BLK_TYPE_BT_LEAF_DATA) {
    const TKBYTE *pucEntry;
    if ((rc = BT_CHECKED(
             btGetCheckedEntry(m_pSCache->getBlockPtr(), m_uiBlockSize, m_uiCurOffset, &pucEntry),
             btBlkAddr(m_pSCache->getBlockPtr()))) != TK_OK ||
        (pucEntry[0] & BTE_FIRST)) {
      break;
    }
    rc = backupToPrevElement(true);
  }
  return finishStep(rc, pucKey, uiKeyBufSize, puiKeyLen, puiDataLen, pui32BlkAddr, puiOffsetIndex);
}

// Makes the root block of a new tree and leaves the tree open. The block is held until it is
// completely laid out. The root starts as a leaf at level 0 and holds nothing but the end marker.
RCODE F_Btree::btCreate(F_StorageDb *pDb, LFILE *pLFile, bool bCounts, bool bData) {
  if (m_bOpened) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  F_Database *pDatabase = pDb->getDatabase();
  if (!pDatabase->isTemporary() && pDb->getTransType() != AMBX_UPDATE_TRANS) {
    return pDb->getTransType() == AMBX_READ_TRANS ? DB_ERR_READ_TRANS_UPDATE
                                                  : DB_ERR_NO_TRANS_ACTIVE;
  }
  // btOpen refuses a root address of 0, so the LFILE names no tree if the block cannot be made;
  // the new address has to be set before btOpen is called.
  pLFile->ui32RootBlkAddr = 0;
  F_CachedBlock *pSCache = nullptr;
  RCODE rc = pDatabase->createBlock(pDb, &pSCache);
  if (rc != TK_OK) {
    return rc;
  }
  pLFile->ui32RootBlkAddr = pSCache->getBlockAddress();
  if ((rc = btOpen(pDb, pLFile, bCounts, bData, nullptr)) != TK_OK) {
    ScaReleaseCache(pSCache, false);
    return rc;
  }
  TKBYTE *pucBlk = pSCache->getBlockPtr();
  TKUINT uiBlockSize = pDatabase->getBlockSize();
  TKBYTE ucType = bData ? BLK_TYPE_BT_LEAF_DATA : BLK_TYPE_BT_LEAF;
  btSetU32(pucBlk + BLK_PREV_OFFSET, 0);
  btSetU32(pucBlk + BLK_NEXT_OFFSET, 0);
  pucBlk[BLK_TYPE_OFFSET] = ucType;
  // The flag is set or cleared explicitly, so it follows the LFILE whatever the new block
  // contained.
  if (pLFile->uiEncDefId) {
    pucBlk[BLK_FLAGS_OFFSET] |= BLK_FLAG_ENCRYPTED;
  } else {
    pucBlk[BLK_FLAGS_OFFSET] &= static_cast<TKBYTE>(~BLK_FLAG_ENCRYPTED);
  }
  // btArrayStart looks at the block itself, so type and flags are written first.
  TKUINT uiArrayStart = btArrayStart(pucBlk);
  memset(pucBlk + AMB_BLK_HDR_SIZE, 0, uiBlockSize - AMB_BLK_HDR_SIZE);
  btSetU16(pucBlk + BT_LF_NUM_OFFSET, pLFile->uiLfNum);
  // The end marker counts as an entry, so a tree without keys has a key count of 1.
  btSetU16(pucBlk + BT_KEY_COUNT_OFFSET, 1);
  pucBlk[BT_LEVEL_OFFSET] = 0;
  pucBlk[BT_FLAGS_OFFSET] = static_cast<TKBYTE>(
      BT_FLAG_ROOT | (pLFile->eLfType != AMB_LF_COLLECTION ? BT_FLAG_INDEX : 0));
  // The end marker, at the end of the block.
  TKBYTE ucMarker[3];
  // The marker is an entry with an empty key and no data, first and last piece at once.
  TKUINT uiEntrySize = 0;
  (void)btBuildEntry(ucType, BTE_FIRST | BTE_LAST, nullptr, 0, nullptr, 0, 0, 0, 0, ucMarker,
                     sizeof(ucMarker), &uiEntrySize);
  memcpy(pucBlk + uiBlockSize - uiEntrySize, ucMarker, uiEntrySize);
  btSetU16(pucBlk + uiArrayStart, uiBlockSize - uiEntrySize);
  // Free space is what lies between the one 2-byte offset and the marker: if the array started at
  // 40 in a 4096-byte block and the marker took 3 bytes, 4096 - 2 - 3 - 40 = 4051. It is one
  // unbroken stretch, so both fields get the same number.
  TKUINT uiAvail = uiBlockSize - 2 - uiEntrySize - uiArrayStart;
  btSetU16(pucBlk + BT_HEAP_SIZE_OFFSET, uiAvail);
  btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, uiAvail);
  ScaReleaseCache(pSCache, false);
  return TK_OK;
}
