// The catalogue of roll-forward log packets: body encoders and the writers
// that the transaction, maintenance and document code call.
#include "ambrox/storage/rfl.h"

#include <cstring>

// ---------------------------------------------------------------------------
// Bodies
// ---------------------------------------------------------------------------

namespace {

// Ids, names and lengths take the one- to three-byte forms, written here;
// larger numbers are left to the general encoder.
inline TKBYTE *putNumber(TKBYTE *puc, TKUINT64 ui64Num) {
  // The top bits of the first byte tell how many bytes follow, so a reader needs no separate
  // length. Returns the position after the number; the caller must have made room.
  if (ui64Num < 0x80) {
    *puc++ = static_cast<TKBYTE>(ui64Num);
  } else if (ui64Num < 0x4000) {
    // 300 is 0x12C, which gives 0x81 0x2C. The limit of 0x4000 keeps the shifted part below 0x40,
    // clear of the marker bits.
    puc[0] = static_cast<TKBYTE>(0x80 | (ui64Num >> 8));
    puc[1] = static_cast<TKBYTE>(ui64Num);
    puc += 2;
  } else if (ui64Num < 0x200000) {
    // 0x4000 gives 0xC0 0x40 0x00. Below 0x200000 the shifted part stays under 0x20, so it cannot
    // change the marker in the top three bits.
    puc[0] = static_cast<TKBYTE>(0xC0 | (ui64Num >> 16));
    puc[1] = static_cast<TKBYTE>(ui64Num >> 8);
    puc[2] = static_cast<TKBYTE>(ui64Num);
    puc += 3;
  } else {
    // The encoder gets the address of puc and moves it past what it writes, so the return below
    // holds for this branch too.
    f_encodeSEN(ui64Num, &puc, static_cast<TKUINT>(0));
  }
  return puc;
}

} // namespace

// Writes the numbers in array order, then the raw bytes with no length of their own, and returns
// the body length. Nothing here checks the space at pucBody. pucBytes may be null when its count
// is 0.
TKUINT rflEncodeNumbers(TKBYTE *pucBody, const TKUINT64 *pui64Nums, TKUINT uiNumCount,
                        const TKBYTE *pucBytes, TKUINT uiByteCount) {
  TKBYTE *puc = pucBody;
  for (TKUINT ui = 0; ui < uiNumCount; ui++) {
    puc = putNumber(puc, pui64Nums[ui]);
  }
  for (TKUINT ui = 0; ui < uiByteCount; ui++) {
    *puc++ = pucBytes[ui];
  }
  return static_cast<TKUINT>(puc - pucBody);
}

TKUINT rflEncodeTransBody(TKBYTE *pucBody, TKUINT64 ui64TransId) {
  return rflEncodeNumbers(pucBody, &ui64TransId, 1, nullptr, 0);
}

TKUINT rflEncodeReduceBody(TKBYTE *pucBody, TKUINT64 ui64TransId, TKUINT uiCount) {
  const TKUINT64 nums[] = {ui64TransId, uiCount};
  return rflEncodeNumbers(pucBody, nums, 2, nullptr, 0);
}

TKUINT rflEncodeUpgradeBody(TKBYTE *pucBody, TKUINT64 ui64TransId, TKUINT uiOldVersion) {
  // The new version is a constant of this build; the caller supplies only the old one.
  const TKUINT64 nums[] = {ui64TransId, uiOldVersion, RFL_UPGRADE_NEW_VERSION};
  return rflEncodeNumbers(pucBody, nums, 3, nullptr, 0);
}

// The key's length goes ahead of its bytes, so a reader knows where the key ends.
TKUINT rflEncodeKeyBody(TKBYTE *pucBody, TKUINT64 ui64TransId, const TKBYTE *pucKey,
                        TKUINT uiKeyLen) {
  const TKUINT64 nums[] = {ui64TransId, uiKeyLen};
  const TKUINT uiLen = rflEncodeNumbers(pucBody, nums, 2, nullptr, 0);
  // An empty key may come with a null pointer, which memcpy must not be given even for zero bytes.
  if (uiKeyLen) {
    memcpy(pucBody + uiLen, pucKey, uiKeyLen);
  }
  return uiLen + uiKeyLen;
}

