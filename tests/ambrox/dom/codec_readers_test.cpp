// Readers of a stored value: as text (from a buffer and from streams), as
// bytes, and line by line over real files.
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/codec_support.h"
#include "support/dom_env.h"

namespace {

using codec_test::Bytes;
using codec_test::bytesOf;
using codec_test::HeapStream;
using codec_test::hexOf;
using codec_test::TrickleStream;

// Converts in two calls: a null buffer asks for the size, then uiLen goes back in as the room of a
// buffer of exactly that size. A failed call is reported, but the function still returns what it
// has.
Bytes stored(const std::string &utf8) {
  Bytes in = bytesOf(utf8);
  TKUINT uiLen = 0;
  EXPECT_EQ(TK_OK, ambUTF8ToStorage(in.data(), in.size(), nullptr, &uiLen));
  Bytes out(uiLen);
  EXPECT_EQ(TK_OK, ambUTF8ToStorage(in.data(), in.size(), out.data(), &uiLen));
  return out;
}

// Selects how readAsText hands the value over: as a pointer, or through one of two streams. The
// expected results do not depend on the choice.
enum class Source { Buffer, Stream, Trickle };

const char *sourceName(Source s) {
  return s == Source::Buffer ? "buffer" : s == Source::Stream ? "stream" : "trickle stream";
}

// Result of one read. out stays empty when measuring, or when the reader claims more bytes than
// the buffer had room for.
struct TextRead {
  RCODE rc;
  Bytes out; // what the buffer holds up to the bytes used
  TKUINT uiChars;
  TKUINT uiBytesUsed;
};

// Reads a stored value as text from the given source into an exact-size
// heap buffer of uiOutSize bytes (none when measuring).
TextRead readAsText(Source src, const Bytes &value, TKUINT uiType, eAmbxTextType eForm,
                    TKUINT uiOutSize, bool bMeasure, TKUINT uiMax, TKUINT uiSkip) {
  // The extra byte keeps the allocation non-empty for an empty value. It is not part of the value:
  // the length passed to the reader leaves it out.
  std::unique_ptr<TKBYTE[]> pucValue(new TKBYTE[value.size() + 1]);
  // An empty vector's data() may be null, which memcpy must not be given even for a length of 0.
  if (!value.empty()) {
    memcpy(pucValue.get(), value.data(), value.size());
  }
  std::unique_ptr<TKBYTE[]> pucOut(new TKBYTE[uiOutSize ? uiOutSize : 1]);
  // The fill makes unwritten bytes visible: a terminator that was counted but not stored comes
  // back as EE instead of 00.
  memset(pucOut.get(), 0xEE, uiOutSize);
  std::unique_ptr<HeapStream> heap;
  TrickleStream trickle(value);
  // Stays null for Source::Buffer, and that null makes the call below pass the buffer pointer
  // instead. The reader gets one source, not both.
  IF_IStream *pStream = nullptr;
  if (src == Source::Stream) {
    heap.reset(new HeapStream(value));
    pStream = heap->get();
  } else if (src == Source::Trickle) {
    pStream = &trickle;
  }
  TextRead r{};
  // Start values that no case expects, so a reader that returns without setting its counts, on an
  // error path too, is caught.
  r.uiChars = 999;
  r.uiBytesUsed = 999;
  // A null output pointer asks the reader to measure. The room is passed on unchanged, and the
  // measuring calls give 0 for it.
  r.rc = ambReadStorageAsText(pStream, pStream ? nullptr : pucValue.get(), value.size(), uiType,
                              bMeasure ? nullptr : pucOut.get(), uiOutSize, eForm, uiMax, uiSkip,
                              &r.uiChars, &r.uiBytesUsed);
  // Keeps the copy inside pucOut when the count is too large, as the start value 999 is for the
  // small rooms used here. The caller's size check then reports the mismatch.
  if (!bMeasure && r.uiBytesUsed <= uiOutSize) {
    r.out.assign(pucOut.get(), pucOut.get() + r.uiBytesUsed);
  }
  return r;
}

// The vector starts zeroed and is one unit longer than the text, which leaves the two-byte
// terminator: u"ab" gives 61 00 62 00 00 00. Units are copied in the machine's byte order, so low
// byte first holds on little-endian machines.
Bytes utf16Bytes(const std::u16string &s) {
  Bytes b(2 * (s.size() + 1), 0);
  memcpy(b.data(), s.data(), 2 * s.size());
  return b;
}

Bytes utf8Bytes(const std::string &s) {
  Bytes b = bytesOf(s);
  b.push_back(0);
  return b;
}

// Runs each case through the three sources against one set of expected results. On overflow the
// text also loses the last character that did fit: "abc" as UTF-16 into 6 bytes has room for "ab"
// and a terminator, yet yields "a". When not even one character and its terminator fit, as with 2
// bytes, nothing is written and the byte count is 0.
TEST(CodecReaders, TextFromEverySource) {
  // The largest TKUINT, which serves as "no limit" on the characters asked for.
  const TKUINT kAll = ~static_cast<TKUINT>(0);
  struct Case {
    const char *pszName;
    // Numbers are held low byte first with the sign in the top bit of the last byte: 2C 81 is
    // 0x012C, 300, made negative. That is why the largest 64-bit value needs a ninth byte of 00.
    Bytes value;
    TKUINT uiType;
    eAmbxTextType eForm;
    // Room in bytes, terminator included, whatever the text form.
    TKUINT uiOutSize;
    TKUINT uiMax;
    // Counted in characters and applied before uiMax: "abcdef" with skip 2 and maximum 2 gives
    // "cd".
    TKUINT uiSkip;
    RCODE rc;
    Bytes expected; // the bytes written, terminator included
    // Characters taken, without the terminator. After damage it still tells how far the reader
    // came, while the bytes used are 0: a count of 4 over "abc" reports 3 characters.
    TKUINT uiChars;
  } cases[] = {
      {"abc UTF-16 into 8", stored("abc"), TEXT_DATA_TYPE, TEXT_FORM_UTF16, 8, kAll, 0, TK_OK,
       utf16Bytes(u"abc"), 3},
      {"abc UTF-16 into 6", stored("abc"), TEXT_DATA_TYPE, TEXT_FORM_UTF16, 6, kAll, 0,
       TK_ERR_BUFFER_OVERFLOW, utf16Bytes(u"a"), 1},
      {"abc UTF-16 into 4", stored("abc"), TEXT_DATA_TYPE, TEXT_FORM_UTF16, 4, kAll, 0,
       TK_ERR_BUFFER_OVERFLOW, utf16Bytes(u""), 0},
      // An odd last byte is never written: the terminator would not fit.
      {"ab UTF-16 into 5", stored("ab"), TEXT_DATA_TYPE, TEXT_FORM_UTF16, 5, kAll, 0,
       TK_ERR_BUFFER_OVERFLOW, utf16Bytes(u""), 0},
      {"ab UTF-16 into 7", stored("ab"), TEXT_DATA_TYPE, TEXT_FORM_UTF16, 7, kAll, 0, TK_OK,
       utf16Bytes(u"ab"), 2},
      {"abc UTF-16 into 2", stored("abc"), TEXT_DATA_TYPE, TEXT_FORM_UTF16, 2, kAll, 0,
       TK_ERR_BUFFER_OVERFLOW, Bytes{}, 0},
      {"abcdef UTF-8 into 4", stored("abcdef"), TEXT_DATA_TYPE, TEXT_FORM_UTF8, 4, kAll, 0,
       TK_ERR_BUFFER_OVERFLOW, utf8Bytes("ab"), 2},
      {"abcdef skip 2 max 2", stored("abcdef"), TEXT_DATA_TYPE, TEXT_FORM_UTF8, 16, 2, 2, TK_OK,
       utf8Bytes("cd"), 2},
      {"abcdef skip 2 max 2 UTF-16", stored("abcdef"), TEXT_DATA_TYPE, TEXT_FORM_UTF16, 16, 2, 2,
       TK_OK, utf16Bytes(u"cd"), 2},
      {"skip past the end", stored("ab"), TEXT_DATA_TYPE, TEXT_FORM_UTF8, 16, kAll, 5, TK_OK,
       utf8Bytes(""), 0},
      {"maximum 0", stored("ab"), TEXT_DATA_TYPE, TEXT_FORM_UTF8, 16, 0, 0, TK_OK, utf8Bytes(""),
       0},
      {"multi-byte UTF-8", stored("\xC3\xA9\xE2\x82\xAC"), TEXT_DATA_TYPE, TEXT_FORM_UTF8, 16, kAll,
       0, TK_OK, utf8Bytes("\xC3\xA9\xE2\x82\xAC"), 2},
      {"multi-byte UTF-8 cut", stored("\xC3\xA9\xE2\x82\xAC"), TEXT_DATA_TYPE, TEXT_FORM_UTF8, 5,
       kAll, 0, TK_ERR_BUFFER_OVERFLOW, utf8Bytes(""), 0},
      {"multi-byte UTF-16", stored("\xC3\xA9\xE2\x82\xAC"), TEXT_DATA_TYPE, TEXT_FORM_UTF16, 6,
       kAll, 0, TK_OK, utf16Bytes(u"\u00E9\u20AC"), 2},
      {"count 4 over 3 characters", Bytes{0x04, 'a', 'b', 'c', 0}, TEXT_DATA_TYPE, TEXT_FORM_UTF8,
       16, kAll, 0, TK_ERR_DATA_ERROR, Bytes{}, 3},
      {"count 2 over 3 characters", Bytes{0x02, 'a', 'b', 'c', 0}, TEXT_DATA_TYPE, TEXT_FORM_UTF8,
       16, kAll, 0, TK_ERR_DATA_ERROR, Bytes{}, 2},
      {"count 0 before a character", Bytes{0x00, 'a', 0}, TEXT_DATA_TYPE, TEXT_FORM_UTF8, 16, kAll,
       0, TK_ERR_DATA_ERROR, Bytes{}, 0},
      {"count 0 before a character, maximum 0", Bytes{0x00, 'a', 0}, TEXT_DATA_TYPE, TEXT_FORM_UTF8,
       16, 0, 0, TK_ERR_DATA_ERROR, Bytes{}, 0},
      {"count cut short", Bytes{0xC0, 0x05}, TEXT_DATA_TYPE, TEXT_FORM_UTF8, 16, kAll, 0,
       TK_ERR_DATA_ERROR, Bytes{}, 0},
      {"bad UTF-8", Bytes{0x02, 'a', 0xFF, 0}, TEXT_DATA_TYPE, TEXT_FORM_UTF16, 16, kAll, 0,
       TK_ERR_BAD_UTF8, Bytes{}, 1},
      {"empty text UTF-8", Bytes{}, TEXT_DATA_TYPE, TEXT_FORM_UTF8, 16, kAll, 0, TK_OK,
       utf8Bytes(""), 0},
      {"empty text UTF-16", Bytes{}, TEXT_DATA_TYPE, TEXT_FORM_UTF16, 16, kAll, 0, TK_OK,
       utf16Bytes(u""), 0},
      {"no room for a terminator", Bytes{}, TEXT_DATA_TYPE, TEXT_FORM_UTF16, 1, kAll, 0,
       TK_ERR_BUFFER_OVERFLOW, Bytes{}, 0},
      {"no data", stored("ignored"), NO_DATA_TYPE, TEXT_FORM_UTF8, 16, kAll, 0, TK_OK,
       utf8Bytes(""), 0},
      {"number", Bytes{0x2C, 0x81}, NUMBER_DATA_TYPE, TEXT_FORM_UTF8, 16, kAll, 0, TK_OK,
       utf8Bytes("-300"), 4},
      {"number UTF-16", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
       NUMBER_DATA_TYPE, TEXT_FORM_UTF16, 64, kAll, 0, TK_OK, utf16Bytes(u"18446744073709551615"),
       20},
      {"binary", Bytes{0x01, 0x02, 0x03}, BINARY_DATA_TYPE, TEXT_FORM_UTF8, 16, kAll, 0, TK_OK,
       utf8Bytes("AQID"), 4},
      {"binary padded", Bytes{0xFF, 0xFE, 0xFD, 0xFC}, BINARY_DATA_TYPE, TEXT_FORM_UTF16, 32, kAll,
       0, TK_OK, utf16Bytes(u"//79/A=="), 8},
      // A binary value of no bytes is the count 0 and then the end.
      {"empty binary", Bytes{}, BINARY_DATA_TYPE, TEXT_FORM_UTF8, 16, kAll, 0, TK_OK, utf8Bytes(""),
       0},
      {"unknown type", stored("a"), 7, TEXT_FORM_UTF8, 16, kAll, 0, TK_ERR_BAD_CHAR, Bytes{}, 0},
  };
  for (const Case &c : cases) {
    for (Source src : {Source::Buffer, Source::Stream, Source::Trickle}) {
      SCOPED_TRACE(std::string(c.pszName) + " from " + sourceName(src));
      TextRead r =
          readAsText(src, c.value, c.uiType, c.eForm, c.uiOutSize, false, c.uiMax, c.uiSkip);
      EXPECT_EQ(c.rc, r.rc);
      EXPECT_EQ(c.uiChars, r.uiChars);
      EXPECT_EQ(c.expected.size(), r.uiBytesUsed);
      // Compared as hex so that a failure shows the bytes, terminator and leftover fill included.
      EXPECT_EQ(hexOf(c.expected), hexOf(r.out));
    }
  }
}

// Measures with no output buffer, then checks two refusals. The expected sizes include the
// terminator: "abc" as UTF-16 takes 3 * 2 + 2 = 8 bytes, 6 after skipping one character, and 2
// when the skip passes the end. Four binary bytes become 8 characters of base64 and so 9 bytes.
TEST(CodecReaders, MeasuringAndBufferOnlyLimits) {
  struct Case {
    const char *pszName;
    Bytes value;
    TKUINT uiType;
    eAmbxTextType eForm;
    TKUINT uiSkip;
    TKUINT uiBytes;
    TKUINT uiChars;
  } cases[] = {
      {"abc UTF-16", stored("abc"), TEXT_DATA_TYPE, TEXT_FORM_UTF16, 0, 8, 3},
      {"abc UTF-16 skip 1", stored("abc"), TEXT_DATA_TYPE, TEXT_FORM_UTF16, 1, 6, 2},
      {"abc UTF-16 skip 9", stored("abc"), TEXT_DATA_TYPE, TEXT_FORM_UTF16, 9, 2, 0},
      {"abc UTF-8", stored("abc"), TEXT_DATA_TYPE, TEXT_FORM_UTF8, 0, 4, 3},
      {"200 characters UTF-8", stored(std::string(200, 'q')), TEXT_DATA_TYPE, TEXT_FORM_UTF8, 0,
       201, 200},
      {"euro UTF-8", stored("\xE2\x82\xAC"), TEXT_DATA_TYPE, TEXT_FORM_UTF8, 0, 4, 1},
      {"empty UTF-8", Bytes{}, TEXT_DATA_TYPE, TEXT_FORM_UTF8, 0, 1, 0},
      {"empty UTF-16", Bytes{}, TEXT_DATA_TYPE, TEXT_FORM_UTF16, 0, 2, 0},
      {"number", Bytes{0x2C, 0x81}, NUMBER_DATA_TYPE, TEXT_FORM_UTF8, 0, 5, 4},
      {"binary", Bytes{1, 2, 3, 4}, BINARY_DATA_TYPE, TEXT_FORM_UTF8, 0, 9, 8},
  };
  for (const Case &c : cases) {
    for (Source src : {Source::Buffer, Source::Stream}) {
      SCOPED_TRACE(std::string(c.pszName) + " from " + sourceName(src));
      // A room of 0 is no overflow here, because without an output buffer nothing has to fit.
      TextRead r = readAsText(src, c.value, c.uiType, c.eForm, 0, true, ~0u, c.uiSkip);
      EXPECT_EQ(TK_OK, r.rc);
      EXPECT_EQ(c.uiBytes, r.uiBytesUsed);
      EXPECT_EQ(c.uiChars, r.uiChars);
    }
  }
  // A stored number in a buffer may not exceed 9 bytes; the count must fit
  // the buffer.
  TextRead r = readAsText(Source::Buffer, Bytes(10, 0x01), NUMBER_DATA_TYPE, TEXT_FORM_UTF8, 16,
                          false, ~0u, 0);
  EXPECT_EQ(TK_ERR_NUM_OVERFLOW, r.rc);
  r = readAsText(Source::Buffer, Bytes{0xC0, 0x05}, TEXT_DATA_TYPE, TEXT_FORM_UTF8, 0, true, ~0u,
                 0);
  // 0xC0 opens a count of three bytes and the value has two, so the read is refused although it
  // only measures.
  EXPECT_EQ(TK_ERR_DATA_ERROR, r.rc);
}

// Hands out the bytes in pieces of at most uiPiece bytes. From uiFailAt
// on (when not 0) it fails with TK_ERR_READ_FAILED, handing the bytes before
// that place over together with the failure, as a stream over blocks does
// when a later block cannot be read.
class PieceStream : public IF_IStream {
public:
  // uiPiece must not be 0, or read() would return no bytes with TK_OK for ever. A uiFailAt other
  // than 0 must lie before the end of the bytes: read() copies up to m_uiEnd without looking at
  // the real size, and a place equal to the size would report a plain end.
  PieceStream(const Bytes &bytes, size_t uiPiece, size_t uiFailAt = 0)
      : m_bytes(bytes), m_uiPiece(uiPiece), m_uiEnd(uiFailAt ? uiFailAt : bytes.size()) {}
  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override {
    // The smallest of the request, the piece and what is left. m_pos does not pass m_uiEnd, so the
    // subtraction cannot wrap.
    size_t uiGot = std::min<size_t>({uiBytesToRead, m_uiPiece, m_uiEnd - m_pos});
    // A null buffer skips: the position below still moves on by uiGot.
    if (pvBuffer && uiGot) {
      memcpy(pvBuffer, m_bytes.data() + m_pos, uiGot);
    }
    m_pos += uiGot;
    if (puiBytesRead) {
      *puiBytesRead = uiGot;
    }
    // A short piece before the end is still TK_OK, so callers must go by the count and ask again.
    // A request met in full is TK_OK even when it reaches the end: with 2 bytes left, asking for 2
    // succeeds, while asking for 8 gives 2 bytes together with the error.
    if (m_pos < m_uiEnd || uiGot == uiBytesToRead) {
      return TK_OK;
    }
    // An end placed before the last byte is the simulated failure; otherwise the data has simply
    // run out.
    return m_uiEnd < m_bytes.size() ? TK_ERR_READ_FAILED : TK_ERR_EOF;
  }
  RCODE closeStream() override { return TK_OK; }

private:
  Bytes m_bytes;
  size_t m_uiPiece;
  // Where the stream stops giving bytes: the failure place if one was set, else the size.
  size_t m_uiEnd;
  size_t m_pos = 0;
};

// Long texts are read a block at a time: characters cut by the reader's
// block ends or by a stream's pieces, runs cut by the count, the room, the
// characters skipped and the most asked for, read as a short text does,
// whatever the pieces; a stream's failure comes where its bytes end.
TEST(CodecReaders, LongTextsAcrossBlocksAndPieces) {
  const TKUINT kAll = ~static_cast<TKUINT>(0);
  // The group of characters added below is 7 bytes long, so these seven lengths bring each of its
  // bytes in turn to any fixed offset beyond the plain part. Block ends there thus cut the two-
  // and three-byte characters at each possible place.
  for (size_t uiLead = 4093; uiLead <= 4099; uiLead++) {
    // The characters of the text: plain ones up to about a block's end,
    // then two- and three-byte ones with runs between them.
    std::vector<std::string> chars(uiLead, "a");
    // Adds 6000 characters in 10500 bytes. Each entry of chars is one whole character, so its
    // indexes count characters, as the skip and the maximum do.
    for (int i = 0; i < 1500; i++) {
      for (const char *psz : {"\xC3\xA9", "\xE2\x82\xAC", "x", "y"}) {
        chars.push_back(psz);
      }
    }
    std::string text;
    for (const std::string &c : chars) {
      text += c;
    }
    // Has to stay above the vector named stored further down, which hides the function for the
    // rest of the loop body.
    const Bytes value = stored(text);
    struct Read {
      eAmbxTextType eForm;
      TKUINT uiRoom;
      TKUINT uiMax;
      TKUINT uiSkip;
    };
    // The first two rooms hold the whole text exactly, and the last holds a terminator and no
    // character. 8199 is odd on purpose of the check: 4098 units and a terminator fit, one is cut
    // again, and 4097 units with the terminator use 8196 bytes.
    const Read reads[] = {
        {TEXT_FORM_UTF8, static_cast<TKUINT>(text.size() + 1), kAll, 0},
        {TEXT_FORM_UTF16, static_cast<TKUINT>(2 * chars.size() + 2), kAll, 0},
        {TEXT_FORM_UTF8, 4097, kAll, 0},
        {TEXT_FORM_UTF8, 4101, kAll, 0},
        {TEXT_FORM_UTF16, 8199, kAll, 0},
        {TEXT_FORM_UTF8, 100000, 5, 4094},
        {TEXT_FORM_UTF16, 100000, 4000, 4090},
        {TEXT_FORM_UTF8, 1, kAll, 0},
    };
    for (const Read &read : reads) {
      // What a read must give: the characters after the skipped ones, at
      // most the most asked for, each while it and a terminator fit; when
      // one does not, the text is cut one character shorter.
      const bool bUTF16 = read.eForm == TEXT_FORM_UTF16;
      const TKUINT uiTerm = bUTF16 ? 2 : 1;
      Bytes expected;
      // Byte offset at which each kept character begins. Its size is the expected character count,
      // and its last entry is where the text is cut on overflow.
      std::vector<size_t> starts;
      RCODE rcExpected = TK_OK;
      for (size_t i = read.uiSkip; i < chars.size() && starts.size() < read.uiMax; i++) {
        Bytes one;
        if (bUTF16) {
          TKUINT16 uz = 0;
          const TKBYTE *puc = reinterpret_cast<const TKBYTE *>(chars[i].data());
          ASSERT_EQ(TK_OK, f_getCharFromUTF8Buf(&puc, puc + chars[i].size(), &uz));
          // Low byte first, so the euro sign, 0x20AC, becomes AC 20. The characters used here each
          // take a single unit.
          one = {static_cast<TKBYTE>(uz & 0xFF), static_cast<TKBYTE>(uz >> 8)};
        } else {
          one = bytesOf(chars[i]);
        }
        // Worked example, UTF-8 into 4097 after 4093 plain characters: the two-byte one needs 4093
        // + 2 + 1 = 4096 and fits, the three-byte one needs 4095 + 3 + 1 = 4099 and does not. The
        // two-byte one is then dropped as well, leaving 4093 characters and 4094 bytes used.
        if (expected.size() + one.size() + uiTerm > read.uiRoom) {
          rcExpected = TK_ERR_BUFFER_OVERFLOW;
          if (!starts.empty()) {
            expected.resize(starts.back());
            starts.pop_back();
          }
          break;
        }
        starts.push_back(expected.size());
        expected.insert(expected.end(), one.begin(), one.end());
      }
      expected.insert(expected.end(), uiTerm, 0);
      // Means that not even one character fitted, so no terminator is written either. This test
      // works because the room of 1 is the only read here to end without characters. A room for
      // exactly one character would also leave starts empty but still store a terminator, so
      // adding such a read needs a finer test.
      const bool bNothing = rcExpected != TK_OK && starts.empty();

      // Pieces of 1 and 3 bytes split the multi-byte characters, 4095 and 4097 end just beside
      // 4096, and the last size delivers everything at once.
      for (size_t uiPiece : {size_t(1), size_t(3), size_t(4095), size_t(4097), value.size()}) {
        SCOPED_TRACE(std::to_string(uiLead) + " plain characters first, " +
                     (bUTF16 ? "UTF-16" : "UTF-8") + " into " + std::to_string(read.uiRoom) +
                     ", at most " + std::to_string(read.uiMax) + " after " +
                     std::to_string(read.uiSkip) + ", in pieces of " + std::to_string(uiPiece));
        // A new stream for each read, since reading uses it up.
        PieceStream stream(value, uiPiece);
        std::unique_ptr<TKBYTE[]> pucOut(new TKBYTE[read.uiRoom]);
        TKUINT uiChars = 0;
        TKUINT uiBytes = 0;
        RCODE rc = ambReadStorageAsText(&stream, nullptr, value.size(), TEXT_DATA_TYPE,
                                        pucOut.get(), read.uiRoom, read.eForm, read.uiMax,
                                        read.uiSkip, &uiChars, &uiBytes);
        ASSERT_EQ(rcExpected, rc);
        ASSERT_EQ(starts.size(), uiChars);
        if (bNothing) {
          ASSERT_EQ(0u, uiBytes);
          continue;
        }
        // Must stop the test on a mismatch, because the comparison below takes its length from
        // uiBytes.
        ASSERT_EQ(expected.size(), uiBytes);
        ASSERT_TRUE(memcmp(expected.data(), pucOut.get(), uiBytes) == 0);
      }
    }
    // A stream that fails inside the text fails the read, whatever its
    // pieces, with the characters before the failure stored; one that ends
    // short of the count is damage.
    std::vector<TKUINT> stored;
    for (size_t uiPiece : {size_t(1), size_t(5), size_t(4096), value.size()}) {
      SCOPED_TRACE(std::to_string(uiLead) + " plain characters first, in pieces of " +
                   std::to_string(uiPiece));
      std::unique_ptr<TKBYTE[]> pucOut(new TKBYTE[text.size() + 1]);
      TKUINT uiChars = 0;
      TKUINT uiBytes = 0;
      // The first 4100 bytes of the value are its two-byte count and 4098 bytes of text.
      PieceStream failing(value, uiPiece, 4100);
      EXPECT_EQ(TK_ERR_READ_FAILED,
                ambReadStorageAsText(&failing, nullptr, value.size(), TEXT_DATA_TYPE, pucOut.get(),
                                     text.size() + 1, TEXT_FORM_UTF8, kAll, 0, &uiChars, &uiBytes));
      stored.push_back(uiChars);
      // No particular number is required, only that it is the same for each piece size as for the
      // first one.
      EXPECT_EQ(stored.front(), uiChars);
      // The last 1000 bytes are missing, but the full length is still passed below and the count
      // still promises the whole text. The early end must therefore surface as a data error, not
      // as TK_ERR_EOF.
      Bytes cut(value.begin(), value.end() - 1000);
      PieceStream shortOne(cut, uiPiece);
      EXPECT_EQ(TK_ERR_DATA_ERROR,
                ambReadStorageAsText(&shortOne, nullptr, value.size(), TEXT_DATA_TYPE, pucOut.get(),
                                     text.size() + 1, TEXT_FORM_UTF8, kAll, 0, &uiChars, &uiBytes));
    }
  }
}

// The third argument is the number of bytes wanted and the fourth the number to skip first,
// counted from the stream's current position.
TEST(CodecReaders, BinaryReads) {
  HeapStream stream(bytesOf("abcdef"));
  TKBYTE buf[8];
  TKUINT uiRead = 0;
  EXPECT_EQ(TK_OK, ambReadStorageAsBinary(stream.get(), buf, 3, 2, &uiRead));
  EXPECT_EQ("cde", std::string(reinterpret_cast<char *>(buf), uiRead));
  // Goes on where the last read stopped, so one byte is left. A short read returns TK_ERR_EOF, yet
  // its count and bytes are valid.
  EXPECT_EQ(TK_ERR_EOF, ambReadStorageAsBinary(stream.get(), buf, 8, 0, &uiRead));
  EXPECT_EQ(1u, uiRead);
  EXPECT_EQ('f', buf[0]);

  HeapStream shortOne(bytesOf("ab"));
  // The skip alone runs past the two bytes. The count must be set to 0 here, not left at the 1 of
  // the read before.
  EXPECT_EQ(TK_ERR_EOF, ambReadStorageAsBinary(shortOne.get(), buf, 8, 5, &uiRead));
  EXPECT_EQ(0u, uiRead);

  // A source that trickles and reports its end with the last byte still
  // delivers everything.
  TrickleStream trickle(bytesOf("abcdef"));
  EXPECT_EQ(TK_OK, ambReadStorageAsBinary(&trickle, buf, 4, 2, &uiRead));
  EXPECT_EQ("cdef", std::string(reinterpret_cast<char *>(buf), uiRead));
}

// A stream over a real file that reports the file's end as the file layer
// does (TK_ERR_FILE_EOF).
class FileEndStream : public IF_IStream {
public:
  // A constructor has no status to return, so the result of opening is kept for openStatus().
  // Check it before reading, because read() uses m_pFile without a test.
  explicit FileEndStream(const std::string &path) {
    m_rcOpen = f_getFileSysPtr()->openFile(path.c_str(), TK_OPEN_READ_ONLY, &m_pFile);
  }
  ~FileEndStream() override {
    // Null when the file could not be opened; otherwise this object holds the handle and gives it
    // back here.
    if (m_pFile) {
      m_pFile->Release();
    }
  }
  RCODE openStatus() const { return m_rcOpen; }
  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override {
    TKUINT uiRead = 0;
    RCODE rc = m_pFile->read(m_ui64Offset, uiBytesToRead, pvBuffer, &uiRead);
    // Moves on by the bytes delivered, whatever the status, since the end may be reported together
    // with the last bytes.
    m_ui64Offset += uiRead;
    if (puiBytesRead) {
      *puiBytesRead = uiRead;
    }
    return rc;
  }
  RCODE closeStream() override { return TK_OK; }

private:
  IF_FileHdl *m_pFile = nullptr;
  RCODE m_rcOpen;
  TKUINT64 m_ui64Offset = 0;
};

// Leading and blank lines are passed over: "\r\nab" gives "ab" at once. The two ends differ for a
// last line without a line end: after TK_ERR_FILE_EOF the reader returns "cd" and then empty lines
// with TK_OK, while TK_ERR_EOF is handed to the caller.
TEST(CodecReaders, LinesOverRealFiles) {
  dom_test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  struct Step {
    // Includes the terminator: "abc" overflows 3 bytes and fits 4.
    TKUINT uiSize;
    RCODE rc;
    std::string line;
  };
  struct Case {
    const char *pszName;
    std::string content;
    bool bFileEnd; // the stream reports TK_ERR_FILE_EOF, else TK_ERR_EOF
    // Run in order on one stream, so each step starts where the one before it stopped.
    std::vector<Step> steps;
  } cases[] = {
      {"CR LF a b LF c d, file end",
       "\r\nab\ncd",
       true,
       {{16, TK_OK, "ab"}, {16, TK_OK, "cd"}, {16, TK_OK, ""}}},
      {"CR LF a b LF c d, end of data",
       "\r\nab\ncd",
       false,
       {{16, TK_OK, "ab"}, {16, TK_ERR_EOF, ""}}},
      {"line ends inside", "ab\r\n\r\ncd\n", false, {{16, TK_OK, "ab"}, {16, TK_OK, "cd"}}},
      {"abc into 3 bytes", "abc\n", true, {{3, DB_ERR_BUFFER_OVERFLOW, ""}}},
      {"abc into 4 bytes", "abc\n", true, {{4, TK_OK, "abc"}}},
      {"empty file", "", true, {{8, TK_OK, ""}}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::string path = dir / ("f" + std::to_string(n++));
    ASSERT_TRUE(dom_test::writeFileBytes(path, c.content));
    FileEndStream fileEnd(path);
    ASSERT_EQ(TK_OK, fileEnd.openStatus());
    IF_PosIStream *pToolkitStream = nullptr;
    ASSERT_EQ(TK_OK, AmbOpenFileIStream(path.c_str(), &pToolkitStream));
    // Both streams are open on the file, but the steps read just the chosen one. Their positions
    // are separate.
    IF_IStream *pStream = c.bFileEnd ? static_cast<IF_IStream *>(&fileEnd) : pToolkitStream;
    for (const Step &s : c.steps) {
      std::vector<char> buf(s.uiSize);
      // Goes in as the buffer size and comes back as the line length without the terminator.
      TKUINT uiLen = s.uiSize;
      EXPECT_EQ(s.rc, ambReadLine(pStream, buf.data(), &uiLen));
      if (s.rc == TK_OK) {
        EXPECT_EQ(s.line.size(), uiLen);
        // Building the string from a bare pointer also relies on the terminator being there.
        EXPECT_EQ(s.line, std::string(buf.data()));
      }
    }
    // The checks in the step loop are EXPECTs, so a mismatch still gets here and the stream is
    // released.
    pToolkitStream->Release();
  }
}

} // namespace
