// Test support: IKstl instances of the kstl plug-in as the component manager
// loads it, and the memory counters of an instance as the statistics report
// them.
#pragma once

#include "ks_component.h"
#include "ks_platform.h"

#include <cstdint>

namespace kstltest {

// Points the manager at the kstl plug-in (once per process, before its first
// use) and makes a new IKstl registered under `moduleName` (at most 31
// characters, unique in the process). Fails the calling test on error.
IKstl *NewInstance(const char *moduleName);

// The four memory counters of one instance.
struct MemCounters {
  uint32_t nonPagedTotal;
  uint32_t nonPagedInUse;
  uint32_t pagedTotal;
  uint32_t pagedInUse;

  bool operator==(const MemCounters &o) const {
    return nonPagedTotal == o.nonPagedTotal && nonPagedInUse == o.nonPagedInUse &&
           pagedTotal == o.pagedTotal && pagedInUse == o.pagedInUse;
  }
};

// Reads the counters of the instance registered as `moduleName` through
// KsoGetGeneralKstlStatistics of `k`. Fails the calling test when absent.
MemCounters ReadMemCounters(IKstl *k, const char *moduleName);

} // namespace kstltest
