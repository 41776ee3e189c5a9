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

#include "ambrox/dom/noderecord.h"
#include "ambrox/query/checksets.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/query/kref.h"
#include "ambrox/storage/dbhdr.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

class F_IndexDb;
class F_Dict;
class F_DbCheck;
class F_NameTable;
class F_DataVector;
class F_CachedBlock;
class F_NodeLinkSet;
class IF_FileHdl;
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
  F_IndexDb *pDb;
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
  F_NodeLinkSet *pNodeRS;
  F_Object *pNodeVerifier;
  TKUINT uiCurrLf;
  AmbBlockHdrTag *pBlkHdr; // the block being verified
  BLOCK_INFO BlockInfo;
  // The level's previous block passed without a report: only then is the
  // first entry of a block compared with that block's last one.
  bool bPrevBlkClean;
  // The entry of pBlkHdr (above 0) whose order against the entry before
  // is known good: that entry was compared with it and passed. 0: none.
  TKUINT uiOrderedElm;
};

// The node-link set's entry: the reached-as bits, the link-presence bits,
// the view it was read in, the node id and one id per link (root first; 0
// where the presence bit is clear).
struct NODE_RS_ENTRY {
  TKUINT16 ui16Reached; // NRS_REACHED_*
  TKUINT16 ui16Present; // NRS_HAS_*
  // The ordinal of the read transaction (within one pass over the
  // collection) whose walk recorded the entry.
  TKUINT32 ui32View;
  TKUINT64 ui64NodeId;
  TKUINT64 ui64Links[7]; // in the order of the presence bits
};
inline constexpr TKUINT NRS_REACHED_NEXT_SIB = 0x01; // someone's next sibling
inline constexpr TKUINT NRS_REACHED_PREV_SIB = 0x02; // someone's previous sibling
inline constexpr TKUINT NRS_REACHED_FIRST_CHILD = 0x04;
inline constexpr TKUINT NRS_REACHED_LAST_CHILD = 0x08;
inline constexpr TKUINT NRS_REACHED_PARENT = 0x10;
inline constexpr TKUINT NRS_REACHED_ANNOTATION = 0x20;
inline constexpr TKUINT NRS_REACHED_ROOT = 0x40;
inline constexpr TKUINT NRS_HAS_ROOT = 0x01;
inline constexpr TKUINT NRS_HAS_PARENT = 0x02;
inline constexpr TKUINT NRS_HAS_PREV_SIB = 0x04;
inline constexpr TKUINT NRS_HAS_NEXT_SIB = 0x08;
inline constexpr TKUINT NRS_HAS_FIRST_CHILD = 0x10;
inline constexpr TKUINT NRS_HAS_LAST_CHILD = 0x20;
inline constexpr TKUINT NRS_HAS_ANNOTATION = 0x40;

// The id stored for one presence bit, 0 when the link is absent.
TKUINT64 getLinkVal(TKUINT uiPresenceBit, const NODE_RS_ENTRY *pEntry);

// The node-link set of one collection (nodelinks.cpp): one entry per node
// the walk met, read in node-id order. The walk meets nodes in key order,
// so adding is an append; a walk resumed in a newer view may add ids below
// the last one, and the set is then merged into order once before it is
// read. Of two entries for one node id the first one added stays.
//
// Entries live in fixed chunks. While they fit the memory budget every
// chunk stays in memory; a larger set (a collection of a few hundred
// thousand nodes and more) keeps its chunks in a scratch file in the spill
// directory (the database system's temporary directory unless set) and
// holds only the chunks used last, as many as the budget allows, so a
// check's memory does not grow with the database. The file is made without
// a name left behind (deleted once open) and goes with the set.
//
// Failures: TK_ERR_MEM; the scratch file's create, read and write
// statuses (TK_ERR_DISK_FULL among them). One thread.
class F_NodeLinkSet {
public:
  F_NodeLinkSet() = default;
  ~F_NodeLinkSet() { clear(); }
  F_NodeLinkSet(const F_NodeLinkSet &) = delete;
  F_NodeLinkSet &operator=(const F_NodeLinkSet &) = delete;

