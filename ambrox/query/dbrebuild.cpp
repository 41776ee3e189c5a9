// The database rebuild: driver, block scan, node streams and tree recovery
// (see dbrebuild.h).
#include "ambrox/query/dbrebuild.h"

#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/nodecache.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"
#include "umbo/btree/btformat.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

// The default largest data file, used when no trustworthy header says.
constexpr TKUINT32 kDefaultMaxFileSize = 0xFFFC0000;
// A batch of roots is committed once this long has passed since it began.
constexpr TKUINT kBatchSecs = 30;
// Streamed values are moved in pieces of this size.
constexpr TKUINT kValuePiece = 512;
// The scan ends at this many missing or short files within one step.
constexpr TKUINT kMaxMisses = 6;
// The probe ends once a count passes this.
constexpr TKUINT kProbeEnough = 999;
// Collections the data pass never takes besides the dictionary.
constexpr TKUINT kFirstReservedColl = 0xFFDD;
// Both ends belong to the range. The data pass tests for its main data collection before it looks
// at this range, so a number it accepts there is never refused here.
constexpr TKUINT kLastReservedColl = 0xFFFD;

// Fills from the last byte backwards, so the most significant byte comes first: 0x01020304 is
// stored as 01 02 03 04. Comparing such fields byte by byte gives the same order as comparing the
// numbers, which the rebuild sets depend on.
void putBE32(TKBYTE *puc, TKUINT32 ui32) {
  for (int i = 3; i >= 0; i--) {
    puc[i] = static_cast<TKBYTE>(ui32);
    ui32 >>= 8;
  }
}

void putBE64(TKBYTE *puc, TKUINT64 ui64) {
  for (int i = 7; i >= 0; i--) {
    puc[i] = static_cast<TKBYTE>(ui64);
    ui64 >>= 8;
  }
}

// The inverse of the two writers above. It holds for lengths up to 8; with more, the leading bytes
// would be shifted out. A length of 0 gives 0.
TKUINT64 getBE(const TKBYTE *puc, TKUINT uiLen) {
  TKUINT64 ui64 = 0;
  for (TKUINT i = 0; i < uiLen; i++) {
    ui64 = (ui64 << 8) | puc[i];
  }
  return ui64;
}

// The header of a block of either byte order names this offset.
bool addressMatches(const TKBYTE *pucHdr, TKUINT64 ui64Offset) {
  // The address is copied out because the caller passes a plain byte buffer, which need not be
  // aligned for a 32-bit read.
  TKUINT32 ui32Addr;
  memcpy(&ui32Addr, pucHdr, 4);
  // Only the upper 20 bits are compared with the offset. An address of 0x00003001 matches offset
  // 0x3000; the low bits are not checked against the file being probed.
  if ((ui32Addr & 0xFFFFF000) == ui64Offset) {
    return true;
  }
  // On a machine of the other byte order the same address 0x00003001 reads as 0x01300000. Swapping
  // restores it before the mask is applied, so the probe works before the byte order is known.
  return (__builtin_bswap32(ui32Addr) & 0xFFFFF000) == ui64Offset;
}

// The maximum file size a header may carry for its block size.
bool maxFileSizeUsable(TKUINT32 ui32Max, TKUINT uiBlockSize) {
  // The test for a zero block size has to come first, since the remainder by zero would be
  // undefined. A limit that is no multiple of the block size is refused because a whole number of
  // blocks must fit in a full file.
  return uiBlockSize && ui32Max && ui32Max % uiBlockSize == 0 && ui32Max <= AMB_MAX_FILE_OFFSET;
}

// Only the two sizes are valid, nothing in between. determineBlkSize chooses between the same two,
// so its result passes this test.
bool blockSizeUsable(TKUINT uiBlockSize) {
  return uiBlockSize == AMB_MIN_BLOCK_SIZE || uiBlockSize == AMB_MAX_BLOCK_SIZE;
}

// Failures the batch logic must not take for a damaged document.
bool fatalToRebuild(RCODE rc) {
  return rc == TK_ERR_MEM || rc == DB_ERR_MUST_CLOSE_DB;
}

// The create options a header stands for.
void ambGetCreateOpts(const AMBX_DB_HDR *pHdr, AMBX_CREATE_OPTS *pOpts) {
  // Options that neither branch below assigns stay zero. Without a header this also covers the log
  // keeping flags and the default language.
  memset(pOpts, 0, sizeof(*pOpts));
  if (pHdr) {
    pOpts->uiBlockSize = pHdr->ui16BlockSize;
    pOpts->uiVersionNum = pHdr->ui32DbVersion;
    pOpts->uiMinRflFileSize = pHdr->ui32RflMinFileSize;
    pOpts->uiMaxRflFileSize = pHdr->ui32RflMaxFileSize;
    pOpts->bKeepRflFiles = pHdr->ui8RflKeepFiles ? 1 : 0;
    pOpts->bLogAbortedTransToRfl = pHdr->ui8RflKeepAbortedTrans ? 1 : 0;
    pOpts->uiDefaultLanguage = pHdr->ui8DefaultLanguage;
  } else {
    pOpts->uiBlockSize = AMB_MIN_BLOCK_SIZE;
    pOpts->uiVersionNum = AMB_DB_VERSION;
    pOpts->uiMinRflFileSize = AMB_DEFAULT_MIN_RFL_SIZE;
    pOpts->uiMaxRflFileSize = AMB_DEFAULT_MAX_RFL_SIZE;
  }
}

// A destination that shares a file with the source would be removed
// before the source is read.
RCODE checkDestination(const char *pszSrcPath, const char *pszSrcDataDir, const char *pszDestPath,
                       const char *pszDestDataDir, const char *pszDestRflDir) {
  if (!pszSrcPath || !*pszSrcPath || !pszDestPath || !*pszDestPath) {
    return TK_ERR_INVALID_PARM;
  }
  // The cheap comparison of the two given paths comes first. The resolved data file and log
  // directory are compared further down, because different database paths can still lead to the
  // same files.
  if (f_pathsNameSameFile(pszSrcPath, pszDestPath)) {
    return TK_ERR_INVALID_PARM;
  }
  char szSrc[AMB_PATH_BUF_SIZE];
  char szDest[AMB_PATH_BUF_SIZE];
  RCODE rc = TK_OK;
  // Data directories can send two different database paths to one place, so the path of data file
  // 1 is built for each side and compared. If either path cannot be built, this comparison is left
  // out and does not itself fail the call.
  F_SuperFileClient *pSrc = new F_SuperFileClient;
  F_SuperFileClient *pDest = new F_SuperFileClient;
  if (!pSrc || !pDest) {
    rc = TK_ERR_MEM;
  } else if (pSrc->setup(pszSrcPath, pszSrcDataDir, 0) == TK_OK &&
             pDest->setup(pszDestPath, pszDestDataDir, 0) == TK_OK &&
             pSrc->getFilePath(1, szSrc) == TK_OK && pDest->getFilePath(1, szDest) == TK_OK &&
             f_pathsNameSameFile(szSrc, szDest)) {
    rc = TK_ERR_INVALID_PARM;
  }
  if (pSrc) {
    pSrc->Release();
  }
  if (pDest) {
    pDest->Release();
  }
  // The path buffers are reused for the log directories. Only the destination can name one
  // explicitly; the source's is derived from its database path alone. A directory that cannot be
  // derived ends the comparison without an error.
  if (rc == TK_OK && rflGetDirAndPrefix(pszSrcPath, nullptr, szSrc) == TK_OK &&
      rflGetDirAndPrefix(pszDestPath, pszDestRflDir, szDest) == TK_OK &&
      f_pathsNameSameFile(szSrc, szDest)) {
    rc = TK_ERR_INVALID_PARM;
  }
  return rc;
}

// Takes one lock of the source exclusively, unless this thread holds it so
// already (*ppHeld stays null then).
RCODE takeLock(IF_LockObject *pLock, F_SEM hSem, IF_LockObject **ppHeld) {
  // The result of the lock query is ignored, so both variables start with values that mean no
  // holder. If nothing is filled in, the lock is requested in the normal way.
  eLockType eType = AMB_LOCK_NONE;
  F_THREAD_ID uiHolder = 0;
  (void)pLock->getLockInfo(0, &eType, &uiHolder, nullptr, nullptr, nullptr, nullptr);
  if (eType == AMB_LOCK_EXCLUSIVE && uiHolder == f_threadId()) {
    return TK_OK;
  }
  // The reference is taken before the wait, so the lock object stays alive during it. A failed
  // wait gives the reference back; after success it passes to *ppHeld, and unlockSource later
  // unlocks and releases it.
  pLock->AddRef();
  RCODE rc = pLock->lock(hSem, true, AMB_LOCK_WAIT_FOREVER, 0, nullptr);
  if (rc != TK_OK) {
    pLock->Release();
    return rc;
  }
  *ppHeld = pLock;
  return TK_OK;
}

bool heldByMe(IF_LockObject *pLock) {
  eLockType eType = AMB_LOCK_NONE;
  F_THREAD_ID uiHolder = 0;
  (void)pLock->getLockInfo(0, &eType, &uiHolder, nullptr, nullptr, nullptr, nullptr);
  return eType == AMB_LOCK_EXCLUSIVE && uiHolder == f_threadId();
}

} // namespace

// ---------------------------------------------------------------------------
// Rebuild-set entries
// ---------------------------------------------------------------------------

void buildRSetEntry(TKBYTE ucType, TKUINT uiCollection, TKUINT64 ui64NodeId, TKUINT32 ui32BlkAddr,
                    TKUINT uiElmNumber, TKBYTE *pucEntry) {
  // The fields lie without gaps: type at 0, collection at 1, node id at 5, block address at 13,
  // element number at 17, 21 bytes together. extractRSetEntry repeats these offsets, so the two
  // must change together. The order of the fields is also the sort order: type first, then
  // collection, then node id.
  pucEntry[0] = ucType;
  putBE32(pucEntry + 1, static_cast<TKUINT32>(uiCollection));
  putBE64(pucEntry + 5, ui64NodeId);
  putBE32(pucEntry + 13, ui32BlkAddr);
  putBE32(pucEntry + 17, static_cast<TKUINT32>(uiElmNumber));
}

void extractRSetEntry(const TKBYTE *pucEntry, TKBYTE *pucType, TKUINT *puiCollection,
                      TKUINT64 *pui64NodeId, TKUINT32 *pui32BlkAddr, TKUINT *puiElmNumber) {
  // Any output pointer may be null, so a caller names just the fields it wants. recoverTree, for
  // instance, takes only the block address and element number of a match.
  if (pucType) {
    *pucType = pucEntry[0];
  }
  if (puiCollection) {
    *puiCollection = static_cast<TKUINT>(getBE(pucEntry + 1, 4));
  }
  if (pui64NodeId) {
    *pui64NodeId = getBE(pucEntry + 5, 8);
  }
  if (pui32BlkAddr) {
    *pui32BlkAddr = static_cast<TKUINT32>(getBE(pucEntry + 13, 4));
  }
  if (puiElmNumber) {
    *puiElmNumber = static_cast<TKUINT>(getBE(pucEntry + 17, 4));
  }
}

// Called for roots only. The result becomes the first byte of the set entry and so outranks
// collection and node id: roots of one type are recreated together, and the numeric order of the
// types decides which definitions exist before others are built.
TKBYTE rebuildRootType(TKUINT64 ui64NameId) {
  switch (ui64NameId) {
  case 0xFFFFFE07:
    return RSET_PREFIX_DEF;
  case 0xFFFFFE01:
    return RSET_ATTR_DEF;
  case 0xFFFFFE00:
    return RSET_ELM_DEF;
  case 0xFFFFFE06:
    return RSET_COLL_DEF;
  default:
    return RSET_ROOT_NODE;
  }
}

