// AMBROX engine status codes. A status is the code in the low 16 bits of an
// RCODE, the rest 0. Codes from 0xC000 up to 0xC9FF are the toolkit's
// (TK_ERR_*, umbo/base/base.h) and pass up unchanged; the engine's own codes
// start at 0xD100: 0xD1xx the engine in general, 0xD2xx document nodes,
// 0xD3xx queries, 0xD4xx database keys.
//
// The values are fixed: they are logged as numbers and travel to the
// registry and its callers. Layers above storage add their codes here
// without renumbering any code below.
#ifndef AMBROX_AMBROX_STATUS_H
#define AMBROX_AMBROX_STATUS_H

#include "umbo/base/base.h"

// A caller's status or restore callback asked to stop.
inline constexpr RCODE DB_ERR_CALLBACK_ABORT = 0xD100;
// An undefined collection (for storage: a deleted logical file).
inline constexpr RCODE DB_ERR_BAD_COLLECTION = 0xD103;
// The database lock was not obtained: a background thread that was told to
// stop asked for it.
inline constexpr RCODE DB_ERR_LOCK_NOT_OBTAINED = 0xD104;
// An undefined index (for storage: a deleted logical file).
inline constexpr RCODE DB_ERR_BAD_INDEX = 0xD107;
// A backup is running: a second backup, a change of the log directory or of
// the keep-log-files flag is refused.
inline constexpr RCODE DB_ERR_BACKUP_ACTIVE = 0xD108;
// An incremental backup belongs to another database.
inline constexpr RCODE DB_ERR_BACKUP_SERIAL_MISMATCH = 0xD109;
// A roll-forward log file belongs to another database.
inline constexpr RCODE DB_ERR_RFL_DB_SERIAL_MISMATCH = 0xD10A;
// A log file's header holds another file number than its name.
inline constexpr RCODE DB_ERR_RFL_FILE_NUMBER_MISMATCH = 0xD10B;
// An undefined attribute number in the dictionary.
inline constexpr RCODE DB_ERR_BAD_ATTRIBUTE_NUMBER = 0xD110;
// An undefined encryption definition number.
inline constexpr RCODE DB_ERR_BAD_ENCDEF_NUMBER = 0xD111;
// An incremental backup is not the next one in sequence.
inline constexpr RCODE DB_ERR_INCREMENTAL_OUT_OF_SEQUENCE = 0xD112;
// A transaction type or flag that is not allowed, or a handle whose view is
// to be shared that is not in a read transaction.
inline constexpr RCODE DB_ERR_BAD_TRANS_TYPE = 0xD114;
// A database version below 512, or a backup whose signature or version is
// not recognised.
inline constexpr RCODE DB_ERR_UNSUPPORTED_VERSION = 0xD115;
// An update, or an operation that needs an update transaction, inside a read
// transaction.
inline constexpr RCODE DB_ERR_READ_TRANS_UPDATE = 0xD116;
// A before-image lies beyond the end of the rollback log or could not be
// read in full. Means a damaged file.
inline constexpr RCODE DB_ERR_ROLLBACK_LOG_INCOMPLETE = 0xD117;
// A log file's serial number is not the one expected.
inline constexpr RCODE DB_ERR_RFL_SERIAL_MISMATCH = 0xD11B;
// A database version above 512.
inline constexpr RCODE DB_ERR_NEWER_VERSION = 0xD11C;
// The operation needs a transaction and the handle has none.
inline constexpr RCODE DB_ERR_NO_TRANS_ACTIVE = 0xD120;
// Not a database control file (wrong signature or a header shorter than 512
// bytes). Means a damaged file.
inline constexpr RCODE DB_ERR_NOT_DB_FILE = 0xD121;
// A killed read transaction needed an older block version that is gone.
inline constexpr RCODE DB_ERR_OLD_VIEW = 0xD122;
// The handle holds the database lock shared, so an update or a size
// reduction is refused.
inline constexpr RCODE DB_ERR_SHARED_LOCK_HELD = 0xD123;
// Not allowed while the handle has a transaction.
inline constexpr RCODE DB_ERR_TRANS_ACTIVE = 0xD124;
// A result-set entry too short for its key components and document id.
inline constexpr RCODE DB_ERR_BAD_COLLATED_KEY = 0xD126;
// The roll-forward log ends before the position that recovery must reach.
inline constexpr RCODE DB_ERR_RFL_INCOMPLETE = 0xD128;
// A restore asked to replay log files that the database did not keep.
inline constexpr RCODE DB_ERR_RFL_NOT_KEPT = 0xD129;
// The backup stream does not agree with its header.
inline constexpr RCODE DB_ERR_INCONSISTENT_BACKUP = 0xD12A;
// A block's checksum does not match, or its bytes-available field is out of
// range. Means a damaged file.
inline constexpr RCODE DB_ERR_BLOCK_CHECKSUM = 0xD12B;
// An earlier failure in this transaction means it can only be aborted.
inline constexpr RCODE DB_ERR_ABORT_TRANS = 0xD12C;
// Not a roll-forward log file (signature, version or short header).
inline constexpr RCODE DB_ERR_NOT_RFL_FILE = 0xD12D;
// An invalid log packet (address, checksum, type, length, order, body, or a
// replay that cannot be applied).
inline constexpr RCODE DB_ERR_BAD_RFL_PACKET = 0xD12E;
// The database is open with another data directory.
inline constexpr RCODE DB_ERR_DATA_DIR_MISMATCH = 0xD12F;
// An earlier severe failure requires the database to be closed; the reason
// is logged.
inline constexpr RCODE DB_ERR_MUST_CLOSE_DB = 0xD130;
// A field of the database header is out of range, disagrees with another
// field, or names a log file or offset that is not there: the header's
// checksum holds, but the header is damaged (the damage line names the
// field). Means a damaged file.
inline constexpr RCODE DB_ERR_BAD_HDR_FIELD = 0xD131;
// The database header's checksum does not match (also in a backup's copy of
// it). Means a damaged file.
inline constexpr RCODE DB_ERR_HDR_CHECKSUM = 0xD132;
// The database version cannot be upgraded by this system.
inline constexpr RCODE DB_ERR_UPGRADE_REFUSED = 0xD134;
// The database is open in this process, so it cannot be restored, removed,
// renamed or be a copy's destination.
inline constexpr RCODE DB_ERR_DATABASE_OPEN = 0xD13E;
// A file-number limit (data file above 2047, rollback-log file above 4095)
// or a size limit of the logs is reached.
inline constexpr RCODE DB_ERR_DB_FULL = 0xD140;
// A roll-forward log write failed for lack of disk space.
inline constexpr RCODE DB_ERR_RFL_DISK_FULL = 0xD143;
// Updates are refused after a failed log write or a failed forced
// checkpoint, until a checkpoint succeeds.
inline constexpr RCODE DB_ERR_RFL_DEVICE_FAILED = 0xD144;
// The current log file is missing although the header says it holds data.
inline constexpr RCODE DB_ERR_RFL_FILE_MISSING = 0xD16D;
// A commit while a node of the database is in the middle of a streamed
// value.
inline constexpr RCODE DB_ERR_INPUT_PENDING = 0xD186;
// The end of the roll-forward log is reached; used inside replay and never
// returned to callers.
inline constexpr RCODE DB_ERR_RFL_END = 0xD189;
// Stored values read as numbers: a character that is not part of a number,
// or a value of a type that holds none.
inline constexpr RCODE DB_ERR_BAD_DIGIT = 0xD18C;
// No bytes given to a number decoder.
inline constexpr RCODE DB_ERR_BAD_NUMBER_SOURCE = 0xD18D;
// A negative number read into an unsigned result, or a negative magnitude
// beyond the signed result's range.
inline constexpr RCODE DB_ERR_NUMBER_OVERFLOW = 0xD18E;
// No cipher provider: every key and cipher operation fails.
inline constexpr RCODE DB_ERR_ENCRYPTION_UNAVAILABLE = 0xD18F;
// A database to be created already has a control file.
inline constexpr RCODE DB_ERR_FILE_EXISTS = 0xD190;
// The caller's buffer is too small.
inline constexpr RCODE DB_ERR_BUFFER_OVERFLOW = 0xD191;
// Query text ends inside a literal or a binary literal, or a binary literal
// is not written as one.
inline constexpr RCODE DB_ERR_BAD_BINARY_LITERAL = 0xD196;
// The database was opened read-only (IF_DbSystem::dbOpenReadOnly): an
// update transaction, a checkpoint or a header write is refused, and so is
// an open for writing while this process holds it read-only.
inline constexpr RCODE DB_ERR_OPENED_READ_ONLY = 0xD197;
// A read-only open found that the database needs recovery (its last writer
// did not close it): recovery writes, so the database was left as it is.
inline constexpr RCODE DB_ERR_NEEDS_RECOVERY = 0xD198;
// A missing document node.
inline constexpr RCODE DB_ERR_DOM_NOT_FOUND = 0xD204;
// A logged database key is longer than 256 bytes.
inline constexpr RCODE DB_ERR_BAD_KEY_LENGTH = 0xD41A;
// The database has no usable key (limited mode): encrypted blocks and
// encryption definitions are refused.
inline constexpr RCODE DB_ERR_DB_NOT_ENCRYPTED = 0xD41B;

