// UMBO dynamic search sets: tell, for a stream of fixed-size entries of 1 to
// 32 bytes and whatever their number, whether an entry was seen before. The
// query layer and the index cursors use them to drop duplicate results.
//
// How a set grows (it never shrinks back):
//   - an 8 KiB hash table inside the object, 8,192 / entry size slots, that
//     holds at most 7/10 of its slots (717 entries of 8 bytes);
//   - then one sorted 16 KiB block in memory, (16,384 - 40) / entry size
//     entries (2,043 of 8 bytes);
//   - then a B-tree of 16 KiB blocks, at most 4 levels, whose root stays in
//     memory and whose other blocks live in a cache of 32 blocks backed by
//     a temporary file. The file is created when the cache first writes a
//     block: a plain file with a unique 12-character name ending in ".frs"
//     (eight hexadecimal digits, ".frs") in the set's directory, opened like
//     every toolkit file (with O_DSYNC), and deleted when the set is
//     released. It grows without holes. A process that dies leaves it
//     behind; nothing deletes it at the next start.
//
// Equality: entries are compared with the set's comparison function, or
// byte by byte when there is none. The hash table starts its probe at the
// slot given by the entry's first 4 bytes (read as a native unsigned 32-bit
// number; a shorter entry's bytes zero-extended), so a comparison function
// must treat entries whose first 4 bytes differ as different. Comparing
// 8-byte node ids as unsigned numbers satisfies this; a function that looks
// only at the first 4 bytes makes entries that differ later equal.
//
// Ownership: the creator (f_new F_DynSearchSet) holds one reference;
// releasing the last one releases the blocks and deletes the temporary file.
// Threading: a set belongs to one thread at a time; it has no lock.
//
// Files are reached through the process's file system: before toolkit
// start-up (umboStartup) setup gives TK_ERR_ILLEGAL_OP.
#ifndef UMBO_BTREE_DYNSET_H
#define UMBO_BTREE_DYNSET_H

#include "umbo/base/base.h"

// Compares two entries of the set's entry size: below 0, 0 or above 0 as
// the first sorts before, with or after the second. pvUserValue is the value
// given with the function.
typedef int (*F_DYNSET_COMPARE_FUNC)(const void *pvData1, const void *pvData2, void *pvUserValue);

// The largest entry a dynamic search set takes.
inline constexpr TKUINT TK_DYNSET_MAX_ENTRY_SIZE = 32;

class F_FixedBlk;

class F_DynSearchSet : public F_Object {
public:
  F_DynSearchSet();
  ~F_DynSearchSet() override;

  // Prepares an empty set of uiEntrySize-byte entries (1 to 32, else
  // TK_ERR_INVALID_PARM 0xC08B). The temporary file will go to pszDirectory
  // (null or empty: the working directory), which must leave room for '/'
  // and a 12-character name in a 256-byte path (TK_ERR_PATH_TOO_LONG
  // 0xC20B). TK_ERR_MEM; TK_ERR_ILLEGAL_OP when already set up, or before
  // toolkit start-up.
  RCODE setup(const char *pszDirectory, TKUINT uiEntrySize);

  // The comparison function (null: byte by byte) and the value passed to
  // it, for the entries already in the set and every block made later. Set
  // it before the first entry: changing the order of a set that holds
  // entries makes them unfindable.
  void setCompareFunc(F_DYNSET_COMPARE_FUNC fnCompare, void *pvUserValue);

  // Adds the entry (entry size bytes): 0 when it was added, TK_ERR_EXISTS
  // (0xC004) when an equal entry is in the set already. TK_ERR_BTREE_FULL
  // (0xC013) when the tree would need a fifth level (the set is unchanged);
  // TK_ERR_MEM; failures of creating, writing or reading the temporary file
  // as they come; TK_ERR_FAILURE when an entry moved into a new block is
  // found there already (a damaged block). After any of these but
  // TK_ERR_BTREE_FULL the set may have lost entries it held: release it.
  // TK_ERR_ILLEGAL_OP before setup.
  RCODE addEntry(const void *pvEntry);

  // 0 when an equal entry is in the set, TK_ERR_NOT_FOUND (0xC006) when
  // not; failures of reading the temporary file as they come.
  // TK_ERR_ILLEGAL_OP before setup.
  RCODE search(const void *pvEntry);

  // The entries in the set.
  TKUINT64 getTotalEntries(void);

  // For tests and diagnostics: the block that holds the set now (its
  // classes are internal to the toolkit), or null before setup.
  F_FixedBlk *currentBlock(void) const { return m_pCurrentBlk; }

private:
  F_DYNSET_COMPARE_FUNC m_fnCompare;
  void *m_pvUserValue;
  TKUINT m_uiEntrySize;
  F_FixedBlk *m_pCurrentBlk;
  char m_szDirectory[256];
};

#endif // UMBO_BTREE_DYNSET_H
