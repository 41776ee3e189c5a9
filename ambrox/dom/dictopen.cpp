// The life of a dictionary version on a handle: building one from the
// logical-file records (dictOpen, dictReadLFH), the create's reserved logical
// files (dictCreate), the private copy of an update transaction (dictClone),
// and the handle's name table.
#include "ambrox/dom/dict.h"
#include "ambrox/dom/xmlimport.h"

#include "ambrox/dom/documentdb.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/storagesystem.h"

#include <cstring>

// ---------------------------------------------------------------------------
// Building a version
// ---------------------------------------------------------------------------

RCODE fdictReadLfhBlock(F_Dict *pDict, const TKBYTE *pucBlk, TKUINT uiBlockSize,
                        TKUINT32 ui32BlkAddr) {
  const AmbBlockHdrTag *pHdr = reinterpret_cast<const AmbBlockHdrTag *>(pucBlk);
  if (pHdr->ui8BlkType != BLK_TYPE_LFH) {
    return TK_ERR_DATA_ERROR;
  }
  const LfhUsedPart used = lfhUsedPart(pHdr, uiBlockSize);
  for (TKUINT uiOffset = AMB_LFH_FIRST_RECORD; uiOffset + AMB_LFH_RECORD_SIZE <= used.uiUsed;
       uiOffset += AMB_LFH_RECORD_SIZE) {
    AmbLfHdrTag rec;
    memcpy(&rec, pucBlk + uiOffset, sizeof(rec));
    LFILE *pLFile = nullptr;
    F_COLLECTION *pCollection = nullptr;
    if (rec.ui32LfType == AMB_LF_INVALID) {
      continue;
    }
    if (rec.ui32LfType == AMB_LF_INDEX) {
      if (pDict->getIndex(rec.ui32LfNumber, &pLFile, nullptr, true) != TK_OK) {
        continue; // an index this version does not know
      }
    } else if (rec.ui32LfType == AMB_LF_COLLECTION) {
      if (pDict->getCollection(rec.ui32LfNumber, &pCollection, true) != TK_OK) {
        continue;
      }
      pLFile = &pCollection->lfInfo;
    } else {
      return TK_ERR_DATA_ERROR; // no such kind of logical file
    }
    if (!rec.ui32RootBlkAddr) {
      return TK_ERR_DATA_ERROR;
    }
    pLFile->ui32RootBlkAddr = rec.ui32RootBlkAddr;
    pLFile->ui32BlkAddress = ui32BlkAddr;
    pLFile->uiOffsetInBlk = uiOffset;
    pLFile->uiLfNum = rec.ui32LfNumber;
    pLFile->eLfType = static_cast<eLFileType>(rec.ui32LfType);
    pLFile->uiEncDefId = rec.ui32EncDefId;
    if (pCollection) {
      pCollection->bNeedToUpdateNodes = false;
      pCollection->ui64NextNodeId = rec.ui64NextNodeId;
      pCollection->ui64FirstDocId = rec.ui64FirstDocId;
      pCollection->ui64LastDocId = rec.ui64LastDocId;
    }
  }
  return TK_OK;
}

