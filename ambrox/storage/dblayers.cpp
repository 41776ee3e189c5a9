// The registration of the database layers and of the maintenance walk, and
// what storage does when none are registered.
#include "ambrox/storage/dblayers.h"

#include "ambrox/storage/database.h"

#include <atomic>

namespace {

// Storage alone keeps no dictionary and starts no work of its own above
// the checkpoint and maintenance threads: only the pointers are dropped.
class F_StorageOnlyLayers final : public IF_DatabaseLayers {
public:
  RCODE createDictionary(F_StorageDb *, const char *, const char *) override { return TK_OK; }
  RCODE startDatabaseWork(F_StorageDb *) override { return TK_OK; }
  RCODE setupDatabase(F_Database *) override { return TK_OK; }
  void closeHandle(F_StorageDb *pDb) override { pDb->m_pDict = nullptr; }
  void releaseDatabase(F_Database *pDatabase, bool) override { pDatabase->m_pDictList = nullptr; }
};

std::atomic<IF_DatabaseLayers *> gv_pDatabaseLayers{nullptr};
std::atomic<IF_MaintenanceWalk *> gv_pMaintenanceWalk{nullptr};

} // namespace

IF_DatabaseLayers *ambSetDatabaseLayers(IF_DatabaseLayers *pLayers) {
  return gv_pDatabaseLayers.exchange(pLayers);
}

IF_DatabaseLayers *ambDatabaseLayers() {
  if (IF_DatabaseLayers *pLayers = gv_pDatabaseLayers.load()) {
    return pLayers;
  }
  // Never destroyed: a database may close while static objects are.
  static IF_DatabaseLayers *const s_pStorageOnly = new F_StorageOnlyLayers;
  return s_pStorageOnly;
}

IF_MaintenanceWalk *ambSetMaintenanceWalk(IF_MaintenanceWalk *pWalk) {
  return gv_pMaintenanceWalk.exchange(pWalk);
}

IF_MaintenanceWalk *ambMaintenanceWalk() {
  return gv_pMaintenanceWalk.load();
}
