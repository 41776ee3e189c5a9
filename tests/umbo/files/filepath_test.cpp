// Path helpers, wild cards, unique names and the path-length limit of every
// path-taking entry point of the file layer.
#include "support/umbo_file_fixture.h"

#include <functional>

using umbo_test::FileTest;

namespace {

// One split to check. The two expected parts are null where rc is an error, since the outputs are
// not compared then.
struct ReduceCase {
  const char *pszPath;
  RCODE rc;
  const char *pszDir;
  const char *pszName;
};

// Trailing separators are dropped before the split, so "/a/b//" gives "/a" and "b". A name
// directly under the root keeps "/" as its directory, and a bare name has an empty one. An empty
// path, or one of separators alone, has no component to split off and is an error.
TEST(FilePath, ReduceSplitsOffTheLastComponent) {
  const ReduceCase cases[] = {
      {"/a", TK_OK, "/", "a"},
      {"a", TK_OK, "", "a"},
      {"/a/b/", TK_OK, "/a", "b"},
      {"/a/b//", TK_OK, "/a", "b"},
      {"dir/sub/file.64", TK_OK, "dir/sub", "file.64"},
      {"///", TK_ERR_CANNOT_REDUCE_PATH, nullptr, nullptr},
      {"/", TK_ERR_CANNOT_REDUCE_PATH, nullptr, nullptr},
      {"", TK_ERR_CANNOT_REDUCE_PATH, nullptr, nullptr},
  };
  for (const ReduceCase &c : cases) {
    // Filled beforehand so that an output left unwritten shows up: for "a" the directory must
    // really be set to the empty string.
    char szDir[256] = "unchanged";
    char szName[256] = "unchanged";
    EXPECT_EQ(c.rc, f_pathReduce(c.pszPath, szDir, szName)) << c.pszPath;
    if (c.rc == TK_OK) {
      EXPECT_STREQ(c.pszDir, szDir) << c.pszPath;
      EXPECT_STREQ(c.pszName, szName) << c.pszPath;
    }
  }
  char szDir[256];
  EXPECT_EQ(TK_ERR_INVALID_PARM, f_pathReduce(nullptr, szDir, nullptr));
  EXPECT_EQ(TK_ERR_INVALID_PARM, f_pathReduce("/a", nullptr, nullptr));
  // The name output is optional, and the directory may be the path's own
  // buffer.
  char szInPlace[256] = "/x/y/z";
  // Input and directory output are the same buffer, so the function must be done with the path
  // before it shortens it.
  EXPECT_EQ(TK_OK, f_pathReduce(szInPlace, szInPlace, nullptr));
  EXPECT_STREQ("/x/y", szInPlace);
}

TEST(FilePath, AppendJoinsWithOneSeparatorAndRefusesOverlongResults) {
  // A separator goes in only when the path is not empty and does not already end in one: "dir" and
  // "dir/" both give "dir/x", and "" gives "x" and not "/x".
  struct {
    const char *pszPath;
    const char *pszComp;
    const char *pszWant;
  } cases[] = {
      {"dir/", "x", "dir/x"},
      {"dir", "x", "dir/x"},
      {"", "x", "x"},
      {"/", "x", "/x"},
  };
  for (const auto &c : cases) {
    char sz[256];
    strcpy(sz, c.pszPath);
    EXPECT_EQ(TK_OK, f_pathAppend(sz, c.pszComp));
    EXPECT_STREQ(c.pszWant, sz);
  }

  // 250 characters, a separator and 8 more make 259, which a 256-byte buffer cannot hold. The
  // refusal must come before anything is written, so the path is compared with its earlier copy.
  char szLong[256];
  memset(szLong, 'p', 250);
  szLong[250] = 0;
  const std::string before = szLong;
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, f_pathAppend(szLong, "12345678"));
  EXPECT_EQ(before, szLong);

