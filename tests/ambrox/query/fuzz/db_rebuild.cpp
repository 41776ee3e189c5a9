// The rebuild over damaged file sets: the input patches a copy of a small
// healthy database (about 32 blocks, on tmpfs when there is one), in the
// format of the check's target, and the copy is rebuilt into a scratch
// destination. Whatever the damage, the rebuild ends with a status: no
// crash, leak or hang. When it answers 0 the destination must open and
// check without a single corruption report, else the target aborts.
//
// Input: one byte (bit 0: the caller gives create options, block size 0,
// so that the source's block size stands), then patches of
//   kind (0: block by ordinal, 1: header, 2: avail-list block, 3: LFH
//   block), which (ordinal within its kind), offset (16 bits, little
//   endian; taken modulo the block or header size), restamp flag (the
//   block's or header's checksum stamped again), length, bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ambrox/storage/block.h"
#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/fileset.h"
#include "support/damaged_db.h"

namespace {

// Corruption reports are bounded by the entries of the file set; far more
// means the rebuild is going round in circles.
class CountingStatus : public IF_DbRebuildStatus {
public:
  RCODE reportRebuildProgress(AMBX_REBUILD_INFO *) override { return TK_OK; }
  RCODE reportRebuildCorruption(AMBX_CORRUPTION_REPORT *) override {
    if (++m_uiReports > 1000000) {
      abort();
    }
    return TK_OK;
  }

private:
  unsigned m_uiReports = 0;
};

class NoReports : public IF_DbCheckStatus {
public:
  RCODE reportCheckProgress(AMBX_CHECK_PROGRESS *) override { return TK_OK; }
  RCODE reportCheckCorruption(AMBX_CORRUPTION_REPORT *, TKUINT64 *) override {
    // A rebuild that succeeded made a sound database.
    abort();
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const check_test::HealthyDb *s_pHealthy = [] {
    if (access("/dev/shm", W_OK) == 0) {
      check_test::setCopyBase("/dev/shm");
    }
    return check_test::healthyDb(check_test::DbKind::Tiny);
  }();
  if (!s_pHealthy || size < 1) {
    return 0;
  }
  check_test::DbCopy copy(*s_pHealthy);
  if (!copy.ok()) {
    return 0;
  }
  const TKBYTE ucFlags = data[0];
  if (!check_test::applyDamagePatches(copy, data + 1, size - 1)) {
    return 0;
  }

  const std::string dest = copy.dir() + "/rebuilt.db";
  AMBX_CREATE_OPTS opts;
  memset(&opts, 0, sizeof(opts));
  CountingStatus status;
  TKUINT64 ui64Found = 0;
  TKUINT64 ui64Recovered = 0;
  TKUINT64 ui64Discarded = 0;
  IF_DbSystem *pSys = check_test::dbSystem();
  // The scratch sets go beside the copies.
  (void)pSys->setTempDir(copy.dir().c_str());
  const RCODE rc = pSys->dbRebuild(copy.path().c_str(), nullptr, dest.c_str(), nullptr, nullptr,
                                   nullptr, nullptr, (ucFlags & 1) ? &opts : nullptr, &ui64Found,
                                   &ui64Recovered, &ui64Discarded, &status);
  (void)pSys->waitToClose(dest.c_str());
  if (rc == TK_OK) {
    NoReports check;
    if (pSys->dbCheck(dest.c_str(), nullptr, nullptr, nullptr, AMBX_CHECK_INDEX_KEYS, nullptr,
                      &check) != TK_OK) {
      abort();
    }
    (void)pSys->waitToClose(dest.c_str());
  }
  return 0;
}
