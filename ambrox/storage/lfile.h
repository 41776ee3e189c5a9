// Logical files: the 64-byte records of the logical-file header blocks that
// describe every collection and index, and their in-memory forms.
//
// Header blocks (type BLK_TYPE_LFH) are chained through the block header's
// previous and next fields from header offset 92; records start at byte 32,
// one every 64 bytes. Threading: records are written only by the update
// transaction (write lock); reads go through the handle's view.
#ifndef AMBROX_STORAGE_LFILE_H
#define AMBROX_STORAGE_LFILE_H

#include "ambrox/ambrox.h"

class F_StorageDb;

// Kinds of logical file (record offset 4): eLFileType of ambrox.h.

inline constexpr TKUINT AMB_LFH_RECORD_SIZE = 64;
inline constexpr TKUINT AMB_LFH_FIRST_RECORD = 32;

// The record as stored (little-endian in native blocks).
struct AmbLfHdrTag {
  TKUINT32 ui32LfNumber;    // 0
  TKUINT32 ui32LfType;      // 4
  TKUINT32 ui32RootBlkAddr; // 8
  TKUINT32 ui32EncDefId;    // 12
  TKUINT64 ui64NextNodeId;  // 16 collections only
  TKUINT64 ui64FirstDocId;  // 24 collections only
  TKUINT64 ui64LastDocId;   // 32 collections only
  TKBYTE ucZeroes[24];      // 40
};
static_assert(sizeof(AmbLfHdrTag) == AMB_LFH_RECORD_SIZE, "logical-file records are 64 bytes");

// A logical file in memory (shared with the layers above).
struct LFILE {
  TKUINT32 ui32RootBlkAddr;
  TKUINT32 ui32BlkAddress; // header block holding the record
  TKUINT uiOffsetInBlk;    // offset of the record in that block
  TKUINT uiLfNum;
  eLFileType eLfType;
  TKUINT uiEncDefId;
};

// A collection: its logical file first, then the counters its record keeps.
struct F_COLLECTION {
  LFILE lfInfo;
  bool bNeedToUpdateNodes; // the record must be written at commit
  TKUINT64 ui64NextNodeId;
  TKUINT64 ui64FirstDocId;
  TKUINT64 ui64LastDocId;
};

struct AmbBlockHdrTag;

// The records of one header block that a walk may look at: slots at 32, 96,
// ... that end inside the used part. A bytes-available field larger than
// the record area leaves no used part at all; a used part that does not end
// on a record boundary may not be appended to.
struct LfhUsedPart {
  TKUINT uiUsed;    // end of the used part
  bool bAppendable; // a record may be added at uiUsed
};
LfhUsedPart lfhUsedPart(const AmbBlockHdrTag *pHdr, TKUINT uiBlockSize);

// Finds a chain of blocks that comes back to a block it has passed (Brent's
// cycle test: no memory, found within the loop's length once the walk is
// inside it). Every walker of the header-block chain calls visit() for each
// block before reading it.
class AmbChainLoopCheck {
public:
  // False when the chain loops.
  bool visit(TKUINT32 ui32BlkAddr) {
    if (ui32BlkAddr == m_ui32Mark) {
      return false;
    }
    if (++m_uiSteps == m_uiPower) {
      m_ui32Mark = ui32BlkAddr;
      m_uiPower *= 2;
      m_uiSteps = 0;
    }
    return true;
  }

private:
  TKUINT32 m_ui32Mark = 0;
  TKUINT m_uiPower = 1;
  TKUINT m_uiSteps = 0;
};

#endif // AMBROX_STORAGE_LFILE_H
