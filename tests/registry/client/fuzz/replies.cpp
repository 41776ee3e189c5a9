// The registry calls of the client library on any reply bytes: the reply
// parsing and the copying into the caller's buffers (name and data rules)
// must never read or write outside them. The exchange itself is replaced: the
// input is the reply the daemon "sent". Byte 0 picks the call, byte 1 the
// caller's buffer size; the rest is the reply payload.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cchannel.h"
#include "cvreg.h"

namespace {
const uint8_t *replyData = nullptr;
size_t replySize = 0;
} // namespace

// Stand-ins for what the library's other parts and the host provide.
int ReqReply(char *, int, char **ppServerData, int *pServerDataLen) {
  char *copy = new char[replySize > 0 ? replySize : 1];
  if (replySize > 0)
    std::memcpy(copy, replyData, replySize);
  *ppServerData = copy;
  *pServerDataLen = static_cast<int>(replySize);
  return 0;
}
void ClientLogError(const char *, ...) {}
extern "C" {
int CDebugLevel = 0;
KSSTATUS KsStatusBuild_log(int s, int f, int e, const char *, int, const char *) {
  return static_cast<KSSTATUS>(s) << 30 | static_cast<KSSTATUS>(f) << 16 | static_cast<KSSTATUS>(e);
}
}
namespace cvreg {
void RegLogWrite(int, const char *) {}
} // namespace cvreg

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2)
    return 0;
  const int op = data[0] % 10;
  // Exact-size heap buffers, so any overrun is caught.
  const size_t bufferSize = data[1] % 40;
  replyData = data + 2;
  replySize = size - 2;
  std::vector<char> name(bufferSize > 0 ? bufferSize : 1);
  std::vector<char> value(bufferSize > 0 ? bufferSize : 1);
  const HANDLE key = reinterpret_cast<HANDLE>(uintptr_t{0x100000001});
  int nameLength = static_cast<int>(bufferSize);
  UINT32 dataLength = static_cast<UINT32>(bufferSize);
  UINT32 type = 0, u = 0;
  UINT64 time = 0;
  HANDLE out = nullptr;
  switch (op) {
  case 0:
    CVRegOpenKeyExA(key, "k", 0, 0, &out);
    break;
  case 1:
    CVRegCreateKeyExA(key, "k", 0, nullptr, 0, 0, nullptr, &out, &u);
    break;
  case 2:
    CVRegCloseKey(key);
    break;
  case 3:
    CVRegDeleteKeyA(key, "k");
    break;
  case 4:
    CVRegDeleteValueA(key, "v");
    break;
  case 5:
    CVRegEnumKeyExA(key, 0, name.data(), &nameLength, nullptr, nullptr, nullptr, &time);
    break;
  case 6:
    CVRegEnumValueA(key, 0, name.data(), &nameLength, nullptr, &type, value.data(), &dataLength);
    break;
  case 7:
    CVRegQueryValueExA(key, "v", nullptr, &type, value.data(), &dataLength);
    break;
  case 8:
    CVRegSetValueExA(key, "v", 0, 0, value.data(), 1);
    break;
  default:
    CVRegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &u, &u, &u, &u, &u, &u, nullptr, &time);
    break;
  }
  return 0;
}
