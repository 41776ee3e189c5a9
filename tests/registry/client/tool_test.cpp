// cvregtool as a person uses it: real processes against a running daemon
// (DaemonProgram(): cvregd on a registry that cvregtool imported, or the test
// daemon where the build has no engine), inside this program's private mount
// namespace. Import, export and check need the engine library beside the tool.
#include "daemon_fixture.h"
#include "private_mounts.h"

#include "ks_base.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include <signal.h>

namespace cvregtest {

// Levels of the deeper registry (--deep-levels).
long g_deepLevels = 20000;
// Rounds of the start race (--start-races).
int g_startRaces = 6;

namespace {

using namespace std::chrono_literals;

struct ToolResult {
  int exit = -1;
  std::string out, err;
  long peakKiB = -1; // the process's own peak resident set
};

ToolResult RunTool(const std::vector<std::string> &args,
                   const std::map<std::string, std::string> &env = {}) {
  DaemonProcess tool(RegistryToolProgram());
  std::map<std::string, std::string> withDir = env;
  // The tool never needs the fixture's registry; a folder keeps the fixture
  // from making one for it.
  if (!withDir.count("CORVANE_REG_DB_DIR"))
    withDir["CORVANE_REG_DB_DIR"] = "/nonexistent-registry";
  ToolResult result;
  if (!tool.start(args, withDir)) {
    ADD_FAILURE() << "cannot start cvregtool: " << tool.describe();
    return result;
  }
  auto exit = tool.wait(120s);
  if (!exit || !exit->exited) {
    ADD_FAILURE() << "cvregtool did not exit: " << tool.describe();
    return result;
  }
  result.exit = exit->status;
  result.out = tool.stdoutText();
  result.err = tool.stderrText();
  result.peakKiB = tool.peakRssKiB();
  return result;
}

// The tool through /bin/sh, for redirections: "TOOL" in the command line
// stands for the tool's path.
ToolResult RunShell(const std::string &command,
                    const std::map<std::string, std::string> &env = {}) {
  std::string line = command;
  for (size_t at; (at = line.find("TOOL")) != std::string::npos;)
    line.replace(at, 4, "'" + RegistryToolProgram() + "'");
  DaemonProcess shell("/bin/sh");
  std::map<std::string, std::string> withDir = env;
  if (!withDir.count("CORVANE_REG_DB_DIR"))
    withDir["CORVANE_REG_DB_DIR"] = "/nonexistent-registry";
  ToolResult result;
  if (!shell.start({"-c", line}, withDir)) {
    ADD_FAILURE() << "cannot start /bin/sh: " << shell.describe();
    return result;
  }
  auto exit = shell.wait(120s);
  if (!exit || !exit->exited) {
    ADD_FAILURE() << "the shell did not exit: " << shell.describe();
    return result;
  }
  result.exit = exit->status;
  result.out = shell.stdoutText();
  result.err = shell.stderrText();
  result.peakKiB = shell.peakRssKiB();
  return result;
}

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Times vary; the golden text holds "<time>".
std::string MaskTimes(const std::string &text) {
  static const std::regex time("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC");
  return std::regex_replace(text, time, "<time>");
}

std::string Shown(const std::vector<std::string> &args) {
  std::string text = "cvregtool";
  for (auto &a : args)
    text += " '" + a + "'";
  return text;
}

class ToolTest : public ::testing::Test {
protected:
  void SetUp() override {
    CV_REQUIRE_PRIVATE_MOUNTS();
    ASSERT_FALSE(RegistryToolProgram().empty());
    unlink(kDaemonSocketPath);
  }

  void StartDaemon() {
    m_daemon = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(m_daemon->start({})) << m_daemon->describe();
    ASSERT_TRUE(m_daemon->waitReady(60s)) << m_daemon->describe();
  }

  // cvregd on the registry in dir.
  void StartDaemonOn(const std::string &dir) {
    m_daemon = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(m_daemon->start({}, {{"CORVANE_REG_DB_DIR", dir}})) << m_daemon->describe();
    ASSERT_TRUE(m_daemon->waitReady(60s)) << m_daemon->describe();
  }

  void StopDaemon() {
    ASSERT_TRUE(m_daemon->sigterm());
    auto exit = m_daemon->wait(180s);
    ASSERT_TRUE(exit) << m_daemon->describe();
    EXPECT_EQ(*exit, (ExitInfo{true, 0})) << m_daemon->describe();
  }

  std::unique_ptr<DaemonProcess> m_daemon;
};

const char kNotFoundStatus[] =
    "(C7F1000B KSSTATUS_OBJECT_NOT_FOUND: the key or value does not exist)\n";

// One session at a terminal: each command's exit status and exact output, in
// order (later commands read what earlier ones wrote).
TEST_F(ToolTest, CommandsGiveTheirGoldenOutputAndStatus) {
  StartDaemon();
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string err = "";
  };
  const std::string K = "HKLM\\Tool\\Types";
  const std::vector<Case> cases = {
      // Each type written from its text form and read back in the stored form.
      {{"set", K, "Bin", "binary", "00FF10a0"}, 0, ""},
      {{"get", K, "Bin"}, 0, "binary\n00ff10a0\n"},
      {{"set", K, "Dec", "uint32", "8760"}, 0, ""},
      {{"get", K, "Dec"}, 0, "uint32\n0x2238\n"},
      {{"set", K, "Hex", "uint32", "0xFFFFFFFF"}, 0, ""},
      {{"get", K, "Hex"}, 0, "uint32\n0xffffffff\n"},
      {{"set", K, "Oct", "uint32", "010"}, 0, ""},
      {{"get", K, "Oct"}, 0, "uint32\n0x8\n"},
      {{"set", K, "Zero", "uint32", "0"}, 0, ""},
      {{"get", K, "Zero"}, 0, "uint32\n0\n"},
      {{"set", K, "Big", "uint64", "18446744073709551615"}, 0, ""},
      {{"get", K, "Big"}, 0, "uint64\n0xffffffffffffffff\n"},
      {{"set", K, "Text", "string", "hello world"}, 0, ""},
      {{"get", K, "Text"}, 0, "string\nhello world\n"},
      {{"set", K, "List", "mstring", "alpha", "beta gamma", "delta"}, 0, ""},
      {{"get", K, "List"}, 0, "mstring\nalpha\nbeta gamma\ndelta\n"},
      // Names ignore case; the root word takes any case and its short form.
      {{"get", "hkey_local_machine\\tool\\TYPES", "text"}, 0, "string\nhello world\n"},
      // A set replaces the value, whatever its type was.
      {{"set", K, "Text", "uint64", "0x10"}, 0, ""},
      {{"get", K, "TEXT"}, 0, "uint64\n0x10\n"},
      // No VALUE names the default value ("@" names it in a set).
      {{"set", K, "@", "string", "the default"}, 0, ""},
      {{"get", K}, 0, "string\nthe default\n"},
      // set creates every missing level; '/' is part of a name.
      {{"set", "HKLM\\Tool\\a/b\\c", "V", "uint32", "1"}, 0, ""},
      {{"enum", "HKLM\\Tool"}, 0, "a/b\\\t<time>\nTypes\\\t<time>\n"},
      {{"enum", "HKLM\\Tool\\a/b"}, 0, "c\\\t<time>\n"},
      // Values newest first, after the subkeys.
      {{"enum", K},
       0,
       "default\tstring\tthe default\n"
       "Text\tuint64\t0x10\n"
       "List\tmstring\n\t\talpha\n\t\tbeta gamma\n\t\tdelta\n"
       "Big\tuint64\t0xffffffffffffffff\n"
       "Zero\tuint32\t0\n"
       "Oct\tuint32\t0x8\n"
       "Hex\tuint32\t0xffffffff\n"
       "Dec\tuint32\t0x2238\n"
       "Bin\tbinary\t00ff10a0\n"},
      {{"enum", "HKCR"}, 0, ""},
      // A missing key and a missing value, told apart, with what was asked.
      {{"get", "HKLM\\Tool\\Missing", "V"},
       1,
       "",
       std::string("cvregtool: get HKLM\\Tool\\Missing V: key not found ") + kNotFoundStatus},
      {{"enum", "HKLM\\Tool\\Missing"},
       1,
       "",
       std::string("cvregtool: enum HKLM\\Tool\\Missing: key not found ") + kNotFoundStatus},
      {{"get", K, "Missing"},
       1,
       "",
       std::string("cvregtool: get HKLM\\Tool\\Types Missing: value \"Missing\" not found ") +
           kNotFoundStatus},
      {{"get", K, "@"}, 0, "string\nthe default\n"},
      // delete: a value, then a key without subkeys; not found and subkeys
      // told apart.
      {{"delete", K, "Zero"}, 0, ""},
      {{"delete", K, "Zero"},
       1,
       "",
       std::string("cvregtool: delete HKLM\\Tool\\Types Zero: value \"Zero\" not found ") +
           kNotFoundStatus},
      {{"get", K, "Zero"},
       1,
       "",
       std::string("cvregtool: get HKLM\\Tool\\Types Zero: value \"Zero\" not found ") +
           kNotFoundStatus},
      {{"delete", K, "@"}, 0, ""},
      {{"get", K},
       1,
       "",
       std::string("cvregtool: get HKLM\\Tool\\Types: the default value not found ") +
           kNotFoundStatus},
      {{"delete", "HKLM\\Tool\\a/b"},
       1,
       "",
       "cvregtool: delete HKLM\\Tool\\a/b: the key has subkeys: delete them first (C7F10001 "
       "KSSTATUS_UNSUCCESSFUL: the operation failed)\n"},
      {{"delete", "HKLM\\Tool\\a/b\\c"}, 0, ""},
      {{"delete", "HKLM\\Tool\\a/b"}, 0, ""},
      {{"delete", "HKLM\\Tool\\a/b"},
       1,
       "",
       std::string("cvregtool: delete HKLM\\Tool\\a/b: key not found ") + kNotFoundStatus},
      {{"enum", "HKLM\\Tool"}, 0, "Types\\\t<time>\n"},
      // Names and data with control characters and backslashes stay on
      // their line, escaped.
      {{"set", "HKLM\\Tool\\Esc", "tab\there", "string", "line\nbreak\\"}, 0, ""},
      {{"set", "HKLM\\Tool\\Esc", "list", "mstring", "a\tb", "c"}, 0, ""},
      {{"enum", "HKLM\\Tool\\Esc"},
       0,
       "list\tmstring\n\t\ta\\tb\n\t\tc\n"
       "tab\\there\tstring\tline\\nbreak\\\\\n"},
      // A lone CR or LF in a name travels (only the pair CR LF cannot).
      {{"set", "HKLM\\Tool\\Lines", "a\rb", "string", "1"}, 0, ""},
      {{"set", "HKLM\\Tool\\Lines\\c\nd", "e\n\r", "string", "2"}, 0, ""},
      {{"get", "HKLM\\Tool\\Lines\\c\nd", "e\n\r"}, 0, "string\n2\n"},
      {{"enum", "HKLM\\Tool\\Lines"}, 0, "c\\nd\\\t<time>\na\\rb\tstring\t1\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(Shown(c.args));
    ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_EQ(MaskTimes(r.out), c.out);
    EXPECT_EQ(r.err, c.err);
  }
  StopDaemon();
}

// Command lines the tool cannot use print the usage text and exit 2 without
// asking the daemon anything (none runs here).
TEST_F(ToolTest, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"get"},
      {"get", "HKLM\\a", "v", "extra"},
      {"get", "HKCU\\Software", "v"},
      {"get", "Software\\Tolvar", "v"},
      {"enum"},
      {"set", "HKLM\\a", "v", "uint32"},
      {"set", "HKLM\\a", "v", "dword", "1"},
      {"set", "HKLM\\a", "v", "uint32", "4294967296"},
      {"set", "HKLM\\a", "v", "uint32", "-1"},
      {"set", "HKLM\\a", "v", "uint32", "12abc"},
      {"set", "HKLM\\a", "v", "uint32", "1", "2"},
      {"set", "HKLM\\a", "v", "uint64", "18446744073709551616"},
      {"set", "HKLM\\a", "v", "binary", "abc"},
      {"set", "HKLM\\a", "v", "binary", "zz"},
      {"set", "HKLM\\a", "v", "binary", ""},
      {"import"},
      {"export", "a", "b"},
      {"check", "extra"},
  };
  for (auto &args : cases) {
    SCOPED_TRACE(Shown(args));
    ToolResult r = RunTool(args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(r.err, "'cvregtool --help' lists the commands\n")) << r.err;
  }
}

