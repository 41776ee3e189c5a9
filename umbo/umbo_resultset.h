// Result-set interfaces that callers implement.
#ifndef UMBO_UMBO_RESULTSET_H
#define UMBO_UMBO_RESULTSET_H

#include "umbo/umbo_base.h"

// Orders two entries (keys) for a result set or a B-tree. Implemented by
// the layers above the toolkit (the engine's index-key comparer, for one);
// a holder keeps one reference while it uses the object. Called on the
// thread of the operation that compares; an implementation shared between
// threads must be safe for that itself.
class IF_ResultSetCompare : public F_Object {
public:
  // *piCompare gets a value below, at or above 0 as entry 1 sorts before,
  // with or after entry 2. A status other than 0 stops the operation that
  // compares and is returned by it.
  virtual RCODE compare(const void *pvData1, TKUINT uiLength1, const void *pvData2,
                        TKUINT uiLength2, TKINT *piCompare) = 0;
};

#endif // UMBO_UMBO_RESULTSET_H
