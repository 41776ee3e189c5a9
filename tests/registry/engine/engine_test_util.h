// Small helpers of the engine's tests: the root handles, status words and
// one-line wrappers of the key operations.
#ifndef CV_TESTS_REGISTRY_ENGINE_TEST_UTIL_H
#define CV_TESTS_REGISTRY_ENGINE_TEST_UTIL_H

#include "engine.h"
#include "regengine.h"

#include <cstdio>
#include <string>
#include <vector>

namespace regtest {

inline const HANDLE kHKCR = regengine::ToHandle(0x80000000ul);
inline const HANDLE kHKCU = regengine::ToHandle(0x80000001ul);
inline const HANDLE kHKLM = regengine::ToHandle(0x80000002ul);

constexpr KSSTATUS W(UINT32 code) {
  return regengine::Word(code);
}
inline constexpr KSSTATUS kUnsuccessful = W(KSSTATUS_UNSUCCESSFUL);
inline constexpr KSSTATUS kInvalidParameter = W(KSSTATUS_INVALID_PARAMETER);
inline constexpr KSSTATUS kInsufficientResources = W(KSSTATUS_INSUFFICIENT_RESOURCES);
inline constexpr KSSTATUS kBufferTooSmall = W(KSSTATUS_BUFFER_TOO_SMALL);
inline constexpr KSSTATUS kNoMoreEntries = W(KSSTATUS_NO_MORE_ENTRIES);
inline constexpr KSSTATUS kObjectNotFound = W(KSSTATUS_OBJECT_NOT_FOUND);
inline constexpr KSSTATUS kNotSupported = W(KSSTATUS_NOT_SUPPORTED);

inline unsigned long Num(HANDLE h) {
  return regengine::HandleNumber(h);
}

// Opens or creates; the handle, or null with *pStatus (may be null) set.
inline HANDLE OpenKey(HANDLE parent, const char *pszPath, KSSTATUS *pStatus = nullptr) {
  HANDLE h = nullptr;
  KSSTATUS st = RegOpenKeyExA(parent, pszPath, 0, 0, &h);
  if (pStatus) {
    *pStatus = st;
  }
  return st == 0 ? h : nullptr;
}
inline HANDLE CreateKey(HANDLE parent, const char *pszPath, UINT32 *pDisposition = nullptr,
                        KSSTATUS *pStatus = nullptr) {
  HANDLE h = nullptr;
  KSSTATUS st = RegCreateKeyExA(parent, pszPath, 0, 0, &h, pDisposition);
  if (pStatus) {
    *pStatus = st;
  }
  return st == 0 ? h : nullptr;
}

// The node id an open handle recorded.
inline TKUINT64 NodeIdOf(HANDLE h) {
  regengine::SmartOpenKey *p = regengine::GetOpenKeyFromHandle(Num(h));
  if (!p) {
    return 0;
  }
  TKUINT64 id = (*p)->m_nodeId;
  delete p;
  return id;
}

// The names of every subkey, index 0 first (stops at the first failure).
inline std::vector<std::string> SubkeyNames(HANDLE h) {
  std::vector<std::string> names;
  for (UINT32 i = 0;; i++) {
    char buf[256];
    int len = sizeof(buf);
    if (RegEnumKeyExA(h, i, buf, &len, nullptr) != 0) {
      break;
    }
    names.emplace_back(buf);
  }
  return names;
}

// Sets a string value (with its terminating NUL).
inline KSSTATUS SetString(HANDLE h, const char *pszName, const std::string &text) {
  return RegSetValueExA(h, pszName, KSO_REG_SZ, const_cast<char *>(text.c_str()),
                        static_cast<UINT32>(text.size() + 1));
}

// The string value, or the failure word in brackets.
inline std::string GetString(HANDLE h, const char *pszName) {
  char buf[256] = {};
  UINT32 length = sizeof(buf);
  KSSTATUS st = RegQueryValueExA(h, pszName, nullptr, buf, &length);
  if (st != 0) {
    char word[32];
    snprintf(word, sizeof(word), "[%#x]", st);
    return word;
  }
  return buf;
}

} // namespace regtest

#endif
