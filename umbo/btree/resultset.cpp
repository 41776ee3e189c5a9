// Result sets: entries collected in blocks, sorted block by block, spilled
// to a multi-file set, merged run by run, and read back in order.
#include <string.h>

#include "umbo/btree/resultset_imp.h"
#include "umbo/files/file_imp.h"

namespace {

// Clearing the low three bits after adding 7 gives the next multiple of 8: 13 becomes 20, then 16,
// while 0 and 16 stay as they are. F_ResultSet::addEntry checks an entry's size with the same
// rounding that F_ResultSetBlk::addEntry uses to store it; if they differed, an accepted entry
// might not fit even an empty block.
inline TKUINT64 roundUp8(TKUINT64 ui64Length) {
  return (ui64Length + 7) & ~(TKUINT64)7;
}

// A variable-length entry's slot: {u32 offset from the data's start, u32
// length}.
inline void getSlot(const TKBYTE *pucSlot, TKUINT32 *pui32Offset, TKUINT32 *pui32Length) {
  // Copying the bytes spares the slot any alignment need. Both numbers are in native byte order,
  // so a spill file can only be read on a machine of the same order.
  memcpy(pui32Offset, pucSlot, 4);
  memcpy(pui32Length, pucSlot + 4, 4);
}
inline void putSlot(TKBYTE *pucSlot, TKUINT32 ui32Offset, TKUINT32 ui32Length) {
  memcpy(pucSlot, &ui32Offset, 4);
  memcpy(pucSlot + 4, &ui32Length, 4);
}

} // namespace

// ===========================================================================
// F_ResultSetBlk
// ===========================================================================

F_ResultSetBlk::F_ResultSetBlk()
    : m_pNext(nullptr), m_pPrev(nullptr), m_pCompare(nullptr), m_pucBlockBuf(nullptr),
      m_pucEndPoint(nullptr), m_ppMultiFileHdl(nullptr), m_ui64BlkEntryPosition(0),
      m_uiLengthRemaining(0), m_uiBufferSize(0), m_i64EntryPos(-1), m_uiEntrySize(0),
      m_bEntriesInOrder(false), m_bFixedEntrySize(false), m_bPositioned(false),
      m_bModifiedEntry(false), m_bDuplicateFound(false), m_bDropDuplicates(false) {
  // This value marks a block that has no place in a file yet. setBuffer tests it to choose between
  // reading the block and trusting the buffer, and write tests it to choose between the file's end
  // and the old place.
  m_hdr.ui64FilePos = TK_RS_NOT_WRITTEN;
  m_hdr.ui64EntryCount = 0;
  m_hdr.ui64BlockSize = 0;
  m_hdr.ui64FirstInRun = 0;
  m_hdr.ui64LastInRun = 0;
}

// Nothing is written and no buffer is freed here: the buffer belongs to the result set, and an
// entry modified since the last write is lost unless setBuffer(nullptr, 0) ran first.
F_ResultSetBlk::~F_ResultSetBlk() {
  if (m_pCompare) {
    m_pCompare->Release();
  }
}

// Makes the block empty and unloaded, also when it was in use before, as resetResultSet needs. It
// keeps the address of the set's handle pointer, not the handle, because the first block is made
// before a spill file handle exists.
void F_ResultSetBlk::setup(IF_MultiFileHdl **ppMultiFileHdl, IF_ResultSetCompare *pCompare,
                           TKUINT uiEntrySize, bool bFirstInRun, bool bDropDuplicates,
                           bool bEntriesInOrder) {
  m_ppMultiFileHdl = ppMultiFileHdl;
  // The new comparator is referenced before the old one is released, so that passing the one
  // already held cannot destroy it in between.
  if (pCompare) {
    pCompare->AddRef();
  }
  if (m_pCompare) {
    m_pCompare->Release();
  }
  m_pCompare = pCompare;
  // An entry size of 0 selects variable-length entries, for which m_uiEntrySize holds the size of
  // a slot instead.
  m_bFixedEntrySize = uiEntrySize != 0;
  m_uiEntrySize = m_bFixedEntrySize ? uiEntrySize : TK_RS_SLOT_SIZE;
  m_hdr.ui64FilePos = TK_RS_NOT_WRITTEN;
  m_hdr.ui64EntryCount = 0;
  m_hdr.ui64BlockSize = 0;
  m_hdr.ui64FirstInRun = bFirstInRun ? 1 : 0;
  m_hdr.ui64LastInRun = 0;
  m_bDropDuplicates = bDropDuplicates;
  // When true, flush takes the entries as sorted and neither sorts them nor looks for duplicates.
  m_bEntriesInOrder = bEntriesInOrder;
  m_bPositioned = false;
  m_bModifiedEntry = false;
  m_bDuplicateFound = false;
  m_pucBlockBuf = nullptr;
  m_pucEndPoint = nullptr;
  m_uiLengthRemaining = 0;
  m_i64EntryPos = -1;
  m_ui64BlkEntryPosition = 0;
}

// While a variable-length block is being filled this is the whole buffer, since the block size
// then includes the gap between slots and data; squeeze takes the gap out.
TKUINT F_ResultSetBlk::usedBytes(void) const {
  return (TKUINT)m_hdr.ui64BlockSize;
}

// The index is not checked: it must be below the entry count, and the block must be loaded. The
// pointer leads into the block's buffer, so it goes stale as soon as that buffer is given to
// another block.
void F_ResultSetBlk::entryAt(TKUINT64 ui64Index, const TKBYTE **ppucEntry,
                             TKUINT *puiEntryLength) const {
  if (m_bFixedEntrySize) {
    *ppucEntry = m_pucBlockBuf + ui64Index * m_uiEntrySize;
    *puiEntryLength = m_uiEntrySize;
  } else {
    TKUINT32 ui32Offset;
    TKUINT32 ui32Length;
    getSlot(m_pucBlockBuf + ui64Index * TK_RS_SLOT_SIZE, &ui32Offset, &ui32Length);
    *ppucEntry = m_pucBlockBuf + ui32Offset;
    *puiEntryLength = ui32Length;
  }
}

// A null buffer unloads the block and any other loads it. Loading puts the position before the
// first entry, so a caller that needs the old position has to set it again.
RCODE F_ResultSetBlk::setBuffer(TKBYTE *pucBuffer, TKUINT uiBufferSize) {
  RCODE rc;

  if (!pucBuffer) {
    // A block never written lives only in memory: its buffer still holds it
    // when it is loaded again.
    if (m_bPositioned && m_bModifiedEntry && m_hdr.ui64FilePos != TK_RS_NOT_WRITTEN) {
      // On failure the block stays loaded with its change, so nothing is lost and unloading can be
      // tried again.
      if (RC_BAD(rc = write())) {
        return rc;
      }
    }
    m_pucBlockBuf = nullptr;
    m_bPositioned = false;
    return TK_OK;
  }

  m_pucBlockBuf = pucBuffer;
  m_uiBufferSize = uiBufferSize;
  m_i64EntryPos = -1;
  // A block that has a place in the file is read again at each load, whatever the buffer holds,
  // because the buffer has usually served other blocks since.
  if (m_hdr.ui64FilePos != TK_RS_NOT_WRITTEN) {
    if (RC_BAD(rc = read())) {
      m_pucBlockBuf = nullptr;
      return rc;
    }
    return TK_OK;
  }
  // In an empty variable-length block the slots will grow up from the start and the entries' bytes
  // down from the end, so the end point starts behind the buffer's last byte. Fixed-size entries
  // simply grow up from the start.
  if (!m_hdr.ui64EntryCount) {
    if (m_bFixedEntrySize) {
      m_pucEndPoint = m_pucBlockBuf;
      m_hdr.ui64BlockSize = 0;
    } else {
      m_pucEndPoint = m_pucBlockBuf + uiBufferSize;
      m_hdr.ui64BlockSize = uiBufferSize;
    }
    m_uiLengthRemaining = uiBufferSize;
  }
  // An unwritten block that already has entries arrives here with its end point and free room
  // unchanged. They are right only if it gets back the same buffer with the same bytes.
  m_bPositioned = true;
  return TK_OK;
}

// TK_ERR_EOF means that the block is full, and leaves it unchanged; addEntryImp takes it as the
// signal to begin another block. The entry's bytes are copied, so the caller's pointer may go
// stale afterwards.
RCODE F_ResultSetBlk::addEntry(const TKBYTE *pucEntry, TKUINT uiEntryLength) {
  if (m_bFixedEntrySize) {
    if (m_uiLengthRemaining < m_uiEntrySize) {
      return TK_ERR_EOF;
    }
    memcpy(m_pucEndPoint, pucEntry, m_uiEntrySize);
    m_pucEndPoint += m_uiEntrySize;
    m_uiLengthRemaining -= m_uiEntrySize;
    m_hdr.ui64BlockSize += m_uiEntrySize;
  } else {
    // An entry is charged its padded bytes and a slot: one of 13 bytes needs 16 bytes of data room
    // plus TK_RS_SLOT_SIZE. Both must fit, since slots and data grow towards each other in the
    // same gap.
    const TKUINT64 ui64Room = roundUp8(uiEntryLength);
    if ((TKUINT64)m_uiLengthRemaining < ui64Room + TK_RS_SLOT_SIZE) {
      return TK_ERR_EOF;
    }
    m_pucEndPoint -= ui64Room;
    memcpy(m_pucEndPoint, pucEntry, uiEntryLength);
    // The padding goes to the spill file too: keep it defined.
    memset(m_pucEndPoint + uiEntryLength, 0, (size_t)(ui64Room - uiEntryLength));
    // The offset counts from the buffer's start and not from the entry area, so it stays valid
    // when the block is later read into a buffer at another address.
    putSlot(m_pucBlockBuf + m_hdr.ui64EntryCount * TK_RS_SLOT_SIZE,
            (TKUINT32)(m_pucEndPoint - m_pucBlockBuf), (TKUINT32)uiEntryLength);
    m_uiLengthRemaining -= (TKUINT)(ui64Room + TK_RS_SLOT_SIZE);
  }
  m_hdr.ui64EntryCount++;
  return TK_OK;
}

// Closes the gap between slots and data, so that it takes no room in the file or in memory. With
// 8-byte slots, a 1,000-byte buffer holding 10 entries in 500 bytes has its slots end at 80 and
// its data start at 500: the gap is 420, the data moves to 80, an offset of 900 becomes 480 and
// the block size 580.
void F_ResultSetBlk::squeeze(void) {
  const TKUINT uiGap = m_uiLengthRemaining;
  TKBYTE *pucSlotsEnd = m_pucBlockBuf + m_hdr.ui64EntryCount * TK_RS_SLOT_SIZE;
  const size_t entryBytes = (size_t)(m_pucBlockBuf + m_hdr.ui64BlockSize - m_pucEndPoint);

  // Source and target can overlap, as in a move of 500 bytes from 500 to 80, hence memmove.
  memmove(pucSlotsEnd, m_pucEndPoint, entryBytes);
  for (TKUINT64 ui64Loop = 0; ui64Loop < m_hdr.ui64EntryCount; ui64Loop++) {
    TKBYTE *pucSlot = m_pucBlockBuf + ui64Loop * TK_RS_SLOT_SIZE;
    TKUINT32 ui32Offset;
    TKUINT32 ui32Length;
    getSlot(pucSlot, &ui32Offset, &ui32Length);
    putSlot(pucSlot, ui32Offset - uiGap, ui32Length);
  }
  m_hdr.ui64BlockSize -= uiGap;
  m_pucEndPoint = pucSlotsEnd;
  // With no room left, addEntry refuses further entries; the layout it relies on, with data at the
  // buffer's end, is gone.
  m_uiLengthRemaining = 0;
}

