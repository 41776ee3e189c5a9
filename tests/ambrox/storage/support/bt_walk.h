// An independent reader of a B-tree's blocks and of the avail list, for
// tests that change trees: it walks every level through the block headers,
// recomputes what each block should say about itself, and reports the first
// inconsistency as text. It shares nothing with the tree's own code beyond
// the block cache and the entry-format helpers.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_BT_WALK_H
#define TESTS_AMBROX_STORAGE_SUPPORT_BT_WALK_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/storage/btree.h"

namespace storage_test {

// One leaf entry in tree order.
struct BtWalkEntry {
  std::string key;
  TKBYTE ucFlags = 0; // type-5 entry flags (0 in a type-2 leaf)
  bool bDataOnly = false;
};

struct BtWalk {
  // Empty when the tree is consistent, else the first finding.
  std::string error;
  TKUINT uiRootLevel = 0;
  // Blocks of each level, leaf level first, in chain order.
  std::vector<std::vector<TKUINT32>> levels;
  // Every B-tree block and every data-only block of the tree.
  std::set<TKUINT32> treeBlocks;
  std::set<TKUINT32> dataOnlyBlocks;
  // Every leaf entry (end marker included), in order.
  std::vector<BtWalkEntry> leafEntries;
  // Values assembled from the leaves and chains, by key (data trees).
  std::map<std::string, std::string> values;
};

// Walks the tree whose root is pLFile's through the handle's view (the
// handle must be in a transaction). bCounts and bData are the tree's
// properties; values are assembled when bData.
BtWalk btWalkTree(F_Db *pDb, LFILE *pLFile, bool bCounts, bool bData);

// The avail list as the handle's view and ui32Head see it: every block
// must be free and linked both ways. *pError gets the first finding.
std::set<TKUINT32> btWalkAvailList(F_Db *pDb, TKUINT32 ui32Head, std::string *pError);

// Every block address of data file 1 below the handle's logical EOF.
// *pError when the EOF lies in another file.
std::set<TKUINT32> btAllBlocks(F_Db *pDb, std::string *pError);

} // namespace storage_test

#endif
