// DOM attribute, prefix and mode-flag edits, and the IF_DOMNode slots they
// answer. Every edit runs the update transaction rule and the freshness
// check, keeps the log suspended while it changes nodes, and writes one
// packet per change.
#include "ambrox/dom/dict.h"
#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/valuepackets.h"
#include "ambrox/dom/valuewrites.h"

namespace {

// The attribute id is tested first because an attribute handle shares its element's cached node,
// whose type would also read ELEMENT_NODE. The cached node is followed without a null test, so
// callers run syncFromDb() first.
bool isElementHandle(F_DOMNode *pNode) {
  return !pNode->m_uiAttrNameId && pNode->m_pCachedNode->getNodeType() == ELEMENT_NODE;
}

} // namespace

eDomNodeType F_DOMNode::getNodeType() {
  if (!m_pCachedNode) {
    return INVALID_NODE;
  }
  return m_uiAttrNameId ? ATTRIBUTE_NODE : m_pCachedNode->getNodeType();
}

TKUINT F_DOMNode::getModeFlags() {
  if (!m_pCachedNode) {
    return 0;
  }
  if (m_uiAttrNameId) {
    F_AttrItem *pItem = m_pCachedNode->getAttribute(m_uiAttrNameId, nullptr);
    return pItem ? pItem->m_uiFlags & NODE_MODE_FLAGS_MASK : 0;
  }
  return m_pCachedNode->m_uiFlags;
}

// ---------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------

RCODE F_DOMNode::createAttribute(F_DocumentDb *pDb, TKUINT uiAttrNameId, IF_DOMNode **ppAttrNode) {
  // Answers a handle to the named attribute, making the attribute first if the element lacks it.
  // One that already exists costs no write copy, index update or packet. *ppAttrNode must come in
  // null or holding a handle the caller owns, since that handle is released on success; on failure
  // it is left alone.
  AmbDomTrans trans(pDb);
  RCODE rc = trans.begin(true);
  if (rc != TK_OK) {
    return rc;
  }
  AmbRflSuspend logging(pDb);
  logging.suspend();
  if ((rc = syncFromDb(pDb)) != TK_OK) {
    return trans.end(rc);
  }
  if (!isElementHandle(this)) {
    return trans.end(TK_ERR_ILLEGAL_OP);
  }
  F_DOMNode *pAttr = nullptr;
  bool bCreated = false;
  if ((rc = pDb->checkAndUpdateState(ATTRIBUTE_NODE, uiAttrNameId)) != TK_OK) {
    goto Exit;
  }
  if (!m_pCachedNode->getAttribute(uiAttrNameId, nullptr)) {
    F_AttrItem *pItem = nullptr;
    // makeWriteCopy() can swap m_pCachedNode for the transaction's own version, so the member is
    // read again for the second call; a pointer saved before the copy would change the old
    // version.
    if ((rc = makeWriteCopy(pDb)) != TK_OK ||
        (rc = m_pCachedNode->createAttribute(pDb, uiAttrNameId, &pItem)) != TK_OK) {
      goto Exit;
    }
    bCreated = true;
  }
  // The handle is made after the write copy, so it refers to the version that holds the new item;
  // updateIndexKeys() below takes the same handle.
  if ((rc = ambNodeCacheMgr()->newAttrHandle(m_pCachedNode, uiAttrNameId, &pAttr)) != TK_OK) {
    goto Exit;
  }
  if (bCreated) {
    const TKUINT uiCollection = m_pCachedNode->getCollection();
    if ((rc = pDb->updateNode(m_pCachedNode, UPD_NO_DOC_LIST)) != TK_OK ||
        (rc = pDb->updateIndexKeys(uiCollection, pAttr, IX_NEW_ATTR, true, nullptr)) != TK_OK) {
      goto Exit;
    }
    // Logging is resumed only now, so the node and index changes above go out as this single
    // packet. rfl() can answer null, and then nothing is logged.
    logging.resume();
    if (logging.rfl() &&
        (rc = logging.rfl()->logAttributeCreate(pDb, uiCollection, m_pCachedNode->getNodeId(),
                                                uiAttrNameId, 0)) != TK_OK) {
      goto Exit;
    }
  }
  if (*ppAttrNode) {
    (*ppAttrNode)->Release();
  }
  *ppAttrNode = pAttr;
  pAttr = nullptr;
Exit:
  if (pAttr) {
    pAttr->Release();
  }
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  logging.resume();
  return trans.end(rc);
}

