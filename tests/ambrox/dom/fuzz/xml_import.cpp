// Fuzzes the XML import, the reader of registry files and dictionary
// texts: each input is imported into one database, made once in a scratch
// directory, inside an update transaction that is then aborted. Any input
// ends with success or a status; a syntax error carries its kind (1-46)
// in the statistics record, and the import never reads past the input
// (an exact-size heap copy).
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"

namespace {

IF_DbSystem *g_pDbSystem = nullptr;
F_Db *g_pDb = nullptr;

bool setUp() {
  char szDir[] = "/tmp/ambrox-xmlfuzz-XXXXXX";
  if (!mkdtemp(szDir) || AmbAllocDbSystem(&g_pDbSystem) != TK_OK) {
    abort();
  }
  const std::string path = std::string(szDir) + "/fuzz.db";
  IF_Db *pDb = nullptr;
  if (g_pDbSystem->dbCreate(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &pDb) !=
      TK_OK) {
    abort();
  }
  g_pDb = static_cast<F_Db *>(pDb);
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool bReady = setUp();
  (void)bReady;
  char *pszCopy = static_cast<char *>(malloc(size ? size : 1));
  if (!pszCopy) {
    return 0;
  }
  if (size) {
    memcpy(pszCopy, data, size);
  }
  IF_PosIStream *pStream = nullptr;
  if (AmbOpenBufferIStream(pszCopy, size, &pStream) != TK_OK ||
      g_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr) != TK_OK) {
    abort();
  }
  AMBX_IMPORT_STATS stats = {};
  const RCODE rc = g_pDb->import(pStream, AMBX_DATA_COLLECTION, nullptr, AMBX_LAST_CHILD, &stats);
  if (rc == DB_ERR_XML_SYNTAX && (stats.eErrorType < 1 || stats.eErrorType > 46)) {
    abort();
  }
  if (rc == TK_OK && stats.eErrorType != 0) {
    abort();
  }
  pStream->Release();
  (void)g_pDb->transAbort();
  free(pszCopy);
  return 0;
}
