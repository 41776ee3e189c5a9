// Request workers of the registry daemon and the dispatch of requests.
//
// A pool of worker threads runs registry requests. It starts with
// beginThreads workers, grows by up to growThreads at a time while fewer than
// maxThreads exist, and when it can grow no more a receive thread that needs
// a worker waits; a finishing worker goes straight to the oldest waiter.
// Every pool function takes serverMutex; no pool function is called while a
// worker's m_mutex is held.
#ifndef CV_REGISTRY_SERVER_SERVERREQ_H
#define CV_REGISTRY_SERVER_SERVERREQ_H

#include "schannel.h"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

namespace cvregd {

class ServerReq {
public:
  // Makes the worker and starts its detached thread. Throws std::bad_alloc
  // when the thread cannot be started.
  ServerReq();
  // Frees a payload still held.
  ~ServerReq();

  ServerReq(const ServerReq &) = delete;
  ServerReq &operator=(const ServerReq &) = delete;

  // The worker's thread at its start (RunDaemonThread).
  static void *serviceThread(void *pServerReq);

  // Hands a request over together with the receive role of its channel: the
  // calling receive thread becomes this worker's thread and runs the request
  // itself (serve), while the thread that served the worker until now takes
  // over the channel's reading with pReceiveRole, the receive thread's own
  // reference. So the request starts without waiting for another thread to
  // wake, and the channel goes on reading meanwhile. The worker owns
  // pClientData (new[]) from here on. Called with the channel's mutex held.
  // 0, or -1 when the channel reference cannot be made: the payload is then
  // freed, the role stays with the caller, and the caller returns the worker
  // to the pool (IdleServerReq) once it has released its channel's mutex.
  int startReqProcessing(SChannel *pSChannel, uint32_t reqId, char *pClientData,
                         int clientDataLength, SmartSChannel *pReceiveRole);

  // Runs as a thread of this worker: requests, until the thread is handed a
  // receive role (returned: the thread then reads that channel) or the worker
  // ends (nullptr: the worker is destroyed and the thread ends). Between a
  // hand-over and the moment the former thread takes the role, two threads
  // belong to the worker; whichever looks first runs the request, the other
  // takes the role.
  SmartSChannel *serve();

  // Tells the worker to end; its thread destroys it.
  void stop();

  // Sends the reply of the request in progress over its channel; -1 when no
  // request is in progress or the send fails. Called only on the thread that
  // runs the request.
  int sendData(char *pServerData, int serverDataLen);

private:
  uint32_t m_reqId;
  SmartSChannel *m_pSmartSChannel;
  char *m_pClientData;
  int m_clientDataLength;
  bool m_pendingReq;
  bool m_reqRunning; // a thread has taken the pending request
  bool m_serviceThreadActive;
  bool m_stopped;
  // A receive role waiting for one of the worker's threads (see serve).
  SmartSChannel *m_pReceiveRole;
  std::mutex m_mutex;
  std::condition_variable m_condition;
};

// The body of every daemon thread but the main one. A thread is either a
// channel's receive thread or a worker's thread, and changes between the two
// at each hand-over (startReqProcessing); there is always exactly one receive
// thread per running channel and one thread per worker, apart from the
// moment of a hand-over. Starts as the receive thread of pReceive (a
// reference it owns) or as pServe's thread; ends with its channel or worker.
void RunDaemonThread(ServerReq *pServe, SmartSChannel *pReceive);

// One receive thread waiting for a worker; lives on that thread's stack.
class IdleServerReqWaiter {
public:
  IdleServerReqWaiter();
  ~IdleServerReqWaiter();
  IdleServerReqWaiter(const IdleServerReqWaiter &) = delete;
  IdleServerReqWaiter &operator=(const IdleServerReqWaiter &) = delete;

  std::condition_variable m_condition;
  ServerReq *m_pServerReq;
};

// Pool state, guarded by serverMutex.
extern std::list<ServerReq *> idleServerReqList;
extern int idleServerReqs;
extern int totalServerReqs;
extern std::list<IdleServerReqWaiter *> idleServerReqWaiterList;

// Creates the first workers; 0 when at least one exists, -1 otherwise.
int InitServerReqs();

// A worker for a new request, or nullptr when the daemon is stopping. Waits
// (with serverMutex released) when the pool is at its maximum and none is
// idle; the stop wakes such waits with no worker.
ServerReq *ObtainIdleServerReq();

// Returns a worker to the pool or hands it to the oldest waiter; 0, or -1
// when the worker must end (the daemon is stopping).
int IdleServerReq(ServerReq *pServerReq);

// Marks the pool stopping and wakes every waiter with no worker. Called when
// the stop begins; ShutdownServerReqs calls it too.
void BeginServerReqShutdown();

// Stops every worker and waits, polling once a second, until none is left.
void ShutdownServerReqs();

// Runs one request payload (new[], freed here) on a worker: classifies it
// and calls the handler of its type; anything else gets "ProcessingError\r\n".
void ProcessRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength);

void ProcessCloseKeyRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength);
void ProcessCreateKeyRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength);
void ProcessDeleteKeyRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength);
void ProcessDeleteValueRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength);
void ProcessEnumKeyRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength);
void ProcessEnumValueRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength);
void ProcessOpenKeyRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength);
void ProcessQueryValueRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength);
void ProcessSetValueRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength);
void ProcessQueryInfoKeyRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength);

} // namespace cvregd

#endif
