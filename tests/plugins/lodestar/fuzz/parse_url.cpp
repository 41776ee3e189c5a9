// Fuzz target: the service URL parser over arbitrary UTF-16 text. The URL
// lies in an exact-size heap buffer, so a read past it is caught; on success
// the site and the path must lie inside the URL and a dotted site must give
// exactly one IPv4 entry.
#include "fuzz_kstl.h"
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lodestarfuzz::UseKstl();
  const size_t units = size / 2;
  if (units > 0x7FFF) {
    return 0;
  }
  std::unique_ptr<WCHAR[]> url(new WCHAR[units > 0 ? units : 1]);
  if (units > 0) {
    std::memcpy(url.get(), data, units * 2);
  }
  ServiceInfo reply;
  std::memset(&reply, 0, sizeof reply);
  reply.serviceUrl.Buffer = units > 0 ? url.get() : nullptr;
  reply.serviceUrl.Length = static_cast<UINT16>(units * 2);
  reply.serviceUrl.MaximumLength = reply.serviceUrl.Length;
  UINT32 site = 0;
  if (ParseUrl(&reply, &site) == 0) {
    const WCHAR *begin = url.get();
    const WCHAR *end = begin + units;
    auto inside = [&](const UNICODE_STRING &s) {
      return s.Buffer >= begin && s.Buffer + s.Length / 2 <= end;
    };
    if (!inside(reply.site) || !inside(reply.urlPath) || site < 1 || site > 3) {
      std::abort();
    }
    if ((site == SITE_DOTTED) != (reply.sockAddrCount == 1)) {
      std::abort();
    }
  }
  if (reply.pSockAddrs != nullptr) {
    pIKstl->lpVtbl->KsoFreeMemory(pIKstl, reply.pSockAddrs);
  }
  return 0;
}
