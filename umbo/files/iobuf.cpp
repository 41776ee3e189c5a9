// I/O buffers and buffer managers.
#include <string.h>
#include <sys/mman.h>

#include "umbo/base/alloc_seam.h"
#include "umbo/base/time.h"
#include "umbo/files/iobuf_imp.h"

namespace {

// From this size on a buffer is an anonymous mapping of its own: the system
// hands it out zero-filled and backs a page only when it is first touched,
// so a large buffer that is never filled (the log buffers of a session that
// logs nothing) costs neither memory nor a pass of zeroing.
constexpr TKUINT kMappedBufferMin = 256 * 1024;

} // namespace

// ---------------------------------------------------------------------------
// F_IOBuffer
// ---------------------------------------------------------------------------

F_IOBuffer::F_IOBuffer()
    : m_pucBuffer(nullptr), m_uiBufferSize(0), m_pBufferMgr(nullptr), m_pAsyncClient(nullptr),
      m_fnCompletion(nullptr), m_pvData(nullptr), m_uiElapsedTime(0), m_completionRc(TK_OK),
      m_bPending(false), m_bCompleted(false), m_ui32StartTime(0), m_ui32EndTime(0),
      m_ppvCallbackData(m_apvInlineData), m_uiCallbackDataCount(0),
      m_uiMaxCallbackData(F_IOBUFFER_INLINE_DATA), m_pNext(nullptr), m_pPrev(nullptr),
      m_eList(MGR_LIST_NONE), m_bMapped(false) {
  memset(m_apvInlineData, 0, sizeof(m_apvInlineData));
}

// cleanupBuffer goes first because it may run a callback that is still set, and that callback can
// still read the memory, the callback data and the client. The memory must then go back the way it
// came: munmap for a mapping, f_freeAlignedBuffer otherwise.
F_IOBuffer::~F_IOBuffer() {
  cleanupBuffer();
  if (m_pucBuffer && m_bMapped) {
    (void)munmap(m_pucBuffer, m_uiBufferSize);
    m_pucBuffer = nullptr;
  } else if (m_pucBuffer) {
    f_freeAlignedBuffer(&m_pucBuffer);
  }
  if (m_pAsyncClient) {
    m_pAsyncClient->Release();
    m_pAsyncClient = nullptr;
  }
}

