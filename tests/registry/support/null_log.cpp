// A sink for the registry log seam that drops every line (fuzz targets).
#include "reglog.h"

namespace cvreg {

void RegLogWrite(int, const char *) {}

} // namespace cvreg
