// A built B-tree on a fresh file set, opened for a handle in a read
// transaction: the common set-up of the B-tree tests.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_BTREE_ENV_H
#define TESTS_AMBROX_STORAGE_SUPPORT_BTREE_ENV_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/btree_builder.h"

namespace storage_test {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Keys "k00000", "k00001", ... with values of varied lengths (some long
// enough to need pieces or data-only chains when the shape allows them).
KeyValues btSampleKeys(TKUINT uiCount, TKUINT uiMaxValue = 40, TKUINT uiSeed = 1);

class BtTreeEnv {
public:
  BtTreeEnv() = default;
  ~BtTreeEnv();
  BtTreeEnv(const BtTreeEnv &) = delete;
  BtTreeEnv &operator=(const BtTreeEnv &) = delete;

  // Builds the tree (without writing it when bWrite is false: call
  // write() after changing images), starts a read transaction and opens
  // the tree. Returns the first failure.
  RCODE setUp(const BtShape &shape, const KeyValues &kv, bool bWrite = true);
  RCODE write();
  RCODE open(IF_ResultSetCompare *pCompare = nullptr);

  BtBuilder &builder() { return *m_pBuilder; }
  StorageFixture &fx() { return m_fx; }
  F_Btree *bt() { return m_pBtree; }
  F_Db *db() { return m_pDb; }
  LFILE &lf() { return m_lf; }
  const BtShape &shape() const { return m_shape; }
  const std::map<std::string, std::string> &ref() const { return m_ref; }

  // Reads the whole current value (pieces of uiChunk bytes).
  RCODE readValue(const std::string &key, std::string *pValue, TKUINT uiChunk = 1000);

private:
  BtShape m_shape;
  StorageFixture m_fx;
  std::unique_ptr<BtBuilder> m_pBuilder;
  F_Db *m_pDb = nullptr;
  F_Btree *m_pBtree = nullptr;
  LFILE m_lf{};
  std::map<std::string, std::string> m_ref;
};

} // namespace storage_test

#endif
