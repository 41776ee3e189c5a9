// The result set's classes (internal to the toolkit). The manual of every
// public operation is umbo/btree/resultset.h.
#ifndef UMBO_BTREE_RESULTSET_IMP_H
#define UMBO_BTREE_RESULTSET_IMP_H

#include "umbo/btree/resultset.h"
#include "umbo/files/multifile_imp.h"

// Block size of sets from AmbAllocResultSet.
inline constexpr TKUINT TK_RS_BLOCK_SIZE = 0x80000;
// Bytes of a spill block's header, and of a variable-length entry's slot.
inline constexpr TKUINT TK_RS_BLK_HDR_SIZE = 40;
inline constexpr TKUINT TK_RS_SLOT_SIZE = 8;
// A variable-length block is squeezed before it is written when at least
// this many bytes lie free between its slots and its entries.
inline constexpr TKUINT TK_RS_SQUEEZE_MIN = 64;

// The spill block header, in the machine's byte order.
struct F_RS_BLK_HDR {
  TKUINT64 ui64FilePos;    // offset of this header in the spill file
  TKUINT64 ui64EntryCount; // entries in the block
  TKUINT64 ui64BlockSize;  // data bytes after the header
  TKUINT64 ui64FirstInRun; // 1: the block begins a sorted run
  TKUINT64 ui64LastInRun;  // 1: the block ends a sorted run
};
static_assert(sizeof(F_RS_BLK_HDR) == TK_RS_BLK_HDR_SIZE, "spill block header size");

inline constexpr TKUINT64 TK_RS_NOT_WRITTEN = ~(TKUINT64)0;

// One block of a result set. Its buffer is lent by the set while the block
// is loaded. In memory a variable-length block grows its slot array
// ({u32 offset from the data's start, u32 length}, one per entry) from the
// start of the buffer and places the entries' bytes, each rounded up to 8,
// from the end of the buffer downward.
class F_ResultSetBlk : public F_Object {
public:
  F_ResultSetBlk();
  ~F_ResultSetBlk() override;

  // Gives the block its file, comparator (one reference) and kind. The
  // block starts empty, unwritten and unloaded.
  void setup(IF_MultiFileHdl **ppMultiFileHdl, IF_ResultSetCompare *pCompare, TKUINT uiEntrySize,
             bool bFirstInRun, bool bDropDuplicates, bool bEntriesInOrder);

  // Loads the block into the buffer: an unwritten block starts empty there;
  // a written one is read back and checked. A null buffer unloads the block,
  // writing it back first when it was modified (unless it is a run of its
  // own, which lives only in memory).
  RCODE setBuffer(TKBYTE *pucBuffer, TKUINT uiBufferSize);

  // Appends an entry; TK_ERR_EOF when the block has no room for it.
  RCODE addEntry(const TKBYTE *pucEntry, TKUINT uiEntryLength);

  // Squeezes, sorts and drops duplicates (unless in order), marks the block
  // in order and as ending its run or not, and writes it when asked.
  RCODE flush(bool bLastInRun, bool bForceWrite);

  // Positioning within the block; TK_ERR_EOF / TK_ERR_BOF at its ends,
  // TK_ERR_NOT_FOUND when empty (first, last).
  RCODE getCurrent(const TKBYTE **ppucEntry, TKUINT *puiEntryLength);
  RCODE getFirst(const TKBYTE **ppucEntry, TKUINT *puiEntryLength);
  RCODE getLast(const TKBYTE **ppucEntry, TKUINT *puiEntryLength);
  RCODE getNext(const TKBYTE **ppucEntry, TKUINT *puiEntryLength);
  RCODE getPrev(const TKBYTE **ppucEntry, TKUINT *puiEntryLength);
  RCODE modifyEntry(const TKBYTE *pucEntry, TKUINT uiEntryLength);

  // Where a key lies against the block.
  enum eMatch { KEY_FOUND, KEY_LEFT, KEY_RIGHT, KEY_NONE };
  RCODE findMatch(const TKBYTE *pucKey, TKUINT uiKeyLength, eMatch *peMatch);

