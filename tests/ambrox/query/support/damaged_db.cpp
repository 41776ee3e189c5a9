/*
 * Builds one undamaged database per DbKind on first request, records where its blocks lie, and
 * gives tests private copies to damage byte by byte. healthyDb runs build, which defines names,
 * adds and deletes documents, closes the handle, then reads the trees through a new handle and the
 * chains and parent links straight from the files. DbCopy duplicates that directory, and its edit
 * methods, the damage table and applyDamagePatches work on the duplicate through plain file reads
 * and writes. The reference half reads documents and definitions back through the API into
 * comparable records. The hook, index definer and copy base are process-wide, and the last two
 * must be set before the first healthyDb call to affect what it builds.
 */
#include "support/damaged_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/fileset.h"
#include "support/bt_walk.h"
#include "umbo/btree/btformat.h"

namespace check_test {

namespace {

namespace fs = std::filesystem;

// Filled by the first successful dbSystem() call and then shared by the whole process.
IF_DbSystem *g_pDbSystem = nullptr;

void stderrHook(const std::string &message) {
  fprintf(stderr, "damaged_db: %s\n", message.c_str());
}
// Not null at any time: setFailureHook puts stderrHook back when it is given an empty hook, so
// callers invoke it without a test.
FailureHook g_failureHook = stderrHook;
IndexDefiner g_indexDefiner = nullptr;
std::string g_copyBase;

// Collects a message and hands it to the hook at the end of the statement.
class Failure {
public:
  // The temporary made by FAIL_MSG() dies at the end of the full statement, so the hook gets the
  // complete text in one call. A std::hex streamed into it stays in force for the later numbers of
  // the same message.
  ~Failure() { g_failureHook(m_text.str()); }
  template <typename T> Failure &operator<<(const T &v) {
    m_text << v;
    return *this;
  }

private:
  std::ostringstream m_text;
};
#define FAIL_MSG() Failure()

// Sizes of a kind's database.
struct KindPlan {
  TKUINT uiBlockSize;
  TKUINT uiCollections; // defined collections (the LFH chain's length)
  TKUINT uiDocsPerCollection;
  TKUINT uiDeleted; // documents deleted again from 0xFFFE
  bool bLongValues;
};

// Large has 64 + 5 = 69 logical file records against 63 per block, so its chain has the second
// block that the LFH rows damage. Small is the one kind with blocks above 4096 bytes, which the
// row on the logical end of file depends on.
KindPlan plan(DbKind eKind) {
  switch (eKind) {
  case DbKind::Large:
    // 63 records fit a 4096-byte header block: 64 collections and the five
    // reserved logical files need a second one.
    return {4096, 64, 150, 30, true};
  case DbKind::Small:
    return {8192, 2, 40, 10, true};
  case DbKind::Deep:
    return {4096, 1, 300, 10, false};
  default:
    return {4096, 1, 12, 4, false};
  }
}

const char *kindName(DbKind eKind) {
  switch (eKind) {
  case DbKind::Large:
    return "large";
  case DbKind::Small:
    return "small";
  case DbKind::Deep:
    return "deep";
  default:
    return "tiny";
  }
}

// Names the documents use.
struct Names {
  TKUINT elmRoot = 0, elmItem = 0, elmText = 0, elmNum = 0, elmBin = 0, elmPrefixed = 0;
  TKUINT attrText = 0, attrNum = 0, attrBin = 0;
  TKUINT prefix = 0;
  TKUINT coll = 0;
};

// Evaluates the expression once and returns its code from the enclosing function on failure. That
// function must therefore return RCODE, and a raw node pointer must be released, or owned by a
// smart pointer, before a TRY that may leave. A transaction open at that point stays open; build
// aborts it.
#define TRY(expr)                                                                                  \
  do {                                                                                             \
    RCODE rcTry_ = (expr);                                                                         \
    if (rcTry_ != TK_OK) {                                                                         \
      FAIL_MSG() << #expr << " failed: 0x" << std::hex << rcTry_;                                  \
      return rcTry_;                                                                               \
    }                                                                                              \
  } while (0)

// Names and collections are committed in one transaction before the index definer runs in a
// second, so the definer can refer to definitions that already exist. On failure the open
// transaction is left for build to abort.
RCODE defineNames(IF_Db *pDb, const KindPlan &p, Names *pNames) {
  TRY(pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  TRY(pDb->createElementDef(nullptr, "doc", NO_DATA_TYPE, &pNames->elmRoot, nullptr));
  TRY(pDb->createElementDef(nullptr, "item", NO_DATA_TYPE, &pNames->elmItem, nullptr));
  TRY(pDb->createElementDef(nullptr, "text", TEXT_DATA_TYPE, &pNames->elmText, nullptr));
  TRY(pDb->createElementDef(nullptr, "num", NUMBER_DATA_TYPE, &pNames->elmNum, nullptr));
  TRY(pDb->createElementDef(nullptr, "bin", BINARY_DATA_TYPE, &pNames->elmBin, nullptr));
  TRY(pDb->createElementDef("urn:check", "tagged", TEXT_DATA_TYPE, &pNames->elmPrefixed, nullptr));
  TRY(pDb->createAttributeDef(nullptr, "label", TEXT_DATA_TYPE, &pNames->attrText, nullptr));
  TRY(pDb->createAttributeDef(nullptr, "count", NUMBER_DATA_TYPE, &pNames->attrNum, nullptr));
  TRY(pDb->createAttributeDef(nullptr, "blob", BINARY_DATA_TYPE, &pNames->attrBin, nullptr));
  TRY(pDb->createPrefixDef("ck", &pNames->prefix));
  for (TKUINT i = 0; i < p.uiCollections; i++) {
    const std::string name = "c" + std::to_string(i);
    TKUINT uiNum = 0;
    TRY(pDb->createCollectionDef(name.c_str(), &uiNum, 0));
    // The first collection is the one that receives documents. Further ones stay empty and serve
    // to lengthen the LFH chain.
    if (i == 0) {
      pNames->coll = uiNum;
    }
  }
  TRY(pDb->transCommit(nullptr));
  if (g_indexDefiner) {
    TRY(pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    TRY(g_indexDefiner(pDb));
    TRY(pDb->transCommit(nullptr));
  }
  return TK_OK;
}

// Gives len lower-case letters and takes one draw from rng for each, so adding or reordering calls
// changes all later content of the database.
std::string text(std::mt19937 &rng, size_t len) {
  std::string s(len, 'a');
  for (char &c : s) {
    c = static_cast<char>('a' + rng() % 26);
  }
  return s;
}

// Adds a child element with a text value. The result of setUTF8 is held in rc and returned after
// Release, so the node is given back on success and failure alike.
RCODE addValueNode(IF_Db *pDb, IF_DOMNode *pParent, TKUINT uiName, const std::string &value,
                   bool bStreamed) {
  IF_DOMNode *pElm = nullptr;
  TRY(pParent->createChildElement(pDb, uiName, AMBX_LAST_CHILD, &pElm, nullptr));
  const TKBYTE *puc = reinterpret_cast<const TKBYTE *>(value.data());
  const TKUINT uiLen = static_cast<TKUINT>(value.size());
  RCODE rc;
  // A value of one byte cannot be split in two non-empty parts and takes the plain path. A
  // 300-byte value goes in as 150 + 150, an odd length such as 5 as 2 + 3; the fourth argument is
  // true just for the final part.
  if (bStreamed && uiLen > 1) {
    // In two parts: the value goes to a data-only chain whatever its size.
    const TKUINT uiHalf = uiLen / 2;
    rc = pElm->setUTF8(pDb, puc, uiHalf, false, 0);
    if (rc == TK_OK) {
      rc = pElm->setUTF8(pDb, puc + uiHalf, uiLen - uiHalf, true, 0);
    }
  } else {
    rc = pElm->setUTF8(pDb, puc, uiLen, true, 0);
  }
  pElm->Release();
  return rc;
}

// A value given to a node once the documents after it exist.
struct LateValue {
  TKUINT uiColl;
  TKUINT64 ui64NodeId;
  std::string value;
};

// Builds one document inside the caller's open update transaction: a root with three attributes, a
// comment, two to six items of text and number, a binary element and a prefixed element. With
// bLongValues, uiOrdinal picks an additional long or streamed value. Long values that must wait
// are appended to pLate, which fillDocuments works off later.
RCODE addDocument(IF_Db *pDb, TKUINT uiColl, const Names &n, std::mt19937 &rng, bool bLongValues,
                  TKUINT uiOrdinal, TKUINT64 *pui64DocId, std::vector<LateValue> *pLate) {
  IF_DOMNode *pRoot = nullptr;
  TRY(pDb->createRootElement(uiColl, n.elmRoot, &pRoot, pui64DocId));
  // Owns the root from here on, so each TRY below may return without leaking it. The raw pRoot
  // stays usable because both name the same object.
  std::unique_ptr<IF_DOMNode, void (*)(IF_DOMNode *)> root(pRoot,
                                                           [](IF_DOMNode *p) { p->Release(); });
  const std::string label = text(rng, 4 + rng() % 12);
  TRY(pRoot->setAttributeValueUTF8(pDb, n.attrText, reinterpret_cast<const TKBYTE *>(label.data()),
                                   static_cast<TKUINT>(label.size()), 0));
  TRY(pRoot->setAttributeValueUINT64(pDb, n.attrNum, rng() % 100000, 0));
  // Contains a zero byte and 0xFF, so the attribute is neither a C string nor valid UTF-8 and has
  // to travel by its length.
  const TKBYTE blob[6] = {1, 2, 3, static_cast<TKBYTE>(rng()), 0, 0xFF};
  TRY(pRoot->setAttributeValueBinary(pDb, n.attrBin, blob, sizeof(blob), 0));

  IF_DOMNode *pComment = nullptr;
  TRY(pRoot->createNode(pDb, COMMENT_NODE, 0, AMBX_LAST_CHILD, &pComment, nullptr));
  const std::string note = "note " + text(rng, 8);
  RCODE rc = pComment->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(note.data()),
                               static_cast<TKUINT>(note.size()), true, 0);
  // Released before the code is tested, since TRY would otherwise return with the node still held.
  // The number, binary and tagged nodes below follow the same order.
  pComment->Release();
  TRY(rc);

  const TKUINT uiItems = 2 + rng() % 5;
  for (TKUINT i = 0; i < uiItems; i++) {
    IF_DOMNode *pItem = nullptr;
    TRY(pRoot->createChildElement(pDb, n.elmItem, AMBX_LAST_CHILD, &pItem, nullptr));
    std::unique_ptr<IF_DOMNode, void (*)(IF_DOMNode *)> item(pItem,
                                                             [](IF_DOMNode *p) { p->Release(); });
    TRY(addValueNode(pDb, pItem, n.elmText, text(rng, 20 + rng() % 180), false));
    IF_DOMNode *pNum = nullptr;
    TRY(pItem->createChildElement(pDb, n.elmNum, AMBX_LAST_CHILD, &pNum, nullptr));
    rc = pNum->setUINT64(pDb, rng(), 0);
    pNum->Release();
    TRY(rc);
  }
  IF_DOMNode *pBin = nullptr;
  TRY(pRoot->createChildElement(pDb, n.elmBin, AMBX_LAST_CHILD, &pBin, nullptr));
  const std::string bytes = text(rng, 16);
  rc = pBin->setBinary(pDb, bytes.data(), static_cast<TKUINT>(bytes.size()), true, 0);
  pBin->Release();
  TRY(rc);

  IF_DOMNode *pTagged = nullptr;
  TRY(pRoot->createChildElement(pDb, n.elmPrefixed, AMBX_LAST_CHILD, &pTagged, nullptr));
  rc = pTagged->setPrefixId(pDb, n.prefix);
  pTagged->Release();
  TRY(rc);

  if (bLongValues) {
    // Every third document: a value cut into pieces across leaves, a short
    // streamed value (a one-block chain) and a value of several chain
    // blocks, in turn.
    const TKUINT uiKind = uiOrdinal % 9;
    if (uiKind == 0) {
      // New nodes go in at the end of the tree, where a whole entry always
      // finds a leaf: the long value comes later, when its node lies among
      // full leaves and the value has to be cut.
      IF_DOMNode *pElm = nullptr;
      TRY(pRoot->createChildElement(pDb, n.elmText, AMBX_LAST_CHILD, &pElm, nullptr));
      TKUINT64 ui64NodeId = 0;
      // The id is what finds the node again after Release, so it is fetched first. The one-byte
      // value is a placeholder that fillDocuments overwrites.
      rc = pElm->getNodeId(pDb, &ui64NodeId);
      if (rc == TK_OK) {
        rc = pElm->setUTF8(pDb, reinterpret_cast<const TKBYTE *>("-"), 1, true, 0);
      }
      pElm->Release();
      TRY(rc);
      // The text is drawn now and not when it is written, which keeps the sequence of random draws
      // tied to the document order.
      pLate->push_back({uiColl, ui64NodeId, text(rng, 3000)});
    } else if (uiKind == 3) {
      TRY(addValueNode(pDb, pRoot, n.elmText, text(rng, 300), true));
    } else if (uiKind == 6) {
      TRY(addValueNode(pDb, pRoot, n.elmText, text(rng, 20000), false));
    }
  }
  return TK_OK;
}

// Fills the data collection and the first defined collection, then writes the late values, then
// deletes a run of documents. The fixed seed makes the content repeat from run to run. Afterwards
// pHealthy->docs lists the surviving documents in creation order.
RCODE fillDocuments(IF_Db *pDb, const KindPlan &p, const Names &n, HealthyDb *pHealthy) {
  std::mt19937 rng(4711);
  std::vector<LateValue> late;
  for (TKUINT uiColl : {static_cast<TKUINT>(AMBX_DATA_COLLECTION), n.coll}) {
    for (TKUINT i = 0; i < p.uiDocsPerCollection; i++) {
      // Documents are committed in batches of 25. At the very first one there is no transaction to
      // commit; at document 0 of the second collection this commits the last batch of the first.
      // The commit after the loops closes the final batch.
      if (i % 25 == 0) {
        if (pDb->getTransType() != AMBX_NO_TRANS) {
          TRY(pDb->transCommit(nullptr));
        }
        TRY(pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
      }
      TKUINT64 ui64DocId = 0;
      TRY(addDocument(pDb, uiColl, n, rng, p.bLongValues, i, &ui64DocId, &late));
      pHealthy->docs[uiColl].push_back(ui64DocId);
    }
  }
  TRY(pDb->transCommit(nullptr));
  if (!late.empty()) {
    TRY(pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    // This has to come before the deletion: in Large the documents 18, 27 and 36 have late values
    // and lie in the deleted run, so getNode would no longer find their nodes afterwards.
    for (const LateValue &v : late) {
      IF_DOMNode *pNode = nullptr;
      TRY(pDb->getNode(v.uiColl, v.ui64NodeId, &pNode));
      const RCODE rc = pNode->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(v.value.data()),
                                      static_cast<TKUINT>(v.value.size()), true, 0);
      pNode->Release();
      TRY(rc);
    }
    TRY(pDb->transCommit(nullptr));
  }

  // A run of documents deleted again: their blocks go to the avail list.
  std::vector<TKUINT64> &docs = pHealthy->docs[AMBX_DATA_COLLECTION];
  // (from the 15th on, so that the run holds values of every kind)
  const size_t uiFirst = std::min<size_t>(15, docs.size());
  TRY(pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  // Large loses the documents at positions 15 to 44. The index stays at uiFirst because erase
  // moves the following document into that place, and the size test ends the run when no document
  // is left there.
  for (size_t i = 0; i < p.uiDeleted && uiFirst < docs.size(); i++) {
    IF_DOMNode *pDoc = nullptr;
    TRY(pDb->getDocument(AMBX_DATA_COLLECTION, SEARCH_EXACT, docs[uiFirst], &pDoc));
    RCODE rc = pDoc->deleteNode(pDb);
    pDoc->Release();
    TRY(rc);
    docs.erase(docs.begin() + static_cast<long>(uiFirst));
  }
  return pDb->transCommit(nullptr);
}

// ---- The independent walk of the closed file set ----

class FileSet {
public:
  bool setUp(const std::string &path) {
    // The client is kept even when its setup fails, and the destructor releases it in both cases.
    // Call this once per object, before filePath.
    m_pClient = new F_SuperFileClient;
    return m_pClient->setup(path.c_str(), nullptr, 0) == TK_OK;
  }
  ~FileSet() {
    if (m_pClient) {
      m_pClient->Release();
    }
  }
  std::string filePath(TKUINT uiFile) {
    char szPath[AMB_PATH_BUF_SIZE];
    // An empty path stands for failure. Opening it fails in turn, so callers of readAt and writeAt
    // see false without a test of their own.
    if (!m_pClient || m_pClient->getFilePath(uiFile, szPath) != TK_OK) {
      return std::string();
    }
    return szPath;
  }

private:
  F_SuperFileClient *m_pClient = nullptr;
};

// Reads exactly len bytes or fails: a short read at the end of the file counts as failure, though
// pv may already be partly overwritten. The file is opened for each call, so no descriptor stays
// open between edits.
bool readAt(const std::string &path, TKUINT64 ui64Offset, void *pv, size_t len) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return false;
  }
  const ssize_t got = pread(fd, pv, len, static_cast<off_t>(ui64Offset));
  close(fd);
  return got == static_cast<ssize_t>(len);
}

// Without O_CREAT a missing file is an error and is not created. An offset at or past the end
// extends the file, which applyOnePatch uses for the block after the last one.
bool writeAt(const std::string &path, TKUINT64 ui64Offset, const void *pv, size_t len) {
  const int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) {
    return false;
  }
  const ssize_t put = pwrite(fd, pv, len, static_cast<off_t>(ui64Offset));
  close(fd);
  return put == static_cast<ssize_t>(len);
}

// Walks a chain through the files: every block's address, and the bytes
// used (header 32 bytes).
bool walkChain(FileSet &files, TKUINT uiBlockSize, TKUINT32 ui32First,
               std::vector<TKUINT32> *pChain, TKUINT64 *pui64BytesUsed) {
  std::vector<TKBYTE> blk(uiBlockSize);
  for (TKUINT32 ui32Addr = ui32First; ui32Addr;) {
    // The limit on the length ends a walk whose links form a loop; it then fails instead of
    // running on for ever.
    if (pChain->size() > 100000 || !readAt(files.filePath(ambFileNumber(ui32Addr)),
                                           ambFileOffset(ui32Addr), blk.data(), uiBlockSize)) {
      return false;
    }
    const AmbBlockHdrTag *pHdr = reinterpret_cast<const AmbBlockHdrTag *>(blk.data());
    // A block that does not carry the address it was read from means that the link or the file is
    // wrong, so nothing further in it is used.
    if (pHdr->ui32BlkAddr != ui32Addr) {
      return false;
    }
    // The used bytes leave out the header: a 4096-byte block with 1000 bytes available adds 4096 -
    // 1000 - 32 = 3064.
    pChain->push_back(ui32Addr);
    *pui64BytesUsed += uiBlockSize - pHdr->ui16BlkBytesAvail - AMB_BLK_HDR_SIZE;
    ui32Addr = pHdr->ui32NextBlkInChain;
  }
  return true;
}

// Takes the header and the two chains from the files' bytes, without a database handle, so the
// database must be closed. It also sets uiBlockSize, which readParents needs.
bool readLayout(const std::string &path, TKUINT uiBlockSize, Layout *pLayout) {
  FileSet files;
  if (!files.setUp(path)) {
    return false;
  }
  pLayout->uiBlockSize = uiBlockSize;
  if (!readAt(path, 0, &pLayout->hdr, sizeof(pLayout->hdr))) {
    return false;
  }
  pLayout->ui32LogicalEOF = pLayout->hdr.ui32LogicalEOF;
  for (TKUINT uiFile = 1; uiFile <= AMB_MAX_DATA_FILE_NUM; uiFile++) {
    std::error_code ec;
    const auto size = fs::file_size(files.filePath(uiFile), ec);
    // Data files are numbered from 1 without gaps, so the first one whose size cannot be had ends
    // the sum and is not an error.
    if (ec) {
      break;
    }
    pLayout->ui64FileSize += size;
  }
  return walkChain(files, uiBlockSize, pLayout->hdr.ui32FirstLFBlkAddr, &pLayout->lfhChain,
                   &pLayout->ui64LfhBytesUsed) &&
         walkChain(files, uiBlockSize, pLayout->hdr.ui32FirstAvailBlkAddr, &pLayout->availList,
                   &pLayout->ui64AvailBytesUsed);
}

// Walks one tree and appends its blocks by level to the layout, with level 0 the leaves. A walk
// error in a collection is reported through the hook, but the tree is recorded all the same and
// the build goes on.
void addTree(F_Db *pDb, LFILE *pLFile, bool bCounts, bool bData, Layout *pLayout) {
  storage_test::BtWalk walk = storage_test::btWalkTree(pDb, pLFile, bCounts, bData);
  // The walker orders keys bytewise, which only a collection's keys are.
  if (pLFile->eLfType == AMB_LF_COLLECTION && !walk.error.empty()) {
    FAIL_MSG() << "collection " << pLFile->uiLfNum << ": " << walk.error;
  }
  LfLayout lf;
  lf.uiLfNum = pLFile->uiLfNum;
  lf.eType = pLFile->eLfType;
  lf.ui32Root = pLFile->ui32RootBlkAddr;
  lf.levels = walk.levels;
  lf.dataOnlyBlocks = walk.dataOnlyBlocks;
  pLayout->logicalFiles.push_back(lf);
}

// Every logical file's blocks, walked through an open handle, in the order
// the check verifies them: the dictionary, data and maintenance
// collections, the others ascending, then the indexes ascending.
bool readTrees(const std::string &path, Layout *pLayout) {
  IF_Db *pIfDb = nullptr;
  if (dbSystem()->dbOpen(path.c_str(), nullptr, nullptr, nullptr, false, &pIfDb) != TK_OK) {
    return false;
  }
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  // The dictionary is looked at after transBegin, and a handle without one counts as a failure
  // because the collections and indexes are found through it.
  bool bOk = pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) == TK_OK && pDb->m_pDict;
  if (bOk) {
    F_Dict *pDict = pDb->m_pDict;
    F_COLLECTION *pColl = nullptr;
    // A reserved collection that the dictionary does not know is skipped, so it leaves no entry in
    // logicalFiles.
    for (TKUINT uiNum : {0xFFFFu, 0xFFFEu, 0xFFFDu}) {
      if (pDict->getCollection(uiNum, &pColl) == TK_OK) {
        addTree(pDb, &pColl->lfInfo, false, true, pLayout);
      }
    }
    for (pColl = pDict->getNextCollection(0, false); pColl;
         pColl = pDict->getNextCollection(pColl->lfInfo.uiLfNum, false)) {
      addTree(pDb, &pColl->lfInfo, false, true, pLayout);
    }
    for (IXD *pIxd = pDict->getNextIndex(0, true); pIxd;
         pIxd = pDict->getNextIndex(pIxd->indexNum, true)) {
      // The walker has to know the entry layout: counts are present when the index has the
      // absolute position option, data when its definition has data components.
      addTree(pDb, &pIxd->lfile, (pIxd->ixdFlags & IXD_OPT_ABSPOS) != 0, pIxd->dataIcdCount != 0,
              pLayout);
    }
    pDb->transAbort();
  }
  // The handle is released before waitToClose, so that the raw file reads that follow in build
  // find the database closed.
  pDb->Release();
  (void)dbSystem()->waitToClose(path.c_str());
  return bOk;
}

// Which upper-level entry names each block, from the blocks in the files.
bool readParents(const std::string &path, Layout *pLayout) {
  FileSet files;
  if (!files.setUp(path)) {
    return false;
  }
  const TKUINT uiBlockSize = pLayout->uiBlockSize;
  std::vector<TKBYTE> blk(uiBlockSize);
  for (LfLayout &lf : pLayout->logicalFiles) {
    // Starts at 1 because leaves have no children. The root is named by no entry and so gets no
    // parent, which parentOf turns into 0.
    for (size_t uiLevel = 1; uiLevel < lf.levels.size(); uiLevel++) {
      for (TKUINT32 ui32Addr : lf.levels[uiLevel]) {
        if (!readAt(files.filePath(ambFileNumber(ui32Addr)), ambFileOffset(ui32Addr), blk.data(),
                    uiBlockSize)) {
          return false;
        }
        const TKUINT uiCount = btKeyCount(blk.data());
        for (TKUINT i = 0; i < uiCount; i++) {
          // Entry 3 of block P pointing to block C gives parents[C] = {P, 3}: the first half is
          // the parent's address, the second the position within it.
          lf.parents[btChildBlkAddr(btEntryPtr(blk.data(), i))] = {ui32Addr, i};
        }
      }
    }
  }
  return true;
}

// Creates, fills and closes the database of one kind and then surveys it. On false pHealthy may be
// half filled, and healthyDb throws it away.
bool build(DbKind eKind, HealthyDb *pHealthy) {
  // Kept for the process's life and removed at its exit.
  static std::unique_ptr<TempDir> s_pDirs[4];
  const int iKind = static_cast<int>(eKind);
  // The directory belongs to the static array and not to pHealthy, so its files stay in place for
  // later copies. The array is indexed by the enum's value and has four places, so a new kind
  // needs a larger one.
  s_pDirs[iKind].reset(new TempDir(g_copyBase));
  if (!s_pDirs[iKind]->ok()) {
    return false;
  }
  const KindPlan p = plan(eKind);
  pHealthy->dir = s_pDirs[iKind]->path();
  pHealthy->dbName = std::string(kindName(eKind)) + ".db";
  const std::string path = pHealthy->dir + "/" + pHealthy->dbName;

  AMBX_CREATE_OPTS opts;
  memset(&opts, 0, sizeof(opts));
  opts.uiBlockSize = p.uiBlockSize;
  opts.uiMinRflFileSize = AMB_DEFAULT_MIN_RFL_SIZE;
  opts.uiMaxRflFileSize = AMB_DEFAULT_MAX_RFL_SIZE;
  IF_Db *pDb = nullptr;
  if (dbSystem()->dbCreate(path.c_str(), nullptr, nullptr, nullptr, nullptr, &opts, &pDb) !=
      TK_OK) {
    FAIL_MSG() << "dbCreate of the " << kindName(eKind) << " database failed";
    return false;
  }
  Names names;
  RCODE rc = defineNames(pDb, p, &names);
  if (rc == TK_OK) {
    rc = fillDocuments(pDb, p, names, pHealthy);
  }
  // A TRY in defineNames or fillDocuments may have left its transaction open. It is ended here,
  // before the handle is released.
  if (rc != TK_OK && pDb->getTransType() != AMBX_NO_TRANS) {
    pDb->transAbort();
  }
  pDb->Release();
  (void)dbSystem()->waitToClose(path.c_str());
  if (rc != TK_OK) {
    return false;
  }
  // The order matters: readTrees supplies the levels and readLayout the block size that
  // readParents works with. The && stops at the first step that fails.
  return readTrees(path, &pHealthy->layout) && readLayout(path, p.uiBlockSize, &pHealthy->layout) &&
         readParents(path, &pHealthy->layout);
}

} // namespace

