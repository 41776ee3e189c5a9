/*
 * Moves the calling thread into a network namespace of its own and runs programs there or in the
 * namespace of a peer process. EnterNetNamespace records the identities of the old and the new
 * namespace; Net::Allowed compares against them before a Net command starts, so it has to succeed
 * before Net or Peer is of use. The link, address and route methods build argument lists for
 * Net::Ip, which checks the addresses, then the namespace, and spawns through Run. A Peer is a
 * paused child whose pid names the target for nsenter and for moving links.
 */
#include "netns.h"
#include "wait_until.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace nettest {

namespace {

// Device and inode together identify a namespace: two /proc ns entries name the same one exactly
// when both numbers match.
struct NsId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const NsId &o) const { return dev == o.dev && ino == o.ino; }
};

// Set once both identities below are known. It is process-wide, while the namespace itself belongs
// to a thread, so Allowed still looks at the calling thread.
bool g_entered = false;
NsId g_machineNs; // the namespace the child left
NsId g_ownNs;     // the one it entered

bool ReadNs(const std::string &path, NsId *id) {
  struct stat st {};
  // stat follows the /proc link, so the numbers are those of the namespace and not of the link. On
  // failure *id stays as it was.
  if (stat(path.c_str(), &st) != 0) {
    return false;
  }
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  return true;
}

