// B-tree statistics: a walk over every block of a tree, level by level, and
// the sums of how blocks and entries use their bytes.
#include "ambrox/storage/btreeinfo.h"

#include "ambrox/storage/btree.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/lfiledir.h"
#include "ambrox/storage/storagesystem.h"

#include <cstring>

namespace {

// The same number can stand for one tree as a collection and another as an index, so the kind
// picks the table first. A null result means the number is not reserved, and setName then asks the
// directory for the name.
const char *reservedName(bool bCollection, TKUINT uiLfNum) {
  if (bCollection) {
    switch (uiLfNum) {
    case AMBX_DATA_COLLECTION:
      return "DataCollection";
    case AMBX_DICT_COLLECTION:
      return "DictCollection";
    case AMBX_MAINT_COLLECTION:
      return "MaintCollection";
    default:
      return nullptr;
    }
  }
  switch (uiLfNum) {
  case AMBX_DICT_NUMBER_INDEX:
    return "DictNumberIx";
  case AMBX_DICT_NAME_INDEX:
    return "DictNameIx";
  default:
    return nullptr;
  }
}

// A component-length field: its low 12 bits, where 4094 and 4095 mark a
// component that stores no bytes.
TKUINT componentLength(const TKBYTE *puc) {
  const TKUINT uiLen = btGetU16(puc) & 0x0FFF;
  // The mask drops the top four bits before the test: a field of 0x3005 gives 5 bytes, while
  // 0x0FFE is 4094 and gives 0.
  return uiLen >= 4094 ? 0 : uiLen;
}

// Holds one cached block for a scope.
class Held {
public:
  // Every early return in the walks below relies on this release, so no error path has to let go
  // of its block by hand.
  ~Held() { reset(nullptr); }
  // Takes over the caller's hold on pSCache and releases the block held before. Passing null only
  // releases. Pointers into the earlier block must not be used after this call.
  void reset(F_CachedBlock *pSCache) {
    if (m_pSCache) {
      ScaReleaseCache(m_pSCache, false);
    }
    m_pSCache = pSCache;
  }
  // Needs a block to be held, since the pointer is not tested. The result is good only until the
  // next reset.
  const TKBYTE *blk() const { return m_pSCache->getBlockPtr(); }

private:
  F_CachedBlock *m_pSCache = nullptr;
};

} // namespace

F_BTreeInfo::F_BTreeInfo() : m_namePool(512) {}

F_BTreeInfo::~F_BTreeInfo() {
  f_free(&m_indexes.pInfo);
  f_free(&m_collections.pInfo);
}

// Only the counts go back to zero. The arrays and their capacities stay for reuse, which is why
// collectOne zeroes a slot before it fills it.
void F_BTreeInfo::clearBTreeInfo() {
  m_indexes.uiCount = 0;
  m_collections.uiCount = 0;
}

// uiNth is a position in the record array, not a tree number, so a caller can count up from 0
// until false comes back. The name is lent, not copied: it points at a literal or into the name
// pool. It can be null with zero levels if setName failed for a newly added record.
bool F_BTreeInfo::getInfo(bool bCollection, TKUINT uiNth, TKUINT *puiLfNum, const char **ppszName,
                          TKUINT *puiNumLevels) {
  InfoArray &arr = records(bCollection);
  if (uiNth >= arr.uiCount) {
    *puiLfNum = 0;
    *ppszName = nullptr;
    *puiNumLevels = 0;
    return false;
  }
  const BTREE_INFO &info = arr.pInfo[uiNth];
  *puiLfNum = static_cast<TKUINT>(info.ui64LfNum);
  *ppszName = info.pszLfName;
  *puiNumLevels = static_cast<TKUINT>(info.ui64NumLevels);
  return true;
}

bool F_BTreeInfo::getLevelInfo(bool bCollection, TKUINT uiNth, TKUINT uiLevel,
                               AMBX_BTREE_LEVEL_INFO *pLevelInfo) {
  InfoArray &arr = records(bCollection);
  // Level 0 is the leaf level, so a tree of 3 levels accepts 0 to 2. On false the caller's
  // structure is left untouched.
  if (uiNth >= arr.uiCount || uiLevel >= arr.pInfo[uiNth].ui64NumLevels) {
    return false;
  }
  *pLevelInfo = arr.pInfo[uiNth].levelInfo[uiLevel];
  return true;
}

