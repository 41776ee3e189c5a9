// The dictionary operations of the database handle: definition creates,
// lookups by name and by number, and state changes of element and attribute
// definitions; with the seam calls that reach them.
#include "ambrox/dom/dict.h"
#include "ambrox/dom/refs.h"

#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"

#include <cstring>

namespace {

using ambx_refs::NodeRef;
using ambx_refs::VectorRef;

// Both flags are set together on attributes and nodes that callers must not edit. Code here that
// rewrites such an attribute takes them off first and puts them back afterwards.
constexpr TKUINT kProtected = NODE_READ_ONLY | NODE_CANNOT_DELETE;

// The transaction of a create: the must-abort status at once; in a read
// transaction DB_ERR_READ_TRANS_UPDATE, which the read transaction keeps as
// its must-abort status; without one an update transaction of its own,
// committed on success and aborted on failure; in the caller's update
// transaction a failure becomes its must-abort status.
class CreateTrans {
public:
  explicit CreateTrans(F_DocumentDb *pDb) : m_pDb(pDb) {}
  ~CreateTrans() {
    // Covers a return that skips end(). After end() the flag is false, so a finished transaction
    // is not aborted a second time.
    if (m_bStarted) {
      (void)m_pDb->abortOwnTrans();
    }
  }
  // Two copies with m_bStarted set would each abort the same transaction.
  CreateTrans(const CreateTrans &) = delete;
  CreateTrans &operator=(const CreateTrans &) = delete;

