// In the test programs, what the damaged-database support finds wrong fails
// the running test.
#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "support/damaged_db.h"
#include "support/ixdef_writer.h"

namespace {

// Initialising this constant runs the lambda before the tests start, so both hooks are installed
// by the time a test asks for a healthy database. The value itself carries nothing.
const bool s_bHooked = [] {
  check_test::setFailureHook([](const std::string &message) { ADD_FAILURE() << message; });
  // Captures nothing, so it converts to the plain function pointer IndexDefiner asks for.
  check_test::setIndexDefiner([](IF_Db *pDb) {
    using ixdef_test::elm;
    using ixdef_test::IxDesc;
    F_Db *pFDb = static_cast<F_Db *>(pDb);
    RCODE rc = ixdef_test::writeIndexDef(pFDb, IxDesc("checkText")
                                                   .num(check_test::USER_INDEX)
                                                   .coll(AMBX_DATA_COLLECTION)
                                                   .comp(elm("text").key(1).on("value")));
    // The second definition is written only after the first succeeded, so the status returned is
    // that of the first failure.
    if (rc == TK_OK) {
      rc = ixdef_test::writeIndexDef(pFDb, IxDesc("checkOffline")
                                               .num(check_test::OFFLINE_INDEX)
                                               .coll(AMBX_DATA_COLLECTION)
                                               .withState("suspended")
                                               .comp(elm("num").key(1).on("value")));
    }
    return rc;
  });
  return true;
}();

} // namespace