RCODE F_NodeResultSetCompare::compare(const void *pvData1, TKUINT uiLength1, const void *pvData2,
                                      TKUINT uiLength2, TKINT *piCompare) {
  // The fields are big-endian: byte order is their order.
  const TKUINT uiLen1 = uiLength1 < RSET_KEY_SIZE ? uiLength1 : RSET_KEY_SIZE;
  // Bytes behind the key size take no part in the order. recoverTree depends on that: it searches
  // with block address and element number 0 and still has to find the entry that carries the real
  // location.
  const TKUINT uiLen2 = uiLength2 < RSET_KEY_SIZE ? uiLength2 : RSET_KEY_SIZE;
  *piCompare = btCompareBytes(pvData1, uiLen1, pvData2, uiLen2);
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

RCODE F_DbRebuild::reportStatus(bool bForce) {
  // m_cbrc keeps the first failure a callback returned. From then on no callback is made and each
  // report returns that same code, so a client's request to stop survives code paths that turn
  // other errors into damage. Without a status object the code stays TK_OK.
  if (!m_pRebuildStatus || m_cbrc != TK_OK) {
    return m_cbrc;
  }
  const TKUINT uiNow = AMB_GET_TIMER();
  // Unforced reports go out at most about once a second. readBlock calls this for each block it
  // loads, so the limit keeps the callback from dominating the scan.
  if (!bForce && AMB_ELAPSED_TIME(uiNow, m_uiLastStatusTime) < AMB_SECS_TO_TIMER_UNITS(1)) {
    return TK_OK;
  }
  m_uiLastStatusTime = uiNow;
  m_cbrc = m_pRebuildStatus->reportRebuildProgress(&m_callbackData);
  // The flag is cleared after a delivered report, so the client sees it set only in the first one
  // after a phase sets it.
  m_callbackData.ui64StartFlag = 0;
  return m_cbrc;
}

RCODE F_DbRebuild::reportCorruption(TKINT iErrCode, TKUINT32 ui32BlkAddr, TKUINT uiElmNumber,
                                    TKUINT64 ui64NodeId) {
  // Shares m_cbrc with reportStatus: a stop requested from either callback silences both.
  if (!m_pRebuildStatus || m_cbrc != TK_OK) {
    return m_cbrc;
  }
  m_corruptInfo.i64ErrCode = iErrCode;
  m_corruptInfo.ui64ErrBlkAddr = ui32BlkAddr;
  m_corruptInfo.ui64ErrElmOffset = uiElmNumber;
  m_corruptInfo.ui64ErrNodeId = ui64NodeId;
  m_cbrc = m_pRebuildStatus->reportRebuildCorruption(&m_corruptInfo);
  m_corruptInfo.i64ErrCode = 0;
  return m_cbrc;
}

// ---------------------------------------------------------------------------
// Blocks
// ---------------------------------------------------------------------------

RCODE F_DbRebuild::readBlock(TKUINT32 ui32BlkAddr, F_SCAN_STATE *pState) {
  // The result tells the scan how to go on. A short read is TK_ERR_FILE_EOF, a block that fails
  // preparation is DB_ERR_BLOCK_CHECKSUM, and content that must not be used is TK_ERR_DATA_ERROR.
  // Any other code is passed through, including one from the status callback at the end, after the
  // block was already loaded.
  const TKUINT uiBlockSize = blockSize();
  TKUINT uiRead = 0;
  RCODE rc = m_pSFileHdl->readBlock(ui32BlkAddr, uiBlockSize, pState->pucBlk, &uiRead);
  if (rc != TK_OK) {
    return rc;
  }
  if (uiRead < uiBlockSize) {
    return TK_ERR_FILE_EOF;
  }
  AmbBlockHdrTag *pHdr = reinterpret_cast<AmbBlockHdrTag *>(pState->pucBlk);
  // Bytes available beyond the block's room and checksum mismatches; a
  // block of the other byte order comes back converted.
  if (ambPrepareBlockForUse(uiBlockSize, pHdr) != TK_OK) {
    return DB_ERR_BLOCK_CHECKSUM;
  }
  // With a bad header there is no dependable last transaction to measure against, so the age test
  // is dropped and newer blocks are accepted.
  if (!m_bBadHeader && pHdr->ui64TransID > m_ui64LastTransId) {
    // Written after the header: a checkpoint that never finished.
    return TK_ERR_DATA_ERROR;
  }
  // Only the last block of a data-only chain may have free room. A block that has a successor and
  // still reports available bytes would leave a gap in the value.
  if (pHdr->ui8BlkType == BLK_TYPE_DATA_ONLY && pHdr->ui32NextBlkInChain &&
      pHdr->ui16BlkBytesAvail) {
    return TK_ERR_DATA_ERROR;
  }
  if (pHdr->ui8BlkFlags & BLK_FLAG_ENCRYPTED) {
    // No cipher exists here: such a block cannot be read, only skipped.
    F_Dict *pDict = nullptr;
    if (m_pDb->getDictionary(&pDict) != TK_OK ||
        m_pDb->m_pDatabase->decryptBlock(pDict, pState->pucBlk) != TK_OK) {
      return TK_ERR_DATA_ERROR;
    }
  }
  pState->uiFileNumber = ambFileNumber(ui32BlkAddr);
  pState->uiFileOffset = ambFileOffset(ui32BlkAddr);
  pState->uiBlockSize = uiBlockSize;
  // The used part ends where the available bytes begin: 4096 bytes with 96 available end at 4000.
  // The data-only readers replace this by the exact end of the value bytes.
  pState->uiEndOfUsedData = uiBlockSize - pHdr->ui16BlkBytesAvail;
  pState->uiCurrPos = 0;
  return reportStatus(false);
}

RCODE F_DbRebuild::readNextSequentialBlock(F_SCAN_STATE *pState, bool bDictPass, bool *pbStarted) {
  // pState doubles as the cursor of the scan: its file number and offset say where the last
  // attempt was made. Nothing else may be loaded into the same state between two calls, or the
  // scan would go on from the wrong place.
  const TKUINT64 ui64BlockSize = blockSize();
  TKUINT uiFile = 1;
  TKUINT64 ui64Offset = 0;
  if (*pbStarted) {
    uiFile = pState->uiFileNumber;
    ui64Offset = static_cast<TKUINT64>(pState->uiFileOffset) + ui64BlockSize;
  }
  *pbStarted = true;
  TKUINT uiMisses = 0;
  for (;; ui64Offset += ui64BlockSize) {
    // A block must fit completely below the size limit. With a limit of 16384 and 4096-byte
    // blocks, offset 12288 is still read, and 16384 becomes offset 0 of the next file.
    if (ui64Offset + ui64BlockSize > m_uiMaxFileSize) {
      uiFile++;
      ui64Offset = 0;
    }
    if (uiFile > AMB_MAX_DATA_FILE_NUM) {
      return TK_ERR_EOF;
    }
    // Remember the position even for blocks that are refused.
    pState->uiFileNumber = uiFile;
    pState->uiFileOffset = static_cast<TKUINT>(ui64Offset);
    if (!m_bBadHeader) {
      // Beyond the logical end only blocks a size reduction moved away
      // remain: their older versions must not compete with the live ones.
      const TKUINT32 ui32EOF = m_dbHdr.ui32LogicalEOF;
      // The logical end itself is excluded. If it lies in file 2 at offset 8192, file 1 is scanned
      // up to the size limit and file 2 only below 8192.
      if (uiFile > ambFileNumber(ui32EOF) ||
          (uiFile == ambFileNumber(ui32EOF) && ui64Offset >= ambFileOffset(ui32EOF))) {
        return TK_ERR_EOF;
      }
    }
    const TKUINT32 ui32Addr = ambBlockAddress(uiFile, static_cast<TKUINT>(ui64Offset));
    RCODE rc = readBlock(ui32Addr, pState);
    if (rc == TK_ERR_FILE_EOF || rc == TK_ERR_PATH_NOT_FOUND) {
      // The normal end of a file counts as a miss too, and the scan tries the next file. The
      // counter is local to the call, so a block that is accepted gives the next call a full
      // allowance again. This bridges single missing files without probing each possible file
      // number.
      if (++uiMisses >= kMaxMisses) {
        return TK_ERR_EOF;
      }
      uiFile++;
      ui64Offset = 0 - ui64BlockSize; // the loop's step makes it 0
      continue;
    }
    // Such a block is passed over without a corruption report; the position has already been
    // stored, so the scan moves on by one block.
    if (rc == TK_ERR_DATA_ERROR || rc == DB_ERR_BLOCK_CHECKSUM) {
      continue;
    }
    if (rc != TK_OK) {
      return rc;
    }
    const TKBYTE *pucBlk = pState->pucBlk;
    const TKUINT32 ui32Held = btBlkAddr(pucBlk);
    // A block that names another address was misplaced or copied, and its entries would be
    // recorded under a location they do not have. The report carries the address the block holds,
    // not the one it was read from.
    if (ui32Held != ui32Addr) {
      if ((rc = reportCorruption(BAD_BLK_HDR_ADDR, ui32Held, 0, 0)) != TK_OK) {
        return rc;
      }
      continue;
    }
    const TKUINT uiType = btBlkType(pucBlk);
    // Node entries are taken from level 0 leaves of collection trees only. Index trees and upper
    // levels are ignored: their content is not needed to recreate documents.
    if (!btIsLeafType(uiType) || btLevel(pucBlk) != 0 || (btTreeFlags(pucBlk) & BT_FLAG_INDEX)) {
      continue;
    }
    const TKUINT uiLf = btLfNum(pucBlk);
    if (!uiLf) {
      continue;
    }
    if (bDictPass) {
      if (uiLf != AMBX_DICT_COLLECTION) {
        continue;
      }
    } else if (uiLf != AMBX_DATA_COLLECTION) {
      if (uiLf == AMBX_DICT_COLLECTION ||
          (uiLf >= kFirstReservedColl && uiLf <= kLastReservedColl)) {
        continue;
      }
      // Other collections are looked up in the destination's dictionary, not the source's. The
      // dictionary pass must therefore have finished before the data pass; a collection whose
      // definition was not recovered is unknown here, and its blocks are skipped.
      F_Dict *pDict = nullptr;
      F_COLLECTION *pColl = nullptr;
      if ((rc = m_pDb->getDictionary(&pDict)) != TK_OK) {
        return rc;
      }
      rc = pDict->getCollection(uiLf, &pColl);
      if (rc == DB_ERR_BAD_COLLECTION) {
        continue;
      }
      if (rc != TK_OK) {
        return rc;
      }
    }
    return TK_OK;
  }
}

// Returns 0 or a BAD_ code for the corruption report. Address, element number and key count are
// filled before the first check, so they can be used even after a failure. The key and data
// pointers refer into the state's block buffer and go stale when another block is loaded there.
TKINT F_DbRebuild::bldGetElmInfo(F_SCAN_STATE *pState, TKUINT uiElmNumber) {
  F_ELM_INFO *pElm = &pState->elmInfo;
  const TKBYTE *pucBlk = pState->pucBlk;
  const TKUINT uiBlockSize = pState->uiBlockSize;
  memset(pElm, 0, sizeof(*pElm));
  pElm->uiBlockSize = uiBlockSize;
  pElm->uiElmNumber = uiElmNumber;
  pElm->ui32BlkAddr = btBlkAddr(pucBlk);
  pElm->ui32NextBlkInChain = btNextBlk(pucBlk);
  pElm->uiLfNumber = btLfNum(pucBlk);
  pElm->uiNumKeysInBlk = btKeyCount(pucBlk);

  const TKUINT uiType = btBlkType(pucBlk);
  if (uiElmNumber >= pElm->uiNumKeysInBlk) {
    return BAD_ELM_OFFSET;
  }
  if (!btIsLeafType(uiType)) {
    return BAD_BLK_TYPE;
  }
  // The offset array takes two bytes per entry. Element 10 needs bytes 20 and 21 of it, so the
  // array start plus 22 must not lie beyond the block.
  if (btArrayStart(pucBlk) + 2 * (uiElmNumber + 1) > uiBlockSize) {
    return BAD_ELM_OFFSET;
  }
  const TKBYTE *pucEntry = nullptr;
  if (btGetCheckedEntry(pucBlk, uiBlockSize, uiElmNumber, &pucEntry) != TK_OK) {
    return BAD_ELM_LEN;
  }
  pElm->pucElm = pucEntry;
  pElm->uiElmLen = btStoredEntrySize(pucEntry, uiType);
  pElm->uiKeyLen = btEntryKeyLength(pucEntry, uiType, &pElm->pucKey);
  // For other leaf types flags and data lengths stay 0. Such an entry never looks like the first
  // piece of a node, so the scan passes over it.
  if (uiType == BLK_TYPE_BT_LEAF_DATA) {
    bool bDataOnly = false;
    pElm->ucFlags = pucEntry[0];
    pElm->uiDataLen =
        btGetEntryDataLength(pucEntry, &pElm->pucData, &pElm->uiOverallDataLen, &bDataOnly);
    // A data-only entry does not hold the value but the 4-byte address of the first block of its
    // chain, so another length cannot be right.
    if (bDataOnly) {
      if (pElm->uiDataLen != 4) {
        return BAD_ELM_LEN;
      }
      pElm->ui32DataOnlyBlkAddr = btGetU32(pElm->pucData);
    }
  }
  if (!pElm->uiKeyLen) {
    // The end marker of a chain's last block carries the only empty key.
    return pElm->ui32NextBlkInChain ? BAD_ELM_KEY : 0;
  }
  TKUINT64 ui64NodeId = 0;
  bool bNeg = false;
  TKUINT uiUsed = 0;
  // A key must decode to a positive, nonzero number and use up its whole length. Trailing bytes
  // mean damage, even if the leading ones form a valid id.
  if (ambCollation2Number(pElm->uiKeyLen, pElm->pucKey, &ui64NodeId, &bNeg, &uiUsed) != TK_OK ||
      bNeg || uiUsed != pElm->uiKeyLen || !ui64NodeId) {
    return BAD_ELM_KEY;
  }
  pElm->ui64NodeId = ui64NodeId;
  return 0;
}

// ---------------------------------------------------------------------------
// The node stream
// ---------------------------------------------------------------------------

F_RebuildNodeIStream::F_RebuildNodeIStream(F_DbRebuild *pRebuild, bool bDictPass)
    : m_pRebuild(pRebuild), m_bDictPass(bDictPass) {
  // The stream calls back into the rebuild object for each block, so it holds a reference until
  // its destructor runs.
  m_pRebuild->AddRef();
}

F_RebuildNodeIStream::~F_RebuildNodeIStream() {
  f_free(&m_pucBlk1);
  f_free(&m_pucBlk2);
  m_pRebuild->Release();
}

RCODE F_RebuildNodeIStream::setup(TKUINT uiBlockSize) {
  RCODE rc;
  if ((rc = f_calloc(uiBlockSize, &m_pucBlk1)) != TK_OK ||
      (rc = f_calloc(uiBlockSize, &m_pucBlk2)) != TK_OK) {
    return rc;
  }
  // Two states with separate buffers: the leaf state holds the entry a node starts in, the other
  // one follows its continuations or data-only chain. Reading a long value therefore leaves the
  // starting entry, and with it the scan position, untouched. Buffers from a partly failed setup
  // are freed by the destructor.
  m_leafState.pucBlk = m_pucBlk1;
  m_leafState.uiBlockSize = uiBlockSize;
  m_tmpState.pucBlk = m_pucBlk2;
  m_tmpState.uiBlockSize = uiBlockSize;
  return TK_OK;
}

RCODE F_RebuildNodeIStream::closeStream() {
  m_bOpen = false;
  m_visited.clear();
  return TK_OK;
}

RCODE F_RebuildNodeIStream::visit(TKUINT32 ui32BlkAddr) {
  try {
    // Inserting an address that is already present means the chain leads back to a block of the
    // same node. Treating it as damage keeps a looped chain from being read forever. openCurrent
    // empties the set for each node.
    if (!m_visited.insert(ui32BlkAddr).second) {
      return TK_ERR_DATA_ERROR;
    }
  } catch (const std::bad_alloc &) {
    return TK_ERR_MEM;
  }
  return TK_OK;
}

RCODE F_RebuildNodeIStream::readNextFirstElm() {
  F_DbRebuild *pRb = m_pRebuild;
  RCODE rc;
  bool bNewBlock = !m_bStarted;
  for (;;) {
    TKUINT uiNext = 0;
    // Moves on to the next block once the last entry was handled. With 5 keys, entry 4 gives 4 + 1
    // >= 5, so a block is fetched; entry 3 goes on to entry 4.
    if (bNewBlock || m_leafState.elmInfo.uiElmNumber + 1 >= m_leafState.elmInfo.uiNumKeysInBlk) {
      if ((rc = pRb->readNextSequentialBlock(&m_leafState, m_bDictPass, &m_bStarted)) != TK_OK) {
        return rc;
      }
      bNewBlock = false;
      // bldGetElmInfo has not run for this block yet, so the count still describes the previous
      // one. An empty block is passed over here, since asking for its entry 0 would be reported as
      // corruption.
      m_leafState.elmInfo.uiNumKeysInBlk = btKeyCount(m_leafState.pucBlk);
      m_leafState.elmInfo.uiElmNumber = 0;
      if (!m_leafState.elmInfo.uiNumKeysInBlk) {
        bNewBlock = true;
        continue;
      }
    } else {
      uiNext = m_leafState.elmInfo.uiElmNumber + 1;
    }
    const TKINT iCode = pRb->bldGetElmInfo(&m_leafState, uiNext);
    // The loop still advances after a damaged entry, because bldGetElmInfo stores the element
    // number and key count before it checks anything. Only a stop from the callback ends the scan
    // here.
    if (iCode) {
      if ((rc = pRb->reportCorruption(iCode, m_leafState.elmInfo.ui32BlkAddr, uiNext,
                                      m_leafState.elmInfo.ui64NodeId)) != TK_OK) {
        return rc;
      }
      continue;
    }
    const F_ELM_INFO &elm = m_leafState.elmInfo;
    // Continuation pieces are skipped, since read fetches them from their first piece. The empty
    // end marker is skipped as well.
    if ((elm.ucFlags & BTE_FIRST) && elm.uiKeyLen) {
      return TK_OK;
    }
  }
}

RCODE F_RebuildNodeIStream::openCurrent() {
  const F_ELM_INFO &elm = m_leafState.elmInfo;
  // Each node starts with a clean record of visited blocks, and the starting leaf is entered
  // before any chain block, so a chain that returns to the leaf is noticed. The delivery limit is
  // the overall length stated in the first entry, and the leaf's transaction id is the measure for
  // the blocks that follow. The stream counts as open only if all this succeeded.
  m_visited.clear();
  m_bOpen = false;
  m_bDataOnly = false;
  m_ui64Delivered = 0;
  m_ui64Limit = elm.uiOverallDataLen;
  m_ui64NodeId = elm.ui64NodeId;
  m_ui64StartTransId = btBlkTransId(m_leafState.pucBlk);
  m_leafState.uiCurrPos = 0;
  m_pCurrState = &m_leafState;
  RCODE rc = visit(elm.ui32BlkAddr);
  if (rc == TK_OK && (elm.ucFlags & BTE_DATA_ONLY)) {
    rc = readFirstDataOnlyBlock();
  }
  if (rc == TK_OK) {
    m_bOpen = true;
  }
  return rc;
}

RCODE F_RebuildNodeIStream::openNode(TKUINT32 ui32BlkAddr, TKUINT uiElmNumber,
                                     F_ELM_INFO *pElmInfo) {
  // Jumps to a recorded location and loads it into the leaf state, which overwrites the position
  // of the scan. It can be used only after the scan has ended, as recoverNodes does. The returned
  // element info points into that buffer and lasts until the next block is loaded there.
  F_DbRebuild *pRb = m_pRebuild;
  m_bOpen = false;
  RCODE rc = pRb->readBlock(ui32BlkAddr, &m_leafState);
  if (rc != TK_OK) {
    // A stop from the callback outranks the read's own result, and lack of memory is kept as it
    // is. Other read failures become a data error, so the caller treats them as one damaged
    // document and not as a failure of the whole rebuild.
    return pRb->stopStatus() != TK_OK ? pRb->stopStatus()
                                      : (rc == TK_ERR_MEM ? rc : TK_ERR_DATA_ERROR);
  }
  const TKINT iCode = pRb->bldGetElmInfo(&m_leafState, uiElmNumber);
  if (iCode) {
    rc = pRb->reportCorruption(iCode, ui32BlkAddr, uiElmNumber, m_leafState.elmInfo.ui64NodeId);
    return rc != TK_OK ? rc : TK_ERR_DATA_ERROR;
  }
  // The location must still be the first piece of a keyed node; otherwise the value would start in
  // the middle.
  if (!(m_leafState.elmInfo.ucFlags & BTE_FIRST) || !m_leafState.elmInfo.uiKeyLen) {
    return TK_ERR_DATA_ERROR;
  }
  if ((rc = openCurrent()) != TK_OK) {
    return rc;
  }
  *pElmInfo = m_leafState.elmInfo;
  return TK_OK;
}

RCODE F_RebuildNodeIStream::readFirstDataOnlyBlock() {
  F_DbRebuild *pRb = m_pRebuild;
  const F_ELM_INFO &leaf = m_leafState.elmInfo;
  const TKUINT32 ui32Addr = leaf.ui32DataOnlyBlkAddr;
  RCODE rc;
  if ((rc = visit(ui32Addr)) != TK_OK) {
    return rc;
  }
  if ((rc = pRb->readBlock(ui32Addr, &m_tmpState)) != TK_OK) {
    return pRb->stopStatus() != TK_OK ? pRb->stopStatus() : TK_ERR_DATA_ERROR;
  }
  const TKBYTE *pucBlk = m_tmpState.pucBlk;
  TKUINT uiValueBytes = 0;
  TKUINT uiDataOffset = 0;
  // A chain block may not be newer than the leaf entry that names it. One with a larger
  // transaction id is taken as belonging to something else. The test for continuation leaves runs
  // the other way, where older blocks are refused.
  if (btBlkTransId(pucBlk) > m_ui64StartTransId ||
      btCheckDataOnlyBlk(pucBlk, m_tmpState.uiBlockSize, true, &uiValueBytes, &uiDataOffset) !=
          TK_OK) {
    return TK_ERR_DATA_ERROR;
  }
  // The chain starts with its entry's key (behind a length that is not
  // compared).
  const TKUINT uiKeyStart = btDataOnlyHdrSize(pucBlk) + 2;
  // The length is checked before the key bytes are compared, so the comparison stays inside the
  // used part. With a 40-byte header and a 5-byte key, bytes 42 to 46 must match the leaf's key.
  if (uiKeyStart + leaf.uiKeyLen > m_tmpState.uiEndOfUsedData ||
      memcmp(pucBlk + uiKeyStart, leaf.pucKey, leaf.uiKeyLen) != 0) {
    return TK_ERR_DATA_ERROR;
  }
  // Position and end are set to the value bytes alone, so read never delivers the header or the
  // key. From here on the second state is the current one.
  m_tmpState.uiCurrPos = uiDataOffset;
  m_tmpState.uiEndOfUsedData = uiDataOffset + uiValueBytes;
  m_bDataOnly = true;
  m_pCurrState = &m_tmpState;
  return TK_OK;
}

RCODE F_RebuildNodeIStream::readNextDataOnlyBlock() {
  F_DbRebuild *pRb = m_pRebuild;
  // The successor is taken from the buffer before readBlock overwrites it. Address 0 ends the
  // chain; if the entry promised more bytes than were found, read comes back short and the caller
  // notices the difference in length.
  const TKUINT32 ui32Next = btNextBlk(m_tmpState.pucBlk);
  if (!ui32Next) {
    return TK_ERR_EOF;
  }
  RCODE rc;
  if ((rc = visit(ui32Next)) != TK_OK) {
    return rc;
  }
  if ((rc = pRb->readBlock(ui32Next, &m_tmpState)) != TK_OK) {
    return pRb->stopStatus() != TK_OK ? pRb->stopStatus() : TK_ERR_DATA_ERROR;
  }
  TKUINT uiValueBytes = 0;
  TKUINT uiDataOffset = 0;
  if (btBlkTransId(m_tmpState.pucBlk) > m_ui64StartTransId ||
      btCheckDataOnlyBlk(m_tmpState.pucBlk, m_tmpState.uiBlockSize, false, &uiValueBytes,
                         &uiDataOffset) != TK_OK) {
    return TK_ERR_DATA_ERROR;
  }
  m_tmpState.uiCurrPos = uiDataOffset;
  m_tmpState.uiEndOfUsedData = uiDataOffset + uiValueBytes;
  return TK_OK;
}

RCODE F_RebuildNodeIStream::readContinuationElm() {
  F_DbRebuild *pRb = m_pRebuild;
  RCODE rc;
  if (m_pCurrState == &m_leafState) {
    // Continuations are read in the second state: the scan's leaf stays.
    memcpy(m_tmpState.pucBlk, m_leafState.pucBlk, m_leafState.uiBlockSize);
    m_tmpState.uiFileNumber = m_leafState.uiFileNumber;
    m_tmpState.uiFileOffset = m_leafState.uiFileOffset;
    m_tmpState.uiEndOfUsedData = m_leafState.uiEndOfUsedData;
    // The element info is computed anew and not copied, because its pointers must refer to the
    // second buffer.
    if (pRb->bldGetElmInfo(&m_tmpState, m_leafState.elmInfo.uiElmNumber) != 0) {
      return TK_ERR_DATA_ERROR;
    }
    m_pCurrState = &m_tmpState;
  }
  F_ELM_INFO *pElm = &m_tmpState.elmInfo;
  for (;;) {
    TKUINT uiNext = pElm->uiElmNumber + 1;
    if (uiNext >= pElm->uiNumKeysInBlk) {
      const TKUINT32 ui32Next = btNextBlk(m_tmpState.pucBlk);
      if (!ui32Next) {
        return TK_ERR_EOF;
      }
      if ((rc = visit(ui32Next)) != TK_OK) {
        return rc;
      }
      if ((rc = pRb->readBlock(ui32Next, &m_tmpState)) != TK_OK) {
        return pRb->stopStatus() != TK_OK ? pRb->stopStatus() : TK_ERR_DATA_ERROR;
      }
      // A continuation lies in a leaf at least as new as the one the node started in. An older
      // neighbour cannot hold the rest of this value, so the value counts as cut off.
      if (btBlkTransId(m_tmpState.pucBlk) < m_ui64StartTransId) {
        return TK_ERR_DATA_ERROR;
      }
      uiNext = 0;
    }
    const TKINT iCode = pRb->bldGetElmInfo(&m_tmpState, uiNext);
    if (iCode) {
      rc = pRb->reportCorruption(iCode, pElm->ui32BlkAddr, uiNext, m_ui64NodeId);
      return rc != TK_OK ? rc : TK_ERR_DATA_ERROR;
    }
    // The first piece of the next node marks the regular end of this one.
    if (pElm->ucFlags & BTE_FIRST) {
      return TK_ERR_EOF;
    }
    // A stray piece is reported and left out of the value.
    if (!pElm->uiKeyLen) {
      if ((rc = pRb->reportCorruption(BAD_LEM, pElm->ui32BlkAddr, uiNext, m_ui64NodeId)) != TK_OK) {
        return rc;
      }
      continue;
    }
    // A piece with another node's key is reported and passed over, and the search goes on. Any
    // bytes missing from the value as a result show up later as a wrong total length.
    if (pElm->ui64NodeId != m_ui64NodeId) {
      if ((rc = pRb->reportCorruption(BAD_CONT_ELM_KEY, pElm->ui32BlkAddr, uiNext, m_ui64NodeId)) !=
          TK_OK) {
        return rc;
      }
      continue;
    }
    m_tmpState.uiCurrPos = 0;
    return TK_OK;
  }
}

// Copies across piece and block borders until the request is met or the value ends. A null buffer
// skips the bytes but still counts them.
RCODE F_RebuildNodeIStream::read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  TKBYTE *pucOut = static_cast<TKBYTE *>(pvBuffer);
  TKUINT uiDone = 0;
  RCODE rc = TK_OK;
  if (!m_bOpen) {
    rc = TK_ERR_EOF;
  }
  while (rc == TK_OK && uiDone < uiBytesToRead) {
    if (m_ui64Delivered >= m_ui64Limit) {
      rc = TK_ERR_EOF;
      break;
    }
    F_SCAN_STATE *pState = m_pCurrState;
    const TKBYTE *pucFrom;
    TKUINT uiAvail;
    if (m_bDataOnly) {
      uiAvail = pState->uiEndOfUsedData - pState->uiCurrPos;
      pucFrom = pState->pucBlk + pState->uiCurrPos;
    } else {
      uiAvail = pState->elmInfo.uiDataLen - pState->uiCurrPos;
      pucFrom = pState->elmInfo.pucData + pState->uiCurrPos;
    }
    // The current piece is used up: the next one is loaded and the loop looks at it afresh. A
    // piece without data leads back here, and the record of visited blocks keeps a ring of empty
    // blocks from running on.
    if (!uiAvail) {
      rc = m_bDataOnly ? readNextDataOnlyBlock() : readContinuationElm();
      continue;
    }
    TKUINT uiTake = uiBytesToRead - uiDone;
    if (uiTake > uiAvail) {
      uiTake = uiAvail;
    }
    // Pieces can together hold more than the overall length; what lies beyond the limit is never
    // handed out.
    if (uiTake > m_ui64Limit - m_ui64Delivered) {
      uiTake = static_cast<TKUINT>(m_ui64Limit - m_ui64Delivered);
    }
    if (pucOut) {
      memcpy(pucOut + uiDone, pucFrom, uiTake);
    }
    pState->uiCurrPos += uiTake;
    m_ui64Delivered += uiTake;
    uiDone += uiTake;
  }
  if (puiBytesRead) {
    *puiBytesRead = uiDone;
  }
  if (rc != TK_OK && rc != TK_ERR_EOF) {
    // A value cut off by damage reads no further.
    m_bOpen = false;
  }
  // A short read returns the bytes it has together with TK_ERR_EOF: asked for 512 with 200 left,
  // it gives 200 and end of file. A value of exactly 1024 bytes gives 512, 512 and then 0. Only a
  // request for 0 bytes on a closed stream has its end of file turned into TK_OK.
  return uiDone == uiBytesToRead && rc == TK_ERR_EOF ? TK_OK : rc;
}

