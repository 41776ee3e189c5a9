// The object reference tracker: records who holds references on objects and
// lists the ones never released.
#include <string.h>

#include "umbo/base/log.h"
#include "umbo/files/file.h"
#include "umbo/runtime/startup.h"
#include "umbo/threads/thread.h"

// Keeps one linked list of object and reference address pairs and reports the pairs left in it.
// setup must run first, since it builds the mutex and the list; trackRef then appends a record,
// untrackRef takes the first match out, and checkForUnreleasedRefs drains the rest into the log.
// Walks and changes of the list in these three run under m_hMutex. Log output passes through
// openLogFile, logMessage and closeLogFile, with the caller carrying the write position from one
// message to the next.
#define TRACKER_STACK_DEPTH 21

// One tracked reference. The stack is kept for the report's layout; no
// capture fills it, so it stays empty.
class F_TrackingRecord : public F_ListItem {
public:
  // The thread id is that of the constructing thread, so the report names the thread that called
  // trackRef.
  F_TrackingRecord(void *pReferenceObject, void *pReferenceAddr)
      : m_pReferenceObject(pReferenceObject), m_pReferenceAddr(pReferenceAddr),
        m_threadId(f_threadId()) {
    // The report stops at the first null entry, so a zeroed stack prints no address lines.
    memset(m_stack, 0, sizeof(m_stack));
    memset(&m_listNode, 0, sizeof(m_listNode));
  }

  void *m_pReferenceObject;
  void *m_pReferenceAddr;
  F_THREAD_ID m_threadId;
  void *m_stack[TRACKER_STACK_DEPTH];
  F_ListNode m_listNode; // this record's place on the tracker's one list
};

namespace {

// Keeps the lower half of a 64-bit address: 0x7F0012345678 prints as 12345678. Two addresses may
// therefore look alike in the log, while untrackRef compares the full pointers.
TKUINT32 low32(const void *pv) {
  return (TKUINT32)(uintptr_t)pv;
}

} // namespace

F_ObjRefTracker::F_ObjRefTracker()
    : m_hMutex(F_MUTEX_NULL), m_pListManager(nullptr), m_pFileSystem(nullptr),
      m_fnAddrFmtHook(nullptr), m_pvAddrFmtHookData(nullptr) {
  // A null pNextItem in the head is what ends the walks over an empty list.
  memset(&m_listHead, 0, sizeof(m_listHead));
  m_szObjName[0] = 0;
  m_szLogPath[0] = 0;
}

// No lock is taken here, so no other thread may still be using the tracker.
F_ObjRefTracker::~F_ObjRefTracker() {
  if (m_pListManager) {
    m_pListManager->clearList();
    m_pListManager->Release();
    m_pListManager = nullptr;
  }
  if (m_pFileSystem) {
    m_pFileSystem->Release();
    m_pFileSystem = nullptr;
  }
  f_mutexDestroy(&m_hMutex);
}

RCODE F_ObjRefTracker::setup(const char *pszObjName, bool bLogToFile) {
  RCODE rc;

  // A list manager marks a finished set-up; the test comes first so that a second call leaves the
  // mutex in use alone.
  if (m_pListManager) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (RC_BAD(rc = f_mutexCreate(&m_hMutex))) {
    return rc;
  }
  m_pListManager = f_new F_ListManager(&m_listHead, 1);
  if (!m_pListManager) {
    // Undone so that a failed set-up leaves no mutex behind and setup can be called again.
    f_mutexDestroy(&m_hMutex);
    return TK_ERR_MEM;
  }
  if (bLogToFile) {
    // The accessor adds no reference, so the tracker takes its own and the destructor gives it
    // back. A null result leaves the tracker working without a log.
    m_pFileSystem = f_getFileSysPtr();
    if (m_pFileSystem) {
      m_pFileSystem->AddRef();
    }
  }
  // 63 characters and the NUL fill the 64-byte name exactly; a 64th character brings in the
  // default.
  if (!pszObjName || strlen(pszObjName) > sizeof(m_szObjName) - 1) {
    pszObjName = "OBJTRCK";
  }
  strcpy(m_szObjName, pszObjName);
  // The name keeps its case for the report heading and only the path is raised: "cache" logs to
  // "CACHE.OTL". The longest path takes 63 + 4 + 1 = 68 of the 72 bytes.
  strcpy(m_szLogPath, m_szObjName);
  f_strupr(m_szLogPath);
  strcat(m_szLogPath, ".OTL");
  return TK_OK;
}

