// The documents layer's share of the log replay: the node, value,
// document and chain-free packets, applied as the operations that logged
// them. Storage has read, checked and reported each packet before it
// arrives here (storage/rflapplier.h); what is left to refuse is what only
// the documents can tell: a node the log names that does not exist, a
// create that gets another id than the original did.
#include "ambrox/dom/docreplay.h"
#include "ambrox/dom/dict.h"
#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/rflapplier.h"

#include <vector>

namespace {

// A node an applier fetched: released when the applier ends.
class NodeRef {
public:
  NodeRef() = default;
  NodeRef(const NodeRef &) = delete;
  NodeRef &operator=(const NodeRef &) = delete;
  ~NodeRef() { release(); }
  F_DOMNode **out() { return &m_pNode; }
  IF_DOMNode **outIf() { return reinterpret_cast<IF_DOMNode **>(&m_pNode); }
  F_DOMNode *get() const { return m_pNode; }
  IF_DOMNode *getIf() const { return m_pNode; }
  void release() {
    if (m_pNode) {
      m_pNode->Release();
      m_pNode = nullptr;
    }
  }

private:
  F_DOMNode *m_pNode = nullptr;
};

// A node the log names must exist.
RCODE missingIsBad(RCODE rc) {
  return rc == DB_ERR_DOM_NOT_FOUND ? DB_ERR_BAD_RFL_PACKET : rc;
}

RCODE fetchNode(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId, NodeRef *pNode) {
  return missingIsBad(pDb->getNode(uiCollection, ui64NodeId, AMBX_NODE_EXACT, pNode->out()));
}

// The node itself (attribute name 0) or one of its attributes; a missing
// attribute is the attribute lookup's own status.
RCODE fetchNodeOrAttr(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                      TKUINT uiAttrName, NodeRef *pNode) {
  if (!uiAttrName) {
    return fetchNode(pDb, uiCollection, ui64NodeId, pNode);
  }
  return pDb->getAttribute(uiCollection, ui64NodeId, uiAttrName, pNode->out());
}

template <typename Op> RCODE onNode(F_DocumentDb *pDb, const RFL_NODE_PACKET &p, Op op) {
  NodeRef node;
  const RCODE rc = fetchNode(pDb, p.uiCollection, p.ui64NodeId, &node);
  return RC_BAD(rc) ? rc : op(node.get());
}

template <typename Op> RCODE onNodeOrAttr(F_DocumentDb *pDb, const RFL_NODE_PACKET &p, Op op) {
  NodeRef node;
  const RCODE rc = fetchNodeOrAttr(pDb, p.uiCollection, p.ui64NodeId, p.uiAttrName, &node);
  return RC_BAD(rc) ? rc : op(node.get());
}

// A value that arrives in one data packet longer than this is given as
// that chunk and an empty last one, so that it is stored as a streamed
// value of that length is.
TKUINT streamedSplitLen(F_DocumentDb *pDb) {
  return pDb->getBlockSize() * 8 / 5;
}

// The collation form of a node id: a collection's key.
TKUINT nodeIdKey(TKUINT64 ui64NodeId, TKBYTE *pucKey) {
  TKUINT uiMagLen = 1;
  while (uiMagLen < 8 && (ui64NodeId >> (8 * uiMagLen))) {
    uiMagLen++;
  }
  pucKey[0] = static_cast<TKBYTE>(0xC7 + uiMagLen);
  for (TKUINT ui = 0; ui < uiMagLen; ui++) {
    pucKey[1 + ui] = static_cast<TKBYTE>(ui64NodeId >> (8 * (uiMagLen - 1 - ui)));
  }
  return uiMagLen + 1;
}

RCODE applyBlockChainFree(F_DocumentDb *pDb, const RFL_NODE_PACKET &p) {
  if (!p.uiCount) {
    // Logs of earlier releases hold such packets for a call that freed
    // nothing; all that call could still do is delete a "Delete" document
    // left without chains.
    return onNode(pDb, p, [&](F_DOMNode *pRoot) {
      NodeRef chain;
      RCODE rc = pRoot->getChildElement(pDb, AMBX_BLOCK_CHAIN_TAG, chain.outIf(), 0);
      if (rc != DB_ERR_DOM_NOT_FOUND) {
        return rc;
      }
      if (RC_OK(rc = pRoot->removeModeFlags(pDb, AMBX_MODE_PROTECTED))) {
        rc = pRoot->deleteNode(pDb);
      }
      return rc;
    });
  }
  TKUINT uiFreed = 0;
  const RCODE rc = pDb->maintBlockChainFree(p.ui64NodeId, p.uiCount,
                                            static_cast<TKUINT32>(p.uiEndAddr), &uiFreed);
  if (RC_BAD(rc)) {
    return missingIsBad(rc);
  }
  return uiFreed == p.uiCount ? TK_OK : TK_ERR_DATA_ERROR;
}

RCODE applyNodeCreate(F_DocumentDb *pDb, const RFL_NODE_PACKET &p) {
  RCODE rc;
  NodeRef newNode;
  TKUINT64 ui64GotId = 0;
  if (p.uiLocation == AMBX_ROOT) {
    rc = pDb->createRootNode(p.uiCollection, p.uiNameId, static_cast<eDomNodeType>(p.uiNodeType),
                             newNode.out(), &ui64GotId);
  } else {
    NodeRef ref;
    if (RC_BAD(rc = fetchNode(pDb, p.uiCollection, p.ui64NodeId, &ref))) {
      return rc;
    }
    rc = ref.get()->createNode(pDb, static_cast<eDomNodeType>(p.uiNodeType), p.uiNameId,
                               static_cast<eNodeInsertLoc>(p.uiLocation), newNode.outIf(),
                               &ui64GotId);
  }
  if (RC_OK(rc) && ui64GotId != p.ui64NewNodeId) {
    rc = DB_ERR_BAD_RFL_PACKET;
  }
  return rc;
}

RCODE applyInsertBefore(F_DocumentDb *pDb, const RFL_NODE_PACKET &p) {
  RCODE rc;
  NodeRef parent;
  NodeRef child;
  NodeRef ref;
  if (RC_BAD(rc = fetchNode(pDb, p.uiCollection, p.ui64NodeId, &parent)) ||
      RC_BAD(rc = fetchNode(pDb, p.uiCollection, p.ui64ChildId, &child)) ||
      (p.ui64RefChildId && RC_BAD(rc = fetchNode(pDb, p.uiCollection, p.ui64RefChildId, &ref)))) {
    return rc;
  }
  return parent.get()->insertBefore(pDb, child.getIf(), ref.getIf());
}

RCODE applyNodeFlagsUpdate(F_DocumentDb *pDb, const RFL_NODE_PACKET &p) {
  RCODE rc;
  NodeRef node;
  if (RC_BAD(rc = fetchNode(pDb, p.uiCollection, p.ui64NodeId, &node))) {
    return rc;
  }
  if (p.uiAttrName) {
    // The object stands for the attribute from here on.
    node.release();
    if (RC_BAD(rc = pDb->getAttribute(p.uiCollection, p.ui64NodeId, p.uiAttrName, node.out()))) {
      return rc;
    }
  }
  return p.bAdd ? node.get()->addModeFlags(pDb, p.uiFlags)
                : node.get()->removeModeFlags(pDb, p.uiFlags);
}

RCODE applyEncryptedNodeUpdate(F_DocumentDb *pDb, const RFL_NODE_PACKET &p,
                               IF_RflDataReader *pData) {
  RCODE rc;
  NodeRef node;
  if (RC_BAD(rc = fetchNode(pDb, p.uiCollection, p.ui64NodeId, &node)) ||
      RC_BAD(rc = pDb->updateIndexKeys(p.uiCollection, node.get(), IX_DEL_VALUE, true, nullptr)) ||
      RC_BAD(rc = pDb->flushDirtyNodes())) {
    return rc;
  }
  pDb->m_pDatabase->m_pDocDatabase->freeNodeCache();

  // The node's record is replaced in the collection's tree as logged.
  F_COLLECTION *pCollection = nullptr;
  if (!pDb->m_pDict) {
    return DB_ERR_BAD_COLLECTION;
  }
  if (RC_BAD(rc = pDb->m_pDict->getCollection(p.uiCollection, &pCollection, false))) {
    return rc;
  }
  F_Btree *pBtree = nullptr;
  if (RC_BAD(rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBtree))) {
    return rc;
  }
  if (RC_OK(rc = pBtree->btOpen(pDb, pCollection ? &pCollection->lfInfo : nullptr, false, true))) {
    TKBYTE ucKey[9];
    const TKUINT uiKeyLen = nodeIdKey(p.ui64NodeId, ucKey);
    const TKUINT uiLength = p.uiValueLen;
    TKUINT uiRemaining = uiLength;
    bool bFirst = true;
    while (uiRemaining) {
      const TKBYTE *pucData = nullptr;
      TKUINT uiLen = 0;
      if (RC_BAD(rc = pData->next(uiRemaining, &pucData, &uiLen))) {
        break;
      }
      const bool bSplit = bFirst && uiLen == uiLength && uiLen > streamedSplitLen(pDb);
      uiRemaining -= uiLen;
      if (RC_BAD(rc = pBtree->btReplaceEntry(ucKey, uiKeyLen, pucData, uiLen, bFirst,
                                             !uiRemaining && !bSplit))) {
        break;
      }
      bFirst = false;
      if (bSplit && RC_BAD(rc = pBtree->btReplaceEntry(ucKey, uiKeyLen, nullptr, 0, false, true))) {
        break;
      }
    }
    pBtree->btClose();
  }
  gv_AmbxSysData.pBtPool->btpReturnBtree(&pBtree);
  if (RC_BAD(rc)) {
    return rc;
  }
  node.release();
  pDb->m_pDatabase->m_pDocDatabase->freeNodeCache();
  if (RC_BAD(rc = fetchNode(pDb, p.uiCollection, p.ui64NodeId, &node))) {
    return rc;
  }
  return pDb->updateIndexKeys(p.uiCollection, node.get(), IX_ADD_VALUE, true, nullptr);
}

