// One value query over five paths, side by side in one run:
//
//   Echo         a raw protocol client against an echo process that answers
//                each request with a pre-built QueryValue response of the
//                daemon's length: framing and round trip, no engine (the floor)
//   DaemonRaw    the same raw client against cvregd
//   Libcvreg     CVRegQueryValueExA of libcvreg (the caller reads its own reply)
//   InProcess    CVRegQueryValueExA of libcvregeng answering in-process
//   SQLite       the path resolved on every call, one prepared lookup per
//                level and then the value, in an SQLite database (WAL,
//                synchronous=FULL)
//
// each at depth 4 of a generated registry (about 10,000 keys, five values
// each) and below a key with 1,000 subkeys (its last one, since lookups scan
// siblings). The value is a 16-byte string (15 characters and the NUL).
// Then a durable set: through the daemon, in-process, and SQLite's.
//
// Fairness: one client thread; the same value everywhere; caches warm (an
// untimed pass before each benchmark); the servers (cvregd, the echo
// process) pinned to another core than the client: the last two cores of
// the affinity mask the program is started with (taskset -c 4,5 picks 4 and
// 5), nothing pinned when it allows only one. Each benchmark reports p50 and
// p99 of its per-call times as counters; those through cvregd also the
// daemon's CPU time per call (all its threads, from their schedstat), the
// engine's share included.
//
// The program enters a private mount namespace with a tmpfs over the
// daemon's socket folder before any thread starts (run it as root). Own
// flags: --roundtrip_dir=DIR (scratch folder, default $TMPDIR or /tmp),
// --roundtrip_table=FILE (a markdown table of medians over the repetitions).
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channelproto.h"
#include "cvreg.h"
#include "main_setup.h"
#include "msgproto.h"
#include "socket_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kSocketDir[] = "/var/opt/tolvar/corvane/cvregd";
const char kSocket[] = "/var/opt/tolvar/corvane/cvregd/reg-socket";
const char kValueText[] = "registry-value1"; // 15 characters: 16 bytes with the NUL
constexpr int kFan = 10;                     // subkeys per level: 11,110 keys to depth 4
constexpr int kWide = 1000;
const char kDeepPath[] = "Bench\\K9\\K9\\K9\\K9";
const char kWidePath[] = "Bench\\Wide\\S0999";

std::string g_scratch;
std::string g_tableFile;
int g_clientCore = -1, g_serverCore = -1;

[[noreturn]] void Die(const std::string &what) {
  fprintf(stderr, "bench_registry_roundtrip: %s\n", what.c_str());
  exit(1);
}

// ---- setup ------------------------------------------------------------------------

void EnterMountNamespace() {
  std::string why = cvbench::EnterPrivateSocketFolder(kSocketDir);
  if (!why.empty())
    Die(why);
}

void Pin(int core) {
  if (core < 0)
    return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  sched_setaffinity(0, sizeof set, &set);
}

std::string RegistryText() {
  std::string t = "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x10\">\n"
                  "<key name=\"Bench\" lastwritetime=\"0x10\">\n";
  auto values = [&](std::string &out) {
    out += "<kval name=\"v0\" type=\"string\"><value>";
    out += kValueText;
    out += "</value></kval>\n"
           "<kval name=\"v1\" type=\"uint32\"><value>0x1</value></kval>\n"
           "<kval name=\"v2\" type=\"uint64\"><value>0x2</value></kval>\n"
           "<kval name=\"v3\" type=\"binary\"><value>00112233</value></kval>\n"
           "<kval name=\"v4\" type=\"string\"><value>four</value></kval>\n";
  };
  std::function<void(int)> level = [&](int depth) {
    for (int i = 0; i < kFan; ++i) {
      t += "<key name=\"K" + std::to_string(i) + "\" lastwritetime=\"0x10\">\n";
      values(t);
      if (depth < 4)
        level(depth + 1);
      t += "</key>\n";
    }
  };
  level(1);
  t += "<key name=\"Wide\" lastwritetime=\"0x10\">\n";
  for (int i = 0; i < kWide; ++i) {
    char name[16];
    snprintf(name, sizeof name, "S%04d", i);
    t += std::string("<key name=\"") + name + "\" lastwritetime=\"0x10\">\n";
    values(t);
    t += "</key>\n";
  }
  t += "</key>\n</key>\n</key>\n<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0\"></key>\n";
  return t;
}

