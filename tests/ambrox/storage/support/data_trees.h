// Entries in a database's reserved data collection, written straight into
// its B-tree: the storage tests' stand-in for documents when they need a
// database that holds something (copies, statistics).
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_DATA_TREES_H
#define TESTS_AMBROX_STORAGE_SUPPORT_DATA_TREES_H

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"

#include <string>

namespace storage_test {

// The key of entry n: "e" and eight decimal digits.
std::string dataKey(TKUINT uiNum);
// The value of entry n: uiLen bytes that depend on n.
std::string dataValue(TKUINT uiNum, TKUINT uiLen);

// Inserts entries uiFirst .. uiFirst + uiCount - 1 with values of uiLen
// bytes into the data collection, in an update transaction of its own
// (waiting for the lock as long as it takes), committed. The first
// failure; a failure aborts the transaction.
RCODE insertDataEntries(F_Db *pDb, TKUINT uiFirst, TKUINT uiCount, TKUINT uiLen);

// Reads the data collection in a read transaction of its own: the tree
// must pass btCheck, and every entry must have the value dataValue gives
// for its key at uiLen bytes. *puiCount gets the number of entries. The
// first failure, with what failed in *pWhy.
RCODE verifyDataEntries(F_Db *pDb, TKUINT uiLen, TKUINT *puiCount, std::string *pWhy);

} // namespace storage_test

#endif
