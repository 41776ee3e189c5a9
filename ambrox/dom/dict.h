// The dictionary of one version of a database (F_Dict): what the engine
// needs at run time of every element, attribute, index, collection, prefix
// and encryption definition, and the name table that maps names to numbers.
//
// Versions are copy-on-write. Every handle of a database shares the newest
// version read-only; the first definition change of an update transaction
// makes a private deep copy (F_DocumentDb::dictClone), which commit links in front
// of the database's list of versions and abort drops.
//
// Numbers:
//   - elements 1..0xFFFFFDFE, attributes 1..0xFFFFFDFF; reserved elements
//     0xFFFFFE00..0xFFFFFE19 (0xFFFFFE03 never defined), reserved attributes
//     0xFFFFFE00..0xFFFFFE2C; 0xFFFFFDFF stands for the root element in index
//     components. Numbers up to 0xFFFF live in a dense table; larger ones in
//     a direct-mapped cache of at most 0xFFFF slots (the extended cache),
//     whatever the dense table's range;
//   - collections, indexes, prefixes and encryption definitions 1..65500;
//     predefined collections 0xFFFF (definitions), 0xFFFE (default data) and
//     0xFFFD (maintenance); predefined indexes 0xFFFF (names) and 0xFFFE
//     (numbers) over collection 0xFFFF.
//
// Memory: every IXD, ICD, F_COLLECTION, F_PREFIX, F_ENCDEF and their names
// come from the version's pool, so a version is freed in one step; the
// tables are separate allocations.
//
// Threading: a version that belongs to a database is read by every handle
// without locks. The only parts that change while it is shared are the two
// extended caches, each under its own mutex, held only while a slot is read
// or written. The version list, sequence numbers and use counts change only
// under F_Database::m_hMutex (the callers hold it where a call says so). A
// private copy is used by the one thread of its transaction.
#ifndef AMBROX_DOM_DICT_H
#define AMBROX_DOM_DICT_H

#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nametable.h"
#include "ambrox/storage/lfile.h"
#include "ambrox/storage/upperlayers.h"

class F_Cryptor;

// ---- Number ranges ----
inline constexpr TKUINT AMB_RESERVED_TAG_FIRST = 0xFFFFFE00;
inline constexpr TKUINT AMB_RESERVED_ELEMENT_LAST = 0xFFFFFE19;
inline constexpr TKUINT AMB_RESERVED_ATTRIBUTE_LAST = 0xFFFFFE2C;
inline constexpr TKUINT AMB_RESERVED_ELEMENT_SLOTS = AMB_RESERVED_ELEMENT_LAST - 0xFFFFFE00 + 1;
inline constexpr TKUINT AMB_RESERVED_ATTRIBUTE_SLOTS = AMB_RESERVED_ATTRIBUTE_LAST - 0xFFFFFE00 + 1;
inline constexpr TKUINT AMB_MAX_ELEMENT_NUM = 0xFFFFFDFE;
inline constexpr TKUINT AMB_MAX_ATTRIBUTE_NUM = 0xFFFFFDFF;
// Collections, indexes, prefixes and encryption definitions.
inline constexpr TKUINT AMB_MAX_DICT_NUM = 65500;
// Numbers above this never use a dense entry.
inline constexpr TKUINT AMB_MAX_DENSE_NUM = 0xFFFF;
// The root element, whatever its name, in index components.
inline constexpr TKUINT ELM_ROOT_TAG = 0xFFFFFDFF;
// Reserved attributes the predefined indexes use.
inline constexpr TKUINT ATTR_DICT_NUMBER_TAG = 0xFFFFFE00;
inline constexpr TKUINT ATTR_NAME_TAG = 0xFFFFFE03;
inline constexpr TKUINT ATTR_TARGET_NAMESPACE_TAG = 0xFFFFFE04;
inline constexpr TKUINT ATTR_XMLNS_TAG = 0xFFFFFE17;
inline constexpr TKUINT ATTR_XMLNS_AMBROX_TAG = 0xFFFFFE26;
// Reserved attributes of definition documents and of the next-number
// record.
inline constexpr TKUINT ATTR_TYPE_TAG = 0xFFFFFE05;
inline constexpr TKUINT ATTR_STATE_TAG = 0xFFFFFE06;
inline constexpr TKUINT ATTR_NEXT_ELEMENT_NUM_TAG = 0xFFFFFE10;
inline constexpr TKUINT ATTR_NEXT_ATTRIBUTE_NUM_TAG = 0xFFFFFE11;
inline constexpr TKUINT ATTR_NEXT_INDEX_NUM_TAG = 0xFFFFFE12;
inline constexpr TKUINT ATTR_NEXT_COLLECTION_NUM_TAG = 0xFFFFFE13;
inline constexpr TKUINT ATTR_NEXT_PREFIX_NUM_TAG = 0xFFFFFE14;
inline constexpr TKUINT ATTR_STATE_CHANGE_COUNT_TAG = 0xFFFFFE16;
inline constexpr TKUINT ATTR_KEY_TAG = 0xFFFFFE27;
inline constexpr TKUINT ATTR_TRANSACTION_TAG = 0xFFFFFE28;
inline constexpr TKUINT ATTR_NEXT_ENCDEF_NUM_TAG = 0xFFFFFE29;
inline constexpr TKUINT ATTR_ENC_ID_TAG = 0xFFFFFE2A;
inline constexpr TKUINT ATTR_KEY_SIZE_TAG = 0xFFFFFE2B;
inline constexpr TKUINT ATTR_UNIQUE_SUB_ELEMENTS_TAG = 0xFFFFFE2C;
// The root element of the next-number record (node 1 of collection 0xFFFF)
// and of a sweep request (collection 0xFFFD).
inline constexpr TKUINT ELM_NEXT_DICT_NUMS_TAG = 0xFFFFFE08;
inline constexpr TKUINT ELM_SWEEP_TAG = 0xFFFFFE19;

