// Threads and the thread manager.
#include "umbo/threads/thread.h"
#include "umbo/base/log.h"
#include "umbo/base/services.h"
#include "umbo/base/time.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// Runs functions on detached pthreads and keeps a list of the running ones, so they can be found,
// reported on and stopped cooperatively. A start links the thread object into its manager's list,
// which holds a reference, and the new pthread runs the function, unlinks itself and then
// announces its end. Stopping means setting a flag that the function must check. The manager's
// mutex guards the list and is taken before a thread's own mutex or wake mutex, never after. The
// plain functions at the end work through one process-wide manager, which must be initialised
// before threads are created.
class F_ThreadMgr;

// A reference-counted thread object. While the thread is listed, the manager's list holds one
// reference, so the object outlives a caller that releases its own early.
class F_Thread : public IF_Thread {
public:
  F_Thread() { clearFields(); }
  // Stopping comes first because the running function may still use the mutex and texts that
  // cleanupThread frees.
  ~F_Thread() override {
    stopThread();
    cleanupThread();
  }

  RCODE startThread(F_THREAD_FUNC fnThread, const char *pszThreadName, TKUINT uiThreadGroup,
                    TKUINT uiAppId, void *pvParm1, void *pvParm2, TKUINT uiStackSize) override;
  void stopThread() override;
  F_THREAD_ID getThreadId() override { return m_uiThreadId; }
  // The flag is a request and interrupts nothing but sleep, so a thread function has to poll it
  // and return by itself.
  bool getShutdownFlag() override { return __atomic_load_n(&m_bShutdown, __ATOMIC_ACQUIRE); }
  RCODE getExitCode() override { return m_exitCode; }
  void *getParm1() override { return m_pvParm1; }
  void setParm1(void *pvParm) override { m_pvParm1 = pvParm; }
  void *getParm2() override { return m_pvParm2; }
  void setParm2(void *pvParm) override { m_pvParm2 = pvParm; }
  void setShutdownFlag() override;
  // The acquire load pairs with the release store in threadStub: whoever sees false here also sees
  // the exit code, which is written before that store.
  bool isThreadRunning() override { return __atomic_load_n(&m_bRunning, __ATOMIC_ACQUIRE); }
  RCODE setThreadStatusStr(const char *pszStatus) override;
  RCODE setThreadStatus(const char *pszFormat, ...) override;
  RCODE setThreadStatus(eThreadStatus eStatus) override;
  void setThreadAppId(TKUINT uiAppId) override;
  TKUINT getThreadAppId() override;
  TKUINT getThreadGroup() override { return m_uiThreadGroup; }
  void cleanupThread() override;
  void sleep(TKUINT uiMilliseconds) override;
  void waitToComplete() override;

private:
  friend class F_ThreadMgr;

  // Sets initial values without freeing anything. The constructor relies on it for members that
  // have no value yet, so cleanupThread must free what they hold before calling it.
  void clearFields();
  static void *threadStub(void *pvThread);

  // Guards the status text and the application id. It exists from startThread until cleanupThread,
  // and F_MUTEX_NULL marks an object that has not been started.
  F_MUTEX m_hMutex;
  // Wakes the thread's own sleep when its shutdown flag is set, and the
  // stoppers when it has ended: a stop then costs no polling interval.
  std::mutex m_wakeMutex;
  std::condition_variable m_wakeCond;
  // List links, changed with the manager's mutex held.
  F_Thread *m_pPrev;
  F_Thread *m_pNext;
  char *m_pszThreadName;
  char *m_pszThreadStatus;
  // Size of the status buffer in bytes, counting the terminator; 0 while there is no buffer.
  TKUINT m_uiStatusBufSize;
  bool m_bShutdown;
  F_THREAD_FUNC m_fnThread;
  // Set before the pthread is created and cleared after the unlink, so a stopper that sees it
  // false knows the function has returned.
  bool m_bRunning;
  void *m_pvParm1;
  void *m_pvParm2;
  F_THREAD_ID m_uiThreadId;
  TKUINT m_uiThreadGroup;
  TKUINT m_uiAppId;
  TKUINT m_uiStartTime;
  RCODE m_exitCode;
  // The manager whose list the thread joins (the process's manager when a
  // caller starts a thread object directly).
  F_ThreadMgr *m_pThreadMgr;
};

class F_ThreadMgr : public IF_ThreadMgr {
public:
  F_ThreadMgr()
      : m_hMutex(F_MUTEX_NULL), m_pThreadList(nullptr), m_uiNumThreads(0), m_i32LastGroupId(0) {}
  ~F_ThreadMgr() override;

