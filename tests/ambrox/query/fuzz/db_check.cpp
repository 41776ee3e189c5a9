// The database check over damaged file sets: the input patches a copy of a
// small healthy database (about 32 blocks, on tmpfs when there is one) and
// the check runs on it. Whatever the damage, the check ends with a status:
// no crash, leak or hang. A status object stops the process when the
// blocks read in one pass exceed four times the blocks of the file set.
//
// Input: one byte of check flags (bit 0 index keys, bit 1 skip DOM links,
// bit 2 limited open) whose high nibble answers the fix flag of successive
// reports, then patches of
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

class BoundedStatus : public IF_DbCheckStatus {
public:
  BoundedStatus(TKUINT64 ui64MaxBytes, TKBYTE ucFixAnswers)
      : m_ui64MaxBytes(ui64MaxBytes), m_ucFixAnswers(ucFixAnswers) {}
  RCODE reportCheckProgress(AMBX_CHECK_PROGRESS *pProgress) override {
    // The record is zeroed at each pass: its bytes examined are the pass's.
    if (pProgress->ui64BytesExamined > m_ui64MaxBytes) {
      abort();
    }
    return TK_OK;
  }
  RCODE reportCheckCorruption(AMBX_CORRUPTION_REPORT *, TKUINT64 *pbFix) override {
    *pbFix = (m_ucFixAnswers >> (m_uiReports++ % 4)) & 1;
    return TK_OK;
  }

private:
  TKUINT64 m_ui64MaxBytes;
  TKBYTE m_ucFixAnswers;
  unsigned m_uiReports = 0;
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

  const check_test::Layout &layout = s_pHealthy->layout;
  const TKUINT64 ui64Blocks = ambFileOffset(layout.ui32LogicalEOF) / layout.uiBlockSize + 1;
  BoundedStatus status(4 * ui64Blocks * layout.uiBlockSize, static_cast<TKBYTE>(ucFlags >> 4));
  TKUINT uiFlags = 0;
  if (ucFlags & 1) {
    uiFlags |= AMBX_CHECK_INDEX_KEYS;
  }
  if (ucFlags & 2) {
    uiFlags |= AMBX_CHECK_SKIP_DOM_LINKS;
  }
  if (ucFlags & 4) {
    uiFlags |= AMBX_CHECK_LIMITED_OPEN;
  }
  IF_DbInfo *pInfo = nullptr;
  (void)check_test::dbSystem()->dbCheck(copy.path().c_str(), nullptr, nullptr, nullptr, uiFlags,
                                        &pInfo, &status);
  if (pInfo) {
    pInfo->Release();
  }
  return 0;
}
