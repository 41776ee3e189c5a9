// The database rebuild: one F_DbRebuild per IF_DbSystem::dbRebuild call.
//
// The rebuild trusts none of the source's B-tree structure. It reads every
// block of the source's data files in file order, keeps the collection
// leaves that pass their own checks, decodes the nodes whose first entry
// they hold, sorts them into a root set and a child set, and recreates each
// document in a new database through the ordinary DOM operations, every
// node keeping its id. The dictionary collection goes first, so that the
// definitions exist before the documents that use them.
//
// Threading: one rebuild runs wholly on its caller's thread. The source is
// held against other users for the whole run.
#ifndef AMBROX_QUERY_DBREBUILD_H
#define AMBROX_QUERY_DBREBUILD_H

#include "ambrox/dom/noderecord.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/storage/dbhdr.h"

#include <unordered_set>

class F_IndexDb;
class F_Database;
class F_DOMNode;
class F_CachedNode;
class F_DbRebuild;
class F_SuperFileClient;
class F_SuperFileHdl;
class IF_LockObject;
class IF_FileHdl;

// Rebuild-set entry: 21 bytes, numbers big-endian.
inline constexpr TKUINT RSET_ENTRY_SIZE = 21;
// Entries that agree in these leading bytes (type, collection, node id)
// name the same node.
inline constexpr TKUINT RSET_KEY_SIZE = 13;
// Entry types: a node with a parent, then the roots by kind.
inline constexpr TKBYTE RSET_CHILD_NODE = 0;
inline constexpr TKBYTE RSET_PREFIX_DEF = 1;
inline constexpr TKBYTE RSET_ATTR_DEF = 2;
inline constexpr TKBYTE RSET_ELM_DEF = 3;
inline constexpr TKBYTE RSET_COLL_DEF = 4;
inline constexpr TKBYTE RSET_ROOT_NODE = 5;

// The fields of a rebuild-set entry; pack and unpack take any subset
// (a null pointer leaves that field alone).
void buildRSetEntry(TKBYTE ucType, TKUINT uiCollection, TKUINT64 ui64NodeId, TKUINT32 ui32BlkAddr,
                    TKUINT uiElmNumber, TKBYTE *pucEntry);
void extractRSetEntry(const TKBYTE *pucEntry, TKBYTE *pucType, TKUINT *puiCollection,
                      TKUINT64 *pui64NodeId, TKUINT32 *pui32BlkAddr, TKUINT *puiElmNumber);
// The root type of a node without a parent by its name id.
TKBYTE rebuildRootType(TKUINT64 ui64NameId);

// Orders rebuild-set entries by type, collection and node id (unsigned);
// the block address and entry number take no part. Entries shorter than
// the key compare by their bytes.
class F_NodeResultSetCompare : public IF_ResultSetCompare {
public:
  RCODE compare(const void *pvData1, TKUINT uiLength1, const void *pvData2, TKUINT uiLength2,
                TKINT *piCompare) override;
};

// One decoded leaf entry.
struct F_ELM_INFO {
  TKUINT uiBlockSize;
  TKUINT uiLfNumber; // the block's logical file (the collection)
  TKUINT64 ui64NodeId;
  TKUINT uiElmNumber;
  const TKBYTE *pucElm;
  TKUINT uiElmLen;
  const TKBYTE *pucKey;
  TKUINT uiKeyLen;
  const TKBYTE *pucData;
  TKUINT uiDataLen;
  TKUINT uiOverallDataLen; // BTE_OVERALL_LEN's value, else the data length
  TKUINT32 ui32DataOnlyBlkAddr;
  TKUINT32 ui32NextBlkInChain;
  TKUINT32 ui32BlkAddr;
  TKUINT uiNumKeysInBlk;
  TKBYTE ucFlags; // BTE_* (0 in a leaf without data)
};

// A position in the source: a block image and, in a leaf, the entry being
// read.
struct F_SCAN_STATE {
  TKUINT uiFileNumber;
  TKUINT uiFileOffset;
  TKUINT uiBlockSize;
  TKUINT uiEndOfUsedData; // block size - bytes available
  TKUINT uiCurrPos;       // read position in the entry's data (or the block)
  F_ELM_INFO elmInfo;
  TKBYTE *pucBlk; // one block, owned by the stream
};

