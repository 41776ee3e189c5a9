// The client libraries' connection to the registry daemon, and the request
// exchange every exported call goes through.
//
// One channel per process, shared by every thread: a caller sends its
// serialised request under a fresh request id and waits for the reply with
// that id. There is no receive thread: at most one caller at a time holds the
// reading role and reads the socket itself, hands each reply that is not its
// own to the caller waiting for it, and keeps reading until its own has come;
// then it passes the role to another caller that still waits, if any. So a
// lone caller reads its own reply and no other thread is woken in between.
// Nobody watches the socket while no request waits: a daemon gone meanwhile
// is found by the next call (ok, or its send or read). ReqReply obtains the
// channel (connecting or reconnecting as needed) and tries up to three times.
//
// Everything here is internal to the library that holds it: compiled with
// hidden visibility, never exported, so a process may hold both client
// libraries, each with its own connection and state.
//
// Lock order: clientMutex, then a channel's m_mutex, then a ClientReq's mutex.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <map>

#include "clientreq.h"
#include "cvreg.h"
#include "recvbuffer.h"
#include "reglog.h"
#include "smartptr.h"

// The client's channel states (the daemon's differ; they never cross the
// wire).
enum ChannelStates {
  State_Uninitialized = 1,
  State_FailedInitialization = 2,
  State_Connected = 3,
  State_Disconnected = 4,
  State_Closed = 5
};

// The daemon's fixed socket path.
inline constexpr char kRegSocketPath[] = "/var/opt/tolvar/corvane/cvregd/reg-socket";

class CChannel : public ObjRef {
public:
  using RCMap = std::map<unsigned long, ClientReq *>;

  // State State_Uninitialized, no socket, id counter 1, a copy of the
  // address. Throws std::bad_alloc when the mutex cannot be initialised.
  explicit CChannel(sockaddr_un *pRemoteAddress);
  explicit CChannel(sockaddr_in *pRemoteAddress);
  // Closes the socket if still open (shut down both ways, SO_LINGER 15 s,
  // close). Runs at the last reference, so never while a caller still reads
  // the socket (each holds a reference through its call).
  ~CChannel() override;

  // Opens and connects the socket. 0, or -1 with the state
  // State_FailedInitialization.
  int init();
  // A new socket (close-on-exec) in m_socket; 0 or -1 (errno kept).
  int openSocket();
  // Connects m_socket to the daemon; 0 or -1 (errno kept).
  int connectSocket();
  // State_Closed; the socket is shut down both ways (closed at the last
  // reference), which ends the reading caller's read and so fails every
  // waiting request.
  void closeChannel();
  // True in State_Connected. While nobody reads, it also looks (without
  // waiting) whether the daemon has hung up or the socket has an error: then
  // the channel is ended (State_Disconnected) and false, so that a daemon
  // gone between calls costs the next call no attempt.
  bool ok();
  ChannelStates state();
  // The next request id: 2 for the first, wrapping from 0xFFFFFFFF to 0.
  uint32_t allocReqId();
  // Enters clientReq under reqId and sends the data packet; when nobody
  // reads the channel, the caller takes the reading role. 0, or -1 (not
  // connected, id already waiting, header failure, send failure; a send
  // failure also ends the channel). The id stays entered until removeReq.
  int submitReq(uint32_t reqId, ClientReq &clientReq, char *pClientData, int clientDataLen);
  // After a successful submitReq: returns once clientReq is completed,
  // reading the socket whenever this caller holds the reading role (see the
  // top of this file). 0 with the reply (a new[] buffer and its length), or
  // -1: an error packet for the id, or the channel ended (closed, shut down,
  // a socket error, or bytes that are no packet, which also fail every other
  // waiting request). No time-out. Must run with cancellation disabled: a
  // reader that vanished would leave every other caller asleep.
  int waitForReply(ClientReq &clientReq, char **ppServerData, int *pServerDataLen);
  void removeReq(uint32_t reqId);

