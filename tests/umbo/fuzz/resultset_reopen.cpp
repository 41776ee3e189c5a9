// Fuzz target: a result set's spill file from outside. The first byte picks
// the set's kind (entry size, block size, duplicate drop); the rest becomes
// the only piece of a spill file, which a result set reopens, adds to,
// finalizes, walks both ways and searches. Whatever the bytes, the set
// either refuses the file and leaves it as it was, or gives back every entry
// it counted, the same forwards and backwards.
#include "umbo/btree/resultset_imp.h"
#include "umbo/umbo.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

class ByteOrder : public IF_ResultSetCompare {
public:
  RCODE compare(const void *pv1, TKUINT ui1, const void *pv2, TKUINT ui2,
                TKINT *piCompare) override {
    const int i = memcmp(pv1, pv2, ui1 < ui2 ? ui1 : ui2);
    *piCompare = i ? (i < 0 ? -1 : 1) : (ui1 == ui2 ? 0 : (ui1 < ui2 ? -1 : 1));
    return TK_OK;
  }
};

// On tmpfs when there is one: every spill write is synchronous.
std::string scratchDir() {
  char szShm[] = "/dev/shm/umbo-rs-fuzz-XXXXXX";
  char szTmp[] = "/tmp/umbo-rs-fuzz-XXXXXX";
  char *pszDir = mkdtemp(szShm) ? szShm : mkdtemp(szTmp) ? szTmp : nullptr;
  if (!pszDir) {
    abort();
  }
  return pszDir;
}

struct Scratch {
  Scratch() : dir(scratchDir()) {}
  ~Scratch() { rmdir(dir.c_str()); }
  std::string dir;
};

void check(bool bOk) {
  if (!bOk) {
    abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool bReady = umboStartup() == TK_OK;
  static Scratch scratch;
  static ByteOrder order;
  if (!bReady || !size) {
    return 0;
  }
  static const TKUINT auiEntrySizes[] = {0, 8, 4, 16};
  const TKUINT uiEntrySize = auiEntrySizes[data[0] & 3];
  const TKUINT uiBlockSize = 64u << ((data[0] >> 2) & 3);
  const bool bDrop = (data[0] & 0x10) != 0;

  // The piece file, from an exact-size copy of the input.
  const std::string set = scratch.dir + "/fz.frs";
  const std::string piece = set + "/00000000.64";
  std::vector<uint8_t> bytes(data + 1, data + size);
  check(mkdir(set.c_str(), 0700) == 0);
  const int fd = open(piece.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  check(fd >= 0 && write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size());
  close(fd);

  F_ResultSet *pSet = new F_ResultSet(uiBlockSize);
  check(pSet != nullptr);
  RCODE rc = pSet->setupResultSet(scratch.dir.c_str(), &order, uiEntrySize, bDrop, false, "fz");
  if (RC_OK(rc)) {
    const TKUINT64 ui64Before = pSet->getTotalEntries();
    char entry[16];
    for (int i = 0; i < 5; i++) {
      memset(entry, 'a' + i, sizeof(entry));
      check(RC_OK(pSet->addEntry(entry, uiEntrySize ? uiEntrySize : (TKUINT)(i + 1))));
    }
    // A block that fills while entries are added is sorted and written:
    // with duplicates dropped, equal entries the file brought go then.
    check(bDrop ? pSet->getTotalEntries() <= ui64Before + 5
                : pSet->getTotalEntries() == ui64Before + 5);
    TKUINT64 ui64Total = 0;
    rc = pSet->finalizeResultSet(nullptr, &ui64Total);
    check(RC_OK(rc));

    // Forwards: ascending, as many as counted.
    std::vector<std::string> got;
    char buf[1024];
    TKUINT uiLen;
    while (RC_OK(rc = pSet->getNext(buf, sizeof(buf), &uiLen))) {
      got.emplace_back(buf, uiLen);
    }
    check(rc == TK_ERR_EOF && got.size() == ui64Total);
    check(bDrop ? ui64Total <= ui64Before + 5 : ui64Total == ui64Before + 5);
    // Backwards: the same entries.
    size_t n = got.size();
    check(RC_OK(pSet->setPosition(TK_RS_POSITION_NONE)));
    while (RC_OK(rc = pSet->getPrev(buf, sizeof(buf), &uiLen))) {
      check(n > 0 && got[n - 1] == std::string(buf, uiLen));
      n--;
    }
    check(rc == TK_ERR_BOF && n == 0);
    for (size_t i = 0; i < got.size(); i += 7) {
      TKUINT uiFound = 0;
      rc = pSet->findMatch(got[i].data(), (TKUINT)got[i].size(), nullptr, &uiFound);
      check(rc == TK_OK || rc == TK_ERR_NOT_FOUND);
      if (RC_OK(pSet->setPosition(i))) {
        check(RC_OK(pSet->modifyCurrent(got[i].data(), (TKUINT)got[i].size())));
      }
    }
    pSet->Release();
    struct stat st;
    check(stat(set.c_str(), &st) != 0);
  } else {
    // Refused: the file is left as it was, and unlocked.
    pSet->Release();
    std::vector<uint8_t> after(bytes.size() + 1);
    const int fdIn = open(piece.c_str(), O_RDONLY);
    check(fdIn >= 0 && read(fdIn, after.data(), after.size()) == (ssize_t)bytes.size());
    close(fdIn);
    check(memcmp(after.data(), bytes.data(), bytes.size()) == 0);
    IF_MultiFileHdl *pHdl = nullptr;
    check(RC_OK(AmbAllocMultiFileHdl(&pHdl)));
    check(RC_OK(pHdl->deleteMultiFile(set.c_str())));
    pHdl->Release();
  }
  return 0;
}
