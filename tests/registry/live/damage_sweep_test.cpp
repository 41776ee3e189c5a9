// Damaged copies of two registries through the real programs. Each copy of
// a registry database gets bytes overwritten in one place: a block of its
// data file (every block in turn), a random offset of the data file, the
// database header, or the logs; half of the copies have the checksum of the
// block (or header) they damaged made valid again (docs/file-format.md), so
// that only the structure checks can tell. Each copy then goes through
// `cvregtool check`, cvregd with an open, an enumeration of the subkeys and
// of the values and a get of every value of every key the sound registry
// has (in one order on even copies, the other way round on odd ones), and
// `cvregtool export` onto an existing file.
//
// Each copy's outcome is one of: no effect (everything answers as the sound
// registry does and check finds nothing), clean errors (every answer that
// differs is a failure that says so: the general failure, a refused start,
// a failed export that left its target as it was), a wrong answer without
// an error ("not found" for a key or value the registry has, an enumeration
// that ends early or names something else, a value whose data differs, an
// export that exits 0 with other contents), a hang (a program or the
// requests past their time) or a crash (a program killed by a signal). The
// counts are printed; a wrong answer, a hang or a crash fails the test.
//
// Damage that changes only the bytes of a value's text, with the checksum
// made valid, cannot be told by anything (no checksum covers a value): such
// a copy answers with the changed text and is counted apart ("changed value
// text"), with what changed, so that it can be looked at.
//
// Flags (after the gtest ones): --sweep-copies=N copies per registry
// (default 6: the short run of ctest), --sweep-full (every block of each
// data file, then random offsets, the header and the logs: over 300 copies
// for the two registries), --sweep-seed=S (default 101).
#include "cvreg.h"
#include "daemon_fixture.h"
#include "private_mounts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cvregtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct SweepFlags {
  size_t copies = 6;
  bool full = false;
  uint32_t seed = 101;
} g_sweep;

constexpr KSSTATUS kUnsuccessful = 0xC7F10001u;
constexpr KSSTATUS kNotFound = 0xC7F1000Bu;
constexpr KSSTATUS kNoMoreEntries = 0xC7F10009u;
constexpr size_t kBlock = 4096;

using Ran = ProgramRun;

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// ---------------------------------------------------------------------------
// The registries
// ---------------------------------------------------------------------------

// About 3,000 keys: HKLM\Software\G00..G29, each with 100 keys of a 32-bit
// number and one value of another type.
std::string GeneratedRegistry() {
  std::mt19937 rng(7);
  std::string t = "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x69400000\">\n"
                  "<key name=\"Software\" lastwritetime=\"0x69400000\">\n";
  char line[256];
  for (int g = 0; g < 30; g++) {
    snprintf(line, sizeof line, "<key name=\"G%02d\" lastwritetime=\"0x69400000\">\n", g);
    t += line;
    for (int k = 0; k < 100; k++) {
      snprintf(line, sizeof line,
               "<key name=\"K%03d\" lastwritetime=\"0x69400000\"><kval name=\"v1\" "
               "type=\"uint32\"><value>%u</value></kval>",
               k, static_cast<unsigned>(rng()));
      t += line;
      switch (k % 4) {
      case 0:
        snprintf(line, sizeof line,
                 "<kval name=\"s\" type=\"string\"><value>text %d %d</value></kval>", g, k);
        break;
      case 1:
        snprintf(line, sizeof line,
                 "<kval name=\"m\" type=\"mstring\"><value>a%d</value><value>b%d</value></kval>", g,
                 k);
        break;
      case 2:
        snprintf(line, sizeof line,
                 "<kval name=\"b\" type=\"binary\"><value>%08x%08x</value></kval>",
                 static_cast<unsigned>(rng()), static_cast<unsigned>(rng()));
        break;
      default:
        snprintf(line, sizeof line,
                 "<kval name=\"q\" type=\"uint64\"><value>0x%x%08x</value></kval>",
                 static_cast<unsigned>(rng()), static_cast<unsigned>(rng()));
        break;
      }
      t += line;
      t += "</key>\n";
    }
    t += "</key>\n";
  }
  t += "</key>\n</key>\n<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0x69400000\"/>\n";
  return t;
}

