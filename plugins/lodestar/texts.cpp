// The texts the SLP provider exchanges: service URLs and the address
// attribute it reads from the network, the predicates and registration
// attribute lists it writes, and their string helpers. URLs and attribute
// texts come from outside: every scan is bounded by the text's length.
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Converts between the provider's structures and the text forms SLP carries. On the way in,
// ParseUrl splits a service URL into site, port and path, and DecodeAttributeData turns an address
// attribute into packed socket entries. On the way out, BuildWhereClause writes a search predicate
// and InitializeAttributes a registration list, both growing a STRING through AppendBytesToString.
// Memory is taken and freed through pIKstl, so the module start has to come before these calls.
// Builders free their partial output on failure.
constexpr CHAR kHexDigits[] = "0123456789ABCDEF";
constexpr UINT32 kEntrySize = NSP_IPV4_ENTRY_SIZE;
constexpr UINT32 kMaxStringLength = 0xFFFE; // Length and its NUL fit MaximumLength

PVOID Alloc(UINT64 size) {
  // The allocator takes a 32-bit size, so a larger request is refused here and not cut down by the
  // cast. Callers therefore compute sizes in 64 bits, and a null result covers both a bad size and
  // exhausted memory.
  if (size == 0 || size > 0xFFFFFFFFull) {
    return nullptr;
  }
  return pIKstl->lpVtbl->KsoAllocPagedMemory(pIKstl, static_cast<UINT32>(size));
}

void Free(PVOID p) {
  if (p != nullptr) {
    pIKstl->lpVtbl->KsoFreeMemory(pIKstl, p);
  }
}

// One packed IPv4 entry.
void PutEntry(UINT8 *at, INT32 family, INT32 type, INT32 protocol, UINT16 portNet,
              const UINT8 address[4]) {
  PLSockaddr e;
  // Clears the address bytes that are not set below, so no stack contents reach the entry.
  std::memset(&e, 0, sizeof e);
  e.Sock.Family = family;
  e.Sock.Type = type;
  e.Sock.Protocol = protocol;
  e.SockaddrMax = 16;
  e.SockaddrLen = 16;
  e.Sockaddr.Ip4.sin_family = static_cast<INT16>(family);
  e.Sockaddr.Ip4.sin_port = portNet;
  std::memcpy(e.Sockaddr.Ip4.sin_addr, address, 4);
  // The entry is built in a local and copied bytewise, so `at` needs no particular alignment
  // inside the caller's array.
  std::memcpy(at, &e, kEntrySize);
}