bool F_BTreeInfo::getIndexInfo(TKUINT uiNthIndex, TKUINT *puiIndexNum, const char **ppszIndexName,
                               TKUINT *puiNumLevels) {
  return getInfo(false, uiNthIndex, puiIndexNum, ppszIndexName, puiNumLevels);
}
bool F_BTreeInfo::getCollectionInfo(TKUINT uiNthCollection, TKUINT *puiCollectionNum,
                                    const char **ppszCollectionName, TKUINT *puiNumLevels) {
  return getInfo(true, uiNthCollection, puiCollectionNum, ppszCollectionName, puiNumLevels);
}
bool F_BTreeInfo::getIndexLevelInfo(TKUINT uiNthIndex, TKUINT uiBTreeLevel,
                                    AMBX_BTREE_LEVEL_INFO *pLevelInfo) {
  return getLevelInfo(false, uiNthIndex, uiBTreeLevel, pLevelInfo);
}
bool F_BTreeInfo::getCollectionLevelInfo(TKUINT uiNthCollection, TKUINT uiBTreeLevel,
                                         AMBX_BTREE_LEVEL_INFO *pLevelInfo) {
  return getLevelInfo(true, uiNthCollection, uiBTreeLevel, pLevelInfo);
}

// A uiIndexNum of 0 collects every index, as a zero number does for collections below.
RCODE F_BTreeInfo::collectIndexInfo(IF_Db *pDb, TKUINT uiIndexNum, IF_BTreeInfoStatus *pStatus) {
  return collect(pDb, false, uiIndexNum, pStatus);
}

RCODE F_BTreeInfo::collectCollectionInfo(IF_Db *pDb, TKUINT uiCollectionNum,
                                         IF_BTreeInfoStatus *pStatus) {
  return collect(pDb, true, uiCollectionNum, pStatus);
}

// Runs one collection inside a read transaction and sets up the state that reportProgress passes
// on. A nonzero number adds or refreshes that one record and leaves the others; zero rebuilds the
// whole list of the kind.
RCODE F_BTreeInfo::collect(IF_Db *pIfDb, bool bCollection, TKUINT uiLfNum,
                           IF_BTreeInfoStatus *pStatus) {
  F_StorageDb *pDb = static_cast<F_StorageDb *>(pIfDb);
  RCODE rc;
  // A transaction the caller already has open is used as it is and left open. Only one started
  // here is ended here.
  const bool bOwnTrans = pDb->getTransType() == AMBX_NO_TRANS;
  if (bOwnTrans && RC_BAD(rc = pDb->transBegin(AMBX_READ_TRANS, AMB_LOCK_WAIT_FOREVER, 0))) {
    return rc;
  }
  m_pStatus = pStatus;
  m_uiBlockSize = pDb->getDatabase()->getBlockSize();
  m_ui64CurrLfNum = 0;
  m_bCurrLfIsCollection = bCollection;
  m_pszCurrLfName = nullptr;
  m_uiCurrLevel = 0;
  m_ui64CurrLfBlockCount = m_ui64CurrLevelBlockCount = m_ui64TotalBlockCount = 0;

  if (uiLfNum) {
    rc = collectOne(pDb, bCollection, uiLfNum);
  } else {
    // Every tree of the kind, in ascending number, the reserved ones last.
    records(bCollection).uiCount = 0;
    rc = TK_OK;
    F_Dict *pDict = pDb->m_pDict;
    TKUINT uiNum = 0;
    AMB_LFILE_ENTRY entry;
    while (pDict && RC_OK(rc) &&
           ambGetUpperLayers()->lfileDirectory()->next(pDict, !bCollection, uiNum, &entry)) {
      // The directory is asked for the tree after uiNum, so a number that does not rise would keep
      // the loop going for good.
      if (entry.pLFile->uiLfNum <= uiNum) {
        break;
      }
      uiNum = entry.pLFile->uiLfNum;
      rc = collectOne(pDb, bCollection, uiNum);
    }
  }
  // The status object is used only during the call, so no pointer to it is kept afterwards.
  m_pStatus = nullptr;
  // The transaction only read, so aborting it loses nothing. The result returned is that of the
  // walk, not of the abort.
  if (bOwnTrans) {
    (void)pDb->transAbort();
  }
  return rc;
}

