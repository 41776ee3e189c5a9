// cvregtool: the registry from a terminal.
//
//   cvregtool get KEY [VALUE]            one value (no VALUE: the default value)
//   cvregtool set KEY VALUE TYPE DATA... writes a value, creating missing keys
//   cvregtool enum KEY                   subkeys with their last-write times, then values
//   cvregtool import FILE                makes the registry database from an XML file
//   cvregtool export FILE                writes the registry database as XML
//   cvregtool check                      opens the registry database once
//
// get, set and enum go through libcvreg, so always to the daemon: the engine
// library would fall back in-process while the daemon is down and then hold
// the database, which keeps the daemon from starting. import, export and
// check work on the database file through the engine library, opened from
// the tool's own directory only for them; they never contact the daemon and
// fail while it runs (one opener per database).
//
// Exit status: 0 on success; 1 on a failure, with one line on standard error
// giving the status word and its code name; 2 after the usage text.
#include "cvreg.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#ifndef CVREGTOOL_ENGINE_LIBRARY
#define CVREGTOOL_ENGINE_LIBRARY "libcvregeng.so"
#endif

namespace {

const char kUsage[] = "usage: cvregtool get KEY [VALUE]\n"
                      "       cvregtool set KEY VALUE TYPE DATA...\n"
                      "       cvregtool enum KEY\n"
                      "       cvregtool import FILE\n"
                      "       cvregtool export FILE\n"
                      "       cvregtool check\n"
                      "KEY is HKEY_LOCAL_MACHINE or HKEY_CLASSES_ROOT (or HKLM, HKCR), then a\n"
                      "backslash and the path below it. TYPE is binary, uint32, string, mstring\n"
                      "or uint64; DATA is hexadecimal digit pairs for binary, a number (0x for\n"
                      "hexadecimal, a leading 0 for octal) for uint32 and uint64, one argument\n"
                      "for a string and one argument per string for an mstring.\n";

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Thrown for a command line the tool cannot use: the reason, then the usage.
struct UsageError {
  std::string reason;
};

const char *const kTypeWords[] = {"binary", "uint32", "string", "mstring", "uint64"};

const char *CodeName(KSSTATUS status) {
  if (KsStatusFacility(status) != KS_FACILITY_REGISTRY)
    return nullptr;
  switch (KsStatusCode(status)) {
  case KSSTATUS_UNSUCCESSFUL:
    return "KSSTATUS_UNSUCCESSFUL";
  case KSSTATUS_INVALID_HANDLE:
    return "KSSTATUS_INVALID_HANDLE";
  case KSSTATUS_INVALID_PARAMETER:
    return "KSSTATUS_INVALID_PARAMETER";
  case KSSTATUS_INSUFFICIENT_RESOURCES:
    return "KSSTATUS_INSUFFICIENT_RESOURCES";
  case KSSTATUS_BUFFER_TOO_SMALL:
    return "KSSTATUS_BUFFER_TOO_SMALL";
  case KSSTATUS_NO_MORE_ENTRIES:
    return "KSSTATUS_NO_MORE_ENTRIES";
  case KSSTATUS_OBJECT_NOT_FOUND:
    return "KSSTATUS_OBJECT_NOT_FOUND";
  case KSSTATUS_OPEN_FAILED:
    return "KSSTATUS_OPEN_FAILED";
  case KSSTATUS_NOT_SUPPORTED:
    return "KSSTATUS_NOT_SUPPORTED";
  default:
    return nullptr;
  }
}

int Fail(KSSTATUS status) {
  const char *name = CodeName(status);
  if (name)
    fprintf(stderr, "%08X %s\n", status, name);
  else
    fprintf(stderr, "%08X facility %u code %u\n", status, KsStatusFacility(status),
            KsStatusCode(status));
  return kExitFailed;
}

// ---- arguments ------------------------------------------------------------------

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
    throw UsageError{"unknown root key \"" + root + "\""};
  if (slash != std::string::npos)
    key.subPath = text.substr(slash + 1);
  return key;
}

UINT32 ParseType(const std::string &word) {
  for (UINT32 t = 0; t < sizeof kTypeWords / sizeof kTypeWords[0]; ++t)
    if (word == kTypeWords[t])
      return t;
  throw UsageError{"unknown type \"" + word + "\""};
}

