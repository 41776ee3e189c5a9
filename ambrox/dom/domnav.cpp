// DOM navigation: links, documents, attributes as nodes, tests and ids,
// names, the comparison of two nodes and the descendant test. Every
// operation with a database handle runs the read transaction rule and the
// freshness check first and hands nodes out through exact getNode reads in
// the node's collection, so an out handle already on the node asked for is
// refreshed in place.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "ambrox/dom/dict.h"
#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nametable.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/streamread.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "umbo/base/walkguard.h"

namespace {

// The data type an attribute handle reports once its item is gone.
constexpr TKUINT UNKNOWN_DATA_TYPE = 15;

F_DocumentDb *dbOf(IF_Db *pDb) {
  return static_cast<F_DocumentDb *>(pDb);
}

F_DOMNode **outOf(IF_DOMNode **ppNode) {
  return reinterpret_cast<F_DOMNode **>(ppNode);
}

// Reads the node that link eLink of pFrom names into the in/out pointer; a
// link of 0 is no such node.
RCODE readLinked(F_DocumentDb *pDb, F_CachedNode *pFrom, AmbLink eLink, TKUINT64 ui64NodeId,
                 IF_DOMNode **ppNode) {
  if (!ui64NodeId) {
    return DB_ERR_DOM_NOT_FOUND;
  }
  return ambReadLinked(pDb, AmbLinkFrom(pFrom), eLink, ui64NodeId, outOf(ppNode));
}

// Reads the node of entry uiPos of an element's child-element list, which
// must be a child element of that name.
RCODE readChildElement(F_DocumentDb *pDb, F_CachedNode *pNode, TKUINT uiPos, IF_DOMNode **ppChild) {
  const TKUINT64 ui64NameId = pNode->m_pChildElms[uiPos].ui64NameId;
  const AmbLinkFrom from(pNode);
  F_DOMNode **ppOut = outOf(ppChild);
  const TKUINT64 ui64Id = pNode->m_pChildElms[uiPos].ui64NodeId;
  F_DOMNode *pChild = nullptr;
  RCODE rc = ambReadLinked(pDb, from, AmbLink::ChildElement, ui64Id, &pChild);
  if (rc != TK_OK) {
    return rc;
  }
  if (pChild->m_pCachedNode->m_nodeInfo.ui64NameId != ui64NameId) {
    pChild->Release();
    return ambLogBadLink(pDb, from, AmbLink::ChildElement, ui64Id, "of another name");
  }
  ambStoreHandle(ppOut, pChild);
  return TK_OK;
}

// Hands out an attribute handle for item uiPos of the element version.
RCODE handOutAttr(F_CachedNode *pNode, TKUINT uiPos, IF_DOMNode **ppAttr) {
  F_AttrItem *pItem = pNode->m_ppAttrList[uiPos];
  if (!pItem) {
    return TK_ERR_DATA_ERROR;
  }
  F_DOMNode *pAttr = nullptr;
  RCODE rc = ambNodeCacheMgr()->newAttrHandle(pNode, pItem->m_uiNameId, &pAttr);
  if (rc != TK_OK) {
    return rc;
  }
  if (ppAttr) {
    ambStoreHandle(ppAttr, pAttr);
  } else {
    pAttr->Release();
  }
  return TK_OK;
}

// The read transaction rule and the freshness check around fn, which gets
// the handle's current version.
template <typename Fn> RCODE readOp(F_DOMNode *pThis, IF_Db *ifpDb, Fn fn) {
  F_DocumentDb *pDb = dbOf(ifpDb);
  AmbDomTrans trans(pDb);
  RCODE rc = trans.begin(false);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = pThis->syncFromDb(pDb)) == TK_OK) {
    rc = fn(pDb, pThis->m_pCachedNode);
  }
  return trans.end(rc);
}

// The first node that fits, from the node that link eFirst of pStart names
// on along one kind of link (pLink, followed as eStep: a sibling or the
// parent id), into the in/out pointer; DB_ERR_DOM_NOT_FOUND where the links
// end. A node that cannot be read ends the walk with the read's status, a
// link to a node that is missing or stands elsewhere with TK_ERR_DATA_ERROR
// (ambReadLinked), and links that lead back to a node passed with
// TK_ERR_DATA_ERROR.
template <typename Fits>
RCODE findAlong(F_DocumentDb *pDb, F_CachedNode *pStart, AmbLink eFirst, TKUINT64 ui64Id,
                TKUINT64 F_NODE_INFO::*pLink, AmbLink eStep, Fits fits, IF_DOMNode **ppFound) {
  F_DOMNode *pCur = nullptr;
  RCODE rc = DB_ERR_DOM_NOT_FOUND;
  F_WalkGuard<TKUINT64> guard;
  AmbLinkFrom from(pStart);
  AmbLink eLink = eFirst;
  while (ui64Id) {
    if (guard.visit(ui64Id)) {
      rc = pDb->getDatabase()->logWalkStopped(TK_ERR_DATA_ERROR, "a walk along node links",
                                              from.uiCollection, ui64Id, true);
      break;
    }
    if ((rc = ambReadLinked(pDb, from, eLink, ui64Id, &pCur)) != TK_OK) {
      break;
    }
    F_CachedNode *pNode = pCur->m_pCachedNode;
    if (fits(pNode)) {
      ambStoreHandle(ppFound, pCur);
      return TK_OK;
    }
    ui64Id = pNode->m_nodeInfo.*pLink;
    from = AmbLinkFrom(pNode);
    eLink = eStep;
    rc = DB_ERR_DOM_NOT_FOUND;
  }
  if (pCur) {
    pCur->Release();
  }
  return rc;
}

// What the element searches look for.
auto elementNamed(TKUINT uiNameId) {
  return [uiNameId](F_CachedNode *pNode) {
    return pNode->getNodeType() == ELEMENT_NODE && pNode->m_nodeInfo.ui64NameId == uiNameId;
  };
}

// A field of an attribute handle's item, or of a node handle's version.
RCODE itemOrNodeField(F_CachedNode *pNode, TKUINT uiAttrNameId, TKUINT F_AttrItem::*pItemField,
                      TKUINT64 F_NODE_INFO::*pNodeField, TKUINT *puiValue) {
  if (uiAttrNameId) {
    F_AttrItem *pItem = pNode->getAttribute(uiAttrNameId, nullptr);
    if (!pItem) {
      return DB_ERR_DOM_NOT_FOUND;
    }
    *puiValue = pItem->*pItemField;
  } else {
    *puiValue = static_cast<TKUINT>(pNode->m_nodeInfo.*pNodeField);
  }
  return TK_OK;
}

// The first or last attribute of an element version, handed out.
RCODE edgeAttr(F_CachedNode *pNode, bool bLast, IF_DOMNode **ppAttrNode) {
  if (pNode->getNodeType() != ELEMENT_NODE) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (!pNode->m_uiAttrCount) {
    return DB_ERR_DOM_NOT_FOUND;
  }
  return handOutAttr(pNode, bLast ? pNode->m_uiAttrCount - 1 : 0, ppAttrNode);
}

