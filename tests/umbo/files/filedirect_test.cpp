// Direct I/O through the bounce buffer, on handles whose descriptors refuse
// misaligned transfers as an O_DIRECT device does (simulated through the
// system-call seam), plus one real O_DIRECT round trip where the file
// system allows it.
#include "support/umbo_file_fixture.h"

#include <errno.h>

#include <random>

using umbo_test::FakeIOBuffer;
using umbo_test::readRaw;
using umbo_test::ScratchDir;
using umbo_test::writeRaw;

namespace {

const TKUINT64 kMiB = 1024 * 1024;

// Byte i is i * 131 + seed * 17 + i / 512, cut to eight bits. Without the last term every 256
// bytes would repeat and all sectors would look alike. With seed 1, byte 0 is 17 and byte 512 is
// 18, so data that lands one sector off is noticed.
std::string pattern(size_t len, unsigned seed) {
  std::string s(len, 0);
  for (size_t i = 0; i < len; i++) {
    s[i] = (char)((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
  }
  return s;
}

// Memory at a chosen distance from a page boundary.
class Misaligned {
public:
  // Rounding the base up to a page uses at most 4095 bytes, so the extra 4096 leaves room for
  // shift + len. A base of 0x1010 becomes 0x2000, and a shift of 3 then gives 0x2003. A shift of 0
  // gives page-aligned memory.
  Misaligned(size_t len, size_t shift) : m_mem(len + shift + 4096) {
    uintptr_t base = (uintptr_t)m_mem.data();
    base = (base + 4095) & ~(uintptr_t)4095;
    m_p = (char *)base + shift;
  }
  char *get() { return m_p; }

private:
  std::vector<char> m_mem;
  // Points into m_mem, so it is valid only while this object lives and the vector keeps its
  // storage.
  char *m_p;
};

// Fixture whose handles pass the direct I/O checks on any host: the descriptors are simulated and
// the kernel version is overridden. Both are process-wide settings, so TearDown puts them back for
// the tests that follow.
class DirectTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The reset goes first so that nothing it clears can undo the simulation switched on right
    // after it.
    f_fileSysCallsReset();
    f_fileSetSimulatedDirect(true);
    m_uiMajor = gv_uiLinuxMajorVer;
    // Direct I/O is refused on kernels up to 2.6.4. A major version of 6 passes that check
    // whatever the host's minor and revision are.
    gv_uiLinuxMajorVer = 6;
    ASSERT_TRUE(m_dir.ok());
  }
  void TearDown() override {
    // Null when a test stopped before openWith made the handle. The release comes before the
    // reset, so the file is closed under the same system-call setup it was opened with.
    if (m_pHdl) {
      m_pHdl->Release();
    }
    gv_uiLinuxMajorVer = m_uiMajor;
    f_fileSysCallsReset();
  }
  std::string path() const { return m_dir / "direct.dat"; }

  // A direct handle on a file holding the given bytes.
  void openWith(const std::string &contents, TKUINT uiExtra = 0) {
    // Call this once per test: a second call would replace m_pHdl, and TearDown releases only the
    // last one. The file is written first and then opened, not created, because a create would
    // truncate it.
    ASSERT_TRUE(writeRaw(path(), contents));
    m_pHdl = new F_FileHdl;
    ASSERT_EQ(TK_OK,
              m_pHdl->openFile(path().c_str(), TK_OPEN_READ_WRITE | TK_OPEN_DIRECT | uiExtra));
    // An open that cannot have direct I/O still succeeds as a buffered handle. Without this check
    // the tests could pass without ever reaching the bounce buffer.
    ASSERT_TRUE(m_pHdl->canDoDirectIO());
  }

  // Tmpfs keeps the many synchronous writes of these tests quick.
  ScratchDir m_dir{"/dev/shm"};
  F_FileHdl *m_pHdl = nullptr;
  TKUINT m_uiMajor = 0;
};

// Runs 3000 random transfers against the file and against image, a string that models what the
// file must hold. Each operation derives its expected status, count and position from the model
// alone, so the rules for refusal, padding and end of file are spelled out here.
TEST_F(DirectTest, ModelOfRandomMisalignedTransfers) {
  openWith("");
  std::string image;
  // A fixed seed repeats the same sequence on each run with the same standard library, so a
  // failing offset and length can be reproduced.
  std::mt19937 rng(20261214);
  auto pick = [&](TKUINT64 lo, TKUINT64 hi) {
    return std::uniform_int_distribution<TKUINT64>(lo, hi)(rng);
  };
  unsigned uiRefused = 0;
  unsigned uiWrites = 0;
  unsigned uiReads = 0;

  for (int batch = 0; batch < 60; batch++) {
    for (int op = 0; op < 50; op++) {
      // The first operation has to be a write, since there is nothing to read yet.
      const bool bWrite = image.empty() || pick(0, 1) == 0;
      // Offsets reach up to 1500 bytes past the end, nearly three sectors, so reads and writes
      // that start beyond the file occur too. The cap of 1 MiB on the offset keeps the file small
      // enough to compare after each batch.
      TKUINT64 ui64Off = pick(0, std::min<TKUINT64>(image.size() + 1500, kMiB));
      // Now and then aligned, to mix direct and bounced passes.
      if (pick(0, 4) == 0) {
        ui64Off &= ~(TKUINT64)511;
      }
      // One length in six lies between 65000 and 140000, around one to two bounce chunks of 65536
      // bytes. The others stay within a few sectors.
      TKUINT uiLen = (TKUINT)(pick(0, 5) == 0 ? pick(65000, 140000) : pick(1, 3000));
      if (pick(0, 4) == 0) {
        uiLen = (uiLen + 511) & ~511u;
      }
      // Offset, length and memory address are aligned independently of each other, so a transfer
      // may be misaligned in one, two or all three of them.
      const size_t shift = pick(0, 3) == 0 ? 0 : (size_t)pick(1, 511);
      Misaligned mem(uiLen, shift);

      if (bWrite) {
        const std::string data = pattern(uiLen, batch * 100 + op);
        memcpy(mem.get(), data.data(), uiLen);
        // A value no outcome expects by default, so a call that leaves the count unset is caught.
        TKUINT uiDone = 7;
        const RCODE rc = m_pHdl->write(ui64Off, uiLen, mem.get(), &uiDone);
        const TKUINT64 ui64SectorStart = ui64Off & ~(TKUINT64)511;
        // A misaligned start needs the old bytes in front of the data, so its first sector must
        // lie fully in the file. With 1024 bytes, a write at 700 is fine (sector 512 to 1023),
        // while one at 1100 needs 1024 to 1535 and is refused. The model stays unchanged then.
        if ((ui64Off & 511) && ui64SectorStart + 512 > image.size()) {
          // The sector in front of the data is not in the file whole.
          ASSERT_EQ(TK_ERR_FILE_EOF, rc) << "write " << ui64Off << "+" << uiLen;
          ASSERT_EQ(0u, uiDone);
          uiRefused++;
          continue;
        }
        ASSERT_EQ(TK_OK, rc) << "write " << ui64Off << "+" << uiLen;
        ASSERT_EQ(uiLen, uiDone);
        // Writes cover whole sectors, so the file ends on a sector boundary. A write of 100 bytes
        // at 700 ends at 800, which rounds up to 1024.
        const TKUINT64 ui64End = ((ui64Off + uiLen) + 511) & ~(TKUINT64)511;
        if (image.size() < ui64End) {
          // The zeros stand for both a gap before the data and the padding behind it. Growing
          // first also guarantees that the replace below finds its whole range.
          image.resize(ui64End, '\0');
        }
        image.replace(ui64Off, uiLen, data);
        TKUINT64 ui64Pos = 0;
        m_pHdl->tell(&ui64Pos);
        // The handle's position follows the sectors written, not the caller's length.
        ASSERT_EQ(ui64End, ui64Pos);
        uiWrites++;
      } else {
        memset(mem.get(), 0x5A, uiLen);
        TKUINT uiDone = 7;
        const RCODE rc = m_pHdl->read(ui64Off, uiLen, mem.get(), &uiDone);
        // Tested before subtracting, because the sizes are unsigned and an offset past the end
        // would wrap around.
        const TKUINT64 ui64Have = ui64Off < image.size() ? image.size() - ui64Off : 0;
        const TKUINT uiWant = (TKUINT)std::min<TKUINT64>(uiLen, ui64Have);
        ASSERT_EQ(uiWant < uiLen ? TK_ERR_FILE_EOF : TK_OK, rc)
            << "read " << ui64Off << "+" << uiLen << " of " << image.size();
        ASSERT_EQ(uiWant, uiDone);
        // For an offset past the end uiWant is 0. The min still keeps the pointer within the
        // string.
        ASSERT_EQ(
            0, memcmp(mem.get(), image.data() + std::min<TKUINT64>(ui64Off, image.size()), uiWant));
        // Nothing beyond what was delivered is touched.
        for (TKUINT i = uiWant; i < uiLen; i++) {
          ASSERT_EQ(0x5A, (unsigned char)mem.get()[i]);
        }
        uiReads++;
      }
    }
    // Reads the whole file outside the handle, which also finds stray writes in places that no
    // random read happened to visit.
    ASSERT_EQ(image, readRaw(path())) << "after batch " << batch;
  }
  // The run covered every kind of outcome.
  EXPECT_GT(uiRefused, 0u);
  // About half of the 3000 operations fall on each side, so 500 leaves a wide margin and still
  // fails if one branch is hardly taken.
  EXPECT_GT(uiWrites, 500u);
  EXPECT_GT(uiReads, 500u);
  EXPECT_LE(f_fileLargestTransfer(), 140000u);
}

TEST_F(DirectTest, AWriteKeepsTheRestOfItsSectors) {
  const std::string before = pattern(2048, 1);
  openWith(before);
  // The 100 bytes fill only part of the sector from 1024 to 1535. The other 412 bytes must be read
  // first and written back unchanged.
  ASSERT_EQ(TK_OK, m_pHdl->write(1024, 100, std::string(100, 'W').data(), nullptr));
  const std::string after = readRaw(path());
  ASSERT_EQ(2048u, after.size());
  EXPECT_EQ(before.substr(0, 1024), after.substr(0, 1024));
  EXPECT_EQ(std::string(100, 'W'), after.substr(1024, 100));
  EXPECT_EQ(before.substr(1124, 1536 - 1124), after.substr(1124, 1536 - 1124));
  EXPECT_EQ(before.substr(1536), after.substr(1536));
  TKUINT64 ui64Pos;
  m_pHdl->tell(&ui64Pos);
  // 1024 + 100 rounded up to the next sector.
  EXPECT_EQ(1536u, ui64Pos);
}

TEST_F(DirectTest, ALastSectorThatEndsTheFileKeepsItsBytes) {
  // The file ends inside the sector that the write's data ends in.
  const std::string before = pattern(1000, 2);
  openWith(before);
  // The data ends at 600, in the sector from 512 to 1023, of which the file holds only 488 bytes.
  // Bytes 600 to 999 must survive that short read, and the last 24 are filled with zeros.
  ASSERT_EQ(TK_OK, m_pHdl->write(0, 600, std::string(600, 'N').data(), nullptr));
  const std::string after = readRaw(path());
  ASSERT_EQ(1024u, after.size());
  EXPECT_EQ(std::string(600, 'N'), after.substr(0, 600));
  EXPECT_EQ(before.substr(600), after.substr(600, 400));
  EXPECT_EQ(std::string(24, '\0'), after.substr(1000));
}

TEST_F(DirectTest, ReadsAndWritesBeyondTheEnd) {
  openWith(pattern(1024, 3));
  char buf[300];
  memset(buf, 'u', sizeof(buf));
  TKUINT uiDone = 9;
  EXPECT_EQ(TK_ERR_FILE_EOF, m_pHdl->read(2048 + 100, 200, buf, &uiDone));
  EXPECT_EQ(0u, uiDone);
  EXPECT_EQ(std::string(300, 'u'), std::string(buf, 300));

  // Misaligned, with its first sector past the end: refused, nothing lost.
  EXPECT_EQ(TK_ERR_FILE_EOF, m_pHdl->write(2048 + 100, 50, "data", &uiDone));
  EXPECT_EQ(0u, uiDone);
  EXPECT_EQ(pattern(1024, 3), readRaw(path()));

  // Aligned past the end: the gap reads as zeros.
  ASSERT_EQ(TK_OK, m_pHdl->write(2048, 10, "0123456789", &uiDone));
  const std::string after = readRaw(path());
  // The ten bytes take a whole sector: 2048 + 512 = 2560.
  ASSERT_EQ(2560u, after.size());
  EXPECT_EQ(std::string(1024, '\0'), after.substr(1024, 1024));
  EXPECT_EQ("0123456789", after.substr(2048, 10));
}

TEST_F(DirectTest, LargeMisalignedWritesGoInBounceBufferChunks) {
  openWith(pattern(4096, 4));
  const std::string data = pattern(200000, 5);
  // The offset of 512 used below is aligned, so it is the address, three bytes off a page, and the
  // uneven length that force the bounce buffer.
  Misaligned mem(data.size(), 3);
  memcpy(mem.get(), data.data(), data.size());
  // Direct handles are asynchronous: the chunks are submitted and waited for.
  const unsigned uiWritesBefore = f_fileCallCount(FSC_AIO_WRITE);
  TKUINT uiDone = 0;
  ASSERT_EQ(TK_OK, m_pHdl->write(512, (TKUINT)data.size(), mem.get(), &uiDone));
  EXPECT_EQ(data.size(), uiDone);
  EXPECT_LE(f_fileLargestTransfer(), 65536u);
  EXPECT_EQ(4u, f_fileCallCount(FSC_AIO_WRITE) - uiWritesBefore); // 200000 / 65536 rounded up
  const std::string after = readRaw(path());
  EXPECT_EQ(pattern(4096, 4).substr(0, 512), after.substr(0, 512));
  EXPECT_EQ(data, after.substr(512, data.size()));

  // A failure in the third chunk counts the caller bytes of the first two.
  F_FileFault fault = f_fileFaultInit(FSC_AIO_WRITE);
  // Counted from the moment the fault is added: the four submissions made above do not use it up.
  fault.uiNth = 3;
  fault.iErrno = ENOSPC;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  EXPECT_EQ(TK_ERR_DISK_FULL, m_pHdl->write(512, (TKUINT)data.size(), mem.get(), &uiDone));
  // Chunks one and two were complete, so 131072 caller bytes count although the call failed.
  EXPECT_EQ(2u * 65536, uiDone);

  // Reads split the same way.
  Misaligned back(data.size(), 77);
  // The failed write carried the same bytes that were already in the file, so the contents still
  // equal data whichever chunks got through.
  ASSERT_EQ(TK_OK, m_pHdl->read(512, (TKUINT)data.size(), back.get(), &uiDone));
  EXPECT_EQ(0, memcmp(back.get(), data.data(), data.size()));
  EXPECT_LE(f_fileLargestTransfer(), 65536u);
}

TEST_F(DirectTest, PreExtensionGrowsAheadOfWrites) {
  openWith(pattern(4096, 6));
  m_pHdl->setExtendSize(8 * kMiB);
  m_pHdl->setMaxAutoExtendSize(1024 * kMiB);

  TKUINT64 ui64Size = 0, ui64Add = 99;
  ASSERT_EQ(TK_OK, m_pHdl->getPreWriteExtendSize(4096, 512, &ui64Size, &ui64Add));
  EXPECT_EQ(4096u, ui64Size);
  // The whole extension step is added to the current end of 4096, although the write itself needs
  // just 512 bytes.
  EXPECT_EQ(8 * kMiB, ui64Add);
  // Within the file nothing is added.
  ASSERT_EQ(TK_OK, m_pHdl->getPreWriteExtendSize(0, 4096, &ui64Size, &ui64Add));
  EXPECT_EQ(0u, ui64Add);

  ASSERT_EQ(TK_OK, m_pHdl->write(4096, 512, std::string(512, 'e').data(), nullptr));
  m_pHdl->size(&ui64Size);
  // The file grows before the data goes in, so the 512 bytes lie inside the 8 MiB and do not add
  // to them.
  EXPECT_EQ(4096 + 8 * kMiB, ui64Size);
  const std::string after = readRaw(path());
  EXPECT_EQ(std::string(512, 'e'), after.substr(4096, 512));
  EXPECT_EQ(std::string(1024, '\0'), after.substr(4608, 1024));

  // The maximum caps the growth, rounded down to whole sectors.
  m_pHdl->setMaxAutoExtendSize(4096 + 8 * kMiB + 1000);
  ASSERT_EQ(TK_OK, m_pHdl->getPreWriteExtendSize(4096 + 8 * kMiB, 512, &ui64Size, &ui64Add));
  // The maximum leaves 1000 bytes of room, of which one whole sector fits.
  EXPECT_EQ(512u, ui64Add);

  // A maximum below the current size adds nothing.
  m_pHdl->setMaxAutoExtendSize(2048);
  ASSERT_EQ(TK_OK, m_pHdl->write(4096 + 8 * kMiB, 512, std::string(512, 'f').data(), nullptr));
  m_pHdl->size(&ui64Size);
  // Only the write itself lengthens the file here, by its 512 bytes.
  EXPECT_EQ(4096 + 8 * kMiB + 512, ui64Size);

  // A failing size is returned before anything is written.
  m_pHdl->setMaxAutoExtendSize(1024 * kMiB);
  F_FileFault fault = f_fileFaultInit(FSC_FSTAT);
  fault.iErrno = EBADF;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  const unsigned uiWrites = f_fileCallCount(FSC_PWRITE);
  EXPECT_EQ(TK_ERR_SIZE_FAILED,
            m_pHdl->write(ui64Size, 512, std::string(512, 'g').data(), nullptr));
  EXPECT_EQ(uiWrites, f_fileCallCount(FSC_PWRITE));
}

TEST_F(DirectTest, AlignedOnlyRefusesBeforeAnyTransfer) {
  openWith(pattern(4096, 7), TK_OPEN_ALIGNED_ONLY);
  Misaligned mem(4096, 0);
  const unsigned uiReads = f_fileCallCount(FSC_PREAD);
  const unsigned uiWrites = f_fileCallCount(FSC_PWRITE);
  TKUINT uiDone = 5;
  // Each of the three refusals breaks one rule: first the length, then the offset, then the memory
  // address. The count is still set to 0.
  EXPECT_EQ(TK_ERR_MISALIGNED_IO, m_pHdl->read(0, 100, mem.get(), &uiDone));
  EXPECT_EQ(0u, uiDone);
  EXPECT_EQ(TK_ERR_MISALIGNED_IO, m_pHdl->read(100, 512, mem.get(), &uiDone));
  EXPECT_EQ(TK_ERR_MISALIGNED_IO, m_pHdl->write(0, 512, mem.get() + 1, &uiDone));
  EXPECT_EQ(uiReads, f_fileCallCount(FSC_PREAD));
  EXPECT_EQ(uiWrites, f_fileCallCount(FSC_PWRITE));

  ASSERT_EQ(TK_OK, m_pHdl->read(512, 1024, mem.get(), &uiDone));
  EXPECT_EQ(1024u, uiDone);
  EXPECT_EQ(0, memcmp(mem.get(), pattern(4096, 7).data() + 512, 1024));
  ASSERT_EQ(TK_OK, m_pHdl->write(1024, 512, mem.get(), &uiDone));
}

TEST_F(DirectTest, BufferCompletionRules) {
  openWith(pattern(8192, 8));

  // Misaligned with a buffer: pending before the first chunk is written,
  // completed once, with that chunk's status.
  FakeIOBuffer buf(100000);
  memcpy(buf.getBufferPtr(), pattern(100000, 9).data(), 100000);
  // Both write routes are summed, so the comparison with m_uiWritesAtPending holds whichever one
  // the handle takes.
  const unsigned uiWrites = f_fileCallCount(FSC_PWRITE) + f_fileCallCount(FSC_AIO_WRITE);
  TKUINT uiDone = 0;
  // With no data pointer the bytes come from the buffer itself. The write starts at sector 512, so
  // 188 kept bytes and 100000 new ones make 100188, which needs two chunks.
  ASSERT_EQ(TK_OK, m_pHdl->directWrite(700, 100000, nullptr, &buf, &uiDone));
  EXPECT_EQ(100000u, uiDone);
  EXPECT_EQ(1u, buf.m_uiPendings);
  EXPECT_EQ(uiWrites, buf.m_uiWritesAtPending);
  EXPECT_EQ(1u, buf.m_uiCompletions);
  EXPECT_TRUE(buf.isComplete());
  EXPECT_FALSE(buf.isPending());
  EXPECT_EQ(TK_OK, buf.getCompletionCode());
  EXPECT_EQ(pattern(100000, 9), readRaw(path()).substr(700, 100000));

  // The first chunk fails: the buffer hears that status.
  F_FileFault fault = f_fileFaultInit(FSC_AIO_RETURN);
  // The write completes short. It began at sector 0, so the 100 bytes that got through all lie
  // before the caller's data at offset 100, and the count is 0.
  fault.maxBytes = 100;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  FakeIOBuffer failBuf(4096);
  EXPECT_EQ(TK_ERR_DISK_FULL, m_pHdl->directWrite(100, 1000, nullptr, &failBuf, &uiDone));
  EXPECT_EQ(0u, uiDone);
  EXPECT_EQ(TK_ERR_DISK_FULL, failBuf.getCompletionCode());
  EXPECT_EQ(1u, failBuf.m_uiCompletions);

  // A later chunk fails: the buffer already has the first chunk's status.
  fault = f_fileFaultInit(FSC_AIO_WRITE);
  fault.uiNth = 2;
  fault.iErrno = EBADF;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  FakeIOBuffer laterBuf(100000);
  EXPECT_EQ(TK_ERR_WRITE_FAILED, m_pHdl->directWrite(700, 100000, nullptr, &laterBuf, &uiDone));
  // The buffer reports success although the call failed. A caller that splits a write this way
  // must look at the return code and not rely on the buffer alone.
  EXPECT_EQ(TK_OK, laterBuf.getCompletionCode());
  EXPECT_EQ(1u, laterBuf.m_uiCompletions);

  // Aligned: the buffer goes down whole and completes with the write.
  FakeIOBuffer aligned(4096);
  memset(aligned.getBufferPtr(), 'A', 4096);
  ASSERT_EQ(TK_OK, m_pHdl->directWrite(4096, 4096, nullptr, &aligned, &uiDone));
  EXPECT_EQ(4096u, uiDone);
  // An aligned write may still be under way when the call returns, so wait before checking the
  // completion or the file.
  EXPECT_EQ(TK_OK, aligned.waitToComplete());
  EXPECT_EQ(1u, aligned.m_uiPendings);
  EXPECT_EQ(1u, aligned.m_uiCompletions);
  EXPECT_EQ(std::string(4096, 'A'), readRaw(path()).substr(4096, 4096));

  // A data pointer that is not the buffer's memory.
  char other[16];
  FakeIOBuffer mismatch(4096);
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, m_pHdl->directWrite(0, 16, other, &mismatch, &uiDone));
  // Refused before the buffer is marked pending or completed. lowLevelRead differs: it completes a
  // mismatched buffer with the error.
  EXPECT_FALSE(mismatch.touched());