RCODE applyNodeSetValue(F_DocumentDb *pDb, const RFL_NODE_PACKET &p, IF_RflDataReader *pData) {
  RCODE rc;
  NodeRef node;
  if (RC_BAD(rc = fetchNode(pDb, p.uiCollection, p.ui64NodeId, &node))) {
    return rc;
  }
  // An empty chunk goes as a null pointer: to the text setter a length of
  // 0 means "up to the NUL", which would read past the packet.
  auto setChunk = [&](const TKBYTE *pucBytes, TKUINT uiLen, bool bLast) {
    const TKBYTE *pucData = uiLen ? pucBytes : nullptr;
    return p.uiType == RFL_NODE_SET_TEXT_VALUE_PACKET
               ? node.get()->setUTF8(pDb, pucData, uiLen, bLast, 0)
               : node.get()->setBinary(pDb, pucData, uiLen, bLast, 0);
  };
  if (!p.bContinued) {
    return setChunk(p.pucValue, p.uiValueLen, true);
  }
  // A value continued in data packets is collected whole and given in one
  // call. A value set on an element is logged against the element only
  // when it was given whole (one given in pieces goes into a data child,
  // logged as the child's create and the child's value); given in pieces,
  // the setter would route it into a new data child, a node the original
  // never had, and every later create of the transaction would get
  // another id than the one logged.
  std::vector<TKBYTE> collected;
  if (RC_BAD(rc = pData->collect(p.uiValueLen, &collected))) {
    return rc;
  }
  if (!p.uiValueLen) {
    return TK_OK;
  }
  return setChunk(collected.data(), p.uiValueLen, true);
}

