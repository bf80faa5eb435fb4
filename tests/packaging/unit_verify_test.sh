#!/usr/bin/env bash
# Usage: unit_verify_test.sh SYSTEMD_ANALYZE UNIT_FILE. The unit must verify without a single
# complaint (systemd-analyze reports some mistakes, such as an unknown value, only as a warning).
set -uo pipefail
analyze="$1" unit="$2"
if [ -z "$analyze" ] || [ ! -x "$analyze" ]; then
  echo "systemd-analyze is missing (Debian package systemd)" >&2
  exit 1
fi
# The settings file must be one systemd can read: NAME=value lines and comments only.
settings="$(sed -n 's/^EnvironmentFile=-//p' "$unit")"
if grep -v -E '^(#.*|[A-Z_][A-Z0-9_]*=.*|)$' "$settings"; then
  echo "$settings: lines above are neither NAME=value nor comments" >&2
  exit 1
fi
output="$("$analyze" verify --man=no "$unit" 2>&1)"
status=$?
if [ $status -ne 0 ] || [ -n "$output" ]; then
  echo "systemd-analyze verify $unit (exit $status):" >&2
  echo "$output" >&2
  exit 1
fi
