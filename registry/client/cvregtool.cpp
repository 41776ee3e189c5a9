// cvregtool: the registry from a terminal (`cvregtool --help` lists the
// commands).
//
// get, set, delete and enum go through libcvreg, so always to the daemon:
// the engine library would fall back in-process while the daemon is down and
// then hold the database, which keeps the daemon from starting. import,
// export and check work on the database file through the engine library's
// tool calls (RegTool*), opened from the tool's own directory only for them;
// they never contact the daemon and fail while it runs (one opener per
// database). An export succeeds only with a text the import takes back: one
// that the import's check would refuse (a key deeper than 512 levels, a value
// of an unknown type, ...) fails it, with the line and column, the key, the
// value and the finding, and leaves the old file.
//
// Every failure prints one line on standard error: what the tool was doing
// (command, key, value, file), why in words, and the status word with its
// meaning; the engine's calls add their own lines (file positions, the
// database path and status). Exit status: 0 success, 1 failure, 2 usage.
// Everything written to standard output is checked: a failed write fails
// the command, and so does output for a standard output that was closed
// when the tool started (as ls >&- fails).
//
// What the registry cannot take is refused before anything is sent, with
// the reason (text that is not UTF-8, a character above U+FFFF, a name with
// CR LF, a request over 16 MiB). A general failure from cvregd (code 1)
// carries no reason over the wire: the tool says that cvregd could not do it
// and where cvregd's log is, and calls the database damaged only where an
// engine status in this process says so.
#include "channelproto.h"
#include "cvreg.h"
#include "msgfields.h"
#include "regengine.h"
#include "stdfds.h"
#include "textescape.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifndef CVREGTOOL_ENGINE_LIBRARY
#define CVREGTOOL_ENGINE_LIBRARY "libcvregeng.so"
#endif

namespace {

const char kSocketPath[] = "/var/opt/tolvar/corvane/cvregd/reg-socket";
const char kDefaultDbDir[] = "/var/opt/tolvar/corvane/cvregd/db";

const char kHelp[] =
    "usage: cvregtool COMMAND [ARGUMENT...]\n"
    "\n"
    "Commands (through the daemon cvregd):\n"
    "  get KEY [VALUE]             print a value's type, then its data (no VALUE: the\n"
    "                              key's default value)\n"
    "  set KEY VALUE TYPE DATA...  write a value, making missing keys below the root\n"
    "  delete KEY [VALUE]          delete a value, or a key that has no subkeys\n"
    "  enum KEY                    list the subkeys (newest first), then the values\n"
    "Commands on the database file (cvregd stopped):\n"
    "  import FILE                 make the registry database from an XML registry\n"
    "                              file (- reads standard input); never replaces one\n"
    "  export FILE                 write the registry as XML that import takes back,\n"
    "                              else fail naming the key import would refuse; a\n"
    "                              file is replaced only when complete (a symbolic\n"
    "                              link is followed and kept), a character device or\n"
    "                              a FIFO is written in place (- writes standard\n"
    "                              output)\n"
    "  check                       check the database for damage and the registry's\n"
    "                              layout; exit 1 when anything is found\n"
    "  help                        this text (also -h, --help)\n"
    "\n"
    "KEY    HKEY_LOCAL_MACHINE or HKEY_CLASSES_ROOT (or HKLM, HKCR), then a backslash\n"
    "       and the path below it, such as HKLM\\Software\\Tolvar; names ignore case\n"
    "VALUE  a value name; @ names the default value\n"
    "TYPE   binary   pairs of hexadecimal digits, 1 to 1024 bytes\n"
    "       uint32   a number up to 4294967295 (0x hexadecimal, a leading 0 octal)\n"
    "       uint64   a number up to 18446744073709551615\n"
    "       string   one argument\n"
    "       mstring  one argument per string, at least one, none of them empty\n"
    "Limits: a key lies at most 512 levels deep (the root key is level 1); key\n"
    "paths and names have no length limit of their own, but a request (path, name\n"
    "and data) is at most 16 MiB; the database folder's path is at most 206 bytes\n"
    "(import) or 221 bytes (export, check, cvregd).\n"
    "\n"
    "The daemon's socket: /var/opt/tolvar/corvane/cvregd/reg-socket. The database:\n"
    "corvane_registry.db in the folder CORVANE_REG_DB_DIR names (default\n"
    "/var/opt/tolvar/corvane/cvregd/db).\n"
    "Exit status: 0 success, 1 failure (the reason on standard error), 2 usage.\n";

static_assert(REG_MAX_KEY_DEPTH == 512, "the help text names the deepest key");

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr UINT32 kMaxBinaryBytes = 1024;

// Thrown for a command line the tool cannot use.
struct UsageError {
  std::string reason;
};

const char *const kTypeWords[] = {"binary", "uint32", "string", "mstring", "uint64"};

// ---- words --------------------------------------------------------------------------

struct CodeWords {
  UINT32 code;
  const char *name;
  const char *meaning;
};

const CodeWords kCodes[] = {
    {KSSTATUS_UNSUCCESSFUL, "KSSTATUS_UNSUCCESSFUL", "the operation failed"},
    {KSSTATUS_INVALID_HANDLE, "KSSTATUS_INVALID_HANDLE", "a root key holds no values of its own"},
    {KSSTATUS_INVALID_PARAMETER, "KSSTATUS_INVALID_PARAMETER",
     "an argument is invalid (a name with CR LF, a request over 16 MiB)"},
    {KSSTATUS_INSUFFICIENT_RESOURCES, "KSSTATUS_INSUFFICIENT_RESOURCES",
     "no database handle or memory was to be had"},
    {KSSTATUS_BUFFER_TOO_SMALL, "KSSTATUS_BUFFER_TOO_SMALL", "a buffer was too small"},
    {KSSTATUS_NO_MORE_ENTRIES, "KSSTATUS_NO_MORE_ENTRIES", "no more entries"},
    {KSSTATUS_OBJECT_NOT_FOUND, "KSSTATUS_OBJECT_NOT_FOUND", "the key or value does not exist"},
    {KSSTATUS_OPEN_FAILED, "KSSTATUS_OPEN_FAILED", "the registry database did not open"},
    {KSSTATUS_NOT_SUPPORTED, "KSSTATUS_NOT_SUPPORTED", "not supported"},
};

// "C7F1000B KSSTATUS_OBJECT_NOT_FOUND: the key or value does not exist"
std::string StatusText(KSSTATUS status) {
  char text[160];
  if (KsStatusFacility(status) == KS_FACILITY_REGISTRY) {
    for (const CodeWords &c : kCodes) {
      if (c.code == KsStatusCode(status)) {
        snprintf(text, sizeof text, "%08X %s: %s", status, c.name, c.meaning);
        return text;
      }
    }
  }
  snprintf(text, sizeof text, "%08X facility %u code %u", status, KsStatusFacility(status),
           KsStatusCode(status));
  return text;
}

// Text for enum's lines: backslashes and control characters escaped (\\,
// \t, \n, \r, \xHH), so a line stays one line and reads back unambiguously.
// Messages (backslashes = false) escape only the control characters, so key
// paths read as they were typed.
std::string Escaped(const std::string &text, bool backslashes = true) {
  return cvreg::EscapeControls(text, backslashes);
}

// A value's data in a message: at most its first 64 bytes (not cut inside
// a UTF-8 character), then its length, so that a line names the value
// without repeating megabytes of its data.
std::string ShownData(const std::string &data, bool backslashes = true) {
  constexpr size_t kShownBytes = 64;
  if (data.size() <= kShownBytes)
    return Escaped(data, backslashes);
  size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(data[cut]) & 0xC0) == 0x80)
    --cut;
  return Escaped(data.substr(0, cut), backslashes) + "... (" + std::to_string(data.size()) +
         " bytes)";
}

