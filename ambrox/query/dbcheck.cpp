// The database check's driver, chain walks, block reader, reports and
// scratch database.
#include "ambrox/query/dbcheck.h"

#include "ambrox/dom/dict.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/blockcache.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/storagesystem.h"

#include <cstdio>
#include <cstring>

namespace {

// As an expected neighbour address this tells ambVerifyBlockHeader to skip the link test. Zero
// can't play that part, because a zero link is a real value: the end of a chain.
constexpr TKUINT32 ALL_ONES = 0xFFFFFFFF;
// Expected level for blocks outside a tree; it turns off the level and root bit tests and goes
// into reports where no level applies.
constexpr TKUINT NO_LEVEL = 255;
// Expected block type that switches off the type comparison in ambVerifyBlockHeader.
constexpr TKUINT ANY_TYPE = 255;
// Data files of a set: 1 up to this.
constexpr TKUINT MAX_DATA_FILE = 2047;

// Indexed by corruption code minus one, so position is the meaning: code 4 reads entry 3,
// BAD_TEXT_FIELD. The "nu" and Not_Used entries hold the places of codes without a name; taking
// one out would shift the name of every later code.
const char *const AmbCorruptStrings[] = {
    "BAD_CHAR",
    "BAD_ASIAN_CHAR",
    "BAD_CHAR_SET",
    "BAD_TEXT_FIELD",
    "BAD_NUMBER_FIELD",
    "BAD_FIELD_TYPE",
    "BAD_IX_DEF",
    "MISSING_REQ_KEY_FIELD",
    "BAD_TEXT_KEY_COLL_CHAR",
    "BAD_TEXT_KEY_CASE_MARKER",
    "BAD_NUMBER_KEY",
    "BAD_BINARY_KEY",
    "BAD_CONTEXT_KEY",
    "BAD_KEY_FIELD_TYPE",
    "Not_Used_15",
    "Not_Used_16",
    "Not_Used_17",
    "BAD_KEY_LEN",
    "BAD_LFH_LIST_PTR",
    "BAD_LFH_LIST_END",
    "INCOMPLETE_NODE",
    "BAD_BLK_END",
    "KEY_COUNT_MISMATCH",
    "REF_COUNT_MISMATCH",
    "BAD_CONTAINER_IN_KEY",
    "BAD_BLK_HDR_ADDR",
    "BAD_BLK_HDR_LEVEL",
    "BAD_BLK_HDR_PREV",
    "BAD_BLK_HDR_NEXT",
    "BAD_BLK_HDR_TYPE",
    "BAD_BLK_HDR_ROOT_BIT",
    "BAD_BLK_HDR_BLK_END",
    "BAD_BLK_HDR_LF_NUM",
    "BAD_AVAIL_LIST_END",
    "BAD_PREV_BLK_NEXT",
    "BAD_FIRST_LAST_ELM_FLAG",
    "nu",
    "BAD_LEM",
    "BAD_ELM_LEN",
    "BAD_ELM_KEY_SIZE",
    "BAD_ELM_KEY",
    "BAD_ELM_KEY_ORDER",
    "nu",
    "BAD_CONT_ELM_KEY",
    "NON_UNIQUE_FIRST_ELM_KEY",
    "BAD_ELM_OFFSET",
    "BAD_ELM_INVALID_LEVEL",
    "BAD_ELM_FLD_NUM",
    "BAD_ELM_FLD_LEN",
    "BAD_ELM_FLD_TYPE",
    "BAD_ELM_END",
    "BAD_PARENT_KEY",
    "BAD_ELM_DOMAIN_SEN",
    "BAD_ELM_BASE_SEN",
    "BAD_ELM_IX_REF",
    "BAD_ELM_ONE_RUN_SEN",
    "BAD_ELM_DELTA_SEN",
    "BAD_ELM_DOMAIN",
    "BAD_LAST_BLK_NEXT",
    "BAD_FIELD_PTR",
    "REBUILD_REC_EXISTS",
    "REBUILD_KEY_NOT_UNIQUE",
    "NON_UNIQUE_ELM_KEY_REF",
    "OLD_VIEW",
    "COULD_NOT_SYNC_BLK",
    "IX_REF_REC_NOT_FOUND",
    "IX_KEY_NOT_FOUND_IN_REC",
    "KEY_NOT_IN_KEY_REFSET",
    "BAD_BLK_CHECKSUM",
    "BAD_LAST_DRN",
    "BAD_FILE_SIZE",
    "nu",
    "BAD_DATE_FIELD",
    "BAD_TIME_FIELD",
    "BAD_TMSTAMP_FIELD",
    "BAD_DATE_KEY",
    "BAD_TIME_KEY",
    "BAD_TMSTAMP_KEY",
    "BAD_BLOB_FIELD",
    "BAD_PCODE_IXD_TBL",
    "NODE_QUARANTINED",
    "BAD_BLK_TYPE",
    "BAD_ELEMENT_CHAIN",
    "BAD_ELM_EXTR_DATA",
    "BAD_BLOCK_STRUCTURE",
    "BAD_ROOT_PARENT",
    "BAD_ROOT_LINK",
    "BAD_PARENT_LINK",
    "BAD_INVALID_ROOT",
    "BAD_FIRST_CHILD_LINK",
    "BAD_LAST_CHILD_LINK",
    "BAD_PREV_SIBLING_LINK",
    "BAD_NEXT_SIBLING_LINK",
    "BAD_ANNOTATION_LINK",
    "UNSUPPORTED_NODE_TYPE",
    "BAD_INVALID_NAME_ID",
    "BAD_INVALID_PREFIX_ID",
    "BAD_DATA_BLOCK_COUNT",
    "AMB_BAD_AVAIL_SIZE",
    "BAD_NODE_TYPE",
    "BAD_CHILD_ELM_COUNT",
};
// Catches a lost or added entry at build time, but not two entries that changed places.
static_assert(sizeof(AmbCorruptStrings) / sizeof(AmbCorruptStrings[0]) == 101,
              "one name per corruption code 1-101");

// Sequence number of the dictionary the handle uses now, or 0 without one. verifyBlkChain compares
// it from before and after a new transaction to choose between walking one chain again and
// starting the whole check over.
TKUINT64 dictSeq(F_IndexDb *pDb) {
  return pDb->m_pDict ? pDb->m_pDict->getDictSeq() : 0;
}

// Shared by the two public block statistics getters. Each output is optional, and a null pointer
// just leaves that figure out.
void blockStats(const BLOCK_INFO &info, TKUINT64 *pui64BytesUsed, TKUINT *puiBlockCount,
                TKINT *piLastError, TKUINT *puiNumErrors) {
  if (pui64BytesUsed) {
    *pui64BytesUsed = info.ui64BytesUsed;
  }
  if (puiBlockCount) {
    *puiBlockCount = static_cast<TKUINT>(info.ui64BlockCount);
  }
  if (piLastError) {
    *piLastError = info.i32LastError;
  }
  if (puiNumErrors) {
    *puiNumErrors = static_cast<TKUINT>(info.ui64NumErrors);
  }
}

} // namespace