RCODE applyEncDefKey(F_DocumentDb *pDb, const RFL_NODE_PACKET &p) {
  NodeRef def;
  RCODE rc = fetchNode(pDb, AMBX_DICT_COLLECTION, p.ui64NodeId, &def);
  if (RC_BAD(rc)) {
    return rc;
  }
  // Each reserved attribute is made writable for its value only.
  auto setProtected = [&](TKUINT uiAttr, auto setValue) {
    NodeRef attr;
    RCODE rcSet = def.get()->createAttribute(pDb, uiAttr, attr.outIf());
    if (RC_OK(rcSet) && RC_OK(rcSet = attr.get()->removeModeFlags(pDb, AMBX_MODE_PROTECTED)) &&
        RC_OK(rcSet = setValue(attr.get()))) {
      rcSet = attr.get()->addModeFlags(pDb, AMBX_MODE_PROTECTED);
    }
    return rcSet;
  };
  if (RC_OK(rc = setProtected(AMBX_KEY_ATTR, [&](F_DOMNode *pAttr) {
              return pAttr->setBinary(pDb, p.pucValue, p.uiValueLen, true, 0);
            }))) {
    rc = setProtected(AMBX_KEY_SIZE_ATTR,
                      [&](F_DOMNode *pAttr) { return pAttr->setNumber64(pDb, 0, p.uiKeySize, 0); });
  }
  return rc;
}

