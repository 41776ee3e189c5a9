// cvregtool as a person uses it: real processes against a running daemon
// (DaemonProgram(): cvregd on a registry that cvregtool imported, or the test
// daemon where the build has no engine), inside this program's private mount
// namespace. Import, export and check need the engine library beside the tool.
#include "daemon_fixture.h"
#include "private_mounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace cvregtest {
namespace {

using namespace std::chrono_literals;

struct ToolResult {
  int exit = -1;
  std::string out, err;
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
  return result;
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

  void StopDaemon() {
    ASSERT_TRUE(m_daemon->sigterm());
    auto exit = m_daemon->wait(180s);
    ASSERT_TRUE(exit) << m_daemon->describe();
    EXPECT_EQ(*exit, (ExitInfo{true, 0})) << m_daemon->describe();
  }

  std::unique_ptr<DaemonProcess> m_daemon;
};

const char kNotFound[] = "C7F1000B KSSTATUS_OBJECT_NOT_FOUND\n";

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
      // A missing key and a missing value.
      {{"get", "HKLM\\Tool\\Missing", "V"}, 1, "", kNotFound},
      {{"enum", "HKLM\\Tool\\Missing"}, 1, "", kNotFound},
      {{"get", K, "Missing"}, 1, "", kNotFound},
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
    EXPECT_NE(r.err.find("usage: cvregtool get KEY [VALUE]\n"), std::string::npos) << r.err;
  }
}

// libcvreg makes its one first-use attempt, waits a second, and gives up.
TEST_F(ToolTest, DaemonDownFailsAfterTheFirstUseWait) {
  auto begin = std::chrono::steady_clock::now();
  ToolResult r = RunTool({"get", "HKLM\\Software", "V"});
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "C7F10001 KSSTATUS_UNSUCCESSFUL\n");
  EXPECT_GE(took, 900ms);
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

// The database of a daemon that runs is held: export refuses and says why.
TEST_F(ToolTest, ExportWhileTheDaemonRunsAdvisesToStopIt) {
  StartDaemon();
  std::string dir = m_daemon->registryDir();
  ASSERT_FALSE(dir.empty());
  ToolResult r = RunTool({"export", dir + "/out.xml"}, {{"CORVANE_REG_DB_DIR", dir}});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("stop the daemon first"), std::string::npos) << r.err;
  ToolResult check = RunTool({"check"}, {{"CORVANE_REG_DB_DIR", dir}});
  EXPECT_EQ(check.exit, 1);
  EXPECT_NE(check.err.find("C7F1000F KSSTATUS_OPEN_FAILED\n"), std::string::npos) << check.err;
  StopDaemon();
  check = RunTool({"check"}, {{"CORVANE_REG_DB_DIR", dir}});
  EXPECT_EQ(check.exit, 0) << check.err;
  EXPECT_EQ(check.out + check.err, "");
}

// import, export three times over: the second and third exports are the
// same bytes, both roots are there, and relative paths name files in the
// caller's directory.
TEST_F(ToolTest, ImportExportRoundTripSettles) {
  std::string base = MakeTempDir("cvregtool-roundtrip");
  std::string source = base + "/source.xml";
  std::ofstream(source, std::ios::binary) << kSmallRegistry;
  std::vector<std::string> exports;
  std::string input = source;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string db = base + "/db" + std::to_string(round);
    ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
    ToolResult imported = RunTool({"import", input}, {{"CORVANE_REG_DB_DIR", db}});
    ASSERT_EQ(imported.exit, 0) << imported.err;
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
  // A second import over an existing database fails and changes nothing.
  ToolResult again = RunTool({"import", source}, {{"CORVANE_REG_DB_DIR", base + "/db1"}});
  EXPECT_EQ(again.exit, 1);
  EXPECT_EQ(again.err, "C7F10001 KSSTATUS_UNSUCCESSFUL\n");
  std::filesystem::remove_all(base);
}

// A folder without a database: check fails with the open status.
TEST_F(ToolTest, CheckWithoutADatabaseFails) {
  std::string dir = MakeTempDir("cvregtool-empty");
  ToolResult r = RunTool({"check"}, {{"CORVANE_REG_DB_DIR", dir}});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "C7F1000F KSSTATUS_OPEN_FAILED\n");
  std::filesystem::remove_all(dir);
}

#endif

} // namespace
} // namespace cvregtest

int main(int argc, char **argv) {
  cvtest::PrivateMounts::enterFromMain(argc, argv, {"/var/opt/tolvar/corvane/cvregd"});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
