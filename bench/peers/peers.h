// The workloads of bench_peers and the comparison table it prints.
#ifndef BENCH_PEERS_PEERS_H
#define BENCH_PEERS_PEERS_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace peers {

struct Options {
  std::string scratchDir = "/tmp";    // stores are made in fresh folders below
  std::string resultsPath;            // figures are appended here when set
  double commitSeconds = 2.0;         // length of one commit measurement
  uint64_t ui64SmallKeys = 20000;     // the small data set
  uint64_t ui64LargeKeys = 1000000;   // the large one
  uint64_t ui64RegistryKeys = 111113; // keys of the imported registry file
};
Options &options();

// Registers every workload on every store, in the order they run.
void registerWorkloads();
// Drops the data sets kept between workloads.
void dropDataSets();
// Registers the whole-database checks (check.cpp), after the workloads.
void registerCheckWorkloads();
// Registers cvregtool's import, export and check of a large registry
// file beside xmllint (bulk.cpp), and drops its files at the end.
void registerBulkWorkloads();
void dropBulkFiles();

// One figure: the time of one operation, and for the durable workloads the
// flushes per commit and the commit rate.
struct Figure {
  std::string workload;
  std::string engine;
  double dNsPerOp = 0;
  double dSyncsPerCommit = -1; // below 0: not measured
  double dCommitsPerSec = -1;
  double dPeakRssMiB = -1; // below 0: not measured
};

// A console reporter that also keeps the figures it shows, appends them to
// the results file when there is one, and prints the comparison table at
// the end.
class PeersReporter : public benchmark::ConsoleReporter {
public:
  explicit PeersReporter(OutputOptions opts) : ConsoleReporter(opts) {}
  void ReportRuns(const std::vector<Run> &reports) override;
  void Finalize() override;

private:
  std::vector<Figure> m_figures;
};

// The comparison table of the figures (the last figure of each workload
// and store counts), as Markdown.
std::string comparisonTable(const std::vector<Figure> &figures);
// Reads figures appended to a results file; false when it cannot be read.
bool readFigures(const std::string &path, std::vector<Figure> *pFigures);

} // namespace peers

#endif // BENCH_PEERS_PEERS_H