// ---- the engine library, opened after the environment is set ----------------------------

struct EngineLibrary {
  decltype(&CVRegOpenKeyExA) open = nullptr;
  decltype(&CVRegQueryValueExA) query = nullptr;
  decltype(&CVRegSetValueExA) set = nullptr;
  decltype(&CVRegImportToDb) import = nullptr;
};
EngineLibrary g_engine;

void LoadEngineLibrary() {
  void *library = dlopen(CVREGENG_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!library)
    Die(std::string("dlopen: ") + dlerror());
  g_engine.open = reinterpret_cast<decltype(g_engine.open)>(dlsym(library, "CVRegOpenKeyExA"));
  g_engine.query = reinterpret_cast<decltype(g_engine.query)>(dlsym(library, "CVRegQueryValueExA"));
  g_engine.set = reinterpret_cast<decltype(g_engine.set)>(dlsym(library, "CVRegSetValueExA"));
  g_engine.import = reinterpret_cast<decltype(g_engine.import)>(dlsym(library, "CVRegImportToDb"));
  if (!g_engine.open || !g_engine.query || !g_engine.set || !g_engine.import)
    Die("the engine library lacks a call");
}

// ---- processes --------------------------------------------------------------------

std::vector<pid_t> g_children;

void StopChildren() {
  for (pid_t pid : g_children) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 300 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  g_children.clear();
}

bool ReadExact(int fd, char *buffer, size_t length) {
  while (length > 0) {
    ssize_t n = read(fd, buffer, length);
    if (n <= 0)
      return false;
    buffer += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The echo process: one connection at a time; each request's header and
// payload are read, and a header and a pre-built QueryValue response of the
// daemon's length go back.
[[noreturn]] void EchoServe(int listener) {
  QueryValueRespMsg response(0, KSO_REG_SZ, kValueText, sizeof kValueText);
  char *payload = nullptr;
  int payloadLength = 0;
  response.serialize(&payload, &payloadLength);
  std::vector<char> buffer;
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
      continue;
    for (;;) {
      char header[RegPktHdrLength];
      uint32_t reqId = 0;
      int32_t length = 0;
      if (!ReadExact(fd, header, sizeof header) ||
          !ChannelProto::getReqIdAndPayloadLength(header, RegPktHdrLength, &reqId, &length) ||
          length < 0)
        break;
      buffer.resize(static_cast<size_t>(length));
      if (!ReadExact(fd, buffer.data(), buffer.size()))
        break;
      char reply[RegPktHdrLength];
      ChannelProto::buildReqDataPktHdr(reqId, payloadLength, reply);
      std::string out(reply, sizeof reply);
      out.append(payload, static_cast<size_t>(payloadLength));
      if (!WriteAll(fd, out.data(), out.size()))
        break;
    }
    close(fd);
  }
}

std::string g_echoSocket;
pid_t g_daemonPid = -1;

// CPU time of every thread of the daemon so far, in microseconds: the first
// field of each thread's schedstat (nanoseconds on a CPU).
double DaemonCpuMicros() {
  double total = 0;
  std::error_code error;
  std::string tasks = "/proc/" + std::to_string(g_daemonPid) + "/task";
  for (auto &entry : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(entry.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns)
      total += ns / 1000.0;
  }
  return total;
}

void StartEcho() {
  g_echoSocket = g_scratch + "/echo-socket";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, g_echoSocket.c_str(), sizeof address.sun_path - 1);
  unlink(g_echoSocket.c_str());
  if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0)
    Die("echo socket");
  pid_t pid = fork();
  if (pid == 0) {
    Pin(g_serverCore);
    EchoServe(listener);
  }
  close(listener);
  g_children.push_back(pid);
}

