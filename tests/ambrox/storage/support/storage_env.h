// Shared support of the storage tests: the toolkit started per test suite,
// and a scratch directory for each test that touches files.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_STORAGE_ENV_H
#define TESTS_AMBROX_STORAGE_SUPPORT_STORAGE_ENV_H

#include <string>

#include <gtest/gtest.h>

#include "umbo/umbo.h"

namespace storage_test {

// Tests of code that needs the toolkit started derive their suite from this;
// the engine's own start-up tests need it stopped, so it is not global.
class ToolkitTest : public ::testing::Test {
public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
};

// A directory made for one test under /tmp, removed with its contents.
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  bool ok() const { return !m_path.empty(); }
  const std::string &path() const { return m_path; }
  std::string operator/(const std::string &name) const { return m_path + "/" + name; }

private:
  std::string m_path;
};

bool writeFileBytes(const std::string &path, const void *pv, size_t len);

} // namespace storage_test

#endif
