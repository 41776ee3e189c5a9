/*
 * Builds a scratch database for maintenance tests and checks its block structure by reading the
 * stored blocks directly. A test starts with setUp, opens a transaction on the one handle, and
 * works on trees through short-lived Tree objects, each holding its own F_Btree. The
 * whole-database checks start from lfRecords, which walks the header chain. Each record becomes a
 * temporary LFILE, treeFlags works out how to open it, and then checkTree or the block accounting
 * walks the tree. The checks return text, with an empty string meaning nothing was found, while
 * the other operations mostly return an RCODE.
 */
#include "maint/support/maint_env.h"

#include "ambrox/db/db.h"
#include "ambrox/db/dbsystem.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/fileset.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace maint_test {

// ---------------------------------------------------------------------------
// MaintDb
// ---------------------------------------------------------------------------

MaintDb::~MaintDb() {
  // The handle goes first: close still aborts, checkpoints and releases through m_pDb before the
  // system object is released.
  close();
  if (m_pSys) {
    m_pSys->Release();
  }
}

// Steps run in dependency order: layer records, scratch directory, system object, create, reopen.
// The first failure is returned, and the destructor then releases whatever was already stored in
// the members.
RCODE MaintDb::setUp(const MaintOptions &opts) {
  MaintLayer::get().reset();
  if (!m_dir.ok()) {
    return TK_ERR_FAILURE;
  }
  IF_DbSystem *pSys = nullptr;
  RCODE rc = AmbAllocDbSystem(&pSys);
  if (rc != TK_OK) {
    return rc;
  }
  m_pSys = static_cast<F_DbSystem *>(pSys);
  m_path = m_dir / "maint.db";
  // The header of a new database takes the system's maximum file size.
  const TKUINT64 ui64SavedMax = gv_uiMaxFileSize;
  if (opts.uiMaxFileSize) {
    gv_uiMaxFileSize = opts.uiMaxFileSize;
  }
  AMBX_CREATE_OPTS createOpts{};
  createOpts.uiBlockSize = opts.uiBlockSize;
  createOpts.bKeepRflFiles = opts.bKeepRflFiles;
  IF_Db *pDb = nullptr;
  rc = m_pSys->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, nullptr, &createOpts, &pDb);
  // Restored before rc is looked at, so a failed create cannot leave the global limit changed for
  // later databases in the same process.
  gv_uiMaxFileSize = ui64SavedMax;
  if (rc != TK_OK) {
    return rc;
  }
  m_pDb = static_cast<F_Db *>(pDb);
  // The handle from dbCreate is only a stepping stone: reopen checkpoints and releases it, then
  // opens the file with the flags the test asked for.
  return reopen(opts.uiOpenFlags);
}

// Needs a setUp that got as far as the create, since it uses m_pSys and m_path. Pointers obtained
// from the old handle must not be used afterwards. pDb starts as null, and m_pDb takes its value
// even when openDb fails, so check the result before using db().
RCODE MaintDb::reopen(TKUINT uiOpenFlags) {
  close();
  IF_Db *pDb = nullptr;
  RCODE rc = m_pSys->openDb(m_path.c_str(), nullptr, nullptr, nullptr, uiOpenFlags, &pDb);
  m_pDb = static_cast<F_Db *>(pDb);
  return rc;
}

void MaintDb::close() {
  if (m_pDb) {
    // An open transaction is aborted, not committed, so a test that wants its changes kept must
    // commit before close or reopen.
    if (m_pDb->getTransType() != AMBX_NO_TRANS) {
      (void)m_pDb->transAbort();
    }
    // Without a checkpoint thread nothing writes the last checkpoint at the
    // close, and an open without recovery would not find the commits.
    (void)m_pDb->doCheckpoint(255);
    m_pDb->Release();
    m_pDb = nullptr;
  }
}

// The second lookup argument is true for everything except a collection, so eType only separates
// collections from the rest. Any lookup failure, not just an unknown number, comes back as null.
LFILE *MaintDb::dictLFile(TKUINT uiNum, eLFileType eType) {
  AMB_LFILE_ENTRY entry;
  if (ambGetUpperLayers()->lfileDirectory()->lookup(m_pDb->m_pDict, eType != AMB_LF_COLLECTION,
                                                    uiNum, &entry) != TK_OK) {
    return nullptr;
  }
  return entry.pLFile;
}

