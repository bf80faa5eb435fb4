#!/usr/bin/env bash
# Usage: install_tree_test.sh BUILD_DIR. Installs the build into a scratch folder (DESTDIR) and
# checks the layout, then runs the installed server (scripts/check_installed_server.sh).
set -euo pipefail
build="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
DESTDIR="$scratch/tree" cmake --install "$build" >"$scratch/install.log"
tree="$scratch/tree$prefix"
fail() { echo "$*" >&2; exit 1; }
for file in bin/corvane-server bin/corvane bin/corvane-farm lib/systemd/system/corvane.service; do
  [ -f "$tree/$file" ] || fail "not installed: $prefix/$file"
done
library="$(find "$tree" -name libcorvane_gridio.so -path '*/corvane/*' | head -n 1)"
[ -n "$library" ] || fail "the raster library is not installed in a corvane folder of its own"
[ -n "$(find "$scratch/tree" -path '*dist-packages/corvane/__init__.py')" ] ||
  fail "the Python module is not installed into a dist-packages folder"
[ -n "$(find "$scratch/tree" -path '*/default/corvane')" ] || fail "no settings file"
"$tree/bin/corvane-farm" --version >/dev/null || fail "the installed corvane-farm does not run"

bash "$(dirname "${BASH_SOURCE[0]}")/../../scripts/check_installed_server.sh" "$tree/bin"
