#!/usr/bin/env bash
# Usage: with_ceph_node.sh COMMAND [ARGUMENT...]. Brings up the single-node store of
# scripts/ceph_node.sh in a scratch folder, runs COMMAND (a test binary, a bench) against it with
# the node's endpoint, keys and bucket in the environment and the scratch folder in
# CEPH_NODE_SCRATCH (removed afterwards), and takes the node down again by the PIDs it recorded,
# whatever the outcome. Exits 77 (a skip), saying why, when the node's packages cannot be
# installed; otherwise with COMMAND's status.
set -euo pipefail
node="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/ceph_node.sh"
scratch="$(mktemp -d)"
dir="$scratch/node"
trap '"$node" down "$dir" --timeout 20 >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT

status=0
# The bring-up is bounded by the script (60 s); the outer bound also covers an installation.
timeout --kill-after=5 250 "$node" up "$dir" >"$scratch/up.out" 2>"$scratch/up.err" || status=$?
if [ "$status" -eq 77 ]; then
  echo "SKIP: $(tail -n 1 "$scratch/up.err")"
  exit 77
fi
if [ "$status" -ne 0 ]; then
  echo "FAIL: the node did not come up (status $status):" >&2
  cat "$scratch/up.err" >&2
  exit 1
fi
set -a
# shellcheck disable=SC1091 # written by ceph_node.sh up
. "$dir/env"
set +a
export CEPH_NODE_SCRATCH="$scratch"
"$@"
