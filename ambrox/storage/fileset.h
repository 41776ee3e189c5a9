// The database file set: block addresses, file numbers and file names.
//
// A block address is an unsigned 32-bit number: the low 12 bits are the file
// number, the rest (with the low 12 bits cleared) the byte offset in that
// file. File 0 is the control file (the header, then the start of the
// rollback log), files 1-2047 hold data blocks and are named after the data
// base path, files 2048-4095 continue the rollback log and are named after
// the control base path. File n >= 1 gets a base-24 extension (".01",
// ".x7", ".00r", ...).
#ifndef AMBROX_STORAGE_FILESET_H
#define AMBROX_STORAGE_FILESET_H

#include "umbo/umbo.h"

// Largest number of a data file and of a rollback-log file.
inline constexpr TKUINT AMB_MAX_DATA_FILE_NUM = 2047;
inline constexpr TKUINT AMB_FIRST_LOG_FILE_NUM = 2048;
inline constexpr TKUINT AMB_MAX_LOG_FILE_NUM = 4095;
// Paths travel in buffers of this size (with their NUL).
inline constexpr TKUINT AMB_PATH_BUF_SIZE = 256;
// Characters an extension adds to a base path (".00r").
inline constexpr TKUINT AMB_FILE_EXT_LEN = 4;

inline TKUINT ambFileNumber(TKUINT32 ui32BlkAddr) {
  return ui32BlkAddr & 0xFFF;
}
inline TKUINT ambFileOffset(TKUINT32 ui32BlkAddr) {
  return ui32BlkAddr & 0xFFFFF000;
}
inline TKUINT32 ambBlockAddress(TKUINT uiFileNumber, TKUINT uiOffset) {
  return static_cast<TKUINT32>(uiFileNumber + uiOffset);
}

// The extension of file number n (1-4095) into pszExt (at least 5 bytes):
// ".", two base-24 digits of n AND 0x1FF, then for n >= 512 a letter for its
// range (r s t v w x z). Returns its length (3 or 4).
TKUINT ambFileExtension(TKUINT uiFileNumber, char *pszExt);

// Copies the base path of a database path into pszBase (which must hold the
// path and its NUL): the path without a final ".db" of any case when it is
// longer than 3 characters, else without a final ".", else unchanged. The
// length goes to *puiBaseLen when that is not null. The path must not be
// empty or null.
void ambGetDbBasePath(char *pszBase, const char *pszDbPath, TKUINT *puiBaseLen);

// The storage layer's answer to the super file handle: which file and offset
// an address names and which path a file has. Every handle, checkpoint thread
// and copy of a database makes its own; after setup it is read-only, so one
// may be used from several threads.
class F_SuperFileClient : public IF_SuperFileClient {
public:
  // One reference, nothing set.
  F_SuperFileClient();
  // Frees the path buffer.
  virtual ~F_SuperFileClient();

  // Builds the paths. Without a data directory (null or empty) data files
  // are named after the control path's base; with one, after the control
  // file's name placed in that directory (both bases drop the same ending).
  // The maximum file size is kept as given (0 is allowed).
  // TK_ERR_INVALID_PATH: null or empty control path.
  // TK_ERR_PATH_TOO_LONG: a control or data base path that could not take
  //   an extension within a 256-byte path buffer.
  // TK_ERR_MEM; a path-split failure of the file layer as it comes.
  RCODE setup(const char *pszCFileName, const char *pszDataDir, TKUINT uiMaxFileSize);

  TKUINT getFileNumber(TKUINT32 ui32BlockAddr) override;
  TKUINT getFileOffset(TKUINT32 ui32BlockAddr) override;
  TKUINT32 getBlockAddress(TKUINT uiFileNumber, TKUINT uiFileOffset) override;
  // The path of file n into a 256-byte buffer; always 0 after setup.
  RCODE getFilePath(TKUINT uiFileNumber, char *pszPath) override;
  TKUINT getMaxFileSize(void) override;

private:
  char *m_pszCFileName;
  char *m_pszDataFileBaseName;
  TKUINT m_uiExtOffset;
  TKUINT m_uiDataExtOffset;
  TKUINT m_uiMaxFileSize;
};

#endif // AMBROX_STORAGE_FILESET_H
