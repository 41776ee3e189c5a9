// Request workers of the registry daemon and their pool.
#include "serverreq.h"

#include "daemon.h"

#include <pthread.h>
#include <unistd.h>

#include <new>

#include <semaphore.h>

namespace cvregd {

std::list<ServerReq *> idleServerReqList;
int idleServerReqs = 0;
int totalServerReqs = 0;

namespace {

// Makes one worker and appends it to the idle list; the caller holds
// serverMutex. false (logged by the caller) when it cannot be made or listed.
bool AddIdleWorkerLocked() {
  ServerReq *pServerReq = new ServerReq();
  try {
    idleServerReqList.push_back(pServerReq);
  } catch (...) {
    pServerReq->stop();
    throw;
  }
  ++totalServerReqs;
  ++idleServerReqs;
  return true;
}

ServerReq *TakeIdleWorkerLocked() {
  ServerReq *pServerReq = idleServerReqList.front();
  idleServerReqList.pop_front();
  --idleServerReqs;
  return pServerReq;
}

// terminating is set by the signal handler, which cannot notify; waiters are
// woken by BeginServerReqShutdown, which sets it again under serverMutex.
bool PoolStoppingLocked() {
  return terminating.load();
}

} // namespace

// ---- the worker ---------------------------------------------------------------

ServerReq::ServerReq()
    : m_reqId(0), m_pSmartSChannel(nullptr), m_pClientData(nullptr), m_clientDataLength(0),
      m_pendingReq(false), m_reqRunning(false), m_serviceThreadActive(true), m_stopped(false),
      m_pReceiveRole(nullptr) {
  pthread_t thread;
  int rc = CreateDaemonThread(&thread, serviceThread, this);
  if (rc != 0) {
    LogError("ServerReq::ServerReq- Unable to create service thread, error = %#x\n", rc);
    throw std::bad_alloc();
  }
  ++numServerReqObjects;
}

ServerReq::~ServerReq() {
  delete[] m_pClientData;
  delete m_pSmartSChannel;
  delete m_pReceiveRole;
  --numServerReqObjects;
}

void RunDaemonThread(ServerReq *pServe, SmartSChannel *pReceive) {
  for (;;) {
    if (pReceive) {
      pServe = SChannel::receive(pReceive);
      pReceive = nullptr;
      if (!pServe)
        return;
    }
    pReceive = pServe->serve();
    pServe = nullptr;
    if (!pReceive)
      return;
  }
}

void *ServerReq::serviceThread(void *argument) {
  LogTrace("ServerReq::serviceThread- Start, Obj = %p\n", argument);
  pthread_detach(pthread_self());
  RunDaemonThread(static_cast<ServerReq *>(argument), nullptr);
  return nullptr;
}

SmartSChannel *ServerReq::serve() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (m_pendingReq && !m_reqRunning) {
      LogTrace("ServerReq::serviceThread- Processing request, Obj = %p\n",
               static_cast<void *>(this));
      m_reqRunning = true;
      char *pClientData = m_pClientData;
      int clientDataLength = m_clientDataLength;
      m_pClientData = nullptr;
      m_clientDataLength = 0;
      // The other thread of a hand-over, asleep here, is to take the role;
      // woken only now that this one has the request, and after the unlock.
      bool wakeOther = m_pReceiveRole && !m_serviceThreadActive;
      if (wakeOther)
        m_serviceThreadActive = true;
      lock.unlock();
      if (wakeOther)
        m_condition.notify_one();

      ProcessRequest(this, pClientData, clientDataLength);

      SmartSChannel *pSmartSChannel;
      uint32_t reqId;
      // A role that the other thread of the hand-over has not taken yet is
      // taken here, before the worker can be handed out again and given a
      // role of another channel; the other thread then stays the worker's.
      SmartSChannel *pRole;
      {
        std::lock_guard<std::mutex> relock(m_mutex);
        m_pendingReq = false;
        m_reqRunning = false;
        pSmartSChannel = m_pSmartSChannel;
        m_pSmartSChannel = nullptr;
        reqId = m_reqId;
        pRole = m_pReceiveRole;
        m_pReceiveRole = nullptr;
      }
      (*pSmartSChannel)->reqCompleted(reqId);
      delete pSmartSChannel;
      // Only now, with no request and no channel left, may it serve again.
      bool idled = IdleServerReq(this) == 0;
      if (!idled)
        LogTrace("ServerReq::serviceThread- Attempt to idle ServerReq failed, Obj = %p\n",
                 static_cast<void *>(this));
      if (pRole) {
        if (!idled)
          stop(); // the worker's other thread ends it
        return pRole;
      }
      lock.lock();
      if (!idled)
        m_stopped = true;
      continue;
    }
    if (m_pReceiveRole) {
      SmartSChannel *pRole = m_pReceiveRole;
      m_pReceiveRole = nullptr;
      return pRole; // the worker stays with its other thread
    }
    if (m_stopped) {
      lock.unlock();
      delete this;
      LogTrace("ServerReq::serviceThread- End\n");
      return nullptr;
    }
    m_serviceThreadActive = false;
    LogTrace("ServerReq::serviceThread- Waiting for signal, Obj = %p\n", static_cast<void *>(this));
    m_condition.wait(lock);
  }
}

