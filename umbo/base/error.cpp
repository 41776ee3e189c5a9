// Status mapping and the assertion report.
// The report uses the C library's assertion routine in every build type.
#undef NDEBUG
#include "umbo/base/base.h"

#include <assert.h>
#include <cerrno>
#include <cstdio>

RCODE f_mapPlatformError(TKINT iErrCode, RCODE rcDefault) {
  switch (iErrCode) {
  case 0:
    return TK_OK;
  case -1:
    return TK_ERR_FILE_EOF;
  case ENOENT:
    return TK_ERR_PATH_NOT_FOUND;
  case EIO:
    return TK_ERR_DISK_FULL;
  case EACCES:
  case EEXIST:
    return TK_ERR_ACCESS_DENIED;
  case ENOTDIR:
    return TK_ERR_NOT_A_DIR;
  case EINVAL:
    return TK_ERR_INVALID_PARM;
  case EMFILE:
    return TK_ERR_NO_MORE_FILES;
  case EBADFD:
    return TK_ERR_BAD_FILE_HANDLE;
  default:
    return rcDefault;
  }
}

void f_enterDebugger(const char *pszFile, int iLine) {
  std::fprintf(stderr, "Assertion failed in %s on line %d\n", pszFile, iLine);
  std::fflush(stderr);
  // Through the C library's own report, so the abort looks like any failed
  // assertion to whoever reads the core.
  __assert_fail("0", "umboerror", static_cast<unsigned>(__LINE__), __func__);
}
