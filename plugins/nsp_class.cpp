// Service-class rules and the checks that open every lookup.
#include "nsp_common.h"

#include <cstring>

// Sorts service-class GUIDs by their fixed tail and the high half of Data1, and screens lookup
// arguments before a provider does any work. The two functions share no state and do not call each
// other; both answer with plain codes.
NspClassKind NspClassifyServiceClass(const GUID *pClassId, UINT16 *pValue) {
  if (pValue != nullptr) {
    *pValue = 0;
  }
  if (pClassId == nullptr) {
    return NSP_CLASS_OTHER;
  }
  GUID id;
  // The byte copy lets the identifier sit at an unaligned address, for example inside a result
  // buffer.
  std::memcpy(&id, pClassId, sizeof id);
  const GUID tail = KsServiceClassId(0);
  if (id.Data2 != tail.Data2 || id.Data3 != tail.Data3 ||
      std::memcmp(id.Data4, tail.Data4, sizeof id.Data4) != 0) {
    return NSP_CLASS_OTHER;
  }
  NspClassKind kind = NSP_CLASS_OTHER;
  // Data1 0x00090050 masks to 0x00090000, the TCP port class, and leaves 0x0050, port 80, as the
  // value.
  switch (id.Data1 & 0xFFFF0000u) {
  case NSP_TCP_PORT_CLASS:
    kind = NSP_CLASS_TCP_PORT;
    break;
  case NSP_UDP_PORT_CLASS:
    kind = NSP_CLASS_UDP_PORT;
    break;
  case NSP_SERVICE_TYPE_CLASS:
    kind = NSP_CLASS_SERVICE_TYPE;
    break;
  default:
    return NSP_CLASS_OTHER;
  }
  if (pValue != nullptr) {
    *pValue = static_cast<UINT16>(id.Data1 & 0xFFFFu);
  }
  return kind;
}

UINT32 NspCheckLookupBegin(const NSPServiceInfo *pQuery, const UINT32 *nameSpaces, UINT32 count,
                           UINT32 controlFlags, HANDLE hEvent, const HANDLE *phLookup) {
  if (pQuery == nullptr || pQuery->size != NSP_RESULT_HEAD_SIZE) {
    return KSSTATUS_INVALID_PARAMETER;
  }
  bool ours = pQuery->nameSpace == NS_ANY;
  // NS_ANY skips the loop; with count 0 nothing else passes.
  for (UINT32 i = 0; !ours && i < count; ++i) {
    ours = pQuery->nameSpace == nameSpaces[i];
  }
  if (!ours || hEvent == nullptr || phLookup == nullptr) {
    return KSSTATUS_INVALID_PARAMETER;
  }
  if ((controlFlags & NSP_FLAG_NOT_SERVED) != 0) {
    return 8;
  }
  return 0;
}
