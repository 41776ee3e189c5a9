// Stand-ins for the documents layer's cached node and attribute item in the
// storage tests: the minimal upper layer serves the node value interface
// (value stream, raw stream, attributes) from these plain records, so the
// log writers can be driven without a node cache.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_FAKE_NODE_H
#define TESTS_AMBROX_STORAGE_SUPPORT_FAKE_NODE_H

#include <map>
#include <vector>

#include "ambrox/storage/upperlayers.h"

class F_AttrItem {
public:
  TKUINT uiEncDefId = 0;
  TKUINT uiIVLen = 0;
  TKUINT uiDecryptedLen = 0;
  std::vector<TKBYTE> stored; // as stored: text with its SEN count, ...
};

class F_CachedNode {
public:
  TKUINT uiCollection = 0;
  TKUINT64 ui64NodeId = 0;
  TKUINT uiEncDefId = 0;
  TKUINT uiDataType = 0;
  std::vector<TKBYTE> stored;    // the value as stored
  std::vector<TKBYTE> rawRecord; // the whole stored record
  std::map<TKUINT, F_AttrItem> attrs;
};

// A stored text: SEN character count, UTF-8 bytes and the NUL.
std::vector<TKBYTE> fakeStoredText(const std::vector<TKBYTE> &utf8, TKUINT uiChars);

#endif
