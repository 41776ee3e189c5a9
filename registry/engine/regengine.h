// Registry engine: the registry API over the registry database.
//
// The daemon's request workers and the engine library's in-process fallback
// call these functions; nothing else in the system does. Every operation may
// run on any number of threads at once.
//
// Key handles are either a predefined root (HKEY_CLASSES_ROOT 0x80000000,
// HKEY_LOCAL_MACHINE 0x80000002; 0x80000001 is refused with code 28 wherever a
// parent handle is taken) or a number handed out by an open or create.
//
// Handle numbers. The source of numbers is a 64-bit counter that starts, at
// RegInitialize, at the CLOCK_BOOTTIME reading in nanoseconds, or at 2^32 when
// that reading is lower. Each open or create raises it atomically by one and
// takes the new value, first waiting, should that value lie above the current
// clock reading, until it no longer does. So no handle is 0 or a root value,
// no number repeats within a process, and every handle of one run lies below
// the clock reading at the start of any later run of the same boot: a handle
// kept by a client across a daemon restart is not in the new table and gets
// KSSTATUS_INVALID_PARAMETER like any other handle that is not open.
//
// Statuses are KSSTATUS words of facility 2033; 0 is success, a call failed
// when status >> 30 == 3. A failure is reported through the status builder
// once, when it is returned, unless it is marked bare below; success reports
// nothing. Every length that the engine returns is in bytes of the UTF-8
// name and counts the terminating NUL of a name. An output variable is written only where the
// operation's description says so; callers that want zeros on failure set
// them before the call.
#ifndef CV_REGISTRY_ENGINE_REGENGINE_H
#define CV_REGISTRY_ENGINE_REGENGINE_H

#include "ks_base.h"

#include <stddef.h>

