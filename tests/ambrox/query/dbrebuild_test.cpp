// The database rebuild over healthy and damaged copies: every document the
// damage leaves readable comes back equal to the healthy reference, no
// other document appears, and the destination checks clean with its index
// keys.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/dom/nodecache.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/query/dbrebuild.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/storagesystem.h"
#include "support/damaged_db.h"
#include "umbo/btree/btformat.h"
#include "umbo/files/file_seam.h"

using check_test::Damage;
using check_test::DbCopy;
using check_test::DbKind;
using check_test::DbReference;

namespace {

namespace fs = std::filesystem;
using DocSet = std::set<std::pair<TKUINT, TKUINT64>>;

// Records what the rebuild says; answers with the statuses it is told.
class RebuildStatus : public IF_DbRebuildStatus {
public:
  // The report is stored first, then the hook runs, then the answer is chosen. The hook and the
  // failing index therefore both see a list that already includes this report.
  RCODE reportRebuildProgress(AMBX_REBUILD_INFO *pInfo) override {
    progress.push_back(*pInfo);
    // Most tests set no hook, and calling an empty std::function would throw.
    if (onProgress) {
      onProgress(pInfo);
    }
    // The list holds at least one report here, so the default index 0 matches nothing. With
    // uiFailProgressAt = 2 the first call answers TK_OK and the second answers rcFail.
    return progress.size() == uiFailProgressAt ? rcFail : TK_OK;
  }
  // Corruption reports are counted apart from progress reports, so a test can stop the rebuild at
  // the nth of either kind without knowing how the two interleave.
  RCODE reportRebuildCorruption(AMBX_CORRUPTION_REPORT *pReport) override {
    reports.push_back(*pReport);
    return reports.size() == uiFailReportAt ? rcFail : TK_OK;
  }
  // Copies in call order. Tests read front() for the first phase, back() for the final totals, and
  // the size for the number of calls.
  std::vector<AMBX_REBUILD_INFO> progress;
  std::vector<AMBX_CORRUPTION_REPORT> reports;
  size_t uiFailProgressAt = 0; // 1-based; 0: never
  size_t uiFailReportAt = 0;
  // An index alone changes nothing while this is TK_OK; a test that wants the rebuild to stop sets
  // both.
  RCODE rcFail = TK_OK;
  // Runs inside the callback, before the rebuild gets its answer. That lets a test move the clock
  // or arm a file fault at a known point of the rebuild.
  std::function<void(AMBX_REBUILD_INFO *)> onProgress;
};

// The totals dbRebuild writes through its out pointers. The units differ: tests compare found and
// recovered with numbers of nodes, but discarded with a number of documents.
struct Counts {
  TKUINT64 ui64Found = 0;
  TKUINT64 ui64Recovered = 0;
  TKUINT64 ui64Discarded = 0;
};

// A destination in a directory of its own.
struct Dest {
  // Each destination gets a directory to itself, so a test can snapshot it or check that nothing
  // was created there.
  check_test::TempDir dir;
  std::string path() const { return dir.path() + "/rebuilt.db"; }
  // A destructor's body runs before the members are destroyed, so the wait for the database to
  // close comes before dir goes away.
  ~Dest() { (void)check_test::dbSystem()->waitToClose(path().c_str()); }
};

// Runs dbRebuild and then waits for the destination to close, so a caller may at once read its
// files, open it or rebuild into it again. The returned status is the rebuild's; the wait's result
// is dropped. pCounts is dereferenced without a check and must not be null.
RCODE rebuild(const std::string &src, const std::string &dest, Counts *pCounts,
              IF_DbRebuildStatus *pStatus = nullptr, AMBX_CREATE_OPTS *pOpts = nullptr,
              const char *pszDestDataDir = nullptr, const char *pszDestRflDir = nullptr) {
  const RCODE rc = check_test::dbSystem()->dbRebuild(
      src.c_str(), nullptr, dest.c_str(), pszDestDataDir, pszDestRflDir, nullptr, nullptr, pOpts,
      &pCounts->ui64Found, &pCounts->ui64Recovered, &pCounts->ui64Discarded, pStatus);
  (void)check_test::dbSystem()->waitToClose(dest.c_str());
  return rc;
}

// Nodes of the documents in a reference (the data pass's count).
TKUINT64 nodeCount(const DbReference &ref) {
  TKUINT64 n = 0;
  for (const auto &doc : ref.docs) {
    // Only entries of the nodes list are added; the attrs a node carries do not raise the count.
    n += doc.second.nodes.size();
  }
  return n;
}

// The destination holds exactly the expected documents, each equal to the
// healthy reference, the same definitions, and checks clean with keys.
void expectRebuilt(const std::string &dest, const DbReference &healthy, const DocSet &expected) {
  DbReference got;
  // ASSERT in a helper returns from the helper only. The calling test runs on, with the failure
  // recorded.
  ASSERT_EQ(TK_OK, check_test::readReference(dest, &got));
  DocSet gotDocs;
  for (const auto &doc : got.docs) {
    gotDocs.insert(doc.first);
  }
  // The sets are compared whole first and walked only on a mismatch, once in each direction. With
  // {1, 2, 3} expected and {2, 3, 4} found the message reads "missing 1 unexpected 4". Only the
  // document id is printed, not its collection.
  if (expected != gotDocs) {
    std::string diff;
    for (const auto &doc : expected) {
      diff += gotDocs.count(doc) ? "" : " missing " + std::to_string(doc.second);
    }
    for (const auto &doc : gotDocs) {
      diff += expected.count(doc) ? "" : " unexpected " + std::to_string(doc.second);
    }
    // A non-fatal failure, so the documents that did come back are still compared below.
    ADD_FAILURE() << "documents:" << diff;
  }
  for (const auto &doc : got.docs) {
    const auto it = healthy.docs.find(doc.first);
    // A document the reference lacks has nothing to be compared with. The set comparison above has
    // already reported it, as callers derive the expected set from this same reference.
    if (it == healthy.docs.end()) {
      continue;
    }
    EXPECT_EQ(it->second.xml, doc.second.xml) << "document " << doc.first.second;
    // A node's record also holds its id, mode flags and attribute prefix ids, so the node lists
    // are compared as well as the text.
    EXPECT_TRUE(it->second.nodes == doc.second.nodes) << "document " << doc.first.second;
  }
  // The sizes are compared separately because this prints both numbers on failure, while the
  // comparison below says only that something differs.
  EXPECT_EQ(healthy.defs.size(), got.defs.size());
  EXPECT_TRUE(healthy.defs == got.defs);
  IF_DbInfo *pInfo = nullptr;
  check_test::ReportCollector check;
  EXPECT_EQ(TK_OK, check_test::dbSystem()->dbCheck(dest.c_str(), nullptr, nullptr, nullptr,
                                                   AMBX_CHECK_INDEX_KEYS, &pInfo, &check));
  // The streamed message is evaluated only when the expectation fails, and then the list has an
  // entry, so front() is not called on an empty one.
  EXPECT_TRUE(check.reports.empty()) << check.reports.front();
  // The check hands back a reference that the caller must release; pInfo stays null if the check
  // gave none.
  if (pInfo) {
    pInfo->Release();
  }
  (void)check_test::dbSystem()->waitToClose(dest.c_str());
}

// The key of a document is the pair of its collection number and its id, so equal ids in two
// collections stay apart in the set.
DocSet allDocs(const DbReference &ref) {
  DocSet docs;
  for (const auto &doc : ref.docs) {
    docs.insert(doc.first);
  }
  return docs;
}

// Reads the raw bytes at the start of the file and checks nothing about them. The struct starts
// zeroed, so a missing or short file leaves zeros in the rest and not stray memory. Call it once
// the database is closed, as rebuild() ensures for a destination.
AMBX_DB_HDR readHdr(const std::string &path) {
  AMBX_DB_HDR hdr{};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char *>(&hdr), sizeof(hdr));
  return hdr;
}

