#!/usr/bin/env bash
# Builds the default preset's benchmarks (the target "benchmarks", which the
# default build leaves out) and runs every benchmark of the project, then
# writes a short table of the results to build/default/bench-results/
# results.md and prints it.
#
# Single-threaded benchmarks run pinned to one core when taskset exists;
# benchmarks with several threads (the 8-thread commits of bench_peers,
# ThreadRange benchmarks) are not pinned. Each benchmark is repeated and its
# median reported.
#
# Environment: CV_JOBS caps the build's parallel compiles; BENCH_REPETITIONS
# (default 3) the repetitions; BENCH_CORE the core to pin to (default the
# last one); BENCH_FILTER a regular expression of program names to run
# (default all); BENCH_DIR the folder where bench_peers makes its stores
# (default /tmp; it must be on a disk, commits flush to it).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/ccache-tolvar}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1
mkdir -p "$CCACHE_DIR"

jobs=${CV_JOBS:-$(nproc)}
reps=${BENCH_REPETITIONS:-3}
filter=${BENCH_FILTER:-.}
scratch=${BENCH_DIR:-/tmp}
cmake --preset default >/dev/null
cmake --build --preset default -j"$jobs" --target benchmarks

bin=build/default/bench
out=build/default/bench-results
rm -rf "$out"
mkdir -p "$out"

pin=()
if command -v taskset >/dev/null; then
  pin=(taskset -c "${BENCH_CORE:-$(($(nproc) - 1))}")
fi
common=(--benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true)
multi='threads:([2-9]|[1-9][0-9]+)'
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Runs one program's single-threaded benchmarks pinned and its threaded ones
# unpinned; extra arguments go to both runs.
run_split() {
  local prog=$1 name
  shift
  name=$(basename "$prog")
  echo "== $name"
  "${pin[@]}" "$prog" "${common[@]}" "--benchmark_filter=-$multi" \
    --benchmark_out="$out/$name.1.json" --benchmark_out_format=json "$@"
  if "$prog" --benchmark_list_tests "--benchmark_filter=$multi" 2>/dev/null | grep -q .; then
    "$prog" "${common[@]}" "--benchmark_filter=$multi" \
      --benchmark_out="$out/$name.n.json" --benchmark_out_format=json "$@"
  fi
}

for prog in "$bin"/*/bench_*; do
  name=$(basename "$prog")
  [[ -x "$prog" && "$name" =~ $filter ]] || continue
  if [[ "$name" == bench_registry_roundtrip ]]; then
    # It pins its client and its servers to the last two cores of the mask
    # it inherits (taskset -c 4,5 scripts/bench.sh picks 4 and 5), and needs
    # root for the mount namespace of the daemon's socket. Its repetitions
    # run interleaved in random order: a device's flush time drifts over a
    # run, and the durable sets are compared with each other.
    echo "== $name"
    "$prog" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
      --benchmark_enable_random_interleaving=true \
      --benchmark_out="$out/$name.json" --benchmark_out_format=json \
      --roundtrip_dir="$scratch" --roundtrip_table="$out/registry-roundtrip.md"
  elif [[ "$name" == bench_registry_clients ]]; then
    # Up to 2,048 client processes against one cvregd; it needs root for the
    # mount namespace of the daemon's socket and takes minutes, so it runs
    # once, on every core it is given (taskset -c 0,1 scripts/bench.sh for
    # the README's two-core table).
    echo "== $name"
    "$prog" --benchmark_out="$out/$name.json" --benchmark_out_format=json \
      --clients_dir="$scratch" --clients_table="$out/registry-clients.md"
  elif [[ "$name" == bench_peers ]]; then
    echo "== $name"
    # Each of cvregtool's and xmllint's processes is measured on its own
    # (bench_peers forks them from a launcher it makes at its start), so
    # they run with the other single-threaded workloads.
    "${pin[@]}" "$prog" "${common[@]}" --benchmark_filter='-commit_threads8' \
      --peers_dir="$scratch" --peers_results="$out/peers.tsv"
    "$prog" "${common[@]}" --benchmark_filter=commit_threads8 \
      --peers_dir="$scratch" --peers_results="$out/peers.tsv"
  else
    run_split "$prog"
  fi
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

{
  echo "# Benchmark results"
  echo
  echo "Taken $(date -u '+%Y-%m-%d %H:%M UTC') on $(grep -m1 'model name' /proc/cpuinfo |
    cut -d: -f2- | sed 's/^ *//'), $(grep -c ^processor /proc/cpuinfo) cores ($(nproc) usable here), $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' \
    /proc/meminfo), Linux $(uname -r); load average $load_before before and $load_after after"
  echo "(1, 5 and 15 minutes). Medians of $reps runs; single-threaded benchmarks pinned to one"
  echo "core${pin[*]:+ (${pin[*]})}."
  if [[ -s "$out/peers.tsv" ]]; then
    echo
    echo "## This engine next to SQLite, LMDB and xmllint"
    echo
    "$bin/peers/bench_peers" --peers_table="$out/peers.tsv"
  fi
  if [[ -s "$out/registry-roundtrip.md" ]]; then
    echo
    echo "## The registry: one value query over five paths"
    echo
    echo "Build type $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' build/default/CMakeCache.txt); medians over 5"
    echo "repetitions of the mean per call, with p50 and p99 of the per-call times (µs);"
    echo "client and servers pinned to two different cores, caches warm. The second"
    echo "table sets the p50 of a query through libcvreg and cvregd against the echo"
    echo "floor (the same socket round trip with no engine), and the engine in-process"
    echo "against SQLite resolving the path on every call, in both shapes."
    echo
    cat "$out/registry-roundtrip.md"
  fi
  if [[ -s "$out/registry-clients.md" ]]; then
    echo
    echo "## The registry: many client processes at once"
    echo
    echo "Per-call times over every call of every client (each client a process"
    echo "of its own making 104 mixed calls in a row, all released at once), and"
    echo "throughput from the release to the last answer; cores: $(taskset -pc $$ 2>/dev/null | sed 's/.*: //')."
    echo
    cat "$out/registry-clients.md"
  fi
  shopt -s nullglob
  outs=("$out"/*.json)
  if ((${#outs[@]})); then
    echo
    echo "## Every benchmark"
    echo
    echo "| program | benchmark | time | CPU | items/s |"
    echo "|---|---|---|---|---|"
    for json in "${outs[@]}"; do
      prog=$(basename "$json" | cut -d. -f1)
      # Google Benchmark writes one field a line; a run ends with "}".
      awk -v prog="$prog" '
        function val(line) { sub(/^[^:]*: */, "", line); sub(/,$/, "", line); gsub(/"/, "", line); return line }
        /"name":/ { name = val($0); agg = ""; real = ""; cpu = ""; unit = ""; items = "" }
        /"aggregate_name":/ { agg = val($0) }
        /"real_time":/ { real = val($0) }
        /"cpu_time":/ { cpu = val($0) }
        /"time_unit":/ { unit = val($0) }
        /"items_per_second":/ { items = sprintf("%.4g", val($0)) }
        /^ *}/ && name != "" {
          if (agg == "median") {
            sub(/_median$/, "", name)
            printf "| %s | %s | %.4g %s | %.4g %s | %s |\n", prog, name, real, unit, cpu, unit, items
          }
          name = ""
        }' "$json"
    done
  fi
} >"$out/results.md"
echo
cat "$out/results.md"
