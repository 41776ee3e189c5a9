// Fuzzes the physical rollback over a crafted rollback log: whatever the log
// holds, the rollback returns a status without a crash, never changes the
// control file (header and log), and never creates a rollback-log file or a
// file for an image that names the control file or the log.
//
// Input: byte 0 holds the options (bit 0: 8 KiB blocks; bit 1: recovery;
// bit 2: stamp a valid checksum on each image; bits 3-7: the checkpoint id);
// then 33 bytes per image: its 32-byte block header and the byte that fills
// the rest of the block.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ambrox/storage/fileset.h"
#include "ambrox/storage/rollbacklog.h"

namespace {

constexpr size_t kImgInput = 33;
constexpr TKUINT kMaxImages = 16;

struct Env {
  std::string dir;
  F_SuperFileClient *pClient[2] = {nullptr, nullptr};
  F_SuperFileHdl *pSFile[2] = {nullptr, nullptr};
};

std::string *g_pDir = nullptr;

void removeDir() {
  std::error_code ec;
  std::filesystem::remove_all(*g_pDir, ec);
}

Env *setUp() {
  if (umboStartup() != 0) {
    abort();
  }
  Env *pEnv = new Env;
  char szDir[] = "/tmp/ambrox-fuzz-rbl-XXXXXX";
  if (!mkdtemp(szDir)) {
    abort();
  }
  pEnv->dir = szDir;
  g_pDir = new std::string(szDir);
  atexit(removeDir);
  const TKUINT uiOpen = TK_OPEN_READ_WRITE | TK_OPEN_SHARED_USE;
  for (int i = 0; i < 2; i++) {
    const TKUINT uiBlk = i ? 8192 : 4096;
    const std::string path = pEnv->dir + (i ? "/b8.db" : "/b4.db");
    pEnv->pClient[i] = new F_SuperFileClient;
    pEnv->pSFile[i] = new F_SuperFileHdl;
    if (pEnv->pClient[i]->setup(path.c_str(), nullptr, 64 * uiBlk) != 0 ||
        pEnv->pSFile[i]->setup(pEnv->pClient[i], nullptr, uiOpen, uiOpen) != 0) {
      abort();
    }
  }
  return pEnv;
}

std::string pathOf(F_SuperFileClient *pClient, TKUINT uiFile) {
  char szPath[AMB_PATH_BUF_SIZE];
  pClient->getFilePath(uiFile, szPath);
  return szPath;
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string readAll(const std::string &path) {
  std::string out;
  FILE *fp = fopen(path.c_str(), "rb");
  if (!fp) {
    return out;
  }
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
    out.append(buf, n);
  }
  fclose(fp);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Env *pEnv = setUp();
  if (size == 0) {
    return 0;
  }
  const int iSet = data[0] & 1;
  const TKUINT uiBlk = iSet ? 8192 : 4096;
  const bool bRecovery = (data[0] & 2) != 0;
  const bool bStamp = (data[0] & 4) != 0;
  const TKUINT64 ui64CP = data[0] >> 3;
  F_SuperFileClient *pClient = pEnv->pClient[iSet];
  F_SuperFileHdl *pSFile = pEnv->pSFile[iSet];

  TKUINT uiImages = static_cast<TKUINT>((size - 1) / kImgInput);
  if (uiImages > kMaxImages) {
    uiImages = kMaxImages;
  }
  // The control file: a header block of its own pattern, then the log.
  std::vector<TKBYTE> ctl((1 + uiImages) * uiBlk, 0xC3);
  std::vector<TKUINT> named;
  for (TKUINT i = 0; i < uiImages; i++) {
    const uint8_t *pIn = data + 1 + i * kImgInput;
    TKBYTE *pImg = ctl.data() + (1 + i) * uiBlk;
    memset(pImg, pIn[32], uiBlk);
    memcpy(pImg, pIn, 32);
    AmbBlockHdrTag *pHdr = reinterpret_cast<AmbBlockHdrTag *>(pImg);
    if (bStamp) {
      pHdr->ui8BlkFlags |= BLK_FLAG_NATIVE_ORDER;
      (void)ambPrepareBlockToWrite(uiBlk, pHdr);
    }
    named.push_back(ambFileNumber(pHdr->ui32BlkAddr));
  }
  const std::string ctlPath = pathOf(pClient, 0);
  FILE *fp = fopen(ctlPath.c_str(), "wb");
  if (!fp || fwrite(ctl.data(), 1, ctl.size(), fp) != ctl.size()) {
    abort();
  }
  fclose(fp);

  const F_RollbackReader reader = {pSFile, uiBlk, 64 * uiBlk, nullptr};
  const TKUINT32 ui32End = ambBlockAddress(0, (1 + uiImages) * uiBlk);
  (void)ambRblPhysRollback(reader, ui32End, ambBlockAddress(0, uiBlk), bRecovery, ui64CP);
  pSFile->releaseFiles();

  if (readAll(ctlPath) != std::string(ctl.begin(), ctl.end())) {
    abort();
  }
  for (TKUINT uiFile : named) {
    const bool bData = uiFile >= 1 && uiFile <= AMB_MAX_DATA_FILE_NUM;
    if (uiFile != 0 && !bData && exists(pathOf(pClient, uiFile))) {
      abort();
    }
  }
  for (TKUINT uiFile : named) {
    if (uiFile != 0) {
      unlink(pathOf(pClient, uiFile).c_str());
    }
  }
  return 0;
}
