# Shared by the scripts in this folder: where the repository and the build live, and the
# installation of every Debian package the project needs (as root, only what is missing).
set -euo pipefail

REPO_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${CORVANE_BUILD_DIR:-$REPO_DIR/build}"
JOBS="${CORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}"

DEBIAN_PACKAGES=(
  build-essential cmake pkg-config
  libboost-dev libboost-system-dev libboost-filesystem-dev libboost-date-time-dev
  libgdal-dev gdal-bin nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-numpy python3-pytest
  python3-rasterio python3-qgis
  logrotate
  haproxy
)

# install_packages [PACKAGE...]: installs those of the packages (default: DEBIAN_PACKAGES) that
# are missing.
install_packages() {
  local wanted=("$@") missing=()
  [ ${#wanted[@]} -eq 0 ] && wanted=("${DEBIAN_PACKAGES[@]}")
  local pkg
  for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing Debian packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  # Other programs on the machine may hold the package lock for a while: wait for it.
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    "${missing[@]}" >/dev/null
}

# configure_and_build BUILD_DIR [CMAKE_OPTION...] [-- TARGET...]: configures, then builds the
# targets named after "--" (everything when none are named).
configure_and_build() {
  local build_dir="$1"; shift
  local options=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift && targets=("$@")
  cmake -S "$REPO_DIR" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
  if [ ${#targets[@]} -eq 0 ]; then
    cmake --build "$build_dir" -j "$JOBS"
  else
    cmake --build "$build_dir" -j "$JOBS" --target "${targets[@]}"
  fi
}

# run_suite BUILD_DIR TIMEOUT: runs every test of BUILD_DIR side by side, each ended after
# TIMEOUT seconds, printing the output of those that fail.
run_suite() {
  (cd "$1" && ctest --output-on-failure -j "$JOBS" --timeout "$2")
}

# start_server BIN_DIR ROOT OUT_DIR [SECONDS]: starts BIN_DIR/corvane-server on a free loopback
# port over ROOT, in the working folder OUT_DIR with its console in OUT_DIR/out.txt and
# OUT_DIR/err.txt, without LD_LIBRARY_PATH or VTR_GRIDIO_LIB (an installed server must find its
# raster library by itself), ended by `timeout` after SECONDS (default 120). Waits up to 10 s
# for it to answer a ping of BIN_DIR/corvane. Sets SERVER_PORT and SERVER_PID (the pid of the
# timeout process, which passes signals on and exits with the server's status); returns 1 when
# the server did not answer.
start_server() {
  local bin root="$2" out="$3" seconds="${4:-120}" attempt
  bin="$(cd "$1" && pwd)"
  SERVER_PORT="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  (cd "$out" && exec env -u LD_LIBRARY_PATH -u VTR_GRIDIO_LIB VTR_BIND_ADDRESS=127.0.0.1 \
    timeout "$seconds" "$bin/corvane-server" "$SERVER_PORT" "$root" >"$out/out.txt" 2>"$out/err.txt") &
  SERVER_PID=$!
  for attempt in $(seq 1 100); do
    if "$bin/corvane" --port "$SERVER_PORT" ping >/dev/null 2>&1; then return 0; fi
    kill -0 "$SERVER_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# process_ended PID: true when PID is gone or has ended and waits to be reaped.
process_ended() {
  local state
  state="$(cut -d ' ' -f 3 "/proc/$1/stat" 2>/dev/null)" || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}