// Unlike rflEncodeKeyBody, this starts with the definition id and holds no transaction id. The key
// size is stored apart from the count of key bytes that follow.
TKUINT rflEncodeEncDefKeyBody(TKBYTE *pucBody, TKUINT64 ui64EncDefId, TKUINT uiKeySize,
                              const TKBYTE *pucKey, TKUINT uiKeyLen) {
  const TKUINT64 nums[] = {ui64EncDefId, uiKeySize, uiKeyLen};
  const TKUINT uiLen = rflEncodeNumbers(pucBody, nums, 3, nullptr, 0);
  if (uiKeyLen) {
    memcpy(pucBody + uiLen, pucKey, uiKeyLen);
  }
  return uiLen + uiKeyLen;
}

// ---------------------------------------------------------------------------
// Operation writers
// ---------------------------------------------------------------------------

// The writers' packets are framed here without the general path's cases:
// a file that may roll over, or an address near the limit, take that path.
inline RCODE F_Rfl::finishPlainPacket(F_StorageDb *pDb, TKUINT uiType, TKBYTE *pucBody,
                                      TKUINT uiBodyLen) {
  // The body must already stand at its final place in the current buffer, because the head is
  // written directly in front of it and nothing is moved.
  const TKUINT uiPacketLen = uiBodyLen + RFL_PACKET_OVERHEAD;
  // A packet's address is its offset in the file: where the buffer starts plus the bytes already
  // in it.
  const TKUINT uiAddress = m_pCurrentBuf->uiRflFileOffset + m_pCurrentBuf->uiRflBufBytes;
  // The sum is made in 64 bits so that an address near the top of a narrower TKUINT cannot wrap
  // and pass the test.
  if (m_bKeepRflFiles || static_cast<TKUINT64>(uiAddress) + uiPacketLen > RFL_MAX_FILE_OFFSET) {
    return finishPacket(pDb, uiType, uiBodyLen, false);
  }
  TKBYTE *pucPacket = pucBody - RFL_PACKET_OVERHEAD;
  rflFramePacketHead(pucPacket, static_cast<TKUINT32>(uiAddress), uiType, uiBodyLen);
  m_uiUncheckedBytes += uiPacketLen;
  m_uiPacketAddress = uiAddress;
  // Only this step makes the packet part of the buffer. A writer that fails earlier leaves its
  // body bytes uncounted, and the next packet can overwrite them.
  m_pCurrentBuf->uiRflBufBytes += uiPacketLen;
  return TK_OK;
}

// Inlined into each writer below, where the counts are constants: the
// loops unroll and the numbers go straight into the log buffer.
inline RCODE F_Rfl::logFixed(F_StorageDb *pDb, TKUINT uiType, TKUINT uiRoom,
                             const TKUINT64 *pui64Nums, TKUINT uiNumCount, const TKBYTE *pucBytes,
                             TKUINT uiByteCount) {
  RCODE rc;
  // While logging is disabled, writers report success and leave the operation count as it was.
  if (m_uiDisableCount) {
    return TK_OK;
  }
  m_uiOperCount++;
  // uiRoom must cover the largest form of the packet, since the loops below do not check space.
  // The callers pass 8, plus 9 for each number, plus 1 for each raw byte: four numbers and two
  // bytes make 46. Adding a field to a packet means raising its room as well.
  if (freeBytes() < uiRoom && RC_BAD(rc = ensureRoom(pDb, uiRoom, false))) {
    return rc;
  }
  // Fetched only once room is made, as the body is encoded in place in the current log buffer.
  TKBYTE *pucBody = getPacketBodyPtr();
  TKBYTE *puc = pucBody;
  for (TKUINT ui = 0; ui < uiNumCount; ui++) {
    puc = putNumber(puc, pui64Nums[ui]);
  }
  for (TKUINT ui = 0; ui < uiByteCount; ui++) {
    *puc++ = pucBytes[ui];
  }
  return finishPlainPacket(pDb, uiType, pucBody, static_cast<TKUINT>(puc - pucBody));
}

