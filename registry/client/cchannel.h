// The client libraries' connection to the registry daemon, and the request
// exchange every exported call goes through.
//
// One channel per process, shared by every thread: a caller sends its
// serialised request under a fresh request id and sleeps until the channel's
// receive thread hands it the reply with that id, or fails it. ReqReply
// obtains the channel (connecting or reconnecting as needed) and tries up to
// three times.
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

#include "cvreg.h"
#include "recvbuffer.h"
#include "reglog.h"
#include "smartptr.h"

class ClientReq;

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
  // close). Runs at the last reference, so never while the receive thread
  // still reads the socket.
  ~CChannel() override;

  // Opens and connects the socket and starts the receive thread. The caller
  // must hold a reference (the thread takes its own). 0, or -1 with the state
  // State_FailedInitialization.
  int init();
  // A new socket (close-on-exec) in m_socket; 0 or -1 (errno kept).
  int openSocket();
  // Connects m_socket to the daemon; 0 or -1 (errno kept).
  int connectSocket();
  // State_Closed; the socket is shut down both ways (closed at the last
  // reference), which ends the receive thread and fails every waiting request.
  void closeChannel();
  // True in State_Connected.
  bool ok();
  ChannelStates state();
  // The next request id: 2 for the first, wrapping from 0xFFFFFFFF to 0.
  uint32_t allocReqId();
  // Enters clientReq under reqId and sends the data packet. 0, or -1 (not
  // connected, id already waiting, header failure, send failure; a send
  // failure also ends the channel). The id stays entered until removeReq.
  int submitReq(uint32_t reqId, ClientReq &clientReq, char *pClientData, int clientDataLen);
  void removeReq(uint32_t reqId);

  // The receive thread; it owns *pSmartCChannel and deletes it at its end.
  static void connectionThread(SmartPtr<CChannel> *pSmartCChannel);

  // In a fork child only (one thread, nothing else may touch the object):
  // closes the child's copy of the socket without shutting down the socket
  // that the parent still uses, and without taking any lock. The object is
  // then abandoned (kept reachable through pNextAbandoned).
  void dropInForkChild();
  CChannel *m_pNextAbandoned = nullptr;

  int socketForTests() const { return m_socket; }

private:
  void shutdownLocked();
  void endReceiving();

  ChannelStates m_state = State_Uninitialized;
  int m_socket = -1; // fixed from init to destruction
  sockaddr_in m_remoteAddrIn{};
  sockaddr_un m_remoteAddrUn{};
  bool m_useTcpSocket = false;
  std::atomic<uint32_t> m_reqIdAllocator{1};
  pthread_mutex_t m_mutex;
  RCMap m_rcMap;
  // Bytes received and not yet used; the receive thread's alone.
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
// and its length, or -1 after up to three attempts.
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
