/*
 * Creates a registry database in a temporary directory, runs the engine on it and collects the
 * engine's log lines. create has to come before start, since it fills the database the engine then
 * opens; both point the engine at the directory through the environment. Log lines arrive through
 * a callback into one process-wide list, which the test reads by copy or by search.
 */
#include "registry_db_fixture.h"

#include "config.h"
#include "engine.h"
#include "regengine.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace regtest {

// Two keys stand side by side at the top, so this is two documents in a row, one for each root.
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

// Guards s_lines, since the engine may log from a thread other than the test's.
std::mutex s_linesMutex;
std::vector<std::string> s_lines;

void CaptureLine(void *, const char *pszLine) {
  std::lock_guard<std::mutex> lock(s_linesMutex);
  s_lines.emplace_back(pszLine);
}

// Points the engine at this fixture's directory. Set before any engine
// thread runs: the fixture's database system is released between tests.
void UseDirectory(const std::string &dir) {
  setenv("CORVANE_REG_DB_DIR", dir.c_str(), 1);
}

} // namespace

RegistryDb::RegistryDb() {
  const char *pszTmp = getenv("TMPDIR");
  std::string pattern = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/regengine.XXXXXX";
  // mkdtemp writes the final name over the six X characters, so it needs a writable, terminated
  // copy. If it fails, m_dir stays empty and create returns TK_ERR_FAILURE.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) {
    m_dir = buf.data();
    m_dbPath = m_dir + "/corvane_registry.db";
  }
}

RegistryDb::~RegistryDb() {
  // The engine is stopped before its files are deleted.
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
  // The way an installation makes its registry: the file through
  // RegImportToDb.
  const std::string file = m_dir + "/registry.xml";
  {
    // The inner block closes the stream, so the whole text is in the file before the import reads
    // it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << xml;
    if (!out) {
      return TK_ERR_FAILURE;
    }
  }
  UseDirectory(m_dir);
  std::vector<char> path(file.begin(), file.end());
  path.push_back('\0');
  const KSSTATUS st = RegImportToDb(path.data());
  std::remove(file.c_str());
  return st;
}

long RegistryDb::start() {
  UseDirectory(m_dir);
  if (RegInitialize() != 0) {
    return TK_ERR_FAILURE;
  }
  m_bStarted = true;
  return TK_OK;
}

void RegistryDb::stop() {
  if (!m_bStarted) {
    return;
  }
  // The flag makes a second stop do nothing, as when the destructor follows TearDown.
  m_bStarted = false;
  regengine::StopEngineAtOnce();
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
  // Arguments in cmdline end in a NUL. With prog and --seed=0x10, pos goes from 0 to 5, the prefix
  // matches and strtol reads 16; base 0 also accepts decimal and octal. If a flag is repeated, the
  // last one wins.
  for (size_t pos = 0; pos < args.size(); pos = args.find('\0', pos) + 1) {
    if (args.compare(pos, prefix.size(), prefix) == 0) {
      value = strtol(args.c_str() + pos + prefix.size(), nullptr, 0);
    }
    // Without a closing NUL, find gives npos, and npos + 1 is 0: the loop would start again from
    // the beginning.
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
  // Cleared last, so a test does not see what the import and the start reported. If an assertion
  // above fails, TearDown still runs, and stop does nothing for an engine that never started.
  ClearReports();
  ClearCapturedLines();
}

void EngineTest::TearDown() {
  m_db.stop();
}

} // namespace regtest
