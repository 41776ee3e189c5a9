// File, memory-buffer, buffered and multi-file streams, and the stream copy.
#include "support/seams.h"
#include "support/toolkit_env.h"
#include "support/umbo_file_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using umbo_test::exists;
using umbo_test::readRaw;
using umbo_test::ScratchDir;
using umbo_test::writeRaw;

// A source that hands out scripted deliveries: each step gives some bytes
// and a status.
class ScriptedIStream : public IF_IStream {
public:
  struct Step {
    std::string bytes;
    RCODE rc;
  };
  explicit ScriptedIStream(std::vector<Step> steps) : m_steps(std::move(steps)) {}
  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override {
    m_uiReads++;
    // Once the script is used up, further reads report the end with zero bytes, so a reader that
    // keeps asking gets an answer and never indexes past the vector.
    if (m_uiNext >= m_steps.size()) {
      *puiBytesRead = 0;
      return TK_ERR_EOF;
    }
    const Step &step = m_steps[m_uiNext++];
    // A step is spent by one read even when the request is smaller: the bytes that do not fit are
    // dropped, since m_uiNext has already moved on. Keep a step no longer than the buffer its
    // reader uses, as with 6 bytes for a 16-byte buffer below.
    const TKUINT uiCount = std::min<TKUINT>(uiBytesToRead, step.bytes.size());
    memcpy(pvBuffer, step.bytes.data(), uiCount);
    *puiBytesRead = uiCount;
    // The status goes out together with the bytes, so one step can deliver data and the end, or
    // data and an error, in the same call.
    return step.rc;
  }
  RCODE closeStream() override {
    m_uiCloses++;
    return TK_OK;
  }
  std::vector<Step> m_steps;
  size_t m_uiNext = 0;
  unsigned m_uiReads = 0;
  unsigned m_uiCloses = 0;
};

// An output stream that collects what is written and can refuse.
class CollectOStream : public IF_OStream {
public:
  RCODE write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) override {
    // The size is recorded before the refusal check. m_writes therefore lists attempted writes,
    // while m_data holds only accepted bytes. A refused call leaves *puiBytesWritten as it was.
    m_writes.push_back(uiBytesToWrite);
    if (m_rcWrite) {
      return m_rcWrite;
    }
    m_data.append(static_cast<const char *>(pvBuffer), uiBytesToWrite);
    if (puiBytesWritten) {
      *puiBytesWritten = uiBytesToWrite;
    }
    return TK_OK;
  }
  RCODE closeStream() override {
    m_uiCloses++;
    if (m_puiCloseCount) {
      (*m_puiCloseCount)++;
    }
    return TK_OK;
  }
  // Points at a counter owned by the test, which stays readable after a wrapper has dropped the
  // last reference to this object. m_uiCloses can only be read while the test still holds a
  // reference of its own.
  unsigned *m_puiCloseCount = nullptr;
  std::string m_data;
  std::vector<TKUINT> m_writes;
  RCODE m_rcWrite = TK_OK;
  unsigned m_uiCloses = 0;
};

// Builds test data whose bytes depend on their position. With i * 7 alone the sequence would
// repeat after 256 bytes, and swapped 512-byte pieces would compare equal. The i / 251 term shifts
// it: byte 0 is 0, byte 256 is (1792 + 1) & 0xFF = 1 and byte 512 is (3584 + 2) & 0xFF = 2.
std::string pattern(size_t len) {
  std::string s(len, 0);
  for (size_t i = 0; i < len; i++) {
    s[i] = (char)((i * 7 + i / 251) & 0xFF);
  }
  return s;
}

// ---------------------------------------------------------------------------
// Memory-buffer stream
// ---------------------------------------------------------------------------