RCODE F_RebuildNodeIStream::getNextNodeInfo(F_ELM_INFO *pElmInfo, F_NODE_INFO *pNodeInfo) {
  F_DbRebuild *pRb = m_pRebuild;
  for (;;) {
    RCODE rc = readNextFirstElm();
    if (rc != TK_OK) {
      return rc;
    }
    // A node that cannot be opened is skipped and the scan goes on with the next entry. Only a
    // stop from the callback or lack of memory ends it.
    if ((rc = openCurrent()) != TK_OK) {
      if (pRb->stopStatus() != TK_OK) {
        return pRb->stopStatus();
      }
      if (rc == TK_ERR_MEM) {
        return rc;
      }
      continue;
    }
    *pElmInfo = m_leafState.elmInfo;
    TKUINT uiStorageFlags = 0;
    bool bFixed = false;
    // The node header is decoded through this very stream, so a header that runs into a
    // continuation is followed like a value. The leaf state keeps its place, and the next round
    // goes on behind this entry.
    rc = ambReadNodeInfo(pElmInfo->uiLfNumber, pElmInfo->ui64NodeId, this,
                         pElmInfo->uiOverallDataLen, false, pNodeInfo, &uiStorageFlags, &bFixed);
    m_bOpen = false;
    if (rc == TK_OK) {
      return TK_OK;
    }
    if (pRb->stopStatus() != TK_OK) {
      return pRb->stopStatus();
    }
    if (rc == TK_ERR_MEM) {
      return rc;
    }
    // A node whose data ends inside its header is damaged like any other
    // that does not decode: only it is skipped, not the rest of the scan.
  }
}

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------