// What the command was doing, for its failure lines: "get HKLM\a V". A
// set's data arguments are shown shortened.
std::string g_doing = "cvregtool";

void SetDoing(const std::vector<std::string> &args) {
  g_doing.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (!g_doing.empty())
      g_doing += ' ';
    const bool data = i >= 4 && args[0] == "set";
    g_doing += a.empty() ? "\"\"" : data ? ShownData(a, false) : Escaped(a, false);
  }
}

void Say(const std::string &text) {
  fprintf(stderr, "cvregtool: %s: %s\n", g_doing.c_str(), text.c_str());
}

int Failed(const std::string &reason, KSSTATUS status) {
  Say(reason + " (" + StatusText(status) + ")");
  return kExitFailed;
}

int Failed(const std::string &reason) {
  Say(reason);
  return kExitFailed;
}

// ---- standard output ----------------------------------------------------------------

// The first failed write's errno, 0 while none failed.
int g_outputError = 0;
// Descriptor 1 was closed at start; it now holds /dev/null, which must not
// swallow output as if it had been written.
bool g_stdoutClosed = false;

void OutputFailed(int error) {
  if (!g_outputError)
    g_outputError = error ? error : EIO;
}

void Out(const std::string &line) {
  if (g_stdoutClosed) {
    OutputFailed(EBADF);
    return;
  }
  if (fwrite(line.data(), 1, line.size(), stdout) != line.size() || fputc('\n', stdout) == EOF)
    OutputFailed(errno);
}

// ---- arguments ------------------------------------------------------------------------

bool SameWord(const std::string &a, const char *b) {
  return strcasecmp(a.c_str(), b) == 0;
}

struct KeyPath {
  HANDLE root;
  std::string subPath; // below the root; may be empty
};

// A root name in any case (or its short form), then a backslash and the
// path. Only backslashes separate components; '/' is a name character.
KeyPath ParseKey(const std::string &text) {
  size_t slash = text.find('\\');
  std::string root = text.substr(0, slash);
  KeyPath key;
  if (SameWord(root, "HKEY_LOCAL_MACHINE") || SameWord(root, "HKLM"))
    key.root = HKEY_LOCAL_MACHINE;
  else if (SameWord(root, "HKEY_CLASSES_ROOT") || SameWord(root, "HKCR"))
    key.root = HKEY_CLASSES_ROOT;
  else
    throw UsageError{"unknown root key \"" + Escaped(root) +
                     "\" (HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKLM or HKCR)"};
  if (slash != std::string::npos)
    key.subPath = text.substr(slash + 1);
  return key;
}

// The levels of a key, its root included, as the engine counts them (empty
// names between backslashes are skipped).
size_t KeyDepth(const KeyPath &key) {
  size_t depth = 1;
  for (size_t at = 0; at < key.subPath.size();) {
    size_t end = key.subPath.find('\\', at);
    if (end == std::string::npos)
      end = key.subPath.size();
    depth += end > at ? 1 : 0;
    at = end + 1;
  }
  return depth;
}

const char *RootName(HANDLE root) {
  return root == HKEY_CLASSES_ROOT ? "HKEY_CLASSES_ROOT" : "HKEY_LOCAL_MACHINE";
}

UINT32 ParseType(const std::string &word) {
  for (UINT32 t = 0; t < sizeof kTypeWords / sizeof kTypeWords[0]; ++t)
    if (word == kTypeWords[t])
      return t;
  throw UsageError{"unknown type \"" + Escaped(word) +
                   "\" (binary, uint32, string, mstring or uint64)"};
}