uint64_t ParseNumber(const std::string &text, uint64_t max) {
  if (text.empty() || text[0] == '-' || text[0] == '+' ||
      isspace(static_cast<unsigned char>(text[0])))
    throw UsageError{"not a number: \"" + text + "\""};
  errno = 0;
  char *end = nullptr;
  unsigned long long value = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || value > max)
    throw UsageError{"not a number in range: \"" + text + "\""};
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
    throw UsageError{"one data argument expected for this type"};
  std::vector<char> data;
  switch (type) {
  case KSO_REG_BINARY: {
    const std::string &hex = args[0];
    if (hex.size() % 2 != 0)
      throw UsageError{"binary data needs pairs of hexadecimal digits"};
    for (size_t i = 0; i < hex.size(); i += 2) {
      int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
      if (high < 0 || low < 0)
        throw UsageError{"binary data needs pairs of hexadecimal digits"};
      data.push_back(static_cast<char>(high << 4 | low));
    }
    if (data.empty())
      throw UsageError{"no data"};
    break;
  }
  case KSO_REG_UINT32: {
    UINT32 value = static_cast<UINT32>(ParseNumber(args[0], 0xFFFFFFFFu));
    data.resize(sizeof value);
    memcpy(data.data(), &value, sizeof value);
    break;
  }
  case KSO_REG_UINT64: {
    UINT64 value = ParseNumber(args[0], UINT64_MAX);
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
      data.insert(data.end(), s.begin(), s.end());
      data.push_back('\0');
    }
    data.push_back('\0');
    break;
  }
  return data;
}

// ---- output -----------------------------------------------------------------------

// The data as text lines, in the forms the registry stores: %#x and %#llx
// for numbers, lower-case digit pairs for binary, one line per string.
std::vector<std::string> DataLines(UINT32 type, const std::vector<char> &data) {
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

int Get(const KeyPath &key, const char *valueName) {
  OpenKey open;
  KSSTATUS rc = CVRegOpenKeyExA(key.root, key.subPath.c_str(), 0, 0, open.out());
  if (KsStatusFailed(rc))
    return Fail(rc);
  UINT32 type = 0;
  std::vector<char> data;
  for (;;) {
    UINT32 length = 0;
    rc = CVRegQueryValueExA(open.get(), valueName, nullptr, &type, nullptr, &length);
    if (KsStatusFailed(rc))
      return Fail(rc);
    data.assign(length ? length : 1, '\0');
    length = static_cast<UINT32>(data.size());
    rc = CVRegQueryValueExA(open.get(), valueName, nullptr, &type, data.data(), &length);
    if (KsStatusCode(rc) == KSSTATUS_BUFFER_TOO_SMALL && KsStatusFailed(rc))
      continue; // the value grew in between
    if (KsStatusFailed(rc))
      return Fail(rc);
    data.resize(length);
    break;
  }
  printf("%s\n", TypeWord(type).c_str());
  for (auto &line : DataLines(type, data))
    printf("%s\n", line.c_str());
  return 0;
}

int Set(const KeyPath &key, const std::string &valueName, UINT32 type,
        const std::vector<char> &data) {
  OpenKey open;
  UINT32 disposition = 0;
  KSSTATUS rc = CVRegCreateKeyExA(key.root, key.subPath.c_str(), 0, nullptr, 0, 0, nullptr,
                                  open.out(), &disposition);
  if (KsStatusFailed(rc))
    return Fail(rc);
  std::vector<char> bytes = data;
  rc = CVRegSetValueExA(open.get(), valueName.c_str(), 0, type, bytes.data(),
                        static_cast<UINT32>(bytes.size()));
  if (KsStatusFailed(rc))
    return Fail(rc);
  return 0;
}

bool EndOfList(KSSTATUS rc) {
  return KsStatusFailed(rc) && KsStatusCode(rc) == KSSTATUS_NO_MORE_ENTRIES;
}

int Enum(const KeyPath &key) {
  OpenKey open;
  KSSTATUS rc = CVRegOpenKeyExA(key.root, key.subPath.c_str(), 0, 0, open.out());
  if (KsStatusFailed(rc))
    return Fail(rc);
  std::vector<std::string> out;
  for (UINT32 index = 0;; ++index) {
    int length = 0;
    rc = CVRegEnumKeyExA(open.get(), index, nullptr, &length, nullptr, nullptr, nullptr, nullptr);
    if (EndOfList(rc))
      break;
    if (KsStatusFailed(rc))
      return Fail(rc);
    std::vector<char> name(static_cast<size_t>(length > 0 ? length : 1) + 1, '\0');
    length = static_cast<int>(name.size());
    UINT64 lastWrite = 0;
    rc = CVRegEnumKeyExA(open.get(), index, name.data(), &length, nullptr, nullptr, nullptr,
                         &lastWrite);
    if (EndOfList(rc))
      break; // deleted in between
    if (KsStatusFailed(rc))
      return Fail(rc);
    out.push_back(std::string(name.data()) + "\\\t" + TimeText(lastWrite));
  }
  for (UINT32 index = 0;; ++index) {
    int nameLength = 0;
    UINT32 type = 0, dataLength = 0;
    rc = CVRegEnumValueA(open.get(), index, nullptr, &nameLength, nullptr, &type, nullptr,
                         &dataLength);
    if (EndOfList(rc))
      break;
    if (KsStatusFailed(rc))
      return Fail(rc);
    std::vector<char> name(static_cast<size_t>(nameLength > 0 ? nameLength : 1) + 1, '\0');
    std::vector<char> data(dataLength ? dataLength : 1, '\0');
    nameLength = static_cast<int>(name.size());
    dataLength = static_cast<UINT32>(data.size());
    rc = CVRegEnumValueA(open.get(), index, name.data(), &nameLength, nullptr, &type, data.data(),
                         &dataLength);
    if (EndOfList(rc))
      break;
    if (KsStatusFailed(rc) && KsStatusCode(rc) == KSSTATUS_BUFFER_TOO_SMALL) {
      --index; // changed in between: this index again
      continue;
    }
    if (KsStatusFailed(rc))
      return Fail(rc);
    data.resize(dataLength);
    auto lines = DataLines(type, data);
    std::string line = std::string(name.data()) + "\t" + TypeWord(type);
    if (type == KSO_REG_MULTI_SZ) {
      out.push_back(line);
      for (auto &s : lines)
        out.push_back("\t\t" + s);
    } else {
      out.push_back(line + "\t" + (lines.empty() ? std::string() : lines[0]));
    }
  }
  for (auto &line : out)
    printf("%s\n", line.c_str());
  return 0;
}

// ---- maintenance commands -------------------------------------------------------------

// The engine library beside this program (or the build's own choice when
// that is an absolute path).
std::string EngineLibraryPath() {
  std::string name = CVREGTOOL_ENGINE_LIBRARY;
  if (!name.empty() && name[0] == '/')
    return name;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return name;
  std::string dir(self, static_cast<size_t>(n));
  return dir.substr(0, dir.rfind('/') + 1) + name;
}

// The daemon changes its directory, and the library may be asked from
// anywhere: every path handed on is absolute.
std::string Absolute(const std::string &path) {
  if (!path.empty() && path[0] == '/')
    return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd))
    return path;
  return std::string(cwd) + "/" + path;
}

