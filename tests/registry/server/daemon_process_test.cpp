// The daemon as a process: options, start and stop, the listening socket,
// daemonising, connection churn and handles across a restart. Each test runs
// the daemon program (cvregd on a registry that cvregtool imported, or
// $CVREGD_PROGRAM) inside this program's private mount namespace. Tests that
// hold, delay or fail engine calls, or count them, run the test daemon over
// the fake engine instead (FakeEngineDaemonProgram()); each says why.
#include "channelproto.h"
#include "daemon_fixture.h"
#include "fake_engine_control.h"
#include "msgproto.h"
#include "private_mounts.h"
#include "reply_checks.h"
#include "sanitizers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace cvregtest {
namespace {

using namespace std::chrono_literals;

const char *const kDaemonDir = "/var/opt/tolvar/corvane/cvregd";
const char kUsage[] =
    "\ncvrd: usage: [-p ListenPort] [-b BeginThreads] [-g GrowThreads] [-m MaxThreads] "
    "[-D DebugLevel] [-d]\n";

HANDLE Handle(uint64_t value) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}
uint64_t Value(HANDLE handle) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}
const HANDLE kLocalMachine = Handle(0x80000002u);

bool SocketFileExists() {
  struct stat st {};
  return lstat(kDaemonSocketPath, &st) == 0;
}

class DaemonProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    CV_REQUIRE_PRIVATE_MOUNTS();
    unlink(kDaemonSocketPath);
  }

  std::map<std::string, std::string> Env() { return {{"CVREG_FAKE_ENGINE_DIR", m_control.dir()}}; }

  // Starts a daemon and waits until it accepts connections.
  void StartReady(DaemonProcess &daemon, const std::vector<std::string> &args = {}, int port = 0) {
    ASSERT_TRUE(daemon.start(args, Env()));
    ASSERT_TRUE(daemon.waitReady(20s, port)) << daemon.stderrText();
  }

  // SIGTERM, then the exit status.
  ExitInfo Stop(DaemonProcess &daemon) {
    EXPECT_TRUE(daemon.sigterm());
    auto exit = daemon.wait(180s);
    EXPECT_TRUE(exit.has_value()) << "the daemon did not stop\n" << daemon.describe();
    return exit.value_or(ExitInfo{});
  }

  FakeControl m_control;
};

// ---- options -----------------------------------------------------------------

TEST_F(DaemonProcessTest, OptionsThatFailPrintTheUsageTextAndExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"-b", "0"},
      {"-b", "abc"},
      {"-b", "-1"},
      {"-b", "3", "-g", "5", "-m", "7"},
      {"-x"},
      {"-p"},
      // Ports beyond 16 bits, which htons would cut to another port.
      {"-p", "65536"},
      {"-p", "65537"},
      {"-p", "-1"},
      {"-p", "99999999999"},
  };
  for (auto &args : cases) {
    std::string shown;
    for (auto &a : args)
      shown += a + " ";
    SCOPED_TRACE(shown);
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start(args, Env()));
    auto exit = daemon.wait(20s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ExitInfo{true, 2}));
    EXPECT_EQ(daemon.stdoutText(), kUsage);
    EXPECT_FALSE(SocketFileExists());
    EXPECT_EQ(m_control.count("RegInitialize"), 0u);
  }
}

// Thread and descriptor counts once neither has changed for a second:
// connections that just closed take a moment to lose their receive threads,
// and the database engine opens its files on its own threads shortly after
// the start.
std::pair<int, int> SettledCounts(pid_t pid) {
  std::pair<int, int> last{CountThreads(pid), CountFds(pid)};
  for (int same = 0; same < 20;) {
    std::this_thread::sleep_for(50ms);
    std::pair<int, int> now{CountThreads(pid), CountFds(pid)};
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

TEST_F(DaemonProcessTest, OptionsThatPassStartWithTheirWorkers) {
  struct Case {
    std::vector<std::string> args;
    size_t workers;
  };
  // "-D 1" makes each worker trace its start.
  const std::vector<Case> cases = {
      {{"-D", "1"}, 1},
      {{"-b", "3", "-g", "5", "-m", "8", "-D", "1"}, 3},
      {{"-b", "2", "-g", "-5", "-m", "2", "-D", "1"}, 2},
      {{"-D", "1", "-m", "25", "-p", "abc"}, 1}, // -p abc reads 0: the local socket
      {{"-D", "1", "-p", "0"}, 1},
  };
  const std::string started = "ServerReq::serviceThread- Start, Obj = ";
  for (auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    DaemonProcess daemon;
    StartReady(daemon, c.args);
    EXPECT_TRUE(
        FakeControl::waitFor([&] { return Count(daemon.stderrText(), started) >= c.workers; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Count(daemon.stderrText(), started), c.workers);
    EXPECT_EQ(Stop(daemon), (ExitInfo{true, 0}));
  }
}

// ---- start and stop ------------------------------------------------------------

// On the daemon under test, and on the fake, which counts the engine's stop.
TEST_F(DaemonProcessTest, SigtermWhileIdleStopsInOrder) {
  for (const std::string &program : {DaemonProgram(), FakeEngineDaemonProgram()}) {
    SCOPED_TRACE(program);
    unlink(kDaemonSocketPath);
    DaemonProcess daemon(program);
    StartReady(daemon);
    EXPECT_EQ(Stop(daemon), (ExitInfo{true, 0}));
    EXPECT_EQ(
        daemon.stdoutText(),
        "CVRegD received SIGTERM signal\n  numServerReqObjects = 0\n  numSChannelObjects = 0\n\n");
    // The socket file stays behind; the next start replaces it.
    EXPECT_TRUE(SocketFileExists());
  }
  EXPECT_EQ(m_control.count("RegUninitialize"), 1u);
}

// Fake engine: the queries are held in the engine.
TEST_F(DaemonProcessTest, SigtermLetsBusyWorkersFinishAndRefusesWaitingRequests) {
  DaemonProcess daemon(FakeEngineDaemonProgram());
  StartReady(daemon);
  m_control.setRules("block RegQueryValueExA\n");
  std::vector<std::unique_ptr<RawClient>> clients;
  QueryValueReqMsg query(kLocalMachine, "Anything");
  for (int c = 0; c < 5; ++c) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(clients.back()->connect());
    for (uint32_t id = 1; id <= 5; ++id)
      ASSERT_TRUE(clients.back()->send(id, query));
  }
  ASSERT_TRUE(FakeControl::waitFor([&] { return m_control.waiting("RegQueryValueExA") == 25; }));
  RawClient waiting;
  ASSERT_TRUE(waiting.connect());
  ASSERT_TRUE(waiting.send(0x2A, query));
  std::this_thread::sleep_for(200ms); // the 26th is now waiting for a worker

  ASSERT_TRUE(daemon.sigterm());
  auto refused = waiting.receive(10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->type, ChannelProto::ReqErrorCarrierPacketType);
  EXPECT_EQ(refused->reqId, 0x2Au);
  EXPECT_EQ(refused->length, 0);
  EXPECT_TRUE(daemon.running()); // the stop waits for the busy workers

  m_control.setRules("");
  for (auto &client : clients) {
    std::set<uint32_t> ids;
    for (int n = 0; n < 5; ++n) {
      auto reply = client->receive(20s);
      ASSERT_TRUE(reply);
      std::unique_ptr<QueryValueRespMsg> r(Parse<QueryValueRespMsg>(*reply));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->m_status, 0xC7F10003u); // a root handle: the engine's answer
      ids.insert(reply->reqId);
    }
    EXPECT_EQ(ids.size(), 5u);
  }
  auto exit = daemon.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ExitInfo{true, 0}));
  EXPECT_EQ(
      daemon.stdoutText(),
      "CVRegD received SIGTERM signal\n  numServerReqObjects = 0\n  numSChannelObjects = 0\n\n");
}

