// Process-level test support for the registry daemon: run a daemon program,
// capture its output, stop it, and talk to it byte by byte.
//
// The daemon listens on its fixed socket path, so every test program that
// uses this runs inside a private mount namespace with a tmpfs over the
// socket directory (the namespace fixture of this folder); the daemon and the
// test's clients, started from that program, share the namespace.
//
// Threading: a DaemonProcess or RawClient is used by one thread at a time.
#ifndef CV_TESTS_REGISTRY_DAEMON_FIXTURE_H
#define CV_TESTS_REGISTRY_DAEMON_FIXTURE_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cvregtest {

using std::chrono::milliseconds;

// The daemon program under test: $CVREGD_PROGRAM when set, else cvregd when
// this build has it, else the test daemon (daemon core + fake engine).
std::string DaemonProgram();

// The test daemon over the fake engine, whatever $CVREGD_PROGRAM says: for
// tests that read or set the fake's controls.
std::string FakeEngineDaemonProgram();

// The daemon's fixed socket path.
extern const char *const kDaemonSocketPath;

// cvregtool of this build; empty when the build has none.
std::string RegistryToolProgram();

// The registry text a daemon other than the fake gets when the test names no
// registry: both roots, empty.
extern const char *const kEmptyRegistryText;

// Makes a registry database in dir (absolute) from registry text: writes the
// text to dir/registry.xml and runs `cvregtool import` on it with
// CORVANE_REG_DB_DIR=dir, as a child process (no test program links the
// engine beside a client library that exports the same names). Returns an
// empty string, or what went wrong (the tool's output included).
std::string MakeRegistry(const std::string &dir, const std::string &registryText);

// Makes a fresh folder "<prefix>.XXXXXX" under $TMPDIR (or /tmp) and returns
// its path; the caller removes it. Throws std::runtime_error on failure.
std::string MakeTempDir(const std::string &prefix);

// What a program run by RunProgram did.
struct ProgramRun {
  int status = -1;       // exit status; -1 when it did not exit
  int signal = 0;        // the signal that ended it
  bool timedOut = false; // killed when its time was up
  std::string out;       // standard output and standard error together
};

// Runs a program (args[0] its path) with extra environment variables and
// waits for it, at most limit: then it is killed (SIGKILL) and timedOut set.
ProgramRun RunProgram(const std::vector<std::string> &args,
                      const std::map<std::string, std::string> &env = {},
                      std::chrono::seconds limit = std::chrono::seconds(600));

// Connects to the daemon's local socket, or to 127.0.0.1:port when port is
// not 0. Returns the socket, or -1 (errno set).
int ConnectToDaemon(int port = 0);

// Whether a process exited (its status) or was killed (the negated signal).
struct ExitInfo {
  bool exited = false;
  int status = 0; // exit status, or signal number when !exited
  bool operator==(const ExitInfo &other) const {
    return exited == other.exited && status == other.status;
  }
};

class DaemonProcess {
public:
  explicit DaemonProcess(std::string program = DaemonProgram());
  // Kills (SIGKILL) and reaps a process still running, and removes the
  // capture files.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess &) = delete;
  DaemonProcess &operator=(const DaemonProcess &) = delete;

  // Starts the program with these arguments (argv[0] is the program) and
  // extra environment variables; standard output and standard error go to
  // capture files. A program other than the fake-engine test daemon needs a
  // registry: unless env names one in CORVANE_REG_DB_DIR, the first start
  // makes one from registryText (MakeRegistry) in a fresh folder, which
  // later starts reuse and the destructor removes. false when the registry,
  // fork or exec failed (describe() tells).
  bool start(const std::vector<std::string> &args,
             const std::map<std::string, std::string> &env = {});

  // The registry text of the first start (before it); default
  // kEmptyRegistryText.
  void setRegistryText(const std::string &text) { m_registryText = text; }
  // The registry folder made for this process; empty until one was made.
  const std::string &registryDir() const { return m_registryDir; }
  const std::string &program() const { return m_program; }

  // Waits until a connection to the daemon's socket (or TCP port) succeeds.
  // false when the process ended first or the time ran out.
  bool waitReady(milliseconds timeout = std::chrono::seconds(20), int port = 0);

