// The multi-file handle over real files: piece names and offsets, the end of
// file found by the scan, zeros where pieces are missing, the lock against a
// second handle and a forked process, deletion, path limits and a write
// that fails half-way.
#include "support/toolkit_env.h"
#include "support/umbo_file_fixture.h"

#include <errno.h>
#include <sys/wait.h>

#include <random>

#include "umbo/files/multifile_imp.h"

using umbo_test::exists;
using umbo_test::readRaw;
using umbo_test::ScratchDir;
using umbo_test::writeRaw;

namespace {

// Handles made with piece size 0 use this size, so the tests can name piece boundaries without
// setting a size of their own.
constexpr TKUINT64 kPiece = TK_MULTI_FILE_PIECE_SIZE;

// Scratch sets live on tmpfs: every piece write is synchronous.
class MultiFileHdlTest : public ::testing::Test {
protected:
  // Injected faults are global to the process, so one left armed by an earlier test would strike
  // this one.
  void SetUp() override {
    f_fileSysCallsReset();
    ASSERT_TRUE(m_dir.ok());
  }
  void TearDown() override {
    // Faults go first, so that none can hit the file calls a handle makes while it is released.
    // The directory still exists here, because members are destroyed after TearDown.
    f_fileSysCallsReset();
    for (F_MultiFileHdl *pHdl : m_handles) {
      pHdl->Release();
    }
  }
  std::string p(const std::string &name) const { return m_dir / name; }

  // A closed handle; with a piece size other than 0 it uses that one.
  F_MultiFileHdl *handle(TKUINT64 ui64PieceSize = 0) {
    // The fixture keeps the reference and drops it in TearDown, also when an ASSERT leaves the
    // test early. A test closes such a handle but must not release it.
    F_MultiFileHdl *pHdl = new F_MultiFileHdl;
    pHdl->setPieceSize(ui64PieceSize);
    m_handles.push_back(pHdl);
    return pHdl;
  }

  std::string read(IF_MultiFileHdl *pHdl, TKUINT64 ui64Offset, TKUINT uiLength, RCODE *pRc,
                   TKUINT *puiRead = nullptr) {
    // The filler is not zero, so a gap that the handle counts as read but does not clear shows up
    // as a mismatch.
    std::string buf(uiLength, '\x55');
    // A count the call never sets stays larger than the lengths used here, and the result is then
    // cut to an empty string.
    TKUINT uiRead = 12345;
    *pRc = pHdl->read(ui64Offset, uiLength, &buf[0], &uiRead);
    if (puiRead) {
      *puiRead = uiRead;
    }
    buf.resize(uiRead <= uiLength ? uiRead : 0);
    return buf;
  }

  TKUINT64 size(IF_MultiFileHdl *pHdl) {
    // A start value other than 0 shows that the call really stores a size, even for a closed or
    // empty handle.
    TKUINT64 ui64Size = 99;
    EXPECT_EQ(TK_OK, pHdl->size(&ui64Size));
    return ui64Size;
  }

