// The B-tree and node rows of the damage table: what each does to a copy,
// the check's exact answer, and the documents a rebuild cannot give back.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/dom/noderecord.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/query/ixkey.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"
#include "support/damaged_db.h"
#include "umbo/btree/btformat.h"

namespace check_test {

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

const LfLayout *findLf(const Layout &layout, eLFileType eType, TKUINT uiNum) {
  for (const LfLayout &lf : layout.logicalFiles) {
    if (lf.eType == eType && lf.uiLfNum == uiNum) {
      return &lf;
    }
  }
  return nullptr;
}

ExpectedReport treeReport(TKINT64 i64Code, const LfLayout &lf, TKUINT uiLevel, TKUINT32 ui32Blk,
                          TKUINT uiElm, TKUINT64 ui64NodeId) {
  ExpectedReport r;
  r.i64Code = i64Code;
  r.ui64Locale = CORRUPT_LOCALE_B_TREE;
  r.ui64LfNumber = lf.uiLfNum;
  r.ui64LfType = lf.eType;
  r.ui64Level = uiLevel;
  r.ui64BlkAddr = ui32Blk;
  r.ui64ParentBlkAddr = parentOf(lf, ui32Blk);
  r.ui64ElmOffset = uiElm;
  r.ui64NodeId = ui64NodeId;
  return r;
}

ExpectedReport linkReport(TKINT64 i64Code, TKUINT uiColl, TKUINT64 ui64NodeId) {
  ExpectedReport r;
  r.i64Code = i64Code;
  r.ui64Locale = CORRUPT_LOCALE_B_TREE;
  r.ui64LfNumber = uiColl;
  r.ui64LfType = AMB_LF_COLLECTION;
  r.ui64Level = 0;
  r.ui64ElmOffset = ~static_cast<TKUINT64>(0);
  r.ui64NodeId = ui64NodeId;
  return r;
}

TKUINT64 entryNodeId(const TKBYTE *pucBlk, TKUINT uiEntry) {
  const TKBYTE *pucKey = nullptr;
  const TKUINT uiKeyLen = btEntryKeyLength(btEntryPtr(pucBlk, uiEntry), btBlkType(pucBlk), &pucKey);
  TKUINT64 ui64Id = 0;
  if (ambCollation2Number(uiKeyLen, pucKey, &ui64Id, nullptr, nullptr) != TK_OK) {
    return 0;
  }
  return ui64Id;
}

namespace {

// The document of a node: the collection's documents are made one after
// the other, each taking the ids after its root.
TKUINT64 docOfNode(const HealthyDb &healthy, TKUINT uiColl, TKUINT64 ui64NodeId) {
  const auto it = healthy.docs.find(uiColl);
  if (it == healthy.docs.end()) {
    return 0;
  }
  TKUINT64 ui64Doc = 0;
  for (TKUINT64 ui64Root : it->second) {
    if (ui64Root <= ui64NodeId && ui64Root > ui64Doc) {
      ui64Doc = ui64Root;
    }
  }
  return ui64Doc;
}

} // namespace

std::set<std::pair<TKUINT, TKUINT64>> leafDocs(const HealthyDb &healthy, TKUINT uiColl,
                                               const std::vector<TKBYTE> &leaf) {
  std::set<std::pair<TKUINT, TKUINT64>> docs;
  for (TKUINT i = 0; i < btKeyCount(leaf.data()); i++) {
    const TKUINT64 ui64Doc = docOfNode(healthy, uiColl, entryNodeId(leaf.data(), i));
    if (ui64Doc) {
      docs.insert({uiColl, ui64Doc});
    }
  }
  return docs;
}

std::set<std::pair<TKUINT, TKUINT64>> leafRoots(const HealthyDb &healthy, TKUINT uiColl,
                                                const std::vector<TKBYTE> &leaf) {
  std::set<std::pair<TKUINT, TKUINT64>> docs;
  for (TKUINT i = 0; i < btKeyCount(leaf.data()); i++) {
    const TKUINT64 ui64Id = entryNodeId(leaf.data(), i);
    if (ui64Id && docOfNode(healthy, uiColl, ui64Id) == ui64Id) {
      docs.insert({uiColl, ui64Id});
    }
  }
  return docs;
}

CopyHandle::CopyHandle(const DbCopy &copy) : m_path(copy.path()) {
  IF_Db *pDb = nullptr;
  rc = dbSystem()->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, false, &pDb);
  m_pDb = static_cast<F_Db *>(pDb);
}

void CopyHandle::close() {
  if (m_pDb) {
    if (m_pDb->getTransType() != AMBX_NO_TRANS) {
      m_pDb->transAbort();
    }
    m_pDb->Release();
    m_pDb = nullptr;
    (void)dbSystem()->waitToClose(m_path.c_str());
  }
}

