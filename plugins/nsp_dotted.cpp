// Dotted IPv4 text as the SLP provider and the host-to-address service read
// it: the classic inet_addr forms with four parts.
#include "nsp_common.h"

#include <cstring>

namespace {

KSSTATUS NotDotted(NspDottedFailure failure) {
  if (failure == NSP_DOTTED_BUILT) {
    return KsStatusBuild_log(3, KS_FACILITY_SLP, 4, __FILE__, __LINE__,
                             "ConvertIPStringToSockAddr");
  }
  return 4;
}

bool IsSpace(CHAR c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Decimal digits count in every base (8 and 9 as they are in octal too),
// letters only in base 16.
int DigitValue(CHAR c, UINT32 base) {
  const int d = NspHexDigit(static_cast<unsigned char>(c));
  return d < 10 || base == 16 ? d : -1;
}

} // namespace

int NspHexDigit(UINT32 c) {
  if (c >= '0' && c <= '9') {
    return static_cast<int>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<int>(c - 'a' + 10);
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<int>(c - 'A' + 10);
  }
  return -1;
}

KSSTATUS ConvertIPStringToSockAddr(const CHAR *text, PLSockaddr *out, NspDottedFailure failure) {
  if (text == nullptr || out == nullptr) {
    return NotDotted(failure);
  }
  UINT8 parts[4] = {};
  UINT32 stored = 0;
  const CHAR *p = text;
  for (;;) {
    UINT32 base = 10;
    if (*p == '0') {
      base = 8;
      ++p;
      if (*p == 'x' || *p == 'X') {
        base = 16;
        ++p;
      }
    }
    UINT32 value = 0;
    for (int d = DigitValue(*p, base); d >= 0; d = DigitValue(*p, base)) {
      value = value * base + static_cast<UINT32>(d);
      // A part above 255 is no address byte; stop before anything can wrap.
      if (value > 255) {
        return NotDotted(failure);
      }
      ++p;
    }
    if (stored == 4) {
      return NotDotted(failure); // a fifth part
    }
    parts[stored++] = static_cast<UINT8>(value);
    if (*p == '.') {
      ++p;
      continue;
    }
    if (*p == '\0' || IsSpace(*p)) {
      break;
    }
    return NotDotted(failure);
  }
  if (stored != 4) {
    return NotDotted(failure);
  }
  out->Sock = PLSktType{2, 0, 0};
  out->SockaddrLen = 16;
  std::memset(&out->Sockaddr.Ip4, 0, sizeof out->Sockaddr.Ip4);
  out->Sockaddr.Ip4.sin_family = 2;
  out->Sockaddr.Ip4.sin_port = 0;
  std::memcpy(out->Sockaddr.Ip4.sin_addr, parts, 4);
  return 0;
}
