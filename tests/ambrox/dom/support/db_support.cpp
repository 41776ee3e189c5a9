/*
 * Opens handles on the fixture's database and moves single blocks of a file set between disk and
 * memory. Block reads and writes each get a super file handle from setHandle, use it for one
 * block, then release its files and the handle. A block is prepared for use after it is read and
 * prepared for writing before it goes out, so callers work on the in-memory form in both
 * directions.
 */
#include "support/db_support.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/block.h"

namespace dict_test {

F_Db *openHandle(storage_test::StorageFixture &fx) {
  IF_Db *pDb = nullptr;
  if (fx.dbSystem()->dbOpen(fx.dbPath().c_str(), nullptr, nullptr, nullptr, true, &pDb) != TK_OK) {
    return nullptr;
  }
  return static_cast<F_Db *>(pDb);
}

namespace {

// On TK_OK the caller owns the returned handle and must release it; on failure the result is null.
RCODE setHandle(const std::string &dbPath, F_SuperFileHdl **ppSFileHdl) {
  *ppSFileHdl = nullptr;
  F_SuperFileClient *pClient = new F_SuperFileClient;
  if (!pClient) {
    return TK_ERR_MEM;
  }
  RCODE rc = pClient->setup(dbPath.c_str(), nullptr, 0);
  F_SuperFileHdl *pSFileHdl = nullptr;
  if (rc == TK_OK) {
    if ((pSFileHdl = new F_SuperFileHdl) == nullptr) {
      rc = TK_ERR_MEM;
    } else if ((rc = pSFileHdl->setup(pClient, gv_AmbxSysData.pFileHdlCache,
                                      gv_AmbxSysData.uiFileOpenFlags,
                                      gv_AmbxSysData.uiFileCreateFlags)) != TK_OK) {
      pSFileHdl->Release();
      pSFileHdl = nullptr;
    }
  }
  // Dropped whether setup worked or not, so the caller has only the file handle to release.
  pClient->Release();
  *ppSFileHdl = pSFileHdl;
  return rc;
}

} // namespace

RCODE readSetBlock(const std::string &dbPath, TKUINT uiBlockSize, TKUINT32 ui32BlkAddr,
                   std::vector<TKBYTE> *pImage) {
  F_SuperFileHdl *pSFileHdl = nullptr;
  RCODE rc = setHandle(dbPath, &pSFileHdl);
  if (rc != TK_OK) {
    return rc;
  }
  // The caller's vector is replaced even if the read then fails, so its content counts only with
  // TK_OK.
  pImage->assign(uiBlockSize, 0);
  TKUINT uiRead = 0;
  if ((rc = pSFileHdl->readBlock(ui32BlkAddr, uiBlockSize, pImage->data(), &uiRead)) == TK_OK) {
    rc = ambPrepareBlockForUse(uiBlockSize, reinterpret_cast<AmbBlockHdrTag *>(pImage->data()));
  }
  (void)pSFileHdl->releaseFiles();
  pSFileHdl->Release();
  return rc;
}

// The image is taken by value because preparing it for writing works in place; the caller's vector
// stays as it was.
RCODE writeSetBlock(const std::string &dbPath, TKUINT uiBlockSize, TKUINT32 ui32BlkAddr,
                    std::vector<TKBYTE> image) {
  F_SuperFileHdl *pSFileHdl = nullptr;
  RCODE rc = setHandle(dbPath, &pSFileHdl);
  if (rc != TK_OK) {
    return rc;
  }
  TKUINT uiWritten = 0;
  if ((rc = ambPrepareBlockToWrite(uiBlockSize,
                                   reinterpret_cast<AmbBlockHdrTag *>(image.data()))) == TK_OK &&
      (rc = pSFileHdl->writeBlock(ui32BlkAddr, uiBlockSize, image.data(), &uiWritten)) == TK_OK) {
    rc = pSFileHdl->flush();
  }
  (void)pSFileHdl->releaseFiles();
  pSFileHdl->Release();
  return rc;
}

} // namespace dict_test
