// The handle class the system object makes for every open and create, alone
// in its file: a test program that defines its own ambNewDbHandle() (a
// handle class that watches some calls) never pulls this one out of the
// library.
#include "ambrox/db/db.h"
#include "ambrox/db/dbsystem.h"

F_StorageDb *ambNewDbHandle() {
  return new F_Db(nullptr);
}
