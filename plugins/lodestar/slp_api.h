// The SLP client library's C interface as the provider binds it at run time:
// the types and callback shapes of the seven calls it uses (RFC 2614). The
// library is opened with dlopen and never linked, so nothing here declares
// the calls themselves, only the pointer types they are bound to.
#ifndef TOLVAR_LODESTAR_SLP_API_H
#define TOLVAR_LODESTAR_SLP_API_H

extern "C" {

typedef void *SLPHandle;
typedef int SLPError; // 0 success, negative failures, SLP_LAST_CALL 1

enum : int {
  SLP_OK = 0,
  SLP_LAST_CALL = 1,
};

typedef enum { SLP_FALSE = 0, SLP_TRUE = 1 } SLPBoolean;

// One call per service URL found, then a last call with SLP_LAST_CALL and no
// URL; returning SLP_FALSE ends the series early.
typedef SLPBoolean SLPSrvURLCallback(SLPHandle hSLP, const char *pcSrvURL, unsigned short sLifetime,
                                     SLPError errCode, void *pvCookie);
// One call per attribute list, then a last call with SLP_LAST_CALL and no list.
typedef SLPBoolean SLPAttrCallback(SLPHandle hSLP, const char *pcAttrList, SLPError errCode,
                                   void *pvCookie);
// The outcome of a registration or deregistration.
typedef void SLPRegReport(SLPHandle hSLP, SLPError errCode, void *pvCookie);

typedef SLPError (*SLPOpenFn)(const char *pcLang, SLPBoolean isAsync, SLPHandle *phSLP);
typedef void (*SLPCloseFn)(SLPHandle hSLP);
typedef SLPError (*SLPFindSrvsFn)(SLPHandle hSLP, const char *pcServiceType,
                                  const char *pcScopeList, const char *pcSearchFilter,
                                  SLPSrvURLCallback *callback, void *pvCookie);
typedef SLPError (*SLPFindAttrsFn)(SLPHandle hSLP, const char *pcURLOrServiceType,
                                   const char *pcScopeList, const char *pcAttrIds,
                                   SLPAttrCallback *callback, void *pvCookie);
typedef SLPError (*SLPRegFn)(SLPHandle hSLP, const char *pcSrvURL, unsigned short usLifetime,
                             const char *pcSrvType, const char *pcAttrs, SLPBoolean fresh,
                             SLPRegReport *callback, void *pvCookie);
typedef SLPError (*SLPDeregFn)(SLPHandle hSLP, const char *pcSrvURL, SLPRegReport *callback,
                               void *pvCookie);
typedef void (*SLPSetPropertyFn)(const char *pcName, const char *pcValue);

} // extern "C"

#endif // TOLVAR_LODESTAR_SLP_API_H