uint64_t ParseNumber(const std::string &text, uint64_t max, const char *pszType) {
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0])))
    throw UsageError{std::string(pszType) + " data \"" + ShownData(text) + "\" is not a number"};
  errno = 0;
  char *end = nullptr;
  unsigned long long value = strtoull(text.c_str(), &end, 0);
  if (*end != '\0')
    throw UsageError{std::string(pszType) + " data \"" + ShownData(text) +
                     "\" is not a whole number"};
  if (errno != 0 || value > max)
    throw UsageError{std::string(pszType) + " data \"" + ShownData(text) + "\" is out of range"};
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The bytes of a value from its text form (the registry's own forms).
std::vector<char> ParseData(UINT32 type, const std::vector<std::string> &args) {
  if (args.empty())
    throw UsageError{"no data"};
  if (type != KSO_REG_MULTI_SZ && args.size() != 1)
    throw UsageError{std::string("one data argument expected for ") + kTypeWords[type]};
  std::vector<char> data;
  switch (type) {
  case KSO_REG_BINARY: {
    const std::string &hex = args[0];
    if (hex.empty() || hex.size() % 2 != 0)
      throw UsageError{"binary data needs pairs of hexadecimal digits"};
    if (hex.size() / 2 > kMaxBinaryBytes)
      throw UsageError{"binary data of " + std::to_string(hex.size() / 2) +
                       " bytes; a binary value holds at most 1024"};
    for (size_t i = 0; i < hex.size(); i += 2) {
      int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
      if (high < 0 || low < 0)
        throw UsageError{"binary data needs pairs of hexadecimal digits"};
      data.push_back(static_cast<char>(high << 4 | low));
    }
    break;
  }
  case KSO_REG_UINT32: {
    UINT32 value = static_cast<UINT32>(ParseNumber(args[0], 0xFFFFFFFFu, "uint32"));
    data.resize(sizeof value);
    memcpy(data.data(), &value, sizeof value);
    break;
  }
  case KSO_REG_UINT64: {
    UINT64 value = ParseNumber(args[0], UINT64_MAX, "uint64");
    data.resize(sizeof value);
    memcpy(data.data(), &value, sizeof value);
    break;
  }
  case KSO_REG_SZ:
    data.assign(args[0].begin(), args[0].end());
    data.push_back('\0');
    break;
  case KSO_REG_MULTI_SZ:
    for (auto &s : args) {
      // An empty string would end the list there: the rest would be lost.
      if (s.empty())
        throw UsageError{"an mstring cannot hold an empty string (it would end the list)"};
      data.insert(data.end(), s.begin(), s.end());
      data.push_back('\0');
    }
    data.push_back('\0');
    break;
  }
  return data;
}

// ---- what the registry can take ------------------------------------------------------

// Why the engine cannot store text as it is, or empty. The engine reads
// UTF-8 of one to three bytes a character (its text is UTF-16 without
// surrogate pairs): bytes that are not UTF-8 and characters above U+FFFF
// would only come back as a general failure.
std::string TextProblem(const std::string &text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  for (size_t at = 0; at < n;) {
    const unsigned lead = p[at];
    if (lead < 0x80) {
      ++at;
      continue;
    }
    size_t len = lead >= 0xC2 && lead <= 0xDF   ? 2
                 : lead >= 0xE0 && lead <= 0xEF ? 3
                 : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                : 0;
    unsigned value = lead & (len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
    size_t good = len ? 1 : 0; // bytes of the sequence that are there
    while (good && good < len && at + good < n && (p[at + good] & 0xC0) == 0x80)
      value = value << 6 | (p[at + good++] & 0x3Fu);
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    bool whole = len && good == len &&
                 !(len == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) &&
                 !(len == 4 && (value < 0x10000 || value > 0x10FFFF));
    char words[160];
    if (!whole) {
      snprintf(words, sizeof words,
               "is not UTF-8: byte %zu (0x%02X) begins no whole UTF-8 character", at + 1, lead);
      return words;
    }
    if (len == 4) {
      snprintf(words, sizeof words,
               "holds U+%X (at byte %zu), a character above U+FFFF, which the registry cannot "
               "store",
               value, at + 1);
      return words;
    }
    at += len;
  }
  return std::string();
}

// Refuses a name the registry cannot take; `what` is "the key path" or
// "the value name".
void CheckName(const std::string &name, const char *pszWhat) {
  std::string problem = TextProblem(name);
  if (!problem.empty())
    throw UsageError{std::string(pszWhat) + " " + problem};
  // A request carries a name up to its line's end: the rest would be lost,
  // or read as the next field.
  if (name.find("\r\n") != std::string::npos)
    throw UsageError{std::string(pszWhat) + " holds CR LF, which a request cannot carry"};
}

void CheckData(UINT32 type, const std::vector<std::string> &args) {
  if (type != KSO_REG_SZ && type != KSO_REG_MULTI_SZ)
    return;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string problem = TextProblem(args[i]);
    if (problem.empty())
      continue;
    throw UsageError{(type == KSO_REG_SZ ? std::string("the string")
                                         : "string " + std::to_string(i + 1) + " of the mstring") +
                     " " + problem};
  }
}

// A request over the payload limit is refused by the client library with
// only "an argument is invalid"; the tool says which part is too large.
template <class Req> void CheckRequest(const char *pszWhat, size_t names, size_t data) {
  const size_t limit = static_cast<size_t>(RegMaxPayloadLength);
  const size_t total = cvreg::wire::TemplateLength<Req>() + names + data;
  if (total > limit)
    throw UsageError{std::string(pszWhat) + " would make a request of " + std::to_string(total) +
                     " bytes; a request is at most " + std::to_string(limit) + " bytes (16 MiB)"};
}

// ---- data as text -------------------------------------------------------------------

// A value's data as a read left it in its buffer.
struct DataView {
  const char *ptr;
  size_t length;
  const char *data() const { return ptr; }
  size_t size() const { return length; }
  char operator[](size_t at) const { return ptr[at]; }
  const char *begin() const { return ptr; }
  const char *end() const { return ptr + length; }
};

// A buffer for one read of a value's data (or name). No reply of cvregd
// carries more than the payload limit, so a buffer of that size holds any
// value, and one request reads it, where asking for the size first would
// have the daemon read and send the value twice. The buffer is taken
// uninitialised: only the pages the reply fills are ever touched.
class ReadBuffer {
public:
  explicit ReadBuffer(size_t size = static_cast<size_t>(RegMaxPayloadLength))
      : m_size(size), m_buffer(new char[size]) {}
  char *get() { return m_buffer.get(); }
  UINT32 size() const { return static_cast<UINT32>(m_size); }
  DataView view(UINT32 length) const { return DataView{m_buffer.get(), length}; }

private:
  size_t m_size;
  std::unique_ptr<char[]> m_buffer;
};

// The data as text lines, in the forms the registry stores: %#x and %#llx
// for numbers, lower-case digit pairs for binary, one line per string.
std::vector<std::string> DataLines(UINT32 type, const DataView &data) {
  std::vector<std::string> lines;
  char text[32];
  switch (type) {
  case KSO_REG_BINARY: {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (char c : data) {
      unsigned char b = static_cast<unsigned char>(c);
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    lines.push_back(hex);
    break;
  }
  case KSO_REG_UINT32: {
    UINT32 value = 0;
    memcpy(&value, data.data(), std::min(data.size(), sizeof value));
    snprintf(text, sizeof text, "%#x", value);
    lines.push_back(text);
    break;
  }
  case KSO_REG_UINT64: {
    UINT64 value = 0;
    memcpy(&value, data.data(), std::min(data.size(), sizeof value));
    snprintf(text, sizeof text, "%#" PRIx64, value);
    lines.push_back(text);
    break;
  }
  case KSO_REG_SZ:
    lines.push_back(std::string(data.data(), strnlen(data.data(), data.size())));
    break;
  case KSO_REG_MULTI_SZ:
    for (size_t at = 0; at < data.size() && data[at] != '\0';) {
      size_t n = strnlen(data.data() + at, data.size() - at);
      lines.push_back(std::string(data.data() + at, n));
      at += n + 1;
    }
    break;
  default:
    lines.push_back("(" + std::to_string(data.size()) + " bytes)");
    break;
  }
  return lines;
}

std::string TypeWord(UINT32 type) {
  if (type < sizeof kTypeWords / sizeof kTypeWords[0])
    return kTypeWords[type];
  return "type" + std::to_string(type);
}

std::string TimeText(UINT64 seconds) {
  time_t t = static_cast<time_t>(seconds);
  tm parts{};
  char text[64];
  if (!gmtime_r(&t, &parts) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
    return std::to_string(seconds);
  return text;
}

// ---- registry commands ----------------------------------------------------------------

class OpenKey {
public:
  ~OpenKey() {
    if (m_handle)
      CVRegCloseKey(m_handle);
  }
  HANDLE *out() { return &m_handle; }
  HANDLE get() const { return m_handle; }

private:
  HANDLE m_handle = nullptr;
};

bool IsCode(KSSTATUS status, UINT32 code) {
  return KsStatusFailed(status) && KsStatusFacility(status) == KS_FACILITY_REGISTRY &&
         KsStatusCode(status) == code;
}

// Whether a daemon accepts connections on the socket; errno's text of the
// failure otherwise.
bool DaemonAnswers(std::string *pWhyNot) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *pWhyNot = strerror(errno);
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, kSocketPath, sizeof kSocketPath);
  bool answers = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  if (!answers)
    *pWhyNot = strerror(errno);
  close(fd);
  return answers;
}

// Where cvregd writes why a request failed.
const char kDaemonLog[] = "cvregd's log says why: its standard error when it runs in the "
                          "foreground, syslog (as tolvar-cvregd) when it runs with -d";

// A failure that says only "it failed" (code 1): the exchange with the
// daemon failed, or the daemon's engine did. The reply carries no more, so
// the tool does not guess; cvregd logs the engine's status.
int GeneralFailure(const std::string &doing, KSSTATUS status) {
  std::string whyNot;
  if (!DaemonAnswers(&whyNot))
    return Failed(std::string("daemon not running (nothing answers on ") + kSocketPath + ": " +
                      whyNot + "); start cvregd",
                  status);
  return Failed(doing + ": cvregd could not do it (" + StatusText(status) + "); " + kDaemonLog);
}

// Looked at before the first request of get, set, delete and enum. libcvreg
// fails a call it could not connect for with the same general failure as
// one cvregd could not do; a daemon that comes up during the library's
// first-use wait would then answer the probe after the failure and the tool
// would blame it for a request it never received. Asked first, the socket
// says which it is: nothing answering fails here, at once; a daemon that
// answers listens only once its engine is ready, so the request is served.
// 0, or the exit status after the failure's line.
int RequireDaemon() {
  std::string whyNot;
  if (DaemonAnswers(&whyNot))
    return 0;
  return Failed(std::string("daemon not running (nothing answers on ") + kSocketPath + ": " +
                whyNot + "); start cvregd");
}

// Opens an existing key; 0 or the exit status after the failure's line.
int OpenExisting(const KeyPath &key, OpenKey &open) {
  KSSTATUS rc = CVRegOpenKeyExA(key.root, key.subPath.c_str(), 0, 0, open.out());
  if (!KsStatusFailed(rc))
    return 0;
  if (IsCode(rc, KSSTATUS_OBJECT_NOT_FOUND))
    return Failed("key not found", rc);
  if (IsCode(rc, KSSTATUS_UNSUCCESSFUL))
    return GeneralFailure("opening the key", rc);
  return Failed("the key could not be opened", rc);
}

std::string ValueShown(const char *pszValueName) {
  if (!pszValueName || !*pszValueName || strcmp(pszValueName, "@") == 0)
    return "the default value";
  return "value \"" + Escaped(pszValueName) + "\"";
}

int ValueFailure(const char *pszDoing, const char *pszValueName, KSSTATUS rc) {
  if (IsCode(rc, KSSTATUS_OBJECT_NOT_FOUND))
    return Failed(ValueShown(pszValueName) + " not found", rc);
  if (IsCode(rc, KSSTATUS_INVALID_HANDLE))
    return Failed("a root key holds no values; name a key below it", rc);
  if (IsCode(rc, KSSTATUS_UNSUCCESSFUL))
    return GeneralFailure(pszDoing, rc);
  return Failed(std::string(pszDoing) + " failed", rc);
}

int Get(const KeyPath &key, const char *valueName) {
  OpenKey open;
  if (int status = OpenExisting(key, open))
    return status;
  UINT32 type = 0;
  ReadBuffer data;
  UINT32 length = data.size();
  KSSTATUS rc = CVRegQueryValueExA(open.get(), valueName, nullptr, &type, data.get(), &length);
  if (KsStatusFailed(rc))
    return ValueFailure("reading the value", valueName, rc);
  Out(TypeWord(type));
  for (auto &line : DataLines(type, data.view(length)))
    Out(line);
  return 0;
}

int Set(const KeyPath &key, const std::string &valueName, UINT32 type,
        const std::vector<char> &data) {
  OpenKey open;
  UINT32 disposition = 0;
  KSSTATUS rc = CVRegCreateKeyExA(key.root, key.subPath.c_str(), 0, nullptr, 0, 0, nullptr,
                                  open.out(), &disposition);
  if (IsCode(rc, KSSTATUS_UNSUCCESSFUL)) {
    // Keys are made below a root key that an imported file brought: look
    // whether this one is there before blaming cvregd.
    OpenKey root;
    KSSTATUS rootRc = CVRegOpenKeyExA(key.root, "", 0, 0, root.out());
    if (IsCode(rootRc, KSSTATUS_OBJECT_NOT_FOUND))
      return Failed(std::string("the registry has no ") + RootName(key.root) +
                        " root key, and keys are made only below one: import a registry file "
                        "that has it",
                    rc);
    return GeneralFailure("making the key", rc);
  }
  if (IsCode(rc, KSSTATUS_INVALID_PARAMETER) && KeyDepth(key) > REG_MAX_KEY_DEPTH)
    return Failed("the key would lie " + std::to_string(KeyDepth(key)) +
                      " levels deep; the registry holds keys at most " +
                      std::to_string(REG_MAX_KEY_DEPTH) + " levels deep (the root key is level 1)",
                  rc);
  if (KsStatusFailed(rc))
    return Failed("the key could not be made or opened", rc);
  std::vector<char> bytes = data;
  rc = CVRegSetValueExA(open.get(), valueName.c_str(), 0, type, bytes.data(),
                        static_cast<UINT32>(bytes.size()));
  if (KsStatusFailed(rc))
    return ValueFailure("writing the value", valueName.c_str(), rc);
  return 0;
}

int Delete(const KeyPath &key, const char *valueName) {
  if (valueName) {
    if (int status = RequireDaemon())
      return status;
    OpenKey open;
    if (int status = OpenExisting(key, open))
      return status;
    // The same name for the default value as get and set take.
    const char *name = strcmp(valueName, "@") == 0 || !*valueName ? "default" : valueName;
    KSSTATUS rc = CVRegDeleteValueA(open.get(), name);
    if (KsStatusFailed(rc))
      return ValueFailure("deleting the value", valueName, rc);
    return 0;
  }
  size_t first = key.subPath.find_first_not_of('\\');
  if (first == std::string::npos)
    throw UsageError{"a root key cannot be deleted"};
  if (int status = RequireDaemon())
    return status;
  KSSTATUS rc = CVRegDeleteKeyA(key.root, key.subPath.c_str());
  if (!KsStatusFailed(rc))
    return 0;
  if (IsCode(rc, KSSTATUS_OBJECT_NOT_FOUND))
    return Failed("key not found", rc);
  if (IsCode(rc, KSSTATUS_UNSUCCESSFUL)) {
    OpenKey open;
    int length = 0;
    if (!KsStatusFailed(CVRegOpenKeyExA(key.root, key.subPath.c_str(), 0, 0, open.out())) &&
        !KsStatusFailed(
            CVRegEnumKeyExA(open.get(), 0, nullptr, &length, nullptr, nullptr, nullptr, nullptr)))
      return Failed("the key has subkeys: delete them first", rc);
    return GeneralFailure("deleting the key", rc);
  }
  return Failed("the key could not be deleted", rc);
}

bool EndOfList(KSSTATUS rc) {
  return IsCode(rc, KSSTATUS_NO_MORE_ENTRIES);
}

int Enum(const KeyPath &key) {
  OpenKey open;
  if (int status = OpenExisting(key, open))
    return status;
  std::vector<std::string> out;
  for (UINT32 index = 0;; ++index) {
    int length = 0;
    KSSTATUS rc =
        CVRegEnumKeyExA(open.get(), index, nullptr, &length, nullptr, nullptr, nullptr, nullptr);
    if (EndOfList(rc))
      break;
    if (KsStatusFailed(rc))
      return ValueFailure("listing the subkeys", nullptr, rc);
    std::vector<char> name(static_cast<size_t>(length > 0 ? length : 1) + 1, '\0');
    length = static_cast<int>(name.size());
    UINT64 lastWrite = 0;
    rc = CVRegEnumKeyExA(open.get(), index, name.data(), &length, nullptr, nullptr, nullptr,
                         &lastWrite);
    if (EndOfList(rc))
      break; // deleted in between
    if (KsStatusFailed(rc))
      return ValueFailure("listing the subkeys", nullptr, rc);
    out.push_back(Escaped(name.data()) + "\\\t" + TimeText(lastWrite));
  }
  // A value the engine cannot read (stored data it does not take) fails
  // only its own entry: the rest are listed, then the failure is told.
  std::vector<UINT32> unreadable;
  KSSTATUS unreadableStatus = 0;
  std::string whyNot;
  auto skip = [&](UINT32 index, KSSTATUS rc) {
    if (!IsCode(rc, KSSTATUS_UNSUCCESSFUL) || !DaemonAnswers(&whyNot))
      return false;
    unreadable.push_back(index);
    unreadableStatus = rc;
    return true;
  };
  // Each value in one request, its name and data into buffers that hold
  // any a reply can carry (the name's NUL included).
  ReadBuffer name(static_cast<size_t>(RegMaxPayloadLength) + 1);
  ReadBuffer data;
  for (UINT32 index = 0;; ++index) {
    int nameLength = static_cast<int>(name.size());
    UINT32 type = 0, dataLength = data.size();
    KSSTATUS rc = CVRegEnumValueA(open.get(), index, name.get(), &nameLength, nullptr, &type,
                                  data.get(), &dataLength);
    if (EndOfList(rc))
      break;
    if (KsStatusFailed(rc) && skip(index, rc))
      continue;
    if (KsStatusFailed(rc))
      return ValueFailure("listing the values", nullptr, rc);
    auto lines = DataLines(type, data.view(dataLength));
    std::string line = Escaped(name.get()) + "\t" + TypeWord(type);
    if (type == KSO_REG_MULTI_SZ) {
      out.push_back(line);
      for (auto &s : lines)
        out.push_back("\t\t" + Escaped(s));
    } else {
      out.push_back(line + "\t" + (lines.empty() ? std::string() : Escaped(lines[0])));
    }
  }
  for (auto &line : out)
    Out(line);
  if (!unreadable.empty()) {
    std::string numbers;
    for (UINT32 index : unreadable)
      numbers += (numbers.empty() ? "" : ", ") + std::to_string(index);
    return Failed("the value" + std::string(unreadable.size() > 1 ? "s" : "") + " at index " +
                  numbers + " could not be read: cvregd could not do it (" +
                  StatusText(unreadableStatus) + "); " + kDaemonLog);
  }
  return 0;
}

// ---- maintenance commands -------------------------------------------------------------

// Set by SIGINT, SIGTERM and SIGHUP during import, export and check: the
// engine's call stops at its next progress report and undoes its work.
volatile sig_atomic_t g_cancel = 0;

void OnCancelSignal(int) {
  g_cancel = 1;
}

void CatchCancelSignals() {
  struct sigaction action {};
  action.sa_handler = OnCancelSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signum : {SIGINT, SIGTERM, SIGHUP})
    sigaction(signum, &action, nullptr);
}

