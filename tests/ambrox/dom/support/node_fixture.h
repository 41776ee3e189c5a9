// Stored documents for the node cache tests, before node access exists: node
// records are encoded with the record codec and written straight into the
// default data collection's B-tree of a real database, and the element and
// attribute numbers they name are installed in the database's dictionary
// version (attribute data types come from there when a node is read).
//
// Handles come from dbOpen on the storage fixture's database, so they run
// real transactions (transBegin, transCommit, transAbort). One thread sets
// the fixture up; each handle is then used by one thread.
#ifndef TESTS_AMBROX_DOM_SUPPORT_NODE_FIXTURE_H
#define TESTS_AMBROX_DOM_SUPPORT_NODE_FIXTURE_H

#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/dom/nodecache.h"
#include "ambrox/dom/nodestreams.h"
#include "support/storage_fixture.h"

namespace node_test {

// The collection the tests store their nodes in.
inline constexpr TKUINT TEST_COLLECTION = AMBX_DATA_COLLECTION;

struct AttrShape {
  TKUINT uiNameId;
  std::vector<TKBYTE> payload; // the stored value
  TKUINT uiFlags = 0;          // NODE_READ_ONLY / NODE_CANNOT_DELETE
  TKUINT uiEncDefId = 0;       // with a clear length: an encrypted item
  TKUINT uiDecryptedLen = 0;
};

// One stored node. Links of 0 are none.
struct NodeShape {
  TKUINT64 ui64Id = 0;
  eDomNodeType eType = DATA_NODE;
  TKUINT64 ui64DocId = 0; // 0: the node's own id
  TKUINT64 ui64ParentId = 0;
  TKUINT64 ui64FirstChild = 0;
  TKUINT64 ui64LastChild = 0;
  TKUINT64 ui64PrevSib = 0;
  TKUINT64 ui64NextSib = 0;
  TKUINT64 ui64NameId = 0;
  TKUINT64 ui64DataChildCount = 0;
  TKUINT uiDataType = TEXT_DATA_TYPE;
  std::vector<TKBYTE> value; // stored form
  bool bChildElmList = false;
  std::vector<F_CHILD_ELM> childElms;
  std::vector<AttrShape> attrs;
};

// The stored text of an ASCII string (SEN count, bytes, NUL).
std::vector<TKBYTE> storedText(const std::string &text);
// The node's entry data as the codec writes it (compact header).
std::vector<TKBYTE> encodeRecord(const NodeShape &shape);
// The collation key of a node id.
std::vector<TKBYTE> nodeKey(TKUINT64 ui64NodeId);

class NodeFixture {
public:
  NodeFixture() = default;
  ~NodeFixture();
  NodeFixture(const NodeFixture &) = delete;
  NodeFixture &operator=(const NodeFixture &) = delete;

  // The database and its first dictionary version, with the attribute
  // numbers 1-99 defined as text, 100-149 as numbers, 150-199 as binary,
  // and the element numbers 1-199 as text.
  RCODE setUp(const storage_test::StorageOptions &opts = storage_test::StorageOptions());

  // A new handle (released by the fixture, after aborting its
  // transaction).
  F_Db *newHandle();
  F_Db *writer() { return m_pWriter; }
  storage_test::StorageFixture &storage() { return m_fx; }
  F_Database *database() { return m_fx.database(); }

  // Inside the handle's update transaction: inserts, replaces or removes a
  // node's entry in the test collection.
  RCODE insertNode(F_Db *pDb, const NodeShape &shape);
  RCODE replaceNode(F_Db *pDb, const NodeShape &shape);
  RCODE removeEntry(F_Db *pDb, TKUINT64 ui64NodeId);
  // Inserts the given entry data as node ui64NodeId (damaged records).
  RCODE insertEntry(F_Db *pDb, TKUINT64 ui64NodeId, const std::vector<TKBYTE> &data);
  // Inserts the nodes in an update transaction of the writer and commits.
  RCODE storeNodes(const std::vector<NodeShape> &shapes);

  // Retrieves a node through the cache for the handle's transaction.
  RCODE retrieve(F_Db *pDb, TKUINT64 ui64NodeId, F_DOMNode **ppDOMNode);

private:
  RCODE withTree(F_Db *pDb, F_Btree **ppBTree);

  storage_test::StorageFixture m_fx;
  F_Db *m_pWriter = nullptr;
  std::vector<F_Db *> m_handles;
};

// The node cache's state, checked by walking every list (node-cache mutex
// taken): chains, buckets, the LRU, purged, old-version and heap lists, the
// database list's parts and its last-dirty marker, the sums. Empty when
// everything holds, else a description of the first fault.
std::string checkCache(F_Database *pDatabase);

// The text value of a cached version ("" for none).
std::string valueOf(F_CachedNode *pNode);

} // namespace node_test

#endif
