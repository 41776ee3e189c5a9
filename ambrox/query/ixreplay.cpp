// The indexing layer's share of the log replay: an index suspended or
// resumed is suspended or resumed again, in the replayed transaction.
#include "ambrox/query/ixreplay.h"

#include "ambrox/query/indexdb.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/rflapplier.h"

namespace {

class F_IndexApplier : public IF_RflApplier {
public:
  RCODE apply(F_StorageDb *pStorageDb, const RFL_NODE_PACKET &p, IF_RflDataReader *) override {
    F_IndexDb *pDb = ambIndexDb(pStorageDb);
    switch (p.uiType) {
    case RFL_INDEX_SUSPEND_PACKET:
      return pDb->indexSuspendOf(p.uiIndexNum);
    case RFL_INDEX_RESUME_PACKET:
      return pDb->indexResumeOf(p.uiIndexNum);
    default:
      // Registered for none other.
      return TK_ERR_UNSUPPORTED;
    }
  }
};

} // namespace

void ambRegisterIndexAppliers() {
  // Stateless: one object serves every replay for the process's life.
  static F_IndexApplier s_applier;
  rflSetApplier(RFL_INDEX_SUSPEND_PACKET, &s_applier);
  rflSetApplier(RFL_INDEX_RESUME_PACKET, &s_applier);
}
