// The registry on a host, with the real programs: installed into a staging
// folder as a package build installs it, then run from there.
#include "daemon_fixture.h"
#include "link_damage.h"
#include "private_mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cvregtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char kLibDir[] = "/opt/tolvar/corvane/lib64";

using Ran = ProgramRun;

class Staging {
public:
  Staging() : m_dir(MakeTempDir("cvreg-install")) {}
  ~Staging() {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  const std::string &dir() const { return m_dir; }
  std::string path(const std::string &installed) const { return m_dir + installed; }

private:
  std::string m_dir;
};

// `cmake --install` of this build into a staging folder puts the programs,
// the libraries and the plug-ins where they look for one another, and makes
// the daemon's folder; run from there, the tool finds its libraries and the
// engine library, and the daemon finds the component manager at its fixed
// path (the staged one, bound there inside this test's namespace).
TEST(Host, InstallPutsEverythingWhereItIsLookedFor) {
  CV_REQUIRE_PRIVATE_MOUNTS();
  Staging staging;
  Ran install =
      RunProgram({CV_CMAKE_COMMAND, "--install", CV_BUILD_TREE}, {{"DESTDIR", staging.dir()}});
  ASSERT_EQ(install.status, 0) << install.out;

  for (const char *file :
       {"/opt/tolvar/corvane/bin/cvregd", "/opt/tolvar/corvane/bin/cvregtool",
        "/opt/tolvar/corvane/lib64/liborvik.so", "/opt/tolvar/corvane/lib64/libcvreg.so",
        "/opt/tolvar/corvane/lib64/libcvregeng.so", "/opt/tolvar/corvane/lib64/libkstl.so",
        "/opt/tolvar/corvane/lib64/libportis.so", "/opt/tolvar/corvane/lib64/liblodestar.so",
        "/opt/tolvar/corvane/lib64/libdhcp.so", "/opt/tolvar/corvane/lib64/libtallis.so",
        "/opt/tolvar/corvane/lib64/libquillon.so"})
    EXPECT_TRUE(fs::is_regular_file(staging.path(file))) << file;
  EXPECT_TRUE(fs::is_directory(staging.path("/var/opt/tolvar/corvane/cvregd")));

  const std::string tool = staging.path("/opt/tolvar/corvane/bin/cvregtool");
  const std::string db = MakeTempDir("cvreg-install-db");
  const std::map<std::string, std::string> env = {{"CORVANE_REG_DB_DIR", db}};
  {
    std::ofstream xml(db + "/registry.xml");
    xml << kEmptyRegistryText;
  }
  Ran imported = RunProgram({tool, "import", db + "/registry.xml"}, env);
  ASSERT_EQ(imported.status, 0) << imported.out;

  // The component manager at its fixed path is the staged one.
  ASSERT_EQ(mount(staging.path(kLibDir).c_str(), kLibDir, nullptr, MS_BIND, nullptr), 0)
      << strerror(errno);
  DaemonProcess daemon(staging.path("/opt/tolvar/corvane/bin/cvregd"));
  ASSERT_TRUE(daemon.start({}, env)) << daemon.describe();
  ASSERT_TRUE(daemon.waitReady(20s)) << daemon.describe();
  Ran set =
      RunProgram({tool, "set", "HKLM\\Software\\Installed", "Where", "string", "staged"}, env);
  EXPECT_EQ(set.status, 0) << set.out;
  Ran got = RunProgram({tool, "get", "HKLM\\Software\\Installed", "Where"}, env);
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(got.out, "string\nstaged\n");
  EXPECT_TRUE(daemon.sigterm());
  auto exit = daemon.wait(60s);
  ASSERT_TRUE(exit) << daemon.describe();
  EXPECT_EQ(*exit, (ExitInfo{true, 0}));
  EXPECT_EQ(daemon.stderrText().find("component manager is not installed"), std::string::npos)
      << daemon.stderrText();
  umount(kLibDir);

  Ran checked = RunProgram({tool, "check"}, env);
  EXPECT_EQ(checked.status, 0) << checked.out;
  std::error_code ec;
  fs::remove_all(db, ec);
}

// A scratch folder with a tmpfs of its own over it (inside this test's
// mount namespace), whose size can change.
class SmallDisk {
public:
  explicit SmallDisk(const std::string &size) : m_dir(MakeTempDir("cvreg-small")) {
    m_mounted =
        mount("cvreg-small", m_dir.c_str(), "tmpfs", 0, ("mode=0755,size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (m_mounted)
      umount2(m_dir.c_str(), MNT_DETACH);
    rmdir(m_dir.c_str());
  }
  bool mounted() const { return m_mounted; }
  bool resize(const std::string &size) {
    return mount("cvreg-small", m_dir.c_str(), "tmpfs", MS_REMOUNT,
                 ("mode=0755,size=" + size).c_str()) == 0;
  }
  const std::string &dir() const { return m_dir; }

private:
  std::string m_dir;
  bool m_mounted = false;
};

// The values of `enum KEY` as name -> data (the names and data of these
// tests need no unescaping).
std::map<std::string, std::string> EnumValues(const std::string &tool, const std::string &key,
                                              const std::map<std::string, std::string> &env) {
  std::map<std::string, std::string> values;
  Ran ran = RunProgram({tool, "enum", key}, env);
  std::istringstream lines(ran.out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    const size_t tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
    if (tab2 != std::string::npos)
      values[line.substr(0, tab)] = line.substr(tab2 + 1);
  }
  return values;
}

// Starts a daemon on env's registry, compares the values of key, then ends
// it with the signal.
void RestartAndCompare(const std::string &tool, const std::string &key,
                       const std::map<std::string, std::string> &env,
                       const std::map<std::string, std::string> &expected, int signal) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.start({}, env)) << daemon.describe();
  ASSERT_TRUE(daemon.waitReady(20s)) << daemon.describe();
  EXPECT_EQ(EnumValues(tool, key, env), expected);
  EXPECT_TRUE(daemon.signal(signal));
  ASSERT_TRUE(daemon.wait(60s).has_value());
}

// The daemon on a small disk: sets until one fails for want of room; reads
// go on meanwhile; once room is back a set is acknowledged again, and every
// acknowledged value is there after a stop and after a kill.
TEST(Host, AFullDiskFailsTheSetThatMeetsItAlone) {
  CV_REQUIRE_PRIVATE_MOUNTS();
  SmallDisk disk("4m");
  ASSERT_TRUE(disk.mounted()) << strerror(errno);
  const std::string tool = RegistryToolProgram();
  ASSERT_FALSE(tool.empty());
  const std::string db = disk.dir() + "/db";
  ASSERT_EQ(mkdir(db.c_str(), 0755), 0);
  ASSERT_EQ(MakeRegistry(db, kEmptyRegistryText), "");
  const std::map<std::string, std::string> env = {{"CORVANE_REG_DB_DIR", db}};
  const std::string key = "HKLM\\Software\\Big";

  DaemonProcess daemon;
  ASSERT_TRUE(daemon.start({}, env)) << daemon.describe();
  ASSERT_TRUE(daemon.waitReady(20s)) << daemon.describe();
  std::map<std::string, std::string> acked;
  int failedAt = -1;
  for (int i = 0; i < 200 && failedAt < 0; i++) {
    const std::string name = "V" + std::to_string(i);
    const std::string data(60000, static_cast<char>('a' + i % 26));
    Ran set = RunProgram({tool, "set", key, name, "string", data}, env);
    if (set.status == 0)
      acked[name] = data;
    else
      failedAt = i;
  }
  ASSERT_GE(failedAt, 1) << "no set met the full disk";
  EXPECT_NE(daemon.stderrText().find("committing the transaction failed on "
                                     "HKEY_LOCAL_MACHINE\\Software\\Big (value \"V" +
                                     std::to_string(failedAt) + "\"): 0xD143 DB_ERR_RFL_DISK_FULL"),
            std::string::npos)
      << daemon.stderrText().substr(0, 4000);
  // Reads are answered while the disk is full.
  Ran got = RunProgram({tool, "get", key, "V0"}, env);
  EXPECT_EQ(got.status, 0) << got.out.substr(0, 300);
  EXPECT_EQ(got.out, "string\n" + acked["V0"] + "\n");
  EXPECT_EQ(EnumValues(tool, key, env), acked);

  ASSERT_TRUE(disk.resize("64m")) << strerror(errno);
  // Updates wait for the database engine's next checkpoint (about a
  // second) once room is back.
  bool setAgain = false;
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (!setAgain && std::chrono::steady_clock::now() < giveUp) {
    setAgain = RunProgram({tool, "set", key, "After", "string", "room"}, env).status == 0;
    if (!setAgain)
      std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(setAgain) << daemon.stderrText().substr(0, 4000);
  acked["After"] = "room";
  EXPECT_TRUE(daemon.sigterm());
  auto exit = daemon.wait(60s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ExitInfo{true, 0}));

  {
    SCOPED_TRACE("after SIGTERM");
    ASSERT_NO_FATAL_FAILURE(RestartAndCompare(tool, key, env, acked, SIGKILL));
  }
  {
    SCOPED_TRACE("after SIGKILL");
    ASSERT_NO_FATAL_FAILURE(RestartAndCompare(tool, key, env, acked, SIGTERM));
  }
  Ran checked = RunProgram({tool, "check"}, env);
  EXPECT_EQ(checked.status, 0) << checked.out;
}

// The first block of a leaf of the registry's documents in file 1 of the
// database in dir: the middle of the tree (a block before and after it)
// holding the text, or, with text empty, the tree's first leaf. -1 when
// there is none.
long RegistryLeaf(const std::string &dir, const std::string &text) {
  std::ifstream in(dir + "/corvane_registry.01", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string file = bytes.str();
  for (size_t off = 0; off + 4096 <= file.size(); off += 4096) {
    uint32_t prev = 0, next = 0;
    uint16_t lf = 0;
    memcpy(&prev, file.data() + off + 4, 4);
    memcpy(&next, file.data() + off + 8, 4);
    memcpy(&lf, file.data() + off + 32, 2);
    const bool bLeaf = file[off + 31] == 5 && !(file[off + 37] & 0x02) && lf == 0xFFFE;
    if (!bLeaf)
      continue;
    if (text.empty() ? prev == 0 : (prev && next && file.find(text, off) < off + 4096))
      return static_cast<long>(off);
  }
  return -1;
}

// Eight bytes overwritten inside a block of file 1, as a torn or stray
// write leaves them: the block's checksum no longer matches.
void Scribble(const std::string &dir, long block) {
  int fd = open((dir + "/corvane_registry.01").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, "XXXXXXXX", 8, block + 304), 8);
  close(fd);
}

// A damaged block under a served key: the calls on the key fail with the
// general failure, never "not found", and the daemon's standard error says
// which step met which status on which key. Damage in the first leaf of
// the registry, which every call needs, stops a daemonised start with the
// reason.
TEST(Host, ADamagedBlockIsAFailureAndADamagedStartIsRefused) {
  CV_REQUIRE_PRIVATE_MOUNTS();
  const std::string tool = RegistryToolProgram();
  ASSERT_FALSE(tool.empty());
  std::string text = "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0\"><key name=\"Software\" "
                     "lastwritetime=\"0\">\n";
  char name[16];
  for (int i = 0; i < 300; i++) {
    snprintf(name, sizeof name, "K%04d", i);
    text += std::string("<key name=\"") + name +
            "\" lastwritetime=\"0\"><kval name=\"V\" type=\"string\"><value>" +
            std::string(40, 'v') + "</value></kval></key>\n";
  }
  text += "</key></key>\n<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0\"/>\n";
  const std::string db = MakeTempDir("cvreg-damaged");
  ASSERT_EQ(MakeRegistry(db, text), "");
  const std::map<std::string, std::string> env = {{"CORVANE_REG_DB_DIR", db}};
  const long middle = RegistryLeaf(db, "K0150");
  ASSERT_GE(middle, 0) << "no middle leaf holds the key";
  ASSERT_NO_FATAL_FAILURE(Scribble(db, middle));

  DaemonProcess daemon;
  ASSERT_TRUE(daemon.start({}, env)) << daemon.describe();
  ASSERT_TRUE(daemon.waitReady(20s)) << daemon.describe();
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{tool, "get", "HKLM\\Software\\K0150", "V"},
        std::vector<std::string>{tool, "enum", "HKLM\\Software\\K0150"},
        std::vector<std::string>{tool, "delete", "HKLM\\Software\\K0150"}}) {
    SCOPED_TRACE(args[1]);
    Ran ran = RunProgram(args, env);
    EXPECT_EQ(ran.status, 1) << ran.out;
    EXPECT_NE(ran.out.find("C7F10001"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find("C7F1000B"), std::string::npos) << ran.out;
  }
  EXPECT_TRUE(daemon.sigterm());
  ASSERT_TRUE(daemon.wait(60s).has_value());
  const std::string err = daemon.stderrText();
  EXPECT_NE(err.find("CVRegEng -RegOpenKeyExA- finding the key failed on "
                     "HKEY_LOCAL_MACHINE\\Software\\K0150: 0xD12B DB_ERR_BLOCK_CHECKSUM (a block's "
                     "checksum does not match: the database is damaged)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Registry database " + db + "/corvane_registry.db is damaged, status 0xd12b"),
            std::string::npos)
      << err;

  const long first = RegistryLeaf(db, "");
  ASSERT_GE(first, 0);
  ASSERT_NO_FATAL_FAILURE(Scribble(db, first));
  DaemonProcess starter;
  ASSERT_TRUE(starter.start({"-d"}, env)) << starter.describe();
  auto exit = starter.wait(60s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ExitInfo{true, 1}));
  EXPECT_EQ(starter.stderrText(),
            "cvregd: cannot start: the registry database " + db +
                "/corvane_registry.db is damaged: 0xD12B DB_ERR_BLOCK_CHECKSUM (a block's "
                "checksum does not match: the database is damaged), reading the registry's "
                "documents; run 'cvregtool check' (with cvregd stopped) and restore it from an "
                "export\n");
  std::error_code ec;
  fs::remove_all(db, ec);
}

