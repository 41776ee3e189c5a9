// The process-wide logger slot: an optional caller-supplied logger that hands
// out one message object per log message.
#include "umbo/base/log.h"

IF_LoggerClient *gv_pLogger = nullptr;
F_MUTEX gv_hLoggerMutex = F_MUTEX_NULL;
TKUINT gv_uiPendingLogMessages = 0;

// Before toolkit start-up (or after shutdown) there is no mutex; nothing can
// run concurrently with start-up then, so the slot is used unlocked.
static void lockLogger() {
  if (gv_hLoggerMutex != F_MUTEX_NULL) {
    f_mutexLock(gv_hLoggerMutex);
  }
}

static void unlockLogger() {
  if (gv_hLoggerMutex != F_MUTEX_NULL) {
    f_mutexUnlock(gv_hLoggerMutex);
  }
}

RCODE f_loggerInit() {
  if (gv_hLoggerMutex != F_MUTEX_NULL) {
    return 0;
  }
  return f_mutexCreate(&gv_hLoggerMutex);
}

void f_loggerShutdown() {
  lockLogger();
  IF_LoggerClient *pOld = gv_pLogger;
  gv_pLogger = nullptr;
  unlockLogger();
  if (pOld) {
    pOld->Release();
  }
  f_mutexDestroy(&gv_hLoggerMutex);
}

void f_setLoggerClient(IF_LoggerClient *pLogger) {
  if (pLogger) {
    pLogger->AddRef();
  }
  lockLogger();
  IF_LoggerClient *pOld = gv_pLogger;
  gv_pLogger = pLogger;
  unlockLogger();
  // Released outside the mutex: a logger's destructor may well log.
  if (pOld) {
    pOld->Release();
  }
}

IF_LogMessageClient *f_beginLogMessage(TKUINT uiMsgType, TKUINT uiSeverity) {
  IF_LogMessageClient *pMsg = nullptr;
  lockLogger();
  if (gv_pLogger) {
    pMsg = gv_pLogger->beginMessage(uiMsgType, uiSeverity);
    if (pMsg) {
      gv_uiPendingLogMessages++;
    }
  }
  unlockLogger();
  return pMsg;
}

void f_endLogMessage(IF_LogMessageClient **ppLogMessage) {
  if (!*ppLogMessage) {
    return;
  }
  lockLogger();
  (*ppLogMessage)->endMessage();
  (*ppLogMessage)->Release();
  *ppLogMessage = nullptr;
  gv_uiPendingLogMessages--;
  unlockLogger();
}

void f_logError(RCODE rc, const char *pszDoing, const char *pszFileName, TKINT iLineNumber) {
  IF_LogMessageClient *pMsg = f_beginLogMessage(0, 2);
  if (!pMsg) {
    return;
  }
  pMsg->changeColor(static_cast<eColorType>(14), static_cast<eColorType>(0));
  if (pszFileName) {
    f_logPrintf(pMsg, "Error %s: %e, File=%s, Line=%d.", pszDoing, static_cast<unsigned int>(rc),
                pszFileName, static_cast<int>(iLineNumber));
  } else {
    f_logPrintf(pMsg, "Error %s: %e.", pszDoing, static_cast<unsigned int>(rc));
  }
  f_endLogMessage(&pMsg);
}
