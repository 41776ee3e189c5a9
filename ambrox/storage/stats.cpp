// Statistics records: find-or-insert in the sorted arrays, block I/O record
// selection, reset, copy and merge.
#include "ambrox/storage/stats.h"

#include "ambrox/storage/database.h"
#include "ambrox/storage/lfile.h"
#include "ambrox/storage/storagesystem.h"
#include "umbo/btree/btformat.h"

#include <cstring>

namespace {

// A sorted array of records: its entries, capacity, count and generation.
template <typename T> struct StatArray {
  // These point at the fields of the owning record, so insertAt can replace the array, its
  // capacity and its generation in place although it receives the StatArray by value.
  T **ppArray;
  TKUINT *puiCapacity;
  TKUINT *puiCount;
  TKUINT64 *pui64AllocSeq;
};

// The search of the find-or-insert. cmp(entry) is < 0 when the key sorts
// before the entry. Returns true with the found index, or false with the
// insertion index.
template <typename T, typename Cmp>
bool searchSorted(const T *pArray, TKUINT uiCount, TKUINT uiLowStart, Cmp cmp, TKUINT *puiPos) {
  // Entries before uiLowStart are not looked at, so the key must sort after all of them; otherwise
  // it would be inserted out of order. A start at or past the count means append, which also
  // covers an empty array.
  if (uiLowStart >= uiCount) {
    *puiPos = uiCount;
    return false;
  }
  TKUINT uiLow = uiLowStart;
  TKUINT uiHigh = uiCount - 1;
  for (;;) {
    // With the names b, d, f and the key c, the first probe is d at index 1, so uiHigh becomes 0.
    // The probe of b at 0 then uses up the range and, as c sorts after b, the insertion index is
    // 1.
    const TKUINT uiMid = uiLow + (uiHigh - uiLow) / 2;
    const int iCmp = cmp(pArray[uiMid]);
    if (iCmp == 0) {
      *puiPos = uiMid;
      return true;
    }
    // The boundary tests end the search before uiMid - 1 could wrap below 0, as it would for a key
    // that sorts before entry 0.
    if (uiLow >= uiHigh || (iCmp < 0 && uiMid == uiLow) || (iCmp > 0 && uiMid == uiHigh)) {
      *puiPos = iCmp > 0 ? uiMid + 1 : uiMid;
      return false;
    }
    if (iCmp < 0) {
      uiHigh = uiMid - 1;
    } else {
      uiLow = uiMid + 1;
    }
  }
}

// Makes room for one more entry at uiPos (growing the array by
// AMB_STAT_ARRAY_GROWTH when it is full) and zeroes it.
template <typename T> RCODE insertAt(StatArray<T> arr, TKUINT uiPos) {
  // The count is not raised here: the caller stores the key and then counts the entry. uiPos may
  // run from 0 to the count, where the count itself means append. If the allocation fails, the old
  // array is still in place and unchanged.
  if (*arr.puiCount >= *arr.puiCapacity) {
    const TKUINT uiNewCapacity = *arr.puiCapacity + AMB_STAT_ARRAY_GROWTH;
    T *pNew;
    RCODE rc = f_calloc(uiNewCapacity * sizeof(T), &pNew);
    if (rc != TK_OK) {
      return rc;
    }
    // The byte copy carries over the pointers to names and nested arrays, so only the old array
    // block is freed, not what its records point to. Record pointers taken earlier are stale from
    // here on, which the raised generation tells a holder such as getLFileStatPtr.
    if (*arr.puiCount) {
      memcpy(static_cast<void *>(pNew), *arr.ppArray, *arr.puiCount * sizeof(T));
    }
    if (*arr.ppArray) {
      f_free(arr.ppArray);
    }
    *arr.ppArray = pNew;
    *arr.puiCapacity = uiNewCapacity;
    (*arr.pui64AllocSeq)++;
  }
  T *pArray = *arr.ppArray;
  if (uiPos < *arr.puiCount) {
    // With 5 entries and uiPos 2, entries 2 to 4 move to 3 to 5. The generation stays the same
    // when there was room, so an equal generation alone does not prove that a remembered pointer
    // still names the same record.
    memmove(static_cast<void *>(&pArray[uiPos + 1]), &pArray[uiPos],
            (*arr.puiCount - uiPos) * sizeof(T));
  }
  // After a shift the slot still holds the bytes of the entry that moved up. Were they left, two
  // records would own the same pointers and ambStatReset would free them twice.
  memset(static_cast<void *>(&pArray[uiPos]), 0, sizeof(T));
  return TK_OK;
}

// ppRecord must not be null; a caller that has no use for the generation or the position passes
// null for those.
template <typename T>
void report(T *pRecord, TKUINT64 ui64AllocSeq, TKUINT uiPos, T **ppRecord, TKUINT64 *pui64AllocSeq,
            TKUINT *puiPos) {
  *ppRecord = pRecord;
  if (pui64AllocSeq) {
    *pui64AllocSeq = ui64AllocSeq;
  }
  if (puiPos) {
    *puiPos = uiPos;
  }
}

int compareLFile(TKUINT64 ui64Num, TKUINT32 ui32Type, const AMBX_LFILE_STATS &entry) {
  if (ui64Num != entry.ui64LFileNum) {
    return ui64Num < entry.ui64LFileNum ? -1 : 1;
  }
  // Types are ordered as signed numbers, so 0xFFFFFFFF counts as -1 and sorts before 0. A search
  // in any other order would miss entries that exist and insert duplicates.
  const TKINT32 i32Type = static_cast<TKINT32>(ui32Type);
  const TKINT32 i32Entry = static_cast<TKINT32>(entry.ui32LfType);
  return i32Type == i32Entry ? 0 : (i32Type < i32Entry ? -1 : 1);
}

// The 11 counters after the has-data flag, and the 21 after the free-list
// record, of a database record.
constexpr size_t kDbCounters1Off = offsetof(AMBX_DB_STATS, bHaveStats) + sizeof(TKUINT64);
constexpr size_t kDbCounters1End = offsetof(AMBX_DB_STATS, ui64LFileAllocSeq);
constexpr size_t kDbCounters2Off =
    offsetof(AMBX_DB_STATS, AvailBlockStats) + sizeof(AMBX_BLOCKIO_STATS);
// addCounters adds each 8 bytes of these ranges as a number, so a pointer, a size or a generation
// inside them would be ruined by a merge. A new counter in either group needs its count changed
// here.
static_assert(kDbCounters1End - kDbCounters1Off == 11 * sizeof(TKUINT64), "11 counters");
static_assert(sizeof(AMBX_DB_STATS) - kDbCounters2Off == 21 * sizeof(TKUINT64), "21 counters");

// Works on raw bytes in steps of 8, so the range has to be a multiple of 8 long, or the last step
// would reach past uiEnd. Copying through memcpy avoids access through a pointer of the wrong
// type. A sum that overflows wraps around.
void addCounters(void *pvDest, const void *pvSrc, size_t uiStart, size_t uiEnd) {
  TKBYTE *pucDest = static_cast<TKBYTE *>(pvDest);
  const TKBYTE *pucSrc = static_cast<const TKBYTE *>(pvSrc);
  for (size_t uiOff = uiStart; uiOff < uiEnd; uiOff += sizeof(TKUINT64)) {
    TKUINT64 ui64Dest;
    TKUINT64 ui64Src;
    memcpy(&ui64Dest, pucDest + uiOff, sizeof(ui64Dest));
    memcpy(&ui64Src, pucSrc + uiOff, sizeof(ui64Src));
    ui64Dest += ui64Src;
    memcpy(pucDest + uiOff, &ui64Dest, sizeof(ui64Dest));
  }
}

void addLFileCounters(AMBX_LFILE_STATS *pDest, const AMBX_LFILE_STATS *pSrc) {
  // Without this flag ambStatCopy and a later mergePass would skip the record and its counts.
  pDest->bHaveStats = 1;
  ambUpdateBlockIOStats(&pDest->RootBlockStats, &pSrc->RootBlockStats);
  ambUpdateBlockIOStats(&pDest->MiddleBlockStats, &pSrc->MiddleBlockStats);
  ambUpdateBlockIOStats(&pDest->LeafBlockStats, &pSrc->LeafBlockStats);
  pDest->ui64BlockSplits += pSrc->ui64BlockSplits;
  pDest->ui64BlockCombines += pSrc->ui64BlockCombines;
}

void addDbCounters(AMBX_DB_STATS *pDest, const AMBX_DB_STATS *pSrc) {
  // The first range stops at ui64LFileAllocSeq, so the generation of pDest's own logical file
  // array is not summed with that of the source.
  addCounters(pDest, pSrc, kDbCounters1Off, kDbCounters1End);
  pDest->bHaveStats = 1;
  ambUpdateBlockIOStats(&pDest->LFHBlockStats, &pSrc->LFHBlockStats);
  ambUpdateBlockIOStats(&pDest->AvailBlockStats, &pSrc->AvailBlockStats);
  addCounters(pDest, pSrc, kDbCounters2Off, sizeof(AMBX_DB_STATS));
}

// Finds or inserts, in the system's block, the records every database and
// logical file with data of pSrc needs. With bAdd the records are only
// found (all exist by then) and pSrc's counters added to them.
RCODE mergePass(AMBX_STATS *pDest, const AMBX_STATS *pSrc, bool bAdd) {
  TKUINT uiDbStart = 0;
  for (TKUINT uiDb = 0; uiDb < pSrc->uiNumDbStats; uiDb++) {
    const AMBX_DB_STATS *pSrcDb = &pSrc->pDbStats[uiDb];
    // A database without the flag is skipped together with its logical files. ambGetBlockIOStatPtr
    // fits this by setting the database's flag whenever it sets a logical file's.
    if (!pSrcDb->bHaveStats) {
      continue;
    }
    AMBX_DB_STATS *pDestDb;
    TKUINT uiDbPos;
    RCODE rc = ambStatGetDbByName(pDest, pSrcDb->pszDbName, uiDbStart, &pDestDb, nullptr, &uiDbPos);
    if (rc != TK_OK) {
      return rc;
    }
    // Source names ascend, so the next one belongs after this position. With a and c in the source
    // and b in the destination, a goes in at 0, the search for c starts at 1, passes b and gives
    // 2.
    uiDbStart = uiDbPos + 1;
    if (bAdd) {
      addDbCounters(pDestDb, pSrcDb);
    }
    TKUINT uiLfStart = 0;
    for (TKUINT uiLf = 0; uiLf < pSrcDb->uiNumLFileStats; uiLf++) {
      const AMBX_LFILE_STATS *pSrcLf = &pSrcDb->pLFileStats[uiLf];
      if (!pSrcLf->bHaveStats) {
        continue;
      }
      AMBX_LFILE_STATS *pDestLf;
      TKUINT uiLfPos;
      // pDestDb stays valid during this loop: inserting logical files can move the nested array
      // but not the array of databases.
      if ((rc = ambStatGetLFile(pDestDb, pSrcLf->ui64LFileNum, pSrcLf->ui32LfType, uiLfStart,
                                &pDestLf, nullptr, &uiLfPos)) != TK_OK) {
        return rc;
      }
      uiLfStart = uiLfPos + 1;
      if (bAdd) {
        addLFileCounters(pDestLf, pSrcLf);
      }
    }
  }
  return TK_OK;
}

} // namespace