// Bytes of every file below a directory, by relative path.
std::map<std::string, std::string> snapshot(const std::string &dir) {
  std::map<std::string, std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(dir)) {
    // Lock files are left out, since one appearing or going is not a change to the database's
    // contents.
    if (!entry.is_regular_file() || entry.path().extension() == ".lck") {
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    // Relative paths as keys make two snapshots comparable with ==. A file added, removed or
    // changed by one byte makes the maps differ.
    files[fs::relative(entry.path(), dir).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// The result points into the layout passed in, so it must not be used after that layout is gone.
// It is null when there is no such collection; callers check for that and for an empty list of
// levels.
const check_test::LfLayout *dataTree(const check_test::Layout &layout) {
  for (const auto &lf : layout.logicalFiles) {
    if (lf.eType == AMB_LF_COLLECTION && lf.uiLfNum == AMBX_DATA_COLLECTION) {
      return &lf;
    }
  }
  return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Healthy sources
// ---------------------------------------------------------------------------

TEST(DbRebuild, HealthySourceComesBackWhole) {
  // The two databases differ in block size, 4096 and 8192 bytes, so both sizes go through the
  // whole rebuild.
  for (DbKind eKind : {DbKind::Large, DbKind::Small}) {
    SCOPED_TRACE(eKind == DbKind::Large ? "4096" : "8192");
    const check_test::HealthyDb *pHealthy = check_test::healthyDb(eKind);
    const DbReference *pRef = check_test::healthyReference(eKind);
    ASSERT_TRUE(pHealthy && pRef);
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    Dest dest;
    RebuildStatus status;
    Counts counts;
    ASSERT_EQ(TK_OK, rebuild(copy.path(), dest.path(), &counts, &status));
    // Found and recovered must both equal the reference's node count. Equal to each other but
    // lower would mean that the scan overlooked nodes without noticing.
    EXPECT_EQ(nodeCount(*pRef), counts.ui64Found);
    EXPECT_EQ(nodeCount(*pRef), counts.ui64Recovered);
    EXPECT_EQ(0u, counts.ui64Discarded);
    EXPECT_TRUE(status.reports.empty());
    // Both headers are read from the files after rebuild() has waited for the destination to
    // close.
    const AMBX_DB_HDR srcHdr = readHdr(copy.path());
    const AMBX_DB_HDR destHdr = readHdr(dest.path());
    EXPECT_EQ(srcHdr.ui16BlockSize, destHdr.ui16BlockSize);
    EXPECT_GE(destHdr.ui64TransCommitCnt, srcHdr.ui64TransCommitCnt) << "offset 72 is raised";
    // Guards the test itself: without one definition of type string in the reference, the
    // comparison of definitions in expectRebuilt would say nothing about data types.
    bool bTyped = false;
    for (const auto &def : pRef->defs) {
      bTyped = bTyped || def.type == "string";
    }
    EXPECT_TRUE(bTyped) << "the reference holds the definitions' data types";
    expectRebuilt(dest.path(), *pRef, allDocs(*pRef));
  }
}

// ---------------------------------------------------------------------------
// Damage
// ---------------------------------------------------------------------------

namespace {

// The documents a rebuild of a damaged copy must give back: every one the
// damage leaves readable.
DocSet readableDocs(const DbReference &ref, const Damage &damage) {
  DocSet docs = allDocs(ref);
  for (const auto &doc : damage.unreadable) {
    // Erasing a document that the set does not hold does nothing, so the damage list may name the
    // same document twice.
    docs.erase(doc);
  }
  return docs;
}

// Keeps the database open with a handle of the test's.
class SourceHolder {
public:
  // A constructor cannot return a status, so it is left in rc. Callers assert rc before they use
  // db(), which gives null when the open failed.
  explicit SourceHolder(const std::string &path) {
    IF_Db *pDb = nullptr;
    rc = check_test::dbSystem()->dbOpen(path.c_str(), nullptr, nullptr, nullptr, false, &pDb);
    m_pDb = static_cast<F_Db *>(pDb);
  }
  ~SourceHolder() { release(); }
  // Clearing the pointer makes a second call do nothing, so a test may release early and leave the
  // destructor to run afterwards.
  void release() {
    if (m_pDb) {
      m_pDb->Release();
      m_pDb = nullptr;
    }
  }
  F_Db *db() { return m_pDb; }
  RCODE rc;

private:
  F_Db *m_pDb = nullptr;
};

// Reports the rows can make, with the fields every one must carry.
void expectReportsFilled(const std::vector<AMBX_CORRUPTION_REPORT> &reports) {
  // An empty list passes. A test that needs a particular report looks for it separately, as the
  // entry damage test does.
  for (const auto &r : reports) {
    SCOPED_TRACE(check_test::describe(r));
    EXPECT_TRUE(r.i64ErrCode == BAD_BLK_HDR_ADDR || r.i64ErrCode == BAD_LEM ||
                r.i64ErrCode == BAD_ELM_LEN || r.i64ErrCode == BAD_ELM_KEY ||
                r.i64ErrCode == BAD_CONT_ELM_KEY || r.i64ErrCode == BAD_ELM_OFFSET ||
                r.i64ErrCode == BAD_BLK_TYPE);
    EXPECT_EQ(CORRUPT_LOCALE_B_TREE, r.ui64ErrLocale);
    EXPECT_EQ(static_cast<TKUINT64>(AMB_LF_COLLECTION), r.ui64ErrLfType);
    EXPECT_NE(0u, r.ui64ErrBlkAddr);
  }
}

} // namespace

// Every row of the check's damage tables: what the row leaves readable comes
// back whole, nothing else appears, the discarded documents are counted.
TEST(DbRebuild, DamageTable) {
  std::vector<check_test::DamageRow> rows = check_test::chainDamageRows();
  // The tree and DOM tables are appended to the chain rows, so one loop runs them all in the same
  // way.
  for (const auto *pSet : {&check_test::treeDamageRows(), &check_test::domDamageRows()}) {
    rows.insert(rows.end(), pSet->begin(), pSet->end());
  }
  for (const check_test::DamageRow &row : rows) {
    SCOPED_TRACE(row.pszName);
    const check_test::HealthyDb *pHealthy = check_test::healthyDb(row.eKind);
    const DbReference *pRef = check_test::healthyReference(row.eKind);
    ASSERT_TRUE(pHealthy && pRef);
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    // Stays empty for rows whose damage is applied to a closed database.
    std::unique_ptr<SourceHolder> holder;
    if (row.bWhileOpen) {
      // Opened before the damage is applied, so the blocks change on disk underneath a database
      // that is already open.
      holder.reset(new SourceHolder(copy.path()));
      ASSERT_EQ(TK_OK, holder->rc);
    }
    Damage damage;
    ASSERT_TRUE(row.apply(copy, &damage));
    if (holder) {
      // Blocks cached through the open handle could still hold the bytes from before the damage.
      // Freeing the cache sends later reads to the file.
      holder->db()->m_pDatabase->freeBlockCache();
    }
    Dest dest;
    RebuildStatus status;
    Counts counts;
    // A source held open is rebuilt as it is: the rebuild takes its locks.
    ASSERT_EQ(TK_OK, rebuild(copy.path(), dest.path(), &counts, &status));
    holder.reset();
    const DocSet expected = readableDocs(*pRef, damage);
    // A document whose root was lost is unreadable but not counted as discarded, since the rebuild
    // finds no root to give up on. With 3 unreadable documents of which 1 lost its root, 2 are
    // expected here.
    EXPECT_EQ(damage.unreadable.size() - damage.rootLost.size(), counts.ui64Discarded);
    expectReportsFilled(status.reports);
    expectRebuilt(dest.path(), *pRef, expected);
  }
}

namespace {

// A copy whose header is rewritten by fn (stamped or not).
struct HeaderRow {
  const char *pszName;
  DbKind eKind;
  // Passed to writeHeader. When true the edited header gets a valid checksum, so the rebuild must
  // judge the field's value itself; when false the checksum is already wrong.
  bool bRestamp;
  std::function<void(AMBX_DB_HDR *)> edit;
  RCODE rcExpected;
  bool bTrusted;      // the commit count goes on from the source's
  TKUINT uiBlockSize; // the destination's (0: the source's)
};

} // namespace

// Each row edits the header of a fresh copy and rebuilds it. Rows expected to fail stop after
// checking that no destination was created; the others go on to the destination's header, the
// first progress phase and the full content.
TEST(DbRebuild, SourceHeaders) {
  // Where the header's block size is unusable the row names the size that must be found: 4096 for
  // Large, 8192 for Small. A size of 6000 must be turned down even under a valid checksum. In the
  // checkpoint row, a current log file of 1 gives a last checkpoint in file 6, which cannot be
  // true, so that header is distrusted as well.
  const std::vector<HeaderRow> rows = {
      {"bad checksum", DbKind::Large, false, [](AMBX_DB_HDR *p) { p->ui32HdrCRC ^= 0x1111; }, TK_OK,
       false, 0},
      {"bad checksum, block size 0", DbKind::Large, false,
       [](AMBX_DB_HDR *p) { p->ui16BlockSize = 0; }, TK_OK, false, 4096},
      {"bad checksum, maximum file size 0", DbKind::Large, false,
       [](AMBX_DB_HDR *p) { p->ui32MaxFileSize = 0; }, TK_OK, false, 0},
      {"zeroed", DbKind::Large, false, [](AMBX_DB_HDR *p) { memset(p, 0, sizeof(*p)); }, TK_OK,
       false, 4096},
      {"zeroed, 8192-byte blocks", DbKind::Small, false,
       [](AMBX_DB_HDR *p) { memset(p, 0, sizeof(*p)); }, TK_OK, false, 8192},
      {"odd block size", DbKind::Small, true, [](AMBX_DB_HDR *p) { p->ui16BlockSize = 6000; },
       TK_OK, false, 8192},
      {"a checkpoint past the current log file, checksum made valid", DbKind::Large, true,
       [](AMBX_DB_HDR *p) { p->ui32RflLastCPFileNum = p->ui32RflCurrFileNum + 5; }, TK_OK, false,
       0},
      {"wrapped key", DbKind::Large, true, [](AMBX_DB_HDR *p) { p->ui32DbKeyLen = 16; },
       DB_ERR_ENCRYPTION_UNAVAILABLE, true, 0},
      {"version below 512", DbKind::Large, true, [](AMBX_DB_HDR *p) { p->ui32DbVersion = 500; },
       DB_ERR_UNSUPPORTED_VERSION, true, 0},
  };
  for (const HeaderRow &row : rows) {
    SCOPED_TRACE(row.pszName);
    const check_test::HealthyDb *pHealthy = check_test::healthyDb(row.eKind);
    const DbReference *pRef = check_test::healthyReference(row.eKind);
    ASSERT_TRUE(pHealthy && pRef);
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    AMBX_DB_HDR hdr;
    ASSERT_TRUE(copy.readHeader(&hdr));
    // Kept from before the edit, because the edited header may hold zeros where the expectations
    // below need the real block size and commit count.
    const AMBX_DB_HDR original = hdr;
    row.edit(&hdr);
    ASSERT_TRUE(copy.writeHeader(hdr, row.bRestamp));
    Dest dest;
    Counts counts;
    RebuildStatus status;
    ASSERT_EQ(row.rcExpected, rebuild(copy.path(), dest.path(), &counts, &status));
    if (row.rcExpected != TK_OK) {
      // Bad parameters of this kind must be found before the destination is made, and there is
      // nothing further to compare.
      EXPECT_FALSE(fs::exists(dest.path())) << "nothing is created";
      continue;
    }
    const AMBX_DB_HDR destHdr = readHdr(dest.path());
    EXPECT_EQ(row.uiBlockSize ? row.uiBlockSize : original.ui16BlockSize, destHdr.ui16BlockSize);
    // The destination's count then comes from the rebuild's own commits. The comparison relies on
    // the healthy database having made more commits than one rebuild does.
    EXPECT_LT(destHdr.ui64TransCommitCnt, original.ui64TransCommitCnt)
        << "an untrusted header's count is not taken";
    EXPECT_EQ(0u, counts.ui64Discarded);
    // Rows that name a size are those where it has to be searched for, and that search must be the
    // first phase reported.
    if (row.uiBlockSize) {
      ASSERT_FALSE(status.progress.empty());
      EXPECT_EQ(REBUILD_PHASE_BLOCK_SIZE, status.progress.front().ui64DoingFlag);
    }
    expectRebuilt(dest.path(), *pRef, allDocs(*pRef));
  }
}

// Without a block header anywhere the rebuild fails before it touches the
// destination (an existing one stays).
TEST(DbRebuild, NoBlocksFoundLeavesTheDestination) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Tiny);
  ASSERT_NE(nullptr, pHealthy);
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  Dest dest;
  Counts counts;
  // A good rebuild comes first, so that there is a destination which the failing one could harm.
  ASSERT_EQ(TK_OK, rebuild(copy.path(), dest.path(), &counts));
  const auto before = snapshot(dest.dir.path());
  // Every block's own address cleared, the header zeroed.
  for (TKUINT uiFile = 1;; uiFile++) {
    // The last three characters, ".db", are cut off and the extension of data file uiFile is put
    // in their place, so that extension has to bring its own dot. The loop ends at the first file
    // number that does not exist.
    std::string name = copy.path();
    char szExt[8];
    ambFileExtension(uiFile, szExt);
    name = name.substr(0, name.size() - 3) + szExt;
    if (!fs::exists(name)) {
      break;
    }
    const auto size = fs::file_size(name);
    // Steps of 4096 land on the start of every block whether blocks are 4096 or 8192 bytes long,
    // so the loop need not know the size. The bound leaves a tail shorter than 32 bytes alone.
    for (TKUINT64 off = 0; off + 32 <= size; off += 4096) {
      ASSERT_TRUE(copy.patchFile(uiFile, off, std::vector<TKBYTE>(4, 0xEE)));
    }
  }
  AMBX_DB_HDR hdr{};
  // The zeroed header goes in unstamped. With it gone too, neither the header nor any block is
  // left to tell the block size.
  ASSERT_TRUE(copy.writeHeader(hdr, false));
  EXPECT_EQ(DB_ERR_NOT_DB_FILE, rebuild(copy.path(), dest.path(), &counts));
  // The whole directory is compared, so a destination deleted and made anew would show as well as
  // one partly written.
  EXPECT_EQ(before, snapshot(dest.dir.path()));
}

// An existing destination is removed first: a second rebuild into it gives
// the same documents.
TEST(DbRebuild, ExistingDestinationIsReplaced) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  const DbReference *pRef = check_test::healthyReference(DbKind::Small);
  ASSERT_TRUE(pHealthy && pRef);
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  Dest dest;
  Counts counts;
  ASSERT_EQ(TK_OK, rebuild(copy.path(), dest.path(), &counts));
  // Same path as before. The first call waited for its database to close, so this one meets a
  // finished destination and not one in use.
  ASSERT_EQ(TK_OK, rebuild(copy.path(), dest.path(), &counts));
  EXPECT_EQ(0u, counts.ui64Discarded);
  expectRebuilt(dest.path(), *pRef, allDocs(*pRef));
}

// ---------------------------------------------------------------------------
// Destinations that share a file with the source
// ---------------------------------------------------------------------------

TEST(DbRebuild, DestinationSharingSourceFilesIsRefused) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Tiny);
  ASSERT_NE(nullptr, pHealthy);
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  check_test::TempDir other;
  // Another directory but the source's own database name. Once a row points the data or log
  // directory at the source's, the names of the destination's files there match the source's.
  const std::string sameName = other.path() + "/" + pHealthy->dbName;
  struct Row {
    const char *pszName;
    std::string dest;
    const char *pszDataDir;
    const char *pszRflDir;
  };
  // The second row spells the control file's path with "/./", which a plain comparison of strings
  // would take for a different file. The last two rows share no control file and collide only
  // through the data or log directory.
  const std::vector<Row> rows = {
      {"control file", copy.path(), nullptr, nullptr},
      {"control file by another path", copy.dir() + "/./" + pHealthy->dbName, nullptr, nullptr},
      {"data file 1", sameName, copy.dir().c_str(), nullptr},
      {"log directory", sameName, nullptr, copy.dir().c_str()},
  };
  const auto before = snapshot(copy.dir());
  for (const Row &row : rows) {
    SCOPED_TRACE(row.pszName);
    Counts counts;
    // Refusal alone is not enough: the source must be unchanged and the other directory still
    // empty. Unlike snapshot(), is_empty counts a lock file too.
    EXPECT_EQ(TK_ERR_INVALID_PARM, rebuild(copy.path(), row.dest, &counts, nullptr, nullptr,
                                           row.pszDataDir, row.pszRflDir));
    EXPECT_EQ(before, snapshot(copy.dir()));
    EXPECT_TRUE(fs::is_empty(other.path()));
  }
}