  // In a fork child only (one thread, nothing else may touch the object):
  // closes the child's copy of the socket without shutting down the socket
  // that the parent still uses, and without taking any lock. The object is
  // then abandoned (kept reachable through pNextAbandoned).
  void dropInForkChild();
  CChannel *m_pNextAbandoned = nullptr;

  int socketForTests() const { return m_socket; }

private:
  void shutdownLocked();
  // The reading role's loop: until own is completed, or the channel ends.
  void readReplies(ClientReq &own);
  // With m_mutex held, once own is completed: the role to another waiting
  // caller (its word to wake is returned), or to nobody.
  ClientReq::Waker passReadingLocked(ClientReq &own);
  // The channel ends: every waiting request fails, nobody reads.
  void endReading();

  ChannelStates m_state = State_Uninitialized;
  int m_socket = -1; // fixed from init to destruction
  sockaddr_in m_remoteAddrIn{};
  sockaddr_un m_remoteAddrUn{};
  bool m_useTcpSocket = false;
  std::atomic<uint32_t> m_reqIdAllocator{1};
  pthread_mutex_t m_mutex;
  RCMap m_rcMap;
  // Under m_mutex: some caller holds the reading role. Whenever a request in
  // m_rcMap is not completed, one does.
  bool m_reading = false;
  // Bytes received and not yet used; the reading caller's alone (a new
  // reader is ordered after the last by the hand-over under m_mutex).
  cvreg::RecvBuffer m_recv;
};

using SmartCChannel = SmartPtr<CChannel>;

// Process-wide state of the library. clientMutex guards changes of
// g_pSmartCChannel and is held through connection attempts; the pointer is
// atomic and only ever names a live channel, because a fork child's handler
// reads it without the mutex. The counters and flags are atomic so that
// CheckRegistryEngine may read the flag before it takes the mutex.
extern pthread_mutex_t clientMutex;
extern std::atomic<SmartCChannel *> g_pSmartCChannel;
extern std::atomic<int> ipcInitAttempts;
extern std::atomic<int> ipcInitSuccessfulAttempts;
extern std::atomic<bool> registryEngineInitialized;
// Set in the child of a process that ran its in-process engine: that engine
// is not usable in the child, so the child never falls back.
extern std::atomic<bool> registryEngineForbidden;
extern int MaxIpcSetupTime;
extern bool DoNotBypassRegDaemon;
extern std::atomic<int> numCChannelObjects;
extern std::atomic<int> numClientReqObjects;

// Load and unload hooks (run by the loader).
void so_init();
void so_fini();

// One connection attempt, with clientMutex held: 0 (g_pSmartCChannel set) or -1.
int IpcInit();
// Drops the current channel, with clientMutex held.
void IpcShutdown();
// A new reference on a connected channel, connecting when needed; nullptr when
// there is none (or the in-process engine answers). The caller deletes it.
SmartCChannel *getCChannel();
// Sends the serialised request and waits for the reply: 0 with a new[] buffer
// and its length, or -1 after up to three attempts. Not a cancellation point:
// cancellation stays disabled through the call, since a caller cancelled while
// it holds a lock, or the reading role, would leave every other caller stuck.
int ReqReply(char *pClientData, int clientDataLen, char **ppServerData, int *pServerDataLen);

// Trace lines only cost their formatting when someone asked for them: level 1
// for ordinary traces, 2 for the per-packet ones.
#define CTRACE(...)                                                                                \
  do {                                                                                             \
    if (CDebugLevel > 0)                                                                           \
      cvreg::RegLogTrace(__VA_ARGS__);                                                             \
  } while (0)
#define CTRACE_PACKET(...)                                                                         \
  do {                                                                                             \
    if (CDebugLevel > 1)                                                                           \
      cvreg::RegLogTrace(__VA_ARGS__);                                                             \
  } while (0)

// Formats an error line (LOG_INFO).
void ClientLogError(const char *format, ...) __attribute__((format(printf, 1, 2)));