// Gives 0 both for the root and for a block that is not in this tree; callers cannot tell the two
// apart.
TKUINT32 parentOf(const LfLayout &lf, TKUINT32 ui32Blk) {
  const auto it = lf.parents.find(ui32Blk);
  return it == lf.parents.end() ? 0 : it->second.first;
}

void reportFailure(const std::string &message) {
  g_failureHook(message);
}

void setFailureHook(FailureHook hook) {
  g_failureHook = hook ? hook : stderrHook;
}

// Read while a database is being built. Kinds that healthyDb has already made keep the indexes
// they have.
void setIndexDefiner(IndexDefiner definer) {
  g_indexDefiner = definer;
}

// An empty base means TMPDIR or /tmp. It affects directories created from now on, both for new
// databases and for new copies.
void setCopyBase(const std::string &base) {
  g_copyBase = base;
}

// Makes a fresh directory below base. On failure m_path stays empty, and the destructor then
// removes nothing.
TempDir::TempDir(const std::string &base) {
  std::string dir = base;
  if (dir.empty()) {
    const char *pszTmp = getenv("TMPDIR");
    // A TMPDIR that is set but empty is treated like one that is not set; otherwise the template
    // would start at the root directory.
    dir = pszTmp && *pszTmp ? pszTmp : "/tmp";
  }
  std::string templ = dir + "/ambrox-check-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  // mkdtemp replaces the six X in place and expects a terminated string, hence the writable buffer
  // with its own zero byte.
  buf.push_back(0);
  if (mkdtemp(buf.data())) {
    m_path = buf.data();
  }
}

