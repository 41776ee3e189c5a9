// The frame every key and value operation runs in.
#include "dbstatus.h"
#include "engine.h"

#include <cstdio>
#include <string>

namespace regengine {

KSSTATUS FinishResult(const OpResult &result, const char *pszFunction) {
  if (!result.built || !result.failed()) {
    return result.word;
  }
  return ReportStatus(result.word, __FILE__, result.line, pszFunction);
}

OpFrame::OpFrame(const char *pszOperation, eDbTransType transType)
    : m_pszOperation(pszOperation), m_transType(transType) {}

OpFrame::~OpFrame() {
  // Only the strings this call made; the leading ones belong to the open key.
  for (size_t i = m_sharedCount; i < m_path.size(); i++) {
    delete[] m_path[i];
  }
  m_path.clear();
  m_query.reset();
  delete m_pOpenKey;
  if (m_pHolder) {
    MakeAvailDbObjHolder(m_pHolder);
  }
}

void OpFrame::log(const char *pszFormat, ...) {
  char szText[896];
  va_list args;
  va_start(args, pszFormat);
  vsnprintf(szText, sizeof(szText), pszFormat, args);
  va_end(args);
  EngineLogFn(m_pszOperation, "%s", szText);
}

bool OpFrame::borrow() {
  m_pHolder = ObtainAvailableDbObjHolder();
  return m_pHolder != nullptr;
}

bool OpFrame::pathFromParent(HANDLE parentHandle, const char *pSubPath, OpResult *pResult) {
  const unsigned long parent = HandleNumber(parentHandle);
  if (parent == kCurrentUserRootHandle) {
    *pResult = REG_BUILT(KSSTATUS_NOT_SUPPORTED);
    return false;
  }
  if (parent == kLocalMachineRootHandle || parent == kClassesRootHandle) {
    const char *pszRoot =
        parent == kLocalMachineRootHandle ? kLocalMachineRootName : kClassesRootName;
    ComponentisePath(pszRoot, m_path);
  } else {
    if (!pathFromOpenKey(parentHandle, pResult)) {
      return false;
    }
  }
  ComponentisePath(pSubPath, m_path);
  return true;
}

bool OpFrame::pathFromOpenKey(HANDLE keyHandle, OpResult *pResult) {
  m_pOpenKey = GetOpenKeyFromHandle(HandleNumber(keyHandle));
  if (!m_pOpenKey) {
    *pResult = REG_BUILT(KSSTATUS_INVALID_PARAMETER);
    return false;
  }
  const StringList &keyPath = (*m_pOpenKey)->m_keyPath;
  m_path.reserve(keyPath.size());
  m_path.assign(keyPath.begin(), keyPath.end());
  m_sharedCount = m_path.size();
  return true;
}

int OpFrame::trackNewKey(OpenKey *pOpenKey) {
  if (TrackOpenKey(pOpenKey, pOpenKey->m_handle) != 0) {
    return -1;
  }
  m_newHandle = pOpenKey->m_handle;
  return 0;
}

RCODE OpFrame::dbFailed(RCODE rc, const char *pszStep) {
  if (rc != TK_OK && !IsMissStatus(rc) && m_failRc == TK_OK) {
    m_failRc = rc;
    m_pszFailStep = pszStep;
  }
  return rc;
}

RCODE OpFrame::begin() {
  const uint64_t before =
      m_transType == AMBX_UPDATE_TRANS ? kKeyClockLocked : KeyClockBeforeBegin();
  RCODE rc = db()->transBegin(m_transType, 255, 0, nullptr);
  if (rc != TK_OK) {
    log("Unable to start transaction, rc = %#x\n", static_cast<unsigned>(rc));
    // Whatever it is, the call fails: it is noted even when it reads as a
    // miss elsewhere.
    if (m_failRc == TK_OK) {
      m_failRc = rc;
      m_pszFailStep = "starting the transaction";
    }
    return rc;
  }
  m_bTransStarted = true;
  m_viewClock = before ? KeyClockAfterBegin(before) : 0;
  return TK_OK;
}

void OpFrame::beginKeyChange() {
  if (!m_changeClock) {
    m_changeClock = KeyClockStartChange();
    // This view now differs from every structure resolved before.
    m_viewClock = 0;
  }
}

void OpFrame::noteKeyChange(bool created, TKUINT64 parentId, TKUINT64 nodeId, const char *pszName) {
  m_keyChanges.push_back(KeyChange{created, parentId, nodeId, pszName});
}

RCODE OpFrame::makeQuery() {
  m_query.reset();
  RCODE rc = pDbSystem->createIFQuery(m_query.out());
  if (rc != TK_OK) {
    log("Unable to obtain query interface, rc = %#x\n", static_cast<unsigned>(rc));
    dbFailed(rc, "making the key query");
  }
  return rc;
}

RCODE OpFrame::queryKey(size_t count, NodeRef *pNode) {
  if (!m_query.get()) {
    RCODE rc = makeQuery();
    if (rc != TK_OK) {
      return rc;
    }
  }
  SetupKeyQueryLimited(m_path, count, m_query.get());
  RCODE rc = m_query->getFirst(db(), pNode->out(), 0);
  // A query holds its steps: the next lookup of this call needs a new one.
  m_query.reset();
  return rc;
}

ChildLookup OpFrame::resolveIds(size_t count, TKUINT64 *pNodeId) {
  size_t level = 0;
  TKUINT64 id = 0;
  // The open key's own path resolved in this structure before: start there.
  OpenKey *pOpenKey = m_pOpenKey ? m_pOpenKey->get() : nullptr;
  const bool bFromOpenKey = pOpenKey && m_sharedCount && count >= m_sharedCount;
  if (bFromOpenKey && pOpenKey->resolvedAt(m_viewClock, &id)) {
    if (!id) {
      return ChildLookup::Missing;
    }
    level = m_sharedCount;
  }
  for (; level < count; level++) {
    TKUINT64 child = 0;
    RCODE failure = TK_OK;
    const ChildLookup found = FindChildKey(db(), m_viewClock, id, m_path[level], &child, &failure);
    if (found == ChildLookup::Looped) {
      dbFailed(TK_ERR_DATA_ERROR, PathLoopStep(id));
      return found;
    }
    if (found == ChildLookup::Failed) {
      dbFailed(failure, "finding the key");
      return found;
    }
    if (found == ChildLookup::Unsure) {
      return found;
    }
    if (found == ChildLookup::Missing) {
      if (bFromOpenKey && level < m_sharedCount) {
        pOpenKey->noteResolved(0, m_viewClock);
      }
      return found;
    }
    id = child;
    if (bFromOpenKey && level + 1 == m_sharedCount) {
      pOpenKey->noteResolved(id, m_viewClock);
    }
  }
  *pNodeId = id;
  return ChildLookup::Found;
}

RCODE OpFrame::findKey(NodeRef *pNode) {
  TKUINT64 id = 0;
  switch (resolveIds(m_path.size(), &id)) {
  case ChildLookup::Found: {
    TKUINT nameId = 0;
    if (id && db()->getNode(kRegistryCollection, id, pNode->out()) == TK_OK &&
        pNode->get()->getNodeType() == ELEMENT_NODE &&
        pNode->get()->getNameId(db(), &nameId) == TK_OK && nameId == uiKeyElementDef) {
      return TK_OK;
    }
    break; // not expected: the key query decides
  }
  case ChildLookup::Missing:
    return DB_ERR_DOM_NOT_FOUND;
  case ChildLookup::Looped:
  case ChildLookup::Failed:
    return m_failRc != TK_OK ? m_failRc : TK_ERR_DATA_ERROR; // noted by resolveIds
  case ChildLookup::Unsure:
    break;
  }
  pNode->reset();
  // Only "nothing matches" means there is no such key: a query that fails
  // (a damaged block, a database that must be closed) fails the call.
  return dbFailed(queryKey(m_path.size(), pNode), "finding the key");
}

void OpFrame::endKeyChange(bool committed, bool bUnknown) {
  if (!m_changeClock) {
    return;
  }
  try {
    KeyDirectoryEndChange(db(), m_changeClock, committed, bUnknown, m_keyChanges);
  } catch (...) {
    KeyDirectoryEndChange(db(), m_changeClock, committed, true, {});
  }
  m_changeClock = 0;
  KeyClockEndChange();
}

OpResult OpFrame::endTransaction(OpResult result) {
  // Nodes of the body are gone; the query goes before the transaction ends.
  m_query.reset();
  if (m_bTransStarted) {
    m_bTransStarted = false;
    if (result.failed() || m_failRc != TK_OK) {
      RCODE rc = db()->transAbort();
      if (rc != TK_OK) {
        log("Error aborting the transaction, rc = %#x\n", static_cast<unsigned>(rc));
      }
      endKeyChange(false, rc != TK_OK);
    } else {
      RCODE rc = db()->transCommit(nullptr);
      endKeyChange(true, rc != TK_OK);
      if (rc != TK_OK) {
        log("Error commiting the transaction, rc = %#x\n", static_cast<unsigned>(rc));
        if (m_failRc == TK_OK) {
          m_failRc = rc;
          m_pszFailStep = "committing the transaction";
          m_bFailedInCommit = true;
        }
        result = REG_BUILT(KSSTATUS_UNSUCCESSFUL);
      }
    }
  }
  // A database failure fails the call, whatever the body made of it.
  if (m_failRc != TK_OK && KsStatusCode(result.word) != KSSTATUS_UNSUCCESSFUL) {
    result = REG_BUILT(KSSTATUS_UNSUCCESSFUL);
  }
  // A failed call leaves no open handle.
  if (result.failed() && m_newHandle) {
    (void)StopTrackingOpenKey(m_newHandle);
    m_newHandle = 0;
  }
  return result;
}

bool OpFrame::shouldRunAgain(const OpResult &result) const {
  // An update whose own commit failed is not run again: what its failure
  // left is for the database's recovery to decide, and a second run could
  // do twice what the first one did.
  return result.failed() && m_failRc == DB_ERR_MUST_CLOSE_DB &&
         (m_transType == AMBX_READ_TRANS || !m_bFailedInCommit);
}

void OpFrame::retireIfMustClose() {
  if (!m_pHolder || m_failRc == TK_OK) {
    return;
  }
  // The handle's cause, when the database recorded one (deactivation
  // records none): what made it refuse.
  const RCODE cause = m_pHolder->m_pDb->getMustCloseRC();
  if (cause != TK_OK || m_failRc == DB_ERR_MUST_CLOSE_DB) {
    RetireDbObjHolders(m_pHolder, cause != TK_OK ? cause : m_failRc, m_pszOperation);
  }
}

void OpFrame::restart() {
  retireIfMustClose();
  for (size_t i = m_sharedCount; i < m_path.size(); i++) {
    delete[] m_path[i];
  }
  m_path.clear();
  m_sharedCount = 0;
  delete m_pOpenKey;
  m_pOpenKey = nullptr;
  if (m_pHolder) {
    MakeAvailDbObjHolder(m_pHolder);
    m_pHolder = nullptr;
  }
  m_viewClock = 0;
  m_changeClock = 0;
  m_keyChanges.clear();
  m_failRc = TK_OK;
  m_pszFailStep = nullptr;
  m_bFailedInCommit = false;
}

KSSTATUS OpFrame::finish(OpResult result) {
  if (m_failRc != TK_OK) {
    try {
      std::string where;
      for (size_t i = 0; i < m_path.size(); i++) {
        where += i ? "\\" : "";
        where += m_path[i];
      }
      if (where.empty()) {
        where = "the key";
      }
      if (m_pszValueName) {
        where += std::string(" (value \"") + m_pszValueName + "\")";
      }
      log("%s failed on %s: %s\n", m_pszFailStep ? m_pszFailStep : "a database call", where.c_str(),
          DbStatusText(m_failRc).c_str());
    } catch (...) {
      log("%s failed, rc = %#x\n", m_pszFailStep ? m_pszFailStep : "a database call",
          static_cast<unsigned>(m_failRc));
    }
    if (IsDamageStatus(m_failRc)) {
      ReportDamage(m_pszOperation, m_failRc);
    }
    retireIfMustClose();
  }
  delete m_pOpenKey;
  m_pOpenKey = nullptr;
  if (m_pHolder) {
    MakeAvailDbObjHolder(m_pHolder);
    m_pHolder = nullptr;
  }
  return FinishResult(result, m_pszOperation);
}

} // namespace regengine
