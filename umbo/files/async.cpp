// Asynchronous clients: one POSIX asynchronous transfer each, and the
// process-wide pool of idle clients.
#include <errno.h>
#include <string.h>

#include "umbo/base/time.h"
#include "umbo/files/file_seam.h"
#include "umbo/files/iobuf_imp.h"

namespace {
// A client given up while 32 are already idle is deleted instead of pooled, so a burst of
// transfers leaves a bounded list behind.
const TKUINT kMaxAvailAsyncClients = 32;
} // namespace

F_MUTEX F_FileHdl::m_hAsyncListMutex = F_MUTEX_NULL;
F_FileAsyncClient *F_FileHdl::m_pFirstAvailAsync = nullptr;
TKUINT F_FileHdl::m_uiAvailAsyncCount = 0;

// Keeps a mutex that already exists but resets the list head without releasing anything, so the
// list must hold no idle clients when this is called.
RCODE f_initAsyncClientPool(void) {
  RCODE rc;
  if (F_FileHdl::m_hAsyncListMutex == F_MUTEX_NULL) {
    if (RC_BAD(rc = f_mutexCreate(&F_FileHdl::m_hAsyncListMutex))) {
      return rc;
    }
  }
  F_FileHdl::m_pFirstAvailAsync = nullptr;
  F_FileHdl::m_uiAvailAsyncCount = 0;
  return TK_OK;
}

// Walks the list without taking the mutex, so no other thread may be using the pool. Passing false
// to Release keeps a client from going back on the list being emptied.
void f_freeAsyncClientPool(void) {
  while (F_FileHdl::m_pFirstAvailAsync) {
    F_FileAsyncClient *pClient = F_FileHdl::m_pFirstAvailAsync;
    F_FileHdl::m_pFirstAvailAsync = pClient->m_pNext;
    pClient->m_pNext = nullptr;
    pClient->Release(false);
  }
  F_FileHdl::m_uiAvailAsyncCount = 0;
  f_mutexDestroy(&F_FileHdl::m_hAsyncListMutex);
}

TKUINT f_getAvailAsyncClientCount(void) {
  if (F_FileHdl::m_hAsyncListMutex == F_MUTEX_NULL) {
    return 0;
  }
  f_mutexLock(F_FileHdl::m_hAsyncListMutex);
  const TKUINT uiCount = F_FileHdl::m_uiAvailAsyncCount;
  f_mutexUnlock(F_FileHdl::m_hAsyncListMutex);
  return uiCount;
}