// Notes on the side whether any two entries were equal. The sort cannot part equal entries without
// finding one of them equal to a pivot, so if the flag is still false after quickSort there are no
// duplicates, and the pass that removes them can be skipped.
RCODE F_ResultSetBlk::compareEntries(TKUINT64 ui64A, TKUINT64 ui64B, TKINT *piCompare) {
  const TKBYTE *pucA;
  const TKBYTE *pucB;
  TKUINT uiLenA;
  TKUINT uiLenB;

  entryAt(ui64A, &pucA, &uiLenA);
  entryAt(ui64B, &pucB, &uiLenB);
  RCODE rc = m_pCompare->compare(pucA, uiLenA, pucB, uiLenB, piCompare);
  if (RC_OK(rc) && *piCompare == 0) {
    m_bDuplicateFound = true;
  }
  return rc;
}

// For variable-length entries only the slots change places; the entries' bytes stay where they
// are, so a swap costs the same whatever the entries' length.
void F_ResultSetBlk::swapEntries(TKUINT64 ui64A, TKUINT64 ui64B) {
  if (ui64A == ui64B) {
    return;
  }
  const TKUINT uiSize = m_bFixedEntrySize ? m_uiEntrySize : TK_RS_SLOT_SIZE;
  TKBYTE *pucA = m_pucBlockBuf + ui64A * uiSize;
  TKBYTE *pucB = m_pucBlockBuf + ui64B * uiSize;
  // Entries longer than the temporary buffer are swapped in parts: one of 100 bytes takes a part
  // of 64 and one of 36.
  TKBYTE ucTmp[64];
  for (TKUINT uiDone = 0; uiDone < uiSize; uiDone += sizeof(ucTmp)) {
    const TKUINT uiPart = uiSize - uiDone < sizeof(ucTmp) ? uiSize - uiDone : sizeof(ucTmp);
    memcpy(ucTmp, pucA + uiDone, uiPart);
    memcpy(pucA + uiDone, pucB + uiDone, uiPart);
    memcpy(pucB + uiDone, ucTmp, uiPart);
  }
}

// A quicksort with a three-way partition around the entry at
// (low + high + 1) / 2, so that runs of equal entries cost no more than
// distinct ones. The smaller side is sorted by recursion, the larger one by
// the loop, which bounds the depth by log2 of the count.
RCODE F_ResultSetBlk::quickSort(TKUINT64 ui64Low, TKUINT64 ui64High) {
  RCODE rc;

  while (ui64Low < ui64High) {
    // The pivot moves to the low end, which makes the entry at ui64Lt equal to the pivot from the
    // start. Each step below keeps that true, so no copy of the pivot is needed. For 2, 3, 1 the
    // middle index is 1 and the swap gives 3, 2, 1.
    swapEntries(ui64Low, (ui64Low + ui64High + 1) / 2);
    // [low, lt) below the pivot, [lt, i) equal to it, (gt, high] above it.
    TKUINT64 ui64Lt = ui64Low;
    TKUINT64 ui64Gt = ui64High;
    TKUINT64 ui64Cur = ui64Low + 1;
    while (ui64Cur <= ui64Gt) {
      TKINT iCompare;
      if (RC_BAD(rc = compareEntries(ui64Cur, ui64Lt, &iCompare))) {
        return rc;
      }
      if (iCompare < 0) {
        // The smaller entry goes in front and a pivot-equal one takes its place. Continuing with
        // 3, 2, 1: 2 is below 3, giving 2, 3, 1; then 1 is below 3, giving 2, 1, 3 with ui64Lt at
        // 2.
        swapEntries(ui64Lt++, ui64Cur++);
      } else if (iCompare > 0) {
        // ui64Cur stays, because the entry swapped in from the upper end has not been compared
        // yet.
        swapEntries(ui64Cur, ui64Gt--);
      } else {
        ui64Cur++;
      }
    }
    // The pivot-equal entries between the two sides are in their final place and are left out of
    // further sorting.
    const TKUINT64 ui64LeftCount = ui64Lt - ui64Low;
    const TKUINT64 ui64RightCount = ui64High - ui64Gt;
    if (ui64LeftCount < ui64RightCount) {
      if (ui64LeftCount > 1 && RC_BAD(rc = quickSort(ui64Low, ui64Lt - 1))) {
        return rc;
      }
      ui64Low = ui64Gt + 1;
    } else {
      if (ui64RightCount > 1 && RC_BAD(rc = quickSort(ui64Gt + 1, ui64High))) {
        return rc;
      }
      // Neither side has entries here, since the right one is no larger than an empty left one.
      // Going on would compute ui64Lt - 1, which wraps round when ui64Lt is 0.
      if (ui64Lt == ui64Low) {
        break;
      }
      ui64High = ui64Lt - 1;
    }
  }
  return TK_OK;
}

// Needs a loaded block. Without a comparator, or with fewer than two entries, the order stays as
// it is.
RCODE F_ResultSetBlk::sortAndRemoveDups(void) {
  RCODE rc;
  const TKUINT64 ui64Count = m_hdr.ui64EntryCount;

  if (ui64Count < 2 || !m_pCompare) {
    return TK_OK;
  }
  m_bDuplicateFound = false;
  if (RC_BAD(rc = quickSort(0, ui64Count - 1))) {
    return rc;
  }
  if (!m_bDuplicateFound || !m_bDropDuplicates) {
    return TK_OK;
  }

  // Each entry is compared with the last one kept.
  const TKUINT uiSize = m_bFixedEntrySize ? m_uiEntrySize : TK_RS_SLOT_SIZE;
  // ui64Kept is the index of the last entry kept and never passes ui64Loop. With 1, 1, 2, 2, 3 the
  // entry at 2 is copied to 1 and the one at 4 to 2, which leaves 1, 2, 3 and a count of 3.
  TKUINT64 ui64Kept = 0;
  for (TKUINT64 ui64Loop = 1; ui64Loop < ui64Count; ui64Loop++) {
    TKINT iCompare;
    if (RC_BAD(rc = compareEntries(ui64Kept, ui64Loop, &iCompare))) {
      return rc;
    }
    if (iCompare == 0) {
      continue;
    }
    // Copying is needed only once something was dropped. From then on the two places are different
    // entries, so memcpy never sees an overlap.
    if (++ui64Kept != ui64Loop) {
      memcpy(m_pucBlockBuf + ui64Kept * uiSize, m_pucBlockBuf + ui64Loop * uiSize, uiSize);
    }
  }
  const TKUINT64 ui64NewCount = ui64Kept + 1;
  if (m_bFixedEntrySize) {
    // The dropped entries' room is free again.
    m_hdr.ui64BlockSize = ui64NewCount * m_uiEntrySize;
    m_uiLengthRemaining += (TKUINT)((ui64Count - ui64NewCount) * m_uiEntrySize);
    m_pucEndPoint = m_pucBlockBuf + m_hdr.ui64BlockSize;
  }
  // Variable-length entries: only the slots are compacted; the dropped
  // entries' bytes stay in the data unused.
  m_hdr.ui64EntryCount = ui64NewCount;
  return TK_OK;
}

RCODE F_ResultSetBlk::flush(bool bLastInRun, bool bForceWrite) {
  RCODE rc;

  // Squeezing must come before the sort drops duplicates. squeeze shifts every offset by
  // m_uiLengthRemaining, and that equals the distance from the slots' end to the data only while
  // the entry count is still the number of entries added.
  if (!m_bFixedEntrySize && m_bPositioned && m_uiLengthRemaining >= TK_RS_SQUEEZE_MIN) {
    squeeze();
  }
  if (!m_bEntriesInOrder) {
    if (RC_BAD(rc = sortAndRemoveDups())) {
      return rc;
    }
    // A second flush of the same block, for instance to write it later, then leaves the order
    // alone.
    m_bEntriesInOrder = true;
  }
  // Set before writing, so that the header in the file carries the flag and a reopened file shows
  // the same runs.
  m_hdr.ui64LastInRun = bLastInRun ? 1 : 0;
  if (bForceWrite) {
    return write();
  }
  return TK_OK;
}

// A new block goes to the end of the file. One written before goes back to its old place, which
// works because its size no longer changes: modifyEntry only replaces bytes inside an entry's
// existing room.
RCODE F_ResultSetBlk::write(void) {
  IF_MultiFileHdl *pHdl = m_ppMultiFileHdl ? *m_ppMultiFileHdl : nullptr;
  const bool bNew = m_hdr.ui64FilePos == TK_RS_NOT_WRITTEN;
  TKUINT uiWritten;
  RCODE rc;

  if (!pHdl) {
    return TK_ERR_FAILURE;
  }
  if (bNew) {
    TKUINT64 ui64End;
    if (RC_BAD(rc = pHdl->size(&ui64End))) {
      return rc;
    }
    // The header must hold its own position before it is written, as read and reopen both compare
    // the stored position with the place they read from.
    m_hdr.ui64FilePos = ui64End;
  }
  uiWritten = 0;
  if (RC_OK(rc = pHdl->write(m_hdr.ui64FilePos, TK_RS_BLK_HDR_SIZE, &m_hdr, &uiWritten)) &&
      uiWritten != TK_RS_BLK_HDR_SIZE) {
    // A write that reports success but wrote fewer bytes is taken as a full disk.
    rc = TK_ERR_DISK_FULL;
  }
  if (RC_OK(rc) && m_hdr.ui64BlockSize) {
    uiWritten = 0;
    if (RC_OK(rc = pHdl->write(m_hdr.ui64FilePos + TK_RS_BLK_HDR_SIZE, (TKUINT)m_hdr.ui64BlockSize,
                               m_pucBlockBuf, &uiWritten)) &&
        uiWritten != m_hdr.ui64BlockSize) {
      rc = TK_ERR_DISK_FULL;
    }
  }
  if (RC_BAD(rc)) {
    if (bNew) {
      // The block counts as unwritten again, so its bytes are still looked for in the buffer and
      // not in a half-written place of the file.
      m_hdr.ui64FilePos = TK_RS_NOT_WRITTEN;
    }
    return rc;
  }
  m_bModifiedEntry = false;
  return TK_OK;
}