// ---- Dictionary and name table ----
// An undefined prefix number (or 0).
inline constexpr RCODE DB_ERR_BAD_PREFIX = 0xD101;
// An element definition is still used by an index component.
inline constexpr RCODE DB_ERR_ELEMENT_DELETE_REFUSED = 0xD10C;
// An undefined element number (or 0).
inline constexpr RCODE DB_ERR_BAD_ELEMENT_NUMBER = 0xD10F;
// A collection is still indexed by an index definition.
inline constexpr RCODE DB_ERR_COLLECTION_IN_USE = 0xD127;
// The handle's dictionary (or the database's newest) has no name table.
inline constexpr RCODE DB_ERR_NO_NAME_TABLE = 0xD133;
// An index that is offline or suspended, or encrypted while the database
// has no key, asked for without the flag that accepts any state.
inline constexpr RCODE DB_ERR_INDEX_OFFLINE = 0xD142;
// A comparison asked for with an operator that is not a comparison (the
// result is then unknown).
inline constexpr RCODE DB_ERR_BAD_QUERY_OPERATOR = 0xD141;
// An attribute definition is still used by an index component.
inline constexpr RCODE DB_ERR_ATTRIBUTE_DELETE_REFUSED = 0xD169;
// An encrypted collection asked for while the database has no key.
inline constexpr RCODE DB_ERR_COLLECTION_ENCRYPTED = 0xD17B;

