// The roll-forward log: names, the file header, the packet catalogue, the
// layout of packets on disk, roll-over and finishing, transaction framing
// and the failures of log writes.
#include "support/fake_node.h"
#include "support/rfl_env.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/rfl_seam.h"
#include "umbo/files/file_seam.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

using storage_test::expectedChecksum;
using storage_test::fileExists;
using storage_test::parsePackets;
using storage_test::readFileBytes;
using storage_test::RflEnv;
using storage_test::RflPacket;
using storage_test::ScratchDir;

namespace {

typedef std::vector<TKBYTE> Bytes;

// Joins the parts in the order given, so an expected packet body can mix named SEN byte strings
// with literal bytes, as in concat({tSen, {0x7F}}). An empty part adds nothing.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &b : parts) {
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

class RflNameTest : public storage_test::ToolkitTest {};

// The table fixes how the directory is derived. A .db ending is dropped in either case, and so is
// a lone trailing dot, but another ending such as .xyz stays part of the name. A null or empty log
// directory puts the logs beside the database, and a trailing slash is not doubled. File numbers
// become eight lowercase hex digits, so 0x1A gives 0000001a.log.
TEST_F(RflNameTest, DirectoryAndFileNames) {
  struct Case {
    const char *pszDb;
    const char *pszRflDir;
    TKUINT uiFileNum;
    const char *pszDir;
    const char *pszFile;
  } cases[] = {
      {"/data/reg.DB", nullptr, 1, "/data/reg.rfl", "/data/reg.rfl/00000001.log"},
      {"/data/reg.db", "", 0x1A, "/data/reg.rfl", "/data/reg.rfl/0000001a.log"},
      {"/data/reg.db", "/logs", 2, "/logs/reg.rfl", "/logs/reg.rfl/00000002.log"},
      {"/data/reg.db", "/logs/", 0xFFFFFFFF, "/logs/reg.rfl", "/logs/reg.rfl/ffffffff.log"},
      {"/data/reg", nullptr, 1, "/data/reg.rfl", "/data/reg.rfl/00000001.log"},
      {"/data/reg.", nullptr, 1, "/data/reg.rfl", "/data/reg.rfl/00000001.log"},
      {"/data/a.xyz", nullptr, 1, "/data/a.xyz.rfl", "/data/a.xyz.rfl/00000001.log"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszDb);
    char szOut[256];
    ASSERT_EQ(TK_OK, rflGetDirAndPrefix(c.pszDb, c.pszRflDir, szOut));
    EXPECT_STREQ(c.pszDir, szOut);
    ASSERT_EQ(TK_OK, rflGetFileName(c.pszDb, c.pszRflDir, c.uiFileNum, szOut));
    EXPECT_STREQ(c.pszFile, szOut);
  }
  char szOut[256];
  // 250 characters, a slash and reg.rfl make 258, more than szOut holds. The function is not told
  // the buffer's size, so it must refuse the path itself instead of writing past the end.
  std::string longDir(250, 'd');
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, rflGetDirAndPrefix("/data/reg.db", longDir.c_str(), szOut));
}

// A name counts only with exactly eight hex digits followed by .log, in either case, and nothing
// after it. Leading directories are ignored. Seven or nine digits, a g among the digits or a
// further .bak ending are refused.
TEST_F(RflNameTest, FileNumbersAreRecognised) {
  struct Case {
    const char *pszName;
    bool bOk;
    TKUINT uiNum;
  } cases[] = {
      {"0000001A.LOG", true, 26},
      {"0000001a.log", true, 26},
      {"/x/y.rfl/0000001a.Log", true, 26},
      {"ffffffff.log", true, 0xFFFFFFFF},
      {"1a.log", false, 0},
      {"0000001a.log.bak", false, 0},
      {"0000001g.log", false, 0},
      {"000000001.log", false, 0},
      {"0000001a.lo", false, 0},
      {"0000001a", false, 0},
      {"0000001a.", false, 0},
      {"", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    // The preset value shows that a refused name leaves the caller's number untouched: after
    // "1a.log" it must still be 12345.
    TKUINT uiNum = 12345;
    EXPECT_EQ(c.bOk, rflGetFileNum(c.pszName, &uiNum));
    EXPECT_EQ(c.bOk ? c.uiNum : 12345u, uiNum);
  }
}

// The size goes in as the whole buffer, terminator included, and comes back as the length without
// it. With 13 the 12 characters of 0000001a.log just fit. With 12 the last one is cut and 11 comes
// back, and with 1 only the terminator is written.
TEST_F(RflNameTest, BaseNamesAreCutToTheBuffer) {
  struct Case {
    TKUINT uiSize;
    const char *pszName;
    TKUINT uiLen;
    bool bTruncated;
  } cases[] = {
      {256, "0000001a.log", 12, false},
      {13, "0000001a.log", 12, false},
      {12, "0000001a.lo", 11, true},
      {2, "0", 1, true},
      {1, "", 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uiSize);
    char szBuf[256];
    // Filled with x, the buffer holds no terminator by chance, so the string comparison also
    // proves that the call wrote one.
    memset(szBuf, 'x', sizeof(szBuf));
    TKUINT uiSize = c.uiSize;
    // Starts as the opposite of the expected answer, so a call that never sets the flag fails in
    // both directions.
    bool bTruncated = !c.bTruncated;
    rflGetBaseFileName(0x1A, szBuf, &uiSize, &bTruncated);
    EXPECT_STREQ(c.pszName, szBuf);
    EXPECT_EQ(c.uiLen, uiSize);
    EXPECT_EQ(c.bTruncated, bTruncated);
  }
  char szBuf[4] = "abc";
  // With size 0 there is no room even for a terminator. The buffer must keep its "abc" and only
  // the flag reports the cut.
  TKUINT uiSize = 0;
  bool bTruncated = false;
  rflGetBaseFileName(1, szBuf, &uiSize, &bTruncated);
  EXPECT_TRUE(bTruncated);
  EXPECT_STREQ("abc", szBuf);
}

// ---------------------------------------------------------------------------
// A log on a scratch database
// ---------------------------------------------------------------------------

class RflTest : public storage_test::ToolkitTest {
protected:
  void SetUp() override {
    f_fileSysCallsReset();
    ASSERT_TRUE(m_dir.ok());
  }
  // The file calls are reset before the environment closes, so that closing does not run into a
  // fault or hook the test has left in place.
  void TearDown() override {
    f_fileSysCallsReset();
    m_env.close();
  }
  // The defaults give a log whose files are not kept. Tests of roll-over pass bKeep as true
  // together with a minimum and a maximum file size, because files that are not kept stay in file
  // 1 whatever the limits are.
  void openEnv(bool bKeep = false, TKUINT uiMin = 0, TKUINT uiMax = 0) {
    ASSERT_TRUE(m_env.open(m_dir, bKeep, uiMin, uiMax));
  }
  F_Rfl *rfl() { return m_env.rfl(); }
  F_Db *hdl() { return m_env.handle(); }
  // Reads the packets back from the file on disk, not from the log's buffers, so a test sees only
  // what was really written. Callers pass the committed end offset as uiEnd, because zeros written
  // ahead may follow the last packet.
  std::vector<RflPacket> packets(TKUINT uiFile = 1, TKUINT uiEnd = 0) {
    return parsePackets(readFileBytes(m_env.logPath(uiFile)), uiEnd);
  }

  // Declared before m_env and therefore destroyed after it, so the scratch directory outlives the
  // environment that keeps files in it.
  ScratchDir m_dir;
  RflEnv m_env;
};

// The same cutting rule as for base names, applied to the directory, a slash and the name. The
// slash, 12 characters and the terminator need 14 bytes beyond the directory's length. One byte
// less cuts the final g, and with uiDirLen + 1 only the directory fits, without its slash.
TEST_F(RflTest, FullNamesAreCutToTheBuffer) {
  openEnv();
  const std::string dir = m_env.logDir();
  const TKUINT uiDirLen = static_cast<TKUINT>(dir.size());
  struct Case {
    TKUINT uiSize;
    std::string name;
    bool bTruncated;
  } cases[] = {
      {256, dir + "/0000001a.log", false},
      {uiDirLen + 14, dir + "/0000001a.log", false},
      {uiDirLen + 13, dir + "/0000001a.lo", true},
      {uiDirLen + 1, dir, true},
      {5, dir.substr(0, 4), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uiSize);
    char szBuf[256];
    TKUINT uiSize = c.uiSize;
    bool bTruncated = !c.bTruncated;
    rfl()->getFullRflFileName(0x1A, szBuf, &uiSize, &bTruncated);
    EXPECT_EQ(c.name, szBuf);
    EXPECT_EQ(c.name.size(), uiSize);
    EXPECT_EQ(c.bTruncated, bTruncated);
  }
  // The handle's form: base name only, or the full path.
  char szBuf[256];
  TKUINT uiSize = sizeof(szBuf);
  bool bTruncated = true;
  EXPECT_EQ(TK_OK, hdl()->getRflFileName(3, true, szBuf, &uiSize, &bTruncated));
  EXPECT_STREQ("00000003.log", szBuf);
  EXPECT_FALSE(bTruncated);
  // The size is set again because the name calls tested above replace it with the length of the
  // name. A stale 12 from the first call would be taken as a 12-byte buffer and cut the full path.
  uiSize = sizeof(szBuf);
  EXPECT_EQ(TK_OK, hdl()->getRflFileName(3, false, szBuf, &uiSize, &bTruncated));
  EXPECT_EQ(m_env.logPath(3), szBuf);
}

// ---------------------------------------------------------------------------
// File header
// ---------------------------------------------------------------------------

TEST(RflHeaderTest, GoldenImage) {
  TKBYTE ucDb[16], ucSer[16], ucNext[16];
  memset(ucDb, 0x11, 16);
  memset(ucSer, 0x22, 16);
  memset(ucNext, 0x33, 16);
  for (bool bKeep : {true, false}) {
    TKBYTE ucHdr[512];
    rflBuildHeader(ucHdr, 0x1A, 0x12345, ucDb, ucSer, ucNext, bKeep);
    Bytes expected = concat({{'R', 'F', 'L', '5', '5', '.', '0', '0'},
                             {0x1A, 0, 0, 0, 0x45, 0x23, 0x01, 0},
                             Bytes(16, 0x11),
                             Bytes(16, 0x22),
                             Bytes(16, 0x33)});
    const char *pszMarker = bKeep ? "----KeepLog----" : "--DontKeepLog--";
    // Each marker has 15 characters, so copying 16 bytes takes the terminating zero along with it.
    expected.insert(expected.end(), pszMarker, pszMarker + 16);
    expected.resize(512, 0);
    EXPECT_EQ(expected, Bytes(ucHdr, ucHdr + 512));
  }
}

// The order decides which error is reported for a file that is wrong in several ways: signature
// and version first, then the database's serial, the file's serial and last the file number.
TEST(RflHeaderTest, ChecksComeInOrder) {
  TKBYTE ucDb[16], ucSer[16], ucNext[16], ucOther[16];
  memset(ucDb, 0x11, 16);
  memset(ucSer, 0x22, 16);
  memset(ucNext, 0x33, 16);
  memset(ucOther, 0x44, 16);
  TKBYTE ucGood[512];
  rflBuildHeader(ucGood, 7, 0, ucDb, ucSer, ucNext, false);

  // Everything wrong at first; each step mends the field whose check came
  // first, and the next check speaks.
  TKBYTE ucHdr[512];
  memcpy(ucHdr, ucGood, 512);
  ucHdr[3] = '4';
  memcpy(ucHdr + 16, ucOther, 16);
  memcpy(ucHdr + 32, ucOther, 16);
  // Byte 8 is the low byte of the file number, so the header now claims file 8 while 7 is
  // expected. It stays wrong until the end to show that this check comes last.
  ucHdr[8] = 8;
  EXPECT_EQ(DB_ERR_NOT_RFL_FILE, rflVerifyHeaderImage(ucHdr, 7, ucDb, ucSer));
  ucHdr[3] = '5';
  // Byte 6 is the first digit after the dot in 55.00. A wrong version gives the same error as a
  // wrong signature, and it still comes before the wrong serials.
  ucHdr[6] = '1';
  EXPECT_EQ(DB_ERR_NOT_RFL_FILE, rflVerifyHeaderImage(ucHdr, 7, ucDb, ucSer));
  ucHdr[6] = '0';
  EXPECT_EQ(DB_ERR_RFL_DB_SERIAL_MISMATCH, rflVerifyHeaderImage(ucHdr, 7, ucDb, ucSer));
  memcpy(ucHdr + 16, ucDb, 16);
  EXPECT_EQ(DB_ERR_RFL_SERIAL_MISMATCH, rflVerifyHeaderImage(ucHdr, 7, ucDb, ucSer));
  // Without an expected serial number that check is skipped.
  EXPECT_EQ(DB_ERR_RFL_FILE_NUMBER_MISMATCH, rflVerifyHeaderImage(ucHdr, 7, ucDb, nullptr));
  memcpy(ucHdr + 32, ucSer, 16);
  EXPECT_EQ(DB_ERR_RFL_FILE_NUMBER_MISMATCH, rflVerifyHeaderImage(ucHdr, 7, ucDb, ucSer));
  ucHdr[8] = 7;
  EXPECT_EQ(TK_OK, rflVerifyHeaderImage(ucHdr, 7, ucDb, ucSer));
}

TEST_F(RflTest, CreateMakesTheDirectoryAndAHeader) {
  openEnv();
  ASSERT_FALSE(fileExists(m_env.logDir()));
  TKBYTE ucSer[16], ucNext[16];
  memset(ucSer, 0x22, 16);
  memset(ucNext, 0x33, 16);
  ASSERT_EQ(TK_OK, rfl()->createFile(hdl(), 1, ucSer, ucNext, true));
  // The header takes exactly one 512-byte sector, so the first packet of a new file goes to offset
  // 512.
  EXPECT_EQ(512u, rfl()->getCurrWriteOffset());
  EXPECT_EQ(1u, rfl()->getCurrFileNum());
  rfl()->closeFile();
  Bytes file = readFileBytes(m_env.logPath(1));
  ASSERT_EQ(512u, file.size());
  TKBYTE ucExpected[512];
  // The end offset in a new header is 0 and is filled in when the file is finished. A reader can
  // thus tell a file still in use from a finished one.
  rflBuildHeader(ucExpected, 1, 0, m_env.committed().ucDbSerialNum, ucSer, ucNext, true);
  EXPECT_EQ(Bytes(ucExpected, ucExpected + 512), file);

  // Opened again, the header is checked and its serial numbers taken.
  EXPECT_EQ(TK_OK, rfl()->openFile(hdl()->m_hWaitSem, 1, ucSer));
  EXPECT_EQ(0, memcmp(rfl()->getNextSerialNum(), ucNext, 16));
  rfl()->closeFile();
  // The file's next serial is passed where its own is expected, so the open must fail, and the
  // failed open must leave no file handle behind.
  EXPECT_EQ(DB_ERR_RFL_SERIAL_MISMATCH, rfl()->openFile(hdl()->m_hWaitSem, 1, ucNext));
  EXPECT_EQ(nullptr, rfl()->getFileHdl());
  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, rfl()->openFile(hdl()->m_hWaitSem, 2, nullptr));

  // A file shorter than a header is not a log file.
  ASSERT_EQ(0, ::truncate(m_env.logPath(1).c_str(), 300));
  EXPECT_EQ(DB_ERR_NOT_RFL_FILE, rfl()->openFile(hdl()->m_hWaitSem, 1, nullptr));
  EXPECT_TRUE(rfl()->isLogHealthy());
}