// Run on data just read, before any slot is used: entryAt follows offsets without checks, so one
// bad slot would lead outside the buffer.
RCODE F_ResultSetBlk::checkSlots(void) const {
  const TKUINT64 ui64Count = m_hdr.ui64EntryCount;
  const TKUINT64 ui64DataLen = m_hdr.ui64BlockSize;

  // Checking by division keeps a huge count from wrapping a multiplication, and makes sure that
  // the loop below reads slots inside the data only.
  if (ui64Count > ui64DataLen / TK_RS_SLOT_SIZE) {
    return TK_ERR_FAILURE;
  }
  const TKUINT64 ui64SlotsEnd = ui64Count * TK_RS_SLOT_SIZE;
  for (TKUINT64 ui64Loop = 0; ui64Loop < ui64Count; ui64Loop++) {
    TKUINT32 ui32Offset;
    TKUINT32 ui32Length;
    // The end of each entry is added up in 64 bits: offset 0xFFFFFFF8 with length 16 gives
    // 0x100000008, which is refused, where a 32-bit sum would give 8 and pass.
    getSlot(m_pucBlockBuf + ui64Loop * TK_RS_SLOT_SIZE, &ui32Offset, &ui32Length);
    // Entries lie behind the slots, so that changing one in place can never
    // change a slot.
    if (ui32Offset < ui64SlotsEnd || (TKUINT64)ui32Offset + ui32Length > ui64DataLen) {
      return TK_ERR_FAILURE;
    }
  }
  return TK_OK;
}

// Loads the block from its place in the file into the buffer that setBuffer has just set. A file
// that ends early is reported as TK_ERR_FAILURE and not as an end of file, which callers would
// take for the end of the entries.
RCODE F_ResultSetBlk::read(void) {
  IF_MultiFileHdl *pHdl = m_ppMultiFileHdl ? *m_ppMultiFileHdl : nullptr;
  F_RS_BLK_HDR hdr;
  TKUINT uiRead = 0;
  RCODE rc;

  if (!pHdl) {
    return TK_ERR_FAILURE;
  }
  rc = pHdl->read(m_hdr.ui64FilePos, TK_RS_BLK_HDR_SIZE, &hdr, &uiRead);
  if (rc == TK_ERR_FILE_EOF || (RC_OK(rc) && uiRead != TK_RS_BLK_HDR_SIZE)) {
    return TK_ERR_FAILURE;
  }
  if (RC_BAD(rc)) {
    return rc;
  }
  // The header in the file must agree with the one in memory, and the data must fit the buffer,
  // before any data is read. The run flags are not compared, since finalizeImp can set them anew
  // after a block was written.
  if (hdr.ui64FilePos != m_hdr.ui64FilePos || hdr.ui64EntryCount != m_hdr.ui64EntryCount ||
      hdr.ui64BlockSize != m_hdr.ui64BlockSize || hdr.ui64BlockSize > m_uiBufferSize) {
    return TK_ERR_FAILURE;
  }
  if (hdr.ui64BlockSize) {
    uiRead = 0;
    rc = pHdl->read(m_hdr.ui64FilePos + TK_RS_BLK_HDR_SIZE, (TKUINT)hdr.ui64BlockSize,
                    m_pucBlockBuf, &uiRead);
    if (rc == TK_ERR_FILE_EOF || (RC_OK(rc) && uiRead != hdr.ui64BlockSize)) {
      return TK_ERR_FAILURE;
    }
    if (RC_BAD(rc)) {
      return rc;
    }
  }
  if (!m_bFixedEntrySize && RC_BAD(rc = checkSlots())) {
    return rc;
  }
  // A block read back is complete: nothing more is added to it.
  m_pucEndPoint = m_pucBlockBuf + m_hdr.ui64BlockSize;
  m_uiLengthRemaining = 0;
  m_bPositioned = true;
  m_bModifiedEntry = false;
  m_i64EntryPos = -1;
  return TK_OK;
}

// Takes over a header found in a reopened file. setup must have run before, since the check
// depends on whether entries are of fixed size: with 8-byte entries a count of 100 is accepted
// only with a block size of 800.
RCODE F_ResultSetBlk::setFromHeader(const F_RS_BLK_HDR &hdr, TKUINT uiBlockSize) {
  if (hdr.ui64BlockSize > uiBlockSize) {
    return TK_ERR_FAILURE;
  }
  if (m_bFixedEntrySize) {
    // The count is bounded by the block size first, so that a wild count cannot wrap the product
    // to a matching value.
    if (hdr.ui64EntryCount > hdr.ui64BlockSize ||
        hdr.ui64EntryCount * m_uiEntrySize != hdr.ui64BlockSize) {
      return TK_ERR_FAILURE;
    }
  } else if (hdr.ui64EntryCount > hdr.ui64BlockSize / TK_RS_SLOT_SIZE) {
    return TK_ERR_FAILURE;
  }
  m_hdr.ui64FilePos = hdr.ui64FilePos;
  m_hdr.ui64EntryCount = hdr.ui64EntryCount;
  m_hdr.ui64BlockSize = hdr.ui64BlockSize;
  // Any value but 0 counts as set, and is stored as 1.
  m_hdr.ui64FirstInRun = hdr.ui64FirstInRun ? 1 : 0;
  m_hdr.ui64LastInRun = hdr.ui64LastInRun ? 1 : 0;
  return TK_OK;
}

// Undoes what reading and squeezing did to the layout, so that addEntry works again. The block
// must be loaded, and its bytes are from now on held by the buffer alone.
void F_ResultSetBlk::makeAppendable(void) {
  // reopen has cut the block off the file, so its old position no longer exists; the next write
  // gives it a new one at the end.
  m_hdr.ui64FilePos = TK_RS_NOT_WRITTEN;
  if (m_bFixedEntrySize) {
    m_pucEndPoint = m_pucBlockBuf + m_hdr.ui64BlockSize;
    m_uiLengthRemaining = m_uiBufferSize - (TKUINT)m_hdr.ui64BlockSize;
    return;
  }
  // The entries' bytes go back to the end of the buffer, where adding
  // expects them.
  const TKUINT64 ui64SlotsEnd = m_hdr.ui64EntryCount * TK_RS_SLOT_SIZE;
  const TKUINT64 ui64EntryBytes = m_hdr.ui64BlockSize - ui64SlotsEnd;
  const TKUINT uiShift = m_uiBufferSize - (TKUINT)m_hdr.ui64BlockSize;
  // The reverse of squeeze: with a 1,000-byte buffer, 10 slots of 8 bytes and a block size of 580,
  // the 500 data bytes move from 80 to 500, the shift is 420 and an offset of 480 becomes 900.
  memmove(m_pucBlockBuf + m_uiBufferSize - ui64EntryBytes, m_pucBlockBuf + ui64SlotsEnd,
          (size_t)ui64EntryBytes);
  for (TKUINT64 ui64Loop = 0; ui64Loop < m_hdr.ui64EntryCount; ui64Loop++) {
    TKBYTE *pucSlot = m_pucBlockBuf + ui64Loop * TK_RS_SLOT_SIZE;
    TKUINT32 ui32Offset;
    TKUINT32 ui32Length;
    getSlot(pucSlot, &ui32Offset, &ui32Length);
    putSlot(pucSlot, ui32Offset + uiShift, ui32Length);
  }
  m_hdr.ui64BlockSize = m_uiBufferSize;
  m_pucEndPoint = m_pucBlockBuf + m_uiBufferSize - ui64EntryBytes;
  m_uiLengthRemaining = uiShift;
}

// Position -1 stands before the first entry and the entry count stands behind the last. Both are
// valid resting places, which getPrev and getNext leave behind when they run off an end.
RCODE F_ResultSetBlk::getCurrent(const TKBYTE **ppucEntry, TKUINT *puiEntryLength) {
  if (!m_bPositioned) {
    return TK_ERR_NOT_FOUND;
  }
  if (m_i64EntryPos < 0) {
    return TK_ERR_BOF;
  }
  if ((TKUINT64)m_i64EntryPos >= m_hdr.ui64EntryCount) {
    return TK_ERR_EOF;
  }
  entryAt((TKUINT64)m_i64EntryPos, ppucEntry, puiEntryLength);
  return TK_OK;
}

RCODE F_ResultSetBlk::getFirst(const TKBYTE **ppucEntry, TKUINT *puiEntryLength) {
  // In an empty block position 0 equals the count, so this gives TK_ERR_EOF; getLast sets -1 there
  // and gives TK_ERR_BOF. RunReader depends on the first to step over empty blocks.
  m_i64EntryPos = 0;
  return getCurrent(ppucEntry, puiEntryLength);
}

RCODE F_ResultSetBlk::getLast(const TKBYTE **ppucEntry, TKUINT *puiEntryLength) {
  m_i64EntryPos = (TKINT64)m_hdr.ui64EntryCount - 1;
  return getCurrent(ppucEntry, puiEntryLength);
}

RCODE F_ResultSetBlk::getNext(const TKBYTE **ppucEntry, TKUINT *puiEntryLength) {
  // From -1 this moves to entry 0. At the end the position is set to the count itself, however
  // often it is called, so that one getPrev returns the last entry again.
  if ((TKUINT64)(m_i64EntryPos + 1) >= m_hdr.ui64EntryCount) {
    m_i64EntryPos = (TKINT64)m_hdr.ui64EntryCount;
    return TK_ERR_EOF;
  }
  m_i64EntryPos++;
  return getCurrent(ppucEntry, puiEntryLength);
}

RCODE F_ResultSetBlk::getPrev(const TKBYTE **ppucEntry, TKUINT *puiEntryLength) {
  // Running off the front rests at -1, so that the next getNext returns the first entry.
  if (m_i64EntryPos <= 0) {
    m_i64EntryPos = -1;
    return TK_ERR_BOF;
  }
  m_i64EntryPos--;
  return getCurrent(ppucEntry, puiEntryLength);
}

// Replaces the current entry where it lies; the change reaches the file when the block is
// unloaded. Nothing is sorted again, so the new bytes must keep the entry's place in the order, or
// findMatch can miss entries.
RCODE F_ResultSetBlk::modifyEntry(const TKBYTE *pucEntry, TKUINT uiEntryLength) {
  const TKBYTE *pucOld;
  TKUINT uiOldLength;
  RCODE rc;

  if (RC_BAD(rc = getCurrent(&pucOld, &uiOldLength))) {
    return rc;
  }
  if (m_bFixedEntrySize) {
    // For fixed-size entries the length passed in is ignored, and pucEntry must have a whole
    // entry's bytes.
    uiEntryLength = m_uiEntrySize;
  } else if (uiEntryLength > uiOldLength) {
    return TK_ERR_INVALID_PARM;
  }
  // Turns the read-only pointer from getCurrent into a writable one into the same buffer.
  TKBYTE *pucTarget = m_pucBlockBuf + (pucOld - m_pucBlockBuf);
  memmove(pucTarget, pucEntry, uiEntryLength);
  if (!m_bFixedEntrySize) {
    putSlot(m_pucBlockBuf + (TKUINT64)m_i64EntryPos * TK_RS_SLOT_SIZE,
            (TKUINT32)(pucTarget - m_pucBlockBuf), (TKUINT32)uiEntryLength);
  }
  m_bModifiedEntry = true;
  return TK_OK;
}

