// The name table of a dictionary version: the names and numbers of every
// element, attribute, index, collection, prefix and encryption definition,
// and the reserved names every database knows without a definition.
//
// Entries are kept in two sorted arrays of pointers (one allocation): by
// tag type and name (and, for elements and attributes, namespace), and by
// tag type and number. Entries, names and namespace strings come from the
// table's pool; a namespace URI is stored once and shared by every entry
// that names it.
//
// Name order: at the first unit where two names differ, the lower-case
// values (f_uniToLower) decide; when they are equal the upper-case unit comes
// first ("Ab" < "aa" < "ab"). Equality is exact, case included.
//
// 8-bit names and namespaces: decoded as UTF-8 when the whole string is valid
// UTF-8, else widened byte for byte (each byte zero-extended). So a name that
// an 8-bit create stored as UTF-8 text is found again by its UTF-8 spelling
// and by its Latin-1 spelling; ASCII is the same either way.
//
// Ownership and threading: a table is built (and sorted) by one thread before
// its dictionary version is published; from then on it is only read, by any
// number of threads. Its reference count is atomic (F_Object); Release at 0
// frees it. Adding and removing happen only on a table nobody else sees.
#ifndef AMBROX_DOM_NAMETABLE_H
#define AMBROX_DOM_NAMETABLE_H

#include "ambrox/ambrox.h"
#include "ambrox/dom/documentdb.h"

class F_DocumentDb;

// Tag types: the reserved element number of the kind of definition an entry
// names. Only elements and attributes carry a data type and a namespace.
inline constexpr TKUINT ELM_ELEMENT_TAG = 0xFFFFFE00;
inline constexpr TKUINT ELM_ATTRIBUTE_TAG = 0xFFFFFE01;
inline constexpr TKUINT ELM_INDEX_TAG = 0xFFFFFE02;
inline constexpr TKUINT ELM_COLLECTION_TAG = 0xFFFFFE06;
inline constexpr TKUINT ELM_PREFIX_TAG = 0xFFFFFE07;
inline constexpr TKUINT ELM_ENCDEF_TAG = 0xFFFFFE18;

// The engine's reserved namespace URI ("urn:ambrox:dictionary"), NUL-ended.
// Dictionary documents and exported definitions carry it: it never changes.
extern const TKUINT16 gv_uzAMBROXNamespace[];

// One entry.
struct AmbTagInfoTag {
  TKUINT uiType;          // tag type
  TKUINT16 *puzTagName;   // NUL-ended, owned by the table
  TKUINT uiTagNum;        // never 0
  TKUINT uiDataType;      // eNodeDataType (elements and attributes)
  TKUINT16 *puzNamespace; // interned URI or null (elements and attributes)
};

// One row of the reserved name tables; each table ends with a row whose name
// is null.
struct AmbReservedTagRow {
  const char *pszTagName;
  TKUINT uiTagNum;
  TKUINT uiDataType;
  const TKUINT16 *puzNamespace; // gv_uzAMBROXNamespace or null
};
// 25 reserved elements (0xFFFFFE00-0xFFFFFE19, 0xFFFFFE03 unused) and 45
// reserved attributes (0xFFFFFE00-0xFFFFFE2C).
inline constexpr TKUINT AMB_RESERVED_ELEMENT_COUNT = 25;
inline constexpr TKUINT AMB_RESERVED_ATTRIBUTE_COUNT = 45;
extern const AmbReservedTagRow AmbReservedElementTags[AMB_RESERVED_ELEMENT_COUNT + 1];
extern const AmbReservedTagRow AmbReservedAttributeTags[AMB_RESERVED_ATTRIBUTE_COUNT + 1];

// Element and attribute entries a table stores when entries are added with
// the limit flag (reserved rows included).
inline constexpr TKUINT AMB_NAME_TABLE_LIMIT = 0xFFFF;

class F_NameTable : public F_Object {
public:
  // Reference count 1, pool block size 1024, no entries, both completeness
  // flags set.
  F_NameTable();
  ~F_NameTable() override;

  // ---- Life ----

