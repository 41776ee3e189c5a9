// Toolkit B-tree: value reading, read positions, ordinals and counts.
#include "umbo/btree/tkbtree.h"

namespace {

// Clips a copy length in extractEntryData to the bytes left in the piece, in the value and in the
// buffer, by nesting two calls.
TKUINT minOf(TKUINT a, TKUINT b) {
  return a < b ? a : b;
}

// Keys a typical block of the pair holds at the assumed bytes used.
TKUINT fillFactor(TKUINT uiAvgBlkBytesUsed, TKUINT uiBlockSize, const TKBYTE *pucBlk1,
                  const TKBYTE *pucBlk2) {
  // Headers count as used here, since just the available bytes are taken off. With 4096-byte
  // blocks having 1000 and 1192 bytes available, 8192 - 2192 gives 6000 bytes used by both
  // together.
  TKUINT uiUsed = 2 * uiBlockSize - btBytesAvail(pucBlk1) - btBytesAvail(pucBlk2);
  // Two blocks that claim to be wholly available would otherwise lead to a division by zero below.
  if (!uiUsed) {
    uiUsed = 1;
  }
  // The product is formed in 64 bits before the division. With 6000 bytes used by 60 + 40 keys and
  // 3000 bytes assumed per block, the result is 3000 * 100 / 6000 = 50 keys.
  return static_cast<TKUINT>(static_cast<TKUINT64>(uiAvgBlkBytesUsed) *
                             (btKeyCount(pucBlk1) + btKeyCount(pucBlk2)) / uiUsed);
}

} // namespace

// ---------------------------------------------------------------------------
// The read state
// ---------------------------------------------------------------------------

RCODE F_ToolkitBtree::readDataOnlyBlk(TKUINT32 ui32BlkAddr, bool bFirst, TKUINT *puiValueBytes,
                                      TKUINT *puiDataOffset) {
  // The block is read and checked in a local hold first, so m_curBlk is replaced only once the new
  // block has passed. On failure the block held before stays current.
  BlkRef ref;
  RCODE rc = getBlk(ui32BlkAddr, &ref);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = BT_CHECKED(
           btCheckDataOnlyBlk(ref.pucBlk, m_uiBlockSize, bFirst, puiValueBytes, puiDataOffset),
           btBlkAddr(ref.pucBlk))) != TK_OK) {
    releaseBlk(&ref);
    return rc;
  }
  // Pointers into the block held before end here. Callers must therefore take its links and
  // address before the call and set m_pucDataPtr again afterwards.
  releaseCurrBlock();
  m_curBlk = ref;
  return TK_OK;
}

// Sets the lengths and offsets that btGetEntry, btSetReadPosition and btRewind work from. The OA
// lengths cover the whole value, the others the current piece: a 6000-byte value whose first piece
// has 3000 bytes starts with 6000 and 3000 remaining. Outside a leaf with data the lengths stay
// zero, so a read ends at once with TK_ERR_EOF.
RCODE F_ToolkitBtree::setupReadState(const TKBYTE *pucBlk, const TKBYTE *pucEntry) {
  RCODE rc;
  m_bDataOnlyBlock = false;
  m_uiDataLength = m_uiPrimaryDataLen = m_uiOADataLength = 0;
  TKUINT32 ui32DOAddr = 0;
  if (btBlkType(pucBlk) == BLK_TYPE_BT_LEAF_DATA) {
    const TKBYTE *pucData;
    m_uiDataLength = btGetEntryDataLength(pucEntry, &pucData, &m_uiOADataLength, &m_bDataOnlyBlock);
    // For a value in a chain this stays at 4, the length of the chain address held in the entry,
    // and not the length of a data piece. btRewind has to allow for that.
    m_uiPrimaryDataLen = m_uiDataLength;
    if (m_bDataOnlyBlock) {
      // The entry of a data-only value holds nothing but the 32-bit address of the chain's first
      // block, so another length cannot be followed.
      if (m_uiDataLength != 4) {
        return BT_DAMAGE(btBlkAddr(pucBlk));
      }
      ui32DOAddr = btGetU32(pucData);
    } else if (m_uiDataLength > m_uiOADataLength) {
      // A piece longer than its whole value.
      return BT_DAMAGE(btBlkAddr(pucBlk));
    }
  }
  m_uiOffsetAtStart = 0;
  m_uiOADataRemaining = m_uiOADataLength;
  m_uiDataRemaining = m_uiDataLength;
  m_ui32DOBlkAddr = 0;
  if (m_bDataOnlyBlock) {
    // The chain's first block is read into its own hold: the caller still
    // uses the leaf entry.
    BlkRef first;
    TKUINT uiValueBytes;
    if ((rc = getBlk(ui32DOAddr, &first)) != TK_OK) {
      return rc;
    }
    rc = BT_CHECKED(btCheckDataOnlyBlk(first.pucBlk, m_uiBlockSize, true, &uiValueBytes, nullptr),
                    btBlkAddr(first.pucBlk));
    // Just the byte count is wanted from this block. It is read again by readCurrBlock when data
    // is asked for.
    releaseBlk(&first);
    if (rc != TK_OK) {
      return rc;
    }
    // From here the current block is a chain block, while m_ui32PrimaryBlkAddr still names the
    // leaf with the entry. m_ui32DOBlkAddr keeps the chain's start for rewinding and for knowing
    // which block is the first.
    m_ui32DOBlkAddr = m_ui32CurBlkAddr = ui32DOAddr;
    m_uiDataLength = m_uiDataRemaining = uiValueBytes;
  }
  return TK_OK;
}

