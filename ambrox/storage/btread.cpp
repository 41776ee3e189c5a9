// B-tree value reading, read positions and counts.
#include "ambrox/storage/btree.h"

namespace {

TKUINT minOf(TKUINT a, TKUINT b) {
  return a < b ? a : b;
}

} // namespace

// Keeps two running facts about the blocks a value was read from: the highest block transaction
// id, and whether they were all current versions. One older version turns m_bBlocksCurrent false
// and nothing here turns it back; setupReadState starts both afresh for a newly positioned value.
void F_Btree::noteValueBlock(F_CachedBlock *pSCache) {
  TKUINT64 ui64TransId = btBlkTransId(pSCache->getBlockPtr());
  if (ui64TransId > m_ui64HighBlkTransId) {
    m_ui64HighBlkTransId = ui64TransId;
  }
  if (!pSCache->isCurrentVersion()) {
    m_bBlocksCurrent = false;
  }
}

// Replaces the block held at the read position by a data-only block. The new block is fetched and
// checked before the old hold is dropped, so a failure leaves m_pSCache as it was.
// m_ui32CurBlkAddr is not touched: callers that step along the chain compare links with the old
// address first and then set it.
RCODE F_Btree::readDataOnlyBlk(TKUINT32 ui32BlkAddr, bool bFirst, TKUINT *puiValueBytes,
                               TKUINT *puiDataOffset) {
  F_CachedBlock *pSCache = nullptr;
  RCODE rc = m_pDb->getDatabase()->getBlock(m_pDb, m_pLFile, ui32BlkAddr, nullptr, &pSCache);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = BT_CHECKED(btCheckDataOnlyBlk(pSCache->getBlockPtr(), m_uiBlockSize, bFirst,
                                          puiValueBytes, puiDataOffset),
                       btBlkAddr(pSCache->getBlockPtr()))) != TK_OK) {
    ScaReleaseCache(pSCache, false);
    return rc;
  }
  releaseCurrBlock();
  m_pSCache = pSCache;
  noteValueBlock(pSCache);
  return TK_OK;
}

// Derives the read state from a leaf entry. m_uiOADataLength is the length of the whole value,
// m_uiDataLength that of the current piece: a 5000-byte value whose first entry carries 3000 bytes
// gives 5000 and 3000, and both remaining counters start at these lengths. The caller has already
// recorded the entry's address and index.
RCODE F_Btree::setupReadState(F_CachedBlock *pSCache, const TKBYTE *pucEntry) {
  TKBYTE *pucBlk = pSCache->getBlockPtr();
  RCODE rc;
  m_ui64HighBlkTransId = btBlkTransId(pucBlk);
  m_bBlocksCurrent = pSCache->isCurrentVersion();
  m_bDataOnlyBlock = false;
  m_uiDataLength = m_uiPrimaryDataLen = m_uiOADataLength = 0;
  TKUINT32 ui32DOAddr = 0;
  // Entries of other block types keep all lengths at 0, so their value reads as empty.
  if (btBlkType(pucBlk) == BLK_TYPE_BT_LEAF_DATA) {
    const TKBYTE *pucData;
    m_uiDataLength = btGetEntryDataLength(pucEntry, &pucData, &m_uiOADataLength, &m_bDataOnlyBlock);
    m_uiPrimaryDataLen = m_uiDataLength;
    if (m_bDataOnlyBlock) {
      // The leaf entry of such a value carries only the 32-bit address of the chain's first block,
      // so a length other than 4 is damage.
      if (m_uiDataLength != 4) {
        return BT_DAMAGE(pSCache->getBlockAddress());
      }
      ui32DOAddr = btGetU32(pucData);
    } else if (m_uiDataLength > m_uiOADataLength) {
      return BT_DAMAGE(pSCache->getBlockAddress());
    }
  }
  m_uiOffsetAtStart = 0;
  // The transaction id and the change count are the snapshot that isPositionValid and
  // btGetPosition compare with later.
  m_ui64CurrTransID = m_pDb->getTransID();
  m_uiBlkChangeCnt = blkChangeCount();
  m_ui64PrimaryBlkTransId = m_ui64LastBlkTransId = btBlkTransId(pucBlk);
  m_uiOADataRemaining = m_uiOADataLength;
  m_uiDataRemaining = m_uiDataLength;
  if (m_bDataOnlyBlock) {
    // The chain's first block is read into its own hold: the caller still
    // uses the leaf entry.
    F_CachedBlock *pDOBlk = nullptr;
    TKUINT uiValueBytes;
    if ((rc = m_pDb->getDatabase()->getBlock(m_pDb, m_pLFile, ui32DOAddr, nullptr, &pDOBlk)) !=
        TK_OK) {
      return rc;
    }
    rc = BT_CHECKED(
        btCheckDataOnlyBlk(pDOBlk->getBlockPtr(), m_uiBlockSize, true, &uiValueBytes, nullptr),
        btBlkAddr(pDOBlk->getBlockPtr()));
    if (rc == TK_OK) {
      noteValueBlock(pDOBlk);
      // The current address moves into the chain while the primary address stays on the leaf
      // entry. The first block's byte count also replaces the 4 bytes of the entry as the piece
      // length.
      m_ui32DOBlkAddr = m_ui32CurBlkAddr = ui32DOAddr;
      m_ui64LastBlkTransId = btBlkTransId(pDOBlk->getBlockPtr());
      m_uiDataLength = m_uiDataRemaining = uiValueBytes;
    }
    ScaReleaseCache(pDOBlk, false);
    return rc;
  }
  return TK_OK;
}

