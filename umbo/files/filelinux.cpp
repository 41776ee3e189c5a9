// Linux helpers of the file layer: kernel version, maximum file size,
// file-system block size, working directory, yielding and the mutex-guarded
// 32-bit exchange and addition.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include "umbo/files/file_imp.h"
#include "umbo/files/file_seam.h"

// A major version of 0 means "not known": f_getLinuxKernelVersion then reads the version file
// again on each call.
TKUINT gv_uiLinuxMajorVer = 0;
TKUINT gv_uiLinuxMinorVer = 0;
TKUINT gv_uiLinuxRevision = 0;

namespace {

// Guards the exchange and addition below; static so that it exists before
// any start-up code runs.
pthread_mutex_t gv_atomicMutex = PTHREAD_MUTEX_INITIALIZER;

const TKUINT kVersionTextMax = 80;

// Returns a pointer to the first non-digit so that the caller can test for a dot. With no digits
// at all the value is 0 and the pointer is unchanged.
const char *parseNumber(const char *psz, TKUINT *puiValue) {
  TKUINT uiValue = 0;
  while (*psz >= '0' && *psz <= '9') {
    // Absurd digit runs stop growing instead of wrapping.
    if (uiValue < 1000000) {
      // The largest result is 999999 * 10 + 9 = 9999999. Further digits are still skipped, so the
      // returned pointer lands after the whole run.
      uiValue = uiValue * 10 + (TKUINT)(*psz - '0');
    }
    psz++;
  }
  *puiValue = uiValue;
  return psz;
}

} // namespace

// "Linux version 5.10.3-generic" gives 5, 10 and 3; "version 6.1-rc2" gives 6, 1 and 0, because no
// dot follows the minor number. Null text or text without the marker gives three zeros. Each
// output pointer may be null.
void f_parseLinuxKernelVersion(const char *pszText, TKUINT *puiMajor, TKUINT *puiMinor,
                               TKUINT *puiRevision) {
  TKUINT uiMajor = 0;
  TKUINT uiMinor = 0;
  TKUINT uiRevision = 0;

  const char *psz = pszText ? strstr(pszText, "version ") : nullptr;
  if (psz) {
    // 8 is the length of "version " with its trailing space.
    psz = parseNumber(psz + 8, &uiMajor);
    if (*psz == '.') {
      psz = parseNumber(psz + 1, &uiMinor);
      if (*psz == '.') {
        parseNumber(psz + 1, &uiRevision);
      }
    }
  }
  if (puiMajor) {
    *puiMajor = uiMajor;
  }
  if (puiMinor) {
    *puiMinor = uiMinor;
  }
  if (puiRevision) {
    *puiRevision = uiRevision;
  }
}

void f_readLinuxKernelVersion(const char *pszFile, TKUINT *puiMajor, TKUINT *puiMinor,
                              TKUINT *puiRevision) {
  char szText[kVersionTextMax + 1];
  ssize_t iRead = -1;

  // Read once at start-up, outside the seam: faults that tests aim at the
  // file layer must not land here.
  const int fd = ::open(pszFile, O_RDONLY);
  if (fd >= 0) {
    // A read broken off by a signal is repeated; the fixed offset 0 makes each try start at the
    // beginning.
    do {
      iRead = ::pread(fd, szText, kVersionTextMax, 0);
    } while (iRead < 0 && errno == EINTR);
    ::close(fd);
  }
  // A failed open, a failed read and an empty file all end as an empty text, which parses as
  // 0.0.0.
  szText[iRead > 0 ? iRead : 0] = 0;
  f_parseLinuxKernelVersion(szText, puiMajor, puiMinor, puiRevision);
}

// Answers from the globals when they are filled, else from /proc/version. The result goes through
// locals, so the outputs may be the globals themselves.
void f_getLinuxKernelVersion(TKUINT *puiMajor, TKUINT *puiMinor, TKUINT *puiRevision) {
  TKUINT uiMajor = gv_uiLinuxMajorVer;
  TKUINT uiMinor = gv_uiLinuxMinorVer;
  TKUINT uiRevision = gv_uiLinuxRevision;

  if (!uiMajor) {
    f_readLinuxKernelVersion("/proc/version", &uiMajor, &uiMinor, &uiRevision);
  }
  if (puiMajor) {
    *puiMajor = uiMajor;
  }
  if (puiMinor) {
    *puiMinor = uiMinor;
  }
  if (puiRevision) {
    *puiRevision = uiRevision;
  }
}

