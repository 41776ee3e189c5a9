// UMBO small services: SEN numbers, byte-hash tables, the hash table of
// reference-counted objects, the list manager, the callback quicksort, the
// ASCII string helpers and the environment reader.
//
// Included by umbo.h; later layers include umbo.h.
#ifndef UMBO_BASE_SERVICES_H
#define UMBO_BASE_SERVICES_H

#include "umbo/base/base.h"
#include "umbo/base/sync.h"

#include <cstring>

// ===========================================================================
// SEN numbers
//
// A SEN is an unsigned integer of 1 to 9 bytes, big-endian. The count of
// leading one bits in the first byte is the count of bytes that follow, and
// the first byte's remaining bits are the value's top bits; 0xFE and 0xFF
// are followed by 7 and 8 whole value bytes. SENs are part of every stored
// node, B-tree entry and log packet, so the layout never changes. A value
// may be written longer than it needs; readers accept any length.
//
// All functions are pure or touch only the caller's buffers; any thread.
// ===========================================================================

// Length of a SEN (1-9) indexed by its first byte.
extern const TKBYTE gv_ucSENLengthArray[256];

// Length (1-9) of the SEN that starts with this byte.
TKUINT f_getSENLength(TKBYTE ucFirstByte);

// Bytes of the shortest SEN for a value: 1 below 128, otherwise the value's
// bit length divided by 7 and rounded up, but never more than 9.
TKUINT f_getSENByteCount(TKUINT64 ui64Num);

// Writes the value with max(its byte count, uiSizeWanted) bytes (at most 9)
// at *ppucBuffer and advances the cursor. The caller supplies the room.
// Returns the length written. (A literal 0 as the size also fits the
// end-bounded form below; write it as a TKUINT.)
TKUINT f_encodeSEN(TKUINT64 ui64Value, TKBYTE **ppucBuffer, TKUINT uiSizeWanted);

// Writes the value in its shortest form when it fits before pucEnd and
// advances the cursor. Returns 0, or TK_ERR_BUFFER_OVERFLOW with nothing
// written and the cursor unchanged.
RCODE f_encodeSEN(TKUINT64 ui64Value, TKBYTE **ppucBuffer, const TKBYTE *pucEnd);

// Writes the value in exactly uiSENLength bytes (1-9) and advances the
// cursor; returns the length. The caller makes sure that the value fits;
// bits beyond the length are dropped so that the length marker stays
// intact.
TKUINT f_encodeSENKnownLength(TKUINT64 ui64Value, TKUINT uiSENLength, TKBYTE **ppucBuffer);

// Decodes one SEN at *ppucBuffer that must end at or before pucEnd; the
// value goes to *pui64Value when that is not null.
// Returns 0 and advances the cursor by the SEN's length, or TK_ERR_BAD_SEN
// with the value 0 when the SEN runs past pucEnd: the cursor then still
// advances by the announced length (it may point past pucEnd), so callers
// stop on the status, never on the cursor. With no byte left at all
// (cursor at or past the end) the cursor stays where it is.
RCODE f_decodeSEN64(const TKBYTE **ppucBuffer, const TKBYTE *pucEnd, TKUINT64 *pui64Value);

// f_decodeSEN64 into a machine word.
RCODE f_decodeSEN(const TKBYTE **ppucBuffer, const TKBYTE *pucEnd, TKUINT *puiValue);

// Reading one from a stream: f_readSEN64, f_readSEN (files/stream.h).

// ===========================================================================
// Byte-hash tables
//
// A table of F_BUCKET entries whose hash bytes are a fixed permutation; the
// engine keys its table of open databases by it. The owner keeps its chains
// in the entries' pointers.
// ===========================================================================

struct F_BUCKET {
  void *pFirstInBucket; // the owner's chain for the bucket; null at allocation
  TKUINT uiHashValue;   // the bucket's hash byte
};

// Allocates uiHashTblSize zero-filled buckets whose hash bytes are i & 0xFF,
// shuffled (for 2 to 256 buckets) by a private generator seeded with 1, so
// that every process builds the same table. Free with f_freeImp.
// Returns 0 or TK_ERR_MEM (*ppHashTblRV is then null).
RCODE f_allocHashTable(TKUINT uiHashTblSize, F_BUCKET **ppHashTblRV);

// Bucket of a NUL-terminated text, ASCII letters folded to upper case (the
// first byte seeds the hash unfolded). An empty text gives bucket 0. Every
// step stays below uiNumBuckets whatever the count; the engine uses 256.
TKUINT f_strHashBucket(const char *pszStr, const F_BUCKET *pHashTbl, TKUINT uiNumBuckets);

