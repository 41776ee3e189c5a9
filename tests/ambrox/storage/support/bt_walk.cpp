// An independent reader of a B-tree's blocks and of the avail list.
#include "support/bt_walk.h"

#include <stdio.h>

#include <algorithm>
#include <utility>

#include "ambrox/db/db.h"
#include "ambrox/storage/blockcache.h"
#include "ambrox/storage/fileset.h"

namespace storage_test {

namespace {

// Formats block addresses and return codes alike for the error texts: upper-case digits with no
// prefix, so 4096 reads "1000". A 32-bit value needs at most eight digits and the terminator,
// which the buffer holds.
std::string hex(TKUINT32 ui32) {
  char sz[16];
  snprintf(sz, sizeof(sz), "%X", static_cast<unsigned>(ui32));
  return sz;
}

// A copy of one block image as the handle sees it.
bool readImage(F_Db *pDb, LFILE *pLFile, TKUINT32 ui32Addr, std::vector<TKBYTE> *pImage,
               std::string *pError) {
  // The walkers keep pointers into the image while they fetch further blocks, so the bytes are
  // copied and the cache block is given back at once. The order matters: the copy has to be
  // complete before ScaReleaseCache. On failure the error text is set and the image is left as it
  // was.
  F_CachedBlock *pSCache = nullptr;
  RCODE rc = pDb->m_pDatabase->getBlock(pDb, pLFile, ui32Addr, nullptr, &pSCache);
  if (rc != TK_OK) {
    *pError = "block " + hex(ui32Addr) + " cannot be read: rc " + hex(rc);
    return false;
  }
  const TKUINT uiB = pDb->m_pDatabase->getBlockSize();
  pImage->assign(pSCache->getBlockPtr(), pSCache->getBlockPtr() + uiB);
  ScaReleaseCache(pSCache, false);
  return true;
}

// Checks a tree in two passes. The first goes from the root level down to the leaves, follows the
// next links along a level, checks blocks and entries, and notes keys, child addresses and counts
// in the maps. The second goes from level 1 up and compares those notes between parents and
// children. Both stop at the first fault; what was gathered until then stays in the result.
struct Walker {
  F_Db *pDb;
  LFILE *pLFile;
  bool bCounts;
  bool bData;
  TKUINT uiB;
  BtWalk w;
  // Entries below each block (for counts), and each block's last key.
  std::map<TKUINT32, TKUINT64> below;
  // Compared with parentKey after the first pass: a parent's entry has to carry the last key of
  // the child it names.
  std::map<TKUINT32, std::string> lastKey;
  std::map<TKUINT32, std::string> parentKey;
  // Number of entries in a block, needed to share out a level's child sums among its blocks.
  std::map<TKUINT32, TKUINT> keyCount;
  // Children named by each non-leaf level, in order.
  std::vector<std::vector<std::pair<TKUINT32, TKUINT32>>> childCounts;

  // Keeps the first message if one is already set, and returns false so that a check can report
  // and leave in one statement.
  bool fail(const std::string &msg) {
    if (w.error.empty()) {
      w.error = msg;
    }
    return false;
  }

