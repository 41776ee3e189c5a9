// Databases for the definition tests: a file set made with dbCreate in a
// scratch directory (its dictionary is what the create makes: the reserved
// names and the next-number record, nothing installed), handles from dbOpen,
// and small helpers that read definitions back.
//
// One thread sets a database up and tears it down; each handle is then used
// by one thread.
#ifndef TESTS_AMBROX_DOM_SUPPORT_DEF_DB_H
#define TESTS_AMBROX_DOM_SUPPORT_DEF_DB_H

#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodeaccess.h"
#include "support/dom_env.h"

namespace def_test {

class DefDb {
public:
  DefDb() = default;
  ~DefDb() { shutdown(); }
  DefDb(const DefDb &) = delete;
  DefDb &operator=(const DefDb &) = delete;

  // A new database and its first handle.
  RCODE create();
  // Releases every handle (closing the database) and opens it again.
  RCODE reopen();
  // The first handle.
  F_Db *db() { return m_handles.empty() ? nullptr : m_handles[0]; }
  // Another handle (released by close); null on failure.
  F_Db *newHandle();
  void close();
  void shutdown();
  const std::string &path() const { return m_path; }

private:
  dom_test::ScratchDir m_dir;
  std::string m_path;
  IF_DbSystem *m_pDbSystem = nullptr;
  std::vector<F_Db *> m_handles;
};

// The handle's dictionary item of an element (attribute) in a read
// transaction of its own: status, and the info's data type, state and item
// flags.
struct ItemFacts {
  RCODE rc;
  TKUINT uiDataType;
  TKUINT uiState;
  TKUINT uiItemFlags;
};
ItemFacts elementFacts(F_Db *pDb, TKUINT uiNum);
ItemFacts attributeFacts(F_Db *pDb, TKUINT uiNum);

// The name (and namespace) of a definition through getDictionaryName, in
// both widths; the 8-bit form is compared as ASCII.
struct NameFacts {
  RCODE rc;
  std::u16string name;
  std::u16string ns;
  std::string name8;
};
NameFacts dictName(F_Db *pDb, TKUINT uiType, TKUINT uiNum);

// A text attribute of a definition document, as UTF-8 ("" when absent).
std::string defAttrText(F_Db *pDb, TKUINT uiType, TKUINT uiNum, TKUINT uiAttr);

} // namespace def_test

#endif
