// The toolkit's common base: integer types, status codes, the root object
// classes with their reference counts and memory operators, heap allocation
// with its size header, page-aligned buffers, the memory figures, and the
// allocation-failure test seam.
//
// Threading: every function here may be called from any thread. Objects
// derived from F_Object count references atomically, but an object's own
// state belongs to one thread at a time unless its class says otherwise.
#ifndef UMBO_BASE_BASE_H
#define UMBO_BASE_BASE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Basic types
// ---------------------------------------------------------------------------

typedef uintptr_t TKUINT; // unsigned machine word
typedef intptr_t TKINT;   // signed machine word
typedef uint8_t TKUINT8;
typedef uint16_t TKUINT16;
typedef uint32_t TKUINT32;
typedef uint64_t TKUINT64;
typedef int8_t TKINT8;
typedef int16_t TKINT16;
typedef int32_t TKINT32;
typedef int64_t TKINT64;
typedef uint8_t TKBYTE;

// A status: a signed machine word, 0 for success. Toolkit codes lie in
// 0xC001-0xC90C, engine codes in 0xD100-0xD41B. Codes pass upward unchanged
// unless a layer maps them.
typedef TKINT RCODE;

inline constexpr RCODE TK_OK = 0;

inline constexpr bool RC_OK(RCODE rc) {
  return rc == TK_OK;
}
inline constexpr bool RC_BAD(RCODE rc) {
  return rc != TK_OK;
}

// Symbol visibility for the creators that the engine library exports.
#define UMBO_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Status codes. The values are fixed: they travel unchanged up to the
// registry and its logs.
// ---------------------------------------------------------------------------

