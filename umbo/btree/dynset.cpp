// Dynamic search sets: an 8 KiB hash block, then one sorted 16 KiB leaf,
// then a B-tree of 16 KiB blocks with a 32-block cache over a temporary
// file.
#include <string.h>

#include "umbo/btree/dynset_imp.h"
#include "umbo/files/file_imp.h"

namespace {

// A hash slot of zero bytes counts as free, so an entry made only of zeros can't be kept in a
// slot. Its presence is a flag instead, and its bytes are compared with and copied out of this
// array.
const TKBYTE gv_ucZeroEntry[TK_DYNSET_MAX_ENTRY_SIZE] = {0};

// Characters of the temporary file's unique name ("xxxxxxxx.frs").
constexpr TKUINT kUniqueNameLen = 12;

bool allZero(const TKBYTE *pucEntry, TKUINT uiEntrySize) {
  for (TKUINT uiLoop = 0; uiLoop < uiEntrySize; uiLoop++) {
    if (pucEntry[uiLoop]) {
      return false;
    }
  }
  return true;
}

} // namespace

// ===========================================================================
// F_FixedBlk
// ===========================================================================

F_FixedBlk::F_FixedBlk()
    : m_fnCompare(nullptr), m_pvUserValue(nullptr), m_eBlkType(ACCESS_HASH), m_uiEntrySize(0),
      m_uiNumSlots(0), m_iCurPos(-1), m_bDirty(false), m_pucBlkBuf(nullptr) {}

// Without a compare function the order is that of the raw bytes, as memcmp sees them. The hash
// block passes the stored entry first and the B-tree blocks pass it second, so a compare function
// has to give mirrored answers when its arguments are swapped.
int F_FixedBlk::compare(const void *pvData1, const void *pvData2) const {
  return m_fnCompare ? m_fnCompare(pvData1, pvData2, m_pvUserValue)
                     : memcmp(pvData1, pvData2, m_uiEntrySize);
}

// ===========================================================================
// F_HashBlk
// ===========================================================================

F_HashBlk::F_HashBlk() : m_uiTotalEntries(0), m_bZeroEntry(false) {
  memset(m_ucHashBuffer, 0, sizeof(m_ucHashBuffer));
}

// The slot count follows from the entry size: 16-byte entries give 8192 / 16 = 512 slots. Position
// -1 means nothing is selected, 0 to 511 are slots, and 512 stands for the all-zero entry.
void F_HashBlk::setup(TKUINT uiEntrySize) {
  m_eBlkType = ACCESS_HASH;
  m_uiEntrySize = uiEntrySize;
  m_uiNumSlots = DYNSSET_HASH_BUFFER_SIZE / uiEntrySize;
  m_pucBlkBuf = m_ucHashBuffer;
  m_iCurPos = -1;
}

// The first four bytes, read as a native integer, choose where probing starts; shorter entries are
// padded with zeros in the key. Entries that the compare function calls equal should therefore
// agree in these bytes, or a probe may miss the stored one.
TKUINT F_HashBlk::startSlot(const void *pvEntry) const {
  TKUINT32 ui32Key = 0;
  memcpy(&ui32Key, pvEntry, m_uiEntrySize < 4 ? m_uiEntrySize : 4);
  return (TKUINT)(ui32Key % m_uiNumSlots);
}

bool F_HashBlk::slotEmpty(TKUINT uiSlot) const {
  return allZero(m_pucBlkBuf + uiSlot * m_uiEntrySize, m_uiEntrySize);
}

// Probes linearly from the start slot, wrapping at the end, until it meets an equal entry or a
// free slot. No method here empties a single slot, so a free slot proves the entry is absent. On a
// miss the current position is where insert() will put the entry.
RCODE F_HashBlk::search(const void *pvEntry, void *pvFoundEntry) {
  const TKBYTE *pucEntry = (const TKBYTE *)pvEntry;
  const TKUINT uiStart = startSlot(pvEntry);

  // The all-zero entry's place is the flag; only an entry whose probe would
  // start where its own does can equal it.
  if (m_bZeroEntry && uiStart == startSlot(gv_ucZeroEntry) &&
      compare(pucEntry, gv_ucZeroEntry) == 0) {
    m_iCurPos = (TKINT)m_uiNumSlots;
    if (pvFoundEntry) {
      memcpy(pvFoundEntry, gv_ucZeroEntry, m_uiEntrySize);
    }
    return TK_OK;
  }
  // If every slot is taken and none matches, the position stays -1, which makes insert() refuse.
  m_iCurPos = -1;
  TKUINT uiSlot = uiStart;
  for (TKUINT uiLoop = 0; uiLoop < m_uiNumSlots; uiLoop++) {
    const TKBYTE *pucSlot = m_pucBlkBuf + uiSlot * m_uiEntrySize;
    if (slotEmpty(uiSlot)) {
      m_iCurPos = (TKINT)uiSlot;
      break;
    }
    if (compare(pucSlot, pucEntry) == 0) {
      m_iCurPos = (TKINT)uiSlot;
      if (pvFoundEntry) {
        memcpy(pvFoundEntry, pucSlot, m_uiEntrySize);
      }
      return TK_OK;
    }
    if (++uiSlot == m_uiNumSlots) {
      uiSlot = 0;
    }
  }
  // The probe for an all-zero entry may have stopped at a free slot, but copying zeros there would
  // leave the slot looking free. The position is moved to the one that insert() takes to mean the
  // flag.
  if (allZero(pucEntry, m_uiEntrySize)) {
    m_iCurPos = (TKINT)m_uiNumSlots;
  }
  return TK_ERR_NOT_FOUND;
}