// hasNextSibling and hasPreviousSibling: roots' sibling links chain
// documents and do not count.
RCODE hasSibling(F_DOMNode *pThis, IF_Db *pDb, bool bNext, bool *pbHasSibling) {
  return readOp(pThis, pDb, [&](F_DocumentDb *, F_CachedNode *pNode) {
    if (pThis->m_uiAttrNameId || pNode->getNodeType() != ELEMENT_NODE) {
      return TK_ERR_UNSUPPORTED;
    }
    *pbHasSibling = (bNext ? pNode->m_nodeInfo.ui64NextSibId : pNode->m_nodeInfo.ui64PrevSibId) &&
                    pNode->m_nodeInfo.ui64ParentId;
    return TK_OK;
  });
}

// The document found through the collection's B-tree around document id
// ui64DocId, for a handle whose node is gone: the first root after it
// (bNext) or the last root before it.
RCODE documentByBTree(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64DocId, bool bNext,
                      IF_DOMNode **ppDocument) {
  if (bNext) {
    // The exclusive document search walks forward from the id to the
    // first root above it.
    return pDb->getDocument(uiCollection, NODE_SEARCH_EXCL, ui64DocId, outOf(ppDocument));
  }
  RCODE rc;
  // The B-tree must hold what the transaction changed.
  if (pDb->getTransType() == AMBX_UPDATE_TRANS && (rc = pDb->flushDirtyNodes()) != TK_OK) {
    return rc;
  }
  F_Dict *pDict = nullptr;
  F_COLLECTION *pCollection = nullptr;
  if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getCollection(uiCollection, &pCollection)) != TK_OK) {
    return rc;
  }
  F_Btree *pBTree = nullptr;
  if ((rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBTree)) != TK_OK) {
    return rc;
  }
  TKBYTE ucKey[AMB_MAX_NUM_BUF_SIZE];
  TKUINT uiKeyLen = sizeof(ucKey);
  F_DOMNode *pNode = nullptr;
  if ((rc = pBTree->btOpen(pDb, &pCollection->lfInfo, false, true)) == TK_OK &&
      (rc = ambNumber64ToStorage(ui64DocId, &uiKeyLen, ucKey, false, true)) == TK_OK) {
    rc = pBTree->btLocateEntry(ucKey, sizeof(ucKey), &uiKeyLen, NODE_SEARCH_INCL);
    if (rc == TK_OK) {
      rc = pBTree->btPrevEntry(ucKey, sizeof(ucKey), &uiKeyLen);
    } else if (rc == TK_ERR_EOF) {
      // Nothing at or after the id: the documents before it end at the
      // last entry.
      rc = pBTree->btLastEntry(ucKey, sizeof(ucKey), &uiKeyLen);
    }
    while (rc == TK_OK) {
      TKUINT64 ui64NodeId = 0;
      if ((rc = ambCollation2Number(uiKeyLen, ucKey, &ui64NodeId, nullptr, nullptr)) != TK_OK) {
        break;
      }
      if (ui64NodeId < ui64DocId) {
        if ((rc = pDb->getNode(uiCollection, ui64NodeId, &pNode)) != TK_OK) {
          // An entry whose node cannot be found is damage.
          if (rc == DB_ERR_DOM_NOT_FOUND) {
            rc = pDb->getDatabase()->logWalkStopped(TK_ERR_DATA_ERROR, "the walk over documents",
                                                    uiCollection, ui64NodeId, true);
          }
          break;
        }
        if (pNode->m_pCachedNode->isRoot()) {
          break;
        }
      }
      rc = pBTree->btPrevEntry(ucKey, sizeof(ucKey), &uiKeyLen);
    }
    if (rc == TK_ERR_EOF || rc == TK_ERR_BOF || rc == TK_ERR_NOT_FOUND) {
      rc = DB_ERR_DOM_NOT_FOUND;
    }
  }
  gv_AmbxSysData.pBtPool->btpReturnBtree(&pBTree);
  if (rc == TK_OK) {
    ambStoreHandle(ppDocument, pNode);
    pNode = nullptr;
  }
  if (pNode) {
    pNode->Release();
  }
  return rc;
}

// The element or attribute name of a handle from the name table: its name
// (bName) or its namespace, in 16-bit (puzBuf) or 8-bit (pszBuf)
// characters.
RCODE nameOf(F_DocumentDb *pDb, F_DOMNode *pThis, bool bName, TKUINT16 *puzBuf, char *pszBuf,
             TKUINT uiBufSize, TKUINT *puiChars) {
  TKUINT uiType;
  TKUINT uiNum;
  if (pThis->m_uiAttrNameId) {
    uiType = ELM_ATTRIBUTE_TAG;
    uiNum = pThis->m_uiAttrNameId;
  } else if (pThis->m_pCachedNode->getNodeType() == ELEMENT_NODE) {
    uiType = ELM_ELEMENT_TAG;
    uiNum = static_cast<TKUINT>(pThis->m_pCachedNode->m_nodeInfo.ui64NameId);
  } else {
    return TK_ERR_ILLEGAL_OP;
  }
  F_NameTable *pNameTable = nullptr;
  RCODE rc = pDb->getNameTable(&pNameTable);
  if (rc != TK_OK) {
    return rc;
  }
  TKUINT uiSize = uiBufSize;
  if (bName) {
    rc = pNameTable->getFromTagTypeAndNum(pDb, uiType, uiNum, puzBuf, pszBuf, &uiSize, nullptr,
                                          nullptr, nullptr, nullptr, true);
  } else {
    rc = pNameTable->getFromTagTypeAndNum(pDb, uiType, uiNum, nullptr, nullptr, nullptr, nullptr,
                                          puzBuf, pszBuf, &uiSize, false);
  }
  pNameTable->Release();
  if (puiChars) {
    *puiChars = rc == TK_OK || rc == TK_ERR_BUFFER_OVERFLOW ? uiSize : 0;
  }
  return rc;
}

// The prefix id of an element or attribute handle.
RCODE prefixIdOf(F_DOMNode *pThis, TKUINT *puiPrefixId) {
  if (pThis->m_uiAttrNameId) {
    F_AttrItem *pItem = pThis->m_pCachedNode->getAttribute(pThis->m_uiAttrNameId, nullptr);
    if (!pItem) {
      return DB_ERR_DOM_NOT_FOUND;
    }
    *puiPrefixId = pItem->m_uiPrefixId;
    return TK_OK;
  }
  if (pThis->m_pCachedNode->getNodeType() != ELEMENT_NODE) {
    return TK_ERR_ILLEGAL_OP;
  }
  *puiPrefixId = static_cast<TKUINT>(pThis->m_pCachedNode->m_nodeInfo.ui64PrefixId);
  return TK_OK;
}