// positioned before the first entry (no previous entry in a result set,
// B-tree or cursor)
inline constexpr RCODE TK_ERR_BOF = 0xC001;
// end of data (no next entry; an input stream is exhausted; a NUL byte read
// as a UTF-8 character)
inline constexpr RCODE TK_ERR_EOF = 0xC002;
// the entry already exists (hash table, dynamic search set, name table)
inline constexpr RCODE TK_ERR_EXISTS = 0xC004;
// general failure (object in the wrong state, block header that does not
// match its position, entry larger than a block, block full)
inline constexpr RCODE TK_ERR_FAILURE = 0xC005;
// no such entry (hash table, result set, B-tree, thread, handle cache)
inline constexpr RCODE TK_ERR_NOT_FOUND = 0xC006;
// B-tree block structure inconsistent; treated as file corruption
inline constexpr RCODE TK_ERR_BTREE_ERROR = 0xC012;
// a B-tree cannot grow another level
inline constexpr RCODE TK_ERR_BTREE_FULL = 0xC013;
// the output buffer is too small for the result
inline constexpr RCODE TK_ERR_BUFFER_OVERFLOW = 0xC01C;
// a character or value cannot be converted to the target set or type
inline constexpr RCODE TK_ERR_BAD_CHAR = 0xC01D;
// a number does not fit the requested type
inline constexpr RCODE TK_ERR_NUM_OVERFLOW = 0xC020;
// stored data inconsistent; treated as file corruption
inline constexpr RCODE TK_ERR_DATA_ERROR = 0xC022;
// operation not allowed in the object's state
inline constexpr RCODE TK_ERR_ILLEGAL_OP = 0xC026;
// out of memory
inline constexpr RCODE TK_ERR_MEM = 0xC037;
// the key is already present in a B-tree
inline constexpr RCODE TK_ERR_NOT_UNIQUE = 0xC03E;
// syntax error (ini-file line; query parser)
inline constexpr RCODE TK_ERR_SYNTAX = 0xC045;
// operation not supported
inline constexpr RCODE TK_ERR_UNSUPPORTED = 0xC05F;
// invalid argument (also errno EINVAL)
inline constexpr RCODE TK_ERR_INVALID_PARM = 0xC08B;
// access denied or in use (errno EACCES and EEXIST, lock file held, a
// directory where a file was expected)
inline constexpr RCODE TK_ERR_ACCESS_DENIED = 0xC201;
// errno EBADFD: file descriptor in bad state
inline constexpr RCODE TK_ERR_BAD_FILE_HANDLE = 0xC202;
// a file copy came out short, or a move by copying failed
inline constexpr RCODE TK_ERR_COPY_FAILED = 0xC203;
// short write or failed extension (also errno EIO)
inline constexpr RCODE TK_ERR_DISK_FULL = 0xC204;
// read past the end of a file (short read)
inline constexpr RCODE TK_ERR_FILE_EOF = 0xC205;
// errno ENOTDIR
inline constexpr RCODE TK_ERR_NOT_A_DIR = 0xC208;
// file or directory not found (errno ENOENT)
inline constexpr RCODE TK_ERR_PATH_NOT_FOUND = 0xC209;
// a path would exceed 256 bytes
inline constexpr RCODE TK_ERR_PATH_TOO_LONG = 0xC20B;
// no more directory entries; also errno EMFILE
inline constexpr RCODE TK_ERR_NO_MORE_FILES = 0xC20C;
// deleting a file or directory failed
inline constexpr RCODE TK_ERR_DELETE_FAILED = 0xC20D;
// locking a file failed
inline constexpr RCODE TK_ERR_LOCK_FAILED = 0xC20E;
// unlocking a file failed
inline constexpr RCODE TK_ERR_UNLOCK_FAILED = 0xC20F;
// no free unique file name within the retries, or a directory cannot be
// moved to another file system
inline constexpr RCODE TK_ERR_CREATE_FAILED = 0xC210;
// rename refused (the target exists or the source is missing)
inline constexpr RCODE TK_ERR_RENAME_FAILED = 0xC211;
// nothing left to strip from a path
inline constexpr RCODE TK_ERR_CANNOT_REDUCE_PATH = 0xC215;
// flushing a file to disk failed
inline constexpr RCODE TK_ERR_FLUSH_FAILED = 0xC217;
// invalid path or file name
inline constexpr RCODE TK_ERR_INVALID_PATH = 0xC218;
// opening or creating a file failed
inline constexpr RCODE TK_ERR_OPEN_FAILED = 0xC21A;
// creating a directory failed
inline constexpr RCODE TK_ERR_MKDIR_FAILED = 0xC21C;
// reading a file or scanning a directory failed
inline constexpr RCODE TK_ERR_READ_FAILED = 0xC21E;
// writing or extending a file failed
inline constexpr RCODE TK_ERR_WRITE_FAILED = 0xC220;
// getting a file's size failed
inline constexpr RCODE TK_ERR_SIZE_FAILED = 0xC223;
// truncating a file failed
inline constexpr RCODE TK_ERR_TRUNCATE_FAILED = 0xC224;
// turning a path into its absolute form failed
inline constexpr RCODE TK_ERR_PATH_RESOLVE_FAILED = 0xC225;
// reading a file's status (time stamp) failed
inline constexpr RCODE TK_ERR_STAT_FAILED = 0xC227;
// testing whether a file exists failed
inline constexpr RCODE TK_ERR_EXIST_CHECK_FAILED = 0xC22A;
// renaming failed for another reason
inline constexpr RCODE TK_ERR_RENAME_ERROR = 0xC22B;
// asynchronous I/O not yet complete
inline constexpr RCODE TK_ERR_IO_PENDING = 0xC22D;
// asynchronous I/O failed
inline constexpr RCODE TK_ERR_ASYNC_FAILED = 0xC22E;
// unaligned direct I/O refused
inline constexpr RCODE TK_ERR_MISALIGNED_IO = 0xC22F;
// a compressed stream holds an invalid code
inline constexpr RCODE TK_ERR_BAD_COMPRESSED_CODE = 0xC400;
// a stream does not start with the compressed-stream magic
inline constexpr RCODE TK_ERR_NOT_COMPRESSED = 0xC401;
// a multi-file stream has no file number left
inline constexpr RCODE TK_ERR_TOO_MANY_PIECES = 0xC402;
// a semaphore cannot be created
inline constexpr RCODE TK_ERR_SEM_CREATE = 0xC500;
// invalid UTF-8 sequence
inline constexpr RCODE TK_ERR_BAD_UTF8 = 0xC501;
// waiting on a semaphore failed
inline constexpr RCODE TK_ERR_SEM_WAIT = 0xC502;
// a SEN number runs past the end of its data
inline constexpr RCODE TK_ERR_BAD_SEN = 0xC503;
// a thread cannot be started
inline constexpr RCODE TK_ERR_THREAD_START = 0xC504;
// invalid character in base64 input
inline constexpr RCODE TK_ERR_BAD_BASE64 = 0xC505;
// files of a multi-file stream already exist and overwriting was not asked
inline constexpr RCODE TK_ERR_STREAM_EXISTS = 0xC506;
// a name matches more than one definition
inline constexpr RCODE TK_ERR_MULTIPLE_MATCHES = 0xC507;
// a B-tree search key longer than 1024 bytes
inline constexpr RCODE TK_ERR_KEY_TOO_LARGE = 0xC508;
// a B-tree is not open, already open or not positioned for the operation
inline constexpr RCODE TK_ERR_BTREE_BAD_STATE = 0xC509;
// a mutex cannot be initialised
inline constexpr RCODE TK_ERR_MUTEX_CREATE = 0xC50A;
// a disk structure's field offsets are not the expected ones
inline constexpr RCODE TK_ERR_STRUCT_OFFSET = 0xC50B;
// a lock-object request timed out, or its waiter was timed out
inline constexpr RCODE TK_ERR_LOCK_TIMEOUT = 0xC50C;
// a semaphore wait timed out, or a read/write lock is not available at once
inline constexpr RCODE TK_ERR_TIMEOUT = 0xC50D;
// a socket or the local host name cannot be obtained
inline constexpr RCODE TK_ERR_SOCKET_FAILED = 0xC901;
// not connected, or connecting failed
inline constexpr RCODE TK_ERR_CONNECT_FAILED = 0xC902;
// waiting for socket readiness failed
inline constexpr RCODE TK_ERR_SELECT_FAILED = 0xC906;
// setting a socket option failed
inline constexpr RCODE TK_ERR_SOCKET_OPTION = 0xC907;
// the connection was closed or reset
inline constexpr RCODE TK_ERR_DISCONNECTED = 0xC908;
// receiving from a socket failed
inline constexpr RCODE TK_ERR_SOCKET_READ = 0xC909;
// sending on a socket failed
inline constexpr RCODE TK_ERR_SOCKET_WRITE = 0xC90A;
// no data arrived within the time-out
inline constexpr RCODE TK_ERR_READ_TIMEOUT = 0xC90B;
// the socket did not become writable within the time-out
inline constexpr RCODE TK_ERR_WRITE_TIMEOUT = 0xC90C;