namespace {

// How many attributes one step makes at most: the stack holds their items.
constexpr TKUINT IMPORT_ATTR_STEP = 16;

// The next attributes of pAttrs that the import makes itself, at most
// IMPORT_ATTR_STEP, up to the first the general calls must make: their
// items for F_CachedNode::allocAttributes and their measured text. The
// dictionary's one lookup stands for the state check, the data type the
// item gets and whether an index could name the attribute.
TKUINT takeTextAttributes(F_DocumentDb *pDb, F_Dict *pDict, F_CachedNode *pNode,
                          const AmbImportAttr *pAttrs, TKUINT uiCount, F_CachedNode::NewItem *pNew,
                          AmbText *pTexts) {
  // The loop stops at the first attribute it can't take and does not skip it, which keeps the
  // given order. With names A, B, A it takes two and leaves the third to the general calls, which
  // set the value of the A made here.
  TKUINT uiTake = 0;
  for (; uiTake < uiCount && uiTake < IMPORT_ATTR_STEP; uiTake++) {
    const TKUINT uiNameId = pAttrs[uiTake].uiNameId;
    if (pNode->getAttribute(uiNameId, nullptr)) {
      break;
    }
    // A name given twice: the second sets the value of the first.
    TKUINT uiLoop = 0;
    while (uiLoop < uiTake && pNew[uiLoop].uiNameId != uiNameId) {
      uiLoop++;
    }
    F_AttrElmInfo info;
    // A failed lookup is no error here; the attribute is just left to the general calls. So is one
    // with a first index definition, because this path updates no index keys. The purge state is
    // tested only for ids below the reserved range.
    if (uiLoop < uiTake || pDict->getAttribute(pDb, uiNameId, &info) != TK_OK ||
        info.dataType != TEXT_DATA_TYPE || info.firstIcd ||
        (uiNameId < AMB_RESERVED_TAG_FIRST && info.state == ITEM_STATE_PURGE)) {
      break;
    }
    pTexts[uiTake] = ambMeasureUTF16(pAttrs[uiTake].puzValue, 0);
    pNew[uiTake].uiNameId = uiNameId;
    pNew[uiTake].uiDataType = info.dataType;
    pNew[uiTake].uiFlags = (info.itemFlags & ITEM_FLAG_NS_DECL) ? NODE_NAMESPACE_DECL : 0;
    pNew[uiTake].uiPayloadLen = ambStoredTextLen(pTexts[uiTake]);
    pNew[uiTake].pItem = nullptr;
  }
  return uiTake;
}

} // namespace