void F_ObjRefTracker::setAddressFormatter(F_ADDR_FMT_HOOK fnFormatter, void *pvUserData) {
  m_fnAddrFmtHook = fnFormatter;
  m_pvAddrFmtHookData = pvUserData;
}

void F_ObjRefTracker::trackRef(void *pReferenceObject, void *pReferenceAddr) {
  if (!m_pListManager || !pReferenceObject) {
    return;
  }
  F_TrackingRecord *pRecord = f_new F_TrackingRecord(pReferenceObject, pReferenceAddr);
  if (!pRecord) {
    char szMsg[128];
    logError("trackRef: Insufficient memory to allocate tracking record");
    f_snprintf(szMsg, sizeof(szMsg), "\treference %x.%x will not be tracked",
               low32(pReferenceObject), low32(pReferenceAddr));
    logError(szMsg);
    return;
  }
  // The record carries its own list node, so linking it needs no further allocation. This runs
  // before the lock because no other thread can see the record yet.
  pRecord->setup(m_pListManager, &pRecord->m_listNode, 1);
  f_mutexLock(m_hMutex);
  m_pListManager->insertLast(0, pRecord);
  f_mutexUnlock(m_hMutex);
  // The list holds the record now.
  pRecord->Release();
}

void F_ObjRefTracker::untrackRef(void *pReferenceObject, void *pReferenceAddr) {
  bool bFound = false;

  if (!m_pListManager || !pReferenceObject) {
    return;
  }
  f_mutexLock(m_hMutex);
  // A pair tracked twice has two records, and each call drops the older one, since trackRef
  // appends at the end.
  for (F_TrackingRecord *pRecord = static_cast<F_TrackingRecord *>(m_listHead.pNextItem); pRecord;
       pRecord = static_cast<F_TrackingRecord *>(pRecord->m_listNode.pNextItem)) {
    if (pRecord->m_pReferenceObject == pReferenceObject &&
        pRecord->m_pReferenceAddr == pReferenceAddr) {
      // The list may hold the last reference, so the record's node must not be read after this;
      // the loop has to stop here.
      m_pListManager->removeItem(0, pRecord);
      bFound = true;
      break;
    }
  }
  f_mutexUnlock(m_hMutex);

  // Logged after the mutex is released, so that file access does not hold up other threads.
  if (!bFound) {
    char szMsg[128];
    f_snprintf(szMsg, sizeof(szMsg), "untrackRef: Reference %x.%x was not tracked",
               low32(pReferenceObject), low32(pReferenceAddr));
    logError(szMsg);
    logError("\tModify code to track this reference");
  }
}

// Needs m_pFileSystem, which both callers test. Only a missing file leads to a create; another
// open error fails the call. The position starts at the file's size, so the first write lands
// behind the existing text.
bool F_ObjRefTracker::openLogFile(IF_FileHdl **ppFileHdl, TKUINT64 *pui64Pos) {
  RCODE rc = m_pFileSystem->openFile(m_szLogPath, TK_OPEN_READ_WRITE, ppFileHdl);
  if (rc == TK_ERR_PATH_NOT_FOUND) {
    rc = m_pFileSystem->createFile(m_szLogPath, TK_OPEN_READ_WRITE, ppFileHdl);
  }
  if (RC_BAD(rc)) {
    *ppFileHdl = nullptr;
    return false;
  }
  if (RC_BAD((*ppFileHdl)->size(pui64Pos))) {
    // Closing here keeps the rule that a false return leaves a null handle.
    closeLogFile(ppFileHdl);
    return false;
  }
  return true;
}

void F_ObjRefTracker::closeLogFile(IF_FileHdl **ppFileHdl) {
  if (*ppFileHdl) {
    (*ppFileHdl)->closeFile();
    (*ppFileHdl)->Release();
    *ppFileHdl = nullptr;
  }
}

// Writes the message and a line feed at *pui64Pos of the open log file and
// moves the position on.
RCODE F_ObjRefTracker::logMessage(const char *pszMessage, IF_FileHdl *pFileHdl,
                                  TKUINT64 *pui64Pos) {
  RCODE rc;
  TKUINT uiWritten = 0;
  const TKUINT uiLen = strlen(pszMessage);

  if (uiLen) {
    // The position moves by the bytes really written, even on an error. "abc" at 100 puts the line
    // feed at 103 and leaves the position at 104.
    rc = pFileHdl->write(*pui64Pos, uiLen, pszMessage, &uiWritten);
    *pui64Pos += uiWritten;
    if (RC_BAD(rc)) {
      return rc;
    }
  }
  rc = pFileHdl->write(*pui64Pos, 1, "\n", &uiWritten);
  *pui64Pos += uiWritten;
  return rc;
}

