// AMBROX: the embedded XML database engine's public header.
//
// The engine is reached through one object per process, the database system
// (IF_DbSystem), obtained with AmbAllocDbSystem. The first call starts the
// toolkit, builds the caches and the two process-wide threads ("DB Monitor"
// and "Cache Cleanup Thread") and reads the engine ini file "_ambx.ini";
// releasing the last caller's reference tears all of it down again and stops
// the toolkit. The next AmbAllocDbSystem builds everything afresh.
//
// Ownership: every interface handed out carries one reference that the
// caller releases. Threading: the system object may be used from any thread;
// each operation below names the lock it takes where that matters.
//
// Statuses: 0 or a code of umbo/base/base.h (TK_ERR_*) or
// ambrox/ambrox_status.h (DB_ERR_*). Operations that this build of the engine
// cannot perform yet answer TK_ERR_UNSUPPORTED; the README lists them.
#ifndef AMBROX_AMBROX_H
#define AMBROX_AMBROX_H

#include "ambrox/ambrox_status.h"
#include "umbo/umbo.h"

#include <cstddef>

// Visibility of what the engine library exports.
#define AMBX_API __attribute__((visibility("default")))

class IF_Db;
class IF_DbCopyStatus;
class IF_DbRenameStatus;
class IF_DbCheckStatus;
class IF_DbInfo;
class IF_DbRebuildStatus;
class IF_RestoreClient;
class IF_RestoreStatus;
class IF_DataVector;
class IF_Query;
class IF_QueryStatus;
class IF_NodeInfo;
class IF_BTreeInfo;
class IF_DOMNode;
class IF_UpgradeClient;
class IF_IxClient;
class IF_IxStatus;
class IF_CommitClient;
class IF_Backup;
struct AMBX_INDEX_STATUS;
struct AMBX_IMPORT_STATS;
struct AMBX_CREATE_OPTS;
struct AMBX_DB_HDR;

// ---------------------------------------------------------------------------
// Cache reports
// ---------------------------------------------------------------------------

// The usage of one cache (block cache or node cache), copied as a whole.
struct AMBX_CACHE_USAGE {
  TKUINT64 ui64ByteCount;       // bytes used
  TKUINT64 ui64Count;           // items cached
  TKUINT64 ui64OldVerCount;     // items that are older versions
  TKUINT64 ui64OldVerBytes;     // bytes of older versions
  TKUINT64 ui64CacheHits;       // lookups that found their item
  TKUINT64 ui64CacheHitLooks;   // items looked at by those lookups
  TKUINT64 ui64CacheFaults;     // lookups that did not
  TKUINT64 ui64CacheFaultLooks; // items looked at by those lookups
  AMB_SLAB_USAGE slabUsage;     // the cache's slabs and cells
};

// What getCacheInfo reports; 376 bytes, zero-filled before it is filled.
struct AMBX_CACHE_INFO {
  TKUINT64 ui64MaxBytes;              // the cache limit
  TKUINT64 ui64TotalBytesAllocated;   // bytes the slab manager handed out
  TKUINT64 bDynamicCacheAdjust;       // 1: the limit follows the machine's memory
  TKUINT64 ui64CacheAdjustPercent;    // dynamic limit: percent of the base memory
  TKUINT64 ui64CacheAdjustMin;        // dynamic limit: lowest limit in bytes
  TKUINT64 ui64CacheAdjustMax;        // dynamic limit: highest limit (0 = none)
  TKUINT64 ui64CacheAdjustMinToLeave; // dynamic limit: bytes left to others
  TKUINT64 ui64DirtyCount;            // dirty blocks of every open database
  TKUINT64 ui64DirtyBytes;
  TKUINT64 ui64NewCount; // never written blocks
  TKUINT64 ui64NewBytes;
  TKUINT64 ui64LogCount; // blocks on the transaction-log lists
  TKUINT64 ui64LogBytes;
  TKUINT64 ui64FreeCount; // the block cache's free blocks
  TKUINT64 ui64FreeBytes;
  TKUINT64 ui64ReplaceableCount; // the block cache's replaceable blocks
  TKUINT64 ui64ReplaceableBytes;
  TKUINT64 bPreallocatedCache; // 1: the limit's memory was preallocated
  AMBX_CACHE_USAGE BlockCache;
  AMBX_CACHE_USAGE NodeCache;
  TKBYTE ucReserved[376 - 18 * 8 - 2 * (8 * 8 + sizeof(AMB_SLAB_USAGE))];
};
static_assert(sizeof(AMBX_CACHE_INFO) == 376, "AMBX_CACHE_INFO is 376 bytes");

// ---------------------------------------------------------------------------
// Statistics: what one block, one database or the whole engine counted.
// Storage counts into the records below as it reads and writes; finding,
// merging, copying and resetting them belongs to the statistics code of the
// query layer. A record handed out as null means statistics are off, and
// nothing is counted.
// ---------------------------------------------------------------------------

// Reads and writes of one category of blocks.
struct AMBX_BLOCKIO_STATS {
  TKUINT64 ui64BlockReads; // current versions read from the database files
  TKUINT64 ui64BlockReadBytes;
  TKUINT64 ui64BlockReadMilli;
  TKUINT64 ui64OldViewBlockReads; // older versions read back from the rollback log
  TKUINT64 ui64OldViewBlockReadBytes;
  TKUINT64 ui64OldViewBlockReadMilli;
  TKUINT64 ui64BlockReadErrors;     // reads that failed
  TKUINT64 ui64BlockChecksumErrors; // images that came back damaged (checksum, header)
  TKUINT64 ui64OldViewErrors;       // a read view the rollback log no longer holds
  TKUINT64 ui64BlockWrites;         // blocks the checkpoint writer wrote
  TKUINT64 ui64BlockWriteBytes;
  TKUINT64 ui64BlockWriteMilli; // each block's share of its write's time
};

// One logical file (collection or index B-tree).
struct AMBX_LFILE_STATS {
  TKUINT64 bHaveStats;                 // 1 once any counter was touched
  AMBX_BLOCKIO_STATS RootBlockStats;   // blocks alone on their level
  AMBX_BLOCKIO_STATS MiddleBlockStats; // other non-leaf blocks
  AMBX_BLOCKIO_STATS LeafBlockStats;   // other leaf blocks and data-only blocks
  TKUINT64 ui64BlockSplits;            // counted by the B-tree
  TKUINT64 ui64BlockCombines;          // counted by the B-tree
  TKUINT64 ui64LFileNum;               // key, then
  TKUINT32 ui32LfType;                 // 1 collection, 2 index
};

// One database.
struct AMBX_DB_STATS {
  char *pszDbName; // the control file's path; owned by the record
  TKUINT64 bHaveStats;
  // Transactions, counted when they end, and the database lock.
  TKUINT64 ui64ReadTransactions; // read transactions ended
  TKUINT64 ui64ReadTransMilli;   // their time from begin to end
  TKUINT64 ui64UpdateTransCommits;
  TKUINT64 ui64UpdateTransCommitMilli;
  TKUINT64 ui64UpdateTransAborts; // update transactions aborted
  F_LOCK_STATS LockStats;         // the database lock (the write lock for the checkpoint thread)
  // Logical files, sorted by number, then type.
  TKUINT64 ui64LFileAllocSeq; // raised whenever pLFileStats moves
  AMBX_LFILE_STATS *pLFileStats;
  TKUINT uiLFileStatArraySize;
  TKUINT uiNumLFileStats;
  AMBX_BLOCKIO_STATS LFHBlockStats;   // logical-file header blocks
  AMBX_BLOCKIO_STATS AvailBlockStats; // free-list blocks
  // Roll-forward log: the group commit's writes.
  TKUINT64 ui64RflWrites; // log writes, one per group of committers
  TKUINT64 ui64RflWriteMilli;
  TKUINT64 ui64RflWriteTransactions; // transactions those writes carried
  // Rollback log.
  TKUINT64 ui64RblWrites; // log-buffer writes
  TKUINT64 ui64RblWriteBytes;
  TKUINT64 ui64RblWriteMilli;
  TKUINT64 ui64RblReads; // images read back
  TKUINT64 ui64RblReadBytes;
  TKUINT64 ui64RblReadMilli;
  TKUINT64 ui64RblImageWrites; // images written back to their blocks
  TKUINT64 ui64RblImageWriteBytes;
  TKUINT64 ui64RblImageWriteMilli;
  TKUINT64 ui64RblReadErrors;
  TKUINT64 ui64RblCheckErrors; // images short or with a bad checksum
  TKUINT64 ui64RblWriteErrors; // log-buffer and image writes that failed
  // Database header.
  TKUINT64 ui64HdrWrites;
  TKUINT64 ui64HdrWriteBytes;
  TKUINT64 ui64HdrWriteMilli;
  TKUINT64 ui64HdrWriteErrors;
  TKUINT64 ui64HdrReadErrors;
  // Checkpoint writer.
  TKUINT64 ui64BlockWriteErrors; // data-block writes that failed
};

static_assert(sizeof(AMBX_BLOCKIO_STATS) == 12 * 8, "twelve counters of 64 bits");
static_assert(sizeof(AMBX_LFILE_STATS) == 8 + 3 * sizeof(AMBX_BLOCKIO_STATS) + 3 * 8 + 8,
              "has-data, three block records, splits, merges, number, type (padded)");
static_assert(sizeof(F_LOCK_STATS) == 6 * 8, "the lock statistics are six counters");
static_assert(offsetof(AMBX_DB_STATS, ui64LFileAllocSeq) == 8 + 8 + 11 * 8,
              "name, has-data and eleven counters before the logical files");
static_assert(sizeof(AMBX_DB_STATS) ==
                  offsetof(AMBX_DB_STATS, LFHBlockStats) + 2 * sizeof(AMBX_BLOCKIO_STATS) + 21 * 8,
              "two block records and 21 counters after the logical files");

// A statistics block: the system's (IF_DbSystem::getStats hands out a copy,
// which freeStats frees) or a handle's private one.
struct AMBX_STATS {
  AMBX_DB_STATS *pDbStats;   // per-database entries, sorted by name (bytewise)
  TKUINT64 ui64DbAllocSeq;   // raised whenever pDbStats moves
  TKUINT uiDbStatArraySize;  // entries allocated
  TKUINT uiNumDbStats;       // entries in use
  TKUINT64 bCollectingStats; // 1 while statistics are being gathered
  TKUINT64 ui64StartTime;    // seconds since 1970 when gathering (re)started
  TKUINT64 ui64StopTime;     // seconds since 1970 when it stopped
};
static_assert(sizeof(AMBX_STATS) == 7 * 8, "seven fields of 64 bits");

// ---------------------------------------------------------------------------
// Node statistics (IF_DbSystem::createIFNodeInfo): how the stored form of
// nodes spends its bytes. Counting follows the node writer exactly, so that
// a node's overhead (item 27), its attribute list's count and first name id
// (items 15, 16) and its value bytes (items 28-31, attributes' included)
// add up to the length of its stored entry.
// ---------------------------------------------------------------------------

// How many times a field was stored, and the bytes it took.
struct AMBX_NODE_INFO_ITEM {
  TKUINT64 ui64Count;
  TKUINT64 ui64Bytes;
};

struct AMBX_NODE_INFO {
  AMBX_NODE_INFO_ITEM headerSize;      // 1: the header's first byte
  AMBX_NODE_INFO_ITEM nodeAndDataType; // 2: node type and data type byte
  AMBX_NODE_INFO_ITEM flags;           // 3: the flag word
  AMBX_NODE_INFO_ITEM nameId;          // 4: nodes and attributes
  AMBX_NODE_INFO_ITEM prefixId;        // 5: nodes and attributes
  AMBX_NODE_INFO_ITEM baseId;          // 6
  AMBX_NODE_INFO_ITEM documentId;      // 7
  AMBX_NODE_INFO_ITEM parentId;        // 8
  AMBX_NODE_INFO_ITEM prevSibId;       // 9
  AMBX_NODE_INFO_ITEM nextSibId;       // 10
  AMBX_NODE_INFO_ITEM firstChildId;    // 11
  AMBX_NODE_INFO_ITEM lastChildId;     // 12
  AMBX_NODE_INFO_ITEM childElmCount;   // 13
  AMBX_NODE_INFO_ITEM dataChildCount;  // 14
  AMBX_NODE_INFO_ITEM attrCount;       // 15: items of an attribute list
  AMBX_NODE_INFO_ITEM attrBaseId;      // 16: an attribute list's first name id
  AMBX_NODE_INFO_ITEM attrFlags;       // 17: attribute item flags
  AMBX_NODE_INFO_ITEM attrPayloadLen;  // 18: attribute payload length
  AMBX_NODE_INFO_ITEM annotationId;    // 19
  AMBX_NODE_INFO_ITEM metaValue;       // 20
  AMBX_NODE_INFO_ITEM encDefId;        // 21: nodes and attributes
  AMBX_NODE_INFO_ITEM dataLength;      // 22: nodes and attributes
  AMBX_NODE_INFO_ITEM childElmNameId;  // 23: child-element list name-id deltas
  AMBX_NODE_INFO_ITEM childElmNodeId;  // 24: child-element list node-id deltas
  AMBX_NODE_INFO_ITEM encIV;           // 25: initialisation vectors
  AMBX_NODE_INFO_ITEM encPadding;      // 26
  AMBX_NODE_INFO_ITEM totalOverhead;   // 27: all but value bytes, per node or attribute
  AMBX_NODE_INFO_ITEM noDataValue;     // 28: values of no data type
  AMBX_NODE_INFO_ITEM stringValue;     // 29
  AMBX_NODE_INFO_ITEM numericValue;    // 30
  AMBX_NODE_INFO_ITEM binaryValue;     // 31
  AMBX_NODE_INFO_ITEM attributeNode;   // 32: attributes, overhead plus value
  AMBX_NODE_INFO_ITEM elementNode;     // 33: element nodes, overhead plus value
  AMBX_NODE_INFO_ITEM dataNode;        // 34
  AMBX_NODE_INFO_ITEM commentNode;     // 35
  AMBX_NODE_INFO_ITEM otherNode;       // 36: document, CDATA, annotation, PI
};
static_assert(sizeof(AMBX_NODE_INFO) == 36 * sizeof(AMBX_NODE_INFO_ITEM), "36 items");

// A collector of node statistics, from IF_DbSystem::createIFNodeInfo with
// one reference and a zeroed record. One thread uses a collector at a time.
class IF_NodeInfo : public F_Object {
public:
  // Slot 5: zeroes the record and the node count.
  virtual void clearNodeInfo() = 0;
  // Slot 6: counts pNode itself with bThisNode, and its descendants in
  // document order (never anything outside its subtree) with bSubtree. An
  // attribute handle is counted as an attribute item with bThisNode, and
  // nothing is counted without it. Uses the handle's transaction, or a read
  // transaction of its own (255-second wait, aborted afterwards) when it
  // has none. Statuses: the transaction begin's; DB_ERR_NODE_DELETED for an
  // attribute no longer on its element, or a node handle whose node is gone;
  // TK_ERR_DATA_ERROR when a node of the subtree cannot be found; the node
  // reads' and the encryption definition lookup's. What was counted before
  // a failure stays in the record.
  virtual RCODE addNodeInfo(IF_Db *pDb, IF_DOMNode *pNode, bool bSubtree, bool bThisNode) = 0;
  // Slot 7: the node records counted since creation or clearNodeInfo
  // (attributes are not nodes).
  virtual TKUINT64 getTotalNodeCount() = 0;
  // Slot 8: copies the record.
  virtual void getNodeInfo(AMBX_NODE_INFO *pNodeInfo) = 0;
};

// ---------------------------------------------------------------------------
// B-tree statistics (IF_DbSystem::createIFBTreeInfo)
// ---------------------------------------------------------------------------

// How one level of a collection's or an index's B-tree uses its blocks,
// summed over the level's blocks and their entries.
struct AMBX_BTREE_LEVEL_INFO {
  TKUINT64 ui64BlockCount;              // blocks of the level
  TKUINT64 ui64BlockLength;             // their size (block size each)
  TKUINT64 ui64BytesFree;               // their bytes available
  TKUINT64 ui64ElmOffsetOverhead;       // entry offset array: 2 per entry
  TKUINT64 ui64ElmCount;                // entries
  TKUINT64 ui64ContElmCount;            // value pieces that do not start a value
  TKUINT64 ui64DataElmCount;            // entries with data (leaves with data)
  TKUINT64 ui64ElmKeyLengthOvhd;        // key-length fields
  TKUINT64 ui64ElmCountsOvhd;           // child counts: 4 per entry that has one
  TKUINT64 ui64ElmChildAddrsOvhd;       // child addresses: 4 per non-leaf entry
  TKUINT64 ui64ElmDataLenOvhd;          // data-length fields
  TKUINT64 ui64ElmOADataLenOvhd;        // overall-length fields: 4 each
  TKUINT64 ui64ElmKeyLength;            // key bytes
  TKUINT64 ui64ElmDataLength;           // data bytes
  TKUINT64 ui64KeyDataSize;             // indexes: bytes of the key components
  TKUINT64 ui64KeyIdSize;               // indexes: key bytes after the components
  TKUINT64 ui64KeyComponentLengthsSize; // indexes: component-length fields, 2 each
  TKUINT64 ui64DataOnlyBlockCount;      // blocks of the entries' data-only chains
  TKUINT64 ui64DataOnlyBlockLength;     // their size
  TKUINT64 ui64DataOnlyBytesFree;       // their bytes available
};
static_assert(sizeof(AMBX_BTREE_LEVEL_INFO) == 20 * 8, "20 counters of 64 bits");

// A caller's receiver of B-tree collection progress. A non-zero status
// stops the collection with that status; what was collected stays.
class IF_BTreeInfoStatus : public F_Object {
public:
  // Slot 5: after the root and after every further block of a tree: the
  // tree's number, whether it is a collection, its name, the level being
  // walked (0 is the leaves), the blocks visited in the tree, in the level,
  // and again in the tree.
  virtual RCODE infoStatus(TKUINT64 ui64CurrLfNum, bool bCurrLfIsCollection,
                           const char *pszCurrLfName, TKUINT uiCurrLevel,
                           TKUINT64 ui64CurrLfBlockCount, TKUINT64 ui64CurrLevelBlockCount,
                           TKUINT64 ui64TotalBlockCount) = 0;
};

// A collector of B-tree statistics, from IF_DbSystem::createIFBTreeInfo with
// one reference. It keeps one record per tree collected (collections and
// indexes apart), with one AMBX_BTREE_LEVEL_INFO per level. One thread uses
// a collector at a time; each collect call uses the handle's transaction, or
// a read transaction of its own (begun with a 255-second wait and aborted
// afterwards) when the handle has none.
class IF_BTreeInfo : public IF_Object {
public:
  // Slot 5: forgets every record (the memory is kept for reuse).
  virtual void clearBTreeInfo() = 0;
  // Slots 6, 7: collect one index or collection, or with number 0 every one
  // the dictionary has (reserved ones included), in ascending number. A
  // number the dictionary does not know removes its record and returns 0.
  // The status object may be null. Collecting a number again refreshes its
  // record. Statuses: the transaction begin's; TK_ERR_MEM; dictionary and
  // name errors; block read errors; TK_ERR_BTREE_ERROR for a damaged tree
  // (a block that is not the tree's at the level expected, a level of 8 or
  // more, a data-only chain block of another type, a neighbour that does
  // not name the block just left, a walk longer than the database has
  // blocks, an index key component longer than what is left of its key;
  // logged once with the block, the logical file and the place found); the
  // status object's. Records collected before a failure stay. An
  // index key's components are its index definition's key components,
  // each a little-endian u16 length (low 12 bits; 4094 and 4095 mean no
  // bytes) and its bytes; what follows them counts as the key's rest.
  virtual RCODE collectIndexInfo(IF_Db *pDb, TKUINT uiIndexNum, IF_BTreeInfoStatus *pStatus) = 0;
  virtual RCODE collectCollectionInfo(IF_Db *pDb, TKUINT uiCollectionNum,
                                      IF_BTreeInfoStatus *pStatus) = 0;
  // Slots 8, 9: the number of records.
  virtual TKUINT getNumIndexes() = 0;
  virtual TKUINT getNumCollections() = 0;
  // Slots 10, 11: record uiNthIndex's number, name (owned by the collector,
  // valid until it is cleared or released) and number of levels; false with
  // 0, null and 0 when there is no such record.
  virtual bool getIndexInfo(TKUINT uiNthIndex, TKUINT *puiIndexNum, const char **ppszIndexName,
                            TKUINT *puiNumLevels) = 0;
  virtual bool getCollectionInfo(TKUINT uiNthCollection, TKUINT *puiCollectionNum,
                                 const char **ppszCollectionName, TKUINT *puiNumLevels) = 0;
  // Slots 12, 13: a copy of one level's record (level 0 is the leaves);
  // false when the record or the level (at or beyond the level count) does
  // not exist.
  virtual bool getIndexLevelInfo(TKUINT uiNthIndex, TKUINT uiBTreeLevel,
                                 AMBX_BTREE_LEVEL_INFO *pLevelInfo) = 0;
  virtual bool getCollectionLevelInfo(TKUINT uiNthCollection, TKUINT uiBTreeLevel,
                                      AMBX_BTREE_LEVEL_INFO *pLevelInfo) = 0;
};

