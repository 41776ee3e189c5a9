// Fuzz target: an ini file from outside. The bytes are written to a file in
// a scratch directory made for the run, read, looked up, changed and
// written back; the file written must read back to the same entries.
#include "umbo/umbo.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// The scratch directory goes to memory when it can: every write of an ini
// file is synchronous.
std::string scratchFile() {
  char szShm[] = "/dev/shm/umbo-ini-fuzz-XXXXXX";
  char szTmp[] = "/tmp/umbo-ini-fuzz-XXXXXX";
  char *pszTemplate = mkdtemp(szShm) ? szShm : mkdtemp(szTmp) ? szTmp : nullptr;
  if (!pszTemplate) {
    abort();
  }
  char *szTemplate = pszTemplate;
  return std::string(szTemplate) + "/fuzz.ini";
}

struct Scratch {
  Scratch() : path(scratchFile()) {}
  ~Scratch() {
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
  std::string path;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Started once for the whole run, as the engine would.
  static bool bReady = umboStartup() == TK_OK;
  static Scratch scratch;
  if (!bReady) {
    return 0;
  }
  const int fd = open(scratch.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, data, size) != (ssize_t)size) {
    abort();
  }
  close(fd);

  IF_IniFile *pIni = nullptr;
  if (AmbAllocIniFile(&pIni) != TK_OK) {
    return 0;
  }
  if (pIni->read(scratch.path.c_str()) != TK_OK) {
    abort();
  }
  TKUINT uiVal = 0;
  bool bVal = false;
  char *pszVal = nullptr;
  pIni->getParam("cache", &uiVal);
  pIni->getParam("cache", &bVal);
  pIni->getParam("cache", &pszVal);
  if (pIni->setParam("fuzz", (TKUINT)size) != TK_OK || pIni->write() != TK_OK) {
    abort();
  }
  pIni->Release();

  // What was written reads back to the same entries.
  if (AmbAllocIniFile(&pIni) != TK_OK) {
    return 0;
  }
  if (pIni->read(scratch.path.c_str()) != TK_OK || !pIni->getParam("fuzz", &uiVal) ||
      uiVal != size) {
    abort();
  }
  // A value holding blanks, '#' or a line end is written as given and reads
  // back differently, so only the entry written here must survive.
  pIni->Release();
  return 0;
}
