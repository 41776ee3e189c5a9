// Name-service code shared by the name-space providers (quillon, lodestar,
// dhcp) and their consumer tallis: result sizing, building and walking, the
// service-class rules, the checks every NspLookupServiceBegin makes first,
// the lookup cache in its two variants, record pools, and the once-only
// module and class starts.
//
// The library holds no module state. Every routine takes what it works on
// as arguments: the calling plug-in's IKstl, its object pools, its start
// flags and mutexes, its own cache record. Nothing here builds a status word for the caller either,
// except the cache, which reports with the facility of its variant; the
// other helpers answer with a code, and the provider builds its own status
// (with its own facility) only when it returns one.
#pragma once

#include "ks_nameservice.h"
#include "ks_platform.h"

#include <pthread.h>

// ---- results ------------------------------------------------------------------

// Fixed offsets of a result inside the caller's buffer.
inline constexpr UINT32 NSP_RESULT_HEAD_SIZE = 120;       // the NSPServiceInfo head
inline constexpr UINT32 NSP_RESULT_PROVIDER_OFFSET = 120; // the provider's class id
inline constexpr UINT32 NSP_RESULT_CLASS_OFFSET = 136;    // the service class, when present
// Head of an address entry; SockaddrMax address bytes follow it.
inline constexpr UINT32 NSP_ADDRESS_HEAD_SIZE = 20;
// SockaddrMax of a well-formed entry lies in 0..32 (the size of StdSockaddr).
inline constexpr INT32 NSP_SOCKADDR_MAX_LIMIT = 32;
// An IPv4 entry: 20-byte head and a 16-byte socket address.
inline constexpr UINT32 NSP_IPV4_ENTRY_SIZE = 36;

// What one result holds. The provider decides from the control flags which
// parts are present (class with 0x20, addresses with 0x100, name with 0x10)
// and leaves the others NULL or 0.
typedef struct _NspResultParts {
  UINT32 nameSpace;          // written into the head
  const GUID *pProviderId;   // always present; must not be NULL
  const GUID *pServiceClass; // NULL: no class part, pServiceClassId stays NULL
  // Address entries, `addressCount` of them (0: no entries, pAddrInfo stays
  // NULL), given one of two ways:
  //   - pAddresses: whole transport addresses, each written as its 20-byte
  //     head and the first SockaddrMax bytes (0..32) of its socket address;
  //   - else pIp4Addresses: bare IPv4 addresses (network order), each written
  //     as a 36-byte entry {ip4Sock, 16, 16, {2, ip4Port, address, 0...}}.
  const PLSockaddr *pAddresses;
  const UINT32 *pIp4Addresses;
  PLSktType ip4Sock;
  UINT16 ip4Port; // network order
  UINT32 addressCount;
  // Zero bytes reserved after the last entry (the DHCP provider's 16).
  UINT32 addressReserve;
  // The name: nameLength bytes at pName, not terminated. NULL: no name part.
  const void *pName;
  UINT16 nameLength;
  UINT16 stringType; // 1 8-bit, 2 UTF-16
} NspResultParts;

// The bytes a result with these parts occupies: 120 + 16, + 16 with a class,
// + the sum of 20 + SockaddrMax over the entries and the reserve, + 24 + the
// name's length with a name. Computed in 64 bits; a result larger than a
// UINT32 can describe is answered with UINT64 values above 0xFFFFFFFF,
// which no buffer size matches.
UINT64 NspResultSize(const NspResultParts *parts);

// Builds the result in `result` when it is not NULL and *pBufferSize is at
// least NspResultSize: the head is zero-filled with `size` 120 first, every
// part follows the one before, and every pointer of the result points into
// the same buffer (written with memcpy: the buffer need not be aligned).
// Nothing is written past the result. Returns true then, and leaves
// *pBufferSize alone. Otherwise writes nothing into the buffer, stores the
// needed size in *pBufferSize (0xFFFFFFFF when it does not fit 32 bits) and
// returns false: the provider answers code 7. `pBufferSize` must not be
// NULL.
bool NspPutResult(const NspResultParts *parts, UINT32 *pBufferSize, NSPServiceInfo *result);

// A bounded walk over the address entries of a result that a provider wrote
// into a buffer of `bufferSize` bytes starting at `buffer` (the result's own
// address). The walk trusts nothing in the result: each entry must lie
// wholly inside the buffer with SockaddrMax in 0..32, and the walk stops
// (for good) at the first that does not, or after addrInfoCount entries.
typedef struct _NspAddressWalk {
  const UINT8 *bufferStart;
  const UINT8 *bufferEnd;
  const UINT8 *next; // the next entry, NULL once the walk has stopped
  UINT32 remaining;  // entries the result still claims
} NspAddressWalk;

