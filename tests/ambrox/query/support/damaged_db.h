// Healthy databases to damage, for the database check and the rebuild.
//
// A healthy database is made once per test program (per kind) through the
// public DOM and dictionary operations from a fixed seed, and closed
// cleanly; every test then works on a fresh copy of its file set
// (DbCopy), which a block editor changes by address. The layout of the
// healthy file set, as an independent walker reads it, tells the tests
// where each chain and tree lies.
//
// The damage table (damageRows) names each kind of damage, applies it to a
// copy and says exactly which reports the check must give, in order, with
// its final status.
//
// One thread builds the databases; copies belong to their test.
#ifndef TESTS_AMBROX_QUERY_SUPPORT_DAMAGED_DB_H
#define TESTS_AMBROX_QUERY_SUPPORT_DAMAGED_DB_H

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ambrox/ambrox.h"
#include "ambrox/db/db.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/dbhdr.h"

class F_Db;
class F_Btree;
struct IXD;
struct F_NODE_INFO;

namespace check_test {

// Where the support reports what went wrong while it builds or damages a
// database (tests install one that fails the running test; the default
// writes to stderr).
using FailureHook = void (*)(const std::string &message);
void setFailureHook(FailureHook hook);

// A directory of its own under a base directory (empty: $TMPDIR, else
// /tmp), removed with everything in it.
class TempDir {
public:
  explicit TempDir(const std::string &base = std::string());
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  bool ok() const { return !m_path.empty(); }
  const std::string &path() const { return m_path; }

private:
  std::string m_path;
};

// Defines the healthy databases' user indexes in the handle's update
// transaction: a value index on the "text" element of collection 0xFFFE
// (number USER_INDEX) and an offline index on the "num" element (number
// OFFLINE_INDEX), suspended so that no background build starts whenever a
// copy is opened (a build would read the files behind a test's back and
// bring the index online). The test programs install the index-definition writer;
// without one (the fuzz target) the databases hold only the reserved
// indexes.
inline constexpr TKUINT USER_INDEX = 7;
inline constexpr TKUINT OFFLINE_INDEX = 8;
using IndexDefiner = RCODE (*)(IF_Db *pDb);
void setIndexDefiner(IndexDefiner definer);

// Where new copies go (empty: the default of TempDir).
void setCopyBase(const std::string &base);

enum class DbKind {
  // 4096-byte blocks, about 400 blocks, two logical-file header blocks.
  Large,
  // 8192-byte blocks, a few dozen blocks.
  Small,
  // 4096-byte blocks, about 32 blocks (the fuzz target's).
  Tiny,
  // 4096-byte blocks, a few hundred blocks: enough text values in 0xFFFE that
  // the user index's tree has three levels (an upper block below the root).
  Deep,
};

// One logical file of the healthy database: its blocks per level, leaves
// first, in chain order.
struct LfLayout {
  TKUINT uiLfNum = 0;
  eLFileType eType = AMB_LF_INVALID;
  TKUINT32 ui32Root = 0;
  std::vector<std::vector<TKUINT32>> levels;
  std::set<TKUINT32> dataOnlyBlocks;
  // The parent of every block below the root, and the entry ordinal that
  // names it there.
  std::map<TKUINT32, std::pair<TKUINT32, TKUINT>> parents;
};

// The parent of a block of a logical file (0 for the root or an unknown
// block).
TKUINT32 parentOf(const LfLayout &lf, TKUINT32 ui32Blk);

struct Layout {
  TKUINT uiBlockSize = 0;
  AMBX_DB_HDR hdr{};
  TKUINT32 ui32LogicalEOF = 0;
  // Sum of the data files' sizes.
  TKUINT64 ui64FileSize = 0;
  std::vector<TKUINT32> lfhChain;
  std::vector<TKUINT32> availList;
  std::vector<LfLayout> logicalFiles;
  // Per block, the documents (collection, document id) whose nodes, value
  // pieces or chain blocks it holds. Not filled yet: the chain and header
  // rows need none; the tree rows will.
  std::map<TKUINT32, std::set<std::pair<TKUINT, TKUINT64>>> blockDocs;
  // Bytes used (block size - bytes available - 32) of each chain, summed.
  TKUINT64 ui64LfhBytesUsed = 0;
  TKUINT64 ui64AvailBytesUsed = 0;
};

struct HealthyDb {
  std::string dir;    // the directory holding the file set
  std::string dbName; // the control file's name in it
  Layout layout;
  // The documents of each collection, by id.
  std::map<TKUINT, std::vector<TKUINT64>> docs;
};

// The healthy database of a kind, made on first use. Fails the calling
// test (and returns null) when it cannot be made.
const HealthyDb *healthyDb(DbKind eKind);

// The process's database system (one reference kept for the program).
IF_DbSystem *dbSystem();

// A copy of a healthy file set in a directory of its own, with a block
// editor. Blocks and the header are read and written in the files directly
// (the database must not be open meanwhile).
class DbCopy {
public:
  explicit DbCopy(const HealthyDb &healthy);
  ~DbCopy();
  DbCopy(const DbCopy &) = delete;
  DbCopy &operator=(const DbCopy &) = delete;

