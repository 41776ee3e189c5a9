// Import, export and check of the registry database file. Each call takes
// its own reference to the database system and its own database handle and
// gives both back before it returns; none touches the running engine's pool.
#include "regengine.h"

#include "config.h"
#include "engine.h"

#include <string>

namespace regengine {
namespace {

// The export's file writes: blocks of this size, the rest at the close.
constexpr TKUINT kExportBufferSize = 1024 * 1024;

// The database path as RegGetConfiguration builds it; false when it cannot
// be allocated.
bool BuildDbPath(std::string &path) {
  try {
    path = RegistryDbPath();
    return true;
  } catch (...) {
    return false;
  }
}

// Builds (and so reports) a failure as the call returns it.
KSSTATUS Fail(const char *pszFunction, UINT32 code) {
  return FinishResult(REG_BUILT(code), pszFunction);
}

// Builds the database path and takes a reference to the database system
// for one of the calls below: 0, or the code that call fails with (its
// system failure code when the system cannot be had).
UINT32 StartSystem(const char *pszFunction, UINT32 systemFailure, std::string &dbPath,
                   SystemRef &sys) {
  if (!BuildDbPath(dbPath))
    return KSSTATUS_INSUFFICIENT_RESOURCES;
  RCODE rc = AmbAllocDbSystem(&sys.p);
  if (rc != 0) {
    sys.p = nullptr;
    EngineLog("CVRegEng -%s- AmbAllocDbSystem failure, error = %#x\n", pszFunction,
              static_cast<unsigned>(rc));
    return systemFailure;
  }
  InstallDbLogger(sys.p);
  return 0;
}

} // namespace

RCODE WriteRegistryDocuments(IF_Db *pDb, IF_OStream *pOut, const char *pszFunction,
                             const char **ppszStep) {
  IF_DOMNode *pDoc = nullptr;
  LinkWalk walk;
  RCODE rc = pDb->getFirstDocument(kRegistryCollection, &pDoc);
  if (rc == 0) {
    rc = walk.step(pDb, pDoc);
  }
  if (rc != 0) {
    EngineLog("CVRegEng -%s- Error obtaining the first document, error = %#x\n", pszFunction,
              static_cast<unsigned>(rc));
    *ppszStep = "reading the first document";
    return rc;
  }
  // Every root, in document order. An empty root ends without a line end,
  // so a line feed goes between two documents.
  for (bool first = true;; first = false) {
    if (!first) {
      TKUINT written = 0;
      if ((rc = pOut->write("\n", 1, &written)) != 0) {
        if (rc != DB_ERR_CALLBACK_ABORT)
          EngineLog("CVRegEng -%s- Error during export, error = %#x\n", pszFunction,
                    static_cast<unsigned>(rc));
        *ppszStep = "writing";
        break;
      }
    }
    if ((rc = pDb->exportXML(pDoc, pOut, AMBX_EXPORT_INDENT)) != 0) {
      // A stream that asked to stop says why itself.
      if (rc != DB_ERR_CALLBACK_ABORT)
        EngineLog("CVRegEng -%s- Error during export, error = %#x\n", pszFunction,
                  static_cast<unsigned>(rc));
      *ppszStep = "writing a document";
      break;
    }
    rc = pDoc->getNextDocument(pDb, &pDoc);
    if (rc == DB_ERR_DOM_NOT_FOUND) {
      rc = TK_OK;
      break;
    }
    if (rc == 0) {
      rc = walk.step(pDb, pDoc);
    }
    if (rc != 0) {
      EngineLog("CVRegEng -%s- Error obtaining the next document, error = %#x\n", pszFunction,
                static_cast<unsigned>(rc));
      *ppszStep = walk.looped() ? kDocumentsLoop : "reading the next document";
      break;
    }
  }
  if (pDoc)
    pDoc->Release();
  return rc;
}

} // namespace regengine

using namespace regengine;