// ---------------------------------------------------------------------------
// Find or insert
// ---------------------------------------------------------------------------

RCODE ambStatGetDbByName(AMBX_STATS *pStats, const char *pszDbName, TKUINT uiLowStart,
                         AMBX_DB_STATS **ppDbStats, TKUINT64 *pui64DbAllocSeq,
                         TKUINT *puiDbTblPos) {
  TKUINT uiPos;
  auto cmp = [pszDbName](const AMBX_DB_STATS &entry) {
    const int iCmp = strcmp(pszDbName, entry.pszDbName ? entry.pszDbName : "");
    return iCmp < 0 ? -1 : (iCmp > 0 ? 1 : 0);
  };
  if (!searchSorted(pStats->pDbStats, pStats->uiNumDbStats, uiLowStart, cmp, &uiPos)) {
    // The name is copied first, so that a failure leaves no nameless entry.
    const size_t uiNameLen = strlen(pszDbName) + 1;
    char *pszName;
    RCODE rc = f_alloc(static_cast<TKUINT>(uiNameLen), &pszName);
    if (rc != TK_OK) {
      return rc;
    }
    memcpy(pszName, pszDbName, uiNameLen);
    StatArray<AMBX_DB_STATS> arr = {&pStats->pDbStats, &pStats->uiDbStatArraySize,
                                    &pStats->uiNumDbStats, &pStats->ui64DbAllocSeq};
    if ((rc = insertAt(arr, uiPos)) != TK_OK) {
      f_free(&pszName);
      return rc;
    }
    // Indexed anew through pStats, because insertAt may have replaced the array. From here the
    // record owns the name, and ambStatReset frees it.
    pStats->pDbStats[uiPos].pszDbName = pszName;
    pStats->uiNumDbStats++;
  }
  report(&pStats->pDbStats[uiPos], pStats->ui64DbAllocSeq, uiPos, ppDbStats, pui64DbAllocSeq,
         puiDbTblPos);
  return TK_OK;
}

