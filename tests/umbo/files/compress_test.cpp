// The compressing output stream and the decompressing input stream: the
// exact bytes of small streams, round trips through the size limits, damaged
// streams and failing destinations.
#include "support/memory_stream.h"
#include "support/seams.h"
#include "support/toolkit_env.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using umbo_test::MemoryIStream;
using umbo_test::MemoryOStream;

// An output that hands what it collected to the test when it is closed, so
// the test sees it after the last reference is gone.
class ClosingOStream : public MemoryOStream {
public:
  ClosingOStream(std::string *pOut, int *piCloses) : m_pOut(pOut), m_piCloses(piCloses) {}
  RCODE closeStream() override {
    *m_pOut = data();
    ++*m_piCloses;
    return TK_OK;
  }

private:
  std::string *m_pOut;
  int *m_piCloses;
};

// An input that counts its closes in the test's variable.
class CountingIStream : public MemoryIStream {
public:
  CountingIStream(std::string data, int *piCloses)
      : MemoryIStream(std::move(data)), m_piCloses(piCloses) {}
  RCODE closeStream() override {
    ++*m_piCloses;
    return TK_OK;
  }

private:
  int *m_piCloses;
};

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) {
    out += static_cast<char>(b);
  }
  return out;
}

std::string code(unsigned uiCode) {
  return bytes({static_cast<int>(uiCode & 0xFF), static_cast<int>(uiCode >> 8)});
}

const std::string kMagic = bytes({0x82, 0x34});

// Compresses the data, written in pieces of uiChunk bytes; the destination
// is left to the compressing stream, which closes it.
std::string compress(const std::string &data, size_t uiChunk = 65536) {
  std::string out;
  int iCloses = 0;
  IF_OStream *pDest = f_new ClosingOStream(&out, &iCloses);
  IF_OStream *pComp = nullptr;
  EXPECT_EQ(TK_OK, AmbOpenCompressingOStream(pDest, &pComp));
  pDest->Release();
  if (!pComp) {
    return out;
  }
  for (size_t uiPos = 0; uiPos < data.size(); uiPos += uiChunk) {
    const TKUINT uiLen = static_cast<TKUINT>(std::min(uiChunk, data.size() - uiPos));
    EXPECT_EQ(TK_OK, pComp->write(data.data() + uiPos, uiLen, nullptr));
  }
  EXPECT_EQ(TK_OK, pComp->closeStream());
  EXPECT_EQ(1, iCloses);
  pComp->Release();
  return out;
}

struct Decoded {
  RCODE rcOpen = TK_OK;
  RCODE rc = TK_OK; // the status that ended the reading
  std::string data;
};

// Decompresses from a memory stream, optionally behind a buffered input
// stream with a 7-byte buffer, reading pieces of uiChunk bytes until a read
// returns anything but 0.
Decoded decompress(const std::string &compressed, bool bBuffered, TKUINT uiChunk) {
  Decoded d;
  IF_PosIStream *pMem = nullptr;
  EXPECT_EQ(TK_OK, AmbOpenBufferIStream(compressed.data(), compressed.size(), &pMem));
  IF_IStream *pSource = pMem;
  if (bBuffered) {
    EXPECT_EQ(TK_OK, AmbOpenBufferedIStream(pMem, 7, &pSource));
    pMem->Release();
  }
  IF_IStream *pDec = nullptr;
  d.rcOpen = AmbOpenUncompressingIStream(pSource, &pDec);
  pSource->Release();
  if (d.rcOpen != TK_OK) {
    return d;
  }
  std::vector<char> buf(uiChunk);
  for (;;) {
    TKUINT uiRead = 0;
    d.rc = pDec->read(buf.data(), uiChunk, &uiRead);
    EXPECT_LE(uiRead, uiChunk);
    d.data.append(buf.data(), uiRead);
    if (d.rc != TK_OK) {
      break;
    }
  }
  pDec->Release();
  return d;
}

// Both ways of reading must give the data back and end with TK_ERR_EOF.
void expectRoundTrip(const std::string &data, const std::string &compressed) {
  Decoded whole = decompress(compressed, false, static_cast<TKUINT>(data.size() + 1));
  EXPECT_EQ(TK_ERR_EOF, whole.rc);
  EXPECT_TRUE(whole.data == data) << "whole read: " << whole.data.size() << " of " << data.size();
  Decoded pieces = decompress(compressed, true, 4093);
  EXPECT_EQ(TK_ERR_EOF, pieces.rc);
  EXPECT_TRUE(pieces.data == data) << "buffered: " << pieces.data.size() << " of " << data.size();
}