TEST_F(RflTest, ACreateWhoseHeaderWriteFailsLeavesNoFile) {
  openEnv();
  F_FileFault fault = f_fileFaultInit(FSC_PWRITE);
  // The named string keeps the characters behind pszPathPrefix alive beyond the call that adds the
  // fault.
  const std::string prefix = m_env.logDir();
  fault.pszPathPrefix = prefix.c_str();
  fault.iErrno = EACCES;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  TKBYTE ucSer[16] = {1}, ucNext[16] = {2};
  EXPECT_EQ(TK_ERR_ACCESS_DENIED, rfl()->createFile(hdl(), 1, ucSer, ucNext, false));
  EXPECT_EQ(1u, f_fileFaultFired(FSC_PWRITE));
  EXPECT_TRUE(fileExists(m_env.logDir()));
  EXPECT_FALSE(fileExists(m_env.logPath(1)));
  // A failed write marks the log unhealthy, but access denied is not a lack of space, so the
  // disk-full flag stays clear. Failed opens, by contrast, leave the log healthy, as the test
  // above shows.
  EXPECT_FALSE(rfl()->isLogHealthy());
  EXPECT_FALSE(rfl()->isDiskFull());
}

// ---------------------------------------------------------------------------
// Packet catalogue
// ---------------------------------------------------------------------------

TEST(RflFrameTest, FramesCarryAddressTypeLengthAndChecksum) {
  TKBYTE uc[8 + 3] = {0};
  uc[8] = 0xAB;
  uc[9] = 0xCD;
  uc[10] = 0x01;
  // The eight bytes before the body are the address in four bytes, the checksum, the type and the
  // length in two bytes, with numbers low byte first. The body must already be in place behind
  // them, since the checksum is taken over it.
  rflFramePacket(uc, 0x12345678, 11, 3);
  EXPECT_EQ(Bytes({0x78, 0x56, 0x34, 0x12, expectedChecksum(11, {0xAB, 0xCD, 0x01}), 11, 3, 0}),
            Bytes(uc, uc + 8));
  // A checksum of 0 is stored as 1: type 1 ^ length 1 ^ body 0 = 0.
  TKBYTE ucZero[9] = {0};
  // The address 512 contributes a byte 02. If the address took part in the checksum, the result
  // would be 2 and not 0, so this case also shows that the address is left out.
  rflFramePacket(ucZero, 512, 1, 1);
  EXPECT_EQ(1, ucZero[4]);
  // The length is 16 bits, little-endian.
  std::vector<TKBYTE> big(8 + 0x1234, 0);
  rflFramePacket(big.data(), 0, 23, 0x1234);
  EXPECT_EQ(0x34, big[6]);
  EXPECT_EQ(0x12, big[7]);
}

// Packet bodies hold their numbers in the SEN form the toolkit's encoder
// writes, around every boundary between two lengths, then their bytes.
TEST(RflBodyTest, NumbersAreSensThenBytes) {
  std::vector<TKUINT64> nums;
  for (TKUINT uiBits = 0; uiBits <= 64; uiBits++) {
    // Shifting a 64-bit value by 64 is undefined, so the last round takes 0 as its edge. The three
    // pushes then wrap to the largest 64-bit number, 0 and 1, which brings the longest encoding
    // into the list.
    const TKUINT64 ui64Edge = uiBits == 64 ? 0 : 1ULL << uiBits;
    nums.push_back(ui64Edge - 1);
    nums.push_back(ui64Edge);
    nums.push_back(ui64Edge + 1);
  }
  const TKBYTE ucBytes[] = {0xAB, 0x00, 0xCD};
  // Nine bytes is the longest SEN, the one with a first byte of FF, so nine per number is always
  // enough. Both vectors are cut to the bytes really used before they are compared.
  std::vector<TKBYTE> want(nums.size() * 9 + sizeof(ucBytes));
  TKBYTE *puc = want.data();
  for (TKUINT64 ui64Num : nums) {
    f_encodeSEN(ui64Num, &puc, static_cast<TKUINT>(0));
  }
  memcpy(puc, ucBytes, sizeof(ucBytes));
  want.resize(static_cast<size_t>(puc - want.data()) + sizeof(ucBytes));
  std::vector<TKBYTE> got(nums.size() * 9 + sizeof(ucBytes));
  const TKUINT uiLen = rflEncodeNumbers(got.data(), nums.data(), static_cast<TKUINT>(nums.size()),
                                        ucBytes, sizeof(ucBytes));
  got.resize(uiLen);
  EXPECT_EQ(want, got);
}

