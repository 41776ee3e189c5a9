// Cost of framing and of the messages on the request path: building and
// reading a packet header, and serialising and parsing the SetValue request
// and the QueryValue response with a 1 KiB value.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "channelproto.h"
#include "msgproto.h"

namespace {

// Times both directions of the wire format in a single pass, so each figure is the cost of
// building plus parsing. The header case reuses one stack buffer and raises the request id every
// pass, which changes what is written. The message cases make their payload before the loop, but
// construct, serialise, parse and free the message inside it, so memory management is part of the
// result.
void BM_HeaderBuildAndRead(benchmark::State &state) {
  char header[RegPktHdrLength];
  uint32_t reqId = 0;
  for (auto _ : state) {
    ChannelProto::buildReqDataPktHdr(++reqId, 1100, header);
    uint32_t id;
    int32_t length;
    benchmark::DoNotOptimize(
        ChannelProto::getReqIdAndPayloadLength(header, RegPktHdrLength, &id, &length));
    benchmark::DoNotOptimize(ChannelProto::getPktType(header));
  }
}
BENCHMARK(BM_HeaderBuildAndRead);

void BM_SetValueRequestRoundTrip(benchmark::State &state) {
  const std::string data(static_cast<size_t>(state.range(0)), '\x5A');
  for (auto _ : state) {
    SetValueReqMsg msg(reinterpret_cast<HANDLE>(uintptr_t{42}), "ResolveCacheTimeout", 0,
                       data.data(), static_cast<UINT32>(data.size()));
    char *text;
    int len;
    msg.serialize(&text, &len);
    std::unique_ptr<SetValueReqMsg> back(SetValueReqMsg::deserialize(text, len));
    // The caller owns the array that serialize allocated, and may free it only once deserialize
    // has read it.
    delete[] text;
    benchmark::DoNotOptimize(back.get());
  }
}
BENCHMARK(BM_SetValueRequestRoundTrip)->Arg(4)->Arg(1024);

void BM_QueryValueResponseRoundTrip(benchmark::State &state) {
  const std::string data(static_cast<size_t>(state.range(0)), '\x5A');
  for (auto _ : state) {
    QueryValueRespMsg msg(0, 2, data.data(), static_cast<UINT32>(data.size()));
    char *text;
    int len;
    msg.serialize(&text, &len);
    std::unique_ptr<QueryValueRespMsg> back(QueryValueRespMsg::deserialize(text, len));
    delete[] text;
    benchmark::DoNotOptimize(back.get());
  }
}
// The 4-byte run is mostly fixed cost per message; the gap to 1024 shows the cost per payload
// byte.
BENCHMARK(BM_QueryValueResponseRoundTrip)->Arg(4)->Arg(1024);

} // namespace
