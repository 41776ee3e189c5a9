// The seam layer of the documents-layer replay program: the library's own,
// with the tests' element, attribute and prefix numbers put into every
// dictionary an open reads. The node workloads use those numbers without
// definition documents, and the replay runs inside the open, before a test
// could install anything; the definition replay keeps its numbers clear of
// them.
#include "ambrox/upper_impl.h"
#include "support/doc_db.h"

namespace {

class DefsLayer : public F_UpperLayers {
public:
  RCODE dictOpen(F_Db *pDb) override {
    RCODE rc = F_UpperLayers::dictOpen(pDb);
    // The version is the handle's alone until the caller links it.
    if (rc == TK_OK && pDb->m_pDict) {
      rc = doc_test::addTestDefs(pDb->m_pDict);
    }
    return rc;
  }
};

} // namespace

IF_UpperLayers *ambGetUpperLayers() {
  static DefsLayer s_layer;
  return &s_layer;
}
