// The dictionary versions a handle uses: which version a transaction sees,
// the use counts, and when a version joins and leaves the database's list.
// The handle on top runs these at its transaction's begin, commit, abort
// and end, inside the holds of the database mutex that storage's steps
// share with them (storage/transsteps.h).
#include "ambrox/dom/dict.h"
#include "ambrox/dom/documentdb.h"
#include "ambrox/storage/transsteps.h"

namespace {

// No state: it only forwards to the handle's documents part.
class F_DictVersionWork final : public IF_TransVersionWork {
public:
  void take(F_StorageDb *pDb, F_StorageDb *pView) override {
    ambDocumentDb(pDb)->takeDictVersion(pView);
  }
  void publish(F_StorageDb *pDb) override { ambDocumentDb(pDb)->publishDictVersion(); }
  void drop(F_StorageDb *pDb) override { ambDocumentDb(pDb)->dropDictVersion(); }
};

// Asked for at every begin and end: a plain object, no guard to test.
F_DictVersionWork g_dictVersionWork;

} // namespace

IF_TransVersionWork *ambDictVersionWork() {
  return &g_dictVersionWork;
}

void F_DocumentDb::dropDictVersion() {
  if (!m_pDict) {
    return;
  }
  F_Dict *pDict = m_pDict;
  m_pDict = nullptr;
  pDict->decrUseCount();
  if (pDict->getUseCount() == 0 && (m_pDatabase->m_pDictList != pDict || !pDict->getDatabase())) {
    pDict->unlinkFromDatabase();
  }
}

void F_DocumentDb::linkToDict(F_Dict *pDict) {
  if (pDict == m_pDict) {
    return;
  }
  if (m_pDict) {
    dropDictVersion();
  }
  if ((m_pDict = pDict) != nullptr) {
    pDict->incrUseCount();
  }
}

RCODE F_DocumentDb::readDictionary() {
  RCODE rc = dictOpen();
  if (rc == TK_OK) {
    linkNewDictVersion();
  }
  return rc;
}

void F_DocumentDb::linkNewDictVersion() {
  if (!m_pDict) {
    return;
  }
  f_mutexLock(m_pDatabase->m_hMutex);
  if (!m_pDict->getDatabase()) {
    m_pDict->linkToDatabase(m_pDatabase);
  }
  f_mutexUnlock(m_pDatabase->m_hMutex);
}

void F_DocumentDb::takeDictVersion(F_StorageDb *pView) {
  if (pView) {
    linkToDict(pView->m_pDict);
  } else if (m_pDatabase->m_pDictList && m_pDatabase->m_pDictList != m_pDict) {
    linkToDict(m_pDatabase->m_pDictList);
  }
}

void F_DocumentDb::publishDictVersion() {
  F_Database *pDatabase = m_pDatabase;
  if ((m_uiFlags & DBF_DICT_UPDATED) && m_pDict && pDatabase->m_pDictList != m_pDict) {
    // The copy goes in front of the old version first, so that its
    // sequence follows the old one's; an old version nobody uses then
    // leaves.
    F_Dict *pOld = pDatabase->m_pDictList;
    m_pDict->linkToDatabase(pDatabase);
    if (pOld && pOld->getUseCount() == 0) {
      pOld->unlinkFromDatabase();
    }
  }
}

void F_DocumentDb::dropPrivateDictVersion() {
  f_mutexLock(m_pDatabase->m_hMutex);
  dropDictVersion();
  linkToDict(m_pDatabase->m_pDictList);
  f_mutexUnlock(m_pDatabase->m_hMutex);
}