  RCODE setupThreadMgr() override;
  RCODE createThread(IF_Thread **ppThread, F_THREAD_FUNC fnThread, const char *pszThreadName,
                     TKUINT uiThreadGroup, TKUINT uiAppId, void *pvParm1, void *pvParm2,
                     TKUINT uiStackSize) override;
  void shutdownThreadGroup(TKUINT uiThreadGroup) override;
  void setThreadShutdownFlag(F_THREAD_ID uiThreadId) override;
  RCODE findThread(IF_Thread **ppThread, TKUINT uiThreadGroup, TKUINT uiAppId,
                   bool bOkToFindMe) override;
  RCODE getNextGroupThread(IF_Thread **ppThread, TKUINT uiThreadGroup,
                           F_THREAD_ID *puiThreadId) override;
  RCODE getThreadInfo(F_Pool *pPool, F_THREAD_INFO **ppThreadInfo, TKUINT *puiNumThreads) override;
  RCODE getThreadName(F_THREAD_ID uiThreadId, char *pszThreadName, TKUINT *puiLength) override;
  TKUINT getThreadGroupCount(TKUINT uiThreadGroup) override;
  TKUINT allocGroupId() override;

private:
  friend class F_Thread;

  // Both called with the manager's mutex held.
  void linkThread(F_Thread *pThread);
  void unlinkThread(F_Thread *pThread);

  F_MUTEX m_hMutex;
  F_Thread *m_pThreadList; // newest first
  // Kept equal to the length of the list; getThreadInfo sizes its array from it and then fills one
  // entry per listed thread.
  TKUINT m_uiNumThreads;
  TKINT32 m_i32LastGroupId;
};

// A snapshot of the thread list. The array and its texts are allocated from the object's own pool,
// so they don't depend on the threads still existing.
class F_ThreadInfo : public IF_ThreadInfo {
public:
  F_ThreadInfo() : m_pool(512), m_uiNumThreads(0), m_pThreadInfoArray(nullptr) {}
  ~F_ThreadInfo() override {}

  TKUINT getNumThreads() override { return m_uiNumThreads; }
  void getThreadInfo(TKUINT uiThreadNum, F_THREAD_ID *puiThreadId, TKUINT *puiThreadGroup,
                     TKUINT *puiAppId, TKUINT *puiStartTime, const char **ppszThreadName,
                     const char **ppszThreadStatus) override;

  F_Pool m_pool;
  TKUINT m_uiNumThreads;
  F_THREAD_INFO *m_pThreadInfoArray;
};

// Copies a text into heap memory; TK_ERR_MEM.
RCODE copyText(const char *pszText, char **ppszCopy) {
  // One byte more than the length is allocated and copied, so the terminator comes along. The
  // caller owns the copy, and *ppszCopy is left untouched on failure.
  TKUINT uiLen = f_strlen(pszText);
  char *pszCopy;
  RCODE rc = f_alloc(uiLen + 1, &pszCopy);
  if (rc != TK_OK) {
    return rc;
  }
  f_memcpy(pszCopy, pszText, uiLen + 1);
  *ppszCopy = pszCopy;
  return TK_OK;
}

} // namespace

IF_ThreadMgr *gv_pThreadMgr = nullptr;

// ---------------------------------------------------------------------------
// F_Thread
// ---------------------------------------------------------------------------

void F_Thread::clearFields() {
  m_hMutex = F_MUTEX_NULL;
  m_pPrev = nullptr;
  m_pNext = nullptr;
  m_pszThreadName = nullptr;
  m_pszThreadStatus = nullptr;
  m_uiStatusBufSize = 0;
  __atomic_store_n(&m_bShutdown, false, __ATOMIC_RELEASE);
  m_fnThread = nullptr;
  __atomic_store_n(&m_bRunning, false, __ATOMIC_RELEASE);
  m_pvParm1 = nullptr;
  m_pvParm2 = nullptr;
  m_uiThreadId = 0;
  m_uiThreadGroup = F_NO_THREAD_GROUP;
  m_uiAppId = 0;
  m_uiStartTime = 0;
  m_exitCode = TK_OK;
  m_pThreadMgr = nullptr;
}

void F_Thread::cleanupThread() {
  // clearFields resets the manager pointer too, so it is saved here and put back at the end.
  F_ThreadMgr *pThreadMgr = m_pThreadMgr;
  if (m_hMutex != F_MUTEX_NULL) {
    f_mutexDestroy(&m_hMutex);
  }
  if (m_pszThreadName) {
    f_free(&m_pszThreadName);
  }
  if (m_pszThreadStatus) {
    f_free(&m_pszThreadStatus);
  }
  clearFields();
  // The manager stays assigned so that the object can be started again.
  m_pThreadMgr = pThreadMgr;
}