// ---- Item word of an element or attribute entry ----
inline constexpr TKUINT ITEM_DATA_TYPE_MASK = 0x0F;
inline constexpr TKUINT ITEM_STATE_MASK = 0xF0;
inline constexpr TKUINT ITEM_STATE_ACTIVE = 0x10;
inline constexpr TKUINT ITEM_STATE_CHECKING = 0x20;
inline constexpr TKUINT ITEM_STATE_PURGE = 0x40;
inline constexpr TKUINT ITEM_FLAGS_MASK = 0xF00;
inline constexpr TKUINT ITEM_FLAG_NS_DECL = 0x100;
inline constexpr TKUINT ITEM_FLAG_UNIQUE_CHILDREN = 0x200;

// ---- IXD flags ----
inline constexpr TKUINT IXD_OPT_ABSPOS = 0x01;
inline constexpr TKUINT IXD_SUBSTRING_KEYS = 0x02;
inline constexpr TKUINT IXD_STATE_MASK = 0x0C;
inline constexpr TKUINT IXD_STATE_ONLINE = 0x00;
inline constexpr TKUINT IXD_STATE_OFFLINE = 0x04;
inline constexpr TKUINT IXD_STATE_SUSPENDED = 0x0C;
inline constexpr TKUINT IXD_LEAF_BRANCHING = 0x10;

// ---- ICD flags (bits 0-3: the data type of the element or attribute) ----
inline constexpr TKUINT ICD_DATA_TYPE_MASK = 0x0F;
inline constexpr TKUINT ICD_ON_VALUE = 0x10;
inline constexpr TKUINT ICD_ON_EACHWORD = 0x20;
inline constexpr TKUINT ICD_ON_PRESENCE = 0x40;
inline constexpr TKUINT ICD_ON_METAPHONE = 0x80;
inline constexpr TKUINT ICD_ATTRIBUTE = 0x100;
inline constexpr TKUINT ICD_REQUIRED = 0x200;
inline constexpr TKUINT ICD_KEY_NEEDED = 0x400;
inline constexpr TKUINT ICD_ON_SUBSTRING = 0x800;
inline constexpr TKUINT ICD_SORT_DESCENDING = 0x2000;
inline constexpr TKUINT ICD_SORT_MISSING_HIGH = 0x4000;

struct ICD;

// One index definition.
struct IXD {
  TKUINT indexNum;
  TKUINT collectionNum; // 0xFFFE when the definition names none
  ICD *icdTree;         // first top-level component
  ICD *firstKeyIcd;     // ascending keyComponent (nextKeyOrContext)
  ICD *lastKeyIcd;
  ICD *firstContextIcd; // neither key nor data, ascending position
  ICD *lastContextIcd;
  ICD *firstDataIcd; // ascending dataComponent (nextData)
  ICD *lastDataIcd;
  TKUINT icdCount;
  TKUINT keyIcdCount;
  TKUINT dataIcdCount;
  TKUINT contextIcdCount;
  TKUINT ixdFlags; // IXD_*
  TKUINT language;
  TKUINT64 lastDocIndexed; // all ones when complete
  LFILE lfile;
  TKUINT64 defDocId; // definition document in collection 0xFFFF
};

// What an index definition says about its B-tree: counts kept in the
// non-leaf entries (absolute positions), data components in the leaves.
inline void ixdTreeFlags(const IXD *pIxd, bool *pbCounts, bool *pbData) {
  *pbCounts = pIxd && (pIxd->ixdFlags & IXD_OPT_ABSPOS);
  *pbData = pIxd && pIxd->dataIcdCount;
}

// One index component.
struct ICD {
  TKUINT indexNum;
  IXD *ixd;
  TKUINT dictNum;  // element or attribute number (ELM_ROOT_TAG: the root)
  TKUINT icdFlags; // ICD_*
  TKUINT compareRules;
  ICD *nextInChain; // next component of the same element or attribute
  ICD *parent;
  ICD *firstChild;
  ICD *prevSibling;
  ICD *nextSibling;
  TKUINT position; // document order within the index, from 0
  TKUINT keyComponent;
  ICD *nextKeyOrContext;
  ICD *prevKeyOrContext;
  TKUINT dataComponent;
  ICD *nextData;
  ICD *prevData;
  TKUINT limit;
};