// Once the major version is known, a repeated call only writes the same values back.
void f_setupLinuxKernelVersion(void) {
  f_getLinuxKernelVersion(&gv_uiLinuxMajorVer, &gv_uiLinuxMinorVer, &gv_uiLinuxRevision);
}

// Kernel 2.4 and later, such as 2.6 or 5.10, get 4 GiB less 256 KiB. Older kernels get 2 GiB less
// 1 MiB, and so does an unreadable version, which arrives here as 0.0.
TKUINT64 f_getLinuxMaxFileSize(void) {
  TKUINT uiMajor;
  TKUINT uiMinor;
  f_getLinuxKernelVersion(&uiMajor, &uiMinor, nullptr);
  if (uiMajor > 2 || (uiMajor == 2 && uiMinor > 3)) {
    return 0xFFFC0000ULL;
  }
  return 0x7FF00000ULL;
}

// Asks about the directory part, so the file itself need not exist: "a/b/c.db" asks about "a/b",
// "/c.db" about "/" and "c.db" about ".". A null name, a failed allocation or a failed statfs
// yields 4096.
TKUINT f_getFSBlockSize(const char *pszFileName) {
  char *pszDir = nullptr;
  TKUINT uiBlockSize = 4096;

  if (!pszFileName) {
    return uiBlockSize;
  }
  // A copy: the caller's string may live in read-only storage.
  const size_t len = strlen(pszFileName);
  // Two spare bytes, because an empty name is replaced by ".", which needs two bytes with its
  // terminator.
  if (RC_BAD(f_alloc(len + 2, &pszDir))) {
    return uiBlockSize;
  }
  memcpy(pszDir, pszFileName, len + 1);
  char *pszSlash = strrchr(pszDir, '/');
  if (!pszSlash) {
    strcpy(pszDir, ".");
  } else if (pszSlash == pszDir) {
    // The slash is the root directory here and must stay; cutting it off would leave an empty
    // path.
    pszDir[1] = 0;
  } else {
    *pszSlash = 0;
  }

  struct statfs64 st;
  if (gv_fileSysCalls.statfs(pszDir, &st) == 0) {
    uiBlockSize = (TKUINT)st.f_bsize;
  }
  f_free(&pszDir);
  return uiBlockSize;
}

// The buffer must hold TK_PATH_BUF_SIZE bytes. On failure it is left as an empty string.
RCODE f_getcwd(char *pszDir) {
  if (!getcwd(pszDir, TK_PATH_BUF_SIZE)) {
    const int iErr = errno;
    *pszDir = 0;
    return f_mapPlatformError(iErr, TK_ERR_PATH_NOT_FOUND);
  }
  return TK_OK;
}

// The working directory belongs to the whole process, so this changes how relative paths resolve
// in every thread.
RCODE f_chdir(const char *pszDir) {
  if (!pszDir) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszDir)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  if (chdir(pszDir) != 0) {
    return f_mapPlatformError(errno, TK_ERR_PATH_NOT_FOUND);
  }
  return TK_OK;
}

void f_yieldCPU(void) {
  sched_yield();
}

// Returns the value before the exchange, while posix_atomic_add_32 returns the value after the
// addition. Both take the same mutex, so they are atomic towards each other, not towards code that
// touches the target directly.
TKUINT32 posix_atomic_xchg_32(volatile TKUINT32 *pui32Target, TKUINT32 ui32NewValue) {
  pthread_mutex_lock(&gv_atomicMutex);
  const TKUINT32 ui32Old = *pui32Target;
  *pui32Target = ui32NewValue;
  pthread_mutex_unlock(&gv_atomicMutex);
  return ui32Old;
}

// Unsigned arithmetic wraps, so adding 0xFFFFFFFF subtracts 1.
TKUINT32 posix_atomic_add_32(volatile TKUINT32 *pui32Target, TKUINT32 ui32Addend) {
  pthread_mutex_lock(&gv_atomicMutex);
  const TKUINT32 ui32New = *pui32Target + ui32Addend;
  *pui32Target = ui32New;
  pthread_mutex_unlock(&gv_atomicMutex);
  return ui32New;
}