// ---------------------------------------------------------------------------
// Source in use
// ---------------------------------------------------------------------------

TEST(DbRebuild, SourceInUse) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  const DbReference *pRef = check_test::healthyReference(DbKind::Small);
  ASSERT_TRUE(pHealthy && pRef);

  {
    SCOPED_TRACE("calling thread inside an update transaction");
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    SourceHolder holder(copy.path());
    ASSERT_EQ(TK_OK, holder.rc);
    // The transaction belongs to the thread that then calls the rebuild, so waiting for it to end
    // would mean waiting for itself. An error must come back at once.
    ASSERT_EQ(TK_OK, holder.db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    Dest dest;
    Counts counts;
    EXPECT_EQ(DB_ERR_TRANS_ACTIVE, rebuild(copy.path(), dest.path(), &counts));
    // The abort succeeding shows that the refused rebuild left the caller's transaction open. It
    // also ends the transaction before the holder lets its handle go.
    EXPECT_EQ(TK_OK, holder.db()->transAbort());
  }
  {
    SCOPED_TRACE("a source that must be closed");
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    SourceHolder holder(copy.path());
    ASSERT_EQ(TK_OK, holder.rc);
    // Set on the database object behind the open handle, so the rebuild meets a source already
    // marked as one that must be closed.
    holder.db()->m_pDatabase->setMustCloseFlags(TK_ERR_MEM, false);
    Dest dest;
    Counts counts;
    EXPECT_EQ(DB_ERR_MUST_CLOSE_DB, rebuild(copy.path(), dest.path(), &counts));
    EXPECT_FALSE(fs::exists(dest.path()));
  }
  {
    SCOPED_TRACE("committed changes since the last checkpoint");
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    SourceHolder holder(copy.path());
    ASSERT_EQ(TK_OK, holder.rc);
    F_Db *pDb = holder.db();
    TKUINT uiDoc = 0;
    ASSERT_EQ(TK_OK, pDb->getElementNameId(nullptr, "doc", &uiDoc));
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    // Twenty small documents, "late 0" to "late 19", each finished with documentDone before its
    // root is released. All are committed in one transaction, and nothing here asks for a
    // checkpoint afterwards.
    for (int i = 0; i < 20; i++) {
      IF_DOMNode *pRoot = nullptr;
      ASSERT_EQ(TK_OK, pDb->createRootElement(AMBX_DATA_COLLECTION, uiDoc, &pRoot, nullptr));
      const std::string v = "late " + std::to_string(i);
      EXPECT_EQ(TK_OK, pRoot->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(v.data()),
                                      static_cast<TKUINT>(v.size()), true, 0));
      EXPECT_EQ(TK_OK, pDb->documentDone(pRoot));
      pRoot->Release();
    }
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
    Dest dest;
    Counts counts;
    // The holder still has the source open, so the committed changes must be found even if the
    // data files do not hold them yet.
    ASSERT_EQ(TK_OK, rebuild(copy.path(), dest.path(), &counts));
    // Released only after the rebuild. The wait for the close then lets the source be opened
    // afresh to read the reference.
    holder.release();
    (void)check_test::dbSystem()->waitToClose(copy.path().c_str());
    DbReference source;
    ASSERT_EQ(TK_OK, check_test::readReference(copy.path(), &source));
    EXPECT_EQ(allDocs(*pRef).size() + 20, source.docs.size());
    // The source as it now stands is the reference, since the healthy one lacks the twenty late
    // documents and they would all be skipped as unknown.
    expectRebuilt(dest.path(), source, allDocs(source));
  }
  {
    SCOPED_TRACE("another process holds it");
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    // Carries one byte from the child once it has tried for the lock, so the parent starts its
    // rebuild only after that.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      IF_FileHdl *pLock = nullptr;
      // Success or failure travels as a letter, since a failed EXPECT in the child would not reach
      // the parent's results.
      const char c = ambCreateLckFile(copy.path().c_str(), &pLock) == TK_OK ? 'y' : 'n';
      (void)!write(fds[1], &c, 1);
      // The process must stay alive to keep hold of the lock file; the parent's SIGKILL ends it.
      pause();
      // If a handled signal ends the pause, _exit leaves without running the test program's
      // remaining tests or exit handlers in the child.
      _exit(0);
    }
    // With its own write end closed, the parent's read returns 0 instead of blocking forever if
    // the child dies before it writes.
    close(fds[1]);
    char c = 0;
    ASSERT_EQ(1, read(fds[0], &c, 1));
    close(fds[0]);
    // Not an ASSERT, so that a failure here still reaches the kill and the wait below.
    EXPECT_EQ('y', c);
    Dest dest;
    Counts counts;
    EXPECT_EQ(TK_ERR_ACCESS_DENIED, rebuild(copy.path(), dest.path(), &counts));
    kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child, so the lock holder is gone before the copy's destructor runs.
    waitpid(pid, &status, 0);
  }
}