struct F_PREFIX {
  TKUINT uiPrefixNum;
  TKUINT16 *puzPrefixName; // in the version's pool
};

struct F_ENCDEF {
  TKUINT uiEncDefNum;
  TKUINT64 ui64DocumentId;
  TKUINT16 *puzEncDefName; // in the version's pool
  TKUINT uiEncKeySize;     // bits
  F_Cryptor *pCcs;         // one counted reference
};

// An element or attribute entry: the item word and the head of the chain of
// index components that refer to it.
struct AmbDictItem {
  TKUINT uiFlags;
  ICD *pFirstIcd;
};
// A slot of an extended cache (number 0: empty).
struct AmbExtDictItem {
  TKUINT uiDictNum;
  TKUINT uiFlags;
  ICD *pFirstIcd;
};
// A pair of an extended chain index, sorted by number.
struct AmbIxItem {
  TKUINT uiDictNum;
  ICD *pFirstIcd;
};

// The answer of an element or attribute lookup. The three nodes are filled
// only when a definition document is read; each is one counted reference.
class F_AttrElmInfo : public F_Object {
public:
  // Made and dropped around nearly every dictionary lookup: inline.
  F_AttrElmInfo() { resetInfo(); }
  ~F_AttrElmInfo() override { releaseNodes(); }
  // Number, data type and flags 0, state active, no chain; releases the
  // nodes.
  void resetInfo() {
    dictNum = 0;
    dataType = 0;
    itemFlags = 0;
    state = ITEM_STATE_ACTIVE;
    firstIcd = nullptr;
    releaseNodes();
  }

  TKUINT dictNum = 0;
  TKUINT dataType = 0;
  TKUINT itemFlags = 0;
  TKUINT state = 0;
  ICD *firstIcd = nullptr;
  F_DOMNode *defNode = nullptr;
  F_DOMNode *nsNode = nullptr;
  F_DOMNode *nameNode = nullptr;

private:
  // Most lookups (every attribute a node read or an import makes) hold no
  // node: they pay only this test, inline.
  void releaseNodes() {
    if (defNode || nsNode || nameNode) {
      releaseHeldNodes();
    }
  }
  void releaseHeldNodes();
};

// ---- Words of definition documents (case does not matter) ----
// "nodata", "string", "integer", "binary" for 0-3; null otherwise.
const char *fdictGetDataTypeStr(TKUINT uiDataType);
// The data type of a word; DB_ERR_BAD_DATA_TYPE_NAME.
RCODE fdictGetDataType(const char *pszWord, TKUINT *puiDataType);
// "active", "checking", "purge"; DB_ERR_BAD_STATE_NAME.
RCODE fdictGetState(const char *pszWord, TKUINT *puiState);
// "online" or empty, "offline", "suspended" (state bits);
// DB_ERR_BAD_STATE_NAME.
RCODE fdictGetIndexState(const char *pszWord, TKUINT *puiState);
// The next blank-separated word (NUL written over the blank after it),
// the cursor moved past it; null when none is left.
char *fdictGetOption(char **ppszCursor);
// Yes words "yes", "true", "1", "on", "enable"; no words "no", "false",
// "0", "off", "disable". TK_ERR_NOT_FOUND for any other.
RCODE fdictGetYesNo(const char *pszWord, bool *pbYes);
// "xmlns", or "xmlns:" with at least one character after the colon (the
// five letters without regard to case).
bool fdictIsXmlnsName(const TKUINT16 *puzName);

// A prefix's number by name through the name index (a key without a number
// gives 0). Key retrieval's TK_ERR_NOT_FOUND for an undefined name.
RCODE fdictGetPrefixId(F_DocumentDb *pDb, bool bUnicode, const void *pvPrefix,
                       TKUINT *puiPrefixNum);

// Copies a collection record into the pool (*ppDest null for a null source).
// TK_ERR_MEM.
RCODE fdictCopyCollection(F_Pool *pPool, F_COLLECTION **ppDestCollection,
                          F_COLLECTION *pSrcCollection);
// The two list operations of a chain: insertion in chain order (components
// with ICD_KEY_NEEDED first, each group newest first) and removal of a
// component that is in the chain.
void fdictInsertInIcdChain(ICD **ppFirstIcd, ICD *pIcd);
void fdictRemoveFromIcdChain(ICD **ppFirstIcd, ICD *pIcd);
// Puts a component into its IXD's key list (by keyComponent) and data list
// (by dataComponent), or, when it is neither, into the context list (by
// position).
void fdictAddIcdToLists(IXD *pIxd, ICD *pIcd);

// Copies the records of one logical-file header block (an image in native
// order) into a version's collections and indexes: every 64-byte record in
// the block's used part; records of numbers the version does not know are
// passed over. TK_ERR_DATA_ERROR: the block is not a header block, a record
// names no kind of logical file, or a known one has no root block.
RCODE fdictReadLfhBlock(F_Dict *pDict, const TKBYTE *pucBlk, TKUINT uiBlockSize,
                        TKUINT32 ui32BlkAddr);