  // Frees every entry, name and namespace, both sort arrays and the
  // namespace list; a non-zero uiPoolBlockSize becomes the pool's block size.
  // Sets both completeness flags and zeroes the element and attribute counts.
  void clearTable(TKUINT uiPoolBlockSize);
  // Appends every reserved row (elements, then attributes) without
  // duplicate check and without limit; the table is left unsorted.
  // TK_ERR_MEM.
  RCODE addReservedDictTags();
  // Makes this table a copy of pSrc: pool block size from pSrc's byte count
  // (cloneBlockSize), sort arrays sized to pSrc's count, every entry added
  // in pSrc's number order with the limit, then sorted; a completeness flag
  // that pSrc has cleared stays cleared. The first failure (TK_ERR_MEM)
  // stops the copy.
  RCODE cloneNameTable(F_NameTable *pSrc);
  // Adds every entry of pSrc that this table lacks (TK_ERR_EXISTS is
  // skipped), then sorts. TK_ERR_MEM.
  RCODE importFromNameTable(F_NameTable *pSrc);
  // The pool block size a clone of a table that has taken uiPoolBytes uses:
  // 1024 below 8192 bytes, one eighth of the count below 0x80008, else
  // 0x10000.
  static TKUINT cloneBlockSize(TKUINT uiPoolBytes);

  // ---- Adding and removing ----

  // Adds an entry. The UTF-16 name is used when given and non-empty, else the
  // 8-bit one. With bCheckDuplicates an entry of the same type and name
  // (elements and attributes: and namespace), or of the same type and
  // number, refuses the call; the entry is then inserted in order. Without,
  // it is appended and the table must be sorted before it is searched
  // (sortTags). With bLimitNumToLoad an element or attribute entry is not
  // stored once AMB_NAME_TABLE_LIMIT of its type have been added: the call
  // succeeds and the type's completeness flag is cleared.
  // TK_ERR_INVALID_PARM: no usable name, or number 0. TK_ERR_EXISTS: a
  // duplicate (nothing changes). TK_ERR_MEM (nothing changes).
  RCODE addTag(TKUINT uiType, const TKUINT16 *puzTagName, const char *pszTagName, TKUINT uiTagNum,
               TKUINT uiDataType, const TKUINT16 *puzNamespace, bool bCheckDuplicates,
               bool bLimitNumToLoad = true);
  // Removes the entry of (type, number); nothing when there is none. The
  // element and attribute counts do not drop; the memory stays in the pool
  // until clearTable.
  void removeTag(TKUINT uiType, TKUINT uiTagNum);
  // Sorts both arrays when entries were appended.
  void sortTags();

  // ---- Lookups in the table (each sorts an unsorted table first) ----

  // The entry or null; on a miss *puiInsertPos (optional) is where it would
  // go in number order.
  AmbTagInfoTag *findTagByTypeAndNum(TKUINT uiType, TKUINT uiTagNum,
                                     TKUINT *puiInsertPos = nullptr);
  // The entry or null. With bMatchNamespace, elements and attributes match
  // the namespace too (null or empty: none). Without, an element or
  // attribute name defined in more than one namespace sets *pbAmbiguous
  // (optional) and one of them is returned. On a miss *puiInsertPos
  // (optional) is where it would go in name order.
  AmbTagInfoTag *findTagByTypeAndName(TKUINT uiType, const TKUINT16 *puzTagName,
                                      const char *pszTagName, bool bMatchNamespace,
                                      const TKUINT16 *puzNamespace, bool *pbAmbiguous = nullptr,
                                      TKUINT *puiInsertPos = nullptr);
  // The interned copy of a namespace or null (with its insertion position).
  TKUINT16 *findNamespace(const TKUINT16 *puzNamespace, TKUINT *puiInsertPos = nullptr);

  // ---- Lookups for callers ----
  // Buffer sizes are in bytes going in and characters coming out. A null
  // name buffer (both widths) returns only the name's length. Data type and
  // namespace are returned for elements and attributes only.

