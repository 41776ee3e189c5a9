// Databases for the node access tests: a file set made with dbCreate in a
// scratch directory, handles from dbOpen, and the element, attribute and
// prefix numbers the tests use. Definition documents do not exist yet, so
// the numbers are put into an update transaction's private dictionary
// version with the table operations and committed; they are not stored, and
// after a reopen they are installed again before anything is read (the
// attribute reader takes each attribute's data type from the dictionary).
//
// One thread sets a database up and tears it down; each handle is then used
// by one thread.
#ifndef TESTS_AMBROX_DOM_SUPPORT_DOC_DB_H
#define TESTS_AMBROX_DOM_SUPPORT_DOC_DB_H

#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/dom/nodeaccess.h"
#include "support/dom_env.h"

namespace doc_test {

// The numbers installDefs defines.
// Elements 1-199: text; 200: unique child elements; 201: number; 202:
// binary; 300: purged.
inline constexpr TKUINT ELM_UNIQUE = 200;
inline constexpr TKUINT ELM_PURGED = 300;
// Attributes 1-99 text, 100-149 numbers, 150-199 binary; 300 purged.
inline constexpr TKUINT ATTR_TEXT = 1;
inline constexpr TKUINT ATTR_NUMBER = 100;
inline constexpr TKUINT ATTR_BINARY = 150;
inline constexpr TKUINT ATTR_PURGED = 300;
// Prefix 1 ("p1") and 2 ("p2").
inline constexpr TKUINT PREFIX_1 = 1;
inline constexpr TKUINT PREFIX_2 = 2;

// The tests' data collection.
inline constexpr TKUINT COLL = AMBX_DATA_COLLECTION;

// Puts the numbers above into a dictionary version nobody else uses yet.
RCODE addTestDefs(F_Dict *pDict);
// Puts the numbers above into the handle's dictionary: an update
// transaction of its own whose private version gets them, committed.
RCODE installDefs(F_Db *pDb);

class DocDb {
public:
  DocDb() = default;
  ~DocDb() { shutdown(); }
  DocDb(const DocDb &) = delete;
  DocDb &operator=(const DocDb &) = delete;

  // A new database (a temporary one with bTemp: no log, no lock file) with
  // the definitions installed. pOpts: create options or null.
  RCODE create(bool bTemp = false, AMBX_CREATE_OPTS *pOpts = nullptr);
  // Releases every handle (closing the database), then opens it again and
  // installs the definitions.
  RCODE reopen();
  // Releases every handle; the system object stays.
  void close();

  // The first handle.
  F_Db *db() { return m_handles.empty() ? nullptr : m_handles[0]; }
  // Another handle from dbOpen (released by close); null on failure.
  F_Db *newHandle();
  IF_DbSystem *dbSystem() { return m_pDbSystem; }
  F_Database *database() { return db() ? db()->m_pDatabase : nullptr; }
  const std::string &path() const { return m_path; }
  // The path of roll-forward log file uiFileNum ("" without a handle).
  std::string rflFile(TKUINT uiFileNum);
  // Releases the system reference too (close() keeps it).
  void shutdown();

private:
  dom_test::ScratchDir m_dir;
  std::string m_path;
  bool m_bTemp = false;
  IF_DbSystem *m_pDbSystem = nullptr;
  std::vector<F_Db *> m_handles;
};

} // namespace doc_test

#endif