TEST(BufferIStream, ShortReadEndsWithEofAndPositionClamps) {
  const char data[] = "0123456789";
  IF_PosIStream *pStream = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenBufferIStream(data, 10, &pStream));
  char buf[16];
  TKUINT uiRead = 99;
  // A request for 16 bytes over a 10-byte buffer is not refused: it delivers what there is, and
  // the status tells that it came up short. The caller must look at the count even when the result
  // is not TK_OK.
  EXPECT_EQ(TK_ERR_EOF, pStream->read(buf, 16, &uiRead));
  EXPECT_EQ(10u, uiRead);
  EXPECT_EQ(std::string(data, 10), std::string(buf, 10));
  EXPECT_EQ(TK_OK, pStream->positionTo(100));
  EXPECT_EQ(10u, pStream->getCurrPosition());
  EXPECT_EQ(0u, pStream->remainingSize());
  EXPECT_EQ(TK_OK, pStream->positionTo(4));
  // A null destination moves the position without copying, here from 4 to 7, which is why the next
  // read starts at "7".
  EXPECT_EQ(TK_OK, pStream->read(nullptr, 3, &uiRead)); // skipped
  EXPECT_EQ(3u, uiRead);
  // This read ends exactly at the end (7 + 3 = 10) and is still TK_OK. The end is reported only
  // when a request cannot be filled.
  EXPECT_EQ(TK_OK, pStream->read(buf, 3, &uiRead));
  EXPECT_EQ("789", std::string(buf, 3));
  EXPECT_EQ(10u, pStream->totalSize());
  pStream->Release();
}

TEST(BufferIStream, OwnedBufferAndTruncation) {
  IF_BufferIStream *pStream = nullptr;
  ASSERT_EQ(TK_OK, AmbAllocBufferIStream(&pStream));
  EXPECT_EQ(nullptr, pStream->getBufferAtCurrentOffset());
  char *pszOwned = nullptr;
  // With no source buffer given, the stream allocates the 8 bytes itself and hands the address
  // back for the caller to fill. The memory stays the stream's, so the test must not free it or
  // use pszOwned after closeStream.
  ASSERT_EQ(TK_OK, pStream->openStream(nullptr, 8, &pszOwned));
  ASSERT_NE(nullptr, pszOwned);
  memcpy(pszOwned, "abcdefgh", 8);
  EXPECT_EQ(TK_OK, pStream->positionTo(6));
  pStream->truncateStream(4); // the position follows
  EXPECT_EQ(4u, pStream->getCurrPosition());
  // The limit is the 8 bytes allocated, not the 4 left by the previous truncation, so the size can
  // grow back. The position stays at 4, hence the pszOwned + 4 below.
  pStream->truncateStream(1000); // never past the memory behind it
  EXPECT_EQ(8u, pStream->totalSize());
  EXPECT_EQ(reinterpret_cast<const TKBYTE *>(pszOwned) + 4, pStream->getBufferAtCurrentOffset());
  EXPECT_EQ(TK_OK, pStream->closeStream()); // frees the owned memory
  EXPECT_EQ(nullptr, pStream->getBufferAtCurrentOffset());
  pStream->Release();

  // Allocation failures are in force from here to the end of the scope, so this part comes after
  // the first stream has been released. A failed open must leave the output pointer null.
  umbo_test::ScopedAllocFailure fail(umbo_test::ScopedAllocFailure::kAll);
  IF_PosIStream *pPos = nullptr;
  EXPECT_EQ(TK_ERR_MEM, AmbOpenBufferIStream("x", 1, &pPos));
  EXPECT_EQ(nullptr, pPos);
}

// ---------------------------------------------------------------------------
// Buffered streams
// ---------------------------------------------------------------------------

TEST(BufferedIStream, EofOfARefillWithBytesStaysTheStatus) {
  // One step carries both the six bytes and the end, so the wrapper learns of the end while it
  // still has bytes to hand out.
  auto *pSource = new ScriptedIStream({{"abcdef", TK_ERR_EOF}});
  IF_IStream *pStream = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenBufferedIStream(pSource, 16, &pStream));
  char buf[8];
  TKUINT uiRead = 0;
  // The request is satisfied, but the refill that served it hit the end.
  EXPECT_EQ(TK_ERR_EOF, pStream->read(buf, 4, &uiRead));
  EXPECT_EQ(4u, uiRead);
  // Two of the six bytes remain buffered. No refill is needed, so the status returns to TK_OK
  // although the previous read reported the end.
  EXPECT_EQ(TK_OK, pStream->read(buf, 2, &uiRead)); // served from the buffer
  EXPECT_EQ("ef", std::string(buf, 2));
  // The buffer is now empty and the script used up, so this refill brings the end with no bytes.
  EXPECT_EQ(TK_ERR_EOF, pStream->read(buf, 2, &uiRead));
  EXPECT_EQ(0u, uiRead);

  // Wrapping rule: the caller still holds the source, so it stays open.
  EXPECT_EQ(TK_OK, pStream->closeStream());
  EXPECT_EQ(0u, pSource->m_uiCloses);
  // A count of 1 here shows that closeStream itself gave up the wrapper's reference, before the
  // wrapper is released.
  EXPECT_EQ(1, pSource->getRefCount());
  pStream->Release();
  pSource->Release();
}

