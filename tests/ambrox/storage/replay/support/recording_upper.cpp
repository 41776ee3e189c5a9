// The replay tests' recording seam layer and its instance.
#include "recording_upper.h"

#include "ambrox/storage/database.h"

#include <cstdio>

namespace {

// The object behind every node pointer this layer gives out. The pointer is only a cast, so
// nothing may call a real node method through it. An attribute's record keeps its element's id in
// ui64NodeId and its own name in uiAttr.
struct RecNode {
  TKUINT uiCollection;
  TKUINT64 ui64NodeId;
  TKUINT uiAttr; // 0: the node itself
};

// Undoes the cast made by handOut, so it is valid only for pointers that came from there. Null
// stays null, which who() relies on.
RecNode *rec(F_DOMNode *pNode) {
  return reinterpret_cast<RecNode *>(pNode);
}
RecNode *rec(IF_DOMNode *pNode) {
  return reinterpret_cast<RecNode *>(pNode);
}

// The caller owns the result and must give it back through releaseNode, which lowers the count
// raised here. The count moves whether or not recording is on.
template <typename T> T *handOut(TKUINT uiCollection, TKUINT64 ui64NodeId, TKUINT uiAttr) {
  replayRecord().iNodesAlive++;
  return reinterpret_cast<T *>(new RecNode{uiCollection, ui64NodeId, uiAttr});
}

// "name(node)" or "name(node@attr)" and the further arguments.
std::string who(const RecNode *p) {
  // A null node is legal input: an insertBefore without a reference child is recorded as "ref
  // null".
  if (!p) {
    return "null";
  }
  char sz[64];
  // Collection 2, node 100, attribute 7 gives "2:100@7"; with attribute 0 it gives "2:100". The
  // longest result with 32-bit numbers is 42 characters, which fits the buffer.
  if (p->uiAttr) {
    snprintf(sz, sizeof(sz), "%u:%llu@%u", static_cast<unsigned>(p->uiCollection),
             static_cast<unsigned long long>(p->ui64NodeId), static_cast<unsigned>(p->uiAttr));
  } else {
    snprintf(sz, sizeof(sz), "%u:%llu", static_cast<unsigned>(p->uiCollection),
             static_cast<unsigned long long>(p->ui64NodeId));
  }
  return sz;
}

// Switching recording off drops only the line. The methods still hand out nodes, use up new ids
// and answer as usual.
void note(const std::string &call) {
  if (replayRecord().bOn) {
    replayRecord().calls.push_back(call);
  }
}

std::string num(unsigned long long ull) {
  return std::to_string(ull);
}

std::string hex(const void *pv, TKUINT uiLen) {
  std::string out;
  const TKBYTE *puc = static_cast<const TKBYTE *>(pv);
  char sz[4];
  // A length of 0 never touches the pointer and gives an empty string, so null with length 0 is
  // fine here.
  for (TKUINT ui = 0; ui < uiLen; ui++) {
    snprintf(sz, sizeof(sz), "%02x", puc[ui]);
    out += sz;
  }
  return out;
}

// Long values are recorded by length only.
std::string bytes(const void *pv, TKUINT uiLen) {
  // 16 bytes come out as 32 hex digits and 17 bytes as "len17", so a test that checks content must
  // keep its value within 16 bytes.
  return uiLen <= 16 ? hex(pv, uiLen) : "len" + num(uiLen);
}

// A text setter reads a length of 0 with a pointer as "up to the NUL".
std::string text(const void *pv, TKUINT uiLen) {
  // Null with length 0 falls through to bytes() and records as nothing, which keeps a cleared text
  // apart from a NUL-terminated one.
  return pv && !uiLen ? "up-to-NUL" : bytes(pv, uiLen);
}

} // namespace

ReplayRecord &replayRecord() {
  // One record serves the layer and the tests. It lives as long as the process, so what one test
  // sets or collects stays until it is reset.
  static ReplayRecord s_record;
  return s_record;
}

