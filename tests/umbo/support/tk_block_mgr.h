// Test support for the toolkit B-tree: a block manager that keeps account
// of every block it makes, can hand back a fresh buffer when a block is
// made writable, and can fail a chosen call; and an independent walker
// that reads a tree's blocks by the stored format alone.
#ifndef TESTS_UMBO_SUPPORT_TK_BLOCK_MGR_H
#define TESTS_UMBO_SUPPORT_TK_BLOCK_MGR_H

#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "umbo/umbo.h"

namespace tk_test {

class TestBlock : public IF_Block {
public:
  TestBlock(TKUINT uiSize, TKUINT32 ui32Addr) : m_buf(uiSize), m_ui32Addr(ui32Addr) {}
  std::vector<TKBYTE> m_buf;
  TKUINT32 m_ui32Addr;
};

// Bytes 12-27 of every block the manager makes hold this pattern: the tree
// never reads or writes them.
inline TKBYTE reservedByte(TKUINT32 ui32Addr, TKUINT uiOffset) {
  return static_cast<TKBYTE>(0x5A ^ ui32Addr ^ (uiOffset * 7));
}

class TestBlockMgr : public IF_BlockMgr {
public:
  explicit TestBlockMgr(TKUINT uiBlockSize) : m_uiBlockSize(uiBlockSize) {}
  ~TestBlockMgr() override {
    for (auto &entry : m_table) {
      entry.second->Release();
    }
  }

  TKUINT getBlockSize() override { return m_uiBlockSize; }

  RCODE getBlock(TKUINT32 ui32BlkAddr, IF_Block **ppBlock, TKBYTE **ppucBlk) override {
    m_uiGets++;
    if (m_uiFailGetAt && m_uiGets == m_uiFailGetAt) {
      return m_rcFail;
    }
    auto it = m_table.find(ui32BlkAddr);
    if (it == m_table.end()) {
      return TK_ERR_NOT_FOUND;
    }
    it->second->AddRef();
    *ppBlock = it->second;
    *ppucBlk = it->second->m_buf.data();
    return TK_OK;
  }

  RCODE createBlock(IF_Block **ppBlock, TKBYTE **ppucBlk, TKUINT32 *pui32BlkAddr) override {
    m_uiCreates++;
    if (m_uiFailCreateAt && m_uiCreates == m_uiFailCreateAt) {
      return TK_ERR_MEM;
    }
    TKUINT32 ui32Addr = m_ui32Next++;
    TestBlock *pBlock = new TestBlock(m_uiBlockSize, ui32Addr);
    // Only byte 30 is defined; the rest holds junk the tree must not read.
    memset(pBlock->m_buf.data(), 0xA5, m_uiBlockSize);
    pBlock->m_buf[30] = 0;
    for (TKUINT uiOff = 12; uiOff < 28; uiOff++) {
      pBlock->m_buf[uiOff] = reservedByte(ui32Addr, uiOff);
    }
    m_table[ui32Addr] = pBlock;
    m_made.push_back(ui32Addr);
    pBlock->AddRef();
    *ppBlock = pBlock;
    *ppucBlk = pBlock->m_buf.data();
    *pui32BlkAddr = ui32Addr;
    return TK_OK;
  }

  RCODE freeBlock(IF_Block **ppBlock, TKBYTE **ppucBlk) override {
    if (*ppBlock) {
      TKUINT32 ui32Addr = static_cast<TestBlock *>(*ppBlock)->m_ui32Addr;
      if (!m_freed.insert(ui32Addr).second) {
        m_uiDoubleFrees++;
      }
      (*ppBlock)->Release();
    }
    *ppBlock = nullptr;
    *ppucBlk = nullptr;
    return TK_OK;
  }

  // With copy-on-prepare, a block that only the caller holds moves to a
  // new handle and buffer holding the same bytes.
  RCODE prepareForUpdate(IF_Block **ppBlock, TKBYTE **ppucBlk) override {
    m_uiPrepares++;
    if (m_uiFailPrepareAt && m_uiPrepares == m_uiFailPrepareAt) {
      return m_rcFail;
    }
    TestBlock *pOld = static_cast<TestBlock *>(*ppBlock);
    if (m_bCopyOnPrepare && pOld->getRefCount() == 2) {
      TestBlock *pNew = new TestBlock(m_uiBlockSize, pOld->m_ui32Addr);
      pNew->m_buf = pOld->m_buf;
      // Stale bytes in the old buffer show up if anyone writes there.
      memset(pOld->m_buf.data(), 0xEE, m_uiBlockSize);
      m_table[pOld->m_ui32Addr] = pNew;
      pOld->Release(); // the table's
      pOld->Release(); // the caller's, handed over
      pNew->AddRef();
      *ppBlock = pNew;
      *ppucBlk = pNew->m_buf.data();
      m_uiSwaps++;
    }
    return TK_OK;
  }