  ScratchDir m_dir{"/dev/shm"};
  std::vector<F_MultiFileHdl *> m_handles;
};

TEST_F(MultiFileHdlTest, OffsetsMapOntoNumberedPieces) {
  const std::string set = p("set");
  F_MultiFileHdl *pHdl = handle();
  ASSERT_EQ(TK_OK, pHdl->createFile(set.c_str()));
  EXPECT_TRUE(exists(set + "/64.LCK"));
  char szPath[256];
  ASSERT_EQ(TK_OK, pHdl->getPath(szPath));
  EXPECT_EQ(set, szPath);

  // Piece size + 6 lies in piece 1 at offset 6.
  TKUINT uiWritten = 0;
  // The end of file becomes kPiece + 6 + 10 = kPiece + 16, although nothing was written below
  // kPiece + 6.
  ASSERT_EQ(TK_OK, pHdl->write(kPiece + 6, 10, "0123456789", &uiWritten));
  EXPECT_EQ(10u, uiWritten);
  EXPECT_EQ(kPiece + 16, size(pHdl));
  ASSERT_EQ(TK_OK, pHdl->flush());
  // Skipping over a piece must not create it.
  EXPECT_FALSE(exists(set + "/00000000.64"));
  EXPECT_EQ(std::string(6, '\0') + "0123456789", readRaw(set + "/00000001.64"));

  // Piece 0 is missing: zeros up to the written bytes.
  RCODE rc;
  // Two of these bytes belong to the missing piece 0, the other two to the unwritten start of
  // piece 1. Both kinds of gap read as zeros with TK_OK, because the range lies before the end of
  // file.
  EXPECT_EQ(std::string(4, '\0'), read(pHdl, kPiece - 2, 4, &rc));
  EXPECT_EQ(TK_OK, rc);
  EXPECT_EQ("0123456789", read(pHdl, kPiece + 6, 10, &rc));
  EXPECT_EQ(TK_OK, rc);

  // A write across the boundary fills the end of piece 0 and piece 1.
  ASSERT_EQ(TK_OK, pHdl->write(kPiece - 3, 6, "abcdef", &uiWritten));
  EXPECT_EQ(6u, uiWritten);
  // Offsets 3 to 5 of piece 1 are still a gap, hence three zeros between the two writes. The
  // explicit length 9 keeps the NULs of the literal.
  EXPECT_EQ(std::string("abcdef\0\0\0", 9) + "0123456789", read(pHdl, kPiece - 3, 19, &rc));
  EXPECT_EQ(TK_OK, rc);
  ASSERT_EQ(TK_OK, pHdl->closeFile(false));
  EXPECT_EQ("def", readRaw(set + "/00000001.64").substr(0, 3));

  // Opened again, the end of file comes from the highest piece.
  ASSERT_EQ(TK_OK, pHdl->openFile(set.c_str()));
  EXPECT_EQ(kPiece + 16, size(pHdl));
  // An open handle refuses to open, create or delete, even for another path. The code differs from
  // TK_ERR_ACCESS_DENIED, which reports a set held by someone else.
  EXPECT_EQ(TK_ERR_FAILURE, pHdl->openFile(set.c_str()));
  EXPECT_EQ(TK_ERR_FAILURE, pHdl->createFile(p("other").c_str()));
  EXPECT_EQ(TK_ERR_FAILURE, pHdl->deleteMultiFile(set.c_str()));
}

TEST_F(MultiFileHdlTest, OpenFindsTheEndFromTheHighestPieceOnly) {
  const std::string set = p("scan");
  ASSERT_EQ(0, mkdir(set.c_str(), 0700));
  ASSERT_TRUE(writeRaw(set + "/00000000.64", std::string(7, 'a')));
  ASSERT_TRUE(writeRaw(set + "/00000002.64", std::string(100, 'c')));
  // Names that are no pieces, though some match "*.64".
  for (const char *pszName : {"0000000G.64", "000000009.64", "0000009.64", "+0000009.64",
                              "0000 009.64", "00000009.640", "00000009.65", "0000000x.64"}) {
    // Several of these would read as piece 9 if the name check were lax, and the end would then
    // lie at 9 * kPiece + 50.
    ASSERT_TRUE(writeRaw(set + "/" + pszName, std::string(50, 'z'))) << pszName;
  }
  ASSERT_EQ(0, mkdir((set + "/sub.64").c_str(), 0700));

  F_MultiFileHdl *pHdl = handle();
  ASSERT_EQ(TK_OK, pHdl->openFile(set.c_str()));
  // The missing piece 1 does not matter: the end is the highest number times the piece size plus
  // the length of that piece, here 2 * kPiece + 100.
  EXPECT_EQ(2 * kPiece + 100, size(pHdl));
  pHdl->closeFile(false);

  // Hexadecimal digits count in either case.
  ASSERT_TRUE(writeRaw(set + "/0000000a.64", std::string(3, 'd')));
  // "0000000a" is piece 10, so it takes over from piece 2 as the highest, and its 3 bytes give the
  // end.
  ASSERT_EQ(TK_OK, pHdl->openFile(set.c_str()));
  EXPECT_EQ(10 * kPiece + 3, size(pHdl));
  pHdl->closeFile(false);

  // A set without pieces is empty.
  const std::string empty = p("empty");
  ASSERT_EQ(0, mkdir(empty.c_str(), 0700));
  // The directory was made by hand and has no lock file, yet it opens as a set.
  ASSERT_EQ(TK_OK, pHdl->openFile(empty.c_str()));
  EXPECT_EQ(0u, size(pHdl));
  RCODE rc;
  // Even a read of no bytes reports the end of file when its offset is not below the size.
  EXPECT_EQ("", read(pHdl, 0, 0, &rc));
  EXPECT_EQ(TK_ERR_FILE_EOF, rc);
}

TEST_F(MultiFileHdlTest, PieceNamesAreElevenCharacters) {
  // The rejected names each break one part of the form: length, hexadecimal digits, the dot or the
  // extension. "00000000064" has the right length but a digit where the dot belongs.
  struct Case {
    const char *pszName;
    bool bPiece;
    TKUINT64 ui64Num;
  } cases[] = {
      {"00000000.64", true, 0},   {"FFFFFFFF.64", true, 0xFFFFFFFF}, {"0000abCD.64", true, 0xABCD},
      {"0000abCD.64x", false, 0}, {"000abCD.64", false, 0},          {"0000abCG.64", false, 0},
      {"00000000.46", false, 0},  {"00000000064", false, 0},         {"", false, 0},
      {"64.LCK", false, 0},
  };
  for (const Case &c : cases) {
    TKUINT64 ui64Num = 77;
    EXPECT_EQ(c.bPiece, F_MultiFileHdl::isPieceName(c.pszName, &ui64Num)) << c.pszName;
    // The number is checked for accepted names alone; after a refusal callers should not rely on
    // it.
    if (c.bPiece) {
      EXPECT_EQ(c.ui64Num, ui64Num) << c.pszName;
    }
  }
}

TEST_F(MultiFileHdlTest, MissingAndShortPiecesReadAsZeros) {
  const std::string set = p("holes");
  F_MultiFileHdl *pHdl = handle(100);
  ASSERT_EQ(TK_OK, pHdl->createFile(set.c_str()));
  const std::string data(300, 'x');
  ASSERT_EQ(TK_OK, pHdl->write(0, 300, data.data(), nullptr));
  pHdl->closeFile(false);
  // Piece 2 stays whole, so the size found on opening is still 2 * 100 + 100 = 300 despite the
  // damage to the pieces before it.
  ASSERT_EQ(0, unlink((set + "/00000001.64").c_str()));
  ASSERT_EQ(0, truncate((set + "/00000000.64").c_str(), 40));

  ASSERT_EQ(TK_OK, pHdl->openFile(set.c_str()));
  EXPECT_EQ(300u, size(pHdl));
  RCODE rc;
  const std::string got = read(pHdl, 0, 300, &rc);
  EXPECT_EQ(TK_OK, rc);
  // The 160 zeros are the 60 bytes cut from piece 0 and the 100 bytes of the missing piece 1.
  EXPECT_EQ(std::string(40, 'x') + std::string(160, '\0') + std::string(100, 'x'), got);

  // Past the end: what is there, then TK_ERR_FILE_EOF.
  TKUINT uiRead;
  EXPECT_EQ(std::string(10, 'x'), read(pHdl, 290, 50, &rc, &uiRead));
  EXPECT_EQ(TK_ERR_FILE_EOF, rc);
  EXPECT_EQ("", read(pHdl, 300, 0, &rc, &uiRead));
  EXPECT_EQ(TK_ERR_FILE_EOF, rc);
  EXPECT_EQ(0u, uiRead);
  // At 299 a byte still follows, so the empty read succeeds, unlike the one at 300.
  EXPECT_EQ("", read(pHdl, 299, 0, &rc));
  EXPECT_EQ(TK_OK, rc);
  EXPECT_EQ("", read(pHdl, 1000, 5, &rc));
  EXPECT_EQ(TK_ERR_FILE_EOF, rc);

  // Truncation cuts one piece and leaves the reported size alone.
  ASSERT_EQ(TK_OK, pHdl->truncateFile(210));
  EXPECT_EQ(300u, size(pHdl));
  EXPECT_EQ(10u, readRaw(set + "/00000002.64").size());
  EXPECT_EQ(std::string(10, 'x') + std::string(5, '\0'), read(pHdl, 200, 15, &rc));
  EXPECT_EQ(TK_OK, rc);
  // The internal cut also drops later pieces and moves the end.
  ASSERT_EQ(TK_OK, pHdl->truncateSet(150));
  EXPECT_EQ(150u, size(pHdl));
  EXPECT_FALSE(exists(set + "/00000002.64"));
  pHdl->closeFile(false);
  ASSERT_EQ(TK_OK, pHdl->openFile(set.c_str()));
  EXPECT_EQ(150u, size(pHdl));
}

TEST_F(MultiFileHdlTest, ClosedHandlesRefuseTransfers) {
  F_MultiFileHdl *pHdl = handle();
  char buf[4];
  // The start value 7 shows that a refused read clears the count.
  TKUINT uiDone = 7;
  EXPECT_EQ(TK_ERR_FAILURE, pHdl->read(0, 4, buf, &uiDone));
  EXPECT_EQ(0u, uiDone);
  EXPECT_EQ(TK_ERR_FAILURE, pHdl->write(0, 4, "abcd", &uiDone));
  EXPECT_EQ(TK_ERR_FAILURE, pHdl->flush());
  EXPECT_EQ(TK_ERR_FAILURE, pHdl->truncateFile(0));
  // Closing a handle that is not open succeeds, even with the delete flag set.
  EXPECT_EQ(TK_OK, pHdl->closeFile(true));
  EXPECT_EQ(0u, size(pHdl));
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, pHdl->openFile(p("missing").c_str()));
  ASSERT_TRUE(writeRaw(p("plain"), "x"));
  // A set is a directory, so a plain file of that name counts as not found.
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, pHdl->openFile(p("plain").c_str()));
  EXPECT_EQ(TK_ERR_INVALID_PARM, pHdl->openFile(nullptr));
}

