/*
 * Drives the tree's write path inside a real database and reads the result back for checking. One
 * tree object makes the changes, while scan, read and check each open a short-lived second one on
 * the same handle and so see uncommitted changes too. An update transaction is kept running from
 * setUp on: commit and rollBack end it, begin another and reopen the tree. The level and free-list
 * walks go through image(), which copies blocks as the handle sees them. setUp must succeed before
 * the other helpers are used.
 */
#include "support/btwrite_env.h"

#include <stdio.h>
#include <string.h>

namespace storage_test {

namespace {

const TKBYTE *bytes(const std::string &s) {
  return reinterpret_cast<const TKBYTE *>(s.data());
}
TKUINT len(const std::string &s) {
  return static_cast<TKUINT>(s.size());
}

} // namespace

// The tree is closed before the transaction is aborted and the handle released, because it works
// through that handle. The null checks cover a setUp that failed halfway.
BtWriteEnv::~BtWriteEnv() {
  if (m_pBt) {
    m_pBt->btClose();
    m_pBt->Release();
  }
  if (m_pDb) {
    if (m_pDb->getTransType() != AMBX_NO_TRANS) {
      (void)m_pDb->transAbort();
    }
    m_pDb->Release();
  }
}

// The tree is created in the transaction that is left running, so a test that wants to roll back
// to an empty tree must commit first.
RCODE BtWriteEnv::setUp(TKUINT uiBlockSize, bool bCounts, bool bData, bool bIndex) {
  m_uiBlk = uiBlockSize;
  m_bCounts = bCounts;
  m_bData = bData;
  RCODE rc = m_fx.setUp();
  if (rc != TK_OK) {
    return rc;
  }
  AMBX_CREATE_OPTS opts{};
  opts.uiBlockSize = uiBlockSize;
  IF_Db *pDb = nullptr;
  if ((rc = m_fx.dbSystem()->dbCreate((m_fx.dir() + "/bt.db").c_str(), nullptr, nullptr, nullptr,
                                      nullptr, &opts, &pDb)) != TK_OK) {
    return rc;
  }
  // Stored before any later step can fail, so the destructor releases the handle on each error
  // path.
  m_pDb = static_cast<F_Db *>(pDb);
  if ((rc = begin()) != TK_OK) {
    return rc;
  }
  if ((rc = m_pDb->m_pDatabase->lFileCreate(m_pDb, &m_lf, nullptr, 100,
                                            bIndex ? AMB_LF_INDEX : AMB_LF_COLLECTION, bCounts,
                                            bData, 0)) != TK_OK) {
    return rc;
  }
  if (!(m_pBt = new F_Btree)) {
    return TK_ERR_MEM;
  }
  return m_pBt->btOpen(m_pDb, &m_lf, bCounts, bData);
}

RCODE BtWriteEnv::begin() {
  return m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr);
}

RCODE BtWriteEnv::commit() {
  return endTrans(true);
}

RCODE BtWriteEnv::rollBack() {
  return endTrans(false);
}

// The tree is closed across the change of transaction. The next transaction is begun even if
// ending the old one failed, but the first error is the one returned, and after an error the tree
// stays closed.
RCODE BtWriteEnv::endTrans(bool bCommit) {
  m_pBt->btClose();
  RCODE rc = bCommit ? m_pDb->transCommit() : m_pDb->transAbort();
  RCODE rc2 = begin();
  if (rc == TK_OK) {
    rc = rc2;
  }
  if (rc == TK_OK) {
    rc = m_pBt->btOpen(m_pDb, &m_lf, m_bCounts, m_bData);
  }
  return rc;
}

RCODE BtWriteEnv::insert(const std::string &key, const std::string &value, Place *pPlace) {
  return m_pBt->btInsertEntry(bytes(key), len(key), bytes(value), len(value), true, true,
                              pPlace ? &pPlace->ui32Blk : nullptr,
                              pPlace ? &pPlace->uiIndex : nullptr);
}