// The same over uiBufLen bytes without case folding; no bytes give 0.
TKUINT f_binHashBucket(const void *pBuf, TKUINT uiBufLen, const F_BUCKET *pHashTbl,
                       TKUINT uiNumBuckets);

// ===========================================================================
// F_HashTable: reference-counted objects by key
// ===========================================================================

class F_HashTable;

// An object that can be kept in an F_HashTable. F_Object is a virtual base
// so that a class can derive from this and from another F_Object class with
// one reference count. The key must not change while the object is in a
// table.
class F_HashObject : public virtual F_Object {
public:
  F_HashObject();
  virtual ~F_HashObject();

  // The key bytes and their length.
  virtual const void *getKey() = 0;
  virtual TKUINT getKeyLength() = 0;
  // A number for the owner's own use.
  virtual TKUINT getObjectType() = 0;

  // The timer value (milliseconds) when the object was last added.
  TKUINT32 getTimeAdded() const { return m_ui32TimeAdded; }
  // The key's CRC-32 as of the last add.
  TKUINT32 getKeyCRC() const { return m_ui32KeyCRC; }

private:
  friend class F_HashTable;

  F_HashObject *m_pNextInBucket;
  F_HashObject *m_pPrevInBucket;
  F_HashObject *m_pNextInGlobal; // next older
  F_HashObject *m_pPrevInGlobal; // next newer
  TKUINT m_uiHashBucket;         // all ones when in no table
  TKUINT32 m_ui32TimeAdded;
  TKUINT32 m_ui32KeyCRC;
};

// A hash table of F_HashObject. It holds one reference on every object in
// it. With a mutex (set-up flag) every operation may be called from any
// thread; without one, the owner serialises all calls. Objects leave the
// table through Release, which is always called with the table's mutex
// free, so an object's destructor may call back into the table.
class F_HashTable : public F_Object {
public:
  F_HashTable();
  // Unlinks and releases every object, frees the buckets and the mutex.
  virtual ~F_HashTable();

  // Allocates uiNumBuckets zeroed buckets, sets the object limit (0: none)
  // and creates the mutex when bMultithreaded is set.
  // Returns 0, TK_ERR_MEM, the mutex's creation status,
  // TK_ERR_INVALID_PARM for 0 buckets or TK_ERR_ILLEGAL_OP when already set
  // up.
  RCODE setupHashTable(bool bMultithreaded, TKUINT uiNumBuckets, TKUINT uiMaxObjects);

  // Adds the object (the table takes a reference) at the front of its
  // bucket and as the newest object, stamped with the current timer value.
  // Without bAllowDuplicates an object with an equal key makes the result
  // TK_ERR_EXISTS and nothing changes. Past the limit the oldest objects
  // are removed and released. TK_ERR_ILLEGAL_OP before set-up.
  RCODE addObject(F_HashObject *pObject, bool bAllowDuplicates = false);

  // Finds the newest object with the key. With bRemove the object leaves
  // the table and, with ppObject, the table's reference passes to the
  // caller (without, it is released). Without bRemove and with ppObject the
  // caller gets a new reference. Returns 0 or TK_ERR_NOT_FOUND (*ppObject
  // null).
  RCODE getObject(const void *pvKey, TKUINT uiKeyLen, F_HashObject **ppObject,
                  bool bRemove = false);

  // getObject by the object's key with removal (with duplicates allowed this
  // removes the newest object with that key); and the same by key.
  RCODE removeObject(F_HashObject *pObject);
  RCODE removeObject(const void *pvKey, TKUINT uiKeyLen);

  // From null: the newest object; otherwise the next older one after
  // *ppObject, whose reference is released. The returned object carries a
  // new reference. TK_ERR_EOF (with null) at the end.
  RCODE getNextObjectInGlobal(F_HashObject **ppObject);

  // The next object in *ppObject's bucket, the same way; TK_ERR_EOF at the
  // end or when *ppObject is null.
  RCODE getNextObjectInBucket(F_HashObject **ppObject);

  // Removes and releases every object.
  void removeAllObjects();

  // Removes and releases, oldest first, every object that has been in the
  // table for at least uiMaxAge whole seconds; stops at the first younger.
  void removeAgedObjects(TKUINT uiMaxAge);