  // Name, data type and namespace of (type, number). A miss is
  // TK_ERR_NOT_FOUND, unless pDb is given and the table does not hold every
  // definition of the type (elements, attributes): the definition is then
  // read through the dictionary's number index in pDb's transaction (key
  // retrieval's and the reader's statuses). TK_ERR_BUFFER_OVERFLOW (truncated copy in place) and
  // TK_ERR_BAD_CHAR as copyTagName; the namespace is still copied after a
  // name failure, and the first failure is returned.
  RCODE getFromTagTypeAndNum(F_DocumentDb *pDb, TKUINT uiType, TKUINT uiTagNum,
                             TKUINT16 *puzNameBuf, char *pszNameBuf, TKUINT *puiNameBufSize,
                             TKUINT *puiDataType, TKUINT16 *puzNamespaceBuf, char *pszNamespaceBuf,
                             TKUINT *puiNamespaceBufSize, bool bTruncatedNamesOk);
  // Number and (elements and attributes) data type of a name.
  // TK_ERR_NOT_FOUND; TK_ERR_MULTIPLE_MATCHES (0xC507) when, without
  // namespace matching, the name is defined in more than one namespace (the
  // outputs then name one of them). With pDb and a table that does not hold
  // every definition of the type, a miss (and, without namespace matching,
  // a hit) is looked up in the dictionary's name index too.
  RCODE getFromTagTypeAndName(F_DocumentDb *pDb, TKUINT uiType, const TKUINT16 *puzTagName,
                              const char *pszTagName, bool bMatchNamespace,
                              const TKUINT16 *puzNamespace, TKUINT *puiTagNum, TKUINT *puiDataType);
  // Iteration over one tag type in name order or in number order.
  // *puiPosition starts at 0 and is moved past the entry returned.
  // TK_ERR_EOF when no entry of the type is left; copy failures as
  // copyTagName (the position still moves).
  RCODE getNextTagTypeAndNameOrder(TKUINT uiType, TKUINT *puiPosition, TKUINT16 *puzNameBuf,
                                   char *pszNameBuf, TKUINT *puiNameBufSize, TKUINT *puiTagNum,
                                   TKUINT *puiDataType, TKUINT16 *puzNamespaceBuf,
                                   TKUINT *puiNamespaceBufSize, bool bTruncatedNamesOk);
  RCODE getNextTagTypeAndNumOrder(TKUINT uiType, TKUINT *puiPosition, TKUINT16 *puzNameBuf,
                                  char *pszNameBuf, TKUINT *puiNameBufSize, TKUINT *puiTagNum,
                                  TKUINT *puiDataType, TKUINT16 *puzNamespaceBuf,
                                  TKUINT *puiNamespaceBufSize, bool bTruncatedNamesOk);

  // Copies a name into a UTF-16 buffer (at most size/2 - 1 characters and a
  // NUL unit) or an 8-bit one (at most size - 1 characters and a NUL); with
  // neither only the length is returned. A null name is an empty one.
  // *puiBufSize: bytes in, characters copied out. Nothing is written past
  // the size; a size too small for the terminator receives nothing.
  // TK_ERR_BUFFER_OVERFLOW when characters were left over and truncation is
  // not allowed; TK_ERR_BAD_CHAR for a character above 255 going to an 8-bit
  // buffer (the characters before it are kept, terminated).
  static RCODE copyTagName(TKUINT16 *puzDestName, char *pszDestName, TKUINT *puiDestBufSize,
                           const TKUINT16 *puzSrcName, bool bTruncatedNamesOk);

  // Name order of two names (see the header); an 8-bit name (pszName1,
  // used when puzName1 is null) is read as described there. Null and empty
  // names are equal and sort before every other name. -1, 0 or 1.
  static TKINT tagNameCompare(const TKUINT16 *puzName1, const char *pszName1,
                              const TKUINT16 *puzName2);

  // The name index's answer for a name without namespace: the first key of
  // (type, name) gives number and document; a second key of the same type
  // and name is TK_ERR_MULTIPLE_MATCHES. TK_ERR_NOT_FOUND.
  static RCODE findTagName(F_DocumentDb *pDb, TKUINT uiType, const TKUINT16 *puzTagName,
                           IF_DataVector *pSearchKey, TKUINT *puiTagNum, TKUINT64 *pui64DocId);