TempDir::~TempDir() {
  if (!m_path.empty()) {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor; the error is
    // dropped.
    fs::remove_all(m_path, ec);
  }
}

// Allocates the system on first use. After a failure the pointer is null again, so the caller gets
// null and the next call makes a new attempt.
IF_DbSystem *dbSystem() {
  if (!g_pDbSystem && AmbAllocDbSystem(&g_pDbSystem) != TK_OK) {
    g_pDbSystem = nullptr;
  }
  return g_pDbSystem;
}

// Returns the shared database of a kind, built on the first call. It lives until the process ends,
// so callers must not delete it, and they damage a DbCopy instead of these files.
const HealthyDb *healthyDb(DbKind eKind) {
  static HealthyDb *s_pDbs[4] = {};
  static bool s_bTried[4] = {};
  const int iKind = static_cast<int>(eKind);
  if (!s_bTried[iKind]) {
    // Set before the build, so a kind that fails is not built again. Later calls for it report the
    // failure once more and return null.
    s_bTried[iKind] = true;
    HealthyDb *pHealthy = new HealthyDb;
    if (dbSystem() && build(eKind, pHealthy)) {
      s_pDbs[iKind] = pHealthy;
    } else {
      delete pHealthy;
    }
  }
  if (!s_pDbs[iKind]) {
    FAIL_MSG() << "the healthy " << kindName(eKind) << " database could not be made";
  }
  return s_pDbs[iKind];
}

