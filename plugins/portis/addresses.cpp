// IPv4 transport addresses and the checks of a caller's packet: what the
// TCP and UDP transports share.
#include "internal.h"

#include <cstring>

// Checks, prepares and converts the IPv4 addresses that pass between callers and system sockets.
// InitIp4Address sets kind, lengths and family; the two copy routines then change only port and
// address, so a target must be prepared before IsIp4Address can accept it. Ports and addresses are
// copied without any change of byte order.
bool IsIp4Address(const PLSockaddr *address, const PLSktType &kind) {
  return address != nullptr && address->Sock.Family == kind.Family &&
         address->Sock.Type == kind.Type && address->Sock.Protocol == kind.Protocol &&
         address->SockaddrLen == 16 && address->Sockaddr.Af == 2;
}

void InitIp4Address(PLSockaddr *address, const PLSktType &kind) {
  std::memset(address, 0, sizeof *address);
  address->Sock = kind;
  address->SockaddrMax = 16;
  address->SockaddrLen = 16;
  address->Sockaddr.Af = 2;
}

void CopyPortAndAddress(PLSockaddr *to, const PLSockaddr *from) {
  to->Sockaddr.Ip4.sin_port = from->Sockaddr.Ip4.sin_port;
  std::memcpy(to->Sockaddr.Ip4.sin_addr, from->Sockaddr.Ip4.sin_addr, 4);
}

void StoreSystemAddress(PLSockaddr *to, const sockaddr_in &from) {
  to->Sockaddr.Ip4.sin_port = from.sin_port;
  std::memcpy(to->Sockaddr.Ip4.sin_addr, &from.sin_addr, 4);
}

sockaddr_in SystemAddressOf(const PLSockaddr *address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = address->Sockaddr.Ip4.sin_port;
  std::memcpy(&sa.sin_addr, address->Sockaddr.Ip4.sin_addr, 4);
  return sa;
}

bool AddressIsZero(const PLSockaddr *address) {
  static const UINT8 kZero[4] = {};
  return address->Sockaddr.Ip4.sin_port == 0 ||
         std::memcmp(address->Sockaddr.Ip4.sin_addr, kZero, 4) == 0;
}

bool HasCompletion(const AsyncPkt *pkt) {
  // A NULL packet is answered with false rather than read.
  return pkt != nullptr && pkt->compList.Flink != nullptr;
}
