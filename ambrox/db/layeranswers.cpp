// The engine's answers to storage's create, open and close of a database
// and to its maintenance thread: the dictionary and the node cache are the
// documents layer's, the background builds and the queries the index
// layer's. No state; one object of each per process.
#include "ambrox/db/layeranswers.h"

#include "ambrox/dom/dict.h"
#include "ambrox/dom/docdatabase.h"
#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/maintdocs.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/query/query.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dblayers.h"

namespace {

class F_DatabaseLayers final : public IF_DatabaseLayers {
public:
  RCODE createDictionary(F_StorageDb *pDb, const char *pszDictPath,
                         const char *pszDictBuf) override {
    return ambDocumentDb(pDb)->dictCreate(pszDictPath, pszDictBuf);
  }

  RCODE setupDatabase(F_Database *pDatabase) override { return ambSetupDocDatabase(pDatabase); }

  RCODE startDatabaseWork(F_StorageDb *pDb) override {
    return ambIndexDb(pDb)->startBackgroundIndexing();
  }

  void closeHandle(F_StorageDb *pDb) override {
    F_Dict *pDict = pDb->m_pDict;
    F_Database *pDatabase = pDb->m_pDatabase;
    pDb->m_pDict = nullptr;
    if (!pDict) {
      return;
    }
    pDict->decrUseCount();
    // A version still in use stays; so does the database's current one
    // while it is on the list.
    if (!pDict->getUseCount() &&
        (pDatabase->m_pDictList != pDict || pDict->getDatabase() != pDatabase)) {
      pDict->unlinkFromDatabase();
    }
  }

  void releaseDatabase(F_Database *pDatabase, bool bFromTable) override {
    // A database whose set-up failed early has no mutex and no versions.
    if (pDatabase->m_hMutex) {
      f_mutexLock(pDatabase->m_hMutex);
      while (pDatabase->m_pDictList) {
        F_Dict *pDict = pDatabase->m_pDictList;
        pDict->unlinkFromDatabase();
        if (pDatabase->m_pDictList == pDict) {
          // The dictionary did not take itself off the list.
          pDatabase->m_pDictList = nullptr;
        }
      }
      f_mutexUnlock(pDatabase->m_hMutex);
    }
    if (bFromTable) {
      ambDetachQueries(pDatabase);
    }
    ambReleaseDocDatabase(pDatabase);
  }
};

class F_MaintenanceWalk final : public IF_MaintenanceWalk {
public:
  RCODE walk(F_StorageDb *pDb, IF_Thread *pThread, bool *pbWorked) override {
    return maintWalk(ambDocumentDb(pDb), pThread, pbWorked);
  }
};

} // namespace

void ambRegisterDatabaseLayers() {
  // Never destroyed: a process that exits without shutting the engine down
  // may still close a database or walk on a thread while static objects are
  // destroyed.
  static IF_DatabaseLayers *const s_pLayers = new F_DatabaseLayers;
  static IF_MaintenanceWalk *const s_pWalk = new F_MaintenanceWalk;
  (void)ambSetDatabaseLayers(s_pLayers);
  (void)ambSetMaintenanceWalk(s_pWalk);
}