RCODE F_Thread::startThread(F_THREAD_FUNC fnThread, const char *pszThreadName, TKUINT uiThreadGroup,
                            TKUINT uiAppId, void *pvParm1, void *pvParm2,
                            TKUINT /* uiStackSize: threads get the system's default stack */) {
  RCODE rc;
  pthread_attr_t attr;
  pthread_t hThread;

  // createThread sets the manager beforehand; an object started directly falls back to the global
  // one and fails if there is none.
  if (!m_pThreadMgr) {
    m_pThreadMgr = static_cast<F_ThreadMgr *>(gv_pThreadMgr);
    if (!m_pThreadMgr) {
      return TK_ERR_THREAD_START;
    }
  }
  if (isThreadRunning()) {
    return TK_ERR_ILLEGAL_OP;
  }

  m_fnThread = fnThread;
  m_pvParm1 = pvParm1;
  m_pvParm2 = pvParm2;
  // The mutex must exist before the thread is linked, because findThread and getThreadInfo lock it
  // for each thread they meet in the list.
  if ((rc = f_mutexCreate(&m_hMutex)) != TK_OK) {
    cleanupThread();
    return rc;
  }
  if (pszThreadName && *pszThreadName) {
    if ((rc = copyText(pszThreadName, &m_pszThreadName)) != TK_OK) {
      cleanupThread();
      return rc;
    }
  }
  m_uiThreadGroup = uiThreadGroup;
  m_uiAppId = uiAppId;
  // Set before pthread_create: set afterwards, it could overwrite the false stored by a short
  // thread that had already ended, and waitToComplete would then never return. The failure paths
  // below clear it again through cleanupThread.
  __atomic_store_n(&m_bRunning, true, __ATOMIC_RELEASE);

  if (pthread_attr_init(&attr) != 0) {
    cleanupThread();
    return TK_ERR_THREAD_START;
  }
  // Detached threads are never joined; the system reclaims them when they end. Waiting for the end
  // therefore goes through the running flag and m_wakeCond.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

  // The new thread takes the manager's mutex before it does anything, so it
  // waits here until its id is stored.
  F_ThreadMgr *pThreadMgr = m_pThreadMgr;
  f_mutexLock(pThreadMgr->m_hMutex);
  pThreadMgr->linkThread(this);
  if (pthread_create(&hThread, &attr, threadStub, this) != 0) {
    // Hold the object across the unlink, which drops the list's reference.
    AddRef();
    // Undoes linkThread while the mutex is still held, so no other thread ever finds an entry
    // whose pthread was not created.
    pThreadMgr->unlinkThread(this);
    f_mutexUnlock(pThreadMgr->m_hMutex);
    pthread_attr_destroy(&attr);
    cleanupThread();
    Release();
    return TK_ERR_THREAD_START;
  }
  // Stored before the mutex is released, so searches by id don't meet a listed thread without its
  // id.
  m_uiThreadId = static_cast<F_THREAD_ID>(hThread);
  f_mutexUnlock(pThreadMgr->m_hMutex);
  pthread_attr_destroy(&attr);
  return TK_OK;
}

void *F_Thread::threadStub(void *pvThread) {
  F_Thread *pThread = static_cast<F_Thread *>(pvThread);
  F_ThreadMgr *pThreadMgr = pThread->m_pThreadMgr;
  sigset_t sigs;

  // Blocks all signals that can be blocked, so signals sent to the process are handled by threads
  // outside this class.
  sigfillset(&sigs);
  pthread_sigmask(SIG_SETMASK, &sigs, nullptr);

  f_mutexLock(pThreadMgr->m_hMutex);
  // Written under the manager's mutex because getThreadInfo reads it there. A snapshot taken
  // between the start and this line reports a start time of 0.
  f_timeGetSeconds(&pThread->m_uiStartTime);
  f_mutexUnlock(pThreadMgr->m_hMutex);

  // Runs with no lock held, so the function may call the manager and its own thread object freely.
  pThread->m_exitCode = pThread->m_fnThread(pThread);

  // The list's reference goes with the unlink; the one added here keeps the
  // object alive until the running flag is clear.
  pThread->AddRef();
  f_mutexLock(pThreadMgr->m_hMutex);
  pThreadMgr->unlinkThread(pThread);
  f_mutexUnlock(pThreadMgr->m_hMutex);
  {
    // The flag changes under the wake mutex so that a waiter can't test it, miss the notification
    // and then block for good.
    std::lock_guard<std::mutex> lock(pThread->m_wakeMutex);
    __atomic_store_n(&pThread->m_bRunning, false, __ATOMIC_RELEASE);
  }
  pThread->m_wakeCond.notify_all();
  // This may destroy the object, so nothing may touch pThread afterwards. The running flag has to
  // be clear by now: the destructor calls stopThread, which would otherwise wait for this very
  // thread.
  pThread->Release();
  return nullptr;
}

