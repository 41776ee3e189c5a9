// The double-buffered stream of backup and restore.
//
// Hand-over protocol: the stream thread signals the idle semaphore each
// time it is ready for a buffer and then waits on the go semaphore; the
// caller waits on idle, swaps the buffers and signals go. A buffer is thus
// touched by one thread at a time, and the semaphores order every access
// to the buffers, their counts and the thread's status.
#include "ambrox/storage/backup.h"

#include <algorithm>

F_BackerStream::F_BackerStream() {}

F_BackerStream::~F_BackerStream() {
  // The thread uses the buffers and calls the client, so it is stopped before either is given up.
  shutdownThreads();
  f_freeAlignedBuffer(&m_pucBufferA);
  f_freeAlignedBuffer(&m_pucBufferB);
  if (m_pBackupClient) {
    m_pBackupClient->Release();
  }
  if (m_pRestoreClient) {
    m_pRestoreClient->Release();
  }
}

// Runs after setup has stored the client, because startThreads picks the thread function by which
// client is set. A failure leaves the buffers and the client for the destructor; m_bSetup then
// stays false, so read and write refuse to work.
RCODE F_BackerStream::setupCommon(TKUINT uiBufferSize) {
  RCODE rc;
  if (uiBufferSize < BACKUP_MIN_BUFFER_SIZE || uiBufferSize % BACKUP_BUFFER_GRAIN) {
    return TK_ERR_INVALID_PARM;
  }
  m_uiBufferSize = uiBufferSize;
  if (RC_BAD(rc = f_allocAlignedBuffer(uiBufferSize, &m_pucBufferA)) ||
      RC_BAD(rc = f_allocAlignedBuffer(uiBufferSize, &m_pucBufferB))) {
    return rc;
  }
  m_pucFillBuf = m_pucBufferA;
  m_puiFillCount = &m_uiCountA;
  m_pucDrainBuf = m_pucBufferB;
  m_puiDrainCount = &m_uiCountB;
  if (RC_BAD(rc = startThreads())) {
    return rc;
  }
  m_bSetup = true;
  return TK_OK;
}

RCODE F_BackerStream::setup(TKUINT uiBufferSize, IF_BackupClient *pClient) {
  // The client pointers are tested as well as m_bSetup because a failed setupCommon leaves its
  // client set: such a stream cannot be set up again.
  if (m_bSetup || m_pBackupClient || m_pRestoreClient) {
    return TK_ERR_FAILURE;
  }
  if (!pClient) {
    return TK_ERR_INVALID_PARM;
  }
  m_pBackupClient = pClient;
  pClient->AddRef();
  return setupCommon(uiBufferSize);
}

RCODE F_BackerStream::setup(TKUINT uiBufferSize, IF_RestoreClient *pClient) {
  if (m_bSetup || m_pBackupClient || m_pRestoreClient) {
    return TK_ERR_FAILURE;
  }
  if (!pClient) {
    return TK_ERR_INVALID_PARM;
  }
  m_pRestoreClient = pClient;
  pClient->AddRef();
  return setupCommon(uiBufferSize);
}

RCODE F_BackerStream::startThreads() {
  RCODE rc;
  if (m_pThread) {
    return TK_ERR_FAILURE;
  }
  if (!m_pBackupClient && !m_pRestoreClient) {
    return TK_ERR_FAILURE;
  }
  // Both semaphores must exist before the thread starts, since its first act is to signal the idle
  // one.
  if (RC_BAD(rc = f_semCreate(&m_hGoSem)) || RC_BAD(rc = f_semCreate(&m_hIdleSem))) {
    f_semDestroy(&m_hGoSem);
    f_semDestroy(&m_hIdleSem);
    return rc;
  }
  m_rcThread = TK_OK;
  if (m_pBackupClient) {
    rc = f_threadCreate(&m_pThread, writeThread, "backup", 0, 0, this, nullptr, 0x4000);
  } else {
    rc = f_threadCreate(&m_pThread, readThread, "restore", 0, 0, this, nullptr, 0x4000);
  }
  if (RC_BAD(rc)) {
    m_pThread = nullptr;
    f_semDestroy(&m_hGoSem);
    f_semDestroy(&m_hIdleSem);
  }
  return rc;
}

