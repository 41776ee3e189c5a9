/*
 * Helpers the client tests share, and the test program's main. They time calls, count sockets by
 * peer process, turn status words into short codes and make registry folders. Each folder is
 * listed for removal at exit, and the registry tool can fill or check one.
 */
#include "client_support.h"

#include <dirent.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ks_base.h"

namespace cvregtest {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int SocketsConnectedTo(pid_t peer) {
  int n = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir)
    return -1;
  while (dirent *entry = readdir(dir)) {
    int fd = atoi(entry->d_name);
    // Skips "." and ".." and the descriptor opendir itself holds.
    if (entry->d_name[0] == '.' || fd == dirfd(dir))
      continue;
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
      continue;
    if (PeerPid(fd) == peer)
      ++n;
  }
  closedir(dir);
  return n;
}

// The top two bits are both set in a failure: 0xC7F10004 gives 4, while 0 gives -1.
int Code(UINT32 status) {
  if ((status >> 30) != 3)
    return -1;
  return static_cast<int>(status & 0xFFFF);
}

namespace {
std::vector<std::string> &RegistriesToRemove() {
  static std::vector<std::string> dirs;
  return dirs;
}
} // namespace

std::string ScratchDir() {
  std::string dir = MakeTempDir("cvreg-registry");
  // Registered once, with the first folder. The list is constructed by this test, before atexit,
  // so it is destroyed only after the handler has run.
  if (RegistriesToRemove().empty())
    atexit([] {
      std::error_code ignored;
      for (auto &d : RegistriesToRemove())
        std::filesystem::remove_all(d, ignored);
    });
  RegistriesToRemove().push_back(dir);
  return dir;
}

std::string ImportedRegistry() {
  std::string dir = ScratchDir();
  std::string error = MakeRegistry(dir, kEmptyRegistryText);
  EXPECT_EQ(error, "");
  return dir;
}

int ToolCheck(const std::string &dir) {
  DaemonProcess tool(RegistryToolProgram());
  if (!tool.start({"check"}, {{"CORVANE_REG_DB_DIR", dir}}))
    return -1;
  auto exit = tool.wait(std::chrono::seconds(120));
  return exit && exit->exited ? exit->status : -1;
}

} // namespace cvregtest

int main(int argc, char **argv) {
  // A fresh process is already inside its parent's namespace.
  if (!cvregtest::InFreshProcess())
    cvtest::PrivateMounts::enterFromMain(argc, argv, {"/var/opt/tolvar/corvane/cvregd"});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
