// UMBO multi-file handle: one large logical file kept as numbered pieces in a
// directory of its own, so that its size is not bound by the largest size of
// one file.
//
// Layout of a set's directory:
//   "%08X.64"  piece n (eight upper-case hexadecimal digits of n), holding
//              the logical bytes n x piece size .. (n + 1) x piece size - 1;
//   "64.LCK"   the lock file, locked while a handle has the set open.
// Logical offset o lies in piece o / piece size at offset o mod piece size;
// the piece size of handles from AmbAllocMultiFileHdl is 0xFFFFFFFF bytes.
// When a set is opened, a directory entry counts as a piece only when its
// name is exactly 11 characters: eight hexadecimal digits (either case) and
// ".64". The end of file is the highest piece's number x piece size plus
// that piece's size (0 for a set without pieces); after that it is the
// largest offset written. Bytes below the end of file that no piece holds
// (a missing piece, or one shorter than the piece size) read as zeros.
//
// The lock is the file layer's lock file (IF_FileSystem::createLockFile): a
// lock that belongs to the open handle, so a second handle on the same set
// is refused with TK_ERR_ACCESS_DENIED (0xC201) whether it lives in another
// process or in this one, and the failed attempt leaves nothing locked.
//
// Paths: every directory given must leave room in a 256-byte path buffer for
// '/' and the longest name the call will put below it (an 11-character
// piece name; for createUniqueFile the 12-character set name as well);
// otherwise the call gives TK_ERR_PATH_TOO_LONG (0xC20B) before anything is
// created. A null directory gives TK_ERR_INVALID_PARM.
//
// Files are reached through the process's file system, so a handle needs a
// started toolkit (umboStartup): before it, AmbAllocMultiFileHdl and every
// call that touches the file system give TK_ERR_ILLEGAL_OP. Piece files are
// opened like every toolkit file (with O_DSYNC): a completed write is on
// disk, so spill sets belong on fast storage.
//
// Ownership: AmbAllocMultiFileHdl hands out one reference; releasing the last
// one closes an open set without deleting it. At most 8 piece files are open
// at a time (piece n uses slot n mod 8).
//
// Threading: a handle is used by one thread at a time; it has no lock of
// its own. Across handles and processes "64.LCK" keeps a set to one user.
#ifndef UMBO_FILES_MULTIFILE_H
#define UMBO_FILES_MULTIFILE_H

#include "umbo/base/base.h"

// Slots 5-15, after the five of IF_Object.
class IF_MultiFileHdl : public F_Object {
public:
  // Creates the directory (with missing parents) and opens an empty set in
  // it. An existing directory gives TK_ERR_ACCESS_DENIED, as does a lock
  // file that cannot be made or locked; then a directory made by this call
  // is removed again. TK_ERR_FAILURE when the handle is already open.
  virtual RCODE createFile(const char *pszDirName) = 0;

  // Creates a new uniquely named directory in the parent ("./" when null or
  // empty) and opens an empty set in it. The name is twelve characters:
  // eight lower-case hexadecimal digits, '.', and the extension's first
  // three characters (padded with '0'; with a null or shorter extension the
  // third one is a varying digit). Up to 21 names are tried; when all are
  // taken the last failure is returned. getPath gives the new directory.
  // Lock failures as for createFile; TK_ERR_FAILURE when already open.
  virtual RCODE createUniqueFile(const char *pszDirName, const char *pszFileExtension) = 0;

  // Opens an existing set. TK_ERR_FAILURE when already open;
  // TK_ERR_PATH_NOT_FOUND when the path is missing or not a directory;
  // TK_ERR_ACCESS_DENIED when another handle holds the set; failures of the
  // directory scan as they come (the lock is then given up again).
  virtual RCODE openFile(const char *pszDirName) = 0;

  // Deletes a set: every "*.64" entry of the directory, then "64.LCK", then
  // the directory (failures of single deletions and of the directory's
  // removal are not reported). A path that is a plain file is deleted (its
  // failure is returned). TK_ERR_FAILURE while this handle is open; the
  // existence check's failure (TK_ERR_PATH_NOT_FOUND) and a refused lock
  // (TK_ERR_ACCESS_DENIED, the set is in use) are returned and nothing is
  // deleted.
  virtual RCODE deleteMultiFile(const char *pszDirName) = 0;

  // Flushes every piece written since its last flush; the first failure is
  // returned. TK_ERR_FAILURE when not open.
  virtual RCODE flush(void) = 0;

  // Reads uiLength bytes at the logical offset. Missing and short pieces
  // below the end of file read as zeros. When the end of file comes first
  // the bytes up to it are delivered with TK_ERR_FILE_EOF (0xC205); a read
  // at or past the end of file, also of 0 bytes, gives TK_ERR_FILE_EOF and
  // 0 bytes. Other piece failures stop the read and are returned with the
  // bytes delivered so far. TK_ERR_FAILURE when not open. The count output
  // may be null.
  virtual RCODE read(TKUINT64 ui64Offset, TKUINT uiLength, void *pvBuffer,
                     TKUINT *puiBytesRead) = 0;

  // Writes uiLength bytes at the logical offset, creating missing pieces.
  // A failure (for example TK_ERR_DISK_FULL) stops the write; the bytes
  // written before it are counted, and the end of file grows only over
  // them. TK_ERR_FAILURE when not open. The count output may be null.
  virtual RCODE write(TKUINT64 ui64Offset, TKUINT uiLength, const void *pvData,
                      TKUINT *puiBytesWritten) = 0;

  // The set's directory into a 256-byte buffer (the last one opened or
  // created). Always 0.
  virtual RCODE getPath(char *pszFilePath) = 0;

  // The end of file (0 when not open). Always 0.
  virtual RCODE size(TKUINT64 *pui64FileSize) = 0;

  // Truncates the piece that holds the offset (creating it when missing)
  // at the offset within it. The reported size and the later pieces stay
  // as they were. TK_ERR_FAILURE when not open.
  virtual RCODE truncateFile(TKUINT64 ui64Offset) = 0;

  // Flushes (ignoring failures) and closes the pieces and gives up the
  // lock. With bDelete the pieces ("*.64"), "64.LCK" and the directory are
  // deleted as well. Nothing to do when not open. Always 0.
  virtual RCODE closeFile(bool bDelete) = 0;
};

// A new, closed handle with the piece size 0xFFFFFFFF (one reference).
// TK_ERR_MEM with a null output; TK_ERR_ILLEGAL_OP before toolkit start-up.
UMBO_API RCODE AmbAllocMultiFileHdl(IF_MultiFileHdl **ppMultiFileHdl);

#endif // UMBO_FILES_MULTIFILE_H