// Applies fn to a tree opened on a logical file inside an update
// transaction of the handle, and commits.
RCODE changeTree(F_Db *pDb, TKUINT uiNum, bool bIndex,
                 const std::function<RCODE(F_Btree *, IXD *)> &fn) {
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
  if (rc != TK_OK) {
    return rc;
  }
  IXD *pIxd = nullptr;
  LFILE *pLFile = nullptr;
  F_COLLECTION *pColl = nullptr;
  if (bIndex) {
    rc = pDb->m_pDict->getIndex(uiNum, &pLFile, &pIxd, true);
  } else if ((rc = pDb->m_pDict->getCollection(uiNum, &pColl)) == TK_OK) {
    pLFile = &pColl->lfInfo;
  }
  F_Btree *pBTree = nullptr;
  if (rc == TK_OK && (rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBTree)) == TK_OK) {
    IXKeyCompare compare(pDb, pIxd);
    compare.setCompareDocId(true);
    compare.setCompareNodeIds(true);
    rc = pBTree->btOpen(pDb, pLFile, pIxd && (pIxd->ixdFlags & IXD_OPT_ABSPOS),
                        !pIxd || pIxd->dataIcdCount != 0, pIxd ? &compare : nullptr);
    if (rc == TK_OK) {
      rc = fn(pBTree, pIxd);
    }
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBTree);
  }
  if (rc == TK_OK) {
    return pDb->transCommit(nullptr);
  }
  pDb->transAbort();
  return rc;
}

// Rewrites the header of one node's record: decoded with the codec,
// changed by fn, encoded again in the same form.
RCODE changeNodeHeader(F_Db *pDb, TKUINT uiColl, TKUINT64 ui64NodeId,
                       const std::function<void(F_NODE_INFO *, TKUINT *)> &fn) {
  return changeTree(pDb, uiColl, false, [&](F_Btree *pBTree, IXD *) -> RCODE {
    TKBYTE ucKey[16];
    TKUINT uiKeyLen = sizeof(ucKey);
    RCODE rc = ambNumber64ToStorage(ui64NodeId, &uiKeyLen, ucKey, false, true);
    if (rc != TK_OK) {
      return rc;
    }
    TKUINT uiLen = uiKeyLen;
    TKUINT uiDataLen = 0;
    if ((rc = pBTree->btLocateEntry(ucKey, sizeof(ucKey), &uiLen, MATCH_INCL, nullptr,
                                    &uiDataLen)) != TK_OK) {
      return rc;
    }
    std::vector<TKBYTE> data(uiDataLen);
    TKUINT uiGot = 0;
    if ((rc = pBTree->btGetEntry(ucKey, sizeof(ucKey), uiKeyLen, data.data(), uiDataLen, &uiGot)) !=
        TK_OK) {
      return rc;
    }
    IF_PosIStream *pStream = nullptr;
    if ((rc = AmbOpenBufferIStream(reinterpret_cast<const char *>(data.data()), uiGot, &pStream)) !=
        TK_OK) {
      return rc;
    }
    F_NODE_INFO info;
    TKUINT uiFlags = 0;
    bool bFixed = false;
    TKUINT uiHdrLen = 0;
    rc = ambReadNodeInfo(uiColl, ui64NodeId, pStream, uiGot, false, &info, &uiFlags, &bFixed,
                         &uiHdrLen);
    pStream->Release();
    if (rc != TK_OK) {
      return rc;
    }
    TKUINT uiNodeFlags = 0;
    fn(&info, &uiNodeFlags);
    TKBYTE ucHdr[NODE_MAX_COMPACT_HEADER_SIZE];
    TKUINT uiNewLen = 0;
    const TKUINT uiAttrs = (uiFlags & NSF_HAVE_ATTR_LIST) ? 1 : 0;
    if ((rc = ambNodeHeaderToBuf(&info, uiNodeFlags, uiAttrs, bFixed, ucHdr, &uiNewLen, nullptr)) !=
        TK_OK) {
      return rc;
    }
    std::vector<TKBYTE> out(ucHdr, ucHdr + uiNewLen);
    out.insert(out.end(), data.begin() + uiHdrLen, data.begin() + uiGot);
    // A tree that has read cannot write: opened afresh.
    F_COLLECTION *pColl = nullptr;
    pBTree->btClose();
    if ((rc = pDb->m_pDict->getCollection(uiColl, &pColl)) != TK_OK ||
        (rc = pBTree->btOpen(pDb, &pColl->lfInfo, false, true)) != TK_OK) {
      return rc;
    }
    return pBTree->btReplaceEntry(ucKey, uiKeyLen, out.data(), static_cast<TKUINT>(out.size()),
                                  true, true);
  });
}

