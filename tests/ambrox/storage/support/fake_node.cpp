// The fakes' value packets, handed to the log's writers the way the
// documents layer hands over its nodes' values.
#include "fake_node.h"

#include "ambrox/storage/rfl.h"

// Hands the whole raw record to the log through a temporary buffer stream, which is released
// whether or not the logging succeeds.
RCODE fakeLogEncryptedNodeUpdate(F_Rfl *pRfl, F_Db *pDb, FakeCachedNode *pNode) {
  if (!pRfl->isLoggingEnabled()) {
    return TK_OK;
  }
  IF_PosIStream *pRecord = nullptr;
  RCODE rc = AmbOpenBufferIStream(reinterpret_cast<const char *>(pNode->rawRecord.data()),
                                  static_cast<TKUINT>(pNode->rawRecord.size()), &pRecord);
  if (rc != TK_OK) {
    return rc;
  }
  rc = pRfl->logEncryptedNodeUpdate(pDb, pNode->uiCollection, pNode->ui64NodeId, pRecord);
  pRecord->Release();
  return rc;
}

// Picks one of three routes: an encrypted node goes out as its raw record and uiPacketType is
// ignored, a plain one as bytes, and a bStreamOnly one as a stream over the same bytes with their
// length.
RCODE fakeLogNodeSetValue(F_Rfl *pRfl, F_Db *pDb, TKUINT uiPacketType, FakeCachedNode *pNode) {
  if (!pRfl->isLoggingEnabled()) {
    return TK_OK;
  }
  // Tested before bStreamOnly, so encryption wins when both are set.
  if (pNode->uiEncDefId) {
    return fakeLogEncryptedNodeUpdate(pRfl, pDb, pNode);
  }
  const TKUINT uiLength = static_cast<TKUINT>(pNode->stored.size());
  if (!pNode->bStreamOnly) {
    return pRfl->logValueBytes(pDb, uiPacketType, pNode->uiCollection, pNode->ui64NodeId,
                               pNode->stored.data(), uiLength);
  }
  IF_PosIStream *pIStream = nullptr;
  RCODE rc = AmbOpenBufferIStream(reinterpret_cast<const char *>(pNode->stored.data()), uiLength,
                                  &pIStream);
  if (rc != TK_OK) {
    return rc;
  }
  rc = pRfl->logValueStream(pDb, uiPacketType, pNode->uiCollection, pNode->ui64NodeId, pIStream,
                            uiLength);
  pIStream->Release();
  return rc;
}

RCODE fakeLogAttrSetValue(F_Rfl *pRfl, F_Db *pDb, FakeCachedNode *pNode, TKUINT uiAttrName) {
  if (!pRfl->isLoggingEnabled()) {
    return TK_OK;
  }
  // Looked up with find, so an unknown attribute name is not added to the map.
  auto it = pNode->attrs.find(uiAttrName);
  if (it == pNode->attrs.end()) {
    return TK_ERR_FAILURE;
  }
  const FakeAttrItem &attr = it->second;
  return pRfl->logAttrSetValue(pDb, pNode->uiCollection, pNode->ui64NodeId, uiAttrName,
                               attr.uiEncDefId, attr.uiIVLen, attr.uiDecryptedLen,
                               attr.stored.data(), static_cast<TKUINT>(attr.stored.size()));
}

// uiChars is the caller's count of characters, not bytes, and is not checked against utf8: a
// single two-byte character needs uiChars 1.
std::vector<TKBYTE> fakeStoredText(const std::vector<TKBYTE> &utf8, TKUINT uiChars) {
  TKBYTE ucSen[9];
  TKBYTE *puc = ucSen;
  f_encodeSEN(uiChars, &puc, static_cast<TKUINT>(0));
  // f_encodeSEN has moved puc past the bytes it wrote, so just the encoded count is copied, not
  // the whole array.
  std::vector<TKBYTE> out(ucSen, puc);
  out.insert(out.end(), utf8.begin(), utf8.end());
  out.push_back(0);
  return out;
}
