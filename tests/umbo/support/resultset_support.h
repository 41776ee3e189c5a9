// Shared pieces of the result-set tests: a byte-order comparator that can be
// told to fail, a sort-status object that records its calls, and a count of
// the spill files left in a directory.
#ifndef TESTS_UMBO_SUPPORT_RESULTSET_SUPPORT_H
#define TESTS_UMBO_SUPPORT_RESULTSET_SUPPORT_H

#include <dirent.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "umbo/umbo.h"

namespace umbo_test {

// Orders entries as byte strings: the common part, then the shorter first.
inline int compareBytes(const void *pv1, size_t len1, const void *pv2, size_t len2) {
  const int i = memcmp(pv1, pv2, len1 < len2 ? len1 : len2);
  if (i) {
    return i < 0 ? -1 : 1;
  }
  return len1 == len2 ? 0 : (len1 < len2 ? -1 : 1);
}

// Lives on the stack; the sets add and drop their references.
class ByteCompare : public IF_ResultSetCompare {
public:
  RCODE compare(const void *pvData1, TKUINT uiLength1, const void *pvData2, TKUINT uiLength2,
                TKINT *piCompare) override {
    m_calls++;
    if (m_failAt && m_calls >= m_failAt) {
      return m_failStatus;
    }
    *piCompare = compareBytes(pvData1, uiLength1, pvData2, uiLength2);
    return TK_OK;
  }
  // From the nth call on, compare returns the status.
  void failFrom(unsigned long n, RCODE rc) {
    m_failAt = n;
    m_failStatus = rc;
  }

  unsigned long m_calls = 0;
  unsigned long m_failAt = 0;
  RCODE m_failStatus = TK_OK;
};

class RecordingStatus : public IF_ResultSetSortStatus {
public:
  RCODE reportSortProgress(TKUINT64 ui64EstTotalUnits, TKUINT64 ui64UnitsDone) override {
    m_calls.emplace_back(ui64EstTotalUnits, ui64UnitsDone);
    return m_calls.size() == m_stopAt ? m_stopStatus : TK_OK;
  }
  std::vector<std::pair<TKUINT64, TKUINT64>> m_calls;
  size_t m_stopAt = 0;
  RCODE m_stopStatus = TK_OK;
};

// The names of the ".frs" entries in a directory: the result sets' spill
// directories and the search sets' temporary files alike.
inline std::vector<std::string> frsEntries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *pDir = opendir(dir.c_str());
  if (!pDir) {
    return names;
  }
  while (struct dirent *pEnt = readdir(pDir)) {
    const std::string name = pEnt->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".frs") == 0) {
      names.push_back(name);
    }
  }
  closedir(pDir);
  return names;
}

} // namespace umbo_test

#endif // TESTS_UMBO_SUPPORT_RESULTSET_SUPPORT_H
