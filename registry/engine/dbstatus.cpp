// Database statuses in words (dbstatus.h).
#include "dbstatus.h"

#include <cstdio>
#include <sys/stat.h>

namespace regengine {
namespace {

// Turns database status codes and XML syntax error kinds into English and composes the one-line
// message for a failed open. DbOpenFailureText builds on the others: it starts from the status
// text, asks DbStatusMeansDamage how serious the status is, then appends advice that depends on
// who reports and on whether the control file exists. The tables are constant and the functions
// keep no state between calls, so they can be called in any order. The damage set is written out
// apart from the table's wording, so a new status may need an entry in both.
struct StatusWords {
  // The search key: the first row with an equal status wins, so a second row for the same status
  // would never be reached.
  RCODE rc;
  // The constant's spelling as text. Nothing ties it to rc, so a renamed constant needs its string
  // changed by hand.
  const char *name;
  // Printed in parentheses after the name, so it reads as a phrase without a capital or a full
  // stop.
  const char *meaning;
};

// The statuses the registry's whole-database work meets: opening,
// creating, importing, exporting and checking a database.
const StatusWords kStatusWords[] = {
    {TK_ERR_EOF, "TK_ERR_EOF", "the input ended early"},
    {TK_ERR_FAILURE, "TK_ERR_FAILURE", "general failure"},
    {TK_ERR_NOT_FOUND, "TK_ERR_NOT_FOUND", "an entry was not found"},
    {TK_ERR_BTREE_ERROR, "TK_ERR_BTREE_ERROR",
     "a B-tree block is inconsistent: the database is damaged"},
    {TK_ERR_BUFFER_OVERFLOW, "TK_ERR_BUFFER_OVERFLOW", "a text is longer than the engine takes"},
    {TK_ERR_BAD_CHAR, "TK_ERR_BAD_CHAR", "a character cannot be converted"},
    {TK_ERR_NUM_OVERFLOW, "TK_ERR_NUM_OVERFLOW", "a number does not fit its type"},
    {TK_ERR_DATA_ERROR, "TK_ERR_DATA_ERROR",
     "stored data is inconsistent: the database is damaged"},
    {TK_ERR_ILLEGAL_OP, "TK_ERR_ILLEGAL_OP", "not allowed in this state"},
    {TK_ERR_MEM, "TK_ERR_MEM", "out of memory"},
    {TK_ERR_UNSUPPORTED, "TK_ERR_UNSUPPORTED", "not supported (in a file: an unknown entity)"},
    {TK_ERR_INVALID_PARM, "TK_ERR_INVALID_PARM", "an invalid argument"},
    {TK_ERR_ACCESS_DENIED, "TK_ERR_ACCESS_DENIED",
     "access denied, or the file is in use by another process"},
    {TK_ERR_DISK_FULL, "TK_ERR_DISK_FULL", "a write came out short: the disk may be full"},
    {TK_ERR_FILE_EOF, "TK_ERR_FILE_EOF", "a file is shorter than it should be"},
    {TK_ERR_NOT_A_DIR, "TK_ERR_NOT_A_DIR", "a part of the path is not a folder"},
    {TK_ERR_PATH_NOT_FOUND, "TK_ERR_PATH_NOT_FOUND", "a file or folder does not exist"},
    {TK_ERR_PATH_TOO_LONG, "TK_ERR_PATH_TOO_LONG",
     "a path of the database's files would be longer than 255 bytes"},
    {TK_ERR_DELETE_FAILED, "TK_ERR_DELETE_FAILED", "a file could not be deleted"},
    {TK_ERR_LOCK_FAILED, "TK_ERR_LOCK_FAILED", "a file could not be locked"},
    {TK_ERR_CREATE_FAILED, "TK_ERR_CREATE_FAILED", "a file could not be created"},
    {TK_ERR_RENAME_FAILED, "TK_ERR_RENAME_FAILED", "a file could not be renamed"},
    {TK_ERR_FLUSH_FAILED, "TK_ERR_FLUSH_FAILED", "a file could not be flushed to disk"},
    {TK_ERR_INVALID_PATH, "TK_ERR_INVALID_PATH", "an invalid path"},
    {TK_ERR_OPEN_FAILED, "TK_ERR_OPEN_FAILED", "a file could not be opened"},
    {TK_ERR_MKDIR_FAILED, "TK_ERR_MKDIR_FAILED", "a folder could not be made"},
    {TK_ERR_READ_FAILED, "TK_ERR_READ_FAILED", "a file could not be read"},
    {TK_ERR_WRITE_FAILED, "TK_ERR_WRITE_FAILED", "a file could not be written"},
    {TK_ERR_BAD_UTF8, "TK_ERR_BAD_UTF8",
     "bytes that are not UTF-8 the engine reads (it takes sequences of one to three bytes)"},
    {TK_ERR_LOCK_TIMEOUT, "TK_ERR_LOCK_TIMEOUT", "a lock was not obtained in time"},
    {DB_ERR_CALLBACK_ABORT, "DB_ERR_CALLBACK_ABORT", "stopped by the caller"},
    {DB_ERR_UNSUPPORTED_VERSION, "DB_ERR_UNSUPPORTED_VERSION",
     "the database's version is not supported"},
    {DB_ERR_NEWER_VERSION, "DB_ERR_NEWER_VERSION",
     "the database was made by a newer version of the engine"},
    {DB_ERR_NOT_DB_FILE, "DB_ERR_NOT_DB_FILE",
     "not a database control file: the file is damaged or not a database"},
    {DB_ERR_BLOCK_CHECKSUM, "DB_ERR_BLOCK_CHECKSUM",
     "a block's checksum does not match: the database is damaged"},
    {DB_ERR_NOT_RFL_FILE, "DB_ERR_NOT_RFL_FILE", "a roll-forward log file is damaged"},
    {DB_ERR_BAD_RFL_PACKET, "DB_ERR_BAD_RFL_PACKET",
     "the roll-forward log holds an invalid packet: the log is damaged"},
    {DB_ERR_RFL_INCOMPLETE, "DB_ERR_RFL_INCOMPLETE", "the roll-forward log ends too early"},
    {DB_ERR_RFL_FILE_MISSING, "DB_ERR_RFL_FILE_MISSING", "a roll-forward log file is missing"},
    {DB_ERR_ROLLBACK_LOG_INCOMPLETE, "DB_ERR_ROLLBACK_LOG_INCOMPLETE",
     "the rollback log ends before an image it should hold: the database is damaged"},
    {DB_ERR_MUST_CLOSE_DB, "DB_ERR_MUST_CLOSE_DB",
     "an earlier severe failure requires the database to be closed"},
    {DB_ERR_HDR_CHECKSUM, "DB_ERR_HDR_CHECKSUM",
     "the database header's checksum does not match: the database is damaged"},
    {DB_ERR_BAD_HDR_FIELD, "DB_ERR_BAD_HDR_FIELD",
     "a field of the database header is out of range or names a log file or offset that is "
     "not there: the database is damaged"},
    {DB_ERR_DATABASE_OPEN, "DB_ERR_DATABASE_OPEN", "the database is open in this process"},
    {DB_ERR_OPENED_READ_ONLY, "DB_ERR_OPENED_READ_ONLY",
     "the database was opened read-only: nothing may be written"},
    {DB_ERR_NEEDS_RECOVERY, "DB_ERR_NEEDS_RECOVERY",
     "the database needs recovery, which a read-only open cannot run"},
    {DB_ERR_DB_FULL, "DB_ERR_DB_FULL", "a file number or size limit of the database is reached"},
    {DB_ERR_RFL_DISK_FULL, "DB_ERR_RFL_DISK_FULL", "the disk is full (roll-forward log)"},
    {DB_ERR_RFL_DEVICE_FAILED, "DB_ERR_RFL_DEVICE_FAILED",
     "a log write or checkpoint failed (a full disk?): updates are refused until a checkpoint "
     "succeeds"},
    {DB_ERR_ABORT_TRANS, "DB_ERR_ABORT_TRANS",
     "an earlier failure in the transaction allows only its abort"},
    {DB_ERR_OLD_VIEW, "DB_ERR_OLD_VIEW", "a read transaction's view is no longer kept"},

    {DB_ERR_FILE_EXISTS, "DB_ERR_FILE_EXISTS", "a database already exists there"},
    {DB_ERR_DOM_NOT_FOUND, "DB_ERR_DOM_NOT_FOUND", "a document node is missing"},
    {DB_ERR_XML_SYNTAX, "DB_ERR_XML_SYNTAX", "the XML text is malformed"},
    {DB_ERR_UNDEFINED_ELEMENT_NAME, "DB_ERR_UNDEFINED_ELEMENT_NAME", "an unknown element name"},
    {DB_ERR_UNDEFINED_ATTRIBUTE_NAME, "DB_ERR_UNDEFINED_ATTRIBUTE_NAME",
     "an unknown attribute name"},
};

// The error kind is the index, so an entry's position is its meaning: slot 0 is null and kind 3
// gives the end tag that does not match. Inserting or removing an entry shifts every later kind. A
// lost comma does the same, because adjacent string literals join into one; the unknown entity
// entry uses that on purpose to span two source lines.
const char *const kXmlErrors[] = {
    nullptr,
    "\"<\" in content not followed by a name, \"?\", \"!--\", \"![CDATA[\" or \"/\"",
    "an element named \"xmlns\"",
    "an end tag that does not match its start tag",
    "a prefix that is not declared",
    "\">\" expected",
    "\"<\" expected at an element's start",
    "\"=\" expected",
    "two default namespace declarations in one tag",
    "one prefix declared twice in one tag",
    "\"?>\" expected after the XML declaration",
    "an unknown markup declaration",
    "an attribute-list declaration without definitions",
    "\"NDATA\" expected",
    "\"SYSTEM\" or \"PUBLIC\" expected",
    "\"(\" expected",
    "a bad separator in a list",
    "an empty name token in an enumeration",
    "an unknown attribute type",
    "a bad attribute default",
    "\"#\" not followed by \"PCDATA\"",
    "\")*\" expected after a mixed list with names",
    "a misplaced \")\"",
    "\"|\" and \",\" in one group",
    "a processing-instruction target \"xml...\"",
    "a name must start with a letter or \"_\"",
    "a second colon in a qualified name",
    "\"version\" expected",
    "an XML version other than 1.0",
    "an encoding other than UTF-8 or US-ASCII",
    "standalone must be yes or no",
    "a literal not closed on its line",
    "\";\" expected after an entity name",
    "a character reference not terminated",
    "a bad digit or value in a character reference",
    "an unknown entity (the import reads &lt; &gt; &amp; &apos; &quot; and character "
    "references)",
    "a quote expected",
    "a character not allowed in a public id",
    "white space required",
    "bad binary element content",
    "a bad binary attribute value",
    "a CDATA node could not be made",
    "a comment node could not be made",
    "a processing-instruction node could not be made",
    "a data node could not be made",
    "a root element could not be made",
    "an element node could not be made",
};

} // namespace

// Searches the table row by row, which is fast enough for text that is only built for messages.
std::string DbStatusText(RCODE rc) {
  // Must hold the number, the name and the meaning together; snprintf cuts a longer line at 255
  // characters and still ends it with a NUL.
  char text[256];
  for (const StatusWords &w : kStatusWords) {
    if (w.rc == rc) {
      // The cast gives %X the unsigned int it requires. The width of four pads short numbers with
      // zeros and does not cut longer ones.
      snprintf(text, sizeof text, "0x%04X %s (%s)", static_cast<unsigned>(rc), w.name, w.meaning);
      // The return converts the local array to a std::string, so the caller gets its own copy.
      return text;
    }
  }
  // Reached when no row matches, which includes TK_OK. The number is kept so that a status without
  // words can still be identified.
  snprintf(text, sizeof text, "database status 0x%04X", static_cast<unsigned>(rc));
  return text;
}

// Goes by an explicit list, not by the wording of the table. TK_ERR_FILE_EOF counts as damage
// while TK_ERR_EOF does not, and a missing or incomplete roll-forward log is not counted either.
bool DbStatusMeansDamage(RCODE rc) {
  return rc == TK_ERR_DATA_ERROR || rc == TK_ERR_BTREE_ERROR || rc == DB_ERR_BLOCK_CHECKSUM ||
         rc == DB_ERR_HDR_CHECKSUM || rc == DB_ERR_BAD_HDR_FIELD || rc == DB_ERR_NOT_DB_FILE ||
         rc == DB_ERR_BAD_RFL_PACKET || rc == DB_ERR_NOT_RFL_FILE ||
         rc == DB_ERR_ROLLBACK_LOG_INCOMPLETE || rc == TK_ERR_FILE_EOF;
}

const char *XmlParseErrorText(TKUINT32 kind) {
  // The bound is computed from the table, so it follows added entries, and a kind equal to the
  // entry count already gives null. The text is static: the caller must not free it, and must test
  // for null before printing.
  return kind < sizeof kXmlErrors / sizeof kXmlErrors[0] ? kXmlErrors[kind] : nullptr;
}

// Builds the line from left to right. For example, TK_ERR_PATH_NOT_FOUND with Use and an existing
// control file gives the status text, then the note on a missing file, then the advice to run the
// check.
std::string DbOpenFailureText(const std::string &what, RCODE rc, OpenAdvice advice,
                              const std::string &controlFile) {
  std::string text = what + ": " + DbStatusText(rc);
  // Only a first answer: the missing file case below can still raise it to true.
  bool damaged = DbStatusMeansDamage(rc);
  // Build skips this block because a user already running an import gains nothing from being told
  // to run one.
  if (rc == TK_ERR_PATH_NOT_FOUND && advice != OpenAdvice::Build) {
    // Filled by stat but not read, since only the call's success matters. The struct keyword is
    // needed because the function stat hides the type of the same name.
    struct stat st;
    // The empty test comes first, so without a control file path stat is not called and the answer
    // is that there is no database. Returning here also keeps the damage advice off the line.
    if (controlFile.empty() || stat(controlFile.c_str(), &st) != 0)
      return text + "; there is no registry database there (make one with 'cvregtool import FILE')";
    // The database is there, so it is a file of its set that is not.
    text += "; a file of the registry database is missing";
    // DbStatusMeansDamage does not list TK_ERR_PATH_NOT_FOUND, so the flag is set by hand to reach
    // the damage advice below.
    damaged = true;
  }
  // At most one piece of advice is added. Access denied is not a damage status, so the first
  // branch hides no damage advice. Damage reported with Build matches no branch.
  if (rc == TK_ERR_ACCESS_DENIED)
    text += "; if another process holds the database (is cvregd running?), stop it first";
  else if (damaged && advice == OpenAdvice::Use)
    text += "; the registry database is damaged: run 'cvregtool check' (with cvregd stopped)";
  else if (damaged && advice == OpenAdvice::Check)
    text += "; the registry database is damaged: restore a backup (cvregtool import of an "
            "export)";
  // A status with no case above, such as TK_ERR_MEM, leaves here with its name and meaning alone.
  return text;
}

} // namespace regengine