RCODE ambImportTextAttributes(F_DocumentDb *pDb, F_DOMNode *pElm, const AmbImportAttr *pAttrs,
                              TKUINT uiCount, TKUINT *puiDone) {
  *puiDone = 0;
  // Puts as many leading attributes as it can on the element and counts them in *puiDone. Fewer
  // than uiCount with TK_OK is not a failure: the rest, from pAttrs[*puiDone] on, is left to the
  // general calls. For 40 plain attributes the steps take 16, 16 and 8.
  F_CachedNode::NewItem newItems[IMPORT_ATTR_STEP];
  AmbText texts[IMPORT_ATTR_STEP];
  RCODE rc = TK_OK;
  while (*puiDone < uiCount) {
    // Inside the import's own update transaction the general calls neither
    // begin nor end one.
    if (pDb->m_eTransType != AMBX_UPDATE_TRANS || pDb->m_AbortRc != TK_OK ||
        pDb->m_pDatabase->m_pDocDatabase->m_pPendingInput || pElm->m_uiAttrNameId ||
        !pElm->m_pCachedNode) {
      break;
    }
    // The freshness check's one look at the version also answers the write
    // copy's question when the version is already the transaction's own:
    // no other thread sees that version, so what was read stays true.
    bool bOtherDatabase;
    bool bStale;
    bool bStreams;
    pElm->lookAtVersion(pDb, &bOtherDatabase, &bStale, &bStreams);
    // A failed refresh leaves rc at TK_OK: this step has changed nothing yet, so the attributes
    // are left to the general calls and the transaction is not marked for abort.
    if (bOtherDatabase || (bStale && pElm->_syncFromDb(pDb) != TK_OK)) {
      break;
    }
    F_CachedNode *pNode = pElm->m_pCachedNode;
    const TKUINT uiCollection = pNode->getCollection();
    F_Dict *pDict = nullptr;
    if (pNode->getNodeType() != ELEMENT_NODE || uiCollection == AMBX_DICT_COLLECTION ||
        pDb->getDictionary(&pDict) != TK_OK) {
      break;
    }
    const AmbImportAttr *pStep = pAttrs + *puiDone;
    const TKUINT uiTake =
        takeTextAttributes(pDb, pDict, pNode, pStep, uiCount - *puiDone, newItems, texts);
    if (!uiTake) {
      break;
    }
    *puiDone += uiTake;
    AmbRflSuspend logging(pDb);
    logging.suspend();
    // A stale version rules the shortcut out, because the refresh has replaced the version that
    // was looked at and bStreams no longer speaks for the current one. When the shortcut is taken,
    // open streams have to be refused here, since makeWriteCopy() is not called.
    if (!bStale && pNode->m_ui64LowTransId >= pDb->m_ui64CurrTransID) {
      rc = bStreams ? TK_ERR_ILLEGAL_OP : TK_OK;
    } else {
      rc = pElm->makeWriteCopy(pDb);
    }
    if (rc != TK_OK || (rc = pElm->m_pCachedNode->allocAttributes(newItems, uiTake)) != TK_OK) {
      break;
    }
    pNode = pElm->m_pCachedNode;
    for (TKUINT uiLoop = 0; uiLoop < uiTake; uiLoop++) {
      F_AttrItem *pItem = newItems[uiLoop].pItem;
      const TKUINT uiLen = newItems[uiLoop].uiPayloadLen;
      if (uiLen) {
        ambWriteStoredText(texts[uiLoop], pItem->getPayload());
      }
      pItem->m_uiDecryptedDataLen = uiLen;
    }
    if ((rc = pDb->updateNode(pNode, UPD_NO_DOC_LIST)) != TK_OK) {
      break;
    }
    logging.resume();
    F_Rfl *pRfl = logging.rfl();
    for (TKUINT uiLoop = 0; pRfl && uiLoop < uiTake; uiLoop++) {
      const TKUINT uiNameId = newItems[uiLoop].uiNameId;
      // Each attribute gets a create packet and, if a value was given, a set-value packet after
      // it. A null puzValue is logged as a creation alone.
      if ((rc = pRfl->logAttributeCreate(pDb, uiCollection, pNode->getNodeId(), uiNameId, 0)) !=
              TK_OK ||
          (pStep[uiLoop].puzValue &&
           (rc = ambLogAttrSetValue(pRfl, pDb, pNode, uiNameId)) != TK_OK)) {
        break;
      }
    }
    // A short step means that the list is finished or that the next attribute needs the general
    // calls, so another round would take nothing.
    if (rc != TK_OK || uiTake < IMPORT_ATTR_STEP) {
      break;
    }
  }
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  return rc;
}

