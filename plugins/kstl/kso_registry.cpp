// Registry-key access: the nine key and value operations over libcvreg.
#include "kso_registry.h"

#include "cvreg.h"
#include "kso_codepage.h"
#include "kstl_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

namespace {

constexpr UINT32 kKeySignature = KstlSignature('K', 'E', 'Y', ' ');
// Room in the records before their names: 24 bytes of fields (and, for a
// value, the 4 bytes after its name), 16 for a key's time and lengths.
constexpr UINT32 kValueRecordFixed = 24;
constexpr UINT32 kMinEnumerationLength = 24;
// An enumerated subkey name travels through a 512-byte buffer.
constexpr int kSubKeyNameRoom = 511;
// Value names travel in 256 bytes, NUL included.
constexpr UINT32 kValueNameRoom = 255;
// The most bytes the code-page conversion writes for one UTF-16 unit; a room
// beyond this per unit can never be used.
constexpr uint64_t kMaxBytesPerUnit = 12;

WCHAR kDefaultName[] = u"default";
unsigned char kNoData[4] = {0, 0, 0, 0};

bool Failed(KSSTATUS status) {
  return KsStatusFailed(status);
}

KstlObjInfo *CheckedInstance(IKstl *This) {
  KstlObjInfo *obj = KstlInstance(This);
  return obj != nullptr && obj->Signature == KSTL_SIGNATURE ? obj : nullptr;
}

// The live key records. A handle is looked up here before its record is
// read, so a closed handle, whose record is freed and whose address the
// heap may hand to the next key, is refused rather than read or closed a
// second time.
struct LiveKeys {
  std::mutex lock;
  std::unordered_set<const void *> records;
};

LiveKeys &Live() {
  // Never destroyed: plug-in threads may still close keys while the host
  // runs its static destructors.
  static LiveKeys *const live = new LiveKeys;
  return *live;
}

// Copies the client's side of a live handle. The copy lets the call go on
// after another thread closes the handle, without touching the freed record.
bool LookUp(HANDLE Handle, KSTL_CONFIG_KEY *key) {
  if (Handle == nullptr) {
    return false;
  }
  LiveKeys &live = Live();
  std::lock_guard<std::mutex> guard(live.lock);
  if (live.records.count(Handle) == 0) {
    return false;
  }
  const auto *record = static_cast<const KSO_KEY_HANDLE *>(Handle);
  if (record->Signature != kKeySignature) {
    return false;
  }
  *key = record->Key;
  return true;
}

// UTF-16 -> OEM into `out`, which has room for `room` bytes and one more
// for the NUL written after the text. `units` is the text's length without
// a terminator (at least 1) or -1 for a 0-terminated text.
KSSTATUS ToOem(IKstl *This, const WCHAR *text, INT32 units, char *out, UINT32 room,
               UINT32 *written) {
  if (room == 0) {
    // A capacity of 0 would be a size query.
    return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
  }
  UINT32 count = room;
  KSSTATUS status =
      KsoWideCharToMultiByte(This, KSO_CP_OEM, const_cast<PWCHAR>(text), units, out, &count);
  if (Failed(status)) {
    return status;
  }
  out[count] = 0;
  *written = count;
  return 0;
}

// OEM -> UTF-16 into `out` with room for `room` units (nothing is written
// past them). `bytes` as for KsoMultiByteToWideChar.
KSSTATUS FromOem(IKstl *This, const char *text, INT32 bytes, WCHAR *out, UINT32 room,
                 UINT32 *units) {
  if (room == 0) {
    return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
  }
  UINT32 count = room;
  KSSTATUS status =
      KsoMultiByteToWideChar(This, KSO_CP_OEM, const_cast<PCHAR>(text), bytes, out, &count);
  if (Failed(status)) {
    return status;
  }
  *units = count;
  return 0;
}

// The names run past their records' declared one-unit arrays.
WCHAR *ValueNameOf(PVOID record) {
  return reinterpret_cast<WCHAR *>(static_cast<char *>(record) +
                                   offsetof(KSO_KEY_VALUE_INFORMATION, KeyValueName));
}
WCHAR *KeyNameOf(PVOID record) {
  return reinterpret_cast<WCHAR *>(static_cast<char *>(record) +
                                   offsetof(KSO_KEY_INFORMATION, KeyName));
}

UINT32 Clamp32(uint64_t value) {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<UINT32>(value);
}

INT32 ClampInt(uint64_t value) {
  return value > INT32_MAX ? INT32_MAX : static_cast<INT32>(value);
}

KSSTATUS OpenOrCreate(IKstl *This, PWCHAR pKeyNameW, UINT32 DesiredAccess, HANDLE *pHandle,
                      bool create) {
  KstlObjInfo *obj = CheckedInstance(This);
  if (obj == nullptr || pKeyNameW == nullptr || pHandle == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  *pHandle = nullptr;
  if (DesiredAccess > KSO_KEY_ALL_ACCESS) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  auto *record = static_cast<PKSO_KEY_HANDLE>(std::calloc(1, sizeof(KSO_KEY_HANDLE)));
  if (record == nullptr) {
    return KSTL_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
  }
  record->Signature = kKeySignature;
  std::memcpy(record->Key.KeyName, KSTL_KEY_PREFIX, KSTL_KEY_PREFIX_LENGTH);
  char *name = record->Key.KeyName + KSTL_KEY_PREFIX_LENGTH;
  KSSTATUS status = 0;
  if (pKeyNameW[0] != 0) {
    UINT32 written = 0;
    status = ToOem(This, pKeyNameW, -1, name, KSTL_KEY_NAME_ROOM, &written);
  }
  if (!Failed(status)) {
    if (create) {
      UINT32 disposition = 0;
      status = CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, record->Key.KeyName, 0, nullptr, 0, 0, nullptr,
                                 &record->Key.KeyHandle, &disposition);
    } else {
      status = CVRegOpenKeyExA(HKEY_LOCAL_MACHINE, record->Key.KeyName, 0, DesiredAccess,
                               &record->Key.KeyHandle);
    }
  }
  if (Failed(status)) {
    std::free(record);
    return status;
  }
  try {
    LiveKeys &live = Live();
    std::lock_guard<std::mutex> guard(live.lock);
    live.records.insert(record);
  } catch (const std::bad_alloc &) {
    CVRegCloseKey(record->Key.KeyHandle);
    std::free(record);
    return KSTL_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
  }
  __atomic_add_fetch(&obj->KeyInUse, 1, __ATOMIC_RELAXED);
  *pHandle = record;
  return 0;
}

// The value name to send: the caller's, or "default" for NULL (and for an
// empty name when `emptyIsDefault`), in the OEM page into 256 bytes.
KSSTATUS ValueNameToOem(IKstl *This, PWCHAR pValueNameW, bool emptyIsDefault, char *out) {
  const WCHAR *name = pValueNameW;
  if (name == nullptr || (emptyIsDefault && name[0] == 0)) {
    name = kDefaultName;
  }
  if (name[0] == 0) {
    out[0] = 0;
    return 0;
  }
  UINT32 written = 0;
  return ToOem(This, name, -1, out, kValueNameRoom, &written);
}

// Converts string data of a value into the record at `out` (room for `room`
// units) as the query reports it: without the final NUL byte, ending in one
// 0 unit. Returns the units written, that 0 unit included.
KSSTATUS QueryString(IKstl *This, const char *data, UINT32 length, WCHAR *out, uint64_t room,
                     UINT32 *units) {
  // Only a NUL as the last byte is dropped; data another writer stored
  // without one keep their last character.
  if (length > 0 && data[length - 1] == 0) {
    --length;
  }
  if (room == 0) {
    return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
  }
  UINT32 text = 0;
  if (length > 0) {
    // One unit stays free for the 0 unit appended below.
    KSSTATUS status = FromOem(This, data, ClampInt(length), out, Clamp32(room - 1), &text);
    if (Failed(status)) {
      return status;
    }
  }
  out[text] = 0;
  *units = text + 1;
  return 0;
}

// Appends `text` (`length` bytes, no NUL among them) to the enumeration's
// output at out[*used], within `room` units.
KSSTATUS AppendEnumerated(IKstl *This, const char *text, size_t length, WCHAR *out, uint64_t room,
                          uint64_t *used) {
  if (length == 0) {
    return 0;
  }
  if (*used >= room) {
    return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
  }
  UINT32 units = 0;
  KSSTATUS status =
      FromOem(This, text, ClampInt(length), out + *used, Clamp32(room - *used), &units);
  if (Failed(status)) {
    return status;
  }
  *used += units;
  return 0;
}

KSSTATUS AppendZero(WCHAR *out, uint64_t room, uint64_t *used) {
  if (*used >= room) {
    return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
  }
  out[(*used)++] = 0;
  return 0;
}

// String data of an enumerated value, terminated after their reported
// length: a string becomes its text, its 0 unit and one more; a multi-string
// each string with its 0 unit, then two more. The list ends at its empty
// string or at the end of the data.
KSSTATUS EnumeratedStrings(IKstl *This, UINT32 type, const char *data, UINT32 length, WCHAR *out,
                           uint64_t room, uint64_t *used) {
  KSSTATUS status = 0;
  if (type == KSO_REG_SZ) {
    status = AppendEnumerated(This, data, std::strlen(data), out, room, used);
    if (Failed(status) || Failed(status = AppendZero(out, room, used))) {
      return status;
    }
  } else {
    size_t pos = 0;
    while (pos < length) {
      size_t n = strnlen(data + pos, length - pos);
      if (n == 0) {
        break;
      }
      status = AppendEnumerated(This, data + pos, n, out, room, used);
      if (Failed(status) || Failed(status = AppendZero(out, room, used))) {
        return status;
      }
      pos += n + 1;
    }
    if (Failed(status = AppendZero(out, room, used))) {
      return status;
    }
  }
  return AppendZero(out, room, used);
}

// The units of a UTF-16 text before its 0 unit, looking at no more than
// `limit` units.
uint64_t BoundedLength(const WCHAR *text, uint64_t limit) {
  uint64_t n = 0;
  while (n < limit && text[n] != 0) {
    ++n;
  }
  return n;
}

// UTF-16 string data of a set, converted into `out` (room for `room` bytes).
// KSO_REG_SZ: the first string and its NUL; KSO_REG_MULTI_SZ: each string up
// to the empty one with its NUL, then one more NUL. No scan goes past
// `units`, which then ends the text.
KSSTATUS SetStrings(IKstl *This, KSO_REG_TYPE type, const WCHAR *text, uint64_t units, char *out,
                    uint64_t room, uint64_t *used) {
  uint64_t pos = 0;
  for (;;) {
    uint64_t n = BoundedLength(text + pos, units - pos);
    if (n == 0 && type == KSO_REG_MULTI_SZ) {
      break;
    }
    if (*used >= room) {
      return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
    }
    if (n > 0) {
      // One byte stays free for the string's NUL.
      UINT32 written = 0;
      KSSTATUS status = ToOem(This, text + pos, static_cast<INT32>(n), out + *used,
                              Clamp32(room - *used - 1), &written);
      if (Failed(status)) {
        return status;
      }
      *used += written;
    }
    out[(*used)++] = 0;
    pos += n + 1;
    if (type == KSO_REG_SZ || pos >= units) {
      break;
    }
  }
  if (type == KSO_REG_MULTI_SZ) {
    if (*used >= room) {
      return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
    }
    out[(*used)++] = 0;
  }
  return 0;
}

// The bytes SetStrings may write at most for this text: the room the
// caller's length allows, never more than the conversion can fill.
uint64_t SetStringsRoom(KSO_REG_TYPE type, const WCHAR *text, uint64_t units, uint64_t dataLength) {
  uint64_t textUnits = 0;
  uint64_t strings = 0;
  uint64_t pos = 0;
  do {
    uint64_t n = BoundedLength(text + pos, units - pos);
    if (n == 0 && type == KSO_REG_MULTI_SZ) {
      break;
    }
    textUnits += n;
    ++strings;
    pos += n + 1;
  } while (type == KSO_REG_MULTI_SZ && pos < units);
  uint64_t needed = kMaxBytesPerUnit * textUnits + strings + 1;
  return std::min<uint64_t>(4 * dataLength + 2, needed);
}

} // namespace

