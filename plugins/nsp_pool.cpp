// Record pools of the name-space providers and tallis.
#include "nsp_common.h"

// Creates an object-manager instance and initialises it as a record pool. A failed creation
// returns before *out is touched, while a failed Initialize releases the instance again.
KSSTATUS NspCreatePool(UINT32 size, UINT32 perBlock, PFN_OBJECT_ROUTINE pfDelete,
                       UINT32 permanentBlocks, IOM **out) {
  void *pool = nullptr;
  KSSTATUS st =
      OrvikCreateInstance(&CLSID_ObjectManagerDataStore, nullptr, &IID_IObjectManager_1, &pool);
  if (st != 0) {
    return st;
  }
  *out = static_cast<IOM *>(pool);
  st = (*out)->lpVtbl->Initialize(*out, size, perBlock, 0, 1, pfDelete, nullptr, nullptr,
                                  permanentBlocks);
  if (st != 0) {
    (*out)->lpVtbl->Release(*out);
    *out = nullptr;
  }
  return st;
}