// Starts a walk over `result` (pAddrInfo, addrInfoCount), read from a buffer
// of `bufferSize` bytes at `result`. The result's fields are read with memcpy.
void NspBeginAddressWalk(NspAddressWalk *walk, const void *result, UINT32 bufferSize);
// Copies the next entry into *out (the head and SockaddrMax address bytes;
// the rest of *out zero) and returns true; false at the end or at the first
// entry that breaks the bounds above.
bool NspNextAddress(NspAddressWalk *walk, PLSockaddr *out);

// ---- service classes ------------------------------------------------------------

enum NspClassKind : UINT32 {
  NSP_CLASS_OTHER = 0,        // not a class of the rules, or no class
  NSP_CLASS_TCP_PORT = 1,     // 0x0009pppp: stream, protocol 6
  NSP_CLASS_UDP_PORT = 2,     // 0x000Apppp: datagram, protocol 17
  NSP_CLASS_SERVICE_TYPE = 3, // 0x000Bssss
};

// Sorts a service-class identifier by the rules: the fixed tail Data2 0,
// Data3 0, Data4 C0 00 00 00 00 00 00 46, and the high 16 bits of Data1.
// The low 16 bits (the port or the service type, in host order) go to
// *pValue when it is not NULL (0 for NSP_CLASS_OTHER). NULL is OTHER.
NspClassKind NspClassifyServiceClass(const GUID *pClassId, UINT16 *pValue);

// The checks that every provider's NspLookupServiceBegin makes first, in this
// order: the query is present with `size` 120, its nameSpace is 0 or one of
// `nameSpaces` (`count` numbers), the event and the out pointer are present
// (each failure: code 4); control flag 0x0002 gives code 8. Returns 0 when
// all pass, else that code (the provider builds the status).
UINT32 NspCheckLookupBegin(const NSPServiceInfo *pQuery, const UINT32 *nameSpaces, UINT32 count,
                           UINT32 controlFlags, HANDLE hEvent, const HANDLE *phLookup);

// ---- lookup cache ---------------------------------------------------------------

// The two variants, each with its own key, payload and facility.
enum NspCacheVariant : UINT32 {
  NSP_CACHE_SLP = 1,  // key: 8-bit name without regard to case + service type;
                      // payload: a counted reference to a reply pool (IOM)
  NSP_CACHE_HOST = 2, // key: the exact bytes of the name; payload: a copy of
                      // the IPv4 addresses
};

inline constexpr UINT64 NSP_CACHE_DEFAULT_TIMEOUT = 3000000000ull; // 300 s in 100 ns
inline constexpr UINT64 NSP_CACHE_TICKS_PER_SECOND = 10000000ull;

// One plug-in's cache: a module global of the plug-in, zero-filled before
// CacheInitialize. Entries are records of an object pool; one expiry clock
// drops them all at once on the first lookup after the lifetime has passed.
typedef struct _NspCache {
  IKstl *pIKstl;
  UINT32 variant;  // NspCacheVariant
  UINT32 facility; // 2043 SLP, 1957 host
  BOOLEAN cacheEnabled;
  UINT64 cacheTimeout; // 100-ns units
  UINT64 cacheTime;    // the last flush or the start, on `clock`; under hCacheMutex
  HANDLE hCacheMutex;  // a kstl mutex of pIKstl
  IOM *pCachePool;     // the entries
  // The expiry clock in 100-ns units: CLOCK_MONOTONIC, so that a step of the
  // real-time clock neither keeps entries nor drops them. Tests may set their
  // own before CacheInitialize (it is kept when not NULL).
  UINT64 (*clock)(void);
} NspCache;

// The key of a lookup or an update. `name` holds `nameLength` bytes (no NUL
// needed); `serviceType` counts in the SLP variant only (0x7802 tree, 0x0400
// server).
typedef struct _NspCacheKey {
  const CHAR *name;
  UINT32 nameLength;
  UINT16 serviceType;
} NspCacheKey;

// What an entry holds. count 0 is a remembered failure (no pool, no
// addresses). SLP: pReplies, the lookup's reply pool. Host: pAddresses,
// `count` IPv4 addresses of 4 bytes (network order).
typedef struct _NspCachePayload {
  UINT32 count;
  IOM *pReplies;
  UINT32 *pAddresses;
} NspCachePayload;

// The monotonic clock in 100-ns units, the default of NspCache::clock.
UINT64 NspMonotonicClock(void);

// Starts the cache of a plug-in: keeps `k` and the variant, reads the
// configuration below `keyName` (ReadCacheConfiguration), and, when the cache
// is on, creates the entry pool (32-byte records, 16 per block, per-record
// read-write locks, `entryRoutine` as its delete routine), the mutex, and
// sets cacheTime to now. `entryRoutine` must call CacheEntryCleanup with this
// cache (a pool's routine gets only the record). When the cache is off:
// success, nothing made. A failure releases what was made and is returned
// (the component manager's or the object manager's status, or code 5 of the
// variant's facility for the mutex).
KSSTATUS CacheInitialize(NspCache *cache, IKstl *k, UINT32 variant, PWCHAR keyName,
                         PFN_OBJECT_ROUTINE entryRoutine);

