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

bool applyPatch(check_test::DbCopy &copy, TKUINT uiKind, TKUINT uiWhich, TKUINT uiOffset,
                bool bRestamp, const TKBYTE *pucBytes, size_t len) {
  const check_test::Layout &layout = copy.layout();
  if (uiKind % 4 == 1) {
    AMBX_DB_HDR hdr;
    if (!copy.readHeader(&hdr)) {
      return false;
    }
    TKBYTE *puc = reinterpret_cast<TKBYTE *>(&hdr);
    for (size_t i = 0; i < len; i++) {
      puc[(uiOffset + i) % sizeof(hdr)] = pucBytes[i];
    }
    return copy.writeHeader(hdr, bRestamp);
  }
  TKUINT32 ui32Addr;
  const TKUINT uiBlocks = ambFileOffset(layout.ui32LogicalEOF) / layout.uiBlockSize;
  switch (uiKind % 4) {
  case 2:
    if (layout.availList.empty()) {
      return true;
    }
    ui32Addr = layout.availList[uiWhich % layout.availList.size()];
    break;
  case 3:
    ui32Addr = layout.lfhChain[uiWhich % layout.lfhChain.size()];
    break;
  default:
    // One block past the end too.
    ui32Addr = ambBlockAddress(1, (uiWhich % (uiBlocks + 1)) * layout.uiBlockSize);
    break;
  }
  std::vector<TKBYTE> image;
  if (!copy.readBlock(ui32Addr, &image)) {
    image.assign(layout.uiBlockSize, 0);
  }
  for (size_t i = 0; i < len; i++) {
    image[(uiOffset + i) % image.size()] = pucBytes[i];
  }
  return copy.writeBlock(ui32Addr, image, bRestamp);
}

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
  size_t pos = 1;
  for (int iPatch = 0; iPatch < 16 && pos + 6 <= size; iPatch++) {
    const TKUINT uiKind = data[pos];
    const TKUINT uiWhich = data[pos + 1];
    const TKUINT uiOffset = data[pos + 2] | (static_cast<TKUINT>(data[pos + 3]) << 8);
    const bool bRestamp = data[pos + 4] & 1;
    size_t len = data[pos + 5];
    pos += 6;
    if (len > size - pos) {
      len = size - pos;
    }
    if (!applyPatch(copy, uiKind, uiWhich, uiOffset, bRestamp, data + pos, len)) {
      return 0;
    }
    pos += len;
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