// Reads the current block and points the data pointer at the next byte of
// the current piece.
RCODE F_Btree::readCurrBlock() {
  RCODE rc;
  if (m_bDataOnlyBlock) {
    TKUINT uiValueBytes, uiDataOffset;
    if ((rc = readDataOnlyBlk(m_ui32CurBlkAddr, m_ui32CurBlkAddr == m_ui32DOBlkAddr, &uiValueBytes,
                              &uiDataOffset)) != TK_OK) {
      return rc;
    }
    // The offset computed below relies on the recorded piece length; a block with fewer bytes
    // would put the pointer past its data.
    if (uiValueBytes < m_uiDataLength) {
      return BT_DAMAGE(m_ui32CurBlkAddr);
    }
    m_pucDataPtr = m_pSCache->getBlockPtr() + uiDataOffset;
  } else {
    if ((rc = readStartBlock(m_ui32CurBlkAddr, m_uiCurOffset)) != TK_OK) {
      return rc;
    }
    const TKBYTE *pucEntry;
    TKBYTE *pucBlk = m_pSCache->getBlockPtr();
    if ((rc = BT_CHECKED(btGetCheckedEntry(pucBlk, m_uiBlockSize, m_uiCurOffset, &pucEntry),
                         btBlkAddr(pucBlk))) != TK_OK) {
      return rc;
    }
    if (btBlkType(pucBlk) != BLK_TYPE_BT_LEAF_DATA ||
        btGetEntryDataLength(pucEntry, &m_pucDataPtr, nullptr, nullptr) < m_uiDataLength) {
      return BT_DAMAGE(m_ui32CurBlkAddr);
    }
    noteValueBlock(m_pSCache);
  }
  // Skips what was already read of this piece: with a length of 3000 and 1000 bytes remaining, the
  // pointer moves on by 2000.
  m_pucDataPtr += m_uiDataLength - m_uiDataRemaining;
  return TK_OK;
}

// Checks that the entry a step landed on continues the same value: it lies in a data leaf, has the
// same key and lacks BTE_FIRST, which marks the start of a value. Callers come here only while
// bytes are still due, so a mismatch is damage.
RCODE F_Btree::checkContinuedEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, bool *pbLastElement,
                                   const TKBYTE *pucEntry, TKUINT uiBlkType) {
  const TKBYTE *pucEntryKey;
  TKUINT uiEntryKeyLen = btEntryKeyLength(pucEntry, uiBlkType, &pucEntryKey);
  if (uiBlkType != BLK_TYPE_BT_LEAF_DATA || uiEntryKeyLen != uiKeyLen ||
      (uiKeyLen && memcmp(pucEntryKey, pucKey, uiKeyLen)) || (pucEntry[0] & BTE_FIRST)) {
    return BT_DAMAGE(m_ui32CurBlkAddr);
  }
  // Every piece after a value's first carries bytes (a read steps to one
  // only while bytes remain): each step then reads at least one, so a read
  // over pieces whose leaves link in a loop ends with the caller's buffer
  // or the value's length.
  if (!btGetEntryDataLength(pucEntry, nullptr, nullptr, nullptr)) {
    return walkStopped("the read of a value", m_ui32CurBlkAddr);
  }
  if (pbLastElement) {
    *pbLastElement = (pucEntry[0] & BTE_LAST) != 0;
  }
  return TK_OK;
}