// Fake engine: its start is delayed.
TEST_F(DaemonProcessTest, SigtermDuringSlowEngineStartEndsTheDaemon) {
  m_control.setRules("delay RegInitialize 2000\n");
  DaemonProcess daemon(FakeEngineDaemonProgram());
  ASSERT_TRUE(daemon.start({}, Env()));
  // The handler is installed before the engine starts.
  ASSERT_TRUE(FakeControl::waitFor([&] { return m_control.count("RegInitialize") == 1; }));
  ASSERT_TRUE(daemon.sigterm());
  auto exit = daemon.wait(60s);
  ASSERT_TRUE(exit) << daemon.describe();
  EXPECT_EQ(*exit, (ExitInfo{true, 0}));
  EXPECT_FALSE(SocketFileExists()); // it never listened
}

TEST_F(DaemonProcessTest, FailedStartsExitOne) {
  {
    // The engine never creates a database at its start.
    SCOPED_TRACE("no registry database");
    std::string empty = MakeTempDir("cvregd-nodb");
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start({}, {{"CORVANE_REG_DB_DIR", empty}}));
    auto exit = daemon.wait(60s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ExitInfo{true, 1}));
    EXPECT_EQ(daemon.stdoutText(), "CVRegD -main- Initialization of registry engine failed\n");
    // In the foreground it also says which database, why, and what to do.
    EXPECT_NE(daemon.stderrText().find("cvregd: cannot start: the registry database " + empty +
                                       "/corvane_registry.db did not open: 0xC209 "
                                       "TK_ERR_PATH_NOT_FOUND (a file or folder does not exist); "
                                       "there is no registry database there (make one with "
                                       "'cvregtool import FILE')\n"),
              std::string::npos)
        << daemon.stderrText();
    EXPECT_FALSE(SocketFileExists());
    EXPECT_EQ(rmdir(empty.c_str()), 0) << "the failed start left files behind";
  }
  {
    SCOPED_TRACE("the fake engine does not initialise");
    m_control.setRules("fail-init\n");
    DaemonProcess daemon(FakeEngineDaemonProgram());
    ASSERT_TRUE(daemon.start({}, Env()));
    auto exit = daemon.wait(20s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ExitInfo{true, 1}));
    EXPECT_EQ(daemon.stdoutText(), "CVRegD -main- Initialization of registry engine failed\n");
    m_control.setRules("");
  }
  {
    SCOPED_TRACE("the socket directory is missing");
    ASSERT_EQ(rmdir(kDaemonDir), 0);
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start({}, Env()));
    auto exit = daemon.wait(20s);
    EXPECT_EQ(mkdir(kDaemonDir, 0755), 0);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ExitInfo{true, 1}));
    EXPECT_NE(daemon.stderrText().find(
                  "CVRegD -ServiceConnections- Unable to bind socket, error = 2\n"
                  "cvregd: cannot start: cannot listen on " +
                  std::string(kDaemonSocketPath) + ": No such file or directory (the folder " +
                  kDaemonDir + " must exist)\n"),
              std::string::npos)
        << daemon.stderrText();
  }
}

