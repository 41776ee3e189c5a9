// UMBO super file handle: a set of numbered files seen as one block-addressed
// store. The storage layer reaches its files only through it.
//
// The client (IF_SuperFileClient, implemented by the storage layer) says
// which file number and byte offset a 32-bit block address stands for, and
// which path a file number has. File 0 is the set's control file; the
// others hold blocks. Files are opened through a file handle cache; the
// super file handle keeps two handles ready: file 0's and the block file
// used last. Writes create missing files (when the handle has create flags)
// and pre-extend direct-I/O files by the handle's extend size (8 MiB unless
// set), never past its maximum file size (the toolkit's largest file size,
// f_getMaxFileSize, unless set).
//
// Threading: one super file handle is used by one thread at a time; the
// cache it uses may be shared and is thread-safe.
#ifndef UMBO_FILES_SUPERFILE_H
#define UMBO_FILES_SUPERFILE_H

#include "umbo/base/base.h"
#include "umbo/files/file.h"
#include "umbo/files/filecache.h"

// Maps block addresses onto the files of a set.
class IF_SuperFileClient : public F_Object {
public:
  // The number of the file that holds the block.
  virtual TKUINT getFileNumber(TKUINT32 ui32BlockAddr) = 0;
  // The byte offset of the block in that file.
  virtual TKUINT getFileOffset(TKUINT32 ui32BlockAddr) = 0;
  // The inverse mapping.
  virtual TKUINT32 getBlockAddress(TKUINT uiFileNumber, TKUINT uiFileOffset) = 0;
  // The path of a file of the set, into a 256-byte buffer.
  virtual RCODE getFilePath(TKUINT uiFileNumber, char *pszPath) = 0;
  // The size at which a block file is full.
  virtual TKUINT getMaxFileSize(void) = 0;
};

class F_SuperFileHdl : public F_Object {
public:
  F_SuperFileHdl();

  // Flushes the cached handles that were handed out for update, releases
  // them, the client and the cache. A flush failure found here (or kept
  // from an earlier replacement and never reported) is logged through the
  // toolkit logger, as no caller is left to hear it.
  virtual ~F_SuperFileHdl();

  // Keeps the client and the cache (adding a reference to each). Without a
  // cache one is made as the file system's allocFileHandleCache makes it (8
  // idle handles, 120 seconds); its failure is returned (TK_ERR_MEM,
  // TK_ERR_THREAD_START without a thread manager). Create flags 0 forbid
  // creating files. Call once, before anything else.
  RCODE setup(IF_SuperFileClient *pSuperFileClient, IF_FileHdlCache *pFileHdlCache,
              TKUINT uiFileOpenFlags, TKUINT uiFileCreateFlags);

  // A handle on a file of the set with one reference for the caller. With
  // bForUpdate the next flush syncs it. A missing file gives
  // TK_ERR_PATH_NOT_FOUND; other open failures as they come.
  RCODE getFileHdl(TKUINT uiFileNumber, bool bForUpdate, IF_FileHdl **ppFileHdl);

  // Reads a block: TK_ERR_PATH_NOT_FOUND when its file does not exist;
  // TK_ERR_FILE_EOF for a short read (bytes counted).
  RCODE readBlock(TKUINT32 ui32BlockAddr, TKUINT uiLength, void *pvBuffer, TKUINT *puiBytesRead);

  // Writes a block, creating its file when missing (TK_ERR_ILLEGAL_OP
  // without create flags).
  RCODE writeBlock(TKUINT32 ui32BlockAddr, TKUINT uiLength, const void *pvBuffer,
                   TKUINT *puiBytesWritten);

  // The same from an I/O buffer; the buffer is always completed, by the
  // file handle or here with the failure of getting one.
  RCODE writeBlock(TKUINT32 ui32BlockAddr, TKUINT uiLength, IF_IOBuffer *pIOBuffer);

  // Creates a file of the set, or empties it when it exists. The handle
  // (opened with the open flags) goes to ppFileHdl when it is not null.
  // TK_ERR_ILLEGAL_OP without create flags.
  RCODE createFile(TKUINT uiFileNumber, IF_FileHdl **ppFileHdl);

  // Grows the files from the first address's file to the last address's:
  // the last to the last address's offset, every earlier one to the
  // client's maximum file size, creating missing files. Nothing when the
  // first file number is above the last. The first failure is returned.
  RCODE allocateBlocks(TKUINT32 ui32StartAddress, TKUINT32 ui32EndAddress);

  // Cuts the address's file at its offset and empties every following file
  // up to the first one that cannot be opened.
  RCODE truncateFile(TKUINT32 ui32EOFBlockAddress);
  // Cuts one file at the offset.
  RCODE truncateFile(TKUINT uiFileNumber, TKUINT uiOffset);
  // Empties the files first to last that can be opened; failures ignored.
  void truncateFiles(TKUINT uiStartFileNum, TKUINT uiEndFileNum);

  // What every later write hands its file handle before writing: the bytes
  // by which a direct-I/O file grows ahead of a write that passes its end (0:
  // no growth ahead), and the size no such growth goes beyond.
  void setExtendSize(TKUINT64 ui64ExtendSize) { m_ui64ExtendSize = ui64ExtendSize; }
  void setMaxFileSize(TKUINT64 ui64MaxFileSize) { m_ui64MaxAutoExtendSize = ui64MaxFileSize; }
  TKUINT64 getExtendSize() const { return m_ui64ExtendSize; }
  TKUINT64 getMaxFileSize() const { return m_ui64MaxAutoExtendSize; }

  // The size of a file of the set (0 on failure).
  RCODE getFileSize(TKUINT uiFileNumber, TKUINT64 *pui64FileSize);

  // The client's path of the file.
  RCODE getFilePath(TKUINT uiFileNumber, char *pszPath);

  // The flags of file 0's handle; false when it cannot be opened.
  bool canDoDirectIO(void);
  bool canDoAsync(void);

  // Syncs the cached handles handed out for update since the last flush.
  // Returns the first failure: a sync failure of a block-file handle that
  // was replaced since the last flush (kept until now, then forgotten), or
  // the failure of this flush.
  RCODE flush(void);

  // flush (its failure is returned and nothing is released), then releases
  // both cached handles and closes every idle handle of the cache.
  RCODE releaseFiles(void);

private:
  // Flushes and releases the cached block file, keeping a flush failure.
  void dropBlockFileHdl(void);

  IF_SuperFileClient *m_pSuperFileClient;
  IF_FileHdlCache *m_pFileHdlCache;
  IF_FileHdl *m_pCFileHdl;
  IF_FileHdl *m_pBlockFileHdl;
  bool m_bCFileDirty;
  bool m_bBlockFileDirty;
  TKUINT m_uiBlockFileNum;
  TKUINT64 m_ui64ExtendSize;
  TKUINT64 m_ui64MaxAutoExtendSize;
  TKUINT m_uiFileOpenFlags;
  TKUINT m_uiFileCreateFlags;
  RCODE m_rcPendingFlush;
};

#endif // UMBO_FILES_SUPERFILE_H
