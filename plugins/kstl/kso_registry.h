// Registry-key access of IKstl: the nine key and value operations, each
// carried out by the registry client libcvreg (include/cvreg.h) over the
// registry daemon, below HKEY_LOCAL_MACHINE and "Software\Tolvar\".
//
// Names and string data are UTF-16 on the caller's side and travel in the
// OEM code page (kso_codepage.h): a character the page lacks travels as
// "[XXXX]" and comes back as itself.
//
// Handles: a key handle is a `_KSO_KEY_HANDLE_` record on the process heap,
// from a successful KsoOpenKey or KsoCreateKey until KsoCloseKey. The module
// keeps a process-wide set of live records; every call looks its handle up
// there before reading it, so a closed, foreign or made-up handle gets code 3
// instead of a read of freed memory. Close a handle through the instance
// that opened it: each live record counts in that instance's KeyInUse.
//
// Threading: any thread, any number at once. A handle may be used from
// several threads; closing it while another thread still uses it makes that
// call fail with code 3 or with the client's status for a closed key. The
// client serialises its own connection; the calls hold no platform lock while
// they wait for the daemon.
//
// Results: 0, the client's own status unchanged (for example 0xC7F10009 at
// the end of an enumeration, 0xC7F1000B for a missing value, 0xC7F10004 for
// a key handle of an earlier daemon run), or a facility-2033 failure made
// here: code 3 bad handle, code 4 bad argument, access or type, code 5 no
// memory, code 7 record or name room too small, or the status of a code-page
// conversion (code 1 for text the page cannot convert).
#pragma once

#include "ks_platform.h"

// The client's side of an open key: its handle and the full path below
// HKEY_LOCAL_MACHINE ("Software\Tolvar\" + the OEM name, at most 239 bytes,
// + NUL).
typedef struct _KSTL_CONFIG_KEY {
  HANDLE KeyHandle;
  CHAR KeyName[256];
} KSTL_CONFIG_KEY;

typedef struct _KSO_KEY_HANDLE_ {
  LIST_ENTRY Link;  // unused: no instance lists its keys
  LIST_ENTRY Link2; // unused
  UINT32 Signature; // 'KEY '
  KSTL_CONFIG_KEY Key;
} KSO_KEY_HANDLE, *PKSO_KEY_HANDLE;

// The key prefix every name is placed below, and the room for a name.
inline constexpr char KSTL_KEY_PREFIX[] = "Software\\Tolvar\\";
inline constexpr UINT32 KSTL_KEY_PREFIX_LENGTH = 16;
inline constexpr UINT32 KSTL_KEY_NAME_ROOM = 239;

// KsoOpenKey opens an existing key, KsoCreateKey opens it and creates what is
// missing (the access value is not passed on). pKeyNameW is the name below
// "Software\Tolvar\", 0-terminated. Code 4 when `This` is not an instance
// or the name or pHandle is NULL; otherwise *pHandle is NULL until success,
// and an access above KSO_KEY_ALL_ACCESS gives code 4, a name of more than
// 239 OEM bytes code 7, no memory code 5. Success raises KeyInUse of `This`.
KSSTATUS KsoOpenKey(IKstl *This, PWCHAR pKeyNameW, UINT32 DesiredAccess, HANDLE *pHandle);
KSSTATUS KsoCreateKey(IKstl *This, PWCHAR pKeyNameW, UINT32 DesiredAccess, HANDLE *pHandle);

// Closes a handle: code 3 when `This` is not an instance or the handle is not
// live. Otherwise KeyInUse of `This` falls, the record is freed whatever the
// client answers, and the client's status is returned.
KSSTATUS KsoCloseKey(IKstl *This, HANDLE Handle);

// Deletes the handle's key (by its full path). The handle stays open and must
// still be closed; value calls on it then get the client's status for a
// missing key.
KSSTATUS KsoDeleteKey(IKstl *This, HANDLE Handle);

// Deletes a value; a NULL or empty name means "default". Code 7 for a name
// of more than 255 OEM bytes.
KSSTATUS KsoDeleteValue(IKstl *This, HANDLE Handle, PWCHAR pValueNameW);

// Reads a value into a KSO_KEY_VALUE_INFORMATION record of Length bytes: the
// name (NULL means "default") at offset 20, 4 bytes left untouched, then the
// data at ValueOffset. String data come back as UTF-16 ending in one 0 unit
// (a multi-string's strings separated by 0 units); ValueLength counts that
// unit. Code 4 for a NULL record or pResultLength or an empty name; code 7
// below 24 bytes, when the name does not end before Length - 4, or when the
// data do not fit.
KSSTATUS KsoQueryValueKey(IKstl *This, HANDLE Handle, PWCHAR pValueNameW, PVOID pKeyValueInfo,
                          UINT32 Length, PUINT32 pResultLength);

// Names subkey number Index in a KSO_KEY_INFORMATION record of Length bytes.
// Code 4 below 24 bytes or for a NULL record or pResultLength (which is not
// written); code 7 at exactly 24 or when the name does not fit.
KSSTATUS KsoEnumerateKey(IKstl *This, HANDLE Handle, UINT32 Index, PVOID pKeyInformation,
                         UINT32 Length, PUINT32 pResultLength);

// Value number Index in a KSO_KEY_VALUE_INFORMATION record: checks as for
// KsoEnumerateKey. Reserved is not written. String data end in two 0 units
// (a multi-string in three) and ValueLength counts every unit written. Code
// 4 for a type above KSO_REG_UINT64; code 7 when anything does not fit.
KSSTATUS KsoEnumerateValueKey(IKstl *This, HANDLE Handle, UINT32 Index, PVOID pKeyValueInformation,
                              UINT32 Length, PUINT32 pResultLength);

// Writes a value (NULL name: "default"). A NULL pData or DataLength 0 sends
// no data, which the client refuses with code 4. KSO_REG_UINT32 needs
// DataLength 4 and KSO_REG_UINT64 8 (else code 4, nothing sent). String data
// are UTF-16: KSO_REG_SZ sends the first string, KSO_REG_MULTI_SZ every
// string up to the empty one; DataLength ends the text (and the list) when
// it holds no 0 unit. Code 4 for a type above KSO_REG_UINT64.
KSSTATUS KsoSetValueKey(IKstl *This, HANDLE Handle, PWCHAR pValueNameW, KSO_REG_TYPE DataType,
                        PVOID pData, UINT32 DataLength);