// ---------------------------------------------------------------------------
// Damage to single nodes
// ---------------------------------------------------------------------------

namespace {

// One leaf entry of the data collection's tree as found in the copy.
struct FoundEntry {
  TKUINT32 ui32Blk = 0;
  // Index of the entry within its block, resolved to a byte offset by btEntryOffset.
  TKUINT uiElm = 0;
  // Stays 0 for an entry that has no key.
  TKUINT64 ui64NodeId = 0;
  // The first byte of the entry as it was read. setEntryFlags replaces the whole byte, so callers
  // start from this value and clear one bit.
  TKBYTE ucFlags = 0;
  // Lets a caller recognise a block's last entry: with 7 entries it is the one where uiElm + 1 ==
  // 7.
  TKUINT uiCount = 0; // entries of the block
};

// The leaf entries of the data collection, in tree order.
std::vector<FoundEntry> dataEntries(DbCopy &copy) {
  // Walks the leaf level in the order the layout lists it and decodes each entry's key to a node
  // id. A value split over several entries gives several results with the same id; only the one
  // flagged BTE_FIRST starts the node.
  std::vector<FoundEntry> entries;
  const check_test::LfLayout *pLf = dataTree(copy.layout());
  if (!pLf || pLf->levels.empty()) {
    // ASSERT needs a function returning void, so the failure is recorded by hand and an empty list
    // returned.
    ADD_FAILURE() << "no data tree";
    return entries;
  }
  // One buffer serves every block. The entries copied out hold numbers and no pointers into it, so
  // reusing it does not disturb earlier results.
  std::vector<TKBYTE> blk;
  for (TKUINT32 ui32Addr : pLf->levels[0]) {
    EXPECT_TRUE(copy.readBlock(ui32Addr, &blk));
    const TKUINT uiCount = btKeyCount(blk.data());
    for (TKUINT i = 0; i < uiCount; i++) {
      const TKBYTE *pucEntry = btEntryPtr(blk.data(), i);
      const TKBYTE *pucKey = nullptr;
      // Besides the length, this points pucKey at the key inside the block, where the decoding
      // below reads it.
      const TKUINT uiKeyLen = btEntryKeyLength(pucEntry, BLK_TYPE_BT_LEAF_DATA, &pucKey);
      FoundEntry e;
      e.ui32Blk = ui32Addr;
      e.uiElm = i;
      e.ucFlags = pucEntry[0];
      e.uiCount = uiCount;
      if (uiKeyLen) {
        EXPECT_EQ(TK_OK, ambCollation2Number(uiKeyLen, pucKey, &e.ui64NodeId, nullptr, nullptr));
      }
      entries.push_back(e);
    }
  }
  return entries;
}

// The document of the data collection holding a node.
std::pair<TKUINT, TKUINT64> docOf(const DbReference &ref, TKUINT64 ui64NodeId) {
  for (const auto &doc : ref.docs) {
    // Node ids taken from dataEntries belong to the data collection, so matches in other
    // collections are ignored.
    if (doc.first.first != AMBX_DATA_COLLECTION) {
      continue;
    }
    for (const auto &node : doc.second.nodes) {
      if (node.ui64Id == ui64NodeId) {
        return doc.first;
      }
    }
  }
  // The caller gets {0, 0} after this failure, a key that matches no expected document and so
  // erases nothing.
  ADD_FAILURE() << "node " << ui64NodeId << " is in no document";
  return {0, 0};
}

// Changes one byte of an entry's flags and restamps the block.
bool setEntryFlags(DbCopy &copy, const FoundEntry &e, TKBYTE ucFlags) {
  // Only the block address and index of e are used, so a caller may fill in just those two, as the
  // lost definition test does. The flags byte is replaced whole.
  return copy.editBlock(e.ui32Blk, [&](AmbBlockHdrTag *pHdr) {
    TKBYTE *pucBlk = reinterpret_cast<TKBYTE *>(pHdr);
    pucBlk[btEntryOffset(pucBlk, e.uiElm)] = ucFlags;
  });
}

} // namespace

// A node that no block holds (its entry no longer starts a node): the
// document that links to it is discarded as a whole, every other one of its
// batch is recreated; in one batch (the test clock stands still) and in a
// batch per root (it moves 31 s at every report), the failing root counts
// once.
TEST(DbRebuild, MissingChildDiscardsItsDocument) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  const DbReference *pRef = check_test::healthyReference(DbKind::Small);
  ASSERT_TRUE(pHealthy && pRef);
  for (bool bBatchPerRoot : {false, true}) {
    SCOPED_TRACE(bBatchPerRoot ? "a batch per root" : "one batch");
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    // The first child of a document in the middle of the collection.
    const auto &docs = pHealthy->docs.at(AMBX_DATA_COLLECTION);
    // A document from the middle has neighbours on both sides, so losing more than the damaged one
    // would show.
    const TKUINT64 ui64Doc = docs[docs.size() / 2];
    // The first entry of the list is the document's root, so index 1 is its first child.
    const auto &nodes = pRef->docs.at({AMBX_DATA_COLLECTION, ui64Doc}).nodes;
    ASSERT_GE(nodes.size(), 2u);
    const TKUINT64 ui64Child = nodes[1].ui64Id;
    bool bDone = false;
    for (const FoundEntry &e : dataEntries(copy)) {
      // A longer value has more entries under the same id. Only the starting one is changed, which
      // leaves the others without a beginning.
      if (e.ui64NodeId == ui64Child && (e.ucFlags & BTE_FIRST)) {
        ASSERT_TRUE(setEntryFlags(copy, e, e.ucFlags & ~BTE_FIRST));
        bDone = true;
      }
    }
    ASSERT_TRUE(bDone);

    // The clock counts microseconds: 1700000000 seconds times 1000000.
    TKINT64 i64Now = 1700000000LL * 1000000;
    f_timeSetNow(i64Now);
    RebuildStatus status;
    if (bBatchPerRoot) {
      status.onProgress = [&](AMBX_REBUILD_INFO *) {
        // At 31 s per report the time limit of a batch is passed each time. The variable is
        // captured by reference, so the steps add up over the reports.
        i64Now += 31LL * 1000000;
        f_timeSetNow(i64Now);
      };
    }
    Dest dest;
    Counts counts;
    const RCODE rc = rebuild(copy.path(), dest.path(), &counts, &status);
    // The test clock is global. It is cleared before the status is asserted, since a failing
    // ASSERT returns at once and would leave the clock set for later tests.
    f_timeClearNow();
    ASSERT_EQ(TK_OK, rc);
    // One lost child costs one document, even when its root fails in a batch and is tried again in
    // the redo.
    EXPECT_EQ(1u, counts.ui64Discarded);
    DocSet expected = allDocs(*pRef);
    expected.erase({AMBX_DATA_COLLECTION, ui64Doc});
    expectRebuilt(dest.path(), *pRef, expected);
    if (!bBatchPerRoot) {
      // Only the forced reports: two phase starts, two pass ends and the
      // redo's; the clock never moved a second.
      EXPECT_EQ(5u, status.progress.size());
    }
  }
}

