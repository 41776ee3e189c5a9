// Node values handed over in pieces: every call but the last has the
// last-piece flag clear, and the public setters come here on their own
// while a value is pending, so that a caller (or the log replay) continues
// a value by calling the same setter again.
//
// The pieces gather in the database's pending buffer, which is written into
// the node's B-tree entry whenever it fills (pendinginput.cpp). A value
// that never filled it ends up in the node's own buffer like a whole value.
// A text value keeps 5 bytes in front for its character count, known only
// at the end: the entry's fixed header and that count are rewritten in
// place when the last piece has been written.
//
// A failure ends the pending value and leaves the transaction to be
// aborted: what was written of the value must never be committed.
#include <string.h>

#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/dom/valuepackets.h"
#include "ambrox/dom/valuewrites.h"
#include "ambrox/storage/btree.h"

namespace {

// Room of the pending buffer that pieces may fill.
constexpr TKUINT PENDING_RESERVE = 134;
// The character count's place in front of a streamed text.
constexpr TKUINT TEXT_COUNT_ROOM = 5;

// Bytes of the UTF-8 sequence a byte starts (1 for a byte that starts
// none: the decoder refuses it).
TKUINT utf8SeqLen(TKBYTE ucLead) {
  if ((ucLead & 0xE0) == 0xC0) {
    return 2;
  }
  if ((ucLead & 0xF0) == 0xE0) {
    return 3;
  }
  return 1;
}

// The opening of a piece once the node may take the value: the write copy,
// the pending buffer and the number flags cleared. A value pending for
// another node refuses the piece.
RCODE openPiece(F_DOMNode *pNode, F_DocumentDb *pDb, TKBYTE **ppucBuf, TKUINT *puiBufSize) {
  F_Database *pDatabase = pDb->m_pDatabase;
  RCODE rc;
  if ((rc = pNode->makeWriteCopy(pDb)) != TK_OK ||
      (rc = pDatabase->m_pDocDatabase->pendingBuffer(ppucBuf, puiBufSize)) != TK_OK) {
    return rc;
  }
  F_CachedNode *pCached = pNode->m_pCachedNode;
  pCached->m_uiFlags &= ~(NODE_NUMBER_NEGATIVE | NODE_NUMBER_NON_NEGATIVE);
  if (pDatabase->m_pDocDatabase->m_pPendingInput &&
      pDatabase->m_pDocDatabase->m_pPendingInput != pCached) {
    return TK_ERR_ILLEGAL_OP;
  }
  return TK_OK;
}

// Ends a streamed value that failed.
void failPending(F_DocumentDb *pDb, RCODE rc) {
  if (pDb->m_pDatabase->m_pDocDatabase->m_pPendingInput) {
    pDb->m_pDatabase->m_pDocDatabase->endPendingInput();
    pDb->setMustAbortTrans(rc);
  }
}

} // namespace

RCODE ambRewritePendingHeader(F_DocumentDb *pDb, F_CachedNode *pNode, const TKBYTE *pucExtra,
                              TKUINT uiExtraLen) {
  F_Btree *pBTree = static_cast<F_Btree *>(pDb->m_pDatabase->m_pDocDatabase->m_pPendingBTree);
  TKBYTE ucHdr[NODE_FIXED_HEADER_SIZE + TEXT_COUNT_ROOM];
  TKUINT uiHdrLen = 0;
  TKBYTE ucKey[AMB_MAX_NUM_BUF_SIZE];
  TKUINT uiKeyLen = sizeof(ucKey);
  RCODE rc;
  if (!pBTree) {
    return TK_ERR_ILLEGAL_OP;
  }
  if ((rc = pNode->headerToBuf(true, ucHdr, &uiHdrLen, nullptr, pDb)) != TK_OK ||
      (rc = ambNumber64ToStorage(pNode->getNodeId(), &uiKeyLen, ucKey, false, true)) != TK_OK) {
    return rc;
  }
  if (uiExtraLen) {
    memcpy(ucHdr + uiHdrLen, pucExtra, uiExtraLen);
    uiHdrLen += uiExtraLen;
  }
  return pBTree->btReplaceEntry(ucKey, uiKeyLen, ucHdr, uiHdrLen, true, true, false,
                                &pNode->m_ui32BlkAddr, &pNode->m_uiOffsetIndex);
}

