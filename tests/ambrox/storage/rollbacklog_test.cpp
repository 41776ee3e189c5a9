// The rollback log over real files: where images go, reading them back,
// physical rollback and the header writer.
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/rollbacklog.h"
#include "support/storage_env.h"
#include "umbo/files/file_seam.h"

namespace {

using storage_test::ScratchDir;

// Block 0 of file 0 is kept for the database header, so the logs in these tests start at offset
// kBlk.
constexpr TKUINT kBlk = 4096;

// A file set with small files (a few blocks each) and a log writer on it.
class RollbackLog : public storage_test::ToolkitTest {
protected:
  // Four blocks per file: file 0 has room for three images after its first block, and each log
  // file from 2048 up holds four. The expected addresses below depend on this.
  void SetUp() override { open(4 * kBlk); }
  void TearDown() override {
    // The hooks are cleared before close, so a rule left by a test that stopped at an assertion
    // cannot make the closing I/O fail.
    f_fileSysCallsReset();
    close();
  }
  // Builds the chain from the bottom up: the client names the files, the handle does I/O through
  // the client, and the log state takes its buffers from the manager. A failed assertion returns
  // from this helper alone, leaving the later members null, which close allows for.
  void open(TKUINT uiMaxFileSize) {
    ASSERT_TRUE(m_dir.ok());
    m_uiMaxFileSize = uiMaxFileSize;
    m_pClient = new F_SuperFileClient;
    ASSERT_EQ(0, m_pClient->setup((m_dir / "rb.db").c_str(), nullptr, uiMaxFileSize));
    m_pSFile = new F_SuperFileHdl;
    ASSERT_EQ(0, m_pSFile->setup(m_pClient, nullptr, TK_OPEN_READ_WRITE | TK_OPEN_SHARED_USE,
                                 TK_OPEN_READ_WRITE | TK_OPEN_SHARED_USE));
    ASSERT_EQ(0, AmbAllocIOBufferMgr(1024, 0x400000, false, &m_pBufMgr));
    m_pState = new F_RollbackLogState;
    m_pState->uiBlockSize = m_uiBlk;
    m_pState->uiMaxFileSize = uiMaxFileSize;
    m_pState->pBufferMgr = m_pBufMgr;
    m_stats = AMBX_DB_STATS{};
  }
  // Waits for pending I/O before releasing the manager, and releases the file handle after it,
  // because writes still under way use both the buffers and the handle. Each pointer is nulled so
  // that a test can close, change m_uiBlk and open again, with TearDown closing a second time.
  void close() {
    delete m_pState;
    m_pState = nullptr;
    if (m_pBufMgr) {
      m_pBufMgr->waitForAllPendingIO();
      m_pBufMgr->Release();
      m_pBufMgr = nullptr;
    }
    if (m_pSFile) {
      m_pSFile->Release();
      m_pSFile = nullptr;
    }
    if (m_pClient) {
      m_pClient->Release();
      m_pClient = nullptr;
    }
  }
  // Made afresh on each call, so it picks up the current block size. It points at m_stats, which
  // is how the tests see the read and checksum error counts.
  F_RollbackReader reader() {
    return F_RollbackReader{m_pSFile, m_uiBlk, m_uiMaxFileSize, &m_stats};
  }

