// The multi-file handle's class (internal to the toolkit). The manual of
// every operation is umbo/files/multifile.h; this header adds what the result
// sets and the tests build on.
#ifndef UMBO_FILES_MULTIFILE_IMP_H
#define UMBO_FILES_MULTIFILE_IMP_H

#include "umbo/files/file.h"
#include "umbo/files/multifile.h"

// Piece size of the handles that AmbAllocMultiFileHdl hands out.
inline constexpr TKUINT64 TK_MULTI_FILE_PIECE_SIZE = 0xFFFFFFFF;
// Piece files open at a time.
inline constexpr TKUINT TK_MULTI_FILE_SLOTS = 8;
// Characters of a piece name ("%08X.64"), and of a unique set name.
inline constexpr TKUINT TK_MULTI_FILE_PIECE_NAME_LEN = 11;
inline constexpr TKUINT TK_UNIQUE_NAME_LEN = 12;

class F_MultiFileHdl : public IF_MultiFileHdl {
public:
  F_MultiFileHdl();
  ~F_MultiFileHdl() override;

  RCODE createFile(const char *pszDirName) override;
  RCODE createUniqueFile(const char *pszDirName, const char *pszFileExtension) override;
  RCODE openFile(const char *pszDirName) override;
  RCODE deleteMultiFile(const char *pszDirName) override;
  RCODE flush(void) override;
  RCODE read(TKUINT64 ui64Offset, TKUINT uiLength, void *pvBuffer, TKUINT *puiBytesRead) override;
  RCODE write(TKUINT64 ui64Offset, TKUINT uiLength, const void *pvData,
              TKUINT *puiBytesWritten) override;
  RCODE getPath(char *pszFilePath) override;
  RCODE size(TKUINT64 *pui64FileSize) override;
  RCODE truncateFile(TKUINT64 ui64Offset) override;
  RCODE closeFile(bool bDelete) override;

  // Cuts the set at the offset: the piece that holds it is made to end
  // exactly there (cut, or grown with zeros), every later piece is
  // deleted, and the offset becomes the end of file, also for the next
  // open. TK_ERR_FAILURE when not open; file failures and the first
  // deletion failure are returned.
  RCODE truncateSet(TKUINT64 ui64Offset);

  // The piece size; tests set a small one on a closed handle to reach many
  // pieces with few bytes. 0 is refused (the size stays).
  void setPieceSize(TKUINT64 ui64PieceSize) {
    if (ui64PieceSize) {
      m_ui64PieceSize = ui64PieceSize;
    }
  }
  TKUINT64 getPieceSize(void) const { return m_ui64PieceSize; }
  bool isOpen(void) const { return m_bOpen; }

  // Whether a directory entry's name is a piece name, and its number.
  static bool isPieceName(const char *pszName, TKUINT64 *pui64PieceNum);

private:
  struct PieceSlot {
    IF_FileHdl *pFileHdl;
    TKUINT64 ui64PieceNum;
    bool bDirty;
  };

  RCODE lockSet(const char *pszDirName);
  void unlockSet(const char *pszDirName, bool bDelete);
  RCODE getPiece(TKUINT64 ui64PieceNum, bool bForWrite, IF_FileHdl **ppFileHdl);
  void closeSlot(PieceSlot *pSlot);
  RCODE deletePieces(const char *pszDirName, bool bAbove, TKUINT64 ui64PieceNum);

  PieceSlot m_slots[TK_MULTI_FILE_SLOTS];
  char m_szPath[256];
  bool m_bOpen;
  TKUINT64 m_ui64EOF;
  TKUINT64 m_ui64PieceSize;
  IF_FileHdl *m_pLockFileHdl;
};

#endif // UMBO_FILES_MULTIFILE_IMP_H
