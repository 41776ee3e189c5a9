// Parts of portis whose own code has not landed yet: the I/O event monitor,
// the TCP and UDP transports' start and undo, their socket operations and
// the closing of an instance's sockets. Starts succeed (the transports' fill
// their factories), undo steps and closings do nothing, and every socket
// operation answers code 2 of its transport's facility.
#include "internal.h"

KSSTATUS InitIOEvent() {
  return 0;
}

void UnInitIOEvent() {}

KSSTATUS InitTcpMapper() {
  InitTcpOrvikInterface();
  return 0;
}

void UnInitTcpMapper() {}

KSSTATUS InitUdpMapper() {
  InitUdpOrvikInterface();
  return 0;
}

void UnInitUdpMapper() {}

void TcpCloseInterfaceSockets(IInstance *) {}

void UdpCloseInterfaceSockets(IInstance *) {}

namespace {

// ---- I_CONNECTION_TP slots 3-12 -----------------------------------------------

KSSTATUS TcpOpenSocket(I_CONNECTION_TP *, SCHANDLE, PVOID, PFN_RECVCALLBACK, PLSockaddr *, UINT32,
                       HANDLE *) {
  return TCP_STATUS(2);
}
KSSTATUS TcpCloseSocket(I_CONNECTION_TP *, HANDLE, AsyncPkt *) {
  return TCP_STATUS(2);
}
KSSTATUS TcpConnect(I_CONNECTION_TP *, HANDLE, PLSockaddr *, UINT32, AsyncPkt *, PFN_DISCCALLBACK) {
  return TCP_STATUS(2);
}
KSSTATUS TcpSetListenMode(I_CONNECTION_TP *, HANDLE, UINT32, UINT32, UINT32, PFN_CONNCALLBACK) {
  return TCP_STATUS(2);
}
KSSTATUS TcpRecv(I_CONNECTION_TP *, HANDLE, AsyncPkt *) {
  return TCP_STATUS(2);
}
KSSTATUS TcpSend(I_CONNECTION_TP *, HANDLE, UINT32, AsyncPkt *) {
  return TCP_STATUS(2);
}
KSSTATUS TcpDisconnect(I_CONNECTION_TP *, HANDLE, UINT32, AsyncPkt *) {
  return TCP_STATUS(2);
}
KSSTATUS TcpGetLocalAddress(I_CONNECTION_TP *, HANDLE, PLSockaddr *, UINT32 *) {
  return TCP_STATUS(2);
}
KSSTATUS TcpGetRemoteAddress(I_CONNECTION_TP *, HANDLE, PLSockaddr *, UINT32 *) {
  return TCP_STATUS(2);
}
KSSTATUS TcpControl(I_CONNECTION_TP *, HANDLE, UINT32, PVOID, UINT32, PVOID, UINT32 *) {
  return TCP_STATUS(2);
}

// ---- I_CONNECTIONLESS_TP slots 3-9 --------------------------------------------

KSSTATUS UdpOpenSocket(I_CONNECTIONLESS_TP *, PVOID, PFN_RECVDATAGRAMCALLBACK, PLSockaddr *, UINT32,
                       HANDLE *) {
  return UDP_STATUS(2);
}
KSSTATUS UdpCloseSocket(I_CONNECTIONLESS_TP *, HANDLE, AsyncPkt *) {
  return UDP_STATUS(2);
}
KSSTATUS UdpConnect(I_CONNECTIONLESS_TP *, HANDLE, PLSockaddr *) {
  return UDP_STATUS(2);
}
KSSTATUS UdpSend(I_CONNECTIONLESS_TP *, HANDLE, PLSockaddr *, AsyncPkt *) {
  return UDP_STATUS(2);
}
KSSTATUS UdpDisconnect(I_CONNECTIONLESS_TP *, HANDLE) {
  return UDP_STATUS(2);
}
KSSTATUS UdpGetLocalAddress(I_CONNECTIONLESS_TP *, HANDLE, PLSockaddr *, UINT32 *) {
  return UDP_STATUS(2);
}
KSSTATUS UdpControl(I_CONNECTIONLESS_TP *, HANDLE, UINT32, PVOID, UINT32, PVOID, UINT32 *) {
  return UDP_STATUS(2);
}

} // namespace

void FillTcpTransportSlots(I_CONNECTION_TPVtbl *table) {
  table->OpenSocket = TcpOpenSocket;
  table->CloseSocket = TcpCloseSocket;
  table->Connect = TcpConnect;
  table->SetListenMode = TcpSetListenMode;
  table->Recv = TcpRecv;
  table->Send = TcpSend;
  table->Disconnect = TcpDisconnect;
  table->GetLocalAddress = TcpGetLocalAddress;
  table->GetRemoteAddress = TcpGetRemoteAddress;
  table->Control = TcpControl;
}

void FillUdpTransportSlots(I_CONNECTIONLESS_TPVtbl *table) {
  table->OpenSocket = UdpOpenSocket;
  table->CloseSocket = UdpCloseSocket;
  table->Connect = UdpConnect;
  table->Send = UdpSend;
  table->Disconnect = UdpDisconnect;
  table->GetLocalAddress = UdpGetLocalAddress;
  table->Control = UdpControl;
}