void F_DbRebuild::freeNode(F_CachedNode **ppNode) {
  if (!*ppNode) {
    return;
  }
  // Use count and deletion are changed under one hold of the cache mutex, matching readNode, which
  // raises the count under the same mutex. The pointer is cleared afterwards, so a second call
  // does nothing.
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  (*ppNode)->decrUseCount();
  delete *ppNode;
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  *ppNode = nullptr;
}

RCODE F_DbRebuild::readNode(F_RebuildNodeIStream *pStream, TKUINT32 ui32BlkAddr, TKUINT uiElmNumber,
                            F_CachedNode **ppNode) {
  // The caller's previous node is dropped first, so after a failure the pointer is null and not
  // left on old data.
  freeNode(ppNode);
  F_ELM_INFO elm;
  RCODE rc = pStream->openNode(ui32BlkAddr, uiElmNumber, &elm);
  if (rc != TK_OK) {
    return rc;
  }
  F_CachedNode *pNode = nullptr;
  if ((rc = ambNodeCacheMgr()->allocNode(&pNode, false)) != TK_OK) {
    return rc;
  }
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  pNode->incrUseCount();
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  TKBYTE ucIV[16];
  // A value marked NODE_VALUE_IN_BTREE is not loaded here. The stream stays open for it, and
  // createNode or setTextValue reads it from there, so no other node may be opened on the stream
  // in between.
  rc = pNode->readNode(m_pDb, elm.uiLfNumber, elm.ui64NodeId, pStream, elm.uiOverallDataLen, ucIV);
  // The id decoded from the node must equal the id in its key, or the entry would stand for a
  // different node.
  if (rc == TK_OK && pNode->getNodeId() != elm.ui64NodeId) {
    rc = TK_ERR_DATA_ERROR;
  }
  if (rc != TK_OK) {
    freeNode(&pNode);
    return m_cbrc != TK_OK ? m_cbrc : rc;
  }
  *ppNode = pNode;
  return TK_OK;
}

