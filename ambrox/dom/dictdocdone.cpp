// The definition hook of the dictionary collection's documents.
#include "ambrox/storage/database.h"

// Finishing a definition document validates it and applies it to the
// transaction's dictionary. Definition documents are not built yet, so no
// document of the dictionary collection can be finished: the refusal fails
// the commit of a transaction that changed one, which is then aborted.
RCODE F_Db::dictDocumentDone(TKUINT64, bool, TKUINT *puiRootNameId) {
  if (puiRootNameId) {
    *puiRootNameId = 0;
  }
  setMustAbortTrans(TK_ERR_UNSUPPORTED);
  return TK_ERR_UNSUPPORTED;
}
