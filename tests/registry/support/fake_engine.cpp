// In-memory stand-in for the registry engine; see fake_engine.h.
#include "fake_engine.h"

#include "regengine.h"

#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds an error word of the registry facility from a bare code. Success is plain 0 throughout,
// which is why callers compare with 0.
constexpr KSSTATUS Word(uint32_t code) {
  return KsStatusMake(KS_SEVERITY_ERROR, KS_FACILITY_REGISTRY, code);
}
constexpr KSSTATUS kUnsuccessful = Word(KSSTATUS_UNSUCCESSFUL);
constexpr KSSTATUS kInvalidHandle = Word(KSSTATUS_INVALID_HANDLE);
constexpr KSSTATUS kInvalidParameter = Word(KSSTATUS_INVALID_PARAMETER);
constexpr KSSTATUS kInsufficientResources = Word(KSSTATUS_INSUFFICIENT_RESOURCES);
constexpr KSSTATUS kBufferTooSmall = Word(KSSTATUS_BUFFER_TOO_SMALL);
constexpr KSSTATUS kNoMoreEntries = Word(KSSTATUS_NO_MORE_ENTRIES);
constexpr KSSTATUS kObjectNotFound = Word(KSSTATUS_OBJECT_NOT_FOUND);
constexpr KSSTATUS kNotSupported = Word(KSSTATUS_NOT_SUPPORTED);

constexpr uint64_t kClassesRoot = 0x80000000u;
constexpr uint64_t kCurrentUserRoot = 0x80000001u;
constexpr uint64_t kLocalMachineRoot = 0x80000002u;

// Handles are plain numbers carried in a pointer type; the fake looks them up in a table and does
// not dereference them.
uint64_t HandleValue(HANDLE h) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h));
}
HANDLE ToHandle(uint64_t v) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v));
}
bool IsRoot(uint64_t h) {
  return h == kClassesRoot || h == kCurrentUserRoot || h == kLocalMachineRoot;
}

struct Value {
  std::string name;
  UINT32 type = 0;
  std::string data;       // the bytes a read returns; a multi-string keeps its final NUL
  bool noStrings = false; // a multi-string stored without any string
};

struct Key {
  std::string name;
  UINT64 lastWriteTime = 0;
  std::list<std::unique_ptr<Key>> subkeys; // newest first
  std::list<Value> values;                 // newest first
};

using Path = std::vector<std::string>;

// ---- controls --------------------------------------------------------------

struct Rule {
  // One line of the rules file, in the order verb, target, number, times. "delay RegCloseKey 50"
  // makes that call sleep 50 ms on every use, and "delay RegCloseKey" alone leaves the number at
  // 0.
  std::string verb;
  std::string target;
  uint64_t number = 0;
  uint64_t times = 0; // 0: every time
  // The text after comment removal; it is the key under which uses are counted.
  std::string line;
};

// Guards the control state from here to callLog. Functions whose names end in Locked expect the
// caller to hold it, and since it is not recursive, LoadRules and TakeRuleUse must be called
// without it.
std::mutex controlMutex;
std::string controlDir;
bool controlDirChosen = false;
std::map<std::string, uint64_t> callCounts;
std::map<std::string, uint64_t> waitingCounts;
std::map<std::string, uint64_t> ruleUses; // by rule text
std::vector<std::string> callLog;

std::string ControlDirLocked() {
  // The environment is read once, on first need, unless UseControlDir has set the folder before.
  if (!controlDirChosen) {
    const char *env = getenv("CVREG_FAKE_ENGINE_DIR");
    controlDir = env ? env : "";
    controlDirChosen = true;
  }
  return controlDir;
}

std::vector<Rule> LoadRules() {
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(controlMutex);
    dir = ControlDirLocked();
  }
  std::vector<Rule> rules;
  if (dir.empty())
    return rules;
  // The file is read again on each call, so a test can add or remove rules while another process
  // runs the engine. A file that does not open gives no rules.
  std::ifstream in(dir + "/rules");
  std::string line;
  while (std::getline(in, line)) {
    auto hash = line.find('#');
    if (hash != std::string::npos)
      line.erase(hash);
    std::istringstream words(line);
    Rule r;
    if (!(words >> r.verb))
      continue;
    r.line = line;
    words >> r.target;
    std::string num;
    // Status words are parsed as hexadecimal and other numbers as decimal, so "10" is 16 in a
    // status rule but 10 in a delay or grow rule.
    if (words >> num)
      r.number = std::strtoull(num.c_str(), nullptr, r.verb == "status" ? 16 : 10);
    // A missing or unreadable count leaves times at 0, which TakeRuleUse treats as unlimited.
    if (words >> r.times) {
    }
    rules.push_back(r);
  }
  return rules;
}

