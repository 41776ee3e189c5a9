// Support of the stored-form tests and fuzz targets: byte strings, streams
// over exact-size heap copies (so that the sanitizers see any read past the
// end), a stream that hands out one byte at a time and reports the end
// together with its last byte, and the plain containers a node record is
// read into.
#ifndef TESTS_AMBROX_DOM_SUPPORT_CODEC_SUPPORT_H
#define TESTS_AMBROX_DOM_SUPPORT_CODEC_SUPPORT_H

#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ambrox/dom/noderecord.h"
#include "ambrox/dom/valueforms.h"

namespace codec_test {

using Bytes = std::vector<TKBYTE>;

inline Bytes bytesOf(const std::string &s) {
  return Bytes(s.begin(), s.end());
}

inline std::string hexOf(const Bytes &b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (TKBYTE uc : b) {
    if (!out.empty()) {
      out += ' ';
    }
    out += digits[uc >> 4];
    out += digits[uc & 15];
  }
  return out;
}

// A memory stream over its own heap copy of exactly the given bytes.
class HeapStream {
public:
  explicit HeapStream(const Bytes &bytes) : m_pucCopy(new TKBYTE[bytes.size() ? bytes.size() : 1]) {
    if (!bytes.empty()) {
      memcpy(m_pucCopy.get(), bytes.data(), bytes.size());
    }
    if (AmbOpenBufferIStream(reinterpret_cast<const char *>(m_pucCopy.get()), bytes.size(),
                             &m_pStream) != TK_OK) {
      m_pStream = nullptr;
    }
  }
  ~HeapStream() {
    if (m_pStream) {
      m_pStream->Release();
    }
  }
  HeapStream(const HeapStream &) = delete;
  HeapStream &operator=(const HeapStream &) = delete;
  IF_PosIStream *get() const { return m_pStream; }

private:
  std::unique_ptr<TKBYTE[]> m_pucCopy;
  IF_PosIStream *m_pStream = nullptr;
};

// Hands out at most one byte per read, and reports TK_ERR_EOF together
// with the last byte (as a buffering stream may): readers must go on after
// short deliveries and must not stop on a status that came with bytes.
class TrickleStream : public IF_IStream {
public:
  explicit TrickleStream(const Bytes &bytes) : m_bytes(bytes) {}
  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override {
    TKUINT uiGot = 0;
    if (uiBytesToRead && m_pos < m_bytes.size()) {
      if (pvBuffer) {
        *static_cast<TKBYTE *>(pvBuffer) = m_bytes[m_pos];
      }
      m_pos++;
      uiGot = 1;
    }
    if (puiBytesRead) {
      *puiBytesRead = uiGot;
    }
    if (m_pos >= m_bytes.size()) {
      return TK_ERR_EOF;
    }
    return TK_OK;
  }
  RCODE closeStream() override { return TK_OK; }

private:
  Bytes m_bytes;
  size_t m_pos = 0;
};

// Attribute data types by name id; unknown names fail as the dictionary's
// lookup does.
class TableLookup : public IF_AttrTypeLookup {
public:
  std::map<TKUINT, TKUINT> types;
  RCODE getAttrDataType(TKUINT uiAttrNameId, TKUINT *puiDataType) override {
    auto it = types.find(uiAttrNameId);
    if (it == types.end()) {
      return DB_ERR_BAD_ATTRIBUTE_NUMBER;
    }
    *puiDataType = it->second;
    return TK_OK;
  }
};

// Any name is a text attribute, except the ones listed.
class AnyTextLookup : public TableLookup {
public:
  RCODE getAttrDataType(TKUINT uiAttrNameId, TKUINT *puiDataType) override {
    auto it = types.find(uiAttrNameId);
    *puiDataType = it == types.end() ? static_cast<TKUINT>(TEXT_DATA_TYPE) : it->second;
    return TK_OK;
  }
};

// One attribute as read back, with its payload copied.
struct AttrCopy {
  F_ATTR_ITEM item;
  Bytes payload;
};

// Collects a record's lists in plain containers.
class CollectSink : public IF_NodeRecordSink {
public:
  std::vector<F_CHILD_ELM> childElms;
  std::vector<AttrCopy> attrs;
  TKUINT uiAttrCount = 0;

