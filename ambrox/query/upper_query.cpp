// The seam calls that the indexing and query layer answers (the comparer
// of index keys) and the handle's data vectors.
#include "ambrox/query/datavector.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/query/ixkey.h"
#include "ambrox/query/keyretrieve.h"

RCODE F_IndexDb::createIFDataVector(IF_DataVector **ifppDV) {
  F_DataVector *pVector = f_new F_DataVector;
  *ifppDV = pVector;
  return pVector ? TK_OK : TK_ERR_MEM;
}

// Index trees keep their keys in the whole order: components, then the
// document ids and node ids of the id tails.
RCODE F_IndexDb::allocIxKeyCompare(IXD *pIxd, IF_ResultSetCompare **ppCompare) {
  IXKeyCompare *pCompare = f_new IXKeyCompare(this, pIxd);
  if (!pCompare) {
    *ppCompare = nullptr;
    return TK_ERR_MEM;
  }
  pCompare->setCompareDocId(true);
  pCompare->setCompareNodeIds(true);
  *ppCompare = pCompare;
  return TK_OK;
}
