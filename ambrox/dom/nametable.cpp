// The name table: entries, the two sort orders, namespace interning, the
// reserved name tables and name copy-out.
#include "ambrox/dom/nametable.h"

#include "ambrox/dom/dict.h"
#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodecache.h"

#include <algorithm>
#include <cstring>

// "urn:ambrox:dictionary"
const TKUINT16 gv_uzAMBROXNamespace[] = {'u', 'r', 'n', ':', 'a', 'm', 'b', 'r', 'o', 'x', ':',
                                         'd', 'i', 'c', 't', 'i', 'o', 'n', 'a', 'r', 'y', 0};

namespace {

// Rows point at this one string, but a table doesn't keep the pointer: allocTag copies the text
// into its pool when the first such row is added, and later rows share that copy through
// findNamespace.
constexpr const TKUINT16 *kRes = gv_uzAMBROXNamespace;

} // namespace

// Each row states its own number, so a number doesn't follow from a row's position: 0xFFFFFE02 is
// followed by 0xFFFFFE04. The extra slot holds the null row at which addReservedDictTags stops.
// Rows missing below the declared count would be zero-filled and end the walk early, while too
// many rows would not compile.
const AmbReservedTagRow AmbReservedElementTags[AMB_RESERVED_ELEMENT_COUNT + 1] = {
    {"element", 0xFFFFFE00, NO_DATA_TYPE, kRes},
    {"attribute", 0xFFFFFE01, NO_DATA_TYPE, kRes},
    {"Index", 0xFFFFFE02, NO_DATA_TYPE, kRes},
    {"ElementComponent", 0xFFFFFE04, NO_DATA_TYPE, kRes},
    {"AttributeComponent", 0xFFFFFE05, NO_DATA_TYPE, kRes},
    {"Collection", 0xFFFFFE06, NO_DATA_TYPE, kRes},
    {"Prefix", 0xFFFFFE07, NO_DATA_TYPE, kRes},
    {"NextDictNums", 0xFFFFFE08, NO_DATA_TYPE, kRes},
    {"DocumentTitle", 0xFFFFFE09, TEXT_DATA_TYPE, kRes},
    {"Invalid", 0xFFFFFE0A, NO_DATA_TYPE, kRes},
    {"Quarantined", 0xFFFFFE0B, TEXT_DATA_TYPE, kRes},
    {"All", 0xFFFFFE0C, NO_DATA_TYPE, kRes},
    {"Annotation", 0xFFFFFE0D, NO_DATA_TYPE, kRes},
    {"Any", 0xFFFFFE0E, NO_DATA_TYPE, kRes},
    {"AttributeGroup", 0xFFFFFE0F, NO_DATA_TYPE, kRes},
    {"Choice", 0xFFFFFE10, NO_DATA_TYPE, kRes},
    {"ComplexContent", 0xFFFFFE11, NO_DATA_TYPE, kRes},
    {"ComplexType", 0xFFFFFE12, NO_DATA_TYPE, kRes},
    {"Documentation", 0xFFFFFE13, NO_DATA_TYPE, kRes},
    {"enumeration", 0xFFFFFE14, NO_DATA_TYPE, kRes},
    {"extension", 0xFFFFFE15, NO_DATA_TYPE, kRes},
    {"Delete", 0xFFFFFE16, TEXT_DATA_TYPE, kRes},
    {"BlockChain", 0xFFFFFE17, TEXT_DATA_TYPE, kRes},
    {"EncDef", 0xFFFFFE18, TEXT_DATA_TYPE, kRes},
    {"Sweep", 0xFFFFFE19, TEXT_DATA_TYPE, kRes},
    {nullptr, 0, 0, nullptr},
};

// These numbers overlap those of the elements: 0xFFFFFE00 is "element" there and "DictNumber"
// here. A tag number therefore identifies a name only together with its type, and both sort orders
// put the type first. The two xmlns rows carry no namespace, so a lookup that matches namespaces
// finds them only with a null or empty one.
const AmbReservedTagRow AmbReservedAttributeTags[AMB_RESERVED_ATTRIBUTE_COUNT + 1] = {
    {"DictNumber", 0xFFFFFE00, NUMBER_DATA_TYPE, kRes},
    {"CollectionNumber", 0xFFFFFE01, NUMBER_DATA_TYPE, kRes},
    {"CollectionName", 0xFFFFFE02, TEXT_DATA_TYPE, kRes},
    {"name", 0xFFFFFE03, TEXT_DATA_TYPE, kRes},
    {"targetNameSpace", 0xFFFFFE04, TEXT_DATA_TYPE, kRes},
    {"type", 0xFFFFFE05, TEXT_DATA_TYPE, kRes},
    {"State", 0xFFFFFE06, TEXT_DATA_TYPE, kRes},
    {"Language", 0xFFFFFE07, TEXT_DATA_TYPE, kRes},
    {"IndexOptions", 0xFFFFFE08, TEXT_DATA_TYPE, kRes},
    {"IndexOn", 0xFFFFFE09, TEXT_DATA_TYPE, kRes},
    {"Required", 0xFFFFFE0A, TEXT_DATA_TYPE, kRes},
    {"Limit", 0xFFFFFE0B, NUMBER_DATA_TYPE, kRes},
    {"CompareRules", 0xFFFFFE0C, TEXT_DATA_TYPE, kRes},
    {"KeyComponent", 0xFFFFFE0D, NUMBER_DATA_TYPE, kRes},
    {"DataComponent", 0xFFFFFE0E, NUMBER_DATA_TYPE, kRes},
    {"LastDocumentIndexed", 0xFFFFFE0F, NUMBER_DATA_TYPE, kRes},
    {"NextElementNum", 0xFFFFFE10, NUMBER_DATA_TYPE, kRes},
    {"NextAttributeNum", 0xFFFFFE11, NUMBER_DATA_TYPE, kRes},
    {"NextIndexNum", 0xFFFFFE12, NUMBER_DATA_TYPE, kRes},
    {"NextCollectionNum", 0xFFFFFE13, NUMBER_DATA_TYPE, kRes},
    {"NextPrefixNum", 0xFFFFFE14, NUMBER_DATA_TYPE, kRes},
    {"Source", 0xFFFFFE15, TEXT_DATA_TYPE, kRes},
    {"StateChangeCount", 0xFFFFFE16, NUMBER_DATA_TYPE, kRes},
    {"xmlns", 0xFFFFFE17, TEXT_DATA_TYPE, nullptr},
    {"abstract", 0xFFFFFE18, TEXT_DATA_TYPE, kRes},
    {"base", 0xFFFFFE19, TEXT_DATA_TYPE, kRes},
    {"block", 0xFFFFFE1A, TEXT_DATA_TYPE, kRes},
    {"default", 0xFFFFFE1B, TEXT_DATA_TYPE, kRes},
    {"final", 0xFFFFFE1C, TEXT_DATA_TYPE, kRes},
    {"fixed", 0xFFFFFE1D, TEXT_DATA_TYPE, kRes},
    {"itemtype", 0xFFFFFE1E, TEXT_DATA_TYPE, kRes},
    {"membertypes", 0xFFFFFE1F, TEXT_DATA_TYPE, kRes},
    {"mixed", 0xFFFFFE20, TEXT_DATA_TYPE, kRes},
    {"nillable", 0xFFFFFE21, TEXT_DATA_TYPE, kRes},
    {"ref", 0xFFFFFE22, TEXT_DATA_TYPE, kRes},
    {"use", 0xFFFFFE23, TEXT_DATA_TYPE, kRes},
    {"value", 0xFFFFFE24, TEXT_DATA_TYPE, kRes},
    {"address", 0xFFFFFE25, TEXT_DATA_TYPE, kRes},
    {"xmlns:ambrox", 0xFFFFFE26, TEXT_DATA_TYPE, nullptr},
    {"Key", 0xFFFFFE27, BINARY_DATA_TYPE, kRes},
    {"Transaction", 0xFFFFFE28, NUMBER_DATA_TYPE, kRes},
    {"NextEncDefNum", 0xFFFFFE29, NUMBER_DATA_TYPE, kRes},
    {"encId", 0xFFFFFE2A, NUMBER_DATA_TYPE, kRes},
    {"keySize", 0xFFFFFE2B, NUMBER_DATA_TYPE, kRes},
    {"UniqueSubElements", 0xFFFFFE2C, TEXT_DATA_TYPE, kRes},
    {nullptr, 0, 0, nullptr},
};