int Connect(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void StartDaemon(const std::string &dbDir) {
  pid_t pid = fork();
  if (pid == 0) {
    Pin(g_serverCore);
    setenv("CORVANE_REG_DB_DIR", dbDir.c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(CVREGD_PROGRAM, CVREGD_PROGRAM, "-b", "2", static_cast<char *>(nullptr));
    _exit(127);
  }
  g_children.push_back(pid);
  g_daemonPid = pid;
  for (int i = 0; i < 600; ++i) {
    int fd = Connect(kSocket);
    if (fd >= 0) {
      close(fd);
      return;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid)
      Die("cvregd ended at its start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Die("cvregd did not answer");
}

// ---- the raw client ------------------------------------------------------------------

class RawClient {
public:
  explicit RawClient(const std::string &path) : m_fd(Connect(path)) {
    if (m_fd < 0)
      Die("connect " + path);
  }
  ~RawClient() { close(m_fd); }

  // Sends a serialised request, reads the reply's payload.
  bool exchange(const char *request, int length, std::vector<char> *reply) {
    char header[RegPktHdrLength];
    ChannelProto::buildReqDataPktHdr(++m_reqId, length, header);
    m_out.assign(header, header + sizeof header);
    m_out.insert(m_out.end(), request, request + length);
    if (!WriteAll(m_fd, m_out.data(), m_out.size()) || !ReadExact(m_fd, header, sizeof header))
      return false;
    uint32_t reqId = 0;
    int32_t replyLength = 0;
    if (!ChannelProto::getReqIdAndPayloadLength(header, RegPktHdrLength, &reqId, &replyLength) ||
        reqId != m_reqId || replyLength < 0)
      return false;
    reply->resize(static_cast<size_t>(replyLength));
    return ReadExact(m_fd, reply->data(), reply->size());
  }

  HANDLE open(const char *path) {
    OpenKeyReqMsg request(HKEY_LOCAL_MACHINE, path, 0, 0);
    char *text = nullptr;
    int length = 0;
    request.serialize(&text, &length);
    std::vector<char> reply;
    bool ok = exchange(text, length, &reply);
    delete[] text;
    std::unique_ptr<OpenKeyRespMsg> r(
        ok ? OpenKeyRespMsg::deserialize(reply.data(), static_cast<int>(reply.size())) : nullptr);
    if (!r || r->m_status != 0)
      Die(std::string("raw open of ") + path);
    return r->m_keyHandle;
  }

  // One query as a caller makes it: the request built and serialised, the
  // reply parsed and its data copied out.
  bool query(HANDLE key, char *data, UINT32 *length) {
    QueryValueReqMsg request(key, "v0");
    char *text = nullptr;
    int textLength = 0;
    request.serialize(&text, &textLength);
    bool ok = exchange(text, textLength, &m_reply);
    delete[] text;
    std::unique_ptr<QueryValueRespMsg> r(
        ok ? QueryValueRespMsg::deserialize(m_reply.data(), static_cast<int>(m_reply.size()))
           : nullptr);
    if (!r || r->m_status != 0 || r->m_valueDataLen > *length)
      return false;
    memcpy(data, r->m_pValueData, r->m_valueDataLen);
    *length = r->m_valueDataLen;
    return true;
  }

private:
  int m_fd;
  uint32_t m_reqId = 0;
  std::vector<char> m_out, m_reply;
};

// ---- SQLite ----------------------------------------------------------------------

class SqliteRegistry {
public:
  explicit SqliteRegistry(const std::string &file) {
    unlink(file.c_str());
    if (sqlite3_open(file.c_str(), &m_db) != SQLITE_OK)
      Die("sqlite3_open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE key(id INTEGER PRIMARY KEY, parent INTEGER, name TEXT COLLATE NOCASE, "
         "lastwrite INTEGER, UNIQUE(parent, name))");
    exec("CREATE TABLE val(key INTEGER, name TEXT COLLATE NOCASE, type INTEGER, data BLOB, "
         "PRIMARY KEY(key, name))");
    m_lookupKey = prepare("SELECT id FROM key WHERE parent = ?1 AND name = ?2");
    m_lookupValue = prepare("SELECT type, data FROM val WHERE key = ?1 AND name = ?2");
    m_setValue =
        prepare("INSERT OR REPLACE INTO val(key, name, type, data) VALUES(?1, ?2, ?3, ?4)");
    m_touch = prepare("UPDATE key SET lastwrite = ?2 WHERE id = ?1");
    load();
  }
  ~SqliteRegistry() {
    for (auto *s : {m_lookupKey, m_lookupValue, m_setValue, m_touch})
      sqlite3_finalize(s);
    sqlite3_close(m_db);
  }

  // The path resolved level by level from the root, then the value read.
  bool query(const char *path, char *data, UINT32 *length) {
    int64_t key = resolve(path);
    if (key < 0)
      return false;
    sqlite3_bind_int64(m_lookupValue, 1, key);
    sqlite3_bind_text(m_lookupValue, 2, "v0", -1, SQLITE_STATIC);
    bool ok = sqlite3_step(m_lookupValue) == SQLITE_ROW;
    if (ok) {
      int size = sqlite3_column_bytes(m_lookupValue, 1);
      ok = static_cast<UINT32>(size) <= *length;
      if (ok) {
        memcpy(data, sqlite3_column_blob(m_lookupValue, 1), static_cast<size_t>(size));
        *length = static_cast<UINT32>(size);
      }
    }
    sqlite3_reset(m_lookupValue);
    return ok;
  }

  // A durable set: the path resolved, the value replaced and the key's
  // last-write time changed, in one transaction.
  bool set(const char *path, const void *data, int length) {
    exec("BEGIN");
    int64_t key = resolve(path);
    bool ok = key >= 0;
    if (ok) {
      sqlite3_bind_int64(m_setValue, 1, key);
      sqlite3_bind_text(m_setValue, 2, "v0", -1, SQLITE_STATIC);
      sqlite3_bind_int(m_setValue, 3, KSO_REG_SZ);
      sqlite3_bind_blob(m_setValue, 4, data, length, SQLITE_STATIC);
      ok = sqlite3_step(m_setValue) == SQLITE_DONE;
      sqlite3_reset(m_setValue);
      sqlite3_bind_int64(m_touch, 1, key);
      sqlite3_bind_int64(m_touch, 2, time(nullptr));
      ok = ok && sqlite3_step(m_touch) == SQLITE_DONE;
      sqlite3_reset(m_touch);
    }
    exec(ok ? "COMMIT" : "ROLLBACK");
    return ok;
  }

private:
  void exec(const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK)
      Die(std::string("sqlite: ") + (error ? error : sql));
  }
  sqlite3_stmt *prepare(const char *sql) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr) != SQLITE_OK)
      Die(std::string("sqlite prepare: ") + sqlite3_errmsg(m_db));
    return s;
  }

  int64_t resolve(const char *path) {
    int64_t key = 1; // HKEY_LOCAL_MACHINE
    const char *at = path;
    while (*at) {
      const char *end = strchr(at, '\\');
      size_t n = end ? static_cast<size_t>(end - at) : strlen(at);
      sqlite3_bind_int64(m_lookupKey, 1, key);
      sqlite3_bind_text(m_lookupKey, 2, at, static_cast<int>(n), SQLITE_STATIC);
      bool found = sqlite3_step(m_lookupKey) == SQLITE_ROW;
      key = found ? sqlite3_column_int64(m_lookupKey, 0) : -1;
      sqlite3_reset(m_lookupKey);
      if (!found)
        return -1;
      at += n;
      if (*at == '\\')
        ++at;
    }
    return key;
  }

  // The same keys and values as the registry text.
  void load() {
    exec("BEGIN");
    sqlite3_stmt *addKey =
        prepare("INSERT INTO key(id, parent, name, lastwrite) VALUES(?1, ?2, ?3, 16)");
    sqlite3_stmt *addValue =
        prepare("INSERT INTO val(key, name, type, data) VALUES(?1, ?2, ?3, ?4)");
    int64_t next = 1;
    auto key = [&](int64_t parent, const std::string &name) {
      int64_t id = next++;
      sqlite3_bind_int64(addKey, 1, id);
      if (parent)
        sqlite3_bind_int64(addKey, 2, parent);
      else
        sqlite3_bind_null(addKey, 2);
      sqlite3_bind_text(addKey, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(addKey);
      sqlite3_reset(addKey);
      return id;
    };
    auto value = [&](int64_t k, const char *name, int type, const void *data, int length) {
      sqlite3_bind_int64(addValue, 1, k);
      sqlite3_bind_text(addValue, 2, name, -1, SQLITE_STATIC);
      sqlite3_bind_int(addValue, 3, type);
      sqlite3_bind_blob(addValue, 4, data, length, SQLITE_TRANSIENT);
      sqlite3_step(addValue);
      sqlite3_reset(addValue);
    };
    auto values = [&](int64_t k) {
      UINT32 one = 1;
      UINT64 two = 2;
      const unsigned char bytes[] = {0x00, 0x11, 0x22, 0x33};
      value(k, "v0", KSO_REG_SZ, kValueText, sizeof kValueText);
      value(k, "v1", KSO_REG_UINT32, &one, sizeof one);
      value(k, "v2", KSO_REG_UINT64, &two, sizeof two);
      value(k, "v3", KSO_REG_BINARY, bytes, sizeof bytes);
      value(k, "v4", KSO_REG_SZ, "four", 5);
    };
    int64_t root = key(0, "HKEY_LOCAL_MACHINE");
    int64_t bench = key(root, "Bench");
    std::function<void(int64_t, int)> level = [&](int64_t parent, int depth) {
      for (int i = 0; i < kFan; ++i) {
        int64_t k = key(parent, "K" + std::to_string(i));
        values(k);
        if (depth < 4)
          level(k, depth + 1);
      }
    };
    level(bench, 1);
    int64_t wide = key(bench, "Wide");
    for (int i = 0; i < kWide; ++i) {
      char name[16];
      snprintf(name, sizeof name, "S%04d", i);
      values(key(wide, name));
    }
    sqlite3_finalize(addKey);
    sqlite3_finalize(addValue);
    exec("COMMIT");
  }

  sqlite3 *m_db = nullptr;
  sqlite3_stmt *m_lookupKey = nullptr, *m_lookupValue = nullptr, *m_setValue = nullptr,
               *m_touch = nullptr;
};

std::unique_ptr<SqliteRegistry> g_sqlite;

// ---- measuring ----------------------------------------------------------------------

struct Row {
  std::vector<double> mean, p50, p99; // microseconds, one per repetition
  std::vector<double> daemonCpu;      // the daemon's CPU time per call, when it served
};
std::map<std::string, Row> g_rows;
std::vector<std::string> g_rowOrder; // first run first; sorted for the table

// Runs call once untimed (warm), then once per iteration with its own
// timing; sets the p50 and p99 counters and records the repetition. With
// daemon set, the daemon's CPU time per call too (the daemon serves nobody
// else meanwhile).
template <class Call>
void Measure(benchmark::State &state, const std::string &row, Call call, bool daemon = false) {
  if (!call()) {
    state.SkipWithError("the first call failed");
    return;
  }
  std::vector<double> times;
  times.reserve(1 << 16);
  double cpuBefore = daemon ? DaemonCpuMicros() : 0;
  for (auto _ : state) {
    auto begin = Clock::now();
    bool ok = call();
    auto end = Clock::now();
    if (!ok) {
      state.SkipWithError("a call failed");
      return;
    }
    times.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
  }
  double cpuPerCall = daemon ? (DaemonCpuMicros() - cpuBefore) / times.size() : 0;
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times[std::min(times.size() - 1, size_t(q * times.size()))]; };
  double sum = 0;
  for (double t : times)
    sum += t;
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  if (daemon)
    state.counters["daemon_cpu_us"] = cpuPerCall;
  if (!g_rows.count(row))
    g_rowOrder.push_back(row);
  Row &r = g_rows[row];
  r.mean.push_back(sum / times.size());
  r.p50.push_back(at(0.50));
  r.p99.push_back(at(0.99));
  if (daemon)
    r.daemonCpu.push_back(cpuPerCall);
}