// Relies on a search() for the same entry that has just missed, since it writes at the position
// left by it and does not look for duplicates itself.
RCODE F_HashBlk::insert(const void *pvEntry) {
  // The table is left about 70% full at most so that probes stay short. With 512 slots the limit
  // is 512 * 7 / 10 = 358, so the 359th entry still goes in and the 360th is refused. The failure
  // code tells addEntry() to move to a sorted leaf.
  if (m_uiTotalEntries > m_uiNumSlots * 7 / 10 || m_iCurPos < 0) {
    return TK_ERR_FAILURE;
  }
  if ((TKUINT)m_iCurPos == m_uiNumSlots) {
    m_bZeroEntry = true;
  } else {
    memcpy(m_pucBlkBuf + (TKUINT)m_iCurPos * m_uiEntrySize, pvEntry, m_uiEntrySize);
  }
  m_uiTotalEntries++;
  return TK_OK;
}

RCODE F_HashBlk::getCurrent(void *pvEntry) {
  if (m_iCurPos >= 0 && (TKUINT)m_iCurPos < m_uiNumSlots && !slotEmpty((TKUINT)m_iCurPos)) {
    memcpy(pvEntry, m_pucBlkBuf + (TKUINT)m_iCurPos * m_uiEntrySize, m_uiEntrySize);
    return TK_OK;
  }
  if (m_iCurPos >= 0 && (TKUINT)m_iCurPos == m_uiNumSlots && m_bZeroEntry) {
    memcpy(pvEntry, gv_ucZeroEntry, m_uiEntrySize);
    return TK_OK;
  }
  return TK_ERR_NOT_FOUND;
}

RCODE F_HashBlk::getFirst(void *pvEntry) {
  m_iCurPos = -1;
  return getNext(pvEntry);
}

// Walks the slots in storage order, which is not sorted order, and gives the all-zero entry last.
// At the end the position goes one past that entry's place, so further calls keep returning
// TK_ERR_EOF.
RCODE F_HashBlk::getNext(void *pvEntry) {
  TKUINT uiSlot = m_iCurPos < 0 ? 0 : (TKUINT)m_iCurPos + 1;
  for (; uiSlot < m_uiNumSlots; uiSlot++) {
    if (!slotEmpty(uiSlot)) {
      m_iCurPos = (TKINT)uiSlot;
      return getCurrent(pvEntry);
    }
  }
  if (uiSlot == m_uiNumSlots && m_bZeroEntry) {
    m_iCurPos = (TKINT)m_uiNumSlots;
    return getCurrent(pvEntry);
  }
  m_iCurPos = (TKINT)m_uiNumSlots + 1;
  return TK_ERR_EOF;
}

// Mirrors the order of getNext(): the all-zero entry comes after the slots, so it is the last one
// whenever the flag is set.
RCODE F_HashBlk::getLast(void *pvEntry) {
  if (m_bZeroEntry) {
    m_iCurPos = (TKINT)m_uiNumSlots;
    return getCurrent(pvEntry);
  }
  for (TKUINT uiSlot = m_uiNumSlots; uiSlot > 0; uiSlot--) {
    if (!slotEmpty(uiSlot - 1)) {
      m_iCurPos = (TKINT)uiSlot - 1;
      return getCurrent(pvEntry);
    }
  }
  m_iCurPos = -1;
  return TK_ERR_BOF;
}

// ===========================================================================
// F_BtreeBlk
// ===========================================================================

F_BtreeBlk::F_BtreeBlk() : m_uiChildSize(0) {}

F_BtreeBlk::~F_BtreeBlk() {
  f_free(&m_pucBlkBuf);
}

// Header fields live inside the block buffer, so they travel to and from the file with the
// entries. Copying the bytes avoids any alignment demand on the offset.
TKUINT64 F_BtreeBlk::hdrGet(TKUINT uiOffset) const {
  TKUINT64 ui64Value;
  memcpy(&ui64Value, m_pucBlkBuf + uiOffset, 8);
  return ui64Value;
}

void F_BtreeBlk::hdrSet(TKUINT uiOffset, TKUINT64 ui64Value) {
  memcpy(m_pucBlkBuf + uiOffset, &ui64Value, 8);
}

// In a block with children, each slot is the entry followed by a 4-byte block number. That child
// covers what sorts up to and including the entry; whatever sorts after the last entry belongs to
// lastChild().
TKUINT64 F_BtreeBlk::childAt(TKUINT64 ui64Index) const {
  TKUINT32 ui32Child;
  memcpy(&ui32Child, entryPtr(ui64Index) + m_uiEntrySize, 4);
  return ui32Child;
}

// Can be called again on a block that is being reused from the cache: the buffer is allocated only
// once, while the sizes and header are set anew. The buffer must exist before the header setters
// run, as they write into it.
RCODE F_BtreeBlk::setup(TKUINT uiEntrySize, eDynRSetBlkTypes eBlkType) {
  RCODE rc;

  if (!m_pucBlkBuf && RC_BAD(rc = f_calloc(DYNSSET_BLOCK_SIZE, &m_pucBlkBuf))) {
    return rc;
  }
  m_eBlkType = eBlkType;
  m_uiEntrySize = uiEntrySize;
  m_uiChildSize = eBlkType == ACCESS_BTREE_LEAF ? 0 : DYNSSET_CHILD_SIZE;
  m_uiNumSlots = (DYNSSET_BLOCK_SIZE - DYNSSET_BLK_HDR_SIZE) / (uiEntrySize + m_uiChildSize);
  m_iCurPos = -1;
  m_bDirty = false;
  setBlkNum(DYNSSET_NO_BLK);
  setPrevBlk(DYNSSET_NO_BLK);
  setNextBlk(DYNSSET_NO_BLK);
  setLastChild(DYNSSET_NO_BLK);
  setEntryCount(0);
  return TK_OK;
}

