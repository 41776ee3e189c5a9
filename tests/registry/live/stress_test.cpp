// The live registry under many concurrent writers: the shipped cvregd on a
// registry imported from scripts/sample-registry.xml, with its default
// options, and many client processes, each with its own libcvreg connection.
//
// Each client n works below its own key "HKLM\Load\P<n>": it creates
// subkeys (one or two levels at a time), sets string, uint32, uint64,
// multi-string and binary values (names of one small set, so sets replace
// values, now and then under another letter case), reads them back,
// enumerates subkeys and values, asks for key information, deletes values
// and leaf keys, tries to delete a key that has subkeys, and at the end
// deletes most of its subkeys. It also works on the shared keys
// "HKLM\Load\Shared\S<k>", which every client creates: its own value and
// its own subkey there, both named "P<n>". A client keeps a model of
// everything it was told succeeded (the document order included, since
// every new key and value becomes the first child of its key) and checks
// every read against it.
//
// After the clients end, the daemon is stopped with SIGTERM; "cvregtool
// check" (the database check with index keys, then the registry's layout)
// must find nothing, and the export must equal
// the clients' models: their subtrees exactly, their entries in the shared
// keys, and everything outside "HKLM\Load" as imported. Then the daemon is
// started again and killed with SIGKILL, and the same must hold once the
// next open has recovered the database.
//
// The kill test also kills the daemon while the clients run and starts it
// again. A client whose call fails then waits for the daemon, finds out by
// reading whether the change it asked for was made (it must be whole or
// absent), and goes on. A failed call is excused only when it overlapped a
// kill; a read that succeeds must always match the model, so no
// acknowledged change may be lost across a kill.
//
// Flags (after the gtest ones): --writers=N clients (default 48; 12 under
// ThreadSanitizer), --requests=N registry calls per client (default 300; 60
// under ThreadSanitizer, 100 under AddressSanitizer), --rounds=N fresh
// registries in turn (default 1), --seed=S|random (default 20261215; the
// seed is printed), --kills=N daemon kills while the clients run, each
// round of the kill test (default 1).
//
// Every call of every client must be answered within 10 s, unless it
// overlapped a kill: a slower one fails the test with the client, the
// call's number and its operation (a watchdog names one that never returns).
// The long mode of many clients, --writers=1024 --requests=104, checks that
// the daemon serves them in order of arrival.
#include "cvreg.h"
#include "daemon_fixture.h"
#include "private_mounts.h"
#include "sanitizers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace cvregtest {
namespace {

using namespace std::chrono_literals;

struct Flags {
#if defined(CV_TEST_TSAN)
  // Every call runs many times slower in the daemon built for it.
  int writers = 12;
  int requests = 60;
#elif defined(CV_TEST_ASAN)
  // Still more clients than the daemon's workers and the engine's handles;
  // each call costs several times as much.
  int writers = 48;
  int requests = 100;
#else
  int writers = 48;
  int requests = 300;
#endif
  int rounds = 1;
  int kills = 1;
  uint64_t seed = 20261215;
};
Flags g_flags;

constexpr int kSharedKeys = 4;
constexpr int kValueNames = 5;
constexpr int kMaxDepth = 3; // levels of subkeys below a client's key
// The longest any one call may wait for its answer, a daemon kill aside.
constexpr uint64_t kCallBoundNs = 10ull * 1000000000u;

uint64_t Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

UINT32 Code(KSSTATUS status) {
  return status & 0xFFFF;
}

std::string Hex(KSSTATUS status) {
  char text[16];
  snprintf(text, sizeof text, "%#x", status);
  return text;
}

bool StartsWith(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string Lower(std::string text) {
  for (char &c : text)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// ---- values -------------------------------------------------------------------------

const char *const kTypeWords[] = {"binary", "uint32", "string", "mstring", "uint64"};

struct Value {
  std::string name; // as last set (names match without regard to case)
  UINT32 type = KSO_REG_SZ;
  std::string data; // the bytes a caller passes and reads back

  // The texts of the value's "value" elements in document order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    char text[32];
    switch (type) {
    case KSO_REG_BINARY: {
      static const char digits[] = "0123456789abcdef";
      std::string hex;
      for (unsigned char c : data) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
      }
      out.push_back(hex);
      break;
    }
    case KSO_REG_UINT32: {
      UINT32 number;
      memcpy(&number, data.data(), sizeof number);
      snprintf(text, sizeof text, "%#x", number);
      out.push_back(text);
      break;
    }
    case KSO_REG_UINT64: {
      UINT64 number;
      memcpy(&number, data.data(), sizeof number);
      snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(number));
      out.push_back(text);
      break;
    }
    case KSO_REG_SZ:
      out.push_back(data.substr(0, data.size() - 1));
      break;
    case KSO_REG_MULTI_SZ: {
      // Stored last string first.
      size_t at = 0;
      while (at < data.size() && data[at] != '\0') {
        size_t end = data.find('\0', at);
        out.insert(out.begin(), data.substr(at, end - at));
        at = end + 1;
      }
      break;
    }
    }
    return out;
  }
};

std::string ValueLine(const std::string &path, const std::string &name, const std::string &type,
                      const std::vector<std::string> &texts) {
  std::string line = "val " + path + " " + name + " " + type;
  for (auto &text : texts)
    line += " " + text;
  return line;
}

// ---- a client's model ---------------------------------------------------------------

// One key: its children (subkeys and values) in document order, newest first.
struct Key {
  std::string name;
  int seq = 0;
  struct Child {
    std::unique_ptr<Key> key; // or else a value
    Value value;
  };
  std::vector<Child> children;

  std::vector<const Key *> subkeys() const {
    std::vector<const Key *> out;
    for (auto &child : children)
      if (child.key)
        out.push_back(child.key.get());
    return out;
  }
  std::vector<const Value *> values() const {
    std::vector<const Value *> out;
    for (auto &child : children)
      if (!child.key)
        out.push_back(&child.value);
    return out;
  }
  bool hasSubkeys() const { return !subkeys().empty(); }
  Key *subkey(const std::string &childName) {
    for (auto &child : children)
      if (child.key && Lower(child.key->name) == Lower(childName))
        return child.key.get();
    return nullptr;
  }
  const Value *value(const std::string &valueName) const {
    for (auto &child : children)
      if (!child.key && Lower(child.value.name) == Lower(valueName))
        return &child.value;
    return nullptr;
  }
  void setValue(const Value &v) {
    removeValue(v.name);
    Child child;
    child.value = v;
    children.insert(children.begin(), std::move(child));
  }
  void removeValue(const std::string &valueName) {
    for (auto it = children.begin(); it != children.end(); ++it)
      if (!it->key && Lower(it->value.name) == Lower(valueName)) {
        children.erase(it);
        return;
      }
  }
  Key *addSubkey(const std::string &childName, int childSeq) {
    Child child;
    child.key = std::make_unique<Key>();
    child.key->name = childName;
    child.key->seq = childSeq;
    Key *added = child.key.get();
    children.insert(children.begin(), std::move(child));
    return added;
  }
  void removeSubkey(const std::string &childName) {
    for (auto it = children.begin(); it != children.end(); ++it)
      if (it->key && Lower(it->key->name) == Lower(childName)) {
        children.erase(it);
        return;
      }
  }

  // Lines "key PATH" and "val PATH NAME TYPE TEXT..." in document order,
  // depth first: the form the export is compared in.
  void dump(const std::string &path, std::vector<std::string> *lines) const {
    lines->push_back("key " + path);
    for (auto &child : children) {
      if (child.key)
        child.key->dump(path + "\\" + child.key->name, lines);
      else
        lines->push_back(
            ValueLine(path, child.value.name, kTypeWords[child.value.type], child.value.texts()));
    }
  }
};

