// Shared helpers of the DOM navigation and tree edit tests: a database with
// the definitions of doc_db.h plus an element without data type, names in
// the name table, and small wrappers that make nodes in one call.
#ifndef TESTS_AMBROX_DOM_SUPPORT_TREE_SUPPORT_H
#define TESTS_AMBROX_DOM_SUPPORT_TREE_SUPPORT_H

#include <string>
#include <vector>

#include "support/doc_build.h"
#include "support/doc_db.h"

namespace tree_test {

using doc_test::COLL;
using doc_test::ELM_UNIQUE;

// An element whose definition has no data type (no data children).
inline constexpr TKUINT ELM_NODATA = 210;
// A second element with unique child elements.
inline constexpr TKUINT ELM_UNIQUE2 = 211;

// Defines ELM_NODATA and ELM_UNIQUE2 in the handle's dictionary (an update
// transaction of its own) and names elements 1-20, ELM_UNIQUE and
// attributes 1-5 in its name table: element n is "e<n>" (namespace
// "urn:t"), attribute n is "a<n>".
RCODE installTreeDefs(F_Db *pDb);

// A database as doc_test::DocDb with installTreeDefs done, also after a
// reopen.
class TreeDb : public doc_test::DocDb {
public:
  RCODE create(bool bTemp = false);
  RCODE reopen();
};

// Node id of a handle (0 on failure).
TKUINT64 idOf(F_Db *pDb, IF_DOMNode *pNode);
// Reads node ui64Id (exact) in the tests' collection; null when missing.
F_DOMNode *nodeOf(F_Db *pDb, TKUINT64 ui64Id);

// Inside the handle's update transaction: gives the node the stored value
// (storage form) and data type directly in its version, as the value
// setters will.
RCODE setRawValue(F_Db *pDb, IF_DOMNode *pNode, const std::vector<TKBYTE> &stored,
                  TKUINT uiDataType);

// A tree packet of the log: node delete (11), children delete (12), node
// create (13), insert before (15); its SEN numbers and trailing bytes.
struct TreePacket {
  TKUINT uiType;
  std::vector<TKUINT64> nums;
  std::vector<TKBYTE> tail;
  bool operator==(const TreePacket &o) const {
    return uiType == o.uiType && nums == o.nums && tail == o.tail;
  }
};
// The tree packets in the database's current log file so far.
std::vector<TreePacket> treePackets(doc_test::DocDb &db);
std::string describe(const std::vector<TreePacket> &packets);

} // namespace tree_test

#endif