// Copies up to uiBufSize bytes and steps from piece to piece as needed. The caller must hold the
// current block in m_pSCache and have m_pucDataPtr at the next byte. A null buffer skips the bytes
// but moves the position in the same way. After an error in a later piece *puiDataLen stays 0,
// although the buffer may have been written.
RCODE F_Btree::extractEntryData(const TKBYTE *pucKey, TKUINT uiKeyLen, TKBYTE *pucBuffer,
                                TKUINT uiBufSize, TKUINT *puiDataLen) {
  RCODE rc;
  TKUINT uiCopied = 0;
  *puiDataLen = 0;
  if (!m_uiOADataRemaining) {
    return TK_ERR_EOF;
  }
  while (m_uiOADataRemaining && uiCopied < uiBufSize) {
    // With 3000 bytes left in the piece, 5000 in the value and a 4000-byte buffer, the first turn
    // copies 3000. If the next piece holds 2000, the second turn copies 1000 and leaves 1000 for
    // the next call.
    TKUINT uiLen = minOf(minOf(m_uiDataRemaining, m_uiOADataRemaining), uiBufSize - uiCopied);
    if (pucBuffer && uiLen) {
      memcpy(pucBuffer + uiCopied, m_pucDataPtr, uiLen);
    }
    m_pucDataPtr += uiLen;
    m_uiDataRemaining -= uiLen;
    m_uiOADataRemaining -= uiLen;
    uiCopied += uiLen;
    // The last piece stays current at the end of the value. If the value goes on, the next piece
    // is opened even when the buffer is full, so the saved position does not rest on a used-up
    // piece.
    if (m_uiDataRemaining || !m_uiOADataRemaining) {
      continue;
    }
    // The piece is used up: on to the next one.
    TKBYTE *pucBlk = m_pSCache->getBlockPtr();
    if (m_bDataOnlyBlock) {
      TKUINT32 ui32Next = btNextBlk(pucBlk);
      TKUINT uiValueBytes, uiDataOffset;
      TKUINT32 ui32Cur = m_ui32CurBlkAddr;
      // Bytes are still due, so the chain has to go on, and to a block other than this one.
      if (!ui32Next || ui32Next == m_ui32CurBlkAddr) {
        return BT_DAMAGE(m_ui32CurBlkAddr);
      }
      if ((rc = readDataOnlyBlk(ui32Next, false, &uiValueBytes, &uiDataOffset)) != TK_OK) {
        return rc;
      }
      // The new block must link back to the one just left, and an empty one is refused because the
      // loop would make no progress on it.
      if (!uiValueBytes || btPrevBlk(m_pSCache->getBlockPtr()) != ui32Cur) {
        return BT_DAMAGE(m_ui32CurBlkAddr);
      }
      m_ui32CurBlkAddr = ui32Next;
      m_pucDataPtr = m_pSCache->getBlockPtr() + uiDataOffset;
      m_uiDataLength = uiValueBytes;
    } else {
      // Reaching the end of the tree with bytes still due is damage, not an end of data to pass on
      // to the caller.
      if ((rc = advanceToNextElement()) != TK_OK) {
        return rc == TK_ERR_EOF ? BT_DAMAGE(m_ui32CurBlkAddr) : rc;
      }
      const TKBYTE *pucEntry;
      pucBlk = m_pSCache->getBlockPtr();
      if ((rc = BT_CHECKED(btGetCheckedEntry(pucBlk, m_uiBlockSize, m_uiCurOffset, &pucEntry),
                           btBlkAddr(pucBlk))) != TK_OK ||
          (rc = checkContinuedEntry(pucKey, uiKeyLen, nullptr, pucEntry, btBlkType(pucBlk))) !=
              TK_OK) {
        return rc;
      }
      m_uiDataLength = btGetEntryDataLength(pucEntry, &m_pucDataPtr, nullptr, nullptr);
      noteValueBlock(m_pSCache);
    }
    m_uiDataRemaining = m_uiDataLength;
    // The saved position now rests on this block, so its transaction id is the one the next
    // validity check has to compare.
    m_ui64LastBlkTransId = btBlkTransId(m_pSCache->getBlockPtr());
    // At this point the remaining bytes are exactly those from this piece on: 5000 - 2000 puts the
    // start of the second piece at 3000.
    m_uiOffsetAtStart = m_uiOADataLength - m_uiOADataRemaining;
  }
  *puiDataLen = uiCopied;
  return TK_OK;
}

// The saved position check shared by the readers: an invalid position is
// searched again unless reading had begun.
RCODE F_Btree::checkReadPosition(const TKBYTE *pucKey, TKUINT uiKeyLen) {
  bool bValid;
  RCODE rc = isPositionValid(m_ui32CurBlkAddr, m_ui64LastBlkTransId, &bValid);
  if (rc != TK_OK || bValid) {
    return rc;
  }
  // Bytes already handed out belong to the value as it was before the change. Starting over would
  // mix two states of it, so the caller gets an error instead.
  if (m_bFirstRead) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  // The key is found again in a tree that changed: a key stepping from it
  // starts a new walk.
  m_iStepDir = 0;
  // finishPositioning puts the read position at the start of the value. No key is returned, since
  // an exact match equals the caller's key. If either step fails, the tree is left unpositioned.
  if ((rc = findEntry(pucKey, uiKeyLen, MATCH_EXACT, nullptr, nullptr, nullptr)) == TK_OK) {
    m_bPathAtPosition = m_bStackSetup;
    rc = finishPositioning(m_pStack->pSCache, m_pStack->uiCurOffset, nullptr, 0, nullptr, nullptr,
                           nullptr, nullptr, false);
  }
  if (rc != TK_OK) {
    m_bSetupForRead = false;
  }
  releaseBlocks(false);
  return rc;
}

// Reads the next stretch of the current value; repeated calls continue where the last one stopped,
// and TK_ERR_EOF comes after the last byte or at once for an empty value. Between calls the
// position lives in addresses and counters, not in held blocks, which is why readCurrBlock fetches
// the block again.
RCODE F_Btree::btGetEntry(const TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT uiKeyLen,
                          TKBYTE *pucData, TKUINT uiDataBufSize, TKUINT *puiDataLen) {
  (void)uiKeyBufSize;
  RCODE rc = checkState(true);
  *puiDataLen = 0;
  if (rc != TK_OK) {
    return rc;
  }
  if (!m_uiOADataRemaining) {
    return TK_ERR_EOF;
  }
  if ((rc = checkReadPosition(pucKey, uiKeyLen)) == TK_OK && (rc = readCurrBlock()) == TK_OK &&
      (rc = extractEntryData(pucKey, uiKeyLen, pucData, uiDataBufSize, puiDataLen)) == TK_OK) {
    // From now on checkReadPosition no longer restarts the value by a new search.
    m_bFirstRead = true;
  }
  releaseBlocks(false, true);
  return rc;
}