  // The current bytes of a block (null when the manager never made it).
  TKBYTE *raw(TKUINT32 ui32Addr) {
    auto it = m_table.find(ui32Addr);
    return it == m_table.end() ? nullptr : it->second->m_buf.data();
  }
  // Makes a block with the given image (the caller's crafted bytes).
  TKUINT32 addImage(const std::vector<TKBYTE> &image) {
    IF_Block *pBlock;
    TKBYTE *pucBlk;
    TKUINT32 ui32Addr;
    createBlock(&pBlock, &pucBlk, &ui32Addr);
    memcpy(pucBlk, image.data(), image.size() < m_uiBlockSize ? image.size() : m_uiBlockSize);
    pBlock->Release();
    return ui32Addr;
  }
  // Blocks held by callers besides the table: 0 between tree calls.
  TKUINT heldBlocks() const {
    TKUINT uiHeld = 0;
    for (const auto &entry : m_table) {
      uiHeld += static_cast<TKUINT>(entry.second->getRefCount() - 1);
    }
    return uiHeld;
  }

  const std::vector<TKUINT32> &made() const { return m_made; }
  const std::set<TKUINT32> &freed() const { return m_freed; }

  TKUINT m_uiBlockSize;
  TKUINT32 m_ui32Next = 1;
  std::map<TKUINT32, TestBlock *> m_table;
  std::vector<TKUINT32> m_made;
  std::set<TKUINT32> m_freed;
  bool m_bCopyOnPrepare = false;
  TKUINT m_uiGets = 0;
  TKUINT m_uiCreates = 0;
  TKUINT m_uiPrepares = 0;
  TKUINT m_uiSwaps = 0;
  TKUINT m_uiDoubleFrees = 0;
  // A call number (counted from construction) that fails; 0 for none.
  TKUINT m_uiFailGetAt = 0;
  TKUINT m_uiFailCreateAt = 0;
  TKUINT m_uiFailPrepareAt = 0;
  RCODE m_rcFail = TK_ERR_MEM;
};

// ---- An independent reading of the stored format ----

inline TKUINT rd16(const TKBYTE *puc) {
  return static_cast<TKUINT>(puc[0]) | (static_cast<TKUINT>(puc[1]) << 8);
}
inline TKUINT32 rd32(const TKBYTE *puc) {
  return static_cast<TKUINT32>(rd16(puc)) | (static_cast<TKUINT32>(rd16(puc + 2)) << 16);
}

struct LeafEntry {
  std::string key;
  TKBYTE ucFlags = 0;
  std::string data; // this entry's data bytes
  TKUINT32 ui32Overall = 0;
};

struct TreeWalk {
  std::string error; // empty when the walk made sense of every block
  std::vector<TKUINT32> treeBlocks;
  std::vector<TKUINT32> chainBlocks;
  std::vector<LeafEntry> leaves;   // every leaf entry in order
  std::vector<std::string> keys;   // keys that begin a value
  std::vector<std::string> values; // their whole values
  std::vector<TKUINT> ordinals;    // the leaf-entry index of each key
  TKUINT levels = 0;
};

// Reads the tree from its root: every level along its next links, every
// leaf entry, every data-only chain. Nothing of the tree under test is used.
inline TreeWalk walkTree(TestBlockMgr &mgr, TKUINT32 ui32Root) {
  TreeWalk walk;
  const TKUINT uiBlk = mgr.m_uiBlockSize;
  const TKUINT uiLimit = static_cast<TKUINT>(mgr.made().size()) + 1;
  TKUINT32 ui32LevelFirst = ui32Root;
  int iExpectLevel = -1;
  std::set<TKUINT32> seen;
  while (ui32LevelFirst) {
    walk.levels++;
    TKUINT32 ui32Addr = ui32LevelFirst;
    ui32LevelFirst = 0;
    TKUINT32 ui32Prev = 0;
    while (ui32Addr) {
      const TKBYTE *puc = mgr.raw(ui32Addr);
      if (!puc || !seen.insert(ui32Addr).second || seen.size() > uiLimit) {
        walk.error = "bad or repeated block " + std::to_string(ui32Addr);
        return walk;
      }
      walk.treeBlocks.push_back(ui32Addr);
      TKUINT uiType = puc[31];
      TKUINT uiA = (puc[30] & 0x04) ? 48 : 40;
      TKUINT uiCount = rd16(puc + 34);
      int iLevel = puc[36];
      if (uiType < 2 || uiType > 5 || rd32(puc + 4) != ui32Prev ||
          (iExpectLevel >= 0 && iLevel != iExpectLevel) || uiA + 2 * uiCount > uiBlk) {
        walk.error = "bad header in block " + std::to_string(ui32Addr);
        return walk;
      }
      iExpectLevel = iLevel;
      for (TKUINT i = 0; i < uiCount; i++) {
        TKUINT uiOff = rd16(puc + uiA + 2 * i);
        if (uiOff >= uiBlk) {
          walk.error = "entry outside block " + std::to_string(ui32Addr);
          return walk;
        }
        const TKBYTE *pe = puc + uiOff;
        if (uiType == 3 || uiType == 4) {
          if (i == 0 && ui32Prev == 0) {
            ui32LevelFirst = rd32(pe);
          }
          continue;
        }
        LeafEntry le;
        if (uiType == 2) {
          le.key.assign(reinterpret_cast<const char *>(pe + 2), rd16(pe));
          le.ucFlags = 0x0C;
        } else {
          TKBYTE f = pe[0];
          TKUINT uiPos = 1;
          TKUINT uiK = (f & 0x80) ? rd16(pe + uiPos) : pe[uiPos];
          uiPos += (f & 0x80) ? 2 : 1;
          TKUINT uiD = (f & 0x40) ? rd16(pe + uiPos) : pe[uiPos];
          uiPos += (f & 0x40) ? 2 : 1;
          le.ui32Overall = static_cast<TKUINT32>(uiD);
          if (f & 0x20) {
            le.ui32Overall = rd32(pe + uiPos);
            uiPos += 4;
          }
          if (uiOff + uiPos + uiK + uiD > uiBlk) {
            walk.error = "entry runs past block " + std::to_string(ui32Addr);
            return walk;
          }
          le.ucFlags = f;
          le.key.assign(reinterpret_cast<const char *>(pe + uiPos), uiK);
          le.data.assign(reinterpret_cast<const char *>(pe + uiPos + uiK), uiD);
        }
        walk.leaves.push_back(le);
      }
      ui32Prev = ui32Addr;
      ui32Addr = rd32(puc + 8);
    }
    if (iExpectLevel == 0) {
      break;
    }
    iExpectLevel--;
  }
  // Values: pieces joined, chains followed.
  for (TKUINT i = 0; i < walk.leaves.size(); i++) {
    const LeafEntry &le = walk.leaves[i];
    if (!(le.ucFlags & 0x08) || le.key.empty()) {
      continue;
    }
    walk.keys.push_back(le.key);
    walk.ordinals.push_back(i);
    std::string value;
    if (le.ucFlags & 0x10) {
      TKUINT32 ui32Chain =
          le.data.size() == 4 ? rd32(reinterpret_cast<const TKBYTE *>(le.data.data())) : 0;
      bool bFirst = true;
      while (ui32Chain) {
        const TKBYTE *puc = mgr.raw(ui32Chain);
        if (!puc || puc[31] != 6 || !seen.insert(ui32Chain).second) {
          walk.error = "bad chain block " + std::to_string(ui32Chain);
          return walk;
        }
        walk.chainBlocks.push_back(ui32Chain);
        TKUINT uiHdr = (puc[30] & 0x04) ? 48 : 32;
        TKUINT uiStart = uiHdr;
        if (bFirst) {
          uiStart += 2 + rd16(puc + uiHdr);
        }
        TKUINT uiEnd = uiBlk - rd16(puc + 28);
        if (uiEnd < uiStart) {
          walk.error = "bad chain block " + std::to_string(ui32Chain);
          return walk;
        }
        value.append(reinterpret_cast<const char *>(puc + uiStart), uiEnd - uiStart);
        bFirst = false;
        ui32Chain = rd32(puc + 8);
      }
    } else {
      value = le.data;
      for (TKUINT j = i; !(walk.leaves[j].ucFlags & 0x04);) {
        if (++j >= walk.leaves.size()) {
          walk.error = "value without a last piece";
          return walk;
        }
        value += walk.leaves[j].data;
      }
    }
    walk.values.push_back(value);
  }
  return walk;
}

} // namespace tk_test

#endif // TESTS_UMBO_SUPPORT_TK_BLOCK_MGR_H