// Both operations share one body, so only the packet type tells them apart.
RCODE F_Rfl::logIndexSuspendOrResume(F_StorageDb *pDb, TKUINT uiIndexNum, TKUINT uiPacketType) {
  const TKUINT64 nums[] = {uiIndexNum};
  return logFixed(pDb, uiPacketType, 17, nums, 1, nullptr, 0);
}

RCODE F_Rfl::logBlockChainFree(F_StorageDb *pDb, TKUINT64 ui64MaintDocID, TKUINT32 ui32StartBlkAddr,
                               TKUINT32 ui32EndBlkAddr, TKUINT uiCount) {
  const TKUINT64 nums[] = {ui64MaintDocID, ui32StartBlkAddr, ui32EndBlkAddr, uiCount};
  return logFixed(pDb, RFL_BLOCK_CHAIN_FREE_PACKET, 44, nums, 4, nullptr, 0);
}

RCODE F_Rfl::logNodeDelete(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId) {
  const TKUINT64 nums[] = {uiCollection, ui64NodeId};
  return logFixed(pDb, RFL_NODE_DELETE_PACKET, 26, nums, 2, nullptr, 0);
}

RCODE F_Rfl::logNodeChildrenDelete(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                                   TKUINT uiNameId) {
  const TKUINT64 nums[] = {uiCollection, ui64NodeId, uiNameId};
  return logFixed(pDb, RFL_NODE_CHILDREN_DELETE_PACKET, 35, nums, 3, nullptr, 0);
}

// The body does not follow the parameter order: the four numbers come first, then node type and
// location as single raw bytes. Those two are cut to their low 8 bits, so they must not exceed
// 255.
RCODE F_Rfl::logNodeCreate(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64RefNodeId,
                           TKUINT uiNodeType, TKUINT uiNameId, TKUINT uiLocation,
                           TKUINT64 ui64NodeId) {
  const TKUINT64 nums[] = {uiCollection, ui64RefNodeId, uiNameId, ui64NodeId};
  const TKBYTE bytes[] = {static_cast<TKBYTE>(uiNodeType), static_cast<TKBYTE>(uiLocation)};
  return logFixed(pDb, RFL_NODE_CREATE_PACKET, 46, nums, 4, bytes, 2);
}

RCODE F_Rfl::logDocumentDone(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64RootId) {
  const TKUINT64 nums[] = {uiCollection, ui64RootId};
  return logFixed(pDb, RFL_DOCUMENT_DONE_PACKET, 26, nums, 2, nullptr, 0);
}

RCODE F_Rfl::logInsertBefore(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64Parent,
                             TKUINT64 ui64Child, TKUINT64 ui64RefChild) {
  const TKUINT64 nums[] = {uiCollection, ui64Parent, ui64Child, ui64RefChild};
  return logFixed(pDb, RFL_INSERT_BEFORE_PACKET, 44, nums, 4, nullptr, 0);
}

RCODE F_Rfl::logNodeFlagsUpdate(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                                TKUINT uiAttrNameId, TKUINT uiFlags, bool bAdd) {
  const TKUINT64 nums[] = {uiCollection, ui64NodeId, uiAttrNameId, uiFlags};
  // The flag is a raw byte after the numbers, which raises the room from 44 to 45.
  const TKBYTE bytes[] = {static_cast<TKBYTE>(bAdd ? 1 : 0)};
  return logFixed(pDb, RFL_NODE_FLAGS_UPDATE_PACKET, 45, nums, 4, bytes, 1);
}

RCODE F_Rfl::logNodeSetPrefixId(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                                TKUINT uiAttrNameId, TKUINT uiPrefixId) {
  const TKUINT64 nums[] = {uiCollection, ui64NodeId, uiAttrNameId, uiPrefixId};
  return logFixed(pDb, RFL_NODE_SET_PREFIX_ID_PACKET, 44, nums, 4, nullptr, 0);
}

RCODE F_Rfl::logSetNextNodeId(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NextNodeId) {
  const TKUINT64 nums[] = {uiCollection, ui64NextNodeId};
  return logFixed(pDb, RFL_SET_NEXT_NODE_ID_PACKET, 26, nums, 2, nullptr, 0);
}

