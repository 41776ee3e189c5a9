// Heap allocation with a size header, page-aligned buffers, the memory
// figures and the allocation-failure seam.
#include "umbo/base/alloc_seam.h"
#include "umbo/base/base.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace umbo_internal {

// Hands out heap blocks that keep their requested size in a header in front of the caller's
// memory, so a later resize can tell which bytes are new. Page-aligned buffers take a separate
// route without that header, so each kind must go back through its own free function. Both routes,
// and resizing too, first ask a process-wide switch that can make one chosen request or all
// requests fail. The memory figures are parsed from system text, then capped by the data limit and
// the control group's limit.
std::atomic<bool> g_allocSeamArmed{false};

namespace {
std::atomic<bool> g_failAll{false};
std::atomic<TKUINT64> g_failAt{0};
std::atomic<TKUINT64> g_count{0};
} // namespace

// Numbers the requests from 1 and decides whether this one fails. With g_failAt at 3, calls 1 and
// 2 pass, call 3 fails and call 4 passes again; 0 matches no call. The count rises even when
// everything fails.
bool allocSeamFailsSlow() {
  TKUINT64 uiThis = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (g_failAll.load(std::memory_order_relaxed)) {
    return true;
  }
  TKUINT64 uiFailAt = g_failAt.load(std::memory_order_relaxed);
  return uiFailAt != 0 && uiThis == uiFailAt;
}

} // namespace umbo_internal

using umbo_internal::allocSeamFails;

// The count restarts at 0, so uiFailAt is relative to this call. Arming comes last, when the count
// and both settings are in place.
void f_allocFailureSet(TKUINT64 uiFailAt, bool bFailAll) {
  umbo_internal::g_count.store(0, std::memory_order_relaxed);
  umbo_internal::g_failAt.store(uiFailAt, std::memory_order_relaxed);
  umbo_internal::g_failAll.store(bFailAll, std::memory_order_relaxed);
  umbo_internal::g_allocSeamArmed.store(true, std::memory_order_seq_cst);
}

// Leaves the count alone, so f_allocFailureCount still reports the requests counted since the last
// f_allocFailureSet.
void f_allocFailureClear() {
  umbo_internal::g_allocSeamArmed.store(false, std::memory_order_seq_cst);
  umbo_internal::g_failAt.store(0, std::memory_order_relaxed);
  umbo_internal::g_failAll.store(false, std::memory_order_relaxed);
}

TKUINT64 f_allocFailureCount() {
  return umbo_internal::g_count.load(std::memory_order_relaxed);
}

namespace {

// The header in front of every block: the requested size, then 8 unused
// bytes that keep the caller's memory 16-byte aligned.
constexpr TKUINT kHdrSize = 16;

// Valid only for pointers from f_allocImp or f_reallocImp; an aligned buffer has no header to step
// back to.
inline TKBYTE *blockOf(void *pvPtr) {
  return static_cast<TKBYTE *>(pvPtr) - kHdrSize;
}

inline void setSize(TKBYTE *pucBlock, TKUINT uiSize) {
  TKUINT64 ui64Size = uiSize;
  std::memcpy(pucBlock, &ui64Size, sizeof(ui64Size));
}

// Refuses sizes whose header would not fit in a machine word.
inline bool sizeFits(TKUINT uiSize) {
  // Subtracting from the maximum cannot wrap, whereas computing uiSize + kHdrSize first could turn
  // a huge request into a tiny one.
  return uiSize <= ~static_cast<TKUINT>(0) - kHdrSize;
}

} // namespace

// On failure *ppvPtr is not written. A size of 0 succeeds with a non-null pointer to a header-only
// block, which must still be freed.
RCODE f_allocImp(TKUINT uiSize, void **ppvPtr, bool bZero, const char *, int) {
  if (allocSeamFails() || !sizeFits(uiSize)) {
    return TK_ERR_MEM;
  }
  // calloc skips the clearing where the memory comes fresh from the system,
  // which large tables (the compressor's 2 MiB of buckets) mostly do.
  TKBYTE *pucBlock = static_cast<TKBYTE *>(bZero ? std::calloc(1, uiSize + kHdrSize)
                                                 : std::malloc(uiSize + kHdrSize));
  if (!pucBlock) {
    return TK_ERR_MEM;
  }
  setSize(pucBlock, uiSize);
  *ppvPtr = pucBlock + kHdrSize;
  return TK_OK;
}

RCODE f_callocImp(TKUINT uiSize, void **ppvPtr, const char *pszFile, int iLine) {
  return f_allocImp(uiSize, ppvPtr, true, pszFile, iLine);
}