// getPrefix of either width (buffer sizes in bytes, lengths in characters).
RCODE prefixOf(F_DocumentDb *pDb, F_DOMNode *pThis, bool bUnicode, void *pvBuf, TKUINT uiBufSize,
               TKUINT *puiChars) {
  TKUINT uiPrefixId = 0;
  RCODE rc = prefixIdOf(pThis, &uiPrefixId);
  if (rc != TK_OK) {
    return rc;
  }
  if (!uiPrefixId) {
    const TKUINT uiCharSize = bUnicode ? 2 : 1;
    if (pvBuf && uiBufSize >= uiCharSize) {
      memset(pvBuf, 0, uiCharSize);
    }
    if (puiChars) {
      *puiChars = 0;
    }
    return TK_OK;
  }
  F_Dict *pDict = nullptr;
  TKUINT uiLen = 0;
  if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getPrefix(bUnicode, uiPrefixId, pvBuf, uiBufSize, &uiLen)) != TK_OK) {
    return rc;
  }
  if (puiChars) {
    *puiChars = uiLen;
  }
  return TK_OK;
}

// getQualifiedName of either width.
RCODE qualifiedNameOf(F_DocumentDb *pDb, F_DOMNode *pThis, bool bUnicode, void *pvBuf,
                      TKUINT uiBufSize, TKUINT *puiChars) {
  const TKUINT uiCharSize = bUnicode ? 2 : 1;
  TKUINT uiPrefixLen = 0;
  RCODE rc = prefixOf(pDb, pThis, bUnicode, pvBuf, uiBufSize, &uiPrefixLen);
  if (rc != TK_OK) {
    return rc;
  }
  TKBYTE *pucRest = static_cast<TKBYTE *>(pvBuf);
  TKUINT uiRest = uiBufSize;
  TKUINT uiTotal = 0;
  if (uiPrefixLen) {
    if (pvBuf) {
      const TKUINT uiUsed = uiPrefixLen * uiCharSize;
      // The colon and at least a terminator must fit behind the prefix.
      if (uiBufSize < uiUsed + 2 * uiCharSize) {
        return TK_ERR_BUFFER_OVERFLOW;
      }
      pucRest += uiUsed;
      if (bUnicode) {
        const TKUINT16 uColon = ':';
        memcpy(pucRest, &uColon, sizeof(uColon));
      } else {
        *pucRest = ':';
      }
      pucRest += uiCharSize;
      uiRest = uiBufSize - uiUsed - uiCharSize;
    }
    uiTotal = uiPrefixLen + 1;
  }
  TKUINT uiLocalLen = 0;
  rc =
      nameOf(pDb, pThis, true, bUnicode && pvBuf ? reinterpret_cast<TKUINT16 *>(pucRest) : nullptr,
             !bUnicode && pvBuf ? reinterpret_cast<char *>(pucRest) : nullptr, uiRest, &uiLocalLen);
  if (puiChars) {
    *puiChars = uiTotal + uiLocalLen;
  }
  return rc;
}

// The whole stored value of a handle (a node's or an attribute's), its
// data type and its length.
RCODE storedValue(F_DocumentDb *pDb, F_DOMNode *pNode, std::vector<TKBYTE> *pValue,
                  TKUINT *puiDataType) {
  IF_PosIStream *pStream = nullptr;
  TKUINT uiLen = 0;
  RCODE rc = pNode->m_uiAttrNameId
                 ? pNode->m_pCachedNode->getIStream(pDb, pNode->m_uiAttrNameId, nullptr, &pStream,
                                                    puiDataType, &uiLen)
                 : pNode->m_pCachedNode->getIStream(pDb, nullptr, &pStream, puiDataType, &uiLen);
  if (rc != TK_OK) {
    return rc;
  }
  pValue->resize(uiLen);
  rc = ambReadFromStream(pStream, pValue->data(), uiLen, nullptr);
  pStream->Release();
  return rc == TK_ERR_EOF ? TK_ERR_DATA_ERROR : rc;
}

// What compareNode compares of one handle, read under its own handle's
// rule.
struct NodeFacts {
  TKUINT uiNodeType = 0;
  TKUINT uiDataType = 0;
  TKUINT uiCollection = 0;
  TKUINT uiPrefixId = 0;
  TKUINT uiNameId = 0;
  TKUINT uiEncDefId = 0;
  TKUINT uiFlags = 0;
  TKUINT64 ui64NodeId = 0;
  TKUINT64 ui64DocId = 0;
  TKUINT64 ui64ParentId = 0;
  TKUINT64 ui64FirstChild = 0;
  TKUINT64 ui64LastChild = 0;
  TKUINT64 ui64PrevSib = 0;
  TKUINT64 ui64NextSib = 0;
  TKUINT64 ui64Annotation = 0;
  TKUINT64 ui64DataLength = 0;
  RCODE rcValue = TK_OK;
  std::vector<TKBYTE> value;
};

RCODE readFacts(F_DocumentDb *pDb, F_DOMNode *pNode, NodeFacts *pFacts) {
  AmbDomTrans trans(pDb);
  RCODE rc = trans.begin(false);
  if (rc != TK_OK || (rc = pNode->syncFromDb(pDb)) != TK_OK) {
    return trans.end(rc);
  }
  F_CachedNode *pCached = pNode->m_pCachedNode;
  const F_NODE_INFO &info = pCached->m_nodeInfo;
  pFacts->uiNodeType = pNode->getNodeType();
  pFacts->uiCollection = pCached->getCollection();
  pFacts->uiFlags = pNode->getModeFlags() & NODE_MODE_FLAGS_MASK;
  pFacts->ui64NodeId = pCached->getNodeId();
  pFacts->ui64DocId = info.ui64DocumentId;
  if (pNode->m_uiAttrNameId) {
    F_AttrItem *pItem = pCached->getAttribute(pNode->m_uiAttrNameId, nullptr);
    if (!pItem) {
      return trans.end(DB_ERR_DOM_NOT_FOUND);
    }
    pFacts->uiDataType = pItem->m_uiDataType;
    pFacts->uiPrefixId = pItem->m_uiPrefixId;
    pFacts->uiNameId = pItem->m_uiNameId;
    pFacts->uiEncDefId = pItem->m_uiEncDefId;
    pFacts->ui64ParentId = pCached->getNodeId();
    pFacts->ui64DataLength =
        pItem->m_uiEncDefId ? pItem->m_uiDecryptedDataLen : pItem->m_uiPayloadLen;
  } else {
    pFacts->uiDataType = static_cast<TKUINT>(info.ui64DataType);
    pFacts->uiPrefixId = static_cast<TKUINT>(info.ui64PrefixId);
    pFacts->uiNameId = static_cast<TKUINT>(info.ui64NameId);
    pFacts->uiEncDefId = static_cast<TKUINT>(info.ui64EncDefId);
    pFacts->ui64ParentId = info.ui64ParentId;
    pFacts->ui64FirstChild = info.ui64FirstChildId;
    pFacts->ui64LastChild = info.ui64LastChildId;
    pFacts->ui64PrevSib = info.ui64PrevSibId;
    pFacts->ui64NextSib = info.ui64NextSibId;
    pFacts->ui64Annotation = info.ui64AnnotationId;
    pFacts->ui64DataLength = info.ui64DataLength;
  }
  if (pFacts->ui64DataLength) {
    TKUINT uiType = 0;
    pFacts->rcValue = storedValue(pDb, pNode, &pFacts->value, &uiType);
  }
  return trans.end(TK_OK);
}