// The value is encoded as unsigned and the sign travels in a byte of its own, so callers must pass
// the two apart.
RCODE F_Rfl::logNodeSetNumberValue(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                                   TKUINT64 ui64Value, bool bNeg) {
  const TKUINT64 nums[] = {uiCollection, ui64NodeId, ui64Value};
  const TKBYTE bytes[] = {static_cast<TKBYTE>(bNeg ? 1 : 0)};
  return logFixed(pDb, RFL_NODE_SET_NUMBER_VALUE_PACKET, 36, nums, 3, bytes, 1);
}

RCODE F_Rfl::logNodeSetMetaValue(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                                 TKUINT64 ui64MetaValue) {
  const TKUINT64 nums[] = {uiCollection, ui64NodeId, ui64MetaValue};
  return logFixed(pDb, RFL_NODE_SET_META_VALUE_PACKET, 35, nums, 3, nullptr, 0);
}

RCODE F_Rfl::logAttributeCreate(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64ElementId,
                                TKUINT uiAttrName, TKUINT uiPrefix) {
  // The prefix is not replayed; the format keeps its place as 0.
  (void)uiPrefix;
  // The constant 0 takes one byte in the packet, though the room still allows for a fourth number
  // of full size.
  const TKUINT64 nums[] = {uiCollection, ui64ElementId, uiAttrName, 0};
  return logFixed(pDb, RFL_ATTRIBUTE_CREATE_PACKET, 44, nums, 4, nullptr, 0);
}

RCODE F_Rfl::logAttributeDelete(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64ElementId,
                                TKUINT uiAttrName) {
  const TKUINT64 nums[] = {uiCollection, ui64ElementId, uiAttrName};
  return logFixed(pDb, RFL_ATTRIBUTE_DELETE_PACKET, 35, nums, 3, nullptr, 0);
}

RCODE F_Rfl::logNodeClearValue(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                               TKUINT uiAttrNameId) {
  const TKUINT64 nums[] = {uiCollection, ui64NodeId, uiAttrNameId};
  return logFixed(pDb, RFL_NODE_CLEAR_VALUE_PACKET, 35, nums, 3, nullptr, 0);
}

