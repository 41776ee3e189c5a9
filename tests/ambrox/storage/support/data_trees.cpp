/*
 * Fills a database's data collection with entries whose key and value both follow from a number,
 * and later checks them without keeping a list of what was written. Inserting and verifying each
 * begin their own transaction, open the collection's tree inside it, and close the tree before the
 * transaction ends. Verifying recovers the number from each stored key and recomputes the value,
 * so it must be given the same value length as the insertion.
 */
#include "support/data_trees.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/btree.h"

#include <cstdio>
#include <vector>

namespace storage_test {

namespace {

LFILE *dataLFile(F_Db *pDb) {
  AMB_LFILE_ENTRY entry;
  if (ambGetUpperLayers()->lfileDirectory()->lookup(pDb->m_pDict, false, AMBX_DATA_COLLECTION,
                                                    &entry) != TK_OK) {
    return nullptr;
  }
  return entry.pLFile;
}

std::string hex(RCODE rc) {
  char sz[16];
  snprintf(sz, sizeof(sz), "0x%X", static_cast<unsigned>(rc));
  return sz;
}

} // namespace

// Zero padding makes bytewise key order equal numeric order up to 99999999; a larger number gets a
// ninth digit, and verifyDataEntries rejects its key.
std::string dataKey(TKUINT uiNum) {
  char sz[16];
  snprintf(sz, sizeof(sz), "e%08u", static_cast<unsigned>(uiNum));
  return sz;
}

std::string dataValue(TKUINT uiNum, TKUINT uiLen) {
  std::string value(uiLen, ' ');
  for (TKUINT ui = 0; ui < uiLen; ui++) {
    // Entry 3 with length 4 starts at 21 % 26 and gives "vwxy"; numbers 26 apart give the same
    // value.
    value[ui] = static_cast<char>('a' + (uiNum * 7 + ui) % 26);
  }
  return value;
}

RCODE insertDataEntries(F_Db *pDb, TKUINT uiFirst, TKUINT uiCount, TKUINT uiLen) {
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, AMB_LOCK_WAIT_FOREVER, 0);
  if (rc != TK_OK) {
    return rc;
  }
  F_Btree *pBt = new F_Btree;
  LFILE *pLFile = dataLFile(pDb);
  if (!pBt) {
    rc = TK_ERR_MEM;
  } else if (!pLFile) {
    rc = DB_ERR_BAD_COLLECTION;
  } else {
    rc = pBt->btOpen(pDb, pLFile, false, true);
  }
  // A failed open leaves rc set, so the loop is skipped, and the first failed insertion ends it.
  for (TKUINT ui = uiFirst; rc == TK_OK && ui < uiFirst + uiCount; ui++) {
    const std::string key = dataKey(ui);
    const std::string value = dataValue(ui, uiLen);
    rc = pBt->btInsertEntry(reinterpret_cast<const TKBYTE *>(key.data()),
                            static_cast<TKUINT>(key.size()),
                            reinterpret_cast<const TKBYTE *>(value.data()), uiLen, true, true);
  }
  if (pBt) {
    pBt->btClose();
    pBt->Release();
  }
  if (rc != TK_OK) {
    (void)pDb->transAbort();
    return rc;
  }
  return pDb->transCommit();
}

RCODE verifyDataEntries(F_Db *pDb, TKUINT uiLen, TKUINT *puiCount, std::string *pWhy) {
  *puiCount = 0;
  RCODE rc = pDb->transBegin(AMBX_READ_TRANS, AMB_LOCK_WAIT_FOREVER, 0);
  if (rc != TK_OK) {
    *pWhy = "read transaction: " + hex(rc);
    return rc;
  }
  F_Btree *pBt = new F_Btree;
  LFILE *pLFile = dataLFile(pDb);
  BTREE_ERR_STRUCT err{};
  if (!pLFile) {
    rc = DB_ERR_BAD_COLLECTION;
    *pWhy = "no data collection";
  } else if ((rc = pBt->btOpen(pDb, pLFile, false, true)) != TK_OK) {
    *pWhy = "btOpen: " + hex(rc);
  } else if ((rc = pBt->btCheck(&err)) != TK_OK) {
    *pWhy = "btCheck: " + hex(rc) + " " + err.szMsg;
  }
  TKBYTE ucKey[64];
  TKUINT uiKeyLen = 0;
  std::vector<TKBYTE> data(uiLen + 1);
  // After a failed open or check, rcStep takes that error and the loop never runs.
  RCODE rcStep = rc == TK_OK ? pBt->btFirstEntry(ucKey, sizeof(ucKey), &uiKeyLen) : rc;
  while (rc == TK_OK && rcStep == TK_OK) {
    const std::string key(reinterpret_cast<const char *>(ucKey), uiKeyLen);
    unsigned uiNum = 0;
    TKUINT uiGot = 0;
    // Rebuilding the key catches what sscanf lets through: "e1" parses as 1, but dataKey(1) is
    // "e00000001".
    if (sscanf(key.c_str(), "e%8u", &uiNum) != 1 || key != dataKey(uiNum)) {
      rc = TK_ERR_DATA_ERROR;
      *pWhy = "unexpected key " + key;
    } else if ((rc = pBt->btGetEntry(ucKey, sizeof(ucKey), uiKeyLen, data.data(), uiLen + 1,
                                     &uiGot)) != TK_OK ||
               std::string(reinterpret_cast<const char *>(data.data()), uiGot) !=
                   dataValue(uiNum, uiLen)) {
      *pWhy = "value of " + key + " (" + hex(rc) + ")";
      // A wrong value that was read without error becomes TK_ERR_DATA_ERROR; a failed read keeps
      // its own code.
      rc = rc == TK_OK ? TK_ERR_DATA_ERROR : rc;
    } else {
      (*puiCount)++;
      rcStep = pBt->btNextEntry(ucKey, sizeof(ucKey), &uiKeyLen);
    }
  }
  // Only TK_ERR_EOF counts as a clean end of the walk.
  if (rc == TK_OK && rcStep != TK_ERR_EOF) {
    rc = rcStep;
    *pWhy = "stepping: " + hex(rc);
  }
  pBt->btClose();
  pBt->Release();
  (void)pDb->transAbort();
  return rc;
}

} // namespace storage_test