RCODE ambStatGetDb(AMBX_STATS *pStats, F_Database *pDatabase, TKUINT uiLowStart,
                   AMBX_DB_STATS **ppDbStats, TKUINT64 *pui64DbAllocSeq, TKUINT *puiDbTblPos) {
  // Without a statistics record the caller gets TK_OK with a null record, so it has to test the
  // pointer and not just the return code.
  if (!pStats) {
    report<AMBX_DB_STATS>(nullptr, 0, 0, ppDbStats, pui64DbAllocSeq, puiDbTblPos);
    return TK_OK;
  }
  return ambStatGetDbByName(pStats, pDatabase->m_pszDbPath, uiLowStart, ppDbStats, pui64DbAllocSeq,
                            puiDbTblPos);
}

// The record pointer holds only until the next insertion into the same database record, which can
// shift or reallocate the array. A caller that keeps it should keep the generation as well and
// check both, as getLFileStatPtr does.
RCODE ambStatGetLFile(AMBX_DB_STATS *pDbStats, TKUINT64 ui64LFileNum, TKUINT32 ui32LfType,
                      TKUINT uiLowStart, AMBX_LFILE_STATS **ppLFileStats,
                      TKUINT64 *pui64LFileAllocSeq, TKUINT *puiLFileTblPos) {
  if (!pDbStats) {
    report<AMBX_LFILE_STATS>(nullptr, 0, 0, ppLFileStats, pui64LFileAllocSeq, puiLFileTblPos);
    return TK_OK;
  }
  TKUINT uiPos;
  auto cmp = [ui64LFileNum, ui32LfType](const AMBX_LFILE_STATS &entry) {
    return compareLFile(ui64LFileNum, ui32LfType, entry);
  };
  if (!searchSorted(pDbStats->pLFileStats, pDbStats->uiNumLFileStats, uiLowStart, cmp, &uiPos)) {
    StatArray<AMBX_LFILE_STATS> arr = {&pDbStats->pLFileStats, &pDbStats->uiLFileStatArraySize,
                                       &pDbStats->uiNumLFileStats, &pDbStats->ui64LFileAllocSeq};
    RCODE rc = insertAt(arr, uiPos);
    if (rc != TK_OK) {
      return rc;
    }
    // The slot arrives zeroed, so only the key is set. bHaveStats stays 0, which keeps the new
    // record out of copies and merges until something is counted in it.
    pDbStats->pLFileStats[uiPos].ui64LFileNum = ui64LFileNum;
    pDbStats->pLFileStats[uiPos].ui32LfType = ui32LfType;
    pDbStats->uiNumLFileStats++;
  }
  report(&pDbStats->pLFileStats[uiPos], pDbStats->ui64LFileAllocSeq, uiPos, ppLFileStats,
         pui64LFileAllocSeq, puiLFileTblPos);
  return TK_OK;
}