class F_Dict : public F_Object {
public:
  // Reference count 1, use count 1, pool block size 1024, every table
  // empty, no name table.
  F_Dict();
  // resetDict, then the pool goes.
  ~F_Dict() override;

  // Versions built and not yet freed in this process.
  static TKUINT liveVersions();

  // ---- Element and attribute lookups ----
  // Fill dataType, state, itemFlags and firstIcd of *pInfo (nothing else).
  // DB_ERR_BAD_ELEMENT_NUMBER / DB_ERR_BAD_ATTRIBUTE_NUMBER for an undefined
  // number (0 included). Above 0xFFFF the extended lookup's status.
  RCODE getElement(F_DocumentDb *pDb, TKUINT uiElementNum, F_AttrElmInfo *pInfo);
  RCODE getAttribute(F_DocumentDb *pDb, TKUINT uiAttributeNum, F_AttrElmInfo *pInfo);
  // An extended number: from its cache slot, else its definition document
  // (ui64DocId, or found through the number index when 0) is read in pDb's
  // transaction and the slot overwritten with it. An undefined number (or
  // a null pDb) is DB_ERR_BAD_ELEMENT_NUMBER / DB_ERR_BAD_ATTRIBUTE_NUMBER;
  // key retrieval's and the reader's other statuses.
  RCODE getExtElement(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiElementNum,
                      F_AttrElmInfo *pInfo);
  RCODE getExtAttribute(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiAttributeNum,
                        F_AttrElmInfo *pInfo);
  // The defined element (attribute) with the smallest number above
  // *puiNum (a number below the dense table starts at its lowest), written
  // back; reserved numbers are never returned. After the dense table the
  // number index is searched from above 0xFFFF (when the version has an
  // extended cache). TK_ERR_EOF when none is left.
  RCODE getNextElement(F_DocumentDb *pDb, TKUINT *puiElementNum, F_AttrElmInfo *pInfo);
  RCODE getNextAttribute(F_DocumentDb *pDb, TKUINT *puiAttributeNum, F_AttrElmInfo *pInfo);

  // ---- Table lookups ----
  // DB_ERR_BAD_COLLECTION (null out) for 0 or an undefined number. An
  // encrypted collection while the version has no key and
  // !bIgnoreEncryption: the record and DB_ERR_COLLECTION_ENCRYPTED.
  RCODE getCollection(TKUINT uiCollectionNum, F_COLLECTION **ppCollection,
                      bool bIgnoreEncryption = false);
  // DB_ERR_BAD_INDEX (null outs) for 0 or an undefined number. Without
  // bIgnoreState, an offline or suspended index, or an encrypted one while
  // the version has no key: both outs set and DB_ERR_INDEX_OFFLINE. Either
  // out may be null.
  RCODE getIndex(TKUINT uiIndexNum, LFILE **ppLFile, IXD **ppIxd, bool bIgnoreState = false);
  // DB_ERR_BAD_PREFIX / DB_ERR_BAD_ENCDEF_NUMBER (null out).
  RCODE getPrefix(TKUINT uiPrefixNum, F_PREFIX **ppPrefix);
  RCODE getEncDef(TKUINT uiEncDefNum, F_ENCDEF **ppEncDef);
  // The name of a prefix (encryption definition) as 16-bit characters
  // (bUnicode; room = size / 2) or 8-bit ones (room = size). A null buffer
  // gives only the length. At most room - 1 characters and a terminator;
  // what fits is kept and TK_ERR_BUFFER_OVERFLOW returned when the name does
  // not fit (a room of 0 receives nothing). An 8-bit copy stops at a
  // character of 0x80 or above with TK_ERR_BAD_CHAR. *puiLength: characters
  // copied (0 and the lookup's status for an undefined number).
  RCODE getPrefix(bool bUnicode, TKUINT uiPrefixNum, void *pvPrefixBuf, TKUINT uiBufSize,
                  TKUINT *puiLength);
  RCODE getEncDef(bool bUnicode, TKUINT uiEncDefNum, void *pvEncDefBuf, TKUINT uiBufSize,
                  TKUINT *puiLength);
  // The index with the smallest number above uiIndexNum; with
  // bIncludePredefined, after the table 0xFFFE and then 0xFFFF. Null at the
  // end.
  IXD *getNextIndex(TKUINT uiIndexNum, bool bIncludePredefined);
  // The collection with the smallest number above uiCollectionNum; with
  // bIncludePredefined, after the table 0xFFFD, 0xFFFE, 0xFFFF. Null at the
  // end.
  F_COLLECTION *getNextCollection(TKUINT uiCollectionNum, bool bIncludePredefined);

