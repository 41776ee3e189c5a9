// The steps the toolkit B-tree (F_ToolkitBtree, umbo/btree/tkbtree.h) and the
// database B-tree (F_Btree, ambrox/storage/btree.h) take the same way on the
// same block format: key order, reading an entry's key along the search
// path, positioning by counts inside a block, passing a block's last key to
// its parent, removing an entry with what follows from it (merging a thin
// block, deleting an empty one), replacing by remove-and-insert, freeing a
// removed value's data-only chain, sizing a move of entries to a
// neighbour, and writing a value over the pieces of an old one (dropping
// the pieces past its end); and the block reorganisation: packing a block,
// fetching a neighbour, shifting entries into a neighbour (joining two
// pieces of one value that meet), the counts of the next block's side,
// merging a thin block into a neighbour, splitting a block and unlinking
// and freeing a block;
// the update driver itself (updateEntry with the level steps it runs:
// storing, inserting and replacing an entry); of long values, storing the
// piece of a value that fits a block, copying an old value into a new
// chain and writing a data-only chain (afresh or over an old one); and the
// checks (btCheck's walk of the levels, the data-only chains
// and the counts; checkDownLinks), which the tree adapts through getTreeBlock
// and chainFindingBlk.
//
// The two trees differ in how they reach blocks (the toolkit's through its
// block manager, the database's through the block cache under a
// transaction, logging before-images) and in their update bookkeeping, so
// each step calls back into the tree for those: stackEntry, remove,
// updateCounts, insertEntry, deleteEmptyBlock, removeDOBlocks,
// writableStackBlk (a path block made ready for changing), searchForUpdate,
// nextPieceOfValue (a step along a value's pieces, watched by a
// F_BtChainGuard), saveReplaceInfo, restoreReplaceInfo, defragStack,
// createNewLevel, newTreeBlock, takeStackBlk (a path level goes over to a
// block held), newDataOnlyBlock, chainBlock (the ref of the
// data-only block being written), rootBlkAddr and logDamage (see
// BT_DAMAGE); and reads the tree's m_pStack, m_Stack, m_uiRootLevel,
// m_bCounts, m_bStackSetup, m_uiBlockSize, m_pCompare, m_ucUpdKey,
// m_pReplaceInfo, m_uiReplaceLevels, the value's first piece
// (m_ui32PrimaryBlkAddr, m_uiPrimaryOffset), the chain being written
// (m_ui32DOFirstBlk, m_ui32DOCurBlk, m_uiDOSpaceLeft, m_uiDOTotal) and its
// scratch m_pucTempBlk, m_pucTempDefragBlk and m_pucBuffer. The tree
// derives from BtSharedSteps<itself> and befriends it; the calls are
// resolved at compile time, so no step costs a virtual call.
//
// Blocks outside the path are held in the tree's BlockRef (the database's
// F_CachedBlock *, the toolkit's BlkRef), through:
//   blkImage(ref), blkAddr(ref), holdsBlk(ref)   the image, its address,
//                                                whether one is held
//   getBlk(addr, &ref)           any block, as it is
//   getUpdBlock(addr, &ref)      a B-tree block of this tree, to be changed
//   writableBlk(&ref)            made ready for changing; the database
//                                tree logs the before-image here, so every
//                                step calls it before the first write to a
//                                block, in the order the steps always had
//   releaseBlk(&ref)             let go (nothing held is fine)
//   freeBlk(&ref)                given back for good (the ref is consumed)
//   lendStackBlk(level) / returnStackBlk(level, &ref)
//                                a path level's block lent to a step that
//                                works on refs, and taken back (the step may
//                                leave another version of it)
//   stackHoldsBlk(level)         the path level holds a block
//   joinBufferSize()             the bytes of m_pucBuffer
// What only the database tree does has a hook of its own, empty in the
// toolkit's: moveFrontToEmpty (a run of entries copied into an empty block
// as one image) and noteStatistic (the logical file's split and combine
// counts).
#ifndef UMBO_BTREE_BTSTEPS_H
#define UMBO_BTREE_BTSTEPS_H

#include <cstddef>
#include <string.h>

#include "umbo/base/log.h"
#include "umbo/btree/btformat.h"
#include "umbo/btree/resultset.h"

// Where a tree finds that it is damaged: BT_DAMAGE(block) logs, once, the
// block, the tree's logical file and this source line (the tree's
// logDamage) and gives TK_ERR_BTREE_ERROR; BT_CHECKED(status, block) does
// the same for a format check's TK_ERR_BTREE_ERROR and passes every other
// status as it is. Callers then pass the status up without logging again,
// so a damaged database's first symptom says where to look. Usable in the
// trees' members and in the steps below.
#define BT_DAMAGE(ui32Blk) damageAt(__FILE__, __LINE__, (ui32Blk))
// The check's status is compared with TK_OK first and the block's address
// read only on damage: on success the caller's own test of the status folds
// into that compare, so the search paths pay nothing for it.
#define BT_CHECKED(rcCheck, ui32Blk)                                                               \
  __extension__({                                                                                  \
    RCODE rcChecked_ = (rcCheck);                                                                  \
    __builtin_expect(rcChecked_ != TK_OK, 0) && rcChecked_ == TK_ERR_BTREE_ERROR                   \
        ? damageAt(__FILE__, __LINE__, (ui32Blk))                                                  \
        : rcChecked_;                                                                              \
  })

// The part of a source file's path a damage line names: its folder and
// name ("storage/btree.cpp"), which tell the two trees' files apart.
inline const char *btSourcePlace(const char *pszFile) {
  const char *pszPlace = pszFile;
  const char *pszLast = nullptr;
  for (const char *p = pszFile; *p; p++) {
    if (*p == '/') {
      if (pszLast) {
        pszPlace = pszLast + 1;
      }
      pszLast = p;
    }
  }
  return pszPlace;
}

template <class Tree> class BtSharedSteps {
protected:
  // ---- Damage (see BT_DAMAGE) ----
  [[gnu::cold, gnu::noinline]] RCODE damageAt(const char *pszFile, int iLine, TKUINT32 ui32Blk) {
    self().logDamage(btSourcePlace(pszFile), iLine, ui32Blk);
    return TK_ERR_BTREE_ERROR;
  }

  // ---- Search and key stepping ----
  // Besides the hooks above the tree gives: getTreeBlock(addr, &ref) (a
  // block of the tree, its header checked), takeStackBlk(level, &ref) (the
  // level holds the block, letting go of the one it held), currBlk() (the
  // read position's block), releaseCurrBlock(), releaseBlocks(bReset),
  // hintLeafFits / foundLeafFits(image) (a hinted leaf may answer; a leaf
  // found from the root is of the tree's kind), kHintedPathIsSetUp,
  // kNoChildIsDamage, walkStopped(walk, place, line, addr) (a walk that
  // loops) and stepOnto(dir, from, to) (a step of the key stepping's walk
  // over current blocks); and reads m_uiStackLevels, m_uiSearchLevel,
  // m_ui32CurBlkAddr, m_uiCurOffset.
  // Searches for a key from the root and leaves the path (m_pStack) on the
  // entry found: for MATCH_EXACT / MATCH_INCL the key's first entry, for
  // MATCH_EXCL the first entry past the key, for MATCH_FIRST / MATCH_LAST
  // the first / last value's first entry. TK_ERR_NOT_FOUND and TK_ERR_EOF
  // leave the path on where the key would be; any other failure releases
  // the path. Given a leaf in *pui32BlkAddr (and an entry index in
  // *puiOffsetIndex), the search first tries that leaf alone, which answers
  // only when the key lies within it; the path then has its leaf level
  // only. *pui32BlkAddr / *puiOffsetIndex receive the entry found, and in a
  // counts tree *puiPosition its ordinal.
  RCODE findEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiMatch, TKUINT *puiPosition,
                  TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex);
  RCODE findInBlock(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiMatch, TKUINT *puiPosition,
                    TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex);
  // Reads a block into the path at its own level. A block whose level does
  // not fit the path (not one below its parent) is damage.
  template <class Level> RCODE loadLevel(TKUINT32 ui32BlkAddr, Level **ppStack);
  // Positions a path level for its search key (pucKeyBuf / uiKeyLen).
  template <class Level> RCODE scanBlock(Level *pStack, TKUINT uiMatch);
  // Compares entry i with the search key: an empty entry key (the end
  // marker, a non-leaf block's last entry) is greater than every key.
  template <class Level> RCODE probeEntry(Level *pStack, TKUINT uiIndex, TKINT *piCmp);
  // Whether entry i holds the search key (an empty entry key never does).
  template <class Level> RCODE entryEqualsKey(Level *pStack, TKUINT uiIndex, bool *pbEqual);
  // Steps the path's current level one entry forward (back), moving to the
  // level's next (previous) block, and the levels above along, at a
  // block's end. A block given is that neighbour and is consumed. TK_ERR_EOF
  // (TK_ERR_BOF) when the level stepped is at its last (first) entry, the
  // path unchanged. A neighbour that does not name the block left, or lies
  // at another level, is damage, and so is a parent that cannot follow a
  // child that moved.
  RCODE moveStackToNext(std::nullptr_t);
  RCODE moveStackToPrev(std::nullptr_t);
  template <class Ref> RCODE moveStackToPrev(Ref *pPrev) { return moveStack<false>(pPrev); }
  template <bool bNext, class Ref> RCODE moveStack(Ref *pGiven);
  // One step of a walk along the path's current level. The guard sees
  // every block the walk stands on, so that a level whose links loop ends
  // the walk (the tree's walkStopped says how).
  RCODE stepPath(bool bForward, F_BtChainGuard *pGuard,
                 const char *pszWalk = "the walk along a level");
  // The current block (not the path) one leaf entry on (back); with
  // bStepWalk a step onto another leaf is a step of the key stepping's
  // walk (the tree's stepOnto).
  RCODE advanceToNextElement(bool bStepWalk = false) { return stepCurrBlk<true>(bStepWalk); }
  RCODE backupToPrevElement(bool bStepWalk = false) { return stepCurrBlk<false>(bStepWalk); }
  template <bool bNext> RCODE stepCurrBlk(bool bStepWalk);
  // Reads a leaf as the current block at entry uiIndex.
  RCODE readStartBlock(TKUINT32 ui32BlkAddr, TKUINT uiIndex);
  // Copies an entry's key out: TK_ERR_EOF for the end marker's empty key,
  // TK_ERR_BUFFER_OVERFLOW when the buffer cannot take it.
  RCODE setReturnKey(const TKBYTE *pucEntry, TKUINT uiBlkType, TKBYTE *pucKey, TKUINT *puiKeyLen,
                     TKUINT uiKeyBufSize);
  // Positions the path on the entry holding ordinal uiPosition (counts
  // trees).
  RCODE positionToEntry(TKUINT uiPosition);
  // The ordinal of the path's current entry: the counts left of the path
  // at every level from the root down, the leaf adding its entry index.
  RCODE pathPosition(TKUINT *puiPosition);
  // Counts of entries uiFromOffset..uiUntilOffset - 1 of a counts block;
  // for any other block the index uiUntilOffset (the entries before it).
  RCODE countRangeOfKeys(const TKBYTE *pucBlk, TKUINT uiFromOffset, TKUINT uiUntilOffset,
                         TKUINT *puiCount);
  // A walk found a loop: the tree's walkStopped reports it (with this
  // source place) and gives TK_ERR_BTREE_ERROR.
  [[gnu::cold, gnu::noinline]] RCODE walkLooped(const char *pszWalk, int iLine, TKUINT32 ui32Blk) {
    return self().walkStopped(pszWalk, btSourcePlace(__FILE__), iLine, ui32Blk);
  }

  // Key order: the comparator's when there is one, else bytes.
  RCODE compareKeys(const TKBYTE *pucKey1, TKUINT uiKeyLen1, const TKBYTE *pucKey2,
                    TKUINT uiKeyLen2, TKINT *piCompare);
  // The key of entry i of a path level (checked as stackEntry checks).
  template <class Level>
  RCODE stackEntryKey(Level *pStack, TKUINT uiIndex, const TKBYTE **ppucKey, TKUINT *puiKeyLen);
  // Positions a path level on the entry that holds ordinal uiPosition,
  // *puiPrevCounts being the keys before the block; adds the keys of the
  // entries passed over to it. TK_ERR_BTREE_ERROR when the block does not
  // hold the position.
  template <class Level> RCODE searchBlock(Level *pStack, TKUINT *puiPrevCounts, TKUINT uiPosition);
  RCODE passUpLastKey(TKUINT *puiKeyLen, TKUINT32 *pui32ChildAddr, TKUINT *puiCounts);
  RCODE replaceByInsert(TKUINT *puiKeyLen, const TKBYTE *pucData, TKUINT uiDataLen,
                        TKUINT uiOADataLen, TKBYTE ucFlags, TKUINT32 *pui32ChildAddr,
                        TKUINT *puiCounts, const TKBYTE **ppucRemaining, TKUINT *puiRemaining,
                        F_ELM_UPD_ACTION *peAction);
  // Removes the path's entry at the current level and says what the level
  // above has to do (*peAction); *pbMoreToRemove when a leaf entry was not
  // the value's last piece.
  RCODE removeEntry(TKUINT *puiKeyLen, TKUINT32 *pui32ChildAddr, TKUINT *puiCounts,
                    bool *pbMoreToRemove, F_ELM_UPD_ACTION *peAction);
  RCODE removeValueChain(const TKBYTE *pucBlk, const TKBYTE *pucEntry);
  template <class Level>
  RCODE entriesThatFit(Level *pStack, TKUINT uiFirst, bool bForward, TKUINT uiRoom,
                       TKUINT *puiTotal, TKUINT *puiCount);
  // Writes a new value over the pieces of the old one from the path's
  // entry on: what the old pieces cannot take is left in *ppucRemaining /
  // *puiRemaining for a new last piece; pieces past the new value's end go.
  RCODE replaceMultiples(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                         TKUINT uiDataLen, const TKBYTE **ppucRemaining, TKUINT *puiRemaining,
                         F_ELM_UPD_ACTION *peAction);
  // Writes a value no longer than the old one over its first bytes;
  // lengths and flags stay.
  RCODE replaceMultiNoTruncate(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                               TKUINT uiDataLen, F_ELM_UPD_ACTION *peAction);
  RCODE removeRemainingEntries(const TKBYTE *pucKey, TKUINT uiKeyLen);

  // ---- Long values ----
  // Stores as much of a value as fits the path's block as one piece; what
  // does not fit is left in *ppucRemaining / *puiRemaining for the driver.
  RCODE storePartialEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                          TKUINT uiDataLen, TKBYTE ucFlags, TKUINT uiGivenOALen,
                          TKUINT32 ui32ChildAddr, TKUINT uiCounts, const TKBYTE **ppucRemaining,
                          TKUINT *puiRemaining, bool bCountsDone);
  // A streamed replace without truncation of a value kept in the leaf:
  // the new chain first receives the old value's pieces, then writing
  // starts again at its first byte and the path is back on the first
  // piece.
  RCODE copyOldValueToChain(const TKBYTE *pucKey, TKUINT uiKeyLen);

  // ---- The update driver ----
  // Carries one insert, replace or removal up the path from the leaf the
  // last search left (m_pStack): each level's step says what the level
  // above has to do (*peAction) until nothing is left; then the saved
  // parent replacements, the value's later pieces to remove and the bytes
  // that did not fit. For the data-only actions pucData is the chain's
  // first block address (4 bytes) and uiDataLen the value's length.
  RCODE updateEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData, TKUINT uiDataLen,
                    F_ELM_UPD_ACTION eAction, bool bTruncate);
  // Stores an entry at the path level's index (the block made writable
  // first); *pbLastEntry when it became the block's last.
  template <class Level>
  RCODE storeEntry(Level *pStack, const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                   TKUINT uiDataLen, TKBYTE ucFlags, TKUINT uiOADataLen, TKUINT32 ui32ChildAddr,
                   TKUINT uiCounts, bool *pbLastEntry);
  RCODE insertEntry(TKUINT *puiKeyLen, const TKBYTE *pucData, TKUINT uiDataLen, TKUINT uiOADataLen,
                    TKBYTE ucFlags, TKUINT32 *pui32ChildAddr, TKUINT *puiCounts,
                    const TKBYTE **ppucRemaining, TKUINT *puiRemaining, F_ELM_UPD_ACTION *peAction);
  // Replaces the path's entry; at the leaf an old value's data-only chain
  // goes once nothing names it.
  RCODE replaceEntry(TKUINT *puiKeyLen, const TKBYTE *pucData, TKUINT uiDataLen, TKUINT uiOADataLen,
                     TKBYTE ucFlags, TKUINT32 *pui32ChildAddr, TKUINT *puiCounts,
                     const TKBYTE **ppucRemaining, TKUINT *puiRemaining, F_ELM_UPD_ACTION *peAction,
                     bool bTruncate);
  RCODE replaceOldEntry(TKUINT *puiKeyLen, const TKBYTE *pucData, TKUINT uiDataLen,
                        TKUINT uiOADataLen, TKBYTE ucFlags, TKUINT32 *pui32ChildAddr,
                        TKUINT *puiCounts, const TKBYTE **ppucRemaining, TKUINT *puiRemaining,
                        F_ELM_UPD_ACTION *peAction, bool bTruncate);

  // ---- Block reorganisation ----
  // Checks and packs a block made writable.
  template <class Ref> RCODE defragBlk(Ref *pRef);
  // A neighbour of the path level's block, for changing. One at another
  // level or of another type, the block itself, or one not linking back to
  // the path's block means the tree is damaged.
  template <class Level, class Ref>
  RCODE getNeighbourBlock(Level *pStack, TKUINT32 ui32Addr, bool bPrev, Ref *pRef);
  // Moves entries uiFirst..uiLast (uiFirst = 0) of the source to the end
  // of its previous block / entries uiLast down to uiFirst to the front of
  // its next block, joining two pieces of one value that meet.
  template <class Ref> RCODE moveToPrev(TKUINT uiFirst, TKUINT uiLast, Ref *pSrc, Ref *pPrev);
  template <class Ref> RCODE moveToNext(TKUINT uiLast, TKUINT uiFirst, Ref *pSrc, Ref *pNext);
  // Every entry of the source to the front of the destination.
  template <class Ref> RCODE merge(Ref *pSrc, Ref *pDst);
  // Makes room for an entry of uiEntrySize in the path's block by moving
  // the entries before the path's entry to the previous block (*pPrevRef
  // then holds it, for the caller to step to) / those after it to the next
  // block; *pbMoved only when that gave the room.
  template <class Ref> RCODE moveEntriesToPrevBlk(TKUINT uiEntrySize, Ref *pPrevRef, bool *pbMoved);
  RCODE moveEntriesToNextBlk(TKUINT uiEntrySize, bool *pbMoved);
  template <class Level>
  RCODE updateNextSideCounts(Level *pStack, TKUINT32 ui32NextAddr, const TKBYTE *pucNextBlk);
  // A thin path block goes into its previous block, else its next one,
  // when the two fit one block.
  RCODE mergeBlocks(bool bLastEntry, bool *pbMergedWithPrev, bool *pbMergedWithNext,
                    F_ELM_UPD_ACTION *peAction);
  // Frees a block (the ref is consumed) and links its neighbours to each
  // other; each neighbour must name the block back.
  template <class Ref> RCODE unlinkAndFree(Ref *pRef);
  template <class Level> RCODE deleteEmptyBlock(Level *pStack);