  // A data-only block image whose body is filled with a byte.
  static std::vector<TKBYTE> image(TKUINT32 ui32Addr, TKUINT64 ui64TransId, TKBYTE fill,
                                   TKBYTE type = BLK_TYPE_DATA_ONLY, TKUINT uiAvail = 0,
                                   TKUINT uiBlk = kBlk) {
    // The fill covers the whole block and the header is then zeroed over its start. The last byte
    // thus still carries the fill, and the tests look there to tell which image a block came from.
    std::vector<TKBYTE> img(uiBlk, fill);
    AmbBlockHdrTag *pHdr = reinterpret_cast<AmbBlockHdrTag *>(img.data());
    memset(pHdr, 0, sizeof(*pHdr));
    pHdr->ui32BlkAddr = ui32Addr;
    pHdr->ui64TransID = ui64TransId;
    // Counts the unused bytes at the end of the block: with 4096-byte blocks, kBlk - 96 means that
    // 96 bytes are in use, header included.
    pHdr->ui16BlkBytesAvail = static_cast<TKUINT16>(uiAvail);
    pHdr->ui8BlkFlags = BLK_FLAG_NATIVE_ORDER;
    pHdr->ui8BlkType = type;
    return img;
  }
  // Appends an image; returns the address it went to.
  TKUINT32 append(const std::vector<TKBYTE> &img, bool bBefore, TKUINT32 *pui32LogEnd) {
    // Stands in for the header of the block's newer version. The writer stores the address of the
    // logged image in its ui32PriorBlkImgAddr, and append returns that. The log end is both input
    // and output, moving past the image.
    AmbBlockHdrTag newer = {};
    EXPECT_EQ(0, ambRblOutputBlock(m_pState, &m_stats, m_pSFile, img.data(), bBefore, true, nullptr,
                                   &newer, pui32LogEnd));
    return newer.ui32PriorBlkImgAddr;
  }
  // Images may still sit in the writer's buffer or in a write under way, so this has to run before
  // a test reads the log, rolls back or looks at the files.
  void finish() {
    ASSERT_EQ(0, ambRblFlushLogBuffer(m_pState, &m_stats, m_pSFile));
    ASSERT_EQ(0, m_pBufMgr->waitForAllPendingIO());
  }
  // Reads through stdio by path rather than through the handle under test. A file that does not
  // exist gives an empty string, so comparing before and after also works for a log file that was
  // not created.
  std::string fileBytes(TKUINT uiFileNum) {
    char szPath[AMB_PATH_BUF_SIZE];
    EXPECT_EQ(0, m_pClient->getFilePath(uiFileNum, szPath));
    std::string out;
    FILE *fp = fopen(szPath, "rb");
    if (!fp) {
      return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
      out.append(buf, n);
    }
    fclose(fp);
    return out;
  }
  // Writes directly to an address, bypassing the log. The flush comes before any look at the file
  // through fileBytes, which opens it separately.
  void writeRaw(TKUINT32 ui32Addr, const void *pv, TKUINT uiLen) {
    TKUINT uiDone = 0;
    ASSERT_EQ(0, m_pSFile->writeBlock(ui32Addr, uiLen, pv, &uiDone));
    ASSERT_EQ(0, m_pSFile->flush());
  }
  // Changes one byte of a file of the set in place.
  void poke(TKUINT uiFileNum, TKUINT uiOffset, TKBYTE value) {
    char szPath[AMB_PATH_BUF_SIZE];
    ASSERT_EQ(0, m_pClient->getFilePath(uiFileNum, szPath));
    // Mode r+b keeps the rest of the file, where wb would empty it. The value must differ from the
    // byte already there, or the image stays undamaged.
    FILE *fp = fopen(szPath, "r+b");
    ASSERT_NE(nullptr, fp);
    fseek(fp, uiOffset, SEEK_SET);
    fputc(value, fp);
    fclose(fp);
  }
  // Data file 1 with n blocks, block i filled with 0xA0 + i.
  std::string makeDataFile(TKUINT n) {
    for (TKUINT i = 0; i < n; i++) {
      std::vector<TKBYTE> img = image(ambBlockAddress(1, i * kBlk), 1, TKBYTE(0xA0 + i));
      // Puts the block in its on-disk form. Blocks that a rollback leaves alone are later passed
      // to ambPrepareBlockForUse too, and must pass it.
      EXPECT_EQ(0, ambPrepareBlockToWrite(kBlk, reinterpret_cast<AmbBlockHdrTag *>(img.data())));
      writeRaw(ambBlockAddress(1, i * kBlk), img.data(), kBlk);
    }
    // The snapshot serves as the state before a rollback. Calling this again in a loop also undoes
    // what the previous case restored.
    return fileBytes(1);
  }