// Binary search that leaves the position at the match, or at the first entry greater than the one
// sought, which is where it would be inserted. With 10, 20, 30, a search for 25 tries 20, then 30,
// and ends at index 2, so the child is the one stored with 30. A search for 35 ends at index 3 and
// takes lastChild().
RCODE F_BtreeBlk::searchEntry(const void *pvEntry, TKUINT64 *pui64ChildBlkNum, void *pvFoundEntry) {
  TKINT64 i64Low = 0;
  TKINT64 i64High = (TKINT64)entryCount() - 1;
  RCODE rc = TK_ERR_NOT_FOUND;

  while (i64Low <= i64High) {
    const TKINT64 i64Mid = (i64Low + i64High) / 2;
    const int iCompare = compare(pvEntry, entryPtr((TKUINT64)i64Mid));
    if (iCompare == 0) {
      i64Low = i64Mid;
      rc = TK_OK;
      break;
    }
    if (iCompare < 0) {
      i64High = i64Mid - 1;
    } else {
      i64Low = i64Mid + 1;
    }
  }
  m_iCurPos = (TKINT)i64Low;
  if (pui64ChildBlkNum) {
    *pui64ChildBlkNum = (TKUINT64)i64Low < entryCount() ? childAt((TKUINT64)i64Low) : lastChild();
  }
  if (rc == TK_OK && pvFoundEntry) {
    memcpy(pvFoundEntry, entryPtr((TKUINT64)i64Low), m_uiEntrySize);
  }
  return rc;
}

RCODE F_BtreeBlk::search(const void *pvEntry, void *pvFoundEntry) {
  return searchEntry(pvEntry, nullptr, pvFoundEntry);
}

// Inserts at the position left by searchEntry(), so the block stays sorted only if that search was
// for the same entry. TK_ERR_FAILURE covers both a full block and an unusable position; callers
// take it as the signal to split or change form.
RCODE F_BtreeBlk::insertEntry(const void *pvEntry, TKUINT64 ui64ChildBlkNum) {
  const TKUINT64 ui64Count = entryCount();
  const TKUINT uiSlotSize = m_uiEntrySize + m_uiChildSize;

  if (ui64Count >= m_uiNumSlots || m_iCurPos < 0 || (TKUINT64)m_iCurPos > ui64Count) {
    return TK_ERR_FAILURE;
  }
  TKBYTE *pucSlot = entryPtr((TKUINT64)m_iCurPos);
  // Opens a gap by moving the tail up one slot; the ranges overlap, hence memmove. With 5 entries
  // and position 2, three slots move.
  memmove(pucSlot + uiSlotSize, pucSlot, (size_t)((ui64Count - (TKUINT64)m_iCurPos) * uiSlotSize));
  memcpy(pucSlot, pvEntry, m_uiEntrySize);
  if (m_uiChildSize) {
    const TKUINT32 ui32Child = (TKUINT32)ui64ChildBlkNum;
    memcpy(pucSlot + m_uiEntrySize, &ui32Child, 4);
  }
  setEntryCount(ui64Count + 1);
  m_bDirty = true;
  return TK_OK;
}

RCODE F_BtreeBlk::insert(const void *pvEntry) {
  return insertEntry(pvEntry, DYNSSET_NO_BLK);
}

RCODE F_BtreeBlk::getCurrent(void *pvEntry) {
  if (m_iCurPos < 0 || (TKUINT64)m_iCurPos >= entryCount()) {
    return TK_ERR_NOT_FOUND;
  }
  memcpy(pvEntry, entryPtr((TKUINT64)m_iCurPos), m_uiEntrySize);
  return TK_OK;
}

RCODE F_BtreeBlk::getFirst(void *pvEntry) {
  m_iCurPos = -1;
  return getNext(pvEntry);
}

// Past the last entry the position is parked at the entry count, so that repeated calls stay at
// the end instead of running on.
RCODE F_BtreeBlk::getNext(void *pvEntry) {
  if ((TKUINT64)(m_iCurPos + 1) >= entryCount()) {
    m_iCurPos = (TKINT)entryCount();
    return TK_ERR_EOF;
  }
  m_iCurPos++;
  return getCurrent(pvEntry);
}

RCODE F_BtreeBlk::getLast(void *pvEntry) {
  m_iCurPos = (TKINT)entryCount() - 1;
  if (m_iCurPos < 0) {
    return TK_ERR_BOF;
  }
  return getCurrent(pvEntry);
}

