// In the test programs, what the damaged-database support finds wrong fails
// the running test.
#include <gtest/gtest.h>

#include "support/damaged_db.h"

namespace {

const bool s_bHooked = [] {
  check_test::setFailureHook([](const std::string &message) { ADD_FAILURE() << message; });
  return true;
}();

} // namespace