RCODE F_IOBuffer::setupBuffer(TKUINT uiSize, F_IOBufferMgr *pBufferMgr) {
  RCODE rc;
  // The limit itself is mapped: 262144 bytes go to mmap, 262143 bytes to the aligned allocator.
  // m_bMapped records the choice for the destructor.
  if (uiSize >= kMappedBufferMin) {
    if (umbo_internal::allocSeamFails()) {
      return TK_ERR_MEM;
    }
    void *pv = mmap(nullptr, uiSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not as null, so a null check would let a bad pointer
    // through.
    if (pv == MAP_FAILED) {
      return TK_ERR_MEM;
    }
    m_pucBuffer = static_cast<TKBYTE *>(pv);
    m_bMapped = true;
  } else if (RC_BAD(rc = f_allocAlignedBuffer(uiSize, &m_pucBuffer))) {
    return rc;
  }
  m_uiBufferSize = uiSize;
  m_pBufferMgr = pBufferMgr;
  return TK_OK;
}

void F_IOBuffer::setCompletionCallback(F_BUFFER_COMPLETION_FUNC fnCompletion, void *pvData) {
  m_fnCompletion = fnCompletion;
  m_pvData = pvData;
}

// The first 16 entries use the inline array. The 17th moves them to a heap array of 17, and each
// later one grows that array by a single slot.
RCODE F_IOBuffer::addCallbackData(void *pvData) {
  RCODE rc;
  if (m_uiCallbackDataCount >= m_uiMaxCallbackData) {
    const TKUINT uiNewMax = m_uiCallbackDataCount + 1;
    // The inline array is part of the object and not a heap block, so it must be copied out once
    // before f_realloc can take over.
    if (m_ppvCallbackData == m_apvInlineData) {
      void **ppvNew = nullptr;
      if (RC_BAD(rc = f_alloc(uiNewMax * sizeof(void *), &ppvNew))) {
        return rc;
      }
      memcpy(ppvNew, m_apvInlineData, m_uiCallbackDataCount * sizeof(void *));
      m_ppvCallbackData = ppvNew;
    } else if (RC_BAD(rc = f_realloc(uiNewMax * sizeof(void *), &m_ppvCallbackData))) {
      return rc;
    }
    m_uiMaxCallbackData = uiNewMax;
  }
  m_ppvCallbackData[m_uiCallbackDataCount++] = pvData;
  return TK_OK;
}

void *F_IOBuffer::getCallbackData(TKUINT uiIndex) {
  return uiIndex < m_uiCallbackDataCount ? m_ppvCallbackData[uiIndex] : nullptr;
}

void F_IOBuffer::cleanupBuffer(void) {
  if (m_fnCompletion) {
    // The callback is forgotten before it is called, so one setting runs at most once, whether
    // notifyComplete or this cleanup gets to it first. It runs before the callback data is emptied
    // below, so it can still read its entries.
    F_BUFFER_COMPLETION_FUNC fnCompletion = m_fnCompletion;
    void *pvData = m_pvData;
    m_fnCompletion = nullptr;
    m_pvData = nullptr;
    fnCompletion(this, pvData);
  }
  if (m_ppvCallbackData != m_apvInlineData) {
    f_free(&m_ppvCallbackData);
    m_ppvCallbackData = m_apvInlineData;
  }
  m_uiCallbackDataCount = 0;
  m_uiMaxCallbackData = F_IOBUFFER_INLINE_DATA;
}

void F_IOBuffer::setAsyncClient(IF_AsyncClient *pAsyncClient) {
  // The new reference first: a pooled client may come back to the same
  // buffer, and dropping it first could free it.
  if (pAsyncClient) {
    pAsyncClient->AddRef();
  }
  if (m_pAsyncClient) {
    m_pAsyncClient->Release();
  }
  m_pAsyncClient = pAsyncClient;
}

// Needs the manager's mutex whenever the buffer is on a list. m_eList picks the head to pass on,
// which must be the right one because removing the first element rewrites that head.
void F_IOBuffer::unlinkFromList(void) {
  switch (m_eList) {
  case MGR_LIST_AVAIL:
    m_pBufferMgr->unlinkFromList(&m_pBufferMgr->m_pFirstAvail, this);
    break;
  case MGR_LIST_PENDING:
    m_pBufferMgr->unlinkFromList(&m_pBufferMgr->m_pFirstPending, this);
    break;
  case MGR_LIST_USED:
    m_pBufferMgr->unlinkFromList(&m_pBufferMgr->m_pFirstUsed, this);
    break;
  case MGR_LIST_NONE:
    break;
  }
  m_eList = MGR_LIST_NONE;
}

void F_IOBuffer::linkToList(eBufferMgrList eList) {
  // Leaving the old list first keeps a buffer on at most one list, as it has only one pair of
  // links.
  unlinkFromList();
  switch (eList) {
  case MGR_LIST_AVAIL:
    m_pBufferMgr->linkToList(&m_pBufferMgr->m_pFirstAvail, this);
    break;
  case MGR_LIST_PENDING:
    m_pBufferMgr->linkToList(&m_pBufferMgr->m_pFirstPending, this);
    break;
  case MGR_LIST_USED:
    m_pBufferMgr->linkToList(&m_pBufferMgr->m_pFirstUsed, this);
    break;
  case MGR_LIST_NONE:
    break;
  }
  m_eList = eList;
}

void F_IOBuffer::setPending(void) {
  if (m_pBufferMgr) {
    f_mutexLock(m_pBufferMgr->m_hMutex);
    linkToList(MGR_LIST_PENDING);
    f_mutexUnlock(m_pBufferMgr->m_hMutex);
  }
  m_bPending = true;
  // notifyComplete measures the elapsed time from this stamp.
  m_ui32StartTime = AMB_GET_TIMER();
  m_ui32EndTime = 0;
}

void F_IOBuffer::clearPending(void) {
  if (m_pBufferMgr) {
    f_mutexLock(m_pBufferMgr->m_hMutex);
    linkToList(MGR_LIST_USED);
    f_mutexUnlock(m_pBufferMgr->m_hMutex);
  }
  m_bPending = false;
  m_ui32StartTime = 0;
}

void F_IOBuffer::notifyComplete(RCODE rc) {
  m_bPending = false;
  m_completionRc = rc;
  m_ui32EndTime = AMB_GET_TIMER();
  m_uiElapsedTime = AMB_ELAPSED_TIME(m_ui32EndTime, m_ui32StartTime);
  m_bCompleted = true;

  // The state is already final here, so the callback sees the buffer as complete. It runs without
  // the mutex being taken here, and the buffer is used again below, so a reference must outlive
  // the callback.
  if (m_fnCompletion) {
    F_BUFFER_COMPLETION_FUNC fnCompletion = m_fnCompletion;
    void *pvData = m_pvData;
    m_fnCompletion = nullptr;
    m_pvData = nullptr;
    fnCompletion(this, pvData);
  }

  if (m_pBufferMgr) {
    f_mutexLock(m_pBufferMgr->m_hMutex);
    linkToList(MGR_LIST_USED);
    // Only the first failure is kept: completions of 0, error A and error B leave A, until
    // waitForAllPendingIO collects it.
    if (RC_OK(m_pBufferMgr->m_completionRc) && RC_BAD(rc)) {
      m_pBufferMgr->m_completionRc = rc;
    }
    f_mutexUnlock(m_pBufferMgr->m_hMutex);
  }
}

RCODE F_IOBuffer::waitToComplete(void) {
  // Without a client there is nothing to wait for, and the result is TK_OK whatever m_completionRc
  // holds; a stored failure has to be read with getCompletionCode.
  if (m_pAsyncClient) {
    return m_pAsyncClient->waitToComplete();
  }
  return TK_OK;
}

TKINT F_IOBuffer::Release(bool bMutexHeld) {
  // Kept in a local because m_pBufferMgr may be cleared below while the mutex still has to be
  // unlocked.
  F_IOBufferMgr *pBufferMgr = m_pBufferMgr;

  if (!pBufferMgr) {
    const TKINT32 iCount = --m_refCnt;
    if (iCount == 0) {
      delete this;
    }
    return iCount;
  }

  if (!bMutexHeld) {
    f_mutexLock(pBufferMgr->m_hMutex);
  }

  // Every release of a managed buffer runs under the manager's mutex, and
  // the manager's own reference is only dropped here, so the count cannot
  // change under us except upwards by a holder other than this caller.
  const TKINT32 iCount = m_refCnt.load();
  if (iCount <= 2 && m_eList != MGR_LIST_NONE) {
    unlinkFromList();
  }
  // A count of 2 means one user plus the manager. With reuse the buffer goes to the available list
  // and the count ends at 1. Without reuse the manager's reference is dropped here too, so the
  // count goes 2, 1, 0 and the buffer is deleted below.
  if (iCount == 2) {
    // The last user leaves; what remains is the manager's reference.
    if (m_pAsyncClient) {
      m_pAsyncClient->Release();
      m_pAsyncClient = nullptr;
    }
    if (pBufferMgr->m_bKeepBuffers) {
      linkToList(MGR_LIST_AVAIL);
    } else {
      --m_refCnt;
      pBufferMgr->m_uiBufferCount--;
      pBufferMgr->m_uiBufferBytes -= m_uiBufferSize;
      m_pBufferMgr = nullptr;
    }
  }
  const TKINT32 iNewCount = --m_refCnt;

  if (!bMutexHeld) {
    f_mutexUnlock(pBufferMgr->m_hMutex);
  }
  // Deletion waits until a mutex taken here is unlocked, since the destructor may still run a
  // callback.
  if (iNewCount == 0) {
    delete this;
  }
  return iNewCount;
}

// ---------------------------------------------------------------------------
// F_IOBufferMgr
// ---------------------------------------------------------------------------

F_IOBufferMgr::F_IOBufferMgr()
    : m_hMutex(F_MUTEX_NULL), m_uiMaxBuffers(0), m_uiMaxBufferBytes(0), m_uiBufferCount(0),
      m_uiBufferBytes(0), m_pFirstPending(nullptr), m_pFirstAvail(nullptr), m_pFirstUsed(nullptr),
      m_bKeepBuffers(false), m_completionRc(TK_OK) {}

// Only available buffers are freed here, as users must have released theirs before. The mutex is
// still null when setupBufferMgr failed, hence the checks.
F_IOBufferMgr::~F_IOBufferMgr() {
  if (m_hMutex != F_MUTEX_NULL) {
    f_mutexLock(m_hMutex);
  }
  while (m_pFirstAvail) {
    F_IOBuffer *pIOBuffer = m_pFirstAvail;
    pIOBuffer->unlinkFromList();
    m_uiBufferCount--;
    m_uiBufferBytes -= pIOBuffer->m_uiBufferSize;
    // Cleared after unlinking, which needs the manager to find the list head. Release then takes
    // the path without a manager and drops the last reference, leaving lists and totals alone.
    pIOBuffer->m_pBufferMgr = nullptr;
    pIOBuffer->Release(true);
  }
  if (m_hMutex != F_MUTEX_NULL) {
    f_mutexUnlock(m_hMutex);
    f_mutexDestroy(&m_hMutex);
  }
}

RCODE F_IOBufferMgr::setupBufferMgr(TKUINT uiMaxBuffers, TKUINT uiMaxBytes, bool bReuseBuffers) {
  RCODE rc;
  if (RC_BAD(rc = f_mutexCreate(&m_hMutex))) {
    return rc;
  }
  m_uiMaxBuffers = uiMaxBuffers;
  m_uiMaxBufferBytes = uiMaxBytes;
  m_bKeepBuffers = bReuseBuffers;
  return TK_OK;
}

// New entries go to the front, so each list runs from newest to oldest and the pending head is the
// newest transfer.
void F_IOBufferMgr::linkToList(F_IOBuffer **ppListHead, F_IOBuffer *pIOBuffer) {
  pIOBuffer->m_pPrev = nullptr;
  pIOBuffer->m_pNext = *ppListHead;
  if (*ppListHead) {
    (*ppListHead)->m_pPrev = pIOBuffer;
  }
  *ppListHead = pIOBuffer;
}

void F_IOBufferMgr::unlinkFromList(F_IOBuffer **ppListHead, F_IOBuffer *pIOBuffer) {
  if (pIOBuffer->m_pPrev) {
    pIOBuffer->m_pPrev->m_pNext = pIOBuffer->m_pNext;
  } else {
    *ppListHead = pIOBuffer->m_pNext;
  }
  if (pIOBuffer->m_pNext) {
    pIOBuffer->m_pNext->m_pPrev = pIOBuffer->m_pPrev;
  }
  pIOBuffer->m_pNext = nullptr;
  pIOBuffer->m_pPrev = nullptr;
}

RCODE F_IOBufferMgr::makeBuffer(TKUINT uiSize, IF_IOBuffer **ppIOBuffer) {
  RCODE rc;
  F_IOBuffer *pIOBuffer = f_new F_IOBuffer;
  if (!pIOBuffer) {
    return TK_ERR_MEM;
  }
  if (RC_BAD(rc = pIOBuffer->setupBuffer(uiSize, this))) {
    pIOBuffer->m_pBufferMgr = nullptr;
    pIOBuffer->Release(true);
    return rc;
  }
  m_uiBufferBytes += uiSize;
  m_uiBufferCount++;
  // The initial reference stays with the manager; this second one belongs to the caller.
  pIOBuffer->AddRef();
  pIOBuffer->linkToList(MGR_LIST_USED);
  *ppIOBuffer = pIOBuffer;
  return TK_OK;
}

RCODE F_IOBufferMgr::getBuffer(TKUINT uiSize, IF_IOBuffer **ppIOBuffer) {
  RCODE rc = TK_OK;

  f_mutexLock(m_hMutex);
  if (RC_BAD(m_completionRc)) {
    rc = m_completionRc;
    goto Exit;
  }

  for (;;) {
    if (m_pFirstAvail) {
      F_IOBuffer *pIOBuffer = m_pFirstAvail;
      // Only the head is examined on each pass. With 4096, 4096 and 65536 bytes available and 8192
      // requested, the first two are destroyed and the third is reused.
      if (pIOBuffer->m_uiBufferSize < uiSize) {
        // Too small for this request: handing it out would let the caller
        // write past its end. Free it and let the limits decide below.
        pIOBuffer->unlinkFromList();
        m_uiBufferCount--;
        m_uiBufferBytes -= pIOBuffer->m_uiBufferSize;
        pIOBuffer->m_pBufferMgr = nullptr;
        pIOBuffer->Release(true);
        continue;
      }
      pIOBuffer->unlinkFromList();
      // A callback still set runs here with the mutex held, so it must not call the manager.
      pIOBuffer->cleanupBuffer();
      pIOBuffer->m_uiElapsedTime = 0;
      pIOBuffer->m_completionRc = TK_OK;
      pIOBuffer->m_bPending = false;
      pIOBuffer->m_bCompleted = false;
      pIOBuffer->AddRef();
      pIOBuffer->linkToList(MGR_LIST_USED);
      *ppIOBuffer = pIOBuffer;
      break;
    }

    if (m_uiBufferCount) {
      // The first test keeps the subtraction from going below zero. With a maximum of 1000000
      // bytes and 900000 in use, a request for 200000 fails because only 100000 remain.
      if (m_uiBufferBytes <= m_uiMaxBufferBytes && uiSize <= m_uiMaxBufferBytes - m_uiBufferBytes &&
          m_uiBufferCount < m_uiMaxBuffers) {
        rc = makeBuffer(uiSize, ppIOBuffer);
        break;
      }

      // At a limit: wait for the newest pending buffer, then look again.
      F_IOBuffer *pPending = m_pFirstPending;
      if (!pPending) {
        rc = TK_ERR_MEM;
        break;
      }
      // The extra reference keeps the buffer alive while the mutex is free. The mutex must be free
      // during the wait because notifyComplete locks it.
      pPending->AddRef();
      f_mutexUnlock(m_hMutex);
      rc = pPending->waitToComplete();
      f_mutexLock(m_hMutex);
      // If the user has already let go, this release makes the buffer available or takes it off
      // the totals, which gives the next pass its room.
      pPending->Release(true);
      if (RC_BAD(rc)) {
        break;
      }
      continue;
    }

    // With no buffers left the maximum count is not consulted, so even a maximum of 0 allows one
    // buffer.
    if (uiSize <= m_uiMaxBufferBytes) {
      rc = makeBuffer(uiSize, ppIOBuffer);
    } else {
      rc = TK_ERR_MEM;
    }
    break;
  }

Exit:
  f_mutexUnlock(m_hMutex);
  return rc;
}

bool F_IOBufferMgr::isIOPending(void) {
  f_mutexLock(m_hMutex);
  // notifyComplete moves the buffer off this list only after its callback returns, so this can
  // still be true when the buffer's own isPending is already false.
  const bool bPending = m_pFirstPending != nullptr;
  f_mutexUnlock(m_hMutex);
  return bPending;
}

RCODE F_IOBufferMgr::waitForAllPendingIO(void) {
  RCODE rc;

  f_mutexLock(m_hMutex);
  // The head is read afresh after every wait, since other threads may change the list while the
  // mutex is free.
  while (m_pFirstPending) {
    F_IOBuffer *pPending = m_pFirstPending;
    pPending->AddRef();
    f_mutexUnlock(m_hMutex);
    rc = pPending->waitToComplete();
    f_mutexLock(m_hMutex);
    // An error already recorded, by notifyComplete for instance, stays in place.
    if (RC_BAD(rc) && RC_OK(m_completionRc)) {
      m_completionRc = rc;
    }
    pPending->Release(true);
  }
  rc = m_completionRc;
  // Forgetting the error lets getBuffer hand out buffers again.
  m_completionRc = TK_OK;
  f_mutexUnlock(m_hMutex);
  return rc;
}

RCODE AmbAllocIOBufferMgr(TKUINT uiMaxBuffers, TKUINT uiMaxBytes, bool bReuseBuffers,
                          IF_IOBufferMgr **ppIOBufferMgr) {
  RCODE rc;
  F_IOBufferMgr *pBufferMgr = f_new F_IOBufferMgr;
  if (!pBufferMgr) {
    return TK_ERR_MEM;
  }
  if (RC_BAD(rc = pBufferMgr->setupBufferMgr(uiMaxBuffers, uiMaxBytes, bReuseBuffers))) {
    pBufferMgr->Release();
    return rc;
  }
  *ppIOBufferMgr = pBufferMgr;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Stand-alone buffers of the file system
// ---------------------------------------------------------------------------

RCODE F_FileSystem::allocIOBuffer(TKUINT uiMinSize, IF_IOBuffer **ppIOBuffer) {
  RCODE rc;
  F_IOBuffer *pIOBuffer = f_new F_IOBuffer;
  if (!pIOBuffer) {
    return TK_ERR_MEM;
  }
  // With no manager the buffer joins no list, counts towards no limit, and is deleted when its
  // last reference is released.
  if (RC_BAD(rc = pIOBuffer->setupBuffer(uiMinSize, nullptr))) {
    pIOBuffer->Release();
    return rc;
  }
  *ppIOBuffer = pIOBuffer;
  return TK_OK;
}
