// The query's cursors and the search keys they walk between.
//
// FSCollectionCursor walks the nodes of one collection in node-id order
// between two node ids (both included), straight over the collection's
// B-tree, whose keys are node ids in collation-number form. In
// documents-only mode it yields only document roots (a DOCUMENT_NODE or
// ELEMENT_NODE whose node id is its document id).
//
// FSIndexCursor walks the keys of one index between a from key and an until
// key that ambBuildFromAndUntilKeys makes of a path predicate, forward or
// backward, and hands each key out as a data vector (components, document
// and node ids, data components). Keys are ordered by ixKeyCompare.
//
// Both cursors belong to a query (PathPred holds them) and are used by one
// thread with one handle at a time; they take no locks. Before every read
// they bring the handle's trees up to date with its own transaction: dirty
// nodes are flushed (collection cursor), pending key references applied
// (index cursor). Their B-tree object comes from the process-wide pool on
// first use, stays open while the handle and its transaction type stay the
// same, and goes back to the pool with the cursor.
//
// Walk statuses: TK_ERR_EOF (0xC002) and TK_ERR_BOF (0xC001) end a walk in
// one direction; the end stays set, so a further step the same way gives
// the same status, and a step the other way starts again from the last or
// first entry. Any failure of a first/last/next/prev call forgets the
// current position. A damaged tree or document list that would take a
// walk back to where it has been ends it with TK_ERR_DATA_ERROR (0xC022),
// logged with the node (see the walk calls of each cursor).
//
// Counts (setupRange, setupKeys): the first is the B-tree's key count
// between the first and the last entry of the range, the second its count
// of blocks between them, and the flag says the numbers were estimated from
// block fill rather than counted (trees with counts, and ranges whose ends
// lie in one leaf or in neighbouring leaves, are counted exactly). An empty
// range gives 0 and 0 with success.
#ifndef AMBROX_QUERY_CURSORS_H
#define AMBROX_QUERY_CURSORS_H

#include "ambrox/ambrox.h"
#include "ambrox/query/datavector.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/query/ixkey.h"
#include "ambrox/query/query.h"
#include "umbo/base/walkguard.h"

class F_IndexDb;
class F_Btree;
struct LFILE;
struct F_COLLECTION;

// ---------------------------------------------------------------------------
// Search keys
// ---------------------------------------------------------------------------

// Most bytes of the one component a search key takes from a predicate (a
// key of 2 + this many bytes fills a 1024-byte key buffer), and the length
// below which inclusion markers still go in.
inline constexpr TKUINT KY_SEARCH_COMPONENT_MAX = 1022;

// The two search keys of index pIxd for predicate pPred (null: any value)
// into 1024-byte buffers, their lengths, and the query's two flags:
// *pbCanCompareOnKey (key-usable) when the predicate can be tested on the
// bytes of a key found, *pbDoNodeMatch (node-check) its opposite.
//
// Only the first key component comes from the predicate; later ones are
// open (0xFFE in the from key, 0xFFF in the until key). A bound whose
// collated bytes were cut short carries 0x9000 in its word and its full
// value in component (key component number - 1) of its side's vector.
// A number range that no value can satisfy (above UINT64_MAX, below
// INT64_MIN) gives a from key above every key and an until key below every
// key.
//
// Statuses (the keys are then undefined): DB_ERR_BAD_QUERY_OPERATOR (0xD141)
// for an operator or value kind that cannot bound the component;
// TK_ERR_SYNTAX (0xC045) for a pattern that ends in a lone backslash;
// TK_ERR_BUFFER_OVERFLOW when a bound does not fit; the number forms', the
// memory stream's (TK_ERR_MEM), the collation's and the vectors' statuses.
RCODE ambBuildFromAndUntilKeys(IXD *pIxd, PathPred *pPred, F_DataVector *pFromSearchKey,
                               TKBYTE *pucFromKey, TKUINT *puiFromKeyLen,
                               F_DataVector *pUntilSearchKey, TKBYTE *pucUntilKey,
                               TKUINT *puiUntilKeyLen, bool *pbDoNodeMatch,
                               bool *pbCanCompareOnKey);

// The byte offset of the first unescaped '*' in the NUL-terminated UTF-8
// text (-1 when none) into *piWildcardPos. A backslash takes the next
// character literally. *puiCompareRules loses COMPARE_IGNORE_LEADING_SPACE
// once a character other than a blank has been read. TK_ERR_SYNTAX for a
// backslash at the very end; TK_ERR_BAD_UTF8.
RCODE ambUTF8FindWildcard(const TKBYTE *pucText, TKINT *piWildcardPos, TKUINT *puiCompareRules);