// Node links that loop (a key's values linked in a ring, every checksum
// sound): the tool's export and check name the damage, the engine's line
// saying where its walk stopped on the tool's standard error; through the
// daemon every call on the key fails with the general failure, and the
// daemon's standard error names the walk, the key and the database
// engine's own line.
TEST(Host, LinksThatLoopAreDamageNamedByTheToolAndTheDaemon) {
  CV_REQUIRE_PRIVATE_MOUNTS();
  const std::string tool = RegistryToolProgram();
  ASSERT_FALSE(tool.empty());
  const std::string db = MakeTempDir("cvreg-looped");
  ASSERT_EQ(MakeRegistry(db, "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0\">"
                             "<key name=\"Software\" lastwritetime=\"0\">"
                             "<key name=\"Values\" lastwritetime=\"0\">"
                             "<kval name=\"x\" type=\"string\"><value>1</value></kval>"
                             "<kval name=\"y\" type=\"string\"><value>2</value></kval>"
                             "<kval name=\"z\" type=\"string\"><value>3</value></kval>"
                             "</key></key></key>\n"
                             "<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0\"/>\n"),
            "");
  const std::string dbFile = db + "/corvane_registry.db";
  ASSERT_EQ(cvtest::RingRegistryLinks(dbFile, {"HKEY_LOCAL_MACHINE", "Software", "Values"}), "");
  const std::map<std::string, std::string> env = {{"CORVANE_REG_DB_DIR", db}};
  const std::string walkStopped = "CVRegEng -database- Database (" + dbFile + ") is damaged: ";

  Ran exported = RunProgram({tool, "export", db + "/out.xml"}, env);
  EXPECT_EQ(exported.status, 1) << exported.out;
  EXPECT_NE(exported.out.find(walkStopped + "the export of logical file 65534 stopped at node "),
            std::string::npos)
      << exported.out;
  EXPECT_NE(exported.out.find("the registry database is damaged: run 'cvregtool check' (with "
                              "cvregd stopped)"),
            std::string::npos)
      << exported.out;
  Ran checked = RunProgram({tool, "check"}, env);
  EXPECT_EQ(checked.status, 1) << checked.out;
  EXPECT_NE(checked.out.find("HKEY_LOCAL_MACHINE\\Software\\Values: the links lead back to a "
                             "node already checked"),
            std::string::npos)
      << checked.out;

  DaemonProcess daemon;
  ASSERT_TRUE(daemon.start({}, env)) << daemon.describe();
  ASSERT_TRUE(daemon.waitReady(20s)) << daemon.describe();
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{tool, "enum", "HKLM\\Software\\Values"},
        std::vector<std::string>{tool, "get", "HKLM\\Software\\Values", "w"},
        std::vector<std::string>{tool, "set", "HKLM\\Software\\Values", "w", "string", "4"},
        std::vector<std::string>{tool, "delete", "HKLM\\Software\\Values"}}) {
    SCOPED_TRACE(args[1]);
    Ran ran = RunProgram(args, env);
    EXPECT_EQ(ran.status, 1) << ran.out;
    EXPECT_NE(ran.out.find("C7F10001"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find("C7F1000B"), std::string::npos) << ran.out;
  }
  EXPECT_TRUE(daemon.sigterm());
  ASSERT_TRUE(daemon.wait(60s).has_value());
  const std::string err = daemon.stderrText();
  for (const char *line :
       {"CVRegEng -RegEnumKeyExA- walking the key's children (their links loop) failed on "
        "HKEY_LOCAL_MACHINE\\Software\\Values: ",
        "CVRegEng -RegQueryValueExA- walking the key's children (their links loop) failed on "
        "HKEY_LOCAL_MACHINE\\Software\\Values (value \"w\"): ",
        "CVRegEng -RegDeleteKeyA- looking for subkeys failed on "
        "HKEY_LOCAL_MACHINE\\Software\\Values: "})
    EXPECT_NE(err.find(line + std::string("0xC022 TK_ERR_DATA_ERROR (stored data is inconsistent: "
                                          "the database is damaged)\n")),
              std::string::npos)
        << line << "\n"
        << err;
  EXPECT_NE(err.find(walkStopped), std::string::npos) << err;
  std::error_code ec;
  fs::remove_all(db, ec);
}

