// The base64 encoding and decoding streams.
#include "support/seams.h"
#include "support/toolkit_env.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Runs text through a stream opened over a memory buffer and collects
// everything it delivers, reading in pieces of uiChunk bytes.
RCODE drain(IF_IStream *pStream, std::string *pOut, TKUINT uiChunk = 7) {
  std::string buf(uiChunk, 0);
  for (;;) {
    TKUINT uiRead = 0;
    RCODE rc = pStream->read(&buf[0], uiChunk, &uiRead);
    // Appended before the result is looked at, so bytes that arrive together with an error or the
    // end are not lost.
    pOut->append(buf.data(), uiRead);
    if (rc == TK_ERR_EOF) {
      return TK_OK;
    }
    if (rc) {
      return rc;
    }
  }
}

// Chains a buffer stream into an encoder and drains it. Text is appended to pOut, so callers clear
// the string before they reuse it. The default chunk of 7 is no multiple of 4, which makes reads
// stop inside a group.
RCODE encode(const std::string &in, bool bLineBreaks, std::string *pOut, TKUINT uiChunk = 7) {
  IF_PosIStream *pSrc = nullptr;
  IF_IStream *pEnc = nullptr;
  RCODE rc = AmbOpenBufferIStream(in.data(), in.size(), &pSrc);
  if (rc) {
    return rc;
  }
  rc = AmbOpenBase64EncoderIStream(pSrc, bLineBreaks, &pEnc);
  // The encoder holds its own reference, so ours can go at once, and doing it before the check
  // covers the failure path as well.
  pSrc->Release();
  if (rc) {
    return rc;
  }
  rc = drain(pEnc, pOut, uiChunk);
  pEnc->Release();
  return rc;
}

// The mirror of encode. A chunk of 5 is no multiple of 3, so decoded groups are split between
// reads and the decoder has to carry the remainder over.
RCODE decode(const std::string &in, std::string *pOut, TKUINT uiChunk = 5) {
  IF_PosIStream *pSrc = nullptr;
  IF_IStream *pDec = nullptr;
  RCODE rc = AmbOpenBufferIStream(in.data(), in.size(), &pSrc);
  if (rc) {
    return rc;
  }
  rc = AmbOpenBase64DecoderIStream(pSrc, &pDec);
  pSrc->Release();
  if (rc) {
    return rc;
  }
  rc = drain(pDec, pOut, uiChunk);
  pDec->Release();
  return rc;
}

TEST(Base64, Tables) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(alphabet[i], gv_ucBase64EncodeTable[i]);
  }
  for (int c = 0; c < 256; c++) {
    const size_t pos = alphabet.find((char)c);
    // '=' is tested first because it is not in the alphabet, yet its entry is 0: padding adds no
    // bits. Every other character outside the alphabet has 255.
    const TKBYTE expect = c == '=' ? 0 : pos == std::string::npos ? 255 : (TKBYTE)pos;
    EXPECT_EQ(expect, gv_ucBase64DecodeTable[c]) << c;
  }
}

