// Request workers of the registry daemon and their pool.
#include "serverreq.h"

#include "daemon.h"

#include <pthread.h>
#include <unistd.h>

#include <new>

namespace cvregd {

std::list<ServerReq *> idleServerReqList;
int idleServerReqs = 0;
int totalServerReqs = 0;
std::list<IdleServerReqWaiter *> idleServerReqWaiterList;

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

IdleServerReqWaiter::IdleServerReqWaiter() : m_pServerReq(nullptr) {
  ++numIdleServerReqWaiterObjects;
}

IdleServerReqWaiter::~IdleServerReqWaiter() {
  --numIdleServerReqWaiterObjects;
}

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

ServerReq *ObtainIdleServerReq() {
  LogTrace("CVRegD -ObtainIdleServerReq- Start\n");
  ServerReq *pServerReq = nullptr;
  {
    std::unique_lock<std::mutex> lock(serverMutex);
    if (PoolStoppingLocked()) {
      // none
    } else if (idleServerReqs > 0) {
      pServerReq = TakeIdleWorkerLocked();
    } else {
      if (growThreads > 0 && totalServerReqs < maxThreads) {
        for (int tried = 0; tried < growThreads && totalServerReqs < maxThreads; ++tried) {
          try {
            AddIdleWorkerLocked();
          } catch (...) {
            LogError("CVRegD -ObtainIdleServerReq- Exception caught instantiating ServerReq\n");
          }
        }
      }
      if (idleServerReqs > 0) {
        pServerReq = TakeIdleWorkerLocked();
      } else {
        try {
          IdleServerReqWaiter waiter;
          idleServerReqWaiterList.push_back(&waiter);
          // A waiter leaves the list either by a hand-over (the worker's
          // thread unlinks it) or here, when the stop wakes it.
          while (!waiter.m_pServerReq && !PoolStoppingLocked())
            waiter.m_condition.wait(lock);
          if (!waiter.m_pServerReq)
            idleServerReqWaiterList.remove(&waiter);
          pServerReq = waiter.m_pServerReq;
        } catch (...) {
          LogError("CVRegD -ObtainIdleServerReq- Exception caught waiting for idle ServerReq\n");
        }
      }
    }
  }
  LogTrace("CVRegD -ObtainIdleServerReq- End, Obj = %p\n", static_cast<void *>(pServerReq));
  return pServerReq;
}

int IdleServerReq(ServerReq *pServerReq) {
  LogTrace("CVRegD -IdleServerReq- Start, Obj = %p\n", static_cast<void *>(pServerReq));
  int status = 0;
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    if (PoolStoppingLocked()) {
      --totalServerReqs;
      status = -1;
    } else if (idleServerReqWaiterList.empty()) {
      try {
        idleServerReqList.push_back(pServerReq);
        ++idleServerReqs;
      } catch (...) {
        LogError("CVRegD -IdleServerReq- Exception caught inserting ServerReq\n");
        --totalServerReqs;
        status = -1;
      }
    } else {
      // Straight to the oldest waiter, never through the idle list.
      IdleServerReqWaiter *pWaiter = idleServerReqWaiterList.front();
      idleServerReqWaiterList.pop_front();
      pWaiter->m_pServerReq = pServerReq;
      pWaiter->m_condition.notify_one();
    }
  }
  LogTrace("CVRegD -IdleServerReq- End, retStatus = %#x\n", static_cast<unsigned>(status));
  return status;
}

void BeginServerReqShutdown() {
  std::lock_guard<std::mutex> lock(serverMutex);
  terminating.store(true);
  for (IdleServerReqWaiter *pWaiter : idleServerReqWaiterList)
    pWaiter->m_condition.notify_one();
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
