// A logical file in memory: one collection or index, that is one B-tree,
// as its 64-byte header record describes it. Shared by the storage code and
// the layers above; F_COLLECTION begins with one.
#ifndef AMBROX_STORAGE_LFILE_H
#define AMBROX_STORAGE_LFILE_H

#include "umbo/umbo.h"

// Type of a logical-file record (0 is an unused slot).
enum eLFileType { AMBX_LF_INVALID = 0, AMBX_LF_COLLECTION = 1, AMBX_LF_INDEX = 2 };

struct LFILE {
  TKUINT32 ui32RootBlk;    // root block of the B-tree (0: none yet)
  TKUINT32 ui32BlkAddress; // header block that holds the record
  TKUINT uiOffsetInBlk;    // offset of the record in that block
  TKUINT uiLfNum;          // collection or index number
  eLFileType eLfType;
  TKUINT uiEncDefId; // encryption definition (0: none)
};

#endif // AMBROX_STORAGE_LFILE_H