// Step 17 of the comparison: the values by this node's data type.
// Empty when they agree.
std::string compareValues(const NodeFacts &a, const NodeFacts &b) {
  char szMsg[80];
  const char *pszReader = a.uiDataType == NUMBER_DATA_TYPE   ? "getUINT64"
                          : a.uiDataType == BINARY_DATA_TYPE ? "getBinary"
                                                             : "getUnicode";
  const RCODE rcRead = a.rcValue != TK_OK ? a.rcValue : b.rcValue;
  if (a.uiDataType == NO_DATA_TYPE) {
    return "";
  }
  if (a.uiDataType != TEXT_DATA_TYPE && a.uiDataType != NUMBER_DATA_TYPE &&
      a.uiDataType != BINARY_DATA_TYPE) {
    return "Invalid Data Type";
  }
  if (rcRead != TK_OK) {
    snprintf(szMsg, sizeof(szMsg), "%s failed with rc==0x%04X.", pszReader,
             static_cast<unsigned>(rcRead));
    return szMsg;
  }
  RCODE rc = TK_OK;
  switch (a.uiDataType) {
  case TEXT_DATA_TYPE: {
    TKBYTE ucA[128];
    TKBYTE ucB[128];
    F_DynaBuf textA(ucA, sizeof(ucA));
    F_DynaBuf textB(ucB, sizeof(ucB));
    if ((rc = ambStorage2Unicode(a.uiDataType, static_cast<TKUINT>(a.value.size()), a.value.data(),
                                 &textA)) != TK_OK ||
        (rc = ambStorage2Unicode(b.uiDataType, static_cast<TKUINT>(b.value.size()), b.value.data(),
                                 &textB)) != TK_OK) {
      break;
    }
    if (textA.getDataLength() != textB.getDataLength() ||
        memcmp(textA.getBufferPtr(), textB.getBufferPtr(), textA.getDataLength()) != 0) {
      return "Data Value mismatch";
    }
    return "";
  }
  case NUMBER_DATA_TYPE: {
    TKUINT64 ui64A = 0;
    TKUINT64 ui64B = 0;
    if ((rc = ambStorage2Number64(a.uiDataType, static_cast<TKUINT>(a.value.size()), a.value.data(),
                                  &ui64A, nullptr)) != TK_OK ||
        (rc = ambStorage2Number64(b.uiDataType, static_cast<TKUINT>(b.value.size()), b.value.data(),
                                  &ui64B, nullptr)) != TK_OK) {
      break;
    }
    return ui64A != ui64B ? "Data Value mismatch" : "";
  }
  default:
    if (a.value.size() != b.value.size()) {
      return "Return data length mismatch";
    }
    return a.value != b.value ? "Data Value mismatch" : "";
  }
  snprintf(szMsg, sizeof(szMsg), "%s failed with rc==0x%04X.", pszReader,
           static_cast<unsigned>(rc));
  return szMsg;
}

} // namespace

// ---------------------------------------------------------------------------
// Without the rule
// ---------------------------------------------------------------------------

bool F_DOMNode::isRootNode() {
  return m_pCachedNode && !m_uiAttrNameId && m_pCachedNode->isRoot();
}

TKUINT F_DOMNode::getDataType() {
  if (!m_pCachedNode) {
    return UNKNOWN_DATA_TYPE;
  }
  if (m_uiAttrNameId) {
    F_AttrItem *pItem = m_pCachedNode->getAttribute(m_uiAttrNameId, nullptr);
    return pItem ? pItem->m_uiDataType : UNKNOWN_DATA_TYPE;
  }
  return static_cast<TKUINT>(m_pCachedNode->m_nodeInfo.ui64DataType);
}

RCODE F_DOMNode::getCollection(IF_Db *, TKUINT *puiCollection) {
  *puiCollection = m_pCachedNode ? m_pCachedNode->getCollection() : 0;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Links
// ---------------------------------------------------------------------------

RCODE F_DOMNode::getParentNode(IF_Db *pDb, IF_DOMNode **ppParent) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *pNode) {
    if (m_uiAttrNameId) {
      // An attribute's element is the node its handle stands on.
      return pFDb->getNode(pNode->getCollection(), pNode->getNodeId(), outOf(ppParent));
    }
    return readLinked(pFDb, pNode, AmbLink::Parent, pNode->m_nodeInfo.ui64ParentId, ppParent);
  });
}

RCODE F_DOMNode::getFirstChild(IF_Db *pDb, IF_DOMNode **ppFirstChild) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *pNode) {
    // An attribute has no children.
    return readLinked(pFDb, pNode, AmbLink::FirstChild,
                      m_uiAttrNameId ? 0 : pNode->m_nodeInfo.ui64FirstChildId, ppFirstChild);
  });
}

RCODE F_DOMNode::getLastChild(IF_Db *pDb, IF_DOMNode **ppLastChild) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *pNode) {
    return readLinked(pFDb, pNode, AmbLink::LastChild,
                      m_uiAttrNameId ? 0 : pNode->m_nodeInfo.ui64LastChildId, ppLastChild);
  });
}

RCODE F_DOMNode::getSibling(IF_Db *pDb, bool bNext, IF_DOMNode **ppSibling) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *pNode) {
    if (m_uiAttrNameId) {
      // The attribute walk: the caller passes the current attribute's
      // handle, which is replaced by the neighbour's.
      if (!*ppSibling) {
        return DB_ERR_DOM_NOT_FOUND;
      }
      TKUINT uiPos = 0;
      if (!pNode->getAttribute(m_uiAttrNameId, &uiPos)) {
        return DB_ERR_NODE_DELETED;
      }
      if (bNext ? uiPos + 1 >= pNode->m_uiAttrCount : uiPos == 0) {
        return DB_ERR_DOM_NOT_FOUND;
      }
      return handOutAttr(pNode, bNext ? uiPos + 1 : uiPos - 1, ppSibling);
    }
    // The sibling links of roots chain the documents, which are not
    // siblings.
    if (!pNode->m_nodeInfo.ui64ParentId) {
      return DB_ERR_DOM_NOT_FOUND;
    }
    return readLinked(pFDb, pNode, bNext ? AmbLink::NextSibling : AmbLink::PrevSibling,
                      bNext ? pNode->m_nodeInfo.ui64NextSibId : pNode->m_nodeInfo.ui64PrevSibId,
                      ppSibling);
  });
}

RCODE F_DOMNode::getNextSibling(IF_Db *pDb, IF_DOMNode **ppNextSibling) {
  return getSibling(pDb, true, ppNextSibling);
}

