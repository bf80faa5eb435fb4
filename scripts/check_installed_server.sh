#!/usr/bin/env bash
# Usage: check_installed_server.sh BIN_DIR. Starts BIN_DIR/corvane-server on a free loopback port
# over a scratch root, without LD_LIBRARY_PATH or VTR_GRIDIO_LIB (an installed server must find
# its raster library by itself), pings it with BIN_DIR/corvane, stops it with SIGTERM and checks
# that it ends with exit code 0 and the shutdown entry. Bounded: 10 s to answer, 2 minutes in all.
set -euo pipefail
bin="$1"
scratch="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill -KILL "$server_pid"; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "$bin/corvane-server: $*" >&2; exit 1; }

mkdir -p "$scratch/root"
port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
(cd "$scratch" && exec env -u LD_LIBRARY_PATH -u VTR_GRIDIO_LIB VTR_BIND_ADDRESS=127.0.0.1 \
  timeout 120 "$bin/corvane-server" "$port" "$scratch/root" >"$scratch/out.txt" 2>"$scratch/err.txt") &
server_pid=$!
answered=""
for _ in $(seq 1 100); do
  if "$bin/corvane" --port "$port" --timeout 2000 ping >/dev/null 2>&1; then answered=yes; break; fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$answered" ] || fail "did not answer a ping: $(cat "$scratch/err.txt")"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ $status -eq 0 ] || fail "exited with $status after SIGTERM: $(cat "$scratch/err.txt")"
grep -q 'Operation initiated by signal: \[ SIGTERM \]' "$scratch/out.txt" ||
  fail "no shutdown entry on the console: $(cat "$scratch/out.txt")"
echo "$bin/corvane-server answered a ping and stopped cleanly on SIGTERM"
