// Copy and rename of whole databases: the records one copy or rename keeps
// and its per-file steps. The IF_DbSystem operations (dbCopy, dbRename) are
// in dbcopy.cpp and dbrename.cpp.
//
// Nothing here outlives a call: the records, lists and buffers belong to
// the calling thread.
#ifndef AMBROX_STORAGE_DBCOPY_H
#define AMBROX_STORAGE_DBCOPY_H

#include "ambrox/ambrox.h"
#include "ambrox/storage/fileset.h"

// The state of one copy, zero-filled at its start.
struct DB_COPY_INFO {
  // Bytes of every file the copy will write, measured before the first.
  TKUINT64 ui64BytesToCopy;
  // Bytes written so far (kept only when a progress object is given).
  TKUINT64 ui64BytesCopied;
  // Set before each file is copied; cleared after that file's first report.
  bool bNewSrcFile;
  char szSrcFileName[AMB_PATH_BUF_SIZE];
  char szDestFileName[AMB_PATH_BUF_SIZE];
};

// A destination file one copy has written completely (newest first); a
// failed copy deletes them.
struct COPIED_NAME {
  char szPath[AMB_PATH_BUF_SIZE];
  COPIED_NAME *pNext;
};

// A file or directory one rename has renamed (newest first); a failed
// rename renames them back.
struct DBRenameInfoTag {
  char szSrcFileName[AMB_PATH_BUF_SIZE];
  char szDstFileName[AMB_PATH_BUF_SIZE];
  DBRenameInfoTag *pNext;
};

// Copies the file named by pCopyInfo's source path to its destination path
// in pieces of at most 32 KiB, at the same offsets, reporting each piece to
// pStatus (may be null). A missing destination is created (with the
// system's create flags); an existing one is written over and, with
// bTruncate, cut to the source's length. On success the destination path is
// put at the front of *ppCopiedList when that is given. On failure the
// destination path is deleted. The open, read, write and truncate failures;
// TK_ERR_MEM; the progress object's status.
RCODE ambCopyFile(DB_COPY_INFO *pCopyInfo, COPIED_NAME **ppCopiedList, bool bTruncate,
                  IF_DbCopyStatus *pStatus);

// Renames one file or directory and records it at the front of *ppRenameList.
// Names that are one file (f_pathsNameSameFile) rename nothing: *pbRenamed
// tells whether the file exists, and 0 is returned. With bOverwriteDestOk an
// existing destination is deleted first (a directory with all it holds);
// without it an existing destination gives TK_ERR_RENAME_FAILED. A missing
// source gives 0 with *pbRenamed false when bPathNotFoundOk, else
// TK_ERR_PATH_NOT_FOUND. After a rename pStatus (may be null) is told; its
// status is returned, and the rename stays recorded whatever it says.
// TK_ERR_MEM; the delete and rename failures.
RCODE ambRenameFile(const char *pszSrcFileName, const char *pszDstFileName, bool bOverwriteDestOk,
                    bool bPathNotFoundOk, DBRenameInfoTag **ppRenameList, bool *pbRenamed,
                    IF_DbRenameStatus *pStatus);

#endif // AMBROX_STORAGE_DBCOPY_H
