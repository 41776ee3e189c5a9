// Pending index key changes (key references) of a handle's transaction:
// the entry layout, the order they are applied in, and the key collector
// of the database check. The table itself lives in F_IndexDb (database.h);
// its operations are F_IndexDb::krefCntrlCheck, addToKrefTbl, keysCommit,
// processDupKeys, krefCntrlFree and refUpdate (ambrox/query/kref.cpp).
//
// Thresholds: the table is applied at the start of a node update once its
// entries total 3 blocks of the pool in use less 250 bytes (65536-byte
// blocks of the database's shared pool in update transactions, 8192-byte
// blocks of the handle's own pool otherwise), once it holds more than its
// capacity less 128 entries, or whenever an old value was saved. It is
// also applied inside a node update when a value has changed after the
// update's deletes saved old values, before the adds of the new value are
// built (updateIndexKeys): so every queued reference and every stored key
// that names a node of the old-value list was built from the value the
// list holds. The table starts at 4096 entries, doubles up to 8192 and
// then grows by 4096.
//
// Applying: sorted by index, key (with its id tail) and sequence number;
// of each run of equal keys only the first and the last change matter, and
// a delete and an add with equal data cancel (not after the table was
// applied inside a node update, until it is applied again: a delete may
// then name a key already gone). Removing a key the tree does
// not hold is no error; inserting one it holds fails (TK_ERR_NOT_UNIQUE).
// Sorting and the trees' comparer read cut-short components of nodes the
// old-value list holds from the list, for adds as for deletes.
// A table of adds only that goes to the check's key collector is not
// sorted: of each set of equal keys the last is kept, in table order.
// Index changes are never logged. A failure makes the transaction
// must-abort; every later keysCommit returns that status and applies
// nothing.
//
// Threading: the handle's one thread. The shared pool is used only by the
// update transaction, which holds the database's write lock.
#ifndef AMBROX_QUERY_KREF_H
#define AMBROX_QUERY_KREF_H

#include "ambrox/ambrox.h"
#include "ambrox/query/indexdb.h"

class F_IndexDb;
struct IXD;

// One pending reference, from the table's pool, packed: the header, the
// key (ui16KeyLen bytes), a 0 byte, the data (ui64DataLen bytes).
struct __attribute__((packed)) Kref_Entry {
  TKUINT64 ui64DeleteFlag; // 1 remove the key, 0 add it
  TKUINT64 ui64SeqNum;     // the table's count just after it was added
  TKUINT64 ui64DataLen;
  TKUINT16 ui16IxNum;
  TKUINT16 ui16KeyLen;

  TKBYTE *key() { return reinterpret_cast<TKBYTE *>(this) + sizeof(Kref_Entry); }
  TKBYTE *data() { return key() + ui16KeyLen + 1; }
};
static_assert(sizeof(Kref_Entry) == 28, "entry header is packed");

// Bytes one entry counts towards the table's total.
inline TKUINT krefEntrySize(TKUINT uiKeyLen, TKUINT uiDataLen) {
  return sizeof(Kref_Entry) + 1 + uiKeyLen + uiDataLen;
}

inline constexpr TKUINT KREF_TBL_SIZE = 4096;
inline constexpr TKUINT KREF_TBL_THRESHOLD = 128;
inline constexpr TKUINT KREF_POOL_MARGIN = 250;
inline constexpr TKUINT KREF_SHARED_POOL_BLOCK = 65536;
inline constexpr TKUINT KREF_OWN_POOL_BLOCK = 8192;
inline constexpr TKUINT KREF_KEY_BUF_SIZE = 1024;

// F_KeyCollector (ambrox/query/dbcheck.h) takes applied references while
// the database check collects the keys of an index instead of writing them
// to the tree.
class F_KeyCollector;

// Sorts ppKrefTbl[uiLower..uiUpper] (inclusive) by index number, key
// (ixKeyCompare with both id tails; the handle's old-value list for both
// sides) and sequence number. pIxd, when given, is the definition of every
// entry's index; else each index is looked up in the handle's dictionary.
// The first status of a lookup or comparison ends the sort.
RCODE krefQuickSort(F_IndexDb *pDb, IXD *pIxd, Kref_Entry **ppKrefTbl, TKUINT uiLower,
                    TKUINT uiUpper);

#endif // AMBROX_QUERY_KREF_H
