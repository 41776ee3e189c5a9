// The database key operations and the version upgrade. This system has no
// cipher, so every key operation ends with the key object's
// DB_ERR_ENCRYPTION_UNAVAILABLE after undoing its transaction.
#include "ambrox/storage/cryptor.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/rfl.h"

#include <cstring>

namespace {

// Each public key operation is a thin call into one shared routine, and this value picks the step
// run inside its transaction. ENABLE makes a wrapping key if the database has none and asks for
// its stored form, WRAP does the same with the key already there and a password, and ROLL_OVER
// replaces the key.
enum class eKeyOp { ENABLE, WRAP, ROLL_OVER };

// The frame every key operation shares: lock, unlogged update transaction,
// abort on failure.
RCODE keyOperation(F_StorageDb *pDb, eKeyOp eOp, const char *pszPassword) {
  RCODE rc = pDb->checkState(__FILE__, __LINE__);
  if (rc != TK_OK) {
    return rc;
  }
  if (pDb->m_eTransType != AMBX_NO_TRANS) {
    return DB_ERR_TRANS_ACTIVE;
  }
  F_Database *pDatabase = pDb->m_pDatabase;
  bool bLocked = false;
  // A lock the caller already holds is used as it is. bLocked records one taken here, so that only
  // that one is released at the end.
  if (!(pDb->m_uiFlags & DBF_HAS_DB_LOCK)) {
    if ((rc = pDb->dbLock(AMB_LOCK_EXCLUSIVE, 0, 255)) != TK_OK) {
      return rc;
    }
    bLocked = true;
  }
  F_Rfl *pRfl = pDatabase->m_pRfl;
  if (pRfl) {
    // From here on there is no early return, so logging is turned back on whether the transaction
    // fails to begin or is aborted.
    pRfl->disableLogging();
  }
  if ((rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) == TK_OK) {
    TKBYTE *pucKey = nullptr;
    TKUINT32 ui32KeyLen = 0;
    switch (eOp) {
    case eKeyOp::ENABLE:
      // A successful createDbKey has set m_pWrappingKey, so the call below never goes through a
      // null pointer.
      if (!pDatabase->m_pWrappingKey) {
        rc = pDb->createDbKey();
      }
      if (rc == TK_OK) {
        rc = pDatabase->m_pWrappingKey->getKeyToStore(&pucKey, &ui32KeyLen,
                                                      pDatabase->m_pszDbPasswd, nullptr);
      }
      break;
    case eKeyOp::WRAP:
      rc =
          pDatabase->m_pWrappingKey
              ? pDatabase->m_pWrappingKey->getKeyToStore(&pucKey, &ui32KeyLen, pszPassword, nullptr)
              : DB_ERR_ENCRYPTION_UNAVAILABLE;
      break;
    case eKeyOp::ROLL_OVER:
      rc = pDb->createDbKey();
      break;
    }
    if (rc == TK_OK) {
      // A key in stored form can only come from a cipher this system does
      // not have; storing it belongs to the build that supplies one.
      rc = DB_ERR_ENCRYPTION_UNAVAILABLE;
    }
    // The buffer is freed here whatever rc says, since the check above has already turned a
    // success into an error.
    if (pucKey) {
      f_free(&pucKey);
    }
    (void)pDb->transAbort();
  }
  if (pRfl) {
    pRfl->enableLogging();
  }
  if (bLocked) {
    (void)pDb->dbUnlock();
  }
  return rc;
}

} // namespace

// Releases the old key before trying to make a new one, so after a failure the database has no
// wrapping key.
RCODE F_StorageDb::createDbKey() {
  F_Database *pDatabase = m_pDatabase;
  if (pDatabase->m_pWrappingKey) {
    pDatabase->m_pWrappingKey->Release();
    pDatabase->m_pWrappingKey = nullptr;
  }
  F_Cryptor *pKey = new F_Cryptor;
  if (!pKey) {
    return TK_ERR_MEM;
  }
  RCODE rc = pKey->init(true, AMBX_ENC_AES);
  if (rc == TK_OK) {
    const TKUINT uiSizes[] = {256, 192, 128};
    rc = DB_ERR_ENCRYPTION_UNAVAILABLE;
    // Tries the longest key first and stops at the first size that works: if 256 fails and 192
    // succeeds, 128 is not tried.
    for (TKUINT uiSize : uiSizes) {
      if ((rc = pKey->generateWrappingKey(uiSize)) == TK_OK) {
        break;
      }
    }
    // Reached with an error only when AES initialised but no size could be generated; a failed AES
    // init skips this fallback.
    if (rc != TK_OK) {
      pKey->Release();
      if ((pKey = new F_Cryptor) == nullptr) {
        return TK_ERR_MEM;
      }
      if ((rc = pKey->init(true, AMBX_ENC_DES3)) == TK_OK) {
        rc = pKey->generateWrappingKey(168);
      }
    }
  }
  if (rc != TK_OK) {
    pKey->Release();
    return rc;
  }
  // The database now holds the reference, which the next createDbKey releases.
  pDatabase->m_pWrappingKey = pKey;
  return TK_OK;
}

RCODE F_StorageDb::enableEncryption() {
  return keyOperation(this, eKeyOp::ENABLE, nullptr);
}

RCODE F_StorageDb::wrapKey(const char *pszPassword) {
  return keyOperation(this, eKeyOp::WRAP, pszPassword);
}

RCODE F_StorageDb::rollOverDbKey() {
  return keyOperation(this, eKeyOp::ROLL_OVER, nullptr);
}

// Converts nothing: a database already at version 512 gets TK_OK, and one at another version is
// refused.
RCODE F_StorageDb::upgrade(IF_UpgradeClient *) {
  RCODE rc = checkState(__FILE__, __LINE__);
  if (rc != TK_OK) {
    return rc;
  }
  bool bLocked = false;
  if (!(m_uiFlags & DBF_HAS_DB_LOCK)) {
    if ((rc = dbLock(AMB_LOCK_EXCLUSIVE, 0, 15)) != TK_OK) {
      return rc;
    }
    bLocked = true;
  }
  if (m_eTransType != AMBX_NO_TRANS) {
    rc = DB_ERR_TRANS_ACTIVE;
  } else if (m_pDatabase->m_lastCommittedDbHdr.ui32DbVersion != AMB_DB_VERSION) {
    rc = DB_ERR_UPGRADE_REFUSED;
  }
  if (bLocked) {
    (void)dbUnlock();
  }
  return rc;
}
