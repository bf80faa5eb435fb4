#!/usr/bin/env bash
# Usage: bench/store/store_bench.sh [--no-build] [store_bench.py option...]
# Brings up the single-node object store of scripts/ceph_node.sh in a scratch folder, builds
# corvane-server in Release (build-release) unless --no-build, runs store_bench.py against the
# node and takes the node down again by the PIDs it recorded, whatever the outcome.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"

build=1
if [ "${1:-}" = --no-build ]; then build=0; shift; fi
if [ "$build" -eq 1 ]; then
  cmake -S "$top" -B "$top/build-release" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$top/build-release" -j "${CORVANE_JOBS:-6}" --target corvane-server >/dev/null
fi
server="$top/build-release/bin/corvane-server"
[ -x "$server" ] || { echo "store_bench: $server is not built" >&2; exit 1; }

# The node's bring-up and removal are the test runner's; the whole bench is bounded too: every
# case is, and this catches a stalled node.
exec bash "$top/scripts/with_ceph_node.sh" timeout --kill-after=5 "${STORE_BENCH_BOUND:-900}" \
  /usr/bin/python3 "$here/store_bench.py" --server "$server" "$@"