RCODE F_DOMNode::deleteAttributes(F_DocumentDb *pDb, TKUINT uiAttrNameId, TKUINT uiUpdateFlags) {
  // With a name id, deletes that attribute if it is present; with id 0, deletes every attribute of
  // the element, read-only ones included. Packets are written one per deletion, while the node is
  // updated once, at the end, with uiUpdateFlags.
  AmbDomTrans trans(pDb);
  RCODE rc = trans.begin(true);
  if (rc != TK_OK) {
    return rc;
  }
  AmbRflSuspend logging(pDb);
  logging.suspend();
  if ((rc = syncFromDb(pDb)) != TK_OK) {
    return trans.end(rc);
  }
  if (!isElementHandle(this)) {
    return trans.end(TK_ERR_ILLEGAL_OP);
  }
  if (!m_pCachedNode->m_uiAttrCount) {
    return trans.end(TK_OK);
  }
  F_DOMNode *pAttr = nullptr;
  TKUINT uiCollection = 0;
  TKUINT64 ui64NodeId = 0;
  // One handle serves the whole loop: it is made with id 0 and pointed at each attribute in turn
  // for updateIndexKeys(). It is made after the write copy so that it refers to the version being
  // changed.
  if ((rc = makeWriteCopy(pDb)) != TK_OK ||
      (rc = ambNodeCacheMgr()->newAttrHandle(m_pCachedNode, 0, &pAttr)) != TK_OK) {
    goto Exit;
  }
  uiCollection = m_pCachedNode->getCollection();
  ui64NodeId = m_pCachedNode->getNodeId();
  while (m_pCachedNode->m_uiAttrCount) {
    TKUINT uiPos = 0;
    F_AttrItem *pItem;
    if (uiAttrNameId) {
      // Once the named attribute is freed, the next round ends here. A name that was absent from
      // the start ends here too, without an error.
      if ((pItem = m_pCachedNode->getAttribute(uiAttrNameId, &uiPos)) == nullptr) {
        break;
      }
      if (pItem->m_uiFlags & (NODE_READ_ONLY | NODE_CANNOT_DELETE)) {
        rc = DB_ERR_DELETE_REFUSED;
        goto Exit;
      }
    } else {
      // Deleting every attribute passes over their mode flags.
      pItem = m_pCachedNode->m_ppAttrList[0];
    }
    const TKUINT uiNameId = pItem->m_uiNameId;
    bool bIndexed = false;
    pAttr->m_uiAttrNameId = uiNameId;
    // The index calls come before freeAttribute(), while the handle can still find the item and
    // its value. The second call is made only when the first one sets bIndexed.
    if ((rc = pDb->updateIndexKeys(uiCollection, pAttr, IX_DEL_VALUE, true, &bIndexed)) != TK_OK ||
        (bIndexed &&
         (rc = pDb->updateIndexKeys(uiCollection, pAttr, IX_DEL_NODE, false, nullptr)) != TK_OK) ||
        (rc = m_pCachedNode->freeAttribute(pItem, uiPos)) != TK_OK) {
      goto Exit;
    }
    logging.resume();
    if (logging.rfl() && (rc = logging.rfl()->logAttributeDelete(pDb, uiCollection, ui64NodeId,
                                                                 uiNameId)) != TK_OK) {
      goto Exit;
    }
    logging.suspend();
  }
  rc = pDb->updateNode(m_pCachedNode, uiUpdateFlags);
Exit:
  if (pAttr) {
    pAttr->Release();
  }
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  logging.resume();
  return trans.end(rc);
}

// ---------------------------------------------------------------------------
// Prefixes
// ---------------------------------------------------------------------------

