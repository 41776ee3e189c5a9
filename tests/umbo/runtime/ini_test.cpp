// Ini files: reading, lookups, changes and writing back.
#include "support/seams.h"
#include "support/toolkit_env.h"
#include "support/umbo_file_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

using umbo_test::readRaw;
using umbo_test::writeRaw;

// Each test gets its own scratch directory and one empty ini object. The file-call faults are
// global to the process, so they are cleared both before and after a test, and a fault left by one
// test cannot reach the next.
class IniTest : public ::testing::Test {
protected:
  void SetUp() override {
    f_fileSysCallsReset();
    ASSERT_TRUE(m_dir.ok());
    ASSERT_EQ(TK_OK, AmbAllocIniFile(&m_pIni));
  }
  void TearDown() override {
    f_fileSysCallsReset();
    // The pointer is still null when an assertion in SetUp fails before the allocation, and
    // TearDown runs even then.
    if (m_pIni) {
      m_pIni->Release();
    }
  }
  std::string p(const std::string &name) const { return m_dir / name; }

  // Reads the text from a file and writes it back after a change, so the
  // kept lines can be seen.
  std::string roundTrip(const std::string &text) {
    // Works on its own file and its own ini object, so m_pIni is untouched. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(writeRaw(p("rt.ini"), text));
    IF_IniFile *pIni = nullptr;
    EXPECT_EQ(TK_OK, AmbAllocIniFile(&pIni));
    EXPECT_EQ(TK_OK, pIni->read(p("rt.ini").c_str()));
    // Without a change write() leaves the file alone, so this extra parameter forces the rewrite.
    // It shows up as the last line, "zz=end".
    EXPECT_EQ(TK_OK, pIni->setParam("zz", "end"));
    EXPECT_EQ(TK_OK, pIni->write());
    pIni->Release();
    return readRaw(p("rt.ini"));
  }

  umbo_test::ScratchDir m_dir;
  IF_IniFile *m_pIni = nullptr;
};

TEST_F(IniTest, ThreeLineFixture) {
  ASSERT_TRUE(writeRaw(p("a.ini"), "cache = 1000\n  # a comment\nx=1 # note\n"));
  ASSERT_EQ(TK_OK, m_pIni->read(p("a.ini").c_str()));
  TKUINT uiVal = 0;
  EXPECT_TRUE(m_pIni->getParam("cache", &uiVal));
  EXPECT_EQ(1000u, uiVal);
  EXPECT_TRUE(m_pIni->getParam("x", &uiVal));
  EXPECT_EQ(1u, uiVal);
  EXPECT_FALSE(m_pIni->testParam("CACHE")); // names keep their case
  // Indentation and the blanks around "=" are dropped in the rewrite, while both kinds of comment
  // survive.
  EXPECT_EQ("cache=1000\n# a comment\nx=1 # note\nzz=end\n",
            roundTrip("cache = 1000\n  # a comment\nx=1 # note\n"));
}