namespace {

// The data collection's tree in the healthy layout.
const LfLayout &dataLf(const DbCopy &copy) {
  static const LfLayout s_none;
  const LfLayout *pLf = findLf(copy.layout(), AMB_LF_COLLECTION, AMBX_DATA_COLLECTION);
  if (!pLf || pLf->levels.size() < 2 || pLf->levels[0].size() < 4) {
    reportFailure("the data collection's tree is too small for the B-tree rows");
    return s_none;
  }
  return *pLf;
}

// A leaf of the data collection that is neither the first nor the last.
TKUINT32 middleLeaf(const LfLayout &lf) {
  if (lf.levels.empty()) {
    return 0;
  }
  const std::vector<TKUINT32> &leaves = lf.levels[0];
  return leaves[leaves.size() / 2];
}

// A rebuild loses one node of the data collection: its document is lost,
// and never found when the node is its root.
void nodeLost(DbCopy &copy, TKUINT64 ui64NodeId, Damage *d) {
  const TKUINT64 ui64Doc = docOfNode(copy.healthy(), AMBX_DATA_COLLECTION, ui64NodeId);
  if (!ui64Doc) {
    reportFailure("a node of no document");
    return;
  }
  d->unreadable.insert({AMBX_DATA_COLLECTION, ui64Doc});
  if (ui64Doc == ui64NodeId) {
    d->rootLost.insert({AMBX_DATA_COLLECTION, ui64Doc});
  }
}

// A rebuild skips the whole middle leaf: the documents with a node in it
// are lost, those with their root in it never found.
void middleLeafLost(DbCopy &copy, Damage *d) {
  std::vector<TKBYTE> blk;
  if (!copy.readBlock(middleLeaf(dataLf(copy)), &blk)) {
    reportFailure("the middle leaf cannot be read");
    return;
  }
  d->unreadable = leafDocs(copy.healthy(), AMBX_DATA_COLLECTION, blk);
  d->rootLost = leafRoots(copy.healthy(), AMBX_DATA_COLLECTION, blk);
}

// Damages the first block of a data-only chain of several blocks.
bool chainFirstBlockDamage(DbCopy &copy, Damage *d,
                           const std::function<void(AmbBlockHdrTag *)> &damage) {
  const LfLayout &lf = dataLf(copy);
  std::vector<TKBYTE> blk;
  for (TKUINT32 ui32Addr : lf.dataOnlyBlocks) {
    if (!copy.readBlock(ui32Addr, &blk) || btPrevBlk(blk.data()) || !btNextBlk(blk.data())) {
      continue;
    }
    // The key prefix names the node whose value the chain holds.
    const TKUINT uiKeyLen = btGetU16(blk.data() + AMB_BLK_HDR_SIZE);
    TKUINT64 ui64Node = 0;
    if (ambCollation2Number(uiKeyLen, blk.data() + AMB_BLK_HDR_SIZE + 2, &ui64Node, nullptr,
                            nullptr) != TK_OK) {
      reportFailure("a data-only chain's key prefix is no node id");
      return false;
    }
    d->reports = {linkReport(AMB_BAD_AVAIL_SIZE, AMBX_DATA_COLLECTION, ui64Node)};
    d->match = ReportMatch::Entry;
    d->rcFinal = TK_ERR_DATA_ERROR;
    nodeLost(copy, ui64Node, d);
    return copy.editBlock(ui32Addr, damage);
  }
  reportFailure("no data-only chain of several blocks");
  return false;
}

} // namespace

RCODE rewriteInTwoCalls(F_Db *pDb, TKUINT64 ui64NodeId) {
  return changeTree(pDb, AMBX_DATA_COLLECTION, false, [&](F_Btree *pBTree, IXD *) -> RCODE {
    TKBYTE ucKey[16];
    TKUINT uiKeyLen = sizeof(ucKey);
    RCODE rc = ambNumber64ToStorage(ui64NodeId, &uiKeyLen, ucKey, false, true);
    TKUINT uiLen = uiKeyLen;
    TKUINT uiDataLen = 0;
    if (rc != TK_OK || (rc = pBTree->btLocateEntry(ucKey, sizeof(ucKey), &uiLen, MATCH_INCL,
                                                   nullptr, &uiDataLen)) != TK_OK) {
      return rc;
    }
    std::vector<TKBYTE> data(uiDataLen);
    TKUINT uiGot = 0;
    if ((rc = pBTree->btGetEntry(ucKey, sizeof(ucKey), uiKeyLen, data.data(), uiDataLen, &uiGot)) !=
            TK_OK ||
        uiGot < 2 || uiGot > 1000) {
      return rc != TK_OK ? rc : TK_ERR_FAILURE;
    }
    // A tree that has read cannot write: opened afresh.
    F_COLLECTION *pColl = nullptr;
    pBTree->btClose();
    if ((rc = pDb->m_pDict->getCollection(AMBX_DATA_COLLECTION, &pColl)) != TK_OK ||
        (rc = pBTree->btOpen(pDb, &pColl->lfInfo, false, true)) != TK_OK ||
        (rc = pBTree->btReplaceEntry(ucKey, uiKeyLen, data.data(), uiGot / 2, true, false)) !=
            TK_OK) {
      return rc;
    }
    return pBTree->btReplaceEntry(ucKey, uiKeyLen, data.data() + uiGot / 2, uiGot - uiGot / 2,
                                  false, true);
  });
}