// Tells the set's search where to go on. KEY_LEFT and KEY_RIGHT mean that the key lies before the
// first or behind the last entry; KEY_NONE that the block is empty or the key falls between two of
// its entries, so no other block can hold it. The position changes only on KEY_FOUND.
RCODE F_ResultSetBlk::findMatch(const TKBYTE *pucKey, TKUINT uiKeyLength, eMatch *peMatch) {
  const TKUINT64 ui64Count = m_hdr.ui64EntryCount;
  const TKBYTE *pucEntry;
  TKUINT uiEntryLength;
  TKINT iCompare;
  RCODE rc;

  *peMatch = KEY_NONE;
  if (!ui64Count) {
    return TK_OK;
  }
  entryAt(0, &pucEntry, &uiEntryLength);
  if (RC_BAD(rc = m_pCompare->compare(pucKey, uiKeyLength, pucEntry, uiEntryLength, &iCompare))) {
    return rc;
  }
  if (iCompare <= 0) {
    if (iCompare == 0) {
      m_i64EntryPos = 0;
      *peMatch = KEY_FOUND;
    } else {
      *peMatch = KEY_LEFT;
    }
    return TK_OK;
  }
  entryAt(ui64Count - 1, &pucEntry, &uiEntryLength);
  if (RC_BAD(rc = m_pCompare->compare(pucKey, uiKeyLength, pucEntry, uiEntryLength, &iCompare))) {
    return rc;
  }
  if (iCompare >= 0) {
    if (iCompare == 0) {
      m_i64EntryPos = (TKINT64)ui64Count - 1;
      *peMatch = KEY_FOUND;
    } else {
      *peMatch = KEY_RIGHT;
    }
    return TK_OK;
  }
  // Strictly between the first and the last entry.
  TKINT64 i64Low = 1;
  // Both ends were compared above and are left out. The indexes are signed so that the range can
  // become empty: with two entries low is 1 and high is 0, and the loop does not run.
  TKINT64 i64High = (TKINT64)ui64Count - 2;
  while (i64Low <= i64High) {
    const TKINT64 i64Mid = (i64Low + i64High) / 2;
    entryAt((TKUINT64)i64Mid, &pucEntry, &uiEntryLength);
    if (RC_BAD(rc = m_pCompare->compare(pucKey, uiKeyLength, pucEntry, uiEntryLength, &iCompare))) {
      return rc;
    }
    if (iCompare == 0) {
      // When equal entries were kept, this is whichever of them the halving meets, not necessarily
      // the first.
      m_i64EntryPos = i64Mid;
      *peMatch = KEY_FOUND;
      return TK_OK;
    }
    if (iCompare < 0) {
      i64High = i64Mid - 1;
    } else {
      i64Low = i64Mid + 1;
    }
  }
  return TK_OK;
}

// ===========================================================================
// F_ResultSet
// ===========================================================================

F_ResultSet::F_ResultSet() {
  init(TK_RS_BLOCK_SIZE);
}

// Takes a block size other than the default. It is checked in setupResultSet, not here, because a
// constructor has no return code.
F_ResultSet::F_ResultSet(TKUINT uiBlockSize) {
  init(uiBlockSize);
}

void F_ResultSet::init(TKUINT uiBlockSize) {
  m_pCompare = nullptr;
  m_pSortStatus = nullptr;
  m_ui64EstTotalUnits = 0;
  m_ui64UnitsDone = 0;
  m_uiEntrySize = 0;
  m_ui64TotalEntries = 0;
  m_pCurRSBlk = nullptr;
  m_pFirstRSBlk = nullptr;
  m_pLastRSBlk = nullptr;
  m_szDirectory[0] = 0;
  m_szIoFilePath1[0] = 0;
  m_szIoFilePath2[0] = 0;
  m_pMultiFileHdl1 = nullptr;
  m_pMultiFileHdl2 = nullptr;
  m_pucBlockBuf1 = nullptr;
  m_pucBlockBuf2 = nullptr;
  m_pucBlockBuf3 = nullptr;
  m_uiBlockBuf1Len = 0;
  m_bFile1Opened = false;
  m_bFile2Opened = false;
  m_bOutput2ndFile = false;
  m_bInitialAdding = false;
  m_bFinalizeCalled = false;
  m_bSetupCalled = false;
  m_bDropDuplicates = false;
  m_bAppAddsInOrder = false;
  m_bEntriesInOrder = false;
  m_bHaveCurrent = false;
  m_uiBlockSize = uiBlockSize;
  m_ui64SpillPieceSize = 0;
}

F_ResultSet::~F_ResultSet() {
  // Both spill files are deleted below if still open, including one that reopen took over from the
  // caller. To keep the first file, resetResultSet(false) has to close it beforehand.
  releaseBlocks(m_pFirstRSBlk);
  m_pFirstRSBlk = m_pLastRSBlk = m_pCurRSBlk = nullptr;
  f_free(&m_pucBlockBuf1);
  f_free(&m_pucBlockBuf2);
  f_free(&m_pucBlockBuf3);
  closeSpillFile(false, true);
  closeSpillFile(true, true);
  if (m_pMultiFileHdl1) {
    m_pMultiFileHdl1->Release();
  }
  if (m_pMultiFileHdl2) {
    m_pMultiFileHdl2->Release();
  }
  if (m_pCompare) {
    m_pCompare->Release();
  }
  if (m_pSortStatus) {
    m_pSortStatus->Release();
  }
}

RCODE AmbAllocResultSet(IF_ResultSet **ppResultSet) {
  *ppResultSet = nullptr;
  // The set reaches its spill files through the process's file system, so none is made before
  // toolkit start-up.
  if (!f_getFileSysPtr()) {
    return TK_ERR_ILLEGAL_OP;
  }
  F_ResultSet *pResultSet = f_new F_ResultSet;
  if (!pResultSet) {
    return TK_ERR_MEM;
  }
  *ppResultSet = pResultSet;
  return TK_OK;
}

// The size of the first buffer, which finalizing shrinks for a set of one block and frees for an
// empty set.
TKUINT F_ResultSet::bufferSize(void) const {
  return m_pucBlockBuf1 ? m_uiBlockBuf1Len : 0;
}

void F_ResultSet::releaseBlocks(F_ResultSetBlk *pBlk) {
  while (pBlk) {
    // The link is read before the release, which may destroy the block.
    F_ResultSetBlk *pNext = pBlk->m_pNext;
    pBlk->Release();
    pBlk = pNext;
  }
}

// ---------------------------------------------------------------------------
// Spill files
// ---------------------------------------------------------------------------

RCODE F_ResultSet::openSpillFile(bool bSecond) {
  IF_MultiFileHdl **ppHdl = bSecond ? &m_pMultiFileHdl2 : &m_pMultiFileHdl1;
  char *pszPath = bSecond ? m_szIoFilePath2 : m_szIoFilePath1;
  RCODE rc;

  // A file still open under this handle is deleted first. In the third merge pass this removes the
  // output of the first, which the second pass has already read.
  closeSpillFile(bSecond, true);
  if (!*ppHdl) {
    F_MultiFileHdl *pHdl = f_new F_MultiFileHdl;
    if (!pHdl) {
      return TK_ERR_MEM;
    }
    *ppHdl = pHdl;
  }
  static_cast<F_MultiFileHdl *>(*ppHdl)->setPieceSize(m_ui64SpillPieceSize);
  if (RC_BAD(rc = (*ppHdl)->createUniqueFile(m_szDirectory, "frs"))) {
    return rc;
  }
  (*ppHdl)->getPath(pszPath);
  (bSecond ? m_bFile2Opened : m_bFile1Opened) = true;
  return TK_OK;
}

// Calling this for a file that is not open does nothing but clear its path. The handle object
// stays for the next openSpillFile; only the destructor releases it.
void F_ResultSet::closeSpillFile(bool bSecond, bool bDelete) {
  bool &bOpened = bSecond ? m_bFile2Opened : m_bFile1Opened;
  IF_MultiFileHdl *pHdl = bSecond ? m_pMultiFileHdl2 : m_pMultiFileHdl1;

  if (bOpened && pHdl) {
    pHdl->closeFile(bDelete);
  }
  bOpened = false;
  (bSecond ? m_szIoFilePath2 : m_szIoFilePath1)[0] = 0;
}

// ---------------------------------------------------------------------------
// Blocks
// ---------------------------------------------------------------------------

RCODE F_ResultSet::newBlock(bool bFirstInRun, bool bInOrder, F_ResultSetBlk **ppBlk) {
  // The block is linked at the end of the list but is neither loaded nor made current; callers do
  // that.
  F_ResultSetBlk *pBlk = f_new F_ResultSetBlk;
  if (!pBlk) {
    return TK_ERR_MEM;
  }
  // The output flag picks the handle at creation, and the block keeps it for life. So during a
  // merge the old blocks go on reading one file while new ones are written to the other.
  pBlk->setup(m_bOutput2ndFile ? &m_pMultiFileHdl2 : &m_pMultiFileHdl1, m_pCompare, m_uiEntrySize,
              bFirstInRun, m_bDropDuplicates, bInOrder);
  pBlk->m_pPrev = m_pLastRSBlk;
  if (m_pLastRSBlk) {
    m_pLastRSBlk->m_pNext = pBlk;
  } else {
    m_pFirstRSBlk = pBlk;
  }
  m_pLastRSBlk = pBlk;
  *ppBlk = pBlk;
  return TK_OK;
}

// Writes back a modified entry, if the block is in the file, and frees the first buffer for
// another block. m_pCurRSBlk itself stays, which some callers then clear.
RCODE F_ResultSet::unloadCurrent(void) {
  if (m_pCurRSBlk && m_pCurRSBlk->isLoaded()) {
    return m_pCurRSBlk->setBuffer(nullptr, 0);
  }
  return TK_OK;
}

RCODE F_ResultSet::loadBlock(F_ResultSetBlk *pBlk) {
  RCODE rc;

  // A loaded current block is left untouched. This is more than a shortcut: loading it again would
  // reset its position, and getNext would start over at the block's first entry.
  if (m_pCurRSBlk == pBlk && pBlk->isLoaded()) {
    return TK_OK;
  }
  // The old block must let go of the buffer before the new one is read into it, or its change
  // would be overwritten unsaved.
  if (RC_BAD(rc = unloadCurrent())) {
    return rc;
  }
  m_pCurRSBlk = pBlk;
  return pBlk->setBuffer(m_pucBlockBuf1, m_uiBlockBuf1Len);
}

// ---------------------------------------------------------------------------
// Set-up and adding
// ---------------------------------------------------------------------------