// An element's streamed value goes into its first data child, made as its
// last child when it has none. An element holding a value of its own gives
// it up first; one holding a value and data children is inconsistent.
static RCODE routeToDataChild(F_DOMNode *pElm, F_DocumentDb *pDb, F_DOMNode **ppChild) {
  F_CachedNode *pNode = pElm->m_pCachedNode;
  RCODE rc;
  *ppChild = nullptr;
  if (pNode->m_nodeInfo.ui64DataLength && pNode->m_nodeInfo.ui64DataChildCount) {
    return TK_ERR_DATA_ERROR;
  }
  if (pNode->m_nodeInfo.ui64DataLength && (rc = pElm->clearNodeValue(pDb)) != TK_OK) {
    return rc;
  }
  if (pElm->m_pCachedNode->m_nodeInfo.ui64DataChildCount) {
    return ambFirstDataChild(pDb, pElm->m_pCachedNode, ppChild);
  }
  IF_DOMNode *pNew = nullptr;
  if ((rc = pElm->createNode(pDb, DATA_NODE,
                             static_cast<TKUINT>(pElm->m_pCachedNode->m_nodeInfo.ui64NameId),
                             AMBX_LAST_CHILD, &pNew, nullptr)) != TK_OK) {
    return rc;
  }
  *ppChild = static_cast<F_DOMNode *>(pNew);
  return TK_OK;
}