  // Reopening: takes a header read from the spill file. TK_ERR_FAILURE when
  // it cannot describe a block of this set.
  RCODE setFromHeader(const F_RS_BLK_HDR &hdr, TKUINT uiBlockSize);
  // Makes a loaded, written block one that entries can be added to again,
  // forgetting its place in the file.
  void makeAppendable(void);

  TKUINT64 entryCount(void) const { return m_hdr.ui64EntryCount; }
  TKUINT64 dataLength(void) const { return m_hdr.ui64BlockSize; }
  TKUINT64 filePos(void) const { return m_hdr.ui64FilePos; }
  bool firstInRun(void) const { return m_hdr.ui64FirstInRun != 0; }
  bool lastInRun(void) const { return m_hdr.ui64LastInRun != 0; }
  void setRunFlags(bool bFirst, bool bLast) {
    m_hdr.ui64FirstInRun = bFirst;
    m_hdr.ui64LastInRun = bLast;
  }
  bool isLoaded(void) const { return m_bPositioned; }
  TKBYTE *buffer(void) const { return m_pucBlockBuf; }
  // The bytes the loaded block uses in its buffer.
  TKUINT usedBytes(void) const;
  // Points a loaded block at a copy of its buffer (the set shrank it).
  void moveBuffer(TKBYTE *pucBuffer) {
    m_pucEndPoint = pucBuffer + (m_pucEndPoint - m_pucBlockBuf);
    m_pucBlockBuf = pucBuffer;
  }
  TKINT64 entryIndex(void) const { return m_i64EntryPos; }
  void setEntryIndex(TKINT64 i64EntryPos) { m_i64EntryPos = i64EntryPos; }
  TKUINT64 firstPosition(void) const { return m_ui64BlkEntryPosition; }
  void setFirstPosition(TKUINT64 ui64Position) { m_ui64BlkEntryPosition = ui64Position; }

  F_ResultSetBlk *m_pNext;
  F_ResultSetBlk *m_pPrev;

private:
  RCODE write(void);
  RCODE read(void);
  RCODE checkSlots(void) const;
  void squeeze(void);
  RCODE sortAndRemoveDups(void);
  RCODE quickSort(TKUINT64 ui64Low, TKUINT64 ui64High);
  RCODE compareEntries(TKUINT64 ui64A, TKUINT64 ui64B, TKINT *piCompare);
  void swapEntries(TKUINT64 ui64A, TKUINT64 ui64B);
  void entryAt(TKUINT64 ui64Index, const TKBYTE **ppucEntry, TKUINT *puiEntryLength) const;

  F_RS_BLK_HDR m_hdr;
  IF_ResultSetCompare *m_pCompare;
  TKBYTE *m_pucBlockBuf;
  TKBYTE *m_pucEndPoint;
  IF_MultiFileHdl **m_ppMultiFileHdl;
  TKUINT64 m_ui64BlkEntryPosition;
  TKUINT m_uiLengthRemaining;
  TKUINT m_uiBufferSize;
  TKINT64 m_i64EntryPos;
  TKUINT m_uiEntrySize;
  bool m_bEntriesInOrder;
  bool m_bFixedEntrySize;
  bool m_bPositioned;
  bool m_bModifiedEntry;
  bool m_bDuplicateFound;
  bool m_bDropDuplicates;
};

class F_ResultSet : public IF_ResultSet {
public:
  F_ResultSet();
  // A set with blocks of uiBlockSize bytes (tests use small ones).
  explicit F_ResultSet(TKUINT uiBlockSize);
  ~F_ResultSet() override;

