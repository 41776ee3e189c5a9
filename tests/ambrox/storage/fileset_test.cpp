// File numbers, extensions, base paths and the super file client's paths.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "ambrox/storage/fileset.h"
#include "support/storage_env.h"

namespace {

// One path query: the control file, an optional data directory, the file number and the path
// expected for it. A null and an empty data directory give the same result.
struct PathCase {
  const char *pszCFile;
  const char *pszDataDir;
  TKUINT uiFileNum;
  const char *pszExpected;
};

class FileSet : public storage_test::ToolkitTest {};

// The number's low nine bits become two base-24 digits: 23 is "0z", 24 is "10", and 511 = 21 * 24
// + 7 is "x7". From 512 on a third letter follows. A final ".db" in either case, or a bare dot, is
// replaced; ".dat" is kept and extended. With a data directory, file 1 moves there while files 0
// and 2048 stay beside the control file.
TEST_F(FileSet, PathsOfFileNumbers) {
  const PathCase cases[] = {
      {"/d/reg.db", nullptr, 0, "/d/reg.db"},
      {"/d/reg.db", nullptr, 1, "/d/reg.01"},
      {"/d/reg.db", nullptr, 23, "/d/reg.0z"},
      {"/d/reg.db", nullptr, 24, "/d/reg.10"},
      {"/d/reg.db", nullptr, 511, "/d/reg.x7"},
      {"/d/reg.db", nullptr, 512, "/d/reg.00r"},
      {"/d/reg.db", nullptr, 1024, "/d/reg.00s"},
      {"/d/reg.db", nullptr, 2047, "/d/reg.x7t"},
      {"/d/reg.db", nullptr, 2048, "/d/reg.00v"},
      {"/d/reg.db", nullptr, 4095, "/d/reg.x7z"},
      {"/d/reg.DB", nullptr, 1, "/d/reg.01"},
      {"/d/reg.", nullptr, 1, "/d/reg.01"},
      {"/d/reg.dat", nullptr, 1, "/d/reg.dat.01"},
      {"/d/reg.dat", nullptr, 2048, "/d/reg.dat.00v"},
      {"a.db", nullptr, 1, "a.01"},
      {".db", nullptr, 1, ".db.01"},
      {"/d/reg.db", "", 1, "/d/reg.01"},
      {"/d/reg.db", "/x", 0, "/d/reg.db"},
      {"/d/reg.db", "/x", 1, "/x/reg.01"},
      {"/d/reg.db", "/x", 2048, "/d/reg.00v"},
      {"/d/reg.dat", "/x", 1, "/x/reg.dat.01"},
      {"/d/reg.dat", "/x", 2048, "/d/reg.dat.00v"},
  };
  for (const PathCase &c : cases) {
    SCOPED_TRACE(std::string(c.pszCFile) + " " + (c.pszDataDir ? c.pszDataDir : "-") + " " +
                 std::to_string(c.uiFileNum));
    F_SuperFileClient *pClient = new F_SuperFileClient;
    ASSERT_NE(nullptr, pClient);
    ASSERT_EQ(0, pClient->setup(c.pszCFile, c.pszDataDir, 0x10000));
    char szPath[AMB_PATH_BUF_SIZE];
    ASSERT_EQ(0, pClient->getFilePath(c.uiFileNum, szPath));
    EXPECT_STREQ(c.pszExpected, szPath);
    EXPECT_EQ(0x10000u, pClient->getMaxFileSize());
    pClient->Release();
  }
}

TEST_F(FileSet, BasePaths) {
  const struct {
    const char *pszPath;
    const char *pszBase;
  } cases[] = {
      {"/d/reg.db", "/d/reg"},
      {"/d/reg.Db", "/d/reg"},
      {"/d/reg.", "/d/reg"},
      {"/d/reg.dat", "/d/reg.dat"},
      {"a.db", "a"},
      {".db", ".db"},
      {"x", "x"},
      {".", ""},
  };
  for (const auto &c : cases) {
    char szBase[AMB_PATH_BUF_SIZE];
    // 999 matches no expected length, so the check below shows that the call really set it.
    TKUINT uiLen = 999;
    ambGetDbBasePath(szBase, c.pszPath, &uiLen);
    EXPECT_STREQ(c.pszBase, szBase) << c.pszPath;
    EXPECT_EQ(strlen(c.pszBase), uiLen) << c.pszPath;
    // The length is optional; a null pointer must give the same base path.
    ambGetDbBasePath(szBase, c.pszPath, nullptr);
    EXPECT_STREQ(c.pszBase, szBase) << c.pszPath;
  }
}

// An address holds the file number in its low 12 bits and the offset, a multiple of 4096, in the
// rest. So 0x3001 is file 1 at 0x3000, and 0x2800 is file 2048 at 0x2000. The client needs no
// setup for this.
TEST_F(FileSet, AddressArithmetic) {
  F_SuperFileClient client;
  EXPECT_EQ(1u, client.getFileNumber(0x3001));
  EXPECT_EQ(0x3000u, client.getFileOffset(0x3001));
  EXPECT_EQ(0x3001u, client.getBlockAddress(1, 0x3000));
  EXPECT_EQ(0u, client.getFileNumber(0));
  EXPECT_EQ(0xFFFu, client.getFileNumber(0xFFFFFFFF));
  EXPECT_EQ(0xFFFFF000u, client.getFileOffset(0xFFFFFFFF));
  for (TKUINT32 ui32Addr : {0u, 1u, 0x1000u, 0x3001u, 0x2800u, 0xFFFFF7FFu}) {
    EXPECT_EQ(ui32Addr, client.getBlockAddress(client.getFileNumber(ui32Addr),
                                               client.getFileOffset(ui32Addr)));
  }
}

TEST_F(FileSet, RefusedPaths) {
  F_SuperFileClient client;
  EXPECT_EQ(TK_ERR_INVALID_PATH, client.setup(nullptr, nullptr, 0));
  EXPECT_EQ(TK_ERR_INVALID_PATH, client.setup("", "/x", 0));

  // The longest control path whose extension still fits a path buffer.
  std::string longest = "/" + std::string(250, 'a');
  ASSERT_EQ(251u, longest.size());
  ASSERT_EQ(0, client.setup(longest.c_str(), nullptr, 0));
  // The bytes past the buffer size keep the fill value, so a write beyond the end shows.
  char szPath[AMB_PATH_BUF_SIZE + 16];
  memset(szPath, 0x7E, sizeof(szPath));
  ASSERT_EQ(0, client.getFilePath(2048, szPath));
  // 251 characters plus ".00v" make 255, which leaves one byte for the terminator.
  EXPECT_EQ(255u, strlen(szPath));
  EXPECT_EQ(0x7E, (unsigned char)szPath[AMB_PATH_BUF_SIZE]);

  // 252 is the first length refused: with a four-character extension it gives 256 and leaves no
  // room for the terminator.
  for (size_t len : {252u, 253u, 255u, 300u}) {
    std::string tooLong = "/" + std::string(len - 1, 'a');
    EXPECT_EQ(TK_ERR_PATH_TOO_LONG, client.setup(tooLong.c_str(), nullptr, 0)) << len;
  }
  // A data directory that makes the data base too long.
  std::string dir = "/" + std::string(245, 'd');
  // The directory's 246 characters plus "/reg.dat" make 254, too long once an extension follows.
  // In the next call 240 plus "/reg" make 244, which fits.
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, client.setup("/d/reg.dat", dir.c_str(), 0));
  EXPECT_EQ(0, client.setup("/d/reg.db", dir.substr(0, 240).c_str(), 0));
}

// Each block of 512 numbers has its own last letter, from none through r, s, t, v, w and x to z,
// skipping u and y. 1535 = 2 * 512 + 511 therefore gives "x7" and then "s". The returned length
// counts the dot but not the terminator.
TEST_F(FileSet, ExtensionLetters) {
  const struct {
    TKUINT uiNum;
    const char *pszExt;
  } cases[] = {{1, ".01"},     {511, ".x7"},   {512, ".00r"},  {1535, ".x7s"},
               {1536, ".00t"}, {2560, ".00w"}, {3072, ".00x"}, {3584, ".00z"}};
  for (const auto &c : cases) {
    char szExt[8];
    EXPECT_EQ(strlen(c.pszExt), ambFileExtension(c.uiNum, szExt));
    EXPECT_STREQ(c.pszExt, szExt) << c.uiNum;
  }
}

} // namespace