  // ---- Building tables ----
  // A zeroed dense table for lowest..min(highest, 0xFFFF) when highest is
  // non-zero and lowest is at most 0xFFFF; with highest above 0xFFFF also
  // the extended cache and its mutex. TK_ERR_MEM, TK_ERR_MUTEX_CREATE.
  RCODE allocElementTable(TKUINT uiLowest, TKUINT uiHighest);
  RCODE allocAttributeTable(TKUINT uiLowest, TKUINT uiHighest);
  // The range, and a zeroed pointer table when highest is non-zero.
  RCODE allocCollectionTable(TKUINT uiLowest, TKUINT uiHighest);
  RCODE allocPrefixTable(TKUINT uiLowest, TKUINT uiHighest);
  RCODE allocEncDefTable(TKUINT uiLowest, TKUINT uiHighest);
  RCODE allocIndexTable(TKUINT uiLowest, TKUINT uiHighest);
  // Widens a table so that it holds uiNum: new highest uiNum + uiMargin,
  // new lowest uiNum - uiMargin (1 when the margin reaches 0). With a table
  // (*puiHighest non-zero): below it the highest stays, otherwise the lowest
  // stays and the highest becomes uiMax once uiNum >= uiMax - uiMargin.
  // Without one the highest is uiMax once uiNum >= uiMax - uiMargin. Old
  // entries move to their places. TK_ERR_MEM leaves the table as it was.
  static RCODE reallocTbl(TKUINT uiNum, TKUINT uiEntrySize, void **ppvTbl, TKUINT *puiLowest,
                          TKUINT *puiHighest, TKUINT uiMargin, TKUINT uiMax);
  // Reserved entries, the predefined collections (empty logical files) and
  // the two predefined indexes with their components in the chains.
  // TK_ERR_MEM.
  RCODE setupPredefined(TKUINT uiDefaultLanguage);
  // A new empty name table (one reference, replacing any); TK_ERR_MEM.
  RCODE allocNameTable();

  // ---- Entries: the table side of applying a definition ----
  // A number up to 0xFFFF sets its dense entry (the table widened by
  // reallocTbl, margin 200); a defined entry keeps its chain. A larger
  // number goes to the extended cache (setExtElementItem).
  // DB_ERR_BAD_ELEMENT_NUMBER / DB_ERR_BAD_ATTRIBUTE_NUMBER outside the user
  // range; TK_ERR_MEM.
  RCODE setElementItem(TKUINT uiElementNum, TKUINT uiItemFlags);
  RCODE setAttributeItem(TKUINT uiAttributeNum, TKUINT uiItemFlags);
  // Extended cache growth for a number above 0xFFFF, then its slot set to
  // {number, item word, chain head from the extended chain index}. Wanted
  // size (n mod 0xFFFF) + 1000 (0xFFFF when that reaches 64536 + 1000); a
  // cache of c slots is replaced only when c <= 0xFFFE and c <= n mod
  // 0xFFFF, old slots moving to (number mod new size), later ones winning.
  // TK_ERR_MEM, TK_ERR_MUTEX_CREATE.
  RCODE setExtElementItem(TKUINT uiElementNum, TKUINT uiItemFlags);
  RCODE setExtAttributeItem(TKUINT uiAttributeNum, TKUINT uiItemFlags);
  // Puts a record in its table (widened with margin 20 up to 65500).
  // DB_ERR_BAD_COLLECTION / DB_ERR_BAD_INDEX / DB_ERR_BAD_PREFIX /
  // DB_ERR_BAD_ENCDEF_NUMBER outside 1..65500; TK_ERR_MEM. An index's
  // components are linked into their chains (the first failure returned).
  RCODE setCollectionItem(F_COLLECTION *pCollection);
  RCODE setIndexItem(IXD *pIxd);
  RCODE setPrefixItem(F_PREFIX *pPrefix);
  RCODE setEncDefItem(F_ENCDEF *pEncDef);

  // ---- Component chains ----
  // Links one component into the chain of its element or attribute (the
  // root chain for ELM_ROOT_TAG). DB_ERR_BAD_ELEMENT_NUMBER /
  // DB_ERR_BAD_ATTRIBUTE_NUMBER for a number without an entry; TK_ERR_MEM
  // when the extended chain index cannot grow.
  RCODE linkIcdInChain(ICD *pIcd);
  // Every component of a tree, parents before children in document order;
  // stops at the first failure.
  RCODE linkIcds(ICD *pTopIcd);
  void unlinkIcdFromChain(ICD *pIcd);
  void unlinkIcds(ICD *pTopIcd);
  // Stores a chain head in the extended cache slot of the number when the
  // slot holds that number.
  void setExtElementFirstIcd(TKUINT uiElementNum, ICD *pFirstIcd);
  void setExtAttributeFirstIcd(TKUINT uiAttributeNum, ICD *pFirstIcd);
  // Binary search of a sorted pair array: the pair, or null with the
  // insertion position in *puiInsertPos (optional).
  static AmbIxItem *findIxItem(AmbIxItem *pIxTbl, TKUINT uiNumItems, TKUINT uiDictNum,
                               TKUINT *puiInsertPos = nullptr);
  // The tree walk of every component operation: first child, else next
  // sibling, else the next sibling of the nearest parent that has one; null
  // when the walk climbs above the top.
  static ICD *nextIcdInTree(ICD *pIcd);

