#!/usr/bin/env bash
# Usage: install_tree_test.sh BUILD_DIR. Installs the build into a scratch folder (DESTDIR) and
# checks the layout, then runs the installed server without LD_LIBRARY_PATH (it must find its
# raster library by itself), pings it with the installed corvane and stops it with SIGTERM.
set -euo pipefail
build="$1"
scratch="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill -KILL "$server_pid"; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
DESTDIR="$scratch/tree" cmake --install "$build" >"$scratch/install.log"
tree="$scratch/tree$prefix"
fail() { echo "$*" >&2; exit 1; }
for file in bin/corvane-server bin/corvane lib/systemd/system/corvane.service; do
  [ -f "$tree/$file" ] || fail "not installed: $prefix/$file"
done
library="$(find "$tree" -name libcorvane_gridio.so -path '*/corvane/*' | head -n 1)"
[ -n "$library" ] || fail "the raster library is not installed in a corvane folder of its own"
[ -n "$(find "$scratch/tree" -path '*dist-packages/corvane/__init__.py')" ] ||
  fail "the Python module is not installed into a dist-packages folder"
[ -n "$(find "$scratch/tree" -path '*/default/corvane')" ] || fail "no settings file"

root="$scratch/root"
mkdir -p "$root"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
env -u LD_LIBRARY_PATH -u VTR_GRIDIO_LIB VTR_BIND_ADDRESS=127.0.0.1 \
  "$tree/bin/corvane-server" "$port" "$root" >"$scratch/out.txt" 2>"$scratch/err.txt" &
server_pid=$!
answered=""
for _ in $(seq 1 100); do
  if "$tree/bin/corvane" --port "$port" --timeout 2000 ping >/dev/null 2>&1; then answered=yes; break; fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$answered" ] || fail "the installed server did not answer a ping: $(cat "$scratch/err.txt")"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ $status -eq 0 ] || fail "the installed server exited with $status after SIGTERM"
grep -q 'Operation initiated by signal: \[ SIGTERM \]' "$scratch/out.txt" ||
  fail "no shutdown entry on the console: $(cat "$scratch/out.txt")"
