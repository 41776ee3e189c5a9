#include "registry_db_fixture.h"

#include "engine.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace regtest {

const char kBasicRegistry[] =
    "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x5f5e100\">\n"
    " <key name=\"Software\" lastwritetime=\"0x5f5e100\">\n"
    "  <key name=\"Tolvar\" lastwritetime=\"0x10\">\n"
    "   <kval name=\"Version\" type=\"string\"><value>1.0</value></kval>\n"
    "  </key>\n"
    " </key>\n"
    "</key>\n"
    "<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0\">\n"
    " <key name=\"Classes\" lastwritetime=\"0\"/>\n"
    "</key>\n";

namespace {

std::mutex s_linesMutex;
std::vector<std::string> s_lines;

void CaptureLine(void *, const char *pszLine) {
  std::lock_guard<std::mutex> lock(s_linesMutex);
  s_lines.emplace_back(pszLine);
}

// Looks a definition up by name and creates it when it is missing.
RCODE DefinitionNumber(IF_Db *pDb, bool bElement, const char *pszName, TKUINT *puiNumber) {
  RCODE rc = bElement ? pDb->getElementNameId(nullptr, pszName, puiNumber)
                      : pDb->getAttributeNameId(nullptr, pszName, puiNumber);
  if (rc == TK_OK) {
    return rc;
  }
  return bElement ? pDb->createElementDef(nullptr, pszName, TEXT_DATA_TYPE, puiNumber, nullptr)
                  : pDb->createAttributeDef(nullptr, pszName, TEXT_DATA_TYPE, puiNumber, nullptr);
}

} // namespace

RegistryDb::RegistryDb() {
  const char *pszTmp = getenv("TMPDIR");
  std::string pattern = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/regengine.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) {
    m_dir = buf.data();
    m_dbPath = m_dir + "/corvane_registry.db";
  }
}

RegistryDb::~RegistryDb() {
  stop();
  if (!m_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
}

long RegistryDb::create(const std::string &xml) {
  if (m_dir.empty()) {
    return TK_ERR_FAILURE;
  }
  IF_DbSystem *pSystem = nullptr;
  RCODE rc = AmbAllocDbSystem(&pSystem);
  if (rc != TK_OK) {
    return rc;
  }
  IF_Db *pDb = nullptr;
  IF_PosIStream *pStream = nullptr;
  if ((rc = pSystem->dbCreate(m_dbPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                              &pDb)) == TK_OK &&
      (rc = pSystem->openBufferIStream(xml.data(), static_cast<TKUINT>(xml.size()), &pStream)) ==
          TK_OK &&
      (rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) == TK_OK) {
    rc = pDb->import(pStream, regengine::kRegistryCollection, nullptr, LAST_CHILD_LOC, nullptr);
    if (rc == TK_OK) {
      rc = pDb->transCommit(nullptr);
    } else {
      (void)pDb->transAbort();
    }
  }
  if (pStream) {
    pStream->Release();
  }
  if (pDb) {
    pDb->Release();
  }
  pSystem->Release();
  return rc;
}

long RegistryDb::start() {
  using namespace regengine;
  RCODE rc = AmbAllocDbSystem(&pDbSystem);
  if (rc != TK_OK) {
    return rc;
  }
  pSysRegName = const_cast<char *>(m_dbPath.c_str());
  if ((rc = InitDbObjHolders()) != TK_OK) {
    pDbSystem->Release();
    pDbSystem = nullptr;
    pSysRegName = nullptr;
    return rc;
  }
  m_bStarted = true;
  RaiseKeyHandleFloor();
  DbObjHolder *pHolder = ObtainAvailableDbObjHolder();
  if (!pHolder) {
    stop();
    return TK_ERR_FAILURE;
  }
  IF_Db *pDb = pHolder->m_pDb;
  if ((rc = DefinitionNumber(pDb, true, kKeyElementName, &uiKeyElementDef)) == TK_OK &&
      (rc = DefinitionNumber(pDb, true, kKvalElementName, &uiKvalElementDef)) == TK_OK &&
      (rc = DefinitionNumber(pDb, true, kValueElementName, &uiValueElementDef)) == TK_OK &&
      (rc = DefinitionNumber(pDb, false, kNameAttrName, &uiNameAttrDef)) == TK_OK &&
      (rc = DefinitionNumber(pDb, false, kTypeAttrName, &uiTypeAttrDef)) == TK_OK) {
    rc = DefinitionNumber(pDb, false, kLastWriteTimeAttrName, &uiLastWriteTimeAttrDef);
  }
  MakeAvailDbObjHolder(pHolder);
  if (rc != TK_OK) {
    stop();
  }
  return rc;
}

void RegistryDb::stop() {
  using namespace regengine;
  if (!m_bStarted) {
    return;
  }
  m_bStarted = false;
  StopDbObjHolders();
  if (pDbSystem) {
    pDbSystem->Release();
    pDbSystem = nullptr;
  }
  pSysRegName = nullptr;
}

long RegistryDb::restart() {
  stop();
  return start();
}

void StartLineCapture() {
  regengine::SetEngineLogCapture(CaptureLine, nullptr);
}

std::vector<std::string> CapturedLines() {
  std::lock_guard<std::mutex> lock(s_linesMutex);
  return s_lines;
}

void ClearCapturedLines() {
  std::lock_guard<std::mutex> lock(s_linesMutex);
  s_lines.clear();
}

bool HasLine(const std::string &text) {
  std::lock_guard<std::mutex> lock(s_linesMutex);
  for (const std::string &line : s_lines) {
    if (line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

long TestFlag(const char *pszName, long def) {
  FILE *pFile = fopen("/proc/self/cmdline", "rb");
  if (!pFile) {
    return def;
  }
  std::string args;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pFile)) > 0) {
    args.append(buf, n);
  }
  fclose(pFile);
  const std::string prefix = std::string("--") + pszName + "=";
  long value = def;
  for (size_t pos = 0; pos < args.size(); pos = args.find('\0', pos) + 1) {
    if (args.compare(pos, prefix.size(), prefix) == 0) {
      value = strtol(args.c_str() + pos + prefix.size(), nullptr, 0);
    }
    if (args.find('\0', pos) == std::string::npos) {
      break;
    }
  }
  return value;
}

std::string EngineTest::registryText() const {
  return kBasicRegistry;
}

void EngineTest::SetUp() {
  StartLineCapture();
  ASSERT_EQ(0, m_db.create(registryText()));
  ASSERT_EQ(0, m_db.start());
  ClearReports();
  ClearCapturedLines();
}

void EngineTest::TearDown() {
  m_db.stop();
}

} // namespace regtest