// A progress line on standard error when it is a terminal, once the work
// has taken a few seconds; redrawn at most five times a second. Tests set
// the delay with CVREGTOOL_PROGRESS_DELAY_MS.
struct Progress {
  const char *pszVerb = "";
  bool terminal = false;
  bool shown = false;
  double delay = 2.0;
  timespec start{};
  timespec last{};
};

Progress StartProgress(const char *pszVerb) {
  Progress progress;
  progress.pszVerb = pszVerb;
  progress.terminal = isatty(2);
  if (const char *delay = getenv("CVREGTOOL_PROGRESS_DELAY_MS"))
    progress.delay = atof(delay) / 1000.0;
  clock_gettime(CLOCK_MONOTONIC, &progress.start);
  return progress;
}

double Seconds(const timespec &from, const timespec &to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) +
         static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

// The callbacks' context. Messages of the engine's calls: errors and warnings to standard error,
// notes where the command sends them.
struct Messages {
  Progress *pProgress;
  FILE *pNotes; // null: notes to standard error
};

// The engine's lines may come from its own threads: one line or progress
// redraw at a time.
std::mutex g_outputMutex;

int OnProgress(void *pvContext, unsigned long long done, unsigned long long total) {
  std::lock_guard<std::mutex> lock(g_outputMutex);
  Progress &p = *static_cast<Messages *>(pvContext)->pProgress;
  if (p.terminal) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (Seconds(p.start, now) >= p.delay && (!p.shown || Seconds(p.last, now) >= 0.2)) {
      p.last = now;
      p.shown = true;
      double mb = static_cast<double>(done) / 1e6;
      if (total)
        fprintf(stderr, "\rcvregtool: %s %3.0f%% (%.1f of %.1f MB)\033[K", p.pszVerb,
                100.0 * static_cast<double>(done) / static_cast<double>(total), mb,
                static_cast<double>(total) / 1e6);
      else
        fprintf(stderr, "\rcvregtool: %s %.1f MB\033[K", p.pszVerb, mb);
    }
  }
  return g_cancel ? 1 : 0;
}