RCODE F_BTreeInfo::collectOne(F_StorageDb *pDb, bool bCollection, TKUINT uiLfNum) {
  InfoArray &arr = records(bCollection);
  TKUINT uiSlot = 0;
  // If no record has this number, the search ends with uiSlot equal to uiCount, which is also the
  // slot for a new record.
  while (uiSlot < arr.uiCount && arr.pInfo[uiSlot].ui64LfNum != uiLfNum) {
    uiSlot++;
  }
  AMB_LFILE_ENTRY entry;
  RCODE rc =
      ambGetUpperLayers()->lfileDirectory()->lookup(pDb->m_pDict, !bCollection, uiLfNum, &entry);
  // The directory reports a missing tree with a different code for each kind. Only the matching
  // one counts as gone; any other failure goes back to the caller.
  if (rc == (bCollection ? DB_ERR_BAD_COLLECTION : DB_ERR_BAD_INDEX)) {
    // Gone from the dictionary: so is its record.
    if (uiSlot < arr.uiCount) {
      // The ranges overlap, hence memmove. With 5 records and slot 1 removed, 5 - 1 - 1 = 3
      // records move down, and order is kept.
      memmove(&arr.pInfo[uiSlot], &arr.pInfo[uiSlot + 1],
              (arr.uiCount - uiSlot - 1) * sizeof(BTREE_INFO));
      arr.uiCount--;
    }
    return TK_OK;
  }
  if (RC_BAD(rc)) {
    return rc;
  }
  if (uiSlot == arr.uiCount) {
    if (arr.uiCount == arr.uiCapacity) {
      const TKUINT uiNewCapacity = arr.uiCapacity + BTREE_INFO_ARRAY_GROWTH;
      // Growing may move the array, so pointers to records taken earlier are no longer good. The
      // record's address is therefore taken only at the end, and the capacity is raised only once
      // the memory is there.
      if (RC_BAD(rc = f_realloc(uiNewCapacity * sizeof(BTREE_INFO), &arr.pInfo))) {
        return rc;
      }
      arr.uiCapacity = uiNewCapacity;
    }
    // The slot may be fresh memory or hold an old record left by a clear, so nothing in it can be
    // relied on.
    memset(&arr.pInfo[uiSlot], 0, sizeof(BTREE_INFO));
    arr.pInfo[uiSlot].ui64LfNum = uiLfNum;
    // The record counts from here on, so if the walk below fails it stays in the list with what
    // was gathered so far.
    arr.uiCount++;
  }
  m_bCurrLfIsCollection = bCollection;
  return collectBTreeInfo(pDb, entry, &arr.pInfo[uiSlot]);
}

RCODE F_BTreeInfo::setName(F_StorageDb *pDb, bool bCollection, TKUINT uiLfNum, BTREE_INFO *pInfo) {
  if (const char *pszReserved = reservedName(bCollection, uiLfNum)) {
    // A string literal lives as long as the program.
    pInfo->pszLfName = const_cast<char *>(pszReserved);
    return TK_OK;
  }
  IF_LFileDirectory *pDirectory = ambGetUpperLayers()->lfileDirectory();
  TKUINT uiLen = 0;
  // The first call passes no buffer and only obtains the length; the second fills the memory
  // allocated from it.
  RCODE rc = pDirectory->name(pDb, !bCollection, uiLfNum, nullptr, &uiLen);
  if (RC_BAD(rc)) {
    return rc;
  }
  char *pszName = nullptr;
  if (RC_BAD(rc = m_namePool.poolAlloc(uiLen + 1, &pszName))) {
    return rc;
  }
  // The buffer size includes the terminator: a name of 5 bytes gets 6, and the zero goes to index
  // 5.
  TKUINT uiBufSize = uiLen + 1;
  if (RC_BAD(rc = pDirectory->name(pDb, !bCollection, uiLfNum, pszName, &uiBufSize))) {
    return rc;
  }
  pszName[uiLen] = 0;
  // Set only after both calls succeeded, so a failure leaves the record's earlier name in place.
  pInfo->pszLfName = pszName;
  return TK_OK;
}

// The number of blocks up to the logical end of file, used as a ceiling on chain walks: a chain
// that visits more must be looping. With the end in file 3 at offset 8192, a maximum file size of
// 1048576 and blocks of 4096, it is (2 * 1048576 + 8192) / 4096 = 514.
TKUINT64 F_BTreeInfo::blockLimit(F_StorageDb *pDb) const {
  const TKUINT32 ui32EOF = pDb->getLogicalEOF();
  const TKUINT uiFile = ambFileNumber(ui32EOF);
  const TKUINT64 ui64Bytes =
      (uiFile > 1 ? static_cast<TKUINT64>(uiFile - 1) * pDb->getDatabase()->getMaxFileSize() : 0) +
      ambFileOffset(ui32EOF);
  return ui64Bytes / m_uiBlockSize;
}