// Maps an operating-system error number onto a toolkit status:
//   0 -> 0; -1 -> TK_ERR_FILE_EOF; ENOENT -> TK_ERR_PATH_NOT_FOUND;
//   EIO -> TK_ERR_DISK_FULL; EACCES, EEXIST -> TK_ERR_ACCESS_DENIED;
//   ENOTDIR -> TK_ERR_NOT_A_DIR; EINVAL -> TK_ERR_INVALID_PARM;
//   EMFILE -> TK_ERR_NO_MORE_FILES; EBADFD -> TK_ERR_BAD_FILE_HANDLE.
// Any other number returns rcDefault unchanged.
RCODE f_mapPlatformError(TKINT iErrCode, RCODE rcDefault);

// The assertion report: writes "Assertion failed in <file> on line <line>"
// to standard error and aborts the process. Does not return.
[[noreturn]] void f_enterDebugger(const char *pszFile, int iLine);

// ---------------------------------------------------------------------------
// Root objects
// ---------------------------------------------------------------------------

// Abstract root of every toolkit and engine interface. Slots in order: the
// two destructors, AddRef, Release, getRefCount.
class IF_Object {
public:
  virtual ~IF_Object() {}
  // Adds one reference; returns the new count.
  virtual TKINT AddRef() = 0;
  // Drops one reference and deletes the object when none is left; returns
  // the new count (0 when the object is gone).
  virtual TKINT Release() = 0;
  virtual TKINT getRefCount() = 0;
};

