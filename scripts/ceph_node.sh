#!/usr/bin/env bash
# A lean single-node Ceph object store on loopback, for tests and for trying a store by hand:
# one monitor (no manager), one in-memory OSD and an S3 gateway, everything under one folder.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/ceph_node.sh up DIR [--bucket NAME] [--timeout SECS]
       scripts/ceph_node.sh down DIR [--timeout SECS]

up    Brings up one Ceph monitor, one memstore OSD and radosgw on free loopback ports, with
      configuration, keyrings, data, logs and admin sockets all under DIR (created when
      missing). Installs the Debian packages ceph-mon ceph-osd radosgw ceph-common (and curl)
      when they are missing (as root, or through sudo without a password). Then makes an S3
      user and a bucket (default "grids") and writes DIR/env, which it also prints:

        AWS_S3_ENDPOINT=127.0.0.1:PORT      AWS_HTTPS=NO
        AWS_ACCESS_KEY_ID=...               AWS_VIRTUAL_HOSTING=FALSE
        AWS_SECRET_ACCESS_KEY=...           CEPH_NODE_BUCKET=grids
        CEPH_CONF=DIR/ceph.conf             (for the ceph and radosgw-admin tools)

      Use it with:  set -a; . DIR/env; set +a; gdalinfo /vsis3/grids/some.tif
down  Stops, by SIGKILL, the daemons that "up" started (their PIDs are recorded in DIR/pids)
      and waits until they are gone. DIR itself (logs and DIR/pids included) stays; remove
      it yourself.

--timeout SECS  bound on the bring-up or the removal (default 60, or CEPH_NODE_TIMEOUT); the
                package installation is not counted.

Exit status: 0 done; 1 failed (the message names the stage and its log); 2 bad usage;
77 the packages are missing and cannot be installed (no root, or apt-get failed).
EOF
}

short_usage() {
  usage | sed -n '1,2p' >&2
  echo "(scripts/ceph_node.sh --help tells more)" >&2
  exit 2
}

readonly PACKAGES=(ceph-mon ceph-osd radosgw ceph-common curl)
readonly EXIT_UNAVAILABLE=77
readonly MON_ID=a OSD_ID=0 RGW_NAME=client.rgw.node S3_USER=corvane-tests

die() { echo "ceph_node: $*" >&2; exit 1; }
say() { echo "ceph_node: $*" >&2; }

# --- packages ---------------------------------------------------------------------------------

missing_packages() {
  local pkg
  for pkg in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      echo "$pkg"
  done
}

# Installs what is missing; exits with EXIT_UNAVAILABLE, saying why, when that cannot be done.
ensure_packages() {
  local missing
  missing="$(missing_packages | tr '\n' ' ')"
  [ -z "$missing" ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
      sudo=(sudo -n)
    else
      echo "ceph_node: the Debian packages ${missing}are missing and installing them needs root" >&2
      exit "$EXIT_UNAVAILABLE"
    fi
  fi
  say "installing ${missing}(--no-install-recommends)"
  local log
  log="$(mktemp)"
  # Other programs may hold the package lock for a while: wait for it.
  # shellcheck disable=SC2086 # the list is made of package names
  if ! { "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq &&
         DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 \
           install -y -qq --no-install-recommends $missing; } >"$log" 2>&1; then
    tail -n 5 "$log" >&2
    rm -f "$log"
    echo "ceph_node: the Debian packages ${missing}could not be installed" >&2
    exit "$EXIT_UNAVAILABLE"
  fi
  rm -f "$log"
}

# --- time bound -------------------------------------------------------------------------------

DEADLINE=0
TIMEOUT_SECS="${CEPH_NODE_TIMEOUT:-60}"
STAGE=""

# Fails the current stage once the bound is reached; else LEFT holds the seconds still left.
LEFT=0
check_deadline() {
  LEFT=$((DEADLINE - SECONDS))
  [ "$LEFT" -gt 0 ] || fail_stage "timed out after ${TIMEOUT_SECS} s"
}

# bounded STAGE LOG CMD...: runs CMD within what is left of the time bound, its output in LOG.
bounded() {
  STAGE="$1"; local log="$2"; shift 2
  local status=0
  check_deadline
  timeout --kill-after=2 "$LEFT" "$@" >>"$log" 2>&1 || status=$?
  [ "$status" -eq 0 ] && return 0
  [ "$status" -eq 124 ] || [ "$status" -eq 137 ] &&
    fail_stage "timed out after ${TIMEOUT_SECS} s (see $log)"
  fail_stage "failed with status $status (see $log)"
}

# --- daemons ----------------------------------------------------------------------------------

NODE_DIR=""
CONF=""

# Whether PID is a live daemon of this node: not gone, not a zombie, and started with this
# node's configuration file (so that a PID reused by another program is never touched).
is_ours() {
  local pid="$1" state
  state="$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$pid/status" 2>/dev/null)" ||
    return 1
  [ -n "$state" ] && [ "$state" != Z ] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "$CONF"
}

