#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang into build-fuzz (or CORVANE_FUZZ_BUILD_DIR) and runs
# each for SECONDS (default 60) from its generated seed corpus, printing executions and crashes
# per target. Exit status 1 when any target crashed or could not run.
#
#   scripts/fuzz.sh [SECONDS]
# Crash inputs are kept in BUILD/fuzz-artifacts/<target>/; the corpora grow in BUILD/fuzz-work.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
DEBIAN_PACKAGES+=(clang libclang-rt-14-dev)
install_packages

SECONDS_EACH="${1:-60}"
FUZZ_BUILD="${CORVANE_FUZZ_BUILD_DIR:-$REPO_DIR/build-fuzz}"
TARGETS=(fuzz_archive fuzz_frame fuzz_requests)

cmake -S "$REPO_DIR/fuzz" -B "$FUZZ_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_FUZZ=ON >/dev/null
cmake --build "$FUZZ_BUILD" -j "$JOBS" --target "${TARGETS[@]}" fuzz_seeds gridio

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Worker processes per target (libFuzzer's fork mode when more than 1).
FORK="${CORVANE_FUZZ_FORK:-1}"

# Runs one target for SECONDS_EACH; its output goes to its log, its exit code to its .rc file.
run_target() {
  local target="$1"
  local seeds="$FUZZ_BUILD/fuzz-corpus/${target#fuzz_}"
  local work="$FUZZ_BUILD/fuzz-work/$target"
  local artifacts="$FUZZ_BUILD/fuzz-artifacts/$target"
  local log="$FUZZ_BUILD/fuzz-work/$target.log"
  # Roots a target makes under its temporary folder outlive it (libFuzzer ends the process
  # without their clean-up), so each target gets a folder of its own, removed afterwards.
  local tmp="$FUZZ_BUILD/fuzz-tmp/$target"
  local fork=()
  [ "$FORK" -gt 1 ] && fork=(-fork="$FORK")
  rm -rf "$tmp"
  mkdir -p "$work" "$artifacts" "$tmp"
  local rc=0
  TMPDIR="$tmp" "$FUZZ_BUILD/bin/$target" "$work" "$seeds" "${fork[@]}" -max_total_time="$SECONDS_EACH" \
    -timeout=25 -rss_limit_mb=3072 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    >"$log" 2>&1 || rc=$?
  rm -rf "$tmp"
  echo "$rc" >"$FUZZ_BUILD/fuzz-work/$target.rc"
}

# The targets run side by side, so the whole run takes about SECONDS_EACH.
for target in "${TARGETS[@]}"; do
  run_target "$target" &
done
wait

status=0
printf '%-14s %12s %8s\n' target executions crashes
for target in "${TARGETS[@]}"; do
  log="$FUZZ_BUILD/fuzz-work/$target.log"
  rc="$(cat "$FUZZ_BUILD/fuzz-work/$target.rc")"
  # One process prints its total; fork mode reports the running total on each status line.
  executions="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)"
  if [ -z "$executions" ]; then
    executions="$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#' || true)"
  fi
  crashes="$(find "$FUZZ_BUILD/fuzz-artifacts/$target" -type f | wc -l)"
  printf '%-14s %12s %8s\n' "$target" "${executions:-?}" "$crashes"
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    status=1
    echo "  $target failed (exit $rc); see $log" >&2
    grep -m 5 -E 'ERROR|SUMMARY|runtime error|fuzz_' "$log" >&2 || true
  fi
done
exit "$status"