// Reads the current block and points the data pointer at the next byte of
// the current piece.
RCODE F_ToolkitBtree::readCurrBlock() {
  // No block is held between read calls, so each one comes through here to fetch the block again
  // and rebuild m_pucDataPtr from the saved counts.
  RCODE rc;
  // The counts come from the blocks read so far: a damaged one can leave
  // more to read than the piece holds.
  if (m_uiDataRemaining > m_uiDataLength) {
    return BT_DAMAGE(m_ui32CurBlkAddr);
  }
  if (m_bDataOnlyBlock) {
    TKUINT uiValueBytes, uiDataOffset;
    if ((rc = readDataOnlyBlk(m_ui32CurBlkAddr, m_ui32CurBlkAddr == m_ui32DOBlkAddr, &uiValueBytes,
                              &uiDataOffset)) != TK_OK) {
      return rc;
    }
    // The block must still hold at least the bytes noted when the piece was entered, or the data
    // pointer set below could run past its data.
    if (uiValueBytes < m_uiDataLength) {
      return BT_DAMAGE(m_ui32CurBlkAddr);
    }
    m_pucDataPtr = m_curBlk.pucBlk + uiDataOffset;
  } else {
    if ((rc = readStartBlock(m_ui32CurBlkAddr, m_uiCurOffset)) != TK_OK) {
      return rc;
    }
    const TKBYTE *pucEntry;
    const TKBYTE *pucBlk = m_curBlk.pucBlk;
    if ((rc = BT_CHECKED(btGetCheckedEntry(pucBlk, m_uiBlockSize, m_uiCurOffset, &pucEntry),
                         btBlkAddr(pucBlk))) != TK_OK) {
      return rc;
    }
    if (btBlkType(pucBlk) != BLK_TYPE_BT_LEAF_DATA ||
        btGetEntryDataLength(pucEntry, &m_pucDataPtr, nullptr, nullptr) < m_uiDataLength) {
      return BT_DAMAGE(m_ui32CurBlkAddr);
    }
  }
  // Skips what was already read from this piece: with a length of 3000 and 1200 bytes remaining,
  // the pointer moves 1800 bytes in. The check at the top keeps this difference from wrapping
  // below zero.
  m_pucDataPtr += m_uiDataLength - m_uiDataRemaining;
  return TK_OK;
}

// The entry continues the value of the key: a piece of a leaf with data
// with the same key that is not a first piece.
RCODE F_ToolkitBtree::checkContinuedEntry(const TKBYTE *pucKey, TKUINT uiKeyLen,
                                          const TKBYTE *pucEntry, TKUINT uiBlkType) {
  // A null key fails even at length zero, so a caller reading a value that runs over several leaf
  // entries must pass that value's key. An empty key that is not null matches an empty entry key
  // without a compare.
  const TKBYTE *pucEntryKey;
  TKUINT uiEntryKeyLen = btEntryKeyLength(pucEntry, uiBlkType, &pucEntryKey);
  if (uiBlkType != BLK_TYPE_BT_LEAF_DATA || uiEntryKeyLen != uiKeyLen || !pucKey ||
      (uiKeyLen && memcmp(pucEntryKey, pucKey, uiKeyLen)) ||
      (pucEntry[0] & (BTE_FIRST | BTE_DATA_ONLY))) {
    return BT_DAMAGE(m_ui32CurBlkAddr);
  }
  return TK_OK;
}

