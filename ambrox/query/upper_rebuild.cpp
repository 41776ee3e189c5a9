// The seam's entry of the database rebuild.
#include "ambrox/query/dbrebuild.h"
#include "ambrox/upper_impl.h"

// Runs a database rebuild on an F_DbRebuild made for the one call, handing paths, options,
// counters and the status object through unchanged. If the object cannot be allocated, TK_ERR_MEM
// comes back and the counters are left untouched.
RCODE F_UpperLayers::dbRebuild(const char *pszSourceDbPath, const char *pszSourceDataDir,
                               const char *pszDestDbPath, const char *pszDestDataDir,
                               const char *pszDestRflDir, const char *pszDictPath,
                               const char *pszPassword, AMBX_CREATE_OPTS *pCreateOpts,
                               TKUINT64 *pui64TotNodes, TKUINT64 *pui64NodesRecov,
                               TKUINT64 *pui64DiscardedDocs, IF_DbRebuildStatus *pDbRebuild) {
  F_DbRebuild *pRebuild = f_new F_DbRebuild;
  if (!pRebuild) {
    return TK_ERR_MEM;
  }
  RCODE rc = pRebuild->dbRebuild(pszSourceDbPath, pszSourceDataDir, pszDestDbPath, pszDestDataDir,
                                 pszDestRflDir, pszDictPath, pszPassword, pCreateOpts,
                                 pui64TotNodes, pui64NodesRecov, pui64DiscardedDocs, pDbRebuild);
  // The result is already in rc, because the object may be gone after this.
  pRebuild->Release();
  return rc;
}
