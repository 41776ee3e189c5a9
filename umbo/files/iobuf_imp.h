// I/O buffers, their manager and the asynchronous client (internal to the
// toolkit). The public manual is umbo/files/iobuf.h.
#ifndef UMBO_FILES_IOBUF_IMP_H
#define UMBO_FILES_IOBUF_IMP_H

#include <aio.h>

#include <atomic>

#include "umbo/base/sync.h"
#include "umbo/files/file_imp.h"
#include "umbo/files/iobuf.h"

class F_IOBufferMgr;

// The list a buffer of a manager is on.
enum eBufferMgrList {
  MGR_LIST_NONE = 0,
  MGR_LIST_AVAIL = 1,
  MGR_LIST_PENDING = 2,
  MGR_LIST_USED = 3
};

#define F_IOBUFFER_INLINE_DATA 16

class F_IOBuffer : public IF_IOBuffer {
public:
  F_IOBuffer();
  virtual ~F_IOBuffer();

  // IF_IOBuffer
  TKBYTE *getBufferPtr(void) override { return m_pucBuffer; }
  TKUINT getBufferSize(void) override { return m_uiBufferSize; }
  void setCompletionCallback(F_BUFFER_COMPLETION_FUNC fnCompletion, void *pvData) override;
  RCODE addCallbackData(void *pvData) override;
  void *getCallbackData(TKUINT uiIndex) override;
  TKUINT getCallbackDataCount(void) override { return m_uiCallbackDataCount; }
  void setAsyncClient(IF_AsyncClient *pAsyncClient) override;
  void notifyComplete(RCODE rc) override;
  void setPending(void) override;
  void clearPending(void) override;
  bool isPending(void) override { return m_bPending.load(); }
  bool isComplete(void) override { return m_bCompleted.load(); }
  RCODE waitToComplete(void) override;
  RCODE getCompletionCode(void) override { return m_completionRc.load(); }
  TKUINT getElapsedTime(void) override { return m_uiElapsedTime; }

  TKINT Release(void) override { return Release(false); }

  // Page-aligned, zero-filled memory of uiSize bytes; the buffer belongs to
  // the manager when one is given. TK_ERR_MEM.
  RCODE setupBuffer(TKUINT uiSize, F_IOBufferMgr *pBufferMgr);

  // Runs a callback still set, forgets it and empties the callback data.
  void cleanupBuffer(void);

  // Release with the manager's mutex already held by the caller.
  TKINT Release(bool bMutexHeld);

private:
  friend class F_IOBufferMgr;

  void unlinkFromList(void);
  void linkToList(eBufferMgrList eList);

  TKBYTE *m_pucBuffer;
  TKUINT m_uiBufferSize;
  F_IOBufferMgr *m_pBufferMgr;
  IF_AsyncClient *m_pAsyncClient;
  F_BUFFER_COMPLETION_FUNC m_fnCompletion;
  void *m_pvData;
  TKUINT m_uiElapsedTime;
  std::atomic<RCODE> m_completionRc;
  std::atomic<bool> m_bPending;
  std::atomic<bool> m_bCompleted;
  TKUINT32 m_ui32StartTime;
  TKUINT32 m_ui32EndTime;
  void *m_apvInlineData[F_IOBUFFER_INLINE_DATA];
  void **m_ppvCallbackData;
  TKUINT m_uiCallbackDataCount;
  TKUINT m_uiMaxCallbackData;
  F_IOBuffer *m_pNext; // older
  F_IOBuffer *m_pPrev; // newer
  eBufferMgrList m_eList;
  bool m_bMapped; // m_pucBuffer is a mapping of its own (large buffers)
};

class F_IOBufferMgr : public IF_IOBufferMgr {
public:
  F_IOBufferMgr();
  virtual ~F_IOBufferMgr();

  // Creates the mutex and stores the limits. Returns 0 or the mutex's
  // creation status.
  RCODE setupBufferMgr(TKUINT uiMaxBuffers, TKUINT uiMaxBytes, bool bReuseBuffers);

  RCODE getBuffer(TKUINT uiSize, IF_IOBuffer **ppIOBuffer) override;
  bool isIOPending(void) override;
  RCODE waitForAllPendingIO(void) override;

private:
  friend class F_IOBuffer;

  // Called with the mutex held.
  RCODE makeBuffer(TKUINT uiSize, IF_IOBuffer **ppIOBuffer);
  void linkToList(F_IOBuffer **ppListHead, F_IOBuffer *pIOBuffer);
  void unlinkFromList(F_IOBuffer **ppListHead, F_IOBuffer *pIOBuffer);

  F_MUTEX m_hMutex;
  TKUINT m_uiMaxBuffers;
  TKUINT m_uiMaxBufferBytes;
  TKUINT m_uiBufferCount;
  TKUINT m_uiBufferBytes;
  F_IOBuffer *m_pFirstPending;
  F_IOBuffer *m_pFirstAvail;
  F_IOBuffer *m_pFirstUsed;
  bool m_bKeepBuffers;
  RCODE m_completionRc;
};

// One POSIX asynchronous transfer of a file handle.
class F_FileAsyncClient : public IF_AsyncClient {
public:
  F_FileAsyncClient();
  virtual ~F_FileAsyncClient();

  RCODE waitToComplete(void) override;
  RCODE getCompletionCode(void) override { return m_completionRc; }
  TKUINT getElapsedTime(void) override;

  // The plain Release puts the client back into the pool.
  TKINT Release(void) override { return Release(true); }
  TKINT Release(bool bOkToReuse);

  // Readies the client for one transfer with the buffer (or none).
  // TK_ERR_ILLEGAL_OP when a buffer is already attached or no file handle
  // is attached.
  RCODE prepareForAsync(IF_IOBuffer *pIOBuffer);

  // Reports the transfer's end once: to the file handle's pending count and
  // to the buffer, which is then detached.
  void notifyComplete(RCODE completionRc, TKUINT uiBytesDone);

  // The transfer has been handed to the system; from now on a waiter may
  // ask the system about it.
  void setSubmitted(void);

  TKUINT getBytesDone(void) const { return m_uiBytesDone; }
  struct aiocb *getControlBlock(void) {
    return &m_aio;
  }

private:
  friend class F_FileHdl;
  friend void f_freeAsyncClientPool(void);

  // Idle (no transfer) -> prepared (the buffer is pending, the control
  // block not yet submitted) -> submitted -> completing (one thread reports
  // the completion) -> done. A transfer done synchronously or refused at
  // submission goes from prepared to completing.
  enum eState {
    STATE_IDLE = 0,
    STATE_PREPARED = 1,
    STATE_SUBMITTED = 2,
    STATE_COMPLETING = 3,
    STATE_DONE = 4
  };

  F_FileAsyncClient *m_pNext;
  F_FileHdl *m_pFileHdl;
  IF_IOBuffer *m_pIOBuffer;
  RCODE m_completionRc;
  TKUINT m_uiBytesToDo;
  TKUINT m_uiBytesDone;
  TKUINT32 m_ui32StartTime;
  TKUINT32 m_ui32EndTime;
  std::atomic<int> m_eState;
  struct aiocb m_aio;
};

#endif // UMBO_FILES_IOBUF_IMP_H