AMBX_LFILE_STATS *F_StorageDb::getLFileStatPtr(LFILE *pLFile) {
  AMBX_DB_STATS *pDbStats = m_pDbStats;
  if (!pLFile || !pDbStats) {
    return nullptr;
  }
  // The remembered record must also lie in the array the database record
  // holds now: a record freed and made again starts its generations anew.
  AMBX_LFILE_STATS *pRemembered = m_pLFileStats;
  // An equal generation shows that the array was not reallocated, but an insertion into spare room
  // can still put another record under the pointer; comparing number and type catches that. The
  // range test comes first, so that the pointer is not read outside the current array.
  if (pRemembered && m_ui64LFileAllocSeq == pDbStats->ui64LFileAllocSeq &&
      pRemembered >= pDbStats->pLFileStats &&
      pRemembered < pDbStats->pLFileStats + pDbStats->uiNumLFileStats &&
      pRemembered->ui64LFileNum == pLFile->uiLfNum &&
      pRemembered->ui32LfType == static_cast<TKUINT32>(pLFile->eLfType)) {
    return pRemembered;
  }
  if (ambStatGetLFile(pDbStats, pLFile->uiLfNum, static_cast<TKUINT32>(pLFile->eLfType), 0,
                      &m_pLFileStats, &m_ui64LFileAllocSeq, nullptr) != TK_OK) {
    // On failure ambStatGetLFile leaves its outputs as they were, so the old pointer is cleared
    // here. The caller gets null, and the next call searches again.
    m_pLFileStats = nullptr;
    m_ui64LFileAllocSeq = 0;
  }
  return m_pLFileStats;
}

