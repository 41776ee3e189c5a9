// The database check: one F_DbCheck per IF_DbSystem::dbCheck call, the
// figures it hands out (F_DbInfo), the block reader every phase reads
// through, the reports and progress calls, and the scratch database that
// holds the check's sorted sets.
//
// The check opens the database with a handle of its own and works inside
// one read transaction (renewed whenever the checkpoint takes its view
// away). It runs in passes: phase 1 walks the logical-file header chain,
// phase 2 verifies the B-trees, phase 3 walks the avail list. A lost view
// restarts a chain in place while the dictionary is unchanged, else the
// whole pass.
//
// Threading: one check runs on its caller's thread; other handles may use
// the database meanwhile.
#ifndef AMBROX_QUERY_DBCHECK_H
#define AMBROX_QUERY_DBCHECK_H

#include "ambrox/query/btresultset.h"
#include "ambrox/storage/dbhdr.h"

class F_Db;
class F_CachedBlock;
struct AmbBlockHdrTag;
struct F_COLLECTION;
struct IXD;

// Statistics of one chain or one B-tree level.
struct BLOCK_INFO {
  TKUINT64 ui64BytesUsed; // block size - bytes available - header size, summed
  TKUINT64 ui64ElementCount;
  TKUINT64 ui64ContElementCount;
  TKUINT64 ui64ContElmBytes;
  TKUINT64 ui64BlockCount;
  TKINT32 i32LastError; // last corruption code
  TKUINT64 ui64NumErrors;
};

// One level of a logical file (leaves first).
struct LF_LEVEL_INFO {
  TKUINT64 ui64KeyCount;
  BLOCK_INFO BlockInfo;
};

// One logical file as the check found it.
struct LF_HDR {
  TKUINT64 ui64LfNumber;
  eLFileType eLfType;
  TKUINT32 ui32RootBlkAddress;
  TKUINT uiNumLevels;
  LF_LEVEL_INFO *pLevelInfo; // uiNumLevels records
};

class F_DbInfo : public IF_DbInfo {
public:
  F_DbInfo();
  ~F_DbInfo() override;
  F_DbInfo(const F_DbInfo &) = delete;
  F_DbInfo &operator=(const F_DbInfo &) = delete;

  TKUINT getNumCollections() override { return m_uiNumCollections; }
  TKUINT getNumIndexes() override { return m_uiNumIndexes; }
  TKUINT getNumLogicalFiles() override { return m_uiNumLogicalFiles; }
  TKUINT64 getFileSize() override { return m_ui64FileSize; }
  const AMBX_DB_HDR *getDbHdr() override { return &m_dbHdr; }
  void getAvailBlockStats(TKUINT64 *pui64BytesUsed, TKUINT *puiBlockCount, TKINT *piLastError,
                          TKUINT *puiNumErrors) override;
  void getLFHBlockStats(TKUINT64 *pui64BytesUsed, TKUINT *puiBlockCount, TKINT *piLastError,
                        TKUINT *puiNumErrors) override;
  void getBTreeInfo(TKUINT uiNthLogicalFile, TKUINT *puiLfNum, eLFileType *peLfType,
                    TKUINT *puiRootBlkAddress, TKUINT *puiNumLevels) override;
  void getBTreeBlockStats(TKUINT uiNthLogicalFile, TKUINT uiLevel, TKUINT64 *pui64KeyCount,
                          TKUINT64 *pui64BytesUsed, TKUINT64 *pui64ElementCount,
                          TKUINT64 *pui64ContElementCount, TKUINT64 *pui64ContElmBytes,
                          TKUINT *puiBlockCount, TKINT *piLastError, TKUINT *puiNumErrors) override;

  // Frees the logical-file records and zeroes their counts.
  void freeLogicalFiles();

  TKUINT64 m_ui64NumLogicalCorruptions = 0;
  TKUINT64 m_ui64NumLogicalRepairs = 0;
  TKUINT64 m_ui64FileSize = 0;
  TKUINT m_uiNumIndexes = 0;
  TKUINT m_uiNumCollections = 0;
  TKUINT m_uiNumLogicalFiles = 0;
  LF_HDR *m_pLogicalFiles = nullptr; // m_uiNumLogicalFiles records
  AMBX_DB_HDR m_dbHdr;
  BLOCK_INFO m_AvailBlocks;
  BLOCK_INFO m_LFHBlocks;
};