void F_Thread::setShutdownFlag() {
  {
    // Taking the wake mutex closes the gap between the test in sleep and its blocking; without it
    // a notification could fall in between and the sleeper would stay for its full time.
    std::lock_guard<std::mutex> lock(m_wakeMutex);
    __atomic_store_n(&m_bShutdown, true, __ATOMIC_RELEASE);
  }
  m_wakeCond.notify_all();
}

// Blocks until the function has returned, however long that takes. Don't call it from the thread
// itself, which would wait for its own end, or with the manager's mutex held, which the ending
// thread needs for its unlink.
void F_Thread::stopThread() {
  if (isThreadRunning()) {
    setShutdownFlag();
    waitToComplete();
  }
  // startThread doesn't clear this flag, so it is reset here; otherwise a restarted thread would
  // see a shutdown request at once.
  __atomic_store_n(&m_bShutdown, false, __ATOMIC_RELEASE);
}

void F_Thread::waitToComplete() {
  std::unique_lock<std::mutex> lock(m_wakeMutex);
  // The predicate is tested before blocking and after each wake-up, so a thread that is not
  // running returns at once and a notification from setShutdownFlag doesn't end the wait early.
  m_wakeCond.wait(lock, [this] { return !isThreadRunning(); });
}

// Meant for the thread's own use: it ends early when this object's shutdown flag is set, and
// returns at once if it is set already. Zero just gives up the processor.
void F_Thread::sleep(TKUINT uiMilliseconds) {
  if (!uiMilliseconds) {
    sched_yield();
    return;
  }
  std::unique_lock<std::mutex> lock(m_wakeMutex);
  m_wakeCond.wait_for(lock, std::chrono::milliseconds(uiMilliseconds),
                      [this] { return getShutdownFlag(); });
}

RCODE F_Thread::setThreadStatusStr(const char *pszStatus) {
  TKUINT uiLen = f_strlen(pszStatus);
  char *pszNewBuf = nullptr;
  TKUINT uiNewSize = 0;

  if (m_hMutex == F_MUTEX_NULL) {
    return TK_ERR_ILLEGAL_OP;
  }

  // Readers copy the text under the thread's mutex, so a bigger buffer is
  // made first and swapped in under the mutex; the old one is freed after.
  for (;;) {
    f_mutexLock(m_hMutex);
    // Strictly greater leaves room for the terminator: a text of 127 characters fits a buffer of
    // 128 bytes, one of 128 does not.
    if (m_uiStatusBufSize > uiLen) {
      f_memcpy(m_pszThreadStatus, pszStatus, uiLen + 1);
      f_mutexUnlock(m_hMutex);
      break;
    }
    // Reached on the second pass, once a buffer has been allocated outside the lock. If another
    // caller enlarged the buffer meanwhile, the test above succeeds instead and the new buffer is
    // simply freed below.
    if (pszNewBuf && uiNewSize > uiLen) {
      char *pszOldBuf = m_pszThreadStatus;
      m_pszThreadStatus = pszNewBuf;
      m_uiStatusBufSize = uiNewSize;
      // The old buffer takes the place of the new one, so the single free after the loop covers
      // both outcomes; it is null when this was the first status.
      pszNewBuf = pszOldBuf;
      f_memcpy(m_pszThreadStatus, pszStatus, uiLen + 1);
      f_mutexUnlock(m_hMutex);
      break;
    }
    f_mutexUnlock(m_hMutex);

    // At least 128 bytes, so that short texts reuse the buffer: "Running" allocates 128, while a
    // text of 200 characters allocates 201.
    uiNewSize = uiLen + 1 < 128 ? 128 : uiLen + 1;
    if (f_alloc(uiNewSize, &pszNewBuf) != TK_OK) {
      return TK_ERR_MEM;
    }
  }
  if (pszNewBuf) {
    f_free(&pszNewBuf);
  }
  return TK_OK;
}

RCODE F_Thread::setThreadStatus(const char *pszFormat, ...) {
  char szBuffer[128];
  va_list args;
  va_start(args, pszFormat);
  // The text is limited to the 128 bytes of the local buffer, terminator included. Longer texts
  // have to go through setThreadStatusStr, which has no such limit.
  f_vsnprintf(szBuffer, sizeof(szBuffer), pszFormat, args);
  va_end(args);
  return setThreadStatusStr(szBuffer);
}