  ScratchDir m_dir;
  TKUINT m_uiBlk = kBlk;
  TKUINT m_uiMaxFileSize = 0;
  F_SuperFileClient *m_pClient = nullptr;
  F_SuperFileHdl *m_pSFile = nullptr;
  IF_IOBufferMgr *m_pBufMgr = nullptr;
  F_RollbackLogState *m_pState = nullptr;
  AMBX_DB_STATS m_stats{};
};

// Seven images are three for file 0 and four for file 2048, so the log crosses one file boundary
// and ends exactly at the end of a full file.
TEST_F(RollbackLog, ImagesFillFileZeroThenStepToTheLogFiles) {
  TKUINT32 ui32End = kBlk;
  std::vector<TKUINT32> where;
  for (TKUINT i = 0; i < 7; i++) {
    where.push_back(
        append(image(ambBlockAddress(1, i * kBlk), 10 + i, TKBYTE(i)), i % 2 == 0, &ui32End));
  }
  finish();
  const std::vector<TKUINT32> expected = {
      ambBlockAddress(0, kBlk),       ambBlockAddress(0, 2 * kBlk), ambBlockAddress(0, 3 * kBlk),
      ambBlockAddress(2048, 0),       ambBlockAddress(2048, kBlk),  ambBlockAddress(2048, 2 * kBlk),
      ambBlockAddress(2048, 3 * kBlk)};
  EXPECT_EQ(expected, where);
  // The end stays at offset 4 * kBlk of the full file; the step to the next file is left to the
  // next append. The reader steps at once, which is why the two addresses differ at the end of
  // this test.
  EXPECT_EQ(ambBlockAddress(2048, 4 * kBlk), ui32End);
  EXPECT_EQ(4 * kBlk, fileBytes(0).size());
  EXPECT_EQ(4 * kBlk, fileBytes(2048).size());
  EXPECT_EQ(0u, m_stats.ui64RblWriteErrors);
  // The number of writes depends on how images are gathered in buffers, but two files need at
  // least one write each.
  EXPECT_GE(m_stats.ui64RblWrites, 2u);

  // Reading back follows the same step and reports each before-image flag.
  TKUINT32 ui32Addr = kBlk;
  std::vector<TKBYTE> buf(kBlk);
  for (TKUINT i = 0; i < 7; i++) {
    EXPECT_EQ(expected[i], ui32Addr);
    bool bBefore = false;
    ASSERT_EQ(0, ambRblReadImage(reader(), ui32End, &ui32Addr, buf.data(), &bBefore)) << i;
    const AmbBlockHdrTag *pHdr = reinterpret_cast<const AmbBlockHdrTag *>(buf.data());
    EXPECT_EQ(i % 2 == 0, bBefore) << i;
    // The before-image flag belongs to the log. The reader reports it through bBefore and clears
    // it from the header it hands back.
    EXPECT_EQ(0, pHdr->ui8BlkFlags & BLK_FLAG_BEFORE_IMAGE);
    EXPECT_EQ(ambBlockAddress(1, i * kBlk), pHdr->ui32BlkAddr);
    EXPECT_EQ(10u + i, pHdr->ui64TransID);
    EXPECT_EQ(TKBYTE(i), buf[kBlk - 1]);
  }
  // The address after the last image of a full file is the next file.
  EXPECT_EQ(ambBlockAddress(2049, 0), ui32Addr);
  // Address 2049:0 and log end 2048:16384 name the same place in the log, so a reading loop has to
  // stop with this comparison and not with a test for equality.
  EXPECT_TRUE(ambRblAtOrPastEnd(ui32Addr, ui32End));
  EXPECT_EQ(7u, m_stats.ui64RblReads);
}

TEST_F(RollbackLog, FileLimitAndBufferSizes) {
  // Past the last log file: nothing is written and the log end stays.
  TKUINT32 ui32End = ambBlockAddress(4095, 4 * kBlk);
  AmbBlockHdrTag newer = {};
  std::vector<TKBYTE> img = image(ambBlockAddress(1, 0), 3, 1);
  EXPECT_EQ(DB_ERR_DB_FULL, ambRblOutputBlock(m_pState, &m_stats, m_pSFile, img.data(), true, true,
                                              nullptr, &newer, &ui32End));
  EXPECT_EQ(ambBlockAddress(4095, 4 * kBlk), ui32End);
  // With no image stored, the newer header must not get a prior-image address.
  EXPECT_EQ(0u, newer.ui32PriorBlkImgAddr);
  TKUINT32 ui32Next = 0;
  EXPECT_EQ(DB_ERR_DB_FULL,
            ambRblNextAddress(ambBlockAddress(4095, 3 * kBlk), kBlk, m_uiMaxFileSize, &ui32Next));
  EXPECT_EQ(0,
            ambRblNextAddress(ambBlockAddress(4094, 3 * kBlk), kBlk, m_uiMaxFileSize, &ui32Next));
  EXPECT_EQ(ambBlockAddress(4095, 0), ui32Next);

  // A manager that cannot give 256 KiB: the request is halved down to what
  // it can give, never below one block.
  const struct {
    TKUINT uiMaxBytes;
    RCODE rc;
  } cases[] = {{2 * kBlk, TK_OK}, {kBlk, TK_OK}, {kBlk / 2, TK_ERR_MEM}};
  // Starting from 256 KiB, five halvings give 8 KiB and six give 4 KiB, which the first two
  // managers can supply. The third allows 2 KiB, less than one block, so each append fails with
  // TK_ERR_MEM and the log end stays at kBlk. Three successful appends fill file 0 exactly, from
  // kBlk to 4 * kBlk.
  for (const auto &c : cases) {
    IF_IOBufferMgr *pMgr = nullptr;
    ASSERT_EQ(0, AmbAllocIOBufferMgr(4, c.uiMaxBytes, false, &pMgr));
    m_pState->pBufferMgr = pMgr;
    ui32End = kBlk;
    newer = AmbBlockHdrTag{};
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(c.rc, ambRblOutputBlock(m_pState, &m_stats, m_pSFile, img.data(), true, true,
                                        nullptr, &newer, &ui32End))
          << c.uiMaxBytes;
    }
    // A buffer taken from pMgr may still hold images, so it is flushed and its I/O awaited before
    // that manager is released. After the failing case there is nothing to flush, and the call
    // still succeeds.
    EXPECT_EQ(0, ambRblFlushLogBuffer(m_pState, &m_stats, m_pSFile));
    EXPECT_EQ(0, pMgr->waitForAllPendingIO());
    if (c.rc == TK_OK) {
      EXPECT_EQ(4 * kBlk, ui32End);
    } else {
      EXPECT_EQ(kBlk, ui32End);
    }
    // The shared state must not keep a pointer to a manager that is about to be released.
    m_pState->pBufferMgr = m_pBufMgr;
    pMgr->Release();
  }
}