TEST_F(MultiFileHdlTest, RandomTransfersOverManyPiecesMatchAnImage) {
  // With pieces this small, a transfer of up to 200 bytes can touch five of them: from offset 63
  // it takes 1 + 64 + 64 + 64 + 7 bytes.
  const TKUINT64 ui64PieceSize = 64;
  const TKUINT64 ui64Span = ui64PieceSize * 20; // 20 pieces, 8 slots
  const std::string set = p("random");
  F_MultiFileHdl *pHdl = handle(ui64PieceSize);
  ASSERT_EQ(TK_OK, pHdl->createFile(set.c_str()));
  // The image is the expected content of the whole set; its size is the expected end of file.
  std::vector<char> image;
  // The fixed seed repeats the same sequence on each run, so the op number in a failure message
  // leads back to the same transfer.
  std::mt19937 rng(20240611);
  for (int op = 0; op < 600; op++) {
    const TKUINT64 ui64Offset = rng() % ui64Span;
    const TKUINT uiLength = 1 + rng() % 200;
    if (op == 300) {
      // Everything survives closing and opening again.
      ASSERT_EQ(TK_OK, pHdl->closeFile(false));
      ASSERT_EQ(TK_OK, pHdl->openFile(set.c_str()));
      ASSERT_EQ(image.size(), size(pHdl));
    }
    if (rng() % 2) {
      std::string data(uiLength, 0);
      for (char &c : data) {
        c = (char)('A' + rng() % 26);
      }
      TKUINT uiWritten = 0;
      ASSERT_EQ(TK_OK, pHdl->write(ui64Offset, uiLength, data.data(), &uiWritten)) << op;
      ASSERT_EQ(uiLength, uiWritten);
      if (image.size() < ui64Offset + uiLength) {
        // A write past the end leaves a gap, which the image fills with zeros just as the handle
        // reads it.
        image.resize(ui64Offset + uiLength, 0);
      }
      memcpy(&image[ui64Offset], data.data(), uiLength);
      ASSERT_EQ(image.size(), size(pHdl));
    } else {
      RCODE rc;
      const std::string got = read(pHdl, ui64Offset, uiLength, &rc);
      std::string want;
      // From the end onwards nothing is expected, and indexing the image there would be out of
      // range.
      if (ui64Offset < image.size()) {
        want.assign(&image[ui64Offset],
                    std::min<size_t>(uiLength, image.size() - (size_t)ui64Offset));
      }
      // A read that stops exactly at the end is still TK_OK; the end of file is reported when
      // fewer bytes than requested are there.
      ASSERT_EQ(want.size() == uiLength ? TK_OK : TK_ERR_FILE_EOF, rc) << op;
      ASSERT_EQ(want, got) << op;
    }
  }
  // Every piece holds its share of the image.
  ASSERT_EQ(TK_OK, pHdl->closeFile(false));
  for (TKUINT64 ui64Piece = 0; ui64Piece * ui64PieceSize < image.size(); ui64Piece++) {
    char szName[16];
    snprintf(szName, sizeof(szName), "%08X.64", (unsigned)ui64Piece);
    const std::string raw = readRaw(set + "/" + szName);
    const std::string want(
        &image[ui64Piece * ui64PieceSize],
        std::min<size_t>(ui64PieceSize, image.size() - ui64Piece * ui64PieceSize));
    // A piece may be shorter than its share, because unwritten tails need not be stored, so the
    // bytes it has are compared. One longer than its share still fails.
    EXPECT_EQ(want.substr(0, raw.size()), raw) << szName;
  }
}

