// The registry policies of the simple name service, loaded once per network
// type, and the broker handler that loads them and notes the local subnet.
#include "internal.h"

#include <cstring>

// Reads name-space providers from the registry into fixed arrays and remembers the subnet of the
// interface last reported up. InitHtaSnsPolicy finds the network's name under its type number,
// builds a key path from that name and lets LoadProviders turn each usable value there into a
// policy. Writers hold g_hPolicyMutex and publish the counts last, which lets LoadPolicyCount,
// LoadNetworkCount and CopyRegistryPolicies read without the lock. TransportNotificationHandler
// triggers the same load when an interface comes up, then stores the mask and subnet that
// LocalSubnet returns.
AFPROTOCOLS Networks[SNS_MAX_NETWORKS] = {};
UINT32 NetworkCount = 0;
NSPPolicy Policies[SNS_MAX_POLICIES] = {};
GUID Providers[SNS_MAX_POLICIES] = {};
UINT32 PolicyCount = 0;
pthread_mutex_t g_hPolicyMutex = PTHREAD_MUTEX_INITIALIZER;
UINT32 SnsTimeout = 10;
UINT32 g_ipSubnetMask = 0;
UINT32 g_ipLocalSubnet = 0;
BOOLEAN g_ipInterfaceInfoGathered = FALSE;
ITB *pITB = nullptr;