// ---- Definition documents and dictionary operations ----
// A definition document changes the data type of a defined element or
// attribute.
inline constexpr RCODE DB_ERR_DATA_TYPE_CHANGE_REFUSED = 0xD10D;
// A definition number is used by a second definition of the same kind.
inline constexpr RCODE DB_ERR_DUPLICATE_ELEMENT_NUMBER = 0xD113;
inline constexpr RCODE DB_ERR_DUPLICATE_ATTRIBUTE_NUMBER = 0xD135;
inline constexpr RCODE DB_ERR_DUPLICATE_COLLECTION_NUMBER = 0xD137;
// A definition name is used by a second definition of the same kind (and
// namespace), or by a reserved name.
inline constexpr RCODE DB_ERR_DUPLICATE_ELEMENT_NAME = 0xD138;
inline constexpr RCODE DB_ERR_DUPLICATE_ATTRIBUTE_NAME = 0xD139;
inline constexpr RCODE DB_ERR_DUPLICATE_COLLECTION_NAME = 0xD13B;
inline constexpr RCODE DB_ERR_DUPLICATE_PREFIX_NAME = 0xD175;
// A state change that is not allowed (only active <-> checking or purge).
inline constexpr RCODE DB_ERR_BAD_STATE_CHANGE = 0xD11A;
// The state of a reserved element or attribute cannot change.
inline constexpr RCODE DB_ERR_RESERVED_ELEMENT_STATE = 0xD11D;
inline constexpr RCODE DB_ERR_RESERVED_ATTRIBUTE_STATE = 0xD11E;
// The next-number counter of a kind has run past its largest number.
inline constexpr RCODE DB_ERR_NO_MORE_ELEMENT_NUMBERS = 0xD11F;
inline constexpr RCODE DB_ERR_NO_MORE_ATTRIBUTE_NUMBERS = 0xD15C;
inline constexpr RCODE DB_ERR_NO_MORE_INDEX_NUMBERS = 0xD167;
inline constexpr RCODE DB_ERR_NO_MORE_COLLECTION_NUMBERS = 0xD168;
inline constexpr RCODE DB_ERR_NO_MORE_PREFIX_NUMBERS = 0xD179;
inline constexpr RCODE DB_ERR_NO_MORE_ENCDEF_NUMBERS = 0xD17A;
// Words of a definition that are not in their word lists.
inline constexpr RCODE DB_ERR_BAD_DATA_TYPE_NAME = 0xD148;
inline constexpr RCODE DB_ERR_BAD_STATE_NAME = 0xD149;
inline constexpr RCODE DB_ERR_BAD_UNIQUE_SUBELEMENTS = 0xD180;
// An element with unique child elements must have no data.
inline constexpr RCODE DB_ERR_UNIQUE_SUBELEMENTS_WITH_DATA = 0xD181;
// Namespace declarations: not an element name, text only, and never in a
// namespace.
inline constexpr RCODE DB_ERR_XMLNS_ON_ELEMENT = 0xD14A;
inline constexpr RCODE DB_ERR_XMLNS_NOT_TEXT = 0xD178;
inline constexpr RCODE DB_ERR_XMLNS_WITH_NAMESPACE = 0xD176;
// An attribute named "/".
inline constexpr RCODE DB_ERR_ILLEGAL_NAME = 0xD14B;
// A definition number outside its kind's range.
inline constexpr RCODE DB_ERR_ILLEGAL_ELEMENT_NUMBER = 0xD14E;
inline constexpr RCODE DB_ERR_ILLEGAL_ATTRIBUTE_NUMBER = 0xD14F;
inline constexpr RCODE DB_ERR_ILLEGAL_COLLECTION_NUMBER = 0xD150;
inline constexpr RCODE DB_ERR_ILLEGAL_ENCDEF_NUMBER = 0xD152;
inline constexpr RCODE DB_ERR_ILLEGAL_PREFIX_NUMBER = 0xD170;
// Required attributes of a definition that are missing.
inline constexpr RCODE DB_ERR_ELEMENT_NAME_MISSING = 0xD15D;
inline constexpr RCODE DB_ERR_ATTRIBUTE_NAME_MISSING = 0xD15E;
inline constexpr RCODE DB_ERR_ELEMENT_NUMBER_MISSING = 0xD15F;
inline constexpr RCODE DB_ERR_ATTRIBUTE_NUMBER_MISSING = 0xD160;
inline constexpr RCODE DB_ERR_COLLECTION_NAME_MISSING = 0xD163;
inline constexpr RCODE DB_ERR_COLLECTION_NUMBER_MISSING = 0xD164;
inline constexpr RCODE DB_ERR_ENCDEF_NAME_MISSING = 0xD165;
inline constexpr RCODE DB_ERR_ENCDEF_NUMBER_MISSING = 0xD166;
inline constexpr RCODE DB_ERR_PREFIX_NAME_MISSING = 0xD171;
inline constexpr RCODE DB_ERR_PREFIX_NUMBER_MISSING = 0xD172;
// Encryption definitions: no algorithm, an unknown one, a bad key size.
inline constexpr RCODE DB_ERR_ENCDEF_NO_ALGORITHM = 0xD145;
inline constexpr RCODE DB_ERR_BAD_ENCDEF_ALGORITHM = 0xD146;
inline constexpr RCODE DB_ERR_BAD_ENCDEF_KEY_SIZE = 0xD147;