TEST_F(RollbackLog, DamagedOrMissingImages) {
  // The two images take blocks 1 and 2 of file 0, which puts the log end at 3 * kBlk.
  TKUINT32 ui32End = kBlk;
  append(image(ambBlockAddress(1, 0), 5, 1), true, &ui32End);
  append(image(ambBlockAddress(1, kBlk), 5, 2), true, &ui32End);
  finish();
  std::vector<TKBYTE> buf(kBlk);
  bool bBefore = false;

  // At the log end, and an image that would run past it.
  TKUINT32 ui32Addr = ui32End;
  EXPECT_EQ(DB_ERR_ROLLBACK_LOG_INCOMPLETE,
            ambRblReadImage(reader(), ui32End, &ui32Addr, buf.data(), &bBefore));
  // A later file than the end.
  ui32Addr = ambBlockAddress(2048, 0);
  EXPECT_EQ(DB_ERR_ROLLBACK_LOG_INCOMPLETE,
            ambRblReadImage(reader(), ui32End, &ui32Addr, buf.data(), &bBefore));

  // The file ends inside the second image: cut short.
  ASSERT_EQ(0, m_pSFile->truncateFile(0, 2 * kBlk + 100));
  // The log end still promises a whole image here, but 100 bytes of it are left. A short read is
  // reported as an incomplete log and not as a checksum error. The first image is untouched by the
  // cut and serves the next check.
  ui32Addr = 2 * kBlk;
  EXPECT_EQ(DB_ERR_ROLLBACK_LOG_INCOMPLETE,
            ambRblReadImage(reader(), ui32End, &ui32Addr, buf.data(), &bBefore));

  // A flipped byte in the first image.
  poke(0, kBlk + 2000, 0x55);
  ui32Addr = kBlk;
  // Taken just before the damaged read, so the check below concerns the count added by that read
  // alone.
  const TKUINT64 ui64Checks = m_stats.ui64RblCheckErrors;
  EXPECT_EQ(DB_ERR_BLOCK_CHECKSUM,
            ambRblReadImage(reader(), ui32End, &ui32Addr, buf.data(), &bBefore));
  EXPECT_EQ(ui64Checks + 1, m_stats.ui64RblCheckErrors);
}