// The value of one node as its entries and data-only blocks hold it. Reads
// never deliver more than the node's overall length; a value whose links
// lead back to a block it has read already ends with TK_ERR_DATA_ERROR.
class F_RebuildNodeIStream : public IF_IStream {
public:
  F_RebuildNodeIStream(F_DbRebuild *pRebuild, bool bDictPass);
  ~F_RebuildNodeIStream() override;
  F_RebuildNodeIStream(const F_RebuildNodeIStream &) = delete;
  F_RebuildNodeIStream &operator=(const F_RebuildNodeIStream &) = delete;

  // The two block buffers. TK_ERR_MEM.
  RCODE setup(TKUINT uiBlockSize);

  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override;
  RCODE closeStream() override;

  // ---- Scan (the leaf position) ----
  // The next entry that starts a node, in this block or the next kept one.
  // TK_ERR_EOF at the end of the blocks.
  RCODE readNextFirstElm();
  // The node header of the next node; *pElmInfo its entry. TK_ERR_EOF at
  // the end of the scan; TK_ERR_MEM; the status object's stop status.
  RCODE getNextNodeInfo(F_ELM_INFO *pElmInfo, F_NODE_INFO *pNodeInfo);
  // Positions the stream on the value of entry uiElmNumber of the leaf at
  // ui32BlkAddr (tree phase). TK_ERR_DATA_ERROR, or the report's status.
  RCODE openNode(TKUINT32 ui32BlkAddr, TKUINT uiElmNumber, F_ELM_INFO *pElmInfo);
  // Starts reading the value of the leaf position's current entry.
  RCODE openCurrent();

  F_SCAN_STATE *leafState() { return &m_leafState; }
  bool dictPass() const { return m_bDictPass; }

private:
  RCODE readFirstDataOnlyBlock();
  RCODE readNextDataOnlyBlock();
  RCODE readContinuationElm();
  // Notes a block as read for the value; TK_ERR_DATA_ERROR when it was.
  RCODE visit(TKUINT32 ui32BlkAddr);

  F_DbRebuild *m_pRebuild; // one reference
  TKBYTE *m_pucBlk1 = nullptr;
  TKBYTE *m_pucBlk2 = nullptr;
  F_SCAN_STATE m_leafState{};
  F_SCAN_STATE m_tmpState{};
  F_SCAN_STATE *m_pCurrState = nullptr;
  bool m_bOpen = false;
  bool m_bDictPass;
  bool m_bDataOnly = false;
  bool m_bStarted = false;      // the leaf scan has read its first block
  TKUINT64 m_ui64Delivered = 0; // bytes of the value handed out
  TKUINT64 m_ui64Limit = 0;     // the node's overall length
  TKUINT64 m_ui64NodeId = 0;
  TKUINT64 m_ui64StartTransId = 0;
  std::unordered_set<TKUINT32> m_visited;
};

class F_DbRebuild : public F_Object {
public:
  F_DbRebuild() = default;
  ~F_DbRebuild() override;
  F_DbRebuild(const F_DbRebuild &) = delete;
  F_DbRebuild &operator=(const F_DbRebuild &) = delete;

  // The whole rebuild (see IF_DbSystem::dbRebuild).
  RCODE dbRebuild(const char *pszSourceDbPath, const char *pszSourceDataDir,
                  const char *pszDestDbPath, const char *pszDestDataDir, const char *pszDestRflDir,
                  const char *pszDictPath, const char *pszPassword, AMBX_CREATE_OPTS *pCreateOpts,
                  TKUINT64 *pui64TotNodes, TKUINT64 *pui64NodesRecov, TKUINT64 *pui64DiscardedDocs,
                  IF_DbRebuildStatus *pDbRebuild);

  // Phase 1: the block size from the block headers found in the files.
  RCODE determineBlkSize(TKUINT *puiBlkSize);
  RCODE rebuildDatabase();
  RCODE recoverNodes(bool bDictPass);
  // Recreates the document whose root pSrcRoot is, below no parent.
  // TK_ERR_DATA_ERROR for links that disagree (a child whose previous
  // sibling is not the one before it, a last child that is not the last
  // reached) or that lead back to a node copied.
  RCODE recoverTree(F_RebuildNodeIStream *pStream, IF_ResultSet *pChildRS, F_CachedNode *pSrcRoot);