// ---------------------------------------------------------------------------
// What the daemon answers
// ---------------------------------------------------------------------------

struct ValueModel {
  std::string name;
  UINT32 type = 0;
  std::string data;
};

struct KeyModel {
  std::vector<std::string> subkeys;
  std::vector<ValueModel> values;
};

// Key paths below their root handle ("" for the root itself) by root.
struct Model {
  std::map<std::string, KeyModel> keys; // "HKLM" or "HKCR", '\\', the path
};

HANDLE RootOf(const std::string &path, std::string *pSub) {
  const size_t slash = path.find('\\');
  *pSub = slash == std::string::npos ? "" : path.substr(slash + 1);
  return path.compare(0, 4, "HKLM") == 0 ? HKEY_LOCAL_MACHINE : HKEY_CLASSES_ROOT;
}

// Reads a whole key through the daemon (the sound registry): its subkeys
// and values in the order the enumerations give them.
bool ReadKey(HANDLE key, bool root, KeyModel *pKey) {
  std::vector<char> data(1 << 20);
  for (UINT32 i = 0;; i++) {
    char name[4096];
    int length = sizeof name;
    KSSTATUS st = CVRegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (st == kNoMoreEntries)
      break;
    if (st != 0)
      return false;
    pKey->subkeys.push_back(name);
  }
  for (UINT32 i = 0; !root; i++) {
    char name[4096];
    int length = sizeof name;
    UINT32 type = 0;
    UINT32 size = static_cast<UINT32>(data.size());
    KSSTATUS st = CVRegEnumValueA(key, i, name, &length, nullptr, &type, data.data(), &size);
    if (st == kNoMoreEntries)
      break;
    if (st != 0)
      return false;
    pKey->values.push_back({name, type, std::string(data.data(), size)});
  }
  return true;
}

bool BuildModel(Model *pModel) {
  std::vector<std::string> todo = {"HKLM", "HKCR"};
  while (!todo.empty()) {
    const std::string path = todo.back();
    todo.pop_back();
    std::string sub;
    HANDLE root = RootOf(path, &sub);
    HANDLE key = root;
    if (!sub.empty() && CVRegOpenKeyExA(root, sub.c_str(), 0, 0, &key) != 0)
      return false;
    KeyModel &model = pModel->keys[path];
    const bool ok = ReadKey(key, sub.empty(), &model);
    if (!sub.empty())
      CVRegCloseKey(key);
    if (!ok)
      return false;
    for (const std::string &child : model.subkeys)
      todo.push_back(path + "\\" + child);
  }
  return true;
}

// What the requests over a damaged copy met.
struct Answers {
  size_t requests = 0;
  size_t cleanErrors = 0;           // the general failure
  std::vector<std::string> wrong;   // wrong answers without an error
  std::vector<std::string> changed; // a value's data differs, nothing else
};

std::string Hex(KSSTATUS st) {
  char text[16];
  snprintf(text, sizeof text, "%08X", st);
  return text;
}

// One failed or wrong answer: the general failure is a clean error, any
// other status a wrong answer.
void Failed(Answers &a, KSSTATUS st, const std::string &what) {
  if (st == kUnsuccessful)
    a.cleanErrors++;
  else
    a.wrong.push_back(what + ": " + Hex(st));
}

void CompareValue(Answers &a, const std::string &where, const ValueModel &want, KSSTATUS st,
                  UINT32 type, const std::string &data) {
  if (st != 0)
    Failed(a, st, where);
  else if (type != want.type)
    a.wrong.push_back(where + ": type " + std::to_string(type));
  else if (data != want.data)
    a.changed.push_back(where + ": \"" + data + "\" for \"" + want.data + "\"");
}

