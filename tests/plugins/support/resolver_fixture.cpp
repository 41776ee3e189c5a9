/*
 * Replaces the files and host name that the C library's resolver consults, for the calling process
 * and its later children. EnterHosts and EnterDns each compose three file contents and pass them
 * to Enter, which unshares the namespaces, writes the files into a temporary directory and binds
 * them over their counterparts in /etc. `dir_` doubles as the state: empty means not yet entered,
 * and otherwise it tells RewriteHosts and the destructor where the files are. The mounts have to
 * be private before the first bind.
 */
#include "resolver_fixture.h"

#include "netns.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace resolvertest {

namespace {

const char kHostName[] = "quillon-test";
// Same order as `contents` in Enter, which pairs the two arrays by index.
const char *const kFiles[] = {"hosts", "nsswitch.conf", "resolv.conf"};

std::string Errno(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

} // namespace

bool RewriteInPlace(const std::string &path, const std::string &content) {
  // Truncating keeps the inode, which is what a bind mount refers to. Without O_CREAT, a wrong
  // path fails instead of leaving a new file that nothing is bound to.
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << Errno("open " + path);
    return false;
  }
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    // An interrupted write is repeated, and a short one continues from `done`.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ADD_FAILURE() << Errno("write " + path);
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return true;
}

ResolverFixture::~ResolverFixture() {
  // An empty name means Enter never made the directory. After a later failure it is set, so
  // whatever was created by then is removed; unlinking a file that was not made just fails.
  if (dir_.empty()) {
    return;
  }
  for (const char *file : kFiles) {
    unlink((dir_ + "/" + file).c_str());
  }
  rmdir(dir_.c_str());
}

bool ResolverFixture::EnterHosts(const std::string &hosts) {
  return Enter("hosts: files\n", hosts, "");
}

bool ResolverFixture::EnterDns(const std::string &server) {
  // Checked before Enter changes anything, so a refused server leaves the process in its old
  // namespaces.
  if (!nettest::AddressAllowed(server)) {
    ADD_FAILURE() << "refused: " << server << " is outside 192.0.2.0/24 and 198.51.100.0/24";
    return false;
  }
  return Enter("hosts: dns\n", "", "nameserver " + server + "\noptions timeout:1 attempts:1\n");
}

bool ResolverFixture::RewriteHosts(const std::string &hosts) {
  return RewriteInPlace(dir_ + "/hosts", hosts);
}

bool ResolverFixture::Bind(const std::string &file, const std::string &target) {
  // A missing target (no /etc/resolv.conf, say) has nothing to bind over;
  // its absence would hand the lookup to the resolver's own defaults.
  if (mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    ADD_FAILURE() << Errno("bind " + file + " over " + target);
    return false;
  }
  return true;
}

bool ResolverFixture::Enter(const std::string &nsswitch, const std::string &hosts,
                            const std::string &resolv) {
  if (!dir_.empty()) {
    ADD_FAILURE() << "the resolver fixture is entered once";
    return false;
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) {
    skipped_ = true;
    why_ = Errno("unshare(CLONE_NEWNS | CLONE_NEWUTS)");
    return false;
  }
  // Nothing mounted from here on may reach the namespace this one came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    ADD_FAILURE() << Errno("make mounts private");
    return false;
  }
  // The length leaves out the terminating NUL: 12 characters for "quillon-test".
  if (sethostname(kHostName, sizeof kHostName - 1) != 0) {
    ADD_FAILURE() << Errno("sethostname");
    return false;
  }
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/resolver.XXXXXX";
  // mkdtemp replaces the XXXXXX inside `pattern`, which is why `dir_` is taken from it only after
  // success.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << Errno("mkdtemp " + pattern);
    return false;
  }
  dir_ = pattern;
  // Readable by the resolver whatever user a peer program runs as.
  chmod(dir_.c_str(), 0755);
  const std::string contents[] = {hosts, nsswitch, resolv};
  for (size_t i = 0; i < 3; ++i) {
    const std::string file = dir_ + "/" + kFiles[i];
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      ADD_FAILURE() << Errno("create " + file);
      return false;
    }
    close(fd);
    if (!RewriteInPlace(file, contents[i])) {
      return false;
    }
  }
  // Binding starts once all three files have their content, so no lookup sees a half-written set.
  for (const char *file : kFiles) {
    if (!Bind(dir_ + "/" + file, std::string("/etc/") + file)) {
      return false;
    }
  }
  // A name-service cache daemon would answer from the machine's files: hide
  // its socket.
  struct stat st {};
  // Without that directory there is nothing to mount over, and the step is passed over without a
  // failure.
  if (stat("/var/run/nscd", &st) == 0 && S_ISDIR(st.st_mode) &&
      mount("tmpfs", "/var/run/nscd", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    ADD_FAILURE() << Errno("cover /var/run/nscd");
    return false;
  }
  return true;
}

} // namespace resolvertest
