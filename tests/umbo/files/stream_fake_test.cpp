// The in-memory stream stand-ins that tests of stream readers and writers
// rely on.
#include "support/memory_stream.h"

#include <gtest/gtest.h>

using umbo_test::MemoryIStream;
using umbo_test::MemoryOStream;

namespace {

TEST(MemoryStreamTest, InputReadsLikeABufferStream) {
  MemoryIStream *pIn = f_new MemoryIStream("0123456789");
  ASSERT_NE(pIn, nullptr);
  IF_PosIStream *pStream = pIn;
  char buf[16] = {};
  TKUINT uiRead = 0;
  EXPECT_EQ(pStream->read(buf, 4, &uiRead), TK_OK);
  EXPECT_EQ(uiRead, 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // A null buffer moves the position from 4 to 6 without copying.
  EXPECT_EQ(pStream->read(nullptr, 2, &uiRead), TK_OK); // skips
  EXPECT_EQ(pStream->getCurrPosition(), 6u);
  EXPECT_EQ(pStream->remainingSize(), 4u);
  // Four of the 16 requested bytes remain; they are delivered together with TK_ERR_EOF, so callers
  // must use the count even then.
  EXPECT_EQ(pStream->read(buf, 16, &uiRead), TK_ERR_EOF);
  EXPECT_EQ(uiRead, 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(pStream->read(buf, 1, nullptr), TK_ERR_EOF);
  // A target past the end is not an error: the position stops at the size, 10.
  EXPECT_EQ(pStream->positionTo(100), TK_OK);
  EXPECT_EQ(pStream->getCurrPosition(), 10u);
  EXPECT_EQ(pStream->totalSize(), 10u);
  EXPECT_EQ(pStream->closeStream(), TK_OK);
  // The count has to be read before the Release below, which returns 0 and ends the object.
  EXPECT_EQ(pIn->closeCount(), 1);
  EXPECT_EQ(pStream->Release(), 0);
}

TEST(MemoryStreamTest, InputCanDeliverShortReadsAndFail) {
  MemoryIStream *pIn = f_new MemoryIStream("abcdefghij");
  ASSERT_NE(pIn, nullptr);
  pIn->setMaxChunk(3);
  // Reads of at most 3 bytes reach offset 6; the third gets one byte, 'g', before the failure at
  // 7. Short reads before that still return TK_OK.
  pIn->failAt(7, TK_ERR_READ_FAILED);
  char buf[16];
  TKUINT uiRead = 0;
  EXPECT_EQ(pIn->read(buf, 10, &uiRead), TK_OK);
  EXPECT_EQ(uiRead, 3u);
  EXPECT_EQ(pIn->read(buf, 10, &uiRead), TK_OK);
  EXPECT_EQ(pIn->read(buf, 10, &uiRead), TK_ERR_READ_FAILED);
  EXPECT_EQ(uiRead, 1u);
  EXPECT_EQ(buf[0], 'g');
  pIn->Release();
}

TEST(MemoryStreamTest, OutputCollectsAndCanRefuse) {
  MemoryOStream *pOut = f_new MemoryOStream;
  ASSERT_NE(pOut, nullptr);
  IF_OStream *pStream = pOut;
  TKUINT uiWritten = 0;
  EXPECT_EQ(pStream->write("hello ", 6, &uiWritten), TK_OK);
  EXPECT_EQ(uiWritten, 6u);
  // The limit covers the bytes already collected: 6 are there, so 2 of "world" fit and are kept.
  pOut->failAfter(8, TK_ERR_DISK_FULL);
  EXPECT_EQ(pStream->write("world", 5, &uiWritten), TK_ERR_DISK_FULL);
  EXPECT_EQ(uiWritten, 2u);
  EXPECT_EQ(pOut->data(), "hello wo");
  EXPECT_EQ(pStream->closeStream(), TK_OK);
  EXPECT_EQ(pOut->closeCount(), 1);
  pStream->Release();
}

} // namespace
