// New headers, byte-order conversion and the header checks.
#include <string.h>

#include <algorithm>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/fileset.h"
#include "support/storage_env.h"

namespace {

using storage_test::ScratchDir;
using storage_test::writeFileBytes;

// Reads a field at its byte offset instead of by member name, so the checks pin the header's
// stored layout: a reordered or resized member fails here. The memcpy keeps the read valid at any
// alignment. The offset plus the size of T must stay within the header, since nothing checks it.
template <typename T> T at(const AMBX_DB_HDR &hdr, size_t off) {
  T v;
  memcpy(&v, reinterpret_cast<const TKBYTE *>(&hdr) + off, sizeof(T));
  return v;
}

// For headers built and examined in memory alone; HdrFileTest below adds the round trip through a
// file.
class DbHdr : public storage_test::ToolkitTest {};

// Sizes up to 4096, 0 included, give 4096, and anything larger gives 8192. The result is capped,
// not just rounded up: 16384 comes back as 8192.
TEST_F(DbHdr, BlockSizeRule) {
  for (TKUINT ui : {0u, 1024u, 4096u}) {
    EXPECT_EQ(4096u, ambAdjustBlkSize(ui)) << ui;
  }
  for (TKUINT ui : {4097u, 8192u, 16384u}) {
    EXPECT_EQ(8192u, ambAdjustBlkSize(ui)) << ui;
  }
}

TEST_F(DbHdr, NewHeaderWithoutOptions) {
  AMBX_DB_HDR hdr;
  // A non-zero fill makes a byte that the initialisation misses show up in the zero checks below.
  memset(&hdr, 0xAA, sizeof(hdr));
  const TKUINT32 ui32SysMax = ambSysMaxFileSize();
  EXPECT_EQ(ui32SysMax, ambInitDbHdr(nullptr, true, false, &hdr));
  const TKBYTE *puc = reinterpret_cast<const TKBYTE *>(&hdr);
  EXPECT_EQ(0, memcmp(puc, "AMBRODB\0", 8));
  EXPECT_EQ(1, puc[8]);
  EXPECT_EQ(0, puc[9]);
  EXPECT_EQ(4096, at<TKUINT16>(hdr, 10));
  EXPECT_EQ(512u, at<TKUINT32>(hdr, 12));
  EXPECT_EQ(1, puc[16]);
  EXPECT_EQ(0, puc[17]);
  EXPECT_EQ(0, puc[18]);
  EXPECT_EQ(0, puc[19]);
  EXPECT_EQ(1u, at<TKUINT32>(hdr, 20));
  EXPECT_EQ(0u, at<TKUINT64>(hdr, 24));
  EXPECT_EQ(0u, at<TKUINT32>(hdr, 32));
  EXPECT_EQ(0u, at<TKUINT32>(hdr, 36));
  EXPECT_EQ(1u, at<TKUINT32>(hdr, 40));
  EXPECT_EQ(512u, at<TKUINT32>(hdr, 44));
  EXPECT_EQ(0u, at<TKUINT64>(hdr, 48));
  // The default log file limits: the maximum (offset 60) is the system maximum capped at
  // 0xFFFC0000, and the minimum (offset 56) is 0x6400000 unless that maximum is smaller.
  const TKUINT32 ui32Max = ui32SysMax < 0xFFFC0000 ? ui32SysMax : 0xFFFC0000;
  EXPECT_EQ(ui32Max < 0x6400000 ? ui32Max : 0x6400000u, at<TKUINT32>(hdr, 56));
  EXPECT_EQ(ui32Max, at<TKUINT32>(hdr, 60));
  EXPECT_EQ(0u, at<TKUINT64>(hdr, 64));
  EXPECT_EQ(0u, at<TKUINT64>(hdr, 72));
  // Block addresses carry the file number in their low 12 bits and the offset in the rest. So 4096
  // (0x1000) is the second block of file 0, just past the header's block, and 4097 (0x1001) is the
  // second block of file 1, whose first block has address 1.
  EXPECT_EQ(4096u, at<TKUINT32>(hdr, 80));
  EXPECT_EQ(0u, at<TKUINT32>(hdr, 84));
  EXPECT_EQ(0u, at<TKUINT32>(hdr, 88));
  EXPECT_EQ(1u, at<TKUINT32>(hdr, 92));
  EXPECT_EQ(4097u, at<TKUINT32>(hdr, 96));
  EXPECT_EQ(ui32SysMax, at<TKUINT32>(hdr, 100));
  EXPECT_EQ(0u, at<TKUINT64>(hdr, 104));
  EXPECT_EQ(1u, at<TKUINT32>(hdr, 112));
  EXPECT_EQ(0u, at<TKUINT32>(hdr, 116));
  // Four serial numbers, each made new.
  const std::vector<TKBYTE> zero(16, 0);
  for (size_t off : {120u, 136u, 152u, 168u}) {
    EXPECT_NE(0, memcmp(puc + off, zero.data(), 16)) << off;
  }
  // Only the first two serial numbers are compared with each other, enough to catch one value
  // being copied into several fields from the start.
  EXPECT_NE(0, memcmp(puc + 120, puc + 136, 16));
  EXPECT_EQ(0u, at<TKUINT32>(hdr, 184));
  for (size_t off = 188; off < 512; off++) {
    // Bytes 252 to 255 hold the checksum and are checked separately below. The initialisation
    // leaves it 0, so a caller has to stamp it before the header can pass verification.
    if (off < 252 || off >= 256) {
      ASSERT_EQ(0, puc[off]) << off;
    }
  }
  EXPECT_EQ(0u, at<TKUINT32>(hdr, 252));
  // The system maximum is whole blocks of either size within an address.
  EXPECT_NE(0u, ui32SysMax);
  EXPECT_EQ(0u, ui32SysMax % 8192);
  // With the low 12 bits of a 32-bit address taken by the file number, no offset above 0xFFFFF000
  // can be expressed.
  EXPECT_LE(ui32SysMax, 0xFFFFF000u);
}

TEST_F(DbHdr, NewHeaderWithOptions) {
  AMBX_CREATE_OPTS opts;
  memset(&opts, 0, sizeof(opts));
  // Not a valid block size: it is rounded up to 8192, which then also moves the rollback log end
  // to 8192 and the logical end to 8193.
  opts.uiBlockSize = 5000;
  // The requested version has no effect; the header below still carries 512.
  opts.uiVersionNum = 7;
  // The two limits contradict each other on purpose. The maximum 0x8000 is first raised to the
  // floor 0xFE00, then the minimum 0x20000 is brought down to that maximum, so both end as 0xFE00.
  opts.uiMinRflFileSize = 0x20000;
  opts.uiMaxRflFileSize = 0x8000;
  opts.bKeepRflFiles = 1;
  opts.bLogAbortedTransToRfl = 1;
  opts.uiDefaultLanguage = 12;
  AMBX_DB_HDR hdr;
  ambInitDbHdr(&opts, true, false, &hdr);
  const TKBYTE *puc = reinterpret_cast<const TKBYTE *>(&hdr);
  EXPECT_EQ(12, puc[9]);
  EXPECT_EQ(8192, at<TKUINT16>(hdr, 10));
  EXPECT_EQ(512u, at<TKUINT32>(hdr, 12));
  EXPECT_EQ(1, puc[17]);
  EXPECT_EQ(1, puc[19]);
  // The maximum is raised to its floor; the minimum lowered to it.
  EXPECT_EQ(0xFE00u, at<TKUINT32>(hdr, 60));
  EXPECT_EQ(0xFE00u, at<TKUINT32>(hdr, 56));
  EXPECT_EQ(8192u, at<TKUINT32>(hdr, 80));
  EXPECT_EQ(8193u, at<TKUINT32>(hdr, 96));

  // A consistent pair between the floor and the cap is stored unchanged.
  opts.uiMinRflFileSize = 0x10000;
  opts.uiMaxRflFileSize = 0x30000;
  ambInitDbHdr(&opts, true, false, &hdr);
  EXPECT_EQ(0x10000u, at<TKUINT32>(hdr, 56));
  EXPECT_EQ(0x30000u, at<TKUINT32>(hdr, 60));

  // The system maximum caps both limits.
  opts.uiMinRflFileSize = 0xFFFFFFF0;
  opts.uiMaxRflFileSize = 0xFFFFFFF0;
  ambInitDbHdr(&opts, true, false, &hdr);
  // With limits given, the cap is the system maximum itself; the lower bound of 0xFFFC0000 seen in
  // the default case does not come into this expectation.
  EXPECT_EQ(ambSysMaxFileSize(), at<TKUINT32>(hdr, 60));
  EXPECT_EQ(ambSysMaxFileSize(), at<TKUINT32>(hdr, 56));
}

TEST_F(DbHdr, TemporaryAndPartialHeaders) {
  AMBX_DB_HDR hdr;
  ambInitDbHdr(nullptr, true, true, &hdr);
  // A temporary database starts without any block: the logical end is address 1, offset 0 of file
  // 1, and there is no first logical-file block. A permanent one starts with 4097 and 1.
  EXPECT_EQ(1u, hdr.ui32LogicalEOF);
  EXPECT_EQ(0u, hdr.ui32FirstLFBlkAddr);

  // Without the full flag the other fields are left alone.
  memset(&hdr, 0x55, sizeof(hdr));
  // The return value depends on the full flag too: 4096 here, the system maximum file size for the
  // full header above.
  EXPECT_EQ(4096u, ambInitDbHdr(nullptr, false, false, &hdr));
  EXPECT_EQ(1u, hdr.ui32FirstLFBlkAddr);
  EXPECT_EQ(0x55555555u, hdr.ui32LogicalEOF);
  EXPECT_EQ(0x5555555555555555ull, hdr.ui64CurrTransID);
  EXPECT_EQ(1, hdr.ui8BlkChkSummingEnabled);
}

// A header as this system writes it.
AMBX_DB_HDR goodHeader() {
  AMBX_DB_HDR hdr;
  ambInitDbHdr(nullptr, true, false, &hdr);
  // Eight different bytes, so that a missed or partial byte reversal cannot go unnoticed.
  hdr.ui64CurrTransID = 0x0102030405060708ull;
  hdr.ui32DbKeyLen = 0;
  // Stamped last because it covers the fields set above. A test that changes a field afterwards
  // must stamp again, or the checksum error hides the error it is after.
  hdr.ui32HdrCRC = ambCalcDbHdrChecksum(&hdr);
  return hdr;
}

// Stores header images as files and reads them back through the real file system, so that short
// files and damaged bytes take the same path as a database being opened.
class HdrFileTest : public storage_test::ToolkitTest {
protected:
  // Writes the bytes as the control file and returns the status of the header check. If the open
  // fails, that status is returned instead and pHdr stays untouched. The handle is released before
  // returning, whatever the check finds.
  RCODE verifyBytes(const void *pv, size_t len, AMBX_DB_HDR *pHdr, TKUINT32 *pui32CRC = nullptr,
                    AMBX_DB_STATS *pStats = nullptr) {
    const std::string path = m_dir / "hdr.db";
    EXPECT_TRUE(writeFileBytes(path, pv, len));
    IF_FileHdl *pHdl = nullptr;
    RCODE rc = f_getFileSysPtr()->openFile(path.c_str(), TK_OPEN_READ_WRITE, &pHdl);
    EXPECT_EQ(0, rc);
    if (RC_BAD(rc)) {
      return rc;
    }
    rc = ambReadAndVerifyHdrInfo(pStats, pHdl, pHdr, pui32CRC);
    pHdl->Release();
    return rc;
  }
  ScratchDir m_dir;
};

// Pins which error wins when several apply: length first, then signature, then version, then
// checksum.
TEST_F(HdrFileTest, CheckOrder) {
  AMBX_DB_HDR hdr;
  const AMBX_DB_HDR good = goodHeader();
  std::vector<TKBYTE> zeros(512, 0);

  struct Case {
    const char *pszName;
    std::vector<TKBYTE> bytes;
    RCODE rcExpected;
  };
  auto bytesOf = [](const AMBX_DB_HDR &h) {
    const TKBYTE *p = reinterpret_cast<const TKBYTE *>(&h);
    return std::vector<TKBYTE>(p, p + 512);
  };
  AMBX_DB_HDR v511 = good;
  // The checksum is deliberately not stamped again. It no longer matches, yet the version error is
  // expected, which shows that the version is checked first.
  v511.ui32DbVersion = 511;
  AMBX_DB_HDR v513 = good;
  v513.ui32DbVersion = 513;
  const std::vector<TKBYTE> goodBytes = bytesOf(good);
  std::vector<TKBYTE> reserved = goodBytes;
  // Byte 200 belongs to no field, so only the checksum can notice this flipped bit.
  reserved[200] ^= 0x10;
  // A bad signature is found before a bad version and checksum.
  AMBX_DB_HDR badSig = v511;
  badSig.szSignature[3] = 'X';
  std::vector<Case> cases = {
      {"empty", {}, TK_ERR_FILE_EOF},
      {"short", std::vector<TKBYTE>(goodBytes.begin(), goodBytes.begin() + 300), TK_ERR_FILE_EOF},
      {"zeros", zeros, DB_ERR_NOT_DB_FILE},
      {"signature", bytesOf(badSig), DB_ERR_NOT_DB_FILE},
      {"version 511", bytesOf(v511), DB_ERR_UNSUPPORTED_VERSION},
      {"version 513", bytesOf(v513), DB_ERR_NEWER_VERSION},
      {"reserved byte", reserved, DB_ERR_HDR_CHECKSUM},
      {"good", bytesOf(good), 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.rcExpected, verifyBytes(c.bytes.data(), c.bytes.size(), &hdr)) << c.pszName;
  }
  TKUINT32 ui32CRC = 0;
  // A sound header comes back byte for byte, and the checksum is also handed out through the
  // optional pointer.
  ASSERT_EQ(0, verifyBytes(&good, 512, &hdr, &ui32CRC));
  EXPECT_EQ(good.ui32HdrCRC, ui32CRC);
  EXPECT_EQ(0, memcmp(&good, &hdr, 512));
}

// Every multi-byte field reversed, except the key length.
AMBX_DB_HDR swapped(const AMBX_DB_HDR &in) {
  AMBX_DB_HDR out = in;
  TKBYTE *p = reinterpret_cast<TKBYTE *>(&out);
  auto rev = [p](size_t off, size_t len) { std::reverse(p + off, p + off + len); };
  rev(10, 2);
  // Offset 184, the key length, is left out on purpose. The signature, the single-byte fields and
  // the serial numbers have no byte order and stay as they are.
  for (size_t off : {12, 20, 32, 36, 40, 44, 56, 60, 80, 84, 88, 92, 96, 100, 112, 116, 252}) {
    rev(off, 4);
  }
  for (size_t off : {24, 48, 64, 72, 104}) {
    rev(off, 8);
  }
  // Marks the header as written in the other order. The mark is set, not toggled, so the input
  // must be in this system's order; calling this twice does not restore the original.
  out.ui8ByteOrder = 0;
  return out;
}

TEST_F(HdrFileTest, OtherByteOrder) {
  AMBX_DB_HDR good = goodHeader();
  // Any conversion would turn this into 0x20000000, so the check below can tell that it was left
  // alone.
  good.ui32DbKeyLen = 0x00000020;
  good.ui32HdrCRC = ambCalcDbHdrChecksum(&good);
  AMBX_DB_HDR other = swapped(good);
  // The checksum is over the stored bytes, and stored in their order.
  other.ui32HdrCRC = 0;
  TKUINT32 ui32CRC = ambCalcDbHdrChecksum(&other);
  // Reversed by hand because the conversion reverses the checksum field along with the others;
  // after reading, the field then holds ui32CRC again.
  other.ui32HdrCRC = __builtin_bswap32(ui32CRC);
  AMBX_DB_HDR hdr;
  ASSERT_EQ(0, verifyBytes(&other, 512, &hdr));
  EXPECT_EQ(1, hdr.ui8ByteOrder);
  EXPECT_EQ(0x0102030405060708ull, hdr.ui64CurrTransID);
  EXPECT_EQ(4096, hdr.ui16BlockSize);
  EXPECT_EQ(4097u, hdr.ui32LogicalEOF);
  EXPECT_EQ(0x20u, hdr.ui32DbKeyLen); // not converted
  AMBX_DB_HDR expect = good;
  // The converted header keeps the checksum of the bytes as stored, not one computed over the
  // converted fields, so it differs from the one in good.
  expect.ui32HdrCRC = ui32CRC;
  EXPECT_EQ(0, memcmp(&expect, &hdr, 512));

  // convertDbHdr itself: field by field, and twice is the original.
  AMBX_DB_HDR twice = swapped(good);
  // The first reversal comes from the test's own swapped(), so the function is compared with a
  // separate implementation and not just with itself. The byte-order mark must return to 1 as
  // well.
  convertDbHdr(&twice);
  EXPECT_EQ(0, memcmp(&good, &twice, 512));

  TKUINT16 ui16 = 0x1234;
  convert16(&ui16);
  EXPECT_EQ(0x3412, ui16);
  TKUINT64 ui64 = 0x0102030405060708ull;
  convert64(&ui64);
  EXPECT_EQ(0x0807060504030201ull, ui64);
}

// A block size must be 4096 or 8192, and the maximum file size a non-zero multiple of it. For
// instance 0x1800 is one and a half blocks of 4096, and 0x3000 one and a half of 8192, while
// 0x2000 is a single block of 8192 and passes.
TEST_F(HdrFileTest, UnusableSizesRefused) {
  const struct {
    TKUINT16 ui16BlockSize;
    TKUINT32 ui32MaxFileSize;
    RCODE rc;
  } cases[] = {
      {0, 0x10000, DB_ERR_BAD_HDR_FIELD},
      {1000, 0x10000, DB_ERR_BAD_HDR_FIELD},
      {2048, 0x10000, DB_ERR_BAD_HDR_FIELD},
      {16384, 0x10000, DB_ERR_BAD_HDR_FIELD},
      {4096, 0, DB_ERR_BAD_HDR_FIELD},
      {4096, 0x1800, DB_ERR_BAD_HDR_FIELD},
      {8192, 0x3000, DB_ERR_BAD_HDR_FIELD},
      {4096, 0xFFFFFFFF, DB_ERR_BAD_HDR_FIELD},
      {4096, 0xFFFFF000, 0},
      {8192, 0xFFFFE000, 0},
      {8192, 0x2000, 0},
  };
  for (const auto &c : cases) {
    AMBX_DB_HDR hdr = goodHeader();
    hdr.ui16BlockSize = c.ui16BlockSize;
    hdr.ui32MaxFileSize = c.ui32MaxFileSize;
    // The addresses a new header of that block size holds.
    hdr.ui32RblEOF = c.ui16BlockSize;
    hdr.ui32LogicalEOF = c.ui16BlockSize + 1u;
    // Without a new checksum the read would stop at DB_ERR_HDR_CHECKSUM and never reach the size
    // checks.
    hdr.ui32HdrCRC = ambCalcDbHdrChecksum(&hdr);
    AMBX_DB_HDR out;
    EXPECT_EQ(c.rc, verifyBytes(&hdr, 512, &out)) << c.ui16BlockSize << " " << c.ui32MaxFileSize;
  }
}

// A header whose checksum holds can still be damaged: every field that
// open and recovery rely on is checked against its range and the fields
// it must agree with, and the finding names the field and its value.
TEST_F(HdrFileTest, FieldsOutOfRangeOrInDisagreementAreNamed) {
  struct Case {
    const char *pszName;
    // Changes a copy of the base header below; ideally one rule is broken and the rest of the
    // header still agrees.
    std::function<void(AMBX_DB_HDR &)> damage;
    // Null: the header is sound.
    const char *pszField;
  };
  // A header in the middle of its life: log file 3 current with its end
  // at 0x2200, the checkpoint in file 2, file 1 deleted, rollback images
  // from 0x2000 to 0x5000 of file 0, blocks up to 0x40001 of file 1.
  AMBX_DB_HDR base = goodHeader();
  // The values have to agree with each other, since each case relies on its own change being the
  // first thing found: deleted file 1 < checkpoint file 2 < current file 3, and checkpoint
  // transaction 40 <= last commit 50.
  base.ui32RflCurrFileNum = 3;
  base.ui32RflLastTransOffset = 0x2200;
  base.ui32RflLastCPFileNum = 2;
  base.ui32RflLastCPOffset = 0x1000;
  base.ui32RflLastFileNumDeleted = 1;
  base.ui64RflLastCPTransID = 40;
  base.ui64CurrTransID = 50;
  base.ui32RblFirstCPBlkAddr = 0x2000;
  base.ui32RblEOF = 0x5000;
  // Offset 0x40000 of file 1. The free list head 0x3F001 is one block of 4096 lower in the same
  // file, so it lies just below the end.
  base.ui32LogicalEOF = 0x40001;
  base.ui32FirstAvailBlkAddr = 0x3F001;
  const std::vector<Case> cases = {
      {"sound", [](AMBX_DB_HDR &) {}, nullptr},
      {"a fresh header", [](AMBX_DB_HDR &h) { h = goodHeader(); }, nullptr},
      {"the checkpoint at the log end of the current file",
       [](AMBX_DB_HDR &h) {
         h.ui32RflLastCPFileNum = 3;
         h.ui32RflLastCPOffset = 0x2200;
       },
       nullptr},
      {"a current file without packets and the checkpoint at its start",
       [](AMBX_DB_HDR &h) {
         // A log end of 0 means that the current file has no packets yet. The checkpoint may then
         // stand at 512, right behind the file's header, but no further: the case with 0x400 below
         // is refused.
         h.ui32RflLastTransOffset = 0;
         h.ui32RflLastCPFileNum = 3;
         h.ui32RflLastCPOffset = 512;
       },
       nullptr},
      {"rollback images in the log's later files",
       [](AMBX_DB_HDR &h) {
         // Rollback addresses are ordered by file first, then by offset. The end 0x2801 is offset
         // 0x2000 of file 2049, so it comes after offset 0x5000 of file 0 although the plain
         // number is smaller.
         h.ui32RblFirstCPBlkAddr = 0x5000;
         h.ui32RblEOF = 0x2000 + 2049;
       },
       nullptr},
      {"a logical end at the start of file 2", [](AMBX_DB_HDR &h) { h.ui32LogicalEOF = 2; },
       nullptr},
      {"block size", [](AMBX_DB_HDR &h) { h.ui16BlockSize = 6000; },
       "block size (offset 10) 6000 is neither 4096 nor 8192"},
      {"maximum file size", [](AMBX_DB_HDR &h) { h.ui32MaxFileSize = 0x12345; },
       "maximum file size (offset 100) 0x12345"},
      {"no current log file", [](AMBX_DB_HDR &h) { h.ui32RflCurrFileNum = 0; },
       "current log file (offset 20) is 0"},
      {"a log end inside the file's header", [](AMBX_DB_HDR &h) { h.ui32RflLastTransOffset = 100; },
       "log end (offset 36) 0x64 lies outside"},
      {"a log end past a log file's largest offset",
       [](AMBX_DB_HDR &h) { h.ui32RflLastTransOffset = 0xFFFD0000; },
       "log end (offset 36) 0xFFFD0000"},
      {"the checkpoint's file after the current one",
       [](AMBX_DB_HDR &h) { h.ui32RflLastCPFileNum = 4; },
       "last checkpoint's log file (offset 40) 4 is not one from 1 to the current log file "
       "(offset 20) 3"},
      {"no checkpoint file", [](AMBX_DB_HDR &h) { h.ui32RflLastCPFileNum = 0; },
       "last checkpoint's log file (offset 40) 0"},
      {"the checkpoint's offset inside the file's header",
       [](AMBX_DB_HDR &h) { h.ui32RflLastCPOffset = 12; },
       "last checkpoint's log offset (offset 44) 0xC lies outside"},
      {"the checkpoint past the log end in the current file",
       [](AMBX_DB_HDR &h) {
         // The offset is held against the log end only when the checkpoint lies in the current
         // file; in an earlier file the log end says nothing about it.
         h.ui32RflLastCPFileNum = 3;
         h.ui32RflLastCPOffset = 0x2400;
       },
       "last checkpoint's log offset (offset 44) 0x2400 lies past the log end (offset 36) 0x2200"},
      {"the checkpoint past a current file without packets",
       [](AMBX_DB_HDR &h) {
         h.ui32RflLastTransOffset = 0;
         h.ui32RflLastCPFileNum = 3;
         h.ui32RflLastCPOffset = 0x400;
       },
       "last checkpoint's log offset (offset 44) 0x400 lies past the log end (offset 36) 0x0"},
      {"the checkpoint's file deleted", [](AMBX_DB_HDR &h) { h.ui32RflLastFileNumDeleted = 2; },
       "last log file deleted (offset 32) 2 is not before the last checkpoint's log file "
       "(offset 40) 2"},
      {"the checkpoint's transaction after the last commit",
       [](AMBX_DB_HDR &h) { h.ui64RflLastCPTransID = 51; },
       "last checkpoint's transaction (offset 48) 51 is after the last committed one (offset 64) "
       "50"},
      {"the rollback log ending in the header's block", [](AMBX_DB_HDR &h) { h.ui32RblEOF = 0; },
       "rollback log end (offset 80) 0x0 is not a rollback-log address"},
      {"the rollback log ending in a data file", [](AMBX_DB_HDR &h) { h.ui32RblEOF = 0x5001; },
       "rollback log end (offset 80) 0x5001"},
      {"the rollback log ending between blocks",
       [](AMBX_DB_HDR &h) {
         // The end 0x5000 is five blocks of 4096 but two and a half of 8192, so changing the block
         // size alone makes it invalid.
         h.ui16BlockSize = 8192;
         h.ui32RblFirstCPBlkAddr = 0x2000;
       },
       "rollback log end (offset 80) 0x5000"},
      {"the first rollback image past the log's end",
       [](AMBX_DB_HDR &h) { h.ui32RblFirstCPBlkAddr = 0x6000; },
       "first rollback image (offset 84) 0x6000 is not a rollback-log address up to the log's "
       "end (offset 80) 0x5000"},
      {"the logical end in the control file", [](AMBX_DB_HDR &h) { h.ui32LogicalEOF = 0x40000; },
       "logical end of file (offset 96) 0x40000 is not a data-file address"},
      {"the logical end in a rollback-log file",
       [](AMBX_DB_HDR &h) { h.ui32LogicalEOF = 0x1000 + 2048; },
       "logical end of file (offset 96) 0x1800"},
      {"the free list starting at the logical end",
       [](AMBX_DB_HDR &h) { h.ui32FirstAvailBlkAddr = 0x40001; },
       "free list head (offset 88) 0x40001 is not a data block below the logical end of file "
       "(offset 96) 0x40001"},
      {"the free list starting in the control file",
       [](AMBX_DB_HDR &h) { h.ui32FirstAvailBlkAddr = 0x3000; },
       "free list head (offset 88) 0x3000"},
      {"no first logical-file block", [](AMBX_DB_HDR &h) { h.ui32FirstLFBlkAddr = 0; },
       "first logical-file block (offset 92) 0x0 is not a data block"},
      {"the first logical-file block past the logical end",
       [](AMBX_DB_HDR &h) { h.ui32FirstLFBlkAddr = 0x41001; },
       "first logical-file block (offset 92) 0x41001"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    // Each case starts from the sound header, so damage does not add up.
    AMBX_DB_HDR hdr = base;
    c.damage(hdr);
    // Damage that restamps the checksum.
    hdr.ui32HdrCRC = ambCalcDbHdrChecksum(&hdr);
    AMBX_DB_HDR out;
    AMB_HDR_FINDING finding;
    // Keeps the text a valid string for the failure message even if the call reports nothing.
    strcpy(finding.szField, "-");
    ASSERT_TRUE(writeFileBytes(m_dir / "fields.db", &hdr, 512));
    IF_FileHdl *pHdl = nullptr;
    ASSERT_EQ(
        0, f_getFileSysPtr()->openFile((m_dir / "fields.db").c_str(), TK_OPEN_READ_WRITE, &pHdl));
    const RCODE rc = ambReadAndVerifyHdrInfo(nullptr, pHdl, &out, nullptr, &finding);
    pHdl->Release();
    if (!c.pszField) {
      EXPECT_EQ(TK_OK, rc);
      // The converted result must also pass the field check called directly, which accepts a null
      // finding.
      EXPECT_EQ(TK_OK, ambCheckHdrFields(&out, nullptr));
      continue;
    }
    EXPECT_EQ(DB_ERR_BAD_HDR_FIELD, rc);
    // Position 0 means that the finding begins with the expected text; a case may give just the
    // beginning, and the wording after it is free to change.
    EXPECT_EQ(0u, std::string(finding.szField).find(c.pszField)) << finding.szField;
    // Converted from the other byte order, the same finding.
    AMBX_DB_HDR other = swapped(hdr);
    other.ui32HdrCRC = 0;
    // swapped() only reversed the old checksum, which was taken over the unreversed bytes. It has
    // to be computed again over the reversed ones, or the image would fail before its fields are
    // looked at.
    other.ui32HdrCRC = __builtin_bswap32(ambCalcDbHdrChecksum(&other));
    AMB_HDR_FINDING again;
    EXPECT_EQ(DB_ERR_BAD_HDR_FIELD, ambVerifyHdrImage(&other, nullptr, &again));
    // Equal texts, values included, show that the fields are checked after conversion and not as
    // stored.
    EXPECT_STREQ(finding.szField, again.szField);
  }
}

// The header read through the file set's handle must match what a plain file handle gives,
// checksum included.
TEST_F(HdrFileTest, ThroughTheSuperFileHandle) {
  AMBX_DB_HDR good = goodHeader();
  const std::string path = m_dir / "set.db";
  ASSERT_TRUE(writeFileBytes(path, &good, 512));
  F_SuperFileClient *pClient = new F_SuperFileClient;
  ASSERT_EQ(0, pClient->setup(path.c_str(), nullptr, good.ui32MaxFileSize));
  F_SuperFileHdl *pSFile = new F_SuperFileHdl;
  ASSERT_EQ(0, pSFile->setup(pClient, nullptr, TK_OPEN_READ_WRITE | TK_OPEN_SHARED_USE, 0));
  AMBX_DB_HDR hdr;
  TKUINT32 ui32CRC = 0;
  EXPECT_EQ(0, ambGetHdrInfo(pSFile, &hdr, &ui32CRC));
  EXPECT_EQ(good.ui32HdrCRC, ui32CRC);
  EXPECT_EQ(0, memcmp(&good, &hdr, 512));
  // The handle was set up on the client, so it is released first, while the test still holds its
  // own reference to the client.
  pSFile->Release();
  pClient->Release();
}

TEST_F(HdrFileTest, ReadFailureIsCounted) {
  // A directory cannot be read as a file.
  IF_FileHdl *pHdl = nullptr;
  const std::string path = m_dir / "hdr.db";
  ASSERT_TRUE(writeFileBytes(path, "x", 1));
  ASSERT_EQ(0, f_getFileSysPtr()->openFile(path.c_str(), TK_OPEN_READ_WRITE, &pHdl));
  // Closed but not yet released: the object can still be called, and the read on it fails.
  pHdl->closeFile();
  // Zeroed, so that the counts below come from this one read. The failure must both add to the
  // error count and set the flag that says there are statistics.
  AMBX_DB_STATS stats{};
  AMBX_DB_HDR hdr;
  EXPECT_NE(0, ambReadAndVerifyHdrInfo(&stats, pHdl, &hdr, nullptr));
  EXPECT_EQ(1u, stats.ui64HdrReadErrors);
  EXPECT_EQ(1u, stats.bHaveStats);
  pHdl->Release();
}

} // namespace