  // Must succeed before any change is made. The stored abort status is tested first, so a
  // transaction already doomed reports its first cause and gets no new one.
  RCODE begin() {
    RCODE rc = m_pDb->getAbortRC();
    if (rc != TK_OK) {
      return rc;
    }
    if (m_pDb->getTransType() == AMBX_READ_TRANS) {
      m_pDb->setMustAbortTrans(DB_ERR_READ_TRANS_UPDATE);
      return DB_ERR_READ_TRANS_UPDATE;
    }
    if (m_pDb->getTransType() == AMBX_NO_TRANS) {
      if ((rc = m_pDb->beginOwnTrans(AMBX_UPDATE_TRANS)) != TK_OK) {
        return rc;
      }
      // Set only after the begin succeeded, so a failed begin leaves the destructor nothing to
      // abort.
      m_bStarted = true;
    }
    return TK_OK;
  }
  // Takes the outcome of the work and returns the status to report, so callers can write "return
  // trans.end(rc)" on each path. On success the result can still be a failure, that of the commit.
  RCODE end(RCODE rc) {
    if (m_bStarted) {
      // Cleared before the commit or abort, so the destructor leaves the transaction alone even
      // when the commit fails.
      m_bStarted = false;
      if (rc == TK_OK) {
        return m_pDb->commitOwnTrans();
      }
      (void)m_pDb->abortOwnTrans();
      return rc;
    }
    // The caller's transaction may already hold part of a document, which cannot be taken back on
    // its own here. The whole transaction is therefore barred from committing.
    if (rc != TK_OK) {
      m_pDb->setMustAbortTrans(rc);
    }
    return rc;
  }

private:
  // A plain pointer without a reference of its own; the handle must outlive this object.
  F_DocumentDb *m_pDb;
  bool m_bStarted = false;
};

// The transaction of a lookup: the must-abort status at once; a read
// transaction of its own (aborted after) without one.
class LookupTrans {
public:
  // There is no end() here: a lookup changes nothing, so each return path simply leaves the ending
  // to the destructor. A transaction the caller already had, read or update, is used and left
  // open.
  explicit LookupTrans(F_DocumentDb *pDb) : m_pDb(pDb) {}
  ~LookupTrans() {
    if (m_bStarted) {
      (void)m_pDb->abortOwnTrans();
    }
  }
  LookupTrans(const LookupTrans &) = delete;
  LookupTrans &operator=(const LookupTrans &) = delete;
  RCODE begin() {
    RCODE rc = m_pDb->getAbortRC();
    if (rc != TK_OK) {
      return rc;
    }
    if (m_pDb->getTransType() == AMBX_NO_TRANS) {
      if ((rc = m_pDb->beginOwnTrans(AMBX_READ_TRANS)) != TK_OK) {
        return rc;
      }
      m_bStarted = true;
    }
    return TK_OK;
  }

private:
  F_DocumentDb *m_pDb;
  bool m_bStarted = false;
};

// Looks at the first character only, in the width bUnicode names, so the flag must match what the
// pointer really points to. Null and a zero-length string count alike.
bool isEmpty(bool bUnicode, const void *pv) {
  return !pv ||
         (bUnicode ? *static_cast<const TKUINT16 *>(pv) == 0 : *static_cast<const char *>(pv) == 0);
}

// Sets a text attribute from a name in either width (8-bit names are stored
// as the UTF-8 they are).
RCODE setText(F_DocumentDb *pDb, IF_DOMNode *pRoot, TKUINT uiAttr, bool bUnicode,
              const void *pvText) {
  // The UTF-16 text goes without a length, the 8-bit text with its byte count less the terminator:
  // "true" is passed with 4. The text must not be null, since strlen reads it.
  if (bUnicode) {
    return pRoot->setAttributeValueUnicode(pDb, uiAttr, static_cast<const TKUINT16 *>(pvText), 0);
  }
  const char *psz = static_cast<const char *>(pvText);
  return pRoot->setAttributeValueUTF8(pDb, uiAttr, reinterpret_cast<const TKBYTE *>(psz),
                                      static_cast<TKUINT>(strlen(psz)), 0);
}

// An 8-bit namespace as UTF-16: UTF-8 when the whole string is valid UTF-8,
// else each byte zero-extended (the name table reads 8-bit names the same
// way). Null for none; the caller frees it.
RCODE widenNamespace(const char *psz, TKUINT16 **ppuz) {
  *ppuz = nullptr;
  // Null and "" both succeed with a null result, which the name lookup takes as no namespace.
  if (!psz || !*psz) {
    return TK_OK;
  }
  const TKUINT uiLen = static_cast<TKUINT>(strlen(psz));
  const TKBYTE *pucEnd = reinterpret_cast<const TKBYTE *>(psz) + uiLen;
  bool bUtf8 = true;
  // The first pass only decides how to read the string; one bad sequence switches the whole string
  // to bytes. Bytes 61 E9 are not valid UTF-8 and become 0061 00E9, while 61 C3 A9 is valid and
  // becomes the same two units.
  for (const TKBYTE *puc = reinterpret_cast<const TKBYTE *>(psz); puc < pucEnd;) {
    TKUINT16 uzChar = 0;
    if (f_getCharFromUTF8Buf(&puc, pucEnd, &uzChar) != TK_OK || !uzChar) {
      bUtf8 = false;
      break;
    }
  }
  TKUINT16 *puz = nullptr;
  // Each output unit uses up at least one input byte, so the byte length plus a terminator is
  // always enough. For 61 C3 A9 that is room for 4 units, of which 3 are used.
  RCODE rc = f_alloc((uiLen + 1) * sizeof(TKUINT16), &puz);
  if (rc != TK_OK) {
    return rc;
  }
  TKUINT uiOut = 0;
  for (const TKBYTE *puc = reinterpret_cast<const TKBYTE *>(psz); puc < pucEnd;) {
    // The first pass has already decoded every character without error, so the status can be
    // ignored in the second.
    if (bUtf8) {
      (void)f_getCharFromUTF8Buf(&puc, pucEnd, &puz[uiOut]);
    } else {
      puz[uiOut] = *puc++;
    }
    uiOut++;
  }
  puz[uiOut] = 0;
  *ppuz = puz;
  return TK_OK;
}

} // namespace

// ---------------------------------------------------------------------------
// Creates
// ---------------------------------------------------------------------------