  // ---- Definition documents (dictdefs.cpp) ----
  // Applies the definition document ui64DocId of a kind (uiDictType) to
  // this version: pending keys are flushed before and after (in an update
  // transaction), then the kind's updater runs. A number of 0 is taken
  // from the document. Encryption definitions are passed over while the
  // database has no key (always in this system); other kinds are passed
  // over. The updater's status.
  RCODE updateDict(F_DocumentDb *pDb, TKUINT uiDictType, TKUINT64 ui64DocId, TKUINT uiDictNum,
                   bool bOpening, bool bDeleting);
  // Deleting: the name-table entry and the entry go. Otherwise the
  // definition is read (F_DocumentDb::getElmAttrInfo), its name-table entry
  // replaced (duplicates refused unless bOpening: TK_ERR_EXISTS) and its
  // entry set. A defined number whose data type would change:
  // DB_ERR_DATA_TYPE_CHANGE_REFUSED, nothing changed. An attribute named
  // "/": DB_ERR_ILLEGAL_NAME.
  RCODE updateElementDef(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiElementNum, bool bOpening,
                         bool bDeleting);
  RCODE updateAttributeDef(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiAttributeNum,
                           bool bOpening, bool bDeleting);
  // A collection gets its logical file when it is new (not at opening,
  // where dictReadLFH fills it later); deleting frees it and the
  // collection's cached nodes.
  RCODE updateCollectionDef(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiCollectionNum,
                            bool bOpening, bool bDeleting);
  RCODE updatePrefixDef(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiPrefixNum, bool bOpening,
                        bool bDeleting);
  // An index definition (dictindex.cpp). Deleting: the index's logical
  // file goes (its chains to a "Delete" document), its pending build
  // position and background build are dropped and its components leave
  // their chains. Otherwise the document and its component tree are read
  // and checked; unless bOpening, a definition equal to the present one in
  // everything its keys depend on keeps the present IXD and tree, any other
  // replaces the logical file with a new one and builds the index
  // (buildIndex: at once when online, by a background build when
  // offline). A non-zero encId naming no encryption definition is
  // DB_ERR_BAD_ENCDEF_NUMBER before any logical file is made. The readers'
  // statuses (0xD105-0xD185 of ambrox_status.h), lFileCreate's,
  // lFileDelete's and the build's. A failure before the IXD is in the table
  // gives the pool back; later ones leave the records for the
  // transaction's abort to drop with the private copy.
  RCODE updateIndexDef(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiIndexNum, bool bOpening,
                       bool bDeleting);
  // This system has no cipher: a definition that is not present yet ends
  // with DB_ERR_ENCRYPTION_UNAVAILABLE or a rule's status.
  RCODE updateEncDef(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiEncDefNum, bool bOpening,
                     bool bDeleting);
  // The root of the definition document of (type, number) through the
  // number index.
  RCODE getDefinitionDoc(F_DocumentDb *pDb, TKUINT uiDictType, TKUINT uiDictNum,
                         F_DOMNode **ppNode);
  // Replaces the state bits of a defined element (attribute) entry, dense
  // or held by its extended cache slot. The lookup's status otherwise.
  RCODE setElementState(F_DocumentDb *pDb, TKUINT uiElementNum, TKUINT uiState);
  RCODE setAttributeState(F_DocumentDb *pDb, TKUINT uiAttributeNum, TKUINT uiState);

  // ---- The next-number record (node 1 of collection 0xFFFF) ----
  // Creates it: "NextDictNums" with every counter at 1, all protected.
  // TK_ERR_DATA_ERROR when the root does not get node id 1.
  static RCODE createNextDictNums(F_DocumentDb *pDb);
  // The next number of a kind; the counter goes up. Node 1 missing:
  // success with *puiDictNum untouched. An unknown kind: 0 and success.
  // TK_ERR_DATA_ERROR for a damaged record (not an element, counter 0);
  // the kind's exhausted status (number 0) past its largest number.
  static RCODE allocNextDictNum(F_DocumentDb *pDb, TKUINT uiDictType, TKUINT *puiDictNum);
  // Raises the counter of a kind above a number a definition chose. Node 1
  // missing or an unknown kind: success. The kind's undefined-number
  // status above its largest number; TK_ERR_DATA_ERROR for a damaged
  // record.
  static RCODE setNextDictNum(F_DocumentDb *pDb, TKUINT uiDictType, TKUINT uiDictNum);

  // ---- Reference checks (indexes of the index table only) ----
  // DB_ERR_ELEMENT_DELETE_REFUSED / DB_ERR_ATTRIBUTE_DELETE_REFUSED when a
  // component refers to the number; DB_ERR_COLLECTION_IN_USE when an index
  // is on the collection.
  RCODE checkElementReferences(TKUINT uiElementNum);
  RCODE checkAttributeReferences(TKUINT uiAttributeNum);
  RCODE checkCollectionReferences(TKUINT uiCollectionNum);