// The database file the engine library will open (its own rule).
std::string DatabasePath() {
  const char *dir = getenv("CORVANE_REG_DB_DIR");
  std::string base = dir && *dir ? dir : "/var/opt/tolvar/corvane/cvregd/db";
  return base + "/corvane_registry.db";
}

// True when another process holds the database's lock file, as a running
// daemon (or a process that fell back in-process) does.
bool DatabaseInUse() {
  // The database's lock file: its base name (the extension replaced) + ".lck".
  std::string lock = DatabasePath();
  lock = lock.substr(0, lock.rfind('.')) + ".lck";
  int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return held;
}

int Maintain(const std::string &command, const std::string &file) {
  std::string library = EngineLibraryPath();
  void *engine = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!engine) {
    fprintf(stderr, "cvregtool: cannot load the engine library: %s\n", dlerror());
    return kExitFailed;
  }
  std::string path = Absolute(file);
  KSSTATUS rc;
  if (command == "check") {
    auto check = reinterpret_cast<KSSTATUS (*)()>(dlsym(engine, "CVRegCheckDb"));
    if (!check) {
      fprintf(stderr, "cvregtool: %s has no CVRegCheckDb\n", library.c_str());
      return kExitFailed;
    }
    rc = check();
  } else {
    const char *symbol = command == "import" ? "CVRegImportToDb" : "CVRegExportFromDb";
    auto call = reinterpret_cast<KSSTATUS (*)(char *)>(dlsym(engine, symbol));
    if (!call) {
      fprintf(stderr, "cvregtool: %s has no %s\n", library.c_str(), symbol);
      return kExitFailed;
    }
    rc = call(&path[0]);
  }
  // The library stays loaded: its engine may keep threads until exit.
  if (!KsStatusFailed(rc) && rc == 0)
    return 0;
  int status = Fail(rc);
  if (DatabaseInUse())
    fprintf(stderr, "cvregtool: the registry database is in use (is cvregd running?); "
                    "stop the daemon first\n");
  return status;
}

int Run(const std::vector<std::string> &args) {
  if (args.empty())
    throw UsageError{""};
  const std::string &command = args[0];
  if (command == "get" && (args.size() == 2 || args.size() == 3))
    return Get(ParseKey(args[1]), args.size() == 3 ? args[2].c_str() : nullptr);
  if (command == "set" && args.size() >= 5) {
    UINT32 type = ParseType(args[3]);
    auto data = ParseData(type, std::vector<std::string>(args.begin() + 4, args.end()));
    return Set(ParseKey(args[1]), args[2], type, data);
  }
  if (command == "enum" && args.size() == 2)
    return Enum(ParseKey(args[1]));
  if ((command == "import" || command == "export") && args.size() == 2)
    return Maintain(command, args[1]);
  if (command == "check" && args.size() == 1)
    return Maintain(command, std::string());
  throw UsageError{""};
}

} // namespace

int main(int argc, char **argv) {
  try {
    int status = Run(std::vector<std::string>(argv + 1, argv + argc));
    fflush(stdout);
    return status;
  } catch (const UsageError &error) {
    if (!error.reason.empty())
      fprintf(stderr, "cvregtool: %s\n", error.reason.c_str());
    fputs(kUsage, stderr);
    return kExitUsage;
  }
}
