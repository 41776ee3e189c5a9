// Fuzzes the toolkit B-tree over crafted block images: whatever the images
// hold, searches, stepping, value reading, read positions, ordinals, the
// counts between two positions, the check and the down-link check return a
// status without a crash, a hang or a read outside a block.
//
// Input: byte 0 holds the options (bit 0: a tree with data; bit 1: with
// counts; bits 2-3: blocks of 512, 256, 128 or 128 bytes; bit 4: a
// comparator that reverses the byte order); byte 1 the length L of a
// search key (up to 40); then L key bytes; then up to eight block images,
// the first of them the root, at addresses 1 to 8 of a block manager (a
// short image is padded with zeros). Every block is its own heap buffer of
// exactly the block size.
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "umbo/umbo.h"

namespace {

class FuzzBlock : public IF_Block {
public:
  explicit FuzzBlock(TKUINT uiSize) : m_buf(uiSize, 0) {}
  std::vector<TKBYTE> m_buf;
};

// Hands out the crafted images; nothing new is made or freed (the fuzzer
// only reads).
class FuzzBlockMgr : public IF_BlockMgr {
public:
  explicit FuzzBlockMgr(TKUINT uiBlockSize) : m_uiBlockSize(uiBlockSize) {}
  ~FuzzBlockMgr() override {
    for (auto &entry : m_blocks) {
      entry.second->Release();
    }
  }
  void add(TKUINT32 ui32Addr, const uint8_t *pucData, size_t uiLen) {
    FuzzBlock *pBlock = new FuzzBlock(m_uiBlockSize);
    memcpy(pBlock->m_buf.data(), pucData, uiLen < m_uiBlockSize ? uiLen : m_uiBlockSize);
    m_blocks[ui32Addr] = pBlock;
  }
  TKUINT getBlockSize() override { return m_uiBlockSize; }
  RCODE getBlock(TKUINT32 ui32Addr, IF_Block **ppBlock, TKBYTE **ppucBlk) override {
    auto it = m_blocks.find(ui32Addr);
    if (it == m_blocks.end()) {
      return TK_ERR_NOT_FOUND;
    }
    it->second->AddRef();
    *ppBlock = it->second;
    *ppucBlk = it->second->m_buf.data();
    return TK_OK;
  }
  RCODE createBlock(IF_Block **, TKBYTE **, TKUINT32 *) override { return TK_ERR_MEM; }
  RCODE freeBlock(IF_Block **ppBlock, TKBYTE **ppucBlk) override {
    if (*ppBlock) {
      (*ppBlock)->Release();
    }
    *ppBlock = nullptr;
    *ppucBlk = nullptr;
    return TK_OK;
  }
  RCODE prepareForUpdate(IF_Block **, TKBYTE **) override { return TK_OK; }

private:
  TKUINT m_uiBlockSize;
  std::map<TKUINT32, FuzzBlock *> m_blocks;
};

class ReverseCompare : public IF_ResultSetCompare {
public:
  RCODE compare(const void *pv1, TKUINT ui1, const void *pv2, TKUINT ui2, TKINT *piCmp) override {
    *piCmp = -btCompareBytes(pv1, ui1, pv2, ui2);
    return TK_OK;
  }
};

// Reads some of the current value, moves the read position about, and
// steps a few keys each way.
void exercise(F_ToolkitBtree *pTree, TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiDataLen) {
  TKBYTE buf[97];
  TKUINT uiGot = 0;
  TKUINT uiPos = 0;
  for (int i = 0; i < 40 && pTree->btGetEntry(pucKey, uiKeyLen, buf, sizeof(buf), &uiGot) == TK_OK;
       i++) {
  }
  for (TKUINT uiTo : {TKUINT(0), uiDataLen / 2, uiDataLen ? uiDataLen - 1 : 0, uiDataLen}) {
    if (pTree->btSetReadPosition(pucKey, uiKeyLen, uiTo) == TK_OK) {
      (void)pTree->btGetEntry(pucKey, uiKeyLen, buf, sizeof(buf), &uiGot);
      (void)pTree->btGetReadPosition(&uiPos);
    }
  }
  (void)pTree->btRewind();
  (void)pTree->btGetEntry(pucKey, uiKeyLen, buf, sizeof(buf), &uiGot);
  (void)pTree->btGetPosition(&uiPos);
  TKUINT uiLen = uiKeyLen;
  for (int i = 0; i < 12; i++) {
    if (pTree->btNextEntry(pucKey, BT_MAX_KEY_SIZE, &uiLen, &uiDataLen, nullptr, nullptr) !=
        TK_OK) {
      break;
    }
    (void)pTree->btGetEntry(pucKey, uiLen, buf, sizeof(buf), &uiGot);
    (void)pTree->btGetPosition(&uiPos);
  }
  for (int i = 0; i < 12; i++) {
    if (pTree->btPrevEntry(pucKey, BT_MAX_KEY_SIZE, &uiLen, &uiDataLen, nullptr, nullptr) !=
        TK_OK) {
      break;
    }
    (void)pTree->btGetEntry(pucKey, uiLen, buf, sizeof(buf), &uiGot);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  // An exact-size copy: a read past the input is a read past a heap block.
  std::vector<uint8_t> input(data, data + size);
  const uint8_t ucOptions = input[0];
  const TKUINT uiKeyLen = input[1] % 41;
  static const TKUINT kSizes[] = {512, 256, 128, 128};
  const TKUINT uiBlk = kSizes[(ucOptions >> 2) & 3];
  size_t uiPos = 2;
  std::vector<TKBYTE> searchKey(input.begin() + uiPos,
                                input.begin() + std::min(size, uiPos + uiKeyLen));
  uiPos += searchKey.size();
  FuzzBlockMgr *pMgr = new FuzzBlockMgr(uiBlk);
  TKUINT32 ui32Images = 0;
  for (; uiPos < size && ui32Images < 8; uiPos += uiBlk) {
    pMgr->add(++ui32Images, input.data() + uiPos, std::min<size_t>(uiBlk, size - uiPos));
  }
  IF_BTree *pIf = nullptr;
  IF_BTree *pIf2 = nullptr;
  ReverseCompare *pCmp = (ucOptions & 0x10) ? new ReverseCompare : nullptr;
  if (ui32Images && AmbAllocBTree(pMgr, &pIf) == TK_OK && AmbAllocBTree(pMgr, &pIf2) == TK_OK) {
    F_ToolkitBtree *pTree = static_cast<F_ToolkitBtree *>(pIf);
    F_ToolkitBtree *pOther = static_cast<F_ToolkitBtree *>(pIf2);
    const TKUINT bData = ucOptions & 1;
    const TKUINT bCounts = (ucOptions >> 1) & 1;
    if (pTree->btOpen(1, bCounts, bData, pCmp) == TK_OK &&
        pOther->btOpen(1, bCounts, bData, pCmp) == TK_OK) {
      BTREE_ERR_STRUCT err;
      (void)pTree->btCheck(&err);
      (void)pTree->checkDownLinks();
      TKUINT32 ui32Chains[BT_MAX_LEVELS];
      TKUINT uiLevels = 0;
      (void)pTree->btGetBlockChains(ui32Chains, &uiLevels);
      std::vector<TKBYTE> key(BT_MAX_KEY_SIZE);
      for (TKUINT uiMatch : {MATCH_FIRST, MATCH_LAST, MATCH_INCL, MATCH_EXCL, MATCH_EXACT}) {
        if (!searchKey.empty()) {
          memcpy(key.data(), searchKey.data(), searchKey.size());
        }
        TKUINT uiLen = static_cast<TKUINT>(searchKey.size());
        TKUINT uiDataLen = 0;
        TKUINT uiOrdinal = 0;
        TKUINT32 ui32Hint = static_cast<TKUINT32>(uiMatch & 7);
        TKUINT uiIndex = searchKey.empty() ? 0 : searchKey[0] % 8;
        RCODE rc = pTree->btLocateEntry(key.data(), key.size(), &uiLen, uiMatch, &uiOrdinal,
                                        &uiDataLen, &ui32Hint, &uiIndex);
        if (rc == TK_OK || rc == TK_ERR_EOF) {
          exercise(pTree, key.data(), uiLen, uiDataLen);
        }
      }
      // Ordinals, and the keys between two positions.
      for (TKUINT uiOrdinal : {0u, 1u, 5u, 40u}) {
        TKUINT uiLen = 0;
        if (pTree->btPositionTo(uiOrdinal, key.data(), key.size(), &uiLen) == TK_OK) {
          exercise(pTree, key.data(), uiLen, 0);
        }
      }
      TKUINT uiLen = 0;
      TKUINT uiDataLen = 0;
      std::vector<TKBYTE> key2(BT_MAX_KEY_SIZE);
      TKUINT uiLen2 = 0;
      if (pTree->btFirstEntry(key.data(), key.size(), &uiLen, &uiDataLen, nullptr, nullptr) ==
              TK_OK &&
          pOther->btLastEntry(key2.data(), key2.size(), &uiLen2, &uiDataLen, nullptr, nullptr) ==
              TK_OK) {
        TKUINT uiBlocks = 0;
        TKUINT uiKeys = 0;
        bool bEstimated = false;
        (void)pTree->computeCounts(pTree->btGetPathLevel(), pOther->btGetPathLevel(), &uiBlocks,
                                   &uiKeys, &bEstimated, uiBlk * 3 / 4);
      }
    }
  }
  if (pIf2) {
    pIf2->Release();
  }
  if (pIf) {
    pIf->Release();
  }
  if (pCmp) {
    pCmp->Release();
  }
  pMgr->Release();
  return 0;
}