// ---- Data vectors and index keys ----
// A value of a type that no index key holds (no data, or an unknown type).
inline constexpr RCODE DB_ERR_TYPE_NOT_INDEXABLE = 0xD10E;
// A data-vector value of a type the call cannot read or the index component
// cannot index.
inline constexpr RCODE DB_ERR_BAD_DATA_TYPE = 0xD193;
// No room at all is left for a component of an index key.
inline constexpr RCODE DB_ERR_KEY_OVERFLOW = 0xD195;

// ---- Node access and node edits ----
// The handle's node no longer exists in the version its transaction sees.
inline constexpr RCODE DB_ERR_NODE_DELETED = 0xD206;
// A 256th document of the dictionary collection changed in one update
// transaction.
inline constexpr RCODE DB_ERR_NODE_LIST_FULL = 0xD16A;
// A node of a purged element definition, or an attribute of a purged
// attribute definition, cannot be made.
inline constexpr RCODE DB_ERR_ELEMENT_PURGED = 0xD13C;
inline constexpr RCODE DB_ERR_ATTRIBUTE_PURGED = 0xD102;
// A read-only or undeletable attribute cannot be deleted.
inline constexpr RCODE DB_ERR_DELETE_REFUSED = 0xD17C;
// The database check committed an index repair: the walk of the index
// goes on in a fresh view (never returned by the check).
inline constexpr RCODE DB_ERR_BROKEN_NODE_LINK = 0xD17D;
// The value or prefix of a read-only node or attribute cannot be set.
inline constexpr RCODE DB_ERR_READ_ONLY = 0xD194;

