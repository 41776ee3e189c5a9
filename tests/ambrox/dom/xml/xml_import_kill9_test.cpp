// An import in one update transaction, killed with SIGKILL: the database
// is found as it was before the import, or with the whole import, never
// with part of it, and its check finds nothing.
//
// The child (this program re-executed into a disabled test) imports a
// generated registry-shaped file into a database that already holds one
// document, with a cache far smaller than the import, so that nodes and
// blocks of the open transaction are written before the commit. "mid":
// once it has read well past the cache's size it tells the parent, which
// kills it while the import goes on. "after": it imports a file that
// ends, commits, tells the parent and kills itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ambrox/storage/database.h"
#include "sanitizers.h"
#include "support/dom_env.h"

namespace xml_kill9 {

constexpr TKUINT kCollection = 0xFFFE;
constexpr TKUINT64 kChildCache = 1024 * 1024;
#if defined(CV_TEST_ASAN) || defined(CV_TEST_TSAN)
// Every imported node costs several times as much under a sanitizer; the
// import still outgrows the cache several times over before the report
// (the parent checks that the files grew past it) or the commit.
constexpr TKUINT64 kMidReportBytes = 4 * 1024 * 1024;
constexpr TKUINT kAfterKeys = 12000;
#else
// "mid": the child reports after this many bytes of input.
constexpr TKUINT64 kMidReportBytes = 8 * 1024 * 1024;
// "after": keys below the imported root.
constexpr TKUINT kAfterKeys = 20000;
#endif

// Registry-shaped XML made on the fly: one root key with numbered keys
// below it, each with a text value; endless when uiKeys is 0. Writes one
// byte to fdReport when ui64ReportAt bytes have been read (0: never).
class GeneratedXml : public IF_IStream {
public:
  GeneratedXml(TKUINT uiKeys, TKUINT64 ui64ReportAt, int fdReport)
      : m_uiKeys(uiKeys), m_ui64ReportAt(ui64ReportAt), m_fdReport(fdReport) {
    m_text = "<key name=\"HKEY_LOCAL_MACHINE\">\n";
  }
  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override {
    TKUINT uiDone = 0;
    while (uiDone < uiBytesToRead) {
      if (m_uiPos == m_text.size() && !more()) {
        break;
      }
      const size_t uiPart = std::min<size_t>(uiBytesToRead - uiDone, m_text.size() - m_uiPos);
      if (pvBuffer) {
        memcpy(static_cast<char *>(pvBuffer) + uiDone, m_text.data() + m_uiPos, uiPart);
      }
      m_uiPos += uiPart;
      uiDone += static_cast<TKUINT>(uiPart);
    }
    m_ui64Read += uiDone;
    if (m_ui64ReportAt && m_ui64Read >= m_ui64ReportAt) {
      m_ui64ReportAt = 0;
      const char c = 'm';
      (void)!::write(m_fdReport, &c, 1);
    }
    if (puiBytesRead) {
      *puiBytesRead = uiDone;
    }
    return uiDone < uiBytesToRead ? TK_ERR_EOF : TK_OK;
  }
  RCODE closeStream() override { return TK_OK; }

private:
  bool more() {
    if (m_bEnded) {
      return false;
    }
    m_uiPos = 0;
    if (m_uiKeys && m_uiNext == m_uiKeys) {
      m_text = "</key>\n";
      m_bEnded = true;
      return true;
    }
    char sz[256];
    snprintf(sz, sizeof(sz),
             "\t<key name=\"Component%lu\"><kval name=\"Path\" type=\"string\">"
             "<value>/usr/lib/tolvar/module%lu/lib.so</value></kval></key>\n",
             static_cast<unsigned long>(m_uiNext), static_cast<unsigned long>(m_uiNext));
    m_uiNext++;
    m_text = sz;
    return true;
  }

  TKUINT m_uiKeys;
  TKUINT64 m_ui64ReportAt;
  int m_fdReport;
  std::string m_text;
  size_t m_uiPos = 0;
  TKUINT m_uiNext = 0;
  TKUINT64 m_ui64Read = 0;
  bool m_bEnded = false;
};

// The child's side: never returns.
[[noreturn]] void runChild(const char *pszDb, const std::string &mode, int fdReport) {
  IF_DbSystem *pSys = nullptr;
  IF_Db *pDb = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK ||
      pSys->setHardMemoryLimit(0, false, kChildCache, kChildCache, 0, false) != TK_OK ||
      pSys->dbOpen(pszDb, nullptr, nullptr, nullptr, false, &pDb) != TK_OK ||
      pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr) != TK_OK) {
    _exit(2);
  }
  const bool bMid = mode == "mid";
  GeneratedXml *pIn = new GeneratedXml(bMid ? 0 : kAfterKeys, bMid ? kMidReportBytes : 0, fdReport);
  RCODE rc = pDb->import(pIn, kCollection, nullptr, AMBX_LAST_CHILD, nullptr);
  if (rc != TK_OK || (rc = pDb->transCommit(nullptr)) != TK_OK) {
    _exit(3);
  }
  const char c = 'c';
  (void)!::write(fdReport, &c, 1);
  raise(SIGKILL);
  _exit(4);
}

// The bytes of every file of the database's folder.
TKUINT64 filesSize(const std::string &dir) {
  TKUINT64 ui64 = 0;
  std::error_code ec;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) {
      ui64 += static_cast<TKUINT64>(entry.file_size(ec));
    }
  }
  return ui64;
}

