// The global test environment of the documents-layer test program and its
// scratch directories.
#include "dom_env.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "umbo/umbo.h"

namespace dom_test {

namespace {

class ToolkitEnvironment : public ::testing::Environment {
public:
  void SetUp() override { ASSERT_EQ(TK_OK, umboStartup()); }
  void TearDown() override { umboShutdown(); }
};

::testing::Environment *const gv_pToolkitEnv =
    ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

int removeEntry(const char *pszPath, const struct stat *, int, struct FTW *) {
  remove(pszPath);
  return 0;
}

} // namespace

ScratchDir::ScratchDir() {
  // A child process of a crash test gets a TMPDIR of its own, which its
  // parent removes once the child is gone.
  const char *pszTmp = getenv("TMPDIR");
  std::string templ = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/ambrox-dom-XXXXXX";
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

bool writeFileBytes(const std::string &path, const std::string &bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    return false;
  }
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

} // namespace dom_test
