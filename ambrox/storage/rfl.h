// The roll-forward log: a numbered series of files in a directory of its
// own, each a 512-byte header followed by checksummed packets that tell,
// transaction by transaction, what every committed update did.
//
// Files: log file n is "<log dir>/%08x.log"; the log directory is the set
// directory (or the control file's) joined with the database's base name
// and ".rfl". Every file starts with the header described at
// RFL_HDR_SIZE; packets follow from offset 512 without gaps.
//
// Packets: 4-byte address (the packet's own file offset), 1-byte checksum,
// 1-byte type, 2-byte body length, body; integers little-endian, numbers in
// bodies SEN numbers. A packet never exceeds 0xFC00 bytes; longer values
// continue in data packets.
//
// The transaction check: a commit or abort packet carries, after the
// transaction id, zeros up to the next sector boundary (so that no later
// write rewrites a sector holding a commit) and then a CRC-32
// (little-endian) over the serial number of the log file the transaction
// began in, every byte of the transaction's packets from its begin packet
// on, and the end packet's address, type, length, id and zeros. Earlier
// releases wrote the id alone; readers take both.
// A commit that ends in the log file the database header names may leave
// the header as it is (see F_Database::writeCommitHdr): recovery then reads
// on past the header's recorded end and replays what follows only while
// each transaction's check passes, its id rises, and it lies in that one
// file; it stops at the first that fails and keeps all before it.
//
// Ownership: one F_Rfl per open database (F_Database::m_pRfl), made by open
// and create. F_RflOStream holds one reference to its log.
//
// Threading: packets are appended only by the holder of the database's
// write lock, to the current buffer, without any mutex. The buffer mutex
// guards which buffer is current and which is being written, the waiter
// queues and the transaction-in-progress flags; it is taken alone (never
// with another lock held) and never held during a disk write or a wait.
// Group commit: one committing thread writes a buffer while the others
// that committed into it wait on their handles' semaphores.
#ifndef AMBROX_STORAGE_RFL_H
#define AMBROX_STORAGE_RFL_H

#include "ambrox/storage/database.h"

// ---------------------------------------------------------------------------
// Sizes and limits
// ---------------------------------------------------------------------------

inline constexpr TKUINT RFL_HDR_SIZE = 512;
inline constexpr TKUINT RFL_SECTOR_SIZE = 512;
inline constexpr TKUINT RFL_BUFFER_SIZE = 0x80000;
// Zeros are written this far ahead of the log's writes (in steps of this
// size), so that a commit's flush finds the file's size and blocks already
// durable and waits for its own data only.
inline constexpr TKUINT RFL_WRITE_AHEAD = 0x10000;
inline constexpr TKUINT RFL_PACKET_OVERHEAD = 8;
inline constexpr TKUINT RFL_MAX_PACKET_SIZE = 0xFC00;
inline constexpr TKUINT RFL_MAX_PACKET_BODY_SIZE = RFL_MAX_PACKET_SIZE - RFL_PACKET_OVERHEAD;
// The transaction check after an end packet's id.
inline constexpr TKUINT RFL_TRANS_CHECK_SIZE = 4;
// Room an end packet needs: frame, id, check.
inline constexpr TKUINT RFL_END_PACKET_ROOM = RFL_PACKET_OVERHEAD + 9 + RFL_TRANS_CHECK_SIZE;
// Packet addresses are 32-bit: no packet may end beyond this offset (the
// system's largest file size), whatever the file-size settings say.
inline constexpr TKUINT32 RFL_MAX_FILE_OFFSET = 0xFFFC0000;
// Paths travel in buffers of this size.
inline constexpr TKUINT RFL_PATH_SIZE = 256;
// Length of a log file's base name ("%08x.log").
inline constexpr TKUINT RFL_BASE_NAME_LEN = 12;

// File header fields (offsets).
inline constexpr TKUINT RFL_NAME_POS = 0;           // "RFL5"
inline constexpr TKUINT RFL_VERSION_POS = 4;        // "5.00"
inline constexpr TKUINT RFL_FILE_NUMBER_POS = 8;    // u32
inline constexpr TKUINT RFL_EOF_POS = 12;           // u32; 0 while current
inline constexpr TKUINT RFL_DB_SERIAL_NUM_POS = 16; // 16 bytes
inline constexpr TKUINT RFL_SERIAL_NUM_POS = 32;    // 16 bytes
inline constexpr TKUINT RFL_NEXT_FILE_SERIAL_NUM_POS = 48;
inline constexpr TKUINT RFL_KEEP_SIGNATURE_POS = 64; // 16 bytes
#define RFL_NAME "RFL5"
#define RFL_VERSION "5.00"
// 15 characters and the NUL each.
#define RFL_KEEP_SIGNATURE "----KeepLog----"
#define RFL_NOKEEP_SIGNATURE "--DontKeepLog--"

// Packet frame fields (offsets).
inline constexpr TKUINT RFL_PACKET_ADDRESS_OFFSET = 0;
inline constexpr TKUINT RFL_PACKET_CHECKSUM_OFFSET = 4;
inline constexpr TKUINT RFL_PACKET_TYPE_OFFSET = 5;
inline constexpr TKUINT RFL_PACKET_BODY_LENGTH_OFFSET = 6;