// A leaf whose next link leads back to itself, with a value continuing past
// its last entry, and a data-only chain whose links close a cycle: the node
// ends (its document is discarded) and the rebuild ends.
TEST(DbRebuild, LinkCyclesEndTheirNode) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Large);
  const DbReference *pRef = check_test::healthyReference(DbKind::Large);
  ASSERT_TRUE(pHealthy && pRef);
  for (bool bDataOnly : {false, true}) {
    SCOPED_TRACE(bDataOnly ? "data-only chain" : "continuation leaves");
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    TKUINT64 ui64Node = 0;
    std::vector<TKBYTE> blk;
    // The list is a copy taken before any change, so editing a block inside the loop does not
    // disturb the walk.
    for (const FoundEntry &e : dataEntries(copy)) {
      // One damaged value is enough; the id is set as soon as a block has been edited.
      if (ui64Node) {
        break;
      }
      // Picks a value that starts in the last entry of its leaf and is not finished there, so its
      // next piece must be in the following leaf. With the link pointing back at the same block, a
      // reader that follows it arrives where it was.
      if (!bDataOnly && (e.ucFlags & BTE_FIRST) && !(e.ucFlags & BTE_LAST) &&
          !(e.ucFlags & BTE_DATA_ONLY) && e.uiElm + 1 == e.uiCount) {
        ui64Node = e.ui64NodeId;
        ASSERT_TRUE(copy.editBlock(e.ui32Blk,
                                   [&](AmbBlockHdrTag *p) { p->ui32NextBlkInChain = e.ui32Blk; }));
      }
      // For a data-only entry the leaf holds just the address of the first block of a separate
      // chain, so that chain is followed here block by block.
      if (bDataOnly && (e.ucFlags & BTE_FIRST) && (e.ucFlags & BTE_DATA_ONLY)) {
        ASSERT_TRUE(copy.readBlock(e.ui32Blk, &blk));
        const TKBYTE *pucData = nullptr;
        btGetEntryDataLength(btEntryPtr(blk.data(), e.uiElm), &pucData, nullptr, nullptr);
        const TKUINT32 ui32First = btGetU32(pucData);
        std::vector<TKBYTE> first;
        ASSERT_TRUE(copy.readBlock(ui32First, &first));
        const TKUINT32 ui32Second = btNextBlk(first.data());
        // The chain needs a third block, so a value with only one or two is passed over. First to
        // second to third becomes first to second to first: the end is cut off and a reader
        // without a cycle check would go round for good.
        if (!ui32Second) {
          continue;
        }
        std::vector<TKBYTE> second;
        ASSERT_TRUE(copy.readBlock(ui32Second, &second));
        if (!btNextBlk(second.data())) {
          continue;
        }
        ui64Node = e.ui64NodeId;
        ASSERT_TRUE(copy.editBlock(ui32Second,
                                   [&](AmbBlockHdrTag *p) { p->ui32NextBlkInChain = ui32First; }));
      }
    }
    // Without this the test could pass having damaged nothing, if the healthy database held no
    // value of the needed shape.
    ASSERT_NE(0u, ui64Node) << "no such value in the healthy database";
    Dest dest;
    Counts counts;
    RebuildStatus status;
    ASSERT_EQ(TK_OK, rebuild(copy.path(), dest.path(), &counts, &status));
    DocSet expected = allDocs(*pRef);
    expected.erase(docOf(*pRef, ui64Node));
    // Other values may run through the leaf that lost its link.
    EXPECT_LE(allDocs(*pRef).size() - expected.size(), counts.ui64Discarded);
    DbReference got;
    ASSERT_EQ(TK_OK, check_test::readReference(dest.path(), &got));
    EXPECT_EQ(0u, got.docs.count(docOf(*pRef, ui64Node)));
    // Which other documents are lost is not fixed, so the totals are tied together instead: every
    // healthy document has either come back or been counted as discarded. With 50 documents and 2
    // discarded, 48 must be there.
    EXPECT_EQ(allDocs(*pRef).size() - counts.ui64Discarded, got.docs.size());
    for (const auto &doc : got.docs) {
      EXPECT_EQ(pRef->docs.at(doc.first).xml, doc.second.xml);
    }
  }
}

// A leaf copied beyond the logical end of file with an older value (what a
// size reduction leaves until its truncation) never wins over the live one.
TEST(DbRebuild, StaleLeafBeyondTheEndIsIgnored) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Large);
  const DbReference *pRef = check_test::healthyReference(DbKind::Large);
  ASSERT_TRUE(pHealthy && pRef);
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  const check_test::LfLayout *pLf = dataTree(copy.layout());
  ASSERT_TRUE(pLf && !pLf->levels.empty());
  AMBX_DB_HDR hdr;
  ASSERT_TRUE(copy.readHeader(&hdr));
  // Blocks at or beyond this address are no longer part of the database, whatever they hold.
  const TKUINT32 ui32EOF = hdr.ui32LogicalEOF;
  int iChanged = 0;
  // Every leaf copied past the end with its text letters changed.
  for (size_t i = 0; i < pLf->levels[0].size(); i++) {
    std::vector<TKBYTE> blk;
    ASSERT_TRUE(copy.readBlock(pLf->levels[0][i], &blk));
    // Starts behind the block header and the table of two-byte entry offsets, so the block's
    // structure stays readable. With 10 entries the first 20 bytes after the header are skipped.
    for (size_t b = AMB_BTREE_BLK_HDR_SIZE + 2 * btKeyCount(blk.data()); b < blk.size(); b++) {
      // Only a to y are raised, so the result is still a letter. The next byte must be at least
      // 'a' as well, which spares many single bytes of binary data. "cat" followed by a zero byte
      // becomes "dbt": the t has no letter after it.
      if (blk[b] >= 'a' && blk[b] <= 'y' && blk[b + 1 < blk.size() ? b + 1 : b] >= 'a') {
        blk[b]++;
        iChanged++;
      }
    }
    // The copies lie one after another from the logical end. With 4096-byte blocks the third leaf
    // (i = 2) goes to the end plus 8192.
    const TKUINT32 ui32At = ui32EOF + static_cast<TKUINT32>(i) * copy.blockSize();
    // Each copy must claim the place where it now lies. Otherwise it would be skipped as
    // misplaced, and the test would not show that the end of file decides.
    reinterpret_cast<AmbBlockHdrTag *>(blk.data())->ui32BlkAddr = ui32At;
    ASSERT_TRUE(copy.writeBlock(ui32At, blk));
  }
  // Unchanged copies would give the right documents even if they were used, so at least one letter
  // must differ.
  ASSERT_GT(iChanged, 0);
  Dest dest;
  Counts counts;
  ASSERT_EQ(TK_OK, rebuild(copy.path(), dest.path(), &counts));
  EXPECT_EQ(0u, counts.ui64Discarded);
  expectRebuilt(dest.path(), *pRef, allDocs(*pRef));
}

// ---------------------------------------------------------------------------
// Entry damage the scan reports
// ---------------------------------------------------------------------------

namespace {

// One kind of damage to a leaf entry and the error code the scan must report for it.
struct EntryRow {
  const char *pszName;
  TKINT64 i64Code;
  // Damages the block image of the entry e (restamped afterwards).
  std::function<bool(TKBYTE *pucBlk, const FoundEntry &e)> apply;
};

} // namespace

TEST(DbRebuild, EntryDamageIsReported) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  const DbReference *pRef = check_test::healthyReference(DbKind::Small);
  ASSERT_TRUE(pHealthy && pRef);
  const std::vector<EntryRow> rows = {
      {"key that is no collation number", BAD_ELM_KEY,
       [](TKBYTE *pucBlk, const FoundEntry &e) {
         const TKBYTE *pucKey = nullptr;
         TKBYTE *pucEntry = pucBlk + btEntryOffset(pucBlk, e.uiElm);
         btEntryKeyLength(pucEntry, BLK_TYPE_BT_LEAF_DATA, &pucKey);
         // btEntryKeyLength gives a const pointer, but the block image it points into is the
         // writable one passed to this function, so the cast is allowed. The changed first byte
         // makes the key undecodable.
         const_cast<TKBYTE *>(pucKey)[0] = 0x01;
         return true;
       }},
      {"entry running past the block", BAD_ELM_LEN,
       [](TKBYTE *pucBlk, const FoundEntry &e) {
         // With this flag set, the two bytes after the flags are read as the key length. 65535 is
         // far more than an 8192-byte block holds, whichever byte comes first.
         TKBYTE *pucEntry = pucBlk + btEntryOffset(pucBlk, e.uiElm);
         // A two-byte key length of 0xFFFF.
         pucEntry[0] |= BTE_KEY_LEN_16;
         pucEntry[1] = 0xFF;
         pucEntry[2] = 0xFF;
         return true;
       }},
      {"entry count beyond the offsets", BAD_ELM_OFFSET,
       [](TKBYTE *pucBlk, const FoundEntry &) {
         // 0x7FFF is 32767 entries. At two bytes per offset their table alone would take 65534
         // bytes, well beyond the 8192-byte block.
         btSetU16(pucBlk + BT_KEY_COUNT_OFFSET, 0x7FFF);
         return true;
       }},
  };
  for (const EntryRow &row : rows) {
    SCOPED_TRACE(row.pszName);
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    // The first node of the second leaf.
    const std::vector<FoundEntry> entries = dataEntries(copy);
    const FoundEntry *pTarget = nullptr;
    for (const FoundEntry &e : entries) {
      // Any block other than the first entry's is taken, so the first leaf stays whole and its
      // documents can come back. The entry must start a node and have a key, or there would be
      // nothing for the key row to spoil.
      if (e.ui32Blk != entries.front().ui32Blk && (e.ucFlags & BTE_FIRST) && e.ui64NodeId) {
        pTarget = &e;
        break;
      }
    }
    ASSERT_NE(nullptr, pTarget);
    const FoundEntry target = *pTarget;
    bool bApplied = false;
    // Two results are checked: editBlock's own for reading and writing the block, and bApplied for
    // what the row's function answered.
    ASSERT_TRUE(copy.editBlock(target.ui32Blk, [&](AmbBlockHdrTag *pHdr) {
      bApplied = row.apply(reinterpret_cast<TKBYTE *>(pHdr), target);
    }));
    ASSERT_TRUE(bApplied);
    Dest dest;
    Counts counts;
    RebuildStatus status;
    ASSERT_EQ(TK_OK, rebuild(copy.path(), dest.path(), &counts, &status));
    // Other reports may come with the expected one, so the list is searched for the right code at
    // the right block and its length is not checked.
    bool bFound = false;
    for (const auto &r : status.reports) {
      if (r.i64ErrCode == row.i64Code && r.ui64ErrBlkAddr == target.ui32Blk) {
        bFound = true;
      }
    }
    EXPECT_TRUE(bFound);
    expectReportsFilled(status.reports);
    // Whatever was lost, nothing differs from the reference.
    DbReference got;
    ASSERT_EQ(TK_OK, check_test::readReference(dest.path(), &got));
    EXPECT_GT(got.docs.size(), 0u);
    for (const auto &doc : got.docs) {
      // How many documents are lost depends on the row. What must hold for every row is that those
      // present are known ones with unchanged text.
      ASSERT_EQ(1u, pRef->docs.count(doc.first));
      EXPECT_EQ(pRef->docs.at(doc.first).xml, doc.second.xml);
    }
  }
}