  // Exactly 255 characters fit, 256 do not.
  char szEdge[256];
  memset(szEdge, 'q', 250);
  szEdge[250] = 0;
  // 250 + 1 + 4 = 255 characters, and the terminator takes the last byte of the buffer. One more
  // character in the component makes 256 and is refused.
  EXPECT_EQ(TK_OK, f_pathAppend(szEdge, "1234"));
  EXPECT_EQ(255u, strlen(szEdge));
  memset(szEdge, 'q', 250);
  szEdge[250] = 0;
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, f_pathAppend(szEdge, "12345"));
}

// Matching ignores case. '*' stands for zero or more characters and '?' for exactly one, so "a*?"
// needs at least two characters. An empty pattern matches any name.
TEST(FilePath, DoesFileMatchFollowsTheWildCardRules) {
  IF_FileSystem *pFs = nullptr;
  ASSERT_EQ(TK_OK, f_allocFileSystem(&pFs));
  // Several cases need the matcher to go back to an earlier '*'. In "abcbd" against "a*b?" the
  // first 'b' leaves "bd" over after '?', so '*' must stretch to the second 'b' before the match
  // works. The long row of 'a' against a pattern ending in 'b' can never match, and a matcher that
  // retries every '*' recursively would take an enormous number of steps to find out.
  struct {
    const char *pszName;
    const char *pszPattern;
    bool bMatch;
  } cases[] = {
      {"ABC.64", "*.64", true},
      {"abc.65", "*.64", false},
      {"abc", "A?C", true},
      {"abcd", "A?C", false},
      {"ab", "ab*", true},
      {"a", "a*?", false},
      {"ab", "a*?", true},
      {"anything", "", true},
      {"x", "*", true},
      {"", "?", false},
      {"64.LCK", "*.64", false},
      {".64", "*.64", true},
      {"a.b.64", "*.64", true},
      {"abc", "a*c", true},
      {"ac", "a*c", true},
      {"a", "*a", true},
      {"", "*a", false},
      {"abd", "a*c", false},
      {"abcbd", "a*b?", true},
      {"abcb", "a*b?", false},
      {"xaxbxc", "*a*b*c", true},
      {"xaxbx", "*a*b*c", false},
      {"ABCDEF", "a*C*f", true},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.bMatch, pFs->doesFileMatch(c.pszName, c.pszPattern))
        << c.pszName << " ~ " << c.pszPattern;
  }
  pFs->Release();
}

TEST(FilePath, ParseSplitsServerVolumeDirectoryAndName) {
  IF_FileSystem *pFs = nullptr;
  ASSERT_EQ(TK_OK, f_allocFileSystem(&pFs));
  // Two ways to name a server are covered. After two leading backslashes (four in the literal) the
  // server comes back without a colon; in the "srv:/vol" form it keeps its colon. The volume is
  // given a trailing colon in both, and plain paths leave both outputs empty.
  struct {
    const char *pszPath;
    const char *pszServer;
    const char *pszVolume;
    const char *pszDir;
    const char *pszName;
  } cases[] = {
      {"/a/b/c.db", "", "", "/a/b", "c.db"},
      {"c.db", "", "", "", "c.db"},
      {"\\\\srv/vol/dir/f.txt", "srv", "vol:", "/dir", "f.txt"},
      {"srv:/vol/d1/d2/f", "srv:", "vol:", "/d1/d2", "f"},
  };
  for (const auto &c : cases) {
    // Starts as "x" so that a part the path lacks must be written as empty, not merely left alone.
    char szServer[256] = "x", szVolume[256] = "x", szDir[256] = "x", szName[256] = "x";
    ASSERT_EQ(TK_OK, pFs->pathParse(c.pszPath, szServer, szVolume, szDir, szName)) << c.pszPath;
    EXPECT_STREQ(c.pszServer, szServer) << c.pszPath;
    EXPECT_STREQ(c.pszVolume, szVolume) << c.pszPath;
    EXPECT_STREQ(c.pszDir, szDir) << c.pszPath;
    EXPECT_STREQ(c.pszName, szName) << c.pszPath;
  }
  // Without a name output the whole path is the directory.
  char szDir[256];
  ASSERT_EQ(TK_OK, pFs->pathParse("/a/b", nullptr, nullptr, szDir, nullptr));
  EXPECT_STREQ("/a/b", szDir);
  pFs->Release();
}