RCODE F_DOMNode::getPreviousSibling(IF_Db *pDb, IF_DOMNode **ppPrevSibling) {
  return getSibling(pDb, false, ppPrevSibling);
}

RCODE F_DOMNode::getChild(IF_Db *pDb, eDomNodeType eNodeType, IF_DOMNode **ppChild) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *pNode) {
    if (m_uiAttrNameId) {
      return DB_ERR_DOM_NOT_FOUND;
    }
    if (eNodeType == ELEMENT_NODE && (pNode->m_uiFlags & NODE_UNIQUE_CHILD_ELMS)) {
      if (!pNode->getChildElmCount()) {
        return DB_ERR_DOM_NOT_FOUND;
      }
      return readChildElement(pFDb, pNode, 0, ppChild);
    }
    return findAlong(
        pFDb, pNode, AmbLink::FirstChild, pNode->m_nodeInfo.ui64FirstChildId,
        &F_NODE_INFO::ui64NextSibId, AmbLink::NextSibling,
        [&](F_CachedNode *pChild) { return pChild->getNodeType() == eNodeType; }, ppChild);
  });
}

RCODE F_DOMNode::getChildElement(IF_Db *pDb, TKUINT uiElementNameId, IF_DOMNode **ppChild,
                                 TKUINT uiSearchFlags) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *pNode) {
    if (m_uiAttrNameId) {
      return DB_ERR_DOM_NOT_FOUND;
    }
    if (pNode->m_uiFlags & NODE_UNIQUE_CHILD_ELMS) {
      const TKUINT uiCount = pNode->getChildElmCount();
      TKUINT uiPos = 0;
      if (!uiCount) {
        return DB_ERR_DOM_NOT_FOUND;
      }
      const bool bFound = pNode->findChildElm(uiElementNameId, &uiPos);
      if (!bFound && (uiSearchFlags == 0 || uiSearchFlags == NODE_SEARCH_EXACT)) {
        return DB_ERR_DOM_NOT_FOUND;
      }
      if (bFound && uiSearchFlags == NODE_SEARCH_EXCL) {
        uiPos++;
      }
      if (uiPos >= uiCount) {
        return DB_ERR_DOM_NOT_FOUND;
      }
      return readChildElement(pFDb, pNode, uiPos, ppChild);
    }
    if (uiSearchFlags) {
      return DB_ERR_BAD_CHILD_SEARCH;
    }
    return findAlong(pFDb, pNode, AmbLink::FirstChild, pNode->m_nodeInfo.ui64FirstChildId,
                     &F_NODE_INFO::ui64NextSibId, AmbLink::NextSibling,
                     elementNamed(uiElementNameId), ppChild);
  });
}

RCODE F_DOMNode::getSiblingElement(IF_Db *pDb, TKUINT uiElementNameId, bool bNext,
                                   IF_DOMNode **ppSibling) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *pNode) {
    if (m_uiAttrNameId) {
      return DB_ERR_DOM_NOT_FOUND;
    }
    // A root's sibling links chain the documents.
    const AmbLink eLink = pNode->isRoot() ? (bNext ? AmbLink::NextDocument : AmbLink::PrevDocument)
                                          : (bNext ? AmbLink::NextSibling : AmbLink::PrevSibling);
    return findAlong(pFDb, pNode, eLink,
                     bNext ? pNode->m_nodeInfo.ui64NextSibId : pNode->m_nodeInfo.ui64PrevSibId,
                     bNext ? &F_NODE_INFO::ui64NextSibId : &F_NODE_INFO::ui64PrevSibId, eLink,
                     elementNamed(uiElementNameId), ppSibling);
  });
}

RCODE F_DOMNode::getAncestorElement(IF_Db *pDb, TKUINT uiElementNameId, IF_DOMNode **ppAncestor) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *pNode) {
    if (m_uiAttrNameId || pNode->getNodeType() != ELEMENT_NODE) {
      return DB_ERR_DOM_NOT_FOUND;
    }
    return findAlong(pFDb, pNode, AmbLink::Parent, pNode->m_nodeInfo.ui64ParentId,
                     &F_NODE_INFO::ui64ParentId, AmbLink::Parent, elementNamed(uiElementNameId),
                     ppAncestor);
  });
}

RCODE F_DOMNode::getDescendantElement(IF_Db *pDb, TKUINT uiElementNameId,
                                      IF_DOMNode **ppDescendant) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *pNode) {
    const TKUINT uiCollection = pNode->getCollection();
    const TKUINT64 ui64StartId = pNode->getNodeId();
    // The walk stays below this node: without children there is nothing to
    // search, and climbing ends when it is back here, never taking this
    // node's own sibling.
    TKUINT64 ui64Id = m_uiAttrNameId ? 0 : pNode->m_nodeInfo.ui64FirstChildId;
    F_DOMNode *pCur = nullptr;
    RCODE rc = TK_OK;
    // Each node is entered once, through its parent's first-child link or
    // its previous sibling's next link, and the climb to a parent with a
    // next sibling passes each ancestor once: links that lead back to a node
    // passed would keep the walk going.
    F_WalkGuard<TKUINT64> entered;
    AmbLinkFrom from(pNode);
    AmbLink eLink = AmbLink::FirstChild;
    while (ui64Id) {
      if (entered.visit(ui64Id)) {
        rc = pFDb->getDatabase()->logWalkStopped(TK_ERR_DATA_ERROR, "the search of descendants",
                                                 uiCollection, ui64Id, true);
        break;
      }
      if ((rc = ambReadLinked(pFDb, from, eLink, ui64Id, &pCur)) != TK_OK) {
        break;
      }
      F_CachedNode *pAt = pCur->m_pCachedNode;
      if (pAt->getNodeType() == ELEMENT_NODE && pAt->m_nodeInfo.ui64NameId == uiElementNameId) {
        ambStoreHandle(ppDescendant, pCur);
        return TK_OK;
      }
      from = AmbLinkFrom(pAt);
      if (pAt->m_nodeInfo.ui64FirstChildId) {
        ui64Id = pAt->m_nodeInfo.ui64FirstChildId;
        eLink = AmbLink::FirstChild;
        continue;
      }
      ui64Id = 0;
      F_WalkGuard<TKUINT64> climbed;
      for (;;) {
        if (pAt->m_nodeInfo.ui64NextSibId) {
          ui64Id = pAt->m_nodeInfo.ui64NextSibId;
          eLink = AmbLink::NextSibling;
          break;
        }
        const TKUINT64 ui64ParentId = pAt->m_nodeInfo.ui64ParentId;
        if (!ui64ParentId || ui64ParentId == ui64StartId) {
          break;
        }
        if (climbed.visit(ui64ParentId)) {
          rc = pFDb->getDatabase()->logWalkStopped(TK_ERR_DATA_ERROR, "the search of descendants",
                                                   uiCollection, ui64ParentId, true);
          break;
        }
        if ((rc = ambReadLinked(pFDb, from, AmbLink::Parent, ui64ParentId, &pCur)) != TK_OK) {
          break;
        }
        pAt = pCur->m_pCachedNode;
        from = AmbLinkFrom(pAt);
      }
      if (rc != TK_OK) {
        break;
      }
    }
    if (pCur) {
      pCur->Release();
    }
    if (rc == TK_OK && *ppDescendant) {
      (*ppDescendant)->Release();
      *ppDescendant = nullptr;
    }
    return rc;
  });
}