// The characters of uiLen bytes of UTF-8 text as the compare rules count
// them, at most uiMaxCount, into *puiCount: dropped characters do not
// count; a run of blanks counts as one under COMPARE_COMPRESS_WHITESPACE
// and as its length otherwise, and only when another character follows it
// (or, at the end, unless COMPARE_IGNORE_TRAILING_SPACE); a backslash and
// the character it takes literally count as one. *puiCompareRules loses
// COMPARE_IGNORE_LEADING_SPACE after the first character that is not a
// blank. TK_ERR_BAD_UTF8.
RCODE ambCountCharacters(const TKBYTE *pucText, TKUINT uiLen, TKUINT uiMaxCount,
                         TKUINT *puiCompareRules, TKUINT *puiCount);

// Appends the inclusion marker after an inclusive bound's component pIcd at
// pucKey (uiRoom bytes left there): the next key component's word (0xFFE
// for a from key, 0xFFF for an until key) when there is one and more than
// one byte of room; for the last key component one 0xFF byte in an until
// key (a tail after every real id tail) and nothing in a from key.
// Returns the bytes written.
TKUINT kyAddInclComponent(ICD *pIcd, TKBYTE *pucKey, bool bFromKey, TKUINT uiRoom);

// Replace the case bytes (uiCaseLen, markers included) at the end of a
// collated text of *puiKeyLen bytes by one bound byte, after one kept byte
// in an Asian language. From keys: 4 for an inclusive ascending bound, 6
// for an inclusive descending one; until keys: 6 and 4; an exclusive bound
// takes the other byte. The text never grows by more than one byte.
void setFromCaseByte(TKBYTE *pucKey, TKUINT *puiKeyLen, TKUINT uiCaseLen, bool bIsAsian,
                     bool bAscending, bool bExclusive);
void setUntilCaseByte(TKBYTE *pucKey, TKUINT *puiKeyLen, TKUINT uiCaseLen, bool bIsAsian,
                      bool bAscending, bool bExclusive);

// ---------------------------------------------------------------------------
// Collection cursor
// ---------------------------------------------------------------------------

class FSCollectionCursor : public F_Object {
public:
  FSCollectionCursor();
  // Closes the B-tree and gives it back to the pool.
  ~FSCollectionCursor() override;
  FSCollectionCursor(const FSCollectionCursor &) = delete;
  FSCollectionCursor &operator=(const FSCollectionCursor &) = delete;

  // Sets the range [ui64FromId, ui64UntilId] of collection uiCollection
  // (bDocumentIds: document roots only). With neither count output it
  // touches no B-tree. With one, every given output is set (0 for an empty
  // range, or a range whose first node is at or above the until id) and
  // the cursor is left before its first node with that node already found,
  // so that the next firstNode needs no search. The dictionary's status
  // (DB_ERR_BAD_COLLECTION); the B-tree's and the pool's.
  RCODE setupRange(F_IndexDb *pDb, TKUINT uiCollection, bool bDocumentIds, TKUINT64 ui64FromId,
                   TKUINT64 ui64UntilId, TKUINT *puiKeyCount, TKUINT *puiSecondCount,
                   bool *pbTotalEstimated);

  // Walk calls. ppNode (may be null) receives the node, replacing (and
  // releasing) the one passed in; pui64NodeId (may be null) its id.
  // TK_ERR_EOF / TK_ERR_BOF at the ends; TK_ERR_DATA_ERROR (0xC022) for a
  // step that finds no id beyond the current one the way it goes, and in
  // documents-only mode for a key whose node is missing or a document list
  // that leads back to a document the walk has passed (one walk runs from
  // a first or last call over the steps that continue it, and starts again
  // when it turns or the handle's transaction or blocks changed); the node
  // reads', the B-tree's, the dictionary's and the flush's statuses.
  RCODE firstNode(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT64 *pui64NodeId);
  RCODE lastNode(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT64 *pui64NodeId);
  RCODE nextNode(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT64 *pui64NodeId);
  RCODE prevNode(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT64 *pui64NodeId);
  RCODE currentNode(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT64 *pui64NodeId);

