// Fuzz target: code-page conversion of outside text, both directions, with
// every capacity from a size query to ample room. The output buffers are
// exactly as large as the capacity offered, so a write past it is caught.
#include "ks_platform.h"
#include "orvik_testhooks.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

IKstl *Instance() {
  static IKstl *const k = [] {
    // No syslog listener where this runs: keep kstl's log off the console.
    setenv("KSTL_DO_NOT_OVERWRITE_OPENLOG", "1", 0);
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

void Require(bool ok) {
  if (!ok) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  IKstl *k = Instance();
  const UINT32 page = 1 + data[0] % 5;
  const bool toWide = (data[0] & 0x80) == 0;
  const size_t extra = data[1];
  data += 2;
  size -= 2;
  if (size == 0) {
    return 0;
  }

  if (toWide) {
    std::vector<char> in(data, data + size);
    UINT32 needed = 0;
    KSSTATUS status = k->lpVtbl->KsoMultiByteToWideChar(k, page, in.data(),
                                                        static_cast<INT32>(size), nullptr, &needed);
    if (status != 0) {
      return 0;
    }
    Require(needed >= 1 && needed <= size + 1);
    const UINT32 capacity = static_cast<UINT32>(extra % (needed + 2));
    std::vector<char16_t> out(capacity == 0 ? 1 : capacity);
    UINT32 count = capacity;
    status = k->lpVtbl->KsoMultiByteToWideChar(k, page, in.data(), static_cast<INT32>(size),
                                               out.data(), &count);
    Require(count <= (capacity == 0 ? needed : capacity));
    // Convert back what came out whole.
    if (status == 0 && capacity > needed - 1 && count > 0) {
      UINT32 back = 0;
      k->lpVtbl->KsoWideCharToMultiByte(k, page, out.data(), static_cast<INT32>(count), nullptr,
                                        &back);
    }
  } else {
    std::vector<char16_t> in(size / 2 + 1);
    std::memcpy(in.data(), data, size / 2 * 2);
    const INT32 units = static_cast<INT32>(size / 2);
    if (units == 0) {
      return 0;
    }
    UINT32 needed = 0;
    KSSTATUS status =
        k->lpVtbl->KsoWideCharToMultiByte(k, page, in.data(), units, nullptr, &needed);
    if (status != 0) {
      return 0;
    }
    Require(needed >= 1 && needed <= 6 * static_cast<UINT32>(units) + 1);
    const UINT32 capacity = static_cast<UINT32>(extra % (needed + 2));
    std::vector<char> out(capacity == 0 ? 1 : capacity);
    UINT32 count = capacity;
    status = k->lpVtbl->KsoWideCharToMultiByte(k, page, in.data(), units, out.data(), &count);
    Require(count <= (capacity == 0 ? needed : capacity));
  }
  return 0;
}