  RCODE allocChildElmList(TKUINT uiCount, F_CHILD_ELM **ppChildElms) override {
    childElms.assign(uiCount, F_CHILD_ELM{});
    *ppChildElms = childElms.data();
    return TK_OK;
  }
  RCODE beginAttrItems(TKUINT uiCount) override {
    uiAttrCount = uiCount;
    attrs.reserve(uiCount);
    return TK_OK;
  }
  RCODE allocAttrPayload(F_ATTR_ITEM *pItem) override {
    m_payload.assign(pItem->uiPayloadLen, 0);
    pItem->pucPayload = m_payload.data();
    return TK_OK;
  }
  RCODE addAttrItem(const F_ATTR_ITEM *pItem) override {
    AttrCopy copy{*pItem, Bytes()};
    if (pItem->uiPayloadLen) {
      copy.payload = m_payload;
    }
    copy.item.pucPayload = nullptr;
    attrs.push_back(copy);
    return TK_OK;
  }

private:
  Bytes m_payload;
};

// A node record as the tests build and read it.
struct Record {
  F_NODE_INFO info{};
  TKUINT uiNodeFlags = 0;
  std::vector<F_CHILD_ELM> childElms;
  std::vector<AttrCopy> attrs;
  Bytes value;
};

// Encodes a whole entry: header, child-element list, attribute list,
// value. The header's counts and data length are taken from the lists and
// the value.
inline RCODE encodeRecord(Record &rec, bool bFixed, Bytes *pEntry) {
  rec.info.ui64DataLength = rec.value.size();
  if (rec.uiNodeFlags & NODE_UNIQUE_CHILD_ELMS) {
    rec.info.ui64ChildElmCount = rec.childElms.size();
  }
  TKBYTE ucHdr[NODE_MAX_COMPACT_HEADER_SIZE];
  TKUINT uiHdrLen = 0;
  RCODE rc = ambNodeHeaderToBuf(&rec.info, rec.uiNodeFlags, static_cast<TKUINT>(rec.attrs.size()),
                                bFixed, ucHdr, &uiHdrLen, nullptr);
  if (rc != TK_OK) {
    return rc;
  }
  TKBYTE ucInit[64];
  F_DynaBuf buf(ucInit, sizeof(ucInit));
  if ((rc = buf.appendData(ucHdr, uiHdrLen)) != TK_OK) {
    return rc;
  }
  if ((rec.uiNodeFlags & NODE_UNIQUE_CHILD_ELMS) && !rec.childElms.empty() &&
      (rc = ambExportChildElmList(rec.childElms.data(), static_cast<TKUINT>(rec.childElms.size()),
                                  rec.info.ui64NodeId, &buf)) != TK_OK) {
    return rc;
  }
  if (!rec.attrs.empty()) {
    std::vector<F_ATTR_ITEM> items;
    for (AttrCopy &a : rec.attrs) {
      F_ATTR_ITEM item = a.item;
      item.pucPayload = a.payload.data();
      item.uiPayloadLen = static_cast<TKUINT>(a.payload.size());
      items.push_back(item);
    }
    if ((rc = ambExportAttributeList(items.data(), static_cast<TKUINT>(items.size()), &buf)) !=
        TK_OK) {
      return rc;
    }
  }
  if (!rec.value.empty() &&
      (rc = buf.appendData(rec.value.data(), static_cast<TKUINT>(rec.value.size()))) != TK_OK) {
    return rc;
  }
  pEntry->assign(buf.getBufferPtr(), buf.getBufferPtr() + buf.getDataLength());
  return TK_OK;
}

// What reading an entry gave.
struct ReadResult {
  RCODE rc = TK_OK;
  F_NODE_INFO info{};
  TKUINT uiStorageFlags = 0;
  bool bFixed = false;
  TKUINT64 ui64BytesLeft = 0;
  CollectSink sink;
  Bytes value;
};

// Reads an entry through the record reader, then the value bytes, from an
// exact-size heap copy.
inline void decodeRecord(const Bytes &entry, TKUINT64 ui64NodeId, IF_AttrTypeLookup *pLookup,
                         ReadResult *pOut) {
  HeapStream stream(entry);
  pOut->rc =
      ambReadNodeRecord(7, ui64NodeId, stream.get(), entry.size(), pLookup, &pOut->sink,
                        &pOut->info, &pOut->uiStorageFlags, &pOut->bFixed, &pOut->ui64BytesLeft);
  if (pOut->rc == TK_OK) {
    pOut->value.assign(pOut->info.ui64DataLength, 0);
    TKUINT uiRead = 0;
    pOut->rc = ambReadStorageAsBinary(stream.get(), pOut->value.data(),
                                      static_cast<TKUINT>(pOut->value.size()), 0, &uiRead);
  }
}

// The same through the in-memory record reader, over an exact-size heap
// copy of the entry; the value is the data length's bytes behind the lists.
inline void decodeRecordInPlace(const Bytes &entry, TKUINT64 ui64NodeId, IF_AttrTypeLookup *pLookup,
                                ReadResult *pOut, TKUINT uiCollection = 7) {
  std::unique_ptr<TKBYTE[]> copy(new TKBYTE[entry.size() ? entry.size() : 1]);
  if (!entry.empty()) {
    memcpy(copy.get(), entry.data(), entry.size());
  }
  pOut->rc = ambDecodeNodeRecord(
      uiCollection, ui64NodeId, copy.get(), static_cast<TKUINT>(entry.size()), pLookup, &pOut->sink,
      &pOut->info, &pOut->uiStorageFlags, &pOut->bFixed, &pOut->ui64BytesLeft);
  if (pOut->rc == TK_OK) {
    const TKBYTE *pucValue = copy.get() + entry.size() - pOut->ui64BytesLeft;
    pOut->value.assign(pucValue, pucValue + pOut->info.ui64DataLength);
  }
}

// What differs between two reads of one entry; empty when nothing does.
inline std::string readDifference(const ReadResult &a, const ReadResult &b) {
  if (a.rc != b.rc) {
    return "status " + std::to_string(a.rc) + " against " + std::to_string(b.rc);
  }
  if (a.sink.childElms.size() != b.sink.childElms.size() ||
      a.sink.attrs.size() != b.sink.attrs.size() || a.sink.uiAttrCount != b.sink.uiAttrCount) {
    return "list sizes";
  }
  for (size_t i = 0; i < a.sink.childElms.size(); i++) {
    if (a.sink.childElms[i].ui64NameId != b.sink.childElms[i].ui64NameId ||
        a.sink.childElms[i].ui64NodeId != b.sink.childElms[i].ui64NodeId) {
      return "child element " + std::to_string(i);
    }
  }
  for (size_t i = 0; i < a.sink.attrs.size(); i++) {
    const F_ATTR_ITEM &x = a.sink.attrs[i].item;
    const F_ATTR_ITEM &y = b.sink.attrs[i].item;
    if (x.uiNameId != y.uiNameId || x.uiFlags != y.uiFlags || x.uiDataType != y.uiDataType ||
        x.uiPrefixId != y.uiPrefixId || x.uiEncDefId != y.uiEncDefId ||
        x.uiDecryptedLen != y.uiDecryptedLen || x.ui64Number != y.ui64Number ||
        x.uiPayloadLen != y.uiPayloadLen || a.sink.attrs[i].payload != b.sink.attrs[i].payload) {
      return "attribute " + std::to_string(i);
    }
  }
  if (a.rc != TK_OK) {
    return "";
  }
  if (memcmp(&a.info, &b.info, sizeof(a.info)) != 0) {
    return "header fields";
  }
  if (a.uiStorageFlags != b.uiStorageFlags || a.bFixed != b.bFixed ||
      a.ui64BytesLeft != b.ui64BytesLeft || a.value != b.value) {
    return "flags, form, bytes left or value";
  }
  return "";
}

inline bool sameInfo(const F_NODE_INFO &a, const F_NODE_INFO &b) {
  return a.ui64NodeId == b.ui64NodeId && a.ui64DocumentId == b.ui64DocumentId &&
         a.ui64ParentId == b.ui64ParentId && a.ui64MetaValue == b.ui64MetaValue &&
         a.ui64FirstChildId == b.ui64FirstChildId && a.ui64LastChildId == b.ui64LastChildId &&
         a.ui64PrevSibId == b.ui64PrevSibId && a.ui64NextSibId == b.ui64NextSibId &&
         a.ui64AnnotationId == b.ui64AnnotationId && a.eNodeType == b.eNodeType &&
         a.ui64CollectionId == b.ui64CollectionId && a.ui64ChildElmCount == b.ui64ChildElmCount &&
         a.ui64DataLength == b.ui64DataLength && a.ui64DataType == b.ui64DataType &&
         a.ui64PrefixId == b.ui64PrefixId && a.ui64NameId == b.ui64NameId &&
         a.ui64DataChildCount == b.ui64DataChildCount && a.ui64EncDefId == b.ui64EncDefId;
}

} // namespace codec_test

#endif // TESTS_AMBROX_DOM_SUPPORT_CODEC_SUPPORT_H