// The walk state of one B-tree level, or of a chain.
struct State_Info {
  F_Db *pDb;
  TKUINT32 ui32BlkAddress;    // the block being verified
  TKUINT32 ui32NextBlkAddr;   // its next link (all ones before the first block)
  TKUINT32 ui32LastChildAddr; // all ones, or 0 at a logical file's start
  TKUINT64 ui64KeyCount;
  TKUINT64 ui64KeyRefs;
  TKUINT uiBlkType; // expected; 255 = any
  TKUINT uiLevel;   // expected; 255 = any
  TKUINT uiRootLevel;
  F_COLLECTION *pCollection; // collection B-trees only
  // The current entry.
  TKBYTE *pucElm;
  TKUINT uiElmOffset;
  TKUINT uiElmLen;
  TKUINT uiElmKeyLen;
  TKBYTE *pucElmKey; // the level's 1024-byte key buffer
  TKUINT uiElmDataLen;
  TKBYTE *pucElmData;
  TKUINT uiElmOADataLen;
  TKUINT64 ui64ElmNodeId;
  bool bValidKey;
  F_BtResultSet *pNodeRS;
  F_BtResultSet *pXRefRS;
  F_Object *pNodeVerifier;
  TKUINT uiCurrLf;
  AmbBlockHdrTag *pBlkHdr; // the block being verified
  BLOCK_INFO BlockInfo;
};

// Clears a state and sets its handle, expected level and type and key
// buffer; the next link and last child become all ones. pLFile is not kept.
void ambInitReadState(State_Info *pStateInfo, F_Db *pDb, LFILE *pLFile, TKUINT uiExpLevel,
                      TKUINT uiExpBlkType, TKBYTE *pucKeyBuffer);

// Checks the header of the block in pStateInfo (pBlkHdr, read at
// ui32BlkAddress) and returns the first corruption code found, 0 when
// none: bytes available (32), own address (26), the logical end of file
// when bCheckEOF (71), type and level (30, 27), previous and next links
// when expected (28, 29; all ones: not expected), and for collection trees
// the root bit and logical-file number (31, 33). Counts the block and its
// bytes used in pBlockInfo when given; stores the block's next link.
TKINT ambVerifyBlockHeader(State_Info *pStateInfo, BLOCK_INFO *pBlockInfo, TKUINT uiBlockSize,
                           TKUINT32 ui32NextBlkAddr, TKUINT32 ui32PrevBlkAddr, bool bCheckEOF);

// The name of a corruption code: "OK", the code's name, or "Unknown Error".
const char *ambCheckErrorToStr(TKINT iCheckErrorCode);

class F_DbCheck : public F_Object {
public:
  F_DbCheck() = default;
  ~F_DbCheck() override;
  F_DbCheck(const F_DbCheck &) = delete;
  F_DbCheck &operator=(const F_DbCheck &) = delete;

  // The whole check (see IF_DbSystem::dbCheck).
  RCODE dbCheck(const char *pszDbFileName, const char *pszDataDir, const char *pszRflDir,
                const char *pszPassword, TKUINT uiFlags, IF_DbInfo **ppDbInfo,
                IF_DbCheckStatus *pDbCheckStatus);

  // ---- Used by every phase ----

  // Reads a block as the check's transaction sees it. Whatever *ppBlkHdr
  // and *ppSCache held is released first (a cached block) or freed (a
  // private image). A block the cache reads: *ppSCache and *ppBlkHdr name
  // it, code 0. A block the cache refuses as damaged is read privately
  // along its version chain into a private image (*ppBlkHdr, *ppSCache
  // null), which stays with the caller even when a code comes back: code
  // 69 with DB_ERR_BLOCK_CHECKSUM for a bad checksum or bytes available,
  // code 65 with TK_ERR_DATA_ERROR when no image of the transaction's
  // version with the right address is found. DB_ERR_OLD_VIEW (code 0) when
  // the read transaction lost its view; other failures (code 0) as they
  // come, a short read as TK_ERR_DATA_ERROR.
  RCODE blkRead(TKUINT32 ui32BlkAddress, AmbBlockHdrTag **ppBlkHdr, F_CachedBlock **ppSCache,
                TKINT *piBlkErrCode);
  // Releases or frees what blkRead handed out.
  static void releaseBlock(AmbBlockHdrTag **ppBlkHdr, F_CachedBlock **ppSCache);
  // One corruption report; returns the pending status.
  RCODE chkReportError(TKINT iErrCode, TKUINT uiErrLocale, TKUINT uiErrLfNumber, TKUINT uiErrLfType,
                       TKUINT uiErrBTreeLevel, TKUINT32 ui32ErrBlkAddress,
                       TKUINT32 ui32ErrParentBlkAddress, TKUINT uiErrElmOffset,
                       TKUINT64 ui64ErrNodeId);
  // One progress report; returns the pending status.
  RCODE chkCallProgFunc();
  // Renews the read transaction (see dbCheck).
  RCODE getDictInfo();
  // Hands out a new set with a tree of its own in the scratch database;
  // *ppBtRSet's old set is released first.
  RCODE getBtResultSet(F_BtResultSet **ppBtRSet);