// ---------------------------------------------------------------------------
// DbCopy
// ---------------------------------------------------------------------------

DbCopy::DbCopy(const HealthyDb &healthy) : m_pHealthy(&healthy), m_dir(g_copyBase) {
  if (!m_dir.ok()) {
    return;
  }
  std::error_code ec;
  fs::copy(healthy.dir, m_dir.path(), fs::copy_options::recursive, ec);
  if (ec) {
    FAIL_MSG() << "copying the file set: " << ec.message();
    return;
  }
  m_path = m_dir.path() + "/" + healthy.dbName;
  m_bOk = true;
}

DbCopy::~DbCopy() {
  // The body runs before m_dir is destroyed, so the wait for the database to close comes before
  // its directory is removed.
  if (dbSystem() && !m_path.empty()) {
    (void)dbSystem()->waitToClose(m_path.c_str());
  }
}

std::string DbCopy::filePath(TKUINT uiFileNumber) {
  FileSet files;
  if (!files.setUp(m_path)) {
    return std::string();
  }
  return files.filePath(uiFileNumber);
}

// Sizes the image to one block and zeroes it first. On false the image has the right size but does
// not hold the block.
bool DbCopy::readBlock(TKUINT32 ui32Addr, std::vector<TKBYTE> *pImage) {
  pImage->assign(blockSize(), 0);
  return readAt(filePath(ambFileNumber(ui32Addr)), ambFileOffset(ui32Addr), pImage->data(),
                blockSize());
}