TEST(Base64, RfcVectorsWithAndWithoutLineBreaks) {
  const struct {
    const char *in;
    const char *out;
  } vectors[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
  for (const auto &v : vectors) {
    SCOPED_TRACE(v.in);
    std::string out;
    ASSERT_EQ(TK_OK, encode(v.in, false, &out));
    EXPECT_EQ(v.out, out);
    out.clear();
    ASSERT_EQ(TK_OK, encode(v.in, true, &out));
    // Even output shorter than a line gets a closing line end, the empty one included.
    EXPECT_EQ(std::string(v.out) + "\n", out);
    out.clear();
    ASSERT_EQ(TK_OK, decode(v.out, &out));
    EXPECT_EQ(v.in, out);
  }
}

// Three bytes become four characters, so 54 bytes fill exactly one line of 72. 55 bytes give 76
// characters, a full line and "xx==", and 108 bytes give 144, two full lines.
TEST(Base64, LineBreaksEvery72Characters) {
  const struct {
    size_t bytes;
    std::string expectTail; // after the full lines
    size_t lines;
  } cases[] = {
      {54, "\n", 1},     // a multiple of 72: an extra line end
      {55, "xx==\n", 1}, // the last line ends too
      {57, "xxxx\n", 1}, //
      {108, "\n", 2},    //
      {3, "xxxx\n", 0},  //
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string in(c.bytes, '\xA5');
    std::string out;
    // Read one character at a time as well as in larger pieces.
    for (TKUINT uiChunk : {1, 7, 500}) {
      out.clear();
      ASSERT_EQ(TK_OK, encode(in, true, &out, uiChunk));
      size_t pos = 0;
      for (size_t line = 0; line < c.lines; line++) {
        // A full line takes 73 characters with its line end; the check is fatal because the next
        // line indexes that position.
        ASSERT_LE(pos + 73, out.size());
        EXPECT_EQ('\n', out[pos + 72]);
        EXPECT_EQ(std::string::npos, out.substr(pos, 72).find('\n'));
        pos += 73;
      }
      std::string tail = out.substr(pos);
      for (char &ch : tail) {
        // Only the shape of the tail matters here, so data characters are masked and padding and
        // line ends are kept.
        if (ch != '\n' && ch != '=') {
          ch = 'x';
        }
      }
      EXPECT_EQ(c.expectTail, tail) << uiChunk;
    }
  }
}

// A source that reports its end together with the last bytes, as a
// buffered stream does, must not change the text.
TEST(Base64, EndReportedWithTheLastBytes) {
  // 54 bytes make exactly one full line, so the end of the source coincides with a line end, where
  // a line end could easily be lost or doubled.
  const std::string in(54, 'q');
  IF_PosIStream *pBuf = nullptr;
  IF_IStream *pBuffered = nullptr;
  IF_IStream *pEnc = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenBufferIStream(in.data(), in.size(), &pBuf));
  // The buffer is larger than the input, so one fill takes in everything.
  ASSERT_EQ(TK_OK, AmbOpenBufferedIStream(pBuf, 1000, &pBuffered));
  pBuf->Release();
  ASSERT_EQ(TK_OK, AmbOpenBase64EncoderIStream(pBuffered, true, &pEnc));
  pBuffered->Release();
  std::string out;
  ASSERT_EQ(TK_OK, drain(pEnc, &out));
  pEnc->Release();
  std::string expect;
  ASSERT_EQ(TK_OK, encode(in, true, &expect));
  EXPECT_EQ(expect, out);
  // 72 characters, the line end of the full line and the closing one.
  EXPECT_EQ(74u, out.size());

  // Decoding through a buffered source as well.
  ASSERT_EQ(TK_OK, AmbOpenBufferIStream(out.data(), out.size(), &pBuf));
  ASSERT_EQ(TK_OK, AmbOpenBufferedIStream(pBuf, 1000, &pBuffered));
  pBuf->Release();
  IF_IStream *pDec = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenBase64DecoderIStream(pBuffered, &pDec));
  pBuffered->Release();
  std::string back;
  ASSERT_EQ(TK_OK, drain(pDec, &back));
  pDec->Release();
  EXPECT_EQ(in, back);
}

TEST(Base64, EmptyInputWithLineBreaksIsOneLineEnd) {
  std::string out;
  ASSERT_EQ(TK_OK, encode("", true, &out));
  EXPECT_EQ("\n", out);
}

TEST(Base64, DecodingSkipsBlanksAndRefusesBadText) {
  std::string out;
  ASSERT_EQ(TK_OK, decode(" Zm9v\r\nYm\tFy \n", &out));
  EXPECT_EQ("foobar", out);

  // Padding is refused in the first two places of a group, and so is data after padding within it.
  // The last text shows that a valid padded group does not stop the checking of the next one.
  const char *bad[] = {"Zm9*", "*", "=AAA", "A=AA", "AA=A", "Zm9vZ=Yy", "====", "AA==A=AA"};
  for (const char *text : bad) {
    SCOPED_TRACE(text);
    out.clear();
    EXPECT_EQ(TK_ERR_BAD_BASE64, decode(text, &out));
  }
  // Padded groups may follow each other; an incomplete last group is
  // dropped.
  out.clear();
  ASSERT_EQ(TK_OK, decode("Zg==Zm8=Zm9", &out));
  // "Zg==" gives "f" and "Zm8=" gives "fo"; the three characters left over give nothing.
  EXPECT_EQ("ffo", out);
}

