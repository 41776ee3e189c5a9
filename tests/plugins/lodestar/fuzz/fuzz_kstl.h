// The IKstl of the fuzz targets: kstl loaded through liborvik once, and made
// the provider's own (the texts allocate through it).
#pragma once

#include "internal.h"
#include "orvik_testhooks.h"

#include <cstdlib>

namespace lodestarfuzz {

inline void UseKstl() {
  static const bool loaded = [] {
    // No syslog listener where this runs: keep kstl's log off the console.
    setenv("KSTL_DO_NOT_OVERWRITE_OPENLOG", "1", 0);
    OrvikTestSetPluginPath(KSTL_SO_PATH);
    IKstl *made = nullptr;
    if (OrvikCreateInstance(&CLSID_TolvarKstl, nullptr, &IID_ITolvarKstl_1,
                            reinterpret_cast<void **>(&made)) != 0) {
      std::abort();
    }
    pIKstl = made;
    return true;
  }();
  (void)loaded;
}

} // namespace lodestarfuzz