// ---------------------------------------------------------------------------
// Documents
// ---------------------------------------------------------------------------

RCODE F_DOMNode::getDocumentNode(IF_Db *pDb, IF_DOMNode **ppDocument) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *pNode) {
    if (isRootNode()) {
      if (*ppDocument != this) {
        AddRef();
        ambStoreHandle(ppDocument, this);
      }
      return TK_OK;
    }
    return readLinked(pFDb, pNode, AmbLink::Document, pNode->m_nodeInfo.ui64DocumentId, ppDocument);
  });
}

RCODE F_DOMNode::getDocumentSibling(IF_Db *ifpDb, bool bNext, IF_DOMNode **ppDocument) {
  F_DocumentDb *pDb = dbOf(ifpDb);
  AmbDomTrans trans(pDb);
  RCODE rc = trans.begin(false);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = syncFromDb(pDb)) == DB_ERR_NODE_DELETED && m_pCachedNode) {
    // The node went in this transaction: its version still names its
    // collection and document, which the B-tree walk starts from.
    return trans.end(documentByBTree(pDb, m_pCachedNode->getCollection(),
                                     m_pCachedNode->m_nodeInfo.ui64DocumentId, bNext, ppDocument));
  }
  if (rc != TK_OK) {
    return trans.end(rc);
  }
  F_CachedNode *pNode = m_pCachedNode;
  const AmbLink eLink = bNext ? AmbLink::NextDocument : AmbLink::PrevDocument;
  if (isRootNode()) {
    return trans.end(readLinked(
        pDb, pNode, eLink,
        bNext ? pNode->m_nodeInfo.ui64NextSibId : pNode->m_nodeInfo.ui64PrevSibId, ppDocument));
  }
  F_DOMNode *pRoot = nullptr;
  if ((rc = readLinked(pDb, pNode, AmbLink::Document, pNode->m_nodeInfo.ui64DocumentId,
                       reinterpret_cast<IF_DOMNode **>(&pRoot))) == TK_OK) {
    F_CachedNode *pRootNode = pRoot->m_pCachedNode;
    rc = readLinked(pDb, pRootNode, eLink,
                    bNext ? pRootNode->m_nodeInfo.ui64NextSibId
                          : pRootNode->m_nodeInfo.ui64PrevSibId,
                    ppDocument);
  }
  if (pRoot) {
    pRoot->Release();
  }
  return trans.end(rc);
}

RCODE F_DOMNode::getNextDocument(IF_Db *pDb, IF_DOMNode **ppNextDocument) {
  return getDocumentSibling(pDb, true, ppNextDocument);
}

RCODE F_DOMNode::getPreviousDocument(IF_Db *pDb, IF_DOMNode **ppPrevDocument) {
  return getDocumentSibling(pDb, false, ppPrevDocument);
}

// ---------------------------------------------------------------------------
// Attributes as nodes
// ---------------------------------------------------------------------------

RCODE F_DOMNode::getFirstAttribute(IF_Db *pDb, IF_DOMNode **ppAttrNode) {
  return readOp(this, pDb, [&](F_DocumentDb *, F_CachedNode *pNode) {
    return edgeAttr(pNode, false, ppAttrNode);
  });
}

RCODE F_DOMNode::getLastAttribute(IF_Db *pDb, IF_DOMNode **ppAttrNode) {
  return readOp(this, pDb, [&](F_DocumentDb *, F_CachedNode *pNode) {
    return edgeAttr(pNode, true, ppAttrNode);
  });
}

RCODE F_DOMNode::hasAttribute(IF_Db *pDb, TKUINT uiAttrNameId, IF_DOMNode **ppAttrNode) {
  return readOp(this, pDb, [&](F_DocumentDb *, F_CachedNode *pNode) {
    if (pNode->getNodeType() != ELEMENT_NODE) {
      return TK_ERR_ILLEGAL_OP;
    }
    TKUINT uiPos = 0;
    if (!pNode->getAttribute(uiAttrNameId, &uiPos)) {
      return DB_ERR_DOM_NOT_FOUND;
    }
    return ppAttrNode ? handOutAttr(pNode, uiPos, ppAttrNode) : TK_OK;
  });
}

RCODE F_DOMNode::getAttribute(IF_Db *pDb, TKUINT uiAttrNameId, IF_DOMNode **ppAttrNode) {
  if (!ppAttrNode) {
    return TK_ERR_INVALID_PARM;
  }
  return hasAttribute(pDb, uiAttrNameId, ppAttrNode);
}

// ---------------------------------------------------------------------------
// Tests and ids
// ---------------------------------------------------------------------------

RCODE F_DOMNode::hasChildren(IF_Db *pDb, bool *pbHasChildren) {
  return readOp(this, pDb, [&](F_DocumentDb *, F_CachedNode *pNode) {
    *pbHasChildren = !m_uiAttrNameId && pNode->m_nodeInfo.ui64FirstChildId != 0;
    return TK_OK;
  });
}

RCODE F_DOMNode::hasAttributes(IF_Db *pDb, bool *pbHasAttrs) {
  return readOp(this, pDb, [&](F_DocumentDb *, F_CachedNode *pNode) {
    *pbHasAttrs = !m_uiAttrNameId && pNode->getNodeType() == ELEMENT_NODE && pNode->m_uiAttrCount;
    return TK_OK;
  });
}

RCODE F_DOMNode::hasNextSibling(IF_Db *pDb, bool *pbHasNextSibling) {
  return hasSibling(this, pDb, true, pbHasNextSibling);
}

RCODE F_DOMNode::hasPreviousSibling(IF_Db *pDb, bool *pbHasPreviousSibling) {
  return hasSibling(this, pDb, false, pbHasPreviousSibling);
}

RCODE F_DOMNode::hasAnnotation(IF_Db *pDb, bool *pbHasAnnotation) {
  return readOp(this, pDb, [&](F_DocumentDb *, F_CachedNode *pNode) {
    *pbHasAnnotation = pNode->m_nodeInfo.ui64AnnotationId != 0;
    return TK_OK;
  });
}

RCODE F_DOMNode::isNamespaceDecl(IF_Db *pDb, bool *pbIsNamespaceDecl) {
  return readOp(this, pDb, [&](F_DocumentDb *, F_CachedNode *) {
    *pbIsNamespaceDecl = (getModeFlags() & NODE_NAMESPACE_DECL) != 0;
    return TK_OK;
  });
}