RCODE F_Thread::setThreadStatus(eThreadStatus eStatus) {
  const char *pszStatus;
  switch (eStatus) {
  case F_THREAD_STATUS_INITIALIZING:
    pszStatus = "Initializing";
    break;
  case F_THREAD_STATUS_RUNNING:
    pszStatus = "Running";
    break;
  case F_THREAD_STATUS_SLEEPING:
    pszStatus = "Sleeping";
    break;
  case F_THREAD_STATUS_TERMINATING:
    pszStatus = "Terminating";
    break;
  default:
    pszStatus = "Unknown";
    break;
  }
  return setThreadStatusStr(pszStatus);
}

void F_Thread::setThreadAppId(TKUINT uiAppId) {
  // Before a start there is no mutex, and the object is not in the list where others could read
  // the id.
  if (m_hMutex != F_MUTEX_NULL) {
    f_mutexLock(m_hMutex);
    m_uiAppId = uiAppId;
    f_mutexUnlock(m_hMutex);
  } else {
    m_uiAppId = uiAppId;
  }
}

TKUINT F_Thread::getThreadAppId() {
  if (m_hMutex == F_MUTEX_NULL) {
    return m_uiAppId;
  }
  f_mutexLock(m_hMutex);
  TKUINT uiAppId = m_uiAppId;
  f_mutexUnlock(m_hMutex);
  return uiAppId;
}

// ---------------------------------------------------------------------------
// F_ThreadMgr
// ---------------------------------------------------------------------------

F_ThreadMgr::~F_ThreadMgr() {
  // Without a mutex setupThreadMgr has not succeeded, so there is nothing to wait for.
  if (m_hMutex == F_MUTEX_NULL) {
    return;
  }
  f_mutexLock(m_hMutex);
  for (F_Thread *pThread = m_pThreadList; pThread; pThread = pThread->m_pNext) {
    pThread->setShutdownFlag();
  }
  // Each thread removes itself from the list, for which it needs the mutex, so the mutex is
  // released during every pause. A thread function that ignores its flag holds up the destructor.
  while (m_pThreadList) {
    f_mutexUnlock(m_hMutex);
    f_sleep(50);
    f_mutexLock(m_hMutex);
  }
  f_mutexUnlock(m_hMutex);
  f_mutexDestroy(&m_hMutex);
}

RCODE F_ThreadMgr::setupThreadMgr() {
  // A second call keeps the existing mutex, which may be in use.
  if (m_hMutex != F_MUTEX_NULL) {
    return TK_OK;
  }
  return f_mutexCreate(&m_hMutex);
}

// Puts the thread at the head and takes the list's own reference, which unlinkThread gives back.
void F_ThreadMgr::linkThread(F_Thread *pThread) {
  m_uiNumThreads++;
  pThread->m_pPrev = nullptr;
  pThread->m_pNext = m_pThreadList;
  if (m_pThreadList) {
    m_pThreadList->m_pPrev = pThread;
  }
  m_pThreadList = pThread;
  pThread->AddRef();
}

void F_ThreadMgr::unlinkThread(F_Thread *pThread) {
  // A thread without a predecessor is the head, so the list start moves on instead. With C, B, A
  // in the list, removing C makes B the head, and removing B joins C to A.
  if (pThread->m_pPrev) {
    pThread->m_pPrev->m_pNext = pThread->m_pNext;
  } else {
    m_pThreadList = pThread->m_pNext;
  }
  if (pThread->m_pNext) {
    pThread->m_pNext->m_pPrev = pThread->m_pPrev;
  }
  pThread->m_pPrev = nullptr;
  pThread->m_pNext = nullptr;
  m_uiNumThreads--;
  // Never the last reference: the caller holds one across this call.
  pThread->Release();
}

RCODE F_ThreadMgr::createThread(IF_Thread **ppThread, F_THREAD_FUNC fnThread,
                                const char *pszThreadName, TKUINT uiThreadGroup, TKUINT uiAppId,
                                void *pvParm1, void *pvParm2, TKUINT uiStackSize) {
  if (ppThread) {
    *ppThread = nullptr;
  }
  F_Thread *pThread = f_new F_Thread;
  if (!pThread) {
    return TK_ERR_MEM;
  }
  // Set before the start, so the thread joins this manager's list rather than that of the global
  // one.
  pThread->m_pThreadMgr = this;
  RCODE rc = pThread->startThread(fnThread, pszThreadName, uiThreadGroup, uiAppId, pvParm1, pvParm2,
                                  uiStackSize);
  // On failure this reference is the last one and the object goes away. With ppThread given, the
  // creator's reference passes to the caller, who must release it.
  if (rc != TK_OK || !ppThread) {
    // A started thread lives on the list's reference alone.
    pThread->Release();
    return rc;
  }
  *ppThread = pThread;
  return TK_OK;
}