TEST(BufferedIStream, SourceFailuresAndLastReferenceClose) {
  // The first refill succeeds with two bytes and the second fails with none. One read of 8 spans
  // both, so it returns the error together with a count of 2, and those two bytes are valid.
  auto *pSource = new ScriptedIStream({{"ab", TK_OK}, {"", TK_ERR_READ_FAILED}});
  IF_IStream *pStream = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenBufferedIStream(pSource, 4, &pStream));
  // From here on pSource belongs to the wrapper alone. It may be gone once the stream is closed,
  // so the test does not look at its counters again.
  pSource->Release(); // the wrapper holds the last reference
  char buf[8];
  TKUINT uiRead = 0;
  EXPECT_EQ(TK_ERR_READ_FAILED, pStream->read(buf, 8, &uiRead));
  EXPECT_EQ(2u, uiRead);
  // The earlier read failure is not repeated by the close. Reads after it are refused, whatever
  // the source would still have had to give.
  EXPECT_EQ(TK_OK, pStream->closeStream());
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pStream->read(buf, 1, &uiRead));
  pStream->Release();

  IF_IStream *pNone = nullptr;
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, AmbOpenBufferedIStream(nullptr, 16, &pNone));
  auto *pOther = new ScriptedIStream({});
  // A buffer size of zero is refused like a null source. The failed open must not keep a
  // reference, so the count stays at 1 and the caller remains the owner.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, AmbOpenBufferedIStream(pOther, 0, &pNone));
  EXPECT_EQ(nullptr, pNone);
  EXPECT_EQ(1, pOther->getRefCount());
  pOther->Release();
}

TEST(BufferedOStream, WritesFullBuffersAndTheRestOnClose) {
  auto *pDest = new CollectOStream;
  IF_OStream *pStream = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenBufferedOStream(pDest, 4, &pStream));
  TKUINT uiWritten = 0;
  EXPECT_EQ(TK_OK, pStream->write("abcdefghij", 10, &uiWritten));
  EXPECT_EQ(10u, uiWritten);
  // Ten bytes through a 4-byte buffer reach the destination as "abcd" and "efgh", while "ij" is
  // still held back. uiWritten is 10 all the same: it counts what the wrapper accepted, not what
  // has arrived.
  EXPECT_EQ((std::vector<TKUINT>{4, 4}), pDest->m_writes);
  pStream->Release(); // destroying closes: the rest goes out
  EXPECT_EQ("abcdefghij", pDest->m_data);
  // The caller still holds the destination, so it was not closed.
  EXPECT_EQ(0u, pDest->m_uiCloses);
  EXPECT_EQ(1, pDest->getRefCount());

  // Holding the last reference, the wrapper closes its destination.
  unsigned uiCloses = 0;
  auto *pOnly = new CollectOStream;
  // The object may be destroyed during the close below, so the close is counted in a local
  // variable rather than read from pOnly.
  pOnly->m_puiCloseCount = &uiCloses;
  ASSERT_EQ(TK_OK, AmbOpenBufferedOStream(pOnly, 4, &pStream));
  pOnly->Release();
  EXPECT_EQ(TK_OK, pStream->closeStream());
  EXPECT_EQ(1u, uiCloses);
  pStream->Release();

  // A refused write ends the call; close reports the first failure.
  ASSERT_EQ(TK_OK, AmbOpenBufferedOStream(pDest, 4, &pStream));
  // Refusals are switched on after the open. pDest is still referenced by the test, so its state
  // can be changed while the wrapper uses it.
  pDest->m_rcWrite = TK_ERR_DISK_FULL;
  EXPECT_EQ(TK_ERR_DISK_FULL, pStream->write("abcdef", 6, &uiWritten));
  // The first four bytes fill the buffer and the attempt to pass them on fails, so "ef" is never
  // taken. The count of 4 covers bytes that went into the buffer although the destination refused
  // them.
  EXPECT_EQ(4u, uiWritten);
  EXPECT_EQ(TK_ERR_DISK_FULL, pStream->closeStream());
  pStream->Release();
  pDest->Release();

  IF_OStream *pNone = nullptr;
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, AmbOpenBufferedOStream(nullptr, 4, &pNone));
}