// Splits a full block and inserts the pending entry into the half where it belongs. The lower
// entries leave for the new block and this one keeps the upper ones, so the parent's existing link
// to this block remains right. The caller only has to add the returned separator and new block
// number before that link.
RCODE F_BtreeBlk::split(F_BtreeRoot *pRoot, const void *pvEntry, TKUINT64 ui64ChildBlkNum,
                        void *pvSeparator, TKUINT64 *pui64NewBlkNum) {
  const TKUINT64 ui64Count = entryCount();
  const TKUINT uiSlotSize = m_uiEntrySize + m_uiChildSize;
  const TKINT iInsertPos = m_iCurPos;
  // Slightly more than half moves: of 10 entries, 15 / 2 = 7 go and 3 stay.
  TKUINT64 ui64Move = (ui64Count + 5) / 2;
  F_BtreeBlk *pNew = nullptr;
  F_BtreeBlk *pPrev = nullptr;
  RCODE rc;

  // Keeps at least one entry here and leaves room in the new block for the pending one. With 4
  // entries, 9 / 2 = 4 would empty this block, so 3 move.
  if (ui64Move >= ui64Count) {
    ui64Move = ui64Count - 1;
  }
  // Both blocks are had before anything moves, so that a failure leaves
  // this block as it was.
  if (RC_BAD(rc = pRoot->newBlock(m_eBlkType, &pNew))) {
    return rc;
  }
  if (prevBlk() != DYNSSET_NO_BLK && RC_BAD(rc = pRoot->readBlock(prevBlk(), m_eBlkType, &pPrev))) {
    pNew->Release();
    return rc;
  }

  // The first entries go to the new block, the new entry with them when its
  // place lies among them.
  memcpy(pNew->entryPtr(0), entryPtr(0), (size_t)(ui64Move * uiSlotSize));
  pNew->setEntryCount(ui64Move);
  if ((TKUINT64)iInsertPos < ui64Move) {
    pNew->setPosition(iInsertPos);
    rc = pNew->insertEntry(pvEntry, ui64ChildBlkNum);
  }
  // The separator is the highest entry of the new block. For a non-leaf block this also means its
  // lastChild() can stay unset, as nothing greater than its last entry is sent there.
  memcpy(pvSeparator, pNew->entryPtr(pNew->entryCount() - 1), m_uiEntrySize);
  memmove(entryPtr(0), entryPtr(ui64Move), (size_t)((ui64Count - ui64Move) * uiSlotSize));
  setEntryCount(ui64Count - ui64Move);
  // The position is rebased to the shortened block: with 7 entries moved, position 8 becomes 1.
  if ((TKUINT64)iInsertPos >= ui64Move) {
    m_iCurPos = iInsertPos - (TKINT)ui64Move;
    rc = insertEntry(pvEntry, ui64ChildBlkNum);
  }

  // The new block goes before this one among the siblings.
  pNew->setPrevBlk(prevBlk());
  pNew->setNextBlk(blkNum());
  setPrevBlk(pNew->blkNum());
  if (pPrev) {
    pPrev->setNextBlk(pNew->blkNum());
    pPrev->setDirty(true);
    pPrev->Release();
  }
  pNew->setDirty(true);
  m_bDirty = true;
  *pui64NewBlkNum = pNew->blkNum();
  // This gives up only the reference handed out by newBlock(); the cache keeps its own, and the
  // dirty flag makes sure the block is written before its slot is reused.
  pNew->Release();
  return rc;
}

// ===========================================================================
// F_BtreeLeaf
// ===========================================================================

RCODE F_BtreeLeaf::splitIntoRoot(F_BtreeRoot *pRoot) {
  F_BtreeBlk *pLeft = nullptr;
  F_BtreeBlk *pRight = nullptr;
  TKBYTE ucEntry[TK_DYNSET_MAX_ENTRY_SIZE];
  RCODE rc;

  if (RC_BAD(rc = pRoot->newBlock(ACCESS_BTREE_LEAF, &pLeft)) ||
      RC_BAD(rc = pRoot->newBlock(ACCESS_BTREE_LEAF, &pRight))) {
    goto Exit;
  }
  pLeft->setNextBlk(pRight->blkNum());
  pRight->setPrevBlk(pLeft->blkNum());
  // The two leaves start empty and only the dividing entry is fixed. With 10 entries it is index
  // 5, so entries 0 to 5 will be sent left and 6 to 9 right.
  pRoot->startTree(entryPtr((entryCount() + 1) / 2), pLeft->blkNum(), pRight->blkNum());
  pLeft->Release();
  pLeft = nullptr;
  pRight->Release();
  pRight = nullptr;

  // Each entry goes through the tree's ordinary search and insert, because insert() needs the path
  // that search() leaves. This leaf's entries are only read, so the caller can still use it if the
  // copy fails.
  for (rc = getFirst(ucEntry); RC_OK(rc); rc = getNext(ucEntry)) {
    TKINT iPos = m_iCurPos;
    if (RC_OK(rc = pRoot->search(ucEntry, nullptr))) {
      // Already in the tree: this block is damaged.
      rc = TK_ERR_FAILURE;
      goto Exit;
    }
    if (rc != TK_ERR_NOT_FOUND || RC_BAD(rc = pRoot->insert(ucEntry))) {
      goto Exit;
    }
    m_iCurPos = iPos;
  }
  if (rc == TK_ERR_EOF) {
    rc = TK_OK;
  }

Exit:
  if (pLeft) {
    pLeft->Release();
  }
  if (pRight) {
    pRight->Release();
  }
  return rc;
}

// ===========================================================================
// F_BtreeRoot
// ===========================================================================

F_BtreeRoot::F_BtreeRoot()
    : m_uiLevels(1), m_ui64NextBlkNum(0), m_ui64HighestWritten(DYNSSET_NO_BLK),
      m_ui64TotalEntries(0), m_pFileHdl(nullptr), m_ui64UseCounter(1), m_ui64Evictions(0) {
  m_szFilePath[0] = 0;
  for (CacheSlot &slot : m_cache) {
    slot.ui64BlkNum = DYNSSET_NO_BLK;
    slot.ui64LastUse = 0;
    slot.pBlk = nullptr;
  }
  for (F_BtreeBlk *&pBlk : m_pPath) {
    pBlk = nullptr;
  }
}

// The path's references go before the cache's own. Dirty blocks are dropped unwritten, since the
// file is deleted anyway; it is closed first, and its path is in the buffer only once it has been
// created.
F_BtreeRoot::~F_BtreeRoot() {
  clearPath();
  for (CacheSlot &slot : m_cache) {
    if (slot.pBlk) {
      slot.pBlk->Release();
      slot.pBlk = nullptr;
    }
  }
  if (m_pFileHdl) {
    m_pFileHdl->closeFile();
    m_pFileHdl->Release();
    m_pFileHdl = nullptr;
    IF_FileSystem *pFileSystem = f_getFileSysPtr();
    if (pFileSystem) {
      (void)pFileSystem->deleteFile(m_szFilePath);
    }
  }
}