void AskKey(Answers &a, const std::string &path, const KeyModel &want, bool valuesFirst) {
  std::string sub;
  HANDLE root = RootOf(path, &sub);
  HANDLE key = root;
  if (!sub.empty()) {
    a.requests++;
    KSSTATUS st = CVRegOpenKeyExA(root, sub.c_str(), 0, 0, &key);
    if (st != 0) {
      Failed(a, st, "open " + path);
      return;
    }
  }
  std::vector<char> data(1 << 20);
  auto enumKeys = [&] {
    for (UINT32 i = 0;; i++) {
      char name[4096];
      int length = sizeof name;
      a.requests++;
      KSSTATUS st = CVRegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
      const std::string where = "enum keys " + path + " #" + std::to_string(i);
      if (st == kNoMoreEntries && i == want.subkeys.size())
        return;
      if (st != 0) {
        Failed(a, st, where);
        return;
      }
      if (i >= want.subkeys.size() || want.subkeys[i] != name) {
        a.wrong.push_back(where + ": \"" + name + "\"");
        return;
      }
    }
  };
  auto enumValues = [&] {
    for (UINT32 i = 0; !sub.empty(); i++) {
      char name[4096];
      int length = sizeof name;
      UINT32 type = 0;
      UINT32 size = static_cast<UINT32>(data.size());
      a.requests++;
      KSSTATUS st = CVRegEnumValueA(key, i, name, &length, nullptr, &type, data.data(), &size);
      const std::string where = "enum values " + path + " #" + std::to_string(i);
      if (st == kNoMoreEntries && i == want.values.size())
        return;
      if (st != 0) {
        Failed(a, st, where);
        return;
      }
      if (i >= want.values.size() || want.values[i].name != name) {
        a.wrong.push_back(where + ": \"" + name + "\"");
        return;
      }
      CompareValue(a, where, want.values[i], st, type, std::string(data.data(), size));
    }
  };
  auto gets = [&] {
    for (const ValueModel &v : want.values) {
      UINT32 type = 0;
      UINT32 size = static_cast<UINT32>(data.size());
      a.requests++;
      KSSTATUS st = CVRegQueryValueExA(key, v.name.c_str(), nullptr, &type, data.data(), &size);
      CompareValue(a, "get " + path + " " + v.name, v, st, type,
                   st == 0 ? std::string(data.data(), size) : std::string());
    }
  };
  if (valuesFirst) {
    gets();
    enumValues();
    enumKeys();
  } else {
    enumKeys();
    enumValues();
    gets();
  }
  if (!sub.empty())
    CVRegCloseKey(key);
}

// Asks every key of the model in a child process (a hang must not stop the
// test): the child writes its findings, one a line, to reportPath.
void AskAll(const Model &model, bool reversed, const std::string &reportPath) {
  Answers a;
  std::vector<const std::pair<const std::string, KeyModel> *> keys;
  for (const auto &k : model.keys)
    keys.push_back(&k);
  if (reversed)
    std::reverse(keys.begin(), keys.end());
  for (const auto *k : keys)
    AskKey(a, k->first, k->second, reversed);
  FILE *out = fopen(reportPath.c_str(), "w");
  if (!out)
    return;
  fprintf(out, "R %zu\nE %zu\n", a.requests, a.cleanErrors);
  for (const std::string &w : a.wrong)
    fprintf(out, "W %s\n", w.c_str());
  for (const std::string &c : a.changed)
    fprintf(out, "C %s\n", c.c_str());
  fprintf(out, "END\n");
  fclose(out);
}

// ---------------------------------------------------------------------------
// Damage
// ---------------------------------------------------------------------------

// The fast checksum: byte sum mod 256 and byte XOR, (sum << 16) + xor.
uint32_t FastChecksum(const std::string &bytes, size_t from, size_t to, uint32_t sum = 0,
                      uint32_t x = 0) {
  for (size_t i = from; i < to; i++) {
    sum = (sum + static_cast<uint8_t>(bytes[i])) & 0xFF;
    x ^= static_cast<uint8_t>(bytes[i]);
  }
  return (sum << 16) + x;
}