// POSIX record locks do not conflict within one process, so this case needs a test apart from the
// forked one.
TEST_F(MultiFileHdlTest, ASecondHandleInThisProcessIsRefused) {
  const std::string set = p("locked");
  F_MultiFileHdl *pFirst = handle();
  ASSERT_EQ(TK_OK, pFirst->createFile(set.c_str()));
  F_MultiFileHdl *pSecond = handle();
  EXPECT_EQ(TK_ERR_ACCESS_DENIED, pSecond->openFile(set.c_str()));
  // Deletion must respect the holder too, and the refused attempt must leave the lock file in
  // place.
  EXPECT_EQ(TK_ERR_ACCESS_DENIED, pSecond->deleteMultiFile(set.c_str()));
  EXPECT_TRUE(exists(set + "/64.LCK"));
  // Closing is enough to free the set; the first handle itself lives on until TearDown.
  pFirst->closeFile(false);
  EXPECT_EQ(TK_OK, pSecond->openFile(set.c_str()));
}

TEST_F(MultiFileHdlTest, AForkedHolderKeepsTheSetUntilItExits) {
  const std::string set = p("shared");
  {
    F_MultiFileHdl *pHdl = handle();
    ASSERT_EQ(TK_OK, pHdl->createFile(set.c_str()));
    ASSERT_EQ(TK_OK, pHdl->write(0, 5, "hello", nullptr));
    // The set must be closed before the fork, or the child could not take it.
    pHdl->closeFile(false);
  }
  // One pipe carries the child's result to the parent, the other keeps the child waiting with the
  // set open until the parent has made its checks.
  int aiToChild[2], aiToParent[2];
  ASSERT_EQ(0, pipe(aiToChild));
  ASSERT_EQ(0, pipe(aiToParent));
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    IF_MultiFileHdl *pHdl = nullptr;
    // The child reports 'x' when it fails to open the set, so the parent gets an answer instead of
    // waiting for one.
    char c = 'x';
    if (RC_OK(AmbAllocMultiFileHdl(&pHdl)) && RC_OK(pHdl->openFile(set.c_str()))) {
      c = 'L';
    }
    (void)!::write(aiToParent[1], &c, 1);
    (void)!::read(aiToChild[0], &c, 1);
    // The child leaves without closing its handle, so the set is freed by the exit itself. _exit
    // also skips destructors and exit handlers that belong to the parent's test run.
    _exit(0);
  }
  char c = 0;
  // This blocks until the child has tried to open the set, which makes the refusals below
  // independent of timing.
  ASSERT_EQ(1, ::read(aiToParent[0], &c, 1));
  ASSERT_EQ('L', c);

  IF_MultiFileHdl *pHdl = nullptr;
  ASSERT_EQ(TK_OK, AmbAllocMultiFileHdl(&pHdl));
  EXPECT_EQ(TK_ERR_ACCESS_DENIED, pHdl->openFile(set.c_str()));
  EXPECT_EQ(0u, size(pHdl));
  EXPECT_EQ(TK_ERR_ACCESS_DENIED, pHdl->deleteMultiFile(set.c_str()));
  EXPECT_TRUE(exists(set + "/00000000.64"));

  (void)!::write(aiToChild[1], &c, 1);
  int iStatus;
  // Waiting for the exit is required before the set is opened again, since the child holds it
  // until then.
  ASSERT_EQ(pid, waitpid(pid, &iStatus, 0));
  for (int fd : {aiToChild[0], aiToChild[1], aiToParent[0], aiToParent[1]}) {
    close(fd);
  }
  ASSERT_EQ(TK_OK, pHdl->openFile(set.c_str()));
  RCODE rc;
  EXPECT_EQ("hello", read(pHdl, 0, 5, &rc));
  // This handle came from AmbAllocMultiFileHdl and is not in m_handles, so TearDown does not
  // release it.
  pHdl->Release();
}

