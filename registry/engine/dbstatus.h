// Database statuses in words, for the messages the engine gives a person
// (the tool calls and the daemon's start): a status's name and meaning, the
// import's syntax error kinds, and what a failed open of the registry
// database means to an administrator.
#ifndef CV_REGISTRY_ENGINE_DBSTATUS_H
#define CV_REGISTRY_ENGINE_DBSTATUS_H

#include "ambrox/ambrox.h"

#include <string>

namespace regengine {

// "0xC022 TK_ERR_DATA_ERROR (stored data is inconsistent: the database is
// damaged)"; a status without a name reads "database status 0x....".
std::string DbStatusText(RCODE rc);

// Whether a status says the database's files are damaged.
bool DbStatusMeansDamage(RCODE rc);

// What an import syntax error kind (eXMLParseError) means; null for 0 and
// kinds not in the list.
const char *XmlParseErrorText(TKUINT32 kind);

// Who reports a failed open: the advice differs where it would send the
// user to the command that is reporting.
enum class OpenAdvice {
  Use,   // a user of the registry (the daemon, the engine library, export)
  Check, // the check itself
  Build, // an import making its new database
};

// One line on a failed open of the registry database: what (such as "the
// registry database PATH did not open"), the status, and what to do: not
// there (make it with import; Build: the status alone), in use by another
// process (cvregd), damaged (Use: run the check; Check: restore a backup;
// Build: the status alone), or the status alone. A missing file
// (TK_ERR_PATH_NOT_FOUND) means no database only when the control file
// (controlFile, when given) is missing too; with it there, a file of its
// set is missing, and that is damage.
std::string DbOpenFailureText(const std::string &what, RCODE rc,
                              OpenAdvice advice = OpenAdvice::Use,
                              const std::string &controlFile = std::string());

} // namespace regengine

#endif