std::string ClientKeyPath(int n) {
  return "Load\\P" + std::to_string(n);
}
std::string SharedKeyPath(int k) {
  return "Load\\Shared\\S" + std::to_string(k);
}

// The count of calls every client has made, in a file that the test and
// its clients map, so that kills fall inside the clients' work.
std::atomic<uint64_t> *MapProgress(const std::string &path, bool create) {
  int fd = open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0600);
  if (fd < 0)
    return nullptr;
  void *map = MAP_FAILED;
  if (!create || ftruncate(fd, sizeof(std::atomic<uint64_t>)) == 0)
    map = mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED)
    return nullptr;
  static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");
  return static_cast<std::atomic<uint64_t> *>(map);
}

void UnmapProgress(std::atomic<uint64_t> *progress) {
  munmap(progress, sizeof(std::atomic<uint64_t>));
}

// ---- the client process -------------------------------------------------------------

// A client writes to its report file: "mismatch TEXT" for a read that
// disagrees with its model (always a failure), "excusable START END TEXT"
// for a call that failed or answered unexpectedly (a failure unless its
// time span, CLOCK_MONOTONIC nanoseconds, overlaps a daemon kill), the
// model's lines, then "done CALLS".
class Client {
public:
  Client(int n, int requests, uint64_t seed, FILE *report, std::atomic<uint64_t> *progress)
      : m_n(n), m_requests(requests), m_random(seed * 1000003u + static_cast<uint64_t>(n)),
        m_report(report), m_progress(progress) {
    m_root.name = "P" + std::to_string(n);
  }

  void run() {
    std::thread watchdog([this] { watch(); });
    openOwnKeys();
    while (m_calls < m_requests) {
      step();
    }
    finish();
    for (auto &[path, handle] : m_handles)
      closeKey(handle);
    m_handles.clear();
    std::vector<std::string> lines;
    m_root.dump("HKEY_LOCAL_MACHINE\\" + ClientKeyPath(m_n), &lines);
    for (int k = 0; k < kSharedKeys; ++k) {
      std::string path = "HKEY_LOCAL_MACHINE\\" + SharedKeyPath(k);
      if (m_shared[k].subkey)
        lines.push_back("key " + path + "\\" + m_root.name);
      if (m_shared[k].value)
        lines.push_back(ValueLine(path, m_shared[k].value->name,
                                  kTypeWords[m_shared[k].value->type], m_shared[k].value->texts()));
    }
    for (auto &line : lines)
      fprintf(m_report, "model %s\n", line.c_str());
    m_watchStop.store(true);
    watchdog.join();
    fprintf(m_report, "longest %" PRIu64 " P%d: call %d (%s)\n", m_longest, m_n, m_longestCall,
            m_longestOp);
    fprintf(m_report, "done %d\n", m_calls);
    fflush(m_report);
  }

private:
  struct Span {
    uint64_t start, end;
  };

  // ---- calls and their outcomes ----

  // One registry call, timed: one that waits longer than kCallBound is
  // reported as "slow START END P<n>: ..." (a failure unless it overlaps a
  // kill), and the watchdog reports one that has not returned by then.
  template <class F> KSSTATUS call(Span *span, const char *op, F f) {
    span->start = Now();
    m_watchOp.store(op);
    m_watchCall.store(m_calls + 1);
    m_watchStart.store(span->start);
    KSSTATUS rc = f();
    m_watchStart.store(0);
    span->end = Now();
    ++m_calls;
    m_progress->fetch_add(1);
    if (span->end - span->start > m_longest) {
      m_longest = span->end - span->start;
      m_longestCall = m_calls;
      m_longestOp = op;
    }
    if (span->end - span->start > kCallBoundNs && m_watchReported.load() != m_calls)
      slow(span->start, span->end, op, m_calls, "took");
    return rc;
  }

  void closeKey(HANDLE h) {
    Span span;
    (void)call(&span, "CloseKey", [&] { return CVRegCloseKey(h); });
  }

  void slow(uint64_t start, uint64_t end, const char *op, int number, const char *how) {
    fprintf(m_report,
            "slow %" PRIu64 " %" PRIu64 " P%d: call %d (%s) %s %.1f s, over the %d s bound\n",
            start, end, m_n, number, op, how, static_cast<double>(end - start) / 1e9,
            static_cast<int>(kCallBoundNs / 1000000000u));
    fflush(m_report);
  }

  // Reports, once, a call that is still waiting past the bound, so that a
  // call that never returns is named too.
  void watch() {
    while (!m_watchStop.load()) {
      std::this_thread::sleep_for(200ms);
      uint64_t start = m_watchStart.load();
      uint64_t now = Now();
      if (start != 0 && now - start > kCallBoundNs) {
        const char *op = m_watchOp.load();
        int number = m_watchCall.load();
        // Still the same call, and not reported yet.
        if (m_watchStart.load() == start && m_watchReported.load() != number) {
          m_watchReported.store(number);
          slow(start, now, op, number, "still waiting after");
        }
      }
    }
  }

  void mismatch(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(m_report, "mismatch P%d: %s\n", m_n, text);
    fflush(m_report);
  }

  // A call that failed or answered otherwise than the model says: excused
  // only by a kill during it. The daemon may be gone: wait for it.
  void excusable(const Span &span, const std::string &what, KSSTATUS rc) {
    fprintf(m_report, "excusable %" PRIu64 " %" PRIu64 " P%d: %s -> %s\n", span.start, span.end,
            m_n, what.c_str(), Hex(rc).c_str());
    fflush(m_report);
    recover();
  }