RCODE F_BtreeRoot::setup(TKUINT uiEntrySize, const char *pszDirectory) {
  RCODE rc;

  if (RC_BAD(rc = F_BtreeBlk::setup(uiEntrySize, ACCESS_BTREE_ROOT))) {
    return rc;
  }
  // The caller has already limited the directory's length. The text stays a directory until
  // writeBlock() creates the file.
  strcpy(m_szFilePath, pszDirectory);
  return TK_OK;
}

// Gives back the references that search() took on each level, which lets those blocks be evicted
// again. Level 0 is this object itself and is stored without a reference, so the loop starts at 1.
void F_BtreeRoot::clearPath(void) {
  for (TKUINT uiLevel = 1; uiLevel < DYNSSET_MAX_LEVELS; uiLevel++) {
    if (m_pPath[uiLevel]) {
      m_pPath[uiLevel]->Release();
      m_pPath[uiLevel] = nullptr;
    }
  }
  m_pPath[0] = this;
}

// Turns the root into a two-level tree: entries up to the separator go to the left leaf, greater
// ones to the right. The position must be set to 0 first, because insertEntry() refuses a negative
// one.
void F_BtreeRoot::startTree(const void *pvSeparator, TKUINT64 ui64LeftBlk, TKUINT64 ui64RightBlk) {
  setEntryCount(0);
  setLastChild(ui64RightBlk);
  m_iCurPos = 0;
  insertEntry(pvSeparator, ui64LeftBlk);
  m_uiLevels = 2;
}

// A block's number fixes its place in the file: block 3 starts at 3 * 16384 = 49152. The dirty
// flag is cleared only after a full write, so a failed block remains marked for writing.
RCODE F_BtreeRoot::writeOne(F_BtreeBlk *pBlk) {
  TKUINT uiWritten = 0;
  RCODE rc = m_pFileHdl->write(pBlk->blkNum() * DYNSSET_BLOCK_SIZE, DYNSSET_BLOCK_SIZE,
                               pBlk->buffer(), &uiWritten);
  if (RC_OK(rc) && uiWritten != DYNSSET_BLOCK_SIZE) {
    rc = TK_ERR_DISK_FULL;
  }
  if (RC_BAD(rc)) {
    return rc;
  }
  pBlk->setDirty(false);
  if (m_ui64HighestWritten == DYNSSET_NO_BLK || pBlk->blkNum() > m_ui64HighestWritten) {
    m_ui64HighestWritten = pBlk->blkNum();
  }
  return TK_OK;
}

// The file is created at the first write, so a tree that fits in the cache never makes one.
RCODE F_BtreeRoot::writeBlock(F_BtreeBlk *pBlk) {
  RCODE rc;

  if (!m_pFileHdl) {
    IF_FileSystem *pFileSystem = f_getFileSysPtr();
    if (!pFileSystem) {
      return TK_ERR_ILLEGAL_OP;
    }
    // The buffer holds the directory; on success it holds the file's path.
    if (RC_BAD(rc = pFileSystem->createUniqueFile(m_szFilePath, "frs", DYNSSET_FILE_FLAGS,
                                                  &m_pFileHdl))) {
      m_pFileHdl = nullptr;
      return rc;
    }
  }
  // The file grows without holes: every cached block numbered between the
  // highest one written and this one is written first, in order.
  const TKUINT64 ui64Num = pBlk->blkNum();
  // Each pass writes the lowest dirty block in the gap, which raises the highest written number
  // and shrinks the gap. If 4 is the highest and 8 is to be written, cached blocks 5, 6 and 7 go
  // out first.
  for (;;) {
    F_BtreeBlk *pLowest = nullptr;
    for (CacheSlot &slot : m_cache) {
      F_BtreeBlk *pCached = slot.pBlk;
      if (!pCached || slot.ui64BlkNum == DYNSSET_NO_BLK || !pCached->isDirty() ||
          slot.ui64BlkNum >= ui64Num ||
          (m_ui64HighestWritten != DYNSSET_NO_BLK && slot.ui64BlkNum <= m_ui64HighestWritten)) {
        continue;
      }
      if (!pLowest || slot.ui64BlkNum < pLowest->blkNum()) {
        pLowest = pCached;
      }
    }
    if (!pLowest) {
      break;
    }
    if (RC_BAD(rc = writeOne(pLowest))) {
      return rc;
    }
  }
  return writeOne(pBlk);
}

