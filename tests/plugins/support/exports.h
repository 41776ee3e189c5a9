// The dynamic symbols a shared object defines, as `nm -D --defined-only`
// lists them: the check that a plug-in exports exactly its module symbols.
#pragma once

#include <set>
#include <string>

namespace plugintest {

// Names of the defined dynamic symbols of the file at `path`; empty when nm
// cannot be run.
std::set<std::string> DynamicExports(const char *path);

} // namespace plugintest