namespace {

// The nodes of one document the DOM rows damage: its root, the root's
// first child (a comment), its second child (an "item" element) and that
// item's last child (a "num" element without children).
struct DocNodes {
  TKUINT64 ui64Root = 0;
  TKUINT64 ui64Comment = 0;
  TKUINT64 ui64Item = 0;
  TKUINT64 ui64Num = 0;
};

RCODE docNodes(F_Db *pDb, TKUINT uiColl, TKUINT64 ui64Doc, DocNodes *pNodes) {
  IF_DOMNode *pRoot = nullptr;
  IF_DOMNode *pComment = nullptr;
  IF_DOMNode *pItem = nullptr;
  IF_DOMNode *pNum = nullptr;
  RCODE rc = pDb->getNode(uiColl, ui64Doc, &pRoot);
  if (rc == TK_OK && (rc = pRoot->getFirstChild(pDb, &pComment)) == TK_OK &&
      (rc = pComment->getNextSibling(pDb, &pItem)) == TK_OK &&
      (rc = pItem->getLastChild(pDb, &pNum)) == TK_OK) {
    pNodes->ui64Root = ui64Doc;
    (void)pComment->getNodeId(pDb, &pNodes->ui64Comment);
    (void)pItem->getNodeId(pDb, &pNodes->ui64Item);
    (void)pNum->getNodeId(pDb, &pNodes->ui64Num);
  }
  for (IF_DOMNode *p : {pRoot, pComment, pItem, pNum}) {
    if (p) {
      p->Release();
    }
  }
  return rc;
}

// Phase 5 visits nodes in the order of their ids' bytes in memory.
bool nodeOrder(const ExpectedReport &a, const ExpectedReport &b) {
  const int iCmp = memcmp(&a.ui64NodeId, &b.ui64NodeId, sizeof(a.ui64NodeId));
  return iCmp < 0 || (iCmp == 0 && a.i64Code < b.i64Code);
}

} // namespace

// ---------------------------------------------------------------------------
// B-tree rows
// ---------------------------------------------------------------------------

