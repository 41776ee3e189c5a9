// The pool of database handles that registry operations borrow.
#include "dbstatus.h"
#include "engine.h"

#include <cerrno>
#include <list>
#include <new>
#include <string>
#include <vector>

namespace regengine {

IF_DbSystem *pDbSystem = nullptr;
char *pSysRegName = nullptr;
pthread_mutex_t engineMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> terminating{false};

std::atomic<int> numDbObjHolderObjects{0};
std::atomic<int> numAvailableDbObjHolderWaiterObjects{0};
std::atomic<int> numOpenKeyObjects{0};

namespace {

// Every field below is guarded by engineMutex. The idle list has room for
// every holder reserved up front, so returning a holder never allocates and
// a holder is never closed for want of memory.
// The lists are never destroyed: holders live until the engine stops, and
// threads may still use the pool while static destructors run.
std::vector<DbObjHolder *> &availableDbObjHolderList = *new std::vector<DbObjHolder *>;
int availableDbObjHolders = 0;
int totalDbObjHolders = 0;
std::list<AvailableDbObjHolderWaiter *> &availableDbObjHolderWaiterList =
    *new std::list<AvailableDbObjHolderWaiter *>;
// Set by a successful start, cleared by the stop: a borrow before the start
// (or after a failed one) would open holders on no database system.
bool started = false;

// The generation of the holders opened now; a database that must be closed
// retires it (RetireDbObjHolders). Holders of older generations are all
// lent (the idle ones were closed at the retirement): retiredDbObjHolders
// counts them, and none is opened until it is 0, since the database refuses
// a new open while any old handle lives.
uint64_t generation = 0;
int retiredDbObjHolders = 0;
// Reopening after a retirement: the first open says it worked, failures are
// said at most once a minute while their status stays the same.
bool reopening = false;
RCODE lastReopenFailure = TK_OK;
uint64_t lastReopenFailureNotice = 0; // boot-clock ns, 0: none
constexpr uint64_t kReopenNoticeSpacing = 60ull * 1000000000u;

class EngineLock {
public:
  EngineLock() { pthread_mutex_lock(&engineMutex); }
  ~EngineLock() { pthread_mutex_unlock(&engineMutex); }
  EngineLock(const EngineLock &) = delete;
  EngineLock &operator=(const EngineLock &) = delete;
};

// Opens one more holder under engineMutex: the holder, or null with the
// open's status in *pRc (logged).
DbObjHolder *OpenHolder(const char *pszFunction, RCODE *pRc) {
  DbObjHolder *pHolder = new (std::nothrow) DbObjHolder;
  if (!pHolder) {
    *pRc = TK_ERR_MEM;
    EngineLogFn(pszFunction, "Unable to open the registry database, rc = %#x\n",
                static_cast<unsigned>(*pRc));
    return nullptr;
  }
  *pRc = pDbSystem->dbOpen(pSysRegName, nullptr, nullptr, nullptr, false, &pHolder->m_pDb);
  if (*pRc != TK_OK) {
    EngineLogFn(pszFunction, "Unable to open the registry database, rc = %#x\n",
                static_cast<unsigned>(*pRc));
    pHolder->m_pDb = nullptr;
    delete pHolder;
    return nullptr;
  }
  pHolder->m_generation = generation;
  numDbObjHolderObjects.fetch_add(1);
  totalDbObjHolders++;
  return pHolder;
}

// Closes a holder that has left the lists (under engineMutex).
void CloseHolder(DbObjHolder *pHolder) {
  totalDbObjHolders--;
  if (pHolder->m_generation != generation) {
    retiredDbObjHolders--;
  }
  delete pHolder;
}

// Wakes every waiting borrower with no holder: each looks at the pool again
// (under engineMutex).
void WakeWaitersLocked() {
  for (AvailableDbObjHolderWaiter *pWaiter : availableDbObjHolderWaiterList) {
    pthread_cond_signal(&pWaiter->m_condition);
  }
  availableDbObjHolderWaiterList.clear();
}

// Opens one holder for a borrow after a retirement, saying how it went
// (under engineMutex).
DbObjHolder *ReopenHolder(const char *pszFunction) {
  RCODE rc;
  DbObjHolder *pHolder = OpenHolder(pszFunction, &rc);
  if (pHolder) {
    reopening = false;
    lastReopenFailure = TK_OK;
    lastReopenFailureNotice = 0;
    EngineLogFn(pszFunction, "Registry database %s is open again\n", pSysRegName);
    return pHolder;
  }
  const uint64_t now = EngineBootClock();
  if (rc != lastReopenFailure || !lastReopenFailureNotice ||
      now - lastReopenFailureNotice >= kReopenNoticeSpacing) {
    lastReopenFailure = rc;
    lastReopenFailureNotice = now ? now : 1;
    try {
      EngineLogFn(pszFunction,
                  "Registry database %s could not be opened again: %s; the next call tries "
                  "again\n",
                  pSysRegName, DbStatusText(rc).c_str());
    } catch (...) {
      EngineLogFn(pszFunction, "Registry database %s could not be opened again, rc = %#x\n",
                  pSysRegName, static_cast<unsigned>(rc));
    }
  }
  return nullptr;
}

} // namespace

DbObjHolder::DbObjHolder() = default;

DbObjHolder::~DbObjHolder() {
  if (m_pDb) {
    if (m_pDb->getTransType() != AMBX_NO_TRANS) {
      (void)m_pDb->transAbort();
    }
    m_pDb->Release();
    m_pDb = nullptr;
    numDbObjHolderObjects.fetch_sub(1);
  }
}

AvailableDbObjHolderWaiter::AvailableDbObjHolderWaiter() {
  if (pthread_cond_init(&m_condition, nullptr) != 0) {
    EngineLog("CVRegEng -AvailableDbObjHolderWaiter::AvailableDbObjHolderWaiter- Condition "
              "initialization failed\n");
    throw std::bad_alloc();
  }
  numAvailableDbObjHolderWaiterObjects.fetch_add(1);
}

AvailableDbObjHolderWaiter::~AvailableDbObjHolderWaiter() {
  pthread_cond_destroy(&m_condition);
  numAvailableDbObjHolderWaiterObjects.fetch_sub(1);
}

RCODE InitDbObjHolders() {
  EngineLock lock;
  if (!pDbSystem || !pSysRegName) {
    return TK_ERR_INVALID_PARM;
  }
  try {
    availableDbObjHolderList.reserve(maxDbObjs);
  } catch (const std::bad_alloc &) {
    return TK_ERR_MEM;
  }
  for (int i = 0; i < beginDbObjs; i++) {
    RCODE rc;
    DbObjHolder *pHolder = OpenHolder("RegInitialize", &rc);
    if (!pHolder) {
      EngineLog("CVRegEng -ObtainAvailableDbObjHolder- Exception caught instantiating "
                "DbObjHolder\n");
      while (!availableDbObjHolderList.empty()) {
        DbObjHolder *pOld = availableDbObjHolderList.front();
        availableDbObjHolderList.erase(availableDbObjHolderList.begin());
        availableDbObjHolders--;
        CloseHolder(pOld);
      }
      return rc;
    }
    try {
      availableDbObjHolderList.push_back(pHolder);
    } catch (const std::bad_alloc &) {
      CloseHolder(pHolder);
      return TK_ERR_MEM;
    }
    availableDbObjHolders++;
  }
  started = true;
  // A start opens the database afresh: nothing is being reopened.
  reopening = false;
  lastReopenFailure = TK_OK;
  lastReopenFailureNotice = 0;
  return TK_OK;
}

DbObjHolder *ObtainAvailableDbObjHolder() {
  EngineLock lock;
  for (;;) {
    if (terminating.load() || !started) {
      return nullptr;
    }
    // Holders of a retired generation keep the old database alive, which
    // refuses a new open until the last of them is gone.
    if (availableDbObjHolders == 0 && retiredDbObjHolders == 0 && totalDbObjHolders < maxDbObjs) {
      for (int i = 0; i < growDbObjs && totalDbObjHolders < maxDbObjs; i++) {
        DbObjHolder *pHolder = nullptr;
        if (reopening) {
          pHolder = ReopenHolder("ObtainAvailableDbObjHolder");
        } else {
          RCODE rc;
          pHolder = OpenHolder("ObtainAvailableDbObjHolder", &rc);
        }
        if (!pHolder) {
          EngineLog("CVRegEng -ObtainAvailableDbObjHolder- Exception caught instantiating "
                    "DbObjHolder\n");
          break;
        }
        try {
          availableDbObjHolderList.push_back(pHolder);
        } catch (const std::bad_alloc &) {
          EngineLog("CVRegEng -ObtainAvailableDbObjHolder- Exception caught instantiating "
                    "DbObjHolder\n");
          CloseHolder(pHolder);
          break;
        }
        availableDbObjHolders++;
      }
    }
    if (availableDbObjHolders > 0) {
      DbObjHolder *pHolder = availableDbObjHolderList.front();
      availableDbObjHolderList.erase(availableDbObjHolderList.begin());
      availableDbObjHolders--;
      return pHolder;
    }
    // Every holder is lent: one will come back (or, retired, be closed and
    // wake this thread to open afresh). With none lent (no holder could be
    // opened) nothing would ever wake this thread.
    if (totalDbObjHolders == 0) {
      return nullptr;
    }
    try {
      AvailableDbObjHolderWaiter waiter;
      availableDbObjHolderWaiterList.push_back(&waiter);
      pthread_cond_wait(&waiter.m_condition, &engineMutex);
      // Woken with a holder, or to look at the pool again (a retirement
      // ended, the engine stops); a spurious wake-up leaves it listed.
      while (!waiter.m_pDbObjHolder && !terminating.load() && started) {
        bool listed = false;
        for (AvailableDbObjHolderWaiter *p : availableDbObjHolderWaiterList) {
          listed = listed || p == &waiter;
        }
        if (!listed) {
          break;
        }
        pthread_cond_wait(&waiter.m_condition, &engineMutex);
      }
      if (!waiter.m_pDbObjHolder) {
        availableDbObjHolderWaiterList.remove(&waiter);
        continue;
      }
      return waiter.m_pDbObjHolder;
    } catch (const std::bad_alloc &) {
      EngineLog("CVRegEng -ObtainAvailableDbObjHolder- Exception caught waiting for available "
                "DbObjHolder\n");
      return nullptr;
    }
  }
}

void MakeAvailDbObjHolder(DbObjHolder *pDbObjHolder) {
  EngineLock lock;
  if (terminating.load() || !started) {
    CloseHolder(pDbObjHolder);
    return;
  }
  if (pDbObjHolder->m_generation != generation) {
    CloseHolder(pDbObjHolder);
    // The last handle of the old database is gone: the waiters open anew.
    if (retiredDbObjHolders == 0) {
      WakeWaitersLocked();
    }
    return;
  }
  if (!availableDbObjHolderWaiterList.empty()) {
    AvailableDbObjHolderWaiter *pWaiter = availableDbObjHolderWaiterList.front();
    availableDbObjHolderWaiterList.pop_front();
    pWaiter->m_pDbObjHolder = pDbObjHolder;
    pthread_cond_signal(&pWaiter->m_condition);
    return;
  }
  try {
    availableDbObjHolderList.push_back(pDbObjHolder);
  } catch (const std::bad_alloc &) {
    EngineLog("CVRegEng -MakeAvailDbObjHolder- Exception caught inserting DbObjHolder\n");
    CloseHolder(pDbObjHolder);
    return;
  }
  availableDbObjHolders++;
}

void RetireDbObjHolders(DbObjHolder *pDbObjHolder, RCODE rc, const char *pszOperation) {
  std::string path;
  {
    EngineLock lock;
    if (!started || pDbObjHolder->m_generation != generation) {
      return;
    }
    // Every holder now lent, this one included, is of the old generation.
    generation++;
    retiredDbObjHolders = totalDbObjHolders - availableDbObjHolders;
    reopening = true;
    while (!availableDbObjHolderList.empty()) {
      DbObjHolder *pHolder = availableDbObjHolderList.front();
      availableDbObjHolderList.erase(availableDbObjHolderList.begin());
      availableDbObjHolders--;
      totalDbObjHolders--;
      delete pHolder;
    }
    try {
      path = pSysRegName ? pSysRegName : "";
    } catch (...) {
    }
  }
  // What was resolved in the old database may not hold in the recovered
  // one: a change whose commit failed is not there.
  KeyClockReset();
  try {
    EngineLogFn(pszOperation, "Registry database %s must be closed and opened again: %s\n",
                path.c_str(), DbStatusText(rc).c_str());
  } catch (...) {
    EngineLogFn(pszOperation, "Registry database %s must be closed and opened again, rc = %#x\n",
                path.c_str(), static_cast<unsigned>(rc));
  }
}

void BeginEngineTermination() {
  EngineLock lock;
  terminating.store(true);
  WakeWaitersLocked();
}

int StopDbObjHolders() {
  KeyClockReset();
  EngineLock lock;
  started = false;
  // Waiters would otherwise wait for holders that are now closed on return.
  WakeWaitersLocked();
  while (!availableDbObjHolderList.empty()) {
    DbObjHolder *pHolder = availableDbObjHolderList.front();
    availableDbObjHolderList.erase(availableDbObjHolderList.begin());
    availableDbObjHolders--;
    CloseHolder(pHolder);
  }
  return totalDbObjHolders;
}

void FreeDbObjHolders() {
  if (numDbObjHolderObjects.load() == 0) {
    StopDbObjHolders();
    return;
  }
  do {
    StopDbObjHolders();
    struct timespec oneSecond = {1, 0};
    while (nanosleep(&oneSecond, &oneSecond) != 0 && errno == EINTR) {
    }
  } while (numDbObjHolderObjects.load() != 0);
}

PoolCounts GetPoolCounts() {
  EngineLock lock;
  return PoolCounts{availableDbObjHolders, totalDbObjHolders,
                    static_cast<int>(availableDbObjHolderWaiterList.size()), retiredDbObjHolders,
                    generation};
}

} // namespace regengine