// Without a status object this is a plain success. Otherwise the callback's code is returned as it
// is, and a bad one ends the walk, so a caller can stop a long collection.
RCODE F_BTreeInfo::reportProgress() {
  if (!m_pStatus) {
    return TK_OK;
  }
  return m_pStatus->infoStatus(m_ui64CurrLfNum, m_bCurrLfIsCollection, m_pszCurrLfName,
                               m_uiCurrLevel, m_ui64CurrLfBlockCount, m_ui64CurrLevelBlockCount,
                               m_ui64TotalBlockCount);
}

// Reads a block and accepts it only as part of this tree at the expected level. On success the
// caller must release it; on failure it is released already and *ppSCache is unchanged.
RCODE F_BTreeInfo::getTreeBlock(F_StorageDb *pDb, LFILE *pLFile, TKUINT32 ui32Addr, TKUINT uiLevel,
                                F_CachedBlock **ppSCache) {
  F_CachedBlock *pSCache = nullptr;
  RCODE rc = pDb->getDatabase()->getBlock(pDb, pLFile, ui32Addr, nullptr, &pSCache);
  if (RC_BAD(rc)) {
    return rc;
  }
  const TKBYTE *pucBlk = pSCache->getBlockPtr();
  const bool bIndexBlk = (btTreeFlags(pucBlk) & BT_FLAG_INDEX) != 0;
  // A sound header is not enough: a stray address could lead to a good block of another tree, kind
  // or level, whose bytes would then be summed in the wrong place.
  if (btCheckBlkHdr(pucBlk, m_uiBlockSize) != TK_OK || btLfNum(pucBlk) != pLFile->uiLfNum ||
      bIndexBlk != (pLFile->eLfType == AMB_LF_INDEX) || btLevel(pucBlk) != uiLevel) {
    ScaReleaseCache(pSCache, false);
    return BT_DB_DAMAGE(pDb, pLFile, ui32Addr);
  }
  *ppSCache = pSCache;
  return TK_OK;
}

// Follows one entry's chain of data-only blocks and adds them to the level that holds the entry.
// Blocks added before a failure stay in the sums.
RCODE F_BTreeInfo::collectDataOnlyChain(F_StorageDb *pDb, LFILE *pLFile, TKUINT32 ui32Addr,
                                        AMBX_BTREE_LEVEL_INFO *pLevel) {
  const TKUINT64 ui64Limit = blockLimit(pDb);
  TKUINT64 ui64Visited = 0;
  TKUINT32 ui32Prev = 0;
  Held held;
  while (ui32Addr) {
    if (++ui64Visited > ui64Limit) {
      return BT_DB_DAMAGE(pDb, pLFile, ui32Addr);
    }
    F_CachedBlock *pSCache = nullptr;
    RCODE rc = pDb->getDatabase()->getBlock(pDb, pLFile, ui32Addr, nullptr, &pSCache);
    if (RC_BAD(rc)) {
      return rc;
    }
    // Handed over before the checks, so the damage return below releases the block too.
    held.reset(pSCache);
    const TKBYTE *pucBlk = held.blk();
    // Each block must point back to the one just visited, and the first must have no predecessor.
    // A ui32Prev of 0 also tells the block check that this is the first of the chain.
    if (btBlkType(pucBlk) != BLK_TYPE_DATA_ONLY || btPrevBlk(pucBlk) != ui32Prev ||
        btCheckDataOnlyBlk(pucBlk, m_uiBlockSize, !ui32Prev, nullptr, nullptr) != TK_OK) {
      return BT_DB_DAMAGE(pDb, pLFile, ui32Addr);
    }
    pLevel->ui64DataOnlyBlockCount++;
    pLevel->ui64DataOnlyBlockLength += m_uiBlockSize;
    pLevel->ui64DataOnlyBytesFree += btBytesAvail(pucBlk);
    ui32Prev = ui32Addr;
    ui32Addr = btNextBlk(pucBlk);
  }
  return TK_OK;
}

