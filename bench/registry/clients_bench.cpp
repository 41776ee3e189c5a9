// Many client processes against one cvregd: per-call latency (p50, p99,
// max) and throughput at 64, 256, 1,024 and 2,048 clients.
//
// Each client is a process of its own with its own libcvreg connection. All
// clients are released at once; each makes --clients_requests calls (default
// 104) in a row on keys of its own below "HKLM\Load": first it creates its
// key, then it repeats create subkey, set value, query value, enumerate
// values, delete value, close subkey, delete subkey. Every call is timed on
// its own; a call's time includes waiting for a worker of the daemon, so a
// daemon that serves some connections before others shows in p99 and max.
// Throughput is all calls over the time from the release to the last answer.
//
// cvregd runs with its default options on a registry of its own in a
// scratch folder; the program enters a private mount namespace with a tmpfs
// over the daemon's socket folder before anything starts (run it as root).
// Nothing is pinned: start the program under taskset to choose the cores
// (the daemon and the clients inherit them; the figures of the README are
// taken with "taskset -c 0,1").
//
// Own flags: --clients_daemon=PATH (the daemon to measure, default the one
// built here; another build's cvregd gives before-and-after figures),
// --clients_requests=N, --clients_dir=DIR (scratch folder, default $TMPDIR
// or /tmp), --clients_table=FILE (a markdown table of the results).
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cvreg.h"
#include "main_setup.h"
#include "socket_folder.h"