TEST_F(FileTest, StorageStringOfAMissingFileResolvesItsDirectory) {
  ASSERT_EQ(0, mkdir(p("sub").c_str(), 0755));
  char szOut[256];
  // The file does not exist, so the path cannot be resolved as a whole: its directory is resolved,
  // which folds "sub/../sub" into "sub", and the name is joined on again.
  const std::string rel = p("sub/../sub/missing.db");
  ASSERT_EQ(TK_OK, m_pFs->pathToStorageString(rel.c_str(), szOut));
  char szReal[4096];
  // The expected value goes through realpath as well, because the scratch directory may itself be
  // reached through a symbolic link.
  ASSERT_NE(nullptr, realpath(m_dir.path().c_str(), szReal));
  EXPECT_EQ(std::string(szReal) + "/sub/missing.db", szOut);

  // With the directory missing too there is nothing to resolve, so this is an error and not a
  // guess at the path.
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND,
            m_pFs->pathToStorageString(p("nodir/missing.db").c_str(), szOut));

  // A bare name is resolved against the working directory.
  char szCwd[256];
  ASSERT_EQ(TK_OK, f_getcwd(szCwd));
  ASSERT_EQ(TK_OK, m_pFs->pathToStorageString("bare.db", szOut));
  char szRealCwd[4096];
  ASSERT_NE(nullptr, realpath(szCwd, szRealCwd));
  EXPECT_EQ(std::string(szRealCwd) + "/bare.db", szOut);
}

TEST(FilePath, UniqueNamesDifferWithinOneSecond) {
  IF_FileSystem *pFs = nullptr;
  ASSERT_EQ(TK_OK, f_allocFileSystem(&pFs));
  // A fixed clock: every name below is made "in the same second".
  f_timeSetNow((TKINT64)0x5A123456 * 1000000);
  // A counter of 0 is seeded from the clock, and later calls step it, which is why the second name
  // ends in 57 where the first ends in 56. The caller keeps the counter between calls; a fresh
  // zero in the same second would repeat the name.
  TKUINT64 ui64Count = 0;
  TKBYTE ucScratch = 0;
  // Eight stem characters, a dot, three for the extension and the terminator.
  char szFirst[13], szSecond[13];
  pFs->pathCreateUniqueName(&ui64Count, szFirst, "frs", &ucScratch, false);
  pFs->pathCreateUniqueName(&ui64Count, szSecond, "frs", &ucScratch, false);
  EXPECT_STRNE(szFirst, szSecond);
  EXPECT_EQ(12u, strlen(szFirst));
  // Bits 24-31 of the seconds, then the counter above 5 bits.
  EXPECT_EQ(std::string("5a123456.frs"), szFirst);
  EXPECT_EQ(std::string("5a123457.frs"), szSecond);

  // The modify-extension flag with a two-character extension: only the
  // third extension character moves until the counter passes a multiple of
  // 32.
  ui64Count = 0;
  char szName[13];
  std::string prevStem;
  // The third extension character is a base-32 digit, '0' to 'v', at index 11. The first 11
  // characters (stem, dot and "ab") must stay the same over these 32 names; the 33rd call below
  // runs out of digits and has to change them.
  for (int i = 0; i < 32; i++) {
    pFs->pathCreateUniqueName(&ui64Count, szName, "ab", &ucScratch, true);
    const std::string stem(szName, 11);
    if (i) {
      EXPECT_EQ(prevStem, stem);
    }
    prevStem = stem;
    EXPECT_EQ("0123456789abcdefghijklmnopqrstuv"[i], szName[11]);
  }
  pFs->pathCreateUniqueName(&ui64Count, szName, "ab", &ucScratch, true);
  EXPECT_NE(prevStem, std::string(szName, 11));
  // A null extension pads with '0'.
  pFs->pathCreateUniqueName(&ui64Count, szName, nullptr, &ucScratch, false);
  EXPECT_EQ('0', szName[9]);
  EXPECT_EQ('0', szName[10]);
  // The fixed clock is global and would otherwise stay in force for later tests in the process.
  f_timeClearNow();
  pFs->Release();
}

