// Start and stop of the registry engine: the database path, the database
// system object, the first pooled handle and the schema's definitions.
#include "config.h"
#include "dbstatus.h"
#include "engine.h"
#include "regengine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace regengine {

const char defaultCorvaneRegDbFilePath[] = "/var/opt/tolvar/corvane/cvregd/db/corvane_registry.db";

namespace {

const char kDefaultDbDir[] = "/var/opt/tolvar/corvane/cvregd/db";
const char kDbFileName[] = "/corvane_registry.db";

// Serialises start and stop: the engine library's client may call the start
// again from any thread after a failed one.
std::mutex startMutex;
bool engineStarted = false; // guarded by startMutex

void SetSysRegName(char *pszName) {
  pthread_mutex_lock(&engineMutex);
  char *pOld = pSysRegName;
  pSysRegName = pszName;
  pthread_mutex_unlock(&engineMutex);
  if (pOld && pOld != defaultCorvaneRegDbFilePath) {
    delete[] pOld;
  }
}

void SetDbSystem(IF_DbSystem *pSystem) {
  pthread_mutex_lock(&engineMutex);
  IF_DbSystem *pOld = pDbSystem;
  pDbSystem = pSystem;
  pthread_mutex_unlock(&engineMutex);
  if (pOld) {
    pOld->Release();
  }
}

// The latest failed start, for RegDescribeStartFailure: which step, the
// path and the database status. Guarded by its own mutex: the description
// may be asked for from any thread.
std::mutex failureMutex;
std::string startFailure; // empty after a successful start

void NoteStartFailure(const std::string &text) {
  std::lock_guard<std::mutex> lock(failureMutex);
  startFailure = text;
}

// The text is built by the caller, which may run out of memory: then the
// description stays empty rather than the start failing differently.
template <class MakeText> void NoteStartFailureOf(MakeText &&makeText) {
  try {
    NoteStartFailure(makeText());
  } catch (...) {
  }
}

// What a start reads to find a damaged database cheaply: the first and
// last entry of every B-tree a registry database has (the registry's own
// collection, the dictionary's collection and its two indexes, the
// maintenance collection), a few blocks whatever the registry's size.
// Damage elsewhere shows when a call meets it, and "cvregtool check" reads
// everything.
struct FirstBlocks {
  bool bIndex;
  TKUINT uiNumber;
  const char *pszWhat;
};
const FirstBlocks kFirstBlocks[] = {
    {false, kRegistryCollection, "the registry's documents"},
    {false, 0xFFFF, "the dictionary's documents"},
    {true, 0xFFFF, "the dictionary's name index"},
    {true, 0xFFFE, "the dictionary's number index"},
    {false, 0xFFFD, "the maintenance documents"},
};

// Reads the first and last entry of each tree of kFirstBlocks: TK_OK, or
// the status that says the database is damaged, with what was being read.
RCODE VerifyFirstBlocks(IF_Db *pDb, const char **ppszWhat) {
  RCODE rc = pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr);
  if (rc != TK_OK) {
    // Not the damage this looks for: the start's own steps meet it.
    return TK_OK;
  }
  RCODE found = TK_OK;
  for (const FirstBlocks &b : kFirstBlocks) {
    for (bool bFirst : {true, false}) {
      IF_DOMNode *pDoc = nullptr;
      if (b.bIndex) {
        rc = pDb->keyRetrieve(b.uiNumber, nullptr, bFirst ? SEARCH_FIRST : SEARCH_LAST, nullptr);
      } else {
        rc = bFirst ? pDb->getFirstDocument(b.uiNumber, &pDoc)
                    : pDb->getLastDocument(b.uiNumber, &pDoc);
      }
      if (pDoc) {
        pDoc->Release();
      }
      if (IsDamageStatus(rc) || DbStatusMeansDamage(rc)) {
        found = rc;
        *ppszWhat = b.pszWhat;
        break;
      }
    }
    if (found != TK_OK) {
      break;
    }
  }
  (void)pDb->transAbort();
  return found;
}

struct Definition {
  const char *pszName;
  bool bElement;
  TKUINT *puiNumber;
  const char *pszFailure;
};

// The start's look at the database's first blocks (VerifyFirstBlocks) on
// the first pooled handle: TK_OK, or the damage status, logged and noted
// as the start's failure.
RCODE VerifyStartBlocks() {
  DbObjHolder *pHolder = ObtainAvailableDbObjHolder();
  if (!pHolder) {
    return TK_OK;
  }
  const char *pszWhat = "";
  const RCODE rc = VerifyFirstBlocks(pHolder->m_pDb, &pszWhat);
  MakeAvailDbObjHolder(pHolder);
  if (rc != TK_OK) {
    EngineLog("CVRegEng -RegInitialize- Registry database %s is damaged, status %#x, reading %s\n",
              pSysRegName, static_cast<unsigned>(rc), pszWhat);
    NoteStartFailureOf([&] {
      return std::string("the registry database ") + pSysRegName +
             " is damaged: " + DbStatusText(rc) + ", reading " + pszWhat +
             "; run 'cvregtool check' (with cvregd stopped) and restore it from an export";
    });
  }
  return rc;
}

} // namespace

std::string RegistryDbDir() {
  const char *pszDir = getenv("CORVANE_REG_DB_DIR");
  return pszDir && *pszDir ? pszDir : kDefaultDbDir;
}

std::string RegistryDbPathIn(const std::string &dir) {
  return dir + kDbFileName;
}

