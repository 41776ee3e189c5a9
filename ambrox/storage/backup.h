// Online backup and restore: the double-buffered stream both use, the
// backup object and its default sink, the restore of one backup file and
// the restore client that reads backups and log files from disk.
//
// The backup stream (integers little-endian; B = the block size):
//   header block, B bytes: BK_* offsets below, zeros after byte 64;
//   database header block, B bytes: the header as the backup's view saw
//     it, changed so that it opens without the rollback log and with its
//     checkpoint at the view's last commit (backup.cpp), zeros after 512;
//   block records: 4-byte address, then the image prepared for writing,
//     in ascending address order;
//   end marker: address 0xFFFFFFFF;
//   zeros up to a multiple of BACKUP_BUFFER_SIZE from the stream's start,
//     then BACKUP_BUFFER_SIZE more, so that a reader that reads whole
//     buffers ahead reaches the end marker before the end of the input.
//
// The stream is outside input for the restore: every size and address is
// checked before it is used, and a stream that does not check out is
// refused with DB_ERR_INCONSISTENT_BACKUP (or the header statuses).
#ifndef AMBROX_STORAGE_BACKUP_H
#define AMBROX_STORAGE_BACKUP_H

#include "ambrox/storage/database.h"

// ---------------------------------------------------------------------------
// Stream format
// ---------------------------------------------------------------------------

inline constexpr TKUINT BACKUP_BUFFER_SIZE = 0x80000;
inline constexpr TKUINT BACKUP_MIN_BUFFER_SIZE = 0x8000;
inline constexpr TKUINT BACKUP_BUFFER_GRAIN = 0x4000;
inline constexpr TKUINT BACKUP_FORMAT_VERSION = 500;
// The part of the header block a restore reads before it knows B.
inline constexpr TKUINT BACKUP_HEADER_READ = 2048;
inline constexpr TKUINT32 BACKUP_END_MARKER = 0xFFFFFFFF;
#define BACKUP_SIGNATURE "!DB_BACKUP_FILE!"
inline constexpr TKUINT BACKUP_SIGNATURE_LEN = 16;

// Header block fields (offsets).
inline constexpr TKUINT BK_SIGNATURE_POS = 0;
inline constexpr TKUINT BK_VERSION_POS = 16;
inline constexpr TKUINT BK_BLOCK_SIZE_POS = 20; // readers use the low 16 bits
inline constexpr TKUINT BK_MAX_FILE_SIZE_POS = 24;
inline constexpr TKUINT BK_BUFFER_SIZE_POS = 28;
inline constexpr TKUINT BK_TIME_POS = 32;
inline constexpr TKUINT BK_RESERVED_POS = 36; // always 0
inline constexpr TKUINT BK_TYPE_POS = 40;
inline constexpr TKUINT BK_SERIAL_NUM_POS = 44; // 16 bytes
inline constexpr TKUINT BK_DB_VERSION_POS = 60;

// ---------------------------------------------------------------------------
// F_BackerStream
// ---------------------------------------------------------------------------

// Two buffers and one stream thread: while the caller fills one (backup)
// or empties one (restore), the stream thread writes the other to the
// backup client ("backup" thread) or fills it from the restore client
// ("restore" thread). The go and idle semaphores alternate strictly, so
// each buffer belongs to one thread at a time. A stream-thread failure
// surfaces at the next hand-over or flush. Used by one caller thread.
class F_BackerStream : public F_Object {
public:
  F_BackerStream();
  // Stops the stream thread and frees both buffers.
  ~F_BackerStream() override;

  // Writing or reading stream of uiBufferSize-byte buffers over the
  // client (one reference is kept), and its thread started.
  // TK_ERR_INVALID_PARM for a size under 0x8000 or not a multiple of
  // 0x4000, or a null client; TK_ERR_FAILURE when set up already; TK_ERR_MEM;
  // the thread's and semaphores' failures.
  RCODE setup(TKUINT uiBufferSize, IF_BackupClient *pClient);
  RCODE setup(TKUINT uiBufferSize, IF_RestoreClient *pClient);