// ---------------------------------------------------------------------------
// Checkpoint state (IF_Db getCheckpointInfo). All zeros when the database
// has no checkpoint thread. Times in milliseconds.
// ---------------------------------------------------------------------------
struct AMBX_CHECKPOINT_INFO {
  TKUINT64 ui64Running;           // a checkpoint is being written
  TKUINT64 ui64RunningTime;       // since it began (0 when not running)
  TKUINT64 ui64ForcingCheckpoint; // it is forced
  TKUINT64 ui64ForceCheckpointRunningTime;
  TKUINT64 ui64ForceCheckpointReason; // 0 none, 1 interval, 2 shutdown, 3 log failed
  TKUINT64 ui64WritingDataBlocks;
  TKUINT64 ui64LogBlocksWritten;
  TKUINT64 ui64DataBlocksWritten;
  TKUINT64 ui64DirtyCacheBytes;
  TKUINT64 ui64BlockSize;
  TKUINT64 ui64WaitTruncateTime; // waiting for old readers (0 when not)
};

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

// Event categories; clients register for one category at a time. The
// fixed 32-bit type holds any category a caller passes, so that the refusal
// of an unknown one (registerForEvent) is defined; it promotes to int, as
// the type always has.
enum eEventCategory : TKINT32 {
  AMBX_EVENT_LOCKS = 0,  // no sender in this system
  AMBX_EVENT_UPDATES = 1 // transactions and background index builds
};

// Event types of category AMBX_EVENT_UPDATES.
enum eEventType {
  AMBX_EVENT_BEGIN_TRANS = 6,       // after an update transaction's begin
  AMBX_EVENT_COMMIT_TRANS = 7,      // after a commit
  AMBX_EVENT_ABORT_TRANS = 8,       // after an abort
  AMBX_EVENT_INDEXING_PROGRESS = 14 // documents processed by an index build
};

// A caller's event client. catchEvent is called with the category's mutex
// held: it must not register or deregister clients.
class IF_EventClient : public F_Object {
public:
  // Slot 5. Arguments: the type, the database handle, the sending thread,
  // the transaction id, the index number, the node id (documents processed
  // for progress events) and the status of the event.
  virtual void catchEvent(eEventType eEvent, IF_Db *pDb, TKUINT64 ui64ThreadId,
                          TKUINT64 ui64TransId, TKUINT uiIndexOrCollection, TKUINT64 ui64NodeId,
                          RCODE rc) = 0;
};

// The state of one index as indexStatus reports it, and the live progress
// of a build.
struct AMBX_INDEX_STATUS {
  TKUINT64 ui64IndexNum;
  TKUINT32 ui32State;                 // 0 online, 1 offline, 2 suspended
  TKUINT64 ui64StartTime;             // seconds since 1970 when the build thread began (0: none)
  TKUINT64 ui64LastDocumentIndexed;   // all ones when online
  TKUINT64 ui64Reserved;              // always 0
  TKUINT64 ui64DocumentsIndexed;      // by the running build
  TKUINT64 ui64TransactionsCommitted; // batches the running build committed
};
static_assert(offsetof(AMBX_INDEX_STATUS, ui32State) == 8, "index status layout");
static_assert(offsetof(AMBX_INDEX_STATUS, ui64StartTime) == 16, "index status layout");
static_assert(offsetof(AMBX_INDEX_STATUS, ui64LastDocumentIndexed) == 24, "index status layout");
static_assert(offsetof(AMBX_INDEX_STATUS, ui64Reserved) == 32, "index status layout");
static_assert(offsetof(AMBX_INDEX_STATUS, ui64DocumentsIndexed) == 40, "index status layout");
static_assert(offsetof(AMBX_INDEX_STATUS, ui64TransactionsCommitted) == 48, "index status layout");
static_assert(sizeof(AMBX_INDEX_STATUS) == 56, "index status layout");

// A caller's receiver of index build progress
// (IF_Db::setIndexingStatusObject). A non-zero status ends the build with
// that status; what was indexed before stays, recorded as the index's
// position.
class IF_IxStatus : public F_Object {
public:
  // Slot 5: the last document the build has processed.
  virtual RCODE reportIndexProgress(TKUINT64 ui64LastDocumentIndexed) = 0;
};

// A caller's per-document hook of index builds
// (IF_Db::setIndexingClientObject), called after each document's keys were
// made, in the build's transaction. A non-zero status ends the build with
// that status.
class IF_IxClient : public F_Object {
public:
  // Slot 5: the handle, the index, its collection and the document's root.
  virtual RCODE doIndexing(IF_Db *pDb, TKUINT uiIndexNum, TKUINT uiCollection,
                           IF_DOMNode *pDocument) = 0;
};

// A caller's commit client (IF_Db::setCommitClientObject). commit is called
// once per committed update transaction, before the handle gives up the
// database's write lock; with group commit it may run on another
// committer's thread. It must not begin a transaction or wait for another
// committer.
class IF_CommitClient : public F_Object {
public:
  // Slot 5: the handle whose transaction committed.
  virtual void commit(IF_Db *pDb) = 0;
};

// ---------------------------------------------------------------------------
// Restore progress and decisions
// ---------------------------------------------------------------------------

// What a restore status call answers through its first argument. The engine
// sets it to RESTORE_CONTINUE before every call.
enum eRestoreAction {
  RESTORE_CONTINUE = 0, // go on
  // Stop: the operation reported is not applied, and the replay ends
  // cleanly at the last committed transaction (inside reads it ends with
  // DB_ERR_CALLBACK_ABORT).
  RESTORE_STOP = 1,
  // After a reported error: close the file and try it again.
  RESTORE_RETRY = 3
};

// The source of a restore's data (given to dbRestore; without one the
// restore reads a backup set, incremental files and log files from disk).
// The engine calls it from the restoring thread and from the restore's
// stream thread, never from both at once. At most one file is open at a
// time. Every operation returns a status; the engine passes failures on.
class IF_RestoreClient : public F_Object {
public:
  // Slot 5: opens the full backup for reading from its start.
  virtual RCODE openBackupSet() = 0;
  // Slot 6: opens log file uiFileNum for reading from offset 0; a missing
  // file is TK_ERR_PATH_NOT_FOUND.
  virtual RCODE openRflFile(TKUINT uiFileNum) = 0;
  // Slot 7: opens incremental backup uiFileNum; missing is
  // TK_ERR_PATH_NOT_FOUND.
  virtual RCODE openIncFile(TKUINT uiFileNum) = 0;
  // Slot 8: the next bytes of the open file. A short read at its end gives
  // TK_ERR_FILE_EOF with the bytes read.
  virtual RCODE read(TKUINT uiLength, void *pvBuffer, TKUINT *puiBytesRead) = 0;
  // Slot 9: closes the open file.
  virtual RCODE close() = 0;
  // Slot 10: gives up the open file after an error.
  virtual RCODE abortFile() = 0;
};

// The caller's progress and decision callbacks of a restore (given to
// dbRestore; the roll-forward replay calls them once per packet it applies).
// The engine has no implementation of its own. Every call takes the action
// out-argument first and returns a status: a status other than 0 ends the
// restore with that status. Calls come from the restoring thread only.
// Transaction ids are the ids the packets carry; collection, node and name
// numbers are the logged ones.
class IF_RestoreStatus : public F_Object {
public:
  // Slot 5: bytes to restore, bytes restored so far.
  virtual RCODE reportProgress(eRestoreAction *peAction, TKUINT64 ui64BytesToDo,
                               TKUINT64 ui64BytesDone) = 0;
  // Slot 6: a failure the restore met; RESTORE_RETRY tries again.
  virtual RCODE reportError(eRestoreAction *peAction, RCODE rcErr) = 0;
  // Slots 7-8: a log file opened, bytes read from it.
  virtual RCODE reportOpenRflFile(eRestoreAction *peAction, TKUINT uiFileNum) = 0;
  virtual RCODE reportRflRead(eRestoreAction *peAction, TKUINT uiFileNum, TKUINT uiBytesRead) = 0;
  // Slots 9-11: transaction framing.
  virtual RCODE reportBeginTrans(eRestoreAction *peAction, TKUINT64 ui64TransId) = 0;
  virtual RCODE reportCommitTrans(eRestoreAction *peAction, TKUINT64 ui64TransId) = 0;
  virtual RCODE reportAbortTrans(eRestoreAction *peAction, TKUINT64 ui64TransId) = 0;
  // Slot 12: the blocks of a deleted index freed in one call.
  virtual RCODE reportBlockChainFree(eRestoreAction *peAction, TKUINT64 ui64TransId,
                                     TKUINT64 ui64MaintDocNum, TKUINT uiStartBlkAddr,
                                     TKUINT uiEndBlkAddr, TKUINT uiCount) = 0;
  // Slots 13-14.
  virtual RCODE reportIndexSuspend(eRestoreAction *peAction, TKUINT64 ui64TransId,
                                   TKUINT uiIndexNum) = 0;
  virtual RCODE reportIndexResume(eRestoreAction *peAction, TKUINT64 ui64TransId,
                                  TKUINT uiIndexNum) = 0;
  // Slot 15: a size reduction of at most the count of blocks (0: no limit).
  virtual RCODE reportReduce(eRestoreAction *peAction, TKUINT64 ui64TransId, TKUINT uiCount) = 0;
  // Slot 16.
  virtual RCODE reportUpgrade(eRestoreAction *peAction, TKUINT64 ui64TransId, TKUINT uiOldDbVersion,
                              TKUINT uiNewDbVersion) = 0;
  // Slots 17-19: database key changes.
  virtual RCODE reportEnableEncryption(eRestoreAction *peAction, TKUINT64 ui64TransId) = 0;
  virtual RCODE reportWrapKey(eRestoreAction *peAction, TKUINT64 ui64TransId) = 0;
  virtual RCODE reportRollOverDbKey(eRestoreAction *peAction, TKUINT64 ui64TransId) = 0;
  // Slots 20-32: document changes.
  virtual RCODE reportDocumentDone(eRestoreAction *peAction, TKUINT64 ui64TransId,
                                   TKUINT uiCollection, TKUINT64 ui64DocumentId) = 0;
  virtual RCODE reportNodeDelete(eRestoreAction *peAction, TKUINT64 ui64TransId,
                                 TKUINT uiCollection, TKUINT64 ui64NodeId) = 0;
  virtual RCODE reportAttributeDelete(eRestoreAction *peAction, TKUINT64 ui64TransId,
                                      TKUINT uiCollection, TKUINT64 ui64ElementId,
                                      TKUINT uiAttrName) = 0;
  virtual RCODE reportNodeChildrenDelete(eRestoreAction *peAction, TKUINT64 ui64TransId,
                                         TKUINT uiCollection, TKUINT64 ui64NodeId,
                                         TKUINT uiNameId) = 0;
  virtual RCODE reportNodeCreate(eRestoreAction *peAction, TKUINT64 ui64TransId,
                                 TKUINT uiCollection, TKUINT64 ui64RefNodeId, TKUINT uiNodeType,
                                 TKUINT uiNameId, TKUINT uiLocation) = 0;
  virtual RCODE reportInsertBefore(eRestoreAction *peAction, TKUINT64 ui64TransId,
                                   TKUINT uiCollection, TKUINT64 ui64ParentId,
                                   TKUINT64 ui64NewChildId, TKUINT64 ui64RefChildId) = 0;
  virtual RCODE reportEncryptedNodeUpdate(eRestoreAction *peAction, TKUINT64 ui64TransId,
                                          TKUINT uiCollection, TKUINT64 ui64NodeId) = 0;
  virtual RCODE reportNodeSetValue(eRestoreAction *peAction, TKUINT64 ui64TransId,
                                   TKUINT uiCollection, TKUINT64 ui64NodeId) = 0;
  virtual RCODE reportAttributeSetValue(eRestoreAction *peAction, TKUINT64 ui64TransId,
                                        TKUINT uiCollection, TKUINT64 ui64ElementId,
                                        TKUINT uiAttrName) = 0;
  virtual RCODE reportNodeFlagsUpdate(eRestoreAction *peAction, TKUINT64 ui64TransId,
                                      TKUINT uiCollection, TKUINT64 ui64NodeId, TKUINT uiFlags,
                                      bool bAdd) = 0;
  virtual RCODE reportNodeSetPrefixId(eRestoreAction *peAction, TKUINT64 ui64TransId,
                                      TKUINT uiCollection, TKUINT64 ui64NodeId, TKUINT uiAttrNameId,
                                      TKUINT uiPrefixId) = 0;
  virtual RCODE reportNodeSetMetaValue(eRestoreAction *peAction, TKUINT64 ui64TransId,
                                       TKUINT uiCollection, TKUINT64 ui64NodeId,
                                       TKUINT64 ui64MetaValue) = 0;
  virtual RCODE reportSetNextNodeId(eRestoreAction *peAction, TKUINT64 ui64TransId,
                                    TKUINT uiCollection, TKUINT64 ui64NextNodeId) = 0;
};

// A caller's receiver of copy progress (IF_DbSystem::dbCopy). A non-zero
// status stops the copy with that status, and the copy then deletes what it
// wrote.
class IF_DbCopyStatus : public F_Object {
public:
  // Slot 5: after every piece of a file written (at most 32 KiB). The total
  // is the same in every report; bNewSrcFile is true in the first report of
  // each file. The paths are those of the file being read and written.
  virtual RCODE reportProgress(TKUINT64 ui64BytesToCopy, TKUINT64 ui64BytesCopied, bool bNewSrcFile,
                               const char *pszSrcFileName, const char *pszDestFileName) = 0;
};

// A caller's receiver of rename progress (IF_DbSystem::dbRename). A non-zero
// status stops the rename with that status, and every rename done (this one
// too) is undone.
class IF_DbRenameStatus : public F_Object {
public:
  // Slot 5: after every file or directory renamed.
  virtual RCODE reportRename(const char *pszSrcFileName, const char *pszDstFileName) = 0;
};

// ---------------------------------------------------------------------------
// Database check (IF_DbSystem::dbCheck)
// ---------------------------------------------------------------------------

// Kinds of logical file.
enum eLFileType { AMB_LF_INVALID = 0, AMB_LF_COLLECTION = 1, AMB_LF_INDEX = 2 };

// Check flags (the caller's flags word; other bits are kept and ignored).
// AMBX_CHECK_INDEX_KEYS: compare the index keys with the documents; the
// first physical corruption report turns it off for the rest of the pass.
inline constexpr TKUINT AMBX_CHECK_INDEX_KEYS = 0x100;
// AMBX_CHECK_SKIP_DOM_LINKS: do not verify the links between nodes.
inline constexpr TKUINT AMBX_CHECK_SKIP_DOM_LINKS = 0x200;
// AMBX_CHECK_LIMITED_OPEN: open in limited mode (the stored database key
// need not be usable).
inline constexpr TKUINT AMBX_CHECK_LIMITED_OPEN = 0x400;
// AMBX_CHECK_READ_ONLY: open as IF_DbSystem::dbOpenReadOnly does (nothing
// written, no recovery); index keys found wrong are reported, not fixed (a
// fix asked for fails the check with DB_ERR_OPENED_READ_ONLY).
inline constexpr TKUINT AMBX_CHECK_READ_ONLY = 0x800;

// Phases, in progress field ui64Phase.
inline constexpr TKUINT64 CHECK_PHASE_LFH_BLOCKS = 1;
inline constexpr TKUINT64 CHECK_PHASE_B_TREE = 2;
inline constexpr TKUINT64 CHECK_PHASE_AVAIL_BLOCKS = 3;
inline constexpr TKUINT64 CHECK_PHASE_INDEX_KEYS = 4;
inline constexpr TKUINT64 CHECK_PHASE_DOM_LINKS = 5;

// Where a corruption was found (AMBX_CORRUPTION_REPORT::ui64ErrLocale).
inline constexpr TKUINT64 CORRUPT_LOCALE_NONE = 0;
inline constexpr TKUINT64 CORRUPT_LOCALE_LFH_LIST = 1;
inline constexpr TKUINT64 CORRUPT_LOCALE_AVAIL_LIST = 2;
inline constexpr TKUINT64 CORRUPT_LOCALE_B_TREE = 3;
inline constexpr TKUINT64 CORRUPT_LOCALE_INDEX = 4;