  bool ok() const { return m_bOk; }
  const std::string &path() const { return m_path; }
  const std::string &dir() const { return m_dir.path(); }
  const Layout &layout() const { return m_pHealthy->layout; }
  const HealthyDb &healthy() const { return *m_pHealthy; }
  TKUINT blockSize() const { return m_pHealthy->layout.uiBlockSize; }

  // One block image as stored, by address. False on a read failure.
  bool readBlock(TKUINT32 ui32Addr, std::vector<TKBYTE> *pImage);
  // Writes an image; with bRestamp its checksum is stamped first
  // (ambPrepareBlockToWrite; an image that cannot be stamped is written as
  // it is).
  bool writeBlock(TKUINT32 ui32Addr, std::vector<TKBYTE> image, bool bRestamp = true);
  // Reads a block, lets fn change it, writes it back restamped (or not).
  bool editBlock(TKUINT32 ui32Addr, const std::function<void(AmbBlockHdrTag *)> &fn,
                 bool bRestamp = true);
  // The stored header, and its rewrite with the checksum stamped (or not).
  bool readHeader(AMBX_DB_HDR *pHdr);
  bool writeHeader(const AMBX_DB_HDR &hdr, bool bRestamp = true);

  // Bytes at a file offset of a file of the set (for fuzz patches).
  bool patchFile(TKUINT uiFileNumber, TKUINT64 ui64Offset, const std::vector<TKBYTE> &bytes);

private:
  std::string filePath(TKUINT uiFileNumber);