// Run from the build tree, without the component manager installed, the
// daemon says so once, at its start, and not after every failed request.
TEST_F(DaemonProcessTest, MissingComponentManagerIsSaidOnceAtStart) {
  DaemonProcess daemon;
  if (daemon.program() == FakeEngineDaemonProgram())
    GTEST_SKIP() << "the test daemon has no status builder";
  StartReady(daemon);
  RawClient client;
  ASSERT_TRUE(client.connect());
  for (uint32_t id = 1; id <= 3; ++id) {
    CloseKeyReqMsg close(Handle(777));
    auto r = Exchange<CloseKeyRespMsg>(client, id, close);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->m_status, 0xC7F10004u); // built by the status builder
  }
  client.close();
  EXPECT_EQ(Stop(daemon), (ExitInfo{true, 0}));
  const std::string line = "CVRegD -main- The component manager is not installed (no "
                           "/opt/tolvar/corvane/lib64/liborvik.so): failures are not handed to "
                           "its logger\n";
  const std::string err = daemon.stderrText();
  EXPECT_EQ(err.compare(0, line.size(), line), 0) << err;
  EXPECT_EQ(err.find(line, 1), std::string::npos) << err;
  EXPECT_EQ(err.find("corvane:unable to dlopen"), std::string::npos) << err;
}

// ---- the socket ----------------------------------------------------------------

TEST_F(DaemonProcessTest, SocketFileIsOpenToEveryUserAndReplacesAStaleOne) {
  // A stale socket file: bound once, nobody listening.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, kDaemonSocketPath, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  close(stale);
  ASSERT_TRUE(SocketFileExists());

  DaemonProcess daemon;
  StartReady(daemon);
  struct stat st {};
  ASSERT_EQ(lstat(kDaemonSocketPath, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(Stop(daemon), (ExitInfo{true, 0}));
}

TEST_F(DaemonProcessTest, SecondDaemonExitsOneAndTheFirstKeepsServing) {
  DaemonProcess first;
  StartReady(first);
  DaemonProcess second;
  ASSERT_TRUE(second.start({}, Env()));
  auto exit = second.wait(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ExitInfo{true, 1}));

  RawClient client;
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(PeerPid(client.fd()), first.pid());
  CloseKeyReqMsg close(Handle(12345));
  auto r = Exchange<CloseKeyRespMsg>(client, 1, close);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->m_status, 0xC7F10004u);
  EXPECT_EQ(Stop(first), (ExitInfo{true, 0}));
}

// 127.0.0.1:port in the LISTEN state, from /proc/net/tcp.
bool ListensOnLoopback(int port, bool *anyOther) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  bool found = false;
  char wanted[16];
  snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string slot, local, remote, state;
    words >> slot >> local >> remote >> state;
    if (state != "0A" || local.size() < 5 || local.substr(local.size() - 5) != wanted)
      continue;
    if (local == std::string("0100007F") + wanted)
      found = true;
    else
      *anyOther = true;
  }
  return found;
}

int FreeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr *>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

TEST_F(DaemonProcessTest, TcpPortListensOnLoopbackOnlyWithAddressReuse) {
  int port = FreeLoopbackPort();
  const std::string portText = std::to_string(port);
  DaemonProcess daemon;
  StartReady(daemon, {"-p", portText}, port);
  bool other = false;
  EXPECT_TRUE(ListensOnLoopback(port, &other));
  EXPECT_FALSE(other);
  EXPECT_FALSE(SocketFileExists());

  // The daemon closes a served connection first at its stop, which leaves
  // the port in TIME_WAIT; only address reuse lets the next start bind it.
  RawClient client;
  ASSERT_TRUE(client.connect(port));
  CloseKeyReqMsg close(Handle(99));
  ASSERT_TRUE(Exchange<CloseKeyRespMsg>(client, 1, close));
  EXPECT_EQ(Stop(daemon), (ExitInfo{true, 0}));
  EXPECT_TRUE(client.waitClosed());

  DaemonProcess again;
  StartReady(again, {"-p", portText}, port);
  EXPECT_EQ(Stop(again), (ExitInfo{true, 0}));
}

// The highest port still fits 16 bits: the daemon listens on it, as given.
TEST_F(DaemonProcessTest, HighestPortIsAccepted) {
  DaemonProcess daemon;
  StartReady(daemon, {"-p", "65535"}, 65535);
  bool other = false;
  EXPECT_TRUE(ListensOnLoopback(65535, &other));
  EXPECT_EQ(Stop(daemon), (ExitInfo{true, 0}));
}

// ---- daemonising ----------------------------------------------------------------