class Reports : public IF_DbCheckStatus {
public:
  RCODE reportCheckProgress(AMBX_CHECK_PROGRESS *) override { return TK_OK; }
  RCODE reportCheckCorruption(AMBX_CORRUPTION_REPORT *, TKUINT64 *) override {
    uiReports++;
    return TK_OK;
  }
  unsigned uiReports = 0;
};

// The names of the documents of the collection, and the number of
// children of each.
std::vector<std::pair<std::string, TKUINT>> documentNames(IF_Db *pDb) {
  std::vector<std::pair<std::string, TKUINT>> out;
  IF_DOMNode *pDoc = nullptr;
  RCODE rc = pDb->getFirstDocument(kCollection, &pDoc);
  while (rc == TK_OK) {
    IF_DOMNode *pChild = nullptr;
    TKUINT uiChildren = 0;
    for (RCODE rcChild = pDoc->getFirstChild(pDb, &pChild); rcChild == TK_OK;
         rcChild = pChild->getNextSibling(pDb, &pChild)) {
      uiChildren++;
    }
    if (pChild) {
      pChild->Release();
    }
    IF_DOMNode *pAttr = nullptr;
    char szName[64] = "";
    if (pDoc->getFirstAttribute(pDb, &pAttr) == TK_OK) {
      (void)pAttr->getUTF8(pDb, reinterpret_cast<TKBYTE *>(szName), sizeof(szName), 0,
                           sizeof(szName) - 1, nullptr, nullptr);
      pAttr->Release();
    }
    out.emplace_back(szName, uiChildren);
    rc = pDoc->getNextDocument(pDb, &pDoc);
  }
  if (pDoc) {
    pDoc->Release();
  }
  return out;
}

TEST(DISABLED_ImportKill9Child, Run) {
  const char *pszDb = getenv("XML_KILL9_DB");
  const char *pszMode = getenv("XML_KILL9_MODE");
  const char *pszFd = getenv("XML_KILL9_FD");
  ASSERT_TRUE(pszDb && pszMode && pszFd);
  runChild(pszDb, pszMode, atoi(pszFd));
}

class ImportKill9 : public ::testing::TestWithParam<const char *> {};

TEST_P(ImportKill9, LeavesTheDatabaseAsBeforeOrWhole) {
  const std::string mode = GetParam();
  dom_test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string db = dir / "import.db";
  IF_DbSystem *pSys = nullptr;
  ASSERT_EQ(AmbAllocDbSystem(&pSys), TK_OK);
  {
    // The document that was there before.
    IF_Db *pDb = nullptr;
    ASSERT_EQ(pSys->dbCreate(db.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &pDb), TK_OK);
    static const char kBefore[] = "<key name=\"before\"><key name=\"a\"/></key>\n";
    IF_PosIStream *pIn = nullptr;
    ASSERT_EQ(pSys->openBufferIStream(kBefore, sizeof(kBefore) - 1, &pIn), TK_OK);
    EXPECT_EQ(pDb->import(pIn, kCollection, nullptr, AMBX_LAST_CHILD, nullptr), TK_OK);
    pIn->Release();
    pDb->Release();
    ASSERT_EQ(pSys->waitToClose(db.c_str()), TK_OK);
  }
  const TKUINT64 ui64Before = filesSize(dir / ".");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    setenv("XML_KILL9_DB", db.c_str(), 1);
    setenv("XML_KILL9_MODE", mode.c_str(), 1);
    setenv("XML_KILL9_FD", std::to_string(fds[1]).c_str(), 1);
    execl("/proc/self/exe", "xml_import_kill9_child", "--gtest_also_run_disabled_tests",
          "--gtest_filter=DISABLED_ImportKill9Child.Run", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char c = 0;
  const ssize_t got = read(fds[0], &c, 1);
  close(fds[0]);
  ASSERT_EQ(got, 1) << "the child ended before it reported";
  const TKUINT64 ui64AtKill = filesSize(dir / ".");
  if (mode == "mid") {
    kill(pid, SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  if (mode == "mid") {
    // The cache could not hold the import: its blocks had reached the
    // files before the kill, so the open below has something to undo.
    EXPECT_GT(ui64AtKill, ui64Before + kChildCache);
  }

  IF_Db *pDb = nullptr;
  ASSERT_EQ(pSys->dbOpen(db.c_str(), nullptr, nullptr, nullptr, false, &pDb), TK_OK);
  ASSERT_EQ(pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr), TK_OK);
  const auto docs = documentNames(pDb);
  pDb->transAbort();
  pDb->Release();
  ASSERT_EQ(pSys->waitToClose(db.c_str()), TK_OK);
  std::vector<std::pair<std::string, TKUINT>> expected = {{"before", 1}};
  if (mode == "after") {
    expected.emplace_back("HKEY_LOCAL_MACHINE", kAfterKeys);
  }
  EXPECT_EQ(docs, expected);

  Reports reports;
  EXPECT_EQ(pSys->dbCheck(db.c_str(), nullptr, nullptr, nullptr, 0, nullptr, &reports), TK_OK);
  EXPECT_EQ(reports.uiReports, 0u);
  pSys->Release();
}

INSTANTIATE_TEST_SUITE_P(Kill, ImportKill9, ::testing::Values("mid", "after"));

} // namespace xml_kill9
