// The database's pending-input slot: a node value handed over in pieces is
// gathered in the pending buffer and written into the node's B-tree entry
// while it arrives, behind a fixed-form header that the operation finishing
// the value rewrites once its length is known.
#include <string.h>

#include "ambrox/dom/dict.h"
#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/cryptor.h"

RCODE F_DocDatabase::pendingBuffer(TKBYTE **ppucBuf, TKUINT *puiSize) {
  const TKUINT uiBlockSize = m_pDatabase->getBlockSize();
  // A reference, so an area allocated here lands in the database's own field and later calls reuse
  // it.
  TKBYTE *&pucWorkArea = m_pDatabase->m_pucBtWorkArea;
  if (!pucWorkArea) {
    // The first tree opened for update makes the area; a value may be
    // buffered before any tree is.
    RCODE rc = f_alloc(F_Btree::workAreaSize(uiBlockSize), &pucWorkArea);
    if (rc != TK_OK) {
      return rc;
    }
  }
  *ppucBuf = pucWorkArea;
  *puiSize = 2 * uiBlockSize;
  return TK_OK;
}

RCODE F_DocDatabase::startPendingInput(TKUINT uiDataType, F_CachedNode *pNode) {
  if (m_pPendingInput) {
    return DB_ERR_INPUT_PENDING;
  }
  if (pNode->getNodeType() == ELEMENT_NODE) {
    return TK_ERR_UNSUPPORTED;
  }
  m_uiPendingDataType = uiDataType;
  // The slot keeps a bare pointer to the node, so a use is counted for it, under the mutex that
  // guards use counts.
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  pNode->incrUseCount();
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  m_pPendingInput = pNode;
  m_uiPendingBufBytes = 0;
  m_uiPendingChars = 0;
  m_uiPendingPartialLen = 0;
  // Makes the first flush write the header before any value bytes.
  m_bPendingFirstWrite = true;
  return TK_OK;
}

RCODE F_CachedNode::openPendingInput(F_DocumentDb *pDb, TKUINT uiDataType) {
  F_Database *pDatabase = pDb->m_pDatabase;
  const eDomNodeType eType = getNodeType();
  RCODE rc;
  if (eType == ATTRIBUTE_NODE) {
    // Returns directly, so unlike the failures that pass through Exit this one does not mark the
    // transaction for abort.
    return TK_ERR_UNSUPPORTED;
  }
  TKBYTE *pucBuf = nullptr;
  TKUINT uiBufSize = 0;
  // The buffer comes first, so a failed allocation leaves the slot untouched. When
  // startPendingInput refuses, the slot is not ended here, because it may belong to another value.
  if ((rc = pDatabase->m_pDocDatabase->pendingBuffer(&pucBuf, &uiBufSize)) != TK_OK ||
      (rc = pDatabase->m_pDocDatabase->startPendingInput(uiDataType, this)) != TK_OK) {
    goto Exit;
  }
  if (m_nodeInfo.ui64NameId) {
    switch (eType) {
    case DOCUMENT_NODE:
    case INVALID_NODE:
    case COMMENT_NODE:
    case CDATA_SECTION_NODE:
    case PROCESSING_INSTRUCTION_NODE:
      rc = TK_ERR_UNSUPPORTED;
      break;
    case DATA_NODE:
    case ELEMENT_NODE: {
      F_Dict *pDict = nullptr;
      F_AttrElmInfo info;
      if ((rc = pDb->getDictionary(&pDict)) == TK_OK &&
          (rc = pDict->getElement(pDb, static_cast<TKUINT>(m_nodeInfo.ui64NameId), &info)) ==
              TK_OK &&
          info.dataType != uiDataType) {
        // The incoming type must be the one the dictionary holds for the node's name id.
        rc = TK_ERR_ILLEGAL_OP;
      }
      break;
    }
    default:
      break;
    }
    if (rc != TK_OK) {
      // The slot was taken above for this node and must be given up, or the next value would get
      // DB_ERR_INPUT_PENDING.
      pDatabase->m_pDocDatabase->endPendingInput();
      goto Exit;
    }
  }
  // Node fields change only after all checks have passed. The length restarts at 0 because
  // flushPendingInput adds each piece to it.
  m_nodeInfo.ui64DataLength = 0;
  m_nodeInfo.ui64DataType = uiDataType;
  m_uiFlags &= ~(NODE_NUMBER_NEGATIVE | NODE_NUMBER_NON_NEGATIVE);
  m_uiFlags |= NODE_VALUE_IN_BTREE | NODE_FIXED_HEADER;
Exit:
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  return rc;
}

