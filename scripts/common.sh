# Shared by the scripts in this folder: where the repository and the build live, and the
# installation of every Debian package the project needs (as root, only what is missing).
set -euo pipefail

REPO_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${CORVANE_BUILD_DIR:-$REPO_DIR/build}"
JOBS="$(nproc 2>/dev/null || echo 2)"

DEBIAN_PACKAGES=(
  build-essential cmake pkg-config
  libboost-dev libboost-system-dev libboost-filesystem-dev libboost-date-time-dev
  libgdal-dev gdal-bin
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-numpy python3-pytest
  python3-rasterio python3-qgis
)

install_packages() {
  local missing=()
  local pkg
  for pkg in "${DEBIAN_PACKAGES[@]}"; do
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