// A bitwise CRC-32 (reflected, 0xEDB88320, no inversion): what the
// writer's table-driven and wide ways must give.
TKUINT32 crc32Of(TKUINT32 ui32Crc, const TKBYTE *puc, size_t len) {
  for (size_t i = 0; i < len; i++) {
    ui32Crc ^= puc[i];
    for (int iBit = 0; iBit < 8; iBit++) {
      ui32Crc = (ui32Crc & 1) ? (ui32Crc >> 1) ^ 0xEDB88320u : ui32Crc >> 1;
    }
  }
  return ui32Crc;
}

// The transaction check is CRC-32 (reflected, 0xEDB88320) whatever the
// length, the alignment of the data and the way it is cut into updates:
// logs written before and after must check the same.
TEST(RflCheckTest, IsCrc32ForEveryLengthAlignmentAndCut) {
  const char szCheck[] = "123456789";
  // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits. It ties the update
  // and finish pair to the standard, while the rest of the test compares only with crc32Of.
  EXPECT_EQ(0xCBF43926u, rflCheckFinish(rflCheckUpdate(0xFFFFFFFFu, szCheck, 9)));

  // The eight spare bytes leave room for the largest offset: 7 plus 64 bytes ends at 71. The fixed
  // seed makes the data the same in every run, so a failure can be repeated.
  std::vector<TKBYTE> data(64 + 8);
  TKUINT32 ui32Seed = 12345;
  for (TKBYTE &b : data) {
    ui32Seed = ui32Seed * 1103515245u + 12345u;
    b = static_cast<TKBYTE>(ui32Seed >> 16);
  }
  for (size_t offset = 0; offset < 8; offset++) {
    for (size_t len = 0; len <= 64; len++) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << ", length " << len);
      const TKBYTE *puc = data.data() + offset;
      const TKUINT32 ui32Want = crc32Of(0x12345678u, puc, len);
      EXPECT_EQ(ui32Want, rflCheckUpdate(0x12345678u, puc, static_cast<TKUINT>(len)));
      // Cut 0 makes the first update empty, and a cut equal to the length makes the second one
      // empty. An update of no bytes must therefore hand the register back unchanged.
      for (size_t cut = 0; cut <= len; cut += 3) {
        const TKUINT32 ui32First = rflCheckUpdate(0x12345678u, puc, static_cast<TKUINT>(cut));
        EXPECT_EQ(ui32Want, rflCheckUpdate(ui32First, puc + cut, static_cast<TKUINT>(len - cut)));
      }
    }
  }
}
// Buffers of the log are checked whole where the CPU can multiply without
// carries, through the tables elsewhere: every length across the wide
// steps' edges (16, 64 and their multiples), every alignment and start
// register must come out as the bit-by-bit CRC in both ways.
TEST(RflCheckTest, WideAndPortableWaysAreCrc32) {
  // The 16 spare bytes cover the largest offset of 15 behind a run of 300.
  std::vector<TKBYTE> data(300 + 16);
  TKUINT32 ui32Seed = 777;
  for (TKBYTE &b : data) {
    ui32Seed = ui32Seed * 1103515245u + 12345u;
    b = static_cast<TKBYTE>(ui32Seed >> 16);
  }
  // All ones and all zeros in the data reach every bit of the folding.
  std::vector<TKBYTE> ones(300, 0xFF);
  std::vector<TKBYTE> zeros(300, 0);
  const TKUINT32 starts[] = {0u, 0xFFFFFFFFu, 0x12345678u, 0x80000001u};
  for (bool bPortable : {false, true}) {
    // False leaves the choice to the CPU's abilities, so on a machine without carry-less
    // multiplication both rounds go through the tables, although the trace says wide for the
    // first.
    rflSetCheckPortable(bPortable);
    for (size_t len = 0; len <= 300; len++) {
      for (TKUINT32 ui32Start : starts) {
        SCOPED_TRACE(testing::Message() << (bPortable ? "portable" : "wide") << ", length " << len
                                        << ", start " << ui32Start);
        for (size_t offset : {0, 1, 7, 8, 15}) {
          const TKBYTE *puc = data.data() + offset;
          EXPECT_EQ(crc32Of(ui32Start, puc, len),
                    rflCheckUpdate(ui32Start, puc, static_cast<TKUINT>(len)))
              << "offset " << offset;
        }
        EXPECT_EQ(crc32Of(ui32Start, ones.data(), len),
                  rflCheckUpdate(ui32Start, ones.data(), static_cast<TKUINT>(len)));
        EXPECT_EQ(crc32Of(ui32Start, zeros.data(), len),
                  rflCheckUpdate(ui32Start, zeros.data(), static_cast<TKUINT>(len)));
      }
    }
    // A long run cut anywhere checks as one update.
    const TKUINT32 ui32Want = crc32Of(0xFFFFFFFFu, data.data(), 300);
    // Steps of 7 share no factor with 16, so the cuts reach every remainder modulo 16. Either
    // piece may thus begin or end anywhere within a wide step.
    for (size_t cut = 0; cut <= 300; cut += 7) {
      SCOPED_TRACE(testing::Message() << (bPortable ? "portable" : "wide") << ", cut " << cut);
      const TKUINT32 ui32First = rflCheckUpdate(0xFFFFFFFFu, data.data(), static_cast<TKUINT>(cut));
      EXPECT_EQ(ui32Want,
                rflCheckUpdate(ui32First, data.data() + cut, static_cast<TKUINT>(300 - cut)));
    }
  }
  // The choice belongs to no log object and would outlast this test, so it is set back for
  // whatever runs next.
  rflSetCheckPortable(false);
}