RCODE BtWriteEnv::replace(const std::string &key, const std::string &value, bool bTruncate,
                          Place *pPlace) {
  return m_pBt->btReplaceEntry(bytes(key), len(key), bytes(value), len(value), true, true,
                               bTruncate, pPlace ? &pPlace->ui32Blk : nullptr,
                               pPlace ? &pPlace->uiIndex : nullptr);
}

RCODE BtWriteEnv::remove(const std::string &key) {
  return m_pBt->btRemoveEntry(bytes(key), len(key));
}

// On success the caller must close and release the reader; on failure it is already released and
// *ppReader is not set.
RCODE BtWriteEnv::openReader(F_Btree **ppReader) {
  F_Btree *pReader = new F_Btree;
  if (!pReader) {
    return TK_ERR_MEM;
  }
  RCODE rc = pReader->btOpen(m_pDb, &m_lf, m_bCounts, m_bData);
  if (rc != TK_OK) {
    pReader->Release();
    return rc;
  }
  *ppReader = pReader;
  return TK_OK;
}

// Collects the value in chunks of at most 4000 bytes until TK_ERR_EOF, which it turns into TK_OK.
// The reader must already stand on the key.
static RCODE readAll(F_Btree *pReader, const TKBYTE *pucKey, TKUINT uiKeyLen, std::string *pOut) {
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

// Walks from the first entry to the end of the tree. Since readAll does not return TK_ERR_EOF,
// that code can only come from btFirstEntry or btNextEntry here and means a normal end.
RCODE BtWriteEnv::scan(std::map<std::string, std::string> *pOut) {
  pOut->clear();
  F_Btree *pReader = nullptr;
  RCODE rc = openReader(&pReader);
  if (rc != TK_OK) {
    return rc;
  }
  TKBYTE ucKey[BT_MAX_KEY_SIZE];
  TKUINT uiKeyLen = 0;
  rc = pReader->btFirstEntry(ucKey, sizeof(ucKey), &uiKeyLen);
  while (rc == TK_OK) {
    std::string value;
    // In a tree without data the read is skipped, rc stays TK_OK and the key maps to an empty
    // string.
    if (m_bData && (rc = readAll(pReader, ucKey, uiKeyLen, &value)) != TK_OK) {
      fprintf(stderr, "reading %.8s failed: %X\n", reinterpret_cast<const char *>(ucKey),
              static_cast<unsigned>(rc));
      break;
    }
    (*pOut)[std::string(reinterpret_cast<const char *>(ucKey), uiKeyLen)] = value;
    rc = pReader->btNextEntry(ucKey, sizeof(ucKey), &uiKeyLen);
  }
  pReader->btClose();
  pReader->Release();
  return rc == TK_ERR_EOF ? TK_OK : rc;
}

// A key that is not found returns the locate error and leaves *pValue untouched.
RCODE BtWriteEnv::read(const std::string &key, std::string *pValue) {
  F_Btree *pReader = nullptr;
  RCODE rc = openReader(&pReader);
  if (rc != TK_OK) {
    return rc;
  }
  TKBYTE ucKey[BT_MAX_KEY_SIZE];
  // btLocateEntry takes a writable key buffer and length, so the key is copied; it must not exceed
  // BT_MAX_KEY_SIZE.
  memcpy(ucKey, key.data(), key.size());
  TKUINT uiKeyLen = len(key);
  rc = pReader->btLocateEntry(ucKey, sizeof(ucKey), &uiKeyLen, MATCH_EXACT);
  if (rc == TK_OK) {
    rc = readAll(pReader, ucKey, uiKeyLen, pValue);
  }
  pReader->btClose();
  pReader->Release();
  return rc;
}

// The down links are checked only once btCheck has passed; the first finding goes to stderr and
// its code is returned.
RCODE BtWriteEnv::check() {
  F_Btree *pReader = nullptr;
  RCODE rc = openReader(&pReader);
  if (rc != TK_OK) {
    return rc;
  }
  BTREE_ERR_STRUCT err;
  memset(&err, 0, sizeof(err));
  rc = pReader->btCheck(&err);
  if (rc != TK_OK) {
    fprintf(stderr, "btCheck finding %u at %X: %s\n", static_cast<unsigned>(err.ui32Type),
            static_cast<unsigned>(err.ui64BlkAddr), err.szMsg);
  } else if ((rc = pReader->checkDownLinks()) != TK_OK) {
    fprintf(stderr, "down links broken\n");
  }
  pReader->btClose();
  pReader->Release();
  return rc;
}

// Copies the block so that the cache reference can be given back at once. An unreadable block
// yields zeros, whose next link and key count of 0 end the walks in levels() and freeList().
std::vector<TKBYTE> BtWriteEnv::image(TKUINT32 ui32Addr) {
  F_CachedBlock *p = nullptr;
  RCODE rc = m_pDb->m_pDatabase->getBlock(m_pDb, &m_lf, ui32Addr, nullptr, &p);
  if (rc != TK_OK) {
    fprintf(stderr, "block %X unreadable: %X\n", static_cast<unsigned>(ui32Addr),
            static_cast<unsigned>(rc));
    return std::vector<TKBYTE>(m_uiBlk, 0);
  }
  std::vector<TKBYTE> out(p->getBlockPtr(), p->getBlockPtr() + m_uiBlk);
  ScaReleaseCache(p, false);
  return out;
}

// Follows the next links across a level, then goes down through the first entry of its leftmost
// block. The limits on levels and chain length make the walk end even if damaged links form a
// loop.
std::vector<std::vector<TKUINT32>> BtWriteEnv::levels() {
  std::vector<std::vector<TKUINT32>> out;
  TKUINT32 ui32Level = m_lf.ui32RootBlkAddr;
  while (ui32Level && out.size() < BT_MAX_LEVELS) {
    std::vector<TKUINT32> chain;
    TKUINT32 ui32Next = 0;
    for (TKUINT32 a = ui32Level; a && chain.size() < 100000; a = imgNext(image(a))) {
      chain.push_back(a);
    }
    std::vector<TKBYTE> first = image(ui32Level);
    // A leaf, or a block without entries, has no child to follow, so ui32Next stays 0 and the
    // descent stops.
    if (!btIsLeafType(btBlkType(first.data())) && imgKeyCount(first)) {
      ui32Next = btChildBlkAddr(btEntryPtr(first.data(), 0));
    }
    out.push_back(chain);
    ui32Level = ui32Next;
  }
  return out;
}

// Starts from the list head held in the handle, so it shows the running transaction's view.
std::vector<TKUINT32> BtWriteEnv::freeList() {
  std::vector<TKUINT32> out;
  for (TKUINT32 a = m_pDb->m_ui32FirstAvailBlkAddr; a && out.size() < 100000;
       a = imgNext(image(a))) {
    out.push_back(a);
  }
  return out;
}

TKUINT BtWriteEnv::freeCount() {
  return static_cast<TKUINT>(freeList().size());
}

// Returns a copy, so the key outlives the image.
std::string imgKey(const std::vector<TKBYTE> &b, TKUINT uiIndex) {
  const TKBYTE *pucKey = nullptr;
  TKUINT uiLen = btEntryKeyLength(btEntryPtr(b.data(), uiIndex), btBlkType(b.data()), &pucKey);
  return std::string(reinterpret_cast<const char *>(pucKey), uiLen);
}

TKBYTE imgFlags(const std::vector<TKBYTE> &b, TKUINT uiIndex) {
  return btEntryPtr(b.data(), uiIndex)[0];
}

TKUINT imgDataLen(const std::vector<TKBYTE> &b, TKUINT uiIndex, TKUINT *puiOverall) {
  return btGetEntryDataLength(btEntryPtr(b.data(), uiIndex), nullptr, puiOverall, nullptr);
}

// The pointer leads into b, so the image must be kept in a variable while the data is used; a
// temporary from image() would be gone.
const TKBYTE *imgData(const std::vector<TKBYTE> &b, TKUINT uiIndex) {
  const TKBYTE *puc = nullptr;
  btGetEntryDataLength(btEntryPtr(b.data(), uiIndex), &puc, nullptr, nullptr);
  return puc;
}

} // namespace storage_test