  // ---- Phases ----
  RCODE verifyLFHBlocks(bool *pbStartOver);
  RCODE verifyAvailList(bool *pbStartOver);
  // The B-tree phase: nothing yet.
  RCODE verifyBTrees(bool *pbStartOver);

  // ---- Scratch database ----
  RCODE createAndOpenResultSetDb();
  RCODE closeAndDeleteResultSetDb();

  // ---- For the phases and their tests ----
  F_Db *db() { return m_pDb; }
  // Takes a handle the caller opened (tests of the reader); released with
  // the check.
  void setDb(F_Db *pDb) { m_pDb = pDb; }
  AMBX_CHECK_PROGRESS *progress() { return &m_Progress; }
  F_DbInfo *dbInfo() { return m_pDbInfo; }
  const char *resultSetDbName() const { return m_szResultSetDbName; }
  bool physicalCorruption() const { return m_bPhysicalCorruption; }
  TKUINT checkFlags() const { return m_uiFlags; }
  // Sets up what a phase needs outside dbCheck (tests): the figures, the
  // status object, the B-tree pool and the name generator.
  RCODE setupForTest(IF_DbCheckStatus *pDbCheckStatus);
  F_Db *resultSetDb() { return m_pResultSetDb; }

private:
  RCODE verifyBlkChain(BLOCK_INFO *pBlkInfo, TKUINT uiLocale, TKUINT32 ui32FirstBlkAddr,
                       TKUINT uiBlkType, bool *pbStartOver);
  // The B-tree pool and the generator seeded with 9768.
  RCODE setupTools();
  RCODE readPrivate(TKUINT32 ui32BlkAddress, AmbBlockHdrTag *pBlkHdr, TKINT *piBlkErrCode);
  TKUINT32 chainLimit();

  // In declaration order of the check's state. The fields marked unused
  // belong to the B-tree and index-key verification, which is not built
  // yet.
  F_Db *m_pDb = nullptr;
  [[maybe_unused]] F_COLLECTION *m_pCollection = nullptr;
  [[maybe_unused]] IXD *m_pIxd = nullptr;
  [[maybe_unused]] LFILE *m_pLFile = nullptr;
  F_DbInfo *m_pDbInfo = nullptr;
  bool m_bSkipDOMLinkCheck = false;
  F_BtResultSet *m_pIxRSet = nullptr;
  F_BtPool *m_pBtPool = nullptr;
  IF_RandomGenerator *m_pRandGen = nullptr;
  char m_szResultSetDbName[256] = {};
  F_Db *m_pResultSetDb = nullptr;
  IF_DbCheckStatus *m_pDbCheckStatus = nullptr;
  bool m_bPhysicalCorruption = false;
  bool m_bLogicalCorruption = false;
  AMBX_CHECK_PROGRESS m_Progress{};
  RCODE m_LastStatusRc = TK_OK;
  TKUINT m_uiFlags = 0;
  // The index-key comparison's state.
  F_BtResultSet *m_pRSet = nullptr;
  TKUINT *m_puiIxArray = nullptr;
  [[maybe_unused]] bool m_bRSetPositioned = false;
  [[maybe_unused]] TKBYTE m_ucKeyBuf1[2064] = {};
  [[maybe_unused]] TKBYTE m_ucKeyBuf2[2064] = {};
  [[maybe_unused]] TKBYTE *m_pCurrRSKey = nullptr;
  [[maybe_unused]] TKBYTE *m_pPrevRSKey = nullptr;
  bool m_bStartedUpdate = false;
  // Entry extents of the structure check: pairs of pointers.
  void **m_pBlkEntries = nullptr;
  [[maybe_unused]] TKUINT m_uiBlkEntryArraySize = 0;
};

#endif // AMBROX_QUERY_DBCHECK_H