RCODE F_DbRebuild::createNode(F_DOMNode *pParent, F_CachedNode *pSrc, F_RebuildNodeIStream *pStream,
                              F_DOMNode **ppNew) {
  const F_NODE_INFO &info = pSrc->m_nodeInfo;
  if (info.ui64AnnotationId) {
    // Recreating it would make it the node's last child.
    return TK_ERR_UNSUPPORTED;
  }
  // The source's id goes in and the id actually given comes back. The two are compared below,
  // because the sibling, child and parent links of the source are followed by these ids.
  TKUINT64 ui64Id = info.ui64NodeId;
  IF_DOMNode *pNew = nullptr;
  const TKUINT uiNameId = static_cast<TKUINT>(info.ui64NameId);
  const TKUINT uiColl = pSrc->getCollection();
  RCODE rc;
  // The node is appended as the last child, so siblings must be created in their order in the
  // source. recoverTree walks the links in just that order.
  if (pParent) {
    rc = pParent->createNode(m_pDb, info.eNodeType, uiNameId, AMBX_LAST_CHILD, &pNew, &ui64Id);
  } else if (info.eNodeType == DOCUMENT_NODE) {
    rc = m_pDb->createUserRoot(uiColl, 0, DOCUMENT_NODE, reinterpret_cast<F_DOMNode **>(&pNew),
                               &ui64Id);
  } else if (info.eNodeType == ELEMENT_NODE) {
    rc = m_pDb->createUserRoot(uiColl, uiNameId, ELEMENT_NODE,
                               reinterpret_cast<F_DOMNode **>(&pNew), &ui64Id);
  } else {
    // Only documents and elements can stand without a parent; any other kind marked as a root is
    // treated as damage.
    rc = TK_ERR_DATA_ERROR;
  }
  if (rc != TK_OK) {
    if (pNew) {
      pNew->Release();
    }
    return rc;
  }
  F_DOMNode *pNode = static_cast<F_DOMNode *>(pNew);
  *ppNew = pNode;
  // From this point the node belongs to the caller, even if a later step fails. recoverTree
  // releases it on its way out.
  if (ui64Id != info.ui64NodeId) {
    return TK_ERR_DATA_ERROR;
  }
  const TKUINT uiEncDefId = static_cast<TKUINT>(info.ui64EncDefId);
  if (info.eNodeType != ELEMENT_NODE && info.eNodeType != DOCUMENT_NODE &&
      pNode->m_pCachedNode->m_nodeInfo.ui64DataType != info.ui64DataType) {
    // Stored bytes carry no type of their own: a comment or data node is
    // made without the one its value was written with. The node is new in
    // this transaction, so its version is the transaction's own.
    pNode->m_pCachedNode->m_nodeInfo.ui64DataType = info.ui64DataType;
  }
  const bool bTakesStoredBytes = info.eNodeType == ELEMENT_NODE || info.eNodeType == DATA_NODE ||
                                 info.eNodeType == COMMENT_NODE;
  if (info.ui64DataLength && !bTakesStoredBytes) {
    // Stored bytes are refused for the other kinds that hold text (a CDATA
    // section): the text goes back as text, which stores the same bytes.
    if ((rc = setTextValue(pNode, pSrc, pStream)) != TK_OK) {
      return rc;
    }
  } else if (info.ui64DataLength) {
    // A large value is still in the stream and is moved piece by piece; a small one was loaded
    // with the node and is set in a single call. For 1300 bytes the pieces are 512, 512 and 276,
    // and the short last one ends the loop.
    if (pSrc->m_uiFlags & NODE_VALUE_IN_BTREE) {
      TKBYTE ucPiece[kValuePiece];
      TKUINT64 ui64Total = 0;
      for (;;) {
        TKUINT uiGot = 0;
        rc = pStream->read(ucPiece, kValuePiece, &uiGot);
        if (rc != TK_OK && rc != TK_ERR_EOF) {
          return rc;
        }
        if (uiEncDefId) {
          return DB_ERR_ENCRYPTION_UNAVAILABLE;
        }
        // Pieces are stored with the last argument false. The call with no data and true after the
        // loop completes the value, and it is reached only once the total length has proved right.
        if (uiGot &&
            (rc = pNode->setStorageValue(m_pDb, ucPiece, uiGot, uiEncDefId, false)) != TK_OK) {
          return rc;
        }
        ui64Total += uiGot;
        if (uiGot < kValuePiece) {
          break;
        }
      }
      // A value that lost a piece is not the node's value.
      if (ui64Total != info.ui64DataLength) {
        return TK_ERR_DATA_ERROR;
      }
      if ((rc = pNode->setStorageValue(m_pDb, nullptr, 0, uiEncDefId, true)) != TK_OK) {
        return rc;
      }
    } else if ((rc = pNode->setStorageValue(m_pDb, pSrc->m_pucData,
                                            static_cast<TKUINT>(info.ui64DataLength), uiEncDefId,
                                            true)) != TK_OK) {
      return rc;
    }
  }
  for (TKUINT uiLoop = 0; uiLoop < pSrc->m_uiAttrCount; uiLoop++) {
    F_AttrItem *pItem = pSrc->m_ppAttrList[uiLoop];
    IF_DOMNode *pIfAttr = nullptr;
    if ((rc = pNode->createAttribute(m_pDb, pItem->m_uiNameId, &pIfAttr)) != TK_OK) {
      if (pIfAttr) {
        pIfAttr->Release();
      }
      return rc;
    }
    F_DOMNode *pAttr = static_cast<F_DOMNode *>(pIfAttr);
    // An attribute without payload is created but gets no value. Its mode flags go on last, after
    // value and prefix; the flags of the node itself are left to recoverTree.
    if (pItem->m_uiPayloadLen) {
      rc = pAttr->setStorageValue(m_pDb, pItem->getPayload(), pItem->m_uiPayloadLen,
                                  pItem->m_uiEncDefId, true);
    }
    if (rc == TK_OK && pItem->m_uiPrefixId) {
      rc = pAttr->setPrefixId(m_pDb, pItem->m_uiPrefixId);
    }
    if (rc == TK_OK && (pItem->m_uiFlags & NODE_MODE_FLAGS_MASK)) {
      rc = pAttr->addModeFlags(m_pDb, pItem->m_uiFlags & NODE_MODE_FLAGS_MASK);
    }
    pAttr->Release();
    if (rc != TK_OK) {
      return rc;
    }
  }
  if (info.ui64MetaValue && (rc = pNode->setMetaValue(m_pDb, info.ui64MetaValue)) != TK_OK) {
    return rc;
  }
  if (info.ui64PrefixId &&
      (rc = pNode->setPrefixId(m_pDb, static_cast<TKUINT>(info.ui64PrefixId))) != TK_OK) {
    return rc;
  }
  return TK_OK;
}

RCODE F_DbRebuild::setTextValue(F_DOMNode *pNode, F_CachedNode *pSrc,
                                F_RebuildNodeIStream *pStream) {
  const F_NODE_INFO &info = pSrc->m_nodeInfo;
  // Only plain text can be put back this way. Another type, or a value tied to an encryption
  // definition, makes the document count as damaged.
  if (info.ui64DataType != TEXT_DATA_TYPE || info.ui64EncDefId) {
    return TK_ERR_DATA_ERROR;
  }
  std::vector<TKBYTE> stored;
  const TKBYTE *pucStored = pSrc->m_pucData;
  TKUINT uiLen = static_cast<TKUINT>(info.ui64DataLength);
  if (pSrc->m_uiFlags & NODE_VALUE_IN_BTREE) {
    // Gathered as the stream delivers it: never more than the entry holds.
    try {
      TKBYTE ucPiece[kValuePiece];
      for (;;) {
        TKUINT uiGot = 0;
        const RCODE rc = pStream->read(ucPiece, kValuePiece, &uiGot);
        if (rc != TK_OK && rc != TK_ERR_EOF) {
          return rc;
        }
        stored.insert(stored.end(), ucPiece, ucPiece + uiGot);
        if (uiGot < kValuePiece) {
          break;
        }
      }
    } catch (const std::bad_alloc &) {
      return TK_ERR_MEM;
    }
    // Fewer bytes than the header states mean that a piece was lost, and the shortened text must
    // not pass for the node's value.
    if (stored.size() != info.ui64DataLength) {
      return TK_ERR_DATA_ERROR;
    }
    pucStored = stored.data();
  }
  const TKBYTE *pucText = pucStored;
  TKUINT uiChars = 0;
  TKUINT uiSenLen = 0;
  // The stored form begins with a character count, which is not part of the text. Its size comes
  // off the length: 7 stored bytes with a 1-byte count leave 6 for setUTF8.
  RCODE rc = ambGetCharCountFromStorageBuf(&pucText, uiLen, &uiChars, &uiSenLen);
  if (rc != TK_OK) {
    return rc;
  }
  return pNode->setUTF8(m_pDb, pucText, uiLen - uiSenLen, true, 0);
}

