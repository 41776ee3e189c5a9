// The system object's operations owned by the layers above storage.
#include "ambrox/db/dbsystem.h"

#include "ambrox/dom/nodeinfo.h"
#include "ambrox/query/datavector.h"
#include "ambrox/query/dbcheck.h"
#include "ambrox/query/dbrebuild.h"
#include "ambrox/query/query.h"
#include "ambrox/query/savedqueries.h"

// Connects system-wide calls to the rebuild, check, query and toolkit code above storage. Rebuild
// and check each run in an object made for that one call and released whatever the result, while
// new data vectors and node information objects are handed to the caller to release. The
// statistics slots deal with storage's counters first and then with the saved-query list's. New
// handles come from ambNewDbHandle, so a null from it is passed on as it is.
F_StorageDb *F_DbSystem::newHandle() {
  return ambNewDbHandle();
}

void F_DbSystem::freeSavedQueries() {
  ambEndSavedQueries();
}

void F_DbSystem::setQuerySaveMax(TKUINT uiMaxToSave) {
  ambSetSavedQueryMax(uiMaxToSave);
}

TKUINT F_DbSystem::getQuerySaveMax() {
  return ambGetSavedQueryMax();
}

// Neither step's outcome is examined, so the code returned is TK_OK in every case; the stop and
// reset slots work alike.
RCODE F_DbSystem::startStats() {
  startStorageStats();
  ambSavedQueriesStatsStarted();
  return TK_OK;
}

RCODE F_DbSystem::stopStats() {
  stopStorageStats();
  ambSavedQueriesStatsStopped();
  return TK_OK;
}

RCODE F_DbSystem::resetStats() {
  resetStorageStats();
  ambSavedQueriesStatsReset();
  return TK_OK;
}

RCODE F_DbSystem::dbRebuild(const char *pszSourceDbPath, const char *pszSourceDataDir,
                            const char *pszDestDbPath, const char *pszDestDataDir,
                            const char *pszDestRflDir, const char *pszDictPath,
                            const char *pszPassword, AMBX_CREATE_OPTS *pCreateOpts,
                            TKUINT64 *pui64TotNodes, TKUINT64 *pui64NodesRecov,
                            TKUINT64 *pui64DiscardedDocs, IF_DbRebuildStatus *pDbRebuild) {
  F_DbRebuild *pRebuild = f_new F_DbRebuild;
  if (!pRebuild) {
    // The three totals are left unwritten on this path, so the caller should check the code before
    // reading them.
    return TK_ERR_MEM;
  }
  RCODE rc = pRebuild->dbRebuild(pszSourceDbPath, pszSourceDataDir, pszDestDbPath, pszDestDataDir,
                                 pszDestRflDir, pszDictPath, pszPassword, pCreateOpts,
                                 pui64TotNodes, pui64NodesRecov, pui64DiscardedDocs, pDbRebuild);
  // The result is already in rc, so the object can go on success and failure alike; a return
  // placed above this line would leak it.
  pRebuild->Release();
  return rc;
}

RCODE F_DbSystem::dbCheck(const char *pszDbFileName, const char *pszDataDir, const char *pszRflDir,
                          const char *pszPassword, TKUINT uiFlags, IF_DbInfo **ppDbInfo,
                          IF_DbCheckStatus *pDbCheckStatus) {
  F_DbCheck *pCheck = f_new F_DbCheck;
  if (!pCheck) {
    return TK_ERR_MEM;
  }
  RCODE rc = pCheck->dbCheck(pszDbFileName, pszDataDir, pszRflDir, pszPassword, uiFlags, ppDbInfo,
                             pDbCheckStatus);
  // Whatever the check left in *ppDbInfo must not depend on pCheck, which is given up before the
  // caller sees it.
  pCheck->Release();
  return rc;
}

const char *F_DbSystem::checkErrorToStr(TKINT iCheckErrorCode) {
  return ambCheckErrorToStr(iCheckErrorCode);
}

RCODE F_DbSystem::createIFDataVector(IF_DataVector **ifppDV) {
  F_DataVector *pVector = f_new F_DataVector;
  *ifppDV = pVector;
  // The pointer was stored before this test, so on failure the caller finds null there. An object
  // it pointed to before the call is overwritten without being released.
  return pVector ? TK_OK : TK_ERR_MEM;
}

RCODE F_DbSystem::createIFQuery(IF_Query **ifppQuery) {
  return F_UpperLayersQueryCreate(ifppQuery);
}

RCODE F_DbSystem::compareUTF8Strings(const TKBYTE *pucLString, TKUINT uiLStrBytes, bool bLeftWild,
                                     const TKBYTE *pucRString, TKUINT uiRStrBytes, bool bRightWild,
                                     TKUINT uiCompareRules, TKUINT uiLanguage, TKINT *piResult) {
  // The cast keeps the low 32 bits of the rules: where TKUINT is wider, 0x100000001 would arrive
  // as 1.
  return f_compareUTF8Strings(pucLString, uiLStrBytes, bLeftWild, pucRString, uiRStrBytes,
                              bRightWild, static_cast<TKUINT32>(uiCompareRules), uiLanguage,
                              piResult);
}

RCODE F_DbSystem::compareUnicodeStrings(const TKUINT16 *puzLString, TKUINT uiLStrBytes,
                                        bool bLeftWild, const TKUINT16 *puzRString,
                                        TKUINT uiRStrBytes, bool bRightWild, TKUINT uiCompareRules,
                                        TKUINT uiLanguage, TKINT *piResult) {
  // Both lengths go down as given, with no conversion between characters and bytes.
  return f_compareUnicodeStrings(puzLString, uiLStrBytes, bLeftWild, puzRString, uiRStrBytes,
                                 bRightWild, static_cast<TKUINT32>(uiCompareRules), uiLanguage,
                                 piResult);
}

RCODE F_DbSystem::utf8IsSubStr(const TKBYTE *pszString, const TKBYTE *pszSubString,
                               TKUINT uiCompareRules, TKUINT uiLanguage, bool *pbExists) {
  // No lengths are passed, so each string must carry its own terminator.
  return f_utf8IsSubStr(pszString, pszSubString, static_cast<TKUINT32>(uiCompareRules), uiLanguage,
                        pbExists);
}

RCODE F_DbSystem::createIFNodeInfo(IF_NodeInfo **ifppNodeInfo) {
  F_NodeInfo *pNodeInfo = f_new F_NodeInfo;
  *ifppNodeInfo = pNodeInfo;
  // Follows createIFDataVector: the out pointer is set either way, and is null with TK_ERR_MEM.
  return pNodeInfo ? TK_OK : TK_ERR_MEM;
}
