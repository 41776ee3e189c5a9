// Fuzzes the reading of a logical-file header block into a dictionary
// version: any block image (the first input byte picks 4096 or 8192 bytes)
// gives 0 or TK_ERR_DATA_ERROR without reading past the block, and every
// logical file the block filled describes a record inside the block's used
// part with a root block.
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ambrox/dom/dict.h"
#include "ambrox/storage/block.h"

namespace {

F_Dict *g_pDict = nullptr;

// The version an open builds, with a user collection and a user index.
bool setUp() {
  if ((g_pDict = f_new F_Dict) == nullptr || g_pDict->allocNameTable() != TK_OK ||
      g_pDict->getNameTable()->addReservedDictTags() != TK_OK ||
      g_pDict->setupPredefined(0) != TK_OK) {
    abort();
  }
  F_COLLECTION *pColl = nullptr;
  IXD *pIxd = nullptr;
  if (g_pDict->allocCollection(&pColl) != TK_OK || g_pDict->allocIxd(&pIxd) != TK_OK) {
    abort();
  }
  pColl->lfInfo.uiLfNum = 7;
  pColl->lfInfo.eLfType = AMB_LF_COLLECTION;
  pIxd->indexNum = 5;
  pIxd->lfile.uiLfNum = 5;
  pIxd->lfile.eLfType = AMB_LF_INDEX;
  if (g_pDict->setCollectionItem(pColl) != TK_OK || g_pDict->setIndexItem(pIxd) != TK_OK) {
    abort();
  }
  return true;
}

void checkFilled(const LFILE *pLFile, TKUINT32 ui32BlkAddr, const AmbBlockHdrTag *pHdr,
                 TKUINT uiBlockSize) {
  if (pLFile->ui32BlkAddress != ui32BlkAddr) {
    return;
  }
  const LfhUsedPart used = lfhUsedPart(pHdr, uiBlockSize);
  if (pLFile->uiOffsetInBlk < AMB_LFH_FIRST_RECORD ||
      pLFile->uiOffsetInBlk + AMB_LFH_RECORD_SIZE > used.uiUsed || !pLFile->ui32RootBlkAddr ||
      (pLFile->eLfType != AMB_LF_COLLECTION && pLFile->eLfType != AMB_LF_INDEX)) {
    abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool bReady = setUp();
  (void)bReady;
  static TKUINT32 s_ui32Addr = 0;
  if (size == 0) {
    return 0;
  }
  const TKUINT uiBlockSize = (data[0] & 1) ? 8192 : 4096;
  // Exactly one block, so that an overrun shows under the sanitizers.
  std::vector<TKBYTE> img(uiBlockSize, 0);
  memcpy(img.data(), data + 1, size - 1 < uiBlockSize ? size - 1 : uiBlockSize);
  // Each input gets an address of its own, so that only what it filled is
  // checked.
  const TKUINT32 ui32Addr = ++s_ui32Addr;
  const RCODE rc = fdictReadLfhBlock(g_pDict, img.data(), uiBlockSize, ui32Addr);
  if (rc != TK_OK && rc != TK_ERR_DATA_ERROR) {
    abort();
  }
  const AmbBlockHdrTag *pHdr = reinterpret_cast<const AmbBlockHdrTag *>(img.data());
  for (TKUINT uiNum : {AMBX_DICT_COLLECTION, AMBX_DATA_COLLECTION, AMBX_MAINT_COLLECTION,
                       static_cast<TKUINT>(7)}) {
    F_COLLECTION *pColl = nullptr;
    if (g_pDict->getCollection(uiNum, &pColl, true) != TK_OK) {
      abort();
    }
    checkFilled(&pColl->lfInfo, ui32Addr, pHdr, uiBlockSize);
  }
  for (TKUINT uiNum : {AMBX_DICT_NAME_INDEX, AMBX_DICT_NUMBER_INDEX, static_cast<TKUINT>(5)}) {
    LFILE *pLFile = nullptr;
    if (g_pDict->getIndex(uiNum, &pLFile, nullptr, true) != TK_OK) {
      abort();
    }
    checkFilled(pLFile, ui32Addr, pHdr, uiBlockSize);
  }
  return 0;
}
