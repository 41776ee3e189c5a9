// Storage-layer status codes used by the file set, header and block code.
//
// These stand in until the engine root's status header is merged; the names
// and values are the engine's own, so switching is one include line.
#ifndef AMBROX_STORAGE_AMB_STATUS_CODES_H
#define AMBROX_STORAGE_AMB_STATUS_CODES_H

#include "umbo/umbo.h"

inline constexpr RCODE DB_ERR_BAD_COLLECTION = 0xD103;
inline constexpr RCODE DB_ERR_BAD_INDEX = 0xD107;
inline constexpr RCODE DB_ERR_UNSUPPORTED_VERSION = 0xD115;
inline constexpr RCODE DB_ERR_NEWER_VERSION = 0xD11C;
inline constexpr RCODE DB_ERR_NOT_DB_FILE = 0xD121;
inline constexpr RCODE DB_ERR_OLD_VIEW = 0xD122;
inline constexpr RCODE DB_ERR_BLOCK_CHECKSUM = 0xD12B;
inline constexpr RCODE DB_ERR_HDR_CHECKSUM = 0xD132;
inline constexpr RCODE DB_ERR_DB_FULL = 0xD140;
inline constexpr RCODE DB_ERR_DB_NOT_ENCRYPTED = 0xD41B;

#endif // AMBROX_STORAGE_AMB_STATUS_CODES_H