// Adds one block image to pLevel without clearing it, so calls for the blocks of a level add up.
// It logs nothing itself: damage comes back as TK_ERR_BTREE_ERROR, with the sums already partly
// raised. pfnChain may be null, and chains are then not followed.
RCODE ambBTreeInfoAddBlock(const TKBYTE *pucBlk, TKUINT uiBlockSize, bool bIndex,
                           TKUINT uiKeyComponents, AMBX_BTREE_LEVEL_INFO *pLevel,
                           AMBX_DO_CHAIN_FN pfnChain, void *pvChainArg) {
  const TKUINT uiType = btBlkType(pucBlk);
  const TKUINT uiKeyCount = btKeyCount(pucBlk);
  pLevel->ui64BlockCount++;
  pLevel->ui64BlockLength += uiBlockSize;
  pLevel->ui64BytesFree += btBytesAvail(pucBlk);
  // Each entry has a 2-byte slot in the block's offset array, so 100 entries cost 200 bytes.
  pLevel->ui64ElmOffsetOverhead += 2 * uiKeyCount;
  pLevel->ui64ElmCount += uiKeyCount;

  for (TKUINT uiLoop = 0; uiLoop < uiKeyCount; uiLoop++) {
    const TKBYTE *pucEntry = nullptr;
    RCODE rc = btGetCheckedEntry(pucBlk, uiBlockSize, uiLoop, &pucEntry);
    if (RC_BAD(rc)) {
      return rc;
    }
    const TKBYTE *pucKey = nullptr;
    const TKUINT uiKeyLen = btEntryKeyLength(pucEntry, uiType, &pucKey);
    pLevel->ui64ElmKeyLength += uiKeyLen;
    // The cases fall through on purpose, each adding what its layout has beyond the next. An entry
    // with counts costs 4 + 4 + 2 = 10 bytes, a plain non-leaf entry 4 + 2 = 6, and a leaf entry
    // without data 2.
    switch (uiType) {
    case BLK_TYPE_BT_NON_LEAF_COUNTS:
      pLevel->ui64ElmCountsOvhd += 4;
      [[fallthrough]];
    case BLK_TYPE_BT_NON_LEAF:
      pLevel->ui64ElmChildAddrsOvhd += 4;
      [[fallthrough]];
    case BLK_TYPE_BT_LEAF:
      pLevel->ui64ElmKeyLengthOvhd += 2;
      break;
    default: { // BLK_TYPE_BT_LEAF_DATA
      const TKBYTE ucFlags = pucEntry[0];
      pLevel->ui64DataElmCount++;
      // An entry without the first flag carries on an earlier entry's data. It is counted both
      // here and among all data entries.
      if (!(ucFlags & BTE_FIRST)) {
        pLevel->ui64ContElmCount++;
      }
      pLevel->ui64ElmKeyLengthOvhd += (ucFlags & BTE_KEY_LEN_16) ? 2 : 1;
      pLevel->ui64ElmDataLenOvhd += (ucFlags & BTE_DATA_LEN_16) ? 2 : 1;
      if (ucFlags & BTE_OVERALL_LEN) {
        pLevel->ui64ElmOADataLenOvhd += 4;
      }
      const TKBYTE *pucData = nullptr;
      const TKUINT uiDataLen = btGetEntryDataLength(pucEntry, &pucData, nullptr, nullptr);
      pLevel->ui64ElmDataLength += uiDataLen;
      // Such an entry's data is just the 4-byte address of its chain. Those 4 bytes are already in
      // ui64ElmDataLength, while the chain's blocks go to the data-only sums. A zero address has
      // no chain to follow.
      if ((ucFlags & BTE_DATA_ONLY) && uiDataLen == 4 && btGetU32(pucData) && pfnChain &&
          RC_BAD(rc = pfnChain(pvChainArg, btGetU32(pucData)))) {
        return rc;
      }
      break;
    }
    }
    if (bIndex && uiKeyLen) {
      // Components are length-prefixed. The split ends where the key ends
      // (no length field is read beyond it), and whatever follows the
      // components is the rest; a component longer than what is left of
      // its key cannot be, and is damage.
      TKUINT uiPos = 0;
      // With two components, a 12-byte key holding lengths 3 and 4 moves uiPos to 5 and then 11.
      // That adds 4 to the length fields and 7 to the key data, and leaves 1 byte for
      // ui64KeyIdSize.
      for (TKUINT uiComp = 0; uiComp < uiKeyComponents && uiPos + 2 <= uiKeyLen; uiComp++) {
        const TKUINT uiCompLen = componentLength(pucKey + uiPos);
        uiPos += 2;
        // The loop condition keeps uiPos within uiKeyLen, so the unsigned subtraction cannot wrap.
        if (uiCompLen > uiKeyLen - uiPos) {
          return TK_ERR_BTREE_ERROR;
        }
        pLevel->ui64KeyComponentLengthsSize += 2;
        pLevel->ui64KeyDataSize += uiCompLen;
        uiPos += uiCompLen;
      }
      pLevel->ui64KeyIdSize += uiKeyLen - uiPos;
    }
  }
  return TK_OK;
}