struct Target {
  const char *label;
  const char *path;
};
const Target kTargets[] = {{"depth 4", kDeepPath}, {"fan-out 1,000", kWidePath}};

std::string RowName(const char *variant, int target) {
  return std::string(variant) + "\t" + kTargets[target].label;
}

void BM_Echo(benchmark::State &state) {
  RawClient client(g_echoSocket);
  char data[64];
  Measure(state, RowName("echo (floor)", 0), [&] {
    UINT32 length = sizeof data;
    return client.query(reinterpret_cast<HANDLE>(uintptr_t{1} << 33), data, &length);
  });
}

void BM_DaemonRaw(benchmark::State &state) {
  int t = static_cast<int>(state.range(0));
  RawClient client(kSocket);
  HANDLE key = client.open(kTargets[t].path);
  char data[64];
  Measure(
      state, RowName("daemon, raw client", t),
      [&] {
        UINT32 length = sizeof data;
        return client.query(key, data, &length);
      },
      true);
}

void BM_Libcvreg(benchmark::State &state) {
  int t = static_cast<int>(state.range(0));
  HANDLE key = nullptr;
  if (CVRegOpenKeyExA(HKEY_LOCAL_MACHINE, kTargets[t].path, 0, 0, &key) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  char data[64];
  Measure(
      state, RowName("daemon through libcvreg", t),
      [&] {
        UINT32 length = sizeof data;
        return CVRegQueryValueExA(key, "v0", nullptr, nullptr, data, &length) == 0;
      },
      true);
  CVRegCloseKey(key);
}

void BM_InProcess(benchmark::State &state) {
  int t = static_cast<int>(state.range(0));
  HANDLE key = nullptr;
  if (g_engine.open(HKEY_LOCAL_MACHINE, kTargets[t].path, 0, 0, &key) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  char data[64];
  Measure(state, RowName("in-process (libcvregeng)", t), [&] {
    UINT32 length = sizeof data;
    return g_engine.query(key, "v0", nullptr, nullptr, data, &length) == 0;
  });
}

void BM_SQLite(benchmark::State &state) {
  int t = static_cast<int>(state.range(0));
  char data[64];
  Measure(state, RowName("SQLite, path resolved per call", t), [&] {
    UINT32 length = sizeof data;
    return g_sqlite->query(kTargets[t].path, data, &length);
  });
}

// Durable sets of the same 16-byte string.
void BM_SetDaemon(benchmark::State &state) {
  HANDLE key = nullptr;
  if (CVRegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeepPath, 0, 0, &key) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  char text[] = "registry-value2";
  Measure(
      state, RowName("set through the daemon (libcvreg)", 0),
      [&] { return CVRegSetValueExA(key, "v0", 0, KSO_REG_SZ, text, sizeof text) == 0; }, true);
  CVRegCloseKey(key);
}

void BM_SetInProcess(benchmark::State &state) {
  HANDLE key = nullptr;
  if (g_engine.open(HKEY_LOCAL_MACHINE, kDeepPath, 0, 0, &key) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  char text[] = "registry-value2";
  Measure(state, RowName("set in-process (libcvregeng)", 0),
          [&] { return g_engine.set(key, "v0", 0, KSO_REG_SZ, text, sizeof text) == 0; });
}

void BM_SetSQLite(benchmark::State &state) {
  char text[] = "registry-value2";
  Measure(state, RowName("set in SQLite (synchronous=FULL)", 0),
          [&] { return g_sqlite->set(kDeepPath, text, sizeof text); });
}

BENCHMARK(BM_Echo)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DaemonRaw)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Libcvreg)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SQLite)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SetDaemon)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SetInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SetSQLite)->Unit(benchmark::kMicrosecond)->UseRealTime();

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double P50(const std::string &variant, int target) {
  auto it = g_rows.find(RowName(variant.c_str(), target));
  return it == g_rows.end() ? 0 : Median(it->second.p50);
}