TEST_F(IniTest, LineEndsLongLinesAndSyntaxErrors) {
  const std::string longValue(150, 'v');
  const struct {
    std::string text;
    // The expected text after the rewrite, without the "zz=end" line that the loop adds.
    std::string kept;
  } cases[] = {
      {"a=1\r\nb=2\r\n", "a=1\nb=2\n"},
      {"a=1\n\rb=2\n\r", "a=1\nb=2\n"},
      {"a=1\r\rb=2", "a=1\nb=2\n"},
      {"a=1\n\n\nb=2\n", "a=1\nb=2\n"},
      {"a=1\nlast=9", "a=1\nlast=9\n"},
      {"long=" + longValue + "\nb=2\n", "long=" + longValue + "\nb=2\n"},
      {"two words\nb=2\n", "b=2\n"},
      {"a = 1 x\n=5\nb=2\n", "b=2\n"},
      {"\tname\nb=\t # c\n", "name\nb # c\n"},
      {"a=1#c\n", "a=1 #c\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.kept + "zz=end\n", roundTrip(c.text));
  }
}

TEST_F(IniTest, ANameWithoutValueIsFoundOnlyByTest) {
  ASSERT_TRUE(writeRaw(p("b.ini"), "flag\nempty =\n"));
  ASSERT_EQ(TK_OK, m_pIni->read(p("b.ini").c_str()));
  EXPECT_TRUE(m_pIni->testParam("flag"));
  EXPECT_TRUE(m_pIni->testParam("empty"));
  bool b = true;
  // A non-null start value, so the null check below proves that the failing getter cleared the
  // pointer.
  char *psz = reinterpret_cast<char *>(1);
  EXPECT_FALSE(m_pIni->getParam("flag", &b));
  EXPECT_FALSE(m_pIni->getParam("empty", &psz));
  EXPECT_EQ(nullptr, psz);
  EXPECT_FALSE(m_pIni->testParam("none"));
}

TEST_F(IniTest, Getters) {
  ASSERT_TRUE(writeRaw(p("c.ini"), "h=0x10\nH=0X1f\nd=12ab\nt1=ON\nt2=on\nt3=enabled\nt4=1\n"
                                   "t5=True\nf1=yes\nf2=0\ns=text\n"));
  ASSERT_EQ(TK_OK, m_pIni->read(p("c.ini").c_str()));
  const struct {
    const char *name;
    // A 0x prefix in either case means hex, so 0X1f gives 31. Decimal reading stops at the first
    // other character, so "12ab" gives 12 and "text" gives 0, still with a true return.
    TKUINT value;
  } numbers[] = {{"h", 16}, {"H", 31}, {"d", 12}, {"s", 0}};
  for (const auto &n : numbers) {
    TKUINT uiVal = 99;
    EXPECT_TRUE(m_pIni->getParam(n.name, &uiVal)) << n.name;
    EXPECT_EQ(n.value, uiVal) << n.name;
  }
  for (const char *name : {"t1", "t2", "t3", "t4", "t5"}) {
    bool b = false;
    EXPECT_TRUE(m_pIni->getParam(name, &b));
    EXPECT_TRUE(b) << name;
  }
  // "yes" is not among the accepted words for true, so it reads as false just like plain text.
  for (const char *name : {"f1", "f2", "s"}) {
    bool b = true;
    EXPECT_TRUE(m_pIni->getParam(name, &b));
    EXPECT_FALSE(b) << name;
  }
  char *psz = nullptr;
  EXPECT_TRUE(m_pIni->getParam("s", &psz));
  EXPECT_STREQ("text", psz);
}

TEST_F(IniTest, SetAndWriteFormats) {
  ASSERT_TRUE(writeRaw(p("d.ini"), "cache=5\n"));
  ASSERT_EQ(TK_OK, m_pIni->read(p("d.ini").c_str()));
  // The number is written zero-padded to 50 characters: 41 zeros and the 9 digits of 268435456.
  EXPECT_EQ(TK_OK, m_pIni->setParam("cache", (TKUINT)268435456));
  EXPECT_EQ(TK_OK, m_pIni->setParam("on", true));
  EXPECT_EQ(TK_OK, m_pIni->setParam("off", false));
  EXPECT_EQ(TK_ERR_INVALID_PARM, m_pIni->setParam("", "x"));
  ASSERT_EQ(TK_OK, m_pIni->write());
  EXPECT_EQ("cache=" + std::string(41, '0') + "268435456\non=TRUE \noff=FALSE\n",
            readRaw(p("d.ini")));
  TKUINT uiVal = 0;
  EXPECT_TRUE(m_pIni->getParam("cache", &uiVal));
  EXPECT_EQ(268435456u, uiVal);
  bool b = false;
  EXPECT_TRUE(m_pIni->getParam("on", &b));
  EXPECT_TRUE(b);

  // Nothing else in the directory: the new text replaced the old file.
  EXPECT_EQ(TK_ERR_NO_MORE_FILES, [&] {
    IF_DirHdl *pDir = nullptr;
    EXPECT_EQ(TK_OK, f_getFileSysPtr()->openDir(m_dir.path().c_str(), "*", &pDir));
    RCODE rc = pDir->next();
    // Step past d.ini itself. Any other entry leaves TK_OK as the result and fails the comparison.
    if (rc == TK_OK && std::string(pDir->currentItemName()) == "d.ini") {
      rc = pDir->next();
    }
    pDir->Release();
    return rc;
  }());
}

TEST_F(IniTest, WriteWithoutChangeLeavesTheFileAlone) {
  // The odd spacing would be normalized by a rewrite, so its survival shows that nothing was
  // written.
  ASSERT_TRUE(writeRaw(p("e.ini"), "  a = 1   \n"));
  struct stat before;
  ASSERT_EQ(0, stat(p("e.ini").c_str(), &before));
  ASSERT_EQ(TK_OK, m_pIni->read(p("e.ini").c_str()));
  ASSERT_EQ(TK_OK, m_pIni->write());
  struct stat after;
  ASSERT_EQ(0, stat(p("e.ini").c_str(), &after));
  // A replaced file would have a new inode; one rewritten in place would show in the modification
  // time.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ("  a = 1   \n", readRaw(p("e.ini")));
}

TEST_F(IniTest, FailedWriteLeavesTheOldFileAndStaysModified) {
  const std::string old = "a=1\nb=2\nc=3\n";
  ASSERT_TRUE(writeRaw(p("f.ini"), old));
  chmod(p("f.ini").c_str(), 0644);
  ASSERT_EQ(TK_OK, m_pIni->read(p("f.ini").c_str()));
  ASSERT_EQ(TK_OK, m_pIni->setParam("b", "changed"));

  // The second line's write fails part-way.
  F_FileFault fault = f_fileFaultInit(FSC_PWRITE);
  // The fault hits the second write call and lets through 3 bytes of "b=changed".
  fault.uiNth = 2;
  fault.maxBytes = 3;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  EXPECT_EQ(TK_ERR_DISK_FULL, m_pIni->write());
  EXPECT_EQ(old, readRaw(p("f.ini")));
  f_fileSysCallsReset();

  // A failed rename as well.
  fault = f_fileFaultInit(FSC_RENAME);
  fault.iErrno = EIO;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  EXPECT_NE(TK_OK, m_pIni->write());
  EXPECT_EQ(old, readRaw(p("f.ini")));
  f_fileSysCallsReset();

  // Still modified: the next write goes through, with the file's mode kept.
  ASSERT_EQ(TK_OK, m_pIni->write());
  EXPECT_EQ("a=1\nb=changed\nc=3\n", readRaw(p("f.ini")));
  struct stat st;
  ASSERT_EQ(0, stat(p("f.ini").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  // No temporary file is left behind.
  IF_DirHdl *pDir = nullptr;
  ASSERT_EQ(TK_OK, f_getFileSysPtr()->openDir(m_dir.path().c_str(), "*.tmp", &pDir));
  EXPECT_EQ(TK_ERR_NO_MORE_FILES, pDir->next());
  pDir->Release();
}

TEST_F(IniTest, ReadFailuresAndNoPath) {
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, m_pIni->read(p("missing.ini").c_str()));
  IF_IniFile *pFresh = nullptr;
  ASSERT_EQ(TK_OK, AmbAllocIniFile(&pFresh));
  // With no file read there is no path, which matters only once there is a change to write.
  EXPECT_EQ(TK_OK, pFresh->write()); // unchanged: nothing to do
  EXPECT_EQ(TK_OK, pFresh->setParam("a", "1"));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pFresh->write());
  pFresh->Release();

  // The 5000-character name makes the file long enough to need the third read call, where the
  // fault waits.
  ASSERT_TRUE(writeRaw(p("g.ini"), std::string(5000, 'n') + "=1\nb=2\n"));
  F_FileFault fault = f_fileFaultInit(FSC_PREAD);
  fault.uiNth = 3;
  fault.iErrno = EIO;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  EXPECT_EQ(TK_ERR_DISK_FULL, m_pIni->read(p("g.ini").c_str()));
  f_fileSysCallsReset();

  // Fails the first allocation, then the second and so on, with a new object each time, until a
  // read completes without reaching the failing one. Each earlier round must report TK_ERR_MEM.
  for (TKUINT64 uiFailAt = 1; uiFailAt < 50; uiFailAt++) {
    IF_IniFile *pIni = nullptr;
    ASSERT_EQ(TK_OK, AmbAllocIniFile(&pIni));
    RCODE rc;
    {
      // The scope ends right after the read, so the release and the checks run with normal
      // allocation.
      umbo_test::ScopedAllocFailure fail(uiFailAt);
      rc = pIni->read(p("g.ini").c_str());
    }
    pIni->Release();
    if (rc == TK_OK) {
      break;
    }
    EXPECT_EQ(TK_ERR_MEM, rc) << uiFailAt;
  }
}

} // namespace