TEST_F(MultiFileHdlTest, CreatingRefusesAnExistingDirectory) {
  const std::string set = p("exists");
  ASSERT_EQ(0, mkdir(set.c_str(), 0700));
  F_MultiFileHdl *pHdl = handle();
  // Even an empty directory is refused, and the failed call must neither add a lock file to it nor
  // remove it.
  EXPECT_EQ(TK_ERR_ACCESS_DENIED, pHdl->createFile(set.c_str()));
  EXPECT_FALSE(exists(set + "/64.LCK"));
  EXPECT_TRUE(exists(set));
}

TEST_F(MultiFileHdlTest, UniqueSetsAreNamedByTheExtension) {
  F_MultiFileHdl *pFrs = handle();
  ASSERT_EQ(TK_OK, pFrs->createUniqueFile(m_dir.path().c_str(), "frs"));
  F_MultiFileHdl *pSecond = handle();
  ASSERT_EQ(TK_OK, pSecond->createUniqueFile(m_dir.path().c_str(), "frs"));
  F_MultiFileHdl *pShort = handle();
  ASSERT_EQ(TK_OK, pShort->createUniqueFile(m_dir.path().c_str(), nullptr));

  char szPath[256];
  std::vector<std::string> names;
  for (F_MultiFileHdl *pHdl : {pFrs, pSecond, pShort}) {
    ASSERT_EQ(TK_OK, pHdl->getPath(szPath));
    const std::string path(szPath);
    ASSERT_EQ(m_dir.path() + "/", path.substr(0, m_dir.path().size() + 1));
    const std::string name = path.substr(m_dir.path().size() + 1);
    // Eight digits, a dot and three characters of extension make 12.
    ASSERT_EQ(12u, name.size()) << name;
    for (int i = 0; i < 8; i++) {
      EXPECT_TRUE(isxdigit((unsigned char)name[i]) && !isupper((unsigned char)name[i])) << name;
    }
    EXPECT_TRUE(exists(path + "/64.LCK"));
    names.push_back(name);
  }
  EXPECT_EQ(".frs", names[0].substr(8));
  EXPECT_EQ(".frs", names[1].substr(8));
  EXPECT_NE(names[0], names[1]);
  // Without an extension the name still gets three characters after the dot; two of them are zeros
  // and the last is left open here.
  EXPECT_EQ(".00", names[2].substr(8, 3));

  // Closing with delete leaves no trace.
  ASSERT_EQ(TK_OK, pFrs->write(0, 3, "abc", nullptr));
  ASSERT_EQ(TK_OK, pFrs->closeFile(true));
  EXPECT_FALSE(exists(m_dir / names[0]));
}