RCODE RecordingUpperLayers::getNode(F_Db *, TKUINT uiCollection, TKUINT64 ui64NodeId,
                                    TKUINT uiFlags, F_DOMNode **ppNode) {
  // Noted before the answer is chosen, so a failing lookup shows up in the list too.
  note("getNode " + num(uiCollection) + ":" + num(ui64NodeId) + " flags " + num(uiFlags));
  *ppNode = nullptr;
  // The id alone decides: an id listed as missing is missing in every collection.
  if (replayRecord().missing.count(ui64NodeId)) {
    return DB_ERR_DOM_NOT_FOUND;
  }
  *ppNode = handOut<F_DOMNode>(uiCollection, ui64NodeId, 0);
  return TK_OK;
}

RCODE RecordingUpperLayers::getAttribute(F_Db *, TKUINT uiCollection, TKUINT64 ui64ElementId,
                                         TKUINT uiAttrNameId, IF_DOMNode **ppAttr) {
  note("getAttribute " + num(uiCollection) + ":" + num(ui64ElementId) + "@" + num(uiAttrNameId));
  *ppAttr = nullptr;
  // One status answers for every collection, element and attribute name. The out pointer is
  // already null when it is returned.
  if (replayRecord().rcGetAttribute != TK_OK) {
    return replayRecord().rcGetAttribute;
  }
  *ppAttr = handOut<IF_DOMNode>(uiCollection, ui64ElementId, uiAttrNameId);
  return TK_OK;
}

RCODE RecordingUpperLayers::createRootNode(F_Db *, TKUINT uiCollection, TKUINT uiNameId,
                                           TKUINT uiNodeType, F_DOMNode **ppNewNode,
                                           TKUINT64 *pui64NodeId) {
  note("createRootNode " + num(uiCollection) + " name " + num(uiNameId) + " type " +
       num(uiNodeType));
  // Starting from the default, the first create gets 100 and the second 101. nodeCreateNode draws
  // from the same counter, so ids stay distinct across both.
  const TKUINT64 ui64Id = replayRecord().ui64NextNewId++;
  *ppNewNode = handOut<F_DOMNode>(uiCollection, ui64Id, 0);
  *pui64NodeId = ui64Id;
  return TK_OK;
}

RCODE RecordingUpperLayers::nodeAddModeFlags(F_DOMNode *pNode, F_Db *, TKUINT uiFlags) {
  note("addModeFlags " + who(rec(pNode)) + " " + num(uiFlags));
  return TK_OK;
}

RCODE RecordingUpperLayers::nodeRemoveModeFlags(F_DOMNode *pNode, F_Db *, TKUINT uiFlags) {
  note("removeModeFlags " + who(rec(pNode)) + " " + num(uiFlags));
  return TK_OK;
}

RCODE RecordingUpperLayers::nodeCreateNode(F_DOMNode *pNode, F_Db *, TKUINT uiNodeType,
                                           TKUINT uiNameId, TKUINT uiLocation,
                                           IF_DOMNode **ppNewNode, TKUINT64 *pui64NodeId) {
  // The new id is not part of this line; it shows only when a later call names the new node. The
  // node takes its parent's collection.
  note("createNode " + who(rec(pNode)) + " type " + num(uiNodeType) + " name " + num(uiNameId) +
       " at " + num(uiLocation));
  const TKUINT64 ui64Id = replayRecord().ui64NextNewId++;
  *ppNewNode = handOut<IF_DOMNode>(rec(pNode)->uiCollection, ui64Id, 0);
  *pui64NodeId = ui64Id;
  return TK_OK;
}

// Only records. The fake node stays allocated until releaseNode, and getNode still answers for its
// id unless the test lists it as missing.
RCODE RecordingUpperLayers::nodeDeleteNode(F_DOMNode *pNode, F_Db *) {
  note("deleteNode " + who(rec(pNode)));
  return TK_OK;
}