// The image is taken by value, so the resize and the stamp leave the caller's buffer alone. A
// short image is padded with zeros and a long one is cut to the block size.
bool DbCopy::writeBlock(TKUINT32 ui32Addr, std::vector<TKBYTE> image, bool bRestamp) {
  image.resize(blockSize());
  // Stamping makes the checksum fit the damaged content, so that a reader gets past the checksum
  // to the damage itself. Its result is ignored: the block is written even when the stamp could
  // not be made.
  if (bRestamp) {
    (void)ambPrepareBlockToWrite(blockSize(), reinterpret_cast<AmbBlockHdrTag *>(image.data()));
  }
  return writeAt(filePath(ambFileNumber(ui32Addr)), ambFileOffset(ui32Addr), image.data(),
                 blockSize());
}

// Reads the block, lets fn change it in memory and writes it back. The header lies at the start of
// the image, so fn can reach the rest of the block from the pointer it gets.
bool DbCopy::editBlock(TKUINT32 ui32Addr, const std::function<void(AmbBlockHdrTag *)> &fn,
                       bool bRestamp) {
  std::vector<TKBYTE> image;
  if (!readBlock(ui32Addr, &image)) {
    return false;
  }
  fn(reinterpret_cast<AmbBlockHdrTag *>(image.data()));
  return writeBlock(ui32Addr, image, bRestamp);
}

bool DbCopy::readHeader(AMBX_DB_HDR *pHdr) {
  return readAt(m_path, 0, pHdr, sizeof(*pHdr));
}

bool DbCopy::writeHeader(const AMBX_DB_HDR &hdr, bool bRestamp) {
  // The checksum is put into a copy, so the caller's header keeps the value it had. Without
  // bRestamp the given checksum goes to the file as it is.
  AMBX_DB_HDR copy = hdr;
  if (bRestamp) {
    copy.ui32HdrCRC = ambCalcDbHdrChecksum(&copy);
  }
  return writeAt(m_path, 0, &copy, sizeof(copy));
}