  // Forgets every handle (a new daemon knows none of them) and waits until
  // the daemon answers again.
  void recover() {
    for (auto &[path, handle] : m_handles)
      closeKey(handle);
    m_handles.clear();
    auto deadline = std::chrono::steady_clock::now() + 10min;
    for (;;) {
      HANDLE h = nullptr;
      if (CVRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Load", 0, 0, &h) == 0) {
        closeKey(h);
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        mismatch("the daemon did not answer again");
        fflush(m_report);
        _exit(3);
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string full(const std::string &rel) const {
    return rel.empty() ? ClientKeyPath(m_n) : ClientKeyPath(m_n) + "\\" + rel;
  }

  // A handle on a key of the model (rel below the client's key, or a
  // shared key's path when shared).
  HANDLE handle(const std::string &path) {
    auto it = m_handles.find(Lower(path));
    if (it != m_handles.end())
      return it->second;
    for (;;) {
      HANDLE h = nullptr;
      Span span;
      KSSTATUS rc = call(&span, "OpenKeyExA", [&] {
        return CVRegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0, &h);
      });
      if (rc == 0) {
        m_handles[Lower(path)] = h;
        return h;
      }
      if (Code(rc) == KSSTATUS_OBJECT_NOT_FOUND) {
        mismatch("key %s is missing", path.c_str());
        return nullptr;
      }
      excusable(span, "open " + path, rc);
    }
  }

  void forget(const std::string &path) {
    // The key and every key below it.
    std::string prefix = Lower(path);
    for (auto it = m_handles.begin(); it != m_handles.end();) {
      if (it->first == prefix || it->first.compare(0, prefix.size() + 1, prefix + "\\") == 0) {
        closeKey(it->second);
        it = m_handles.erase(it);
      } else {
        ++it;
      }
    }
  }

  // ---- reads that settle what an unanswered change did ----

  // Whether a key exists, asked until the daemon answers.
  bool exists(const std::string &path) {
    for (;;) {
      HANDLE h = nullptr;
      Span span;
      KSSTATUS rc = call(&span, "OpenKeyExA", [&] {
        return CVRegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0, &h);
      });
      if (rc == 0) {
        closeKey(h);
        return true;
      }
      if (Code(rc) == KSSTATUS_OBJECT_NOT_FOUND)
        return false;
      excusable(span, "open " + path, rc);
    }
  }

  // A value as the daemon has it (nothing when absent), asked until the
  // daemon answers. false when the key itself is missing.
  bool readValue(const std::string &keyPath, const std::string &name, std::optional<Value> *out) {
    for (;;) {
      HANDLE h = handle(keyPath);
      if (!h)
        return false;
      char data[4096];
      UINT32 type = 0, length = sizeof data;
      Span span;
      KSSTATUS rc = call(&span, "QueryValueExA", [&] {
        return CVRegQueryValueExA(h, name.c_str(), nullptr, &type, data, &length);
      });
      if (rc == 0) {
        Value v;
        v.name = name;
        v.type = type;
        v.data.assign(data, std::min<size_t>(length, sizeof data));
        *out = v;
        return true;
      }
      if (Code(rc) == KSSTATUS_OBJECT_NOT_FOUND) {
        out->reset();
        return true;
      }
      excusable(span, "query " + keyPath + " " + name, rc);
    }
  }

  // ---- the steps ----

  void openOwnKeys() {
    for (;;) {
      HANDLE h = nullptr;
      UINT32 disposition = 0;
      Span span;
      std::string path = ClientKeyPath(m_n);
      KSSTATUS rc = call(&span, "CreateKeyExA", [&] {
        return CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &h,
                                 &disposition);
      });
      if (rc == 0) {
        m_handles[Lower(path)] = h;
        break;
      }
      excusable(span, "create " + path, rc);
    }
    for (int k = 0; k < kSharedKeys; ++k) {
      for (;;) {
        HANDLE h = nullptr;
        Span span;
        std::string path = SharedKeyPath(k);
        KSSTATUS rc = call(&span, "CreateKeyExA", [&] {
          return CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &h,
                                   nullptr);
        });
        if (rc == 0) {
          m_handles[Lower(path)] = h;
          break;
        }
        excusable(span, "create " + path, rc);
      }
    }
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }

  // Every key of the model with its path below the client's key.
  void keys(Key *key, const std::string &rel, int depth,
            std::vector<std::tuple<Key *, std::string, int>> *out) {
    out->emplace_back(key, rel, depth);
    for (auto &child : key->children)
      if (child.key)
        keys(child.key.get(), rel.empty() ? child.key->name : rel + "\\" + child.key->name,
             depth + 1, out);
  }

  std::tuple<Key *, std::string, int> anyKey() {
    std::vector<std::tuple<Key *, std::string, int>> all;
    keys(&m_root, "", 0, &all);
    return all[static_cast<size_t>(pick(static_cast<int>(all.size())))];
  }

  std::string valueName() {
    std::string name = "v" + std::to_string(pick(kValueNames));
    if (pick(4) == 0)
      name[0] = 'V';
    return name;
  }

  Value newValue(const std::string &name) {
    Value v;
    v.name = name;
    const int seq = ++m_seq;
    static const char alnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    auto word = [&](int length) {
      std::string text;
      for (int i = 0; i < length; ++i)
        text += alnum[pick(sizeof alnum - 1)];
      return text;
    };
    switch (pick(5)) {
    case 0: {
      v.type = KSO_REG_BINARY;
      int length = 2 + pick(60);
      v.data.push_back(static_cast<char>(seq & 0xFF));
      v.data.push_back(static_cast<char>((seq >> 8) & 0xFF));
      for (int i = 2; i < length; ++i)
        v.data.push_back(static_cast<char>(pick(256)));
      break;
    }
    case 1: {
      v.type = KSO_REG_UINT32;
      UINT32 number = (static_cast<UINT32>(pick(0x10000)) << 16) | (seq & 0xFFFF);
      v.data.assign(reinterpret_cast<const char *>(&number), sizeof number);
      break;
    }
    case 2:
      v.type = KSO_REG_SZ;
      v.data = "s" + std::to_string(seq) + "-" + word(pick(40)) + '\0';
      break;
    case 3: {
      v.type = KSO_REG_MULTI_SZ;
      int parts = 1 + pick(3);
      for (int i = 0; i < parts; ++i)
        v.data += "m" + std::to_string(seq) + "x" + std::to_string(i) + word(pick(12)) + '\0';
      v.data += '\0';
      break;
    }
    default: {
      v.type = KSO_REG_UINT64;
      UINT64 number = (static_cast<UINT64>(m_random()) << 20) | static_cast<UINT64>(seq & 0xFFFFF);
      v.data.assign(reinterpret_cast<const char *>(&number), sizeof number);
      break;
    }
    }
    return v;
  }

  void step() {
    int dice = pick(100);
    if (dice < 14)
      createKey();
    else if (dice < 36)
      setValue();
    else if (dice < 48)
      queryValue();
    else if (dice < 55)
      enumKeys();
    else if (dice < 62)
      enumValues();
    else if (dice < 66)
      queryInfo();
    else if (dice < 75)
      deleteValue();
    else if (dice < 84)
      deleteKey();
    else if (dice < 86)
      deleteKeyWithSubkeys();
    else
      sharedStep();
  }

  void createKey() {
    auto [parent, rel, depth] = anyKey();
    if (depth >= kMaxDepth)
      return;
    const int seq = ++m_seq;
    std::string first = "K" + std::to_string(seq);
    bool twoLevels = depth + 2 <= kMaxDepth && pick(4) == 0;
    std::string sub = twoLevels ? first + "\\L" + std::to_string(seq) : first;
    std::string parentPath = full(rel);
    HANDLE hParent = handle(parentPath);
    if (!hParent)
      return;
    HANDLE h = nullptr;
    UINT32 disposition = 0;
    Span span;
    KSSTATUS rc = call(&span, "CreateKeyExA", [&] {
      return CVRegCreateKeyExA(hParent, sub.c_str(), 0, nullptr, 0, 0, nullptr, &h, &disposition);
    });
    bool created;
    if (rc == 0 && disposition == 1) {
      created = true;
      closeKey(h);
    } else {
      if (rc == 0)
        closeKey(h);
      excusable(span,
                "create " + parentPath + "\\" + sub + " disposition " + std::to_string(disposition),
                rc);
      bool top = exists(parentPath + "\\" + first);
      created = twoLevels ? exists(parentPath + "\\" + sub) : top;
      if (top != created)
        mismatch("create of %s\\%s is half there", parentPath.c_str(), sub.c_str());
    }
    if (created) {
      Key *added = parent->addSubkey(first, seq);
      if (twoLevels)
        added->addSubkey("L" + std::to_string(seq), seq);
    }
  }

  // Sets a value; when the answer is not 0, settles by reading whether the
  // new value or the old one is there.
  void setOn(const std::string &keyPath, const Value *old, const Value &v,
             const std::function<void()> &apply) {
    HANDLE h = handle(keyPath);
    if (!h)
      return;
    Span span;
    KSSTATUS rc = call(&span, "SetValueExA", [&] {
      return CVRegSetValueExA(h, v.name.c_str(), 0, v.type, const_cast<char *>(v.data.data()),
                              static_cast<UINT32>(v.data.size()));
    });
    if (rc == 0) {
      apply();
      return;
    }
    std::optional<Value> before;
    if (old)
      before = *old;
    excusable(span, "set " + keyPath + " " + v.name, rc);
    std::optional<Value> now;
    if (!readValue(keyPath, v.name, &now))
      return;
    if (now && now->type == v.type && now->data == v.data) {
      apply();
    } else if (now.has_value() != before.has_value() ||
               (now && (now->type != before->type || now->data != before->data))) {
      mismatch("value %s %s is neither the old one nor the new one", keyPath.c_str(),
               v.name.c_str());
    }
  }

  void setValue() {
    auto [key, rel, depth] = anyKey();
    Value v = newValue(valueName());
    setOn(full(rel), key->value(v.name), v, [key = key, &v] { key->setValue(v); });
  }

  void compareValue(const std::string &what, const Value *expected, KSSTATUS rc, UINT32 type,
                    const char *data, UINT32 length) {
    if (!expected) {
      mismatch("%s: expected no value, got %s", what.c_str(), Hex(rc).c_str());
      return;
    }
    if (type != expected->type || length != expected->data.size() ||
        memcmp(data, expected->data.data(), length) != 0)
      mismatch("%s: type %u length %u, expected type %u length %zu (data differs: %d)",
               what.c_str(), type, length, expected->type, expected->data.size(),
               length == expected->data.size() && memcmp(data, expected->data.data(), length) != 0);
  }

  void queryValue() {
    auto [key, rel, depth] = anyKey();
    std::string name = valueName();
    std::string path = full(rel);
    const Value *expected = key->value(name);
    HANDLE h = handle(path);
    if (!h)
      return;
    char data[4096];
    UINT32 type = 0, length = sizeof data;
    Span span;
    KSSTATUS rc = call(&span, "QueryValueExA", [&] {
      return CVRegQueryValueExA(h, name.c_str(), nullptr, &type, data, &length);
    });
    if (rc == 0) {
      compareValue("query " + path + " " + name, expected, rc, type, data, length);
    } else if (Code(rc) == KSSTATUS_OBJECT_NOT_FOUND) {
      if (expected)
        mismatch("query %s %s: acknowledged value is missing", path.c_str(), name.c_str());
    } else {
      excusable(span, "query " + path + " " + name, rc);
    }
  }

  void enumKeys() {
    auto [key, rel, depth] = anyKey();
    std::string path = full(rel);
    std::vector<std::string> expected;
    for (const Key *sub : key->subkeys())
      expected.push_back(sub->name);
    HANDLE h = handle(path);
    if (!h)
      return;
    std::vector<std::string> got;
    for (UINT32 index = 0;; ++index) {
      char name[256];
      int length = sizeof name;
      Span span;
      KSSTATUS rc = call(&span, "EnumKeyExA", [&] {
        return CVRegEnumKeyExA(h, index, name, &length, nullptr, nullptr, nullptr, nullptr);
      });
      if (rc == 0) {
        got.push_back(name);
        continue;
      }
      if (Code(rc) != KSSTATUS_NO_MORE_ENTRIES) {
        excusable(span, "enumerate keys of " + path, rc);
        return;
      }
      break;
    }
    if (got != expected) {
      std::string g, e;
      for (auto &s : got)
        g += " " + s;
      for (auto &s : expected)
        e += " " + s;
      mismatch("subkeys of %s:%s, expected:%s", path.c_str(), g.c_str(), e.c_str());
    }
  }

  void enumValues() {
    auto [key, rel, depth] = anyKey();
    std::string path = full(rel);
    std::vector<const Value *> expected = key->values();
    HANDLE h = handle(path);
    if (!h)
      return;
    for (UINT32 index = 0;; ++index) {
      char name[256], data[4096];
      int nameLength = sizeof name;
      UINT32 type = 0, length = sizeof data;
      Span span;
      KSSTATUS rc = call(&span, "EnumValueA", [&] {
        return CVRegEnumValueA(h, index, name, &nameLength, nullptr, &type, data, &length);
      });
      std::string what = "value " + std::to_string(index) + " of " + path;
      if (rc == 0) {
        if (index >= expected.size()) {
          mismatch("%s: %s beyond the %zu acknowledged", what.c_str(), name, expected.size());
          return;
        }
        if (expected[index]->name != name)
          mismatch("%s: named %s, expected %s", what.c_str(), name, expected[index]->name.c_str());
        compareValue(what, expected[index], rc, type, data, length);
        continue;
      }
      if (Code(rc) == KSSTATUS_NO_MORE_ENTRIES) {
        if (index != expected.size())
          mismatch("%s: only %u values, expected %zu", path.c_str(), index, expected.size());
        return;
      }
      excusable(span, what, rc);
      return;
    }
  }

  void queryInfo() {
    auto [key, rel, depth] = anyKey();
    std::string path = full(rel);
    UINT32 subkeys = 0, maxSubkey = 0, values = 0, maxValueName = 0, maxValue = 0;
    UINT32 wantSubkeys = 0, wantMaxSubkey = 0, wantValues = 0, wantMaxValueName = 0,
           wantMaxValue = 0;
    for (const Key *sub : key->subkeys()) {
      wantSubkeys++;
      wantMaxSubkey = std::max<UINT32>(wantMaxSubkey, static_cast<UINT32>(sub->name.size() + 1));
    }
    for (const Value *v : key->values()) {
      wantValues++;
      wantMaxValueName =
          std::max<UINT32>(wantMaxValueName, static_cast<UINT32>(v->name.size() + 1));
      wantMaxValue = std::max<UINT32>(wantMaxValue, static_cast<UINT32>(v->data.size()));
    }
    HANDLE h = handle(path);
    if (!h)
      return;
    Span span;
    KSSTATUS rc = call(&span, "QueryInfoKeyA", [&] {
      return CVRegQueryInfoKeyA(h, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr,
                                &values, &maxValueName, &maxValue, nullptr, nullptr);
    });
    if (rc != 0) {
      excusable(span, "key information of " + path, rc);
      return;
    }
    if (subkeys != wantSubkeys || maxSubkey != wantMaxSubkey || values != wantValues ||
        maxValueName != wantMaxValueName || maxValue != wantMaxValue)
      mismatch("key information of %s: %u/%u %u/%u/%u, expected %u/%u %u/%u/%u", path.c_str(),
               subkeys, maxSubkey, values, maxValueName, maxValue, wantSubkeys, wantMaxSubkey,
               wantValues, wantMaxValueName, wantMaxValue);
  }

  // Deletes a value; settles an unexpected answer by reading.
  void deleteValueOn(const std::string &keyPath, const std::string &name, const Value *old,
                     const std::function<void()> &apply) {
    HANDLE h = handle(keyPath);
    if (!h)
      return;
    Span span;
    KSSTATUS rc = call(&span, "DeleteValueA", [&] { return CVRegDeleteValueA(h, name.c_str()); });
    if (old ? rc == 0 : Code(rc) == KSSTATUS_OBJECT_NOT_FOUND) {
      apply();
      return;
    }
    std::optional<Value> before;
    if (old)
      before = *old;
    excusable(span, "delete value " + keyPath + " " + name, rc);
    std::optional<Value> now;
    if (!readValue(keyPath, name, &now))
      return;
    if (!now) {
      apply();
    } else if (!before || now->type != before->type || now->data != before->data) {
      mismatch("value %s %s after its delete is not the old one", keyPath.c_str(), name.c_str());
    }
  }

  void deleteValue() {
    auto [key, rel, depth] = anyKey();
    std::string name = valueName();
    // Mostly values that exist.
    std::vector<const Value *> values = key->values();
    if (!values.empty() && pick(4) != 0) {
      name = values[static_cast<size_t>(pick(static_cast<int>(values.size())))]->name;
      if (pick(3) == 0)
        name = Lower(name);
    }
    deleteValueOn(full(rel), name, key->value(name), [key = key, name] { key->removeValue(name); });
  }

  // Deletes a leaf key; settles an unexpected answer by reading.
  void deleteLeaf(Key *parent, const std::string &parentRel, const std::string &name) {
    std::string parentPath = full(parentRel);
    std::string path = parentPath + "\\" + name;
    HANDLE hParent = handle(parentPath);
    if (!hParent)
      return;
    forget(path);
    Span span;
    KSSTATUS rc = call(&span, "DeleteKeyA", [&] { return CVRegDeleteKeyA(hParent, name.c_str()); });
    if (rc == 0 || (excusable(span, "delete key " + path, rc), !exists(path)))
      parent->removeSubkey(name);
  }

  void deleteKey() {
    std::vector<std::tuple<Key *, std::string, int>> all;
    keys(&m_root, "", 0, &all);
    std::vector<std::tuple<Key *, std::string, Key *>> leaves; // parent, its path, leaf
    for (auto &[key, rel, depth] : all)
      for (const Key *sub : key->subkeys())
        if (!sub->hasSubkeys())
          leaves.emplace_back(key, rel, const_cast<Key *>(sub));
    if (leaves.empty())
      return;
    auto [parent, rel, leaf] = leaves[static_cast<size_t>(pick(static_cast<int>(leaves.size())))];
    deleteLeaf(parent, rel, leaf->name);
  }

  void deleteKeyWithSubkeys() {
    std::vector<std::tuple<Key *, std::string, int>> all;
    keys(&m_root, "", 0, &all);
    for (auto &[key, rel, depth] : all) {
      if (depth == 0 || !key->hasSubkeys())
        continue;
      Span span;
      size_t cut = rel.rfind('\\');
      std::string parentPath = full(cut == std::string::npos ? "" : rel.substr(0, cut));
      std::string name = cut == std::string::npos ? rel : rel.substr(cut + 1);
      HANDLE hParent = handle(parentPath);
      if (!hParent)
        return;
      KSSTATUS rc =
          call(&span, "DeleteKeyA", [&] { return CVRegDeleteKeyA(hParent, name.c_str()); });
      if (rc == 0)
        mismatch("key %s with subkeys was deleted", full(rel).c_str());
      else if (Code(rc) != KSSTATUS_UNSUCCESSFUL)
        excusable(span, "delete key with subkeys " + full(rel), rc);
      return;
    }
  }

  void sharedStep() {
    const int k = pick(kSharedKeys);
    Shared &shared = m_shared[k];
    std::string path = SharedKeyPath(k);
    std::string own = m_root.name;
    switch (pick(5)) {
    case 0: {
      Value v = newValue(own);
      setOn(path, shared.value ? &*shared.value : nullptr, v, [&shared, v] { shared.value = v; });
      break;
    }
    case 1:
      deleteValueOn(path, own, shared.value ? &*shared.value : nullptr,
                    [&shared] { shared.value.reset(); });
      break;
    case 2: {
      std::optional<Value> now;
      if (!readValue(path, own, &now))
        return;
      if (now.has_value() != shared.value.has_value() ||
          (now && (now->type != shared.value->type || now->data != shared.value->data)))
        mismatch("shared value %s %s differs from the acknowledged one", path.c_str(), own.c_str());
      break;
    }
    case 3: {
      if (shared.subkey)
        return;
      HANDLE hParent = handle(path);
      if (!hParent)
        return;
      HANDLE h = nullptr;
      UINT32 disposition = 0;
      Span span;
      KSSTATUS rc = call(&span, "CreateKeyExA", [&] {
        return CVRegCreateKeyExA(hParent, own.c_str(), 0, nullptr, 0, 0, nullptr, &h, &disposition);
      });
      if (rc == 0)
        closeKey(h);
      if (rc == 0 && disposition == 1)
        shared.subkey = true;
      else if ((excusable(span, "create " + path + "\\" + own, rc), exists(path + "\\" + own)))
        shared.subkey = true;
      break;
    }
    default: {
      if (!shared.subkey)
        return;
      HANDLE hParent = handle(path);
      if (!hParent)
        return;
      Span span;
      KSSTATUS rc =
          call(&span, "DeleteKeyA", [&] { return CVRegDeleteKeyA(hParent, own.c_str()); });
      if (rc == 0 ||
          (excusable(span, "delete key " + path + "\\" + own, rc), !exists(path + "\\" + own)))
        shared.subkey = false;
      break;
    }
    }
  }

  // Deletes the subkeys, deepest first, but every third one.
  void finish() {
    std::vector<std::tuple<Key *, std::string, int>> all;
    keys(&m_root, "", 0, &all);
    // Deepest first, so a parent's subkeys are gone before it is tried.
    std::stable_sort(all.begin(), all.end(),
                     [](auto &a, auto &b) { return std::get<2>(a) > std::get<2>(b); });
    for (auto &[key, rel, depth] : all) {
      std::vector<std::string> names;
      for (const Key *sub : key->subkeys())
        if (sub->seq % 3 != 0 && !sub->hasSubkeys())
          names.push_back(sub->name);
      for (auto &name : names)
        deleteLeaf(key, rel, name);
    }
  }

  struct Shared {
    std::optional<Value> value;
    bool subkey = false;
  };

  int m_n;
  int m_requests;
  std::mt19937_64 m_random;
  FILE *m_report;
  std::atomic<uint64_t> *m_progress;
  Key m_root;
  Shared m_shared[kSharedKeys];
  std::map<std::string, HANDLE> m_handles; // by lower-cased path below HKLM
  int m_calls = 0;
  int m_seq = 0;
  uint64_t m_longest = 0; // ns
  int m_longestCall = 0;
  const char *m_longestOp = "";
  // The call in progress, for the watchdog.
  std::atomic<uint64_t> m_watchStart{0}; // 0: none
  std::atomic<const char *> m_watchOp{""};
  std::atomic<int> m_watchCall{0};
  std::atomic<int> m_watchReported{0}; // the number of the call last reported
  std::atomic<bool> m_watchStop{false};
};