std::string randomBytes(size_t uiSize, unsigned uiSeed) {
  std::mt19937_64 gen(uiSeed);
  std::string out(uiSize, 0);
  for (size_t i = 0; i < uiSize; i += 8) {
    const uint64_t ui64 = gen();
    for (size_t j = 0; j < 8 && i + j < uiSize; j++) {
      out[i + j] = static_cast<char>(ui64 >> (8 * j));
    }
  }
  return out;
}

class CompressionTest : public ::testing::Test {};

TEST_F(CompressionTest, GoldenBytes) {
  const struct {
    const char *pszName;
    std::string input;
    std::string output;
  } cases[] = {
      {"empty", "", kMagic + code(256)},
      {"one byte", "A", kMagic + code('A') + code(256)},
      // A, then B; (A,B) became 259 and is used for the second "AB".
      {"ABAB", "ABAB", kMagic + code('A') + code('B') + code(259) + code(256)},
      // The string being defined: 259 is (A,A) when it comes.
      {"AAA", "AAA", kMagic + code('A') + code(259) + code(256)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pszName);
    std::string out = compress(c.input, 1);
    EXPECT_EQ(c.output, out);
    expectRoundTrip(c.input, out);
  }
}

TEST_F(CompressionTest, WriteReportsBytesWrittenToTheDestination) {
  MemoryOStream *pDest = f_new MemoryOStream;
  IF_OStream *pComp = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenCompressingOStream(pDest, &pComp));
  TKUINT uiWritten = 99;
  ASSERT_EQ(TK_OK, pComp->write("A", 1, &uiWritten));
  EXPECT_EQ(0u, uiWritten); // only held
  ASSERT_EQ(TK_OK, pComp->write("BAB", 3, &uiWritten));
  EXPECT_EQ(4u, uiWritten); // the codes of A and B; "AB" is pending
  ASSERT_EQ(TK_OK, pComp->write("", 0, &uiWritten));
  EXPECT_EQ(0u, uiWritten);
  ASSERT_EQ(TK_OK, pComp->closeStream());
  EXPECT_EQ(kMagic + code('A') + code('B') + code(259) + code(256), pDest->data());
  // The test holds a reference: the destination stays open.
  EXPECT_EQ(0, pDest->closeCount());
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pComp->write("A", 1, &uiWritten));
  pComp->Release();
  pDest->Release();
}

TEST_F(CompressionTest, RoundTripsText) {
  std::string text;
  for (int i = 0; i < 2000; i++) {
    text +=
        "The quick brown fox " + std::to_string(i * 7919 % 1000) + " jumps over the lazy dog.\n";
  }
  for (size_t uiChunk : {size_t(1), size_t(13), text.size()}) {
    std::string out = compress(text, uiChunk);
    EXPECT_LT(out.size(), text.size() / 2);
    expectRoundTrip(text, out);
  }
  std::string one = compress("\xFF");
  EXPECT_EQ(kMagic + code(0xFF) + code(256), one);
  expectRoundTrip("\xFF", one);
}

// 20 MiB of random bytes: the smallest size that passes 10 MiB taken with
// the output larger than the input, so the stream turns raw.
TEST_F(CompressionTest, RandomBytesTurnRawAfterTenMiB) {
  const std::string data = randomBytes(20 << 20, 31);
  const std::string out = compress(data);

  // Walk the codes to the stored code; what follows is the input's tail.
  size_t uiPos = 2;
  bool bSawReset = false;
  while (uiPos + 2 <= out.size()) {
    const unsigned uiCode =
        static_cast<unsigned char>(out[uiPos]) | (static_cast<unsigned char>(out[uiPos + 1]) << 8);
    uiPos += 2;
    ASSERT_NE(256u, uiCode) << "ended before turning raw";
    bSawReset |= uiCode == 257;
    if (uiCode == 258) {
      break;
    }
  }
  EXPECT_TRUE(bSawReset);
  const size_t uiTail = out.size() - uiPos;
  ASSERT_GT(uiTail, 0u);
  ASSERT_LT(uiTail, data.size() - (10 << 20));
  EXPECT_TRUE(out.compare(uiPos, uiTail, data, data.size() - uiTail, uiTail) == 0);
  expectRoundTrip(data, out);
}

// 16 MiB of zeros: each code is one byte longer than the one before, so the
// longest string passes 4096 bytes (about 5800).
TEST_F(CompressionTest, LongStringsOfZeros) {
  const std::string data(16 << 20, '\0');
  const std::string out = compress(data);
  EXPECT_LT(out.size(), 16384u);
  expectRoundTrip(data, out);
}