namespace {

// What a data-only chain needs of the collector's walk, and what its walk
// returned (logged already when it was damage).
struct ChainArg {
  F_BTreeInfo *pInfo;
  F_StorageDb *pDb;
  LFILE *pLFile;
  AMBX_BTREE_LEVEL_INFO *pLevel;
  RCODE rcChain;
};

} // namespace

// Adapts the plain callback to the member walk. The result is also kept in the argument, so that
// collectBlock can tell a chain's failure from one in the block itself.
RCODE F_BTreeInfo::chainOfEntry(void *pvArg, TKUINT32 ui32FirstAddr) {
  ChainArg *pArg = static_cast<ChainArg *>(pvArg);
  pArg->rcChain =
      pArg->pInfo->collectDataOnlyChain(pArg->pDb, pArg->pLFile, ui32FirstAddr, pArg->pLevel);
  return pArg->rcChain;
}

RCODE F_BTreeInfo::collectBlock(F_StorageDb *pDb, LFILE *pLFile, TKUINT uiKeyComponents,
                                const TKBYTE *pucBlk, AMBX_BTREE_LEVEL_INFO *pLevel) {
  ChainArg arg = {this, pDb, pLFile, pLevel, TK_OK};
  RCODE rc = ambBTreeInfoAddBlock(pucBlk, m_uiBlockSize, pLFile->eLfType == AMB_LF_INDEX,
                                  uiKeyComponents, pLevel, chainOfEntry, &arg);
  // The image's own damage (an entry outside it, a key component longer
  // than its key) is logged here; a chain's was where its walk found it.
  if (rc == TK_ERR_BTREE_ERROR && arg.rcChain == TK_OK) {
    rc = BT_DB_DAMAGE(pDb, pLFile, btBlkAddr(pucBlk));
  }
  return rc;
}