// Returns the block with a reference that the caller must release. The cache holds one of its own,
// so a count of 1 means that nobody else is using the block and its slot may be taken.
RCODE F_BtreeRoot::getBlock(TKUINT64 ui64BlkNum, eDynRSetBlkTypes eBlkType, bool bNew,
                            F_BtreeBlk **ppBlk) {
  CacheSlot *pSlot = nullptr;
  RCODE rc;

  if (!bNew) {
    for (CacheSlot &slot : m_cache) {
      if (slot.pBlk && slot.ui64BlkNum == ui64BlkNum) {
        slot.ui64LastUse = m_ui64UseCounter++;
        slot.pBlk->AddRef();
        *ppBlk = slot.pBlk;
        return TK_OK;
      }
    }
  }

  // The first empty slot, else the least recently used one that nobody
  // holds.
  for (CacheSlot &slot : m_cache) {
    if (slot.ui64BlkNum == DYNSSET_NO_BLK && (!slot.pBlk || slot.pBlk->getRefCount() == 1)) {
      pSlot = &slot;
      break;
    }
  }
  if (!pSlot) {
    for (CacheSlot &slot : m_cache) {
      if (slot.pBlk && slot.pBlk->getRefCount() == 1 &&
          (!pSlot || slot.ui64LastUse < pSlot->ui64LastUse)) {
        pSlot = &slot;
      }
    }
    if (!pSlot) {
      return TK_ERR_FAILURE;
    }
    // The old contents are saved before the slot is touched. If the write fails, the slot still
    // holds its valid, dirty block.
    if (pSlot->pBlk->isDirty() && RC_BAD(rc = writeBlock(pSlot->pBlk))) {
      return rc;
    }
    m_ui64Evictions++;
  }
  // The slot is marked empty until the new contents are complete, so a failed read can't leave it
  // claiming a block it doesn't hold.
  pSlot->ui64BlkNum = DYNSSET_NO_BLK;
  // Leaf and non-leaf blocks are different classes, so an object can be reused only for its own
  // type.
  if (pSlot->pBlk && pSlot->pBlk->blkType() != eBlkType) {
    pSlot->pBlk->Release();
    pSlot->pBlk = nullptr;
  }
  if (!pSlot->pBlk) {
    F_BtreeBlk *pBlk = eBlkType == ACCESS_BTREE_LEAF ? (F_BtreeBlk *)f_new F_BtreeLeaf
                                                     : (F_BtreeBlk *)f_new F_BtreeNonLeaf;
    if (!pBlk) {
      return TK_ERR_MEM;
    }
    pSlot->pBlk = pBlk;
  }
  F_BtreeBlk *pBlk = pSlot->pBlk;
  if (RC_BAD(rc = pBlk->setup(m_uiEntrySize, eBlkType))) {
    pBlk->Release();
    pSlot->pBlk = nullptr;
    return rc;
  }
  pBlk->setCompareFunc(m_fnCompare, m_pvUserValue);
  if (bNew) {
    pBlk->setBlkNum(ui64BlkNum);
    pBlk->setDirty(true);
  } else {
    TKUINT uiRead = 0;
    if (!m_pFileHdl) {
      return TK_ERR_FAILURE;
    }
    rc = m_pFileHdl->read(ui64BlkNum * DYNSSET_BLOCK_SIZE, DYNSSET_BLOCK_SIZE, pBlk->buffer(),
                          &uiRead);
    if (rc == TK_ERR_FILE_EOF || (RC_OK(rc) && uiRead != DYNSSET_BLOCK_SIZE)) {
      rc = TK_ERR_FAILURE;
    }
    // The number in the block's own header must match the one asked for, and the count must fit
    // the slots; otherwise later searches would run beyond the buffer.
    if (RC_OK(rc) && (pBlk->blkNum() != ui64BlkNum || pBlk->entryCount() > pBlk->numSlots())) {
      rc = TK_ERR_FAILURE;
    }
    if (RC_BAD(rc)) {
      return rc;
    }
  }
  pSlot->ui64BlkNum = ui64BlkNum;
  pSlot->ui64LastUse = m_ui64UseCounter++;
  pBlk->AddRef();
  *ppBlk = pBlk;
  return TK_OK;
}

// The number is used up only on success, which keeps block numbers consecutive as writeBlock()
// expects.
RCODE F_BtreeRoot::newBlock(eDynRSetBlkTypes eBlkType, F_BtreeBlk **ppBlk) {
  RCODE rc = getBlock(m_ui64NextBlkNum, eBlkType, true, ppBlk);
  if (RC_OK(rc)) {
    m_ui64NextBlkNum++;
  }
  return rc;
}

RCODE F_BtreeRoot::readBlock(TKUINT64 ui64BlkNum, eDynRSetBlkTypes eBlkType, F_BtreeBlk **ppBlk) {
  return getBlock(ui64BlkNum, eBlkType, false, ppBlk);
}

// Descends from the root to a leaf, keeping a reference to each block on the way. Those blocks
// can't be evicted, so their positions are still there when insert() needs them.
RCODE F_BtreeRoot::search(const void *pvEntry, void *pvFoundEntry) {
  TKUINT64 ui64Child;
  RCODE rc;

  clearPath();
  rc = searchEntry(pvEntry, &ui64Child, pvFoundEntry);
  for (TKUINT uiLevel = 1; uiLevel < m_uiLevels; uiLevel++) {
    if (ui64Child == DYNSSET_NO_BLK) {
      return TK_ERR_FAILURE;
    }
    const eDynRSetBlkTypes eType =
        uiLevel + 1 == m_uiLevels ? ACCESS_BTREE_LEAF : ACCESS_BTREE_NON_LEAF;
    if (RC_BAD(rc = readBlock(ui64Child, eType, &m_pPath[uiLevel]))) {
      m_pPath[uiLevel] = nullptr;
      return rc;
    }
    // The result of the level above is overwritten on purpose: separators are copies of entries,
    // and only the leaf decides whether the entry is in the set. With three levels, level 1 is a
    // non-leaf block and level 2 the leaf.
    rc = m_pPath[uiLevel]->searchEntry(pvEntry, &ui64Child, pvFoundEntry);
  }
  return rc;
}