const std::vector<DamageRow> &treeDamageRows() {
  static const std::vector<DamageRow> rows = {
      {"leaf with a bad checksum: reported, its image verified", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         const LfLayout &lf = dataLf(copy);
         const TKUINT32 ui32Leaf = middleLeaf(lf);
         d->reports = {treeReport(BAD_BLK_CHECKSUM, lf, 0, ui32Leaf)};
         d->rcFinal = TK_ERR_DATA_ERROR;
         middleLeafLost(copy, d);
         return copy.editBlock(
             ui32Leaf, [](AmbBlockHdrTag *p) { p->ui32BlkCRC ^= 0x77; }, false);
       }},
      {"two entries of a leaf swapped: the order report stops the check", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         const LfLayout &lf = dataLf(copy);
         const TKUINT32 ui32Leaf = middleLeaf(lf);
         std::vector<TKBYTE> blk;
         if (!copy.readBlock(ui32Leaf, &blk) || btKeyCount(blk.data()) < 4) {
           return false;
         }
         TKBYTE *pucBlk = blk.data();
         const TKUINT uiSlot = btArrayStart(pucBlk) + 2 * 1;
         std::swap(pucBlk[uiSlot], pucBlk[uiSlot + 2]);
         std::swap(pucBlk[uiSlot + 1], pucBlk[uiSlot + 3]);
         d->reports = {treeReport(BAD_ELM_KEY_ORDER, lf, 0, ui32Leaf, 1, entryNodeId(pucBlk, 1))};
         d->rcFinal = TK_ERR_DATA_ERROR;
         return copy.writeBlock(ui32Leaf, blk);
       }},
      {"overlapping entries: one report, no entry checked", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         const LfLayout &lf = dataLf(copy);
         const TKUINT32 ui32Leaf = middleLeaf(lf);
         std::vector<TKBYTE> blk;
         if (!copy.readBlock(ui32Leaf, &blk) || btKeyCount(blk.data()) < 4) {
           return false;
         }
         TKBYTE *pucBlk = blk.data();
         // A rebuild skips entry 2 alone: its node is lost, and its
         // document with it.
         nodeLost(copy, entryNodeId(pucBlk, 2), d);
         // Entry 2 starts one byte into entry 1.
         btSetU16(pucBlk + btArrayStart(pucBlk) + 4, btEntryOffset(pucBlk, 1) + 1);
         d->reports = {treeReport(BAD_BLOCK_STRUCTURE, lf, 0, ui32Leaf)};
         d->rcFinal = TK_ERR_DATA_ERROR;
         d->match = ReportMatch::Prefix;
         return copy.writeBlock(ui32Leaf, blk);
       }},
      {"a key count whose offset array runs past the block", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         const LfLayout &lf = dataLf(copy);
         const TKUINT32 ui32Leaf = middleLeaf(lf);
         d->reports = {treeReport(BAD_BLOCK_STRUCTURE, lf, 0, ui32Leaf)};
         d->rcFinal = TK_ERR_DATA_ERROR;
         d->match = ReportMatch::Prefix;
         middleLeafLost(copy, d);
         return copy.editBlock(ui32Leaf, [](AmbBlockHdrTag *p) {
           btSetU16(reinterpret_cast<TKBYTE *>(p) + BT_KEY_COUNT_OFFSET, 0xFFF0);
         });
       }},
      {"a child's last key differs from its parent entry", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         const LfLayout &lf = dataLf(copy);
         const TKUINT32 ui32Leaf = middleLeaf(lf);
         const auto it = lf.parents.find(ui32Leaf);
         if (it == lf.parents.end()) {
           return false;
         }
         const TKUINT32 ui32Parent = it->second.first;
         const TKUINT uiEntry = it->second.second;
         std::vector<TKBYTE> blk;
         if (!copy.readBlock(ui32Parent, &blk)) {
           return false;
         }
         // The last byte of the parent's key for this child grows by one:
         // still below the next entry's key, no longer the child's last key.
         TKBYTE *pucEntry = blk.data() + btEntryOffset(blk.data(), uiEntry);
         const TKUINT uiKeyLen = btGetU16(pucEntry + 4);
         if (!uiKeyLen || pucEntry[6 + uiKeyLen - 1] == 0xFF) {
           return false;
         }
         pucEntry[6 + uiKeyLen - 1]++;
         d->reports = {treeReport(BAD_PARENT_KEY, lf, 0, ui32Leaf)};
         d->rcFinal = TK_ERR_DATA_ERROR;
         d->match = ReportMatch::Prefix;
         return copy.writeBlock(ui32Parent, blk);
       }},
      {"wrong root bit", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         const LfLayout &lf = dataLf(copy);
         const TKUINT32 ui32Leaf = middleLeaf(lf);
         d->reports = {treeReport(BAD_BLK_HDR_ROOT_BIT, lf, 0, ui32Leaf)};
         d->rcFinal = TK_ERR_DATA_ERROR;
         return copy.editBlock(ui32Leaf, [](AmbBlockHdrTag *p) {
           reinterpret_cast<TKBYTE *>(p)[BT_FLAGS_OFFSET] |= BT_FLAG_ROOT;
         });
       }},
      {"wrong logical-file number", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         const LfLayout &lf = dataLf(copy);
         const TKUINT32 ui32Leaf = middleLeaf(lf);
         d->reports = {treeReport(BAD_BLK_HDR_LF_NUM, lf, 0, ui32Leaf)};
         d->rcFinal = TK_ERR_DATA_ERROR;
         middleLeafLost(copy, d);
         return copy.editBlock(ui32Leaf, [](AmbBlockHdrTag *p) {
           btSetU16(reinterpret_cast<TKBYTE *>(p) + BT_LF_NUM_OFFSET, 0xFFFD);
         });
       }},
      {"wrong level", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         const LfLayout &lf = dataLf(copy);
         const TKUINT32 ui32Leaf = middleLeaf(lf);
         d->reports = {treeReport(BAD_BLK_HDR_LEVEL, lf, 0, ui32Leaf)};
         d->rcFinal = TK_ERR_DATA_ERROR;
         middleLeafLost(copy, d);
         return copy.editBlock(ui32Leaf, [](AmbBlockHdrTag *p) {
           reinterpret_cast<TKBYTE *>(p)[BT_LEVEL_OFFSET] = 3;
         });
       }},
      {"a level's last block with a next link (an index: a collection's end marker would "
       "be a bad key first)",
       DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         const LfLayout *pIx = findLf(copy.layout(), AMB_LF_INDEX, USER_INDEX);
         if (!pIx || copy.layout().availList.empty()) {
           return false;
         }
         // Down the last entries from the root to the last leaf.
         TKUINT32 ui32Last = pIx->ui32Root;
         std::vector<TKBYTE> blk;
         for (int iDepth = 0; iDepth < 8; iDepth++) {
           if (!copy.readBlock(ui32Last, &blk) || !btKeyCount(blk.data())) {
             return false;
           }
           if (!btLevel(blk.data())) {
             break;
           }
           ui32Last = btChildBlkAddr(btEntryPtr(blk.data(), btKeyCount(blk.data()) - 1));
         }
         const TKUINT32 ui32Free = copy.layout().availList.front();
         ExpectedReport r = treeReport(BAD_LAST_BLK_NEXT, *pIx, 0, 0);
         r.ui64ParentBlkAddr = 0;
         d->reports = {r};
         d->rcFinal = TK_ERR_DATA_ERROR;
         return copy.editBlock(ui32Last,
                               [&](AmbBlockHdrTag *p) { p->ui32NextBlkInChain = ui32Free; });
       }},
      {"a leaf key that is no node id: reported, the walk goes on", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         const LfLayout &lf = dataLf(copy);
         if (lf.levels.empty()) {
           return false;
         }
         // From the middle leaf on, the first leaf with room for a key a
         // byte longer (leaves filled in key order are full to the brim).
         const std::vector<TKUINT32> &leaves = lf.levels[0];
         for (size_t uiLeaf = leaves.size() / 2; uiLeaf < leaves.size(); uiLeaf++) {
           const TKUINT32 ui32Leaf = leaves[uiLeaf];
           std::vector<TKBYTE> blk;
           if (!copy.readBlock(ui32Leaf, &blk)) {
             return false;
           }
           // An entry holding a whole value gets its neighbour's key with a
           // byte more: still in order, but no collation number.
           for (TKUINT i = 1; i + 1 < btKeyCount(blk.data()); i++) {
             std::vector<TKBYTE> changed = blk;
             TKBYTE *pucBlk = changed.data();
             const TKBYTE *pucEntry = btEntryPtr(pucBlk, i);
             if ((pucEntry[0] & (BTE_FIRST | BTE_LAST)) != (BTE_FIRST | BTE_LAST) ||
                 (pucEntry[0] & BTE_DATA_ONLY)) {
               continue;
             }
             const TKBYTE *pucPrevKey = nullptr;
             const TKUINT uiPrevLen =
                 btEntryKeyLength(btEntryPtr(pucBlk, i - 1), BLK_TYPE_BT_LEAF_DATA, &pucPrevKey);
             std::vector<TKBYTE> key(pucPrevKey, pucPrevKey + uiPrevLen);
             key.push_back(0);
             const TKBYTE *pucData = nullptr;
             TKUINT uiOverall = 0;
             const TKUINT uiDataLen = btGetEntryDataLength(pucEntry, &pucData, &uiOverall, nullptr);
             std::vector<TKBYTE> data(pucData, pucData + uiDataLen);
             std::vector<TKBYTE> entry(copy.blockSize());
             std::vector<TKBYTE> scratch(copy.blockSize());
             TKUINT uiSize = 0;
             const TKBYTE ucFlags = pucEntry[0];
             const TKUINT64 ui64Node = entryNodeId(pucBlk, i);
             if (btBuildEntry(BLK_TYPE_BT_LEAF_DATA, ucFlags, key.data(),
                              static_cast<TKUINT>(key.size()), data.data(), uiDataLen, uiOverall, 0,
                              0, entry.data(), static_cast<TKUINT>(entry.size()),
                              &uiSize) != TK_OK ||
                 btImgRemoveRange(pucBlk, copy.blockSize(), i, i) != TK_OK ||
                 btImgInsert(pucBlk, copy.blockSize(), i, entry.data(), uiSize, scratch.data()) !=
                     TK_OK) {
               continue;
             }
             // A rebuild skips the entry: its node is lost, and its document
             // with it.
             nodeLost(copy, ui64Node, d);
             d->reports = {treeReport(BAD_ELM_KEY, lf, 0, ui32Leaf, i, 0)};
             d->rcFinal = TK_ERR_DATA_ERROR;
             d->match = ReportMatch::Prefix;
             return copy.writeBlock(ui32Leaf, changed);
           }
         }
         return false;
       }},
      {"an upper block whose entries all name the same child: bounded", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         const LfLayout &lf = dataLf(copy);
         if (lf.levels.empty()) {
           return false;
         }
         const TKUINT32 ui32Root = lf.ui32Root;
         const TKUINT32 ui32Child = lf.levels[0].front();
         std::vector<TKBYTE> blk;
         if (!copy.readBlock(ui32Root, &blk)) {
           return false;
         }
         for (TKUINT i = 0; i < btKeyCount(blk.data()); i++) {
           btSetU32(blk.data() + btEntryOffset(blk.data(), i), ui32Child);
         }
         // The first child is verified; met again, its header no longer
         // fits (the previous link), and nothing more is read of it.
         d->reports = {treeReport(BAD_BLK_HDR_PREV, lf, 0, ui32Child)};
         d->reports[0].ui64ParentBlkAddr = ui32Root;
         d->rcFinal = TK_ERR_DATA_ERROR;
         d->match = ReportMatch::Prefix;
         return copy.writeBlock(ui32Root, blk);
       }},
      // Data-only chains: a chain block with a next link must be full, and
      // the first block must hold its key prefix; both end the check with
      // an entry code of the leaf entry. A rebuild cannot read the value:
      // the node is lost, and its document.
      {"a data-only chain block with a next link not full", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         return chainFirstBlockDamage(copy, d,
                                      [](AmbBlockHdrTag *p) { p->ui16BlkBytesAvail = 100; });
       }},
      {"a first data-only chain block whose key prefix overruns it", DbKind::Large, false,
       [](DbCopy &copy, Damage *d) {
         return chainFirstBlockDamage(copy, d, [](AmbBlockHdrTag *p) {
           btSetU16(reinterpret_cast<TKBYTE *>(p) + AMB_BLK_HDR_SIZE, 0xFFF0);
         });
       }},
      // An upper block of an index below the root: reported, its image
      // verified, its children not walked (the figures are the check
      // test's). A rebuild reads no index block: nothing is lost.
      {"an upper index block with a bad checksum", DbKind::Deep, false,
       [](DbCopy &copy, Damage *d) {
         const LfLayout *pIx = findLf(copy.layout(), AMB_LF_INDEX, USER_INDEX);
         std::vector<TKBYTE> blk;
         if (!pIx || !copy.readBlock(pIx->ui32Root, &blk) || btLevel(blk.data()) != 2 ||
             !btKeyCount(blk.data())) {
           reportFailure("the user index has no upper block below its root");
           return false;
         }
         const TKUINT32 ui32Upper = btChildBlkAddr(btEntryPtr(blk.data(), 0));
         ExpectedReport r = treeReport(BAD_BLK_CHECKSUM, *pIx, 1, ui32Upper);
         r.ui64ParentBlkAddr = pIx->ui32Root;
         d->reports = {r};
         d->rcFinal = TK_ERR_DATA_ERROR;
         return copy.editBlock(
             ui32Upper, [](AmbBlockHdrTag *p) { p->ui32BlkCRC ^= 0x77; }, false);
       }},
      // A value written in several calls goes to a data-only chain whatever
      // its size: a chain of one block, without links, is correct.
      {"a one-block data-only chain", DbKind::Large, false,
       [](DbCopy &copy, Damage *) {
         const auto it = copy.healthy().docs.find(AMBX_DATA_COLLECTION);
         if (it == copy.healthy().docs.end() || it->second.size() < 2) {
           return false;
         }
         CopyHandle h(copy);
         return h.rc == TK_OK && rewriteInTwoCalls(h.db(), it->second[1]) == TK_OK;
       }},
  };

  return rows;
}

