#!/usr/bin/env bash
# corvane_bench's solid 1024 x 1024 BlockLoad figure checked from outside, in one run and one
# placement: corvane_bench starts its servers, and with the case's server and its own baseline
# up it runs this script again (--inner), which starts the plain C server (xserver, replying
# with as many bytes) on the servers' CPU and times, with the plain C client (xclient) on the
# clients' CPUs, the real server, xserver and corvane_bench's baseline in turn. corvane_bench
# then measures the case itself.
# Usage: bench/perf/crosscheck.sh [--client-rounds N] [--client-pause-us U] [--case TEXT] [corvane_bench options]
#   --client-rounds    xclient's timed exchanges per server (default 60)
#   --client-pause-us  xclient's pause after every exchange (default 20000); a comma-separated
#               list measures once with each
#   --case      the cases to cross-check (default "BlockLoad 1024x1024 float32, solid")
# The build goes to $CORVANE_BENCH_BUILD_DIR (default: build-release beside the sources).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="${CORVANE_BENCH_BUILD_DIR:-$HERE/../../build-release}"

if [[ "${1:-}" == "--inner" ]]; then
  rounds="$2" pause="$3"
  exec 3< <(exec "$BUILD/bin/xserver" --reply-bytes "$CORVANE_REPLY_BYTES" \
    --cpus "$CORVANE_SERVER_CPUS" --lifetime 600)
  xserver_pid=$!
  trap 'kill "$xserver_pid" 2>/dev/null || true' EXIT
  read -r -u 3 xport
  echo "cross-check of \"$CORVANE_CASE\": server port $CORVANE_PORT, xserver $xport," \
    "corvane_bench baseline $CORVANE_BASELINE_PORT; xclient, $rounds rounds per server"
  for us in ${pause//,/ }; do
    "$BUILD/bin/xclient" --request "$CORVANE_REQUEST" --rounds "$rounds" --pause-us "$us" \
      --cpus "$CORVANE_CLIENT_CPUS" "$xport" "$CORVANE_PORT" "$CORVANE_BASELINE_PORT" |
      sed -e "s/\\b$xport\\b/xserver/g" -e "s/\\b$CORVANE_PORT\\b/server/g" \
          -e "s/\\b$CORVANE_BASELINE_PORT\\b/baseline/g" -e "s/^/  xclient, pause $us us: /"
  done
  exit 0
fi

rounds=60 pause=20000 case_text="BlockLoad 1024x1024 float32, solid"
bench_args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --client-rounds) rounds="$2"; shift 2 ;;
    --client-pause-us) pause="$2"; shift 2 ;;
    --case) case_text="$2"; shift 2 ;;
    --help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) bench_args+=("$1"); shift ;;
  esac
done
cmake -S "$HERE/../.." -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "${JOBS:-6}" --target corvane-server gridio corvane_bench xclient \
  xserver >/dev/null
exec "$BUILD/bin/corvane_bench" --only "$case_text" \
  --crosscheck "CORVANE_BENCH_BUILD_DIR='$BUILD' '$HERE/crosscheck.sh' --inner $rounds $pause" \
  "${bench_args[@]}"