  // Copies the bytes into the caller's buffer, handing each full buffer
  // to the stream thread. A failure of the stream thread (the client's)
  // is returned at the hand-over; *puiBytesWritten (may be null) counts
  // what was taken. TK_ERR_ILLEGAL_OP on a reading stream.
  RCODE write(TKUINT uiLength, const void *pvData, TKUINT *puiBytesWritten);
  // Hands a partly filled buffer over and waits until everything was
  // written; the stream thread's status. 0 at once on a reading stream.
  RCODE flush();
  // The next bytes of the input. The first call hands over twice (the
  // thread fills one buffer while the caller takes the other). The end of
  // the input (the client's TK_ERR_FILE_EOF) is returned once the bytes
  // before it are delivered; other client failures at the hand-over that
  // meets them. TK_ERR_ILLEGAL_OP on a writing stream.
  RCODE read(TKUINT uiLength, void *pvBuffer, TKUINT *puiBytesRead);
  // Bytes passed through write or read so far.
  TKUINT64 getByteCount() { return m_ui64Total; }

  // One hand-over: waits for the stream thread to be idle, swaps the
  // buffers and starts it on its new one. TK_ERR_FAILURE without a
  // thread; the thread's failure.
  RCODE signalThread();
  RCODE startThreads();
  void shutdownThreads();

private:
  RCODE setupCommon(TKUINT uiBufferSize);
  static RCODE writeThread(IF_Thread *pThread);
  static RCODE readThread(IF_Thread *pThread);

  bool m_bSetup = false;
  bool m_bFirstRead = true;
  bool m_bEndSeen = false;
  TKUINT m_uiReadOffset = 0;
  TKUINT64 m_ui64Total = 0;
  IF_RestoreClient *m_pRestoreClient = nullptr;
  F_SEM m_hGoSem = F_SEM_NULL;
  F_SEM m_hIdleSem = F_SEM_NULL;
  IF_Thread *m_pThread = nullptr;
  RCODE m_rcThread = TK_OK;
  // The buffer being filled (by the caller when writing, by the stream
  // thread when reading) and the one being emptied (by the stream thread
  // when writing, by the caller when reading), with their byte counts.
  TKBYTE *m_pucFillBuf = nullptr;
  TKUINT *m_puiFillCount = nullptr;
  TKBYTE *m_pucDrainBuf = nullptr;
  TKUINT *m_puiDrainCount = nullptr;
  TKBYTE *m_pucBufferA = nullptr;
  TKBYTE *m_pucBufferB = nullptr;
  TKUINT m_uiCountA = 0;
  TKUINT m_uiCountB = 0;
  TKUINT m_uiBufferSize = 0;
  IF_BackupClient *m_pBackupClient = nullptr;
};

// ---------------------------------------------------------------------------
// Backup
// ---------------------------------------------------------------------------

// Writes a backup stream to a multi-file set at a path. On the first write
// any set already at the path is deleted and a new one made: a backup that
// fails afterwards leaves no backup at that path. Any failure is kept and
// returned by every later write.
class F_DefaultBackupClient : public IF_BackupClient {
public:
  // The path is copied (TK_ERR_PATH_TOO_LONG at the first write when it
  // does not fit 255 characters).
  explicit F_DefaultBackupClient(const char *pszBackupPath);
  ~F_DefaultBackupClient() override;
  RCODE WriteData(const void *pvData, TKUINT uiDataLen) override;

private:
  char m_szPath[256];
  bool m_bPathTooLong = false;
  IF_MultiFileHdl *m_pMultiFileHdl = nullptr;
  TKUINT64 m_ui64Offset = 0;
  RCODE m_rc = TK_OK;
};

// The backup begun by F_StorageDb::backupBegin (see IF_Backup). It owns the
// backup-active flag of its database from begin to endBackup.
class F_Backup : public IF_Backup {
public:
  F_Backup();
  // Ends the backup (endBackup) when it was not ended.
  ~F_Backup() override;

  TKUINT64 getBackupTransId() override { return m_ui64TransId; }
  TKUINT64 getLastBackupTransId() override { return m_ui64LastBackupTransId; }
  RCODE backup(const char *pszBackupPath, const char *pszPassword, IF_BackupClient *pClient,
               IF_BackupStatus *pStatus, TKUINT *puiIncSeqNum) override;
  RCODE endBackup() override;

private:
  friend class F_StorageDb;
  RCODE writeStream(IF_BackupClient *pClient, IF_BackupStatus *pStatus);
  // The two header blocks of the stream into pucBuf (2 x B bytes).
  RCODE buildHeaderBlocks(TKBYTE *pucBuf);

