// The global test environment of the toolkit's test programs: one start-up
// before the first test and one shutdown after the last.
#include "toolkit_env.h"

namespace {

class ToolkitEnvironment : public ::testing::Environment {
public:
  void SetUp() override { ASSERT_EQ(TK_OK, umboStartup()); }
  void TearDown() override {
    umboShutdown();
    EXPECT_EQ(0, gv_startupCount) << "a start-up was not matched by a shutdown";
  }
};

::testing::Environment *const gv_pToolkitEnv =
    ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

} // namespace
