// Lays out B-trees as block images for the read-side tests.
#include "support/btree_builder.h"

#include <stdexcept>

namespace storage_test {

// Encodes into an oversized buffer and then cuts it to the size btBuildEntry reports, so the
// vector's length is exactly the stored entry size that setEntries and packLevel count with.
std::vector<TKBYTE> btEntryBytes(TKUINT uiType, TKBYTE ucFlags, const std::string &key,
                                 const std::string &data, TKUINT uiOverall, TKUINT32 ui32Child,
                                 TKUINT32 ui32Count) {
  // The 16 spare bytes hold what is stored besides key and data; a leaf data entry with wide
  // length fields needs 1 + 2 + 2 + 4 = 9.
  std::vector<TKBYTE> buf(key.size() + data.size() + 16);
  TKUINT uiSize = 0;
  RCODE rc = btBuildEntry(uiType, ucFlags, key.data(), static_cast<TKUINT>(key.size()),
                          data.data(), static_cast<TKUINT>(data.size()), uiOverall, ui32Child,
                          ui32Count, buf.data(), static_cast<TKUINT>(buf.size()), &uiSize);
  if (rc != TK_OK) {
    throw std::runtime_error("btBuildEntry failed");
  }
  buf.resize(uiSize);
  return buf;
}

// Blocks are handed out in rising order and are not reused. A zero m_uiNextBlock means nothing was
// allocated yet, so numbering starts at uiFirstBlock; with 4096-byte blocks, block 1 lies at
// offset 4096 of file 1.
TKUINT32 BtBuilder::allocAddr() {
  if (!m_uiNextBlock) {
    m_uiNextBlock = m_shape.uiFirstBlock;
  }
  return ambBlockAddress(1, m_uiNextBlock++ * m_shape.uiBlockSize);
}

// This is also the address the next allocAddr() call will return, which packLevel uses to predict
// where a leaf will land.
TKUINT32 BtBuilder::endAddr() const {
  TKUINT uiNext = m_uiNextBlock ? m_uiNextBlock : m_shape.uiFirstBlock;
  return ambBlockAddress(1, uiNext * m_shape.uiBlockSize);
}

// Links, level and key count stay zero from the fill, so a new block is unlinked, on level 0 and
// empty until the caller sets them.
std::vector<TKBYTE> BtBuilder::blankImage(TKUINT32 ui32Addr, TKBYTE ucType) {
  std::vector<TKBYTE> img(m_shape.uiBlockSize, 0);
  btSetU32(&img[0], ui32Addr);
  btSetU64(&img[BLK_TRANS_ID_OFFSET], m_shape.ui64TransId);
  img[BLK_FLAGS_OFFSET] = BLK_FLAG_NATIVE_ORDER;
  img[BLK_TYPE_OFFSET] = ucType;
  // Tree blocks have their own header size and extra fields; with no entries yet, the heap and the
  // available bytes both equal the whole block after the header.
  TKUINT uiHdr = btIsTreeType(ucType) ? AMB_BTREE_BLK_HDR_SIZE : AMB_BLK_HDR_SIZE;
  btSetU16(&img[BLK_BYTES_AVAIL_OFFSET], m_shape.uiBlockSize - uiHdr);
  if (btIsTreeType(ucType)) {
    btSetU16(&img[BT_LF_NUM_OFFSET], m_shape.uiLfNum);
    img[BT_FLAGS_OFFSET] = m_shape.bIndex ? BT_FLAG_INDEX : 0;
    btSetU16(&img[BT_HEAP_SIZE_OFFSET], m_shape.uiBlockSize - uiHdr);
  }
  return img;
}

// The image pointer stays valid while more blocks are added, because map nodes do not move. The
// block is not linked to a neighbour or entered in levels().
TKUINT32 BtBuilder::newBlock(TKBYTE ucType, std::vector<TKBYTE> **ppImage) {
  TKUINT32 ui32Addr = allocAddr();
  m_images[ui32Addr] = blankImage(ui32Addr, ucType);
  *ppImage = &m_images[ui32Addr];
  return ui32Addr;
}

// Entry bytes are stacked down from the block's end while the two-byte offsets grow up from the
// array start. In a 4096-byte block, entries of 10 and 20 bytes land at 4086 and 4066. The entries
// and their offsets must fit the block together, and the address must already have an image.
void BtBuilder::setEntries(TKUINT32 ui32Addr, const std::vector<std::vector<TKBYTE>> &entries) {
  std::vector<TKBYTE> &img = m_images.at(ui32Addr);
  TKUINT uiA = btArrayStart(img.data());
  TKUINT uiTop = m_shape.uiBlockSize;
  std::fill(img.begin() + uiA, img.end(), 0);
  for (size_t i = 0; i < entries.size(); i++) {
    uiTop -= static_cast<TKUINT>(entries[i].size());
    std::copy(entries[i].begin(), entries[i].end(), img.begin() + uiTop);
    btSetU16(&img[uiA + 2 * i], uiTop);
  }
  // The entries are packed without holes, so the gap between the offset array and the lowest entry
  // is both the heap and all the available space.
  TKUINT uiFree = uiTop - uiA - 2 * static_cast<TKUINT>(entries.size());
  btSetU16(&img[BT_KEY_COUNT_OFFSET], static_cast<TKUINT>(entries.size()));
  btSetU16(&img[BT_HEAP_SIZE_OFFSET], uiFree);
  btSetU16(&img[BLK_BYTES_AVAIL_OFFSET], uiFree);
}

// Returns copies in index order, so a test can change, drop or reorder them and hand the result
// back to setEntries.
std::vector<std::vector<TKBYTE>> BtBuilder::entries(TKUINT32 ui32Addr) {
  std::vector<TKBYTE> &img = m_images.at(ui32Addr);
  std::vector<std::vector<TKBYTE>> out;
  for (TKUINT i = 0; i < btKeyCount(img.data()); i++) {
    const TKBYTE *pucEntry = btEntryPtr(img.data(), i);
    TKUINT uiSize = btStoredEntrySize(pucEntry, btBlkType(img.data()));
    out.emplace_back(pucEntry, pucEntry + uiSize);
  }
  return out;
}

// Reads the finished image, so a child must be laid out before the parent entry that stores its
// count.
TKUINT BtBuilder::blockCount(TKUINT32 ui32Addr) {
  std::vector<TKBYTE> &img = m_images.at(ui32Addr);
  TKUINT uiCount = 0;
  (void)btCountKeys(img.data(), m_shape.uiBlockSize, &uiCount);
  return uiCount;
}

// Fills blocks greedily from left to right and returns their addresses in chain order. With
// uiMaxEntries 3, seven small entries give blocks of 3, 3 and 1.
std::vector<TKUINT32> BtBuilder::packLevel(const std::vector<PendingEntry> &entries,
                                           TKBYTE ucType, TKUINT uiLevel, TKUINT uiMaxEntries) {
  std::vector<TKUINT32> blocks;
  std::vector<std::vector<TKBYTE>> cur;
  TKUINT uiRoom = m_shape.uiBlockSize - AMB_BTREE_BLK_HDR_SIZE;
  TKUINT uiUsed = 0;
  TKUINT uiPosition = 0;
  auto flush = [&]() {
    TKUINT32 ui32Addr = allocAddr();
    m_images[ui32Addr] = blankImage(ui32Addr, ucType);
    m_images[ui32Addr][BT_LEVEL_OFFSET] = static_cast<TKBYTE>(uiLevel);
    // Links the new block and its left neighbour both ways; the outer ends of the chain keep their
    // zero links.
    if (!blocks.empty()) {
      btSetU32(&m_images[ui32Addr][BLK_PREV_OFFSET], blocks.back());
      btSetU32(&m_images[blocks.back()][BLK_NEXT_OFFSET], ui32Addr);
    }
    setEntries(ui32Addr, cur);
    blocks.push_back(ui32Addr);
    cur.clear();
    uiUsed = 0;
  };
  for (const PendingEntry &e : entries) {
    // The extra two bytes are the entry's slot in the offset array.
    TKUINT uiNeed = static_cast<TKUINT>(e.bytes.size()) + 2;
    // The check for an empty cur keeps a block without entries from being written before the first
    // entry.
    if (!cur.empty() && (uiUsed + uiNeed > uiRoom || (uiMaxEntries && cur.size() >= uiMaxEntries))) {
      flush();
    }
    // Non-leaf entries and the end marker have an empty ownerKey and so get no place.
    if (uiLevel == 0 && !e.ownerKey.empty()) {
      // The leaf being filled has no address until flush() allocates it. The prediction holds
      // because nothing else allocates in between: the data-only chains are built before this
      // runs.
      TKUINT32 ui32Next = endAddr();
      if (e.bStartsValue) {
        // ui32DOAddr is left alone here, since build() may already have set it for this key.
        BtKeyPlace &p = m_places[e.ownerKey];
        p.ui32BlkAddr = ui32Next;
        p.uiIndex = static_cast<TKUINT>(cur.size());
        p.uiPosition = uiPosition;
        p.uiPieces = 0;
      }
      m_places[e.ownerKey].uiPieces++;
    }
    cur.push_back(e.bytes);
    uiUsed += uiNeed;
    uiPosition++;
  }
  flush();
  return blocks;
}

// Stores the key length (low byte first), the key and the value as one stream cut into linked
// blocks. The length prefix means the stream is not empty even for an empty value, so a first
// block always exists.
TKUINT32 BtBuilder::buildDataOnly(const std::string &key, const std::string &value) {
  std::string body;
  body.push_back(static_cast<char>(key.size() & 0xFF));
  body.push_back(static_cast<char>(key.size() >> 8));
  body += key;
  body += value;
  TKUINT uiPer = m_shape.uiBlockSize - AMB_BLK_HDR_SIZE;
  TKUINT32 ui32First = 0, ui32Prev = 0;
  for (size_t uiOff = 0; uiOff < body.size(); uiOff += uiPer) {
    TKUINT32 ui32Addr = allocAddr();
    std::vector<TKBYTE> img = blankImage(ui32Addr, BLK_TYPE_DATA_ONLY);
    TKUINT uiLen = static_cast<TKUINT>(std::min<size_t>(uiPer, body.size() - uiOff));
    std::copy(body.begin() + uiOff, body.begin() + uiOff + uiLen, img.begin() + AMB_BLK_HDR_SIZE);
    btSetU16(&img[BLK_BYTES_AVAIL_OFFSET], uiPer - uiLen);
    btSetU32(&img[BLK_PREV_OFFSET], ui32Prev);
    // The previous image is already in m_images, so its forward link is patched once the next
    // address is known.
    if (ui32Prev) {
      btSetU32(&m_images[ui32Prev][BLK_NEXT_OFFSET], ui32Addr);
    } else {
      ui32First = ui32Addr;
    }
    m_images[ui32Addr] = img;
    m_doBlocks.push_back(ui32Addr);
    ui32Prev = ui32Addr;
  }
  return ui32First;
}

// Works bottom up: data-only chains are allocated while the leaf entries are collected, then the
// leaves, then each level above, so the root has the highest address of the tree. If one leaf
// holds everything, that leaf is the root.
TKUINT32 BtBuilder::build(const std::vector<std::pair<std::string, std::string>> &kv) {
  const TKUINT B = m_shape.uiBlockSize;
  const TKBYTE ucLeaf = m_shape.bData ? BLK_TYPE_BT_LEAF_DATA : BLK_TYPE_BT_LEAF;
  const TKBYTE ucNonLeaf = m_shape.bCounts ? BLK_TYPE_BT_NON_LEAF_COUNTS : BLK_TYPE_BT_NON_LEAF;
  std::vector<PendingEntry> leaf;
  for (const auto &p : kv) {
    const std::string &key = p.first;
    const std::string &value = p.second;
    if (!m_shape.bData) {
      leaf.push_back({btEntryBytes(ucLeaf, 0, key, ""), key, true, key});
      continue;
    }
    TKUINT uiDOFrom = m_shape.uiDataOnlyFrom;
    // With 4096-byte blocks the default limit is 4096 x 8 / 5 = 6553, so a key and value of 6554
    // bytes together go to a chain.
    bool bDataOnly = uiDOFrom ? value.size() >= uiDOFrom : key.size() + value.size() > B * 8 / 5;
    if (bDataOnly) {
      TKUINT32 ui32DO = buildDataOnly(key, value);
      std::string addr(4, '\0');
      btSetU32(reinterpret_cast<TKBYTE *>(&addr[0]), ui32DO);
      // The entry's data is only the four-byte chain address, so the value's real size goes into
      // the overall length.
      leaf.push_back({btEntryBytes(ucLeaf, BTE_DATA_ONLY | BTE_FIRST | BTE_LAST, key, addr,
                                   static_cast<TKUINT>(value.size())),
                      key, true, key});
      m_places[key].ui32DOAddr = ui32DO;
      continue;
    }
    // Largest piece that fits an empty block with every length field wide.
    TKUINT uiFit = B - AMB_BTREE_BLK_HDR_SIZE - 2 - (1 + 2 + 2 + 4) - static_cast<TKUINT>(key.size());
    TKUINT uiPiece = m_shape.uiMaxPiece ? std::min(m_shape.uiMaxPiece, uiFit) : uiFit;
    if (value.size() <= uiPiece) {
      leaf.push_back({btEntryBytes(ucLeaf, BTE_FIRST | BTE_LAST, key, value), key, true, key});
      continue;
    }
    // A 2500-byte value with pieces of 1000 gives offsets 0 (first), 1000 (no flag) and 2000
    // (last), each carrying 2500 as overall length. A 2000-byte value ends at offset 1000, without
    // an empty piece after it.
    for (size_t uiOff = 0; uiOff < value.size(); uiOff += uiPiece) {
      std::string piece = value.substr(uiOff, uiPiece);
      TKBYTE ucFlags = 0;
      if (!uiOff) {
        ucFlags |= BTE_FIRST;
      }
      if (uiOff + uiPiece >= value.size()) {
        ucFlags |= BTE_LAST;
      }
      leaf.push_back({btEntryBytes(ucLeaf, ucFlags, key, piece, static_cast<TKUINT>(value.size())),
                      key, uiOff == 0, key});
    }
  }
  // The end marker has an empty key and comes last, so even an empty kv yields a leaf with one
  // entry.
  leaf.push_back({btEntryBytes(ucLeaf, BTE_FIRST | BTE_LAST, "", ""), "", true, ""});
  m_uiLeafEntries = static_cast<TKUINT>(leaf.size());

  std::vector<TKUINT32> blocks = packLevel(leaf, ucLeaf, 0, m_shape.uiLeafEntries);
  m_levels.push_back(blocks);
  TKUINT uiLevel = 0;
  // Each pass must yield fewer blocks than the last, so uiNonLeafEntries has to be 0 or at least
  // 2.
  while (blocks.size() > 1) {
    uiLevel++;
    std::vector<PendingEntry> up;
    for (TKUINT32 ui32Child : blocks) {
      std::vector<TKBYTE> &img = m_images[ui32Child];
      // A parent entry carries the last key of its child, so the rightmost entry of each non-leaf
      // level has the end marker's empty key.
      const TKBYTE *pucLast = btEntryPtr(img.data(), btKeyCount(img.data()) - 1);
      const TKBYTE *pucKey;
      TKUINT uiKeyLen = btEntryKeyLength(pucLast, btBlkType(img.data()), &pucKey);
      std::string key(reinterpret_cast<const char *>(pucKey), uiKeyLen);
      up.push_back({btEntryBytes(ucNonLeaf, 0, key, "", 0, ui32Child, blockCount(ui32Child)), key,
                    true, ""});
    }
    blocks = packLevel(up, ucNonLeaf, uiLevel, m_shape.uiNonLeafEntries);
    m_levels.push_back(blocks);
  }
  m_ui32Root = blocks[0];
  // The flag is OR-ed in to keep BT_FLAG_INDEX.
  m_images[m_ui32Root][BT_FLAGS_OFFSET] |= BT_FLAG_ROOT;
  return m_ui32Root;
}

// Writes in ascending address order and stops at the first failure, leaving the blocks before it
// written.
RCODE BtBuilder::writeAll(StorageFixture &fx) {
  for (auto &p : m_images) {
    RCODE rc = fx.writeImage(p.first, p.second, false);
    if (rc != TK_OK) {
      return rc;
    }
  }
  return fx.releaseFiles();
}

// Takes the root from build(), so before that call the root address is 0.
LFILE BtBuilder::lfile() const {
  LFILE lf{};
  lf.ui32RootBlk = m_ui32Root;
  lf.uiLfNum = m_shape.uiLfNum;
  lf.eLfType = m_shape.bIndex ? AMBX_LF_INDEX : AMBX_LF_COLLECTION;
  return lf;
}

} // namespace storage_test
