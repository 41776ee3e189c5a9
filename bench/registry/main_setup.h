// What the daemon benchmarks' main functions share: the benchmark library's
// start, which must not set anything up when it is only asked for the list,
// and a scratch folder of their own.
#ifndef CV_BENCH_REGISTRY_MAIN_SETUP_H
#define CV_BENCH_REGISTRY_MAIN_SETUP_H

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>
#include <vector>

namespace cvbench {

// Hands the arguments the program did not take to the benchmark library.
// True when they only ask for the list of benchmarks, which is then printed:
// the caller returns without starting a daemon or entering a namespace.
inline bool InitializeOrList(std::vector<char *> &args) {
  int count = static_cast<int>(args.size());
  bool listOnly = false;
  for (char *a : args)
    listOnly = listOnly || std::string(a).rfind("--benchmark_list_tests", 0) == 0;
  benchmark::Initialize(&count, args.data());
  if (listOnly)
    benchmark::RunSpecifiedBenchmarks();
  return listOnly;
}

// A new folder "<base>/<stem>.XXXXXX"; base empty means $TMPDIR, else /tmp.
// Empty when it cannot be made.
inline std::string MakeScratchFolder(std::string base, const std::string &stem) {
  if (base.empty()) {
    const char *tmp = getenv("TMPDIR");
    base = tmp && *tmp ? tmp : "/tmp";
  }
  std::string pattern = base + "/" + stem + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  return mkdtemp(name.data()) ? std::string(name.data()) : std::string();
}

} // namespace cvbench

#endif
