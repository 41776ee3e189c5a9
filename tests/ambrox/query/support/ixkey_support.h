// Support of the index-key tests: test index definitions, key bytes, the
// property tests' case count and seed, and databases with real index
// B-trees.
#ifndef TESTS_AMBROX_QUERY_SUPPORT_IXKEY_SUPPORT_H
#define TESTS_AMBROX_QUERY_SUPPORT_IXKEY_SUPPORT_H

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/query/datavector.h"
#include "support/storage_fixture.h"

namespace ixkey_test {

using Bytes = std::vector<TKBYTE>;

Bytes bytes(std::initializer_list<int> values);
std::string hex(const TKBYTE *puc, TKUINT uiLen);
inline std::string hex(const Bytes &v) {
  return hex(v.data(), static_cast<TKUINT>(v.size()));
}
inline const TKBYTE *utf8(const char *psz) {
  return reinterpret_cast<const TKBYTE *>(psz);
}

// One component of a test index: parent position (-1: top), element or
// attribute number, ICD flags (data type, ICD_ON_*, ICD_ATTRIBUTE, sort
// flags), key component number, data component number, compare rules and
// limit (0: 128 for a key component, 48 for a substring one).
struct CompDef {
  int iParent;
  TKUINT uiDictNum;
  TKUINT uiFlags;
  TKUINT uiKey;
  TKUINT uiData;
  TKUINT uiRules = 0;
  TKUINT uiLimit = 0;
};

// An index of pDict's pool over the default data collection, with its
// lists and counts; the caller links it (setIndexItem) when it needs to.
IXD *buildIndex(F_Dict *pDict, TKUINT uiIndexNum, TKUINT uiLanguage,
                const std::vector<CompDef> &defs);

// A key of pIxd from the vector (internal form). The status goes to *pRc
// when given, else it must be 0.
Bytes outKey(F_DataVector &vector, IXD *pIxd,
             TKUINT uiIdFlags = SEARCH_MATCH_IDS | SEARCH_MATCH_DOC_ID, TKUINT uiCallerFlag = 0,
             RCODE *pRc = nullptr);

// The property tests' number of cases (--ixkey-cases=N, default given) and
// seed (--ixkey-seed=S, default fixed); the seed is printed.
unsigned caseCount(unsigned uiDefault);
unsigned caseSeed(const char *pszTest);

// A database made by the storage fixture, with a handle from dbOpen and
// test indexes defined in an update transaction of that handle.
class IndexDb {
public:
  IndexDb() = default;
  ~IndexDb();
  IndexDb(const IndexDb &) = delete;
  IndexDb &operator=(const IndexDb &) = delete;

  // The database, the handle, and (bBegin) an update transaction with a
  // private dictionary copy in which indexes can be added.
  RCODE setUp(bool bBegin = true);
  storage_test::StorageFixture &fx() { return m_fx; }
  F_Db *db() { return m_pDb; }
  // Another handle from dbOpen; released with the fixture.
  F_Db *openHandle();

  // Defines the components' elements and attributes (active, of the data
  // type in their flags), then the index with its logical file and empty
  // B-tree, in the handle's update transaction. IXD_OPT_ABSPOS in
  // uiIxdFlags gives a tree with counts.
  RCODE addIndex(TKUINT uiIndexNum, TKUINT uiLanguage, const std::vector<CompDef> &defs,
                 IXD **ppIxd, TKUINT uiIxdFlags = 0);
  // Inserts one entry into the index's tree in the handle's update
  // transaction, through a tree ordered by the engine's comparer.
  RCODE insertEntry(IXD *pIxd, const Bytes &key, const Bytes &data);
  // Inserts the stored key and data of a vector (ids of every component,
  // no caller flag), as key generation writes them.
  RCODE insertVector(IXD *pIxd, F_DataVector &vector);
  // Every key of the index's tree in tree order (read through the handle's
  // transaction).
  RCODE treeKeys(IXD *pIxd, std::vector<Bytes> *pKeys);
  // Every entry (key and data) of the index's tree in tree order.
  RCODE treeEntries(IXD *pIxd, std::vector<std::pair<Bytes, Bytes>> *pEntries);
  RCODE commit() { return m_pDb->transCommit(); }

private:
  storage_test::StorageFixture m_fx;
  F_Db *m_pDb = nullptr;
  std::vector<F_Db *> m_handles;
};

} // namespace ixkey_test

#endif
