// The database handle's interface slots that are accessors or forwards, and
// the slots whose code comes with later work (TK_ERR_UNSUPPORTED until then).
#include "ambrox/storage/database.h"

#include "ambrox/storage/storagesystem.h"

#include <cstring>

namespace {
// Replaces a held status object, keeping one reference on the new one.
template <class T> void replaceHeld(T **ppHeld, T *pNew) {
  // The new object is referenced before the old one is released, so setting the object that is
  // already held cannot drop its last reference. A null pNew just gives up the held one.
  if (pNew) {
    pNew->AddRef();
  }
  if (*ppHeld) {
    (*ppHeld)->Release();
  }
  *ppHeld = pNew;
}
} // namespace

// The error comes back on each call while the must-close flag stays set, and each such call logs
// the reason with the caller's file and line. A handle linked to no database passes.
RCODE F_StorageDb::checkState(const char *pszFileName, TKINT iLineNumber) {
  if (m_bMustClose && m_pDatabase) {
    m_pDatabase->logMustCloseReason(pszFileName, iLineNumber);
    return DB_ERR_MUST_CLOSE_DB;
  }
  return TK_OK;
}

// Inside a transaction the handle's own ID counts. Outside one, only a handle holding the database
// lock gets an ID, that of the last committed header; otherwise the result is 0.
TKUINT64 F_StorageDb::getTransID() {
  if (m_eTransType != AMBX_NO_TRANS) {
    return m_ui64CurrTransID;
  }
  if ((m_uiFlags & DBF_HAS_DB_LOCK) && m_pDatabase) {
    return m_pDatabase->m_lastCommittedDbHdr.ui64CurrTransID;
  }
  return 0;
}

RCODE F_StorageDb::transBegin(IF_Db *pDb) {
  return transBegin(static_cast<F_StorageDb *>(pDb));
}

// ---- Accessors ----

void F_StorageDb::setFileExtendSize(TKUINT uiFileExtendSize) {
  // The size belongs to the shared database, so a change shows through every handle on it. Relaxed
  // order makes the access atomic but orders no other data around it.
  m_pDatabase->m_uiFileExtendSize.store(uiFileExtendSize, std::memory_order_relaxed);
}
TKUINT F_StorageDb::getFileExtendSize() {
  return m_pDatabase->m_uiFileExtendSize.load(std::memory_order_relaxed);
}
void F_StorageDb::setDeleteStatusObject(IF_DeleteStatus *pDeleteStatus) {
  replaceHeld(reinterpret_cast<F_Object **>(&m_pDeleteStatus),
              reinterpret_cast<F_Object *>(pDeleteStatus));
}
void F_StorageDb::setCommitClientObject(IF_CommitClient *pCommitClient) {
  replaceHeld(reinterpret_cast<F_Object **>(&m_pCommitClient),
              reinterpret_cast<F_Object *>(pCommitClient));
}
void F_StorageDb::setIndexingClientObject(IF_IxClient *pIxClient) {
  replaceHeld(reinterpret_cast<F_Object **>(&m_pIxClient), reinterpret_cast<F_Object *>(pIxClient));
}
void F_StorageDb::setIndexingStatusObject(IF_IxStatus *pIxStatus) {
  replaceHeld(reinterpret_cast<F_Object **>(&m_pIxStatus), reinterpret_cast<F_Object *>(pIxStatus));
}
TKUINT F_StorageDb::getDbVersion() {
  return m_pDatabase->m_lastCommittedDbHdr.ui32DbVersion;
}
TKUINT F_StorageDb::getBlockSize() {
  return m_pDatabase->m_uiBlockSize;
}
TKUINT F_StorageDb::getDefaultLanguage() {
  return m_pDatabase->m_uiDefaultLanguage;
}
RCODE F_StorageDb::getDbControlFileName(char *pszControlFileName, TKUINT uiControlFileBufSize) {
  const char *pszPath = m_pDatabase->m_pszDbPath ? m_pDatabase->m_pszDbPath : "";
  const size_t uiLen = strlen(pszPath);
  // The length must be strictly less than the buffer size to leave room for the terminator: a
  // 10-character path needs 11 bytes.
  if (uiLen < uiControlFileBufSize) {
    memcpy(pszControlFileName, pszPath, uiLen + 1);
    return TK_OK;
  }
  // On overflow the caller still gets a terminated, cut-off path. A zero size must skip this,
  // since size minus 1 would wrap around.
  if (uiControlFileBufSize) {
    memcpy(pszControlFileName, pszPath, uiControlFileBufSize - 1);
    pszControlFileName[uiControlFileBufSize - 1] = 0;
  }
  return DB_ERR_BUFFER_OVERFLOW;
}
