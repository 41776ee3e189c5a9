// Shared support of the storage tests: the toolkit is started once for the
// whole program, and each test that touches files makes its own scratch
// directory.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_STORAGE_ENV_H
#define TESTS_AMBROX_STORAGE_SUPPORT_STORAGE_ENV_H

#include <string>

#include "umbo/umbo.h"

namespace storage_test {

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