RCODE F_DocumentDb::createElemOrAttrDef(bool bElement, bool bUnicode, const void *pvName,
                                        const void *pvNamespace, TKUINT uiDataType,
                                        bool bUniqueChildElms, TKUINT *puiNameId,
                                        F_DOMNode **ppDocumentNode) {
  // The definition is written as a document in the dictionary collection: root, attributes,
  // documentDone, then the number is read back. Errors go through trans.end(), so inside a
  // caller's update transaction even a missing name or an unknown type makes that transaction
  // abort.
  CreateTrans trans(this);
  RCODE rc = trans.begin();
  if (rc != TK_OK) {
    return rc;
  }
  NodeRef root;
  F_DOMNode *pRoot = nullptr;
  TKUINT64 ui64NodeId = 0;
  const char *pszType = fdictGetDataTypeStr(uiDataType);
  if (!pvName) {
    return trans.end(bElement ? DB_ERR_ELEMENT_NAME_MISSING : DB_ERR_ATTRIBUTE_NAME_MISSING);
  }
  // The type is checked before the root is created, so a bad one leaves no node behind.
  if (!pszType) {
    return trans.end(DB_ERR_BAD_DATA_TYPE_NAME);
  }
  if ((rc = createRootNode(AMBX_DICT_COLLECTION, bElement ? ELM_ELEMENT_TAG : ELM_ATTRIBUTE_TAG,
                           ELEMENT_NODE, &pRoot, &ui64NodeId)) != TK_OK) {
    return trans.end(rc);
  }
  // The holder takes over the reference, so the error returns below need no release of their own.
  root.p = pRoot;
  if (!isEmpty(bUnicode, pvNamespace) &&
      (rc = setText(this, pRoot, ATTR_TARGET_NAMESPACE_TAG, bUnicode, pvNamespace)) != TK_OK) {
    return trans.end(rc);
  }
  if ((rc = setText(this, pRoot, ATTR_NAME_TAG, bUnicode, pvName)) != TK_OK) {
    return trans.end(rc);
  }
  // A number of 0 means the caller asks for none in particular; no attribute is written, and the
  // number is learned from the document afterwards.
  if (puiNameId && *puiNameId &&
      (rc = pRoot->setAttributeValueUINT64(this, ATTR_DICT_NUMBER_TAG, *puiNameId, 0)) != TK_OK) {
    return trans.end(rc);
  }
  // The type name is an 8-bit string whatever width the caller's names have, hence the fixed
  // false.
  if ((rc = setText(this, pRoot, ATTR_TYPE_TAG, false, pszType)) != TK_OK) {
    return trans.end(rc);
  }
  // Only element definitions carry this attribute; for an attribute definition the argument is
  // ignored.
  if (bElement && bUniqueChildElms &&
      (rc = setText(this, pRoot, ATTR_UNIQUE_SUB_ELEMENTS_TAG, false, "true")) != TK_OK) {
    return trans.end(rc);
  }
  if ((rc = documentDone(pRoot)) != TK_OK) {
    return trans.end(rc);
  }
  // Read only after documentDone, when the definition has its number even if the caller gave none.
  if (puiNameId) {
    TKUINT64 ui64Num = 0;
    if ((rc = pRoot->getAttributeValueUINT64(this, ATTR_DICT_NUMBER_TAG, &ui64Num)) != TK_OK) {
      return trans.end(rc);
    }
    *puiNameId = static_cast<TKUINT>(ui64Num);
  }
  if ((rc = trans.end(TK_OK)) != TK_OK) {
    return rc;
  }
  // The caller's pointer is replaced only after the transaction ended well. It must be null or a
  // node holding a reference, because the old node is released.
  if (ppDocumentNode) {
    if (*ppDocumentNode) {
      (*ppDocumentNode)->Release();
    }
    *ppDocumentNode = pRoot;
    // The reference now belongs to the caller; clearing the holder keeps it from being released
    // here as well.
    root.p = nullptr;
  }
  return TK_OK;
}