RCODE F_DocumentDb::dictReadLFH() {
  F_Database *pDatabase = m_pDatabase;
  f_mutexLock(pDatabase->m_hMutex);
  TKUINT32 ui32BlkAddr = m_eTransType == AMBX_UPDATE_TRANS
                             ? pDatabase->m_uncommittedDbHdr.ui32FirstLFBlkAddr
                             : pDatabase->m_lastCommittedDbHdr.ui32FirstLFBlkAddr;
  f_mutexUnlock(pDatabase->m_hMutex);

  AmbChainLoopCheck loopCheck;
  while (ui32BlkAddr) {
    if (!loopCheck.visit(ui32BlkAddr)) {
      return TK_ERR_DATA_ERROR;
    }
    F_CachedBlock *pSCache = nullptr;
    RCODE rc = pDatabase->getBlock(this, nullptr, ui32BlkAddr, nullptr, &pSCache);
    if (rc != TK_OK) {
      return rc;
    }
    const TKBYTE *pucBlk = pSCache->getBlockPtr();
    rc = fdictReadLfhBlock(m_pDict, pucBlk, pDatabase->m_uiBlockSize, ui32BlkAddr);
    ui32BlkAddr = reinterpret_cast<const AmbBlockHdrTag *>(pucBlk)->ui32NextBlkInChain;
    ScaReleaseCache(pSCache, false);
    if (rc != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

RCODE F_DocumentDb::dictOpen() {
  F_Database *pDatabase = m_pDatabase;
  // The handle gives up what it held, then takes the new version (use count
  // 1 from construction); nobody else sees it until it is linked.
  f_mutexLock(pDatabase->m_hMutex);
  linkToDict(nullptr);
  f_mutexUnlock(pDatabase->m_hMutex);
  F_Dict *pDict = f_new F_Dict;
  if (!pDict) {
    return TK_ERR_MEM;
  }
  m_pDict = pDict;

  RCODE rc;
  pDict->setLimitedMode(pDatabase->m_bInLimitedMode);
  if ((rc = pDict->allocNameTable()) != TK_OK ||
      (rc = pDict->getNameTable()->addReservedDictTags()) != TK_OK ||
      (rc = pDict->setupPredefined(pDatabase->m_uiDefaultLanguage)) != TK_OK ||
      (rc = dictReadLFH()) != TK_OK) {
    goto Exit;
  }
  if (pDict->getDictCollection()->lfInfo.ui32BlkAddress) {
    // Definitions in this order: attributes first, so that the elements'
    // and collections' documents find the attributes they use.
    static constexpr TKUINT kKinds[] = {ELM_ATTRIBUTE_TAG, ELM_ELEMENT_TAG, ELM_COLLECTION_TAG,
                                        ELM_INDEX_TAG,     ELM_PREFIX_TAG,  ELM_ENCDEF_TAG};
    for (TKUINT uiKind : kKinds) {
      if ((rc = dictReadDefs(uiKind)) != TK_OK) {
        goto Exit;
      }
    }
    // The collections just defined get their logical files.
    if ((rc = dictReadLFH()) != TK_OK) {
      goto Exit;
    }
  }
  pDict->getNameTable()->sortTags();
  pDict->setLimitedMode(pDatabase->m_bInLimitedMode);

Exit:
  if (rc != TK_OK) {
    m_pDict = nullptr;
    pDict->Release();
  }
  return rc;
}

RCODE F_DocumentDb::createNewDict() {
  RCODE rc = dictOpen();
  if (rc != TK_OK) {
    return rc;
  }
  m_uiFlags |= DBF_DICT_UPDATED;
  return F_Dict::createNextDictNums(this);
}

RCODE F_DocumentDb::dictCreate(const char *pszDictPath, const char *pszDictBuf) {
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
  RCODE rc;
  for (const Step &step : kSteps) {
    // The version built next reads these records back.
    F_COLLECTION collection = {};
    LFILE *pLFile = &collection.lfInfo;
    if ((rc = m_pDatabase->lFileCreate(this, pLFile,
                                       step.eType == AMB_LF_COLLECTION ? &collection : nullptr,
                                       step.uiNum, step.eType, false, step.bData, 0)) != TK_OK) {
      return rc;
    }
  }
  if ((rc = createNewDict()) != TK_OK) {
    return rc;
  }
  // A dictionary file or text brings definition documents.
  return ambImportDictionary(this, pszDictPath, pszDictBuf);
}

// ---------------------------------------------------------------------------
// The private copy of an update transaction
// ---------------------------------------------------------------------------

RCODE F_DocumentDb::dictClone() {
  if ((m_uiFlags & DBF_DICT_UPDATED) && m_pDict) {
    return TK_OK;
  }
  if (!m_pDict) {
    // Nothing to copy: a fresh version is as private as a copy.
    return createNewDict();
  }
  F_Dict *pCopy = f_new F_Dict;
  if (!pCopy) {
    return TK_ERR_MEM;
  }
  RCODE rc = pCopy->cloneDict(m_pDict);
  if (rc != TK_OK) {
    pCopy->Release();
    return rc;
  }
  f_mutexLock(m_pDatabase->m_hMutex);
  linkToDict(nullptr);
  m_pDict = pCopy;
  f_mutexUnlock(m_pDatabase->m_hMutex);
  m_uiFlags |= DBF_DICT_UPDATED;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Access from the handle
// ---------------------------------------------------------------------------

RCODE F_DocumentDb::readDictionaryFor(F_Dict **ppDict) {
  RCODE rc = TK_OK;
  if (!m_pDict) {
    rc = readDictionary();
  }
  *ppDict = m_pDict;
  return rc;
}

RCODE F_DocumentDb::getNameTable(F_NameTable **ppNameTable) {
  F_NameTable *pNameTable = nullptr;
  if (m_pDict) {
    if ((pNameTable = m_pDict->getNameTable()) != nullptr) {
      pNameTable->AddRef();
    }
  } else {
    f_mutexLock(m_pDatabase->m_hMutex);
    if (m_pDatabase->m_pDictList &&
        (pNameTable = m_pDatabase->m_pDictList->getNameTable()) != nullptr) {
      pNameTable->AddRef();
    }
    f_mutexUnlock(m_pDatabase->m_hMutex);
  }
  *ppNameTable = pNameTable;
  return pNameTable ? TK_OK : DB_ERR_NO_NAME_TABLE;
}