// Packet types. Readers use the low 7 bits.
enum eRflPacketType {
  RFL_TRANS_BEGIN_PACKET = 1,
  RFL_TRANS_COMMIT_PACKET = 2,
  RFL_TRANS_ABORT_PACKET = 3,
  RFL_REDUCE_PACKET = 4,
  RFL_UPGRADE_PACKET = 5,
  RFL_INDEX_SUSPEND_PACKET = 6,
  RFL_INDEX_RESUME_PACKET = 7,
  RFL_BLOCK_CHAIN_FREE_PACKET = 8,
  RFL_ENABLE_ENCRYPTION_PACKET = 9,
  RFL_WRAP_KEY_PACKET = 10,
  RFL_NODE_DELETE_PACKET = 11,
  RFL_NODE_CHILDREN_DELETE_PACKET = 12,
  RFL_NODE_CREATE_PACKET = 13,
  RFL_DOCUMENT_DONE_PACKET = 14,
  RFL_INSERT_BEFORE_PACKET = 15,
  RFL_NODE_FLAGS_UPDATE_PACKET = 16,
  RFL_NODE_SET_PREFIX_ID_PACKET = 17,
  RFL_SET_NEXT_NODE_ID_PACKET = 18,
  RFL_ENCRYPTED_NODE_UPDATE_PACKET = 19,
  RFL_NODE_SET_NUMBER_VALUE_PACKET = 20,
  RFL_NODE_SET_TEXT_VALUE_PACKET = 21,
  RFL_NODE_SET_BINARY_VALUE_PACKET = 22,
  RFL_DATA_PACKET = 23,
  RFL_ROLL_OVER_DB_KEY_PACKET = 24,
  RFL_ENC_DEF_KEY_PACKET = 25,
  RFL_NODE_SET_META_VALUE_PACKET = 26,
  RFL_ATTR_SET_VALUE_PACKET = 27,
  RFL_ATTRIBUTE_CREATE_PACKET = 28,
  RFL_ATTRIBUTE_DELETE_PACKET = 29,
  RFL_NODE_CLEAR_VALUE_PACKET = 30
};

// The version an upgrade packet names as the new one.
inline constexpr TKUINT RFL_UPGRADE_NEW_VERSION = 512;

// ---------------------------------------------------------------------------
// Names (no state; any thread)
// ---------------------------------------------------------------------------

// Writes the log directory of the database whose control file is
// pszDbFileName into the 256-byte pszRflDirOut: pszRflDir (or, when null or
// empty, the control file's directory) joined with the base name and
// ".rfl". TK_ERR_PATH_TOO_LONG when it does not fit; the path errors of the
// file system's pathReduce.
RCODE rflGetDirAndPrefix(const char *pszDbFileName, const char *pszRflDir, char *pszRflDirOut);

// The log directory (as above) joined with the base name of file uiFileNum.
RCODE rflGetFileName(const char *pszDbFileName, const char *pszRflDir, TKUINT uiFileNum,
                     char *pszFileName);

// Writes file uiFileNum's 12-character base name ("0000001a.log"). With
// room for more than 12 characters (*puiNameBufSize > 12) the whole name
// and its NUL are written, *puiNameBufSize becomes 12 and *pbTruncated
// false; else as many characters as fit before a NUL (size - 1), the size
// becomes that count and *pbTruncated true. A size of 0 writes nothing.
// pbTruncated may be null.
void rflGetBaseFileName(TKUINT uiFileNum, char *pszBaseName, TKUINT *puiNameBufSize,
                        bool *pbTruncated);

// Whether the file-name part of the path names a log file: up to its first
// '.', 8 hexadecimal digits (either case), and then exactly ".log" (any
// case). The number goes to *puiFileNum.
bool rflGetFileNum(const char *pszRflFileName, TKUINT *puiFileNum);

// ---------------------------------------------------------------------------
// File header images (no state; any thread)
// ---------------------------------------------------------------------------

// Fills the 512-byte header of file uiFileNum.
void rflBuildHeader(TKBYTE *pucHdr, TKUINT uiFileNum, TKUINT uiEof, const TKBYTE *pucDbSerialNum,
                    const TKBYTE *pucSerialNum, const TKBYTE *pucNextSerialNum,
                    bool bKeepSignature);

// Checks a header image, in this order: DB_ERR_NOT_RFL_FILE (name or
// version), DB_ERR_RFL_DB_SERIAL_MISMATCH, DB_ERR_RFL_SERIAL_MISMATCH (only
// when pucExpectedSerialNum is given), DB_ERR_RFL_FILE_NUMBER_MISMATCH.
RCODE rflVerifyHeaderImage(const TKBYTE *pucHdr, TKUINT uiFileNum, const TKBYTE *pucDbSerialNum,
                           const TKBYTE *pucExpectedSerialNum);

// ---------------------------------------------------------------------------
// Packet bodies. Each encoder writes the body at pucBody and returns its
// length; the room it needs is at most the writer's figure less the 8-byte
// frame. Pure functions.
// ---------------------------------------------------------------------------

// Types 1, 2, 3, 24: SEN transaction id.
TKUINT rflEncodeTransBody(TKBYTE *pucBody, TKUINT64 ui64TransId);
// Type 4: SEN transaction id, SEN block count.
TKUINT rflEncodeReduceBody(TKBYTE *pucBody, TKUINT64 ui64TransId, TKUINT uiCount);
// Type 5: SEN transaction id, SEN old version, SEN new version (512).
TKUINT rflEncodeUpgradeBody(TKBYTE *pucBody, TKUINT64 ui64TransId, TKUINT uiOldVersion);
// Types 9, 10: SEN transaction id, SEN key length, key.
TKUINT rflEncodeKeyBody(TKBYTE *pucBody, TKUINT64 ui64TransId, const TKBYTE *pucKey,
                        TKUINT uiKeyLen);
// Type 25: SEN definition node id, SEN key size in bits, SEN key length, key.
TKUINT rflEncodeEncDefKeyBody(TKBYTE *pucBody, TKUINT64 ui64EncDefId, TKUINT uiKeySize,
                              const TKBYTE *pucKey, TKUINT uiKeyLen);
