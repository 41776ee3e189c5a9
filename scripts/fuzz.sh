#!/usr/bin/env bash
# Builds the fuzz targets with the `asan` preset (clang, libFuzzer, ASan and
# UBSan; FUZZ_PRESET=fuzz for a tree of the fuzz targets alone) and runs each
# for a bounded time (FUZZ_SECONDS, default 30) over a scratch copy of its
# seed corpus, so the committed corpus stays as it is.
# Extra arguments: a regular expression that selects targets by name.
# A crash stops the run; the crashing input is left in build/<preset>/artifacts/
# and belongs in the target's corpus folder once the fault is mended.
#
# Each target's corpus is the one its cv_add_fuzzer call names, as the
# configure recorded it in <build>/fuzz-corpora.txt. "--check <build>"
# only checks that list against the tree: every corpus folder below tests/
# is some target's, and every folder named exists (a ctest test runs it).
set -euo pipefail
cd "$(dirname "$0")/.."

# The corpus folder of a target (below the checkout), "" when it has none.
corpus_of() { # <fuzz-corpora.txt> <target>
  awk -v t="$2" '$1 == t { print $2; exit }' "$1"
}

if [[ "${1:-}" == "--check" ]]; then
  manifest="${2:?--check needs a build folder}/fuzz-corpora.txt"
  if [[ ! -f "$manifest" ]]; then
    echo "fuzz: $manifest is missing"
    exit 1
  fi
  declare -A owner
  status=0
  while read -r target _; do
    corpus=$(corpus_of "$manifest" "$target")
    if [[ -n "$corpus" ]]; then
      owner[$corpus]=$target
      [[ -d "$corpus" ]] || { echo "fuzz: $target's corpus $corpus does not exist"; status=1; }
    fi
  done <"$manifest"
  checked=0
  while IFS= read -r dir; do
    checked=$((checked + 1))
    if [[ -z "${owner[$dir]:-}" ]]; then
      echo "fuzz: $dir is no fuzz target's corpus: the script would not pass it"
      status=1
    fi
  done < <(find tests -mindepth 2 -type d -path '*/corpus/*' -prune -print | sort)
  echo "fuzz: ${#owner[@]} targets with a corpus, $checked corpus folders checked"
  exit $status
fi
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/ccache-tolvar}"
# Paths below the checkout are hashed relative to it, so a fresh clone in
# another directory still finds its objects in the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1
mkdir -p "$CCACHE_DIR"
seconds="${FUZZ_SECONDS:-30}"
filter="${1:-.}"
preset="${FUZZ_PRESET:-asan}"
# UBSan's reports end the run (the presets make them fatal too).
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

cmake --preset "$preset" >/dev/null
# Only the fuzz targets and what they link.
mapfile -t targets < <(ninja -C "build/$preset" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz: no fuzz targets"
  exit 0
fi
cmake --build --preset "$preset" --target "${targets[@]}" ${CV_JOBS:+-j"$CV_JOBS"}

artifacts=build/$preset/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Targets run side by side, FUZZ_JOBS at a time (default: CV_JOBS, else the
# number of processors): each fuzzer is one process on one core, so every
# target still gets its whole FUZZ_SECONDS.
jobs="${FUZZ_JOBS:-${CV_JOBS:-$(nproc)}}"
run_one() {
  local target=$1 base corpus work
  base=$(basename "$target")
  corpus=$(corpus_of "build/$preset/fuzz-corpora.txt" "$base")
  work="$scratch/$base"
  mkdir -p "$work"
  if [[ -n "$corpus" ]]; then
    cp -r "$corpus/." "$work/"
  fi
  echo "fuzz: $base for ${seconds}s (corpus: ${corpus:-none})"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/$base-" "$work" >"$scratch/$base.log" 2>&1; then
    tail -n 40 "$scratch/$base.log"
    echo "fuzz: $base FAILED; the input is in $artifacts/"
    return 1
  fi
}

status=0
running=0
while IFS= read -r target; do
  [[ "$(basename "$target")" =~ $filter ]] || continue
  if ((running >= jobs)); then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$target" &
  running=$((running + 1))
done < <(for t in "${targets[@]}"; do find "build/$preset" -type f -name "$t" -perm -u+x; done)
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
