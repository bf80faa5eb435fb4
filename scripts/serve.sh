#!/usr/bin/env bash
# Installs what is missing, builds what the README's examples use (the server and its raster
# library, corvane, the GDAL driver), prepares a demo root with sample grids and starts the
# server on it. Usage: scripts/serve.sh [PORT] [ROOT]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
PORT="${1:-7100}"
ROOT="${2:-$REPO_DIR/demo-root}"
install_packages
configure_and_build "$BUILD_DIR" -- corvane-server gridio corvane gdal_driver corvane-demo-root
"$BUILD_DIR/bin/corvane-demo-root" "$ROOT"
echo "Demo root $ROOT; try: $BUILD_DIR/bin/corvane --port $PORT describe terrain"
# The demo listens on this machine only, and only this machine may retire it, unless
# VTR_BIND_ADDRESS and VTR_RETIRE_FROM say otherwise.
export VTR_BIND_ADDRESS="${VTR_BIND_ADDRESS:-127.0.0.1}"
export VTR_RETIRE_FROM="${VTR_RETIRE_FROM:-127.0.0.1}"
exec "$BUILD_DIR/bin/corvane-server" "$PORT" "$ROOT"