RCODE RecordingUpperLayers::nodeDeleteChildren(F_DOMNode *pNode, F_Db *, TKUINT uiNameId) {
  note("deleteChildren " + who(rec(pNode)) + " name " + num(uiNameId));
  return TK_OK;
}

// An attribute is known by its element's id and its name, so no new id is used up. The result
// reads the same in later lines as one from getAttribute, for example "1:5@7".
RCODE RecordingUpperLayers::nodeCreateAttribute(F_DOMNode *pNode, F_Db *, TKUINT uiNameId,
                                                IF_DOMNode **ppAttr) {
  note("createAttribute " + who(rec(pNode)) + " name " + num(uiNameId));
  *ppAttr = handOut<IF_DOMNode>(rec(pNode)->uiCollection, rec(pNode)->ui64NodeId, uiNameId);
  return TK_OK;
}

RCODE RecordingUpperLayers::nodeDeleteAttribute(F_DOMNode *pNode, F_Db *, TKUINT uiNameId) {
  note("deleteAttribute " + who(rec(pNode)) + " name " + num(uiNameId));
  return TK_OK;
}

RCODE RecordingUpperLayers::nodeInsertBefore(F_DOMNode *pNode, F_Db *, IF_DOMNode *pNewChild,
                                             IF_DOMNode *pRefChild) {
  note("insertBefore " + who(rec(pNode)) + " child " + who(rec(pNewChild)) + " ref " +
       who(rec(pRefChild)));
  return TK_OK;
}

RCODE RecordingUpperLayers::nodeSetPrefixId(F_DOMNode *pNode, F_Db *, TKUINT uiPrefix) {
  note("setPrefixId " + who(rec(pNode)) + " " + num(uiPrefix));
  return TK_OK;
}

RCODE RecordingUpperLayers::nodeSetMetaValue(F_DOMNode *pNode, F_Db *, TKUINT64 ui64Value) {
  note("setMetaValue " + who(rec(pNode)) + " " + num(ui64Value));
  return TK_OK;
}

RCODE RecordingUpperLayers::nodeSetUINT64(F_DOMNode *pNode, F_Db *, TKUINT64 ui64Value,
                                          TKUINT uiEncDefId) {
  note("setUINT64 " + who(rec(pNode)) + " " + num(ui64Value) + " enc " + num(uiEncDefId));
  return TK_OK;
}

RCODE RecordingUpperLayers::nodeSetINT64(F_DOMNode *pNode, F_Db *, TKINT64 i64Value,
                                         TKUINT uiEncDefId) {
  // The signed value bypasses num(), whose unsigned parameter would turn -1 into
  // 18446744073709551615.
  note("setINT64 " + who(rec(pNode)) + " " + std::to_string(i64Value) + " enc " + num(uiEncDefId));
  return TK_OK;
}

RCODE RecordingUpperLayers::nodeSetUTF8(F_DOMNode *pNode, F_Db *, const void *pvValue, TKUINT uiLen,
                                        bool bLast, TKUINT uiEncDefId) {
  // The two bytes 61 62 sent as the final piece to node 1:5 give "setUTF8 1:5 6162 last enc 0".
  // Without bLast the word "last" is absent, so a value sent in pieces can be followed.
  note("setUTF8 " + who(rec(pNode)) + " " + text(pvValue, uiLen) + (bLast ? " last" : "") +
       " enc " + num(uiEncDefId));
  return TK_OK;
}

RCODE RecordingUpperLayers::nodeSetBinary(F_DOMNode *pNode, F_Db *, const void *pvValue,
                                          TKUINT uiLen, bool bLast, TKUINT uiEncDefId) {
  // Uses bytes() and not text(), because a binary length of 0 has no "up to the NUL" meaning; it
  // leaves two spaces in a row in the line.
  note("setBinary " + who(rec(pNode)) + " " + bytes(pvValue, uiLen) + (bLast ? " last" : "") +
       " enc " + num(uiEncDefId));
  return TK_OK;
}

