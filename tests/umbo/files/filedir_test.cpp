// Directory scans and directory creation.
#include "support/umbo_file_fixture.h"

#include <errno.h>

#include <algorithm>
#include <map>
#include <set>

using umbo_test::exists;
using umbo_test::FileTest;
using umbo_test::writeRaw;

namespace {

// Runs directory scans over entries that each test makes in its own directory with plain system
// calls. Most tests collect a whole listing through scan; the others step through a handle or the
// lower find functions themselves, to look at single entries, attributes or the statuses after the
// end.
class FileDirTest : public FileTest {
protected:
  // Every name a scan returns, in its order, with the directory flag.
  std::vector<std::pair<std::string, bool>> scan(const std::string &dir, const char *pszPattern,
                                                 RCODE *pEndRc = nullptr) {
    std::vector<std::pair<std::string, bool>> names;
    IF_DirHdl *pDir = nullptr;
    // Opening succeeds even for a missing directory; the first next() reports that. So the status
    // of interest is the one that ends the loop below.
    EXPECT_EQ(TK_OK, m_pFs->openDir(dir.c_str(), pszPattern, &pDir));
    if (!pDir) {
      return names;
    }
    RCODE rc;
    // Any status but success ends the loop, a read error as well as the normal end. Callers that
    // care pass pEndRc to tell them apart.
    while (RC_OK(rc = pDir->next())) {
      names.emplace_back(pDir->currentItemName(), pDir->currentItemIsDir());
    }
    if (pEndRc) {
      *pEndRc = rc;
    }
    pDir->Release();
    return names;
  }
};

TEST_F(FileDirTest, PatternSelectsEntriesAndHiddenNamesNeverAppear) {
  ASSERT_TRUE(writeRaw(p("00000001.64"), std::string(100, 'p')));
  ASSERT_TRUE(writeRaw(p("64.LCK"), "lock"));
  // Contains ".64" but does not end in it, so "*.64" must match the whole name to leave it out.
  ASSERT_EQ(0, mkdir(p("sub.64.dir").c_str(), 0755));
  ASSERT_TRUE(writeRaw(p(".hidden.64"), "h"));
  ASSERT_EQ(0, mkdir(p(".hiddendir").c_str(), 0755));

  RCODE rcEnd = TK_OK;
  auto names = scan(m_dir.path(), "*.64", &rcEnd);
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ("00000001.64", names[0].first);
  EXPECT_FALSE(names[0].second);
  EXPECT_EQ(TK_ERR_NO_MORE_FILES, rcEnd);

  // Everything that is not hidden, directories included and flagged.
  names = scan(m_dir.path(), nullptr);
  // Sorted because the scan promises no order of its own.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(3u, names.size());
  EXPECT_EQ(std::make_pair(std::string("00000001.64"), false), names[0]);
  EXPECT_EQ(std::make_pair(std::string("64.LCK"), false), names[1]);
  EXPECT_EQ(std::make_pair(std::string("sub.64.dir"), true), names[2]);

  // Entries come in the directory's own order.
  std::vector<std::string> raw;
  // The reference listing comes straight from readdir. Dropping names with a leading dot removes
  // "." and ".." along with the hidden entries.
  DIR *pRaw = opendir(m_dir.path().c_str());
  ASSERT_NE(nullptr, pRaw);
  while (struct dirent *pEnt = readdir(pRaw)) {
    if (pEnt->d_name[0] != '.') {
      raw.push_back(pEnt->d_name);
    }
  }
  closedir(pRaw);
  names = scan(m_dir.path(), "*");
  std::vector<std::string> got;
  for (auto &n : names) {
    got.push_back(n.first);
  }
  EXPECT_EQ(raw, got);
}

TEST_F(FileDirTest, CurrentEntryDetailsAndTheEndOfTheScan) {
  ASSERT_TRUE(writeRaw(p("data.bin"), std::string(1234, 'd')));
  IF_DirHdl *pDir = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->openDir(m_dir.path().c_str(), "*.bin", &pDir));
  ASSERT_EQ(TK_OK, pDir->next());
  EXPECT_STREQ("data.bin", pDir->currentItemName());
  EXPECT_EQ(1234u, pDir->currentItemSize());
  char szPath[256] = {};
  pDir->currentItemPath(szPath);
  EXPECT_EQ(p("data.bin"), szPath);

  // Once the scan has ended, each further next() repeats the end and no entry is current: the name
  // is null, the size is 0 and the path buffer is not written.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(TK_ERR_NO_MORE_FILES, pDir->next());
    EXPECT_EQ(nullptr, pDir->currentItemName());
    EXPECT_EQ(0u, pDir->currentItemSize());
    EXPECT_FALSE(pDir->currentItemIsDir());
    char szUntouched[256] = "untouched";
    pDir->currentItemPath(szUntouched);
    EXPECT_STREQ("untouched", szUntouched);
  }
  pDir->Release();

  // An empty directory ends at once; a missing one says so.
  ASSERT_EQ(0, mkdir(p("empty").c_str(), 0755));
  RCODE rcEnd = TK_OK;
  EXPECT_TRUE(scan(p("empty"), "*", &rcEnd).empty());
  EXPECT_EQ(TK_ERR_NO_MORE_FILES, rcEnd);
  EXPECT_TRUE(scan(p("missing"), "*", &rcEnd).empty());
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, rcEnd);

  // A pattern that could never fit a name buffer.
  pDir = nullptr;
  // Here openDir itself fails, unlike for a missing directory, and the output stays null.
  EXPECT_EQ(TK_ERR_MEM, m_pFs->openDir(m_dir.path().c_str(), std::string(256, '*').c_str(), &pDir));
  EXPECT_EQ(nullptr, pDir);
}