// Makes the checksum of the data-file block at offset valid again: over
// the used part of free and logical-file header blocks, the whole block
// otherwise, the checksum field (offset 24) counted as zero.
void RestampBlock(std::string &file, size_t off) {
  uint16_t avail = 0;
  memcpy(&avail, &file[off + 28], 2);
  const uint8_t type = static_cast<uint8_t>(file[off + 31]);
  size_t len = kBlock;
  if (type <= 1) {
    if (avail > kBlock - 32)
      return;
    len = kBlock - avail;
  }
  std::string block = file.substr(off, len);
  memset(&block[24], 0, 4);
  const uint32_t sum = FastChecksum(block, 0, block.size());
  memcpy(&file[off + 24], &sum, 4);
}

// The database header's checksum: the 512 bytes, 252-255 counted as zero.
void RestampHeader(std::string &file) {
  std::string hdr = file.substr(0, 512);
  memset(&hdr[252], 0, 4);
  const uint32_t sum = FastChecksum(hdr, 0, hdr.size());
  memcpy(&file[252], &sum, 4);
}

enum class Where { Block, Offset, Header, Log };

struct Damage {
  Where where = Where::Block;
  size_t block = 0; // Block: the block of the data file
  bool restamp = false;
  uint32_t seed = 0;
  std::string describe() const {
    const char *names[] = {"block", "offset", "header", "log"};
    return std::string(names[static_cast<int>(where)]) +
           (where == Where::Block ? " " + std::to_string(block) : "") + " seed " +
           std::to_string(seed) + (restamp ? " restamped" : "");
  }
};

void Overwrite(std::string &file, size_t off, size_t n, std::mt19937 &rng) {
  for (size_t i = 0; i < n && off + i < file.size(); i++)
    file[off + i] = static_cast<char>(rng());
}

// Applies one damage to the closed database in dir. Empty, or what went
// wrong.
std::string Apply(const std::string &dir, const Damage &d) {
  std::mt19937 rng(d.seed);
  const std::string data = dir + "/corvane_registry.01";
  const std::string control = dir + "/corvane_registry.db";
  std::string path = data;
  std::string file;
  switch (d.where) {
  case Where::Block:
  case Where::Offset: {
    file = ReadFile(data);
    const size_t blocks = file.size() / kBlock;
    if (!blocks)
      return "no data file";
    size_t off;
    if (d.where == Where::Block) {
      off = d.block * kBlock + 32 + rng() % (kBlock - 32 - 20);
      Overwrite(file, off, 16 + rng() % 5, rng);
    } else {
      off = rng() % (blocks * kBlock - 64);
      Overwrite(file, off, 1 + rng() % 64, rng);
    }
    if (d.restamp) {
      RestampBlock(file, off / kBlock * kBlock);
      const size_t end = std::min(off + 64, file.size() - 1);
      if (end / kBlock != off / kBlock)
        RestampBlock(file, end / kBlock * kBlock);
    }
    break;
  }
  case Where::Header:
    path = control;
    file = ReadFile(control);
    if (file.size() < 512)
      return "no header";
    Overwrite(file, rng() % 250, 1 + rng() % 14, rng);
    if (d.restamp)
      RestampHeader(file);
    break;
  case Where::Log: {
    // The roll-forward log's files, else the control file's rollback log.
    std::vector<std::string> logs;
    for (const auto &e : fs::directory_iterator(dir + "/corvane_registry.rfl"))
      if (e.is_regular_file() && fs::file_size(e.path()) > 0)
        logs.push_back(e.path().string());
    std::sort(logs.begin(), logs.end());
    path = logs.empty() ? control : logs[rng() % logs.size()];
    file = ReadFile(path);
    const size_t from = logs.empty() ? kBlock : 0;
    if (file.size() <= from + 64)
      return "";
    Overwrite(file, from + rng() % (file.size() - from - 64), 1 + rng() % 64, rng);
    break;
  }
  }
  WriteFile(path, file);
  return "";
}

// ---------------------------------------------------------------------------
// One copy
// ---------------------------------------------------------------------------

enum class Outcome { NoEffect, CleanErrors, Wrong, Changed, Hang, Crash };
const char *const kOutcomeNames[] = {
    "no effect",          "clean errors", "wrong answer without error",
    "changed value text", "hang",         "crash"};