// Every other fixed-form body: the SEN numbers in order, then the single
// bytes in order (types 13, 16 and 20 end with bytes).
TKUINT rflEncodeNumbers(TKBYTE *pucBody, const TKUINT64 *pui64Nums, TKUINT uiNumCount,
                        const TKBYTE *pucBytes, TKUINT uiByteCount);

// Fills the frame of a packet whose body lies at pucPacket + 8: address,
// type, length and the checksum over type, length and body (0 stored as 1).
void rflFramePacket(TKBYTE *pucPacket, TKUINT32 ui32Address, TKUINT uiType, TKUINT uiBodyLen);
// The frame without the checksum, for rflSumPackets to fill in.
void rflFramePacketHead(TKBYTE *pucPacket, TKUINT32 ui32Address, TKUINT uiType, TKUINT uiBodyLen);
// Fills in the checksum of every packet in the uiLen bytes at pucPackets,
// which hold whole packets one after the other.
void rflSumPackets(TKBYTE *pucPackets, TKUINT uiLen);

// The transaction check's CRC-32 (reflected, polynomial 0xEDB88320): start
// with rflCheckStart over the log file's serial number, feed the bytes with
// rflCheckUpdate, and store rflCheckFinish.
TKUINT32 rflCheckStart(const TKBYTE *pucSerialNum);
TKUINT32 rflCheckUpdate(TKUINT32 ui32Crc, const void *pvData, TKUINT uiLen);
inline TKUINT32 rflCheckFinish(TKUINT32 ui32Crc) {
  return ~ui32Crc;
}
// The end packet's part of the check: its address, type, length and the
// body without the check (uiIdLen bytes).
TKUINT32 rflCheckEndPacket(TKUINT32 ui32Crc, const TKBYTE *pucPacket, TKUINT uiIdLen);

// ---------------------------------------------------------------------------
// F_Rfl
// ---------------------------------------------------------------------------

// One thread waiting for a log buffer to be written; lives in the waiting
// thread's frame.
struct RFL_NODE_PACKET;

struct RFL_WAITER {
  F_THREAD_ID uiThreadId;
  // The first waiter of a buffer writes it once woken.
  bool bIsWriter;
  F_SEM hESem;
  // Starts as TK_ERR_FAILURE; set by the thread that wakes the waiter.
  RCODE *pRc;
  RFL_WAITER *pNext;
};

// One of the two log buffers.
struct RFL_BUFFER {
  IF_IOBufferMgr *pBufferMgr; // its own manager, one buffer
  IF_IOBuffer *pIOBuffer;     // RFL_BUFFER_SIZE bytes of packets
  TKUINT uiCurrFileNum;
  TKUINT uiRflBufBytes;
  // File offset of the first byte; sector-aligned while packets are added.
  TKUINT uiRflFileOffset;
  bool bTransInProgress;
  // The two header images below are written once the buffer is on disk.
  bool bOkToWriteHdrs;
  // The buffer holds a transaction that recovery can only find through the
  // header (one without a check): its write must be followed by a header
  // write.
  bool bHdrRequired;
  AMBX_DB_HDR dbHdr;
  AMBX_DB_HDR cpHdr;
  RFL_WAITER *pFirstWaiter;
  RFL_WAITER *pLastWaiter;
};

class F_Rfl : public F_Object {
public:
  F_Rfl();
  // Releases both buffers and managers, the mutex and the open file.
  ~F_Rfl() override;

  // ---- Files ----

  // Remembers the database, makes the buffer mutex and both buffers (512
  // KiB each) and sets the log directory (setRflDir). TK_ERR_MEM and the
  // mutex's or managers' failures.
  RCODE setup(F_Database *pDatabase, const char *pszRflDir);
  // Sets the log directory from pszRflDir (null or empty: the control
  // file's directory); the directory is made on the next create.
  RCODE setRflDir(const char *pszRflDir);
  const char *getRflDirPtr() { return m_szRflDir; }
  bool isRflDirSameAsDbDir() { return m_bRflDirSameAsDb; }
  // Full name of file uiFileNum cut to the buffer (see rflGetBaseFileName
  // for the size and truncation outputs; the directory and the '/' are cut
  // the same way).
  void getFullRflFileName(TKUINT uiFileNum, char *pszFileName, TKUINT *puiFileNameBufSize,
                          bool *pbNameTruncated);