  // Reads into a buffer on a direct handle.
  FakeIOBuffer readBuf(4096);
  ASSERT_EQ(TK_OK, m_pHdl->read(4096, 4096, &readBuf));
  EXPECT_EQ(TK_OK, readBuf.waitToComplete());
  EXPECT_EQ(0, memcmp(readBuf.getBufferPtr(), std::string(4096, 'A').data(), 4096));
  EXPECT_EQ(TK_OK, readBuf.getCompletionCode());
}

TEST_F(DirectTest, DirectCallsNeedAnOpenDirectHandleAndALength) {
  openWith(pattern(1024, 10));
  char buf[16];
  TKUINT uiDone = 3;
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, m_pHdl->directRead(0, 0, buf, nullptr, &uiDone));
  EXPECT_EQ(0u, uiDone);
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, m_pHdl->directWrite(0, 0, buf, nullptr, &uiDone));

  F_FileHdl plain;
  ASSERT_EQ(TK_OK, plain.openFile(path().c_str(), TK_OPEN_READ_WRITE));
  // The same file opened without TK_OPEN_DIRECT: the direct calls go by the handle's own mode, and
  // the last call shows that a closed handle is refused as well.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, plain.directRead(0, 10, buf, nullptr, &uiDone));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, plain.directWrite(0, 10, buf, nullptr, &uiDone));
  plain.closeFile();
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, plain.directRead(0, 10, buf, nullptr, &uiDone));
}