RCODE F_DOMNode::setPrefix(F_DocumentDb *pDb, bool bUnicode, const void *pvPrefix) {
  AmbDomTrans trans(pDb);
  RCODE rc = trans.begin(true);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = syncFromDb(pDb)) != TK_OK) {
    return trans.end(rc);
  }
  if (getModeFlags() & NODE_READ_ONLY) {
    return trans.end(DB_ERR_READ_ONLY);
  }
  if (!m_uiAttrNameId && m_pCachedNode->getNodeType() != ELEMENT_NODE) {
    return trans.end(TK_ERR_ILLEGAL_OP);
  }
  // A null pointer and an empty string both become id 0, which setPrefixId() accepts only where no
  // prefix is set. Just the first unit is read, 16 bits wide for Unicode and one char otherwise.
  const bool bNoName = !pvPrefix || (bUnicode ? *static_cast<const TKUINT16 *>(pvPrefix) == 0
                                              : *static_cast<const char *>(pvPrefix) == 0);
  TKUINT uiPrefixId = 0;
  if (!bNoName) {
    rc = fdictGetPrefixId(pDb, bUnicode, pvPrefix, &uiPrefixId);
    if (rc == TK_ERR_NOT_FOUND) {
      rc = DB_ERR_BAD_PREFIX;
    }
    if (rc != TK_OK) {
      return trans.end(rc);
    }
  }
  return trans.end(setPrefixId(pDb, uiPrefixId));
}

RCODE F_DOMNode::setPrefixId(F_DocumentDb *pDb, TKUINT uiPrefixId) {
  AmbDomTrans trans(pDb);
  RCODE rc = trans.begin(true);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = syncFromDb(pDb)) != TK_OK) {
    return trans.end(rc);
  }
  if (getModeFlags() & NODE_READ_ONLY) {
    return trans.end(DB_ERR_READ_ONLY);
  }
  if (m_uiAttrNameId) {
    F_AttrItem *pItem = m_pCachedNode->getAttribute(m_uiAttrNameId, nullptr);
    if (!pItem) {
      return trans.end(DB_ERR_DOM_NOT_FOUND);
    }
    // Setting the prefix that is already there ends here, with no write copy and no packet. This
    // test has to precede the check for id 0: clearing a prefix that was never set succeeds, while
    // clearing a real one is refused.
    if (pItem->m_uiPrefixId == uiPrefixId) {
      return trans.end(TK_OK);
    }
  } else if (m_pCachedNode->getNodeType() == ELEMENT_NODE) {
    if (m_pCachedNode->m_nodeInfo.ui64PrefixId == uiPrefixId) {
      return trans.end(TK_OK);
    }
  } else {
    return trans.end(TK_ERR_ILLEGAL_OP);
  }
  // Id 0 names no prefix: one that is set cannot be taken away.
  F_Dict *pDict = nullptr;
  F_PREFIX *pPrefix = nullptr;
  if (!uiPrefixId) {
    return trans.end(DB_ERR_BAD_PREFIX);
  }
  // The prefix found is not used; the lookup only proves that the id is defined before the node is
  // changed.
  if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getPrefix(uiPrefixId, &pPrefix)) != TK_OK) {
    return trans.end(rc);
  }
  AmbRflSuspend logging(pDb);
  logging.suspend();
  if ((rc = makeWriteCopy(pDb)) == TK_OK) {
    if (m_uiAttrNameId) {
      rc = m_pCachedNode->setPrefixId(m_uiAttrNameId, uiPrefixId);
    } else {
      m_pCachedNode->m_nodeInfo.ui64PrefixId = uiPrefixId;
    }
  }
  if (rc == TK_OK && (rc = pDb->updateNode(m_pCachedNode, 0)) == TK_OK) {
    logging.resume();
    if (logging.rfl()) {
      rc =
          logging.rfl()->logNodeSetPrefixId(pDb, m_pCachedNode->getCollection(),
                                            m_pCachedNode->getNodeId(), m_uiAttrNameId, uiPrefixId);
    }
  }
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  logging.resume();
  return trans.end(rc);
}

