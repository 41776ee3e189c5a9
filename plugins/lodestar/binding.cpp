// The SLP client library, opened at run time: the loader wrappers, the
// binding made by the module start, and the registration wrappers.
#include "internal.h"

#include <dlfcn.h>

// Loads libslp.so.1 with dlopen and keeps its entry points in global function pointers, through
// which the provider makes its SLP calls. SlpInit fills the pointers and opens hSlpInit, which
// together with slpModHandle makes SlpStatusOk true. The registration wrappers test that state
// first, then open a handle of their own for the one call and close it again. SlpUnInit and the
// failure paths of SlpInit set the globals back to null, so a later SlpInit starts unbound.
void *slpModHandle = nullptr;
SLPOpenFn SLPOpenPtr = nullptr;
SLPCloseFn SLPClosePtr = nullptr;
SLPFindSrvsFn SLPFindSrvsPtr = nullptr;
SLPFindAttrsFn SLPFindAttrsPtr = nullptr;
SLPRegFn SLPRegPtr = nullptr;
SLPDeregFn SLPDeregPtr = nullptr;
SLPSetPropertyFn SLPSetPropertyPtr = nullptr;
SLPHandle hSlpInit = nullptr;

namespace {

constexpr unsigned short kRegistrationLifetime = 10800; // seconds; never renewed

void ClearBinding() {
  SLPOpenPtr = nullptr;
  SLPClosePtr = nullptr;
  SLPFindSrvsPtr = nullptr;
  SLPFindAttrsPtr = nullptr;
  SLPRegPtr = nullptr;
  SLPDeregPtr = nullptr;
  SLPSetPropertyPtr = nullptr;
}

template <class Fn> bool Bind(const char *name, Fn *out) {
  *out = reinterpret_cast<Fn>(get_symbol(slpModHandle, name));
  return *out != nullptr;
}

} // namespace

void *open_library(const char *name, int) {
  if (name == nullptr) {
    return nullptr;
  }
  return dlopen(name, RTLD_LAZY);
}

void *get_symbol(void *handle, const char *name) {
  if (handle == nullptr || name == nullptr) {
    return nullptr;
  }
  return dlsym(handle, name);
}

void close_library(void *handle) {
  if (handle != nullptr) {
    dlclose(handle);
  }
}

KSSTATUS SlpInit() {
  slpModHandle = open_library("libslp.so.1", 0);
  if (slpModHandle == nullptr) {
    return LDS_STATUS(11);
  }
  // Every symbol is required, SLPSetProperty too, though nothing calls it.
  if (!Bind("SLPOpen", &SLPOpenPtr) || !Bind("SLPClose", &SLPClosePtr) ||
      !Bind("SLPFindAttrs", &SLPFindAttrsPtr) || !Bind("SLPFindSrvs", &SLPFindSrvsPtr) ||
      !Bind("SLPReg", &SLPRegPtr) || !Bind("SLPDereg", &SLPDeregPtr) ||
      !Bind("SLPSetProperty", &SLPSetPropertyPtr)) {
    // The pointers lead into the library's code, so they are cleared along with the unload; a
    // leftover one would look bound but could point at unmapped code.
    close_library(slpModHandle);
    slpModHandle = nullptr;
    ClearBinding();
    return LDS_STATUS(11);
  }
  SLPHandle handle = nullptr;
  const SLPError error = SLPOpenPtr(nullptr, SLP_FALSE, &handle);
  if (error != SLP_OK) {
    close_library(slpModHandle);
    slpModHandle = nullptr;
    ClearBinding();
    // SLP errors are negative, and the mask fits them into the status code: -20 is 0xFFFFFFEC as
    // UINT32 and becomes 0xFFEC.
    return LDS_STATUS(static_cast<UINT32>(error) & 0xFFFF);
  }
  hSlpInit = handle;
  return 0;
}

BOOLEAN SlpStatusOk() {
  return slpModHandle != nullptr && hSlpInit != nullptr ? TRUE : FALSE;
}

void RegisterSrvsCallback(SLPHandle, SLPError errCode, void *pvCookie) {
  *static_cast<int *>(pvCookie) = errCode == SLP_OK ? 0 : -1;
}

int SlpRegister(const char *url, const char *serviceType, const char *attributes) {
  if (!SlpStatusOk()) {
    return -1;
  }
  SLPHandle handle = nullptr;
  if (SLPOpenPtr(nullptr, SLP_FALSE, &handle) != SLP_OK) {
    return -1;
  }
  // A library that returns without reporting leaves the failure standing.
  int result = -1;
  // The handle was opened with SLP_FALSE, so the call is synchronous and RegisterSrvsCallback runs
  // before it returns; that is why a local can serve as the cookie.
  const SLPError error =
      SLPRegPtr(handle, url, kRegistrationLifetime, serviceType,
                attributes != nullptr ? attributes : "", SLP_TRUE, RegisterSrvsCallback, &result);
  SLPClosePtr(handle);
  return error == SLP_OK ? result : -1;
}

int SlpDeregister(const char *url) {
  if (!SlpStatusOk()) {
    return -1;
  }
  SLPHandle handle = nullptr;
  if (SLPOpenPtr(nullptr, SLP_FALSE, &handle) != SLP_OK) {
    return -1;
  }
  int result = -1;
  const SLPError error = SLPDeregPtr(handle, url, RegisterSrvsCallback, &result);
  SLPClosePtr(handle);
  // Both reports must be good: error is the outcome of the call itself, result is what the
  // callback was told.
  return error == SLP_OK ? result : -1;
}

int SlpSetConfigurationOption(const char *name, const char *value) {
  if (!SlpStatusOk()) {
    return -1;
  }
  SLPSetPropertyPtr(name, value);
  return 0;
}

void SlpUnInit() {
  // The handle is closed while the library is still loaded, because SLPClosePtr points into it.
  if (hSlpInit != nullptr && SLPClosePtr != nullptr) {
    SLPClosePtr(hSlpInit);
  }
  hSlpInit = nullptr;
  close_library(slpModHandle);
  slpModHandle = nullptr;
  ClearBinding();
}