  // ---- Records from the version's pool ----
  RCODE allocIxd(IXD **ppIxd);
  RCODE allocIcd(IXD *pIxd, ICD **ppIcd);
  RCODE allocCollection(F_COLLECTION **ppCollection);
  // A copy of a NUL-ended name in the pool.
  RCODE poolName(const TKUINT16 *puzName, TKUINT16 **ppuzCopy);

  // ---- Versions ----
  // Frees every table and both extended caches (with their mutexes),
  // releases every encryption definition's key object and the name table,
  // clears the predefined pointers and the root chain, and empties the pool
  // (block size back to 1024). The version links and use count stay.
  void resetDict();
  // Makes this version a deep copy of pSrc; the chains are rebuilt index by
  // index. The first failure (TK_ERR_MEM, TK_ERR_MUTEX_CREATE) is returned;
  // the caller then releases this version.
  RCODE cloneDict(F_Dict *pSrc);
  // Copies an index definition and its components into this version and
  // links them into its chains; a null source gives null. TK_ERR_MEM.
  RCODE copyIXD(IXD **ppDestIxd, IXD *pSrcIxd);
  // Database mutex held. Puts this version in front of the database's list
  // with the old head's sequence + 1 (or 1).
  void linkToDatabase(F_Database *pDatabase);
  // Database mutex held (when the version belongs to a database). Takes the
  // version off its database's list, then releases one reference (which
  // frees a version nobody else references).
  void unlinkFromDatabase();

  // ---- State ----
  F_Dict *getNext() { return m_pNext; } // older
  F_Dict *getPrev() { return m_pPrev; } // newer
  F_Database *getDatabase() { return m_pDatabase; }
  TKUINT64 getDictSeq() { return m_ui64DictSeq; }
  TKUINT getUseCount() { return m_uiUseCount; }
  void incrUseCount() { m_uiUseCount++; }
  void decrUseCount() {
    if (m_uiUseCount) {
      m_uiUseCount--;
    }
  }
  F_NameTable *getNameTable() { return m_pNameTable; }
  bool inLimitedMode() { return m_bInLimitedMode; }
  void setLimitedMode(bool bInLimitedMode) { m_bInLimitedMode = bInLimitedMode; }
  F_COLLECTION *getDictCollection() { return m_pDictCollection; }
  F_COLLECTION *getDataCollection() { return m_pDataCollection; }
  F_COLLECTION *getMaintCollection() { return m_pMaintCollection; }
  IXD *getNameIndex() { return m_pNameIndex; }
  IXD *getNumberIndex() { return m_pNumberIndex; }
  ICD *getRootIcdList() { return m_pRootIcdList; }
  TKUINT getExtElementCacheSize() { return m_uiExtElementCacheSize; }
  TKUINT getExtAttributeCacheSize() { return m_uiExtAttributeCacheSize; }
  void getElementRange(TKUINT *puiLowest, TKUINT *puiHighest) {
    *puiLowest = m_uiLowestElementNum;
    *puiHighest = m_uiHighestElementNum;
  }
  void getAttributeRange(TKUINT *puiLowest, TKUINT *puiHighest) {
    *puiLowest = m_uiLowestAttributeNum;
    *puiHighest = m_uiHighestAttributeNum;
  }
  F_Pool *getPool() { return &m_dictPool; }

private:
  // One kind (elements or attributes) as the shared code sees it: the
  // addresses of its fields, its user maximum and its undefined status.
  struct ItemKind {
    bool bAttr;
    AmbDictItem **ppTbl;
    TKUINT *puiLowest;
    TKUINT *puiHighest;
    AmbDictItem *pReserved;
    TKUINT uiReservedLast;
    AmbExtDictItem **ppExtCache;
    TKUINT *puiExtCacheSize;
    F_MUTEX *phExtMutex;
    AmbIxItem **ppIxTbl;
    TKUINT *puiIxTblSize;
    TKUINT *puiNumIx;
    TKUINT uiMaxNum;
    RCODE rcBad;