// ---- the export ----------------------------------------------------------------------

struct XmlNode {
  std::string tag;
  std::map<std::string, std::string> attrs;
  std::string text;
  std::vector<XmlNode> kids;
};

std::string Unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    size_t end = text.find(';', i);
    std::string entity = text.substr(i + 1, end - i - 1);
    if (entity == "lt")
      out += '<';
    else if (entity == "gt")
      out += '>';
    else if (entity == "amp")
      out += '&';
    else if (entity == "quot")
      out += '"';
    else if (entity == "apos")
      out += '\'';
    else if (!entity.empty() && entity[0] == '#')
      out += static_cast<char>(entity[1] == 'x' ? strtol(entity.c_str() + 2, nullptr, 16)
                                                : strtol(entity.c_str() + 1, nullptr, 10));
    i = end;
  }
  return out;
}

// The registry export's XML: elements, attributes in double quotes, text,
// comments and declarations. Enough for what the export writes.
class XmlReader {
public:
  explicit XmlReader(std::string text) : m_text(std::move(text)) {}

  bool parse(std::vector<XmlNode> *roots, std::string *error) {
    while (skipMisc()) {
      XmlNode node;
      if (!element(&node)) {
        *error = "bad XML near offset " + std::to_string(m_at);
        return false;
      }
      roots->push_back(std::move(node));
    }
    return true;
  }

private:
  // Skips white space, comments and declarations; false at the end.
  bool skipMisc() {
    for (;;) {
      while (m_at < m_text.size() && isspace(static_cast<unsigned char>(m_text[m_at])))
        ++m_at;
      if (m_text.compare(m_at, 4, "<!--") == 0) {
        m_at = m_text.find("-->", m_at);
        m_at = m_at == std::string::npos ? m_text.size() : m_at + 3;
      } else if (m_text.compare(m_at, 2, "<?") == 0) {
        m_at = m_text.find("?>", m_at);
        m_at = m_at == std::string::npos ? m_text.size() : m_at + 2;
      } else {
        return m_at < m_text.size();
      }
    }
  }