private:
  Tree &self() { return static_cast<Tree &>(*this); }

protected:
  // ---- Block checks and long values ----
  // The check walks every level from the root down, each level's blocks
  // along their links, and stops at the first finding, which it records in
  // *pErr (BT_CHECK_*) and returns; it logs nothing (a finding is a report,
  // not damage met on the way). Blocks are read as they are (getBlk,
  // getTreeBlock) and let go before the next level. Where the trees'
  // findings differ, the tree says how: chainFindingBlk(first, block)
  // names the block of a data-only chain finding (the toolkit names the
  // chain by its first block, the database the block itself).
  //
  // The levels from ui32RootBlk down, then with bCounts the stored counts.
  RCODE checkLevels(TKUINT32 ui32RootBlk, bool bCounts, BTREE_ERR_STRUCT *pErr);
  // One level's chain from ui32FirstBlk: links, key order, the end marker,
  // the children's levels (non-leaf) or the data-only chains (leaf with
  // data); *pui32NextLevelBlk the first child of the level's first block.
  RCODE checkLevel(TKUINT32 ui32FirstBlk, TKUINT uiLevelIndex, BTREE_ERR_STRUCT *pErr,
                   TKUINT32 *pui32NextLevelBlk);
  template <class Ref>
  RCODE checkLevelBlocks(TKUINT32 ui32FirstBlk, TKUINT uiLevelIndex, BTREE_ERR_STRUCT *pErr,
                         TKUINT32 *pui32NextLevelBlk, Ref *pRef, Ref *pPrevRef);
  // A value's data-only chain holds exactly uiDataLength value bytes.
  RCODE verifyDOBlkChain(TKUINT32 ui32DOAddr, TKUINT uiDataLength, BTREE_ERR_STRUCT *pErr);
  // Every counts entry's count is its child's.
  RCODE verifyCounts(TKUINT32 ui32RootBlk, BTREE_ERR_STRUCT *pErr);
  // Level by level from ui32RootBlk: each non-leaf entry's child is the
  // next block of the level below, in order, one level lower, ending with
  // the key of the entry; TK_ERR_BTREE_ERROR otherwise (nothing logged).
  RCODE checkLevelLinks(TKUINT32 ui32RootBlk);

  // Writing a value's data-only chain: the chain's current block is the
  // tree's chainBlock() at m_ui32DOCurBlk with m_uiDOSpaceLeft bytes free;
  // the tree makes new blocks (newDataOnlyBlock(prev, &ref)) and frees a
  // chain (removeDOBlocks).
  //
  // Writes uiDataLen bytes at the chain's end (bFirst: the key first),
  // going on in new blocks.
  RCODE storeDataOnlyBlocks(const TKBYTE *pucKey, TKUINT uiKeyLen, bool bFirst,
                            const TKBYTE *pucData, TKUINT uiDataLen);
  // Writes uiDataLen bytes over an old chain from the current place,
  // going on in its next blocks and then in new ones; without bTruncate
  // the used part of a block only grows; bLast with bTruncate ends the
  // value here and frees the rest of the old chain.
  RCODE replaceDataOnlyBlocks(const TKBYTE *pucKey, TKUINT uiKeyLen, bool bWriteKey,
                              const TKBYTE *pucData, TKUINT uiDataLen, bool bLast, bool bTruncate);
  // The chain's current block, held and made writable.
  [[gnu::always_inline]] inline RCODE holdChainBlock();
  // The value's key heads the first block of its chain; the bytes it
  // takes are used space like the value's own.
  RCODE writeChainKey(const TKBYTE *pucKey, TKUINT uiKeyLen);
  // Writing goes on in the chain's next block (the ref is consumed).
  template <class Ref> void continueChainIn(Ref *pNext);
  // Copies what fits of *ppucData into the chain's current block (held),
  // moving *ppucData and *puiDataLen on; returns the block's image.
  TKBYTE *copyIntoChainBlock(const TKBYTE **ppucData, TKUINT *puiDataLen);

  // Makes room for an entry by splitting the path's block: a new block
  // before it (a new level first when it is the root) takes the entries
  // before the path's entry, and the entry goes where it fits, whole or as
  // a first piece (what does not fit is left in *ppucRemaining /
  // *puiRemaining); *pbNewBlock once the new block is made.
  RCODE splitBlock(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData, TKUINT uiDataLen,
                   TKBYTE ucFlags, TKUINT uiOADataLen, TKUINT32 ui32ChildAddr, TKUINT uiCounts,
                   const TKBYTE **ppucRemaining, TKUINT *puiRemaining, bool *pbNewBlock);
  template <class Ref>
  RCODE splitInto(Ref *pNew, const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                  TKUINT uiDataLen, TKBYTE ucFlags, TKUINT uiOADataLen, TKUINT32 ui32ChildAddr,
                  TKUINT uiCounts, const TKBYTE **ppucRemaining, TKUINT *puiRemaining);
};

template <class Tree>
RCODE BtSharedSteps<Tree>::compareKeys(const TKBYTE *pucKey1, TKUINT uiKeyLen1,
                                       const TKBYTE *pucKey2, TKUINT uiKeyLen2, TKINT *piCompare) {
  if (self().m_pCompare) {
    return self().m_pCompare->compare(pucKey1, uiKeyLen1, pucKey2, uiKeyLen2, piCompare);
  }
  *piCompare = btCompareBytes(pucKey1, uiKeyLen1, pucKey2, uiKeyLen2);
  return TK_OK;
}

