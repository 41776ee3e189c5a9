// A fresh database for storage tests: the engine started, the database made
// by dbCreate (header, logical-file header block, the reserved collections
// and indexes) and opened again without recovery or threads, so that tests
// may play transactions by hand on F_Db handles of their own. A temporary
// database stays open from its create.
//
// Options: bCreateOnly leaves the new file set closed (tests of open and
// close); bHandBuiltFiles writes the old minimal set by hand instead (a
// header from ambInitDbHdr and one empty logical-file header block, no lock
// file, no log object), for tests that depend on that exact layout.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_STORAGE_FIXTURE_H
#define TESTS_AMBROX_STORAGE_SUPPORT_STORAGE_FIXTURE_H

#include "support/storage_env.h"

#include "ambrox/ambrosys.h"
#include "ambrox/db/db.h"
#include "ambrox/storage/fileset.h"

#include <string>
#include <vector>

namespace storage_test {

struct StorageOptions {
  TKUINT uiBlockSize = 4096;
  bool bTempDb = false;
  // Maximum size of every file of the set; 0 keeps the system's.
  TKUINT uiMaxFileSize = 0;
  // The file set is made and closed; no database object is kept.
  bool bCreateOnly = false;
  // The header and one empty header block written by hand; no create, no
  // open, no lock file, no log object.
  bool bHandBuiltFiles = false;
};

// Owns the database system reference, the scratch directory, the
// F_Database and every handle it made. One thread builds and tears it down;
// handles may then be used by one thread each.
class StorageFixture {
public:
  StorageFixture() = default;
  ~StorageFixture();
  StorageFixture(const StorageFixture &) = delete;
  StorageFixture &operator=(const StorageFixture &) = delete;

  // Starts the engine and builds the file set and the database object with
  // its database lock and write lock. Returns the first failure.
  RCODE setUp(const StorageOptions &opts = StorageOptions());

  // A new handle on the database with its own super file handle; no
  // transaction. Null on failure. The fixture frees it. pMade: a handle of
  // the test's own class, not yet on a database, to use instead of one
  // from the program's seam (released on failure).
  F_Db *newDb(F_Db *pMade = nullptr);
  // Sets the handle's transaction as a test wants it. A read transaction
  // joins the database's list of active read transactions (so that the cache
  // keeps the versions it needs); any other type leaves it.
  void setTrans(F_Db *pDb, eDbTransType eType, TKUINT64 ui64TransId, TKUINT32 ui32LogicalEOF);

  // A block image of the database's block size: header with the address,
  // transaction id, prior-image address, type and native-order flag, bytes
  // available as given, and a body filled from the address and id.
  std::vector<TKBYTE> makeImage(TKUINT32 ui32BlkAddr, TKUINT64 ui64TransId,
                                TKUINT32 ui32PriorAddr = 0, TKBYTE ucType = BLK_TYPE_DATA_ONLY,
                                TKUINT uiBytesAvail = 0) const;
  // Stamps the checksum and writes the image at an address (a data block or
  // a rollback-log slot). With bRelease the writer then lets go of every
  // open file (releaseFiles), so that faults installed afterwards see the
  // next open.
  RCODE writeImage(TKUINT32 ui32WriteAddr, std::vector<TKBYTE> image, bool bRelease = true);
  RCODE releaseFiles();

  IF_DbSystem *dbSystem() { return m_pDbSystem; }
  F_Database *database() { return m_pDatabase; }
  const std::string &dbPath() const { return m_dbPath; }
  const std::string &dir() const { return m_dir.path(); }
  TKUINT blockSize() const { return m_opts.uiBlockSize; }
  // The logical EOF of the new header: file 1 just after the blocks the
  // create made (just after the one header block for hand-built files).
  TKUINT32 newLogicalEOF() const { return m_hdr.ui32LogicalEOF; }
  const AMBX_DB_HDR &header() const { return m_hdr; }

  // ---- Block versions, free list and rollback log ----
  // The database's header copies, which a played update transaction and
  // the header writer work on.
  AMBX_DB_HDR &uncommittedHdr() { return m_pDatabase->m_uncommittedDbHdr; }
  AMBX_DB_HDR &checkpointHdr() { return m_pDatabase->m_checkpointDbHdr; }
  AMBX_DB_HDR &committedHdr() { return m_pDatabase->m_lastCommittedDbHdr; }
  // Plays the begin of an update transaction as the transaction code will:
  // the id, the logical EOF (also as the EOF at transaction start) and the
  // avail-list head from the uncommitted header; no update yet and no
  // rollback-log address of the transaction.
  void beginUpdate(F_Db *pDb, TKUINT64 ui64TransId);
  // Plays the header side of a commit: the handle's logical EOF, avail head
  // and id go into the uncommitted header, which becomes the committed one;
  // the handle is left without a transaction. (The cache side of a commit
  // is F_Database::releaseLogBlocks.)
  void endUpdate(F_Db *pDb);

  // ---- Transactions and checkpoints ----
  // Stands in for a crash and the next open, as far as recovery exists
  // before the open code: every handle lets go of its files and its
  // transaction, the database's cached blocks are dropped, the header is
  // read from the control file again (and verified) into all three copies,
  // and the rollback log is applied from the first checkpoint image
  // (offset 84) up to its end (offset 80) for ids up to the last
  // checkpoint's (offset 48). Returns the first failure.
  RCODE abandonAndReopen();

private:
  RCODE newSFileHdl(F_SuperFileHdl **ppSFileHdl);
  RCODE buildByHand();
  RCODE createAndOpen();

  StorageOptions m_opts;
  ScratchDir m_dir;
  std::string m_dbPath;
  IF_DbSystem *m_pDbSystem = nullptr;
  F_Database *m_pDatabase = nullptr;
  F_Db *m_pWriter = nullptr;
  // The counted handle that keeps a created database open.
  IF_Db *m_pOwner = nullptr;
  std::vector<F_Db *> m_dbs;
  AMBX_DB_HDR m_hdr{};
};

// A gtest base whose SetUp builds a fixture with the suite's options.
class StorageTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, m_fx.setUp(options())); }
  virtual StorageOptions options() { return StorageOptions(); }
  StorageFixture m_fx;
};

} // namespace storage_test

#endif