namespace {

// The body shared by the prefix, encryption-definition and collection
// creates: root, "name", "DictNumber" when given, the kind's own
// attributes, the document finished, the number read back.
template <class Extra>
RCODE createNamedDef(F_DocumentDb *pDb, TKUINT uiKind, bool bUnicode, const void *pvName,
                     TKUINT *puiNum, Extra extra) {
  CreateTrans trans(pDb);
  RCODE rc = trans.begin();
  if (rc != TK_OK) {
    return rc;
  }
  NodeRef root;
  F_DOMNode *pRoot = nullptr;
  TKUINT64 ui64NodeId = 0;
  if ((rc = pDb->createRootNode(AMBX_DICT_COLLECTION, uiKind, ELEMENT_NODE, &pRoot, &ui64NodeId)) !=
      TK_OK) {
    return trans.end(rc);
  }
  root.p = pRoot;
  // The chain stops at the first failure, and its order matters: all attributes, including those
  // from extra, must be set before documentDone finishes the document. A null name is skipped here
  // rather than refused.
  if ((pvName && (rc = setText(pDb, pRoot, ATTR_NAME_TAG, bUnicode, pvName)) != TK_OK) ||
      (puiNum && *puiNum &&
       (rc = pRoot->setAttributeValueUINT64(pDb, ATTR_DICT_NUMBER_TAG, *puiNum, 0)) != TK_OK) ||
      (rc = extra(pRoot)) != TK_OK || (rc = pDb->documentDone(pRoot)) != TK_OK) {
    return trans.end(rc);
  }
  // The name of a prefix is locked once its document is finished; locking it earlier would be out
  // of step with the writes above.
  if (uiKind == ELM_PREFIX_TAG) {
    NodeRef name;
    if ((rc = pRoot->getAttribute(pDb, ATTR_NAME_TAG, &name.p)) != TK_OK ||
        (rc = name.f()->addModeFlags(pDb, kProtected)) != TK_OK) {
      return trans.end(rc);
    }
  }
  if (puiNum) {
    TKUINT64 ui64Num = 0;
    if ((rc = pRoot->getAttributeValueUINT64(pDb, ATTR_DICT_NUMBER_TAG, &ui64Num)) != TK_OK) {
      return trans.end(rc);
    }
    *puiNum = static_cast<TKUINT>(ui64Num);
  }
  return trans.end(TK_OK);
}

} // namespace

// A prefix has no attributes beyond name and number, so the extra step does nothing.
RCODE F_DocumentDb::createPrefixDef(bool bUnicode, const void *pvPrefixName, TKUINT *puiPrefixNum) {
  return createNamedDef(this, ELM_PREFIX_TAG, bUnicode, pvPrefixName, puiPrefixNum,
                        [](F_DOMNode *) { return TK_OK; });
}

RCODE F_DocumentDb::createEncDef(bool bUnicode, const void *pvEncType, const void *pvEncName,
                                 TKUINT uiKeySize, TKUINT *puiEncDefNum) {
  // The lambda captures the parameters by reference; createNamedDef calls it before returning,
  // while they still exist.
  return createNamedDef(
      this, ELM_ENCDEF_TAG, bUnicode, pvEncName, puiEncDefNum, [&](F_DOMNode *pRoot) {
        RCODE rc = TK_OK;
        if (pvEncType) {
          rc = setText(this, pRoot, ATTR_TYPE_TAG, bUnicode, pvEncType);
        }
        // A key size of 0 leaves the attribute out instead of storing a zero.
        if (rc == TK_OK && uiKeySize) {
          rc = pRoot->setAttributeValueUINT64(this, ATTR_KEY_SIZE_TAG, uiKeySize, 0);
        }
        return rc;
      });
}

RCODE F_DocumentDb::createCollectionDef(bool bUnicode, const void *pvCollectionName,
                                        TKUINT *puiCollectionNum, TKUINT uiEncDefNum) {
  return createNamedDef(this, ELM_COLLECTION_TAG, bUnicode, pvCollectionName, puiCollectionNum,
                        [&](F_DOMNode *pRoot) {
                          // An encryption definition number of 0 means none, and no attribute is
                          // written.
                          return uiEncDefNum ? pRoot->setAttributeValueUINT64(this, ATTR_ENC_ID_TAG,
                                                                              uiEncDefNum, 0)
                                             : TK_OK;
                        });
}

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------

