// Checks of the reserved logical files every database has: collections
// 0xFFFF, 0xFFFE, 0xFFFD and indexes 0xFFFF, 0xFFFE.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_RESERVED_TREES_H
#define TESTS_AMBROX_STORAGE_SUPPORT_RESERVED_TREES_H

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"

#include <string>

namespace storage_test {

// Every reserved collection and index of the handle's dictionary exists
// and its B-tree passes btCheck. Runs in the handle's transaction, or in a
// read transaction of its own (ended before returning) when it has none.
// The first failure, with what failed in *pDetail when given:
// DB_ERR_BAD_COLLECTION / DB_ERR_BAD_INDEX for a reserved logical file the
// dictionary does not have (or has without a header entry), else the
// begin's, btOpen's or btCheck's status.
RCODE checkReservedTrees(F_Db *pDb, std::string *pDetail = nullptr);

// A reserved collection's counters as the handle's dictionary holds them
// (outside a transaction: the database's current one); null when the
// dictionary does not have it.
F_COLLECTION *reservedCollection(F_Db *pDb, TKUINT uiCollection);

// A reserved collection's next node id as a read transaction of its own
// sees it; 0 when it cannot be read.
TKUINT64 nextNodeId(IF_Db *pIfDb, TKUINT uiCollection);

} // namespace storage_test

#endif