// Each case logs one operation in a transaction of its own, commits it and then finds the packet
// in the file by its address. All cases share one log file, so they also show that transactions of
// different kinds can follow each other.
TEST_F(RflTest, EveryPacketTypeHasItsBody) {
  openEnv();
  FakeCachedNode text;
  text.uiCollection = 1;
  text.ui64NodeId = 2;
  text.stored = fakeStoredText({'h', 'e', 'l', 'l', 'o'}, 5);
  FakeCachedNode empty;
  empty.uiCollection = 1;
  empty.ui64NodeId = 2;
  FakeCachedNode binary;
  binary.uiCollection = 1;
  binary.ui64NodeId = 2;
  binary.stored = {5, 6, 7};
  // With an encryption definition set, the node's raw record is logged and not its stored value.
  // The bytes 9, 9 must therefore not appear, and a request to log a text value (type 21) must
  // also come out as type 19 with a data packet of five bytes.
  FakeCachedNode encrypted;
  encrypted.uiCollection = 1;
  encrypted.ui64NodeId = 2;
  encrypted.uiEncDefId = 4;
  encrypted.stored = {9, 9};
  encrypted.rawRecord = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  FakeCachedNode element;
  element.uiCollection = 1;
  element.ui64NodeId = 2;
  // An attribute is logged with its stored bytes whole, so the leading character count 2 stays in
  // the packet. A node's text value loses its count: "hello" is logged as length 6, which is five
  // letters and a zero.
  element.attrs[0x20].stored = {2, 'h', 'i', 0};
  FakeAttrItem &enc = element.attrs[0x21];
  enc.uiEncDefId = 3;
  enc.uiIVLen = 2;
  enc.uiDecryptedLen = 3;
  enc.stored = {0x11, 0x22, 0x33, 0x44, 0x55};

  const TKUINT64 T = 0x4000; // transaction id: a 3-byte SEN
  const TKBYTE key[] = {0xAA, 0xBB, 0xCC};
  // In a SEN the leading one bits of the first byte tell how many bytes follow. C0 has two, so
  // 0x4000 takes three bytes. The constants below hold the largest number of each length from four
  // to nine bytes, such as EF FF FF FF for 0xFFFFFFF.
  const Bytes tSen = {0xC0, 0x40, 0x00};
  const Bytes sen9 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes sen8 = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes sen7 = {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes sen6 = {0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes sen5 = {0xF7, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes sen4 = {0xEF, 0xFF, 0xFF, 0xFF};

  F_Rfl *r = rfl();
  F_Db *d = hdl();
  // Bodies do not always keep the order of the arguments. logNodeCreate called with 1, 9, 3, 5, 2,
  // 10 writes 1, 9, 5, 10, 3, 2, so swapping fields to match the call would change the format.
  struct Case {
    const char *pszName;
    TKUINT uiType;
    // Such a packet has no begin or commit packet around it, which is why its body starts with the
    // transaction id (tSen).
    bool bOnePacket; // a transaction of its own
    std::function<RCODE()> write;
    // Left empty for the abort case, whose body is checked separately in the loop because its
    // length depends on where the packet falls in its sector.
    Bytes body;
    Bytes dataPacket; // a following data packet, when any
  } cases[] = {
      {"abort", 3, false, [&] { return r->logNodeDelete(d, 1, 2); }, {}, {}},
      {"reduce", 4, true, [&] { return r->logReduce(d, 0x7F); }, concat({tSen, {0x7F}}), {}},
      {"upgrade",
       5,
       true,
       [&] { return r->logUpgrade(d, 511); },
       concat({tSen, {0x81, 0xFF, 0x82, 0x00}}),
       {}},
      {"index suspend",
       6,
       false,
       [&] { return r->logIndexSuspendOrResume(d, 0x80, 6); },
       {0x80, 0x80},
       {}},
      {"index resume",
       7,
       false,
       [&] { return r->logIndexSuspendOrResume(d, 0x3FFF, 7); },
       {0xBF, 0xFF},
       {}},
      {"block chain free",
       8,
       false,
       [&] { return r->logBlockChainFree(d, 1ULL << 56, 0x200000, 0xFFFFFFF, 3); },
       concat({{0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0}, {0xE0, 0x20, 0, 0}, sen4, {3}}),
       {}},
      {"enable encryption",
       9,
       true,
       [&] { return r->logEncryptionKey(d, 9, key, 3); },
       concat({tSen, {3, 0xAA, 0xBB, 0xCC}}),
       {}},
      {"wrap key",
       10,
       true,
       [&] { return r->logEncryptionKey(d, 10, key, 0); },
       concat({tSen, {0}}),
       {}},
      {"node delete",
       11,
       false,
       [&] { return r->logNodeDelete(d, 0xFFFE, (1ULL << 35) - 1); },
       concat({{0xC0, 0xFF, 0xFE}, sen5}),
       {}},
      {"children delete",
       12,
       false,
       [&] { return r->logNodeChildrenDelete(d, 1, 2, 3); },
       {1, 2, 3},
       {}},
      {"document root create",
       13,
       false,
       [&] { return r->logNodeCreate(d, 1, 0, 1, 0x80, 0, 7); },
       {1, 0, 0x80, 0x80, 7, 1, 0},
       {}},
      {"child create",
       13,
       false,
       [&] { return r->logNodeCreate(d, 1, 9, 3, 5, 2, 10); },
       {1, 9, 5, 10, 3, 2},
       {}},
      {"document done",
       14,
       false,
       [&] { return r->logDocumentDone(d, 1, (1ULL << 42) - 1); },
       concat({{1}, sen6}),
       {}},
      {"insert before",
       15,
       false,
       [&] { return r->logInsertBefore(d, 1, 2, 3, 0); },
       {1, 2, 3, 0},
       {}},
      {"flags update",
       16,
       false,
       [&] { return r->logNodeFlagsUpdate(d, 1, 2, 0, 0x10, true); },
       {1, 2, 0, 0x10, 1},
       {}},
      {"set prefix",
       17,
       false,
       [&] { return r->logNodeSetPrefixId(d, 1, 2, 3, 4); },
       {1, 2, 3, 4},
       {}},
      {"next node id",
       18,
       false,
       [&] { return r->logSetNextNodeId(d, 1, (1ULL << 49) - 1); },
       concat({{1}, sen7}),
       {}},
      {"encrypted node",
       19,
       false,
       [&] { return fakeLogEncryptedNodeUpdate(r, d, &encrypted); },
       {1, 2, 5},
       {0xA1, 0xA2, 0xA3, 0xA4, 0xA5}},
      {"encrypted node value",
       19,
       false,
       [&] { return fakeLogNodeSetValue(r, d, 21, &encrypted); },
       {1, 2, 5},
       {0xA1, 0xA2, 0xA3, 0xA4, 0xA5}},
      {"number",
       20,
       false,
       [&] { return r->logNodeSetNumberValue(d, 1, 2, ~0ULL, true); },
       concat({{1, 2}, sen9, {1}}),
       {}},
      {"text",
       21,
       false,
       [&] { return fakeLogNodeSetValue(r, d, 21, &text); },
       {1, 2, 6, 0, 'h', 'e', 'l', 'l', 'o', 0},
       {}},
      {"empty text",
       21,
       false,
       [&] { return fakeLogNodeSetValue(r, d, 21, &empty); },
       {1, 2, 0, 0},
       {}},
      {"binary",
       22,
       false,
       [&] { return fakeLogNodeSetValue(r, d, 22, &binary); },
       {1, 2, 3, 0, 5, 6, 7},
       {}},
      {"roll over key", 24, true, [&] { return r->logRollOverDbKey(d); }, tSen, {}},
      {"encryption definition key",
       25,
       false,
       [&] { return r->logEncDefKey(d, 9, "\x01\x02", 2, 128); },
       {9, 0x80, 0x80, 2, 1, 2},
       {}},
      {"meta value",
       26,
       false,
       [&] { return r->logNodeSetMetaValue(d, 1, 2, (1ULL << 56) - 1); },
       concat({{1, 2}, sen8}),
       {}},
      {"attribute value",
       27,
       false,
       [&] { return fakeLogAttrSetValue(r, d, &element, 0x20); },
       {1, 2, 0x20, 0, 4, 0, 2, 'h', 'i', 0},
       {}},
      {"encrypted attribute value",
       27,
       false,
       [&] { return fakeLogAttrSetValue(r, d, &element, 0x21); },
       {1, 2, 0x21, 3, 2, 3, 5, 0, 0x11, 0x22, 0x33, 0x44, 0x55},
       {}},
      {"attribute create",
       28,
       false,
       [&] { return r->logAttributeCreate(d, 1, 2, 0x20, 7); },
       {1, 2, 0x20, 0},
       {}},
      {"attribute delete",
       29,
       false,
       [&] { return r->logAttributeDelete(d, 1, 2, 0x20); },
       {1, 2, 0x20},
       {}},
      {"clear value", 30, false, [&] { return r->logNodeClearValue(d, 1, 2, 0); }, {1, 2, 0}, {}},
  };

  // The ids stay below 0x80 for the whole table and so take one byte. The checks below can then
  // compare body[0] with the id directly.
  TKUINT64 ui64Id = 5;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    TKUINT uiAddress;
    if (c.bOnePacket) {
      d->m_ui64CurrTransID = T;
      // These steps stand in for begin and commit, which would add packets of their own. The
      // operation works on a copy of the committed header, and copying it back afterwards makes
      // the new end offset the one the next case starts from.
      m_env.uncommitted() = m_env.committed();
      ASSERT_EQ(TK_OK, c.write());
      uiAddress = r->getCurrPacketAddress();
      m_env.committed() = m_env.uncommitted();
      ASSERT_EQ(TK_OK, r->completeTransWrites(d, true, false));
    } else if (c.uiType == RFL_TRANS_ABORT_PACKET) {
      // An abort packet with the transaction's id closes the transaction.
      ASSERT_EQ(TK_OK, m_env.begin(ui64Id));
      ASSERT_EQ(TK_OK, c.write());
      bool bLogged = false;
      // The node delete logged just before matters here: a transaction without operations would be
      // dropped, and no abort packet would be written.
      ASSERT_EQ(TK_OK, r->logEndTransaction(d, RFL_TRANS_ABORT_PACKET, false, &bLogged));
      EXPECT_TRUE(bLogged);
      uiAddress = r->getCurrPacketAddress();
      m_env.committed() = m_env.uncommitted();
      ASSERT_EQ(TK_OK, r->completeTransWrites(d, false, false));
      ui64Id++;
    } else {
      ASSERT_EQ(TK_OK, m_env.begin(ui64Id));
      // The begin packet has 8 bytes of overhead and a one-byte id, so the operation starts 9
      // bytes after it. The address is taken now, since logging the operation moves the current
      // packet on.
      const TKUINT uiBegin = r->getCurrPacketAddress();
      ASSERT_EQ(TK_OK, c.write());
      // The operation packet follows the begin packet.
      uiAddress = uiBegin + RFL_PACKET_OVERHEAD + 1;
      ASSERT_EQ(TK_OK, m_env.commit());
      ui64Id++;
    }
    auto pkts = packets(1, m_env.committed().ui32RflLastTransOffset);
    size_t i = 0;
    // The search goes by address and not by type, because types such as 13, 19, 21 and 27 occur
    // more than once in the table.
    while (i < pkts.size() && pkts[i].uiAddress != uiAddress) {
      i++;
    }
    ASSERT_LT(i, pkts.size());
    const TKUINT uiType = c.uiType == RFL_TRANS_ABORT_PACKET ? 3 : c.uiType;
    EXPECT_EQ(uiType, pkts[i].uiType);
    if (c.uiType == RFL_TRANS_ABORT_PACKET) {
      // The id, zeros to the sector's end and the transaction check.
      ASSERT_LE(1u + RFL_TRANS_CHECK_SIZE, pkts[i].body.size());
      // The id was already advanced after the transaction, hence the minus one.
      EXPECT_EQ(static_cast<TKBYTE>(ui64Id - 1), pkts[i].body[0]);
      EXPECT_EQ(0u, (pkts[i].uiAddress + 8 + pkts[i].body.size()) % 512);
      continue;
    }
    EXPECT_EQ(c.body, pkts[i].body);
    if (!c.dataPacket.empty()) {
      ASSERT_LT(i + 1, pkts.size());
      EXPECT_EQ(RFL_DATA_PACKET, pkts[i + 1].uiType);
      EXPECT_EQ(c.dataPacket, pkts[i + 1].body);
    }
    if (!c.bOnePacket) {
      // The commit packet ends the transaction with its id.
      ASSERT_LT(i + 1 + (c.dataPacket.empty() ? 0 : 1), pkts.size());
      // When the operation wrote a data packet, the commit packet is the second one after it and
      // not the first.
      const RflPacket &end = pkts[i + 1 + (c.dataPacket.empty() ? 0 : 1)];
      EXPECT_EQ(RFL_TRANS_COMMIT_PACKET, end.uiType);
      ASSERT_LE(1u + RFL_TRANS_CHECK_SIZE, end.body.size());
      EXPECT_EQ(static_cast<TKBYTE>(ui64Id - 1), end.body[0]);
      EXPECT_EQ(0u, (end.uiAddress + 8 + end.body.size()) % 512);
    }
  }
  // The begin packets carry the handle's id.
  auto pkts = packets(1, m_env.committed().ui32RflLastTransOffset);
  // The abort case ran first with id 5, so its begin packet is the first packet in the file.
  ASSERT_FALSE(pkts.empty());
  EXPECT_EQ(RFL_TRANS_BEGIN_PACKET, pkts[0].uiType);
  EXPECT_EQ(Bytes({5}), pkts[0].body);
}

TEST_F(RflTest, AttributeWithoutTheNameIsAFailure) {
  openEnv();
  FakeCachedNode element;
  ASSERT_EQ(TK_OK, m_env.begin(1));
  // The node has no attribute 5, so there is no value to log and the call fails. With logging off
  // the same situation gives TK_OK, because nothing is looked up then.
  EXPECT_EQ(TK_ERR_FAILURE, fakeLogAttrSetValue(rfl(), hdl(), &element, 5));
}

// ---------------------------------------------------------------------------
// Layout on disk
// ---------------------------------------------------------------------------

std::vector<std::pair<off64_t, size_t>> g_writes;
// Must be set before recordingPwrite is put in place, since the recorder passes its writes on
// through this pointer.
ssize_t (*g_realPwrite)(int, const void *, size_t, off64_t) = nullptr;

ssize_t recordingPwrite(int fd, const void *pv, size_t len, off64_t off) {
  g_writes.emplace_back(off, len);
  return g_realPwrite(fd, pv, len, off);
}

TEST_F(RflTest, PacketsFollowTheHeaderAndWritesStartOnSectors) {
  openEnv();
  // The first transaction creates the file (header write included).
  ASSERT_EQ(TK_OK, m_env.begin(1));
  ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 100));
  ASSERT_EQ(TK_OK, m_env.commit());

  // The first transaction also wrote the header and the zeros ahead. Clearing the list here leaves
  // the writes of the next two transactions alone to be counted.
  g_writes.clear();
  g_realPwrite = gv_fileSysCalls.pwrite;
  gv_fileSysCalls.pwrite = recordingPwrite;
  for (TKUINT64 id = 2; id <= 3; id++) {
    ASSERT_EQ(TK_OK, m_env.begin(id));
    ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 100 + id));
    ASSERT_EQ(TK_OK, rfl()->logDocumentDone(hdl(), 1, 100 + id));
    ASSERT_EQ(TK_OK, m_env.commit());
  }
  gv_fileSysCalls.pwrite = g_realPwrite;

  // The expected frames, built one after the other from offset 512. An end
  // packet carries after its id zeros up to the sector's end and the CRC-32
  // over the file's serial number, the transaction's packets and its own
  // frame, id and zeros (not its checksum).
  Bytes file = readFileBytes(m_env.logPath(1));
  ASSERT_GE(file.size(), 512u);
  Bytes expected;
  TKUINT uiAddr = 512;
  TKUINT32 ui32Crc = 0;
  // Builds the next expected frame at uiAddr, keeping the address and the running CRC from one
  // call to the next. The calls must therefore follow the order of the packets in the file.
  auto add = [&](TKUINT uiType, Bytes body) {
    const bool bEnd = uiType == 2;
    if (bEnd) {
      // First room for the CRC, then zeros to the sector's end. The first commit packet starts at
      // 531; with 8 bytes of header, the id and the CRC it reaches 544, so 480 zeros follow and it
      // ends at 1024.
      body.resize(body.size() + 4);
      body.resize(body.size() + (512 - (uiAddr + 8 + body.size()) % 512) % 512);
    }
    Bytes frame(8 + body.size());
    memcpy(frame.data() + 8, body.data(), body.size());
    // An end packet is framed twice. This first pass fills in the address, type and length, which
    // the CRC covers. The second one, after the CRC is stored, is needed because the packet's
    // checksum covers the CRC bytes too.
    rflFramePacket(frame.data(), uiAddr, uiType, static_cast<TKUINT>(body.size()));
    if (uiType == 1) {
      // Bytes 32 to 47 of the header are the file's own serial number. Starting the CRC with them
      // ties a transaction to its file, so the same packets in another file would not check.
      ui32Crc = crc32Of(0xFFFFFFFFu, file.data() + 32, 16);
    }
    if (bEnd) {
      // Byte 4, the checksum, is stepped over: the CRC takes the four address bytes and then goes
      // on at byte 5 with type, length and body, stopping short of its own four bytes. Other
      // packets go into the CRC whole, checksum included.
      TKUINT32 ui32End = crc32Of(ui32Crc, frame.data(), 4);
      ui32End = ~crc32Of(ui32End, frame.data() + 5, 3 + body.size() - 4);
      for (int i = 0; i < 4; i++) {
        frame[frame.size() - 4 + i] = static_cast<TKBYTE>(ui32End >> (8 * i));
      }
      rflFramePacket(frame.data(), uiAddr, uiType, static_cast<TKUINT>(body.size()));
    } else {
      ui32Crc = crc32Of(ui32Crc, frame.data(), frame.size());
    }
    expected.insert(expected.end(), frame.begin(), frame.end());
    uiAddr += static_cast<TKUINT>(frame.size());
  };
  add(1, {1});
  add(11, {1, 100});
  add(2, {1});
  for (TKBYTE id = 2; id <= 3; id++) {
    add(1, {id});
    add(11, {1, static_cast<TKBYTE>(100 + id)});
    add(14, {1, static_cast<TKBYTE>(100 + id)});
    add(2, {id});
  }
  // Past the packets only the zeros written ahead.
  ASSERT_GE(file.size(), 512 + expected.size());
  EXPECT_EQ(expected, Bytes(file.begin() + 512, file.begin() + 512 + expected.size()));
  EXPECT_EQ(Bytes(file.size() - 512 - expected.size(), 0),
            Bytes(file.begin() + 512 + expected.size(), file.end()));
  EXPECT_EQ(uiAddr, m_env.committed().ui32RflLastTransOffset);

  // One write for each of the two commits: the packets of a transaction gather in the buffer, and
  // the padded end packet lets the next write start on a fresh sector.
  ASSERT_EQ(2u, g_writes.size());
  for (const auto &w : g_writes) {
    EXPECT_EQ(0, w.first % 512) << w.first;
  }
}