  bool element(XmlNode *node) {
    if (m_text[m_at] != '<')
      return false;
    ++m_at;
    size_t end = m_text.find_first_of(" \t\n/>", m_at);
    if (end == std::string::npos)
      return false;
    node->tag = m_text.substr(m_at, end - m_at);
    m_at = end;
    for (;;) {
      while (m_at < m_text.size() && isspace(static_cast<unsigned char>(m_text[m_at])))
        ++m_at;
      if (m_at >= m_text.size())
        return false;
      if (m_text.compare(m_at, 2, "/>") == 0) {
        m_at += 2;
        return true;
      }
      if (m_text[m_at] == '>') {
        ++m_at;
        break;
      }
      size_t eq = m_text.find('=', m_at);
      if (eq == std::string::npos || eq + 1 >= m_text.size() || m_text[eq + 1] != '"')
        return false;
      size_t close = m_text.find('"', eq + 2);
      if (close == std::string::npos)
        return false;
      node->attrs[m_text.substr(m_at, eq - m_at)] = Unescape(m_text.substr(eq + 2, close - eq - 2));
      m_at = close + 1;
    }
    std::string text;
    for (;;) {
      if (m_at >= m_text.size())
        return false;
      if (m_text.compare(m_at, 4, "<!--") == 0) {
        skipMisc();
        continue;
      }
      if (m_text.compare(m_at, 2, "</") == 0) {
        size_t close = m_text.find('>', m_at);
        if (close == std::string::npos || m_text.substr(m_at + 2, close - m_at - 2) != node->tag)
          return false;
        m_at = close + 1;
        break;
      }
      if (m_text[m_at] == '<') {
        XmlNode kid;
        if (!element(&kid))
          return false;
        node->kids.push_back(std::move(kid));
        continue;
      }
      text += m_text[m_at++];
    }
    size_t first = text.find_first_not_of(" \t\r\n");
    size_t last = text.find_last_not_of(" \t\r\n");
    node->text = first == std::string::npos ? "" : Unescape(text.substr(first, last - first + 1));
    return true;
  }

