// The stored form of a node: header writer and reader, child-element list
// and attribute list, and the record reader over them.
#include <string.h>

#include "ambrox/dom/noderecord.h"
#include "ambrox/dom/streamread.h"
#include "ambrox/dom/valueforms.h"

namespace {

// Shortest compact header: length byte, type byte, document id, parent
// delta, name id and flag word, one byte each.
constexpr TKUINT MIN_COMPACT_HEADER_SIZE = 6;
// Room for the longest compact header the writer can build before it
// checks the limit: two bytes, fifteen 9-byte SENs and the flag word.
constexpr TKUINT COMPACT_WORK_SIZE = 2 + 15 * 9 + 3;
// The flag word bits the fixed form keeps.
constexpr TKUINT FIXED_FORM_FLAGS = NSF_HAVE_ATTR_LIST | NSF_HAVE_CELM_LIST | NSF_ENCRYPTED |
                                    NSF_READ_ONLY | NSF_CANNOT_DELETE | NSF_NAMESPACE_DECL |
                                    NSF_MODE_FLAG_4;
// Each list entry (child element or attribute item) takes at least this
// many bytes.
constexpr TKUINT64 MIN_LIST_ENTRY_SIZE = 2;

// ---- Little-endian fields of the fixed header, never through a host-order
// store ----
void putLE(TKBYTE *pucOut, TKUINT64 ui64Value, TKUINT uiBytes) {
  // The loop keeps the low uiBytes bytes and drops the rest without a sign, so a caller narrowing
  // a value has to check its range first. 0x1234 in two bytes comes out as 34 12.
  for (TKUINT uiLoop = 0; uiLoop < uiBytes; uiLoop++) {
    pucOut[uiLoop] = static_cast<TKBYTE>(ui64Value >> (8 * uiLoop));
  }
}
TKUINT64 getLE(const TKBYTE *pucIn, TKUINT uiBytes) {
  TKUINT64 ui64Value = 0;
  // Starts at the last byte, the most significant one, and shifts it up as the lower ones join: 34
  // 12 gives 0x12, then 0x1234. The result does not depend on the host's byte order.
  for (TKUINT uiLoop = uiBytes; uiLoop > 0; uiLoop--) {
    ui64Value = (ui64Value << 8) | pucIn[uiLoop - 1];
  }
  return ui64Value;
}

// Offsets of the fixed header.
enum : TKUINT {
  // Byte 0 is the 0xFF marker, so the fields begin at 1. Each offset is the one before plus that
  // field's width, and the flag word's four bytes at 90 end the header at 94. A change here also
  // touches the widths counted in ambNodeHeaderToBuf.
  FH_TYPE = 1,
  FH_DOCUMENT_ID = 2,
  FH_PARENT_ID = 10,
  FH_NAME_ID = 18,
  FH_PREFIX_ID = 22,
  FH_META_VALUE = 26,
  FH_PREV_SIB_ID = 34,
  FH_NEXT_SIB_ID = 42,
  FH_FIRST_CHILD_ID = 50,
  FH_LAST_CHILD_ID = 58,
  FH_DATA_CHILD_COUNT = 66,
  FH_CHILD_ELM_COUNT = 70,
  FH_DATA_LENGTH = 74,
  FH_ENC_DEF_ID = 78,
  FH_ANNOTATION_ID = 82,
  FH_FLAGS = 90
};

// The node type takes bits 0 to 3 and the data type bits 4 to 6, so node type 1 with data type 2
// gives 0x21. Bit 7 stays clear for the compact writer, which uses it to mark a node that has a
// value.
inline TKBYTE typeByte(const F_NODE_INFO *pNodeInfo) {
  return static_cast<TKBYTE>((static_cast<TKUINT>(pNodeInfo->eNodeType) & 0x0F) |
                             ((pNodeInfo->ui64DataType & 0x07) << 4));
}

// The flag word bits that come from the node itself (not from which fields
// are present).
TKUINT nodeStorageFlags(const F_NODE_INFO *pNodeInfo, TKUINT uiNodeFlags, TKUINT uiAttrCount) {
  TKUINT uiFlags = 0;
  if (uiNodeFlags & NODE_READ_ONLY) {
    uiFlags |= NSF_READ_ONLY;
  }
  if (uiNodeFlags & NODE_CANNOT_DELETE) {
    uiFlags |= NSF_CANNOT_DELETE;
  }
  if (uiNodeFlags & NODE_MODE_FLAG_4) {
    uiFlags |= NSF_MODE_FLAG_4;
  }
  // Set from the node flag alone, so an element in this mode with no child elements yet still
  // carries the bit. The compact header then stores a count of 0, which the reader expects
  // whenever the bit is set.
  if (uiNodeFlags & NODE_UNIQUE_CHILD_ELMS) {
    uiFlags |= NSF_HAVE_CELM_LIST;
  }
  if (uiNodeFlags & NODE_NAMESPACE_DECL) {
    uiFlags |= NSF_NAMESPACE_DECL;
  }
  if (uiAttrCount) {
    uiFlags |= NSF_HAVE_ATTR_LIST;
  }
  // Without a value there is nothing to decrypt: the definition is dropped.
  if (pNodeInfo->ui64DataLength && pNodeInfo->ui64EncDefId) {
    uiFlags |= NSF_ENCRYPTED;
  }
  return uiFlags;
}

// Items 1-36 of the statistics record, in order.
AMBX_NODE_INFO_ITEM AMBX_NODE_INFO::*const kNodeInfoItems[36] = {
    &AMBX_NODE_INFO::headerSize,     &AMBX_NODE_INFO::nodeAndDataType,
    &AMBX_NODE_INFO::flags,          &AMBX_NODE_INFO::nameId,
    &AMBX_NODE_INFO::prefixId,       &AMBX_NODE_INFO::baseId,
    &AMBX_NODE_INFO::documentId,     &AMBX_NODE_INFO::parentId,
    &AMBX_NODE_INFO::prevSibId,      &AMBX_NODE_INFO::nextSibId,
    &AMBX_NODE_INFO::firstChildId,   &AMBX_NODE_INFO::lastChildId,
    &AMBX_NODE_INFO::childElmCount,  &AMBX_NODE_INFO::dataChildCount,
    &AMBX_NODE_INFO::attrCount,      &AMBX_NODE_INFO::attrBaseId,
    &AMBX_NODE_INFO::attrFlags,      &AMBX_NODE_INFO::attrPayloadLen,
    &AMBX_NODE_INFO::annotationId,   &AMBX_NODE_INFO::metaValue,
    &AMBX_NODE_INFO::encDefId,       &AMBX_NODE_INFO::dataLength,
    &AMBX_NODE_INFO::childElmNameId, &AMBX_NODE_INFO::childElmNodeId,
    &AMBX_NODE_INFO::encIV,          &AMBX_NODE_INFO::encPadding,
    &AMBX_NODE_INFO::totalOverhead,  &AMBX_NODE_INFO::noDataValue,
    &AMBX_NODE_INFO::stringValue,    &AMBX_NODE_INFO::numericValue,
    &AMBX_NODE_INFO::binaryValue,    &AMBX_NODE_INFO::attributeNode,
    &AMBX_NODE_INFO::elementNode,    &AMBX_NODE_INFO::dataNode,
    &AMBX_NODE_INFO::commentNode,    &AMBX_NODE_INFO::otherNode};

// Needs at least NODE_FIXED_HEADER_SIZE bytes at pucBuf, or null to run the checks alone. Nothing
// is written unless every narrow field fits.
RCODE writeFixedHeader(const F_NODE_INFO *pNodeInfo, TKUINT uiFlags, TKBYTE *pucBuf) {
  // Follows the flag, so a definition without a value is stored as 0. Left in place it would make
  // checkHeader refuse the record when it is read back.
  const TKUINT64 ui64EncDefId = (uiFlags & NSF_ENCRYPTED) ? pNodeInfo->ui64EncDefId : 0;
  const TKUINT64 ui64Narrow[] = {pNodeInfo->ui64NameId,         pNodeInfo->ui64PrefixId,
                                 pNodeInfo->ui64DataChildCount, pNodeInfo->ui64ChildElmCount,
                                 pNodeInfo->ui64DataLength,     ui64EncDefId};
  // These six fields have four bytes each, and putLE would cut a larger value silently. A length
  // of 0x100000000 would be stored as 0, so it is refused here instead.
  for (TKUINT64 ui64Value : ui64Narrow) {
    if (ui64Value > 0xFFFFFFFFULL) {
      return TK_ERR_NUM_OVERFLOW;
    }
  }
  // Placed after the range check so that a counting run fails for the same nodes as a real write.
  if (!pucBuf) {
    return TK_OK;
  }
  // The compact form has its length in this byte. That length is bounded by the 140-byte work
  // area, so it cannot be 0xFF and the first byte is enough to tell the two forms apart.
  pucBuf[0] = 0xFF;
  pucBuf[FH_TYPE] = typeByte(pNodeInfo);
  putLE(pucBuf + FH_DOCUMENT_ID, pNodeInfo->ui64DocumentId, 8);
  putLE(pucBuf + FH_PARENT_ID, pNodeInfo->ui64ParentId, 8);
  putLE(pucBuf + FH_NAME_ID, pNodeInfo->ui64NameId, 4);
  putLE(pucBuf + FH_PREFIX_ID, pNodeInfo->ui64PrefixId, 4);
  putLE(pucBuf + FH_META_VALUE, pNodeInfo->ui64MetaValue, 8);
  putLE(pucBuf + FH_PREV_SIB_ID, pNodeInfo->ui64PrevSibId, 8);
  putLE(pucBuf + FH_NEXT_SIB_ID, pNodeInfo->ui64NextSibId, 8);
  putLE(pucBuf + FH_FIRST_CHILD_ID, pNodeInfo->ui64FirstChildId, 8);
  putLE(pucBuf + FH_LAST_CHILD_ID, pNodeInfo->ui64LastChildId, 8);
  putLE(pucBuf + FH_DATA_CHILD_COUNT, pNodeInfo->ui64DataChildCount, 4);
  putLE(pucBuf + FH_CHILD_ELM_COUNT, pNodeInfo->ui64ChildElmCount, 4);
  putLE(pucBuf + FH_DATA_LENGTH, pNodeInfo->ui64DataLength, 4);
  putLE(pucBuf + FH_ENC_DEF_ID, ui64EncDefId, 4);
  putLE(pucBuf + FH_ANNOTATION_ID, pNodeInfo->ui64AnnotationId, 8);
  putLE(pucBuf + FH_FLAGS, uiFlags & FIXED_FORM_FLAGS, 4);
  return TK_OK;
}

// Writes a SEN at *ppucOut: the one- to three-byte forms that ids, deltas
// and counts nearly always take are written here, the rest by the general
// encoder.
inline void putSEN(TKUINT64 ui64Value, TKBYTE **ppucOut) {
  TKBYTE *pucOut = *ppucOut;
  // The leading bits of the first byte give the length. Below 0x80 the value is its own single
  // byte, which is what lets the readers take such a byte without decoding it.
  if (ui64Value < 0x80) {
    pucOut[0] = static_cast<TKBYTE>(ui64Value);
    *ppucOut = pucOut + 1;
  } else if (ui64Value < 0x4000) {
    // Fourteen bits of value: six beside the 10 prefix, eight in the next byte. 300 is 0x12C and
    // becomes 81 2C.
    pucOut[0] = static_cast<TKBYTE>(0x80 | (ui64Value >> 8));
    pucOut[1] = static_cast<TKBYTE>(ui64Value);
    *ppucOut = pucOut + 2;
  } else if (ui64Value < 0x200000) {
    // Twenty-one bits of value: five beside the 110 prefix, then two whole bytes. 0x12345 becomes
    // C1 23 45.
    pucOut[0] = static_cast<TKBYTE>(0xC0 | (ui64Value >> 16));
    pucOut[1] = static_cast<TKBYTE>(ui64Value >> 8);
    pucOut[2] = static_cast<TKBYTE>(ui64Value);
    *ppucOut = pucOut + 3;
  } else {
    f_encodeSEN(ui64Value, ppucOut, static_cast<TKUINT>(0));
  }
}

// The length of a SEN, the one-byte form without a call.
inline TKUINT senLen(TKUINT64 ui64Value) {
  return ui64Value < 0x80 ? 1 : f_getSENByteCount(ui64Value);
}

// Builds the header in a work area, because its length and flag word are known only at the end,
// and copies it out once it fits. On overflow the caller's buffer, length and statistics are left
// untouched. A null pucBuf gives the length and statistics alone.
RCODE writeCompactHeader(const F_NODE_INFO *pNodeInfo, TKUINT uiNodeFlags, TKUINT uiFlags,
                         TKBYTE *pucBuf, TKUINT *puiHeaderLen, AMBX_NODE_INFO *pStats) {
  TKBYTE ucWork[COMPACT_WORK_SIZE];
  // The two bytes skipped are the length byte, filled in last, and the type byte.
  TKBYTE *pucOut = ucWork + 2;
  // Each field stored, with its statistics item, counted once the header
  // is known to fit; only a caller that wants the statistics pays for the
  // record.
  struct {
    TKUINT uiItem;
    TKUINT64 ui64Value;
  } counted[16];
  TKUINT uiCounted = 0;
  // The second argument is the 1-based item number of kNodeInfoItems. The calls below fix the
  // stored order, and decodeCompactHeader must take the fields in exactly the same order, since
  // nothing in the record names them.
  auto put = [&](TKUINT64 ui64Value, TKUINT uiItem) {
    putSEN(ui64Value, &pucOut);
    if (pStats) {
      counted[uiCounted++] = {uiItem, ui64Value};
    }
  };
  const TKUINT64 ui64NodeId = pNodeInfo->ui64NodeId;
  const TKUINT64 ui64DocId = pNodeInfo->ui64DocumentId;
  const TKUINT64 ui64ParentId = pNodeInfo->ui64ParentId;
  const TKUINT64 ui64PrevSibId = pNodeInfo->ui64PrevSibId;
  const TKUINT64 ui64NextSibId = pNodeInfo->ui64NextSibId;
  const TKUINT64 ui64FirstChildId = pNodeInfo->ui64FirstChildId;
  const TKUINT64 ui64LastChildId = pNodeInfo->ui64LastChildId;
  const TKUINT64 ui64AnnotationId = pNodeInfo->ui64AnnotationId;

  // Every link is stored as a delta from the smallest id around the node.
  TKUINT64 ui64Base = ui64NodeId < ui64DocId ? ui64NodeId : ui64DocId;
  // The node's own id is already part of the base: it stands in for a missing parent or sibling
  // below, and its delta must not go below zero either.
  const TKUINT64 ui64Links[] = {ui64ParentId,     ui64PrevSibId,   ui64NextSibId,
                                ui64FirstChildId, ui64LastChildId, ui64AnnotationId};
  // Zero means no link and is passed over, otherwise it would become the base and every delta a
  // full id. Node 105 in document 100 with parent 100, no previous sibling and next sibling 110
  // has base 100 and stores the deltas 0, 5 and 10.
  for (TKUINT64 ui64Link : ui64Links) {
    if (ui64Link && ui64Link < ui64Base) {
      ui64Base = ui64Link;
    }
  }

  // Bit 7 tells the reader that a value follows even when its length is not stored; it then works
  // the length out from the entry's.
  ucWork[1] = static_cast<TKBYTE>(typeByte(pNodeInfo) | (pNodeInfo->ui64DataLength ? 0x80 : 0));
  put(ui64DocId, 7);
  // The reader starts with the document id as base, so the base is stored only when some id lies
  // below it.
  if (ui64Base != ui64DocId) {
    put(ui64Base, 6);
    uiFlags |= NSF_HAVE_BASE_ID;
  }
  // A link back to the node itself stands for none.
  const TKUINT64 ui64Parent = ui64ParentId ? ui64ParentId : ui64NodeId;
  put(ui64Parent - ui64Base, 8);
  put(pNodeInfo->ui64NameId, 4);
  if (pNodeInfo->ui64PrefixId) {
    put(pNodeInfo->ui64PrefixId, 5);
    uiFlags |= NSF_HAVE_PREFIX;
  }
  if (pNodeInfo->ui64MetaValue) {
    put(pNodeInfo->ui64MetaValue, 20);
    uiFlags |= NSF_HAVE_META_VALUE;
  }
  // One bit covers both siblings, so if either exists both are written, the missing one as the
  // node's own id.
  if (ui64PrevSibId || ui64NextSibId) {
    const TKUINT64 ui64Prev = ui64PrevSibId ? ui64PrevSibId : ui64NodeId;
    const TKUINT64 ui64Next = ui64NextSibId ? ui64NextSibId : ui64NodeId;
    put(ui64Prev - ui64Base, 9);
    put(ui64Next - ui64Base, 10);
    uiFlags |= NSF_HAVE_SIBLINGS;
  }
  if (ui64FirstChildId) {
    put(ui64FirstChildId - ui64Base, 11);
    put(ui64LastChildId - ui64Base, 12);
    uiFlags |= NSF_HAVE_CHILDREN;
    if (pNodeInfo->ui64DataChildCount) {
      put(pNodeInfo->ui64DataChildCount, 14);
      uiFlags |= NSF_HAVE_DATA_CHILD_COUNT;
    }
  }
  // Tests the same node flag that set NSF_HAVE_CELM_LIST, the bit the reader goes by. The two
  // conditions must stay equal, or every field after this one would be read out of step.
  if (uiNodeFlags & NODE_UNIQUE_CHILD_ELMS) {
    put(pNodeInfo->ui64ChildElmCount, 13);
  }
  // nodeStorageFlags sets this bit only when both the value and the definition are present, so the
  // id written here is not zero.
  if (uiFlags & NSF_ENCRYPTED) {
    put(pNodeInfo->ui64EncDefId, 21);
  }
  if (ui64AnnotationId) {
    put(ui64AnnotationId - ui64Base, 19);
    uiFlags |= NSF_HAVE_ANNOTATION;
  }
  // The value's length is implied by the entry's length unless something
  // lies between the header and the value.
  if (pNodeInfo->ui64DataLength &&
      (uiFlags & (NSF_ENCRYPTED | NSF_HAVE_CELM_LIST | NSF_HAVE_ATTR_LIST))) {
    put(pNodeInfo->ui64DataLength, 22);
    uiFlags |= NSF_HAVE_DATA_LEN;
  }
  // The flag word goes last, its bytes reversed, so that the byte giving
  // its length is the header's last byte.
  TKBYTE ucFlagSEN[9];
  TKBYTE *pucFlagSEN = ucFlagSEN;
  // Has to come after the last put, because the fields above add their presence bits as they are
  // written. Flags of 0x12C encode as 81 2C and are stored as 2C 81; the reader sees 81 at the end
  // and knows the word is two bytes long.
  putSEN(uiFlags, &pucFlagSEN);
  for (TKBYTE *pucFlag = pucFlagSEN; pucFlag > ucFlagSEN;) {
    *pucOut++ = *--pucFlag;
  }

  const TKUINT uiHeaderLen = static_cast<TKUINT>(pucOut - ucWork);
  // The work area is sized for the longest header that can be built, so the limit can be tested
  // here once instead of at every field.
  if (uiHeaderLen > NODE_MAX_COMPACT_HEADER_SIZE) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  ucWork[0] = static_cast<TKBYTE>(uiHeaderLen);
  if (pucBuf) {
    memcpy(pucBuf, ucWork, uiHeaderLen);
  }
  *puiHeaderLen = uiHeaderLen;
  // Reached only when the header fits, so a node that fails leaves no partial counts behind.
  if (pStats) {
    // The length byte and the type byte, then every field as stored; the
    // total is the header's length.
    TKUINT uiTotal = 2;
    pStats->headerSize.ui64Count++;
    pStats->headerSize.ui64Bytes++;
    pStats->nodeAndDataType.ui64Count++;
    pStats->nodeAndDataType.ui64Bytes++;
    for (TKUINT uiLoop = 0; uiLoop < uiCounted; uiLoop++) {
      ambAddInfoSenLen(ambNodeInfoItem(pStats, counted[uiLoop].uiItem), counted[uiLoop].ui64Value,
                       &uiTotal);
    }
    // The flag word does not go through put, as its value was not final then, and is counted here
    // as item 3.
    ambAddInfoSenLen(ambNodeInfoItem(pStats, 3), uiFlags, &uiTotal);
  }
  return TK_OK;
}

// The checks both header forms share.
RCODE checkHeader(const F_NODE_INFO *pNodeInfo, TKUINT uiFlags) {
  // The type has four bits in the record, so a damaged one can hold a number outside the known
  // node types.
  const TKUINT uiType = static_cast<TKUINT>(pNodeInfo->eNodeType);
  if (uiType == INVALID_NODE || uiType > PROCESSING_INSTRUCTION_NODE) {
    return TK_ERR_DATA_ERROR;
  }
  // Child-element lists and their counts belong to elements; a record of another type that claims
  // either is damaged.
  if (uiType != ELEMENT_NODE && ((uiFlags & NSF_HAVE_CELM_LIST) || pNodeInfo->ui64ChildElmCount)) {
    return TK_ERR_DATA_ERROR;
  }
  // Child elements are children, so a count above zero without a first child contradicts itself.
  if (pNodeInfo->ui64ChildElmCount && !pNodeInfo->ui64FirstChildId) {
    return TK_ERR_DATA_ERROR;
  }
  // Both writers drop the definition of a node without a value, so finding one without the other
  // means a damaged record.
  if (pNodeInfo->ui64EncDefId && !pNodeInfo->ui64DataLength) {
    return TK_ERR_DATA_ERROR;
  }
  return TK_OK;
}

// A whole fixed header (its first byte included) in ucHdr.
void decodeFixedHeader(const TKBYTE *ucHdr, F_NODE_INFO *pNodeInfo, TKUINT *puiFlags) {
  // Bit 7 is masked off: it has no meaning in this form, which stores the value's length in a
  // field of its own.
  pNodeInfo->eNodeType = static_cast<eDomNodeType>(ucHdr[FH_TYPE] & 0x0F);
  pNodeInfo->ui64DataType = (ucHdr[FH_TYPE] >> 4) & 0x07;
  pNodeInfo->ui64DocumentId = getLE(ucHdr + FH_DOCUMENT_ID, 8);
  pNodeInfo->ui64ParentId = getLE(ucHdr + FH_PARENT_ID, 8);
  pNodeInfo->ui64NameId = getLE(ucHdr + FH_NAME_ID, 4);
  pNodeInfo->ui64PrefixId = getLE(ucHdr + FH_PREFIX_ID, 4);
  pNodeInfo->ui64MetaValue = getLE(ucHdr + FH_META_VALUE, 8);
  pNodeInfo->ui64PrevSibId = getLE(ucHdr + FH_PREV_SIB_ID, 8);
  pNodeInfo->ui64NextSibId = getLE(ucHdr + FH_NEXT_SIB_ID, 8);
  pNodeInfo->ui64FirstChildId = getLE(ucHdr + FH_FIRST_CHILD_ID, 8);
  pNodeInfo->ui64LastChildId = getLE(ucHdr + FH_LAST_CHILD_ID, 8);
  pNodeInfo->ui64DataChildCount = getLE(ucHdr + FH_DATA_CHILD_COUNT, 4);
  pNodeInfo->ui64ChildElmCount = getLE(ucHdr + FH_CHILD_ELM_COUNT, 4);
  pNodeInfo->ui64DataLength = getLE(ucHdr + FH_DATA_LENGTH, 4);
  pNodeInfo->ui64EncDefId = getLE(ucHdr + FH_ENC_DEF_ID, 4);
  pNodeInfo->ui64AnnotationId = getLE(ucHdr + FH_ANNOTATION_ID, 8);
  *puiFlags = static_cast<TKUINT>(getLE(ucHdr + FH_FLAGS, 4));
}

RCODE readFixedHeader(IF_IStream *pIStream, F_NODE_INFO *pNodeInfo, TKUINT *puiFlags) {
  TKBYTE ucHdr[NODE_FIXED_HEADER_SIZE];
  // The caller has already taken the first byte from the stream to choose the form. Reading into
  // position 1 keeps the FH_ offsets right; position 0 stays unset, and decodeFixedHeader does not
  // look at it.
  RCODE rc = ambReadFromStream(pIStream, ucHdr + 1, NODE_FIXED_HEADER_SIZE - 1, nullptr);
  if (rc != TK_OK) {
    return rc;
  }
  decodeFixedHeader(ucHdr, pNodeInfo, puiFlags);
  return TK_OK;
}

// The lower bound keeps the decoder's look at the last byte and its subtraction of the two leading
// bytes in range; the upper bound is the size of the stream reader's buffer.
bool compactHeaderLenOk(TKUINT uiHeaderLen) {
  return uiHeaderLen >= MIN_COMPACT_HEADER_SIZE && uiHeaderLen <= NODE_MAX_COMPACT_HEADER_SIZE;
}

// A whole compact header of uiHeaderLen bytes (a length compactHeaderLenOk
// passes; its length byte included) in ucHdr.
RCODE decodeCompactHeader(const TKBYTE *ucHdr, TKUINT uiHeaderLen, TKUINT64 ui64EntryLen,
                          F_NODE_INFO *pNodeInfo, TKUINT *puiFlags) {
  // The flag word, gathered backward from the header's last byte; it may
  // not reach into the two leading bytes.
  const TKUINT uiFlagLen = f_getSENLength(ucHdr[uiHeaderLen - 1]);
  // Cannot wrap, since the caller has made sure of at least six bytes.
  if (uiFlagLen > uiHeaderLen - 2) {
    return TK_ERR_DATA_ERROR;
  }
  // A one-byte flag word is its own value, so the reversal and decoding below are needed only for
  // longer ones.
  TKUINT64 ui64Flags = ucHdr[uiHeaderLen - 1];
  if (uiFlagLen > 1) {
    TKBYTE ucFlagSEN[9];
    // Turns the bytes back into SEN order: 2C 81 at the end of the header becomes 81 2C, which
    // decodes to 0x12C.
    for (TKUINT uiLoop = 0; uiLoop < uiFlagLen; uiLoop++) {
      ucFlagSEN[uiLoop] = ucHdr[uiHeaderLen - 1 - uiLoop];
    }
    const TKBYTE *pucFlagSEN = ucFlagSEN;
    // Flags are kept in 32 bits; a larger number is refused, as the cast below would lose its
    // upper bits.
    if (f_decodeSEN64(&pucFlagSEN, ucFlagSEN + uiFlagLen, &ui64Flags) != TK_OK ||
        ui64Flags > 0xFFFFFFFFULL) {
      return TK_ERR_DATA_ERROR;
    }
  }
  const TKUINT uiFlags = static_cast<TKUINT>(ui64Flags);

  const TKBYTE ucType = ucHdr[1];
  pNodeInfo->eNodeType = static_cast<eDomNodeType>(ucType & 0x0F);
  pNodeInfo->ui64DataType = (ucType >> 4) & 0x07;

  const TKBYTE *pucCur = ucHdr + 2;
  // The fields end where the flag word begins, so a damaged field cannot run on into it.
  const TKBYTE *pucEnd = ucHdr + uiHeaderLen - uiFlagLen;
  bool bOk = true;
  // A failure is remembered: once one field fails, every later call gives 0 and reads nothing. The
  // fields can therefore be taken one after another with a single check at the end, and values
  // stored after a failure carry no meaning.
  auto next = [&](TKUINT64 *pui64Value) {
    // Most fields are one byte.
    if (bOk && pucCur < pucEnd && *pucCur < 0x80) {
      *pui64Value = *pucCur++;
      return;
    }
    if (bOk && f_decodeSEN64(&pucCur, pucEnd, pui64Value) != TK_OK) {
      bOk = false;
    }
    if (!bOk) {
      *pui64Value = 0;
    }
  };
  // The caller sets the node id beforehand, as it is not in the record and is needed to recognise
  // missing links. It must also have zeroed the other fields, since those without a presence bit
  // are not written here.
  const TKUINT64 ui64NodeId = pNodeInfo->ui64NodeId;
  TKUINT64 ui64Delta;
  next(&pNodeInfo->ui64DocumentId);
  // The base stays the document id unless the header carries its own, the counterpart of the
  // writer leaving out an equal one.
  TKUINT64 ui64Base = pNodeInfo->ui64DocumentId;
  if (uiFlags & NSF_HAVE_BASE_ID) {
    next(&ui64Base);
  }
  auto selfMeansNone = [&](TKUINT64 ui64Id) { return ui64Id == ui64NodeId ? 0 : ui64Id; };
  next(&ui64Delta);
  pNodeInfo->ui64ParentId = selfMeansNone(ui64Base + ui64Delta);
  next(&pNodeInfo->ui64NameId);
  if (uiFlags & NSF_HAVE_PREFIX) {
    next(&pNodeInfo->ui64PrefixId);
  }
  if (uiFlags & NSF_HAVE_META_VALUE) {
    next(&pNodeInfo->ui64MetaValue);
  }
  if (uiFlags & NSF_HAVE_SIBLINGS) {
    next(&ui64Delta);
    pNodeInfo->ui64PrevSibId = selfMeansNone(ui64Base + ui64Delta);
    next(&ui64Delta);
    pNodeInfo->ui64NextSibId = selfMeansNone(ui64Base + ui64Delta);
  }
  // The child links are taken without selfMeansNone, because the writer leaves both out when there
  // is no first child.
  if (uiFlags & NSF_HAVE_CHILDREN) {
    next(&ui64Delta);
    pNodeInfo->ui64FirstChildId = ui64Base + ui64Delta;
    next(&ui64Delta);
    pNodeInfo->ui64LastChildId = ui64Base + ui64Delta;
  }
  if (uiFlags & NSF_HAVE_DATA_CHILD_COUNT) {
    next(&pNodeInfo->ui64DataChildCount);
  }
  if (uiFlags & NSF_HAVE_CELM_LIST) {
    next(&pNodeInfo->ui64ChildElmCount);
  }
  if (uiFlags & NSF_ENCRYPTED) {
    next(&pNodeInfo->ui64EncDefId);
  }
  if (uiFlags & NSF_HAVE_ANNOTATION) {
    next(&ui64Delta);
    pNodeInfo->ui64AnnotationId = ui64Base + ui64Delta;
  }
  if (uiFlags & NSF_HAVE_DATA_LEN) {
    next(&pNodeInfo->ui64DataLength);
  } else if (ucType & 0x80) {
    // Nothing lies between header and value in this case, so the value is the rest of the entry:
    // 50 bytes with a 12-byte header leave 38. Both callers have checked that the header is no
    // longer than the entry, so this does not wrap.
    pNodeInfo->ui64DataLength = ui64EntryLen - uiHeaderLen;
  }
  // The flagged fields must use up the bytes exactly. Bytes left over mean that the flag word and
  // the fields disagree, even if each number decoded.
  if (!bOk || pucCur != pucEnd) {
    return TK_ERR_DATA_ERROR;
  }
  *puiFlags = uiFlags;
  return TK_OK;
}

RCODE readCompactHeader(IF_IStream *pIStream, TKUINT uiHeaderLen, TKUINT64 ui64EntryLen,
                        F_NODE_INFO *pNodeInfo, TKUINT *puiFlags) {
  TKBYTE ucHdr[NODE_MAX_COMPACT_HEADER_SIZE];
  RCODE rc;

  // Tested before the read, because the length comes from the record: 0 would make the byte count
  // below wrap, and one above the limit would overrun ucHdr.
  if (!compactHeaderLenOk(uiHeaderLen)) {
    return TK_ERR_DATA_ERROR;
  }
  if ((rc = ambReadFromStream(pIStream, ucHdr + 1, uiHeaderLen - 1, nullptr)) != TK_OK) {
    return rc;
  }
  ucHdr[0] = static_cast<TKBYTE>(uiHeaderLen);
  return decodeCompactHeader(ucHdr, uiHeaderLen, ui64EntryLen, pNodeInfo, puiFlags);
}

// Reads SEN numbers and bytes of an entry from a stream without passing
// the entry's end.
class StreamEntryReader {
public:
  // The count of bytes left belongs to the caller, who also tests it between reads. It must hold
  // its starting value before the first read, though not yet when the reader is made.
  StreamEntryReader(IF_IStream *pIStream, TKUINT64 *pui64BytesLeft)
      : m_pIStream(pIStream), m_pui64BytesLeft(pui64BytesLeft) {}

