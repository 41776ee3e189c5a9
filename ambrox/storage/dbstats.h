// Counting into the statistics records of ambrox.h, which stats.h finds,
// merges and resets. A null database record means statistics are off, and
// every helper here then returns at once, so a counting site costs one test.
//
// Threading: a handle's records belong to its thread, the checkpoint
// thread's to it; completion callbacks that count for another thread do so
// under the mutex the rollback-log state names.
#ifndef AMBROX_STORAGE_DBSTATS_H
#define AMBROX_STORAGE_DBSTATS_H

#include "ambrox/ambrox.h"

class F_Database;
struct LFILE;

// The entry of pDatabase in a private statistics block (a handle's, the
// checkpoint thread's) when the system collects statistics: the block is
// started when it is not collecting yet, and reset (keeping its names) when
// it started before the system's collection; then the entry is found or
// added. Null when the system does not collect, or when the entry cannot be
// had. Takes the statistics mutex to read the system's state.
AMBX_DB_STATS *ambBindStats(AMBX_STATS *pStats, F_Database *pDatabase);

// The block I/O record a block image counts in: its logical file's record
// (pLFileStats, or found by the B-tree header's number and index flag when
// that is null) and the category its header gives; the database record's
// for logical-file header and free blocks. Null when pDbStats is null or no
// record fits (a data-only block without its logical file).
AMBX_BLOCKIO_STATS *ambBlockIOStats(AMBX_DB_STATS *pDbStats, AMBX_LFILE_STATS *pLFileStats,
                                    const TKBYTE *pucBlk);

// One transfer of ui64Bytes that started at ui32Start (AMB_GET_TIMER).
inline void ambCountTransfer(AMBX_DB_STATS *pDbStats, TKUINT64 *pui64Count, TKUINT64 *pui64Bytes,
                             TKUINT64 *pui64Milli, TKUINT64 ui64Bytes, TKUINT32 ui32Start) {
  pDbStats->bHaveStats = 1;
  (*pui64Count)++;
  *pui64Bytes += ui64Bytes;
  *pui64Milli += AMB_ELAPSED_TIME(AMB_GET_TIMER(), ui32Start);
}

#endif // AMBROX_STORAGE_DBSTATS_H