int ServerReq::startReqProcessing(SChannel *pSChannel, uint32_t reqId, char *pClientData,
                                  int clientDataLength, SmartSChannel *pReceiveRole) {
  LogTrace("ServerReq::startReqProcessing- Start, Obj = %p\n", static_cast<void *>(this));
  SmartSChannel *pSmartSChannel = nullptr;
  try {
    pSmartSChannel = new SmartSChannel(pSChannel);
  } catch (...) {
    LogError("ServerReq::startReqProcessing- Exception caught creating SmartSChannel object\n");
    delete[] pClientData;
    LogTrace("ServerReq::startReqProcessing- End, retStatus = %#x\n", 0xffffffffu);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pSmartSChannel = pSmartSChannel;
    m_reqId = reqId;
    m_pClientData = pClientData;
    m_clientDataLength = clientDataLength;
    m_pendingReq = true;
    m_reqRunning = false;
    // Nobody is woken here: the caller runs the request itself (serve), and
    // wakes the sleeping thread for the role once it has taken the request.
    m_pReceiveRole = pReceiveRole;
  }
  LogTrace("ServerReq::startReqProcessing- End, retStatus = %#x\n", 0u);
  return 0;
}

void ServerReq::stop() {
  LogTrace("ServerReq::stop- Start, Obj = %p\n", static_cast<void *>(this));
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    // Notified under the lock: once it is released the thread may see
    // m_stopped (a spurious wake-up suffices) and destroy the worker.
    if (!m_serviceThreadActive) {
      m_serviceThreadActive = true;
      m_condition.notify_one();
    }
  }
  LogTrace("ServerReq::stop- End\n");
}

int ServerReq::sendData(char *pServerData, int serverDataLen) {
  LogTrace("ServerReq::sendData- Start, Obj = %p\n", static_cast<void *>(this));
  // The fields below change only between requests, on this worker's thread.
  int status = -1;
  if (m_pendingReq && m_pSmartSChannel)
    status = (*m_pSmartSChannel)->sendData(m_reqId, pServerData, serverDataLen);
  LogTrace("ServerReq::sendData- End, retStatus = %#x\n", static_cast<unsigned>(status));
  return status;
}

// ---- waiters -----------------------------------------------------------------

IdleServerReqWaiter::IdleServerReqWaiter() : m_pServerReq(nullptr), m_pNextReady(nullptr) {
  if (sem_init(&m_ready, 0, 0) != 0) {
    LogError("IdleServerReqWaiter::IdleServerReqWaiter- Semaphore initialization failed\n");
    throw std::bad_alloc();
  }
  ++numIdleServerReqWaiterObjects;
}

IdleServerReqWaiter::~IdleServerReqWaiter() {
  sem_destroy(&m_ready);
  --numIdleServerReqWaiterObjects;
}

void IdleServerReqWaiter::wait() {
  while (sem_wait(&m_ready) != 0) {
    // EINTR only: the semaphore is ours and valid.
  }
}

ArrivalQueue::ArrivalQueue() : m_head(&m_stub), m_tail(&m_stub) {}

void ArrivalQueue::push(ArrivalNode *pNode) {
  pNode->m_next.store(nullptr, std::memory_order_relaxed);
  // The exchange fixes the order; until the link below is stored, the
  // consumer sees the line end just before this node.
  ArrivalNode *previous = m_head.exchange(pNode, std::memory_order_acq_rel);
  previous->m_next.store(pNode, std::memory_order_release);
}

bool ArrivalQueue::peek() const {
  return m_tail != &m_stub || m_stub.m_next.load(std::memory_order_acquire) != nullptr;
}

ArrivalNode *ArrivalQueue::pop() {
  ArrivalNode *tail = m_tail;
  ArrivalNode *next = tail->m_next.load(std::memory_order_acquire);
  if (tail == &m_stub) {
    if (!next)
      return nullptr;
    m_tail = next;
    tail = next;
    next = next->m_next.load(std::memory_order_acquire);
  }
  if (next) {
    m_tail = next;
    return tail;
  }
  // tail is the last linked node. When another has been pushed behind it but
  // is not linked yet, stop: its pusher looks at the line once it has linked.
  if (tail != m_head.load(std::memory_order_acquire))
    return nullptr;
  // The stub goes behind tail, so that nothing writes tail's link after it
  // has left.
  push(&m_stub);
  next = tail->m_next.load(std::memory_order_acquire);
  if (next) {
    m_tail = next;
    return tail;
  }
  return nullptr;
}

ArrivalQueue arrivalQueue;

// ---- the pool ----------------------------------------------------------------

int InitServerReqs() {
  LogTrace("CVRegD -InitServerReqs- Start\n");
  int status = -1;
  if (beginThreads >= 1) {
    std::lock_guard<std::mutex> lock(serverMutex);
    for (int i = 0; i < beginThreads; ++i) {
      try {
        AddIdleWorkerLocked();
      } catch (...) {
        LogError("CVRegD -InitServerReqs- Exception caught instantiating ServerReq\n");
      }
    }
    status = totalServerReqs > 0 ? 0 : -1;
  }
  LogTrace("CVRegD -InitServerReqs- End, retStatus = %#x\n", static_cast<unsigned>(status));
  return status;
}

