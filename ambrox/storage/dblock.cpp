// The database lock and the write lock of an update transaction, and the
// end of a transaction as far as the locks and the log need it.
#include "ambrox/storage/database.h"

RCODE F_StorageDb::lockExclusive(TKUINT uiMaxLockWait) {
  RCODE rc;
  bool bTookDbLock = false;

  if (m_uiFlags & DBF_DB_LOCK_SHARED) {
    return DB_ERR_SHARED_LOCK_HELD;
  }
  if (!(m_uiFlags & DBF_HAS_DB_LOCK)) {
    // The transaction's statistics count the database lock's waits and
    // holds.
    if (RC_BAD(rc = m_pDatabase->m_pDatabaseLockObj->lock(m_hWaitSem, true, uiMaxLockWait, 0,
                                                          m_pDbStats ? &m_pDbStats->LockStats
                                                                     : nullptr))) {
      return rc;
    }
    m_uiFlags |= DBF_HAS_DB_LOCK | DBF_DB_LOCK_IMPLICIT;
    bTookDbLock = true;
  }
  if (RC_BAD(rc = m_pDatabase->m_pWriteLockObj->lock(m_hWaitSem, true, 255, 0, nullptr))) {
    if (bTookDbLock) {
      m_pDatabase->m_pDatabaseLockObj->unlock(m_pDbStats ? &m_pDbStats->LockStats : nullptr);
      m_uiFlags &= ~(DBF_HAS_DB_LOCK | DBF_DB_LOCK_IMPLICIT);
    }
    return rc;
  }
  m_uiFlags |= DBF_HAS_WRITE_LOCK;
  return TK_OK;
}

void F_StorageDb::unlockExclusive() {
  if (m_uiFlags & DBF_HAS_WRITE_LOCK) {
    m_pDatabase->m_pWriteLockObj->unlock(nullptr);
    m_uiFlags &= ~DBF_HAS_WRITE_LOCK;
  }
  if (m_uiFlags & DBF_DB_LOCK_IMPLICIT) {
    m_pDatabase->m_pDatabaseLockObj->unlock(m_pDbStats ? &m_pDbStats->LockStats : nullptr);
    m_uiFlags &= ~(DBF_HAS_DB_LOCK | DBF_DB_LOCK_IMPLICIT);
  }
}