  // The bytes of entries a set holds in memory, for every set of the
  // process (tests lower it; the set keeps a few chunks whatever it says).
  // Not for use while a check runs.
  static void setMemoryBudget(size_t uiBytes);
  static size_t memoryBudget();
  // Where a set that outgrows the budget makes its scratch file (null: the
  // database system's temporary directory, else the working directory).
  // The path is copied; before the first add.
  void setSpillDir(const char *pszDir);

  RCODE add(const NODE_RS_ENTRY &entry);
  // Puts the entries in node-id order; needed after the last add and
  // before find and at.
  RCODE seal();
  // The position of a node id's entry in *puiPos, NOT_FOUND when the set
  // has none; when found, the entry in *ppEntry (as at() gives it, not to
  // be changed) unless ppEntry is null.
  static constexpr size_t NOT_FOUND = ~static_cast<size_t>(0);
  RCODE find(TKUINT64 ui64NodeId, size_t *puiPos, NODE_RS_ENTRY **ppEntry = nullptr);
  // The entry at a position (below size()); the pointer stays good until
  // the next call of the set. bWrite: the caller changes it.
  RCODE at(size_t uiPos, NODE_RS_ENTRY **ppEntry, bool bWrite) {
    const size_t uiChunk = uiPos / ENTRIES_PER_CHUNK;
    NODE_RS_ENTRY *pEntries = nullptr;
    RCODE rc = chunkEntries(uiChunk, &pEntries);
    if (rc != TK_OK) {
      return rc;
    }
    if (bWrite) {
      m_chunks[uiChunk].bDirty = true;
    }
    *ppEntry = &pEntries[uiPos % ENTRIES_PER_CHUNK];
    return TK_OK;
  }
  size_t size() const { return m_uiCount; }
  // Whether the set keeps its entries in a scratch file (tests).
  bool spilled() const { return m_pSpill != nullptr; }
  // How many sets of the process have made a scratch file (tests).
  static size_t spillsMade();
  // Empties the set, gives its memory back and deletes its scratch file.
  void clear();

private:
  // Small: a chunk read back for one node costs little, and the chunks
  // held stand for many places of the collection.
  static constexpr size_t ENTRIES_PER_CHUNK = 64; // a power of two
  static constexpr size_t CHUNK_BYTES = ENTRIES_PER_CHUNK * sizeof(NODE_RS_ENTRY);
  struct Chunk {
    NODE_RS_ENTRY *pEntries = nullptr; // null while only the file holds it
    bool bDirty = false;               // changed since the file had it
    bool bOnFile = false;
    bool bUsed = false; // used since the clock hand last passed
  };

  size_t residentLimit() const;
  // The check asks for an entry a few times per link it follows: a chunk
  // in memory is handed out here, without a call.
  RCODE chunkEntries(size_t uiChunk, NODE_RS_ENTRY **ppEntries) {
    Chunk &c = m_chunks[uiChunk];
    c.bUsed = true;
    if (c.pEntries) {
      *ppEntries = c.pEntries;
      return TK_OK;
    }
    return loadChunk(uiChunk, ppEntries);
  }
  // chunkEntries for a chunk only the file holds, or none yet.
  RCODE loadChunk(size_t uiChunk, NODE_RS_ENTRY **ppEntries);
  RCODE takeBuffer(size_t uiChunk, NODE_RS_ENTRY **ppEntries);
  RCODE openSpill();
  size_t chunkOf(TKUINT64 ui64NodeId) const;
  void moveFrom(F_NodeLinkSet &other);

  std::vector<Chunk> m_chunks;
  std::vector<TKUINT64> m_firstIds; // of each chunk, while in order
  std::vector<size_t> m_runStarts;  // positions where the ids fell back
  // The chunks in memory, and the clock hand that picks the next one to
  // give up: the first it meets not used since it last passed.
  std::vector<size_t> m_resident;
  size_t m_uiHand = 0;
  size_t m_uiCount = 0;
  TKUINT64 m_ui64LastId = 0;
  bool m_bSorted = true;
  IF_FileHdl *m_pSpill = nullptr;
  std::string m_spillDir;
  bool m_bSpillDirSet = false;
};

