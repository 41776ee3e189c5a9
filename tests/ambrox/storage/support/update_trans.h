// A database object on a scratch file set with one handle, for tests of the
// block-version, free-list and rollback-log code before the open and
// transaction code exist. The test plays an update transaction by setting
// what the transaction code will set: the id, the logical EOF at its start
// and the avail-list head, from the uncommitted header.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_UPDATE_TRANS_H
#define TESTS_AMBROX_STORAGE_SUPPORT_UPDATE_TRANS_H

#include <string>

#include "ambrox/storage/database.h"
#include "ambrox/storage/fileset.h"
#include "support/storage_env.h"

namespace storage_test {

class TestDatabase {
public:
  TestDatabase() = default;
  ~TestDatabase() { close(); }
  TestDatabase(const TestDatabase &) = delete;
  TestDatabase &operator=(const TestDatabase &) = delete;

  // A database object for "<dir>/t.db" with the block size and maximum file
  // size given, a new header in all three copies (logical EOF = file 1
  // offset 0, rollback-log end = one block, empty avail list), its mutex
  // and one handle with its own super file handle. False on any failure.
  bool open(const ScratchDir &dir, TKUINT uiBlockSize, TKUINT uiMaxFileSize, bool bTempDb = false);
  void close();

  // Begins a played update transaction with the id, taking the logical
  // EOF and the avail head from the uncommitted header and clearing the
  // transaction's first rollback-log address.
  void beginUpdate(TKUINT64 ui64TransId);
  // Ends it as a commit would, as far as the header copies go: the handle's
  // EOF and avail head go into the uncommitted header, which becomes the
  // committed one.
  void endUpdate();

  F_Database *db() { return m_pDatabase; }
  F_Db *handle() { return m_pDb; }
  F_SuperFileClient *client() { return m_pClient; }
  AMBX_DB_HDR &uncommitted() { return m_pDatabase->m_uncommittedDbHdr; }
  AMBX_DB_HDR &checkpoint() { return m_pDatabase->m_checkpointDbHdr; }
  AMBX_DB_HDR &committed() { return m_pDatabase->m_lastCommittedDbHdr; }
  std::string path() const { return m_path; }

private:
  std::string m_path;
  F_SuperFileClient *m_pClient = nullptr;
  F_Database *m_pDatabase = nullptr;
  F_Db *m_pDb = nullptr;
};

} // namespace storage_test

#endif