  RCODE setupResultSet(const char *pszDirectory, IF_ResultSetCompare *pCompare, TKUINT uiEntrySize,
                       bool bDropDuplicates, bool bEntriesInOrder,
                       const char *pszInputFileName) override;
  TKUINT64 getTotalEntries(void) override;
  RCODE addEntry(const void *pvEntry, TKUINT uiEntryLength) override;
  RCODE finalizeResultSet(IF_ResultSetSortStatus *pSortStatus,
                          TKUINT64 *pui64TotalEntries) override;
  RCODE getFirst(void *pvBuffer, TKUINT uiBufferLength, TKUINT *puiEntryLength) override;
  RCODE getNext(void *pvBuffer, TKUINT uiBufferLength, TKUINT *puiEntryLength) override;
  RCODE getLast(void *pvBuffer, TKUINT uiBufferLength, TKUINT *puiEntryLength) override;
  RCODE getPrev(void *pvBuffer, TKUINT uiBufferLength, TKUINT *puiEntryLength) override;
  RCODE getCurrent(void *pvBuffer, TKUINT uiBufferLength, TKUINT *puiEntryLength) override;
  RCODE findMatch(const void *pvMatchEntry, void *pvFoundEntry) override;
  RCODE findMatch(const void *pvMatchEntry, TKUINT uiMatchEntryLength, void *pvFoundEntry,
                  TKUINT *puiFoundEntryLength) override;
  RCODE modifyCurrent(const void *pvEntry, TKUINT uiEntryLength) override;
  TKUINT64 getPosition(void) override;
  RCODE setPosition(TKUINT64 ui64Position) override;
  RCODE resetResultSet(bool bDelete) override;
  RCODE flushToFile(void) override;

  // Tests only: the piece size of the spill files made from now on, so that
  // a small set reaches several pieces.
  void setSpillPieceSize(TKUINT64 ui64PieceSize) { m_ui64SpillPieceSize = ui64PieceSize; }
  // Tests only: the size of the first block buffer (0 when none).
  TKUINT bufferSize(void) const;

private:
  void init(TKUINT uiBlockSize);
  RCODE addEntryImp(const TKBYTE *pucEntry, TKUINT uiEntryLength);
  RCODE openSpillFile(bool bSecond);
  void closeSpillFile(bool bSecond, bool bDelete);
  RCODE newBlock(bool bFirstInRun, bool bInOrder, F_ResultSetBlk **ppBlk);
  RCODE loadBlock(F_ResultSetBlk *pBlk);
  RCODE unloadCurrent(void);
  void releaseBlocks(F_ResultSetBlk *pBlk);
  TKUINT64 countRuns(void) const;
  static F_ResultSetBlk *runEnd(F_ResultSetBlk *pBlk);
  RCODE reportProgress(void);
  RCODE mergeSort(void);
  RCODE unionBlkLists(F_ResultSetBlk *pRun1, F_ResultSetBlk *pRun2);
  RCODE copyRun(F_ResultSetBlk *pRun);
  RCODE finishOutputRun(void);
  RCODE finalizeImp(void);
  void failFinalize(void);
  RCODE reopen(const char *pszInputFileName);
  RCODE readerCheck(void) const;
  RCODE checkCurrent(const TKBYTE **ppucEntry, TKUINT *puiEntryLength);
  static RCODE copyOut(const TKBYTE *pucEntry, TKUINT uiEntryLength, void *pvBuffer,
                       TKUINT uiBufferLength, TKUINT *puiEntryLength);

  IF_ResultSetCompare *m_pCompare;
  IF_ResultSetSortStatus *m_pSortStatus;
  TKUINT64 m_ui64EstTotalUnits;
  TKUINT64 m_ui64UnitsDone;
  TKUINT m_uiEntrySize;
  TKUINT64 m_ui64TotalEntries;
  F_ResultSetBlk *m_pCurRSBlk;
  F_ResultSetBlk *m_pFirstRSBlk;
  F_ResultSetBlk *m_pLastRSBlk;
  char m_szDirectory[256];
  char m_szIoFilePath1[256];
  char m_szIoFilePath2[256];
  IF_MultiFileHdl *m_pMultiFileHdl1;
  IF_MultiFileHdl *m_pMultiFileHdl2;
  TKBYTE *m_pucBlockBuf1;
  TKBYTE *m_pucBlockBuf2;
  TKBYTE *m_pucBlockBuf3;
  TKUINT m_uiBlockBuf1Len;
  bool m_bFile1Opened;
  bool m_bFile2Opened;
  bool m_bOutput2ndFile;
  bool m_bInitialAdding;
  bool m_bFinalizeCalled;
  bool m_bSetupCalled;
  bool m_bDropDuplicates;
  bool m_bAppAddsInOrder;
  bool m_bEntriesInOrder;
  bool m_bHaveCurrent; // an entry was positioned on since finalizing
  TKUINT m_uiBlockSize;
  TKUINT64 m_ui64SpillPieceSize;
};

#endif // UMBO_BTREE_RESULTSET_IMP_H