  // ---- State ----
  TKUINT getNumTags() const { return m_uiNumTags; }
  bool isSorted() const { return m_bTablesSorted; }
  // Completeness: whether every element (attribute) definition has an entry.
  bool allElementsLoaded() const { return m_bLoadedAllElements; }
  bool allAttributesLoaded() const { return m_bLoadedAllAttributes; }
  // Set by the dictionary when it leaves definitions to be read on demand.
  void setNotAllElementsLoaded() { m_bLoadedAllElements = false; }
  void setNotAllAttributesLoaded() { m_bLoadedAllAttributes = false; }
  // Element and attribute entries added so far (reserved rows included).
  TKUINT getNumElementsAdded() const { return m_uiNumElementsAdded; }
  TKUINT getNumAttributesAdded() const { return m_uiNumAttributesAdded; }
  // Bytes taken from the pool since the last clearTable, and its block size.
  TKUINT getPoolBytes() const { return m_uiTotalPoolBytes; }
  TKUINT getPoolBlockSize() const { return m_pool.getBlockSize(); }

private:
  RCODE allocTag(TKUINT uiType, const TKUINT16 *puzTagName, const char *pszTagName, TKUINT uiTagNum,
                 TKUINT uiDataType, const TKUINT16 *puzNamespace, AmbTagInfoTag **ppTagInfo);
  RCODE insertTagInTables(AmbTagInfoTag *pTagInfo, TKUINT uiTagNameTblInsertPos,
                          TKUINT uiTagNumTblInsertPos);
  RCODE reallocSortTables(TKUINT uiNewTblSize);
  // Grows full sort arrays: to 256 first, doubling below 2048, then by 2048.
  RCODE growSortTables();
  RCODE insertNamespace(TKUINT16 *puzNamespace, TKUINT uiInsertPos);
  RCODE poolTake(TKUINT uiSize, void **ppv);
  RCODE getNextTag(AmbTagInfoTag **ppTbl, TKUINT uiType, TKUINT *puiPosition, TKUINT16 *puzNameBuf,
                   char *pszNameBuf, TKUINT *puiNameBufSize, TKUINT *puiTagNum, TKUINT *puiDataType,
                   TKUINT16 *puzNamespaceBuf, TKUINT *puiNamespaceBufSize, bool bTruncatedNamesOk);

  F_Pool m_pool;
  TKUINT m_uiTotalPoolBytes = 0;
  // One allocation: m_uiTblSize name-order pointers, then as many
  // number-order pointers.
  AmbTagInfoTag **m_ppSortedByTagTypeAndName = nullptr;
  AmbTagInfoTag **m_ppSortedByTagTypeAndNum = nullptr;
  TKUINT m_uiTblSize = 0;
  TKUINT m_uiNumTags = 0;
  bool m_bTablesSorted = false;
  // Whether a miss of the type may be answered from the dictionary.
  bool incomplete(TKUINT uiType) const;
  static RCODE copyTagOut(TKUINT uiType, const TKUINT16 *puzName, TKUINT uiDataType,
                          const TKUINT16 *puzNamespace, TKUINT16 *puzNameBuf, char *pszNameBuf,
                          TKUINT *puiNameBufSize, TKUINT *puiDataType, TKUINT16 *puzNamespaceBuf,
                          char *pszNamespaceBuf, TKUINT *puiNamespaceBufSize,
                          bool bTruncatedNamesOk);
  RCODE dictTagByNum(F_DocumentDb *pDb, TKUINT uiType, TKUINT uiTagNum, TKUINT16 *puzNameBuf,
                     char *pszNameBuf, TKUINT *puiNameBufSize, TKUINT *puiDataType,
                     TKUINT16 *puzNamespaceBuf, char *pszNamespaceBuf, TKUINT *puiNamespaceBufSize,
                     bool bTruncatedNamesOk);

  bool m_bLoadedAllElements = true;
  bool m_bLoadedAllAttributes = true;
  TKUINT m_uiNumElementsAdded = 0;
  TKUINT m_uiNumAttributesAdded = 0;
  TKUINT16 **m_ppuzNamespaces = nullptr;
  TKUINT m_uiNamespaceListSize = 0;
  TKUINT m_uiNumNamespaces = 0;
};

#endif // AMBROX_DOM_NAMETABLE_H
