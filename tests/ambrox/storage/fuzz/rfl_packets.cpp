// Fuzzes the roll-forward log reader and the replay of its packets: a log
// file of any content is replayed by crash recovery on an open database,
// which returns a status without a crash, a hang or a read outside the
// file, and leaves the handle with no transaction, the replay flags clear
// and logging on again.
//
// Input: byte 0 is the checkpoint's transaction id; byte 1 bit 0 chooses
// framed packets (the rest is a series of packets, each a type byte, a
// length byte and that many body bytes, given their true address and
// checksum) or raw bytes (the rest is the file's content after its
// header).
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/rfl.h"

namespace {

struct Env {
  std::string dir;
  std::string logPath;
  IF_DbSystem *pSys = nullptr;
  F_Db *pDb = nullptr;
  TKBYTE ucSerial[AMB_SERIAL_NUM_SIZE];
  TKBYTE ucNextSerial[AMB_SERIAL_NUM_SIZE];
};

std::string *g_pDir = nullptr;

void removeDir() {
  std::error_code ec;
  std::filesystem::remove_all(*g_pDir, ec);
}

Env *setUp() {
  Env *pEnv = new Env;
  char szDir[] = "/tmp/ambrox-fuzz-rflp-XXXXXX";
  if (!mkdtemp(szDir)) {
    abort();
  }
  pEnv->dir = szDir;
  g_pDir = new std::string(szDir);
  atexit(removeDir);
  if (AmbAllocDbSystem(&pEnv->pSys) != TK_OK) {
    abort();
  }
  const std::string dbPath = pEnv->dir + "/fz.db";
  AMBX_CREATE_OPTS opts{};
  opts.bKeepRflFiles = 1;
  IF_Db *pDb = nullptr;
  if (pEnv->pSys->dbCreate(dbPath.c_str(), nullptr, nullptr, nullptr, nullptr, &opts, &pDb) !=
      TK_OK) {
    abort();
  }
  pEnv->pDb = static_cast<F_Db *>(pDb);
  char szLogDir[RFL_PATH_SIZE];
  std::error_code ec;
  if (rflGetDirAndPrefix(dbPath.c_str(), nullptr, szLogDir) != TK_OK ||
      (!std::filesystem::create_directories(szLogDir, ec) &&
       !std::filesystem::is_directory(szLogDir))) {
    abort();
  }
  pEnv->logPath = std::string(szLogDir) + "/00000001.log";
  if (f_createSerialNumber(pEnv->ucSerial) != TK_OK ||
      f_createSerialNumber(pEnv->ucNextSerial) != TK_OK) {
    abort();
  }
  return pEnv;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Env *pEnv = setUp();
  if (size < 2) {
    return 0;
  }
  F_Db *pDb = pEnv->pDb;
  F_Database *pDatabase = pDb->m_pDatabase;
  const TKUINT64 ui64CPTransId = data[0];
  const bool bFramed = (data[1] & 1) != 0;

  std::vector<TKBYTE> image(RFL_HDR_SIZE, 0);
  if (bFramed) {
    size_t uiPos = 2;
    while (uiPos + 2 <= size) {
      const TKUINT uiType = data[uiPos];
      size_t uiLen = data[uiPos + 1];
      uiPos += 2;
      if (uiLen > size - uiPos) {
        uiLen = size - uiPos;
      }
      const size_t uiAt = image.size();
      image.resize(uiAt + RFL_PACKET_OVERHEAD + uiLen);
      memcpy(image.data() + uiAt + RFL_PACKET_OVERHEAD, data + uiPos, uiLen);
      rflFramePacket(image.data() + uiAt, static_cast<TKUINT32>(uiAt), uiType,
                     static_cast<TKUINT>(uiLen));
      uiPos += uiLen;
    }
  } else {
    image.insert(image.end(), data + 2, data + size);
  }
  const TKUINT uiEnd = static_cast<TKUINT>(image.size());
  rflBuildHeader(image.data(), 1, 0, pDatabase->m_lastCommittedDbHdr.ucDbSerialNum, pEnv->ucSerial,
                 pEnv->ucNextSerial, true);
  FILE *pFile = fopen(pEnv->logPath.c_str(), "wb");
  if (!pFile || fwrite(image.data(), 1, image.size(), pFile) != image.size() || fclose(pFile)) {
    abort();
  }

  // The header as a crash leaves it: the checkpoint at the start of file
  // 1, the last commit at its end.
  f_mutexLock(pDatabase->m_hMutex);
  AMBX_DB_HDR &hdr = pDatabase->m_lastCommittedDbHdr;
  hdr.ui8RflKeepFiles = 1;
  hdr.ui32RflCurrFileNum = 1;
  hdr.ui32RflLastTransOffset = uiEnd;
  hdr.ui32RflLastCPFileNum = 1;
  hdr.ui32RflLastCPOffset = RFL_HDR_SIZE;
  hdr.ui64RflLastCPTransID = ui64CPTransId;
  if (hdr.ui64CurrTransID < 256) {
    hdr.ui64CurrTransID = 256;
  }
  memcpy(hdr.ucLastTransRflSerialNum, pEnv->ucSerial, AMB_SERIAL_NUM_SIZE);
  memcpy(hdr.ucNextRflSerialNum, pEnv->ucNextSerial, AMB_SERIAL_NUM_SIZE);
  f_mutexUnlock(pDatabase->m_hMutex);

  F_Rfl *pRfl = pDatabase->m_pRfl;
  (void)pRfl->recover(pDb, nullptr, nullptr);
  if (pDb->getTransType() != AMBX_NO_TRANS || !pRfl->isLoggingEnabled() ||
      (pDb->m_uiFlags & (DBF_REPLAYING_RFL | DBF_REPLAYING_COMMIT))) {
    abort();
  }
  return 0;
}