// Copies from the current position on and moves across pieces as needed. With a null buffer the
// bytes are counted and skipped instead of copied. If a later piece fails, *puiDataLen stays 0
// although part of the buffer may have been written.
RCODE F_ToolkitBtree::extractEntryData(const TKBYTE *pucKey, TKUINT uiKeyLen, TKBYTE *pucBuffer,
                                       TKUINT uiBufSize, TKUINT *puiDataLen) {
  RCODE rc;
  TKUINT uiCopied = 0;
  *puiDataLen = 0;
  if (!m_uiOADataRemaining) {
    return TK_ERR_EOF;
  }
  while (m_uiOADataRemaining && uiCopied < uiBufSize) {
    // The value's own remainder limits the copy too, so bytes a piece holds beyond the end of the
    // value are not handed out.
    TKUINT uiLen = minOf(minOf(m_uiDataRemaining, m_uiOADataRemaining), uiBufSize - uiCopied);
    if (pucBuffer && uiLen) {
      memcpy(pucBuffer + uiCopied, m_pucDataPtr, uiLen);
    }
    m_pucDataPtr += uiLen;
    m_uiDataRemaining -= uiLen;
    m_uiOADataRemaining -= uiLen;
    uiCopied += uiLen;
    // The next piece is entered as soon as this one is used up, even if the buffer is full. After
    // reading 3000 bytes of a 5000-byte value cut 3000 + 2000, the state already stands at the
    // start of the second piece.
    if (m_uiDataRemaining || !m_uiOADataRemaining) {
      continue;
    }
    // The piece is used up: on to the next one.
    const TKBYTE *pucBlk = m_curBlk.pucBlk;
    if (m_bDataOnlyBlock) {
      // The link and the current address are saved now because readDataOnlyBlk gives up the block
      // they come from.
      TKUINT32 ui32Next = btNextBlk(pucBlk);
      TKUINT uiValueBytes, uiDataOffset;
      TKUINT32 ui32Cur = m_ui32CurBlkAddr;
      // Bytes of the value are still due here, so a chain that ends, or a block that links to
      // itself, is damage and not the end of the data.
      if (!ui32Next || ui32Next == m_ui32CurBlkAddr) {
        return BT_DAMAGE(m_ui32CurBlkAddr);
      }
      if ((rc = readDataOnlyBlk(ui32Next, false, &uiValueBytes, &uiDataOffset)) != TK_OK) {
        return rc;
      }
      // An empty block inside the chain, or one that does not lead back.
      if (!uiValueBytes || btPrevBlk(m_curBlk.pucBlk) != ui32Cur) {
        return BT_DAMAGE(m_ui32CurBlkAddr);
      }
      // Moved only after the back link has been checked. Until then damage is reported against the
      // block whose link was followed.
      m_ui32CurBlkAddr = ui32Next;
      m_pucDataPtr = m_curBlk.pucBlk + uiDataOffset;
      m_uiDataLength = uiValueBytes;
    } else {
      if ((rc = advanceToNextElement()) != TK_OK) {
        // The tree ending in the middle of a value must not reach the caller as TK_ERR_EOF, which
        // stands for a value read to its end.
        return rc == TK_ERR_EOF ? BT_DAMAGE(m_ui32CurBlkAddr) : rc;
      }
      const TKBYTE *pucEntry;
      // The step may have changed the held block, so the block pointer is taken again before the
      // entry is looked up.
      pucBlk = m_curBlk.pucBlk;
      if ((rc = BT_CHECKED(btGetCheckedEntry(pucBlk, m_uiBlockSize, m_uiCurOffset, &pucEntry),
                           btBlkAddr(pucBlk))) != TK_OK ||
          (rc = checkContinuedEntry(pucKey, uiKeyLen, pucEntry, btBlkType(pucBlk))) != TK_OK) {
        return rc;
      }
      m_uiDataLength = btGetEntryDataLength(pucEntry, &m_pucDataPtr, nullptr, nullptr);
      // A piece without bytes would let the loop go on without using up any of the value, so links
      // running in a circle could keep it turning.
      if (!m_uiDataLength) {
        return BT_DAMAGE(m_ui32CurBlkAddr);
      }
    }
    m_uiDataRemaining = m_uiDataLength;
    // None of the new piece has been used yet, so the bytes consumed so far are its start offset:
    // 5000 - 2000 = 3000 for the second piece of 3000 + 2000.
    m_uiOffsetAtStart = m_uiOADataLength - m_uiOADataRemaining;
  }
  *puiDataLen = uiCopied;
  return TK_OK;
}

// Reads the next part of the current value, so repeated calls walk through it until TK_ERR_EOF.
// The counts carry the position from call to call, while the block is released each time. A buffer
// size of 0 returns TK_OK with length 0 as long as data remains.
RCODE F_ToolkitBtree::btGetEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, TKBYTE *pucData,
                                 TKUINT uiDataBufSize, TKUINT *puiDataLen) {
  RCODE rc = checkOpen();
  *puiDataLen = 0;
  if (rc != TK_OK) {
    return rc;
  }
  if (!m_bSetupForRead || m_bSetupForWrite || m_bSetupForReplace) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  if (!m_uiOADataRemaining) {
    return TK_ERR_EOF;
  }
  if ((rc = readCurrBlock()) == TK_OK) {
    rc = extractEntryData(pucKey, uiKeyLen, pucData, uiDataBufSize, puiDataLen);
  }
  releaseCurrBlock();
  return rc;
}

