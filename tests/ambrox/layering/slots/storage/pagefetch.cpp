// A storage file that reads a node through the handle's interface: the slot
// is implemented only above storage, so the call would run the documents
// layer from below. The slot check must refuse it.
#include "ambrox/storage/database.h"

RCODE pageFetchNode(F_StorageDb *pDb, TKUINT64 ui64NodeId, IF_DOMNode **ppNode) {
  return pDb->getNode(1, ui64NodeId, ppNode);
}