RCODE F_DocumentDb::getDictionaryDefNode(TKUINT uiDictType, TKUINT uiDictNum, F_DOMNode **ppNode) {
  // Searches the number index with a two-part key, kind then number: for element 300 that is
  // ELM_ELEMENT_TAG and 300. The found key gives the document ID, which is the node fetched from
  // the dictionary collection. No transaction is started here; the callers in this group of
  // functions see to that.
  VectorRef search;
  VectorRef key;
  RCODE rc;
  if ((rc = createIFDataVector(&search.p)) != TK_OK || (rc = createIFDataVector(&key.p)) != TK_OK ||
      (rc = search.p->setUINT(0, uiDictType)) != TK_OK ||
      (rc = search.p->setUINT(1, uiDictNum)) != TK_OK ||
      (rc = retrieveKey(AMBX_DICT_NUMBER_INDEX, search.p, SEARCH_EXACT, key.p)) != TK_OK) {
    return rc;
  }
  return getNode(AMBX_DICT_COLLECTION, key.p->getDocumentID(), ppNode);
}

namespace {

// Names through the name table: elements and attributes with namespace
// matching, the other kinds without a namespace.
RCODE nameTableLookup(F_DocumentDb *pDb, TKUINT uiKind, bool bUnicode, const void *pvNamespace,
                      const void *pvName, TKUINT *puiNum) {
  LookupTrans trans(pDb);
  RCODE rc = trans.begin();
  if (rc != TK_OK) {
    return rc;
  }
  // Collections and indexes are looked up by name alone, so any namespace passed for them is
  // ignored.
  const bool bMatchNs = uiKind == ELM_ELEMENT_TAG || uiKind == ELM_ATTRIBUTE_TAG;
  TKUINT16 *puzNsCopy = nullptr;
  const TKUINT16 *puzNs = nullptr;
  if (bMatchNs) {
    if (bUnicode) {
      puzNs = isEmpty(true, pvNamespace) ? nullptr : static_cast<const TKUINT16 *>(pvNamespace);
    } else {
      // On failure no copy was handed out, so there is nothing to free before returning.
      if ((rc = widenNamespace(static_cast<const char *>(pvNamespace), &puzNsCopy)) != TK_OK) {
        return rc;
      }
      puzNs = puzNsCopy;
    }
  }
  F_NameTable *pNameTable = nullptr;
  // getNameTable adds a reference for the caller. It keeps the table alive during the search even
  // if the handle or database moves to another dictionary version, and must be given back.
  if ((rc = pDb->getNameTable(&pNameTable)) == TK_OK) {
    rc = pNameTable->getFromTagTypeAndName(
        pDb, uiKind, bUnicode ? static_cast<const TKUINT16 *>(pvName) : nullptr,
        bUnicode ? nullptr : static_cast<const char *>(pvName), bMatchNs, puzNs, puiNum, nullptr);
    pNameTable->Release();
  }
  // Freed after the search whatever its result, because puzNs points into this copy until then.
  if (puzNsCopy) {
    f_free(&puzNsCopy);
  }
  return rc;
}

// Prefixes and encryption definitions through the name index: the number
// is data component 3 of the found key (0 when it has none).
RCODE nameIndexLookup(F_DocumentDb *pDb, TKUINT uiKind, bool bUnicode, const void *pvName,
                      TKUINT *puiNum) {
  LookupTrans trans(pDb);
  RCODE rc = trans.begin();
  if (rc != TK_OK) {
    return rc;
  }
  VectorRef search;
  VectorRef key;
  if ((rc = pDb->createIFDataVector(&search.p)) != TK_OK ||
      (rc = pDb->createIFDataVector(&key.p)) != TK_OK ||
      (rc = search.p->setUINT(0, uiKind)) != TK_OK) {
    return rc;
  }
  // The key has the same layout for both widths: kind in component 0, name in component 1.
  rc = bUnicode ? search.p->setUnicode(1, static_cast<const TKUINT16 *>(pvName))
                : search.p->setUTF8(1, static_cast<const TKBYTE *>(pvName));
  if (rc != TK_OK ||
      (rc = pDb->retrieveKey(AMBX_DICT_NAME_INDEX, search.p, SEARCH_EXACT, key.p)) != TK_OK) {
    return rc;
  }
  TKUINT uiNum = 0;
  // A key without a number is still a successful lookup; the caller then gets TK_OK with 0.
  if (key.p->getUINT(3, &uiNum) != TK_OK) {
    uiNum = 0;
  }
  *puiNum = uiNum;
  return TK_OK;
}

} // namespace