// Reference-counted base of the toolkit's classes. A new object holds one
// reference (its creator's). The count is atomic, so objects whose
// references are dropped from other threads (file handles, I/O buffers,
// asynchronous clients) need nothing more; the object's own state is still
// serialised by its owner. F_Object may be a virtual base: its default
// constructor sets the count to 1.
//
// Objects are allocated through f_allocImp (so they carry its size header)
// and their operator new returns null when memory runs out: every creator
// tests for null and reports TK_ERR_MEM. No constructor runs on failure.
class F_Object : public IF_Object {
public:
  F_Object() : m_refCnt(1) {}
  // A copy is a new object with its own single reference.
  F_Object(const F_Object &) : IF_Object(), m_refCnt(1) {}
  F_Object &operator=(const F_Object &) { return *this; }
  ~F_Object() override {}

  TKINT AddRef() override;
  TKINT Release() override;
  TKINT getRefCount() override;

  static void *operator new(size_t uiSize) noexcept;
  static void *operator new(size_t uiSize, const char *pszFile, int iLine) noexcept;
  static void *operator new[](size_t uiSize) noexcept;
  static void *operator new[](size_t uiSize, const char *pszFile, int iLine) noexcept;
  static void operator delete(void *ptr) noexcept;
  static void operator delete(void *ptr, const char *pszFile, int iLine) noexcept;
  static void operator delete[](void *ptr) noexcept;
  static void operator delete[](void *ptr, const char *pszFile, int iLine) noexcept;
  // Construction in memory the caller owns (a pool, a slab cell).
  static void *operator new(size_t, void *pvWhere) noexcept { return pvWhere; }
  static void operator delete(void *, void *) noexcept {}

protected:
  std::atomic<TKINT32> m_refCnt;
};

// Second root, not an IF_Object, for the engine's system object. Counts as
// F_Object does, but its memory comes from malloc without the size header.
// operator new returns null when memory runs out.
class F_OSBase {
public:
  F_OSBase() : m_refCnt(1) {}
  F_OSBase(const F_OSBase &) : m_refCnt(1) {}
  F_OSBase &operator=(const F_OSBase &) { return *this; }
  virtual ~F_OSBase() {}

  virtual TKINT AddRef();
  virtual TKINT Release();
  virtual TKINT getRefCount();

  static void *operator new(size_t uiSize) noexcept;
  static void *operator new(size_t uiSize, const char *pszFile, int iLine) noexcept;
  static void *operator new[](size_t uiSize) noexcept;
  static void *operator new[](size_t uiSize, const char *pszFile, int iLine) noexcept;
  static void operator delete(void *ptr) noexcept;
  static void operator delete(void *ptr, const char *pszFile, int iLine) noexcept;
  static void operator delete[](void *ptr) noexcept;
  static void operator delete[](void *ptr, const char *pszFile, int iLine) noexcept;

protected:
  std::atomic<TKINT32> m_refCnt;
};

// Allocates an object through the toolkit's operator new with the caller's
// source position: pObj = f_new F_Pool;  (null when memory runs out)
#define f_new new (__FILE__, __LINE__)

// ---------------------------------------------------------------------------
// Heap allocation
//
// Every block from f_allocImp and its companions has a 16-byte header in
// front of the caller's pointer holding the requested size; such blocks are
// freed only with f_freeImp. All results are TK_OK or TK_ERR_MEM; on failure
// the caller's pointer (and, for the resizing calls, the old block) stays as
// it was. Nothing throws.
// ---------------------------------------------------------------------------