TEST_F(MultiFileHdlTest, DeletingRemovesPiecesLockAndDirectory) {
  const std::string set = p("gone");
  F_MultiFileHdl *pHdl = handle(10);
  ASSERT_EQ(TK_OK, pHdl->createFile(set.c_str()));
  // 35 bytes in pieces of 10 make pieces 0 to 3, the last with 5 bytes.
  ASSERT_EQ(TK_OK, pHdl->write(0, 35, std::string(35, 'q').data(), nullptr));
  pHdl->closeFile(false);
  ASSERT_TRUE(writeRaw(set + "/note.64", "not a piece, but *.64"));
  ASSERT_TRUE(exists(set + "/00000003.64"));

  // The note is no piece by isPieceName, yet the directory can go only if it is removed as well:
  // deletion takes in more names than the scan does.
  ASSERT_EQ(TK_OK, pHdl->deleteMultiFile(set.c_str()));
  EXPECT_FALSE(exists(set));
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, pHdl->deleteMultiFile(set.c_str()));

  // A set with a file it does not know keeps its directory.
  ASSERT_EQ(TK_OK, pHdl->createFile(set.c_str()));
  ASSERT_EQ(TK_OK, pHdl->write(0, 3, "abc", nullptr));
  ASSERT_TRUE(writeRaw(set + "/keep.me", "x"));
  // The directory cannot be removed while keep.me is in it, but closing still reports success once
  // the pieces and the lock are gone.
  ASSERT_EQ(TK_OK, pHdl->closeFile(true));
  EXPECT_TRUE(exists(set + "/keep.me"));
  EXPECT_FALSE(exists(set + "/00000000.64"));
  EXPECT_FALSE(exists(set + "/64.LCK"));

  // A plain file of that name is deleted.
  ASSERT_TRUE(writeRaw(p("plain"), "data"));
  ASSERT_EQ(TK_OK, pHdl->deleteMultiFile(p("plain").c_str()));
  EXPECT_FALSE(exists(p("plain")));
}

