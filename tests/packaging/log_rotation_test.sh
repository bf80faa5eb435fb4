#!/usr/bin/env bash
# Usage: log_rotation_test.sh BIN_DIR LOGROTATE_CONFIG. Runs the package's log rotation (the
# config with its log folder moved to a scratch one) on the log of a running server: the entries
# so far go to kestovan_log.txt.1, and the server's next entries start the emptied log at its
# beginning (a writer that does not append would leave a hole of zero bytes before them).
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
bin="$1" config="$2"
command -v logrotate >/dev/null || { echo "logrotate is missing (Debian package logrotate)" >&2; exit 1; }
scratch="$(mktemp -d)"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then kill -TERM "$SERVER_PID"; wait "$SERVER_PID" || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "log rotation: $*" >&2; exit 1; }

mkdir -p "$scratch/root" "$scratch/log"
log="$scratch/log/kestovan_log.txt"
sed "s|/var/log/corvane/|$scratch/log/|" "$config" >"$scratch/logrotate.conf"
grep -q "$scratch/log/" "$scratch/logrotate.conf" || fail "$config names no /var/log/corvane/ files"

VTR_LOG_DIR="$scratch/log" start_server "$bin" "$scratch/root" "$scratch" ||
  fail "the server did not answer a ping: $(cat "$scratch/err.txt")"
for _ in 1 2 3; do "$bin/corvane" --port "$SERVER_PORT" ping >/dev/null; done
[ -s "$log" ] || fail "the server wrote no log in $scratch/log"
before="$(wc -c <"$log")"

logrotate -f -s "$scratch/logrotate.state" "$scratch/logrotate.conf" 2>"$scratch/logrotate.err" ||
  fail "logrotate: $(cat "$scratch/logrotate.err")"
[ "$(wc -c <"$log.1" 2>/dev/null)" = "$before" ] || fail "the log was not rotated into $log.1 whole"
"$bin/corvane" --port "$SERVER_PORT" ping >/dev/null
after="$(wc -c <"$log")"
[ "$after" -gt 0 ] || fail "the server wrote nothing into the rotated log"
[ "$(tr -d '\000' <"$log" | wc -c)" = "$after" ] ||
  fail "the server went on writing at its old offset: the log begins with zero bytes"
grep -q 'corvane' "$log" || fail "the new log does not hold the request's entry: $(cat "$log")"
echo "the log was rotated ($before bytes) and the server writes the new one from its start ($after bytes)"
