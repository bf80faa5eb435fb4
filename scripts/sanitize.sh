#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan (or
# CORVANE_ASAN_BUILD_DIR) and runs the whole test suite under them: any leak, memory error or
# undefined behaviour fails the test that met it.
#
# Leaks that GDAL and PROJ keep in their own caches until exit are suppressed by
# scripts/lsan.supp; nothing of this project's code is.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages

ASAN_BUILD="${CORVANE_ASAN_BUILD_DIR:-$REPO_DIR/build-asan}"
configure_and_build "$ASAN_BUILD" -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$REPO_DIR/scripts/lsan.supp:print_suppressions=0"
run_suite "$ASAN_BUILD" 900