// A waiting thread looks at the flag only once go is signalled. The write thread tests it after
// writing, so a buffer already handed over still goes to the client, while bytes left in the fill
// buffer are dropped unless flush ran first.
void F_BackerStream::shutdownThreads() {
  if (m_pThread) {
    m_pThread->setShutdownFlag();
    f_semSignal(m_hGoSem);
    f_threadDestroy(&m_pThread);
  }
  f_semDestroy(&m_hGoSem);
  f_semDestroy(&m_hIdleSem);
}

RCODE F_BackerStream::writeThread(IF_Thread *pThread) {
  F_BackerStream *pStream = static_cast<F_BackerStream *>(pThread->getParm1());
  RCODE rc = TK_OK;
  do {
    f_semSignal(pStream->m_hIdleSem);
    if (RC_BAD(rc = f_semWait(pStream->m_hGoSem, F_WAITFOREVER))) {
      break;
    }
    // The count is zero when shutdownThreads wakes the thread with nothing handed over; the client
    // is then not called.
    if (*pStream->m_puiDrainCount) {
      if (RC_BAD(rc = pStream->m_pBackupClient->WriteData(pStream->m_pucDrainBuf,
                                                          *pStream->m_puiDrainCount))) {
        break;
      }
      *pStream->m_puiDrainCount = 0;
    }
  } while (!pThread->getShutdownFlag());
  // The status is stored before the signal, so the caller that wakes reads the final value. This
  // last signal lets that caller learn of the failure instead of waiting for a thread that has
  // ended.
  pStream->m_rcThread = rc;
  f_semSignal(pStream->m_hIdleSem);
  return rc;
}

RCODE F_BackerStream::readThread(IF_Thread *pThread) {
  F_BackerStream *pStream = static_cast<F_BackerStream *>(pThread->getParm1());
  RCODE rc = TK_OK;
  for (;;) {
    f_semSignal(pStream->m_hIdleSem);
    if (RC_BAD(rc = f_semWait(pStream->m_hGoSem, F_WAITFOREVER)) || pThread->getShutdownFlag()) {
      break;
    }
    TKUINT uiRead = 0;
    // The count is stored before the status is tested, so bytes that arrive together with
    // TK_ERR_FILE_EOF are still delivered.
    rc = pStream->m_pRestoreClient->read(pStream->m_uiBufferSize, pStream->m_pucFillBuf, &uiRead);
    // A client that claims more than it was asked for is not believed.
    *pStream->m_puiFillCount = std::min(uiRead, pStream->m_uiBufferSize);
    if (RC_BAD(rc)) {
      break;
    }
  }
  pStream->m_rcThread = rc;
  f_semSignal(pStream->m_hIdleSem);
  return rc;
}

// Waiting on idle means the thread has finished its previous buffer, so an error from that buffer
// comes back one hand-over late. On an error nothing is swapped, except at the first
// TK_ERR_FILE_EOF, where the swap is done and the status returned too.
RCODE F_BackerStream::signalThread() {
  if (!m_pThread) {
    return TK_ERR_FAILURE;
  }
  RCODE rc = f_semWait(m_hIdleSem, F_WAITFOREVER);
  if (RC_BAD(rc)) {
    return rc;
  }
  rc = m_rcThread;
  if (RC_BAD(rc)) {
    if (rc != TK_ERR_FILE_EOF || m_bEndSeen) {
      // The thread has ended: later waits must not block.
      f_semSignal(m_hIdleSem);
      return rc;
    }
    // The end of the input: the last buffer it filled is handed over once.
    m_bEndSeen = true;
  }
  std::swap(m_pucFillBuf, m_pucDrainBuf);
  std::swap(m_puiFillCount, m_puiDrainCount);
  *m_puiFillCount = 0;
  if (m_bEndSeen) {
    // At the end no thread is left to take a go signal. Idle is signalled instead, so the next
    // call returns TK_ERR_FILE_EOF at once without swapping.
    f_semSignal(m_hIdleSem);
  } else {
    f_semSignal(m_hGoSem);
  }
  return rc;
}