  // Creates file uiFileNum with a new header (end offset 0) after deleting
  // any old file of that name, making the log directory when needed; the
  // directory entries are synced. On failure no file is left.
  RCODE createFile(F_StorageDb *pDb, TKUINT uiFileNum, const TKBYTE *pucSerialNum,
                   const TKBYTE *pucNextSerialNum, bool bKeepSignature);
  // Opens file uiFileNum (at once when it is the open one) and checks its
  // header. A missing file gives TK_ERR_PATH_NOT_FOUND or
  // TK_ERR_INVALID_PATH; a short header DB_ERR_NOT_RFL_FILE; the header
  // checks as rflVerifyHeaderImage; other read failures clear the
  // log-healthy flag.
  RCODE openFile(F_SEM hWaitSem, TKUINT uiFileNum, const TKBYTE *pucSerialNum);
  // rflVerifyHeaderImage against the committed header's database serial
  // number; on success takes the file's serial numbers and end offset.
  RCODE verifyHeader(const TKBYTE *pucHeader, TKUINT uiFileNum, const TKBYTE *pucSerialNum);
  // Writes and flushes the header of the open file. A failure clears the
  // log-healthy flag; a full disk sets the disk-full flag and is
  // DB_ERR_RFL_DISK_FULL.
  RCODE writeHeader(TKUINT uiFileNum, TKUINT uiEof, const TKBYTE *pucSerialNum,
                    const TKBYTE *pucNextSerialNum, bool bKeepSignature);
  void closeFile();
  // Rolls over to the next file when files are kept and the packet being
  // framed is due to start a new one.
  RCODE seeIfNeedNewFile(F_StorageDb *pDb, TKUINT uiPacketLen, bool bTransBegin);
  // Finishes the current file (uiNewKeepState 0: roll to a new file; 1: the
  // caller changes the keep state in the uncommitted header). Takes the
  // write lock. DB_ERR_TRANS_ACTIVE, DB_ERR_BACKUP_ACTIVE, TK_ERR_DATA_ERROR
  // (keeping turned on while the committed end is beyond the header), the
  // lock's, files' and header write's failures.
  RCODE finishCurrFile(F_StorageDb *pDb, bool bNewKeepState);
  // The same for a caller that holds the write lock (lockExclusive) and has
  // made the checks above; the lock is kept. With bNewKeepState the caller
  // has copied the committed header into the uncommitted one under that
  // lock and set the new keep byte, so that no checkpoint can change the
  // committed header between that copy and the header write here.
  RCODE finishCurrFileLocked(F_StorageDb *pDb, bool bNewKeepState);
  // Truncates the current file (committed header) to the size; a missing
  // file is 0.
  RCODE truncate(F_SEM hWaitSem, TKUINT uiTruncateSize);

  // ---- Recovery ----
  // Crash recovery at open (no restore client): replays the committed
  // transactions logged after the last checkpoint and ends with a
  // checkpoint. A restore client is TK_ERR_UNSUPPORTED here (restores
  // replay through the backup and restore code); a status object without a
  // client is ignored. DB_ERR_BAD_RFL_PACKET for a malformed log (a
  // damaged frame, a transaction out of order, a body with bytes missing
  // or left over, a number too wide for what it feeds, a node that does
  // not exist, a node created with another id, a data packet outside a
  // value, an unknown type); DB_ERR_RFL_INCOMPLETE when the last commit
  // cannot be reached; the replayed operations' and the checkpoint's
  // failures.
  RCODE recover(F_StorageDb *pDb, IF_RestoreClient *pRestore, IF_RestoreStatus *pRestoreStatus);
  // Whether crash recovery has read everything up to the last commit.
  bool atEndOfLog();
  // The reader's position in the current file: the end of the packets
  // replayed so far. A replayed commit records it as its checkpoint
  // position.
  TKUINT getCurrReadPosition() { return m_pCurrentBuf->uiRflFileOffset + m_uiRflReadOffset; }

  // ---- Writing ----

  RCODE setupTransaction(F_StorageDb *pDb);
  RCODE logBeginTransaction(F_StorageDb *pDb);
  // uiPacketType 2 (commit) or 3 (abort). *pbLoggedTransEnd (may be null)
  // tells whether an end packet was written. A commit whose packets find
  // no room in the file (reserveCommitRoom) fails with
  // DB_ERR_RFL_DISK_FULL, or the write's status, and its packets are taken
  // out of the log again: the caller aborts it.
  RCODE logEndTransaction(F_StorageDb *pDb, TKUINT uiPacketType, bool bThrowLogAway,
                          bool *pbLoggedTransEnd);
  // The group commit: makes the transaction durable and, when bOkToUnlock,
  // ends it (F_StorageDb::unlinkFromTransList with bCommitting), which lets the
  // next update transaction begin while this one waits for its write.
  // Call it holding the write lock: it switches the buffers on the
  // assumption that nobody else appends. Returns the log write's status
  // (the group's: every committer of one write gets the same), a failed
  // header write (the database must then be closed), or 0 when the
  // transaction had no changes.
  RCODE completeTransWrites(F_StorageDb *pDb, bool bCommitting, bool bOkToUnlock);
  RCODE waitForCommit(F_SEM hWaitSem);
  bool seeIfRflWritesDone(F_SEM hWaitSem, bool bForceWait);

  // bSealed: the packet ends a transaction. Its body (the id and
  // RFL_TRANS_CHECK_SIZE more bytes) grows by zeros up to the next sector
  // boundary, and its last RFL_TRANS_CHECK_SIZE bytes receive the
  // transaction check. The room for it is RFL_END_PACKET_ROOM + 511.
  RCODE finishPacket(F_StorageDb *pDb, TKUINT uiPacketType, TKUINT uiPacketBodyLen,
                     bool bTransBegin, bool bSealed = false);
  TKBYTE *getPacketBodyPtr() {
    return m_pCurrentBuf->pIOBuffer->getBufferPtr() + m_pCurrentBuf->uiRflBufBytes +
           RFL_PACKET_OVERHEAD;
  }
  // A final write is the group commit's write of a full buffer; the others
  // write the current buffer and keep its last sector (and the packet of
  // uiCurrPacketLen bytes being built after it) for more packets.
  RCODE flush(F_StorageDb *pDb, RFL_BUFFER *pBuffer, bool bFinalWrite = false,
              TKUINT uiCurrPacketLen = 0, bool bStartingNewFile = false);
  // Fills in the checksums of the m_uiUncheckedBytes and feeds them to the
  // check.
  void catchUpCheck() {
    if (m_uiUncheckedBytes) {
      finishUnchecked();
    }
  }
  void finishUnchecked();
  RCODE shiftPacketsDown(F_StorageDb *pDb, TKUINT uiCurrPacketLen, bool bStartingNewFile) {
    return flush(pDb, m_pCurrentBuf, false, uiCurrPacketLen, bStartingNewFile);
  }
  RCODE makeRoom(F_StorageDb *pDb, TKUINT uiAdditionalBytesNeeded, TKUINT *puiCurrPacketLenRV,
                 TKUINT uiPacketType, TKUINT *puiBytesAvailableRV);
  RCODE positionTo(TKUINT uiFileOffset);
  void switchBuffers();
  void finalizeTransaction();
  void copyLastSector(RFL_BUFFER *pBuffer, TKBYTE *pucOldBuffer, TKBYTE *pucNewBuffer,
                      TKUINT uiCurrPacketLen, bool bStartingNewFile);
  // Queues the waiter on the buffer, releases the buffer mutex (held on
  // entry) and waits; returns the status it was woken with. With pUnlinkDb
  // the handle's transaction is ended (unlinkFromTransList) after the
  // mutex is released and before the wait.
  RCODE waitForWrites(F_SEM hWaitSem, RFL_BUFFER *pBuffer, bool bIsWriter,
                      F_StorageDb *pUnlinkDb = nullptr, bool bCommitting = false);
  // Buffer mutex held: wakes the first waiter of the buffer being written
  // with the status.
  void wakeUpWaiter(RCODE rc, bool bIsWriter);