// ---- Tree edits and navigation ----
// A node cannot go there: a sibling place of a node without parent, a
// second element under a document, a node moved before itself or under
// itself.
inline constexpr RCODE DB_ERR_BAD_INSERT_LOCATION = 0xD201;
// A node moved under a node of another document.
inline constexpr RCODE DB_ERR_WRONG_DOCUMENT = 0xD202;
// The parent takes no child of that type.
inline constexpr RCODE DB_ERR_BAD_CHILD_TYPE = 0xD205;
// An element with unique child elements already has a child of that name.
inline constexpr RCODE DB_ERR_DUPLICATE_CHILD_ELEMENT = 0xD207;
// A node made before an element with unique child elements cannot become
// its child.
inline constexpr RCODE DB_ERR_UNIQUE_CHILD_ORDER = 0xD188;
// Child searches by name order need an element with unique child elements.
inline constexpr RCODE DB_ERR_BAD_CHILD_SEARCH = 0xD18A;

// ---- XML import and export ----
// Malformed XML text; the import's statistics record tells the kind, line
// and column.
inline constexpr RCODE DB_ERR_XML_SYNTAX = 0xD192;
// An element or attribute name the dictionary does not define, and that
// the import may not define (in the engine's reserved namespace).
inline constexpr RCODE DB_ERR_UNDEFINED_ELEMENT_NAME = 0xD173;
inline constexpr RCODE DB_ERR_UNDEFINED_ATTRIBUTE_NAME = 0xD174;
// An attribute marked as a namespace declaration whose name is neither
// "xmlns" nor "xmlns:" followed by a prefix.
inline constexpr RCODE DB_ERR_BAD_NAMESPACE_DECL = 0xD177;

