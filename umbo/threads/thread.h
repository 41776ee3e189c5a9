// UMBO threads and the thread manager.
//
// Every thread of the toolkit and the engine is an F_Thread made by the one
// thread manager of the process. Threads are detached and never joined:
// they start with every signal blocked, and their end shows only through
// the running flag and the manager's list. To stop one, set its shutdown
// flag (the thread function polls getShutdownFlag) and wait until it has
// left the list (stopThread, waitToComplete, shutdownThreadGroup or
// getThreadGroupCount reaching 0).
//
// Lock order: a thread's own mutex is taken inside the manager's mutex,
// never the reverse.
//
// Included by umbo.h; later layers include umbo.h.
#ifndef UMBO_THREADS_THREAD_H
#define UMBO_THREADS_THREAD_H

#include "umbo/base/base.h"
#include "umbo/base/pool.h"

// A thread id: the POSIX id in an unsigned 64-bit number, ordered and
// compared numerically.
typedef TKUINT64 F_THREAD_ID;

// All ones: no thread id (the end of a group walk).
inline constexpr F_THREAD_ID F_THREAD_ID_NONE = ~static_cast<F_THREAD_ID>(0);

// All ones: a thread that belongs to no group.
inline constexpr TKUINT F_NO_THREAD_GROUP = ~static_cast<TKUINT>(0);

// Status words of setThreadStatus(eThreadStatus); any other value reads
// "Unknown".
enum eThreadStatus {
  F_THREAD_STATUS_INITIALIZING = 1, // "Initializing"
  F_THREAD_STATUS_RUNNING = 2,      // "Running"
  F_THREAD_STATUS_SLEEPING = 3,     // "Sleeping"
  F_THREAD_STATUS_TERMINATING = 4   // "Terminating"
};

class IF_Thread;
class IF_ThreadInfo;

// The body of a thread; its result becomes the thread's exit code.
typedef RCODE (*F_THREAD_FUNC)(IF_Thread *pThread);

// One thread. References count atomically; the manager's list holds one on
// every running thread. The shutdown and running flags are read and written
// atomically from any thread; the name, status text and application id are
// guarded by the thread's mutex; the parameters belong to the creator and
// the thread function.
class IF_Thread : public F_Object {
public:
  // Starts the thread (see IF_ThreadMgr::createThread). Returns 0,
  // TK_ERR_MEM, the mutex's creation status or TK_ERR_THREAD_START, leaving
  // nothing linked or running.
  virtual RCODE startThread(F_THREAD_FUNC fnThread, const char *pszThreadName, TKUINT uiThreadGroup,
                            TKUINT uiAppId, void *pvParm1, void *pvParm2, TKUINT uiStackSize) = 0;
  // When running: sets the shutdown flag and waits until the thread has
  // ended. Clears the shutdown flag in any case. Must not be
  // called by the thread itself.
  virtual void stopThread() = 0;
  virtual F_THREAD_ID getThreadId() = 0;
  virtual bool getShutdownFlag() = 0;
  // The thread function's result (valid once the thread has ended).
  virtual RCODE getExitCode() = 0;
  virtual void *getParm1() = 0;
  virtual void setParm1(void *pvParm) = 0;
  virtual void *getParm2() = 0;
  virtual void setParm2(void *pvParm) = 0;
  virtual void setShutdownFlag() = 0;
  virtual bool isThreadRunning() = 0;
  // Stores a copy of the text as the status. Returns 0, TK_ERR_MEM with the
  // previous text kept, or TK_ERR_ILLEGAL_OP for a thread never started.
  virtual RCODE setThreadStatusStr(const char *pszStatus) = 0;
  // Formats with the toolkit's printf engine, truncated to 127 characters,
  // and stores it as the status. Returns 0 or TK_ERR_MEM.
  virtual RCODE setThreadStatus(const char *pszFormat, ...) = 0;
  // Stores the status word ("Initializing", "Running", "Sleeping",
  // "Terminating", otherwise "Unknown"). Returns 0 or TK_ERR_MEM.
  virtual RCODE setThreadStatus(eThreadStatus eStatus) = 0;
  virtual void setThreadAppId(TKUINT uiAppId) = 0;
  virtual TKUINT getThreadAppId() = 0;
  virtual TKUINT getThreadGroup() = 0;
  // Destroys the mutex, frees the name and status and resets every field.
  // Only for a thread that is not running.
  virtual void cleanupThread() = 0;
  // For the thread itself: 0 yields the processor; otherwise sleeps up to
  // the time given, returning as soon as the shutdown flag is set.
  virtual void sleep(TKUINT uiMilliseconds) = 0;
  // Waits until the thread has ended (woken by its end, no polling).
  virtual void waitToComplete() = 0;
};

// One entry of a thread snapshot; the texts live in the snapshot's pool.
struct F_THREAD_INFO {
  F_THREAD_ID uiThreadId;
  TKUINT uiThreadGroup;
  TKUINT uiAppId;
  TKUINT uiStartTime; // seconds since 1970
  char *pszThreadName;
  char *pszThreadStatus;
};

// The thread manager. References count atomically. Every operation may be
// called from any thread.
class IF_ThreadMgr : public F_Object {
public:
  // Creates the manager's mutex. Returns 0 or the mutex's creation status.
  virtual RCODE setupThreadMgr() = 0;