// ---------------------------------------------------------------------------
// Block I/O records
// ---------------------------------------------------------------------------

AMBX_BLOCKIO_STATS *ambGetBlockIOStatPtr(AMBX_DB_STATS *pDbStats, AMBX_LFILE_STATS *pLFileStats,
                                         const TKBYTE *pucBlkHdr) {
  // Free and LFH blocks are counted in the database record, so they need no pLFileStats; for other
  // types a null there means that the block is not counted. Choosing a record also sets the
  // has-data flags, so this is to be called only when a count follows.
  const TKUINT uiType = btBlkType(pucBlkHdr);
  if (uiType == BLK_TYPE_FREE) {
    pDbStats->bHaveStats = 1;
    return &pDbStats->AvailBlockStats;
  }
  if (uiType == BLK_TYPE_LFH) {
    pDbStats->bHaveStats = 1;
    return &pDbStats->LFHBlockStats;
  }
  if (!pLFileStats) {
    return nullptr;
  }
  pDbStats->bHaveStats = 1;
  pLFileStats->bHaveStats = 1;
  if (btIsTreeType(uiType)) {
    // A tree block without neighbours is taken as the root whatever its level, so a tree of one
    // leaf block counts under RootBlockStats and not under LeafBlockStats. Types that are not tree
    // types end up in the leaf counters.
    if (!btPrevBlk(pucBlkHdr) && !btNextBlk(pucBlkHdr)) {
      return &pLFileStats->RootBlockStats;
    }
    if (!btIsLeafType(uiType)) {
      return &pLFileStats->MiddleBlockStats;
    }
  }
  return &pLFileStats->LeafBlockStats;
}

void ambUpdateBlockIOStats(AMBX_BLOCKIO_STATS *pDest, const AMBX_BLOCKIO_STATS *pSrc) {
  // Adds the entire record as 64-bit counters, so AMBX_BLOCKIO_STATS may hold nothing else.
  addCounters(pDest, pSrc, 0, sizeof(AMBX_BLOCKIO_STATS));
}