  // The first byte gives the number's full length, so the rest can be held against the bytes left
  // before it is read. A number cut off by the entry's end is a data error, even if the stream has
  // more bytes.
  RCODE readSEN(TKUINT64 *pui64Value) {
    TKBYTE ucSEN[9];
    RCODE rc;
    if (!*m_pui64BytesLeft) {
      return TK_ERR_DATA_ERROR;
    }
    if ((rc = readRaw(ucSEN, 1)) != TK_OK) {
      return rc;
    }
    const TKUINT uiSENLen = f_getSENLength(ucSEN[0]);
    if (uiSENLen - 1 > *m_pui64BytesLeft) {
      return TK_ERR_DATA_ERROR;
    }
    if ((rc = readRaw(ucSEN + 1, uiSENLen - 1)) != TK_OK) {
      return rc;
    }
    const TKBYTE *pucSEN = ucSEN;
    return f_decodeSEN64(&pucSEN, ucSEN + uiSENLen, pui64Value) == TK_OK ? TK_OK
                                                                         : TK_ERR_DATA_ERROR;
  }

  // The length is compared as 64 bits before the cast below narrows it.
  RCODE readBytes(TKBYTE *pucDest, TKUINT64 ui64Len) {
    if (ui64Len > *m_pui64BytesLeft) {
      return TK_ERR_DATA_ERROR;
    }
    return readRaw(pucDest, static_cast<TKUINT>(ui64Len));
  }

private:
  RCODE readRaw(TKBYTE *pucDest, TKUINT uiLen) {
    RCODE rc = ambReadFromStream(m_pIStream, pucDest, uiLen, nullptr);
    // The count goes down only for a read that succeeded.
    if (rc == TK_OK) {
      *m_pui64BytesLeft -= uiLen;
    }
    // The entry's length promised these bytes, so a stream that ends before them means a damaged
    // record and not an ordinary end of data.
    return rc == TK_ERR_EOF ? TK_ERR_DATA_ERROR : rc;
  }