extern "C" {

// Sets the registry database path from CORVANE_REG_DB_DIR (unset or empty:
// "/var/opt/tolvar/corvane/cvregd/db"), read at every call, followed by
// "/corvane_registry.db". Always returns 0.
int RegGetConfiguration();

// Starts the engine: finds the registry database, opens the first pooled
// database handle and makes sure the schema's definitions exist. Returns 0,
// or -1 with everything undone (missing or unopenable database, failed
// database system, a definition neither found nor created); the engine never
// creates the database. While the engine is started a call returns 0 and
// changes nothing; after a failure, or once RegUninitialize has returned, a
// call starts the engine afresh (handles opened before stay valid by their
// paths). Safe to call from several threads.
int RegInitialize();

// Stops the engine: from now on every operation that needs a database handle
// fails with KSSTATUS_INSUFFICIENT_RESOURCES; returns once every borrowed
// database handle has come back and been closed (polling once a second, so
// it takes at least a second). Open keys are not closed. Does nothing when
// the engine is not started.
void RegUninitialize();

// Opens the existing key parentHandle + pKeyName (backslash-separated; empty
// components are dropped) and stores a new handle in *pKeyHandle. flags and
// access are ignored. Results: 0; KSSTATUS_INVALID_PARAMETER (a NULL
// argument, a parent not open); KSSTATUS_NOT_SUPPORTED (0x80000001);
// 0xC7F1000B bare (no such key); 0xC7F10001 bare (database failure);
// KSSTATUS_INSUFFICIENT_RESOURCES (no database handle).
KSSTATUS RegOpenKeyExA(HANDLE parentHandle, const char *pKeyName, UINT32 flags, UINT32 access,
                       HANDLE *pKeyHandle);

// The deepest a key lies: a root key is level 1, so a path names at most
// this many keys from its root down ("HKEY_LOCAL_MACHINE\a\b" is level 3).
// A create refuses to make a deeper key and an import a file that holds one;
// a deeper key an older build made still opens, reads and deletes.
enum { REG_MAX_KEY_DEPTH = 512 };

// Opens parentHandle + pKeyName, creating every missing level (each new key
// becomes its parent's first child). *pDisposition (may be NULL) gets 1 when
// the key was created, 2 when it existed. Results as RegOpenKeyExA, except
// that a missing root element or any database failure (a failed lookup
// included: only "nothing matches" means a level is missing) gives
// KSSTATUS_UNSUCCESSFUL and leaves nothing created, and a key to be made
// below level REG_MAX_KEY_DEPTH gives KSSTATUS_INVALID_PARAMETER (logged:
// "Key path of <n> levels is deeper than the registry holds ...") and
// leaves nothing created.
KSSTATUS RegCreateKeyExA(HANDLE parentHandle, const char *pKeyName, UINT32 flags, UINT32 access,
                         HANDLE *pKeyHandle, UINT32 *pDisposition);

// Closes an open handle. KSSTATUS_INVALID_PARAMETER for NULL, a root handle,
// or a handle that is not open (a second close included).
KSSTATUS RegCloseKey(HANDLE keyHandle);

// Deletes the key parentHandle + pKeyName with its values when it has no
// subkeys. A root key (a path that is a root's name alone, such as an empty
// pKeyName below a root handle) is never deleted. Results: 0;
// KSSTATUS_INVALID_PARAMETER; KSSTATUS_NOT_SUPPORTED;
// KSSTATUS_OBJECT_NOT_FOUND (no such key); KSSTATUS_UNSUCCESSFUL (the key has
// subkeys, a root key, or a database failure).
KSSTATUS RegDeleteKeyA(HANDLE parentHandle, const char *pKeyName);

// Names subkey number index (0 = the newest) of keyHandle (root handles
// allowed). With pSubKeyName NULL only *pSubKeyNameLength is set (name length
// in bytes + 1). A buffer of *pSubKeyNameLength not above the name length gives
// KSSTATUS_BUFFER_TOO_SMALL with the needed length. *pLastWriteTime (may be
// NULL) is set only when the name was copied. Results also:
// KSSTATUS_NO_MORE_ENTRIES (no children: built; past the last subkey: bare),
// KSSTATUS_INVALID_PARAMETER, KSSTATUS_NOT_SUPPORTED, 0xC7F10001 bare.
KSSTATUS RegEnumKeyExA(HANDLE keyHandle, UINT32 index, char *pSubKeyName, int *pSubKeyNameLength,
                       UINT64 *pLastWriteTime);

// Counts and maxima of an open key (root handles are not in the table:
// KSSTATUS_INVALID_PARAMETER): subkeys, the longest subkey name in bytes + 1,
// values, the longest value name in bytes + 1, the largest value's data size.
// *pMaxClassLength is never written. A key that no longer exists, a value of
// an unknown type or a database failure gives KSSTATUS_UNSUCCESSFUL.
KSSTATUS RegQueryInfoKeyA(HANDLE keyHandle, UINT32 *pSubKeyCount, UINT32 *pMaxSubKeyLength,
                          UINT32 *pMaxClassLength, UINT32 *pValueCount, UINT32 *pMaxValueNameLength,
                          UINT32 *pMaxValueLength, UINT64 *pLastWriteTime);

// Sets (replaces, whatever the case of the stored name) the value pValueName
// of type 0-4 (KSO_REG_*). Only length bytes of pData are read: a string
// ends at its first NUL within them or with them; a uint32 needs length 4
// and a uint64 8 (the first 4 or 8 bytes are taken). Results: 0;
// KSSTATUS_INVALID_HANDLE (root handles); KSSTATUS_INVALID_PARAMETER (NULL
// handle, name or data, length 0, a uint32 shorter than 4 bytes or a uint64
// shorter than 8, handle not open, a multi-string without its ending empty
// string within length); KSSTATUS_UNSUCCESSFUL (key gone, binary above 1024 bytes, another
// type, database failure). A failed set changes nothing.
KSSTATUS RegSetValueExA(HANDLE keyHandle, const char *pValueName, UINT32 type, void *pData,
                        UINT32 length);

// Reads a value. With pData NULL only the size goes to *pDataLength (result
// 0). A buffer smaller than the size gives KSSTATUS_BUFFER_TOO_SMALL with the
// size in *pDataLength. Results also: KSSTATUS_INVALID_HANDLE (root handles),
// KSSTATUS_INVALID_PARAMETER, 0xC7F1000B (no such value; bare when the key has
// children), 0xC7F10001 bare (key gone, database failure, unknown type).
KSSTATUS RegQueryValueExA(HANDLE keyHandle, const char *pValueName, UINT32 *pValueType, void *pData,
                          UINT32 *pDataLength);

// Value number index (0 = the most recently set) of keyHandle: name part as
// RegEnumKeyExA, data part as RegQueryValueExA; the data is delivered even
// when only the name did not fit (result KSSTATUS_BUFFER_TOO_SMALL). Root
// handles give KSSTATUS_NO_MORE_ENTRIES, as does an index past the last value.
KSSTATUS RegEnumValueA(HANDLE keyHandle, UINT32 index, char *pValueName, UINT32 *pValueNameLength,
                       UINT32 *pValueType, void *pData, UINT32 *pDataLength);

// Deletes a value. Results: 0; KSSTATUS_INVALID_PARAMETER (NULL arguments,
// handle not open, root handles); KSSTATUS_OBJECT_NOT_FOUND (key or value
// missing); KSSTATUS_UNSUCCESSFUL.
KSSTATUS RegDeleteValueA(HANDLE keyHandle, const char *pValueName);

// Maintenance of the registry database file, for the engine library's
// CVRegImportToDb, CVRegExportFromDb and CVRegCheckDb; they work on the file
// directly and need no RegInitialize (docs/registry-xml.md describes the
// file). Import creates a new database from the XML file in one transaction
// (an existing database makes it fail and stays as it was; any other
// failure removes the database it created). Export writes every document
// of the registry, in order, a line feed between two, replacing the file's
// content (a failure part-way leaves what was written). Check opens the
// database once (which runs its recovery) and looks at nothing inside.
// Another process holding the database makes each fail at open. Results: 0,
// KSSTATUS_INVALID_PARAMETER (NULL path), KSSTATUS_INSUFFICIENT_RESOURCES,
// KSSTATUS_UNSUCCESSFUL (import and export), KSSTATUS_OPEN_FAILED (check).
KSSTATUS RegImportToDb(char *pXmlRegFilePath);
KSSTATUS RegExportFromDb(char *pXmlRegFilePath);
KSSTATUS RegCheckDb();

// Why the latest RegInitialize of this process failed, for a person: which
// step, the database path it tried, the database status with its name and
// meaning, and what to do (one line, no line end, cut to fit size). Empty
// when no start failed since the last success. Safe from any thread.
void RegDescribeStartFailure(char *pszText, size_t size);

// ---- The maintenance calls of a tool (cvregtool) ------------------------
//
// Import, export and check as an administrator's tool needs them: each says
// what went wrong in words through the caller's message callback (the step,
// the database path, the database status with its name and meaning, the
// file's line and column), reports progress, and can be cancelled. They
// work on the database directly, like RegImportToDb and its siblings, and
// fail while another process (the daemon) holds it. Not for a process whose
// in-process engine (RegInitialize) has this database open.
//
// pszDbDir names the registry database's folder; NULL or empty takes
// CORVANE_REG_DB_DIR's rule. The database is pszDbDir + "/corvane_registry.db".
// Results: 0, or KSSTATUS_UNSUCCESSFUL (built) after the messages that say
// why; KSSTATUS_INVALID_PARAMETER (built) for a NULL argument or a negative
// descriptor.

// REG_TOOL_PLACE: an error or warning about a place in the input, already
// in the form "name:line:column: error: ..." (or "warning:"), to be shown as
// it stands. REG_TOOL_ENGINE_LINE: a line the engines log while the call
// works (the registry engine's "CVRegEng -<function>- ..." lines and the
// database engine's "CVRegEng -database- ..." messages, such as where a walk
// met damage), to be shown as it stands beside the errors; such lines may
// come from the engine's own threads, one at a time, and go nowhere else
// (not to syslog) while the call runs; the callback must not call the
// engine then.
enum RegToolMessageKind {
  REG_TOOL_ERROR = 0,
  REG_TOOL_WARNING = 1,
  REG_TOOL_NOTE = 2,
  REG_TOOL_PLACE = 3,
  REG_TOOL_ENGINE_LINE = 4
};

typedef struct RegToolCallbacks {
  void *pvContext;
  // One line for a person, without a line end: an error, a warning, a
  // note (a summary of what was done, a corruption found), or an engine
  // line. May be NULL.
  void (*message)(void *pvContext, int kind, const char *pszText);
  // Progress: units done of total (total 0 when not known), called often;
  // a non-zero result cancels the call, which then undoes what it did (an
  // import removes what it built) and fails. May be NULL.
  int (*progress)(void *pvContext, unsigned long long done, unsigned long long total);
} RegToolCallbacks;

// Imports a registry file read from fd, from where it stands (pszSourceName
// names it in messages, as "name:line:column: error: ..."); fd stays the
// caller's. First the whole text is checked (docs/registry-xml.md lists
// what is refused; warnings do not refuse); then, when nothing was refused
// and no database exists at the path, the database is built in a new
// folder beside it, named ".import.XXXXXX", and its files are moved into
// place only when the import has committed, the control file last. A
// regular file is read twice, the check and the import each holding a
// block of it at a time; any other input (a pipe) is copied while it is
// checked into an unnamed file in the database folder, and imported from
// there. An interrupted or failed import leaves no database; a folder left
// behind by a killed import is removed by the next import once no process
// holds it. Progress counts bytes imported (the check reports 0 done, for
// cancelling).
KSSTATUS RegToolImport(const char *pszDbDir, const char *pszSourceName, int fd,
                       const RegToolCallbacks *pCallbacks);

// Exports the registry (as RegExportFromDb: every document, a line feed
// between two) through write, in blocks of up to 1 MiB: write returns 0, or
// an errno value that fails the export. Progress counts bytes written
// (total 0). A key or value that does not read whole (damage: a node link
// that leads nowhere, a damaged block) fails the export, and the error
// message names the first such key or value the layout check's walk finds
// (unless an engine runs in this process). Each block written also goes,
// on a thread of the call's own (joined before it returns), through the
// check RegToolImport runs first: the export succeeds only when that check
// passes the whole text, so its text is one RegToolImport takes back. At
// the check's first error (a registry the engine holds but the import
// refuses: a key deeper than REG_MAX_KEY_DEPTH, a value of an unknown
// type, ...; made by RegImportToDb or an older build) the export stops at
// its next block and fails with the error message "the registry holds what
// cvregtool import refuses, so the export would not import back: line
// <l>, column <c> of the export, key <path>, value "<name>": <finding>.
// <what to do>" (no key or value where the finding lies outside them). A
// check that cannot start (no thread) or runs out of memory fails the
// export too. What was written before a failure is the caller's to throw
// away.
KSSTATUS RegToolExport(const char *pszDbDir,
                       int (*write)(void *pvContext, const void *pvData, size_t length),
                       void *pvWriteContext, const RegToolCallbacks *pCallbacks);

// Checks the database with the database check (index keys included; its
// scratch database goes into the database's folder), then the registry's
// layout: every document a root key the engine knows, keys holding only
// keys and values, every value of a known type that reads back. Each
// corruption and each layout problem is a REG_TOOL_NOTE line; the result is
// 0 only when nothing was found, and a one-line summary (REG_TOOL_NOTE)
// follows in both cases. Progress counts the bytes the database check read.
// Its memory is the engine's cache and the database check's budgets
// whatever the registry's size: what outgrows them goes to scratch files
// beside its scratch database (in the temporary folder where the database's
// folder cannot be written), which the check leaves as it found them.
KSSTATUS RegToolCheck(const char *pszDbDir, const RegToolCallbacks *pCallbacks);

} // extern "C"

