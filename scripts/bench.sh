#!/usr/bin/env bash
# Installs what is missing, builds the server and corvane_bench in Release and runs the
# benchmark: every figure beside its loopback baseline, measured in the same run.
# Usage: scripts/bench.sh [corvane_bench options, e.g. --json bench.json]
# The build goes to $CORVANE_BENCH_BUILD_DIR (default: build-release beside the sources).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
BENCH_BUILD_DIR="${CORVANE_BENCH_BUILD_DIR:-$REPO_DIR/build-release}"
install_packages
cmake -S "$REPO_DIR" -B "$BENCH_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BENCH_BUILD_DIR" -j "$JOBS" --target corvane-server gridio corvane_bench
exec "$BENCH_BUILD_DIR/bin/corvane_bench" "$@"