  IF_IStream *m_pIStream;
  TKUINT64 *m_pui64BytesLeft;
};

// The same over the entry's bytes in memory: the bytes from the cursor on
// are exactly the bytes left, so the bounds are the stream reader's and
// its end of data is the end of the bytes.
class BytesEntryReader {
public:
  BytesEntryReader(const TKBYTE *pucCursor, TKUINT64 *pui64BytesLeft)
      : m_pucCursor(pucCursor), m_pui64BytesLeft(pui64BytesLeft) {}

  RCODE readSEN(TKUINT64 *pui64Value) {
    // The cursor and the bytes left move together, and only after the number has decoded; on
    // failure both stay where they were.
    const TKUINT64 ui64Left = *m_pui64BytesLeft;
    if (!ui64Left) {
      return TK_ERR_DATA_ERROR;
    }
    const TKBYTE ucFirst = *m_pucCursor;
    if (ucFirst < 0x80) {
      // Most numbers of a record (deltas, flags, short lengths) are one
      // byte.
      *pui64Value = ucFirst;
      m_pucCursor++;
      *m_pui64BytesLeft = ui64Left - 1;
      return TK_OK;
    }
    const TKUINT uiSENLen = f_getSENLength(ucFirst);
    // The whole number must lie within the entry before the decoder is given its bytes.
    if (uiSENLen > ui64Left) {
      return TK_ERR_DATA_ERROR;
    }
    const TKBYTE *pucSEN = m_pucCursor;
    if (f_decodeSEN64(&pucSEN, m_pucCursor + uiSENLen, pui64Value) != TK_OK) {
      return TK_ERR_DATA_ERROR;
    }
    m_pucCursor += uiSENLen;
    *m_pui64BytesLeft = ui64Left - uiSENLen;
    return TK_OK;
  }

