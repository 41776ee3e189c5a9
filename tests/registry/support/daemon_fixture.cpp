/*
 * Runs a program as a child process with its output captured, waits on it with deadlines, and
 * speaks to the daemon over a socket at byte level. A test starts a DaemonProcess, polls with
 * waitReady until a connection succeeds, exchanges packets through RawClient, then signals and
 * waits. The child is reaped once, by whichever of wait and running sees its end first, and both
 * answer from the stored m_exit afterwards. MakeRegistry runs the registry tool through the same
 * class, and start calls it when the program needs a registry and the caller named none.
 */
#include "daemon_fixture.h"

#include "channelproto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef CVREGD_TEST_DAEMON_PATH
#error "the build names the test daemon program"
#endif

extern char **environ;

namespace cvregtest {

const char *const kDaemonSocketPath = "/var/opt/tolvar/corvane/cvregd/reg-socket";

// Output goes to a temporary file rather than a pipe, so a child that prints a lot cannot block
// while the parent only polls for its end. If the fork fails, status stays -1 and signal 0.
ProgramRun RunProgram(const std::vector<std::string> &args,
                      const std::map<std::string, std::string> &env, std::chrono::seconds limit) {
  ProgramRun ran;
  char capture[] = "/tmp/cvreg-run-out-XXXXXX";
  int fd = mkstemp(capture);
  if (fd < 0)
    return ran;
  pid_t pid = fork();
  if (pid == 0) {
    // Both descriptors share one open file and thus one offset, so the two streams follow each
    // other in write order instead of overwriting each other.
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
  bool ended = pid < 0;
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!ended) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      ended = true;
    } else if (got < 0) {
      break;
    } else if (std::chrono::steady_clock::now() > giveUp) {
      // ended stays false on this path, so neither status nor signal is filled in and timedOut
      // alone tells what happened.
      ran.timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (ended && pid > 0 && WIFEXITED(status))
    ran.status = WEXITSTATUS(status);
  else if (ended && pid > 0 && WIFSIGNALED(status))
    ran.signal = WTERMSIG(status);
  std::ifstream in(capture);
  std::stringstream text;
  text << in.rdbuf();
  ran.out = text.str();
  close(fd);
  unlink(capture);
  return ran;
}

std::string MakeTempDir(const std::string &prefix) {
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data()))
    throw std::runtime_error("mkdtemp failed");
  return buffer.data();
}

std::string DaemonProgram() {
  const char *program = getenv("CVREGD_PROGRAM");
  if (program && *program)
    return program;
#ifdef CVREGD_PATH
  return CVREGD_PATH;
#else
  return CVREGD_TEST_DAEMON_PATH;
#endif
}

std::string RegistryToolProgram() {
#ifdef CVREGTOOL_PATH
  return CVREGTOOL_PATH;
#else
  return std::string();
#endif
}

const char *const kEmptyRegistryText =
    "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0\"></key>\n"
    "<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0\"></key>\n";

std::string MakeRegistry(const std::string &dir, const std::string &registryText) {
  std::string tool = RegistryToolProgram();
  if (tool.empty())
    return "this build has no cvregtool";
  std::string file = dir + "/registry.xml";
  {
    // The enclosing block closes the stream before the import starts, so the tool finds the whole
    // text in the file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << registryText;
    if (!out)
      return "cannot write " + file;
  }
  // DaemonProcess runs any program with its output captured; the folder
  // given in the environment keeps it from making a registry of its own.
  DaemonProcess import(tool);
  if (!import.start({"import", file}, {{"CORVANE_REG_DB_DIR", dir}}))
    return "cannot start " + tool;
  auto exit = import.wait(std::chrono::seconds(120));
  // A time-out, a signal and a non-zero exit all count as failure. After a time-out the tool is
  // still running, and the destructor of import kills it on return.
  if (!exit || !(*exit == ExitInfo{true, 0}))
    return "cvregtool import failed:\n" + import.describe();
  return std::string();
}

