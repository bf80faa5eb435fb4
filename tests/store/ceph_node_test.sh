#!/usr/bin/env bash
# Usage: ceph_node_test.sh. The single-node object store of scripts/ceph_node.sh, as the store
# tests use it: a failed or stalled bring-up leaves nothing running; a node that comes up listens
# on loopback only, takes a tiled GeoTIFF through GDAL's /vsis3/ and gives it back unchanged,
# refuses a second create-only PUT, and leaves no daemon behind when taken down. Exits 77 (a
# skip) when the node's packages are missing and cannot be installed.
set -euo pipefail
node="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/ceph_node.sh"
scratch="$(mktemp -d)"
dir="$scratch/node"
trap '"$node" down "$dir" >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "$dir"/log/*; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 15 "$log" >&2; }
  done
  exit 1
}

# up_expecting STATUS DIR ARG...: brings a node up, expecting exit STATUS; skips the whole test
# when the packages cannot be had. Its messages are left in $scratch/up.err. UP_BOUND (seconds)
# bounds the call from outside, installation included.
up_expecting() {
  local expected="$1"; shift
  local status=0
  timeout --kill-after=5 "${UP_BOUND:-250}" "$node" up "$@" \
    >"$scratch/up.out" 2>"$scratch/up.err" || status=$?
  if [ "$status" -eq 77 ]; then
    echo "SKIP: $(tail -n 1 "$scratch/up.err")"
    exit 77
  fi
  [ "$status" -eq "$expected" ] ||
    fail "up $* exited $status, not $expected: $(cat "$scratch/up.err")"
}

# Every daemon recorded in DIR/pids is gone (a zombie waiting for its reaper counts as gone).
expect_no_daemon_left() {
  local what="$1" name pid state
  [ -s "$dir/pids" ] || fail "$what: no daemon recorded in $dir/pids"
  while read -r name pid; do
    state="$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$pid/status" 2>/dev/null ||
             true)"
    [ -z "$state" ] || [ "$state" = Z ] || fail "$what: $name (PID $pid) still runs"
  done <"$dir/pids"
}

# --- usage: refused before anything is installed or started -----------------------------------
while read -r expected args; do
  status=0
  # shellcheck disable=SC2086 # the arguments are split on purpose
  "$node" $args >/dev/null 2>&1 || status=$?
  [ "$status" -eq "$expected" ] || fail "ceph_node.sh $args exited $status, not $expected"
done <<EOF
0 --help
0 up --help
2
2 sideways $scratch/u
2 up
2 up --bucket
2 up $scratch/u --bucket Upper
2 up $scratch/u --bucket x
2 up $scratch/u --bucket a/b
2 up $scratch/u --timeout 0
2 up $scratch/u --timeout soon
2 up $scratch/u --colour
2 up $scratch/u;rm
EOF
[ ! -e "$scratch/u" ] || fail "a refused command line made its folder"

# --- a bring-up that fails late (the gateway refuses the bucket's name) -------------------------
# This also installs the packages on first use.
up_expecting 1 "$dir" --bucket a..b
grep -q "bucket a..b" "$scratch/up.err" ||
  fail "the failure does not name its stage: $(cat "$scratch/up.err")"
expect_no_daemon_left "after a failed bring-up"

# --- a bring-up that stalls (a gateway that never answers) is bounded ---------------------------
stub="$scratch/stub"
mkdir -p "$stub"
printf '#!/bin/sh\nwhile :; do sleep 1; done\n' >"$stub/radosgw"
chmod +x "$stub/radosgw"
started=$SECONDS
PATH="$stub:$PATH" UP_BOUND=30 up_expecting 1 "$dir" --timeout 3
grep -q "timed out after 3 s" "$scratch/up.err" ||
  fail "no time-out message: $(cat "$scratch/up.err")"
[ $((SECONDS - started)) -le 20 ] || fail "a 3 s bound took $((SECONDS - started)) s"
expect_no_daemon_left "after a stalled bring-up"

# --- a node that comes up ----------------------------------------------------------------------
marker="$scratch/marker"
touch "$marker"
up_expecting 0 "$dir"
cmp -s "$scratch/up.out" "$dir/env" || fail "up printed something else than it wrote into $dir/env"
set -a
# shellcheck disable=SC1091 # written at run time
. "$dir/env"
set +a
for name in AWS_S3_ENDPOINT AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY CEPH_NODE_BUCKET CEPH_CONF; do
  [ -n "${!name:-}" ] || fail "$dir/env sets no $name"
done
{ [ "$AWS_HTTPS" = NO ] && [ "$AWS_VIRTUAL_HOSTING" = FALSE ]; } ||
  fail "not the settings GDAL needs"
[[ "$AWS_S3_ENDPOINT" =~ ^127\.0\.0\.1:[0-9]+$ ]] || fail "endpoint off loopback: $AWS_S3_ENDPOINT"