  // Takes the collection entry of the handle's dictionary and the handle's
  // transaction id and block-change count; a changed entry closes the
  // B-tree. The dictionary's status.
  RCODE resetTransaction(F_IndexDb *pDb);
  // Opens the own B-tree for the handle (nothing when open for it and its
  // transaction type). The pool's and btOpen's statuses.
  RCODE openBTree(F_IndexDb *pDb);
  void closeBTree();
  // The node id at or after (bForward) or at or before ui64NodeId into
  // *pui64FoundNodeId, in pBTree or (null) the own B-tree, which a failure
  // closes. In documents-only mode the first document root that way within
  // the range.
  RCODE setNodePosition(F_IndexDb *pDb, bool bForward, TKUINT64 ui64NodeId,
                        TKUINT64 *pui64FoundNodeId, F_Btree *pBTree = nullptr);
  // TK_ERR_EOF (at-EOF set) when the current id is past the until id going
  // forward, TK_ERR_BOF (at-BOF set) when it is before the from id going
  // backward.
  RCODE checkIfNodeInRange(bool bForward);
  // Hands out the current id and, when ppNode is given, the node.
  RCODE populateNode(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT64 *pui64NodeId);
  // Back to the state of a new cursor (B-tree closed, range forgotten).
  void resetCursor();

  // Read access for tests and the plans.
  bool atBOF() const { return m_bAtBOF; }
  bool atEOF() const { return m_bAtEOF; }
  TKUINT64 currentId() const { return m_ui64CurrNodeId; }
  bool btreeOpen() const { return m_bTreeOpen; }
  F_IndexDb *btreeDb() const { return m_pDb; }

private:
  RCODE synchronise(F_IndexDb *pDb);
  RCODE stepFromDocument(F_IndexDb *pDb, bool bForward, bool *pbDone);
  RCODE btreeStep(F_IndexDb *pDb, bool bForward);
  RCODE finishWalk(RCODE rc);

  TKUINT64 m_ui64CurrTransId;
  TKUINT m_uiBlkChangeCnt;
  TKUINT m_uiCollection;
  F_COLLECTION *m_pCollection;
  bool m_bDocumentIds;
  LFILE *m_pLFile;
  F_IndexDb *m_pDb;
  eDbTransType m_eTransType;
  TKUINT64 m_ui64FromNodeId;
  TKUINT64 m_ui64UntilNodeId;
  bool m_bAtBOF;
  bool m_bAtEOF;
  TKUINT64 m_ui64CurrNodeId;
  F_Btree *m_pBTree;
  bool m_bTreeOpen;
  // Documents-only mode: the steps along the document list.
  F_WalkGuard<TKUINT64> m_documentWalk;
  bool m_bDocumentWalkForward = true;
};

// ---------------------------------------------------------------------------
// Index cursor
// ---------------------------------------------------------------------------

// One key: its bytes and length (0 = no key).
struct KeyPosition {
  TKBYTE ucKey[MAX_KEY_BUF_SIZE];
  TKUINT uiKeyLen;
};

// Order of the duplicate set's 8-byte node ids: -1, 0 or 1.
int nodeIdCompFn(const void *pvData1, const void *pvData2, void *pvUserValue);

class FSIndexCursor : public F_Object {
public:
  FSIndexCursor();
  // Closes the B-tree, frees the data buffer, gives the B-tree back to the
  // pool and releases the duplicate set.
  ~FSIndexCursor() override;
  FSIndexCursor(const FSIndexCursor &) = delete;
  FSIndexCursor &operator=(const FSIndexCursor &) = delete;

  // Builds the search keys of pIxd for pPred (null: the whole index) and
  // reports the query's two flags. With a count output (puiKeyCount or
  // puiSecondCount) it counts the keys of the range and leaves the cursor
  // before the first key with that key already found; without one it
  // touches no B-tree. The search keys' statuses; the synchronisation's,
  // the dictionary's (DB_ERR_BAD_INDEX, DB_ERR_INDEX_OFFLINE), the pool's
  // and the B-tree's; the comparer's (TK_ERR_BTREE_ERROR for a damaged key).
  RCODE setupKeys(F_IndexDb *pDb, IXD *pIxd, PathPred *pPred, bool *pbDoNodeMatch,
                  bool *pbCanCompareOnKey, TKUINT *puiKeyCount, TKUINT *puiSecondCount,
                  bool *pbTotalEstimated);

  // Walk calls: the key goes into pKey (reset first). With bDistinct,
  // nextKey and prevKey pass over keys whose components equal the current
  // key's. When the index has two or more key components or a data
  // component, a node (component 0's node id) is handed out once per
  // direction of walk. TK_ERR_EOF / TK_ERR_BOF at the ends; TK_ERR_MEM;
  // TK_ERR_DATA_ERROR (logged with the block) when a step that had to
  // search the tree again (its transaction or blocks changed since the
  // last step) finds a key that does not lie beyond the current one (keys
  // out of order, which would take the walk back); the synchronisation's,
  // the B-tree's, the comparer's, the vector's and the duplicate set's
  // statuses.
  RCODE firstKey(F_IndexDb *pDb, F_DataVector *pKey);
  RCODE lastKey(F_IndexDb *pDb, F_DataVector *pKey);
  RCODE nextKey(F_IndexDb *pDb, F_DataVector *pKey, bool bDistinct);
  RCODE prevKey(F_IndexDb *pDb, F_DataVector *pKey, bool bDistinct);
  RCODE currentKey(F_IndexDb *pDb, F_DataVector *pKey);