void ClearProgress(Progress &p) {
  if (p.shown) {
    fputs("\r\033[K", stderr);
    p.shown = false;
  }
}

void OnMessage(void *pvContext, int kind, const char *pszText) {
  std::lock_guard<std::mutex> lock(g_outputMutex);
  Messages &m = *static_cast<Messages *>(pvContext);
  ClearProgress(*m.pProgress);
  if (kind == REG_TOOL_NOTE && m.pNotes)
    Out(pszText);
  else if (kind == REG_TOOL_PLACE || kind == REG_TOOL_ENGINE_LINE)
    fprintf(stderr, "%s\n", pszText);
  else
    Say(pszText);
}

// The engine library beside this program, as the build tree has it, else
// in lib64 beside its folder, as an installation has it (or the build's own
// choice when that is an absolute path).
std::string EngineLibraryPath() {
  std::string name = CVREGTOOL_ENGINE_LIBRARY;
  if (!name.empty() && name[0] == '/')
    return name;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return name;
  std::string dir(self, static_cast<size_t>(n));
  dir.erase(dir.rfind('/') + 1);
  const std::string beside = dir + name;
  const std::string installed = dir + "../lib64/" + name;
  if (access(beside.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0)
    return installed;
  return beside;
}

void *EngineCall(const char *pszSymbol) {
  static void *engine = nullptr;
  std::string library = EngineLibraryPath();
  if (!engine && !(engine = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL))) {
    Failed(std::string("cannot load the engine library: ") + dlerror());
    return nullptr;
  }
  // The library stays loaded: its engine may keep threads until exit.
  void *call = dlsym(engine, pszSymbol);
  if (!call)
    Failed(library + " has no " + pszSymbol);
  return call;
}

