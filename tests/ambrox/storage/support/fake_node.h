// Stand-ins for the documents layer's cached node and attribute item in the
// storage tests: the test layer serves the node value interface (value
// stream, raw stream, attributes) from these plain records, so the log
// writers can be driven without stored nodes. They are passed through the
// seam as F_CachedNode / F_AttrItem pointers (reinterpret_cast); fake() and
// real() convert. The engine's own classes of those names are in the
// library these tests link, so the fakes carry names of their own.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_FAKE_NODE_H
#define TESTS_AMBROX_STORAGE_SUPPORT_FAKE_NODE_H

#include <map>
#include <vector>

#include "ambrox/storage/upperlayers.h"

class FakeAttrItem {
public:
  TKUINT uiEncDefId = 0;
  TKUINT uiIVLen = 0;
  TKUINT uiDecryptedLen = 0;
  std::vector<TKBYTE> stored; // as stored: text with its SEN count, ...
};

class FakeCachedNode {
public:
  TKUINT uiCollection = 0;
  TKUINT64 ui64NodeId = 0;
  TKUINT uiEncDefId = 0;
  TKUINT uiDataType = 0;
  std::vector<TKBYTE> stored;    // the value as stored
  std::vector<TKBYTE> rawRecord; // the whole stored record
  std::map<TKUINT, FakeAttrItem> attrs;
  // Served only as a stream, like a node whose value lies in the B-tree.
  bool bStreamOnly = false;
};

inline F_CachedNode *real(FakeCachedNode *pNode) {
  return reinterpret_cast<F_CachedNode *>(pNode);
}
inline FakeCachedNode *fake(F_CachedNode *pNode) {
  return reinterpret_cast<FakeCachedNode *>(pNode);
}
inline F_AttrItem *real(FakeAttrItem *pItem) {
  return reinterpret_cast<F_AttrItem *>(pItem);
}
inline FakeAttrItem *fake(F_AttrItem *pItem) {
  return reinterpret_cast<FakeAttrItem *>(pItem);
}

// A stored text: SEN character count, UTF-8 bytes and the NUL.
std::vector<TKBYTE> fakeStoredText(const std::vector<TKBYTE> &utf8, TKUINT uiChars);

#endif
