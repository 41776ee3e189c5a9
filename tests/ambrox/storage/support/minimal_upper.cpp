// The minimal implementation of the upper-layer seam, linked into storage
// tests only.
#include "minimal_upper.h"

#include "fake_node.h"

#include "ambrox/storage/block.h"
#include "ambrox/storage/blockcache.h"
#include "ambrox/storage/btformat.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dbsystem.h"

#include <new>
#include <set>

#include <atomic>

using namespace minimal_upper;

namespace minimal_upper {

F_MUTEX MinimalUpperLayers::gv_AmbxSysDataQueryMutex() {
  return gv_AmbxSysData.hQueryMutex;
}

namespace {

// An index's tree flags as its blocks show them: counts when the root is a
// non-leaf block with counts, data when its leaves carry values (the first
// block of each level down to the leaves).
RCODE indexTreeFlags(F_Db *pDb, TKUINT32 ui32Root, bool *pbCounts, bool *pbData) {
  F_Database *pDatabase = pDb->m_pDatabase;
  *pbCounts = false;
  *pbData = false;
  TKUINT32 ui32Addr = ui32Root;
  for (TKUINT uiDepth = 0; ui32Addr && uiDepth < BT_MAX_LEVELS; uiDepth++) {
    F_CachedBlock *pSCache = nullptr;
    RCODE rc = pDatabase->getBlock(pDb, nullptr, ui32Addr, nullptr, &pSCache);
    if (RC_BAD(rc)) {
      return rc;
    }
    const TKBYTE *pucBlk = pSCache->getBlockPtr();
    const TKUINT uiType = btBlkType(pucBlk);
    ui32Addr = 0;
    if (!uiDepth) {
      *pbCounts = uiType == BLK_TYPE_BT_NON_LEAF_COUNTS;
    }
    if (btIsLeafType(uiType)) {
      *pbData = uiType == BLK_TYPE_BT_LEAF_DATA;
    } else {
      const TKBYTE *pucEntry = nullptr;
      if (btGetCheckedEntry(pucBlk, pDatabase->getBlockSize(), 0, &pucEntry) == TK_OK) {
        ui32Addr = btChildBlkAddr(pucEntry);
      }
    }
    ScaReleaseCache(pSCache, false);
  }
  return TK_OK;
}

} // namespace

// Walks the chain of logical-file header blocks from header offset 92 and
// takes every record of a collection or index. Slots are read over the
// whole block, so a record past a damaged bytes-available is still found.
RCODE MinimalUpperLayers::dictOpen(F_Db *pDb) {
  F_Database *pDatabase = pDb->m_pDatabase;
  MinimalDict *pDict = new (std::nothrow) MinimalDict;
  if (!pDict) {
    return TK_ERR_MEM;
  }
  f_mutexLock(pDatabase->m_hMutex);
  TKUINT32 ui32BlkAddr = pDatabase->m_lastCommittedDbHdr.ui32FirstLFBlkAddr;
  f_mutexUnlock(pDatabase->m_hMutex);
  const TKUINT uiBlockSize = pDatabase->m_uiBlockSize;
  std::set<TKUINT32> visited;
  RCODE rc = TK_OK;
  while (ui32BlkAddr) {
    if (!visited.insert(ui32BlkAddr).second) {
      rc = TK_ERR_DATA_ERROR; // the chain loops
      break;
    }
    F_CachedBlock *pSCache = nullptr;
    if (RC_BAD(rc = pDatabase->getBlock(pDb, nullptr, ui32BlkAddr, nullptr, &pSCache))) {
      break;
    }
    const AmbBlockHdrTag *pHdr = reinterpret_cast<const AmbBlockHdrTag *>(pSCache->getBlockPtr());
    const bool bLfh = pHdr->ui8BlkType == BLK_TYPE_LFH;
    const TKUINT32 ui32Next = pHdr->ui32NextBlkInChain;
    ScaReleaseCache(pSCache, false);
    if (!bLfh) {
      rc = TK_ERR_DATA_ERROR;
      break;
    }
    for (TKUINT uiOffset = AMB_LFH_FIRST_RECORD; uiOffset + AMB_LFH_RECORD_SIZE <= uiBlockSize;
         uiOffset += AMB_LFH_RECORD_SIZE) {
      F_COLLECTION rec{};
      rec.lfInfo.ui32BlkAddress = ui32BlkAddr;
      rec.lfInfo.uiOffsetInBlk = uiOffset;
      if (RC_BAD(rc = pDatabase->lFileRead(pDb, &rec.lfInfo, &rec))) {
        break;
      }
      bool bReserved = false;
      if (rec.lfInfo.eLfType == AMB_LF_COLLECTION) {
        for (TKUINT ui = 0; ui < MinimalDict::kCollections; ui++) {
          if (MinimalDict::kCollectionNums[ui] == rec.lfInfo.uiLfNum) {
            pDict->collections[ui] = rec;
            pDict->bHaveCollection[ui] = true;
            bReserved = true;
          }
        }
        if (!bReserved) {
          pDict->userCollections[rec.lfInfo.uiLfNum] = rec;
        }
      } else if (rec.lfInfo.eLfType == AMB_LF_INDEX) {
        for (TKUINT ui = 0; ui < MinimalDict::kIndexes; ui++) {
          if (MinimalDict::kIndexNums[ui] == rec.lfInfo.uiLfNum) {
            pDict->indexes[ui] = {rec.lfInfo, false, rec.lfInfo.uiLfNum == AMBX_DICT_NAME_INDEX};
            pDict->bHaveIndex[ui] = true;
            bReserved = true;
          }
        }
        if (!bReserved) {
          IXD ixd{rec.lfInfo, false, true};
          if (RC_BAD(
                  rc = indexTreeFlags(pDb, rec.lfInfo.ui32RootBlkAddr, &ixd.bCounts, &ixd.bData))) {
            break;
          }
          pDict->userIndexes[rec.lfInfo.uiLfNum] = ixd;
        }
      }
    }
    if (RC_BAD(rc)) {
      break;
    }
    ui32BlkAddr = ui32Next;
  }
  bool bAny = false;
  for (bool b : pDict->bHaveCollection) {
    bAny = bAny || b;
  }
  for (bool b : pDict->bHaveIndex) {
    bAny = bAny || b;
  }
  // Without any reserved record the handle keeps no dictionary: every
  // lookup answers as for a dictionary without logical files.
  if (RC_BAD(rc) || !bAny) {
    delete pDict;
    return rc;
  }
  // The handle holds the new dictionary; readDictionary links it to the
  // database.
  f_mutexLock(pDatabase->m_hMutex);
  giveHandleDict(pDb, pDict);
  f_mutexUnlock(pDatabase->m_hMutex);
  return TK_OK;
}

// The reserved logical files in the order the full dictionary makes them:
// collections 0xFFFE and 0xFFFF, the number index 0xFFFE without data, the name index 0xFFFF
// with data, collection 0xFFFD; none with counts or encryption. The handle
// gets the new dictionary only when all five exist.
RCODE MinimalUpperLayers::dictCreate(F_Db *pDb, const char *pszDictPath, const char *pszDictBuf) {
  if ((pszDictPath && *pszDictPath) || (pszDictBuf && *pszDictBuf)) {
    return TK_ERR_UNSUPPORTED;
  }
  F_Database *pDatabase = pDb->m_pDatabase;
  MinimalDict *pDict = new (std::nothrow) MinimalDict;
  if (!pDict) {
    return TK_ERR_MEM;
  }
  struct Step {
    eLFileType eType;
    TKUINT uiNum;
    bool bData;
  };
  static constexpr Step kSteps[] = {
      {AMB_LF_COLLECTION, AMBX_DATA_COLLECTION, true},
      {AMB_LF_COLLECTION, AMBX_DICT_COLLECTION, true},
      {AMB_LF_INDEX, AMBX_DICT_NUMBER_INDEX, false},
      {AMB_LF_INDEX, AMBX_DICT_NAME_INDEX, true},
      {AMB_LF_COLLECTION, AMBX_MAINT_COLLECTION, true},
  };
  RCODE rc = TK_OK;
  for (const Step &step : kSteps) {
    if (step.eType == AMB_LF_COLLECTION) {
      TKUINT ui = 0;
      while (MinimalDict::kCollectionNums[ui] != step.uiNum) {
        ui++;
      }
      F_COLLECTION *pColl = &pDict->collections[ui];
      rc = pDatabase->lFileCreate(pDb, &pColl->lfInfo, pColl, step.uiNum, step.eType, false,
                                  step.bData, 0);
      pDict->bHaveCollection[ui] = RC_OK(rc);
    } else {
      TKUINT ui = 0;
      while (MinimalDict::kIndexNums[ui] != step.uiNum) {
        ui++;
      }
      pDict->indexes[ui] = {LFILE{}, false, step.bData};
      rc = pDatabase->lFileCreate(pDb, &pDict->indexes[ui].lfInfo, nullptr, step.uiNum, step.eType,
                                  false, step.bData, 0);
      pDict->bHaveIndex[ui] = RC_OK(rc);
    }
    if (RC_BAD(rc)) {
      delete pDict;
      return rc;
    }
  }
  f_mutexLock(pDatabase->m_hMutex);
  giveHandleDict(pDb, pDict);
  if (pDatabase->m_pDictList && pDatabase->m_pDictList != pDb->m_pDict &&
      !dictGetUseCount(pDatabase->m_pDictList)) {
    dictUnlinkFromDatabase(pDatabase->m_pDictList);
  }
  dictLinkToDatabase(pDb->m_pDict, pDatabase);
  f_mutexUnlock(pDatabase->m_hMutex);
  return TK_OK;
}

RCODE MinimalUpperLayers::dictClone(F_Db *pDb) {
  if (!pDb->m_pDict) {
    return TK_OK;
  }
  F_Database *pDatabase = pDb->m_pDatabase;
  f_mutexLock(pDatabase->m_hMutex);
  MinimalDict *pCopy = new (std::nothrow) MinimalDict(*asDict(pDb->m_pDict));
  if (pCopy) {
    pCopy->pDatabase = nullptr;
    giveHandleDict(pDb, pCopy);
    pDb->m_uiFlags |= DBF_DICT_UPDATED;
  }
  f_mutexUnlock(pDatabase->m_hMutex);
  return pCopy ? TK_OK : TK_ERR_MEM;
}

void MinimalUpperLayers::dictLinkToDatabase(F_Dict *pDict, F_Database *pDatabase) {
  asDict(pDict)->pDatabase = pDatabase;
  pDatabase->m_pDictList = pDict;
}

// Takes the dictionary off its database; one no handle uses is freed.
void MinimalUpperLayers::dictUnlinkFromDatabase(F_Dict *pDict) {
  MinimalDict *p = asDict(pDict);
  if (p->pDatabase && p->pDatabase->m_pDictList == pDict) {
    p->pDatabase->m_pDictList = nullptr;
  }
  p->pDatabase = nullptr;
  if (!p->uiUseCount) {
    delete p;
  }
}

} // namespace minimal_upper

void minimalUpperSetLFileStats(AMBX_LFILE_STATS *pLFileStats) {
  s_pLFileStats = pLFileStats;
  s_uiBlockSplits = 0;
  s_uiBlockCombines = 0;
}
TKUINT minimalUpperBlockSplits() {
  return s_uiBlockSplits;
}
TKUINT minimalUpperBlockCombines() {
  return s_uiBlockCombines;
}

MinimalUpperCounts minimalUpperCounts() {
  return {g_nodeCaches.load(), g_nodePools.load(), g_reduceCalls.load(), g_indexingStarts.load()};
}

std::vector<TKBYTE> fakeStoredText(const std::vector<TKBYTE> &utf8, TKUINT uiChars) {
  TKBYTE ucSen[9];
  TKBYTE *puc = ucSen;
  f_encodeSEN(uiChars, &puc, static_cast<TKUINT>(0));
  std::vector<TKBYTE> out(ucSen, puc);
  out.insert(out.end(), utf8.begin(), utf8.end());
  out.push_back(0);
  return out;
}