  const HealthyDb *m_pHealthy;
  TempDir m_dir;
  std::string m_path;
  bool m_bOk = false;
};

// One report the check must give.
struct ExpectedReport {
  TKINT64 i64Code;
  TKUINT64 ui64Locale;
  TKUINT64 ui64LfNumber = 0;
  TKUINT64 ui64LfType = 0;
  TKUINT64 ui64Level = 255;
  TKUINT64 ui64BlkAddr = 0;
  TKUINT64 ui64ParentBlkAddr = 0;
  TKUINT64 ui64ElmOffset = 0;
  TKUINT64 ui64NodeId = 0;
};
std::string describe(const AMBX_CORRUPTION_REPORT &report);
std::string describe(const ExpectedReport &report);

// A check status that keeps every corruption report, described.
class ReportCollector : public IF_DbCheckStatus {
public:
  RCODE reportCheckProgress(AMBX_CHECK_PROGRESS *) override { return TK_OK; }
  RCODE reportCheckCorruption(AMBX_CORRUPTION_REPORT *pReport, TKUINT64 *) override {
    reports.push_back(describe(*pReport));
    return TK_OK;
  }
  std::vector<std::string> reports;
};

// How the check's reports are held against a row's.
enum class ReportMatch {
  // The same reports in the same order.
  Exact,
  // The row's reports come first, each exactly once (a walk that met a
  // block again per damaged entry would repeat it); what follows are
  // consequences.
  Prefix,
  // Each of the row's reports is among them (the damage has more
  // consequences than the row is about).
  Contains,
  // Exactly one report, with the row's code, locale, logical-file number,
  // level and node id; its block and entry are left open.
  Entry,
};

// What a damage kind does to a copy and what the check must answer.
struct Damage {
  std::vector<ExpectedReport> reports;
  ReportMatch match = ReportMatch::Exact;
  RCODE rcFinal = TK_OK;
  // Documents the damage makes unreadable (collection, id).
  std::set<std::pair<TKUINT, TKUINT64>> unreadable;
  // Of those, the ones whose root record is lost too: a rebuild never
  // finds them, so they are not among the documents it counts discarded.
  std::set<std::pair<TKUINT, TKUINT64>> rootLost;
  // The open itself fails with this status (0: it opens).
  RCODE rcOpen = TK_OK;
};

struct DamageRow {
  const char *pszName;
  // The healthy database the row damages.
  DbKind eKind;
  // The damage is done while the database is held open (and its cache
  // emptied): the open itself reads the block and would refuse it.
  bool bWhileOpen;
  // Applies the damage to the copy and returns what the check must say.
  // False when the healthy layout does not allow it (the test fails).
  std::function<bool(DbCopy &copy, Damage *pDamage)> apply;
};

// The fuzz targets' damage: up to 16 patches, each a kind (0: block by
// ordinal, one past the end included; 1: header; 2: avail-list block; 3:
// LFH block), which (ordinal within its kind), offset (16 bits, little
// endian, taken modulo the block or header size), restamp flag (bit 0: the
// checksum stamped again), length and bytes. False when a patch could not
// be written.
bool applyDamagePatches(DbCopy &copy, const uint8_t *data, size_t size);

// The rows of the chain and header damage.
const std::vector<DamageRow> &chainDamageRows();

// The rows of B-tree damage: block headers, entries and links of the data
// collection's tree and of the user index's (the index row needs the
// test programs' index definer).
const std::vector<DamageRow> &treeDamageRows();

// The rows of node damage: one record of a document of the small
// database rewritten through the codec and the B-tree write side.
const std::vector<DamageRow> &domDamageRows();

// Hands a message to the failure hook.
void reportFailure(const std::string &message);

// ---- Helpers the rows are made of, shared with the tests ----

// A logical file of a layout (null when there is none).
const LfLayout *findLf(const Layout &layout, eLFileType eType, TKUINT uiNum);

// A report of the B-tree phase about a block of a logical file.
ExpectedReport treeReport(TKINT64 i64Code, const LfLayout &lf, TKUINT uiLevel, TKUINT32 ui32Blk,
                          TKUINT uiElm = 0, TKUINT64 ui64NodeId = 0);

// A DOM-link report about a node of a collection.
ExpectedReport linkReport(TKINT64 i64Code, TKUINT uiColl, TKUINT64 ui64NodeId);

// The node id of a collection leaf entry (0 when the key is none).
TKUINT64 entryNodeId(const TKBYTE *pucBlk, TKUINT uiEntry);

// The documents (collection, id) whose nodes or value pieces a collection
// leaf of the healthy database holds, from its keys.
std::set<std::pair<TKUINT, TKUINT64>> leafDocs(const HealthyDb &healthy, TKUINT uiColl,
                                               const std::vector<TKBYTE> &leaf);

// Of those, the documents whose root record the leaf holds.
std::set<std::pair<TKUINT, TKUINT64>> leafRoots(const HealthyDb &healthy, TKUINT uiColl,
                                                const std::vector<TKBYTE> &leaf);

// An open handle on a copy for changes made through the engine.
class CopyHandle {
public:
  explicit CopyHandle(const DbCopy &copy);
  ~CopyHandle() { close(); }
  CopyHandle(const CopyHandle &) = delete;
  CopyHandle &operator=(const CopyHandle &) = delete;
  void close();
  F_Db *db() { return m_pDb; }
  RCODE rc = TK_OK;

private:
  std::string m_path;
  F_Db *m_pDb = nullptr;
};

// Applies fn to a tree opened on a logical file inside an update
// transaction of the handle, and commits.
RCODE changeTree(F_Db *pDb, TKUINT uiNum, bool bIndex,
                 const std::function<RCODE(F_Btree *, IXD *)> &fn);

// Rewrites the record of a node of the data collection (at most 1000
// bytes) in two calls, which stores it as a data-only chain of one block.
RCODE rewriteInTwoCalls(F_Db *pDb, TKUINT64 ui64NodeId);

// Rewrites the header of one node's record: decoded with the codec,
// changed by fn (which may add node flags), encoded again in the same form.
RCODE changeNodeHeader(F_Db *pDb, TKUINT uiColl, TKUINT64 ui64NodeId,
                       const std::function<void(F_NODE_INFO *, TKUINT *)> &fn);

} // namespace check_test