// A pooled client still has the single reference the pool kept, and that reference passes to the
// caller without an AddRef.
RCODE F_FileHdl::allocFileAsyncClient(F_FileAsyncClient **ppAsyncClient) {
  F_FileAsyncClient *pClient = nullptr;

  if (m_hAsyncListMutex != F_MUTEX_NULL) {
    f_mutexLock(m_hAsyncListMutex);
    if (m_pFirstAvailAsync) {
      pClient = m_pFirstAvailAsync;
      m_pFirstAvailAsync = pClient->m_pNext;
      pClient->m_pNext = nullptr;
      m_uiAvailAsyncCount--;
    }
    f_mutexUnlock(m_hAsyncListMutex);
  }
  if (!pClient) {
    pClient = f_new F_FileAsyncClient;
    if (!pClient) {
      return TK_ERR_MEM;
    }
  }
  pClient->m_pFileHdl = this;
  // The client holds this file handle until notifyComplete or its own last Release, so the handle
  // outlives the transfer.
  AddRef();
  *ppAsyncClient = pClient;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// F_FileAsyncClient
// ---------------------------------------------------------------------------

F_FileAsyncClient::F_FileAsyncClient()
    : m_pNext(nullptr), m_pFileHdl(nullptr), m_pIOBuffer(nullptr), m_completionRc(TK_OK),
      m_uiBytesToDo(0), m_uiBytesDone(0), m_ui32StartTime(0), m_ui32EndTime(0),
      m_eState(STATE_IDLE) {
  memset(&m_aio, 0, sizeof(m_aio));
}

F_FileAsyncClient::~F_FileAsyncClient() {}

TKINT F_FileAsyncClient::Release(bool bOkToReuse) {
  // Decrement unless this is the last reference: the last holder alone
  // decides between the pool and the heap.
  TKINT32 iCount = m_refCnt.load();
  // A failed exchange reloads iCount, so the test runs on the current value. With two references
  // the count drops to 1 and 1 is returned; at 1 it is left alone and the code below takes over.
  while (iCount > 1) {
    if (m_refCnt.compare_exchange_weak(iCount, iCount - 1)) {
      return iCount - 1;
    }
  }

  // The buffer and file handle are let go before the pool mutex is taken, so their Release code
  // runs outside the lock and an idle client pins neither.
  if (m_pIOBuffer) {
    IF_IOBuffer *pIOBuffer = m_pIOBuffer;
    m_pIOBuffer = nullptr;
    pIOBuffer->Release();
  }
  if (m_pFileHdl) {
    F_FileHdl *pFileHdl = m_pFileHdl;
    m_pFileHdl = nullptr;
    pFileHdl->Release();
  }

  if (bOkToReuse && F_FileHdl::m_hAsyncListMutex != F_MUTEX_NULL) {
    bool bPooled = false;
    f_mutexLock(F_FileHdl::m_hAsyncListMutex);
    if (F_FileHdl::m_uiAvailAsyncCount < kMaxAvailAsyncClients) {
      m_completionRc = TK_OK;
      m_uiBytesToDo = 0;
      m_uiBytesDone = 0;
      m_eState = STATE_IDLE;
      m_pNext = F_FileHdl::m_pFirstAvailAsync;
      F_FileHdl::m_pFirstAvailAsync = this;
      F_FileHdl::m_uiAvailAsyncCount++;
      bPooled = true;
    }
    f_mutexUnlock(F_FileHdl::m_hAsyncListMutex);
    if (bPooled) {
      // The pool keeps the single reference.
      return 0;
    }
  }
  m_refCnt = 0;
  delete this;
  return 0;
}

// Needs a client fresh from allocFileAsyncClient: completion clears m_pFileHdl, so a finished
// client is refused here with TK_ERR_ILLEGAL_OP. A null buffer is accepted.
RCODE F_FileAsyncClient::prepareForAsync(IF_IOBuffer *pIOBuffer) {
  if (m_pIOBuffer || !m_pFileHdl) {
    return TK_ERR_ILLEGAL_OP;
  }
  memset(&m_aio, 0, sizeof(m_aio));
  m_completionRc = TK_ERR_IO_PENDING;
  m_uiBytesToDo = 0;
  m_uiBytesDone = 0;
  m_ui32StartTime = AMB_GET_TIMER();
  // Both times stay equal until notifyComplete records the real end.
  m_ui32EndTime = m_ui32StartTime;
  m_eState = STATE_PREPARED;
  if (pIOBuffer) {
    pIOBuffer->setAsyncClient(this);
    pIOBuffer->AddRef();
    m_pIOBuffer = pIOBuffer;
    pIOBuffer->setPending();
  }
  // Balanced by the decrement in notifyComplete, which therefore has to run even when submission
  // fails.
  f_atomicInc(&m_pFileHdl->m_numAsyncPending);
  return TK_OK;
}

void F_FileAsyncClient::setSubmitted(void) {
  // Moves on from STATE_PREPARED alone, so a completion that has already been reported is not
  // overwritten.
  int iExpected = STATE_PREPARED;
  m_eState.compare_exchange_strong(iExpected, STATE_SUBMITTED);
}

RCODE F_FileAsyncClient::waitToComplete(void) {
  for (;;) {
    const int iState = m_eState.load();
    if (iState == STATE_IDLE) {
      return m_completionRc;
    }
    if (iState == STATE_PREPARED) {
      // Another thread found the buffer pending while its owner is still
      // submitting it: the control block means nothing to the system yet.
      f_yieldCPU();
      continue;
    }
    if (iState == STATE_SUBMITTED) {
      RCODE rc = TK_OK;
      TKUINT uiBytesDone = 0;
      const struct aiocb *apList[1] = {&m_aio};

      // The result of aioSuspend is ignored because a signal may wake it early; aioError decides
      // whether the transfer has really ended.
      for (;;) {
        (void)gv_fileSysCalls.aioSuspend(apList, 1, nullptr);
        const int iErr = gv_fileSysCalls.aioError(&m_aio);
        if (iErr == EINTR || iErr == EINPROGRESS) {
          continue;
        }
        if (iErr == 0) {
          const ssize_t iDone = gv_fileSysCalls.aioReturn(&m_aio);
          if (iDone < 0) {
            rc = f_mapPlatformError(errno, TK_ERR_ASYNC_FAILED);
          } else {
            uiBytesDone = (TKUINT)iDone;
          }
        } else {
          rc = f_mapPlatformError(iErr, TK_ERR_ASYNC_FAILED);
        }
        break;
      }
      notifyComplete(rc, uiBytesDone);
    }
    break;
  }

  // Another thread may be reporting the same completion; its result is the
  // one to give.
  while (m_eState.load() != STATE_DONE) {
    f_yieldCPU();
  }
  return m_completionRc;
}

// The first caller to reach STATE_COMPLETING reports the result and later callers return without
// effect. Starting from STATE_PREPARED is allowed too, for a transfer that never reached the
// system.
void F_FileAsyncClient::notifyComplete(RCODE completionRc, TKUINT uiBytesDone) {
  int iExpected = STATE_PREPARED;
  if (!m_eState.compare_exchange_strong(iExpected, STATE_COMPLETING)) {
    // The failed exchange overwrote iExpected with the actual state, so it must be set again.
    iExpected = STATE_SUBMITTED;
    if (!m_eState.compare_exchange_strong(iExpected, STATE_COMPLETING)) {
      return;
    }
  }

  // Letting go of the buffer may drop the other references to this client; this one keeps it alive
  // until the last line.
  AddRef();
  m_completionRc = completionRc;
  m_uiBytesDone = uiBytesDone;
  m_ui32EndTime = AMB_GET_TIMER();

  if (m_pFileHdl) {
    F_FileHdl *pFileHdl = m_pFileHdl;
    m_pFileHdl = nullptr;
    f_atomicDec(&pFileHdl->m_numAsyncPending);
    pFileHdl->Release();
  }

  IF_IOBuffer *pIOBuffer = m_pIOBuffer;
  m_pIOBuffer = nullptr;
  // Set after the result fields, because waitToComplete reads m_completionRc as soon as it sees
  // this state.
  m_eState = STATE_DONE;
  if (pIOBuffer) {
    pIOBuffer->notifyComplete(completionRc);
    pIOBuffer->Release();
  }
  Release();
}

TKUINT F_FileAsyncClient::getElapsedTime(void) {
  return AMB_ELAPSED_TIME(m_ui32EndTime, m_ui32StartTime);
}
