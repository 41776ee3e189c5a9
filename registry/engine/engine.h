// The registry engine's internal declarations: the schema, key paths and
// the key query, the text forms of values, the database handle pool, the
// open-key table with its handle numbers, the operation frame, the log sink
// and the clock seams. Only the engine's own files and its tests include
// this header; the daemon and the client code see regengine.h alone.
//
// Locking: engineMutex guards the pool's lists and counts and the open-key
// table. It is held for list and table work and while a new pooled handle
// is opened, never across a registry operation's transaction.
#ifndef CV_REGISTRY_ENGINE_ENGINE_H
#define CV_REGISTRY_ENGINE_ENGINE_H

#include "ambrox/ambrox.h"
#include "ks_base.h"
#include "smartptr.h"
#include "umbo/base/walkguard.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

static_assert(sizeof(unsigned long) == 8, "handle numbers need 64 bits");
static_assert(sizeof(HANDLE) == 8, "handles carry 64-bit numbers");

struct RegToolCallbacks; // regengine.h

namespace regengine {

// ===========================================================================
// Status words
// ===========================================================================

constexpr KSSTATUS Word(UINT32 code) {
  return KsStatusMake(KS_SEVERITY_ERROR, KS_FACILITY_REGISTRY, code);
}

// The predefined roots.
constexpr unsigned long kClassesRootHandle = 0x80000000ul;
constexpr unsigned long kCurrentUserRootHandle = 0x80000001ul;
constexpr unsigned long kLocalMachineRootHandle = 0x80000002ul;
inline bool IsRootHandle(unsigned long h) {
  return h == kClassesRootHandle || h == kCurrentUserRootHandle || h == kLocalMachineRootHandle;
}
inline unsigned long HandleNumber(HANDLE h) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h));
}
inline HANDLE ToHandle(unsigned long v) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v));
}

// ===========================================================================
// Log sink and clock seams (log.cpp)
// ===========================================================================

