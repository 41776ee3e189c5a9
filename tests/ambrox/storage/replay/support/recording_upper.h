// The replay tests' seam layer: it records every node, document, index and
// value call the log replay makes, with its arguments, and hands back fake
// nodes, so that a packet's effect can be read as a list of calls.
//
// A fake node is a plain record (collection, node id, attribute name),
// handed out as the seam's node pointer; the layer counts the ones alive.
// Node ids listed as missing give DB_ERR_DOM_NOT_FOUND; a node create
// answers with the id the test set next.
#ifndef TESTS_AMBROX_STORAGE_REPLAY_SUPPORT_RECORDING_UPPER_H
#define TESTS_AMBROX_STORAGE_REPLAY_SUPPORT_RECORDING_UPPER_H

#include "support/minimal_upper.h"

#include <map>
#include <set>
#include <string>
#include <vector>

class RecordingUpperLayers : public MinimalUpperLayers {
public:
  RCODE getNode(F_Db *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId, TKUINT uiFlags,
                F_DOMNode **ppNode) override;
  RCODE getAttribute(F_Db *pDb, TKUINT uiCollection, TKUINT64 ui64ElementId, TKUINT uiAttrNameId,
                     IF_DOMNode **ppAttr) override;
  RCODE createRootNode(F_Db *pDb, TKUINT uiCollection, TKUINT uiNameId, TKUINT uiNodeType,
                       F_DOMNode **ppNewNode, TKUINT64 *pui64NodeId) override;
  RCODE nodeAddModeFlags(F_DOMNode *pNode, F_Db *pDb, TKUINT uiFlags) override;
  RCODE nodeRemoveModeFlags(F_DOMNode *pNode, F_Db *pDb, TKUINT uiFlags) override;
  RCODE nodeCreateNode(F_DOMNode *pNode, F_Db *pDb, TKUINT uiNodeType, TKUINT uiNameId,
                       TKUINT uiLocation, IF_DOMNode **ppNewNode, TKUINT64 *pui64NodeId) override;
  RCODE nodeDeleteNode(F_DOMNode *pNode, F_Db *pDb) override;
  RCODE nodeDeleteChildren(F_DOMNode *pNode, F_Db *pDb, TKUINT uiNameId) override;
  RCODE nodeCreateAttribute(F_DOMNode *pNode, F_Db *pDb, TKUINT uiNameId,
                            IF_DOMNode **ppAttr) override;
  RCODE nodeDeleteAttribute(F_DOMNode *pNode, F_Db *pDb, TKUINT uiNameId) override;
  RCODE nodeInsertBefore(F_DOMNode *pNode, F_Db *pDb, IF_DOMNode *pNewChild,
                         IF_DOMNode *pRefChild) override;
  RCODE nodeSetPrefixId(F_DOMNode *pNode, F_Db *pDb, TKUINT uiPrefix) override;
  RCODE nodeSetMetaValue(F_DOMNode *pNode, F_Db *pDb, TKUINT64 ui64Value) override;
  RCODE nodeSetUINT64(F_DOMNode *pNode, F_Db *pDb, TKUINT64 ui64Value, TKUINT uiEncDefId) override;
  RCODE nodeSetINT64(F_DOMNode *pNode, F_Db *pDb, TKINT64 i64Value, TKUINT uiEncDefId) override;
  RCODE nodeSetUTF8(F_DOMNode *pNode, F_Db *pDb, const void *pvValue, TKUINT uiLen, bool bLast,
                    TKUINT uiEncDefId) override;
  RCODE nodeSetBinary(F_DOMNode *pNode, F_Db *pDb, const void *pvValue, TKUINT uiLen, bool bLast,
                      TKUINT uiEncDefId) override;
  RCODE nodeSetAttrValueUTF8(F_DOMNode *pNode, F_Db *pDb, TKUINT uiAttrNameId,
                             const TKBYTE *pucValue, TKUINT uiLen, TKUINT uiEncDefId) override;
  RCODE nodeSetAttrValueBinary(F_DOMNode *pNode, F_Db *pDb, TKUINT uiAttrNameId,
                               const void *pvValue, TKUINT uiLen, TKUINT uiEncDefId) override;
  RCODE nodeSetAttrValueUINT64(F_DOMNode *pNode, F_Db *pDb, TKUINT uiAttrNameId, TKUINT64 ui64Value,
                               TKUINT uiEncDefId) override;
  RCODE nodeSetAttrValueINT64(F_DOMNode *pNode, F_Db *pDb, TKUINT uiAttrNameId, TKINT64 i64Value,
                              TKUINT uiEncDefId) override;
  RCODE nodeClearValue(F_DOMNode *pNode, F_Db *pDb) override;
  void releaseNode(F_DOMNode **ppNode) override;
  RCODE nodeGetFirstChildElement(F_DOMNode *pNode, F_Db *pDb, TKUINT uiNameId,
                                 F_DOMNode **ppChild) override;
  RCODE documentDone(F_Db *pDb, TKUINT uiCollection, TKUINT64 ui64DocumentId) override;
  RCODE indexSuspend(F_Db *pDb, TKUINT uiIndexNum) override;
  RCODE indexResume(F_Db *pDb, TKUINT uiIndexNum) override;
  RCODE updateIndexKeys(F_Db *pDb, TKUINT uiCollection, F_DOMNode *pNode, IxActionTag eAction,
                        bool bStartOfUpdate, TKUINT *puiCount) override;
  void freeNodeCache(F_Database *pDatabase) override;
  RCODE getDataType(F_Db *pDb, TKUINT uiDictType, TKUINT uiNameId, TKUINT *puiDataType) override;
  RCODE readStorageAsNumber(IF_IStream *pIStream, TKUINT uiDataType, TKUINT64 *pui64Number,
                            bool *pbNegative) override;
};

// What the layer saw and what it answers. One test at a time; calls come
// from the opening thread.
struct ReplayRecord {
  std::vector<std::string> calls;
  // Node ids getNode reports missing.
  std::set<TKUINT64> missing;
  // Collections whose getAttribute fails, and with what.
  RCODE rcGetAttribute = TK_OK;
  // The id the next create hands out.
  TKUINT64 ui64NextNewId = 100;
  // Attribute data types for getDataType (absent: text).
  std::map<TKUINT, TKUINT> attrTypes;
  // The "Delete" documents that still have a "BlockChain" child.
  std::set<TKUINT64> docsWithChains;
  // Fake nodes not yet released.
  int iNodesAlive = 0;
  // Whether calls are recorded.
  bool bOn = false;
};
ReplayRecord &replayRecord();

#endif