// The writers leave their packets to the check until a flush or the end,
// the general path and data packets take theirs at once: random mixes of
// both, in transactions large enough to fill buffers (flushes moving the
// unchecked packets, a packet being built carried across one) and one
// thrown away between others (then a transaction of one packet), must
// carry the check computed packet by packet over what reached the file.
TEST_F(RflTest, EachCommitChecksItsPacketsAsWritten) {
  openEnv();
  TKUINT32 ui32Seed = 4242;
  auto next = [&ui32Seed](TKUINT32 uiRange) {
    ui32Seed = ui32Seed * 1103515245u + 12345u;
    return (ui32Seed >> 8) % uiRange;
  };
  // The large counts fill the log's buffers several times over. The 20000 operations that are
  // thrown away may already have reached the file in part, and what follows must overwrite them
  // with packets that check correctly.
  struct Trans {
    int iOps;
    bool bCommit;
  } trans[] = {{1, true}, {30, true}, {25000, true}, {20000, false}, {5, true}, {40000, true}};
  TKUINT64 ui64TransId = 1;
  int iCommits = 0;
  for (const Trans &t : trans) {
    ASSERT_EQ(TK_OK, m_env.begin(ui64TransId++));
    for (int i = 0; i < t.iOps; i++) {
      // Ids of one to five bytes vary the packets' lengths.
      const TKUINT64 ui64Id = next(1u << (7 * (1 + next(4))));
      // Values 4 and 5 both reach the default branch, so about a third of the operations log a
      // binary value.
      switch (next(6)) {
      case 0:
        ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1 + next(3), ui64Id));
        break;
      case 1:
        ASSERT_EQ(TK_OK, rfl()->logNodeCreate(hdl(), 1, ui64Id, 1 + next(3), next(300), next(3),
                                              ui64Id + 1));
        break;
      case 2:
        ASSERT_EQ(TK_OK, rfl()->logAttributeCreate(hdl(), 1, ui64Id, next(300), next(3)));
        break;
      case 3:
        ASSERT_EQ(TK_OK, rfl()->logDocumentDone(hdl(), 1, ui64Id));
        break;
      default: {
        // Mostly short values; now and then one continued in data packets.
        FakeCachedNode node;
        node.uiCollection = 1;
        node.ui64NodeId = ui64Id + 1;
        // About one value in 3000 is at least 70000 bytes long, more than one data packet carries,
        // and the others have at most 59 bytes.
        node.stored = Bytes(next(3000) == 0 ? 70000 + next(1000) : next(60), 0);
        for (TKBYTE &b : node.stored) {
          b = static_cast<TKBYTE>(next(256));
        }
        ASSERT_EQ(TK_OK,
                  fakeLogNodeSetValue(rfl(), hdl(), RFL_NODE_SET_BINARY_VALUE_PACKET, &node));
        break;
      }
      }
    }
    if (t.bCommit) {
      ASSERT_EQ(TK_OK, m_env.commit());
      iCommits++;
    } else {
      ASSERT_EQ(TK_OK, m_env.abortThrowAway());
      // A transaction of one packet frames it through the general path
      // without a begin packet: nothing of the abort may be left over.
      hdl()->m_ui64CurrTransID = ui64TransId++;
      m_env.uncommitted() = m_env.committed();
      ASSERT_EQ(TK_OK, rfl()->logReduce(hdl(), 3));
      m_env.committed() = m_env.uncommitted();
      ASSERT_EQ(TK_OK, rfl()->completeTransWrites(hdl(), true, false));
    }
  }

  const Bytes file = readFileBytes(m_env.logPath(1));
  const TKUINT uiEnd = m_env.committed().ui32RflLastTransOffset;
  ASSERT_GE(file.size(), uiEnd);
  // The packet of a one-packet transaction is also added to this running value, though no end
  // packet follows it. That does no harm, since the next begin packet starts the CRC anew.
  TKUINT32 ui32Crc = 0;
  int iChecked = 0;
  for (const RflPacket &pkt : parsePackets(file, uiEnd)) {
    const TKBYTE *pucFrame = file.data() + pkt.uiAddress;
    const size_t frameLen = 8 + pkt.body.size();
    if (pkt.uiType == 1) {
      ui32Crc = crc32Of(0xFFFFFFFFu, file.data() + 32, 16);
    }
    if (pkt.uiType == 2) {
      // One byte of id and four of CRC are the least an end packet can hold, and the lengths
      // computed below rely on it.
      ASSERT_GE(pkt.body.size(), 5u);
      TKUINT32 ui32Want = crc32Of(ui32Crc, pucFrame, 4);
      ui32Want = ~crc32Of(ui32Want, pucFrame + 5, frameLen - 5 - 4);
      TKUINT32 ui32Stored = 0;
      for (int i = 0; i < 4; i++) {
        ui32Stored |= static_cast<TKUINT32>(pucFrame[frameLen - 4 + i]) << (8 * i);
      }
      EXPECT_EQ(ui32Want, ui32Stored) << "end packet at " << pkt.uiAddress;
      iChecked++;
    } else {
      ui32Crc = crc32Of(ui32Crc, pucFrame, frameLen);
    }
  }
  // Without this count a parse that stopped early, or found no end packets, would pass unnoticed.
  EXPECT_EQ(iCommits, iChecked);
  // Shows that the log really went through several buffers; otherwise the flushes in
  // mid-transaction would not have been exercised.
  EXPECT_GT(uiEnd, 3 * RFL_BUFFER_SIZE);
}

