// The directory of logical files: what storage needs from the dictionary to
// find, walk, name and open the B-trees of collections and indexes, and to
// change their records without disturbing older readers. The
// dictionary layer answers over its dictionary versions and hands the
// directory out through IF_UpperLayers::lfileDirectory(); storage tests
// answer with a stand-in.
//
// Ownership: the directory is one object for the life of the process and
// keeps nothing of its own; the records it hands out belong to the
// dictionary version asked (pDict) and live as long as the caller keeps
// that version. Threading: every call may come from any thread; a version
// of the dictionary is read-only except in its own update transaction, so
// callers need no mutex for the lookups.
#ifndef AMBROX_STORAGE_LFILEDIR_H
#define AMBROX_STORAGE_LFILEDIR_H

#include "ambrox/ambrox.h"

class F_Dict;
class F_StorageDb;
class IF_ResultSetCompare;
struct F_COLLECTION;
struct IXD;
struct LFILE;

// One logical file as a dictionary version keeps it. The B-tree shape
// comes from the index definition: a collection keeps no counts, carries
// data and has no key components.
struct AMB_LFILE_ENTRY {
  LFILE *pLFile = nullptr;             // the version's own record
  F_COLLECTION *pCollection = nullptr; // a collection's (null for an index)
  IXD *pIxd = nullptr;                 // an index's definition (null for a collection)
  bool bCounts = false;                // counts in the non-leaf entries
  bool bData = true;                   // leaf entries carry values
  TKUINT uiKeyComponents = 0;          // length-prefixed components of a key
};

class IF_LFileDirectory {
public:
  virtual ~IF_LFileDirectory() {}

  // The collection or (bIndex) index uiLfNum, in any state (one deleted in
  // this transaction is still there, its record AMB_LF_INVALID).
  // DB_ERR_BAD_COLLECTION / DB_ERR_BAD_INDEX when the version does not know
  // it or is null; the entry is then empty.
  virtual RCODE lookup(F_Dict *pDict, bool bIndex, TKUINT uiLfNum, AMB_LFILE_ENTRY *pEntry) = 0;
  // The next collection or index above uiLfNum in number order, reserved
  // ones included (0 gives the first). False, with the entry empty, after
  // the last or for a null version.
  virtual bool next(F_Dict *pDict, bool bIndex, TKUINT uiLfNum, AMB_LFILE_ENTRY *pEntry) = 0;

  // The encryption definition of a collection or (bIndex) an index: 0 when
  // it has none. DB_ERR_BAD_COLLECTION / DB_ERR_BAD_INDEX as lookup. Every
  // block read and written asks it.
  virtual RCODE encDefId(F_Dict *pDict, bool bIndex, TKUINT uiLfNum, TKUINT *puiEncDefId) = 0;
  // Whether the encryption definition exists: DB_ERR_BAD_ENCDEF_NUMBER
  // when not (or for a null version).
  virtual RCODE encDefExists(F_Dict *pDict, TKUINT uiEncDefId) = 0;

  // The UTF-8 name of a collection or (bIndex) index of the handle's
  // dictionary, for reports. *puiBufSize is the buffer's size in and the
  // name's length out; a null buffer asks the length only. The dictionary's
  // statuses when it does not know the number or the name does not fit.
  virtual RCODE name(F_StorageDb *pDb, bool bIndex, TKUINT uiLfNum, char *pszName,
                     TKUINT *puiBufSize) = 0;

  // The comparer of an index's keys for its B-tree (one reference):
  // components, then the document and node ids. TK_ERR_MEM with a null out.
  virtual RCODE allocKeyCompare(F_StorageDb *pDb, IXD *pIxd, IF_ResultSetCompare **ppCompare) = 0;

  // Gives the handle's update transaction a version of its own, so that a
  // record storage changes in place (a tree's new root, a moved header
  // entry) is not seen by readers of older transactions, which share the
  // version the transaction started with. The records lookup and next hand
  // out afterwards are the copy's: storage looks them up again. Nothing to
  // do when the transaction already has its copy. TK_ERR_MEM and the copy's
  // failures, the handle's version then unchanged.
  virtual RCODE ownCopy(F_StorageDb *pDb) = 0;
};

#endif // AMBROX_STORAGE_LFILEDIR_H
