// A B-tree made with lFileCreate in a new database (dbCreate), changed in
// an update transaction of the handle, with helpers that read it back with a second tree
// object, walk its levels and count the free list.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_BTWRITE_ENV_H
#define TESTS_AMBROX_STORAGE_SUPPORT_BTWRITE_ENV_H

#include <map>
#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/storage/btree.h"
#include "support/storage_fixture.h"

namespace storage_test {

class BtWriteEnv {
public:
  BtWriteEnv() = default;
  ~BtWriteEnv();
  BtWriteEnv(const BtWriteEnv &) = delete;
  BtWriteEnv &operator=(const BtWriteEnv &) = delete;

  // The database (block size as given), an update transaction and a new
  // tree of logical file 100 (a collection unless bIndex; a collection has
  // data and no counts), opened for the handle.
  RCODE setUp(TKUINT uiBlockSize, bool bCounts, bool bData, bool bIndex = false);

  F_Btree *bt() { return m_pBt; }
  F_Db *db() { return m_pDb; }
  F_Database *database() { return m_pDb->m_pDatabase; }
  LFILE &lf() { return m_lf; }
  StorageFixture &fx() { return m_fx; }
  TKUINT blockSize() const { return m_uiBlk; }

  // Commits the running transaction and begins the next one (the tree is
  // opened again).
  RCODE commit();
  RCODE begin();
  // Aborts the running transaction and begins the next one: the tree is
  // back to its last committed state, block addresses included.
  RCODE rollBack();

  // Where a write says it left the entry's first piece.
  struct Place {
    TKUINT32 ui32Blk = 0;
    TKUINT uiIndex = 0;
  };
  RCODE insert(const std::string &key, const std::string &value, Place *pPlace = nullptr);
  RCODE replace(const std::string &key, const std::string &value, bool bTruncate = true,
                Place *pPlace = nullptr);
  RCODE remove(const std::string &key);

  // Everything the tree holds, read through a second tree object.
  RCODE scan(std::map<std::string, std::string> *pOut);
  RCODE read(const std::string &key, std::string *pValue);
  // btCheck (with the counts check) and the down-link check.
  RCODE check();

  // Blocks of every level, root level first, each in chain order.
  std::vector<std::vector<TKUINT32>> levels();
  // A copy of the block image the transaction sees.
  std::vector<TKBYTE> image(TKUINT32 ui32Addr);
  // Blocks on the avail list, following its links (stops at 100000).
  TKUINT freeCount();
  std::vector<TKUINT32> freeList();
  TKUINT32 eof() { return m_pDb->m_ui32LogicalEOF; }

private:
  // Ends the running transaction, begins the next and opens the tree again.
  RCODE endTrans(bool bCommit);
  RCODE openReader(F_Btree **ppReader);

  StorageFixture m_fx;
  F_Db *m_pDb = nullptr;
  F_Btree *m_pBt = nullptr;
  LFILE m_lf{};
  bool m_bCounts = false;
  bool m_bData = true;
  TKUINT m_uiBlk = 4096;
};

// Image helpers.
inline TKUINT imgKeyCount(const std::vector<TKBYTE> &b) {
  return btKeyCount(b.data());
}
inline TKUINT imgAvail(const std::vector<TKBYTE> &b) {
  return btBytesAvail(b.data());
}
inline TKUINT imgHeap(const std::vector<TKBYTE> &b) {
  return btHeapSize(b.data());
}
inline TKUINT32 imgNext(const std::vector<TKBYTE> &b) {
  return btNextBlk(b.data());
}
inline TKUINT32 imgPrev(const std::vector<TKBYTE> &b) {
  return btPrevBlk(b.data());
}
// Key of entry i.
std::string imgKey(const std::vector<TKBYTE> &b, TKUINT uiIndex);
// Flags byte of entry i of a type-5 block.
TKBYTE imgFlags(const std::vector<TKBYTE> &b, TKUINT uiIndex);
// Data length and overall length of entry i of a type-5 block.
TKUINT imgDataLen(const std::vector<TKBYTE> &b, TKUINT uiIndex, TKUINT *puiOverall = nullptr);
const TKBYTE *imgData(const std::vector<TKBYTE> &b, TKUINT uiIndex);

} // namespace storage_test

#endif