// Moves the read position to byte uiPosition, counted from 0. The offset must be below the value's
// length, so an empty value accepts none. Inside the current piece only the counters change;
// otherwise the pieces are walked back or forward from the current one, with m_uiOffsetAtStart and
// m_uiDataLength following, until a piece covers the offset.
RCODE F_Btree::btSetReadPosition(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiPosition) {
  RCODE rc = checkState(true);
  if (rc != TK_OK) {
    return rc;
  }
  if (uiPosition >= m_uiOADataLength) {
    // The caller's offset, not the tree, is wrong.
    return TK_ERR_INVALID_PARM;
  }
  if ((rc = checkReadPosition(pucKey, uiKeyLen)) != TK_OK) {
    return rc;
  }
  if (uiPosition < m_uiOffsetAtStart || uiPosition >= m_uiOffsetAtStart + m_uiDataLength) {
    if ((rc = readCurrBlock()) != TK_OK) {
      goto Exit;
    }
    // Pieces may be empty: a walk over blocks whose links loop must end
    // before the offset is reached.
    F_BtChainGuard back;
    F_BtChainGuard forward;
    back.at(m_ui32CurBlkAddr);
    forward.at(m_ui32CurBlkAddr);
    while (uiPosition < m_uiOffsetAtStart) {
      TKBYTE *pucBlk = m_pSCache->getBlockPtr();
      TKUINT uiLen;
      if (m_bDataOnlyBlock) {
        TKUINT32 ui32Prev = btPrevBlk(pucBlk);
        // The offset lies before this block, so an earlier one must exist; at the chain's first
        // block, or with no other block linked before it, the chain does not fit the recorded
        // offsets.
        if (!ui32Prev || m_ui32CurBlkAddr == m_ui32DOBlkAddr || ui32Prev == m_ui32CurBlkAddr) {
          rc = BT_DAMAGE(m_ui32CurBlkAddr);
          goto Exit;
        }
        if ((rc = readDataOnlyBlk(ui32Prev, ui32Prev == m_ui32DOBlkAddr, &uiLen, nullptr)) !=
            TK_OK) {
          goto Exit;
        }
        // m_ui32CurBlkAddr still names the block just left, which the forward link of its
        // predecessor must match.
        if (btNextBlk(m_pSCache->getBlockPtr()) != m_ui32CurBlkAddr) {
          rc = BT_DAMAGE(m_ui32CurBlkAddr);
          goto Exit;
        }
        m_ui32CurBlkAddr = ui32Prev;
      } else {
        const TKBYTE *pucEntry;
        const TKBYTE *pucEntryKey;
        // The beginning of the tree cannot come before the start of the value, so TK_ERR_BOF is
        // turned into damage.
        if ((rc = backupToPrevElement()) != TK_OK) {
          rc = rc == TK_ERR_BOF ? BT_DAMAGE(m_ui32CurBlkAddr) : rc;
          goto Exit;
        }
        pucBlk = m_pSCache->getBlockPtr();
        if ((rc = BT_CHECKED(btGetCheckedEntry(pucBlk, m_uiBlockSize, m_uiCurOffset, &pucEntry),
                             btBlkAddr(pucBlk))) != TK_OK) {
          goto Exit;
        }
        TKUINT uiEntryKeyLen = btEntryKeyLength(pucEntry, btBlkType(pucBlk), &pucEntryKey);
        // checkContinuedEntry is not used here because the walk back may rightly end on the
        // value's first piece, which has BTE_FIRST set. Empty pieces also pass, and the chain
        // guard bounds the walk over them.
        if (btBlkType(pucBlk) != BLK_TYPE_BT_LEAF_DATA || uiEntryKeyLen != uiKeyLen ||
            (uiKeyLen && memcmp(pucEntryKey, pucKey, uiKeyLen))) {
          rc = BT_DAMAGE(m_ui32CurBlkAddr);
          goto Exit;
        }
        uiLen = btGetEntryDataLength(pucEntry, nullptr, nullptr, nullptr);
        noteValueBlock(m_pSCache);
      }
      // A piece longer than all that lies before the current one would wrap the unsigned start
      // offset below zero.
      if (uiLen > m_uiOffsetAtStart) {
        rc = BT_DAMAGE(m_ui32CurBlkAddr);
        goto Exit;
      }
      if (back.at(m_ui32CurBlkAddr)) {
        rc = walkStopped("the read position's walk back", m_ui32CurBlkAddr);
        goto Exit;
      }
      m_uiOffsetAtStart -= uiLen;
      m_uiDataLength = uiLen;
      m_ui64LastBlkTransId = btBlkTransId(m_pSCache->getBlockPtr());
    }
    while (uiPosition >= m_uiOffsetAtStart + m_uiDataLength) {
      TKBYTE *pucBlk = m_pSCache->getBlockPtr();
      TKUINT uiLen;
      m_uiOffsetAtStart += m_uiDataLength;
      if (m_bDataOnlyBlock) {
        TKUINT32 ui32Next = btNextBlk(pucBlk);
        if (!ui32Next || ui32Next == m_ui32CurBlkAddr) {
          rc = BT_DAMAGE(m_ui32CurBlkAddr);
          goto Exit;
        }
        TKUINT32 ui32Cur = m_ui32CurBlkAddr;
        if ((rc = readDataOnlyBlk(ui32Next, false, &uiLen, nullptr)) != TK_OK) {
          goto Exit;
        }
        // These are the conditions extractEntryData sets for a step forward: the block has bytes
        // and links back to the one just left.
        if (!uiLen || btPrevBlk(m_pSCache->getBlockPtr()) != ui32Cur) {
          rc = BT_DAMAGE(m_ui32CurBlkAddr);
          goto Exit;
        }
        m_ui32CurBlkAddr = ui32Next;
      } else {
        const TKBYTE *pucEntry;
        if ((rc = advanceToNextElement()) != TK_OK) {
          rc = rc == TK_ERR_EOF ? BT_DAMAGE(m_ui32CurBlkAddr) : rc;
          goto Exit;
        }
        pucBlk = m_pSCache->getBlockPtr();
        if ((rc = BT_CHECKED(btGetCheckedEntry(pucBlk, m_uiBlockSize, m_uiCurOffset, &pucEntry),
                             btBlkAddr(pucBlk))) != TK_OK ||
            (rc = checkContinuedEntry(pucKey, uiKeyLen, nullptr, pucEntry, btBlkType(pucBlk))) !=
                TK_OK) {
          goto Exit;
        }
        uiLen = btGetEntryDataLength(pucEntry, nullptr, nullptr, nullptr);
        noteValueBlock(m_pSCache);
      }
      if (forward.at(m_ui32CurBlkAddr)) {
        rc = walkStopped("the read position's walk forward", m_ui32CurBlkAddr);
        goto Exit;
      }
      m_uiDataLength = uiLen;
      m_ui64LastBlkTransId = btBlkTransId(m_pSCache->getBlockPtr());
    }
  }
  // The subtractions below are right only if the piece really covers the offset.
  if (uiPosition < m_uiOffsetAtStart || uiPosition >= m_uiOffsetAtStart + m_uiDataLength) {
    rc = BT_DAMAGE(m_ui32CurBlkAddr);
    goto Exit;
  }
  // With pieces of 3000 and 2000 bytes, position 3500 lies in the second: 3000 + 2000 - 3500
  // leaves 1500 bytes in the piece, and 5000 - 3500 leaves 1500 in the value.
  m_uiDataRemaining = m_uiOffsetAtStart + m_uiDataLength - uiPosition;
  m_uiOADataRemaining = m_uiOADataLength - uiPosition;
Exit:
  releaseBlocks(false, true);
  return rc;
}