// Allocates uiSize bytes. With bZero set the bytes are zero-filled. The file
// and line are accepted for diagnostics and otherwise ignored.
RCODE f_allocImp(TKUINT uiSize, void **ppvPtr, bool bZero, const char *pszFile, int iLine);
// As f_allocImp, always zero-filled.
RCODE f_callocImp(TKUINT uiSize, void **ppvPtr, const char *pszFile, int iLine);
// Resizes a block (a null *ppvPtr allocates one). The contents up to the
// smaller size are kept.
RCODE f_reallocImp(TKUINT uiSize, void **ppvPtr, const char *pszFile, int iLine);
// As f_reallocImp; when the block grows, the new bytes are zero-filled (a
// null *ppvPtr gives a zero-filled block).
RCODE f_recallocImp(TKUINT uiSize, void **ppvPtr, const char *pszFile, int iLine);
// Frees a block and sets *ppvPtr to null; a null pointer does nothing. The
// flag is accepted and ignored.
void f_freeImp(void **ppvPtr, bool bFromDelOp);
// The size stored in a block's header; 0 for a null pointer.
TKUINT f_msize(const void *pvPtr);

// The capacity, in units of uiUnitSize bytes, that a buffer of uiCapacity
// units takes when it must hold uiNeeded: half as much again, at least
// uiMinStep more, never less than uiNeeded. A buffer filled a little at a
// time is then copied a bounded number of times per unit, where growing by
// a fixed step copies it once per step (the square of its length wherever
// the allocator moves the block). 0 when uiNeeded units do not fit the
// bytes a size can count.
inline TKUINT f_grownCapacity(TKUINT uiCapacity, TKUINT uiNeeded, TKUINT uiMinStep,
                              TKUINT uiUnitSize = 1) {
  const TKUINT uiMax = ~static_cast<TKUINT>(0) / (uiUnitSize ? uiUnitSize : 1);
  if (uiNeeded > uiMax) {
    return 0;
  }
  const TKUINT uiStep = uiCapacity / 2 > uiMinStep ? uiCapacity / 2 : uiMinStep;
  const TKUINT uiGrown = uiCapacity <= uiMax - uiStep ? uiCapacity + uiStep : uiMax;
  return uiGrown < uiNeeded ? uiNeeded : uiGrown;
}

// A zero-filled block of uiSize bytes aligned to the page size, without a
// header; freed only with f_freeAlignedBufferImp. TK_ERR_MEM on failure.
RCODE f_allocAlignedBufferImp(TKUINT uiSize, void **ppvPtr);
// Frees a page-aligned block and sets *ppvPtr to null; null does nothing.
// Always returns TK_OK.
RCODE f_freeAlignedBufferImp(void **ppvPtr);

// Called by the engine after it takes over a block; does nothing.
void f_resetStackInfoImp(void *pvPtr, const char *pszFile, int iLine);

// Typed conveniences over the calls above: the pointer argument is the
// address of any object pointer, e.g. f_alloc(100, &pucBuf).
namespace umbo_detail {
template <typename T>
inline RCODE allocTyped(TKUINT uiSize, T **ppObj, bool bZero, const char *pszFile, int iLine) {
  void *pv = nullptr;
  RCODE rc = f_allocImp(uiSize, &pv, bZero, pszFile, iLine);
  if (rc == TK_OK) {
    *ppObj = static_cast<T *>(pv);
  }
  return rc;
}
template <typename T>
inline RCODE reallocTyped(TKUINT uiSize, T **ppObj, bool bZero, const char *pszFile, int iLine) {
  void *pv = const_cast<void *>(static_cast<const void *>(*ppObj));
  RCODE rc = bZero ? f_recallocImp(uiSize, &pv, pszFile, iLine)
                   : f_reallocImp(uiSize, &pv, pszFile, iLine);
  if (rc == TK_OK) {
    *ppObj = static_cast<T *>(pv);
  }
  return rc;
}
template <typename T> inline void freeTyped(T **ppObj) {
  void *pv = const_cast<void *>(static_cast<const void *>(*ppObj));
  f_freeImp(&pv, false);
  *ppObj = nullptr;
}
template <typename T> inline RCODE allocAlignedTyped(TKUINT uiSize, T **ppObj) {
  void *pv = nullptr;
  RCODE rc = f_allocAlignedBufferImp(uiSize, &pv);
  if (rc == TK_OK) {
    *ppObj = static_cast<T *>(pv);
  }
  return rc;
}
template <typename T> inline void freeAlignedTyped(T **ppObj) {
  void *pv = const_cast<void *>(static_cast<const void *>(*ppObj));
  f_freeAlignedBufferImp(&pv);
  *ppObj = nullptr;
}
} // namespace umbo_detail