RCODE F_CachedNode::flushPendingInput(F_DocumentDb *pDb, bool bLast) {
  F_Database *pDatabase = pDb->m_pDatabase;
  F_Btree *pBTree = static_cast<F_Btree *>(pDatabase->m_pDocDatabase->m_pPendingBTree);
  const TKUINT uiEncDefId = static_cast<TKUINT>(m_nodeInfo.ui64EncDefId);
  // Chooses insert or replace for every write of the entry. NODE_NEW must stay set until the last
  // piece is written, or later pieces would switch from one to the other.
  const bool bNew = (m_uiFlags & NODE_NEW) != 0;
  TKBYTE ucKey[AMB_MAX_NUM_BUF_SIZE];
  TKUINT uiKeyLen = sizeof(ucKey);
  TKBYTE *pucBuf = nullptr;
  TKUINT uiBufSize = 0;
  F_Dict *pDict = nullptr;
  RCODE rc;

  // The collation form of the node id is the entry's key.
  if ((rc = ambNumber64ToStorage(getNodeId(), &uiKeyLen, ucKey, false, true)) != TK_OK ||
      (rc = pDatabase->m_pDocDatabase->pendingBuffer(&pucBuf, &uiBufSize)) != TK_OK ||
      (rc = pDb->getDictionary(&pDict)) != TK_OK) {
    goto Exit;
  }
  if (!pBTree) {
    // Once the header is written, the tree that wrote it must still be there to continue the
    // entry.
    if (!pDatabase->m_pDocDatabase->m_bPendingFirstWrite) {
      rc = TK_ERR_ILLEGAL_OP;
      goto Exit;
    }
    F_COLLECTION *pCollection = nullptr;
    if ((rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBTree)) != TK_OK) {
      goto Exit;
    }
    // The tree goes into the slot only after it has opened; until then a failure must return it to
    // the pool here.
    if ((rc = pDict->getCollection(getCollection(), &pCollection)) != TK_OK ||
        (rc = pBTree->btOpen(pDb, &pCollection->lfInfo, false, true)) != TK_OK) {
      gv_AmbxSysData.pBtPool->btpReturnBtree(&pBTree);
      goto Exit;
    }
    pDatabase->m_pDocDatabase->m_pPendingBTree = pBTree;
  }
  if (pDatabase->m_pDocDatabase->m_bPendingFirstWrite) {
    TKBYTE ucHdr[NODE_FIXED_HEADER_SIZE + 16];
    TKUINT uiHdrLen = 0;
    if ((rc = headerToBuf(true, ucHdr, &uiHdrLen, nullptr, pDb)) != TK_OK) {
      goto Exit;
    }
    if (uiEncDefId) {
      F_ENCDEF *pEncDef = nullptr;
      if ((rc = pDict->getEncDef(uiEncDefId, &pEncDef)) != TK_OK) {
        goto Exit;
      }
      const TKUINT uiIVLen = pEncDef->pCcs->getIVLen();
      // Guards both the copy kept for later pieces and the 16 spare bytes of ucHdr.
      if (uiIVLen > sizeof(pDatabase->m_pDocDatabase->m_ucPendingIV)) {
        rc = TK_ERR_FAILURE;
        goto Exit;
      }
      if ((rc = pEncDef->pCcs->generateIV(uiIVLen, pDatabase->m_pDocDatabase->m_ucPendingIV)) !=
          TK_OK) {
        goto Exit;
      }
      // The IV is stored unenciphered right behind the header, since a reader needs it before it
      // can decipher the value.
      memcpy(ucHdr + uiHdrLen, pDatabase->m_pDocDatabase->m_ucPendingIV, uiIVLen);
      uiHdrLen += uiIVLen;
    }
    if (bNew) {
      rc = pBTree->btInsertEntry(ucKey, uiKeyLen, ucHdr, uiHdrLen, true, false, &m_ui32BlkAddr,
                                 &m_uiOffsetIndex);
    } else {
      rc = pBTree->btReplaceEntry(ucKey, uiKeyLen, ucHdr, uiHdrLen, true, false, true,
                                  &m_ui32BlkAddr, &m_uiOffsetIndex);
    }
    if (rc != TK_OK) {
      goto Exit;
    }
    // Cleared only after the header write has succeeded; the entry is still open, and value pieces
    // follow in this or later calls.
    pDatabase->m_pDocDatabase->m_bPendingFirstWrite = false;
  }
  // The last call writes even with an empty buffer, because only a write with bLast set completes
  // the entry.
  if (pDatabase->m_pDocDatabase->m_uiPendingBufBytes || bLast) {
    TKUINT uiPiece = pDatabase->m_pDocDatabase->m_uiPendingBufBytes;
    TKUINT uiWrite = uiPiece;
    if (uiEncDefId) {
      if (!bLast) {
        // Enciphered pieces are whole 512-byte units; the rest waits.
        uiPiece &= ~static_cast<TKUINT>(511);
      }
      // Enciphers in place; uiWrite receives the length to store, which may differ from uiPiece.
      if ((rc = pDb->encryptData(uiEncDefId, pDatabase->m_pDocDatabase->m_ucPendingIV, pucBuf,
                                 uiBufSize, uiPiece, &uiWrite)) != TK_OK) {
        goto Exit;
      }
    }
    if (bNew) {
      rc = pBTree->btInsertEntry(ucKey, uiKeyLen, pucBuf, uiWrite, false, bLast, &m_ui32BlkAddr,
                                 &m_uiOffsetIndex);
    } else {
      rc = pBTree->btReplaceEntry(ucKey, uiKeyLen, pucBuf, uiWrite, false, bLast, true,
                                  &m_ui32BlkAddr, &m_uiOffsetIndex);
    }
    if (rc != TK_OK) {
      goto Exit;
    }
    // Counts clear bytes, not the stored ones. With encryption and 1300 bytes buffered, a flush
    // that is not the last adds 1024 and moves the other 276 to the front for the next one.
    m_nodeInfo.ui64DataLength += uiPiece;
    const TKUINT uiKept = pDatabase->m_pDocDatabase->m_uiPendingBufBytes - uiPiece;
    if (uiKept) {
      memmove(pucBuf, pucBuf + uiPiece, uiKept);
    }
    pDatabase->m_pDocDatabase->m_uiPendingBufBytes = uiKept;
    if (bLast) {
      unsetNodeDirtyAndNew(pDb, false);
    }
  }
Exit:
  // Callers see a key that is already in the tree as TK_ERR_EXISTS.
  if (rc == TK_ERR_NOT_UNIQUE) {
    rc = TK_ERR_EXISTS;
  }
  // Earlier pieces may already be in the tree, so after a failure the transaction must not commit.
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  return rc;
}
