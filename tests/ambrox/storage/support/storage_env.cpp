#include "support/storage_env.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace storage_test {

namespace {
int removeEntry(const char *pszPath, const struct stat *, int, struct FTW *) {
  remove(pszPath);
  return 0;
}

} // namespace

void ToolkitTest::SetUpTestSuite() {
  ASSERT_EQ(0, umboStartup());
}

void ToolkitTest::TearDownTestSuite() {
  umboShutdown();
}

ScratchDir::ScratchDir() {
  // A child process of a crash test gets a TMPDIR of its own, which its
  // parent removes once the child is gone.
  const char *pszTmp = getenv("TMPDIR");
  std::string templ = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/ambrox-storage-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (mkdtemp(buf.data())) {
    m_path = buf.data();
  }
}

ScratchDir::~ScratchDir() {
  if (!m_path.empty()) {
    nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

bool writeFileBytes(const std::string &path, const void *pv, size_t len) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    return false;
  }
  const bool ok = ::write(fd, pv, len) == (ssize_t)len;
  ::close(fd);
  return ok;
}

} // namespace storage_test