// A document to re-index for the index-key phase: index, collection and
// document id.
struct XREF_DOC {
  TKUINT64 ui64Index;
  TKUINT64 ui64Collection;
  TKUINT64 ui64DocId;
  bool operator<(const XREF_DOC &o) const {
    if (ui64Index != o.ui64Index) {
      return ui64Index < o.ui64Index;
    }
    if (ui64Collection != o.ui64Collection) {
      return ui64Collection < o.ui64Collection;
    }
    return ui64DocId < o.ui64DocId;
  }
  bool operator==(const XREF_DOC &o) const {
    return ui64Index == o.ui64Index && ui64Collection == o.ui64Collection &&
           ui64DocId == o.ui64DocId;
  }
};

// Rebuilds each node's header from the leaf entries of its collection and
// checks it: node type, child-element count, name and prefix; records the
// node's links in the node-link set and the documents to re-index in the
// document list (unsorted, with repeats).
class F_NodeVerifier : public F_Object {
public:
  F_NodeVerifier() = default;
  ~F_NodeVerifier() override;
  F_NodeVerifier(const F_NodeVerifier &) = delete;
  F_NodeVerifier &operator=(const F_NodeVerifier &) = delete;

  // Any may be null; all stay the caller's. pDeepDocs gathers, for each
  // node below its document's root, the indexes a component of which names
  // it (unsorted, with repeats): a document absent there for an index has
  // no node below its root that the index could take. pNamedRoots gathers
  // the same for the roots.
  void setSets(F_NodeLinkSet *pNodeRS, std::vector<XREF_DOC> *pIxDocs,
               std::vector<XREF_DOC> *pDeepDocs = nullptr,
               std::vector<XREF_DOC> *pNamedRoots = nullptr) {
    m_pNodeRS = pNodeRS;
    m_pIxDocs = pIxDocs;
    m_pDeepDocs = pDeepDocs;
    m_pNamedRoots = pNamedRoots;
  }
  // The view ordinal written into the node-link entries from now on. The
  // name and prefix ids found in the name table are looked up afresh in
  // the new view.
  void setView(TKUINT32 ui32View) {
    m_ui32View = ui32View;
    forgetKnownIds();
  }
  // Starts a node from the state's current entry (its overall length, or
  // data length, is the expected stored length).
  void Reset(State_Info *pStateInfo);
  // Adds bytes of the node's record; only the first 118 are kept.
  // TK_ERR_FAILURE for another node id than the first one given.
  RCODE AddData(TKUINT64 ui64NodeId, const void *pvData, TKUINT uiDataLen);
  // Decodes and checks the node (once; nothing when already finalized).
  // Codes 95, 96, 97, 100, 101 come back in *piErrCode with status 0. A
  // header that cannot be decoded: TK_ERR_DATA_ERROR. A failure to add to
  // the node-link set sets *piErrCode to -1 and is returned; lookups'
  // failures and TK_ERR_MEM from the document list are returned.
  RCODE finalize(F_IndexDb *pDb, F_Dict *pDict, TKUINT uiCollection, TKUINT64 ui64NodeId,
                 bool bSkipDOMLinkCheck, TKINT *piErrCode);
  RCODE checkForIndexes(F_IndexDb *pDb, F_Dict *pDict, TKUINT uiCollection);
  RCODE verifyNameId(F_IndexDb *pDb, eDomNodeType eNodeType, TKUINT uiNameId,
                     F_NameTable *pNameTable, TKINT *piErrCode);
  RCODE verifyPrefixId(F_IndexDb *pDb, TKUINT uiPrefixId, F_NameTable *pNameTable,
                       TKINT *piErrCode);