template <class Tree>
template <class Level>
RCODE BtSharedSteps<Tree>::stackEntryKey(Level *pStack, TKUINT uiIndex, const TKBYTE **ppucKey,
                                         TKUINT *puiKeyLen) {
  const TKBYTE *pucEntry;
  RCODE rc = self().stackEntry(pStack, uiIndex, &pucEntry);
  if (rc == TK_OK) {
    *puiKeyLen = btEntryKeyLength(pucEntry, btBlkType(pStack->pucBlk), ppucKey);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Search and key stepping
// ---------------------------------------------------------------------------

template <class Tree>
template <class Level>
RCODE BtSharedSteps<Tree>::loadLevel(TKUINT32 ui32BlkAddr, Level **ppStack) {
  Tree &t = self();
  typename Tree::BlockRef ref{};
  RCODE rc = t.getTreeBlock(ui32BlkAddr, &ref);
  if (rc != TK_OK) {
    return rc;
  }
  TKUINT uiLevel = btLevel(Tree::blkImage(ref));
  if (*ppStack && (*ppStack)->uiLevel != uiLevel + 1) {
    t.releaseBlk(&ref);
    return BT_DAMAGE(ui32BlkAddr);
  }
  Level *pStack = &t.m_Stack[uiLevel];
  t.takeStackBlk(pStack, &ref);
  pStack->uiLevel = uiLevel;
  pStack->uiCurOffset = 0;
  *ppStack = pStack;
  return TK_OK;
}

template <class Tree>
template <class Level>
RCODE BtSharedSteps<Tree>::probeEntry(Level *pStack, TKUINT uiIndex, TKINT *piCmp) {
  const TKBYTE *pucKey;
  TKUINT uiKeyLen;
  RCODE rc = stackEntryKey(pStack, uiIndex, &pucKey, &uiKeyLen);
  if (rc != TK_OK) {
    return rc;
  }
  if (!uiKeyLen) {
    *piCmp = 1;
    return TK_OK;
  }
  return compareKeys(pucKey, uiKeyLen, pStack->pucKeyBuf, pStack->uiKeyLen, piCmp);
}

template <class Tree>
template <class Level>
RCODE BtSharedSteps<Tree>::entryEqualsKey(Level *pStack, TKUINT uiIndex, bool *pbEqual) {
  const TKBYTE *pucKey;
  TKUINT uiKeyLen;
  RCODE rc = stackEntryKey(pStack, uiIndex, &pucKey, &uiKeyLen);
  *pbEqual = false;
  if (rc != TK_OK || !uiKeyLen) {
    return rc;
  }
  TKINT iCmp;
  if ((rc = compareKeys(pucKey, uiKeyLen, pStack->pucKeyBuf, pStack->uiKeyLen, &iCmp)) == TK_OK) {
    *pbEqual = iCmp == 0;
  }
  return rc;
}

template <class Tree>
template <class Level>
RCODE BtSharedSteps<Tree>::scanBlock(Level *pStack, TKUINT uiMatch) {
  Tree &t = self();
  RCODE rc = TK_OK;
  TKUINT uiKeyCount = btKeyCount(pStack->pucBlk);
  TKBYTE ucType = btBlkType(pStack->pucBlk);
  TKINT iCmp;
  bool bCurEqual = false;
  if (!uiKeyCount) {
    return TK_ERR_BOF;
  }
  if (uiMatch == MATCH_FIRST) {
    pStack->uiCurOffset = 0;
    return TK_OK;
  }
  if (uiMatch == MATCH_LAST || !pStack->uiKeyLen) {
    pStack->uiCurOffset = uiKeyCount - 1;
    return TK_OK;
  }

  // Bisection over the whole block for the first entry greater than or
  // equal to the key; the last entry stands for every key past it. Each
  // probe of a random lookup is a cache miss, so no entry is read that the
  // bisection does not need.
  {
    TKUINT uiLow = 0;
    TKUINT uiHigh = uiKeyCount - 1;
    bool bHighProbed = false;
    iCmp = 1;
    while (uiLow != uiHigh) {
      TKUINT uiMid = (uiLow + uiHigh) / 2;
      if ((rc = probeEntry(pStack, uiMid, &iCmp)) != TK_OK) {
        return rc;
      }
      if (iCmp > 0) {
        uiHigh = uiMid;
        bHighProbed = true;
      } else if (iCmp == 0) {
        uiLow = uiMid;
        break;
      } else {
        uiLow = uiMid + 1;
      }
    }
    if (iCmp != 0 && !bHighProbed) {
      // Every entry before the last is smaller than the key (or the block
      // has one entry): the last one decides.
      if ((rc = probeEntry(pStack, uiLow, &iCmp)) != TK_OK) {
        return rc;
      }
    } else if (iCmp != 0) {
      iCmp = 1;
    }
    pStack->uiCurOffset = uiLow;
    bCurEqual = iCmp == 0;
    if (iCmp >= 0) {
      rc = (iCmp == 0 || uiMatch != MATCH_EXACT) ? TK_OK : TK_ERR_NOT_FOUND;
    } else {
      // Past the last entry.
      rc = uiMatch == MATCH_INCL ? TK_OK : TK_ERR_NOT_FOUND;
    }
  }

  if (uiMatch == MATCH_EXCL) {
    if (!btIsLeafType(ucType)) {
      return rc;
    }
    // A run of entries equal to the key may go on into later leaves; leaves
    // that link in a loop would keep it going.
    F_BtChainGuard guard;
    for (;;) {
      bool bEqual;
      RCODE rc2 = entryEqualsKey(pStack, pStack->uiCurOffset, &bEqual);
      if (rc2 != TK_OK) {
        return rc2;
      }
      if (!bEqual) {
        break;
      }
      if (pStack->uiCurOffset + 1 < btKeyCount(pStack->pucBlk)) {
        pStack->uiCurOffset++;
      } else {
        Level *pSaved = t.m_pStack;
        t.m_pStack = pStack;
        rc2 = stepPath(true, &guard, "the search past equal keys");
        t.m_pStack = pSaved;
        if (rc2 != TK_OK) {
          return rc2;
        }
        rc = TK_OK;
      }
    }
    if (pStack->uiCurOffset + 1 == btKeyCount(pStack->pucBlk) && !btNextBlk(pStack->pucBlk)) {
      rc = TK_ERR_EOF;
    }
    return rc;
  }

  // Back to the first entry of this key within the block. Whether the
  // current entry holds the key is known from the search. Keys are unique,
  // so without a comparator (which may find several keys equal to a search
  // key) a leaf entry that begins its value is the key's first: its
  // neighbour need not be read.
  if (bCurEqual && pStack->uiCurOffset && ucType == BLK_TYPE_BT_LEAF_DATA && !t.m_pCompare) {
    const TKBYTE *pucEntry;
    RCODE rc2 = t.stackEntry(pStack, pStack->uiCurOffset, &pucEntry);
    if (rc2 != TK_OK) {
      return rc2;
    }
    bCurEqual = !(pucEntry[0] & BTE_FIRST);
  }
  while (bCurEqual && pStack->uiCurOffset) {
    RCODE rc2 = entryEqualsKey(pStack, pStack->uiCurOffset - 1, &bCurEqual);
    if (rc2 != TK_OK) {
      return rc2;
    }
    if (bCurEqual) {
      pStack->uiCurOffset--;
    }
  }
  return rc;
}

template <class Tree> RCODE BtSharedSteps<Tree>::moveStackToNext(std::nullptr_t) {
  return moveStack<true>(static_cast<typename Tree::BlockRef *>(nullptr));
}

template <class Tree> RCODE BtSharedSteps<Tree>::moveStackToPrev(std::nullptr_t) {
  return moveStack<false>(static_cast<typename Tree::BlockRef *>(nullptr));
}

template <class Tree>
template <bool bNext, class Ref>
RCODE BtSharedSteps<Tree>::moveStack(Ref *pGiven) {
  Tree &t = self();
  auto *pStack = t.m_pStack;
  bool bMoved = false;
  RCODE rc;
  if (pGiven && Tree::holdsBlk(*pGiven)) {
    const TKBYTE *pucBlk = Tree::blkImage(*pGiven);
    TKUINT32 ui32Addr = Tree::blkAddr(*pGiven);
    if (!pStack->pucBlk ||
        (bNext ? btNextBlk(pStack->pucBlk) : btPrevBlk(pStack->pucBlk)) != ui32Addr ||
        ui32Addr == pStack->ui32BlkAddr || btLevel(pucBlk) != pStack->uiLevel ||
        !btKeyCount(pucBlk)) {
      t.releaseBlk(pGiven);
      return BT_DAMAGE(pStack->ui32BlkAddr);
    }
    t.takeStackBlk(pStack, pGiven);
    pStack->uiCurOffset = bNext ? 0 : btKeyCount(pStack->pucBlk) - 1;
    pStack++;
    bMoved = true;
  }
  for (; pStack < t.m_Stack + BT_MAX_LEVELS; pStack++) {
    if (!pStack->ui32BlkAddr) {
      // Above the part of the path that a hinted search filled.
      return TK_OK;
    }
    if (!Tree::stackHoldsBlk(pStack)) {
      typename Tree::BlockRef ref{};
      if ((rc = t.getTreeBlock(pStack->ui32BlkAddr, &ref)) != TK_OK) {
        return rc;
      }
      if (btLevel(Tree::blkImage(ref)) != pStack->uiLevel) {
        t.releaseBlk(&ref);
        return BT_DAMAGE(pStack->ui32BlkAddr);
      }
      t.takeStackBlk(pStack, &ref);
    }
    if (bNext) {
      if (pStack->uiCurOffset + 1 < btKeyCount(pStack->pucBlk)) {
        pStack->uiCurOffset++;
        return TK_OK;
      }
    } else if (pStack->uiCurOffset > 0) {
      if (pStack->uiCurOffset > btKeyCount(pStack->pucBlk)) {
        return BT_DAMAGE(pStack->ui32BlkAddr);
      }
      pStack->uiCurOffset--;
      return TK_OK;
    }
    TKUINT32 ui32Side = bNext ? btNextBlk(pStack->pucBlk) : btPrevBlk(pStack->pucBlk);
    if ((btTreeFlags(pStack->pucBlk) & BT_FLAG_ROOT) || !ui32Side) {
      if (bMoved) {
        return BT_DAMAGE(pStack->ui32BlkAddr);
      }
      return bNext ? TK_ERR_EOF : TK_ERR_BOF;
    }
    if (ui32Side == pStack->ui32BlkAddr) {
      return BT_DAMAGE(pStack->ui32BlkAddr);
    }
    typename Tree::BlockRef side{};
    if ((rc = t.getTreeBlock(ui32Side, &side)) != TK_OK) {
      return rc;
    }
    const TKBYTE *pucSide = Tree::blkImage(side);
    if (btLevel(pucSide) != pStack->uiLevel || !btKeyCount(pucSide) ||
        (bNext ? btPrevBlk(pucSide) : btNextBlk(pucSide)) != pStack->ui32BlkAddr) {
      t.releaseBlk(&side);
      return BT_DAMAGE(ui32Side);
    }
    t.takeStackBlk(pStack, &side);
    pStack->uiCurOffset = bNext ? 0 : btKeyCount(pStack->pucBlk) - 1;
    bMoved = true;
  }
  return TK_OK;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::stepPath(bool bForward, F_BtChainGuard *pGuard, const char *pszWalk) {
  Tree &t = self();
  if (pGuard->at(t.m_pStack->ui32BlkAddr)) {
    return walkLooped(pszWalk, __LINE__, t.m_pStack->ui32BlkAddr);
  }
  RCODE rc = bForward ? moveStackToNext(nullptr) : moveStackToPrev(nullptr);
  if (rc == TK_OK && pGuard->at(t.m_pStack->ui32BlkAddr)) {
    rc = walkLooped(pszWalk, __LINE__, t.m_pStack->ui32BlkAddr);
  }
  return rc;
}

template <class Tree> template <bool bNext> RCODE BtSharedSteps<Tree>::stepCurrBlk(bool bStepWalk) {
  Tree &t = self();
  const TKBYTE *pucBlk = Tree::blkImage(t.currBlk());
  RCODE rc;
  if (bNext) {
    if (t.m_uiCurOffset + 1 < btKeyCount(pucBlk)) {
      t.m_uiCurOffset++;
      return TK_OK;
    }
  } else if (t.m_uiCurOffset > 0) {
    t.m_uiCurOffset--;
    return TK_OK;
  }
  TKUINT32 ui32Side = bNext ? btNextBlk(pucBlk) : btPrevBlk(pucBlk);
  if (!ui32Side) {
    return bNext ? TK_ERR_EOF : TK_ERR_BOF;
  }
  if (ui32Side == t.m_ui32CurBlkAddr) {
    return BT_DAMAGE(t.m_ui32CurBlkAddr);
  }
  typename Tree::BlockRef side{};
  if ((rc = t.getTreeBlock(ui32Side, &side)) != TK_OK) {
    return rc;
  }
  const TKBYTE *pucSide = Tree::blkImage(side);
  if (btLevel(pucSide) != 0 || !btKeyCount(pucSide) || btBlkType(pucSide) != btBlkType(pucBlk) ||
      (bNext ? btPrevBlk(pucSide) : btNextBlk(pucSide)) != t.m_ui32CurBlkAddr) {
    t.releaseBlk(&side);
    return BT_DAMAGE(ui32Side);
  }
  if (bStepWalk && (rc = t.stepOnto(bNext ? 1 : -1, t.m_ui32CurBlkAddr, ui32Side)) != TK_OK) {
    t.releaseBlk(&side);
    return rc;
  }
  t.releaseCurrBlock();
  t.currBlk() = side;
  t.m_ui32CurBlkAddr = ui32Side;
  t.m_uiCurOffset = bNext ? 0 : btKeyCount(pucSide) - 1;
  return TK_OK;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::readStartBlock(TKUINT32 ui32BlkAddr, TKUINT uiIndex) {
  Tree &t = self();
  t.releaseCurrBlock();
  typename Tree::BlockRef ref{};
  RCODE rc = t.getTreeBlock(ui32BlkAddr, &ref);
  if (rc != TK_OK) {
    return rc;
  }
  if (!btIsLeafType(btBlkType(Tree::blkImage(ref))) || uiIndex >= btKeyCount(Tree::blkImage(ref))) {
    t.releaseBlk(&ref);
    return BT_DAMAGE(ui32BlkAddr);
  }
  t.currBlk() = ref;
  t.m_ui32CurBlkAddr = ui32BlkAddr;
  t.m_uiCurOffset = uiIndex;
  return TK_OK;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::setReturnKey(const TKBYTE *pucEntry, TKUINT uiBlkType, TKBYTE *pucKey,
                                        TKUINT *puiKeyLen, TKUINT uiKeyBufSize) {
  const TKBYTE *pucEntryKey;
  TKUINT uiKeyLen = btEntryKeyLength(pucEntry, uiBlkType, &pucEntryKey);
  if (!uiKeyLen) {
    return TK_ERR_EOF;
  }
  if (uiKeyLen > uiKeyBufSize || !pucKey) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  memcpy(pucKey, pucEntryKey, uiKeyLen);
  if (puiKeyLen) {
    *puiKeyLen = uiKeyLen;
  }
  return TK_OK;
}

// A hint is taken only when the key lies within the hinted leaf: not
// before its first entry (unless it is the level's first block) and not
// after its last. Otherwise the search goes down from the root.
template <class Tree>
RCODE BtSharedSteps<Tree>::findInBlock(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiMatch,
                                       TKUINT *puiPosition, TKUINT32 *pui32BlkAddr,
                                       TKUINT *puiOffsetIndex) {
  Tree &t = self();
  typename Tree::BlockRef ref{};
  RCODE rc = t.getTreeBlock(*pui32BlkAddr, &ref);
  if (rc != TK_OK) {
    return rc;
  }
  const TKBYTE *pucBlk = Tree::blkImage(ref);
  if (btLevel(pucBlk) != 0 || !btIsLeafType(btBlkType(pucBlk)) || !t.hintLeafFits(pucBlk)) {
    t.releaseBlk(&ref);
    return TK_ERR_NOT_FOUND;
  }
  auto *pStack = &t.m_Stack[0];
  t.takeStackBlk(pStack, &ref);
  pStack->uiLevel = 0;
  pStack->uiCurOffset = 0;
  pStack->pucKeyBuf = pucKey;
  pStack->uiKeyLen = uiKeyLen;
  t.m_uiStackLevels = 1;
  t.m_uiRootLevel = 0;
  t.m_pStack = pStack;
  TKUINT uiKeyCount = btKeyCount(pucBlk);
  bool bDirect = false;
  if (puiOffsetIndex && *puiOffsetIndex < uiKeyCount) {
    const TKBYTE *pucEntryKey;
    TKUINT uiEntryKeyLen;
    if ((rc = stackEntryKey(pStack, *puiOffsetIndex, &pucEntryKey, &uiEntryKeyLen)) != TK_OK) {
      return rc;
    }
    if (uiEntryKeyLen == uiKeyLen && uiKeyLen && !memcmp(pucEntryKey, pucKey, uiKeyLen) &&
        uiMatch != MATCH_EXCL) {
      pStack->uiCurOffset = *puiOffsetIndex;
      bDirect = true;
    }
  }
  if (!bDirect) {
    if (!uiKeyCount) {
      return TK_ERR_NOT_FOUND;
    }
    const TKBYTE *pucEntryKey;
    TKUINT uiEntryKeyLen;
    TKINT iCmp;
    if ((rc = stackEntryKey(pStack, 0, &pucEntryKey, &uiEntryKeyLen)) != TK_OK) {
      return rc;
    }
    if (btPrevBlk(pucBlk)) {
      // A leaf holding only the end marker says nothing of where it begins.
      if (!uiEntryKeyLen) {
        return TK_ERR_NOT_FOUND;
      }
      if ((rc = compareKeys(pucEntryKey, uiEntryKeyLen, pucKey, uiKeyLen, &iCmp)) != TK_OK) {
        return rc;
      }
      if (iCmp > 0) {
        return TK_ERR_NOT_FOUND;
      }
    }
    if ((rc = stackEntryKey(pStack, uiKeyCount - 1, &pucEntryKey, &uiEntryKeyLen)) != TK_OK) {
      return rc;
    }
    if (uiEntryKeyLen) {
      if ((rc = compareKeys(pucEntryKey, uiEntryKeyLen, pucKey, uiKeyLen, &iCmp)) != TK_OK) {
        return rc;
      }
      if (iCmp < 0 || (iCmp == 0 && uiMatch == MATCH_EXCL)) {
        return TK_ERR_NOT_FOUND;
      }
    }
    if ((rc = scanBlock(pStack, uiMatch)) != TK_OK) {
      return rc;
    }
  }
  if (btBlkType(pStack->pucBlk) == BLK_TYPE_BT_LEAF_DATA) {
    // Back to the value's first piece, which may lie in an earlier leaf.
    F_BtChainGuard guard;
    for (;;) {
      const TKBYTE *pucEntry;
      if ((rc = t.stackEntry(pStack, pStack->uiCurOffset, &pucEntry)) != TK_OK) {
        return rc;
      }
      if (pucEntry[0] & BTE_FIRST) {
        break;
      }
      if ((rc = stepPath(false, &guard, "the walk back to a value's first piece")) != TK_OK) {
        return rc == TK_ERR_BOF ? BT_DAMAGE(t.m_pStack->ui32BlkAddr) : rc;
      }
    }
  }
  *pui32BlkAddr = pStack->ui32BlkAddr;
  if (puiOffsetIndex) {
    *puiOffsetIndex = pStack->uiCurOffset;
  }
  if (t.m_bCounts && puiPosition) {
    *puiPosition = pStack->uiCurOffset;
  }
  if (Tree::kHintedPathIsSetUp) {
    t.m_bStackSetup = true;
  }
  return TK_OK;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::findEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiMatch,
                                     TKUINT *puiPosition, TKUINT32 *pui32BlkAddr,
                                     TKUINT *puiOffsetIndex) {
  Tree &t = self();
  RCODE rc;
  decltype(t.m_pStack) pStack = nullptr;
  TKUINT32 ui32BlkAddr;
  t.releaseBlocks(true);
  if (uiMatch == MATCH_FIRST || uiMatch == MATCH_LAST) {
    uiKeyLen = 0;
  } else if (uiKeyLen > BT_MAX_KEY_SIZE) {
    return TK_ERR_KEY_TOO_LARGE;
  }
  if (pui32BlkAddr && *pui32BlkAddr && uiMatch != MATCH_FIRST && uiMatch != MATCH_LAST &&
      uiKeyLen) {
    TKUINT32 ui32Hint = *pui32BlkAddr;
    TKUINT uiHintIndex = puiOffsetIndex ? *puiOffsetIndex : 0;
    if (findInBlock(pucKey, uiKeyLen, uiMatch, puiPosition, pui32BlkAddr, puiOffsetIndex) ==
        TK_OK) {
      return TK_OK;
    }
    t.releaseBlocks(true);
    *pui32BlkAddr = ui32Hint;
    if (puiOffsetIndex) {
      *puiOffsetIndex = uiHintIndex;
    }
  }

  ui32BlkAddr = t.rootBlkAddr();
  for (;;) {
    if ((rc = loadLevel(ui32BlkAddr, &pStack)) != TK_OK) {
      goto Exit;
    }
    if (!t.m_uiStackLevels) {
      t.m_uiRootLevel = pStack->uiLevel;
    }
    t.m_uiStackLevels++;
    pStack->pucKeyBuf = pucKey;
    pStack->uiKeyLen = uiKeyLen;
    rc = scanBlock(pStack, uiMatch);
    if (rc != TK_OK && rc != TK_ERR_NOT_FOUND && rc != TK_ERR_EOF) {
      goto Exit;
    }
    if (btIsLeafType(btBlkType(pStack->pucBlk)) || t.m_uiStackLevels - 1 >= t.m_uiSearchLevel) {
      break;
    }
    const TKBYTE *pucEntry;
    RCODE rc2 = t.stackEntry(pStack, pStack->uiCurOffset, &pucEntry);
    if (rc2 != TK_OK) {
      rc = rc2;
      goto Exit;
    }
    ui32BlkAddr = btChildBlkAddr(pucEntry);
  }
  t.m_pStack = pStack;
  if (btIsLeafType(btBlkType(pStack->pucBlk)) && !t.foundLeafFits(pStack->pucBlk)) {
    rc = BT_DAMAGE(pStack->ui32BlkAddr);
    goto Exit;
  }

  if (uiMatch == MATCH_LAST) {
    // From the end marker back to the last value's first piece.
    F_BtChainGuard guard;
    RCODE rc2 = stepPath(false, &guard, "the walk back to the last value");
    while (rc2 == TK_OK && btBlkType(t.m_pStack->pucBlk) == BLK_TYPE_BT_LEAF_DATA) {
      const TKBYTE *pucEntry;
      if ((rc2 = t.stackEntry(t.m_pStack, t.m_pStack->uiCurOffset, &pucEntry)) != TK_OK ||
          (pucEntry[0] & BTE_FIRST)) {
        break;
      }
      rc2 = stepPath(false, &guard, "the walk back to the last value");
    }
    if (rc2 != TK_OK) {
      rc = rc2;
      goto Exit;
    }
  }
  if (t.m_bCounts && puiPosition) {
    RCODE rc2 = pathPosition(puiPosition);
    if (rc2 != TK_OK) {
      rc = rc2;
      goto Exit;
    }
  }
  if (pui32BlkAddr) {
    *pui32BlkAddr = t.m_pStack->ui32BlkAddr;
  }
  if (puiOffsetIndex) {
    *puiOffsetIndex = t.m_pStack->uiCurOffset;
  }
  t.m_bStackSetup = true;
  return rc;
Exit:
  t.releaseBlocks(true);
  return rc;
}

template <class Tree> RCODE BtSharedSteps<Tree>::positionToEntry(TKUINT uiPosition) {
  Tree &t = self();
  RCODE rc;
  decltype(t.m_pStack) pStack = nullptr;
  TKUINT uiPrevCounts = 0;
  TKUINT32 ui32BlkAddr = t.rootBlkAddr();
  t.releaseBlocks(true);
  for (;;) {
    if ((rc = loadLevel(ui32BlkAddr, &pStack)) != TK_OK) {
      return rc;
    }
    if (!t.m_uiStackLevels) {
      t.m_uiRootLevel = pStack->uiLevel;
    }
    t.m_uiStackLevels++;
    pStack->pucKeyBuf = nullptr;
    pStack->uiKeyLen = 0;
    if ((rc = searchBlock(pStack, &uiPrevCounts, uiPosition)) != TK_OK) {
      return rc;
    }
    if (btIsLeafType(btBlkType(pStack->pucBlk))) {
      break;
    }
    const TKBYTE *pucEntry;
    if ((rc = t.stackEntry(pStack, pStack->uiCurOffset, &pucEntry)) != TK_OK) {
      return rc;
    }
    if (!(ui32BlkAddr = btChildBlkAddr(pucEntry)) && Tree::kNoChildIsDamage) {
      // A non-leaf entry leading nowhere cannot name a leaf entry.
      return BT_DAMAGE(pStack->ui32BlkAddr);
    }
  }
  t.m_pStack = pStack;
  t.m_bStackSetup = true;
  return TK_OK;
}

template <class Tree> RCODE BtSharedSteps<Tree>::pathPosition(TKUINT *puiPosition) {
  Tree &t = self();
  TKUINT uiPosition = 0;
  for (TKUINT uiLevel = t.m_pStack->uiLevel; uiLevel <= t.m_uiRootLevel && uiLevel < BT_MAX_LEVELS;
       uiLevel++) {
    auto *pStack = &t.m_Stack[uiLevel];
    RCODE rc;
    if (!pStack->ui32BlkAddr) {
      break;
    }
    if (!Tree::stackHoldsBlk(pStack)) {
      typename Tree::BlockRef ref{};
      if ((rc = t.getTreeBlock(pStack->ui32BlkAddr, &ref)) != TK_OK) {
        return rc;
      }
      t.takeStackBlk(pStack, &ref);
    }
    TKUINT uiCount;
    if ((rc = countRangeOfKeys(pStack->pucBlk, 0, pStack->uiCurOffset, &uiCount)) != TK_OK) {
      return rc;
    }
    uiPosition += uiCount;
  }
  *puiPosition = uiPosition;
  return TK_OK;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::countRangeOfKeys(const TKBYTE *pucBlk, TKUINT uiFromOffset,
                                            TKUINT uiUntilOffset, TKUINT *puiCount) {
  if (btBlkType(pucBlk) != BLK_TYPE_BT_NON_LEAF_COUNTS) {
    *puiCount = uiUntilOffset;
    return TK_OK;
  }
  TKUINT uiCount = 0;
  for (TKUINT uiLoop = uiFromOffset; uiLoop < uiUntilOffset; uiLoop++) {
    const TKBYTE *pucEntry = nullptr;
    RCODE rc = BT_CHECKED(btGetCheckedEntry(pucBlk, self().m_uiBlockSize, uiLoop, &pucEntry),
                          btBlkAddr(pucBlk));
    if (rc != TK_OK) {
      return rc;
    }
    uiCount += btEntryCount(pucEntry);
  }
  *puiCount = uiCount;
  return TK_OK;
}

template <class Tree>
template <class Level>
RCODE BtSharedSteps<Tree>::searchBlock(Level *pStack, TKUINT *puiPrevCounts, TKUINT uiPosition) {
  TKBYTE *pucBlk = pStack->pucBlk;
  TKUINT uiKeyCount = btKeyCount(pucBlk);
  if (btIsLeafType(btBlkType(pucBlk))) {
    if (uiPosition - *puiPrevCounts >= uiKeyCount) {
      return BT_DAMAGE(pStack->ui32BlkAddr);
    }
    pStack->uiCurOffset = uiPosition - *puiPrevCounts;
    return TK_OK;
  }
  if (btBlkType(pucBlk) != BLK_TYPE_BT_NON_LEAF_COUNTS) {
    return BT_DAMAGE(pStack->ui32BlkAddr);
  }
  for (TKUINT uiLoop = 0; uiLoop < uiKeyCount; uiLoop++) {
    const TKBYTE *pucEntry;
    RCODE rc = self().stackEntry(pStack, uiLoop, &pucEntry);
    if (rc != TK_OK) {
      return rc;
    }
    TKUINT uiCount = btEntryCount(pucEntry);
    if (*puiPrevCounts + uiCount > uiPosition) {
      pStack->uiCurOffset = uiLoop;
      return TK_OK;
    }
    *puiPrevCounts += uiCount;
  }
  return BT_DAMAGE(pStack->ui32BlkAddr);
}

// The current level's block as the entry its parent needs: last key,
// address and (counts trees) count.
template <class Tree>
RCODE BtSharedSteps<Tree>::passUpLastKey(TKUINT *puiKeyLen, TKUINT32 *pui32ChildAddr,
                                         TKUINT *puiCounts) {
  auto *pStack = self().m_pStack;
  TKUINT uiKeyCount = btKeyCount(pStack->pucBlk);
  if (!uiKeyCount) {
    return BT_DAMAGE(pStack->ui32BlkAddr);
  }
  const TKBYTE *pucKey;
  TKUINT uiKeyLen;
  RCODE rc = stackEntryKey(pStack, uiKeyCount - 1, &pucKey, &uiKeyLen);
  if (rc != TK_OK) {
    return rc;
  }
  if (uiKeyLen > BT_MAX_KEY_SIZE) {
    return BT_DAMAGE(pStack->ui32BlkAddr);
  }
  if (uiKeyLen) {
    memmove(self().m_ucUpdKey, pucKey, uiKeyLen);
  }
  *puiKeyLen = uiKeyLen;
  *pui32ChildAddr = pStack->ui32BlkAddr;
  *puiCounts = 0;
  if (self().m_bCounts) {
    rc = BT_CHECKED(btCountKeys(pStack->pucBlk, self().m_uiBlockSize, puiCounts),
                    btBlkAddr(pStack->pucBlk));
  }
  return rc;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::replaceByInsert(TKUINT *puiKeyLen, const TKBYTE *pucData,
                                           TKUINT uiDataLen, TKUINT uiOADataLen, TKBYTE ucFlags,
                                           TKUINT32 *pui32ChildAddr, TKUINT *puiCounts,
                                           const TKBYTE **ppucRemaining, TKUINT *puiRemaining,
                                           F_ELM_UPD_ACTION *peAction) {
  RCODE rc;
  *peAction = *peAction == UPD_REPLACE_DATA_ONLY ? UPD_INSERT_DATA_ONLY : UPD_INSERT;
  if ((rc = self().remove(self().m_pStack, false)) != TK_OK) {
    return rc;
  }
  // The new entry may end up in another block: this one's count first.
  if (self().m_bCounts && !(btTreeFlags(self().m_pStack->pucBlk) & BT_FLAG_ROOT) &&
      (rc = self().updateCounts(self().m_pStack)) != TK_OK) {
    return rc;
  }
  return self().insertEntry(puiKeyLen, pucData, uiDataLen, uiOADataLen, ucFlags, pui32ChildAddr,
                            puiCounts, ppucRemaining, puiRemaining, peAction);
}

template <class Tree>
RCODE BtSharedSteps<Tree>::removeEntry(TKUINT *puiKeyLen, TKUINT32 *pui32ChildAddr,
                                       TKUINT *puiCounts, bool *pbMoreToRemove,
                                       F_ELM_UPD_ACTION *peAction) {
  RCODE rc;
  auto *pStack = self().m_pStack;
  // A damaged tree whose root lacks its root flag sends the removal of its
  // emptied root to a level above the path, which holds no block.
  if (!pStack->pucBlk) {
    return BT_DAMAGE(pStack->ui32BlkAddr);
  }
  TKUINT uiKeyCount = btKeyCount(pStack->pucBlk);
  if (!uiKeyCount || pStack->uiCurOffset >= uiKeyCount) {
    return BT_DAMAGE(pStack->ui32BlkAddr);
  }
  if (pStack->uiLevel == 0 && btBlkType(pStack->pucBlk) == BLK_TYPE_BT_LEAF_DATA) {
    const TKBYTE *pucEntry;
    if ((rc = self().stackEntry(pStack, pStack->uiCurOffset, &pucEntry)) != TK_OK) {
      return rc;
    }
    if (!(pucEntry[0] & BTE_LAST)) {
      *pbMoreToRemove = true;
    }
  }
  bool bLastEntry = pStack->uiCurOffset + 1 == uiKeyCount;
  if ((rc = self().remove(pStack, true)) != TK_OK) {
    return rc;
  }
  bool bRoot = (btTreeFlags(pStack->pucBlk) & BT_FLAG_ROOT) != 0;
  uiKeyCount = btKeyCount(pStack->pucBlk);
  if (uiKeyCount) {
    if (!bRoot && btBytesAvail(pStack->pucBlk) * 100 / self().m_uiBlockSize > 64) {
      bool bMergedPrev = false;
      bool bMergedNext = false;
      if ((rc = self().mergeBlocks(bLastEntry, &bMergedPrev, &bMergedNext, peAction)) != TK_OK) {
        return rc;
      }
      if (bMergedPrev || bMergedNext) {
        return TK_OK;
      }
    }
    if (bRoot) {
      *peAction = UPD_LEVEL_DONE;
    } else if (bLastEntry) {
      pStack->uiCurOffset = uiKeyCount - 1;
      if ((rc = passUpLastKey(puiKeyLen, pui32ChildAddr, puiCounts)) != TK_OK) {
        return rc;
      }
      self().m_pStack++;
      *peAction = UPD_REPLACE;
    } else {
      if (pStack->uiCurOffset >= uiKeyCount) {
        pStack->uiCurOffset = uiKeyCount - 1;
      }
      if (self().m_bCounts && (rc = self().updateCounts(pStack)) != TK_OK) {
        return rc;
      }
      *peAction = UPD_LEVEL_DONE;
    }
    return TK_OK;
  }
  if (bRoot) {
    // The root keeps its level even when it holds nothing.
    *peAction = UPD_LEVEL_DONE;
    return TK_OK;
  }
  if ((rc = self().deleteEmptyBlock(pStack)) != TK_OK) {
    return rc;
  }
  self().m_pStack++;
  *peAction = UPD_REMOVE;
  return TK_OK;
}

// An entry whose value lives in a data-only chain must not leave the
// chain's blocks behind, unreachable.
template <class Tree>
RCODE BtSharedSteps<Tree>::removeValueChain(const TKBYTE *pucBlk, const TKBYTE *pucEntry) {
  if (btBlkType(pucBlk) != BLK_TYPE_BT_LEAF_DATA || !(pucEntry[0] & BTE_DATA_ONLY)) {
    return TK_OK;
  }
  const TKBYTE *pucAddr;
  if (btGetEntryDataLength(pucEntry, &pucAddr, nullptr, nullptr) != 4) {
    return BT_DAMAGE(btBlkAddr(pucBlk));
  }
  return self().removeDOBlocks(btGetU32(pucAddr));
}

// Both neighbours take entries the same way: those from uiFirst toward the
// path's own entry, which stays, as long as they and their slots take less
// than the neighbour's uiRoom bytes.
template <class Tree>
template <class Level>
RCODE BtSharedSteps<Tree>::entriesThatFit(Level *pStack, TKUINT uiFirst, bool bForward,
                                          TKUINT uiRoom, TKUINT *puiTotal, TKUINT *puiCount) {
  RCODE rc;
  TKUINT uiTotal = 0;
  TKUINT uiCount = 0;
  for (TKUINT uiLoop = uiFirst;
       bForward ? uiLoop < pStack->uiCurOffset : uiLoop > pStack->uiCurOffset;
       bForward ? uiLoop++ : uiLoop--) {
    const TKBYTE *pucEntry;
    if ((rc = self().stackEntry(pStack, uiLoop, &pucEntry)) != TK_OK) {
      return rc;
    }
    TKUINT uiSize = btStoredEntrySize(pucEntry, btBlkType(pStack->pucBlk)) + 2;
    if (uiTotal + uiSize >= uiRoom) {
      break;
    }
    uiTotal += uiSize;
    uiCount++;
  }
  *puiTotal = uiTotal;
  *puiCount = uiCount;
  return TK_OK;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::replaceMultiples(const TKBYTE *pucKey, TKUINT uiKeyLen,
                                            const TKBYTE *pucData, TKUINT uiDataLen,
                                            const TKBYTE **ppucRemaining, TKUINT *puiRemaining,
                                            F_ELM_UPD_ACTION *peAction) {
  RCODE rc;
  F_BtChainGuard guard;
  TKUINT uiLeft = uiDataLen;
  *ppucRemaining = nullptr;
  *puiRemaining = 0;
  *peAction = UPD_LEVEL_DONE;
  for (;;) {
    auto *pStack = self().m_pStack;
    if ((rc = self().writableStackBlk(pStack)) != TK_OK) {
      return rc;
    }
    TKBYTE *pucBlk = pStack->pucBlk;
    const TKBYTE *pucConst;
    if ((rc = self().stackEntry(pStack, pStack->uiCurOffset, &pucConst)) != TK_OK) {
      return rc;
    }
    TKBYTE *pucEntry = const_cast<TKBYTE *>(pucConst);
    const TKBYTE *pucOld;
    TKUINT uiOverall;
    TKUINT uiPiece = btGetEntryDataLength(pucEntry, &pucOld, &uiOverall, nullptr);
    TKBYTE *pucDst = const_cast<TKBYTE *>(pucOld);
    if (uiLeft < uiPiece) {
      memcpy(pucDst, pucData, uiLeft);
      btSetEntryDataLength(pucEntry, uiLeft);
      // The bytes the piece no longer uses become a hole.
      btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, btBytesAvail(pucBlk) + uiPiece - uiLeft);
      pucData += uiLeft;
      uiLeft = 0;
    } else {
      memcpy(pucDst, pucData, uiPiece);
      pucData += uiPiece;
      uiLeft -= uiPiece;
    }
    if ((pucEntry[0] & BTE_FIRST) && uiOverall != uiDataLen) {
      btSetEntryOverallLength(pucEntry, static_cast<TKUINT32>(uiDataLen));
    }
    if (!uiLeft) {
      if (!(pucEntry[0] & BTE_LAST)) {
        pucEntry[0] |= BTE_LAST;
        return removeRemainingEntries(pucKey, uiKeyLen);
      }
      return TK_OK;
    }
    if (pucEntry[0] & BTE_LAST) {
      // The old value ends before the new one: the rest becomes a new last
      // piece.
      pucEntry[0] = static_cast<TKBYTE>(pucEntry[0] & ~BTE_LAST);
      *ppucRemaining = pucData;
      *puiRemaining = uiLeft;
      return TK_OK;
    }
    bool bLast;
    if ((rc = self().nextPieceOfValue(pucKey, uiKeyLen, &bLast, &guard)) != TK_OK) {
      return rc;
    }
  }
}

template <class Tree>
RCODE BtSharedSteps<Tree>::replaceMultiNoTruncate(const TKBYTE *pucKey, TKUINT uiKeyLen,
                                                  const TKBYTE *pucData, TKUINT uiDataLen,
                                                  F_ELM_UPD_ACTION *peAction) {
  RCODE rc;
  F_BtChainGuard guard;
  *peAction = UPD_LEVEL_DONE;
  while (uiDataLen) {
    auto *pStack = self().m_pStack;
    if ((rc = self().writableStackBlk(pStack)) != TK_OK) {
      return rc;
    }
    const TKBYTE *pucEntry;
    if ((rc = self().stackEntry(pStack, pStack->uiCurOffset, &pucEntry)) != TK_OK) {
      return rc;
    }
    const TKBYTE *pucOld;
    TKUINT uiPiece = btGetEntryDataLength(pucEntry, &pucOld, nullptr, nullptr);
    TKUINT uiCopy = uiDataLen < uiPiece ? uiDataLen : uiPiece;
    memcpy(const_cast<TKBYTE *>(pucOld), pucData, uiCopy);
    pucData += uiCopy;
    uiDataLen -= uiCopy;
    if (!uiDataLen) {
      break;
    }
    if (pucEntry[0] & BTE_LAST) {
      // Never longer than the old value on this path.
      return BT_DAMAGE(pStack->ui32BlkAddr);
    }
    bool bLast;
    if ((rc = self().nextPieceOfValue(pucKey, uiKeyLen, &bLast, &guard)) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

// Removes the pieces of the old value that follow the new value's last
// piece (the first entry of the key with BTE_LAST), one at a time; a block
// left empty is deleted together with its parent entry, and so on up.
template <class Tree>
RCODE BtSharedSteps<Tree>::removeRemainingEntries(const TKBYTE *pucKey, TKUINT uiKeyLen) {
  RCODE rc;
  TKBYTE ucKey[BT_MAX_KEY_SIZE];
  if (uiKeyLen > BT_MAX_KEY_SIZE) {
    return BT_DAMAGE(self().m_pStack ? self().m_pStack->ui32BlkAddr : 0);
  }
  memcpy(ucKey, pucKey, uiKeyLen);
  for (;;) {
    if ((rc = self().searchForUpdate(ucKey, uiKeyLen, MATCH_EXACT)) != TK_OK) {
      return rc == TK_ERR_NOT_FOUND ? BT_DAMAGE(self().m_pStack ? self().m_pStack->ui32BlkAddr : 0)
                                    : rc;
    }
    F_BtChainGuard guard;
    for (;;) {
      const TKBYTE *pucEntry;
      if ((rc = self().stackEntry(self().m_pStack, self().m_pStack->uiCurOffset, &pucEntry)) !=
          TK_OK) {
        return rc;
      }
      if (btBlkType(self().m_pStack->pucBlk) != BLK_TYPE_BT_LEAF_DATA) {
        return BT_DAMAGE(self().m_pStack ? self().m_pStack->ui32BlkAddr : 0);
      }
      if (pucEntry[0] & BTE_LAST) {
        break;
      }
      bool bDummy;
      if ((rc = self().nextPieceOfValue(ucKey, uiKeyLen, &bDummy, &guard)) != TK_OK) {
        return rc;
      }
    }
    bool bLast = false;
    if ((rc = self().nextPieceOfValue(ucKey, uiKeyLen, &bLast, &guard)) != TK_OK) {
      return rc;
    }
    auto *pStack = self().m_pStack;
    if ((rc = self().remove(pStack, false)) != TK_OK) {
      return rc;
    }
    while (!btKeyCount(pStack->pucBlk) && !(btTreeFlags(pStack->pucBlk) & BT_FLAG_ROOT)) {
      if ((rc = self().deleteEmptyBlock(pStack)) != TK_OK) {
        return rc;
      }
      pStack++;
      if (pStack >= self().m_Stack + BT_MAX_LEVELS || pStack->uiLevel > self().m_uiRootLevel ||
          !pStack->pucBlk) {
        return BT_DAMAGE(self().m_pStack ? self().m_pStack->ui32BlkAddr : 0);
      }
      if ((rc = self().remove(pStack, false)) != TK_OK) {
        return rc;
      }
    }
    if (self().m_bCounts && !(btTreeFlags(pStack->pucBlk) & BT_FLAG_ROOT) &&
        (rc = self().updateCounts(pStack)) != TK_OK) {
      return rc;
    }
    if (bLast) {
      return TK_OK;
    }
  }
}

template <class Tree> template <class Ref> RCODE BtSharedSteps<Tree>::defragBlk(Ref *pRef) {
  RCODE rc;
  if ((rc = self().writableBlk(pRef)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucBlk = Tree::blkImage(*pRef);
  if ((rc = BT_CHECKED(btCheckEntries(pucBlk, self().m_uiBlockSize), btBlkAddr(pucBlk))) != TK_OK) {
    return rc;
  }
  btPackImage(pucBlk, self().m_pucTempDefragBlk, self().m_uiBlockSize);
  return TK_OK;
}

template <class Tree>
template <class Level, class Ref>
RCODE BtSharedSteps<Tree>::getNeighbourBlock(Level *pStack, TKUINT32 ui32Addr, bool bPrev,
                                             Ref *pRef) {
  RCODE rc;
  if (ui32Addr == pStack->ui32BlkAddr) {
    return BT_DAMAGE(ui32Addr);
  }
  if ((rc = self().getUpdBlock(ui32Addr, pRef)) != TK_OK) {
    return rc;
  }
  const TKBYTE *pucBlk = Tree::blkImage(*pRef);
  if (btLevel(pucBlk) != pStack->uiLevel || btBlkType(pucBlk) != btBlkType(pStack->pucBlk) ||
      (bPrev ? btNextBlk(pucBlk) : btPrevBlk(pucBlk)) != pStack->ui32BlkAddr) {
    self().releaseBlk(pRef);
    return BT_DAMAGE(ui32Addr);
  }
  return TK_OK;
}

template <class Tree>
template <class Ref>
RCODE BtSharedSteps<Tree>::moveToPrev(TKUINT uiFirst, TKUINT uiLast, Ref *pSrc, Ref *pPrev) {
  RCODE rc;
  const TKUINT uiBlockSize = self().m_uiBlockSize;
  if ((rc = self().writableBlk(pPrev)) != TK_OK || (rc = self().writableBlk(pSrc)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucSrc = Tree::blkImage(*pSrc);
  TKBYTE *pucPrev = Tree::blkImage(*pPrev);
  if (btBlkType(pucSrc) != btBlkType(pucPrev)) {
    return BT_DAMAGE(Tree::blkAddr(*pPrev));
  }
  bool bSrcFirst = btNextBlk(pucSrc) == Tree::blkAddr(*pPrev);
  bool bWhole = false;
  if ((rc = self().moveFrontToEmpty(uiFirst, uiLast, pucSrc, pucPrev, &bWhole)) != TK_OK ||
      bWhole) {
    return rc;
  }
  for (TKUINT uiLoop = uiFirst; uiLoop <= uiLast; uiLoop++) {
    const TKBYTE *pucEntry = nullptr;
    if ((rc = BT_CHECKED(btGetCheckedEntry(pucSrc, uiBlockSize, uiLoop, &pucEntry),
                         btBlkAddr(pucSrc))) != TK_OK) {
      return rc;
    }
    TKUINT uiPrevCount = btKeyCount(pucPrev);
    bool bCombined = false;
    TKUINT uiSize = 0;
    if (uiPrevCount &&
        (rc = BT_CHECKED(btCombineEntries(pucSrc, uiLoop, pucPrev, uiPrevCount - 1, uiBlockSize,
                                          bSrcFirst, self().m_pucBuffer, self().joinBufferSize(),
                                          self().m_pucTempBlk, uiBlockSize, &bCombined, &uiSize),
                         btBlkAddr(pucSrc))) != TK_OK) {
      return rc;
    }
    if (bCombined) {
      if ((rc = BT_CHECKED(btImgRemoveRange(pucPrev, uiBlockSize, uiPrevCount - 1, uiPrevCount - 1),
                           btBlkAddr(pucPrev))) != TK_OK) {
        return rc;
      }
      if (btHeapSize(pucPrev) != btBytesAvail(pucPrev)) {
        btPackImage(pucPrev, self().m_pucTempDefragBlk, uiBlockSize);
      }
      rc = BT_CHECKED(btImgInsert(pucPrev, uiBlockSize, btKeyCount(pucPrev), self().m_pucTempBlk,
                                  uiSize, self().m_pucTempDefragBlk),
                      btBlkAddr(pucPrev));
    } else {
      rc = BT_CHECKED(btImgInsert(pucPrev, uiBlockSize, uiPrevCount, pucEntry,
                                  btStoredEntrySize(pucEntry, btBlkType(pucSrc)),
                                  self().m_pucTempDefragBlk),
                      btBlkAddr(pucPrev));
    }
    if (rc != TK_OK) {
      return rc;
    }
  }
  return BT_CHECKED(btImgRemoveRange(pucSrc, uiBlockSize, uiFirst, uiLast), btBlkAddr(pucSrc));
}

template <class Tree>
template <class Ref>
RCODE BtSharedSteps<Tree>::moveToNext(TKUINT uiLast, TKUINT uiFirst, Ref *pSrc, Ref *pNext) {
  RCODE rc;
  const TKUINT uiBlockSize = self().m_uiBlockSize;
  if ((rc = self().writableBlk(pNext)) != TK_OK || (rc = self().writableBlk(pSrc)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucSrc = Tree::blkImage(*pSrc);
  TKBYTE *pucNext = Tree::blkImage(*pNext);
  if (btBlkType(pucSrc) != btBlkType(pucNext)) {
    return BT_DAMAGE(Tree::blkAddr(*pNext));
  }
  bool bSrcFirst = btNextBlk(pucSrc) == Tree::blkAddr(*pNext);
  for (TKUINT uiLoop = uiLast + 1; uiLoop-- > uiFirst;) {
    // The next block's slots, with the new ones in front, must fit the
    // join buffer.
    if (2 * (btKeyCount(pucNext) + 1) > self().joinBufferSize()) {
      return BT_DAMAGE(Tree::blkAddr(*pNext));
    }
    const TKBYTE *pucEntry = nullptr;
    if ((rc = BT_CHECKED(btGetCheckedEntry(pucSrc, uiBlockSize, uiLoop, &pucEntry),
                         btBlkAddr(pucSrc))) != TK_OK) {
      return rc;
    }
    bool bCombined = false;
    TKUINT uiSize = 0;
    if (btKeyCount(pucNext) &&
        (rc = BT_CHECKED(btCombineEntries(pucSrc, uiLoop, pucNext, 0, uiBlockSize, bSrcFirst,
                                          self().m_pucBuffer, self().joinBufferSize(),
                                          self().m_pucTempBlk, uiBlockSize, &bCombined, &uiSize),
                         btBlkAddr(pucSrc))) != TK_OK) {
      return rc;
    }
    if (bCombined) {
      if ((rc = BT_CHECKED(btImgRemoveRange(pucNext, uiBlockSize, 0, 0), btBlkAddr(pucNext))) !=
          TK_OK) {
        return rc;
      }
      if (btHeapSize(pucNext) != btBytesAvail(pucNext)) {
        btPackImage(pucNext, self().m_pucTempDefragBlk, uiBlockSize);
      }
      rc = BT_CHECKED(btImgInsert(pucNext, uiBlockSize, 0, self().m_pucTempBlk, uiSize,
                                  self().m_pucTempDefragBlk),
                      btBlkAddr(pucNext));
    } else {
      rc = BT_CHECKED(btImgInsert(pucNext, uiBlockSize, 0, pucEntry,
                                  btStoredEntrySize(pucEntry, btBlkType(pucSrc)),
                                  self().m_pucTempDefragBlk),
                      btBlkAddr(pucNext));
    }
    if (rc != TK_OK) {
      return rc;
    }
  }
  return BT_CHECKED(btImgRemoveRange(pucSrc, uiBlockSize, uiFirst, uiLast), btBlkAddr(pucSrc));
}

template <class Tree> template <class Ref> RCODE BtSharedSteps<Tree>::merge(Ref *pSrc, Ref *pDst) {
  RCODE rc;
  if ((rc = self().writableBlk(pDst)) != TK_OK) {
    return rc;
  }
  const TKBYTE *pucDst = Tree::blkImage(*pDst);
  if (btHeapSize(pucDst) != btBytesAvail(pucDst) && (rc = defragBlk(pDst)) != TK_OK) {
    return rc;
  }
  TKUINT uiCount = btKeyCount(Tree::blkImage(*pSrc));
  if (!uiCount) {
    return BT_DAMAGE(Tree::blkAddr(*pSrc));
  }
  return moveToNext(uiCount - 1, 0, pSrc, pDst);
}

template <class Tree>
template <class Ref>
RCODE BtSharedSteps<Tree>::moveEntriesToPrevBlk(TKUINT uiEntrySize, Ref *pPrevRef, bool *pbMoved) {
  RCODE rc;
  auto *pStack = self().m_pStack;
  *pbMoved = false;
  *pPrevRef = Ref{};
  TKUINT32 ui32Prev = btPrevBlk(pStack->pucBlk);
  if (!pStack->uiCurOffset || !ui32Prev) {
    return TK_OK;
  }
  Ref prev{};
  if ((rc = getNeighbourBlock(pStack, ui32Prev, true, &prev)) != TK_OK) {
    return rc;
  }
  TKUINT uiPrevAvail = btBytesAvail(Tree::blkImage(prev));
  TKUINT uiCurAvail = btBytesAvail(pStack->pucBlk);
  if (uiEntrySize <= uiPrevAvail + uiCurAvail) {
    TKUINT uiTotal;
    TKUINT uiCount;
    if ((rc = entriesThatFit(pStack, 0, true, uiPrevAvail, &uiTotal, &uiCount)) != TK_OK) {
      self().releaseBlk(&prev);
      return rc;
    }
    if (uiCount && uiEntrySize <= uiCurAvail + uiTotal) {
      if (btHeapSize(Tree::blkImage(prev)) < uiTotal && (rc = defragBlk(&prev)) != TK_OK) {
        self().releaseBlk(&prev);
        return rc;
      }
      Ref cur = self().lendStackBlk(pStack);
      rc = moveToPrev(0, uiCount - 1, &cur, &prev);
      self().returnStackBlk(pStack, &cur);
      if (rc != TK_OK) {
        self().releaseBlk(&prev);
        return rc;
      }
      pStack->uiCurOffset -= uiCount;
      if (self().m_bCounts && (rc = self().updateCounts(pStack)) != TK_OK) {
        self().releaseBlk(&prev);
        return rc;
      }
      *pPrevRef = prev;
      *pbMoved = true;
      return TK_OK;
    }
  }
  self().releaseBlk(&prev);
  return TK_OK;
}

// Counts of the next block's side after entries moved into it: its parent
// entry is the one after the path's, or entry 0 of the parent's next
// block, and so on upward until both sides share a parent block; then the
// path's own entries are recomputed up to the root.
template <class Tree>
template <class Level>
RCODE BtSharedSteps<Tree>::updateNextSideCounts(Level *pStack, TKUINT32 ui32NextAddr,
                                                const TKBYTE *pucNextBlk) {
  using Ref = typename Tree::BlockRef;
  RCODE rc = TK_OK;
  TKUINT32 ui32Child = ui32NextAddr;
  const TKBYTE *pucChild = pucNextBlk;
  Ref held{};
  for (Level *pParent = pStack + 1;
       pParent < self().m_Stack + BT_MAX_LEVELS && pParent->uiLevel <= self().m_uiRootLevel &&
       Tree::stackHoldsBlk(pParent);
       pParent++) {
    TKUINT uiCount;
    if ((rc = BT_CHECKED(btCountKeys(pucChild, self().m_uiBlockSize, &uiCount),
                         btBlkAddr(pucChild))) != TK_OK) {
      break;
    }
    const TKBYTE *pucEntry;
    if (pParent->uiCurOffset + 1 < btKeyCount(pParent->pucBlk)) {
      if ((rc = self().writableStackBlk(pParent)) != TK_OK ||
          (rc = self().stackEntry(pParent, pParent->uiCurOffset + 1, &pucEntry)) != TK_OK) {
        break;
      }
      if (btChildBlkAddr(pucEntry) != ui32Child) {
        rc = BT_DAMAGE(pParent->ui32BlkAddr);
        break;
      }
      btSetU32(const_cast<TKBYTE *>(pucEntry) + 4, static_cast<TKUINT32>(uiCount));
      self().releaseBlk(&held);
      return self().updateCounts(pStack);
    }
    TKUINT32 ui32Q = btNextBlk(pParent->pucBlk);
    if (!ui32Q) {
      rc = BT_DAMAGE(pParent->ui32BlkAddr);
      break;
    }
    Ref q{};
    if ((rc = getNeighbourBlock(pParent, ui32Q, false, &q)) != TK_OK) {
      break;
    }
    if ((rc = self().writableBlk(&q)) != TK_OK ||
        (rc = BT_CHECKED(btGetCheckedEntry(Tree::blkImage(q), self().m_uiBlockSize, 0, &pucEntry),
                         btBlkAddr(Tree::blkImage(q)))) != TK_OK ||
        btChildBlkAddr(pucEntry) != ui32Child) {
      self().releaseBlk(&q);
      rc = rc != TK_OK ? rc : BT_DAMAGE(ui32Q);
      break;
    }
    btSetU32(const_cast<TKBYTE *>(pucEntry) + 4, static_cast<TKUINT32>(uiCount));
    self().releaseBlk(&held);
    held = q;
    ui32Child = ui32Q;
    pucChild = Tree::blkImage(held);
  }
  self().releaseBlk(&held);
  return rc != TK_OK ? rc : BT_DAMAGE(ui32Child);
}

template <class Tree>
RCODE BtSharedSteps<Tree>::moveEntriesToNextBlk(TKUINT uiEntrySize, bool *pbMoved) {
  using Ref = typename Tree::BlockRef;
  RCODE rc;
  auto *pStack = self().m_pStack;
  *pbMoved = false;
  TKUINT32 ui32Next = btNextBlk(pStack->pucBlk);
  TKUINT uiKeyCount = btKeyCount(pStack->pucBlk);
  if (!ui32Next || pStack->uiCurOffset + 1 >= uiKeyCount) {
    return TK_OK;
  }
  Ref next{};
  if ((rc = getNeighbourBlock(pStack, ui32Next, false, &next)) != TK_OK) {
    return rc;
  }
  TKUINT uiNextAvail = btBytesAvail(Tree::blkImage(next));
  TKUINT uiCurAvail = btBytesAvail(pStack->pucBlk);
  if (uiEntrySize <= uiNextAvail + uiCurAvail) {
    TKUINT uiTotal;
    TKUINT uiCount;
    if ((rc = entriesThatFit(pStack, uiKeyCount - 1, false, uiNextAvail, &uiTotal, &uiCount)) !=
        TK_OK) {
      self().releaseBlk(&next);
      return rc;
    }
    if (uiCount && uiEntrySize <= uiCurAvail + uiTotal) {
      if (btHeapSize(Tree::blkImage(next)) < uiTotal && (rc = defragBlk(&next)) != TK_OK) {
        self().releaseBlk(&next);
        return rc;
      }
      Ref cur = self().lendStackBlk(pStack);
      rc = moveToNext(uiKeyCount - 1, uiKeyCount - uiCount, &cur, &next);
      self().returnStackBlk(pStack, &cur);
      if (rc == TK_OK && self().m_bCounts) {
        rc = updateNextSideCounts(pStack, ui32Next, Tree::blkImage(next));
      }
      self().releaseBlk(&next);
      if (rc != TK_OK) {
        return rc;
      }
      *pbMoved = true;
      return TK_OK;
    }
  }
  self().releaseBlk(&next);
  return TK_OK;
}

template <class Tree> template <class Ref> RCODE BtSharedSteps<Tree>::unlinkAndFree(Ref *pRef) {
  RCODE rc = TK_OK;
  const TKBYTE *pucBlk = Tree::blkImage(*pRef);
  TKUINT32 ui32Addr = Tree::blkAddr(*pRef);
  TKUINT32 ui32Prev = btPrevBlk(pucBlk);
  TKUINT32 ui32Next = btNextBlk(pucBlk);
  for (int iSide = 0; iSide < 2 && rc == TK_OK; iSide++) {
    TKUINT32 ui32Neighbour = iSide == 0 ? ui32Prev : ui32Next;
    if (!ui32Neighbour) {
      continue;
    }
    if (ui32Neighbour == ui32Addr) {
      rc = BT_DAMAGE(ui32Addr);
      break;
    }
    Ref nb{};
    if ((rc = self().getBlk(ui32Neighbour, &nb)) != TK_OK) {
      break;
    }
    const TKBYTE *pucNb = Tree::blkImage(nb);
    TKUINT32 ui32Back = iSide == 0 ? btNextBlk(pucNb) : btPrevBlk(pucNb);
    if (ui32Back != ui32Addr) {
      self().releaseBlk(&nb);
      rc = BT_DAMAGE(ui32Neighbour);
      break;
    }
    if ((rc = self().writableBlk(&nb)) == TK_OK) {
      btSetU32(Tree::blkImage(nb) + (iSide == 0 ? BLK_NEXT_OFFSET : BLK_PREV_OFFSET),
               iSide == 0 ? ui32Next : ui32Prev);
    }
    self().releaseBlk(&nb);
  }
  if (rc != TK_OK) {
    self().releaseBlk(pRef);
    return rc;
  }
  return self().freeBlk(pRef);
}

template <class Tree>
template <class Level>
RCODE BtSharedSteps<Tree>::deleteEmptyBlock(Level *pStack) {
  auto ref = self().lendStackBlk(pStack);
  if (!Tree::holdsBlk(ref)) {
    return BT_DAMAGE(pStack->ui32BlkAddr);
  }
  return unlinkAndFree(&ref);
}

template <class Tree>
RCODE BtSharedSteps<Tree>::mergeBlocks(bool bLastEntry, bool *pbMergedWithPrev,
                                       bool *pbMergedWithNext, F_ELM_UPD_ACTION *peAction) {
  using Ref = typename Tree::BlockRef;
  RCODE rc;
  auto *pStack = self().m_pStack;
  *pbMergedWithPrev = *pbMergedWithNext = false;
  TKUINT uiRoom = self().m_uiBlockSize - btArrayStart(pStack->pucBlk);
  TKUINT32 ui32Prev = btPrevBlk(pStack->pucBlk);
  if (ui32Prev) {
    Ref prev{};
    if ((rc = getNeighbourBlock(pStack, ui32Prev, true, &prev)) != TK_OK) {
      return rc;
    }
    if (btBytesAvail(pStack->pucBlk) + btBytesAvail(Tree::blkImage(prev)) >= uiRoom) {
      // The previous block's entries go to the front of this one.
      Ref cur = self().lendStackBlk(pStack);
      rc = merge(&prev, &cur);
      self().returnStackBlk(pStack, &cur);
      if (rc == TK_OK) {
        rc = self().updateCounts(pStack);
      }
      if (rc == TK_OK && bLastEntry) {
        const TKBYTE *pucKey;
        TKUINT uiKeyLen;
        if ((rc = stackEntryKey(pStack, btKeyCount(pStack->pucBlk) - 1, &pucKey, &uiKeyLen)) ==
            TK_OK) {
          rc = self().saveReplaceInfo(pucKey, uiKeyLen);
        }
      }
      if (rc == TK_OK) {
        // Makes this block, the freed one's neighbour, writable once more
        // through another use of it: the path takes its image again.
        rc = unlinkAndFree(&prev);
        cur = self().lendStackBlk(pStack);
        self().returnStackBlk(pStack, &cur);
      }
      self().releaseBlk(&prev);
      if (rc != TK_OK) {
        return rc;
      }
      // The parent's entry for the deleted block comes just before this
      // block's.
      self().m_pStack = pStack + 1;
      if ((rc = self().moveStackToPrev(nullptr)) != TK_OK) {
        return rc == TK_ERR_BOF ? BT_DAMAGE(pStack->ui32BlkAddr) : rc;
      }
      self().noteStatistic(true);
      *pbMergedWithPrev = true;
      *peAction = UPD_REMOVE;
      return TK_OK;
    }
    self().releaseBlk(&prev);
  }
  TKUINT32 ui32Next = btNextBlk(pStack->pucBlk);
  if (ui32Next) {
    Ref next{};
    if ((rc = getNeighbourBlock(pStack, ui32Next, false, &next)) != TK_OK) {
      return rc;
    }
    if (btBytesAvail(pStack->pucBlk) + btBytesAvail(Tree::blkImage(next)) >= uiRoom) {
      // This block's entries go to the front of the next one.
      Ref cur = self().lendStackBlk(pStack);
      rc = merge(&cur, &next);
      self().returnStackBlk(pStack, &cur);
      if (rc == TK_OK && self().m_bCounts) {
        rc = updateNextSideCounts(pStack, ui32Next, Tree::blkImage(next));
      }
      self().releaseBlk(&next);
      if (rc == TK_OK) {
        rc = deleteEmptyBlock(pStack);
      }
      if (rc != TK_OK) {
        return rc;
      }
      self().m_pStack = pStack + 1;
      self().noteStatistic(true);
      *pbMergedWithNext = true;
      *peAction = UPD_REMOVE;
      return TK_OK;
    }
    self().releaseBlk(&next);
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// The update driver
// ---------------------------------------------------------------------------

template <class Tree>
RCODE BtSharedSteps<Tree>::updateEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                                       TKUINT uiDataLen, F_ELM_UPD_ACTION eAction, bool bTruncate) {
  Tree &t = self();
  RCODE rc = TK_OK;
  TKUINT uiCurKeyLen = uiKeyLen;
  const TKBYTE *pucCurData = pucData;
  TKUINT uiCurDataLen = uiDataLen;
  TKUINT uiOADataLen = 0;
  TKBYTE ucFlags = BTE_FIRST | BTE_LAST;
  TKUINT32 ui32ChildAddr = 0;
  TKUINT uiCounts = 0;
  const TKBYTE *pucRemaining = nullptr;
  TKUINT uiRemaining = 0;
  bool bMoreToRemove = false;
  bool bCurTruncate = bTruncate;
  TKBYTE ucAddr[4] = {0, 0, 0, 0};

  if (uiKeyLen > BT_MAX_KEY_SIZE || !t.m_pStack) {
    return BT_DAMAGE(0);
  }
  memcpy(t.m_ucUpdKey, pucKey, uiKeyLen);
  t.m_uiReplaceLevels = 0;
  t.m_pReplaceInfo = nullptr;
  if (eAction == UPD_INSERT_DATA_ONLY || eAction == UPD_REPLACE_DATA_ONLY) {
    memcpy(ucAddr, pucData, 4);
    pucCurData = ucAddr;
    uiCurDataLen = 4;
    uiOADataLen = uiDataLen;
  }

  for (;;) {
    switch (eAction) {
    case UPD_INSERT_DATA_ONLY:
      rc = insertEntry(&uiCurKeyLen, pucCurData, 4, uiOADataLen,
                       BTE_OVERALL_LEN | BTE_DATA_ONLY | BTE_FIRST | BTE_LAST, &ui32ChildAddr,
                       &uiCounts, &pucRemaining, &uiRemaining, &eAction);
      pucCurData = nullptr;
      uiCurDataLen = uiOADataLen = 0;
      break;
    case UPD_INSERT:
      rc = insertEntry(&uiCurKeyLen, pucCurData, uiCurDataLen, 0, ucFlags, &ui32ChildAddr,
                       &uiCounts, &pucRemaining, &uiRemaining, &eAction);
      pucCurData = nullptr;
      uiCurDataLen = 0;
      break;
    case UPD_REPLACE_DATA_ONLY:
      rc = replaceEntry(&uiCurKeyLen, pucCurData, 4, uiOADataLen,
                        BTE_OVERALL_LEN | BTE_DATA_ONLY | BTE_FIRST | BTE_LAST, &ui32ChildAddr,
                        &uiCounts, &pucRemaining, &uiRemaining, &eAction, true);
      pucCurData = nullptr;
      uiCurDataLen = uiOADataLen = 0;
      bCurTruncate = true;
      break;
    case UPD_REPLACE:
      rc = replaceEntry(&uiCurKeyLen, pucCurData, uiCurDataLen, 0, ucFlags, &ui32ChildAddr,
                        &uiCounts, &pucRemaining, &uiRemaining, &eAction, bCurTruncate);
      pucCurData = nullptr;
      uiCurDataLen = 0;
      bCurTruncate = true;
      break;
    case UPD_REMOVE:
      rc = removeEntry(&uiCurKeyLen, &ui32ChildAddr, &uiCounts, &bMoreToRemove, &eAction);
      break;
    case UPD_LEVEL_DONE:
      if (t.m_uiReplaceLevels) {
        // A parent's key: non-leaf entries are always written whole.
        rc = t.restoreReplaceInfo(&uiCurKeyLen, &ui32ChildAddr, &uiCounts);
        eAction = UPD_REPLACE;
        bCurTruncate = true;
      } else if (bMoreToRemove) {
        // The next remaining piece of the value; a value whose later
        // pieces are gone is damage, not a key that was never there.
        bMoreToRemove = false;
        if ((rc = t.searchForUpdate(pucKey, uiKeyLen, MATCH_EXACT)) == TK_OK) {
          memcpy(t.m_ucUpdKey, pucKey, uiKeyLen);
          uiCurKeyLen = uiKeyLen;
          eAction = UPD_REMOVE;
        } else if (rc == TK_ERR_NOT_FOUND) {
          rc = BT_DAMAGE(t.m_pStack ? t.m_pStack->ui32BlkAddr : 0);
        }
      } else if (uiRemaining) {
        // What did not fit goes in after the value's last stored piece.
        rc = t.searchForUpdate(pucKey, uiKeyLen, MATCH_EXCL);
        if (rc == TK_OK || rc == TK_ERR_EOF || rc == TK_ERR_NOT_FOUND) {
          rc = t.m_bStackSetup ? TK_OK : BT_DAMAGE(t.m_pStack ? t.m_pStack->ui32BlkAddr : 0);
        }
        if (rc == TK_OK) {
          memcpy(t.m_ucUpdKey, pucKey, uiKeyLen);
          uiCurKeyLen = uiKeyLen;
          ucFlags = uiRemaining == uiDataLen ? (BTE_FIRST | BTE_LAST) : BTE_LAST;
          pucCurData = pucRemaining;
          uiCurDataLen = uiRemaining;
          pucRemaining = nullptr;
          uiRemaining = 0;
          ui32ChildAddr = 0;
          uiCounts = 0;
          eAction = UPD_INSERT;
        }
      } else {
        return TK_OK;
      }
      break;
    default:
      rc = BT_DAMAGE(t.m_pStack ? t.m_pStack->ui32BlkAddr : 0);
      break;
    }
    if (rc != TK_OK) {
      return rc;
    }
    if (t.m_pStack < t.m_Stack || t.m_pStack >= t.m_Stack + BT_MAX_LEVELS) {
      return BT_DAMAGE(0);
    }
  }
}

template <class Tree>
template <class Level>
RCODE BtSharedSteps<Tree>::storeEntry(Level *pStack, const TKBYTE *pucKey, TKUINT uiKeyLen,
                                      const TKBYTE *pucData, TKUINT uiDataLen, TKBYTE ucFlags,
                                      TKUINT uiOADataLen, TKUINT32 ui32ChildAddr, TKUINT uiCounts,
                                      bool *pbLastEntry) {
  Tree &t = self();
  RCODE rc;
  TKUINT uiStored = 0;
  if ((rc = t.writableStackBlk(pStack)) != TK_OK) {
    return rc;
  }
  TKUINT uiType = btBlkType(pStack->pucBlk);
  if ((rc = btBuildEntry(uiType, ucFlags, pucKey, uiKeyLen, pucData, uiDataLen, uiOADataLen,
                         ui32ChildAddr, static_cast<TKUINT32>(uiCounts), t.m_pucTempBlk,
                         t.m_uiBlockSize, &uiStored)) != TK_OK) {
    // The room was reckoned before: an entry larger than a block here
    // means lengths read from the tree were wrong.
    return rc == TK_ERR_BUFFER_OVERFLOW ? BT_DAMAGE(pStack->ui32BlkAddr) : rc;
  }
  if ((rc = BT_CHECKED(btImgInsert(pStack->pucBlk, t.m_uiBlockSize, pStack->uiCurOffset,
                                   t.m_pucTempBlk, uiStored, t.m_pucTempDefragBlk),
                       btBlkAddr(pStack->pucBlk))) != TK_OK) {
    return rc;
  }
  if (pbLastEntry) {
    *pbLastEntry = pStack->uiCurOffset + 1 == btKeyCount(pStack->pucBlk);
  }
  if (uiType == BLK_TYPE_BT_LEAF_DATA && (ucFlags & BTE_FIRST)) {
    t.m_ui32PrimaryBlkAddr = pStack->ui32BlkAddr;
    t.m_uiPrimaryOffset = pStack->uiCurOffset;
  }
  return TK_OK;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::insertEntry(TKUINT *puiKeyLen, const TKBYTE *pucData, TKUINT uiDataLen,
                                       TKUINT uiOADataLen, TKBYTE ucFlags, TKUINT32 *pui32ChildAddr,
                                       TKUINT *puiCounts, const TKBYTE **ppucRemaining,
                                       TKUINT *puiRemaining, F_ELM_UPD_ACTION *peAction) {
  Tree &t = self();
  RCODE rc;
  bool bTriedPrev = false;
  bool bLastEntry = false;
  auto *pStack = t.m_pStack;
  if (pStack->uiLevel == 0) {
    *ppucRemaining = nullptr;
    *puiRemaining = 0;
  }
  for (;;) {
    pStack = t.m_pStack;
    if (!pStack->pucBlk) {
      return BT_DAMAGE(pStack->ui32BlkAddr);
    }
    TKUINT uiEntrySize;
    bool bHaveRoom;
    bool bDefrag;
    if ((rc = BT_CHECKED(btCalcNewEntrySize(pStack->pucBlk, t.m_uiBlockSize, *puiKeyLen, uiDataLen,
                                            &uiEntrySize, &bHaveRoom, &bDefrag),
                         btBlkAddr(pStack->pucBlk))) != TK_OK) {
      return rc;
    }
    if (bHaveRoom) {
      if (bDefrag && (rc = t.defragStack(pStack)) != TK_OK) {
        return rc;
      }
      if ((rc = storeEntry(pStack, t.m_ucUpdKey, *puiKeyLen, pucData, uiDataLen, ucFlags,
                           uiOADataLen, *pui32ChildAddr, *puiCounts, &bLastEntry)) != TK_OK) {
        return rc;
      }
      break;
    }

    // Entries before the insertion point into the previous block.
    typename Tree::BlockRef prev{};
    bool bMoved = false;
    if ((rc = moveEntriesToPrevBlk(uiEntrySize, &prev, &bMoved)) != TK_OK) {
      return rc;
    }
    if (bMoved) {
      if ((btHeapSize(pStack->pucBlk) < uiEntrySize && (rc = t.defragStack(pStack)) != TK_OK) ||
          (rc = storeEntry(pStack, t.m_ucUpdKey, *puiKeyLen, pucData, uiDataLen, ucFlags,
                           uiOADataLen, *pui32ChildAddr, *puiCounts, &bLastEntry)) != TK_OK ||
          (bLastEntry && (rc = t.saveReplaceInfo(t.m_ucUpdKey, *puiKeyLen)) != TK_OK) ||
          (t.m_bCounts && (rc = t.updateCounts(pStack)) != TK_OK)) {
        t.releaseBlk(&prev);
        return rc;
      }
      // The path moves to the previous block, whose new last key goes up.
      if ((rc = t.moveStackToPrev(&prev)) != TK_OK ||
          (rc = passUpLastKey(puiKeyLen, pui32ChildAddr, puiCounts)) != TK_OK) {
        return rc;
      }
      t.m_pStack++;
      *peAction = UPD_REPLACE;
      return TK_OK;
    }

    // Entries after it into the next block.
    if ((rc = moveEntriesToNextBlk(uiEntrySize, &bMoved)) != TK_OK) {
      return rc;
    }
    if (bMoved) {
      if ((btHeapSize(pStack->pucBlk) < uiEntrySize && (rc = t.defragStack(pStack)) != TK_OK) ||
          (rc = storeEntry(pStack, t.m_ucUpdKey, *puiKeyLen, pucData, uiDataLen, ucFlags,
                           uiOADataLen, *pui32ChildAddr, *puiCounts, &bLastEntry)) != TK_OK ||
          (t.m_bCounts && (rc = t.updateCounts(pStack)) != TK_OK) ||
          (rc = passUpLastKey(puiKeyLen, pui32ChildAddr, puiCounts)) != TK_OK) {
        return rc;
      }
      t.m_pStack++;
      *peAction = UPD_REPLACE;
      return TK_OK;
    }

    // At the front of a block: try the end of the previous one instead.
    // (Not from a block a replacement just emptied, which must not be left
    // empty.)
    if (!bTriedPrev && pStack->uiCurOffset == 0 && btPrevBlk(pStack->pucBlk) &&
        btKeyCount(pStack->pucBlk)) {
      bTriedPrev = true;
      typename Tree::BlockRef prevBlk{};
      if ((rc = getNeighbourBlock(pStack, btPrevBlk(pStack->pucBlk), true, &prevBlk)) != TK_OK ||
          (rc = t.moveStackToPrev(&prevBlk)) != TK_OK) {
        return rc;
      }
      pStack->uiCurOffset = btKeyCount(pStack->pucBlk);
      continue;
    }

    bool bNewBlock = false;
    if ((rc = t.splitBlock(t.m_ucUpdKey, *puiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                           *pui32ChildAddr, *puiCounts, ppucRemaining, puiRemaining, &bNewBlock)) !=
        TK_OK) {
      return rc;
    }
    if (!bNewBlock) {
      *peAction = UPD_LEVEL_DONE;
      return TK_OK;
    }
    if ((rc = passUpLastKey(puiKeyLen, pui32ChildAddr, puiCounts)) != TK_OK) {
      return rc;
    }
    t.m_pStack++;
    *peAction = UPD_INSERT;
    return TK_OK;
  }

  // Stored in place.
  bool bRoot = (btTreeFlags(pStack->pucBlk) & BT_FLAG_ROOT) != 0;
  if (bRoot || (!bLastEntry && !t.m_bCounts)) {
    *peAction = UPD_LEVEL_DONE;
  } else if (bLastEntry) {
    if ((rc = passUpLastKey(puiKeyLen, pui32ChildAddr, puiCounts)) != TK_OK) {
      return rc;
    }
    t.m_pStack++;
    *peAction = UPD_REPLACE;
  } else {
    if ((rc = t.updateCounts(pStack)) != TK_OK) {
      return rc;
    }
    *peAction = UPD_LEVEL_DONE;
  }
  return TK_OK;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::replaceEntry(TKUINT *puiKeyLen, const TKBYTE *pucData, TKUINT uiDataLen,
                                        TKUINT uiOADataLen, TKBYTE ucFlags,
                                        TKUINT32 *pui32ChildAddr, TKUINT *puiCounts,
                                        const TKBYTE **ppucRemaining, TKUINT *puiRemaining,
                                        F_ELM_UPD_ACTION *peAction, bool bTruncate) {
  Tree &t = self();
  RCODE rc;
  TKUINT32 ui32OldChain = 0;
  bool bLeaf = t.m_pStack->uiLevel == 0;
  bool bNewDO = *peAction == UPD_REPLACE_DATA_ONLY;
  if (bLeaf) {
    *ppucRemaining = nullptr;
    *puiRemaining = 0;
    if (btBlkType(t.m_pStack->pucBlk) == BLK_TYPE_BT_LEAF_DATA) {
      const TKBYTE *pucEntry;
      if ((rc = t.stackEntry(t.m_pStack, t.m_pStack->uiCurOffset, &pucEntry)) != TK_OK) {
        return rc;
      }
      const TKBYTE *pucOld;
      bool bDO = false;
      TKUINT uiLen = btGetEntryDataLength(pucEntry, &pucOld, nullptr, &bDO);
      if (bDO) {
        if (uiLen != 4) {
          return BT_DAMAGE(t.m_pStack->ui32BlkAddr);
        }
        ui32OldChain = btGetU32(pucOld);
      }
    }
  }
  if ((rc = replaceOldEntry(puiKeyLen, pucData, uiDataLen, uiOADataLen, ucFlags, pui32ChildAddr,
                            puiCounts, ppucRemaining, puiRemaining, peAction, bTruncate)) !=
      TK_OK) {
    return rc;
  }
  // The old value's chain goes once nothing names it any more.
  if (bLeaf && ui32OldChain && !bNewDO) {
    rc = t.removeDOBlocks(ui32OldChain);
  }
  return rc;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::replaceOldEntry(TKUINT *puiKeyLen, const TKBYTE *pucData,
                                           TKUINT uiDataLen, TKUINT uiOADataLen, TKBYTE ucFlags,
                                           TKUINT32 *pui32ChildAddr, TKUINT *puiCounts,
                                           const TKBYTE **ppucRemaining, TKUINT *puiRemaining,
                                           F_ELM_UPD_ACTION *peAction, bool bTruncate) {
  Tree &t = self();
  RCODE rc;
  auto *pStack = t.m_pStack;
  const TKBYTE *pucEntry;
  if ((rc = t.stackEntry(pStack, pStack->uiCurOffset, &pucEntry)) != TK_OK) {
    return rc;
  }
  TKUINT uiType = btBlkType(pStack->pucBlk);
  TKUINT uiOldSize = btStoredEntrySize(pucEntry, uiType);
  bool bLeafData = pStack->uiLevel == 0 && uiType == BLK_TYPE_BT_LEAF_DATA;
  bool bOldLast = true;
  if (!bLeafData) {
    bTruncate = true;
  } else {
    const TKBYTE *pucOldData;
    TKUINT uiOverall;
    TKUINT uiPiece = btGetEntryDataLength(pucEntry, &pucOldData, &uiOverall, nullptr);
    bOldLast = (pucEntry[0] & BTE_LAST) != 0;
    if (uiOverall < uiDataLen || *peAction == UPD_REPLACE_DATA_ONLY ||
        (pucEntry[0] & BTE_DATA_ONLY)) {
      bTruncate = true;
    }
    if (!bTruncate) {
      // Written over from the start; lengths and flags stay.
      if (bOldLast) {
        if (uiDataLen > uiPiece) {
          return BT_DAMAGE(pStack->ui32BlkAddr);
        }
        if ((rc = t.writableStackBlk(pStack)) != TK_OK) {
          return rc;
        }
        TKBYTE *pucNew = pStack->pucBlk + btEntryOffset(pStack->pucBlk, pStack->uiCurOffset);
        const TKBYTE *pucDst;
        btGetEntryDataLength(pucNew, &pucDst, nullptr, nullptr);
        if (uiDataLen) {
          memcpy(const_cast<TKBYTE *>(pucDst), pucData, uiDataLen);
        }
        *peAction = UPD_LEVEL_DONE;
        return TK_OK;
      }
      return replaceMultiNoTruncate(t.m_ucUpdKey, *puiKeyLen, pucData, uiDataLen, peAction);
    }
  }

  // The new entry, built as it will be stored.
  TKUINT uiNewSize = 0;
  if ((rc = btBuildEntry(uiType, ucFlags, t.m_ucUpdKey, *puiKeyLen, pucData, uiDataLen, uiOADataLen,
                         *pui32ChildAddr, static_cast<TKUINT32>(*puiCounts), t.m_pucTempBlk,
                         t.m_uiBlockSize, &uiNewSize)) != TK_OK) {
    if (rc != TK_ERR_BUFFER_OVERFLOW) {
      return rc;
    }
    // Larger than any block: it cannot go in place.
    uiNewSize = t.m_uiBlockSize;
  }
  if (uiNewSize > uiOldSize) {
    if (uiOldSize + btBytesAvail(pStack->pucBlk) < uiNewSize) {
      if (bOldLast) {
        return replaceByInsert(puiKeyLen, pucData, uiDataLen, uiOADataLen, ucFlags, pui32ChildAddr,
                               puiCounts, ppucRemaining, puiRemaining, peAction);
      }
      return replaceMultiples(t.m_ucUpdKey, *puiKeyLen, pucData, uiDataLen, ppucRemaining,
                              puiRemaining, peAction);
    }
    if ((rc = t.remove(pStack, false)) != TK_OK) {
      return rc;
    }
    if (btHeapSize(pStack->pucBlk) != btBytesAvail(pStack->pucBlk) &&
        btHeapSize(pStack->pucBlk) < uiNewSize + 2 && (rc = t.defragStack(pStack)) != TK_OK) {
      return rc;
    }
    // The entry buffer still holds the new entry (packing uses the copy
    // buffer).
    if ((rc = BT_CHECKED(btImgInsert(pStack->pucBlk, t.m_uiBlockSize, pStack->uiCurOffset,
                                     t.m_pucTempBlk, uiNewSize, t.m_pucTempDefragBlk),
                         btBlkAddr(pStack->pucBlk))) != TK_OK) {
      return rc;
    }
  } else {
    if ((rc = t.writableStackBlk(pStack)) != TK_OK ||
        (rc = BT_CHECKED(btImgReplace(pStack->pucBlk, t.m_uiBlockSize, pStack->uiCurOffset,
                                      t.m_pucTempBlk, uiNewSize),
                         btBlkAddr(pStack->pucBlk))) != TK_OK) {
      return rc;
    }
  }
  if (bLeafData && (ucFlags & BTE_FIRST)) {
    t.m_ui32PrimaryBlkAddr = pStack->ui32BlkAddr;
    t.m_uiPrimaryOffset = pStack->uiCurOffset;
  }
  if (!bOldLast) {
    *peAction = UPD_LEVEL_DONE;
    return removeRemainingEntries(t.m_ucUpdKey, *puiKeyLen);
  }

  bool bRoot = (btTreeFlags(pStack->pucBlk) & BT_FLAG_ROOT) != 0;
  if (pStack->uiLevel > 0 && !bRoot) {
    if (pStack->uiCurOffset + 1 == btKeyCount(pStack->pucBlk)) {
      if ((rc = passUpLastKey(puiKeyLen, pui32ChildAddr, puiCounts)) != TK_OK) {
        return rc;
      }
      t.m_pStack++;
      *peAction = UPD_REPLACE;
      return TK_OK;
    }
    if (t.m_bCounts && (rc = t.updateCounts(pStack)) != TK_OK) {
      return rc;
    }
  }
  *peAction = UPD_LEVEL_DONE;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Long values
// ---------------------------------------------------------------------------

template <class Tree>
RCODE BtSharedSteps<Tree>::storePartialEntry(const TKBYTE *pucKey, TKUINT uiKeyLen,
                                             const TKBYTE *pucData, TKUINT uiDataLen,
                                             TKBYTE ucFlags, TKUINT uiGivenOALen,
                                             TKUINT32 ui32ChildAddr, TKUINT uiCounts,
                                             const TKBYTE **ppucRemaining, TKUINT *puiRemaining,
                                             bool bCountsDone) {
  Tree &t = self();
  RCODE rc;
  auto *pStack = t.m_pStack;
  TKUINT uiPiece = 0;
  *ppucRemaining = nullptr;
  *puiRemaining = 0;
  if ((rc = btCalcOptimalDataLength(btBlkType(pStack->pucBlk), uiKeyLen, uiDataLen,
                                    btBytesAvail(pStack->pucBlk), &uiPiece)) != TK_OK) {
    return BT_CHECKED(rc, pStack->ui32BlkAddr);
  }
  if (btBlkType(pStack->pucBlk) != BLK_TYPE_BT_LEAF_DATA) {
    uiPiece = uiDataLen;
  }
  // A value that fits keeps the overall length it was given (a data-only
  // entry's).
  TKUINT uiOADataLen = uiGivenOALen;
  if (uiPiece < uiDataLen) {
    if (!uiPiece) {
      // Not even a piece fits: all of it stays for the driver.
      *ppucRemaining = pucData;
      *puiRemaining = uiDataLen;
      return TK_OK;
    }
    ucFlags = static_cast<TKBYTE>(ucFlags & ~BTE_LAST);
    uiOADataLen = (ucFlags & BTE_FIRST) ? uiDataLen : 0;
  }
  if (btHeapSize(pStack->pucBlk) != btBytesAvail(pStack->pucBlk) &&
      (rc = t.defragStack(pStack)) != TK_OK) {
    return rc;
  }
  if ((rc = storeEntry(pStack, pucKey, uiKeyLen, pucData, uiPiece, ucFlags, uiOADataLen,
                       ui32ChildAddr, uiCounts, nullptr)) != TK_OK) {
    return rc;
  }
  if (t.m_bCounts && !bCountsDone && !(btTreeFlags(pStack->pucBlk) & BT_FLAG_ROOT) &&
      (rc = t.updateCounts(pStack)) != TK_OK) {
    return rc;
  }
  if (uiPiece < uiDataLen) {
    *ppucRemaining = pucData + uiPiece;
    *puiRemaining = uiDataLen - uiPiece;
  }
  return TK_OK;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::copyOldValueToChain(const TKBYTE *pucKey, TKUINT uiKeyLen) {
  Tree &t = self();
  RCODE rc;
  if ((rc = t.storeDataOnlyBlocks(pucKey, uiKeyLen, true, nullptr, 0)) != TK_OK) {
    return rc;
  }
  F_BtChainGuard guard;
  for (;;) {
    const TKBYTE *pucEntry;
    if ((rc = t.stackEntry(t.m_pStack, t.m_pStack->uiCurOffset, &pucEntry)) != TK_OK) {
      return rc;
    }
    const TKBYTE *pucData;
    TKUINT uiLen = btGetEntryDataLength(pucEntry, &pucData, nullptr, nullptr);
    if ((rc = t.storeDataOnlyBlocks(pucKey, uiKeyLen, false, pucData, uiLen)) != TK_OK) {
      return rc;
    }
    if (pucEntry[0] & BTE_LAST) {
      break;
    }
    bool bLast;
    if ((rc = t.nextPieceOfValue(pucKey, uiKeyLen, &bLast, &guard)) != TK_OK) {
      return rc;
    }
  }
  // Writing starts again at the first value byte.
  typename Tree::BlockRef &chain = t.chainBlock();
  t.releaseBlk(&chain);
  t.m_ui32DOCurBlk = t.m_ui32DOFirstBlk;
  if ((rc = t.getBlk(t.m_ui32DOFirstBlk, &chain)) != TK_OK) {
    return rc;
  }
  t.m_uiDOSpaceLeft = t.m_uiBlockSize - btDataOnlyHdrSize(Tree::blkImage(chain)) - 2 - uiKeyLen;
  t.m_uiDOTotal = 0;
  // The path went along the pieces: back to the first one.
  rc = t.searchForUpdate(pucKey, uiKeyLen, MATCH_EXACT);
  return rc == TK_ERR_NOT_FOUND ? BT_DAMAGE(t.rootBlkAddr()) : rc;
}

// ---- Block checks and long values ----

// A check's finding in its record: the code, the block and the status.
inline RCODE btCheckFinding(BTREE_ERR_STRUCT *pErr, TKUINT32 ui32Type, TKUINT64 ui64BlkAddr,
                            RCODE rc) {
  pErr->ui32Type = ui32Type;
  pErr->ui64BlkAddr = ui64BlkAddr;
  return rc;
}

inline RCODE btCheckBlockDamage(BTREE_ERR_STRUCT *pErr, TKUINT32 ui32BlkAddr) {
  f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_BLOCK_DAMAGE, ui32BlkAddr);
  return btCheckFinding(pErr, BT_CHECK_BLOCK_DAMAGE, ui32BlkAddr, TK_ERR_BTREE_ERROR);
}

inline RCODE btCheckReadFailed(BTREE_ERR_STRUCT *pErr, TKUINT32 ui32BlkAddr, RCODE rc) {
  f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_READ_FAILED, ui32BlkAddr);
  return btCheckFinding(pErr, BT_CHECK_READ_FAILED, ui32BlkAddr, rc);
}

template <class Tree>
RCODE BtSharedSteps<Tree>::checkLevels(TKUINT32 ui32RootBlk, bool bCounts, BTREE_ERR_STRUCT *pErr) {
  RCODE rc = TK_OK;
  TKUINT32 ui32LevelBlk = ui32RootBlk;
  TKUINT uiLevelIndex = 0;
  while (ui32LevelBlk) {
    if (uiLevelIndex >= BT_MAX_LEVELS) {
      return btCheckBlockDamage(pErr, ui32LevelBlk);
    }
    pErr->ui64NumLevels++;
    TKUINT32 ui32Next;
    if ((rc = checkLevel(ui32LevelBlk, uiLevelIndex, pErr, &ui32Next)) != TK_OK) {
      return rc;
    }
    ui32LevelBlk = ui32Next;
    uiLevelIndex++;
  }
  return bCounts ? verifyCounts(ui32RootBlk, pErr) : TK_OK;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::verifyDOBlkChain(TKUINT32 ui32DOAddr, TKUINT uiDataLength,
                                            BTREE_ERR_STRUCT *pErr) {
  Tree &t = self();
  const TKUINT uiBlockSize = t.m_uiBlockSize;
  BTREE_LEVEL_STATS &stats = pErr->LevelStats[pErr->ui64NumLevels - 1];
  TKUINT32 ui32Addr = ui32DOAddr;
  TKUINT32 ui32Prev = 0;
  TKUINT64 ui64Total = 0;
  F_BtChainGuard guard;
  while (ui32Addr) {
    typename Tree::BlockRef ref{};
    RCODE rc;
    if (guard.visit(ui32Addr)) {
      return btCheckBlockDamage(pErr, ui32Addr);
    }
    stats.ui64DOBlkCount++;
    if ((rc = t.getBlk(ui32Addr, &ref)) != TK_OK) {
      return btCheckReadFailed(pErr, Tree::chainFindingBlk(ui32DOAddr, ui32Addr), rc);
    }
    const TKBYTE *pucBlk = Tree::blkImage(ref);
    if (btBlkType(pucBlk) != BLK_TYPE_DATA_ONLY) {
      t.releaseBlk(&ref);
      f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_DO_CHAIN, ui32DOAddr);
      return btCheckFinding(pErr, BT_CHECK_DO_BLK_TYPE, Tree::chainFindingBlk(ui32DOAddr, ui32Addr),
                            TK_ERR_BTREE_ERROR);
    }
    TKUINT uiValueBytes;
    if (btCheckDataOnlyBlk(pucBlk, uiBlockSize, !ui32Prev, &uiValueBytes, nullptr) != TK_OK ||
        btPrevBlk(pucBlk) != ui32Prev) {
      t.releaseBlk(&ref);
      return btCheckBlockDamage(pErr, ui32Addr);
    }
    stats.ui64DOBytesUsed += uiBlockSize - btBytesAvail(pucBlk);
    ui64Total += uiValueBytes;
    TKUINT32 ui32Next = btNextBlk(pucBlk);
    t.releaseBlk(&ref);
    // A chain longer than its value, or a block that adds nothing before
    // the end, is broken; stopping here also ends a chain that loops.
    if (ui64Total > uiDataLength || (!uiValueBytes && ui32Next)) {
      break;
    }
    ui32Prev = ui32Addr;
    ui32Addr = ui32Next;
  }
  if (ui64Total != uiDataLength) {
    f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_DO_CHAIN, ui32DOAddr);
    return btCheckFinding(pErr, BT_CHECK_DO_CHAIN_LEN, ui32DOAddr, TK_ERR_BTREE_ERROR);
  }
  return TK_OK;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::checkLevel(TKUINT32 ui32FirstBlk, TKUINT uiLevelIndex,
                                      BTREE_ERR_STRUCT *pErr, TKUINT32 *pui32NextLevelBlk) {
  typename Tree::BlockRef ref{};
  typename Tree::BlockRef prevRef{}; // the previous block, whose last key the next compares with
  RCODE rc = checkLevelBlocks(ui32FirstBlk, uiLevelIndex, pErr, pui32NextLevelBlk, &ref, &prevRef);
  self().releaseBlk(&ref);
  self().releaseBlk(&prevRef);
  return rc;
}

template <class Tree>
template <class Ref>
RCODE BtSharedSteps<Tree>::checkLevelBlocks(TKUINT32 ui32FirstBlk, TKUINT uiLevelIndex,
                                            BTREE_ERR_STRUCT *pErr, TKUINT32 *pui32NextLevelBlk,
                                            Ref *pRef, Ref *pPrevRef) {
  Tree &t = self();
  const TKUINT uiBlockSize = t.m_uiBlockSize;
  BTREE_LEVEL_STATS &stats = pErr->LevelStats[uiLevelIndex];
  TKUINT32 ui32Addr = ui32FirstBlk;
  TKUINT32 ui32PrevAddr = 0;
  TKUINT uiLevel = 0;
  RCODE rc;
  F_BtChainGuard guard;
  *pui32NextLevelBlk = 0;
  while (ui32Addr) {
    if (guard.visit(ui32Addr)) {
      return btCheckBlockDamage(pErr, ui32Addr);
    }
    if ((rc = t.getBlk(ui32Addr, pRef)) != TK_OK) {
      return btCheckReadFailed(pErr, ui32Addr, rc);
    }
    const TKBYTE *pucBlk = Tree::blkImage(*pRef);
    TKUINT uiKeyCount = btKeyCount(pucBlk);
    if (btCheckEntries(pucBlk, uiBlockSize) != TK_OK || btPrevBlk(pucBlk) != ui32PrevAddr ||
        !uiKeyCount || (ui32PrevAddr && btLevel(pucBlk) != uiLevel)) {
      return btCheckBlockDamage(pErr, ui32Addr);
    }
    uiLevel = btLevel(pucBlk);
    TKUINT uiType = btBlkType(pucBlk);
    TKUINT uiAvail = btBytesAvail(pucBlk);
    bool bLastBlk = !btNextBlk(pucBlk);

    pErr->ui64AvgFreeSpace =
        pErr->ui64NumBlocks * pErr->ui64AvgFreeSpace / (pErr->ui64NumBlocks + 1) +
        uiAvail / (pErr->ui64NumBlocks + 1);
    pErr->ui64NumBlocks++;
    pErr->ui64FreeSpace += uiAvail;
    stats.ui64BlkCount++;
    stats.ui64BytesUsed += uiBlockSize - uiAvail;

    const TKBYTE *pucPrevKey = nullptr;
    TKUINT uiPrevKeyLen = 0;
    if (Tree::holdsBlk(*pPrevRef)) {
      const TKBYTE *pucPrevBlk = Tree::blkImage(*pPrevRef);
      uiPrevKeyLen = btEntryKeyLength(btEntryPtr(pucPrevBlk, btKeyCount(pucPrevBlk) - 1),
                                      btBlkType(pucPrevBlk), &pucPrevKey);
    }
    for (TKUINT uiLoop = 0; uiLoop < uiKeyCount; uiLoop++) {
      const TKBYTE *pucEntry = btEntryPtr(pucBlk, uiLoop);
      const TKBYTE *pucKey;
      TKUINT uiKeyLen = btEntryKeyLength(pucEntry, uiType, &pucKey);
      if (uiType != BLK_TYPE_BT_LEAF_DATA || (pucEntry[0] & BTE_FIRST)) {
        stats.ui64FirstKeyCount++;
      }
      if (bLastBlk && uiLoop == uiKeyCount - 1) {
        if (!btIsEndMarker(pucEntry, uiType)) {
          f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_END_MARKER,
                     static_cast<unsigned>(uiLoop));
          return btCheckFinding(pErr, BT_CHECK_END_MARKER, ui32Addr, TK_ERR_BTREE_ERROR);
        }
      } else if (pucPrevKey) {
        TKINT iCmp;
        if ((rc = compareKeys(pucPrevKey, uiPrevKeyLen, pucKey, uiKeyLen, &iCmp)) != TK_OK) {
          return btCheckFinding(pErr, 0, ui32Addr, rc);
        }
        if (iCmp > 0) {
          f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_KEY_ORDER,
                     static_cast<unsigned>(uiLoop));
          return btCheckFinding(pErr, BT_CHECK_KEY_ORDER, ui32Addr, TK_ERR_BTREE_ERROR);
        }
      }
      pucPrevKey = pucKey;
      uiPrevKeyLen = uiKeyLen;
    }
    pErr->ui64NumKeys += uiKeyCount;
    stats.ui64KeyCount += uiKeyCount;

    if (uiType == BLK_TYPE_BT_LEAF_DATA) {
      for (TKUINT uiLoop = 0; uiLoop < uiKeyCount; uiLoop++) {
        const TKBYTE *pucEntry = btEntryPtr(pucBlk, uiLoop);
        if (!(pucEntry[0] & BTE_DATA_ONLY)) {
          continue;
        }
        TKBYTE ucAddr[4];
        TKUINT uiLen;
        if ((rc = btGetEntryData(pucEntry, ucAddr, sizeof(ucAddr), &uiLen)) != TK_OK ||
            uiLen != sizeof(ucAddr)) {
          f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_DO_ADDR);
          return btCheckFinding(pErr, BT_CHECK_DO_ADDR, ui32Addr,
                                rc != TK_OK ? rc : TK_ERR_BTREE_ERROR);
        }
        if (!(pucEntry[0] & BTE_OVERALL_LEN)) {
          f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_NO_OVERALL_LEN);
          return btCheckFinding(pErr, BT_CHECK_NO_OVERALL_LEN, ui32Addr, TK_ERR_BTREE_ERROR);
        }
        TKUINT uiOverall;
        btGetEntryDataLength(pucEntry, nullptr, &uiOverall, nullptr);
        if ((rc = verifyDOBlkChain(btGetU32(ucAddr), uiOverall, pErr)) != TK_OK) {
          return rc;
        }
      }
    } else if (!btIsLeafType(uiType)) {
      for (TKUINT uiLoop = 0; uiLoop < uiKeyCount; uiLoop++) {
        TKUINT32 ui32Child = btChildBlkAddr(btEntryPtr(pucBlk, uiLoop));
        typename Tree::BlockRef child{};
        if ((rc = t.getBlk(ui32Child, &child)) != TK_OK) {
          return btCheckReadFailed(pErr, ui32Child, rc);
        }
        const TKBYTE *pucChild = Tree::blkImage(child);
        bool bLevelOk = btIsTreeType(btBlkType(pucChild)) && btLevel(pucChild) + 1 == uiLevel;
        t.releaseBlk(&child);
        if (!bLevelOk) {
          return btCheckBlockDamage(pErr, ui32Child);
        }
        if (ui32PrevAddr == 0 && uiLoop == 0) {
          *pui32NextLevelBlk = ui32Child;
        }
      }
    }
    ui32PrevAddr = ui32Addr;
    ui32Addr = btNextBlk(pucBlk);
    if (ui32Addr == ui32PrevAddr) {
      return btCheckBlockDamage(pErr, ui32Addr);
    }
    t.releaseBlk(pPrevRef);
    *pPrevRef = *pRef;
    *pRef = Ref{};
  }
  return TK_OK;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::verifyCounts(TKUINT32 ui32RootBlk, BTREE_ERR_STRUCT *pErr) {
  Tree &t = self();
  TKUINT32 ui32LevelBlk = ui32RootBlk;
  for (TKUINT uiDepth = 0; ui32LevelBlk && uiDepth < BT_MAX_LEVELS; uiDepth++) {
    TKUINT32 ui32Addr = ui32LevelBlk;
    F_BtChainGuard guard;
    ui32LevelBlk = 0;
    while (ui32Addr) {
      typename Tree::BlockRef ref{};
      RCODE rc;
      if (guard.visit(ui32Addr)) {
        return btCheckBlockDamage(pErr, ui32Addr);
      }
      if ((rc = t.getTreeBlock(ui32Addr, &ref)) != TK_OK) {
        return rc == TK_ERR_BTREE_ERROR ? btCheckBlockDamage(pErr, ui32Addr)
                                        : btCheckReadFailed(pErr, ui32Addr, rc);
      }
      const TKBYTE *pucBlk = Tree::blkImage(ref);
      if (btBlkType(pucBlk) != BLK_TYPE_BT_NON_LEAF_COUNTS) {
        t.releaseBlk(&ref);
        return TK_OK;
      }
      for (TKUINT uiLoop = 0; uiLoop < btKeyCount(pucBlk); uiLoop++) {
        const TKBYTE *pucEntry;
        if (btGetCheckedEntry(pucBlk, t.m_uiBlockSize, uiLoop, &pucEntry) != TK_OK) {
          t.releaseBlk(&ref);
          return btCheckBlockDamage(pErr, ui32Addr);
        }
        TKUINT32 ui32Child = btChildBlkAddr(pucEntry);
        if (!ui32LevelBlk) {
          ui32LevelBlk = ui32Child;
        }
        typename Tree::BlockRef child{};
        if ((rc = t.getTreeBlock(ui32Child, &child)) != TK_OK) {
          t.releaseBlk(&ref);
          return rc == TK_ERR_BTREE_ERROR ? btCheckBlockDamage(pErr, ui32Child)
                                          : btCheckReadFailed(pErr, ui32Child, rc);
        }
        TKUINT uiCounted = 0;
        rc = btCountKeys(Tree::blkImage(child), t.m_uiBlockSize, &uiCounted);
        t.releaseBlk(&child);
        if (rc != TK_OK) {
          t.releaseBlk(&ref);
          return btCheckBlockDamage(pErr, ui32Child);
        }
        if (uiCounted != btEntryCount(pucEntry)) {
          f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_COUNTS,
                     static_cast<int>(btEntryCount(pucEntry)), static_cast<int>(uiCounted));
          t.releaseBlk(&ref);
          return btCheckFinding(pErr, BT_CHECK_COUNTS, ui32Child, TK_ERR_BTREE_ERROR);
        }
      }
      TKUINT32 ui32Next = btNextBlk(pucBlk);
      t.releaseBlk(&ref);
      if (ui32Next == ui32Addr) {
        return btCheckBlockDamage(pErr, ui32Addr);
      }
      ui32Addr = ui32Next;
    }
  }
  return TK_OK;
}

// A walk over the levels' links, linear in the number of blocks.
template <class Tree> RCODE BtSharedSteps<Tree>::checkLevelLinks(TKUINT32 ui32RootBlk) {
  Tree &t = self();
  RCODE rc = TK_OK;
  TKUINT32 ui32LevelFirst = ui32RootBlk;
  for (TKUINT uiDepth = 0; ui32LevelFirst; uiDepth++) {
    if (uiDepth >= BT_MAX_LEVELS) {
      return TK_ERR_BTREE_ERROR;
    }
    TKUINT32 ui32Addr = ui32LevelFirst;
    TKUINT32 ui32ExpectChild = 0;
    F_BtChainGuard guard;
    ui32LevelFirst = 0;
    while (ui32Addr) {
      typename Tree::BlockRef ref{};
      if (guard.visit(ui32Addr)) {
        return TK_ERR_BTREE_ERROR;
      }
      if ((rc = t.getTreeBlock(ui32Addr, &ref)) != TK_OK) {
        return rc;
      }
      const TKBYTE *pucBlk = Tree::blkImage(ref);
      TKUINT uiType = btBlkType(pucBlk);
      if (btIsLeafType(uiType)) {
        t.releaseBlk(&ref);
        return TK_OK;
      }
      for (TKUINT uiLoop = 0; uiLoop < btKeyCount(pucBlk) && rc == TK_OK; uiLoop++) {
        const TKBYTE *pucEntry;
        const TKBYTE *pucKey;
        if ((rc = btGetCheckedEntry(pucBlk, t.m_uiBlockSize, uiLoop, &pucEntry)) != TK_OK) {
          break;
        }
        TKUINT uiKeyLen = btEntryKeyLength(pucEntry, uiType, &pucKey);
        TKUINT32 ui32Child = btChildBlkAddr(pucEntry);
        if (!ui32LevelFirst) {
          ui32LevelFirst = ui32ExpectChild = ui32Child;
        }
        typename Tree::BlockRef child{};
        if (ui32Child != ui32ExpectChild || (rc = t.getTreeBlock(ui32Child, &child)) != TK_OK) {
          rc = rc != TK_OK ? rc : TK_ERR_BTREE_ERROR;
          break;
        }
        const TKBYTE *pucChild = Tree::blkImage(child);
        TKUINT uiChildCount = btKeyCount(pucChild);
        const TKBYTE *pucChildEntry;
        const TKBYTE *pucChildKey = nullptr;
        if (!uiChildCount || btLevel(pucChild) + 1 != btLevel(pucBlk) ||
            btGetCheckedEntry(pucChild, t.m_uiBlockSize, uiChildCount - 1, &pucChildEntry) !=
                TK_OK) {
          t.releaseBlk(&child);
          rc = TK_ERR_BTREE_ERROR;
          break;
        }
        TKUINT uiChildKeyLen = btEntryKeyLength(pucChildEntry, btBlkType(pucChild), &pucChildKey);
        if (uiChildKeyLen != uiKeyLen || (uiKeyLen && memcmp(pucChildKey, pucKey, uiKeyLen))) {
          rc = TK_ERR_BTREE_ERROR;
        }
        ui32ExpectChild = btNextBlk(pucChild);
        t.releaseBlk(&child);
      }
      ui32Addr = btNextBlk(pucBlk);
      t.releaseBlk(&ref);
      if (rc != TK_OK) {
        return rc;
      }
    }
    // The level below ends with the last block named.
    if (ui32ExpectChild) {
      return TK_ERR_BTREE_ERROR;
    }
  }
  return TK_OK;
}

// The path's entry continues the value of the key: same key, not a first
// piece. *pbLast tells whether it is the value's last piece.
inline RCODE btContinuesValue(const TKBYTE *pucBlk, TKUINT uiBlkSize, TKUINT uiIndex,
                              const TKBYTE *pucKey, TKUINT uiKeyLen, bool *pbLast) {
  const TKBYTE *pucEntry;
  RCODE rc = btGetCheckedEntry(pucBlk, uiBlkSize, uiIndex, &pucEntry);
  if (rc != TK_OK) {
    return rc;
  }
  if (btBlkType(pucBlk) != BLK_TYPE_BT_LEAF_DATA) {
    return TK_ERR_BTREE_ERROR;
  }
  const TKBYTE *pucEntryKey;
  TKUINT uiEntryKeyLen = btEntryKeyLength(pucEntry, BLK_TYPE_BT_LEAF_DATA, &pucEntryKey);
  if (uiEntryKeyLen != uiKeyLen || memcmp(pucEntryKey, pucKey, uiKeyLen) ||
      (pucEntry[0] & (BTE_FIRST | BTE_DATA_ONLY))) {
    return TK_ERR_BTREE_ERROR;
  }
  *pbLast = (pucEntry[0] & BTE_LAST) != 0;
  return TK_OK;
}

template <class Tree> inline RCODE BtSharedSteps<Tree>::holdChainBlock() {
  Tree &t = self();
  typename Tree::BlockRef &chain = t.chainBlock();
  RCODE rc;
  if (!Tree::holdsBlk(chain)) {
    if ((rc = t.getBlk(t.m_ui32DOCurBlk, &chain)) != TK_OK) {
      chain = typename Tree::BlockRef{};
      return rc;
    }
  }
  const TKBYTE *pucBlk = Tree::blkImage(chain);
  if (btBlkType(pucBlk) != BLK_TYPE_DATA_ONLY ||
      t.m_uiDOSpaceLeft > t.m_uiBlockSize - btDataOnlyHdrSize(pucBlk)) {
    return BT_DAMAGE(t.m_ui32DOCurBlk);
  }
  return t.writableBlk(&chain);
}

template <class Tree>
RCODE BtSharedSteps<Tree>::writeChainKey(const TKBYTE *pucKey, TKUINT uiKeyLen) {
  Tree &t = self();
  if (t.m_uiDOSpaceLeft < 2 + uiKeyLen) {
    return BT_DAMAGE(t.m_ui32DOCurBlk);
  }
  TKBYTE *pucBlk = Tree::blkImage(t.chainBlock());
  TKUINT uiHdr = btDataOnlyHdrSize(pucBlk);
  btSetU16(pucBlk + uiHdr, uiKeyLen);
  memcpy(pucBlk + uiHdr + 2, pucKey, uiKeyLen);
  t.m_uiDOSpaceLeft -= 2 + uiKeyLen;
  btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, t.m_uiDOSpaceLeft);
  return TK_OK;
}

template <class Tree> template <class Ref> void BtSharedSteps<Tree>::continueChainIn(Ref *pNext) {
  Tree &t = self();
  Ref &chain = t.chainBlock();
  t.releaseBlk(&chain);
  chain = *pNext;
  *pNext = Ref{};
  t.m_ui32DOCurBlk = Tree::blkAddr(chain);
  t.m_uiDOSpaceLeft = t.m_uiBlockSize - btDataOnlyHdrSize(Tree::blkImage(chain));
}

template <class Tree>
TKBYTE *BtSharedSteps<Tree>::copyIntoChainBlock(const TKBYTE **ppucData, TKUINT *puiDataLen) {
  Tree &t = self();
  TKBYTE *pucBlk = Tree::blkImage(t.chainBlock());
  const TKUINT uiCopy = *puiDataLen < t.m_uiDOSpaceLeft ? *puiDataLen : t.m_uiDOSpaceLeft;
  memcpy(pucBlk + t.m_uiBlockSize - t.m_uiDOSpaceLeft, *ppucData, uiCopy);
  t.m_uiDOSpaceLeft -= uiCopy;
  t.m_uiDOTotal += uiCopy;
  *ppucData += uiCopy;
  *puiDataLen -= uiCopy;
  return pucBlk;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::storeDataOnlyBlocks(const TKBYTE *pucKey, TKUINT uiKeyLen, bool bFirst,
                                               const TKBYTE *pucData, TKUINT uiDataLen) {
  Tree &t = self();
  RCODE rc;
  if ((rc = holdChainBlock()) != TK_OK) {
    return rc;
  }
  if (bFirst && (rc = writeChainKey(pucKey, uiKeyLen)) != TK_OK) {
    return rc;
  }
  while (uiDataLen) {
    if ((rc = holdChainBlock()) != TK_OK) {
      return rc;
    }
    TKBYTE *pucBlk = copyIntoChainBlock(&pucData, &uiDataLen);
    btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, t.m_uiDOSpaceLeft);
    if (uiDataLen && !t.m_uiDOSpaceLeft) {
      // Full: the chain goes on in a new block.
      typename Tree::BlockRef fresh{};
      if ((rc = t.newDataOnlyBlock(t.m_ui32DOCurBlk, &fresh)) != TK_OK) {
        return rc;
      }
      btSetU32(pucBlk + BLK_NEXT_OFFSET, Tree::blkAddr(fresh));
      continueChainIn(&fresh);
    }
  }
  return TK_OK;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::replaceDataOnlyBlocks(const TKBYTE *pucKey, TKUINT uiKeyLen,
                                                 bool bWriteKey, const TKBYTE *pucData,
                                                 TKUINT uiDataLen, bool bLast, bool bTruncate) {
  Tree &t = self();
  RCODE rc;
  if ((rc = holdChainBlock()) != TK_OK) {
    return rc;
  }
  if (bWriteKey && (rc = writeChainKey(pucKey, uiKeyLen)) != TK_OK) {
    return rc;
  }
  while (uiDataLen) {
    if ((rc = holdChainBlock()) != TK_OK) {
      return rc;
    }
    TKBYTE *pucBlk = copyIntoChainBlock(&pucData, &uiDataLen);
    // Without truncation the used part of a block only grows.
    if (bTruncate || t.m_uiDOSpaceLeft < btBytesAvail(pucBlk)) {
      btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, t.m_uiDOSpaceLeft);
    }
    if (uiDataLen && !t.m_uiDOSpaceLeft) {
      TKUINT32 ui32Next = btNextBlk(pucBlk);
      typename Tree::BlockRef next{};
      if (ui32Next) {
        // The old chain's next block, made writable when writing reaches
        // it; it must be a data-only block naming this one back.
        if (ui32Next == t.m_ui32DOCurBlk || (rc = t.getBlk(ui32Next, &next)) != TK_OK) {
          return rc != TK_OK ? rc : BT_DAMAGE(ui32Next);
        }
        if (btBlkType(Tree::blkImage(next)) != BLK_TYPE_DATA_ONLY ||
            btPrevBlk(Tree::blkImage(next)) != t.m_ui32DOCurBlk) {
          t.releaseBlk(&next);
          return BT_DAMAGE(ui32Next);
        }
      } else {
        if ((rc = t.newDataOnlyBlock(t.m_ui32DOCurBlk, &next)) != TK_OK) {
          return rc;
        }
        btSetU32(pucBlk + BLK_NEXT_OFFSET, Tree::blkAddr(next));
      }
      continueChainIn(&next);
    }
  }
  if (bLast && bTruncate) {
    // The value ends here: the rest of the old chain goes.
    if ((rc = holdChainBlock()) != TK_OK) {
      return rc;
    }
    TKBYTE *pucBlk = Tree::blkImage(t.chainBlock());
    btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, t.m_uiDOSpaceLeft);
    TKUINT32 ui32Rest = btNextBlk(pucBlk);
    btSetU32(pucBlk + BLK_NEXT_OFFSET, 0);
    if (ui32Rest && (rc = t.removeDOBlocks(ui32Rest)) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::splitBlock(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                                      TKUINT uiDataLen, TKBYTE ucFlags, TKUINT uiOADataLen,
                                      TKUINT32 ui32ChildAddr, TKUINT uiCounts,
                                      const TKBYTE **ppucRemaining, TKUINT *puiRemaining,
                                      bool *pbNewBlock) {
  Tree &t = self();
  RCODE rc;
  *pbNewBlock = false;
  if (btTreeFlags(t.m_pStack->pucBlk) & BT_FLAG_ROOT) {
    if ((rc = t.createNewLevel()) != TK_OK) {
      return rc;
    }
  }
  auto *pStack = t.m_pStack;
  if (pStack->uiLevel == 0 && !btKeyCount(pStack->pucBlk)) {
    return storePartialEntry(pucKey, uiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                             ui32ChildAddr, uiCounts, ppucRemaining, puiRemaining, false);
  }
  typename Tree::BlockRef fresh{};
  if ((rc = t.newTreeBlock(pStack->pucBlk, &fresh)) != TK_OK) {
    return rc;
  }
  *pbNewBlock = true;
  t.noteStatistic(false);
  rc = splitInto(&fresh, pucKey, uiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen, ui32ChildAddr,
                 uiCounts, ppucRemaining, puiRemaining);
  t.releaseBlk(&fresh);
  return rc;
}

template <class Tree>
template <class Ref>
RCODE BtSharedSteps<Tree>::splitInto(Ref *pNew, const TKBYTE *pucKey, TKUINT uiKeyLen,
                                     const TKBYTE *pucData, TKUINT uiDataLen, TKBYTE ucFlags,
                                     TKUINT uiOADataLen, TKUINT32 ui32ChildAddr, TKUINT uiCounts,
                                     const TKBYTE **ppucRemaining, TKUINT *puiRemaining) {
  Tree &t = self();
  RCODE rc;
  auto *pStack = t.m_pStack;
  const bool bLeaf = pStack->uiLevel == 0;
  const TKUINT32 ui32New = Tree::blkAddr(*pNew);
  bool bSaved = false;
  bool bToNew = true;
  if ((rc = t.writableStackBlk(pStack)) != TK_OK) {
    return rc;
  }
  TKUINT32 ui32Prev = btPrevBlk(pStack->pucBlk);
  if (ui32Prev) {
    Ref prev{};
    if ((rc = getNeighbourBlock(pStack, ui32Prev, true, &prev)) != TK_OK) {
      return rc;
    }
    if ((rc = t.writableBlk(&prev)) != TK_OK) {
      t.releaseBlk(&prev);
      return rc;
    }
    btSetU32(Tree::blkImage(prev) + BLK_NEXT_OFFSET, ui32New);
    t.releaseBlk(&prev);
  }
  btSetU32(Tree::blkImage(*pNew) + BLK_PREV_OFFSET, ui32Prev);
  btSetU32(Tree::blkImage(*pNew) + BLK_NEXT_OFFSET, pStack->ui32BlkAddr);
  btSetU32(pStack->pucBlk + BLK_PREV_OFFSET, ui32New);
  if (pStack->uiCurOffset > 0) {
    Ref cur = t.lendStackBlk(pStack);
    rc = moveToPrev(0, pStack->uiCurOffset - 1, &cur, pNew);
    t.returnStackBlk(pStack, &cur);
    if (rc != TK_OK) {
      return rc;
    }
    pStack->uiCurOffset = 0;
    if (!btKeyCount(pStack->pucBlk)) {
      // The new entry will be the block's only and last one.
      if ((rc = t.saveReplaceInfo(pucKey, uiKeyLen)) != TK_OK) {
        return rc;
      }
      bSaved = true;
    }
  }

  if (!bLeaf || btKeyCount(pStack->pucBlk)) {
    TKUINT uiEntrySize;
    bool bHaveRoom;
    bool bDefrag;
    if ((rc = BT_CHECKED(btCalcNewEntrySize(pStack->pucBlk, t.m_uiBlockSize, uiKeyLen, uiDataLen,
                                            &uiEntrySize, &bHaveRoom, &bDefrag),
                         btBlkAddr(pStack->pucBlk))) != TK_OK) {
      return rc;
    }
    if (bHaveRoom) {
      bool bLast = false;
      if (bDefrag && (rc = t.defragStack(pStack)) != TK_OK) {
        return rc;
      }
      if ((rc = storeEntry(pStack, pucKey, uiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                           ui32ChildAddr, uiCounts, &bLast)) != TK_OK) {
        return rc;
      }
      if (bLast && !bSaved && (rc = t.saveReplaceInfo(pucKey, uiKeyLen)) != TK_OK) {
        return rc;
      }
    } else if (btBytesAvail(Tree::blkImage(*pNew)) >= uiEntrySize) {
      bToNew = false;
      if ((rc = t.updateCounts(pStack)) != TK_OK) {
        return rc;
      }
      t.takeStackBlk(pStack, pNew);
      pStack->uiCurOffset = btKeyCount(pStack->pucBlk);
      if ((rc = storeEntry(pStack, pucKey, uiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                           ui32ChildAddr, uiCounts, nullptr)) != TK_OK) {
        return rc;
      }
    } else {
      TKUINT uiMinSize;
      bool bRoom2;
      bool bDefrag2;
      if ((rc = BT_CHECKED(btCalcNewEntrySize(pStack->pucBlk, t.m_uiBlockSize, uiKeyLen, 1,
                                              &uiMinSize, &bRoom2, &bDefrag2),
                           btBlkAddr(pStack->pucBlk))) != TK_OK) {
        return rc;
      }
      if (btBytesAvail(Tree::blkImage(*pNew)) < uiMinSize) {
        if (btBytesAvail(pStack->pucBlk) >= uiMinSize) {
          if ((rc = storePartialEntry(pucKey, uiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                                      ui32ChildAddr, uiCounts, ppucRemaining, puiRemaining,
                                      true)) != TK_OK) {
            return rc;
          }
        } else {
          *ppucRemaining = pucData;
          *puiRemaining = uiDataLen;
        }
      } else {
        bToNew = false;
        if ((rc = t.updateCounts(pStack)) != TK_OK) {
          return rc;
        }
        t.takeStackBlk(pStack, pNew);
        pStack->uiCurOffset = btKeyCount(pStack->pucBlk);
        if ((rc = storePartialEntry(pucKey, uiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                                    ui32ChildAddr, uiCounts, ppucRemaining, puiRemaining, true)) !=
            TK_OK) {
          return rc;
        }
      }
    }
  } else if ((rc = storePartialEntry(pucKey, uiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                                     ui32ChildAddr, uiCounts, ppucRemaining, puiRemaining, true)) !=
             TK_OK) {
    return rc;
  }

  if (bToNew) {
    if ((rc = t.updateCounts(pStack)) != TK_OK) {
      return rc;
    }
    t.takeStackBlk(pStack, pNew);
  }
  if (!btKeyCount(pStack->pucBlk)) {
    return BT_DAMAGE(pStack->ui32BlkAddr);
  }
  pStack->uiCurOffset = btKeyCount(pStack->pucBlk) - 1;
  return TK_OK;
}

#endif // UMBO_BTREE_BTSTEPS_H