// Moves the read position inside the current value by walking its pieces back or forward from the
// current one. The position must be below the value's length, so the end itself is refused, and
// for an empty value every position is. The key is needed when the pieces are leaf entries.
RCODE F_ToolkitBtree::btSetReadPosition(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiPosition) {
  RCODE rc = checkOpen();
  if (rc != TK_OK) {
    return rc;
  }
  if (!m_bSetupForRead || m_bSetupForWrite || m_bSetupForReplace) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  if (uiPosition >= m_uiOADataLength) {
    // The caller's offset, not the tree, is wrong.
    return TK_ERR_INVALID_PARM;
  }
  // A position inside the current piece needs no block at all, just the two remaining counts set
  // at the end.
  if (uiPosition < m_uiOffsetAtStart || uiPosition >= m_uiOffsetAtStart + m_uiDataLength) {
    // Pieces may be as short as one byte: a walk over blocks whose links
    // loop must end before the offset is reached.
    F_BtChainGuard guard;
    if ((rc = readCurrBlock()) != TK_OK) {
      goto Exit;
    }
    // The walk's starting block is entered first, so that coming back to it can be noticed as
    // well.
    guard.at(m_ui32CurBlkAddr);
    // With pieces of 3000, 2000 and 1000 bytes, going from the third (start 5000) to position 3500
    // takes one step back: the start becomes 5000 - 2000 = 3000, which is not above 3500.
    while (uiPosition < m_uiOffsetAtStart) {
      const TKBYTE *pucBlk = m_curBlk.pucBlk;
      TKUINT uiLen;
      if (m_bDataOnlyBlock) {
        TKUINT32 ui32Prev = btPrevBlk(pucBlk);
        TKUINT32 ui32Cur = m_ui32CurBlkAddr;
        // The start offset is still above zero, so there must be a block before this one. Standing
        // on the chain's first block already means that the offsets and the chain disagree.
        if (!ui32Prev || ui32Cur == m_ui32DOBlkAddr || ui32Prev == ui32Cur) {
          rc = BT_DAMAGE(m_ui32CurBlkAddr);
          goto Exit;
        }
        if ((rc = readDataOnlyBlk(ui32Prev, ui32Prev == m_ui32DOBlkAddr, &uiLen, nullptr)) !=
            TK_OK) {
          goto Exit;
        }
        // The block before must link forward to the one just left, otherwise the two do not belong
        // to the same chain.
        if (btNextBlk(m_curBlk.pucBlk) != ui32Cur) {
          rc = BT_DAMAGE(m_ui32CurBlkAddr);
          goto Exit;
        }
        m_ui32CurBlkAddr = ui32Prev;
      } else {
        const TKBYTE *pucEntry;
        const TKBYTE *pucEntryKey;
        if ((rc = backupToPrevElement()) != TK_OK) {
          rc = rc == TK_ERR_BOF ? BT_DAMAGE(m_ui32CurBlkAddr) : rc;
          goto Exit;
        }
        pucBlk = m_curBlk.pucBlk;
        if ((rc = BT_CHECKED(btGetCheckedEntry(pucBlk, m_uiBlockSize, m_uiCurOffset, &pucEntry),
                             btBlkAddr(pucBlk))) != TK_OK) {
          goto Exit;
        }
        TKUINT uiEntryKeyLen = btEntryKeyLength(pucEntry, btBlkType(pucBlk), &pucEntryKey);
        // checkContinuedEntry cannot be used on the way back, because the walk may rightly end on
        // the value's first piece, which it refuses. The key compare alone tells that the value
        // was not left.
        if (btBlkType(pucBlk) != BLK_TYPE_BT_LEAF_DATA || uiEntryKeyLen != uiKeyLen || !pucKey ||
            (uiKeyLen && memcmp(pucEntryKey, pucKey, uiKeyLen))) {
          rc = BT_DAMAGE(m_ui32CurBlkAddr);
          goto Exit;
        }
        uiLen = btGetEntryDataLength(pucEntry, nullptr, nullptr, nullptr);
      }
      // A piece longer than the offset still to go back would make the subtraction below wrap
      // around, and an empty one would bring the walk no nearer.
      if (uiLen > m_uiOffsetAtStart || !uiLen || guard.at(m_ui32CurBlkAddr)) {
        rc = BT_DAMAGE(m_ui32CurBlkAddr);
        goto Exit;
      }
      m_uiOffsetAtStart -= uiLen;
      m_uiDataLength = uiLen;
    }
    while (uiPosition >= m_uiOffsetAtStart + m_uiDataLength) {
      const TKBYTE *pucBlk = m_curBlk.pucBlk;
      TKUINT uiLen;
      // The old piece's length is added while m_uiDataLength still describes it. It takes on the
      // new length further down.
      m_uiOffsetAtStart += m_uiDataLength;
      if (m_bDataOnlyBlock) {
        TKUINT32 ui32Next = btNextBlk(pucBlk);
        TKUINT32 ui32Cur = m_ui32CurBlkAddr;
        if (!ui32Next || ui32Next == ui32Cur) {
          rc = BT_DAMAGE(m_ui32CurBlkAddr);
          goto Exit;
        }
        if ((rc = readDataOnlyBlk(ui32Next, false, &uiLen, nullptr)) != TK_OK) {
          goto Exit;
        }
        if (!uiLen || btPrevBlk(m_curBlk.pucBlk) != ui32Cur) {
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
        pucBlk = m_curBlk.pucBlk;
        if ((rc = BT_CHECKED(btGetCheckedEntry(pucBlk, m_uiBlockSize, m_uiCurOffset, &pucEntry),
                             btBlkAddr(pucBlk))) != TK_OK ||
            (rc = checkContinuedEntry(pucKey, uiKeyLen, pucEntry, btBlkType(pucBlk))) != TK_OK) {
          goto Exit;
        }
        uiLen = btGetEntryDataLength(pucEntry, nullptr, nullptr, nullptr);
        if (!uiLen) {
          rc = BT_DAMAGE(m_ui32CurBlkAddr);
          goto Exit;
        }
      }
      m_uiDataLength = uiLen;
      if (guard.at(m_ui32CurBlkAddr)) {
        rc = BT_DAMAGE(m_ui32CurBlkAddr);
        goto Exit;
      }
    }
  }
  if (uiPosition < m_uiOffsetAtStart || uiPosition >= m_uiOffsetAtStart + m_uiDataLength) {
    rc = BT_DAMAGE(m_ui32CurBlkAddr);
    goto Exit;
  }
  // For position 3500 in the piece that starts at 3000 with 2000 bytes, 1500 remain in the piece.
  // In a value of 6000 bytes 2500 remain in all. readCurrBlock finds the byte from these counts
  // later.
  m_uiDataRemaining = m_uiOffsetAtStart + m_uiDataLength - uiPosition;
  m_uiOADataRemaining = m_uiOADataLength - uiPosition;
Exit:
  releaseCurrBlock();
  return rc;
}

// Works from the counts alone, without reading a block, and also answers while a write or replace
// is set up. A piece starting at 3000 with 2000 bytes, 1500 of them unread, gives 2000 + 3000 -
// 1500 = 3500.
RCODE F_ToolkitBtree::btGetReadPosition(TKUINT *puiPosition) {
  RCODE rc = checkOpen();
  if (rc != TK_OK) {
    return rc;
  }
  if (!m_bSetupForRead) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  *puiPosition = m_uiDataLength + m_uiOffsetAtStart - m_uiDataRemaining;
  return TK_OK;
}

// Puts the read position back to the value's first byte without searching the tree again.
RCODE F_ToolkitBtree::btRewind() {
  RCODE rc = checkOpen();
  if (rc != TK_OK) {
    return rc;
  }
  if (!m_bSetupForRead || m_bSetupForWrite || m_bSetupForReplace) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  m_ui32CurBlkAddr = m_ui32PrimaryBlkAddr;
  m_uiCurOffset = m_uiPrimaryOffset;
  m_uiOADataRemaining = m_uiOADataLength;
  m_uiOffsetAtStart = 0;
  m_uiDataLength = m_uiDataRemaining = m_uiPrimaryDataLen;
  // The saved primary length is that of the chain address in the leaf entry, so for a chain the
  // first block is read again to learn how many data bytes it holds.
  if (m_bDataOnlyBlock) {
    TKUINT uiValueBytes;
    m_ui32CurBlkAddr = m_ui32DOBlkAddr;
    if ((rc = readDataOnlyBlk(m_ui32DOBlkAddr, true, &uiValueBytes, nullptr)) == TK_OK) {
      m_uiDataLength = m_uiDataRemaining = uiValueBytes;
    }
    releaseCurrBlock();
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Ordinals
// ---------------------------------------------------------------------------

// Keys among entries uiFirstOffset..uiLastOffset of a block: first pieces
// in a leaf with data, every entry elsewhere.
RCODE F_ToolkitBtree::blockCounts(const TKBYTE *pucBlk, TKUINT uiFirstOffset, TKUINT uiLastOffset,
                                  TKUINT *puiKeyCount) {
  // uiLastOffset is inclusive but may lie past the last entry, since the loop also stops at the
  // key count; computeCounts passes the key count itself for "up to the end". A leaf with a first
  // piece, a continued piece and another first piece counts as 2. The end marker btCreate builds
  // has BTE_FIRST set and counts if it is in range.
  TKUINT uiKeyCount = btKeyCount(pucBlk);
  bool bFirstOnly = btBlkType(pucBlk) == BLK_TYPE_BT_LEAF_DATA;
  TKUINT uiKeys = 0;
  for (TKUINT uiLoop = uiFirstOffset; uiLoop <= uiLastOffset && uiLoop < uiKeyCount; uiLoop++) {
    const TKBYTE *pucEntry;
    RCODE rc =
        BT_CHECKED(btGetCheckedEntry(pucBlk, m_uiBlockSize, uiLoop, &pucEntry), btBlkAddr(pucBlk));
    if (rc != TK_OK) {
      return rc;
    }
    if (!bFirstOnly || (pucEntry[0] & BTE_FIRST)) {
      uiKeys++;
    }
  }
  *puiKeyCount = uiKeys;
  return TK_OK;
}

// Finds an entry by its ordinal, which works only in a tree opened with counts, and makes it the
// current value as btLocateEntry does.
RCODE F_ToolkitBtree::btPositionTo(TKUINT uiPosition, TKBYTE *pucKey, TKUINT uiKeyBufSize,
                                   TKUINT *puiKeyLen) {
  RCODE rc = checkOpen();
  if (rc != TK_OK) {
    return rc;
  }
  m_bSetupForRead = false;
  m_iStepDir = 0;
  if (!m_bCounts || m_bSetupForWrite || m_bSetupForReplace) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  releaseCurrBlock();
  if ((rc = positionToEntry(uiPosition)) == TK_OK) {
    // The leaf reference borrows the path's hold and must not be released itself.
    // releaseBlocks(false) below gives the hold back and keeps the addresses for later steps.
    BlkRef leaf{m_pStack->pBlock, m_pStack->pucBlk, m_pStack->ui32BlkAddr};
    rc = finishPositioning(&leaf, m_pStack->uiCurOffset, pucKey, uiKeyBufSize, puiKeyLen, nullptr,
                           nullptr, nullptr, true);
    if (rc != TK_OK && rc != TK_ERR_EOF && rc != TK_ERR_BUFFER_OVERFLOW) {
      m_bSetupForRead = false;
    }
  } else {
    releaseBlocks(true);
  }
  releaseBlocks(false);
  releaseCurrBlock();
  return rc;
}

// Whether the path runs from the current entry up to the root, so that the
// ordinal can be counted along it (a hinted search fills only the leaf).
bool F_ToolkitBtree::pathComplete() const {
  if (!m_bStackSetup || !m_pStack || m_uiRootLevel >= BT_MAX_LEVELS) {
    return false;
  }
  // A level that was reset has address 0, and one that was not filled may carry another level
  // number. Either means the path has a gap.
  for (TKUINT uiLevel = m_pStack->uiLevel; uiLevel <= m_uiRootLevel; uiLevel++) {
    if (!m_Stack[uiLevel].ui32BlkAddr || m_Stack[uiLevel].uiLevel != uiLevel) {
      return false;
    }
  }
  // A root that has changed since the search makes the path too short or wrong, even if each of
  // its levels is filled.
  return m_Stack[m_uiRootLevel].ui32BlkAddr == m_ui32RootBlkAddr;
}

// Makes the path describe the current value again by searching the key of
// its first entry from the root.
RCODE F_ToolkitBtree::rebuildPath() {
  TKBYTE ucKey[BT_MAX_KEY_SIZE];
  const TKBYTE *pucKey;
  const TKBYTE *pucEntry;
  RCODE rc = readStartBlock(m_ui32PrimaryBlkAddr, m_uiPrimaryOffset);
  if (rc != TK_OK) {
    return rc;
  }
  const TKBYTE *pucBlk = m_curBlk.pucBlk;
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
  // The key is copied because the block it lies in is released before the search. The length check
  // above keeps it within the buffer.
  memcpy(ucKey, pucKey, uiKeyLen);
  releaseCurrBlock();
  // An empty key leads down the last entries to the end marker.
  rc = findEntry(ucKey, uiKeyLen, uiKeyLen ? MATCH_EXACT : MATCH_INCL, nullptr, nullptr, nullptr);
  // The levels outlive this call but ucKey does not, so no level may keep a pointer to it.
  for (TKUINT uiLoop = 0; uiLoop < BT_MAX_LEVELS; uiLoop++) {
    m_Stack[uiLoop].pucKeyBuf = nullptr;
  }
  // The search has to land on the very entry the read state names. Another place would give the
  // ordinal of some other entry.
  if (rc == TK_OK && (m_pStack->ui32BlkAddr != m_ui32PrimaryBlkAddr ||
                      m_pStack->uiCurOffset != m_uiPrimaryOffset)) {
    rc = BT_DAMAGE(m_ui32PrimaryBlkAddr);
  }
  return rc;
}

RCODE F_ToolkitBtree::btGetPosition(TKUINT *puiPosition) {
  RCODE rc = checkOpen();
  if (rc != TK_OK) {
    return rc;
  }
  if (!m_bSetupForRead || !m_bCounts) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  // A path left by a full search or a step is used as it is. Just an incomplete one costs another
  // search from the root.
  if (!pathComplete() && (rc = rebuildPath()) != TK_OK) {
    releaseBlocks(false);
    return rc;
  }
  rc = pathPosition(puiPosition);
  releaseBlocks(false);
  return rc;
}

// ---------------------------------------------------------------------------
// Counting between two positions
// ---------------------------------------------------------------------------

// The block of a path at uiLevel (the path's own levels are indexed by
// level), read afresh; the root level reads the root. Its index must lie
// inside it.
RCODE F_ToolkitBtree::getLevelBlock(const SearchLevel *pStack, TKUINT uiLevel, TKUINT uiRootLevel,
                                    BlkRef *pRef) {
  // pStack points at the path's own level inside an array indexed by level, so going back by its
  // uiLevel reaches entry 0. From an entry at level 1, asking for level 3 gives the entry two
  // places on.
  const SearchLevel *pLevel = pStack - pStack->uiLevel + uiLevel;
  TKUINT32 ui32Addr = uiLevel == uiRootLevel ? m_ui32RootBlkAddr : pLevel->ui32BlkAddr;
  if (!ui32Addr || pLevel->uiLevel != uiLevel) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  RCODE rc = getTreeBlock(ui32Addr, pRef);
  if (rc != TK_OK) {
    return rc;
  }
  if (btLevel(pRef->pucBlk) != uiLevel || pLevel->uiCurOffset >= btKeyCount(pRef->pucBlk)) {
    releaseBlk(pRef);
    return BT_DAMAGE(ui32Addr);
  }
  return TK_OK;
}

RCODE F_ToolkitBtree::computeCounts(SearchLevel *pFromStack, SearchLevel *pUntilStack,
                                    TKUINT *puiBlkCount, TKUINT *puiKeyCount,
                                    bool *pbTotalsEstimated, TKUINT uiAvgBlkBytesUsed) {
  RCODE rc = checkOpen();
  *puiBlkCount = 0;
  *puiKeyCount = 0;
  *pbTotalsEstimated = false;
  if (rc != TK_OK) {
    return rc;
  }
  // Both paths are climbed in step below, so they have to start at the same level.
  if (!pFromStack || !pUntilStack || pFromStack->uiLevel != pUntilStack->uiLevel ||
      pFromStack->uiLevel >= BT_MAX_LEVELS) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  BlkRef root;
  if ((rc = getTreeBlock(m_ui32RootBlkAddr, &root)) != TK_OK) {
    return rc;
  }
  TKUINT uiRootLevel = btLevel(root.pucBlk);
  releaseBlk(&root);
  TKUINT uiLevel = pFromStack->uiLevel;
  if (uiLevel > uiRootLevel) {
    return BT_DAMAGE(m_ui32RootBlkAddr);
  }
  BlkRef from;
  BlkRef until;
  if ((rc = getLevelBlock(pFromStack, uiLevel, uiRootLevel, &from)) != TK_OK) {
    return rc;
  }
  if ((rc = getLevelBlock(pUntilStack, uiLevel, uiRootLevel, &until)) != TK_OK) {
    releaseBlk(&from);
    return rc;
  }
  TKUINT uiFromIdx = pFromStack->uiCurOffset;
  TKUINT uiUntilIdx = pUntilStack->uiCurOffset;
  TKUINT uiKeys;
  // How many blocks at the starting level one entry stands for. One level up it is exactly 1, and
  // higher up it is multiplied by the estimated fill.
  TKUINT uiMult = 1;
  // Both ends one level up, both ways of counting: their blocks, and the
  // entries of those blocks the two paths went down through.
  const auto climb = [&](TKUINT uiUp, TKUINT *puiF, TKUINT *puiU) -> RCODE {
    releaseBlk(&from);
    releaseBlk(&until);
    RCODE rcUp;
    if ((rcUp = getLevelBlock(pFromStack, uiUp, uiRootLevel, &from)) != TK_OK ||
        (rcUp = getLevelBlock(pUntilStack, uiUp, uiRootLevel, &until)) != TK_OK) {
      return rcUp;
    }
    *puiF = (pFromStack - uiLevel + uiUp)->uiCurOffset;
    *puiU = (pUntilStack - uiLevel + uiUp)->uiCurOffset;
    return TK_OK;
  };
  // With both ends in one block the count is exact and no blocks lie between. An end before the
  // start is a caller's mistake here, not damage.
  if (from.ui32Addr == until.ui32Addr) {
    rc = uiUntilIdx < uiFromIdx ? TK_ERR_BTREE_BAD_STATE
                                : blockCounts(from.pucBlk, uiFromIdx, uiUntilIdx, puiKeyCount);
    goto Exit;
  }
  // Neighbouring blocks give an exact sum: from entry 40 of 50 up to entry 4 of the next block is
  // 4 + 1 + 50 - 40 = 15. Otherwise the climb below counts too much at first and then takes off
  // what lies outside.
  if (m_bCounts) {
    // Entries between the two ends: every leaf entry below the common
    // parent's entries from the one side to the other, less those lying
    // outside the two positions on the way up.
    if (btNextBlk(from.pucBlk) == until.ui32Addr) {
      *puiKeyCount = uiUntilIdx + 1 + btKeyCount(from.pucBlk) - uiFromIdx;
      goto Exit;
    }
    *pbTotalsEstimated = true;
    // If the first block has 50 entries with the start at 40, and the last has 60 with the end at
    // 4, then 40 + (60 - 1 - 4) = 95 entries lie outside the range.
    TKUINT uiOutside = uiFromIdx + (btKeyCount(until.pucBlk) - 1 - uiUntilIdx);
    // Above the leaves an entry stands for many keys, so the counts below the outside entries are
    // summed instead of the entries themselves.
    if (uiLevel > 0) {
      TKUINT uiBefore, uiAfter;
      if ((rc = countRangeOfKeys(from.pucBlk, 0, uiFromIdx, &uiBefore)) != TK_OK ||
          (rc = countRangeOfKeys(until.pucBlk, uiUntilIdx + 1, btKeyCount(until.pucBlk),
                                 &uiAfter)) != TK_OK) {
        goto Exit;
      }
      uiOutside = uiBefore + uiAfter;
    }
    // At the root level both sides read the same block, so the climb finds a common parent there
    // at the latest.
    for (TKUINT uiUp = uiLevel + 1; uiUp <= uiRootLevel; uiUp++) {
      TKUINT uiF, uiU;
      if ((rc = climb(uiUp, &uiF, &uiU)) != TK_OK) {
        goto Exit;
      }
      TKUINT uiCount;
      if (from.ui32Addr == until.ui32Addr) {
        if (uiU < uiF) {
          rc = BT_DAMAGE(from.ui32Addr);
          goto Exit;
        }
        TKUINT uiEntries = uiU - uiF + 1;
        // The range covers both end entries whole. With 50, 30 and 60 keys below three entries and
        // 95 outside, the result is 140 - 95 = 45: 10 from the first block, 30 between and 5 from
        // the last.
        if ((rc = countRangeOfKeys(from.pucBlk, uiF, uiU + 1, &uiCount)) != TK_OK) {
          goto Exit;
        }
        *puiKeyCount = uiCount > uiOutside ? uiCount - uiOutside : 0;
        *puiBlkCount += (uiEntries == 2 ? 1 : (uiEntries > 2 ? uiEntries - 2 : 0)) * uiMult;
        goto Exit;
      }
      // No common parent yet: what hangs left of the start's path and right of the end's path at
      // this level lies outside as well.
      if ((rc = countRangeOfKeys(from.pucBlk, 0, uiF, &uiCount)) != TK_OK) {
        goto Exit;
      }
      uiOutside += uiCount;
      if ((rc = countRangeOfKeys(until.pucBlk, uiU + 1, btKeyCount(until.pucBlk), &uiCount)) !=
          TK_OK) {
        goto Exit;
      }
      uiOutside += uiCount;
      *puiBlkCount += ((btKeyCount(from.pucBlk) - 1 - uiF) + uiU) * uiMult;
      // With an estimated 50 entries per block here, each entry one level higher stands for 50
      // times as many blocks.
      uiMult *= fillFactor(uiAvgBlkBytesUsed, m_uiBlockSize, from.pucBlk, until.pucBlk);
    }
    rc = BT_DAMAGE(from.ui32Addr);
    goto Exit;
  }

  // Without counts: the keys of the two end blocks, and an estimate of
  // those in the blocks between from the levels above.
  if ((rc = blockCounts(from.pucBlk, uiFromIdx, btKeyCount(from.pucBlk), &uiKeys)) != TK_OK) {
    goto Exit;
  }
  *puiKeyCount = uiKeys;
  if ((rc = blockCounts(until.pucBlk, 0, uiUntilIdx, &uiKeys)) != TK_OK) {
    goto Exit;
  }
  *puiKeyCount += uiKeys;
  if (btNextBlk(from.pucBlk) == until.ui32Addr) {
    goto Exit;
  }
  *pbTotalsEstimated = true;
  {
    // The keys assumed for each block between the ends, judged from how densely the two end blocks
    // are filled.
    TKUINT uiPerBlk = fillFactor(uiAvgBlkBytesUsed, m_uiBlockSize, from.pucBlk, until.pucBlk);
    for (TKUINT uiUp = uiLevel + 1; uiUp <= uiRootLevel; uiUp++) {
      TKUINT uiF, uiU;
      if ((rc = climb(uiUp, &uiF, &uiU)) != TK_OK) {
        goto Exit;
      }
      if (from.ui32Addr == until.ui32Addr) {
        TKUINT uiEntries = uiU >= uiF ? uiU - uiF + 1 : 0;
        TKUINT uiBetween = uiEntries == 2 ? 1 : (uiEntries > 2 ? uiEntries - 2 : 0);
        *puiKeyCount += uiBetween * uiPerBlk;
        *puiBlkCount += uiBetween * uiMult;
        goto Exit;
      }
      // Entries right of the start's path plus those left of the end's path. With the start at 7
      // of 10 entries and the end at 2, (10 - 1 - 7) + 2 = 4 blocks lie between; at 50 keys each
      // they add 200.
      TKUINT uiBetween = (btKeyCount(from.pucBlk) - 1 - uiF) + uiU;
      *puiKeyCount += uiBetween * uiPerBlk;
      *puiBlkCount += uiBetween * uiMult;
      // Neighbours at this level have nothing between them, so higher levels can add nothing.
      if (btNextBlk(from.pucBlk) == until.ui32Addr) {
        goto Exit;
      }
      TKUINT uiFill = fillFactor(uiAvgBlkBytesUsed, m_uiBlockSize, from.pucBlk, until.pucBlk);
      uiPerBlk *= uiFill;
      uiMult *= uiFill;
    }
  }
Exit:
  // Reached with zero, one or two blocks held, since climb may fail halfway. releaseBlk passes
  // over an empty reference.
  releaseBlk(&from);
  releaseBlk(&until);
  return rc;
}
