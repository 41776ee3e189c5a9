// registry_db_probe DIR: the database check of the registry database in DIR
// ("corvane_registry.db"), index keys included, run in a process of its own
// so that the test program, which talks to the daemon through libcvreg,
// never links the database engine.
//
// Prints one line per corruption found ("corruption <name> (<code>) locale
// <n> lf <n> level <n> block <n> entry <n> node <n>"), then "check rc=0x..".
// Exit status: 0 for a sound database, 1 when a corruption was reported, 2
// when the check could not run (the status is printed).
#include "ambrox/ambrox.h"

#include <cinttypes>
#include <cstdio>
#include <string>

namespace {

class PrintStatus : public IF_DbCheckStatus {
public:
  explicit PrintStatus(IF_DbSystem *pDbSystem) : m_pDbSystem(pDbSystem) {}
  RCODE reportCheckProgress(AMBX_CHECK_PROGRESS *) override { return TK_OK; }
  RCODE reportCheckCorruption(AMBX_CORRUPTION_REPORT *pReport, TKUINT64 *) override {
    m_uiReports++;
    printf("corruption %s (%" PRId64 ") locale %" PRIu64 " lf 0x%" PRIX64 " level %" PRIu64
           " block 0x%" PRIX64 " entry %" PRIu64 " node %" PRIu64 "\n",
           m_pDbSystem->checkErrorToStr(static_cast<TKINT>(pReport->i64ErrCode)),
           pReport->i64ErrCode, pReport->ui64ErrLocale, pReport->ui64ErrLfNumber,
           pReport->ui64ErrBTreeLevel, pReport->ui64ErrBlkAddr, pReport->ui64ErrElmOffset,
           pReport->ui64ErrNodeId);
    return TK_OK;
  }
  unsigned m_uiReports = 0;

private:
  IF_DbSystem *m_pDbSystem;
};

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: registry_db_probe DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string path = dir + "/corvane_registry.db";
  IF_DbSystem *pDbSystem = nullptr;
  RCODE rc = AmbAllocDbSystem(&pDbSystem);
  if (rc != TK_OK) {
    printf("AmbAllocDbSystem rc=0x%X\n", static_cast<unsigned>(rc));
    return 2;
  }
  // The check's scratch database goes beside the registry, not into the
  // working directory of whoever runs the probe.
  (void)pDbSystem->setTempDir(dir.c_str());
  PrintStatus *pStatus = new PrintStatus(pDbSystem);
  rc = pDbSystem->dbCheck(path.c_str(), nullptr, nullptr, nullptr, AMBX_CHECK_INDEX_KEYS, nullptr,
                          pStatus);
  const unsigned uiReports = pStatus->m_uiReports;
  pStatus->Release();
  pDbSystem->Release();
  printf("check rc=0x%X, %u corruptions\n", static_cast<unsigned>(rc), uiReports);
  fflush(stdout);
  if (uiReports != 0 || rc == TK_ERR_DATA_ERROR) {
    return 1;
  }
  return rc == TK_OK ? 0 : 2;
}
