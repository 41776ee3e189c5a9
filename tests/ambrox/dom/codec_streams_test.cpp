// The converting streams: binary as stored Base64 text (checked against
// coreutils base64 run as a real process), and the two ASCII views.
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/dom/valuestreams.h"
#include "support/codec_support.h"
#include "support/dom_env.h"

namespace {

using codec_test::Bytes;
using codec_test::bytesOf;
using codec_test::HeapStream;
using codec_test::hexOf;
using codec_test::TrickleStream;

// Everything a stream delivers, asked for in pieces of uiChunk bytes, and
// the status that ended it.
std::string drain(IF_IStream *pStream, TKUINT uiChunk, RCODE *prcEnd) {
  std::string out;
  std::vector<char> buf(uiChunk);
  for (;;) {
    TKUINT uiRead = 0;
    RCODE rc = pStream->read(buf.data(), uiChunk, &uiRead);
    out.append(buf.data(), uiRead);
    if (rc != TK_OK) {
      *prcEnd = rc;
      return out;
    }
    if (uiRead < uiChunk) {
      *prcEnd = TK_OK;
      return out;
    }
  }
}

TEST(CodecStreams, BinaryAsStoredText) {
  HeapStream source(Bytes{0xDE, 0xAD, 0xBE, 0xEF});
  F_BinaryToTextStream text;
  TKUINT uiStoredLen = 0;
  ASSERT_EQ(TK_OK, text.openStream(source.get(), 4, &uiStoredLen));
  EXPECT_EQ(10u, uiStoredLen); // count, 8 characters, and the NUL it stands for
  RCODE rcEnd = TK_OK;
  const std::string all = drain(&text, 64, &rcEnd);
  EXPECT_EQ(TK_ERR_EOF, rcEnd);
  EXPECT_EQ(std::string("\x08") + "3q2+7w==", all);
  EXPECT_EQ(TK_OK, text.closeStream());

  // The same in one-byte pieces, over a source that trickles.
  TrickleStream trickle(Bytes{0xDE, 0xAD, 0xBE, 0xEF});
  ASSERT_EQ(TK_OK, text.openStream(&trickle, 4, &uiStoredLen));
  EXPECT_EQ(all, drain(&text, 1, &rcEnd));
  EXPECT_EQ(TK_ERR_EOF, rcEnd);

  // No bytes: the count 0 and nothing else.
  HeapStream none(Bytes{});
  ASSERT_EQ(TK_OK, text.openStream(none.get(), 0, &uiStoredLen));
  EXPECT_EQ(2u, uiStoredLen);
  EXPECT_EQ(std::string(1, '\0'), drain(&text, 8, &rcEnd));
  // A long value has a two-byte count.
  Bytes big(300, 0x5A);
  HeapStream bigSource(big);
  ASSERT_EQ(TK_OK, text.openStream(bigSource.get(), big.size(), &uiStoredLen));
  EXPECT_EQ(2u + 400u + 1u, uiStoredLen);
  const std::string bigText = drain(&text, 7, &rcEnd);
  ASSERT_EQ(402u, bigText.size());
  EXPECT_EQ("81 90", hexOf(Bytes(bigText.begin(), bigText.begin() + 2)));
}

// Runs coreutils base64 over a file and returns its output.
bool coreutilsBase64(const std::string &path, std::string *pOut) {
  const std::string cmd = "base64 -w0 '" + path + "'";
  FILE *pPipe = popen(cmd.c_str(), "r");
  if (!pPipe) {
    return false;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pPipe)) > 0) {
    pOut->append(buf, n);
  }
  return pclose(pPipe) == 0;
}

TEST(CodecStreams, Base64MatchesCoreutils) {
  dom_test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const unsigned seed = 4242;
  printf("CodecStreams.Base64MatchesCoreutils seed %u\n", seed);
  std::mt19937 gen(seed);
  std::vector<size_t> sizes = {0, 1, 2, 3, 4, 5, 57, 3000};
  for (int i = 0; i < 24; i++) {
    sizes.push_back(gen() % 3001);
  }
  int n = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    Bytes value(size);
    for (TKBYTE &b : value) {
      b = static_cast<TKBYTE>(gen());
    }
    const std::string path = dir / ("v" + std::to_string(n++));
    ASSERT_TRUE(dom_test::writeFileBytes(path, std::string(value.begin(), value.end())));
    std::string expected;
    ASSERT_TRUE(coreutilsBase64(path, &expected));

    HeapStream source(value);
    F_BinaryToTextStream text;
    TKUINT uiStoredLen = 0;
    ASSERT_EQ(TK_OK, text.openStream(source.get(), size, &uiStoredLen));
    RCODE rcEnd;
    const std::string all = drain(&text, 97, &rcEnd);
    const size_t senLen = f_getSENByteCount(expected.size());
    ASSERT_EQ(senLen + expected.size(), all.size());
    EXPECT_EQ(senLen + expected.size() + 1, uiStoredLen);
    EXPECT_EQ(expected, all.substr(senLen));

    // The text reader gives the same characters.
    std::vector<char> out(expected.size() + 1);
    TKUINT uiChars = 0;
    TKUINT uiBytes = 0;
    ASSERT_EQ(TK_OK, ambReadStorageAsText(nullptr, value.data(), size, BINARY_DATA_TYPE, out.data(),
                                          out.size(), TEXT_FORM_UTF8, ~0u, 0, &uiChars, &uiBytes));
    EXPECT_EQ(expected.size(), uiChars);
    EXPECT_EQ(expected, std::string(out.data()));
  }
}