// ---- Index definitions ----
// The root component "/" of an index named as a data component.
inline constexpr RCODE DB_ERR_ROOT_COMPONENT_IS_DATA = 0xD105;
// The root component "/" of an index not indexed on presence.
inline constexpr RCODE DB_ERR_ROOT_COMPONENT_NOT_PRESENCE = 0xD106;
// An index without a key component, or an attribute component with sub-components.
inline constexpr RCODE DB_ERR_BAD_INDEX_DEFINITION = 0xD118;
// An "IndexOn" word that is none of the five.
inline constexpr RCODE DB_ERR_BAD_INDEX_ON = 0xD119;
// A second index definition with the same number.
inline constexpr RCODE DB_ERR_DUPLICATE_INDEX_NUMBER = 0xD136;
// A second index definition with the same name.
inline constexpr RCODE DB_ERR_DUPLICATE_INDEX_NAME = 0xD13A;
// An index number outside 1..65500.
inline constexpr RCODE DB_ERR_ILLEGAL_INDEX_NUMBER = 0xD151;
// "CollectionNumber" and "CollectionName" name different collections.
inline constexpr RCODE DB_ERR_COLLECTION_NAME_MISMATCH = 0xD153;
// A component's name and number name different elements.
inline constexpr RCODE DB_ERR_ELEMENT_NAME_MISMATCH = 0xD154;
// A component's name and number name different attributes.
inline constexpr RCODE DB_ERR_ATTRIBUTE_NAME_MISMATCH = 0xD155;
// A "CompareRules" word the engine does not know.
inline constexpr RCODE DB_ERR_BAD_COMPARE_RULE = 0xD156;
// Two components with the same key component number.
inline constexpr RCODE DB_ERR_DUPLICATE_KEY_COMPONENT = 0xD157;
// Two components with the same data component number.
inline constexpr RCODE DB_ERR_DUPLICATE_DATA_COMPONENT = 0xD158;
// Key component numbers that do not run 1, 2, 3 ...
inline constexpr RCODE DB_ERR_KEY_COMPONENT_GAP = 0xD159;
// Data component numbers that do not run 1, 2, 3 ...
inline constexpr RCODE DB_ERR_DATA_COMPONENT_GAP = 0xD15A;
// An "IndexOptions" word other than "abspos".
inline constexpr RCODE DB_ERR_BAD_INDEX_OPTION = 0xD15B;
// An index definition without a name.
inline constexpr RCODE DB_ERR_INDEX_NAME_MISSING = 0xD161;
// An index definition without a number.
inline constexpr RCODE DB_ERR_INDEX_NUMBER_MISSING = 0xD162;
// The root component "/" below another component or after a sibling.
inline constexpr RCODE DB_ERR_ROOT_COMPONENT_SHAPE = 0xD16B;
// Two sibling components of the same element or attribute.
inline constexpr RCODE DB_ERR_DUPLICATE_SIBLING_COMPONENT = 0xD16C;
// A "KeyComponent" of 0.
inline constexpr RCODE DB_ERR_ZERO_KEY_COMPONENT = 0xD16E;
// A "DataComponent" of 0.
inline constexpr RCODE DB_ERR_ZERO_DATA_COMPONENT = 0xD16F;
// A "Required" word that is neither a yes nor a no word.
inline constexpr RCODE DB_ERR_BAD_REQUIRED_VALUE = 0xD17E;
// A context component (neither key nor data) without sub-components.
inline constexpr RCODE DB_ERR_NO_KEY_COMPONENT = 0xD17F;
// "Required", "Limit", "IndexOn" or "CompareRules" on a component that is no key component.
inline constexpr RCODE DB_ERR_REQUIRED_ON_NON_KEY = 0xD182;
inline constexpr RCODE DB_ERR_LIMIT_ON_NON_KEY = 0xD183;
inline constexpr RCODE DB_ERR_INDEX_ON_NON_KEY = 0xD184;
inline constexpr RCODE DB_ERR_COMPARE_RULES_ON_NON_KEY = 0xD185;