RCODE F_DOMNode::getNodeId(IF_Db *pDb, TKUINT64 *pui64NodeId) {
  return readOp(this, pDb, [&](F_DocumentDb *, F_CachedNode *pNode) {
    if (m_uiAttrNameId) {
      return TK_ERR_UNSUPPORTED;
    }
    *pui64NodeId = pNode->getNodeId();
    return TK_OK;
  });
}

RCODE F_DOMNode::getNodeId(F_DocumentDb *pDb, TKUINT64 *pui64NodeId, TKUINT *puiAttrNameId) {
  return readOp(this, pDb, [&](F_DocumentDb *, F_CachedNode *pNode) {
    *pui64NodeId = pNode->getNodeId();
    *puiAttrNameId = m_uiAttrNameId;
    return TK_OK;
  });
}

RCODE F_DOMNode::getParentId(IF_Db *pDb, TKUINT64 *pui64ParentId) {
  return readOp(this, pDb, [&](F_DocumentDb *, F_CachedNode *pNode) {
    *pui64ParentId = m_uiAttrNameId ? pNode->getNodeId() : pNode->m_nodeInfo.ui64ParentId;
    return TK_OK;
  });
}

RCODE F_DOMNode::getDocumentId(IF_Db *pDb, TKUINT64 *pui64DocumentId) {
  return readOp(this, pDb, [&](F_DocumentDb *, F_CachedNode *pNode) {
    *pui64DocumentId = pNode->m_nodeInfo.ui64DocumentId;
    return TK_OK;
  });
}

RCODE F_DOMNode::linkId(IF_Db *pDb, TKUINT uiWhich, TKUINT64 *pui64Id) {
  return readOp(this, pDb, [&](F_DocumentDb *, F_CachedNode *pNode) {
    if (m_uiAttrNameId || pNode->getNodeType() != ELEMENT_NODE) {
      return TK_ERR_UNSUPPORTED;
    }
    const F_NODE_INFO &info = pNode->m_nodeInfo;
    const TKUINT64 ids[] = {info.ui64FirstChildId, info.ui64LastChildId, info.ui64PrevSibId,
                            info.ui64NextSibId};
    *pui64Id = ids[uiWhich];
    return TK_OK;
  });
}

RCODE F_DOMNode::getFirstChildId(IF_Db *pDb, TKUINT64 *pui64FirstChildId) {
  return linkId(pDb, 0, pui64FirstChildId);
}

RCODE F_DOMNode::getLastChildId(IF_Db *pDb, TKUINT64 *pui64LastChildId) {
  return linkId(pDb, 1, pui64LastChildId);
}

RCODE F_DOMNode::getPrevSibId(IF_Db *pDb, TKUINT64 *pui64PrevSibId) {
  return linkId(pDb, 2, pui64PrevSibId);
}

RCODE F_DOMNode::getNextSibId(IF_Db *pDb, TKUINT64 *pui64NextSibId) {
  return linkId(pDb, 3, pui64NextSibId);
}

RCODE F_DOMNode::getNameId(IF_Db *pDb, TKUINT *puiNameId) {
  return readOp(this, pDb, [&](F_DocumentDb *, F_CachedNode *pNode) {
    *puiNameId =
        m_uiAttrNameId ? m_uiAttrNameId : static_cast<TKUINT>(pNode->m_nodeInfo.ui64NameId);
    return TK_OK;
  });
}

RCODE F_DOMNode::getEncDefId(IF_Db *pDb, TKUINT *puiEncDefId) {
  return readOp(this, pDb, [&](F_DocumentDb *, F_CachedNode *pNode) {
    return itemOrNodeField(pNode, m_uiAttrNameId, &F_AttrItem::m_uiEncDefId,
                           &F_NODE_INFO::ui64EncDefId, puiEncDefId);
  });
}

RCODE F_DOMNode::getDataType(IF_Db *pDb, TKUINT *puiDataType) {
  return readOp(this, pDb, [&](F_DocumentDb *, F_CachedNode *pNode) {
    return itemOrNodeField(pNode, m_uiAttrNameId, &F_AttrItem::m_uiDataType,
                           &F_NODE_INFO::ui64DataType, puiDataType);
  });
}

RCODE F_DOMNode::getAnnotationId(IF_Db *pDb, TKUINT64 *pui64AnnotationId) {
  return readOp(this, pDb, [&](F_DocumentDb *, F_CachedNode *pNode) {
    *pui64AnnotationId = m_uiAttrNameId ? 0 : pNode->m_nodeInfo.ui64AnnotationId;
    return TK_OK;
  });
}

RCODE F_DOMNode::getAnnotation(IF_Db *pDb, IF_DOMNode **ppAnnotation) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *pNode) {
    return readLinked(pFDb, pNode, AmbLink::Annotation,
                      m_uiAttrNameId ? 0 : pNode->m_nodeInfo.ui64AnnotationId, ppAnnotation);
  });
}

RCODE F_DOMNode::getPrefixId(IF_Db *pDb, TKUINT *puiPrefixId) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *pNode) {
    if (m_uiAttrNameId) {
      return prefixIdOf(this, puiPrefixId);
    }
    const TKUINT uiPrefixId = static_cast<TKUINT>(pNode->m_nodeInfo.ui64PrefixId);
    if (!uiPrefixId) {
      *puiPrefixId = 0;
      return TK_OK;
    }
    // A prefix the dictionary no longer defines reads as none.
    F_Dict *pDict = nullptr;
    F_PREFIX *pPrefix = nullptr;
    RCODE rc = pFDb->getDictionary(&pDict);
    if (rc == TK_OK) {
      rc = pDict->getPrefix(uiPrefixId, &pPrefix);
    }
    if (rc == TK_OK) {
      *puiPrefixId = uiPrefixId;
    } else if (rc == DB_ERR_BAD_PREFIX) {
      *puiPrefixId = 0;
      rc = TK_OK;
    }
    return rc;
  });
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

RCODE F_DOMNode::getPrefix(IF_Db *pDb, TKUINT16 *puzPrefixBuffer, TKUINT uiBufferSize,
                           TKUINT *puiCharsReturned) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *) {
    return prefixOf(pFDb, this, true, puzPrefixBuffer, uiBufferSize, puiCharsReturned);
  });
}

RCODE F_DOMNode::getPrefix(IF_Db *pDb, char *pszPrefixBuffer, TKUINT uiBufferSize,
                           TKUINT *puiCharsReturned) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *) {
    return prefixOf(pFDb, this, false, pszPrefixBuffer, uiBufferSize, puiCharsReturned);
  });
}

RCODE F_DOMNode::getLocalName(IF_Db *pDb, TKUINT16 *puzLocalNameBuffer, TKUINT uiBufferSize,
                              TKUINT *puiCharsReturned) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *) {
    return nameOf(pFDb, this, true, puzLocalNameBuffer, nullptr, uiBufferSize, puiCharsReturned);
  });
}

RCODE F_DOMNode::getLocalName(IF_Db *pDb, char *pszLocalNameBuffer, TKUINT uiBufferSize,
                              TKUINT *puiCharsReturned) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *) {
    return nameOf(pFDb, this, true, nullptr, pszLocalNameBuffer, uiBufferSize, puiCharsReturned);
  });
}