// Writes the bytes as they are, with no checksum renewed, and extends the file when they reach
// past its end.
bool DbCopy::patchFile(TKUINT uiFileNumber, TKUINT64 ui64Offset, const std::vector<TKBYTE> &bytes) {
  return writeAt(filePath(uiFileNumber), ui64Offset, bytes.data(), bytes.size());
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

std::string describe(const AMBX_CORRUPTION_REPORT &r) {
  char sz[256];
  snprintf(sz, sizeof(sz),
           "code %lld locale %llu lf %llu/%llu level %llu block 0x%llx parent 0x%llx elm %llu "
           "node %llu",
           static_cast<long long>(r.i64ErrCode), static_cast<unsigned long long>(r.ui64ErrLocale),
           static_cast<unsigned long long>(r.ui64ErrLfNumber),
           static_cast<unsigned long long>(r.ui64ErrLfType),
           static_cast<unsigned long long>(r.ui64ErrBTreeLevel),
           static_cast<unsigned long long>(r.ui64ErrBlkAddr),
           static_cast<unsigned long long>(r.ui64ErrParentBlkAddr),
           static_cast<unsigned long long>(r.ui64ErrElmOffset),
           static_cast<unsigned long long>(r.ui64ErrNodeId));
  return sz;
}

// Goes through a report, so that expected and actual values are printed in the same form and can
// be compared by eye.
std::string describe(const ExpectedReport &e) {
  AMBX_CORRUPTION_REPORT r{};
  r.i64ErrCode = e.i64Code;
  r.ui64ErrLocale = e.ui64Locale;
  r.ui64ErrLfNumber = e.ui64LfNumber;
  r.ui64ErrLfType = e.ui64LfType;
  r.ui64ErrBTreeLevel = e.ui64Level;
  r.ui64ErrBlkAddr = e.ui64BlkAddr;
  r.ui64ErrParentBlkAddr = e.ui64ParentBlkAddr;
  r.ui64ErrElmOffset = e.ui64ElmOffset;
  r.ui64ErrNodeId = e.ui64NodeId;
  return describe(r);
}

// ---------------------------------------------------------------------------
// The damage table: chains and header
// ---------------------------------------------------------------------------

namespace {

// Logical file, type, level and parent keep the defaults of ExpectedReport, as a block of the LFH
// or avail chain belongs to no tree. A row about a tree block fills them in itself.
ExpectedReport chainReport(TKINT64 i64Code, TKUINT64 ui64Locale, TKUINT32 ui32Blk) {
  ExpectedReport r;
  r.i64Code = i64Code;
  r.ui64Locale = ui64Locale;
  r.ui64BlkAddr = ui32Blk;
  return r;
}

// The second block of a chain (the first one's check is of a different
// kind: its expected previous link is 0).
bool second(const std::vector<TKUINT32> &chain, TKUINT32 *pui32Addr) {
  if (chain.size() < 2) {
    FAIL_MSG() << "the chain is too short for this damage";
    return false;
  }
  *pui32Addr = chain[1];
  return true;
}

// A B-tree leaf of collection 0xFFFE.
bool someLeaf(const Layout &layout, TKUINT32 *pui32Addr) {
  for (const LfLayout &lf : layout.logicalFiles) {
    if (lf.eType == AMB_LF_COLLECTION && lf.uiLfNum == AMBX_DATA_COLLECTION && !lf.levels.empty()) {
      *pui32Addr = lf.levels[0].front();
      return true;
    }
  }
  FAIL_MSG() << "no leaf of the data collection in the layout";
  return false;
}

// The parent of a block of the data collection's tree (0 for its root).
TKUINT32 dataParentOf(const Layout &layout, TKUINT32 ui32Blk) {
  for (const LfLayout &lf : layout.logicalFiles) {
    if (lf.eType == AMB_LF_COLLECTION && lf.uiLfNum == AMBX_DATA_COLLECTION) {
      return parentOf(lf, ui32Blk);
    }
  }
  return 0;
}

} // namespace

namespace {

// Applies one patch. uiKind % 4 picks the target: 1 the database header, 2 an avail block, 3 an
// LFH block, 0 a block by its position in file 1. uiWhich picks among the blocks, and modulo keeps
// it in range for whatever input.
bool applyOnePatch(DbCopy &copy, TKUINT uiKind, TKUINT uiWhich, TKUINT uiOffset, bool bRestamp,
                   const TKBYTE *pucBytes, size_t len) {
  const Layout &layout = copy.layout();
  if (uiKind % 4 == 1) {
    AMBX_DB_HDR hdr;
    if (!copy.readHeader(&hdr)) {
      return false;
    }
    TKBYTE *puc = reinterpret_cast<TKBYTE *>(&hdr);
    for (size_t i = 0; i < len; i++) {
      // Offsets wrap round, so a patch stays inside its target: in a 4096-byte block two bytes at
      // offset 4095 land at 4095 and 0.
      puc[(uiOffset + i) % sizeof(hdr)] = pucBytes[i];
    }
    return copy.writeHeader(hdr, bRestamp);
  }
  TKUINT32 ui32Addr;
  // Turns the logical end of file into a number of blocks. With 100 blocks, uiWhich % 101 gives 0
  // to 100, and 100 is the block just past the end.
  const TKUINT uiBlocks = ambFileOffset(layout.ui32LogicalEOF) / layout.uiBlockSize;
  switch (uiKind % 4) {
  case 2:
    // Without avail blocks there is nothing to patch. That counts as success, so the patches after
    // this one still run.
    if (layout.availList.empty()) {
      return true;
    }
    ui32Addr = layout.availList[uiWhich % layout.availList.size()];
    break;
  case 3:
    ui32Addr = layout.lfhChain[uiWhich % layout.lfhChain.size()];
    break;
  default:
    // One block past the end too.
    ui32Addr = ambBlockAddress(1, (uiWhich % (uiBlocks + 1)) * layout.uiBlockSize);
    break;
  }
  std::vector<TKBYTE> image;
  if (!copy.readBlock(ui32Addr, &image)) {
    // The block past the end cannot be read, so the patch starts from zeros and the write appends
    // the block to the file.
    image.assign(layout.uiBlockSize, 0);
  }
  for (size_t i = 0; i < len; i++) {
    image[(uiOffset + i) % image.size()] = pucBytes[i];
  }
  return copy.writeBlock(ui32Addr, image, bRestamp);
}

} // namespace

// Reads data as a list of at most 16 patches, each a head of six bytes (kind, which, offset low,
// offset high, stamp flag, length) followed by its bytes. So 01 00 04 00 01 02 AA BB writes AA BB
// at offsets 4 and 5 of the database header and renews its checksum. A rest shorter than a head is
// ignored. False means that a read or write failed, with earlier patches already in the files.
bool applyDamagePatches(DbCopy &copy, const uint8_t *data, size_t size) {
  size_t pos = 0;
  for (int iPatch = 0; iPatch < 16 && pos + 6 <= size; iPatch++) {
    const TKUINT uiKind = data[pos];
    const TKUINT uiWhich = data[pos + 1];
    const TKUINT uiOffset = data[pos + 2] | (static_cast<TKUINT>(data[pos + 3]) << 8);
    const bool bRestamp = data[pos + 4] & 1;
    size_t len = data[pos + 5];
    pos += 6;
    // A length beyond the input is cut to what is left, so applyOnePatch does not read past data
    // and pos ends at size at most.
    if (len > size - pos) {
      len = size - pos;
    }
    if (!applyOnePatch(copy, uiKind, uiWhich, uiOffset, bRestamp, data + pos, len)) {
      return false;
    }
    pos += len;
  }
  return true;
}

// The table is built once. A row's function damages the copy and notes in Damage the reports and
// return codes to expect; it returns false when the damage could not be made. The healthy row
// changes nothing and leaves Damage at its defaults.
const std::vector<DamageRow> &chainDamageRows() {
  static const std::vector<DamageRow> rows = {
      {"healthy", DbKind::Large, false, [](DbCopy &, Damage *) { return true; }},
      {"header names no first LFH block", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         AMBX_DB_HDR hdr;
         if (!copy.readHeader(&hdr)) {
           return false;
         }
         // The open's header check refuses it before the check's walk.
         hdr.ui32FirstLFBlkAddr = 0;
         d->rcOpen = DB_ERR_BAD_HDR_FIELD;
         // Both codes are the same here because the open already fails, so no walk follows that
         // could give reports.
         d->rcFinal = DB_ERR_BAD_HDR_FIELD;
         return copy.writeHeader(hdr);
       }},
      {"LFH block's previous link wrong", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         TKUINT32 ui32Blk = 0;
         if (!second(copy.layout().lfhChain, &ui32Blk)) {
           return false;
         }
         d->reports = {chainReport(BAD_BLK_HDR_PREV, CORRUPT_LOCALE_LFH_LIST, ui32Blk)};
         d->rcFinal = TK_ERR_DATA_ERROR;
         // XOR with a constant that is not zero changes the link whatever it held, so the damage
         // cannot turn out to be the right value.
         return copy.editBlock(ui32Blk, [](AmbBlockHdrTag *p) { p->ui32PrevBlkInChain ^= 0x1000; });
       }},
      {"avail block's previous link wrong", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         TKUINT32 ui32Blk = 0;
         if (!second(copy.layout().availList, &ui32Blk)) {
           return false;
         }
         d->reports = {chainReport(BAD_BLK_HDR_PREV, CORRUPT_LOCALE_AVAIL_LIST, ui32Blk)};
         d->rcFinal = TK_ERR_DATA_ERROR;
         return copy.editBlock(ui32Blk, [](AmbBlockHdrTag *p) { p->ui32PrevBlkInChain ^= 0x1000; });
       }},
      {"B-tree leaf linked into the avail list", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         const Layout &layout = copy.layout();
         TKUINT32 ui32Leaf = 0;
         if (layout.availList.empty() || !someLeaf(layout, &ui32Leaf)) {
           return false;
         }
         const TKUINT32 ui32Last = layout.availList.back();
         // The B-tree phase meets the leaf first: its previous link no longer
         // names the leaf before it.
         ExpectedReport leafReport = chainReport(BAD_BLK_HDR_PREV, CORRUPT_LOCALE_B_TREE, ui32Leaf);
         leafReport.ui64LfNumber = AMBX_DATA_COLLECTION;
         leafReport.ui64LfType = AMB_LF_COLLECTION;
         leafReport.ui64Level = 0;
         leafReport.ui64ParentBlkAddr = dataParentOf(layout, ui32Leaf);
         d->reports = {leafReport,
                       chainReport(BAD_BLK_HDR_TYPE, CORRUPT_LOCALE_AVAIL_LIST, ui32Leaf)};
         d->rcFinal = TK_ERR_DATA_ERROR;
         // The link is made in both directions. With the leaf pointing back to the last avail
         // block its previous link is right for the avail walk, which is then left with the wrong
         // block type to report.
         return copy.editBlock(ui32Last, [&](AmbBlockHdrTag *p) {
           p->ui32NextBlkInChain = ui32Leaf;
         }) && copy.editBlock(ui32Leaf, [&](AmbBlockHdrTag *p) {
           p->ui32PrevBlkInChain = ui32Last;
         });
       }},
      {"LFH block with a bad checksum", DbKind::Large, true,
       [](DbCopy &copy, Damage *d) {
         TKUINT32 ui32Blk = 0;
         if (!second(copy.layout().lfhChain, &ui32Blk)) {
           return false;
         }
         // The chain walk reports it and goes on; the B-tree phase reads it
         // again for the records it holds, reports it and ends there.
         d->reports = {chainReport(BAD_BLK_CHECKSUM, CORRUPT_LOCALE_LFH_LIST, ui32Blk),
                       chainReport(BAD_BLK_CHECKSUM, CORRUPT_LOCALE_LFH_LIST, ui32Blk)};
         d->rcFinal = DB_ERR_BLOCK_CHECKSUM;
         // Passes false because a new stamp would put a good checksum back and undo the damage.
         return copy.editBlock(
             ui32Blk, [](AmbBlockHdrTag *p) { p->ui32BlkCRC ^= 0x5A5A; }, false);
       }},
      {"avail block with a bad checksum", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         TKUINT32 ui32Blk = 0;
         if (!second(copy.layout().availList, &ui32Blk)) {
           return false;
         }
         d->reports = {chainReport(BAD_BLK_CHECKSUM, CORRUPT_LOCALE_AVAIL_LIST, ui32Blk)};
         d->rcFinal = TK_ERR_DATA_ERROR;
         return copy.editBlock(
             ui32Blk, [](AmbBlockHdrTag *p) { p->ui32BlkCRC ^= 0x5A5A; }, false);
       }},
      {"avail block's bytes available beyond its room", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         TKUINT32 ui32Blk = 0;
         if (!second(copy.layout().availList, &ui32Blk)) {
           return false;
         }
         const TKUINT uiSize = copy.blockSize();
         // The checksum cannot be stamped on such a block: the reader
         // counts it a checksum failure, and the header check then finds
         // the bytes available.
         d->reports = {chainReport(BAD_BLK_CHECKSUM, CORRUPT_LOCALE_AVAIL_LIST, ui32Blk),
                       chainReport(BAD_BLK_HDR_BLK_END, CORRUPT_LOCALE_AVAIL_LIST, ui32Blk)};
         d->rcFinal = TK_ERR_DATA_ERROR;
         return copy.editBlock(
             ui32Blk,
             [uiSize](AmbBlockHdrTag *p) {
               // One more than the room after the header: with 4096-byte blocks 4096 - 32 + 1 =
               // 4065, where 4064 is the most that can be free.
               p->ui16BlkBytesAvail = static_cast<TKUINT16>(uiSize - AMB_BLK_HDR_SIZE + 1);
             },
             false);
       }},
      {"avail block's own address wrong", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         TKUINT32 ui32Blk = 0;
         if (!second(copy.layout().availList, &ui32Blk)) {
           return false;
         }
         // Both reports name the address the chain led to, not the altered one that stands in the
         // block.
         d->reports = {chainReport(COULD_NOT_SYNC_BLK, CORRUPT_LOCALE_AVAIL_LIST, ui32Blk),
                       chainReport(BAD_BLK_HDR_ADDR, CORRUPT_LOCALE_AVAIL_LIST, ui32Blk)};
         d->rcFinal = TK_ERR_DATA_ERROR;
         return copy.editBlock(ui32Blk, [](AmbBlockHdrTag *p) { p->ui32BlkAddr ^= 0x2000; });
       }},
      {"logical end of file off the block size", DbKind::Small, false,
       [](DbCopy &copy, Damage *d) {
         AMBX_DB_HDR hdr;
         if (!copy.readHeader(&hdr)) {
           return false;
         }
         // Offsets count in 4096-byte steps: only a larger block size can
         // be missed.
         if (copy.blockSize() <= 0x1000) {
           FAIL_MSG() << "needs blocks above 4096 bytes";
           return false;
         }
         // The open's header check refuses it before the check's walk.
         hdr.ui32LogicalEOF += 0x1000;
         d->rcOpen = DB_ERR_BAD_HDR_FIELD;
         d->rcFinal = DB_ERR_BAD_HDR_FIELD;
         return copy.writeHeader(hdr);
       }},
      {"header with a bad checksum", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         AMBX_DB_HDR hdr;
         if (!copy.readHeader(&hdr)) {
           return false;
         }
         hdr.ui32HdrCRC ^= 0x1111;
         d->rcOpen = DB_ERR_HDR_CHECKSUM;
         d->rcFinal = DB_ERR_HDR_CHECKSUM;
         // Writes the header with the checksum just altered; a renewed one would make the header
         // valid again.
         return copy.writeHeader(hdr, false);
       }},
  };
  return rows;
}

} // namespace check_test

