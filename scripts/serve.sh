#!/usr/bin/env bash
# Installs what is missing, builds the server, prepares a demo root with sample grids and
# starts the server on it. Usage: scripts/serve.sh [PORT] [ROOT]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
PORT="${1:-7100}"
ROOT="${2:-$REPO_DIR/demo-root}"
install_packages
configure_and_build "$BUILD_DIR" -DCORVANE_BENCH=OFF
if [ -x "$BUILD_DIR/bin/corvane-demo-root" ]; then
  "$BUILD_DIR/bin/corvane-demo-root" "$ROOT"
else
  mkdir -p "$ROOT"
fi
exec "$BUILD_DIR/bin/corvane-server" "$PORT" "$ROOT"