// ---------------------------------------------------------------------------
// Reset, copy, merge
// ---------------------------------------------------------------------------

void ambStatReset(AMBX_STATS *pStats, bool bFree) {
  for (TKUINT uiDb = 0; uiDb < pStats->uiNumDbStats; uiDb++) {
    AMBX_DB_STATS *pDb = &pStats->pDbStats[uiDb];
    if (bFree) {
      if (pDb->pLFileStats) {
        f_free(&pDb->pLFileStats);
      }
      if (pDb->pszDbName) {
        f_free(&pDb->pszDbName);
      }
      continue;
    }
    // Without bFree the records stay where they are and lose only their counts. Keys and order
    // survive, so later searches still work and pointers remembered by getLFileStatPtr remain
    // usable.
    for (TKUINT uiLf = 0; uiLf < pDb->uiNumLFileStats; uiLf++) {
      AMBX_LFILE_STATS *pLf = &pDb->pLFileStats[uiLf];
      const TKUINT64 ui64Num = pLf->ui64LFileNum;
      const TKUINT32 ui32Type = pLf->ui32LfType;
      memset(pLf, 0, sizeof(*pLf));
      pLf->ui64LFileNum = ui64Num;
      pLf->ui32LfType = ui32Type;
    }
    // The memset would lose the only pointers to the name and the nested array, so these fields
    // are set aside and put back. The generation is among them because one that started over could
    // match a value still remembered elsewhere.
    char *pszName = pDb->pszDbName;
    const TKUINT64 ui64AllocSeq = pDb->ui64LFileAllocSeq;
    AMBX_LFILE_STATS *pLFiles = pDb->pLFileStats;
    const TKUINT uiCapacity = pDb->uiLFileStatArraySize;
    const TKUINT uiCount = pDb->uiNumLFileStats;
    memset(pDb, 0, sizeof(*pDb));
    pDb->pszDbName = pszName;
    pDb->ui64LFileAllocSeq = ui64AllocSeq;
    pDb->pLFileStats = pLFiles;
    pDb->uiLFileStatArraySize = uiCapacity;
    pDb->uiNumLFileStats = uiCount;
  }
  if (bFree) {
    if (pStats->pDbStats) {
      f_free(&pStats->pDbStats);
    }
    pStats->pDbStats = nullptr;
    pStats->uiDbStatArraySize = 0;
    pStats->uiNumDbStats = 0;
  }
  // Both times are 0 unless collecting is on, when a new period starts now; ambStatUpdate compares
  // this start time with the system's.
  pStats->ui64StartTime = 0;
  pStats->ui64StopTime = 0;
  if (pStats->bCollectingStats) {
    pStats->ui64StartTime = f_timeGetSeconds(nullptr);
  }
}