namespace {

// The value buffer of the load.
constexpr UINT32 kValueBufferSize = 536;
// Key paths, in UTF-16 units with room to spare for the network's name.
constexpr UINT32 kPathUnits = 512;

const char kPoliciesKey[] = "Client\\Policies\\Network\\";
const char kConfigured[] = "Configured";
const char kProvidersKey[] = "\\Address Resolution Providers\\Configured";

// Appends ASCII `text` at units[*at], keeping room for the terminator.
bool Append(WCHAR *units, UINT32 *at, const char *text) {
  for (; *text != '\0'; ++text) {
    // The last unit written is index 510, which leaves 511 for the terminator. On failure the text
    // copied so far stays in place without a new terminator, so the path must not be used.
    if (*at + 1 >= kPathUnits) {
      return false;
    }
    units[(*at)++] = static_cast<WCHAR>(*text);
  }
  units[*at] = 0;
  return true;
}

bool AppendWide(WCHAR *units, UINT32 *at, const WCHAR *text, UINT32 count) {
  for (UINT32 i = 0; i < count; ++i) {
    if (*at + 1 >= kPathUnits) {
      return false;
    }
    units[(*at)++] = text[i];
  }
  units[*at] = 0;
  return true;
}

// Callers ask for at most 12 digits, 48 bits, so the value cannot overflow. *out is written only
// on success.
bool HexField(const WCHAR *text, UINT32 digits, UINT64 *out) {
  UINT64 value = 0;
  for (UINT32 i = 0; i < digits; ++i) {
    const int d = NspHexDigit(text[i]);
    if (d < 0) {
      return false;
    }
    value = value << 4 | static_cast<UINT64>(d);
  }
  *out = value;
  return true;
}

// The data of a value record that KsoQueryValueKey or KsoEnumerateValueKey
// wrote: false when it does not lie inside the `length` bytes written.
bool ValueData(const UINT8 *record, UINT32 length, const UINT8 **data, UINT32 *size) {
  KSO_KEY_VALUE_INFORMATION info;
  if (length < sizeof info - sizeof info.KeyValueName) {
    return false;
  }
  std::memcpy(&info, record, sizeof info - sizeof info.KeyValueName);
  // The offset is checked first so that the subtraction cannot wrap. With 536 bytes written and an
  // offset of 500, a value of 40 bytes is refused because only 36 remain.
  if (info.ValueOffset > length || info.ValueLength > length - info.ValueOffset) {
    return false;
  }
  *data = record + info.ValueOffset;
  *size = info.ValueLength;
  return true;
}

// A UTF-16 string value without its trailing zeros, copied out as units.
UINT32 StringUnits(const UINT8 *data, UINT32 size, WCHAR *out, UINT32 room) {
  UINT32 units = size / 2;
  if (units > room) {
    units = room;
  }
  std::memcpy(out, data, units * 2);
  // A stored terminator would spoil the exact length check in RegistryKeyToGUID: 78 bytes give 39
  // units, and dropping the final zero leaves the 38 it wants.
  while (units > 0 && out[units - 1] == 0) {
    --units;
  }
  return units;
}

// The value's name as a decimal name-space number.
bool NameSpaceOf(const UINT8 *record, UINT32 length, UINT32 *out) {
  const UINT32 head = offsetof(KSO_KEY_VALUE_INFORMATION, KeyValueName);
  UINT32 nameBytes = 0;
  if (length < head) {
    return false;
  }
  std::memcpy(&nameBytes, record + offsetof(KSO_KEY_VALUE_INFORMATION, KeyValueNameLength), 4);
  if (nameBytes > length - head) {
    return false;
  }
  UINT64 value = 0;
  UINT32 digits = 0;
  for (UINT32 i = 0; i + 1 < nameBytes; i += 2) {
    WCHAR c;
    std::memcpy(&c, record + head + i, 2);
    if (c == 0) {
      break;
    }
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<UINT64>(c - '0');
    // Checked after each digit, so the 64-bit value never gets near its own limit: 4294967295
    // passes and 4294967296 is refused.
    if (value > 0xFFFFFFFFu) {
      return false;
    }
    ++digits;
  }
  // An empty name, or one that starts with a zero unit, is not taken as name space 0.
  if (digits == 0) {
    return false;
  }
  *out = static_cast<UINT32>(value);
  return true;
}

// Relies on the caller holding g_hPolicyMutex. It searches the policies of all network types,
// since they share one array.
bool HasNameSpace(UINT32 count, UINT32 nameSpace) {
  for (UINT32 i = 0; i < count; ++i) {
    if (Policies[i].nameSpace == nameSpace) {
      return true;
    }
  }
  return false;
}

// Adds the providers of the open key `h`, in index order.
void LoadProviders(IKstl *k, HANDLE h, UINT8 *buffer) {
  for (UINT32 index = 0;; ++index) {
    UINT32 written = 0;
    const KSSTATUS st =
        k->lpVtbl->KsoEnumerateValueKey(k, h, index, buffer, kValueBufferSize, &written);
    if (st != 0) {
      // A value too large for the buffer is skipped; anything else ends it.
      if (KsStatusCode(st) == 7) {
        continue;
      }
      return;
    }
    // The record lies inside the buffer; what it claims is checked against
    // the buffer's size (the enumeration need not report a length).
    written = kValueBufferSize;
    UINT32 nameSpace = 0;
    const UINT8 *data = nullptr;
    UINT32 size = 0;
    if (!NameSpaceOf(buffer, written, &nameSpace) || !ValueData(buffer, written, &data, &size)) {
      continue;
    }
    WCHAR text[64];
    const UINT32 units = StringUnits(data, size, text, 64);
    GUID id;
    if (!RegistryKeyToGUID(text, units, &id)) {
      continue; // not a class identifier: no policy
    }
    const UINT32 count = PolicyCount; // written only under the mutex we hold
    // The first provider found for a name space wins, also over one loaded later for another
    // network type. Once the array is full, the remaining values are still read but add nothing.
    if (count >= SNS_MAX_POLICIES || HasNameSpace(count, nameSpace)) {
      continue;
    }
    Providers[count] = id;
    // Points into the static Providers array, whose entries are not rewritten once published, so
    // the pointer stays good in copies of the policy too.
    Policies[count].pProviderId = &Providers[count];
    Policies[count].pInterfaceId = const_cast<GUID *>(&IID_ISimpleNameServiceProvider_3);
    Policies[count].nameSpace = nameSpace;
    Policies[count].status = 0;
    // The release store comes after the whole entry is written; a reader that sees the new count
    // also sees the provider, interface and name space.
    __atomic_store_n(&PolicyCount, count + 1, __ATOMIC_RELEASE);
  }
}

// Unlocks on every way out of a scope, including the early returns of InitHtaSnsPolicy. The mutex
// is a default one and not recursive, so a holder must not call anything that takes it again.
struct PolicyLock {
  PolicyLock() { pthread_mutex_lock(&g_hPolicyMutex); }
  ~PolicyLock() { pthread_mutex_unlock(&g_hPolicyMutex); }
  PolicyLock(const PolicyLock &) = delete;
  PolicyLock &operator=(const PolicyLock &) = delete;
};

} // namespace

