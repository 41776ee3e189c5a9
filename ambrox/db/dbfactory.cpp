// The handle factory storage calls when it opens or creates a database:
// every handle it makes is a full one, with the parts of every layer.
#include "ambrox/db/db.h"
#include "ambrox/upper_impl.h"

F_StorageDb *F_UpperLayers::newDbHandle() {
  return new F_Db(nullptr);
}
