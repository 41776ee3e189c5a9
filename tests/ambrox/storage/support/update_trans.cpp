/*
 * Assembles a file client, a database and one handle by hand. The handle works on its own copy of
 * the logical EOF and avail-list head: beginUpdate loads it from the uncommitted header and
 * endUpdate stores it back, so the calls belong in pairs after a successful open. A failed open
 * leaves what it has built in the members, where close releases it.
 */
#include "support/update_trans.h"

#include "ambrox/storage/dbsystem.h"

namespace storage_test {

bool TestDatabase::open(const ScratchDir &dir, TKUINT uiBlockSize, TKUINT uiMaxFileSize,
                        bool bTempDb) {
  m_path = dir / "t.db";
  m_pClient = new F_SuperFileClient;
  if (m_pClient->setup(m_path.c_str(), nullptr, uiMaxFileSize) != TK_OK) {
    return false;
  }
  m_pDatabase = new F_Database(bTempDb, uiBlockSize);
  if (m_pDatabase->setup() != TK_OK) {
    return false;
  }
  m_pDatabase->m_uiMaxFileSize = uiMaxFileSize;
  AMBX_DB_HDR hdr;
  ambInitDbHdr(nullptr, true, bTempDb, &hdr);
  hdr.ui16BlockSize = static_cast<TKUINT16>(uiBlockSize);
  hdr.ui32MaxFileSize = uiMaxFileSize;
  hdr.ui32RblEOF = uiBlockSize;
  hdr.ui32LogicalEOF = ambBlockAddress(1, 0);
  m_pDatabase->m_lastCommittedDbHdr = hdr;
  m_pDatabase->m_checkpointDbHdr = hdr;
  m_pDatabase->m_uncommittedDbHdr = hdr;

  m_pDb = new F_Db(m_pDatabase);
  if (m_pDb->setup() != TK_OK) {
    return false;
  }
  // No member holds this object until the handle takes it below, so close could not reach it; the
  // failure path must release it here.
  F_SuperFileHdl *pSFile = new F_SuperFileHdl;
  const TKUINT uiOpen = TK_OPEN_READ_WRITE | TK_OPEN_SHARED_USE;
  if (pSFile->setup(m_pClient, nullptr, uiOpen, uiOpen) != TK_OK) {
    pSFile->Release();
    return false;
  }
  m_pDb->m_pSFileHdl = pSFile;
  m_pDb->m_ui32LogicalEOF = hdr.ui32LogicalEOF;
  return true;
}

void TestDatabase::close() {
  // Objects go in reverse order of building; the null checks let this run after a partial open, or
  // twice.
  if (m_pDb) {
    m_pDb->Release();
    m_pDb = nullptr;
  }
  if (m_pDatabase) {
    m_pDatabase->Release();
    m_pDatabase = nullptr;
  }
  if (m_pClient) {
    m_pClient->Release();
    m_pClient = nullptr;
  }
}

void TestDatabase::beginUpdate(TKUINT64 ui64TransId) {
  m_pDb->m_eTransType = AMBX_UPDATE_TRANS;
  m_pDb->m_ui64CurrTransID = ui64TransId;
  m_pDb->m_ui32LogicalEOF = uncommitted().ui32LogicalEOF;
  m_pDb->m_ui32TransEOF = uncommitted().ui32LogicalEOF;
  m_pDb->m_ui32FirstAvailBlkAddr = uncommitted().ui32FirstAvailBlkAddr;
  m_pDb->m_bHadUpdOper = false;
  m_pDb->m_AbortRc = TK_OK;
  m_pDatabase->m_rblState.ui32FirstTransLogAddr = 0;
}

void TestDatabase::endUpdate() {
  uncommitted().ui32LogicalEOF = m_pDb->m_ui32LogicalEOF;
  uncommitted().ui32FirstAvailBlkAddr = m_pDb->m_ui32FirstAvailBlkAddr;
  uncommitted().ui64CurrTransID = m_pDb->m_ui64CurrTransID;
  // The uncommitted header must be filled in before this whole copy; the checkpoint header stays
  // as it was.
  committed() = uncommitted();
  m_pDb->m_eTransType = AMBX_NO_TRANS;
}

} // namespace storage_test