TEST_F(FileDirTest, LinksAreReportedAsTheirTargetsOrThemselves) {
  ASSERT_TRUE(writeRaw(p("target"), std::string(77, 't')));
  ASSERT_EQ(0, symlink(p("target").c_str(), p("good.lnk").c_str()));
  // This link and the next cannot be followed: one names nothing, the other names itself. Both
  // must still be listed, as entries that are not directories.
  ASSERT_EQ(0, symlink(p("nowhere").c_str(), p("dangling.lnk").c_str()));
  ASSERT_EQ(0, symlink(p("loop.lnk").c_str(), p("loop.lnk").c_str()));

  IF_DirHdl *pDir = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->openDir(m_dir.path().c_str(), "*.lnk", &pDir));
  std::set<std::string> seen;
  while (RC_OK(pDir->next())) {
    const std::string name = pDir->currentItemName();
    seen.insert(name);
    if (name == "good.lnk") {
      // The 77 bytes are the target's size, not the length of the link's own text.
      EXPECT_EQ(77u, pDir->currentItemSize());
    }
    EXPECT_FALSE(pDir->currentItemIsDir());
  }
  pDir->Release();
  EXPECT_EQ((std::set<std::string>{"good.lnk", "dangling.lnk", "loop.lnk"}), seen);
}

TEST_F(FileDirTest, AttributeBytesFollowAccess) {
  ASSERT_EQ(0, mkdir(p("d").c_str(), 0755));
  ASSERT_TRUE(writeRaw(p("rw"), "x"));
  ASSERT_TRUE(writeRaw(p("ro"), "x"));
  ASSERT_TRUE(writeRaw(p("none"), "x"));
  ASSERT_EQ(0, chmod(p("ro").c_str(), 0444));
  ASSERT_EQ(0, chmod(p("none").c_str(), 0));

  F_IO_FIND_DATA findData;
  char szFound[256];
  TKUINT uiAttr = 0;
  std::map<std::string, TKUINT> attrs;
  // The first call already delivers an entry, so the loop stores the result before it asks for the
  // next one.
  RCODE rc = f_fileFindFirst(m_dir.path().c_str(), 0x63, &findData, szFound, &uiAttr);
  while (RC_OK(rc)) {
    // szFound holds the full path; cutting the directory and one slash leaves the bare name as the
    // key.
    attrs[std::string(szFound).substr(m_dir.path().size() + 1)] = uiAttr;
    rc = f_fileFindNext(&findData, szFound, &uiAttr);
  }
  EXPECT_EQ(TK_ERR_NO_MORE_FILES, rc);
  f_fileFindClose(&findData);
  EXPECT_EQ(0x20u, attrs["d"]);
  EXPECT_EQ(1u, attrs["rw"]);
  // Root passes the access checks whatever the mode bits say, so ro and none would not differ from
  // rw. The two checks above hold for every user.
  if (umbo_test::isRoot()) {
    GTEST_SKIP() << "root may read and write every file";
  }
  EXPECT_EQ(2u, attrs["ro"]);
  EXPECT_EQ(0u, attrs["none"]);
}

TEST_F(FileDirTest, FindWithoutTheDirectoryBitSkipsDirectories) {
  ASSERT_EQ(0, mkdir(p("d").c_str(), 0755));
  ASSERT_TRUE(writeRaw(p("f"), "x"));
  F_IO_FIND_DATA findData;
  char szFound[256];
  TKUINT uiAttr = 0;
  // The first result must be f wherever the directory lists d, as a skipped directory does not
  // count as a result.
  ASSERT_EQ(TK_OK, f_fileFindFirst(m_dir.path().c_str(), 0x02, &findData, szFound, &uiAttr));
  EXPECT_EQ(p("f"), szFound);
  EXPECT_EQ(TK_ERR_NO_MORE_FILES, f_fileFindNext(&findData, szFound, &uiAttr));
  // The end repeats; closing twice is harmless.
  EXPECT_EQ(TK_ERR_NO_MORE_FILES, f_fileFindNext(&findData, szFound, &uiAttr));
  f_fileFindClose(&findData);
  f_fileFindClose(&findData);
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, f_fileFindFirst(nullptr, 0x02, &findData, szFound, &uiAttr));
}

// Hook for the stat fault in the next test: it ignores its context and deletes the path it is
// given, so the entry is gone when the scan looks at it.
void unlinkPath(void *, const char *pszPath) {
  unlink(pszPath);
}

