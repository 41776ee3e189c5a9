// Fuzzes the restore of one backup file: any stream either restores or
// gives a status, without a crash, a hang or a write outside data files
// 1-2047, and a refusal before the first write leaves the control file as
// it was.
//
// Input: byte 0 flags (bit 0 incremental, bit 1 the database header's
// checksum made to match, bit 2 block checksums made to match, bit 3 block
// size 8192, bit 4 no end marker); byte 1 a count of patches, each 3 bytes
// (16-bit offset into the two header blocks, value); then block records,
// each a 4-byte address and a fill byte, whose image is the fill with the
// address as its own (at most 8 records). The header blocks start from a
// well-formed pair.
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ambrox/storage/backup.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/storagesystem.h"

namespace {

using Bytes = std::vector<TKBYTE>;

class Source : public IF_RestoreClient {
public:
  Bytes data;
  size_t pos = 0;
  RCODE openBackupSet() override { return TK_OK; }
  RCODE openRflFile(TKUINT) override { return TK_ERR_PATH_NOT_FOUND; }
  RCODE openIncFile(TKUINT) override { return TK_ERR_PATH_NOT_FOUND; }
  RCODE read(TKUINT uiLength, void *pvBuffer, TKUINT *puiBytesRead) override {
    const size_t uiCopy = uiLength < data.size() - pos ? uiLength : data.size() - pos;
    memcpy(pvBuffer, data.data() + pos, uiCopy);
    pos += uiCopy;
    *puiBytesRead = uiCopy;
    return uiCopy < uiLength ? TK_ERR_FILE_EOF : TK_OK;
  }
  RCODE close() override { return TK_OK; }
  RCODE abortFile() override { return TK_OK; }
};

std::string *g_pDir = nullptr;

void removeDir() {
  std::error_code ec;
  std::filesystem::remove_all(*g_pDir, ec);
}

IF_DbSystem *setUp() {
  char szDir[] = "/tmp/ambrox-fuzz-bkup-XXXXXX";
  if (!mkdtemp(szDir)) {
    abort();
  }
  g_pDir = new std::string(szDir);
  atexit(removeDir);
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    abort();
  }
  return pSys;
}

void put32(TKBYTE *puc, TKUINT32 ui32) {
  for (int i = 0; i < 4; i++) {
    puc[i] = static_cast<TKBYTE>(ui32 >> (8 * i));
  }
}

Bytes fileBytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static IF_DbSystem *pSys = setUp();
  (void)pSys;
  if (size < 2) {
    return 0;
  }
  const unsigned uiFlags = data[0];
  const bool bInc = uiFlags & 1;
  const TKUINT uiB = (uiFlags & 8) ? 8192 : 4096;
  const TKUINT uiMaxFileSize = uiB * 64;
  Source src;
  src.data.assign(2 * uiB, 0);
  TKBYTE *pucHdr = src.data.data();
  memcpy(pucHdr, BACKUP_SIGNATURE, BACKUP_SIGNATURE_LEN);
  put32(pucHdr + BK_VERSION_POS, BACKUP_FORMAT_VERSION);
  put32(pucHdr + BK_BLOCK_SIZE_POS, uiB);
  put32(pucHdr + BK_MAX_FILE_SIZE_POS, uiMaxFileSize);
  put32(pucHdr + BK_BUFFER_SIZE_POS, BACKUP_BUFFER_SIZE);
  put32(pucHdr + BK_TYPE_POS, bInc ? 1 : 0);
  put32(pucHdr + BK_DB_VERSION_POS, AMB_DB_VERSION);
  AMBX_DB_HDR dbHdr;
  ambInitDbHdr(nullptr, true, false, &dbHdr);
  dbHdr.ui16BlockSize = static_cast<TKUINT16>(uiB);
  dbHdr.ui32MaxFileSize = uiMaxFileSize;
  dbHdr.ui32LogicalEOF = ambBlockAddress(3, uiB * 4);
  memcpy(pucHdr + uiB, &dbHdr, sizeof(dbHdr));
  size_t pos = 1;
  const unsigned uiPatches = data[pos++];
  for (unsigned i = 0; i < uiPatches && pos + 3 <= size; i++, pos += 3) {
    const size_t off = (data[pos] | (data[pos + 1] << 8)) % (2 * uiB);
    src.data[off] = data[pos + 2];
  }
  if (uiFlags & 2) {
    AMBX_DB_HDR *p = reinterpret_cast<AMBX_DB_HDR *>(src.data.data() + uiB);
    TKUINT32 ui32 = ambCalcDbHdrChecksum(p);
    if (p->ui8ByteOrder != 1) {
      ui32 = __builtin_bswap32(ui32);
    }
    p->ui32HdrCRC = ui32;
  }
  Bytes img(uiB);
  // A few records show every check; more only add synchronous writes.
  for (int iRec = 0; pos + 5 <= size && iRec < 8; pos += 5, iRec++) {
    const TKUINT32 ui32Addr =
        data[pos] | (data[pos + 1] << 8) | (data[pos + 2] << 16) | (TKUINT32(data[pos + 3]) << 24);
    memset(img.data(), data[pos + 4], uiB);
    AmbBlockHdrTag *pBlk = reinterpret_cast<AmbBlockHdrTag *>(img.data());
    pBlk->ui32BlkAddr = ui32Addr;
    pBlk->ui8BlkFlags = BLK_FLAG_NATIVE_ORDER;
    pBlk->ui8BlkType = 0;
    pBlk->ui16BlkBytesAvail = static_cast<TKUINT16>(data[pos + 4] % (uiB - 32));
    if (uiFlags & 4) {
      (void)ambPrepareBlockToWrite(uiB, pBlk);
    }
    TKBYTE ucAddr[4];
    put32(ucAddr, ui32Addr);
    src.data.insert(src.data.end(), ucAddr, ucAddr + 4);
    src.data.insert(src.data.end(), img.begin(), img.end());
  }
  if (!(uiFlags & 16)) {
    src.data.insert(src.data.end(), 4, 0xFF);
  }
  src.data.resize((src.data.size() / BACKUP_BUFFER_SIZE + 2) * BACKUP_BUFFER_SIZE, 0);

  const std::string dbPath = *g_pDir + "/fz.db";
  const Bytes before = fileBytes(dbPath);
  F_SuperFileClient *pClient = new F_SuperFileClient;
  F_SuperFileHdl *pSFile = new F_SuperFileHdl;
  if (pClient->setup(dbPath.c_str(), nullptr, 0) != TK_OK ||
      pSFile->setup(pClient, gv_AmbxSysData.pFileHdlCache, gv_AmbxSysData.uiFileOpenFlags,
                    gv_AmbxSysData.uiFileCreateFlags) != TK_OK) {
    abort();
  }
  TKUINT uiVersion = 0;
  TKUINT uiSeq = 0;
  bool bKept = false;
  bool bOkToRetry = false;
  eRestoreAction eAction = RESTORE_CONTINUE;
  const RCODE rc = ambRestoreFile(&src, nullptr, pSFile, bInc, &uiVersion, &uiSeq, &bKept, &eAction,
                                  &bOkToRetry);
  (void)pSFile->releaseFiles();
  pSFile->Release();
  pClient->Release();
  if (rc != TK_OK && bOkToRetry && fileBytes(dbPath) != before) {
    abort(); // refused, but the control file changed
  }
  // Nothing but the set's own files may appear.
  for (const auto &ent : std::filesystem::directory_iterator(*g_pDir)) {
    const std::string name = ent.path().filename().string();
    if (name != "fz.db" && name.rfind("fz.", 0) != 0) {
      abort();
    }
  }
  return 0;
}