  RCODE readBytes(TKBYTE *pucDest, TKUINT64 ui64Len) {
    // The only bound on the copy. It holds as long as the count starts as the exact number of
    // bytes behind the cursor.
    if (ui64Len > *m_pui64BytesLeft) {
      return TK_ERR_DATA_ERROR;
    }
    memcpy(pucDest, m_pucCursor, static_cast<size_t>(ui64Len));
    m_pucCursor += ui64Len;
    *m_pui64BytesLeft -= ui64Len;
    return TK_OK;
  }

private:
  const TKBYTE *m_pucCursor;
  TKUINT64 *m_pui64BytesLeft;
};

// The field checks of a read header: those of both forms, and the compact
// form's children bit for a child-element count.
RCODE checkReadHeader(const F_NODE_INFO *pNodeInfo, TKUINT uiFlags, bool bFixed) {
  RCODE rc = checkHeader(pNodeInfo, uiFlags);
  if (rc == TK_OK && !bFixed && pNodeInfo->ui64ChildElmCount && !(uiFlags & NSF_HAVE_CHILDREN)) {
    rc = TK_ERR_DATA_ERROR;
  }
  return rc;
}

// Reads uiCount child-element entries; see ambReadChildElmList.
template <class Reader>
RCODE readChildElms(Reader &reader, TKUINT64 ui64NodeId, TKUINT64 ui64Count,
                    TKUINT64 *pui64BytesLeft, F_CHILD_ELM *pChildElms) {
  RCODE rc;
  // The count comes from the record. Testing it here also covers ambReadChildElmList, which calls
  // in directly; pChildElms must have room for ui64Count entries.
  if ((rc = ambCheckEntryCount(ui64Count, *pui64BytesLeft)) != TK_OK) {
    return rc;
  }
  TKUINT64 ui64Name = 0;
  for (TKUINT64 ui64Loop = 0; ui64Loop < ui64Count; ui64Loop++) {
    TKUINT64 ui64NameDelta;
    TKUINT64 ui64IdDelta;
    if ((rc = reader.readSEN(&ui64NameDelta)) != TK_OK ||
        (rc = reader.readSEN(&ui64IdDelta)) != TK_OK) {
      return rc;
    }
    // Names are stored as steps from the entry before, node ids as distances from the parent's id.
    // Names 5, 7 and 12 are stored as 5, 2 and 5, so the entries can only be read from the start.
    ui64Name += ui64NameDelta;
    pChildElms[ui64Loop].ui64NameId = ui64Name;
    pChildElms[ui64Loop].ui64NodeId = ui64NodeId + ui64IdDelta;
  }
  return TK_OK;
}

// Reads an attribute list; see ambImportAttributeList.
template <class Reader>
RCODE importAttrs(Reader &reader, IF_AttrTypeLookup *pLookup, IF_NodeRecordSink *pSink,
                  TKUINT64 *pui64BytesLeft) {
  TKUINT64 ui64Count;
  TKUINT64 ui64FirstNameId;
  RCODE rc;

  // An empty list is the single number 0, with no first name id after it, and the sink is not
  // called at all.
  if ((rc = reader.readSEN(&ui64Count)) != TK_OK || !ui64Count) {
    return rc;
  }
  // The count is held against the bytes left before the sink is asked to make room, so a damaged
  // count cannot cause a huge allocation. A failure further on leaves the sink with the items
  // added up to then.
  if ((rc = reader.readSEN(&ui64FirstNameId)) != TK_OK ||
      (rc = ambCheckEntryCount(ui64Count, *pui64BytesLeft)) != TK_OK ||
      (rc = pSink->beginAttrItems(static_cast<TKUINT>(ui64Count))) != TK_OK) {
    return rc;
  }
  for (TKUINT64 ui64Loop = 0; ui64Loop < ui64Count; ui64Loop++) {
    // Cleared for each item, so that a field whose flag is missing reads as 0 and does not keep
    // the value of the item before.
    F_ATTR_ITEM item = {};
    TKUINT64 ui64Value;
    if ((rc = reader.readSEN(&ui64Value)) != TK_OK) {
      return rc;
    }
    // The distance is from the list's first name id, not from the item before as in the
    // child-element list: with a first id of 20, id 26 is stored as 6.
    item.uiNameId = static_cast<TKUINT>(ui64FirstNameId + ui64Value);
    if ((rc = reader.readSEN(&ui64Value)) != TK_OK) {
      return rc;
    }
    // One number holds the payload length in its low bits and the item's flags above them. The
    // optional fields follow in the order prefix, length, definition, decrypted length, as
    // ambWriteAttrItem writes them.
    const TKUINT uiItemFlags = static_cast<TKUINT>(ui64Value);
    if (uiItemFlags & ASF_READ_ONLY) {
      item.uiFlags |= NODE_READ_ONLY;
    }
    if (uiItemFlags & ASF_CANNOT_DELETE) {
      item.uiFlags |= NODE_CANNOT_DELETE;
    }
    if (uiItemFlags & ASF_HAVE_PREFIX) {
      if ((rc = reader.readSEN(&ui64Value)) != TK_OK) {
        return rc;
      }
      item.uiPrefixId = static_cast<TKUINT>(ui64Value);
    }
    TKUINT64 ui64PayloadLen = uiItemFlags & ASF_LENGTH_MASK;
    // A length field with all bits set is an escape: the true length follows as a number of its
    // own. A payload exactly as long as the mask is stored that way too.
    if (ui64PayloadLen == ASF_LENGTH_MASK && (rc = reader.readSEN(&ui64PayloadLen)) != TK_OK) {
      return rc;
    }
    if (uiItemFlags & ASF_ENCRYPTED) {
      if ((rc = reader.readSEN(&ui64Value)) != TK_OK) {
        return rc;
      }
      item.uiEncDefId = static_cast<TKUINT>(ui64Value);
      // The payload length counts the stored, encrypted bytes. The clear value can be shorter, so
      // its length is stored as well.
      if ((rc = reader.readSEN(&ui64Value)) != TK_OK) {
        return rc;
      }
      item.uiDecryptedLen = static_cast<TKUINT>(ui64Value);
    }
    // The payload must lie in the entry before any room is made for it.
    if (ui64PayloadLen > *pui64BytesLeft) {
      return TK_ERR_DATA_ERROR;
    }
    item.uiPayloadLen = static_cast<TKUINT>(ui64PayloadLen);
    // The data type is not part of the record. It comes from the lookup by name id, and a failure
    // there ends the import.
    if ((rc = pLookup->getAttrDataType(item.uiNameId, &item.uiDataType)) != TK_OK) {
      return rc;
    }
    // allocAttrPayload has to set pucPayload to at least uiPayloadLen bytes, as the next call
    // fills them. An empty value skips both steps and leaves the pointer null.
    if (item.uiPayloadLen) {
      if ((rc = pSink->allocAttrPayload(&item)) != TK_OK ||
          (rc = reader.readBytes(item.pucPayload, item.uiPayloadLen)) != TK_OK) {
        return rc;
      }
    }
    // The number is decoded ahead of time only when the payload is clear. For an encrypted one
    // ui64Number stays 0 and neither sign flag is set, so the payload must be decrypted first.
    if (item.uiDataType == NUMBER_DATA_TYPE && !item.uiEncDefId) {
      bool bNegative;
      if ((rc = ambStorageNumberToNumber(item.pucPayload, item.uiPayloadLen, &item.ui64Number,
                                         &bNegative)) != TK_OK) {
        return rc;
      }
      item.uiFlags |= bNegative ? NODE_NUMBER_NEGATIVE : NODE_NUMBER_NON_NEGATIVE;
    }
    // Called last, when the item is complete. The item is a local of this round, so its address is
    // good only for the duration of the call.
    if ((rc = pSink->addAttrItem(&item)) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

// The record's lists behind a header of uiHeaderLen bytes that has been
// read and checked; see ambReadNodeRecord.
template <class Reader>
RCODE readRecordLists(Reader &reader, TKUINT64 ui64NodeId, TKUINT64 ui64EntryLen,
                      TKUINT uiHeaderLen, TKUINT uiFlags, const F_NODE_INFO *pNodeInfo,
                      IF_AttrTypeLookup *pLookup, IF_NodeRecordSink *pSink,
                      TKUINT64 *pui64BytesLeft) {
  RCODE rc;
  // Done before the sink is touched, so a record with impossible links causes no allocation.
  if ((rc = ambCheckNodeLinks(pNodeInfo)) != TK_OK) {
    return rc;
  }
  *pui64BytesLeft = ui64EntryLen - uiHeaderLen;
  if ((uiFlags & NSF_HAVE_CELM_LIST) && pNodeInfo->ui64ChildElmCount) {
    F_CHILD_ELM *pChildElms;
    // Tested before the sink makes room for the list; the repeat inside readChildElms would come
    // too late for that.
    if ((rc = ambCheckEntryCount(pNodeInfo->ui64ChildElmCount, *pui64BytesLeft)) != TK_OK ||
        (rc = pSink->allocChildElmList(static_cast<TKUINT>(pNodeInfo->ui64ChildElmCount),
                                       &pChildElms)) != TK_OK ||
        (rc = readChildElms(reader, ui64NodeId, pNodeInfo->ui64ChildElmCount, pui64BytesLeft,
                            pChildElms)) != TK_OK) {
      return rc;
    }
  }
  // The attribute list comes after the child-element list, and since neither stores its size, the
  // first has to be read to find the second.
  if (uiFlags & NSF_HAVE_ATTR_LIST) {
    if (pNodeInfo->eNodeType != ELEMENT_NODE) {
      return TK_ERR_DATA_ERROR;
    }
    if ((rc = importAttrs(reader, pLookup, pSink, pui64BytesLeft)) != TK_OK) {
      return rc;
    }
  }
  // What remains now starts with the node's value. The value is not read here, only checked to
  // fit; the caller finds it through the bytes left.
  if (pNodeInfo->ui64DataLength > *pui64BytesLeft) {
    return TK_ERR_DATA_ERROR;
  }
  return TK_OK;
}

} // namespace

// ---------------------------------------------------------------------------
// Statistics items
// ---------------------------------------------------------------------------

AMBX_NODE_INFO_ITEM *ambNodeInfoItem(AMBX_NODE_INFO *pInfo, TKUINT uiItem) {
  // Items count from 1 to 36. The index is not checked, so 0 or 37 would read outside the table.
  return &(pInfo->*kNodeInfoItems[uiItem - 1]);
}

AMBX_NODE_INFO_ITEM *ambNodeInfoValueItem(AMBX_NODE_INFO *pInfo, TKUINT64 ui64DataType) {
  switch (ui64DataType) {
  case TEXT_DATA_TYPE:
    return &pInfo->stringValue;
  case NUMBER_DATA_TYPE:
    return &pInfo->numericValue;
  case BINARY_DATA_TYPE:
    return &pInfo->binaryValue;
  // Covers the no-value type as well as any number that is not one of the three above.
  default:
    return &pInfo->noDataValue;
  }
}

void ambAddInfoSenLen(AMBX_NODE_INFO_ITEM *pItem, TKUINT64 ui64Value, TKUINT *puiTotal) {
  // Measures the value's stored length without writing it, and adds it both to the item and to the
  // caller's running total, which the caller must have set first.
  const TKUINT uiLen = f_getSENByteCount(ui64Value);
  pItem->ui64Count++;
  pItem->ui64Bytes += uiLen;
  *puiTotal += uiLen;
}

RCODE ambNodeHeaderToBuf(const F_NODE_INFO *pNodeInfo, TKUINT uiNodeFlags, TKUINT uiAttrCount,
                         bool bFixedHeader, TKBYTE *pucBuf, TKUINT *puiHeaderLen,
                         AMBX_NODE_INFO *pStats) {
  // Node id 0 means no node throughout the links, so a node without an id cannot be stored.
  if (!pNodeInfo->ui64NodeId) {
    return TK_ERR_ILLEGAL_OP;
  }
  const TKUINT uiFlags = nodeStorageFlags(pNodeInfo, uiNodeFlags, uiAttrCount);
  if (bFixedHeader) {
    RCODE rc = writeFixedHeader(pNodeInfo, uiFlags, pucBuf);
    if (rc == TK_OK) {
      *puiHeaderLen = NODE_FIXED_HEADER_SIZE;
      if (pStats) {
        // Every field at its fixed width, whatever it holds: 94 bytes.
        static const TKUINT kWidths[][2] = {{1, 1},  {2, 1},  {7, 8},  {8, 8},  {20, 8}, {9, 8},
                                            {10, 8}, {11, 8}, {12, 8}, {19, 8}, {4, 4},  {5, 4},
                                            {14, 4}, {13, 4}, {22, 4}, {21, 4}, {3, 4}};
        // Each pair is an item number and its width in bytes. Fields holding 0 are counted too,
        // because this form stores them all the same.
        for (const TKUINT *puiWidth : kWidths) {
          AMBX_NODE_INFO_ITEM *pItem = ambNodeInfoItem(pStats, puiWidth[0]);
          pItem->ui64Count++;
          pItem->ui64Bytes += puiWidth[1];
        }
      }
    }
    return rc;
  }
  // A null pStats or pucBuf is passed on as it is: the compact writer then skips the counting or
  // the copy.
  return writeCompactHeader(pNodeInfo, uiNodeFlags, uiFlags, pucBuf, puiHeaderLen, pStats);
}

namespace {

// Takes the header off the stream and leaves it at the first byte behind. The three output
// pointers may be null and are set only on success, while pNodeInfo may be partly filled on
// failure.
RCODE readNodeInfo(TKUINT uiCollection, TKUINT64 ui64NodeId, IF_IStream *pIStream,
                   TKUINT64 ui64EntryLen, bool bCheck, F_NODE_INFO *pNodeInfo,
                   TKUINT *puiStorageFlags, bool *pbFixedHeader, TKUINT *puiHeaderLen) {
  TKBYTE ucFirst;
  TKUINT uiFlags = 0;
  TKUINT uiHeaderLen;
  RCODE rc;

  // Needed for correctness: the compact decoder writes only the fields its flag word announces,
  // and the rest must read as 0.
  memset(pNodeInfo, 0, sizeof(*pNodeInfo));
  pNodeInfo->ui64CollectionId = uiCollection;
  pNodeInfo->ui64NodeId = ui64NodeId;
  // An end of stream on this very first byte is passed on as it is, unlike one inside the header,
  // which becomes a data error below.
  if ((rc = ambReadFromStream(pIStream, &ucFirst, 1, nullptr)) != TK_OK) {
    return rc;
  }
  const bool bFixed = ucFirst == 0xFF;
  uiHeaderLen = bFixed ? NODE_FIXED_HEADER_SIZE : ucFirst;
  // Comes before the rest of the header is read, and keeps the implied value length from wrapping
  // in the decoder.
  if (uiHeaderLen > ui64EntryLen) {
    return TK_ERR_DATA_ERROR;
  }
  rc = bFixed ? readFixedHeader(pIStream, pNodeInfo, &uiFlags)
              : readCompactHeader(pIStream, uiHeaderLen, ui64EntryLen, pNodeInfo, &uiFlags);
  if (rc == TK_OK && bCheck) {
    rc = checkReadHeader(pNodeInfo, uiFlags, bFixed);
  }
  // Once the first byte was there, a short stream or a broken number means a damaged record, and
  // callers see one code for both.
  if (rc == TK_ERR_EOF || rc == TK_ERR_BAD_SEN) {
    rc = TK_ERR_DATA_ERROR;
  }
  if (rc != TK_OK) {
    return rc;
  }
  if (puiStorageFlags) {
    *puiStorageFlags = uiFlags;
  }
  if (pbFixedHeader) {
    *pbFixedHeader = bFixed;
  }
  if (puiHeaderLen) {
    *puiHeaderLen = uiHeaderLen;
  }
  return TK_OK;
}

} // namespace

RCODE ambReadNodeInfo(TKUINT uiCollection, TKUINT64 ui64NodeId, IF_IStream *pIStream,
                      TKUINT64 ui64EntryLen, bool bUnused, F_NODE_INFO *pNodeInfo,
                      TKUINT *puiStorageFlags, bool *pbFixedHeader, TKUINT *puiHeaderLen) {
  (void)bUnused;
  // The checks run whatever the caller passes in bUnused.
  return readNodeInfo(uiCollection, ui64NodeId, pIStream, ui64EntryLen, true, pNodeInfo,
                      puiStorageFlags, pbFixedHeader, puiHeaderLen);
}

RCODE ambReadNodeInfoFields(TKUINT uiCollection, TKUINT64 ui64NodeId, IF_IStream *pIStream,
                            TKUINT64 ui64EntryLen, F_NODE_INFO *pNodeInfo, TKUINT *puiStorageFlags,
                            bool *pbFixedHeader) {
  // Leaves out checkReadHeader, so fields that contradict each other are handed over as stored. A
  // header that cannot be decoded still fails.
  return readNodeInfo(uiCollection, ui64NodeId, pIStream, ui64EntryLen, false, pNodeInfo,
                      puiStorageFlags, pbFixedHeader, nullptr);
}

namespace {

// readNodeInfo over the first uiBufLen bytes of the record in pucBuf, in
// the stream reader's order of checks: the bytes at hand stand for the
// stream, a header longer than they are for its end.
RCODE decodeNodeInfo(TKUINT uiCollection, TKUINT64 ui64NodeId, const TKBYTE *pucBuf,
                     TKUINT uiBufLen, TKUINT64 ui64EntryLen, bool bCheck, F_NODE_INFO *pNodeInfo,
                     TKUINT *puiStorageFlags, bool *pbFixedHeader, TKUINT *puiHeaderLen) {
  // Unlike the stream reader, the three output pointers must not be null here: they are written
  // without a test at the end.
  memset(pNodeInfo, 0, sizeof(*pNodeInfo));
  pNodeInfo->ui64CollectionId = uiCollection;
  pNodeInfo->ui64NodeId = ui64NodeId;
  if (!uiBufLen) {
    return TK_ERR_DATA_ERROR;
  }
  const bool bFixed = pucBuf[0] == 0xFF;
  const TKUINT uiHeaderLen = bFixed ? NODE_FIXED_HEADER_SIZE : pucBuf[0];
  // Two lengths are in play. The header has to fit the whole entry, tested here, and also the
  // bytes at hand, tested below, which may be only the front part of the entry.
  if (uiHeaderLen > ui64EntryLen) {
    return TK_ERR_DATA_ERROR;
  }
  TKUINT uiFlags = 0;
  RCODE rc = TK_OK;
  if (bFixed) {
    if (uiBufLen < NODE_FIXED_HEADER_SIZE) {
      return TK_ERR_DATA_ERROR;
    }
    decodeFixedHeader(pucBuf, pNodeInfo, &uiFlags);
  } else {
    // The range comes first, as the decoder relies on it for its indexes.
    if (!compactHeaderLenOk(uiHeaderLen) || uiBufLen < uiHeaderLen) {
      return TK_ERR_DATA_ERROR;
    }
    rc = decodeCompactHeader(pucBuf, uiHeaderLen, ui64EntryLen, pNodeInfo, &uiFlags);
  }
  if (rc == TK_OK && bCheck) {
    rc = checkReadHeader(pNodeInfo, uiFlags, bFixed);
  }
  if (rc != TK_OK) {
    return rc == TK_ERR_BAD_SEN ? TK_ERR_DATA_ERROR : rc;
  }
  *puiStorageFlags = uiFlags;
  *pbFixedHeader = bFixed;
  *puiHeaderLen = uiHeaderLen;
  return TK_OK;
}

} // namespace

RCODE ambDecodeNodeInfoFields(TKUINT uiCollection, TKUINT64 ui64NodeId, const TKBYTE *pucBuf,
                              TKUINT uiBufLen, TKUINT64 ui64EntryLen, F_NODE_INFO *pNodeInfo,
                              TKUINT *puiStorageFlags, bool *pbFixedHeader) {
  // Only there to receive the length, which decodeNodeInfo writes without asking.
  TKUINT uiHeaderLen;
  return decodeNodeInfo(uiCollection, ui64NodeId, pucBuf, uiBufLen, ui64EntryLen, false, pNodeInfo,
                        puiStorageFlags, pbFixedHeader, &uiHeaderLen);
}

RCODE ambCheckNodeLinks(const F_NODE_INFO *pNodeInfo) {
  // A node whose document id is its own id is the root of its document.
  const bool bOwnDocument = pNodeInfo->ui64DocumentId == pNodeInfo->ui64NodeId;
  // A document node is a root by definition, so its two ids must be equal.
  if (pNodeInfo->eNodeType == DOCUMENT_NODE && !bOwnDocument) {
    return TK_ERR_DATA_ERROR;
  }
  // An element may be a root too, but a root hangs under nothing, so a parent id contradicts it.
  if (pNodeInfo->eNodeType == ELEMENT_NODE && bOwnDocument && pNodeInfo->ui64ParentId) {
    return TK_ERR_DATA_ERROR;
  }
  return TK_OK;
}

RCODE ambCheckEntryCount(TKUINT64 ui64Count, TKUINT64 ui64BytesLeft) {
  // Dividing the bytes avoids the overflow that doubling a damaged count could cause. With 11
  // bytes left, 5 entries pass and 6 do not.
  return ui64Count > ui64BytesLeft / MIN_LIST_ENTRY_SIZE ? TK_ERR_DATA_ERROR : TK_OK;
}

RCODE ambExportChildElmList(const F_CHILD_ELM *pChildElms, TKUINT uiCount, TKUINT64 ui64NodeId,
                            F_DynaBuf *pDynaBuf) {
  TKUINT uiSize = 0;
  TKUINT64 ui64PrevName = 0;
  for (TKUINT uiLoop = 0; uiLoop < uiCount; uiLoop++) {
    // The first pass only measures, so that the buffer is asked for once at its exact size. The
    // second pass must encode the same differences, or it would run past that space.
    uiSize += f_getSENByteCount(pChildElms[uiLoop].ui64NameId - ui64PrevName) +
              f_getSENByteCount(pChildElms[uiLoop].ui64NodeId - ui64NodeId);
    ui64PrevName = pChildElms[uiLoop].ui64NameId;
  }
  void *pvOut;
  RCODE rc = pDynaBuf->allocSpace(uiSize, &pvOut);
  if (rc != TK_OK) {
    return rc;
  }
  TKBYTE *pucOut = static_cast<TKBYTE *>(pvOut);
  // Starts the names over for the second pass. Without this the first difference would be taken
  // from the last name and no longer match the measured size.
  ui64PrevName = 0;
  for (TKUINT uiLoop = 0; uiLoop < uiCount; uiLoop++) {
    f_encodeSEN(pChildElms[uiLoop].ui64NameId - ui64PrevName, &pucOut, static_cast<TKUINT>(0));
    f_encodeSEN(pChildElms[uiLoop].ui64NodeId - ui64NodeId, &pucOut, static_cast<TKUINT>(0));
    ui64PrevName = pChildElms[uiLoop].ui64NameId;
  }
  return TK_OK;
}

RCODE ambReadChildElmList(IF_IStream *pIStream, TKUINT64 ui64NodeId, TKUINT64 ui64Count,
                          TKUINT64 *pui64BytesLeft, F_CHILD_ELM *pChildElms) {
  // Shares the caller's count, which on success has gone down by the bytes of the list.
  StreamEntryReader reader(pIStream, pui64BytesLeft);
  return readChildElms(reader, ui64NodeId, ui64Count, pui64BytesLeft, pChildElms);
}

// Adds the item's stored size to *puiSizeNeeded and does not reset it, so callers can sum a list
// but must set it to a start value. The flag word goes to puiFlags, if given, for ambWriteAttrItem
// to use. The statistics are optional.
void ambGetAttrSizeNeeded(const F_ATTR_ITEM *pItem, TKUINT uiFirstNameId, AMBX_NODE_INFO *pStats,
                          TKUINT *puiFlags, TKUINT *puiSizeNeeded) {
  const TKUINT uiPayloadLen = pItem->uiPayloadLen;
  // A length below the mask fits into the flag word itself and costs nothing more; any other sets
  // all the length bits, and the length then follows as its own number.
  TKUINT uiFlags = uiPayloadLen < ASF_LENGTH_MASK ? uiPayloadLen : ASF_LENGTH_MASK;
  TKUINT uiSize = senLen(pItem->uiNameId - uiFirstNameId);

  if (pItem->uiPrefixId) {
    uiFlags |= ASF_HAVE_PREFIX;
    uiSize += senLen(pItem->uiPrefixId);
  }
  if (pItem->uiFlags & NODE_READ_ONLY) {
    uiFlags |= ASF_READ_ONLY;
  }
  if (pItem->uiFlags & NODE_CANNOT_DELETE) {
    uiFlags |= ASF_CANNOT_DELETE;
  }
  if (uiPayloadLen >= ASF_LENGTH_MASK) {
    uiSize += senLen(uiPayloadLen);
  }
  // An empty payload has nothing to decrypt, so the definition is dropped, the same rule the node
  // header follows.
  const bool bEncrypted = pItem->uiEncDefId && uiPayloadLen;
  if (bEncrypted) {
    uiFlags |= ASF_ENCRYPTED;
    uiSize += senLen(pItem->uiEncDefId) + senLen(pItem->uiDecryptedLen);
  }
  // The flag word is measured last, since its own length depends on the bits gathered above.
  uiSize += senLen(uiFlags) + uiPayloadLen;
  if (puiFlags) {
    *puiFlags = uiFlags;
  }
  *puiSizeNeeded += uiSize;

  if (!pStats) {
    return;
  }
  // The same fields again, each into its item; the overhead is every byte
  // but the clear value's.
  TKUINT uiOverhead = 0;
  ambAddInfoSenLen(&pStats->nameId, pItem->uiNameId - uiFirstNameId, &uiOverhead);
  ambAddInfoSenLen(&pStats->attrFlags, uiFlags, &uiOverhead);
  if (uiFlags & ASF_HAVE_PREFIX) {
    ambAddInfoSenLen(&pStats->prefixId, pItem->uiPrefixId, &uiOverhead);
  }
  if (uiPayloadLen >= ASF_LENGTH_MASK) {
    ambAddInfoSenLen(&pStats->attrPayloadLen, uiPayloadLen, &uiOverhead);
  }
  // Without encryption the payload is the clear value. With it, the payload is initialisation
  // vector, value and padding together, and the parts are counted apart below.
  TKUINT uiClearLen = uiPayloadLen;
  if (bEncrypted) {
    uiClearLen = pItem->uiDecryptedLen;
    ambAddInfoSenLen(&pStats->encDefId, pItem->uiEncDefId, &uiOverhead);
    ambAddInfoSenLen(&pStats->dataLength, pItem->uiDecryptedLen, &uiOverhead);
    pStats->encIV.ui64Count++;
    pStats->encIV.ui64Bytes += pItem->uiIVLen;
    uiOverhead += pItem->uiIVLen;
    const TKUINT64 ui64Used = static_cast<TKUINT64>(pItem->uiIVLen) + uiClearLen;
    // Whatever the vector and the value leave over is padding: a payload of 32 with a 16-byte
    // vector and a 10-byte value has 6. The comparison keeps the unsigned difference from wrapping
    // when nothing is left over.
    if (uiPayloadLen > ui64Used) {
      pStats->encPadding.ui64Count++;
      pStats->encPadding.ui64Bytes += uiPayloadLen - ui64Used;
      uiOverhead += static_cast<TKUINT>(uiPayloadLen - ui64Used);
    }
  }
  pStats->totalOverhead.ui64Count++;
  pStats->totalOverhead.ui64Bytes += uiOverhead;
  pStats->attributeNode.ui64Count++;
  // Overhead and clear value together give the item's whole stored size, so the 32-byte payload
  // above counts in full, plus its numbers.
  pStats->attributeNode.ui64Bytes += static_cast<TKUINT64>(uiOverhead) + uiClearLen;
  AMBX_NODE_INFO_ITEM *pValueItem = ambNodeInfoValueItem(pStats, pItem->uiDataType);
  pValueItem->ui64Count++;
  pValueItem->ui64Bytes += uiClearLen;
}

// uiFlags must come from ambGetAttrSizeNeeded for the same item, as it alone decides which fields
// are written, and the buffer must have the room measured there. Returns the position just behind
// the item, where the next one goes.
TKBYTE *ambWriteAttrItem(const F_ATTR_ITEM *pItem, TKUINT uiFirstNameId, TKUINT uiFlags,
                         TKBYTE *pucCursor) {
  putSEN(pItem->uiNameId - uiFirstNameId, &pucCursor);
  putSEN(uiFlags, &pucCursor);
  if (uiFlags & ASF_HAVE_PREFIX) {
    putSEN(pItem->uiPrefixId, &pucCursor);
  }
  // All length bits set is the escape, so the test is for equality with the mask and not for any
  // bit in it.
  if ((uiFlags & ASF_LENGTH_MASK) == ASF_LENGTH_MASK) {
    putSEN(pItem->uiPayloadLen, &pucCursor);
  }
  if (uiFlags & ASF_ENCRYPTED) {
    putSEN(pItem->uiEncDefId, &pucCursor);
    putSEN(pItem->uiDecryptedLen, &pucCursor);
  }
  if (pItem->uiPayloadLen) {
    memcpy(pucCursor, pItem->pucPayload, pItem->uiPayloadLen);
    pucCursor += pItem->uiPayloadLen;
  }
  return pucCursor;
}

RCODE ambExportAttributeList(const F_ATTR_ITEM *pItems, TKUINT uiCount, F_DynaBuf *pDynaBuf) {
  // The first item's name id is the point all the others are measured from, so the first item
  // itself stores a distance of 0.
  const TKUINT uiFirstNameId = uiCount ? pItems[0].uiNameId : 0;
  TKUINT uiSize = f_getSENByteCount(uiCount);
  if (uiCount) {
    uiSize += f_getSENByteCount(uiFirstNameId);
  }
  for (TKUINT uiLoop = 0; uiLoop < uiCount; uiLoop++) {
    ambGetAttrSizeNeeded(&pItems[uiLoop], uiFirstNameId, nullptr, nullptr, &uiSize);
  }
  void *pvOut;
  RCODE rc = pDynaBuf->allocSpace(uiSize, &pvOut);
  if (rc != TK_OK) {
    return rc;
  }
  TKBYTE *pucOut = static_cast<TKBYTE *>(pvOut);
  f_encodeSEN(uiCount, &pucOut, static_cast<TKUINT>(0));
  // An empty list is written as its count alone, one byte, which is where importAttrs stops
  // reading.
  if (uiCount) {
    f_encodeSEN(uiFirstNameId, &pucOut, static_cast<TKUINT>(0));
  }
  for (TKUINT uiLoop = 0; uiLoop < uiCount; uiLoop++) {
    TKUINT uiFlags;
    TKUINT uiUnused = 0;
    // Run again just for the flag word; the size was summed in the first pass and is thrown away
    // here.
    ambGetAttrSizeNeeded(&pItems[uiLoop], uiFirstNameId, nullptr, &uiFlags, &uiUnused);
    pucOut = ambWriteAttrItem(&pItems[uiLoop], uiFirstNameId, uiFlags, pucOut);
  }
  return TK_OK;
}

RCODE ambImportAttributeList(IF_IStream *pIStream, IF_AttrTypeLookup *pLookup,
                             IF_NodeRecordSink *pSink, TKUINT64 *pui64BytesLeft) {
  StreamEntryReader reader(pIStream, pui64BytesLeft);
  return importAttrs(reader, pLookup, pSink, pui64BytesLeft);
}

RCODE ambReadNodeRecord(TKUINT uiCollection, TKUINT64 ui64NodeId, IF_IStream *pIStream,
                        TKUINT64 ui64EntryLen, IF_AttrTypeLookup *pLookup, IF_NodeRecordSink *pSink,
                        F_NODE_INFO *pNodeInfo, TKUINT *puiStorageFlags, bool *pbFixedHeader,
                        TKUINT64 *pui64BytesLeft) {
  TKUINT uiFlags;
  TKUINT uiHeaderLen;
  TKUINT64 ui64BytesLeft;
  RCODE rc;

  // The header is checked in any case, the false goes to the unused parameter. pbFixedHeader may
  // be null on this path.
  if ((rc = ambReadNodeInfo(uiCollection, ui64NodeId, pIStream, ui64EntryLen, false, pNodeInfo,
                            &uiFlags, pbFixedHeader, &uiHeaderLen)) != TK_OK) {
    return rc;
  }
  // Made while the count is still unset; readRecordLists gives it the entry's length less the
  // header before anything is read through it.
  StreamEntryReader reader(pIStream, &ui64BytesLeft);
  if ((rc = readRecordLists(reader, ui64NodeId, ui64EntryLen, uiHeaderLen, uiFlags, pNodeInfo,
                            pLookup, pSink, &ui64BytesLeft)) != TK_OK) {
    return rc;
  }
  // The count and the flags are handed over only on success. The stream then stands at the first
  // byte of the node's value.
  if (puiStorageFlags) {
    *puiStorageFlags = uiFlags;
  }
  *pui64BytesLeft = ui64BytesLeft;
  return TK_OK;
}

RCODE ambDecodeNodeRecord(TKUINT uiCollection, TKUINT64 ui64NodeId, const TKBYTE *pucEntry,
                          TKUINT uiEntryLen, IF_AttrTypeLookup *pLookup, IF_NodeRecordSink *pSink,
                          F_NODE_INFO *pNodeInfo, TKUINT *puiStorageFlags, bool *pbFixedHeader,
                          TKUINT64 *pui64BytesLeft) {
  TKUINT uiFlags;
  TKUINT uiHeaderLen;
  TKUINT64 ui64BytesLeft;
  RCODE rc;

  if (!uiEntryLen) {
    // Where the stream reader fails on the first byte.
    memset(pNodeInfo, 0, sizeof(*pNodeInfo));
    pNodeInfo->ui64CollectionId = uiCollection;
    pNodeInfo->ui64NodeId = ui64NodeId;
    // decodeNodeInfo would call an empty buffer a data error, so the case is taken out beforehand
    // to keep the two record readers' results alike.
    return TK_ERR_EOF;
  }
  // The length is passed twice because the whole entry is at hand. pbFixedHeader must not be null
  // here, in contrast to ambReadNodeRecord.
  if ((rc = decodeNodeInfo(uiCollection, ui64NodeId, pucEntry, uiEntryLen, uiEntryLen, true,
                           pNodeInfo, &uiFlags, pbFixedHeader, &uiHeaderLen)) != TK_OK) {
    return rc;
  }
  // The cursor starts right behind the header, and the count set in readRecordLists covers exactly
  // the bytes from there to the entry's end. On success the value begins at pucEntry + uiEntryLen
  // - *pui64BytesLeft.
  BytesEntryReader reader(pucEntry + uiHeaderLen, &ui64BytesLeft);
  if ((rc = readRecordLists(reader, ui64NodeId, uiEntryLen, uiHeaderLen, uiFlags, pNodeInfo,
                            pLookup, pSink, &ui64BytesLeft)) != TK_OK) {
    return rc;
  }
  if (puiStorageFlags) {
    *puiStorageFlags = uiFlags;
  }
  *pui64BytesLeft = ui64BytesLeft;
  return TK_OK;
}
