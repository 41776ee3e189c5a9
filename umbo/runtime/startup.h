// UMBO start-up and shutdown: the reference-counted start of the toolkit,
// the process-wide singletons it builds and their accessors, and the
// object reference tracker kept for debugging.
#ifndef UMBO_RUNTIME_STARTUP_H
#define UMBO_RUNTIME_STARTUP_H

#include "umbo/base/base.h"
#include "umbo/base/services.h"
#include "umbo/base/sync.h"
#include "umbo/btree/blkhdr.h"

class IF_FileHdl;
class IF_FileSystem;
class IF_ThreadMgr;
class IF_XML;

// ---------------------------------------------------------------------------
// Start-up and shutdown
//
// Both run under one process-wide mutex held for the whole sequence, so a
// caller that gets 0 from umboStartup always finds every singleton built,
// and a shutdown never tears down what another thread is building. A
// start-up step must not start the toolkit itself.
// ---------------------------------------------------------------------------

// Number of successful start-ups not yet matched by a shutdown.
extern TKINT32 gv_startupCount;

// Counts one start-up. The first builds, in order: the character mapping
// tables, the block-header offset check, the file system, the list of
// available asynchronous-I/O clients, the thread manager, the shared random
// generator, the CRC table and fast checksum, the XML object, the kernel
// version and maximum file size, and the logger mutex. A failing step stops
// the toolkit again (everything built is released and the count is back at
// 0) and its status is returned: TK_ERR_MEM, TK_ERR_MUTEX_CREATE,
// TK_ERR_STRUCT_OFFSET, TK_ERR_FAILURE (mapping tables already built
// outside start-up) or the file system's and thread manager's own codes.
// Later start-ups return 0 at once.
RCODE umboStartup();

// Drops one start-up. The last releases, in order: the thread manager
// (waiting for its threads), the asynchronous-I/O clients, the file system,
// the CRC table, the XML object, the logger (its client and mutex), the
// random generator and the mapping tables. The raised data limit, the
// kernel version and the fast-checksum setting stay. Nothing happens while
// the count is 0.
void umboShutdown();

// The singletons without a reference added (null while stopped):
// f_getFileSysPtr, f_getThreadMgrPtr and f_getXmlObjPtr are declared with
// the file system, the thread manager and the XML object; the largest file
// size (f_getMaxFileSize) and the open descriptors' count with the files.

// The thread manager with one reference added (the caller releases it).
// Always 0; requires a started toolkit. (AmbGetXMLObject is declared with
// the XML object.)
UMBO_API RCODE AmbGetThreadMgr(IF_ThreadMgr **ppThreadMgr);

// ---------------------------------------------------------------------------
// Reference tracker
//
// Records who holds references on objects (the object's address and the
// address of the holder's reference) so that references never released can
// be listed. Constructed directly (f_new F_ObjRefTracker) and then set up.
// Every call may come from any thread; the list is guarded by the tracker's
// mutex.
//
// With the log-to-file flag, messages go to the file named by the tracker's
// name in upper case with ".OTL" appended, in the working directory,
// appended at its end (it is created when missing); each message is
// followed by a line feed, and error messages begin with "Error: ".
// Without the flag nothing is written.
// ---------------------------------------------------------------------------

class F_ObjRefTracker;

// Writes the text for one call-stack address into the output (at most
// uiOutStringLen bytes including the NUL).
typedef void (*F_ADDR_FMT_HOOK)(F_ObjRefTracker *pRefTracker, void *pAddress, TKBYTE *pszOutString,
                                TKUINT uiOutStringLen, void *pvUserData);

class F_TrackingRecord;

class UMBO_API F_ObjRefTracker : public F_Object {
public:
  F_ObjRefTracker();
  // Releases every record still held, the file system and the mutex.
  ~F_ObjRefTracker() override;

  // Creates the mutex (its status is returned) and the list (TK_ERR_MEM);
  // with bLogToFile takes a reference on the process's file system (the
  // toolkit must be started). A name longer than 63 characters (or none)
  // is replaced by "OBJTRCK". Set up once.
  RCODE setup(const char *pszObjName, bool bLogToFile);

  // Records one reference. Nothing happens before set-up or for a null
  // object. When the record cannot be allocated, the reference stays
  // untracked and two error lines are logged.
  void trackRef(void *pReferenceObject, void *pReferenceAddr);

  // Forgets the first record of that object and reference. Nothing happens
  // before set-up or for a null object. A reference that was not tracked
  // logs two error lines.
  void untrackRef(void *pReferenceObject, void *pReferenceAddr);

  // Reports and forgets every record still held, and stores their number
  // (0 when the log file cannot be opened, created or sized; the records
  // then stay). The report names the tracker, then gives a line per record
  // with the object, the reference and the thread id.
  void checkForUnreleasedRefs(TKUINT *puiCount);

  // The formatter for call-stack addresses in the report; without one an
  // address prints as "0x%08x" of its low 32 bits.
  void setAddressFormatter(F_ADDR_FMT_HOOK fnFormatter, void *pvUserData);

private:
  bool openLogFile(IF_FileHdl **ppFileHdl, TKUINT64 *pui64Pos);
  void closeLogFile(IF_FileHdl **ppFileHdl);
  RCODE logMessage(const char *pszMessage, IF_FileHdl *pFileHdl, TKUINT64 *pui64Pos);
  void logError(const char *pszError);
  void formatAddress(void *pAddress, char *pszOut, TKUINT uiOutLen);

  F_MUTEX m_hMutex;
  F_ListManager *m_pListManager;
  F_ListNode m_listHead;
  char m_szObjName[64];
  IF_FileSystem *m_pFileSystem;
  F_ADDR_FMT_HOOK m_fnAddrFmtHook;
  void *m_pvAddrFmtHookData;
  char m_szLogPath[72];
};

#endif // UMBO_RUNTIME_STARTUP_H
