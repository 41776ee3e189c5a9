// Node records: the worked examples and the fixed header byte for byte, the
// edge cases of the compact form, attribute item sizing, random round trips,
// and damaged records (each read from an exact-size heap copy, so the
// sanitizers see any read past the entry).
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/codec_support.h"

namespace {

using codec_test::AnyTextLookup;
using codec_test::AttrCopy;
using codec_test::Bytes;
using codec_test::bytesOf;
using codec_test::encodeRecord;
using codec_test::HeapStream;
using codec_test::hexOf;
using codec_test::ReadResult;
using codec_test::Record;
using codec_test::sameInfo;
using codec_test::TableLookup;

// Every read goes through both record readers: the one over the entry's
// bytes in memory must give exactly what the stream reader gives, damage
// included.
void readRecord(const Bytes &entry, TKUINT64 ui64NodeId, IF_AttrTypeLookup *pLookup,
                ReadResult *pOut) {
  codec_test::decodeRecord(entry, ui64NodeId, pLookup, pOut);
  // Both into fresh results: a caller may read into one it has used.
  ReadResult byStream;
  ReadResult inPlace;
  codec_test::decodeRecord(entry, ui64NodeId, pLookup, &byStream);
  codec_test::decodeRecordInPlace(entry, ui64NodeId, pLookup, &inPlace);
  EXPECT_EQ("", codec_test::readDifference(byStream, inPlace)) << hexOf(entry);
}

// The worked example of an element with a text value.
const Bytes kExample1 = {0x08, 0x92, 0x0A, 0x01, 0x64, 0x02, 0x03,
                         0x04, 0x03, 0x61, 0x62, 0x63, 0x00};
// The worked example of a root element with one attribute.
const Bytes kExample2 = {0x08, 0x02, 0x0A, 0x00, 0x32, 0x01, 0x0A, 0x18,
                         0x01, 0x07, 0x00, 0x03, 0x01, 0x78, 0x00};

Record example1() {
  Record r;
  r.info.ui64NodeId = 12;
  r.info.ui64DocumentId = 10;
  r.info.ui64ParentId = 11;
  r.info.ui64NextSibId = 13;
  r.info.ui64NameId = 100;
  r.info.eNodeType = ELEMENT_NODE;
  r.info.ui64DataType = TEXT_DATA_TYPE;
  r.info.ui64CollectionId = 7;
  r.value = {0x03, 0x61, 0x62, 0x63, 0x00};
  return r;
}

Record example2() {
  Record r;
  r.info.ui64NodeId = 10;
  r.info.ui64DocumentId = 10;
  r.info.ui64FirstChildId = 11;
  r.info.ui64LastChildId = 20;
  r.info.ui64NameId = 50;
  r.info.eNodeType = ELEMENT_NODE;
  r.info.ui64CollectionId = 7;
  AttrCopy attr{};
  attr.item.uiNameId = 7;
  attr.item.uiDataType = TEXT_DATA_TYPE;
  attr.payload = {0x01, 0x78, 0x00};
  r.attrs.push_back(attr);
  return r;
}

// A data node whose value is streamed into its entry: the fixed form.
Record fixedExample() {
  Record r;
  r.info.ui64NodeId = 0x0102030405060709ULL;
  r.info.ui64DocumentId = 0x1122334455667788ULL;
  r.info.ui64ParentId = 0x0102030405060708ULL;
  r.info.ui64NameId = 0x0A0B0C0D;
  r.info.ui64PrefixId = 0x0102;
  r.info.ui64MetaValue = 0x8877665544332211ULL;
  r.info.ui64PrevSibId = 0x21;
  r.info.ui64NextSibId = 0x22;
  r.info.ui64AnnotationId = 0x33;
  r.info.eNodeType = DATA_NODE;
  r.info.ui64DataType = TEXT_DATA_TYPE;
  r.info.ui64CollectionId = 7;
  r.uiNodeFlags = NODE_READ_ONLY | NODE_CANNOT_DELETE;
  r.value = {0x02, 0x68, 0x69, 0x00};
  return r;
}

const Bytes kFixedHeader = {
    0xFF, 0x13,                                     // marker, data node with text
    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, // document
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // parent
    0x0D, 0x0C, 0x0B, 0x0A,                         // name
    0x02, 0x01, 0x00, 0x00,                         // prefix
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, // meta value
    0x21, 0,    0,    0,    0,    0,    0,    0,    // previous sibling
    0x22, 0,    0,    0,    0,    0,    0,    0,    // next sibling
    0,    0,    0,    0,    0,    0,    0,    0,    // first child
    0,    0,    0,    0,    0,    0,    0,    0,    // last child
    0,    0,    0,    0,                            // data child count
    0,    0,    0,    0,                            // child-element count
    0x04, 0,    0,    0,                            // data length
    0,    0,    0,    0,                            // encryption id
    0x33, 0,    0,    0,    0,    0,    0,    0,    // annotation
    0x00, 0x03, 0x00, 0x00,                         // flags: read-only, cannot delete
};

// Encodes the record, setting its counts and data length as the reader
// will report them.
Bytes encoded(Record &rec, bool bFixed = false) {
  Bytes entry;
  EXPECT_EQ(TK_OK, encodeRecord(rec, bFixed, &entry));
  return entry;
}

void expectRoundTrip(const Record &rec, const ReadResult &got) {
  ASSERT_EQ(TK_OK, got.rc);
  EXPECT_TRUE(sameInfo(rec.info, got.info));
  EXPECT_EQ(rec.value, got.value);
  EXPECT_EQ(0u, got.ui64BytesLeft - got.info.ui64DataLength);
  ASSERT_EQ(rec.childElms.size(), got.sink.childElms.size());
  for (size_t i = 0; i < rec.childElms.size(); i++) {
    EXPECT_EQ(rec.childElms[i].ui64NameId, got.sink.childElms[i].ui64NameId);
    EXPECT_EQ(rec.childElms[i].ui64NodeId, got.sink.childElms[i].ui64NodeId);
  }
  ASSERT_EQ(rec.attrs.size(), got.sink.attrs.size());
  for (size_t i = 0; i < rec.attrs.size(); i++) {
    const F_ATTR_ITEM &a = rec.attrs[i].item;
    const F_ATTR_ITEM &b = got.sink.attrs[i].item;
    EXPECT_EQ(a.uiNameId, b.uiNameId);
    EXPECT_EQ(a.uiFlags & (NODE_READ_ONLY | NODE_CANNOT_DELETE),
              b.uiFlags & (NODE_READ_ONLY | NODE_CANNOT_DELETE));
    EXPECT_EQ(a.uiPrefixId, b.uiPrefixId);
    EXPECT_EQ(rec.attrs[i].payload.empty() ? 0 : a.uiEncDefId, b.uiEncDefId);
    EXPECT_EQ(b.uiEncDefId ? a.uiDecryptedLen : 0, b.uiDecryptedLen);
    EXPECT_EQ(rec.attrs[i].payload, got.sink.attrs[i].payload);
  }
  // The mode flags and the child-element list flag come back in the flag
  // word.
  const TKUINT uiFlags = got.uiStorageFlags;
  TKUINT uiNodeFlags = 0;
  uiNodeFlags |= (uiFlags & NSF_READ_ONLY) ? NODE_READ_ONLY : 0;
  uiNodeFlags |= (uiFlags & NSF_CANNOT_DELETE) ? NODE_CANNOT_DELETE : 0;
  uiNodeFlags |= (uiFlags & NSF_MODE_FLAG_4) ? NODE_MODE_FLAG_4 : 0;
  uiNodeFlags |= (uiFlags & NSF_NAMESPACE_DECL) ? NODE_NAMESPACE_DECL : 0;
  uiNodeFlags |= (uiFlags & NSF_HAVE_CELM_LIST) ? NODE_UNIQUE_CHILD_ELMS : 0;
  EXPECT_EQ(rec.uiNodeFlags, uiNodeFlags);
  EXPECT_EQ(!rec.attrs.empty(), (uiFlags & NSF_HAVE_ATTR_LIST) != 0);
}

TEST(CodecRecord, WorkedExamplesAndFixedHeader) {
  AnyTextLookup lookup;
  struct Golden {
    const char *pszName;
    Record rec;
    bool bFixed;
    Bytes entry;
  } goldens[] = {
      {"element with text", example1(), false, kExample1},
      {"root element with an attribute", example2(), false, kExample2},
      {"fixed header", fixedExample(), true,
       [] {
         Bytes e = kFixedHeader;
         e.insert(e.end(), {0x02, 0x68, 0x69, 0x00});
         return e;
       }()},
  };
  for (Golden &g : goldens) {
    SCOPED_TRACE(g.pszName);
    EXPECT_EQ(hexOf(g.entry), hexOf(encoded(g.rec, g.bFixed)));
    ReadResult got;
    readRecord(g.entry, g.rec.info.ui64NodeId, &lookup, &got);
    expectRoundTrip(g.rec, got);
    EXPECT_EQ(g.bFixed, got.bFixed);
  }
  // The header alone, as the node cache reserves room for it.
  Record fixed = fixedExample();
  fixed.info.ui64DataLength = 4;
  TKBYTE hdr[NODE_FIXED_HEADER_SIZE];
  TKUINT uiLen = 0;
  ASSERT_EQ(TK_OK,
            ambNodeHeaderToBuf(&fixed.info, fixed.uiNodeFlags, 0, true, hdr, &uiLen, nullptr));
  EXPECT_EQ(94u, uiLen);
  EXPECT_EQ(hexOf(kFixedHeader), hexOf(Bytes(hdr, hdr + uiLen)));
  // Measuring writes nothing and gives the length.
  uiLen = 0;
  Record ex1 = example1();
  ex1.info.ui64DataLength = 5;
  ASSERT_EQ(TK_OK, ambNodeHeaderToBuf(&ex1.info, 0, 0, false, nullptr, &uiLen, nullptr));
  EXPECT_EQ(8u, uiLen);

  // The header reader alone leaves the stream at the value.
  HeapStream stream(kExample1);
  F_NODE_INFO info;
  TKUINT uiFlags = 0;
  bool bFixed = true;
  TKUINT uiHdrLen = 0;
  ASSERT_EQ(TK_OK, ambReadNodeInfo(7, 12, stream.get(), kExample1.size(), false, &info, &uiFlags,
                                   &bFixed, &uiHdrLen));
  EXPECT_EQ(NSF_HAVE_SIBLINGS, uiFlags);
  EXPECT_FALSE(bFixed);
  EXPECT_EQ(8u, uiHdrLen);
  EXPECT_EQ(5u, info.ui64DataLength);
  EXPECT_EQ(8u, stream.get()->getCurrPosition());
}

TEST(CodecRecord, CompactFormEdgeCases) {
  AnyTextLookup lookup;
  // Only a parent: the document id is the base.
  {
    Record r = example1();
    r.info.ui64NextSibId = 0;
    const Bytes e = encoded(r);
    EXPECT_EQ("06 92 0A 01 64 00 03 61 62 63 00", hexOf(e));
  }
  // A sibling below the document id becomes the base; the document id stays
  // absolute.
  {
    Record r;
    r.info.ui64NodeId = 120;
    r.info.ui64DocumentId = 100;
    r.info.ui64ParentId = 110;
    r.info.ui64NextSibId = 40;
    r.info.ui64NameId = 5;
    r.info.eNodeType = ELEMENT_NODE;
    r.info.ui64CollectionId = 7;
    const Bytes e = encoded(r);
    // doc 100, base 40, parent 70, name 5, siblings 80 (none) and 0, flags 5
    EXPECT_EQ("09 02 64 28 46 05 50 00 05", hexOf(e));
    ReadResult got;
    readRecord(e, 120, &lookup, &got);
    expectRoundTrip(r, got);
  }
  // Flag word 0x0118 is written last byte first.
  {
    Record r = example2();
    r.uiNodeFlags = NODE_READ_ONLY;
    const Bytes e = encoded(r);
    EXPECT_EQ(0x09, e[0]);
    EXPECT_EQ(0x18, e[7]);
    EXPECT_EQ(0x81, e[8]);
    ReadResult got;
    readRecord(e, 10, &lookup, &got);
    expectRoundTrip(r, got);
    EXPECT_EQ(0x0118u, got.uiStorageFlags);
  }
  // An element that keeps an empty child-element list stores the flag and a
  // count of 0.
  {
    Record r = example1();
    r.uiNodeFlags = NODE_UNIQUE_CHILD_ELMS;
    const Bytes e = encoded(r);
    ReadResult got;
    readRecord(e, 12, &lookup, &got);
    expectRoundTrip(r, got);
    EXPECT_TRUE(got.uiStorageFlags & NSF_HAVE_CELM_LIST);
    EXPECT_EQ(0u, got.info.ui64ChildElmCount);
  }
  // A 200-byte value: explicit length with attributes, implied without.
  {
    Record r = example2();
    r.info.ui64DataType = TEXT_DATA_TYPE;
    r.value.assign(200, 0x41);
    ReadResult got;
    readRecord(encoded(r), 10, &lookup, &got);
    expectRoundTrip(r, got);
    EXPECT_TRUE(got.uiStorageFlags & NSF_HAVE_DATA_LEN);
    r.attrs.clear();
    ReadResult plain;
    readRecord(encoded(r), 10, &lookup, &plain);
    expectRoundTrip(r, plain);
    EXPECT_FALSE(plain.uiStorageFlags & NSF_HAVE_DATA_LEN);
  }
  // Child elements with smaller ids than their parent take 9-byte deltas.
  {
    Record r = example2();
    r.uiNodeFlags = NODE_UNIQUE_CHILD_ELMS;
    r.childElms = {{3, 11}, {3, 4}, {90, 20}};
    Bytes e = encoded(r);
    ReadResult got;
    readRecord(e, 10, &lookup, &got);
    expectRoundTrip(r, got);
  }
  // A document node may hold an element and a comment.
  {
    Record r;
    r.info.ui64NodeId = 1;
    r.info.ui64DocumentId = 1;
    r.info.ui64FirstChildId = 2;
    r.info.ui64LastChildId = 3;
    r.info.eNodeType = DOCUMENT_NODE;
    r.info.ui64CollectionId = 7;
    for (bool bFixed : {false, true}) {
      ReadResult got;
      readRecord(encoded(r, bFixed), 1, &lookup, &got);
      expectRoundTrip(r, got);
    }
  }
  // The encryption id is dropped with the value.
  {
    Record r = example2();
    r.info.ui64EncDefId = 9;
    ReadResult got;
    readRecord(encoded(r), 10, &lookup, &got);
    ASSERT_EQ(TK_OK, got.rc);
    EXPECT_EQ(0u, got.info.ui64EncDefId);
    EXPECT_FALSE(got.uiStorageFlags & NSF_ENCRYPTED);
  }
}

// A number in its stored form, built from the length rule alone: the first
// byte's leading one bits give the following byte count, the value runs
// big-endian, and the 8- and 9-byte forms keep the whole value in the
// following bytes.
Bytes senBytes(TKUINT64 ui64Value) {
  TKUINT uiLen = 1;
  while (uiLen < 9 && (uiLen >= 8 ? false : ui64Value >= (1ULL << (7 * uiLen)))) {
    uiLen++;
  }
  if (uiLen == 8 && ui64Value >= (1ULL << 56)) {
    uiLen = 9;
  }
  static const TKBYTE kPrefix[10] = {0, 0, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
  Bytes out(uiLen, 0);
  for (TKUINT uiLoop = uiLen - 1; uiLoop > 0; uiLoop--) {
    out[uiLoop] = static_cast<TKBYTE>(ui64Value);
    ui64Value >>= 8;
  }
  out[0] = static_cast<TKBYTE>(kPrefix[uiLen] | (uiLen >= 8 ? 0 : ui64Value));
  return out;
}

TEST(CodecRecord, NumbersAtEveryLengthBoundary) {
  AnyTextLookup lookup;
  const TKUINT64 kValues[] = {
      0,         0x7F,       0x80,          0x3FFF,     0x4000,           0x1FFFFF,   0x200000,
      0xFFFFFFF, 0x10000000, 0xFFFFFFFFULL, 1ULL << 35, (1ULL << 56) - 1, 1ULL << 56, ~0ULL >> 1};
  for (TKUINT64 ui64Value : kValues) {
    SCOPED_TRACE(ui64Value);
    // The name id: the header is length, type, document 5, parent delta 0,
    // the name and the flag word 0, nothing else.
    if (ui64Value <= 0xFFFFFFFFULL) {
      Record r;
      r.info.ui64NodeId = 5;
      r.info.ui64DocumentId = 5;
      r.info.ui64NameId = ui64Value;
      r.info.eNodeType = ELEMENT_NODE;
      r.info.ui64CollectionId = 7;
      const Bytes e = encoded(r);
      Bytes want = {0x05, 0x00};
      const Bytes name = senBytes(ui64Value);
      want.insert(want.end(), name.begin(), name.end());
      want.push_back(0x00);
      ASSERT_GE(e.size(), 2u);
      EXPECT_EQ(e.size(), want.size() + 2);
      EXPECT_EQ(hexOf(want), hexOf(Bytes(e.begin() + 2, e.end())));
      ReadResult got;
      readRecord(e, 5, &lookup, &got);
      expectRoundTrip(r, got);
    }
    // The document id and a sibling delta, which take the full 64 bits.
    {
      Record r;
      r.info.ui64NodeId = ui64Value + 1;
      r.info.ui64DocumentId = ui64Value + 1;
      r.info.ui64NextSibId = ui64Value + 1 + ui64Value;
      r.info.ui64NameId = 3;
      r.info.eNodeType = ELEMENT_NODE;
      r.info.ui64CollectionId = 7;
      if (r.info.ui64NextSibId > r.info.ui64NodeId) {
        const Bytes e = encoded(r);
        Bytes want = senBytes(ui64Value + 1);
        want.push_back(0x00); // parent: none
        want.push_back(0x03); // name
        want.push_back(0x00); // previous sibling: none
        const Bytes next = senBytes(ui64Value);
        want.insert(want.end(), next.begin(), next.end());
        ASSERT_GE(e.size(), want.size() + 2);
        EXPECT_EQ(hexOf(want), hexOf(Bytes(e.begin() + 2, e.begin() + 2 + want.size())));
        ReadResult got;
        readRecord(e, r.info.ui64NodeId, &lookup, &got);
        expectRoundTrip(r, got);
      }
    }
    // An attribute's name as a delta from the first one.
    if (ui64Value && ui64Value < 0xFFFFFFF0ULL) {
      Record r = example2();
      AttrCopy second = r.attrs[0];
      second.item.uiNameId = static_cast<TKUINT>(r.attrs[0].item.uiNameId + ui64Value);
      r.attrs.push_back(second);
      ReadResult got;
      readRecord(encoded(r), 10, &lookup, &got);
      expectRoundTrip(r, got);
    }
  }
}

TEST(CodecRecord, WriterRefusals) {
  TKBYTE hdr[NODE_MAX_COMPACT_HEADER_SIZE];
  TKUINT uiLen = 77;
  F_NODE_INFO info = example1().info;
  info.ui64NodeId = 0;
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, ambNodeHeaderToBuf(&info, 0, 0, false, hdr, &uiLen, nullptr));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, ambNodeHeaderToBuf(&info, 0, 0, true, hdr, &uiLen, nullptr));

