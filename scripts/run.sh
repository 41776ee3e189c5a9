#!/usr/bin/env bash
# The main job. Until the registry daemon lands this runs the toolkit's
# self-check: it starts the base services, exercises them and prints what ran.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/ccache-tolvar}"
# Paths below the checkout are hashed relative to it, so a fresh clone in
# another directory still finds its objects in the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1
cmake --preset default >/dev/null
cmake --build --preset default --target umbo-selfcheck >/dev/null
exec build/default/umbo/umbo-selfcheck "$@"