TEST_F(MultiFileHdlTest, DirectoriesTooLongAreRefusedBeforeAnythingIsMade) {
  // Room for '/' and an 11-character piece name: 243 characters pass.
  const std::string base = m_dir.path() + "/";
  // 243 + 1 + 11 = 255 characters, which with the final NUL fill a 256-byte path buffer. The
  // scratch path must be shorter than these totals, or the unsigned subtraction would wrap.
  const std::string fits = base + std::string(243 - base.size(), 'f');
  const std::string tooLong = base + std::string(244 - base.size(), 'g');
  F_MultiFileHdl *pHdl = handle();
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, pHdl->createFile(tooLong.c_str()));
  EXPECT_FALSE(exists(tooLong));
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, pHdl->openFile(tooLong.c_str()));
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, pHdl->deleteMultiFile(tooLong.c_str()));
  ASSERT_EQ(TK_OK, pHdl->createFile(fits.c_str()));
  ASSERT_EQ(TK_OK, pHdl->write(0, 2, "ok", nullptr));
  ASSERT_EQ(TK_OK, pHdl->closeFile(true));
  EXPECT_FALSE(exists(fits));

  // A unique set needs its 12-character name as well.
  const std::string parentFits = base + std::string(230 - base.size(), 'p');
  const std::string parentTooLong = base + std::string(231 - base.size(), 'r');
  ASSERT_EQ(0, mkdir(parentFits.c_str(), 0700));
  ASSERT_EQ(0, mkdir(parentTooLong.c_str(), 0700));
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, pHdl->createUniqueFile(parentTooLong.c_str(), "frs"));
  // rmdir succeeds on an empty directory only, so it doubles as the check that nothing was left
  // inside.
  EXPECT_EQ(0, rmdir(parentTooLong.c_str())) << "something was made inside";
  ASSERT_EQ(TK_OK, pHdl->createUniqueFile(parentFits.c_str(), "frs"));
  ASSERT_EQ(TK_OK, pHdl->closeFile(true));
  EXPECT_EQ(0, rmdir(parentFits.c_str()));
}

