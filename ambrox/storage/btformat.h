// The B-tree block and entry format lives in the toolkit, which the
// database B-tree shares with the toolkit B-tree; storage code names it
// through this header.
#ifndef AMBROX_STORAGE_BTFORMAT_H
#define AMBROX_STORAGE_BTFORMAT_H

#include "ambrox/storage/block.h"
#include "umbo/btree/btformat.h"

#endif // AMBROX_STORAGE_BTFORMAT_H