// ---------------------------------------------------------------------------
// The reference
// ---------------------------------------------------------------------------

#include "ambrox/dom/nodecache.h"

namespace check_test {

namespace {

// Collects an export in memory.
class StringOStream : public IF_OStream {
public:
  RCODE write(const void *pvBuffer, TKUINT uiBytes, TKUINT *puiWritten) override {
    text.append(static_cast<const char *>(pvBuffer), uiBytes);
    if (puiWritten) {
      *puiWritten = uiBytes;
    }
    return TK_OK;
  }
  RCODE closeStream() override { return TK_OK; }
  std::string text;
};

// Lets unique_ptr hold one reference to a counted object and give it back through Release instead
// of delete.
template <typename T> struct Releaser {
  void operator()(T *p) const { p->Release(); }
};
using NodePtr = std::unique_ptr<IF_DOMNode, Releaser<IF_DOMNode>>;

// Records one node: ids, names and data type through the interface, then flags, value and
// attributes from the cached node behind it. It appends to pOut->attrs, so pOut must be fresh.
RCODE nodeRef(IF_Db *pDb, IF_DOMNode *pNode, NodeRef *pOut) {
  TRY(pNode->getNodeId(pDb, &pOut->ui64Id));
  TRY(pNode->getParentId(pDb, &pOut->ui64ParentId));
  pOut->iType = pNode->getNodeType();
  TRY(pNode->getNameId(pDb, &pOut->uiNameId));
  TRY(pNode->getPrefixId(pDb, &pOut->uiPrefixId));
  TRY(pNode->getMetaValue(pDb, &pOut->ui64MetaValue));
  TRY(pNode->getDataType(pDb, &pOut->uiDataType));
  TRY(pNode->getDataLength(pDb, &pOut->uiDataLength));
  F_CachedNode *pCached = static_cast<F_DOMNode *>(pNode)->m_pCachedNode;
  pOut->uiModeFlags = pCached->m_uiFlags & NODE_MODE_FLAGS_MASK;
  // A value that was left in the B-tree is not in memory, so value stays empty for it and
  // uiDataLength alone tells of it here.
  if (pCached->m_pucData && !(pCached->m_uiFlags & NODE_VALUE_IN_BTREE)) {
    pOut->value.assign(reinterpret_cast<const char *>(pCached->m_pucData),
                       static_cast<size_t>(pCached->m_nodeInfo.ui64DataLength));
  }
  for (TKUINT i = 0; i < pCached->m_uiAttrCount; i++) {
    F_AttrItem *pItem = pCached->m_ppAttrList[i];
    AttrRef a;
    a.uiNameId = pItem->m_uiNameId;
    a.uiPrefixId = pItem->m_uiPrefixId;
    a.uiModeFlags = pItem->m_uiFlags & NODE_MODE_FLAGS_MASK;
    // Takes the stored payload bytes by length, whatever the attribute's type, so a binary value
    // with zero bytes is kept whole.
    a.value.assign(reinterpret_cast<const char *>(pItem->getPayload()), pItem->m_uiPayloadLen);
    pOut->attrs.push_back(a);
  }
  return TK_OK;
}

// The document's nodes in document order (a stack of its own: documents
// may be deep).
RCODE walkDocument(IF_Db *pDb, IF_DOMNode *pRoot, std::vector<NodeRef> *pNodes) {
  // The stack releases what it holds, while the caller keeps its own reference to the root. This
  // one balances the two.
  pRoot->AddRef();
  std::vector<NodePtr> stack;
  stack.emplace_back(pRoot);
  while (!stack.empty()) {
    NodePtr node = std::move(stack.back());
    stack.pop_back();
    NodeRef ref;
    TRY(nodeRef(pDb, node.get(), &ref));
    pNodes->push_back(ref);
    // Children pushed last first, so that the first is walked next.
    std::vector<NodePtr> children;
    IF_DOMNode *pChild = nullptr;
    RCODE rc = node->getFirstChild(pDb, &pChild);
    while (rc == TK_OK) {
      // The child is owned before its sibling is asked for, so it is released even if that call
      // fails.
      children.emplace_back(pChild);
      IF_DOMNode *pNext = nullptr;
      rc = pChild->getNextSibling(pDb, &pNext);
      pChild = pNext;
    }
    // Not found is how a list of children ends, also for a node without any. Another code is a
    // real error and ends the walk.
    if (rc != DB_ERR_DOM_NOT_FOUND) {
      FAIL_MSG() << "walking node " << ref.ui64Id << ": 0x" << std::hex << rc;
      return rc;
    }
    // For children B and C, C is pushed first and B last. B is popped next, and its own children
    // come before C.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      stack.push_back(std::move(*it));
    }
  }
  return TK_OK;
}

// Stores the XML export and the node list of each document under its collection and id. An empty
// collection gives not found at once and counts as success.
RCODE readCollection(IF_Db *pDb, TKUINT uiColl, DbReference *pRef) {
  IF_DOMNode *pDoc = nullptr;
  RCODE rc = pDb->getFirstDocument(uiColl, &pDoc);
  while (rc == TK_OK) {
    NodePtr doc(pDoc);
    TKUINT64 ui64Id = 0;
    TRY(doc->getNodeId(pDb, &ui64Id));
    DocRef &ref = pRef->docs[{uiColl, ui64Id}];
    StringOStream out;
    TRY(pDb->exportXML(doc.get(), &out, AMBX_EXPORT_INDENT));
    ref.xml = out.text;
    TRY(walkDocument(pDb, doc.get(), &ref.nodes));
    // Cleared because doc already owns the old pointer. doc itself stays alive until the end of
    // this turn, as the next document is asked for through it.
    pDoc = nullptr;
    rc = doc->getNextDocument(pDb, &pDoc);
  }
  if (rc != DB_ERR_DOM_NOT_FOUND) {
    FAIL_MSG() << "documents of collection " << uiColl << ": 0x" << std::hex << rc;
    return rc;
  }
  return TK_OK;
}

// Collects definitions from the documents of the dictionary collection. Documents whose root has
// none of the four name ids tested below are passed over.
RCODE readDefinitions(IF_Db *pDb, DbReference *pRef) {
  IF_DOMNode *pDoc = nullptr;
  RCODE rc = pDb->getFirstDocument(AMBX_DICT_COLLECTION, &pDoc);
  while (rc == TK_OK) {
    NodePtr doc(pDoc);
    TKUINT uiKind = 0;
    TRY(doc->getNameId(pDb, &uiKind));
    if (uiKind == 0xFFFFFE00 || uiKind == 0xFFFFFE01 || uiKind == 0xFFFFFE06 ||
        uiKind == 0xFFFFFE07) {
      DefRef def;
      def.uiKind = uiKind;
      // Zeroed so that the buffer can be read as a string. A definition must have a name and a
      // number, and lacking either ends the reading with an error.
      TKBYTE szName[256] = {};
      TRY(doc->getAttributeValueUTF8(pDb, ATTR_NAME_TAG, szName, sizeof(szName), nullptr, nullptr));
      def.name = reinterpret_cast<const char *>(szName);
      TRY(doc->getAttributeValueUINT(pDb, ATTR_DICT_NUMBER_TAG, &def.uiNumber));
      TKBYTE szType[64] = {};
      const RCODE rcType =
          doc->getAttributeValueUTF8(pDb, ATTR_TYPE_TAG, szType, sizeof(szType), nullptr, nullptr);
      // The type is optional: when it is not found the buffer is still zero and def.type becomes
      // empty.
      if (rcType != TK_OK && rcType != DB_ERR_DOM_NOT_FOUND) {
        FAIL_MSG() << "type of definition " << def.name << ": 0x" << std::hex << rcType;
        return rcType;
      }
      def.type = reinterpret_cast<const char *>(szType);
      pRef->defs.insert(def);
    }
    pDoc = nullptr;
    rc = doc->getNextDocument(pDb, &pDoc);
  }
  return rc == DB_ERR_DOM_NOT_FOUND ? TK_OK : rc;
}

} // namespace