// Appends `length` bytes of `name` with every reserved character as "\HH".
KSSTATUS AppendEscaped(STRING *dest, const CHAR *name, UINT32 length) {
  // `start` marks the first byte not yet written; plain runs are copied whole and each reserved
  // byte is replaced. For "a(b" the appends are "a", "\28" and "b".
  UINT32 start = 0;
  for (UINT32 i = 0; i < length; ++i) {
    const UCHAR c = static_cast<UCHAR>(name[i]);
    // '*' is tested separately because IsReservedChar does not count it. Left plain in a
    // predicate, it would act as a wildcard.
    if (!IsReservedChar(c) && c != '*') {
      continue;
    }
    KSSTATUS st = AppendBytesToString(dest, name + start, i - start);
    if (st != 0) {
      return st;
    }
    const CHAR escape[3] = {'\\', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
    st = AppendBytesToString(dest, escape, 3);
    if (st != 0) {
      return st;
    }
    start = i + 1;
  }
  return AppendBytesToString(dest, name + start, length - start);
}

// ---- the temporary attribute pool ----

typedef struct _SlpAttribute {
  PCHAR pName;
  PCHAR pValue; // NULL: an attribute without a value
} SlpAttribute;
static_assert(sizeof(SlpAttribute) == 16);

struct AttrKey {
  const CHAR *name;
  UINT32 length;
};

BOOLEAN SameAttributeName(PVOID pUserData, PVOID pCompareData) {
  const auto *record = static_cast<const SlpAttribute *>(pUserData);
  const auto *key = static_cast<const AttrKey *>(pCompareData);
  // The length is compared first, so "ab" does not match "abc" and memcmp stays inside both names.
  // A record whose name is not set yet matches nothing.
  return record->pName != nullptr && std::strlen(record->pName) == key->length &&
                 std::memcmp(record->pName, key->name, key->length) == 0
             ? TRUE
             : FALSE;
}

// Given to the pool as its delete routine in InitializeAttributes; the record owns both texts, and
// a null value is skipped by Free.
void SlpAttributeCleanup(PVOID pUserData) {
  auto *record = static_cast<SlpAttribute *>(pUserData);
  Free(record->pName);
  Free(record->pValue);
  record->pName = nullptr;
  record->pValue = nullptr;
}

PCHAR CopyText(const CHAR *text, UINT32 length) {
  auto *copy = static_cast<PCHAR>(Alloc(static_cast<UINT64>(length) + 1));
  if (copy != nullptr) {
    std::memcpy(copy, text, length);
    copy[length] = '\0';
  }
  return copy;
}

// The value text of one attribute by its type; *pValue NULL for a type
// without a value.
KSSTATUS MakeValue(const NSAttributeInfo &info, PCHAR *pValue) {
  *pValue = nullptr;
  const auto *bytes = static_cast<const UINT8 *>(info.pValue);
  switch (info.valueType) {
  case 1: {
    if (bytes == nullptr && info.valueSize > 0) {
      return LDS_STATUS(4);
    }
    // "\FF" and "\HH" per byte.
    const UINT64 size = 3 + 3ull * info.valueSize + 1;
    auto *text = static_cast<PCHAR>(Alloc(size));
    if (text == nullptr) {
      return LDS_STATUS(5);
    }
    // Opaque bytes start with the marker "\FF", followed by three characters per byte: the bytes
    // 0A 1B become "\FF\0A\1B", 9 characters plus the NUL, which is the 3 + 3 * 2 + 1 allocated.
    std::memcpy(text, "\\FF", 3);
    PCHAR at = text + 3;
    for (UINT32 i = 0; i < info.valueSize; ++i) {
      *at++ = '\\';
      // HexToString also writes a NUL after the two digits. The next backslash overwrites it, and
      // the last one lands on the final byte of the buffer.
      HexToString(bytes + i, at, 2);
      at += 2;
    }
    *at = '\0';
    *pValue = text;
    return 0;
  }
  case 2: {
    if (bytes == nullptr || info.valueSize < sizeof(UINT32)) {
      return LDS_STATUS(4);
    }
    UINT32 value = 0;
    std::memcpy(&value, bytes, sizeof value);
    CHAR text[12];
    // The number is written in lowercase hexadecimal without a prefix, so 255 becomes "ff". Eight
    // digits and the NUL fit the 12 bytes.
    const int n = std::snprintf(text, sizeof text, "%x", value);
    *pValue = CopyText(text, static_cast<UINT32>(n));
    return *pValue != nullptr ? 0 : LDS_STATUS(5);
  }
  case 3: {
    if (bytes == nullptr && info.valueSize > 0) {
      return LDS_STATUS(4);
    }
    // At most valueSize bytes: the first NUL inside ends the text.
    const void *nul = info.valueSize > 0 ? std::memchr(bytes, 0, info.valueSize) : nullptr;
    const UINT32 length = nul != nullptr
                              ? static_cast<UINT32>(static_cast<const UINT8 *>(nul) - bytes)
                              : info.valueSize;
    // The escaped text is handed over as *pValue without a copy, so the success path must not free
    // `escaped`.
    STRING escaped = {0, 0, nullptr};
    KSSTATUS st = AppendEscaped(&escaped, reinterpret_cast<const CHAR *>(bytes), length);
    if (st == 0 && escaped.Buffer == nullptr) {
      st = AppendBytesToString(&escaped, "", 0);
    }
    if (st != 0) {
      FreeString(&escaped);
      return st;
    }
    *pValue = escaped.Buffer;
    return 0;
  }
  // A byte of exactly 1 is true; any other value, such as 2, is written as "false".
  case 4: {
    if (bytes == nullptr || info.valueSize < 1) {
      return LDS_STATUS(4);
    }
    *pValue = bytes[0] == 1 ? CopyText("true", 4) : CopyText("false", 5);
    return *pValue != nullptr ? 0 : LDS_STATUS(5);
  }
  // Any other type succeeds with a null value, which InitializeAttributes writes as a bare name
  // without parentheses.
  default:
    return 0;
  }
}

// Finds or creates the record of `name` and merges `value` into it. Takes
// ownership of both texts.
KSSTATUS MergeAttribute(IOM *pool, PCHAR name, PCHAR value) {
  // The key borrows `name` for the search, so `name` may be freed only after CreateObject has
  // returned.
  AttrKey key{name, static_cast<UINT32>(std::strlen(name))};
  PVOID user = nullptr;
  UINT32 mode = 0;
  KSSTATUS st = pool->lpVtbl->CreateObject(pool, nullptr, nullptr, &key, SameAttributeName, 0,
                                           KSO_OBJECT_EXCLUSIVE_ACCESS, KSO_OBJECT_EXCLUSIVE_ACCESS,
                                           &user, &mode);
  if (st != 0) {
    Free(name);
    Free(value);
    return st;
  }
  auto *record = static_cast<SlpAttribute *>(user);
  // A new record takes over both texts. For a known name the new copy of the name is dropped and
  // the values are joined with a comma: "1" and then "2" give "1,2".
  if (mode == KSO_OBJECT_CREATED) {
    record->pName = name;
    record->pValue = value;
  } else {
    Free(name);
    // An attribute seen first without a value adopts the first value that follows; a later null
    // value leaves the record as it is.
    if (record->pValue == nullptr) {
      record->pValue = value;
    } else if (value != nullptr) {
      STRING joined = {0, 0, nullptr};
      st = AppendCharsToString(&joined, record->pValue);
      if (st == 0) {
        st = AppendBytesToString(&joined, ",", 1);
      }
      if (st == 0) {
        st = AppendCharsToString(&joined, value);
      }
      // `value` is used up whether or not the join worked. On failure the record keeps its old
      // value, which the pool's cleanup frees later.
      Free(value);
      if (st != 0) {
        FreeString(&joined);
      } else {
        Free(record->pValue);
        record->pValue = joined.Buffer;
      }
    }
  }
  // Reached after a failed join too, since the record is held exclusively from CreateObject on.
  pool->lpVtbl->DereferenceObject(pool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
  return st;
}

} // namespace

bool IsReservedChar(UCHAR c) {
  switch (c) {
  case '(':
  case ')':
  case ',':
  case '\\':
  case '!':
  case '<':
  case '=':
  case '>':
  case '~':
    return true;
  default:
    // Control characters are reserved as well. Bytes from 0x80 up are not, so AppendEscaped passes
    // them through unchanged.
    return c < 0x20 || c == 0x7F;
  }
}

// Writes two uppercase digits per byte, high nibble first, and then a NUL, so `out` needs one
// character more than the digits. An odd nibbleCount is rounded down.
void HexToString(const UINT8 *bytes, PCHAR out, UINT32 nibbleCount) {
  const UINT32 n = nibbleCount / 2;
  for (UINT32 i = 0; i < n; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
  }
  out[2 * n] = '\0';
}

// The fields are reset, so freeing the same string twice does no harm and the string can be
// appended to again.
void FreeString(STRING *s) {
  Free(s->Buffer);
  s->Buffer = nullptr;
  s->Length = 0;
  s->MaximumLength = 0;
}

// Each append builds a new buffer and frees the old one last. A failure therefore leaves `dest` as
// it was, and `bytes` may point into dest->Buffer. Appending zero bytes to an empty string still
// yields a one-byte buffer with a NUL, which callers use to return an empty text.
KSSTATUS AppendBytesToString(STRING *dest, const CHAR *bytes, UINT32 length) {
  const UINT64 total = static_cast<UINT64>(dest->Length) + length;
  if (total > kMaxStringLength) {
    return LDS_STATUS(5);
  }
  auto *buffer = static_cast<PCHAR>(Alloc(total + 1));
  if (buffer == nullptr) {
    return LDS_STATUS(5);
  }
  if (dest->Length > 0) {
    std::memcpy(buffer, dest->Buffer, dest->Length);
  }
  if (length > 0) {
    std::memcpy(buffer + dest->Length, bytes, length);
  }
  buffer[total] = '\0';
  Free(dest->Buffer);
  dest->Buffer = buffer;
  dest->Length = static_cast<UINT16>(total);
  dest->MaximumLength = static_cast<UINT16>(total + 1);
  return 0;
}

KSSTATUS AppendStringToString(STRING *dest, const STRING *src) {
  return AppendBytesToString(dest, src->Buffer, src->Length);
}

KSSTATUS AppendCharsToString(STRING *dest, const CHAR *text) {
  return AppendBytesToString(dest, text, static_cast<UINT32>(std::strlen(text)));
}

// On success the caller owns pOut->Buffer. What pOut held before is overwritten, not freed, so it
// has to be empty on entry.
KSSTATUS InitializeName(const NameDescriptor *name, STRING *pOut) {
  if (name == nullptr || name->pName == nullptr || pOut == nullptr) {
    return LDS_STATUS(4);
  }
  const IKstlVtbl &k = *pIKstl->lpVtbl;
  if (name->stringType == NAME_STRING_TYPE_8BIT) {
    PCHAR copy = CopyText(static_cast<const CHAR *>(name->pName), name->nameLength);
    if (copy == nullptr) {
      return LDS_STATUS(5);
    }
    pOut->Buffer = copy;
    pOut->Length = name->nameLength;
    // MaximumLength has 16 bits: a name of 0xFFFF bytes would need 0x10000 with its NUL, so the
    // value is held at 0xFFFF.
    pOut->MaximumLength =
        static_cast<UINT16>(name->nameLength + 1U > 0xFFFF ? 0xFFFF : name->nameLength + 1U);
    return 0;
  }
  if (name->stringType != NAME_STRING_TYPE_UTF16) {
    return LDS_STATUS(1);
  }
  // nameLength counts bytes here, so an odd last byte is dropped. A name without a full unit
  // becomes an empty text and skips the conversion.
  const UINT32 units = name->nameLength / 2U;
  if (units == 0) {
    PCHAR empty = CopyText("", 0);
    if (empty == nullptr) {
      return LDS_STATUS(5);
    }
    *pOut = STRING{0, 1, empty};
    return 0;
  }
  // A character of the ANSI page may take more than one byte: ask first.
  UINT32 needed = 0;
  if (k.KsoWideCharToMultiByte(pIKstl, 1, static_cast<PWCHAR>(name->pName),
                               static_cast<INT32>(units), nullptr, &needed) != 0 ||
      needed == 0 || needed - 1 > kMaxStringLength) {
    return LDS_STATUS(1);
  }
  auto *text = static_cast<PCHAR>(Alloc(needed + 1));
  if (text == nullptr) {
    return LDS_STATUS(5);
  }
  // `written` carries the buffer size in and the converted length out; a length above `needed` is
  // refused before it is used as an index for the NUL.
  UINT32 written = needed;
  if (k.KsoWideCharToMultiByte(pIKstl, 1, static_cast<PWCHAR>(name->pName),
                               static_cast<INT32>(units), text, &written) != 0 ||
      written > needed) {
    Free(text);
    return LDS_STATUS(1);
  }
  text[written] = '\0';
  pOut->Buffer = text;
  pOut->Length = static_cast<UINT16>(written);
  pOut->MaximumLength = static_cast<UINT16>(written + 1);
  return 0;
}

KSSTATUS ParseUrl(ServiceInfo *reply, UINT32 *pSiteType) {
  const WCHAR *url = reply->serviceUrl.Buffer;
  const UINT32 n = url == nullptr ? 0 : reply->serviceUrl.Length / 2U;
  UINT32 i = 0;
  while (i < n && url[i] != u':') {
    ++i;
  }
  if (i >= n) {
    return LDS_STATUS(8);
  }
  ++i;
  while (i < n && url[i] != u':') {
    ++i;
  }
  // The second ':', then "//" and at least one character.
  if (i + 3 >= n || url[i + 1] != u'/' || url[i + 2] != u'/') {
    return LDS_STATUS(8);
  }
  const UINT32 hostStart = i + 3;
  reply->port = 0;
  reply->sockAddrCount = 0;
  // A slash straight after "//" means there is no host: the site stays empty, and the path starts
  // after that slash.
  if (url[hostStart] == u'/') {
    reply->site = UNICODE_STRING{0, 0, const_cast<PWCHAR>(url + hostStart)};
    const UINT32 pathStart = hostStart + 1;
    reply->urlPath.Buffer = const_cast<PWCHAR>(url + pathStart);
    reply->urlPath.Length = static_cast<UINT16>((n - pathStart) * 2);
    reply->urlPath.MaximumLength = reply->urlPath.Length;
    *pSiteType = SITE_NO_HOST;
    return 0;
  }
  UINT32 hostEnd = hostStart;
  while (hostEnd < n && url[hostEnd] != u'/') {
    ++hostEnd;
  }
  if (hostEnd >= n) {
    return LDS_STATUS(8);
  }
  UINT32 siteEnd = hostEnd;
  // Searches backwards, so the last ':' before the slash separates the port. Text after it that is
  // empty or not a number leaves the port at 0, but the site still ends before the colon.
  for (UINT32 j = hostEnd; j > hostStart; --j) {
    if (url[j - 1] == u':') {
      siteEnd = j - 1;
      UNICODE_STRING digits;
      digits.Buffer = const_cast<PWCHAR>(url + j);
      digits.Length = static_cast<UINT16>((hostEnd - j) * 2);
      digits.MaximumLength = digits.Length;
      UINT32 port = 0;
      if (digits.Length > 0 &&
          pIKstl->lpVtbl->KsoUnicodeStringToInteger(pIKstl, &digits, 10, &port) == 0) {
        reply->port = static_cast<UINT16>(port);
      }
      break;
    }
  }
  const UINT32 siteLength = siteEnd - hostStart;
  reply->site.Buffer = const_cast<PWCHAR>(url + hostStart);
  reply->site.Length = static_cast<UINT16>(siteLength * 2);
  reply->site.MaximumLength = reply->site.Length;
  const UINT32 pathStart = hostEnd + 1;
  reply->urlPath.Buffer = const_cast<PWCHAR>(url + pathStart);
  reply->urlPath.Length = static_cast<UINT16>((n - pathStart) * 2);
  reply->urlPath.MaximumLength = reply->urlPath.Length;

  *pSiteType = SITE_HOST_NAME;
  if (siteLength > 15 || siteLength == 0) {
    return 0;
  }
  // One byte more than the 16 offered to the conversion, so the NUL below fits even when all 16
  // are used.
  CHAR text[17] = {};
  UINT32 written = 16;
  if (pIKstl->lpVtbl->KsoWideCharToMultiByte(pIKstl, 1, reply->site.Buffer,
                                             static_cast<INT32>(siteLength), text, &written) != 0 ||
      written > 16) {
    return LDS_STATUS(8);
  }
  text[written] = '\0';
  PLSockaddr address;
  std::memset(&address, 0, sizeof address);
  // Not dotted is no error here: the site is then a host name.
  if (ConvertIPStringToSockAddr(text, &address, NSP_DOTTED_BARE) != 0) {
    return 0;
  }
  auto *entry = static_cast<UINT8 *>(Alloc(kEntrySize));
  if (entry == nullptr) {
    return LDS_STATUS(5);
  }
  // Swaps the two bytes into network order: port 80 is 0x0050 and becomes 0x5000.
  const UINT16 portNet = static_cast<UINT16>(reply->port >> 8 | reply->port << 8);
  PutEntry(entry, 2, 0, 0, portNet, address.Sockaddr.Ip4.sin_addr);
  // Replaces entries the reply already held. This happens after the new allocation succeeded, so a
  // failure above does not lose them.
  Free(reply->pSockAddrs);
  reply->pSockAddrs = entry;
  reply->sockAddrCount = 1;
  *pSiteType = SITE_DOTTED;
  return 0;
}

// strtoul stops at a NUL and not at a length, so the digits are copied and terminated first. This
// lets the caller cut 8 address digits from text in which the port digits follow directly.
KSSTATUS MyStrtoul(const CHAR *text, UINT32 length, UINT32 base, UINT32 *pValue) {
  auto *copy = static_cast<PCHAR>(Alloc(static_cast<UINT64>(length) + 1));
  if (copy == nullptr) {
    return LDS_STATUS(5);
  }
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  errno = 0;
  const unsigned long value = std::strtoul(copy, nullptr, static_cast<int>(base));
  // errno is saved before Free, which could change it.
  const int error = errno;
  Free(copy);
  if (value == 0 && error == EINVAL) {
    return LDS_STATUS(1);
  }
  *pValue = static_cast<UINT32>(value);
  return 0;
}

KSSTATUS DecodeAttributeData(const CHAR *text, UINT32 length, UINT16 protocolFilter, UINT32 *pCount,
                             UINT8 **ppEntries) {
  *pCount = 0;
  *ppEntries = nullptr;
  if (text == nullptr || length == 0) {
    return LDS_STATUS(8);
  }
  // Entries to allocate: the ',' before the first ')', and one more for a
  // ')' that closes an entry.
  UINT64 count = 0;
  UINT32 close = length;
  for (UINT32 i = 0; i < length; ++i) {
    if (text[i] == ')') {
      close = i;
      break;
    }
    if (text[i] == ',') {
      ++count;
    }
  }
  // A ')' right after '=' closes an empty list and adds no entry, so "(a=)" leaves the count at 0
  // and is refused.
  if (close < length && close > 0 && text[close - 1] != '=') {
    ++count;
  }
  if (count == 0) {
    return LDS_STATUS(8);
  }
  UINT32 p = 0;
  while (p < length && text[p] != '=') {
    ++p;
  }
  if (p >= length) {
    return LDS_STATUS(8);
  }
  ++p;
  auto *entries = static_cast<UINT8 *>(Alloc(count * kEntrySize));
  if (entries == nullptr) {
    return LDS_STATUS(5);
  }

  KSSTATUS st = 0;
  UINT32 wanted = 0;
  // The bound is the number of entries allocated, so the writes below cannot pass the end of the
  // buffer, whatever the text holds.
  for (UINT64 seen = 0; seen < count; ++seen) {
    UINT32 end = p;
    while (end < length && text[end] != ',' && text[end] != ')') {
      ++end;
    }
    // Each entry must be closed by ',' or ')'; running into the end of the text means it was cut
    // off.
    if (end >= length) {
      st = LDS_STATUS(8);
      break;
    }
    // Three '-'-terminated decimal fields.
    UINT32 fields[3] = {0, 0, 0};
    UINT32 at = p;
    UINT32 dashes = 0;
    for (; dashes < 3; ++dashes) {
      UINT32 dash = at;
      while (dash < end && text[dash] != '-') {
        ++dash;
      }
      if (dash >= end) {
        break;
      }
      if (MyStrtoul(text + at, dash - at, 10, &fields[dashes]) != 0) {
        st = LDS_STATUS(8);
        break;
      }
      at = dash + 1;
    }
    if (st != 0) {
      break;
    }
    // The three fields are checked for every entry that is read, so a broken one fails the whole
    // call even if the filter would have skipped it.
    if (dashes < 3) {
      st = LDS_STATUS(8);
      break;
    }
    // Family 2 alone is kept, since PutEntry writes IPv4 entries. A protocolFilter of 0 accepts
    // every protocol.
    const bool isWanted = fields[0] == 2 && (protocolFilter == 0 || fields[2] == protocolFilter);
    if (isWanted) {
      // After the third dash come 8 hexadecimal digits of address and 4 of port. The check keeps
      // both reads inside this entry; further characters up to its end are ignored.
      if (end - at < 8 + 4) {
        st = LDS_STATUS(8);
        break;
      }
      UINT32 address = 0;
      UINT32 port = 0;
      if (MyStrtoul(text + at, 8, 16, &address) != 0 ||
          MyStrtoul(text + at + 8, 4, 16, &port) != 0) {
        st = LDS_STATUS(8);
        break;
      }
      const UINT8 bytes[4] = {static_cast<UINT8>(address >> 24), static_cast<UINT8>(address >> 16),
                              static_cast<UINT8>(address >> 8), static_cast<UINT8>(address)};
      // Puts the port in network order: "0050" is read as 0x0050 and stored as 0x5000.
      const UINT16 portNet = static_cast<UINT16>((port & 0xFF) << 8 | (port >> 8 & 0xFF));
      PutEntry(entries + static_cast<UINT64>(wanted) * kEntrySize, static_cast<INT32>(fields[0]),
               static_cast<INT32>(fields[1]), static_cast<INT32>(fields[2]), portNet, bytes);
      ++wanted;
    }
    if (text[end] == ')') {
      break;
    }
    p = end + 1;
  }
  // `wanted` counts matches and may be smaller than the number allocated. With no match the buffer
  // is freed and st is still 0.
  if (st != 0 || wanted == 0) {
    Free(entries);
    return st;
  }
  *pCount = wanted;
  *ppEntries = entries;
  return 0;
}

KSSTATUS BuildWhereClause(LookupInfo *lookup, UINT32 k, BOOLEAN, BOOLEAN, STRING *pOut) {
  *pOut = STRING{0, 0, nullptr};
  const CHAR *name = lookup->originalInstance.Buffer;
  UINT32 n = name == nullptr ? 0 : lookup->originalInstance.Length;
  KSSTATUS st = 0;
  // A server is looked up by its first component: "srv1.example" gives "(svcname-ws=srv1)".
  if (lookup->serviceType == LDS_SERVER_SERVICE) {
    UINT32 first = 0;
    while (first < n && name[first] != '.') {
      ++first;
    }
    st = AppendCharsToString(pOut, "(svcname-ws=");
    if (st == 0) {
      st = AppendEscaped(pOut, name, first);
    }
    if (st == 0) {
      st = AppendCharsToString(pOut, ")");
    }
  } else if (lookup->serviceType == LDS_TREE_SERVICE) {
    // One trailing dot is removed before the components are counted, because the predicate adds
    // its own.
    if (n > 0 && name[n - 1] == '.') {
      --n;
    }
    // The last k components (the whole name when it has fewer).
    UINT32 start = n;
    UINT32 components = 0;
    // Walks back to the k-th dot from the end. For "a.b.c." and k = 2 it stops with `start` at
    // "b", which gives "(svcname-ws=b.c.)".
    while (start > 0) {
      if (name[start - 1] == '.') {
        if (++components == k) {
          break;
        }
      }
      --start;
    }
    if (k >= 2) {
      st = AppendCharsToString(pOut, "(svcname-ws=");
      if (st == 0) {
        st = AppendEscaped(pOut, name + start, n - start);
      }
      if (st == 0) {
        st = AppendCharsToString(pOut, ".)");
      }
    } else {
      // With k below 2 the predicate matches the name itself or anything under it: "c" gives
      // "(|(svcname-ws=c.)(svcname-ws=*.c.))". This '*' is appended as plain text and stays a
      // wildcard, while one in the name is escaped.
      st = AppendCharsToString(pOut, "(|(svcname-ws=");
      if (st == 0) {
        st = AppendEscaped(pOut, name + start, n - start);
      }
      if (st == 0) {
        st = AppendCharsToString(pOut, ".)(svcname-ws=*.");
      }
      if (st == 0) {
        st = AppendEscaped(pOut, name + start, n - start);
      }
      if (st == 0) {
        st = AppendCharsToString(pOut, ".))");
      }
    }
  } else {
    return LDS_STATUS(4);
  }
  if (st != 0) {
    FreeString(pOut);
  }
  return st;
}

// Merges attributes of the same name in a temporary pool and then writes one item per record. A
// tag "b" and a name "a" with the values 1 and 2 appear as "b" and "(a=1,2)", joined by a comma in
// the order the pool enumerates them.
KSSTATUS InitializeAttributes(NSAttributeInfo *pAttributes, UINT32 count, STRING *pOut) {
  *pOut = STRING{0, 0, nullptr};
  if (pAttributes == nullptr && count > 0) {
    return LDS_STATUS(4);
  }
  void *made = nullptr;
  KSSTATUS st =
      OrvikCreateInstance(&CLSID_ObjectManagerDataStore, nullptr, &IID_IObjectManager_1, &made);
  if (st != 0) {
    return st;
  }
  IOM *pool = static_cast<IOM *>(made);
  st = pool->lpVtbl->Initialize(pool, sizeof(SlpAttribute), 16, 0, 1, SlpAttributeCleanup, nullptr,
                                nullptr, 0);
  for (UINT32 i = 0; st == 0 && i < count; ++i) {
    STRING name = {0, 0, nullptr};
    st = InitializeName(pAttributes[i].pAttributeName, &name);
    if (st != 0) {
      break;
    }
    // Reserved characters in a name are refused with status 4, whereas MakeValue escapes them in a
    // string value.
    for (UINT32 j = 0; j < name.Length; ++j) {
      const UCHAR c = static_cast<UCHAR>(name.Buffer[j]);
      if (IsReservedChar(c) || c == '*') {
        st = LDS_STATUS(4);
        break;
      }
    }
    PCHAR value = nullptr;
    if (st == 0) {
      st = MakeValue(pAttributes[i], &value);
    }
    if (st != 0) {
      FreeString(&name);
      break;
    }
    // The merge takes over both texts even when it fails, so neither may be freed here afterwards.
    st = MergeAttribute(pool, name.Buffer, value);
  }
  // The list, record by record.
  HANDLE scan = nullptr;
  bool first = true;
  while (st == 0) {
    PVOID user = nullptr;
    // Any nonzero status ends the list and is not passed on, so the enumeration's normal end is
    // not reported as an error.
    if (pool->lpVtbl->EnumerateObjects(pool, &scan, nullptr, nullptr, KSO_OBJECT_SHARED_ACCESS,
                                       &user) != 0) {
      break;
    }
    const auto *record = static_cast<const SlpAttribute *>(user);
    if (!first) {
      st = AppendCharsToString(pOut, ",");
    }
    first = false;
    if (st == 0 && record->pValue != nullptr) {
      st = AppendCharsToString(pOut, "(");
      if (st == 0) {
        st = AppendCharsToString(pOut, record->pName);
      }
      if (st == 0) {
        st = AppendCharsToString(pOut, "=");
      }
      if (st == 0) {
        st = AppendCharsToString(pOut, record->pValue);
      }
      if (st == 0) {
        st = AppendCharsToString(pOut, ")");
      }
    } else if (st == 0) {
      st = AppendCharsToString(pOut, record->pName);
    }
    // The record is given back even when an append failed, before the loop condition sees the
    // error.
    pool->lpVtbl->DereferenceObject(pool, user, KSO_OBJECT_SHARED_ACCESS);
  }
  // Without attributes nothing was appended, so this gives the caller a terminated empty text and
  // not a null buffer.
  if (st == 0 && pOut->Buffer == nullptr) {
    st = AppendBytesToString(pOut, "", 0);
  }
  // Releasing the pool comes after the last use of the records, since the list is built from the
  // texts they own.
  pool->lpVtbl->Release(pool);
  if (st != 0) {
    FreeString(pOut);
  }
  return st;
}

// Delete routine of the reply pool from MakeReplyPool. Once it has run, site and urlPath of a
// parsed reply are no longer valid, because they point into the URL buffer freed here.
void ServiceInfoCleanup(PVOID pUserData) {
  auto *reply = static_cast<ServiceInfo *>(pUserData);
  // A null Flink marks a list head that was never set up; an empty list points back to its own
  // head and skips the loop.
  if (reply->attrList.Flink != nullptr) {
    LIST_ENTRY *entry = reply->attrList.Flink;
    while (entry != &reply->attrList && entry != nullptr) {
      // The link is read before its node is freed. The node is freed by the address of its
      // LIST_ENTRY, so that has to be the start of the allocation.
      LIST_ENTRY *next = entry->Flink;
      Free(entry);
      entry = next;
    }
  }
  reply->attrList.Flink = reply->attrList.Blink = nullptr;
  Free(reply->serviceUrl.Buffer);
  reply->serviceUrl = UNICODE_STRING{0, 0, nullptr};
  Free(reply->pSockAddrs);
  reply->pSockAddrs = nullptr;
  reply->sockAddrCount = 0;
}
