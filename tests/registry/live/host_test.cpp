// The registry on a host, with the real programs: installed into a staging
// folder as a package build installs it, then run from there.
#include "daemon_fixture.h"
#include "private_mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace cvregtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char kLibDir[] = "/opt/tolvar/corvane/lib64";

struct Ran {
  int status = -1; // exit status, or -1 when it did not exit
  std::string out; // standard output and standard error together
};

// Runs a program with extra environment variables and waits for it.
Ran RunProgram(const std::vector<std::string> &args,
               const std::map<std::string, std::string> &env = {}) {
  Ran ran;
  char capture[] = "/tmp/cvreg-host-out-XXXXXX";
  int fd = mkstemp(capture);
  if (fd < 0)
    return ran;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    for (const auto &[name, value] : env)
      setenv(name.c_str(), value.c_str(), 1);
    std::vector<char *> argv;
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    ran.status = WEXITSTATUS(status);
  std::ifstream in(capture);
  std::stringstream text;
  text << in.rdbuf();
  ran.out = text.str();
  close(fd);
  unlink(capture);
  return ran;
}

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

} // namespace
} // namespace cvregtest

int main(int argc, char **argv) {
  cvtest::PrivateMounts::enterFromMain(argc, argv,
                                       {"/var/opt/tolvar/corvane/cvregd", cvregtest::kLibDir});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