  std::string m_text;
  size_t m_at = 0;
};

// The lines of a key element and everything below it, as Key::dump makes
// them.
void DumpXml(const XmlNode &key, const std::string &path, std::vector<std::string> *lines) {
  lines->push_back("key " + path);
  for (const XmlNode &kid : key.kids) {
    auto name = kid.attrs.find("name");
    std::string nameText = name == kid.attrs.end() ? "?" : name->second;
    if (kid.tag == "key") {
      DumpXml(kid, path + "\\" + nameText, lines);
    } else if (kid.tag == "kval") {
      std::vector<std::string> texts;
      for (const XmlNode &value : kid.kids)
        texts.push_back(value.tag == "value" ? value.text : "<" + value.tag + ">");
      auto type = kid.attrs.find("type");
      lines->push_back(
          ValueLine(path, nameText, type == kid.attrs.end() ? "?" : type->second, texts));
    } else {
      lines->push_back("other " + path + " " + kid.tag);
    }
  }
}

const XmlNode *Child(const XmlNode &key, const std::string &name) {
  for (const XmlNode &kid : key.kids) {
    auto it = kid.attrs.find("name");
    if (kid.tag == "key" && it != kid.attrs.end() && Lower(it->second) == Lower(name))
      return &kid;
  }
  return nullptr;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- the parent ----------------------------------------------------------------------

std::string SelfProgram() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::string SanitizerReport(const std::string &text) {
  for (const char *marker :
       {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    size_t at = text.find(marker);
    if (at != std::string::npos)
      return text.substr(at > 200 ? at - 200 : 0, 4000);
  }
  return std::string();
}

struct KillWindow {
  uint64_t kill, ready;
};

class LiveStress : public ::testing::Test {
protected:
  void SetUp() override {
    CV_REQUIRE_PRIVATE_MOUNTS();
    if (DaemonProgram() == FakeEngineDaemonProgram())
      GTEST_SKIP() << "needs cvregd on the registry engine; this build has only the test daemon";
    unlink(kDaemonSocketPath);
  }
  void TearDown() override {
    m_clients.clear();
    m_daemon.reset();
    if (m_progress)
      UnmapProgress(m_progress);
    if (!m_dir.empty() && !HasFailure())
      std::filesystem::remove_all(m_dir);
    else if (!m_dir.empty())
      printf("kept the registry folder %s\n", m_dir.c_str());
  }

  void Start() {
    m_daemon = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(m_daemon->start({}, {{"CORVANE_REG_DB_DIR", m_dir}})) << m_daemon->describe();
    ASSERT_TRUE(m_daemon->waitReady(300s)) << m_daemon->describe();
  }

  void CheckDaemonOutput() {
    std::string report = SanitizerReport(m_daemon->stderrText());
    EXPECT_EQ(report, "") << "the daemon reported:\n" << report;
  }

  void Kill() {
    ASSERT_TRUE(m_daemon->signal(SIGKILL));
    auto exit = m_daemon->wait(120s);
    ASSERT_TRUE(exit) << m_daemon->describe();
    EXPECT_EQ(*exit, (ExitInfo{false, SIGKILL})) << m_daemon->describe();
    CheckDaemonOutput();
  }

  void Stop() {
    ASSERT_TRUE(m_daemon->sigterm());
    auto exit = m_daemon->wait(300s);
    ASSERT_TRUE(exit) << m_daemon->describe();
    EXPECT_EQ(*exit, (ExitInfo{true, 0})) << m_daemon->describe();
    CheckDaemonOutput();
  }

  // Runs a helper program to its end; its output, or a failure.
  std::string RunTool(const std::string &program, const std::vector<std::string> &args,
                      int wantStatus = 0) {
    DaemonProcess tool(program);
    EXPECT_TRUE(tool.start(args, {{"CORVANE_REG_DB_DIR", m_dir}})) << tool.describe();
    auto exit = tool.wait(600s);
    EXPECT_TRUE(exit) << tool.describe();
    if (exit) {
      EXPECT_EQ(*exit, (ExitInfo{true, wantStatus})) << program << ":\n" << tool.describe();
    }
    return tool.stdoutText();
  }

  std::vector<XmlNode> Export(const std::string &name) {
    std::string file = m_dir + "/" + name;
    RunTool(RegistryToolProgram(), {"export", file});
    std::vector<XmlNode> roots;
    std::string error;
    EXPECT_TRUE(XmlReader(ReadFile(file)).parse(&roots, &error)) << error;
    // HKEY_LOCAL_MACHINE, imported first, comes first.
    EXPECT_FALSE(roots.empty() || roots[0].attrs["name"] != "HKEY_LOCAL_MACHINE")
        << "the export does not begin with HKEY_LOCAL_MACHINE";
    return roots;
  }

  // The database check, then the export against the models and against
  // what was imported.
  void Verify(const std::string &when) {
    SCOPED_TRACE(when);
    // The shipped check: the database check with index keys, then the
    // registry's layout; it exits non-zero when either finds anything.
    std::string checked = RunTool(RegistryToolProgram(), {"check"});
    EXPECT_NE(checked.find("no corruption found"), std::string::npos) << checked;
    std::vector<XmlNode> roots = Export("export.xml");
    if (roots.empty())
      return;
    const XmlNode &hklm = roots[0];
    const std::string root = "HKEY_LOCAL_MACHINE";

    // Outside "Load": as imported.
    std::vector<std::string> now, before;
    for (size_t i = 0; i < roots.size(); ++i)
      for (XmlNode &kid : roots[i].kids)
        if (!(i == 0 && kid.tag == "key" && kid.attrs.count("name") &&
              kid.attrs.at("name") == "Load"))
          DumpXml(kid, roots[i].attrs["name"] + "\\" + kid.attrs["name"], &now);
    for (XmlNode &baseRoot : m_baseline)
      for (XmlNode &kid : baseRoot.kids)
        DumpXml(kid, baseRoot.attrs["name"] + "\\" + kid.attrs["name"], &before);
    EXPECT_EQ(now, before) << "the registry outside Load changed";
    EXPECT_EQ(roots.size(), m_baseline.size()) << "root keys";

    const XmlNode *load = Child(hklm, "Load");
    ASSERT_TRUE(load) << "HKLM\\Load is gone";
    const XmlNode *shared = Child(*load, "Shared");
    ASSERT_TRUE(shared) << "HKLM\\Load\\Shared is gone";
    std::set<std::string> sharedSeen; // "k name"
    size_t sharedExpected = 0;
    for (int n = 0; n < static_cast<int>(m_models.size()); ++n) {
      std::vector<std::string> model, got;
      for (auto &line : m_models[n])
        if (StartsWith(line, "key " + root + "\\Load\\Shared\\") ||
            StartsWith(line, "val " + root + "\\Load\\Shared\\"))
          sharedExpected++;
        else
          model.push_back(line);
      const XmlNode *mine = Child(*load, "P" + std::to_string(n));
      if (mine)
        DumpXml(*mine, root + "\\" + ClientKeyPath(n), &got);
      EXPECT_EQ(got, model) << "client P" << n << ": the export (left) against its model";
      for (auto &line : m_models[n]) {
        // Shared entries of this client: "key ...\S<k>\P<n>" or
        // "val ...\S<k> P<n> ...".
        std::string prefix = line.substr(0, 4) + root + "\\Load\\Shared\\S";
        if (!StartsWith(line, prefix))
          continue;
        int k = atoi(line.c_str() + prefix.size());
        const XmlNode *sk = Child(*shared, "S" + std::to_string(k));
        ASSERT_TRUE(sk) << "shared key S" << k << " is gone";
        std::vector<std::string> lines;
        DumpXml(*sk, root + "\\" + SharedKeyPath(k), &lines);
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
            << "client P" << n << ": " << line << " is not in the export";
      }
    }
    // Nothing in the shared keys that no client acknowledged.
    size_t sharedFound = 0;
    for (int k = 0; k < kSharedKeys; ++k) {
      const XmlNode *sk = Child(*shared, "S" + std::to_string(k));
      if (sk)
        sharedFound += sk->kids.size();
    }
    EXPECT_EQ(sharedFound, sharedExpected) << "entries in the shared keys";
    // No client key but those of the clients, and Shared.
    EXPECT_EQ(load->kids.size(), m_models.size() + 1);
  }

  void RunRound(int round, int kills) {
    printf("round %d: %d clients x %d calls, %d kills while they run\n", round, g_flags.writers,
           g_flags.requests, kills);
    fflush(stdout);
    m_dir = MakeTempDir("cvregd-stress");
    ASSERT_EQ(MakeRegistry(m_dir, ReadFile(CV_SAMPLE_REGISTRY)), "");
    m_baseline = Export("baseline.xml");
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(Start());

    if (m_progress)
      UnmapProgress(m_progress);
    m_progress = MapProgress(m_dir + "/progress", true);
    ASSERT_TRUE(m_progress);
    const uint64_t seed = g_flags.seed + static_cast<uint64_t>(round) * 7919u;
    m_clients.clear();
    for (int n = 0; n < g_flags.writers; ++n) {
      auto client = std::make_unique<DaemonProcess>(SelfProgram());
      ASSERT_TRUE(client->start({"--stress-client=" + std::to_string(n),
                                 "--stress-report=" + m_dir + "/client-" + std::to_string(n),
                                 "--stress-progress=" + m_dir + "/progress",
                                 "--requests=" + std::to_string(g_flags.requests),
                                 "--seed=" + std::to_string(seed)},
                                {{"CORVANE_REG_DB_DIR", m_dir}}))
          << client->describe();
      m_clients.push_back(std::move(client));
    }

    // Kills at random points of the clients' work.
    std::mt19937_64 random(seed);
    const uint64_t total = static_cast<uint64_t>(g_flags.writers) * g_flags.requests;
    std::vector<uint64_t> at;
    for (int i = 0; i < kills; ++i)
      at.push_back(std::uniform_int_distribution<uint64_t>(total / 10, total * 8 / 10)(random));
    std::sort(at.begin(), at.end());
    std::vector<KillWindow> windows;
    for (uint64_t point : at) {
      while (m_progress->load() < point && AnyClientRunning())
        std::this_thread::sleep_for(2ms);
      KillWindow window;
      window.kill = Now();
      ASSERT_NO_FATAL_FAILURE(Kill());
      ASSERT_NO_FATAL_FAILURE(Start());
      window.ready = Now();
      windows.push_back(window);
    }

    m_models.assign(static_cast<size_t>(g_flags.writers), {});
    uint64_t calls = 0, excusedCalls = 0, slowDuringKills = 0, longest = 0;
    std::string longestLine;
    // Whether a kill fell inside the call "<start> <end>" that text begins with.
    auto overlapsAKill = [&](const char *text) {
      uint64_t start = 0, end = 0;
      sscanf(text, "%" SCNu64 " %" SCNu64, &start, &end);
      for (auto &window : windows)
        if (start <= window.ready && end >= window.kill)
          return true;
      return false;
    };
    for (int n = 0; n < g_flags.writers; ++n) {
      auto exit = m_clients[n]->wait(3600s);
      // Its report names a call that never returned; the kill ends it.
      EXPECT_TRUE(exit) << "client " << n << " did not end";
      if (exit) {
        EXPECT_EQ(*exit, (ExitInfo{true, 0})) << m_clients[n]->describe();
      }
      std::istringstream report(ReadFile(m_dir + "/client-" + std::to_string(n)));
      std::string line;
      bool done = false;
      while (std::getline(report, line)) {
        if (line.compare(0, 6, "model ") == 0) {
          m_models[n].push_back(line.substr(6));
        } else if (line.compare(0, 9, "mismatch ") == 0) {
          ADD_FAILURE() << line;
        } else if (line.compare(0, 10, "excusable ") == 0) {
          if (!overlapsAKill(line.c_str() + 10))
            ADD_FAILURE() << "no kill during " << line;
          excusedCalls++;
        } else if (line.compare(0, 5, "slow ") == 0) {
          if (!overlapsAKill(line.c_str() + 5))
            ADD_FAILURE() << "client " << n << ": " << line;
          else
            slowDuringKills++;
        } else if (line.compare(0, 8, "longest ") == 0) {
          uint64_t ns = strtoull(line.c_str() + 8, nullptr, 10);
          if (ns >= longest) {
            longest = ns;
            longestLine = line.substr(line.find(' ', 8) + 1);
          }
        } else if (line.compare(0, 5, "done ") == 0) {
          done = true;
          calls += strtoull(line.c_str() + 5, nullptr, 10);
        }
      }
      EXPECT_TRUE(done) << "client " << n << " did not finish:\n" << m_clients[n]->describe();
    }
    printf("round %d: %" PRIu64 " calls, %" PRIu64 " of them failed or answered otherwise during a "
           "kill and were settled by reading, %" PRIu64 " waited over %d s during a kill\n",
           round, calls, excusedCalls, slowDuringKills,
           static_cast<int>(kCallBoundNs / 1000000000u));
    printf("round %d: the longest wait for an answer was %.3f s, %s\n", round, longest / 1e9,
           longestLine.c_str());
    fflush(stdout);
    ASSERT_NO_FATAL_FAILURE(Stop());
    Verify("after a clean stop");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Kill());
    Verify("after SIGKILL and restart");
    if (!HasFailure()) {
      std::filesystem::remove_all(m_dir);
      m_dir.clear();
    }
  }

  bool AnyClientRunning() {
    for (auto &client : m_clients)
      if (client->running())
        return true;
    return false;
  }

  std::string m_dir;
  std::unique_ptr<DaemonProcess> m_daemon;
  std::vector<std::unique_ptr<DaemonProcess>> m_clients;
  std::vector<XmlNode> m_baseline;
  std::vector<std::vector<std::string>> m_models;
  std::atomic<uint64_t> *m_progress = nullptr;
};

TEST_F(LiveStress, AcknowledgedWorkSurvivesStopAndKill) {
  printf("seed %" PRIu64 " (--seed=%" PRIu64 " repeats it)\n", g_flags.seed, g_flags.seed);
  for (int round = 0; round < g_flags.rounds && !HasFailure(); ++round)
    RunRound(round, 0);
}

TEST_F(LiveStress, AcknowledgedWorkSurvivesKillsWhileClientsRun) {
  printf("seed %" PRIu64 " (--seed=%" PRIu64 " repeats it)\n", g_flags.seed, g_flags.seed);
  for (int round = 0; round < g_flags.rounds && !HasFailure(); ++round)
    RunRound(round, g_flags.kills);
}

// A database damaged on disk (a block of the free list overwritten with
// zeros, what a lost block write leaves): the commit that needs that block
// fails, the client gets KSSTATUS_UNSUCCESSFUL, and the daemon in the
// foreground says on its standard error, once, which database is damaged,
// the status, and that "cvregtool check" should be run.
TEST_F(LiveStress, ADamagedDatabaseIsReportedOnStandardError) {
  m_dir = MakeTempDir("cvregd-damage");
  ASSERT_EQ(MakeRegistry(m_dir, kEmptyRegistryText), "");
  ASSERT_NO_FATAL_FAILURE(Start());
  // Blocks for the free list: a key full of large values, deleted.
  std::string data(1000, 'x');
  HANDLE key = nullptr;
  ASSERT_EQ(CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Fill", 0, nullptr, 0, 0, nullptr, &key, nullptr),
            0u);
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(CVRegSetValueExA(key, ("v" + std::to_string(i)).c_str(), 0, KSO_REG_BINARY, &data[0],
                               static_cast<UINT32>(data.size())),
              0u);
  CVRegCloseKey(key);
  ASSERT_EQ(CVRegDeleteKeyA(HKEY_LOCAL_MACHINE, "Fill"), 0u);
  ASSERT_NO_FATAL_FAILURE(Stop());

  // The first free block, from the header (offset 88), in data file 1.
  const std::string control = m_dir + "/corvane_registry.db";
  uint32_t ui32Free = 0;
  int fd = open(control.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, &ui32Free, sizeof ui32Free, 88), static_cast<ssize_t>(sizeof ui32Free));
  close(fd);
  ASSERT_EQ(ui32Free & 0xFFF, 1u) << "no free block in data file 1: " << ui32Free;
  fd = open((m_dir + "/corvane_registry.01").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::vector<char> zeros(4096, 0);
  ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), ui32Free & ~0xFFFu),
            static_cast<ssize_t>(zeros.size()));
  close(fd);

  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(
      CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Again", 0, nullptr, 0, 0, nullptr, &key, nullptr), 0u);
  std::vector<KSSTATUS> failures;
  for (int i = 0; i < 200 && failures.size() < 3; ++i) {
    KSSTATUS rc = CVRegSetValueExA(key, ("v" + std::to_string(i)).c_str(), 0, KSO_REG_BINARY,
                                   &data[0], static_cast<UINT32>(data.size()));
    if (rc != 0)
      failures.push_back(rc);
  }
  CVRegCloseKey(key);
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_EQ(failures.size(), 3u) << "no commit met the damaged block";
  for (KSSTATUS rc : failures)
    EXPECT_EQ(rc, 0xC7F10001u);
  const std::string notice = "CVRegEng -RegSetValueExA- Registry database " + control +
                             " is damaged, status 0xc022: stop its users and run \"cvregtool "
                             "check\"\n";
  const std::string err = m_daemon->stderrText();
  size_t count = 0;
  for (size_t at = err.find(notice); at != std::string::npos; at = err.find(notice, at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << err;
}

} // namespace
} // namespace cvregtest