// Corruption codes: small numbers carried in reports and block statistics,
// not statuses. IF_DbSystem::checkErrorToStr gives each one's name; codes
// 37, 43 and 72 are unused ("nu"), and so are 15-17.
enum eCorruptionType {
  BAD_CHAR = 1,
  BAD_ASIAN_CHAR = 2,
  BAD_CHAR_SET = 3,
  BAD_TEXT_FIELD = 4,
  BAD_NUMBER_FIELD = 5,
  BAD_FIELD_TYPE = 6,
  BAD_IX_DEF = 7,
  MISSING_REQ_KEY_FIELD = 8,
  BAD_TEXT_KEY_COLL_CHAR = 9,
  BAD_TEXT_KEY_CASE_MARKER = 10,
  BAD_NUMBER_KEY = 11,
  BAD_BINARY_KEY = 12,
  BAD_CONTEXT_KEY = 13,
  BAD_KEY_FIELD_TYPE = 14,
  Not_Used_15 = 15,
  Not_Used_16 = 16,
  Not_Used_17 = 17,
  BAD_KEY_LEN = 18,
  BAD_LFH_LIST_PTR = 19,
  BAD_LFH_LIST_END = 20,
  INCOMPLETE_NODE = 21,
  BAD_BLK_END = 22,
  KEY_COUNT_MISMATCH = 23,
  REF_COUNT_MISMATCH = 24,
  BAD_CONTAINER_IN_KEY = 25,
  BAD_BLK_HDR_ADDR = 26,
  BAD_BLK_HDR_LEVEL = 27,
  BAD_BLK_HDR_PREV = 28,
  BAD_BLK_HDR_NEXT = 29,
  BAD_BLK_HDR_TYPE = 30,
  BAD_BLK_HDR_ROOT_BIT = 31,
  BAD_BLK_HDR_BLK_END = 32,
  BAD_BLK_HDR_LF_NUM = 33,
  BAD_AVAIL_LIST_END = 34,
  BAD_PREV_BLK_NEXT = 35,
  BAD_FIRST_LAST_ELM_FLAG = 36,
  // 37: placeholder, no name
  BAD_LEM = 38,
  BAD_ELM_LEN = 39,
  BAD_ELM_KEY_SIZE = 40,
  BAD_ELM_KEY = 41,
  BAD_ELM_KEY_ORDER = 42,
  // 43: placeholder, no name
  BAD_CONT_ELM_KEY = 44,
  NON_UNIQUE_FIRST_ELM_KEY = 45,
  BAD_ELM_OFFSET = 46,
  BAD_ELM_INVALID_LEVEL = 47,
  BAD_ELM_FLD_NUM = 48,
  BAD_ELM_FLD_LEN = 49,
  BAD_ELM_FLD_TYPE = 50,
  BAD_ELM_END = 51,
  BAD_PARENT_KEY = 52,
  BAD_ELM_DOMAIN_SEN = 53,
  BAD_ELM_BASE_SEN = 54,
  BAD_ELM_IX_REF = 55,
  BAD_ELM_ONE_RUN_SEN = 56,
  BAD_ELM_DELTA_SEN = 57,
  BAD_ELM_DOMAIN = 58,
  BAD_LAST_BLK_NEXT = 59,
  BAD_FIELD_PTR = 60,
  REBUILD_REC_EXISTS = 61,
  REBUILD_KEY_NOT_UNIQUE = 62,
  NON_UNIQUE_ELM_KEY_REF = 63,
  OLD_VIEW = 64,
  COULD_NOT_SYNC_BLK = 65,
  IX_REF_REC_NOT_FOUND = 66,
  IX_KEY_NOT_FOUND_IN_REC = 67,
  KEY_NOT_IN_KEY_REFSET = 68,
  BAD_BLK_CHECKSUM = 69,
  BAD_LAST_DRN = 70,
  BAD_FILE_SIZE = 71,
  // 72: placeholder, no name
  BAD_DATE_FIELD = 73,
  BAD_TIME_FIELD = 74,
  BAD_TMSTAMP_FIELD = 75,
  BAD_DATE_KEY = 76,
  BAD_TIME_KEY = 77,
  BAD_TMSTAMP_KEY = 78,
  BAD_BLOB_FIELD = 79,
  BAD_PCODE_IXD_TBL = 80,
  NODE_QUARANTINED = 81,
  BAD_BLK_TYPE = 82,
  BAD_ELEMENT_CHAIN = 83,
  BAD_ELM_EXTR_DATA = 84,
  BAD_BLOCK_STRUCTURE = 85,
  BAD_ROOT_PARENT = 86,
  BAD_ROOT_LINK = 87,
  BAD_PARENT_LINK = 88,
  BAD_INVALID_ROOT = 89,
  BAD_FIRST_CHILD_LINK = 90,
  BAD_LAST_CHILD_LINK = 91,
  BAD_PREV_SIBLING_LINK = 92,
  BAD_NEXT_SIBLING_LINK = 93,
  BAD_ANNOTATION_LINK = 94,
  UNSUPPORTED_NODE_TYPE = 95,
  BAD_INVALID_NAME_ID = 96,
  BAD_INVALID_PREFIX_ID = 97,
  BAD_DATA_BLOCK_COUNT = 98,
  AMB_BAD_AVAIL_SIZE = 99,
  BAD_NODE_TYPE = 100,
  BAD_CHILD_ELM_COUNT = 101,
};

// The check's progress, handed to IF_DbCheckStatus::reportCheckProgress by
// address (valid only during the call). Zeroed at the start of every pass.
struct AMBX_CHECK_PROGRESS {
  TKUINT64 ui64Phase;            // CHECK_PHASE_*
  TKUINT64 ui64StartFlag;        // 1 in the report that opens a phase
  TKUINT64 ui64DatabaseSize;     // bytes
  TKUINT64 ui64NumLFs;           // logical files to verify
  TKUINT64 ui64CurrLF;           // ordinal (from 1) of the one being verified
  TKUINT64 ui64LfNumber;         // its number (0 in the chain phases)
  TKUINT64 ui64LfType;           // its eLFileType (0 in the chain phases)
  TKUINT64 ui64BytesExamined;    // one block size per block read
  TKUINT64 ui64NumProblemsFixed; // index keys repaired
  TKUINT64 ui64NumDomNodes;      // DOM nodes examined
  TKUINT64 ui64NumDomLinksVerified;
  TKUINT64 ui64NumBrokenDomLinks;
  TKUINT64 ui64NumKeys;          // documents, then keys, of the index-key phase
  TKUINT64 ui64NumDuplicateKeys; // excess of documents over keys
  TKUINT64 ui64NumKeysExamined;
  TKUINT64 ui64NumKeysNotFound;    // index keys no document generates
  TKUINT64 ui64NumRecKeysNotFound; // generated keys the index lacks
  TKUINT64 ui64NumNonUniqueKeys;   // key conflicts that are not corruption
};

// One corruption, handed to IF_DbCheckStatus::reportCheckCorruption by
// address (valid only during the call).
struct AMBX_CORRUPTION_REPORT {
  TKINT64 i64ErrCode;         // eCorruptionType
  TKUINT64 ui64ErrLocale;     // CORRUPT_LOCALE_*
  TKUINT64 ui64ErrLfNumber;   // logical file (0 when none)
  TKUINT64 ui64ErrLfType;     // its eLFileType (0 when none)
  TKUINT64 ui64ErrBTreeLevel; // 255: none
  TKUINT64 ui64ErrBlkAddr;    // block (the end-of-file address for a bad file size)
  TKUINT64 ui64ErrParentBlkAddr;
  TKUINT64 ui64ErrElmOffset; // entry ordinal; 0 for a whole block
  TKUINT64 ui64ErrNodeId;
  IF_DataVector *ifpErrIxKey; // the offending index key, or null
};

// The caller's receiver of a check's progress and findings. Neither call
// may use the database being checked. A non-zero status from either stops
// the check: no further call is made and the check returns that status
// (TK_ERR_DATA_ERROR instead when a corruption was reported).
class IF_DbCheckStatus : public F_Object {
public:
  // Slot 5: at the start of each phase and after every block read.
  virtual RCODE reportCheckProgress(AMBX_CHECK_PROGRESS *pProgCheck) = 0;
  // Slot 6: one corruption. *pbFix is 0 on entry; setting it asks for the
  // repair of an index-key problem (other reports ignore it).
  virtual RCODE reportCheckCorruption(AMBX_CORRUPTION_REPORT *pCorruption, TKUINT64 *pbFix) = 0;
};

// The rebuild's progress, handed to IF_DbRebuildStatus::reportRebuildProgress
// by address (valid only during the call).
inline constexpr TKUINT64 REBUILD_PHASE_BLOCK_SIZE = 1; // probing the block size
inline constexpr TKUINT64 REBUILD_PHASE_DICTIONARY = 2; // recovering the definitions
inline constexpr TKUINT64 REBUILD_PHASE_DATA = 3;       // recovering the documents
struct AMBX_REBUILD_INFO {
  TKUINT64 ui64DoingFlag;     // REBUILD_PHASE_*
  TKUINT64 ui64StartFlag;     // 1 in the first report of a phase, else 0
  TKUINT64 ui64Unused1;       // always 0
  TKUINT64 ui64Unused2;       // always 0
  TKUINT64 ui64TotNodes;      // nodes the scan of the current pass found
  TKUINT64 ui64NodesRecov;    // nodes recreated by the current pass
  TKUINT64 ui64DiscardedDocs; // documents discarded, both passes
};

// The caller's receiver of a rebuild's progress and of the corruption met
// in the source's blocks (locale CORRUPT_LOCALE_B_TREE, logical-file type
// collection; block, entry ordinal and node id filled). Both calls run on
// the rebuild's thread and may not use the source or the destination. A
// non-zero status from either stops the rebuild, which returns it.
class IF_DbRebuildStatus : public F_Object {
public:
  // Slot 5: at the start of each phase (forced) and at most once a second
  // of the engine's timer otherwise.
  virtual RCODE reportRebuildProgress(AMBX_REBUILD_INFO *pRebuild) = 0;
  // Slot 6: one corruption.
  virtual RCODE reportRebuildCorruption(AMBX_CORRUPTION_REPORT *pCorruption) = 0;
};

// What a check gathered, handed out by dbCheck before its first phase, so
// that it holds the figures so far when the check fails later. Reference
// counted; the figures do not change once dbCheck has returned. Any one
// thread may read it.
class IF_DbInfo : public F_Object {
public:
  // Slots 5-7: collections, indexes, and both together (the logical files
  // the B-tree phase verified).
  virtual TKUINT getNumCollections() = 0;
  virtual TKUINT getNumIndexes() = 0;
  virtual TKUINT getNumLogicalFiles() = 0;
  // Slot 8: the database's size in bytes: the data files' sizes, at least
  // the bytes below the logical end of file.
  virtual TKUINT64 getFileSize() = 0;
  // Slot 9: the 512-byte database header the check ran against.
  virtual const AMBX_DB_HDR *getDbHdr() = 0;
  // Slots 10-11: the avail list's and the logical-file header chain's
  // bytes used, block count, last corruption code and corruption count.
  virtual void getAvailBlockStats(TKUINT64 *pui64BytesUsed, TKUINT *puiBlockCount,
                                  TKINT *piLastError, TKUINT *puiNumErrors) = 0;
  virtual void getLFHBlockStats(TKUINT64 *pui64BytesUsed, TKUINT *puiBlockCount, TKINT *piLastError,
                                TKUINT *puiNumErrors) = 0;
  // Slot 12: logical file uiNthLogicalFile (0-based, in check order). Past
  // the end: number, root and levels 0, the type left as it is.
  virtual void getBTreeInfo(TKUINT uiNthLogicalFile, TKUINT *puiLfNum, eLFileType *peLfType,
                            TKUINT *puiRootBlkAddress, TKUINT *puiNumLevels) = 0;
  // Slot 13: the statistics of one level (0 = leaves) of that logical
  // file; all zeros for an ordinal or level out of range.
  virtual void getBTreeBlockStats(TKUINT uiNthLogicalFile, TKUINT uiLevel, TKUINT64 *pui64KeyCount,
                                  TKUINT64 *pui64BytesUsed, TKUINT64 *pui64ElementCount,
                                  TKUINT64 *pui64ContElementCount, TKUINT64 *pui64ContElmBytes,
                                  TKUINT *puiBlockCount, TKINT *piLastError,
                                  TKUINT *puiNumErrors) = 0;
};

// IF_DeleteStatus, the caller's receiver of deletion progress
// (IF_Db::setDeleteStatusObject, B-tree deletion), is the toolkit's
// (umbo/btree/btformat.h).

// Log message types that the engine asks its logger for.
enum eLogMessageType {
  AMBX_GENERAL_MESSAGE = 2 // errors and progress of the engine
};

// ---------------------------------------------------------------------------
// The database system
// ---------------------------------------------------------------------------