void WriteTable() {
  if (g_tableFile.empty())
    return;
  std::ofstream out(g_tableFile);
  if (g_clientCore >= 0)
    out << "Client on core " << g_clientCore << ", cvregd and the echo process on core "
        << g_serverCore << ".\n\n";
  out << "| variant | depth or fan-out | median | p50 | p99 | daemon CPU per call |\n"
         "|---|---|---|---|---|---|\n";
  char line[320];
  // The rows in the order the benchmarks are declared, whatever order the
  // interleaved repetitions ran in.
  static const char *const kVariants[] = {
      "echo (floor)",
      "daemon, raw client",
      "daemon through libcvreg",
      "in-process (libcvregeng)",
      "SQLite, path resolved per call",
      "set through the daemon (libcvreg)",
      "set in-process (libcvregeng)",
      "set in SQLite (synchronous=FULL)",
  };
  auto rank = [](const std::string &name) {
    const std::string variant = name.substr(0, name.find('\t'));
    for (size_t i = 0; i < sizeof kVariants / sizeof kVariants[0]; ++i)
      if (variant == kVariants[i])
        return i;
    return sizeof kVariants / sizeof kVariants[0];
  };
  std::stable_sort(g_rowOrder.begin(), g_rowOrder.end(),
                   [&](const std::string &a, const std::string &b) {
                     return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
                   });
  for (auto &name : g_rowOrder) {
    const Row &row = g_rows[name];
    std::string variant = name.substr(0, name.find('\t'));
    std::string target = name.substr(name.find('\t') + 1);
    if (variant.rfind("set", 0) == 0)
      target = "depth 4";
    char cpu[32] = "";
    if (!row.daemonCpu.empty())
      snprintf(cpu, sizeof cpu, "%.1f µs", Median(row.daemonCpu));
    snprintf(line, sizeof line, "| %s | %s | %.1f µs | %.1f µs | %.1f µs | %s |\n", variant.c_str(),
             target.c_str(), Median(row.mean), Median(row.p50), Median(row.p99), cpu);
    out << line;
  }
  // Side by side, p50 against p50 of the same run: the query through
  // libcvreg and cvregd against the echo floor (the same framing and round
  // trip with no engine and no library), and the engine in-process against
  // SQLite resolving the path on every call.
  out << "\n| shape | libcvreg + cvregd | echo floor | ratio | in-process | SQLite | ratio |\n"
         "|---|---|---|---|---|---|---|\n";
  const double echo = P50("echo (floor)", 0);
  for (int t = 0; t < 2; ++t) {
    double daemon = P50("daemon through libcvreg", t);
    double inProcess = P50("in-process (libcvregeng)", t);
    double sqlite = P50("SQLite, path resolved per call", t);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    snprintf(line, sizeof line, "| %s | %.1f µs | %.1f µs | %.2f× | %.1f µs | %.1f µs | %.2f× |\n",
             kTargets[t].label, daemon, echo, ratio(daemon, echo), inProcess, sqlite,
             ratio(inProcess, sqlite));
    out << line;
  }
}

} // namespace

