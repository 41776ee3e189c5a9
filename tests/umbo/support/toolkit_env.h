// The toolkit is started once for the whole test program by a global test
// environment (toolkit_env.cpp) and stopped after the last test, as the
// engine does around its own use. Tests of the start-up pieces themselves
// stop it for their span with ToolkitStopped.
#ifndef TESTS_UMBO_SUPPORT_TOOLKIT_ENV_H
#define TESTS_UMBO_SUPPORT_TOOLKIT_ENV_H

#include <gtest/gtest.h>

#include "umbo/umbo.h"

namespace umbo_test {

// Stops the toolkit (dropping the environment's start-up) for the life of
// the object and starts it again afterwards. The test must leave the
// toolkit as it found it: stopped.
class ToolkitStopped {
public:
  ToolkitStopped() {
    umboShutdown();
    m_bStopped = gv_startupCount == 0;
    EXPECT_TRUE(m_bStopped) << "the toolkit is started more than once";
  }
  ~ToolkitStopped() {
    EXPECT_EQ(0, gv_startupCount) << "a test left the toolkit started";
    EXPECT_EQ(TK_OK, umboStartup());
  }
  ToolkitStopped(const ToolkitStopped &) = delete;
  ToolkitStopped &operator=(const ToolkitStopped &) = delete;

  bool stopped() const { return m_bStopped; }

private:
  bool m_bStopped;
};

} // namespace umbo_test

#endif // TESTS_UMBO_SUPPORT_TOOLKIT_ENV_H