RCODE MaintDb::rebuildDictionary() {
  if (m_pDb->getTransType() != AMBX_UPDATE_TRANS) {
    return DB_ERR_NO_TRANS_ACTIVE;
  }
  RCODE rc = ambGetUpperLayers()->dictOpen(m_pDb);
  if (rc == TK_OK) {
    // Set only once dictOpen has succeeded, so a failed rebuild does not mark the handle as having
    // an updated dictionary.
    m_pDb->m_uiFlags |= DBF_DICT_UPDATED;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Trees
// ---------------------------------------------------------------------------

namespace {

const TKBYTE *bytes(const std::string &s) {
  return reinterpret_cast<const TKBYTE *>(s.data());
}
TKUINT len(const std::string &s) {
  return static_cast<TKUINT>(s.size());
}

// Collects one value by calling btGetEntry until it reports EOF, which is the normal end and
// becomes TK_OK. With the 4000-byte buffer, a 9000-byte value needs at least three successful
// calls. On another error pOut keeps the pieces read so far.
RCODE readAll(F_Btree *pReader, const TKBYTE *pucKey, TKUINT uiKeyLen, std::string *pOut) {
  pOut->clear();
  std::vector<TKBYTE> buf(4000);
  for (;;) {
    TKUINT uiLen = 0;
    RCODE rc = pReader->btGetEntry(pucKey, uiKeyLen, uiKeyLen, buf.data(),
                                   static_cast<TKUINT>(buf.size()), &uiLen);
    if (rc == TK_ERR_EOF) {
      return TK_OK;
    }
    if (rc != TK_OK) {
      return rc;
    }
    pOut->append(reinterpret_cast<const char *>(buf.data()), uiLen);
  }
}

std::string hex(TKUINT64 ui64) {
  char sz[32];
  snprintf(sz, sizeof(sz), "0x%llX", static_cast<unsigned long long>(ui64));
  return sz;
}

} // namespace

// A constructor cannot return an RCODE, so the outcome is kept in m_rc. Check status() before any
// other use: after a failed allocation m_pBt is null, and insert and remove do not test for it.
Tree::Tree(F_Db *pDb, LFILE *pLFile, bool bCounts, bool bData) {
  if (!(m_pBt = new F_Btree)) {
    m_rc = TK_ERR_MEM;
    return;
  }
  m_rc = m_pBt->btOpen(pDb, pLFile, bCounts, bData);
}

Tree::~Tree() {
  if (m_pBt) {
    m_pBt->btClose();
    m_pBt->Release();
  }
}

RCODE Tree::insert(const std::string &k, const std::string &v) {
  // The two trailing flags mark the first and last piece of a value; both are true because the
  // whole value goes in one call.
  return m_pBt->btInsertEntry(bytes(k), len(k), bytes(v), len(v), true, true);
}

// Splits v into consecutive pieces: 10 bytes with uiPiece 4 go in as 4, 4 and 2, the first call
// flagged as start and the third as end. The loop tests at the bottom so that an empty value still
// makes one call, flagged as both. uiPiece must be above zero, or pos would never advance through
// a non-empty value.
RCODE Tree::insertStreamed(const std::string &k, const std::string &v, TKUINT uiPiece) {
  size_t pos = 0;
  RCODE rc = TK_OK;
  do {
    const size_t n = std::min<size_t>(uiPiece, v.size() - pos);
    const bool bLast = pos + n >= v.size();
    rc = m_pBt->btInsertEntry(bytes(k), len(k), bytes(v) + pos, static_cast<TKUINT>(n), pos == 0,
                              bLast);
    pos += n;
    if (bLast) {
      break;
    }
  } while (rc == TK_OK);
  return rc;
}

RCODE Tree::remove(const std::string &k) {
  return m_pBt->btRemoveEntry(bytes(k), len(k));
}

// Walks the entries in tree order into a map, so a test can compare the result with its own Model.
// Without bData each key maps to an empty string. On failure pOut holds the entries read before
// it.
RCODE scanTree(F_Db *pDb, LFILE *pLFile, bool bCounts, bool bData, Model *pOut) {
  pOut->clear();
  Tree tree(pDb, pLFile, bCounts, bData);
  if (tree.status() != TK_OK) {
    return tree.status();
  }
  F_Btree *pReader = tree.bt();
  TKBYTE ucKey[BT_MAX_KEY_SIZE];
  TKUINT uiKeyLen = 0;
  RCODE rc = pReader->btFirstEntry(ucKey, sizeof(ucKey), &uiKeyLen);
  while (rc == TK_OK) {
    std::string v;
    // readAll turns its own EOF into TK_OK, so an EOF seen after the loop can only come from
    // btFirstEntry or btNextEntry and means the tree is exhausted.
    if (bData && (rc = readAll(pReader, ucKey, uiKeyLen, &v)) != TK_OK) {
      break;
    }
    (*pOut)[std::string(reinterpret_cast<const char *>(ucKey), uiKeyLen)] = v;
    rc = pReader->btNextEntry(ucKey, sizeof(ucKey), &uiKeyLen);
  }
  return rc == TK_ERR_EOF ? TK_OK : rc;
}

std::string checkTree(F_Db *pDb, LFILE *pLFile, bool bCounts, bool bData) {
  Tree tree(pDb, pLFile, bCounts, bData);
  if (tree.status() != TK_OK) {
    return "open failed: " + hex(tree.status());
  }
  BTREE_ERR_STRUCT err;
  memset(&err, 0, sizeof(err));
  RCODE rc = tree.bt()->btCheck(&err);
  // Both are tested because btCheck may report a finding in err while returning TK_OK. The memset
  // above makes a zero type mean no finding.
  if (rc != TK_OK || err.ui32Type) {
    return "btCheck " + hex(rc) + " finding " + std::to_string(err.ui32Type) + " at " +
           hex(err.ui64BlkAddr) + ": " + err.szMsg;
  }
  if ((rc = tree.bt()->checkDownLinks()) != TK_OK) {
    return "down links: " + hex(rc);
  }
  return "";
}

// ---------------------------------------------------------------------------
// Logical files and blocks
// ---------------------------------------------------------------------------

std::vector<LfRecord> lfRecords(F_Db *pDb, std::vector<TKUINT32> *pBlocks) {
  // An update transaction starts from the uncommitted header, so it sees a chain head it has
  // changed itself; any other state starts from the last committed one. A block that cannot be
  // read ends the walk, and the records found so far are returned.
  F_Database *pDatabase = pDb->m_pDatabase;
  const TKUINT uiBlk = pDatabase->getBlockSize();
  std::vector<LfRecord> out;
  TKUINT32 ui32Addr = pDb->getTransType() == AMBX_UPDATE_TRANS
                          ? pDatabase->m_uncommittedDbHdr.ui32FirstLFBlkAddr
                          : pDatabase->m_lastCommittedDbHdr.ui32FirstLFBlkAddr;
  // The guard stops after 1000 blocks, so a chain that loops back on itself cannot hang the test.
  for (TKUINT uiGuard = 0; ui32Addr && uiGuard < 1000; uiGuard++) {
    F_CachedBlock *pSCache = nullptr;
    if (pDatabase->getBlock(pDb, nullptr, ui32Addr, nullptr, &pSCache) != TK_OK) {
      break;
    }
    if (pBlocks) {
      pBlocks->push_back(ui32Addr);
    }
    const AmbBlockHdrTag *pHdr = pSCache->blockHeader();
    // Used bytes are the block size less the free bytes: 4096 with 3000 available gives 1096. Only
    // records that fit wholly below that mark are read.
    const TKUINT uiUsed = uiBlk - pHdr->ui16BlkBytesAvail;
    for (TKUINT uiOff = AMB_LFH_FIRST_RECORD; uiOff + AMB_LFH_RECORD_SIZE <= uiUsed;
         uiOff += AMB_LFH_RECORD_SIZE) {
      LfRecord r{ui32Addr, uiOff, {}};
      // Copied out because the cached block is released before the caller sees the record. The
      // next address is read before the release for the same reason.
      memcpy(&r.rec, pSCache->getBlockPtr() + uiOff, sizeof(r.rec));
      if (r.rec.ui32LfType != AMB_LF_INVALID) {
        out.push_back(r);
      }
    }
    ui32Addr = pHdr->ui32NextBlkInChain;
    ScaReleaseCache(pSCache, false);
  }
  return out;
}

// Follows the first child from the root down to a leaf. The root's block type decides the counts
// flag and the leaf's type decides the data flag. A root that is itself a leaf therefore gives no
// counts. If a block cannot be read, the flags keep what was set so far.
void treeFlags(F_Db *pDb, const LFILE &lf, bool *pbCounts, bool *pbData) {
  *pbCounts = false;
  *pbData = true;
  if (lf.eLfType == AMB_LF_COLLECTION) {
    return;
  }
  F_Database *pDatabase = pDb->m_pDatabase;
  TKUINT32 ui32Addr = lf.ui32RootBlkAddr;
  for (TKUINT uiDepth = 0; ui32Addr && uiDepth < BT_MAX_LEVELS; uiDepth++) {
    F_CachedBlock *pSCache = nullptr;
    if (pDatabase->getBlock(pDb, nullptr, ui32Addr, nullptr, &pSCache) != TK_OK) {
      return;
    }
    const TKBYTE *pucBlk = pSCache->getBlockPtr();
    if (!uiDepth) {
      *pbCounts = btBlkType(pucBlk) == BLK_TYPE_BT_NON_LEAF_COUNTS;
    }
    // Cleared on each level so that the loop ends at a leaf or an empty block; only a non-leaf
    // with entries sets a new address.
    ui32Addr = 0;
    if (btIsLeafType(btBlkType(pucBlk))) {
      *pbData = btBlkType(pucBlk) == BLK_TYPE_BT_LEAF_DATA;
    } else if (btKeyCount(pucBlk)) {
      ui32Addr = btChildBlkAddr(btEntryPtr(pucBlk, 0));
    }
    ScaReleaseCache(pSCache, false);
  }
}

namespace {
// Built from the stored record instead of the dictionary, so the checks also cover logical files
// the dictionary does not know. The block and offset say where the record lies.
LFILE lfileOf(const LfRecord &r) {
  LFILE lf{};
  lf.ui32RootBlkAddr = r.rec.ui32RootBlkAddr;
  lf.ui32BlkAddress = r.ui32Block;
  lf.uiOffsetInBlk = r.uiOffset;
  lf.uiLfNum = r.rec.ui32LfNumber;
  lf.eLfType = static_cast<eLFileType>(r.rec.ui32LfType);
  lf.uiEncDefId = r.rec.ui32EncDefId;
  return lf;
}
} // namespace

std::string checkAllTrees(F_Db *pDb) {
  for (const LfRecord &r : lfRecords(pDb)) {
    LFILE lf = lfileOf(r);
    bool bCounts;
    bool bData;
    treeFlags(pDb, lf, &bCounts, &bData);
    std::string why = checkTree(pDb, &lf, bCounts, bData);
    if (!why.empty()) {
      return "logical file " + std::to_string(lf.uiLfNum) + " type " + std::to_string(lf.eLfType) +
             ": " + why;
    }
  }
  return "";
}

std::set<TKUINT32> allBlocks(F_Db *pDb) {
  std::set<TKUINT32> out;
  const TKUINT uiBlk = pDb->m_pDatabase->getBlockSize();
  const TKUINT uiMax = pDb->m_pDatabase->getMaxFileSize();
  const TKUINT32 ui32EOF = pDb->m_ui32LogicalEOF;
  for (TKUINT uiFile = 1; uiFile <= ambFileNumber(ui32EOF); uiFile++) {
    // Files before the last count as full up to the maximum size; the last ends at the EOF offset.
    // With 4096-byte blocks, a 16384-byte maximum and an EOF at offset 8192 of file 2, that is
    // four blocks plus two.
    const TKUINT uiEnd = uiFile == ambFileNumber(ui32EOF) ? ambFileOffset(ui32EOF) : uiMax;
    for (TKUINT uiOff = 0; uiOff < uiEnd; uiOff += uiBlk) {
      out.insert(ambBlockAddress(uiFile, uiOff));
    }
  }
  return out;
}

// Gives every block one owner, then looks for blocks without one. The waiting set must list each
// block of the deleted chains, not just the chain heads, because no links are followed from it.
std::string accountBlocks(F_Db *pDb, const std::set<TKUINT32> &waiting) {
  const std::set<TKUINT32> all = allBlocks(pDb);
  std::map<TKUINT32, std::string> owner;
  std::string error;
  // Claims a block for one owner. Only the first error is kept, and later claims are ignored once
  // it is set.
  auto take = [&](TKUINT32 ui32Addr, const std::string &what) {
    if (!error.empty()) {
      return;
    }
    if (!all.count(ui32Addr)) {
      error = what + " block " + hex(ui32Addr) + " lies beyond the logical EOF";
    } else if (owner.count(ui32Addr)) {
      error = "block " + hex(ui32Addr) + " is in " + owner[ui32Addr] + " and in " + what;
    } else {
      owner[ui32Addr] = what;
    }
  };
  std::vector<TKUINT32> lfh;
  const std::vector<LfRecord> recs = lfRecords(pDb, &lfh);
  for (TKUINT32 a : lfh) {
    take(a, "the header chain");
  }
  std::string availError;
  for (TKUINT32 a : storage_test::btWalkAvailList(pDb, pDb->m_ui32FirstAvailBlkAddr, &availError)) {
    take(a, "the avail list");
  }
  if (!availError.empty()) {
    return availError;
  }
  for (const LfRecord &r : recs) {
    LFILE lf = lfileOf(r);
    bool bCounts;
    bool bData;
    treeFlags(pDb, lf, &bCounts, &bData);
    storage_test::BtWalk w = storage_test::btWalkTree(pDb, &lf, bCounts, bData);
    const std::string what = "logical file " + std::to_string(lf.uiLfNum);
    if (!w.error.empty()) {
      return what + ": " + w.error;
    }
    for (TKUINT32 a : w.treeBlocks) {
      take(a, what);
    }
    for (TKUINT32 a : w.dataOnlyBlocks) {
      take(a, what + " (data-only)");
    }
  }
  for (TKUINT32 a : waiting) {
    take(a, "a waiting chain");
  }
  if (!error.empty()) {
    return error;
  }
  // Reached only when no claim failed, so what remains to be found is a block that nothing refers
  // to.
  for (TKUINT32 a : all) {
    if (!owner.count(a)) {
      return "block " + hex(a) + " belongs to nothing";
    }
  }
  return "";
}

// ---------------------------------------------------------------------------
// Snapshots, log packets, threads
// ---------------------------------------------------------------------------

long long dataFileSize(F_Db *pDb, TKUINT uiFileNum) {
  char szPath[300];
  if (pDb->getSFileHdl()->getFilePath(uiFileNum, szPath) != TK_OK) {
    return -1;
  }
  struct stat st;
  return stat(szPath, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Data files are numbered from 1, and the first one without a size ends the list. The header part
// is up to 512 bytes from the file at m_pszDbPath plus three 4-byte fields of the committed header
// in memory, at most 524 bytes.
Snapshot snapshot(F_Db *pDb) {
  Snapshot s;
  for (TKUINT uiFile = 1; uiFile < 64; uiFile++) {
    const long long llSize = dataFileSize(pDb, uiFile);
    if (llSize < 0) {
      break;
    }
    s.fileSizes.push_back(llSize);
  }
  std::vector<TKBYTE> ctl = storage_test::readFileBytes(pDb->m_pDatabase->m_pszDbPath);
  s.header.assign(ctl.begin(), ctl.begin() + std::min<size_t>(ctl.size(), 512));
  const AMBX_DB_HDR &hdr = pDb->m_pDatabase->m_lastCommittedDbHdr;
  for (TKUINT32 ui32 : {hdr.ui32LogicalEOF, hdr.ui32FirstAvailBlkAddr, hdr.ui32FirstLFBlkAddr}) {
    const TKBYTE *puc = reinterpret_cast<const TKBYTE *>(&ui32);
    s.header.insert(s.header.end(), puc, puc + 4);
  }
  // The avail list is walked inside a transaction. The caller's is used if one is active, and then
  // the list is the one that transaction sees; otherwise a read transaction is opened here and
  // ended again.
  const bool bOwnTrans = pDb->getTransType() == AMBX_NO_TRANS;
  if (bOwnTrans && pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
    return s;
  }
  std::string error;
  for (TKUINT32 a : storage_test::btWalkAvailList(pDb, pDb->m_ui32FirstAvailBlkAddr, &error)) {
    s.avail.push_back(a);
  }
  if (bOwnTrans) {
    (void)pDb->transCommit(nullptr);
  }
  return s;
}

std::vector<storage_test::RflPacket> logPackets(F_Db *pDb) {
  char szPath[300];
  TKUINT uiSize = sizeof(szPath);
  bool bTruncated = false;
  (void)pDb->getRflFileName(pDb->m_pDatabase->m_lastCommittedDbHdr.ui32RflCurrFileNum, false,
                            szPath, &uiSize, &bTruncated);
  return storage_test::parsePackets(storage_test::readFileBytes(szPath));
}

std::vector<std::string> threadNames() {
  std::vector<std::string> out;
  IF_ThreadInfo *pInfo = nullptr;
  if (AmbGetThreadInfo(&pInfo) != TK_OK) {
    return out;
  }
  for (TKUINT ui = 0; ui < pInfo->getNumThreads(); ui++) {
    const char *pszName = nullptr;
    pInfo->getThreadInfo(ui, nullptr, nullptr, nullptr, nullptr, &pszName, nullptr);
    // A thread without a name still adds an empty string, so the size of the result matches the
    // number of threads listed.
    out.push_back(pszName ? pszName : "");
  }
  pInfo->Release();
  return out;
}

// Zero padding makes string order follow numeric order. key(5, 12) is "k0000005" padded with
// "nopq", since (5 + 8) % 26 picks 'n'. Lengths below 8 are raised to 8. Keep uiNum below
// 10,000,000: at length 8 a longer number loses its last digit and can equal another key.
std::string key(TKUINT uiNum, TKUINT uiLen) {
  char sz[32];
  snprintf(sz, sizeof(sz), "k%07u", static_cast<unsigned>(uiNum));
  std::string k(sz);
  while (k.size() < uiLen) {
    k += static_cast<char>('a' + (uiNum + k.size()) % 26);
  }
  return k.substr(0, std::max<TKUINT>(uiLen, 8));
}

// Repeatable pseudo-random bytes: the same number gives the same value, so a test can recompute
// what it expects. The 32-bit arithmetic wraps by design, and the top byte of each step is used;
// value(0, 1) is "A". Zero bytes can occur, so compare by length and not as a C string.
std::string value(TKUINT uiNum, TKUINT uiLen) {
  std::string v(uiLen, '\0');
  TKUINT32 x = uiNum * 2654435761u + 1;
  for (TKUINT i = 0; i < uiLen; i++) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<char>(x >> 24);
  }
  return v;
}

RCODE deleteIndex(F_Db *pDb, LFILE *pLFile, bool bCounts, bool bData) {
  TKUINT32 ui32Chains[BT_MAX_LEVELS];
  TKUINT uiLevels = 0;
  // The chains are collected and recorded while the tree still exists, before lFileDelete. Each
  // step runs only if the one before succeeded, so nothing is deleted without its record.
  RCODE rc = pDb->m_pDatabase->lFileBlockChains(pDb, pLFile, bCounts, bData, ui32Chains, &uiLevels);
  if (RC_OK(rc) && RC_OK(rc = MaintLayer::get().recordDelete(pDb, ui32Chains, uiLevels))) {
    rc = pDb->m_pDatabase->lFileDelete(pDb, nullptr, pLFile, bCounts, bData);
  }
  return rc;
}

} // namespace maint_test