// ---------------------------------------------------------------------------
// File streams and the copy
// ---------------------------------------------------------------------------

class StreamFileTest : public ::testing::Test {
protected:
  // A fatal failure here makes the test framework skip the test body, so no test runs without its
  // scratch directory.
  void SetUp() override { ASSERT_TRUE(m_dir.ok()); }
  std::string p(const std::string &name) const { return m_dir / name; }
  ScratchDir m_dir;
};

TEST_F(StreamFileTest, OutputWithoutTruncationAppendsAtTheEnd) {
  ASSERT_TRUE(writeRaw(p("f"), pattern(100)));
  IF_OStream *pOut = nullptr;
  // The false argument keeps the content and starts writing at its end: 100 bytes plus "tail".
  // With true, as in the second open, the 104 bytes are discarded first.
  ASSERT_EQ(TK_OK, AmbOpenFileOStream(p("f").c_str(), false, &pOut));
  EXPECT_EQ(TK_OK, pOut->write("tail", 4, nullptr));
  // The stream is released before the file is read back, so the comparison sees the finished file.
  pOut->Release();
  EXPECT_EQ(pattern(100) + "tail", readRaw(p("f")));

  ASSERT_EQ(TK_OK, AmbOpenFileOStream(p("f").c_str(), true, &pOut));
  EXPECT_EQ(TK_OK, pOut->write("new", 3, nullptr));
  pOut->Release();
  EXPECT_EQ("new", readRaw(p("f")));

  // Missing: created either way.
  ASSERT_EQ(TK_OK, AmbOpenFileOStream(p("g").c_str(), false, &pOut));
  // The file exists although nothing was written, because opening creates it. A multi-file stream
  // differs: it creates its first file at the first write.
  EXPECT_EQ(TK_OK, pOut->closeStream());
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pOut->write("x", 1, nullptr));
  pOut->Release();
  EXPECT_TRUE(exists(p("g")));
}

TEST_F(StreamFileTest, InputReadsSkipsAndReportsTheEnd) {
  ASSERT_TRUE(writeRaw(p("in"), "0123456789"));
  IF_PosIStream *pIn = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenFileIStream(p("in").c_str(), &pIn));
  EXPECT_EQ(10u, pIn->totalSize());
  char buf[16];
  TKUINT uiRead = 0;
  EXPECT_EQ(TK_OK, pIn->read(buf, 4, &uiRead));
  // The skip passes over "45": four bytes read and two skipped leave four of the ten, which the
  // next read returns as "6789".
  EXPECT_EQ(TK_OK, pIn->read(nullptr, 2, &uiRead));
  EXPECT_EQ(4u, pIn->remainingSize());
  EXPECT_EQ(TK_ERR_EOF, pIn->read(buf, 16, &uiRead));
  EXPECT_EQ("6789", std::string(buf, uiRead));
  // Unlike the memory-buffer stream, which clamps to its size, a file stream keeps a position
  // beyond the end. remainingSize must then give 0 and not the wrapped result of the unsigned 10 -
  // 50.
  EXPECT_EQ(TK_OK, pIn->positionTo(50)); // not checked
  EXPECT_EQ(50u, pIn->getCurrPosition());
  EXPECT_EQ(0u, pIn->remainingSize());
  EXPECT_EQ(TK_OK, pIn->closeStream());
  // After a close this stream answers with a read failure, where the buffered input stream answers
  // TK_ERR_ILLEGAL_OP. Callers cannot test for one common code.
  EXPECT_EQ(TK_ERR_READ_FAILED, pIn->read(buf, 1, &uiRead));
  pIn->Release();

  EXPECT_EQ(TK_ERR_PATH_NOT_FOUND, AmbOpenFileIStream(p("none").c_str(), &pIn));
}