RCODE applyAttrSetValue(F_DocumentDb *pDb, const RFL_NODE_PACKET &p) {
  RCODE rc;
  NodeRef element;
  TKUINT uiDataType = 0;
  if (RC_BAD(rc = fetchNode(pDb, p.uiCollection, p.ui64NodeId, &element)) ||
      RC_BAD(rc = ambGetDataType(pDb, AMBX_ATTRIBUTE_DICT_TYPE, p.uiAttrName, &uiDataType))) {
    return rc;
  }
  F_DOMNode *pElement = element.get();
  const TKBYTE *pucStored = p.pucValue;
  const TKUINT uiStoredLen = p.uiValueLen;
  switch (uiDataType) {
  case NUMBER_DATA_TYPE: {
    IF_BufferIStream *pStream = nullptr;
    if (RC_BAD(rc = AmbAllocBufferIStream(&pStream))) {
      return rc;
    }
    TKUINT64 ui64Num = 0;
    bool bNeg = false;
    if (RC_OK(rc = pStream->openStream(reinterpret_cast<const char *>(pucStored), uiStoredLen,
                                       nullptr)) &&
        RC_OK(rc = ambReadStorageAsNumber(pStream, uiDataType, &ui64Num, &bNeg))) {
      rc = bNeg ? pElement->setAttributeValueNumber(pDb, p.uiAttrName,
                                                    static_cast<TKINT64>(0 - ui64Num), 0, 0)
                : pElement->setAttributeValueNumber(pDb, p.uiAttrName, 0, ui64Num, 0);
    }
    pStream->Release();
    return rc;
  }
  case BINARY_DATA_TYPE:
    return pElement->setAttributeValueBytes(pDb, p.uiAttrName, uiStoredLen ? pucStored : nullptr,
                                            uiStoredLen, 0);
  case TEXT_DATA_TYPE: {
    // The stored text starts with its character count.
    const TKBYTE *puc = pucStored;
    TKUINT64 ui64Chars = 0;
    if (uiStoredLen && RC_BAD(f_decodeSEN64(&puc, pucStored + uiStoredLen, &ui64Chars))) {
      return DB_ERR_BAD_RFL_PACKET;
    }
    const TKUINT uiSkip = static_cast<TKUINT>(puc - pucStored);
    // The empty text (stored as no bytes) goes as a null pointer: a length
    // of 0 means "up to the NUL", which would read past the packet.
    const TKUINT uiTextLen = uiStoredLen - uiSkip;
    return pElement->setAttributeValueText(pDb, p.uiAttrName, uiTextLen ? puc : nullptr, uiTextLen,
                                           0);
  }
  default:
    return TK_ERR_UNSUPPORTED;
  }
}

RCODE applyAttributeCreate(F_DocumentDb *pDb, const RFL_NODE_PACKET &p) {
  NodeRef element;
  const RCODE rc = fetchNode(pDb, p.uiCollection, p.ui64NodeId, &element);
  if (RC_BAD(rc)) {
    return rc;
  }
  NodeRef attr;
  return element.get()->createAttribute(pDb, p.uiAttrName, attr.outIf());
}