RCODE F_DbRebuild::recoverTree(F_RebuildNodeIStream *pStream, IF_ResultSet *pChildRS,
                               F_CachedNode *pSrcRoot) {
  // The walk keeps its own stack: documents may be as deep as memory
  // allows, and the caller's thread stack may be small.
  // The children come from the first-child and next-sibling links; the
  // previous-sibling and last-child links must agree with them, or a
  // damaged link would give back a document that silently lost children.
  struct Frame {
    // Each frame owns one reference to its node. It is given back when the frame is popped or,
    // after an error, by the loop at the exit.
    F_DOMNode *pNode;
    // The child to fetch next; 0 once the list of children is finished.
    TKUINT64 ui64NextChildId;
    // Kept back until the children are in place, because a mode flag could otherwise already apply
    // while children are still being added.
    TKUINT uiModeFlags;
    TKUINT64 ui64LastChildId;
    // The child taken last, 0 before the first one. It is compared with the previous-sibling link
    // of the next child and, at the end, with the parent's last-child link.
    TKUINT64 ui64PrevChildId;
  };
  std::vector<Frame> stack;
  // The back links check each step along one list of children, but a
  // first child whose own first child leads back to it (or to any node
  // copied) keeps them consistent: every node is entered once.
  F_WalkGuard<TKUINT64> entered;
  F_DOMNode *pRoot = nullptr;
  F_DOMNode *pNew = nullptr;
  F_CachedNode *pChild = nullptr;
  const TKUINT uiColl = pSrcRoot->getCollection();
  (void)entered.visit(pSrcRoot->getNodeId());
  RCODE rc = createNode(nullptr, pSrcRoot, pStream, &pRoot);
  if (rc != TK_OK) {
    goto Exit;
  }
  try {
    // The stack gets a reference of its own. The one in pRoot outlives the popped frame and is
    // needed for documentDone and for the deletion after a failure.
    pRoot->AddRef();
    stack.push_back({pRoot, pSrcRoot->m_nodeInfo.ui64FirstChildId,
                     pSrcRoot->m_uiFlags & NODE_MODE_FLAGS_MASK,
                     pSrcRoot->m_nodeInfo.ui64LastChildId, 0});
    m_callbackData.ui64NodesRecov++;
    while (!stack.empty()) {
      Frame &top = stack.back();
      if (!top.ui64NextChildId) {
        // The last child visited must be the one the parent names. With children 5, 6 and 7 the
        // parent must name 7; a next link lost at 6 would end the list there and be caught here. A
        // node without children compares 0 with 0.
        if (top.ui64PrevChildId != top.ui64LastChildId) {
          rc = TK_ERR_DATA_ERROR;
          goto Exit;
        }
        if (top.uiModeFlags && (rc = top.pNode->addModeFlags(m_pDb, top.uiModeFlags)) != TK_OK) {
          goto Exit;
        }
        top.pNode->Release();
        stack.pop_back();
        continue;
      }
      const TKUINT64 ui64ChildId = top.ui64NextChildId;
      // A true result means the node was entered before, which would make the walk endless or copy
      // a node twice.
      if (entered.visit(ui64ChildId)) {
        rc = TK_ERR_DATA_ERROR;
        goto Exit;
      }
      TKBYTE ucKey[RSET_ENTRY_SIZE];
      TKBYTE ucFound[RSET_ENTRY_SIZE];
      TKUINT uiFoundLen = 0;
      buildRSetEntry(RSET_CHILD_NODE, uiColl, ui64ChildId, 0, 0, ucKey);
      rc = pChildRS->findMatch(ucKey, RSET_ENTRY_SIZE, ucFound, &uiFoundLen);
      // A child that the scan did not find makes the whole document fail; a tree with holes is
      // never kept.
      if (rc == TK_ERR_NOT_FOUND || (rc == TK_OK && uiFoundLen != RSET_ENTRY_SIZE)) {
        rc = TK_ERR_DATA_ERROR;
      }
      if (rc != TK_OK) {
        goto Exit;
      }
      TKUINT32 ui32Blk = 0;
      TKUINT uiElm = 0;
      extractRSetEntry(ucFound, nullptr, nullptr, nullptr, &ui32Blk, &uiElm);
      if ((rc = readNode(pStream, ui32Blk, uiElm, &pChild)) != TK_OK) {
        goto Exit;
      }
      // Beyond its id, the child must lie in the root's collection and point back to the sibling
      // visited just before it. For the first child that link has to be 0.
      if (pChild->getNodeId() != ui64ChildId || pChild->getCollection() != uiColl ||
          pChild->m_nodeInfo.ui64PrevSibId != top.ui64PrevChildId) {
        rc = TK_ERR_DATA_ERROR;
        goto Exit;
      }
      // The frame is updated before push_back below, which can move the vector's elements and
      // leave the reference top dangling.
      top.ui64NextChildId = pChild->m_nodeInfo.ui64NextSibId;
      top.ui64PrevChildId = ui64ChildId;
      F_DOMNode *pParent = top.pNode;
      if ((rc = createNode(pParent, pChild, pStream, &pNew)) != TK_OK) {
        goto Exit;
      }
      stack.push_back({pNew, pChild->m_nodeInfo.ui64FirstChildId,
                       pChild->m_uiFlags & NODE_MODE_FLAGS_MASK, pChild->m_nodeInfo.ui64LastChildId,
                       0});
      // Cleared only after the push. If push_back throws, pNew still owns the node and the exit
      // releases it; once the push has worked, the frame owns it.
      pNew = nullptr;
      m_callbackData.ui64NodesRecov++;
    }
  } catch (const std::bad_alloc &) {
    rc = TK_ERR_MEM;
    goto Exit;
  }
  rc = m_pDb->documentDone(pRoot);

Exit:
  freeNode(&pChild);
  if (pNew) {
    pNew->Release();
  }
  for (Frame &frame : stack) {
    frame.pNode->Release();
  }
  if (pRoot) {
    if (rc != TK_OK) {
      // The batch is undone anyway; the node goes now so that nothing of
      // the document can be committed with it.
      (void)pRoot->deleteNode(m_pDb);
    }
    pRoot->Release();
  }
  // recoverNodes restores its counters when it undoes a batch, so this count disappears there and
  // the document is counted once more when it is finally left out.
  if (rc != TK_OK) {
    m_callbackData.ui64DiscardedDocs++;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Passes
// ---------------------------------------------------------------------------

RCODE F_DbRebuild::newResultSet(IF_ResultSetCompare *pCompare, IF_ResultSet **ppSet) {
  RCODE rc = AmbAllocResultSet(ppSet);
  if (rc != TK_OK) {
    return rc;
  }
  char szDir[AMB_PATH_BUF_SIZE];
  // Without a configured temporary directory the set uses the current one. The caller owns *ppSet
  // even if the setup fails and has to release it.
  const bool bHaveDir = gv_pAmbxDbSystem->getTempDir(szDir) == TK_OK && szDir[0];
  return (*ppSet)->setupResultSet(bHaveDir ? szDir : ".", pCompare, 0, true, false, nullptr);
}

RCODE F_DbRebuild::recoverNodes(bool bDictPass) {
  F_NodeResultSetCompare *pCompare = nullptr;
  IF_ResultSet *pRootRS = nullptr;
  IF_ResultSet *pChildRS = nullptr;
  F_RebuildNodeIStream *pStream = nullptr;
  F_CachedNode *pNode = nullptr;
  TKUINT64 ui64Roots = 0;
  TKUINT64 ui64Children = 0;
  RCODE rc;

  if (!(pCompare = f_new F_NodeResultSetCompare) ||
      !(pStream = f_new F_RebuildNodeIStream(this, bDictPass))) {
    rc = TK_ERR_MEM;
    goto Exit;
  }
  // This transaction covers the scan only, which consults the destination's dictionary but creates
  // nothing. It is aborted after the scan, and the recovery opens its own transactions.
  if ((rc = newResultSet(pCompare, &pRootRS)) != TK_OK ||
      (rc = newResultSet(pCompare, &pChildRS)) != TK_OK ||
      (rc = pStream->setup(blockSize())) != TK_OK ||
      (rc = m_pDb->transBegin(AMBX_UPDATE_TRANS, AMB_LOCK_WAIT_FOREVER, 0, nullptr)) != TK_OK) {
    goto Exit;
  }

  // Scan.
  for (;;) {
    F_ELM_INFO elm;
    F_NODE_INFO info;
    rc = pStream->getNextNodeInfo(&elm, &info);
    if (rc == TK_ERR_EOF) {
      rc = TK_OK;
      break;
    }
    if (rc != TK_OK) {
      goto Exit;
    }
    TKBYTE ucEntry[RSET_ENTRY_SIZE];
    // A parent id of 0 makes a root. Children go to a set of their own, which is searched by id,
    // while the root set is walked in order.
    const bool bChild = info.ui64ParentId != 0;
    buildRSetEntry(bChild ? RSET_CHILD_NODE : rebuildRootType(info.ui64NameId), elm.uiLfNumber,
                   elm.ui64NodeId, elm.ui32BlkAddr, elm.uiElmNumber, ucEntry);
    if ((rc = (bChild ? pChildRS : pRootRS)->addEntry(ucEntry, RSET_ENTRY_SIZE)) != TK_OK) {
      goto Exit;
    }
    m_callbackData.ui64TotNodes++;
  }
  (void)m_pDb->transAbort();

  // Both sets must be finalized before they can be positioned or searched. Their entry counts then
  // replace the running total of the scan.
  if ((rc = pRootRS->finalizeResultSet(nullptr, &ui64Roots)) != TK_OK ||
      (rc = pChildRS->finalizeResultSet(nullptr, &ui64Children)) != TK_OK) {
    goto Exit;
  }
  m_callbackData.ui64TotNodes = ui64Roots + ui64Children;
  // Without roots there is no document to build, so children alone are not recovered. The result
  // is still TK_OK.
  if (!ui64Roots) {
    goto Exit;
  }

  {
    // Roots in set order, in batches of one update transaction each.
    const TKUINT64 ui64None = ~static_cast<TKUINT64>(0);
    // Position of a root known to fail. If root 4 fails in a batch that began at 0, the batch is
    // aborted and repeated from 0. Roots 0 to 3 are created again, and on reaching 4 the batch is
    // committed without it. Root 5 then opens a new batch, so one damaged document costs no
    // others.
    TKUINT64 ui64Failed = ui64None;
    TKUINT64 ui64BatchFirst = 0;
    TKUINT uiBatchStart = 0;
    AMBX_REBUILD_INFO saved{};
    bool bInBatch = false;
    for (TKUINT64 ui64Pos = 0; ui64Pos < ui64Roots;) {
      if (!bInBatch) {
        if ((rc = m_pDb->transBegin(AMBX_UPDATE_TRANS, AMB_LOCK_WAIT_FOREVER, 0, nullptr)) !=
            TK_OK) {
          goto Exit;
        }
        bInBatch = true;
        ui64BatchFirst = ui64Pos;
        // The counters are saved with the batch, because an abort takes back the nodes they have
        // counted since.
        saved = m_callbackData;
        uiBatchStart = AMB_GET_TIMER();
      }
      // Taken before the root is handled. The batch is thus committed after the first recovered
      // root whose turn began 30 seconds or more after the batch did.
      const TKUINT uiTurn = AMB_GET_TIMER();
      TKBYTE ucEntry[RSET_ENTRY_SIZE];
      TKUINT uiLen = 0;
      if ((rc = pRootRS->setPosition(ui64Pos)) != TK_OK ||
          (rc = pRootRS->getCurrent(ucEntry, RSET_ENTRY_SIZE, &uiLen)) != TK_OK) {
        goto Exit;
      }
      TKUINT uiColl = 0;
      TKUINT64 ui64NodeId = 0;
      TKUINT32 ui32Blk = 0;
      TKUINT uiElm = 0;
      extractRSetEntry(ucEntry, nullptr, &uiColl, &ui64NodeId, &ui32Blk, &uiElm);
      // A root that cannot be read has created nothing yet, so it is passed over and the batch
      // goes on. It is not added to the discarded documents.
      if ((rc = readNode(pStream, ui32Blk, uiElm, &pNode)) != TK_OK) {
        if (m_cbrc != TK_OK || fatalToRebuild(rc)) {
          rc = m_cbrc != TK_OK ? m_cbrc : rc;
          goto Exit;
        }
        ui64Pos++;
        continue;
      }
      if (uiColl == AMBX_DICT_COLLECTION && ui64NodeId == 1) {
        // The new database has its own.
        m_callbackData.ui64NodesRecov++;
        ui64Pos++;
        continue;
      }
      // The second arrival at the failed root. Committing here secures the roots before it, and
      // clearing ui64Failed allows a later failure to be handled the same way.
      if (ui64Pos == ui64Failed) {
        if ((rc = m_pDb->transCommit(nullptr)) != TK_OK) {
          goto Exit;
        }
        bInBatch = false;
        m_callbackData.ui64DiscardedDocs++;
        ui64Failed = ui64None;
        ui64Pos++;
        continue;
      }
      rc = recoverTree(pStream, pChildRS, pNode);
      if (rc == TK_OK) {
        if (AMB_ELAPSED_TIME(uiTurn, uiBatchStart) >= AMB_SECS_TO_TIMER_UNITS(kBatchSecs)) {
          if ((rc = m_pDb->transCommit(nullptr)) != TK_OK) {
            goto Exit;
          }
          bInBatch = false;
        }
        ui64Pos++;
        continue;
      }
      // Three cases end the pass: a stop from the callback, an error that damage cannot explain,
      // and a failure while a batch is being repeated. The last one also keeps the loop from
      // repeating a batch without end.
      if (m_cbrc != TK_OK || fatalToRebuild(rc) || ui64Failed != ui64None) {
        // A root that was recreated before failing now is no damage of
        // its own.
        rc = m_cbrc != TK_OK ? m_cbrc : rc;
        goto Exit;
      }
      (void)m_pDb->transAbort();
      bInBatch = false;
      m_callbackData = saved;
      if ((rc = reportStatus(true)) != TK_OK) {
        goto Exit;
      }
      ui64Failed = ui64Pos;
      ui64Pos = ui64BatchFirst;
    }
    // The last batch seldom reaches its time limit, so what is left of it is committed here.
    if (bInBatch && (rc = m_pDb->transCommit(nullptr)) != TK_OK) {
      goto Exit;
    }
  }

Exit:
  freeNode(&pNode);
  if (pStream) {
    pStream->Release();
  }
  if (pRootRS) {
    pRootRS->Release();
  }
  if (pChildRS) {
    pChildRS->Release();
  }
  if (pCompare) {
    pCompare->Release();
  }
  // Error paths jump here with the transaction still open. Aborting it keeps a half-built batch
  // out of the destination.
  if (m_pDb->getTransType() != AMBX_NO_TRANS) {
    (void)m_pDb->transAbort();
  }
  if (rc == TK_OK && m_pRebuildStatus) {
    rc = reportStatus(true);
  }
  return rc;
}

RCODE F_DbRebuild::rebuildDatabase() {
  m_corruptInfo.ui64ErrLocale = CORRUPT_LOCALE_B_TREE;
  m_corruptInfo.ui64ErrLfType = AMB_LF_COLLECTION;
  m_corruptInfo.ui64ErrBTreeLevel = 0;
  m_callbackData.ui64NodesRecov = 0;
  m_callbackData.ui64DiscardedDocs = 0;
  if (m_dbHdr.ui32DbVersion < AMB_DB_VERSION) {
    return DB_ERR_UNSUPPORTED_VERSION;
  }
  RCODE rc;
  m_callbackData.ui64DoingFlag = REBUILD_PHASE_DICTIONARY;
  m_callbackData.ui64StartFlag = 1;
  if ((rc = reportStatus(true)) != TK_OK || (rc = recoverNodes(true)) != TK_OK) {
    return rc;
  }
  // The node counters start again for the data pass, so the totals finally returned describe that
  // pass only. The number of discarded documents runs on over both passes.
  m_callbackData.ui64TotNodes = 0;
  m_callbackData.ui64NodesRecov = 0;
  m_callbackData.ui64DoingFlag = REBUILD_PHASE_DATA;
  m_callbackData.ui64StartFlag = 1;
  if ((rc = reportStatus(true)) != TK_OK || (rc = recoverNodes(false)) != TK_OK) {
    return rc;
  }
  if (m_bBadHeader) {
    return TK_OK;
  }
  if ((rc = m_pDb->beginOwnTrans(AMBX_UPDATE_TRANS)) != TK_OK) {
    return rc;
  }
  // The header change is the transaction's only one: without the mark the
  // commit would take the transaction as empty and drop it.
  m_pDb->m_bHadUpdOper = true;
  // The commit count goes on from the source's: its commit makes it equal.
  AMBX_DB_HDR &unc = m_pDb->m_pDatabase->m_uncommittedDbHdr;
  // The commit adds one: for a source count of 100 the value is set to 99 and becomes 100. A count
  // of 0 is left out, since subtracting from it would wrap around. The destination's count is only
  // raised, never lowered.
  if (m_dbHdr.ui64TransCommitCnt && unc.ui64TransCommitCnt < m_dbHdr.ui64TransCommitCnt - 1) {
    unc.ui64TransCommitCnt = m_dbHdr.ui64TransCommitCnt - 1;
  }
  return m_pDb->commitOwnTrans();
}

// ---------------------------------------------------------------------------
// Block size and header
// ---------------------------------------------------------------------------

RCODE F_DbRebuild::determineBlkSize(TKUINT *puiBlkSize) {
  m_callbackData.ui64DoingFlag = REBUILD_PHASE_BLOCK_SIZE;
  m_callbackData.ui64StartFlag = 1;
  RCODE rc = reportStatus(true);
  if (rc != TK_OK) {
    return rc;
  }
  // The files are probed at steps of the smaller block size, and two counts are kept: offsets
  // whose header names its own place, and those among them that are multiples of 8192.
  TKUINT64 ui64All = 0;
  TKUINT64 ui64At8K = 0;
  TKUINT uiMisses = 0;
  for (TKUINT uiFile = 1; uiFile <= AMB_MAX_DATA_FILE_NUM && uiMisses < kMaxMisses; uiFile++) {
    for (TKUINT64 ui64Offset = 0; ui64Offset + AMB_MIN_BLOCK_SIZE <= m_uiMaxFileSize;
         ui64Offset += AMB_MIN_BLOCK_SIZE) {
      TKBYTE ucHdr[AMB_BLK_HDR_SIZE];
      TKUINT uiRead = 0;
      rc = m_pSFileHdl->readBlock(ambBlockAddress(uiFile, static_cast<TKUINT>(ui64Offset)),
                                  sizeof(ucHdr), ucHdr, &uiRead);
      if (rc == TK_OK && uiRead < sizeof(ucHdr)) {
        rc = TK_ERR_FILE_EOF;
      }
      if (rc == TK_ERR_FILE_EOF || rc == TK_ERR_PATH_NOT_FOUND) {
        // A file counts as missing only if nothing can be read at its start. One that ends later
        // did exist and sets the count back to 0, so only missing files in a row end the probe.
        if (ui64Offset == 0) {
          uiMisses++;
        } else {
          uiMisses = 0;
        }
        break;
      }
      if (rc != TK_OK) {
        return rc;
      }
      if (addressMatches(ucHdr, ui64Offset)) {
        ui64All++;
        // More than a tenth of the matches off the 8192 multiples means the smaller size. Of 1000
        // matches, 100 off the grid still give 8192 bytes (1000 > 1000 is false) while 101 give
        // the smaller size. The margin tolerates chance matches inside larger blocks.
        if (ui64Offset % AMB_MAX_BLOCK_SIZE == 0) {
          ui64At8K++;
        }
        if (ui64All > kProbeEnough || ui64At8K > kProbeEnough) {
          goto Done;
        }
      }
      if ((rc = reportStatus(false)) != TK_OK) {
        return rc;
      }
    }
  }
Done:
  if (!ui64All) {
    return DB_ERR_NOT_DB_FILE;
  }
  // A file set of 8192-byte blocks has every block at a multiple of 8192.
  *puiBlkSize = (ui64All - ui64At8K) * 10 > ui64All ? AMB_MIN_BLOCK_SIZE : AMB_MAX_BLOCK_SIZE;
  return TK_OK;
}

RCODE F_DbRebuild::readHeader(AMBX_CREATE_OPTS *pCallerOpts) {
  RCODE rc = ambGetHdrInfo(m_pSFileHdl, &m_dbHdr, nullptr);
  const TKUINT uiHdrBlockSize = m_dbHdr.ui16BlockSize;
  if (rc == TK_OK || rc == DB_ERR_HDR_CHECKSUM || rc == DB_ERR_BAD_HDR_FIELD) {
    m_bBadHeader = rc != TK_OK;
    // Options from the caller replace those of the header as a whole; the two are never mixed
    // field by field.
    if (pCallerOpts) {
      m_createOpts = *pCallerOpts;
    } else {
      ambGetCreateOpts(&m_dbHdr, &m_createOpts);
    }
    if (m_bBadHeader) {
      // Numbers an untrusted header carries are used only where the header
      // check would take them.
      if (!blockSizeUsable(uiHdrBlockSize)) {
        TKUINT uiBlkSize = 0;
        // The probe uses this limit to know where a file ends, so it must be set before
        // determineBlkSize is called. The header's own limit is judged afterwards.
        m_uiMaxFileSize = kDefaultMaxFileSize;
        if ((rc = determineBlkSize(&uiBlkSize)) != TK_OK) {
          return rc;
        }
        m_dbHdr.ui16BlockSize = static_cast<TKUINT16>(uiBlkSize);
        if (!pCallerOpts) {
          m_createOpts.uiBlockSize = uiBlkSize;
        }
      }
      // Checked after the block size was settled, because the limit must be a multiple of the size
      // that will really be used.
      if (!maxFileSizeUsable(m_dbHdr.ui32MaxFileSize, m_dbHdr.ui16BlockSize)) {
        m_dbHdr.ui32MaxFileSize = kDefaultMaxFileSize;
      }
    }
    m_uiMaxFileSize = m_dbHdr.ui32MaxFileSize;
    // The last commit's id: the logged one (offset 24) moves only with
    // commits that were logged, and a database made with logging off (a
    // rebuilt one) has none; the header's current transaction (offset 64)
    // moves with every commit.
    m_ui64LastTransId = m_dbHdr.ui64LastRflCommitID > m_dbHdr.ui64CurrTransID
                            ? m_dbHdr.ui64LastRflCommitID
                            : m_dbHdr.ui64CurrTransID;
    return TK_OK;
  }
  if (rc == DB_ERR_UNSUPPORTED_VERSION || rc == DB_ERR_NEWER_VERSION) {
    return rc;
  }
  // Another failure with a plausible block size is handed back as it is. What goes on from here is
  // a file not recognised as a database, or a header without a usable block size, and both need
  // the probe.
  if (rc != DB_ERR_NOT_DB_FILE && blockSizeUsable(uiHdrBlockSize)) {
    return rc;
  }
  m_bBadHeader = true;
  if (pCallerOpts) {
    m_createOpts = *pCallerOpts;
  } else if (rc == DB_ERR_NOT_DB_FILE) {
    ambGetCreateOpts(nullptr, &m_createOpts);
  } else {
    ambGetCreateOpts(&m_dbHdr, &m_createOpts);
  }
  const TKUINT uiCallerBlkSize = m_createOpts.uiBlockSize;
  m_uiMaxFileSize = kDefaultMaxFileSize;
  TKUINT uiBlkSize = 0;
  if ((rc = determineBlkSize(&uiBlkSize)) != TK_OK) {
    return rc;
  }
  // A header is made up from the options, with the probed block size in place of the wanted one.
  // It describes the source for the scan, while m_createOpts goes on describing the destination.
  AMBX_CREATE_OPTS opts = m_createOpts;
  opts.uiBlockSize = uiBlkSize;
  (void)ambInitDbHdr(&opts, true, false, &m_dbHdr);
  m_dbHdr.ui16BlockSize = static_cast<TKUINT16>(uiBlkSize);
  if (!maxFileSizeUsable(m_dbHdr.ui32MaxFileSize, uiBlkSize)) {
    m_dbHdr.ui32MaxFileSize = kDefaultMaxFileSize;
  }
  m_uiMaxFileSize = m_dbHdr.ui32MaxFileSize;
  // 0 tells createDestination to take the size found in the source. A size the caller asked for is
  // kept, even where the source's differs.
  m_createOpts.uiBlockSize = pCallerOpts ? uiCallerBlkSize : 0;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Source and destination
// ---------------------------------------------------------------------------

RCODE F_DbRebuild::lockSource(const char *pszSourceDbPath, const char *pszSourceDataDir) {
  RCODE rc;
  F_Database *pDatabase = nullptr;
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  // The lookup is repeated whenever verifyOkToUse had to wait, because the database found before
  // the wait may no longer be the one to use. The share mutex is held again when the loop ends.
  for (;;) {
    if ((rc = F_StorageSystem::findDatabase(pszSourceDbPath, pszSourceDataDir, &pDatabase)) !=
            TK_OK ||
        !pDatabase) {
      break;
    }
    bool bWaited = false;
    if ((rc = pDatabase->verifyOkToUse(&bWaited)) != TK_OK) {
      break;
    }
    if (!bWaited) {
      break;
    }
  }
  if (rc == TK_OK && pDatabase && pDatabase->mustClose()) {
    pDatabase->logMustCloseReason(__FILE__, __LINE__);
    rc = DB_ERR_MUST_CLOSE_DB;
  }
  if (rc != TK_OK) {
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
    return rc;
  }
  if (!pDatabase) {
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
    // Held until the end: no other process opens the source meanwhile.
    if (ambLckFileName(pszSourceDbPath, m_szLockFile) == TK_OK) {
      // This has to be asked before the lock file is created, since afterwards it would exist in
      // any case. Only a file that was not there before is deleted by unlockSource.
      m_bMadeLockFile = f_getFileSysPtr()->doesFileExist(m_szLockFile) != TK_OK;
    }
    if ((rc = ambCreateLckFile(pszSourceDbPath, &m_pLockFileHdl)) != TK_OK) {
      m_pLockFileHdl = nullptr;
      m_bMadeLockFile = false;
    }
    return rc;
  }
  // The open count, raised under the share mutex, keeps the database alive during the rebuild.
  // unlockSource lowers it again.
  pDatabase->m_uiOpenIFDbCount++;
  m_pSrcDatabase = pDatabase;
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  // If this thread already holds both locks, it is in the middle of its own work on the source,
  // and the call is refused. Holding just one is accepted: takeLock leaves that one alone and
  // takes the other.
  if (heldByMe(pDatabase->m_pDatabaseLockObj) && heldByMe(pDatabase->m_pWriteLockObj)) {
    return DB_ERR_TRANS_ACTIVE;
  }
  // The database lock comes before the write lock, and unlockSource gives them back in reverse
  // order. If the second cannot be had, the first stays recorded and is released by unlockSource.
  if ((rc = takeLock(pDatabase->m_pDatabaseLockObj, m_hWaitSem, &m_pSrcDbLock)) != TK_OK) {
    return rc;
  }
  return takeLock(pDatabase->m_pWriteLockObj, m_hWaitSem, &m_pSrcWriteLock);
}

void F_DbRebuild::unlockSource() {
  // Each pointer is cleared once it is dealt with, so a second call, as from the destructor, does
  // nothing. The last user of the database also frees it here.
  if (m_pSrcDatabase) {
    f_mutexLock(gv_AmbxSysData.hShareMutex);
    if (--m_pSrcDatabase->m_uiOpenIFDbCount == 0) {
      m_pSrcDatabase->freeDatabase();
    }
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
    m_pSrcDatabase = nullptr;
  }
  // The lock objects can still be used after freeDatabase, because takeLock took references of its
  // own to them.
  for (IF_LockObject **ppLock : {&m_pSrcWriteLock, &m_pSrcDbLock}) {
    if (*ppLock) {
      (*ppLock)->unlock(nullptr);
      (*ppLock)->Release();
      *ppLock = nullptr;
    }
  }
  if (m_pLockFileHdl) {
    m_pLockFileHdl->closeFile();
    m_pLockFileHdl->Release();
    m_pLockFileHdl = nullptr;
    if (m_bMadeLockFile) {
      (void)f_getFileSysPtr()->deleteFile(m_szLockFile);
    }
  }
}

RCODE F_DbRebuild::checkpointSource() {
  // Committed changes since the last checkpoint live in the cache and the
  // log only; the scan reads the files.
  F_Database *pDatabase = m_pSrcDatabase;
  // The log writes have to be finished before the checkpoint starts. Both rely on the locks taken
  // in lockSource, which keep other threads from changing the source.
  if (pDatabase->m_pRfl) {
    (void)pDatabase->m_pRfl->seeIfRflWritesDone(m_hWaitSem, true);
  }
  return pDatabase->doCheckpoint(m_hWaitSem, nullptr, m_pSFileHdl, false, true, CP_REASON_INTERVAL,
                                 0, 0);
}

RCODE F_DbRebuild::createDestination(const char *pszDestDbPath, const char *pszDestDataDir,
                                     const char *pszDestRflDir, const char *pszDictPath,
                                     const char *pszPassword) {
  // An old destination is removed first. That there is none, or that its path does not exist yet,
  // is no error.
  RCODE rc = gv_pAmbxDbSystem->dbRemove(pszDestDbPath, pszDestDataDir, pszDestRflDir, true);
  if (rc != TK_OK && rc != TK_ERR_PATH_NOT_FOUND && rc != TK_ERR_INVALID_PATH) {
    return rc;
  }
  if (!m_createOpts.uiBlockSize) {
    m_createOpts.uiBlockSize = m_dbHdr.ui16BlockSize;
  }
  IF_Db *pDb = nullptr;
  if ((rc = gv_pAmbxDbSystem->dbCreate(pszDestDbPath, pszDestDataDir, pszDestRflDir, pszDictPath,
                                       nullptr, &m_createOpts, &pDb)) != TK_OK) {
    return rc;
  }
  // The handle from the creation is released and the database opened anew, since only the open
  // call takes the password and the AMBX_ONLY_CP_THREAD flag.
  pDb->Release();
  pDb = nullptr;
  if ((rc = gv_pAmbxDbSystem->openDb(pszDestDbPath, pszDestDataDir, pszDestRflDir, pszPassword,
                                     AMBX_ONLY_CP_THREAD, &pDb)) != TK_OK) {
    return rc;
  }
  m_pDb = static_cast<F_IndexDb *>(pDb);
  m_pDb->m_uiFlags |= DBF_REBUILD_IDS;
  if (m_pDb->m_pDatabase->m_pRfl) {
    // The flag records that logging must be switched on again, which finishDestination does or, if
    // it was not reached, the destructor.
    m_pDb->m_pDatabase->m_pRfl->disableLogging();
    m_bLoggingOff = true;
  }
  return TK_OK;
}

RCODE F_DbRebuild::finishDestination() {
  if (!m_pDb) {
    return TK_OK;
  }
  // The release's own checkpoint cannot report a failure: the last
  // batches are written here, where one can.
  RCODE rc = m_pDb->doCheckpoint(AMB_LOCK_WAIT_FOREVER);
  // Logging is restored while the database is still held through m_pDb; after the release its log
  // object could be gone. This happens even if the checkpoint failed, and that failure is what the
  // method returns.
  if (m_bLoggingOff) {
    m_pDb->m_pDatabase->m_pRfl->enableLogging();
    m_bLoggingOff = false;
  }
  m_pDb->Release();
  m_pDb = nullptr;
  return rc;
}

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------

F_DbRebuild::~F_DbRebuild() {
  // Normally dbRebuild has already cleared these members and little is left to do. An open
  // transaction is aborted before the handle is released, and the source's locks are given up
  // before its files are closed.
  if (m_pDb) {
    if (m_pDb->getTransType() != AMBX_NO_TRANS) {
      (void)m_pDb->transAbort();
    }
    if (m_bLoggingOff) {
      m_pDb->m_pDatabase->m_pRfl->enableLogging();
    }
    m_pDb->Release();
  }
  unlockSource();
  if (m_pSFileHdl) {
    m_pSFileHdl->Release();
  }
  if (m_pSFileClient) {
    m_pSFileClient->Release();
  }
  if (m_hWaitSem != F_SEM_NULL) {
    f_semDestroy(&m_hWaitSem);
  }
}

RCODE F_DbRebuild::dbRebuild(const char *pszSourceDbPath, const char *pszSourceDataDir,
                             const char *pszDestDbPath, const char *pszDestDataDir,
                             const char *pszDestRflDir, const char *pszDictPath,
                             const char *pszPassword, AMBX_CREATE_OPTS *pCreateOpts,
                             TKUINT64 *pui64TotNodes, TKUINT64 *pui64NodesRecov,
                             TKUINT64 *pui64DiscardedDocs, IF_DbRebuildStatus *pDbRebuild) {
  RCODE rc;
  // The order matters: the destination is checked before anything is removed, and the semaphore
  // must exist before lockSource can wait on it.
  if ((rc = checkDestination(pszSourceDbPath, pszSourceDataDir, pszDestDbPath, pszDestDataDir,
                             pszDestRflDir)) != TK_OK ||
      (rc = f_semCreate(&m_hWaitSem)) != TK_OK ||
      (rc = lockSource(pszSourceDbPath, pszSourceDataDir)) != TK_OK) {
    goto Exit;
  }

  memset(&m_dbHdr, 0, sizeof(m_dbHdr));
  memset(&m_createOpts, 0, sizeof(m_createOpts));
  memset(&m_callbackData, 0, sizeof(m_callbackData));
  memset(&m_corruptInfo, 0, sizeof(m_corruptInfo));
  m_pRebuildStatus = pDbRebuild;
  m_cbrc = TK_OK;
  if (!(m_pSFileClient = new F_SuperFileClient) || !(m_pSFileHdl = new F_SuperFileHdl)) {
    rc = TK_ERR_MEM;
    goto Exit;
  }
  // If the source is open in this process its real file size limit is known; otherwise 0 is passed
  // and readHeader works out the limit for the scan later.
  if ((rc = m_pSFileClient->setup(pszSourceDbPath, pszSourceDataDir,
                                  m_pSrcDatabase ? m_pSrcDatabase->getMaxFileSize() : 0)) !=
          TK_OK ||
      (rc = m_pSFileHdl->setup(m_pSFileClient, gv_AmbxSysData.pFileHdlCache,
                               gv_AmbxSysData.uiFileOpenFlags,
                               m_pSrcDatabase ? gv_AmbxSysData.uiFileCreateFlags : 0)) != TK_OK) {
    goto Exit;
  }
  // Must come before readHeader: the header is read from the files and has to reflect the changes
  // the checkpoint writes out.
  if (m_pSrcDatabase && (rc = checkpointSource()) != TK_OK) {
    goto Exit;
  }
  if ((rc = readHeader(pCreateOpts)) != TK_OK) {
    goto Exit;
  }
  // An encrypted source is refused while the destination is still untouched, so an existing
  // database there is not removed for a rebuild that cannot work.
  if (m_dbHdr.ui32DbKeyLen) {
    rc = DB_ERR_ENCRYPTION_UNAVAILABLE;
    goto Exit;
  }
  if ((rc = createDestination(pszDestDbPath, pszDestDataDir, pszDestRflDir, pszDictPath,
                              pszPassword)) != TK_OK) {
    goto Exit;
  }
  rc = rebuildDatabase();

Exit:
  // Runs after success and failure alike. A transaction left open is aborted first, so the closing
  // checkpoint writes only committed batches. The first error wins: the result of the finish is
  // used only if the rebuild itself succeeded.
  if (m_pDb) {
    if (m_pDb->getTransType() != AMBX_NO_TRANS) {
      (void)m_pDb->transAbort();
    }
    const RCODE rcFinish = finishDestination();
    if (rc == TK_OK) {
      rc = rcFinish;
    }
  }
  unlockSource();
  if (pui64TotNodes) {
    *pui64TotNodes = m_callbackData.ui64TotNodes;
  }
  if (pui64NodesRecov) {
    *pui64NodesRecov = m_callbackData.ui64NodesRecov;
  }
  if (pui64DiscardedDocs) {
    *pui64DiscardedDocs = m_callbackData.ui64DiscardedDocs;
  }
  return rc;
}