RCODE F_ResultSet::setupResultSet(const char *pszDirectory, IF_ResultSetCompare *pCompare,
                                  TKUINT uiEntrySize, bool bDropDuplicates, bool bEntriesInOrder,
                                  const char *pszInputFileName) {
  const char *pszDir = pszDirectory && *pszDirectory ? pszDirectory : "./";
  F_ResultSetBlk *pBlk;
  RCODE rc;

  if (m_bSetupCalled) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (!f_getFileSysPtr()) {
    return TK_ERR_ILLEGAL_OP;
  }
  // Slots store offsets and lengths in 32 bits, which limits how large a block can be.
  if (!m_uiBlockSize || (TKUINT64)m_uiBlockSize > 0xFFFFFFFF) {
    return TK_ERR_INVALID_PARM;
  }
  // A spill file's name, and a piece name inside it, must fit behind the
  // directory.
  if (f_pathTooLong(pszDir) ||
      strlen(pszDir) + 1 + TK_UNIQUE_NAME_LEN + 1 + TK_MULTI_FILE_PIECE_NAME_LEN >=
          TK_PATH_BUF_SIZE) {
    return TK_ERR_PATH_TOO_LONG;
  }
  strcpy(m_szDirectory, pszDir);
  if (pCompare) {
    pCompare->AddRef();
  }
  m_pCompare = pCompare;
  m_uiEntrySize = uiEntrySize;
  m_bDropDuplicates = bDropDuplicates;
  // Without a comparator nothing can be sorted: the order of adding stays.
  m_bAppAddsInOrder = bEntriesInOrder || !pCompare;
  // A set whose entries come in order is never sorted or merged, so its blocks are simply chained
  // in the order of adding.
  m_bEntriesInOrder = m_bAppAddsInOrder;
  m_bInitialAdding = true;
  m_bOutput2ndFile = false;

  // Zeroed: unused bytes of a block's data reach the spill file.
  if (RC_BAD(rc = f_calloc(m_uiBlockSize, &m_pucBlockBuf1))) {
    goto Exit;
  }
  m_uiBlockBuf1Len = m_uiBlockSize;
  // With an input file the set goes on from the blocks stored there; otherwise it starts with one
  // empty block that stays in memory until it is full, flushed, or followed by another at
  // finalizing.
  if (pszInputFileName) {
    rc = reopen(pszInputFileName);
  } else if (RC_OK(rc = newBlock(true, m_bAppAddsInOrder, &pBlk))) {
    rc = loadBlock(pBlk);
  }

Exit:
  // Everything taken so far is given back and m_bSetupCalled stays false, so set-up may be tried
  // again on the same object.
  if (RC_BAD(rc)) {
    releaseBlocks(m_pFirstRSBlk);
    m_pFirstRSBlk = m_pLastRSBlk = m_pCurRSBlk = nullptr;
    f_free(&m_pucBlockBuf1);
    m_uiBlockBuf1Len = 0;
    if (m_pCompare) {
      m_pCompare->Release();
      m_pCompare = nullptr;
    }
    m_bInitialAdding = false;
    return rc;
  }
  m_bSetupCalled = true;
  return TK_OK;
}

// Rebuilds the block list from the headers in a spill file and leaves the last block loaded for
// adding. Uses the comparator, entry size and flags that setupResultSet has stored, which must
// match those the file was made with.
RCODE F_ResultSet::reopen(const char *pszInputFileName) {
  char szPath[TK_PATH_BUF_SIZE];
  TKUINT64 ui64Offset = 0;
  F_ResultSetBlk *pBlk;
  RCODE rc;

  strcpy(szPath, m_szDirectory);
  if (RC_BAD(rc = f_pathAppend(szPath, pszInputFileName))) {
    return rc;
  }
  if (strlen(szPath) + 4 + 1 + TK_MULTI_FILE_PIECE_NAME_LEN >= TK_PATH_BUF_SIZE) {
    return TK_ERR_PATH_TOO_LONG;
  }
  strcat(szPath, ".frs");

  if (!m_pMultiFileHdl1) {
    F_MultiFileHdl *pHdl = f_new F_MultiFileHdl;
    if (!pHdl) {
      return TK_ERR_MEM;
    }
    m_pMultiFileHdl1 = pHdl;
  }
  F_MultiFileHdl *pFile = static_cast<F_MultiFileHdl *>(m_pMultiFileHdl1);
  pFile->setPieceSize(m_ui64SpillPieceSize);
  rc = pFile->openFile(szPath);
  // An input file that does not exist yet is created, and the set starts out empty.
  if (rc == TK_ERR_PATH_NOT_FOUND) {
    rc = pFile->createFile(szPath);
  }
  if (RC_BAD(rc)) {
    return rc;
  }
  m_bFile1Opened = true;
  strcpy(m_szIoFilePath1, szPath);
  memset(m_pucBlockBuf1, 0, m_uiBlockBuf1Len);

  // Every header is checked before its block's data is read.
  for (;;) {
    F_RS_BLK_HDR hdr;
    TKUINT uiRead = 0;
    rc = pFile->read(ui64Offset, TK_RS_BLK_HDR_SIZE, &hdr, &uiRead);
    // An end of file with no bytes read lies exactly between two blocks: this is the regular end
    // of the list.
    if ((rc == TK_ERR_FILE_EOF || rc == TK_ERR_EOF) && !uiRead) {
      rc = TK_OK;
      break;
    }
    if (RC_OK(rc) && uiRead != TK_RS_BLK_HDR_SIZE) {
      rc = TK_ERR_FAILURE;
    }
    if (rc == TK_ERR_FILE_EOF || rc == TK_ERR_EOF) {
      // The file ends inside a header.
      rc = TK_ERR_FAILURE;
    }
    if (RC_BAD(rc)) {
      goto Exit;
    }
    // Each header stores the offset at which it was written. A difference means that the chain of
    // sizes has led to a place that is not a block's start.
    if (hdr.ui64FilePos != ui64Offset) {
      rc = TK_ERR_FAILURE;
      goto Exit;
    }
    // Loading reads the data and checks the slots. It also unloads the block before, so one buffer
    // is enough for a file of any length, and the last block is the one still loaded afterwards.
    if (RC_BAD(rc = newBlock(hdr.ui64FirstInRun != 0, m_bAppAddsInOrder, &pBlk)) ||
        RC_BAD(rc = pBlk->setFromHeader(hdr, m_uiBlockSize)) || RC_BAD(rc = loadBlock(pBlk))) {
      goto Exit;
    }
    ui64Offset += TK_RS_BLK_HDR_SIZE + hdr.ui64BlockSize;
  }

  if (!m_pLastRSBlk) {
    // Nothing but a stray partial header can be there; start clean.
    TKUINT64 ui64Size = 0;
    pFile->size(&ui64Size);
    if (ui64Size && RC_BAD(rc = pFile->truncateSet(0))) {
      goto Exit;
    }
    if (RC_BAD(rc = newBlock(true, m_bAppAddsInOrder, &pBlk)) || RC_BAD(rc = loadBlock(pBlk))) {
      goto Exit;
    }
    return TK_OK;
  }

  // Adding goes on in the last block: it leaves the file, whose end is
  // then its header's offset. Pieces after the cut are deleted too, or the
  // end of file found at the next open would lie beyond it.
  pBlk = m_pLastRSBlk;
  if (RC_BAD(rc = pFile->truncateSet(pBlk->filePos()))) {
    goto Exit;
  }
  // Closed without deleting and opened again, so that the handle takes the shortened file as it
  // now is.
  pFile->closeFile(false);
  m_bFile1Opened = false;
  if (RC_BAD(rc = pFile->openFile(szPath))) {
    goto Exit;
  }
  m_bFile1Opened = true;
  // Must follow the truncation: it declares the block unwritten, while its bytes remain in the
  // first buffer only.
  pBlk->makeAppendable();
  return TK_OK;

Exit:
  // The caller's file stays as it was.
  releaseBlocks(m_pFirstRSBlk);
  m_pFirstRSBlk = m_pLastRSBlk = m_pCurRSBlk = nullptr;
  closeSpillFile(false, false);
  return rc;
}

// Allowed only between set-up (or a reset) and finalizing. For fixed-size entries the length
// passed in is ignored.
RCODE F_ResultSet::addEntry(const void *pvEntry, TKUINT uiEntryLength) {
  if (!m_bSetupCalled || !m_bInitialAdding) {
    return TK_ERR_ILLEGAL_OP;
  }
  // An entry must fit an empty block by itself. This is settled here, before addEntryImp writes
  // out the current block to make room.
  const TKUINT64 ui64Need =
      m_uiEntrySize ? m_uiEntrySize : roundUp8(uiEntryLength) + TK_RS_SLOT_SIZE;
  if (ui64Need > m_uiBlockSize) {
    return TK_ERR_FAILURE;
  }
  return addEntryImp((const TKBYTE *)pvEntry, m_uiEntrySize ? m_uiEntrySize : uiEntryLength);
}

// Serves both phases. While the caller is adding, each block becomes a run of its own; while
// merging, blocks continue the output run that mergeSort began, and count as sorted.
RCODE F_ResultSet::addEntryImp(const TKBYTE *pucEntry, TKUINT uiEntryLength) {
  F_ResultSetBlk *pBlk = m_pCurRSBlk;
  RCODE rc;

  if (pBlk && pBlk->isLoaded()) {
    rc = pBlk->addEntry(pucEntry, uiEntryLength);
    if (rc != TK_ERR_EOF) {
      return rc;
    }
    // The block is full: it is sorted and goes to the spill file.
    if (m_bInitialAdding && !m_bFile1Opened && RC_BAD(rc = openSpillFile(false))) {
      return rc;
    }
    // During adding each block ends its run, as it is sorted only in itself. During a merge the
    // run goes on into the next block, and finishOutputRun marks the last one.
    if (RC_BAD(rc = pBlk->flush(m_bInitialAdding, true)) ||
        RC_BAD(rc = pBlk->setBuffer(nullptr, 0))) {
      return rc;
    }
  }
  if (RC_BAD(rc = newBlock(m_bInitialAdding, m_bAppAddsInOrder || !m_bInitialAdding, &pBlk))) {
    return rc;
  }
  m_pCurRSBlk = pBlk;
  if (RC_BAD(rc = pBlk->setBuffer(m_pucBlockBuf1, m_uiBlockBuf1Len))) {
    return rc;
  }
  // Counts the output block just filled; the last block of a run is counted by finishOutputRun, so
  // each output block is one unit.
  if (!m_bInitialAdding && RC_BAD(rc = reportProgress())) {
    return rc;
  }
  rc = pBlk->addEntry(pucEntry, uiEntryLength);
  // TK_ERR_EOF from an empty block would mean an entry that fits nowhere. It is turned into a
  // failure so that it is not taken for an end of entries.
  return rc == TK_ERR_EOF ? TK_ERR_FAILURE : rc;
}