  // ---- Operation packets (nothing while logging is off) ----

  RCODE logIndexSuspendOrResume(F_StorageDb *pDb, TKUINT uiIndexNum, TKUINT uiPacketType);
  RCODE logBlockChainFree(F_StorageDb *pDb, TKUINT64 ui64MaintDocID, TKUINT32 ui32StartBlkAddr,
                          TKUINT32 ui32EndBlkAddr, TKUINT uiCount);
  RCODE logNodeDelete(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId);
  RCODE logNodeChildrenDelete(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                              TKUINT uiNameId);
  RCODE logNodeCreate(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64RefNodeId,
                      TKUINT uiNodeType, TKUINT uiNameId, TKUINT uiLocation, TKUINT64 ui64NodeId);
  RCODE logDocumentDone(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64RootId);
  RCODE logInsertBefore(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64Parent,
                        TKUINT64 ui64Child, TKUINT64 ui64RefChild);
  RCODE logNodeFlagsUpdate(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                           TKUINT uiAttrNameId, TKUINT uiFlags, bool bAdd);
  RCODE logNodeSetPrefixId(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                           TKUINT uiAttrNameId, TKUINT uiPrefixId);
  RCODE logSetNextNodeId(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NextNodeId);
  // An encrypted node's whole stored record (packet 19), read from pRecord
  // to its end. The documents layer hands over the record; the stream stays
  // the caller's.
  RCODE logEncryptedNodeUpdate(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                               IF_PosIStream *pRecord);
  RCODE logNodeSetNumberValue(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                              TKUINT64 ui64Value, bool bNeg);
  // A node's value, uiPacketType 21 (text) or 22 (binary), as stored: its
  // bytes (the node holds them itself), or a stream over uiLength stored
  // bytes (the stream stays the caller's). A text's leading character
  // count is not logged. A node with an encryption definition is logged
  // with logEncryptedNodeUpdate instead.
  RCODE logValueBytes(F_StorageDb *pDb, TKUINT uiPacketType, TKUINT uiCollection,
                      TKUINT64 ui64NodeId, const TKBYTE *pucValue, TKUINT uiLength);
  RCODE logValueStream(F_StorageDb *pDb, TKUINT uiPacketType, TKUINT uiCollection,
                       TKUINT64 ui64NodeId, IF_PosIStream *pIStream, TKUINT uiLength);
  RCODE logEncDefKey(F_StorageDb *pDb, TKUINT64 ui64EncDefId, const void *pvKey, TKUINT uiKeyLen,
                     TKUINT uiKeySize);
  RCODE logNodeSetMetaValue(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                            TKUINT64 ui64MetaValue);
  // An attribute's stored value: its encryption definition (0 none), the
  // vector length and the plain length (both 0 when not encrypted), and the
  // stored bytes. TK_ERR_INVALID_PARM for a vector too long for a packet.
  RCODE logAttrSetValue(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64ElementId,
                        TKUINT uiAttrName, TKUINT uiEncDefId, TKUINT uiIVLen, TKUINT uiPlainLen,
                        const TKBYTE *pucValue, TKUINT uiValueLen);
  RCODE logAttributeCreate(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64ElementId,
                           TKUINT uiAttrName, TKUINT uiPrefix);
  RCODE logAttributeDelete(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64ElementId,
                           TKUINT uiAttrName);
  RCODE logNodeClearValue(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                          TKUINT uiAttrNameId);

  // ---- One-packet transactions ----

  RCODE logReduce(F_StorageDb *pDb, TKUINT uiCount);
  RCODE logUpgrade(F_StorageDb *pDb, TKUINT uiOldDbVersion);
  // uiPacketType 9 or 10. TK_ERR_INVALID_PARM for a key that cannot fit a
  // packet.
  RCODE logEncryptionKey(F_StorageDb *pDb, TKUINT uiPacketType, const TKBYTE *pucKey,
                         TKUINT uiKeyLen);
  RCODE logRollOverDbKey(F_StorageDb *pDb);

  // ---- State ----

  // The logging-off count: while above 0 nothing is logged.
  void disableLogging(TKUINT *puiSaveCount = nullptr) {
    if (puiSaveCount) {
      *puiSaveCount = m_uiDisableCount;
    }
    m_uiDisableCount++;
  }
  void enableLogging(void) { m_uiDisableCount--; }
  bool isLoggingEnabled() { return m_uiDisableCount == 0; }
  TKUINT getDisableCount() { return m_uiDisableCount; }