// Slots in this order after the five of IF_Object (destructors, AddRef,
// Release, getRefCount). AddRef adds one reference; Release drops one and,
// when only the system's own is left, tears the system down.
class IF_DbSystem : public IF_Object {
public:
  // Slot 5: sets "name=value" in the existing ini file "_ambx.ini" (see
  // README for its place). A missing file fails with the read's status
  // (TK_ERR_PATH_NOT_FOUND) and nothing is created; otherwise the first
  // failure of reading, setting or writing.
  virtual RCODE updateIniFile(const char *pszParamName, const char *pszValue) = 0;
  // 6: the process's file system, with one reference. Always 0.
  virtual RCODE getFileSystem(IF_FileSystem **ppFileSystem) = 0;
  // 7, 8: create and open a database. Among dbOpen's statuses: the control
  // file's open failure (TK_ERR_PATH_NOT_FOUND when it is missing, and only
  // then: another file of the set that is missing makes its own status);
  // DB_ERR_NOT_DB_FILE, DB_ERR_UNSUPPORTED_VERSION, DB_ERR_NEWER_VERSION,
  // DB_ERR_HDR_CHECKSUM for a header that is not this engine's or fails its
  // checksum; DB_ERR_BAD_HDR_FIELD (logged with the field) for a header
  // whose fields disagree with each other or name a roll-forward log file
  // that is missing or shorter than the header says; TK_ERR_ACCESS_DENIED
  // when another process holds the lock file; recovery's failures.
  virtual RCODE dbCreate(const char *pszFilePath, const char *pszDataDir, const char *pszRflDir,
                         const char *pszDictFileName, const char *pszDictBuf,
                         AMBX_CREATE_OPTS *pCreateOpts, IF_Db **ppDb) = 0;
  virtual RCODE dbOpen(const char *pszFilePath, const char *pszDataDir, const char *pszRflDir,
                       const char *pszPassword, bool bAllowLimited, IF_Db **ppDb) = 0;
  // 9: salvages the documents of a damaged database into a new one. The
  // source's data files are read block by block (its B-trees are not
  // trusted, and its roll-forward log is not read: open a source that still
  // opens first, which recovers it). The destination (its directories as
  // dbCreate takes them; pszDictPath, pszPassword and pCreateOpts may be
  // null) is removed when it exists, created afresh with the options (else
  // the source header's), and filled with every document whose whole tree
  // could be read, each node keeping its id. The source is held against
  // other users meanwhile: in this process by its database and write locks
  // (its committed changes are checkpointed first), elsewhere by its lock
  // file. The three counts (each may be null) are the progress record's
  // nodes found and recovered by the last pass and documents discarded,
  // written whatever the status. The scratch sets go to the directory
  // setTempDir named, else the working directory.
  // Statuses: TK_ERR_INVALID_PARM when the destination's control file, data
  // file 1 or log directory is the source's (nothing touched);
  // TK_ERR_ACCESS_DENIED when another process holds the source;
  // DB_ERR_TRANS_ACTIVE when the calling thread holds the source's write
  // lock; DB_ERR_MUST_CLOSE_DB for a source that must be closed;
  // DB_ERR_NOT_DB_FILE when no block of the source can be found;
  // DB_ERR_UNSUPPORTED_VERSION / DB_ERR_NEWER_VERSION;
  // DB_ERR_ENCRYPTION_UNAVAILABLE for a source with a wrapped key; the
  // status object's first non-zero status; the destination's create, open,
  // transaction and checkpoint failures; TK_ERR_MEM.
  virtual RCODE dbRebuild(const char *pszSourceDbPath, const char *pszSourceDataDir,
                          const char *pszDestDbPath, const char *pszDestDataDir,
                          const char *pszDestRflDir, const char *pszDictPath,
                          const char *pszPassword, AMBX_CREATE_OPTS *pCreateOpts,
                          TKUINT64 *pui64TotNodes, TKUINT64 *pui64NodesRecov,
                          TKUINT64 *pui64DiscardedDocs, IF_DbRebuildStatus *pDbRebuild) = 0;
  // 10: checks a database's files through a handle of its own (the open
  // runs recovery as any open does). uiFlags: AMBX_CHECK_*. *ppDbInfo (may
  // be null) gets a reference to the figures once the database is open
  // (not written when the open fails). pDbCheckStatus (may be null) hears
  // progress and every corruption. A check of the index keys whose keys
  // outgrow its memory budget (64 MiB) keeps them in a scratch database,
  // made in the directory setTempDir named, else in the working directory,
  // and removed when the check ends. The DOM links of a collection whose
  // nodes outgrow their budget (32 MiB, about 470,000 nodes) go to a
  // scratch file in the same directory, which leaves no name behind.
  // Returns 0 for a sound database; TK_ERR_DATA_ERROR (0xC022) when any
  // corruption was reported (unless a status that already says the file is
  // damaged ended it); the status object's first non-zero status; the
  // open's failure (DB_ERR_HDR_CHECKSUM and the like: nothing reported);
  // TK_ERR_MEM; the scratch database's, the scratch file's (TK_ERR_DISK_FULL
  // among them) and the transactions' failures.
  virtual RCODE dbCheck(const char *pszDbFileName, const char *pszDataDir, const char *pszRflDir,
                        const char *pszPassword, TKUINT uiFlags, IF_DbInfo **ppDbInfo,
                        IF_DbCheckStatus *pDbCheckStatus) = 0;
  // 11-15: copy, rename, remove, restore and duplicate a handle.
  //
  // dbCopy makes a second database from a closed or open one: the source is
  // opened (recovery runs when it was closed), checkpointed, and held with
  // its database lock and write lock while the control file, the data and
  // rollback-log files and every log file of its log directory are copied.
  // Destination files are written in place: a longer one is cut to the
  // source's length, higher-numbered ones are kept, and the destination's
  // log directory is replaced as a whole. A failure deletes every file the
  // copy wrote and removes an emptied log directory. A destination that
  // names the source's control file (any spelling: links count) returns 0
  // and does nothing. DB_ERR_DATABASE_OPEN: the destination is open in this
  // process; TK_ERR_INVALID_PARM: the two log directories, or the two sets'
  // data files, are one (nothing is touched); TK_ERR_ACCESS_DENIED: another process holds the
  // destination's lock file; the source open's failure; the file and
  // directory failures; the progress object's status.
  //
  // dbRename gives a database a new name in its directory (a new name with
  // a directory part must name the same directory, else TK_ERR_INVALID_PARM).
  // It takes the lock files of both names first (TK_ERR_ACCESS_DENIED when
  // another process holds either; nothing is renamed), then renames the
  // control file, the data and rollback-log files up to the first missing
  // number of each series, and the log directory; the new name keeps the
  // lock file this call took and the old one is deleted. Without the
  // overwrite flag an existing control file of the new name gives
  // TK_ERR_RENAME_FAILED. Any failure (or a non-zero progress status) undoes
  // every rename done. Pairs of names that are one file rename nothing.
  // DB_ERR_DATABASE_OPEN when either name is open in this process.
  virtual RCODE dbCopy(const char *pszSrcDbName, const char *pszSrcDataDir,
                       const char *pszSrcRflDir, const char *pszDestDbName,
                       const char *pszDestDataDir, const char *pszDestRflDir,
                       IF_DbCopyStatus *ifpStatus) = 0;
  virtual RCODE dbRename(const char *pszDbName, const char *pszDataDir, const char *pszRflDir,
                         const char *pszNewDbName, bool bOverwriteDestOk,
                         IF_DbRenameStatus *ifpStatus) = 0;
  virtual RCODE dbRemove(const char *pszDbName, const char *pszDataDir, const char *pszRflDir,
                         bool bRemoveRflFiles) = 0;
  // Restores a database at pszDbPath from a full backup, then the
  // incremental backups that follow it in sequence (to the first missing
  // one), then, when the backed-up database kept its log files, replays
  // them through the client from where the backup was taken. Without a
  // client the data comes from disk: the backup set at pszBackupPath, the
  // "%08X.INC" sets beside it, and log files from the restored database's
  // own log directory (pszRflDir or the default), so a restore to a new
  // path replays nothing unless the log files were copied there. The
  // status object (may be null) hears progress and decides on errors.
  // Nothing is created at the path before the backup's header blocks have
  // checked out; a failure after that removes the partly restored
  // database. RESTORE_STOP at the end of a backup file returns 0 and leaves
  // what was restored so far, unopened. TK_ERR_INVALID_PARM with neither
  // client nor backup path; DB_ERR_ENCRYPTION_UNAVAILABLE for a non-empty
  // password (nothing created); DB_ERR_DATABASE_OPEN when the path is open
  // in this process; TK_ERR_ACCESS_DENIED when another process holds its
  // lock file; DB_ERR_UNSUPPORTED_VERSION, DB_ERR_HDR_CHECKSUM,
  // DB_ERR_BAD_HDR_FIELD (the backup's copy of the database header),
  // DB_ERR_INCONSISTENT_BACKUP, TK_ERR_ILLEGAL_OP (wrong backup type),
  // DB_ERR_INCREMENTAL_OUT_OF_SEQUENCE, DB_ERR_BACKUP_SERIAL_MISMATCH for a
  // wrong or damaged backup; DB_ERR_CALLBACK_ABORT when a progress report
  // inside a backup file answers RESTORE_STOP; the client's, the status
  // object's, the replay's and the open's failures.
  virtual RCODE dbRestore(const char *pszDbPath, const char *pszDataDir, const char *pszRflDir,
                          const char *pszBackupPath, const char *pszPassword,
                          IF_RestoreClient *pRestoreObj, IF_RestoreStatus *pRestoreStatus) = 0;
  virtual RCODE dbDup(IF_Db *ifpDbToDup, IF_Db **ppDb) = 0;
  // 16: the name of a check's corruption code (eCorruptionType): "OK" for
  // 0, "nu" for the unused 37, 43 and 72, "Unknown Error" outside 0-101.
  virtual const char *checkErrorToStr(TKINT iCheckErrorCode) = 0;
  // 17-29: streams, as the toolkit creators of the same names (umbo).
  virtual RCODE openBufferIStream(const char *pucBuffer, TKUINT uiLength,
                                  IF_PosIStream **ppIStream) = 0;
  virtual RCODE openFileIStream(const char *pszPath, IF_PosIStream **ppIStream) = 0;
  virtual RCODE openMultiFileIStream(const char *pszDirectory, const char *pszBaseName,
                                     IF_IStream **ppIStream) = 0;
  virtual RCODE openBufferedIStream(IF_IStream *pIStream, TKUINT uiBufferSize,
                                    IF_IStream **ppIStream) = 0;
  virtual RCODE openUncompressingIStream(IF_IStream *pIStream, IF_IStream **ppIStream) = 0;
  virtual RCODE openFileOStream(const char *pszFileName, bool bTruncateIfExists,
                                IF_OStream **ppOStream) = 0;
  virtual RCODE openMultiFileOStream(const char *pszDirectory, const char *pszBaseName,
                                     TKUINT uiMaxFileSize, bool bOkToOverwrite,
                                     IF_OStream **ppStream) = 0;
  virtual RCODE removeMultiFileStream(const char *pszDirectory, const char *pszBaseName) = 0;
  virtual RCODE openBufferedOStream(IF_OStream *pOStream, TKUINT uiBufferSize,
                                    IF_OStream **ppOStream) = 0;
  virtual RCODE openCompressingOStream(IF_OStream *pOStream, IF_OStream **ppOStream) = 0;
  virtual RCODE writeToOStream(IF_IStream *pIStream, IF_OStream *pOStream) = 0;
  virtual RCODE openBase64Encoder(IF_IStream *pInputStream, bool bInsertLineBreaks,
                                  IF_IStream **ppEncodedStream) = 0;
  virtual RCODE openBase64Decoder(IF_IStream *pInputStream, IF_IStream **ppDecodedStream) = 0;
  // 30-32: data vector, result set, query.
  virtual RCODE createIFDataVector(IF_DataVector **ifppDV) = 0;
  virtual RCODE createIFResultSet(IF_ResultSet **ifppResultSet) = 0;
  virtual RCODE createIFQuery(IF_Query **ifppQuery) = 0;
  // 33: frees toolkit memory handed to the caller and clears the pointer.
  virtual void freeMem(void **ppMem) = 0;
  // 34, 35: a limit that follows the machine's memory, or a fixed one (see
  // README, "Cache budget"). A failed memory reading keeps the old limit
  // and is returned; TK_ERR_UNSUPPORTED when memory cannot be read at all.
  // A failed preallocation sets the limit without it and is returned.
  virtual RCODE setDynamicMemoryLimit(TKUINT uiCacheAdjustPercent, TKUINT64 ui64CacheAdjustMin,
                                      TKUINT64 ui64CacheAdjustMax,
                                      TKUINT64 ui64CacheAdjustMinToLeave) = 0;
  virtual RCODE setHardMemoryLimit(TKUINT uiPercent, bool bPercentOfAvail, TKUINT64 ui64Min,
                                   TKUINT64 ui64Max, TKUINT64 ui64MinToLeave,
                                   bool bPreallocate) = 0;
  // 36: false.
  virtual bool getDynamicCacheSupported() = 0;
  // 37: fills the report (takes the cache manager's, block-cache,
  // node-cache and database-table mutexes one after the other). Always 0.
  virtual RCODE getCacheInfo(AMBX_CACHE_INFO *pCacheInfo) = 0;
  // 38, 39: kept for callers; does nothing, and false.
  virtual void enableCacheDebug(bool bDebug) = 0;
  virtual bool cacheDebugEnabled() = 0;
  // 40: closes the cached file handles idle for at least that many seconds
  // (0: all of them). Always 0.
  virtual RCODE closeUnusedFiles(TKUINT uiSeconds) = 0;
  // 41-45: statistics. startStats also sets a saved-query maximum of 0 to
  // 20, which stopStats takes back; getStats returns TK_ERR_MEM when the
  // copy cannot be made.
  virtual RCODE startStats() = 0;
  virtual RCODE stopStats() = 0;
  virtual RCODE resetStats() = 0;
  virtual RCODE getStats(AMBX_STATS *pDbStats) = 0;
  virtual void freeStats(AMBX_STATS *pDbStats) = 0;
  // 46, 47: the temporary directory. setTempDir returns the existence
  // test's status for a path that does not exist (TK_ERR_PATH_NOT_FOUND);
  // getTempDir (a 256-byte buffer) answers TK_ERR_PATH_NOT_FOUND with an
  // empty string before any setTempDir.
  virtual RCODE setTempDir(const char *pszPath) = 0;
  virtual RCODE getTempDir(char *pszPath) = 0;
  // 48-57: intervals in seconds, kept in milliseconds. The cache-cleanup
  // thread reads its interval once when the system starts; a later
  // setCacheCleanupInterval is reported but does not reach it. The
  // unused-cleanup interval and the maximum unused time are kept and
  // reported only.
  virtual void setCheckpointInterval(TKUINT uiSeconds) = 0;
  virtual TKUINT getCheckpointInterval() = 0;
  virtual void setCacheAdjustInterval(TKUINT uiSeconds) = 0;
  virtual TKUINT getCacheAdjustInterval() = 0;
  virtual void setCacheCleanupInterval(TKUINT uiSeconds) = 0;
  virtual TKUINT getCacheCleanupInterval() = 0;
  virtual void setUnusedCleanupInterval(TKUINT uiSeconds) = 0;
  virtual TKUINT getUnusedCleanupInterval() = 0;
  virtual void setMaxUnusedTime(TKUINT uiSeconds) = 0;
  virtual TKUINT getMaxUnusedTime() = 0;
  // 58: replaces the engine's logger (null: none). Waits, polling every
  // 100 ms, until every message begun through the old logger has ended, then
  // releases it and keeps a reference on the new one.
  virtual void setLogger(IF_LoggerClient *pLogger) = 0;
  // 59, 60: a flag kept and reported only.
  virtual void enableExtendedServerMemory(bool bEnable) = 0;
  virtual bool extendedServerMemoryEnabled() = 0;
  // 61: marks an open database as one that must be closed.
  virtual void deactivateOpenDb(const char *pszDbPath, const char *pszDataDir) = 0;
  // 62, 63: how many queries are kept for statistics (0: none).
  virtual void setQuerySaveMax(TKUINT uiMaxToSave) = 0;
  virtual TKUINT getQuerySaveMax() = 0;
  // 64, 65: the block cache's dirty limits in bytes (maximum 0: automatic).
  virtual void setDirtyCacheLimits(TKUINT64 ui64MaxDirty, TKUINT64 ui64LowDirty) = 0;
  virtual void getDirtyCacheLimits(TKUINT64 *pui64MaxDirty, TKUINT64 *pui64LowDirty) = 0;
  // 66: a snapshot of the process's threads (see AmbGetThreadInfo).
  virtual RCODE getThreadInfo(IF_ThreadInfo **ifppThreadInfo) = 0;
  // 67, 68: event clients. A category above AMBX_EVENT_UPDATES gives
  // TK_ERR_UNSUPPORTED; TK_ERR_MEM. A new client is called before the
  // older ones; the list keeps a reference on it. Deregistering a client
  // that is not registered does nothing.
  virtual RCODE registerForEvent(eEventCategory eCategory, IF_EventClient *ifpEventClient) = 0;
  virtual void deregisterForEvent(eEventCategory eCategory, IF_EventClient *ifpEventClient) = 0;
  // 69: the phonetic codes of the stream's next word (f_getNextMetaphone):
  // TK_ERR_EOF when no word is left, TK_ERR_BAD_UTF8, the stream's failure.
  virtual RCODE getNextMetaphone(IF_IStream *ifpIStream, TKUINT *puiMetaphone,
                                 TKUINT *puiAltMetaphone) = 0;
  // 70-72: text comparison under a language's collation.
  virtual RCODE compareUTF8Strings(const TKBYTE *pucLString, TKUINT uiLStrBytes, bool bLeftWild,
                                   const TKBYTE *pucRString, TKUINT uiRStrBytes, bool bRightWild,
                                   TKUINT uiCompareRules, TKUINT uiLanguage, TKINT *piResult) = 0;
  virtual RCODE compareUnicodeStrings(const TKUINT16 *puzLString, TKUINT uiLStrBytes,
                                      bool bLeftWild, const TKUINT16 *puzRString,
                                      TKUINT uiRStrBytes, bool bRightWild, TKUINT uiCompareRules,
                                      TKUINT uiLanguage, TKINT *piResult) = 0;
  virtual RCODE utf8IsSubStr(const TKBYTE *pszString, const TKBYTE *pszSubString,
                             TKUINT uiCompareRules, TKUINT uiLanguage, bool *pbExists) = 0;
  // 73-79: Unicode character helpers (umbo/text/text.h).
  virtual bool uniIsUpper(TKUINT16 uzChar) = 0;
  virtual bool uniIsLower(TKUINT16 uzChar) = 0;
  virtual bool uniIsAlpha(TKUINT16 uzChar) = 0;
  virtual bool uniIsDecimalDigit(TKUINT16 uzChar) = 0;
  virtual TKUINT16 uniToLower(TKUINT16 uzChar) = 0;
  virtual RCODE nextUCS2Char(const TKBYTE **ppszUTF8, const TKBYTE *pszEndOfUTF8String,
                             TKUINT16 *puzChar) = 0;
  virtual RCODE numUCS2Chars(const TKBYTE *pszUTF8, TKUINT *puiNumChars) = 0;
  // 80: waits until the database is closed by every user.
  virtual RCODE waitToClose(const char *pszDbPath) = 0;
  // 81, 82: node and B-tree statistics collectors (see IF_BTreeInfo);
  // TK_ERR_MEM.
  virtual RCODE createIFNodeInfo(IF_NodeInfo **ifppNodeInfo) = 0;
  virtual RCODE createIFBTreeInfo(IF_BTreeInfo **ifppBTreeInfo) = 0;
  // 83: empties both caches as far as their users allow (null: no handle);
  // the limit is the same afterwards. The block cache's status.
  virtual RCODE clearCache(IF_Db *pDb) = 0;
  // 84: opens a database for reading only, for storage the caller cannot
  // write (a read-only file system, a snapshot, another user's folder).
  // Nothing is written or created: the files are opened read-only; the
  // lock file, when it exists, is opened read-only and locked shared, so a
  // writer in another process is refused while the handle lives and the
  // open is refused (TK_ERR_ACCESS_DENIED) while a writer holds it (a
  // database without a lock file is read unlocked); no checkpoint,
  // maintenance or index-build thread runs. Update transactions give
  // DB_ERR_OPENED_READ_ONLY, and so does a dbOpen of the same database while
  // it is open read-only here; a database open for writing here gives
  // DB_ERR_DATABASE_OPEN. A database that needs recovery gives
  // DB_ERR_NEEDS_RECOVERY (it is left as it is: open it for writing, where
  // it can be written). Otherwise the statuses of dbOpen; a control file
  // the caller may not read gives TK_ERR_ACCESS_DENIED.
  virtual RCODE dbOpenReadOnly(const char *pszFilePath, const char *pszDataDir,
                               const char *pszRflDir, const char *pszPassword, IF_Db **ppDb) = 0;
};

// ---------------------------------------------------------------------------
// Database handle
// ---------------------------------------------------------------------------

// Transaction types of a handle.
enum eDbTransType { AMBX_NO_TRANS = 0, AMBX_READ_TRANS = 1, AMBX_UPDATE_TRANS = 2 };

// Kinds of node in a document. An attribute handle has type ATTRIBUTE_NODE;
// the node it is read from is its element. A query step's node type may
// also be AMBX_ANY_NODE_TYPE: the fixed 32-bit type holds that code too
// (and promotes to int, as the type always has).
enum eDomNodeType : TKINT32 {
  INVALID_NODE = 0,
  DOCUMENT_NODE = 1,
  ELEMENT_NODE = 2,
  DATA_NODE = 3,
  COMMENT_NODE = 4,
  CDATA_SECTION_NODE = 5,
  ANNOTATION_NODE = 6,
  PROCESSING_INSTRUCTION_NODE = 7,
  ATTRIBUTE_NODE = 8
};

// Where a new node goes relative to the node it is created from.
enum eNodeInsertLoc {
  AMBX_ROOT = 0,
  AMBX_FIRST_CHILD = 1,
  AMBX_LAST_CHILD = 2,
  AMBX_PREV_SIB = 3,
  AMBX_NEXT_SIB = 4,
  AMBX_ATTRIBUTE = 5,
  // The same places under the names the registry is written with.
  FIRST_CHILD_LOC = AMBX_FIRST_CHILD,
  LAST_CHILD_LOC = AMBX_LAST_CHILD,
  PREV_SIBLING_LOC = AMBX_PREV_SIB,
  NEXT_SIBLING_LOC = AMBX_NEXT_SIB
};

// The type of a node's or attribute's value. It is never stored with the
// value: it comes from the node header, the attribute item or the caller.
// Definition documents spell them "nodata", "string", "integer", "binary".
enum eNodeDataType {
  NO_DATA_TYPE = 0,
  TEXT_DATA_TYPE = 1,
  NUMBER_DATA_TYPE = 2,
  BINARY_DATA_TYPE = 3
};

// Forms the text readers deliver. Byte lengths include the terminator: one
// 16-bit zero for TEXT_FORM_UTF16 (2 bytes per character), one NUL for
// TEXT_FORM_UTF8.
enum eAmbxTextType { TEXT_FORM_UTF16 = 1, TEXT_FORM_UTF8 = 2 };

// ---------------------------------------------------------------------------
// DOM nodes
// ---------------------------------------------------------------------------

// A DOM node handle: one version of one cached node, or one attribute of an
// element (an attribute handle, node type ATTRIBUTE_NODE). Handed out by
// the database handle (getNode, createDocument, ...) and by other nodes,
// with one reference; Release gives the object back to the engine's free
// list at 0. A handle belongs to its database handle's thread: reference
// counts and the operations are not thread-safe.
//
// Every operation takes the database handle first; it must be a handle on
// the node's database (else TK_ERR_ILLEGAL_OP, 0xC026). Reads run in the
// handle's transaction or in a read transaction of their own; changes run
// in the handle's update transaction (DB_ERR_READ_TRANS_UPDATE, 0xD116, in
// a read transaction) or in an update transaction of their own, committed
// on success and aborted on failure. A transaction that must be aborted
// returns its abort status at once. A handle whose version is stale is
// moved to the version the transaction sees first; a node that no longer
// exists gives DB_ERR_NODE_DELETED (0xD206). Out handles are in/out: the
// handle they held is released, or refreshed in place when it stands on
// the node asked for.
//
// Operations this build cannot perform yet return TK_ERR_UNSUPPORTED
// (0xC05F); the README lists them. Slots follow the five of F_Object, in
// this order.
class IF_DOMNode : public F_Object {
public:
  ~IF_DOMNode() override {}

  // ---- Tree edits ----
  virtual RCODE createNode(IF_Db *pDb, eDomNodeType eNodeType, TKUINT uiNameId,
                           eNodeInsertLoc eLocation, IF_DOMNode **ppNewNode,
                           TKUINT64 *pui64NodeId) = 0;
  virtual RCODE createChildElement(IF_Db *pDb, TKUINT uiChildElementNameId,
                                   eNodeInsertLoc eLocation, IF_DOMNode **ppNewChildElementNode,
                                   TKUINT64 *pui64NodeId) = 0;
  virtual RCODE deleteNode(IF_Db *pDb) = 0;
  virtual RCODE deleteChildren(IF_Db *pDb, TKUINT uiNameId) = 0;
  // The attribute handle of the element's attribute uiAttrNameId, made
  // when the element lacks it (no log packet and no key update for one it
  // has). TK_ERR_ILLEGAL_OP on a node that is not an element;
  // DB_ERR_ATTRIBUTE_PURGED (0xD102) for a purged definition; the
  // dictionary's DB_ERR_BAD_ATTRIBUTE_NUMBER (0xD110) for an undefined one;
  // TK_ERR_MEM. Failures after the transaction rule make the transaction
  // must-abort.
  virtual RCODE createAttribute(IF_Db *pDb, TKUINT uiAttrNameId, IF_DOMNode **ppAttrNode) = 0;

  // ---- Attributes as nodes, tests ----
  virtual RCODE getFirstAttribute(IF_Db *pDb, IF_DOMNode **ppAttrNode) = 0;
  virtual RCODE getLastAttribute(IF_Db *pDb, IF_DOMNode **ppAttrNode) = 0;
  virtual RCODE getAttribute(IF_Db *pDb, TKUINT uiAttrNameId, IF_DOMNode **ppAttrNode) = 0;
  // Deletes the element's attribute uiAttrNameId; 0 when it has none.
  // TK_ERR_ILLEGAL_OP on a node that is not an element; DB_ERR_DELETE_REFUSED
  // (0xD17C) for a read-only or undeletable attribute (the transaction then
  // must be aborted).
  virtual RCODE deleteAttribute(IF_Db *pDb, TKUINT uiAttrNameId) = 0;
  virtual RCODE hasAttribute(IF_Db *pDb, TKUINT uiAttrNameId, IF_DOMNode **ppAttrNode) = 0;
  virtual RCODE hasAttributes(IF_Db *pDb, bool *pbHasAttrs) = 0;
  virtual RCODE hasNextSibling(IF_Db *pDb, bool *pbHasNextSibling) = 0;
  virtual RCODE hasPreviousSibling(IF_Db *pDb, bool *pbHasPreviousSibling) = 0;
  virtual RCODE hasChildren(IF_Db *pDb, bool *pbHasChildren) = 0;
  virtual RCODE isNamespaceDecl(IF_Db *pDb, bool *pbIsNamespaceDecl) = 0;

  // ---- Identity ----
  // The type of the handle's version as it is (no transaction, no
  // freshness check): ATTRIBUTE_NODE for an attribute handle,
  // INVALID_NODE for a handle on no node.
  virtual eDomNodeType getNodeType() = 0;
  virtual RCODE getNodeId(IF_Db *pDb, TKUINT64 *pui64NodeId) = 0;
  virtual RCODE getParentId(IF_Db *pDb, TKUINT64 *pui64ParentId) = 0;
  virtual RCODE getDocumentId(IF_Db *pDb, TKUINT64 *pui64DocumentId) = 0;
  virtual RCODE getPrevSibId(IF_Db *pDb, TKUINT64 *pui64PrevSibId) = 0;
  virtual RCODE getNextSibId(IF_Db *pDb, TKUINT64 *pui64NextSibId) = 0;
  virtual RCODE getFirstChildId(IF_Db *pDb, TKUINT64 *pui64FirstChildId) = 0;
  virtual RCODE getLastChildId(IF_Db *pDb, TKUINT64 *pui64LastChildId) = 0;
  virtual RCODE getNameId(IF_Db *pDb, TKUINT *puiNameId) = 0;
  virtual RCODE getEncDefId(IF_Db *pDb, TKUINT *puiEncDefId) = 0;
  virtual RCODE getDataType(IF_Db *pDb, TKUINT *puiDataType) = 0;

