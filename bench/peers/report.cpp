// Collecting the figures and printing them side by side with their ratios.
#include <stdio.h>

#include <fstream>
#include <map>
#include <sstream>

#include "peers.h"

namespace peers {
namespace {

// Reduces each batch of benchmark runs to one Figure and renders the collected figures as Markdown
// tables. ReportRuns passes the batch to figureOf, keeps the result in m_figures and, when a
// results path is set, appends it as a tab-separated line. readFigures parses those lines back, so
// comparisonTable serves both Finalize at the end of a run and a later printout from a file. The
// workload and engine names cut from the benchmark name are the keys that join figures to table
// rows and columns.
struct WorkloadText {
  const char *pszKey;
  const char *pszText;
};
// Array order is row order. A key must equal the part of the registered benchmark name before the
// first slash, as "check" in "check/ambrox"; a figure whose key is in neither array gets no row.
const WorkloadText kWorkloads[] = {
    {"lookup_small", "random lookup, 20,000 keys"},
    {"lookup_large", "random lookup, 1,000,000 keys"},
    {"scan_large", "ordered scan, per entry"},
    {"lookup_large_cache10", "random lookup, 1,000,000 keys, cache 1/10"},
    {"insert_commit500", "durable random insert, commit every 500"},
    {"commit_threads1", "durable 1-change commits, 1 thread"},
    {"commit_threads8", "durable 1-change commits, 8 threads"},
    {"check", "whole check, 10,000 registry records"},
    {"check_index_keys", "whole check with index keys, 10,000 records"},
};
const WorkloadText kFileWorkloads[] = {
    {"registry_import", "cvregtool import of a registry file (xmllint: parse)"},
    {"registry_export", "cvregtool export of the registry (xmllint: parse and write)"},
    {"registry_check", "cvregtool check of the registry (xmllint: streaming parse)"},
};
// The order must match the store columns in the header that comparisonTable writes.
const char *const kStores[] = {"ambrox", "sqlite", "lmdb"};

// The format must consume exactly one double; output beyond 63 characters is cut.
std::string fmt(const char *pszFormat, double d) {
  char sz[64];
  snprintf(sz, sizeof(sz), pszFormat, d);
  return sz;
}

// Takes nanoseconds: 1500 gives "1.50 µs" and 2500000 gives "2.50 ms". Milliseconds are the
// largest unit, so 3e9 gives "3000.00 ms".
std::string timeText(double dNs) {
  if (dNs < 1000) {
    return fmt("%.0f ns", dNs);
  }
  if (dNs < 1e6) {
    return fmt("%.2f µs", dNs / 1e3);
  }
  return fmt("%.2f ms", dNs / 1e6);
}

// A measured commit rate replaces the time; negative values mean not measured and are left out.
std::string figureText(const Figure &f) {
  std::string text =
      f.dCommitsPerSec >= 0 ? fmt("%.0f commits/s", f.dCommitsPerSec) : timeText(f.dNsPerOp);
  if (f.dSyncsPerCommit >= 0) {
    text += fmt(", %.2f syncs/commit", f.dSyncsPerCommit);
  }
  return text;
}

// A figure taken from one benchmark's runs: the median of repetitions
// when there are aggregates, else the mean of the runs.
bool figureOf(const std::vector<benchmark::BenchmarkReporter::Run> &reports, Figure *pFigure) {
  const benchmark::BenchmarkReporter::Run *pMedian = nullptr;
  std::vector<const benchmark::BenchmarkReporter::Run *> runs;
  for (const auto &run : reports) {
    // One failed run discards the whole batch, so a skipped benchmark leaves no figure instead of
    // a misleading mean.
    if (run.error_occurred) {
      return false;
    }
    if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate) {
      if (run.aggregate_name == "median") {
        pMedian = &run;
      }
    } else {
      runs.push_back(&run);
    }
  }
  // With the median as the only entry, the averaging below divides by one and returns it
  // unchanged.
  if (pMedian) {
    runs.assign(1, pMedian);
  }
  if (runs.empty()) {
    return false;
  }
  const std::string name = runs[0]->run_name.function_name;
  const size_t uiSlash = name.find('/');
  if (uiSlash == std::string::npos) {
    return false;
  }
  pFigure->workload = name.substr(0, uiSlash);
  pFigure->engine = name.substr(uiSlash + 1);
  double dNs = 0;
  double dSyncs = 0;
  double dRate = 0;
  double dPeak = 0;
  bool bSyncs = false;
  bool bRate = false;
  bool bPeak = false;
  for (const auto *pRun : runs) {
    // The adjusted time is per iteration in the run's own unit and the multiplier is units per
    // second: 2.5 ms becomes 2.5 * 1e9 / 1e3 = 2500000 ns.
    dNs += pRun->GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(pRun->time_unit);
    auto it = pRun->counters.find("syncs_per_commit");
    if (it != pRun->counters.end()) {
      dSyncs += it->second.value;
      bSyncs = true;
    }
    it = pRun->counters.find("peak_rss_MiB");
    if (it != pRun->counters.end()) {
      dPeak += it->second.value;
      bPeak = true;
    }
    it = pRun->counters.find("commits_per_s");
    if (it != pRun->counters.end()) {
      dRate += it->second.value;
      bRate = true;
    }
  }
  const double dCount = static_cast<double>(runs.size());
  pFigure->dNsPerOp = dNs / dCount;
  pFigure->dSyncsPerCommit = bSyncs ? dSyncs / dCount : -1;
  pFigure->dPeakRssMiB = bPeak ? dPeak / dCount : -1;
  // The time is derived from the rate so that the ratios compare throughput: 400 commits/s becomes
  // 2500000 ns. A zero rate gives 0, which comparisonTable does not accept as a divisor.
  if (bRate) {
    pFigure->dCommitsPerSec = dRate / dCount;
    pFigure->dNsPerOp = pFigure->dCommitsPerSec > 0 ? 1e9 / pFigure->dCommitsPerSec : 0;
  }
  return true;
}

} // namespace