// Writes the current block out early as a run of its own and unloads it. The next addEntry finds
// no loaded block and starts a new one; a second call in a row does nothing.
RCODE F_ResultSet::flushToFile(void) {
  RCODE rc;

  if (!m_bSetupCalled || !m_bInitialAdding) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (!m_pCurRSBlk || !m_pCurRSBlk->isLoaded()) {
    return TK_OK;
  }
  if (!m_bFile1Opened && RC_BAD(rc = openSpillFile(false))) {
    return rc;
  }
  if (RC_BAD(rc = m_pCurRSBlk->flush(true, true))) {
    return rc;
  }
  return m_pCurRSBlk->setBuffer(nullptr, 0);
}

// Adds up the blocks' counts. Before finalizing this still includes equal entries that lie in
// different blocks, and in the current block, which only sorting and merging can drop.
TKUINT64 F_ResultSet::getTotalEntries(void) {
  TKUINT64 ui64Total = 0;
  for (F_ResultSetBlk *pBlk = m_pFirstRSBlk; pBlk; pBlk = pBlk->m_pNext) {
    ui64Total += pBlk->entryCount();
  }
  return ui64Total;
}

// ---------------------------------------------------------------------------
// Finalizing: runs and merge passes
// ---------------------------------------------------------------------------

// A run begins at the first block, at a block that says it begins one, and
// after a block that says it ends one; so flags that disagree (a damaged
// spill file) still give runs that end.
F_ResultSetBlk *F_ResultSet::runEnd(F_ResultSetBlk *pBlk) {
  // Either flag alone ends a run. For three blocks of which only the third is marked as a
  // beginning, the run from the first block ends at the second.
  while (pBlk->m_pNext && !pBlk->lastInRun() && !pBlk->m_pNext->firstInRun()) {
    pBlk = pBlk->m_pNext;
  }
  return pBlk;
}

TKUINT64 F_ResultSet::countRuns(void) const {
  TKUINT64 ui64Runs = 0;
  for (F_ResultSetBlk *pBlk = m_pFirstRSBlk; pBlk; pBlk = runEnd(pBlk)->m_pNext) {
    ui64Runs++;
  }
  return ui64Runs;
}

RCODE F_ResultSet::reportProgress(void) {
  if (!m_pSortStatus) {
    return TK_OK;
  }
  m_ui64UnitsDone++;
  // Keeps the total above the units done even when the estimate was too low: with an estimate of
  // 2, the second report is 2 of 3.
  if (m_ui64UnitsDone >= m_ui64EstTotalUnits) {
    m_ui64EstTotalUnits = m_ui64UnitsDone + 1;
  }
  return m_pSortStatus->reportSortProgress(m_ui64EstTotalUnits, m_ui64UnitsDone);
}

namespace {

// Reads one run of blocks through one buffer, block after block.
class RunReader {
public:
  RunReader(F_ResultSetBlk *pFirst, TKBYTE *pucBuffer, TKUINT uiBufferSize)
      : m_pBlk(pFirst), m_pEnd(nullptr), m_pucBuffer(pucBuffer), m_uiBufferSize(uiBufferSize) {}

  // Must be called before reading: with no end set, nextBlock would follow the list into the next
  // run and beyond its last block.
  void setEnd(F_ResultSetBlk *pEnd) { m_pEnd = pEnd; }

  // The run's first entry; TK_ERR_EOF when the run is empty.
  RCODE first(const TKBYTE **ppucEntry, TKUINT *puiLength) {
    RCODE rc;
    // Entries are handed out as pointers into this buffer. One is valid only until the next call,
    // which may load another block over it, so the merge copies it out before moving on.
    if (RC_BAD(rc = m_pBlk->setBuffer(m_pucBuffer, m_uiBufferSize))) {
      return rc;
    }
    rc = m_pBlk->getFirst(ppucEntry, puiLength);
    return rc == TK_ERR_EOF ? nextBlock(ppucEntry, puiLength) : rc;
  }

  // The next entry; TK_ERR_EOF at the run's end.
  RCODE next(const TKBYTE **ppucEntry, TKUINT *puiLength) {
    RCODE rc = m_pBlk->getNext(ppucEntry, puiLength);
    return rc == TK_ERR_EOF ? nextBlock(ppucEntry, puiLength) : rc;
  }

private:
  RCODE nextBlock(const TKBYTE **ppucEntry, TKUINT *puiLength) {
    RCODE rc;
    while (m_pBlk != m_pEnd) {
      // The buffer is taken from the finished block before the next one gets it, as both share it.
      if (RC_BAD(rc = m_pBlk->setBuffer(nullptr, 0))) {
        return rc;
      }
      m_pBlk = m_pBlk->m_pNext;
      if (RC_BAD(rc = m_pBlk->setBuffer(m_pucBuffer, m_uiBufferSize))) {
        return rc;
      }
      rc = m_pBlk->getFirst(ppucEntry, puiLength);
      // An empty block gives TK_ERR_EOF and the loop moves on; any other result, an entry or an
      // error, goes to the caller.
      if (rc != TK_ERR_EOF) {
        return rc;
      }
    }
    return TK_ERR_EOF;
  }

  F_ResultSetBlk *m_pBlk;
  F_ResultSetBlk *m_pEnd;
  TKBYTE *m_pucBuffer;
  TKUINT m_uiBufferSize;
};

} // namespace

// Marks the last output block as the end of its run. Without the mark only the next run's first
// block would tell the two apart.
RCODE F_ResultSet::finishOutputRun(void) {
  RCODE rc;
  if (RC_BAD(rc = m_pCurRSBlk->flush(true, true)) ||
      RC_BAD(rc = m_pCurRSBlk->setBuffer(nullptr, 0))) {
    return rc;
  }
  return reportProgress();
}

// Merges two sorted runs into the current output block. Three buffers are in use: the first for
// output, the second and third for one block of each run. Merging 1, 3, 5 with 3, 4 and dropping
// duplicates adds 1, drops the second run's 3, then adds 3, 4 and 5.
RCODE F_ResultSet::unionBlkLists(F_ResultSetBlk *pRun1, F_ResultSetBlk *pRun2) {
  RunReader run1(pRun1, m_pucBlockBuf2, m_uiBlockSize);
  RunReader run2(pRun2, m_pucBlockBuf3, m_uiBlockSize);
  const TKBYTE *pucEntry1 = nullptr;
  const TKBYTE *pucEntry2 = nullptr;
  TKUINT uiLength1 = 0;
  TKUINT uiLength2 = 0;
  RCODE rc;

  run1.setEnd(runEnd(pRun1));
  run2.setEnd(runEnd(pRun2));
  RCODE rc1 = run1.first(&pucEntry1, &uiLength1);
  RCODE rc2 = run2.first(&pucEntry2, &uiLength2);
  while (RC_OK(rc1) && RC_OK(rc2)) {
    TKINT iCompare;
    if (RC_BAD(rc = m_pCompare->compare(pucEntry1, uiLength1, pucEntry2, uiLength2, &iCompare))) {
      return rc;
    }
    if (iCompare < 0) {
      if (RC_BAD(rc = addEntryImp(pucEntry1, uiLength1))) {
        return rc;
      }
      rc1 = run1.next(&pucEntry1, &uiLength1);
    } else {
      // On equality the second run's entry goes first, or is dropped; only
      // the second run moves on.
      if ((iCompare > 0 || !m_bDropDuplicates) && RC_BAD(rc = addEntryImp(pucEntry2, uiLength2))) {
        return rc;
      }
      rc2 = run2.next(&pucEntry2, &uiLength2);
    }
  }
  // At most one of the two loops has anything left to add; its entries are all above those already
  // written.
  for (; RC_OK(rc1); rc1 = run1.next(&pucEntry1, &uiLength1)) {
    if (RC_BAD(rc = addEntryImp(pucEntry1, uiLength1))) {
      return rc;
    }
  }
  for (; RC_OK(rc2); rc2 = run2.next(&pucEntry2, &uiLength2)) {
    if (RC_BAD(rc = addEntryImp(pucEntry2, uiLength2))) {
      return rc;
    }
  }
  // The loops stop on errors too, so each run must have ended with TK_ERR_EOF for the output to be
  // complete.
  if (rc1 != TK_ERR_EOF) {
    return rc1;
  }
  if (rc2 != TK_ERR_EOF) {
    return rc2;
  }
  return finishOutputRun();
}

// Handles the last run of an odd number. It is copied although nothing is merged, because the file
// it lies in is replaced in the following pass, or deleted when finalizing ends.
RCODE F_ResultSet::copyRun(F_ResultSetBlk *pRun) {
  RunReader run(pRun, m_pucBlockBuf2, m_uiBlockSize);
  const TKBYTE *pucEntry = nullptr;
  TKUINT uiLength = 0;
  RCODE rc;

  run.setEnd(runEnd(pRun));
  for (rc = run.first(&pucEntry, &uiLength); RC_OK(rc); rc = run.next(&pucEntry, &uiLength)) {
    RCODE rcAdd = addEntryImp(pucEntry, uiLength);
    if (RC_BAD(rcAdd)) {
      return rcAdd;
    }
  }
  if (rc != TK_ERR_EOF) {
    return rc;
  }
  return finishOutputRun();
}

// One pass: merges runs two by two from the old list into a new list and file. Five runs become
// three: 1 with 2, 3 with 4, and 5 copied.
RCODE F_ResultSet::mergeSort(void) {
  F_ResultSetBlk *pOldList = m_pFirstRSBlk;
  RCODE rc;

  // The set's list is emptied first, so that newBlock builds the new one from scratch while
  // pOldList keeps the input blocks.
  m_pFirstRSBlk = m_pLastRSBlk = m_pCurRSBlk = nullptr;
  if (RC_BAD(rc = openSpillFile(m_bOutput2ndFile))) {
    goto Exit;
  }
  for (F_ResultSetBlk *pRun1 = pOldList; pRun1;) {
    F_ResultSetBlk *pRun2 = runEnd(pRun1)->m_pNext;
    // Found before merging, while both runs' flags and links are at hand.
    F_ResultSetBlk *pNextRun = pRun2 ? runEnd(pRun2)->m_pNext : nullptr;
    F_ResultSetBlk *pOut;
    if (RC_BAD(rc = newBlock(true, true, &pOut))) {
      goto Exit;
    }
    m_pCurRSBlk = pOut;
    if (RC_BAD(rc = pOut->setBuffer(m_pucBlockBuf1, m_uiBlockBuf1Len))) {
      goto Exit;
    }
    rc = pRun2 ? unionBlkLists(pRun1, pRun2) : copyRun(pRun1);
    if (RC_BAD(rc)) {
      goto Exit;
    }
    pRun1 = pNextRun;
  }

Exit:
  m_pCurRSBlk = nullptr;
  // The old blocks go on success and on failure alike; a new list left incomplete by an error is
  // released by failFinalize.
  releaseBlocks(pOldList);
  return rc;
}