TEST(Base64, EofOnlyFromACallThatDeliveredNothing) {
  IF_PosIStream *pSrc = nullptr;
  IF_IStream *pDec = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenBufferIStream("Zm9vYg==", 8, &pSrc));
  ASSERT_EQ(TK_OK, AmbOpenBase64DecoderIStream(pSrc, &pDec));
  char buf[16];
  TKUINT uiRead = 0;
  // The request for 16 bytes gets only 4 and still succeeds; the end is reported by the next call.
  EXPECT_EQ(TK_OK, pDec->read(buf, sizeof(buf), &uiRead));
  EXPECT_EQ("foob", std::string(buf, uiRead));
  EXPECT_EQ(TK_ERR_EOF, pDec->read(buf, sizeof(buf), &uiRead));
  EXPECT_EQ(0u, uiRead);
  // Asking for no bytes succeeds even at the end of the data.
  EXPECT_EQ(TK_OK, pDec->read(buf, 0, &uiRead));
  // The caller still holds the source: closing leaves it open.
  EXPECT_EQ(TK_OK, pDec->closeStream());
  // Closing made the decoder drop its reference, which leaves only the one held here.
  EXPECT_EQ(1, pSrc->getRefCount());
  EXPECT_EQ(TK_ERR_EOF, pDec->read(buf, 1, &uiRead));
  pDec->Release();
  pSrc->Release();

  IF_IStream *pNone = nullptr;
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, AmbOpenBase64DecoderIStream(nullptr, &pNone));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, AmbOpenBase64EncoderIStream(nullptr, true, &pNone));
  EXPECT_EQ(nullptr, pNone);
}

TEST(Base64, RoundTripOfRandomLengths) {
  // A fixed seed makes the lengths and contents the same in each run.
  std::mt19937 gen(4648);
  for (int i = 0; i < 300; i++) {
    const size_t len = gen() % 1001;
    std::string in(len, 0);
    for (char &c : in) {
      c = (char)gen();
    }
    for (bool bLineBreaks : {false, true}) {
      std::string text;
      ASSERT_EQ(TK_OK, encode(in, bLineBreaks, &text, 1 + gen() % 100));
      // Four characters per started group; with line breaks a line end
      // after every full line and one more at the end.
      const size_t chars = (len + 2) / 3 * 4;
      // For 100 bytes, 34 groups give 136 characters; one full line and the closing line end add
      // two, making 138.
      EXPECT_EQ(bLineBreaks ? chars + chars / 72 + 1 : chars, text.size());
      std::string back;
      ASSERT_EQ(TK_OK, decode(text, &back, 1 + gen() % 100));
      ASSERT_EQ(in, back) << len << " " << bLineBreaks;
    }
  }
}

TEST(Base64, SourceFailuresPassThrough) {
  // Fails on each read without delivering anything, to show that both streams hand the source's
  // own error code on.
  class Failing : public IF_IStream {
  public:
    RCODE read(void *, TKUINT, TKUINT *puiBytesRead) override {
      *puiBytesRead = 0;
      return TK_ERR_READ_FAILED;
    }
    RCODE closeStream() override { return TK_OK; }
  };
  auto *pSrc = new Failing;
  IF_IStream *pEnc = nullptr;
  IF_IStream *pDec = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenBase64EncoderIStream(pSrc, false, &pEnc));
  ASSERT_EQ(TK_OK, AmbOpenBase64DecoderIStream(pSrc, &pDec));
  // Both streams keep their own reference, so the shared source lives until the second of them is
  // released.
  pSrc->Release();
  char buf[4];
  // Starts at a nonzero value so that the check for 0 proves the stream sets the count on failure.
  TKUINT uiRead = 9;
  EXPECT_EQ(TK_ERR_READ_FAILED, pEnc->read(buf, 4, &uiRead));
  EXPECT_EQ(0u, uiRead);
  EXPECT_EQ(TK_ERR_READ_FAILED, pDec->read(buf, 4, &uiRead));
  pEnc->Release();
  pDec->Release();

  // This object must never be released down to zero, since it is not on the heap. The final count
  // of 1 shows that the failed opens kept no reference.
  Failing onStack;
  IF_IStream *pNone = nullptr;
  // Declared after the source and active to the end of the scope, so both opens below run out of
  // memory.
  umbo_test::ScopedAllocFailure fail(umbo_test::ScopedAllocFailure::kAll);
  EXPECT_EQ(TK_ERR_MEM, AmbOpenBase64DecoderIStream(&onStack, &pNone));
  EXPECT_EQ(TK_ERR_MEM, AmbOpenBase64EncoderIStream(&onStack, true, &pNone));
  EXPECT_EQ(nullptr, pNone);
  EXPECT_EQ(1, onStack.getRefCount());
}

} // namespace
