#!/usr/bin/env bash
# The main job: the registry live. Builds the registry daemon cvregd, the
# client libraries and cvregtool (default preset, only when needed), starts
# cvregd on a registry, works through it with cvregtool, stops it, then
# checks and exports the registry and prints the export.
#
#   ./scripts/run.sh           a fresh registry in build/run/demo/ from
#                              scripts/sample-registry.xml, everything inside
#                              a private mount namespace with a tmpfs over the
#                              daemon's socket folder: nothing outside the
#                              checkout changes, and a daemon already serving
#                              on this machine is not disturbed. Needs root
#                              (unshare --mount).
#   ./scripts/run.sh --serve   the registry in build/run/db/ (made from the
#                              sample when there is none; --fresh makes it
#                              anew) on the machine's real socket folder (made
#                              when missing; refused while a daemon answers
#                              there); cvregd keeps serving until Ctrl-C, for
#                              cvregtool in another terminal.
#
# Exits non-zero on any failure; the daemon it started is stopped on every
# way out.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
socket_dir=/var/opt/tolvar/corvane/cvregd
socket=$socket_dir/reg-socket

serve=0
fresh=0
for arg in "$@"; do
  case "$arg" in
  --serve) serve=1 ;;
  --fresh) fresh=1 ;;
  *)
    echo "usage: $0 [--serve [--fresh]]" >&2
    exit 2
    ;;
  esac
done
if ((fresh && !serve)); then
  echo "run.sh: --fresh goes with --serve (the demo always makes a fresh registry)" >&2
  exit 2
fi

bin=build/default
cvregd=$top/$bin/registry/server/cvregd
tool=$top/$bin/registry/client/cvregtool

if [[ -z "${CV_RUN_INSIDE:-}" ]]; then
  export CCACHE_DIR="${CCACHE_DIR:-/var/cache/ccache-tolvar}"
  # Paths below the checkout are hashed relative to it, so a fresh clone in
  # another directory still finds its objects in the cache.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  export CCACHE_NOHASHDIR=1
  cmake --preset default >/dev/null
  cmake --build --preset default -j"${CV_JOBS:-$(nproc)}" \
    --target cvregd cvregtool cvreg cvregeng >/dev/null
  if ((!serve)); then
    # Again, inside a mount namespace of its own whose mounts never reach
    # the machine's.
    CV_RUN_INSIDE=1 exec unshare --mount --propagation private "$0" "$@"
  fi
fi

if ((!serve)); then
  # A tmpfs over the socket folder, or over its nearest existing parent with
  # the missing folders made inside it, so nothing is created on the disk.
  cover=$socket_dir
  while [[ ! -d "$cover" ]]; do cover=$(dirname "$cover"); done
  case "$top/" in
  "$cover"/*)
    echo "run.sh: a tmpfs over $cover would hide the checkout" >&2
    exit 1
    ;;
  esac
  mount -t tmpfs -o mode=0755 cvregd-run "$cover"
  mkdir -p "$socket_dir"
fi

# The demo's registry is its own, so it never touches the one --serve keeps.
if ((serve)); then run=$top/build/run; else run=$top/build/run/demo; fi
db=$run/db
log=$run/cvregd.log
export_file=$run/registry-export.xml
mkdir -p "$run"
rm -f "$log" "$export_file"
if ((!serve || fresh)); then rm -rf "$db"; fi
mkdir -p "$db"
export CORVANE_REG_DB_DIR=$db

pid=
stop_daemon() {
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "run.sh: cvregd did not stop; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  local rc=0
  wait "$pid" 2>/dev/null || rc=$?
  pid=
  return "$rc"
}
trap 'stop_daemon || true' EXIT
trap 'exit 130' INT TERM

# Shows a command as typed, then runs it.
show() {
  local shown=cvregtool a
  for a in "${@:2}"; do shown+=" '$a'"; done
  echo
  echo "\$ $shown"
  "$@"
}

if ((serve)); then
  mkdir -p "$socket_dir"
  if [[ -S "$socket" ]] && CORVANE_MAX_REGIPC_SETUP_TIME=1 "$tool" enum HKLM >/dev/null 2>&1; then
    echo "run.sh: a registry daemon already answers on $socket; stop it first" >&2
    exit 1
  fi
fi

if [[ -e "$db/corvane_registry.db" ]]; then
  echo "Serving the existing registry in ${db#"$top"/} (--fresh makes a new one)"
else
  echo "Importing scripts/sample-registry.xml into ${db#"$top"/}"
  "$tool" import "$top/scripts/sample-registry.xml"
fi

echo "Starting cvregd (standard error in ${log#"$top"/})"
"$cvregd" 2>"$log" &
pid=$!
# Ready once the socket exists; the wait is bounded.
for _ in $(seq 300); do
  [[ -S "$socket" ]] && break
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" || true
    pid=
    echo "run.sh: cvregd ended at its start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ ! -S "$socket" ]]; then
  echo "run.sh: cvregd did not open $socket within 30 s" >&2
  exit 1
fi

key='HKLM\Software\Tolvar'
show "$tool" enum "$key\\Client"
show "$tool" get "$key\\Client\\Parameters" TcpWindowSize
if ((!serve)); then
  show "$tool" set "$key\\Demo" Motto string "set through cvregd"
  show "$tool" get "$key\\Demo" Motto
fi

if ((serve)); then
  echo
  echo "cvregd (pid $pid) serves the registry until Ctrl-C."
  echo "  socket:   $socket"
  echo "  database: $db/corvane_registry.db (settings: $db/_ambx.ini)"
  echo "From another terminal:"
  echo "  $tool enum '$key\\Client'"
  echo "  $tool set '$key\\Demo' Motto string 'hello'"
  echo "  $tool --help"
  echo "import, export and check work on the database file, with cvregd stopped;"
  echo "name its folder for them:"
  echo "  export CORVANE_REG_DB_DIR=$db"
  trap 'echo' INT
  wait "$pid" || true
  trap 'exit 130' INT
fi

echo
echo "Stopping cvregd (SIGTERM)"
stop_daemon
echo "cvregd's standard error:"
cat "$log"

show "$tool" check
show "$tool" export "$export_file"
echo
echo "${export_file#"$top"/}:"
cat "$export_file"
echo