  F_StorageDb *m_pDb = nullptr;
  eDbTransType m_eTransType = AMBX_NO_TRANS;
  TKUINT64 m_ui64TransId = 0;
  TKUINT64 m_ui64LastBackupTransId = 0;
  TKUINT m_uiDbVersion = 0;
  TKUINT m_uiBlkChgSinceLastBackup = 0;
  bool m_bTransActive = false;
  TKUINT m_uiBlockSize = 0;
  TKUINT32 m_ui32LogicalEOF = 0;
  TKUINT m_uiIncSeqNum = 0;
  bool m_bCompleted = false;
  eDbBackupType m_eBackupType = AMBX_FULL_BACKUP;
  RCODE m_rcStored = TK_OK;
  TKBYTE m_ucSerialNum[AMB_SERIAL_NUM_SIZE] = {};
  char m_szControlFile[256] = {};
  AMBX_DB_HDR m_dbHdr = {};
};

// ---------------------------------------------------------------------------
// Restore
// ---------------------------------------------------------------------------

// Restores one backup file (full or incremental) from the client's open
// file into the set behind pSFileHdl:
//   - reads and checks the header block and the database header block;
//     nothing is written before they check out;
//   - an incremental file must follow the restored header's sequence
//     number (DB_ERR_INCREMENTAL_OUT_OF_SEQUENCE) and serial number
//     (DB_ERR_BACKUP_SERIAL_MISMATCH);
//   - then the control file's first 512 bytes are zeroed and flushed
//     (*pbOkToRetry becomes false: the set is touched), every block record
//     is checked and written, and only after the end marker and a flush
//     the new header block is written and flushed. A restore cut short
//     leaves a control file that no open takes as a database.
// *puiDbVersion gets the backup's database version, *puiNextIncSeqNum the
// sequence number of the next incremental file, *pbRflFilesKept whether
// the backed-up database kept its log files. Progress goes to pStatus
// (may be null) after the 127th block and every 128 after it; RESTORE_STOP
// there gives DB_ERR_CALLBACK_ABORT. *peAction is set by the last report.
RCODE ambRestoreFile(IF_RestoreClient *pClient, IF_RestoreStatus *pStatus,
                     F_SuperFileHdl *pSFileHdl, bool bIncremental, TKUINT *puiDbVersion,
                     TKUINT *puiNextIncSeqNum, bool *pbRflFilesKept, eRestoreAction *peAction,
                     bool *pbOkToRetry);

// The restore client over files on disk: the full backup is the
// multi-file set at the backup path, incremental backup n the set
// "%08X.INC" in the directory that holds the backup path, log file n the
// file of that number in the restored database's log directory.
class F_FSRestore : public IF_RestoreClient {
public:
  F_FSRestore();
  // Closes an open file.
  ~F_FSRestore() override;
  // Copies the paths (the log directory may be null). TK_ERR_PATH_TOO_LONG
  // for a path that does not fit 255 characters.
  RCODE setup(const char *pszDbPath, const char *pszBackupPath, const char *pszRflDir);

  RCODE openBackupSet() override;
  // The first call opens the restored control file and checks its header
  // (the header reader's statuses).
  RCODE openRflFile(TKUINT uiFileNum) override;
  RCODE openIncFile(TKUINT uiFileNum) override;
  // TK_ERR_ILLEGAL_OP without an open file.
  RCODE read(TKUINT uiLength, void *pvBuffer, TKUINT *puiBytesRead) override;
  RCODE close() override;
  RCODE abortFile() override;

private:
  RCODE openSet(const char *pszPath);

  IF_FileHdl *m_pFileHdl = nullptr;
  IF_MultiFileHdl *m_pMultiFileHdl = nullptr;
  TKUINT64 m_ui64Offset = 0;
  TKUINT m_uiDbVersion = 0;
  char m_szDbPath[256] = {};
  char m_szBackupSetPath[256] = {};
  char m_szRflDir[256] = {};
  bool m_bSetup = false;
  bool m_bOpen = false;
};

#endif // AMBROX_STORAGE_BACKUP_H