// Reads "ResolveCache" and "ResolveCacheTimeout" below `keyName` (below
// "Software\Tolvar\"): a value of at least 4 bytes whose first 32-bit number
// is 0 switches the cache off; a timeout of at least 4 bytes and not 0 sets
// the lifetime to that many seconds (in 64 bits). The type is not checked; a
// missing key, a missing value or a value shorter than 4 bytes changes
// nothing. No result: a failure leaves the defaults.
void ReadCacheConfiguration(NspCache *cache, PWCHAR keyName);

// The first 32-bit number of a value as KsoQueryValueKey wrote it into the
// record `info` of `infoSize` bytes: true only when the value holds at least
// 4 bytes (ValueLength) and they lie inside the record. Any type.
bool NspValueNumber(const void *info, UINT32 infoSize, UINT32 *out);

// Looks `key` up. A miss, the cache being off, an expired cache (which this
// lookup flushes: every entry is deleted) and a failure to take the mutex
// answer code 19 of the variant's facility; code 5 when the copy of the
// addresses cannot be made. A hit answers 0 and builds no status: SLP gives
// the count and, when above 0, a new reference to the reply pool (the caller
// releases it); host gives the count and, when above 0, a new array of the
// addresses, paged memory of the cache's IKstl that the caller frees.
// *out is zero-filled first. Any thread.
KSSTATUS CacheLookup(NspCache *cache, const NspCacheKey *key, NspCachePayload *out);

// Stores `payload` under `key`, replacing the payload of an existing entry
// (its pool reference released or its addresses freed). The cache keeps its
// own copies and references; the caller keeps its own. Failures are silent:
// nothing is stored. Any thread.
void CacheUpdate(NspCache *cache, const NspCacheKey *key, const NspCachePayload *payload);

// Releases the entries, the pool and the mutex; the cache is off afterwards.
// Nothing in the shipped plug-ins calls it; no lookup or update may run.
void CacheUnInitialize(NspCache *cache);

// The clean-up of one entry (its name, its pool reference or addresses); the
// body of the plug-in's entry routine.
void CacheEntryCleanup(NspCache *cache, PVOID entry);

// ---- dotted IPv4 ----------------------------------------------------------------

// The value of the hexadecimal digit `c` (either case; an 8-bit character
// or a UTF-16 unit), -1 for any other character.
int NspHexDigit(UINT32 c);

// How ConvertIPStringToSockAddr reports text that is not dotted IPv4.
enum NspDottedFailure : UINT32 {
  NSP_DOTTED_BARE = 0,  // the bare value 4, nothing reported (the host-to-address service)
  NSP_DOTTED_BUILT = 1, // 0xC7FB0004 through the status builder (the SLP provider)
};

// Parses the NUL-terminated 8-bit `text` as dotted IPv4: four parts split by
// '.', each decimal, octal after a leading '0' or hexadecimal after a
// leading "0x"/"0X" (in octal the digits 8 and 9 count as they are). A part
// ends at '.', at the NUL or at another character; white space ends the
// text, anything else makes it not dotted, as do a fifth part, fewer than
// four, and a part above 255. On success fills *out as family 2, type 0,
// protocol 0, SockaddrLen 16, socket address {2, port 0, the address in
// network order, 8 zero bytes} and returns 0; SockaddrMax is left as the
// caller had it. On failure *out is unchanged. Any thread.
KSSTATUS ConvertIPStringToSockAddr(const CHAR *text, PLSockaddr *out, NspDottedFailure failure);

// ---- record pools ---------------------------------------------------------------

// A pool of `size`-byte records from kstl's object manager: `perBlock`
// records a block, `permanentBlocks` of them kept, a read-write lock per
// record, one hash list and `pfDelete` as the delete routine. *out holds the
// pool from its creation on; 0, or the failing step's status with a pool
// that failed to initialise released and *out NULL.
KSSTATUS NspCreatePool(UINT32 size, UINT32 perBlock, PFN_OBJECT_ROUTINE pfDelete,
                       UINT32 permanentBlocks, IOM **out);

// ---- module and class starts --------------------------------------------------

// The module start of DllGetClassObject. Callers that find *started FALSE
// (read with acquire) serialise on `moduleMutex`, and the one that still
// finds it FALSE runs `start`: its success is published with release
// ordering, its failure prints `failureLine` on standard error and leaves
// the start to the next call. True once the module runs.
bool NspStartModuleOnce(pthread_mutex_t *moduleMutex, BOOLEAN *started, KSSTATUS (*start)(),
                        const char *failureLine);

// The class start of a factory's CreateInstance, the same way under the
// kstl mutex `classMutex` of `kstl`: 0 once the class runs, else the
// mutex's status or the failure of `start` (the next call tries again).
KSSTATUS NspStartClassOnce(IKstl *kstl, HANDLE classMutex, BOOLEAN *started, KSSTATUS (*start)());