struct CopyResult {
  Outcome outcome = Outcome::NoEffect;
  std::string detail;
};

struct Registry {
  std::string name;
  std::string sound; // the sound database's folder
  std::string soundExport;
  Model model;
  size_t blocks = 0;
};

std::string CopyDb(const std::string &from, const std::string &to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::copy(from, to, fs::copy_options::recursive, ec);
  return ec ? ec.message() : "";
}

CopyResult RunCopy(const Registry &reg, const Damage &d, const std::string &work, size_t number) {
  CopyResult r;
  const std::string tool = RegistryToolProgram();
  const std::string db = work + "/db";
  std::string why = CopyDb(reg.sound, db);
  if (why.empty())
    why = Apply(db, d);
  if (!why.empty()) {
    r.outcome = Outcome::Wrong;
    r.detail = "the copy could not be made: " + why;
    return r;
  }
  const std::map<std::string, std::string> env = {{"CORVANE_REG_DB_DIR", db}};
  std::vector<std::string> wrong;
  std::vector<std::string> changed;
  bool anyError = false;
  bool hang = false;
  bool crash = false;
  auto program = [&](const Ran &ran, const char *what) {
    if (ran.timedOut) {
      hang = true;
      wrong.push_back(std::string(what) + " did not end");
    } else if (ran.signal) {
      crash = true;
      wrong.push_back(std::string(what) + " was killed by signal " + std::to_string(ran.signal) +
                      ": " + ran.out.substr(0, 400));
    }
  };

  const Ran checked = RunProgram({tool, "check"}, env, 300s);
  program(checked, "check");
  const bool checkFound = checked.status != 0;
  anyError |= checkFound;

  // The requests.
  {
    DaemonProcess daemon;
    if (!daemon.start({}, env)) {
      wrong.push_back("cvregd did not start: " + daemon.describe());
    } else if (!daemon.waitReady(30s)) {
      auto exit = daemon.wait(30s);
      if (!exit) {
        hang = true;
        wrong.push_back("cvregd neither answered nor ended");
      } else if (!exit->exited) {
        crash = true;
        wrong.push_back("cvregd was killed at its start by signal " + std::to_string(exit->status));
      } else if (exit->status == 0) {
        wrong.push_back("cvregd ended at its start with status 0");
      } else {
        anyError = true; // a refused start says why
      }
    } else {
      const std::string report = work + "/answers";
      unlink(report.c_str());
      pid_t pid = fork();
      if (pid == 0) {
        AskAll(reg.model, number % 2 == 1, report);
        _exit(0);
      }
      int status = 0;
      const auto giveUp = std::chrono::steady_clock::now() + 300s;
      bool ended = false;
      while (!ended) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended && std::chrono::steady_clock::now() > giveUp) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          hang = true;
          wrong.push_back("the requests did not end");
          break;
        }
        if (!ended)
          std::this_thread::sleep_for(10ms);
      }
      if (!daemon.running()) {
        auto exit = daemon.wait(1s);
        if (exit && !exit->exited) {
          crash = true;
          wrong.push_back("cvregd was killed by signal " + std::to_string(exit->status));
        } else {
          wrong.push_back("cvregd ended while serving");
        }
      } else {
        daemon.sigterm();
        auto exit = daemon.wait(60s);
        if (!exit) {
          hang = true;
          wrong.push_back("cvregd did not stop");
        } else if (!exit->exited) {
          crash = true;
          wrong.push_back("cvregd was killed by signal " + std::to_string(exit->status) +
                          " while stopping");
        }
      }
      std::istringstream lines(ReadFile(report));
      std::string line;
      bool complete = false;
      while (std::getline(lines, line)) {
        if (line.rfind("E ", 0) == 0)
          anyError |= std::stoul(line.substr(2)) > 0;
        else if (line.rfind("W ", 0) == 0)
          wrong.push_back(line.substr(2));
        else if (line.rfind("C ", 0) == 0)
          changed.push_back(line.substr(2));
        else if (line == "END")
          complete = true;
      }
      if (!complete && !hang && !crash)
        wrong.push_back("the requests ended without their report");
    }
  }

  // The export onto an existing file.
  const std::string target = work + "/export.xml";
  WriteFile(target, "old\n");
  const Ran exported = RunProgram({tool, "export", target}, env, 300s);
  program(exported, "export");
  if (exported.status == 0) {
    if (ReadFile(target) != reg.soundExport && changed.empty())
      wrong.push_back("export exited 0 with other contents");
  } else if (!exported.timedOut && !exported.signal) {
    anyError = true;
    if (ReadFile(target) != "old\n")
      wrong.push_back("a failed export changed its target");
  }

  if (crash)
    r.outcome = Outcome::Crash;
  else if (hang)
    r.outcome = Outcome::Hang;
  else if (!wrong.empty())
    r.outcome = Outcome::Wrong;
  else if (!changed.empty())
    r.outcome = Outcome::Changed;
  else
    r.outcome = anyError ? Outcome::CleanErrors : Outcome::NoEffect;
  std::string detail;
  for (size_t i = 0; i < wrong.size() && i < 5; i++)
    detail += "\n    " + wrong[i];
  for (size_t i = 0; i < changed.size() && i < 3; i++)
    detail += "\n    changed: " + changed[i];
  if (r.outcome == Outcome::Wrong || r.outcome == Outcome::Hang || r.outcome == Outcome::Crash ||
      r.outcome == Outcome::Changed)
    detail += "\n    check exit " + std::to_string(checked.status) + ", export exit " +
              std::to_string(exported.status);
  r.detail = detail;
  return r;
}