TEST(CodecStreams, AsciiViews) {
  // A stored text: 'a' then U+00E9.
  const Bytes aEacute = {0x02, 'a', 0xC3, 0xA9, 0x00};
  HeapStream stored(aEacute);
  F_AsciiStorageStream ascii;
  ASSERT_EQ(TK_OK, ascii.openStream(stored.get()));
  char buf[8];
  TKUINT uiRead = 0;
  EXPECT_EQ(TK_ERR_BAD_CHAR, ascii.read(buf, 8, &uiRead));
  EXPECT_EQ(1u, uiRead);
  EXPECT_EQ('a', buf[0]);

  // Plain ASCII: every character, then the end at the NUL.
  HeapStream abc(Bytes{0x03, 'a', 'b', 'c', 0x00, 'z'});
  ASSERT_EQ(TK_OK, ascii.openStream(abc.get()));
  EXPECT_EQ(TK_OK, ascii.read(buf, 2, &uiRead));
  EXPECT_EQ("ab", std::string(buf, uiRead));
  EXPECT_EQ(TK_ERR_EOF, ascii.read(buf, 8, &uiRead));
  EXPECT_EQ("c", std::string(buf, uiRead));
  EXPECT_EQ(TK_ERR_EOF, ascii.read(buf, 8, &uiRead));
  EXPECT_EQ(0u, uiRead);
  // An empty value opens as the empty text; a count cut short is damage.
  HeapStream empty(Bytes{});
  ASSERT_EQ(TK_OK, ascii.openStream(empty.get()));
  EXPECT_EQ(TK_ERR_EOF, ascii.read(buf, 8, &uiRead));
  EXPECT_EQ(0u, uiRead);
  HeapStream cut(Bytes{0x80});
  EXPECT_EQ(TK_ERR_DATA_ERROR, ascii.openStream(cut.get()));
  EXPECT_EQ(TK_ERR_EOF, ascii.read(buf, 8, &uiRead));
  // The view holds its own reference on the inner stream.
  HeapStream held(Bytes{0x01, 'q', 0x00});
  ASSERT_EQ(TK_OK, ascii.openStream(held.get()));
  EXPECT_EQ(2, held.get()->getRefCount());
  EXPECT_EQ(TK_OK, ascii.closeStream());
  EXPECT_EQ(1, held.get()->getRefCount());

  // A caller's 16-bit text, to its zero character or to its end.
  const char16_t uzText[] = u"ab\u00E9";
  F_AsciiIStream wide(uzText, nullptr, TEXT_FORM_UTF16);
  EXPECT_EQ(TK_ERR_BAD_CHAR, wide.read(buf, 8, &uiRead));
  EXPECT_EQ("ab", std::string(buf, uiRead));
  EXPECT_EQ(2u, wide.getNumCharsRead());
  F_AsciiIStream wideEnd(uzText, uzText + 1, TEXT_FORM_UTF16);
  EXPECT_EQ(TK_ERR_EOF, wideEnd.read(buf, 8, &uiRead));
  EXPECT_EQ("a", std::string(buf, uiRead));

  // UTF-8: bad sequences come back as the decoder's error.
  const char szUtf8[] = "xy";
  F_AsciiIStream narrow(szUtf8, nullptr, TEXT_FORM_UTF8);
  EXPECT_EQ(TK_OK, narrow.read(buf, 2, &uiRead));
  EXPECT_EQ("xy", std::string(buf, uiRead));
  EXPECT_EQ(TK_ERR_EOF, narrow.read(buf, 2, &uiRead));
  EXPECT_EQ(0u, uiRead);
  const TKBYTE ucBad[] = {'x', 0xC3, 'y', 0};
  F_AsciiIStream bad(ucBad, nullptr, TEXT_FORM_UTF8);
  EXPECT_EQ(TK_ERR_BAD_UTF8, bad.read(buf, 8, &uiRead));
  EXPECT_EQ(1u, uiRead);
  const TKBYTE ucCut[] = {'x', 0xE2, 0x82};
  F_AsciiIStream cutText(ucCut, ucCut + sizeof(ucCut), TEXT_FORM_UTF8);
  EXPECT_EQ(TK_ERR_BAD_UTF8, cutText.read(buf, 8, &uiRead));
  EXPECT_EQ(1u, uiRead);
}

} // namespace
