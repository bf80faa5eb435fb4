#!/usr/bin/env bash
# Usage: check_installed_server.sh BIN_DIR. Starts BIN_DIR/corvane-server on a free loopback port
# over a scratch root, without LD_LIBRARY_PATH or VTR_GRIDIO_LIB (an installed server must find
# its raster library by itself), pings it with BIN_DIR/corvane, stops it with SIGTERM and checks
# that it ends with exit code 0 and the shutdown entry. Bounded: 10 s to answer, 2 minutes in all.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bin="$1"
scratch="$(mktemp -d)"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then kill -TERM "$SERVER_PID"; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "$bin/corvane-server: $*" >&2; exit 1; }

mkdir -p "$scratch/root"
start_server "$bin" "$scratch/root" "$scratch" || fail "did not answer a ping: $(cat "$scratch/err.txt")"
kill -TERM "$SERVER_PID"
status=0
wait "$SERVER_PID" || status=$?
SERVER_PID=""
[ $status -eq 0 ] || fail "exited with $status after SIGTERM: $(cat "$scratch/err.txt")"
grep -q 'Operation initiated by signal: \[ SIGTERM \]' "$scratch/out.txt" ||
  fail "no shutdown entry on the console: $(cat "$scratch/out.txt")"
echo "$bin/corvane-server answered a ping and stopped cleanly on SIGTERM"