  bool finalized() const { return m_bFinalized; }
  const F_NODE_INFO &nodeInfo() const { return m_nodeInfo; }

private:
  // Name and prefix ids the name table held, by tag type: a collection's
  // nodes use few names, and a lookup per node was about a tenth of the
  // check without index keys. Direct-mapped; forgotten when the view or
  // the name table changes.
  struct KnownId {
    TKUINT uiTag; // 0: empty
    TKUINT uiId;
  };
  static constexpr TKUINT KNOWN_IDS = 64; // a power of two
  bool knownId(F_NameTable *pNameTable, TKUINT uiTag, TKUINT uiId);
  void rememberId(TKUINT uiTag, TKUINT uiId);
  void forgetKnownIds() {
    memset(m_knownIds, 0, sizeof(m_knownIds));
    m_pKnownTable = nullptr;
  }
  KnownId m_knownIds[KNOWN_IDS] = {};
  F_NameTable *m_pKnownTable = nullptr;

  bool m_bFinalized = false;
  TKBYTE m_ucBuf[NODE_MAX_COMPACT_HEADER_SIZE] = {};
  TKUINT m_uiBufUsed = 0;
  TKUINT64 m_ui64ExpectedLen = 0;
  TKUINT64 m_ui64NodeId = 0;
  F_NODE_INFO m_nodeInfo{};
  F_NodeLinkSet *m_pNodeRS = nullptr;
  std::vector<XREF_DOC> *m_pIxDocs = nullptr;
  std::vector<XREF_DOC> *m_pDeepDocs = nullptr;
  std::vector<XREF_DOC> *m_pNamedRoots = nullptr;
  TKUINT32 m_ui32View = 0;
};