  // Sets the limit, then removes and releases the oldest objects until the
  // count is at most the limit.
  void setMaxObjects(TKUINT uiMaxObjects);
  TKUINT getMaxObjects();

  // Number of objects in the table.
  TKUINT getObjectCount();

  // Bucket of a key: its CRC-32 (from 0, no inversion) modulo the bucket
  // count; the CRC goes to *pui32KeyCRC when that is not null. Requires a
  // set-up table.
  TKUINT getHashBucket(const void *pvKey, TKUINT uiLen, TKUINT32 *pui32KeyCRC);

  // Finds an object by key without locking and without adding a reference:
  // the caller holds the mutex (or the table has none). TK_ERR_NOT_FOUND.
  RCODE findObject(const void *pvKey, TKUINT uiKeyLen, F_HashObject **ppObject);

private:
  void lock();
  void unlock();
  void linkObject(F_HashObject *pObject, TKUINT uiBucket);
  void unlinkObject(F_HashObject *pObject);
  static void releaseChain(F_HashObject *pChain);

  F_MUTEX m_hMutex;
  F_HashObject *m_pMRUObject; // newest
  F_HashObject *m_pLRUObject; // oldest
  F_HashObject **m_ppHashTable;
  TKUINT m_uiBuckets;
  TKUINT m_uiObjects;
  TKUINT m_uiMaxObjects;
};

// ===========================================================================
// List manager
//
// Items that can sit on several lists of one manager at once; each item
// has one node per list and each list holds one reference on every item on
// it. Neither class locks: the owner serialises all calls.
// ===========================================================================

class F_ListItem;
class F_ListManager;

// List number that means every list (clearList, getItemCount,
// removeFromList).
#define F_ALL_LISTS 0xFFFF

// A list head (previous: the last item, next: the first item, count: the
// items on the list) or an item's node for one list.
struct F_ListNode {
  F_ListItem *pPrevItem;
  F_ListItem *pNextItem;
  TKUINT uiListCount;
};

class F_ListManager : public F_Object {
public:
  // pListNodes is the caller's array of uiListNodeCnt list heads; it is
  // zeroed here and must outlive the manager.
  F_ListManager(F_ListNode *pListNodes, TKUINT uiListNodeCnt);
  // Clears every list.
  virtual ~F_ListManager();

  // Link the item at the front or back of the list; the list takes a
  // reference. The item must not be on that list already. A list number
  // beyond the manager's or the item's lists is ignored.
  void insertFirst(TKUINT uiList, F_ListItem *pNewFirstItem);
  void insertLast(TKUINT uiList, F_ListItem *pNewLastItem);

  // The item uiNth places after the first (0: the first); null past the end.
  // No reference is added.
  F_ListItem *getItem(TKUINT uiList, TKUINT uiNth);

  // Unlinks the item and releases the list's reference (which may free the
  // item); an item that is not on the list is ignored.
  void removeItem(TKUINT uiList, F_ListItem *pItem);

  // Removes every item of the list (F_ALL_LISTS: of every list).
  void clearList(TKUINT uiList = F_ALL_LISTS);

  // Items on the list (F_ALL_LISTS: the sum over all lists).
  TKUINT getItemCount(TKUINT uiList);

private:
  TKUINT m_uiListNodeCnt;
  F_ListNode *m_pListNodes;
};

class F_ListItem : public F_Object {
public:
  F_ListItem();
  virtual ~F_ListItem();

  // Binds the item to a manager with the caller's array of one node per
  // list (zeroed here; it must live as long as the item).
  void setup(F_ListManager *pList, F_ListNode *pListNodes, TKUINT uiListNodeCnt);

  // Leaves that list (F_ALL_LISTS: every list), releasing each list's
  // reference.
  void removeFromList(TKUINT uiList = F_ALL_LISTS);

  // Whether the item was last put on a list (cleared by any removal).
  bool isInList() const { return m_bInList; }

private:
  friend class F_ListManager;

  F_ListManager *m_pListManager;
  TKUINT m_uiListNodeCnt;
  F_ListNode *m_pListNodes;
  bool m_bInList;
};

// ===========================================================================
// Sorting
// ===========================================================================

// compare(array, i, j): below 0 when element i orders before element j.
typedef TKINT (*F_SORT_COMPARE_FUNC)(void *pvBuffer, TKUINT uiPos1, TKUINT uiPos2);
// swap(array, i, j): exchanges two elements.
typedef void (*F_SORT_SWAP_FUNC)(void *pvBuffer, TKUINT uiPos1, TKUINT uiPos2);

