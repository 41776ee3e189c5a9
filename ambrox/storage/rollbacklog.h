// The rollback log and the header writer.
//
// The database files are changed in place, so before a block image that the
// files hold is overwritten its before-image is appended to the rollback log.
// Recovery puts back the images of the last checkpoint's state; an abort puts
// back the images that the aborted transaction replaced on disk.
//
// Placement: the log is a sequence of whole block images at ordinary block
// addresses. It starts in file 0 right after the header block (offset = block
// size) and, when an image would start at or beyond the maximum file size,
// continues at offset 0 of file 2048, then 2049 and so on up to 4095; one
// more file is DB_ERR_DB_FULL.
//
// An image is the block as it was, header included, in this machine's order,
// with a valid checksum and BLK_FLAG_BEFORE_IMAGE set when it is needed to
// undo the transaction that replaced it. Offset 0 of the image names the
// block it restores.
//
// The database objects keep one F_RollbackLogState and forward to the
// functions here; they work on that state, a super file handle and caller
// buffers only.
//
// Threading: images are appended only by the holder of the database's write
// lock, with the block-cache mutex released; the log buffer belongs to that
// thread until it is written. Rollback and header writes run with the write
// lock held. A super file handle is used by one thread at a time.
#ifndef AMBROX_STORAGE_ROLLBACKLOG_H
#define AMBROX_STORAGE_ROLLBACKLOG_H

#include "ambrox/ambrox.h"
#include "ambrox/ambrox_status.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/dbhdr.h"
#include "umbo/umbo.h"

// Size of the buffer that gathers images before one write.
inline constexpr TKUINT AMB_RBL_BUFFER_SIZE = 0x40000;

// What the rollback-log and header code counts goes into a database's
// statistics record (AMBX_DB_STATS, ambrox.h): the ui64Rbl* and ui64Hdr*
// counters. Callers pass the record or null (statistics off); the code only
// adds to it.

// The writer's state of one database. The owner serialises access (the
// write-lock holder). A log buffer must be given back (releaseLogBuffer)
// before its manager's last reference goes; the destructor gives back one
// that is left, dropping any images in it unwritten.
struct F_RollbackLogState {
  F_RollbackLogState() = default;
  ~F_RollbackLogState() { releaseLogBuffer(); }
  void releaseLogBuffer();
  F_RollbackLogState(const F_RollbackLogState &) = delete;
  F_RollbackLogState &operator=(const F_RollbackLogState &) = delete;

  // Set by the owner before the first append.
  TKUINT uiBlockSize = 0;
  TKUINT uiMaxFileSize = 0;
  IF_IOBufferMgr *pBufferMgr = nullptr; // not owned
  // Taken by the completion callback to add the write time; may be null.
  F_MUTEX hStatsMutex = F_MUTEX_NULL;
  // Given to the completion callback as its callback data.
  void *pvOwner = nullptr;

  // The first log address written by the running update transaction (0
  // until one is written) and the first checkpoint image since the last
  // checkpoint.
  TKUINT32 ui32FirstTransLogAddr = 0;
  TKUINT32 ui32FirstCPImageAddr = 0;

  // The open log buffer, the bytes in it and the log address of its first
  // byte.
  IF_IOBuffer *pLogBuffer = nullptr;
  TKUINT uiLogBufferFill = 0;
  TKUINT32 ui32LogBufferStart = 0;
};

// The address that follows an image read or written at ui32Addr: its end
// when that lies below the maximum file size, else offset 0 of the next log
// file (2048 after file 0). DB_ERR_DB_FULL past file 4095.
RCODE ambRblNextAddress(TKUINT32 ui32Addr, TKUINT uiBlockSize, TKUINT uiMaxFileSize,
                        TKUINT32 *pui32NextAddr);

// True when ui32Addr is at or past the log end (a later file, or the same
// file at or beyond the end's offset).
bool ambRblAtOrPastEnd(TKUINT32 ui32Addr, TKUINT32 ui32LogEnd);

// Appends one image: the block image pucImage (block size bytes, native
// order) with BLK_FLAG_BEFORE_IMAGE when bRollbackImage. Passes the copy
// through ambCheckBlockEncryption (bLimitedMode, pLookup) and
// ambPrepareBlockToWrite. Stores the image's address in the newer version's
// prior-image address and advances *pui32LogEnd by one block. When the log
// end has reached the maximum file size, the buffer is written and the next
// log file is created first. The buffer is written whenever it is full.
// Errors: DB_ERR_DB_FULL (past file 4095; nothing written, log end kept);
// the buffer manager's errors (a TK_ERR_MEM halves the buffer down to one
// block before it is returned); file creation and write errors;
// DB_ERR_BLOCK_CHECKSUM for an image whose bytes-available field is out of
// range; the encryption check's errors. After an error the newer header is
// unchanged.
RCODE ambRblOutputBlock(F_RollbackLogState *pState, AMBX_DB_STATS *pStats,
                        F_SuperFileHdl *pSFileHdl, const TKBYTE *pucImage, bool bRollbackImage,
                        bool bLimitedMode, IF_BlockEncDefLookup *pLookup,
                        AmbBlockHdrTag *pNewerBlkHdr, TKUINT32 *pui32LogEnd);