RCODE F_ResultSet::finalizeImp(void) {
  RCODE rc;

  // 1. The block being filled ends the last run; it goes to the spill file
  // only when there are others.
  if (m_pCurRSBlk && m_pCurRSBlk->isLoaded()) {
    // A set that fits one block is sorted in memory and never touches a file.
    const bool bWrite = m_pFirstRSBlk != m_pLastRSBlk;
    if (bWrite && !m_bFile1Opened && RC_BAD(rc = openSpillFile(false))) {
      return rc;
    }
    if (RC_BAD(rc = m_pCurRSBlk->flush(true, bWrite))) {
      return rc;
    }
  }
  // Must be cleared before merging, as addEntryImp uses it to tell merge output from entries added
  // by the caller.
  m_bInitialAdding = false;

  TKUINT64 ui64Runs = countRuns();
  if (m_bEntriesInOrder) {
    // 2. Entries added in order form one run as they are.
    if (ui64Runs > 1) {
      // Each block was marked as a run of its own while adding. Now only the first begins a run
      // and only the last ends one.
      for (F_ResultSetBlk *pBlk = m_pFirstRSBlk; pBlk; pBlk = pBlk->m_pNext) {
        pBlk->setRunFlags(pBlk == m_pFirstRSBlk, pBlk == m_pLastRSBlk);
      }
      if (RC_BAD(rc = unloadCurrent())) {
        return rc;
      }
      m_pCurRSBlk = nullptr;
    }
  } else {
    // 3. Merge passes, each halving the runs.
    if (m_pSortStatus) {
      TKUINT64 ui64Passes = 0;
      for (TKUINT64 ui64Left = ui64Runs; ui64Left > 1; ui64Left = (ui64Left + 1) / 2) {
        ui64Passes++;
      }
      // Each run is normally one block at this point and each pass writes about as many blocks as
      // it reads. Five runs go to 3, 2 and 1, which is 3 passes and an estimate of 15 units.
      m_ui64EstTotalUnits = ui64Runs * ui64Passes;
      m_ui64UnitsDone = 0;
    }
    while (ui64Runs > 1) {
      if (!m_pucBlockBuf2 && RC_BAD(rc = f_alloc(m_uiBlockSize, &m_pucBlockBuf2))) {
        return rc;
      }
      if (!m_pucBlockBuf3 && RC_BAD(rc = f_alloc(m_uiBlockSize, &m_pucBlockBuf3))) {
        return rc;
      }
      if (RC_BAD(rc = unloadCurrent())) {
        return rc;
      }
      m_pCurRSBlk = nullptr;
      // The two files change roles in each pass: the first pass reads file 1 and writes file 2,
      // the second the other way round.
      m_bOutput2ndFile = !m_bOutput2ndFile;
      if (RC_BAD(rc = mergeSort())) {
        return rc;
      }
      ui64Runs = countRuns();
    }
  }

  // 4. Only the file that holds the result stays.
  f_free(&m_pucBlockBuf2);
  f_free(&m_pucBlockBuf3);
  // After the last pass m_bOutput2ndFile names the file with the result, so the other one can go.
  closeSpillFile(!m_bOutput2ndFile, true);

  // 5. Empty blocks go; each block learns its first entry's position.
  TKUINT64 ui64Position = 0;
  for (F_ResultSetBlk *pBlk = m_pFirstRSBlk; pBlk;) {
    F_ResultSetBlk *pNext = pBlk->m_pNext;
    if (!pBlk->entryCount()) {
      (pBlk->m_pPrev ? pBlk->m_pPrev->m_pNext : m_pFirstRSBlk) = pNext;
      (pNext ? pNext->m_pPrev : m_pLastRSBlk) = pBlk->m_pPrev;
      // The current block must not be left pointing at a released one.
      if (m_pCurRSBlk == pBlk) {
        m_pCurRSBlk = nullptr;
      }
      pBlk->Release();
    } else {
      // These positions let setPosition find a block by number without adding up counts: after
      // blocks of 100 and 50 entries, the third starts at 150.
      pBlk->setFirstPosition(ui64Position);
      ui64Position += pBlk->entryCount();
    }
    pBlk = pNext;
  }
  m_ui64TotalEntries = ui64Position;
  m_bEntriesInOrder = true;
  if (!m_ui64TotalEntries) {
    f_free(&m_pucBlockBuf1);
    m_uiBlockBuf1Len = 0;
  } else if (m_pCurRSBlk && m_pCurRSBlk == m_pFirstRSBlk && m_pFirstRSBlk == m_pLastRSBlk &&
             m_pCurRSBlk->isLoaded() && m_pCurRSBlk->usedBytes() != m_uiBlockBuf1Len) {
    // A set of one block keeps only the bytes it uses.
    TKBYTE *pucNew;
    // With variable-length entries and a gap too small for flush to squeeze, the used size is the
    // whole buffer, and this step is skipped.
    const TKUINT uiUsed = m_pCurRSBlk->usedBytes();
    if (RC_BAD(rc = f_alloc(uiUsed, &pucNew))) {
      return rc;
    }
    memcpy(pucNew, m_pucBlockBuf1, uiUsed);
    f_free(&m_pucBlockBuf1);
    m_pucBlockBuf1 = pucNew;
    m_uiBlockBuf1Len = uiUsed;
    // The block still points into the buffer just freed, so it has to be moved to the new one
    // before anything reads it.
    m_pCurRSBlk->moveBuffer(pucNew);
  }
  if (m_pCurRSBlk && m_pCurRSBlk->isLoaded()) {
    m_pCurRSBlk->setEntryIndex(-1);
  }
  m_bFinalizeCalled = true;
  m_bHaveCurrent = false;
  return TK_OK;
}

// Drops all entries and both files, so no half-merged set can be read. Adding and reading then
// give TK_ERR_ILLEGAL_OP until resetResultSet is called.
void F_ResultSet::failFinalize(void) {
  releaseBlocks(m_pFirstRSBlk);
  m_pFirstRSBlk = m_pLastRSBlk = m_pCurRSBlk = nullptr;
  f_free(&m_pucBlockBuf2);
  f_free(&m_pucBlockBuf3);
  closeSpillFile(false, true);
  closeSpillFile(true, true);
  m_bInitialAdding = false;
  m_bFinalizeCalled = false;
}