  // The direct child. After a daemonising start the daemon is another
  // process: adopt() switches to it (the test process is a child subreaper,
  // so the detached daemon becomes its child and can be reaped).
  pid_t pid() const { return m_pid; }
  void adopt(pid_t daemonPid);

  bool signal(int signum);
  bool sigterm();

  // Waits for the process to end; nothing when the time ran out.
  std::optional<ExitInfo> wait(milliseconds timeout = std::chrono::seconds(60));

  // True while the process has not ended (reaps it when it has).
  bool running();

  // The process's own peak resident set in KiB (wait4's ru_maxrss) once
  // wait or running has reaped it, else -1. After an exec in the child it
  // covers both programs.
  long peakRssKiB() const { return m_peakRssKiB; }

  std::string stdoutText() const;
  std::string stderrText() const;

  // For a failure message: the captured output and, while the process
  // runs, each thread's state and current system call from /proc.
  std::string describe();

private:
  std::string m_program;
  std::string m_dir; // capture files
  std::string m_registryText;
  std::string m_registryDir;
  bool m_ownsRegistryDir = false;
  std::string m_startError;
  pid_t m_pid = -1;
  std::optional<ExitInfo> m_exit;
  long m_peakRssKiB = -1;
};

// The peer's process id of a connected local socket (SO_PEERCRED).
pid_t PeerPid(int fd);

// A client that speaks the packet framing directly, for well-formed and
// malformed input alike.
class RawClient {
public:
  RawClient() = default;
  explicit RawClient(int fd) : m_fd(fd) {}
  ~RawClient();
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;

  // Connects to the daemon; false on failure.
  bool connect(int port = 0);
  int fd() const { return m_fd; }
  void close();

  // Sends bytes as they are; false when not all could be sent.
  bool sendRaw(const void *data, size_t length);
  bool sendRaw(const std::string &bytes) { return sendRaw(bytes.data(), bytes.size()); }

  // A data packet header for reqId and length, then the payload.
  bool sendRequest(uint32_t reqId, const std::string &payload);

  // Serialises a request message and sends it as a data packet.
  template <class Msg> bool send(uint32_t reqId, Msg &message);

  struct Reply {
    int type = 0; // ChannelProto::PacketTypes
    uint32_t reqId = 0;
    int32_t length = 0;
    std::string payload;
  };
  // Reads one packet (55-byte header, then its payload when it is a data
  // packet). The default time allows for sanitizer builds on a busy machine.
  // Nothing on time-out, on a close by the daemon, or when the
  // header does not parse.
  std::optional<Reply> receive(milliseconds timeout = std::chrono::seconds(120));

  // True when the daemon closes the connection (reads and drops any bytes
  // until then); false on time-out.
  bool waitClosed(milliseconds timeout = std::chrono::seconds(10));

  // True when nothing arrives within the time.
  bool quietFor(milliseconds time);

private:
  bool readExact(char *buffer, size_t length, milliseconds timeout);
  int m_fd = -1;
};

// The serialised bytes of a request or response message.
template <class Msg> std::string Serialized(Msg &&message) {
  char *text = nullptr;
  int length = 0;
  message.serialize(&text, &length);
  std::string bytes(text, static_cast<size_t>(length));
  delete[] text;
  return bytes;
}

template <class Msg> bool RawClient::send(uint32_t reqId, Msg &message) {
  return sendRequest(reqId, Serialized(message));
}

// Parses a reply payload as a response message; nullptr when it does not.
template <class Msg> Msg *Parse(RawClient::Reply &reply) {
  return Msg::deserialize(reply.payload.empty() ? nullptr : &reply.payload[0],
                          static_cast<int>(reply.payload.size()));
}

// Entries of /proc/<pid>/fd and /proc/<pid>/task.
int CountFds(pid_t pid);
int CountThreads(pid_t pid);

// One line "<fd> -> <target>" per open descriptor of the process, in
// descriptor order: tells which descriptors a count that differs is about.
std::string DescribeFds(pid_t pid);

} // namespace cvregtest

#endif