// Formats one line and hands it to the message callback of the tool call
// that runs (ToolLineRoute), else to the line sink (regengine.h), else to
// syslog at LOG_INFO; and to the capture when a test installed one. Lines
// longer than 1023 bytes are cut. Never allocates.
void EngineLog(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
void EngineLogV(const char *pszFormat, va_list args);

// Test hook: every engine line also goes to fn (with its context), and
// then not to syslog; null restores syslog. The capture runs on the logging
// thread and must be thread-safe.
typedef void (*EngineLogCapture)(void *pvContext, const char *pszLine);
void SetEngineLogCapture(EngineLogCapture fn, void *pvContext);

// Makes the database engine's messages (a walk that met damage and where
// it stopped, a database that must be closed and why, its error lines)
// engine lines, "CVRegEng -database- <message>". The logger is the
// process's one database system's (setLogger): every start of a system
// installs it again. Without memory for it the messages stay unlogged.
void InstallDbLogger(IF_DbSystem *pSystem);

// For its life, every engine line, from any thread, goes to the message
// callback of pCallbacks as REG_TOOL_ENGINE_LINE (without its line end) if
// it has one, instead of the sink or syslog: a tool call (RegTool*) holds
// one, so that what the engines log while it works reaches the tool's
// user. Scopes nest; the callbacks must outlive the object.
class ToolLineRoute {
public:
  explicit ToolLineRoute(const RegToolCallbacks *pCallbacks);
  ~ToolLineRoute();
  ToolLineRoute(const ToolLineRoute &) = delete;
  ToolLineRoute &operator=(const ToolLineRoute &) = delete;

private:
  const RegToolCallbacks *m_pPrevious;
};

// Seconds that lastwritetime records (time()); test seam: null restores.
typedef time_t (*WallClockFn)();
time_t EngineTime();
void SetWallClockSeam(WallClockFn fn);

// Boot clock of the handle rule (CLOCK_BOOTTIME in nanoseconds); test seam:
// null restores.
typedef uint64_t (*BootClockFn)();
uint64_t EngineBootClock();
void SetBootClockSeam(BootClockFn fn);

// ===========================================================================
// Schema (paths.cpp)
// ===========================================================================

// Definition numbers, looked up by name at start and kept for the life of
// the process.
extern TKUINT uiKeyElementDef;
extern TKUINT uiKvalElementDef;
extern TKUINT uiValueElementDef;
extern TKUINT uiNameAttrDef;
extern TKUINT uiTypeAttrDef;
extern TKUINT uiLastWriteTimeAttrDef;

// Names of the definitions, in the order start-up looks them up.
inline constexpr const char *kKeyElementName = "key";
inline constexpr const char *kKvalElementName = "kval";
inline constexpr const char *kValueElementName = "value";
inline constexpr const char *kNameAttrName = "name";
inline constexpr const char *kTypeAttrName = "type";
inline constexpr const char *kLastWriteTimeAttrName = "lastwritetime";

inline constexpr TKUINT kRegistryCollection = 0xFFFE;
inline constexpr const char *kLocalMachineRootName = "HKEY_LOCAL_MACHINE";
inline constexpr const char *kClassesRootName = "HKEY_CLASSES_ROOT";

// Buffers of the stored texts: lastwritetime (18 bytes, "%#llx"), the type
// word (10 characters and a NUL), the number forms.
inline constexpr size_t kLastWriteTimeBufSize = 18;
inline constexpr size_t kTypeWordBufSize = 11;
inline constexpr size_t kUint32TextMax = 10;
inline constexpr size_t kUint64TextMax = 18;
// Largest binary value in bytes.
inline constexpr UINT32 kMaxBinaryBytes = 1024;

// ===========================================================================
// Key paths and the key query (paths.cpp)
// ===========================================================================

// One string per path component, the first being the root key's name.
// Strings are allocated with new[] and owned by the list's user.
typedef std::vector<char *> StringList;

// Appends the components of pPath (split at every backslash, empty ones
// dropped, otherwise taken as they are). Throws std::bad_alloc; the
// components appended before a failure stay on the list for the caller to
// free.
void ComponentisePath(const char *pPath, StringList &pathComponents);

// Deletes every string of the list and empties it.
void FreeStringListComponents(StringList &stringList);

// Appends a deep copy of each string of src to dst. Throws std::bad_alloc
// (the copies made so far stay on dst).
void CopyStringList(const StringList &src, StringList &dst);

// Adds the six steps of each component to pQuery: the first component's key
// step on the root axis, every later one on the child axis, each with a
// bracketed case-insensitive equality on the name attribute; a '*' of a
// component is escaped so that names match exactly. A failed step logs its
// text and throws std::bad_alloc.
void SetupKeyQuery(StringList &keyPath, IF_Query *pQuery);
// The same for the first numberOfElements components.
void SetupKeyQueryLimited(StringList &keyPath, size_t numberOfElements, IF_Query *pQuery);

// ===========================================================================
// Text forms of values (textforms.cpp)
// ===========================================================================

// Type words of the five value types ("binary", "uint32", "string",
// "mstring", "uint64"); null for another type.
const char *TypeWordOf(UINT32 type);
// The type of a stored type word; false for a word not in the table.
bool TypeOfWord(const char *pszWord, UINT32 *pType);

// Writes byteCount bytes as lower-case hexadecimal digit pairs, high nibble
// first, and a NUL. The buffer must hold 2 * byteCount + 1 bytes; false
// (nothing written) when bufferLength is smaller.
bool BinaryToStr(char *pszBuffer, size_t bufferLength, const void *pvBytes, UINT32 byteCount);

// Converts at most count digit pairs of pszText (either case) into bytes.
// Stops at a NUL or at the first character that is not a hexadecimal digit;
// a half-converted byte is not counted. Returns the whole bytes written.
UINT32 StrToBinary(void *pvBytes, const char *pszText, UINT32 count);

// Number texts: "%#x" and "%#llx" (lower-case hexadecimal with "0x", "0" for
// zero). The buffers hold kUint32TextMax + 1 and kUint64TextMax + 1 bytes.
void Uint32ToText(UINT32 value, char *pszBuffer);
void Uint64ToText(UINT64 value, char *pszBuffer);
// Base detection as strtoul/strtoull with base 0 ("0x" hexadecimal, a
// leading "0" octal, else decimal).
UINT32 TextToUint32(const char *pszText);
UINT64 TextToUint64(const char *pszText);

// The lastwritetime text of a time: "%#llx" into an 18-byte buffer.
void LastWriteTimeText(time_t seconds, char (&buffer)[kLastWriteTimeBufSize]);
// Reads an element's lastwritetime (18-byte zeroed buffer, base detection);
// 0 when it cannot be read. A read that failed because the database is
// damaged or must be closed stores that status in *pFailure (when given):
// the caller must fail rather than report a time of 0.
UINT64 ReadLastWriteTime(IF_Db *pDb, IF_DOMNode *pKeyNode, RCODE *pFailure = nullptr);

// ===========================================================================
// Database handle pool (pool.cpp)
// ===========================================================================

// The database system object and the registry database path, set by the
// engine's start and cleared by its stop.
extern IF_DbSystem *pDbSystem;
extern char *pSysRegName;

// Guards the pool and the open-key table. Created at static initialisation,
// so it exists before any start and survives every stop.
extern pthread_mutex_t engineMutex;

// Set once by the engine's stop; never cleared.
extern std::atomic<bool> terminating;

inline constexpr int beginDbObjs = 1;
inline constexpr int growDbObjs = 1;
inline constexpr int maxDbObjs = 10;

// Live-object counters.
extern std::atomic<int> numDbObjHolderObjects;
extern std::atomic<int> numAvailableDbObjHolderWaiterObjects;
extern std::atomic<int> numOpenKeyObjects;

// One open handle on the registry database. Destroying it releases the
// handle and counts the holder out.
struct DbObjHolder {
  DbObjHolder();
  ~DbObjHolder();
  DbObjHolder(const DbObjHolder &) = delete;
  DbObjHolder &operator=(const DbObjHolder &) = delete;
  IF_Db *m_pDb = nullptr;
  // The pool's generation it was opened in (see RetireDbObjHolders).
  uint64_t m_generation = 0;
};

// One waiting thread's record, on its stack. The constructor throws
// std::bad_alloc when the condition cannot be initialised.
struct AvailableDbObjHolderWaiter {
  AvailableDbObjHolderWaiter();
  ~AvailableDbObjHolderWaiter();
  AvailableDbObjHolderWaiter(const AvailableDbObjHolderWaiter &) = delete;
  AvailableDbObjHolderWaiter &operator=(const AvailableDbObjHolderWaiter &) = delete;
  pthread_cond_t m_condition;
  DbObjHolder *m_pDbObjHolder = nullptr;
};

// Opens the first beginDbObjs holders on pSysRegName with pDbSystem and
// marks the engine started: 0, or the open's database status (nothing
// kept, the engine stays stopped). Logs as the engine's start does.
RCODE InitDbObjHolders();

// Lends a holder: an idle one, a new one while fewer than maxDbObjs exist,
// else the first one returned (waiters are served in arrival order). While
// holders of a retired generation are still lent, no holder is opened: the
// caller waits until the last of them has come back (and been closed),
// then opens the database afresh, which runs the engine's recovery. NULL
// when the engine is not started or is terminating, when a waiter cannot
// be set up, or when no holder can be opened and none is lent (a failed
// open after a retirement is logged, at most once a minute while its
// status stays the same, and tried again by the next borrow).
DbObjHolder *ObtainAvailableDbObjHolder();

// Gives a borrowed holder back: to the oldest waiter, else to the idle
// list; closed when the engine is stopping or its generation was retired.
void MakeAvailDbObjHolder(DbObjHolder *pDbObjHolder);

// The database of pDbObjHolder must be closed and opened again (it refuses
// every call with DB_ERR_MUST_CLOSE_DB until every handle is released).
// When the holder is of the current generation, the generation is retired:
// the idle holders are closed at once, the lent ones as they come back, and
// the next borrow after the last one opens the database again. rc is the
// status that says so (for the log line, under pszOperation's name).
// Idempotent for holders of a generation retired already.
void RetireDbObjHolders(DbObjHolder *pDbObjHolder, RCODE rc, const char *pszOperation);

// Marks the engine stopped and closes every holder, polling once a second
// (always sleeping at least once) until the borrowed ones have come back.
// Nothing to do when no holder exists.
void FreeDbObjHolders();

// One round of the stop without its wait: marks the engine stopped, wakes
// every waiter with no holder and closes the idle holders. Returns the
// holders still lent (closed when they come back). The test fixture stops
// with it; FreeDbObjHolders repeats it.
int StopDbObjHolders();

// Sets terminating and wakes every waiting borrower with no holder (its
// operation fails with KSSTATUS_INSUFFICIENT_RESOURCES).
void BeginEngineTermination();

// Pool figures under engineMutex, for tests: idle holders, holders in
// existence, waiting threads, holders of retired generations still lent,
// and the number of generations retired so far.
struct PoolCounts {
  int available;
  int total;
  int waiters;
  int retired;
  uint64_t generation;
};
PoolCounts GetPoolCounts();

// ===========================================================================
// Open-key table (openkeys.cpp)
// ===========================================================================

// One open key: its handle number, the node id of its element when it was
// opened, and its full path (deep copies, freed with the key).
class OpenKey : public ObjRef {
public:
  // Takes the next handle number and copies the path; throws std::bad_alloc
  // (nothing kept).
  OpenKey(StringList &keyPath, TKUINT64 nodeId);
  ~OpenKey() override;

  unsigned long m_handle;
  TKUINT64 m_nodeId;
  StringList m_keyPath;

  // The element id the path resolved to (0: no such key) in the key
  // structure of change clock `clock` (see the key clock below); false when
  // no resolution at that clock is known. Thread-safe.
  bool resolvedAt(uint64_t clock, TKUINT64 *pNodeId);
  // Notes a resolution; clock 0 notes nothing.
  void noteResolved(TKUINT64 nodeId, uint64_t clock);

private:
  std::mutex m_resolvedMutex;
  TKUINT64 m_resolvedId = 0;
  uint64_t m_resolvedClock = 0; // 0: nothing known
};

typedef SmartPtr<OpenKey> SmartOpenKey;
typedef std::map<unsigned long, SmartOpenKey *> SmartOpenKeyMap;

// Enters a new open key under its handle: 0, or -1 (handle already in the
// table, or no memory) with nothing kept; the caller still owns pOpenKey
// then.
int TrackOpenKey(OpenKey *pOpenKey, unsigned long keyHandle);

// A new smart pointer to the open key of a handle (the caller deletes it),
// or NULL when the handle is not in the table.
SmartOpenKey *GetOpenKeyFromHandle(unsigned long keyHandle);

// Removes a handle from the table and drops the table's reference: 0, or -1
// when the handle is not in the table.
int StopTrackingOpenKey(unsigned long keyHandle);

// The next handle number, following the handle rule: the counter rises by
// one and the call waits while the new value lies above the boot clock.
unsigned long NextKeyHandle();

// Raises the handle counter to the boot clock's reading, or to 2^32 when
// the reading is lower; never lowers it. Each start of the engine calls it.
void RaiseKeyHandleFloor();

// The last handle number handed out (tests).
unsigned long LastKeyHandle();

// Holds one reference to the database system (AmbAllocDbSystem) for a
// whole-database call.
class SystemRef {
public:
  SystemRef() = default;
  SystemRef(const SystemRef &) = delete;
  SystemRef &operator=(const SystemRef &) = delete;
  ~SystemRef() {
    if (p)
      p->Release();
  }
  IF_DbSystem *p = nullptr;
};

// ===========================================================================
// Walks along stored links
// ===========================================================================

// One of the engine's own walks along stored node links (a key's children,
// a value's elements, the registry's documents, the layout check's walk
// down the keys). The navigation calls take one step each, so links of a
// damaged database that lead back to a node passed would keep such a walk
// going for ever (and a walk that collects what it passes, growing): the
// walk feeds every node it steps onto to step(), whose guard finds the
// loop within twice its length. step() returns TK_OK; the status of a
// node id that cannot be read; or TK_ERR_DATA_ERROR once the walk is at a
// node it passed, which it must end with: the call fails as on other
// damage, its failure line naming the walk (the steps below). Belongs to
// the one walk that feeds it.
class LinkWalk {
public:
  RCODE step(IF_Db *pDb, IF_DOMNode *pNode) {
    TKUINT64 id = 0;
    RCODE rc = pNode->getNodeId(pDb, &id);
    if (rc != TK_OK) {
      return rc;
    }
    if (m_guard.visit(id)) {
      m_bLooped = true;
      return TK_ERR_DATA_ERROR;
    }
    return TK_OK;
  }
  // Whether the walk ended because its links loop.
  bool looped() const { return m_bLooped; }

private:
  F_WalkGuard<TKUINT64> m_guard;
  bool m_bLooped = false;
};

// The steps a failure line names when a walk's links loop.
inline constexpr const char *kChildrenLoop = "walking the key's children (their links loop)";
inline constexpr const char *kValueElementsLoop = "walking the value's elements (their links loop)";
inline constexpr const char *kDocumentsLoop = "walking the registry's documents (their links loop)";
inline constexpr const char *kPathChildrenLoop =
    "finding the key (the links of the children of a key on its path loop)";
inline constexpr const char *kPathDocumentsLoop =
    "finding the key (the links of the registry's documents loop)";

// ===========================================================================
// Key clock and key directory (keydir.cpp)
// ===========================================================================
//
// Which element a key path names changes only when a key is created or
// deleted. The engine is the only writer of the registry database in its
// process (the database file is locked to one process), and every key
// create and delete runs through the operation frame, which brackets it on
// the key clock: KeyClockStartChange before the first change, inside the
// update transaction, and KeyClockEndChange once the commit or abort has
// returned. Clock value g names the key structure after change g and
// before change g + 1. A transaction whose view was taken while no change
// was in flight and after change g ended sees exactly structure g, so
// anything resolved in some view of structure g holds in every other view
// of it: the open key's resolved element id and the key directory below.
// A clock of 0 means "not known"; such a view resolves everything afresh.

// The clock read before a read transaction begins: the structure number,
// or 0 while a change is in flight.
uint64_t KeyClockBeforeBegin();
// The clock of the view just begun: before (from KeyClockBeforeBegin) when
// no change started or ended since, else 0. An update transaction, whose
// view is taken under the database's write lock, passes kKeyClockLocked.
inline constexpr uint64_t kKeyClockLocked = ~0ull;
uint64_t KeyClockAfterBegin(uint64_t before);
// Starts a change: returns its number (the structure it makes).
uint64_t KeyClockStartChange();
// Ends a change started with KeyClockStartChange (committed or not).
void KeyClockEndChange();
// Forgets everything resolved (a start or stop of the engine): one change
// that starts and ends at once, and an empty directory.
void KeyClockReset();

// One key created or deleted by a transaction, for the directory.
struct KeyChange {
  bool created;
  TKUINT64 parentId; // 0: a root element
  TKUINT64 nodeId;
  std::string name; // the stored name (creates only)
};

// Applies a committed change's key changes to the directory when it holds
// the structure just before it (number - 1), else empties it. committed
// false: the change was rolled back, so structure number equals number - 1.
// A failed commit passes committed true with no changes known
// (bUnknown): the directory is emptied.
void KeyDirectoryEndChange(IF_Db *pDb, uint64_t number, bool committed, bool bUnknown,
                           const std::vector<KeyChange> &changes);

// The result of finding one child by name.
enum class ChildLookup {
  Found,   // *pChildId is the one key element of that name
  Missing, // no key element of that name
  Unsure,  // several of that name, a name that cannot be read, or a
           // database failure: only the key query can answer
  Looped,  // the links of the children (of the documents, for parent 0)
           // lead back to one passed: the database is damaged, and the key
           // query would walk the same links
  Failed,  // the children cannot all be read (a link to a node that is
           // missing or stands elsewhere, a damaged block, a database that
           // must be closed): the call fails with that status, never "not
           // found", wherever the name sought stands among them
};

// Finds the key element below parentId (0: the root elements of the
// registry collection's documents) whose name equals pszName under the
// key query's comparison (compare rule 1, case-insensitive, the name taken
// exactly). The children of a parent are read once per structure and kept
// by folded name when clock is not 0; clock 0 reads them for this call
// only; children that cannot all be read are never kept. Failed stores
// the status in *pFailure. Throws std::bad_alloc.
ChildLookup FindChildKey(IF_Db *pDb, uint64_t clock, TKUINT64 parentId, const char *pszName,
                         TKUINT64 *pChildId, RCODE *pFailure);
// The step a failure line names for Looped below parentId.
inline const char *PathLoopStep(TKUINT64 parentId) {
  return parentId ? kPathChildrenLoop : kPathDocumentsLoop;
}

// The folded form of a name under the key query's comparison (in pDb's
// default language): equal folded forms for exactly the names that the
// query takes as equal. pattern: the
// text is a query constant (stars and backslashes escaped). False when the
// text cannot be read (bad UTF-8) or holds a wildcard. Throws
// std::bad_alloc.
bool FoldKeyName(IF_Db *pDb, const char *pszText, size_t length, bool pattern, std::string *pKey);
// The same in a given language: that of a database not made yet (the
// import's check of a file folds names as its new database will).
bool FoldKeyNameIn(TKUINT uiLanguage, const char *pszText, size_t length, bool pattern,
                   std::string *pKey);
// The default language of a database made without create options, as
// import makes it.
inline constexpr TKUINT kNewDatabaseLanguage = 0;

// A component as the key query's constant: every '*' and '\' escaped.
std::string EscapeComponent(const char *pszComponent);

// Figures of the directory, for tests: parents held, children held, and
// the structure number it holds (0: none).
struct KeyDirectoryCounts {
  size_t parents;
  size_t children;
  uint64_t clock;
};
KeyDirectoryCounts GetKeyDirectoryCounts();

// ===========================================================================
// Export (importexport.cpp)
// ===========================================================================

// Writes every document of the registry collection, in order, a line feed
// between two, with exportXML's indented layout, inside the caller's read
// transaction. TK_OK, or the first failure (logged under pszFunction, except
// DB_ERR_CALLBACK_ABORT, a stream's own stop, which its owner explains; with
// *ppszStep saying what was being done: "reading the first document",
// "writing", "writing a document", "reading the next document", or
// kDocumentsLoop with TK_ERR_DATA_ERROR when the documents' links lead back
// to one written).
RCODE WriteRegistryDocuments(IF_Db *pDb, IF_OStream *pOut, const char *pszFunction,
                             const char **ppszStep);

// ===========================================================================
// The operation frame (frame.cpp)
// ===========================================================================

// A result on its way out of an operation. A built result is reported
// through the status builder when the operation returns it, exactly once;
// a bare one and success report nothing.
struct OpResult {
  KSSTATUS word = 0;
  bool built = false;
  int line = 0;

  static OpResult Ok() { return OpResult(); }
  static OpResult Built(UINT32 code, int line) { return OpResult{Word(code), true, line}; }
  static OpResult Bare(UINT32 code) { return OpResult{Word(code), false, 0}; }
  bool failed() const { return KsStatusFailed(word); }
};
#define REG_BUILT(code) ::regengine::OpResult::Built((code), __LINE__)
#define REG_BARE(code) ::regengine::OpResult::Bare(code)

// Builds a failure word through the status builder (which reports it) and
// returns the builder's word (statusreport.cpp).
KSSTATUS ReportStatus(KSSTATUS word, const char *pszFile, int line, const char *pszFunction);

// Reports a built result and returns its word; a bare one or success goes
// out unreported.
KSSTATUS FinishResult(const OpResult &result, const char *pszFunction);

// Owns one DOM node reference.
class NodeRef {
public:
  NodeRef() = default;
  ~NodeRef() { reset(); }
  NodeRef(const NodeRef &) = delete;
  NodeRef &operator=(const NodeRef &) = delete;
  NodeRef(NodeRef &&other) noexcept : m_pNode(other.m_pNode) { other.m_pNode = nullptr; }
  NodeRef &operator=(NodeRef &&other) noexcept {
    if (this != &other) {
      reset();
      std::swap(m_pNode, other.m_pNode);
    }
    return *this;
  }
  IF_DOMNode *get() const { return m_pNode; }
  IF_DOMNode *operator->() const { return m_pNode; }
  // The slot for an out argument; in/out calls release what it held.
  IF_DOMNode **out() { return &m_pNode; }
  void reset() {
    if (m_pNode) {
      m_pNode->Release();
      m_pNode = nullptr;
    }
  }
  void swap(NodeRef &other) { std::swap(m_pNode, other.m_pNode); }
  explicit operator bool() const { return m_pNode != nullptr; }

private:
  IF_DOMNode *m_pNode = nullptr;
};

// Owns one query object.
class QueryRef {
public:
  QueryRef() = default;
  ~QueryRef() { reset(); }
  QueryRef(const QueryRef &) = delete;
  QueryRef &operator=(const QueryRef &) = delete;
  IF_Query *get() const { return m_pQuery; }
  IF_Query *operator->() const { return m_pQuery; }
  IF_Query **out() { return &m_pQuery; }
  void reset() {
    if (m_pQuery) {
      m_pQuery->Release();
      m_pQuery = nullptr;
    }
  }

private:
  IF_Query *m_pQuery = nullptr;
};

// Whether a database status only says that nothing is there (no such
// node, the end of a walk or of a query's results): every other failure of
// a lookup is a failure of the call, never "not found".
inline bool IsMissStatus(RCODE rc) {
  return rc == DB_ERR_DOM_NOT_FOUND || rc == TK_ERR_EOF || rc == TK_ERR_BOF ||
         rc == TK_ERR_NOT_FOUND;
}

// The frame of one key or value operation: it borrows a pooled database
// handle, builds the key's path, begins the transaction, makes the query
// object, and at the end commits or aborts by the result's severity, drops
// the open key, returns the handle and reports a built result. Every
// exception of the body is caught ("Exception caught"), turning the result
// into KSSTATUS_UNSUCCESSFUL built and aborting a started transaction.
//
// Database failures. The body notes each database status that fails the
// call (dbFailed); the first one decides what follows:
//   - the call fails with KSSTATUS_UNSUCCESSFUL (built, unless the body
//     returned that word already), whatever the body returned, so damage or
//     a database that must be closed never reads as "not found", "no more
//     entries" or success;
//   - one line says what failed, where and why: "CVRegEng -<operation>-
//     <step> on <key path>[ (value "<name>")]: <status, its name and
//     meaning>";
//   - a status that says the database is damaged adds the damage notice
//     (ReportDamage);
//   - a database that must be closed (the status, or the handle's
//     must-close state) retires the pool's generation (RetireDbObjHolders):
//     the database is closed and opened again for the next borrow. An
//     operation that met DB_ERR_MUST_CLOSE_DB before any commit of its own
//     (a read, or an update refused before its commit) runs again from the
//     start on the reopened database, at most kMustCloseRetries times, so
//     one write's failure refuses no other call.
//
// Use: construct with the operation's name and transaction type, then
// return frame.run(body), where body is a callable taking the frame and
// returning an OpResult; it may run more than once and must write the
// caller's outputs only on the way to its result. Argument checks come
// before the frame (they borrow nothing).
class OpFrame {
public:
  static constexpr int kMustCloseRetries = 3;

  OpFrame(const char *pszOperation, eDbTransType transType);
  ~OpFrame();
  OpFrame(const OpFrame &) = delete;
  OpFrame &operator=(const OpFrame &) = delete;

  template <class Body> KSSTATUS run(Body &&body) {
    for (int attempt = 0;; attempt++) {
      OpResult result;
      if (!borrow()) {
        return FinishResult(REG_BUILT(KSSTATUS_INSUFFICIENT_RESOURCES), m_pszOperation);
      }
      try {
        result = body(*this);
      } catch (...) {
        log("Exception caught\n");
        result = REG_BUILT(KSSTATUS_UNSUCCESSFUL);
      }
      result = endTransaction(result);
      if (attempt < kMustCloseRetries && shouldRunAgain(result)) {
        restart();
        continue;
      }
      return finish(result);
    }
  }

  // Notes a database status that fails the call (the first one counts;
  // TK_OK and statuses that only say "nothing there" are not noted) and
  // what was being done ("finding the key", "reading the value", ...).
  // Returns rc.
  RCODE dbFailed(RCODE rc, const char *pszStep);
  // The status noted first (TK_OK: none).
  RCODE failure() const { return m_failRc; }
  // The value the call is about, for the failure line.
  void setValueName(const char *pszValueName) { m_pszValueName = pszValueName; }

  // Step 4, parent form: the root name for a root handle, else the parent's
  // open-key path, then the components of pSubPath. Root handles 0x80000000
  // and 0x80000002 are taken; 0x80000001 gives KSSTATUS_NOT_SUPPORTED
  // built; a handle not in the table KSSTATUS_INVALID_PARAMETER built.
  // Returns false with *pResult set on failure. Throws std::bad_alloc.
  bool pathFromParent(HANDLE parentHandle, const char *pSubPath, OpResult *pResult);
  // Step 4, handle form: the open key's path only (root handles are not in
  // the table: KSSTATUS_INVALID_PARAMETER built).
  bool pathFromOpenKey(HANDLE keyHandle, OpResult *pResult);

  // Step 5: transBegin(type, 255 s). Logs "Unable to start transaction".
  RCODE begin();
  // Step 6: a new query object into query(). Logs "Unable to obtain query
  // interface".
  RCODE makeQuery();
  // The key element of the whole path into *pNode: TK_OK; a status for
  // which IsMissStatus holds when there is no such key; any other status
  // is a failure of the lookup (noted as "finding the key"). Resolves
  // through the open key's last resolution and the key directory while the
  // key clock says the key structure is the one they were made in, by the
  // key query otherwise (when the directory cannot answer for certain).
  RCODE findKey(NodeRef *pNode);
  // The same for the first count components, as an element id: Found,
  // Missing (some level has no such key), Looped or Failed (noted as the
  // call's failure: the children of a level link in a loop, or cannot all
  // be read), or Unsure with no answer (the key query must decide).
  ChildLookup resolveIds(size_t count, TKUINT64 *pNodeId);
  // The key query over the first count components (the slow path).
  RCODE queryKey(size_t count, NodeRef *pNode);

  // Called before the body creates or deletes a key element: the key
  // clock starts a change, and from now on this transaction resolves
  // nothing through what was resolved before. Each created or deleted key
  // is then noted with noteKeyChange.
  void beginKeyChange();
  void noteKeyChange(bool created, TKUINT64 parentId, TKUINT64 nodeId, const char *pszName);
  // The clock at which ids found in this transaction hold once it commits:
  // the view's clock, or the change's number (0: not known).
  uint64_t resolvedClock() const { return m_changeClock ? m_changeClock : m_viewClock; }

  // Enters a new open key in the table for the caller: 0 or -1 as
  // TrackOpenKey. Should the transaction then fail to commit, the handle is
  // taken out of the table again, so a failed call leaves no open handle.
  int trackNewKey(OpenKey *pOpenKey);

  IF_Db *db() const { return m_pHolder->m_pDb; }
  StringList &path() { return m_path; }
  QueryRef &query() { return m_query; }
  const char *operation() const { return m_pszOperation; }
  bool transStarted() const { return m_bTransStarted; }

  // Logs "CVRegEng -<operation>- " followed by the formatted text.
  void log(const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));

private:
  bool borrow();
  // Commits or aborts a started transaction by the result's severity (a
  // failed commit turns it into KSSTATUS_UNSUCCESSFUL built) and notes
  // the failure of the commit.
  OpResult endTransaction(OpResult result);
  // Whether the call failed only because its database must be closed, so
  // that it may run again once the database is open again.
  bool shouldRunAgain(const OpResult &result) const;
  // Gives everything of the last run back for another one.
  void restart();
  // Retires the holder's generation when its database must be closed.
  void retireIfMustClose();
  KSSTATUS finish(OpResult result);
  // After the commit (committed) or abort: ends this transaction's key
  // change on the clock and in the directory; bUnknown when the outcome
  // is not known (a failed commit or abort).
  void endKeyChange(bool committed, bool bUnknown);

  const char *m_pszOperation;
  eDbTransType m_transType;
  DbObjHolder *m_pHolder = nullptr;
  SmartOpenKey *m_pOpenKey = nullptr;
  StringList m_path;        // the call's path: shared parent strings, then its own
  size_t m_sharedCount = 0; // leading strings that belong to the open key
  QueryRef m_query;
  bool m_bTransStarted = false;
  unsigned long m_newHandle = 0; // a handle this call entered in the table
  uint64_t m_viewClock = 0;      // the key structure of this view (0: not known)
  uint64_t m_changeClock = 0;    // this transaction's key change (0: none)
  std::vector<KeyChange> m_keyChanges;
  RCODE m_failRc = TK_OK; // the first database status that failed the call
  const char *m_pszFailStep = nullptr;
  bool m_bFailedInCommit = false; // m_failRc came from this call's own commit
  const char *m_pszValueName = nullptr;
};

// Whether a database status says that the database itself is damaged.
bool IsDamageStatus(RCODE rc);
// The damage notice of a call that met damage (see regengine.h), throttled.
void ReportDamage(const char *pszOperation, RCODE rc);

// Logs "CVRegEng -<function>- " followed by the formatted text.
void EngineLogFn(const char *pszFunction, const char *pszFormat, ...)
    __attribute__((format(printf, 2, 3)));

} // namespace regengine

#endif
