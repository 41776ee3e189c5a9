// The engine's one call of the status builder. Alone in its file: the
// component header and the database's header both declare module entries
// of the same names.
#include "ks_component.h"

namespace regengine {

KSSTATUS ReportStatus(KSSTATUS word, const char *pszFile, int line, const char *pszFunction) {
  return KsStatusBuild_log(static_cast<int>(KsStatusSeverity(word)),
                           static_cast<int>(KsStatusFacility(word)),
                           static_cast<int>(KsStatusCode(word)), pszFile, line, pszFunction);
}

} // namespace regengine
