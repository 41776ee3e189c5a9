// Operations of IKstl whose own issues have not landed yet. Each gives its
// fixed answer: a status slot facility 2033 code 28, a pointer slot NULL, a
// BOOLEAN slot FALSE, a counting slot 0, a void slot nothing.
#include "kstl_internal.h"

KSSTATUS KsoCloseKey(IKstl *, HANDLE) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoCreateKey(IKstl *, PWCHAR, UINT32, HANDLE *) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoDeleteKey(IKstl *, HANDLE) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoEnumerateKey(IKstl *, HANDLE, UINT32, PVOID, UINT32, PUINT32) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoEnumerateValueKey(IKstl *, HANDLE, UINT32, PVOID, UINT32, PUINT32) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoOpenKey(IKstl *, PWCHAR, UINT32, HANDLE *) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoQueryValueKey(IKstl *, HANDLE, PWCHAR, PVOID, UINT32, PUINT32) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoSetValueKey(IKstl *, HANDLE, PWCHAR, KSO_REG_TYPE, PVOID, UINT32) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoDeleteValue(IKstl *, HANDLE, PWCHAR) {
  return KSTL_NOT_YET();
}