  // ---- Value reads ----
  // Each runs in the handle's transaction or a read transaction of its own
  // (the streams need one: DB_ERR_NO_TRANS_ACTIVE 0xD120). An attribute
  // handle reads its item; an element with data children its first data
  // child (TK_ERR_DATA_ERROR 0xC022 when the count names none); documents
  // and processing instructions have no value (TK_ERR_UNSUPPORTED).
  // Numbers: text is read as decimal or 0x-hexadecimal (DB_ERR_BAD_DIGIT
  // 0xD18C otherwise); a negative value for an unsigned type and one below
  // the type's range is DB_ERR_NUMBER_OVERFLOW (0xD18E), one above it
  // TK_ERR_NUM_OVERFLOW (0xC020). Text: a number reads as its decimal
  // text, binary as Base64; the character count and the bytes with the
  // terminator are reported (no buffer: the size needed); a short buffer
  // holds the text cut one character short of what would fit and gives
  // TK_ERR_BUFFER_OVERFLOW (0xC01C). Text without characters reads as 0
  // characters and 0 bytes in UTF-8 (a NUL is written into a buffer of at
  // least one byte) and as the 2-byte terminator in 16-bit form. The
  // allocating forms give memory the caller frees with f_free (null for no
  // text); the growable-buffer forms replace the buffer's contents.
  // getBinary decodes a text value's Base64; without a buffer it gives the
  // stored length. A failed getDataLength leaves the transaction to be
  // aborted. TK_ERR_MEM.
  virtual RCODE getDataLength(IF_Db *pDb, TKUINT *puiLength) = 0;
  virtual RCODE getUINT32(IF_Db *pDb, TKUINT32 *pui32Value) = 0;
  virtual RCODE getUINT(IF_Db *pDb, TKUINT *puiValue) = 0;
  virtual RCODE getUINT64(IF_Db *pDb, TKUINT64 *pui64Value) = 0;
  virtual RCODE getINT32(IF_Db *pDb, TKINT32 *pi32Value) = 0;
  virtual RCODE getINT(IF_Db *pDb, TKINT *piValue) = 0;
  virtual RCODE getINT64(IF_Db *pDb, TKINT64 *pi64Value) = 0;
  virtual RCODE getMetaValue(IF_Db *pDb, TKUINT64 *pui64Value) = 0;
  virtual RCODE getUnicodeChars(IF_Db *pDb, TKUINT *puiNumChars) = 0;
  virtual RCODE getUnicode(IF_Db *pDb, TKUINT16 *puzValueBuffer, TKUINT uiBufferSize,
                           TKUINT uiCharOffset, TKUINT uiMaxCharsRequested,
                           TKUINT *puiCharsReturned, TKUINT *puiBufferBytesUsed) = 0;
  virtual RCODE getUnicode(IF_Db *pDb, TKUINT16 **ppuzUnicodeValue) = 0;
  virtual RCODE getUnicode(IF_Db *pDb, F_DynaBuf *pDynaBuf) = 0;
  virtual RCODE getUTF8(IF_Db *pDb, TKBYTE *pszValueBuffer, TKUINT uiBufferSize,
                        TKUINT uiCharOffset, TKUINT uiMaxCharsRequested, TKUINT *puiCharsReturned,
                        TKUINT *puiBufferBytesUsed) = 0;
  virtual RCODE getUTF8(IF_Db *pDb, TKBYTE **ppszUTF8Value) = 0;
  virtual RCODE getUTF8(IF_Db *pDb, F_DynaBuf *pDynaBuf) = 0;
  virtual RCODE getBinary(IF_Db *pDb, void *pvValue, TKUINT uiByteOffset, TKUINT uiBytesRequested,
                          TKUINT *puiBytesReturned) = 0;
  virtual RCODE getBinary(IF_Db *pDb, F_DynaBuf *pDynaBuf) = 0;

  // ---- Attribute value reads (each form with a default follows its plain
  // form) ----
  // On an element handle: TK_ERR_ILLEGAL_OP on another node;
  // DB_ERR_DOM_NOT_FOUND (0xD204) without the attribute, which the default
  // forms turn into the default. Numbers and text as above; the binary
  // forms give the stored bytes as they are.
  virtual RCODE getAttributeValueUINT32(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT32 *pui32Num) = 0;
  virtual RCODE getAttributeValueUINT32(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT32 *pui32Num,
                                        TKUINT32 ui32NotFoundDefault) = 0;
  virtual RCODE getAttributeValueUINT(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT *puiNum) = 0;
  virtual RCODE getAttributeValueUINT(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT *puiNum,
                                      TKUINT uiNotFoundDefault) = 0;
  virtual RCODE getAttributeValueUINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT64 *pui64Num) = 0;
  virtual RCODE getAttributeValueUINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT64 *pui64Num,
                                        TKUINT64 ui64NotFoundDefault) = 0;
  virtual RCODE getAttributeValueINT(IF_Db *pDb, TKUINT uiAttrNameId, TKINT *piNum) = 0;
  virtual RCODE getAttributeValueINT(IF_Db *pDb, TKUINT uiAttrNameId, TKINT *piNum,
                                     TKINT iNotFoundDefault) = 0;
  virtual RCODE getAttributeValueINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKINT64 *pi64Num) = 0;
  virtual RCODE getAttributeValueINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKINT64 *pi64Num,
                                       TKINT64 i64NotFoundDefault) = 0;
  virtual RCODE getAttributeValueUnicode(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT16 *puzValueBuffer,
                                         TKUINT uiBufferSize, TKUINT *puiCharsReturned,
                                         TKUINT *puiBufferBytesUsed) = 0;
  virtual RCODE getAttributeValueUnicode(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT16 **ppuzValue) = 0;
  virtual RCODE getAttributeValueUnicode(IF_Db *pDb, TKUINT uiAttrNameId, F_DynaBuf *pDynaBuf) = 0;
  virtual RCODE getAttributeValueUTF8(IF_Db *pDb, TKUINT uiAttrNameId, TKBYTE *pszValueBuffer,
                                      TKUINT uiBufferSize, TKUINT *puiCharsReturned,
                                      TKUINT *puiBufferBytesUsed) = 0;
  virtual RCODE getAttributeValueUTF8(IF_Db *pDb, TKUINT uiAttrNameId, TKBYTE **ppszValue) = 0;
  virtual RCODE getAttributeValueUTF8(IF_Db *pDb, TKUINT uiAttrNameId, F_DynaBuf *pDynaBuf) = 0;
  virtual RCODE getAttributeValueBinary(IF_Db *pDb, TKUINT uiAttrNameId, void *pvValue,
                                        TKUINT uiBufferSize, TKUINT *puiValueLength) = 0;
  virtual RCODE getAttributeValueBinary(IF_Db *pDb, TKUINT uiAttrNameId, F_DynaBuf *pDynaBuf) = 0;

  // ---- Value changes ----
  // Each runs in the handle's update transaction or one of its own
  // (DB_ERR_READ_TRANS_UPDATE 0xD116 in a read transaction) and writes one
  // log packet. A value may be handed over in pieces: every call but the
  // last with bLast clear, inside one update transaction (a commit with a
  // value still pending gives DB_ERR_INPUT_PENDING 0xD186 and aborts);
  // while one is pending, changes of other nodes of the database are
  // refused with DB_ERR_INPUT_PENDING. An element's value goes to its data
  // child when it has one or is given one in pieces. Refusals before
  // anything changed: TK_ERR_UNSUPPORTED (document nodes; attribute handles
  // in pieces; the meta value of a node that is not an element),
  // DB_ERR_BAD_DATA_TYPE (0xD193), DB_ERR_READ_ONLY (0xD194),
  // TK_ERR_ILLEGAL_OP (a type a comment, CDATA or data node does not take),
  // TK_ERR_BAD_UTF8 (0xC501). A failure after the node changed, and every
  // failure that ends a value given in pieces, leaves the transaction to be
  // aborted. A number set on a text node is stored as its decimal text,
  // bytes set on a text node as their Base64 text. The encryption id must
  // be 0 (no cipher exists).
  virtual RCODE setUINT(IF_Db *pDb, TKUINT uiValue, TKUINT uiEncDefId) = 0;
  virtual RCODE setUINT64(IF_Db *pDb, TKUINT64 ui64Value, TKUINT uiEncDefId) = 0;
  virtual RCODE setINT(IF_Db *pDb, TKINT iValue, TKUINT uiEncDefId) = 0;
  virtual RCODE setINT64(IF_Db *pDb, TKINT64 i64Value, TKUINT uiEncDefId) = 0;
  virtual RCODE setMetaValue(IF_Db *pDb, TKUINT64 ui64Value) = 0;
  virtual RCODE setUnicode(IF_Db *pDb, const TKUINT16 *puzValue, TKUINT uiValueLength, bool bLast,
                           TKUINT uiEncDefId) = 0;
  virtual RCODE setUTF8(IF_Db *pDb, const TKBYTE *pszValue, TKUINT uiValueLength, bool bLast,
                        TKUINT uiEncDefId) = 0;
  virtual RCODE setBinary(IF_Db *pDb, const void *pvValue, TKUINT uiValueLength, bool bLast,
                          TKUINT uiEncDefId) = 0;
  virtual RCODE setAttributeValueUINT(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT uiValue,
                                      TKUINT uiEncDefId) = 0;
  virtual RCODE setAttributeValueUINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT64 ui64Value,
                                        TKUINT uiEncDefId) = 0;
  virtual RCODE setAttributeValueINT(IF_Db *pDb, TKUINT uiAttrNameId, TKINT iValue,
                                     TKUINT uiEncDefId) = 0;
  virtual RCODE setAttributeValueINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKINT64 i64Value,
                                       TKUINT uiEncDefId) = 0;
  virtual RCODE setAttributeValueUnicode(IF_Db *pDb, TKUINT uiAttrNameId, const TKUINT16 *puzValue,
                                         TKUINT uiEncDefId) = 0;
  virtual RCODE setAttributeValueUTF8(IF_Db *pDb, TKUINT uiAttrNameId, const TKBYTE *pucValue,
                                      TKUINT uiLength, TKUINT uiEncDefId) = 0;
  virtual RCODE setAttributeValueBinary(IF_Db *pDb, TKUINT uiAttrNameId, const void *pvValue,
                                        TKUINT uiLength, TKUINT uiEncDefId) = 0;

  // ---- Navigation ----
  // Each step follows one stored link. DB_ERR_DOM_NOT_FOUND only where the
  // link is 0 (no such node, the end of the children or of the documents).
  // A link that names a node missing from the collection, or a node that
  // does not stand where the link puts it (a child whose parent is another
  // node, a sibling of another parent, a parent of another document or of
  // a kind that has no children, a document link to a node that is no
  // root, a node of a kind that cannot stand there), is damage:
  // TK_ERR_DATA_ERROR, logged once ("Database (path) is damaged: the
  // <link> link of node N of logical file C leads to node M, <what is
  // wrong>"). The same holds for the data child an element's value reads
  // from. A walk over several steps also ends with TK_ERR_DATA_ERROR where
  // links lead back to a node passed.
  virtual RCODE getDocumentNode(IF_Db *pDb, IF_DOMNode **ppDocument) = 0;
  virtual RCODE getNextDocument(IF_Db *pDb, IF_DOMNode **ppNextDocument) = 0;
  virtual RCODE getPreviousDocument(IF_Db *pDb, IF_DOMNode **ppPrevDocument) = 0;
  virtual RCODE getParentNode(IF_Db *pDb, IF_DOMNode **ppParent) = 0;
  virtual RCODE getFirstChild(IF_Db *pDb, IF_DOMNode **ppFirstChild) = 0;
  virtual RCODE getLastChild(IF_Db *pDb, IF_DOMNode **ppLastChild) = 0;
  virtual RCODE getNextSibling(IF_Db *pDb, IF_DOMNode **ppNextSibling) = 0;
  virtual RCODE getPreviousSibling(IF_Db *pDb, IF_DOMNode **ppPrevSibling) = 0;
  virtual RCODE getChild(IF_Db *pDb, eDomNodeType eNodeType, IF_DOMNode **ppChild) = 0;
  virtual RCODE getChildElement(IF_Db *pDb, TKUINT uiElementNameId, IF_DOMNode **ppChild,
                                TKUINT uiSearchFlags) = 0;
  virtual RCODE getSiblingElement(IF_Db *pDb, TKUINT uiElementNameId, bool bNext,
                                  IF_DOMNode **ppSibling) = 0;
  virtual RCODE getAncestorElement(IF_Db *pDb, TKUINT uiElementNameId, IF_DOMNode **ppAncestor) = 0;
  virtual RCODE getDescendantElement(IF_Db *pDb, TKUINT uiElementNameId,
                                     IF_DOMNode **ppDescendant) = 0;
  virtual RCODE insertBefore(IF_Db *pDb, IF_DOMNode *pNewChild, IF_DOMNode *pRefChild) = 0;

  // ---- Prefixes, names ----
  virtual RCODE getPrefix(IF_Db *pDb, TKUINT16 *puzPrefixBuffer, TKUINT uiBufferSize,
                          TKUINT *puiCharsReturned) = 0;
  virtual RCODE getPrefix(IF_Db *pDb, char *pszPrefixBuffer, TKUINT uiBufferSize,
                          TKUINT *puiCharsReturned) = 0;
  virtual RCODE getPrefixId(IF_Db *pDb, TKUINT *puiPrefixId) = 0;
  // The prefix of an element or attribute by name; null or an empty name
  // sets no prefix (as setPrefixId with 0). A name needs the dictionary's
  // prefix names, which this build does not have: TK_ERR_UNSUPPORTED.
  // Otherwise as setPrefixId.
  virtual RCODE setPrefix(IF_Db *pDb, const TKUINT16 *puzPrefix) = 0;
  virtual RCODE setPrefix(IF_Db *pDb, const char *pszPrefix) = 0;
  // The prefix of an element or attribute; the same id again changes
  // nothing. DB_ERR_READ_ONLY (0xD194) for a read-only node or attribute;
  // TK_ERR_ILLEGAL_OP for other node types; DB_ERR_DOM_NOT_FOUND for an
  // attribute that is gone; DB_ERR_BAD_PREFIX (0xD101) for an undefined
  // prefix, and for 0 on one that has a prefix (a prefix cannot be
  // removed).
  virtual RCODE setPrefixId(IF_Db *pDb, TKUINT uiPrefixId) = 0;
  virtual RCODE getNamespaceURI(IF_Db *pDb, TKUINT16 *puzNamespaceURIBuffer, TKUINT uiBufferSize,
                                TKUINT *puiCharsReturned) = 0;
  virtual RCODE getNamespaceURI(IF_Db *pDb, char *pszNamespaceURIBuffer, TKUINT uiBufferSize,
                                TKUINT *puiCharsReturned) = 0;
  virtual RCODE getLocalName(IF_Db *pDb, TKUINT16 *puzLocalNameBuffer, TKUINT uiBufferSize,
                             TKUINT *puiCharsReturned) = 0;
  virtual RCODE getLocalName(IF_Db *pDb, char *pszLocalNameBuffer, TKUINT uiBufferSize,
                             TKUINT *puiCharsReturned) = 0;
  virtual RCODE getQualifiedName(IF_Db *pDb, TKUINT16 *puzQualifiedNameBuffer, TKUINT uiBufferSize,
                                 TKUINT *puiCharsReturned) = 0;
  virtual RCODE getQualifiedName(IF_Db *pDb, char *pszQualifiedNameBuffer, TKUINT uiBufferSize,
                                 TKUINT *puiCharsReturned) = 0;
  virtual RCODE getCollection(IF_Db *pDb, TKUINT *puiCollection) = 0;

  // ---- Annotations ----
  virtual RCODE createAnnotation(IF_Db *pDb, IF_DOMNode **ppAnnotation, TKUINT64 *pui64NodeId) = 0;
  virtual RCODE getAnnotation(IF_Db *pDb, IF_DOMNode **ppAnnotation) = 0;
  virtual RCODE getAnnotationId(IF_Db *pDb, TKUINT64 *pui64AnnotationId) = 0;
  virtual RCODE hasAnnotation(IF_Db *pDb, bool *pbHasAnnotation) = 0;

  // ---- Streams, comparison ----
  virtual RCODE getIStream(IF_Db *pDb, IF_PosIStream **ppIStream, TKUINT *puiDataType,
                           TKUINT *puiDataLength) = 0;
  virtual RCODE getTextIStream(IF_Db *pDb, IF_PosIStream **ppIStream, TKUINT *puiNumChars) = 0;
  // *puiCompareResult: 1 when the nodes differ (the first difference's
  // text in the buffer), else 0.
  virtual RCODE compareNode(IF_DOMNode *pNode, IF_Db *pDb1, IF_Db *pDb2, char *pszErrBuff,
                            TKUINT uiErrBuffLen, TKUINT *puiCompareResult) = 0;
  virtual RCODE isDataLocalToNode(IF_Db *pDb, bool *pbDataIsLocal) = 0;
};

// ---------------------------------------------------------------------------
// XML import and export (IF_Db slots 65-67)
// ---------------------------------------------------------------------------

// Input encodings of the import. Every document starts in byte mode (each
// byte one character, 0-255); an XML declaration with encoding "UTF-8"
// switches to UTF-8 (sequences of one to three bytes) from the next line on.
// A UTF-8 byte-order mark at the start of the input is passed over and makes
// the first document UTF-8 from its first line; the byte-order marks of
// UTF-16 and UTF-32 there are refused with kind 29 at line 1, column 0.
enum eXMLEncoding { AMBX_XML_UTF8 = 0, AMBX_XML_BYTE_MODE = 1 };

// What went wrong where an import reports DB_ERR_XML_SYNTAX (and for kind 35
// TK_ERR_UNSUPPORTED, for 41-46 the status of the node's creation).
enum eXMLParseError {
  XML_NO_ERROR = 0,
  XML_ERR_BAD_CONTENT_MARKUP = 1,     // '<' in content not followed by a name,
                                      // "?", "!--", "![CDATA[" or "/"
  XML_ERR_XMLNS_IN_ELEMENT_NAME = 2,  // a tag named "xmlns" or "xmlns:..."
  XML_ERR_ELEMENT_NAME_MISMATCH = 3,  // end tag does not match its start tag
  XML_ERR_PREFIX_NOT_DEFINED = 4,     // prefix not declared
  XML_ERR_EXPECTING_GT = 5,           // '>' expected
  XML_ERR_EXPECTING_ELEMENT_LT = 6,   // '<' expected at an element's start
  XML_ERR_EXPECTING_EQ = 7,           // '=' expected
  XML_ERR_MULTIPLE_XMLNS_DECLS = 8,   // two default declarations in one tag
  XML_ERR_MULTIPLE_PREFIX_DECLS = 9,  // one prefix declared twice in one tag
  XML_ERR_EXPECTING_QUEST_GT = 10,    // "?>" expected after the XML declaration
  XML_ERR_INVALID_XML_MARKUP = 11,    // unknown markup declaration
  XML_ERR_MUST_HAVE_ONE_ATT_DEF = 12, // attribute-list declaration without definitions
  XML_ERR_EXPECTING_NDATA = 13,       // "NDATA" expected
  XML_ERR_EXPECTING_SYSTEM_OR_PUBLIC = 14,
  XML_ERR_EXPECTING_LPAREN = 15,        // '(' expected
  XML_ERR_BAD_LIST_SEPARATOR = 16,      // bad separator in a list
  XML_ERR_EMPTY_NAME_TOKEN = 17,        // empty name token in an enumeration
  XML_ERR_INVALID_ATT_TYPE = 18,        // unknown attribute type
  XML_ERR_INVALID_DEFAULT_DECL = 19,    // bad attribute default
  XML_ERR_EXPECTING_PCDATA = 20,        // '#' not followed by "PCDATA"
  XML_ERR_EXPECTING_ASTERISK = 21,      // ")*" expected after a mixed list with names
  XML_ERR_MISPLACED_RPAREN = 22,        // ')' that does not follow an item
  XML_ERR_MIXED_CHOICE_AND_SEQ = 23,    // '|' and ',' in one group
  XML_ERR_XML_PI_TARGET = 24,           // processing-instruction target "xml..."
  XML_ERR_ILLEGAL_FIRST_NAME_CHAR = 25, // a name must start with a letter or '_'
  XML_ERR_ILLEGAL_COLON_IN_NAME = 26,   // second colon in a qualified name
  XML_ERR_EXPECTING_VERSION = 27,       // "version" expected
  XML_ERR_INVALID_VERSION_NUM = 28,     // version other than 1.0
  // Not UTF-8 or US-ASCII. Not called XML_ERR_UNSUPPORTED_ENCODING: libxml2
  // declares that name, and programs may include both headers.
  XML_ERR_ENCODING_NOT_SUPPORTED = 29,
  XML_ERR_EXPECTING_YES_OR_NO = 30,    // standalone other than yes or no
  XML_ERR_QUOTE_BEFORE_EOL = 31,       // literal not closed on its line
  XML_ERR_EXPECTING_SEMI = 32,         // ';' expected after an entity name
  XML_ERR_UNTERMINATED_CHAR_REF = 33,  // character reference not terminated
  XML_ERR_INVALID_CHAR_REF = 34,       // bad digit or value of a character reference
  XML_ERR_UNSUPPORTED_ENTITY = 35,     // unknown entity (TK_ERR_UNSUPPORTED)
  XML_ERR_EXPECTING_QUOTE = 36,        // quote expected
  XML_ERR_INVALID_PUBLIC_ID_CHAR = 37, // character not allowed in a public id
  XML_ERR_EXPECTING_WHITESPACE = 38,   // white space required
  XML_ERR_BAD_BINARY_ELEMENT = 39,     // bad binary element content
  XML_ERR_BAD_BINARY_ATTRIBUTE = 40,   // bad binary attribute value
  XML_ERR_CREATING_CDATA_NODE = 41,
  XML_ERR_CREATING_COMMENT_NODE = 42,
  XML_ERR_CREATING_PI_NODE = 43,
  XML_ERR_CREATING_DATA_NODE = 44,
  XML_ERR_CREATING_ROOT_ELEMENT = 45,
  XML_ERR_CREATING_ELEMENT_NODE = 46
};