// Sorts elements uiLowerBounds..uiUpperBounds (inclusive) in place by
// quicksort with the middle element as pivot. A range of fewer than two
// elements calls neither callback. Not stable.
void f_qsort(void *pvBuffer, TKUINT uiLowerBounds, TKUINT uiUpperBounds,
             F_SORT_COMPARE_FUNC fnCompare, F_SORT_SWAP_FUNC fnSwap);

// The callbacks for an array of TKUINT: -1, 0 or 1; exchange.
TKINT f_qsortUINTCompare(void *pvBuffer, TKUINT uiPos1, TKUINT uiPos2);
void f_qsortUINTSwap(void *pvBuffer, TKUINT uiPos1, TKUINT uiPos2);

// ===========================================================================
// Strings and environment
// ===========================================================================

// The C library's functions of the same names.
inline TKUINT f_strlen(const char *pszStr) {
  return ::strlen(pszStr);
}
inline char *f_strcpy(char *pszDest, const char *pszSrc) {
  return ::strcpy(pszDest, pszSrc);
}
inline char *f_strncpy(char *pszDest, const char *pszSrc, TKUINT uiLen) {
  return ::strncpy(pszDest, pszSrc, uiLen);
}
inline char *f_strcat(char *pszDest, const char *pszSrc) {
  return ::strcat(pszDest, pszSrc);
}
inline char *f_strncat(char *pszDest, const char *pszSrc, TKUINT uiLen) {
  return ::strncat(pszDest, pszSrc, uiLen);
}
inline TKINT f_strcmp(const char *pszStr1, const char *pszStr2) {
  return ::strcmp(pszStr1, pszStr2);
}
inline TKINT f_strncmp(const char *pszStr1, const char *pszStr2, TKUINT uiLen) {
  return ::strncmp(pszStr1, pszStr2, uiLen);
}
inline char *f_strchr(const char *pszStr, int iChar) {
  return const_cast<char *>(::strchr(pszStr, iChar));
}
inline char *f_strrchr(const char *pszStr, int iChar) {
  return const_cast<char *>(::strrchr(pszStr, iChar));
}
inline char *f_strstr(const char *pszStr, const char *pszSearch) {
  return const_cast<char *>(::strstr(pszStr, pszSearch));
}
inline void *f_memset(void *pvMem, int iChar, TKUINT uiLen) {
  return ::memset(pvMem, iChar, uiLen);
}
inline void *f_memmove(void *pvDest, const void *pvSrc, TKUINT uiLen) {
  return ::memmove(pvDest, pvSrc, uiLen);
}
// memcpy; a single byte is copied directly.
inline void *f_memcpy(void *pvDest, const void *pvSrc, TKUINT uiLen) {
  if (uiLen == 1) {
    *static_cast<TKBYTE *>(pvDest) = *static_cast<const TKBYTE *>(pvSrc);
    return pvDest;
  }
  return ::memcpy(pvDest, pvSrc, uiLen);
}

// -1, 0 or 1 after comparing unsigned bytes.
TKINT f_memcmp(const void *pvMem1, const void *pvMem2, TKUINT uiLength);

// Compares with ASCII a-z folded to A-Z, up to and including the
// terminating NUL; returns the difference of the first differing folded
// bytes (taken unsigned). Two null strings are equal; a null string orders
// before a non-null one (-1 or 1).
TKINT f_stricmp(const char *pszStr1, const char *pszStr2);

// The same for at most iLen characters; 0 when iLen characters match or
// iLen is 0 or less.
TKINT f_strnicmp(const char *pszStr1, const char *pszStr2, TKINT iLen);

// Folds a-z to A-Z in place; returns the address of the terminating NUL.
char *f_strupr(char *pszStr);

// Digit character of a base-24 number: 0-9 are "0"-"9", 10-23 are
// g h j k m n p q s t w x y z; any other value gives '?'.
char f_getBase24DigitChar(TKBYTE ucValue);

// With uiBufferSize above 0: empties the buffer, then copies the
// environment variable's value (with its NUL) when its length is below
// uiBufferSize. *puiValueLen (when not null) gets the value's length, also
// when it did not fit; 0 when the variable is unset or uiBufferSize is 0.
// Reads the process environment: do not call while another thread changes
// it.
void f_getenv(const char *pszKey, char *pszBuffer, TKUINT uiBufferSize, TKUINT *puiValueLen);

#endif // UMBO_BASE_SERVICES_H