// A block whose own address is not where it lies is reported (with the
// address it holds) and skipped.
TEST(DbRebuild, MisplacedBlockIsReported) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  ASSERT_NE(nullptr, pHealthy);
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  // The last entry in tree order lies in the last leaf.
  const TKUINT32 ui32Leaf = dataEntries(copy).back().ui32Blk;
  // The flipped bit moves the claimed address by 64 KiB: a block at 0x24000 would say 0x34000. The
  // block is still stamped and written at its real place.
  const TKUINT32 ui32Held = ui32Leaf ^ 0x10000;
  ASSERT_TRUE(copy.editBlock(ui32Leaf, [&](AmbBlockHdrTag *p) { p->ui32BlkAddr = ui32Held; }));
  Dest dest;
  Counts counts;
  RebuildStatus status;
  ASSERT_EQ(TK_OK, rebuild(copy.path(), dest.path(), &counts, &status));
  ASSERT_FALSE(status.reports.empty());
  // Once per pass.
  EXPECT_EQ(2u, status.reports.size());
  EXPECT_EQ(BAD_BLK_HDR_ADDR, status.reports.front().i64ErrCode);
  // The report carries the address the block claims, not the place where it was read.
  EXPECT_EQ(ui32Held, status.reports.front().ui64ErrBlkAddr);
}

// ---------------------------------------------------------------------------
// The status object
// ---------------------------------------------------------------------------

namespace {
// The test clock the file hook moves (hooks take no capture).
std::atomic<TKINT64> s_i64RebuildNow{0};
} // namespace

TEST(DbRebuild, StatusObjectStopsAndPaces) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  ASSERT_NE(nullptr, pHealthy);
  {
    SCOPED_TRACE("progress at most once a second, phase starts flagged");
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    // Every read of a source file moves the test clock 0.3 s: reports
    // come whenever a second has passed, and forced ones (phase starts and
    // pass ends) whenever due.
    s_i64RebuildNow = 1700000000LL * 1000000;
    // The atomic and the test clock start at the same time. From here on only the file hook moves
    // them, in step.
    f_timeSetNow(s_i64RebuildNow);
    F_FileFault fault = f_fileFaultInit(FSC_PREAD);
    const std::string prefix = copy.dir() + "/";
    // Limits the hook to files of the source, so reads of the destination do not move the clock.
    // The fault keeps a bare pointer, so prefix has to live until the reset below.
    fault.pszPathPrefix = prefix.c_str();
    fault.uiTimes = 0;
    // The largest size_t puts no bound on the bytes a read may return, so the hook changes the
    // time and not the data.
    fault.maxBytes = ~static_cast<size_t>(0);
    fault.fnHook = [](void *, const char *) {
      // fetch_add returns the value before the addition, so the step is added once more to set the
      // clock to the new time: from 1000000 both end at 1300000.
      f_timeSetNow(s_i64RebuildNow.fetch_add(300000) + 300000);
    };
    ASSERT_EQ(0, f_fileFaultAdd(fault));
    RebuildStatus status;
    std::vector<TKINT64> times;
    // The time is taken inside the callback, giving one entry per report; the sizes are compared
    // below before the two lists are used together.
    status.onProgress = [&](AMBX_REBUILD_INFO *) { times.push_back(s_i64RebuildNow.load()); };
    Dest dest;
    Counts counts;
    const RCODE rc = rebuild(copy.path(), dest.path(), &counts, &status);
    // Both the file hook and the clock are global, so both are undone before the first ASSERT can
    // leave the test.
    f_fileSysCallsReset();
    f_timeClearNow();
    ASSERT_EQ(TK_OK, rc);
    ASSERT_EQ(times.size(), status.progress.size());
    size_t uiQuick = 0;
    for (size_t i = 1; i < times.size(); i++) {
      // Counts reports less than a second after the one before. Reads move the clock by 0.3 s, so
      // the soonest an unforced report can be due is after four of them, at 1.2 s.
      if (times[i] - times[i - 1] < 1000000) {
        uiQuick++;
      }
    }
    // Two phase starts and two pass ends may come early; nothing else.
    EXPECT_LE(uiQuick, 4u);
    EXPECT_GT(status.progress.size(), 6u) << "unforced reports come once a second has passed";
    TKUINT64 ui64Phase = 0;
    for (const auto &p : status.progress) {
      // The start flag must be 1 exactly where the phase differs from the report before. Two
      // dictionary reports and then a data report must carry 1, 0, 1.
      EXPECT_EQ(p.ui64DoingFlag != ui64Phase ? 1u : 0u, p.ui64StartFlag);
      ui64Phase = p.ui64DoingFlag;
      EXPECT_EQ(0u, p.ui64Unused1);
      EXPECT_EQ(0u, p.ui64Unused2);
    }
    EXPECT_EQ(REBUILD_PHASE_DICTIONARY, status.progress.front().ui64DoingFlag);
    EXPECT_EQ(REBUILD_PHASE_DATA, status.progress.back().ui64DoingFlag);
    // The last report's total must match what the call itself returns.
    EXPECT_EQ(counts.ui64Found, status.progress.back().ui64TotNodes);
  }
  // Stops at the first, second and third report, so the answer is tested at the very start and
  // also once the rebuild is under way.
  for (size_t uiAt : {1u, 2u, 3u}) {
    SCOPED_TRACE("progress answers 0xC05F at report " + std::to_string(uiAt));
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    RebuildStatus status;
    status.uiFailProgressAt = uiAt;
    status.rcFail = TK_ERR_UNSUPPORTED;
    Dest dest;
    Counts counts;
    EXPECT_EQ(TK_ERR_UNSUPPORTED, rebuild(copy.path(), dest.path(), &counts, &status));
    // The rebuild must not only return the status but also leave the object alone once it has
    // answered with an error.
    EXPECT_EQ(uiAt, status.progress.size()) << "no call after the stop";
  }
  {
    SCOPED_TRACE("a corruption report answers non-zero");
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    const TKUINT32 ui32Leaf = dataEntries(copy).back().ui32Blk;
    // The same misplacement as in the test above, which gives one report in each of the two
    // passes.
    ASSERT_TRUE(copy.editBlock(ui32Leaf, [&](AmbBlockHdrTag *p) { p->ui32BlkAddr ^= 0x10000; }));
    RebuildStatus status;
    status.uiFailReportAt = 1;
    status.rcFail = TK_ERR_UNSUPPORTED;
    Dest dest;
    Counts counts;
    EXPECT_EQ(TK_ERR_UNSUPPORTED, rebuild(copy.path(), dest.path(), &counts, &status));
    // Without the stop there would be a second report from the later pass.
    EXPECT_EQ(1u, status.reports.size());
  }
}

// ---------------------------------------------------------------------------
// The destination's last checkpoint
// ---------------------------------------------------------------------------

TEST(DbRebuild, FinalCheckpointFailureIsTheStatus) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  const DbReference *pRef = check_test::healthyReference(DbKind::Small);
  ASSERT_TRUE(pHealthy && pRef);
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  Dest dest;
  const std::string prefix = dest.dir.path() + "/";
  // The recovered count reaches this number only when every document has been recreated, which is
  // how the hook recognises the moment to start failing writes.
  const TKUINT64 ui64Nodes = nodeCount(*pRef);
  RebuildStatus status;
  // The hook runs at every report, and the condition could hold at more than one, so the fault is
  // added just once.
  bool bArmed = false;
  status.onProgress = [&](AMBX_REBUILD_INFO *p) {
    // The data pass's last report: every document is recreated, nothing
    // but the final commit and checkpoint remain.
    if (!bArmed && p->ui64DoingFlag == REBUILD_PHASE_DATA && p->ui64NodesRecov == ui64Nodes) {
      // From here on writes to files in the destination's directory fail with EIO. Adding the
      // fault earlier would make the rebuild fail in its data pass and not at the end.
      F_FileFault fault = f_fileFaultInit(FSC_PWRITE);
      fault.pszPathPrefix = prefix.c_str();
      fault.uiTimes = 0;
      fault.iErrno = EIO;
      // Inside the lambda a failing ASSERT leaves only the lambda; bArmed then stays false and is
      // caught after the rebuild.
      ASSERT_EQ(0, f_fileFaultAdd(fault));
      bArmed = true;
    }
  };
  Counts counts;
  const RCODE rc = rebuild(copy.path(), dest.path(), &counts, &status);
  // Read before the reset below, which takes the faults away again.
  const unsigned uiFired = f_fileFaultFired(FSC_PWRITE);
  f_fileSysCallsReset();
  EXPECT_TRUE(bArmed);
  // Shows that a write was really attempted and refused. Without it, a non-zero status might have
  // another cause.
  EXPECT_GT(uiFired, 0u);
  EXPECT_NE(TK_OK, rc) << "the last batches never reached the files";
}

// ---------------------------------------------------------------------------
// Deep documents
// ---------------------------------------------------------------------------