// Gives the offset of the next byte to be read, as the end of the current piece less what remains
// of it: start 3000, length 2000 and 1500 remaining give 3500. If the tree changed before the
// first read, the key is searched again and the result is 0.
RCODE F_Btree::btGetReadPosition(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT *puiPosition) {
  RCODE rc = checkState(true);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = checkReadPosition(pucKey, uiKeyLen)) == TK_OK) {
    *puiPosition = m_uiDataLength + m_uiOffsetAtStart - m_uiDataRemaining;
  }
  releaseBlocks(false, true);
  return rc;
}

// Puts the read position back at the start of the value, also after reading has begun. If the
// primary position is still valid the saved lengths are enough; otherwise btLocateEntry searches
// the key, so pucKey and *puiKeyLen must describe the current key.
RCODE F_Btree::btRewind(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen) {
  (void)uiKeyBufSize;
  RCODE rc = checkState(true);
  if (rc != TK_OK) {
    return rc;
  }
  // Reading may have moved the current position to a later piece or into a data-only chain, so it
  // first returns to the value's leaf entry.
  m_ui32CurBlkAddr = m_ui32PrimaryBlkAddr;
  m_uiCurOffset = m_uiPrimaryOffset;
  bool bValid;
  if ((rc = isPositionValid(m_ui32PrimaryBlkAddr, m_ui64PrimaryBlkTransId, &bValid)) != TK_OK) {
    return rc;
  }
  if (!bValid) {
    m_bFirstRead = false;
    m_ui64LastBlkTransId = m_ui64PrimaryBlkTransId;
    // The search works on a copy of the length, so the caller's *puiKeyLen keeps its value.
    TKUINT uiKeyLen = *puiKeyLen;
    rc = btLocateEntry(pucKey, uiKeyBufSize, &uiKeyLen, MATCH_EXACT);
    return rc;
  }
  m_uiOADataRemaining = m_uiOADataLength;
  m_uiOffsetAtStart = 0;
  m_uiDataLength = m_uiDataRemaining = m_uiPrimaryDataLen;
  m_ui64LastBlkTransId = m_ui64PrimaryBlkTransId;
  // For a data-only value m_uiPrimaryDataLen is the 4 bytes of the block address in the leaf. The
  // real length of the first piece has to come from the chain's first block.
  if (m_bDataOnlyBlock) {
    TKUINT uiValueBytes;
    m_ui32CurBlkAddr = m_ui32DOBlkAddr;
    if ((rc = readDataOnlyBlk(m_ui32DOBlkAddr, true, &uiValueBytes, nullptr)) == TK_OK) {
      m_uiDataLength = m_uiDataRemaining = uiValueBytes;
      m_ui64LastBlkTransId = btBlkTransId(m_pSCache->getBlockPtr());
    }
    releaseCurrBlock();
  }
  m_bFirstRead = false;
  m_bSetupForRead = rc == TK_OK;
  return rc;
}

// ---- Positions and counts ----

RCODE F_Btree::blockCounts(F_BTSK *pStack, TKUINT uiFirstOffset, TKUINT uiLastOffset,
                           TKUINT *puiKeyCount, TKUINT *puiElementCount) {
  TKUINT uiKeyCount = btKeyCount(pStack->pucBlk);
  // In a data leaf one key can own several entries, and only the one with BTE_FIRST counts as a
  // key. A value in three pieces there gives 1 key and 3 elements; in other blocks the two counts
  // are equal.
  bool bFirstOnly = m_bData && btBlkType(pStack->pucBlk) == BLK_TYPE_BT_LEAF_DATA;
  TKUINT uiKeys = 0, uiElements = 0;
  // uiLastOffset is included, but the key count cuts it off, so computeCounts can pass the key
  // count itself to mean the rest of the block.
  for (TKUINT uiLoop = uiFirstOffset; uiLoop <= uiLastOffset && uiLoop < uiKeyCount; uiLoop++) {
    uiElements++;
    if (bFirstOnly) {
      const TKBYTE *pucEntry;
      RCODE rc = stackEntry(pStack, uiLoop, &pucEntry);
      if (rc != TK_OK) {
        return rc;
      }
      if (!(pucEntry[0] & BTE_FIRST)) {
        continue;
      }
    }
    uiKeys++;
  }
  if (puiKeyCount) {
    *puiKeyCount = uiKeys;
  }
  if (puiElementCount) {
    *puiElementCount = uiElements;
  }
  return TK_OK;
}

