// Packet headers: golden bytes from the builders and a table of received
// headers for the readers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <syslog.h>
#include <vector>

#include "capture_log.h"
#include "channelproto.h"

namespace {

using cvtest::CaptureLog;

// Checks the 55-byte packet header in both directions: exact bytes from the two builders, and
// results, out values and log lines from the two readers. Build runs a builder over a header-sized
// string full of stale bytes, and Padded stretches an expected text with zeros to the same size,
// so that whole headers are compared, padding included. The fixture clears the captured log and
// sets the debug level to 0 before a test starts, which the tests that count log lines rely on.
std::string Build(bool data, uint32_t reqId, int32_t length) {
  std::string out(RegPktHdrLength, '\x5A'); // stale bytes that must not survive
  int rc = data ? ChannelProto::buildReqDataPktHdr(reqId, length, out.data())
                : ChannelProto::buildReqErrorPktHdr(reqId, length, out.data());
  EXPECT_EQ(rc, 0);
  return out;
}

std::string Padded(const std::string &text) {
  std::string out = text;
  out.resize(RegPktHdrLength, '\0');
  return out;
}

class ChannelProtoTest : public ::testing::Test {
protected:
  void SetUp() override {
    CaptureLog::clear();
    CaptureLog::setDebugLevel(0);
  }
};

TEST_F(ChannelProtoTest, BuildsGoldenHeaders) {
  const std::string id2 = "Type01\r\nReqIdHdr =2\r\nPayloadLength =29\r\n\r\n";
  ASSERT_EQ(id2.size(), 42u);
  // The length is written in hex without leading zeros: 41 becomes 29.
  EXPECT_EQ(Build(true, 2, 41), Padded(id2)); // 13 zero bytes of padding

  // Eight digits in both fields give the longest text: 8 + 20 + 25 + 2 = 55 bytes. Such a header
  // has no padding and no NUL inside it.
  const std::string full = Build(true, 0xFFFFFFFFu, 0x7FFFFFFF);
  EXPECT_EQ(full, "Type01\r\nReqIdHdr =FFFFFFFF\r\nPayloadLength =7FFFFFFF\r\n\r\n");
  EXPECT_EQ(full.substr(51), "\r\n\r\n");

  EXPECT_EQ(Build(false, 0x1A, 0), Padded("Type02\r\nReqIdHdr =1A\r\nPayloadLength =0\r\n\r\n"));
  // A negative length is written as its 32-bit pattern, so -1 appears as FFFFFFFF.
  EXPECT_EQ(Build(true, 0, -1), Padded("Type01\r\nReqIdHdr =0\r\nPayloadLength =FFFFFFFF\r\n\r\n"));
}

TEST_F(ChannelProtoTest, BuildRefusesNullBuffer) {
  EXPECT_EQ(ChannelProto::buildReqDataPktHdr(1, 1, nullptr), -1);
  EXPECT_EQ(ChannelProto::buildReqErrorPktHdr(1, 1, nullptr), -1);
}

TEST_F(ChannelProtoTest, BuiltHeadersReadBack) {
  // Five ids, five lengths and two types make 50 headers. The values with the top bit set show
  // that nothing is lost between the signed length and its hex text.
  const uint32_t ids[] = {0, 1, 0x1A, 0x7FFFFFFF, 0xFFFFFFFF};
  const int32_t lengths[] = {0, 41, 0x7FFFFFFF, -1, RegMaxPayloadLength};
  for (uint32_t id : ids) {
    for (int32_t length : lengths) {
      for (bool data : {true, false}) {
        std::string hdr = Build(data, id, length);
        uint32_t gotId = 0;
        int32_t gotLength = 0;
        ASSERT_TRUE(ChannelProto::getReqIdAndPayloadLength(hdr.data(), RegPktHdrLength, &gotId,
                                                           &gotLength));
        EXPECT_EQ(gotId, id);
        EXPECT_EQ(gotLength, length);
        EXPECT_EQ(ChannelProto::getPktType(hdr.data()),
                  data ? ChannelProto::ReqDataCarrierPacketType
                       : ChannelProto::ReqErrorCarrierPacketType);
      }
    }
  }
  // getPktType logs a line when it finds no match, so an empty log confirms that both built types
  // were recognised.
  EXPECT_TRUE(CaptureLog::lines().empty());
}

// One received header and what the two readers must make of it. ok belongs to
// getReqIdAndPayloadLength and type to getPktType; they are independent, so the Type03 header
// gives its id and length and still has an unknown type.
struct ReadCase {
  const char *name;
  std::string header;
  bool ok;
  uint32_t reqId;
  int32_t length;
  ChannelProto::PacketTypes type;
};

TEST_F(ChannelProtoTest, ReadsHeadersFromTable) {
  using CP = ChannelProto;
  // Field order is free, but repeats differ: a second id is ignored, while a second length ahead
  // of the id replaces the first, so 5 then 6 gives 6. A line ends at CR LF only; after a lone CR
  // the length text still belongs to the id line, which leaves the id at 2 and the length missing.
  const ReadCase cases[] = {
      {"in order", "Type01\r\nReqIdHdr =2\r\nPayloadLength =29\r\n\r\n", true, 2, 0x29,
       CP::ReqDataCarrierPacketType},
      {"length first", "Type01\r\nPayloadLength =29\r\nReqIdHdr =2\r\n\r\n", true, 2, 0x29,
       CP::ReqDataCarrierPacketType},
      {"lower-case digits", "Type01\r\nReqIdHdr =1a\r\nPayloadLength =ff\r\n\r\n", true, 0x1A, 0xFF,
       CP::ReqDataCarrierPacketType},
      {"0x prefix", "Type01\r\nReqIdHdr =0x1A\r\nPayloadLength =0XFF\r\n\r\n", true, 0x1A, 0xFF,
       CP::ReqDataCarrierPacketType},
      {"blanks after =", "Type01\r\nReqIdHdr =  1A\r\nPayloadLength = \tFF\r\n\r\n", true, 0x1A,
       0xFF, CP::ReqDataCarrierPacketType},
      {"empty id", "Type01\r\nReqIdHdr =\r\nPayloadLength =5\r\n\r\n", true, 0, 5,
       CP::ReqDataCarrierPacketType},
      {"repeated id keeps first",
       "Type01\r\nReqIdHdr =1\r\nReqIdHdr =2\r\nPayloadLength =5\r\n\r\n", true, 1, 5,
       CP::ReqDataCarrierPacketType},
      {"second length before id replaces",
       "Type01\r\nPayloadLength =5\r\nPayloadLength =6\r\nReqIdHdr =1\r\n\r\n", true, 1, 6,
       CP::ReqDataCarrierPacketType},
      {"other lines ignored", "Type02\r\nX =1\r\nReqIdHdr =3\r\nFoo\r\nPayloadLength =0\r\n\r\n",
       true, 3, 0, CP::ReqErrorCarrierPacketType},
      {"lower-case name", "Type01\r\nreqidhdr =2\r\nPayloadLength =29\r\n\r\n", false, 0, 0x29,
       CP::ReqDataCarrierPacketType},
      {"Type03", "Type03\r\nReqIdHdr =2\r\nPayloadLength =29\r\n\r\n", true, 2, 0x29,
       CP::UnknownPacketType},
      {"empty first line", "\r\nReqIdHdr =2\r\nPayloadLength =29\r\n\r\n", true, 2, 0x29,
       CP::UnknownPacketType},
      {"lower-case type", "type01\r\nReqIdHdr =2\r\nPayloadLength =29\r\n\r\n", true, 2, 0x29,
       CP::UnknownPacketType},
      {"longer type", "Type011\r\nReqIdHdr =2\r\nPayloadLength =29\r\n\r\n", true, 2, 0x29,
       CP::UnknownPacketType},
      {"no CR at all", std::string(55, 'A'), false, 0, 0, CP::UnknownPacketType},
      {"id after empty line", "Type01\r\nPayloadLength =5\r\n\r\nReqIdHdr =1\r\n", false, 0, 5,
       CP::ReqDataCarrierPacketType},
      {"lone CR stays in line", "Type01\r\nReqIdHdr =2\rPayloadLength =3\r\n\r\n", false, 2, 0,
       CP::ReqDataCarrierPacketType},
      {"last value without CR",
       "Type01\r\nReqIdHdr =2\r\nPayloadLength =FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", true, 2, -1,
       CP::ReqDataCarrierPacketType},
      {"negative length", "Type01\r\nReqIdHdr =-1\r\nPayloadLength =-2\r\n\r\n", true, 0xFFFFFFFF,
       -2, CP::ReqDataCarrierPacketType},
  };
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string hdr = c.header;
    // This also cuts. The case whose last value has no CR is longer than a header and keeps 36
    // bytes of text plus 19 digits, so the value runs up to the very last byte.
    hdr.resize(RegPktHdrLength, '\0');
    // A heap block of exactly 55 bytes has no NUL after it, unlike a std::string, so a memory
    // checker can see a read past the end.
    std::vector<char> exact(hdr.begin(), hdr.end());
    // Neither start value is expected by a case, so an out value that was not written shows up as
    // a mismatch.
    uint32_t reqId = 0xDEADBEEF;
    int32_t length = 0x5EED;
    bool ok =
        ChannelProto::getReqIdAndPayloadLength(exact.data(), RegPktHdrLength, &reqId, &length);
    EXPECT_EQ(ok, c.ok);
    // On failure a zero in the table means the value is not checked. A non-zero one is checked
    // even then, because a field found before the failure has already been stored, like the length
    // 5 ahead of the early empty line.
    if (c.reqId != 0 || c.ok) {
      EXPECT_EQ(reqId, c.reqId);
    }
    if (c.length != 0 || c.ok) {
      EXPECT_EQ(length, c.length);
    }
    // Emptied per case, so that the count below is 0 or 1 for this header alone.
    CaptureLog::clear();
    EXPECT_EQ(ChannelProto::getPktType(exact.data()), c.type);
    EXPECT_EQ(CaptureLog::count("ChannelProto::getPktType- No match found\n"),
              c.type == CP::UnknownPacketType ? 1u : 0u);
  }
}

