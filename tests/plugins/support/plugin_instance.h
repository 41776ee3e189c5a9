// Plug-ins as the component manager loads them in a test: the plug-in list,
// IKstl instances of the kstl plug-in, and the twelve usage counters of an
// instance as kstl's statistics report them.
#pragma once

#include "ks_component.h"
#include "ks_platform.h"

#include <cstdint>
#include <initializer_list>

namespace plugintest {

// Sets the files the component manager loads in this process
// (OrvikTestSetPluginPath), e.g. UsePlugins({KSTL_SO_PATH, PORTIS_SO_PATH}).
// Call once, before the first OrvikCreateInstance of the process (in a fresh
// child when the parent must stay clean). Fails the calling test when the
// manager refuses (it has loaded already).
void UsePlugins(std::initializer_list<const char *> files);

// True once UsePlugins has run in this process (or in the parent before the
// fork).
bool PluginsChosen();

} // namespace plugintest

namespace kstltest {

// Makes a new IKstl of the kstl plug-in registered under `moduleName` (at
// most 31 characters, unique in the process). When no plug-in list was
// chosen yet, chooses kstl alone. Fails the calling test on error.
IKstl *NewInstance(const char *moduleName);

// The twelve counters of one instance, in the statistics' order. The memory
// ones count bytes.
struct Counters {
  uint32_t eventInUse;
  uint32_t keyInUse;
  uint32_t lockInUse;
  uint32_t nonPagedTotal;
  uint32_t nonPagedInUse;
  uint32_t pagedTotal;
  uint32_t pagedInUse;
  uint32_t mutexInUse;
  uint32_t spinLockInUse;
  uint32_t threadInUse;
  uint32_t timerInUse;
  uint32_t workItemInUse;

  bool operator==(const Counters &o) const;
  bool operator!=(const Counters &o) const { return !(*this == o); }
};

// Reads the counters of the instance registered as `moduleName` through
// KsoGetGeneralKstlStatistics of `k`. False when no instance has that name.
bool FindCounters(IKstl *k, const char *moduleName, Counters *out);
// The same; fails the calling test when the instance is absent.
Counters ReadCounters(IKstl *k, const char *moduleName);

} // namespace kstltest