namespace {

// The ids down the first-child chain of a document.
std::vector<TKUINT64> chainIds(const std::string &path) {
  // A loop and not a recursion, so depth costs no stack here either. A walk that breaks off early
  // gives a short list, which the caller notices by its size.
  std::vector<TKUINT64> ids;
  IF_Db *pDb = nullptr;
  EXPECT_EQ(TK_OK,
            check_test::dbSystem()->dbOpen(path.c_str(), nullptr, nullptr, nullptr, false, &pDb));
  // The function returns a value, so ASSERT cannot be used; a failed open gives an empty list.
  if (!pDb) {
    return ids;
  }
  EXPECT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
  IF_DOMNode *pNode = nullptr;
  RCODE rc = pDb->getFirstDocument(AMBX_DATA_COLLECTION, &pNode);
  while (rc == TK_OK) {
    TKUINT64 ui64Id = 0;
    EXPECT_EQ(TK_OK, pNode->getNodeId(pDb, &ui64Id));
    ids.push_back(ui64Id);
    IF_DOMNode *pChild = nullptr;
    // The child is fetched before its parent is released. At the deepest node the call gives a
    // status other than TK_OK, which ends the loop, and the null pChild leaves nothing more to
    // release.
    rc = pNode->getFirstChild(pDb, &pChild);
    pNode->Release();
    pNode = pChild;
  }
  pDb->transAbort();
  pDb->Release();
  (void)check_test::dbSystem()->waitToClose(path.c_str());
  return ids;
}

// Compares whole arguments, so "--rebuild-deep=1" would not count. The arguments come from
// GoogleTest's own copy, since a test body has no access to those of main.
bool argPresent(const char *pszArg) {
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg == pszArg) {
      return true;
    }
  }
  return false;
}

} // namespace

// A document 10,000 levels deep (100,000 with --rebuild-deep) is rebuilt
// on a thread with a 256 KiB stack.
TEST(DbRebuild, DeepDocumentOnASmallStack) {
  const TKUINT uiDepth = argPresent("--rebuild-deep") ? 100000 : 10000;
  check_test::TempDir dir;
  const std::string src = dir.path() + "/deep.db";
  IF_Db *pDb = nullptr;
  ASSERT_EQ(TK_OK, check_test::dbSystem()->dbCreate(src.c_str(), nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, &pDb));
  TKUINT uiElm = 0;
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  ASSERT_EQ(TK_OK, pDb->createElementDef(nullptr, "level", NO_DATA_TYPE, &uiElm, nullptr));
  IF_DOMNode *pNode = nullptr;
  ASSERT_EQ(TK_OK, pDb->createRootElement(AMBX_DATA_COLLECTION, uiElm, &pNode, nullptr));
  IF_DOMNode *pRoot = pNode;
  // pNode moves down and releases each level it leaves. This second reference keeps the root
  // usable until documentDone at the end.
  pRoot->AddRef();
  // Starts at 1 because the root is the first level, so a depth of 10000 means 9999 children and
  // 10000 nodes in all.
  for (TKUINT i = 1; i < uiDepth; i++) {
    IF_DOMNode *pChild = nullptr;
    ASSERT_EQ(TK_OK, pNode->createChildElement(pDb, uiElm, AMBX_LAST_CHILD, &pChild, nullptr));
    pNode->Release();
    pNode = pChild;
    // Splits the work so that no transaction grows with the full depth. With 10000 levels this
    // commits once, at i = 5000; the rest goes with the commit after the loop.
    if (i % 5000 == 0) {
      ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
      ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    }
  }
  pNode->Release();
  ASSERT_EQ(TK_OK, pDb->documentDone(pRoot));
  pRoot->Release();
  ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  pDb->Release();
  (void)check_test::dbSystem()->waitToClose(src.c_str());

  Dest dest;
  Counts counts;
  // Starts as a failure, so a thread that did not get as far as storing its result cannot pass as
  // a success.
  RCODE rc = TK_ERR_FAILURE;
  // pthread_create takes a plain function pointer and a single argument, so the thread function
  // can capture nothing and gets all it needs through this struct.
  struct Job {
    const std::string *pSrc;
    std::string dest;
    Counts *pCounts;
    RCODE *pRc;
  } job{&src, dest.path(), &counts, &rc};
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  // 262144 bytes over 10000 levels is about 26 bytes per level. A function that called itself once
  // per level would run out of stack, so the rebuild has to keep its own list of pending nodes.
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 256 * 1024));
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(
                   &thread, &attr,
                   [](void *pv) -> void * {
                     Job *pJob = static_cast<Job *>(pv);
                     *pJob->pRc = rebuild(*pJob->pSrc, pJob->dest, pJob->pCounts);
                     return nullptr;
                   },
                   &job));
  // The thread uses job, rc and counts on this function's stack. Only after the join may they be
  // read or go out of scope.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(TK_OK, rc);
  EXPECT_EQ(uiDepth, counts.ui64Recovered);
  EXPECT_EQ(0u, counts.ui64Discarded);
  const std::vector<TKUINT64> want = chainIds(src);
  // Checks the source's own walk first. Otherwise two walks that both broke off early could
  // compare as equal.
  EXPECT_EQ(uiDepth, want.size());
  EXPECT_EQ(want, chainIds(dest.path()));
}

// A node whose data ends inside its header (here: a first piece that lost
// its bytes) is skipped like any node that does not decode; the scan goes
// on, so every other document comes back.
TEST(DbRebuild, NodeEndingInItsHeaderLosesOnlyItsDocument) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  const DbReference *pRef = check_test::healthyReference(DbKind::Small);
  ASSERT_TRUE(pHealthy && pRef);
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  // A one-piece node in the first leaf: its data length becomes 0.
  const std::vector<FoundEntry> entries = dataEntries(copy);
  const FoundEntry *pTarget = nullptr;
  for (const FoundEntry &e : entries) {
    // The entry must hold the whole node and have none of the flags that widen a length field or
    // add one. Only then is byte 0 the flags, byte 1 the key length and byte 2 the data length.
    if ((e.ucFlags & BTE_FIRST) && (e.ucFlags & BTE_LAST) &&
        !(e.ucFlags & (BTE_OVERALL_LEN | BTE_DATA_LEN_16 | BTE_KEY_LEN_16 | BTE_DATA_ONLY)) &&
        e.ui64NodeId > 1) {
      pTarget = &e;
      break;
    }
  }
  ASSERT_NE(nullptr, pTarget);
  const FoundEntry target = *pTarget;
  ASSERT_TRUE(copy.editBlock(target.ui32Blk, [&](AmbBlockHdrTag *pHdr) {
    TKBYTE *pucBlk = reinterpret_cast<TKBYTE *>(pHdr);
    // Byte 2 is the one-byte data length. Set to 0, the entry still starts and ends its node but
    // supplies no data at all.
    pucBlk[btEntryOffset(pucBlk, target.uiElm) + 2] = 0;
  }));
  Dest dest;
  Counts counts;
  ASSERT_EQ(TK_OK, rebuild(copy.path(), dest.path(), &counts));
  DocSet expected = allDocs(*pRef);
  expected.erase(docOf(*pRef, target.ui64NodeId));
  expectRebuilt(dest.path(), *pRef, expected);
}

// What a node carries besides its value comes back: the meta value and
// prefix of a read-only element that has children, an attribute's prefix
// and mode flags. A read-only node refuses a prefix and new children, so
// its mode flags must come last.
TEST(DbRebuild, NodeDetailsComeBack) {
  check_test::TempDir dir;
  const std::string src = dir.path() + "/details.db";
  IF_Db *pDb = nullptr;
  ASSERT_EQ(TK_OK, check_test::dbSystem()->dbCreate(src.c_str(), nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, &pDb));
  // The mode flags are set through F_DOMNode, which takes the F_Db type and not the interface.
  F_Db *pFDb = static_cast<F_Db *>(pDb);
  TKUINT uiTop = 0, uiLeaf = 0, uiAttr = 0, uiPrefix = 0;
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  ASSERT_EQ(TK_OK, pDb->createElementDef("urn:d", "top", NO_DATA_TYPE, &uiTop, nullptr));
  ASSERT_EQ(TK_OK, pDb->createElementDef(nullptr, "leaf", TEXT_DATA_TYPE, &uiLeaf, nullptr));
  ASSERT_EQ(TK_OK, pDb->createAttributeDef("urn:d", "mark", TEXT_DATA_TYPE, &uiAttr, nullptr));
  ASSERT_EQ(TK_OK, pDb->createPrefixDef("d", &uiPrefix));
  // The definitions are committed in a transaction of their own before any document uses them.
  ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  for (int i = 0; i < 3; i++) {
    IF_DOMNode *pRoot = nullptr;
    ASSERT_EQ(TK_OK, pDb->createRootElement(AMBX_DATA_COLLECTION, uiTop, &pRoot, nullptr));
    // The meta values differ, 4200 to 4202, so a value restored to the wrong document would show.
    ASSERT_EQ(TK_OK, pRoot->setMetaValue(pDb, 4200 + i));
    ASSERT_EQ(TK_OK, pRoot->setPrefixId(pDb, uiPrefix));
    const std::string mark = "m" + std::to_string(i);
    ASSERT_EQ(TK_OK, pRoot->setAttributeValueUTF8(pDb, uiAttr,
                                                  reinterpret_cast<const TKBYTE *>(mark.data()),
                                                  static_cast<TKUINT>(mark.size()), 0));
    IF_DOMNode *pAttr = nullptr;
    ASSERT_EQ(TK_OK, pRoot->getAttribute(pDb, uiAttr, &pAttr));
    ASSERT_EQ(TK_OK, pAttr->setPrefixId(pDb, uiPrefix));
    // Set only after the attribute has its value and prefix, since a read-only node would refuse
    // the prefix.
    ASSERT_EQ(TK_OK, static_cast<F_DOMNode *>(pAttr)->addModeFlags(pFDb, NODE_READ_ONLY));
    pAttr->Release();
    IF_DOMNode *pLeaf = nullptr;
    ASSERT_EQ(TK_OK, pRoot->createChildElement(pDb, uiLeaf, AMBX_LAST_CHILD, &pLeaf, nullptr));
    ASSERT_EQ(TK_OK,
              pLeaf->setUTF8(pDb, reinterpret_cast<const TKBYTE *>("leaf text"), 9, true, 0));
    // Several flags at once, and set after the text, so the rebuild must bring back the whole
    // combination and not just one bit.
    ASSERT_EQ(TK_OK, static_cast<F_DOMNode *>(pLeaf)->addModeFlags(
                         pFDb, NODE_READ_ONLY | NODE_CANNOT_DELETE | NODE_MODE_FLAG_4));
    pLeaf->Release();
    // The root turns read-only last of all, after its prefix, attribute and child are in place.
    ASSERT_EQ(TK_OK, static_cast<F_DOMNode *>(pRoot)->addModeFlags(pFDb, NODE_READ_ONLY));
    ASSERT_EQ(TK_OK, pDb->documentDone(pRoot));
    pRoot->Release();
  }
  ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  pDb->Release();
  (void)check_test::dbSystem()->waitToClose(src.c_str());

  DbReference source;
  ASSERT_EQ(TK_OK, check_test::readReference(src, &source));
  ASSERT_EQ(3u, source.docs.size());
  // Looks at one root in the source before the rebuild. If the prefix or the flags had not been
  // stored, source and destination would agree without having tested anything.
  const check_test::NodeRef &root = source.docs.begin()->second.nodes.front();
  ASSERT_EQ(1u, root.attrs.size());
  EXPECT_EQ(uiPrefix, root.attrs[0].uiPrefixId) << "the source has what the test means";
  EXPECT_EQ(static_cast<TKUINT>(NODE_READ_ONLY), root.uiModeFlags);
  Dest dest;
  Counts counts;
  ASSERT_EQ(TK_OK, rebuild(src, dest.path(), &counts));
  EXPECT_EQ(0u, counts.ui64Discarded);
  expectRebuilt(dest.path(), source, allDocs(source));
}

