// Import and export of a large registry file beside xmllint on the same
// file. Each side runs as its own process, timed the same way (from the
// fork to the end of the wait) and measured the same way (the child's peak
// resident set from wait4), so neither side carries this program's memory.
//
// "registry_import": this engine makes a database and imports the file in
// one update transaction, as the registry's import does (file stream,
// cache of 32 MiB as cvregd's settings give it); xmllint parses it
// (xmllint --noout FILE). "registry_export": this engine writes the
// imported document with the indented layout to a file stream; xmllint
// parses the file and writes it out (xmllint FILE > OUT).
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

#include "ambrox/storage/database.h"
#include "peers.h"

namespace peers {
namespace {

constexpr TKUINT64 kCacheBytes = 32 * 1024 * 1024;
constexpr TKUINT kRegistryCollection = 0xFFFE;

struct BulkFiles {
  std::string dir;
  std::string xml; // the generated registry file
  std::string db;  // made by the first import, read by the exports
  std::string out; // the exports' target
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
      files.db = files.dir + "/registry.db";
      files.out = files.dir + "/export.xml";
      files.bOk = writeRegistryFile(files.xml, options().ui64RegistryKeys);
    }
  }
  return files;
}

// Runs argv as a child with standard output to pszOut (null: /dev/null);
// its wall time from fork to the end of the wait and its peak resident
// set. False when it could not run or did not end with status 0.
bool runChild(const std::vector<std::string> &args, const char *pszOut, double *pdSeconds,
              double *pdPeakMiB) {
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

std::string selfPath() {
  char sz[4096];
  const ssize_t len = readlink("/proc/self/exe", sz, sizeof(sz) - 1);
  if (len <= 0) {
    return "";
  }
  sz[len] = 0;
  return sz;
}

void runBulk(benchmark::State &state, bool bImport, bool bAmbrox) {
  BulkFiles &files = bulkFiles();
  if (!files.bOk) {
    state.SkipWithError("the registry file could not be made");
    return;
  }
  std::error_code ec;
  if (!bImport && !std::filesystem::exists(files.db, ec)) {
    // The exports read the database of an import.
    double dIgnored = 0;
    double dAlsoIgnored = 0;
    if (!runChild({selfPath(), "--peers_bulk_child=import", files.xml, files.db}, nullptr,
                  &dIgnored, &dAlsoIgnored)) {
      state.SkipWithError("the database to export could not be made");
      return;
    }
  }
  double dPeak = 0;
  for (auto _ : state) {
    std::vector<std::string> args;
    const char *pszOut = nullptr;
    if (bAmbrox) {
      std::string target = files.db + (bImport ? ".import" : "");
      if (bImport) {
        // Each import makes its database afresh.
        double dIgnored = 0;
        double dAlsoIgnored = 0;
        (void)runChild({selfPath(), "--peers_bulk_child=remove", target}, nullptr, &dIgnored,
                       &dAlsoIgnored);
      }
      args = {selfPath(), bImport ? "--peers_bulk_child=import" : "--peers_bulk_child=export",
              bImport ? files.xml : files.db, bImport ? target : files.out};
    } else if (bImport) {
      args = {"xmllint", "--noout", files.xml};
    } else {
      args = {"xmllint", files.xml};
      pszOut = files.out.c_str();
    }
    double dSeconds = 0;
    if (!runChild(args, pszOut, &dSeconds, &dPeak)) {
      state.SkipWithError("the child failed");
      return;
    }
    state.SetIterationTime(dSeconds);
  }
  state.counters["peak_rss_MiB"] = dPeak;
}

} // namespace

int bulkChild(const std::string &what, int argc, char **argv) {
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    return 1;
  }
  RCODE rc = TK_OK;
  if (what == "remove") {
    if (argc > 1) {
      (void)pSys->dbRemove(argv[1], nullptr, nullptr, true);
    }
    pSys->Release();
    return 0;
  }
  if (argc < 3) {
    pSys->Release();
    return 2;
  }
  (void)pSys->setHardMemoryLimit(0, false, kCacheBytes, kCacheBytes, 0, false);
  IF_Db *pDb = nullptr;
  if (what == "import") {
    IF_PosIStream *pIn = nullptr;
    if ((rc = pSys->dbCreate(argv[2], nullptr, nullptr, nullptr, nullptr, nullptr, &pDb)) ==
            TK_OK &&
        (rc = pSys->openFileIStream(argv[1], &pIn)) == TK_OK &&
        (rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) == TK_OK) {
      rc = pDb->import(pIn, kRegistryCollection, nullptr, AMBX_LAST_CHILD, nullptr);
      rc = rc == TK_OK ? pDb->transCommit(nullptr) : rc;
      if (rc != TK_OK) {
        pDb->transAbort();
      }
    }
    if (pIn) {
      pIn->Release();
    }
  } else {
    IF_OStream *pOut = nullptr;
    IF_DOMNode *pDoc = nullptr;
    if ((rc = pSys->dbOpen(argv[1], nullptr, nullptr, nullptr, false, &pDb)) == TK_OK &&
        (rc = pSys->openFileOStream(argv[2], true, &pOut)) == TK_OK &&
        (rc = pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr)) == TK_OK) {
      if ((rc = pDb->getFirstDocument(kRegistryCollection, &pDoc)) == TK_OK) {
        rc = pDb->exportXML(pDoc, pOut, AMBX_EXPORT_INDENT);
        pDoc->Release();
      }
      pDb->transCommit(nullptr);
    }
    if (pOut) {
      RCODE rcClose = pOut->closeStream();
      rc = rc == TK_OK ? rcClose : rc;
      pOut->Release();
    }
  }
  if (pDb) {
    pDb->Release();
  }
  pSys->Release();
  return rc == TK_OK ? 0 : 1;
}

void registerBulkWorkloads() {
  for (bool bImport : {true, false}) {
    for (bool bAmbrox : {true, false}) {
      const std::string name = std::string(bImport ? "registry_import/" : "registry_export/") +
                               (bAmbrox ? "ambrox" : "xmllint");
      benchmark::RegisterBenchmark(
          name.c_str(), [bImport, bAmbrox](benchmark::State &st) { runBulk(st, bImport, bAmbrox); })
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->Iterations(1);
    }
  }
}

void dropBulkFiles() {
  const BulkFiles &files = g_files;
  if (g_bFilesMade && !files.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(files.dir, ec);
  }
}

} // namespace peers