std::string DbDir() {
  const char *dir = getenv("CORVANE_REG_DB_DIR");
  return dir && *dir ? dir : kDefaultDbDir;
}

int Import(const std::string &file) {
  auto call = reinterpret_cast<decltype(&RegToolImport)>(EngineCall("RegToolImport"));
  if (!call)
    return kExitFailed;
  // The engine reads the file itself, a block at a time: a registry file
  // can be far larger than the memory the import needs.
  int fd = file == "-" ? 0 : open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Failed("cannot open " + Escaped(file) + ": " + strerror(errno));
  Progress progress = StartProgress("importing");
  Messages messages{&progress, stdout};
  RegToolCallbacks callbacks{&messages, OnMessage, OnProgress};
  std::string name = file == "-" ? "<stdin>" : Escaped(file);
  KSSTATUS rc = call(nullptr, name.c_str(), fd, &callbacks);
  if (fd != 0)
    close(fd);
  ClearProgress(progress);
  if (rc != 0)
    return Failed("import failed; the registry database is as it was", rc);
  return 0;
}

// The export's destination: a file written beside the target that
// replaces it only once it is complete and on disk, or a descriptor
// written in place (standard output, a character device, a FIFO).
struct ExportTarget {
  int fd = -1;
  bool ownFd = false;    // opened here: closed at the end
  bool regular = false;  // in place on a regular file (standard output): synced at the end
  std::string path;      // the file replaced; empty when written in place
  std::string temporary; // the new file beside it
};

