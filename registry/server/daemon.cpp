// The registry daemon's process: options, start, accept loop, stop.
#include "daemon.h"

#include "regengine.h"
#include "schannel.h"
#include "serverreq.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace cvregd {

int beginThreads = 1;
int growThreads = 5;
int maxThreads = 25;
int listenPortNumber = 0;
int DebugLevel = 0;
bool daemonize = false;
int DebugDaemon = 0;
int listenSocket = -1;
bool acceptingConnections = true;
int sendTimeoutMs = kSendTimeoutMs;
void (*startHook)() = nullptr;
std::atomic<bool> terminating{false};
std::mutex serverMutex;
std::atomic<int> numServerReqObjects{0};
std::atomic<int> numSChannelObjects{0};
std::atomic<int> numIdleServerReqWaiterObjects{0};

namespace {

const char usage[] = "\ncvrd: usage: [-p ListenPort] [-b BeginThreads] [-g GrowThreads] [-m "
                     "MaxThreads] [-D DebugLevel] [-d]\n";

const char sigTermLine[] = "CVRegD received SIGTERM signal\n";

// The SIGTERM handler's wake-up pipe: [0] read by the accept loop, [1]
// written by the handler. Non-blocking, close-on-exec.
int wakePipe[2] = {-1, -1};

// The main thread's signal mask while it waits in the accept loop: SIGTERM
// open. Everywhere else the daemon keeps SIGTERM blocked, so the handler runs
// only inside that wait (and right before the listener is opened), where the
// loop sees it at once; a SIGTERM that arrives earlier stays pending until
// then.
sigset_t acceptWaitMask;

// Lets a SIGTERM that is pending run its handler now.
void TakePendingSigterm() {
  timespec zero{0, 0};
  ppoll(nullptr, 0, &zero, &acceptWaitMask);
}

// Write end of the pipe on which a daemonised process tells the first parent
// how its start went; -1 when there is none.
int startStatusFd = -1;

// Why the start failed, for the first parent (empty: not said).
std::string startFailure;

int ReadNumber(const char *text) {
  return static_cast<int>(strtol(text, nullptr, 10));
}

// A port must fit the 16 bits htons keeps: 65537 would otherwise listen on
// port 1, and -1 on 65535. Text that is no number still reads 0 (the local
// socket), as it always has.
bool ReadPort(const char *text, int *port) {
  errno = 0;
  long value = strtol(text, nullptr, 10);
  if (errno == ERANGE || value < 0 || value > 65535)
    return false;
  *port = static_cast<int>(value);
  return true;
}

void PrintUsage(const char *argv0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  printf(usage, argv0);
#pragma GCC diagnostic pop
  fflush(stdout);
}

// Waits for the daemon's start report (a status byte, then the reason of a
// failed start, then the end of the pipe) and ends with it, the reason on
// standard error; the parents left behind by DaemonInit never run exit
// handlers (nor leak checks) on the half-initialised state they share with
// the daemon.
[[noreturn]] void WaitForStartReport(int readFd) {
  std::string report;
  char buffer[512];
  for (;;) {
    ssize_t n = read(readFd, buffer, sizeof buffer);
    if (n > 0) {
      report.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    break;
  }
  int status = kExitStartFailed;
  std::string reason;
  if (report.empty()) {
    reason = "cvregd: cannot start: the daemon ended before it served (syslog may say why)\n";
  } else {
    status = static_cast<unsigned char>(report[0]);
    reason = report.substr(1);
  }
  for (size_t done = 0; done < reason.size();) {
    ssize_t n = write(2, reason.data() + done, reason.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  _exit(status);
}

[[noreturn]] void ForkFailed() {
  int error = errno;
  LogError("CVRegD -DaemonInit- Fork error = %d\n", error);
  NoteStartFailure(std::string("the daemon could not fork: ") + strerror(error));
  ReportStartStatus(kExitStartFailed);
  _exit(kExitStartFailed);
}

// The engine's lines (the database engine's messages among them) go where
// the daemon's own lines go: standard error in the foreground, so that a
// failed request says why also where the machine has no syslog; syslog (as
// tolvar-cvregd) once daemonised.
void EngineLine(const char *pszLine) {
  if (DebugDaemon)
    syslog(LOG_INFO, "%s", pszLine);
  else
    fputs(pszLine, stderr);
}

// Why the listener could not be made, for a person.
std::string ListenFailure(int error) {
  std::string where = listenPortNumber != 0 ? "127.0.0.1 port " + std::to_string(listenPortNumber)
                                            : std::string(kSocketPath);
  std::string text = "cannot listen on " + where + ": ";
  if (error == EADDRINUSE && listenPortNumber == 0)
    return text + "another cvregd answers there";
  text += strerror(error);
  if (error == ENOENT && listenPortNumber == 0)
    text += std::string(" (the folder ") + kDaemonDir + " must exist)";
  return text;
}

// accept failures that end by themselves once descriptors or memory are
// given back, as connections close.
bool AcceptShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

// The handler's trace lines, written by the accept loop because syslog and
// stdio are not async-signal-safe.
void TraceSigTerm() {
  LogTrace("CVRegD -SigTermHandler- Start\n");
  LogTrace("CVRegD -SigTermHandler- End\n");
}

} // namespace

void UseRegistrySettings() {
  const char *iniPath = getenv("AMBX_INI_PATH");
  if (iniPath && *iniPath)
    return;
  const char *dbDir = getenv("CORVANE_REG_DB_DIR");
  std::string dir = dbDir && *dbDir ? dbDir : kDefaultDbDir;
  setenv("AMBX_INI_PATH", dir.c_str(), 1);
  // Only beside a database: a start that fails for want of one leaves no
  // file behind.
  struct stat st;
  if (stat((dir + "/" + kDbFileName).c_str(), &st) != 0)
    return;
  std::string file = dir + "/" + kSettingsFile;
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    return; // there already, or the folder is not ours to write: the engine decides
  static const char text[] = "# Settings of cvregd's database engine (docs/design.md, README).\n"
                             "# Made by cvregd when the file was missing; edit to change.\n"
                             "# cache: the block and node caches together, in bytes.\n"
                             "cache=33554432\n";
  bool written = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
  close(fd);
  if (!written)
    unlink(file.c_str());
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
    return;
  rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
    LogTrace("CVRegD -RaiseDescriptorLimit- Open descriptors: %llu, was %llu\n",
             static_cast<unsigned long long>(limit.rlim_cur),
             static_cast<unsigned long long>(before));
}

int CreateDaemonThread(pthread_t *thread, void *(*routine)(void *), void *argument) {
  sigset_t sigterm, previous;
  sigemptyset(&sigterm);
  sigaddset(&sigterm, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigterm, &previous);
  int rc = pthread_create(thread, nullptr, routine, argument);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return rc;
}

bool ParseOptions(int argc, char **argv) {
  for (;;) {
    opterr = 0;
    int option = getopt(argc, argv, "m:p:b:g:D:d");
    if (option == -1)
      break;
    switch (option) {
    case 'm':
      maxThreads = ReadNumber(optarg);
      break;
    case 'p':
      if (!ReadPort(optarg, &listenPortNumber)) {
        PrintUsage(argv[0]);
        return false;
      }
      break;
    case 'b':
      beginThreads = ReadNumber(optarg);
      break;
    case 'g':
      growThreads = ReadNumber(optarg);
      break;
    case 'D':
      DebugLevel = ReadNumber(optarg);
      break;
    case 'd':
      daemonize = true;
      break;
    default:
      PrintUsage(argv[0]);
      return false;
    }
  }
  int least = beginThreads + growThreads > beginThreads ? beginThreads + growThreads : beginThreads;
  if (beginThreads <= 0 || maxThreads < least) {
    PrintUsage(argv[0]);
    return false;
  }
  return true;
}

void DaemonInit(const char *) {
  LogTrace("CVRegD -DaemonInit- Start\n");
  int statusPipe[2];
  if (pipe2(statusPipe, O_CLOEXEC) != 0) {
    LogError("CVRegD -DaemonInit- Pipe error = %d\n", errno);
    _exit(kExitStartFailed);
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0)
    ForkFailed();
  if (pid > 0) {
    close(statusPipe[1]);
    WaitForStartReport(statusPipe[0]);
  }
  close(statusPipe[0]);
  // Keep the report pipe out of the range of descriptors closed below.
  startStatusFd = fcntl(statusPipe[1], F_DUPFD_CLOEXEC, 64);
  close(statusPipe[1]);

  setsid();
  signal(SIGHUP, SIG_IGN);
  pid = fork();
  if (pid < 0)
    ForkFailed();
  if (pid > 0)
    _exit(kExitStopped);

  DebugDaemon = 1;
  if (chdir(kDaemonDir) != 0) {
    // Ignored: the daemon works from any directory.
  }
  umask(022);
  for (int fd = 0; fd < 64; ++fd)
    close(fd);
  // Reopen the standard descriptors, so that neither a socket nor a database
  // file takes their numbers and receives the daemon's stdout lines.
  int null = open("/dev/null", O_RDWR);
  if (null == 0) {
    dup2(0, 1);
    dup2(0, 2);
  }
  openlog(kSyslogIdent, LOG_PID | LOG_CONS | LOG_ODELAY | LOG_NOWAIT, LOG_USER);
  setlogmask(DebugLevel != 0 ? LOG_UPTO(LOG_DEBUG) : LOG_UPTO(LOG_INFO));
  LogTrace("CVRegD -DaemonInit- End\n");
}

void NoteStartFailure(const std::string &reason) {
  if (!startFailure.empty())
    return;
  startFailure = "cvregd: cannot start: " + reason + "\n";
  if (DebugDaemon)
    syslog(LOG_INFO, "%s", startFailure.c_str());
  else
    fputs(startFailure.c_str(), stderr);
}

void ReportStartStatus(int status) {
  if (startStatusFd < 0)
    return;
  // One write: the parent reads until the pipe ends, so a partial write
  // would only cut the reason short.
  std::string report(1, static_cast<char>(static_cast<unsigned char>(status)));
  if (status != kExitStopped)
    report += startFailure;
  for (size_t done = 0; done < report.size();) {
    ssize_t n = write(startStatusFd, report.data() + done, report.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  close(startStatusFd);
  startStatusFd = -1;
}

void SigTermHandler(int) {
  int savedErrno = errno;
  ssize_t ignored = write(1, sigTermLine, sizeof sigTermLine - 1);
  (void)ignored;
  terminating.store(true);
  if (wakePipe[1] >= 0) {
    char byte = 1;
    ignored = write(wakePipe[1], &byte, 1);
  }
  errno = savedErrno;
}

int InstallSignalHandling() {
  if (wakePipe[0] < 0 && pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return -1;
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = SigTermHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  if (sigaction(SIGTERM, &action, nullptr) != 0)
    return -1;
  sigset_t sigterm;
  sigemptyset(&sigterm);
  sigaddset(&sigterm, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &sigterm, &acceptWaitMask) != 0)
    return -1;
  sigdelset(&acceptWaitMask, SIGTERM);
  return 0;
}

int OpenSocket() {
  int domain = listenPortNumber != 0 ? AF_INET : AF_UNIX;
  return socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int BindSocket(int socketToBind) {
  if (listenPortNumber != 0) {
    int on = 1;
    if (setsockopt(socketToBind, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
      return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(listenPortNumber));
    // Loopback only: anyone who connects may write the registry.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(socketToBind, reinterpret_cast<sockaddr *>(&address), sizeof address);
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t pathLength = strlen(kSocketPath);
  memcpy(address.sun_path, kSocketPath, pathLength);
  socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength);

  // A live daemon keeps its socket; only a stale file is replaced.
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    int rc = connect(probe, reinterpret_cast<sockaddr *>(&address), addressLength);
    int connectErrno = errno;
    close(probe);
    if (rc == 0) {
      LogError("CVRegD -BindSocket- Another daemon answers on %s\n", kSocketPath);
      errno = EADDRINUSE;
      return -1;
    }
    if (connectErrno == ECONNREFUSED)
      unlink(kSocketPath);
  }
  if (bind(socketToBind, reinterpret_cast<sockaddr *>(&address), addressLength) != 0)
    return -1;
  // Every local user is a client. chmod on the path rather than a process-wide
  // umask of 0, which another thread could meet while it creates a file.
  if (chmod(kSocketPath, 0777) != 0)
    return -1;
  return 0;
}

int AcceptConnection(int acceptPendingSocket) {
  if (listenPortNumber != 0) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    return accept4(acceptPendingSocket, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
  }
  sockaddr_un peer{};
  socklen_t length = sizeof peer;
  return accept4(acceptPendingSocket, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
}

void StartChannel(int connSocket) {
  SChannel *pSChannel = nullptr;
  std::lock_guard<std::mutex> lock(serverMutex);
  try {
    pSChannel = new SChannel(connSocket);
  } catch (...) {
    LogError("CVRegD -ServiceConnections- Exception caught\n");
    close(connSocket);
    return;
  }
  SmartSChannel hold(pSChannel);
  try {
    AddToSChannelListLocked(pSChannel);
  } catch (...) {
    LogError("CVRegD -ServiceConnections- Exception caught\n");
    return; // the held reference frees the channel and closes the socket
  }
  if (pSChannel->init() != 0) {
    LogError("CVRegD -ServiceConnections- SChannel intialization failed\n");
    RemoveFromSChannelListLocked(pSChannel);
  }
}

int ServiceConnections() {
  LogTrace("CVRegD -ServiceConnections- Start\n");
  int result = 0;
  TakePendingSigterm();
  if (terminating.load()) {
    TraceSigTerm();
    LogTrace("CVRegD -ServiceConnections- End\n");
    return 0;
  }
  listenSocket = OpenSocket();
  if (listenSocket < 0) {
    int error = errno;
    LogError("CVRegD -ServiceConnections- Unable to open socket, error = %d\n", error);
    NoteStartFailure(ListenFailure(error));
    LogTrace("CVRegD -ServiceConnections- End\n");
    return -1;
  }
  if (BindSocket(listenSocket) != 0) {
    int error = errno;
    LogError("CVRegD -ServiceConnections- Unable to bind socket, error = %d\n", error);
    NoteStartFailure(ListenFailure(error));
    close(listenSocket);
    listenSocket = -1;
    LogTrace("CVRegD -ServiceConnections- End\n");
    return -1;
  }
  if (listen(listenSocket, 4096) != 0) {
    int error = errno;
    LogError("CVRegD -ServiceConnections- Listen failed, error = %d\n", error);
    NoteStartFailure(ListenFailure(error));
    close(listenSocket);
    listenSocket = -1;
    LogTrace("CVRegD -ServiceConnections- End\n");
    return -1;
  }
  // A connection that goes away between poll and accept must not block the
  // loop, which has to see SIGTERM promptly.
  fcntl(listenSocket, F_SETFL, fcntl(listenSocket, F_GETFL) | O_NONBLOCK);
  ReportStartStatus(kExitStopped);

  bool shortage = false; // accept is failing for want of descriptors or memory
  while (acceptingConnections) {
    if (terminating.load())
      break;
    pollfd fds[2] = {{listenSocket, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    int ready = ppoll(fds, wakePipe[0] >= 0 ? 2 : 1, nullptr, &acceptWaitMask);
    if (ready < 0) {
      if (errno != EINTR)
        LogTrace("CVRegD -ServiceConnections- Accept failed, error = %d\n", errno);
      continue;
    }
    if (fds[1].revents != 0 || terminating.load())
      break;
    if (fds[0].revents == 0)
      continue;
    int connSocket = AcceptConnection(listenSocket);
    if (connSocket < 0) {
      int error = errno;
      if (AcceptShortage(error)) {
        // The connection stays in the backlog, so the listener polls ready
        // at once: wait a little instead of spinning, and say it once.
        if (!shortage)
          LogError("CVRegD -ServiceConnections- Accept failed for want of resources, error = "
                   "%d; retrying every %d ms\n",
                   error, kAcceptRetryMs);
        shortage = true;
        timespec pause{0, kAcceptRetryMs * 1000000L};
        pollfd wake = {wakePipe[0], POLLIN, 0};
        ppoll(&wake, wakePipe[0] >= 0 ? 1 : 0, &pause, &acceptWaitMask);
      } else if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
        LogTrace("CVRegD -ServiceConnections- Accept failed, error = %d\n", error);
      }
      continue;
    }
    if (shortage) {
      LogTrace("CVRegD -ServiceConnections- Accepting again\n");
      shortage = false;
    }
    StartChannel(connSocket);
  }
  close(listenSocket);
  listenSocket = -1;
  if (terminating.load())
    TraceSigTerm();
  LogTrace("CVRegD -ServiceConnections- End\n");
  return result;
}

int CvregdMain(int argc, char **argv) {
  if (!ParseOptions(argc, argv))
    return kExitUsage;
  if (daemonize)
    DaemonInit(argv[0]);
  if (InstallSignalHandling() != 0) {
    int error = errno;
    LogError("CVRegD -main- Unable to install the SIGTERM handler, error = %d\n", error);
    NoteStartFailure(std::string("the SIGTERM handler could not be installed: ") + strerror(error));
    ReportStartStatus(kExitStartFailed);
    return kExitStartFailed;
  }

  RaiseDescriptorLimit();
  if (startHook)
    startHook();
  UseRegistrySettings();
  regengine::SetEngineLineSink(EngineLine);
  // The engine undoes a failed start itself: the database is released when
  // it returns.
  if (RegInitialize() != 0) {
    printf("CVRegD -main- Initialization of registry engine failed\n");
    fflush(stdout);
    char why[1024];
    RegDescribeStartFailure(why, sizeof why);
    NoteStartFailure(why[0] ? why : "the registry engine did not start (syslog says why)");
    ReportStartStatus(kExitStartFailed);
    return kExitStartFailed;
  }
  if (InitServerReqs() != 0) {
    LogError("CVRegD -main- Initialization of ServerReqs failed, pid = %d\n", getpid());
    NoteStartFailure("no request worker could be started");
    RegUninitialize();
    ReportStartStatus(kExitStartFailed);
    return kExitStartFailed;
  }

  int served = ServiceConnections();
  if (served == 0)
    ReportStartStatus(kExitStopped);

  LogTrace("CVRegD -main- Shutting Down, pid = %d\n", getpid());
  BeginServerReqShutdown();
  ShutdownServerReqs();
  ShutdownSChannels();
  printf("  numServerReqObjects = %d\n  numSChannelObjects = %d\n\n", numServerReqObjects.load(),
         numSChannelObjects.load());
  fflush(stdout);
  RegUninitialize();
  // A listener that failed reports only now, with the database released.
  ReportStartStatus(served == 0 ? kExitStopped : kExitStartFailed);
  return served == 0 ? kExitStopped : kExitStartFailed;
}

} // namespace cvregd
