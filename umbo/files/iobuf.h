// UMBO I/O buffers, buffer managers and asynchronous completion.
//
// An I/O buffer (IF_IOBuffer, umbo/files/file.h) is page-aligned memory with
// a completion state. A buffer manager hands out buffers within a limit on
// their number and total size, keeps them on pending, used and available
// lists, remembers the first failed completion and can wait until every
// pending transfer is done. An asynchronous client carries one POSIX
// asynchronous transfer that a file handle submitted and reports its
// completion to the buffer.
//
// Completion, the buffer's callback included, runs on the thread that waits
// for the transfer (IF_IOBuffer::waitToComplete, IF_IOBufferMgr::getBuffer
// at its limit, IF_IOBufferMgr::waitForAllPendingIO), or on the submitting
// thread when the transfer was done synchronously. A callback must
// therefore never take the manager's lock, i.e. never call the manager or
// release a buffer of the same manager that it does not own.
//
// Ownership: buffers, clients and managers count references atomically,
// since completion releases them from other threads. A buffer handed out by
// a manager carries one reference for the caller; the manager keeps its own
// until the buffer is destroyed. Every buffer of a manager must be released
// before the manager's last reference. A buffer handed to a file handle for
// an asynchronous write stays alive until that write has completed, even
// when its user releases it first; the completion is only noticed by a
// wait, so the owner (or its manager's waitForAllPendingIO) must wait.
#ifndef UMBO_FILES_IOBUF_H
#define UMBO_FILES_IOBUF_H

#include "umbo/base/base.h"
#include "umbo/files/file.h"

// ---------------------------------------------------------------------------
// IF_AsyncClient: one asynchronous transfer. Obtained by a file handle for
// each transfer it submits; callers only wait on it through the buffer.
// ---------------------------------------------------------------------------

class IF_AsyncClient : public virtual F_Object {
public:
  // Waits (without a time limit) until the transfer is done and reports it
  // to the attached buffer. Returns the transfer's status: 0; the mapped
  // error of a failed transfer (default TK_ERR_ASYNC_FAILED; EIO reads as
  // TK_ERR_DISK_FULL). A client that carries no transfer returns its last
  // completion code (0 when it never had one) at once. Any thread may wait;
  // the completion is reported once.
  virtual RCODE waitToComplete(void) = 0;

  // TK_ERR_IO_PENDING until the transfer has been reported complete.
  virtual RCODE getCompletionCode(void) = 0;

  // Milliseconds from preparation to completion.
  virtual TKUINT getElapsedTime(void) = 0;

  virtual ~IF_AsyncClient() {}
};

// The process-wide pool of at most 32 idle asynchronous clients. Toolkit
// start-up creates its mutex (TK_ERR_MEM or TK_ERR_MUTEX_CREATE on failure);
// shutdown frees every pooled client and the mutex. Without the mutex
// clients are made and freed one by one. Neither call is thread-safe:
// start-up and shutdown serialise them.
RCODE f_initAsyncClientPool(void);
void f_freeAsyncClientPool(void);

// The number of idle clients in the pool.
TKUINT f_getAvailAsyncClientCount(void);

// ---------------------------------------------------------------------------
// IF_IOBufferMgr
// ---------------------------------------------------------------------------

class IF_IOBufferMgr : public F_Object {
public:
  // Hands out a buffer of at least uiSize bytes (one reference for the
  // caller), in this order:
  //   - a failed completion not yet collected by waitForAllPendingIO is
  //     returned and nothing is handed out;
  //   - an available (released, kept-for-reuse) buffer that is large enough
  //     is cleaned and reused; one that is too small is destroyed;
  //   - a new buffer is made while the number of buffers stays within the
  //     maximum and their bytes within the maximum bytes (the first buffer
  //     only needs uiSize <= maximum bytes);
  //   - otherwise the call waits for the newest pending buffer and tries
  //     again; with nothing pending it returns TK_ERR_MEM at once. A failed
  //     wait is returned.
  // TK_ERR_MEM when memory is short.
  virtual RCODE getBuffer(TKUINT uiSize, IF_IOBuffer **ppIOBuffer) = 0;

  // True while a buffer is pending.
  virtual bool isIOPending(void) = 0;

  // Waits for every pending buffer, newest first. Returns the first failed
  // completion recorded since the last call (or the first failed wait) and
  // forgets it; 0 when there was none.
  virtual RCODE waitForAllPendingIO(void) = 0;
};

// Creates a buffer manager: at most uiMaxBuffers buffers with at most
// uiMaxBytes bytes in all; with bReuseBuffers, released buffers are kept for
// reuse instead of being freed. Returns 0, TK_ERR_MEM, or the manager
// mutex's creation status; *ppIOBufferMgr is set only on success.
// Thread-safe: every operation of a manager may be called from any thread.
UMBO_API RCODE AmbAllocIOBufferMgr(TKUINT uiMaxBuffers, TKUINT uiMaxBytes, bool bReuseBuffers,
                                   IF_IOBufferMgr **ppIOBufferMgr);

#endif // UMBO_FILES_IOBUF_H