// ---- Queries ----
// A query call's time limit elapsed.
inline constexpr RCODE DB_ERR_TIMEOUT = 0xD18B;
// Building: an item where the expression cannot take it.
inline constexpr RCODE DB_ERR_Q_UNMATCHED_RPAREN = 0xD301;
inline constexpr RCODE DB_ERR_Q_UNEXPECTED_LPAREN = 0xD302;
inline constexpr RCODE DB_ERR_Q_UNEXPECTED_RPAREN = 0xD303;
inline constexpr RCODE DB_ERR_Q_EXPECTING_OPERAND = 0xD304;
inline constexpr RCODE DB_ERR_Q_UNEXPECTED_FUNCTION = 0xD305;
inline constexpr RCODE DB_ERR_Q_UNEXPECTED_COMMA = 0xD306;
inline constexpr RCODE DB_ERR_Q_EXPECTING_LPAREN = 0xD307;
inline constexpr RCODE DB_ERR_Q_UNEXPECTED_VALUE = 0xD308;
inline constexpr RCODE DB_ERR_Q_BAD_ARG_COUNT = 0xD309;
inline constexpr RCODE DB_ERR_Q_UNEXPECTED_XPATH = 0xD30A;
inline constexpr RCODE DB_ERR_Q_UNEXPECTED_LBRACKET = 0xD30B;
inline constexpr RCODE DB_ERR_Q_UNEXPECTED_RBRACKET = 0xD30C;
// An operator or value under an operator that cannot take it.
inline constexpr RCODE DB_ERR_Q_BAD_PREDICATE = 0xD30D;
// A setting changed, or a plan asked for, after the query was planned.
inline constexpr RCODE DB_ERR_Q_ALREADY_OPTIMIZED = 0xD30E;
// A query planned on one database run with a handle of another.
inline constexpr RCODE DB_ERR_Q_OTHER_DATABASE = 0xD30F;
inline constexpr RCODE DB_ERR_Q_BAD_OPERATOR = 0xD310;
inline constexpr RCODE DB_ERR_Q_BAD_COMPARE_FLAGS = 0xD311;
// The expression is unfinished (open level or parenthesis, or it ends in an
// operator).
inline constexpr RCODE DB_ERR_Q_INCOMPLETE_EXPR = 0xD312;
// No current result to step from.
inline constexpr RCODE DB_ERR_Q_NOT_POSITIONED = 0xD313;
// A meta-data step compared with a constant that is not a number (refused
// when the query is gathered).
inline constexpr RCODE DB_ERR_Q_NOT_NODE_ID = 0xD314;
inline constexpr RCODE DB_ERR_Q_BAD_META_TYPE = 0xD315;
inline constexpr RCODE DB_ERR_Q_PREDICATE_TWICE = 0xD316;
inline constexpr RCODE DB_ERR_Q_BAD_POSITION = 0xD317;
inline constexpr RCODE DB_ERR_Q_BAD_FUNCTION_PREDICATE = 0xD318;
inline constexpr RCODE DB_ERR_Q_UNEXPECTED_TOKEN = 0xD319;
// Sort keys and positioning.
inline constexpr RCODE DB_ERR_Q_SORT_KEYS_LOCKED = 0xD31A;
inline constexpr RCODE DB_ERR_Q_TOO_MANY_SORT_KEYS = 0xD31B;
inline constexpr RCODE DB_ERR_Q_DUPLICATE_SORT_KEY = 0xD31C;
inline constexpr RCODE DB_ERR_Q_SORT_KEY_GAP = 0xD31D;
inline constexpr RCODE DB_ERR_Q_SORT_KEY_MISSING = 0xD31E;
inline constexpr RCODE DB_ERR_Q_SORT_UNDER_ATTRIBUTE = 0xD31F;
inline constexpr RCODE DB_ERR_Q_SORT_UNDEFINED_ELEMENT = 0xD320;
inline constexpr RCODE DB_ERR_Q_SORT_UNDEFINED_ATTRIBUTE = 0xD321;
inline constexpr RCODE DB_ERR_Q_POSITIONING_DISABLED = 0xD322;
inline constexpr RCODE DB_ERR_Q_POSITION_BEYOND_END = 0xD323;

#endif // AMBROX_AMBROX_STATUS_H