TEST_F(CompressionTest, RefusesStreamsWithoutTheMagic) {
  for (const std::string &in :
       {std::string(), std::string("\x82"), bytes({0x82, 0x35, 0, 1}), bytes({0x34, 0x82, 0, 1})}) {
    EXPECT_EQ(TK_ERR_NOT_COMPRESSED, decompress(in, false, 16).rcOpen);
    EXPECT_EQ(TK_ERR_NOT_COMPRESSED, decompress(in, true, 16).rcOpen);
  }
  // A source failure while reading the magic is passed up.
  MemoryIStream *pSrc = f_new MemoryIStream(kMagic);
  pSrc->failAt(1, TK_ERR_READ_FAILED);
  IF_IStream *pDec = nullptr;
  EXPECT_EQ(TK_ERR_READ_FAILED, AmbOpenUncompressingIStream(pSrc, &pDec));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, AmbOpenUncompressingIStream(nullptr, &pDec));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, AmbOpenCompressingOStream(nullptr, nullptr));
  pSrc->Release();
}

// Streams with a full dictionary: the first byte, then one byte code for
// each of the 65276 dictionary codes (each defines one).
std::string fullDictionaryStream() {
  std::string s = kMagic + code('A');
  for (int i = 0; i < 65276; i++) {
    s += code('A' + i % 3);
  }
  return s;
}

TEST_F(CompressionTest, DamagedStreams) {
  const struct {
    const char *pszName;
    std::string stream;
    size_t uiDelivered; // bytes before the failure
  } cases[] = {
      {"a string as the first code", kMagic + code(259) + code(256), 0},
      {"a second code naming an undefined string", kMagic + code('A') + code(260) + code(256), 1},
      {"a code far above the next code", kMagic + code('A') + code('B') + code(0x7000), 2},
      {"a string right after a reset",
       kMagic + code('A') + code('B') + code(257) + code(259) + code(256), 2},
      {"the next code after a reset", kMagic + code('A') + code(257) + code(259), 1},
      {"the end inside a code", kMagic + code('A') + std::string("B"), 1},
      {"the end inside the first code", kMagic + std::string("A"), 0},
      {"0xFFFF while the dictionary is full", fullDictionaryStream() + code(0xFFFF), 65277},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pszName);
    for (bool bBuffered : {false, true}) {
      Decoded d = decompress(c.stream, bBuffered, 5);
      EXPECT_EQ(TK_OK, d.rcOpen);
      EXPECT_EQ(TK_ERR_BAD_COMPRESSED_CODE, d.rc);
      EXPECT_EQ(c.uiDelivered, d.data.size());
    }
  }

  // A full dictionary still decodes its last code and plain bytes.
  Decoded d =
      decompress(fullDictionaryStream() + code(0xFFFE) + code('Z') + code(256), false, 1 << 20);
  EXPECT_EQ(TK_ERR_EOF, d.rc);
  EXPECT_EQ('Z', d.data.back());
}

TEST_F(CompressionTest, EndOfStream) {
  // Every read after the end code gives TK_ERR_EOF, also with bytes after it.
  MemoryIStream *pSrc = f_new MemoryIStream(kMagic + code('A') + code(256) + "trailing");
  IF_IStream *pDec = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenUncompressingIStream(pSrc, &pDec));
  char buf[8];
  TKUINT uiRead = 0;
  EXPECT_EQ(TK_ERR_EOF, pDec->read(buf, sizeof(buf), &uiRead));
  EXPECT_EQ(1u, uiRead);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(TK_ERR_EOF, pDec->read(buf, sizeof(buf), &uiRead));
    EXPECT_EQ(0u, uiRead);
  }
  pDec->Release();
  pSrc->Release();

  // A source ending at a code boundary without the end code ends the data.
  Decoded d = decompress(kMagic + code('A') + code('B'), true, 16);
  EXPECT_EQ(TK_ERR_EOF, d.rc);
  EXPECT_EQ("AB", d.data);

  // A bad code is repeated by every later read.
  pSrc = f_new MemoryIStream(kMagic + code(300) + code('A') + code(256));
  ASSERT_EQ(TK_OK, AmbOpenUncompressingIStream(pSrc, &pDec));
  EXPECT_EQ(TK_ERR_BAD_COMPRESSED_CODE, pDec->read(buf, 1, &uiRead));
  EXPECT_EQ(TK_ERR_BAD_COMPRESSED_CODE, pDec->read(buf, 1, &uiRead));
  pDec->Release();
  pSrc->Release();
}

