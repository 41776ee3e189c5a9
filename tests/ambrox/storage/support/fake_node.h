// Stand-ins for the documents layer's cached node and attribute item in the
// storage tests: plain records of what the log's value writers are handed
// (ids, stored bytes or a stream over them, an attribute's stored value), so
// the writers can be driven without stored nodes. The fakeLog* calls hand
// them over as the documents layer hands over its nodes'. The engine's own
// classes are in the library these tests link, so the fakes carry names of
// their own.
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

class F_Db;
class F_Rfl;

// The value packets of a fake node, as the documents layer writes them of
// its nodes: nothing while logging is off; an encrypted node's raw record;
// the stored bytes, or (bStreamOnly) a stream over them; TK_ERR_FAILURE for
// an attribute the node lacks.
RCODE fakeLogEncryptedNodeUpdate(F_Rfl *pRfl, F_Db *pDb, FakeCachedNode *pNode);
RCODE fakeLogNodeSetValue(F_Rfl *pRfl, F_Db *pDb, TKUINT uiPacketType, FakeCachedNode *pNode);
RCODE fakeLogAttrSetValue(F_Rfl *pRfl, F_Db *pDb, FakeCachedNode *pNode, TKUINT uiAttrName);

// A stored text: SEN character count, UTF-8 bytes and the NUL.
std::vector<TKBYTE> fakeStoredText(const std::vector<TKBYTE> &utf8, TKUINT uiChars);

#endif
