// Building documents for the node access tests. Root nodes come from the
// handle's createDocument and createRootElement; nodes below a root are made
// the way tree edits will make them (a new version from the node cache,
// linked into its parent and siblings and recorded with updateNode), since
// tree edits come later. Attribute values go through the attribute item
// operations of the element's version.
#ifndef TESTS_AMBROX_DOM_SUPPORT_DOC_BUILD_H
#define TESTS_AMBROX_DOM_SUPPORT_DOC_BUILD_H

#include <string>
#include <vector>

#include "support/doc_db.h"

namespace doc_test {

// The stored text of an ASCII string: SEN count, bytes, NUL.
std::vector<TKBYTE> storedText(const std::string &text);

// Inside the handle's update transaction: a new last child of pParent of the
// type and name, with an optional stored value (data type as given).
// *ppChild gets the child (released first when set).
RCODE addChild(F_Db *pDb, F_DOMNode *pParent, eDomNodeType eType, TKUINT uiNameId,
               const std::vector<TKBYTE> &value, TKUINT uiDataType, F_DOMNode **ppChild);

// One attribute of a model node; bNumber: set with setNumber64.
struct AttrModel {
  TKUINT uiNameId = 0;
  bool bNumber = false;
  TKUINT64 ui64Magnitude = 0;
  bool bNeg = false;
  std::vector<TKBYTE> bytes; // text: UTF-8 without NUL; binary: the bytes
  TKUINT uiPrefixId = 0;
  TKUINT uiModeFlags = 0; // read-only, cannot-delete
  // What the item stores (filled by setAttr).
  std::vector<TKBYTE> stored;
};

// Creates the attribute on the element handle and sets its value, prefix and
// mode flags; records the stored form in pAttr->stored.
RCODE setAttr(F_Db *pDb, F_DOMNode *pElement, AttrModel *pAttr);

// A node as the tests expect to read it back.
struct NodeModel {
  TKUINT64 ui64Id = 0;
  eDomNodeType eType = ELEMENT_NODE;
  TKUINT uiNameId = 0;
  TKUINT64 ui64ParentId = 0;
  TKUINT64 ui64DocumentId = 0;
  TKUINT uiPrefixId = 0;
  std::vector<TKBYTE> value; // stored value
  TKUINT uiDataType = 0;
  std::vector<AttrModel> attrs;
  std::vector<NodeModel> children;
};

// Reads the tree below ui64Id through getNode (exact) in the handle's
// transaction (a read transaction of its own when it has none) and compares
// it with the model; the first difference, or "".
std::string compareTree(F_Db *pDb, const NodeModel &model);

// A document packet of the log: its type, the SEN numbers of its body and
// the single bytes after them.
struct LoggedPacket {
  TKUINT uiType;
  std::vector<TKUINT64> nums;
  std::vector<TKBYTE> tail;
};
// The document packets (types 13, 14, 16, 17, 28, 29) written to the
// database's current log file so far, decoded by each type's layout.
std::vector<LoggedPacket> documentPackets(DocDb &db);

} // namespace doc_test

#endif
