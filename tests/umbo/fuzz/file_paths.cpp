// Fuzz target: path text from outside (configured directories, names found
// on disk) through the path helpers, the wild-card matcher and the kernel
// version parser. Nothing may overrun a 256-byte path buffer, and results
// must agree with the helpers' own rules.
#include "umbo/files/file_imp.h"
#include "umbo/umbo.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

IF_FileSystem *fileSystem() {
  static IF_FileSystem *pFs = nullptr;
  if (!pFs && f_allocFileSystem(&pFs) != TK_OK) {
    abort();
  }
  return pFs;
}

// The matching rules written out directly (exponential, so only used on
// short texts).
bool referenceMatch(const char *n, const char *p) {
  while (*p) {
    if (*p == '*') {
      p++;
      if (!*p) {
        return true;
      }
      for (; *n; n++) {
        if (referenceMatch(n, p)) {
          return true;
        }
      }
      return false;
    }
    if (!*n) {
      return false;
    }
    if (*p != '?' && tolower((unsigned char)*p) != tolower((unsigned char)*n)) {
      return false;
    }
    p++;
    n++;
  }
  return !*n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // First byte splits the input into two texts.
  if (!size) {
    return 0;
  }
  const size_t split = size > 1 ? data[0] % size : 0;
  const std::string first((const char *)data + 1, split ? split - 1 : 0);
  const std::string second((const char *)data + (split ? split : 1), size - (split ? split : 1));
  const std::string a(first.c_str()); // up to the first NUL
  const std::string b(second.c_str());

  IF_FileSystem *pFs = fileSystem();
  char szDir[256], szName[256], szServer[256], szVolume[256];

  RCODE rc = pFs->pathReduce(a.c_str(), szDir, szName);
  if (rc == TK_OK) {
    if (strlen(szDir) > 255 || strlen(szName) > 255 || strchr(szName, '/')) {
      abort();
    }
  } else if (rc != TK_ERR_CANNOT_REDUCE_PATH && rc != TK_ERR_PATH_TOO_LONG) {
    abort();
  }

  rc = pFs->pathParse(a.c_str(), szServer, szVolume, szDir, szName);
  if (rc == TK_OK && (strlen(szServer) > 255 || strlen(szVolume) > 255 || strlen(szDir) > 255)) {
    abort();
  }

  if (a.size() < 256) {
    char szPath[256];
    strcpy(szPath, a.c_str());
    rc = pFs->pathAppend(szPath, b.c_str());
    if (rc == TK_OK) {
      if (strlen(szPath) > 255) {
        abort();
      }
    } else if (rc != TK_ERR_PATH_TOO_LONG || a != szPath) {
      abort();
    }
  }

  // The matcher: a name always matches itself (no wild cards in it) and
  // the all-names pattern.
  const bool bMatch = pFs->doesFileMatch(a.c_str(), b.c_str());
  if (a.size() <= 12 && b.size() <= 12 && !b.empty() &&
      bMatch != referenceMatch(a.c_str(), b.c_str())) {
    abort();
  }
  if (!pFs->doesFileMatch(a.c_str(), "*") && !a.empty()) {
    abort();
  }
  if (a.find_first_of("*?") == std::string::npos && !pFs->doesFileMatch(a.c_str(), a.c_str())) {
    abort();
  }

  TKUINT uiMajor, uiMinor, uiRevision;
  f_parseLinuxKernelVersion(a.c_str(), &uiMajor, &uiMinor, &uiRevision);
  return 0;
}
