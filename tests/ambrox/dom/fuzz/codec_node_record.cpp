// Fuzzes the node record reader (header, child-element list, attribute list)
// over arbitrary entry bytes. Byte 0 is the node id (0 stands for 1000),
// byte 1 bit 0 reads through a stream that hands out one byte at a time; the
// rest is the entry, read from an exact-size heap copy. The reader over the
// entry's bytes in memory must give exactly what the stream reader gives. A
// record that reads must stay inside its entry, and writing it again in the
// same header form must read back to the same record.
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/codec_support.h"

using namespace codec_test;

namespace {

// Names 7 and 8 are number and binary attributes, every other name text.
class FuzzLookup : public IF_AttrTypeLookup {
public:
  RCODE getAttrDataType(TKUINT uiAttrNameId, TKUINT *puiDataType) override {
    if (uiAttrNameId == 9) {
      return DB_ERR_BAD_ATTRIBUTE_NUMBER;
    }
    *puiDataType = uiAttrNameId == 7   ? static_cast<TKUINT>(NUMBER_DATA_TYPE)
                   : uiAttrNameId == 8 ? static_cast<TKUINT>(BINARY_DATA_TYPE)
                                       : static_cast<TKUINT>(TEXT_DATA_TYPE);
    return TK_OK;
  }
};

using Read = ReadResult;

void readEntry(const Bytes &entry, TKUINT64 ui64NodeId, bool bTrickle, Read *pOut) {
  FuzzLookup lookup;
  HeapStream heap(entry);
  TrickleStream trickle(entry);
  IF_IStream *pStream = bTrickle ? static_cast<IF_IStream *>(&trickle) : heap.get();
  pOut->rc =
      ambReadNodeRecord(3, ui64NodeId, pStream, entry.size(), &lookup, &pOut->sink, &pOut->info,
                        &pOut->uiStorageFlags, &pOut->bFixed, &pOut->ui64BytesLeft);
  if (pOut->rc == TK_OK) {
    pOut->value.assign(pOut->info.ui64DataLength, 0);
    TKUINT uiRead = 0;
    if (ambReadStorageAsBinary(pStream, pOut->value.data(), pOut->value.size(), 0, &uiRead) !=
            TK_OK ||
        uiRead != pOut->value.size()) {
      abort();
    }
  }
  Read inPlace;
  decodeRecordInPlace(entry, ui64NodeId, &lookup, &inPlace, 3);
  if (!readDifference(*pOut, inPlace).empty()) {
    abort();
  }
}

// What writing a read record again keeps.
void normalise(Read *pRead) {
  F_NODE_INFO &n = pRead->info;
  if (!pRead->bFixed && !n.ui64FirstChildId) {
    n.ui64LastChildId = 0;
    n.ui64DataChildCount = 0;
  }
  if (!(pRead->uiStorageFlags & NSF_HAVE_CELM_LIST)) {
    n.ui64ChildElmCount = 0;
  }
  for (AttrCopy &a : pRead->sink.attrs) {
    // An item is written as encrypted only with a payload and a definition.
    if ((a.payload.empty() || !a.item.uiEncDefId) && (a.item.uiEncDefId || a.item.uiDecryptedLen)) {
      // Written plain; an empty number item then reads back as 0.
      if (a.item.uiEncDefId && a.item.uiDataType == NUMBER_DATA_TYPE) {
        a.item.ui64Number = 0;
        a.item.uiFlags |= NODE_NUMBER_NON_NEGATIVE;
      }
      a.item.uiEncDefId = 0;
      a.item.uiDecryptedLen = 0;
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const TKUINT64 ui64NodeId = data[0] ? data[0] : 1000;
  const bool bTrickle = data[1] & 1;
  const Bytes entry(data + 2, data + size);

  Read first;
  readEntry(entry, ui64NodeId, bTrickle, &first);
  if (first.rc != TK_OK) {
    if (first.rc != TK_ERR_DATA_ERROR && first.rc != TK_ERR_NUM_OVERFLOW &&
        first.rc != DB_ERR_BAD_ATTRIBUTE_NUMBER && !(first.rc == TK_ERR_EOF && entry.empty())) {
      abort();
    }
    // Nothing is allocated for more entries than the entry could hold.
    if (2 * first.sink.childElms.size() > entry.size() ||
        2 * first.sink.uiAttrCount > entry.size()) {
      abort();
    }
    return 0;
  }
  if (first.ui64BytesLeft > entry.size() || first.info.ui64DataLength > first.ui64BytesLeft ||
      first.info.ui64NodeId != ui64NodeId || first.info.ui64CollectionId != 3) {
    abort();
  }

  // Write it again in the same form and read it back.
  normalise(&first);
  Record rec;
  rec.info = first.info;
  const TKUINT uiFlags = first.uiStorageFlags;
  rec.uiNodeFlags = ((uiFlags & NSF_READ_ONLY) ? NODE_READ_ONLY : 0) |
                    ((uiFlags & NSF_CANNOT_DELETE) ? NODE_CANNOT_DELETE : 0) |
                    ((uiFlags & NSF_MODE_FLAG_4) ? NODE_MODE_FLAG_4 : 0) |
                    ((uiFlags & NSF_NAMESPACE_DECL) ? NODE_NAMESPACE_DECL : 0) |
                    ((uiFlags & NSF_HAVE_CELM_LIST) ? NODE_UNIQUE_CHILD_ELMS : 0);
  rec.childElms = first.sink.childElms;
  rec.attrs = first.sink.attrs;
  rec.value = first.value;
  Bytes again;
  const RCODE rcWrite = encodeRecord(rec, first.bFixed, &again);
  if (rcWrite == TK_ERR_BUFFER_OVERFLOW && !first.bFixed) {
    return 0; // ids of 2^56 and more can need more than 118 bytes
  }
  if (rcWrite != TK_OK) {
    abort();
  }
  Read second;
  readEntry(again, ui64NodeId, false, &second);
  normalise(&second);
  if (second.rc != TK_OK || second.bFixed != first.bFixed || !sameInfo(first.info, second.info) ||
      second.value != first.value || second.sink.attrs.size() != first.sink.attrs.size() ||
      second.sink.childElms.size() != first.sink.childElms.size()) {
    abort();
  }
  for (size_t i = 0; i < first.sink.childElms.size(); i++) {
    if (first.sink.childElms[i].ui64NameId != second.sink.childElms[i].ui64NameId ||
        first.sink.childElms[i].ui64NodeId != second.sink.childElms[i].ui64NodeId) {
      abort();
    }
  }
  for (size_t i = 0; i < first.sink.attrs.size(); i++) {
    const F_ATTR_ITEM &a = first.sink.attrs[i].item;
    const F_ATTR_ITEM &b = second.sink.attrs[i].item;
    if (a.uiNameId != b.uiNameId || a.uiFlags != b.uiFlags || a.uiPrefixId != b.uiPrefixId ||
        a.uiEncDefId != b.uiEncDefId || a.uiDecryptedLen != b.uiDecryptedLen ||
        a.uiDataType != b.uiDataType || a.ui64Number != b.ui64Number ||
        first.sink.attrs[i].payload != second.sink.attrs[i].payload) {
      abort();
    }
  }
  return 0;
}