std::string Link(const std::string &path) {
  char target[PATH_MAX];
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

std::string StatusField(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      std::string value = line.substr(field.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  return std::string();
}

TEST_F(DaemonProcessTest, DaemonisedStartReportsOnlyOnceListening) {
  DaemonProcess starter;
  ASSERT_TRUE(starter.start({"-d"}, Env()));
  auto exit = starter.wait(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ExitInfo{true, 0}));
  // Listening already: no retry needed.
  RawClient client;
  ASSERT_TRUE(client.connect());
  pid_t pid = PeerPid(client.fd());
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, starter.pid());
  // Adopted at once, so that a failed check below still ends it.
  DaemonProcess daemon;
  daemon.adopt(pid);

  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(Link(proc + "/cwd"), kDaemonDir);
  EXPECT_EQ(StatusField(pid, "Umask"), "0022");
  for (int fd = 0; fd <= 2; ++fd)
    EXPECT_EQ(Link(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  EXPECT_NE(getsid(pid), getsid(0)); // a session of its own, without a terminal
  EXPECT_NE(getsid(pid), pid);       // and not its leader, so it gains none
  std::ifstream stat(proc + "/stat");
  std::string statLine;
  std::getline(stat, statLine);
  std::istringstream fields(statLine.substr(statLine.rfind(')') + 2));
  std::string state, ppid, pgrp, session, ttyNr;
  fields >> state >> ppid >> pgrp >> session >> ttyNr;
  EXPECT_EQ(ttyNr, "0");
  client.close();
  EXPECT_EQ(Stop(daemon), (ExitInfo{true, 0}));
}

// A daemonised start that fails says why on the starter's standard error
// (the daemon's own is gone, and the machine may have no syslog) and exits
// 1 only once the daemon has let the database go.
TEST_F(DaemonProcessTest, DaemonisedStartThatFailsSaysWhyAndReleasesTheDatabaseFirst) {
  {
    SCOPED_TRACE("no registry database");
    std::string empty = MakeTempDir("cvregd-nodb");
    DaemonProcess starter;
    ASSERT_TRUE(starter.start({"-d"}, {{"CORVANE_REG_DB_DIR", empty}}));
    auto exit = starter.wait(20s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ExitInfo{true, 1}));
    EXPECT_EQ(starter.stderrText(),
              "cvregd: cannot start: the registry database " + empty +
                  "/corvane_registry.db did not open: 0xC209 TK_ERR_PATH_NOT_FOUND (a file or "
                  "folder does not exist); there is no registry database there (make one with "
                  "'cvregtool import FILE')\n");
    EXPECT_FALSE(SocketFileExists());
    EXPECT_EQ(rmdir(empty.c_str()), 0) << "the failed start left files behind";
  }
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.start({"-d"})) << daemon.describe(); // makes the registry
  ASSERT_TRUE(daemon.wait(20s).has_value());
  RawClient probe;
  ASSERT_TRUE(probe.connect());
  daemon.adopt(PeerPid(probe.fd()));
  probe.close();
  EXPECT_EQ(Stop(daemon), (ExitInfo{true, 0}));
  const std::string dir = daemon.registryDir();
  {
    SCOPED_TRACE("the socket folder is missing: the database was open");
    unlink(kDaemonSocketPath); // the daemon leaves its socket file
    ASSERT_EQ(rmdir(kDaemonDir), 0);
    DaemonProcess starter;
    ASSERT_TRUE(starter.start({"-d"}, {{"CORVANE_REG_DB_DIR", dir}}));
    auto exit = starter.wait(60s);
    EXPECT_EQ(mkdir(kDaemonDir, 0755), 0);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ExitInfo{true, 1}));
    EXPECT_EQ(starter.stderrText(),
              std::string("cvregd: cannot start: cannot listen on ") + kDaemonSocketPath +
                  ": No such file or directory (the folder " + kDaemonDir + " must exist)\n");
    // Started again at once, it finds the database free.
    DaemonProcess again;
    ASSERT_TRUE(again.start({"-d"}, {{"CORVANE_REG_DB_DIR", dir}}));
    auto started = again.wait(20s);
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, (ExitInfo{true, 0})) << again.stderrText();
    RawClient client;
    ASSERT_TRUE(client.connect());
    again.adopt(PeerPid(client.fd()));
    client.close();
    EXPECT_EQ(Stop(again), (ExitInfo{true, 0}));
  }
  {
    SCOPED_TRACE("a damaged database header");
    int fd = open((dir + "/corvane_registry.db").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "XXXXXXXX", 8, 40), 8);
    close(fd);
    DaemonProcess starter;
    ASSERT_TRUE(starter.start({"-d"}, {{"CORVANE_REG_DB_DIR", dir}}));
    auto exit = starter.wait(20s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ExitInfo{true, 1}));
    EXPECT_EQ(starter.stderrText(),
              "cvregd: cannot start: the registry database " + dir +
                  "/corvane_registry.db did not open: 0xD132 DB_ERR_HDR_CHECKSUM (the database "
                  "header's checksum does not match: the database is damaged); the registry "
                  "database is damaged: run 'cvregtool check' (with cvregd stopped)\n");
  }
}

// ---- connections ------------------------------------------------------------------

TEST_F(DaemonProcessTest, MalformedInputEndsOnlyItsConnection) {
  DaemonProcess daemon;
  StartReady(daemon);
  RawClient good;
  ASSERT_TRUE(good.connect());
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"an over-limit length", "Type01\r\nReqIdHdr =1\r\nPayloadLength =7FFFFFFF\r\n\r\n"},
      {"a negative length", "Type01\r\nReqIdHdr =1\r\nPayloadLength =80000000\r\n\r\n"},
      {"an error packet", "Type02\r\nReqIdHdr =1\r\nPayloadLength =0\r\n\r\n"},
      {"garbage", "GET / HTTP/1.0\r\n\r\n"},
  };
  uint32_t id = 1;
  for (auto &[what, text] : cases) {
    SCOPED_TRACE(what);
    std::string header = text;
    header.resize(RegPktHdrLength, '\0');
    RawClient bad;
    ASSERT_TRUE(bad.connect());
    ASSERT_TRUE(bad.sendRaw(header));
    EXPECT_TRUE(bad.waitClosed());
    CloseKeyReqMsg close(Handle(7));
    auto r = Exchange<CloseKeyRespMsg>(good, id++, close);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->m_status, 0xC7F10004u); // served: a handle that is not open
  }
  EXPECT_EQ(Stop(daemon), (ExitInfo{true, 0}));
}

