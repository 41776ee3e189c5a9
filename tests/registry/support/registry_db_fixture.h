// A registry database for the engine's tests: a fresh directory, a database
// created there and filled from a registry XML text, and the engine started
// on it in this process. Also the two things a test reads back: the status
// reports of the component manager's ring and the engine's log lines.
//
// The database is made by RegImportToDb and the engine started by
// RegInitialize, with CORVANE_REG_DB_DIR naming the fixture's directory. Stop
// closes the pooled handles at once (no one-second poll, so every handle must
// be idle) and releases the system object; RegInitialize starts afresh
// after it.
//
// One RegistryDb at a time per process: the engine is process-wide.
#ifndef CV_TESTS_REGISTRY_DB_FIXTURE_H
#define CV_TESTS_REGISTRY_DB_FIXTURE_H

#include "ks_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace regtest {

// Both roots with a little content: HKLM\Software\Tolvar with a value, and
// HKCR\Classes.
extern const char kBasicRegistry[];

class RegistryDb {
public:
  RegistryDb();
  ~RegistryDb();
  RegistryDb(const RegistryDb &) = delete;
  RegistryDb &operator=(const RegistryDb &) = delete;

  // Creates the database from the registry text with RegImportToDb: 0 or
  // its status.
  long create(const std::string &xml);
  // Starts the engine on the database with RegInitialize: 0 or
  // TK_ERR_FAILURE.
  long start();
  // Stops the engine (every pooled handle must be idle) and releases the
  // database system object.
  void stop();
  // Stops and starts again (a database marked must-close is reopened).
  long restart();
  bool started() const { return m_bStarted; }

  const std::string &dir() const { return m_dir; }
  const std::string &dbPath() const { return m_dbPath; }

private:
  std::string m_dir;
  std::string m_dbPath;
  bool m_bStarted = false;
};

// One report of the status builder.
struct Report {
  KSSTATUS word;
  std::string function;
};
std::vector<Report> SnapshotReports();
void ClearReports();
// The reports whose word is the given one.
size_t CountReports(KSSTATUS word);

// Engine log lines since the capture started or was last cleared.
void StartLineCapture();
std::vector<std::string> CapturedLines();
void ClearCapturedLines();
// True when some captured line contains the text.
bool HasLine(const std::string &text);

// The value of a command-line flag "--<name>=<number>" of the test program
// (read from /proc/self/cmdline, since the test main keeps the flags it does
// not know), or def when it is absent.
long TestFlag(const char *pszName, long def);

// A test with a started engine on kBasicRegistry (or the text of
// registryText()), and clean reports and lines.
class EngineTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  virtual std::string registryText() const;
  RegistryDb m_db;
};

} // namespace regtest

#endif