namespace regengine {

// Engine lines. Every line the engine logs goes to the sink set here, on
// the logging thread, instead of syslog (where they go at LOG_INFO without
// a sink); the daemon writes them where its own lines go: standard error in
// the foreground, syslog once daemonised. While a tool call (RegTool*) runs,
// they go to its message callback instead. Null: no sink. The sink must be
// thread-safe. The database engine's messages are engine lines too:
// "CVRegEng -database- <message>", such as "Database (<path>) is damaged:
// <walk> of logical file <n> stopped at block 0x<address>: <status>." or
// "Database (<path>) must be closed because of a 0x<status> error, ...".
//
// Among them:
//   - every registry call that a database status failed says so once, with
//     the step, the key's path (and the value's name), the status, its name
//     and its meaning: "CVRegEng -<operation>- <step> failed on <path>
//     (value "<name>"): 0xD12B DB_ERR_BLOCK_CHECKSUM (a block's checksum
//     does not match: the database is damaged)"; such a call fails with
//     KSSTATUS_UNSUCCESSFUL, never "not found", "no more entries" or
//     success;
//   - damage notices: when a registry call meets a status that says the
//     database is damaged (TK_ERR_DATA_ERROR 0xC022, TK_ERR_BTREE_ERROR
//     0xC012, DB_ERR_BLOCK_CHECKSUM 0xD12B, DB_ERR_HDR_CHECKSUM 0xD132),
//     "CVRegEng -<operation>- Registry database <path> is damaged, status
//     <status>: stop its users and run \"cvregtool check\"\n", at most
//     once a minute;
//   - a database that must be closed (its log or header could not be
//     written, an I/O error): "... Registry database <path> must be closed
//     and opened again: <status>", then "... is open again" once the next
//     call has opened it (its recovery keeps every committed change), or
//     "... could not be opened again: <status>; the next call tries again"
//     (at most once a minute while the status stays the same). A call that
//     met the closed database before any commit of its own runs again on
//     the reopened one; a call that finds no handle because the reopening
//     failed gets KSSTATUS_INSUFFICIENT_RESOURCES.
//
// A full disk closes nothing: the update whose log finds no room fails
// (DB_ERR_RFL_DISK_FULL in its line), later updates fail at their start
// (DB_ERR_RFL_DEVICE_FAILED) until the database engine's next checkpoint
// succeeds, about a second after room is back, and reads go on meanwhile.
typedef void (*EngineLineSink)(const char *pszLine);
void SetEngineLineSink(EngineLineSink sink);

} // namespace regengine

#endif
