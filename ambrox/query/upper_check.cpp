// The seam's entries of the database check.
#include "ambrox/query/dbcheck.h"
#include "ambrox/upper_impl.h"

// Runs a database check on an F_DbCheck made for the one call, and passes error-code lookups on to
// ambCheckErrorToStr. The result is kept before the object is released; a failed allocation gives
// TK_ERR_MEM.
RCODE F_UpperLayers::dbCheck(const char *pszDbFileName, const char *pszDataDir,
                             const char *pszRflDir, const char *pszPassword, TKUINT uiFlags,
                             IF_DbInfo **ppDbInfo, IF_DbCheckStatus *pDbCheckStatus) {
  F_DbCheck *pCheck = f_new F_DbCheck;
  if (!pCheck) {
    return TK_ERR_MEM;
  }
  RCODE rc = pCheck->dbCheck(pszDbFileName, pszDataDir, pszRflDir, pszPassword, uiFlags, ppDbInfo,
                             pDbCheckStatus);
  pCheck->Release();
  return rc;
}

const char *F_UpperLayers::checkErrorToStr(TKINT iCheckErrorCode) {
  return ambCheckErrorToStr(iCheckErrorCode);
}