  // ---- Blocks ----
  // The next kept leaf of the pass into pState (see the file comment).
  RCODE readNextSequentialBlock(F_SCAN_STATE *pState, bool bDictPass, bool *pbStarted);
  // Reads and checks one block of the source into pState's buffer.
  // TK_ERR_DATA_ERROR or DB_ERR_BLOCK_CHECKSUM for a refused block;
  // TK_ERR_FILE_EOF, TK_ERR_PATH_NOT_FOUND past a file's end.
  RCODE readBlock(TKUINT32 ui32BlkAddr, F_SCAN_STATE *pState);
  // Decodes entry uiElmNumber of the block in pState into its elmInfo; the
  // corruption code found (0: none).
  TKINT bldGetElmInfo(F_SCAN_STATE *pState, TKUINT uiElmNumber);
  // Reads the node at a leaf entry into *ppNode (a private cached node with
  // one use; a node given is freed first). The stream stands at its value.
  RCODE readNode(F_RebuildNodeIStream *pStream, TKUINT32 ui32BlkAddr, TKUINT uiElmNumber,
                 F_CachedNode **ppNode);
  static void freeNode(F_CachedNode **ppNode);

  // ---- Reports ----
  RCODE reportStatus(bool bForce);
  RCODE reportCorruption(TKINT iErrCode, TKUINT32 ui32BlkAddr, TKUINT uiElmNumber,
                         TKUINT64 ui64NodeId);

  // ---- For the stream ----
  F_IndexDb *db() { return m_pDb; }
  bool headerTrusted() const { return !m_bBadHeader; }
  const AMBX_DB_HDR &header() const { return m_dbHdr; }
  TKUINT blockSize() const { return m_dbHdr.ui16BlockSize; }
  RCODE stopStatus() const { return m_cbrc; }
  AMBX_REBUILD_INFO *progress() { return &m_callbackData; }

private:
  RCODE lockSource(const char *pszSourceDbPath, const char *pszSourceDataDir);
  void unlockSource();
  RCODE checkpointSource();
  RCODE readHeader(AMBX_CREATE_OPTS *pCallerOpts);
  RCODE createDestination(const char *pszDestDbPath, const char *pszDestDataDir,
                          const char *pszDestRflDir, const char *pszDictPath,
                          const char *pszPassword);
  RCODE finishDestination();
  RCODE createNode(F_DOMNode *pParent, F_CachedNode *pSrc, F_RebuildNodeIStream *pStream,
                   F_DOMNode **ppNew);
  // The text of a node kind that takes no stored bytes, set as text.
  RCODE setTextValue(F_DOMNode *pNode, F_CachedNode *pSrc, F_RebuildNodeIStream *pStream);
  RCODE newResultSet(IF_ResultSetCompare *pCompare, IF_ResultSet **ppSet);

  // In this order.
  F_IndexDb *m_pDb = nullptr; // the destination
  F_SuperFileHdl *m_pSFileHdl = nullptr;
  IF_DbRebuildStatus *m_pRebuildStatus = nullptr;
  bool m_bBadHeader = false;
  TKUINT m_uiLastStatusTime = 0;
  AMBX_DB_HDR m_dbHdr{};
  AMBX_CREATE_OPTS m_createOpts{};
  AMBX_REBUILD_INFO m_callbackData{};
  AMBX_CORRUPTION_REPORT m_corruptInfo{};
  RCODE m_cbrc = TK_OK;

  // What step 1 took of the source.
  F_Database *m_pSrcDatabase = nullptr;
  IF_LockObject *m_pSrcDbLock = nullptr;
  IF_LockObject *m_pSrcWriteLock = nullptr;
  IF_FileHdl *m_pLockFileHdl = nullptr;
  char m_szLockFile[256] = "";
  bool m_bMadeLockFile = false;
  F_SuperFileClient *m_pSFileClient = nullptr;
  F_SEM m_hWaitSem = F_SEM_NULL;
  bool m_bLoggingOff = false;
  TKUINT m_uiMaxFileSize = 0;
  // A trusted header's last committed transaction: newer blocks are
  // refused.
  TKUINT64 m_ui64LastTransId = 0;
};

#endif // AMBROX_QUERY_DBREBUILD_H