// Each refusal says what is wrong.
TEST_F(ToolTest, UsageErrorsSayWhy) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"bogus"}, "unknown command \"bogus\""},
      {{"get", "HKLM\\a", "v", "extra"}, "get: too many arguments (3 given, at most 2)"},
      {{"check", "extra"}, "check: too many arguments"},
      {{"enum"}, "enum: missing arguments"},
      {{"get", "HKCU\\Software", "v"}, "unknown root key \"HKCU\""},
      {{"set", "HKLM\\a", "v", "dword", "1"}, "unknown type \"dword\""},
      {{"set", "HKLM\\a", "v", "uint32", "8080x"}, "uint32 data \"8080x\" is not a whole number"},
      {{"set", "HKLM\\a", "v", "uint32", "99999999999"}, "is out of range"},
      // Long data is shown by its start and its length.
      {{"set", "HKLM\\a", "v", "uint32", "1" + std::string(100, '2') + "x"},
       "uint32 data \"1" + std::string(63, '2') + "... (102 bytes)\" is not a whole number"},
      {{"set", "HKLM\\a", "v", "mstring", "a", "", "b"}, "an mstring cannot hold an empty string"},
      {{"set", "HKLM\\a", "v", "binary", std::string(2050, 'a')},
       "binary data of 1025 bytes; a binary value holds at most 1024"},
      {{"delete", "HKLM"}, "a root key cannot be deleted"},
      {{"help", "me"}, "help: too many arguments"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(Shown(c.first));
    ToolResult r = RunTool(c.first);
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(Contains(r.err, c.second)) << r.err;
  }
  // The largest binary value passes the tool's own check.
  std::string hex(2048, 'a');
  ToolResult r = RunTool({"set", "HKLM\\a", "v", "binary", hex});
  EXPECT_EQ(r.exit, 1) << r.err; // no daemon here
}

// --help, -h and help print every command with its limits on standard
// output and exit 0.
TEST_F(ToolTest, HelpListsEveryCommand) {
  for (const char *word : {"--help", "-h", "help"}) {
    SCOPED_TRACE(word);
    ToolResult r = RunTool({word});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.err, "");
    for (const char *part : {"get KEY [VALUE]", "set KEY VALUE TYPE DATA...", "delete KEY [VALUE]",
                             "enum KEY", "import FILE", "export FILE", "check", "1 to 1024 bytes",
                             "16 MiB", "reg-socket", "CORVANE_REG_DB_DIR"})
      EXPECT_TRUE(Contains(r.out, part)) << part;
  }
  // Standard output that cannot be written fails the command.
  ToolResult full = RunShell("TOOL --help >/dev/full");
  EXPECT_EQ(full.exit, 1);
  EXPECT_TRUE(Contains(full.err, "writing to standard output failed: No space left on device"))
      << full.err;
}