// Rollback of a log built by the writer onto data file 1.
TEST_F(RollbackLog, WhichImagesApply) {
  // An abort goes by the flag and ignores the ids; recovery goes by the id and ignores the flag.
  // With checkpoint id 5, ids 4, 3, 5 and 2 apply and id 9 does not. Block 0 then has two images
  // that apply, and ends with 0x13 because images are written in log order and the later one wins.
  // With checkpoint id 3, ids 3 and 2 remain, for blocks 2 and 3.
  const struct {
    const char *pszName;
    bool bRecovery;
    TKUINT64 ui64CP;
    // Per block 0-3: the fill byte the block must end with (0 = unchanged).
    TKBYTE expect[4];
  } cases[] = {
      // Images: block 0 id 4 flagged, block 1 id 9 flagged, block 2 id 3
      // not flagged, block 0 again id 5 not flagged, block 3 id 2 flagged.
      {"abort applies flagged images only", false, 0, {0x10, 0x11, 0, 0x14}},
      {"recovery applies ids up to the checkpoint's", true, 5, {0x13, 0, 0x12, 0x14}},
      {"recovery with a low checkpoint id", true, 3, {0, 0, 0x12, 0x14}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::string before = makeDataFile(4);
    // Each case writes its log over the previous one from the same start. Five images run from
    // file 0 into file 2048, so the rollback has to step between files as well.
    TKUINT32 ui32End = kBlk;
    const TKUINT32 ui32Start = append(image(ambBlockAddress(1, 0), 4, 0x10), true, &ui32End);
    append(image(ambBlockAddress(1, kBlk), 9, 0x11), true, &ui32End);
    append(image(ambBlockAddress(1, 2 * kBlk), 3, 0x12), false, &ui32End);
    append(image(ambBlockAddress(1, 0), 5, 0x13), false, &ui32End);
    append(image(ambBlockAddress(1, 3 * kBlk), 2, 0x14), true, &ui32End);
    finish();
    ASSERT_EQ(0, ambRblPhysRollback(reader(), ui32End, ui32Start, c.bRecovery, c.ui64CP));
    const std::string after = fileBytes(1);
    ASSERT_EQ(before.size(), after.size());
    for (TKUINT i = 0; i < 4; i++) {
      const TKBYTE want = c.expect[i] ? c.expect[i] : TKBYTE(0xA0 + i);
      EXPECT_EQ(want, TKBYTE(after[i * kBlk + kBlk - 1])) << "block " << i;
      // What lands is a valid block of its own address.
      std::vector<TKBYTE> blk(after.begin() + i * kBlk, after.begin() + (i + 1) * kBlk);
      // Works on a copy, since ambPrepareBlockForUse takes a header it may change and the bytes in
      // after are still needed for the blocks that follow.
      AmbBlockHdrTag *pHdr = reinterpret_cast<AmbBlockHdrTag *>(blk.data());
      EXPECT_EQ(0, ambPrepareBlockForUse(kBlk, pHdr)) << i;
      EXPECT_EQ(ambBlockAddress(1, i * kBlk), pHdr->ui32BlkAddr);
      // A before-image flag that reached the data file would mark a live block as a log image.
      EXPECT_EQ(0, pHdr->ui8BlkFlags & BLK_FLAG_BEFORE_IMAGE);
    }
  }
}

TEST_F(RollbackLog, NothingToRollBack) {
  const std::string before = makeDataFile(2);
  // An empty log, or an abort whose transaction wrote no image.
  EXPECT_EQ(0, ambRblPhysRollback(reader(), kBlk, kBlk, false, 0));
  TKUINT32 ui32End = kBlk;
  append(image(ambBlockAddress(1, 0), 4, 0x10), true, &ui32End);
  finish();
  // Start address 0 means the transaction logged no image. The log does hold a flagged image for
  // block 0, left by other work, and it must not be applied: that would turn the block's fill from
  // 0xA0 into 0x10.
  EXPECT_EQ(0, ambRblPhysRollback(reader(), ui32End, 0, false, 0));
  EXPECT_TRUE(before == fileBytes(1));
}

// Images are checked and written one after the other, so a failure part-way leaves the earlier
// blocks already restored. Here block 0 holds its old image while blocks 1 and 2 are as before.
TEST_F(RollbackLog, DamagedImageStopsTheRollback) {
  const std::string before = makeDataFile(3);
  TKUINT32 ui32End = kBlk;
  const TKUINT32 ui32Start = append(image(ambBlockAddress(1, 0), 4, 0x10), true, &ui32End);
  const TKUINT32 ui32Second = append(image(ambBlockAddress(1, kBlk), 4, 0x11), true, &ui32End);
  append(image(ambBlockAddress(1, 2 * kBlk), 4, 0x12), true, &ui32End);
  finish();
  // The position comes from the address the writer returned: file 0, offset 2 * kBlk + 1000, well
  // inside the body of the second image.
  poke(ambFileNumber(ui32Second), ambFileOffset(ui32Second) + 1000, 0x77);
  EXPECT_EQ(DB_ERR_BLOCK_CHECKSUM, ambRblPhysRollback(reader(), ui32End, ui32Start, false, 0));
  const std::string after = fileBytes(1);
  EXPECT_EQ(TKBYTE(0x10), TKBYTE(after[kBlk - 1]));
  // Nothing after the damaged image was written.
  EXPECT_TRUE(before.substr(kBlk) == after.substr(kBlk));
}

TEST_F(RollbackLog, ImagesForOtherThanDataBlocksAreRefused) {
  // The header, the log itself, and a misaligned data address.
  const TKUINT32 bad[] = {ambBlockAddress(0, 0), ambBlockAddress(0, kBlk), ambBlockAddress(2048, 0),
                          ambBlockAddress(4095, kBlk)};
  // The refused image comes first and a good one for data block 0 follows. The data file staying
  // unchanged shows that the rollback stops at the refusal instead of skipping the image.
  for (TKUINT32 ui32Bad : bad) {
    SCOPED_TRACE(ui32Bad);
    std::vector<TKBYTE> hdr(AMB_DB_HDR_SIZE, 0x5A);
    writeRaw(ambBlockAddress(0, 0), hdr.data(), AMB_DB_HDR_SIZE);
    const std::string dataBefore = makeDataFile(2);
    TKUINT32 ui32End = kBlk;
    const TKUINT32 ui32Start = append(image(ui32Bad, 4, 0x10), true, &ui32End);
    append(image(ambBlockAddress(1, 0), 4, 0x11), true, &ui32End);
    finish();
    // Taken after finish, because file 0 holds the log images as well as the header. Both images
    // fit in file 0, so this test writes no log to file 2048.
    const std::string ctlBefore = fileBytes(0);
    const std::string logBefore = fileBytes(2048);
    // The image is flagged and its id 4 is below the checkpoint id 100, so both modes select it
    // and the refusal must come from its address. A refusal changes nothing, so one log serves
    // both runs.
    for (bool bRecovery : {false, true}) {
      EXPECT_EQ(TK_ERR_DATA_ERROR,
                ambRblPhysRollback(reader(), ui32End, ui32Start, bRecovery, 100));
      EXPECT_TRUE(ctlBefore == fileBytes(0));
      EXPECT_TRUE(logBefore == fileBytes(2048));
      EXPECT_TRUE(dataBefore == fileBytes(1));
    }
  }
}

TEST_F(RollbackLog, MisalignedImageIsRefused) {
  // With 8 KiB blocks an address can name the middle of a block.
  close();
  // Set before open, which copies it into the log state. The file size grows with it to keep four
  // blocks per file.
  m_uiBlk = 2 * kBlk;
  open(4 * m_uiBlk);
  std::vector<TKBYTE> data(m_uiBlk, 0x42);
  writeRaw(ambBlockAddress(1, 0), data.data(), m_uiBlk);
  // Offset 4096 is the middle of block 0, so an 8 KiB image written there would cover the second
  // half of block 0 and the first half of block 1. Both blocks are therefore filled and compared
  // whole.
  writeRaw(ambBlockAddress(1, m_uiBlk), data.data(), m_uiBlk);
  // The log starts one block in, which is now 8 KiB.
  TKUINT32 ui32End = m_uiBlk;
  const TKUINT32 ui32Start = append(
      image(ambBlockAddress(1, kBlk), 4, 0x10, BLK_TYPE_DATA_ONLY, 0, m_uiBlk), true, &ui32End);
  finish();
  EXPECT_EQ(TK_ERR_DATA_ERROR, ambRblPhysRollback(reader(), ui32End, ui32Start, false, 0));
  EXPECT_TRUE(std::string(2 * m_uiBlk, char(0x42)) == fileBytes(1));
}

// For these two types the rollback writes the block size less ui16BlkBytesAvail: 4096 - 4000 = 96
// bytes. Byte 95 is the last to come from the image, and the 0xEE bytes from 96 on must survive.
TEST_F(RollbackLog, FreeAndFileHeaderBlocksWriteTheirUsedPartOnly) {
  for (TKBYTE type : {BLK_TYPE_FREE, BLK_TYPE_LFH}) {
    SCOPED_TRACE(int(type));
    std::vector<TKBYTE> ee(kBlk, 0xEE);
    writeRaw(ambBlockAddress(1, 0), ee.data(), kBlk);
    TKUINT32 ui32End = kBlk;
    // 96 bytes used: the header and 64 bytes of body.
    const TKUINT32 ui32Start =
        append(image(ambBlockAddress(1, 0), 4, 0x31, type, kBlk - 96), true, &ui32End);
    finish();
    ASSERT_EQ(0, ambRblPhysRollback(reader(), ui32End, ui32Start, false, 0));
    const std::string after = fileBytes(1);
    ASSERT_EQ(kBlk, after.size());
    EXPECT_EQ(0x31, TKBYTE(after[95]));
    EXPECT_TRUE(std::string(kBlk - 96, char(0xEE)) == after.substr(96));
  }
}

// ---------------------------------------------------------------------------
// The header writer
// ---------------------------------------------------------------------------

class HdrWrite : public RollbackLog {
protected:
  void SetUp() override {
    RollbackLog::SetUp();
    ambInitDbHdr(nullptr, true, false, &m_cp);
    m_cp.ui32MaxFileSize = 4 * kBlk;
    // The two headers start out equal, so each field set below differs from the checkpoint's
    // through its marker value. That lets a test tell which header a field on disk was taken from.
    m_hdr = m_cp;
    m_hdr.ui64LastRflCommitID = 24;
    m_hdr.ui32RflLastCPFileNum = 40;
    m_hdr.ui32RflLastCPOffset = 44;
    m_hdr.ui64CurrTransID = 64;
    m_hdr.ui64TransCommitCnt = 72;
    m_hdr.ui32FirstAvailBlkAddr = ambBlockAddress(1, 88 * kBlk);
    m_hdr.ui32LogicalEOF = ambBlockAddress(1, 96 * kBlk);
    m_hdr.ui32BlksChangedSinceBackup = 116;
    m_hdr.ui32RblEOF = 80 * kBlk; // not one of the checkpoint fields
  }
  // The header as written, its checksum checked. Its fields are the test's
  // markers (each field's offset), not a header a database would open, so
  // the reader's field checks are left out.
  AMBX_DB_HDR onDisk() {
    AMBX_DB_HDR hdr;
    // Zeroed first and copied up to the shorter length, so a short file shows up as failed
    // expectations instead of a read past the end of the string.
    memset(&hdr, 0, sizeof(hdr));
    const std::string bytes = fileBytes(0);
    EXPECT_GE(bytes.size(), sizeof(hdr));
    memcpy(&hdr, bytes.data(), bytes.size() < sizeof(hdr) ? bytes.size() : sizeof(hdr));
    EXPECT_EQ(ambCalcDbHdrChecksum(&hdr), hdr.ui32HdrCRC);
    return hdr;
  }
  void TearDown() override {
    f_freeAlignedBuffer(&m_pucHdrBuf);
    RollbackLog::TearDown();
  }
  // Starts null and is passed by address to every header write, so one buffer can serve several
  // calls. TearDown releases it with the call for aligned buffers.
  TKBYTE *m_pucHdrBuf = nullptr;
  AMBX_DB_HDR m_cp;
  AMBX_DB_HDR m_hdr;
};

// Without copy-all, the fields that describe the last checkpoint are taken from m_cp and the rest
// from m_hdr. So the 72 in m_hdr's ui64TransCommitCnt must not reach the disk, while its
// ui32RblEOF must.
TEST_F(HdrWrite, CheckpointFieldsUnlessCopyAll) {
  ASSERT_EQ(0, ambWriteDbHdr(&m_pucHdrBuf, &m_stats, m_pSFile, &m_hdr, &m_cp, false, false));
  AMBX_DB_HDR disk = onDisk(); // verifies the checksum too
  EXPECT_EQ(m_cp.ui64LastRflCommitID, disk.ui64LastRflCommitID);
  EXPECT_EQ(m_cp.ui32RflLastCPFileNum, disk.ui32RflLastCPFileNum);
  EXPECT_EQ(m_cp.ui32RflLastCPOffset, disk.ui32RflLastCPOffset);
  EXPECT_EQ(m_cp.ui64CurrTransID, disk.ui64CurrTransID);
  EXPECT_EQ(m_cp.ui64TransCommitCnt, disk.ui64TransCommitCnt);
  EXPECT_EQ(m_cp.ui32FirstAvailBlkAddr, disk.ui32FirstAvailBlkAddr);
  EXPECT_EQ(m_cp.ui32LogicalEOF, disk.ui32LogicalEOF);
  EXPECT_EQ(m_cp.ui32BlksChangedSinceBackup, disk.ui32BlksChangedSinceBackup);
  EXPECT_EQ(m_hdr.ui32RblEOF, disk.ui32RblEOF);
  EXPECT_EQ(1u, m_stats.ui64HdrWrites);
  EXPECT_EQ(512u, m_stats.ui64HdrWriteBytes);

  // Copy-all, and no checkpoint header at all, store the header as given.
  for (bool bCopyAll : {true, false}) {
    ASSERT_EQ(0, ambWriteDbHdr(&m_pucHdrBuf, &m_stats, m_pSFile, &m_hdr, bCopyAll ? &m_cp : nullptr,
                               bCopyAll, false));
    disk = onDisk();
    AMBX_DB_HDR want = m_hdr;
    // The checksum is computed during the write, so m_hdr does not hold it. It is taken from disk
    // for the comparison and verified separately.
    want.ui32HdrCRC = disk.ui32HdrCRC;
    EXPECT_EQ(0, memcmp(&want, &disk, sizeof(want)));
    EXPECT_EQ(ambCalcDbHdrChecksum(&disk), disk.ui32HdrCRC);
  }
  // Three writes leave one header's length, as each goes to the start of file 0.
  EXPECT_EQ(512u, fileBytes(0).size());
}

// The last argument marks the database as temporary. The write returns success, but neither the
// file nor the write count changes.
TEST_F(HdrWrite, TemporaryDatabaseWritesNothing) {
  ASSERT_EQ(0, ambWriteDbHdr(&m_pucHdrBuf, &m_stats, m_pSFile, &m_hdr, &m_cp, true, true));
  EXPECT_EQ(0u, fileBytes(0).size());
  EXPECT_EQ(0u, m_stats.ui64HdrWrites);
}

TEST_F(HdrWrite, InjectedFailuresAreReturned) {
  const struct {
    unsigned uiOps;
    unsigned uiNth;
    RCODE rc;
  } cases[] = {{FHOOK_WRITE, 1, TK_ERR_DISK_FULL}};
  for (const auto &c : cases) {
    f_fileSysCallsReset();
    F_FileHookRule rule = f_fileHookRuleInit(c.uiOps);
    // The suffix matches the path of file 0, where the header goes, whatever scratch directory the
    // test was given.
    rule.eMatch = FHOOK_MATCH_SUFFIX;
    rule.pszPattern = "rb.db";
    rule.uiNth = c.uiNth;
    rule.iErrno = EIO;
    ASSERT_EQ(0, f_fileHookAdd(rule));
    EXPECT_EQ(c.rc, ambWriteDbHdr(&m_pucHdrBuf, &m_stats, m_pSFile, &m_hdr, &m_cp, true, false));
    // A running total that is not reset between cases: a second row in the table would make it 2.
    EXPECT_EQ(1u, m_stats.ui64HdrWriteErrors);
    // Removes the rule, without which the write after the loop would still be subject to it.
    f_fileSysCallsReset();
  }
  // A later write goes through.
  EXPECT_EQ(0, ambWriteDbHdr(&m_pucHdrBuf, &m_stats, m_pSFile, &m_hdr, &m_cp, true, false));
}

} // namespace