// Must directly follow a search() for the same entry that returned TK_ERR_NOT_FOUND, since it uses
// that path and its positions. A full leaf is split, and separators are passed upwards until a
// level has room or the root itself splits.
RCODE F_BtreeRoot::insert(const void *pvEntry) {
  TKBYTE ucEntry[TK_DYNSET_MAX_ENTRY_SIZE];
  TKBYTE ucSeparator[TK_DYNSET_MAX_ENTRY_SIZE];
  TKUINT64 ui64Child = DYNSSET_NO_BLK;
  TKUINT uiLevel = m_uiLevels - 1;
  RCODE rc;

  if (m_uiLevels < 2 || !m_pPath[uiLevel]) {
    return TK_ERR_FAILURE;
  }
  // A tree that would need a fifth level refuses before anything splits,
  // so that no entry becomes unreachable.
  if (m_uiLevels == DYNSSET_MAX_LEVELS) {
    bool bAllFull = true;
    for (TKUINT uiLoop = 0; uiLoop < m_uiLevels && bAllFull; uiLoop++) {
      bAllFull = m_pPath[uiLoop]->isFull();
    }
    if (bAllFull) {
      return TK_ERR_BTREE_FULL;
    }
  }
  rc = m_pPath[uiLevel]->insertEntry(pvEntry, DYNSSET_NO_BLK);
  if (rc != TK_ERR_FAILURE) {
    if (RC_OK(rc)) {
      m_ui64TotalEntries++;
    }
    return rc;
  }

  memcpy(ucEntry, pvEntry, m_uiEntrySize);
  for (;;) {
    TKUINT64 ui64NewBlk;
    if (RC_BAD(rc = m_pPath[uiLevel]->split(this, ucEntry, ui64Child, ucSeparator, &ui64NewBlk))) {
      return rc;
    }
    uiLevel--;
    // The parent's position still points at the link to the block just split. Inserting there puts
    // the new lower block directly before it and keeps the links in order.
    rc = m_pPath[uiLevel]->insertEntry(ucSeparator, ui64NewBlk);
    if (rc != TK_ERR_FAILURE) {
      break;
    }
    if (!uiLevel) {
      if (m_uiLevels == DYNSSET_MAX_LEVELS) {
        return TK_ERR_BTREE_FULL;
      }
      rc = splitRoot(ucSeparator, ui64NewBlk);
      break;
    }
    // The separator now becomes the pending entry for the next level up, together with the number
    // of the block it leads to.
    memcpy(ucEntry, ucSeparator, m_uiEntrySize);
    ui64Child = ui64NewBlk;
  }
  if (RC_OK(rc)) {
    m_ui64TotalEntries++;
  }
  return rc;
}

// Moves the root's entries into two new non-leaf blocks and keeps one separator in the root, so
// the tree grows by a level at the top and the leaves stay equally deep. With 11 entries the
// middle index is 6: 7 entries go left and 4 right.
RCODE F_BtreeRoot::splitRoot(const void *pvSeparator, TKUINT64 ui64ChildBlkNum) {
  const TKUINT64 ui64Count = entryCount();
  const TKUINT64 ui64Mid = (ui64Count + 1) / 2;
  const TKUINT uiSlotSize = m_uiEntrySize + m_uiChildSize;
  F_BtreeBlk *pLeft = nullptr;
  F_BtreeBlk *pRight = nullptr;
  TKBYTE ucMid[TK_DYNSET_MAX_ENTRY_SIZE];
  RCODE rc;

  // The path's blocks below the root are not needed any more; new blocks
  // may take their cache slots.
  clearPath();
  if (RC_BAD(rc = newBlock(ACCESS_BTREE_NON_LEAF, &pLeft)) ||
      RC_BAD(rc = newBlock(ACCESS_BTREE_NON_LEAF, &pRight))) {
    goto Exit;
  }
  pLeft->setNextBlk(pRight->blkNum());
  pRight->setPrevBlk(pLeft->blkNum());
  memcpy(pLeft->buffer() + DYNSSET_BLK_HDR_SIZE, entryPtr(0), (size_t)((ui64Mid + 1) * uiSlotSize));
  pLeft->setEntryCount(ui64Mid + 1);
  memcpy(pRight->buffer() + DYNSSET_BLK_HDR_SIZE, entryPtr(ui64Mid + 1),
         (size_t)((ui64Count - ui64Mid - 1) * uiSlotSize));
  pRight->setEntryCount(ui64Count - ui64Mid - 1);
  // Only the right half takes over the old last child. The left half needs none, because the root
  // sends it nothing greater than its own last entry.
  pRight->setLastChild(lastChild());
  memcpy(ucMid, entryPtr(ui64Mid), m_uiEntrySize);

  setEntryCount(0);
  setLastChild(pRight->blkNum());
  m_iCurPos = 0;
  if (RC_BAD(rc = insertEntry(ucMid, pLeft->blkNum()))) {
    goto Exit;
  }
  m_uiLevels++;

  {
    // The pending separator goes into the half that now covers it.
    TKUINT64 ui64Covering;
    if (searchEntry(pvSeparator, &ui64Covering, nullptr) == TK_OK) {
      rc = TK_ERR_FAILURE;
      goto Exit;
    }
    F_BtreeBlk *pHalf = ui64Covering == pLeft->blkNum() ? pLeft : pRight;
    // This search is also what sets the position in the chosen half for the insert below.
    if ((rc = pHalf->searchEntry(pvSeparator, nullptr, nullptr)) != TK_ERR_NOT_FOUND) {
      rc = RC_OK(rc) ? TK_ERR_FAILURE : rc;
      goto Exit;
    }
    rc = pHalf->insertEntry(pvSeparator, ui64ChildBlkNum);
  }

Exit:
  if (pLeft) {
    pLeft->Release();
  }
  if (pRight) {
    pRight->Release();
  }
  return rc;
}

// ===========================================================================
// F_DynSearchSet
// ===========================================================================

F_DynSearchSet::F_DynSearchSet()
    : m_fnCompare(nullptr), m_pvUserValue(nullptr), m_uiEntrySize(0), m_pCurrentBlk(nullptr) {
  memset(m_szDirectory, 0, sizeof(m_szDirectory));
}

