// Request workers of the registry daemon and the dispatch of requests.
//
// A pool of worker threads runs registry requests. It starts with
// beginThreads workers, grows by up to growThreads at a time while fewer than
// maxThreads exist, and when it can grow no more a receive thread that needs
// a worker waits; a finishing worker goes straight to the oldest waiter.
//
// Order of service: every request that needs a worker joins one line, the
// arrival queue, with a single atomic exchange and without any lock, so its
// place is fixed when it arrives. The line is served, oldest first, under
// serverMutex by whoever holds it next (DispatchLocked): the arrival itself
// right after it joined, and every worker as it comes back. Which thread
// wins serverMutex therefore decides nothing about the order; a connection
// that keeps sending cannot pass the others however often it gets the mutex
// first. Each waiter sleeps on its own semaphore, posted after serverMutex
// is released, so a woken thread never queues for serverMutex again.
//
// Locks: pool functions take serverMutex themselves (callers hold none of
// the daemon's locks); no pool function is called while a worker's m_mutex
// or a channel's m_mutex is held. Lock order: serverMutex, then a channel's
// m_mutex, then a worker's m_mutex.
#ifndef CV_REGISTRY_SERVER_SERVERREQ_H
#define CV_REGISTRY_SERVER_SERVERREQ_H

#include "schannel.h"

#include <semaphore.h>

#include <atomic>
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

// A place in the arrival queue.
struct ArrivalNode {
  std::atomic<ArrivalNode *> m_next{nullptr};
};

// The arrival queue: an intrusive lock-free line with many producers (any
// thread, no lock) and one consumer at a time (the holder of serverMutex).
// Nodes are owned by their producers; the queue only links them. A node
// must stay alive from push until pop has returned it.
class ArrivalQueue {
public:
  ArrivalQueue();
  ArrivalQueue(const ArrivalQueue &) = delete;
  ArrivalQueue &operator=(const ArrivalQueue &) = delete;

  // Appends pNode; wait-free, any thread. The order of pushes is the order
  // of pops.
  void push(ArrivalNode *pNode);

  // The consumer (under serverMutex): the oldest node, or nullptr when the
  // line is empty or its oldest node is pushed but not linked yet; that
  // node's pusher then looks at the line itself once it has linked.
  ArrivalNode *pop();

  // The consumer: whether a linked node is in the line.
  bool peek() const;

private:
  std::atomic<ArrivalNode *> m_head; // last pushed
  ArrivalNode *m_tail;               // next to pop (consumer only)
  ArrivalNode m_stub;                // keeps the line from ever being empty
};

// One receive thread waiting for a worker; lives on that thread's stack
// from its push into the arrival queue until its semaphore is posted.
class IdleServerReqWaiter : public ArrivalNode {
public:
  // Throws std::bad_alloc (logged) when the semaphore does not initialise.
  IdleServerReqWaiter();
  ~IdleServerReqWaiter();
  IdleServerReqWaiter(const IdleServerReqWaiter &) = delete;
  IdleServerReqWaiter &operator=(const IdleServerReqWaiter &) = delete;

  // Sleeps until the dispatch has decided (m_pServerReq is then set: a
  // worker, or nullptr when the daemon stops).
  void wait();

  ServerReq *m_pServerReq;           // written under serverMutex before the post
  IdleServerReqWaiter *m_pNextReady; // the dispatch's list of waiters to wake
  sem_t m_ready;
};

// The line of requests waiting for a worker (consumed under serverMutex).
extern ArrivalQueue arrivalQueue;

// Pool state, guarded by serverMutex.
extern std::list<ServerReq *> idleServerReqList;
extern int idleServerReqs;
extern int totalServerReqs;

// Pairs idle workers with the oldest waiters of the arrival queue, growing
// the pool (growThreads at a time, up to maxThreads) while waiters remain
// and none is idle; once the daemon stops, every waiter gets no worker.
// Caller holds serverMutex. Returns the waiters it decided, chained by
// m_pNextReady, for WakeWaiters once serverMutex is released. A worker that
// cannot be made is logged and counts as tried. Does not throw.
IdleServerReqWaiter *DispatchLocked();

// Posts each waiter of the chain; call without serverMutex. A waiter may be
// gone as soon as it is posted.
void WakeWaiters(IdleServerReqWaiter *ready);

// Creates the first workers; 0 when at least one exists, -1 otherwise.
int InitServerReqs();

// A worker for a new request, or nullptr when the daemon is stopping (or the
// waiter cannot be made: logged). Takes a place in the arrival queue, then
// serverMutex for one dispatch; waits on its own semaphore, holding no lock,
// until a worker is handed to it: at once when one is idle or the pool may
// grow, else when a busy worker finishes and every earlier arrival has been
// served. The stop (BeginServerReqShutdown) ends such waits with no worker.
// Called by receive threads holding no lock.
ServerReq *ObtainIdleServerReq();

// Returns a worker to the pool and serves the line: while anyone waits, the
// idle list is empty, so the oldest waiter gets this worker. 0, or -1 when
// the worker must end (the daemon is stopping, or the idle list cannot take
// it: logged); it is then no longer counted in the pool.
int IdleServerReq(ServerReq *pServerReq);

// Marks the pool stopping and wakes every waiter with no worker (the channel
// then answers with an error packet). Later arrivals get no worker either.
// Called when the stop begins; ShutdownServerReqs calls it too.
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
