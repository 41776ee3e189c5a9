// Engine status codes and the damaged-file test.
#include "ambrox/ambrosys.h"

#include <gtest/gtest.h>

namespace {

// One row of the table: a constant's spelling, the value the headers give it and the literal it
// has to keep. The spelling is there for the failure message, since two bare numbers would not say
// which row broke.
struct CodeCase {
  const char *pszName;
  RCODE rc;
  RCODE expected;
};

// The stringizing operator takes the argument as written, before macro expansion, so the symbolic
// name survives even if the constant is itself a macro. Writing the name once also keeps the label
// and the tested value from drifting apart.
#define CODE(name, value)                                                                          \
  { #name, name, value }

// Compares each listed constant with a literal rather than with another symbol, so renumbering one
// in the headers fails here. Only the codes in the table are pinned; a new constant needs a row of
// its own.
TEST(StatusCodes, ValuesAreFixed) {
  const CodeCase cases[] = {
      CODE(DB_ERR_CALLBACK_ABORT, 0xD100),
      CODE(DB_ERR_LOCK_NOT_OBTAINED, 0xD104),
      CODE(DB_ERR_BACKUP_ACTIVE, 0xD108),
      CODE(DB_ERR_BACKUP_SERIAL_MISMATCH, 0xD109),
      CODE(DB_ERR_RFL_DB_SERIAL_MISMATCH, 0xD10A),
      CODE(DB_ERR_RFL_FILE_NUMBER_MISMATCH, 0xD10B),
      CODE(DB_ERR_INCREMENTAL_OUT_OF_SEQUENCE, 0xD112),
      CODE(DB_ERR_BAD_TRANS_TYPE, 0xD114),
      CODE(DB_ERR_UNSUPPORTED_VERSION, 0xD115),
      CODE(DB_ERR_READ_TRANS_UPDATE, 0xD116),
      CODE(DB_ERR_ROLLBACK_LOG_INCOMPLETE, 0xD117),
      CODE(DB_ERR_RFL_SERIAL_MISMATCH, 0xD11B),
      CODE(DB_ERR_NEWER_VERSION, 0xD11C),
      CODE(DB_ERR_NO_TRANS_ACTIVE, 0xD120),
      CODE(DB_ERR_NOT_DB_FILE, 0xD121),
      CODE(DB_ERR_OLD_VIEW, 0xD122),
      CODE(DB_ERR_SHARED_LOCK_HELD, 0xD123),
      CODE(DB_ERR_TRANS_ACTIVE, 0xD124),
      CODE(DB_ERR_RFL_INCOMPLETE, 0xD128),
      CODE(DB_ERR_RFL_NOT_KEPT, 0xD129),
      CODE(DB_ERR_INCONSISTENT_BACKUP, 0xD12A),
      CODE(DB_ERR_BLOCK_CHECKSUM, 0xD12B),
      CODE(DB_ERR_ABORT_TRANS, 0xD12C),
      CODE(DB_ERR_NOT_RFL_FILE, 0xD12D),
      CODE(DB_ERR_BAD_RFL_PACKET, 0xD12E),
      CODE(DB_ERR_DATA_DIR_MISMATCH, 0xD12F),
      CODE(DB_ERR_MUST_CLOSE_DB, 0xD130),
      CODE(DB_ERR_HDR_CHECKSUM, 0xD132),
      CODE(DB_ERR_UPGRADE_REFUSED, 0xD134),
      CODE(DB_ERR_DATABASE_OPEN, 0xD13E),
      CODE(DB_ERR_DB_FULL, 0xD140),
      CODE(DB_ERR_RFL_DISK_FULL, 0xD143),
      CODE(DB_ERR_RFL_DEVICE_FAILED, 0xD144),
      CODE(DB_ERR_RFL_FILE_MISSING, 0xD16D),
      CODE(DB_ERR_INPUT_PENDING, 0xD186),
      CODE(DB_ERR_RFL_END, 0xD189),
      CODE(DB_ERR_ENCRYPTION_UNAVAILABLE, 0xD18F),
      CODE(DB_ERR_FILE_EXISTS, 0xD190),
      CODE(DB_ERR_BUFFER_OVERFLOW, 0xD191),
      CODE(DB_ERR_BAD_KEY_LENGTH, 0xD41A),
      CODE(DB_ERR_DB_NOT_ENCRYPTED, 0xD41B),
      CODE(DB_ERR_BAD_COLLECTION, 0xD103),
      CODE(DB_ERR_BAD_INDEX, 0xD107),
      CODE(DB_ERR_DOM_NOT_FOUND, 0xD204),
      CODE(DB_ERR_BAD_DIGIT, 0xD18C),
      CODE(DB_ERR_BAD_NUMBER_SOURCE, 0xD18D),
      CODE(DB_ERR_NUMBER_OVERFLOW, 0xD18E),
      // Dictionary and name table.
      CODE(DB_ERR_BAD_PREFIX, 0xD101),
      CODE(DB_ERR_ELEMENT_DELETE_REFUSED, 0xD10C),
      CODE(DB_ERR_BAD_ELEMENT_NUMBER, 0xD10F),
      CODE(DB_ERR_BAD_ATTRIBUTE_NUMBER, 0xD110),
      CODE(DB_ERR_BAD_ENCDEF_NUMBER, 0xD111),
      CODE(DB_ERR_COLLECTION_IN_USE, 0xD127),
      CODE(DB_ERR_NO_NAME_TABLE, 0xD133),
      CODE(DB_ERR_INDEX_OFFLINE, 0xD142),
      CODE(DB_ERR_ATTRIBUTE_DELETE_REFUSED, 0xD169),
      CODE(DB_ERR_COLLECTION_ENCRYPTED, 0xD17B),
      // Data vectors and index keys.
      CODE(DB_ERR_TYPE_NOT_INDEXABLE, 0xD10E),
      CODE(DB_ERR_BAD_DATA_TYPE, 0xD193),
      CODE(DB_ERR_KEY_OVERFLOW, 0xD195),
      // Node access and node edits.
      CODE(DB_ERR_NODE_DELETED, 0xD206),
      CODE(DB_ERR_NODE_LIST_FULL, 0xD16A),
      CODE(DB_ERR_ELEMENT_PURGED, 0xD13C),
      CODE(DB_ERR_ATTRIBUTE_PURGED, 0xD102),
      CODE(DB_ERR_DELETE_REFUSED, 0xD17C),
      CODE(DB_ERR_READ_ONLY, 0xD194),
      // Tree edits and navigation.
      CODE(DB_ERR_BAD_INSERT_LOCATION, 0xD201),
      CODE(DB_ERR_WRONG_DOCUMENT, 0xD202),
      CODE(DB_ERR_BAD_CHILD_TYPE, 0xD205),
      CODE(DB_ERR_DUPLICATE_CHILD_ELEMENT, 0xD207),
      CODE(DB_ERR_UNIQUE_CHILD_ORDER, 0xD188),
      CODE(DB_ERR_BAD_CHILD_SEARCH, 0xD18A),
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all wrong rows. The mask check
  // drops the low 16 bits: 0xD100 leaves 0, while 0x1D100 would leave 0x10000 and fail.
  for (const CodeCase &c : cases) {
    EXPECT_EQ(c.rc, c.expected) << c.pszName;
    // A status is the code in the low 16 bits, the rest 0.
    EXPECT_EQ(c.rc & ~static_cast<RCODE>(0xFFFF), 0) << c.pszName;
  }
}

// The inputs are raw numbers, so the classification is tested apart from the names. The 0xD codes
// used here are tied to their names by the table in ValuesAreFixed.
TEST(StatusCodes, FileCorruptCodes) {
  const RCODE corrupt[] = {0xC012, 0xC022, 0xD117, 0xD121, 0xD12B, 0xD132};
  for (RCODE rc : corrupt) {
    EXPECT_TRUE(F_DbSystem::errorIsFileCorrupt(rc)) << std::hex << rc;
  }
  // Closely related codes can fall on different sides: DB_ERR_NOT_DB_FILE (0xD121) counts as
  // corruption, DB_ERR_NOT_RFL_FILE (0xD12D) does not. Zero must come out false as well.
  const RCODE sound[] = {0,      0xD130, 0xC037, 0xC209, 0xC026, 0xD12E,
                         0xD122, 0xD100, 0xD41B, 0xD204, 0xC005, 0xD12D};
  for (RCODE rc : sound) {
    EXPECT_FALSE(F_DbSystem::errorIsFileCorrupt(rc)) << std::hex << rc;
  }
}

} // namespace
