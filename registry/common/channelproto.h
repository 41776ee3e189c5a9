// Packet framing between the registry daemon and its clients.
//
// Every payload on a registry connection travels behind a 55-byte text
// header: the packet type line ("Type01" data, "Type02" error), the request
// id line and the payload length line, both in upper-case hexadecimal, then
// an empty line and zero padding up to byte 55:
//
//   "Type01\r\nReqIdHdr =2\r\nPayloadLength =29\r\n\r\n" + 13 zero bytes
//
// ChannelProto holds no state and knows nothing of the payloads (msgproto.h).
// Threading: every operation may run on any number of threads at once; the
// readers touch only the caller's buffer, which must not change under them.
// Log lines go through the log seam (reglog.h).
#pragma once

#include <cstdint>

// The header size: every sender sends exactly this many header bytes and
// every receiver reads exactly this many before it looks at them.
inline constexpr int RegPktHdrLength = 55;

// The largest payload either side accepts, in both directions. The header
// readers pass the length on as read; the channels refuse a longer (or a
// negative) length before they read or build a payload.
inline constexpr int RegMaxPayloadLength = 16 * 1024 * 1024;

class ChannelProto {
public:
  enum PacketTypes {
    ReqDataCarrierPacketType = 1,  // "Type01": PayloadLength bytes follow
    ReqErrorCarrierPacketType = 2, // "Type02": the request failed, no payload
    UnknownPacketType = 3          // anything else
  };

  // Writes a data packet header for reqId and payloadLength into the 55
  // bytes at pPktHdr, padding included (zeroed). The length is written as
  // its 32-bit two's complement, so a negative value comes out as 8 digits.
  // Returns 0, or -1 when pPktHdr is null (nothing is written).
  static int buildReqDataPktHdr(uint32_t reqId, int32_t payloadLength, char *pPktHdr);

  // The same with the type "Type02"; the daemon passes payload length 0.
  static int buildReqErrorPktHdr(uint32_t reqId, int32_t payloadLength, char *pPktHdr);

  // Classifies a received header by its first line. Reads at most the 55
  // bytes at header (which must hold 55 readable bytes); a first line that is
  // not exactly "Type01" or "Type02", or a header without a CR in its 55
  // bytes, gives UnknownPacketType and logs "No match found".
  static PacketTypes getPktType(const char *header);

  // Reads the request id and the payload length from the hdrLength bytes at
  // pBuff (the callers pass 55). Returns true only when both were found
  // before the header's empty line; each out-value is written only when its
  // line was found. Never reads outside [pBuff, pBuff + hdrLength). The
  // length is passed on unchecked (see RegMaxPayloadLength). Logs nothing of
  // its own on failure.
  static bool getReqIdAndPayloadLength(const char *pBuff, int hdrLength, uint32_t *pReqId,
                                       int32_t *pPayloadLength);
};
