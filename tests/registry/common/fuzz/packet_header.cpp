// The packet header readers on received bytes: getReqIdAndPayloadLength on an
// exact-size copy of the input, and both readers on a 55-byte header made of
// its first bytes (zero-filled when shorter), as the channels call them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "channelproto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) {
    return 0;
  }
  std::unique_ptr<char[]> exact(new char[size ? size : 1]);
  std::memcpy(exact.get(), data, size);
  uint32_t reqId;
  int32_t length;
  ChannelProto::getReqIdAndPayloadLength(exact.get(), static_cast<int>(size), &reqId, &length);

  std::unique_ptr<char[]> header(new char[RegPktHdrLength]);
  std::memset(header.get(), 0, RegPktHdrLength);
  std::memcpy(header.get(), data, size < RegPktHdrLength ? size : RegPktHdrLength);
  bool found =
      ChannelProto::getReqIdAndPayloadLength(header.get(), RegPktHdrLength, &reqId, &length);
  ChannelProto::PacketTypes type = ChannelProto::getPktType(header.get());

  // A header we build from what we read must read back to the same values.
  if (found && (type == ChannelProto::ReqDataCarrierPacketType ||
                type == ChannelProto::ReqErrorCarrierPacketType)) {
    char again[RegPktHdrLength];
    ChannelProto::buildReqDataPktHdr(reqId, length, again);
    uint32_t reqId2 = 0;
    int32_t length2 = 0;
    if (!ChannelProto::getReqIdAndPayloadLength(again, RegPktHdrLength, &reqId2, &length2) ||
        reqId2 != reqId || length2 != length) {
      std::abort();
    }
  }
  return 0;
}
