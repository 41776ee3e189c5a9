// bench_peers: this engine next to SQLite and LMDB on the same workloads.
//
// Options of its own (the rest go to Google Benchmark):
//   --peers_dir=DIR          where the stores are made (default /tmp); use
//                            a disk-backed folder: commits flush to it
//   --peers_results=FILE     append every figure to FILE
//   --peers_table=FILE       print the comparison table of the figures in
//                            FILE and run nothing
//   --peers_commit_seconds=S length of one commit measurement (default 2)
//   --peers_large_keys=N     keys of the large data set (default 1000000)
//   --peers_registry_keys=N  keys of the registry file that cvregtool
//                            imports, exports and checks (default 111113,
//                            about 37 MB; 1000000 makes about 330 MB)
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peers.h"

namespace peers {

Options &options() {
  static Options opts;
  return opts;
}

} // namespace peers

namespace {

// Takes the value of "--name=value" out of argv; true when it was there.
bool takeOption(int *pArgc, char **argv, const char *pszName, std::string *pValue) {
  const std::string prefix = std::string("--") + pszName + "=";
  for (int i = 1; i < *pArgc; i++) {
    if (strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      *pValue = argv[i] + prefix.size();
      for (int j = i; j < *pArgc - 1; j++) {
        argv[j] = argv[j + 1];
      }
      (*pArgc)--;
      return true;
    }
  }
  return false;
}

} // namespace

int main(int argc, char **argv) {
  peers::Options &opts = peers::options();
  std::string value;
  if (takeOption(&argc, argv, "peers_table", &value)) {
    std::vector<peers::Figure> figures;
    if (!peers::readFigures(value, &figures)) {
      fprintf(stderr, "bench_peers: cannot read %s\n", value.c_str());
      return 1;
    }
    fputs(peers::comparisonTable(figures).c_str(), stdout);
    return 0;
  }
  if (takeOption(&argc, argv, "peers_dir", &value)) {
    opts.scratchDir = value;
  }
  if (takeOption(&argc, argv, "peers_results", &value)) {
    opts.resultsPath = value;
  }
  if (takeOption(&argc, argv, "peers_commit_seconds", &value)) {
    opts.commitSeconds = std::stod(value);
  }
  if (takeOption(&argc, argv, "peers_large_keys", &value)) {
    opts.ui64LargeKeys = std::stoull(value);
  }
  if (takeOption(&argc, argv, "peers_registry_keys", &value)) {
    opts.ui64RegistryKeys = std::stoull(value);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  peers::registerWorkloads();
  peers::registerCheckWorkloads();
  peers::registerBulkWorkloads();
  // Colour only on a terminal, so that logs and files stay plain.
  peers::PeersReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                      : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  peers::dropDataSets();
  peers::dropBulkFiles();
  benchmark::Shutdown();
  return 0;
}
