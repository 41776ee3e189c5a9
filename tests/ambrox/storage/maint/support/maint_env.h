// A database for the maintenance tests and the checks they share: trees by
// logical file, every block of the file set accounted for, snapshots of what
// a failed call must leave unchanged, and the packets of the current
// roll-forward log file.
#ifndef TESTS_AMBROX_STORAGE_MAINT_SUPPORT_MAINT_ENV_H
#define TESTS_AMBROX_STORAGE_MAINT_SUPPORT_MAINT_ENV_H

#include "maint/support/maint_layer.h"
#include "support/bt_walk.h"
#include "support/rfl_env.h"
#include "support/storage_env.h"

#include "ambrox/db/db.h"
#include "ambrox/db/dbsystem.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace maint_test {

using storage_test::ScratchDir;
using Model = std::map<std::string, std::string>;

struct MaintOptions {
  TKUINT uiBlockSize = 4096;
  // Maximum size of each data file (0: the system's); a multiple of 8 KiB.
  TKUINT uiMaxFileSize = 0;
  // Flags of the open after the create: the default has no threads.
  TKUINT uiOpenFlags = AMBX_DONT_RECOVER;
  // The roll-forward log keeps its files (every packet stays readable).
  bool bKeepRflFiles = false;
};

// A database made by dbCreate and opened again (on one counted handle). The
// maintenance layer's records of earlier tests are forgotten at set-up.
class MaintDb {
public:
  MaintDb() = default;
  ~MaintDb();
  MaintDb(const MaintDb &) = delete;
  MaintDb &operator=(const MaintDb &) = delete;

  RCODE setUp(const MaintOptions &opts = MaintOptions());
  // Releases the handle after a checkpoint (closing the database) and opens
  // it again.
  RCODE reopen(TKUINT uiOpenFlags = AMBX_DONT_RECOVER);
  void close();

  F_Db *db() { return m_pDb; }
  F_Database *database() { return m_pDb->m_pDatabase; }
  F_DbSystem *sys() { return m_pSys; }
  const std::string &path() const { return m_path; }
  const std::string &dir() const { return m_dir.path(); }
  TKUINT blockSize() { return database()->getBlockSize(); }

  RCODE begin() { return m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr); }
  RCODE beginRead() { return m_pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr); }
  RCODE commit() { return m_pDb->transCommit(nullptr); }
  RCODE abort() { return m_pDb->transAbort(); }

  // The logical file the handle's dictionary keeps (null when unknown).
  LFILE *dictLFile(TKUINT uiNum, eLFileType eType);
  // In an update transaction, after a logical file the dictionary knows was
  // deleted: the transaction's dictionary becomes a private version built
  // from the records it sees, without the deleted one, as the dictionary
  // drops the definition of what it deletes.
  RCODE rebuildDictionary();

private:
  ScratchDir m_dir;
  std::string m_path;
  F_DbSystem *m_pSys = nullptr;
  F_Db *m_pDb = nullptr;
};

// A tree opened on a logical file for the handle's transaction.
class Tree {
public:
  Tree(F_Db *pDb, LFILE *pLFile, bool bCounts, bool bData);
  ~Tree();
  RCODE status() const { return m_rc; }
  F_Btree *bt() { return m_pBt; }
  RCODE insert(const std::string &key, const std::string &value);
  // A value streamed in pieces of uiPiece bytes.
  RCODE insertStreamed(const std::string &key, const std::string &value, TKUINT uiPiece);
  RCODE remove(const std::string &key);

private:
  F_Btree *m_pBt = nullptr;
  RCODE m_rc = TK_OK;
};

// Deletes an index's logical file in the handle's update transaction the
// way the documents layer does: its chains go into a "Delete" record of
// the transaction (MaintLayer::recordDelete), then lFileDelete. The first
// failure.
RCODE deleteIndex(F_Db *pDb, LFILE *pLFile, bool bCounts, bool bData);

// Every key and value of a tree, read with a tree object of its own.
RCODE scanTree(F_Db *pDb, LFILE *pLFile, bool bCounts, bool bData, Model *pOut);
// btCheck (with the counts check) and the down-link check of a tree; the
// first finding as text, empty when clean.
std::string checkTree(F_Db *pDb, LFILE *pLFile, bool bCounts, bool bData);

// One record of the logical-file header chain.
struct LfRecord {
  TKUINT32 ui32Block;
  TKUINT uiOffset;
  AmbLfHdrTag rec;
};
// Every record in use, the header blocks of the chain (in chain order), as
// the handle's transaction sees them.
std::vector<LfRecord> lfRecords(F_Db *pDb, std::vector<TKUINT32> *pBlocks = nullptr);
// A tree's flags as its blocks show them (collections: no counts, data).
void treeFlags(F_Db *pDb, const LFILE &lf, bool *pbCounts, bool *pbData);
// Every logical file of the header chain passes checkTree; the first
// finding as text.
std::string checkAllTrees(F_Db *pDb);

// Every block below the logical EOF of every data file is a header block,
// on the avail list, in a tree, or in pWaiting (chains of deleted indexes
// not yet freed), exactly once. The first finding as text.
std::string accountBlocks(F_Db *pDb, const std::set<TKUINT32> &waiting = {});
// Every block address below the handle's logical EOF, in every data file.
std::set<TKUINT32> allBlocks(F_Db *pDb);

// What a failed call must leave as it was: the data files' sizes, the
// committed header, the avail list.
struct Snapshot {
  std::vector<long long> fileSizes;
  std::vector<TKBYTE> header;
  std::vector<TKUINT32> avail;
  bool operator==(const Snapshot &o) const {
    return fileSizes == o.fileSizes && header == o.header && avail == o.avail;
  }
};
Snapshot snapshot(F_Db *pDb);
// Size on disk of data file n (-1 when missing).
long long dataFileSize(F_Db *pDb, TKUINT uiFileNum);

// The packets of the database's current roll-forward log file.
std::vector<storage_test::RflPacket> logPackets(F_Db *pDb);

// Names of the threads the thread manager lists now.
std::vector<std::string> threadNames();

// Keys and values for tests.
std::string key(TKUINT uiNum, TKUINT uiLen = 8);
std::string value(TKUINT uiNum, TKUINT uiLen);

} // namespace maint_test

#endif