  // Layout of one B-tree block: entries inside the body, disjoint, bytes
  // available and heap as the entries say.
  bool checkLayout(TKUINT32 ui32Addr, const std::vector<TKBYTE> &img) {
    const TKBYTE *pucBlk = img.data();
    // The array start, key count and free-space fields used below come from this header, so its
    // ranges are checked first.
    if (btCheckBlkHdr(pucBlk, uiB) != TK_OK) {
      return fail("block " + hex(ui32Addr) + ": header out of range");
    }
    const TKUINT uiType = btBlkType(pucBlk);
    const TKUINT uiA = btArrayStart(pucBlk);
    const TKUINT uiCount = btKeyCount(pucBlk);
    // The array of entry offsets takes two bytes per entry; the body that may hold entries begins
    // right after it.
    const TKUINT uiArrayEnd = uiA + 2 * uiCount;
    std::vector<std::pair<TKUINT, TKUINT>> spans;
    TKUINT uiUsed = 0;
    for (TKUINT i = 0; i < uiCount; i++) {
      const TKBYTE *pucEntry = nullptr;
      if (btGetCheckedEntry(pucBlk, uiB, i, &pucEntry) != TK_OK) {
        return fail("block " + hex(ui32Addr) + ": entry " + std::to_string(i) + " out of range");
      }
      const TKUINT uiOff = static_cast<TKUINT>(pucEntry - pucBlk);
      const TKUINT uiSize = btStoredEntrySize(pucEntry, uiType);
      spans.emplace_back(uiOff, uiSize);
      uiUsed += uiSize;
    }
    // Entries may lie in the body in another order than in the offset array. Once sorted by
    // offset, comparing neighbours is enough to find an overlap.
    std::sort(spans.begin(), spans.end());
    // Starting at the block's end makes the expected heap of a block without entries the whole
    // body.
    TKUINT uiLowest = uiB;
    for (size_t i = 0; i < spans.size(); i++) {
      if (spans[i].first < uiArrayEnd || spans[i].first + spans[i].second > uiB ||
          (i + 1 < spans.size() && spans[i].first + spans[i].second > spans[i + 1].first)) {
        return fail("block " + hex(ui32Addr) + ": entries overlap or leave the body");
      }
      uiLowest = std::min(uiLowest, spans[i].first);
    }
    // Bytes available count all unused body space, including holes between entries. With a
    // 4096-byte block, an array ending at 100 and 3000 bytes of entries, 996 must be available.
    const TKUINT uiAvail = btBytesAvail(pucBlk);
    if (uiAvail != uiB - uiArrayEnd - uiUsed) {
      return fail("block " + hex(ui32Addr) + ": bytes available " + std::to_string(uiAvail) +
                  ", entries leave " + std::to_string(uiB - uiArrayEnd - uiUsed));
    }
    // The heap is just the unbroken gap between the offset array and the lowest entry. In the
    // example above, a lowest entry at 900 gives a heap of 800, and the other 196 available bytes
    // are holes.
    if (btHeapSize(pucBlk) != uiLowest - uiArrayEnd) {
      return fail("block " + hex(ui32Addr) + ": heap " + std::to_string(btHeapSize(pucBlk)) +
                  ", gap " + std::to_string(uiLowest - uiArrayEnd));
    }
    return true;
  }

  // Appends the value held by a chain of data-only blocks to *pValue, which must come in empty
  // because its final size is compared with uiOverall. The key is the one of the leaf entry that
  // names the chain.
  bool readChain(TKUINT32 ui32First, const std::string &key, TKUINT uiOverall,
                 std::string *pValue) {
    TKUINT32 ui32Addr = ui32First;
    TKUINT32 ui32Prev = 0;
    bool bFirst = true;
    std::vector<TKBYTE> img;
    while (ui32Addr) {
      // The address is recorded before the block is read, so a chain that links back to itself is
      // reported here instead of running forever. The tree blocks are looked up as well, since a
      // block may not serve both uses.
      if (w.dataOnlyBlocks.count(ui32Addr) || w.treeBlocks.count(ui32Addr)) {
        return fail("data-only block " + hex(ui32Addr) + " is used twice");
      }
      w.dataOnlyBlocks.insert(ui32Addr);
      if (!readImage(pDb, pLFile, ui32Addr, &img, &w.error)) {
        return false;
      }
      TKUINT uiValueBytes = 0;
      TKUINT uiDataOffset = 0;
      if (btCheckDataOnlyBlk(img.data(), uiB, bFirst, &uiValueBytes, &uiDataOffset) != TK_OK) {
        return fail("data-only block " + hex(ui32Addr) + " is damaged (type " +
                    std::to_string(btBlkType(img.data())) + ")");
      }
      if (btPrevBlk(img.data()) != ui32Prev) {
        return fail("data-only block " + hex(ui32Addr) + ": previous " +
                    hex(btPrevBlk(img.data())) + ", expected " + hex(ui32Prev));
      }
      // The first block repeats the entry's key after its header, as a two-byte length and the key
      // bytes. Comparing it shows that the entry points to its own chain and not to that of
      // another key.
      if (bFirst) {
        const TKUINT uiHdr = btDataOnlyHdrSize(img.data());
        const TKUINT uiKeyLen = btGetU16(img.data() + uiHdr);
        if (uiKeyLen != key.size() || memcmp(img.data() + uiHdr + 2, key.data(), key.size()) != 0) {
          return fail("data-only chain " + hex(ui32First) + " holds another key");
        }
      }
      pValue->append(reinterpret_cast<const char *>(img.data()) + uiDataOffset, uiValueBytes);
      ui32Prev = ui32Addr;
      ui32Addr = btNextBlk(img.data());
      bFirst = false;
    }
    if (pValue->size() != uiOverall) {
      return fail("data-only chain " + hex(ui32First) + " holds " + std::to_string(pValue->size()) +
                  " bytes, entry says " + std::to_string(uiOverall));
    }
    return true;
  }