IdleServerReqWaiter *DispatchLocked() {
  IdleServerReqWaiter *ready = nullptr;
  IdleServerReqWaiter **readyEnd = &ready;
  const bool stopping = PoolStoppingLocked();
  bool grown = false;
  for (;;) {
    if (!stopping && idleServerReqs == 0) {
      // Grow by one batch at a time, and only for a waiter that is there.
      if (grown || growThreads <= 0 || totalServerReqs >= maxThreads || !arrivalQueue.peek())
        break;
      for (int tried = 0; tried < growThreads && totalServerReqs < maxThreads; ++tried) {
        try {
          AddIdleWorkerLocked();
        } catch (...) {
          LogError("CVRegD -ObtainIdleServerReq- Exception caught instantiating ServerReq\n");
        }
      }
      // Another batch only once this one is used up, in a later pass.
      grown = idleServerReqs == 0;
      continue;
    }
    ArrivalNode *pNode = arrivalQueue.pop();
    if (!pNode)
      break;
    // Only waiters are pushed (the stub never leaves).
    IdleServerReqWaiter *pWaiter = static_cast<IdleServerReqWaiter *>(pNode);
    pWaiter->m_pServerReq = stopping ? nullptr : TakeIdleWorkerLocked();
    grown = false;
    pWaiter->m_pNextReady = nullptr;
    *readyEnd = pWaiter;
    readyEnd = &pWaiter->m_pNextReady;
  }
  return ready;
}

void WakeWaiters(IdleServerReqWaiter *ready) {
  while (ready) {
    // Read before the post: the woken thread may leave, and its waiter with it.
    IdleServerReqWaiter *next = ready->m_pNextReady;
    sem_post(&ready->m_ready);
    ready = next;
  }
}

namespace {

// Nothing may throw between the push and the wake-up: the waiter lives on
// this stack and must not leave while it is in the line.
ServerReq *WaitInLine(IdleServerReqWaiter *pWaiter) noexcept {
  // The place in the line is taken here, before serverMutex: whoever gets
  // the mutex next serves the oldest arrivals, so a thread that wins the
  // mutex again and again gains nothing by it.
  arrivalQueue.push(pWaiter);
  IdleServerReqWaiter *ready;
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    ready = DispatchLocked();
  }
  WakeWaiters(ready);
  pWaiter->wait();
  return pWaiter->m_pServerReq;
}

} // namespace

ServerReq *ObtainIdleServerReq() {
  LogTrace("CVRegD -ObtainIdleServerReq- Start\n");
  ServerReq *pServerReq = nullptr;
  if (!terminating.load()) {
    try {
      IdleServerReqWaiter waiter; // the only step that throws
      pServerReq = WaitInLine(&waiter);
    } catch (...) {
      LogError("CVRegD -ObtainIdleServerReq- Exception caught waiting for idle ServerReq\n");
    }
  }
  LogTrace("CVRegD -ObtainIdleServerReq- End, Obj = %p\n", static_cast<void *>(pServerReq));
  return pServerReq;
}

int IdleServerReq(ServerReq *pServerReq) {
  LogTrace("CVRegD -IdleServerReq- Start, Obj = %p\n", static_cast<void *>(pServerReq));
  int status = 0;
  IdleServerReqWaiter *ready = nullptr;
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    if (PoolStoppingLocked()) {
      --totalServerReqs;
      status = -1;
    } else {
      try {
        idleServerReqList.push_back(pServerReq);
        ++idleServerReqs;
      } catch (...) {
        LogError("CVRegD -IdleServerReq- Exception caught inserting ServerReq\n");
        --totalServerReqs;
        status = -1;
      }
      // While anyone waits the idle list is empty, so a waiter gets this
      // very worker, the oldest waiter first.
      ready = DispatchLocked();
    }
  }
  WakeWaiters(ready);
  LogTrace("CVRegD -IdleServerReq- End, retStatus = %#x\n", static_cast<unsigned>(status));
  return status;
}

void BeginServerReqShutdown() {
  IdleServerReqWaiter *ready;
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    terminating.store(true);
    ready = DispatchLocked(); // every linked waiter, with no worker
  }
  WakeWaiters(ready);
}

void ShutdownServerReqs() {
  LogTrace("CVRegD -ShutdownServerReqs- Start\n");
  BeginServerReqShutdown();
  while (numServerReqObjects.load() > 0) {
    {
      std::lock_guard<std::mutex> lock(serverMutex);
      while (!idleServerReqList.empty()) {
        ServerReq *pServerReq = TakeIdleWorkerLocked();
        --totalServerReqs;
        pServerReq->stop();
      }
    }
    if (numServerReqObjects.load() > 0)
      sleep(1);
  }
  LogTrace("CVRegD -ShutdownServerReqs- End\n");
}

} // namespace cvregd