// An import's statistics. The caller's record gets the counters from
// ui64Bytes to ui64Documents added after every document imported; the
// error fields are written only when an import fails.
struct AMBX_IMPORT_STATS {
  TKUINT64 ui64Lines;          // lines read (kept by the importer, not added here)
  TKUINT64 ui64Bytes;          // bytes read from the stream
  TKUINT64 ui64Attributes;     // attributes read
  TKUINT64 ui64Elements;       // elements created
  TKUINT64 ui64Texts;          // text values stored (not numbers or binary values)
  TKUINT64 ui64Documents;      // documents (top-level elements) imported
  TKUINT64 ui64ErrLineNum;     // line of the error (from 1 in each document)
  TKUINT64 ui64ErrLineOffset;  // character position in that line, from 0
  TKUINT32 eErrorType;         // eXMLParseError; 0 when the failure has none
  TKUINT64 ui64ErrLineFilePos; // stream offset of the error line's first byte
  TKUINT64 ui64ErrLineBytes;   // bytes of the error line read
  TKUINT32 eXMLEncoding;       // the declared eXMLEncoding; 0 without a declaration
};

// Layout levels of exportXML.
enum eExportFormatType {
  AMBX_EXPORT_NO_FORMAT = 0,  // no line ends or TABs added
  AMBX_EXPORT_NEW_LINE = 1,   // a line end before tags
  AMBX_EXPORT_INDENT = 2,     // and one TAB per nesting level after it
  AMBX_EXPORT_INDENT_DATA = 3 // and comments on their own line, and the
                              // nesting level's TABs after every line end
                              // inside a value or comment
};

// Kinds of backup: a full backup copies every block; an incremental one
// only those changed since the last backup recorded in the header.
enum eDbBackupType { AMBX_FULL_BACKUP = 0, AMBX_INCREMENTAL_BACKUP = 1 };

// The receiver of a backup stream. Called from the backup's stream thread,
// in stream order. A non-zero status ends the backup with that status.
class IF_BackupClient : public F_Object {
public:
  // Slot 5: the next bytes of the stream.
  virtual RCODE WriteData(const void *pvData, TKUINT uiDataLen) = 0;
};

// A caller's receiver of backup progress, called from the thread that runs
// backup(). A non-zero status ends the backup with that status.
class IF_BackupStatus : public F_Object {
public:
  // Slot 5: bytes to back up, bytes backed up so far.
  virtual RCODE backupStatus(TKUINT64 ui64BytesToDo, TKUINT64 ui64BytesDone) = 0;
};

// A running backup, from IF_Db::backupBegin, with one reference for the
// caller. Its transaction keeps the database's view of the moment it began
// for the whole copy; other handles go on updating meanwhile. Releasing
// the last reference ends the backup (endBackup). Used by one thread at a
// time.
// The handle that began it must stay open until the backup has ended.
//
// The stream: a header block ("!DB_BACKUP_FILE!", version 500, block
// size, maximum file size, buffer size 0x80000, time, type, serial number,
// database version), the database header as the backup saw it (made to
// open without the rollback log and with its checkpoint at the view's last
// commit), then block records (4-byte address and image) in ascending
// order, the end marker 0xFFFFFFFF and zeros up to a multiple of 0x80000
// bytes, then 0x80000 more.
class IF_Backup : public F_Object {
public:
  // Slot 5: the transaction id of the backup's view.
  virtual TKUINT64 getBackupTransId() = 0;
  // Slot 6: the id of the previous backup's view (0 when none).
  virtual TKUINT64 getLastBackupTransId() = 0;
  // Slot 7: writes the stream to pClient, or without one to a multi-file
  // set at pszBackupPath (an existing set there is deleted at the first
  // write: a backup that fails afterwards leaves no backup at that path,
  // so callers who need the old one name a new path). *puiIncSeqNum
  // (may be null) gets 0 for a full backup, else the sequence number that
  // names the incremental file ("%08X.INC" beside the full backup).
  // TK_ERR_FAILURE after a completed backup; the stored failure of an
  // earlier call; TK_ERR_INVALID_PARM with neither client nor path;
  // DB_ERR_ENCRYPTION_UNAVAILABLE for a non-empty password (nothing sent);
  // TK_ERR_DATA_ERROR for a damaged block; the client's, the status
  // object's and the block reads' failures.
  virtual RCODE backup(const char *pszBackupPath, const char *pszPassword, IF_BackupClient *pClient,
                       IF_BackupStatus *pStatus, TKUINT *puiIncSeqNum) = 0;
  // Slot 8: after a completed backup records it in the header (last backup
  // transaction id, blocks changed since, incremental sequence number,
  // serial number) with a forced checkpoint, and always ends the backup.
  // The failures of the recording transaction.
  virtual RCODE endBackup() = 0;
};

// A handle on an open database, from dbCreate, dbOpen or dbDup, with one
// reference for the caller. Releasing the last reference closes the handle:
// a running transaction is aborted (its error dropped), and when it was the
// last handle of its database the database is closed at once on the
// releasing thread (its threads stopped, its lock file given up).
//
// Threading: one handle is used by one thread at a time; open a handle per
// thread (dbDup) to work in parallel.
//
// Must-close: after a severe error (or deactivateOpenDb) every handle of the
// database refuses further work with DB_ERR_MUST_CLOSE_DB (0xD130) until
// every handle is released; getMustCloseRC tells the cause. After a severe
// error nothing more reaches the database files (no checkpoint, the
// close's included): the next open recovers from the log, so a commit that
// returned a failure is never found there, and changes made without the
// log since the last checkpoint are lost with it.
//
// Operations this build cannot perform yet return TK_ERR_UNSUPPORTED
// (0xC05F); the README lists them. The numbers are the interface slots.
class IF_Db : public F_Object {
public:
  // 5: begins a transaction (type, lock wait in seconds, TRANS_FLAG_*),
  // copying the committed header into pDbHeader when given.
  virtual RCODE transBegin(eDbTransType eTransType, TKUINT uiMaxLockWait, TKUINT uiFlags,
                           AMBX_DB_HDR *pDbHeader) = 0;
  // 6: a read transaction sharing the view of another handle's.
  virtual RCODE transBegin(IF_Db *pDb) = 0;
  // 7, 8: ends the transaction.
  virtual RCODE transCommit(bool *pbEmpty) = 0;
  virtual RCODE transAbort() = 0;
  // 9: AMBX_NO_TRANS, AMBX_READ_TRANS or AMBX_UPDATE_TRANS.
  virtual eDbTransType getTransType() = 0;
  // 10: a checkpoint now.
  virtual RCODE doCheckpoint(TKUINT uiMaxLockWait) = 0;
  // 11-14: the database lock.
  virtual RCODE dbLock(eLockType eLockType, TKINT iPriority, TKUINT uiMaxLockWait) = 0;
  virtual RCODE dbUnlock() = 0;
  virtual RCODE getLockType(eLockType *peLockType, bool *pbImplicit) = 0;
  virtual RCODE getLockInfo(TKINT iPriority, eLockType *peLockType, F_THREAD_ID *puiThreadId,
                            TKUINT *puiLockHeldTime, TKUINT *puiNumExclQueued,
                            TKUINT *puiNumSharedQueued, TKUINT *puiPriorityCount) = 0;
  // 15-18: index builds. Each runs in the handle's transaction, or in one
  // of its own (a read transaction for status and listing, an update
  // transaction, committed on success, for suspend and resume). All four:
  // DB_ERR_MUST_CLOSE_DB (0xD130, logged); DB_ERR_ABORT_TRANS (0xD12C) in
  // a transaction that must abort.
  // 15: the index's state (0 online, 1 offline, 2 suspended) and, while a
  // build thread runs, its live progress; without one, start time and
  // counters are 0. The dictionary's own indexes (0xFFFE, 0xFFFF) are
  // online. DB_ERR_BAD_INDEX (0xD107) for an unknown index.
  virtual RCODE indexStatus(TKUINT uiIndexNum, AMBX_INDEX_STATUS *pIndexStatus) = 0;
  // 16: replaces *puiIndexNum with the next user index above it (0: the
  // first); TK_ERR_EOF (0xC002) after the last.
  virtual RCODE indexGetNext(TKUINT *puiIndexNum) = 0;
  // 17: suspends the index: queries refuse it and documents added later
  // are not indexed until it is resumed; a running build stops when the
  // transaction commits (the commit returns once it is gone). A suspended
  // index: success, nothing changes. DB_ERR_READ_TRANS_UPDATE (0xD116) in
  // a read transaction; TK_ERR_ILLEGAL_OP (0xC026) for the dictionary's
  // own indexes, before anything changes; DB_ERR_BAD_INDEX; a failure
  // after the first change makes the caller's transaction must-abort.
  virtual RCODE indexSuspend(TKUINT uiIndexNum) = 0;
  // 18: makes a suspended index offline again; a build thread starts after
  // the commit. An index that is not suspended: success, nothing changes.
  // Errors as for indexSuspend.
  virtual RCODE indexResume(TKUINT uiIndexNum) = 0;
  // 19: reads a key of an index: the first, last, equal or next key for
  // the search vector (null: the first or last key) and the SEARCH_* flags
  // (below), into pFoundKey (reset first; null only tells whether a key
  // exists) with its data components. Runs in the handle's transaction, or
  // in a read transaction of its own. DB_ERR_MUST_CLOSE_DB (0xD130, logged);
  // DB_ERR_ABORT_TRANS (0xD12C); DB_ERR_BAD_INDEX (0xD107);
  // DB_ERR_INDEX_OFFLINE (0xD142) for an offline or suspended index;
  // TK_ERR_NOT_FOUND (0xC006) when an exact search finds nothing;
  // TK_ERR_EOF (0xC002) past the last key; TK_ERR_BOF (0xC001) for
  // SEARCH_LAST on an empty index; the key writer's and reader's statuses,
  // the B-tree's (TK_ERR_BTREE_ERROR for a damaged key among them).
  virtual RCODE keyRetrieve(TKUINT uiIndexNum, IF_DataVector *pSearchKey, TKUINT uiFlags,
                            IF_DataVector *pFoundKey) = 0;
  // 20-22: the database key. This system has no cipher: each returns
  // DB_ERR_ENCRYPTION_UNAVAILABLE (0xD18F) and changes nothing;
  // DB_ERR_TRANS_ACTIVE (0xD124) inside a transaction; the database lock's
  // failures.
  virtual RCODE enableEncryption() = 0;
  virtual RCODE wrapKey(const char *pszPassword) = 0;
  virtual RCODE rollOverDbKey() = 0;
  // 23: changes a dictionary item's state.
  virtual RCODE changeItemState(TKUINT uiDictType, TKUINT uiDictNum, const char *pszState) = 0;
  // 24: gives free blocks back to the file system.
  virtual RCODE reduceSize(TKUINT uiCount, TKUINT *puiCount) = 0;
  // 25: 0 for a database of the current version (512);
  // DB_ERR_UPGRADE_REFUSED otherwise; DB_ERR_TRANS_ACTIVE in a transaction;
  // the database lock's failures. The client is not used.
  virtual RCODE upgrade(IF_UpgradeClient *pUpgradeClient) = 0;
  // 26-32: documents.
  virtual RCODE createRootElement(TKUINT uiCollection, TKUINT uiNameId, IF_DOMNode **ppElementNode,
                                  TKUINT64 *pui64NodeId) = 0;
  virtual RCODE createDocument(TKUINT uiCollection, IF_DOMNode **ppDocument,
                               TKUINT64 *pui64NodeId) = 0;
  virtual RCODE getFirstDocument(TKUINT uiCollection, IF_DOMNode **ppDocument) = 0;
  virtual RCODE getLastDocument(TKUINT uiCollection, IF_DOMNode **ppDocument) = 0;
  virtual RCODE getDocument(TKUINT uiCollection, TKUINT uiFlags, TKUINT64 ui64DocumentId,
                            IF_DOMNode **ppDocument) = 0;
  virtual RCODE documentDone(TKUINT uiCollection, TKUINT64 ui64DocumentId) = 0;
  virtual RCODE documentDone(IF_DOMNode *pDocument) = 0;
  // 33-59: dictionary definitions (UTF-8 form, then UTF-16 form).
  virtual RCODE createElementDef(const char *pszNamespaceURI, const char *pszElementName,
                                 TKUINT uiDataType, TKUINT *puiElementNameId,
                                 IF_DOMNode **ppDocumentNode) = 0;
  virtual RCODE createElementDef(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzElementName,
                                 TKUINT uiDataType, TKUINT *puiElementNameId,
                                 IF_DOMNode **ppDocumentNode) = 0;
  virtual RCODE createUniqueElmDef(const char *pszNamespaceURI, const char *pszElementName,
                                   TKUINT *puiElementNameId, IF_DOMNode **ppDocumentNode) = 0;
  virtual RCODE createUniqueElmDef(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzElementName,
                                   TKUINT *puiElementNameId, IF_DOMNode **ppDocumentNode) = 0;
  virtual RCODE getElementNameId(const char *pszNamespaceURI, const char *pszElementName,
                                 TKUINT *puiElementNameId) = 0;
  virtual RCODE getElementNameId(const TKUINT16 *puzNamespaceURI, const TKUINT16 *puzElementName,
                                 TKUINT *puiElementNameId) = 0;
  virtual RCODE createAttributeDef(const char *pszNamespaceURI, const char *pszAttributeName,
                                   TKUINT uiDataType, TKUINT *puiAttributeNameId,
                                   IF_DOMNode **ppDocumentNode) = 0;
  virtual RCODE createAttributeDef(const TKUINT16 *puzNamespaceURI,
                                   const TKUINT16 *puzAttributeName, TKUINT uiDataType,
                                   TKUINT *puiAttributeNameId, IF_DOMNode **ppDocumentNode) = 0;
  virtual RCODE getAttributeNameId(const char *pszNamespaceURI, const char *pszAttributeName,
                                   TKUINT *puiAttributeNameId) = 0;
  virtual RCODE getAttributeNameId(const TKUINT16 *puzNamespaceURI,
                                   const TKUINT16 *puzAttributeName,
                                   TKUINT *puiAttributeNameId) = 0;
  virtual RCODE createPrefixDef(const char *pszPrefixName, TKUINT *puiPrefixNumber) = 0;
  virtual RCODE createPrefixDef(const TKUINT16 *puzPrefixName, TKUINT *puiPrefixNumber) = 0;
  virtual RCODE getPrefixId(const char *pszPrefixName, TKUINT *puiPrefixNumber) = 0;
  virtual RCODE getPrefixId(const TKUINT16 *puzPrefixName, TKUINT *puiPrefixNumber) = 0;
  virtual RCODE createEncDef(const char *pszEncType, const char *pszEncName, TKUINT uiKeySize,
                             TKUINT *puiEncDefNumber) = 0;
  virtual RCODE createEncDef(const TKUINT16 *puzEncType, const TKUINT16 *puzEncName,
                             TKUINT uiKeySize, TKUINT *puiEncDefNumber) = 0;
  virtual RCODE getEncDefId(const char *pszEncDefName, TKUINT *puiEncDefNumber) = 0;
  virtual RCODE getEncDefId(const TKUINT16 *puzEncDefName, TKUINT *puiEncDefNumber) = 0;
  virtual RCODE createCollectionDef(const char *pszCollectionName, TKUINT *puiCollectionNumber,
                                    TKUINT uiEncNumber) = 0;
  virtual RCODE createCollectionDef(const TKUINT16 *puzCollectionName, TKUINT *puiCollectionNumber,
                                    TKUINT uiEncNumber) = 0;
  virtual RCODE getCollectionNumber(const char *pszCollectionName, TKUINT *puiCollectionNumber) = 0;
  virtual RCODE getCollectionNumber(const TKUINT16 *puzCollectionName,
                                    TKUINT *puiCollectionNumber) = 0;
  virtual RCODE getIndexNumber(const char *pszIndexName, TKUINT *puiIndexNumber) = 0;
  virtual RCODE getIndexNumber(const TKUINT16 *puzIndexName, TKUINT *puiIndexNumber) = 0;
  virtual RCODE getDictionaryDef(TKUINT uiDictType, TKUINT uiDictNumber,
                                 IF_DOMNode **ppDocumentNode) = 0;
  virtual RCODE getDictionaryName(TKUINT uiDictType, TKUINT uiDictNumber, char *pszName,
                                  TKUINT *puiNameBufSize, char *pszNamespace,
                                  TKUINT *puiNamespaceBufSize) = 0;
  virtual RCODE getDictionaryName(TKUINT uiDictType, TKUINT uiDictNumber, TKUINT16 *puzName,
                                  TKUINT *puiNameBufSize, TKUINT16 *puzNamespace,
                                  TKUINT *puiNamespaceBufSize) = 0;
  // 60-62: nodes.
  virtual RCODE getNode(TKUINT uiCollection, TKUINT64 ui64NodeId, IF_DOMNode **ppNode) = 0;
  virtual RCODE getAttribute(TKUINT uiCollection, TKUINT64 ui64ElementId, TKUINT uiAttrName,
                             IF_DOMNode **ppNode) = 0;
  virtual RCODE getDataType(TKUINT uiDictType, TKUINT uiNameId, TKUINT *puiDataType) = 0;
  // 63: begins a backup whose view is a transaction of eTransType (an
  // update backup holds the write lock for the whole copy). The view's
  // reader cannot be killed: while it lives, checkpoints that need the
  // rollback log past its limits wait for it. DB_ERR_TRANS_ACTIVE while the
  // handle has a transaction; TK_ERR_UNSUPPORTED for a type other than
  // read or update; TK_ERR_INVALID_PARM for another backup type or a null
  // out; DB_ERR_BACKUP_ACTIVE while another backup of the database runs;
  // TK_ERR_ILLEGAL_OP for an incremental backup before any full one; the
  // transaction's failures.
  virtual RCODE backupBegin(eDbBackupType eBackupType, eDbTransType eTransType,
                            TKUINT uiMaxLockWait, IF_Backup **ppBackup) = 0;
  // 64: name of roll-forward log file uiFileNum (always 0).
  virtual RCODE getRflFileName(TKUINT uiFileNum, bool bBaseOnly, char *pszFileName,
                               TKUINT *puiFileNameBufSize, bool *pbNameTruncated) = 0;
  // 65-67: import and export.
  virtual RCODE import(IF_IStream *pIStream, TKUINT uiCollection, IF_DOMNode *pNodeToLinkTo,
                       TKUINT uiInsertLocation, AMBX_IMPORT_STATS *pImportStats) = 0;
  virtual RCODE importDocument(IF_IStream *ifpStream, TKUINT uiCollection,
                               IF_DOMNode **ppDocumentNode, AMBX_IMPORT_STATS *pImportStats) = 0;
  virtual RCODE exportXML(IF_DOMNode *pStartNode, IF_OStream *pOStream, TKUINT uiFormat) = 0;
  // 68: raises a collection's next node id; a lower id changes nothing
  // (the id never goes down) but is still logged. Runs in the caller's
  // update transaction, or in one of its own (begun with a 255 s wait,
  // committed, aborted on failure) when the caller has none. The
  // transaction's must-abort status when one is set;
  // DB_ERR_READ_TRANS_UPDATE in a read transaction; DB_ERR_BAD_COLLECTION
  // for an unknown collection and a logging failure (both also become the
  // must-abort status); the begin's and commit's failures.
  virtual RCODE setNextNodeId(TKUINT uiCollection, TKUINT64 ui64NextNodeId) = 0;
  // 69: raises the next number of a dictionary type.
  virtual RCODE setNextDictNum(TKUINT uiDictType, TKUINT uiDictNumber) = 0;
  // 70-82: roll-forward log settings, kept in the header.
  //
  // Getters (getRflKeepFlag, getRflFileNum, getHighestNotUsedRflFileNum,
  // getRflFileSizeLimits, getKeepAbortedTransInRflFlag,
  // getAutoTurnOffKeepRflFlag; and of 97-102 those with a status) read the
  // newest header: inside the handle's update transaction its uncommitted
  // header, without a transaction the one of an update transaction of their
  // own (waiting for the write lock like any writer, then aborted, which
  // uses up a transaction id). DB_ERR_READ_TRANS_UPDATE inside a read
  // transaction; DB_ERR_ABORT_TRANS inside one that must abort; the
  // begin's failures. getRflFileNum gives the current log file (1 for a
  // new database), getHighestNotUsedRflFileNum the highest one recovery no
  // longer needs (0 for a new database).
  //
  // Setters: DB_ERR_MUST_CLOSE_DB on a database that must be closed;
  // DB_ERR_TRANS_ACTIVE inside a transaction (rflRollToNextFile: only the
  // first); TK_ERR_ILLEGAL_OP on a temporary database, which has no log.
  // setAutoTurnOffKeepRflFlag, setKeepAbortedTransInRflFlag and
  // setRflFileSizeLimits commit the new value in an update transaction of
  // their own; the size limits are kept within 0xFE00 and the log's largest
  // file (the system's maximum file size), the minimum at most the maximum.
  // setRflKeepFilesFlag and setRflDir take the database lock unless the
  // handle holds it, write a checkpoint and finish the current log file, so
  // that the next transaction starts a new one under the new setting (the
  // keep flag: a flag already in force does nothing). setRflDir names the
  // directory in which the log directory ("<base>.rfl") is made on first
  // use; null or empty names the database's directory; the old files stay.
  // rflRollToNextFile finishes the current log file when files are kept
  // and it holds a transaction. These three refuse during a backup
  // (DB_ERR_BACKUP_ACTIVE); setRflDir refuses a path that is not an
  // existing directory (TK_ERR_INVALID_PATH). The lock's, checkpoint's and
  // file failures. getRflDir copies the log directory (a buffer of 256
  // bytes).
  virtual RCODE setRflKeepFilesFlag(bool bKeep) = 0;
  virtual RCODE getRflKeepFlag(bool *pbKeep) = 0;
  virtual RCODE setRflDir(const char *pszNewRflDir) = 0;
  virtual void getRflDir(char *pszRflDir) = 0;
  virtual RCODE getRflFileNum(TKUINT *puiRflFileNum) = 0;
  virtual RCODE getHighestNotUsedRflFileNum(TKUINT *puiHighestNotUsedRflFileNum) = 0;
  virtual RCODE setRflFileSizeLimits(TKUINT uiMinRflSize, TKUINT uiMaxRflSize) = 0;
  virtual RCODE getRflFileSizeLimits(TKUINT *puiRflMinFileSize, TKUINT *puiRflMaxFileSize) = 0;
  virtual RCODE rflRollToNextFile() = 0;
  virtual RCODE setKeepAbortedTransInRflFlag(bool bKeep) = 0;
  virtual RCODE getKeepAbortedTransInRflFlag(bool *pbKeep) = 0;
  virtual RCODE setAutoTurnOffKeepRflFlag(bool bAutoTurnOff) = 0;
  virtual RCODE getAutoTurnOffKeepRflFlag(bool *pbAutoTurnOff) = 0;
  // 83, 84: bytes by which a database file opened for direct I/O grows
  // ahead of a write that passes its end, never beyond the database's
  // maximum file size (shared by every handle of the database; 0: no
  // growth ahead). The database's own files are not opened for direct I/O,
  // so this changes nothing on disk there.
  virtual void setFileExtendSize(TKUINT uiFileExtendSize) = 0;
  virtual TKUINT getFileExtendSize() = 0;
  // 85, 86: the caller's pointer, kept with this handle only.
  virtual void setAppData(void *pvAppData) = 0;
  virtual void *getAppData() = 0;
  // 87-90: status and client objects; the handle keeps a reference on the
  // new one (null clears) and releases the old one.
  virtual void setDeleteStatusObject(IF_DeleteStatus *pDeleteStatus) = 0;
  virtual void setCommitClientObject(IF_CommitClient *pCommitClient) = 0;
  virtual void setIndexingClientObject(IF_IxClient *pIxClient) = 0;
  virtual void setIndexingStatusObject(IF_IxStatus *pIxStatus) = 0;
  // 91-94: the committed header's version, the block size, the default
  // language; the transaction's id (outside one: the last committed id
  // while the handle holds the database lock, else 0).
  virtual TKUINT getDbVersion() = 0;
  virtual TKUINT getBlockSize() = 0;
  virtual TKUINT getDefaultLanguage() = 0;
  virtual TKUINT64 getTransID() = 0;
  // 95: the checkpoint thread's state.
  virtual RCODE getCheckpointInfo(AMBX_CHECKPOINT_INFO *pCheckpointInfo) = 0;
  // 96: the control-file path (storage form); a buffer too short gets
  // uiFileNameBufSize-1 characters and a NUL and DB_ERR_BUFFER_OVERFLOW
  // (0xD191).
  virtual RCODE getDbControlFileName(char *pszControlFileName, TKUINT uiControlFileBufSize) = 0;
  // 97-102: lock waiters, backup and header values, disk space.
  // getLockWaiters reports the database lock's holder and waiters to the
  // client (a lock count of 0 for a free lock); always 0.
  // getLastBackupTransID, getBlocksChangedSinceBackup and
  // getNextIncBackupSequenceNum read the header by the getters' rule above.
  // getSerialNumber copies the committed header's 16-byte serial number.
  // getDiskSpaceUsage (each out pointer may be null), by the same rule:
  // data bytes up to the logical end of file and rollback-log bytes up to
  // the rollback log's end, full files counted at the maximum file size and
  // the last one at least up to the end's offset; a missing file is an
  // error only for data files 0 and 1 and rollback file 0 (the file
  // system's status). Log bytes: the files of the log directory whose
  // names are log file names.
  virtual RCODE getLockWaiters(IF_LockInfoClient *pLockInfo) = 0;
  virtual RCODE getLastBackupTransID(TKUINT64 *pui64LastBackupTransID) = 0;
  virtual RCODE getBlocksChangedSinceBackup(TKUINT *puiBlocksChangedSinceBackup) = 0;
  virtual RCODE getNextIncBackupSequenceNum(TKUINT *puiNextIncBackupSequenceNum) = 0;
  virtual void getSerialNumber(char *pucSerialNumber) = 0;
  virtual RCODE getDiskSpaceUsage(TKUINT64 *pui64DataSize, TKUINT64 *pui64RollbackSize,
                                  TKUINT64 *pui64RflSize) = 0;
  // 103: why the database must be closed (0 when it need not be).
  virtual RCODE getMustCloseRC() = 0;
  // 104: why the transaction can only be aborted (0 while it may commit).
  virtual RCODE getAbortRC() = 0;
  // 105: records the first non-zero status as the must-abort reason.
  virtual void setMustAbortTrans(RCODE rc) = 0;
};