// Clears a state and sets its handle, expected level and type and key
// buffer; the next link and last child become all ones. pLFile is not kept.
void ambInitReadState(State_Info *pStateInfo, F_IndexDb *pDb, LFILE *pLFile, TKUINT uiExpLevel,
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
  // Gives other threads the processor, at most once per
  // CHECK_MILLI_PER_YIELD: a yield on a loaded machine can cost the walk a
  // whole time slice, and threads of other work are scheduled anyway.
  void yieldNowAndThen();
  // Renews the read transaction (see dbCheck).
  RCODE getDictInfo();
  // Hands out a new set with a tree of its own in the scratch database;
  // *ppBtRSet's old set is released first.
  RCODE getBtResultSet(F_BtResultSet **ppBtRSet);

  // ---- Phases ----
  RCODE verifyLFHBlocks(bool *pbStartOver);
  RCODE verifyAvailList(bool *pbStartOver);
  // The B-tree phase with its DOM-link and index-key phases (btverify.cpp).
  RCODE verifyBTrees(bool *pbStartOver);

  // ---- B-tree and DOM verification ----
  RCODE setupLfTable();
  RCODE getLfInfo(LF_HDR *pLogicalFile, LFILE *pLFile);
  RCODE setupIxInfo();
  RCODE verifySubTree(State_Info *pParentState, State_Info *pStateInfo, TKUINT32 ui32BlkAddress,
                      TKBYTE *pucResumeKey, TKINT *piResumeKeyLen, TKUINT64 *pui64ResumeNodeId);
  // 0, or TK_ERR_BTREE_ERROR for entries that overlap, an offset array
  // that runs past the block or an offset beyond it.
  RCODE verifyBlockStructure(TKUINT uiBlockSize, const TKBYTE *pucBlk);
  RCODE ambVerifyElement(State_Info *pStateInfo, LFILE *pLFile, IXD *pIxd, TKINT *piErrCode);
  RCODE verifyDOChain(State_Info *pParentState, TKUINT32 ui32DOAddr, TKINT *piErrCode);
  RCODE verifyIXRefs(State_Info *pStateInfo, TKUINT64 ui64ResumeNodeId);
  RCODE verifyNodePointers(State_Info *pStateInfo, TKINT *piErrCode);
  RCODE buildIndexKeyList(TKUINT64 *pui64TotalKeys);

  // ---- Index keys against the documents (ixcheck.cpp) ----
  RCODE verifyIXRSet(State_Info *pStateInfo);
  RCODE chkGetNextRSKey();
  RCODE resolveRSetMissingKey(State_Info *pStateInfo);
  RCODE resolveIXMissingKey(State_Info *pStateInfo);
  RCODE getKeySource(TKBYTE *pucKey, TKUINT uiKeyLen, bool *pbKeyInDoc, bool *pbKeyInIndex);
  RCODE chkVerifyKeyExists(TKBYTE *pucKey, TKUINT uiKeyLen, bool *pbFoundRV);
  RCODE verifyComponentInDoc(ICD *pIcd, TKUINT uiComponent, F_DataVector *pKey, bool *pbInDoc);
  RCODE reportIxError(State_Info *pStateInfo, TKINT iErrCode, TKBYTE *pucErrKey, TKUINT uiErrKeyLen,
                      bool *pbFixErr);
  RCODE addDelKeyRef(TKBYTE *pucKey, TKUINT uiKeyLen, bool bDelete);
  RCODE keyToVector(TKBYTE *pucKey, TKUINT uiKeyLen, F_DataVector **ppKeyRV);
  RCODE startUpdate();
  RCODE chkEndUpdate();

  // The keys the documents give (the expected keys) are kept in memory,
  // one list per index, while their bytes stay within the key budget; the
  // merge with an index then sorts that index's list once and walks it.
  // Keys beyond the budget move, with every key kept so far, to the key
  // set's trees in the scratch database (made then), and the merge reads
  // the set as before.

  // Adds an expected key of pIxd with its data (the key collector). A key
  // the index's order finds equal to one added before is dropped when the
  // list is sorted, the first one added staying (as the set keeps it).
  // TK_ERR_MEM; the scratch database's and the set's failures.
  // pDb: the checked database's handle (the index's order reads values of
  // its nodes for keys cut short). TK_ERR_FAILURE when the pass has no
  // place for keys (setupIxInfo not called).
  RCODE addExpectedKey(F_IndexDb *pDb, IXD *pIxd, const TKBYTE *pucKey, TKUINT uiKeyLen,
                       const TKBYTE *pucData, TKUINT uiDataLen);
  // Whether the expected keys are in memory (else in the key set).
  bool keysInMemory() const { return m_bKeysInMemory; }
  // The bytes of expected keys kept in memory before they move to the
  // scratch database, for every check of the process (tests lower it; 0
  // keeps none in memory). Not for use while a check runs.
  static void setKeyMemoryBudget(size_t uiBytes);
  static size_t keyMemoryBudget();

  // The key set's keys of one index, read back (tests).
  F_BtResultSet *keySet() { return m_pRSet; }
  // Installs the current index for the key merge (tests).
  void setCurrentIndex(IXD *pIxd, LFILE *pLFile) {
    m_pIxd = pIxd;
    m_pLFile = pLFile;
    m_bGetNextRSKey = true;
  }
  // Lets a test fill a key set of its own (the check then owns it, and the
  // merge reads it in place of expected keys in memory).
  void setKeySet(F_BtResultSet *pRSet) {
    if (m_pRSet) {
      m_pRSet->Release();
    }
    m_pRSet = pRSet;
    clearExpectedKeys();
    m_bKeysInMemory = false;
  }
  void addKeyCount() { m_ui64KeysCollected++; }

  // ---- Scratch database ----
  RCODE createAndOpenResultSetDb();
  RCODE closeAndDeleteResultSetDb();

  // ---- For the phases and their tests ----
  F_IndexDb *db() { return m_pDb; }
  // Takes a handle the caller opened (tests of the reader); released with
  // the check.
  void setDb(F_IndexDb *pDb) { m_pDb = pDb; }
  AMBX_CHECK_PROGRESS *progress() { return &m_Progress; }
  F_DbInfo *dbInfo() { return m_pDbInfo; }
  const char *resultSetDbName() const { return m_szResultSetDbName; }
  bool physicalCorruption() const { return m_bPhysicalCorruption; }
  TKUINT checkFlags() const { return m_uiFlags; }
  // Sets up what a phase needs outside dbCheck (tests): the figures, the
  // status object, the B-tree pool and the name generator.
  RCODE setupForTest(IF_DbCheckStatus *pDbCheckStatus);
  F_IndexDb *resultSetDb() { return m_pResultSetDb; }

private:
  RCODE verifyBlkChain(BLOCK_INFO *pBlkInfo, TKUINT uiLocale, TKUINT32 ui32FirstBlkAddr,
                       TKUINT uiBlkType, bool *pbStartOver);
  // The B-tree pool and the generator seeded with 9768.
  RCODE setupTools();
  // The expected keys of one index in memory: each key's bytes, then its
  // data, at an offset of m_keyBytes.
  struct MemKey {
    TKUINT64 ui64Offset;
    TKUINT32 ui32KeyLen;
    TKUINT32 ui32DataLen;
  };
  struct MemKeyList {
    TKUINT uiIndexNum;
    bool bSorted;
    size_t uiNext; // the first key the merge has not taken
    std::vector<MemKey> keys;
  };
  // The list of an index (null when it has none).
  MemKeyList *memKeyList(TKUINT uiIndexNum);
  void clearExpectedKeys();
  // Moves every expected key in memory to the key set (made here, with the
  // scratch database when there is none) and keeps the next ones there.
  RCODE moveExpectedKeysToSet();
  // Sorts the current index's list in its order and drops repeats.
  RCODE sortExpectedKeys(MemKeyList *pList);
  // Whether the merge has expected keys to read, in memory or in the set.
  bool haveKeySet() const { return m_bKeysInMemory || m_pRSet; }
  // The merge is done with the current expected key: it leaves the list
  // or the set. The set's failures (TK_ERR_NOT_FOUND passes).
  RCODE dropCurrentRSKey();
  RCODE readPrivate(TKUINT32 ui32BlkAddress, AmbBlockHdrTag *pBlkHdr, TKINT *piBlkErrCode);
  TKUINT32 chainLimit();

  // A whole logical file: the walk from the root with its restarts, the
  // DOM links, the statistics and the keys the index lacks.
  RCODE verifyLogicalFile(TKUINT uiLf, bool *pbStartOver);
  // Resets the states of a level and every level below (after a report).
  void resetLevels(State_Info *pStateInfo);
  void initLevelStates(LF_HDR *pLogicalFile);
  // The key of an entry of a neighbour block (previous or next) for the
  // order check; *puiKeyLen 0 when the entry fails the checks.
  RCODE neighbourKey(State_Info *pStateInfo, TKUINT32 ui32BlkAddr, bool bLast, TKBYTE *pucKey,
                     TKUINT *puiKeyLen, bool *pbCompare);
  RCODE reportEntry(State_Info *pStateInfo, TKINT iErrCode, TKUINT32 ui32ParentAddr,
                    TKUINT *puiReports);
  // Node-link set access for the DOM-link phase.

  // In declaration order of the check's state.
  F_IndexDb *m_pDb = nullptr;
  F_COLLECTION *m_pCollection = nullptr;
  IXD *m_pIxd = nullptr;
  LFILE *m_pLFile = nullptr;
  F_DbInfo *m_pDbInfo = nullptr;
  bool m_bSkipDOMLinkCheck = false;
  // The documents to re-index, gathered afresh in every pass; sorted and
  // made unique before the keys are built. An in-memory list: a B-tree of
  // the scratch database took two inserts per document.
  std::vector<XREF_DOC> m_ixDocs;
  // The documents whose nodes below the root an index names, and those
  // whose root it names (see F_NodeVerifier::setSets), and whether a
  // collection's walk began again in a fresh view: nodes may then have
  // been missed, and every document is walked whole.
  std::vector<XREF_DOC> m_deepDocs;
  std::vector<XREF_DOC> m_namedRoots;
  bool m_bWalkRestarted = false;
  F_BtPool *m_pBtPool = nullptr;
  IF_RandomGenerator *m_pRandGen = nullptr;
  char m_szResultSetDbName[256] = {};
  F_IndexDb *m_pResultSetDb = nullptr;
  IF_DbCheckStatus *m_pDbCheckStatus = nullptr;
  bool m_bPhysicalCorruption = false;
  bool m_bLogicalCorruption = false;
  AMBX_CHECK_PROGRESS m_Progress{};
  RCODE m_LastStatusRc = TK_OK;
  TKUINT m_uiFlags = 0;
  // The index-key comparison's state.
  struct RSetEntry {
    TKUINT uiKeyLen;
    TKUINT uiDataLen;
    TKBYTE ucKey[1024];
    TKBYTE ucData[1024];
  };
  F_BtResultSet *m_pRSet = nullptr;
  TKUINT *m_puiIxArray = nullptr;
  TKUINT m_uiIxCount = 0;
  bool m_bRSetPositioned = false;
  RSetEntry m_keyBuf1{};
  RSetEntry m_keyBuf2{};
  RSetEntry *m_pCurrRSKey = &m_keyBuf1;
  RSetEntry *m_pPrevRSKey = &m_keyBuf2;
  bool m_bGetNextRSKey = true;
  bool m_bRSetEmpty = false; // the key set held no more key of the index
  bool m_bStartedUpdate = false;
  // The expected keys in memory (see addExpectedKey).
  bool m_bKeysInMemory = false;
  std::vector<TKBYTE> m_keyBytes;
  std::vector<MemKeyList> m_memKeys;
  size_t m_uiLastKeyList = 0; // where the last key went (lists are few)
  size_t m_uiMemKeys = 0;     // keys in all lists
  TKUINT m_uiMissingKeys = 0; // for the yield every 32
  TKUINT64 m_ui64KeysCollected = 0;
  // Entry extents of the structure check: each entry's start and end
  // offset in the block being verified.
  struct BlkSpan {
    TKUINT64 ui64Start;
    TKUINT64 ui64End;
  };
  BlkSpan *m_pBlkEntries = nullptr;
  TKUINT32 m_ui32LastYield = 0; // AMB_GET_TIMER() of the last yield
  TKUINT m_uiBlkEntryArraySize = 0;

  // The B-tree walk's state of one logical file.
  State_Info m_levels[8];
  TKBYTE *m_pucKeyBufs = nullptr; // 1024 bytes per level
  TKUINT m_uiNumLevels = 0;
  // The node-link set of the collection being walked; null for an index.
  F_NodeLinkSet m_nodeLinks;
  F_NodeLinkSet *m_pNodeRS = nullptr;
  F_NodeVerifier *m_pNodeVerifier = nullptr;
  bool m_bKeyListBuilt = false;
  // Blocks of the logical file met in this pass over it: how often.
  std::unordered_map<TKUINT32, TKUINT> m_visited;
  // A collection whose walk lost its view resumes in a newer one, so its
  // node-link set holds nodes read in several views. Each view walked one
  // run of node ids without gaps, [lo, hi]; the DOM-link phase compares
  // only nodes of one view and calls a node missing only where that view
  // walked its id. Index = the view ordinal of the entries.
  struct WalkedRun {
    TKUINT64 ui64Lo;
    TKUINT64 ui64Hi;
    bool bAny; // a node id was walked in this view
  };
  std::vector<WalkedRun> m_walkedRuns;
  void startWalkedRuns();
  void newWalkedRun();
  void noteWalked(TKUINT64 ui64NodeId);
  bool walkedIn(TKUINT32 ui32View, TKUINT64 ui64NodeId) const;
  TKUINT64 m_ui64StartTransId = 0;
};

// Collects the keys that the handle's key commit applies while the check
// builds its expected keys (installed on the handle as its key collector).
class F_KeyCollector : public F_Object {
public:
  explicit F_KeyCollector(F_DbCheck *pDbCheck = nullptr) : m_pDbCheck(pDbCheck) {}
  // Adds the entry's key and data (one zero byte for no data) to the
  // check's expected keys; a key already there counts as well.
  // addExpectedKey's failures; TK_ERR_FAILURE without a check.
  virtual RCODE addKey(F_IndexDb *pDb, IXD *pIxd, Kref_Entry *pKref);
  TKUINT64 getKeyCount() const { return m_ui64TotalKeys; }

private:
  F_DbCheck *m_pDbCheck;
  TKUINT64 m_ui64TotalKeys = 0;
};

#endif // AMBROX_QUERY_DBCHECK_H