// Positions by number instead of by key, which works only in a tree that keeps counts. The path in
// m_pStack then leads to the entry, so a following btGetPosition can answer from it without a
// search.
RCODE F_Btree::btPositionTo(TKUINT uiPosition, TKBYTE *pucKey, TKUINT uiKeyBufSize,
                            TKUINT *puiKeyLen) {
  // The old position is given up before the checks, so a refused call also leaves the tree
  // unpositioned.
  m_bSetupForRead = false;
  m_iStepDir = 0;
  if (!m_bOpened || !m_bCounts || m_bSetupForWrite || m_bSetupForReplace) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  if (!m_bTempDb && m_pDb->getTransType() == AMBX_NO_TRANS) {
    return DB_ERR_NO_TRANS_ACTIVE;
  }
  RCODE rc = positionToEntry(uiPosition);
  if (rc == TK_OK) {
    m_bPathAtPosition = true;
    rc = finishPositioning(m_pStack->pSCache, m_pStack->uiCurOffset, pucKey, uiKeyBufSize,
                           puiKeyLen, nullptr, nullptr, nullptr, true);
  }
  if (rc != TK_OK) {
    m_bSetupForRead = false;
  }
  releaseBlocks(false, true);
  return rc;
}

RCODE F_Btree::btGetPosition(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT *puiPosition) {
  if (!m_bOpened || !m_bSetupForRead || !m_bCounts) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  if (!m_bTempDb && m_pDb->getTransType() == AMBX_NO_TRANS) {
    return DB_ERR_NO_TRANS_ACTIVE;
  }
  RCODE rc;
  // The path may be used only if the transaction and the block change count are those saved by
  // setupReadState; for a temporary database this comparison is skipped.
  bool bUnchanged = m_bTempDb || (m_pDb->getTransID() == m_ui64CurrTransID &&
                                  blkChangeCount() == m_uiBlkChangeCnt);
  if (m_bPathAtPosition && bUnchanged && m_pStack) {
    rc = pathPosition(puiPosition);
  } else {
    // The path no longer describes the current key (a step moved only the
    // leaf position, or the tree may have changed): count by a new search.
    rc = findEntry(pucKey, uiKeyLen, MATCH_EXACT, puiPosition, nullptr, nullptr);
    if (rc == TK_OK) {
      m_bPathAtPosition = m_bStackSetup;
    }
  }
  releaseBlocks(false);
  return rc;
}

// Makes the path describe the current position again by searching the key
// of the current value's first entry.
RCODE F_Btree::rebuildPath() {
  TKBYTE ucKey[BT_MAX_KEY_SIZE];
  const TKBYTE *pucKey;
  const TKBYTE *pucEntry;
  RCODE rc = readStartBlock(m_ui32PrimaryBlkAddr, m_uiPrimaryOffset);
  if (rc != TK_OK) {
    return rc;
  }
  TKBYTE *pucBlk = m_pSCache->getBlockPtr();
  if ((rc = BT_CHECKED(btGetCheckedEntry(pucBlk, m_uiBlockSize, m_uiPrimaryOffset, &pucEntry),
                       btBlkAddr(pucBlk))) != TK_OK) {
    releaseCurrBlock();
    return rc;
  }
  TKUINT uiKeyLen = btEntryKeyLength(pucEntry, btBlkType(pucBlk), &pucKey);
  if (uiKeyLen > BT_MAX_KEY_SIZE) {
    releaseCurrBlock();
    return BT_DAMAGE(m_ui32PrimaryBlkAddr);
  }
  // The key is copied because its block is released before the search begins.
  memcpy(ucKey, pucKey, uiKeyLen);
  releaseCurrBlock();
  rc = findEntry(ucKey, uiKeyLen, MATCH_EXACT, nullptr, nullptr, nullptr);
  if (rc == TK_OK) {
    m_bPathAtPosition = true;
  }
  // ucKey ends with this call, so no level of the path may go on pointing at it.
  for (TKUINT uiLoop = 0; uiLoop < BT_MAX_LEVELS; uiLoop++) {
    m_Stack[uiLoop].pucKeyBuf = nullptr;
  }
  return rc;
}

// Fetches the blocks of two path levels again if their holds were given up; releaseBlocks(false)
// keeps address, level and offset for this. pStack2 may belong to another tree object: the block
// is read through this one, but the hold lands in the other's path and is released there.
RCODE F_Btree::getCacheBlocks(F_BTSK *pStack1, F_BTSK *pStack2) {
  F_BTSK *apStacks[2] = {pStack1, pStack2};
  for (F_BTSK *pStack : apStacks) {
    if (pStack->pSCache) {
      continue;
    }
    TKUINT32 ui32Addr = pStack->ui32BlkAddr;
    // The root is looked up in the LFILE rather than by the address saved in the path.
    if (pStack->uiLevel == m_uiRootLevel) {
      ui32Addr = m_pLFile->ui32RootBlkAddr;
    }
    F_CachedBlock *pSCache;
    RCODE rc = getTreeBlock(ui32Addr, &pSCache);
    if (rc != TK_OK) {
      return rc;
    }
    // The saved level and offset must still fit the block, since the callers go on to use them as
    // they stand.
    if (btLevel(pSCache->getBlockPtr()) != pStack->uiLevel ||
        pStack->uiCurOffset >= btKeyCount(pSCache->getBlockPtr())) {
      ScaReleaseCache(pSCache, false);
      return BT_DAMAGE(pStack->ui32BlkAddr);
    }
    pStack->pSCache = pSCache;
    pStack->pucBlk = pSCache->getBlockPtr();
    pStack->pucOffsetArray = pStack->pucBlk + btArrayStart(pStack->pucBlk);
  }
  return TK_OK;
}

