// The IKstl the platform benchmarks call through: made once per program by
// the component manager from the plug-in this build produced, as a plug-in
// gets it, and kept for the program's life.
#pragma once

#include "ks_platform.h"
#include "orvik_testhooks.h"

#include <cstdlib>

namespace kstlbench {

// Aborts when the instance cannot be made: no benchmark means anything then.
inline IKstl *Instance() {
  static IKstl *const k = [] {
    OrvikTestSetPluginPath(KSTL_SO_PATH);
    IKstl *made = nullptr;
    if (OrvikCreateInstance(&CLSID_TolvarKstl, nullptr, &IID_ITolvarKstl_1,
                            reinterpret_cast<void **>(&made)) != 0) {
      std::abort();
    }
    return made;
  }();
  return k;
}

} // namespace kstlbench
