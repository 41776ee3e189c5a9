// Shared helpers for the file-layer tests: a scratch directory per test, raw
// file access that bypasses the code under test, a fake I/O buffer, and a
// fixture that puts the system-call seam back after every test.
#ifndef TESTS_UMBO_SUPPORT_UMBO_FILE_FIXTURE_H
#define TESTS_UMBO_SUPPORT_UMBO_FILE_FIXTURE_H

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "umbo/files/file_imp.h"
#include "umbo/files/file_seam.h"
#include "umbo/umbo.h"

namespace umbo_test {

// A directory made for one test under the given parent (default /tmp),
// removed with everything in it at the end.
class ScratchDir {
public:
  explicit ScratchDir(const char *pszParent = "/tmp") {
    std::string templ = std::string(pszParent) + "/umbo-file-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) {
      m_path = buf.data();
    }
  }
  ~ScratchDir() {
    if (!m_path.empty()) {
      nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  bool ok() const { return !m_path.empty(); }
  const std::string &path() const { return m_path; }
  std::string operator/(const std::string &name) const { return m_path + "/" + name; }

private:
  static int removeEntry(const char *pszPath, const struct stat *, int, struct FTW *) {
    remove(pszPath);
    return 0;
  }
  std::string m_path;
};

inline bool writeRaw(const std::string &path, const std::string &data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    return false;
  }
  const bool ok = ::write(fd, data.data(), data.size()) == (ssize_t)data.size();
  ::close(fd);
  return ok;
}

inline std::string readRaw(const std::string &path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return out;
  }
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
    out.append(buf, (size_t)n);
  }
  ::close(fd);
  return out;
}

inline bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline bool isRoot() {
  return geteuid() == 0;
}

// An I/O buffer that records what the file layer does with it. It keeps the
// asynchronous client of a transfer, so that a test can wait for it.
class FakeIOBuffer : public IF_IOBuffer {
public:
  explicit FakeIOBuffer(TKUINT uiSize) : m_uiSize(uiSize) {
    void *pv = nullptr;
    if (posix_memalign(&pv, 4096, uiSize) == 0) {
      memset(pv, 0, uiSize);
      m_pucMem = (TKBYTE *)pv;
    }
  }
  ~FakeIOBuffer() override {
    // An asynchronous transfer must not outlive the memory it moves.
    if (m_pAsyncClient) {
      m_pAsyncClient->waitToComplete();
      m_pAsyncClient->Release();
    }
    free(m_pucMem);
  }

  TKBYTE *getBufferPtr(void) override { return m_pucMem; }
  TKUINT getBufferSize(void) override { return m_uiSize; }
  void setCompletionCallback(F_BUFFER_COMPLETION_FUNC, void *) override {}
  RCODE addCallbackData(void *) override { return TK_OK; }
  void *getCallbackData(TKUINT) override { return nullptr; }
  TKUINT getCallbackDataCount(void) override { return 0; }
  void setAsyncClient(IF_AsyncClient *pAsyncClient) override {
    if (pAsyncClient) {
      pAsyncClient->AddRef();
    }
    if (m_pAsyncClient) {
      m_pAsyncClient->Release();
    }
    m_pAsyncClient = pAsyncClient;
  }
  void notifyComplete(RCODE rc) override {
    m_bPending = false;
    m_bComplete = true;
    m_rc = rc;
    m_uiCompletions++;
  }
  void setPending(void) override {
    m_bPending = true;
    m_uiPendings++;
    // Record the file's writes seen so far, to tell when pending was set.
    m_uiWritesAtPending = f_fileCallCount(FSC_PWRITE) + f_fileCallCount(FSC_AIO_WRITE);
  }
  void clearPending(void) override { m_bPending = false; }
  bool isPending(void) override { return m_bPending; }
  bool isComplete(void) override { return m_bComplete; }
  // Waits for an asynchronous transfer, which then completes the buffer.
  RCODE waitToComplete(void) override {
    return m_pAsyncClient ? m_pAsyncClient->waitToComplete() : TK_OK;
  }
  RCODE getCompletionCode(void) override { return m_rc; }
  TKUINT getElapsedTime(void) override { return 0; }

  bool touched() const { return m_uiPendings || m_uiCompletions; }

  TKBYTE *m_pucMem = nullptr;
  TKUINT m_uiSize;
  bool m_bPending = false;
  bool m_bComplete = false;
  RCODE m_rc = TK_OK;
  unsigned m_uiPendings = 0;
  unsigned m_uiCompletions = 0;
  unsigned m_uiWritesAtPending = 0;
  IF_AsyncClient *m_pAsyncClient = nullptr;
};

// Every file test: a scratch directory, a file system object, and the seam
// put back to the real calls afterwards.
class FileTest : public ::testing::Test {
protected:
  void SetUp() override {
    f_fileSysCallsReset();
    ASSERT_TRUE(m_dir.ok());
    ASSERT_EQ(TK_OK, f_allocFileSystem(&m_pFs));
  }
  void TearDown() override {
    f_fileSysCallsReset();
    if (m_pFs) {
      m_pFs->Release();
    }
  }
  std::string p(const std::string &name) const { return m_dir / name; }

  ScratchDir m_dir;
  IF_FileSystem *m_pFs = nullptr;
};

} // namespace umbo_test

#endif // TESTS_UMBO_SUPPORT_UMBO_FILE_FIXTURE_H