  bool isLogHealthy() { return m_bRflVolumeOk; }
  bool isDiskFull() { return m_bRflVolumeFull; }
  // Set by every completed checkpoint.
  void setRflVolumeOk() {
    m_bRflVolumeOk = true;
    m_bRflVolumeFull = false;
  }

  TKUINT getCurrFileNum() { return m_pCurrentBuf->uiCurrFileNum; }
  // Where the next packet goes: the write lock's holder's to read, since
  // every transaction's begin, logging and abort moves it.
  TKUINT getCurrWriteOffset() {
    return m_pCurrentBuf->uiRflFileOffset + m_pCurrentBuf->uiRflBufBytes;
  }
  TKUINT getCurrPacketAddress() { return m_uiPacketAddress; }
  TKUINT getOperCount() { return m_uiOperCount; }
  TKUINT64 getCurrTransID() { return m_ui64CurrTransID; }
  bool isKeepingFiles() { return m_bKeepRflFiles; }
  const TKBYTE *getCurrSerialNum() { return m_ucCurrSerialNum; }
  const TKBYTE *getNextSerialNum() { return m_ucNextSerialNum; }
  IF_FileHdl *getFileHdl() { return m_pFileHdl; }
  // Committers queued on the buffer being filled, waiting for its write
  // (takes the buffer mutex).
  TKUINT queuedCommitters() {
    f_mutexLock(m_hBufMutex);
    TKUINT uiCount = 0;
    for (RFL_WAITER *p = m_pCurrentBuf->pFirstWaiter; p; p = p->pNext) {
      uiCount++;
    }
    f_mutexUnlock(m_hBufMutex);
    return uiCount;
  }

  // The commit's header images for the current buffer: cleared at the
  // start of a commit or abort, given once its header is final. The clear
  // keeps what it took in *pSaved (may be null): a commit or abort that
  // fails before it gives its own images puts them back
  // (putBackBufHdrs), because an earlier committer still waiting for this
  // buffer's write relies on them to make its commit reachable.
  struct SavedBufHdrs {
    RFL_BUFFER *pBuf = nullptr;
    bool bValid = false;
    AMBX_DB_HDR dbHdr;
    AMBX_DB_HDR cpHdr;
  };
  void clearBufHdrs(SavedBufHdrs *pSaved = nullptr);
  void setBufHdrs(const AMBX_DB_HDR *pDbHdr, const AMBX_DB_HDR *pCpHdr);
  // Restores saved images when the buffer they came from is still the
  // current one and nobody has given newer images since.
  void putBackBufHdrs(const SavedBufHdrs *pSaved);

private:
  friend class F_RflOStream;