TEST_F(ChannelProtoTest, OutValuesStayUntouchedWhenTheirLineIsMissing) {
  const std::string hdr = Padded("Type01\r\nReqIdHdr =7\r\n\r\n");
  // The id line is present and the length line is not. The call fails, yet the id has been written
  // and the length keeps its old 1234, so a caller must go by the return value and not by the out
  // values.
  uint32_t reqId = 0;
  int32_t length = 1234;
  EXPECT_FALSE(
      ChannelProto::getReqIdAndPayloadLength(hdr.data(), RegPktHdrLength, &reqId, &length));
  EXPECT_EQ(reqId, 7u);
  EXPECT_EQ(length, 1234);
}

TEST_F(ChannelProtoTest, ShortInputsFail) {
  // These stop before, inside or right after the first line, so neither field can be found. The
  // copies have exactly the input's size, down to an empty one.
  const std::vector<std::string> inputs = {"",           "T",           "Type01",
                                           "Type01\r\n", "Type01\r\nR", "\r\n\r\n"};
  for (const std::string &input : inputs) {
    std::vector<char> exact(input.begin(), input.end());
    uint32_t reqId;
    int32_t length;
    EXPECT_FALSE(ChannelProto::getReqIdAndPayloadLength(
        exact.data(), static_cast<int>(exact.size()), &reqId, &length))
        << input;
  }
  // The out pointers are null as well, so the null header has to be refused before anything is
  // written through them.
  EXPECT_FALSE(ChannelProto::getReqIdAndPayloadLength(nullptr, 55, nullptr, nullptr));
}

TEST_F(ChannelProtoTest, TracesOnlyAboveDebugLevelZero) {
  char hdr[RegPktHdrLength];
  ChannelProto::buildReqDataPktHdr(1, 0, hdr);
  EXPECT_TRUE(CaptureLog::lines().empty());

  CaptureLog::setDebugLevel(1);
  ChannelProto::buildReqDataPktHdr(1, 0, hdr);
  // The null buffer makes this call return -1, which the trace prints as 0xffffffff. The two calls
  // log a Start and End pair each, so index 3 is the end of this one.
  ChannelProto::buildReqErrorPktHdr(1, 0, nullptr);
  CaptureLog::setDebugLevel(0);
  std::vector<cvtest::LogLine> lines = CaptureLog::lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "ChannelProto::buildReqDataPktHdr- Start\n");
  EXPECT_EQ(lines[1].text, "ChannelProto::buildReqDataPktHdr- End, retStatus = 0\n");
  EXPECT_EQ(lines[3].text, "ChannelProto::buildReqErrorPktHdr- End, retStatus = 0xffffffff\n");
  for (const cvtest::LogLine &line : lines) {
    EXPECT_EQ(line.priority, LOG_DEBUG);
  }
}

} // namespace