// ---------------------------------------------------------------------------
// Node rows
// ---------------------------------------------------------------------------

namespace {

// What a node row changes and what the check says about it.
struct NodeDamage {
  // The node changed.
  TKUINT64 DocNodes::*pNode;
  std::function<void(F_NODE_INFO *, const DocNodes &)> change;
  // A node-check code for the node's entry (0: link reports instead).
  TKINT iEntryCode;
  std::function<std::vector<ExpectedReport>(const DocNodes &)> links;
  // The link reports need only include these (the damage has more
  // consequences than the row is about).
  bool bContains;
  // The damaged document cannot come back from a rebuild (a node it needs
  // does not read, or its links disagree).
  bool bDocLost;
};

constexpr TKUINT64 kMissingNode = 0x7FFFFFF0;

std::vector<ExpectedReport> sortedLinks(std::initializer_list<std::pair<TKINT, TKUINT64>> l) {
  std::vector<ExpectedReport> v;
  for (const auto &p : l) {
    v.push_back(linkReport(p.first, AMBX_DATA_COLLECTION, p.second));
  }
  std::sort(v.begin(), v.end(), nodeOrder);
  return v;
}

// Changes one node of the second document of the data collection.
bool applyNodeDamage(DbCopy &copy, const NodeDamage &nd, Damage *d) {
  const TKUINT uiColl = AMBX_DATA_COLLECTION;
  const auto it = copy.healthy().docs.find(uiColl);
  if (it == copy.healthy().docs.end() || it->second.size() < 3) {
    reportFailure("the data collection has too few documents for the node rows");
    return false;
  }
  const TKUINT64 ui64Doc = it->second[1];
  DocNodes nodes;
  {
    CopyHandle h(copy);
    RCODE rc = h.rc;
    if (rc == TK_OK) {
      rc = docNodes(h.db(), uiColl, ui64Doc, &nodes);
    }
    if (rc == TK_OK) {
      rc = changeNodeHeader(h.db(), uiColl, nodes.*nd.pNode, [&](F_NODE_INFO *p, TKUINT *puiFlags) {
        nd.change(p, nodes);
        if (p->ui64ChildElmCount) {
          // Counts are stored with a child-element list only.
          *puiFlags |= NODE_UNIQUE_CHILD_ELMS;
        }
      });
    }
    if (rc != TK_OK) {
      reportFailure("changing a node record failed: " + std::to_string(rc));
      return false;
    }
  }
  d->rcFinal = TK_ERR_DATA_ERROR;
  if (nd.iEntryCode) {
    ExpectedReport r = linkReport(nd.iEntryCode, uiColl, nodes.*nd.pNode);
    d->reports = {r};
    d->match = ReportMatch::Entry;
  } else {
    d->reports = nd.links(nodes);
    d->match = nd.bContains ? ReportMatch::Contains : ReportMatch::Exact;
  }
  if (nd.bDocLost) {
    d->unreadable = {{uiColl, ui64Doc}};
  }
  return true;
}

DamageRow nodeRow(const char *pszName, NodeDamage nd) {
  return {pszName, DbKind::Small, false,
          [nd](DbCopy &copy, Damage *d) { return applyNodeDamage(copy, nd, d); }};
}

} // namespace