// ---------------------------------------------------------------------------
// State changes
// ---------------------------------------------------------------------------

RCODE F_DocumentDb::changeItemStateInt(TKUINT uiDictType, TKUINT uiDictNum, const char *pszState) {
  // Changes the state in two places, the definition's document and the dictionary version in
  // memory, within one update transaction. The checks come first and leave the caller's
  // transaction usable; once bMustAbort is set, a failure dooms it.
  if (uiDictType != ELM_ELEMENT_TAG && uiDictType != ELM_ATTRIBUTE_TAG) {
    return TK_ERR_INVALID_PARM;
  }
  const bool bElement = uiDictType == ELM_ELEMENT_TAG;
  TKUINT uiState = 0;
  RCODE rc;
  // Parsed before any transaction is begun, so an unknown state name costs nothing.
  if ((rc = fdictGetState(pszState ? pszState : "", &uiState)) != TK_OK) {
    return rc;
  }
  if ((rc = checkState(__FILE__, __LINE__)) != TK_OK) {
    return rc;
  }
  bool bStarted = false;
  if (m_eTransType == AMBX_READ_TRANS) {
    return DB_ERR_READ_TRANS_UPDATE;
  }
  if (m_eTransType == AMBX_UPDATE_TRANS) {
    if (m_AbortRc != TK_OK) {
      return DB_ERR_ABORT_TRANS;
    }
  } else {
    if ((rc = beginOwnTrans(AMBX_UPDATE_TRANS)) != TK_OK) {
      return rc;
    }
    bStarted = true;
  }

  // Declared ahead of the first goto, since C++ forbids jumping past an initialised variable into
  // its scope.
  F_Dict *pDict = nullptr;
  F_AttrElmInfo info;
  NodeRef def;
  bool bMustAbort = false;
  if ((rc = keysCommit(false)) != TK_OK || (rc = getDictionary(&pDict)) != TK_OK) {
    goto Exit;
  }
  rc = bElement ? pDict->getElement(this, uiDictNum, &info)
                : pDict->getAttribute(this, uiDictNum, &info);
  // Asking for the state the item already has succeeds without a write. As this comes before the
  // reserved test, it holds for reserved items too.
  if (rc != TK_OK || info.state == uiState) {
    goto Exit;
  }
  if (uiDictNum >= AMB_RESERVED_TAG_FIRST &&
      uiDictNum <= (bElement ? AMB_RESERVED_ELEMENT_LAST : AMB_RESERVED_ATTRIBUTE_LAST)) {
    rc = bElement ? DB_ERR_RESERVED_ELEMENT_STATE : DB_ERR_RESERVED_ATTRIBUTE_STATE;
    goto Exit;
  }
  // Without the override flag one side of the change must be the active state. Going from active
  // to another state or back is allowed; going between two other states takes two calls through
  // active.
  if (!(m_uiFlags & DBF_DICT_OVERRIDE) && info.state != ITEM_STATE_ACTIVE &&
      uiState != ITEM_STATE_ACTIVE) {
    rc = DB_ERR_BAD_STATE_CHANGE;
    goto Exit;
  }
  // Only leaving the active state asks for a sweep. If transaction 57 changes two active items,
  // the first stores 57 in m_ui64SweepTransId and the second finds it equal and adds no request.
  if (info.state == ITEM_STATE_ACTIVE && m_ui64SweepTransId != m_ui64CurrTransID) {
    // One sweep request per transaction; the maintenance thread reads it.
    F_DOMNode *pSweep = nullptr;
    TKUINT64 ui64SweepId = 0;
    if ((rc = createRootNode(AMBX_MAINT_COLLECTION, ELM_SWEEP_TAG, ELEMENT_NODE, &pSweep,
                             &ui64SweepId)) != TK_OK) {
      goto Exit;
    }
    // Held by def so that the jumps to Exit below release it.
    def.p = pSweep;
    if ((rc = pSweep->setAttributeValueUINT64(this, ATTR_TRANSACTION_TAG, m_ui64CurrTransID, 0)) !=
            TK_OK ||
        (rc = pSweep->addModeFlags(this, kProtected)) != TK_OK ||
        (rc = _documentDone(AMBX_MAINT_COLLECTION, ui64SweepId)) != TK_OK) {
      // The request's root exists by now, so a failure would leave an incomplete document in the
      // caller's transaction.
      bMustAbort = true;
      goto Exit;
    }
    // def is used again for the definition's node, so the sweep node must be released first or its
    // reference would be lost.
    def.p->Release();
    def.p = nullptr;
    if (m_pDatabase->m_hMaintSem != F_SEM_NULL) {
      f_semSignal(m_pDatabase->m_hMaintSem);
    }
    // Recorded only once the request is complete.
    m_ui64SweepTransId = m_ui64CurrTransID;
  }

  // From here on documents and dictionary change step by step, and a failure part way leaves them
  // out of step with each other.
  bMustAbort = true;
  {
    F_DOMNode *pDef = nullptr;
    // Gives the handle a private dictionary version, so the state set below is not seen by other
    // handles sharing the old one. When this transaction already has its copy, the call returns at
    // once.
    if ((rc = dictClone()) != TK_OK) {
      goto Exit;
    }
    rc = getDictionaryDefNode(uiDictType, uiDictNum, &pDef);
    // The dictionary in memory knew this number a moment ago. A missing document therefore means
    // the stored data disagrees with itself, not that the caller asked for something unknown.
    if (rc == TK_ERR_NOT_FOUND || rc == DB_ERR_DOM_NOT_FOUND) {
      rc = TK_ERR_DATA_ERROR;
    }
    if (rc != TK_OK) {
      goto Exit;
    }
    def.p = pDef;
    NodeRef state;
    NodeRef count;
    TKUINT64 ui64Count = 0;
    // A definition may have no state attribute yet. An existing one is locked and must be unlocked
    // before the write; a new one is created, and both end up locked.
    rc = pDef->getAttribute(this, ATTR_STATE_TAG, &state.p);
    if (rc == TK_OK) {
      rc = state.f()->removeModeFlags(this, kProtected);
    } else if (rc == DB_ERR_DOM_NOT_FOUND) {
      rc = pDef->createAttribute(this, ATTR_STATE_TAG, &state.p);
    }
    if (rc != TK_OK ||
        (rc = state.p->setUTF8(this, reinterpret_cast<const TKBYTE *>(pszState),
                               static_cast<TKUINT>(strlen(pszState)), true, 0)) != TK_OK ||
        (rc = state.f()->addModeFlags(this, kProtected)) != TK_OK) {
      goto Exit;
    }
    // Counts the state changes of this definition. Without the attribute ui64Count stays 0 and 1
    // is stored; a stored 4 becomes 5.
    rc = pDef->getAttribute(this, ATTR_STATE_CHANGE_COUNT_TAG, &count.p);
    if (rc == TK_OK) {
      if ((rc = count.p->getUINT64(this, &ui64Count)) == TK_OK) {
        rc = count.f()->removeModeFlags(this, kProtected);
      }
    } else if (rc == DB_ERR_DOM_NOT_FOUND) {
      rc = pDef->createAttribute(this, ATTR_STATE_CHANGE_COUNT_TAG, &count.p);
    }
    if (rc != TK_OK || (rc = count.p->setUINT64(this, ui64Count + 1, 0)) != TK_OK ||
        (rc = count.f()->addModeFlags(this, kProtected)) != TK_OK) {
      goto Exit;
    }
    // dictClone may have replaced the handle's version, so the pointer fetched at the start can
    // refer to the old one and must be fetched again before the state is set.
    if ((rc = getDictionary(&pDict)) != TK_OK) {
      goto Exit;
    }
    rc = bElement ? pDict->setElementState(this, uiDictNum, uiState)
                  : pDict->setAttributeState(this, uiDictNum, uiState);
  }

Exit:
  // A transaction started here is aborted as a whole below, so only a caller's transaction needs
  // the mark.
  if (rc != TK_OK && bMustAbort && !bStarted) {
    setMustAbortTrans(rc);
  }
  if (bStarted) {
    if (rc == TK_OK) {
      rc = commitOwnTrans();
    } else {
      (void)abortOwnTrans();
    }
  }
  return rc;
}