F_DynSearchSet::~F_DynSearchSet() {
  if (m_pCurrentBlk) {
    m_pCurrentBlk->Release();
  }
}

// Can succeed only once per object, and needs the file system to be available even though no file
// is created yet. The set starts as a hash block.
RCODE F_DynSearchSet::setup(const char *pszDirectory, TKUINT uiEntrySize) {
  if (m_pCurrentBlk || !f_getFileSysPtr()) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (!uiEntrySize || uiEntrySize > TK_DYNSET_MAX_ENTRY_SIZE) {
    return TK_ERR_INVALID_PARM;
  }
  if (pszDirectory && *pszDirectory) {
    // The unique file name must fit behind the directory.
    if (f_pathTooLong(pszDirectory) ||
        strlen(pszDirectory) + 1 + kUniqueNameLen >= TK_PATH_BUF_SIZE) {
      return TK_ERR_PATH_TOO_LONG;
    }
    strcpy(m_szDirectory, pszDirectory);
  } else {
    memset(m_szDirectory, 0, sizeof(m_szDirectory));
  }
  F_HashBlk *pHashBlk = f_new F_HashBlk;
  if (!pHashBlk) {
    return TK_ERR_MEM;
  }
  pHashBlk->setup(uiEntrySize);
  pHashBlk->setCompareFunc(m_fnCompare, m_pvUserValue);
  m_uiEntrySize = uiEntrySize;
  m_pCurrentBlk = pHashBlk;
  return TK_OK;
}

// May be called before or after setup(). Nothing already stored is rearranged, so a function set
// later has to agree with the order the entries are in.
void F_DynSearchSet::setCompareFunc(F_DYNSET_COMPARE_FUNC fnCompare, void *pvUserValue) {
  m_fnCompare = fnCompare;
  m_pvUserValue = pvUserValue;
  if (m_pCurrentBlk) {
    m_pCurrentBlk->setCompareFunc(fnCompare, pvUserValue);
  }
}

RCODE F_DynSearchSet::search(const void *pvEntry) {
  if (!m_pCurrentBlk) {
    return TK_ERR_ILLEGAL_OP;
  }
  return m_pCurrentBlk->search(pvEntry, nullptr);
}

TKUINT64 F_DynSearchSet::getTotalEntries(void) {
  return m_pCurrentBlk ? m_pCurrentBlk->getTotalEntries() : 0;
}

// Searches, then inserts at the position found. When the current form is full, the next one is
// built and the loop starts over, because the position from the old form means nothing in the new
// one. A new form replaces the old only once it is complete, so a failed change keeps the old
// entries.
RCODE F_DynSearchSet::addEntry(const void *pvEntry) {
  TKBYTE ucEntry[TK_DYNSET_MAX_ENTRY_SIZE];
  RCODE rc;

  if (!m_pCurrentBlk) {
    return TK_ERR_ILLEGAL_OP;
  }
  for (;;) {
    rc = m_pCurrentBlk->search(pvEntry, nullptr);
    if (RC_OK(rc)) {
      return TK_ERR_EXISTS;
    }
    if (rc != TK_ERR_NOT_FOUND) {
      return rc;
    }
    rc = m_pCurrentBlk->insert(pvEntry);
    if (rc != TK_ERR_FAILURE) {
      return rc;
    }

    // The block is full: the set moves on to its next form.
    if (m_pCurrentBlk->blkType() == ACCESS_HASH) {
      F_BtreeLeaf *pLeaf = f_new F_BtreeLeaf;
      if (!pLeaf) {
        return TK_ERR_MEM;
      }
      if (RC_BAD(rc = pLeaf->setup(m_uiEntrySize, ACCESS_BTREE_LEAF))) {
        pLeaf->Release();
        return rc;
      }
      pLeaf->setCompareFunc(m_fnCompare, m_pvUserValue);
      // The hash block gives its entries unsorted, so each is searched for in the leaf to find its
      // place. Finding one already there means two stored entries compare as equal, which is
      // treated as a failure.
      for (rc = m_pCurrentBlk->getFirst(ucEntry); RC_OK(rc); rc = m_pCurrentBlk->getNext(ucEntry)) {
        if (RC_OK(rc = pLeaf->search(ucEntry, nullptr))) {
          rc = TK_ERR_FAILURE;
        }
        if (rc != TK_ERR_NOT_FOUND || RC_BAD(rc = pLeaf->insert(ucEntry))) {
          break;
        }
      }
      // TK_ERR_EOF is the only good way out of the copy loop; any other code means that the leaf
      // is incomplete and must be dropped.
      if (rc != TK_ERR_EOF) {
        pLeaf->Release();
        return rc;
      }
      m_pCurrentBlk->Release();
      m_pCurrentBlk = pLeaf;
    } else if (m_pCurrentBlk->blkType() == ACCESS_BTREE_LEAF) {
      F_BtreeRoot *pRoot = f_new F_BtreeRoot;
      if (!pRoot) {
        return TK_ERR_MEM;
      }
      if (RC_BAD(rc = pRoot->setup(m_uiEntrySize, m_szDirectory))) {
        pRoot->Release();
        return rc;
      }
      pRoot->setCompareFunc(m_fnCompare, m_pvUserValue);
      if (RC_BAD(rc = static_cast<F_BtreeLeaf *>(m_pCurrentBlk)->splitIntoRoot(pRoot))) {
        pRoot->Release();
        return rc;
      }
      m_pCurrentBlk->Release();
      m_pCurrentBlk = pRoot;
    } else {
      // The tree is the last form, so there is nothing left to move on to and the failure goes to
      // the caller.
      return TK_ERR_FAILURE;
    }
  }
}
