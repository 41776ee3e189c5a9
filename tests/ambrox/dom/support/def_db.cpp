/*
 * Keeps a scratch database with all the handles opened on it, and reads definitions back through
 * those handles. DefDb holds one reference per handle in m_handles, in opening order; close drops
 * them and shutdown then drops the database system. A successful create has to come before reopen
 * or newHandle, which use the system and path it set. The definition readers that need a
 * transaction begin one only when the handle has none, and end only the one they began.
 */
#include "support/def_db.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/storagesystem.h"

namespace def_test {

RCODE DefDb::create() {
  RCODE rc;
  if (!m_dir.ok()) {
    return TK_ERR_FAILURE;
  }
  m_path = m_dir / "defs.db";
  // A system left from an earlier call is used again; after shutdown a new one is allocated.
  if (!m_pDbSystem && (rc = AmbAllocDbSystem(&m_pDbSystem)) != TK_OK) {
    return rc;
  }
  IF_Db *pDb = nullptr;
  if ((rc = m_pDbSystem->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                  &pDb)) != TK_OK) {
    return rc;
  }
  m_handles.push_back(static_cast<F_Db *>(pDb));
  return TK_OK;
}

// Pointers obtained earlier from db() or newHandle() must not be used after this call. If the open
// fails, no handle is left and db() gives null.
RCODE DefDb::reopen() {
  close();
  IF_Db *pDb = nullptr;
  RCODE rc = m_pDbSystem->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb);
  if (rc == TK_OK) {
    m_handles.push_back(static_cast<F_Db *>(pDb));
  }
  return rc;
}

F_Db *DefDb::newHandle() {
  IF_Db *pDb = nullptr;
  if (m_pDbSystem->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb) != TK_OK) {
    return nullptr;
  }
  m_handles.push_back(static_cast<F_Db *>(pDb));
  return static_cast<F_Db *>(pDb);
}

// Releases the newest handle first. An open transaction is aborted before its handle goes, so
// uncommitted changes are dropped.
void DefDb::close() {
  while (!m_handles.empty()) {
    F_Db *pDb = m_handles.back();
    m_handles.pop_back();
    if (pDb->getTransType() != AMBX_NO_TRANS) {
      (void)pDb->transAbort();
    }
    pDb->Release();
  }
}

void DefDb::shutdown() {
  close();
  if (m_pDbSystem) {
    m_pDbSystem->Release();
    m_pDbSystem = nullptr;
  }
}

namespace {

// The numbers mean something only when rc is TK_OK. They are copied out of a local info before the
// transaction ends, so the result holds no pointer into the dictionary.
ItemFacts itemFacts(F_Db *pDb, TKUINT uiNum, bool bAttr) {
  ItemFacts facts = {TK_OK, 0, 0, 0};
  const bool bOwn = pDb->getTransType() == AMBX_NO_TRANS;
  if (bOwn && (facts.rc = pDb->transBegin(AMBX_READ_TRANS, 255, 0)) != TK_OK) {
    return facts;
  }
  F_Dict *pDict = nullptr;
  F_AttrElmInfo info;
  if ((facts.rc = pDb->getDictionary(&pDict)) == TK_OK) {
    facts.rc =
        bAttr ? pDict->getAttribute(pDb, uiNum, &info) : pDict->getElement(pDb, uiNum, &info);
  }
  facts.uiDataType = info.dataType;
  facts.uiState = info.state;
  facts.uiItemFlags = info.itemFlags;
  if (bOwn) {
    (void)pDb->transAbort();
  }
  return facts;
}

} // namespace

ItemFacts elementFacts(F_Db *pDb, TKUINT uiNum) {
  return itemFacts(pDb, uiNum, false);
}

ItemFacts attributeFacts(F_Db *pDb, TKUINT uiNum) {
  return itemFacts(pDb, uiNum, true);
}

NameFacts dictName(F_Db *pDb, TKUINT uiType, TKUINT uiNum) {
  NameFacts facts = {TK_OK, {}, {}, {}};
  TKUINT16 uzName[128];
  TKUINT16 uzNs[128];
  // The sizes go in as bytes and are taken as character counts on return: 256 goes in for 128
  // units, and a name of five units is expected to come back as 5.
  TKUINT uiNameSize = sizeof(uzName);
  TKUINT uiNsSize = sizeof(uzNs);
  if ((facts.rc = pDb->getDictionaryName(uiType, uiNum, uzName, &uiNameSize, uzNs, &uiNsSize)) !=
      TK_OK) {
    return facts;
  }
  facts.name.assign(reinterpret_cast<const char16_t *>(uzName), uiNameSize);
  // Only elements and attributes have a namespace (the size is left as it
  // was for the other kinds).
  if (uiType == ELM_ELEMENT_TAG || uiType == ELM_ATTRIBUTE_TAG) {
    facts.ns.assign(reinterpret_cast<const char16_t *>(uzNs), uiNsSize);
  }
  char szName[128];
  char szNs[128];
  // Both sizes are set again because the first call used them for its results.
  uiNameSize = sizeof(szName);
  uiNsSize = sizeof(szNs);
  if ((facts.rc = pDb->getDictionaryName(uiType, uiNum, szName, &uiNameSize, szNs, &uiNsSize)) ==
      TK_OK) {
    facts.name8.assign(szName, uiNameSize);
  }
  return facts;
}

// Every failure gives an empty string, so a missing definition, a missing attribute and a failed
// read look the same to the caller.
std::string defAttrText(F_Db *pDb, TKUINT uiType, TKUINT uiNum, TKUINT uiAttr) {
  IF_DOMNode *pDef = nullptr;
  std::string text;
  const bool bOwn = pDb->getTransType() == AMBX_NO_TRANS;
  if (bOwn && pDb->transBegin(AMBX_READ_TRANS, 255, 0) != TK_OK) {
    return text;
  }
  if (pDb->getDictionaryDef(uiType, uiNum, &pDef) == TK_OK) {
    TKBYTE szBuf[256];
    TKUINT uiChars = 0;
    TKUINT uiBytes = 0;
    if (pDef->getAttributeValueUTF8(pDb, uiAttr, szBuf, sizeof(szBuf), &uiChars, &uiBytes) ==
        TK_OK) {
      text.assign(reinterpret_cast<const char *>(szBuf));
    }
    pDef->Release();
  }
  if (bOwn) {
    (void)pDb->transAbort();
  }
  return text;
}

} // namespace def_test
