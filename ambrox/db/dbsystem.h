// The system object the engine hands out (AmbAllocDbSystem, dbsysstart.cpp):
// storage's F_StorageSystem with the operations of the layers above it
// (rebuild and check, data vectors and queries, string comparisons, node
// information), each calling its layer directly, the handle class storage
// makes for every open and create, and the saved queries with the
// statistics slots that include them.
#ifndef AMBROX_DB_DBSYSTEM_H
#define AMBROX_DB_DBSYSTEM_H

#include "ambrox/storage/storagesystem.h"

class F_DbSystem : public F_StorageSystem {
public:
  RCODE dbRebuild(const char *pszSourceDbPath, const char *pszSourceDataDir,
                  const char *pszDestDbPath, const char *pszDestDataDir, const char *pszDestRflDir,
                  const char *pszDictPath, const char *pszPassword, AMBX_CREATE_OPTS *pCreateOpts,
                  TKUINT64 *pui64TotNodes, TKUINT64 *pui64NodesRecov, TKUINT64 *pui64DiscardedDocs,
                  IF_DbRebuildStatus *pDbRebuild) override;
  RCODE dbCheck(const char *pszDbFileName, const char *pszDataDir, const char *pszRflDir,
                const char *pszPassword, TKUINT uiFlags, IF_DbInfo **ppDbInfo,
                IF_DbCheckStatus *pDbCheckStatus) override;
  const char *checkErrorToStr(TKINT iCheckErrorCode) override;
  RCODE createIFDataVector(IF_DataVector **ifppDV) override;
  RCODE createIFQuery(IF_Query **ifppQuery) override;
  // The toolkit's functions of the same names.
  RCODE compareUTF8Strings(const TKBYTE *pucLString, TKUINT uiLStrBytes, bool bLeftWild,
                           const TKBYTE *pucRString, TKUINT uiRStrBytes, bool bRightWild,
                           TKUINT uiCompareRules, TKUINT uiLanguage, TKINT *piResult) override;
  RCODE compareUnicodeStrings(const TKUINT16 *puzLString, TKUINT uiLStrBytes, bool bLeftWild,
                              const TKUINT16 *puzRString, TKUINT uiRStrBytes, bool bRightWild,
                              TKUINT uiCompareRules, TKUINT uiLanguage, TKINT *piResult) override;
  RCODE utf8IsSubStr(const TKBYTE *pszString, const TKBYTE *pszSubString, TKUINT uiCompareRules,
                     TKUINT uiLanguage, bool *pbExists) override;
  RCODE createIFNodeInfo(IF_NodeInfo **ifppNodeInfo) override;

  // A handle of ambNewDbHandle's class.
  F_StorageDb *newHandle() override;
  // The saved-query list of the query layer (query/savedqueries.h): emptied at the
  // system's end, its maximum, and the statistics slots (storage's part,
  // then the list's).
  void freeSavedQueries() override;
  void setQuerySaveMax(TKUINT uiMaxToSave) override;
  TKUINT getQuerySaveMax() override;
  RCODE startStats() override;
  RCODE stopStats() override;
  RCODE resetStats() override;
};

// The handle every open and create makes: an F_Db (newhandle.cpp). A test
// program may define its own, of a class derived from F_Db. Null when
// memory runs out.
F_StorageDb *ambNewDbHandle();

#endif // AMBROX_DB_DBSYSTEM_H
