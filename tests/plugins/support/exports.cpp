/*
 * Runs nm through the shell and collects the third column of its output as a set.
 */
#include "exports.h"

#include <cstdio>

namespace plugintest {

std::set<std::string> DynamicExports(const char *path) {
  std::set<std::string> names;
  std::string cmd = std::string("nm -D --defined-only ") + path;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return names;
  }
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    char addr[64], type[8], name[256];
    // Lines with fewer than three fields are skipped.
    if (std::sscanf(line, "%63s %7s %255s", addr, type, name) == 3) {
      names.insert(name);
    }
  }
  pclose(p);
  return names;
}

} // namespace plugintest