TEST_F(CompressionTest, NullBufferSkipsBytes) {
  const std::string data = "abcabcabcabcabc" + std::string(100, 'x');
  std::string out = compress(data);
  MemoryIStream *pSrc = f_new MemoryIStream(out);
  IF_IStream *pDec = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenUncompressingIStream(pSrc, &pDec));
  pSrc->Release();
  TKUINT uiRead = 0;
  ASSERT_EQ(TK_OK, pDec->read(nullptr, 10, &uiRead));
  EXPECT_EQ(10u, uiRead);
  std::string rest(data.size(), 0);
  EXPECT_EQ(TK_ERR_EOF, pDec->read(&rest[0], rest.size(), &uiRead));
  EXPECT_EQ(data.substr(10), rest.substr(0, uiRead));
  pDec->Release();
}

TEST_F(CompressionTest, WrappingRules) {
  // The compressing stream closes a destination it holds alone.
  std::string out;
  int iDestCloses = 0;
  IF_OStream *pDest = f_new ClosingOStream(&out, &iDestCloses);
  IF_OStream *pComp = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenCompressingOStream(pDest, &pComp));
  pDest->Release();
  ASSERT_EQ(TK_OK, pComp->write("AB", 2, nullptr));
  // Destroying the stream closes it first.
  pComp->Release();
  EXPECT_EQ(1, iDestCloses);
  EXPECT_EQ(kMagic + code('A') + code('B') + code(256), out);

  // The decompressing stream never closes its source, even its last holder.
  int iSrcCloses = 0;
  IF_IStream *pSrc = f_new CountingIStream(out, &iSrcCloses);
  IF_IStream *pDec = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenUncompressingIStream(pSrc, &pDec));
  pSrc->Release();
  EXPECT_EQ(TK_OK, pDec->closeStream());
  pDec->Release();
  EXPECT_EQ(0, iSrcCloses);
}

TEST_F(CompressionTest, DestinationFailureEndsWrite) {
  const std::string data = randomBytes(100000, 5);
  MemoryOStream *pDest = f_new MemoryOStream;
  pDest->failAfter(1001, TK_ERR_WRITE_FAILED);
  IF_OStream *pComp = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenCompressingOStream(pDest, &pComp));
  TKUINT uiWritten = 0;
  EXPECT_EQ(TK_ERR_WRITE_FAILED, pComp->write(data.data(), data.size(), &uiWritten));
  // The magic took 2 bytes; the rest of the room went to this call.
  EXPECT_EQ(999u, uiWritten);
  EXPECT_EQ(TK_ERR_WRITE_FAILED, pComp->write("x", 1, &uiWritten));
  EXPECT_EQ(0u, uiWritten);
  // Closing writes nothing more, reports the failure and frees everything.
  EXPECT_EQ(TK_ERR_WRITE_FAILED, pComp->closeStream());
  EXPECT_EQ(1001u, pDest->data().size());
  pComp->Release();
  pDest->Release();

  // A failed magic fails the open.
  pDest = f_new MemoryOStream;
  pDest->failAfter(1, TK_ERR_DISK_FULL);
  EXPECT_EQ(TK_ERR_DISK_FULL, AmbOpenCompressingOStream(pDest, &pComp));
  pDest->Release();
}

TEST_F(CompressionTest, OutOfMemory) {
  MemoryOStream *pDest = f_new MemoryOStream;
  IF_OStream *pComp = nullptr;
  {
    umbo_test::ScopedAllocFailure fail(umbo_test::ScopedAllocFailure::kAll);
    EXPECT_EQ(TK_ERR_MEM, AmbOpenCompressingOStream(pDest, &pComp));
  }
  {
    // The object comes, its bucket table does not.
    umbo_test::ScopedAllocFailure fail(2);
    EXPECT_EQ(TK_ERR_MEM, AmbOpenCompressingOStream(pDest, &pComp));
  }
  EXPECT_EQ("", pDest->data());
  pDest->Release();

  const std::string compressed = compress("abc");
  MemoryIStream *pSrc = f_new MemoryIStream(compressed);
  IF_IStream *pDec = nullptr;
  for (TKUINT64 uiFail = 1; uiFail <= 4; uiFail++) {
    umbo_test::ScopedAllocFailure fail(uiFail);
    EXPECT_EQ(TK_ERR_MEM, AmbOpenUncompressingIStream(pSrc, &pDec)) << uiFail;
  }
  EXPECT_EQ(1, pSrc->getRefCount());
  pSrc->Release();
}

} // namespace