recorded_pids() {
  [ -f "$NODE_DIR/pids" ] || return 0
  awk '{ print $2 }' "$NODE_DIR/pids"
}

# Kills the recorded daemons and waits until each is gone, within SECS.
stop_daemons() {
  local secs="$1" pid alive
  local until=$((SECONDS + secs))
  for pid in $(recorded_pids); do
    if is_ours "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  while :; do
    alive=""
    for pid in $(recorded_pids); do
      is_ours "$pid" && alive+="$pid "
    done
    [ -z "$alive" ] && break
    [ "$SECONDS" -lt "$until" ] ||
      die "daemons ${alive}still running ${secs} s after SIGKILL"
    sleep 0.05
  done
  # DIR/pids stays as the record of what ran; the keys in DIR/env are of no use any more.
  rm -f "$NODE_DIR/env"
}

# A failed bring-up leaves nothing running.
fail_stage() {
  say "${STAGE:+$STAGE: }$*"
  trap - EXIT
  stop_daemons 10 || true
  exit 1
}

# start_daemon NAME CMD...: starts CMD in the foreground of a background job and records its PID.
start_daemon() {
  local name="$1"; shift
  "$@" -f -c "$CONF" </dev/null >"$NODE_DIR/log/$name.out" 2>&1 &
  echo "$name $!" >>"$NODE_DIR/pids"
  # Not this shell's job any more: no job notices when it is killed; whoever reaps orphans
  # reaps it.
  disown "$!"
}

# Fails the stage at once when a started daemon has died, naming its log.
check_daemons_alive() {
  local name pid
  while read -r name pid; do
    is_ours "$pid" ||
      fail_stage "$name (PID $pid) died; see $NODE_DIR/log/$name.out and its log there"
  done <"$NODE_DIR/pids"
}

# --- bring-up ---------------------------------------------------------------------------------

