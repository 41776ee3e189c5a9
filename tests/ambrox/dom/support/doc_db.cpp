/*
 * Creates, reopens and releases a test database in a scratch directory and puts a fixed set of
 * element, attribute and prefix numbers into its dictionary. create and reopen both end in
 * installDefs, which clones the dictionary inside an update transaction, fills the clone through
 * addTestDefs and commits it. Open handles collect in one vector whose first entry is the main
 * handle. create has to come first, since it sets the path, the temporary flag and the system
 * object that the other calls use.
 */
#include "support/doc_db.h"

#include "ambrox/db/db.h"
#include "ambrox/db/dbsystem.h"
#include "ambrox/dom/dict.h"
#include "ambrox/storage/storagesystem.h"

namespace doc_test {

RCODE addTestDefs(F_Dict *pDict) {
  RCODE rc;
  for (TKUINT uiNum = 1; uiNum < 200; uiNum++) {
    const TKUINT uiType =
        uiNum < 100 ? TEXT_DATA_TYPE : (uiNum < 150 ? NUMBER_DATA_TYPE : BINARY_DATA_TYPE);
    if ((rc = pDict->setAttributeItem(uiNum, uiType | ITEM_STATE_ACTIVE)) != TK_OK ||
        (rc = pDict->setElementItem(uiNum, TEXT_DATA_TYPE | ITEM_STATE_ACTIVE)) != TK_OK) {
      return rc;
    }
  }
  if ((rc = pDict->setElementItem(ELM_UNIQUE, NO_DATA_TYPE | ITEM_STATE_ACTIVE |
                                                  ITEM_FLAG_UNIQUE_CHILDREN)) != TK_OK ||
      (rc = pDict->setElementItem(201, NUMBER_DATA_TYPE | ITEM_STATE_ACTIVE)) != TK_OK ||
      (rc = pDict->setElementItem(202, BINARY_DATA_TYPE | ITEM_STATE_ACTIVE)) != TK_OK ||
      (rc = pDict->setElementItem(ELM_PURGED, TEXT_DATA_TYPE | ITEM_STATE_PURGE)) != TK_OK ||
      (rc = pDict->setAttributeItem(ATTR_PURGED, TEXT_DATA_TYPE | ITEM_STATE_PURGE)) != TK_OK) {
    return rc;
  }
  for (TKUINT uiNum : {PREFIX_1, PREFIX_2}) {
    F_PREFIX *pPrefix = nullptr;
    // Number 2 gives the characters 'p', '0' + 2 and a terminating 0, so "p2"; this works for
    // one-digit numbers only.
    const TKUINT16 uzName[] = {'p', static_cast<TKUINT16>('0' + uiNum), 0};
    if ((rc = pDict->getPool()->poolCalloc(sizeof(F_PREFIX), &pPrefix)) != TK_OK ||
        (rc = pDict->poolName(uzName, &pPrefix->puzPrefixName)) != TK_OK) {
      return rc;
    }
    pPrefix->uiPrefixNum = uiNum;
    if ((rc = pDict->setPrefixItem(pPrefix)) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

RCODE installDefs(F_Db *pDb) {
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
  if (rc != TK_OK) {
    return rc;
  }
  F_Dict *pDict = nullptr;
  F_COLLECTION *pColl = nullptr;
  // The clone has to exist before the dictionary is fetched, so that the numbers go into the
  // transaction's private version.
  if ((rc = pDb->dictClone()) != TK_OK || (rc = pDb->getDictionary(&pDict)) != TK_OK ||
      (rc = addTestDefs(pDict)) != TK_OK) {
    goto Exit;
  }
  // A transaction that changed no block commits nothing: the collection
  // record is written again so that the new version is linked.
  if ((rc = pDict->getCollection(COLL, &pColl)) != TK_OK) {
    goto Exit;
  }
  pColl->bNeedToUpdateNodes = true;
  return pDb->transCommit(nullptr);
// Reached on failure only. The result of the abort is dropped so that the caller gets the first
// error.
Exit:
  (void)pDb->transAbort();
  return rc;
}

RCODE DocDb::create(bool bTemp, AMBX_CREATE_OPTS *pOpts) {
  RCODE rc;
  if (!m_dir.ok()) {
    return TK_ERR_FAILURE;
  }
  m_bTemp = bTemp;
  m_path = m_dir / "nodes.db";
  // The system object outlives close, so it is allocated once and reused.
  if (!m_pDbSystem && (rc = AmbAllocDbSystem(&m_pDbSystem)) != TK_OK) {
    return rc;
  }
  IF_Db *pDb = nullptr;
  if ((rc = static_cast<F_DbSystem *>(m_pDbSystem)
                ->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, nullptr, pOpts, bTemp,
                           &pDb)) != TK_OK) {
    return rc;
  }
  m_handles.push_back(static_cast<F_Db *>(pDb));
  return installDefs(db());
}

RCODE DocDb::reopen() {
  // close empties the vector, so the handle pushed below becomes entry 0, the one db() returns.
  close();
  IF_Db *pDb = nullptr;
  RCODE rc = m_pDbSystem->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb);
  if (rc != TK_OK) {
    return rc;
  }
  m_handles.push_back(static_cast<F_Db *>(pDb));
  return installDefs(db());
}

F_Db *DocDb::newHandle() {
  IF_Db *pDb = nullptr;
  // A temporary database gets further handles by duplicating the first one, so that one must still
  // be open.
  if (m_bTemp) {
    if (!db() || m_pDbSystem->dbDup(db(), &pDb) != TK_OK) {
      return nullptr;
    }
  } else if (m_pDbSystem->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb) != TK_OK) {
    return nullptr;
  }
  m_handles.push_back(static_cast<F_Db *>(pDb));
  return static_cast<F_Db *>(pDb);
}

void DocDb::close() {
  // The last handle closes the database: later handles first.
  while (!m_handles.empty()) {
    F_Db *pDb = m_handles.back();
    m_handles.pop_back();
    // A transaction left open by a test is ended before its handle goes.
    if (pDb->getTransType() != AMBX_NO_TRANS) {
      (void)pDb->transAbort();
    }
    pDb->Release();
  }
}

void DocDb::shutdown() {
  close();
  if (m_pDbSystem) {
    m_pDbSystem->Release();
    m_pDbSystem = nullptr;
  }
}

std::string DocDb::rflFile(TKUINT uiFileNum) {
  if (!db()) {
    return "";
  }
  char szName[512];
  TKUINT uiSize = sizeof(szName);
  bool bTruncated = false;
  if (db()->getRflFileName(uiFileNum, false, szName, &uiSize, &bTruncated) != TK_OK) {
    return "";
  }
  return szName;
}

} // namespace doc_test