RCODE ambStatCopy(AMBX_STATS *pDest, const AMBX_STATS *pSrc) {
  RCODE rc = TK_OK;
  *pDest = *pSrc;
  // The struct copy made pDest share the source's array. It is detached before anything can fail,
  // or the error path would free the source's records. What pDest held on entry is overwritten and
  // not freed, so it must own nothing then.
  pDest->pDbStats = nullptr;
  pDest->uiDbStatArraySize = 0;
  pDest->uiNumDbStats = 0;

  TKUINT uiWithData = 0;
  for (TKUINT uiDb = 0; uiDb < pSrc->uiNumDbStats; uiDb++) {
    uiWithData += pSrc->pDbStats[uiDb].bHaveStats ? 1 : 0;
  }
  if (!uiWithData) {
    return TK_OK;
  }
  if ((rc = f_calloc(uiWithData * sizeof(AMBX_DB_STATS), &pDest->pDbStats)) != TK_OK) {
    goto Failed;
  }
  // Every record is in the array, nameless and without logical files,
  // before anything else is allocated, so that a failure frees what exists.
  pDest->uiDbStatArraySize = uiWithData;
  pDest->uiNumDbStats = uiWithData;
  for (TKUINT uiDb = 0, uiOut = 0; uiDb < pSrc->uiNumDbStats; uiDb++) {
    const AMBX_DB_STATS *pSrcDb = &pSrc->pDbStats[uiDb];
    if (!pSrcDb->bHaveStats) {
      continue;
    }
    AMBX_DB_STATS *pDestDb = &pDest->pDbStats[uiOut++];
    *pDestDb = *pSrcDb;
    // Detached for the same reason: until its own name and array are allocated, the record must
    // not hold the source's pointers.
    pDestDb->pszDbName = nullptr;
    pDestDb->pLFileStats = nullptr;
    pDestDb->uiLFileStatArraySize = 0;
    pDestDb->uiNumLFileStats = 0;
  }
  for (TKUINT uiDb = 0, uiOut = 0; uiDb < pSrc->uiNumDbStats; uiDb++) {
    const AMBX_DB_STATS *pSrcDb = &pSrc->pDbStats[uiDb];
    if (!pSrcDb->bHaveStats) {
      continue;
    }
    AMBX_DB_STATS *pDestDb = &pDest->pDbStats[uiOut++];
    const char *pszSrcName = pSrcDb->pszDbName ? pSrcDb->pszDbName : "";
    const size_t uiNameLen = strlen(pszSrcName) + 1;
    if ((rc = f_alloc(static_cast<TKUINT>(uiNameLen), &pDestDb->pszDbName)) != TK_OK) {
      goto Failed;
    }
    memcpy(pDestDb->pszDbName, pszSrcName, uiNameLen);

    TKUINT uiLfWithData = 0;
    for (TKUINT uiLf = 0; uiLf < pSrcDb->uiNumLFileStats; uiLf++) {
      uiLfWithData += pSrcDb->pLFileStats[uiLf].bHaveStats ? 1 : 0;
    }
    if (!uiLfWithData) {
      continue;
    }
    if ((rc = f_alloc(uiLfWithData * sizeof(AMBX_LFILE_STATS), &pDestDb->pLFileStats)) != TK_OK) {
      goto Failed;
    }
    pDestDb->uiLFileStatArraySize = uiLfWithData;
    pDestDb->uiNumLFileStats = uiLfWithData;
    for (TKUINT uiLf = 0, uiLfOut = 0; uiLf < pSrcDb->uiNumLFileStats; uiLf++) {
      // Leaving out records without data keeps the others in order, so the copy can be searched
      // and merged like its source. The array needs no zeroing, because each of its uiLfWithData
      // slots is assigned here.
      if (pSrcDb->pLFileStats[uiLf].bHaveStats) {
        pDestDb->pLFileStats[uiLfOut++] = pSrcDb->pLFileStats[uiLf];
      }
    }
  }
  return TK_OK;

Failed:
  // With collecting off, ambStatReset leaves the start time at 0 and does not begin a new period
  // in a failed copy.
  pDest->bCollectingStats = 0;
  ambStatReset(pDest, true);
  return rc;
}

RCODE ambStatUpdate(AMBX_STATS *pStats) {
  AMBX_SYS_DATA &sd = gv_AmbxSysData;
  RCODE rc = TK_OK;
  f_mutexLock(sd.hStatsMutex);
  // Counts begun before the system's current period are not merged: with a system start of 130, a
  // pStats started at 100 is left out. The result is still TK_OK, and pStats keeps its counts.
  if (!sd.Stats.bCollectingStats || pStats->ui64StartTime < sd.Stats.ui64StartTime) {
    f_mutexUnlock(sd.hStatsMutex);
    return TK_OK;
  }
  // Every record the merge needs exists before any count is added, so that
  // a failure adds nothing.
  if ((rc = mergePass(&sd.Stats, pStats, false)) == TK_OK) {
    rc = mergePass(&sd.Stats, pStats, true);
  }
  f_mutexUnlock(sd.hStatsMutex);
  if (rc == TK_OK) {
    // Cleared only after a complete merge, so that the next update does not add the same counts
    // again and a failed one keeps them.
    ambStatReset(pStats, false);
  }
  return rc;
}
