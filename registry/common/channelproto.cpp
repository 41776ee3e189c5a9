/*
 * Turns a request id and a payload length into the fixed 55-byte text header that precedes each
 * payload, and reads them back. Both public builders pass their type text through one shared
 * writer, so data and error headers differ only in the first line. On the receiving side,
 * classifying the type and extracting the two numbers are independent passes over the same bytes,
 * so neither needs the other to have run. No state is kept between calls.
 */
#include "channelproto.h"

#include <cstring>

#include "reglog.h"
#include "wiretext.h"

namespace {

// Constant texts of the header; constexpr, so nothing is built at start-up.
constexpr char ReqDataCarrierType[] = "Type01";
constexpr char ReqErrorCarrierType[] = "Type02";
constexpr char ReqIdHdr[] = "ReqIdHdr =";
constexpr char PayloadLengthHdr[] = "PayloadLength =";
// The templates show both numbers at their full 8 digits, the longest header possible: 6+2 +
// 10+8+2 + 15+8 + 4 = 55, which the assertions below tie to RegPktHdrLength.
constexpr char ReqDataPktHdrTemplate[] =
    "Type01\r\nReqIdHdr =XXXXXXXX\r\nPayloadLength =XXXXXXXX\r\n\r\n";
constexpr char ReqErrorPktHdrTemplate[] =
    "Type02\r\nReqIdHdr =XXXXXXXX\r\nPayloadLength =XXXXXXXX\r\n\r\n";

constexpr size_t kTypeLen = sizeof ReqDataCarrierType - 1;
constexpr size_t kReqIdHdrLen = sizeof ReqIdHdr - 1;
constexpr size_t kPayloadLengthHdrLen = sizeof PayloadLengthHdr - 1;

static_assert(sizeof ReqDataPktHdrTemplate - 1 == RegPktHdrLength);
static_assert(sizeof ReqErrorPktHdrTemplate - 1 == RegPktHdrLength);
// One kTypeLen serves both types in WriteHeader and getPktType, so the two texts must stay equally
// long.
static_assert(sizeof ReqErrorCarrierType - 1 == kTypeLen);

// Writes the header text and zeroes the rest of the 55 bytes, so no stale
// stack or heap bytes reach the wire.
void WriteHeader(const char *type, uint32_t reqId, int32_t payloadLength, char *out) {
  char *p = out;
  std::memcpy(p, type, kTypeLen);
  p += kTypeLen;
  *p++ = '\r';
  *p++ = '\n';
  std::memcpy(p, ReqIdHdr, kReqIdHdrLen);
  p += kReqIdHdrLen;
  // The digit count varies with the value, so the returned length moves p and the following text
  // closes up behind it.
  p += cvreg::wire::WriteHexShort(p, reqId);
  *p++ = '\r';
  *p++ = '\n';
  std::memcpy(p, PayloadLengthHdr, kPayloadLengthHdrLen);
  p += kPayloadLengthHdrLen;
  p += cvreg::wire::WriteHexShort(p, static_cast<uint32_t>(payloadLength));
  std::memcpy(p, "\r\n\r\n", 4);
  p += 4;
  // With id 2 and length 0x29 the text ends after 42 bytes and 13 are zeroed; with two 8-digit
  // numbers nothing is left to zero.
  std::memset(p, 0, static_cast<size_t>(out + RegPktHdrLength - p));
}

// Both header builders: -1 without a buffer, else 0; traced under the
// builder's own name.
int BuildHeader(const char *fn, const char *type, uint32_t reqId, int32_t payloadLength,
                char *pPktHdr) {
  cvreg::RegLogTrace("ChannelProto::%s- Start\n", fn);
  int retStatus = -1;
  if (pPktHdr) {
    WriteHeader(type, reqId, payloadLength, pPktHdr);
    retStatus = 0;
  }
  cvreg::RegLogTrace("ChannelProto::%s- End, retStatus = %#x\n", fn,
                     static_cast<unsigned>(retStatus));
  return retStatus;
}

} // namespace