TEST_F(FileDirTest, EntriesThatVanishAreSkippedAndReadErrorsEndTheScan) {
  ASSERT_TRUE(writeRaw(p("a.x"), "a"));
  ASSERT_TRUE(writeRaw(p("b.x"), "b"));
  // b.x disappears between the listing and its stat.
  const std::string victim = p("b.x");
  F_FileFault fault = f_fileFaultInit(FSC_STAT);
  fault.pszPathPrefix = victim.c_str();
  fault.fnHook = unlinkPath;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  auto names = scan(m_dir.path(), "*");
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ("a.x", names[0].first);
  EXPECT_EQ(1u, f_fileFaultFired(FSC_STAT));

  f_fileSysCallsReset();
  F_FileFault readFail = f_fileFaultInit(FSC_READDIR);
  readFail.iErrno = EIO;
  ASSERT_EQ(0, f_fileFaultAdd(readFail));
  RCODE rcEnd = TK_OK;
  EXPECT_TRUE(scan(m_dir.path(), "*", &rcEnd).empty());
  // EIO from readdir surfaces as TK_ERR_DISK_FULL and not as the normal end, so a caller can tell
  // a broken listing from a complete one.
  EXPECT_EQ(TK_ERR_DISK_FULL, rcEnd);
}

TEST_F(FileDirTest, WildCardCharactersInTheDirectoryPath) {
  // Read as a glob, [ir] takes the "i", * the "-" and ? the "!", so this name would match the
  // neighbour "weid-dir!" and not itself.
  const std::string odd = p("we[ir]d*dir?");
  ASSERT_EQ(0, mkdir(odd.c_str(), 0755));
  // Neighbours that a glob of the unescaped path would have matched.
  ASSERT_EQ(0, mkdir(p("weid-dir!").c_str(), 0755));
  ASSERT_TRUE(writeRaw(p("weid-dir!/decoy"), "d"));
  ASSERT_TRUE(writeRaw(odd + "/one", "1"));
  ASSERT_TRUE(writeRaw(odd + "/two", "2"));
  // As a glob, "[sub]" would stand for a single letter s, u or b. The recursive removal below has
  // to enter it by its literal name to delete three.
  ASSERT_EQ(0, mkdir((odd + "/[sub]").c_str(), 0755));
  ASSERT_TRUE(writeRaw(odd + "/[sub]/three", "3"));

  auto names = scan(odd, nullptr);
  std::set<std::string> got;
  for (auto &n : names) {
    got.insert(n.first);
  }
  EXPECT_EQ((std::set<std::string>{"one", "two", "[sub]"}), got);

  // The decoy surviving shows that the removal, too, took the path literally.
  EXPECT_EQ(TK_OK, m_pFs->removeDir(odd.c_str(), true));
  EXPECT_FALSE(exists(odd));
  EXPECT_TRUE(exists(p("weid-dir!/decoy")));
}

TEST_F(FileDirTest, CreateDirMakesMissingParents) {
  ASSERT_EQ(0, mkdir(p("a").c_str(), 0755));
  // Only a exists, so both b and c have to be made.
  EXPECT_EQ(TK_OK, m_pFs->createDir(p("a/b/c").c_str()));
  EXPECT_TRUE(m_pFs->isDir(p("a/b").c_str()));
  EXPECT_TRUE(m_pFs->isDir(p("a/b/c").c_str()));

  // A directory that already exists is an error, not a silent success.
  EXPECT_EQ(TK_ERR_ACCESS_DENIED, m_pFs->createDir(p("a/b/c").c_str()));

  ASSERT_TRUE(writeRaw(p("file"), "x"));
  // A plain file in the path blocks creation, both as the direct parent and, in the next call,
  // further up.
  EXPECT_EQ(TK_ERR_ACCESS_DENIED, m_pFs->createDir(p("file/sub").c_str()));
  EXPECT_EQ(TK_ERR_ACCESS_DENIED, m_pFs->createDir(p("file/sub/deeper").c_str()));
  EXPECT_FALSE(exists(p("file/sub")));

  // The root has no parent to fall back on.
  EXPECT_EQ(TK_ERR_CANNOT_REDUCE_PATH, m_pFs->createDir("/"));

  // The parent of x exists, so the failure hits the mkdir of x itself. Even ENOSPC comes back as
  // the general TK_ERR_MKDIR_FAILED.
  F_FileFault fault = f_fileFaultInit(FSC_MKDIR);
  fault.iErrno = ENOSPC;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  EXPECT_EQ(TK_ERR_MKDIR_FAILED, m_pFs->createDir(p("x").c_str()));

  // A directory handle creates missing parents too, but its removeDir takes only empty
  // directories: y fails while z is in it, and z goes once and is then not found.
  F_DirHdl dirHdl;
  EXPECT_EQ(TK_OK, dirHdl.createDir(p("y/z").c_str()));
  EXPECT_EQ(TK_ERR_DELETE_FAILED, dirHdl.removeDir(p("y").c_str()));
  EXPECT_EQ(TK_OK, dirHdl.removeDir(p("y/z").c_str()));
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, dirHdl.removeDir(p("y/z").c_str()));
}

} // namespace