  // Runs both passes; false means that the error text is set. The root's level fixes how many
  // levels are expected: a root at level 2 means levels 2, 1 and 0 are read.
  bool walk() {
    const TKUINT32 ui32Root = pLFile->ui32RootBlkAddr;
    std::vector<TKBYTE> img;
    if (!readImage(pDb, pLFile, ui32Root, &img, &w.error)) {
      return false;
    }
    if (!btIsTreeType(btBlkType(img.data()))) {
      return fail("root " + hex(ui32Root) + " is not a B-tree block");
    }
    w.uiRootLevel = btLevel(img.data());
    w.levels.assign(w.uiRootLevel + 1, {});
    childCounts.assign(w.uiRootLevel + 1, {});
    const TKBYTE ucIndexFlag = pLFile->eLfType == AMB_LF_COLLECTION ? 0 : BT_FLAG_INDEX;

    TKUINT32 ui32LevelFirst = ui32Root;
    // Leaf pieces in progress: the value being assembled.
    std::string pendingKey;
    // Kept outside the block loop because the pieces of one value may continue in the next leaf.
    std::string pendingValue;
    TKUINT uiPendingOverall = 0;
    bool bPending = false;

    // The counter is signed so that the loop can end below level 0; an unsigned one would wrap
    // around and stay >= 0.
    for (TKINT iLevel = static_cast<TKINT>(w.uiRootLevel); iLevel >= 0; iLevel--) {
      const TKUINT uiLevel = static_cast<TKUINT>(iLevel);
      const bool bLeaf = uiLevel == 0;
      // One block type is right for a whole level, chosen by the caller's two flags. The same type
      // later tells btEntryKeyLength how to decode the entries.
      const TKUINT uiWantType =
          bLeaf ? (bData ? BLK_TYPE_BT_LEAF_DATA : BLK_TYPE_BT_LEAF)
                : (bCounts ? BLK_TYPE_BT_NON_LEAF_COUNTS : BLK_TYPE_BT_NON_LEAF);
      TKUINT32 ui32Addr = ui32LevelFirst;
      // Starts at 0 for a level, so the first block of its chain must have no previous block.
      TKUINT32 ui32Prev = 0;
      // Carried from block to block within a level, so key order is also checked across block
      // boundaries.
      std::string prevKey;
      bool bHavePrevKey = false;
      TKUINT32 ui32NextFirst = 0;
      while (ui32Addr) {
        // Ends the walk on a looping chain and on a block that an upper level or a data-only chain
        // has already used.
        if (w.treeBlocks.count(ui32Addr) || w.dataOnlyBlocks.count(ui32Addr)) {
          return fail("block " + hex(ui32Addr) + " is reached twice");
        }
        w.treeBlocks.insert(ui32Addr);
        w.levels[uiLevel].push_back(ui32Addr);
        if (!readImage(pDb, pLFile, ui32Addr, &img, &w.error)) {
          return false;
        }
        const TKBYTE *pucBlk = img.data();
        const std::string where =
            "block " + hex(ui32Addr) + " (level " + std::to_string(uiLevel) + ")";
        if (btBlkType(pucBlk) != uiWantType) {
          return fail(where + ": type " + std::to_string(btBlkType(pucBlk)));
        }
        // Must come before the entry loop, which uses btEntryPtr without a range check of its own.
        if (!checkLayout(ui32Addr, img)) {
          return false;
        }
        if (btLevel(pucBlk) != uiLevel || btLfNum(pucBlk) != pLFile->uiLfNum) {
          return fail(where + ": level or logical-file number wrong");
        }
        // The root flag has to be set on the root and clear on other blocks, and the index flag
        // has to fit the kind of logical file.
        const bool bRoot = ui32Addr == ui32Root;
        if (((btTreeFlags(pucBlk) & BT_FLAG_ROOT) != 0) != bRoot ||
            (btTreeFlags(pucBlk) & BT_FLAG_INDEX) != ucIndexFlag) {
          return fail(where + ": B-tree flags " + std::to_string(btTreeFlags(pucBlk)));
        }
        if (btPrevBlk(pucBlk) != ui32Prev) {
          return fail(where + ": previous " + hex(btPrevBlk(pucBlk)) + ", expected " +
                      hex(ui32Prev));
        }
        if (bRoot && btNextBlk(pucBlk) != 0) {
          return fail("root has a next block");
        }
        const TKUINT uiCount = btKeyCount(pucBlk);
        keyCount[ui32Addr] = uiCount;
        const bool bLastBlock = btNextBlk(pucBlk) == 0;
        // Even the root of a tree without keys must have an entry, because the last block of a
        // level ends with the end marker.
        if (uiCount == 0) {
          return fail(where + " is empty");
        }
        TKUINT64 ui64Below = 0;
        for (TKUINT i = 0; i < uiCount; i++) {
          const TKBYTE *pucEntry = btEntryPtr(pucBlk, i);
          const TKBYTE *pucKey = nullptr;
          const TKUINT uiKeyLen = btEntryKeyLength(pucEntry, uiWantType, &pucKey);
          std::string key(reinterpret_cast<const char *>(pucKey), uiKeyLen);
          // The end marker is the last entry of a level's last block. It must have an empty key,
          // and an empty key anywhere else is an error.
          const bool bEndMarker = bLastBlock && i + 1 == uiCount;
          const std::string at = where + " entry " + std::to_string(i);
          if (bEndMarker != key.empty()) {
            return fail(at + (bEndMarker ? ": end marker has a key" : ": empty key"));
          }
          if (bLeaf) {
            BtWalkEntry e;
            e.key = key;
            if (bData) {
              e.ucFlags = pucEntry[0];
              const TKBYTE *pucData = nullptr;
              TKUINT uiOverall = 0;
              bool bDataOnly = false;
              const TKUINT uiDataLen =
                  btGetEntryDataLength(pucEntry, &pucData, &uiOverall, &bDataOnly);
              e.bDataOnly = bDataOnly;
              const bool bFirst = (e.ucFlags & BTE_FIRST) != 0;
              const bool bLast = (e.ucFlags & BTE_LAST) != 0;
              const bool bHasOverall = (e.ucFlags & BTE_OVERALL_LEN) != 0;
              if (bEndMarker) {
                // The flags are compared as a whole, so an end marker that also has an overall
                // length or a data-only flag is refused.
                if (e.ucFlags != (BTE_FIRST | BTE_LAST) || uiDataLen != 0) {
                  return fail(at + ": end marker flags or data");
                }
                if (bPending) {
                  return fail(at + ": a value's last piece is missing before the end marker");
                }
              } else if (bFirst) {
                if (bPending) {
                  return fail(at + ": new value before the last piece of the one before");
                }
                // Strict order applies to first pieces, so a key cannot start two values.
                // Continuation pieces repeat the key and are compared with pendingKey instead.
                if (bHavePrevKey &&
                    btCompareBytes(prevKey.data(), static_cast<TKUINT>(prevKey.size()), key.data(),
                                   uiKeyLen) >= 0) {
                  return fail(at + ": key order");
                }
                // A value that goes on in further pieces must state its overall length in the
                // first one, as the finished value is measured against it.
                if (!bHasOverall && !bLast) {
                  return fail(at + ": first piece without overall length");
                }
                // A data-only entry stores no value bytes, just the four-byte address of the
                // chain's first block. It is a complete value in one entry and so does not become
                // pending.
                if (bDataOnly) {
                  if (!bLast || !bHasOverall || uiDataLen != 4) {
                    return fail(at + ": data-only entry flags " + hex(e.ucFlags) +
                                ", data length " + std::to_string(uiDataLen));
                  }
                  std::string value;
                  if (!readChain(btGetU32(pucData), key, uiOverall, &value)) {
                    return false;
                  }
                  w.values[key] = value;
                } else {
                  pendingKey = key;
                  pendingValue.assign(reinterpret_cast<const char *>(pucData), uiDataLen);
                  // A value in one piece may leave out the overall length; its own data length
                  // then stands in.
                  uiPendingOverall = bHasOverall ? uiOverall : uiDataLen;
                  bPending = true;
                }
              } else {
                if (!bPending || pendingKey != key || bHasOverall || bDataOnly) {
                  return fail(at + ": continuation piece does not continue a value");
                }
                pendingValue.append(reinterpret_cast<const char *>(pucData), uiDataLen);
              }
              // Also reached right after a first piece that is the last one too. For a value of
              // 5000 bytes, a first piece of 3000 and a last piece of 2000 must add up to 5000
              // here.
              if (bPending && bLast) {
                if (pendingValue.size() != uiPendingOverall) {
                  return fail(at + ": value of " + std::to_string(pendingValue.size()) +
                              " bytes, overall length " + std::to_string(uiPendingOverall));
                }
                w.values[pendingKey] = pendingValue;
                bPending = false;
              }
            } else if (!bEndMarker && bHavePrevKey &&
                       btCompareBytes(prevKey.data(), static_cast<TKUINT>(prevKey.size()),
                                      key.data(), uiKeyLen) >= 0) {
              return fail(at + ": key order");
            }
            // Pieces of a value are counted singly and the end marker is counted too, so the
            // counts compared later are entries, not values.
            w.leafEntries.push_back(e);
            ui64Below++;
          } else {
            const TKUINT32 ui32Child = btChildBlkAddr(pucEntry);
            const TKUINT32 ui32Count = bCounts ? btEntryCount(pucEntry) : 0;
            childCounts[uiLevel].emplace_back(ui32Child, ui32Count);
            // Two leaves that end in pieces of one value give their parent
            // entries the same key.
            if (!bEndMarker && bHavePrevKey &&
                btCompareBytes(prevKey.data(), static_cast<TKUINT>(prevKey.size()), key.data(),
                               uiKeyLen) > 0) {
              return fail(at + ": key order");
            }
            // The leftmost child is where the chain of the level below begins.
            if (i == 0 && ui32Addr == ui32LevelFirst) {
              ui32NextFirst = ui32Child;
            }
            // Checked against the child's last key once the level below is read.
            parentKey[ui32Child] = key;
          }
          // The end marker's empty key would sort before the others, so it is left out of the
          // order check.
          if (!bEndMarker) {
            prevKey = key;
            bHavePrevKey = true;
          }
          // Here the end marker does count: the last block's key is empty, which matches the empty
          // key of the end marker in its parent.
          if (i + 1 == uiCount) {
            lastKey[ui32Addr] = key;
          }
        }
        // Leaf totals are known now; those of the upper levels are summed up in the second pass.
        if (bLeaf) {
          below[ui32Addr] = ui64Below;
        }
        ui32Prev = ui32Addr;
        ui32Addr = btNextBlk(pucBlk);
      }
      if (!bLeaf) {
        ui32LevelFirst = ui32NextFirst;
        if (!ui32LevelFirst) {
          return fail("level " + std::to_string(uiLevel) + " names no child");
        }
      }
    }

    // Parents against children: the children of a level, in order, are
    // the next level's chain; keys and counts match.
    for (TKUINT uiLevel = 1; uiLevel <= w.uiRootLevel; uiLevel++) {
      const auto &children = childCounts[uiLevel];
      const auto &chain = w.levels[uiLevel - 1];
      // The sizes must agree first, since the loop below indexes both lists with the same i.
      if (children.size() != chain.size()) {
        return fail("level " + std::to_string(uiLevel) + " names " +
                    std::to_string(children.size()) + " children, level below has " +
                    std::to_string(chain.size()) + " blocks");
      }
      for (size_t i = 0; i < chain.size(); i++) {
        if (children[i].first != chain[i]) {
          return fail("level " + std::to_string(uiLevel) + " child " + std::to_string(i) + " is " +
                      hex(children[i].first) + ", chain has " + hex(chain[i]));
        }
        if (parentKey[chain[i]] != lastKey[chain[i]]) {
          return fail("parent key of block " + hex(chain[i]) + " is not its last key");
        }
      }
      // Runs on across the blocks of the level without a reset. With sums 10, 12, 9, 11, 8 and
      // blocks of 2 and 3 entries, the first block gets 22 and the second 28. There is one sum per
      // entry, so the index ends exactly at the end of the list.
      size_t uiChild = 0;
      // Entries below each block of this level, and the stored counts.
      std::vector<TKUINT64> sums;
      for (const auto &c : children) {
        const TKUINT64 ui64Below = below[c.first];
        if (bCounts && c.second != ui64Below) {
          return fail("count of child " + hex(c.first) + " is " + std::to_string(c.second) +
                      ", entries below " + std::to_string(ui64Below));
        }
        sums.push_back(ui64Below);
      }
      // Distribute the sums to this level's blocks in chain order.
      for (TKUINT32 ui32Blk : w.levels[uiLevel]) {
        TKUINT64 ui64Total = 0;
        for (TKUINT i = 0; i < keyCount[ui32Blk]; i++) {
          ui64Total += sums[uiChild++];
        }
        below[ui32Blk] = ui64Total;
      }
    }
    return true;
  }
};

} // namespace

// The result of walk() is not returned separately: a caller has to look at the error text, which
// is empty when the checks passed. After a failure the other members hold what was read up to that
// point. The braces fill Walker's fields by position, so a new field must be matched here.
BtWalk btWalkTree(F_Db *pDb, LFILE *pLFile, bool bCounts, bool bData) {
  Walker walker{pDb, pLFile, bCounts, bData, pDb->m_pDatabase->getBlockSize(), {}, {},
                {},  {},     {},      {}};
  walker.walk();
  return std::move(walker.w);
}

// Follows the avail list from its head and returns the addresses met; a head of 0 gives an empty
// set. *pError is written only on a fault, and the set then still contains the block at which the
// walk stopped.
std::set<TKUINT32> btWalkAvailList(F_Db *pDb, TKUINT32 ui32Head, std::string *pError) {
  std::set<TKUINT32> blocks;
  TKUINT32 ui32Addr = ui32Head;
  TKUINT32 ui32Prev = 0;
  std::vector<TKBYTE> img;
  while (ui32Addr) {
    // A failed insert means that the address was met before, which would otherwise keep the loop
    // going forever.
    if (!blocks.insert(ui32Addr).second) {
      *pError = "avail list loops at " + hex(ui32Addr);
      break;
    }
    // Free blocks belong to no logical file, hence the null LFILE.
    if (!readImage(pDb, nullptr, ui32Addr, &img, pError)) {
      break;
    }
    if (btBlkType(img.data()) != BLK_TYPE_FREE) {
      *pError = "avail-list block " + hex(ui32Addr) + " has type " +
                std::to_string(btBlkType(img.data()));
      break;
    }
    if (btPrevBlk(img.data()) != ui32Prev) {
      *pError = "avail-list block " + hex(ui32Addr) + ": previous " + hex(btPrevBlk(img.data())) +
                ", expected " + hex(ui32Prev);
      break;
    }
    ui32Prev = ui32Addr;
    ui32Addr = btNextBlk(img.data());
  }
  return blocks;
}

// Lists the address of every block below the handle's logical EOF, as a set that walked blocks can
// be compared with. Only data file 1 is covered; an EOF in another file sets *pError and returns
// an empty set.
std::set<TKUINT32> btAllBlocks(F_Db *pDb, std::string *pError) {
  std::set<TKUINT32> blocks;
  const TKUINT32 ui32EOF = pDb->m_ui32LogicalEOF;
  if (ambFileNumber(ui32EOF) != 1) {
    *pError = "the logical EOF " + hex(ui32EOF) + " is not in data file 1";
    return blocks;
  }
  const TKUINT uiB = pDb->m_pDatabase->getBlockSize();
  // The EOF itself is excluded: with 4096-byte blocks and an EOF offset of 12288, the offsets are
  // 0, 4096 and 8192.
  for (TKUINT uiOff = 0; uiOff < ambFileOffset(ui32EOF); uiOff += uiB) {
    blocks.insert(ambBlockAddress(1, uiOff));
  }
  return blocks;
}

} // namespace storage_test