// Takes any integer: 0 gives "OK", 1 to 101 give the table's name, and anything else, negative
// codes included, gives "Unknown Error". The result points to static text that the caller must not
// free.
const char *ambCheckErrorToStr(TKINT iCheckErrorCode) {
  if (iCheckErrorCode == 0) {
    return "OK";
  }
  if (iCheckErrorCode < 1 || iCheckErrorCode > 101) {
    return "Unknown Error";
  }
  return AmbCorruptStrings[iCheckErrorCode - 1];
}

// ---------------------------------------------------------------------------
// F_DbInfo
// ---------------------------------------------------------------------------

F_DbInfo::F_DbInfo() {
  // The getters can be called before a check has filled anything in, so the header and both block
  // totals start as zeros.
  memset(&m_dbHdr, 0, sizeof(m_dbHdr));
  memset(&m_AvailBlocks, 0, sizeof(m_AvailBlocks));
  memset(&m_LFHBlocks, 0, sizeof(m_LFHBlocks));
}

F_DbInfo::~F_DbInfo() {
  freeLogicalFiles();
}

// Runs at the start of each pass of dbCheck as well as at destruction, so it has to leave the
// object ready to be filled again.
void F_DbInfo::freeLogicalFiles() {
  if (m_pLogicalFiles) {
    // The level arrays hang off the entries of the file array, so they must go before the array
    // itself.
    for (TKUINT i = 0; i < m_uiNumLogicalFiles; i++) {
      f_free(&m_pLogicalFiles[i].pLevelInfo);
    }
    f_free(&m_pLogicalFiles);
  }
  // With the count at zero, the B-tree getters treat every index as out of range and don't touch
  // the freed array.
  m_uiNumLogicalFiles = 0;
  m_uiNumIndexes = 0;
  m_uiNumCollections = 0;
}

void F_DbInfo::getAvailBlockStats(TKUINT64 *pui64BytesUsed, TKUINT *puiBlockCount,
                                  TKINT *piLastError, TKUINT *puiNumErrors) {
  blockStats(m_AvailBlocks, pui64BytesUsed, puiBlockCount, piLastError, puiNumErrors);
}

void F_DbInfo::getLFHBlockStats(TKUINT64 *pui64BytesUsed, TKUINT *puiBlockCount, TKINT *piLastError,
                                TKUINT *puiNumErrors) {
  blockStats(m_LFHBlocks, pui64BytesUsed, puiBlockCount, piLastError, puiNumErrors);
}

// An index past the last logical file is answered with number, root address and level count 0, so
// a loop over the levels does nothing. Unlike the block statistics getters, the output pointers
// must not be null.
void F_DbInfo::getBTreeInfo(TKUINT uiNthLogicalFile, TKUINT *puiLfNum, eLFileType *peLfType,
                            TKUINT *puiRootBlkAddress, TKUINT *puiNumLevels) {
  if (uiNthLogicalFile >= m_uiNumLogicalFiles || !m_pLogicalFiles) {
    *puiLfNum = 0;
    *puiRootBlkAddress = 0;
    *puiNumLevels = 0;
    return;
  }
  const LF_HDR &lf = m_pLogicalFiles[uiNthLogicalFile];
  *puiLfNum = static_cast<TKUINT>(lf.ui64LfNumber);
  *peLfType = lf.eLfType;
  *puiRootBlkAddress = lf.ui32RootBlkAddress;
  *puiNumLevels = lf.uiNumLevels;
}

void F_DbInfo::getBTreeBlockStats(TKUINT uiNthLogicalFile, TKUINT uiLevel, TKUINT64 *pui64KeyCount,
                                  TKUINT64 *pui64BytesUsed, TKUINT64 *pui64ElementCount,
                                  TKUINT64 *pui64ContElementCount, TKUINT64 *pui64ContElmBytes,
                                  TKUINT *puiBlockCount, TKINT *piLastError, TKUINT *puiNumErrors) {
  // The tests rely on their order: the file index is proved valid before its level count is read,
  // and the level array is proved present before it is indexed below. Any miss gives all zeros.
  if (uiNthLogicalFile >= m_uiNumLogicalFiles || !m_pLogicalFiles ||
      uiLevel >= m_pLogicalFiles[uiNthLogicalFile].uiNumLevels ||
      !m_pLogicalFiles[uiNthLogicalFile].pLevelInfo) {
    *pui64KeyCount = 0;
    *pui64BytesUsed = 0;
    *pui64ElementCount = 0;
    *pui64ContElementCount = 0;
    *pui64ContElmBytes = 0;
    *puiBlockCount = 0;
    *piLastError = 0;
    *puiNumErrors = 0;
    return;
  }
  const LF_LEVEL_INFO &level = m_pLogicalFiles[uiNthLogicalFile].pLevelInfo[uiLevel];
  *pui64KeyCount = level.ui64KeyCount;
  *pui64BytesUsed = level.BlockInfo.ui64BytesUsed;
  *pui64ElementCount = level.BlockInfo.ui64ElementCount;
  *pui64ContElementCount = level.BlockInfo.ui64ContElementCount;
  *pui64ContElmBytes = level.BlockInfo.ui64ContElmBytes;
  *puiBlockCount = static_cast<TKUINT>(level.BlockInfo.ui64BlockCount);
  *piLastError = level.BlockInfo.i32LastError;
  *puiNumErrors = static_cast<TKUINT>(level.BlockInfo.ui64NumErrors);
}

