// Databases for the dictionary tests: handles opened the way callers open
// them, on a database the storage fixture made.
#ifndef TESTS_AMBROX_DOM_SUPPORT_DB_SUPPORT_H
#define TESTS_AMBROX_DOM_SUPPORT_DB_SUPPORT_H

#include <vector>

#include "ambrox/ambrosys.h"
#include "ambrox/db/db.h"
#include "support/storage_fixture.h"

namespace dict_test {

// A handle from dbOpen on the fixture's database (already open, so no
// recovery and no threads start). Null on failure.
F_Db *openHandle(storage_test::StorageFixture &fx);

// A block of a closed file set: read (checked and converted) or written
// (stamped) through a super file handle of its own.
RCODE readSetBlock(const std::string &dbPath, TKUINT uiBlockSize, TKUINT32 ui32BlkAddr,
                   std::vector<TKBYTE> *pImage);
RCODE writeSetBlock(const std::string &dbPath, TKUINT uiBlockSize, TKUINT32 ui32BlkAddr,
                    std::vector<TKBYTE> image);

} // namespace dict_test

#endif