// A failed resize leaves the old block and *ppvPtr valid, since the pointer is replaced only after
// realloc succeeds. Resizing to 0 keeps a header-only block instead of freeing it, and added bytes
// are not cleared.
RCODE f_reallocImp(TKUINT uiSize, void **ppvPtr, const char *pszFile, int iLine) {
  if (!*ppvPtr) {
    return f_allocImp(uiSize, ppvPtr, false, pszFile, iLine);
  }
  if (allocSeamFails() || !sizeFits(uiSize)) {
    return TK_ERR_MEM;
  }
  TKBYTE *pucBlock = static_cast<TKBYTE *>(std::realloc(blockOf(*ppvPtr), uiSize + kHdrSize));
  if (!pucBlock) {
    return TK_ERR_MEM;
  }
  // realloc carried the old header over, so without this f_msize would go on reporting the former
  // size.
  setSize(pucBlock, uiSize);
  *ppvPtr = pucBlock + kHdrSize;
  return TK_OK;
}

RCODE f_recallocImp(TKUINT uiSize, void **ppvPtr, const char *pszFile, int iLine) {
  if (!*ppvPtr) {
    return f_callocImp(uiSize, ppvPtr, pszFile, iLine);
  }
  // Must be read before the resize overwrites the header. Growing 100 bytes to 160 then clears 60
  // bytes from offset 100; shrinking clears nothing.
  TKUINT uiOldSize = f_msize(*ppvPtr);
  RCODE rc = f_reallocImp(uiSize, ppvPtr, pszFile, iLine);
  if (rc == TK_OK && uiSize > uiOldSize) {
    std::memset(static_cast<TKBYTE *>(*ppvPtr) + uiOldSize, 0, uiSize - uiOldSize);
  }
  return rc;
}

void f_freeImp(void **ppvPtr, bool) {
  if (*ppvPtr) {
    std::free(blockOf(*ppvPtr));
    *ppvPtr = nullptr;
  }
}

TKUINT f_msize(const void *pvPtr) {
  if (!pvPtr) {
    return 0;
  }
  TKUINT64 ui64Size;
  std::memcpy(&ui64Size, static_cast<const TKBYTE *>(pvPtr) - kHdrSize, sizeof(ui64Size));
  return static_cast<TKUINT>(ui64Size);
}

// The buffer has no size header, so f_msize, f_reallocImp and f_freeImp must not be given it.
RCODE f_allocAlignedBufferImp(TKUINT uiSize, void **ppvPtr) {
  if (allocSeamFails()) {
    return TK_ERR_MEM;
  }
  long lPageSize = sysconf(_SC_PAGESIZE);
  void *pv = nullptr;
  // sysconf reports failure as -1, which must not be cast to an alignment. A size of 0 asks for
  // one byte, because posix_memalign may return null for 0.
  if (lPageSize <= 0 ||
      posix_memalign(&pv, static_cast<size_t>(lPageSize), uiSize ? uiSize : 1) != 0) {
    return TK_ERR_MEM;
  }
  std::memset(pv, 0, uiSize);
  *ppvPtr = pv;
  return TK_OK;
}

RCODE f_freeAlignedBufferImp(void **ppvPtr) {
  if (*ppvPtr) {
    std::free(*ppvPtr);
    *ppvPtr = nullptr;
  }
  return TK_OK;
}

void f_resetStackInfoImp(void *, const char *, int) {}

void f_memoryInit() {
  struct rlimit lim;
  // Raising the soft limit up to the hard one needs no privilege. If it fails, the old limit
  // simply stays in force.
  if (getrlimit(RLIMIT_DATA, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_DATA, &lim);
  }
}

void f_memoryCleanup() {}

namespace {

// The number behind a label that starts a line, in the units the file
// gives; 0 when the label is missing. Matching only at line starts keeps
// "Cached:" from matching inside "SwapCached:".
TKUINT64 memInfoValue(const char *pszText, const char *pszLabel) {
  size_t uiLabelLen = std::strlen(pszLabel);
  const char *pszLine = pszText;
  while (pszLine && *pszLine) {
    if (std::strncmp(pszLine, pszLabel, uiLabelLen) == 0) {
      const char *p = pszLine + uiLabelLen;
      while (*p == ' ' || *p == '\t') {
        ++p;
      }
      TKUINT64 ui64Value = 0;
      while (*p >= '0' && *p <= '9') {
        TKUINT64 ui64Digit = static_cast<TKUINT64>(*p - '0');
        // Tests whether value * 10 + digit would pass the maximum, rearranged so that the test
        // itself cannot overflow.
        if (ui64Value > (~static_cast<TKUINT64>(0) - ui64Digit) / 10) {
          return ~static_cast<TKUINT64>(0);
        }
        ui64Value = ui64Value * 10 + ui64Digit;
        ++p;
      }
      return ui64Value;
    }
    pszLine = std::strchr(pszLine, '\n');
    if (pszLine) {
      ++pszLine;
    }
  }
  return 0;
}

// Kilobytes to bytes, saturating rather than wrapping on absurd figures.
TKUINT64 kbToBytes(TKUINT64 ui64Kb) {
  // The shifted maximum is 2^54 - 1, the largest count whose product with 1024 fits in 64 bits;
  // 2^54 would wrap to 0.
  return ui64Kb > (~static_cast<TKUINT64>(0) >> 10) ? ~static_cast<TKUINT64>(0) : ui64Kb * 1024;
}

TKUINT64 addSat(TKUINT64 a, TKUINT64 b) {
  // An unsigned sum that wrapped is smaller than either operand, so one comparison is enough.
  return a + b < a ? ~static_cast<TKUINT64>(0) : a + b;
}

} // namespace