int ChannelProto::buildReqDataPktHdr(uint32_t reqId, int32_t payloadLength, char *pPktHdr) {
  return BuildHeader("buildReqDataPktHdr", ReqDataCarrierType, reqId, payloadLength, pPktHdr);
}

int ChannelProto::buildReqErrorPktHdr(uint32_t reqId, int32_t payloadLength, char *pPktHdr) {
  return BuildHeader("buildReqErrorPktHdr", ReqErrorCarrierType, reqId, payloadLength, pPktHdr);
}

ChannelProto::PacketTypes ChannelProto::getPktType(const char *header) {
  cvreg::RegLogTrace("ChannelProto::getPktType- Start\n");
  PacketTypes type = UnknownPacketType;
  const void *cr = header ? std::memchr(header, '\r', RegPktHdrLength) : nullptr;
  // The first CR must sit at offset 6, so "Type011" is rejected although its first six characters
  // match.
  if (cr && static_cast<const char *>(cr) - header == static_cast<ptrdiff_t>(kTypeLen)) {
    if (std::memcmp(header, ReqDataCarrierType, kTypeLen) == 0) {
      type = ReqDataCarrierPacketType;
    } else if (std::memcmp(header, ReqErrorCarrierType, kTypeLen) == 0) {
      type = ReqErrorCarrierPacketType;
    }
  }
  if (type == UnknownPacketType) {
    cvreg::RegLogError("ChannelProto::getPktType- No match found\n");
  }
  cvreg::RegLogTrace("ChannelProto::getPktType- End, type = %d\n", static_cast<int>(type));
  return type;
}

bool ChannelProto::getReqIdAndPayloadLength(const char *pBuff, int hdrLength, uint32_t *pReqId,
                                            int32_t *pPayloadLength) {
  using namespace cvreg::wire;
  cvreg::RegLogTrace("ChannelProto::getReqIdAndPayloadLength- Start\n");
  bool haveId = false;
  bool haveLength = false;
  uint32_t reqId = 0;
  uint32_t payloadLength = 0;
  // A CRLF needs two bytes; the test also keeps a negative length out of the pointer arithmetic
  // below.
  if (pBuff && hdrLength >= 2) {
    const char *end = pBuff + hdrLength;
    const char *typeEnd = FindCrLf(pBuff, end);
    if (typeEnd && end - (typeEnd + 2) >= 2) {
      LineCursor lines(typeEnd + 2, end);
      const char *lineBegin;
      const char *lineEnd;
      bool empty;
      // The flag is tested last because next() fills it in.
      while (!(haveId && haveLength) && lines.next(&lineBegin, &lineEnd, &empty) && !empty) {
        // A repeated id line fails this test and matches nothing below, so the first id wins.
        if (!haveId && StartsWith(lineBegin, lineEnd, ReqIdHdr, kReqIdHdrLen)) {
          reqId = static_cast<uint32_t>(ReadHex(lineBegin + kReqIdHdrLen, lineEnd));
          haveId = true;
        } else if (StartsWith(lineBegin, lineEnd, PayloadLengthHdr, kPayloadLengthHdrLen)) {
          payloadLength = static_cast<uint32_t>(ReadHex(lineBegin + kPayloadLengthHdrLen, lineEnd));
          haveLength = true;
        }
      }
    }
  }
  if (haveId && pReqId) {
    *pReqId = reqId;
  }
  // The cast undoes the one in WriteHeader: FFFFFFFF comes back as -1.
  if (haveLength && pPayloadLength) {
    *pPayloadLength = static_cast<int32_t>(payloadLength);
  }
  bool found = haveId && haveLength;
  cvreg::RegLogTrace("ChannelProto::getReqIdAndPayloadLength- End, retStatus = %#x\n",
                     found ? 1u : 0u);
  return found;
}