// An error outside a report: appended to the log file, which is opened (or
// created) for the purpose.
void F_ObjRefTracker::logError(const char *pszError) {
  char szMsg[256];
  IF_FileHdl *pFileHdl = nullptr;
  TKUINT64 ui64Pos = 0;

  if (!m_pFileSystem || !openLogFile(&pFileHdl, &ui64Pos)) {
    return;
  }
  f_snprintf(szMsg, sizeof(szMsg), "Error: %s", pszError);
  // The status is dropped, so a failed log write does not reach the caller of trackRef or
  // untrackRef.
  logMessage(szMsg, pFileHdl, &ui64Pos);
  closeLogFile(&pFileHdl);
}

void F_ObjRefTracker::formatAddress(void *pAddress, char *pszOut, TKUINT uiOutLen) {
  if (m_fnAddrFmtHook) {
    // An empty string is set first in case the hook writes nothing, and the last byte is forced to
    // NUL in case it fills the buffer. uiOutLen must be at least 1.
    pszOut[0] = 0;
    m_fnAddrFmtHook(this, pAddress, reinterpret_cast<TKBYTE *>(pszOut), uiOutLen,
                    m_pvAddrFmtHookData);
    pszOut[uiOutLen - 1] = 0;
  } else {
    f_snprintf(pszOut, uiOutLen, "0x%08x", low32(pAddress));
  }
}

void F_ObjRefTracker::checkForUnreleasedRefs(TKUINT *puiCount) {
  TKUINT uiCount = 0;
  IF_FileHdl *pFileHdl = nullptr;
  TKUINT64 ui64Pos = 0;
  char szMsg[256];
  char szAddr[128];

  if (!m_pListManager) {
    logError("checkForUnreleasedReferences: Reference tracking was not initialized");
    goto Exit;
  }
  // Opened before any record is touched, so a failure loses none. Without a file system the handle
  // stays null and the records are only counted and removed.
  if (m_pFileSystem && !openLogFile(&pFileHdl, &ui64Pos)) {
    goto Exit;
  }

  f_mutexLock(m_hMutex);
  // Takes the head each time; removing it brings the next record forward, until the list is empty.
  while (m_listHead.pNextItem) {
    F_TrackingRecord *pRecord = static_cast<F_TrackingRecord *>(m_listHead.pNextItem);
    RCODE rc = TK_OK;

    if (pFileHdl) {
      // The heading waits for the first record, so a check that finds nothing writes no text.
      if (!uiCount) {
        f_snprintf(szMsg, sizeof(szMsg), "Unreleased references of type [%s]\n", m_szObjName);
        rc = logMessage(szMsg, pFileHdl, &ui64Pos);
      }
      if (RC_OK(rc)) {
        rc = logMessage(" ", pFileHdl, &ui64Pos);
      }
      if (RC_OK(rc)) {
        // The thread id is printed whole.
        f_snprintf(szMsg, sizeof(szMsg), "    Unreleased reference (%X.%X) from thread: %lX\n",
                   low32(pRecord->m_pReferenceObject), low32(pRecord->m_pReferenceAddr),
                   (TKUINT64)pRecord->m_threadId);
        rc = logMessage(szMsg, pFileHdl, &ui64Pos);
      }
      for (TKUINT uiLoop = 0; RC_OK(rc) && uiLoop < TRACKER_STACK_DEPTH && pRecord->m_stack[uiLoop];
           uiLoop++) {
        formatAddress(pRecord->m_stack[uiLoop], szAddr, sizeof(szAddr));
        f_snprintf(szMsg, sizeof(szMsg), "        %-45.45s [addr = %8.8x]\n", szAddr,
                   low32(pRecord->m_stack[uiLoop]));
        rc = logMessage(szMsg, pFileHdl, &ui64Pos);
      }
    }
    // A record counts and goes even when its write failed, and then the loop ends. With three
    // records and a failure on the second, the count is 2 and the third stays for a later check.
    uiCount++;
    m_pListManager->removeItem(0, pRecord);
    if (RC_BAD(rc)) {
      break;
    }
  }
  f_mutexUnlock(m_hMutex);
  closeLogFile(&pFileHdl);

Exit:
  if (puiCount) {
    *puiCount = uiCount;
  }
}