// Null text or a missing "MemTotal:" gives 0 for both figures. With 8 GiB in total, 6 GiB
// available and a soft limit of 2 GiB, both come out as 2 GiB. Either output pointer may be null.
void f_parseMemoryInfo(const char *pszMemInfo, bool bLimitKnown, TKUINT64 ui64SoftLimit,
                       TKUINT64 *pui64TotalMem, TKUINT64 *pui64AvailMem) {
  TKUINT64 ui64Total = 0;
  TKUINT64 ui64Avail = 0;
  if (pszMemInfo) {
    ui64Total = kbToBytes(memInfoValue(pszMemInfo, "MemTotal:"));
    if (ui64Total) {
      ui64Avail = kbToBytes(
          addSat(addSat(memInfoValue(pszMemInfo, "MemFree:"), memInfoValue(pszMemInfo, "Buffers:")),
                 memInfoValue(pszMemInfo, "Cached:")));
    }
  }
  if (bLimitKnown && ui64SoftLimit != static_cast<TKUINT64>(RLIM_INFINITY) &&
      ui64SoftLimit < ui64Total) {
    ui64Total = ui64SoftLimit;
  }
  if (ui64Total < ui64Avail) {
    ui64Avail = ui64Total;
  }
  if (pui64TotalMem) {
    *pui64TotalMem = ui64Total;
  }
  if (pui64AvailMem) {
    *pui64AvailMem = ui64Avail;
  }
}

// Returns TK_OK even when nothing could be read; the figures are then 0, so callers have to look
// at them and not at the status.
RCODE f_getMemoryInfo(TKUINT64 *pui64TotalMem, TKUINT64 *pui64AvailMem) {
  char *pszBuf = nullptr;
  bool bRead = false;
  if (f_alloc(4096, &pszBuf) == TK_OK) {
    int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // One byte of the 4096 is held back for the NUL that the parser needs.
      ssize_t iLen = read(fd, pszBuf, 4095);
      if (iLen >= 0) {
        pszBuf[iLen] = '\0';
        bRead = true;
      }
      close(fd);
    }
  }
  struct rlimit lim;
  bool bLimitKnown = getrlimit(RLIMIT_DATA, &lim) == 0;
  TKUINT64 ui64Total = 0;
  TKUINT64 ui64Avail = 0;
  f_parseMemoryInfo(bRead ? pszBuf : nullptr, bLimitKnown,
                    bLimitKnown ? static_cast<TKUINT64>(lim.rlim_cur) : 0, &ui64Total, &ui64Avail);
  // Inside a container "/proc/meminfo" shows the host's memory; the
  // control group's limit is what the process may really use.
  bool bCgroupRead = false;
  if (pszBuf) {
    int fd = open("/sys/fs/cgroup/memory.max", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t iLen = read(fd, pszBuf, 4095);
      if (iLen >= 0) {
        pszBuf[iLen] = '\0';
        bCgroupRead = true;
      }
      close(fd);
    }
  }
  TKUINT64 ui64CgroupMax = 0;
  if (bCgroupRead && f_parseCgroupMemoryMax(pszBuf, &ui64CgroupMax)) {
    // The control group's limit can only lower the total, so an unknown total of 0 stays 0.
    if (ui64Total > ui64CgroupMax) {
      ui64Total = ui64CgroupMax;
    }
    if (ui64Avail > ui64Total) {
      ui64Avail = ui64Total;
    }
  }
  if (pui64TotalMem) {
    *pui64TotalMem = ui64Total;
  }
  if (pui64AvailMem) {
    *pui64AvailMem = ui64Avail;
  }
  f_free(&pszBuf);
  return TK_OK;
}

// Accepts digits ended by a newline or NUL: "4096" and a newline gives 4096, but "4096 kB" is
// refused. Overflow is refused too, not saturated as in memInfoValue, and *pui64Max is written
// only on success.
bool f_parseCgroupMemoryMax(const char *pszText, TKUINT64 *pui64Max) {
  if (!pszText || *pszText < '0' || *pszText > '9') {
    return false; // "max" (no limit), empty or unreadable
  }
  TKUINT64 ui64Value = 0;
  for (; *pszText >= '0' && *pszText <= '9'; pszText++) {
    TKUINT64 ui64Digit = static_cast<TKUINT64>(*pszText - '0');
    if (ui64Value > (~static_cast<TKUINT64>(0) - ui64Digit) / 10) {
      return false;
    }
    ui64Value = ui64Value * 10 + ui64Digit;
  }
  if (*pszText != '\0' && *pszText != '\n') {
    return false;
  }
  *pui64Max = ui64Value;
  return true;
}

bool f_canGetMemoryInfo() {
  return true;
}