// Node links that lead nowhere a sound database has, every checksum sound:
// a key's child link to a missing node, a sibling link to a child of
// another key, a parent link that disagrees, a value's missing text node,
// a value element stored as a document node. The check finds each; the
// export fails, names the key and leaves its target as it was; through
// the daemon every request that meets the damage fails with the general
// failure and a line on the daemon's standard error, never "not found",
// and each request answers alike whichever requests came before it since
// the start.
TEST(Host, LinksThatLeadNowhereAreDamageWhateverCameBefore) {
  CV_REQUIRE_PRIVATE_MOUNTS();
  const std::string tool = RegistryToolProgram();
  ASSERT_FALSE(tool.empty());
  const std::string text =
      "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0\"><key name=\"Software\" "
      "lastwritetime=\"0\">"
      "<key name=\"A\" lastwritetime=\"0\">"
      "<key name=\"A1\" lastwritetime=\"0\"/><key name=\"A2\" lastwritetime=\"0\"/>"
      "<kval name=\"x\" type=\"string\"><value>one</value></kval>"
      "<kval name=\"y\" type=\"uint32\"><value>2</value></kval>"
      "<kval name=\"z\" type=\"string\"><value>three</value></kval></key>"
      "<key name=\"B\" lastwritetime=\"0\">"
      "<key name=\"B1\" lastwritetime=\"0\"/>"
      "<kval name=\"w\" type=\"string\"><value>four</value></kval></key>"
      "</key></key>\n<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0\"/>\n";
  const std::vector<std::string> a = {"HKEY_LOCAL_MACHINE", "Software", "A"};
  const std::vector<std::string> b = {"HKEY_LOCAL_MACHINE", "Software", "B"};
  const std::string keyA = "HKEY_LOCAL_MACHINE\\Software\\A";
  struct Request {
    std::vector<std::string> args;
    const char *keyPath; // the key whose failure line a failure adds
  };
  const std::vector<Request> requests = {
      {{"get", "HKLM\\Software\\A", "x"}, "HKEY_LOCAL_MACHINE\\Software\\A"},
      {{"get", "HKLM\\Software\\A", "y"}, "HKEY_LOCAL_MACHINE\\Software\\A"},
      {{"enum", "HKLM\\Software\\A\\A1"}, "HKEY_LOCAL_MACHINE\\Software\\A\\A1"},
      {{"enum", "HKLM\\Software\\A"}, "HKEY_LOCAL_MACHINE\\Software\\A"},
      {{"get", "HKLM\\Software\\B", "w"}, "HKEY_LOCAL_MACHINE\\Software\\B"},
      {{"enum", "HKLM\\Software\\B"}, "HKEY_LOCAL_MACHINE\\Software\\B"},
  };
  struct Case {
    const char *what;
    cvtest::BrokenLink kind;
    std::vector<size_t> mustFail; // requests that meet the damage
  };
  const Case cases[] = {
      {"child link to a missing node", cvtest::BrokenLink::ChildToMissing, {0, 1, 2, 3}},
      {"sibling link to a child of another key", cvtest::BrokenLink::SiblingToOtherParent, {3}},
      {"parent link that disagrees", cvtest::BrokenLink::ParentDisagrees, {3}},
      {"missing value node", cvtest::BrokenLink::MissingValueNode, {1, 3}},
      {"value element of the wrong kind", cvtest::BrokenLink::WrongKind, {1, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string db = MakeTempDir("cvreg-broken");
    ASSERT_EQ(MakeRegistry(db, text), "");
    const std::map<std::string, std::string> env = {{"CORVANE_REG_DB_DIR", db}};
    ASSERT_EQ(cvtest::BreakRegistryLink(db + "/corvane_registry.db", c.kind, a, b, "y"), "");

    Ran checked = RunProgram({tool, "check"}, env);
    EXPECT_EQ(checked.status, 1) << checked.out;
    const std::string target = db + "/old.xml";
    {
      std::ofstream old(target);
      old << "the old export\n";
    }
    Ran exported = RunProgram({tool, "export", target}, env);
    EXPECT_NE(exported.status, 0) << exported.out;
    EXPECT_NE(exported.out.find("the first key or value that does not read whole: " + keyA),
              std::string::npos)
        << exported.out;
    std::ifstream kept(target);
    std::stringstream keptText;
    keptText << kept.rdbuf();
    EXPECT_EQ(keptText.str(), "the old export\n");

    // Each order from a fresh start: the answers (status and output) of
    // every request must be the same.
    std::vector<std::vector<Ran>> answers;
    for (bool reversed : {false, true}) {
      SCOPED_TRACE(reversed ? "enumerations first" : "gets first");
      DaemonProcess daemon;
      ASSERT_TRUE(daemon.start({}, env)) << daemon.describe();
      ASSERT_TRUE(daemon.waitReady(20s)) << daemon.describe();
      std::vector<Ran> got(requests.size());
      for (size_t n = 0; n < requests.size(); n++) {
        const size_t i = reversed ? requests.size() - 1 - n : n;
        const Request &r = requests[i];
        std::vector<std::string> args = {tool};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const size_t before = daemon.stderrText().size();
        got[i] = RunProgram(args, env);
        const std::string said = daemon.stderrText().substr(before);
        SCOPED_TRACE(r.args[0] + " " + r.args[1]);
        EXPECT_EQ(got[i].out.find("C7F1000B"), std::string::npos) << got[i].out;
        const bool mustFail =
            std::find(c.mustFail.begin(), c.mustFail.end(), i) != c.mustFail.end();
        if (mustFail || got[i].status != 0) {
          EXPECT_EQ(got[i].status, 1) << got[i].out;
          EXPECT_NE(got[i].out.find("C7F10001"), std::string::npos) << got[i].out;
          EXPECT_NE(said.find(std::string(" failed on ") + r.keyPath), std::string::npos) << said;
          EXPECT_NE(said.find("0xC022 TK_ERR_DATA_ERROR"), std::string::npos) << said;
        }
      }
      EXPECT_TRUE(daemon.sigterm());
      ASSERT_TRUE(daemon.wait(60s).has_value());
      answers.push_back(got);
    }
    for (size_t i = 0; i < requests.size(); i++) {
      EXPECT_EQ(answers[0][i].status, answers[1][i].status) << requests[i].args[1];
      EXPECT_EQ(answers[0][i].out, answers[1][i].out) << requests[i].args[1];
    }
    // What the damage does not touch answers.
    EXPECT_EQ(answers[0][4].status, 0) << answers[0][4].out;
    EXPECT_EQ(answers[0][4].out, "string\nfour\n");
    std::error_code ec;
    fs::remove_all(db, ec);
  }
}

} // namespace
} // namespace cvregtest

int main(int argc, char **argv) {
  cvtest::PrivateMounts::enterFromMain(argc, argv,
                                       {"/var/opt/tolvar/corvane/cvregd", cvregtest::kLibDir});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