    bool isReserved(TKUINT uiNum) const {
      return uiNum >= AMB_RESERVED_TAG_FIRST && uiNum <= uiReservedLast;
    }
    AmbDictItem *denseEntry(TKUINT uiNum) const {
      if (!*ppTbl || uiNum < *puiLowest || uiNum > *puiHighest || uiNum > AMB_MAX_DENSE_NUM) {
        return nullptr;
      }
      return &(*ppTbl)[uiNum - *puiLowest];
    }
  };
  ItemKind elements();
  ItemKind attributes();
  RCODE getItem(const ItemKind &kind, F_DocumentDb *pDb, TKUINT uiNum, F_AttrElmInfo *pInfo);
  RCODE getExtItem(const ItemKind &kind, F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiNum,
                   F_AttrElmInfo *pInfo);
  RCODE getNextItem(const ItemKind &kind, F_DocumentDb *pDb, TKUINT *puiNum, F_AttrElmInfo *pInfo);
  RCODE allocItemTable(const ItemKind &kind, TKUINT uiLowest, TKUINT uiHighest);
  RCODE setItem(const ItemKind &kind, TKUINT uiNum, TKUINT uiItemFlags);
  RCODE setExtItem(const ItemKind &kind, TKUINT uiNum, TKUINT uiItemFlags);
  void setExtFirstIcd(const ItemKind &kind, TKUINT uiNum, ICD *pFirstIcd);
  RCODE updateItemDef(const ItemKind &kind, F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiDictNum,
                      bool bOpening, bool bDeleting);
  // Clears the dense entry of a defined number, or the extended cache slot
  // that holds it.
  void clearItem(const ItemKind &kind, TKUINT uiNum);
  // Whether the number is defined as this version knows it without reading
  // a document (dense entry, name table, or extended cache slot), and its
  // data type.
  bool definedDataType(const ItemKind &kind, TKUINT uiNum, TKUINT *puiDataType);
  RCODE setItemState(const ItemKind &kind, F_DocumentDb *pDb, TKUINT uiNum, TKUINT uiState);
  // Empties slot uiNum of a pointer table.
  static void clearPtrItem(void **ppvTbl, TKUINT uiLowest, TKUINT uiHighest, TKUINT uiNum);
  // The chain head of a component's number, or null when it has no entry.
  // An extended number without a pair gets one when bCreate.
  RCODE chainHead(ICD *pIcd, bool bCreate, ICD ***pppFirstIcd);
  static RCODE copyItemTables(const ItemKind &dest, const ItemKind &src);
  template <class T>
  RCODE allocPtrTable(T ***pppTbl, TKUINT *puiLowest, TKUINT *puiHighest, TKUINT uiLowest,
                      TKUINT uiHighest);
  template <class T>
  RCODE setPtrItem(T ***pppTbl, TKUINT *puiLowest, TKUINT *puiHighest, TKUINT uiNum, T *pItem,
                   RCODE rcBad);

  // ---- Version links ----
  F_Dict *m_pNext = nullptr; // older version of the database
  F_Dict *m_pPrev = nullptr; // newer version
  F_Database *m_pDatabase = nullptr;
  TKUINT64 m_ui64DictSeq = 0;
  F_Pool m_dictPool;

  // ---- Elements ----
  AmbDictItem *m_pElementDefTbl = nullptr;
  TKUINT m_uiLowestElementNum = 0;
  TKUINT m_uiHighestElementNum = 0;
  AmbDictItem m_reservedElementTbl[AMB_RESERVED_ELEMENT_SLOTS] = {};
  AmbExtDictItem *m_pExtElementCache = nullptr;
  TKUINT m_uiExtElementCacheSize = 0;
  F_MUTEX m_hExtElementMutex = F_MUTEX_NULL;
  AmbIxItem *m_pIxElementTbl = nullptr;
  TKUINT m_uiIxElementTblSize = 0;
  TKUINT m_uiNumIxElements = 0;

  // ---- Attributes ----
  AmbDictItem *m_pAttributeDefTbl = nullptr;
  TKUINT m_uiLowestAttributeNum = 0;
  TKUINT m_uiHighestAttributeNum = 0;
  AmbDictItem m_reservedAttributeTbl[AMB_RESERVED_ATTRIBUTE_SLOTS] = {};
  AmbExtDictItem *m_pExtAttributeCache = nullptr;
  TKUINT m_uiExtAttributeCacheSize = 0;
  F_MUTEX m_hExtAttributeMutex = F_MUTEX_NULL;
  AmbIxItem *m_pIxAttributeTbl = nullptr;
  TKUINT m_uiIxAttributeTblSize = 0;
  TKUINT m_uiNumIxAttributes = 0;

  // ---- Collections, prefixes, encryption definitions ----
  F_COLLECTION *m_pDictCollection = nullptr;
  F_COLLECTION *m_pDataCollection = nullptr;
  F_COLLECTION *m_pMaintCollection = nullptr;
  F_COLLECTION **m_ppCollectionTbl = nullptr;
  TKUINT m_uiLowestCollectionNum = 0;
  TKUINT m_uiHighestCollectionNum = 0;
  F_PREFIX **m_ppPrefixTbl = nullptr;
  TKUINT m_uiLowestPrefixNum = 0;
  TKUINT m_uiHighestPrefixNum = 0;
  F_ENCDEF **m_ppEncDefTbl = nullptr;
  TKUINT m_uiLowestEncDefNum = 0;
  TKUINT m_uiHighestEncDefNum = 0;

  // ---- Indexes ----
  IXD *m_pNameIndex = nullptr;
  IXD *m_pNumberIndex = nullptr;
  IXD **m_ppIxdTbl = nullptr;
  TKUINT m_uiLowestIxNum = 0;
  TKUINT m_uiHighestIxNum = 0;
  ICD *m_pRootIcdList = nullptr;

  TKUINT m_uiUseCount = 1;
  F_NameTable *m_pNameTable = nullptr;
  bool m_bInLimitedMode = false;
};

#endif // AMBROX_DOM_DICT_H