  // Locates pucSearchKey (uiSearchKeyLen bytes; pSearchKey its vector or
  // null) into pResult: forward the first key above it (bExclusive) or not
  // below it; backward the last key below it (bExclusive) or not above it.
  // With bGetKeyData the key's data is read into the data buffer and its
  // length handed out. pBTree null: the own B-tree, closed on failure.
  // *pui32BlkAddr (may be null): the block of the key found.
  RCODE setKeyPosition(F_IndexDb *pDb, bool bForward, bool bExclusive, F_DataVector *pSearchKey,
                       const TKBYTE *pucSearchKey, TKUINT uiSearchKeyLen, KeyPosition *pResult,
                       bool bGetKeyData, TKUINT *puiDataLen, F_Btree *pBTree = nullptr,
                       TKUINT32 *pui32BlkAddr = nullptr);
  RCODE checkIfKeyInRange(bool bForward);
  RCODE populateKey(F_DataVector *pKey);
  RCODE getKeyData(F_Btree *pBTree, TKUINT uiDataLen);
  RCODE allocDupCheckSet();
  RCODE checkIfDup(TKUINT64 ui64NodeId, bool *pbDup);
  RCODE resetTransaction(F_IndexDb *pDb);
  RCODE openBTree(F_IndexDb *pDb);
  void closeBTree();
  void resetCursor();

  // Read access for tests and the plans.
  bool atBOF() const { return m_bAtBOF; }
  bool atEOF() const { return m_bAtEOF; }
  bool btreeOpen() const { return m_bTreeOpen; }
  bool dupCheckOn() const { return m_bElimDups; }
  const KeyPosition &fromKey() const { return m_fromKey; }
  const KeyPosition &untilKey() const { return m_untilKey; }
  const KeyPosition &currKey() const { return m_curKey; }
  TKUINT dataBufSize() const { return m_uiDataBufSize; }
  F_DataVector *fromVector() { return &m_fromExtKey; }
  F_DataVector *untilVector() { return &m_untilExtKey; }

private:
  RCODE synchronise(F_IndexDb *pDb);
  RCODE walkFailed(RCODE rc);
  RCODE finishFirstOrLast(F_DataVector *pKey, bool bForward);
  RCODE stepKey(F_IndexDb *pDb, F_DataVector *pKey, bool bDistinct, bool bForward);
  RCODE researchStep(F_IndexDb *pDb, bool bForward, TKUINT *puiDataLen);
  // Compares two keys without ids, with pVector as the search vector.
  RCODE compareNoIds(F_DataVector *pVector, const TKBYTE *pucKey1, TKUINT uiKeyLen1,
                     const TKBYTE *pucKey2, TKUINT uiKeyLen2, TKINT *piCmp);

  TKUINT64 m_ui64CurrTransId;
  TKUINT m_uiBlkChangeCnt;
  TKUINT m_uiIndexNum;
  LFILE *m_pLFile;
  IXD *m_pIxd;
  F_IndexDb *m_pDb;
  eDbTransType m_eTransType;
  bool m_bSetup;
  KeyPosition m_fromKey;
  KeyPosition m_untilKey;
  bool m_bAtBOF;
  bool m_bAtEOF;
  KeyPosition m_curKey;
  TKBYTE *m_pucCurKeyDataBuf;
  TKUINT m_uiDataBufSize;
  TKUINT m_uiCurKeyDataLen;
  F_Btree *m_pBTree;
  bool m_bTreeOpen;
  F_DynSearchSet *m_pNodeIdSet;
  bool m_bElimDups;
  bool m_bForward;
  IXKeyCompare m_ixCompare;
  F_DataVector m_fromExtKey;
  F_DataVector m_untilExtKey;
};

// The directory a query's duplicate sets spill to: the system's temporary
// directory, else that of the database's control file. szDir holds 256
// bytes. The system's, the handle's and the path split's statuses.
RCODE ambDupSetDirectory(F_IndexDb *pDb, char *pszDir);

#endif // AMBROX_QUERY_CURSORS_H