TEST_F(StreamFileTest, CopyFromEmptyWritesNothing) {
  IF_PosIStream *pIn = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenBufferIStream("", 0, &pIn));
  auto *pOut = new CollectOStream;
  // The end of the input is how a copy finishes, so it is turned into TK_OK, and no zero-length
  // write is passed on.
  EXPECT_EQ(TK_OK, AmbWriteToOStream(pIn, pOut));
  EXPECT_TRUE(pOut->m_writes.empty());
  pIn->Release();

  // A longer input arrives whole, in pieces of at most 512 bytes; a write
  // failure is returned.
  const std::string data = pattern(1300);
  ASSERT_EQ(TK_OK, AmbOpenBufferIStream(data.data(), data.size(), &pIn));
  EXPECT_EQ(TK_OK, AmbWriteToOStream(pIn, pOut));
  EXPECT_EQ(data, pOut->m_data);
  EXPECT_EQ((std::vector<TKUINT>{512, 512, 276}), pOut->m_writes);
  // The first copy left the position at the end. Without going back there would be nothing to
  // write, and the refusal set on the next line would never be met.
  pIn->positionTo(0);
  pOut->m_rcWrite = TK_ERR_WRITE_FAILED;
  EXPECT_EQ(TK_ERR_WRITE_FAILED, AmbWriteToOStream(pIn, pOut));
  pIn->Release();
  pOut->Release();
}

// ---------------------------------------------------------------------------
// Multi-file streams
// ---------------------------------------------------------------------------

using MultiFileTest = StreamFileTest;

TEST_F(MultiFileTest, ThreeMillionBytesFillThreeFilesAndReadBack) {
  const std::string data = pattern(3000000);
  IF_OStream *pOut = nullptr;
  // 0xFFFBE is 1048510 bytes for each file. With overwriting off, the open succeeds only because
  // the scratch directory holds no "base" files yet.
  ASSERT_EQ(TK_OK, AmbOpenMultiFileOStream(m_dir.path().c_str(), "base", 0xFFFBE, false, &pOut));
  // Written in uneven pieces so that file boundaries fall inside writes.
  size_t uiDone = 0;
  // The piece sizes run 1, 4, 13, 40 and so on. The thirteenth covers bytes 398574 to 1195735 and
  // so crosses the first boundary at 1048510. The last one, cut by std::min to the 1804265 bytes
  // left, crosses the second at 2097020.
  for (size_t uiPiece = 1; uiDone < data.size(); uiPiece = uiPiece * 3 + 1) {
    const size_t uiLen = std::min(uiPiece, data.size() - uiDone);
    TKUINT uiWritten = 0;
    ASSERT_EQ(TK_OK, pOut->write(data.data() + uiDone, uiLen, &uiWritten));
    ASSERT_EQ(uiLen, uiWritten);
    uiDone += uiLen;
  }
  EXPECT_EQ(TK_OK, pOut->closeStream());
  pOut->Release();

  EXPECT_EQ(1048510u, readRaw(p("base")).size());
  EXPECT_EQ(1048510u, readRaw(p("base.00000001")).size());
  // The remainder is 3000000 - 2 * 1048510 = 902980. The first file carries the bare base name,
  // and numbering with eight digits starts at 1 for the second.
  EXPECT_EQ(902980u, readRaw(p("base.00000002")).size());
  EXPECT_FALSE(exists(p("base.00000003")));

  IF_IStream *pIn = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenMultiFileIStream(m_dir.path().c_str(), "base", &pIn));
  std::string back(data.size(), 0);
  TKUINT uiRead = 0;
  // One read runs across both file boundaries. It is filled completely, so it returns TK_OK, and
  // the end shows only at the next read.
  EXPECT_EQ(TK_OK, pIn->read(&back[0], back.size(), &uiRead));
  EXPECT_EQ(data.size(), uiRead);
  EXPECT_TRUE(back == data);
  char c;
  EXPECT_EQ(TK_ERR_EOF, pIn->read(&c, 1, &uiRead));
  EXPECT_EQ(0u, uiRead);
  // The end is lasting: asking again gives the same status instead of starting over or failing.
  EXPECT_EQ(TK_ERR_EOF, pIn->read(&c, 1, &uiRead));
  pIn->Release();

  // Read in small pieces, every file is read to its end before the next.
  ASSERT_EQ(TK_OK, AmbOpenMultiFileIStream(m_dir.path().c_str(), "base", &pIn));
  std::string pieces;
  // 4099 does not divide the file size, so reads straddle the boundaries: the 256th covers bytes
  // 1045245 to 1049344, across 1048510.
  std::string buf(4099, 0);
  RCODE rc;
  do {
    rc = pIn->read(&buf[0], buf.size(), &uiRead);
    // The bytes are appended before the status is tested, because the last read brings 3631 bytes
    // together with TK_ERR_EOF.
    pieces.append(buf.data(), uiRead);
  } while (rc == TK_OK);
  EXPECT_EQ(TK_ERR_EOF, rc);
  EXPECT_TRUE(pieces == data) << pieces.size();
  pIn->Release();
}