RCODE F_ResultSet::finalizeResultSet(IF_ResultSetSortStatus *pSortStatus,
                                     TKUINT64 *pui64TotalEntries) {
  RCODE rc;

  if (!m_bSetupCalled || !m_bInitialAdding) {
    return TK_ERR_ILLEGAL_OP;
  }
  // The reference is held only for the length of this call and is given back on success and
  // failure alike.
  if (pSortStatus) {
    pSortStatus->AddRef();
  }
  m_pSortStatus = pSortStatus;
  m_ui64EstTotalUnits = 0;
  m_ui64UnitsDone = 0;
  rc = finalizeImp();
  if (m_pSortStatus) {
    m_pSortStatus->Release();
    m_pSortStatus = nullptr;
  }
  if (RC_BAD(rc)) {
    failFinalize();
    return rc;
  }
  if (pui64TotalEntries) {
    *pui64TotalEntries = m_ui64TotalEntries;
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Reading and positioning
// ---------------------------------------------------------------------------

RCODE F_ResultSet::readerCheck(void) const {
  return m_bSetupCalled && m_bFinalizeCalled ? TK_OK : TK_ERR_ILLEGAL_OP;
}

RCODE F_ResultSet::copyOut(const TKBYTE *pucEntry, TKUINT uiEntryLength, void *pvBuffer,
                           TKUINT uiBufferLength, TKUINT *puiEntryLength) {
  // A buffer length of 0 means that the caller vouches for enough room. A buffer that is too short
  // gets the entry's beginning: for 20 bytes into 8, 8 are copied, the length reported is 8 and
  // the result is TK_ERR_BUFFER_OVERFLOW. The entry stays current, so it can be fetched again.
  RCODE rc = TK_OK;
  TKUINT uiCopy = uiEntryLength;

  if (pvBuffer) {
    if (uiBufferLength && uiBufferLength < uiEntryLength) {
      uiCopy = uiBufferLength;
      rc = TK_ERR_BUFFER_OVERFLOW;
    }
    memcpy(pvBuffer, pucEntry, uiCopy);
  }
  if (puiEntryLength) {
    *puiEntryLength = uiCopy;
  }
  return rc;
}

RCODE F_ResultSet::getFirst(void *pvBuffer, TKUINT uiBufferLength, TKUINT *puiEntryLength) {
  const TKBYTE *pucEntry;
  TKUINT uiLength;
  RCODE rc;

  if (RC_BAD(rc = readerCheck())) {
    return rc;
  }
  // Finalizing removes empty blocks, so a set without entries has no block at all.
  if (!m_pFirstRSBlk) {
    return TK_ERR_EOF;
  }
  // Always the set's first entry, also when the first block is current.
  if (RC_BAD(rc = loadBlock(m_pFirstRSBlk)) ||
      RC_BAD(rc = m_pFirstRSBlk->getFirst(&pucEntry, &uiLength))) {
    return rc;
  }
  m_bHaveCurrent = true;
  return copyOut(pucEntry, uiLength, pvBuffer, uiBufferLength, puiEntryLength);
}

RCODE F_ResultSet::getLast(void *pvBuffer, TKUINT uiBufferLength, TKUINT *puiEntryLength) {
  const TKBYTE *pucEntry;
  TKUINT uiLength;
  RCODE rc;

  if (RC_BAD(rc = readerCheck())) {
    return rc;
  }
  if (!m_pLastRSBlk) {
    return TK_ERR_BOF;
  }
  if (RC_BAD(rc = loadBlock(m_pLastRSBlk)) ||
      RC_BAD(rc = m_pLastRSBlk->getLast(&pucEntry, &uiLength))) {
    return rc;
  }
  m_bHaveCurrent = true;
  return copyOut(pucEntry, uiLength, pvBuffer, uiBufferLength, puiEntryLength);
}

RCODE F_ResultSet::getNext(void *pvBuffer, TKUINT uiBufferLength, TKUINT *puiEntryLength) {
  const TKBYTE *pucEntry;
  TKUINT uiLength;
  RCODE rc;

  if (RC_BAD(rc = readerCheck())) {
    return rc;
  }
  // Without a current entry, as after finalizing, a failed findMatch or
  // setPosition(TK_RS_POSITION_NONE), reading starts at the first entry; getPrev starts at the
  // last.
  if (!m_bHaveCurrent || !m_pCurRSBlk) {
    return getFirst(pvBuffer, uiBufferLength, puiEntryLength);
  }
  F_ResultSetBlk *pBlk = m_pCurRSBlk;
  if (RC_BAD(rc = loadBlock(pBlk))) {
    return rc;
  }
  rc = pBlk->getNext(&pucEntry, &uiLength);
  // Only at a block's end does the next one get loaded. At the end of the last block the position
  // stays behind its last entry, so a following getPrev returns that entry.
  if (rc == TK_ERR_EOF && pBlk->m_pNext) {
    if (RC_BAD(rc = loadBlock(pBlk->m_pNext))) {
      return rc;
    }
    rc = m_pCurRSBlk->getFirst(&pucEntry, &uiLength);
  }
  if (RC_BAD(rc)) {
    return rc;
  }
  return copyOut(pucEntry, uiLength, pvBuffer, uiBufferLength, puiEntryLength);
}

RCODE F_ResultSet::getPrev(void *pvBuffer, TKUINT uiBufferLength, TKUINT *puiEntryLength) {
  const TKBYTE *pucEntry;
  TKUINT uiLength;
  RCODE rc;

  if (RC_BAD(rc = readerCheck())) {
    return rc;
  }
  if (!m_bHaveCurrent || !m_pCurRSBlk) {
    return getLast(pvBuffer, uiBufferLength, puiEntryLength);
  }
  F_ResultSetBlk *pBlk = m_pCurRSBlk;
  if (RC_BAD(rc = loadBlock(pBlk))) {
    return rc;
  }
  rc = pBlk->getPrev(&pucEntry, &uiLength);
  if (rc == TK_ERR_BOF && pBlk->m_pPrev) {
    if (RC_BAD(rc = loadBlock(pBlk->m_pPrev))) {
      return rc;
    }
    // Loading has reset the block's position to -1, so the walk backwards enters it explicitly at
    // its last entry.
    rc = m_pCurRSBlk->getLast(&pucEntry, &uiLength);
  }
  if (RC_BAD(rc)) {
    return rc;
  }
  return copyOut(pucEntry, uiLength, pvBuffer, uiBufferLength, puiEntryLength);
}

RCODE F_ResultSet::checkCurrent(const TKBYTE **ppucEntry, TKUINT *puiEntryLength) {
  RCODE rc;

  if (RC_BAD(rc = readerCheck())) {
    return rc;
  }
  // A set positioned past either end still has a current block; the block's own getCurrent then
  // returns TK_ERR_BOF or TK_ERR_EOF.
  if (!m_bHaveCurrent || !m_pCurRSBlk) {
    return TK_ERR_NOT_FOUND;
  }
  if (RC_BAD(rc = loadBlock(m_pCurRSBlk))) {
    return rc;
  }
  return m_pCurRSBlk->getCurrent(ppucEntry, puiEntryLength);
}

RCODE F_ResultSet::getCurrent(void *pvBuffer, TKUINT uiBufferLength, TKUINT *puiEntryLength) {
  const TKBYTE *pucEntry;
  TKUINT uiLength;
  RCODE rc;

  if (RC_BAD(rc = checkCurrent(&pucEntry, &uiLength))) {
    return rc;
  }
  return copyOut(pucEntry, uiLength, pvBuffer, uiBufferLength, puiEntryLength);
}

RCODE F_ResultSet::modifyCurrent(const void *pvEntry, TKUINT uiEntryLength) {
  const TKBYTE *pucEntry;
  TKUINT uiLength;
  RCODE rc;

  if (RC_BAD(rc = checkCurrent(&pucEntry, &uiLength))) {
    return rc;
  }
  return m_pCurRSBlk->modifyEntry((const TKBYTE *)pvEntry, uiEntryLength);
}

TKUINT64 F_ResultSet::getPosition(void) {
  if (RC_BAD(readerCheck()) || !m_bHaveCurrent || !m_pCurRSBlk) {
    return TK_RS_POSITION_NONE;
  }
  const TKINT64 i64Index = m_pCurRSBlk->entryIndex();
  // Past either end there is no entry and so no number to give.
  if (i64Index < 0 || (TKUINT64)i64Index >= m_pCurRSBlk->entryCount()) {
    return TK_RS_POSITION_NONE;
  }
  return m_pCurRSBlk->firstPosition() + (TKUINT64)i64Index;
}

RCODE F_ResultSet::setPosition(TKUINT64 ui64Position) {
  RCODE rc;

  if (RC_BAD(rc = readerCheck())) {
    return rc;
  }
  // Unloading writes back a modified entry; afterwards getNext begins at the front and getPrev at
  // the back.
  if (ui64Position == TK_RS_POSITION_NONE) {
    rc = unloadCurrent();
    m_pCurRSBlk = nullptr;
    m_bHaveCurrent = false;
    return rc;
  }
  if (ui64Position >= m_ui64TotalEntries) {
    return TK_ERR_EOF;
  }
  // Walks from the current block, which makes short moves cheap. The blocks' ranges join without
  // gaps, and the position is below the total, so neither loop can run off the list: a block
  // starting at 100 with 50 entries holds 100 to 149, and 150 leads to the next.
  F_ResultSetBlk *pBlk = m_pCurRSBlk ? m_pCurRSBlk : m_pFirstRSBlk;
  while (ui64Position < pBlk->firstPosition()) {
    pBlk = pBlk->m_pPrev;
  }
  while (ui64Position >= pBlk->firstPosition() + pBlk->entryCount()) {
    pBlk = pBlk->m_pNext;
  }
  if (RC_BAD(rc = loadBlock(pBlk))) {
    return rc;
  }
  // Set after loading, which puts the position at -1.
  pBlk->setEntryIndex((TKINT64)(ui64Position - pBlk->firstPosition()));
  m_bHaveCurrent = true;
  return TK_OK;
}

RCODE F_ResultSet::findMatch(const void *pvMatchEntry, void *pvFoundEntry) {
  // Meant for fixed-size entries: the length passed on is the entry size, which is 0 for a
  // variable-length set.
  return findMatch(pvMatchEntry, m_uiEntrySize, pvFoundEntry, nullptr);
}

namespace {

// The block halfway from pLow to pHigh.
F_ResultSetBlk *midway(F_ResultSetBlk *pLow, F_ResultSetBlk *pHigh) {
  // Counts the links and then walks half of them, so the cost is in steps along the list and not
  // in blocks read. Equal arguments give that same block.
  TKUINT64 ui64Between = 0;
  for (F_ResultSetBlk *pBlk = pLow; pBlk != pHigh; pBlk = pBlk->m_pNext) {
    ui64Between++;
  }
  for (ui64Between /= 2; ui64Between; ui64Between--) {
    pLow = pLow->m_pNext;
  }
  return pLow;
}

} // namespace

RCODE F_ResultSet::findMatch(const void *pvMatchEntry, TKUINT uiMatchEntryLength,
                             void *pvFoundEntry, TKUINT *puiFoundEntryLength) {
  RCODE rc;

  if (RC_BAD(rc = readerCheck())) {
    return rc;
  }
  if (!m_pCompare) {
    return TK_ERR_ILLEGAL_OP;
  }
  // Cleared first, so a search that finds nothing leaves no current entry, and the next getNext
  // starts at the first one.
  m_bHaveCurrent = false;
  if (!m_pFirstRSBlk) {
    return TK_ERR_NOT_FOUND;
  }
  F_ResultSetBlk *pLow = m_pFirstRSBlk;
  F_ResultSetBlk *pHigh = m_pLastRSBlk;
  // Starting in the current block saves a read when successive keys lie close together. From then
  // on each step halves the range.
  F_ResultSetBlk *pBlk = m_pCurRSBlk ? m_pCurRSBlk : midway(pLow, pHigh);
  for (;;) {
    F_ResultSetBlk::eMatch eWhere;
    if (RC_BAD(rc = loadBlock(pBlk)) ||
        RC_BAD(rc = pBlk->findMatch((const TKBYTE *)pvMatchEntry, uiMatchEntryLength, &eWhere))) {
      return rc;
    }
    if (eWhere == F_ResultSetBlk::KEY_FOUND) {
      break;
    }
    // The block just searched is left out of the new range, so the search ends. A key to the left
    // of the lowest block, or to the right of the highest, lies between two blocks and is in
    // neither.
    if (eWhere == F_ResultSetBlk::KEY_LEFT && pBlk != pLow) {
      pHigh = pBlk->m_pPrev;
    } else if (eWhere == F_ResultSetBlk::KEY_RIGHT && pBlk != pHigh) {
      pLow = pBlk->m_pNext;
    } else {
      return TK_ERR_NOT_FOUND;
    }
    pBlk = midway(pLow, pHigh);
  }
  m_bHaveCurrent = true;
  const TKBYTE *pucEntry;
  TKUINT uiLength;
  if (RC_BAD(rc = pBlk->getCurrent(&pucEntry, &uiLength))) {
    return rc;
  }
  // The length 0 means that the whole entry is copied: pvFoundEntry, when given, must have room
  // for it.
  return copyOut(pucEntry, uiLength, pvFoundEntry, 0, puiFoundEntryLength);
}

// ---------------------------------------------------------------------------
// Reset
// ---------------------------------------------------------------------------

RCODE F_ResultSet::resetResultSet(bool bDelete) {
  RCODE rc;

  if (!m_bSetupCalled) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (!bDelete) {
    // A kept file should hold what the set showed last.
    (void)unloadCurrent();
  }
  F_ResultSetBlk *pFirst = m_pFirstRSBlk;
  // The first block object is kept and set up anew, which spares an allocation; the others are
  // released.
  if (pFirst) {
    releaseBlocks(pFirst->m_pNext);
    pFirst->m_pNext = nullptr;
  }
  m_pFirstRSBlk = m_pLastRSBlk = m_pCurRSBlk = nullptr;
  f_free(&m_pucBlockBuf2);
  f_free(&m_pucBlockBuf3);
  closeSpillFile(false, bDelete);
  closeSpillFile(true, true);
  m_bInitialAdding = false;
  m_bFinalizeCalled = false;
  // Adding always writes to the first file, and newBlock chooses the file by this flag.
  m_bOutput2ndFile = false;
  m_bHaveCurrent = false;
  m_bEntriesInOrder = m_bAppAddsInOrder;
  m_ui64TotalEntries = 0;
  if (m_pSortStatus) {
    m_pSortStatus->Release();
    m_pSortStatus = nullptr;
  }

  // Finalizing may have shrunk or freed the first buffer; adding needs one of full block size.
  if (m_uiBlockBuf1Len != m_uiBlockSize) {
    f_free(&m_pucBlockBuf1);
    m_uiBlockBuf1Len = 0;
  }
  if (!m_pucBlockBuf1) {
    if (RC_BAD(rc = f_calloc(m_uiBlockSize, &m_pucBlockBuf1))) {
      if (pFirst) {
        pFirst->Release();
      }
      return rc;
    }
    m_uiBlockBuf1Len = m_uiBlockSize;
  }
  if (pFirst) {
    // Empties the kept block and clears its file position. Without that, setBuffer below would try
    // to read it from a file that has just been closed.
    pFirst->setup(&m_pMultiFileHdl1, m_pCompare, m_uiEntrySize, true, m_bDropDuplicates,
                  m_bAppAddsInOrder);
    pFirst->m_pPrev = nullptr;
    m_pFirstRSBlk = m_pLastRSBlk = pFirst;
  } else if (RC_BAD(rc = newBlock(true, m_bAppAddsInOrder, &pFirst))) {
    return rc;
  }
  m_bInitialAdding = true;
  m_pCurRSBlk = pFirst;
  return pFirst->setBuffer(m_pucBlockBuf1, m_uiBlockBuf1Len);
}
