// The part of portis whose own code has not landed yet: the TCP transport's
// start and undo, its socket operations and the closing of an instance's
// sockets. Its start succeeds (it fills its factory), its undo and closing
// do nothing, and every socket operation answers code 2 of facility 2030.
#include "internal.h"

KSSTATUS InitTcpMapper() {
  InitTcpOrvikInterface();
  return 0;
}

void UnInitTcpMapper() {}

void TcpCloseInterfaceSockets(IInstance *) {}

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