namespace {

const char kSocketDir[] = "/var/opt/tolvar/corvane/cvregd";
const char kSocket[] = "/var/opt/tolvar/corvane/cvregd/reg-socket";
const int kClientCounts[] = {64, 256, 1024, 2048};

std::string g_daemon = CVREGD_PROGRAM;
std::string g_scratch;
std::string g_tableFile;
int g_requests = 104;
pid_t g_daemonPid = -1;
int g_run = 0; // distinct key names for each run on the one registry

[[noreturn]] void Die(const std::string &what) {
  fprintf(stderr, "bench_registry_clients: %s\n", what.c_str());
  exit(1);
}

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void EnterMountNamespace() {
  std::string why = cvbench::EnterPrivateSocketFolder(kSocketDir);
  if (!why.empty())
    Die(why);
}

// The registry: an empty "Load" key for the clients.
void MakeRegistry(const std::string &dbDir) {
  std::string file = g_scratch + "/registry.xml";
  std::ofstream(file) << "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x10\">\n"
                         "<key name=\"Load\" lastwritetime=\"0x10\"></key>\n</key>\n"
                         "<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0\"></key>\n";
  void *library = dlopen(CVREGENG_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!library)
    Die(std::string("dlopen: ") + dlerror());
  auto import = reinterpret_cast<decltype(&CVRegImportToDb)>(dlsym(library, "CVRegImportToDb"));
  if (!import)
    Die("the engine library lacks CVRegImportToDb");
  setenv("CORVANE_REG_DB_DIR", dbDir.c_str(), 1);
  if (import(&file[0]) != 0)
    Die("import into " + dbDir);
}

bool DaemonAnswers() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, kSocket, sizeof address.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

void StartDaemon(const std::string &dbDir) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("CORVANE_REG_DB_DIR", dbDir.c_str(), 1);
    int log = open((g_scratch + "/cvregd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, 1);
    dup2(log, 2);
    execl(g_daemon.c_str(), g_daemon.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  g_daemonPid = pid;
  for (int i = 0; i < 1200; ++i) {
    if (DaemonAnswers())
      return;
    if (waitpid(pid, nullptr, WNOHANG) == pid)
      Die("cvregd ended at its start (see " + g_scratch + "/cvregd.log)");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Die("cvregd did not answer");
}

void StopDaemon() {
  if (g_daemonPid < 0)
    return;
  kill(g_daemonPid, SIGTERM);
  for (int i = 0; i < 1200 && waitpid(g_daemonPid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(g_daemonPid, SIGKILL);
  waitpid(g_daemonPid, nullptr, 0);
  g_daemonPid = -1;
}

// ---- a client process --------------------------------------------------------------

// What the clients share with the parent: per call its time in
// microseconds (0: not made), and per client its failed calls and the end
// of its last call.
struct Shared {
  uint32_t *micros; // clients x requests
  uint32_t *failures;
  uint64_t *lastEndNs;
};

// Runs one client's calls; the process exits afterwards.
void RunClient(int n, const Shared &shared) {
  uint32_t *micros = shared.micros + static_cast<size_t>(n) * g_requests;
  uint32_t failures = 0;
  char own[64];
  snprintf(own, sizeof own, "Load\\R%dC%d", g_run, n);
  HANDLE ownKey = nullptr, sub = nullptr;
  int cycle = 0;
  uint64_t end = 0;
  for (int i = 0; i < g_requests; ++i) {
    char name[32];
    snprintf(name, sizeof name, "K%d", cycle);
    char text[] = "a value of forty bytes, string and NUL.";
    char data[128];
    UINT32 type = 0, length = sizeof data;
    int nameLength = sizeof data;
    uint64_t start = NowNs();
    KSSTATUS rc = 0;
    if (i == 0) {
      rc = CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, own, 0, nullptr, 0, 0, nullptr, &ownKey, nullptr);
    } else {
      switch ((i - 1) % 7) {
      case 0:
        rc = CVRegCreateKeyExA(ownKey, name, 0, nullptr, 0, 0, nullptr, &sub, nullptr);
        break;
      case 1:
        rc = CVRegSetValueExA(sub, "v", 0, KSO_REG_SZ, text, sizeof text);
        break;
      case 2:
        rc = CVRegQueryValueExA(sub, "v", nullptr, &type, data, &length);
        break;
      case 3:
        rc = CVRegEnumValueA(sub, 0, data, &nameLength, nullptr, &type, nullptr, nullptr);
        break;
      case 4:
        rc = CVRegDeleteValueA(sub, "v");
        break;
      case 5:
        rc = CVRegCloseKey(sub);
        sub = nullptr;
        break;
      default:
        rc = CVRegDeleteKeyA(ownKey, name);
        ++cycle;
        break;
      }
    }
    end = NowNs();
    micros[i] = static_cast<uint32_t>(std::max<uint64_t>(1, (end - start) / 1000));
    if (rc >> 30 == 3)
      ++failures;
  }
  if (sub)
    CVRegCloseKey(sub);
  if (ownKey)
    CVRegCloseKey(ownKey);
  shared.failures[n] = failures;
  shared.lastEndNs[n] = end;
}

// ---- measuring ----------------------------------------------------------------------

struct Result {
  double p50Ms, p99Ms, maxMs, callsPerSecond;
  uint64_t calls, failures;
};
std::map<int, Result> g_results;

void BM_Clients(benchmark::State &state) {
  const int clients = static_cast<int>(state.range(0));
  const size_t calls = static_cast<size_t>(clients) * g_requests;
  // Per call its time, per client its failures, then (8-byte aligned) per
  // client the end of its last call.
  const size_t failuresAt = calls * sizeof(uint32_t);
  const size_t lastEndAt = (failuresAt + clients * sizeof(uint32_t) + 7) / 8 * 8;
  const size_t bytes = lastEndAt + clients * sizeof(uint64_t);
  void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    state.SkipWithError("mmap failed");
    return;
  }
  Shared shared{};
  shared.micros = static_cast<uint32_t *>(memory);
  shared.failures = reinterpret_cast<uint32_t *>(static_cast<char *>(memory) + failuresAt);
  shared.lastEndNs = reinterpret_cast<uint64_t *>(static_cast<char *>(memory) + lastEndAt);

  for (auto _ : state) {
    ++g_run;
    // The clients wait at the gate (a pipe that stays empty) until the
    // parent closes its end: all are released at once.
    int gate[2];
    if (pipe(gate) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    std::vector<pid_t> pids;
    for (int n = 0; n < clients; ++n) {
      pid_t pid = fork();
      if (pid == 0) {
        close(gate[1]);
        char byte;
        while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        RunClient(n, shared);
        _exit(0);
      }
      if (pid < 0) {
        state.SkipWithError("fork failed");
        break;
      }
      pids.push_back(pid);
    }
    close(gate[0]);
    const uint64_t release = NowNs();
    close(gate[1]);
    bool allExited = true;
    for (pid_t pid : pids) {
      int status = 0;
      waitpid(pid, &status, 0);
      allExited = allExited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!allExited || static_cast<int>(pids.size()) != clients) {
      state.SkipWithError("a client did not finish");
      break;
    }
    uint64_t lastEnd = release;
    uint64_t failures = 0;
    for (int n = 0; n < clients; ++n) {
      lastEnd = std::max(lastEnd, shared.lastEndNs[n]);
      failures += shared.failures[n];
    }
    std::vector<uint32_t> times(shared.micros, shared.micros + calls);
    std::sort(times.begin(), times.end());
    auto at = [&](double q) {
      return times[std::min(times.size() - 1, static_cast<size_t>(q * times.size()))] / 1000.0;
    };
    const double seconds = (lastEnd - release) / 1e9;
    state.SetIterationTime(seconds);
    Result r{at(0.50), at(0.99), times.back() / 1000.0, calls / seconds, calls, failures};
    g_results[clients] = r;
    state.counters["p50_ms"] = r.p50Ms;
    state.counters["p99_ms"] = r.p99Ms;
    state.counters["max_ms"] = r.maxMs;
    state.counters["calls_per_s"] = r.callsPerSecond;
    state.counters["failed_calls"] = static_cast<double>(failures);
  }
  munmap(memory, bytes);
}

void WriteTable() {
  if (g_tableFile.empty())
    return;
  std::ofstream out(g_tableFile);
  out << "| clients | calls | p50 | p99 | max | calls/s | failed |\n"
         "|---|---|---|---|---|---|---|\n";
  char line[256];
  for (auto &[clients, r] : g_results) {
    snprintf(line, sizeof line, "| %d | %llu | %.1f ms | %.1f ms | %.1f ms | %.0f | %llu |\n",
             clients, static_cast<unsigned long long>(r.calls), r.p50Ms, r.p99Ms, r.maxMs,
             r.callsPerSecond, static_cast<unsigned long long>(r.failures));
    out << line;
  }
}

} // namespace

int main(int argc, char **argv) {
  std::vector<char *> rest;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--clients_daemon=", 0) == 0)
      g_daemon = arg.substr(17);
    else if (arg.rfind("--clients_requests=", 0) == 0)
      g_requests = std::max(1, atoi(arg.c_str() + 19));
    else if (arg.rfind("--clients_dir=", 0) == 0)
      g_scratch = arg.substr(14);
    else if (arg.rfind("--clients_table=", 0) == 0)
      g_tableFile = arg.substr(16);
    else
      rest.push_back(argv[i]);
  }
  for (int clients : kClientCounts)
    benchmark::RegisterBenchmark("BM_Clients", BM_Clients)
        ->Arg(clients)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  if (cvbench::InitializeOrList(rest))
    return 0;

  // Before any thread starts: the namespace belongs to the thread that enters.
  EnterMountNamespace();
  // The clients' connections are the daemon's descriptors, not ours; but the
  // daemon inherits our hard limit, so that is what it can raise to.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max < 4096)
    fprintf(stderr, "bench_registry_clients: the descriptor limit %llu is below 2,048 clients\n",
            static_cast<unsigned long long>(limit.rlim_max));
  g_scratch = cvbench::MakeScratchFolder(g_scratch, "registry-clients");
  if (g_scratch.empty())
    Die("mkdtemp");
  std::string dbDir = g_scratch + "/db";
  std::filesystem::create_directories(dbDir);
  MakeRegistry(dbDir);
  StartDaemon(dbDir);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  WriteTable();
  StopDaemon();
  std::error_code ignored;
  std::filesystem::remove_all(g_scratch, ignored);
  return 0;
}
