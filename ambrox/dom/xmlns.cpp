/*
 * Keeps XML namespace bindings as a stack of reference-counted declarations, each owning copies of
 * its prefix and URI. Strings enter through ambUniDup, which turns an empty string into null, so a
 * null prefix is the single form of the default namespace that a lookup has to test for. A push
 * adds a reference for its slot, a pop gives it back, and a lookup walks down from the newest
 * slot, so an inner binding hides an outer one with the same prefix.
 */
#include "ambrox/dom/xmlns.h"

#include <cstring>

RCODE ambUniDup(const TKUINT16 *puzStr, TKUINT16 **ppuzCopy) {
  *ppuzCopy = nullptr;
  if (!puzStr || !*puzStr) {
    return TK_OK;
  }
  const TKUINT uiLen = f_unilen(puzStr);
  TKUINT16 *puzCopy = nullptr;
  RCODE rc = f_alloc((uiLen + 1) * sizeof(TKUINT16), &puzCopy);
  if (rc != TK_OK) {
    return rc;
  }
  // The extra unit carries the terminator: a string of two units takes (2 + 1) * 2 = 6 bytes.
  memcpy(puzCopy, puzStr, (uiLen + 1) * sizeof(TKUINT16));
  *ppuzCopy = puzCopy;
  return TK_OK;
}

bool ambUniEqual(const TKUINT16 *puzStr1, const TKUINT16 *puzStr2) {
  static const TKUINT16 uzEmpty[1] = {0};
  return f_unicmp(puzStr1 ? puzStr1 : uzEmpty, puzStr2 ? puzStr2 : uzEmpty) == 0;
}

// ---------------------------------------------------------------------------
// F_XMLNamespace
// ---------------------------------------------------------------------------

F_XMLNamespace::~F_XMLNamespace() {
  f_free(&m_puzPrefix);
  f_free(&m_puzURI);
  if (m_pNext) {
    m_pNext->Release();
  }
}

RCODE F_XMLNamespace::setPrefix(const TKUINT16 *puzPrefix) {
  TKUINT16 *puzCopy = nullptr;
  // The copy is made before the old string is freed, so a failure changes nothing and the argument
  // may even be this object's own current prefix.
  RCODE rc = ambUniDup(puzPrefix, &puzCopy);
  if (rc == TK_OK) {
    f_free(&m_puzPrefix);
    m_puzPrefix = puzCopy;
  }
  return rc;
}

RCODE F_XMLNamespace::setURI(const TKUINT16 *puzURI) {
  TKUINT16 *puzCopy = nullptr;
  RCODE rc = ambUniDup(puzURI, &puzCopy);
  if (rc == TK_OK) {
    f_free(&m_puzURI);
    m_puzURI = puzCopy;
  }
  return rc;
}

RCODE F_XMLNamespace::setup(const TKUINT16 *puzPrefix, const TKUINT16 *puzURI,
                            F_XMLNamespace *pNext) {
  RCODE rc;
  if ((rc = setPrefix(puzPrefix)) != TK_OK || (rc = setURI(puzURI)) != TK_OK) {
    return rc;
  }
  // The new link gains its reference before the old one is released, so linking the same
  // declaration again cannot destroy it in between.
  if (pNext) {
    pNext->AddRef();
  }
  if (m_pNext) {
    m_pNext->Release();
  }
  m_pNext = pNext;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// F_XMLNamespaceMgr
// ---------------------------------------------------------------------------

F_XMLNamespaceMgr::~F_XMLNamespaceMgr() {
  // The entries must be released while the array that holds their pointers still exists.
  popNamespaces(m_uiNamespaceCount);
  f_free(&m_ppNamespaces);
}

RCODE F_XMLNamespaceMgr::pushNamespace(const TKUINT16 *puzPrefix, const TKUINT16 *puzURI) {
  F_XMLNamespace *pNamespace = new F_XMLNamespace;
  if (!pNamespace) {
    return TK_ERR_MEM;
  }
  RCODE rc;
  if ((rc = pNamespace->setPrefix(puzPrefix)) == TK_OK &&
      (rc = pNamespace->setURI(puzURI)) == TK_OK) {
    rc = pushNamespace(pNamespace);
  }
  // Gives up the creator's reference. After a successful push the stack's own reference keeps the
  // declaration alive; after a failure this destroys it.
  pNamespace->Release();
  return rc;
}

RCODE F_XMLNamespaceMgr::pushNamespace(F_XMLNamespace *pNamespace) {
  if (m_uiNamespaceCount == m_uiCapacity) {
    const TKUINT uiNewCapacity = m_uiCapacity ? m_uiCapacity * 2 : 16;
    // Capacity runs 16, 32, 64 and so on; a doubling that wraps around gives a value no larger
    // than the old one and is refused here.
    if (uiNewCapacity <= m_uiCapacity) {
      return TK_ERR_MEM;
    }
    RCODE rc = f_realloc(uiNewCapacity * sizeof(F_XMLNamespace *), &m_ppNamespaces);
    if (rc != TK_OK) {
      return rc;
    }
    m_uiCapacity = uiNewCapacity;
  }
  // The reference is taken only once a slot is certain, so a failed push leaves the caller's count
  // as it was.
  pNamespace->AddRef();
  m_ppNamespaces[m_uiNamespaceCount++] = pNamespace;
  return TK_OK;
}

RCODE F_XMLNamespaceMgr::findNamespace(const TKUINT16 *puzPrefix, F_XMLNamespace **ppNamespace,
                                       TKUINT uiMaxSearchSize) {
  const bool bDefault = !puzPrefix || !*puzPrefix;
  TKUINT uiPos = m_uiNamespaceCount;
  for (TKUINT uiLooked = 0; uiPos > 0 && uiLooked < uiMaxSearchSize; uiLooked++) {
    F_XMLNamespace *pNamespace = m_ppNamespaces[--uiPos];
    const TKUINT16 *puzHas = pNamespace->getPrefix();
    if (bDefault ? puzHas == nullptr : (puzHas && f_unicmp(puzHas, puzPrefix) == 0)) {
      if (ppNamespace) {
        // Referenced before the caller's old pointer is released, since both may be the same
        // declaration.
        pNamespace->AddRef();
        if (*ppNamespace) {
          (*ppNamespace)->Release();
        }
        *ppNamespace = pNamespace;
      }
      return TK_OK;
    }
  }
  return TK_ERR_NOT_FOUND;
}

void F_XMLNamespaceMgr::popNamespaces(TKUINT uiCount) {
  // Stops at whichever runs out first, so asking for more entries than the stack holds just
  // empties it.
  while (uiCount-- && m_uiNamespaceCount) {
    m_ppNamespaces[--m_uiNamespaceCount]->Release();
  }
}