// Sends queries on the connection and reads no reply, until a send makes no
// progress for `stall` seconds (the unread replies fill the connection, a
// worker waits in its send and the daemon reads no more from it), the daemon
// drops the connection, or the bound is hit. Returns the number of requests
// sent whole. A stall longer than the daemon's send time-out floods until the
// daemon gives the connection up, however slowly a sanitizer build serves.
constexpr uint32_t kFloodBound = 200000;
uint32_t FloodWithoutReading(RawClient &client, QueryValueReqMsg &query, time_t stall = 1) {
  timeval limit{stall, 0};
  EXPECT_EQ(setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
  for (uint32_t id = 1; id <= kFloodBound; ++id)
    if (!client.send(id, query))
      return id - 1;
  return kFloodBound;
}

// The test daemon: its send time-out is shorter than the daemon's 30 s.
TEST_F(DaemonProcessTest, ClientThatNeverReadsItsRepliesLosesItsConnectionAndCannotHoldTheStop) {
  DaemonProcess daemon(FakeEngineDaemonProgram());
  auto env = Env();
  env["CVREGD_TEST_SEND_TIMEOUT_MS"] = "3000"; // the test daemon's shorter send time-out
  ASSERT_TRUE(daemon.start({}, env));
  ASSERT_TRUE(daemon.waitReady(20s)) << daemon.stderrText();
  QueryValueReqMsg query(kLocalMachine, "Anything");
  RawClient other;
  ASSERT_TRUE(other.connect());
  ASSERT_TRUE(Exchange<QueryValueRespMsg>(other, 1, query));

  // While a worker waits in a send to the flooding client, the other client
  // is served; once the send time-out passes, the daemon gives the flooding
  // connection up and its workers serve again.
  RawClient flooder;
  ASSERT_TRUE(flooder.connect());
  EXPECT_LT(FloodWithoutReading(flooder, query, 10), kFloodBound);
  auto served = Exchange<QueryValueRespMsg>(other, 2, query);
  ASSERT_TRUE(served) << daemon.describe();
  EXPECT_EQ(served->m_status, 0xC7F10003u); // a root handle: the engine's answer
  ASSERT_TRUE(flooder.waitClosed(60s)) << daemon.describe();
  served = Exchange<QueryValueRespMsg>(other, 3, query);
  ASSERT_TRUE(served) << daemon.describe();
  EXPECT_EQ(served->m_status, 0xC7F10003u);
  EXPECT_NE(daemon.stderrText().find("SChannel::sendData- send timed out"), std::string::npos);

  // The stop, while a worker waits in a send on a second such connection.
  RawClient second;
  ASSERT_TRUE(second.connect());
  EXPECT_LT(FloodWithoutReading(second, query), kFloodBound);
  ASSERT_TRUE(daemon.sigterm());
  auto exit = daemon.wait(120s);
  ASSERT_TRUE(exit) << "the daemon did not stop\n" << daemon.describe();
  EXPECT_EQ(*exit, (ExitInfo{true, 0}));
  EXPECT_EQ(
      daemon.stdoutText(),
      "CVRegD received SIGTERM signal\n  numServerReqObjects = 0\n  numSChannelObjects = 0\n\n");
}

// Fake engine: queries held in the engine, a value grown between probe and
// read, calls counted.
TEST_F(DaemonProcessTest, RepliesOnOneConnectionStayWholeDuplicatesGetNoneAndOversizeFails) {
  DaemonProcess daemon(FakeEngineDaemonProgram());
  StartReady(daemon);
  RawClient client;
  ASSERT_TRUE(client.connect());
  CreateKeyReqMsg create(kLocalMachine, "Software\\Channels", 0, 0);
  auto created = Exchange<CreateKeyRespMsg>(client, 1, create);
  ASSERT_TRUE(created);
  HANDLE key = created->m_keyHandle;
  std::map<uint32_t, std::string> values;
  for (uint32_t i = 1; i <= 25; ++i) {
    std::string data(150000 + i * 997, static_cast<char>('A' + i));
    SetValueReqMsg set(key, ("V" + std::to_string(i)).c_str(), 0 + 2, data.c_str(),
                       static_cast<UINT32>(data.size() + 1));
    auto r = Exchange<SetValueRespMsg>(client, 100 + i, set);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->m_status, 0u);
    values[i] = data + std::string(1, '\0');
  }

  // 25 queries held in the engine, then released at once; the same id again
  // while its first request is held gets nothing.
  m_control.setRules("block RegQueryValueExA\n");
  for (uint32_t i = 1; i <= 25; ++i) {
    QueryValueReqMsg query(key, ("V" + std::to_string(i)).c_str());
    ASSERT_TRUE(client.send(i, query));
  }
  ASSERT_TRUE(FakeControl::waitFor([&] { return m_control.waiting("RegQueryValueExA") == 25; }));
  QueryValueReqMsg duplicate(key, "V1");
  ASSERT_TRUE(client.send(1, duplicate));
  // The release waits until the daemon has read the duplicate: read after
  // request 1 ended, it would be a new request and get its reply.
  ASSERT_TRUE(FakeControl::waitFor(
      [&] { return daemon.stderrText().find("Received duplicate reqId") != std::string::npos; },
      60s))
      << daemon.describe();
  m_control.setRules("");
  ASSERT_NO_FATAL_FAILURE(ExpectQueryReplies(client, values));
  EXPECT_TRUE(client.quietFor(300ms));
  EXPECT_EQ(m_control.count("RegQueryValueExA"),
            50u); // probe and read each, none for the duplicate

  // A value that grows past what one reply may carry: only this call fails.
  std::string large(RegMaxPayloadLength - 200, 'L');
  SetValueReqMsg setLarge(key, "Large", 2, large.c_str(), static_cast<UINT32>(large.size() + 1));
  auto setReply = Exchange<SetValueRespMsg>(client, 200, setLarge);
  ASSERT_TRUE(setReply);
  ASSERT_EQ(setReply->m_status, 0u);
  m_control.setRules("grow Large 180 1\n");
  QueryValueReqMsg queryLarge(key, "Large");
  ASSERT_TRUE(client.send(201, queryLarge));
  auto failed = client.receive();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload, "ProcessingError\r\n");
  QueryValueReqMsg querySmall(key, "V2");
  auto small = Exchange<QueryValueRespMsg>(client, 202, querySmall);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->m_status, 0u);
  EXPECT_EQ(Stop(daemon), (ExitInfo{true, 0}));
}

