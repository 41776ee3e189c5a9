// ProcessVendorSection over arbitrary option bytes, without a live request:
// a request record on the stack with a recording callback. The first input
// byte picks how many codes are wanted (1 to 5), the next ones the codes,
// then one byte the callback's answers; the rest is the option area, copied
// to a buffer of exactly its size so that a read past it is caught.
#include "internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Seen {
  const UCHAR *begin;
  const UCHAR *end;
  UINT32 mode;
  UINT32 calls;
  UINT32 sum;
};

UINT32 Record(UINT32 status, UCHAR, PUCHAR data, UINT32 length, PVOID context) {
  auto *seen = static_cast<Seen *>(context);
  if (status != 0 || data < seen->begin || data + length > seen->end) {
    std::abort(); // an option must lie inside the reply
  }
  for (UINT32 i = 0; i < length; ++i) {
    seen->sum += data[i];
  }
  const UINT32 call = seen->calls++;
  switch (seen->mode % 4) {
  case 0:
    return 0;
  case 1:
    return 1;
  case 2:
    return call == 0 ? 2 : 0;
  default:
    return call % 3;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const UINT32 count = 1 + data[0] % kDhcpMaxOptionCodes;
  if (size < 2 + count) {
    return 0;
  }
  GetInfoRequest request;
  std::memset(&request, 0, sizeof request);
  std::memcpy(request.optionCodes, data + 1, count);
  request.numberOptionCodes = static_cast<UCHAR>(count);
  const size_t rest = size - 2 - count;
  std::vector<UCHAR> options(data + 2 + count, data + size);
  Seen seen{options.data(), options.data() + rest, data[1 + count], 0, 0};
  request.callbackRtn = Record;
  request.pContext = &seen;
  const BOOLEAN answered =
      ProcessVendorSection(&request, options.data(), static_cast<UINT32>(rest));
  if (answered != (request.completed != FALSE)) {
    std::abort();
  }
  if (request.noCompleteCallback && !answered) {
    std::abort();
  }
  return 0;
}
