// Import, export and check of a large registry file beside xmllint on the
// same file. Each side runs as its own process, timed the same way (from
// the fork to the end of the wait) and measured the same way (the child's
// peak resident set from wait4). The children are forked by a launcher
// process made while this program is still small, so that neither side
// carries this program's memory: a child forked from this process after
// the other workloads grew it would count its pages (a fork's copy of the
// parent's resident pages is the child's, and exec keeps the larger of
// that and the new program's peak in ru_maxrss).
//
// This engine's side is the registry's own tool, cvregtool, as an
// administrator runs it (the engine's cache as cvregd's settings give it,
// 32 MiB): "registry_import" checks the file and imports it into a new
// database (cvregtool import FILE); "registry_export" writes the database
// out (cvregtool export FILE); "registry_check" checks the database and the
// registry's layout (cvregtool check). xmllint parses the file (xmllint
// --noout FILE), parses it and writes it out (xmllint FILE > OUT), and for
// the check reads it as a stream (xmllint --stream --noout FILE), the least
// a reader of the whole registry can hold.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "peers.h"

namespace peers {
namespace {

struct BulkFiles {
  std::string dir;
  std::string xml;   // the generated registry file
  std::string db;    // the database folder of the first import, read by export and check
  std::string fresh; // the folder each timed import makes anew
  std::string out;   // the exports' target
  bool bOk = false;
};

// A registry file of ui64Keys keys below HKEY_LOCAL_MACHINE, a hundred
// keys per vendor key, each with a number, a text and a binary value.
bool writeRegistryFile(const std::string &path, uint64_t ui64Keys) {
  FILE *pFile = fopen(path.c_str(), "w");
  if (!pFile) {
    return false;
  }
  fputs("<key xmlns=\"\" name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x5f5e1000\">\n", pFile);
  for (uint64_t k = 0; k < ui64Keys;) {
    fprintf(pFile, "\t<key name=\"Vendor%llu\" lastwritetime=\"0x10\">\n",
            static_cast<unsigned long long>(k / 100));
    for (int i = 0; i < 100 && k < ui64Keys; i++, k++) {
      const unsigned long long n = k;
      fprintf(pFile,
              "\t\t<key name=\"Component%llu\" lastwritetime=\"0x%llx\">\n"
              "\t\t\t<kval name=\"Enabled\" type=\"uint32\">\n\t\t\t\t<value>0x1\n"
              "\t\t\t\t</value>\n\t\t\t</kval>\n"
              "\t\t\t<kval name=\"Path\" type=\"string\">\n"
              "\t\t\t\t<value>/usr/lib/tolvar/module%llu/lib.so\n\t\t\t\t</value>\n"
              "\t\t\t</kval>\n"
              "\t\t\t<kval name=\"Id\" type=\"binary\">\n\t\t\t\t<value>%016llx\n"
              "\t\t\t\t</value>\n\t\t\t</kval>\n"
              "\t\t</key>\n",
              n, n, n, n * 2654435761ULL);
    }
    fputs("\t</key>\n", pFile);
  }
  fputs("</key>\n", pFile);
  return fclose(pFile) == 0;
}

BulkFiles g_files;
bool g_bFilesMade = false;

BulkFiles &bulkFiles() {
  BulkFiles &files = g_files;
  bool &bMade = g_bFilesMade;
  if (!bMade) {
    bMade = true;
    std::string pattern = options().scratchDir + "/peers-bulk-XXXXXX";
    if (mkdtemp(pattern.data())) {
      files.dir = pattern;
      files.xml = files.dir + "/registry.xml";
      files.db = files.dir + "/db";
      files.fresh = files.dir + "/fresh";
      files.out = files.dir + "/export.xml";
      files.bOk = writeRegistryFile(files.xml, options().ui64RegistryKeys);
    }
  }
  return files;
}

// Runs argv as a child with standard output to pszOut (null: /dev/null)
// and the registry database folder pszDbDir (null: none); its wall time
// from fork to the end of the wait and its peak resident set. False when it
// could not run or did not end with status 0.
bool forkChild(const std::vector<std::string> &args, const char *pszOut, const char *pszDbDir,
               double *pdSeconds, double *pdPeakMiB) {
  std::vector<char *> argv;
  for (const std::string &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    return false;
  }
  if (pid == 0) {
    const int fd = open(pszOut ? pszOut : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
      _exit(126);
    }
    if (pszDbDir && setenv("CORVANE_REG_DB_DIR", pszDbDir, 1) != 0) {
      _exit(126);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) {
    return false;
  }
  *pdSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *pdPeakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Moves all of a buffer over a pipe, a read or a write (step) at a time;
// false at the pipe's end or on an error.
template <class Step> bool moveAll(Step step, int fd, char *p, size_t size) {
  while (size) {
    const ssize_t n = step(fd, p, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, void *pv, size_t size) {
  return moveAll(::read, fd, static_cast<char *>(pv), size);
}

bool writeAll(int fd, const void *pv, size_t size) {
  return moveAll([](int f, char *p, size_t n) { return ::write(f, p, n); }, fd,
                 const_cast<char *>(static_cast<const char *>(pv)), size);
}

bool writeText(int fd, const std::string &text) {
  const uint64_t ui64Len = text.size();
  return writeAll(fd, &ui64Len, sizeof ui64Len) && writeAll(fd, text.data(), text.size());
}

bool readText(int fd, std::string *pText) {
  uint64_t ui64Len = 0;
  if (!readAll(fd, &ui64Len, sizeof ui64Len) || ui64Len > (1u << 20)) {
    return false;
  }
  pText->resize(ui64Len);
  return readAll(fd, pText->data(), pText->size());
}

// The launcher: a process forked at registration, before any workload ran,
// that forks and waits for each child on request. A request is the
// argument count, the arguments, the output file and the database folder
// (empty: none); the answer whether the child succeeded, its seconds and
// its peak in MiB. It ends when this program closes its request pipe.
struct Answer {
  int iOk;
  double dSeconds;
  double dPeakMiB;
};

class Launcher {
public:
  bool start() {
    int toLauncher[2];
    int fromLauncher[2];
    if (pipe2(toLauncher, O_CLOEXEC) != 0) {
      return false;
    }
    if (pipe2(fromLauncher, O_CLOEXEC) != 0) {
      close(toLauncher[0]);
      close(toLauncher[1]);
      return false;
    }
    m_pid = fork();
    if (m_pid == 0) {
      close(toLauncher[1]);
      close(fromLauncher[0]);
      serve(toLauncher[0], fromLauncher[1]);
      _exit(0);
    }
    close(toLauncher[0]);
    close(fromLauncher[1]);
    if (m_pid < 0) {
      close(toLauncher[1]);
      close(fromLauncher[0]);
      return false;
    }
    m_iRequests = toLauncher[1];
    m_iAnswers = fromLauncher[0];
    return true;
  }

  bool run(const std::vector<std::string> &args, const char *pszOut, const char *pszDbDir,
           double *pdSeconds, double *pdPeakMiB) {
    if (m_pid <= 0) {
      return false;
    }
    const uint64_t ui64Count = args.size();
    bool bSent = writeAll(m_iRequests, &ui64Count, sizeof ui64Count);
    for (const std::string &arg : args) {
      bSent = bSent && writeText(m_iRequests, arg);
    }
    bSent = bSent && writeText(m_iRequests, pszOut ? pszOut : "") &&
            writeText(m_iRequests, pszDbDir ? pszDbDir : "");
    Answer answer{};
    if (!bSent || !readAll(m_iAnswers, &answer, sizeof answer)) {
      return false;
    }
    *pdSeconds = answer.dSeconds;
    *pdPeakMiB = answer.dPeakMiB;
    return answer.iOk != 0;
  }

  void stop() {
    if (m_pid > 0) {
      close(m_iRequests);
      close(m_iAnswers);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }

private:
  static void serve(int iRequests, int iAnswers) {
    for (;;) {
      uint64_t ui64Count = 0;
      if (!readAll(iRequests, &ui64Count, sizeof ui64Count) || ui64Count > 64) {
        return;
      }
      std::vector<std::string> args(ui64Count);
      std::string out;
      std::string dbDir;
      for (std::string &arg : args) {
        if (!readText(iRequests, &arg)) {
          return;
        }
      }
      if (!readText(iRequests, &out) || !readText(iRequests, &dbDir)) {
        return;
      }
      Answer answer{};
      answer.iOk =
          forkChild(args, out.empty() ? nullptr : out.c_str(),
                    dbDir.empty() ? nullptr : dbDir.c_str(), &answer.dSeconds, &answer.dPeakMiB)
              ? 1
              : 0;
      if (!writeAll(iAnswers, &answer, sizeof answer)) {
        return;
      }
    }
  }

  pid_t m_pid = -1;
  int m_iRequests = -1;
  int m_iAnswers = -1;
};

Launcher g_launcher;

bool runChild(const std::vector<std::string> &args, const char *pszOut, const char *pszDbDir,
              double *pdSeconds, double *pdPeakMiB) {
  return g_launcher.run(args, pszOut, pszDbDir, pdSeconds, pdPeakMiB);
}

enum class Bulk { Import, Export, Check };

void runBulk(benchmark::State &state, Bulk eWhat, bool bAmbrox) {
  BulkFiles &files = bulkFiles();
  if (!files.bOk) {
    state.SkipWithError("the registry file could not be made");
    return;
  }
  const std::string tool = PEERS_CVREGTOOL;
  std::error_code ec;
  if (bAmbrox && eWhat != Bulk::Import && !std::filesystem::exists(files.db, ec)) {
    // The export and the check read the database of an import.
    double dIgnored = 0;
    double dAlsoIgnored = 0;
    if (!runChild({tool, "import", files.xml}, nullptr, files.db.c_str(), &dIgnored,
                  &dAlsoIgnored)) {
      state.SkipWithError("the database to export and check could not be made");
      return;
    }
  }
  double dPeak = 0;
  for (auto _ : state) {
    std::vector<std::string> args;
    const char *pszOut = nullptr;
    const char *pszDbDir = nullptr;
    if (bAmbrox) {
      switch (eWhat) {
      case Bulk::Import:
        // Each import makes its database afresh.
        std::filesystem::remove_all(files.fresh, ec);
        args = {tool, "import", files.xml};
        pszDbDir = files.fresh.c_str();
        break;
      case Bulk::Export:
        args = {tool, "export", files.out};
        pszDbDir = files.db.c_str();
        break;
      case Bulk::Check:
        args = {tool, "check"};
        pszDbDir = files.db.c_str();
        break;
      }
    } else {
      switch (eWhat) {
      case Bulk::Import:
        args = {"xmllint", "--noout", files.xml};
        break;
      case Bulk::Export:
        args = {"xmllint", files.xml};
        pszOut = files.out.c_str();
        break;
      case Bulk::Check:
        args = {"xmllint", "--stream", "--noout", files.xml};
        break;
      }
    }
    double dSeconds = 0;
    if (!runChild(args, pszOut, pszDbDir, &dSeconds, &dPeak)) {
      state.SkipWithError("the child failed");
      return;
    }
    state.SetIterationTime(dSeconds);
  }
  state.counters["peak_rss_MiB"] = dPeak;
}

} // namespace

void registerBulkWorkloads() {
  // Before anything grows this process: the launcher's children carry
  // only its few pages.
  if (!g_launcher.start()) {
    fprintf(stderr, "bench_peers: the launcher of the bulk workloads did not start\n");
  }
  const struct {
    Bulk eWhat;
    const char *pszName;
  } kBulk[] = {{Bulk::Import, "registry_import/"},
               {Bulk::Export, "registry_export/"},
               {Bulk::Check, "registry_check/"}};
  for (const auto &bulk : kBulk) {
    for (bool bAmbrox : {true, false}) {
      const std::string name = std::string(bulk.pszName) + (bAmbrox ? "ambrox" : "xmllint");
      const Bulk eWhat = bulk.eWhat;
      benchmark::RegisterBenchmark(
          name.c_str(), [eWhat, bAmbrox](benchmark::State &st) { runBulk(st, eWhat, bAmbrox); })
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->Iterations(1);
    }
  }
}

void dropBulkFiles() {
  g_launcher.stop();
  const BulkFiles &files = g_files;
  if (g_bFilesMade && !files.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(files.dir, ec);
  }
}

} // namespace peers