// The tool looks at the socket before its first request: with nothing
// answering it says so at once, without libcvreg's first-use wait.
TEST_F(ToolTest, DaemonDownFailsAtOnce) {
  ToolResult r = RunTool({"get", "HKLM\\Software", "V"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cvregtool: get HKLM\\Software V: daemon not running (nothing answers on "
                   "/var/opt/tolvar/corvane/cvregd/reg-socket: No such file or directory); start "
                   "cvregd\n");
}

// enum into a full file system fails; so does get.
TEST_F(ToolTest, OutputWriteFailuresFail) {
  StartDaemon();
  ASSERT_EQ(RunTool({"set", "HKLM\\Full", "V", "string", "x"}).exit, 0);
  for (const char *command :
       {"TOOL enum 'HKLM\\Full' >/dev/full", "TOOL get 'HKLM\\Full' V >/dev/full"}) {
    SCOPED_TRACE(command);
    ToolResult r = RunShell(command);
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(Contains(r.err, "writing to standard output failed")) << r.err;
  }
  StopDaemon();
}

// What the registry cannot take is refused before anything is sent (no
// daemon runs here), saying which part and why.
TEST_F(ToolTest, RefusesWhatTheRegistryCannotTakeBeforeSending) {
  const std::string K = "HKLM\\Software";
  const struct {
    const char *what;
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {"Latin-1 string",
       {"set", K, "V", "string", "h\xe9llo"},
       "the string is not UTF-8: byte 2 (0xE9) begins no whole UTF-8 character"},
      {"character above U+FFFF",
       {"set", K, "V", "string", "smile \xf0\x9f\x98\x80"},
       "the string holds U+1F600 (at byte 7), a character above U+FFFF, which the registry "
       "cannot store"},
      {"mstring's second string",
       {"set", K, "V", "mstring", "ok", "b\xff"},
       "string 2 of the mstring is not UTF-8: byte 2 (0xFF)"},
      {"overlong form", {"set", K, "V", "string", "\xc0\xaf"}, "the string is not UTF-8: byte 1"},
      {"surrogate", {"set", K, "V", "string", "\xed\xa0\x80"}, "the string is not UTF-8: byte 1"},
      {"cut-off character",
       {"set", K, "V", "string", "ab\xe2\x82"},
       "the string is not UTF-8: byte 3 (0xE2)"},
      {"key path", {"get", "HKLM\\Soft\xe9ware", "V"}, "the key path is not UTF-8: byte 5 (0xE9)"},
      {"key path above U+FFFF",
       {"enum", "HKLM\\\xf0\x9f\x98\x80"},
       "the key path holds U+1F600 (at byte 1)"},
      {"value name", {"set", K, "n\xe4me", "uint32", "1"}, "the value name is not UTF-8: byte 2"},
      {"value name to delete", {"delete", K, "\x80"}, "the value name is not UTF-8: byte 1 (0x80)"},
      {"value name with CR LF",
       {"set", K, "a\r\nb", "uint32", "1"},
       "the value name holds CR LF, which a request cannot carry"},
      {"key path with CR LF", {"delete", "HKLM\\a\r\nb"}, "the key path holds CR LF"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(Contains(r.err, "cvregtool: " + c.reason)) << r.err;
  }
  // Non-ASCII text that is UTF-8 passes the checks (and meets no daemon).
  ToolResult fine = RunTool({"set", K, "n\xc3\xa4me", "string", "h\xc3\xa9llo \xe2\x82\xac"});
  EXPECT_EQ(fine.exit, 1);
  EXPECT_TRUE(Contains(fine.err, "daemon not running")) << fine.err;
}

// A standard output closed at start (>&-) is not handed to the daemon's
// socket: a command that writes output fails as ls >&- does, one that
// writes none succeeds, and the connection stays sound.
TEST_F(ToolTest, ClosedStandardOutputFailsTheCommandsThatWriteIt) {
  StartDaemon();
  ASSERT_EQ(RunTool({"set", "HKLM\\Closed", "V", "string", "kept"}).exit, 0);
  const char kClosed[] =
      "writing to standard output failed: Bad file descriptor (standard output is closed)";
  for (const char *command :
       {"TOOL get 'HKLM\\Closed' V >&-", "TOOL enum 'HKLM\\Closed' >&-", "TOOL --help >&-"}) {
    SCOPED_TRACE(command);
    ToolResult r = RunShell(command);
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(Contains(r.err, kClosed)) << r.err;
  }
  ToolResult quiet = RunShell("TOOL set 'HKLM\\Closed' W uint32 7 >&-");
  EXPECT_EQ(quiet.exit, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  // Standard input and error closed as well change nothing of that.
  ToolResult all = RunShell("TOOL get 'HKLM\\Closed' W <&- 2>&- >&-; echo $?");
  EXPECT_EQ(all.out, "1\n");
  ToolResult r = RunTool({"enum", "HKLM\\Closed"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "W\tuint32\t0x7\nV\tstring\tkept\n");
  StopDaemon();
}

// cvregd started with its standard descriptors closed fills them with
// /dev/null, so its socket and database files take other numbers.
TEST_F(ToolTest, DaemonFillsClosedStandardDescriptors) {
  m_daemon = std::make_unique<DaemonProcess>("/bin/sh");
  ASSERT_TRUE(m_daemon->start({"-c", "exec '" + DaemonProgram() + "' <&- >&- 2>&-"}))
      << m_daemon->describe();
  ASSERT_TRUE(m_daemon->waitReady(60s)) << m_daemon->describe();
  const std::string fds = "/proc/" + std::to_string(m_daemon->pid()) + "/fd/";
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(fds + std::to_string(fd), ec).string(), "/dev/null")
        << fd << "\n"
        << DescribeFds(m_daemon->pid());
  }
  ASSERT_EQ(RunTool({"set", "HKLM\\Fds", "V", "string", "x"}).exit, 0);
  ToolResult r = RunTool({"get", "HKLM\\Fds", "V"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "string\nx\n");
  StopDaemon();
}

#ifdef CVREGTOOL_HAS_ENGINE

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const char kSmallRegistry[] =
    "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x5f000000\">\n"
    "  <key name=\"Software\" lastwritetime=\"0x5f000001\">\n"
    "    <kval name=\"Port\" type=\"uint32\"><value>0x1bb</value></kval>\n"
    "    <kval name=\"Names\" type=\"mstring\"><value>b</value><value>a</value></kval>\n"
    "    <kval name=\"Blob\" type=\"binary\"><value>00ff</value></kval>\n"
    "    <kval name=\"Big\" type=\"uint64\"><value>0x100000000</value></kval>\n"
    "    <kval name=\"Text\" type=\"string\"><value>some text</value></kval>\n"
    "  </key>\n"
    "</key>\n"
    "<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0\"></key>\n";

// The files of a folder, sorted.
std::vector<std::string> FilesIn(const std::string &dir) {
  std::vector<std::string> names;
  for (auto &entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The deepest a key lies, its root key level 1.
constexpr size_t kDepthLimit = 512;

// A registry of one chain of keys named name below HKEY_LOCAL_MACHINE,
// levels deep with the root (one key a line, the root on line 1), and a
// string value "v" in the deepest key.
std::string NestedRegistry(size_t levels, const std::string &name = "k") {
  std::string text = "<key name=\"HKEY_LOCAL_MACHINE\">\n";
  for (size_t level = 2; level <= levels; ++level)
    text += "<key name=\"" + name + "\">\n";
  text += "<kval name=\"v\" type=\"string\"><value>deep</value></kval>\n";
  for (size_t level = 1; level <= levels; ++level)
    text += "</key>\n";
  return text;
}

// The path of the deepest key of NestedRegistry(levels).
std::string NestedKey(size_t levels) {
  std::string path = "HKLM";
  for (size_t level = 2; level <= levels; ++level)
    path += "\\k";
  return path;
}

// The database of a daemon that runs is held: export and check refuse and
// say why, and a failed export leaves the file it would have replaced.
TEST_F(ToolTest, ExportWhileTheDaemonRunsKeepsTheOldFile) {
  StartDaemon();
  std::string dir = m_daemon->registryDir();
  ASSERT_FALSE(dir.empty());
  std::string out = MakeTempDir("cvregtool-export");
  WriteFile(out + "/backup.xml", "the old backup\n");
  ToolResult r = RunTool({"export", out + "/backup.xml"}, {{"CORVANE_REG_DB_DIR", dir}});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(Contains(r.err, "the registry database " + dir +
                                  "/corvane_registry.db did not open: 0xC201 TK_ERR_ACCESS_DENIED"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "(is cvregd running?), stop it first")) << r.err;
  EXPECT_TRUE(Contains(r.err, "backup.xml is as it was")) << r.err;
  EXPECT_EQ(ReadFile(out + "/backup.xml"), "the old backup\n");
  EXPECT_EQ(FilesIn(out), std::vector<std::string>{"backup.xml"});
  ToolResult check = RunTool({"check"}, {{"CORVANE_REG_DB_DIR", dir}});
  EXPECT_EQ(check.exit, 1);
  EXPECT_TRUE(Contains(check.err, "stop it first")) << check.err;
  StopDaemon();
  check = RunTool({"check"}, {{"CORVANE_REG_DB_DIR", dir}});
  EXPECT_EQ(check.exit, 0) << check.err;
  EXPECT_EQ(check.err, "");
  EXPECT_TRUE(Contains(check.out, "/corvane_registry.db: no corruption found")) << check.out;
  // Now it works, and replaces the file; "-" writes the same bytes to
  // standard output.
  r = RunTool({"export", out + "/backup.xml"}, {{"CORVANE_REG_DB_DIR", dir}});
  EXPECT_EQ(r.exit, 0) << r.err;
  std::string exported = ReadFile(out + "/backup.xml");
  EXPECT_TRUE(Contains(exported, "HKEY_LOCAL_MACHINE"));
  EXPECT_EQ(FilesIn(out), std::vector<std::string>{"backup.xml"});
  ToolResult toStdout = RunTool({"export", "-"}, {{"CORVANE_REG_DB_DIR", dir}});
  EXPECT_EQ(toStdout.exit, 0) << toStdout.err;
  EXPECT_EQ(toStdout.out, exported);
  ToolResult full = RunShell("TOOL export - >/dev/full", {{"CORVANE_REG_DB_DIR", dir}});
  EXPECT_EQ(full.exit, 1);
  EXPECT_TRUE(Contains(full.err, "writing the export failed: No space left on device")) << full.err;
  std::filesystem::remove_all(out);
}

// import, export three times over: the second and third exports are the
// same bytes, both roots are there, and relative paths name files in the
// caller's directory; standard input imports the same.
TEST_F(ToolTest, ImportExportRoundTripSettles) {
  std::string base = MakeTempDir("cvregtool-roundtrip");
  std::string source = base + "/source.xml";
  WriteFile(source, kSmallRegistry);
  std::vector<std::string> exports;
  std::string input = source;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string db = base + "/db" + std::to_string(round);
    ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
    ToolResult imported = RunTool({"import", input}, {{"CORVANE_REG_DB_DIR", db}});
    ASSERT_EQ(imported.exit, 0) << imported.err;
    EXPECT_EQ(imported.out,
              "imported 3 keys and 5 values under 2 roots into " + db + "/corvane_registry.db\n");
    ToolResult checked = RunTool({"check"}, {{"CORVANE_REG_DB_DIR", db}});
    EXPECT_EQ(checked.exit, 0) << checked.err;
    // A relative name: the file lands in this process's directory, which
    // the tool inherits.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(base.c_str()), 0);
    std::string name = "export" + std::to_string(round) + ".xml";
    ToolResult exported = RunTool({"export", name}, {{"CORVANE_REG_DB_DIR", db}});
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(exported.exit, 0) << exported.err;
    input = base + "/" + name;
    exports.push_back(ReadFile(input));
    EXPECT_NE(exports.back().find("HKEY_LOCAL_MACHINE"), std::string::npos);
    EXPECT_NE(exports.back().find("HKEY_CLASSES_ROOT"), std::string::npos);
  }
  EXPECT_EQ(exports[1], exports[2]);
  // Standard input.
  std::string db4 = base + "/db4";
  ToolResult piped =
      RunShell("TOOL import - <'" + base + "/export2.xml'", {{"CORVANE_REG_DB_DIR", db4}});
  ASSERT_EQ(piped.exit, 0) << piped.err;
  ToolResult again4 = RunTool({"export", "-"}, {{"CORVANE_REG_DB_DIR", db4}});
  EXPECT_EQ(again4.out, exports[1]);
  // A pipe, which the import cannot read twice: it keeps a copy beside the
  // database while it checks, and leaves nothing of it.
  std::string db6 = base + "/db6";
  ToolResult fromPipe =
      RunShell("cat '" + base + "/export2.xml' | TOOL import -", {{"CORVANE_REG_DB_DIR", db6}});
  ASSERT_EQ(fromPipe.exit, 0) << fromPipe.err;
  EXPECT_EQ(RunTool({"export", "-"}, {{"CORVANE_REG_DB_DIR", db6}}).out, exports[1]);
  for (const std::string &name : FilesIn(db6))
    EXPECT_EQ(name.rfind("corvane_registry.", 0), 0u) << name;
  // A second import over an existing database fails, says what to remove,
  // and changes nothing.
  ToolResult again = RunTool({"import", source}, {{"CORVANE_REG_DB_DIR", base + "/db1"}});
  EXPECT_EQ(again.exit, 1);
  EXPECT_TRUE(Contains(again.err, "a registry database already exists at " + base +
                                      "/db1/corvane_registry.db; import never replaces one"))
      << again.err;
  EXPECT_TRUE(Contains(again.err, "remove the files " + base + "/db1/corvane_registry.*"))
      << again.err;
  // A missing file.
  ToolResult missing =
      RunTool({"import", base + "/none.xml"}, {{"CORVANE_REG_DB_DIR", base + "/db5"}});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_TRUE(Contains(missing.err, "cannot open " + base + "/none.xml: No such file or directory"))
      << missing.err;
  std::filesystem::remove_all(base);
}

// What the registry could not use is refused with its line and column, and
// nothing is made; warnings do not refuse.
TEST_F(ToolTest, ImportRefusesWhatTheRegistryCannotUse) {
  struct Case {
    const char *what;
    std::string text;
    std::string finding; // after "<file>:"
  };
  const std::string lm = "<key name=\"HKEY_LOCAL_MACHINE\">\n";
  const std::vector<Case> cases = {
      {"empty file", "", "1:1: error: no registry root"},
      {"no roots", "<!-- nothing -->\n", "2:1: error: no registry root"},
      {"unknown root", "<key name=\"HKEY_CURRENT_USER\"/>\n",
       "1:6: error: root key \"HKEY_CURRENT_USER\" is not one the registry knows"},
      {"other root element", "<registry/>\n", "1:1: error: <registry> at the top"},
      // A UTF-8 byte-order mark is passed over: columns count from after it.
      {"after a byte-order mark", "\xef\xbb\xbf<key name=\"HKEY_CURRENT_USER\"/>\n",
       "1:6: error: root key \"HKEY_CURRENT_USER\" is not one the registry knows"},
      {"UTF-16 byte-order mark", std::string("\xff\xfe<\0k\0e\0y\0", 10),
       "1:1: error: the file begins with a UTF-16 (little-endian) byte-order mark 0xFF 0xFE: the "
       "import reads UTF-8 (or one byte per character); save the file as UTF-8"},
      {"UTF-32 byte-order mark", std::string("\0\0\xfe\xff\0\0\0<", 8),
       "1:1: error: the file begins with a UTF-32 (big-endian) byte-order mark 0x00 0x00 0xFE "
       "0xFF"},
      {"other element", lm + "  <item name=\"x\"/>\n</key>\n",
       "2:3: error: <item> inside a key: a key holds only key and kval elements"},
      {"value outside kval", lm + "  <value>1</value>\n</key>\n",
       "2:3: error: <value> directly inside a key"},
      {"number with junk",
       lm + "<kval name=\"Port\" type=\"uint32\"><value>8080x</value></kval>\n</key>\n",
       "2:40: error: uint32 \"Port\": \"8080x\" is not a whole number"},
      {"not a number",
       lm + "<kval name=\"P\" type=\"uint32\"><value>notanumber</value></kval></key>",
       "2:37: error: uint32 \"P\": \"notanumber\""},
      {"number too large",
       lm + "<kval name=\"P\" type=\"uint32\"><value>99999999999</value></kval></key>",
       "2:37: error: uint32 \"P\": \"99999999999\" is not a whole number that fits 32 bits"},
      {"uint64 too long",
       lm + "<kval name=\"P\" type=\"uint64\"><value>18446744073709551615</value></kval></key>",
       "2:37: error: uint64 \"P\""},
      {"unknown type", lm + "<kval name=\"T\" type=\"dword\"><value>1</value></kval></key>",
       "2:16: error: value \"T\" has an unknown type \"dword\""},
      {"binary too large",
       lm + "<kval name=\"B\" type=\"binary\"><value>" + std::string(2050, 'a') +
           "</value></kval></key>",
       "2:37: error: binary \"B\" holds 1025 bytes; a binary value holds at most 1024"},
      {"binary not hexadecimal",
       lm + "<kval name=\"B\" type=\"binary\"><value>0g</value></kval></key>",
       "2:37: error: binary \"B\": \"0g\" is not whole pairs of hexadecimal digits"},
      {"mstring with an empty string",
       lm + "<kval name=\"M\" type=\"mstring\">\n<value>a</value>\n<value>  </value></kval></key>",
       "4:1: error: mstring \"M\" holds an empty string"},
      {"string without value", lm + "<kval name=\"S\" type=\"string\"/></key>",
       "2:1: error: string \"S\" has no value element"},
      {"malformed", lm + "<kval name=\"S\" type=\"string\"><value>a</kval></key>",
       "2:38: error: malformed XML: end tag </kval> does not close <value> of line 2"},
      {"unknown entity", lm + "<kval name=\"S\" type=\"string\"><value>&nbsp;</value></kval></key>",
       "2:37: error: malformed XML: unknown entity \"&nbsp;\""},
      // What the registry could hold but not serve or reach.
      {"value over the request limit",
       lm + "<kval name=\"Big\" type=\"string\"><value>" + std::string(16777159, 'x') +
           "</value></kval></key>",
       "2:1: error: string \"Big\" would read back as 16777160 bytes, more than one reply of "
       "cvregd can carry (16 MiB with the name and the reply's own text): with this name at most "
       "16777159 bytes fit"},
      {"value names equal without regard to case",
       lm + "<kval name=\"Port\" type=\"uint32\"><value>1</value></kval>\n"
            "<kval name=\"PORT\" type=\"uint32\"><value>2</value></kval></key>",
       "3:7: error: value \"PORT\" has the name of value \"Port\" of line 2 in the same key (value "
       "names compare without regard to case): only the first could be read, set or deleted"},
      {"sibling keys equal without regard to case",
       lm + "<key name=\"D\"/>\n<key name=\"d\"/></key>",
       "3:6: error: key \"d\" has the name of its sibling \"D\" of line 2 (key names compare "
       "without regard to case): only one of them could be opened"},
      {"key name with a backslash", lm + "<key name=\"a\\\\b\"/></key>",
       "2:6: error: key name \"a\\\\b\" holds a backslash, which separates the keys of a path: "
       "no path could name this key"},
      {"mstring with no strings", lm + "<kval name=\"M\" type=\"mstring\"/></key>",
       "2:1: error: mstring \"M\" holds no strings, which the registry cannot store (a set "
       "refuses an empty list): give it at least one value element"},
      {"empty key name", lm + "<key name=\"\"/></key>",
       "2:6: error: key name is empty: no path could name this key (a path skips empty names)"},
      {"CR LF in a key name", lm + "<key name=\"a&#13;&#10;b\"/></key>",
       "2:6: error: key name \"a\\r\\nb\" holds CR LF, which no request or reply of cvregd can "
       "carry: no path could name this key"},
      {"CR LF in a value name",
       lm + "<kval name=\"a&#13;&#10;\" type=\"uint32\"><value>1</value></kval></key>",
       "2:7: error: value name \"a\\r\\n\" holds CR LF, which no request or reply of cvregd can "
       "carry: the value could not be read, set or deleted"},
      {"key past the depth limit", NestedRegistry(kDepthLimit + 1),
       "513:1: error: key lies 513 levels deep; the registry holds keys at most 512 levels deep "
       "(the root key is level 1)"},
      {"key name over the request limit",
       lm + "<key name=\"" + std::string(16777122, 'k') + "\"/></key>",
       "2:6: error: key name of 16777122 bytes is longer than a request or reply of cvregd can "
       "carry (at most 16777121 bytes)"},
  };
  std::string base = MakeTempDir("cvregtool-refusals");
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = base + "/in.xml";
    std::string db = base + "/db";
    WriteFile(file, c.text);
    ToolResult r = RunTool({"import", file}, {{"CORVANE_REG_DB_DIR", db}});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(Contains(r.err, "\n" + file + ":" + c.finding) ||
                r.err.rfind(file + ":" + c.finding, 0) == 0)
        << r.err;
    EXPECT_TRUE(Contains(r.err, "nothing was imported and no database was made")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(db)) << "a refused import made the database folder";
  }
  // Read from a pipe, the file is refused the same way and leaves no folder
  // behind (the copy the import reads from goes with it).
  {
    std::string file = base + "/in.xml";
    WriteFile(file, lm + "<key name=\"D\"/>\n<key name=\"d\"/></key>");
    ToolResult r =
        RunShell("cat '" + file + "' | TOOL import -", {{"CORVANE_REG_DB_DIR", base + "/db"}});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(Contains(r.err, "<stdin>:3:6: error: key \"d\" has the name of its sibling"))
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(base + "/db")) << "a refused import left its folder";
  }
  // What only the importer refuses comes with its place in the file too,
  // and leaves no database.
  {
    std::string file = base + "/utf8.xml";
    WriteFile(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + lm +
                        "<kval name=\"e\" type=\"string\"><value>smile \xf0\x9f\x98\x80</value>"
                        "</kval>\n</key>\n");
    ToolResult r = RunTool({"import", file}, {{"CORVANE_REG_DB_DIR", base + "/db"}});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(Contains(r.err, file + ":3:43: error: the import refused the file: 0xC501 "
                                       "TK_ERR_BAD_UTF8"))
        << r.err;
    EXPECT_EQ(FilesIn(base + "/db"), std::vector<std::string>{});
    std::filesystem::remove_all(base + "/db");
    // The same from a pipe: the place is found in the copy.
    r = RunShell("cat '" + file + "' | TOOL import -", {{"CORVANE_REG_DB_DIR", base + "/db"}});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(Contains(r.err, "<stdin>:3:43: error: the import refused the file: 0xC501 "
                                "TK_ERR_BAD_UTF8"))
        << r.err;
    EXPECT_EQ(FilesIn(base + "/db"), std::vector<std::string>{});
    std::filesystem::remove_all(base + "/db");
  }
  // Backslash sequences warn; the import goes ahead.
  std::string file = base + "/warn.xml";
  WriteFile(file,
            lm + "<kval name=\"Path\" type=\"string\"><value>C:\\temp</value></kval>\n</key>\n");
  ToolResult r = RunTool({"import", file}, {{"CORVANE_REG_DB_DIR", base + "/db"}});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, file +
                       ":2:42: warning: \"\\t\" in text becomes a TAB character (write \"\\\\\" or "
                       "\"&#92;\" for a backslash)\n");
  std::filesystem::remove_all(base);
}

// UTF-8 text in a file without an encoding declaration is read one
// character per byte: the import warns where it begins and says how to
// declare the file, and goes ahead; declared, the same text is stored as
// the characters it means (an export writes each as one reference).
TEST_F(ToolTest, ImportWarnsAboutNonAsciiReadOneCharacterPerByte) {
  std::string base = MakeTempDir("cvregtool-nonascii");
  const std::string body = "<key name=\"HKEY_LOCAL_MACHINE\">\n"
                           "<kval name=\"Greeting\" type=\"string\"><value>h\xc3\xa9llo</value>"
                           "</kval>\n</key>\n";
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  struct Case {
    const char *what;
    std::string text;
    std::string warning; // after "<file>:", empty for none
    const char *stored;
  };
  const std::vector<Case> cases = {
      {"undeclared", body,
       "2:45: warning: non-ASCII byte 0xC3 and no UTF-8 encoding declaration: the import reads "
       "each "
       "byte as one character, so UTF-8 text would be stored changed; if the file is UTF-8, put "
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?> on a line of its own before the root key\n",
       "h&#xC3;&#xA9;llo"},
      {"declared", declaration + "\n" + body, "", "h&#xE9;llo"},
      // A UTF-8 byte-order mark says as much as the declaration.
      {"byte-order mark", "\xef\xbb\xbf" + body, "", "h&#xE9;llo"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.what);
    std::string file = base + "/in" + std::to_string(i) + ".xml";
    std::string db = base + "/db" + std::to_string(i);
    WriteFile(file, c.text);
    ToolResult r = RunTool({"import", file}, {{"CORVANE_REG_DB_DIR", db}});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, c.warning.empty() ? "" : file + ":" + c.warning);
    ToolResult exported = RunTool({"export", "-"}, {{"CORVANE_REG_DB_DIR", db}});
    EXPECT_EQ(exported.exit, 0) << exported.err;
    EXPECT_TRUE(Contains(exported.out, std::string("<value>") + c.stored + "</value>"))
        << exported.out;
  }
  std::filesystem::remove_all(base);
}

// The largest value the import takes is one the daemon can hand out: get
// reads it whole and enum lists it (the enum's reply, with the value's
// name, fills the 16 MiB payload limit to the byte), and the export writes
// it back whole. A byte more is refused
// (ImportRefusesWhatTheRegistryCannotUse).
TEST_F(ToolTest, TheLargestValueImportTakesIsServed) {
  if (DaemonProgram() == FakeEngineDaemonProgram())
    GTEST_SKIP() << "the build has no engine daemon";
  const std::string data(16u * 1024 * 1024 - 54 - 3 - 1, 'v');
  m_daemon = std::make_unique<DaemonProcess>();
  m_daemon->setRegistryText("<key name=\"HKEY_LOCAL_MACHINE\"><key name=\"Wide\">"
                            "<kval name=\"Big\" type=\"string\"><value>" +
                            data + "</value></kval></key></key>\n");
  ASSERT_TRUE(m_daemon->start({})) << m_daemon->describe();
  ASSERT_TRUE(m_daemon->waitReady(60s)) << m_daemon->describe();
  ToolResult got = RunTool({"get", "HKLM\\Wide", "Big"});
  EXPECT_EQ(got.exit, 0) << got.err;
  EXPECT_TRUE(got.out == "string\n" + data + "\n") << got.out.size();
  ToolResult listed = RunTool({"enum", "HKLM\\Wide"});
  EXPECT_EQ(listed.exit, 0) << listed.err;
  EXPECT_TRUE(listed.out == "Big\tstring\t" + data + "\n") << listed.out.size();
  StopDaemon();
  ToolResult exported = RunTool({"export", "-"}, {{"CORVANE_REG_DB_DIR", m_daemon->registryDir()}});
  EXPECT_EQ(exported.exit, 0) << exported.err;
  EXPECT_TRUE(Contains(exported.out, "<value>" + data + "</value>")) << exported.out.size();
}

// A registry file big enough that its import takes a while.
std::string BigRegistry() {
  std::string text = "<key name=\"HKEY_LOCAL_MACHINE\">\n";
  for (int k = 0; k < 3000; ++k) {
    text += "<key name=\"K" + std::to_string(k) + "\">";
    for (int v = 0; v < 5; ++v)
      text += "<kval name=\"V" + std::to_string(v) + "\" type=\"string\"><value>value " +
              std::to_string(k * 5 + v) + " of the big registry</value></kval>";
    text += "</key>\n";
  }
  return text + "</key>\n";
}

// Waits until the import's own folder (not one of those left before)
// holds its database.
bool WaitForImportFolder(const std::string &dir, DaemonProcess &tool,
                         const std::vector<std::string> &before) {
  for (auto until = std::chrono::steady_clock::now() + 120s;
       std::chrono::steady_clock::now() < until;) {
    if (!tool.running())
      return false;
    if (std::filesystem::exists(dir)) {
      for (auto &entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(".import.", 0) == 0 &&
            std::find(before.begin(), before.end(), name) == before.end() &&
            std::filesystem::exists(entry.path() / "corvane_registry.db"))
          return true;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// An import killed in the middle leaves no database; the next import
// removes its folder and succeeds. Ctrl-C cancels and cleans up at once.
TEST_F(ToolTest, InterruptedImportLeavesNoDatabase) {
  std::string base = MakeTempDir("cvregtool-interrupt");
  std::string file = base + "/big.xml";
  WriteFile(file, BigRegistry());
  std::string db = base + "/db";
  for (int signum : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(signum == SIGKILL ? "SIGKILL" : "SIGINT");
    std::vector<std::string> before =
        std::filesystem::exists(db) ? FilesIn(db) : std::vector<std::string>();
    DaemonProcess tool(RegistryToolProgram());
    ASSERT_TRUE(tool.start({"import", file}, {{"CORVANE_REG_DB_DIR", db}}));
    if (!WaitForImportFolder(db, tool, before)) {
      // The machine was quick enough to finish first: nothing to interrupt.
      tool.wait(120s);
      GTEST_SKIP() << "the import ended before it could be interrupted";
    }
    ASSERT_TRUE(tool.signal(signum));
    auto exit = tool.wait(120s);
    ASSERT_TRUE(exit);
    EXPECT_FALSE(std::filesystem::exists(db + "/corvane_registry.db"));
    if (signum == SIGINT) {
      if (*exit == (ExitInfo{true, 0}))
        GTEST_SKIP() << "the import committed before the signal came";
      EXPECT_EQ(*exit, (ExitInfo{true, 1})) << tool.describe();
      EXPECT_TRUE(Contains(tool.stderrText(), "cancelled; nothing was imported"))
          << tool.stderrText();
      // Its own folder is gone at once, and so is the one the killed
      // import left, which this import removed first.
      EXPECT_EQ(FilesIn(db), std::vector<std::string>{});
      EXPECT_TRUE(Contains(tool.stdoutText(), "left behind by an interrupted import"))
          << tool.stdoutText();
    }
  }
  ToolResult again = RunTool({"import", file}, {{"CORVANE_REG_DB_DIR", db}});
  EXPECT_EQ(again.exit, 0) << again.err;
  for (auto &name : FilesIn(db))
    EXPECT_EQ(name.rfind(".import.", 0), std::string::npos) << name;
  ToolResult check = RunTool({"check"}, {{"CORVANE_REG_DB_DIR", db}});
  EXPECT_EQ(check.exit, 0) << check.err;
  EXPECT_TRUE(Contains(check.out, "3001 keys and 15000 values read back")) << check.out;
  std::filesystem::remove_all(base);
}

// Progress shows on standard error only when it is a terminal (here a
// pseudo-terminal of script(1)), and the line is cleared at the end.
TEST_F(ToolTest, ProgressShowsOnATerminalOnly) {
  if (system("command -v script >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "script(1) is not installed";
  std::string base = MakeTempDir("cvregtool-progress");
  WriteFile(base + "/big.xml", BigRegistry());
  std::map<std::string, std::string> env = {{"CORVANE_REG_DB_DIR", base + "/db"},
                                            {"CVREGTOOL_PROGRESS_DELAY_MS", "0"}};
  ToolResult tty = RunShell("script -qfec \"TOOL import '" + base + "/big.xml'\" /dev/null", env);
  EXPECT_EQ(tty.exit, 0) << tty.err;
  EXPECT_TRUE(Contains(tty.out, "\rcvregtool: importing ")) << tty.out.substr(0, 300);
  EXPECT_TRUE(Contains(tty.out, "% (")) << tty.out.substr(0, 300);
  EXPECT_TRUE(Contains(tty.out, "\r\033[Kimported 3001 keys")) << tty.out.substr(0, 300);
  ToolResult plain = RunTool({"export", base + "/out.xml"}, env);
  EXPECT_EQ(plain.exit, 0);
  EXPECT_EQ(plain.err, "");
  std::filesystem::remove_all(base);
}

// A flipped byte in a data block is reported and fails the check; the
// sound database passes with its summary.
TEST_F(ToolTest, CheckReportsAFlippedByte) {
  std::string db = MakeTempDir("cvregtool-check");
  ASSERT_EQ(MakeRegistry(db, "<key name=\"HKEY_LOCAL_MACHINE\"><kval name=\"M\" "
                             "type=\"string\"><value>MARKER-MARKER-MARKER</value></kval></key>\n"),
            "");
  ToolResult sound = RunTool({"check"}, {{"CORVANE_REG_DB_DIR", db}});
  EXPECT_EQ(sound.exit, 0) << sound.err;
  EXPECT_EQ(sound.out, db + "/corvane_registry.db: no corruption found (3 collections and 2 "
                            "indexes checked; 1 root, 1 key and 1 value read back)\n");
  std::string data = ReadFile(db + "/corvane_registry.01");
  size_t at = data.find("MARKER-MARKER");
  ASSERT_NE(at, std::string::npos);
  data[at + 3] ^= 0x20;
  WriteFile(db + "/corvane_registry.01", data);
  ToolResult damaged = RunTool({"check"}, {{"CORVANE_REG_DB_DIR", db}});
  EXPECT_EQ(damaged.exit, 1);
  EXPECT_TRUE(
      Contains(damaged.out, "corruption 69 BAD_BLK_CHECKSUM in collection 0xFFFE, block 0x"))
      << damaged.out;
  EXPECT_TRUE(Contains(damaged.out, "1 corruption found by the database check")) << damaged.out;
  // Export says the database is damaged and what to run.
  ToolResult exported = RunTool({"export", "-"}, {{"CORVANE_REG_DB_DIR", db}});
  EXPECT_EQ(exported.exit, 1);
  EXPECT_TRUE(Contains(exported.err, "the registry database is damaged: run 'cvregtool check'"))
      << exported.err;
  std::filesystem::remove_all(db);
}

// The registry database's header with fields changed and its checksum made
// valid again (docs/file-format.md), or a file of its set gone: check,
// export and the daemon's start each say the database is damaged, with the
// engine's line naming the field, and never that there is no database;
// export leaves its old target as it was.
TEST_F(ToolTest, HeaderDamageIsDamageNotAMissingDatabase) {
  // Rewrites the 512-byte header with the bytes changed and its fast
  // checksum (byte sum and XOR, checksum bytes counted as zero) stamped.
  auto restamp = [](std::string &db, size_t uiAt, const std::string &bytes) {
    db.replace(uiAt, bytes.size(), bytes);
    unsigned uiSum = 0, uiXor = 0;
    for (size_t i = 0; i < 512; i++) {
      const unsigned uc = (i >= 252 && i < 256) ? 0 : static_cast<unsigned char>(db[i]);
      uiSum += uc;
      uiXor ^= uc;
    }
    const uint32_t ui32 = ((uiSum & 0xFF) << 16) + uiXor;
    for (int i = 0; i < 4; i++)
      db[252 + i] = static_cast<char>(ui32 >> (8 * i));
  };
  auto le = [](uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; i++)
      s += static_cast<char>(v >> (8 * i));
    return s;
  };
  struct Case {
    const char *name;
    std::function<void(const std::string &dir)> damage;
    const char *field;
  };
  const Case cases[] = {
      {"14 bytes from offset 36 (log end, checkpoint file and offset, checkpoint id)",
       [&](const std::string &dir) {
         std::string db = ReadFile(dir + "/corvane_registry.db");
         restamp(db, 36, std::string(14, '\x5A'));
         WriteFile(dir + "/corvane_registry.db", db);
       },
       "the last checkpoint's log file (offset 40) 1515870810 is not one from 1 to the current "
       "log file (offset 20) 1"},
      {"the checkpoint's transaction after the last commit",
       [&](const std::string &dir) {
         std::string db = ReadFile(dir + "/corvane_registry.db");
         restamp(db, 48, le(0xFFFFFFFFull, 8));
         WriteFile(dir + "/corvane_registry.db", db);
       },
       "the last checkpoint's transaction (offset 48) 4294967295 is after the last committed"},
      {"the log end past the end of its file",
       [&](const std::string &dir) {
         std::string db = ReadFile(dir + "/corvane_registry.db");
         restamp(db, 36, le(0x1000000, 4));
         WriteFile(dir + "/corvane_registry.db", db);
       },
       "the log end (offset 36) 0x1000000 lies past the end of "},
      {"the data file missing",
       [](const std::string &dir) { ASSERT_EQ(0, unlink((dir + "/corvane_registry.01").c_str())); },
       "the logical end of file (offset 96) "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = MakeTempDir("cvregtool-header");
    ASSERT_EQ(MakeRegistry(dir, kSmallRegistry), "");
    c.damage(dir);
    const std::string line =
        "Database (" + dir + "/corvane_registry.db) is damaged: in its header, " + c.field;
    const std::map<std::string, std::string> env = {{"CORVANE_REG_DB_DIR", dir}};
    const std::string before = ReadFile(dir + "/corvane_registry.db");

    ToolResult check = RunTool({"check"}, env);
    EXPECT_EQ(check.exit, 1);
    EXPECT_TRUE(Contains(check.err, line)) << check.err;
    EXPECT_TRUE(Contains(check.err, "0xD131 DB_ERR_BAD_HDR_FIELD")) << check.err;
    EXPECT_TRUE(Contains(check.err, "the registry database is damaged: restore a backup"))
        << check.err;
    EXPECT_FALSE(Contains(check.err, "there is no registry database there")) << check.err;

    const std::string target = dir + "/backup.xml";
    WriteFile(target, "the old backup\n");
    ToolResult exported = RunTool({"export", target}, env);
    EXPECT_NE(exported.exit, 0);
    EXPECT_TRUE(Contains(exported.err, line)) << exported.err;
    EXPECT_TRUE(Contains(exported.err, "the registry database is damaged: run 'cvregtool check'"))
        << exported.err;
    EXPECT_FALSE(Contains(exported.err, "there is no registry database there")) << exported.err;
    EXPECT_EQ(ReadFile(target), "the old backup\n");

    // In the foreground, where the engine's lines go to standard error.
    DaemonProcess starter;
    ASSERT_TRUE(starter.start({}, env));
    auto exit = starter.wait(60s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ExitInfo{true, 1}));
    EXPECT_TRUE(Contains(starter.stderrText(), "did not open: 0xD131 DB_ERR_BAD_HDR_FIELD"))
        << starter.stderrText();
    EXPECT_TRUE(Contains(starter.stderrText(), line)) << starter.stderrText();
    EXPECT_TRUE(
        Contains(starter.stderrText(), "the registry database is damaged: run 'cvregtool check'"))
        << starter.stderrText();
    // None of them wrote to the damaged database.
    EXPECT_TRUE(before == ReadFile(dir + "/corvane_registry.db"));
    std::filesystem::remove_all(dir);
  }
}

// A tmpfs of this program's private mount namespace, without the nodev of
// the namespace's own: device nodes made in it work. Unmounted and removed
// at the end.
class ScratchMount {
public:
  ScratchMount() : m_dir(MakeTempDir("cvregtool-mount")) {
    if (mount("tmpfs", m_dir.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0)
      m_refusal = std::string("mount tmpfs: ") + strerror(errno);
  }
  ~ScratchMount() {
    if (m_refusal.empty())
      umount2(m_dir.c_str(), MNT_DETACH);
    std::filesystem::remove_all(m_dir);
  }
  const std::string &dir() const { return m_dir; }
  const std::string &refusal() const { return m_refusal; }

private:
  std::string m_dir;
  std::string m_refusal;
};

bool IsCharDevice(const std::string &path, unsigned major, unsigned minor) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && major == ::major(st.st_rdev) &&
         minor == ::minor(st.st_rdev);
}

// export writes what FILE names: a character device or a FIFO in place
// (every write checked), a symbolic link's target (the link kept), this
// process's own standard output, and a file replaced only when complete;
// a folder and a socket are refused with what export writes.
TEST_F(ToolTest, ExportWritesWhatTheTargetIs) {
  ScratchMount scratch;
  if (!scratch.refusal().empty())
    GTEST_SKIP() << scratch.refusal();
  const std::string db = scratch.dir() + "/db";
  ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
  ASSERT_EQ(MakeRegistry(db, kSmallRegistry), "");
  const std::map<std::string, std::string> env = {{"CORVANE_REG_DB_DIR", db}};
  ToolResult reference = RunTool({"export", "-"}, env);
  ASSERT_EQ(reference.exit, 0) << reference.err;
  ASSERT_TRUE(Contains(reference.out, "HKEY_CLASSES_ROOT"));
  const std::string out = scratch.dir() + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);

  // Device nodes of the null and the full device.
  const std::string null = out + "/null", full = out + "/full";
  ASSERT_EQ(mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
  ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << strerror(errno);
  ToolResult toNull = RunTool({"export", null}, env);
  EXPECT_EQ(toNull.exit, 0) << toNull.err;
  EXPECT_TRUE(IsCharDevice(null, 1, 3));
  ToolResult toFull = RunTool({"export", full}, env);
  EXPECT_EQ(toFull.exit, 1);
  EXPECT_TRUE(Contains(toFull.err, "writing the export failed: No space left on device"))
      << toFull.err;
  EXPECT_TRUE(Contains(toFull.err, "what was written to " + full + " is incomplete")) << toFull.err;
  EXPECT_TRUE(IsCharDevice(full, 1, 7));
  EXPECT_EQ(FilesIn(out), (std::vector<std::string>{"full", "null"}));

  // A FIFO and its reader.
  const std::string fifo = out + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  DaemonProcess reader("/bin/cat");
  ASSERT_TRUE(reader.start({fifo}));
  ToolResult toFifo = RunTool({"export", fifo}, env);
  EXPECT_EQ(toFifo.exit, 0) << toFifo.err;
  auto readerExit = reader.wait(60s);
  ASSERT_TRUE(readerExit);
  EXPECT_EQ(reader.stdoutText(), reference.out);
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // Links: to a file (its old text replaced), through a chain, and to a
  // file not yet there; each link stays a link.
  const std::string backups = scratch.dir() + "/backups";
  ASSERT_EQ(mkdir(backups.c_str(), 0755), 0);
  WriteFile(backups + "/old.xml", "the old backup\n");
  ASSERT_EQ(symlink((backups + "/old.xml").c_str(), (out + "/link.xml").c_str()), 0);
  ASSERT_EQ(symlink("link.xml", (out + "/chain.xml").c_str()), 0);
  ASSERT_EQ(symlink("../backups/new.xml", (out + "/dangling.xml").c_str()), 0);
  for (const char *name : {"link.xml", "chain.xml", "dangling.xml"}) {
    SCOPED_TRACE(name);
    ToolResult r = RunTool({"export", out + "/" + name}, env);
    EXPECT_EQ(r.exit, 0) << r.err;
    ASSERT_EQ(lstat((out + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  EXPECT_EQ(ReadFile(backups + "/old.xml"), reference.out);
  EXPECT_EQ(ReadFile(backups + "/new.xml"), reference.out);
  EXPECT_EQ(FilesIn(backups), (std::vector<std::string>{"new.xml", "old.xml"}));

  // /dev/stdout is this process's standard output, a pipe here.
  ToolResult piped = RunShell("TOOL export /dev/stdout | cat", env);
  EXPECT_EQ(piped.exit, 0) << piped.err;
  EXPECT_EQ(piped.out, reference.out);
  ToolResult closed = RunShell("TOOL export /dev/stdout >&-", env);
  EXPECT_EQ(closed.exit, 1);
  EXPECT_TRUE(Contains(closed.err, "standard output is closed")) << closed.err;

  // A folder and a socket are refused, and stay what they were.
  ToolResult toDir = RunTool({"export", backups}, env);
  EXPECT_EQ(toDir.exit, 1);
  EXPECT_TRUE(Contains(toDir.err, backups + " is a folder: name a file")) << toDir.err;
  const std::string socketPath = out + "/socket";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ToolResult toSocket = RunTool({"export", socketPath}, env);
  close(fd);
  EXPECT_EQ(toSocket.exit, 1);
  EXPECT_TRUE(Contains(toSocket.err, socketPath + " is a socket: export writes a file, a character "
                                                  "device or a FIFO"))
      << toSocket.err;
  ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(FilesIn(backups), (std::vector<std::string>{"new.xml", "old.xml"}));
}

// A read-only bind mount of a folder of this program's mount namespace.
class ReadOnlyView {
public:
  ReadOnlyView(const std::string &source) : m_dir(MakeTempDir("cvregtool-ro")) {
    if (mount(source.c_str(), m_dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, m_dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      m_refusal = std::string("read-only bind mount: ") + strerror(errno);
  }
  ~ReadOnlyView() {
    umount2(m_dir.c_str(), MNT_DETACH);
    rmdir(m_dir.c_str());
  }
  const std::string &dir() const { return m_dir; }
  const std::string &refusal() const { return m_refusal; }

private:
  std::string m_dir;
  std::string m_refusal;
};

// Every file below a folder with its bytes.
std::map<std::string, std::string> Snapshot(const std::string &dir) {
  std::map<std::string, std::string> files;
  for (auto &entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file())
      files[entry.path().string()] = ReadFile(entry.path().string());
  return files;
}

// A registry whose last writer was killed after an acknowledged set: its
// next open must recover it.
void MakeUnrecovered(std::unique_ptr<DaemonProcess> &daemon, const std::string &dir) {
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(MakeRegistry(dir, kSmallRegistry), "");
  daemon = std::make_unique<DaemonProcess>();
  ASSERT_TRUE(daemon->start({}, {{"CORVANE_REG_DB_DIR", dir}})) << daemon->describe();
  ASSERT_TRUE(daemon->waitReady(60s)) << daemon->describe();
  ASSERT_EQ(RunTool({"set", "HKLM\\Software", "Late", "string", "acknowledged"}).exit, 0);
  ASSERT_TRUE(daemon->signal(SIGKILL));
  ASSERT_TRUE(daemon->wait(60s));
}

// check and export read a registry on read-only storage (a snapshot, a
// backup medium) when no recovery is due, and write nothing there. One that
// needs recovery, and one that cvregd holds, are refused, each with its own
// reason.
TEST_F(ToolTest, CheckAndExportReadARegistryOnAReadOnlyMount) {
  std::string base = MakeTempDir("cvregtool-readonly");
  const std::string clean = base + "/clean";
  ASSERT_EQ(mkdir(clean.c_str(), 0700), 0);
  ASSERT_EQ(MakeRegistry(clean, kSmallRegistry), "");
  ToolResult reference = RunTool({"export", "-"}, {{"CORVANE_REG_DB_DIR", clean}});
  ASSERT_EQ(reference.exit, 0) << reference.err;
  {
    ReadOnlyView view(clean);
    if (!view.refusal().empty())
      GTEST_SKIP() << view.refusal();
    const auto before = Snapshot(clean);
    ToolResult check = RunTool({"check"}, {{"CORVANE_REG_DB_DIR", view.dir()}});
    EXPECT_EQ(check.exit, 0) << check.err;
    EXPECT_EQ(check.out, view.dir() +
                             "/corvane_registry.db: no corruption found (3 collections and 2 "
                             "indexes checked; 2 roots, 3 keys and 5 values read back)\n");
    ToolResult exported = RunTool({"export", "-"}, {{"CORVANE_REG_DB_DIR", view.dir()}});
    EXPECT_EQ(exported.exit, 0) << exported.err;
    EXPECT_EQ(exported.out, reference.out);
    EXPECT_TRUE(before == Snapshot(clean));

    // cvregd on the folder: "in use", not a storage problem.
    StartDaemonOn(clean);
    ToolResult held = RunTool({"check"}, {{"CORVANE_REG_DB_DIR", view.dir()}});
    EXPECT_EQ(held.exit, 1);
    EXPECT_TRUE(Contains(held.err, "it is in use by another process (is cvregd running?), stop it "
                                   "first"))
        << held.err;
    StopDaemon();
  }

  const std::string killed = base + "/killed";
  ASSERT_NO_FATAL_FAILURE(MakeUnrecovered(m_daemon, killed));
  {
    ReadOnlyView view(killed);
    ASSERT_EQ(view.refusal(), "");
    const auto before = Snapshot(killed);
    for (const char *command : {"check", "export"}) {
      SCOPED_TRACE(command);
      std::vector<std::string> args = {command};
      if (std::string(command) == "export")
        args.push_back(base + "/out.xml");
      ToolResult r = RunTool(args, {{"CORVANE_REG_DB_DIR", view.dir()}});
      EXPECT_EQ(r.exit, 1);
      EXPECT_TRUE(Contains(r.err, "/corvane_registry.db") &&
                  Contains(r.err, ": it needs recovery (it was not closed cleanly), and recovery "
                                  "writes to it: read-only file system: copy the folder to "
                                  "writable storage first"))
          << r.err;
      EXPECT_FALSE(Contains(r.err, "in use")) << r.err;
    }
    EXPECT_TRUE(before == Snapshot(killed));
    EXPECT_FALSE(std::filesystem::exists(base + "/out.xml"));
  }
  // Writable, the check recovers it, and nothing acknowledged is lost;
  // then the read-only view serves again.
  ToolResult recovered = RunTool({"check"}, {{"CORVANE_REG_DB_DIR", killed}});
  EXPECT_EQ(recovered.exit, 0) << recovered.err;
  ReadOnlyView view(killed);
  ASSERT_EQ(view.refusal(), "");
  ToolResult exported = RunTool({"export", "-"}, {{"CORVANE_REG_DB_DIR", view.dir()}});
  EXPECT_EQ(exported.exit, 0) << exported.err;
  EXPECT_TRUE(Contains(exported.out, "acknowledged")) << exported.out;
  std::filesystem::remove_all(base);
}

// cvregtool run as another user, its output captured.
ToolResult RunToolAs(uid_t uid, gid_t gid, const std::vector<std::string> &args,
                     const std::map<std::string, std::string> &env) {
  ToolResult result;
  const std::string capture = MakeTempDir("cvregtool-as");
  const std::string outPath = capture + "/out", errPath = capture + "/err";
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> argvText = {RegistryToolProgram()};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : argvText)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(err, 2);
    for (auto &[name, value] : env)
      setenv(name.c_str(), value.c_str(), 1);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
      _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out);
  close(err);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    result.exit = WEXITSTATUS(status);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  std::filesystem::remove_all(capture);
  return result;
}

// A user who may read the registry's files but not write its folder: check
// and export work when no recovery is due; a file the user may not read,
// and a registry that needs recovery, are refused with the path that
// stops them.
TEST_F(ToolTest, CheckAndExportAsAUserWhoCannotWriteTheFolder) {
  const uid_t nobody = 65534;
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run the tool as uid 65534";
  std::string base = MakeTempDir("cvregtool-otheruser");
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  const std::string clean = base + "/clean";
  ASSERT_EQ(mkdir(clean.c_str(), 0700), 0);
  ASSERT_EQ(MakeRegistry(clean, kSmallRegistry), "");
  const std::map<std::string, std::string> env = {{"CORVANE_REG_DB_DIR", clean}};
  ToolResult reference = RunTool({"export", "-"}, env);
  ASSERT_EQ(reference.exit, 0) << reference.err;
  auto readableByAll = [](const std::string &dir) {
    for (auto &entry : std::filesystem::recursive_directory_iterator(dir))
      chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    chmod(dir.c_str(), 0755);
  };
  readableByAll(clean);
  ToolResult probe = RunToolAs(nobody, nobody, {"help"}, env);
  if (probe.exit != 0)
    GTEST_SKIP() << "uid 65534 cannot run the tool here (the build tree or " << base
                 << " is not open to it): " << probe.err;
  const auto before = Snapshot(clean);
  ToolResult check = RunToolAs(nobody, nobody, {"check"}, env);
  EXPECT_EQ(check.exit, 0) << check.err;
  EXPECT_TRUE(Contains(check.out, "no corruption found")) << check.out;
  ToolResult exported = RunToolAs(nobody, nobody, {"export", "-"}, env);
  EXPECT_EQ(exported.exit, 0) << exported.err;
  EXPECT_EQ(exported.out, reference.out);
  EXPECT_TRUE(before == Snapshot(clean));

  // A data file only its owner may read.
  ASSERT_EQ(chmod((clean + "/corvane_registry.01").c_str(), 0600), 0);
  for (const char *command : {"check", "export"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command};
    if (std::string(command) == "export")
      args.push_back("-");
    ToolResult r = RunToolAs(nobody, nobody, args, env);
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(Contains(r.err, "the registry database " + clean +
                                    "/corvane_registry.db cannot be read: permission denied on " +
                                    clean + "/corvane_registry.01"))
        << r.err;
    EXPECT_FALSE(Contains(r.err, "in use")) << r.err;
  }

  const std::string killed = base + "/killed";
  ASSERT_NO_FATAL_FAILURE(MakeUnrecovered(m_daemon, killed));
  readableByAll(killed);
  ToolResult r = RunToolAs(nobody, nobody, {"check"}, {{"CORVANE_REG_DB_DIR", killed}});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(Contains(r.err, "it needs recovery (it was not closed cleanly), and recovery writes "
                              "to it: permission denied on " +
                                  killed))
      << r.err;
  std::filesystem::remove_all(base);
}

// A registry at the depth limit goes through every command: import, check,
// export and its import again (the same text back), get and set through
// cvregd. A key one level deeper is refused by the import (the refusals
// above) and by a create through cvregd, which logs why; the tool says it.
TEST_F(ToolTest, KeysDownToTheDepthLimitServeAndNoDeeper) {
  const size_t kLimit = kDepthLimit;
  std::string base = MakeTempDir("cvregtool-depth");
  std::string file = base + "/deep.xml";
  std::string db = base + "/db";
  WriteFile(file, NestedRegistry(kLimit));
  ToolResult imported = RunTool({"import", file}, {{"CORVANE_REG_DB_DIR", db}});
  ASSERT_EQ(imported.exit, 0) << imported.err;
  EXPECT_EQ(imported.out,
            "imported 512 keys and 1 value under 1 root into " + db + "/corvane_registry.db\n");
  ToolResult checked = RunTool({"check"}, {{"CORVANE_REG_DB_DIR", db}});
  EXPECT_EQ(checked.exit, 0) << checked.err;
  EXPECT_TRUE(Contains(checked.out, "1 root, 512 keys and 1 value read back")) << checked.out;
  ToolResult exported = RunTool({"export", base + "/export.xml"}, {{"CORVANE_REG_DB_DIR", db}});
  ASSERT_EQ(exported.exit, 0) << exported.err;
  const std::string text = ReadFile(base + "/export.xml");
  // The format's indentation: a TAB a level.
  EXPECT_TRUE(Contains(text, "\n" + std::string(kLimit - 1, '\t') + "<key name=\"k\"")) << text;
  ToolResult again =
      RunTool({"import", base + "/export.xml"}, {{"CORVANE_REG_DB_DIR", base + "/db2"}});
  ASSERT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(RunTool({"export", "-"}, {{"CORVANE_REG_DB_DIR", base + "/db2"}}).out, text);

  StartDaemonOn(db);
  ToolResult got = RunTool({"get", NestedKey(kLimit), "v"});
  EXPECT_EQ(got.exit, 0) << got.err;
  EXPECT_EQ(got.out, "string\ndeep\n");
  const std::string tooDeep = NestedKey(kLimit) + "\\more";
  ToolResult refused = RunTool({"set", tooDeep, "V", "string", "x"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.err, "cvregtool: set " + tooDeep +
                             " V string x: the key would lie 513 levels deep; the registry holds "
                             "keys at most 512 levels deep (the root key is level 1) (C7F10004 "
                             "KSSTATUS_INVALID_PARAMETER: an argument is invalid (a name with CR "
                             "LF, a request over 16 MiB))\n");
  std::string beside = "HKLM";
  for (size_t level = 2; level <= kLimit; ++level)
    beside += "\\w";
  ToolResult made = RunTool({"set", beside, "V", "string", "x"});
  EXPECT_EQ(made.exit, 0) << made.err;
  EXPECT_EQ(RunTool({"get", beside, "V"}).out, "string\nx\n");
  EXPECT_EQ(RunTool({"get", tooDeep, "V"}).exit, 1);
  StopDaemon();
  EXPECT_TRUE(Contains(m_daemon->stderrText(),
                       "CVRegEng -RegCreateKeyExA- Key path of 513 levels is deeper than the "
                       "registry holds (at most 512 levels, the root key counting as one); "
                       "nothing was created\n"))
      << m_daemon->stderrText();
  std::filesystem::remove_all(base);
}

// A registry made by the engine library's own import, which takes values the
// tool's import refuses; in a child, so this process never holds the engine.
bool ImportLeniently(const std::string &dir, const std::string &text) {
  std::string file = dir + "/lenient.xml";
  WriteFile(file, text);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("CORVANE_REG_DB_DIR", dir.c_str(), 1);
    // The status builder the engine library takes from its host.
    dlopen(ORVIK_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    void *engine = dlopen(CVREG_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!engine)
      fprintf(stderr, "%s\n", dlerror());
    auto import =
        engine ? reinterpret_cast<KSSTATUS (*)(char *)>(dlsym(engine, "RegImportToDb")) : nullptr;
    _exit(import && import(&file[0]) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A value the engine cannot read: enum lists the others and then fails,
// naming it; check reports it as a layout problem.
TEST_F(ToolTest, UnreadableValuesAreNamed) {
  std::string dir = MakeTempDir("cvregtool-unreadable");
  ASSERT_TRUE(ImportLeniently(
      dir, "<key name=\"HKEY_LOCAL_MACHINE\"><key name=\"K\">"
           "<kval name=\"good\" type=\"uint32\"><value>1</value></kval>"
           "<kval name=\"odd\" type=\"dword\"><value>1</value></kval>"
           "<kval name=\"last\" type=\"string\"><value>z</value></kval></key></key>\n"));
  ToolResult check = RunTool({"check"}, {{"CORVANE_REG_DB_DIR", dir}});
  EXPECT_EQ(check.exit, 1);
  EXPECT_TRUE(Contains(check.out, "HKEY_LOCAL_MACHINE\\K: value \"odd\" has an unknown type "
                                  "\"dword\"\n"))
      << check.out;
  EXPECT_TRUE(Contains(check.out, "the registry's layout check found 1 problem")) << check.out;
  m_daemon = std::make_unique<DaemonProcess>();
  ASSERT_TRUE(m_daemon->start({}, {{"CORVANE_REG_DB_DIR", dir}})) << m_daemon->describe();
  ASSERT_TRUE(m_daemon->waitReady(60s)) << m_daemon->describe();
  ToolResult r = RunTool({"enum", "HKLM\\K"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "good\tuint32\t0x1\nlast\tstring\tz\n");
  // cvregd's general failure carries no cause: the tool says where cvregd
  // logged it, and guesses at no damage.
  EXPECT_EQ(r.err, "cvregtool: enum HKLM\\K: the value at index 1 could not be read: cvregd "
                   "could not do it (C7F10001 KSSTATUS_UNSUCCESSFUL: the operation failed); "
                   "cvregd's log says why: its standard error when it runs in the foreground, "
                   "syslog (as tolvar-cvregd) when it runs with -d\n");
  StopDaemon();
  std::filesystem::remove_all(dir);
}

// A registry the engine holds but cvregtool import refuses (the engine
// library's own import, or an older build, made it): export fails, names
// the place in its text, the key (and value) and what the import would
// refuse, and leaves the file it would have replaced as it was; to
// standard output it fails too. Once cvregd has deleted what was refused,
// the export succeeds and imports back.
TEST_F(ToolTest, ExportRefusesWhatTheImportWouldRefuse) {
  struct Case {
    const char *what;
    std::string text;   // for the engine's own import
    std::string where;  // after "would not import back: "
    std::string fixKey; // with fixValue: what cvregtool delete removes to fix it ("": none)
    const char *fixValue = nullptr;
  };
  const std::string lm = "<key name=\"HKEY_LOCAL_MACHINE\"><key name=\"K\">";
  const std::string end = "</key></key>\n";
  std::string deepShown = "HKEY_LOCAL_MACHINE";
  for (int level = 2; level <= 8; ++level)
    deepShown += "\\k";
  deepShown += "\\... (513 levels in all) ...";
  for (int level = 506; level <= 513; ++level)
    deepShown += "\\k";
  const std::string change = ". Change or delete that key or value where a key path reaches it "
                             "(cvregtool set, cvregtool delete), then export again";
  const std::vector<Case> cases = {
      {"a key deeper than the limit", NestedRegistry(kDepthLimit + 1),
       "line 513, column 513 of the export, key " + deepShown +
           ": key lies 513 levels deep; the registry holds keys at most 512 levels deep (the "
           "root key is level 1). Keys deeper than that still open, read and delete: delete them "
           "(cvregtool delete, deepest first) or set their values on keys at most 512 levels "
           "deep, then export again",
       NestedKey(kDepthLimit + 1)},
      {"a value of an unknown type",
       lm + "<kval name=\"odd\" type=\"dword\"><value>1</value></kval>" + end,
       "line 3, column 20 of the export, key HKEY_LOCAL_MACHINE\\K, value \"odd\": value \"odd\" "
       "has an unknown type \"dword\" (binary, uint32, string, mstring or uint64)" +
           change,
       "HKLM\\K", "odd"},
      {"a number that is none",
       lm + "<kval name=\"n\" type=\"uint32\"><value>zz</value></kval>" + end,
       "line 4, column 11 of the export, key HKEY_LOCAL_MACHINE\\K, value \"n\": uint32 \"n\": "
       "\"zz\" is not a whole number that fits 32 bits",
       "HKLM\\K", "n"},
      {"an mstring without strings", lm + "<kval name=\"m\" type=\"mstring\"></kval>" + end,
       "line 3, column 3 of the export, key HKEY_LOCAL_MACHINE\\K, value \"m\": mstring \"m\" "
       "holds no strings",
       "HKLM\\K", "m"},
      {"values of one name",
       lm +
           "<kval name=\"Port\" type=\"uint32\"><value>1</value></kval>"
           "<kval name=\"PORT\" type=\"uint32\"><value>2</value></kval>" +
           end,
       "line 6, column 9 of the export, key HKEY_LOCAL_MACHINE\\K, value \"PORT\": value \"PORT\" "
       "has the name of value \"Port\" of line 3 in the same key",
       "HKLM\\K", "Port"},
      {"sibling keys of one name", lm + "<key name=\"D\"/><key name=\"d\"/>" + end,
       "line 4, column 8 of the export, key HKEY_LOCAL_MACHINE\\K\\d: key \"d\" has the name of "
       "its sibling \"D\" of line 3",
       "HKLM\\K\\D"},
      {"a key name with a backslash", lm + "<key name=\"a&#92;b\"/>" + end,
       "line 3, column 8 of the export, key HKEY_LOCAL_MACHINE\\K\\a\\b: key name \"a\\\\b\" "
       "holds a backslash",
       ""},
      {"an element that is no key", lm + "<item name=\"x\"/>" + end,
       "line 3, column 3 of the export, key HKEY_LOCAL_MACHINE\\K: <item> inside a key", ""},
      {"a root the registry does not know",
       lm + end + "<key name=\"HKEY_CURRENT_USER\"><key name=\"S\"/></key>\n",
       "line 5, column 15 of the export, key HKEY_CURRENT_USER: root key \"HKEY_CURRENT_USER\" is "
       "not one the registry knows",
       ""},
  };
  std::string base = MakeTempDir("cvregtool-unimportable");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string db = base + "/db" + std::to_string(i);
    const std::string out = base + "/out" + std::to_string(i);
    ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ASSERT_TRUE(ImportLeniently(db, c.text));
    const std::map<std::string, std::string> env = {{"CORVANE_REG_DB_DIR", db}};
    const std::string target = out + "/backup.xml";
    WriteFile(target, "the old backup\n");
    ToolResult r = RunTool({"export", target}, env);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err.rfind("cvregtool: export " + target +
                              ": the registry holds what cvregtool import refuses, so the export "
                              "would not import back: " +
                              c.where,
                          0),
              0u)
        << r.err;
    EXPECT_TRUE(Contains(r.err, "\ncvregtool: export " + target + ": export failed; " + target +
                                    " is as it was (C7F10001 KSSTATUS_UNSUCCESSFUL"))
        << r.err;
    EXPECT_EQ(ReadFile(target), "the old backup\n");
    EXPECT_EQ(FilesIn(out), std::vector<std::string>{"backup.xml"});
    ToolResult toStdout = RunTool({"export", "-"}, env);
    EXPECT_EQ(toStdout.exit, 1);
    EXPECT_TRUE(Contains(toStdout.err, "would not import back: " + c.where)) << toStdout.err;
    EXPECT_TRUE(Contains(toStdout.err, "what was written to standard output is incomplete"))
        << toStdout.err;
    if (c.fixKey.empty())
      continue;
    // What cvregtool delete reaches, it removes; then the export is whole.
    StartDaemonOn(db);
    std::vector<std::string> del = {"delete", c.fixKey};
    if (c.fixValue)
      del.push_back(c.fixValue);
    ToolResult deleted = RunTool(del);
    EXPECT_EQ(deleted.exit, 0) << deleted.err;
    StopDaemon();
    ToolResult fixed = RunTool({"export", target}, env);
    EXPECT_EQ(fixed.exit, 0) << fixed.err;
    EXPECT_EQ(fixed.err, "");
    ToolResult again = RunTool({"import", target}, {{"CORVANE_REG_DB_DIR", db + "-again"}});
    EXPECT_EQ(again.exit, 0) << again.err;
    EXPECT_EQ(RunTool({"export", "-"}, {{"CORVANE_REG_DB_DIR", db + "-again"}}).out,
              ReadFile(target));
  }
  std::filesystem::remove_all(base);
}

// A registry without the root a set names: the tool finds that out rather
// than blaming cvregd or the database.
TEST_F(ToolTest, SetBelowARootTheRegistryLacksSaysSo) {
  m_daemon = std::make_unique<DaemonProcess>();
  m_daemon->setRegistryText("<key name=\"HKEY_LOCAL_MACHINE\"></key>\n");
  ASSERT_TRUE(m_daemon->start({})) << m_daemon->describe();
  ASSERT_TRUE(m_daemon->waitReady(60s)) << m_daemon->describe();
  ToolResult r = RunTool({"set", "HKCR\\.txt", "V", "string", "x"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "cvregtool: set HKCR\\.txt V string x: the registry has no HKEY_CLASSES_ROOT "
                   "root key, and keys are made only below one: import a registry file that has "
                   "it (C7F10001 KSSTATUS_UNSUCCESSFUL: the operation failed)\n");
  // A failed set names the value, not its data: the line holds at most the
  // data's first 64 bytes (never half a UTF-8 character) and its length.
  const std::string big = std::string(63, 'x') + "\xc3\xa9" + std::string(70000, 'y');
  r = RunTool({"set", "HKCR\\.txt", "V", "mstring", "a", big, "b"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "cvregtool: set HKCR\\.txt V mstring a " + std::string(63, 'x') +
                       "... (70065 bytes) b: the registry has no HKEY_CLASSES_ROOT root key, and "
                       "keys are made only below one: import a registry file that has it "
                       "(C7F10001 KSSTATUS_UNSUCCESSFUL: the operation failed)\n");
  EXPECT_EQ(RunTool({"set", "HKLM\\a", "V", "string", "x"}).exit, 0);
  StopDaemon();
}

// A registry an older build made deeper than the limit (the engine library's
// own import takes it): check and export read it with memory that follows
// the depth, not its square (before, the check held each level's whole path:
// 1 GB for these names at 20,000 levels), and without a call per level on the stack
// (they run with 1 MiB of it). The export fails, as cvregtool import would
// refuse what it wrote, at the first key past the limit. --deep-levels=N
// (default 20,000).
TEST_F(ToolTest, CheckAndExportOfARegistryDeeperThanTheLimitKeepTheirMemory) {
  const size_t levels = static_cast<size_t>(g_deepLevels);
#if defined(CV_TEST_ASAN)
  // The sanitizer's shadow and quarantine come on top.
  const long kBoundKiB = 400 * 1024;
#else
  const long kBoundKiB = 200 * 1024;
#endif
  std::string dir = MakeTempDir("cvregtool-deeper");
  ASSERT_TRUE(ImportLeniently(dir, NestedRegistry(levels, "deep")));
  ToolResult checked = RunShell("ulimit -s 1024 && exec TOOL check", {{"CORVANE_REG_DB_DIR", dir}});
  EXPECT_EQ(checked.exit, 0) << checked.err;
  EXPECT_TRUE(
      Contains(checked.out, "1 root, " + std::to_string(levels) + " keys and 1 value read back"))
      << checked.out;
  EXPECT_GT(checked.peakKiB, 0);
  EXPECT_LT(checked.peakKiB, kBoundKiB) << "check of " << levels << " levels";
  // The export's text grows with the square of the depth (a TAB a level on
  // every line, as the format has it), its memory does not.
  ToolResult exported =
      RunShell("ulimit -s 1024 && exec TOOL export /dev/null", {{"CORVANE_REG_DB_DIR", dir}});
  EXPECT_EQ(exported.exit, 1);
  EXPECT_TRUE(Contains(exported.err, "would not import back: line 513, column 513 of the export, "
                                     "key HKEY_LOCAL_MACHINE\\deep\\deep"))
      << exported.err;
  EXPECT_TRUE(Contains(exported.err, "(513 levels in all) ...\\deep\\deep")) << exported.err;
  EXPECT_TRUE(Contains(exported.err, ": key lies 513 levels deep; the registry holds keys at "
                                     "most 512 levels deep"))
      << exported.err;
  EXPECT_GT(exported.peakKiB, 0);
  EXPECT_LT(exported.peakKiB, kBoundKiB) << "export of " << levels << " levels";
  std::filesystem::remove_all(dir);
}

// A folder without a database: check says so and what to do.
TEST_F(ToolTest, CheckWithoutADatabaseFails) {
  std::string dir = MakeTempDir("cvregtool-empty");
  ToolResult r = RunTool({"check"}, {{"CORVANE_REG_DB_DIR", dir}});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(Contains(r.err, "0xC209 TK_ERR_PATH_NOT_FOUND")) << r.err;
  EXPECT_TRUE(Contains(r.err, "make one with 'cvregtool import FILE'")) << r.err;
  std::filesystem::remove_all(dir);
}

#endif

// A call made as cvregd starts: the tool and the daemon are started together,
// the tool a little later each round, so its call meets every stage of the
// start (no socket yet, the engine starting, listening). It is served, or
// finds no daemon; never a failure blamed on a daemon that never saw it.
TEST_F(ToolTest, ACallMadeWhileCvregdStartsIsServedOrFindsNoDaemon) {
  std::string dir = MakeTempDir("cvregtool-start-race");
  std::string input = dir + "/in.xml";
  WriteFile(input, "<key name=\"HKEY_LOCAL_MACHINE\"><key name=\"Software\">"
                   "<kval name=\"V\" type=\"uint32\"><value>7</value></kval></key></key>\n");
  ASSERT_EQ(RunTool({"import", input}, {{"CORVANE_REG_DB_DIR", dir}}).exit, 0);
  const std::string notRunning =
      "cvregtool: get HKLM\\Software V: daemon not running (nothing answers on "
      "/var/opt/tolvar/corvane/cvregd/reg-socket: ";
  int served = 0, noDaemon = 0;
  for (int round = 0; round < g_startRaces; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    unlink(kDaemonSocketPath);
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start({}, {{"CORVANE_REG_DB_DIR", dir}})) << daemon.describe();
    // 0 to 9 ms: a daemon on a small registry listens after a few.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 10));
    ToolResult r = RunTool({"get", "HKLM\\Software", "V"});
    if (r.exit == 0) {
      EXPECT_EQ(r.out, "uint32\n0x7\n");
      ++served;
    } else {
      EXPECT_EQ(r.exit, 1);
      EXPECT_EQ(r.err.rfind(notRunning, 0), 0u) << r.err;
      EXPECT_EQ(r.out, "");
      ++noDaemon;
    }
    ASSERT_TRUE(daemon.waitReady(60s)) << daemon.describe();
    ASSERT_TRUE(daemon.sigterm());
    auto exit = daemon.wait(180s);
    ASSERT_TRUE(exit) << daemon.describe();
    EXPECT_EQ(*exit, (ExitInfo{true, 0})) << daemon.describe();
    if (HasFailure())
      break;
  }
  std::cout << "start races: " << served << " served, " << noDaemon << " found no daemon\n";
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace cvregtest

int main(int argc, char **argv) {
  // --deep-levels=N: the depth of the registry that
  // CheckAndExportOfARegistryDeeperThanTheLimitKeepTheirMemory reads;
  // --start-races=N: the rounds of ACallMadeWhileCvregdStartsIsServedOrFindsNoDaemon.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--deep-levels=", 14) == 0)
      cvregtest::g_deepLevels = strtol(argv[i] + 14, nullptr, 10);
    else if (strncmp(argv[i], "--start-races=", 14) == 0)
      cvregtest::g_startRaces = static_cast<int>(strtol(argv[i] + 14, nullptr, 10));
    else
      argv[kept++] = argv[i];
  }
  argv[kept] = nullptr;
  argc = kept;
  cvtest::PrivateMounts::enterFromMain(argc, argv, {"/var/opt/tolvar/corvane/cvregd"});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