  // Creates and starts a detached thread that runs fnThread with the new
  // thread object (the stack size is ignored: threads get the system's
  // default). With ppThread the caller owns one reference; without it the
  // object lives on the list's reference and is freed when the function
  // returns. *ppThread is null on failure. Returns 0, TK_ERR_MEM, the
  // mutex's creation status or TK_ERR_THREAD_START.
  virtual RCODE createThread(IF_Thread **ppThread, F_THREAD_FUNC fnThread,
                             const char *pszThreadName, TKUINT uiThreadGroup, TKUINT uiAppId,
                             void *pvParm1, void *pvParm2, TKUINT uiStackSize) = 0;

  // Sets the shutdown flag of every thread of the group and waits (polling
  // every 200 ms) until none is left. Returns at once for an empty group.
  // The group's thread functions must watch their shutdown flag.
  virtual void shutdownThreadGroup(TKUINT uiThreadGroup) = 0;

  // Sets the shutdown flag of the listed thread with that id, if any.
  virtual void setThreadShutdownFlag(F_THREAD_ID uiThreadId) = 0;

  // The first listed thread (newest first) of the group with the
  // application id, skipping the calling thread unless bOkToFindMe, with a
  // reference for the caller. TK_ERR_NOT_FOUND with *ppThread null.
  virtual RCODE findThread(IF_Thread **ppThread, TKUINT uiThreadGroup, TKUINT uiAppId,
                           bool bOkToFindMe) = 0;

  // The thread of the group with the smallest id above *puiThreadId, with a
  // reference for the caller; its id is stored back. Starting from 0 and
  // feeding each id back walks the group in id order. At the end:
  // TK_ERR_NOT_FOUND, *ppThread null and *puiThreadId F_THREAD_ID_NONE.
  virtual RCODE getNextGroupThread(IF_Thread **ppThread, TKUINT uiThreadGroup,
                                   F_THREAD_ID *puiThreadId) = 0;

  // A snapshot of every listed thread allocated from pPool, sorted by
  // ascending thread id, with the names and status texts copied into the
  // pool (a copy that cannot be allocated stays null). An empty list gives
  // a null array and a count of 0. Returns 0, or the pool's TK_ERR_MEM with
  // the pool reset to where it was.
  virtual RCODE getThreadInfo(F_Pool *pPool, F_THREAD_INFO **ppThreadInfo,
                              TKUINT *puiNumThreads) = 0;

  // Copies at most *puiLength - 1 characters of the thread's name and a
  // NUL into pszThreadName and stores the count (the NUL not counted). A
  // thread without a name gives an empty text and leaves *puiLength as it
  // was. TK_ERR_NOT_FOUND when no listed thread has the id.
  virtual RCODE getThreadName(F_THREAD_ID uiThreadId, char *pszThreadName, TKUINT *puiLength) = 0;

  // Number of listed threads of the group.
  virtual TKUINT getThreadGroupCount(TKUINT uiThreadGroup) = 0;

  // A new group id; the first is 1.
  virtual TKUINT allocGroupId() = 0;
};

// A thread snapshot (AmbGetThreadInfo). Belongs to one thread at a time.
class IF_ThreadInfo : public F_Object {
public:
  virtual TKUINT getNumThreads() = 0;
  // Entry uiThreadNum; an index at or beyond the count gives zeros and
  // nulls. Every output may be null. The texts stay valid as long as the
  // snapshot.
  virtual void getThreadInfo(TKUINT uiThreadNum, F_THREAD_ID *puiThreadId, TKUINT *puiThreadGroup,
                             TKUINT *puiAppId, TKUINT *puiStartTime, const char **ppszThreadName,
                             const char **ppszThreadStatus) = 0;
};

// Creates and sets up a thread manager; the caller owns one reference.
// Returns 0, TK_ERR_MEM or the mutex's creation status (*ppThreadMgr null).
// Releasing the last reference asks every listed thread to stop and waits
// until all have ended.
RCODE f_allocThreadMgr(IF_ThreadMgr **ppThreadMgr);

// The process's thread manager, created at toolkit start-up (null before
// and after); f_getThreadMgrPtr returns it without adding a reference.
extern IF_ThreadMgr *gv_pThreadMgr;
IF_ThreadMgr *f_getThreadMgrPtr();

// Creates the process's thread manager (start-up). Returns 0 (also when it
// exists) or f_allocThreadMgr's status. Callers serialise start-up and
// shutdown.
RCODE f_initThreadMgr();

// Releases the process's thread manager, which waits for every thread to
// end, and clears the slot. Safe without one.
void f_freeThreadMgr();

// createThread on the process's thread manager; TK_ERR_THREAD_START when
// there is none.
RCODE f_threadCreate(IF_Thread **ppThread, F_THREAD_FUNC fnThread, const char *pszThreadName,
                     TKUINT uiThreadGroup, TKUINT uiAppId, void *pvParm1, void *pvParm2,
                     TKUINT uiStackSize);

// For a non-null thread: stopThread, release the caller's reference and set
// the pointer to null.
void f_threadDestroy(IF_Thread **ppThread);

// The calling thread's id and the process id.
F_THREAD_ID f_threadId();
TKUINT f_getpid();

// A snapshot of the process's threads (see IF_ThreadMgr::getThreadInfo);
// the caller owns one reference. Returns 0, TK_ERR_MEM, or TK_ERR_FAILURE
// when the toolkit has no thread manager.
UMBO_API RCODE AmbGetThreadInfo(IF_ThreadInfo **ppThreadInfo);

#endif // UMBO_THREADS_THREAD_H