TEST_F(MultiFileHdlTest, AFullDiskStopsAWriteAtTheBytesWritten) {
  const std::string set = p("full");
  // The second piece write fails.
  F_FileFault fault = f_fileFaultInit(FSC_PWRITE);
  fault.uiNth = 2;
  fault.iErrno = ENOSPC;
  // The prefix limits the fault to files of this set, so other writes do not use up the count.
  fault.pszPathPrefix = set.c_str();
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  F_MultiFileHdl *pHdl = handle(100);
  ASSERT_EQ(TK_OK, pHdl->createFile(set.c_str()));
  TKUINT uiWritten = 0;
  const std::string data(250, 'w');
  // The write splits into 50 bytes for piece 0 and 100 each for pieces 1 and 2. The second part
  // fails, so 50 bytes count and the size ends at 50 + 50 = 100.
  EXPECT_EQ(TK_ERR_DISK_FULL, pHdl->write(50, 250, data.data(), &uiWritten));
  EXPECT_EQ(1u, f_fileFaultFired(FSC_PWRITE));
  EXPECT_EQ(50u, uiWritten);
  EXPECT_EQ(100u, size(pHdl));
  pHdl->closeFile(false);
  f_fileSysCallsReset();

  // A short transfer counts what it moved.
  fault.uiNth = 1;
  fault.iErrno = 0;
  fault.maxBytes = 30;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  ASSERT_EQ(TK_OK, pHdl->openFile(set.c_str()));
  // An empty piece 1 left by the failed write would give the same end as a full piece 0: 1 * 100 +
  // 0.
  EXPECT_EQ(100u, size(pHdl));
  // The first part asks for 100 bytes and moves 30. The handle reports a full disk, but the size
  // grows by those 30 to 130.
  EXPECT_EQ(TK_ERR_DISK_FULL, pHdl->write(100, 250, data.data(), &uiWritten));
  EXPECT_EQ(30u, uiWritten);
  EXPECT_EQ(130u, size(pHdl));
  f_fileSysCallsReset();
  RCODE rc;
  EXPECT_EQ(std::string(30, 'w'), read(pHdl, 100, 40, &rc));
  EXPECT_EQ(TK_ERR_FILE_EOF, rc);
}

TEST(MultiFileHdlStartupTest, NeedsAStartedToolkit) {
  umbo_test::ToolkitStopped stopped;
  ASSERT_TRUE(stopped.stopped());
  // The pointer starts as non-null to show that a failed allocation clears it; it is never
  // dereferenced.
  IF_MultiFileHdl *pHdl = reinterpret_cast<IF_MultiFileHdl *>(1);
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, AmbAllocMultiFileHdl(&pHdl));
  EXPECT_EQ(nullptr, pHdl);
  F_MultiFileHdl *pImp = new F_MultiFileHdl;
  // The object can be built while the toolkit is stopped, but creating a set is refused before a
  // directory is made.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pImp->createFile("/tmp/umbo-never-made"));
  EXPECT_FALSE(exists("/tmp/umbo-never-made"));
  pImp->Release();
}

} // namespace
