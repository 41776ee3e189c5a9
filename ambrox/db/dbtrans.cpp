// A transaction driven from the top: storage's steps (storage/trans.cpp,
// storage/transsteps.h) with the documents and index layers' work between
// them. The order is the one durability and recovery depend on: a commit
// finishes the changed documents, writes the dirty nodes, the collection
// records and the index keys while logging is off, then logs the commit,
// sets the header, commits the node versions, publishes the header with the
// dictionary version in one hold of the database mutex, and only then
// writes. Where storage holds the database mutex across the dictionary's
// part (begin, commit's publish, end), the step takes the dictionary's
// work as an object (ambDictVersionWork) and runs it inside its hold.
#include "ambrox/db/db.h"
#include "ambrox/storage/transsteps.h"

// ---------------------------------------------------------------------------
// Begin
// ---------------------------------------------------------------------------

RCODE F_Db::beginTrans(eDbTransType eTransType, TKUINT uiMaxLockWait, TKUINT uiFlags,
                       AMBX_DB_HDR *pDbHdr) {
  RCODE rc = beginCheck();
  if (RC_BAD(rc)) {
    return rc;
  }
  rc = beginTake(eTransType, uiMaxLockWait, uiFlags, pDbHdr, ambDictVersionWork());
  if (RC_OK(rc) && !m_pDict) {
    // Building the version writes nothing of the transaction's: an update's
    // log hears none of it.
    F_Rfl *pRfl = m_pDatabase->m_pRfl;
    const bool bSuppress = eTransType == AMBX_UPDATE_TRANS && pRfl;
    if (bSuppress) {
      pRfl->disableLogging();
    }
    rc = readDictionary();
    if (bSuppress) {
      pRfl->enableLogging();
    }
  }
  if (RC_OK(rc)) {
    rc = beginLog(eTransType);
  }
  if (RC_BAD(rc)) {
    beginFailed();
  }
  return rc;
}

RCODE F_Db::beginTrans(F_StorageDb *pDb) {
  RCODE rc = beginCheck();
  if (RC_OK(rc)) {
    beginShare(pDb, ambDictVersionWork());
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Commit
// ---------------------------------------------------------------------------

RCODE F_Db::commitTrans(TKUINT32 ui32NewLogicalEOF, bool bForceCheckpoint, bool *pbEmpty) {
  if (m_eTransType == AMBX_NO_TRANS) {
    return TK_OK;
  }
  if (m_eTransType == AMBX_READ_TRANS) {
    unlinkFromTransList(false);
    endTransStats(AMBX_READ_TRANS, true);
    return TK_OK;
  }
  if (RC_BAD(m_AbortRc)) {
    (void)abortTrans(true);
    return DB_ERR_ABORT_TRANS;
  }

  AmbCommitState s(ui32NewLogicalEOF, bForceCheckpoint);
  commitPrepare(s);
  RCODE rc;
  if (inputPending()) {
    rc = DB_ERR_INPUT_PENDING;
  } else if (RC_OK(rc = finishChangedDocuments()) && RC_OK(rc = commitNodeWrites()) &&
             RC_OK(rc = commitCollections())) {
    rc = commitIndexWrites();
  }
  if (RC_BAD(rc)) {
    commitUndo(s);
    (void)abortTrans(true);
    return rc;
  }

  if (!m_bHadUpdOper) {
    rc = commitEmptyLog(s);
    dropKeyRefs();
    if (pbEmpty) {
      *pbEmpty = true;
    }
    freeNodeVersions(s.ui64TransId - 1);
    if (RC_BAD(rc)) {
      commitUndo(s);
      (void)abortTrans(false);
      return rc;
    }
    if (!s.bForceCheckpoint) {
      return commitEmptyEnd(s);
    }
  } else {
    if (RC_BAD(rc = commitLogged(s))) {
      commitUndo(s);
      (void)abortTrans(false);
      return rc;
    }
    commitNodeVersions();
    commitPublish(s, ambDictVersionWork());
  }

  // Builds to start or stop keep the write lock through the writes.
  const bool bIndexing = buildsNoted();
  bool bEnded = false;
  rc = commitWrites(s, bIndexing, &bEnded);
  if (!bEnded) {
    if (bIndexing) {
      buildsAfterCommit();
    }
    unlinkFromTransList(true);
  }
  commitEnd();
  return rc;
}

// ---------------------------------------------------------------------------
// Abort
// ---------------------------------------------------------------------------

RCODE F_Db::abortTrans(bool bOkToLogAbort) {
  if (m_eTransType == AMBX_NO_TRANS) {
    return TK_OK;
  }
  AmbAbortState s;
  abortPrepare(s);
  const bool bUpdate = s.eTransType == AMBX_UPDATE_TRANS;
  if (bUpdate) {
    abortDocumentWork();
    abortIndexWork(s.bHadChanges);
  }
  abortLog(s, bOkToLogAbort);
  if (bUpdate) {
    freeNodeVersions(s.ui64TransId - 1);
  }
  abortRollback(s);
  if (bUpdate) {
    dropBuildPositions();
  }
  abortWrites(s);
  if (m_eTransType == AMBX_UPDATE_TRANS && (m_uiFlags & DBF_DICT_UPDATED)) {
    dropPrivateDictVersion();
  }
  abortCollections(s);
  unlinkFromTransList(false);
  return abortEnd(s);
}

// ---------------------------------------------------------------------------
// End
// ---------------------------------------------------------------------------

void F_Db::unlinkFromTransList(bool bCommitting) {
  if (m_eTransType == AMBX_NO_TRANS) {
    return;
  }
  endLocks(bCommitting);
  endLists(ambDictVersionWork());
  if (m_eTransType == AMBX_UPDATE_TRANS) {
    buildsAfterAbort();
  }
  releaseCachedBTree(false);
  endReset();
}
