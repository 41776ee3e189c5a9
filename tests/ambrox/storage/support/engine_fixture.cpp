/*
 * Points AMBX_INI_PATH at a new temporary directory while the object lives, then restores the
 * variable's earlier value or its absence.
 */
#include "engine_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

ScratchIniDir::ScratchIniDir() : m_hadEnv(false) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char szTemplate[] = "/tmp/ambrox-test-XXXXXX";
  const char *pszDir = mkdtemp(szTemplate);
  EXPECT_NE(pszDir, nullptr);
  m_dir = pszDir ? pszDir : "/tmp";
  const char *pszOld = getenv("AMBX_INI_PATH");
  if (pszOld) {
    m_hadEnv = true;
    m_savedEnv = pszOld;
  }
  setenv("AMBX_INI_PATH", m_dir.c_str(), 1);
}

ScratchIniDir::~ScratchIniDir() {
  // The ini file goes first, since rmdir removes only an empty directory.
  removeIni();
  rmdir(m_dir.c_str());
  if (m_hadEnv) {
    setenv("AMBX_INI_PATH", m_savedEnv.c_str(), 1);
  } else {
    unsetenv("AMBX_INI_PATH");
  }
}

void ScratchIniDir::writeIni(const std::string &text) const {
  std::ofstream out(iniPath(), std::ios::trunc);
  out << text;
}

void ScratchIniDir::removeIni() const {
  unlink(iniPath().c_str());
}

std::string ScratchIniDir::readIni() const {
  std::ifstream in(iniPath());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
