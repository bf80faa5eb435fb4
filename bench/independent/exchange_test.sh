#!/usr/bin/env bash
# xclient against xserver on loopback: for each request and reply size, every timed exchange
# gets the whole reply frame back (xclient fails on any short or failed exchange), and the
# reply size it reports is the one xserver was told to send. Bounded: each case at most 20 s.
# Usage: exchange_test.sh XCLIENT XSERVER
set -euo pipefail
xclient="$1" xserver="$2"
dir="$(mktemp -d)"
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$dir"' EXIT

# request payload bytes, reply payload bytes
cases=(
  "0 0"
  "100 300"
  "300 5000000"
  "2100000 228"
)
failed=0
for entry in "${cases[@]}"; do
  read -r request_bytes reply_bytes <<<"$entry"
  printf '%8x' "$request_bytes" >"$dir/request"
  head -c "$request_bytes" /dev/zero | tr '\0' 'r' >>"$dir/request"
  exec 3< <(exec "$xserver" --reply-bytes "$reply_bytes" --lifetime 30)
  server_pid=$!
  read -r -t 10 -u 3 port
  if out="$(timeout 20 "$xclient" --request "$dir/request" --rounds 3 --pause-us 0 "$port" "$port")" &&
     [ "$(grep -c "^port $port .* rounds 3 reply_bytes $reply_bytes\$" <<<"$out")" = 2 ] &&
     grep -q "^ratio $port/$port " <<<"$out"; then
    echo "ok: request $request_bytes, reply $reply_bytes"
  else
    echo "FAILED: request $request_bytes, reply $reply_bytes: ${out:-no output}"
    failed=1
  fi
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
done
exit "$failed"