std::string FakeEngineDaemonProgram() {
  return CVREGD_TEST_DAEMON_PATH;
}

namespace {

// A stream socket of the family connected to the address, or -1 with the
// connect's errno.
template <class Address> int ConnectTo(int family, const Address &address) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

} // namespace

int ConnectToDaemon(int port) {
  if (port != 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ConnectTo(AF_INET, address);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure was zeroed and the last byte is left out of the copy, so the path stays
  // NUL-terminated.
  strncpy(address.sun_path, kDaemonSocketPath, sizeof address.sun_path - 1);
  return ConnectTo(AF_UNIX, address);
}

pid_t PeerPid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return -1;
  return credentials.pid;
}

namespace {

// A file that cannot be opened gives an empty string. describe() relies on this for threads that
// end while it reads /proc.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns -1 when the folder cannot be read, for example because the process is gone. Counting the
// caller's own descriptors includes the one this iteration holds open.
int CountEntries(const std::string &path) {
  std::error_code error;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(path, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++n;
  return error ? -1 : n;
}

// The signal number is stored unnegated, and exited tells the two cases apart: exit status 9 gives
// {true, 9}, death by SIGKILL gives {false, 9}.
ExitInfo Decode(int status) {
  ExitInfo info;
  if (WIFEXITED(status)) {
    info.exited = true;
    info.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    info.status = WTERMSIG(status);
  }
  return info;
}

} // namespace

DaemonProcess::DaemonProcess(std::string program) : m_program(std::move(program)) {
  // A daemonising start leaves the daemon without a parent; as a subreaper
  // the test process takes it in and can wait for it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  m_dir = MakeTempDir("cvregd-run");
}

DaemonProcess::~DaemonProcess() {
  // running() reaps a child that has already ended, so the kill is sent only while the pid still
  // belongs to it.
  if (running()) {
    kill(m_pid, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  std::error_code ignored;
  std::filesystem::remove_all(m_dir, ignored);
  if (m_ownsRegistryDir)
    std::filesystem::remove_all(m_registryDir, ignored);
}

bool DaemonProcess::start(const std::vector<std::string> &args,
                          const std::map<std::string, std::string> &givenEnv) {
  m_startError.clear();
  std::map<std::string, std::string> env = givenEnv;
  if (m_program != CVREGD_TEST_DAEMON_PATH && !env.count("CORVANE_REG_DB_DIR")) {
    if (m_registryDir.empty()) {
      m_registryDir = MakeTempDir("cvregd-registry");
      m_ownsRegistryDir = true;
      std::string error =
          MakeRegistry(m_registryDir, m_registryText.empty() ? kEmptyRegistryText : m_registryText);
      if (!error.empty()) {
        m_startError = error;
        return false;
      }
    }
    env["CORVANE_REG_DB_DIR"] = m_registryDir;
  }
  std::vector<std::string> argvText;
  argvText.push_back(m_program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  // The pointers refer into argvText, so they are collected only once that vector is complete;
  // growing it later could move the strings. envp depends on envText in the same way.
  std::vector<char *> argv;
  for (auto &a : argvText)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envText;
  for (char **e = environ; *e; ++e) {
    // An inherited variable that the caller also gives is left out, because with two entries of
    // one name the program could read the old one. With HOME=/a inherited and HOME=/b given, only
    // HOME=/b is passed.
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name))
      envText.push_back(entry);
  }
  for (auto &[name, value] : env)
    envText.push_back(name + "=" + value);
  std::vector<char *> envp;
  for (auto &e : envText)
    envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  std::string outPath = m_dir + "/stdout", errPath = m_dir + "/stderr";
  // Each start truncates the output of the one before. The descriptors close on exec, but their
  // dup2 copies on 1 and 2 do not.
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0)
    return false;
  // Without this, wait() would answer with the result of the previous run.
  m_exit.reset();
  m_peakRssKiB = -1;
  pid_t pid = fork();
  if (pid < 0) {
    ::close(out);
    ::close(err);
    return false;
  }
  if (pid == 0) {
    dup2(out, 1);
    dup2(err, 2);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0)
      dup2(null, 0);
    // A clean signal state: the test runner may have blocked or ignored some.
    sigset_t none;
    sigemptyset(&none);
    // A blocked mask and ignored signals survive exec, so without the reset the daemon might never
    // react to SIGTERM.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // A failed exec shows as exit status 127 through wait(); start() itself reports true once the
    // fork has succeeded.
    execve(m_program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(out);
  ::close(err);
  m_pid = pid;
  return true;
}

bool DaemonProcess::waitReady(milliseconds timeout, int port) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Connecting comes before the running() check, so a daemon that already listens counts as
    // ready even when its launcher has exited. The daemon sees this probe as a client that
    // connects and leaves at once.
    int fd = ConnectToDaemon(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (!running())
      return false;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void DaemonProcess::adopt(pid_t daemonPid) {
  // The former pid is forgotten here, so wait() for the launcher first if its exit status matters.
  // Its stored result must go too, or wait() would return it for the daemon.
  m_pid = daemonPid;
  m_exit.reset();
  m_peakRssKiB = -1;
}

bool DaemonProcess::signal(int signum) {
  // The guard matters because kill with -1, the value before the first start, would signal every
  // process the test may reach.
  return m_pid > 0 && kill(m_pid, signum) == 0;
}

bool DaemonProcess::sigterm() {
  return signal(SIGTERM);
}

std::optional<ExitInfo> DaemonProcess::wait(milliseconds timeout) {
  if (m_exit)
    return m_exit;
  if (m_pid <= 0)
    return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    struct rusage usage {};
    // wait4 is used instead of waitpid because it also yields the resource usage of this one
    // child. A result of 0 means it still runs; an error other than EINTR, such as not being our
    // child, gives nothing.
    pid_t got = wait4(m_pid, &status, WNOHANG, &usage);
    if (got == m_pid) {
      m_exit = Decode(status);
      m_peakRssKiB = usage.ru_maxrss;
      return m_exit;
    }
    if (got < 0 && errno != EINTR)
      return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool DaemonProcess::running() {
  if (m_exit || m_pid <= 0)
    return false;
  int status = 0;
  struct rusage usage {};
  pid_t got = wait4(m_pid, &status, WNOHANG, &usage);
  // The status can be collected from the kernel only once, so it is stored here for a later
  // wait().
  if (got == m_pid) {
    m_exit = Decode(status);
    m_peakRssKiB = usage.ru_maxrss;
    return false;
  }
  return got == 0;
}

std::string DaemonProcess::stdoutText() const {
  return ReadFile(m_dir + "/stdout");
}
std::string DaemonProcess::stderrText() const {
  return ReadFile(m_dir + "/stderr");
}

std::string DaemonProcess::describe() {
  std::string text = m_startError + (m_startError.empty() ? "" : "\n") + "stdout:\n" +
                     stdoutText() + "stderr:\n" + stderrText();
  if (!running())
    return text;
  const std::string task = "/proc/" + std::to_string(m_pid) + "/task";
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(task, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::string stat = ReadFile(it->path().string() + "/stat");
    std::string syscall = ReadFile(it->path().string() + "/syscall");
    // The state letter follows the thread name in parentheses. The last ')' is searched because
    // the name may contain one itself: in "42 (a) b) S 1" it is at index 8, and index 10 holds S.
    text += "thread " + it->path().filename().string() + ": " +
            stat.substr(stat.rfind(')') == std::string::npos ? 0 : stat.rfind(')') + 2, 1) +
            " syscall " + syscall;
  }
  return text;
}

// ---- raw client --------------------------------------------------------------

RawClient::~RawClient() {
  close();
}

bool RawClient::connect(int port) {
  close();
  m_fd = ConnectToDaemon(port);
  return m_fd >= 0;
}

void RawClient::close() {
  if (m_fd >= 0)
    ::close(m_fd);
  m_fd = -1;
}

bool RawClient::sendRaw(const void *data, size_t length) {
  const char *bytes = static_cast<const char *>(data);
  while (length > 0) {
    // MSG_NOSIGNAL turns a connection closed by the daemon into an error return; otherwise SIGPIPE
    // could end the test program. A partial send continues with the rest.
    ssize_t n = ::send(m_fd, bytes, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool RawClient::sendRequest(uint32_t reqId, const std::string &payload) {
  char header[RegPktHdrLength];
  if (ChannelProto::buildReqDataPktHdr(reqId, static_cast<int32_t>(payload.size()), header) != 0)
    return false;
  std::string packet(header, sizeof header);
  packet += payload;
  return sendRaw(packet);
}

namespace {

// Waits until fd has input (or its end) to read; false when the deadline
// passes first or poll fails.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The remaining time is computed anew on each turn, so interrupted polls do not stretch the
    // deadline.
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left < 0)
      return false;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR)
      continue;
    return ready > 0;
  }
}

} // namespace

bool RawClient::readExact(char *buffer, size_t length, milliseconds timeout) {
  // One deadline covers all the bytes, however many pieces they arrive in. Bytes read before a
  // failure are consumed, so the stream is no longer at a packet boundary.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t done = 0;
  while (done < length) {
    if (!WaitReadable(m_fd, deadline))
      return false;
    ssize_t n = recv(m_fd, buffer + done, length - done, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<RawClient::Reply> RawClient::receive(milliseconds timeout) {
  char header[RegPktHdrLength];
  // The header and the payload each get the full timeout, so a call with 10 seconds can take up to
  // 20.
  if (!readExact(header, sizeof header, timeout))
    return std::nullopt;
  Reply reply;
  if (!ChannelProto::getReqIdAndPayloadLength(header, RegPktHdrLength, &reply.reqId, &reply.length))
    return std::nullopt;
  reply.type = ChannelProto::getPktType(header);
  if (reply.type == ChannelProto::ReqDataCarrierPacketType && reply.length > 0) {
    // The length comes from the peer, so it is bounded before it sizes the buffer. Zero or
    // negative lengths skip this block and leave the payload empty.
    if (reply.length > RegMaxPayloadLength)
      return std::nullopt;
    reply.payload.resize(static_cast<size_t>(reply.length));
    if (!readExact(&reply.payload[0], reply.payload.size(), timeout))
      return std::nullopt;
  }
  return reply;
}

bool RawClient::waitClosed(milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char sink[4096];
  for (;;) {
    if (!WaitReadable(m_fd, deadline))
      return false;
    ssize_t n = recv(m_fd, sink, sizeof sink, 0);
    // A reset connection counts as closed just like an orderly end.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
      return true;
  }
}

bool RawClient::quietFor(milliseconds time) {
  pollfd p{m_fd, POLLIN, 0};
  // A close by the daemon makes the socket readable, so it counts as activity and gives false.
  return poll(&p, 1, static_cast<int>(time.count())) == 0;
}

int CountFds(pid_t pid) {
  return CountEntries("/proc/" + std::to_string(pid) + "/fd");
}
int CountThreads(pid_t pid) {
  return CountEntries("/proc/" + std::to_string(pid) + "/task");
}

std::string DescribeFds(pid_t pid) {
  // Keyed by number, so that 2 is listed before 10; the directory itself promises no order.
  std::map<int, std::string> targets;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code linkError;
    auto target = std::filesystem::read_symlink(entry.path(), linkError);
    targets[std::atoi(entry.path().filename().c_str())] = linkError ? "?" : target.string();
  }
  std::string text;
  for (const auto &[fd, target] : targets)
    text += std::to_string(fd) + " -> " + target + "\n";
  return text;
}

} // namespace cvregtest