// Reads documents and definitions within one read transaction, so they all come from the same
// state of the database. On failure pRef may hold a part of the content.
RCODE readReference(const std::string &path, DbReference *pRef) {
  IF_Db *pDb = nullptr;
  RCODE rc = dbSystem()->dbOpen(path.c_str(), nullptr, nullptr, nullptr, false, &pDb);
  if (rc != TK_OK) {
    FAIL_MSG() << "opening " << path << ": 0x" << std::hex << rc;
    return rc;
  }
  // The data collection is put in by hand and the collections that getNextCollection gives are
  // added after it.
  std::vector<TKUINT> colls = {AMBX_DATA_COLLECTION};
  if ((rc = pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr)) == TK_OK) {
    F_Dict *pDict = static_cast<F_Db *>(pDb)->m_pDict;
    for (F_COLLECTION *pColl = pDict->getNextCollection(0, false); pColl;
         pColl = pDict->getNextCollection(pColl->lfInfo.uiLfNum, false)) {
      colls.push_back(pColl->lfInfo.uiLfNum);
    }
    for (TKUINT uiColl : colls) {
      if ((rc = readCollection(pDb, uiColl, pRef)) != TK_OK) {
        break;
      }
    }
    if (rc == TK_OK) {
      rc = readDefinitions(pDb, pRef);
    }
    // Reached on success and failure alike. The node pointers live inside the helpers above, so
    // they have been released by the time the transaction ends.
    pDb->transAbort();
  }
  pDb->Release();
  (void)dbSystem()->waitToClose(path.c_str());
  if (rc != TK_OK) {
    FAIL_MSG() << "reading the reference of " << path << ": 0x" << std::hex << rc;
  }
  return rc;
}

// Reads the reference from the healthy files themselves and keeps it for the process. Unlike in
// healthyDb, a failed read is not remembered, so the next call tries again.
const DbReference *healthyReference(DbKind eKind) {
  static DbReference *s_pRefs[4] = {};
  const int iKind = static_cast<int>(eKind);
  if (!s_pRefs[iKind]) {
    const HealthyDb *pHealthy = healthyDb(eKind);
    if (!pHealthy) {
      return nullptr;
    }
    DbReference *pRef = new DbReference;
    if (readReference(pHealthy->dir + "/" + pHealthy->dbName, pRef) != TK_OK) {
      delete pRef;
      return nullptr;
    }
    s_pRefs[iKind] = pRef;
  }
  return s_pRefs[iKind];
}

// Finds the documents that use a name id, as keys of collection and document id. bAttribute
// decides whether the id is compared with the names of attributes or of nodes, so the same number
// in the other role is no match. The set holds a document once, however often it uses the name.
std::set<std::pair<TKUINT, TKUINT64>> docsUsingName(const DbReference &ref, TKUINT uiNameId,
                                                    bool bAttribute) {
  std::set<std::pair<TKUINT, TKUINT64>> docs;
  for (const auto &doc : ref.docs) {
    for (const NodeRef &node : doc.second.nodes) {
      bool bUses = !bAttribute && node.uiNameId == uiNameId;
      for (const AttrRef &attr : node.attrs) {
        bUses = bUses || (bAttribute && attr.uiNameId == uiNameId);
      }
      if (bUses) {
        docs.insert(doc.first);
      }
    }
  }
  return docs;
}

} // namespace check_test