// ---------------------------------------------------------------------------
// Data vectors and key retrieval
// ---------------------------------------------------------------------------

// Flags of IF_Db::keyRetrieve. 0x10-0x200 share their values with the
// B-tree's search modes; 0x80, 0x400 and 0x800 are key retrieval's own.
// Give one of the position flags (none means SEARCH_INCLUSIVE), optionally
// SEARCH_KEY_EXACT, and at most one of the id flags.
inline constexpr TKUINT SEARCH_INCLUSIVE = 0x10;     // first key not below the search key
inline constexpr TKUINT SEARCH_EXCLUSIVE = 0x20;     // first key above the search key
inline constexpr TKUINT SEARCH_EXACT = 0x40;         // the key equal to the search key
inline constexpr TKUINT SEARCH_KEY_EXACT = 0x80;     // the found key's components must equal
inline constexpr TKUINT SEARCH_FIRST = 0x100;        // first key of the index
inline constexpr TKUINT SEARCH_LAST = 0x200;         // last key of the index
inline constexpr TKUINT SEARCH_MATCH_IDS = 0x400;    // search key carries document and node ids
inline constexpr TKUINT SEARCH_MATCH_DOC_ID = 0x800; // search key carries the document id

// A data vector: one index entry outside the index B-tree, as a list of
// components (the index's key components first, in key order, then its
// data components, then its context components) and a document id. From
// IF_DbSystem::createIFDataVector with one reference.
//
// Components are addressed by number from 0. Setting anything on a number
// at or beyond the count makes every component up to it exist (the new ones
// empty). Values are held in their stored form: stored text for text,
// stored number for numbers, the bytes themselves for binary values.
//
// Statuses: the setters TK_ERR_MEM; the value getters TK_ERR_NOT_FOUND
// (0xC006) for a component that does not exist or has no value, and the
// conversions' statuses (TK_ERR_NUM_OVERFLOW, DB_ERR_NUMBER_OVERFLOW,
// TK_ERR_BAD_CHAR, TK_ERR_BUFFER_OVERFLOW, TK_ERR_DATA_ERROR). The index
// forms (outputKey ... inputData) look the index up in the handle's
// dictionary (offline indexes too; a handle without a transaction gets a
// read transaction for the call, and its begin's failures): DB_ERR_BAD_INDEX
// (0xD107) for an undefined one.
//
// Threading: a vector belongs to one thread; its reference count is not
// shared between threads.
class IF_DataVector : public F_Object {
public:
  // Slots in this order after the five of F_Object.
  virtual void setDocumentID(TKUINT64 ui64DocumentID) = 0;
  // Node id of a component.
  virtual RCODE setID(TKUINT uiComponent, TKUINT64 ui64NodeId) = 0;
  // Element or attribute number of a component, whether it names an
  // attribute and whether it is a data component (else a key component).
  virtual RCODE setNameId(TKUINT uiComponent, TKUINT uiNameId, bool bIsAttr,
                          bool bIsDataComponent) = 0;
  // Numbers, kept as stored numbers.
  virtual RCODE setINT(TKUINT uiComponent, TKINT iNum) = 0;
  virtual RCODE setINT64(TKUINT uiComponent, TKINT64 i64Num) = 0;
  virtual RCODE setUINT(TKUINT uiComponent, TKUINT uiNum) = 0;
  virtual RCODE setUINT64(TKUINT uiComponent, TKUINT64 ui64Num) = 0;
  // Text, kept as stored text; null or empty text is a value of length 0.
  // setUTF8 reads uiBytesInBuffer bytes (0: up to the NUL); TK_ERR_BAD_UTF8.
  virtual RCODE setUnicode(TKUINT uiComponent, const TKUINT16 *puzUnicode) = 0;
  virtual RCODE setUTF8(TKUINT uiComponent, const TKBYTE *pszUTF8, TKUINT uiBytesInBuffer = 0) = 0;
  virtual RCODE setBinary(TKUINT uiComponent, const void *pvBinary, TKUINT uiBinaryLen) = 0;
  // The value is a cut-off prefix (right) or does not start at the start
  // of the full value (left). Only on a component that has a value.
  virtual void setRightTruncated(TKUINT uiComponent) = 0;
  virtual void setLeftTruncated(TKUINT uiComponent) = 0;
  virtual void clearRightTruncated(TKUINT uiComponent) = 0;
  virtual void clearLeftTruncated(TKUINT uiComponent) = 0;
  virtual bool isRightTruncated(TKUINT uiComponent) = 0;
  virtual bool isLeftTruncated(TKUINT uiComponent) = 0;
  virtual TKUINT64 getDocumentID() = 0;
  // 0 when not set.
  virtual TKUINT64 getID(TKUINT uiComponent) = 0;
  virtual TKUINT getNameId(TKUINT uiComponent) = 0;
  virtual bool isAttr(TKUINT uiComponent) = 0;
  virtual bool isDataComponent(TKUINT uiComponent) = 0;
  virtual bool isKeyComponent(TKUINT uiComponent) = 0;
  // Bytes of the stored value (0 without a value).
  virtual TKUINT getDataLength(TKUINT uiComponent) = 0;
  // eNodeDataType of the value; 15 without a value.
  virtual TKUINT getDataType(TKUINT uiComponent) = 0;
  // A text value's UTF-8 bytes in place (past the character count; the
  // length counts the NUL). No value or an empty one: null, 0 and 0 is
  // returned. Another type: DB_ERR_BAD_DATA_TYPE (0xD193).
  virtual RCODE getUTF8Ptr(TKUINT uiComponent, const TKBYTE **ppszUTF8, TKUINT *puiBufLen) = 0;
  virtual RCODE getINT(TKUINT uiComponent, TKINT *piNum) = 0;
  virtual RCODE getINT64(TKUINT uiComponent, TKINT64 *pi64Num) = 0;
  virtual RCODE getUINT(TKUINT uiComponent, TKUINT *puiNum) = 0;
  virtual RCODE getUINT64(TKUINT uiComponent, TKUINT64 *pui64Num) = 0;
  // The value as 16-bit text in a new block the caller frees (f_free);
  // a value that gives no characters gives null.
  virtual RCODE getUnicode(TKUINT uiComponent, TKUINT16 **ppuzUnicode) = 0;
  // Into the caller's buffer (null measures); *puiBufLen in bytes.
  virtual RCODE getUnicode(TKUINT uiComponent, TKUINT16 *puzUnicode, TKUINT *puiBufLen) = 0;
  virtual RCODE getUnicode(TKUINT uiComponent, F_DynaBuf *pBuffer) = 0;
  // NUL-terminated UTF-8 (null measures); see ambStorage2UTF8.
  virtual RCODE getUTF8(TKUINT uiComponent, TKBYTE *pszUTF8, TKUINT *puiBufLen) = 0;
  // Copies min(value length, *puiBufferLen) bytes and sets *puiBufferLen to
  // that count; a null buffer copies nothing and reports the value length.
  // Without a value *puiBufferLen becomes 0.
  virtual RCODE getBinary(TKUINT uiComponent, void *pvBuffer, TKUINT *puiBufferLen) = 0;
  // The key of index uiIndexNum for this vector, with the document id and
  // every component's node id (uiMatchFlags is not used).
  // TK_ERR_BUFFER_OVERFLOW (0xC01C) when it does not fit;
  // DB_ERR_KEY_OVERFLOW (0xD195) when a component has no room at all;
  // TK_ERR_SYNTAX for a metaphone component that gives no code;
  // DB_ERR_BAD_DATA_TYPE for a value whose type the component cannot index;
  // DB_ERR_TYPE_NOT_INDEXABLE (0xD10E) for a value type that no key holds.
  virtual RCODE outputKey(IF_Db *pDb, TKUINT uiIndexNum, TKUINT uiMatchFlags, TKBYTE *pucKeyBuf,
                          TKUINT uiKeyBufSize, TKUINT *puiKeyLen) = 0;
  // The entry data of the index's data components. 0xC01C, with the length
  // of the complete values before, when it does not fit.
  virtual RCODE outputData(IF_Db *pDb, TKUINT uiIndexNum, TKBYTE *pucDataBuf, TKUINT uiDataBufSize,
                           TKUINT *puiDataLen) = 0;
  // Reads a key (or entry data) of the index into the vector, which the
  // caller has reset. A damaged key: TK_ERR_BTREE_ERROR (0xC012),
  // TK_ERR_DATA_ERROR (0xC022) or TK_ERR_BAD_SEN (0xC503) for a key that
  // ends inside its id tail; damaged data: TK_ERR_DATA_ERROR.
  virtual RCODE inputKey(IF_Db *pDb, TKUINT uiIndexNum, const TKBYTE *pucKey, TKUINT uiKeyLen) = 0;
  virtual RCODE inputData(IF_Db *pDb, TKUINT uiIndexNum, const TKBYTE *pucData,
                          TKUINT uiInputLen) = 0;
  // Empties the vector (document id 0, no components); its memory stays.
  virtual void reset() = 0;
  // The stored value in place; null without a value or for length 0.
  virtual const void *getDataPtr(TKUINT uiComponent) = 0;
};

// ---------------------------------------------------------------------------
// Query operators and comparisons
// ---------------------------------------------------------------------------

// Operators of a query expression: 1-3 logical, 4-10 comparisons, 11-19
// arithmetic and bit operators, then the punctuation and the path
// predicate forms.
enum eQueryOperators {
  AMBX_UNKNOWN_OP = 0,
  AMBX_AND_OP = 1,
  AMBX_OR_OP = 2,
  AMBX_NOT_OP = 3,
  AMBX_EQ_OP = 4,
  AMBX_NE_OP = 5,
  AMBX_APPROX_EQ_OP = 6,
  AMBX_LT_OP = 7,
  AMBX_LE_OP = 8,
  AMBX_GT_OP = 9,
  AMBX_GE_OP = 10,
  AMBX_BITAND_OP = 11,
  AMBX_BITOR_OP = 12,
  AMBX_BITXOR_OP = 13,
  AMBX_MULT_OP = 14,
  AMBX_DIV_OP = 15,
  AMBX_MOD_OP = 16,
  AMBX_PLUS_OP = 17,
  AMBX_MINUS_OP = 18,
  AMBX_NEG_OP = 19,
  AMBX_LPAREN_OP = 20,
  AMBX_RPAREN_OP = 21,
  AMBX_COMMA_OP = 22,
  AMBX_LBRACKET_OP = 23,
  AMBX_RBRACKET_OP = 24,
  AMBX_EXISTS_OP = 25,
  AMBX_RANGE_OP = 26,
  AMBX_MATCH_OP = 27
};

// A truth value of query evaluation.
enum AmbxBoolType { FALSE_BOOL = 0, TRUE_BOOL = 1, UNKNOWN_BOOL = 2 };

// A caller's comparison of text and binary operands, given with a
// comparison operator to addOperator; it replaces the built-in comparison
// of those operands. The query calls it on its own thread while it
// evaluates; it holds one reference for as long as the operator exists.
class IF_OperandComparer : public F_Object {
public:
  // Orders the left operand against the right one, each read from its
  // stream's current position: *piCompare below 0, 0 or above 0. A failure
  // status ends the evaluation with that status.
  virtual RCODE compare(IF_PosIStream *pLeftOperandStream, IF_PosIStream *pRightOperandStream,
                        TKINT *piCompare) = 0;
};

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