namespace {

// Keys a typical block of the pair holds at the assumed fill.
TKUINT fillFactor(TKUINT uiAvgBlkFullness, TKUINT uiBlockSize, const TKBYTE *pucBlk1,
                  const TKBYTE *pucBlk2) {
  // With 4096-byte blocks that have 1096 bytes free each, 6000 bytes are used. If the two hold 200
  // entries and the assumed fullness is 3000 bytes, the result is 3000 * 200 / 6000 = 100. The
  // product is formed in 64 bits so that it does not overflow first.
  TKUINT uiUsed = 2 * uiBlockSize - btBytesAvail(pucBlk1) - btBytesAvail(pucBlk2);
  if (!uiUsed) {
    uiUsed = 1;
  }
  return static_cast<TKUINT>(static_cast<TKUINT64>(uiAvgBlkFullness) *
                             (btKeyCount(pucBlk1) + btKeyCount(pucBlk2)) / uiUsed);
}

} // namespace

// Derives the number of references from the counts stored in the upper levels: the total under the
// common parent's range, less what lies outside the range at both ends. The blocks in between are
// estimated by fill factors, and the single flag covers both results. It adds to *puiBlockCount,
// which computeCounts has set to 0.
RCODE F_Btree::getStoredCounts(F_BTSK *pFromStack, F_BTSK *pUntilStack, TKUINT *puiBlockCount,
                               TKUINT *puiRefCount, bool *pbCountsEstimated,
                               TKUINT uiAvgBlkFullness) {
  RCODE rc;
  TKUINT uiCount;
  // For neighbouring leaves the two ends are the whole range: from offset 7 of 10 entries up to
  // offset 4 in the next block gives 4 + 1 + 10 - 7 = 8.
  if (btNextBlk(pFromStack->pucBlk) == pUntilStack->ui32BlkAddr) {
    *puiRefCount =
        pUntilStack->uiCurOffset + 1 + btKeyCount(pFromStack->pucBlk) - pFromStack->uiCurOffset;
    *pbCountsEstimated = false;
    return TK_OK;
  }
  *pbCountsEstimated = true;
  // Entries of the two end blocks outside the range, then of the blocks
  // beside the path at each level up to the common parent.
  TKUINT uiOutside =
      pFromStack->uiCurOffset + (btKeyCount(pUntilStack->pucBlk) - 1 - pUntilStack->uiCurOffset);
  TKUINT uiMult = 1;
  F_BTSK *pFrom = pFromStack + 1;
  F_BTSK *pUntil = pUntilStack + 1;
  for (; pFrom < m_Stack + BT_MAX_LEVELS && pFrom->uiLevel <= m_uiRootLevel; pFrom++, pUntil++) {
    if ((rc = getCacheBlocks(pFrom, pUntil)) != TK_OK) {
      return rc;
    }
    if (pFrom->ui32BlkAddr == pUntil->ui32BlkAddr) {
      // Both ends are included here: offsets 2 and 6 are 5 entries with 3 between them.
      TKUINT uiEntries = pUntil->uiCurOffset - pFrom->uiCurOffset + 1;
      // If the range covers three children of 10 references each, starts at offset 3 of the first
      // and ends at offset 6 of the last, 3 + 3 of the 30 lie outside and 24 remain.
      if ((rc = countRangeOfKeys(pFrom->pucBlk, pFrom->uiCurOffset, pUntil->uiCurOffset + 1,
                                 &uiCount)) != TK_OK) {
        return rc;
      }
      *puiRefCount = uiCount > uiOutside ? uiCount - uiOutside : 0;
      *puiBlockCount += (uiEntries == 2 ? 1 : (uiEntries > 2 ? uiEntries - 2 : 0)) * uiMult;
      return TK_OK;
    }
    // The paths have not met yet: what lies left of the start and right of the end on this level
    // is added to the outside total.
    if ((rc = countRangeOfKeys(pFrom->pucBlk, 0, pFrom->uiCurOffset, &uiCount)) != TK_OK) {
      return rc;
    }
    uiOutside += uiCount;
    if ((rc = countRangeOfKeys(pUntil->pucBlk, pUntil->uiCurOffset + 1, btKeyCount(pUntil->pucBlk),
                               &uiCount)) != TK_OK) {
      return rc;
    }
    uiOutside += uiCount;
    TKUINT uiBetween = (btKeyCount(pFrom->pucBlk) - 1 - pFrom->uiCurOffset) + pUntil->uiCurOffset;
    *puiBlockCount += uiBetween * uiMult;
    // One level up, an entry stands for a whole block of this level, so its weight grows by the
    // typical number of entries in such a block.
    uiMult *= fillFactor(uiAvgBlkFullness, m_uiBlockSize, pFrom->pucBlk, pUntil->pucBlk);
  }
  // Two paths that have not met by the root level do not fit together as one tree.
  return BT_DAMAGE(pFromStack->ui32BlkAddr);
}

