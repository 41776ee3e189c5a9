// Fuzzes a B-tree made of crafted block images: whatever the images hold,
// search, stepping, value reading, positions, the check and the down-link
// check return a status without a crash and never read outside an image.
//
// Input: byte 0 holds the options (bit 0: a tree with data; bit 1: with
// counts; bit 2: an index); then up to three 4096-byte block images, the
// first being the root, written at file 1 blocks 1 to 3 (a short image is
// padded with zeros). Each image gets its own address, transaction id 1,
// no prior image and a valid checksum when its bytes-available field allows
// one, so that the cache hands it to the tree.
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ambrox/ambrosys.h"
#include "ambrox/db/db.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/fileset.h"

namespace {

constexpr TKUINT kBlk = 4096;
constexpr TKUINT kImages = 3;
// Without synchronous writes: the images are rewritten for every input.
constexpr TKUINT kOpenFlags = TK_OPEN_READ_WRITE | TK_OPEN_SHARED_USE;

struct Env {
  IF_DbSystem *pSys = nullptr;
  F_Database *pDatabase = nullptr;
  F_Db *pDb = nullptr;
  std::string dir;
};

std::string *g_pDir = nullptr;

void removeDir() {
  std::error_code ec;
  std::filesystem::remove_all(*g_pDir, ec);
}

Env *setUp() {
  Env *pEnv = new Env;
  if (AmbAllocDbSystem(&pEnv->pSys) != TK_OK) {
    abort();
  }
  char szDir[] = "/tmp/ambrox-fuzz-bt-XXXXXX";
  if (!mkdtemp(szDir)) {
    abort();
  }
  pEnv->dir = szDir;
  g_pDir = new std::string(szDir);
  atexit(removeDir);
  std::string path = pEnv->dir + "/bt.db";

  AMBX_CREATE_OPTS opts{};
  opts.uiBlockSize = kBlk;
  AMBX_DB_HDR hdr{};
  ambInitDbHdr(&opts, true, false, &hdr);
  pEnv->pDatabase = new F_Database(false, kBlk);
  if (!pEnv->pDatabase || pEnv->pDatabase->setup() != TK_OK) {
    abort();
  }
  pEnv->pDatabase->m_uiMaxFileSize = hdr.ui32MaxFileSize;
  pEnv->pDatabase->m_lastCommittedDbHdr = hdr;
  pEnv->pDatabase->m_checkpointDbHdr = hdr;
  pEnv->pDatabase->m_uncommittedDbHdr = hdr;
  if (f_alloc(path.size() + 1, &pEnv->pDatabase->m_pszDbPath) != TK_OK) {
    abort();
  }
  memcpy(pEnv->pDatabase->m_pszDbPath, path.c_str(), path.size() + 1);

  F_SuperFileClient *pClient = new F_SuperFileClient;
  F_SuperFileHdl *pSFile = new F_SuperFileHdl;
  pEnv->pDb = new F_Db(pEnv->pDatabase);
  if (!pClient || !pSFile || !pEnv->pDb || pEnv->pDb->setup() != TK_OK ||
      pClient->setup(path.c_str(), nullptr, hdr.ui32MaxFileSize) != TK_OK ||
      pSFile->setup(pClient, nullptr, kOpenFlags, kOpenFlags) != TK_OK) {
    abort();
  }
  pClient->Release();
  pEnv->pDb->m_pSFileHdl = pSFile;
  pEnv->pDatabase->m_pFirstDb = pEnv->pDb;
  pEnv->pDb->m_eTransType = AMBX_READ_TRANS;
  pEnv->pDb->m_ui64CurrTransID = 1;
  pEnv->pDb->m_ui32LogicalEOF = ambBlockAddress(1, (kImages + 1) * kBlk);
  pEnv->pDb->m_ui32TransEOF = pEnv->pDb->m_ui32LogicalEOF;
  return pEnv;
}

void exercise(F_Btree *bt, bool bCounts, const TKBYTE *pucProbe, TKUINT uiProbeLen) {
  TKBYTE key[BT_MAX_KEY_SIZE + 8];
  TKBYTE data[700];
  TKUINT uiLen, uiRead, uiPos;
  for (TKUINT uiMatch : {MATCH_FIRST, MATCH_LAST, MATCH_INCL, MATCH_EXCL, MATCH_EXACT}) {
    memcpy(key, pucProbe, uiProbeLen);
    uiLen = uiProbeLen;
    TKUINT32 ui32Hint = uiMatch == MATCH_INCL ? ambBlockAddress(1, 2 * kBlk) : 0;
    TKUINT uiHintIndex = 1;
    if (bt->btLocateEntry(key, sizeof(key), &uiLen, uiMatch, &uiPos, nullptr, &ui32Hint,
                          &uiHintIndex) != TK_OK) {
      continue;
    }
    if (uiMatch == MATCH_EXACT) {
      uiLen = uiProbeLen;
    }
    for (int i = 0; i < 20; i++) {
      if (bt->btGetEntry(key, sizeof(key), uiLen, i & 1 ? nullptr : data, sizeof(data), &uiRead) !=
          TK_OK) {
        break;
      }
    }
    (void)bt->btSetReadPosition(key, uiLen, 1);
    (void)bt->btGetReadPosition(key, uiLen, &uiPos);
    (void)bt->btRewind(key, sizeof(key), &uiLen);
    if (bCounts) {
      (void)bt->btGetPosition(key, uiLen, &uiPos);
    }
    for (int i = 0; i < 8; i++) {
      if (bt->btNextEntry(key, sizeof(key), &uiLen) != TK_OK) {
        break;
      }
    }
    for (int i = 0; i < 8; i++) {
      if (bt->btPrevEntry(key, sizeof(key), &uiLen) != TK_OK) {
        break;
      }
    }
  }
  if (bCounts) {
    for (TKUINT uiAt = 0; uiAt < 6; uiAt++) {
      (void)bt->btPositionTo(uiAt, key, sizeof(key), &uiLen);
    }
  }
  BTREE_ERR_STRUCT err;
  (void)bt->btCheck(&err);
  (void)bt->checkDownLinks();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Env *pEnv = setUp();
  if (size == 0) {
    return 0;
  }
  const bool bData = (data[0] & 1) != 0;
  const bool bCounts = (data[0] & 2) != 0;
  const bool bIndex = (data[0] & 4) != 0;
  pEnv->pDatabase->freeBlockCache();
  std::vector<TKBYTE> imgs(kImages * kBlk, 0);
  for (TKUINT i = 0; i < kImages; i++) {
    size_t uiFrom = 1 + i * kBlk;
    TKBYTE *pImg = imgs.data() + i * kBlk;
    if (uiFrom < size) {
      memcpy(pImg, data + uiFrom, std::min<size_t>(kBlk, size - uiFrom));
    }
    AmbBlockHdrTag *pHdr = reinterpret_cast<AmbBlockHdrTag *>(pImg);
    pHdr->ui32BlkAddr = ambBlockAddress(1, (i + 1) * kBlk);
    pHdr->ui32PriorBlkImgAddr = 0;
    pHdr->ui64TransID = 1;
    pHdr->ui8BlkFlags = static_cast<TKBYTE>((pHdr->ui8BlkFlags | BLK_FLAG_NATIVE_ORDER) &
                                            ~(BLK_FLAG_ENCRYPTED | BLK_FLAG_BEFORE_IMAGE));
    (void)ambPrepareBlockToWrite(kBlk, pHdr);
  }
  TKUINT uiWritten;
  if (pEnv->pDb->m_pSFileHdl->writeBlock(ambBlockAddress(1, kBlk), kImages * kBlk, imgs.data(),
                                         &uiWritten) != TK_OK) {
    abort();
  }

  std::vector<TKBYTE> root(data + 1, data + std::min<size_t>(size, 1 + kBlk));
  root.resize(kBlk, 0);
  LFILE lf{};
  lf.ui32RootBlkAddr = ambBlockAddress(1, kBlk);
  lf.uiLfNum = btLfNum(root.data());
  lf.eLfType = bIndex ? AMB_LF_INDEX : AMB_LF_COLLECTION;
  F_Btree *bt = f_new F_Btree;
  if (!bt) {
    abort();
  }
  if (bt->btOpen(pEnv->pDb, &lf, bCounts, bData) == TK_OK) {
    // Probe keys: the first entry's key bytes as the image claims them, and
    // a short fixed one.
    TKUINT uiOff = btGetU16(root.data() + AMB_BTREE_BLK_HDR_SIZE) % kBlk;
    TKUINT uiProbe = std::min<TKUINT>(kBlk - uiOff, 12);
    exercise(bt, bCounts, root.data() + uiOff, uiProbe);
    exercise(bt, bCounts, reinterpret_cast<const TKBYTE *>("k00001"), 6);
  }
  bt->Release();
  return 0;
}
