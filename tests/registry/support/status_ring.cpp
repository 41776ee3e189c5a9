// The component manager's report ring, read for the engine's tests. Apart
// from the engine's files: the manager's headers and the database's both
// declare module entries of the same names.
#include "registry_db_fixture.h"

#include "orvik_testhooks.h"

#include <memory>

namespace regtest {

std::vector<Report> SnapshotReports() {
  std::unique_ptr<OrvikTestStatusRecord[]> records(
      new OrvikTestStatusRecord[ORVIK_TEST_STATUS_RING_SIZE]);
  size_t count = OrvikTestSnapshotStatusRing(records.get(), ORVIK_TEST_STATUS_RING_SIZE);
  std::vector<Report> reports;
  for (size_t i = 0; i < count; i++) {
    reports.push_back(Report{records[i].word, records[i].function});
  }
  return reports;
}

void ClearReports() {
  OrvikTestClearStatusRing();
}

size_t CountReports(KSSTATUS word) {
  size_t count = 0;
  for (const Report &r : SnapshotReports()) {
    if (r.word == word) {
      count++;
    }
  }
  return count;
}

} // namespace regtest
