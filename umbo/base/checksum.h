// Checksums: CRC-32 (hash buckets), the block checksum (byte sum and byte
// XOR, guarding database blocks and headers) and the packet checksum (byte
// XOR, never 0, guarding log packets). All results are fixed bit for bit:
// they are part of stored data.
//
// Threading: the CRC table is built and freed by start-up and shutdown;
// between them every function may be called from any thread.
#ifndef UMBO_BASE_CHECKSUM_H
#define UMBO_BASE_CHECKSUM_H

#include "umbo/base/base.h"

// 256 entries of the reflected CRC-32 with polynomial 0xEDB88320; null until
// f_initCRCTable.
extern TKUINT32 *gv_pui32CRCTbl;
// Set by f_initFastCheckSum: the checksums use the word-at-a-time routine.
extern bool gv_bCanUseFastCheckSum;

// Builds the CRC table (TK_ERR_MEM). Called by start-up; a second call
// keeps the existing table.
RCODE f_initCRCTable();
// Frees the CRC table; safe when there is none.
void f_freeCRCTable();
// For each byte: crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF], starting
// from *pui32CRC. No initial or final inversion: the caller chooses the
// start. Requires the table.
void f_updateCRC(const void *pvBuffer, TKUINT uiLength, TKUINT32 *pui32CRC);

// Whether the word-at-a-time checksum routine can be used; always true.
bool umboFastChecksumAvailable();
// Sets gv_bCanUseFastCheckSum from umboFastChecksumAvailable().
void f_initFastCheckSum();

// The block checksum: sum = (starting sum + every byte) mod 256 and
// XOR = starting XOR ^ every byte; a null pointer starts from 0, a non-null
// one is read and then given the new value, so a buffer can be checksummed
// in pieces. Returns (sum << 16) + XOR.
TKUINT32 f_calcFastChecksum(const void *pvData, TKUINT uiLength, TKUINT *puiSum, TKUINT *puiXOR);
// The XOR of all bytes; 0 is returned as 1.
TKBYTE f_calcPacketChecksum(const void *pvData, TKUINT uiLength);

#endif // UMBO_BASE_CHECKSUM_H
