// The value packets of a cached node: what the node holds, handed to the
// log's writers.
#include "ambrox/dom/valuepackets.h"

#include "ambrox/dom/nodecache.h"
#include "ambrox/storage/rfl.h"

namespace {

// The cases getIStream serves from the node's own buffer: the bytes then go
// down without a stream.
bool valueBytes(F_CachedNode *pNode, const TKBYTE **ppucValue, TKUINT *puiLength) {
  const eDomNodeType eType = pNode->m_nodeInfo.eNodeType;
  // A false result leaves both out parameters untouched and sends ambLogNodeSetValue to a stream.
  // The node's own buffer counts as the value only when the value is not kept in a B-tree and, for
  // an element, when there are no data children.
  if (eType == ATTRIBUTE_NODE || (pNode->m_uiFlags & NODE_VALUE_IN_BTREE) ||
      (eType == ELEMENT_NODE && pNode->m_nodeInfo.ui64DataChildCount)) {
    return false;
  }
  *ppucValue = pNode->m_pucData;
  *puiLength = static_cast<TKUINT>(pNode->m_nodeInfo.ui64DataLength);
  return true;
}

} // namespace

RCODE ambLogEncryptedNodeUpdate(F_Rfl *pRfl, F_DocumentDb *pDb, F_CachedNode *pNode) {
  if (!pRfl->isLoggingEnabled()) {
    return TK_OK;
  }
  IF_PosIStream *pRecord = nullptr;
  RCODE rc = pNode->getRawIStream(pDb, &pRecord);
  // No stream was handed over on this path, so nothing is released.
  if (RC_BAD(rc)) {
    return rc;
  }
  // The result is kept until the record stream is released, so a failed write gives the stream
  // back too.
  rc = pRfl->logEncryptedNodeUpdate(pDb, pNode->getCollection(), pNode->getNodeId(), pRecord);
  pRecord->Release();
  return rc;
}

RCODE ambLogNodeSetValue(F_Rfl *pRfl, F_DocumentDb *pDb, TKUINT uiPacketType, F_CachedNode *pNode) {
  if (!pRfl->isLoggingEnabled()) {
    return TK_OK;
  }
  // This test comes before valueBytes, so an encrypted node's buffer is never written as a plain
  // value packet. The caller's uiPacketType is dropped on this path.
  if (pNode->m_nodeInfo.ui64EncDefId) {
    return ambLogEncryptedNodeUpdate(pRfl, pDb, pNode);
  }
  const TKUINT uiCollection = pNode->getCollection();
  const TKUINT64 ui64NodeId = pNode->getNodeId();
  const TKBYTE *pucValue = nullptr;
  TKUINT uiLength = 0;
  // pucValue points into the node's own buffer; nothing is copied or released here.
  if (valueBytes(pNode, &pucValue, &uiLength)) {
    return pRfl->logValueBytes(pDb, uiPacketType, uiCollection, ui64NodeId, pucValue, uiLength);
  }
  IF_PosIStream *pIStream = nullptr;
  TKUINT uiDataType = 0;
  RCODE rc = pNode->getIStream(pDb, nullptr, &pIStream, &uiDataType, &uiLength);
  if (RC_BAD(rc)) {
    return rc;
  }
  rc = pRfl->logValueStream(pDb, uiPacketType, uiCollection, ui64NodeId, pIStream, uiLength);
  pIStream->Release();
  return rc;
}

RCODE ambLogAttrSetValue(F_Rfl *pRfl, F_DocumentDb *pDb, F_CachedNode *pNode, TKUINT uiAttrName) {
  if (!pRfl->isLoggingEnabled()) {
    return TK_OK;
  }
  F_AttrItem *pAttrItem = pNode->getAttribute(uiAttrName, nullptr);
  if (!pAttrItem) {
    return TK_ERR_FAILURE;
  }
  // Without an encryption definition both the IV length and the decrypted length are logged as 0,
  // whatever the item holds. The payload goes down as stored in either case.
  const TKUINT uiEncDefId = pAttrItem->m_uiEncDefId;
  return pRfl->logAttrSetValue(pDb, pNode->getCollection(), pNode->getNodeId(), uiAttrName,
                               uiEncDefId, uiEncDefId ? pAttrItem->m_uiIVLen : 0,
                               uiEncDefId ? pAttrItem->m_uiDecryptedDataLen : 0,
                               pAttrItem->getPayload(), pAttrItem->m_uiPayloadLen);
}
