// A scratch directory named by AMBX_INI_PATH for the test's lifetime, and
// helpers to write the engine ini file into it.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_ENGINE_FIXTURE_H
#define TESTS_AMBROX_STORAGE_SUPPORT_ENGINE_FIXTURE_H

#include "ambrox/ambrosys.h"

#include <gtest/gtest.h>

#include <string>

class ScratchIniDir {
public:
  ScratchIniDir();
  ~ScratchIniDir();
  const std::string &path() const { return m_dir; }
  std::string iniPath() const { return m_dir + "/_ambx.ini"; }
  // Replaces the ini file with the text.
  void writeIni(const std::string &text) const;
  void removeIni() const;
  std::string readIni() const;

private:
  std::string m_dir;
  std::string m_savedEnv;
  bool m_hadEnv;
};

#endif
