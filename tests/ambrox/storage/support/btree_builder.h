// Lays out whole B-trees from a sorted list of keys and values as block
// images, so that the read side is tested on trees of any shape before the
// write side exists: levels, fill, counts or not, data or not, values whole,
// in pieces across leaves, or in data-only chains. The images can be written
// straight into the data files of a StorageFixture's file set, and changed
// before that to craft damage.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_BTREE_BUILDER_H
#define TESTS_AMBROX_STORAGE_SUPPORT_BTREE_BUILDER_H

#include <map>
#include <string>
#include <vector>

#include "ambrox/storage/btree.h"
#include "support/storage_fixture.h"

namespace storage_test {

struct BtShape {
  TKUINT uiBlockSize = 4096;
  bool bData = true;     // leaves of type 5, else 2
  bool bCounts = false;  // non-leaf blocks of type 4, else 3
  bool bIndex = false;   // BT_FLAG_INDEX on every block
  TKUINT uiLfNum = 100;
  TKUINT64 ui64TransId = 1;
  // At most this many entries per leaf / non-leaf block (0: as many as fit).
  TKUINT uiLeafEntries = 0;
  TKUINT uiNonLeafEntries = 0;
  // Values longer than this are stored in pieces of at most this many
  // bytes (0: whole whenever the value fits an empty block).
  TKUINT uiMaxPiece = 0;
  // Values of at least this many bytes go to data-only chains (0: by the
  // key plus data > B x 8 / 5 rule).
  TKUINT uiDataOnlyFrom = 0;
  // First block to use: file 1, this many blocks in (block 0 is the
  // fixture's logical-file header block).
  TKUINT uiFirstBlock = 1;
};

// Where a key's value starts, for reference checks.
struct BtKeyPlace {
  TKUINT32 ui32BlkAddr; // leaf holding the first piece
  TKUINT uiIndex;       // its entry index
  TKUINT uiPosition;    // leaf entries before it in the whole tree
  TKUINT uiPieces;      // leaf entries of the value
  TKUINT32 ui32DOAddr;  // first data-only block, or 0
};

class BtBuilder {
public:
  explicit BtBuilder(const BtShape &shape) : m_shape(shape) {}

  // Lays out the tree for keys in ascending order (byte order, no
  // duplicates, none empty). Returns the root address.
  TKUINT32 build(const std::vector<std::pair<std::string, std::string>> &kv);

  // Stamps and writes every image through the fixture.
  RCODE writeAll(StorageFixture &fx);

  TKUINT32 root() const { return m_ui32Root; }
  // One past the last block used: a logical EOF that covers the tree.
  TKUINT32 endAddr() const;
  // Block addresses by level, leaves first, each level left to right.
  const std::vector<std::vector<TKUINT32>> &levels() const { return m_levels; }
  const std::vector<TKUINT32> &dataOnlyBlocks() const { return m_doBlocks; }
  std::vector<TKBYTE> &image(TKUINT32 ui32Addr) { return m_images.at(ui32Addr); }
  const BtKeyPlace &place(const std::string &key) const { return m_places.at(key); }
  // Leaf entries of the whole tree (end marker included).
  TKUINT leafEntryCount() const { return m_uiLeafEntries; }
  LFILE lfile() const;

  // A fresh, empty image at the next free address of a type (header only).
  TKUINT32 newBlock(TKBYTE ucType, std::vector<TKBYTE> **ppImage);
  // Rewrites a B-tree block with these entries (raw stored bytes each),
  // keeping its header fields; recomputes key count, heap and available.
  void setEntries(TKUINT32 ui32Addr, const std::vector<std::vector<TKBYTE>> &entries);
  // The raw stored bytes of every entry of a B-tree block.
  std::vector<std::vector<TKBYTE>> entries(TKUINT32 ui32Addr);

private:
  struct PendingEntry {
    std::vector<TKBYTE> bytes; // stored form
    std::string key;
    bool bStartsValue;
    std::string ownerKey; // key of the value (for places)
  };
  TKUINT32 allocAddr();
  std::vector<TKBYTE> blankImage(TKUINT32 ui32Addr, TKBYTE ucType);
  std::vector<TKUINT32> packLevel(const std::vector<PendingEntry> &entries, TKBYTE ucType,
                                  TKUINT uiLevel, TKUINT uiMaxEntries);
  TKUINT32 buildDataOnly(const std::string &key, const std::string &value);
  TKUINT blockCount(TKUINT32 ui32Addr);

  BtShape m_shape;
  TKUINT m_uiNextBlock = 0;
  TKUINT32 m_ui32Root = 0;
  TKUINT m_uiLeafEntries = 0;
  std::map<TKUINT32, std::vector<TKBYTE>> m_images;
  std::vector<std::vector<TKUINT32>> m_levels;
  std::vector<TKUINT32> m_doBlocks;
  std::map<std::string, BtKeyPlace> m_places;
};

// Builds one entry's stored bytes (asserting success).
std::vector<TKBYTE> btEntryBytes(TKUINT uiType, TKBYTE ucFlags, const std::string &key,
                                 const std::string &data, TKUINT uiOverall = 0,
                                 TKUINT32 ui32Child = 0, TKUINT32 ui32Count = 0);

} // namespace storage_test

#endif