// The bytes are copied, so the caller may reuse pvData at once. The count returned tells what was
// buffered, not what the client has taken; a client failure shows up at a later hand-over or in
// flush.
RCODE F_BackerStream::write(TKUINT uiLength, const void *pvData, TKUINT *puiBytesWritten) {
  RCODE rc = TK_OK;
  const TKBYTE *puc = static_cast<const TKBYTE *>(pvData);
  TKUINT uiDone = 0;
  if (!m_pBackupClient || !m_bSetup) {
    rc = TK_ERR_ILLEGAL_OP;
    goto Exit;
  }
  while (uiDone < uiLength) {
    // With a buffer of S bytes holding S - 10, a write of 30 copies 10, hands the buffer over,
    // then copies 20 into the other one.
    const TKUINT uiCopy = std::min(uiLength - uiDone, m_uiBufferSize - *m_puiFillCount);
    memcpy(m_pucFillBuf + *m_puiFillCount, puc + uiDone, uiCopy);
    *m_puiFillCount += uiCopy;
    uiDone += uiCopy;
    m_ui64Total += uiCopy;
    if (*m_puiFillCount == m_uiBufferSize && RC_BAD(rc = signalThread())) {
      break;
    }
  }
Exit:
  if (puiBytesWritten) {
    *puiBytesWritten = uiDone;
  }
  return rc;
}

RCODE F_BackerStream::flush() {
  RCODE rc;
  if (!m_pBackupClient || !m_pThread) {
    return TK_OK;
  }
  if (*m_puiFillCount && RC_BAD(rc = signalThread())) {
    return rc;
  }
  // Idle comes back only when the thread has dealt with the last buffer, so its status now covers
  // all data. The signal is then restored for the next hand-over, which waits on it again.
  if (RC_BAD(rc = f_semWait(m_hIdleSem, F_WAITFOREVER))) {
    return rc;
  }
  rc = m_rcThread;
  f_semSignal(m_hIdleSem);
  return rc;
}

RCODE F_BackerStream::read(TKUINT uiLength, void *pvBuffer, TKUINT *puiBytesRead) {
  RCODE rc = TK_OK;
  TKBYTE *puc = static_cast<TKBYTE *>(pvBuffer);
  TKUINT uiDone = 0;
  if (!m_pRestoreClient || !m_bSetup) {
    rc = TK_ERR_ILLEGAL_OP;
    goto Exit;
  }
  if (m_bFirstRead) {
    m_bFirstRead = false;
    // The thread's first idle signal says only that it is ready, so this hand-over swaps two empty
    // buffers and starts the first read.
    if (RC_BAD(rc = signalThread())) {
      goto Exit;
    }
    // The first start filled one buffer; this one takes it and starts the
    // next read.
    if (RC_BAD(rc = signalThread()) && rc != TK_ERR_FILE_EOF) {
      goto Exit;
    }
    rc = TK_OK;
  }
  while (uiDone < uiLength) {
    // If 100 bytes remain before the end, a read of 60 returns 60; a second read of 60 copies 40
    // and returns TK_ERR_FILE_EOF with a count of 40.
    if (m_uiReadOffset == *m_puiDrainCount) {
      if (m_bEndSeen) {
        // Every byte before the end was delivered.
        rc = TK_ERR_FILE_EOF;
        break;
      }
      m_uiReadOffset = 0;
      if (RC_BAD(rc = signalThread())) {
        if (rc != TK_ERR_FILE_EOF) {
          break;
        }
        rc = TK_OK;
      }
      // The buffer just taken may be empty, so the tests are made again before anything is copied.
      continue;
    }
    const TKUINT uiCopy = std::min(uiLength - uiDone, *m_puiDrainCount - m_uiReadOffset);
    memcpy(puc + uiDone, m_pucDrainBuf + m_uiReadOffset, uiCopy);
    m_uiReadOffset += uiCopy;
    uiDone += uiCopy;
  }
  m_ui64Total += uiDone;
Exit:
  if (puiBytesRead) {
    *puiBytesRead = uiDone;
  }
  return rc;
}