extern "C" {

KSSTATUS RegImportToDb(char *pXmlRegFilePath) {
  static const char kFn[] = "RegImportToDb";
  if (!pXmlRegFilePath)
    return Fail(kFn, KSSTATUS_INVALID_PARAMETER);
  std::string dbPath;
  SystemRef sys;
  if (UINT32 code = StartSystem(kFn, KSSTATUS_UNSUCCESSFUL, dbPath, sys))
    return Fail(kFn, code);
  RCODE rc = 0;
  IF_Db *pDb = nullptr;
  bool imported = false;
  rc = sys.p->dbCreate(dbPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &pDb);
  if (rc != 0) {
    // An existing database (or one another process holds) is not ours to
    // remove: import never merges into, nor replaces, a registry.
    EngineLog("CVRegEng -RegImportToDb- Create database failure, error = %#x\n",
              static_cast<unsigned>(rc));
    return Fail(kFn, KSSTATUS_UNSUCCESSFUL);
  }
  IF_PosIStream *pIn = nullptr;
  rc = sys.p->openFileIStream(pXmlRegFilePath, &pIn);
  if (rc != 0) {
    pIn = nullptr;
    EngineLog("CVRegEng -RegImportToDb- Error opening input stream object, error = %#x\n",
              static_cast<unsigned>(rc));
  } else if ((rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) != 0) {
    EngineLog("CVRegEng -RegImportToDb- Error starting transaction, error = %#x\n",
              static_cast<unsigned>(rc));
  } else {
    // One transaction for the whole file: the nodes and the definitions the
    // import makes commit together, or not at all.
    rc = pDb->import(pIn, kRegistryCollection, nullptr, LAST_CHILD_LOC, nullptr);
    if (rc != 0) {
      EngineLog("CVRegEng -RegImportToDb- Error during import, error = %#x\n",
                static_cast<unsigned>(rc));
      pDb->transAbort();
    } else if ((rc = pDb->transCommit(nullptr)) != 0) {
      EngineLog("CVRegEng -RegImportToDb- Error commiting the transaction, error = %#x\n",
                static_cast<unsigned>(rc));
      pDb->transAbort();
    } else {
      imported = true;
    }
  }
  if (pIn) {
    pIn->closeStream();
    pIn->Release();
  }
  pDb->Release();
  if (!imported) {
    // The database this call created goes again, so the next import can
    // start afresh and no start-up finds a partial registry.
    rc = sys.p->dbRemove(dbPath.c_str(), nullptr, nullptr, true);
    if (rc != 0)
      EngineLog("CVRegEng -RegImportToDb- Error removing the database, error = %#x\n",
                static_cast<unsigned>(rc));
    return Fail(kFn, KSSTATUS_UNSUCCESSFUL);
  }
  return 0;
}

KSSTATUS RegExportFromDb(char *pXmlRegFilePath) {
  static const char kFn[] = "RegExportFromDb";
  if (!pXmlRegFilePath)
    return Fail(kFn, KSSTATUS_INVALID_PARAMETER);
  std::string dbPath;
  SystemRef sys;
  if (UINT32 code = StartSystem(kFn, KSSTATUS_UNSUCCESSFUL, dbPath, sys))
    return Fail(kFn, code);
  RCODE rc = 0;
  IF_Db *pDb = nullptr;
  if ((rc = sys.p->dbOpen(dbPath.c_str(), nullptr, nullptr, nullptr, false, &pDb)) != 0) {
    EngineLog("CVRegEng -RegExportFromDb- Open database failure, error = %#x\n",
              static_cast<unsigned>(rc));
    return Fail(kFn, KSSTATUS_UNSUCCESSFUL);
  }
  bool exported = false;
  IF_OStream *pOut = nullptr;
  IF_OStream *pFile = nullptr;
  if ((rc = sys.p->openFileOStream(pXmlRegFilePath, true, &pFile)) != 0 ||
      (rc = sys.p->openBufferedOStream(pFile, kExportBufferSize, &pOut)) != 0) {
    pOut = nullptr;
    EngineLog("CVRegEng -RegExportFromDb- Error opening input stream object, error = %#x\n",
              static_cast<unsigned>(rc));
  } else if ((rc = pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr)) != 0) {
    EngineLog("CVRegEng -RegExportFromDb- Error starting transaction, error = %#x\n",
              static_cast<unsigned>(rc));
  } else {
    const char *pszStep = "";
    exported = WriteRegistryDocuments(pDb, pOut, kFn, &pszStep) == TK_OK;
    if ((rc = pDb->transCommit(nullptr)) != 0)
      EngineLog("CVRegEng -RegExportFromDb- Error commiting the transaction, error = %#x\n",
                static_cast<unsigned>(rc));
  }
  if (pOut) {
    // The buffered stream writes its last block now: a failure there fails
    // the export.
    if ((rc = pOut->closeStream()) != 0 && exported) {
      EngineLog("CVRegEng -RegExportFromDb- Error during export, error = %#x\n",
                static_cast<unsigned>(rc));
      exported = false;
    }
    pOut->Release();
  }
  if (pFile) {
    pFile->closeStream();
    pFile->Release();
  }
  pDb->Release();
  return exported ? 0 : Fail(kFn, KSSTATUS_UNSUCCESSFUL);
}

KSSTATUS RegCheckDb() {
  static const char kFn[] = "RegCheckDb";
  std::string dbPath;
  SystemRef sys;
  if (UINT32 code = StartSystem(kFn, KSSTATUS_OPEN_FAILED, dbPath, sys))
    return Fail(kFn, code);
  RCODE rc = 0;
  IF_Db *pDb = nullptr;
  if ((rc = sys.p->dbOpen(dbPath.c_str(), nullptr, nullptr, nullptr, false, &pDb)) != 0) {
    EngineLog("CVRegEng -RegCheckDb- Open database failure, error = %#x\n",
              static_cast<unsigned>(rc));
    return Fail(kFn, KSSTATUS_OPEN_FAILED);
  }
  pDb->Release();
  return 0;
}

} // extern "C"