// Returns once no thread of the group is left in the list. It must not be called from a thread of
// that group, which would keep the count above zero.
void F_ThreadMgr::shutdownThreadGroup(TKUINT uiThreadGroup) {
  for (;;) {
    TKUINT uiCount = 0;
    f_mutexLock(m_hMutex);
    for (F_Thread *pThread = m_pThreadList; pThread; pThread = pThread->m_pNext) {
      if (pThread->m_uiThreadGroup == uiThreadGroup) {
        // Set again on every round, which also catches threads that joined the group after the
        // previous one.
        pThread->setShutdownFlag();
        uiCount++;
      }
    }
    f_mutexUnlock(m_hMutex);
    if (!uiCount) {
      return;
    }
    // Slept without the mutex, so that the ending threads can unlink themselves.
    f_sleep(200);
  }
}

void F_ThreadMgr::setThreadShutdownFlag(F_THREAD_ID uiThreadId) {
  f_mutexLock(m_hMutex);
  for (F_Thread *pThread = m_pThreadList; pThread; pThread = pThread->m_pNext) {
    // Ids are unique within the list, since a thread unlinks itself before its pthread ends and
    // the id can be reused. An unknown id is ignored.
    if (pThread->m_uiThreadId == uiThreadId) {
      pThread->setShutdownFlag();
      break;
    }
  }
  f_mutexUnlock(m_hMutex);
}

RCODE F_ThreadMgr::findThread(IF_Thread **ppThread, TKUINT uiThreadGroup, TKUINT uiAppId,
                              bool bOkToFindMe) {
  F_THREAD_ID uiMyId = f_threadId();
  RCODE rc = TK_ERR_NOT_FOUND;

  *ppThread = nullptr;
  f_mutexLock(m_hMutex);
  for (F_Thread *pThread = m_pThreadList; pThread; pThread = pThread->m_pNext) {
    // The application id can change while the thread runs, so it is read under the thread's mutex.
    f_mutexLock(pThread->m_hMutex);
    bool bMatch = pThread->m_uiThreadGroup == uiThreadGroup && pThread->m_uiAppId == uiAppId &&
                  (bOkToFindMe || pThread->m_uiThreadId != uiMyId);
    f_mutexUnlock(pThread->m_hMutex);
    if (bMatch) {
      // Taken before the manager's mutex is released, while the list's reference still keeps the
      // object alive. The caller must release it.
      pThread->AddRef();
      *ppThread = pThread;
      rc = TK_OK;
      break;
    }
  }
  f_mutexUnlock(m_hMutex);
  return rc;
}

RCODE F_ThreadMgr::getNextGroupThread(IF_Thread **ppThread, TKUINT uiThreadGroup,
                                      F_THREAD_ID *puiThreadId) {
  F_Thread *pFound = nullptr;

  *ppThread = nullptr;
  f_mutexLock(m_hMutex);
  for (F_Thread *pThread = m_pThreadList; pThread; pThread = pThread->m_pNext) {
    // Picks the lowest id above the one passed in. With ids 30, 10, 20 in the list and 10 passed
    // in, 30 is taken first, 10 is skipped and 20 replaces 30. Because the position is an id and
    // not a pointer, a caller can continue even if the previous thread has ended.
    if (pThread->m_uiThreadGroup == uiThreadGroup && pThread->m_uiThreadId > *puiThreadId &&
        (!pFound || pThread->m_uiThreadId < pFound->m_uiThreadId)) {
      pFound = pThread;
    }
  }
  if (pFound) {
    pFound->AddRef();
    *puiThreadId = pFound->m_uiThreadId;
  }
  f_mutexUnlock(m_hMutex);

  if (!pFound) {
    *puiThreadId = F_THREAD_ID_NONE;
    // The id is set to F_THREAD_ID_NONE at the end of the group, and *ppThread stays null.
    return TK_ERR_NOT_FOUND;
  }
  *ppThread = pFound;
  return TK_OK;
}

