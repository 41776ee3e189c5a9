// Statistics records: storage's own counters of block I/O, logical files
// and transactions.
//
// A database handle gathers statistics into its own block (AMBX_STATS,
// ambrox.h) while a transaction runs; when the transaction ends the block
// is merged into the system's block in gv_AmbxSysData (ambStatUpdate) and
// reset. Each block keeps its database records sorted by path (bytewise),
// each database record its logical-file records sorted by number, then type
// as a signed number. Arrays grow 5 entries at a time; every reallocation
// raises the array's generation, so that a holder of a pointer into an
// array can tell when it has moved.
//
// Threading: the system's block changes only under gv_AmbxSysData's
// statistics mutex (ambStatUpdate takes it; callers of the other calls on
// the system's block hold it). A handle's block belongs to the handle's
// thread.
//
// Every status is TK_ERR_MEM on an allocation failure, else TK_OK.
#ifndef AMBROX_STORAGE_STATS_H
#define AMBROX_STORAGE_STATS_H

#include "ambrox/ambrox.h"

class F_Database;

// Entries added each time a record array grows.
inline constexpr TKUINT AMB_STAT_ARRAY_GROWTH = 5;

// Finds the database record named pszDbName in pStats, searching the
// entries from uiLowStart on (a caller that walks names in ascending order
// may start after its previous hit; the entries before uiLowStart must sort
// before the name), or inserts a zeroed record with a copy of the name at
// its place. Reports the record, the array's generation and the record's
// index, each when asked. On failure nothing is reported and the block
// keeps its records (an array that grew before the failure stays grown).
RCODE ambStatGetDbByName(AMBX_STATS *pStats, const char *pszDbName, TKUINT uiLowStart,
                         AMBX_DB_STATS **ppDbStats, TKUINT64 *pui64DbAllocSeq, TKUINT *puiDbTblPos);

// The same by the database's path. A null block gives a null record,
// generation 0 and index 0, and success.
RCODE ambStatGetDb(AMBX_STATS *pStats, F_Database *pDatabase, TKUINT uiLowStart,
                   AMBX_DB_STATS **ppDbStats, TKUINT64 *pui64DbAllocSeq, TKUINT *puiDbTblPos);

// Finds or inserts the logical-file record (number, type) of a database
// record, as ambStatGetDbByName does. A null database record gives a null
// record, generation 0 and index 0, and success.
RCODE ambStatGetLFile(AMBX_DB_STATS *pDbStats, TKUINT64 ui64LFileNum, TKUINT32 ui32LfType,
                      TKUINT uiLowStart, AMBX_LFILE_STATS **ppLFileStats,
                      TKUINT64 *pui64LFileAllocSeq, TKUINT *puiLFileTblPos);

// The block I/O record a block counts in, by the type in its header:
// free-list and logical-file header blocks in the database record's own
// records; any other type needs a logical-file record (null without one).
// A B-tree block with neither a previous nor a next block is a root,
// whatever its type; other B-tree blocks are leaves or non-leaves by type;
// data-only and unknown types count as leaves. Sets the has-data flag of
// each record used.
AMBX_BLOCKIO_STATS *ambGetBlockIOStatPtr(AMBX_DB_STATS *pDbStats, AMBX_LFILE_STATS *pLFileStats,
                                         const TKBYTE *pucBlkHdr);

// Adds the twelve counters of pSrc to pDest.
void ambUpdateBlockIOStats(AMBX_BLOCKIO_STATS *pDest, const AMBX_BLOCKIO_STATS *pSrc);

// bFree: frees every record, name and array; otherwise zeroes every counter,
// keeping the names, the logical files' numbers and types, the arrays and
// their generations. Both clear the start and stop times, and a collecting
// block starts again now. Never fails.
void ambStatReset(AMBX_STATS *pStats, bool bFree);

// A deep copy of pSrc's fields and of its records that have data (arrays
// exactly as large as those records). pDest's earlier contents are not
// freed. On failure pDest is left freed (no records, collecting flag clear).
RCODE ambStatCopy(AMBX_STATS *pDest, const AMBX_STATS *pSrc);

// Merges a handle's block into the system's and resets it (names kept).
// Does nothing when the system is not collecting or the handle's block
// started before the system's collection did. A failure adds no counts to
// the system's block (it may leave empty records there, which copies skip)
// and leaves the handle's block as it was. Takes the statistics mutex.
RCODE ambStatUpdate(AMBX_STATS *pStats);

// Fields of a time stamp, finest first, for ambAdjustTime.
enum eAmbTimeField {
  AMB_TIME_HUNDREDTH = 0,
  AMB_TIME_SECOND,
  AMB_TIME_MINUTE,
  AMB_TIME_HOUR,
  AMB_TIME_DAY,
  AMB_TIME_MONTH,
  AMB_TIME_YEAR
};

// Moves one field of a valid stamp up by one, carrying through the coarser
// fields: hundredths at 100, seconds and minutes at 60, hours at 24, days
// beyond the month's length, months beyond 11.
void ambAdjustTime(F_TMSTAMP *pStamp, eAmbTimeField eField);

// The calendar time from pStart to pNow in milliseconds (hundredths count
// 10 each); 0 when pStart is not before pNow or either stamp holds a field
// out of range.
TKUINT64 ambElapsedMilli(const F_TMSTAMP *pStart, const F_TMSTAMP *pNow);

// Adds the time from pStartTime to the current local time stamp to
// *pui64ElapMilli (nothing when the start lies after now).
void ambAddElapTime(const F_TMSTAMP *pStartTime, TKUINT64 *pui64ElapMilli);

#endif // AMBROX_STORAGE_STATS_H
