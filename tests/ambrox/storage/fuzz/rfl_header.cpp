// Fuzzes what the roll-forward log reads from outside: a log file header
// (any 512 bytes verify or give one of the four header statuses, without
// reading past the image) and a directory entry's name (recognised as a log
// file number or not).
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ambrox/storage/rfl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the file number and which serial numbers the
  // header is checked against.
  const TKUINT uiFileNum = data[0] >> 1;
  const bool bExpectSerial = (data[0] & 1) != 0;
  std::vector<TKBYTE> hdr(RFL_HDR_SIZE, 0);
  memcpy(hdr.data(), data + 1, size - 1 < RFL_HDR_SIZE ? size - 1 : RFL_HDR_SIZE);
  std::vector<TKBYTE> dbSerial(hdr.begin() + RFL_DB_SERIAL_NUM_POS,
                               hdr.begin() + RFL_DB_SERIAL_NUM_POS + AMB_SERIAL_NUM_SIZE);
  std::vector<TKBYTE> serial(hdr.begin() + RFL_SERIAL_NUM_POS,
                             hdr.begin() + RFL_SERIAL_NUM_POS + AMB_SERIAL_NUM_SIZE);
  const RCODE rc = rflVerifyHeaderImage(hdr.data(), uiFileNum, dbSerial.data(),
                                        bExpectSerial ? serial.data() : nullptr);
  if (rc != TK_OK && rc != DB_ERR_NOT_RFL_FILE && rc != DB_ERR_RFL_FILE_NUMBER_MISMATCH) {
    abort();
  }

  const std::string name(reinterpret_cast<const char *>(data + 1), size - 1);
  TKUINT uiNum = 0;
  if (rflGetFileNum(name.c_str(), &uiNum)) {
    // A recognised name gives back the same base name.
    char szBase[RFL_BASE_NAME_LEN + 1];
    TKUINT uiLen = sizeof(szBase);
    rflGetBaseFileName(uiNum, szBase, &uiLen, nullptr);
    const char *pszLast = strrchr(name.c_str(), '/');
    if (strcasecmp(szBase, pszLast ? pszLast + 1 : name.c_str()) != 0) {
      abort();
    }
  }
  return 0;
}
