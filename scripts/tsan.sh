#!/usr/bin/env bash
# Builds everything with ThreadSanitizer into build-tsan (or CORVANE_TSAN_BUILD_DIR) and runs the
# whole test suite under it, the stress tests included. A data race, a lock-order inversion or a
# misuse of a lock ends the process that met it at once (a server as well as a test program),
# and any report written fails the run, also one of a server whose end no test looked at.
#
# Reports that lie wholly inside GDAL and the system libraries are suppressed by
# scripts/tsan.supp, each with its reason; nothing of this project's code is.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages

TSAN_BUILD="${CORVANE_TSAN_BUILD_DIR:-$REPO_DIR/build-tsan}"
configure_and_build "$TSAN_BUILD" -DCORVANE_TSAN=ON -DCORVANE_BENCH=OFF

# Every process writes its reports to REPORTS/report.PID instead of standard error.
REPORTS="$TSAN_BUILD/tsan-reports"
rm -rf "$REPORTS" && mkdir -p "$REPORTS"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$REPORTS/report:suppressions=$REPO_DIR/scripts/tsan.supp"
status=0
run_suite "$TSAN_BUILD" 900 || status=$?
if compgen -G "$REPORTS/report.*" >/dev/null; then
  echo "ThreadSanitizer reports ($REPORTS):"
  cat "$REPORTS"/report.*
  exit 1
fi
exit "$status"
