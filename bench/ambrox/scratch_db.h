// A scratch database in a fresh temporary folder for the engine's
// benchmarks, removed with its folder at the end. Element and attribute
// numbers go into a committed private dictionary version: the benchmarks
// measure node work, not definition documents. Without items the database
// keeps the dictionary it was created with.
#ifndef BENCH_AMBROX_SCRATCH_DB_H
#define BENCH_AMBROX_SCRATCH_DB_H

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodeaccess.h"

struct BenchItem {
  bool bAttribute;
  TKUINT uiNum;
  TKUINT uiFlags;
};

class ScratchDb {
public:
  // `pszName` names the folder and file; `items` are defined in collection
  // `uiColl`. ok() is false when any step failed.
  ScratchDb(const char *pszName, TKUINT uiColl, const std::vector<BenchItem> &items) {
    std::string dirTemplate = std::string("/tmp/ambrox-") + pszName + "-XXXXXX";
    std::vector<char> szDir(dirTemplate.begin(), dirTemplate.end());
    szDir.push_back('\0');
    if (!mkdtemp(szDir.data()) || AmbAllocDbSystem(&m_pSys) != TK_OK) {
      return;
    }
    m_dir = szDir.data();
    m_path = m_dir + "/" + pszName + ".db";
    AMBX_CREATE_OPTS opts{};
    IF_Db *pIfDb = nullptr;
    if (m_pSys->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, nullptr, &opts, &pIfDb) !=
        TK_OK) {
      return;
    }
    m_pDb = static_cast<F_Db *>(pIfDb);
    m_bOk = items.empty() || define(uiColl, items) == TK_OK;
  }
  ~ScratchDb() {
    if (m_pDb) {
      if (m_pDb->getTransType() != AMBX_NO_TRANS) {
        (void)m_pDb->transAbort();
      }
      m_pDb->Release();
      m_pSys->dbRemove(m_path.c_str(), nullptr, nullptr, true);
    }
    if (m_pSys) {
      m_pSys->Release();
    }
    if (!m_dir.empty()) {
      rmdir(m_dir.c_str());
    }
  }
  ScratchDb(const ScratchDb &) = delete;
  ScratchDb &operator=(const ScratchDb &) = delete;

  bool ok() const { return m_bOk; }
  F_Db *db() { return m_pDb; }
  // For further handles on the same database.
  IF_DbSystem *sys() { return m_pSys; }
  const std::string &path() const { return m_path; }

private:
  RCODE define(TKUINT uiColl, const std::vector<BenchItem> &items) {
    F_Dict *pDict = nullptr;
    F_COLLECTION *pColl = nullptr;
    RCODE rc;
    if ((rc = m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) != TK_OK) {
      return rc;
    }
    if ((rc = m_pDb->dictClone()) == TK_OK) {
      rc = m_pDb->getDictionary(&pDict);
    }
    for (size_t i = 0; i < items.size() && rc == TK_OK; i++) {
      rc = items[i].bAttribute ? pDict->setAttributeItem(items[i].uiNum, items[i].uiFlags)
                               : pDict->setElementItem(items[i].uiNum, items[i].uiFlags);
    }
    if (rc != TK_OK || (rc = pDict->getCollection(uiColl, &pColl)) != TK_OK) {
      (void)m_pDb->transAbort();
      return rc;
    }
    pColl->bNeedToUpdateNodes = true;
    return m_pDb->transCommit(nullptr);
  }

  std::string m_dir;
  std::string m_path;
  IF_DbSystem *m_pSys = nullptr;
  F_Db *m_pDb = nullptr;
  bool m_bOk = false;
};

#endif