KSSTATUS KsoOpenKey(IKstl *This, PWCHAR pKeyNameW, UINT32 DesiredAccess, HANDLE *pHandle) {
  return OpenOrCreate(This, pKeyNameW, DesiredAccess, pHandle, false);
}

KSSTATUS KsoCreateKey(IKstl *This, PWCHAR pKeyNameW, UINT32 DesiredAccess, HANDLE *pHandle) {
  return OpenOrCreate(This, pKeyNameW, DesiredAccess, pHandle, true);
}

KSSTATUS KsoCloseKey(IKstl *This, HANDLE Handle) {
  KstlObjInfo *obj = CheckedInstance(This);
  if (obj == nullptr || Handle == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  auto *record = static_cast<PKSO_KEY_HANDLE>(Handle);
  HANDLE keyHandle = nullptr;
  {
    // Taking the record out of the set makes this close its only user: a
    // second close of the same handle finds nothing.
    LiveKeys &live = Live();
    std::lock_guard<std::mutex> guard(live.lock);
    auto it = live.records.find(Handle);
    if (it == live.records.end() || record->Signature != kKeySignature) {
      return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
    }
    live.records.erase(it);
    keyHandle = record->Key.KeyHandle;
  }
  __atomic_sub_fetch(&obj->KeyInUse, 1, __ATOMIC_RELAXED);
  KSSTATUS status = CVRegCloseKey(keyHandle);
  std::memset(record, 0, sizeof *record);
  std::free(record);
  return status;
}

KSSTATUS KsoDeleteKey(IKstl *, HANDLE Handle) {
  KSTL_CONFIG_KEY key;
  if (!LookUp(Handle, &key)) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  return CVRegDeleteKeyA(HKEY_LOCAL_MACHINE, key.KeyName);
}

KSSTATUS KsoDeleteValue(IKstl *This, HANDLE Handle, PWCHAR pValueNameW) {
  KSTL_CONFIG_KEY key;
  if (!LookUp(Handle, &key)) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  char name[kValueNameRoom + 1];
  KSSTATUS status = ValueNameToOem(This, pValueNameW, true, name);
  if (Failed(status)) {
    return status;
  }
  return CVRegDeleteValueA(key.KeyHandle, name);
}

KSSTATUS KsoQueryValueKey(IKstl *This, HANDLE Handle, PWCHAR pValueNameW, PVOID pKeyValueInfo,
                          UINT32 Length, PUINT32 pResultLength) {
  KSTL_CONFIG_KEY key;
  if (!LookUp(Handle, &key)) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  if (pKeyValueInfo == nullptr || pResultLength == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  if (Length < kValueRecordFixed) {
    return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
  }
  auto *info = static_cast<KSO_KEY_VALUE_INFORMATION *>(pKeyValueInfo);

  // The name with its 0 unit must end before the 4 bytes that precede the
  // data, that is within Length - 24 bytes after KeyValueName.
  const WCHAR *name = pValueNameW != nullptr ? pValueNameW : kDefaultName;
  const uint64_t nameRoom = (Length - kValueRecordFixed) / sizeof(WCHAR);
  uint64_t units = 0; // copied, the 0 unit included
  for (;;) {
    if (units >= nameRoom) {
      return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
    }
    WCHAR unit = name[units];
    ValueNameOf(pKeyValueInfo)[units++] = unit;
    if (unit == 0) {
      break;
    }
  }
  if (units == 1) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  const UINT32 nameBytes = static_cast<UINT32>(units * sizeof(WCHAR));
  info->Reserved = 0;
  info->KeyValueNameLength = nameBytes;
  info->ValueOffset = kValueRecordFixed + nameBytes;
  const uint64_t room = uint64_t{Length} - kValueRecordFixed - nameBytes;

  // The work buffer holds the OEM name, its NUL, then the data.
  const uint64_t workBytes = room + 2 * uint64_t{nameBytes};
  char *work = workBytes <= SIZE_MAX ? static_cast<char *>(std::malloc(workBytes)) : nullptr;
  if (work == nullptr) {
    return KSTL_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
  }
  UINT32 oemName = 0;
  KSSTATUS status =
      ToOem(This, name, static_cast<INT32>(units - 1), work, Clamp32(workBytes - 1), &oemName);
  if (Failed(status)) {
    std::free(work);
    return status;
  }
  char *data = work + oemName + 1;
  UINT32 dataLength = Clamp32(workBytes - oemName - 1);
  status = CVRegQueryValueExA(key.KeyHandle, work, nullptr, &info->ValueType, data, &dataLength);
  if (Failed(status)) {
    std::free(work);
    return status;
  }

  char *target = static_cast<char *>(pKeyValueInfo) + info->ValueOffset;
  const UINT32 type = info->ValueType;
  if (type == KSO_REG_SZ || type == KSO_REG_MULTI_SZ) {
    if (dataLength == 0) {
      info->ValueLength = 0;
      *pResultLength = 0;
    } else {
      // The record has room for room / 2 units; the text gets all but the
      // last, which takes the 0 unit.
      UINT32 written = 0;
      status = QueryString(This, data, dataLength, reinterpret_cast<WCHAR *>(target),
                           room / sizeof(WCHAR), &written);
      if (!Failed(status)) {
        info->ValueLength = written * static_cast<UINT32>(sizeof(WCHAR));
        *pResultLength = info->ValueOffset + info->ValueLength;
      }
    }
  } else if (dataLength > room) {
    status = KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
  } else {
    std::memcpy(target, data, dataLength);
    info->ValueLength = dataLength;
    *pResultLength = info->ValueOffset + dataLength;
  }
  std::free(work);
  return status;
}

KSSTATUS KsoEnumerateKey(IKstl *This, HANDLE Handle, UINT32 Index, PVOID pKeyInformation,
                         UINT32 Length, PUINT32 pResultLength) {
  KSTL_CONFIG_KEY key;
  if (!LookUp(Handle, &key)) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  if (Length < kMinEnumerationLength || pKeyInformation == nullptr || pResultLength == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  if (Length == kMinEnumerationLength) {
    return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
  }
  char name[kSubKeyNameRoom + 1];
  int nameLength = kSubKeyNameRoom;
  UINT64 lastWriteTime = 0;
  KSSTATUS status = CVRegEnumKeyExA(key.KeyHandle, Index, name, &nameLength, nullptr, nullptr,
                                    nullptr, &lastWriteTime);
  if (Failed(status)) {
    return status;
  }
  // The reported length is not used: over the daemon it leaves the NUL out,
  // in-process it counts it. The name the client wrote ends in a NUL.
  name[kSubKeyNameRoom] = 0;
  auto *info = static_cast<KSO_KEY_INFORMATION *>(pKeyInformation);
  info->LastWriteTime = lastWriteTime;
  const UINT32 room = (Length - 25) / sizeof(WCHAR);
  UINT32 units = 0;
  if (name[0] != 0) {
    status = FromOem(This, name, -1, KeyNameOf(pKeyInformation), room, &units);
    if (Failed(status)) {
      return status;
    }
  } else if (room == 0) {
    return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
  }
  KeyNameOf(pKeyInformation)[units] = 0;
  info->KeyNameLength = units * 2 + 2;
  return 0;
}

KSSTATUS KsoEnumerateValueKey(IKstl *This, HANDLE Handle, UINT32 Index, PVOID pKeyValueInformation,
                              UINT32 Length, PUINT32 pResultLength) {
  KSTL_CONFIG_KEY key;
  if (!LookUp(Handle, &key)) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  if (Length < kMinEnumerationLength || pKeyValueInformation == nullptr ||
      pResultLength == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  if (Length == kMinEnumerationLength) {
    return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
  }
  // The name in the first Length bytes, the data in the next Length, and one
  // byte more to terminate string data that fill their half.
  const uint64_t bufferBytes = 2 * uint64_t{Length} + 1;
  char *buffer = static_cast<char *>(std::calloc(1, bufferBytes));
  if (buffer == nullptr) {
    return KSTL_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
  }
  char *name = buffer;
  char *data = buffer + Length;
  int nameLength = ClampInt(Length);
  UINT32 type = 0;
  UINT32 dataLength = Length;
  KSSTATUS status =
      CVRegEnumValueA(key.KeyHandle, Index, name, &nameLength, nullptr, &type, data, &dataLength);
  if (Failed(status)) {
    std::free(buffer);
    return status;
  }
  auto *info = static_cast<KSO_KEY_VALUE_INFORMATION *>(pKeyValueInformation);
  info->ValueType = type;
  UINT32 units = 0;
  if (name[0] != 0) {
    status = FromOem(This, name, -1, ValueNameOf(pKeyValueInformation),
                     (Length - 25) / sizeof(WCHAR), &units);
  } else if ((Length - 25) / sizeof(WCHAR) == 0) {
    status = KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
  }
  if (status != 0) {
    std::free(buffer);
    return status;
  }
  ValueNameOf(pKeyValueInformation)[units] = 0;
  info->KeyValueNameLength = units * 2 + 2;
  info->ValueOffset = kValueRecordFixed + info->KeyValueNameLength;
  if (info->ValueOffset > Length) {
    // An odd Length whose name fills its room leaves no data room at all.
    std::free(buffer);
    return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
  }
  const UINT32 room = Length - info->ValueOffset;
  info->ValueLength = room;
  char *target = static_cast<char *>(pKeyValueInformation) + info->ValueOffset;
  dataLength = std::min(dataLength, Length);
  switch (type) {
  case KSO_REG_BINARY:
    if (dataLength > room) {
      status = KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
    } else {
      std::memcpy(target, data, dataLength);
      info->ValueLength = dataLength;
    }
    break;
  case KSO_REG_UINT32:
  case KSO_REG_UINT64: {
    const UINT32 size = type == KSO_REG_UINT32 ? 4 : 8;
    if (room < size) {
      status = KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
    } else {
      std::memcpy(target, data, size);
      info->ValueLength = size;
    }
    break;
  }
  case KSO_REG_SZ:
  case KSO_REG_MULTI_SZ: {
    data[dataLength] = 0;
    uint64_t used = 0;
    status = EnumeratedStrings(This, type, data, dataLength, reinterpret_cast<WCHAR *>(target),
                               room / sizeof(WCHAR), &used);
    if (!Failed(status)) {
      info->ValueLength = static_cast<UINT32>(used * sizeof(WCHAR));
    }
    break;
  }
  default:
    status = KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
    break;
  }
  std::free(buffer);
  return status;
}

KSSTATUS KsoSetValueKey(IKstl *This, HANDLE Handle, PWCHAR pValueNameW, KSO_REG_TYPE DataType,
                        PVOID pData, UINT32 DataLength) {
  KSTL_CONFIG_KEY key;
  if (!LookUp(Handle, &key)) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  if (DataType > KSO_REG_UINT64) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  const bool noData = pData == nullptr || DataLength == 0;
  void *data = noData ? kNoData : pData;
  uint64_t length = noData ? 0 : DataLength;
  if (!noData && ((DataType == KSO_REG_UINT32 && DataLength != 4) ||
                  (DataType == KSO_REG_UINT64 && DataLength != 8))) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }

  char nameOnStack[kValueNameRoom + 1];
  char *strings = nullptr; // name in the first 256 bytes, then the text
  KSSTATUS status = 0;
  if (!noData && (DataType == KSO_REG_SZ || DataType == KSO_REG_MULTI_SZ)) {
    const auto *text = static_cast<const WCHAR *>(pData);
    const uint64_t units = DataLength / sizeof(WCHAR);
    const uint64_t room = SetStringsRoom(DataType, text, units, DataLength);
    const uint64_t bytes = kValueNameRoom + 1 + room;
    strings = bytes <= SIZE_MAX ? static_cast<char *>(std::malloc(bytes)) : nullptr;
    if (strings == nullptr) {
      return KSTL_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
    }
    uint64_t used = 0;
    status = SetStrings(This, DataType, text, units, strings + kValueNameRoom + 1, room, &used);
    if (Failed(status)) {
      std::free(strings);
      return status;
    }
    if (used > UINT32_MAX) {
      std::free(strings);
      return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
    }
    data = strings + kValueNameRoom + 1;
    length = used;
  }
  char *name = strings != nullptr ? strings : nameOnStack;
  status = ValueNameToOem(This, pValueNameW, false, name);
  if (!Failed(status)) {
    status = CVRegSetValueExA(key.KeyHandle, name, 0, DataType, data, static_cast<UINT32>(length));
  }
  std::free(strings);
  return status;
}