// ---------------------------------------------------------------------------
// Mode flags
// ---------------------------------------------------------------------------

RCODE F_DOMNode::addModeFlags(F_DocumentDb *pDb, TKUINT uiFlags) {
  return addOrRemoveModeFlags(pDb, uiFlags, true);
}

RCODE F_DOMNode::removeModeFlags(F_DocumentDb *pDb, TKUINT uiFlags) {
  return addOrRemoveModeFlags(pDb, uiFlags, false);
}

RCODE F_DOMNode::addOrRemoveModeFlags(F_DocumentDb *pDb, TKUINT uiFlags, bool bAdd) {
  AmbDomTrans trans(pDb);
  AmbRflSuspend logging(pDb);
  RCODE rc;
  if ((rc = trans.begin(true)) != TK_OK || (rc = syncFromDb(pDb)) != TK_OK) {
    goto Exit;
  }
  if (uiFlags & ~NODE_MODE_FLAGS_MASK) {
    rc = TK_ERR_INVALID_PARM;
    goto Exit;
  }
  {
    const TKUINT uiCurrent = getModeFlags();
    // Adding stops when all the asked flags are set already, removing when none of them is. With
    // current flags 1, adding 3 goes on (1 & 3 is 1, not 3), while removing 2 stops (1 & 2 is 0).
    // rc is TK_OK at this point, so the call succeeds.
    if (bAdd ? (uiCurrent & uiFlags) == uiFlags : (uiCurrent & uiFlags) == 0) {
      goto Exit;
    }
  }
  logging.suspend();
  if ((rc = makeWriteCopy(pDb)) != TK_OK) {
    goto Exit;
  }
  if (m_uiAttrNameId) {
    rc = bAdd ? m_pCachedNode->addModeFlags(m_uiAttrNameId, uiFlags)
              : m_pCachedNode->removeModeFlags(m_uiAttrNameId, uiFlags);
  } else if (bAdd) {
    m_pCachedNode->m_uiFlags |= uiFlags;
  } else {
    m_pCachedNode->m_uiFlags &= ~uiFlags;
  }
  if (rc != TK_OK || (rc = pDb->updateNode(m_pCachedNode, 0)) != TK_OK) {
    goto Exit;
  }
  logging.resume();
  if (logging.rfl()) {
    rc = logging.rfl()->logNodeFlagsUpdate(pDb, m_pCachedNode->getCollection(),
                                           m_pCachedNode->getNodeId(), m_uiAttrNameId, uiFlags,
                                           bAdd);
  }
Exit:
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  logging.resume();
  return trans.end(rc);
}

// ---------------------------------------------------------------------------
// The IF_DOMNode slots built here
// ---------------------------------------------------------------------------

RCODE F_DOMNode::createAttribute(IF_Db *pDb, TKUINT uiAttrNameId, IF_DOMNode **ppAttrNode) {
  // The slots cast down to F_DocumentDb without a test, so the IF_Db passed in must be one.
  return createAttribute(static_cast<F_DocumentDb *>(pDb), uiAttrNameId, ppAttrNode);
}

RCODE F_DOMNode::deleteAttribute(IF_Db *pDb, TKUINT uiAttrNameId) {
  return deleteAttributes(static_cast<F_DocumentDb *>(pDb), uiAttrNameId, 0);
}

RCODE F_DOMNode::setPrefix(IF_Db *pDb, const TKUINT16 *puzPrefix) {
  return setPrefix(static_cast<F_DocumentDb *>(pDb), true, puzPrefix);
}

RCODE F_DOMNode::setPrefix(IF_Db *pDb, const char *pszPrefix) {
  return setPrefix(static_cast<F_DocumentDb *>(pDb), false, pszPrefix);
}

RCODE F_DOMNode::setPrefixId(IF_Db *pDb, TKUINT uiPrefixId) {
  return setPrefixId(static_cast<F_DocumentDb *>(pDb), uiPrefixId);
}