// ---------------------------------------------------------------------------
// Block header check
// ---------------------------------------------------------------------------

void ambInitReadState(State_Info *pStateInfo, F_IndexDb *pDb, LFILE *, TKUINT uiExpLevel,
                      TKUINT uiExpBlkType, TKBYTE *pucKeyBuffer) {
  // Besides zeroing the counters this clears pCollection, which keeps the root bit and logical
  // file number tests off until a tree walk sets it. The block address and header also start
  // empty, and the caller must set both before each ambVerifyBlockHeader call.
  memset(pStateInfo, 0, sizeof(*pStateInfo));
  pStateInfo->pDb = pDb;
  pStateInfo->uiLevel = uiExpLevel;
  pStateInfo->uiBlkType = uiExpBlkType;
  pStateInfo->pucElmKey = pucKeyBuffer;
  // Zero would read as the end of a chain or as no child, so all ones marks these two addresses as
  // not yet known.
  pStateInfo->ui32NextBlkAddr = ALL_ONES;
  pStateInfo->ui32LastChildAddr = ALL_ONES;
}

// Compares one block's header with what the walk expects and returns the first mismatch as a
// corruption code, or 0. It reports nothing itself; the caller does that. The tests run from the
// block's own consistency outwards: free space, address, file end, type, level, neighbours and
// finally tree membership.
TKINT ambVerifyBlockHeader(State_Info *pStateInfo, BLOCK_INFO *pBlockInfo, TKUINT uiBlockSize,
                           TKUINT32 ui32NextBlkAddr, TKUINT32 ui32PrevBlkAddr, bool bCheckEOF) {
  const AmbBlockHdrTag *pHdr = pStateInfo->pBlkHdr;
  const TKBYTE *pucBlk = reinterpret_cast<const TKBYTE *>(pHdr);

  // The block is counted before any test, so a damaged block is still part of the block count,
  // though its used bytes are added only if the free space is plausible.
  if (pBlockInfo) {
    pBlockInfo->ui64BlockCount++;
  }
  // Set ahead of the tests, so the link is there for the caller whatever the result.
  pStateInfo->ui32NextBlkAddr = pHdr->ui32NextBlkInChain;

  const TKUINT uiType = pHdr->ui8BlkType;
  const bool bEncrypted = (pHdr->ui8BlkFlags & BLK_FLAG_ENCRYPTED) != 0;
  TKUINT uiHdrSize;
  // The header's length depends on type and encryption. Free and LFH blocks use the plain header
  // even when the encrypted flag is set, while data-only and tree blocks have a longer form when
  // encrypted.
  if (uiType == BLK_TYPE_FREE || uiType == BLK_TYPE_LFH) {
    uiHdrSize = AMB_BLK_HDR_SIZE;
  } else if (uiType == BLK_TYPE_DATA_ONLY) {
    uiHdrSize = bEncrypted ? AMB_ENC_BLK_HDR_SIZE : AMB_BLK_HDR_SIZE;
  } else {
    uiHdrSize = bEncrypted ? AMB_ENC_BLK_HDR_SIZE : AMB_BTREE_BLK_HDR_SIZE;
  }
  // Free space can't exceed what the header leaves over. In a 4096-byte block with a 40-byte
  // header, for example, 4056 passes and 4057 fails. The test must come before the subtraction
  // below, which is unsigned and would wrap to a huge used count.
  if (pHdr->ui16BlkBytesAvail > uiBlockSize - uiHdrSize) {
    return BAD_BLK_HDR_BLK_END;
  }
  if (pBlockInfo) {
    pBlockInfo->ui64BytesUsed += uiBlockSize - pHdr->ui16BlkBytesAvail - uiHdrSize;
  }

  // A block stores its own address, so a block that was written to or read from the wrong place
  // shows up here even when its content is otherwise sound.
  if (pHdr->ui32BlkAddr != pStateInfo->ui32BlkAddress) {
    return BAD_BLK_HDR_ADDR;
  }

  // The logical end is the first address not in use, so a block at exactly that address is already
  // outside. File numbers are compared first, and offsets only count within the same file.
  if (bCheckEOF && pStateInfo->pDb) {
    const TKUINT32 ui32EOF = pStateInfo->pDb->m_ui32LogicalEOF;
    const TKUINT uiFile = ambFileNumber(pStateInfo->ui32BlkAddress);
    const TKUINT uiEOFFile = ambFileNumber(ui32EOF);
    if (uiFile > uiEOFFile || (uiFile == uiEOFFile && ambFileOffset(pStateInfo->ui32BlkAddress) >=
                                                          ambFileOffset(ui32EOF))) {
      return BAD_FILE_SIZE;
    }
  }

  if (pStateInfo->uiBlkType != ANY_TYPE && uiType != pStateInfo->uiBlkType) {
    return BAD_BLK_HDR_TYPE;
  }
  // Only types above BLK_TYPE_LFH have the level byte. That makes the level 0 which verifyBlkChain
  // passes for the LFH chain harmless: those blocks never get this far into the condition.
  if (pStateInfo->uiBlkType != BLK_TYPE_DATA_ONLY && pStateInfo->uiLevel != NO_LEVEL &&
      uiType > BLK_TYPE_LFH && pucBlk[BT_LEVEL_OFFSET] != pStateInfo->uiLevel) {
    return BAD_BLK_HDR_LEVEL;
  }

  // An expected address of 0 is a real expectation here: the first block of a chain must have no
  // predecessor.
  if (ui32PrevBlkAddr != ALL_ONES && pHdr->ui32PrevBlkInChain != ui32PrevBlkAddr) {
    return BAD_BLK_HDR_PREV;
  }
  if (ui32NextBlkAddr != ALL_ONES && pHdr->ui32NextBlkInChain != ui32NextBlkAddr) {
    return BAD_BLK_HDR_NEXT;
  }

  // Needs the collection that a tree walk puts in the state; the LFH and free chain walks leave it
  // null and skip this part.
  if (pStateInfo->pCollection && pStateInfo->uiBlkType != BLK_TYPE_DATA_ONLY) {
    if (pStateInfo->uiLevel != NO_LEVEL) {
      const bool bRootBit = (pucBlk[BT_FLAGS_OFFSET] & BT_FLAG_ROOT) != 0;
      // The root bit must be set on the root level and clear on every other, so both a missing and
      // a surplus bit fail.
      if (bRootBit != (pStateInfo->uiLevel == pStateInfo->uiRootLevel)) {
        return BAD_BLK_HDR_ROOT_BIT;
      }
    }
    if (uiType != BLK_TYPE_DATA_ONLY &&
        btGetU16(pucBlk + BT_LF_NUM_OFFSET) != pStateInfo->pCollection->lfInfo.uiLfNum) {
      return BAD_BLK_HDR_LF_NUM;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// F_DbCheck: life
// ---------------------------------------------------------------------------

F_DbCheck::~F_DbCheck() {
  // The node verifier and the result set go first, ahead of the scratch database and the block
  // pool that getBtResultSet builds its sets on.
  if (m_pNodeVerifier) {
    m_pNodeVerifier->Release();
  }
  if (m_pRSet) {
    m_pRSet->Release();
  }
  f_free(&m_puiIxArray);
  if (m_pDb) {
    // dbCheck normally drops its handle on the way out. A handle still held here may have an open
    // transaction, which must end before the release.
    if (m_pDb->getTransType() != AMBX_NO_TRANS) {
      m_pDb->krefCntrlFree();
      (void)m_pDb->transAbort();
    }
    m_pDb->Release();
  }
  if (m_pDbInfo) {
    m_pDbInfo->Release();
  }
  (void)closeAndDeleteResultSetDb();
  if (m_pRandGen) {
    m_pRandGen->Release();
  }
  if (m_pBtPool) {
    m_pBtPool->Release();
  }
  f_free(&m_pBlkEntries);
  f_free(&m_pucKeyBufs);
}

// Prepares the info object, callback and tools without opening a database. An info object that is
// already there is kept.
RCODE F_DbCheck::setupForTest(IF_DbCheckStatus *pDbCheckStatus) {
  if (!m_pDbInfo && !(m_pDbInfo = f_new F_DbInfo)) {
    return TK_ERR_MEM;
  }
  m_pDbCheckStatus = pDbCheckStatus;
  return setupTools();
}

// Creates only what is missing, so dbCheck and setupForTest can both call it.
RCODE F_DbCheck::setupTools() {
  RCODE rc;
  if (!m_pBtPool) {
    if (!(m_pBtPool = f_new F_BtPool)) {
      return TK_ERR_MEM;
    }
    if ((rc = m_pBtPool->btpInit()) != TK_OK) {
      return rc;
    }
  }
  if (!m_pRandGen) {
    if ((rc = AmbAllocRandomGenerator(&m_pRandGen)) != TK_OK) {
      return rc;
    }
    // The fixed seed gives the same sequence of numbers in each run, and with it the same order of
    // scratch file names and tree numbers.
    m_pRandGen->setSeed(9768);
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Reports and progress
// ---------------------------------------------------------------------------

RCODE F_DbCheck::chkReportError(TKINT iErrCode, TKUINT uiErrLocale, TKUINT uiErrLfNumber,
                                TKUINT uiErrLfType, TKUINT uiErrBTreeLevel,
                                TKUINT32 ui32ErrBlkAddress, TKUINT32 ui32ErrParentBlkAddress,
                                TKUINT uiErrElmOffset, TKUINT64 ui64ErrNodeId) {
  AMBX_CORRUPTION_REPORT report;
  report.i64ErrCode = iErrCode;
  report.ui64ErrLocale = uiErrLocale;
  report.ui64ErrLfNumber = uiErrLfNumber;
  report.ui64ErrLfType = uiErrLfType;
  report.ui64ErrBTreeLevel = uiErrBTreeLevel;
  report.ui64ErrBlkAddr = ui32ErrBlkAddress;
  report.ui64ErrParentBlkAddr = ui32ErrParentBlkAddress;
  report.ui64ErrElmOffset = uiErrElmOffset;
  report.ui64ErrNodeId = ui64ErrNodeId;
  report.ifpErrIxKey = nullptr;
  // The first status other than TK_OK sticks. From then on the callback isn't called again, and
  // each later report or progress call returns that same status, so a request to stop can't get
  // lost on the way up.
  if (m_pDbCheckStatus && m_LastStatusRc == TK_OK) {
    TKUINT64 ui64Fix = 0;
    m_LastStatusRc = m_pDbCheckStatus->reportCheckCorruption(&report, &ui64Fix);
  }
  // A lost view is a matter of timing and not damage, so it leaves the corruption flag and the
  // index key check as they are.
  if (iErrCode != OLD_VIEW) {
    // Keys generated from damaged structures would only add noise.
    m_bPhysicalCorruption = true;
    m_uiFlags &= ~AMBX_CHECK_INDEX_KEYS;
  }
  return m_LastStatusRc;
}

// Shares the sticky status with chkReportError: once either kind of callback has asked to stop,
// this returns that status without calling out.
RCODE F_DbCheck::chkCallProgFunc() {
  if (m_pDbCheckStatus && m_LastStatusRc == TK_OK) {
    m_LastStatusRc = m_pDbCheckStatus->reportCheckProgress(&m_Progress);
  }
  return m_LastStatusRc;
}

// ---------------------------------------------------------------------------
// Block reader
// ---------------------------------------------------------------------------

void F_DbCheck::releaseBlock(AmbBlockHdrTag **ppBlkHdr, F_CachedBlock **ppSCache) {
  if (*ppSCache) {
    ScaReleaseCache(*ppSCache, false);
    *ppSCache = nullptr;
  } else if (*ppBlkHdr) {
    f_free(ppBlkHdr);
  }
  *ppBlkHdr = nullptr;
}

// Reads a block from disk into the caller's buffer and follows its prior images back to the
// version that the transaction may see. With transaction 50, for example, a block of transaction
// 80 leads to its prior image of 70 and that one to 45, which is accepted. *piBlkErrCode is set
// only for failures to be reported as corruption.
RCODE F_DbCheck::readPrivate(TKUINT32 ui32BlkAddress, AmbBlockHdrTag *pBlkHdr,
                             TKINT *piBlkErrCode) {
  F_Database *pDatabase = m_pDb->m_pDatabase;
  const TKUINT uiBlockSize = pDatabase->getBlockSize();
  TKBYTE *pucBlk = reinterpret_cast<TKBYTE *>(pBlkHdr);
  TKUINT32 ui32ReadAddr = ui32BlkAddress;
  TKUINT64 ui64LowestSeen = ~static_cast<TKUINT64>(0);

  for (;;) {
    TKUINT uiBytesRead = 0;
    RCODE rc = m_pDb->m_pSFileHdl->readBlock(ui32ReadAddr, uiBlockSize, pucBlk, &uiBytesRead);
    // A short read counts as bad data, but no corruption code is set, so verifyBlkChain ends with
    // this status without a report.
    if (rc == TK_ERR_FILE_EOF || (rc == TK_OK && uiBytesRead < uiBlockSize)) {
      return TK_ERR_DATA_ERROR;
    }
    if (rc != TK_OK) {
      return rc;
    }
    if ((rc = ambPrepareBlockForUse(uiBlockSize, pBlkHdr)) != TK_OK) {
      if (rc == DB_ERR_BLOCK_CHECKSUM) {
        *piBlkErrCode = BAD_BLK_CHECKSUM;
      }
      return rc;
    }
    // An older version may be read from a before-image copy, whose flag would otherwise stay in
    // the header handed to the caller.
    pBlkHdr->ui8BlkFlags &= ~BLK_FLAG_BEFORE_IMAGE;
    if ((rc = pDatabase->decryptBlock(m_pDb->m_pDict, pucBlk)) != TK_OK) {
      return rc;
    }
    const TKUINT64 ui64TransId = pBlkHdr->ui64TransID;
    if (ui64TransId <= m_pDb->m_ui64CurrTransID) {
      // Compared with the address asked for and not the one read from, because an image keeps the
      // address of the block it is a copy of.
      if (pBlkHdr->ui32BlkAddr == ui32BlkAddress) {
        return TK_OK;
      }
      break;
    }
    // Newer than the transaction: only an image older than every one seen
    // so far can lead back to its version.
    if (ui64TransId >= ui64LowestSeen) {
      break;
    }
    const TKUINT32 ui32Prior = pBlkHdr->ui32PriorBlkImgAddr;
    // A zero link means there is no older image, and a link to itself would read the same block
    // again.
    if (ui32Prior && ui32Prior != ui32ReadAddr) {
      ui64LowestSeen = ui64TransId;
      ui32ReadAddr = ui32Prior;
      continue;
    }
    // With a killed transaction the older image may rightly be gone, so this is a lost view that
    // the caller can recover from, and not damage.
    if (m_pDb->transKilled()) {
      return DB_ERR_OLD_VIEW;
    }
    break;
  }
  *piBlkErrCode = COULD_NOT_SYNC_BLK;
  return TK_ERR_DATA_ERROR;
}

// Gives the block from the cache if possible. If the cache refuses it as corrupt, it is read again
// into a private buffer, so that the check can name the fault and still look at the header. The
// block from the previous call is released first, so a walk can pass the same two pointers each
// time.
RCODE F_DbCheck::blkRead(TKUINT32 ui32BlkAddress, AmbBlockHdrTag **ppBlkHdr,
                         F_CachedBlock **ppSCache, TKINT *piBlkErrCode) {
  *piBlkErrCode = 0;
  releaseBlock(ppBlkHdr, ppSCache);

  // Tested before the read, since a killed transaction has no claim to a consistent version any
  // more.
  if (m_pDb->transKilled()) {
    return DB_ERR_OLD_VIEW;
  }
  RCODE rc = m_pDb->m_pDatabase->getBlock(m_pDb, nullptr, ui32BlkAddress, nullptr, ppSCache);
  if (rc == TK_OK) {
    *ppBlkHdr = (*ppSCache)->blockHeader();
    return TK_OK;
  }
  *ppSCache = nullptr;
  // Errors that don't speak of corruption, such as lack of memory, go straight back to the caller
  // without a second read.
  if (!F_StorageSystem::errorIsFileCorrupt(rc)) {
    return rc;
  }
  TKBYTE *pucBlk = nullptr;
  if ((rc = f_calloc(m_pDb->m_pDatabase->getBlockSize(), &pucBlk)) != TK_OK) {
    return rc;
  }
  *ppBlkHdr = reinterpret_cast<AmbBlockHdrTag *>(pucBlk);
  // On failure the buffer stays with the caller through *ppBlkHdr, which must go to releaseBlock
  // in either case.
  return readPrivate(ui32BlkAddress, *ppBlkHdr, piBlkErrCode);
}

// ---------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------

RCODE F_DbCheck::getDictInfo() {
  if (m_pDb->getTransType() == AMBX_UPDATE_TRANS) {
    memcpy(&m_pDbInfo->m_dbHdr, &m_pDb->m_pDatabase->m_uncommittedDbHdr, sizeof(AMBX_DB_HDR));
    return TK_OK;
  }
  if (m_pDb->getTransType() == AMBX_READ_TRANS) {
    m_pDb->krefCntrlFree();
    (void)m_pDb->transAbort();
  }
  return m_pDb->transBegin(AMBX_READ_TRANS, 255, TRANS_FLAG_KEEP_CACHE_ORDER, &m_pDbInfo->m_dbHdr);
}

// ---------------------------------------------------------------------------
// Chains
// ---------------------------------------------------------------------------

TKUINT32 F_DbCheck::chainLimit() {
  const TKUINT32 ui32EOF = m_pDb->m_ui32LogicalEOF;
  const TKUINT uiFile = ambFileNumber(ui32EOF);
  TKUINT64 ui64Bytes = ambFileOffset(ui32EOF);
  if (uiFile > 1) {
    ui64Bytes += static_cast<TKUINT64>(uiFile - 1) * m_pDb->m_pDatabase->getMaxFileSize();
  }
  return static_cast<TKUINT32>(ui64Bytes / m_pDb->m_pDatabase->getBlockSize());
}

namespace {
constexpr TKUINT32 CHECK_MILLI_PER_YIELD = 10;
} // namespace

// Called for each block, but gives up the processor only when at least 10 timer units have passed
// since the last time, which keeps the cost per block low.
void F_DbCheck::yieldNowAndThen() {
  const TKUINT32 ui32Now = AMB_GET_TIMER();
  if (AMB_ELAPSED_TIME(ui32Now, m_ui32LastYield) >= CHECK_MILLI_PER_YIELD) {
    m_ui32LastYield = ui32Now;
    f_yieldCPU();
  }
}

RCODE F_DbCheck::verifyLFHBlocks(bool *pbStartOver) {
  m_Progress.ui64LfNumber = 0;
  m_Progress.ui64LfType = 0;
  m_Progress.ui64Phase = CHECK_PHASE_LFH_BLOCKS;
  // The flag is up for just this one callback, which lets the receiver see where a phase begins.
  m_Progress.ui64StartFlag = 1;
  RCODE rc = chkCallProgFunc();
  if (rc != TK_OK) {
    return rc;
  }
  m_Progress.ui64StartFlag = 0;
  yieldNowAndThen();
  return verifyBlkChain(&m_pDbInfo->m_LFHBlocks, CORRUPT_LOCALE_LFH_LIST,
                        m_pDbInfo->m_dbHdr.ui32FirstLFBlkAddr, BLK_TYPE_LFH, pbStartOver);
}

RCODE F_DbCheck::verifyAvailList(bool *pbStartOver) {
  m_Progress.ui64LfNumber = 0;
  m_Progress.ui64LfType = 0;
  m_Progress.ui64Phase = CHECK_PHASE_AVAIL_BLOCKS;
  m_Progress.ui64StartFlag = 1;
  RCODE rc = chkCallProgFunc();
  if (rc != TK_OK) {
    return rc;
  }
  m_Progress.ui64StartFlag = 0;
  yieldNowAndThen();
  return verifyBlkChain(&m_pDbInfo->m_AvailBlocks, CORRUPT_LOCALE_AVAIL_LIST,
                        m_pDb->m_ui32FirstAvailBlkAddr, BLK_TYPE_FREE, pbStartOver);
}

// Walks one chain from its first block, checking each header and its link back. A block that can't
// be read properly is reported and, if its header still passes, the walk goes on; a header error
// ends it. TK_OK with *pbStartOver set means that the dictionary changed and the caller must begin
// the whole check again.
RCODE F_DbCheck::verifyBlkChain(BLOCK_INFO *pBlkInfo, TKUINT uiLocale, TKUINT32 ui32FirstBlkAddr,
                                TKUINT uiBlkType, bool *pbStartOver) {
  const bool bLFH = uiLocale == CORRUPT_LOCALE_LFH_LIST;
  // An empty free list is normal, but the LFH chain must have a first block, so its absence is an
  // error even if the callback says to go on.
  if (!ui32FirstBlkAddr) {
    if (!bLFH) {
      return TK_OK;
    }
    RCODE rc =
        chkReportError(BAD_LFH_LIST_PTR, static_cast<TKUINT>(uiLocale), 0, 0, NO_LEVEL, 0, 0, 0, 0);
    return rc != TK_OK ? rc : TK_ERR_DATA_ERROR;
  }

  const TKUINT uiBlockSize = m_pDb->m_pDatabase->getBlockSize();
  State_Info state;
  ambInitReadState(&state, m_pDb, nullptr, bLFH ? 0 : NO_LEVEL, uiBlkType, nullptr);
  // Saved for a restart. Without going back to these, a walk of 10 blocks interrupted after 3
  // would count 13.
  const TKUINT64 ui64SaveBytesExamined = m_Progress.ui64BytesExamined;
  const TKUINT64 ui64SaveBlockCount = pBlkInfo->ui64BlockCount;
  const TKUINT64 ui64SaveBytesUsed = pBlkInfo->ui64BytesUsed;
  AmbBlockHdrTag *pBlkHdr = nullptr;
  F_CachedBlock *pSCache = nullptr;
  bool bEndedOnCode = false;
  RCODE rc = TK_OK;

Restart : {
  // Worked out again on each restart, because a new transaction may see a different logical end.
  const TKUINT32 ui32MaxBlocks = chainLimit();
  TKUINT32 ui32BlkAddress = ui32FirstBlkAddr;
  TKUINT32 ui32PrevBlkAddress = 0;
  TKUINT32 ui32NumBlocks = 0;
  for (;;) {
    TKINT iErr = 0;
    if ((rc = blkRead(ui32BlkAddress, &pBlkHdr, &pSCache, &iErr)) != TK_OK) {
      if (rc == DB_ERR_OLD_VIEW) {
        // Must be read before getDictInfo, which may replace the dictionary together with the
        // transaction.
        const TKUINT64 ui64Seq = dictSeq(m_pDb);
        if ((rc = getDictInfo()) != TK_OK) {
          goto Exit;
        }
        // An unchanged dictionary means that the earlier results still hold, and only this chain
        // has to be walked again.
        if (ui64Seq == dictSeq(m_pDb)) {
          // The interrupted walk's blocks are walked again.
          m_Progress.ui64BytesExamined = ui64SaveBytesExamined;
          pBlkInfo->ui64BlockCount = ui64SaveBlockCount;
          pBlkInfo->ui64BytesUsed = ui64SaveBytesUsed;
          goto Restart;
        }
        *pbStartOver = true;
        goto Exit;
      }
      // Without a corruption code this is an ordinary failure, which is passed up unreported.
      if (!iErr || !pBlkHdr) {
        goto Exit;
      }
      // After the report the private copy goes through the header check below like any other
      // block, so a bad checksum alone doesn't end the walk.
      pBlkInfo->i32LastError = iErr;
      pBlkInfo->ui64NumErrors++;
      if ((rc = chkReportError(iErr, uiLocale, 0, 0, NO_LEVEL, ui32BlkAddress, 0, 0, 0)) != TK_OK) {
        goto Exit;
      }
    }
    m_Progress.ui64BytesExamined += uiBlockSize;
    if ((rc = chkCallProgFunc()) != TK_OK) {
      goto Exit;
    }
    yieldNowAndThen();
    state.ui32BlkAddress = ui32BlkAddress;
    state.pBlkHdr = pBlkHdr;
    if ((iErr = ambVerifyBlockHeader(&state, pBlkInfo, uiBlockSize, ALL_ONES, ui32PrevBlkAddress,
                                     true)) != 0) {
      pBlkInfo->i32LastError = iErr;
      pBlkInfo->ui64NumErrors++;
      // The callback may answer TK_OK to this report, but the rest of the chain can't be followed.
      // The flag turns that answer into TK_ERR_DATA_ERROR at the exit.
      bEndedOnCode = true;
      rc = chkReportError(iErr, uiLocale, 0, 0, NO_LEVEL, ui32BlkAddress, 0, 0, 0);
      goto Exit;
    }
    ui32NumBlocks++;
    ui32PrevBlkAddress = ui32BlkAddress;
    ui32BlkAddress = state.ui32NextBlkAddr;
    if (!ui32BlkAddress) {
      break;
    }
    // Reached only when another block is still linked. Having walked as many blocks as lie below
    // the logical end, the chain must be visiting one of them twice.
    if (ui32NumBlocks >= ui32MaxBlocks) {
      iErr = bLFH ? BAD_LFH_LIST_END : BAD_AVAIL_LIST_END;
      pBlkInfo->i32LastError = iErr;
      pBlkInfo->ui64NumErrors++;
      bEndedOnCode = true;
      rc = chkReportError(iErr, uiLocale, 0, 0, NO_LEVEL, ui32PrevBlkAddress, 0, 0, 0);
      goto Exit;
    }
  }
}

Exit:
  releaseBlock(&pBlkHdr, &pSCache);
  if (rc == TK_OK && bEndedOnCode) {
    rc = TK_ERR_DATA_ERROR;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Scratch database
// ---------------------------------------------------------------------------

RCODE F_DbCheck::createAndOpenResultSetDb() {
  RCODE rc;
  if (m_pResultSetDb && (rc = closeAndDeleteResultSetDb()) != TK_OK) {
    return rc;
  }
  char szDir[256];
  bool bHaveDir = gv_pAmbxDbSystem->getTempDir(szDir) == TK_OK && szDir[0];
  for (;;) {
    char szName[32];
    snprintf(szName, sizeof(szName), "%u.db",
             static_cast<unsigned>(m_pRandGen->getUINT32(100, 20000)));
    if (bHaveDir) {
      f_strcpy(m_szResultSetDbName, szDir);
      if ((rc = gv_AmbxSysData.pFileSystem->pathAppend(m_szResultSetDbName, szName)) != TK_OK) {
        m_szResultSetDbName[0] = '\0';
        return rc;
      }
    } else {
      f_strcpy(m_szResultSetDbName, szName);
    }
    IF_Db *pDb = nullptr;
    rc = gv_pAmbxDbSystem->dbCreate(m_szResultSetDbName, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, true, &pDb);
    // The name is taken or can't be used, so another number is drawn.
    if (rc == DB_ERR_FILE_EXISTS || rc == TK_ERR_ACCESS_DENIED) {
      continue;
    }
    if (rc != TK_OK) {
      // An empty name tells closeAndDeleteResultSetDb that there is no file to remove.
      m_szResultSetDbName[0] = '\0';
      return rc;
    }
    m_pResultSetDb = static_cast<F_IndexDb *>(pDb);
    return TK_OK;
  }
}

RCODE F_DbCheck::closeAndDeleteResultSetDb() {
  if (m_pResultSetDb) {
    // The transaction is ended and the handle released before dbRemove is asked to delete the
    // files.
    if (m_pResultSetDb->getTransType() != AMBX_NO_TRANS) {
      (void)m_pResultSetDb->transAbort();
    }
    m_pResultSetDb->Release();
    m_pResultSetDb = nullptr;
  }
  if (!m_szResultSetDbName[0]) {
    return TK_OK;
  }
  // The name is cleared only once the removal has worked, so after a failure a later call, at the
  // latest the one in the destructor, tries again.
  RCODE rc = gv_pAmbxDbSystem->dbRemove(m_szResultSetDbName, nullptr, nullptr, true);
  if (rc == TK_OK) {
    m_szResultSetDbName[0] = '\0';
  }
  return rc;
}

// Replaces the caller's result set with an empty one that has a tree of its own in the scratch
// database, which must be open. On failure the old set is already gone and the pointer is null.
RCODE F_DbCheck::getBtResultSet(F_BtResultSet **ppBtRSet) {
  if (*ppBtRSet) {
    (*ppBtRSet)->Release();
    *ppBtRSet = nullptr;
  }
  F_BtResultSet *pSet = f_new F_BtResultSet(m_pResultSetDb, m_pBtPool);
  if (!pSet) {
    return TK_ERR_MEM;
  }
  LFILE lfile{};
  RCODE rc;
  // The tree number is drawn at random, and one that is already in use only leads to another draw.
  do {
    const TKUINT uiLfNum = m_pRandGen->getUINT32(100, 65500);
    rc = m_pResultSetDb->m_pDatabase->lFileCreate(m_pResultSetDb, &lfile, nullptr, uiLfNum,
                                                  AMB_LF_COLLECTION, false, true, 0);
  } while (rc == TK_ERR_EXISTS);
  if (rc != TK_OK) {
    pSet->Release();
    return rc;
  }
  // Done only after the tree exists; a set whose tree couldn't be made is released without one.
  pSet->setOwnTree(lfile);
  *ppBtRSet = pSet;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------

RCODE F_DbCheck::dbCheck(const char *pszDbFileName, const char *pszDataDir, const char *pszRflDir,
                         const char *pszPassword, TKUINT uiFlags, IF_DbInfo **ppDbInfo,
                         IF_DbCheckStatus *pDbCheckStatus) {
  IF_Db *pIfDb = nullptr;
  RCODE rc = (uiFlags & AMBX_CHECK_READ_ONLY)
                 ? gv_pAmbxDbSystem->dbOpenReadOnly(pszDbFileName, pszDataDir, pszRflDir,
                                                    pszPassword, &pIfDb)
                 : gv_pAmbxDbSystem->dbOpen(pszDbFileName, pszDataDir, pszRflDir, pszPassword,
                                            (uiFlags & AMBX_CHECK_LIMITED_OPEN) != 0, &pIfDb);
  if (rc != TK_OK) {
    return rc;
  }
  m_pDb = static_cast<F_IndexDb *>(pIfDb);
  m_ui32LastYield = AMB_GET_TIMER();

  if (!(m_pDbInfo = f_new F_DbInfo)) {
    rc = TK_ERR_MEM;
    goto Exit;
  }
  if (ppDbInfo) {
    *ppDbInfo = m_pDbInfo;
    // The caller gets a reference of its own and keeps the results even when the check fails
    // later.
    m_pDbInfo->AddRef();
  }
  m_pDbCheckStatus = pDbCheckStatus;
  m_LastStatusRc = TK_OK;
  m_bSkipDOMLinkCheck = (uiFlags & AMBX_CHECK_SKIP_DOM_LINKS) != 0;

  if ((rc = setupTools()) != TK_OK) {
    goto Exit;
  }
  // The scratch database holds only the expected index keys that outgrow
  // memory; it is made when they do (setupIxInfo, addExpectedKey).

  for (;;) {
    // Everything gathered by an earlier pass is reset from here on, as it describes a dictionary
    // that is no longer current. The flags are taken from the parameter again because
    // chkReportError may have cleared the index key check.
    bool bStartOver = false;
    m_pDbInfo->m_ui64FileSize = 0;
    m_pDbInfo->freeLogicalFiles();
    m_bPhysicalCorruption = false;
    m_bLogicalCorruption = false;
    m_uiFlags = uiFlags;
    m_bStartedUpdate = false;
    memset(&m_pDbInfo->m_AvailBlocks, 0, sizeof(BLOCK_INFO));
    memset(&m_pDbInfo->m_LFHBlocks, 0, sizeof(BLOCK_INFO));
    memset(&m_Progress, 0, sizeof(m_Progress));

    if ((rc = getDictInfo()) != TK_OK) {
      goto Exit;
    }

    TKUINT64 ui64Size = 0;
    // Files are numbered without gaps, so the first one whose size can't be had ends the sum.
    for (TKUINT uiFile = 1; uiFile <= MAX_DATA_FILE; uiFile++) {
      TKUINT64 ui64FileSize = 0;
      if (m_pDb->m_pSFileHdl->getFileSize(uiFile, &ui64FileSize) != TK_OK) {
        break;
      }
      ui64Size += ui64FileSize;
    }

    const TKUINT32 ui32EOF = m_pDb->m_ui32LogicalEOF;
    const TKUINT uiBlockSize = m_pDb->m_pDatabase->getBlockSize();
    // The logical end must lie on a block boundary. If it doesn't, it is reported and the expected
    // size isn't derived from it.
    if (ambFileOffset(ui32EOF) % uiBlockSize) {
      if ((rc = chkReportError(BAD_FILE_SIZE, CORRUPT_LOCALE_NONE, 0, 0, NO_LEVEL, ui32EOF, 0, 0,
                               0)) != TK_OK) {
        goto Exit;
      }
    } else {
      // Files before the last count as full: an end in file 2 at offset 8192 gives one maximum
      // file size plus 8192. The larger of this and the sizes on disk becomes the total for
      // progress.
      TKUINT64 ui64Expected = ambFileOffset(ui32EOF);
      if (ambFileNumber(ui32EOF) > 1) {
        ui64Expected += static_cast<TKUINT64>(ambFileNumber(ui32EOF) - 1) *
                        m_pDb->m_pDatabase->getMaxFileSize();
      }
      if (ui64Size < ui64Expected) {
        ui64Size = ui64Expected;
      }
    }
    m_pDbInfo->m_ui64FileSize = ui64Size;
    m_Progress.ui64DatabaseSize = ui64Size;

    if ((rc = verifyLFHBlocks(&bStartOver)) != TK_OK) {
      goto Exit;
    }
    if (bStartOver) {
      continue;
    }
    if ((rc = verifyBTrees(&bStartOver)) != TK_OK) {
      goto Exit;
    }
    if (bStartOver) {
      continue;
    }
    // Comes last, after the trees, and a dictionary change even here sends the check back to the
    // LFH blocks.
    if ((rc = verifyAvailList(&bStartOver)) != TK_OK) {
      goto Exit;
    }
    if (!bStartOver) {
      break;
    }
  }

Exit:
  // Damage found takes precedence over success and over a status from the callback, while a more
  // exact corruption status is kept. Without damage, a successful run still returns what the
  // callback last answered.
  if ((m_bPhysicalCorruption || m_bLogicalCorruption) && !F_StorageSystem::errorIsFileCorrupt(rc)) {
    rc = TK_ERR_DATA_ERROR;
  } else if (!m_bPhysicalCorruption && !m_bLogicalCorruption && rc == TK_OK) {
    rc = m_LastStatusRc;
  }
  // Only a read transaction is ended here. The info object is tested because a failed allocation
  // jumps here before any transaction was begun by the check.
  if (m_pDb && m_pDbInfo && m_pDb->getTransType() == AMBX_READ_TRANS) {
    m_pDb->krefCntrlFree();
    (void)m_pDb->transAbort();
  }
  if (m_pDb) {
    m_pDb->Release();
    m_pDb = nullptr;
  }
  return rc;
}
