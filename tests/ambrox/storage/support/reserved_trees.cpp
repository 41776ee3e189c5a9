#include "support/reserved_trees.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/lfiledir.h"
#include "ambrox/storage/storagesystem.h"

#include <cstdio>

namespace storage_test {

namespace {

struct Reserved {
  eLFileType eType;
  TKUINT uiNum;
  bool bData;
};
constexpr Reserved kReserved[] = {
    {AMB_LF_COLLECTION, AMBX_DICT_COLLECTION, true},
    {AMB_LF_COLLECTION, AMBX_DATA_COLLECTION, true},
    {AMB_LF_COLLECTION, AMBX_MAINT_COLLECTION, true},
    {AMB_LF_INDEX, 0xFFFF, true},
    {AMB_LF_INDEX, 0xFFFE, false},
};

std::string describe(const Reserved &r, RCODE rc, const BTREE_ERR_STRUCT *pErr) {
  char sz[200];
  snprintf(sz, sizeof(sz), "%s 0x%X: status 0x%X",
           r.eType == AMB_LF_COLLECTION ? "collection" : "index", static_cast<unsigned>(r.uiNum),
           static_cast<unsigned>(rc));
  std::string s = sz;
  if (pErr && pErr->ui32Type) {
    snprintf(sz, sizeof(sz), ", finding %u at block 0x%llX: %s",
             static_cast<unsigned>(pErr->ui32Type),
             static_cast<unsigned long long>(pErr->ui64BlkAddr), pErr->szMsg);
    s += sz;
  }
  return s;
}

} // namespace

F_COLLECTION *reservedCollection(F_Db *pDb, TKUINT uiCollection) {
  // Outside a transaction a handle holds no version: the database's
  // current one is the one its next transaction sees.
  F_Database *pDatabase = pDb->m_pDatabase;
  f_mutexLock(pDatabase->m_hMutex);
  F_Dict *pDict = pDb->m_pDict ? pDb->m_pDict : pDatabase->m_pDictList;
  f_mutexUnlock(pDatabase->m_hMutex);
  AMB_LFILE_ENTRY entry;
  (void)ambGetUpperLayers()->lfileDirectory()->lookup(pDict, false, uiCollection, &entry);
  return entry.pCollection;
}

RCODE checkReservedTrees(F_Db *pDb, std::string *pDetail) {
  RCODE rc = TK_OK;
  const bool bOwnTrans = pDb->getTransType() == AMBX_NO_TRANS;
  if (bOwnTrans && RC_BAD(rc = pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr))) {
    if (pDetail) {
      *pDetail = "read transaction refused";
    }
    return rc;
  }
  IF_UpperLayers *pUpper = ambGetUpperLayers();
  for (const Reserved &r : kReserved) {
    // The dictionary knows every reserved number; one whose logical file
    // names no header block has none.
    const bool bIndex = r.eType != AMB_LF_COLLECTION;
    AMB_LFILE_ENTRY entry;
    rc = pUpper->lfileDirectory()->lookup(pDb->m_pDict, bIndex, r.uiNum, &entry);
    if (RC_OK(rc) && !entry.pLFile->ui32BlkAddress) {
      rc = bIndex ? DB_ERR_BAD_INDEX : DB_ERR_BAD_COLLECTION;
    }
    LFILE *pLFile = entry.pLFile;
    IXD *pIxd = entry.pIxd;
    BTREE_ERR_STRUCT err{};
    // An index's keys are in its own order (the dictionary's indexes hold
    // numbers and names once definitions exist); a layer without a
    // comparer hands back none, and the keys compare as bytes.
    IF_ResultSetCompare *pCompare = nullptr;
    if (RC_OK(rc) && pIxd) {
      rc = pUpper->lfileDirectory()->allocKeyCompare(pDb, pIxd, &pCompare);
    }
    if (RC_OK(rc)) {
      F_Btree *pBtree = nullptr;
      if (RC_OK(rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBtree))) {
        if (RC_OK(rc = pBtree->btOpen(pDb, pLFile, false, r.bData, pCompare))) {
          rc = pBtree->btCheck(&err);
        }
        gv_AmbxSysData.pBtPool->btpReturnBtree(&pBtree);
      }
    }
    if (pCompare) {
      pCompare->Release();
    }
    if (RC_BAD(rc)) {
      if (pDetail) {
        *pDetail = describe(r, rc, &err);
      }
      break;
    }
  }
  if (bOwnTrans) {
    (void)pDb->transAbort();
  }
  return rc;
}

TKUINT64 nextNodeId(IF_Db *pIfDb, TKUINT uiCollection) {
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  if (pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr) != TK_OK) {
    return 0;
  }
  F_COLLECTION *pColl = reservedCollection(pDb, uiCollection);
  const TKUINT64 ui64Id = pColl ? pColl->ui64NextNodeId : 0;
  (void)pDb->transCommit(nullptr);
  return ui64Id;
}

} // namespace storage_test