RCODE F_DOMNode::setTextStreaming(F_DocumentDb *pDb, const void *pvValue, TKUINT uiLength,
                                  eAmbxTextType eTextType, bool bLast, TKUINT uiEncDefId) {
  AmbDomTrans trans(pDb);
  AmbRflSuspend logging(pDb);
  F_Database *pDatabase = pDb->m_pDatabase;
  F_CachedNode *pNode = nullptr;
  TKBYTE *pucBuf = nullptr;
  TKUINT uiBufSize = 0;
  TKUINT uiRoom = 0;
  bool bMustAbort = false;
  RCODE rc;
  if ((rc = trans.begin(true)) != TK_OK) {
    return rc;
  }
  if ((rc = syncFromDb(pDb)) != TK_OK) {
    goto Exit;
  }
  if (m_uiAttrNameId) {
    rc = TK_ERR_UNSUPPORTED;
    goto Exit;
  }
  if (m_pCachedNode->getNodeType() == ELEMENT_NODE) {
    F_DOMNode *pChild = nullptr;
    if ((rc = routeToDataChild(this, pDb, &pChild)) == TK_OK) {
      rc = pChild->setTextStreaming(pDb, pvValue, uiLength, eTextType, bLast, uiEncDefId);
      pChild->Release();
    }
    goto Exit;
  }
  if (eTextType != TEXT_FORM_UTF8 && eTextType != TEXT_FORM_UTF16) {
    rc = TK_ERR_UNSUPPORTED;
    goto Exit;
  }
  if ((rc = canSetValue(pDb, TEXT_DATA_TYPE)) != TK_OK) {
    goto Exit;
  }
  logging.suspend();
  bMustAbort = true;
  if ((rc = openPiece(this, pDb, &pucBuf, &uiBufSize)) != TK_OK) {
    goto Exit;
  }
  pNode = m_pCachedNode;
  if (!pDatabase->m_pDocDatabase->m_pPendingInput) {
    if ((ambIsNamedValue(this) &&
         (rc = pDb->updateIndexKeys(pNode->getCollection(), this, IX_DEL_VALUE, true, nullptr)) !=
             TK_OK) ||
        (rc = pNode->openPendingInput(pDb, TEXT_DATA_TYPE)) != TK_OK) {
      goto Exit;
    }
    memset(pucBuf, 0, TEXT_COUNT_ROOM);
    pDatabase->m_pDocDatabase->m_uiPendingBufBytes = TEXT_COUNT_ROOM;
    pDatabase->m_pDocDatabase->m_uiPendingChars = 0;
    pNode->m_nodeInfo.ui64EncDefId = uiEncDefId;
  }
  uiRoom = uiBufSize - PENDING_RESERVE;

  if (pvValue && eTextType == TEXT_FORM_UTF16) {
    const TKUINT16 *puz = static_cast<const TKUINT16 *>(pvValue);
    TKUINT uiLeft = uiLength;
    while (*puz && (!uiLength || uiLeft >= 2)) {
      TKUINT uiCharLen = uiRoom - pDatabase->m_pDocDatabase->m_uiPendingBufBytes;
      rc = f_uni2UTF8(*puz, pucBuf + pDatabase->m_pDocDatabase->m_uiPendingBufBytes, &uiCharLen);
      if (rc == TK_ERR_BUFFER_OVERFLOW) {
        if ((rc = pNode->flushPendingInput(pDb, false)) != TK_OK) {
          goto Exit;
        }
        continue;
      }
      if (rc != TK_OK) {
        goto Exit;
      }
      pDatabase->m_pDocDatabase->m_uiPendingBufBytes += uiCharLen;
      pDatabase->m_pDocDatabase->m_uiPendingChars++;
      puz++;
      if (uiLength) {
        uiLeft -= 2;
      }
    }
  } else if (pvValue) {
    const TKBYTE *puc = static_cast<const TKBYTE *>(pvValue);
    const TKBYTE *pucEnd = uiLength ? puc + uiLength : nullptr;
    while ((!pucEnd || puc < pucEnd) &&
           (*puc || pDatabase->m_pDocDatabase->m_uiPendingPartialLen)) {
      if (uiRoom - pDatabase->m_pDocDatabase->m_uiPendingBufBytes <= 2 &&
          (rc = pNode->flushPendingInput(pDb, false)) != TK_OK) {
        goto Exit;
      }
      // Pieces may end inside a character (the log replay hands a value
      // over in chunks cut anywhere): its leading bytes wait for the next
      // piece.
      TKBYTE ucChar[4];
      TKUINT uiHave = pDatabase->m_pDocDatabase->m_uiPendingPartialLen;
      memcpy(ucChar, pDatabase->m_pDocDatabase->m_ucPendingPartial, uiHave);
      const TKUINT uiWant = utf8SeqLen(uiHave ? ucChar[0] : *puc);
      while (uiHave < uiWant && (!pucEnd || puc < pucEnd) && (uiHave || *puc)) {
        ucChar[uiHave++] = *puc++;
      }
      pDatabase->m_pDocDatabase->m_uiPendingPartialLen = 0;
      if (uiHave < uiWant && pucEnd && puc == pucEnd) {
        memcpy(pDatabase->m_pDocDatabase->m_ucPendingPartial, ucChar, uiHave);
        pDatabase->m_pDocDatabase->m_uiPendingPartialLen = uiHave;
        break;
      }
      ucChar[uiHave] = 0;
      const TKBYTE *pucChar = ucChar;
      TKUINT uiCharLen = 0;
      if ((rc = f_getUTF8CharFromUTF8Buf(&pucChar, ucChar + uiHave,
                                         pucBuf + pDatabase->m_pDocDatabase->m_uiPendingBufBytes,
                                         &uiCharLen)) != TK_OK) {
        goto Exit;
      }
      if (uiCharLen != uiHave) {
        rc = TK_ERR_BAD_UTF8;
        goto Exit;
      }
      pDatabase->m_pDocDatabase->m_uiPendingBufBytes += uiCharLen;
      pDatabase->m_pDocDatabase->m_uiPendingChars++;
    }
  }
  if (bLast && pDatabase->m_pDocDatabase->m_uiPendingPartialLen) {
    rc = TK_ERR_BAD_UTF8;
    goto Exit;
  }
  if (!bLast) {
    goto Exit;
  }

  {
    const TKUINT uiChars = pDatabase->m_pDocDatabase->m_uiPendingChars;
    if (uiChars) {
      if (pDatabase->m_pDocDatabase->m_uiPendingBufBytes >= uiRoom &&
          (rc = pNode->flushPendingInput(pDb, false)) != TK_OK) {
        goto Exit;
      }
      pucBuf[pDatabase->m_pDocDatabase->m_uiPendingBufBytes++] = 0;
    }
    if (pDatabase->m_pDocDatabase->m_bPendingFirstWrite) {
      // The whole value fitted: it goes into the node's own buffer with
      // its count in the shortest form.
      TKUINT uiLen = 0;
      if (uiChars) {
        const TKUINT uiSenLen = f_getSENByteCount(uiChars);
        const TKUINT uiBytes = pDatabase->m_pDocDatabase->m_uiPendingBufBytes - TEXT_COUNT_ROOM;
        uiLen = uiSenLen + uiBytes;
        if (pNode->m_uiDataBufSize < uiLen + NODE_BUF_HDR_SIZE &&
            (rc = pNode->resizeDataBuffer(uiLen, false)) != TK_OK) {
          goto Exit;
        }
        TKBYTE *puc = pNode->m_pucData;
        f_encodeSEN(uiChars, &puc, static_cast<TKUINT>(0));
        memcpy(puc, pucBuf + TEXT_COUNT_ROOM, uiBytes);
      }
      pNode->m_nodeInfo.ui64DataLength = uiLen;
      pNode->m_uiFlags &= ~(NODE_VALUE_IN_BTREE | NODE_FIXED_HEADER);
      if ((rc = pDb->updateNode(pNode, 0)) != TK_OK) {
        pNode->m_nodeInfo.ui64DataLength = 0;
        goto Exit;
      }
    } else {
      TKBYTE ucCount[TEXT_COUNT_ROOM];
      TKBYTE *pucCount = ucCount;
      if ((rc = pNode->flushPendingInput(pDb, true)) != TK_OK) {
        goto Exit;
      }
      f_encodeSENKnownLength(uiChars, TEXT_COUNT_ROOM, &pucCount);
      if ((rc = ambRewritePendingHeader(pDb, pNode, ucCount, TEXT_COUNT_ROOM)) != TK_OK) {
        goto Exit;
      }
      pNode->unsetNodeDirtyAndNew(pDb, false);
    }
    pDatabase->m_pDocDatabase->endPendingInput();
    if (ambIsNamedValue(this) &&
        (rc = pDb->updateIndexKeys(pNode->getCollection(), this, IX_ADD_VALUE, false, nullptr)) !=
            TK_OK) {
      goto Exit;
    }
    logging.resume();
    if (logging.rfl()) {
      rc = ambLogNodeSetValue(logging.rfl(), pDb, RFL_NODE_SET_TEXT_VALUE_PACKET, pNode);
    }
  }
Exit:
  if (rc != TK_OK) {
    failPending(pDb, rc);
    if (bMustAbort) {
      pDb->setMustAbortTrans(rc);
    }
  }
  logging.resume();
  return trans.end(rc);
}