#define f_alloc(size, ppObj) umbo_detail::allocTyped((size), (ppObj), false, __FILE__, __LINE__)
#define f_calloc(size, ppObj) umbo_detail::allocTyped((size), (ppObj), true, __FILE__, __LINE__)
#define f_realloc(size, ppObj) umbo_detail::reallocTyped((size), (ppObj), false, __FILE__, __LINE__)
#define f_recalloc(size, ppObj) umbo_detail::reallocTyped((size), (ppObj), true, __FILE__, __LINE__)
#define f_free(ppObj) umbo_detail::freeTyped(ppObj)
#define f_allocAlignedBuffer(size, ppObj) umbo_detail::allocAlignedTyped((size), (ppObj))
#define f_freeAlignedBuffer(ppObj) umbo_detail::freeAlignedTyped(ppObj)

// ---------------------------------------------------------------------------
// Memory figures and the process data limit
// ---------------------------------------------------------------------------

// Raises the soft RLIMIT_DATA to the hard limit when it is lower. Failures
// are ignored. Called by toolkit start-up.
void f_memoryInit();
// Counterpart of f_memoryInit, called last at shutdown; nothing to do.
void f_memoryCleanup();

// Physical memory and the part of it that is available, in bytes, from
// "/proc/meminfo", with the total capped by a finite soft RLIMIT_DATA and by
// the control group's limit ("/sys/fs/cgroup/memory.max", unless "max"), and
// the available figure capped by the total. Either output may be null. An
// unreadable file gives 0 for both. Always returns TK_OK.
RCODE f_getMemoryInfo(TKUINT64 *pui64TotalMem, TKUINT64 *pui64AvailMem);
// The limit in a cgroup v2 "memory.max" text: true with the number for a
// decimal number (an optional line feed after it); false for "max" (no
// limit), an empty, malformed or overflowing text, or null.
bool f_parseCgroupMemoryMax(const char *pszText, TKUINT64 *pui64Max);
// True: f_getMemoryInfo always succeeds.
bool f_canGetMemoryInfo();

// The memory figures from given inputs: the text of "/proc/meminfo" (a NUL-
// terminated string, or null when it could not be read) and the RLIMIT_DATA
// soft limit (RLIM_INFINITY, or bLimitKnown false when it could not be read).
// A label counts only at the start of a line; a missing label counts 0.
void f_parseMemoryInfo(const char *pszMemInfo, bool bLimitKnown, TKUINT64 ui64SoftLimit,
                       TKUINT64 *pui64TotalMem, TKUINT64 *pui64AvailMem);

// ---------------------------------------------------------------------------
// Allocation-failure test seam
//
// Makes allocations fail on purpose so tests can reach the out-of-memory
// paths. It covers f_allocImp, f_callocImp, f_reallocImp, f_recallocImp,
// f_allocAlignedBufferImp, F_Object's and F_OSBase's operator new and the
// malloc of f_mutexCreate. Disarmed it costs one relaxed atomic load per
// allocation. Safe to call from any thread, but a test that arms it owns the
// whole process's allocations until it clears it.
// ---------------------------------------------------------------------------

// Arms the seam and restarts its count. uiFailAt > 0: the uiFailAt-th
// allocation counted from this call fails (once). bFailAll: every
// allocation fails. (0, false) only counts.
void f_allocFailureSet(TKUINT64 uiFailAt, bool bFailAll);
// Disarms the seam; allocations succeed again.
void f_allocFailureClear();
// Allocations attempted through the seam since the last f_allocFailureSet.
TKUINT64 f_allocFailureCount();

#endif // UMBO_BASE_BASE_H