// The descriptors of a daemon that a connection could leave behind: all but
// the registry database's own files. The database engine opens those on its
// own threads and schedule -- the checkpoint thread opens the database and
// its first data file for itself on its first pass, about a second after the
// start, and a starved one later still -- so a baseline taken while the
// counts merely looked settled may predate them, and they would then read as
// two descriptors that never close.
struct DaemonDescriptors {
  int threads = 0;
  int fds = 0; // outside the registry folder
  std::string listing;
  bool operator==(const DaemonDescriptors &o) const { return threads == o.threads && fds == o.fds; }
};

DaemonDescriptors CountDescriptors(const DaemonProcess &daemon) {
  DaemonDescriptors d;
  d.threads = CountThreads(daemon.pid());
  d.listing = DescribeFds(daemon.pid());
  const std::string registry = daemon.registryDir().empty() ? "" : daemon.registryDir() + "/";
  std::istringstream lines(d.listing);
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> ");
    std::string target = arrow == std::string::npos ? "" : line.substr(arrow + 4);
    if (registry.empty() || target.compare(0, registry.size(), registry) != 0)
      ++d.fds;
  }
  return d;
}

// Cycles of the churn: CVREGD_CHURN_CYCLES, else 10000 (2500 under a
// sanitizer, where each connection's thread costs many times as much).
int ChurnCycles() {
  const char *text = getenv("CVREGD_CHURN_CYCLES");
  int cycles = text ? atoi(text) : 0;
#if defined(CV_TEST_ASAN) || defined(CV_TEST_TSAN)
  // A sanitizer makes each of the daemon's receive threads costly to start:
  // on two loaded cores 2,500 of them took the test past its time limit. A
  // leak per connection shows after any number of them.
  return cycles > 0 ? cycles : 500;
#else
  return cycles > 0 ? cycles : 10000;
#endif
}

// Connections opened and closed at once, many times; afterwards the daemon
// has the threads and descriptors it had before. The baseline is taken
// either once the counts look settled, or right when the daemon is ready,
// before the database engine's checkpoint thread has opened its files: the
// moment a loaded machine can leave a settled-looking baseline at.
TEST_F(DaemonProcessTest, ConnectionChurnLeavesNoDescriptorOrThread) {
  for (bool settle : {true, false}) {
    SCOPED_TRACE(settle ? "baseline once settled" : "baseline at ready");
    DaemonProcess daemon;
    StartReady(daemon);
    const pid_t pid = daemon.pid();
    if (settle)
      SettledCounts(pid);
    DaemonDescriptors before = CountDescriptors(daemon);
    // At ready, only the readiness probe's connection has to go first: its
    // socket and receive thread end within milliseconds.
    for (int same = 0; !settle && same < 10;) {
      std::this_thread::sleep_for(10ms);
      DaemonDescriptors again = CountDescriptors(daemon);
      same = again == before ? same + 1 : 0;
      before = again;
    }
    // The row at ready churns past the checkpoint thread's first pass, so
    // that its files are open by the time the counts are compared.
    const int cycles = settle ? ChurnCycles() : INT_MAX;
    const auto churnUntil = std::chrono::steady_clock::now() + 3s;
    for (int i = 0; i < cycles && (settle || std::chrono::steady_clock::now() < churnUntil); ++i) {
      int fd = ConnectToDaemon();
      ASSERT_GE(fd, 0) << "cycle " << i;
      close(fd);
    }
    // The daemon ends the churned connections at its own pace, slowly on a
    // loaded machine: the wait goes on while the counts keep moving, and
    // fails once they have stood still for 60 s away from the baseline.
    DaemonDescriptors now = CountDescriptors(daemon);
    for (bool moved = true; moved && !(now == before);) {
      const DaemonDescriptors last = now;
      moved = FakeControl::waitFor(
          [&] {
            now = CountDescriptors(daemon);
            return now == before || !(now == last);
          },
          60s);
    }
    EXPECT_TRUE(now == before) << now.fds << " descriptors, " << now.threads
                               << " threads; before: " << before.fds << " descriptors, "
                               << before.threads << " threads\nnow:\n"
                               << now.listing << "before:\n"
                               << before.listing;
    EXPECT_EQ(Stop(daemon), (ExitInfo{true, 0}));
  }
}

// CPU time of a process so far (user and system), in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.rfind(')');
  if (at == std::string::npos)
    return -1;
  std::istringstream fields(text.substr(at + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14)
      utime = atol(field.c_str());
    if (i == 15)
      stime = atol(field.c_str());
  }
  return utime + stime;
}