RCODE F_ThreadMgr::getThreadInfo(F_Pool *pPool, F_THREAD_INFO **ppThreadInfo,
                                 TKUINT *puiNumThreads) {
  RCODE rc = TK_OK;
  // The mark lets a failed array allocation return the pool to its state on entry.
  void *pvMark = pPool->poolMark();
  F_THREAD_INFO *pArray = nullptr;
  TKUINT uiCount = 0;

  *ppThreadInfo = nullptr;
  *puiNumThreads = 0;

  f_mutexLock(m_hMutex);
  if (m_uiNumThreads) {
    // The mutex stays held from here through the filling, so the thread count can't outgrow the
    // array.
    if ((rc = pPool->poolCalloc(sizeof(F_THREAD_INFO) * m_uiNumThreads, &pArray)) != TK_OK) {
      f_mutexUnlock(m_hMutex);
      pPool->poolReset(pvMark, false);
      return rc;
    }
    for (F_Thread *pThread = m_pThreadList; pThread; pThread = pThread->m_pNext) {
      F_THREAD_INFO *pInfo = &pArray[uiCount++];
      f_mutexLock(pThread->m_hMutex);
      pInfo->uiThreadId = pThread->m_uiThreadId;
      pInfo->uiThreadGroup = pThread->m_uiThreadGroup;
      pInfo->uiAppId = pThread->m_uiAppId;
      pInfo->uiStartTime = pThread->m_uiStartTime;
      const char *pszTexts[2] = {pThread->m_pszThreadName, pThread->m_pszThreadStatus};
      char **ppszCopies[2] = {&pInfo->pszThreadName, &pInfo->pszThreadStatus};
      for (int iText = 0; iText < 2; iText++) {
        if (pszTexts[iText]) {
          TKUINT uiLen = f_strlen(pszTexts[iText]);
          char *pszCopy;
          // A failed copy is not an error: the entry goes without that text and the call still
          // succeeds.
          if (pPool->poolAlloc(uiLen + 1, &pszCopy) == TK_OK) {
            f_memcpy(pszCopy, pszTexts[iText], uiLen + 1);
            *ppszCopies[iText] = pszCopy;
          }
        }
      }
      f_mutexUnlock(pThread->m_hMutex);
    }
  }
  f_mutexUnlock(m_hMutex);

  // Ascending thread id: each position in turn takes the lowest id of the
  // entries after it.
  for (TKUINT uiLoop = 0; uiLoop + 1 < uiCount; uiLoop++) {
    for (TKUINT uiLater = uiLoop + 1; uiLater < uiCount; uiLater++) {
      if (pArray[uiLater].uiThreadId < pArray[uiLoop].uiThreadId) {
        F_THREAD_INFO tmp = pArray[uiLoop];
        pArray[uiLoop] = pArray[uiLater];
        pArray[uiLater] = tmp;
      }
    }
  }
  *ppThreadInfo = pArray;
  *puiNumThreads = uiCount;
  return TK_OK;
}

// *puiLength is the buffer size on entry and, for a named thread, the number of characters copied
// on return, without the terminator.
RCODE F_ThreadMgr::getThreadName(F_THREAD_ID uiThreadId, char *pszThreadName, TKUINT *puiLength) {
  RCODE rc = TK_ERR_NOT_FOUND;

  f_mutexLock(m_hMutex);
  for (F_Thread *pThread = m_pThreadList; pThread; pThread = pThread->m_pNext) {
    if (pThread->m_uiThreadId != uiThreadId) {
      continue;
    }
    rc = TK_OK;
    f_mutexLock(pThread->m_hMutex);
    if (pThread->m_pszThreadName) {
      TKUINT uiCopy = f_strlen(pThread->m_pszThreadName);
      // Tested first because *puiLength - 1 would wrap around for zero and let the copy run past
      // the buffer.
      if (!*puiLength) {
        uiCopy = 0;
      } else {
        // Cuts the name to leave room for the terminator: "worker" with a buffer of 4 gives "wor"
        // and a length of 3.
        if (uiCopy > *puiLength - 1) {
          uiCopy = *puiLength - 1;
        }
        f_memcpy(pszThreadName, pThread->m_pszThreadName, uiCopy);
        pszThreadName[uiCopy] = 0;
      }
      *puiLength = uiCopy;
    } else if (*puiLength) {
      pszThreadName[0] = 0;
    }
    f_mutexUnlock(pThread->m_hMutex);
    break;
  }
  f_mutexUnlock(m_hMutex);
  return rc;
}

TKUINT F_ThreadMgr::getThreadGroupCount(TKUINT uiThreadGroup) {
  TKUINT uiCount = 0;
  f_mutexLock(m_hMutex);
  for (F_Thread *pThread = m_pThreadList; pThread; pThread = pThread->m_pNext) {
    // The group is set before the thread is linked, so the manager's mutex is enough here. The
    // count may be out of date as soon as the mutex is released.
    if (pThread->m_uiThreadGroup == uiThreadGroup) {
      uiCount++;
    }
  }
  f_mutexUnlock(m_hMutex);
  return uiCount;
}

TKUINT F_ThreadMgr::allocGroupId() {
  // An atomic increment, so concurrent callers need no mutex.
  return static_cast<TKUINT>(f_atomicInc(&m_i32LastGroupId));
}

// ---------------------------------------------------------------------------
// F_ThreadInfo
// ---------------------------------------------------------------------------