void PeersReporter::ReportRuns(const std::vector<Run> &reports) {
  ConsoleReporter::ReportRuns(reports);
  Figure figure;
  if (!figureOf(reports, &figure)) {
    return;
  }
  m_figures.push_back(figure);
  if (!options().resultsPath.empty()) {
    // Opened in append mode for each figure, so earlier results stay in the file. The field order
    // must match readFigures, and unmeasured values are written as -1.
    std::ofstream out(options().resultsPath, std::ios::app);
    out << figure.workload << '\t' << figure.engine << '\t' << figure.dNsPerOp << '\t'
        << figure.dSyncsPerCommit << '\t' << figure.dCommitsPerSec << '\t' << figure.dPeakRssMiB
        << '\n';
  }
}

void PeersReporter::Finalize() {
  ConsoleReporter::Finalize();
  if (!m_figures.empty()) {
    fputs(("\n" + comparisonTable(m_figures)).c_str(), stdout);
    fflush(stdout);
  }
}

// Returns false only when the file cannot be opened; lines that do not parse are skipped, and an
// empty file yields no figures.
bool readFigures(const std::string &path, std::vector<Figure> *pFigures) {
  std::ifstream in(path);
  if (!in) {
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Figure f;
    if (std::getline(fields, f.workload, '\t') && std::getline(fields, f.engine, '\t') &&
        fields >> f.dNsPerOp >> f.dSyncsPerCommit >> f.dCommitsPerSec) {
      // The peak is optional, so a line with only five fields still counts. The reset matters
      // because a failed number parse can store 0, which would pass for a measurement.
      if (!(fields >> f.dPeakRssMiB)) {
        f.dPeakRssMiB = -1;
      }
      pFigures->push_back(f);
    }
  }
  return true;
}

std::string comparisonTable(const std::vector<Figure> &figures) {
  std::map<std::string, std::map<std::string, Figure>> byWorkload;
  for (const Figure &f : figures) {
    // A later figure overwrites an earlier one for the same pair, so in an appended results file
    // the newest run wins.
    byWorkload[f.workload][f.engine] = f;
  }
  std::string table;
  for (const WorkloadText &w : kWorkloads) {
    auto it = byWorkload.find(w.pszKey);
    if (it == byWorkload.end()) {
      continue;
    }
    const auto &row = it->second;
    table += std::string("| ") + w.pszText;
    for (const char *pszStore : kStores) {
      auto f = row.find(pszStore);
      table += " | " + (f == row.end() ? std::string("-") : figureText(f->second));
    }
    // Ratios of times: below 1.0 this engine is faster.
    auto self = row.find("ambrox");
    // 0 stands for no usable peer. With 300 ns here against 600 and 200 for the peers, the cells
    // are 0.50, 1.50 and, against the faster peer, 1.50.
    double dBest = 0;
    for (const char *pszPeer : {"sqlite", "lmdb"}) {
      auto f = row.find(pszPeer);
      const bool bHave = self != row.end() && f != row.end() && f->second.dNsPerOp > 0;
      table += " | " + (bHave ? fmt("%.2f", self->second.dNsPerOp / f->second.dNsPerOp) : "-");
      if (bHave && (dBest == 0 || f->second.dNsPerOp < dBest)) {
        dBest = f->second.dNsPerOp;
      }
    }
    // dBest is above 0 only if the loop found this engine's figure too, so self is not
    // dereferenced at end().
    table += " | " + (dBest > 0 ? fmt("%.2f", self->second.dNsPerOp / dBest) : std::string("-"));
    table += " |\n";
  }
  if (!table.empty()) {
    table = "| workload | this engine | SQLite | LMDB | ÷ SQLite | ÷ LMDB | ÷ best peer |\n"
            "|---|---|---|---|---|---|---|\n" +
            table +
            "\nRatios are this engine's time per operation over the peer's: below 1.00 this "
            "engine is faster.\n";
  }
  // Files: each side a process of its own on the same file, with its peak
  // resident set.
  std::string files;
  for (const WorkloadText &w : kFileWorkloads) {
    auto it = byWorkload.find(w.pszKey);
    if (it == byWorkload.end()) {
      continue;
    }
    const auto self = it->second.find("ambrox");
    const auto peer = it->second.find("xmllint");
    // Fills two cells, time and peak, so the placeholder for a missing side also needs two to keep
    // the columns aligned.
    const auto side = [&](decltype(self) f) {
      if (f == it->second.end()) {
        return std::string("- | -");
      }
      return timeText(f->second.dNsPerOp) + " | " +
             (f->second.dPeakRssMiB >= 0 ? fmt("%.1f MiB", f->second.dPeakRssMiB) : "-");
    };
    const bool bBoth =
        self != it->second.end() && peer != it->second.end() && peer->second.dNsPerOp > 0;
    files += std::string("| ") + w.pszText + " | " + side(self) + " | " + side(peer) + " | " +
             (bBoth ? fmt("%.2f", self->second.dNsPerOp / peer->second.dNsPerOp) : "-") + " |\n";
  }
  if (!files.empty()) {
    // The blank line is needed only after a first table; with no rows in either table the result
    // is an empty string.
    table += std::string(table.empty() ? "" : "\n") +
             "| workload | this engine | peak RSS | xmllint | peak RSS | ÷ xmllint |\n"
             "|---|---|---|---|---|---|\n" +
             files +
             "\nEach side runs as a process of its own on the same generated file; time from "
             "fork to exit, peak resident set of that process.\n";
  }
  return table;
}

} // namespace peers