// The copies of one registry: every block first, then random offsets, the
// header and the logs, restamped and not by turns; count copies in all.
std::vector<Damage> Plan(const Registry &reg, size_t count, std::mt19937 &rng) {
  std::vector<Damage> plan;
  size_t stamped = 0;
  // Half of the copies restamped, counted over the whole plan (the logs
  // have no block checksum to make valid again).
  auto add = [&](Damage d) {
    d.restamp = d.where != Where::Log && stamped * 2 <= plan.size();
    stamped += d.restamp;
    d.seed = static_cast<uint32_t>(rng());
    plan.push_back(d);
  };
  for (size_t b = 0; b < reg.blocks && plan.size() < count; b++) {
    Damage d;
    d.where = Where::Block;
    d.block = b;
    add(d);
  }
  const Where others[] = {Where::Offset, Where::Offset, Where::Header, Where::Log};
  for (size_t i = 0; plan.size() < count; i++) {
    Damage d;
    d.where = others[i % 4];
    add(d);
  }
  return plan;
}

// Short run: a few blocks of each registry, restamped and not, a header and
// a random offset.
std::vector<Damage> ShortPlan(const Registry &reg, size_t count, std::mt19937 &rng) {
  std::vector<Damage> plan;
  const Where kinds[] = {Where::Block, Where::Block, Where::Offset, Where::Header, Where::Log};
  for (size_t i = 0; i < count; i++) {
    Damage d;
    d.where = kinds[i % 5];
    d.block = reg.blocks ? rng() % reg.blocks : 0;
    d.restamp = d.where != Where::Log && i % 2 == 0;
    d.seed = static_cast<uint32_t>(rng());
    plan.push_back(d);
  }
  return plan;
}