void SetSnsTimeoutForTest(UINT32 units) {
  SnsTimeout = units;
}

UINT32 LoadPolicyCount() {
  return __atomic_load_n(&PolicyCount, __ATOMIC_ACQUIRE);
}

UINT32 LoadNetworkCount() {
  return __atomic_load_n(&NetworkCount, __ATOMIC_ACQUIRE);
}

// Needs no lock because entries below the loaded count no longer change. Policies published after
// the load are simply left out of this copy.
UINT32 CopyRegistryPolicies(NSPPolicy *out) {
  const UINT32 count = LoadPolicyCount();
  std::memcpy(out, Policies, count * sizeof(NSPPolicy));
  return count;
}

// Both values are read under one lock, so they belong to the same interface. They are written even
// when the answer is false, and are then zero.
bool LocalSubnet(UINT32 *mask, UINT32 *subnet) {
  PolicyLock lock;
  *mask = g_ipSubnetMask;
  *subnet = g_ipLocalSubnet;
  return g_ipInterfaceInfoGathered != FALSE;
}

bool RegistryKeyToGUID(const WCHAR *text, UINT32 units, GUID *out) {
  // "{" 8 "-" 4 "-" 4 "-" 4 "-" 12 "}"
  if (text == nullptr || units != 38 || text[0] != '{' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-' || text[37] != '}') {
    return false;
  }
  UINT64 d1 = 0, d2 = 0, d3 = 0, d4a = 0, d4b = 0;
  if (!HexField(text + 1, 8, &d1) || !HexField(text + 10, 4, &d2) || !HexField(text + 15, 4, &d3) ||
      !HexField(text + 20, 4, &d4a) || !HexField(text + 25, 12, &d4b)) {
    return false;
  }
  out->Data1 = static_cast<UINT32>(d1);
  out->Data2 = static_cast<UINT16>(d2);
  out->Data3 = static_cast<UINT16>(d3);
  out->Data4[0] = static_cast<UINT8>(d4a >> 8);
  out->Data4[1] = static_cast<UINT8>(d4a);
  // Takes the 12 digits from the highest byte down: 0123456789AB puts 01 in Data4[2] and AB in
  // Data4[7].
  for (int i = 0; i < 6; ++i) {
    out->Data4[2 + i] = static_cast<UINT8>(d4b >> (8 * (5 - i)));
  }
  return true;
}