  // ---- Reader (crash recovery) ----
  // The next packet of the replay, checked: frame address and checksum,
  // transaction framing and ids. Moves on to the next log file when
  // bForceNextFile is set or the current one is used up. The body of a
  // transaction packet (types 1-5, 9, 10, 24) starts after its id.
  // *ppucBody points into the current buffer and stays valid until the
  // next read. DB_ERR_RFL_END at the end of the log, DB_ERR_BAD_RFL_PACKET
  // for a damaged packet, the files' failures.
  RCODE getPacket(F_StorageDb *pDb, bool bForceNextFile, TKUINT *puiPacketType,
                  const TKBYTE **ppucBody, TKUINT *puiBodyLen);
  // Makes uiBytesWanted unread bytes available at the read offset of the
  // current buffer. DB_ERR_BAD_RFL_PACKET when the file (up to its known
  // end) holds fewer; a read failure clears the log-healthy flag.
  RCODE readPacket(TKUINT uiBytesWanted);
  // Moves the reader to the file after the current one.
  RCODE openNextReadFile(F_StorageDb *pDb);
  // Crash recovery's first step on the last log file (committed header
  // offset 20): with the mark read at open, moves the committed header's
  // log end (offset 36) past every transaction logged after it whose check
  // passes (findLogEnd); then cuts the file at that end, so that nothing a
  // later session appends can be followed by bytes of an earlier one
  // (nothing but zeros past the end, as the write-ahead leaves them, stays:
  // zeros never pass as a packet). A missing or unreadable file is left to
  // the replay to report; a file shorter than the recorded end is the
  // header's damage (DB_ERR_BAD_HDR_FIELD, logged).
  RCODE settleLogEnd(F_StorageDb *pDb);
  // The header names log file uiFileNum, which is missing (pui64FileSize
  // null), or an offset past that file's size: logs the field and its value
  // (logHeaderDamage) and gives DB_ERR_BAD_HDR_FIELD.
  [[gnu::cold]] RCODE headerNamesMissingLog(const char *pszField, TKUINT uiValue, TKUINT uiFileNum,
                                            const TKUINT64 *pui64FileSize);
  // *pbZeros: every byte of the open file from ui64Start to ui64End is zero
  // (read through the second buffer). Read failures.
  RCODE onlyZerosBetween(TKUINT64 ui64Start, TKUINT64 ui64End, bool *pbZeros);
  // Reads the open file from uiStart on, transaction by transaction, while
  // each one checks out: frames, a begin packet with an id above
  // ui64LastTransId (and above the one before), nothing but operation and
  // data packets up to an end packet with the same id whose check matches.
  // *puiEnd is the end of the last that did (uiStart when none). Only read
  // failures are returned.
  RCODE findLogEnd(TKUINT uiStart, TKUINT64 ui64LastTransId, TKUINT *puiEnd);
  // The restore's reader: the client's files instead of the log
  // directory's. readFromClient moves the unread bytes to the buffer's
  // start and reads on; openClientFile opens file n through the client and
  // checks its header (DB_ERR_NOT_RFL_FILE when short); the report helpers
  // turn RESTORE_STOP into DB_ERR_CALLBACK_ABORT.
  RCODE readFromClient(TKUINT uiBytesWanted);
  RCODE openClientFile(TKUINT uiFileNum, const TKBYTE *pucSerialNum);
  RCODE openNextClientFile();
  RCODE reportOpen(TKUINT uiFileNum);
  RCODE reportRead(TKUINT uiFileNum, TKUINT uiBytes);
  // The restore's start: the first log file through the client, with the
  // bytes before the backup's position dropped. *pbMissing when the first
  // file does not exist (nothing to replay).
  // Closes the log file or the client's file and forgets client and
  // status.
  void closeReader();
  RCODE startRestoreRead(TKUINT uiFileNum, TKUINT uiStartOffset, bool *pbAtEnd, bool *pbMissing);
  // Packet handlers, one per type. Each checks that the body holds exactly
  // its fields and that every decoded number fits what it feeds (else
  // DB_ERR_BAD_RFL_PACKET, before anything is applied); then, when a
  // status object exists, makes its report (a failing report is returned;
  // RESTORE_STOP in *peAction returns 0 and applies nothing); then applies
  // what is storage's own through the handle, and hands the rest, decoded,
  // to the applier the layers above registered (handOver). Types 1, 2, 3,
  // 23 and unknown types are framed by the main loop. The data packets that
  // follow a value's packet are read by its handler or its applier.
  RCODE applyPacket(F_StorageDb *pDb, TKUINT uiType, const TKBYTE *pucBody, TKUINT uiBodyLen,
                    eRestoreAction *peAction);
  RCODE recovTransBegin(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                        eRestoreAction *peAction);
  RCODE recovReduce(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                    eRestoreAction *peAction);
  RCODE recovUpgrade(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                     eRestoreAction *peAction);
  RCODE recovIndexSuspendResume(F_StorageDb *pDb, TKUINT uiType, const TKBYTE *pucBody,
                                TKUINT uiBodyLen, eRestoreAction *peAction);
  RCODE recovBlockChainFree(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                            eRestoreAction *peAction);
  RCODE recovEncryptionKey(F_StorageDb *pDb, TKUINT uiType, const TKBYTE *pucBody, TKUINT uiBodyLen,
                           eRestoreAction *peAction);
  RCODE recovNodeDelete(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                        eRestoreAction *peAction);
  RCODE recovNodeChildrenDelete(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                                eRestoreAction *peAction);
  RCODE recovNodeCreate(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                        eRestoreAction *peAction);
  RCODE recovDocumentDone(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                          eRestoreAction *peAction);
  RCODE recovInsertBefore(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                          eRestoreAction *peAction);
  RCODE recovNodeFlagsUpdate(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                             eRestoreAction *peAction);
  RCODE recovNodeSetPrefixId(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                             eRestoreAction *peAction);
  RCODE recovSetNextNodeId(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                           eRestoreAction *peAction);
  RCODE recovEncryptedNodeUpdate(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                                 eRestoreAction *peAction);
  RCODE recovNodeSetNumberValue(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                                eRestoreAction *peAction);
  RCODE recovNodeSetValue(F_StorageDb *pDb, TKUINT uiType, const TKBYTE *pucBody, TKUINT uiBodyLen,
                          eRestoreAction *peAction);
  RCODE recovRollOverDbKey(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                           eRestoreAction *peAction);
  RCODE recovEncDefKey(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                       eRestoreAction *peAction);
  RCODE recovNodeSetMetaValue(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                              eRestoreAction *peAction);
  RCODE recovAttrSetValue(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                          eRestoreAction *peAction);
  RCODE recovAttributeCreate(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                             eRestoreAction *peAction);
  RCODE recovAttributeDelete(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                             eRestoreAction *peAction);
  RCODE recovNodeClearValue(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                            eRestoreAction *peAction);
  // The next packet of a continued value: a data packet of at most
  // uiRemaining bytes, else DB_ERR_BAD_RFL_PACKET.
  RCODE getDataPacket(F_StorageDb *pDb, TKUINT uiRemaining, const TKBYTE **ppucData,
                      TKUINT *puiLen);
  // Hands a checked, reported packet to the applier registered for its
  // type (rflapplier.h); TK_ERR_UNSUPPORTED when there is none.
  RCODE handOver(F_StorageDb *pDb, const RFL_NODE_PACKET &packet);