TEST(FileDirectReal, RoundTripWhereTheFileSystemAllowsIt) {
  // Drops any simulation, as this test wants the system's own O_DIRECT. It also leaves the kernel
  // version at the host's value.
  f_fileSysCallsReset();
  ScratchDir dir("/tmp");
  ASSERT_TRUE(dir.ok());
  F_FileHdl hdl;
  ASSERT_EQ(TK_OK, hdl.createFile((dir / "real.dat").c_str(), TK_OPEN_READ_WRITE | TK_OPEN_DIRECT));
  // The create succeeds even when O_DIRECT is refused, so the handle has to be asked.
  if (!hdl.canDoDirectIO()) {
    GTEST_SKIP() << "this file system does not take O_DIRECT";
  }
  const std::string data = pattern(5000, 11);
  Misaligned src(data.size(), 13);
  memcpy(src.get(), data.data(), data.size());
  TKUINT uiDone = 0;
  ASSERT_EQ(TK_OK, hdl.write(0, (TKUINT)data.size(), src.get(), &uiDone));
  // Lies inside the sector from 512 to 1023, so a real device sector is read, changed and written
  // back.
  ASSERT_EQ(TK_OK, hdl.write(700, 20, "twenty bytes of text", &uiDone));
  std::string want = data;
  want.replace(700, 20, "twenty bytes of text");

  Misaligned dst(4000, 29);
  // Offset 123, length 4000 and an address 29 bytes off a page are all misaligned.
  ASSERT_EQ(TK_OK, hdl.read(123, 4000, dst.get(), &uiDone));
  EXPECT_EQ(4000u, uiDone);
  EXPECT_EQ(0, memcmp(dst.get(), want.data() + 123, 4000));
  EXPECT_EQ(TK_OK, hdl.flush());
  hdl.closeFile();
  const std::string onDisk = readRaw(dir / "real.dat");
  // 5000 bytes take ten sectors, so 120 bytes of padding follow the data.
  ASSERT_EQ(5120u, onDisk.size());
  EXPECT_EQ(want, onDisk.substr(0, 5000));
}

} // namespace