RCODE RecordingUpperLayers::nodeSetAttrValueUTF8(F_DOMNode *pNode, F_Db *, TKUINT uiAttrNameId,
                                                 const TKBYTE *pucValue, TKUINT uiLen,
                                                 TKUINT uiEncDefId) {
  // The attribute setters act on the element, so the line has a space before the @, as in "1:5
  // @7"; "1:5@7" would be an attribute node.
  note("setAttrUTF8 " + who(rec(pNode)) + " @" + num(uiAttrNameId) + " " + text(pucValue, uiLen) +
       " enc " + num(uiEncDefId));
  return TK_OK;
}

RCODE RecordingUpperLayers::nodeSetAttrValueBinary(F_DOMNode *pNode, F_Db *, TKUINT uiAttrNameId,
                                                   const void *pvValue, TKUINT uiLen,
                                                   TKUINT uiEncDefId) {
  note("setAttrBinary " + who(rec(pNode)) + " @" + num(uiAttrNameId) + " " + bytes(pvValue, uiLen) +
       " enc " + num(uiEncDefId));
  return TK_OK;
}

RCODE RecordingUpperLayers::nodeSetAttrValueUINT64(F_DOMNode *pNode, F_Db *, TKUINT uiAttrNameId,
                                                   TKUINT64 ui64Value, TKUINT uiEncDefId) {
  note("setAttrUINT64 " + who(rec(pNode)) + " @" + num(uiAttrNameId) + " " + num(ui64Value) +
       " enc " + num(uiEncDefId));
  return TK_OK;
}

RCODE RecordingUpperLayers::nodeSetAttrValueINT64(F_DOMNode *pNode, F_Db *, TKUINT uiAttrNameId,
                                                  TKINT64 i64Value, TKUINT uiEncDefId) {
  note("setAttrINT64 " + who(rec(pNode)) + " @" + num(uiAttrNameId) + " " +
       std::to_string(i64Value) + " enc " + num(uiEncDefId));
  return TK_OK;
}

RCODE RecordingUpperLayers::nodeClearValue(F_DOMNode *pNode, F_Db *) {
  note("clearValue " + who(rec(pNode)));
  return TK_OK;
}

void RecordingUpperLayers::releaseNode(F_DOMNode **ppNode) {
  // A null handle is ignored, and the handle is nulled after the delete, so releasing it twice
  // does not lower the count twice.
  if (*ppNode) {
    replayRecord().iNodesAlive--;
    delete rec(*ppNode);
    *ppNode = nullptr;
  }
}

RCODE RecordingUpperLayers::nodeGetFirstChildElement(F_DOMNode *pNode, F_Db *, TKUINT uiNameId,
                                                     F_DOMNode **ppChild) {
  note("firstChildElement " + who(rec(pNode)) + " name " + num(uiNameId));
  *ppChild = nullptr;
  // Collection and name id play no part in the answer. Document 40 gives child 41, and keeps
  // giving it after a recorded delete, since only the test changes docsWithChains.
  if (!replayRecord().docsWithChains.count(rec(pNode)->ui64NodeId)) {
    return DB_ERR_DOM_NOT_FOUND;
  }
  *ppChild = handOut<F_DOMNode>(rec(pNode)->uiCollection, rec(pNode)->ui64NodeId + 1, 0);
  return TK_OK;
}