void F_ThreadInfo::getThreadInfo(TKUINT uiThreadNum, F_THREAD_ID *puiThreadId,
                                 TKUINT *puiThreadGroup, TKUINT *puiAppId, TKUINT *puiStartTime,
                                 const char **ppszThreadName, const char **ppszThreadStatus) {
  // Stands in for a number past the end, so the caller gets zeros and null texts instead of an
  // error. Output pointers may be null for values that aren't wanted.
  F_THREAD_INFO empty = {0, 0, 0, 0, nullptr, nullptr};
  const F_THREAD_INFO *pInfo =
      uiThreadNum < m_uiNumThreads ? &m_pThreadInfoArray[uiThreadNum] : &empty;
  if (puiThreadId) {
    *puiThreadId = pInfo->uiThreadId;
  }
  if (puiThreadGroup) {
    *puiThreadGroup = pInfo->uiThreadGroup;
  }
  if (puiAppId) {
    *puiAppId = pInfo->uiAppId;
  }
  if (puiStartTime) {
    *puiStartTime = pInfo->uiStartTime;
  }
  // The texts are handed out as pointers into this object's pool, so the caller must keep the
  // object while using them.
  if (ppszThreadName) {
    *ppszThreadName = pInfo->pszThreadName;
  }
  if (ppszThreadStatus) {
    *ppszThreadStatus = pInfo->pszThreadStatus;
  }
}

// ---------------------------------------------------------------------------
// Plain functions
// ---------------------------------------------------------------------------

RCODE f_allocThreadMgr(IF_ThreadMgr **ppThreadMgr) {
  *ppThreadMgr = nullptr;
  F_ThreadMgr *pThreadMgr = f_new F_ThreadMgr;
  if (!pThreadMgr) {
    return TK_ERR_MEM;
  }
  RCODE rc = pThreadMgr->setupThreadMgr();
  if (rc != TK_OK) {
    // The destructor copes with the missing mutex by returning at once.
    pThreadMgr->Release();
    return rc;
  }
  *ppThreadMgr = pThreadMgr;
  return TK_OK;
}

IF_ThreadMgr *f_getThreadMgrPtr() {
  return gv_pThreadMgr;
}

RCODE f_initThreadMgr() {
  // Repeated calls keep the first manager; there is no count, so a single f_freeThreadMgr undoes
  // them all.
  if (gv_pThreadMgr) {
    return TK_OK;
  }
  return f_allocThreadMgr(&gv_pThreadMgr);
}

void f_freeThreadMgr() {
  if (gv_pThreadMgr) {
    // If this is the last reference, the manager's destructor runs here and waits until all its
    // threads have left the list.
    gv_pThreadMgr->Release();
    gv_pThreadMgr = nullptr;
  }
}

RCODE f_threadCreate(IF_Thread **ppThread, F_THREAD_FUNC fnThread, const char *pszThreadName,
                     TKUINT uiThreadGroup, TKUINT uiAppId, void *pvParm1, void *pvParm2,
                     TKUINT uiStackSize) {
  if (!gv_pThreadMgr) {
    if (ppThread) {
      *ppThread = nullptr;
    }
    return TK_ERR_THREAD_START;
  }
  return gv_pThreadMgr->createThread(ppThread, fnThread, pszThreadName, uiThreadGroup, uiAppId,
                                     pvParm1, pvParm2, uiStackSize);
}

// Waits for the thread to end before dropping the caller's reference, so a thread must not use it
// on itself. A null thread is accepted.
void f_threadDestroy(IF_Thread **ppThread) {
  if (*ppThread) {
    (*ppThread)->stopThread();
    (*ppThread)->Release();
    *ppThread = nullptr;
  }
}

F_THREAD_ID f_threadId() {
  // The same conversion as startThread applies to the new pthread's handle, so the result can be
  // compared with stored thread ids, as findThread does.
  return static_cast<F_THREAD_ID>(pthread_self());
}

TKUINT f_getpid() {
  return static_cast<TKUINT>(getpid());
}

RCODE AmbGetThreadInfo(IF_ThreadInfo **ppThreadInfo) {
  *ppThreadInfo = nullptr;
  if (!gv_pThreadMgr) {
    return TK_ERR_FAILURE;
  }
  F_ThreadInfo *pInfo = f_new F_ThreadInfo;
  if (!pInfo) {
    return TK_ERR_MEM;
  }
  // The manager fills the new object's fields directly, allocating from its pool, so releasing the
  // object is all the cleanup a failure needs.
  RCODE rc = gv_pThreadMgr->getThreadInfo(&pInfo->m_pool, &pInfo->m_pThreadInfoArray,
                                          &pInfo->m_uiNumThreads);
  if (rc != TK_OK) {
    pInfo->Release();
    return rc;
  }
  *ppThreadInfo = pInfo;
  return TK_OK;
}