TEST_F(MultiFileTest, MaximumIsClamped) {
  const struct {
    TKUINT uiMax;
    size_t expectFirst;
  } cases[] = {{10, 0xFFFBE}, {0xFFFBE + 5, 0xFFFBE + 5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.uiMax);
    IF_OStream *pOut = nullptr;
    ASSERT_EQ(TK_OK, AmbOpenMultiFileOStream(m_dir.path().c_str(), "clamp", c.uiMax, true, &pOut));
    // Ten bytes more than the lower bound exceed both expected sizes, so the first file is filled
    // in either case and its length shows the maximum in force. The spill is 10 bytes in the first
    // case and 5 in the second.
    const std::string data = pattern(0xFFFBE + 10);
    ASSERT_EQ(TK_OK, pOut->write(data.data(), data.size(), nullptr));
    pOut->Release();
    EXPECT_EQ(c.expectFirst, readRaw(p("clamp")).size());
  }
  // Above 0x7FFFFFFF (and 0) mean 0x7FFFFFFF: a large write stays in one
  // file.
  for (TKUINT uiMax : {(TKUINT)0x80000000ULL, (TKUINT)0xFFFFFFFFFULL, (TKUINT)0}) {
    IF_OStream *pOut = nullptr;
    ASSERT_EQ(TK_OK, AmbOpenMultiFileOStream(m_dir.path().c_str(), "big", uiMax, true, &pOut));
    // 2 MiB is 132 bytes more than twice 0xFFFBE, so a maximum that fell to the lower bound would
    // show up as a numbered second file.
    const std::string data = pattern(0x200000);
    ASSERT_EQ(TK_OK, pOut->write(data.data(), data.size(), nullptr));
    pOut->Release();
    EXPECT_EQ(data.size(), readRaw(p("big")).size());
    EXPECT_FALSE(exists(p("big.00000001")));
  }
}

TEST_F(MultiFileTest, ExistingFilesAndWhatOverwriteDeletes) {
  // "1A" and "0001" are hexadecimal suffixes, though not eight digits long, and are deleted as
  // part of the stream. "zz" is not a number and "basex" has no dot, so both must survive.
  for (const char *name : {"base", "base.1A", "base.0001", "base.zz", "basex"}) {
    ASSERT_TRUE(writeRaw(p(name), "old"));
  }
  IF_OStream *pOut = nullptr;
  // With overwriting off, existing files make the open fail before anything is deleted.
  EXPECT_EQ(TK_ERR_STREAM_EXISTS,
            AmbOpenMultiFileOStream(m_dir.path().c_str(), "base", 0, false, &pOut));
  EXPECT_EQ(nullptr, pOut);
  EXPECT_TRUE(exists(p("base")));

  ASSERT_EQ(TK_OK, AmbOpenMultiFileOStream(m_dir.path().c_str(), "base", 0, true, &pOut));
  EXPECT_FALSE(exists(p("base")));
  EXPECT_FALSE(exists(p("base.1A")));
  EXPECT_FALSE(exists(p("base.0001")));
  EXPECT_TRUE(exists(p("base.zz")));
  EXPECT_TRUE(exists(p("basex")));
  // Nothing is created before the first write.
  EXPECT_EQ(TK_OK, pOut->closeStream());
  EXPECT_FALSE(exists(p("base")));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pOut->write("x", 1, nullptr));
  pOut->Release();

  // Only the exact base name counts, not one in another case; "BASE.1" is
  // a different stream's file.
  ASSERT_TRUE(writeRaw(p("BASE"), "other"));
  ASSERT_TRUE(writeRaw(p("base.00000001"), "one"));
  // "base" itself is missing at this point. The removal still succeeds and takes the numbered
  // file, so it does not depend on the first file being there.
  EXPECT_EQ(TK_OK, AmbRemoveMultiFileStream(m_dir.path().c_str(), "base"));
  EXPECT_FALSE(exists(p("base.00000001")));
  EXPECT_TRUE(exists(p("BASE")));

  // The file system's slot runs the same removal.
  ASSERT_TRUE(writeRaw(p("base"), "again"));
  EXPECT_EQ(TK_OK, f_getFileSysPtr()->deleteMultiFileStream(m_dir.path().c_str(), "base"));
  EXPECT_FALSE(exists(p("base")));
  EXPECT_TRUE(exists(p("base.zz")));
}

