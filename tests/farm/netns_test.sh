#!/usr/bin/env bash
# Usage: netns_test.sh BIN_DIR. Two servers on hosts of their own, behind one HAProxy front on a
# third, on one root: each host is a network namespace with one veth link onto a bridge that
# lives in a fourth namespace, with addresses of the benchmarking range 198.18.0.0/15 inside
# those namespaces only. The front's configuration is the one the README gives for servers on
# other hosts. Skips (exit 77) without root, `ip netns` or HAProxy; removes everything it made.
set -uo pipefail
bin="$1"
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root to make network namespaces"
command -v ip >/dev/null || skip "the ip command is not installed"
ip netns list >/dev/null 2>&1 || skip "ip netns is not available"
haproxy="$(command -v haproxy || echo /usr/sbin/haproxy)"
[ -x "$haproxy" ] || skip "HAProxy is not installed"

tag="cv$$"
hub="${tag}hub" front="${tag}f" one="${tag}a" two="${tag}b"
scratch="$(mktemp -d)"
pids=()
made=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  # Deleting a namespace deletes the links and the bridge inside it.
  for ns in "${made[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; for f in "$scratch"/*.log; do echo "== $f"; cat "$f"; done >&2; exit 1; }

ip netns add "$hub" 2>"$scratch/netns.err" || skip "cannot make a network namespace: $(cat "$scratch/netns.err")"
made+=("$hub")
ip -n "$hub" link add br0 type bridge && ip -n "$hub" link set br0 up || fail "no bridge"
host=1
for ns in "$front" "$one" "$two"; do
  ip netns add "$ns" || fail "cannot add namespace $ns"
  made+=("$ns")
  ip -n "$hub" link add "p$host" type veth peer name eth0 netns "$ns" || fail "no veth for $ns"
  ip -n "$hub" link set "p$host" master br0 up
  ip -n "$ns" addr add "198.18.28.$host/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
  host=$((host + 1))
done
front_ip=198.18.28.1 one_ip=198.18.28.2 two_ip=198.18.28.3

root="$scratch/root"
mkdir -p "$root"
# The servers of one farm on other hosts: the same root, the same farm name, their own address.
for server in "$one:$one_ip" "$two:$two_ip"; do
  ns="${server%%:*}" address="${server#*:}"
  VTR_FARM_NAME=hosts VTR_BIND_ADDRESS="$address" VTR_LOG_DIR="$scratch" \
    ip netns exec "$ns" "$bin/corvane-server" 7100 "$root" >"$scratch/$ns.log" 2>&1 &
  pids+=($!)
done
cat >"$scratch/haproxy.cfg" <<CONFIG
global
    maxconn 2000
    tune.bufsize 262144
    hard-stop-after 10s

defaults
    mode tcp
    timeout connect 5s
    timeout client 150s
    timeout server 150s
    retries 2
    option redispatch

frontend front
    bind $front_ip:7100
    default_backend servers

backend servers
    balance leastconn
    server one $one_ip:7100 check inter 500ms
    server two $two_ip:7100 check inter 500ms
CONFIG
ip netns exec "$front" "$haproxy" -db -f "$scratch/haproxy.cfg" >"$scratch/haproxy.log" 2>&1 &
pids+=($!)

# The client on the front's host.
corvane() { local host="$1"; shift; ip netns exec "$front" "$bin/corvane" --host "$host" --port 7100 --timeout 5000 "$@"; }
for address in "$one_ip" "$two_ip" "$front_ip"; do
  for _ in $(seq 100); do corvane "$address" ping >/dev/null 2>&1 && break; sleep 0.1; done
  corvane "$address" ping >/dev/null 2>&1 || fail "no answer from $address"
done

corvane "$front_ip" window make 100 200 1000 2000 10 >/dev/null || fail "window make through the front"
for address in "$one_ip" "$two_ip" "$front_ip" "$front_ip"; do
  size="$(corvane "$address" window get | sed -n 's/^size *//p')"
  [ "$size" = "100 rows x 200 columns" ] || fail "$address reports the window as \"$size\""
done
corvane "$front_ip" create shared --type int >/dev/null || fail "create through the front"
for address in "$one_ip" "$two_ip"; do
  corvane "$address" describe shared >/dev/null || fail "$address does not see the grid made through the front"
done
# A block written through the front is what each server then reads, though each had the grid
# cached from before the write.
for address in "$one_ip" "$two_ip"; do
  corvane "$address" block load shared 0 0 2 3 --print >/dev/null || fail "$address cannot load the block"
done
gdal_create -q -of GTiff -outsize 3 2 -bands 1 -burn 7 -ot Int32 -a_ullr 1000 3000 1030 2980 \
  "$scratch/sevens.tif" ||
  fail "gdal_create (gdal-bin) cannot make the block to write"
corvane "$front_ip" block write shared 0 0 "$scratch/sevens.tif" >/dev/null || fail "block write through the front"
for address in "$one_ip" "$two_ip" "$front_ip"; do
  cells="$(corvane "$address" block load shared 0 0 2 3 --print | grep -c '^ *7 \+7 \+7 *$')"
  [ "$cells" = 2 ] || fail "$address does not read the block written through the front: $(corvane "$address" block load shared 0 0 2 3 --print)"
done
# Neither server listens on the front's host: every answer above came over the bridge.
ip netns exec "$front" "$bin/corvane" --host 127.0.0.1 --port 7100 --timeout 2000 ping >/dev/null 2>&1 &&
  fail "a server answers on the front's loopback"
echo "two servers on two hosts behind one front, one root, one window, writes read back: ok"
