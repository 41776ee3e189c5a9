// The pool of closed B-tree objects, so that the storage, document and
// index code get a tree without an allocation on every operation. The
// database system object owns one for the process (gv_AmbxSysData.pBtPool).
//
// Threading: the free list is guarded by the pool's mutex; any thread may
// reserve and return trees. A reserved tree belongs to one thread until it
// is returned.
#ifndef AMBROX_STORAGE_BTPOOL_H
#define AMBROX_STORAGE_BTPOOL_H

#include "ambrox/storage/btree.h"

class F_BtPool : public F_Object {
public:
  F_BtPool() : m_pBtreeList(nullptr), m_hMutex(F_MUTEX_NULL), m_bInitialized(false) {}
  // Releases every pooled tree and destroys the mutex.
  ~F_BtPool() override;

  // Makes the mutex. TK_ERR_MEM or TK_ERR_MUTEX_CREATE on failure.
  RCODE btpInit();
  // A closed tree: a pooled one, or a new one when the pool is empty. The
  // caller opens it (btOpen or btCreate). TK_ERR_MEM with a null out.
  RCODE btpReserveBtree(F_Btree **ppBtree);
  // Closes the tree (releasing its blocks and comparator), keeps it for
  // reuse and sets *ppBtree to null. Nothing for a null tree.
  void btpReturnBtree(F_Btree **ppBtree);
  // Closed trees kept for reuse (takes the mutex).
  TKUINT btpFreeCount();

private:
  F_Btree *m_pBtreeList;
  F_MUTEX m_hMutex;
  bool m_bInitialized;
};

#endif // AMBROX_STORAGE_BTPOOL_H