// Fills one record in three steps: the root gives the level count, a descent through the first
// entries finds where each level starts, and then each level is walked from left to right. The
// root is summed on its own, so the level walk starts below it.
RCODE F_BTreeInfo::collectBTreeInfo(F_StorageDb *pDb, const AMB_LFILE_ENTRY &entry,
                                    BTREE_INFO *pInfo) {
  RCODE rc;
  LFILE *pLFile = entry.pLFile;
  const bool bCollection = pLFile->eLfType == AMB_LF_COLLECTION;
  const TKUINT uiKeyComponents = entry.uiKeyComponents;
  const TKUINT64 ui64Limit = blockLimit(pDb);
  TKUINT32 ui32LevelFirst[BT_MAX_LEVELS] = {};
  Held held;

  if (RC_BAD(rc = setName(pDb, bCollection, pLFile->uiLfNum, pInfo))) {
    return rc;
  }
  // A refresh must replace the old sums, not add to them. The level count stays 0 until the root
  // has been checked, so until then getLevelInfo refuses every level.
  memset(pInfo->levelInfo, 0, sizeof(pInfo->levelInfo));
  pInfo->ui64NumLevels = 0;
  m_ui64CurrLfNum = pLFile->uiLfNum;
  m_pszCurrLfName = pInfo->pszLfName;

  // The root: its level gives the number of levels.
  F_CachedBlock *pSCache = nullptr;
  // getTreeBlock needs the expected level, which for the root is known only from the block. So the
  // root is read once for its level and then again with the full checks.
  if (RC_BAD(rc = pDb->getDatabase()->getBlock(pDb, pLFile, pLFile->ui32RootBlkAddr, nullptr,
                                               &pSCache))) {
    return rc;
  }
  held.reset(pSCache);
  const TKUINT uiRootLevel = btLevel(held.blk());
  held.reset(nullptr);
  // The level comes from disk and indexes arrays below, so it must be bounded before it is used.
  if (uiRootLevel >= BT_MAX_LEVELS) {
    return BT_DB_DAMAGE(pDb, pLFile, pLFile->ui32RootBlkAddr);
  }
  if (RC_BAD(rc = getTreeBlock(pDb, pLFile, pLFile->ui32RootBlkAddr, uiRootLevel, &pSCache))) {
    return rc;
  }
  held.reset(pSCache);
  // Levels count from 0 at the leaves: a root at level 2 means 3 levels.
  pInfo->ui64NumLevels = uiRootLevel + 1;
  m_uiCurrLevel = uiRootLevel;
  if (RC_BAD(rc = collectBlock(pDb, pLFile, uiKeyComponents, held.blk(),
                               &pInfo->levelInfo[uiRootLevel]))) {
    return rc;
  }
  m_ui64CurrLfBlockCount = m_ui64CurrLevelBlockCount = m_ui64TotalBlockCount = 1;
  if (RC_BAD(rc = reportProgress())) {
    return rc;
  }

  // Down the first entries: the first block of every level.
  TKUINT32 ui32Held = pLFile->ui32RootBlkAddr;
  // With a root at level 2, this fills ui32LevelFirst[1] from the root and then [0] from that
  // child. A root that is itself a leaf skips the loop.
  for (TKUINT uiLevel = uiRootLevel; uiLevel > 0; uiLevel--) {
    const TKBYTE *pucEntry = nullptr;
    if (RC_BAD(rc = btGetCheckedEntry(held.blk(), m_uiBlockSize, 0, &pucEntry))) {
      return rc == TK_ERR_BTREE_ERROR ? BT_DB_DAMAGE(pDb, pLFile, ui32Held) : rc;
    }
    ui32LevelFirst[uiLevel - 1] = btChildBlkAddr(pucEntry);
    if (RC_BAD(rc =
                   getTreeBlock(pDb, pLFile, ui32LevelFirst[uiLevel - 1], uiLevel - 1, &pSCache))) {
      return rc;
    }
    held.reset(pSCache);
    // Kept so that a bad first entry is reported against the block that holds it.
    ui32Held = ui32LevelFirst[uiLevel - 1];
  }
  held.reset(nullptr);

  // Each level below the root, along its chain of next addresses.
  for (TKUINT uiLevel = uiRootLevel; uiLevel-- > 0;) {
    m_uiCurrLevel = uiLevel;
    m_ui64CurrLevelBlockCount = 0;
    TKUINT32 ui32Addr = ui32LevelFirst[uiLevel];
    TKUINT32 ui32Prev = 0;
    TKUINT64 ui64Visited = 0;
    while (ui32Addr) {
      // The ceiling applies to each level separately, and stops a chain whose next addresses form
      // a loop.
      if (++ui64Visited > ui64Limit) {
        return BT_DB_DAMAGE(pDb, pLFile, ui32Addr);
      }
      if (RC_BAD(rc = getTreeBlock(pDb, pLFile, ui32Addr, uiLevel, &pSCache))) {
        return rc;
      }
      held.reset(pSCache);
      // The leftmost block must have no predecessor, and each later one must name the block just
      // left. This also catches a descent that did not land at the start of its level.
      if (btPrevBlk(held.blk()) != ui32Prev) {
        return BT_DB_DAMAGE(pDb, pLFile, ui32Addr);
      }
      if (RC_BAD(rc = collectBlock(pDb, pLFile, uiKeyComponents, held.blk(),
                                   &pInfo->levelInfo[uiLevel]))) {
        return rc;
      }
      m_ui64CurrLfBlockCount++;
      m_ui64CurrLevelBlockCount++;
      m_ui64TotalBlockCount++;
      if (RC_BAD(rc = reportProgress())) {
        return rc;
      }
      ui32Prev = ui32Addr;
      // Read while the block is still held; the next reset releases it.
      ui32Addr = btNextBlk(held.blk());
    }
  }
  return TK_OK;
}

RCODE F_StorageSystem::createIFBTreeInfo(IF_BTreeInfo **ifppBTreeInfo) {
  *ifppBTreeInfo = new F_BTreeInfo;
  // The object passes to the caller, and no pointer to it is kept here.
  return *ifppBTreeInfo ? TK_OK : TK_ERR_MEM;
}