TEST_F(RflTest, LongValuesContinueInDataPackets) {
  openEnv();
  struct Case {
    // A value of up to 64504 - 36 bytes stays in its own packet. One byte more moves the whole
    // value, not just the excess, into data packets of at most 64504 bytes, so 100000 is split
    // into 64504 and 35496.
    size_t uiLogged; // bytes logged after the character count is dropped
    bool bInline;
    std::vector<size_t> dataPackets;
  } cases[] = {
      {64504 - 36, true, {}},
      {64504 - 35, false, {64504 - 35}},
      {100000, false, {64504, 35496}},
  };
  TKUINT64 id = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uiLogged);
    FakeCachedNode node;
    node.uiCollection = 1;
    node.ui64NodeId = 2;
    Bytes utf8(c.uiLogged - 1, 'x');
    node.stored = fakeStoredText(utf8, static_cast<TKUINT>(utf8.size()));
    // An end offset of 0 means that no packet has been logged in the file yet, and the first one
    // goes right after the header at 512.
    const TKUINT uiStart =
        m_env.committed().ui32RflLastTransOffset ? m_env.committed().ui32RflLastTransOffset : 512;
    ASSERT_EQ(TK_OK, m_env.begin(id++));
    ASSERT_EQ(TK_OK, fakeLogNodeSetValue(rfl(), hdl(), RFL_NODE_SET_TEXT_VALUE_PACKET, &node));
    ASSERT_EQ(TK_OK, m_env.commit());
    auto pkts = packets(1, m_env.committed().ui32RflLastTransOffset);
    size_t i = 0;
    while (i < pkts.size() && pkts[i].uiAddress != uiStart) {
      i++;
    }
    ASSERT_LT(i + 2, pkts.size());
    EXPECT_EQ(1u, pkts[i].uiType);
    const RflPacket &value = pkts[i + 1];
    EXPECT_EQ(21u, value.uiType);
    TKBYTE ucLen[9];
    TKBYTE *puc = ucLen;
    f_encodeSEN(c.uiLogged, &puc, static_cast<TKUINT>(0));
    // The last byte of the head is 0 when the value follows in the same packet and 1 when it
    // follows in data packets. The length before it is that of the whole value in both cases.
    Bytes head = concat({{1, 2}, Bytes(ucLen, puc), {static_cast<TKBYTE>(c.bInline ? 0 : 1)}});
    ASSERT_GE(value.body.size(), head.size());
    EXPECT_EQ(head, Bytes(value.body.begin(), value.body.begin() + head.size()));
    EXPECT_EQ(head.size() + (c.bInline ? c.uiLogged : 0), value.body.size());
    size_t j = i + 2;
    Bytes rebuilt(value.body.begin() + head.size(), value.body.end());
    for (size_t len : c.dataPackets) {
      ASSERT_LT(j, pkts.size());
      EXPECT_EQ(23u, pkts[j].uiType);
      EXPECT_EQ(len, pkts[j].body.size());
      rebuilt.insert(rebuilt.end(), pkts[j].body.begin(), pkts[j].body.end());
      j++;
    }
    ASSERT_LT(j, pkts.size());
    EXPECT_EQ(2u, pkts[j].uiType);
    Bytes expectedValue = utf8;
    expectedValue.push_back(0);
    EXPECT_EQ(expectedValue, rebuilt);
  }
}

// A value the node holds itself is logged from its bytes, any other through
// a stream; both must write the same packets, and fail the same way on a
// text whose character count runs past the value.
TEST_F(RflTest, ValueFromBytesAndFromStreamLogTheSame) {
  // The two C0 cases show that only text has a count in front. As the start of a SEN, C0 promises
  // three bytes, so a text of C0 01 ends too early and gives TK_ERR_EOF, while the binary value C0
  // 01 02 is logged as it is.
  openEnv();
  struct Case {
    const char *pszName;
    TKUINT uiType;
    Bytes stored;
    RCODE rcWant;
  } cases[] = {
      {"empty text", RFL_NODE_SET_TEXT_VALUE_PACKET, {}, TK_OK},
      {"short text", RFL_NODE_SET_TEXT_VALUE_PACKET, fakeStoredText({'a', 'b'}, 2), TK_OK},
      {"text at the inline limit", RFL_NODE_SET_TEXT_VALUE_PACKET,
       fakeStoredText(Bytes(64504 - 38, 'x'), 64504 - 38), TK_OK},
      {"text past the inline limit", RFL_NODE_SET_TEXT_VALUE_PACKET,
       fakeStoredText(Bytes(100000, 'y'), 100000), TK_OK},
      {"binary", RFL_NODE_SET_BINARY_VALUE_PACKET, {0xC0, 1, 2}, TK_OK},
      {"long binary", RFL_NODE_SET_BINARY_VALUE_PACKET, Bytes(70000, 0x5A), TK_OK},
      {"count cut short", RFL_NODE_SET_TEXT_VALUE_PACKET, {0xC0, 1}, TK_ERR_EOF},
  };
  TKUINT64 id = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    std::vector<RflPacket> logged[2];
    for (int iStream = 0; iStream < 2; iStream++) {
      FakeCachedNode node;
      node.uiCollection = 3;
      node.ui64NodeId = 0x4000;
      node.stored = c.stored;
      // The first round lets the node hand out its bytes, the second forces the same value through
      // a stream.
      node.bStreamOnly = iStream != 0;
      const TKUINT uiStart =
          m_env.committed().ui32RflLastTransOffset ? m_env.committed().ui32RflLastTransOffset : 512;
      ASSERT_EQ(TK_OK, m_env.begin(id++));
      ASSERT_EQ(c.rcWant, fakeLogNodeSetValue(rfl(), hdl(), c.uiType, &node));
      if (c.rcWant != TK_OK) {
        // After a failed operation the transaction is thrown away, so nothing is collected for
        // this case and both lists stay empty for the comparison below.
        ASSERT_EQ(TK_OK, m_env.abortThrowAway());
        continue;
      }
      ASSERT_EQ(TK_OK, m_env.commit());
      for (const RflPacket &pkt : packets(1, m_env.committed().ui32RflLastTransOffset)) {
        // Begin and end packets carry the transaction's id, which differs between the two rounds.
        // Addresses differ as well, which is why only types and bodies are compared.
        if (pkt.uiAddress >= uiStart && pkt.uiType != 1 && pkt.uiType != 2) {
          logged[iStream].push_back(pkt);
        }
      }
    }
    ASSERT_EQ(logged[0].size(), logged[1].size());
    for (size_t i = 0; i < logged[0].size(); i++) {
      EXPECT_EQ(logged[0][i].uiType, logged[1][i].uiType);
      EXPECT_EQ(logged[0][i].body, logged[1][i].body);
    }
  }
}

// ---------------------------------------------------------------------------
// Roll-over and finishing
// ---------------------------------------------------------------------------

TEST_F(RflTest, WithATinyMinimumEveryTransactionBeginsANewFile) {
  // The size is looked at when a transaction begins, and with a minimum of 1 a bare header is
  // already enough. Transaction 1 therefore leaves file 1 without packets and goes into file 2,
  // and transaction 3 ends up in file 4.
  openEnv(true, 1, 0);
  for (TKUINT64 id = 1; id <= 3; id++) {
    ASSERT_EQ(TK_OK, m_env.begin(id));
    ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, id));
    ASSERT_EQ(TK_OK, m_env.commit());
    EXPECT_EQ(id + 1, m_env.committed().ui32RflCurrFileNum);
  }
  // Files 1-3 are finished: end offset in the header, size rounded up to
  // a sector, the keep marker, and the serial chain.
  for (TKUINT n = 1; n <= 4; n++) {
    SCOPED_TRACE(n);
    Bytes file = readFileBytes(m_env.logPath(n));
    ASSERT_GE(file.size(), 512u);
    const TKUINT uiEnd = file[12] | (file[13] << 8) | (file[14] << 16) | (file[15] << 24);
    // File 4 is still in use, so its end offset is 0 and its serials must be those in the
    // committed database header.
    if (n == 4) {
      EXPECT_EQ(0u, uiEnd);
      EXPECT_EQ(0, memcmp(file.data() + 32, m_env.committed().ucLastTransRflSerialNum, 16));
      EXPECT_EQ(0, memcmp(file.data() + 48, m_env.committed().ucNextRflSerialNum, 16));
      continue;
    }
    // Begin and operation packets, and the commit packet padded to the
    // sector's end.
    EXPECT_EQ(n == 1 ? 512u : 1024u, uiEnd);
    EXPECT_EQ((uiEnd + 511) / 512 * 512, file.size());
    EXPECT_EQ(0, memcmp(file.data() + 64, "----KeepLog----", 16));
    Bytes next = readFileBytes(m_env.logPath(n + 1));
    ASSERT_GE(next.size(), 512u);
    // The next serial at 48 must be the following file's own serial at 32. Checking this link
    // shows that a file really is the successor of the one before it.
    EXPECT_EQ(Bytes(file.begin() + 48, file.begin() + 64),
              Bytes(next.begin() + 32, next.begin() + 48));
    if (n > 1) {
      auto pkts = parsePackets(file, uiEnd);
      ASSERT_EQ(3u, pkts.size());
      EXPECT_EQ(1u, pkts[0].uiType);
      EXPECT_EQ(Bytes({static_cast<TKBYTE>(n - 1)}), pkts[0].body);
    }
  }
}