int WriteAll(void *pvContext, const void *pvData, size_t length) {
  auto &target = *static_cast<ExportTarget *>(pvContext);
  const char *p = static_cast<const char *>(pvData);
  while (length) {
    ssize_t n = write(target.fd, p, length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      return EIO; // took nothing and said nothing: it would never end
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// The file a chain of symbolic links at the end of `path` leads to, or
// `path` when it is none: export writes the link's target and keeps the
// link (a backup path that links into a backup volume stays that). Links
// among the folders are the kernel's to follow. false with errno.
bool FollowLinks(std::string &path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
      return errno == ENOENT; // a missing file is made there
    if (!S_ISLNK(st.st_mode))
      return true;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      ssize_t n = readlink(path.c_str(), &target[0], target.size());
      if (n < 0)
        return false;
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (target.empty()) {
      errno = ENOENT;
      return false;
    }
    if (target[0] != '/') {
      size_t slash = path.rfind('/');
      if (slash != std::string::npos)
        target = path.substr(0, slash + 1) + target;
    }
    path = target;
  }
  errno = ELOOP;
  return false;
}

// Whether a path names standard output through its links (/dev/stdout,
// /dev/fd/1, /proc/self/fd/1): once a closed descriptor 1 holds /dev/null,
// its file alone cannot tell "/dev/stdout" from "/dev/null".
bool NamesStandardOutput(std::string path) {
  const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/1";
  for (int hops = 0; hops < 40; ++hops) {
    if (path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1" || path == own)
      return true;
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0)
      return false;
    std::string next(target, static_cast<size_t>(n));
    path = next[0] == '/' ? next : path.substr(0, path.rfind('/') + 1) + next;
  }
  return false;
}

// Decides where the export goes and opens it; 0, or the exit status after
// the failure's line. A directory, a socket or a block device is refused:
// none of them takes an XML file.
int OpenExportTarget(const std::string &file, ExportTarget &target) {
  if (file == "-") {
    if (g_stdoutClosed)
      return Failed("cannot write standard output: it is closed");
    fflush(stdout);
    target.fd = 1;
    struct stat out;
    target.regular = fstat(1, &out) == 0 && S_ISREG(out.st_mode);
    return 0;
  }
  const std::string shown = Escaped(file);
  struct stat st;
  if (stat(file.c_str(), &st) == 0) {
    struct stat out;
    const bool toStdout =
        g_stdoutClosed ? NamesStandardOutput(file)
                       : fstat(1, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino;
    if (toStdout) {
      // This process's own standard output (/dev/stdout, /proc/self/fd/1,
      // or the file it was sent to): written as "-" writes it.
      if (g_stdoutClosed)
        return Failed("cannot write " + shown + ": standard output is closed");
      fflush(stdout);
      target.fd = 1;
      target.regular = S_ISREG(st.st_mode);
      return 0;
    }
    if (S_ISDIR(st.st_mode))
      return Failed(shown + " is a folder: name a file (export writes one file)");
    if (S_ISSOCK(st.st_mode))
      return Failed(shown + " is a socket: export writes a file, a character device or a FIFO");
    if (S_ISBLK(st.st_mode))
      return Failed(shown +
                    " is a block device: export writes a file, a character device or a FIFO");
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
      // A FIFO's open waits for its reader, as any writer's does.
      target.fd = open(file.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (target.fd < 0)
        return Failed("cannot open " + shown + ": " + strerror(errno));
      target.ownFd = true;
      return 0;
    }
    if (!S_ISREG(st.st_mode))
      return Failed(shown + " is neither a file, a character device nor a FIFO");
  } else if (errno != ENOENT) {
    return Failed("cannot use " + shown + ": " + strerror(errno));
  }
  target.path = file;
  if (!FollowLinks(target.path))
    return Failed("cannot follow the links of " + shown + ": " + strerror(errno));
  struct stat now;
  if (stat(file.c_str(), &st) == 0 &&
      (stat(target.path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino))
    return Failed("cannot follow the links of " + shown + ": they do not lead to a file by name");
  std::string dir = ".", base = target.path;
  size_t slash = target.path.rfind('/');
  if (slash != std::string::npos) {
    dir = slash == 0 ? "/" : target.path.substr(0, slash);
    base = target.path.substr(slash + 1);
  }
  if (base.empty())
    throw UsageError{"export needs a file name, not a folder"};
  target.temporary = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  target.fd = mkostemp(&target.temporary[0], O_CLOEXEC);
  if (target.fd < 0)
    return Failed("cannot make a file in " + Escaped(dir) + ": " + strerror(errno));
  target.ownFd = true;
  // The mode the file had, else what a new file gets.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(target.fd, stat(target.path.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~mask));
  return 0;
}

// The end of an export written in place: what the file system reports
// only at the sync or the close is a failure too.
int FinishInPlace(const std::string &file, ExportTarget &target, KSSTATUS rc) {
  int error = 0;
  if (rc == 0 && target.regular && fsync(target.fd) != 0)
    error = errno;
  if (target.ownFd && close(target.fd) != 0 && !error && rc == 0)
    error = errno;
  std::string shown = file == "-" ? std::string("standard output") : Escaped(file);
  if (error)
    return Failed("cannot write " + shown + ": " + strerror(error));
  if (rc != 0)
    return Failed("export failed; what was written to " + shown + " is incomplete", rc);
  return 0;
}

int Export(const std::string &file) {
  auto call = reinterpret_cast<decltype(&RegToolExport)>(EngineCall("RegToolExport"));
  if (!call)
    return kExitFailed;
  ExportTarget target;
  if (int status = OpenExportTarget(file, target))
    return status;
  // After the open: a FIFO's open waits for its reader, and Ctrl-C must
  // still end that wait.
  CatchCancelSignals();
  Progress progress = StartProgress("exporting");
  Messages messages{&progress, nullptr};
  RegToolCallbacks callbacks{&messages, OnMessage, OnProgress};
  KSSTATUS rc = call(nullptr, WriteAll, &target, &callbacks);
  ClearProgress(progress);
  if (target.temporary.empty())
    return FinishInPlace(file, target, rc);
  int error = 0;
  if (rc == 0 && fsync(target.fd) != 0)
    error = errno;
  if (close(target.fd) != 0 && rc == 0 && !error)
    error = errno;
  if (rc == 0 && !error && rename(target.temporary.c_str(), target.path.c_str()) != 0)
    error = errno;
  if (rc != 0 || error) {
    unlink(target.temporary.c_str());
    if (error)
      return Failed("cannot write " + Escaped(target.path) + ": " + strerror(error) +
                    "; the file is as it was");
    return Failed("export failed; " + Escaped(target.path) + " is as it was", rc);
  }
  std::string dir = target.path.substr(0, target.path.rfind('/') + 1);
  int dirFd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return 0;
}

int Check() {
  auto call = reinterpret_cast<decltype(&RegToolCheck)>(EngineCall("RegToolCheck"));
  if (!call)
    return kExitFailed;
  Progress progress = StartProgress("checking");
  Messages messages{&progress, stdout};
  RegToolCallbacks callbacks{&messages, OnMessage, OnProgress};
  KSSTATUS rc = call(nullptr, &callbacks);
  ClearProgress(progress);
  if (rc != 0)
    return Failed("the check of the registry database in " + Escaped(DbDir()) +
                      " failed or found problems (see the lines above)",
                  rc);
  return 0;
}

int Run(const std::vector<std::string> &args) {
  if (args.empty())
    throw UsageError{"no command"};
  const std::string &command = args[0];
  SetDoing(args);
  auto expect = [&](size_t least, size_t most) {
    if (args.size() - 1 < least)
      throw UsageError{command + ": missing arguments"};
    if (args.size() - 1 > most)
      throw UsageError{command + ": too many arguments (" + std::to_string(args.size() - 1) +
                       " given, at most " + std::to_string(most) + ")"};
  };
  if (command == "help" || command == "-h" || command == "--help") {
    expect(0, 0);
    if (g_stdoutClosed)
      OutputFailed(EBADF);
    else if (fputs(kHelp, stdout) == EOF)
      OutputFailed(errno);
    return 0;
  }
  // The key path travels in open, create and delete requests (the first
  // two have the larger fixed part, which also bounds each key name as the
  // import does), a value name in the value requests.
  auto checkedKey = [](const std::string &text) {
    KeyPath key = ParseKey(text);
    CheckName(key.subPath, "the key path");
    CheckRequest<CreateKeyReqMsg>("the key path", key.subPath.size(), 0);
    return key;
  };
  auto checkValueName = [](const std::string &name) {
    CheckName(name, "the value name");
    // The import's rule: a name every request and reply about the value
    // carries (a set's request has the largest fixed part).
    if (name.size() > cvreg::wire::kMaxValueNameBytes)
      throw UsageError{"the value name is " + std::to_string(name.size()) +
                       " bytes; a value name is at most " +
                       std::to_string(cvreg::wire::kMaxValueNameBytes) +
                       " bytes (what every request and reply about a value carries)"};
  };
  if (command == "get") {
    expect(1, 2);
    KeyPath key = checkedKey(args[1]);
    if (args.size() == 3)
      checkValueName(args[2]);
    if (int status = RequireDaemon())
      return status;
    return Get(key, args.size() == 3 ? args[2].c_str() : nullptr);
  }
  if (command == "set") {
    expect(4, SIZE_MAX);
    KeyPath key = checkedKey(args[1]);
    checkValueName(args[2]);
    UINT32 type = ParseType(args[3]);
    std::vector<std::string> words(args.begin() + 4, args.end());
    CheckData(type, words);
    auto data = ParseData(type, words);
    CheckRequest<SetValueReqMsg>("the value's name and data", args[2].size(), data.size());
    if (int status = RequireDaemon())
      return status;
    return Set(key, args[2], type, data);
  }
  if (command == "delete") {
    expect(1, 2);
    KeyPath key = checkedKey(args[1]);
    if (args.size() == 3)
      checkValueName(args[2]);
    return Delete(key, args.size() == 3 ? args[2].c_str() : nullptr);
  }
  if (command == "enum") {
    expect(1, 1);
    KeyPath key = checkedKey(args[1]);
    if (int status = RequireDaemon())
      return status;
    return Enum(key);
  }
  if (command == "import" || command == "export" || command == "check") {
    expect(command == "check" ? 0 : 1, command == "check" ? 0 : 1);
    if (command == "export")
      return Export(args[1]); // catches them once its target is open
    CatchCancelSignals();
    if (command == "import")
      return Import(args[1]);
    return Check();
  }
  throw UsageError{"unknown command \"" + Escaped(command) + "\""};
}

} // namespace

int main(int argc, char **argv) {
  // Before the daemon's socket or a database file can take descriptor 0-2.
  unsigned closed = 0;
  if (!cvreg::FillStandardDescriptors(&closed)) {
    fprintf(stderr, "cvregtool: cannot open /dev/null for a closed standard descriptor: %s\n",
            strerror(errno));
    return kExitFailed;
  }
  g_stdoutClosed = (closed & cvreg::kStdoutWasClosed) != 0;
  int status;
  try {
    status = Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError &error) {
    fprintf(stderr, "cvregtool: %s\n", error.reason.c_str());
    fputs("usage: cvregtool COMMAND [ARGUMENT...]; 'cvregtool --help' lists the commands\n",
          stderr);
    return kExitUsage;
  }
  if (fflush(stdout) != 0)
    OutputFailed(errno);
  if (g_outputError) {
    Failed(std::string("writing to standard output failed: ") + strerror(g_outputError) +
           (g_stdoutClosed ? " (standard output is closed)" : ""));
    return kExitFailed;
  }
  return status;
}