TEST_F(MultiFileTest, MissingFileEndsTheInput) {
  ASSERT_TRUE(writeRaw(p("s"), "first"));
  // Number 1 is missing between the two. The reader goes up by one and takes the first gap as the
  // end, so a lost file silently shortens the input instead of raising an error.
  ASSERT_TRUE(writeRaw(p("s.00000002"), "unreached"));
  IF_IStream *pIn = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenMultiFileIStream(m_dir.path().c_str(), "s", &pIn));
  char buf[32];
  TKUINT uiRead = 0;
  EXPECT_EQ(TK_ERR_EOF, pIn->read(buf, sizeof(buf), &uiRead));
  EXPECT_EQ("first", std::string(buf, uiRead));
  EXPECT_EQ(TK_ERR_EOF, pIn->read(buf, 1, &uiRead));
  pIn->Release();

  // No files at all: the stream is empty.
  ASSERT_EQ(TK_OK, AmbOpenMultiFileIStream(m_dir.path().c_str(), "none", &pIn));
  EXPECT_EQ(TK_ERR_EOF, pIn->read(buf, 1, &uiRead));
  EXPECT_EQ(0u, uiRead);
  pIn->Release();
}

TEST_F(MultiFileTest, LongNamesAreRefusedBeforeAnythingIsTouched) {
  const std::string longDir(300, 'd');
  IF_OStream *pOut = nullptr;
  IF_IStream *pIn = nullptr;
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, AmbOpenMultiFileOStream(longDir.c_str(), "b", 0, true, &pOut));
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, AmbOpenMultiFileIStream(longDir.c_str(), "b", &pIn));
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG, AmbRemoveMultiFileStream(longDir.c_str(), "b"));
  // A directory that fits, with a base name that leaves no room for the
  // numbered suffix.
  const std::string base(255 - m_dir.path().size() - 1 - 4, 'b');
  // The open below asks for overwriting, which would delete this file. That it survives shows that
  // the length is checked before the deletion.
  ASSERT_TRUE(writeRaw(p(base), "kept"));
  EXPECT_EQ(TK_ERR_PATH_TOO_LONG,
            AmbOpenMultiFileOStream(m_dir.path().c_str(), base.c_str(), 0, true, &pOut));
  EXPECT_TRUE(exists(p(base)));
  EXPECT_EQ(TK_ERR_INVALID_PARM, AmbOpenMultiFileIStream(m_dir.path().c_str(), "", &pIn));
  EXPECT_EQ(nullptr, pOut);
  EXPECT_EQ(nullptr, pIn);
}

TEST_F(MultiFileTest, RelativeToTheWorkingDirectoryWhenNoDirectory) {
  char szCwd[TK_PATH_BUF_SIZE];
  // The working directory belongs to the whole process, so it is saved here and must be put back
  // before the test ends.
  ASSERT_EQ(TK_OK, f_getcwd(szCwd));
  ASSERT_EQ(TK_OK, f_chdir(m_dir.path().c_str()));
  IF_OStream *pOut = nullptr;
  // The result is kept in rc rather than asserted, because an assertion would leave the function
  // before f_chdir(szCwd) and later tests would run in this scratch directory.
  RCODE rc = AmbOpenMultiFileOStream(nullptr, "here", 0, false, &pOut);
  if (rc == TK_OK) {
    rc = pOut->write("x", 1, nullptr);
    pOut->Release();
  }
  f_chdir(szCwd);
  EXPECT_EQ(TK_OK, rc);
  EXPECT_EQ("x", readRaw(p("here")));
}

} // namespace