TEST_F(RflTest, ALargeTransactionCrossesFilesOnlyAtTheMaximum) {
  // A maximum below 0xFE00 acts as 0xFE00; the minimum never exceeds it.
  openEnv(true, 0x7FFFFFFF, 0x1000);
  ASSERT_EQ(TK_OK, m_env.begin(1));
  // 10-byte packets: 64 KiB of them cross 0xFE00 once.
  for (TKUINT i = 0; i < 6600; i++) {
    ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 2));
  }
  ASSERT_EQ(TK_OK, m_env.commit());
  EXPECT_EQ(2u, m_env.committed().ui32RflCurrFileNum);
  Bytes first = readFileBytes(m_env.logPath(1));
  const TKUINT uiEnd = first[12] | (first[13] << 8) | (first[14] << 16) | (first[15] << 24);
  EXPECT_GE(uiEnd, 0xFE00u - 10);
  EXPECT_LE(uiEnd, 0xFE00u);
  auto pkts = parsePackets(first, uiEnd);
  EXPECT_EQ(1u, pkts.front().uiType);
  EXPECT_EQ((uiEnd - 512 - 9) / 10, pkts.size() - 1);
  auto rest = packets(2, m_env.committed().ui32RflLastTransOffset);
  ASSERT_FALSE(rest.empty());
  // File 2 starts in the middle of the transaction, with an operation and no begin packet. Only
  // the commit packet at its end closes what file 1 began.
  EXPECT_EQ(11u, rest.front().uiType);
  EXPECT_EQ(2u, rest.back().uiType);
  EXPECT_EQ(6600u, pkts.size() - 1 + rest.size() - 1);

  // The next transaction begins in file 2: its minimum is the maximum.
  ASSERT_EQ(TK_OK, m_env.begin(2));
  ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 2));
  ASSERT_EQ(TK_OK, m_env.commit());
  EXPECT_EQ(2u, m_env.committed().ui32RflCurrFileNum);
}

TEST_F(RflTest, FilesNotKeptNeverRoll) {
  // Both limits are passed, but they have no effect on files that are not kept: the 20
  // transactions fill 102400 bytes, well past either limit, and stay in file 1.
  openEnv(false, 1, 0x1000);
  for (TKUINT64 id = 1; id <= 20; id++) {
    ASSERT_EQ(TK_OK, m_env.begin(id));
    for (int i = 0; i < 500; i++) {
      ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 2));
    }
    ASSERT_EQ(TK_OK, m_env.commit());
  }
  EXPECT_EQ(1u, m_env.committed().ui32RflCurrFileNum);
  EXPECT_FALSE(fileExists(m_env.logPath(2)));
  Bytes file = readFileBytes(m_env.logPath(1));
  EXPECT_EQ(0, memcmp(file.data() + 64, "--DontKeepLog--", 16));
  // Each transaction ends on a sector boundary: 9 + 5000 bytes and a
  // padded commit packet take 10 sectors.
  EXPECT_EQ(20u * 10 * 512, file.size() - 512);
}

TEST_F(RflTest, FinishingRefusesInsideATransactionAndDuringABackup) {
  openEnv(true);
  // The state is set by hand, without a real transaction, because only the refusal is under test.
  // It is put back before the backup case so that the first refusal cannot hide the second.
  hdl()->m_eTransType = AMBX_UPDATE_TRANS;
  EXPECT_EQ(DB_ERR_TRANS_ACTIVE, rfl()->finishCurrFile(hdl(), false));
  hdl()->m_eTransType = AMBX_NO_TRANS;
  m_env.db()->m_bBackupActive = true;
  EXPECT_EQ(DB_ERR_BACKUP_ACTIVE, rfl()->finishCurrFile(hdl(), false));
  m_env.db()->m_bBackupActive = false;
  // Neither took the locks.
  EXPECT_EQ(0u, hdl()->m_uiFlags & (DBF_HAS_WRITE_LOCK | DBF_HAS_DB_LOCK));
}

TEST_F(RflTest, FinishingTheCurrentFileMovesToTheNext) {
  openEnv(true);
  ASSERT_EQ(TK_OK, m_env.begin(1));
  ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 2));
  ASSERT_EQ(TK_OK, m_env.commit());
  // Taken before finishing, which sets the committed end offset to 0 for the next file. The old
  // value is needed to check what was written into the finished file's header.
  const TKUINT uiEnd = m_env.committed().ui32RflLastTransOffset;
  Bytes oldNext(m_env.committed().ucNextRflSerialNum, m_env.committed().ucNextRflSerialNum + 16);

  ASSERT_EQ(TK_OK, rfl()->finishCurrFile(hdl(), false));
  EXPECT_EQ(2u, m_env.committed().ui32RflCurrFileNum);
  EXPECT_EQ(0u, m_env.committed().ui32RflLastTransOffset);
  // The serial kept ready for the next file becomes the current one. File 2 must be created with
  // it, as the check at the end confirms, or the chain between the files would break.
  EXPECT_EQ(oldNext, Bytes(m_env.committed().ucLastTransRflSerialNum,
                           m_env.committed().ucLastTransRflSerialNum + 16));
  EXPECT_EQ(0u, hdl()->m_uiFlags & (DBF_HAS_WRITE_LOCK | DBF_HAS_DB_LOCK));
  Bytes file = readFileBytes(m_env.logPath(1));
  EXPECT_EQ(uiEnd, file[12] | (file[13] << 8) | (file[14] << 16) | (file[15] << 24));
  EXPECT_EQ((uiEnd + 511) / 512 * 512, file.size());

  // The next transaction opens file 2, whose serial continues the chain.
  ASSERT_EQ(TK_OK, m_env.begin(2));
  ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 2));
  ASSERT_EQ(TK_OK, m_env.commit());
  Bytes second = readFileBytes(m_env.logPath(2));
  EXPECT_EQ(oldNext, Bytes(second.begin() + 32, second.begin() + 48));
}

TEST_F(RflTest, KeepingTurnedOnNeedsAnEmptyLog) {
  openEnv(false);
  ASSERT_EQ(TK_OK, m_env.begin(1));
  ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 2));
  ASSERT_EQ(TK_OK, m_env.commit());
  ASSERT_GT(m_env.committed().ui32RflLastTransOffset, 512u);
  m_env.uncommitted() = m_env.committed();
  // The uncommitted header asks for kept files while file 1 already holds packets past its header.
  // The switch is refused in that state, and the locks must not be left held after the error.
  m_env.uncommitted().ui8RflKeepFiles = 1;
  EXPECT_EQ(TK_ERR_DATA_ERROR, rfl()->finishCurrFile(hdl(), true));
  EXPECT_EQ(0u, hdl()->m_uiFlags & (DBF_HAS_WRITE_LOCK | DBF_HAS_DB_LOCK));
}

// ---------------------------------------------------------------------------
// Transactions in the log
// ---------------------------------------------------------------------------

TEST_F(RflTest, ATransactionWithoutOperationsLeavesNoTrace) {
  openEnv();
  ASSERT_EQ(TK_OK, m_env.begin(1));
  ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 2));
  ASSERT_EQ(TK_OK, m_env.commit());
  const TKUINT uiEnd = m_env.committed().ui32RflLastTransOffset;

  ASSERT_EQ(TK_OK, m_env.begin(2));
  // The begin packet stands at the old end, but without an operation after it the end of the
  // transaction drops it and moves the write offset back to that place.
  EXPECT_EQ(uiEnd, rfl()->getCurrPacketAddress());
  // Preset to true, so the call itself must report that nothing was logged.
  bool bLogged = true;
  ASSERT_EQ(TK_OK, rfl()->logEndTransaction(hdl(), RFL_TRANS_COMMIT_PACKET, false, &bLogged));
  EXPECT_FALSE(bLogged);
  EXPECT_EQ(0u, rfl()->getCurrTransID());
  EXPECT_EQ(uiEnd, rfl()->getCurrWriteOffset());
  // The transaction is ended through the log directly and not through m_env.commit(), so the
  // handle's state is cleared by hand. completeTransWrites must still be called before the next
  // transaction begins.
  hdl()->m_eTransType = AMBX_NO_TRANS;
  ASSERT_EQ(TK_OK, rfl()->completeTransWrites(hdl(), true, false));

  // The next begin packet takes the old one's place.
  ASSERT_EQ(TK_OK, m_env.begin(3));
  EXPECT_EQ(uiEnd, rfl()->getCurrPacketAddress());
  ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 3));
  ASSERT_EQ(TK_OK, m_env.commit());
  auto pkts = packets(1, m_env.committed().ui32RflLastTransOffset);
  // Three packets for transaction 1 and three for transaction 3. The fourth one starts exactly
  // where transaction 2 had its begin packet, so no gap is left.
  ASSERT_EQ(6u, pkts.size());
  EXPECT_EQ(uiEnd, pkts[3].uiAddress);
  EXPECT_EQ(Bytes({3}), pkts[3].body);
}

TEST_F(RflTest, AThrownAwayAbortAfterARollOverDeletesTheNewerFiles) {
  openEnv(true, 0x7FFFFFFF, 0xFE00);
  ASSERT_EQ(TK_OK, m_env.begin(1));
  ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 2));
  ASSERT_EQ(TK_OK, m_env.commit());
  const TKUINT uiEnd = m_env.committed().ui32RflLastTransOffset;

  ASSERT_EQ(TK_OK, m_env.begin(2));
  // Transaction 2 starts at 1024 and logs 140000 bytes. A file ends by 0xFE00 (65024), so files 1
  // and 2 take about 64000 bytes each and the rest must go to file 3.
  for (int i = 0; i < 14000; i++) {
    ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 2));
  }
  ASSERT_EQ(3u, rfl()->getCurrFileNum());
  ASSERT_TRUE(fileExists(m_env.logPath(3)));
  ASSERT_EQ(TK_OK, m_env.abortThrowAway());
  // The files opened during the thrown-away transaction must go, and the current file number must
  // return to 1. The next transaction then continues where the last commit ended.
  EXPECT_FALSE(fileExists(m_env.logPath(2)));
  EXPECT_FALSE(fileExists(m_env.logPath(3)));
  EXPECT_EQ(1u, m_env.committed().ui32RflCurrFileNum);

  // The log goes on in file 1 right after the last commit.
  ASSERT_EQ(TK_OK, m_env.begin(3));
  EXPECT_EQ(uiEnd, rfl()->getCurrPacketAddress());
  ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 2));
  ASSERT_EQ(TK_OK, m_env.commit());
  auto pkts = packets(1, m_env.committed().ui32RflLastTransOffset);
  ASSERT_EQ(6u, pkts.size());
  EXPECT_EQ(Bytes({3}), pkts[3].body);
}