void WriteCountsLocked() {
  std::string dir = ControlDirLocked();
  if (dir.empty())
    return;
  std::string text;
  for (auto &[op, n] : callCounts)
    text += op + " " + std::to_string(n) + "\n";
  for (auto &[op, n] : waitingCounts)
    text += "waiting " + op + " " + std::to_string(n) + "\n";
  // The counts go to a temporary file that is then renamed over the real one, so a reader polling
  // it sees either the old or the new text, not half of one.
  std::string tmp = dir + "/counts.tmp." + std::to_string(getpid());
  FILE *f = fopen(tmp.c_str(), "w");
  if (!f)
    return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  rename(tmp.c_str(), (dir + "/counts").c_str());
}

// Takes one use of a rule limited to n uses; false once they are spent.
bool TakeRuleUse(const Rule &r) {
  if (r.times == 0)
    return true;
  std::lock_guard<std::mutex> lock(controlMutex);
  // Uses are counted by rule text because rules are loaded afresh each time and have no identity
  // of their own. Two identical lines share one count, and a rule removed and put back continues
  // from its old count until ResetCounts.
  uint64_t &used = ruleUses[r.line];
  if (used >= r.times)
    return false;
  ++used;
  return true;
}

// Runs at the entry of every call: counts it, then applies block, delay and
// status rules. Returns true with *injected set when a status rule applies.
bool Enter(const char *op, const std::string &args, KSSTATUS *injected) {
  {
    std::lock_guard<std::mutex> lock(controlMutex);
    // Counted and logged before any waiting, so a test can tell that a blocked call has arrived.
    ++callCounts[op];
    std::string line = args.empty() ? std::string(op) : std::string(op) + " " + args;
    // Bounded, for long fuzzing runs: tests read only recent calls.
    if (callLog.size() >= 100000)
      callLog.erase(callLog.begin(), callLog.begin() + 50000);
    callLog.push_back(line);
    std::string dir = ControlDirLocked();
    if (!dir.empty()) {
      std::ofstream out(dir + "/calls", std::ios::app);
      out << line << "\n";
    }
    WriteCountsLocked();
  }
  bool waited = false;
  for (;;) {
    // The rules are polled every 2 ms, and the call goes on once no block rule for it is left.
    // controlMutex is not held while sleeping, so other calls still run and tests can still read
    // the counts.
    bool blocked = false;
    for (const Rule &r : LoadRules())
      if (r.verb == "block" && r.target == op)
        blocked = true;
    if (!blocked)
      break;
    // The waiting count rises once per blocked call, not once per poll, and line "waiting <op>
    // <n>" in the counts file lets a test see how many calls are held.
    if (!waited) {
      std::lock_guard<std::mutex> lock(controlMutex);
      ++waitingCounts[op];
      WriteCountsLocked();
      waited = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (waited) {
    std::lock_guard<std::mutex> lock(controlMutex);
    --waitingCounts[op];
    WriteCountsLocked();
  }
  for (const Rule &r : LoadRules()) {
    if (r.verb == "delay" && r.target == op)
      std::this_thread::sleep_for(std::chrono::milliseconds(r.number));
  }
  for (const Rule &r : LoadRules()) {
    // The first matching rule with uses left wins, so limited rules take turns: a rule with 2 uses
    // followed by an unlimited one decides calls 1 and 2, then the other decides from call 3. A
    // status of 0 also returns true, making the caller report success without doing its work.
    if (r.verb == "status" && r.target == op && TakeRuleUse(r)) {
      *injected = static_cast<KSSTATUS>(r.number);
      return true;
    }
  }
  return false;
}

// These helpers format arguments for the call log. The strings are built before a call checks its
// parameters, so each one that reads through a pointer must accept null.
std::string H(HANDLE h) {
  char text[32];
  snprintf(text, sizeof text, "0x%llx",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
  return text;
}
std::string Q(const char *name) {
  return name ? "\"" + std::string(name) + "\"" : "null";
}
// Logs the size the caller claims, not the contents, since the buffer may be uninitialised.
std::string B(const void *buffer, uint64_t size) {
  return buffer ? "buf=" + std::to_string(size) : "null";
}
template <class T> std::string L(const T *length) {
  return length ? std::to_string(*length) : "null";
}
template <class T> std::string P(const T *out) {
  return out ? "out" : "null";
}

// ---- the registry ------------------------------------------------------------

std::mutex treeMutex;
// The tree, the open keys and the engine state are guarded by treeMutex. Where both locks are
// needed, treeMutex is taken first and controlMutex inside it, as a grow rule does; the reverse
// order could deadlock.
std::unique_ptr<Key> localMachine;
std::unique_ptr<Key> classesRoot;
// Handles map to paths rather than Key pointers, so deleting a key leaves no dangling pointer
// behind. A handle to a deleted key stays in the table, finds nothing, and works again if the same
// path is created anew.
std::map<uint64_t, Path> openKeys;
int engineState = 0; // 0 not started, 1 running, 2 stopping
// Reset leaves the counter alone, so a handle from before a reset is not given out again.
std::atomic<uint64_t> handleCounter{0};

uint64_t BootTimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t NextHandle() {
  // A handle is not issued before the boot clock has reached its value. RegInitialize starts the
  // counter no lower than that clock, so a process started later in the same boot begins above the
  // handles issued earlier, and a stale handle does not match a new one.
  uint64_t v = handleCounter.fetch_add(1) + 1;
  for (uint64_t now = BootTimeNs(); v > now; now = BootTimeNs()) {
    // nanosleep may return early, so the loop reads the clock again. With v 1,500,000,000 ahead,
    // the wait is 1 s plus 500,000,000 ns.
    uint64_t gap = v - now;
    timespec ts{static_cast<time_t>(gap / 1000000000u), static_cast<long>(gap % 1000000000u)};
    nanosleep(&ts, nullptr);
  }
  return v;
}

UINT64 Now() {
  return static_cast<UINT64>(time(nullptr));
}

bool SameName(const std::string &a, const std::string &b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

void AppendComponents(const char *sub, Path &path) {
  std::string s(sub);
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('\\', i);
    if (j == std::string::npos)
      j = s.size();
    if (j > i)
      path.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// Path of a parent handle plus a sub-path; a status word on failure.
KSSTATUS ParentPath(uint64_t parent, const char *sub, Path &path) {
  if (parent == kCurrentUserRoot)
    return kNotSupported;
  // Root handles are fixed numbers that need no entry in the open-key table; other parents must be
  // open. The path found here may name a key that no longer exists, which is left to FindKey.
  if (parent == kLocalMachineRoot) {
    path.push_back("HKEY_LOCAL_MACHINE");
  } else if (parent == kClassesRoot) {
    path.push_back("HKEY_CLASSES_ROOT");
  } else {
    auto it = openKeys.find(parent);
    if (it == openKeys.end())
      return kInvalidParameter;
    path = it->second;
  }
  if (sub)
    AppendComponents(sub, path);
  return 0;
}

// The path of a handle from the open-key table only.
KSSTATUS TablePath(uint64_t h, Path &path) {
  // Root handles are not in the table, so they fail here, unlike in ParentPath.
  auto it = openKeys.find(h);
  if (it == openKeys.end())
    return kInvalidParameter;
  path = it->second;
  return 0;
}

std::unique_ptr<Key> *RootSlot(const std::string &name) {
  // The comparison is exact because these names come from ParentPath, not from the caller. Names
  // below a root are matched without regard to case.
  if (name == "HKEY_LOCAL_MACHINE")
    return &localMachine;
  if (name == "HKEY_CLASSES_ROOT")
    return &classesRoot;
  return nullptr;
}

Key *FindChild(Key *k, const std::string &name) {
  for (auto &child : k->subkeys)
    if (SameName(child->name, name))
      return child.get();
  return nullptr;
}

Key *FindKey(const Path &path) {
  if (path.empty())
    return nullptr;
  std::unique_ptr<Key> *root = RootSlot(path[0]);
  if (!root || !*root)
    return nullptr;
  Key *k = root->get();
  // Starts at 1 because element 0 chose the root; a path of one element yields the root key
  // itself.
  for (size_t i = 1; i < path.size(); ++i) {
    Key *next = FindChild(k, path[i]);
    if (!next)
      return nullptr;
    k = next;
  }
  return k;
}

bool HasChildren(const Key *k) {
  return !k->subkeys.empty() || !k->values.empty();
}

Value *FindValue(Key *k, const char *name) {
  for (auto &v : k->values)
    if (SameName(v.name, name))
      return &v;
  return nullptr;
}

// Size probe done: apply a grow rule for that value.
void GrowAfterProbe(Value &v) {
  for (const Rule &r : LoadRules()) {
    // The growth comes after the size was reported, which imitates a value changed between probe
    // and read. With 5 bytes stored and a grow number of 3, the probe says 5, and a read with that
    // buffer gets kBufferTooSmall and the new size 8.
    if (r.verb == "grow" && SameName(r.target, v.name) && TakeRuleUse(r)) {
      std::string extra(r.number, 'g');
      if (v.type == 2 && !v.data.empty())
        v.data.insert(v.data.size() - 1, extra); // keep the NUL last
      else
        v.data += extra;
    }
  }
}

// Data part of query and enumeration. *pDataLength holds the buffer size.
KSSTATUS ReadData(Value &v, UINT32 *pValueType, void *pData, UINT32 *pDataLength,
                  bool enumerating) {
  // Such a value cannot be read at all: even a size probe fails, before any output is written.
  if (v.type == 3 && v.noStrings)
    return kUnsuccessful;
  if (pValueType)
    *pValueType = v.type;
  UINT32 size = static_cast<UINT32>(v.data.size());
  if (!pData) {
    *pDataLength = size;
    GrowAfterProbe(v);
    return 0;
  }
  // The needed size is reported along with the error so the caller can retry; the buffer stays
  // untouched.
  if (*pDataLength < size) {
    *pDataLength = size;
    return kBufferTooSmall;
  }
  memcpy(pData, v.data.data(), size);
  *pDataLength = size;
  (void)enumerating;
  return 0;
}

bool Running() {
  return engineState == 1;
}

// With treeMutex held: the key a handle names, found through the open-key
// table (and, when rootsToo, the root handles), or the status word of why
// there is none; `missing` when the path names no key any more.
KSSTATUS KeyOf(uint64_t h, bool rootsToo, KSSTATUS missing, Key *&k) {
  // Checked before the handle, so an engine that is not running gives kInsufficientResources even
  // for an unknown handle. The key returned is valid only while the caller keeps treeMutex.
  if (!Running())
    return kInsufficientResources;
  Path path;
  KSSTATUS st = rootsToo ? ParentPath(h, nullptr, path) : TablePath(h, path);
  if (st != 0)
    return st;
  k = FindKey(path);
  return k ? 0 : missing;
}

} // namespace

namespace fakeengine {

void UseControlDir(const std::string &dir) {
  std::lock_guard<std::mutex> lock(controlMutex);
  controlDir = dir;
  // Marks the choice as made, so the environment variable is not consulted later.
  controlDirChosen = true;
}

uint64_t CallCount(const std::string &op) {
  std::lock_guard<std::mutex> lock(controlMutex);
  auto it = callCounts.find(op);
  return it == callCounts.end() ? 0 : it->second;
}

std::vector<std::string> CallLog() {
  std::lock_guard<std::mutex> lock(controlMutex);
  return callLog;
}

void ResetCounts() {
  std::lock_guard<std::mutex> lock(controlMutex);
  callLog.clear();
  callCounts.clear();
  waitingCounts.clear();
  ruleUses.clear();
  WriteCountsLocked();
}

void Reset() {
  // Runs before treeMutex is taken and releases its own lock on return, so the two locks are not
  // held together here.
  ResetCounts();
  std::lock_guard<std::mutex> lock(treeMutex);
  localMachine.reset();
  classesRoot.reset();
  openKeys.clear();
  engineState = 0;
}

} // namespace fakeengine

extern "C" {

int RegInitialize() {
  KSSTATUS injected = 0;
  // Any status rule makes the start fail with -1; the word itself is lost because this call
  // returns an int.
  if (Enter("RegInitialize", "", &injected))
    return -1;
  // Looked at before the running check, so the rule also fails a repeated call on a running
  // engine, without changing its state.
  for (const Rule &r : LoadRules())
    if (r.verb == "fail-init")
      return -1;
  std::lock_guard<std::mutex> lock(treeMutex);
  // Started: nothing changes. After a failure or a stop it starts afresh.
  if (engineState == 1)
    return 0;
  // Only missing roots are made. A stop keeps the tree and the open keys, so both are there again
  // after a restart.
  if (!localMachine) {
    localMachine = std::make_unique<Key>();
    localMachine->name = "HKEY_LOCAL_MACHINE";
    localMachine->lastWriteTime = Now();
  }
  if (!classesRoot) {
    classesRoot = std::make_unique<Key>();
    classesRoot->name = "HKEY_CLASSES_ROOT";
    classesRoot->lastWriteTime = Now();
  }
  // At least 2^32, which keeps issued handles above the root handle numbers such as 0x80000002.
  // That many nanoseconds is about 4.3 seconds, so handles asked for sooner after boot wait in
  // NextHandle.
  uint64_t start = std::max<uint64_t>(BootTimeNs(), uint64_t{1} << 32);
  uint64_t current = handleCounter.load();
  // The counter is only ever raised, so a restart within one process does not repeat handles.
  if (current < start)
    handleCounter.compare_exchange_strong(current, start);
  engineState = 1;
  return 0;
}

void RegUninitialize() {
  KSSTATUS injected = 0;
  Enter("RegUninitialize", "", &injected);
  std::lock_guard<std::mutex> lock(treeMutex);
  // Only a running engine changes state; before the first start the call leaves it at 0.
  if (engineState == 1)
    engineState = 2;
}

KSSTATUS RegOpenKeyExA(HANDLE parentHandle, const char *pKeyName, UINT32 flags, UINT32 access,
                       HANDLE *pKeyHandle) {
  KSSTATUS st = 0;
  if (Enter("RegOpenKeyExA",
            "parent=" + H(parentHandle) + " name=" + Q(pKeyName) +
                " flags=" + std::to_string(flags) + " access=" + std::to_string(access) +
                " handle=" + P(pKeyHandle),
            &st))
    return st;
  if (!parentHandle || !pKeyName || !pKeyHandle)
    return kInvalidParameter;
  std::lock_guard<std::mutex> lock(treeMutex);
  if (!Running())
    return kInsufficientResources;
  Path path;
  if ((st = ParentPath(HandleValue(parentHandle), pKeyName, path)) != 0)
    return st;
  if (!FindKey(path))
    return kObjectNotFound;
  // Each open gets a handle of its own, even for a key that is open already, and closing one
  // leaves the others valid.
  uint64_t h = NextHandle();
  openKeys[h] = path;
  *pKeyHandle = ToHandle(h);
  return 0;
}

KSSTATUS RegCreateKeyExA(HANDLE parentHandle, const char *pKeyName, UINT32 flags, UINT32 access,
                         HANDLE *pKeyHandle, UINT32 *pDisposition) {
  KSSTATUS st = 0;
  if (Enter("RegCreateKeyExA",
            "parent=" + H(parentHandle) + " name=" + Q(pKeyName) +
                " flags=" + std::to_string(flags) + " access=" + std::to_string(access) +
                " handle=" + P(pKeyHandle) + " disposition=" + P(pDisposition),
            &st))
    return st;
  if (!parentHandle || !pKeyName || !pKeyHandle)
    return kInvalidParameter;
  std::lock_guard<std::mutex> lock(treeMutex);
  if (!Running())
    return kInsufficientResources;
  Path path;
  if ((st = ParentPath(HandleValue(parentHandle), pKeyName, path)) != 0)
    return st;
  std::unique_ptr<Key> *root = RootSlot(path[0]);
  if (!root || !*root)
    return kUnsuccessful;
  Key *k = root->get();
  // Missing keys along the whole path are created, but the disposition tells of the last component
  // only: 1 when it was made, 2 when it was there. With A present, A\B gives 1 the first time and
  // 2 the second; an empty name gives 2 for the parent.
  UINT32 disposition = 2;
  for (size_t i = 1; i < path.size(); ++i) {
    Key *next = FindChild(k, path[i]);
    if (!next) {
      auto fresh = std::make_unique<Key>();
      fresh->name = path[i];
      fresh->lastWriteTime = Now();
      next = fresh.get();
      k->subkeys.push_front(std::move(fresh));
      disposition = 1;
    } else {
      disposition = 2;
    }
    k = next;
  }
  uint64_t h = NextHandle();
  openKeys[h] = path;
  *pKeyHandle = ToHandle(h);
  if (pDisposition)
    *pDisposition = disposition;
  return 0;
}

KSSTATUS RegCloseKey(HANDLE keyHandle) {
  KSSTATUS st = 0;
  if (Enter("RegCloseKey", "key=" + H(keyHandle), &st))
    return st;
  if (!keyHandle)
    return kInvalidParameter;
  std::lock_guard<std::mutex> lock(treeMutex);
  // Works in any engine state, unlike the calls that go through Running(). A second close of the
  // same handle, or a root handle, finds no entry and is refused.
  return openKeys.erase(HandleValue(keyHandle)) ? 0 : kInvalidParameter;
}

KSSTATUS RegDeleteKeyA(HANDLE parentHandle, const char *pKeyName) {
  KSSTATUS st = 0;
  if (Enter("RegDeleteKeyA", "parent=" + H(parentHandle) + " name=" + Q(pKeyName), &st))
    return st;
  if (!parentHandle || !pKeyName)
    return kInvalidParameter;
  std::lock_guard<std::mutex> lock(treeMutex);
  if (!Running())
    return kInsufficientResources;
  Path path;
  if ((st = ParentPath(HandleValue(parentHandle), pKeyName, path)) != 0)
    return st;
  Key *k = FindKey(path);
  if (!k)
    return kObjectNotFound;
  // Only subkeys hold a deletion back; values go with their key.
  if (!k->subkeys.empty())
    return kUnsuccessful;
  if (path.size() == 1) {
    // An empty name under a root handle reaches this case. The root stays absent, so creating
    // below it fails, until a stop and a new start make it again.
    RootSlot(path[0])->reset();
    return 0;
  }
  Path parentPath(path.begin(), path.end() - 1);
  Key *parent = FindKey(parentPath);
  // Compares addresses, so exactly the key found above is removed. The parent exists, since that
  // lookup passed through it.
  parent->subkeys.remove_if([k](const std::unique_ptr<Key> &c) { return c.get() == k; });
  return 0;
}

KSSTATUS RegEnumKeyExA(HANDLE keyHandle, UINT32 index, char *pSubKeyName, int *pSubKeyNameLength,
                       UINT64 *pLastWriteTime) {
  KSSTATUS st = 0;
  if (Enter("RegEnumKeyExA",
            "key=" + H(keyHandle) + " index=" + std::to_string(index) + " name=" +
                B(pSubKeyName, pSubKeyNameLength ? static_cast<uint64_t>(*pSubKeyNameLength) : 0) +
                " namelen=" + L(pSubKeyNameLength) + " time=" + P(pLastWriteTime),
            &st))
    return st;
  if (!keyHandle || !pSubKeyNameLength)
    return kInvalidParameter;
  std::lock_guard<std::mutex> lock(treeMutex);
  Key *k = nullptr;
  // Root handles are accepted here, while the value calls and RegQueryInfoKeyA take only opened
  // keys.
  if ((st = KeyOf(HandleValue(keyHandle), true, kUnsuccessful, k)) != 0)
    return st;
  if (!HasChildren(k))
    return kNoMoreEntries;
  if (index >= k->subkeys.size())
    return kNoMoreEntries;
  auto it = k->subkeys.begin();
  // Index 0 is the newest subkey. Creating or deleting a key between two calls shifts the indexes,
  // so an enumeration in progress can repeat or miss a name.
  std::advance(it, index);
  const Key &target = **it;
  int size = static_cast<int>(target.name.size());
  if (!pSubKeyName) {
    *pSubKeyNameLength = size + 1;
    return 0;
  }
  // The reported length includes the final NUL, so "Abc" needs 4: a buffer of 3 is refused and the
  // length set to 4. The write time is filled in only when the name was copied.
  if (*pSubKeyNameLength <= size) {
    *pSubKeyNameLength = size + 1;
    return kBufferTooSmall;
  }
  memcpy(pSubKeyName, target.name.c_str(), target.name.size() + 1);
  *pSubKeyNameLength = size + 1;
  if (pLastWriteTime)
    *pLastWriteTime = target.lastWriteTime;
  return 0;
}

KSSTATUS RegQueryInfoKeyA(HANDLE keyHandle, UINT32 *pSubKeyCount, UINT32 *pMaxSubKeyLength,
                          UINT32 *pMaxClassLength, UINT32 *pValueCount, UINT32 *pMaxValueNameLength,
                          UINT32 *pMaxValueLength, UINT64 *pLastWriteTime) {
  KSSTATUS st = 0;
  if (Enter("RegQueryInfoKeyA",
            "key=" + H(keyHandle) + " outs=" + P(pSubKeyCount) + P(pMaxSubKeyLength) +
                P(pMaxClassLength) + P(pValueCount) + P(pMaxValueNameLength) + P(pMaxValueLength) +
                P(pLastWriteTime),
            &st))
    return st;
  if (!keyHandle)
    return kInvalidParameter;
  std::lock_guard<std::mutex> lock(treeMutex);
  Key *k = nullptr;
  if ((st = KeyOf(HandleValue(keyHandle), false, kUnsuccessful, k)) != 0)
    return st;
  UINT32 subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxValue = 0;
  for (auto &c : k->subkeys) {
    ++subKeys;
    maxSubKey = std::max<UINT32>(maxSubKey, static_cast<UINT32>(c->name.size() + 1));
  }
  for (auto &v : k->values) {
    // One multi-string without strings makes the whole query fail, before any output is written.
    if (v.type == 3 && v.noStrings)
      return kUnsuccessful;
    ++values;
    // Name lengths count the final NUL and data lengths are plain stored bytes, so the maxima can
    // size buffers for RegEnumValueA directly.
    maxValueName = std::max<UINT32>(maxValueName, static_cast<UINT32>(v.name.size() + 1));
    maxValue = std::max<UINT32>(maxValue, static_cast<UINT32>(v.data.size()));
  }
  if (pSubKeyCount)
    *pSubKeyCount = subKeys;
  if (pMaxSubKeyLength)
    *pMaxSubKeyLength = maxSubKey;
  if (pValueCount)
    *pValueCount = values;
  if (pMaxValueNameLength)
    *pMaxValueNameLength = maxValueName;
  if (pMaxValueLength)
    *pMaxValueLength = maxValue;
  if (pLastWriteTime)
    *pLastWriteTime = k->lastWriteTime;
  return 0;
}

KSSTATUS RegSetValueExA(HANDLE keyHandle, const char *pValueName, UINT32 type, void *pData,
                        UINT32 length) {
  KSSTATUS st = 0;
  if (Enter("RegSetValueExA",
            "key=" + H(keyHandle) + " name=" + Q(pValueName) + " type=" + std::to_string(type) +
                " data=" + B(pData, length) + " len=" + std::to_string(length),
            &st))
    return st;
  uint64_t h = HandleValue(keyHandle);
  if (IsRoot(h))
    return kInvalidHandle;
  // A number shorter than its type is refused, as the engine does.
  if (!keyHandle || !pValueName || !pData || length == 0 || (type == 1 && length < 4) ||
      (type == 4 && length < 8))
    return kInvalidParameter;
  std::lock_guard<std::mutex> lock(treeMutex);
  Key *k = nullptr;
  if ((st = KeyOf(h, false, kUnsuccessful, k)) != 0)
    return st;
  const char *bytes = static_cast<const char *>(pData);
  // The new value is built completely before the old one is touched, so a refused write leaves the
  // key as it was.
  Value v;
  v.name = pValueName;
  v.type = type;
  switch (type) {
  case 0:
    if (length > 1024)
      return kUnsuccessful;
    v.data.assign(bytes, length);
    break;
  case 1:
    v.data.assign(bytes, 4); // the first 4 bytes
    break;
  case 4:
    v.data.assign(bytes, 8);
    break;
  case 2: {
    // Text ends at the first NUL or at length, and one NUL is then added: both "ab" with length 2
    // and "ab\0cd" with length 5 are stored as the 3 bytes "ab\0".
    const void *nul = memchr(bytes, 0, length);
    size_t n = nul ? static_cast<size_t>(static_cast<const char *>(nul) - bytes) : length;
    v.data.assign(bytes, n);
    v.data.push_back('\0');
    break;
  }
  case 3: {
    UINT32 remaining = length;
    const char *pos = bytes;
    bool any = false;
    for (;;) {
      // Takes one string per turn until an empty one ends the list. "a\0b\0\0" with length 5
      // leaves 3 bytes after "a", 1 after "b", then ends and stores the same 5 bytes. "a\0" alone
      // leaves 0 bytes, so the next search finds no NUL and the write is refused. Bytes after the
      // ending NUL are dropped.
      const void *nul = memchr(pos, 0, remaining);
      if (!nul)
        return kInvalidParameter;
      UINT32 n = static_cast<UINT32>(static_cast<const char *>(nul) - pos) + 1;
      remaining -= n;
      if (n == 1)
        break;
      v.data.append(pos, n);
      any = true;
      pos += n;
    }
    v.data.push_back('\0');
    // A lone NUL is accepted by the write but marked, so that later reads fail in ReadData.
    v.noStrings = !any;
    break;
  }
  default:
    return kUnsuccessful;
  }
  // Replacing also takes over the new spelling of the name and moves the value to the front, which
  // changes its enumeration index.
  k->values.remove_if([&](const Value &old) { return SameName(old.name, pValueName); });
  k->values.push_front(std::move(v));
  k->lastWriteTime = Now();
  return 0;
}

KSSTATUS RegQueryValueExA(HANDLE keyHandle, const char *pValueName, UINT32 *pValueType, void *pData,
                          UINT32 *pDataLength) {
  KSSTATUS st = 0;
  if (Enter("RegQueryValueExA",
            "key=" + H(keyHandle) + " name=" + Q(pValueName) + " type=" + P(pValueType) +
                " data=" + B(pData, pDataLength ? *pDataLength : 0) + " len=" + L(pDataLength),
            &st))
    return st;
  uint64_t h = HandleValue(keyHandle);
  // Values cannot be read through a root handle, whatever the other arguments are; enumeration
  // below answers such a handle with an end of list instead.
  if (IsRoot(h))
    return kInvalidHandle;
  if (!keyHandle || !pValueName || !pDataLength)
    return kInvalidParameter;
  std::lock_guard<std::mutex> lock(treeMutex);
  Key *k = nullptr;
  if ((st = KeyOf(h, false, kUnsuccessful, k)) != 0)
    return st;
  if (!HasChildren(k))
    return kObjectNotFound;
  Value *v = FindValue(k, pValueName);
  if (!v)
    return kObjectNotFound;
  return ReadData(*v, pValueType, pData, pDataLength, false);
}

KSSTATUS RegEnumValueA(HANDLE keyHandle, UINT32 index, char *pValueName, UINT32 *pValueNameLength,
                       UINT32 *pValueType, void *pData, UINT32 *pDataLength) {
  KSSTATUS st = 0;
  if (Enter("RegEnumValueA",
            "key=" + H(keyHandle) + " index=" + std::to_string(index) +
                " name=" + B(pValueName, pValueNameLength ? *pValueNameLength : 0) +
                " namelen=" + L(pValueNameLength) + " type=" + P(pValueType) +
                " data=" + B(pData, pDataLength ? *pDataLength : 0) + " len=" + L(pDataLength),
            &st))
    return st;
  uint64_t h = HandleValue(keyHandle);
  if (IsRoot(h))
    return kNoMoreEntries;
  if (!keyHandle || !pValueNameLength || !pDataLength)
    return kInvalidParameter;
  std::lock_guard<std::mutex> lock(treeMutex);
  Key *k = nullptr;
  if ((st = KeyOf(h, false, kUnsuccessful, k)) != 0)
    return st;
  if (!HasChildren(k))
    return kNoMoreEntries;
  if (index >= k->values.size())
    return kNoMoreEntries;
  auto it = k->values.begin();
  std::advance(it, index);
  Value &v = *it;
  UINT32 size = static_cast<UINT32>(v.name.size());
  // Name and data are handled separately: a name buffer that is too small does not stop the data
  // from being read, and both needed sizes come back in one call. If both fail, the data error is
  // returned.
  KSSTATUS nameResult = 0;
  if (!pValueName) {
    *pValueNameLength = size + 1;
  } else if (*pValueNameLength > size) {
    memcpy(pValueName, v.name.c_str(), v.name.size() + 1);
    *pValueNameLength = size + 1;
  } else {
    *pValueNameLength = size + 1;
    nameResult = kBufferTooSmall;
  }
  KSSTATUS dataResult = ReadData(v, pValueType, pData, pDataLength, true);
  return dataResult != 0 ? dataResult : nameResult;
}

KSSTATUS RegDeleteValueA(HANDLE keyHandle, const char *pValueName) {
  KSSTATUS st = 0;
  if (Enter("RegDeleteValueA", "key=" + H(keyHandle) + " name=" + Q(pValueName), &st))
    return st;
  if (!keyHandle || !pValueName)
    return kInvalidParameter;
  std::lock_guard<std::mutex> lock(treeMutex);
  Key *k = nullptr;
  // A key deleted under its open handle gives kObjectNotFound here, where the other value calls
  // return kUnsuccessful.
  if ((st = KeyOf(HandleValue(keyHandle), false, kObjectNotFound, k)) != 0)
    return st;
  size_t before = k->values.size();
  k->values.remove_if([&](const Value &v) { return SameName(v.name, pValueName); });
  // An unchanged size means no name matched; the write time then stays as it was.
  if (k->values.size() == before)
    return kObjectNotFound;
  k->lastWriteTime = Now();
  return 0;
}

// The maintenance calls only record their argument and return what a
// "status <Op> <hex>" rule gives (0 without one); the real work is the
// engine's.
KSSTATUS RegImportToDb(char *pXmlRegFilePath) {
  KSSTATUS st = 0;
  // The result of Enter can be dropped because st stays 0 unless a status rule fills it. Block and
  // delay rules apply here too.
  Enter("RegImportToDb", "path=" + Q(pXmlRegFilePath), &st);
  return st;
}

KSSTATUS RegExportFromDb(char *pXmlRegFilePath) {
  KSSTATUS st = 0;
  Enter("RegExportFromDb", "path=" + Q(pXmlRegFilePath), &st);
  return st;
}

KSSTATUS RegCheckDb() {
  KSSTATUS st = 0;
  Enter("RegCheckDb", "", &st);
  return st;
}

void RegDescribeStartFailure(char *pszText, size_t size) {
  // Longer text is cut to fit and still NUL-terminated; a null or zero-sized buffer is left alone.
  if (pszText && size)
    snprintf(pszText, size, "%s", "the fake engine was told to fail");
}

} // extern "C"

namespace regengine {

// The fake logs no engine lines.
void SetEngineLineSink(EngineLineSink) {}

} // namespace regengine