// A rebuilt database is a sound source itself: its blocks were written
// with logging off, and a second rebuild must still take them all.
TEST(DbRebuild, RebuiltDatabaseRebuildsAgain) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  const DbReference *pRef = check_test::healthyReference(DbKind::Small);
  ASSERT_TRUE(pHealthy && pRef);
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  Dest first;
  Dest second;
  Counts counts;
  ASSERT_EQ(TK_OK, rebuild(copy.path(), first.path(), &counts));
  // The first result is itself the source here; rebuild() has already waited for it to close.
  ASSERT_EQ(TK_OK, rebuild(first.path(), second.path(), &counts));
  EXPECT_EQ(nodeCount(*pRef), counts.ui64Recovered);
  // Compared with the original reference and not with the first rebuild, so a loss in either step
  // shows.
  expectRebuilt(second.path(), *pRef, allDocs(*pRef));
}

// A definition document that cannot be read: the destination has no such
// name, so every document using it is discarded (each counted once), and
// every other document comes back.
TEST(DbRebuild, LostDefinitionDiscardsItsUsers) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  const DbReference *pRef = check_test::healthyReference(DbKind::Small);
  ASSERT_TRUE(pHealthy && pRef);
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  TKUINT uiName = 0;
  TKUINT64 ui64DefDoc = 0;
  {
    // The holder lives only in this block. Its handle is released at the closing brace, before the
    // wait and before the blocks are edited.
    SourceHolder holder(copy.path());
    ASSERT_EQ(TK_OK, holder.rc);
    ASSERT_EQ(TK_OK, holder.db()->getElementNameId("urn:check", "tagged", &uiName));
    IF_DOMNode *pDef = nullptr;
    ASSERT_EQ(TK_OK, holder.db()->getDictionaryDef(0xFFFFFE00, uiName, &pDef));
    // A definition is a document of its own, so the id of its node is the key to look for in the
    // dictionary's leaves.
    ASSERT_EQ(TK_OK, pDef->getNodeId(holder.db(), &ui64DefDoc));
    pDef->Release();
  }
  (void)check_test::dbSystem()->waitToClose(copy.path().c_str());
  const check_test::LfLayout *pDict = nullptr;
  for (const auto &lf : copy.layout().logicalFiles) {
    if (lf.eType == AMB_LF_COLLECTION && lf.uiLfNum == AMBX_DICT_COLLECTION) {
      pDict = &lf;
    }
  }
  ASSERT_TRUE(pDict && !pDict->levels.empty());
  bool bDone = false;
  std::vector<TKBYTE> blk;
  // The same search as in dataEntries, but over the dictionary collection, which that helper does
  // not cover.
  for (TKUINT32 ui32Addr : pDict->levels[0]) {
    ASSERT_TRUE(copy.readBlock(ui32Addr, &blk));
    for (TKUINT i = 0; i < btKeyCount(blk.data()); i++) {
      const TKBYTE *pucEntry = btEntryPtr(blk.data(), i);
      const TKBYTE *pucKey = nullptr;
      const TKUINT uiKeyLen = btEntryKeyLength(pucEntry, BLK_TYPE_BT_LEAF_DATA, &pucKey);
      TKUINT64 ui64Id = 0;
      // The conditions run from left to right, so an entry without a key is not decoded. BTE_FIRST
      // picks the entry that starts the definition and not a continuation of it.
      if (uiKeyLen && (pucEntry[0] & BTE_FIRST) &&
          ambCollation2Number(uiKeyLen, pucKey, &ui64Id, nullptr, nullptr) == TK_OK &&
          ui64Id == ui64DefDoc) {
        FoundEntry e;
        e.ui32Blk = ui32Addr;
        e.uiElm = i;
        // Clears the start flag, so the definition's node can no longer be found. blk is a
        // separate image of the block, so going on with the loop after the edit reads the old
        // bytes.
        ASSERT_TRUE(setEntryFlags(copy, e, pucEntry[0] & ~BTE_FIRST));
        bDone = true;
      }
    }
  }
  ASSERT_TRUE(bDone);
  const DocSet users = check_test::docsUsingName(*pRef, uiName, false);
  // If no document used the name, the test would pass without discarding anything.
  ASSERT_FALSE(users.empty());
  Dest dest;
  Counts counts;
  ASSERT_EQ(TK_OK, rebuild(copy.path(), dest.path(), &counts));
  // A document that uses the name in several places must still count once.
  EXPECT_EQ(users.size(), counts.ui64Discarded);
  DocSet expected = allDocs(*pRef);
  for (const auto &doc : users) {
    expected.erase(doc);
  }
  // expectRebuilt cannot be used here, because it demands the same definitions as the healthy
  // reference and one of them is missing by design.
  DbReference got;
  ASSERT_EQ(TK_OK, check_test::readReference(dest.path(), &got));
  EXPECT_EQ(expected.size(), got.docs.size());
  for (const auto &doc : got.docs) {
    ASSERT_EQ(1u, pRef->docs.count(doc.first));
    EXPECT_EQ(pRef->docs.at(doc.first).xml, doc.second.xml);
  }
}

// Text in nodes of every kind that holds one comes back: CDATA sections
// and comments beside element values.
TEST(DbRebuild, TextNodesOfEveryKindComeBack) {
  check_test::TempDir dir;
  const std::string src = dir.path() + "/kinds.db";
  IF_Db *pDb = nullptr;
  ASSERT_EQ(TK_OK, check_test::dbSystem()->dbCreate(src.c_str(), nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, &pDb));
  TKUINT uiTop = 0;
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  ASSERT_EQ(TK_OK, pDb->createElementDef(nullptr, "top", NO_DATA_TYPE, &uiTop, nullptr));
  IF_DOMNode *pRoot = nullptr;
  ASSERT_EQ(TK_OK, pDb->createRootElement(AMBX_DATA_COLLECTION, uiTop, &pRoot, nullptr));
  // Both kinds go under one root with the same value, so each must come back as its own kind and
  // in its own place.
  for (eDomNodeType eType : {CDATA_SECTION_NODE, COMMENT_NODE}) {
    IF_DOMNode *pNode = nullptr;
    ASSERT_EQ(TK_OK, pRoot->createNode(pDb, eType, 0, AMBX_LAST_CHILD, &pNode, nullptr));
    // The value holds "<" and "]]>", which mean something in XML text. Set on a node it is plain
    // data of 11 bytes and must come back as it is.
    ASSERT_EQ(TK_OK,
              pNode->setUTF8(pDb, reinterpret_cast<const TKBYTE *>("x < y ]]> z"), 11, true, 0));
    pNode->Release();
  }
  ASSERT_EQ(TK_OK, pDb->documentDone(pRoot));
  pRoot->Release();
  ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  pDb->Release();
  (void)check_test::dbSystem()->waitToClose(src.c_str());

  DbReference source;
  ASSERT_EQ(TK_OK, check_test::readReference(src, &source));
  Dest dest;
  Counts counts;
  ASSERT_EQ(TK_OK, rebuild(src, dest.path(), &counts));
  EXPECT_EQ(0u, counts.ui64Discarded);
  // The new source is its own reference, and the node lists are compared as well as the XML.
  expectRebuilt(dest.path(), source, allDocs(source));
}