std::string RegistryDbPath() {
  return RegistryDbPathIn(RegistryDbDir());
}

int StopEngineAtOnce() {
  std::lock_guard<std::mutex> lock(startMutex);
  if (!engineStarted) {
    return 0;
  }
  const int lent = StopDbObjHolders();
  SetDbSystem(nullptr);
  SetSysRegName(nullptr);
  engineStarted = false;
  return lent;
}

bool EngineStarted() {
  std::lock_guard<std::mutex> lock(startMutex);
  return engineStarted;
}

} // namespace regengine

using namespace regengine;

extern "C" {

int RegGetConfiguration() {
  char *pszName = nullptr;
  try {
    const std::string path = RegistryDbPath();
    pszName = new char[path.size() + 1];
    memcpy(pszName, path.c_str(), path.size() + 1);
  } catch (...) {
    pszName = const_cast<char *>(defaultCorvaneRegDbFilePath);
  }
  SetSysRegName(pszName);
  return 0;
}

int GetElementAndAttributeDefIds() {
  static const Definition kDefinitions[] = {
      {kKeyElementName, true, &uiKeyElementDef, "Unable to get key element id"},
      {kKvalElementName, true, &uiKvalElementDef, "Unable to get kval element id"},
      {kValueElementName, true, &uiValueElementDef, "Unable to get value element id"},
      {kNameAttrName, false, &uiNameAttrDef, "Unable to get name attribute id"},
      {kTypeAttrName, false, &uiTypeAttrDef, "Unable to get type attribute id"},
      {kLastWriteTimeAttrName, false, &uiLastWriteTimeAttrDef,
       "Unable to get last write time attribute id"},
  };
  DbObjHolder *pHolder = ObtainAvailableDbObjHolder();
  if (!pHolder) {
    return -1;
  }
  IF_Db *pDb = pHolder->m_pDb;
  int result = 0;
  // The dictionary calls run their own transactions.
  for (const Definition &d : kDefinitions) {
    TKUINT number = 0;
    RCODE rc = d.bElement ? pDb->getElementNameId(nullptr, d.pszName, &number)
                          : pDb->getAttributeNameId(nullptr, d.pszName, &number);
    if (rc != TK_OK) {
      rc = d.bElement ? pDb->createElementDef(nullptr, d.pszName, 1, &number, nullptr)
                      : pDb->createAttributeDef(nullptr, d.pszName, 1, &number, nullptr);
    }
    if (rc != TK_OK) {
      EngineLogFn("GetElementAndAttributeDefIds", "%s, rc = %#x\n", d.pszFailure,
                  static_cast<unsigned>(rc));
      result = -1;
      break;
    }
    *d.puiNumber = number;
  }
  MakeAvailDbObjHolder(pHolder);
  return result;
}

int RegInitialize() {
  std::lock_guard<std::mutex> lock(startMutex);
  // A started engine stays as it is; a failed or stopped one starts afresh.
  if (engineStarted) {
    return 0;
  }
  RegGetConfiguration();
  IF_DbSystem *pSystem = nullptr;
  RCODE rc = AmbAllocDbSystem(&pSystem);
  if (rc != TK_OK) {
    EngineLog("CVRegEng -RegInitialize- AmbAllocDbSystem failure, error = %#x\n",
              static_cast<unsigned>(rc));
    pSystem = nullptr;
    NoteStartFailureOf([&] { return "the database engine did not start: " + DbStatusText(rc); });
  } else {
    SetDbSystem(pSystem);
    InstallDbLogger(pSystem);
    // The pool is empty after a stop, so borrowing may begin again.
    terminating.store(false);
    rc = InitDbObjHolders();
    if (rc != TK_OK) {
      EngineLog("CVRegEng -RegInitialize- Open database failure, error = %p\n",
                reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<unsigned>(rc))));
      EngineLog("CVRegEng -RegInitialize- Open database failure, error = %#x\n",
                static_cast<unsigned>(rc));
      NoteStartFailureOf([&] {
        return DbOpenFailureText(std::string("the registry database ") + pSysRegName +
                                     " did not open",
                                 rc, OpenAdvice::Use, pSysRegName);
      });
    } else if ((rc = VerifyStartBlocks()) != TK_OK) {
      // Logged and described by the check.
    } else if (GetElementAndAttributeDefIds() != 0) {
      EngineLog("CVRegEng -RegInitialize- Failed creating element and attribute definitions\n");
      rc = TK_ERR_FAILURE;
      NoteStartFailureOf([&] {
        return std::string("the registry's element and attribute definitions could not be "
                           "found or made in ") +
               pSysRegName + " (the engine's log lines say the database status)";
      });
    } else {
      RaiseKeyHandleFloor();
      // Another database, or the same one changed by another process while
      // the engine was stopped: nothing resolved before holds.
      KeyClockReset();
      engineStarted = true;
      NoteStartFailureOf([] { return std::string(); });
      return 0;
    }
  }
  FreeDbObjHolders();
  SetDbSystem(nullptr);
  SetSysRegName(nullptr);
  return -1;
}

void RegDescribeStartFailure(char *pszText, size_t size) {
  if (!pszText || size == 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(failureMutex);
  snprintf(pszText, size, "%s", startFailure.c_str());
}

void RegUninitialize() {
  std::lock_guard<std::mutex> lock(startMutex);
  if (!engineStarted) {
    return;
  }
  BeginEngineTermination();
  FreeDbObjHolders();
  SetDbSystem(nullptr);
  SetSysRegName(nullptr);
  engineStarted = false;
}

} // extern "C"