// ---------------------------------------------------------------------------
// The healthy databases' reference, for comparing a rebuilt database
// ---------------------------------------------------------------------------

namespace check_test {

// One attribute as a walk sees it.
struct AttrRef {
  TKUINT uiNameId = 0;
  TKUINT uiPrefixId = 0;
  TKUINT uiModeFlags = 0;
  std::string value; // the stored bytes
  bool operator==(const AttrRef &o) const {
    return uiNameId == o.uiNameId && uiPrefixId == o.uiPrefixId && uiModeFlags == o.uiModeFlags &&
           value == o.value;
  }
};

// One node of a document, in document order.
struct NodeRef {
  TKUINT64 ui64Id = 0;
  TKUINT64 ui64ParentId = 0;
  int iType = 0;
  TKUINT uiNameId = 0;
  TKUINT uiPrefixId = 0;
  TKUINT uiModeFlags = 0;
  TKUINT64 ui64MetaValue = 0;
  TKUINT uiDataType = 0;
  TKUINT uiDataLength = 0;
  std::string value; // the stored bytes when the node keeps them in memory
  std::vector<AttrRef> attrs;
  bool operator==(const NodeRef &o) const {
    return ui64Id == o.ui64Id && ui64ParentId == o.ui64ParentId && iType == o.iType &&
           uiNameId == o.uiNameId && uiPrefixId == o.uiPrefixId && uiModeFlags == o.uiModeFlags &&
           ui64MetaValue == o.ui64MetaValue && uiDataType == o.uiDataType &&
           uiDataLength == o.uiDataLength && value == o.value && attrs == o.attrs;
  }
};

struct DocRef {
  std::string xml; // exportXML at layout level 2
  std::vector<NodeRef> nodes;
};

// A definition: its kind (the root element's name id), name, number and
// data type.
struct DefRef {
  TKUINT uiKind = 0;
  std::string name;
  TKUINT uiNumber = 0;
  std::string type; // the data type word of an element or attribute
  bool operator<(const DefRef &o) const {
    return std::tie(uiKind, uiNumber, name, type) < std::tie(o.uiKind, o.uiNumber, o.name, o.type);
  }
  bool operator==(const DefRef &o) const {
    return uiKind == o.uiKind && name == o.name && uiNumber == o.uiNumber && type == o.type;
  }
};

struct DbReference {
  // Every document of the data collection and of the defined collections.
  std::map<std::pair<TKUINT, TKUINT64>, DocRef> docs;
  // Element, attribute, prefix and collection definitions.
  std::set<DefRef> defs;
};

// Reads the reference of a closed database through a handle of its own
// (closed again afterwards). The handle's status on failure (the calling
// test fails through the hook too).
RCODE readReference(const std::string &path, DbReference *pRef);

// The healthy database's reference, read once per kind.
const DbReference *healthyReference(DbKind eKind);

// Documents (collection, id) that use a name: the ones a destination cannot
// recreate when the name's definition document is lost.
std::set<std::pair<TKUINT, TKUINT64>> docsUsingName(const DbReference &ref, TKUINT uiNameId,
                                                    bool bAttribute);

} // namespace check_test

#endif
