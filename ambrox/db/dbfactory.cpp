// The factories storage calls for its handles (open and create) and for the
// system object: each makes the full, top class.
#include "ambrox/db/db.h"
#include "ambrox/db/dbsystem.h"
#include "ambrox/upper_impl.h"

F_StorageDb *F_UpperLayers::newDbHandle() {
  return new F_Db(nullptr);
}

F_StorageSystem *F_UpperLayers::newDbSystem() {
  return new F_DbSystem;
}