int main(int argc, char **argv) {
  std::vector<char *> rest;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--roundtrip_dir=", 0) == 0)
      g_scratch = arg.substr(16);
    else if (arg.rfind("--roundtrip_table=", 0) == 0)
      g_tableFile = arg.substr(18);
    else
      rest.push_back(argv[i]);
  }
  if (cvbench::InitializeOrList(rest))
    return 0;

  // Before any thread starts: the namespace belongs to the thread that enters.
  EnterMountNamespace();
  // The cores this program was given (taskset, a cgroup): the last two.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &allowed))
        cores.push_back(c);
    if (cores.size() >= 2) {
      g_clientCore = cores[cores.size() - 1];
      g_serverCore = cores[cores.size() - 2];
    }
  }
  g_scratch = cvbench::MakeScratchFolder(g_scratch, "registry-roundtrip");
  if (g_scratch.empty())
    Die("mkdtemp");
  std::string daemonDb = g_scratch + "/daemon", inProcessDb = g_scratch + "/inprocess";
  std::filesystem::create_directories(daemonDb);
  std::filesystem::create_directories(inProcessDb);
  std::string file = g_scratch + "/registry.xml";
  std::ofstream(file) << RegistryText();

  StartEcho();
  // libcvreg, linked, read its environment before main; the engine library
  // reads it when it is opened: no connection attempts, its own folder.
  setenv("CORVANE_MAX_REGIPC_SETUP_TIME", "0", 1);
  LoadEngineLibrary();
  for (const std::string &dir : {daemonDb, inProcessDb}) {
    setenv("CORVANE_REG_DB_DIR", dir.c_str(), 1);
    if (g_engine.import(&file[0]) != 0)
      Die("import into " + dir);
  }
  StartDaemon(daemonDb);
  g_sqlite = std::make_unique<SqliteRegistry>(g_scratch + "/sqlite.db");
  Pin(g_clientCore);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  WriteTable();
  g_sqlite.reset();
  StopChildren();
  std::error_code ignored;
  std::filesystem::remove_all(g_scratch, ignored);
  return 0;
}