TEST_F(FileTest, EveryPathEntryPointRefusesOverlongPaths) {
  // At more than 300 characters this is beyond the 255 that fit a path buffer, whatever the length
  // of the scratch directory.
  const std::string longPath = m_dir.path() + "/" + std::string(300, 'L');
  const char *psz = longPath.c_str();
  char szBuf[256];
  IF_FileHdl *pHdl = nullptr;
  IF_DirHdl *pDir = nullptr;
  TKUINT64 ui64 = 0;
  TKUINT ui = 0;
  bool b = false;
  char *pszBuf = nullptr;
  const std::string shortPath = p("short");
  // Calls with two paths get this existing file as the other one, so the overlong path is the one
  // thing wrong with them.
  ASSERT_TRUE(umbo_test::writeRaw(shortPath, "x"));

  // Wrapping the calls as functions that return an RCODE lets one loop check functions of
  // different shapes and name the one that fails.
  const std::vector<std::pair<const char *, std::function<RCODE()>>> calls = {
      {"createFile", [&] { return m_pFs->createFile(psz, TK_OPEN_READ_WRITE, &pHdl); }},
      {"createFile+dirs",
       [&] { return m_pFs->createFile(psz, TK_OPEN_READ_WRITE | TK_OPEN_MAKE_DIRS, &pHdl); }},
      {"openFile", [&] { return m_pFs->openFile(psz, TK_OPEN_READ_ONLY, &pHdl); }},
      {"createLockFile", [&] { return m_pFs->createLockFile(psz, &pHdl); }},
      {"openDir", [&] { return m_pFs->openDir(psz, "*", &pDir); }},
      {"createDir", [&] { return m_pFs->createDir(psz); }},
      {"removeDir", [&] { return m_pFs->removeDir(psz, false); }},
      {"removeDir clear", [&] { return m_pFs->removeDir(psz, true); }},
      {"doesFileExist", [&] { return m_pFs->doesFileExist(psz); }},
      {"getFileTimeStamp", [&] { return m_pFs->getFileTimeStamp(psz, &ui64); }},
      {"getFileSize", [&] { return m_pFs->getFileSize(psz, &ui64); }},
      {"deleteFile", [&] { return m_pFs->deleteFile(psz); }},
      {"deleteMultiFileStream", [&] { return m_pFs->deleteMultiFileStream(psz, "base"); }},
      {"copyFile src", [&] { return m_pFs->copyFile(psz, shortPath.c_str(), true, &ui64); }},
      {"copyFile dest", [&] { return m_pFs->copyFile(shortPath.c_str(), psz, true, &ui64); }},
      {"renameFile src", [&] { return m_pFs->renameFile(psz, shortPath.c_str()); }},
      {"renameFile dest", [&] { return m_pFs->renameFile(shortPath.c_str(), psz); }},
      {"setReadOnly", [&] { return m_pFs->setReadOnly(psz, true); }},
      {"getSectorSize", [&] { return m_pFs->getSectorSize(psz, &ui); }},
      {"pathParse", [&] { return m_pFs->pathParse(psz, szBuf, szBuf, szBuf, szBuf); }},
      {"pathReduce", [&] { return m_pFs->pathReduce(psz, szBuf, szBuf); }},
      {"pathToStorageString", [&] { return m_pFs->pathToStorageString(psz, szBuf); }},
      {"renameSafe", [&] { return renameSafe(psz, shortPath.c_str()); }},
      {"removeEmptyDir", [&] { return removeEmptyDir(psz); }},
      {"targetIsDir", [&] { return targetIsDir(psz, &b); }},
      {"f_filecat", [&] { return f_filecat(psz, "text"); }},
      {"f_filecpy", [&] { return f_filecpy(psz, "text"); }},
      {"f_filetobuf", [&] { return f_filetobuf(psz, &pszBuf); }},
      {"f_chdir", [&] { return f_chdir(psz); }},
      {"f_pathReduce", [&] { return f_pathReduce(psz, szBuf, nullptr); }},
  };
  for (const auto &call : calls) {
    EXPECT_EQ(TK_ERR_PATH_TOO_LONG, call.second()) << call.first;
  }
  // A refused call must leave its outputs alone: no handle or buffer was handed out that would
  // need freeing. The short file must also still be there after serving as the source of a refused
  // rename.
  EXPECT_EQ(nullptr, pHdl);
  EXPECT_EQ(nullptr, pDir);
  EXPECT_EQ(nullptr, pszBuf);
  EXPECT_TRUE(umbo_test::exists(shortPath));
  // isDir returns a bool and cannot report the error, so an overlong path simply counts as no
  // directory.
  EXPECT_FALSE(m_pFs->isDir(psz));

  // Handles and scans refuse the same way.
  F_FileHdl hdl;
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, hdl.openFile(psz, TK_OPEN_READ_ONLY));
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, hdl.createFile(psz, TK_OPEN_READ_WRITE));
  F_DirHdl dirHdl;
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, dirHdl.openDir(psz, nullptr));
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, dirHdl.createDir(psz));
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, dirHdl.removeDir(psz));
  umbo_test::FakeIOBuffer unused(512);
  (void)unused;
  F_IO_FIND_DATA findData;
  memset(&findData, 0, sizeof(findData));
  TKUINT uiAttr;
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, f_fileFindFirst(psz, 0x63, &findData, szBuf, &uiAttr));

  // A directory that fits, but not with the pattern joined to it.
  const std::string nearLimit = m_dir.path() + "/" + std::string(253 - m_dir.path().size(), 'n');
  ASSERT_EQ(254u, nearLimit.size());
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG,
            f_fileFindFirst(nearLimit.c_str(), 0x63, &findData, szBuf, &uiAttr));

  // A unique file whose joined name would not fit.
  char szUnique[256];
  // 251 characters, so after a separator three are left, too few for a stem and the extension.
  // szUnique carries the directory in and the full name out, and must still hold the directory
  // after the refusal.
  const std::string uniqueDir = m_dir.path() + "/" + std::string(250 - m_dir.path().size(), 'u');
  strcpy(szUnique, uniqueDir.c_str());
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, m_pFs->createUniqueFile(szUnique, "tmp", 0, &pHdl));
  EXPECT_EQ(uniqueDir, szUnique);

  // The block-size helper takes any length, and text in read-only storage.
  EXPECT_GT(f_getFSBlockSize(psz), 0u);
  // The text behind psz must be unchanged, as the helper may not shorten the caller's string in
  // place to find the directory. The literal in the next call cannot be written to at all; its
  // directory does not exist, and the answer is then 4096.
  EXPECT_EQ(longPath, psz);
  EXPECT_EQ(4096u, f_getFSBlockSize("umbo-no-such-dir/file"));
  struct statfs64 st;
  ASSERT_EQ(0, statfs64(m_dir.path().c_str(), &st));
  // "file" was never created, so the block size has to come from the file system of its directory,
  // as statfs64 reports it.
  EXPECT_EQ((TKUINT)st.f_bsize, f_getFSBlockSize(p("file").c_str()));
}

} // namespace