// With its descriptors used up, the daemon leaves further connections in the
// backlog: it neither spins on the ready listener nor fails, says so once,
// and takes them as soon as descriptors come back. The shortage ends by
// raising the limit again, at once: closing the served clients would free
// the daemon's descriptors one at a time, as its threads see each close, and
// a shortage that ends and begins again is rightly said twice. Nor is the
// room left for connections known exactly: the engine opens more of its own
// files when it first needs them (its first checkpoint, a second after the
// start, later on a loaded machine).
TEST_F(DaemonProcessTest, AcceptWithoutDescriptorsWaitsSaysSoOnceAndRecovers) {
  DaemonProcess daemon;
  StartReady(daemon);
  const pid_t pid = daemon.pid();
  const int fds = SettledCounts(pid).second;
  rlimit original{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0) << strerror(errno);
  // Room for three connections at most. Only the soft limit: raising a hard
  // limit again takes a privilege the test may not have.
  rlimit limit{static_cast<rlim_t>(fds + 3), original.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << strerror(errno);
  const size_t kClients = 6;
  std::vector<std::unique_ptr<RawClient>> clients;
  CloseKeyReqMsg close(Handle(7));
  for (uint32_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(clients.back()->connect()) << "connection " << i;
    ASSERT_TRUE(clients.back()->send(i + 1, close)) << "connection " << i;
  }
  const std::string line = "Accept failed for want of resources, error = 24";
  ASSERT_TRUE(FakeControl::waitFor([&] { return Count(daemon.stderrText(), line) > 0; }))
      << daemon.stderrText();
  // A second of shortage: a loop that polled the ready listener and failed
  // again at once would use the whole second; backing off uses next to none.
  const long ticksBefore = CpuTicks(pid);
  std::this_thread::sleep_for(1s);
  const long used = CpuTicks(pid) - ticksBefore;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks used in a second of shortage";
  // Descriptors come back: the waiting connections are taken, and every
  // request is answered.
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0) << strerror(errno);
  for (uint32_t i = 0; i < kClients; ++i) {
    auto r = ReceiveReply<CloseKeyRespMsg>(*clients[i], i + 1);
    ASSERT_TRUE(r) << "connection " << i << "\n" << daemon.describe();
    EXPECT_EQ(r->m_status, 0xC7F10004u);
  }
  EXPECT_EQ(Count(daemon.stderrText(), line), 1u) << daemon.stderrText();
  EXPECT_EQ(Stop(daemon), (ExitInfo{true, 0}));
}

// ---- the ten requests on the engine ---------------------------------------------

// Each request through the daemon under test, with the engine's fields and
// statuses, in one session on one connection.
TEST_F(DaemonProcessTest, EveryRequestIsServedWithTheEnginesFieldsAndStatuses) {
  DaemonProcess daemon;
  StartReady(daemon);
  RawClient c;
  ASSERT_TRUE(c.connect());
  uint32_t id = 0;
  const HANDLE kCurrentUser = Handle(0x80000001u);

  CreateKeyReqMsg create(kLocalMachine, "Software\\Dispatch\\Sub", 0, 0);
  auto created = Exchange<CreateKeyRespMsg>(c, ++id, create);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->m_status, 0u);
  EXPECT_EQ(created->m_disposition, 1u);
  EXPECT_GT(Value(created->m_keyHandle), uint64_t{1} << 32);
  auto again = Exchange<CreateKeyRespMsg>(c, ++id, create);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->m_status, 0u);
  EXPECT_EQ(again->m_disposition, 2u);

  OpenKeyReqMsg open(kLocalMachine, "SOFTWARE\\dispatch", 0, 0);
  auto opened = Exchange<OpenKeyRespMsg>(c, ++id, open);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->m_status, 0u);
  const HANDLE key = opened->m_keyHandle;

  struct StatusCase {
    const char *what;
    std::function<KSSTATUS()> call;
    KSSTATUS status;
  };
  auto status = [&](auto request, auto *response) {
    using Resp = std::remove_pointer_t<decltype(response)>;
    auto r = Exchange<Resp>(c, ++id, request);
    return r ? r->m_status : 0xFFFFFFFFu;
  };
  const UINT32 port = 443;
  const UINT32 big = 70000;
  const std::vector<StatusCase> cases = {
      {"open a missing key",
       [&] {
         return status(OpenKeyReqMsg(kLocalMachine, "Software\\Missing", 0, 0),
                       (OpenKeyRespMsg *)nullptr);
       },
       0xC7F1000Bu},
      {"open below the current-user root",
       [&] {
         return status(OpenKeyReqMsg(kCurrentUser, "Software", 0, 0), (OpenKeyRespMsg *)nullptr);
       },
       0xC7F1001Cu},
      {"set a uint32",
       [&] {
         return status(SetValueReqMsg(key, "Port", KSO_REG_UINT32, &port, 4),
                       (SetValueRespMsg *)nullptr);
       },
       0u},
      {"set a uint32 of one byte",
       [&] {
         return status(SetValueReqMsg(key, "Short", KSO_REG_UINT32, &big, 1),
                       (SetValueRespMsg *)nullptr);
       },
       0xC7F10004u},
      {"query the value the short set did not write",
       [&] { return status(QueryValueReqMsg(key, "Short"), (QueryValueRespMsg *)nullptr); },
       0xC7F1000Bu},
      {"query a root handle",
       [&] {
         return status(QueryValueReqMsg(kLocalMachine, "Port"), (QueryValueRespMsg *)nullptr);
       },
       0xC7F10003u},
      {"enumerate past the last subkey",
       [&] { return status(EnumKeyReqMsg(key, 1), (EnumKeyRespMsg *)nullptr); }, 0xC7F10009u},
      {"enumerate past the last value",
       [&] { return status(EnumValueReqMsg(key, 1), (EnumValueRespMsg *)nullptr); }, 0xC7F10009u},
      {"delete a key that has subkeys",
       [&] {
         return status(DeleteKeyReqMsg(kLocalMachine, "Software\\Dispatch"),
                       (DeleteKeyRespMsg *)nullptr);
       },
       0xC7F10001u},
      {"delete a root key",
       [&] { return status(DeleteKeyReqMsg(kLocalMachine, ""), (DeleteKeyRespMsg *)nullptr); },
       0xC7F10001u},
      {"delete a missing value",
       [&] { return status(DeleteValueReqMsg(key, "Missing"), (DeleteValueRespMsg *)nullptr); },
       0xC7F1000Bu},
      {"close a root handle",
       [&] { return status(CloseKeyReqMsg(kLocalMachine), (CloseKeyRespMsg *)nullptr); },
       0xC7F10004u},
  };
  for (auto &sc : cases)
    EXPECT_EQ(sc.call(), sc.status) << sc.what;

  QueryValueReqMsg query(key, "port");
  auto queried = Exchange<QueryValueRespMsg>(c, ++id, query);
  ASSERT_TRUE(queried);
  EXPECT_EQ(queried->m_status, 0u);
  EXPECT_EQ(queried->m_valueType, static_cast<UINT32>(KSO_REG_UINT32));
  ASSERT_EQ(queried->m_valueDataLen, 4u);
  EXPECT_EQ(memcmp(queried->m_pValueData, &port, 4), 0);

  EnumKeyReqMsg enumKey(key, 0);
  auto sub = Exchange<EnumKeyRespMsg>(c, ++id, enumKey);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->m_status, 0u);
  EXPECT_EQ(sub->m_subKeyName, "Sub");
  EXPECT_GT(sub->m_lastWriteTime, 0u);

  EnumValueReqMsg enumValue(key, 0);
  auto value = Exchange<EnumValueRespMsg>(c, ++id, enumValue);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->m_status, 0u);
  EXPECT_EQ(value->m_valueName, "Port");
  EXPECT_EQ(value->m_valueType, static_cast<UINT32>(KSO_REG_UINT32));
  EXPECT_EQ(value->m_valueDataLen, 4u);

  QueryInfoKeyReqMsg info(key);
  auto counts = Exchange<QueryInfoKeyRespMsg>(c, ++id, info);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->m_status, 0u);
  EXPECT_EQ(counts->m_subKeyCount, 1u);
  EXPECT_EQ(counts->m_valueCount, 1u);
  EXPECT_EQ(counts->m_maxValueLength, 4u);
  EXPECT_GT(counts->m_lastWriteTime, 0u);

  // The root is still there: keys can be made below it.
  CreateKeyReqMsg below(kLocalMachine, "Software\\AfterRootDelete", 0, 0);
  auto made = Exchange<CreateKeyRespMsg>(c, ++id, below);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->m_status, 0u);

  DeleteValueReqMsg deleteValue(key, "PORT");
  auto deleted = Exchange<DeleteValueRespMsg>(c, ++id, deleteValue);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->m_status, 0u);
  DeleteKeyReqMsg deleteKey(key, "Sub");
  auto gone = Exchange<DeleteKeyRespMsg>(c, ++id, deleteKey);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->m_status, 0u);
  OpenKeyReqMsg openSub(key, "Sub", 0, 0);
  auto missing = Exchange<OpenKeyRespMsg>(c, ++id, openSub);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->m_status, 0xC7F1000Bu);

  CloseKeyReqMsg close(key);
  auto closed = Exchange<CloseKeyRespMsg>(c, ++id, close);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->m_status, 0u);
  closed = Exchange<CloseKeyRespMsg>(c, ++id, close);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->m_status, 0xC7F10004u);
  EXPECT_EQ(Stop(daemon), (ExitInfo{true, 0}));
}