  // Ids and counts far beyond 2^56 would need more than 118 bytes.
  const TKUINT64 big = 0xFFFFFFFFFFFFFF00ULL;
  F_NODE_INFO huge{};
  huge.ui64NodeId = 1;
  huge.ui64DocumentId = big + 1;
  huge.ui64ParentId = big + 2;
  huge.ui64MetaValue = big;
  huge.ui64PrevSibId = big + 3;
  huge.ui64NextSibId = big + 4;
  huge.ui64FirstChildId = big + 5;
  huge.ui64LastChildId = big + 6;
  huge.ui64AnnotationId = big + 7;
  huge.eNodeType = ELEMENT_NODE;
  huge.ui64ChildElmCount = big;
  huge.ui64DataChildCount = big;
  huge.ui64DataLength = big;
  huge.ui64EncDefId = big;
  huge.ui64NameId = 0xFFFFFFFF;
  huge.ui64PrefixId = 0xFFFFFFFF;
  memset(hdr, 0xEE, sizeof(hdr));
  uiLen = 77;
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW,
            ambNodeHeaderToBuf(&huge, NODE_UNIQUE_CHILD_ELMS, 1, false, hdr, &uiLen, nullptr));
  EXPECT_EQ(77u, uiLen);
  EXPECT_EQ(Bytes(sizeof(hdr), 0xEE), Bytes(hdr, hdr + sizeof(hdr)));
  // The fixed form's 32-bit fields refuse what they cannot hold.
  TKBYTE fixed[NODE_FIXED_HEADER_SIZE];
  EXPECT_EQ(TK_ERR_NUM_OVERFLOW,
            ambNodeHeaderToBuf(&huge, NODE_UNIQUE_CHILD_ELMS, 1, true, fixed, &uiLen, nullptr));
}