RCODE RecordingUpperLayers::documentDone(F_Db *pDb, TKUINT uiCollection, TKUINT64 ui64DocumentId) {
  note("documentDone " + num(uiCollection) + ":" + num(ui64DocumentId));
  // A real document the database changed (the dictionary's next-number
  // record a create writes) must leave the changed list, or the commit that
  // drains the list never ends; a replayed packet names fake documents.
  TKUINT uiFirstCollection = 0;
  TKUINT64 ui64FirstDoc = 0;
  changedDocFirst(pDb->m_pDatabase->m_pChangedDocList, &uiFirstCollection, &ui64FirstDoc);
  // Only the first entry of the changed list is compared, and an id still at 0 means there is
  // none. With 1:7 first, a call for 1:7 goes on to the base class, while one for 1:9 is only
  // recorded.
  if (ui64FirstDoc && uiFirstCollection == uiCollection && ui64FirstDoc == ui64DocumentId) {
    return MinimalUpperLayers::documentDone(pDb, uiCollection, ui64DocumentId);
  }
  return TK_OK;
}

RCODE RecordingUpperLayers::indexSuspend(F_Db *, TKUINT uiIndexNum) {
  note("indexSuspend " + num(uiIndexNum));
  return TK_OK;
}

RCODE RecordingUpperLayers::indexResume(F_Db *, TKUINT uiIndexNum) {
  note("indexResume " + num(uiIndexNum));
  return TK_OK;
}

RCODE RecordingUpperLayers::updateIndexKeys(F_Db *pDb, TKUINT uiCollection, F_DOMNode *pNode,
                                            IxActionTag eAction, bool bStartOfUpdate,
                                            TKUINT *puiCount) {
  // A fake node must not reach the base class, so such a call ends here with *puiCount untouched.
  // Calls without a node are passed on and leave no line.
  if (pNode) {
    note("updateIndexKeys " + num(uiCollection) + " " + who(rec(pNode)) + " action " +
         num(eAction));
    return TK_OK;
  }
  return MinimalUpperLayers::updateIndexKeys(pDb, uiCollection, pNode, eAction, bStartOfUpdate,
                                             puiCount);
}

void RecordingUpperLayers::freeNodeCache(F_Database *pDatabase) {
  note("freeNodeCache");
  MinimalUpperLayers::freeNodeCache(pDatabase);
}

RCODE RecordingUpperLayers::getDataType(F_Db *, TKUINT uiDictType, TKUINT uiNameId,
                                        TKUINT *puiDataType) {
  note("getDataType " + num(uiDictType) + " " + num(uiNameId));
  // find() and not operator[], so that asking about an unlisted name does not add it to the map.
  // The dictionary type is recorded but does not affect the answer.
  auto it = replayRecord().attrTypes.find(uiNameId);
  *puiDataType =
      it == replayRecord().attrTypes.end() ? static_cast<TKUINT>(TEXT_DATA_TYPE) : it->second;
  return TK_OK;
}

RCODE RecordingUpperLayers::readStorageAsNumber(IF_IStream *pIStream, TKUINT uiDataType,
                                                TKUINT64 *pui64Number, bool *pbNegative) {
  // The test's stored numbers: one sign byte (1 negative), then the
  // magnitude's bytes, low first.
  TKBYTE uc[16];
  // Preset to 0 because the status of the read is dropped: values shorter than the buffer are
  // normal, and the count tells how much came. An empty stream gives 0, not negative.
  TKUINT uiRead = 0;
  (void)pIStream->read(uc, sizeof(uc), &uiRead);
  note("readStorageAsNumber type " + num(uiDataType) + " " + hex(uc, uiRead));
  *pui64Number = 0;
  *pbNegative = uiRead && uc[0] == 1;
  // Runs from the last byte down to index 1, leaving out the sign byte. Bytes 01 34 12 give 0x12,
  // then 0x1234, with *pbNegative true. Beyond eight magnitude bytes the highest are shifted out.
  for (TKUINT ui = uiRead; ui > 1; ui--) {
    *pui64Number = (*pui64Number << 8) | uc[ui - 1];
  }
  return TK_OK;
}

// Supplies the getter through which the upper layers are reached, so calls land in the recording
// class. What it records is kept in replayRecord(), not in this object.
IF_UpperLayers *ambGetUpperLayers() {
  static RecordingUpperLayers s_upper;
  return &s_upper;
}