// ---------------------------------------------------------------------------
// The handle's slots
// ---------------------------------------------------------------------------

RCODE ambSetNextDictNum(F_DocumentDb *pDb, TKUINT uiDictType, TKUINT uiDictNumber) {
  // Unlike the creates, this needs an update transaction from the caller and never starts one.
  // Being called in a read transaction is refused without marking that transaction.
  switch (pDb->getTransType()) {
  case AMBX_NO_TRANS:
    return DB_ERR_NO_TRANS_ACTIVE;
  case AMBX_READ_TRANS:
    return DB_ERR_READ_TRANS_UPDATE;
  default:
    break;
  }
  RCODE rc = pDb->getAbortRC();
  if (RC_BAD(rc)) {
    return rc;
  }
  // 0 and 1 are accepted but change nothing; 2 is the first number passed on.
  if (uiDictNumber < 2) {
    return TK_OK;
  }
  return F_Dict::setNextDictNum(pDb, uiDictType, uiDictNumber);
}

// A null or empty namespace finds only by the no-namespace rule of the name table; it is passed on
// as null.
RCODE ambGetElementNameId(F_DocumentDb *pDb, bool bUnicode, const void *pvNamespace,
                          const void *pvName, TKUINT *puiNameId) {
  return nameTableLookup(pDb, ELM_ELEMENT_TAG, bUnicode, pvNamespace, pvName, puiNameId);
}