bool MakeSound(Registry *pReg, const std::string &text, const std::string &work) {
  pReg->sound = work + "/sound";
  fs::create_directories(pReg->sound);
  const std::string why = MakeRegistry(pReg->sound, text);
  EXPECT_EQ(why, "");
  if (!why.empty())
    return false;
  fs::remove(pReg->sound + "/registry.xml");
  pReg->blocks = fs::file_size(pReg->sound + "/corvane_registry.01") / kBlock;
  const std::map<std::string, std::string> env = {{"CORVANE_REG_DB_DIR", pReg->sound}};
  const std::string target = work + "/sound.xml";
  const Ran exported = RunProgram({RegistryToolProgram(), "export", target}, env, 300s);
  EXPECT_EQ(exported.status, 0) << exported.out;
  pReg->soundExport = ReadFile(target);
  DaemonProcess daemon;
  EXPECT_TRUE(daemon.start({}, env)) << daemon.describe();
  EXPECT_TRUE(daemon.waitReady(30s)) << daemon.describe();
  const bool modelled = BuildModel(&pReg->model);
  EXPECT_TRUE(modelled);
  // The library's connection goes with the daemon; a forked asker connects
  // anew.
  CVRegForkHandler();
  daemon.sigterm();
  EXPECT_TRUE(daemon.wait(60s).has_value());
  return exported.status == 0 && modelled;
}

TEST(DamageSweep, NoDamagedCopyAnswersWrongWithoutAnErrorHangsOrCrashes) {
  CV_REQUIRE_PRIVATE_MOUNTS();
  ASSERT_FALSE(RegistryToolProgram().empty());
  const std::string work = MakeTempDir("cvreg-sweep");
  std::mt19937 rng(g_sweep.seed);
  std::vector<Registry> registries(2);
  registries[0].name = "sample";
  registries[1].name = "generated";
  const std::string sample = ReadFile(CV_SAMPLE_REGISTRY);
  ASSERT_FALSE(sample.empty());
  ASSERT_TRUE(MakeSound(&registries[0], sample, work + "/sample"));
  ASSERT_TRUE(MakeSound(&registries[1], GeneratedRegistry(), work + "/generated"));

  size_t counts[6] = {};
  size_t restamped = 0;
  size_t total = 0;
  std::string failures;
  for (Registry &reg : registries) {
    // Every block, then at least 100 copies of the other kinds over both.
    const size_t count = g_sweep.full ? std::max<size_t>(reg.blocks, 60) + 40 : g_sweep.copies;
    const std::vector<Damage> plan =
        g_sweep.full ? Plan(reg, count, rng) : ShortPlan(reg, count, rng);
    printf("[ sweep    ] %s: %zu keys, %zu blocks, %zu copies\n", reg.name.c_str(),
           reg.model.keys.size(), reg.blocks, plan.size());
    fflush(stdout);
    for (size_t i = 0; i < plan.size(); i++) {
      const Damage &d = plan[i];
      const CopyResult r = RunCopy(reg, d, work + "/" + reg.name, total);
      counts[static_cast<int>(r.outcome)]++;
      restamped += d.restamp;
      total++;
      if (r.outcome == Outcome::Wrong || r.outcome == Outcome::Hang ||
          r.outcome == Outcome::Crash || r.outcome == Outcome::Changed) {
        const std::string line = reg.name + " copy " + std::to_string(i) + " (" + d.describe() +
                                 "): " + kOutcomeNames[static_cast<int>(r.outcome)] + r.detail;
        printf("[ sweep    ] %s\n", line.c_str());
        fflush(stdout);
        if (r.outcome != Outcome::Changed)
          failures += line + "\n";
      }
    }
  }
  printf("[ sweep    ] %zu copies (%zu with the checksum made valid again):", total, restamped);
  for (int o = 0; o < 6; o++)
    printf(" %s %zu%s", kOutcomeNames[o], counts[o], o < 5 ? "," : "\n");
  fflush(stdout);
  EXPECT_EQ(failures, "");
  std::error_code ec;
  fs::remove_all(work, ec);
}

} // namespace
} // namespace cvregtest

int main(int argc, char **argv) {
  int kept = 1;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a.rfind("--sweep-copies=", 0) == 0)
      cvregtest::g_sweep.copies = std::stoul(a.substr(15));
    else if (a == "--sweep-full")
      cvregtest::g_sweep.full = true;
    else if (a.rfind("--sweep-seed=", 0) == 0)
      cvregtest::g_sweep.seed = static_cast<uint32_t>(std::stoul(a.substr(13)));
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  cvtest::PrivateMounts::enterFromMain(argc, argv, {"/var/opt/tolvar/corvane/cvregd"});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