free_ports() {
  /usr/bin/python3 - "$1" <<'EOF'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

write_conf() {
  local fsid="$1" mon_port="$2" rgw_port="$3"
  # $cluster, $name and $id are Ceph's own metavariables, expanded by each daemon.
  cat >"$CONF" <<EOF
[global]
fsid = $fsid
mon host = [v2:127.0.0.1:$mon_port]
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind msgr1 = false
ms bind ipv6 = false
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $NODE_DIR/keyring
run dir = $NODE_DIR/run
admin socket = $NODE_DIR/run/\$cluster-\$name.asok
log file = $NODE_DIR/log/\$name.log
mon cluster log file = $NODE_DIR/log/cluster.log
crash dir = $NODE_DIR/crash
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 1
osd pool default pgp num = 1
osd pool default pg autoscale mode = off
mon allow pool size one = true
mon warn on pool no redundancy = false
paxos propose interval = 0.02
paxos min wait = 0.01

[mon]
mon data = $NODE_DIR/mon/\$cluster-\$id

[osd]
osd data = $NODE_DIR/osd/\$cluster-\$id
osd objectstore = memstore

[$RGW_NAME]
rgw data = $NODE_DIR/rgw
rgw frontends = beast endpoint=127.0.0.1:$rgw_port tcp_nodelay=1
EOF
}

# Every key the node needs, in one keyring. The monitor imports them all when it is made, so the
# OSD's key is known before the OSD is made.
write_keyring() {
  local keyring="$NODE_DIR/keyring" log="$NODE_DIR/log/setup.log"
  bounded "making keys" "$log" ceph-authtool --create-keyring "$keyring" --gen-key -n mon. \
    --cap mon 'allow *'
  bounded "making keys" "$log" ceph-authtool "$keyring" --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *'
  bounded "making keys" "$log" ceph-authtool "$keyring" --gen-key -n "osd.$OSD_ID" \
    --cap mon 'allow profile osd' --cap osd 'allow *' --cap mgr 'allow profile osd'
  bounded "making keys" "$log" ceph-authtool "$keyring" --gen-key -n "$RGW_NAME" \
    --cap mon 'allow rw' --cap osd 'allow rwx'
  chmod 600 "$keyring"
}

# s3 METHOD PATH [CURL_OPTION...]: a request signed with the node's S3 user; prints the status.
s3() {
  local method="$1" path="$2"; shift 2
  curl -sS -o /dev/null -w '%{http_code}' --max-time "$LEFT" -X "$method" \
    --aws-sigv4 "aws:amz:us-east-1:s3" --user "$ACCESS_KEY:$SECRET_KEY" \
    -H "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" \
    "$@" "http://127.0.0.1:$RGW_PORT$path"
}

ACCESS_KEY="" SECRET_KEY="" RGW_PORT=""

node_up() {
  local bucket="$1"
  if [ -f "$NODE_DIR/pids" ]; then
    for pid in $(recorded_pids); do
      is_ours "$pid" && die "a node is already up in $NODE_DIR; take it down first"
    done
  fi
  ensure_packages
  DEADLINE=$((SECONDS + TIMEOUT_SECS))
  trap 'fail_stage "interrupted"' EXIT
  rm -rf "$NODE_DIR"/{mon,osd,rgw,run,crash,log,monmap,keyring,env,pids}
  mkdir -p "$NODE_DIR"/{mon,osd,rgw,log,run,crash}
  local log="$NODE_DIR/log/setup.log"
  : >"$log"

  local mon_port
  read -r mon_port RGW_PORT < <(free_ports 2)
  local fsid osd_uuid
  fsid="$(cat /proc/sys/kernel/random/uuid)"
  osd_uuid="$(cat /proc/sys/kernel/random/uuid)"
  write_conf "$fsid" "$mon_port" "$RGW_PORT"
  write_keyring

  bounded "making the monitor" "$log" monmaptool --create --fsid "$fsid" \
    --addv "$MON_ID" "[v2:127.0.0.1:$mon_port]" "$NODE_DIR/monmap"
  bounded "making the monitor" "$log" ceph-mon -c "$CONF" --mkfs -i "$MON_ID" \
    --monmap "$NODE_DIR/monmap" --keyring "$NODE_DIR/keyring"
  start_daemon mon ceph-mon -i "$MON_ID"
  # The memstore OSD asserts, rather than say so, when its data folder does not exist.
  mkdir -p "$NODE_DIR/osd/ceph-$OSD_ID"

  bounded "registering the OSD" "$log" ceph -c "$CONF" osd new "$osd_uuid" "$OSD_ID"
  check_daemons_alive
  bounded "making the OSD" "$log" ceph-osd -c "$CONF" -i "$OSD_ID" --mkfs --osd-uuid "$osd_uuid"
  start_daemon osd ceph-osd -i "$OSD_ID"
  start_daemon rgw radosgw -n "$RGW_NAME"

  # The gateway answers once its pools exist, which needs the OSD up and its groups active.
  STAGE="waiting for radosgw on 127.0.0.1:$RGW_PORT"
  until [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 \
             "http://127.0.0.1:$RGW_PORT/" 2>/dev/null)" = 200 ]; do
    check_daemons_alive
    check_deadline
    sleep 0.05
  done

  local user_json="$NODE_DIR/log/user.json"
  : >"$user_json"
  bounded "making the S3 user" "$user_json" radosgw-admin -c "$CONF" -n client.admin \
    user create --uid="$S3_USER" --display-name="Test user"
  read -r ACCESS_KEY SECRET_KEY < <(/usr/bin/python3 -c '
import json, sys
key = json.load(open(sys.argv[1]))["keys"][0]
print(key["access_key"], key["secret_key"])' "$user_json") ||
    fail_stage "no keys in $user_json"
  # The keys live in DIR/env; the log keeps none.
  rm -f "$user_json"

  STAGE="making the bucket $bucket"
  local status
  check_deadline
  status="$(s3 PUT "/$bucket")" || fail_stage "no answer from radosgw"
  [ "$status" = 200 ] || fail_stage "radosgw answered $status"

  local env="$NODE_DIR/env"
  (umask 077 && cat >"$env" <<EOF
AWS_S3_ENDPOINT=127.0.0.1:$RGW_PORT
AWS_ACCESS_KEY_ID=$ACCESS_KEY
AWS_SECRET_ACCESS_KEY=$SECRET_KEY
AWS_HTTPS=NO
AWS_VIRTUAL_HOSTING=FALSE
CEPH_NODE_BUCKET=$bucket
CEPH_CONF=$CONF
EOF
  )
  trap - EXIT
  say "up in $((SECONDS - DEADLINE + TIMEOUT_SECS)) s; PIDs in $NODE_DIR/pids"
  cat "$env"
}

# --- command line -----------------------------------------------------------------------------

main() {
  local arg
  for arg in "$@"; do
    case "$arg" in -h|--help) usage; exit 0 ;; esac
  done
  case "${1:-}" in
    up|down) ;;
    *) short_usage ;;
  esac
  local command="$1"; shift
  if [ $# -lt 1 ] || [ -z "$1" ] || [ "${1#-}" != "$1" ]; then short_usage; fi
  local dir="$1"; shift
  local bucket=grids
  while [ $# -gt 0 ]; do
    case "$1" in
      --bucket) [ $# -ge 2 ] || short_usage; bucket="$2"; shift 2 ;;
      --timeout) [ $# -ge 2 ] || short_usage; TIMEOUT_SECS="$2"; shift 2 ;;
      *) echo "ceph_node: unknown option $1" >&2; exit 2 ;;
    esac
  done
  [[ "$TIMEOUT_SECS" =~ ^[1-9][0-9]*$ ]] ||
    { echo "ceph_node: --timeout wants a whole number of seconds" >&2; exit 2; }
  # S3 bucket names: lower-case letters, digits, dots and hyphens, 3 to 63 of them.
  [[ "$bucket" =~ ^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$ ]] ||
    { echo "ceph_node: not a bucket name: $bucket" >&2; exit 2; }

  # The folder's path goes into ceph.conf, where blanks, "#", ";", "=" and "$" mean something.
  [[ "$dir" =~ ^[A-Za-z0-9._/+@%,:-]+$ ]] ||
    { echo "ceph_node: DIR may hold only letters, digits and ._/+@%,:- : $dir" >&2; exit 2; }
  if [ "$command" = up ]; then
    mkdir -p "$dir"
  elif [ ! -d "$dir" ]; then
    say "no folder $dir; nothing to take down"; exit 0
  fi
  NODE_DIR="$(cd "$dir" && pwd)"
  CONF="$NODE_DIR/ceph.conf"
  if [ "$command" = up ]; then
    node_up "$bucket"
  else
    [ -f "$NODE_DIR/pids" ] ||
      { say "nothing recorded in $NODE_DIR/pids; nothing to take down"; exit 0; }
    stop_daemons "$TIMEOUT_SECS"
    say "down"
  fi
}

main "$@"