// Writes the filled part of the log buffer at its start address
// (asynchronously where the file allows) and gives the buffer up. Nothing
// without a buffer. A write error is counted and returned; the buffer is
// given up in every case. Before relying on the images the caller waits
// for the buffer manager's pending I/O; the statistics record (its write
// time is added at completion) must live until then.
RCODE ambRblFlushLogBuffer(F_RollbackLogState *pState, AMBX_DB_STATS *pStats,
                           F_SuperFileHdl *pSFileHdl);

// Completion of a log-buffer write: adds the buffer's elapsed time to the
// statistics record given as pvStats (may be null) under the state's
// mutex. The state is the buffer's first callback data.
void lgWriteComplete(IF_IOBuffer *pIOBuffer, void *pvStats);

// Reading back. uiBlockSize and uiMaxFileSize are the database's.
struct F_RollbackReader {
  F_SuperFileHdl *pSFileHdl;
  TKUINT uiBlockSize;
  TKUINT uiMaxFileSize;
  AMBX_DB_STATS *pStats; // may be null
};

// Reads the image at *pui32Addr into pucBuf (block size bytes), reports its
// before-image flag and clears it in the buffer, and advances *pui32Addr
// (ambRblNextAddress).
// DB_ERR_ROLLBACK_LOG_INCOMPLETE: the image lies beyond the log end or the
//   file ends inside it;
// TK_ERR_DATA_ERROR: fewer bytes than a block came back;
// DB_ERR_BLOCK_CHECKSUM: the image's checksum does not match;
// DB_ERR_DB_FULL: the image ends file 4095;
// other read errors as they come.
RCODE ambRblReadImage(const F_RollbackReader &reader, TKUINT32 ui32LogEnd, TKUINT32 *pui32Addr,
                      TKBYTE *pucBuf, bool *pbBeforeImage);

// Reads the next image and writes it back to its block when it applies: in
// recovery when its transaction id is not above ui64LastCPTransId, in an
// abort when it carries the before-image flag. Only blocks of data files
// 1-2047 at block-aligned offsets are ever restored: an image naming any
// other address is refused with TK_ERR_DATA_ERROR and nothing is written.
// Types 0 and 1 are written as their used part only (at least the header).
// Errors of ambRblReadImage; TK_ERR_DATA_ERROR; write errors (counted).
RCODE ambRblProcessBeforeImage(const F_RollbackReader &reader, TKUINT32 ui32LogEnd,
                               TKUINT32 *pui32Addr, TKBYTE *pucBuf, bool bRecovery,
                               TKUINT64 ui64LastCPTransId);

// Applies the log from ui32StartAddr up to ui32LogEnd in log order (so the
// last image of a block that applies wins), then flushes the super file
// handle. Nothing for an empty log (end = block size) or a start of 0. The
// first error stops it; images after it are not written. TK_ERR_MEM for
// the image buffer.
RCODE ambRblPhysRollback(const F_RollbackReader &reader, TKUINT32 ui32LogEnd,
                         TKUINT32 ui32StartAddr, bool bRecovery, TKUINT64 ui64LastCPTransId);

// Builds the image ambWriteDbHdr writes (its steps 3 and 4) into pOut.
void ambBuildDbHdrImage(AMBX_DB_HDR *pOut, const AMBX_DB_HDR *pDbHdr, const AMBX_DB_HDR *pCPHdr,
                        bool bCopyAll, const TKBYTE *pucMark);

// Writes the 512-byte header at file 0 offset 0, the only way a header
// reaches the disk:
//   1. flushes the super file handle (the files before the header that
//      describes them); its error is returned;
//   2. a temporary database writes nothing and returns 0;
//   3. copies the header into the 8 KiB aligned buffer *ppucHdrBuf (made
//      on first use, freed by the caller: TK_ERR_MEM); unless bCopyAll or pCPHdr is null, offsets
//      24, 40, 44, 64, 72, 88, 96 and 116 come from the checkpoint header, because the files still
//      hold the checkpoint's state;
//   4. the log-end mark (dbhdr.h) from pucMark (AMB_HDR_LOG_MARK_SIZE
//      bytes; null: cleared), byte 8 = 1 and the checksum at 252 over all
//      512 bytes;
//   5. writes and flushes again; a write error is counted and returned.
// pDbHdr is not changed. *pWritten (may be null) receives the image built in
// step 4 whatever the outcome of the write.
RCODE ambWriteDbHdr(TKBYTE **ppucHdrBuf, AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl,
                    const AMBX_DB_HDR *pDbHdr, const AMBX_DB_HDR *pCPHdr, bool bCopyAll,
                    bool bTempDb, const TKBYTE *pucMark = nullptr, AMBX_DB_HDR *pWritten = nullptr);

#endif // AMBROX_STORAGE_ROLLBACKLOG_H