namespace {

// Decides for the whole table whether the data type and namespace of an entry mean anything. For
// other types allocTag does not store them, comparisons skip the namespace and the copy-out leaves
// the caller's data type and namespace outputs untouched.
bool hasNamespace(TKUINT uiType) {
  return uiType == ELM_ELEMENT_TAG || uiType == ELM_ATTRIBUTE_TAG;
}

// An 8-bit string read one unit at a time: UTF-8 when the whole string is
// valid UTF-8, else one byte per unit. Nothing is allocated.
class NarrowName {
public:
  // Decodes the whole string once to settle how next() will read it, so one bad sequence changes
  // the reading of the entire name and never mixes the two ways. The bytes C3 A9 give the single
  // unit 0xE9; a lone E9 at the end is not valid UTF-8, so each byte of that name becomes a unit
  // and the last is again 0xE9.
  explicit NarrowName(const char *pszName)
      : m_puc(reinterpret_cast<const TKBYTE *>(pszName)),
        m_pucEnd(m_puc ? m_puc + strlen(pszName) : nullptr), m_bUtf8(true) {
    // The check walks its own pointer, so m_puc still stands at the start for the first next().
    const TKBYTE *puc = m_puc;
    TKUINT16 uzChar = 0;
    while (puc && puc < m_pucEnd) {
      // A decoded 0 also switches to byte reading, because users of next() take 0 as the end and
      // would cut the name short.
      if (f_getCharFromUTF8Buf(&puc, m_pucEnd, &uzChar) != TK_OK || !uzChar) {
        m_bUtf8 = false;
        break;
      }
    }
  }
  bool isNull() const { return m_puc == nullptr; }
  // The next unit, 0 at the end.
  TKUINT16 next() {
    // Repeated calls at the end keep returning 0 without moving. The copy loops rely on this to
    // get the terminator from the same call as the characters.
    if (!m_puc || m_puc >= m_pucEnd) {
      return 0;
    }
    if (!m_bUtf8) {
      return *m_puc++;
    }
    TKUINT16 uzChar = 0;
    (void)f_getCharFromUTF8Buf(&m_puc, m_pucEnd, &uzChar);
    return uzChar;
  }
  // Units in the name.
  TKUINT length() const {
    // Counts on a copy, so the position of this reader doesn't move and the name can be read
    // afterwards. Called after some next() calls, it gives only the units that remain.
    NarrowName copy = *this;
    TKUINT uiLen = 0;
    while (copy.next()) {
      uiLen++;
    }
    return uiLen;
  }

private:
  // Borrowed from the caller: the string must outlive this reader and its copies.
  const TKBYTE *m_puc;
  const TKBYTE *m_pucEnd;
  bool m_bUtf8;
};

// Order of two units that differ: lower-case values first, then the
// upper-case unit before the other, then the unit values (two different
// capitals that fold to one letter), so the order is total.
TKINT unitCompare(TKUINT16 uz1, TKUINT16 uz2) {
  // Folding comes before the unit values, so 'B' (0x42) sorts after 'a' (0x61), as "b" does after
  // "a".
  const TKUINT16 uzLow1 = f_uniToLower(uz1);
  const TKUINT16 uzLow2 = f_uniToLower(uz2);
  if (uzLow1 != uzLow2) {
    return uzLow1 < uzLow2 ? -1 : 1;
  }
  // A unit counts as upper case when folding changes it. "Index" therefore sorts directly before
  // "index", and the two remain different names.
  const bool bUpper1 = uz1 != uzLow1;
  const bool bUpper2 = uz2 != uzLow2;
  if (bUpper1 != bUpper2) {
    return bUpper1 ? -1 : 1;
  }
  // Only two capitals get here: two units that are both unchanged by folding and have the same
  // folded value would be equal, and callers pass units that differ.
  return uz1 < uz2 ? -1 : 1;
}

// Compares a name given by a unit source with a UTF-16 name.
template <class Next> TKINT compareUnits(bool bNull1, Next next1, const TKUINT16 *puzName2) {
  // Null and empty are the same name here, which lets an entry without a namespace match a search
  // with an empty one.
  const bool bNull2 = puzName2 == nullptr;
  if (bNull1 || bNull2) {
    // The short circuit matters: for a null first name next1 may read through that null pointer,
    // so it must not be called.
    const bool bEmpty1 = bNull1 || next1() == 0;
    const bool bEmpty2 = bNull2 || *puzName2 == 0;
    if (bEmpty1 && bEmpty2) {
      return 0;
    }
    return bEmpty1 ? -1 : 1;
  }
  // The first pair of units that differs decides alone; later units are not looked at. For "Ab"
  // and "aa" the result is -1 from 'A' before 'a', although 'b' follows 'a'. Because each unit has
  // a fixed rank, this is an ordinary lexicographic order, which the binary searches need.
  for (;;) {
    const TKUINT16 uz1 = next1();
    const TKUINT16 uz2 = *puzName2++;
    if (uz1 == uz2) {
      if (!uz1) {
        return 0;
      }
      continue;
    }
    // A name that is a prefix of the other sorts first: "name" comes before "names".
    if (!uz1) {
      return -1;
    }
    if (!uz2) {
      return 1;
    }
    return unitCompare(uz1, uz2);
  }
}

// The lambda advances this function's own copy of the pointer, so the caller's pointer stays where
// it was.
TKINT uniNameCompare(const TKUINT16 *puz1, const TKUINT16 *puz2) {
  return compareUnits(
      puz1 == nullptr, [&puz1]() { return *puz1++; }, puz2);
}

// Order of the name array: type, then name, then namespace where the type has one. Entries with
// the same type and name are thus neighbours, which the ambiguity test in findTagByTypeAndName
// depends on.
TKINT compareTagTypeAndName(const AmbTagInfoTag *p1, const AmbTagInfoTag *p2) {
  if (p1->uiType != p2->uiType) {
    return p1->uiType < p2->uiType ? -1 : 1;
  }
  TKINT iCmp = uniNameCompare(p1->puzTagName, p2->puzTagName);
  if (iCmp == 0 && hasNamespace(p1->uiType)) {
    iCmp = uniNameCompare(p1->puzNamespace, p2->puzNamespace);
  }
  return iCmp;
}

// Order of the number array. Numbers are compared rather than subtracted because they are unsigned
// and reach values such as 0xFFFFFE00, where a difference could wrap.
TKINT compareTagTypeAndNum(const AmbTagInfoTag *p1, const AmbTagInfoTag *p2) {
  if (p1->uiType != p2->uiType) {
    return p1->uiType < p2->uiType ? -1 : 1;
  }
  if (p1->uiTagNum != p2->uiTagNum) {
    return p1->uiTagNum < p2->uiTagNum ? -1 : 1;
  }
  return 0;
}

// The name a caller gave: the UTF-16 one when given and non-empty, else the
// 8-bit one.
struct GivenName {
  const TKUINT16 *puz;
  const char *psz;
  // At most one of the two pointers is set afterwards, so later code can test either one. An empty
  // UTF-16 name with the 8-bit name "abc" selects "abc"; two null or empty names leave both
  // pointers null.
  GivenName(const TKUINT16 *puzName, const char *pszName)
      : puz(puzName && *puzName ? puzName : nullptr),
        psz(puz ? nullptr : (pszName && *pszName ? pszName : nullptr)) {}
  bool empty() const { return !puz && !psz; }
};

} // namespace

// ---------------------------------------------------------------------------
// Order
// ---------------------------------------------------------------------------