// Kinds of a query value.
enum QueryValueTypes {
  MISSING_VAL = 0,
  BOOL_VAL = 1,
  UINT_VAL = 2,   // unsigned, machine word
  UINT64_VAL = 3, // unsigned, 64 bits
  INT_VAL = 4,    // signed, machine word
  INT64_VAL = 5,  // signed, 64 bits
  BINARY_VAL = 6,
  UTF8_VAL = 7
};

// Axes of a location step. ROOT_AXIS selects the document's root element
// once; CHILD_AXIS on a first step (no context node) walks the whole
// document. A META_AXIS step selects a node's meta datum (its name id: 1 node
// id, 2 document id, 3 parent id, 4 first child id, 5 last child id, 6 next
// sibling id, 7 previous sibling id, 8 meta value). A node without the datum
// (an attribute's node id; the child and sibling ids of anything but an
// element) and a compared value that is not a number compare with nothing.
enum eXPathAxisTypes {
  ROOT_AXIS = 0,
  CHILD_AXIS = 1,
  PARENT_AXIS = 2,
  ANCESTOR_AXIS = 3,
  DESCENDANT_AXIS = 4,
  FOLLOWING_SIBLING_AXIS = 5,
  PRECEDING_SIBLING_AXIS = 6,
  FOLLOWING_AXIS = 7,
  PRECEDING_AXIS = 8,
  ATTRIBUTE_AXIS = 9,
  NAMESPACE_AXIS = 10,
  SELF_AXIS = 11,
  DESCENDANT_OR_SELF_AXIS = 12,
  ANCESTOR_OR_SELF_AXIS = 13,
  META_AXIS = 14
};

// The node type of a step that matches every node type.
inline constexpr TKUINT AMBX_ANY_NODE_TYPE = 0xFFFF;

// Code of a built-in function; the query keeps it and gives it no meaning.
typedef TKUINT32 eQueryFunctions;

// Which value a value function is asked for.
enum ValIterator { GET_FIRST_VAL = 0, GET_LAST_VAL = 1, GET_NEXT_VAL = 2, GET_PREV_VAL = 3 };

// Plan kinds of AMBX_OPT_INFO.
enum eQOptTypes {
  QOPT_NONE = 0,
  QOPT_USING_INDEX = 1,
  QOPT_FULL_COLLECTION_SCAN = 2,
  QOPT_SINGLE_NODE_ID = 3,
  QOPT_NODE_ID_RANGE = 4
};

// One plan of a query and what running it counted.
struct AMBX_OPT_INFO {
  eQOptTypes eOptType;
  TKUINT64 uiCost; // all ones: not usable
  TKUINT64 ui64NodeId;
  TKUINT64 ui64EndNodeId;
  TKUINT uiIxNum;
  char szIxName[80]; // UTF-8, NUL-terminated, empty when unknown
  TKUINT bMustVerifyPath;
  TKUINT bDoNodeMatch;
  TKUINT bCanCompareOnKey;
  TKUINT64 ui64KeysRead;
  TKUINT64 ui64KeyHadDupDoc;
  TKUINT64 ui64KeysPassed;
  TKUINT64 ui64NodesRead;
  TKUINT64 ui64NodesTested;
  TKUINT64 ui64NodesPassed;
  TKUINT64 ui64DocsRead;
  TKUINT64 ui64DupDocsEliminated;
  TKUINT64 ui64NodesFailedValidation;
  TKUINT64 ui64DocsFailedValidation;
  TKUINT64 ui64DocsPassed;
};

// A caller's function in a query expression. The query holds one reference
// while the function is part of its expression and calls it on the thread
// that runs the query.
class IF_QueryValFunc : public F_Object {
public:
  // The first, last, next or previous value for pContextNode (the node of
  // the function's path argument, or null): its kind, whether it is the
  // last value, and the value: a boolean, number or the bytes written into
  // pDynaBuf for binary and text (UTF-8 with its NUL). A non-zero status
  // stops the query call with it.
  virtual RCODE getValue(IF_Db *pDb, IF_DOMNode *pContextNode, ValIterator eValueToGet,
                         QueryValueTypes *peValType, bool *pbLastValue, void *pvVal,
                         F_DynaBuf *pDynaBuf) = 0;
  // A copy of the function for a copied query (one reference).
  virtual RCODE cloneSelf(IF_QueryValFunc **ppNewObj) = 0;
};

// A caller's source of the nodes of one step. This build takes no node
// source: a step given one is refused (TK_ERR_UNSUPPORTED).
class IF_QueryNodeSource : public F_Object {
public:
  virtual RCODE searchCost(IF_Db *pDb, bool bNotted, TKUINT *puiCost, bool *pbMustScan) = 0;
  virtual RCODE getFirstSourceNode(IF_Db *pDb, IF_DOMNode *pContextNode, IF_DOMNode **ppNode,
                                   TKUINT uiTimeLimit, IF_QueryStatus *pQueryStatus) = 0;
  virtual RCODE getLastSourceNode(IF_Db *pDb, IF_DOMNode *pContextNode, IF_DOMNode **ppNode,
                                  TKUINT uiTimeLimit, IF_QueryStatus *pQueryStatus) = 0;
  virtual RCODE getNextSourceNode(IF_Db *pDb, IF_DOMNode *pContextNode, IF_DOMNode **ppNode,
                                  TKUINT uiTimeLimit, IF_QueryStatus *pQueryStatus) = 0;
  virtual RCODE getPrevSourceNode(IF_Db *pDb, IF_DOMNode *pContextNode, IF_DOMNode **ppNode,
                                  TKUINT uiTimeLimit, IF_QueryStatus *pQueryStatus) = 0;
  virtual RCODE getSourceIndex(IF_Db *pDb, TKUINT *puiIndex, bool *pbHaveMultiple) = 0;
  virtual RCODE getOptInfoCount(IF_Db *pDb, TKUINT *puiOptInfoCount) = 0;
  virtual RCODE getOptInfo(IF_Db *pDb, AMBX_OPT_INFO *pOptInfoArray,
                           TKUINT uiNumOptInfoStructsToGet) = 0;
  virtual RCODE copySource(IF_QueryNodeSource **ppSourceCopy) = 0;
  virtual void releaseResources() = 0;
};

// A caller's progress receiver of query calls. A non-zero status stops the
// call, which returns it.
class IF_QueryStatus : public F_Object {
public:
  // After every node or key the query reads, with the counters of the plan
  // being run.
  virtual RCODE queryStatus(AMBX_OPT_INFO *pOptInfo) = 0;
  // When the query starts on a plan.
  virtual RCODE newSource(AMBX_OPT_INFO *pOptInfo) = 0;
  // While a result set is built, after each document added: the
  // candidates counted so far, the entries added, and whether entries
  // arrive in their final order (they can be read while the build runs).
  virtual RCODE resultSetStatus(TKUINT64 ui64TotalDocsRead, TKUINT64 ui64TotalDocsPassed,
                                bool bCanRetrieveDocs) = 0;
  // Once, when the result set is complete (its build reached the end):
  // the candidates counted and the entries added. The default accepts.
  virtual RCODE resultSetComplete(TKUINT64 ui64Passed, TKUINT64 ui64Added) {
    (void)ui64Passed;
    (void)ui64Added;
    return TK_OK;
  }
};

// A caller's last word on each result: clearing *pbPassed drops it.
class IF_QueryValidator : public F_Object {
public:
  virtual RCODE validateNode(IF_Db *pDb, IF_DOMNode *pNode, bool *pbPassed) = 0;
};

// A query: selects nodes of one collection (default 0xFFFE) by an
// expression built item by item in infix order (location steps, operators,
// brackets, parentheses, constants, functions), then delivers its results
// one at a time forwards or backwards. From IF_DbSystem::createIFQuery with
// one reference; the last Release clears it.
//
// Building: every building call first returns the query's sticky building
// status when an earlier call failed; the first failure stays until the
// query is cleared (setupQueryExpr, copyCriteria). Refusals (0xD301-0xD318):
// misplaced items (DB_ERR_Q_UNEXPECTED_*, DB_ERR_Q_EXPECTING_*), bad
// operator codes and compare-rule sets, bad positions, a META_AXIS kind
// outside 1-8, argument counts, and predicate shapes that cannot be
// evaluated (DB_ERR_Q_BAD_PREDICATE). TK_ERR_MEM.
//
// Running: the first getFirst, getLast or getIndex plans the query; its
// language then becomes the database's default, and setLanguage and
// setCollection give DB_ERR_Q_ALREADY_OPTIMIZED (0xD30E), setIndex and
// enablePositioning TK_ERR_ILLEGAL_OP. The delivering calls take the
// handle's transaction (DB_ERR_NO_TRANS_ACTIVE 0xD120 without one,
// DB_ERR_ABORT_TRANS 0xD12C, DB_ERR_MUST_CLOSE_DB 0xD130), refuse a handle of
// another database than the one the query was planned on
// (DB_ERR_Q_OTHER_DATABASE 0xD30F), end with TK_ERR_EOF / TK_ERR_BOF past
// either end, DB_ERR_TIMEOUT (0xD18B) when the call's time limit in
// milliseconds (0 = none) elapses, and return a status object's or
// validator's non-zero status. Stored links of a damaged database that
// lead a step, a sort key's walk over a document or the scan along the
// document list back to a node passed end the call with TK_ERR_DATA_ERROR
// (0xC022), logged with the node. The node argument is in/out: a node passed
// in is released, the result comes back with one reference. Planning
// prices predicates by index cursors, node-id ranges and node sources
// (which then see remaining time limits of at least 1 ms); setIndex(0)
// forces a collection scan, setIndex(n) a scan of every key of index n
// when no predicate can use it (DB_ERR_BAD_INDEX 0xD107 for an index of
// another collection). A path query without duplicate handling may
// deliver one node more than once when a plan reaches it twice (two
// alternatives of an OR, several keys of one node); document queries and
// setDupHandling deliver each document once.
//
// Sort keys and result sets: addSortKey builds a sort definition before
// planning (context components with key number 0, key components numbered
// 1-32); a query with sort keys, or with enablePositioning, keeps its
// results in a result set, a temporary database "%x.db" in the directory
// setTempDir named (else beside the database's control file), removed
// when the query is cleared or released. addSortKey refuses
// DB_ERR_Q_SORT_KEYS_LOCKED (0xD31A) after planning,
// DB_ERR_Q_TOO_MANY_SORT_KEYS (0xD31B), DB_ERR_Q_DUPLICATE_SORT_KEY
// (0xD31C), DB_ERR_Q_SORT_UNDER_ATTRIBUTE (0xD31F), TK_ERR_INVALID_PARM for
// a context it did not hand out; each becomes the query's building status.
// Planning refuses DB_ERR_Q_SORT_KEY_GAP (0xD31D), DB_ERR_Q_SORT_KEY_MISSING
// (0xD31E, the definition is dropped), DB_ERR_Q_SORT_UNDEFINED_ELEMENT /
// _ATTRIBUTE (0xD320, 0xD321), DB_ERR_ENCRYPTION_UNAVAILABLE (0xD18F) after
// enableResultSetEncryption (no cipher), and the temporary database's
// failures (DB_ERR_FILE_EXISTS after 64 names taken). With a result set
// the delivering calls read from it in sort order (building it as far as
// they need); a document deleted since it was added is skipped, and
// getCurrent or positionTo on it gives DB_ERR_Q_NOT_POSITIONED (0xD313).
// positionTo (by ordinal: DB_ERR_Q_POSITION_BEYOND_END 0xD323 at or past
// the count; by key with key retrieval's flags: TK_ERR_NOT_FOUND,
// TK_ERR_EOF), getPosition (TK_ERR_BOF without a current entry) and
// getCounts plan the query first and give DB_ERR_Q_POSITIONING_DISABLED
// (0xD322) without a result set; buildResultSet enables positioning on an
// unplanned query, gives TK_ERR_ILLEGAL_OP on a planned one without a
// result set and TK_ERR_BOF for a query that can select nothing. A null
// handle is TK_ERR_INVALID_PARM.
//
// Text: setupQueryExpr clears the query and builds it from XPath-like text
// (UTF-8, or UTF-16 ended by a NUL unit), whose names it resolves in pDb's
// dictionary; on success the query belongs to pDb's database. A refused
// text keeps what was built before the fault, and every later building or
// delivering call answers the same status: TK_ERR_SYNTAX (0xC045) for text
// outside the grammar, an undeclared prefix, a name the dictionary does not
// define, or nesting deeper than 256; TK_ERR_NUM_OVERFLOW (0xC020);
// DB_ERR_BAD_BINARY_LITERAL (0xD196) when the text ends inside a literal;
// TK_ERR_UNSUPPORTED (0xC05F) for built-in functions, prefix wildcards and
// processing-instruction() after an axis; DB_ERR_Q_BAD_META_TYPE (0xD315);
// DB_ERR_Q_EXPECTING_LPAREN (0xD307) and DB_ERR_Q_UNEXPECTED_TOKEN (0xD319)
// around true(), false(), unknown(); TK_ERR_BAD_UTF8 (0xC501);
// TK_ERR_INVALID_PARM (0xC08B) without a handle; the building refusals
// above. An unfinished text (open bracket, trailing operator) is accepted
// and refused by its first run with DB_ERR_Q_INCOMPLETE_EXPR (0xD312).
// docs/design.md ("Query text") lists the grammar's differences from
// XPath 1.0.
//
// Threading: one thread at a time; reference counts are not atomic. Only
// with a result set may several threads, each with its own handle, use one
// query at once: one of them builds (the others wait, each within its own
// time limit, and get the builder's final status: DB_ERR_CALLBACK_ABORT
// after stopBuildingResultSet, which any thread may call and which returns
// once the build has ended), and every call reads the result set under its
// lock.
class IF_Query : public F_Object {
public:
  // Slots in this order after the five of F_Object.
  virtual RCODE setLanguage(TKUINT uiLanguage) = 0;
  virtual RCODE setCollection(TKUINT uiCollection) = 0;
  virtual RCODE setupQueryExpr(IF_Db *pDb, const TKUINT16 *puzQuery) = 0;
  virtual RCODE setupQueryExpr(IF_Db *pDb, const char *pszQuery) = 0;
  // Copies the expression of another query (its planned form when it has
  // been run, else what was built) after clearing this one.
  // DB_ERR_Q_INCOMPLETE_EXPR (0xD312) for an unfinished source.
  virtual RCODE copyCriteria(IF_Query *pSrcQuery) = 0;
  virtual RCODE addXPathComponent(eXPathAxisTypes eXPathAxis, eDomNodeType eNodeType,
                                  TKUINT uiDictNum, IF_QueryNodeSource *pNodeSource) = 0;
  virtual RCODE addOperator(eQueryOperators eOperator, TKUINT uiCompareRules,
                            IF_OperandComparer *pOpComparer) = 0;
  virtual RCODE addUnicodeValue(const TKUINT16 *puzVal) = 0;
  // uiValLen 0: up to the NUL. '\' takes the next character literally; an
  // unescaped '*' is a wildcard.
  virtual RCODE addUTF8Value(const char *pszVal, TKUINT uiValLen) = 0;
  virtual RCODE addBinaryValue(const void *pvVal, TKUINT uiValLen) = 0;
  virtual RCODE addUINTValue(TKUINT uiVal) = 0;
  virtual RCODE addINTValue(TKINT iVal) = 0;
  virtual RCODE addUINT64Value(TKUINT64 ui64Val) = 0;
  virtual RCODE addINT64Value(TKINT64 i64Val) = 0;
  virtual RCODE addBoolean(bool bVal, bool bUnknown) = 0;
  // A built-in function has no evaluation: TK_ERR_UNSUPPORTED.
  virtual RCODE addFunction(eQueryFunctions eFunction) = 0;
  // A caller's function; with bHasXPathExpr its one argument is a path, else
  // it takes none (closed by an empty pair of parentheses).
  virtual RCODE addFunction(IF_QueryValFunc *pFuncObj, bool bHasXPathExpr) = 0;
  virtual RCODE getFirst(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit) = 0;
  virtual RCODE getLast(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit) = 0;
  // With uiNumToSkip above 1 the result that many steps away; *puiNumSkipped
  // (may be null) gets the results stepped over, the delivered one included.
  virtual RCODE getNext(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit, TKUINT uiNumToSkip,
                        TKUINT *puiNumSkipped) = 0;
  virtual RCODE getPrev(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit, TKUINT uiNumToSkip,
                        TKUINT *puiNumSkipped) = 0;
  // The result last delivered: TK_ERR_BOF before the first, TK_ERR_EOF after
  // the last.
  virtual RCODE getCurrent(IF_Db *pDb, IF_DOMNode **ppNode) = 0;
  virtual void resetQuery() = 0;
  // The plans and their counters, in memory the caller gives back with
  // freeStatsAndOptInfo (none before the query has been planned). TK_ERR_MEM.
  virtual RCODE getStatsAndOptInfo(TKUINT *puiNumOptInfos, AMBX_OPT_INFO **ppOptInfo) = 0;
  virtual void freeStatsAndOptInfo(AMBX_OPT_INFO **ppOptInfo) = 0;
  // Each document (the result then being the document) at most once.
  virtual void setDupHandling(bool bRemoveDups) = 0;
  virtual RCODE setIndex(TKUINT uiIndex) = 0;
  // The index the plan reads (0 for a scan); plans the query first.
  virtual RCODE getIndex(IF_Db *pDb, TKUINT *puiIndex, bool *pbHaveMultiple) = 0;
  virtual RCODE addSortKey(void *pvSortKeyContext, bool bChildToContext, bool bElement,
                           TKUINT uiNameId, TKUINT uiCompareRules, TKUINT uiLimit,
                           TKUINT uiKeyComponent, bool bSortDescending, bool bSortMissingHigh,
                           void **ppvContext) = 0;
  virtual RCODE enablePositioning() = 0;
  virtual RCODE positionTo(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit,
                           TKUINT uiPosition) = 0;
  virtual RCODE positionTo(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit,
                           IF_DataVector *pSearchKey, TKUINT uiFlags) = 0;
  virtual RCODE getPosition(IF_Db *pDb, TKUINT *puiPosition) = 0;
  virtual RCODE buildResultSet(IF_Db *pDb, TKUINT uiTimeLimit) = 0;
  virtual void stopBuildingResultSet() = 0;
  virtual RCODE getCounts(IF_Db *pDb, TKUINT uiTimeLimit, bool bPartialCountOk,
                          TKUINT *puiReadCount, TKUINT *puiPassedCount,
                          TKUINT *puiPositionableToCount, bool *pbDoneBuildingResultSet) = 0;
  virtual void enableResultSetEncryption() = 0;
  // The query keeps one reference on the object (null: none) and releases
  // the one it held.
  virtual void setQueryStatusObject(IF_QueryStatus *pQueryStatus) = 0;
  virtual void setQueryValidatorObject(IF_QueryValidator *pQueryValidator) = 0;
};

// The process's database system with one reference for the caller, built on
// the first call (toolkit start-up, caches, threads, ini file). Returns 0,
// the toolkit start-up's status, TK_ERR_MEM, or the status of the step of
// the system's initialisation that failed (nothing is then kept and the
// toolkit is stopped again). Safe from any thread.
AMBX_API RCODE AmbAllocDbSystem(IF_DbSystem **ppDbSystem);

// Module entries of the engine library.
extern "C" {
// 0 while fewer than two module locks are held, else TK_ERR_FAILURE: the
// system object and every reference on it hold one lock each.
AMBX_API RCODE DllCanUnloadNow();
// 0; they do nothing.
AMBX_API RCODE DllStart();
AMBX_API RCODE DllStop();
AMBX_API RCODE DllRegisterServer();
AMBX_API RCODE DllUnregisterServer();
// Raise or lower the module lock count atomically; the new count.
AMBX_API TKINT32 LockModule();
AMBX_API TKINT32 UnlockModule();
}

#endif // AMBROX_AMBROX_H
