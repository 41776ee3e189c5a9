// Fuzz target: registry data as the daemon may send it (any type, length,
// name and bytes) through kstl's value query and both enumerations, into
// caller records of every size. The client calls are stood in here with the
// client's copying rules, and each record is exactly as large as its
// Length, so a write past it is caught.
#include "cvreg.h"
#include "kstl_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// What the stand-in client answers, from the current input.
struct Answer {
  UINT32 type = 0;
  std::string name;
  std::string data;
} g_answer;

// The client's name rule: copied with its NUL when shorter than the room.
KSSTATUS CopyName(char *out, int *length) {
  const int n = static_cast<int>(g_answer.name.size());
  if (out == nullptr) {
    *length = n + 1;
    return 0;
  }
  if (n >= *length) {
    *length = n + 1;
    return 0xC7F10007;
  }
  std::memcpy(out, g_answer.name.c_str(), g_answer.name.size() + 1);
  *length = n;
  return 0;
}

// The client's data rule.
KSSTATUS CopyData(void *out, UINT32 *length) {
  const UINT32 n = static_cast<UINT32>(g_answer.data.size());
  if (out != nullptr && *length < n) {
    *length = n;
    return 0xC7F10007;
  }
  if (out != nullptr) {
    std::memcpy(out, g_answer.data.data(), n);
  }
  *length = n;
  return 0;
}

IKstl *Instance() {
  static IKstl *const k = [] {
    setenv("KSTL_DO_NOT_OVERWRITE_OPENLOG", "1", 0);
    setenv("CORVANE_CODE_PAGE", "437", 1);
    ORVIK_IClassFactory *factory = nullptr;
    if (DllGetClassObject(&CLSID_TolvarKstl, &IID_IClassFactory,
                          reinterpret_cast<void **>(&factory)) != 0) {
      std::abort();
    }
    void *made = nullptr;
    if (factory->lpVtbl->CreateInstance(factory, nullptr, &IID_ITolvarKstl_1, &made) != 0) {
      std::abort();
    }
    return static_cast<IKstl *>(made);
  }();
  return k;
}

HANDLE Key(IKstl *k) {
  static HANDLE const h = [k] {
    HANDLE made = nullptr;
    std::u16string name = u"Fuzz";
    if (k->lpVtbl->KsoOpenKey(k, name.data(), KSO_KEY_READ, &made) != 0) {
      std::abort();
    }
    return made;
  }();
  return h;
}

} // namespace

// The client calls kstl makes, stood in.
extern "C" {
KSSTATUS CVRegOpenKeyExA(HANDLE, const char *, UINT32, UINT32, HANDLE *pKeyHandle) {
  *pKeyHandle = reinterpret_cast<HANDLE>(uintptr_t{0x100000001});
  return 0;
}
KSSTATUS CVRegCreateKeyExA(HANDLE, const char *, UINT32, void *, UINT32, UINT32, void *,
                           HANDLE *pKeyHandle, UINT32 *) {
  *pKeyHandle = reinterpret_cast<HANDLE>(uintptr_t{0x100000002});
  return 0;
}
KSSTATUS CVRegCloseKey(HANDLE) {
  return 0;
}
KSSTATUS CVRegDeleteKeyA(HANDLE, const char *) {
  return 0;
}
KSSTATUS CVRegDeleteValueA(HANDLE, const char *) {
  return 0;
}
KSSTATUS CVRegSetValueExA(HANDLE, const char *, UINT32, UINT32, void *, UINT32) {
  return 0;
}
KSSTATUS CVRegQueryValueExA(HANDLE, const char *, UINT32 *, UINT32 *pValueType, void *pData,
                            UINT32 *pDataLength) {
  KSSTATUS st = CopyData(pData, pDataLength);
  if (pValueType != nullptr) {
    *pValueType = g_answer.type;
  }
  return st;
}
KSSTATUS CVRegEnumValueA(HANDLE, UINT32, char *pValueName, int *pValueNameLength, UINT32 *,
                         UINT32 *pValueType, void *pData, UINT32 *pDataLength) {
  KSSTATUS nameStatus = CopyName(pValueName, pValueNameLength);
  KSSTATUS dataStatus = CopyData(pData, pDataLength);
  if (pValueType != nullptr) {
    *pValueType = g_answer.type;
  }
  return nameStatus != 0 ? nameStatus : dataStatus;
}
KSSTATUS CVRegEnumKeyExA(HANDLE, UINT32, char *pSubKeyName, int *pSubKeyNameLength, void *, void *,
                         UINT32 *, UINT64 *pLastWriteTime) {
  KSSTATUS st = CopyName(pSubKeyName, pSubKeyNameLength);
  if (st == 0 && pLastWriteTime != nullptr) {
    *pLastWriteTime = 0x1122334455667788ull;
  }
  return st;
}
}

// Input: operation, Length (2 bytes), type, name length, name, then data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) {
    return 0;
  }
  IKstl *k = Instance();
  HANDLE h = Key(k);
  const unsigned operation = data[0] % 3;
  const UINT32 length = (static_cast<UINT32>(data[1]) | static_cast<UINT32>(data[2]) << 8) % 1024;
  g_answer.type = data[3] % 7;
  size_t nameLength = data[4];
  data += 5;
  size -= 5;
  nameLength = nameLength < size ? nameLength : size;
  g_answer.name.assign(reinterpret_cast<const char *>(data), nameLength);
  g_answer.data.assign(reinterpret_cast<const char *>(data) + nameLength, size - nameLength);

  void *record = std::malloc(length == 0 ? 1 : length);
  UINT32 result = 0;
  switch (operation) {
  case 0: {
    // The query names its value itself: the fuzzed name, widened.
    std::u16string name(g_answer.name.begin(), g_answer.name.end());
    k->lpVtbl->KsoQueryValueKey(k, h, name.data(), record, length, &result);
    break;
  }
  case 1:
    k->lpVtbl->KsoEnumerateValueKey(k, h, 0, record, length, &result);
    break;
  default:
    k->lpVtbl->KsoEnumerateKey(k, h, 0, record, length, &result);
    break;
  }
  std::free(record);
  return 0;
}
