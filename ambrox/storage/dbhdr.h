// The database header: 512 bytes at offset 0 of the control file.
//
// Multi-byte fields are little-endian when byte 8 (ui8ByteOrder) is 1 and in
// the opposite order otherwise; readers convert a header of the other order
// in place. The checksum at 252 is the toolkit's fast checksum over all 512
// bytes as stored, with the checksum bytes counted as zero.
//
// Everything here works on caller-owned memory and keeps no state: any
// thread may call it.
#ifndef AMBROX_STORAGE_DBHDR_H
#define AMBROX_STORAGE_DBHDR_H

#include <stddef.h>

#include "ambrox/ambrox.h"
#include "ambrox/ambrox_status.h"
#include "umbo/umbo.h"

inline constexpr TKUINT AMB_DB_HDR_SIZE = 512;
inline constexpr TKUINT AMB_DB_VERSION = 512;
inline constexpr TKUINT AMB_SERIAL_NUM_SIZE = 16;
inline constexpr TKUINT AMB_MAX_DB_KEY_LEN = 256;
inline constexpr TKUINT AMB_MIN_BLOCK_SIZE = 4096;
inline constexpr TKUINT AMB_MAX_BLOCK_SIZE = 8192;
// The largest offset a block address can carry.
inline constexpr TKUINT32 AMB_MAX_FILE_OFFSET = 0xFFFFF000;
inline constexpr TKUINT32 AMB_DEFAULT_MIN_RFL_SIZE = 0x6400000;
inline constexpr TKUINT32 AMB_DEFAULT_MAX_RFL_SIZE = 0xFFFC0000;
inline constexpr TKUINT32 AMB_LOWEST_MAX_RFL_SIZE = 0xFE00;
#define AMB_DB_SIGNATURE "AMBRODB"

#pragma pack(push, 1)
struct AMBX_DB_HDR {
  char szSignature[8];                 // 0
  TKBYTE ui8ByteOrder;                 // 8
  TKBYTE ui8DefaultLanguage;           // 9
  TKUINT16 ui16BlockSize;              // 10
  TKUINT32 ui32DbVersion;              // 12
  TKBYTE ui8BlkChkSummingEnabled;      // 16
  TKBYTE ui8RflKeepFiles;              // 17
  TKBYTE ui8RflAutoTurnOffKeep;        // 18
  TKBYTE ui8RflKeepAbortedTrans;       // 19
  TKUINT32 ui32RflCurrFileNum;         // 20
  TKUINT64 ui64LastRflCommitID;        // 24
  TKUINT32 ui32RflLastFileNumDeleted;  // 32
  TKUINT32 ui32RflLastTransOffset;     // 36
  TKUINT32 ui32RflLastCPFileNum;       // 40
  TKUINT32 ui32RflLastCPOffset;        // 44
  TKUINT64 ui64RflLastCPTransID;       // 48
  TKUINT32 ui32RflMinFileSize;         // 56
  TKUINT32 ui32RflMaxFileSize;         // 60
  TKUINT64 ui64CurrTransID;            // 64
  TKUINT64 ui64TransCommitCnt;         // 72
  TKUINT32 ui32RblEOF;                 // 80
  TKUINT32 ui32RblFirstCPBlkAddr;      // 84
  TKUINT32 ui32FirstAvailBlkAddr;      // 88
  TKUINT32 ui32FirstLFBlkAddr;         // 92
  TKUINT32 ui32LogicalEOF;             // 96
  TKUINT32 ui32MaxFileSize;            // 100
  TKUINT64 ui64LastBackupTransID;      // 104
  TKUINT32 ui32IncBackupSeqNum;        // 112
  TKUINT32 ui32BlksChangedSinceBackup; // 116
  TKBYTE ucDbSerialNum[16];            // 120
  TKBYTE ucLastTransRflSerialNum[16];  // 136
  TKBYTE ucNextRflSerialNum[16];       // 152
  TKBYTE ucIncBackupSerialNum[16];     // 168
  TKUINT32 ui32DbKeyLen;               // 184
  TKBYTE ucReserved[64];               // 188
  TKUINT32 ui32HdrCRC;                 // 252
  TKBYTE DbKey[256];                   // 256
};
#pragma pack(pop)
static_assert(sizeof(AMBX_DB_HDR) == 512, "the header is 512 bytes");
static_assert(offsetof(AMBX_DB_HDR, ui32HdrCRC) == 252, "checksum at 252");
static_assert(offsetof(AMBX_DB_HDR, ui32DbKeyLen) == 184, "key length at 184");

// The log-end mark, in the first bytes of the reserved area (offset 188):
// "RFLX" and, little-endian, the id of the last transaction logged before
// the recorded log end (offset 36). Set, it tells recovery that commits may
// follow that end in the same log file without the header naming them
// (each carries its own check, see rfl.h), so recovery reads on past the
// recorded end. Clear (zero, as every header of earlier releases has it),
// the recorded end is where the committed log ends. Readers that do not
// know the mark ignore it: the reserved area only counts in the checksum.
inline constexpr TKUINT AMB_HDR_LOG_MARK_SIZE = 12;
#define AMB_HDR_LOG_MARK_MAGIC "RFLX"
// Whether the header's mark is set; the transaction id it carries goes to
// *pui64LastTransId (may be null; 0 when clear).
bool ambHdrLogMarkIsSet(const AMBX_DB_HDR *pDbHdr, TKUINT64 *pui64LastTransId);
// Sets the mark with the id, or clears it (bSet false).
void ambHdrSetLogMark(AMBX_DB_HDR *pDbHdr, bool bSet, TKUINT64 ui64LastTransId);

