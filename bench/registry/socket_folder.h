// The daemon benchmarks' own socket folder: cvregd listens on a fixed path,
// so each benchmark serves it in a mount namespace of its own and never
// meets (or disturbs) a daemon of the machine.
#ifndef CV_BENCH_REGISTRY_SOCKET_FOLDER_H
#define CV_BENCH_REGISTRY_SOCKET_FOLDER_H

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace cvbench {

// Enters a private mount namespace with a tmpfs over socketDir (or over its
// nearest existing parent, the missing folders made inside). Call before any
// thread starts: the namespace belongs to the thread that enters. Empty, or
// why it failed (it needs root).
inline std::string EnterPrivateSocketFolder(const std::string &socketDir) {
  if (unshare(CLONE_NEWNS) != 0)
    return "unshare(CLONE_NEWNS) failed (run as root)";
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot make the mounts private";
  std::string cover = socketDir;
  while (!std::filesystem::is_directory(cover))
    cover = std::filesystem::path(cover).parent_path().string();
  if (mount("tmpfs", cover.c_str(), "tmpfs", 0, "mode=0755") != 0)
    return "cannot mount a tmpfs over " + cover;
  std::error_code error;
  std::filesystem::create_directories(socketDir, error);
  return error ? "cannot make " + socketDir + ": " + error.message() : std::string();
}

} // namespace cvbench

#endif