// The last two parameters are length, then size, while the encoder takes size, then length.
// Swapping them would still compile, because both are TKUINT.
RCODE F_Rfl::logEncDefKey(F_StorageDb *pDb, TKUINT64 ui64EncDefId, const void *pvKey,
                          TKUINT uiKeyLen, TKUINT uiKeySize) {
  RCODE rc;
  if (m_uiDisableCount) {
    return TK_OK;
  }
  // 35 is 8 plus 9 for each of the three numbers. An oversized key is refused before the operation
  // is counted.
  if (uiKeyLen + 35 > RFL_MAX_PACKET_SIZE) {
    return TK_ERR_INVALID_PARM;
  }
  m_uiOperCount++;
  if (RC_BAD(rc = ensureRoom(pDb, uiKeyLen + 35, false))) {
    return rc;
  }
  const TKUINT uiLen = rflEncodeEncDefKeyBody(getPacketBodyPtr(), ui64EncDefId, uiKeySize,
                                              static_cast<const TKBYTE *>(pvKey), uiKeyLen);
  return finishPacket(pDb, RFL_ENC_DEF_KEY_PACKET, uiLen, false);
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

RCODE F_Rfl::logEncryptedNodeUpdate(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                                    IF_PosIStream *pRecord) {
  RCODE rc;
  if (m_uiDisableCount) {
    return TK_OK;
  }
  m_uiOperCount++;
  // Room is needed only for the three numbers; the record itself goes out through the stream
  // below.
  if (RC_BAD(rc = ensureRoom(pDb, 35, false))) {
    return rc;
  }
  // The remaining size is taken before the record is written, as writing consumes the stream.
  const TKUINT64 nums[] = {uiCollection, ui64NodeId, pRecord->remainingSize()};
  const TKUINT uiLen = rflEncodeNumbers(getPacketBodyPtr(), nums, 3, nullptr, 0);
  // The packet with the ids and the length must be finished first, so that the record's data
  // follows it in the log.
  if (RC_OK(rc = finishPacket(pDb, RFL_ENCRYPTED_NODE_UPDATE_PACKET, uiLen, false))) {
    F_RflOStream ostream(this, pDb);
    rc = ostream.write(pRecord);
  }
  return rc;
}

// Logs a value either inside its packet or, when it is too long for one, as a head packet followed
// by streamed data. The last number before the data is 0 for the first form and 1 for the second,
// which tells a reader where to find the value.
RCODE F_Rfl::logValueStream(F_StorageDb *pDb, TKUINT uiPacketType, TKUINT uiCollection,
                            TKUINT64 ui64NodeId, IF_PosIStream *pIStream, TKUINT uiLength) {
  RCODE rc;
  if (m_uiDisableCount) {
    return TK_OK;
  }
  if (uiPacketType == RFL_NODE_SET_TEXT_VALUE_PACKET && uiLength) {
    // Replay gives the text to the UTF-8 setter, which counts it again.
    TKUINT uiSenLen = 0;
    // Reading the count also moves the stream past it, so the later reads start at the text
    // itself.
    if (RC_BAD(rc = f_readSEN64(pIStream, nullptr, &uiSenLen))) {
      return rc;
    }
    // Without this test the subtraction below would wrap to a huge length.
    if (uiSenLen > uiLength) {
      return TK_ERR_BAD_SEN;
    }
    uiLength -= uiSenLen;
  }
  m_uiOperCount++;
  // 36 is 8, plus 9 for each of the three numbers, plus 1 for the closing flag, which is 0 or 1
  // and so takes a single byte.
  if (uiLength + 36 <= RFL_MAX_PACKET_BODY_SIZE) {
    if (RC_BAD(rc = ensureRoom(pDb, uiLength + 36, false))) {
      return rc;
    }
    const TKUINT64 nums[] = {uiCollection, ui64NodeId, uiLength, 0};
    TKBYTE *pucBody = getPacketBodyPtr();
    TKUINT uiLen = rflEncodeNumbers(pucBody, nums, 4, nullptr, 0);
    if (uiLength) {
      TKUINT uiRead = 0;
      rc = pIStream->read(pucBody + uiLen, uiLength, &uiRead);
      // Success is judged by the bytes received: a stream that ends early without an error of its
      // own becomes TK_ERR_EOF. Returning here leaves the packet unfinished, so the partial value
      // is not logged.
      if (uiRead < uiLength) {
        return RC_BAD(rc) ? rc : TK_ERR_EOF;
      }
      uiLen += uiLength;
    }
    return finishPacket(pDb, uiPacketType, uiLen, false);
  }
  if (RC_BAD(rc = ensureRoom(pDb, 36, false))) {
    return rc;
  }
  const TKUINT64 nums[] = {uiCollection, ui64NodeId, uiLength, 1};
  const TKUINT uiLen = rflEncodeNumbers(getPacketBodyPtr(), nums, 4, nullptr, 0);
  if (RC_OK(rc = finishPacket(pDb, uiPacketType, uiLen, false))) {
    F_RflOStream ostream(this, pDb);
    // The length was already logged above and is not passed here, so the stream must hold exactly
    // that many bytes.
    rc = ostream.write(pIStream);
  }
  return rc;
}

// The counterpart of logValueStream for a value in memory. It must keep the same body layout,
// since both write the same packet types.
RCODE F_Rfl::logValueBytes(F_StorageDb *pDb, TKUINT uiPacketType, TKUINT uiCollection,
                           TKUINT64 ui64NodeId, const TKBYTE *pucValue, TKUINT uiLength) {
  RCODE rc;
  if (m_uiDisableCount) {
    return TK_OK;
  }
  if (uiPacketType == RFL_NODE_SET_TEXT_VALUE_PACKET && uiLength) {
    // Replay gives the text to the UTF-8 setter, which counts it again.
    const TKUINT uiSenLen = gv_ucSENLengthArray[pucValue[0]];
    if (uiSenLen > uiLength) {
      // What reading the count from a stream over the value gives.
      return TK_ERR_EOF;
    }
    pucValue += uiSenLen;
    uiLength -= uiSenLen;
  }
  m_uiOperCount++;
  // The same limit as in logValueStream, so a given length takes the same form from either writer.
  const bool bInline = uiLength + 36 <= RFL_MAX_PACKET_BODY_SIZE;
  const TKUINT uiRoom = bInline ? uiLength + 36 : 36;
  if (freeBytes() < uiRoom && RC_BAD(rc = ensureRoom(pDb, uiRoom, false))) {
    return rc;
  }
  TKBYTE *pucBody = getPacketBodyPtr();
  TKBYTE *puc = putNumber(pucBody, uiCollection);
  puc = putNumber(puc, ui64NodeId);
  puc = putNumber(puc, uiLength);
  *puc++ = bInline ? 0 : 1;
  // pucValue is not touched for an empty value, so it may then be null.
  if (bInline && uiLength) {
    memcpy(puc, pucValue, uiLength);
    puc += uiLength;
  }
  if (RC_BAD(
          rc = finishPlainPacket(pDb, uiPacketType, pucBody, static_cast<TKUINT>(puc - pucBody)))) {
    return rc;
  }
  // The head packet is complete by now; the value's bytes follow it in the log.
  if (!bInline) {
    F_RflOStream ostream(this, pDb);
    rc = ostream.write(pucValue, uiLength, nullptr);
  }
  return rc;
}

// Logs an attribute value, plain or encrypted, in one packet or as a head packet with streamed
// data. For the IV only its length is written, not its bytes. The value is copied as given.
RCODE F_Rfl::logAttrSetValue(F_StorageDb *pDb, TKUINT uiCollection, TKUINT64 ui64ElementId,
                             TKUINT uiAttrName, TKUINT uiEncDefId, TKUINT uiIVLen,
                             TKUINT uiPlainLen, const TKBYTE *pucValue, TKUINT uiValueLen) {
  RCODE rc;
  if (m_uiDisableCount) {
    return TK_OK;
  }
  // Summed in 64 bits so that a huge IV length cannot wrap below the limit. 71 is the fixed part
  // of the room computed below, 63 plus 8.
  if (static_cast<TKUINT64>(uiIVLen) + 71 > RFL_MAX_PACKET_SIZE) {
    return TK_ERR_INVALID_PARM;
  }

  // 63 allows 9 bytes for each of the seven numbers an encrypted value needs; a plain one writes
  // five. The first operand makes the whole sum 64-bit.
  const bool bInline = static_cast<TKUINT64>(63) + uiIVLen + uiValueLen <= RFL_MAX_PACKET_BODY_SIZE;
  m_uiOperCount++;
  // A streamed value is left out of the room, because it does not go into this packet.
  const TKUINT uiRoom = 63 + uiIVLen + (bInline ? uiValueLen : 0) + 8;
  if (freeBytes() < uiRoom && RC_BAD(rc = ensureRoom(pDb, uiRoom, false))) {
    return rc;
  }
  TKBYTE *pucBody = getPacketBodyPtr();
  TKBYTE *puc = putNumber(pucBody, uiCollection);
  puc = putNumber(puc, ui64ElementId);
  puc = putNumber(puc, uiAttrName);
  puc = putNumber(puc, uiEncDefId);
  // These two lengths exist only when the definition id is not 0, so a reader must look at the id
  // before it knows which number comes next.
  if (uiEncDefId) {
    puc = putNumber(puc, uiIVLen);
    puc = putNumber(puc, uiPlainLen);
  }
  puc = putNumber(puc, uiValueLen);
  *puc++ = bInline ? 0 : 1;
  TKUINT uiLen = static_cast<TKUINT>(puc - pucBody);
  if (bInline && uiValueLen) {
    memcpy(pucBody + uiLen, pucValue, uiValueLen);
    uiLen += uiValueLen;
  }
  if (RC_BAD(rc = finishPlainPacket(pDb, RFL_ATTR_SET_VALUE_PACKET, pucBody, uiLen))) {
    return rc;
  }
  if (!bInline) {
    F_RflOStream ostream(this, pDb);
    rc = ostream.write(pucValue, uiValueLen, nullptr);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// One-packet transactions
// ---------------------------------------------------------------------------

RCODE F_Rfl::beginOnePacket(F_StorageDb *pDb, TKUINT uiRoom, bool bFlushAtEqual) {
  RCODE rc;
  if (RC_BAD(rc = setupTransaction(pDb))) {
    return rc;
  }
  return ensureRoom(pDb, uiRoom, bFlushAtEqual);
}

// The body must already be encoded. The transaction is finalized only once its packet is finished;
// on failure neither that nor the header request happens.
RCODE F_Rfl::finishOnePacket(F_StorageDb *pDb, TKUINT uiType, TKUINT uiBodyLen) {
  RCODE rc;
  if (RC_BAD(rc = finishPacket(pDb, uiType, uiBodyLen, true))) {
    return rc;
  }
  finalizeTransaction();
  // A one-packet transaction carries no check: only the header can vouch
  // for it.
  f_mutexLock(m_hBufMutex);
  // The flag is set under the buffer mutex because the buffer's state is shared.
  m_pCurrentBuf->bHdrRequired = true;
  f_mutexUnlock(m_hBufMutex);
  return TK_OK;
}

// Like the other one-packet writers below, this leaves m_uiOperCount alone, unlike the operation
// writers above.
RCODE F_Rfl::logReduce(F_StorageDb *pDb, TKUINT uiCount) {
  RCODE rc;
  if (m_uiDisableCount) {
    return TK_OK;
  }
  if (RC_BAD(rc = beginOnePacket(pDb, 25, true))) {
    return rc;
  }
  // The body is encoded while the arguments are evaluated, so it is in the buffer before
  // finishOnePacket frames it. The transaction id is read only after beginOnePacket has set up the
  // transaction.
  return finishOnePacket(pDb, RFL_REDUCE_PACKET,
                         rflEncodeReduceBody(getPacketBodyPtr(), pDb->m_ui64CurrTransID, uiCount));
}

RCODE F_Rfl::logUpgrade(F_StorageDb *pDb, TKUINT uiOldDbVersion) {
  RCODE rc;
  if (m_uiDisableCount) {
    return TK_OK;
  }
  if (RC_OK(rc = beginOnePacket(pDb, 34, true))) {
    rc = finishOnePacket(
        pDb, RFL_UPGRADE_PACKET,
        rflEncodeUpgradeBody(getPacketBodyPtr(), pDb->m_ui64CurrTransID, uiOldDbVersion));
  }
  // Cleared on failure as well as on success, so no id stays behind after an upgrade attempt. The
  // early return for disabled logging leaves it unchanged.
  m_ui64CurrTransID = 0;
  return rc;
}

RCODE F_Rfl::logEncryptionKey(F_StorageDb *pDb, TKUINT uiPacketType, const TKBYTE *pucKey,
                              TKUINT uiKeyLen) {
  RCODE rc;
  if (m_uiDisableCount) {
    return TK_OK;
  }
  // Checked before beginOnePacket, so a key that is too long does not leave a transaction set up.
  // 26 is 8 plus 9 for each of the two numbers ahead of the key.
  if (uiKeyLen + 26 > RFL_MAX_PACKET_SIZE) {
    return TK_ERR_INVALID_PARM;
  }
  if (RC_BAD(rc = beginOnePacket(pDb, uiKeyLen + 26, false))) {
    return rc;
  }
  return finishOnePacket(
      pDb, uiPacketType,
      rflEncodeKeyBody(getPacketBodyPtr(), pDb->m_ui64CurrTransID, pucKey, uiKeyLen));
}

// The body holds nothing but the transaction id; the new key is not in this packet.
RCODE F_Rfl::logRollOverDbKey(F_StorageDb *pDb) {
  RCODE rc;
  if (m_uiDisableCount) {
    return TK_OK;
  }
  if (RC_BAD(rc = beginOnePacket(pDb, 16, true))) {
    return rc;
  }
  return finishOnePacket(pDb, RFL_ROLL_OVER_DB_KEY_PACKET,
                         rflEncodeTransBody(getPacketBodyPtr(), pDb->m_ui64CurrTransID));
}