RCODE ambGetAttributeNameId(F_DocumentDb *pDb, bool bUnicode, const void *pvNamespace,
                            const void *pvName, TKUINT *puiNameId) {
  return nameTableLookup(pDb, ELM_ATTRIBUTE_TAG, bUnicode, pvNamespace, pvName, puiNameId);
}

// Prefixes are searched in the stored name index rather than the name table, so a found prefix
// without a number yields 0 with TK_OK.
RCODE ambGetPrefixId(F_DocumentDb *pDb, bool bUnicode, const void *pvPrefix, TKUINT *puiPrefixNum) {
  return nameIndexLookup(pDb, ELM_PREFIX_TAG, bUnicode, pvPrefix, puiPrefixNum);
}

RCODE ambGetEncDefId(F_DocumentDb *pDb, bool bUnicode, const void *pvEncDefName,
                     TKUINT *puiEncDefNum) {
  return nameIndexLookup(pDb, ELM_ENCDEF_TAG, bUnicode, pvEncDefName, puiEncDefNum);
}

RCODE ambGetCollectionNumber(F_DocumentDb *pDb, bool bUnicode, const void *pvName,
                             TKUINT *puiCollectionNum) {
  return nameTableLookup(pDb, ELM_COLLECTION_TAG, bUnicode, nullptr, pvName, puiCollectionNum);
}

RCODE ambGetIndexNumber(F_DocumentDb *pDb, bool bUnicode, const void *pvName, TKUINT *puiIndexNum) {
  return nameTableLookup(pDb, ELM_INDEX_TAG, bUnicode, nullptr, pvName, puiIndexNum);
}

RCODE ambGetDictionaryDef(F_DocumentDb *pDb, TKUINT uiDictType, TKUINT uiDictNum,
                          IF_DOMNode **ppDocumentNode) {
  LookupTrans trans(pDb);
  RCODE rc = trans.begin();
  if (rc != TK_OK) {
    return rc;
  }
  F_DOMNode *pNode = nullptr;
  if ((rc = pDb->getDictionaryDefNode(uiDictType, uiDictNum, &pNode)) != TK_OK) {
    return rc;
  }
  // The caller's old node is released only after the lookup succeeded; on failure the pointer
  // stays as it was. It must come in null or holding a reference.
  if (*ppDocumentNode) {
    (*ppDocumentNode)->Release();
  }
  *ppDocumentNode = pNode;
  return TK_OK;
}

// Prefix names of the DOM's setPrefix.
RCODE fdictGetPrefixId(F_DocumentDb *pDb, bool bUnicode, const void *pvPrefix,
                       TKUINT *puiPrefixNum) {
  return nameIndexLookup(pDb, ELM_PREFIX_TAG, bUnicode, pvPrefix, puiPrefixNum);
}