// ---- handles ------------------------------------------------------------------------

TEST_F(DaemonProcessTest, HandlesRiseAboveTwoToThe32AndDieWithTheirRun) {
  std::vector<HANDLE> earlier;
  {
    DaemonProcess daemon;
    StartReady(daemon);
    RawClient client;
    ASSERT_TRUE(client.connect());
    uint64_t last = uint64_t{1} << 32;
    for (uint32_t id = 1; id <= 5; ++id) {
      OpenKeyReqMsg open(kLocalMachine, "", 0, 0);
      auto r = Exchange<OpenKeyRespMsg>(client, id, open);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->m_status, 0u);
      EXPECT_GT(Value(r->m_keyHandle), last);
      last = Value(r->m_keyHandle);
      earlier.push_back(r->m_keyHandle);
    }
    EXPECT_EQ(Stop(daemon), (ExitInfo{true, 0}));
  }
  DaemonProcess daemon;
  StartReady(daemon);
  RawClient client;
  ASSERT_TRUE(client.connect());
  for (uint32_t id = 1; id <= 5; ++id) {
    CreateKeyReqMsg create(kLocalMachine, ("Software\\Run2\\K" + std::to_string(id)).c_str(), 0, 0);
    auto r = Exchange<CreateKeyRespMsg>(client, id, create);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->m_status, 0u);
    EXPECT_GT(Value(r->m_keyHandle), Value(earlier.back()));
  }
  uint32_t id = 10;
  for (HANDLE stale : earlier) {
    CloseKeyReqMsg close(stale);
    auto closed = Exchange<CloseKeyRespMsg>(client, id++, close);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->m_status, 0xC7F10004u);
    QueryInfoKeyReqMsg info(stale);
    auto queried = Exchange<QueryInfoKeyRespMsg>(client, id++, info);
    ASSERT_TRUE(queried);
    EXPECT_EQ(queried->m_status, 0xC7F10004u);
  }
  EXPECT_EQ(Stop(daemon), (ExitInfo{true, 0}));
}

} // namespace
} // namespace cvregtest

int main(int argc, char **argv) {
  // The tmpfs goes over the daemon directory's parent, so the daemon
  // directory is a plain directory in it that a test may remove, also where
  // the machine has one (a tmpfs right on it could not be removed).
  // The component manager's folder is empty: a daemon run from the build
  // tree, whatever the machine has installed.
  cvtest::PrivateMounts::enterFromMain(argc, argv,
                                       {"/var/opt/tolvar/corvane", "/opt/tolvar/corvane/lib64"});
  if (cvtest::PrivateMounts::entered() && mkdir("/var/opt/tolvar/corvane/cvregd", 0755) != 0) {
    std::perror("mkdir /var/opt/tolvar/corvane/cvregd");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