// The one applier of every packet type the documents own.
class F_DocumentApplier : public IF_RflApplier {
public:
  RCODE apply(F_StorageDb *pStorageDb, const RFL_NODE_PACKET &p, IF_RflDataReader *pData) override {
    F_DocumentDb *pDb = ambDocumentDb(pStorageDb);
    switch (p.uiType) {
    case RFL_BLOCK_CHAIN_FREE_PACKET:
      return applyBlockChainFree(pDb, p);
    case RFL_NODE_DELETE_PACKET:
      return onNode(pDb, p, [&](F_DOMNode *pNode) { return pNode->deleteNode(pDb); });
    case RFL_NODE_CHILDREN_DELETE_PACKET:
      return onNode(pDb, p,
                    [&](F_DOMNode *pNode) { return pNode->deleteChildren(pDb, p.uiNameId); });
    case RFL_NODE_CREATE_PACKET:
      return applyNodeCreate(pDb, p);
    case RFL_DOCUMENT_DONE_PACKET:
      return pDb->_documentDone(p.uiCollection, p.ui64NodeId);
    case RFL_INSERT_BEFORE_PACKET:
      return applyInsertBefore(pDb, p);
    case RFL_NODE_FLAGS_UPDATE_PACKET:
      return applyNodeFlagsUpdate(pDb, p);
    case RFL_NODE_SET_PREFIX_ID_PACKET:
      return onNodeOrAttr(pDb, p,
                          [&](F_DOMNode *pNode) { return pNode->setPrefixId(pDb, p.uiPrefix); });
    case RFL_ENCRYPTED_NODE_UPDATE_PACKET:
      return applyEncryptedNodeUpdate(pDb, p, pData);
    case RFL_NODE_SET_NUMBER_VALUE_PACKET:
      return onNode(pDb, p, [&](F_DOMNode *pNode) {
        return p.bNegative ? pNode->setNumber64(pDb, static_cast<TKINT64>(0 - p.ui64Number), 0, 0)
                           : pNode->setNumber64(pDb, 0, p.ui64Number, 0);
      });
    case RFL_NODE_SET_TEXT_VALUE_PACKET:
    case RFL_NODE_SET_BINARY_VALUE_PACKET:
      return applyNodeSetValue(pDb, p, pData);
    case RFL_ENC_DEF_KEY_PACKET:
      return applyEncDefKey(pDb, p);
    case RFL_NODE_SET_META_VALUE_PACKET:
      return onNode(pDb, p,
                    [&](F_DOMNode *pNode) { return pNode->setMetaValue(pDb, p.ui64Number); });
    case RFL_ATTR_SET_VALUE_PACKET:
      return applyAttrSetValue(pDb, p);
    case RFL_ATTRIBUTE_CREATE_PACKET:
      return applyAttributeCreate(pDb, p);
    case RFL_ATTRIBUTE_DELETE_PACKET:
      return onNode(
          pDb, p, [&](F_DOMNode *pNode) { return pNode->deleteAttributes(pDb, p.uiAttrName, 0); });
    case RFL_NODE_CLEAR_VALUE_PACKET:
      return onNodeOrAttr(pDb, p, [&](F_DOMNode *pNode) { return pNode->clearNodeValue(pDb); });
    default:
      // Registered for none other.
      return TK_ERR_UNSUPPORTED;
    }
  }
};

constexpr TKUINT gv_uiDocumentPackets[] = {
    RFL_BLOCK_CHAIN_FREE_PACKET,      RFL_NODE_DELETE_PACKET,
    RFL_NODE_CHILDREN_DELETE_PACKET,  RFL_NODE_CREATE_PACKET,
    RFL_DOCUMENT_DONE_PACKET,         RFL_INSERT_BEFORE_PACKET,
    RFL_NODE_FLAGS_UPDATE_PACKET,     RFL_NODE_SET_PREFIX_ID_PACKET,
    RFL_ENCRYPTED_NODE_UPDATE_PACKET, RFL_NODE_SET_NUMBER_VALUE_PACKET,
    RFL_NODE_SET_TEXT_VALUE_PACKET,   RFL_NODE_SET_BINARY_VALUE_PACKET,
    RFL_ENC_DEF_KEY_PACKET,           RFL_NODE_SET_META_VALUE_PACKET,
    RFL_ATTR_SET_VALUE_PACKET,        RFL_ATTRIBUTE_CREATE_PACKET,
    RFL_ATTRIBUTE_DELETE_PACKET,      RFL_NODE_CLEAR_VALUE_PACKET};

} // namespace

void ambRegisterDocumentAppliers() {
  // Stateless: one object serves every replay for the process's life.
  static F_DocumentApplier s_applier;
  for (TKUINT uiType : gv_uiDocumentPackets) {
    rflSetApplier(uiType, &s_applier);
  }
}
