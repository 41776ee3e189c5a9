#!/usr/bin/env bash
# Builds a preset and runs its tests. Default preset without options;
# --asan: AddressSanitizer + UBSan over every test; --tsan: ThreadSanitizer
# over the tests of threaded code (label "tsan"). Then --build-only builds
# what the run needs and stops (.ci/run builds the next preset while tests
# run). Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/ccache-tolvar}"
# Paths below the checkout are hashed relative to it, so a fresh clone in
# another directory still finds its objects in the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1
mkdir -p "$CCACHE_DIR"

preset=default
if [[ "${1:-}" == "--asan" ]]; then preset=asan; shift; fi
if [[ "${1:-}" == "--tsan" ]]; then preset=tsan; shift; fi
build_only=0
if [[ "${1:-}" == "--build-only" ]]; then build_only=1; shift; fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The suppressions name only races TSan reports inside the C library.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt}"

# CV_JOBS caps parallel compiles and tests when several builds share a
# machine; CV_TEST_JOBS sets the tests' parallelism on its own (.ci/run).
jobs=${CV_JOBS:-$(nproc)}
test_jobs=${CV_TEST_JOBS:-$jobs}
t0=$(date +%s)
cmake --preset "$preset" >/dev/null
if [[ "$preset" == tsan ]]; then
  cmake --build --preset tsan --target tsan-tests -j"$jobs"
  filter=(-L tsan)
else
  cmake --build --preset "$preset" -j"$jobs"
  filter=()
fi
t1=$(date +%s)
echo "test.sh: $preset build took $((t1 - t0)) s"
((build_only)) && exit 0
status=0
ctest --test-dir "build/$preset" "${filter[@]}" --output-on-failure -j"$test_jobs" \
  --no-tests=error "$@" || status=$?
echo "test.sh: $preset tests took $(($(date +%s) - t1)) s"
exit $status