const std::vector<DamageRow> &domDamageRows() {
  static const std::vector<DamageRow> rows = {
      // The two count rows: the record announces a child-element list it
      // does not hold, so it no longer reads as a node, and a rebuild
      // loses its document.
      nodeRow("a comment with a child-element count",
              {&DocNodes::ui64Comment,
               [](F_NODE_INFO *p, const DocNodes &) { p->ui64ChildElmCount = 1; }, BAD_NODE_TYPE,
               nullptr, false, true}),
      nodeRow("a child-element count without children",
              {&DocNodes::ui64Num,
               [](F_NODE_INFO *p, const DocNodes &) { p->ui64ChildElmCount = 2; },
               BAD_CHILD_ELM_COUNT, nullptr, false, true}),
      nodeRow("an undefined node type", {&DocNodes::ui64Comment,
                                         [](F_NODE_INFO *p, const DocNodes &) {
                                           p->eNodeType = static_cast<eDomNodeType>(9);
                                           p->ui64NameId = 1;
                                         },
                                         UNSUPPORTED_NODE_TYPE, nullptr, false, true}),
      nodeRow("an undefined name id",
              {&DocNodes::ui64Item, [](F_NODE_INFO *p, const DocNodes &) { p->ui64NameId = 60000; },
               BAD_INVALID_NAME_ID, nullptr, false, true}),
      nodeRow("an undefined prefix id",
              {&DocNodes::ui64Item,
               [](F_NODE_INFO *p, const DocNodes &) { p->ui64PrefixId = 61000; },
               BAD_INVALID_PREFIX_ID, nullptr, false, true}),
      nodeRow("the first child's next-sibling link missing",
              {&DocNodes::ui64Comment,
               [](F_NODE_INFO *p, const DocNodes &) { p->ui64NextSibId = 0; }, 0,
               [](const DocNodes &n) {
                 return sortedLinks(
                     {{BAD_NEXT_SIBLING_LINK, n.ui64Comment}, {BAD_PREV_SIBLING_LINK, n.ui64Item}});
               },
               false, true}),
      // The root's first child no longer names it as parent; the child has
      // no parent to be the first child of. A rebuild follows the
      // first-child and sibling links, which are whole: the document comes
      // back as it was (so does the next row's).
      nodeRow("a parent link to a missing node",
              {&DocNodes::ui64Comment,
               [](F_NODE_INFO *p, const DocNodes &) { p->ui64ParentId = kMissingNode; }, 0,
               [](const DocNodes &n) {
                 return sortedLinks({{BAD_FIRST_CHILD_LINK, n.ui64Root},
                                     {BAD_PARENT_LINK, n.ui64Comment},
                                     {BAD_PREV_SIBLING_LINK, n.ui64Comment}});
               },
               false, false}),
      nodeRow("a first-child link to a missing node",
              {&DocNodes::ui64Root,
               [](F_NODE_INFO *p, const DocNodes &) { p->ui64FirstChildId = kMissingNode; }, 0,
               [](const DocNodes &n) {
                 return sortedLinks(
                     {{BAD_FIRST_CHILD_LINK, n.ui64Root}, {BAD_PREV_SIBLING_LINK, n.ui64Comment}});
               },
               false, true}),
      nodeRow("an annotation link to a missing node",
              {&DocNodes::ui64Item,
               [](F_NODE_INFO *p, const DocNodes &) { p->ui64AnnotationId = kMissingNode; }, 0,
               [](const DocNodes &n) {
                 return sortedLinks({{BAD_ANNOTATION_LINK, n.ui64Item}});
               },
               false, true}),
      nodeRow("a root whose root link names a node with a parent",
              {&DocNodes::ui64Root,
               [](F_NODE_INFO *p, const DocNodes &n) { p->ui64DocumentId = n.ui64Item; }, 0,
               [](const DocNodes &n) {
                 return sortedLinks({{BAD_ROOT_PARENT, n.ui64Root}});
               },
               true, false}),
  };
  return rows;
}

} // namespace check_test