// What a create call may choose; 0 means the default.
struct AMBX_CREATE_OPTS {
  TKUINT uiBlockSize;
  TKUINT uiVersionNum; // not used: a new header is always version 512
  TKUINT uiMinRflFileSize;
  TKUINT uiMaxRflFileSize;
  TKUINT bKeepRflFiles;
  TKUINT bLogAbortedTransToRfl;
  TKUINT uiDefaultLanguage;
};

// 4096 for a request of at most 4096, else 8192.
TKUINT ambAdjustBlkSize(TKUINT uiBlockSize);

// The largest database file size of this system (the toolkit's, within what
// a block address can carry).
TKUINT32 ambSysMaxFileSize(void);

// Fills a new header. With bFull the header is zeroed and every field set
// (serial numbers made new); without it only the signature, byte order,
// language, block size, version, byte 16, the flags at 17 and 19, the
// roll-forward log limits and the first logical-file block. A temporary
// database gets no logical-file block and a logical EOF of 1. Returns the
// adjusted block size, or with bFull the maximum file size.
TKUINT ambInitDbHdr(const AMBX_CREATE_OPTS *pCreateOpts, bool bFull, bool bTempDb,
                    AMBX_DB_HDR *pDbHdr);

// Reverses the bytes of one field in place.
void convert16(TKUINT16 *pui16);
void convert32(TKUINT32 *pui32);
void convert64(TKUINT64 *pui64);

// Converts a header of the other byte order in place (the key length at 184
// is left alone) and sets byte 8 to 1.
void convertDbHdr(AMBX_DB_HDR *pDbHdr);

// The header checksum of 512 stored bytes (checksum bytes counted as zero).
TKUINT32 ambCalcDbHdrChecksum(const AMBX_DB_HDR *pDbHdr);

// Which field of a header is damaged, in words, for the damage line: "the
// last checkpoint's log file (offset 40) 7 is after the current log file
// (offset 20) 3".
struct AMB_HDR_FINDING {
  char szField[224];
};

// Reads the header at offset 0 of an open control file and verifies it,
// converting it to this system's order whenever enough was read to look at.
// Returns, in this order of tests:
//   the read's own failure (counted in pStats's ui64HdrReadErrors when
//     pStats is given);
//   TK_ERR_FILE_EOF: the file is shorter than 512 bytes;
//   DB_ERR_NOT_DB_FILE: fewer bytes came back, or a wrong signature;
//   DB_ERR_UNSUPPORTED_VERSION / DB_ERR_NEWER_VERSION: version below / above
//     512;
//   DB_ERR_HDR_CHECKSUM: the stored checksum does not match;
//   DB_ERR_BAD_HDR_FIELD: a field that open, recovery or the address
//     arithmetic relies on is out of range or disagrees with another (a
//     checksum is easy to match by chance, and damage that restamps it is
//     still damage): the block size (4096 or 8192); the maximum file size
//     (not 0, a multiple of the block size, at most 0xFFFFF000); the
//     current log file (not 0); the log end (0, or 512 up to the log's
//     largest offset); the last checkpoint's log file (1 up to the current
//     one) and offset (512 up to the log end when in the current file);
//     the last log file deleted (before the checkpoint's); the checkpoint's
//     transaction (not after the last committed one); the rollback log's
//     end and first image (rollback-log addresses, the first not past the
//     end); the logical end of file (a data-file address); the free list
//     head and the first logical-file block (data blocks below the logical
//     end). *pFinding (may be null) then names the field and its value.
// The computed checksum goes to *pui32CalcCRC when that is not null.
RCODE ambReadAndVerifyHdrInfo(AMBX_DB_STATS *pStats, IF_FileHdl *pCFileHdl, AMBX_DB_HDR *pDbHdr,
                              TKUINT32 *pui32CalcCRC, AMB_HDR_FINDING *pFinding = nullptr);

// The checks above over 512 bytes already in memory (converted in place):
// every status from DB_ERR_NOT_DB_FILE on, in the same order.
RCODE ambVerifyHdrImage(AMBX_DB_HDR *pDbHdr, TKUINT32 *pui32CalcCRC,
                        AMB_HDR_FINDING *pFinding = nullptr);

// The field checks alone (DB_ERR_BAD_HDR_FIELD) over a header in this
// system's order, such as a backup's copy already checked for its checksum.
RCODE ambCheckHdrFields(const AMBX_DB_HDR *pDbHdr, AMB_HDR_FINDING *pFinding);

// Gets file 0 from the super file handle, reads and verifies its header and
// gives the handle back.
RCODE ambGetHdrInfo(F_SuperFileHdl *pSFileHdl, AMBX_DB_HDR *pDbHdr, TKUINT32 *pui32CalcCRC);

#endif // AMBROX_STORAGE_DBHDR_H