// Sets or clears IFF_UP on lo of the calling thread's namespace.
bool SetLoopback(bool up) {
  // The socket only serves as a handle for the ioctls and is bound to the namespace the thread is
  // in now, so unshare must come first. Peer's constructor calls this in a forked child, so keep
  // it free of heap use and locks.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  ifreq req{};
  std::strcpy(req.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    // The flags are read first and written back with one bit changed, so the other flags of lo
    // survive.
    req.ifr_flags = static_cast<short>(up ? (req.ifr_flags | IFF_UP) : (req.ifr_flags & ~IFF_UP));
    ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  close(fd);
  return ok;
}

// Digits and dots with at least one dot, optionally "/digits": what `ip`
// would read as an IPv4 address or prefix.
bool LooksLikeIp4(const std::string &arg) {
  const size_t slash = arg.find('/');
  const std::string address = arg.substr(0, slash);
  if (address.empty() || address.find('.') == std::string::npos) {
    return false;
  }
  for (char c : address) {
    if ((c < '0' || c > '9') && c != '.') {
      return false;
    }
  }
  return true;
}

// posix_spawn takes a path and does no search, so the search happens here. With PATH "/usr/bin",
// `ip` is tried as /usr/bin/ip and then as /usr/sbin/ip from the appended folders.
std::string Resolve(const std::string &program) {
  if (program.find('/') != std::string::npos) {
    return program;
  }
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    // An empty element, such as the one before the leading colon when PATH is unset, is skipped;
    // its candidate would be "/ip" in the root folder.
    if (end > start && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return program;
}

std::string Joined(const std::vector<std::string> &argv) {
  std::string text;
  for (const std::string &arg : argv) {
    text += (text.empty() ? "" : " ") + arg;
  }
  return text;
}

} // namespace

bool AddressAllowed(const std::string &address, bool allowGroups) {
  const size_t slash = address.find('/');
  const std::string host = address.substr(0, slash);
  if (slash != std::string::npos) {
    const std::string prefix = address.substr(slash + 1);
    if (prefix.empty() || prefix.size() > 2 ||
        prefix.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const int length = std::atoi(prefix.c_str());
    if (length < 24 || length > 32) {
      return false;
    }
  }
  in_addr parsed{};
  // inet_pton takes only the full four-part form, so a short form such as "192.0.2" is refused.
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
    return false;
  }
  const uint32_t net = ntohl(parsed.s_addr) & 0xFFFFFF00u;
  return net == 0xC0000200u /* 192.0.2.0/24 */ || net == 0xC6336400u /* 198.51.100.0/24 */ ||
         (allowGroups && net == 0xE9FC0000u /* 233.252.0.0/24 */);
}

bool EnterNetNamespace(const NamespaceOptions &options, std::string *why) {
  NsId before;
  // thread-self and not self, because unshare moves only the calling thread and self would show
  // the main thread's namespace.
  if (!ReadNs("/proc/thread-self/ns/net", &before)) {
    *why = "cannot read /proc/thread-self/ns/net";
    return false;
  }
  // A refusal up to here only fills *why, which InNetNamespace turns into a skip. The two later
  // errors also add a gtest failure, so they cannot pass for a skip.
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  NsId after;
  if (!ReadNs("/proc/thread-self/ns/net", &after) || after == before) {
    ADD_FAILURE() << "the new network namespace cannot be told from the old one";
    *why = "namespace not entered";
    return false;
  }
  // Stored only after the two are known to differ, since Allowed relies on them to keep commands
  // out of the machine's namespace.
  g_machineNs = before;
  g_ownNs = after;
  g_entered = true;
  if (options.loopbackUp && !SetLoopback(true)) {
    ADD_FAILURE() << "cannot bring lo up: " << std::strerror(errno);
    *why = "lo stays down";
    return false;
  }
  return true;
}

// Blocks until the program has closed its output and ended. When nothing could be started,
// exitStatus keeps its -1 and output holds the reason, except for an empty argv, which leaves it
// empty.
RunResult Run(const std::vector<std::string> &argv) {
  RunResult result;
  if (argv.empty()) {
    return result;
  }
  int out[2];
  // Close-on-exec keeps both pipe ends out of the started program; the dup2 copies on standard
  // output and error do not carry the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0) {
    result.output = "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  const std::string program = Resolve(argv[0]);
  std::vector<char *> args;
  for (const std::string &arg : argv) {
    // The pointers refer to the strings in argv, which outlive the spawn. argv[0] stays as the
    // caller wrote it, while the resolved path is passed separately.
    args.push_back(const_cast<char *>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go before the read loop, or read would never report the end of the
  // output.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    // posix_spawn returns its error number instead of setting errno, so rc is what gets printed.
    result.output = "cannot start " + program + ": " + std::strerror(rc);
    return result;
  }
  char buffer[4096];
  // Output is drained before the wait: a program that writes more than the pipe holds would
  // otherwise block while the parent waits for its exit.
  for (;;) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  result.exitStatus = WaitChild(pid);
  return result;
}

// Retries when a signal interrupts the wait. -1 also stands for a failed waitpid, for example when
// the child was reaped before.
int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- Net --------------------------------------------------------------------

Net Local() {
  return Net(0);
}

// The namespace is read anew for each command, so a thread that never entered the test's namespace
// is refused even though g_entered is set.
bool Net::Allowed() const {
  if (!g_entered) {
    ADD_FAILURE() << "network commands run only after EnterNetNamespace";
    return false;
  }
  NsId target;
  const std::string path = peer_ == 0 ? std::string("/proc/thread-self/ns/net")
                                      : "/proc/" + std::to_string(peer_) + "/ns/net";
  if (!ReadNs(path, &target)) {
    ADD_FAILURE() << "cannot read " << path;
    return false;
  }
  // A peer needs only to be outside the machine's namespace; the local case must match the entered
  // one exactly.
  if (target == g_machineNs || (peer_ == 0 && !(target == g_ownNs))) {
    ADD_FAILURE() << "refused: " << path << " is not a namespace of this test";
    return false;
  }
  return true;
}

RunResult Net::Run(const std::vector<std::string> &argv) const {
  if (!Allowed()) {
    // The default result has exitStatus -1, so ok() is false for a refused command.
    return RunResult{};
  }
  return RunHere(argv);
}

RunResult Net::RunHere(const std::vector<std::string> &argv) const {
  if (peer_ == 0) {
    return nettest::Run(argv);
  }
  // Only the network namespace is switched (-n): for peer 41, {"ip", "link"} becomes nsenter -t 41
  // -n ip link, with the same files and folders as the test.
  std::vector<std::string> full = {"nsenter", "-t", std::to_string(peer_), "-n"};
  full.insert(full.end(), argv.begin(), argv.end());
  return nettest::Run(full);
}

bool Net::Ip(const std::vector<std::string> &args, std::string *output) const {
  for (const std::string &arg : args) {
    if (LooksLikeIp4(arg) && !AddressAllowed(arg, true)) {
      ADD_FAILURE() << "refused: " << arg << " is outside 192.0.2.0/24, 198.51.100.0/24 and "
                    << "233.252.0.0/24 (ip " << Joined(args) << ")";
      return false;
    }
  }
  if (!Allowed()) {
    return false;
  }
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result = RunHere(argv);
  // Stored before the status is checked, so a caller such as WaitLinkReady has the text of a
  // failed command as well.
  if (output != nullptr) {
    *output = result.output;
  }
  if (!result.ok()) {
    ADD_FAILURE() << "ip " << Joined(args) << " (" << (peer_ == 0 ? "test" : "peer")
                  << " namespace) failed with " << result.exitStatus << ": " << result.output;
    return false;
  }
  return true;
}

// Both ends start in this namespace; Peer::TakeLink moves one of them to a peer.
bool Net::AddVethPair(const std::string &name, const std::string &peerName) const {
  return Ip({"link", "add", name, "type", "veth", "peer", "name", peerName});
}

bool Net::SetLinkUp(const std::string &dev, bool up) const {
  return Ip({"link", "set", "dev", dev, up ? "up" : "down"});
}

bool Net::WaitLinkReady(const std::string &dev) const {
  // The carrier flag (LOWER_UP) is set at once; the queue follows from the
  // kernel's link watcher, and until then the link shows "qdisc noop".
  std::string out;
  const bool ready = plugintest::WaitUntil([&] {
    return Ip({"link", "show", "dev", dev}, &out) && out.find("LOWER_UP") != std::string::npos &&
           out.find("qdisc noop") == std::string::npos;
  });
  if (!ready) {
    ADD_FAILURE() << dev << " did not come up (" << (peer_ == 0 ? "test" : "peer")
                  << " namespace): " << out;
  }
  return ready;
}

bool Net::AddAddress(const std::string &dev, const std::string &cidr,
                     const std::string &label) const {
  // Stricter than the scan in Ip, which lets group addresses through: a group is never assigned to
  // a device.
  if (!AddressAllowed(cidr)) {
    ADD_FAILURE() << "refused: " << cidr << " is outside 192.0.2.0/24 and 198.51.100.0/24";
    return false;
  }
  std::vector<std::string> args = {"addr", "add", cidr, "brd", "+", "dev", dev};
  if (!label.empty()) {
    args.insert(args.end(), {"label", label});
  }
  return Ip(args);
}

bool Net::DelAddress(const std::string &dev, const std::string &cidr) const {
  if (!AddressAllowed(cidr)) {
    ADD_FAILURE() << "refused: " << cidr << " is outside 192.0.2.0/24 and 198.51.100.0/24";
    return false;
  }
  return Ip({"addr", "del", cidr, "dev", dev});
}

bool Net::AddMulticastRoute(const std::string &dev) const {
  return Ip({"route", "add", "233.252.0.0/24", "dev", dev});
}

// ---- Peer -------------------------------------------------------------------

Peer::Peer() {
  if (!g_entered) {
    ADD_FAILURE() << "peers are started only after EnterNetNamespace";
    return;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Plain system calls only: the test may have threads by now.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no signal would ever come; a
    // changed parent pid reveals that.
    if (getppid() != parent) {
      _exit(1);
    }
    close(ready[0]);
    char ok = unshare(CLONE_NEWNET) == 0 && SetLoopback(true) ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) {
      _exit(1);
    }
    close(ready[1]);
    for (;;) {
      pause();
    }
  }
  // With the parent's write end closed, a child that dies early makes read return 0, and ok keeps
  // its 'n'.
  close(ready[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(ready[0]);
    return;
  }
  char ok = 'n';
  while (read(ready[0], &ok, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  if (ok != 'y') {
    ADD_FAILURE() << "the peer could not enter a network namespace of its own";
    kill(pid, SIGKILL);
    WaitChild(pid);
    return;
  }
  pid_ = pid;
  netnsFd_ = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  // pid_ stays set, so the destructor still ends the child; only Fork, which needs the descriptor
  // for setns, refuses to work.
  if (netnsFd_ < 0) {
    ADD_FAILURE() << "cannot open the peer's namespace: " << std::strerror(errno);
  }
}

Peer::~Peer() {
  // An open descriptor keeps a namespace alive by itself, so it has to be closed along with
  // killing the process.
  if (netnsFd_ >= 0) {
    close(netnsFd_);
  }
  // The check matters: kill with the initial -1 would signal every process the test may signal.
  if (pid_ > 0) {
    // Its namespace, with the links moved into it, goes with it.
    kill(pid_, SIGKILL);
    WaitChild(pid_);
  }
}

bool Peer::TakeLink(const std::string &dev) const {
  if (!started()) {
    ADD_FAILURE() << "no peer";
    return false;
  }
  // Run on the test's side, where the link is now. The move takes the link down and drops its
  // addresses, so set it up afterwards through net().
  return Local().Ip({"link", "set", "dev", dev, "netns", std::to_string(pid_)});
}

pid_t Peer::Fork(const std::function<int()> &fn) const {
  if (!started() || netnsFd_ < 0) {
    ADD_FAILURE() << "no peer";
    return -1;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent || setns(netnsFd_, CLONE_NEWNET) != 0) {
      _exit(126);
    }
    // _exit skips the exit handlers and stream buffers copied from the parent. Only the low eight
    // bits of the result arrive: 256 is seen as 0.
    _exit(fn());
  }
  // The caller then gets -1, which must not go to WaitChild: waitpid reads -1 as any child.
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
  }
  return pid;
}

} // namespace nettest