RCODE F_DOMNode::getNamespaceURI(IF_Db *pDb, TKUINT16 *puzNamespaceURIBuffer, TKUINT uiBufferSize,
                                 TKUINT *puiCharsReturned) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *) {
    return nameOf(pFDb, this, false, puzNamespaceURIBuffer, nullptr, uiBufferSize,
                  puiCharsReturned);
  });
}

RCODE F_DOMNode::getNamespaceURI(IF_Db *pDb, char *pszNamespaceURIBuffer, TKUINT uiBufferSize,
                                 TKUINT *puiCharsReturned) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *) {
    return nameOf(pFDb, this, false, nullptr, pszNamespaceURIBuffer, uiBufferSize,
                  puiCharsReturned);
  });
}

RCODE F_DOMNode::getQualifiedName(IF_Db *pDb, TKUINT16 *puzQualifiedNameBuffer, TKUINT uiBufferSize,
                                  TKUINT *puiCharsReturned) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *) {
    return qualifiedNameOf(pFDb, this, true, puzQualifiedNameBuffer, uiBufferSize,
                           puiCharsReturned);
  });
}

RCODE F_DOMNode::getQualifiedName(IF_Db *pDb, char *pszQualifiedNameBuffer, TKUINT uiBufferSize,
                                  TKUINT *puiCharsReturned) {
  return readOp(this, pDb, [&](F_DocumentDb *pFDb, F_CachedNode *) {
    return qualifiedNameOf(pFDb, this, false, pszQualifiedNameBuffer, uiBufferSize,
                           puiCharsReturned);
  });
}

// ---------------------------------------------------------------------------
// Comparison and the descendant test
// ---------------------------------------------------------------------------

RCODE F_DOMNode::compareNode(IF_DOMNode *pNode, IF_Db *pDb1, IF_Db *pDb2, char *pszErrBuff,
                             TKUINT uiErrBuffLen, TKUINT *puiCompareResult) {
  NodeFacts a;
  NodeFacts b;
  std::string msg;
  char szMsg[80];
  RCODE rc;
  // Every field is read from the cached versions, so nodes of every type
  // are compared to the end; a read that fails is a difference that names
  // its status.
  if ((rc = readFacts(dbOf(pDb1), this, &a)) != TK_OK ||
      (rc = readFacts(dbOf(pDb2), static_cast<F_DOMNode *>(pNode), &b)) != TK_OK) {
    snprintf(szMsg, sizeof(szMsg), "getNode failed with rc==0x%04X.", static_cast<unsigned>(rc));
    msg = szMsg;
  } else if (a.uiNodeType != b.uiNodeType) {
    msg = "Node Type mismatch";
  } else if (a.uiDataType != b.uiDataType) {
    msg = "Data Type mismatch";
  } else if (a.uiCollection != b.uiCollection) {
    msg = "Collection mismatch";
  } else if (a.uiPrefixId != b.uiPrefixId) {
    msg = "Prefix mismatch";
  } else if (a.uiNameId != b.uiNameId) {
    msg = "Name Id mismatch";
  } else if (a.uiEncDefId != b.uiEncDefId) {
    msg = "Encryption Id mismatch";
  } else if (a.uiFlags != b.uiFlags) {
    msg = "Flags mismatch";
  } else if (a.ui64NodeId != b.ui64NodeId) {
    msg = "Node Id mismatch";
  } else if (a.ui64DocId != b.ui64DocId) {
    msg = "Root Node mismatch";
  } else if (a.ui64ParentId != b.ui64ParentId) {
    msg = "Parent Node mismatch";
  } else if (a.ui64FirstChild != b.ui64FirstChild) {
    msg = "First Child Node mismatch";
  } else if (a.ui64LastChild != b.ui64LastChild) {
    msg = "Last Child Node mismatch";
  } else if (a.ui64PrevSib != b.ui64PrevSib) {
    msg = "Previous Sibling Node mismatch";
  } else if (a.ui64NextSib != b.ui64NextSib) {
    msg = "Next Sibling Node mismatch";
  } else if (a.ui64Annotation != b.ui64Annotation) {
    msg = "Annotation Node mismatch";
  } else if (a.ui64DataLength != b.ui64DataLength) {
    msg = "Data Length mismatch";
  } else if (a.ui64DataLength) {
    msg = compareValues(a, b);
  }
  *puiCompareResult = msg.empty() ? 0 : 1;
  if (pszErrBuff && uiErrBuffLen) {
    const size_t uiCopy = msg.size() < uiErrBuffLen - 1 ? msg.size() : uiErrBuffLen - 1;
    memcpy(pszErrBuff, msg.data(), uiCopy);
    pszErrBuff[uiCopy] = 0;
  }
  return TK_OK;
}

RCODE F_DOMNode::isDescendantOf(F_DocumentDb *pDb, F_DOMNode *pCandidate, bool *pbDescendant) {
  *pbDescendant = false;
  F_CachedNode *pNode = m_pCachedNode;
  F_CachedNode *pCand = pCandidate->m_pCachedNode;
  if (!pNode || !pCand) {
    return DB_ERR_NODE_DELETED;
  }
  const TKUINT64 ui64CandId = pCandidate->m_uiAttrNameId ? 0 : pCand->getNodeId();
  const TKUINT64 ui64ParentId =
      m_uiAttrNameId ? pNode->getNodeId() : pNode->m_nodeInfo.ui64ParentId;
  if (ui64ParentId == ui64CandId) {
    *pbDescendant = ui64CandId != 0;
    return TK_OK;
  }
  if (!ui64ParentId || ui64ParentId == pNode->m_nodeInfo.ui64DocumentId ||
      pCandidate->m_uiAttrNameId || !pCand->m_nodeInfo.ui64FirstChildId) {
    return TK_OK;
  }
  const TKUINT uiCollection = pNode->getCollection();
  F_DOMNode *pCur = nullptr;
  RCODE rc = TK_OK;
  // Parent links that lead back to an ancestor passed would never reach the
  // document.
  F_WalkGuard<TKUINT64> guard;
  for (TKUINT64 ui64Id = ui64ParentId; ui64Id;) {
    if (guard.visit(ui64Id)) {
      rc = pDb->getDatabase()->logWalkStopped(TK_ERR_DATA_ERROR, "the walk up to the ancestors",
                                              uiCollection, ui64Id, true);
      break;
    }
    if ((rc = pDb->getNode(uiCollection, ui64Id, &pCur)) != TK_OK) {
      if (rc == DB_ERR_DOM_NOT_FOUND) {
        rc = TK_OK;
      }
      break;
    }
    ui64Id = pCur->m_pCachedNode->m_nodeInfo.ui64ParentId;
    if (ui64Id == ui64CandId) {
      *pbDescendant = true;
      break;
    }
  }
  if (pCur) {
    pCur->Release();
  }
  return rc;
}