RCODE F_DOMNode::setBinaryStreaming(F_DocumentDb *pDb, const void *pvValue, TKUINT uiLength,
                                    bool bLast, TKUINT uiEncDefId) {
  AmbDomTrans trans(pDb);
  AmbRflSuspend logging(pDb);
  F_Database *pDatabase = pDb->m_pDatabase;
  F_CachedNode *pNode = nullptr;
  TKBYTE *pucBuf = nullptr;
  TKUINT uiBufSize = 0;
  TKUINT uiRoom = 0;
  bool bRelease = false;
  const TKBYTE *pucValue = static_cast<const TKBYTE *>(pvValue);
  TKUINT uiLeft = pucValue ? uiLength : 0;
  RCODE rc;
  if ((rc = trans.begin(true)) != TK_OK) {
    return rc;
  }
  if ((rc = syncFromDb(pDb)) != TK_OK) {
    goto Exit;
  }
  if (m_uiAttrNameId) {
    rc = TK_ERR_UNSUPPORTED;
    goto Exit;
  }
  if (m_pCachedNode->getNodeType() == ELEMENT_NODE) {
    F_DOMNode *pChild = nullptr;
    if ((rc = routeToDataChild(this, pDb, &pChild)) == TK_OK) {
      rc = pChild->setBinary(pDb, pvValue, uiLength, bLast, uiEncDefId);
      pChild->Release();
    }
    goto Exit;
  }
  if ((rc = canSetValue(pDb, BINARY_DATA_TYPE)) != TK_OK) {
    goto Exit;
  }
  logging.suspend();
  bRelease = true;
  if ((rc = openPiece(this, pDb, &pucBuf, &uiBufSize)) != TK_OK) {
    goto Exit;
  }
  pNode = m_pCachedNode;
  if (!pDatabase->m_pDocDatabase->m_pPendingInput &&
      ((ambIsNamedValue(this) &&
        (rc = pDb->updateIndexKeys(pNode->getCollection(), this, IX_DEL_VALUE, true, nullptr)) !=
            TK_OK) ||
       (rc = pNode->openPendingInput(pDb, BINARY_DATA_TYPE)) != TK_OK)) {
    goto Exit;
  }
  pNode->m_nodeInfo.ui64EncDefId = uiEncDefId;
  uiRoom = uiBufSize - PENDING_RESERVE;
  while (uiLeft) {
    if (pDatabase->m_pDocDatabase->m_uiPendingBufBytes >= uiRoom &&
        (rc = pNode->flushPendingInput(pDb, false)) != TK_OK) {
      goto Exit;
    }
    const TKUINT uiFree = uiRoom - pDatabase->m_pDocDatabase->m_uiPendingBufBytes;
    const TKUINT uiCopy = uiLeft < uiFree ? uiLeft : uiFree;
    memcpy(pucBuf + pDatabase->m_pDocDatabase->m_uiPendingBufBytes, pucValue, uiCopy);
    pDatabase->m_pDocDatabase->m_uiPendingBufBytes += uiCopy;
    pucValue += uiCopy;
    uiLeft -= uiCopy;
  }
  if (!bLast) {
    goto Exit;
  }
  if (pDatabase->m_pDocDatabase->m_bPendingFirstWrite) {
    if ((rc = ambStoreNodeValue(pNode, pucBuf, pDatabase->m_pDocDatabase->m_uiPendingBufBytes)) !=
        TK_OK) {
      goto Exit;
    }
    if ((rc = pDb->updateNode(pNode, 0)) != TK_OK) {
      pNode->m_nodeInfo.ui64DataLength = 0;
      goto Exit;
    }
  } else {
    if ((rc = pNode->flushPendingInput(pDb, true)) != TK_OK ||
        (rc = ambRewritePendingHeader(pDb, pNode, nullptr, 0)) != TK_OK) {
      goto Exit;
    }
    pNode->unsetNodeDirtyAndNew(pDb, false);
  }
  pDatabase->m_pDocDatabase->endPendingInput();
  if (ambIsNamedValue(this) && (rc = pDb->updateIndexKeys(pNode->getCollection(), this,
                                                          IX_ADD_VALUE, false, nullptr)) != TK_OK) {
    goto Exit;
  }
  logging.resume();
  if (logging.rfl()) {
    rc = ambLogNodeSetValue(logging.rfl(), pDb, RFL_NODE_SET_BINARY_VALUE_PACKET, pNode);
  }
Exit:
  if (rc != TK_OK) {
    if (bRelease) {
      failPending(pDb, rc);
    }
    pDb->setMustAbortTrans(rc);
  }
  logging.resume();
  return trans.end(rc);
}
