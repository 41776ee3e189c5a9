// The frame every key and value operation runs in.
#include "engine.h"

#include <cstdio>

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

RCODE OpFrame::begin() {
  RCODE rc = db()->transBegin(m_transType, 255, 0, nullptr);
  if (rc != TK_OK) {
    log("Unable to start transaction, rc = %#x\n", static_cast<unsigned>(rc));
    return rc;
  }
  m_bTransStarted = true;
  return TK_OK;
}

RCODE OpFrame::makeQuery() {
  m_query.reset();
  RCODE rc = pDbSystem->createIFQuery(m_query.out());
  if (rc != TK_OK) {
    log("Unable to obtain query interface, rc = %#x\n", static_cast<unsigned>(rc));
  }
  return rc;
}

RCODE OpFrame::findKey(NodeRef *pNode) {
  SetupKeyQuery(m_path, m_query.get());
  return m_query->getFirst(db(), pNode->out(), 0);
}

KSSTATUS OpFrame::finish(OpResult result) {
  // Nodes of the body are gone; the query goes before the transaction ends.
  m_query.reset();
  if (m_bTransStarted) {
    m_bTransStarted = false;
    if (result.failed()) {
      RCODE rc = db()->transAbort();
      if (rc != TK_OK) {
        log("Error aborting the transaction, rc = %#x\n", static_cast<unsigned>(rc));
      }
    } else {
      RCODE rc = db()->transCommit(nullptr);
      if (rc != TK_OK) {
        log("Error commiting the transaction, rc = %#x\n", static_cast<unsigned>(rc));
        if (IsDamageStatus(rc)) {
          ReportDamage(m_pszOperation, rc);
        }
        result = REG_BUILT(KSSTATUS_UNSUCCESSFUL);
        if (m_newHandle) {
          (void)StopTrackingOpenKey(m_newHandle);
        }
      }
    }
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