TEST(CodecRecord, AttributeItems) {
  TableLookup lookup;
  lookup.types = {{5, TEXT_DATA_TYPE},
                  {6, TEXT_DATA_TYPE},
                  {7, NUMBER_DATA_TYPE},
                  {8, BINARY_DATA_TYPE},
                  {200, TEXT_DATA_TYPE}};
  auto item = [](TKUINT uiName, Bytes payload, TKUINT uiFlags = 0, TKUINT uiPrefix = 0,
                 TKUINT uiEnc = 0, TKUINT uiClear = 0) {
    AttrCopy a{};
    a.item.uiNameId = uiName;
    a.item.uiFlags = uiFlags;
    a.item.uiPrefixId = uiPrefix;
    a.item.uiEncDefId = uiEnc;
    a.item.uiDecryptedLen = uiClear;
    a.payload = payload;
    a.item.uiPayloadLen = static_cast<TKUINT>(payload.size());
    return a;
  };
  struct Case {
    const char *pszName;
    AttrCopy attr;
    std::string itemHex; // the item after count and first name id
  } cases[] = {
      {"14 bytes in the nibble", item(5, Bytes(14, 0x41)), "00 0E " + hexOf(Bytes(14, 0x41))},
      {"15 bytes: nibble 15 and a length", item(5, Bytes(15, 0x41)),
       "00 0F 0F " + hexOf(Bytes(15, 0x41))},
      {"empty payload", item(5, Bytes{}), "00 00"},
      {"prefix and mode flags",
       item(5, Bytes{0x01, 0x7A, 0x00}, NODE_READ_ONLY | NODE_CANNOT_DELETE, 3),
       "00 73 03 01 7A 00"},
      // Encrypted items have flags of 0x80 and more: a two-byte SEN.
      {"encrypted", item(5, Bytes(24, 0x11), 0, 0, 4, 5),
       "00 80 8F 18 04 05 " + hexOf(Bytes(24, 0x11))},
      // Without a payload the encryption id is not stored.
      {"encrypted, empty", item(5, Bytes{}, 0, 0, 4, 0), "00 00"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    TKUINT uiSize = 0;
    TKUINT uiFlags = 0;
    ambGetAttrSizeNeeded(&c.attr.item, 5, nullptr, &uiFlags, &uiSize);
    Record r = example2();
    r.attrs = {c.attr};
    Bytes e = encoded(r);
    const Bytes list(e.begin() + 8, e.end());
    EXPECT_EQ("01 05 " + c.itemHex, hexOf(list));
    EXPECT_EQ(list.size() - 2, uiSize);
    ReadResult got;
    readRecord(e, 10, &lookup, &got);
    expectRoundTrip(r, got);
    EXPECT_EQ(TEXT_DATA_TYPE, got.sink.attrs[0].item.uiDataType);
  }

  // Several items: deltas from the first name, data types from the lookup,
  // plain numbers decoded with their sign.
  Record r = example2();
  r.attrs = {item(5, Bytes{0x01, 0x61, 0x00}), item(7, Bytes{0x2C, 0x81}), item(8, Bytes{0xFF}),
             item(200, Bytes(40, 0x62))};
  ReadResult got;
  readRecord(encoded(r), 10, &lookup, &got);
  expectRoundTrip(r, got);
  ASSERT_EQ(4u, got.sink.attrs.size());
  EXPECT_EQ(4u, got.sink.uiAttrCount);
  EXPECT_EQ(NUMBER_DATA_TYPE, got.sink.attrs[1].item.uiDataType);
  EXPECT_EQ(300u, got.sink.attrs[1].item.ui64Number);
  EXPECT_EQ(NODE_NUMBER_NEGATIVE, got.sink.attrs[1].item.uiFlags);
  EXPECT_EQ(BINARY_DATA_TYPE, got.sink.attrs[2].item.uiDataType);

  // An unknown attribute fails as the lookup does; a bad stored number as
  // its decoder does.
  r.attrs = {item(9, Bytes{0x01})};
  readRecord(encoded(r), 10, &lookup, &got);
  EXPECT_EQ(DB_ERR_BAD_ATTRIBUTE_NUMBER, got.rc);
  r.attrs = {item(7, Bytes(10, 0x01))};
  ReadResult badNumber;
  readRecord(encoded(r), 10, &lookup, &badNumber);
  EXPECT_EQ(TK_ERR_NUM_OVERFLOW, badNumber.rc);
}

// Random headers and lists: encode, then decode gives the same record.
TEST(CodecRecord, RandomRecordsRoundTrip) {
  const unsigned seed = 777;
  printf("CodecRecord.RandomRecordsRoundTrip seed %u\n", seed);
  std::mt19937_64 gen(seed);
  const TKUINT64 kIdLimit = (1ULL << 56) - 1;
  auto id = [&]() { return 1 + gen() % kIdLimit; };
  auto chance = [&](int percent) { return static_cast<int>(gen() % 100) < percent; };
  auto bytes = [&](size_t n) {
    Bytes b(n);
    for (TKBYTE &x : b) {
      x = static_cast<TKBYTE>(gen());
    }
    return b;
  };
  const eDomNodeType types[] = {DOCUMENT_NODE,
                                ELEMENT_NODE,
                                DATA_NODE,
                                COMMENT_NODE,
                                CDATA_SECTION_NODE,
                                ANNOTATION_NODE,
                                PROCESSING_INSTRUCTION_NODE};
  AnyTextLookup lookup;
  for (int i = 0; i < 3000; i++) {
    Record r;
    F_NODE_INFO &n = r.info;
    n.ui64NodeId = chance(10) ? 1 + gen() % 200 : id();
    n.eNodeType = types[gen() % 7];
    n.ui64CollectionId = 7;
    const bool bElement = n.eNodeType == ELEMENT_NODE;
    auto link = [&]() {
      TKUINT64 v;
      do {
        v = chance(30) ? n.ui64NodeId + 1 + gen() % 50 : id();
        if (v > kIdLimit) {
          v = id();
        }
      } while (v == n.ui64NodeId);
      return v;
    };
    n.ui64DocumentId = n.eNodeType == DOCUMENT_NODE || chance(15) ? n.ui64NodeId : link();
    const bool bRoot = bElement && n.ui64DocumentId == n.ui64NodeId;
    n.ui64ParentId = bRoot || chance(10) ? 0 : link();
    n.ui64PrevSibId = chance(50) ? link() : 0;
    n.ui64NextSibId = chance(50) ? link() : 0;
    if (chance(50)) {
      n.ui64FirstChildId = link();
      n.ui64LastChildId = chance(30) ? n.ui64FirstChildId : link();
      n.ui64DataChildCount = chance(50) ? gen() % 0xFFFFFFFF : 0;
    }
    n.ui64AnnotationId = chance(20) ? link() : 0;
    n.ui64MetaValue = chance(40) ? gen() : 0;
    n.ui64PrefixId = chance(40) ? gen() % 0xFFFFFFFF : 0;
    n.ui64NameId = gen() % 0xFFFFFFFF;
    n.ui64DataType = gen() % 4;
    r.uiNodeFlags = 0;
    const TKUINT modes[] = {NODE_READ_ONLY, NODE_CANNOT_DELETE, NODE_MODE_FLAG_4,
                            NODE_NAMESPACE_DECL};
    for (TKUINT m : modes) {
      if (chance(30)) {
        r.uiNodeFlags |= m;
      }
    }
    r.value = bytes(chance(30) ? 0 : gen() % 60);
    n.ui64EncDefId = !r.value.empty() && chance(20) ? 1 + gen() % 65500 : 0;
    if (bElement) {
      if (n.ui64FirstChildId && chance(50)) {
        r.uiNodeFlags |= NODE_UNIQUE_CHILD_ELMS;
        TKUINT64 ui64Name = 0;
        const size_t count = gen() % 6;
        for (size_t k = 0; k < count; k++) {
          ui64Name += gen() % 1000;
          // Children may have smaller ids than their parent.
          r.childElms.push_back({ui64Name, chance(50) ? 1 + gen() % n.ui64NodeId : id()});
        }
      }
      const size_t attrCount = chance(50) ? gen() % 5 : 0;
      TKUINT uiName = static_cast<TKUINT>(1 + gen() % 1000);
      for (size_t k = 0; k < attrCount; k++) {
        AttrCopy a{};
        a.item.uiNameId = uiName;
        uiName += static_cast<TKUINT>(1 + gen() % 300);
        a.item.uiFlags = static_cast<TKUINT>(gen() % 4);
        a.item.uiPrefixId = chance(30) ? static_cast<TKUINT>(1 + gen() % 65500) : 0;
        a.payload = bytes(gen() % 41);
        if (!a.payload.empty() && chance(20)) {
          a.item.uiEncDefId = static_cast<TKUINT>(1 + gen() % 65500);
          a.item.uiDecryptedLen = static_cast<TKUINT>(gen() % 1000);
        }
        r.attrs.push_back(a);
      }
    }
    for (bool bFixed : {false, true}) {
      Record copy = r;
      Bytes e;
      ASSERT_EQ(TK_OK, encodeRecord(copy, bFixed, &e)) << "case " << i;
      if (!bFixed) {
        ASSERT_LE(e[0], NODE_MAX_COMPACT_HEADER_SIZE);
      }
      ReadResult got;
      readRecord(e, n.ui64NodeId, &lookup, &got);
      SCOPED_TRACE("case " + std::to_string(i) + (bFixed ? " fixed" : " compact"));
      // The fixed form keeps no data child count without children; the
      // compact form neither.
      expectRoundTrip(copy, got);
      if (::testing::Test::HasFailure()) {
        return;
      }
    }
  }
}

// Damaged entries: every one is refused with TK_ERR_DATA_ERROR and none is
// read past its end.
TEST(CodecRecord, DamagedRecords) {
  AnyTextLookup lookup;
  struct Damaged {
    std::string name;
    Bytes entry;
    TKUINT64 ui64NodeId;
  };
  std::vector<Damaged> cases;

  // Record with an explicit data length: an element with an attribute and a
  // value.
  Record withValue = example2();
  withValue.info.ui64DataType = TEXT_DATA_TYPE;
  withValue.value = {0x02, 0x68, 0x69, 0x00};
  Bytes fixedEntry = kFixedHeader;
  fixedEntry.insert(fixedEntry.end(), {0x02, 0x68, 0x69, 0x00});
  // Numbers of two and three bytes in the attribute list (a name delta of
  // 295, a payload length of 200, a prefix of 20000), so that a cut can
  // fall inside one.
  Record wideNumbers = example2();
  {
    AttrCopy first{};
    first.item.uiNameId = 5;
    first.payload = Bytes(200, 0x41);
    first.item.uiPayloadLen = 200;
    AttrCopy second{};
    second.item.uiNameId = 300;
    second.item.uiPrefixId = 20000;
    second.payload = Bytes{0x42};
    second.item.uiPayloadLen = 1;
    wideNumbers.attrs = {first, second};
  }
  const struct {
    const char *pszName;
    Bytes entry;
    TKUINT64 ui64NodeId;
    size_t firstWhole; // truncations from here on still read (implied length)
  } golden[] = {
      {"example 1", kExample1, 12, 8},
      {"example 2", kExample2, 10, kExample2.size()},
      {"explicit length", encoded(withValue), 10, 0},
      {"fixed", fixedEntry, fixedExample().info.ui64NodeId, 0},
      {"wide numbers", encoded(wideNumbers), 10, 0},
  };
  for (const auto &g : golden) {
    const size_t stop = g.firstWhole ? g.firstWhole : g.entry.size();
    for (size_t len = 1; len < stop; len++) {
      cases.push_back({std::string(g.pszName) + " cut to " + std::to_string(len),
                       Bytes(g.entry.begin(), g.entry.begin() + len), g.ui64NodeId});
    }
  }
  for (int len : {0, 1, 2, 3, 4, 5, 119, 0xFE}) {
    Bytes e(300, 0x01);
    e[0] = static_cast<TKBYTE>(len);
    cases.push_back({"length byte " + std::to_string(len), e, 12});
  }
  for (int type : {0, 8, 9, 10, 11, 12, 13, 14, 15}) {
    Bytes e = kExample1;
    e[1] = static_cast<TKBYTE>((e[1] & 0xF0) | type);
    cases.push_back({"node type " + std::to_string(type), e, 12});
    Bytes f = fixedEntry;
    f[1] = static_cast<TKBYTE>((f[1] & 0xF0) | type);
    cases.push_back({"fixed node type " + std::to_string(type), f, fixedExample().info.ui64NodeId});
  }
  {
    // A child-element list on a data node.
    Record r = example1();
    r.uiNodeFlags = NODE_UNIQUE_CHILD_ELMS;
    Bytes e = encoded(r);
    e[1] = static_cast<TKBYTE>((e[1] & 0xF0) | DATA_NODE);
    cases.push_back({"flag 0x0020 on a data node", e, 12});
    // Attributes on a comment.
    Bytes c = kExample2;
    c[1] = static_cast<TKBYTE>((c[1] & 0xF0) | COMMENT_NODE);
    cases.push_back({"attributes on a comment", c, 10});
    Bytes f = fixedEntry;
    f[90] |= 0x10;
    cases.push_back({"fixed: attributes on a data node", f, fixedExample().info.ui64NodeId});
    Bytes g = fixedEntry;
    g[70] = 1;
    cases.push_back({"fixed: child elements of a data node", g, fixedExample().info.ui64NodeId});
    Bytes h = fixedEntry;
    h[74] = 0;
    h[78] = 5;
    cases.push_back({"fixed: encryption without data", h, fixedExample().info.ui64NodeId});
  }
  {
    // Counts larger than the bytes left.
    Bytes a = kExample2;
    a[8] = 0x7F;
    cases.push_back({"attribute count 127", a, 10});
    Bytes b = kExample2;
    b.insert(b.begin() + 8, {0xFF, 0x10, 0, 0, 0, 0, 0, 0, 0});
    b.erase(b.begin() + 17); // the original count byte
    cases.push_back({"attribute count 2^60", b, 10});
    Record r = example2();
    r.uiNodeFlags = NODE_UNIQUE_CHILD_ELMS;
    r.childElms = {{1, 11}, {2, 12}};
    r.info.ui64ChildElmCount = 1000;
    TKBYTE hdr[NODE_MAX_COMPACT_HEADER_SIZE];
    TKUINT uiHdrLen = 0;
    ASSERT_EQ(TK_OK, ambNodeHeaderToBuf(&r.info, r.uiNodeFlags, 1, false, hdr, &uiHdrLen, nullptr));
    Record plain = example2();
    Bytes full = encoded(plain);
    Bytes e(hdr, hdr + uiHdrLen);
    e.insert(e.end(), {0x01, 0x01, 0x01, 0x02});
    e.insert(e.end(), full.begin() + 8, full.end());
    cases.push_back({"child-element count 1000", e, 10});
    // A child-element count without children.
    r.info.ui64FirstChildId = r.info.ui64LastChildId = 0;
    r.info.ui64ChildElmCount = 2;
    ASSERT_EQ(TK_OK, ambNodeHeaderToBuf(&r.info, r.uiNodeFlags, 0, false, hdr, &uiHdrLen, nullptr));
    cases.push_back({"child elements without children", Bytes(hdr, hdr + uiHdrLen), 10});
  }
  {
    // Fields that do not end at the flag word, and a flag word that would
    // reach into the first two bytes.
    Bytes e = kExample1;
    e[0] = 9;
    e.insert(e.begin() + 7, 0x00);
    cases.push_back({"a byte before the flag word", e, 12});
    cases.push_back({"flag word of 9 bytes", Bytes{0x06, 0x02, 0x0A, 0x00, 0x05, 0xFF, 0, 0}, 12});
    Bytes s = kExample1;
    s[3] = 0xFF; // the parent delta claims 9 bytes
    cases.push_back({"SEN past the fields", s, 12});
    // The links of a document and of a root element.
    Record doc;
    doc.info.ui64NodeId = 5;
    doc.info.ui64DocumentId = 4;
    doc.info.eNodeType = DOCUMENT_NODE;
    cases.push_back({"document node of another document", encoded(doc), 5});
    Record root = example2();
    root.info.ui64ParentId = 3;
    cases.push_back({"root element with a parent", encoded(root), 10});
  }

  for (const Damaged &d : cases) {
    SCOPED_TRACE(d.name);
    ReadResult got;
    readRecord(d.entry, d.ui64NodeId, &lookup, &got);
    EXPECT_EQ(TK_ERR_DATA_ERROR, got.rc) << hexOf(d.entry);
    // Nothing was allocated for more entries than the entry could hold.
    EXPECT_LE(2 * got.sink.childElms.size(), d.entry.size());
    EXPECT_LE(2 * got.sink.uiAttrCount, d.entry.size());
  }

  // An empty entry ends at its first byte: the stream's status as it is.
  ReadResult empty;
  readRecord(Bytes{}, 1, &lookup, &empty);
  EXPECT_EQ(TK_ERR_EOF, empty.rc);
  // A header longer than the entry length given.
  HeapStream stream(kExample1);
  F_NODE_INFO info;
  EXPECT_EQ(TK_ERR_DATA_ERROR,
            ambReadNodeInfo(7, 12, stream.get(), 5, false, &info, nullptr, nullptr));
}

// The database check decodes node headers from the bytes it kept instead
// of a stream: every header, whole, cut short or with a byte changed, and
// every entry length must give what the stream reader gives (its end of
// data is a data error to the check).
TEST(CodecRecord, HeaderFromBytesMatchesTheStreamReader) {
  std::vector<Bytes> headers = {kExample1, kExample2, kFixedHeader};
  Record fixedRec = fixedExample();
  headers.push_back(encoded(fixedRec, true));
  Record rec2 = example2();
  headers.push_back(encoded(rec2));
  std::vector<Bytes> inputs;
  std::mt19937 gen(4711);
  for (const Bytes &h : headers) {
    for (size_t uiCut = 0; uiCut <= h.size(); uiCut++) {
      inputs.emplace_back(h.begin(), h.begin() + uiCut);
    }
    for (size_t uiPos = 0; uiPos < h.size(); uiPos++) {
      for (TKBYTE ucVal :
           {TKBYTE{0x00}, TKBYTE{0xFF}, TKBYTE{0x80}, TKBYTE{0x06}, static_cast<TKBYTE>(gen())}) {
        Bytes b = h;
        b[uiPos] = ucVal;
        inputs.push_back(b);
      }
    }
  }
  size_t uiOk = 0;
  for (const Bytes &in : inputs) {
    for (TKUINT64 ui64EntryLen :
         {static_cast<TKUINT64>(in.size()), static_cast<TKUINT64>(5), static_cast<TKUINT64>(200)}) {
      SCOPED_TRACE(hexOf(in) + " entry length " + std::to_string(ui64EntryLen));
      HeapStream stream(in);
      ASSERT_NE(nullptr, stream.get());
      F_NODE_INFO want;
      TKUINT uiWantFlags = 0;
      bool bWantFixed = false;
      RCODE rcWant = ambReadNodeInfoFields(7, 12, stream.get(), ui64EntryLen, &want, &uiWantFlags,
                                           &bWantFixed);
      if (rcWant == TK_ERR_EOF) {
        rcWant = TK_ERR_DATA_ERROR;
      }
      // A heap copy of the exact size, so that a read past it is seen.
      std::unique_ptr<TKBYTE[]> copy(new TKBYTE[in.size() ? in.size() : 1]);
      if (!in.empty()) {
        memcpy(copy.get(), in.data(), in.size());
      }
      F_NODE_INFO got;
      TKUINT uiGotFlags = 0;
      bool bGotFixed = false;
      const RCODE rcGot = ambDecodeNodeInfoFields(7, 12, copy.get(), static_cast<TKUINT>(in.size()),
                                                  ui64EntryLen, &got, &uiGotFlags, &bGotFixed);
      ASSERT_EQ(rcWant, rcGot);
      if (rcGot != TK_OK) {
        continue;
      }
      uiOk++;
      EXPECT_EQ(0, memcmp(&want, &got, sizeof(want)));
      EXPECT_EQ(uiWantFlags, uiGotFlags);
      EXPECT_EQ(bWantFixed, bGotFixed);
    }
  }
  // The table holds sound headers as well as damaged ones.
  EXPECT_GT(uiOk, headers.size());
}

} // namespace