TKINT F_NameTable::tagNameCompare(const TKUINT16 *puzName1, const char *pszName1,
                                  const TKUINT16 *puzName2) {
  // A UTF-16 pointer is used here even when its string is empty; the fallback to the 8-bit name is
  // made earlier, by GivenName. With both names null the comparison is against an empty name.
  if (puzName1 || !pszName1) {
    return uniNameCompare(puzName1, puzName2);
  }
  // Compares straight from the 8-bit string, so a lookup by such a name allocates nothing.
  NarrowName name1(pszName1);
  return compareUnits(
      false, [&name1]() { return name1.next(); }, puzName2);
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

F_NameTable::F_NameTable() : m_pool(1024) {}

F_NameTable::~F_NameTable() {
  clearTable(0);
  m_pool.poolFree();
}

// Returns the table to its empty state. All entries, names and namespace strings live in the pool,
// so every AmbTagInfoTag pointer handed out before becomes invalid here. A size of 0 keeps the
// pool's current block size, and the new size is set only while the pool is empty.
void F_NameTable::clearTable(TKUINT uiPoolBlockSize) {
  m_pool.poolFree();
  if (uiPoolBlockSize) {
    m_pool.setBlockSize(uiPoolBlockSize);
  }
  m_uiTotalPoolBytes = 0;
  if (m_ppSortedByTagTypeAndName) {
    f_free(&m_ppSortedByTagTypeAndName);
  }
  // This pointer lies inside the block just freed, as its second half, so it is only reset and
  // must never be freed by itself.
  m_ppSortedByTagTypeAndNum = nullptr;
  m_uiTblSize = 0;
  m_uiNumTags = 0;
  if (m_ppuzNamespaces) {
    f_free(&m_ppuzNamespaces);
  }
  m_uiNamespaceListSize = 0;
  m_uiNumNamespaces = 0;
  m_bTablesSorted = false;
  // An empty table counts as complete. Only addTag skipping a name at the limit, or a clone of an
  // incomplete source, turns these flags off, and only then do lookups turn to the dictionary.
  m_bLoadedAllElements = true;
  m_bLoadedAllAttributes = true;
  m_uiNumElementsAdded = 0;
  m_uiNumAttributesAdded = 0;
}

// Picks a pool block of one eighth of the source's bytes, held between 1024 and 0x10000, so a
// clone needs few blocks whatever its size. The steps join without a jump: 8192 / 8 is 1024, and
// 0x80007 / 8 is 0x10000. A source of 100000 bytes gets blocks of 12500.
TKUINT F_NameTable::cloneBlockSize(TKUINT uiPoolBytes) {
  if (uiPoolBytes < 8192) {
    return 1024;
  }
  if (uiPoolBytes < 0x80008) {
    return uiPoolBytes / 8;
  }
  return 0x10000;
}

// Adds the reserved names without the limit, so they are present even in a table that leaves other
// names to the dictionary. They still count towards the limit of later adds. An error returns at
// once and leaves the rows added so far in the table.
RCODE F_NameTable::addReservedDictTags() {
  for (const AmbReservedTagRow *pRow = AmbReservedElementTags; pRow->pszTagName; pRow++) {
    RCODE rc = addTag(ELM_ELEMENT_TAG, nullptr, pRow->pszTagName, pRow->uiTagNum, pRow->uiDataType,
                      pRow->puzNamespace, false, false);
    if (rc != TK_OK) {
      return rc;
    }
  }
  for (const AmbReservedTagRow *pRow = AmbReservedAttributeTags; pRow->pszTagName; pRow++) {
    RCODE rc = addTag(ELM_ATTRIBUTE_TAG, nullptr, pRow->pszTagName, pRow->uiTagNum,
                      pRow->uiDataType, pRow->puzNamespace, false, false);
    if (rc != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

// Replaces the whole content of this table, so earlier entry pointers become invalid even if the
// copy then fails. Names and namespaces are copied into this table's own pool and nothing is
// shared with the source. On an error the table keeps the part copied so far.
RCODE F_NameTable::cloneNameTable(F_NameTable *pSrc) {
  clearTable(cloneBlockSize(pSrc->m_uiTotalPoolBytes));
  RCODE rc;
  // Sizing both arrays once to the source's count spares the repeated growth that addTag would
  // cause.
  if (pSrc->m_uiNumTags && (rc = reallocSortTables(pSrc->m_uiNumTags)) != TK_OK) {
    return rc;
  }
  // Sorting changes the source too: its arrays are reordered in place, so it must not be in use by
  // another thread at that moment.
  pSrc->sortTags();
  for (TKUINT ui = 0; ui < pSrc->m_uiNumTags; ui++) {
    const AmbTagInfoTag *p = pSrc->m_ppSortedByTagTypeAndNum[ui];
    const bool bNs = hasNamespace(p->uiType);
    // No duplicate check is made, since the entries come from a single table. The adds leave the
    // arrays marked unsorted and one sort at the end puts them in order, which is cheaper than a
    // search and two moves per entry.
    if ((rc = addTag(p->uiType, p->puzTagName, nullptr, p->uiTagNum, bNs ? p->uiDataType : 0,
                     bNs ? p->puzNamespace : nullptr, false, true)) != TK_OK) {
      return rc;
    }
  }
  sortTags();
  // A source that leaves definitions to the dictionary passes that on: the
  // copy holds no more names than the source did.
  m_bLoadedAllElements = m_bLoadedAllElements && pSrc->m_bLoadedAllElements;
  m_bLoadedAllAttributes = m_bLoadedAllAttributes && pSrc->m_bLoadedAllAttributes;
  return TK_OK;
}

// Merges the source into this table. An entry whose type and name, or type and number, is already
// here is skipped and this table's own entry stays. Another error stops the merge, with the
// entries added before it left in place.
RCODE F_NameTable::importFromNameTable(F_NameTable *pSrc) {
  RCODE rc;
  // The sum is an upper bound, since duplicates take no slot.
  const TKUINT uiWanted = m_uiNumTags + pSrc->m_uiNumTags;
  if (uiWanted > m_uiTblSize && (rc = reallocSortTables(uiWanted)) != TK_OK) {
    return rc;
  }
  pSrc->sortTags();
  // A duplicate check needs sorted arrays.
  sortTags();
  for (TKUINT ui = 0; ui < pSrc->m_uiNumTags; ui++) {
    const AmbTagInfoTag *p = pSrc->m_ppSortedByTagTypeAndNum[ui];
    const bool bNs = hasNamespace(p->uiType);
    rc = addTag(p->uiType, p->puzTagName, nullptr, p->uiTagNum, bNs ? p->uiDataType : 0,
                bNs ? p->puzNamespace : nullptr, true, true);
    // TK_ERR_EXISTS is the normal answer for a name both tables hold, so it doesn't end the merge.
    if (rc != TK_OK && rc != TK_ERR_EXISTS) {
      return rc;
    }
  }
  sortTags();
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Adding and removing
// ---------------------------------------------------------------------------

RCODE F_NameTable::poolTake(TKUINT uiSize, void **ppv) {
  // All pool memory is taken through here, so m_uiTotalPoolBytes stays the sum that cloneBlockSize
  // works from. The bytes count only when the pool delivered them.
  RCODE rc = m_pool.poolCalloc(uiSize, ppv);
  if (rc == TK_OK) {
    m_uiTotalPoolBytes += uiSize;
  }
  return rc;
}

// Makes an entry and its strings in the pool but doesn't enter it in the sort arrays; addTag does
// that. Either everything is made, or the pool and its byte count go back to where they were and
// *ppTagInfo stays null.
RCODE F_NameTable::allocTag(TKUINT uiType, const TKUINT16 *puzTagName, const char *pszTagName,
                            TKUINT uiTagNum, TKUINT uiDataType, const TKUINT16 *puzNamespace,
                            AmbTagInfoTag **ppTagInfo) {
  *ppTagInfo = nullptr;
  // The mark must be taken before the first poolTake, so that one freeToMark undoes the entry, the
  // name and a new namespace string together.
  void *pvMark = m_pool.poolMark();
  const TKUINT uiSavedBytes = m_uiTotalPoolBytes;
  AmbTagInfoTag *pTagInfo = nullptr;
  TKUINT16 *puzName = nullptr;
  RCODE rc = poolTake(sizeof(AmbTagInfoTag), reinterpret_cast<void **>(&pTagInfo));
  if (rc == TK_OK) {
    if (puzTagName) {
      const TKUINT uiLen = f_unilen(puzTagName);
      if ((rc = poolTake((uiLen + 1) * sizeof(TKUINT16), reinterpret_cast<void **>(&puzName))) ==
          TK_OK) {
        memcpy(puzName, puzTagName, (uiLen + 1) * sizeof(TKUINT16));
      }
    } else {
      NarrowName name(pszTagName);
      const TKUINT uiLen = name.length();
      if ((rc = poolTake((uiLen + 1) * sizeof(TKUINT16), reinterpret_cast<void **>(&puzName))) ==
          TK_OK) {
        // The loop runs one step past the length: next() then returns 0, which is the terminator.
        for (TKUINT ui = 0; ui <= uiLen; ui++) {
          puzName[ui] = name.next();
        }
      }
    }
  }
  if (rc == TK_OK) {
    pTagInfo->uiType = uiType;
    pTagInfo->puzTagName = puzName;
    pTagInfo->uiTagNum = uiTagNum;
    if (hasNamespace(uiType)) {
      pTagInfo->uiDataType = uiDataType;
      // An empty namespace is stored as none, so the namespace list never holds an empty string.
      if (puzNamespace && *puzNamespace) {
        TKUINT uiInsertPos = 0;
        // Equal namespaces share one string. On a miss the search also yields the slot for the new
        // one, which stays right because nothing is inserted between the search and
        // insertNamespace.
        TKUINT16 *puzInterned = findNamespace(puzNamespace, &uiInsertPos);
        if (!puzInterned) {
          const TKUINT uiLen = f_unilen(puzNamespace);
          if ((rc = poolTake((uiLen + 1) * sizeof(TKUINT16),
                             reinterpret_cast<void **>(&puzInterned))) == TK_OK) {
            memcpy(puzInterned, puzNamespace, (uiLen + 1) * sizeof(TKUINT16));
            // insertNamespace can fail only before it has stored the pointer. The rollback below
            // therefore never leaves the namespace list pointing at released pool memory.
            rc = insertNamespace(puzInterned, uiInsertPos);
          }
        }
        pTagInfo->puzNamespace = puzInterned;
      }
    }
  }
  if (rc != TK_OK) {
    m_pool.freeToMark(pvMark);
    m_uiTotalPoolBytes = uiSavedBytes;
    return rc;
  }
  *ppTagInfo = pTagInfo;
  return TK_OK;
}

// Both sort arrays share one allocation: the name order in the first half, the number order in the
// second. For a size of 256 the block has 512 pointers and the number order starts at index 256.
// The old arrays are released only after the copy, so a failed allocation leaves the table usable.
RCODE F_NameTable::reallocSortTables(TKUINT uiNewTblSize) {
  // A size below the current count would make the copies overrun the new arrays, so it is raised
  // to the count.
  if (uiNewTblSize < m_uiNumTags) {
    uiNewTblSize = m_uiNumTags;
  }
  AmbTagInfoTag **ppNew = nullptr;
  RCODE rc = f_alloc(uiNewTblSize * 2 * sizeof(AmbTagInfoTag *), &ppNew);
  if (rc != TK_OK) {
    return rc;
  }
  if (m_uiNumTags) {
    memcpy(ppNew, m_ppSortedByTagTypeAndName, m_uiNumTags * sizeof(AmbTagInfoTag *));
    // The halves are copied separately because the second half starts at a different offset in the
    // new block.
    memcpy(ppNew + uiNewTblSize, m_ppSortedByTagTypeAndNum, m_uiNumTags * sizeof(AmbTagInfoTag *));
  }
  if (m_ppSortedByTagTypeAndName) {
    f_free(&m_ppSortedByTagTypeAndName);
  }
  m_ppSortedByTagTypeAndName = ppNew;
  m_ppSortedByTagTypeAndNum = ppNew + uiNewTblSize;
  m_uiTblSize = uiNewTblSize;
  return TK_OK;
}

// The size doubles up to 2048 and then grows by fixed steps: 256, 512, 1024, 2048, 4096, 6144. A
// clone starts from its exact count instead, so it may go from 300 to 600.
RCODE F_NameTable::growSortTables() {
  TKUINT uiNewSize;
  if (!m_uiTblSize) {
    uiNewSize = 256;
  } else if (m_uiTblSize < 2048) {
    uiNewSize = m_uiTblSize * 2;
  } else {
    uiNewSize = m_uiTblSize + 2048;
  }
  return reallocSortTables(uiNewSize);
}

// Both positions must be at most m_uiNumTags. They remain valid when the arrays grow here, since
// growing copies the entries without reordering them. The count rises only after both arrays hold
// the entry.
RCODE F_NameTable::insertTagInTables(AmbTagInfoTag *pTagInfo, TKUINT uiTagNameTblInsertPos,
                                     TKUINT uiTagNumTblInsertPos) {
  RCODE rc;
  if (m_uiNumTags == m_uiTblSize && (rc = growSortTables()) != TK_OK) {
    return rc;
  }
  AmbTagInfoTag **ppName = m_ppSortedByTagTypeAndName;
  AmbTagInfoTag **ppNum = m_ppSortedByTagTypeAndNum;
  memmove(&ppName[uiTagNameTblInsertPos + 1], &ppName[uiTagNameTblInsertPos],
          (m_uiNumTags - uiTagNameTblInsertPos) * sizeof(AmbTagInfoTag *));
  ppName[uiTagNameTblInsertPos] = pTagInfo;
  memmove(&ppNum[uiTagNumTblInsertPos + 1], &ppNum[uiTagNumTblInsertPos],
          (m_uiNumTags - uiTagNumTblInsertPos) * sizeof(AmbTagInfoTag *));
  ppNum[uiTagNumTblInsertPos] = pTagInfo;
  m_uiNumTags++;
  return TK_OK;
}

// Stores only the pointer; the string stays owned by the pool. The list must remain in
// uniNameCompare order, so the position has to come from findNamespace for this same string.
RCODE F_NameTable::insertNamespace(TKUINT16 *puzNamespace, TKUINT uiInsertPos) {
  if (m_uiNumNamespaces == m_uiNamespaceListSize) {
    TKUINT16 **ppNew = nullptr;
    const TKUINT uiNewSize = m_uiNamespaceListSize + 32;
    RCODE rc = f_alloc(uiNewSize * sizeof(TKUINT16 *), &ppNew);
    if (rc != TK_OK) {
      return rc;
    }
    if (m_uiNumNamespaces) {
      memcpy(ppNew, m_ppuzNamespaces, m_uiNumNamespaces * sizeof(TKUINT16 *));
    }
    if (m_ppuzNamespaces) {
      f_free(&m_ppuzNamespaces);
    }
    m_ppuzNamespaces = ppNew;
    m_uiNamespaceListSize = uiNewSize;
  }
  // Shifts the entries from the insertion point up by one. At the end of the list the length is 0
  // and nothing moves.
  memmove(&m_ppuzNamespaces[uiInsertPos + 1], &m_ppuzNamespaces[uiInsertPos],
          (m_uiNumNamespaces - uiInsertPos) * sizeof(TKUINT16 *));
  m_ppuzNamespaces[uiInsertPos] = puzNamespace;
  m_uiNumNamespaces++;
  return TK_OK;
}

// Adds one name. With bCheckDuplicates the entry goes into its sorted place in both arrays;
// without it the entry is appended and the next lookup sorts. The unchecked way suits bulk loading
// but accepts duplicates, so the caller must know that the names and numbers are new.
RCODE F_NameTable::addTag(TKUINT uiType, const TKUINT16 *puzTagName, const char *pszTagName,
                          TKUINT uiTagNum, TKUINT uiDataType, const TKUINT16 *puzNamespace,
                          bool bCheckDuplicates, bool bLimitNumToLoad) {
  const GivenName name(puzTagName, pszTagName);
  // Number 0 is refused, as is a name that is null or empty in both widths.
  if (name.empty() || !uiTagNum) {
    return TK_ERR_INVALID_PARM;
  }
  // At the limit the name is dropped and TK_OK is returned, so a caller can't tell from the result
  // that it is absent. The cleared flag records it, and incomplete() later sends lookups with a
  // database handle to the dictionary. This comes before the duplicate check, so a name already
  // present gets TK_OK here too.
  if (bLimitNumToLoad) {
    if (uiType == ELM_ELEMENT_TAG && m_uiNumElementsAdded >= AMB_NAME_TABLE_LIMIT) {
      m_bLoadedAllElements = false;
      return TK_OK;
    }
    if (uiType == ELM_ATTRIBUTE_TAG && m_uiNumAttributesAdded >= AMB_NAME_TABLE_LIMIT) {
      m_bLoadedAllAttributes = false;
      return TK_OK;
    }
  }
  TKUINT uiNamePos = m_uiNumTags;
  TKUINT uiNumPos = m_uiNumTags;
  if (bCheckDuplicates) {
    // Both searches must miss, and each then leaves its insertion position. The name search
    // includes the namespace, so one name may exist in two namespaces as long as the numbers
    // differ.
    if (findTagByTypeAndName(uiType, name.puz, name.psz, true, puzNamespace, nullptr, &uiNamePos) ||
        findTagByTypeAndNum(uiType, uiTagNum, &uiNumPos)) {
      return TK_ERR_EXISTS;
    }
  }
  // Room in the sort arrays first, so that nothing can fail once the entry
  // (and a namespace it interns) has been made.
  RCODE rc;
  if (m_uiNumTags == m_uiTblSize && (rc = growSortTables()) != TK_OK) {
    return rc;
  }
  AmbTagInfoTag *pTagInfo = nullptr;
  if ((rc = allocTag(uiType, name.puz, name.psz, uiTagNum, uiDataType, puzNamespace, &pTagInfo)) !=
      TK_OK) {
    return rc;
  }
  if (!bCheckDuplicates) {
    uiNamePos = m_uiNumTags;
    uiNumPos = m_uiNumTags;
  }
  // The result needs no check: its only error is a failure to grow, and the room was made above.
  insertTagInTables(pTagInfo, uiNamePos, uiNumPos);
  // Appending to a table that already has entries may break the order, while a single entry is
  // sorted by itself. A checked insert leaves the flag alone, since its searches have already
  // sorted the arrays and the entry went into its place.
  if (!bCheckDuplicates && m_uiNumTags > 1) {
    m_bTablesSorted = false;
  } else if (m_uiNumTags == 1) {
    m_bTablesSorted = true;
  }
  if (uiType == ELM_ELEMENT_TAG) {
    m_uiNumElementsAdded++;
  } else if (uiType == ELM_ATTRIBUTE_TAG) {
    m_uiNumAttributesAdded++;
  }
  return TK_OK;
}

// Takes the entry out of both arrays; an unknown number is silently ignored. Its memory and its
// namespace string stay in the pool until the table is cleared. The remaining entries keep their
// order, so no new sort is needed.
void F_NameTable::removeTag(TKUINT uiType, TKUINT uiTagNum) {
  TKUINT uiNumPos = 0;
  AmbTagInfoTag *pTagInfo = findTagByTypeAndNum(uiType, uiTagNum, &uiNumPos);
  if (!pTagInfo) {
    return;
  }
  // The number search leaves the insertion position on a miss only; find
  // the entry's own slot in both arrays.
  AmbTagInfoTag **ppNum = m_ppSortedByTagTypeAndNum;
  // Finds the first entry that doesn't sort before this one. The arrays are in order here because
  // findTagByTypeAndNum has just sorted them.
  TKUINT uiLow = 0;
  TKUINT uiHigh = m_uiNumTags;
  while (uiLow < uiHigh) {
    const TKUINT uiMid = (uiLow + uiHigh) / 2;
    if (compareTagTypeAndNum(ppNum[uiMid], pTagInfo) < 0) {
      uiLow = uiMid + 1;
    } else {
      uiHigh = uiMid;
    }
  }
  // Unchecked adds can leave several entries that compare equal, so the walk goes on until the
  // pointer itself matches.
  while (uiLow < m_uiNumTags && ppNum[uiLow] != pTagInfo) {
    uiLow++;
  }
  if (uiLow == m_uiNumTags) {
    return;
  }
  uiNumPos = uiLow;

  AmbTagInfoTag **ppName = m_ppSortedByTagTypeAndName;
  uiLow = 0;
  uiHigh = m_uiNumTags;
  while (uiLow < uiHigh) {
    const TKUINT uiMid = (uiLow + uiHigh) / 2;
    if (compareTagTypeAndName(ppName[uiMid], pTagInfo) < 0) {
      uiLow = uiMid + 1;
    } else {
      uiHigh = uiMid;
    }
  }
  while (uiLow < m_uiNumTags && ppName[uiLow] != pTagInfo) {
    uiLow++;
  }
  if (uiLow == m_uiNumTags) {
    return;
  }
  const TKUINT uiNamePos = uiLow;
  // Both slots are known before either array is changed, so the two arrays always hold the same
  // set of entries.
  memmove(&ppName[uiNamePos], &ppName[uiNamePos + 1],
          (m_uiNumTags - uiNamePos - 1) * sizeof(AmbTagInfoTag *));
  memmove(&ppNum[uiNumPos], &ppNum[uiNumPos + 1],
          (m_uiNumTags - uiNumPos - 1) * sizeof(AmbTagInfoTag *));
  m_uiNumTags--;
}

// Sorting is put off until an order is needed, so a bulk load costs one sort. The lookups call
// this too, which means that a lookup after unchecked adds writes to the table; threads sharing it
// need it sorted beforehand.
void F_NameTable::sortTags() {
  if (m_bTablesSorted) {
    return;
  }
  if (m_uiNumTags > 1) {
    std::sort(m_ppSortedByTagTypeAndName, m_ppSortedByTagTypeAndName + m_uiNumTags,
              [](const AmbTagInfoTag *p1, const AmbTagInfoTag *p2) {
                return compareTagTypeAndName(p1, p2) < 0;
              });
    std::sort(m_ppSortedByTagTypeAndNum, m_ppSortedByTagTypeAndNum + m_uiNumTags,
              [](const AmbTagInfoTag *p1, const AmbTagInfoTag *p2) {
                return compareTagTypeAndNum(p1, p2) < 0;
              });
  }
  m_bTablesSorted = true;
}

// ---------------------------------------------------------------------------
// Lookups in the table
// ---------------------------------------------------------------------------

AmbTagInfoTag *F_NameTable::findTagByTypeAndNum(TKUINT uiType, TKUINT uiTagNum,
                                                TKUINT *puiInsertPos) {
  // The sort must come first, or the binary search would miss entries that unchecked adds
  // appended.
  sortTags();
  TKUINT uiLow = 0;
  TKUINT uiHigh = m_uiNumTags;
  while (uiLow < uiHigh) {
    const TKUINT uiMid = (uiLow + uiHigh) / 2;
    const AmbTagInfoTag *p = m_ppSortedByTagTypeAndNum[uiMid];
    if (p->uiType == uiType && p->uiTagNum == uiTagNum) {
      // The position is reported on a hit as well as on a miss: the entry's index here, the
      // insertion index below.
      if (puiInsertPos) {
        *puiInsertPos = uiMid;
      }
      return m_ppSortedByTagTypeAndNum[uiMid];
    }
    if (p->uiType < uiType || (p->uiType == uiType && p->uiTagNum < uiTagNum)) {
      uiLow = uiMid + 1;
    } else {
      uiHigh = uiMid;
    }
  }
  if (puiInsertPos) {
    *puiInsertPos = uiLow;
  }
  return nullptr;
}

// Binary search in the name array. Without bMatchNamespace, or for a type without namespaces, the
// name alone decides and any one of several equal entries may be returned. The returned entry
// belongs to the table and lasts until the table is cleared.
AmbTagInfoTag *F_NameTable::findTagByTypeAndName(TKUINT uiType, const TKUINT16 *puzTagName,
                                                 const char *pszTagName, bool bMatchNamespace,
                                                 const TKUINT16 *puzNamespace, bool *pbAmbiguous,
                                                 TKUINT *puiInsertPos) {
  sortTags();
  if (pbAmbiguous) {
    *pbAmbiguous = false;
  }
  const GivenName name(puzTagName, pszTagName);
  const bool bNs = hasNamespace(uiType);
  const bool bCompareNs = bNs && bMatchNamespace;
  // Sign of (entry - searched).
  auto compareEntry = [&](const AmbTagInfoTag *p) -> TKINT {
    if (p->uiType != uiType) {
      return p->uiType < uiType ? -1 : 1;
    }
    // tagNameCompare gives searched against entry, so the sign is turned to give entry against
    // searched. An entry "name" with "type" searched yields -1, and the search goes on in the
    // upper half.
    TKINT iCmp = -tagNameCompare(name.puz, name.psz, p->puzTagName);
    if (iCmp == 0 && bCompareNs) {
      iCmp = -uniNameCompare(puzNamespace, p->puzNamespace);
    }
    return iCmp;
  };
  TKUINT uiLow = 0;
  TKUINT uiHigh = m_uiNumTags;
  while (uiLow < uiHigh) {
    const TKUINT uiMid = (uiLow + uiHigh) / 2;
    const TKINT iCmp = compareEntry(m_ppSortedByTagTypeAndName[uiMid]);
    if (iCmp == 0) {
      // Entries of one name lie side by side, so looking at the two neighbours of the hit is
      // enough to tell whether the name exists in more than one namespace.
      if (pbAmbiguous && bNs && !bMatchNamespace) {
        auto sameName = [&](TKUINT uiPos) {
          const AmbTagInfoTag *p = m_ppSortedByTagTypeAndName[uiPos];
          return p->uiType == uiType && tagNameCompare(name.puz, name.psz, p->puzTagName) == 0;
        };
        *pbAmbiguous =
            (uiMid > 0 && sameName(uiMid - 1)) || (uiMid + 1 < m_uiNumTags && sameName(uiMid + 1));
      }
      if (puiInsertPos) {
        *puiInsertPos = uiMid;
      }
      return m_ppSortedByTagTypeAndName[uiMid];
    }
    if (iCmp < 0) {
      uiLow = uiMid + 1;
    } else {
      uiHigh = uiMid;
    }
  }
  if (puiInsertPos) {
    *puiInsertPos = uiLow;
  }
  return nullptr;
}

// The namespace list is kept sorted at every insert, so no sort is needed first. The comparison is
// exact as to case: two namespaces that differ only in capitals are interned separately.
TKUINT16 *F_NameTable::findNamespace(const TKUINT16 *puzNamespace, TKUINT *puiInsertPos) {
  TKUINT uiLow = 0;
  TKUINT uiHigh = m_uiNumNamespaces;
  while (uiLow < uiHigh) {
    const TKUINT uiMid = (uiLow + uiHigh) / 2;
    const TKINT iCmp = uniNameCompare(puzNamespace, m_ppuzNamespaces[uiMid]);
    if (iCmp == 0) {
      if (puiInsertPos) {
        *puiInsertPos = uiMid;
      }
      return m_ppuzNamespaces[uiMid];
    }
    // The sign here is searched against entry, the reverse of compareEntry, so a positive result
    // moves to the upper half.
    if (iCmp > 0) {
      uiLow = uiMid + 1;
    } else {
      uiHigh = uiMid;
    }
  }
  if (puiInsertPos) {
    *puiInsertPos = uiLow;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Lookups for callers
// ---------------------------------------------------------------------------

RCODE F_NameTable::copyTagName(TKUINT16 *puzDestName, char *pszDestName, TKUINT *puiDestBufSize,
                               const TKUINT16 *puzSrcName, bool bTruncatedNamesOk) {
  const TKUINT uiLen = puzSrcName ? f_unilen(puzSrcName) : 0;
  // With no buffer this is a length query: the answer is in units and leaves out the terminator,
  // so "name" gives 4.
  if (!puzDestName && !pszDestName) {
    *puiDestBufSize = uiLen;
    return TK_OK;
  }
  // The size comes in as bytes but goes out as units copied. A UTF-16 buffer of 6 bytes has room
  // for 3 units: "name" is cut to "na" plus the terminator, the size becomes 2, and the result is
  // TK_ERR_BUFFER_OVERFLOW unless truncation is allowed.
  const TKUINT uiRoom = puzDestName ? *puiDestBufSize / sizeof(TKUINT16) : *puiDestBufSize;
  // Not even a terminator fits, so the buffer isn't written. This also covers a UTF-16 buffer of a
  // single byte.
  if (!uiRoom) {
    *puiDestBufSize = 0;
    return uiLen && !bTruncatedNamesOk ? TK_ERR_BUFFER_OVERFLOW : TK_OK;
  }
  // Room is at least 1 here, so the subtraction can't wrap; the slot held back is for the
  // terminator.
  const TKUINT uiCopy = std::min(uiLen, uiRoom - 1);
  RCODE rc = TK_OK;
  TKUINT uiCopied = 0;
  if (puzDestName) {
    if (uiCopy) {
      memcpy(puzDestName, puzSrcName, uiCopy * sizeof(TKUINT16));
    }
    uiCopied = uiCopy;
    puzDestName[uiCopied] = 0;
  } else {
    for (; uiCopied < uiCopy; uiCopied++) {
      // The 8-bit output is one byte per unit and not UTF-8, so a unit above 0xFF can't be
      // written. The buffer then holds the terminated part before it, and this error takes
      // precedence over the overflow.
      if (puzSrcName[uiCopied] > 0xFF) {
        rc = TK_ERR_BAD_CHAR;
        break;
      }
      pszDestName[uiCopied] = static_cast<char>(puzSrcName[uiCopied]);
    }
    pszDestName[uiCopied] = 0;
  }
  *puiDestBufSize = uiCopied;
  if (rc == TK_OK && uiCopied < uiLen && !bTruncatedNamesOk) {
    rc = TK_ERR_BUFFER_OVERFLOW;
  }
  return rc;
}

namespace {

// Releases its vector on each return path of the dictionary lookups. Copying is disabled because
// two holders would release the same vector twice.
struct DictVector {
  IF_DataVector *p = nullptr;
  DictVector() = default;
  DictVector(const DictVector &) = delete;
  DictVector &operator=(const DictVector &) = delete;
  ~DictVector() {
    if (p) {
      p->Release();
    }
  }
  RCODE make(F_DocumentDb *pDb) { return pDb->createIFDataVector(&p); }
};

// Owner of an f_alloc'ed string, also used for the strings getUnicode allocates. It can't be
// copied, since each block must be freed once.
struct Utf16Block {
  TKUINT16 *p = nullptr;
  Utf16Block() = default;
  Utf16Block(const Utf16Block &) = delete;
  Utf16Block &operator=(const Utf16Block &) = delete;
  ~Utf16Block() {
    if (p) {
      f_free(&p);
    }
  }
};

// A name in either width as UTF-16 (8-bit names read as the table reads
// them).
RCODE wideName(const TKUINT16 *puzName, const char *pszName, Utf16Block *pCopy,
               const TKUINT16 **ppuzName) {
  // The result may point into the caller's own string or into pCopy, so both must stay alive as
  // long as it is used.
  if (puzName && *puzName) {
    *ppuzName = puzName;
    return TK_OK;
  }
  NarrowName narrow(pszName);
  const TKUINT uiLen = narrow.length();
  RCODE rc = f_alloc((uiLen + 1) * sizeof(TKUINT16), &pCopy->p);
  if (rc != TK_OK) {
    return rc;
  }
  for (TKUINT ui = 0; ui <= uiLen; ui++) {
    pCopy->p[ui] = narrow.next();
  }
  *ppuzName = pCopy->p;
  return TK_OK;
}

} // namespace

// Answers from the table when it can. Only when the name is absent, a handle was given and names
// of this type were left out at the limit is the dictionary read; otherwise an absent number is
// simply TK_ERR_NOT_FOUND.
RCODE F_NameTable::getFromTagTypeAndNum(F_DocumentDb *pDb, TKUINT uiType, TKUINT uiTagNum,
                                        TKUINT16 *puzNameBuf, char *pszNameBuf,
                                        TKUINT *puiNameBufSize, TKUINT *puiDataType,
                                        TKUINT16 *puzNamespaceBuf, char *pszNamespaceBuf,
                                        TKUINT *puiNamespaceBufSize, bool bTruncatedNamesOk) {
  const AmbTagInfoTag *pTagInfo = findTagByTypeAndNum(uiType, uiTagNum);
  if (!pTagInfo) {
    if (!pDb || !incomplete(uiType)) {
      return TK_ERR_NOT_FOUND;
    }
    return dictTagByNum(pDb, uiType, uiTagNum, puzNameBuf, pszNameBuf, puiNameBufSize, puiDataType,
                        puzNamespaceBuf, pszNamespaceBuf, puiNamespaceBufSize, bTruncatedNamesOk);
  }
  return copyTagOut(uiType, pTagInfo->puzTagName, pTagInfo->uiDataType, pTagInfo->puzNamespace,
                    puzNameBuf, pszNameBuf, puiNameBufSize, puiDataType, puzNamespaceBuf,
                    pszNamespaceBuf, puiNamespaceBufSize, bTruncatedNamesOk);
}

// Only elements and attributes are ever left out of the table, so for other types a miss is final.
bool F_NameTable::incomplete(TKUINT uiType) const {
  return (uiType == ELM_ELEMENT_TAG && !m_bLoadedAllElements) ||
         (uiType == ELM_ATTRIBUTE_TAG && !m_bLoadedAllAttributes);
}

// Common output step for table entries and dictionary definitions, so both give the same results.
// A null size pointer means that part isn't wanted.
RCODE F_NameTable::copyTagOut(TKUINT uiType, const TKUINT16 *puzName, TKUINT uiDataType,
                              const TKUINT16 *puzNamespace, TKUINT16 *puzNameBuf, char *pszNameBuf,
                              TKUINT *puiNameBufSize, TKUINT *puiDataType,
                              TKUINT16 *puzNamespaceBuf, char *pszNamespaceBuf,
                              TKUINT *puiNamespaceBufSize, bool bTruncatedNamesOk) {
  RCODE rc = TK_OK;
  if (puiNameBufSize) {
    rc = copyTagName(puzNameBuf, pszNameBuf, puiNameBufSize, puzName, bTruncatedNamesOk);
  }
  if (hasNamespace(uiType)) {
    if (puiDataType) {
      *puiDataType = uiDataType;
    }
    if (puiNamespaceBufSize) {
      RCODE rcNs = copyTagName(puzNamespaceBuf, pszNamespaceBuf, puiNamespaceBufSize, puzNamespace,
                               bTruncatedNamesOk);
      // The namespace is copied even when the name failed, so both sizes are set; the first error
      // is the one returned.
      if (rc == TK_OK) {
        rc = rcNs;
      }
    }
  }
  return rc;
}

// Finds the definition through the number index, whose key is type and number, then reads name,
// data type and namespace from the document it names. Nothing is added to the table, so the next
// lookup of this number reads the dictionary again.
RCODE F_NameTable::dictTagByNum(F_DocumentDb *pDb, TKUINT uiType, TKUINT uiTagNum,
                                TKUINT16 *puzNameBuf, char *pszNameBuf, TKUINT *puiNameBufSize,
                                TKUINT *puiDataType, TKUINT16 *puzNamespaceBuf,
                                char *pszNamespaceBuf, TKUINT *puiNamespaceBufSize,
                                bool bTruncatedNamesOk) {
  DictVector search;
  DictVector found;
  RCODE rc;
  if ((rc = search.make(pDb)) != TK_OK || (rc = found.make(pDb)) != TK_OK ||
      (rc = search.p->setUINT(0, uiType)) != TK_OK ||
      (rc = search.p->setUINT(1, uiTagNum)) != TK_OK) {
    return rc;
  }
  rc = pDb->retrieveKey(AMBX_DICT_NUMBER_INDEX, search.p, SEARCH_EXACT, found.p);
  // Running off either end of the index only means that there is no such key, so callers see the
  // same code as for a miss in the table.
  if (rc == TK_ERR_EOF || rc == TK_ERR_BOF) {
    rc = TK_ERR_NOT_FOUND;
  }
  if (rc != TK_OK) {
    return rc;
  }
  F_AttrElmInfo info;
  Utf16Block name;
  Utf16Block ns;
  if ((rc = pDb->getElmAttrInfo(uiType, found.p->getDocumentID(), &info, true, false)) != TK_OK ||
      (rc = info.nameNode->getUnicode(pDb, &name.p)) != TK_OK ||
      (info.nsNode && (rc = info.nsNode->getUnicode(pDb, &ns.p)) != TK_OK)) {
    return rc;
  }
  // An empty namespace is passed on as none, as allocTag stores it. The strings are still owned by
  // the holders above and are copied out before those free them.
  return copyTagOut(uiType, name.p, info.dataType, ns.p && *ns.p ? ns.p : nullptr, puzNameBuf,
                    pszNameBuf, puiNameBufSize, puiDataType, puzNamespaceBuf, pszNamespaceBuf,
                    puiNamespaceBufSize, bTruncatedNamesOk);
}

// Looks a name up in the dictionary without regard to namespace. pSearchKey holds type and name
// only. TK_ERR_MULTIPLE_MATCHES is returned with the number and document of the first match
// already set.
RCODE F_NameTable::findTagName(F_DocumentDb *pDb, TKUINT uiType, const TKUINT16 *puzTagName,
                               IF_DataVector *pSearchKey, TKUINT *puiTagNum, TKUINT64 *pui64DocId) {
  DictVector found;
  DictVector next;
  Utf16Block foundName;
  TKUINT uiFoundType = 0;
  RCODE rc;
  if ((rc = found.make(pDb)) != TK_OK || (rc = next.make(pDb)) != TK_OK) {
    return rc;
  }
  // An inclusive search can stop at the next key when the wanted one is absent, so the type and
  // name of the key found have to be checked afterwards.
  rc = pDb->retrieveKey(AMBX_DICT_NAME_INDEX, pSearchKey, SEARCH_INCLUSIVE, found.p);
  if (rc == TK_ERR_EOF) {
    return TK_ERR_NOT_FOUND;
  }
  if (rc != TK_OK) {
    return rc;
  }
  if (found.p->getUINT(0, &uiFoundType) != TK_OK || uiFoundType != uiType ||
      found.p->getUnicode(1, &foundName.p) != TK_OK ||
      tagNameCompare(foundName.p, nullptr, puzTagName) != 0) {
    return TK_ERR_NOT_FOUND;
  }
  TKUINT uiNum = 0;
  if (found.p->getUINT(3, &uiNum) != TK_OK) {
    uiNum = 0;
  }
  *puiTagNum = uiNum;
  *pui64DocId = found.p->getDocumentID();
  // Continues from the key just found. One more key is enough to settle uniqueness; running out of
  // keys means the first match was the only one.
  rc = pDb->retrieveKey(AMBX_DICT_NAME_INDEX, found.p, SEARCH_EXCLUSIVE | SEARCH_MATCH_IDS, next.p);
  if (rc == TK_ERR_EOF) {
    return TK_OK;
  }
  if (rc != TK_OK) {
    return rc;
  }
  Utf16Block nextName;
  if (next.p->getUINT(0, &uiFoundType) == TK_OK && uiFoundType == uiType &&
      next.p->getUnicode(1, &nextName.p) == TK_OK &&
      tagNameCompare(nextName.p, nullptr, puzTagName) == 0) {
    return TK_ERR_MULTIPLE_MATCHES;
  }
  return TK_OK;
}

// Resolves a name to its number and data type, from the table first and then from the dictionary.
// The dictionary is also asked after a hit when the namespace was not given, since a left-out name
// in another namespace would make the answer ambiguous.
RCODE F_NameTable::getFromTagTypeAndName(F_DocumentDb *pDb, TKUINT uiType,
                                         const TKUINT16 *puzTagName, const char *pszTagName,
                                         bool bMatchNamespace, const TKUINT16 *puzNamespace,
                                         TKUINT *puiTagNum, TKUINT *puiDataType) {
  bool bAmbiguous = false;
  const AmbTagInfoTag *pTagInfo = findTagByTypeAndName(uiType, puzTagName, pszTagName,
                                                       bMatchNamespace, puzNamespace, &bAmbiguous);
  const bool bDictFallback = pDb && incomplete(uiType);
  RCODE rc;
  if (pTagInfo) {
    if (puiTagNum) {
      *puiTagNum = pTagInfo->uiTagNum;
    }
    if (puiDataType && hasNamespace(uiType)) {
      *puiDataType = pTagInfo->uiDataType;
    }
    // The outputs above are already filled from one of the matching entries when this error is
    // returned.
    if (bAmbiguous) {
      return TK_ERR_MULTIPLE_MATCHES;
    }
    // With the namespace matched, the hit is the one definition wanted. A complete table can also
    // be trusted to have shown every namesake.
    if (!bDictFallback || bMatchNamespace) {
      return TK_OK;
    }
  } else if (!bDictFallback) {
    return TK_ERR_NOT_FOUND;
  }

  // The dictionary's name index holds every definition of the kind.
  Utf16Block nameCopy;
  const TKUINT16 *puzName = nullptr;
  DictVector search;
  TKUINT uiNum = 0;
  TKUINT64 ui64DocId = 0;
  // The index takes UTF-16 only, so an 8-bit name is widened by the same reader the table uses;
  // both places therefore look for the same units.
  if ((rc = wideName(puzTagName, pszTagName, &nameCopy, &puzName)) != TK_OK ||
      (rc = search.make(pDb)) != TK_OK || (rc = search.p->setUINT(0, uiType)) != TK_OK ||
      (rc = search.p->setUnicode(1, puzName)) != TK_OK) {
    return rc;
  }
  if (!bMatchNamespace) {
    rc = findTagName(pDb, uiType, puzName, search.p, &uiNum, &ui64DocId);
    if (pTagInfo || rc != TK_OK) {
      // Found in the table: only whether the name is defined elsewhere too
      // is asked.
      return rc;
    }
  } else {
    DictVector found;
    // With no namespace given, component 2 of the key stays unset instead of being set to an empty
    // string.
    if (puzNamespace && *puzNamespace && (rc = search.p->setUnicode(2, puzNamespace)) != TK_OK) {
      return rc;
    }
    if ((rc = found.make(pDb)) != TK_OK) {
      return rc;
    }
    rc = pDb->retrieveKey(AMBX_DICT_NAME_INDEX, search.p, SEARCH_EXACT, found.p);
    if (rc == TK_ERR_EOF || rc == TK_ERR_BOF) {
      rc = TK_ERR_NOT_FOUND;
    }
    if (rc != TK_OK) {
      return rc;
    }
    ui64DocId = found.p->getDocumentID();
    if (found.p->getUINT(3, &uiNum) != TK_OK) {
      uiNum = 0;
    }
  }
  F_AttrElmInfo info;
  // The index key supplies the number, but the data type has to be read from the definition
  // document itself.
  if ((rc = pDb->getElmAttrInfo(uiType, ui64DocId, &info, true, false)) != TK_OK) {
    return rc;
  }
  if (puiTagNum) {
    *puiTagNum = uiNum;
  }
  if (puiDataType) {
    *puiDataType = info.dataType;
  }
  return TK_OK;
}

// One step of a walk over the entries of one type, in whichever order ppTbl has. The caller starts
// with position 0 and passes the value back unchanged. It is a plain array index, so adding or
// removing tags during a walk can make it skip or repeat entries.
RCODE F_NameTable::getNextTag(AmbTagInfoTag **ppTbl, TKUINT uiType, TKUINT *puiPosition,
                              TKUINT16 *puzNameBuf, char *pszNameBuf, TKUINT *puiNameBufSize,
                              TKUINT *puiTagNum, TKUINT *puiDataType, TKUINT16 *puzNamespaceBuf,
                              TKUINT *puiNamespaceBufSize, bool bTruncatedNamesOk) {
  TKUINT uiPos = *puiPosition;
  // Passes over the types that sort before the wanted one, which costs time only on the first call
  // of a walk.
  while (uiPos < m_uiNumTags && ppTbl[uiPos]->uiType < uiType) {
    uiPos++;
  }
  if (uiPos >= m_uiNumTags || ppTbl[uiPos]->uiType != uiType) {
    *puiPosition = uiPos;
    return TK_ERR_EOF;
  }
  const AmbTagInfoTag *pTagInfo = ppTbl[uiPos];
  *puiPosition = uiPos + 1;
  // The position has already moved on, so after a copy error such as TK_ERR_BUFFER_OVERFLOW the
  // next call goes to the following entry instead of trying this one again.
  if (puiTagNum) {
    *puiTagNum = pTagInfo->uiTagNum;
  }
  RCODE rc = TK_OK;
  if (puiNameBufSize) {
    rc = copyTagName(puzNameBuf, pszNameBuf, puiNameBufSize, pTagInfo->puzTagName,
                     bTruncatedNamesOk);
  }
  if (hasNamespace(uiType)) {
    if (puiDataType) {
      *puiDataType = pTagInfo->uiDataType;
    }
    if (puiNamespaceBufSize) {
      RCODE rcNs = copyTagName(puzNamespaceBuf, nullptr, puiNamespaceBufSize,
                               pTagInfo->puzNamespace, bTruncatedNamesOk);
      if (rc == TK_OK) {
        rc = rcNs;
      }
    }
  }
  return rc;
}

RCODE F_NameTable::getNextTagTypeAndNameOrder(TKUINT uiType, TKUINT *puiPosition,
                                              TKUINT16 *puzNameBuf, char *pszNameBuf,
                                              TKUINT *puiNameBufSize, TKUINT *puiTagNum,
                                              TKUINT *puiDataType, TKUINT16 *puzNamespaceBuf,
                                              TKUINT *puiNamespaceBufSize, bool bTruncatedNamesOk) {
  // The sort must precede reading the array pointer's content, and it also brings entries of one
  // type together, without which the walk would end too early.
  sortTags();
  return getNextTag(m_ppSortedByTagTypeAndName, uiType, puiPosition, puzNameBuf, pszNameBuf,
                    puiNameBufSize, puiTagNum, puiDataType, puzNamespaceBuf, puiNamespaceBufSize,
                    bTruncatedNamesOk);
}

RCODE F_NameTable::getNextTagTypeAndNumOrder(TKUINT uiType, TKUINT *puiPosition,
                                             TKUINT16 *puzNameBuf, char *pszNameBuf,
                                             TKUINT *puiNameBufSize, TKUINT *puiTagNum,
                                             TKUINT *puiDataType, TKUINT16 *puzNamespaceBuf,
                                             TKUINT *puiNamespaceBufSize, bool bTruncatedNamesOk) {
  // Sorts both arrays at once, so walks in either order can alternate without sorting again, as
  // long as no unchecked add comes between.
  sortTags();
  return getNextTag(m_ppSortedByTagTypeAndNum, uiType, puiPosition, puzNameBuf, pszNameBuf,
                    puiNameBufSize, puiTagNum, puiDataType, puzNamespaceBuf, puiNamespaceBufSize,
                    bTruncatedNamesOk);
}