// Counts the keys from the first position to the second, both included; the first must not lie
// after the second, because offsets are subtracted unsigned. *puiBlkCount takes only blocks
// between the two leaves, so it is 0 for the same or neighbouring leaves. Without stored counts,
// the two end leaves are counted and what lies between them is estimated.
RCODE F_Btree::computeCounts(F_BTSK *pFromStack, F_BTSK *pUntilStack, TKUINT *puiBlkCount,
                             TKUINT *puiKeyCount, bool *pbTotalsEstimated,
                             TKUINT uiAvgBlkFullness) {
  RCODE rc;
  TKUINT uiKeys;
  *puiBlkCount = 0;
  *puiKeyCount = 0;
  *pbTotalsEstimated = false;
  if ((rc = getCacheBlocks(pFromStack, pUntilStack)) != TK_OK) {
    return rc;
  }
  if (pFromStack->ui32BlkAddr == pUntilStack->ui32BlkAddr) {
    return blockCounts(pFromStack, pFromStack->uiCurOffset, pUntilStack->uiCurOffset, puiKeyCount,
                       nullptr);
  }
  if (m_bCounts) {
    return getStoredCounts(pFromStack, pUntilStack, puiBlkCount, puiKeyCount, pbTotalsEstimated,
                           uiAvgBlkFullness);
  }
  if ((rc = blockCounts(pFromStack, pFromStack->uiCurOffset, btKeyCount(pFromStack->pucBlk),
                        &uiKeys, nullptr)) != TK_OK) {
    return rc;
  }
  *puiKeyCount = uiKeys;
  if ((rc = blockCounts(pUntilStack, 0, pUntilStack->uiCurOffset, &uiKeys, nullptr)) != TK_OK) {
    return rc;
  }
  *puiKeyCount += uiKeys;
  // Nothing lies between neighbouring leaves, so the sum of the two ends is exact.
  if (btNextBlk(pFromStack->pucBlk) == pUntilStack->ui32BlkAddr) {
    return TK_OK;
  }
  *pbTotalsEstimated = true;
  TKUINT uiPerBlk =
      fillFactor(uiAvgBlkFullness, m_uiBlockSize, pFromStack->pucBlk, pUntilStack->pucBlk);
  TKUINT uiMult = 1;
  F_BTSK *pFrom = pFromStack + 1;
  F_BTSK *pUntil = pUntilStack + 1;
  for (; pFrom < m_Stack + BT_MAX_LEVELS && pFrom->uiLevel <= m_uiRootLevel; pFrom++, pUntil++) {
    if ((rc = getCacheBlocks(pFrom, pUntil)) != TK_OK) {
      return rc;
    }
    if (pFrom->ui32BlkAddr == pUntil->ui32BlkAddr) {
      TKUINT uiEntries = pUntil->uiCurOffset - pFrom->uiCurOffset + 1;
      TKUINT uiBetween = uiEntries == 2 ? 1 : (uiEntries > 2 ? uiEntries - 2 : 0);
      *puiKeyCount += uiBetween * uiPerBlk;
      *puiBlkCount += uiBetween * uiMult;
      return TK_OK;
    }
    TKUINT uiBetween = (btKeyCount(pFrom->pucBlk) - 1 - pFrom->uiCurOffset) + pUntil->uiCurOffset;
    *puiKeyCount += uiBetween * uiPerBlk;
    *puiBlkCount += uiBetween * uiMult;
    // The blocks of this level are neighbours, so no further ones lie between them higher up.
    if (btNextBlk(pFrom->pucBlk) == pUntil->ui32BlkAddr) {
      return TK_OK;
    }
    TKUINT uiFill = fillFactor(uiAvgBlkFullness, m_uiBlockSize, pFrom->pucBlk, pUntil->pucBlk);
    // If a leaf holds about 50 keys and a block of this level about 100 entries, an entry on the
    // next level stands for 5000 keys and 100 leaves.
    uiPerBlk *= uiFill;
    uiMult *= uiFill;
  }
  return TK_OK;
}

// This tree marks the start of the range and pOtherTree its end. Both must be positioned and share
// the same root block. Where stepping has left a path behind, rebuildPath restores it first, since
// the counting works on the paths alone.
RCODE F_Btree::btComputeCounts(F_Btree *pOtherTree, TKUINT *puiBlocksBetween, TKUINT *puiKeys,
                               bool *pbEstimated, TKUINT uiAvgBlkFullness) {
  RCODE rc;
  if (!m_bSetupForRead || !pOtherTree->m_bSetupForRead) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  if (m_pLFile->ui32RootBlkAddr != pOtherTree->m_pLFile->ui32RootBlkAddr) {
    return TK_ERR_FAILURE;
  }
  if ((!m_bPathAtPosition && (rc = rebuildPath()) != TK_OK) ||
      (!pOtherTree->m_bPathAtPosition && (rc = pOtherTree->rebuildPath()) != TK_OK)) {
    goto Exit;
  }
  // The other tree's path is read through this tree's handle.
  rc = computeCounts(m_pStack, pOtherTree->m_pStack, puiBlocksBetween, puiKeys, pbEstimated,
                     uiAvgBlkFullness);
Exit:
  // Both objects give up their holds, because the counting also stores blocks in the other tree's
  // path.
  releaseBlocks(false);
  pOtherTree->releaseBlocks(false);
  return rc;
}