TEST_F(RflTest, NothingIsLoggedWhileLoggingIsOff) {
  openEnv();
  ASSERT_EQ(TK_OK, m_env.begin(1));
  ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 2));
  const TKUINT uiOffset = rfl()->getCurrWriteOffset();
  const TKUINT uiOps = rfl()->getOperCount();
  rfl()->disableLogging();
  rfl()->disableLogging();
  // Switching off is counted: after two calls to disable and one to enable, logging is still off,
  // and only the second enable below turns it on again.
  rfl()->enableLogging();
  EXPECT_FALSE(rfl()->isLoggingEnabled());
  FakeCachedNode node;
  node.stored = {1, 'a', 0};
  EXPECT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 3));
  EXPECT_EQ(TK_OK, fakeLogNodeSetValue(rfl(), hdl(), 21, &node));
  // The node has no attribute 99, which is a failure while logging is on. TK_OK here shows that
  // the switch is looked at before the attribute.
  EXPECT_EQ(TK_OK, fakeLogAttrSetValue(rfl(), hdl(), &node, 99));
  EXPECT_EQ(TK_OK, rfl()->logReduce(hdl(), 5));
  EXPECT_EQ(TK_OK, rfl()->logEncDefKey(hdl(), 1, "k", 1, 8));
  // Neither the position nor the operation count may move. The count matters because a transaction
  // without operations is dropped at its end.
  EXPECT_EQ(uiOffset, rfl()->getCurrWriteOffset());
  EXPECT_EQ(uiOps, rfl()->getOperCount());
  rfl()->enableLogging();
  EXPECT_TRUE(rfl()->isLoggingEnabled());
  ASSERT_EQ(TK_OK, m_env.commit());
  EXPECT_EQ(3u, packets(1, m_env.committed().ui32RflLastTransOffset).size());
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST_F(RflTest, LogWriteFailuresClearTheHealthyFlag) {
  struct Case {
    const char *pszName;
    int iErrno;
    // The short case sets no errno: the write takes 10 bytes and reports that number. The log must
    // treat this as a full disk, just like the errors ENOSPC, EDQUOT and EIO.
    size_t maxBytes; // short write when not 0
    RCODE rc;
    bool bDiskFull;
  } cases[] = {
      {"ENOSPC", ENOSPC, 0, DB_ERR_RFL_DISK_FULL, true},
      {"EDQUOT", EDQUOT, 0, DB_ERR_RFL_DISK_FULL, true},
      {"EIO", EIO, 0, DB_ERR_RFL_DISK_FULL, true},
      {"short", 0, 10, DB_ERR_RFL_DISK_FULL, true},
      {"EACCES", EACCES, 0, TK_ERR_ACCESS_DENIED, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    // Each case gets its own directory and environment, since a fault only applies to files opened
    // after it was added and the counting of writes must start with a new log file.
    ScratchDir dir;
    RflEnv env;
    ASSERT_TRUE(env.open(dir));
    // Faults see only files opened after them: the header write is the
    // first write, the zeros written ahead the second, the commit's the
    // third.
    F_FileFault fault = f_fileFaultInit(FSC_PWRITE);
    const std::string prefix = env.logDir();
    fault.pszPathPrefix = prefix.c_str();
    fault.uiNth = 3;
    fault.iErrno = c.iErrno;
    fault.maxBytes = c.maxBytes;
    ASSERT_EQ(0, f_fileFaultAdd(fault));
    ASSERT_EQ(TK_OK, env.begin(1));
    ASSERT_EQ(TK_OK, env.rfl()->logNodeDelete(env.handle(), 1, 2));
    EXPECT_EQ(c.rc, env.commit());
    EXPECT_EQ(1u, f_fileFaultFired(FSC_PWRITE));
    EXPECT_FALSE(env.rfl()->isLogHealthy());
    EXPECT_EQ(c.bDiskFull, env.rfl()->isDiskFull());
    // Once the volume is declared usable again, both flags are cleared together. Until then the
    // log stays marked unhealthy after a failed write.
    env.rfl()->setRflVolumeOk();
    EXPECT_TRUE(env.rfl()->isLogHealthy());
    EXPECT_FALSE(env.rfl()->isDiskFull());
    f_fileSysCallsReset();
    env.close();
  }
}

TEST_F(RflTest, AFailedFileFlushAtCommitIsReported) {
  openEnv();
  // The header's flush is the first, the commit's the second.
  F_FileFault fault = f_fileFaultInit(FSC_FDATASYNC);
  const std::string prefix = m_env.logPath(1);
  fault.pszPathPrefix = prefix.c_str();
  fault.uiNth = 2;
  fault.iErrno = EIO;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  ASSERT_EQ(TK_OK, m_env.begin(1));
  ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 2));
  // The packets were written, but without the flush they are not known to be on disk, so the
  // commit must fail. EIO is reported as a full disk here just as it is for a write.
  EXPECT_EQ(DB_ERR_RFL_DISK_FULL, m_env.commit());
  EXPECT_TRUE(rfl()->isDiskFull());
  EXPECT_FALSE(rfl()->isLogHealthy());
}

TEST_F(RflTest, AMissingCurrentFileIsAnErrorOnlyWhenItHeldPackets) {
  openEnv();
  // The header claims packets up to 1024, but no log file was ever created. Logging on in a new
  // file would lose them silently, so the setup must fail.
  m_env.committed().ui32RflLastTransOffset = 1024;
  hdl()->m_ui64CurrTransID = 1;
  EXPECT_EQ(DB_ERR_RFL_FILE_MISSING, rfl()->setupTransaction(hdl()));
  ASSERT_EQ(TK_OK, rfl()->completeTransWrites(hdl(), false, false));

  // An end of 512 covers only the file header, so nothing is lost with the missing file and the
  // setup creates it again. The completeTransWrites call above first closes the attempt that
  // failed.
  m_env.committed().ui32RflLastTransOffset = 512;
  ASSERT_EQ(TK_OK, rfl()->setupTransaction(hdl()));
  EXPECT_TRUE(fileExists(m_env.logPath(1)));
  EXPECT_EQ(512u, rfl()->getCurrWriteOffset());
  ASSERT_EQ(TK_OK, rfl()->completeTransWrites(hdl(), false, false));
}

TEST_F(RflTest, PositioningIntoAShortSectorFails) {
  openEnv();
  ASSERT_EQ(TK_OK, m_env.begin(1));
  ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 2));
  ASSERT_EQ(TK_OK, m_env.commit());
  // Inside the buffered range only the tail is dropped.
  const TKUINT uiEnd = m_env.committed().ui32RflLastTransOffset;
  // The commit packet ends at 1024, so this is 1021, in the middle of a sector that is still
  // buffered.
  ASSERT_EQ(TK_OK, rfl()->positionTo(uiEnd - 3));
  EXPECT_EQ(uiEnd - 3, rfl()->getCurrWriteOffset());
  // On a sector boundary nothing is read.
  ASSERT_EQ(TK_OK, rfl()->positionTo(4096));
  EXPECT_EQ(4096u, rfl()->getCurrWriteOffset());
  // Outside it the sector is read again, and it must be there (past the
  // zeros written ahead it is not).
  EXPECT_EQ(DB_ERR_NOT_RFL_FILE, rfl()->positionTo(RFL_WRITE_AHEAD + 1030));
  ASSERT_EQ(TK_OK, rfl()->positionTo(uiEnd));
  EXPECT_EQ(uiEnd, rfl()->getCurrWriteOffset());
  // The failed positioning was a read. Only failed writes mark the log unhealthy.
  EXPECT_TRUE(rfl()->isLogHealthy());
}

TEST_F(RflTest, APacketPastTheLargestFileSizeIsRefused) {
  openEnv();
  ASSERT_EQ(TK_OK, m_env.begin(1));
  ASSERT_EQ(TK_OK, rfl()->logNodeDelete(hdl(), 1, 2));
  ASSERT_EQ(TK_OK, m_env.commit());
  rfl()->closeFile();
  // A sparse file whose committed end lies just below the limit.
  const TKUINT uiEnd = RFL_MAX_FILE_OFFSET - 12;
  // The call lengthens the file here, and the new part reads as zeros without taking up disk
  // space. The log was closed first so that the next transaction opens the file again at the new
  // committed end.
  ASSERT_EQ(0, ::truncate(m_env.logPath(1).c_str(), static_cast<off_t>(uiEnd)));
  m_env.committed().ui32RflLastTransOffset = uiEnd;

  ASSERT_EQ(TK_OK, m_env.begin(2));
  EXPECT_EQ(uiEnd, rfl()->getCurrPacketAddress());
  const TKUINT uiOffset = rfl()->getCurrWriteOffset();
  EXPECT_EQ(DB_ERR_DB_FULL, rfl()->logNodeDelete(hdl(), 1, 2));
  // The handle remembers the error, so the whole transaction is marked for abort and not just the
  // one operation refused.
  EXPECT_EQ(DB_ERR_DB_FULL, hdl()->getAbortRC());
  // The packet is refused before any part of it is placed, so the write offset still stands right
  // after the begin packet.
  EXPECT_EQ(uiOffset, rfl()->getCurrWriteOffset());
  // The transaction can only go away.
  ASSERT_EQ(TK_OK, m_env.abortThrowAway());
  // Nothing of it reached the file: past the committed end at most the
  // zeros written ahead, up to the limit.
  FILE *f = fopen(m_env.logPath(1).c_str(), "rb");
  ASSERT_NE(nullptr, f);
  fseeko(f, 0, SEEK_END);
  const off_t size = ftello(f);
  EXPECT_GE(size, static_cast<off_t>(uiEnd));
  EXPECT_LE(size, static_cast<off_t>(RFL_MAX_FILE_OFFSET));
  fseeko(f, static_cast<off_t>(uiEnd), SEEK_SET);
  for (int c; (c = fgetc(f)) != EOF;) {
    ASSERT_EQ(0, c) << "a byte of the refused transaction reached the file";
  }
  fclose(f);
}

} // namespace