# Every socket a daemon of the node listens on is bound to 127.0.0.1.
/usr/bin/python3 - "$dir/pids" <<'EOF' || fail "a daemon listens beyond loopback"
import os, sys
inodes = {}
for line in open(sys.argv[1]):
    name, pid = line.split()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes[link[8:-1]] = name
listening = []
for table in ("/proc/net/tcp", "/proc/net/tcp6"):
    for row in open(table).readlines()[1:]:
        fields = row.split()
        if fields[3] == "0A" and fields[9] in inodes:        # 0A: LISTEN
            listening.append((inodes[fields[9]], fields[1]))
outside = [(name, addr) for name, addr in listening if not addr.startswith("0100007F:")]
if not listening or outside:
    sys.exit(f"listening: {listening}; beyond loopback: {outside}")
EOF

# --- a tiled GeoTIFF through /vsis3/ -----------------------------------------------------------
export GDAL_DISABLE_READDIR_ON_OPEN=EMPTY_DIR CPL_VSIL_USE_TEMP_FILE_FOR_RANDOM_WRITE=YES
# 300 x 200 float cells that differ from cell to cell, some of them missing; the grid spans more
# than one tile each way, with partial tiles at the edges.
awk 'BEGIN {
  print "ncols 300\nnrows 200\nxllcorner 500000\nyllcorner 4100000\ncellsize 10\nNODATA_value -9999"
  for (r = 0; r < 200; r++) {
    line = ""
    for (c = 0; c < 300; c++) {
      missing = (r * 7 + c * 13) % 97 == 0
      line = line (missing ? -9999 : sin(r * 0.05) * cos(c * 0.03) * 1000 + r - c) " "
    }
    print line
  }
}' >"$scratch/grid.asc"
object="/vsis3/$CEPH_NODE_BUCKET/smoke/grid.tif"
gdal_translate -q -ot Float32 -co TILED=YES -co BLOCKXSIZE=128 -co BLOCKYSIZE=128 \
  "$scratch/grid.asc" "$scratch/grid.tif" || fail "no local GeoTIFF"
gdal_translate -q -ot Float32 -co TILED=YES -co BLOCKXSIZE=128 -co BLOCKYSIZE=128 \
  "$scratch/grid.asc" "$object" || fail "could not write $object"
checksum() { gdalinfo -checksum "$1" | sed -n 's/.*Checksum=//p'; }
local_sum="$(checksum "$scratch/grid.tif")"
stored_sum="$(checksum "$object")" || fail "could not read $object back"
{ [ -n "$local_sum" ] && [ "$stored_sum" = "$local_sum" ]; } ||
  fail "checksum read back '$stored_sum', written '$local_sum'"
gdalinfo "$object" | grep -q "Block=128x128" || fail "$object is not tiled"

# --- conditional PUT: only the first create-only write lands -------------------------------------
# s3 METHOD BODY_FILE KEY [CURL_OPTION...]: a signed request for KEY in the bucket (BODY_FILE
# is what the payload hash is taken of); prints the HTTP status, the answer in $scratch/answer.
s3() {
  local method="$1" body="$2" key="$3"; shift 3
  curl -sS --max-time 10 -X "$method" -o "$scratch/answer" -w '%{http_code}' \
    --aws-sigv4 "aws:amz:us-east-1:s3" --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY" \
    -H "x-amz-content-sha256: $(sha256sum "$body" | cut -d' ' -f1)" \
    "$@" "http://$AWS_S3_ENDPOINT/$CEPH_NODE_BUCKET/$key"
}
echo first >"$scratch/first"
echo second >"$scratch/second"
: >"$scratch/empty"
while read -r body expected; do
  status="$(s3 PUT "$scratch/$body" smoke/pointer -H 'If-None-Match: *' \
            --data-binary "@$scratch/$body")" || fail "no answer to a PUT"
  [ "$status" = "$expected" ] || fail "create-only PUT of '$body' answered $status, not $expected"
done <<EOF
first 200
second 412
EOF
status="$(s3 GET "$scratch/empty" smoke/pointer)" || fail "no answer to a GET"
{ [ "$status" = 200 ] && cmp -s "$scratch/answer" "$scratch/first"; } ||
  fail "after a refused PUT the object reads $status '$(cat "$scratch/answer")', not 'first'"

# --- down ----------------------------------------------------------------------------------------
"$node" down "$dir" 2>"$scratch/down.err" || fail "down failed: $(cat "$scratch/down.err")"
expect_no_daemon_left "after down"
[ ! -e "$dir/env" ] || fail "down left the keys of a node that is gone in $dir/env"
left="$(find /etc/ceph /var/lib/ceph -newer "$marker" 2>/dev/null || true)"
[ -z "$left" ] || fail "the node wrote outside its folder: $left"
echo "ok"