  // finishPacket for a packet built at pucBody (getPacketBodyPtr) that
  // neither begins nor ends a transaction.
  RCODE finishPlainPacket(F_StorageDb *pDb, TKUINT uiType, TKBYTE *pucBody, TKUINT uiBodyLen);
  RCODE logFixed(F_StorageDb *pDb, TKUINT uiType, TKUINT uiRoom, const TKUINT64 *pui64Nums,
                 TKUINT uiNumCount, const TKBYTE *pucBytes, TKUINT uiByteCount);
  // Front of a one-packet transaction: set-up and room. The caller then
  // encodes the body and calls finishOnePacket.
  RCODE beginOnePacket(F_StorageDb *pDb, TKUINT uiRoom, bool bFlushAtEqual);
  RCODE finishOnePacket(F_StorageDb *pDb, TKUINT uiType, TKUINT uiBodyLen);
  // Room check of a writer: flushes when the free space is short
  // (bFlushAtEqual: at most uiRoom, else less than uiRoom).
  RCODE ensureRoom(F_StorageDb *pDb, TKUINT uiRoom, bool bFlushAtEqual);
  TKUINT freeBytes() { return m_uiRflBufSize - m_pCurrentBuf->uiRflBufBytes; }
  // Maps a write failure: disk full sets the flag and becomes
  // DB_ERR_RFL_DISK_FULL; every failure clears the log-healthy flag.
  RCODE writeFailed(RCODE rc);
  RCODE ioFailed(RCODE rc) {
    m_bRflVolumeOk = false;
    return rc;
  }
  RCODE makeSerialNum(TKBYTE *pucSerialNum);
  // Writes the database header with the checkpoint header's file-state
  // fields (the rollback log's header write).
  RCODE writeDbHdrs(F_StorageDb *pDb, AMBX_DB_HDR *pDbHdr, AMBX_DB_HDR *pCpHdr);
  void deleteFile(TKUINT uiFileNum);
  // Makes the open file exactly uiEnd rounded up to a sector long.
  RCODE cutToSector(TKUINT uiEnd);
  // Before a write that ends at ui64End: when the open file may end before
  // it, the file is extended with zeros to the next RFL_WRITE_AHEAD step
  // past it (never beyond the file-size limit). A failure is left to the
  // write itself, which extends the file as it always could.
  void writeAhead(TKUINT64 ui64End);
  // writeAhead with its status. A failed extension is cut back to the
  // file's former size, so that the file's size never covers bytes that
  // were not written (which a later extension would take as there).
  RCODE extendAhead(TKUINT64 ui64End);
  // A commit's packets, its end packet included, must find the file's
  // room already there: once the commit is published, a write that fails
  // for want of space can only close the database. Extends the open file
  // past the current buffer's end (after any running commit write, which
  // alone may write past the file's end meanwhile). A full disk sets the
  // disk-full flag and is DB_ERR_RFL_DISK_FULL; every failure clears the
  // log-healthy flag, so updates wait for a checkpoint, which frees the
  // log's room.
  RCODE reserveCommitRoom(F_StorageDb *pDb);
  // Takes the running transaction's packets back out of the log: the
  // buffer goes back to its begin packet, or the files it rolled over to
  // are deleted.
  RCODE dropTransaction(F_StorageDb *pDb);
  void setFileLimits(F_StorageDb *pDb);

  // Fields, in the order of the design.
  F_Database *m_pDatabase;
  RFL_BUFFER m_Buf1;
  RFL_BUFFER m_Buf2;
  F_MUTEX m_hBufMutex;
  RFL_BUFFER *m_pCommitBuf; // being written; null when no write runs
  RFL_BUFFER *m_pCurrentBuf;
  TKUINT m_uiRflBufSize;
  bool m_bKeepRflFiles;
  TKUINT m_uiRflMinFileSize;
  // Read by the group commit's writer (writeAhead) while the next
  // transaction's set-up may store it again.
  std::atomic<TKUINT> m_uiRflMaxFileSize;
  IF_FileHdl *m_pFileHdl;
  TKUINT m_uiLastRecoverFileNum; // reader
  TKBYTE m_ucCurrSerialNum[AMB_SERIAL_NUM_SIZE];
  TKUINT m_uiTransStartFile;
  TKUINT m_uiTransStartAddr;
  TKUINT64 m_ui64CurrTransID;
  TKUINT64 m_ui64LastTransID;             // reader
  TKUINT64 m_ui64LastLoggedCommitTransID; // reader
  TKUINT m_uiOperCount;
  TKUINT m_uiRflReadOffset; // reader
  TKUINT m_uiPacketAddress;
  TKUINT m_uiFileEOF;                 // reader (known end of file)
  IF_RestoreClient *m_pRestore;       // reader
  IF_RestoreStatus *m_pRestoreStatus; // reader
  char m_szRflDir[RFL_PATH_SIZE];
  bool m_bRflDirSameAsDb;
  bool m_bCreateRflDir;
  TKBYTE m_ucNextSerialNum[AMB_SERIAL_NUM_SIZE];
  // Cleared by a failed log write, set again by the next checkpoint; read
  // by the checkpoint thread without the write lock.
  std::atomic<bool> m_bRflVolumeOk;
  std::atomic<bool> m_bRflVolumeFull;
  TKUINT m_uiDisableCount;
  // The open file's extension limits have been set.
  bool m_bFileLimitsSet;
  // The open file is known to be at least this long (0: unknown). Only a
  // hint: writeAhead asks the file before it writes anything.
  std::atomic<TKUINT64> m_ui64WrittenAhead;
  // The running transaction's check so far (writer).
  TKUINT32 m_ui32TransCheck;
  // Bytes at the end of the current buffer, packets of finishPlainPacket,
  // whose checksums are not filled in and that the check has not taken in
  // yet: one pass over a buffer's worth costs a small part of a pass for
  // each short packet just written. Finished before the check is read or
  // restarted and before a flush writes or moves them (writer).
  TKUINT m_uiUncheckedBytes;
};

// Output stream of data packets (type 23) for a value logged as continued.
class F_RflOStream : public IF_OStream {
public:
  // Takes one reference to the log.
  F_RflOStream(F_Rfl *pRfl, F_StorageDb *pDb);
  ~F_RflOStream() override;
  // Writes the bytes as data packets; *puiBytesWritten (may be null) the
  // bytes consumed. The log's write failures.
  RCODE write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) override;
  // Copies the rest of the stream as data packets; 0 at once for an empty
  // stream; the stream's read failures and the log's write failures.
  RCODE write(IF_PosIStream *pIStream);
  // Drops the log reference; 0.
  RCODE closeStream() override;

private:
  F_Rfl *m_pRfl;
  F_StorageDb *m_pDb;
};

#endif // AMBROX_STORAGE_RFL_H
