// What a transaction's steps hand each other. A transaction is storage's
// steps (the transaction id, the locks, the log, the header, the cache's
// versions and the logical-file records, members of F_StorageDb in
// trans.cpp) with the work of the layers above between them: the handle
// on top runs them in that order (ambrox/db/dbtrans.cpp), storage's own
// default of each whole-transaction entry point runs the steps alone.
#ifndef AMBROX_STORAGE_TRANSSTEPS_H
#define AMBROX_STORAGE_TRANSSTEPS_H

#include "ambrox/storage/database.h"
#include "ambrox/storage/rfl.h"

// The handle's dictionary version goes with the header its transaction
// begins on, is published with the header its commit publishes, and is
// dropped as the handle leaves the readers' list: each inside the same hold
// of the database mutex as storage's part, so no other thread sees one
// without the other. The caller hands a storage step this object; every
// call is made with the database mutex held and takes no other lock than
// what the dictionary's own teardown takes.
class IF_TransVersionWork {
public:
  virtual ~IF_TransVersionWork() {}
  // Begin: pDb takes the version its transaction sees, that of pView
  // whose view it shares, or without pView the database's current one.
  virtual void take(F_StorageDb *pDb, F_StorageDb *pView) = 0;
  // Commit: the header has just become the last committed one.
  virtual void publish(F_StorageDb *pDb) = 0;
  // End: the handle's use of its version ends.
  virtual void drop(F_StorageDb *pDb) = 0;
};

// The state a commit carries from step to step.
struct AmbCommitState {
  explicit AmbCommitState(TKUINT32 ui32NewLogicalEOF, bool bForceCheckpoint)
      : ui32NewLogicalEOF(ui32NewLogicalEOF), bForceCheckpoint(bForceCheckpoint) {}
  TKUINT32 ui32NewLogicalEOF;
  bool bForceCheckpoint;
  TKUINT64 ui64TransId = 0;
  bool bLoggingOff = false;
  bool bLogged = false;
  TKUINT32 ui32CPFileNum = 0;
  TKUINT32 ui32CPOffset = 0;
  F_Rfl::SavedBufHdrs savedHdrs;
};

// The state an abort carries from step to step, its status included.
struct AmbAbortState {
  eDbTransType eTransType = AMBX_NO_TRANS;
  TKUINT64 ui64TransId = 0;
  bool bHadChanges = false;
  RCODE rc = TK_OK;
  F_Rfl::SavedBufHdrs savedHdrs;
};

#endif // AMBROX_STORAGE_TRANSSTEPS_H
