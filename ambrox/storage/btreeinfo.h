// The B-tree statistics collector behind IF_BTreeInfo (ambrox.h): it walks
// every block of a collection's or an index's tree, level by level, and adds
// up how the blocks are used.
//
// The walk trusts no block: each must be a B-tree block of the tree's
// logical file at the level expected (data-only blocks of type 6 in a
// chain), each neighbour must name the block just left, and no walk visits
// more blocks than the database has. Damage found is logged once where it
// is found (the block, the logical file, the source place: BT_DB_DAMAGE)
// and ends the collection with TK_ERR_BTREE_ERROR.
//
// Threading: one thread at a time, as the interface says.
#ifndef AMBROX_STORAGE_BTREEINFO_H
#define AMBROX_STORAGE_BTREEINFO_H

#include "ambrox/storage/block.h"
#include "ambrox/storage/database.h"
#include "umbo/btree/btformat.h"

// One collected tree.
struct BTREE_INFO {
  TKUINT64 ui64LfNum;
  char *pszLfName; // in the collector's name pool
  TKUINT64 ui64NumLevels;
  AMBX_BTREE_LEVEL_INFO levelInfo[BT_MAX_LEVELS]; // index 0: the leaves
};

// Growth of the record arrays.
inline constexpr TKUINT BTREE_INFO_ARRAY_GROWTH = 5;

// Receives the first address of a data-only chain that an entry names; a
// status other than 0 stops the block's walk with it.
typedef RCODE (*AMBX_DO_CHAIN_FN)(void *pvArg, TKUINT32 ui32FirstAddr);

// Adds one B-tree block image, whose header passed btCheckBlkHdr, to a
// level's record: the block's own counts, and each entry's by the block's
// type; for an index tree (bIndex) the split of each key into
// uiKeyComponents length-prefixed components and the rest. Each data-only
// chain an entry names goes to pfnChain (may be null) with pvChainArg.
// TK_ERR_BTREE_ERROR: an entry outside the block, or a key component
// longer than what is left of its key (not logged: the image alone names no
// database); pfnChain's status. The counts added before a failure stay.
// Reads nothing outside the image.
RCODE ambBTreeInfoAddBlock(const TKBYTE *pucBlk, TKUINT uiBlockSize, bool bIndex,
                           TKUINT uiKeyComponents, AMBX_BTREE_LEVEL_INFO *pLevel,
                           AMBX_DO_CHAIN_FN pfnChain, void *pvChainArg);

struct AMB_LFILE_ENTRY;

class F_BTreeInfo : public IF_BTreeInfo, public F_OSBase {
public:
  F_BTreeInfo();
  // Frees both record arrays and the name pool.
  ~F_BTreeInfo() override;

  TKINT AddRef() override { return F_OSBase::AddRef(); }
  TKINT Release() override { return F_OSBase::Release(); }
  TKINT getRefCount() override { return F_OSBase::getRefCount(); }

  void clearBTreeInfo() override;
  RCODE collectIndexInfo(IF_Db *pDb, TKUINT uiIndexNum, IF_BTreeInfoStatus *pStatus) override;
  RCODE collectCollectionInfo(IF_Db *pDb, TKUINT uiCollectionNum,
                              IF_BTreeInfoStatus *pStatus) override;
  TKUINT getNumIndexes() override { return m_indexes.uiCount; }
  TKUINT getNumCollections() override { return m_collections.uiCount; }
  bool getIndexInfo(TKUINT uiNthIndex, TKUINT *puiIndexNum, const char **ppszIndexName,
                    TKUINT *puiNumLevels) override;
  bool getCollectionInfo(TKUINT uiNthCollection, TKUINT *puiCollectionNum,
                         const char **ppszCollectionName, TKUINT *puiNumLevels) override;
  bool getIndexLevelInfo(TKUINT uiNthIndex, TKUINT uiBTreeLevel,
                         AMBX_BTREE_LEVEL_INFO *pLevelInfo) override;
  bool getCollectionLevelInfo(TKUINT uiNthCollection, TKUINT uiBTreeLevel,
                              AMBX_BTREE_LEVEL_INFO *pLevelInfo) override;

private:
  // The records of one kind.
  struct InfoArray {
    BTREE_INFO *pInfo = nullptr;
    TKUINT uiCapacity = 0;
    TKUINT uiCount = 0;
  };

  InfoArray &records(bool bCollection) { return bCollection ? m_collections : m_indexes; }
  bool getInfo(bool bCollection, TKUINT uiNth, TKUINT *puiLfNum, const char **ppszName,
               TKUINT *puiNumLevels);
  bool getLevelInfo(bool bCollection, TKUINT uiNth, TKUINT uiLevel,
                    AMBX_BTREE_LEVEL_INFO *pLevelInfo);
  RCODE collect(IF_Db *pIfDb, bool bCollection, TKUINT uiLfNum, IF_BTreeInfoStatus *pStatus);
  RCODE collectOne(F_StorageDb *pDb, bool bCollection, TKUINT uiLfNum);
  RCODE collectBTreeInfo(F_StorageDb *pDb, const AMB_LFILE_ENTRY &entry, BTREE_INFO *pInfo);
  // Reads a block that must be a B-tree block of the tree at uiLevel.
  RCODE getTreeBlock(F_StorageDb *pDb, LFILE *pLFile, TKUINT32 ui32Addr, TKUINT uiLevel,
                     F_CachedBlock **ppSCache);
  static RCODE chainOfEntry(void *pvArg, TKUINT32 ui32FirstAddr);
  RCODE collectBlock(F_StorageDb *pDb, LFILE *pLFile, TKUINT uiKeyComponents, const TKBYTE *pucBlk,
                     AMBX_BTREE_LEVEL_INFO *pLevel);
  RCODE collectDataOnlyChain(F_StorageDb *pDb, LFILE *pLFile, TKUINT32 ui32Addr,
                             AMBX_BTREE_LEVEL_INFO *pLevel);
  RCODE setName(F_StorageDb *pDb, bool bCollection, TKUINT uiLfNum, BTREE_INFO *pInfo);
  RCODE reportProgress();
  // Blocks the database has: no walk may visit more.
  TKUINT64 blockLimit(F_StorageDb *pDb) const;

  InfoArray m_indexes;
  InfoArray m_collections;
  F_Pool m_namePool;
  IF_BTreeInfoStatus *m_pStatus = nullptr;
  TKUINT m_uiBlockSize = 0;
  // Progress of the tree being collected.
  TKUINT64 m_ui64CurrLfNum = 0;
  bool m_bCurrLfIsCollection = false;
  const char *m_pszCurrLfName = nullptr;
  TKUINT m_uiCurrLevel = 0;
  TKUINT64 m_ui64CurrLfBlockCount = 0;
  TKUINT64 m_ui64CurrLevelBlockCount = 0;
  TKUINT64 m_ui64TotalBlockCount = 0;
};

#endif // AMBROX_STORAGE_BTREEINFO_H