// Holds the mutex during the registry reads, so a second caller for the same type waits and then
// finds it recorded. A type is recorded once its network name was read, even if the providers' key
// then fails to open; that failure is returned by this call, and later calls answer 0. A failure
// before that point records nothing, so the next call tries again.
KSSTATUS InitHtaSnsPolicy(UINT32 networkType) {
  PolicyLock lock;
  const UINT32 networks = NetworkCount;
  for (UINT32 i = 0; i < networks; ++i) {
    if (Networks[i].iAddressFamily == networkType) {
      return 0;
    }
  }
  IKstl *k = pIKstl;
  const IKstlVtbl &v = *k->lpVtbl;
  auto *path = static_cast<WCHAR *>(v.KsoAllocPagedMemory(k, kPathUnits * sizeof(WCHAR)));
  auto *buffer = static_cast<UINT8 *>(v.KsoAllocPagedMemory(k, kValueBufferSize));
  if (path == nullptr || buffer == nullptr) {
    if (path != nullptr) {
      v.KsoFreeMemory(k, path);
    }
    if (buffer != nullptr) {
      v.KsoFreeMemory(k, buffer);
    }
    return 5;
  }
  UINT32 at = 0;
  // The results can be ignored: the two constants take 34 of the 512 units.
  Append(path, &at, kPoliciesKey);
  Append(path, &at, kConfigured);
  HANDLE configured = nullptr;
  HANDLE providers = nullptr;
  KSSTATUS st = v.KsoOpenKey(k, path, KSO_KEY_READ, &configured);
  if (st != 0) {
    configured = nullptr;
  } else {
    // The value named by the type in decimal.
    WCHAR name[12];
    char digits[12];
    UINT32 n = 0;
    UINT32 value = networkType;
    // Digits come out lowest first and are reversed below: 23 is collected as 3, 2 and named "23".
    // The do loop gives type 0 the name "0". The largest type has 10 digits, which fits with its
    // terminator.
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (UINT32 i = 0; i < n; ++i) {
      name[i] = static_cast<WCHAR>(digits[n - 1 - i]);
    }
    name[n] = 0;
    UINT32 written = 0;
    st = v.KsoQueryValueKey(k, configured, name, buffer, kValueBufferSize, &written);
    const UINT8 *data = nullptr;
    UINT32 size = 0;
    if (st == 0 &&
        !ValueData(buffer, written > kValueBufferSize ? kValueBufferSize : written, &data, &size)) {
      st = SNS_STATUS(1);
    }
    if (st == 0) {
      WCHAR network[kValueBufferSize / 2];
      const UINT32 units = StringUnits(data, size, network, kValueBufferSize / 2);
      // With both slots taken, the providers are still loaded but the type is not recorded, so
      // each later call reads the registry again. HasNameSpace keeps such repeats from adding
      // duplicates.
      const bool recorded = networks < SNS_MAX_NETWORKS;
      if (recorded) {
        Networks[networks].iAddressFamily = networkType;
        Networks[networks].iProtocol = networkType == 2 ? 6 : 0;
      }
      // The path buffer is reused, as the first key is already open. A network named Net gives
      // Client\Policies\Network\Net\Address Resolution Providers\Configured.
      at = 0;
      if (Append(path, &at, kPoliciesKey) && AppendWide(path, &at, network, units) &&
          Append(path, &at, kProvidersKey)) {
        st = v.KsoOpenKey(k, path, KSO_KEY_READ, &providers);
      } else {
        st = SNS_STATUS(4); // a name too long for any key path
      }
      if (st == 0) {
        LoadProviders(k, providers, buffer);
      } else {
        providers = nullptr;
      }
      if (recorded) {
        // Published after LoadProviders, so a reader that sees this network also sees the policies
        // loaded for it.
        __atomic_store_n(&NetworkCount, networks + 1, __ATOMIC_RELEASE);
      }
    }
  }
  if (providers != nullptr) {
    v.KsoCloseKey(k, providers);
  }
  if (configured != nullptr) {
    v.KsoCloseKey(k, configured);
  }
  v.KsoFreeMemory(k, path);
  v.KsoFreeMemory(k, buffer);
  return st;
}

void TransportNotificationHandler(UINT32 code, NotificationInfo *pInfo) {
  if (code != CTL_IF_UP_NOTIFICATION_CODE || pInfo == nullptr ||
      pInfo->IFUpInfo.pInterfaceAddress == nullptr) {
    return;
  }
  PLSockaddr *address = pInfo->IFUpInfo.pInterfaceAddress;
  // Must run before the lock below is taken, because it locks the same mutex. Its status is
  // ignored: the subnet is noted even when no policies could be loaded.
  InitHtaSnsPolicy(static_cast<UINT32>(address->Sock.Family));
  ITB *broker = __atomic_load_n(&pITB, __ATOMIC_ACQUIRE);
  if (broker == nullptr) {
    return;
  }
  InterfaceInfo info;
  std::memset(&info, 0, sizeof info);
  if (broker->lpVtbl->GetNetworkInterfaceInfo(broker, address, &info) != 0) {
    return;
  }
  UINT32 ip = 0;
  std::memcpy(&ip, address->Sockaddr.Ip4.sin_addr, 4);
  // Taken only now, so the broker is not called with the mutex held. Each interface that comes up
  // replaces the values of the one before.
  PolicyLock lock;
  g_ipSubnetMask = info.Ip4IfInfo.netMask;
  g_ipLocalSubnet = info.Ip4IfInfo.netMask & ip;
  g_ipInterfaceInfoGathered = TRUE;
}