namespace {

struct ClientArgs {
  int n = -1;
  std::string report;
  std::string progress;
};

// The test's own flags, taken out before gtest sees the rest.
ClientArgs TakeFlags(int *argc, char **argv) {
  ClientArgs client;
  auto &flags = cvregtest::g_flags;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const char *arg = argv[i];
    auto value = [&](const char *name) -> const char * {
      size_t length = strlen(name);
      return strncmp(arg, name, length) == 0 ? arg + length : nullptr;
    };
    if (const char *v = value("--writers=")) {
      flags.writers = std::max(1, atoi(v));
    } else if (const char *v = value("--requests=")) {
      flags.requests = std::max(1, atoi(v));
    } else if (const char *v = value("--rounds=")) {
      flags.rounds = std::max(1, atoi(v));
    } else if (const char *v = value("--kills=")) {
      flags.kills = std::max(0, atoi(v));
    } else if (const char *v = value("--seed=")) {
      flags.seed = strcmp(v, "random") == 0
                       ? std::random_device{}() ^ static_cast<uint64_t>(time(nullptr))
                       : strtoull(v, nullptr, 10);
    } else if (const char *v = value("--stress-client=")) {
      client.n = atoi(v);
    } else if (const char *v = value("--stress-report=")) {
      client.report = v;
    } else if (const char *v = value("--stress-progress=")) {
      client.progress = v;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  argv[kept] = nullptr;
  return client;
}

} // namespace

int main(int argc, char **argv) {
  ClientArgs client = TakeFlags(&argc, argv);
  if (client.n >= 0) {
    FILE *report = fopen(client.report.c_str(), "w");
    if (!report)
      return 2;
    std::atomic<uint64_t> *progress = cvregtest::MapProgress(client.progress, false);
    if (!progress)
      return 2;
    cvregtest::Client(client.n, cvregtest::g_flags.requests, cvregtest::g_flags.seed, report,
                      progress)
        .run();
    fclose(report);
    return 0;
  }
  cvtest::PrivateMounts::enterFromMain(argc, argv, {"/var/opt/tolvar/corvane/cvregd"});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
